#pragma once
// A model class for tests of the model object and the load entry: it reads no architecture
// values of its own and its tensor stage only reports progress (finishing, or cancelled when the
// progress callback says so). Tests register it for the architectures they load. Header-only:
// only programs linked with the model library use it.
#include "nabf-writer.h"
#include "loader/tarn-model.h"

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

struct stand_in_arch_model : tarn_model_base {
    explicit stand_in_arch_model(const tarn_model_params & params) : tarn_model_base(params) {}

    void load_arch_hparams(tarn_model_loader & ml) override { (void) ml; }
    void load_arch_tensors(tarn_model_loader & ml) override { (void) ml; }

    bool load_tensors(tarn_model_loader & ml) override {
        (void) ml;
        for (float progress : {0.5f, 1.0f}) {
            if (params.progress_callback != nullptr &&
                !params.progress_callback(progress, params.progress_callback_user_data)) {
                return false;
            }
        }
        return true;
    }

    static tarn_model_ptr make(const tarn_model_params & params) {
        return tarn_model_ptr(new stand_in_arch_model(params));
    }
};

// A model class that creates a small decoder's weights through the generic tensor stage: token
// embedding, output norm, output (or the embedding again), and per layer attention and
// feed-forward weights (experts when the file has n_expert). Layers that reuse the weights of an
// earlier layer (`reuse_from` > 0: layer il uses il - reuse_from from that layer on) create none.
struct stand_in_weights_model : tarn_model_base {
    explicit stand_in_weights_model(const tarn_model_params & params) : tarn_model_base(params) {}

    static inline uint32_t reuse_from = 0;

    uint32_t weight_layer(uint32_t il) const override {
        return reuse_from > 0 && il >= reuse_from ? il - reuse_from : il;
    }
    void load_arch_hparams(tarn_model_loader & ml) override { (void) ml; }
    void load_arch_tensors(tarn_model_loader & ml) override {
        const int64_t n_embd = hparams.n_embd;
        const struct nabla_tensor * embd = ml.get_tensor_meta("token_embd.weight");
        const int64_t n_vocab = embd != nullptr ? embd->ne[1] : 1;
        tok_embd =
            tarn_model_create_tensor(this, {arch, LLM_TENSOR_TOKEN_EMBD, "weight", -1, -1}, {n_embd, n_vocab}, 0);
        output_norm = tarn_model_create_tensor(this, {arch, LLM_TENSOR_OUTPUT_NORM, "weight", -1, -1}, {n_embd}, 0);
        output = tarn_model_create_tensor(this, {arch, LLM_TENSOR_OUTPUT, "weight", -1, -1}, {n_embd, n_vocab},
                                          TENSOR_NOT_REQUIRED);
        if (output == nullptr) {
            output = tarn_model_create_tensor(this, {arch, LLM_TENSOR_TOKEN_EMBD, "weight", -1, -1}, {n_embd, n_vocab},
                                              TENSOR_DUPLICATED);
        }
        for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
            if (weight_layer(il) != il) {
                continue;
            }
            tarn_layer & layer = layers[il];
            const int bid = (int) il;
            const int64_t n_ff = hparams.n_ff(il);
            layer.attn_norm =
                tarn_model_create_tensor(this, {arch, LLM_TENSOR_ATTN_NORM, "weight", bid, -1}, {n_embd}, 0);
            create_tensor_qkv(this, layer, bid, n_embd, n_embd, n_embd, n_embd, 0);
            layer.wo =
                tarn_model_create_tensor(this, {arch, LLM_TENSOR_ATTN_OUTPUT, "weight", bid, -1}, {n_embd, n_embd}, 0);
            layer.ffn_norm =
                tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_NORM, "weight", bid, -1}, {n_embd}, 0);
            if (hparams.n_expert == 0) {
                layer.ffn_gate =
                    tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_GATE, "weight", bid, -1}, {n_embd, n_ff}, 0);
                layer.ffn_up =
                    tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_UP, "weight", bid, -1}, {n_embd, n_ff}, 0);
                layer.ffn_down =
                    tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_DOWN, "weight", bid, -1}, {n_ff, n_embd}, 0);
            } else {
                const int64_t n_expert = hparams.n_expert;
                layer.ffn_gate_inp = tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_GATE_INP, "weight", bid, -1},
                                                              {n_embd, n_expert}, 0);
                create_tensor_gate_up_exps(this, layer, bid, n_embd, n_ff, n_expert, 0);
                layer.ffn_down_exps = tarn_model_create_tensor(
                    this, {arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", bid, -1}, {n_ff, n_embd, n_expert}, 0);
            }
        }
    }

    static tarn_model_ptr make(const tarn_model_params & params) {
        return tarn_model_ptr(new stand_in_weights_model(params));
    }
};

