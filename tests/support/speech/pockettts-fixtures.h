#pragma once
// A tiny pockettts backbone: a "tarn" decoder over input embeddings whose vocabulary holds the two
// control tokens of the pockettts prompt, the letters of both cases and the marks the chunking
// looks for. Header-only: only programs given the model library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech-backbone.h"

#include <cstring>
#include <string>
#include <vector>

namespace tarn_test {

// The marks, in vocabulary order after the letters.
constexpr const char * POCKETTTS_MARKS = ".!?,;:";

// Ids 0 .. 2 the base tokens, 3 "<|bos_before_voice|>", 4 "<|audio_bos|>" (a control text named
// in `without` is written with an "x" in front), then "a" .. "z", "A" .. "Z" and the marks.
inline arch_desc pockettts_backbone_desc(const std::vector<std::string> & without = {}) {
    arch_desc d = speech_backbone_desc({"<|bos_before_voice|>", "<|audio_bos|>"}, without);
    d.n_ctx_train = 4096;
    for (char c = 'a'; c <= 'z'; c++) {
        d.vocab.emplace_back(std::string(1, c), SPEECH_TOKEN_NORMAL);
    }
    for (char c = 'A'; c <= 'Z'; c++) {
        d.vocab.emplace_back(std::string(1, c), SPEECH_TOKEN_NORMAL);
    }
    for (const char c : std::string(POCKETTTS_MARKS)) {
        d.vocab.emplace_back(std::string(1, c), SPEECH_TOKEN_NORMAL);
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

constexpr int32_t POCKETTTS_AUDIO_BOS_ID = 4;
inline int32_t pockettts_letter_id(char c) { return 5 + (c - 'a'); }
inline int32_t pockettts_mark_id(char c) {
    return 5 + 52 + (int32_t) (std::strchr(POCKETTTS_MARKS, c) - POCKETTTS_MARKS);
}

class pockettts_backbone : public speech_backbone {
public:
    explicit pockettts_backbone(const std::vector<std::string> & without = {}) :
        speech_backbone(pockettts_backbone_desc(without), "pockettts-backbone") {}
};

}   // namespace tarn_test
