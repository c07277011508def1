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
    arch_desc d;
    d.n_embd = 16;
    d.n_layer = 1;
    d.n_head = 2;
    d.n_head_kv = 1;
    d.n_ff = 24;
    d.vocab = {{"<unk>", 2}, {"<s>", LFM3A_TOKEN_CONTROL}, {"</s>", LFM3A_TOKEN_CONTROL}};
    for (const char * t : {"<|audio_start|>", "<|mixed_start|>", "<|text_end|>", "<|im_end|>"}) {
        d.vocab.emplace_back(t == without ? "x" + std::string(t) : std::string(t), LFM3A_TOKEN_CONTROL);
    }
    for (char c = 'a'; c <= 'z'; c++) {
        d.vocab.emplace_back(std::string(1, c), LFM3A_TOKEN_NORMAL);
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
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
