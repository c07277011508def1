#pragma once
// A tiny backbone for the drama3 and fish_s2 pipelines: a "tarn" decoder whose vocabulary holds the
// chat markers, the semantic tokens and the characters of the prompts, plain or as a decoder with
// multi-section rotary positions. Header-only: only programs given the model library's private
// headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech-backbone.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

constexpr int32_t DRAMA3_IM_END_ID = 4;       // "<|im_end|>"
constexpr int32_t DRAMA3_SEMANTIC_0_ID = 6;   // "<|semantic:0|>"

// Ids 0 "<unk>", 1 "<s>", 2 "</s>", 3 "<|im_start|>", 4 "<|im_end|>", 5 "<|voice|>", the first
// n_semantic semantic tokens from 6, then "a" .. "z" and the other characters of the prompts (the
// tokenizer writes a space as U+2581).
inline arch_desc drama3_backbone_desc(int32_t n_semantic = 4096, const std::string & arch = "tarn") {
    std::vector<std::string> controls = {"<|im_start|>", "<|im_end|>", "<|voice|>"};
    for (int32_t i = 0; i < n_semantic; i++) {
        controls.push_back("<|semantic:" + std::to_string(i) + "|>");
    }
    arch_desc d = speech_backbone_desc(controls);
    d.arch = arch;
    d.n_ctx_train = 8192;
    speech_backbone_letters(d);
    for (const char c : std::string(" \t\n:[]<|>0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
        d.vocab.emplace_back(std::string(1, c), SPEECH_TOKEN_NORMAL);
    }
    d.vocab.emplace_back("\xE2\x96\x81", SPEECH_TOKEN_NORMAL);
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

// The id of a letter with all 4096 semantic tokens.
inline int32_t drama3_letter_id(char c) { return DRAMA3_SEMANTIC_0_ID + 4096 + (c - 'a'); }

// The backbone as a "qwen2vl" decoder: four position components per token, one rotated pair each
// for time and rows.
inline arch_fixture drama3_mrope_backbone_fixture() {
    arch_fixture f = make_arch_fixture(drama3_backbone_desc(4096, "qwen2vl"));
    f.w.add_arr("qwen2vl.rope.dimension_sections", std::vector<int32_t>{1, 1, 0, 0});
    return f;
}

class drama3_backbone : public speech_backbone {
public:
    explicit drama3_backbone(int32_t n_semantic = 4096) :
        speech_backbone(drama3_backbone_desc(n_semantic), "drama3-backbone-" + std::to_string(n_semantic)) {}
};

}   // namespace tarn_test