// Registers a model class for the architectures and takes it away again at the end of its scope.
class stand_in_classes {
public:
    stand_in_classes(std::initializer_list<tarn_arch> archs, tarn_model_maker maker = &stand_in_arch_model::make) :
        archs_(archs) {
        for (tarn_arch a : archs_) {
            tarn_model_register_class(a, maker);
        }
    }
    ~stand_in_classes() {
        for (tarn_arch a : archs_) {
            tarn_model_register_class(a, nullptr);
        }
    }
    stand_in_classes(const stand_in_classes &) = delete;
    stand_in_classes & operator=(const stand_in_classes &) = delete;

private:
    std::vector<tarn_arch> archs_;
};

// The keys a "tarn" file needs for its hyper-parameters, with an SPM vocabulary of n_tokens texts
// "t0", "t1", ... (BOS 1 and EOS 2 when the list has them; no byte tokens, so it is not for
// tokenizing) or, for 0, the vocabulary kind alone: the caller adds its own list.
inline nabf_writer tarn_model_writer(const std::string & arch = "tarn", uint32_t n_layer = 2, uint32_t n_tokens = 4,
                                     uint32_t n_embd = 8) {
    nabf_writer w;
    w.add_str("general.architecture", arch);
    w.add_u32(arch + ".context_length", 128);
    w.add_u32(arch + ".embedding_length", n_embd);
    w.add_u32(arch + ".block_count", n_layer);
    w.add_u32(arch + ".attention.head_count", 2);
    w.add_str("tokenizer.nabla.model", "tarn");
    if (n_tokens > 0) {
        std::vector<std::string> tokens;
        for (uint32_t i = 0; i < n_tokens; i++) {
            tokens.push_back("t" + std::to_string(i));
        }
        w.add_arr("tokenizer.nabla.tokens", tokens);
    }
    return w;
}

// Types of the weights of a stand-in weights file.
struct stand_in_weight_types {
    nabla_type embd = NABLA_TYPE_F16;
    nabla_type norm = NABLA_TYPE_F32;
    nabla_type attn = NABLA_TYPE_Q8_0;
    nabla_type attn_out = NABLA_TYPE_Q4_K;
    nabla_type ffn = NABLA_TYPE_Q4_K;
    nabla_type ffn_down = NABLA_TYPE_Q8_0;
    nabla_type output = NABLA_TYPE_Q8_0;
};

// Shape of a stand-in weights file.
struct stand_in_weights_shape {
    uint32_t n_layer = 2;
    uint32_t n_weight_layers = 0;   // layers that carry weights; 0: all
    uint32_t n_embd = 256;
    uint32_t n_ff = 256;
    uint32_t n_vocab = 8;
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 0;
    bool fused_gate_up = false;
    bool separate_output = true;
};

// A file for stand_in_weights_model with seeded values; `extra` may add keys and tensors.
inline nabf_writer stand_in_weights_writer(const stand_in_weights_shape & s, const stand_in_weight_types & t = {},
                                           uint32_t seed = 1) {
    nabf_writer w = tarn_model_writer("tarn", s.n_layer, s.n_vocab, s.n_embd);
    w.add_u32("tarn.feed_forward_length", s.n_ff);
    if (s.n_expert > 0) {
        w.add_u32("tarn.expert_count", s.n_expert);
        w.add_u32("tarn.expert_used_count", s.n_expert_used);
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto add = [&](const std::string & name, nabla_type type, std::vector<int64_t> ne) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = dist(rng);
        }
        w.add_tensor_from_f32(name, type, ne, v);
    };
    const int64_t E = s.n_embd;
    const int64_t F = s.n_ff;
    add("token_embd.weight", t.embd, {E, s.n_vocab});
    add("output_norm.weight", t.norm, {E});
    if (s.separate_output) {
        add("output.weight", t.output, {E, s.n_vocab});
    }
    for (uint32_t il = 0; il < (s.n_weight_layers > 0 ? s.n_weight_layers : s.n_layer); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        add(p + "attn_norm.weight", t.norm, {E});
        add(p + "attn_q.weight", t.attn, {E, E});
        add(p + "attn_k.weight", t.attn, {E, E});
        add(p + "attn_v.weight", t.attn, {E, E});
        add(p + "attn_output.weight", t.attn_out, {E, E});
        add(p + "ffn_norm.weight", t.norm, {E});
        if (s.n_expert == 0) {
            add(p + "ffn_gate.weight", t.ffn, {E, F});
            add(p + "ffn_up.weight", t.ffn, {E, F});
            add(p + "ffn_down.weight", t.ffn_down, {F, E});
        } else {
            const int64_t X = s.n_expert;
            add(p + "ffn_gate_inp.weight", NABLA_TYPE_F32, {E, X});
            if (s.fused_gate_up) {
                add(p + "ffn_gate_up_exps.weight", t.ffn, {E, 2 * F, X});
            } else {
                add(p + "ffn_gate_exps.weight", t.ffn, {E, F, X});
                add(p + "ffn_up_exps.weight", t.ffn, {E, F, X});
            }
            add(p + "ffn_down_exps.weight", t.ffn_down, {F, E, X});
        }
    }
    return w;
}

}   // namespace tarn_test
