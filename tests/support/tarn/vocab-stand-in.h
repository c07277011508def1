#pragma once
// A hand-made vocabulary for the samplers that read token texts: token texts, attributes, the
// piece cache, the end-of-generation set and the special ids are filled in directly. It tokenizes
// like an RWKV vocabulary (the longest token at each position; bytes no token starts with are left
// out), with its control tokens carved out first when special texts are parsed.
#include "../../../src/vocab/tarn-tokenizers.h"
#include "../../../src/vocab/tarn-vocab.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tarn_test {

struct stand_in_vocab_spec {
    std::vector<std::string> texts;   // token i has text texts[i]
    std::set<tarn_token> control;     // tokens with the CONTROL attribute (empty piece without special)
    std::set<tarn_token> eog;
    tarn_token eot = TARN_TOKEN_NULL;
    tarn_token eos = TARN_TOKEN_NULL;
};

inline std::unique_ptr<tarn_vocab> make_stand_in_vocab(const stand_in_vocab_spec & spec) {
    auto vocab = std::make_unique<tarn_vocab>();
    tarn_vocab::impl & v = *vocab->pimpl;
    v.type = TARN_VOCAB_TYPE_RWKV;
    v.add_space_prefix = false;
    v.clean_spaces = false;
    v.special_bos_id = TARN_TOKEN_NULL;
    v.special_eos_id = spec.eos;
    v.special_eot_id = spec.eot;
    v.special_unk_id = TARN_TOKEN_NULL;
    v.linefeed_id = TARN_TOKEN_NULL;
    for (size_t i = 0; i < spec.texts.size(); ++i) {
        tarn_vocab::token_data td;
        td.text = spec.texts[i];
        td.attr = spec.control.count((tarn_token) i) ? TARN_TOKEN_ATTR_CONTROL : TARN_TOKEN_ATTR_NORMAL;
        v.id_to_token.push_back(td);
        v.token_to_id.emplace(spec.texts[i], (tarn_token) i);
        v.cache_token_to_piece.push_back(spec.texts[i]);
        v.max_token_length = std::max<int32_t>(v.max_token_length, (int32_t) spec.texts[i].size());
    }
    v.special_eog_ids = spec.eog;
    for (tarn_token id : spec.control) {
        v.cache_special_tokens.push_back(id);
    }
    std::stable_sort(v.cache_special_tokens.begin(), v.cache_special_tokens.end(), [&v](tarn_token a, tarn_token b) {
        return v.id_to_token[a].text.size() > v.id_to_token[b].text.size();
    });
    v.tokenizer.reset(new llm_tokenizer_rwkv(*vocab));
    v.tokenizer->warned_missing_unk = true;   // bytes without a token are left out silently
    return vocab;
}

}   // namespace tarn_test
