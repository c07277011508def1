#pragma once
// A tiny chatterbox backbone: a "tarn" decoder whose vocabulary holds single letters, brackets,
// fillers up to past id 255 (the multilingual text marker) and the fused speech tokens from
// "<|speech_0|>" on, one more than the speech codes. Header-only: only programs given the model
// library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech-backbone.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

constexpr int32_t CBX_TOKEN_NORMAL = 1;
constexpr int32_t CBX_TOKEN_CONTROL = 3;

// Ids: 0 "<unk>", 1 "<s>" (the start of speech), 2 "</s>" (end of generation), "a" .. "z" from 3,
// "[" 29, "]" 30, fillers "#31" .. "#299", then "<|speech_0|>" at 300 (or "x<|speech_0|>" when
// without_speech) and the speech tokens "#k" after it through 300 + 6561.
constexpr int32_t CBX_TOK_BOS = 1;
constexpr int32_t CBX_TOK_EOS = 2;
constexpr int32_t CBX_TOK_A = 3;
constexpr int32_t CBX_TOK_OPEN = 29;
constexpr int32_t CBX_TOK_CLOSE = 30;
constexpr int32_t CBX_SPEECH_0 = 300;

inline arch_desc cbx_backbone_desc(bool without_speech = false) {
    arch_desc d = speech_backbone_desc({});
    d.n_ctx_train = 512;
    speech_backbone_letters(d);
    d.vocab.emplace_back("[", CBX_TOKEN_NORMAL);
    d.vocab.emplace_back("]", CBX_TOKEN_NORMAL);
    while (d.vocab.size() < (size_t) CBX_SPEECH_0) {
        d.vocab.emplace_back("#" + std::to_string(d.vocab.size()), CBX_TOKEN_NORMAL);
    }
    d.vocab.emplace_back(without_speech ? "x<|speech_0|>" : "<|speech_0|>", CBX_TOKEN_CONTROL);
    while (d.vocab.size() <= (size_t) CBX_SPEECH_0 + 6561) {
        d.vocab.emplace_back("#" + std::to_string(d.vocab.size()), CBX_TOKEN_NORMAL);
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

// The file of the backbone; cfg declares it for a paired guidance sequence.
inline arch_fixture cbx_backbone_fixture(bool cfg, bool without_speech = false) {
    arch_fixture f = make_arch_fixture(cbx_backbone_desc(without_speech));
    if (cfg) {
        f.w.add_bool("tarn.classifier_free_guidance", true);
    }
    return f;
}

// The loaded backbone and contexts on it with embeddings output on.
class cbx_backbone : public speech_backbone {
public:
    explicit cbx_backbone(bool cfg = false, bool without_speech = false) :
        speech_backbone(cbx_backbone_fixture(cfg, without_speech), "chatterbox-backbone") {}
};

}   // namespace tarn_test
