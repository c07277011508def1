// The model library's vocabulary: the record of a model's tokens, special ids and tokenization flags.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Base of the per-type tokenizer objects; built once per vocabulary and only read afterwards.
struct llm_tokenizer {
    llm_tokenizer() {}
    virtual ~llm_tokenizer() = default;
};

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

    std::unique_ptr<impl> pimpl;
};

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

    // Chooses the pre-tokenizer kind of a BPE vocabulary from `tokenizer_pre` and sets the
    // flags that go with it; an unknown name throws std::runtime_error.
    void apply_bpe_pre_tokenizer();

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
