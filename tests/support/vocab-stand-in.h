#pragma once
// A hand-made vocabulary for the samplers that read token texts: token texts, attributes, the
// piece cache, the end-of-generation set and the special ids are filled in directly.
//
// vocab-stand-in-*.cpp define the vocabulary entries those samplers call that the model library
// may not define yet (pieces from the cache, a greedy longest-match tokenizer), one entry per
// object. They sit in the test-support archive, which links after the model library: an entry the
// library defines is taken from it, and the stand-in's object is never linked.
#include "../../src/tarn-vocab.h"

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
    v.type = TARN_VOCAB_TYPE_SPM;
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
    // a loaded vocabulary always has its tokenizer object; detokenizing requires one
    v.tokenizer.reset(new llm_tokenizer());
    return vocab;
}

}   // namespace tarn_test
