#pragma once
// Tiny models for the sampling tests: the toy architecture (one projection to the vocabulary) over
// an SPM vocabulary of chosen texts, with a logit table chosen per input token: the embedding of
// token t is the one-hot row t and the output matrix holds logit[v | t] directly. A context with
// the toy memory decodes batches of tokens whose output rows are then sampled. Header-only: only
// programs given the model library's private headers use it.
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// Token type codes of the file format.
enum sampling_token_type : int32_t {
    SAMPLING_TOKEN_NORMAL = 1,
    SAMPLING_TOKEN_UNKNOWN = 2,
    SAMPLING_TOKEN_CONTROL = 3,
    SAMPLING_TOKEN_USER_DEFINED = 4,
    SAMPLING_TOKEN_BYTE = 6,
};

struct sampling_model_spec {
    std::vector<std::pair<std::string, int32_t>> tokens;   // text and type code, id = position
    int32_t eos = -1;
    std::vector<int32_t> eog_extra;   // further end-of-generation ids (as EOT)
    std::vector<int32_t> suppress;    // "tokenizer.nabla.suppress_tokens"
    bool add_space_prefix = false;
    // logit of token v after input token t; null gives zero output weights
    std::function<float(int32_t v, int32_t t)> logit;
    int32_t n_embd = 0;   // 0: one-hot embeddings (n_embd = vocabulary size)

    int32_t add(const std::string & text, int32_t type = SAMPLING_TOKEN_NORMAL) {
        tokens.emplace_back(text, type);
        return (int32_t) tokens.size() - 1;
    }
    // The 256 byte tokens; returns the id of <0x00>.
    int32_t add_bytes() {
        const int32_t first = (int32_t) tokens.size();
        for (int b = 0; b < 256; b++) {
            char text[8];
            snprintf(text, sizeof(text), "<0x%02X>", b);
            add(text, SAMPLING_TOKEN_BYTE);
        }
        return first;
    }
};

inline nabf_writer sampling_model_writer(const sampling_model_spec & s) {
    const std::string a = TOY_ARCH_NAME;
    const int64_t n_vocab = (int64_t) s.tokens.size();
    const int64_t n_embd = s.n_embd > 0 ? s.n_embd : n_vocab;
    nabf_writer w;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) n_embd);
    w.add_u32(a + ".block_count", 1);
    w.add_u32(a + ".attention.head_count", 1);
    std::vector<std::string> texts;
    std::vector<int32_t> types;
    for (const auto & t : s.tokens) {
        texts.push_back(t.first);
        types.push_back(t.second);
    }
    w.add_str("tokenizer.nabla.model", "tarn");
    w.add_arr("tokenizer.nabla.tokens", texts);
    w.add_arr("tokenizer.nabla.token_type", types);
    w.add_arr("tokenizer.nabla.scores", std::vector<float>(texts.size(), 0.0f));
    w.add_bool("tokenizer.nabla.add_space_prefix", s.add_space_prefix);
    w.add_bool("tokenizer.nabla.add_bos_token", false);
    w.add_u32("tokenizer.nabla.bos_token_id", 1);
    w.add_u32("tokenizer.nabla.unknown_token_id", 0);
    if (s.eos >= 0) {
        w.add_u32("tokenizer.nabla.eos_token_id", (uint32_t) s.eos);
    }
    if (!s.eog_extra.empty()) {
        w.add_u32("tokenizer.nabla.eot_token_id", (uint32_t) s.eog_extra[0]);
    }
    if (!s.suppress.empty()) {
        w.add_arr("tokenizer.nabla.suppress_tokens", s.suppress);
    }
    std::vector<float> embd((size_t) (n_embd * n_vocab), 0.0f);
    std::vector<float> out((size_t) (n_embd * n_vocab), 0.0f);
    if (n_embd == n_vocab) {
        for (int64_t t = 0; t < n_vocab; t++) {
            embd[(size_t) (t * n_embd + t)] = 1.0f;
        }
        if (s.logit) {
            for (int64_t v = 0; v < n_vocab; v++) {
                for (int64_t t = 0; t < n_vocab; t++) {
                    out[(size_t) (v * n_embd + t)] = s.logit((int32_t) v, (int32_t) t);
                }
            }
        }
    } else {
        // small embeddings for large vocabularies: fixed pseudo-random weights
        uint32_t x = 12345;
        for (float & f : embd) {
            x = x * 1664525u + 1013904223u;
            f = (float) (x >> 8) / 16777216.0f - 0.5f;
        }
        for (float & f : out) {
            x = x * 1664525u + 1013904223u;
            f = (float) (x >> 8) / 16777216.0f - 0.5f;
        }
    }
    w.add_tensor_from_f32("token_embd.weight", NABLA_TYPE_F32, {n_embd, n_vocab}, embd);
    w.add_tensor_from_f32("output.weight", NABLA_TYPE_F32, {n_embd, n_vocab}, out);
    return w;
}

// A loaded toy model described by its settings (the class stays registered and the file stays on disk while it
// lives) and contexts on it.
class sampling_model {
public:
    explicit sampling_model(const sampling_model_spec & s) {
        tarn_log_capture quiet;
        const std::string path = dir_.write(sampling_model_writer(s), "sampling.nabf");
        tarn_model_params p = tarn_model_default_params();
        model_.reset(tarn_model_load_from_file(path.c_str(), p));
    }

    tarn_model * get() const { return model_.get(); }
    const tarn_vocab * vocab() const { return tarn_model_get_vocab(model_.get()); }

    toy_context_holder context(uint32_t n_batch = 64) const {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 512;
        p.n_batch = n_batch;
        p.n_ubatch = n_batch;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        toy_context_holder ctx(tarn_init_from_model(model_.get(), p));
        if (ctx) {
            ctx->memory = std::make_unique<toy_memory>();
            ctx->sched_need_reserve = true;
        }
        return ctx;
    }

private:
    toy_arch arch_;
    model_dir dir_;
    toy_model_holder model_;
};

// Decodes tokens of sequence 0 at positions 0, 1, ... with an output at every position; returns
// the decode result.
inline int32_t sampling_decode(tarn_context * ctx, const std::vector<tarn_token> & tokens) {
    tarn_log_capture quiet;
    tarn_batch_ext * b = tarn_batch_ext_init(ctx);
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b, 0, tokens[i]);
        const tarn_pos pos = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b, idx, &pos);
        tarn_batch_ext_set_output(b, idx, true);
    }
    const int32_t rc = tarn_process(ctx, 1, b);
    tarn_batch_ext_free(b);
    return rc;
}

}   // namespace tarn_test
