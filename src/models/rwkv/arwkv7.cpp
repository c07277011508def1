// "arwkv7": every layer's attention is the RWKV-7 time mix (state per sequence in the recurrent
// memory) inside an RMS-normed block with a SwiGLU feed-forward network; one shifted vector per
// layer, so files must set the token-shift count to 1.
#include "rwkv.h"

#include <stdexcept>

void tarn_model_arwkv7::load_arch_hparams(tarn_model_loader & ml) { tarn_load_rwkv7_hparams(*this, ml); }

void tarn_model_arwkv7::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // the shared reader defaults the count to 2 (rwkv7's); such a file could never build a graph
    if (hparams.token_shift_count != 1) {
        throw std::runtime_error("arwkv7: token_shift_count must be 1");
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});

    rwkv.assign(hparams.n_layer_all, tarn_rwkv_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        tarn_create_rwkv7_time_mix(m, rwkv[il], il, true);

        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_arwkv7::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_arwkv7::graph::graph(const llm_graph_params & params) : llm_build_rwkv7_base(params) {
    struct nabla_tensor * v_first = nullptr;   // set by layer 0's time mix, read by the later ones
    tarn_build_rwkv_swiglu_graph(
        *this, [&](llm_graph_input_rs * rs_inp, struct nabla_tensor * att_norm, struct nabla_tensor * x_prev, int il) {
            return build_rwkv7_time_mix(rs_inp, att_norm, x_prev, v_first, ubatch, il);
        });
}

extern const tarn_arch_record tarn_arch_record_arwkv7 = {{LLM_ARCH_ARWKV7}, tarn_arch_make<tarn_model_arwkv7>};
