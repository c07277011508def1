#pragma once
// A tiny LFM3-Audio backbone: a "tarn" decoder whose vocabulary holds the four control tokens that
// switch between text, audio and interleaved output, and single letters. Header-only: only
// programs given the model library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech-backbone.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

constexpr int32_t LFM3A_TOKEN_NORMAL = 1;
constexpr int32_t LFM3A_TOKEN_CONTROL = 3;

// Ids: 0 "<unk>", 1 "<s>", 2 "</s>", 3 "<|audio_start|>", 4 "<|mixed_start|>", 5 "<|text_end|>",
// 6 "<|im_end|>", then "a" .. "z" from 7; without names a control text to leave out (it is
// written with an "x" in front).
inline arch_desc lfm3a_backbone_desc(const std::string & without = "") {
    arch_desc d = speech_backbone_desc({"<|audio_start|>", "<|mixed_start|>", "<|text_end|>", "<|im_end|>"}, {without});
    return speech_backbone_letters(d);
}

constexpr int32_t LFM3A_TOK_AUDIO_START = 3;
constexpr int32_t LFM3A_TOK_MIXED_START = 4;
constexpr int32_t LFM3A_TOK_TEXT_END = 5;
constexpr int32_t LFM3A_TOK_IM_END = 6;
constexpr int32_t LFM3A_TOK_A = 7;

// The loaded backbone and contexts on it with embeddings output on.
class lfm3a_backbone : public speech_backbone {
public:
    explicit lfm3a_backbone(const std::string & without = "") :
        speech_backbone(lfm3a_backbone_desc(without), "lfm3a-backbone") {}
};

}   // namespace tarn_test
