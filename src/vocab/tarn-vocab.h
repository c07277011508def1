// The model library's vocabulary: the record of a model's tokens, special ids and tokenization flags.
#pragma once

#include "tarn.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Base of the per-type tokenizer objects; built once per vocabulary and only read afterwards.
struct llm_tokenizer {
    llm_tokenizer() {}
    virtual ~llm_tokenizer() = default;

    // Set by the first tokenize call that had to leave out a piece for want of an unknown token,
    // so that the warning is logged once per vocabulary.
    mutable std::atomic<bool> warned_missing_unk{false};
};

struct tarn_model_loader;
struct llm_kv;
struct nabf_context;

struct tarn_vocab {
    struct token_data {
        std::string text;
        float score = 0.0f;
        tarn_token_attr attr = TARN_TOKEN_ATTR_UNDEFINED;
    };

    struct impl;

    tarn_vocab();
    ~tarn_vocab();

    tarn_vocab(const tarn_vocab &) = delete;
    tarn_vocab & operator=(const tarn_vocab &) = delete;

    // Sets (value true) or clears the given attribute bits of one token; std::out_of_range
    // for an id outside the table.
    void set_token_attr(tarn_token id, tarn_token_attr attr, bool value);

    // ---- loading ----
    // Fills a freshly constructed vocabulary from the model file's metadata, once; every refusal
    // of the file throws std::runtime_error (an out-of-range error for some model-name fix-ups).
    void load(tarn_model_loader & ml, const llm_kv & kv);
    // Builds the tokenizer object of the type (replacing any earlier one); fatal for another type.
    void init_tokenizer(enum tarn_vocab_type type);

    // ---- tokenizing ----
    // Writes the ids of `text` into `tokens`; returns their number, minus the number needed when
    // more than n_tokens_max (nothing written), or INT32_MIN when the count would reach INT32_MAX.
    int32_t tokenize(const char * text, int32_t text_len, tarn_token * tokens, int32_t n_tokens_max, bool add_special,
                     bool parse_special) const;
    std::vector<tarn_token> tokenize(const std::string & text, bool add_special, bool parse_special = false) const;

    // ---- sizes, special ids and flags ----
    enum tarn_vocab_type get_type() const;
    enum tarn_vocab_pre_type get_pre_type() const;
    uint32_t n_tokens() const;
    uint32_t n_token_types() const;
    // Printable name of the type ("unknown" for a value outside the enumeration).
    std::string type_name() const;

    tarn_token token_bos() const;
    tarn_token token_eos() const;
    tarn_token token_eot() const;
    tarn_token token_eom() const;
    tarn_token token_unk() const;
    tarn_token token_sep() const;
    tarn_token token_nl() const;
    tarn_token token_pad() const;
    tarn_token token_mask() const;
    tarn_token token_fim_pre() const;
    tarn_token token_fim_suf() const;
    tarn_token token_fim_mid() const;
    tarn_token token_fim_pad() const;
    tarn_token token_fim_rep() const;
    tarn_token token_fim_sep() const;

    bool get_add_space_prefix() const;
    bool get_add_bos() const;
    bool get_add_eos() const;
    bool get_add_sep() const;
    bool get_clean_spaces() const;
    bool get_escape_whitespaces() const;

    // ---- token records (std::out_of_range for an id outside the table; fatal on a NONE vocabulary) ----
    const token_data & get_token_data(tarn_token id) const;
    const char * token_get_text(tarn_token id) const;
    tarn_token_attr token_get_attr(tarn_token id) const;
    bool is_normal(tarn_token id) const;
    bool is_unknown(tarn_token id) const;
    bool is_control(tarn_token id) const;
    bool is_byte(tarn_token id) const;
    bool is_user_defined(tarn_token id) const;
    bool is_unused(tarn_token id) const;
    // Whether the token ends generation; false for -1.
    bool is_eog(tarn_token id) const;

    // ---- lookups ----
    // The id of exactly that text, or -1.
    tarn_token text_to_token(const std::string & text) const;
    // The token standing for one raw byte, by the rules of the type; std::out_of_range naming the
    // byte ("the model's vocabulary has no token for byte 0xE2") when missing.
    tarn_token byte_to_token(uint8_t ch) const;
    // The byte of a byte token ("<0xXX>").
    uint8_t token_to_byte(tarn_token id) const;

