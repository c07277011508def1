#pragma once
// A tiny zonos3 backbone: a "tarn" decoder whose vocabulary holds the conditioning tokens of the
// zonos3 prompt (loudness buckets 0 .. 9 and "unk", "<|fmax_unk|>", speaking-rate buckets 0 .. 29
// and "unk") and single letters. Header-only: only programs given the model library's private
// headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech-backbone.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// The conditioning texts in vocabulary order, from id 3.
inline std::vector<std::string> zonos3_condition_texts() {
    std::vector<std::string> t;
    for (int i = 0; i <= 9; ++i) {
        t.push_back("<|loudness_" + std::to_string(i) + "|>");
    }
    t.push_back("<|loudness_unk|>");
    t.push_back("<|fmax_unk|>");
    for (int i = 0; i <= 29; ++i) {
        t.push_back("<|speaking_rate_" + std::to_string(i) + "|>");
    }
    t.push_back("<|speaking_rate_unk|>");
    return t;
}

// Ids 0 "<unk>", 1 "<s>", 2 "</s>", the conditioning texts from 3, then "a" .. "z"; without names
// a conditioning text to leave out (it is written with an "x" in front).
inline arch_desc zonos3_backbone_desc(const std::string & without = "") {
    arch_desc d = speech_backbone_desc(zonos3_condition_texts(), {without});
    d.n_ctx_train = 4096;
    return speech_backbone_letters(d);
}

inline int32_t zonos3_token_id(const std::string & text) {
    const std::vector<std::string> t = zonos3_condition_texts();
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == text) {
            return 3 + (int32_t) i;
        }
    }
    return -1;
}

// The id of a letter.
inline int32_t zonos3_letter_id(char c) { return 3 + (int32_t) zonos3_condition_texts().size() + (c - 'a'); }

class zonos3_backbone : public speech_backbone {
public:
    explicit zonos3_backbone(const std::string & without = "") :
        speech_backbone(zonos3_backbone_desc(without), "zonos3-backbone") {}
};

}   // namespace tarn_test
