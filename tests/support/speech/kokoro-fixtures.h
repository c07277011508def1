#pragma once
// A tiny kokoro backbone: a "tarn" decoder whose vocabulary holds one normal token per phoneme
// (letters, punctuation of every break class, a space and two-byte phonemes) and a control token
// whose text is also a letter. Header-only: only programs given the model library's private
// headers use it.
#include "speech-backbone.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// File type codes of the vocabulary.
constexpr int32_t KOKORO_TOKEN_NORMAL = 1;
constexpr int32_t KOKORO_TOKEN_UNKNOWN = 2;
constexpr int32_t KOKORO_TOKEN_CONTROL = 3;

// Ids: 0 "<unk>", 1 "<s>" (beginning of sequence), 2 "</s>", 3 "q" as a control token, then the
// phonemes of kokoro_phonemes() from 4.
constexpr int32_t KOKORO_TOK_BOS = 1;
constexpr int32_t KOKORO_TOK_FIRST_PHONEME = 4;

inline const std::vector<std::string> & kokoro_phonemes() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> v;
        for (char c = 'a'; c <= 'p'; c++) {
            v.emplace_back(1, c);
        }
        for (const char * t :
             {" ", ".", "!", "?", "\xe2\x80\xa6", ":", ";", ",", "\xe2\x80\x94", "\xc9\x99", "\xca\x83"}) {
            v.emplace_back(t);
        }
        return v;
    }();
    return p;
}

// The id of a phoneme text; -1 when it is none.
inline int32_t kokoro_phoneme_id(const std::string & text) {
    const std::vector<std::string> & p = kokoro_phonemes();
    for (size_t i = 0; i < p.size(); i++) {
        if (p[i] == text) {
            return KOKORO_TOK_FIRST_PHONEME + (int32_t) i;
        }
    }
    return -1;
}

inline arch_desc kokoro_backbone_desc() {
    arch_desc d;
    d.n_embd = 16;
    d.n_layer = 1;
    d.n_head = 2;
    d.n_head_kv = 1;
    d.n_ff = 24;
    d.n_ctx_train = 1024;
    d.vocab = {{"<unk>", KOKORO_TOKEN_UNKNOWN},
               {"<s>", KOKORO_TOKEN_CONTROL},
               {"</s>", KOKORO_TOKEN_CONTROL},
               {"q", KOKORO_TOKEN_CONTROL}};
    for (const std::string & t : kokoro_phonemes()) {
        d.vocab.emplace_back(t, KOKORO_TOKEN_NORMAL);
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

class kokoro_backbone : public speech_backbone {
public:
    kokoro_backbone() : speech_backbone(kokoro_backbone_desc(), "kokoro-backbone") {}
};

}   // namespace tarn_test