    // ---- pieces ----
    // Writes the token's piece into buf (no terminating zero); returns its length, or minus the
    // length needed when it does not fit (nothing written). lstrip: most leading spaces skipped.
    int32_t token_to_piece(tarn_token token, char * buf, int32_t length, int32_t lstrip, bool special) const;
    // Joins the pieces of a token sequence; returns the length written, or minus the size needed.
    int32_t detokenize(const tarn_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                       bool remove_special, bool unparse_special) const;
    // The text of a token list; special tokens rendered as their text when `special`.
    std::string detokenize(const std::vector<tarn_token> & tokens, bool special) const;
    // The token's piece as a string.
    std::string token_to_piece(tarn_token token, bool special = true) const;
    // The cached piece (special tokens shown) made at load; std::out_of_range for an id outside it.
    const std::string & token_get_text_ref(tarn_token id) const;

    // Logs the vocabulary's summary at info level.
    void print_info() const;

    std::unique_ptr<impl> pimpl;

    // What grammar masking derives from this vocabulary and from each grammar text it has seen,
    // kept for every sampler of the model; owned and read by the grammar code under the lock.
    mutable std::mutex grammar_store_mutex;
    mutable std::shared_ptr<void> grammar_store;
};

// ---- flat forms of the operations above, for the rest of the library ----

tarn_token tarn_vocab_text_to_token(const struct tarn_vocab * vocab, const std::string & text);
tarn_token tarn_vocab_byte_to_token(const struct tarn_vocab * vocab, uint8_t ch);
uint8_t tarn_vocab_token_to_byte(const struct tarn_vocab * vocab, tarn_token id);
// Reference to the token's cached piece, valid while the vocabulary lives; std::out_of_range for a bad id.
const std::string & tarn_vocab_get_token_text_ref(const struct tarn_vocab * vocab, tarn_token id);
int32_t tarn_vocab_token_to_piece_impl(const struct tarn_vocab * vocab, tarn_token token, char * buf, int32_t length,
                                       int32_t lstrip, bool special);
int32_t tarn_vocab_detokenize_impl(const struct tarn_vocab * vocab, const tarn_token * tokens, int32_t n_tokens,
                                   char * text, int32_t text_len_max, bool remove_special, bool unparse_special);
std::string tarn_vocab_detokenize_string(const struct tarn_vocab * vocab, const std::vector<tarn_token> & tokens,
                                         bool special);
std::string tarn_vocab_token_to_piece_string(const struct tarn_vocab * vocab, tarn_token token, bool special);
std::vector<tarn_token> tarn_vocab_tokenize_vector(const struct tarn_vocab * vocab, const std::string & raw_text,
                                                   bool add_special, bool parse_special);

// std::out_of_range naming the id unless 0 <= id < n_tokens.
void tarn_vocab_check_token_id(tarn_token id, size_t n_tokens);

// Every space byte becomes the whitespace marker U+2581, in place; other white space stays.
void escape_whitespace(std::string & text);

// ---- text conversions of token pieces ----

// Every U+2581 becomes one space, in place.
void unescape_whitespace(std::string & text);
// Byte-level symbols back to bytes; a code point without a byte is written as
// "[UNK_BYTE_0x<its UTF-8 bytes in hex><the whole text>]".
std::string decode_byte_level_text(const std::string & text);
// Backslash escapes of an RWKV token text (\t \n \r \xHH, any other byte as itself) to bytes.
std::string unescape_rwkv_text(const std::string & text);

// ---- pre-tokenizer expression sets ----

// The ordered split expressions of a pre-tokenizer kind and whether its words are byte-encoded.
struct tarn_pre_tokenizer_set {
    std::vector<std::string> split_expressions;
    bool byte_encode = true;
};
tarn_pre_tokenizer_set tarn_pre_tokenizer_set_of(enum tarn_vocab_pre_type pre_type);

// Attribute of a code of the metadata array "tokenizer.nabla.token_type"; unknown codes are UNDEFINED.
tarn_token_attr tarn_token_attr_from_type_code(int32_t code);

