#pragma once
// A tiny minimax_music3 backbone: an 8-wide "tarn" decoder whose vocabulary reaches the end of the
// family's audio range, with its prompt markers at their ids, and a head that makes the end
// of the song the only or a never chosen first code. Header-only: only programs given the model
// library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech-backbone.h"
#include "test-support.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

constexpr int32_t MUSIC3_TOK_START = 151644;   // "<|im_start|>", the prompt's first token
constexpr int32_t MUSIC3_TOK_MASK = 151654;    // what the guidance prompt reads instead of the content
constexpr int32_t MUSIC3_TOK_END = 151669;     // "<|audio_start|>", the prompt's last token
constexpr int32_t MUSIC3_TOK_STOP = 151670;    // the end of the song
constexpr int32_t MUSIC3_TOK_CODE0 = 151675;   // code 0 of the first codebook
constexpr int32_t MUSIC3_N_VOCAB = 168059;
constexpr int32_t MUSIC3_N_EMBD = 8;

// Ids: 0 "<unk>", 1 "<s>", 2 "</s>", "a" .. "z" from 3, fillers "#<id>", the two markers.
inline arch_desc music3_backbone_desc() {
    arch_desc d = speech_backbone_desc({});
    d.n_embd = MUSIC3_N_EMBD;
    d.n_ff = 16;
    d.n_ctx_train = 8192;
    speech_backbone_letters(d);
    while (d.vocab.size() < (size_t) MUSIC3_N_VOCAB) {
        const int32_t id = (int32_t) d.vocab.size();
        if (id == MUSIC3_TOK_START) {
            d.vocab.emplace_back("<|im_start|>", SPEECH_TOKEN_CONTROL);
        } else if (id == MUSIC3_TOK_END) {
            d.vocab.emplace_back("<|audio_start|>", SPEECH_TOKEN_CONTROL);
        } else {
            d.vocab.emplace_back("#" + std::to_string(id), SPEECH_TOKEN_NORMAL);
        }
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

// The head's end-of-song row is zero, so its logit is 0: below the largest of the audio codes'
// seeded logits. stop_first zeroes the output norm instead, so every logit is 0 and the end of
// the song, the lowest audio id, comes first among equals. cfg declares the backbone for a paired
// guidance sequence.
inline arch_fixture music3_backbone_fixture(bool stop_first, bool cfg) {
    arch_desc d = music3_backbone_desc();
    std::vector<float> head = random_uniform((size_t) MUSIC3_N_VOCAB * MUSIC3_N_EMBD, -0.35f, 0.35f, 17);
    std::fill(head.begin() + (long) ((size_t) MUSIC3_TOK_STOP * MUSIC3_N_EMBD),
              head.begin() + (long) ((size_t) (MUSIC3_TOK_STOP + 1) * MUSIC3_N_EMBD), 0.0f);
    d.overrides["output.weight"] = head;
    if (stop_first) {
        d.overrides["output_norm.weight"] = std::vector<float>((size_t) MUSIC3_N_EMBD, 0.0f);
    }
    arch_fixture f = make_arch_fixture(d);
    if (cfg) {
        f.w.add_bool("tarn.classifier_free_guidance", true);
    }
    return f;
}

class music3_backbone : public speech_backbone {
public:
    explicit music3_backbone(bool stop_first = false, bool cfg = true) :
        speech_backbone(music3_backbone_fixture(stop_first, cfg), "music3-backbone") {}
};

// A prompt of the tts template around n - 2 letters: n tokens.
inline std::string music3_prompt(size_t n) {
    std::string s = "<|im_start|>";
    for (size_t i = 0; i + 2 < n; ++i) {
        s += (char) ('a' + i % 26);
    }
    return s + "<|audio_start|>";
}

}   // namespace tarn_test
