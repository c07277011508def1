// The tokenizer objects of every vocabulary type and the per-call sessions that turn one piece of
// raw text into token ids. The objects are built once per vocabulary and only read afterwards, so
// any number of sessions may run on them at the same time.
#pragma once

#include "tarn-vocab.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Logs, once per vocabulary, that a piece was left out because the vocabulary has no unknown token.
void tarn_tokenizer_warn_missing_unk(const tarn_vocab & vocab, const char * tokenizer_name);

// ---- byte trie (RWKV, UGM) ----

// A byte trie kept as one array of nodes; node 0 is the root (the empty text).
class token_trie {
public:
    static constexpr int32_t root = 0;

    token_trie();

    // Marks the node of `text` as the end of a token with `value` (replacing an earlier value).
    void insert(const char * text, size_t len, tarn_token value);
    // The child of `node` for `byte`, or -1.
    int32_t child(int32_t node, uint8_t byte) const;
    bool has_value(int32_t node) const { return nodes[node].has_value; }
    tarn_token value(int32_t node) const { return nodes[node].value; }

private:
    struct node {
        std::vector<std::pair<uint8_t, int32_t>> children;   // sorted by byte
        bool has_value = false;
        tarn_token value = 0;
    };
    std::vector<node> nodes;
    // The root's children by byte, for the first step of every walk.
    int32_t root_children[256];
};

// ---- SPM ----

struct llm_tokenizer_spm : llm_tokenizer {
    explicit llm_tokenizer_spm(const tarn_vocab & vocab) {}
};

struct llm_tokenizer_spm_session {
    explicit llm_tokenizer_spm_session(const tarn_vocab & vocab) : vocab(vocab) {}

    // Appends the ids of `text` (at least one byte, spaces already escaped).
    void tokenize(const std::string & text, std::vector<tarn_token> & output);

private:
    struct symbol {
        int32_t prev;
        int32_t next;
        const char * text;
        size_t n;
    };
    struct candidate {
        int32_t left;
        int32_t right;
        float score;
        size_t size;
    };

    void add_candidate(int32_t left, int32_t right);
    void emit(int32_t index, std::vector<tarn_token> & output);

    const tarn_vocab & vocab;
    std::vector<symbol> symbols;
    std::vector<candidate> work_queue;   // binary heap
};

// ---- RWKV ----

struct llm_tokenizer_rwkv : llm_tokenizer {
    explicit llm_tokenizer_rwkv(const tarn_vocab & vocab);

    token_trie trie;
};

struct llm_tokenizer_rwkv_session {
    llm_tokenizer_rwkv_session(const tarn_vocab & vocab, const llm_tokenizer_rwkv & tokenizer) :
        vocab(vocab), tokenizer(tokenizer) {}

    void tokenize(const std::string & text, std::vector<tarn_token> & output);

private:
    const tarn_vocab & vocab;
    const llm_tokenizer_rwkv & tokenizer;
};

// ---- BPE ----

struct llm_tokenizer_bpe : llm_tokenizer {
    // Fatal unless the vocabulary is of type BPE. Indexes the vocabulary's merges, which must not
    // change afterwards.
    explicit llm_tokenizer_bpe(const tarn_vocab & vocab);

    std::vector<std::string> split_expressions;
    bool byte_encode = true;

    // The number of a text that stands on either side of some merge, or -1 (also for every text
    // holding a space: such pairs are never merged).
    int32_t merge_text_id(const char * text, size_t n) const;
    // The rank of the pair of texts numbered `left` and `right`, or -1 when they do not merge.
    int32_t merge_rank(int32_t left, int32_t right) const;

private:
    // Views into the keys of the vocabulary's merge map, so that lookups copy no text.
    std::unordered_map<std::string_view, int32_t> merge_text_ids;
    std::unordered_map<uint64_t, int32_t> merge_ranks;
};

// The NFC form of `text`; ASCII text and text that fails to convert come back unchanged.
std::string normalize_nfc_text(const std::string & text);

struct llm_tokenizer_bpe_session {
    llm_tokenizer_bpe_session(const tarn_vocab & vocab, const llm_tokenizer_bpe & tokenizer) :
        vocab(vocab), tokenizer(tokenizer) {}
    virtual ~llm_tokenizer_bpe_session() = default;

    // Appends the ids of one raw-text fragment.
    virtual void tokenize(const std::string & text, std::vector<tarn_token> & output);
    // Warns when the added BOS is followed by another BOS, or the added EOS follows another EOS.
    void check_double_bos_eos(const std::vector<tarn_token> & output) const;

protected:
    struct symbol {
        int32_t prev;
        int32_t next;
        const char * text;
        size_t n;
        int32_t merge_id;   // merge_text_id of the symbol's current text
    };
    struct candidate {
        int32_t left;
        int32_t right;
        size_t size;   // byte length of the joined text when the pair was made
        int32_t rank;
    };

    void push_candidate(int32_t left, int32_t right);

    const tarn_vocab & vocab;
    const llm_tokenizer_bpe & tokenizer;

