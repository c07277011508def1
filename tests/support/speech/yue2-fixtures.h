#pragma once
// A tiny yue2 backbone: a "tarn" decoder 8 wide over the family's whole vocabulary (184621 ids, so
// the codec tokens exist) with the guidance flag, and contexts on it. Ids: 0 "<unk>", 1 "<s>",
// 2 "</s>", "a" .. "z" from 3, "\n" at 29, "<|endoftext|>" at 151643, "<abc>" at 151847, "</abc>"
// at 151848, "<|music_start|>" at 151851, "<|music_end|>" at 151852; every other id holds a text
// no prompt can spell. The head rows of both end tokens are zero, so their logit 0 stays far below
// the best codes and letters and a song runs to the caller's cap. Header-only: only programs given
// the model library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech/pipelines/mtmd-helper-gen-yue2.h"
#include "speech-backbone.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

constexpr uint32_t YUE2_FIXTURE_VOCAB = (uint32_t) YUE2_TOKEN_LAST_CODE + 1;

inline tarn_token yue2_letter_id(char c) { return 3 + (tarn_token) (c - 'a'); }

inline arch_desc yue2_backbone_desc(uint32_t n_ctx_train) {
    arch_desc d;
    d.n_embd = 8;
    d.n_layer = 1;
    d.n_head = 2;
    d.n_head_kv = 2;
    d.n_ff = 16;
    d.n_ctx_train = n_ctx_train;
    d.vocab.reserve(YUE2_FIXTURE_VOCAB);
    d.vocab = {{"<unk>", SPEECH_TOKEN_UNKNOWN}, {"<s>", SPEECH_TOKEN_CONTROL}, {"</s>", SPEECH_TOKEN_CONTROL}};
    for (char c = 'a'; c <= 'z'; c++) {
        d.vocab.emplace_back(std::string(1, c), SPEECH_TOKEN_NORMAL);
    }
    d.vocab.emplace_back("\n", SPEECH_TOKEN_NORMAL);
    const std::pair<tarn_token, const char *> controls[] = {{YUE2_TOKEN_BOS, "<|endoftext|>"},
                                                            {YUE2_TOKEN_TAIL, "<abc>"},
                                                            {YUE2_TOKEN_TEXT_END, "</abc>"},
                                                            {YUE2_TOKEN_CODEC_START, "<|music_start|>"},
                                                            {YUE2_TOKEN_CODEC_END, "<|music_end|>"}};
    for (const auto & c : controls) {
        while (d.vocab.size() < (size_t) c.first) {
            d.vocab.emplace_back("\x01" + std::to_string(d.vocab.size()), SPEECH_TOKEN_NORMAL);
        }
        d.vocab.emplace_back(c.second, SPEECH_TOKEN_CONTROL);
    }
    while (d.vocab.size() < YUE2_FIXTURE_VOCAB) {
        d.vocab.emplace_back("\x01" + std::to_string(d.vocab.size()), SPEECH_TOKEN_NORMAL);
    }
    d.n_vocab = YUE2_FIXTURE_VOCAB;
    // the head, drawn as the fixture draws its matrices, with both end rows zero
    std::vector<float> head((size_t) d.n_embd * d.n_vocab);
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float & x : head) {
        x = u(rng) / std::sqrt((float) d.n_embd);
    }
    for (const tarn_token end : {YUE2_TOKEN_TEXT_END, YUE2_TOKEN_CODEC_END}) {
        std::fill(head.begin() + (long) end * d.n_embd, head.begin() + (long) (end + 1) * d.n_embd, 0.0f);
    }
    d.overrides["output.weight"] = std::move(head);
    return d;
}

inline arch_fixture yue2_backbone_fixture(uint32_t n_ctx_train) {
    arch_fixture f = make_arch_fixture(yue2_backbone_desc(n_ctx_train));
    f.w.add_bool("tarn.classifier_free_guidance", true);
    return f;
}

class yue2_backbone : public speech_backbone {
public:
    explicit yue2_backbone(uint32_t n_ctx_train = 1024) :
        speech_backbone(yue2_backbone_fixture(n_ctx_train), "yue2-backbone") {}

    // A context whose caches are the library's default (half precision, which the flow process
    // needs to restore the backbone state), embeddings on, n_ctx positions shared by the
    // sequences in one unified cache: a sequence's saved state then has the single stream of the
    // flow model's context.
    arch_context_ptr default_cache_context(uint32_t n_ctx, uint32_t n_seq_max) const {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = n_ctx;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_seq_max = n_seq_max;
        p.kv_unified = true;
        p.embeddings = true;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        return arch_context_ptr(tarn_init_from_model(get(), p));
    }
};

}   // namespace tarn_test