struct tarn_vocab::impl {
    // Hash of a merge pair (left text, right text).
    struct pair_hash {
        size_t operator()(const std::pair<std::string, std::string> & p) const {
            const size_t h = std::hash<std::string>()(p.first);
            return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
        }
    };

    explicit impl(const tarn_vocab & vocab);

    // Loading steps: the whole load, the merges (false when the file has none) and the last
    // stage over the special tokens, the end-of-generation set and the caches.
    void load(tarn_model_loader & ml, const llm_kv & kv);
    bool load_merges(const struct nabf_context * ctx, const llm_kv & kv);
    void load_special_tokens(tarn_model_loader & ml, const llm_kv & kv);

    // Text to ids: special-token texts carved out first, the rest by the type's tokenizer, and
    // the BOS/EOS/SEP the type adds. Fatal without a tokenizer or when a required id is unset.
    std::vector<tarn_token> tokenize(const std::string & raw_text, bool add_special, bool parse_special) const;

    // Chooses the pre-tokenizer kind of a BPE vocabulary from `tokenizer_pre` and sets the
    // flags that go with it; an unknown name throws std::runtime_error.
    void apply_bpe_pre_tokenizer();

    // Attribute bits / CONTROL / BYTE of a token; std::out_of_range for an id outside the table,
    // fatal on a NONE vocabulary.
    tarn_token_attr token_get_attr(tarn_token id) const;
    bool is_control(tarn_token id) const;
    bool is_byte(tarn_token id) const;
    // The record of a token; std::out_of_range naming the id when it is outside the table.
    const token_data & token_at(tarn_token id) const;
    token_data & token_at(tarn_token id);
    // The token standing for one raw byte by the rules of byte_to_token, or -1 when missing.
    tarn_token find_byte_token(uint8_t ch) const;

    uint32_t n_token_types = 0;
    std::string tokenizer_model;
    std::string tokenizer_pre;

    enum tarn_vocab_type type = TARN_VOCAB_TYPE_SPM;
    enum tarn_vocab_pre_type pre_type = TARN_VOCAB_PRE_TYPE_DEFAULT;

    int32_t max_token_length = 0;

    tarn_token special_bos_id = 1;
    tarn_token special_eos_id = 2;
    tarn_token special_eot_id = TARN_TOKEN_NULL;
    tarn_token special_eom_id = TARN_TOKEN_NULL;
    tarn_token special_unk_id = 0;
    tarn_token special_sep_id = TARN_TOKEN_NULL;
    tarn_token special_pad_id = TARN_TOKEN_NULL;
    tarn_token special_mask_id = TARN_TOKEN_NULL;
    tarn_token linefeed_id = 13;

    tarn_token special_fim_pre_id = TARN_TOKEN_NULL;
    tarn_token special_fim_suf_id = TARN_TOKEN_NULL;
    tarn_token special_fim_mid_id = TARN_TOKEN_NULL;
    tarn_token special_fim_pad_id = TARN_TOKEN_NULL;
    tarn_token special_fim_rep_id = TARN_TOKEN_NULL;
    tarn_token special_fim_sep_id = TARN_TOKEN_NULL;

    bool add_space_prefix = false;
    bool add_bos = false;
    bool add_eos = false;
    bool add_sep = false;
    bool dna_auto_tags = false;
    bool ignore_merges = false;
    bool clean_spaces = false;
    bool remove_extra_whitespaces = false;
    bool escape_whitespaces = true;
    bool space_as_suffix = false;
    bool normalizer_nfc = false;
    bool normalizer_lowercase = true;
    bool normalizer_strip_accents = true;

    uint32_t prepend_scheme = 0;   // 0 never, 1 first, 2 always

    std::unordered_map<std::string, tarn_token> token_to_id;
    std::vector<token_data> id_to_token;

    std::vector<tarn_token> cache_special_tokens;
    std::vector<std::string> cache_token_to_piece;

    std::unordered_map<std::pair<std::string, std::string>, int32_t, pair_hash> bpe_ranks;

    std::set<tarn_token> special_eog_ids;

    std::vector<tarn_token> suppress_tokens;

    std::unique_ptr<llm_tokenizer> tokenizer;

    std::vector<char> precompiled_charsmap;

    const tarn_vocab & vocab;
};