    std::vector<symbol> symbols;
    std::vector<symbol> symbols_final;   // the result chain of the current call
    std::vector<candidate> work_queue;   // binary heap
};

// BPE for text mixed with DNA: tagged or detected DNA becomes k-mer tokens between open and close ids.
struct llm_tokenizer_hybriddna_session : llm_tokenizer_bpe_session {
    llm_tokenizer_hybriddna_session(const tarn_vocab & vocab, const llm_tokenizer_bpe & tokenizer) :
        llm_tokenizer_bpe_session(vocab, tokenizer) {}

    void tokenize(const std::string & text, std::vector<tarn_token> & output) override;

    void tokenize_plain(const std::string & text, std::vector<tarn_token> & output);
    void tokenize_dna(const std::string & text, bool with_open, bool with_close, std::vector<tarn_token> & output);
    tarn_token kmer_token(const std::vector<uint32_t> & cpts, size_t begin, size_t end) const;
    // Space- or tab-separated groups of capital nucleotides (six groups or more) closed up.
    static std::string compact_dna_groups(const std::string & text);

    const std::string dna_open = "<dna>";
    const std::string dna_close = "</dna>";
    const size_t kmer_size = 6;
    tarn_token dna_open_id = TARN_TOKEN_NULL;
    tarn_token dna_close_id = TARN_TOKEN_NULL;
    tarn_token oov_id = TARN_TOKEN_NULL;
    char pad_char = 'A';
};

// BPE per white-space separated word, optionally lower-cased.
struct llm_tokenizer_whitespace_session : llm_tokenizer_bpe_session {
    llm_tokenizer_whitespace_session(const tarn_vocab & vocab, const llm_tokenizer_bpe & tokenizer) :
        llm_tokenizer_bpe_session(vocab, tokenizer) {}

    void tokenize(const std::string & text, std::vector<tarn_token> & output) override;
};

// ---- WPM ----

struct llm_tokenizer_wpm : llm_tokenizer {
    explicit llm_tokenizer_wpm(const tarn_vocab & vocab) {}
};

// The words of `text`: cut at white space, punctuation, ASCII symbols and CJK ideographs stand alone.
std::vector<std::string> wpm_split_words(const std::string & text, bool lowercase, bool strip_accents);

struct llm_tokenizer_wpm_session {
    explicit llm_tokenizer_wpm_session(const tarn_vocab & vocab) : vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<tarn_token> & output);

private:
    const tarn_vocab & vocab;
};

// ---- UGM ----

struct llm_tokenizer_ugm : llm_tokenizer {
    // std::runtime_error when a non-empty character map is too short for its own block sizes.
    llm_tokenizer_ugm(const tarn_vocab & vocab, const std::vector<char> & precompiled_charsmap);

    const std::string space_marker = "\xE2\x96\x81";
    const char * charsmap_strings = nullptr;
    size_t charsmap_strings_size = 0;
    const uint32_t * xcda = nullptr;   // may be unaligned: read with memcpy
    size_t xcda_size = 0;
    token_trie user_token_trie;
    float min_normal_score = 3.4028235e38f;
    float unknown_penalty = 10.0f;
    float unknown_score = 3.4028235e38f;
    token_trie piece_trie;
};

struct llm_tokenizer_ugm_session {
    llm_tokenizer_ugm_session(const tarn_vocab & vocab, const llm_tokenizer_ugm & tokenizer) :
        vocab(vocab), tokenizer(tokenizer) {}

    void tokenize(const std::string & text, std::vector<tarn_token> & output);
    std::string normalize(const std::string & text) const;

    struct normalize_step_result {
        const char * text;
        size_t len;
        size_t consumed;
    };
    // What to emit for the input at `offset`; std::runtime_error for a broken character map.
    normalize_step_result normalize_step(const std::string & text, size_t offset) const;

private:
    uint32_t xcda_at(size_t index) const;

    const tarn_vocab & vocab;
    const llm_tokenizer_ugm & tokenizer;
};

// ---- PLaMo-2 / PLaMo-3 ----

struct llm_tokenizer_plamo2 : llm_tokenizer {
    // std::runtime_error "Byte token for <0xXX> is not set" when a byte token is missing.
    llm_tokenizer_plamo2(const tarn_vocab & vocab, bool plamo3_mode);

    std::vector<tarn_token> encode_text(const std::string & text) const;
    std::vector<tarn_token> encode_cpts(const std::vector<uint32_t> & cpts) const;

    static constexpr int32_t invalid_score = -20000000;
    static constexpr int32_t unknown_score = -10000000;

    struct piece_row {
        int32_t length;     // in code points
        int32_t token_id;   // -1 when the piece is no token
        int32_t score;      // scaled by 10000
        int32_t piece_id;
    };

    tarn_token byte_token_ids[256];
    std::unordered_map<uint64_t, int32_t> suffix_step_map;
    std::vector<piece_row> piece_table;
    bool plamo3_mode;

private:
    void build_tables(const tarn_vocab & vocab);
    void encode_range(const std::vector<uint32_t> & cpts, size_t begin, size_t end,
                      std::vector<tarn_token> & out) const;
};
