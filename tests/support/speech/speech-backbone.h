#pragma once
// A tiny "tarn" backbone for the speech pipelines, loaded from a file built from its description,
// and contexts on it with embeddings output on. Header-only: only programs given the model
// library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// Vocabulary type codes of the backbone files: normal text, unknown and control tokens.
constexpr int32_t SPEECH_TOKEN_NORMAL = 1;
constexpr int32_t SPEECH_TOKEN_UNKNOWN = 2;
constexpr int32_t SPEECH_TOKEN_CONTROL = 3;

// The backbones' common shape (16 wide, one layer of 2 heads over 1 KV head, 24-wide feed-forward)
// over a vocabulary that starts 0 "<unk>", 1 "<s>", 2 "</s>" and goes on with the control texts;
// a control text named in `without` is written with an "x" in front, so a test can leave it out.
// The caller appends the rest of its vocabulary and sets `n_vocab` (see `speech_backbone_letters`).
inline arch_desc speech_backbone_desc(const std::vector<std::string> & controls,
                                      const std::vector<std::string> & without = {}) {
    arch_desc d;
    d.n_embd = 16;
    d.n_layer = 1;
    d.n_head = 2;
    d.n_head_kv = 1;
    d.n_ff = 24;
    d.vocab = {{"<unk>", SPEECH_TOKEN_UNKNOWN}, {"<s>", SPEECH_TOKEN_CONTROL}, {"</s>", SPEECH_TOKEN_CONTROL}};
    for (const std::string & t : controls) {
        const bool left_out = std::find(without.begin(), without.end(), t) != without.end();
        d.vocab.emplace_back(left_out ? "x" + t : t, SPEECH_TOKEN_CONTROL);
    }
    return d;
}

// Appends "a" .. "z" as normal tokens and sets the vocabulary size.
inline arch_desc & speech_backbone_letters(arch_desc & d) {
    for (char c = 'a'; c <= 'z'; c++) {
        d.vocab.emplace_back(std::string(1, c), SPEECH_TOKEN_NORMAL);
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

class speech_backbone {
public:
    speech_backbone(const arch_desc & desc, const std::string & stem) {
        tarn_log_capture quiet;
        fixture_ = make_arch_fixture(desc);
        model_ = load_arch_fixture(fixture_, dir_, stem);
    }
    // A backbone of an architecture whose file the description cannot write.
    speech_backbone(arch_fixture fixture, const std::string & stem) : fixture_(std::move(fixture)) {
        tarn_log_capture quiet;
        model_ = load_arch_fixture(fixture_, dir_, stem);
    }

    tarn_model * get() const { return model_.get(); }

    // n_ctx positions, also the batch and micro-batch size.
    arch_context_ptr context(uint32_t n_ctx = 64, uint32_t n_seq_max = 1) const {
        tarn_log_capture quiet;
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        o.embeddings = true;
        o.n_seq_max = n_seq_max;
        return make_arch_context(model_.get(), o);
    }

private:
    real_kv_cache_class kv_;
    model_dir dir_;
    arch_fixture fixture_;
    arch_model_ptr model_;
};

}   // namespace tarn_test
