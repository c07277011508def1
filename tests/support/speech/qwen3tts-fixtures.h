#pragma once
// A tiny qwen3tts backbone: a "tarn" decoder whose vocabulary holds the ten codec and tts control
// tokens, two language tokens, the chat markers, "assistant", a newline and single letters.
// Header-only: only programs given the model library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"
#include "speech-backbone.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

constexpr int32_t Q3_TOKEN_NORMAL = 1;
constexpr int32_t Q3_TOKEN_CONTROL = 3;

// Ids 0 "<unk>", 1 "<s>", 2 "</s>", then the control texts in the order of q3_control_texts (from
// 3), the role "assistant" (19), "\n" (20) and "a" .. "z" (from 21); without names a control text
// to leave out (it is written with an "x" in front).
inline const std::vector<std::string> & q3_control_texts() {
    static const std::vector<std::string> t = {
        "<|codec_0|>",
        "<|codec_bos|>",
        "<|codec_eos_token|>",
        "<|codec_pad|>",
        "<|codec_think|>",
        "<|codec_think_bos|>",
        "<|codec_think_eos|>",
        "<tts_pad>",
        "<tts_text_bos>",
        "<tts_text_eod>",
        "<|codec_language_english|>",
        "<|codec_language_german|>",
        "<|im_start|>",
        "<|im_end|>",
        "<|codec_1|>",
        "<|codec_2|>",
    };
    return t;
}
constexpr int32_t Q3_FIRST_CONTROL = 3;
inline int32_t q3_id(const std::string & text) {
    const auto & t = q3_control_texts();
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == text) {
            return Q3_FIRST_CONTROL + (int32_t) i;
        }
    }
    return -1;
}

inline arch_desc q3_backbone_desc(const std::string & without = "", bool joined_role = false) {
    arch_desc d = speech_backbone_desc(q3_control_texts(), {without});
    // the role is matched whole as a control text; joined_role makes the role and its newline one
    // token, so the wrapper has two tokens fewer
    d.vocab.emplace_back(joined_role ? "assistant\n" : "assistant", Q3_TOKEN_CONTROL);
    d.vocab.emplace_back("\n", Q3_TOKEN_NORMAL);
    return speech_backbone_letters(d);
}

// The loaded backbone and contexts on it with embeddings output on.
class q3_backbone {
public:
    explicit q3_backbone(const std::string & without = "", bool joined_role = false) {
        tarn_log_capture quiet;
        fixture_ = make_arch_fixture(q3_backbone_desc(without, joined_role));
        model_ = load_arch_fixture(fixture_, dir_, "qwen3tts-backbone");
    }

    tarn_model * get() const { return model_.get(); }

    arch_context_ptr context(uint32_t n_ctx = 256) const {
        tarn_log_capture quiet;
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        o.embeddings = true;
        return make_arch_context(model_.get(), o);
    }

private:
    real_kv_cache_class kv_;
    model_dir dir_;
    arch_fixture fixture_;
    arch_model_ptr model_;
};

}   // namespace tarn_test
