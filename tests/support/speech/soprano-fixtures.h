#pragma once
// A tiny soprano backbone: a "tarn" decoder whose vocabulary holds the three control tokens the
// soprano prompt is framed with, an end token and single letters. Header-only: only programs given
// the model library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech-backbone.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// File type codes of the vocabulary.
constexpr int32_t SOPRANO_TOKEN_NORMAL = 1;
constexpr int32_t SOPRANO_TOKEN_CONTROL = 3;

// Ids: 0 "<unk>", 1 "<s>", 2 "</s>" (end of generation), 3 "[TEXT]", 4 "[START]", 5 "[STOP]",
// then "a" .. "z" from 6 and the space piece; without_controls leaves the three control texts out.
inline arch_desc soprano_backbone_desc(bool without_controls = false) {
    const std::vector<std::string> controls = {"[TEXT]", "[START]", "[STOP]"};
    arch_desc d = speech_backbone_desc(controls, without_controls ? controls : std::vector<std::string>());
    speech_backbone_letters(d).vocab.emplace_back("\xe2\x96\x81", SOPRANO_TOKEN_NORMAL);
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

constexpr int32_t SOPRANO_TOK_EOS = 2;
constexpr int32_t SOPRANO_TOK_TEXT = 3;
constexpr int32_t SOPRANO_TOK_START = 4;
constexpr int32_t SOPRANO_TOK_STOP = 5;
constexpr int32_t SOPRANO_TOK_A = 6;

// The loaded backbone and contexts on it with embeddings output on.
class soprano_backbone : public speech_backbone {
public:
    explicit soprano_backbone(bool without_controls = false) :
        speech_backbone(soprano_backbone_desc(without_controls), "soprano-backbone") {}
};

}   // namespace tarn_test
