// "clover_moe": a hybrid of gated delta-net layers (linear attention with one decay per value head
// and a short causal convolution) and gated softmax attention layers whose query projection also
// yields a per-channel output gate. Every layer has a post-attention norm and softmax-routed
// experts with an optional sigmoid-gated shared expert. The graph is the shared delta-net hybrid's.
#include "delta-net.h"
#include "loader/tarn-model-loader.h"

#include <stdexcept>

// Reads and checks the hyperparameters of a hybrid model, creates its tensors and hands the graph
// to a builder shared with other hybrids. The first step fixes recurrent_layer_arr, and tensor
// creation then gives each main layer either the delta-net weights or the attention weights by
// that choice. The tensor shapes come straight from the checked head counts and sizes, so the
// hyperparameters must be loaded first. Building a graph only constructs the nested graph type,
// whose constructor passes itself to the shared builder with the clover kind.
void tarn_model_clover_moe::load_arch_hparams(tarn_model_loader & ml) {
    if (hparams.n_embd_head_k(0) != hparams.n_embd_head_v(0)) {
        throw std::runtime_error("Clover requires equal key and value head sizes");
    }
    // Each layer can have its own expert width, which is why tensor creation asks for it by layer
    // index.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    // The shared expert's width is read only when there is one; the same count guards the creation
    // of its tensors.
    if (hparams.n_expert_shared > 0) {
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);

    const uint32_t n_all = hparams.n_layer_all;
    // An explicit per-layer list wins, and the interval is looked up only when the list is absent.
    if (!ml.get_key_or_arr(LLM_KV_ATTENTION_RECURRENT_LAYERS, hparams.recurrent_layer_arr, n_all, false)) {
        uint32_t interval = 0;
        ml.get_key(LLM_KV_FULL_ATTENTION_INTERVAL, interval);
        if (interval == 0) {
            throw std::runtime_error("Clover requires a positive full attention interval");
        }
        for (uint32_t il = 0; il < n_all; il++) {
            // With interval 4, layers 0, 1 and 2 get 1 (recurrent) and layer 3 gets 0 (attention),
            // since 4 % 4 is 0; layer 7 is the next attention layer. An interval of 1 would make
            // every layer attention, which the check below rejects.
            hparams.recurrent_layer_arr[il] = (il + 1) % interval != 0 ? 1 : 0;
        }
    }
    bool any_recr = false;
    bool any_attn = false;
    for (uint32_t il = 0; il < n_all; il++) {
        any_recr = any_recr || hparams.recurrent_layer_arr[il] != 0;
        any_attn = any_attn || hparams.recurrent_layer_arr[il] == 0;
    }
    if (!any_recr || !any_attn) {
        throw std::runtime_error("Clover requires both full and linear attention layers");
    }
    // Held in 64 bits so that H_v * S cannot wrap: 65536 x 65536 is 0 in 32 bits.
    const uint64_t H_v = hparams.ssm_dt_rank;
    const uint64_t H_k = hparams.ssm_n_group;
    const uint64_t S = hparams.ssm_d_state;
    // The zero tests come first so that H_v % H_k never divides by zero. For example, H_v = 32,
    // H_k = 16 and S = 128 need an inner size of 4096.
    if (H_v == 0 || H_k == 0 || S == 0 || H_v % H_k != 0 || (uint64_t) hparams.ssm_d_inner != H_v * S ||
        hparams.ssm_d_conv == 0) {
        throw std::runtime_error("Clover has invalid gated delta net dimensions");
    }
    type = tarn_size_label(hparams.n_layer(), {{40, "35B.A3B"}});
}

void tarn_model_clover_moe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t E = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t d = hparams.n_embd_head_k(0);
    const int64_t H = hparams.n_head(0);
    const int64_t S = hparams.ssm_d_state;
    const int64_t H_v = hparams.ssm_dt_rank;
    const int64_t d_k = (int64_t) hparams.ssm_n_group * S;
    const int64_t d_inner = hparams.ssm_d_inner;
    // Channels of the joint q, k and v projection: with H_v = 32, H_k = 16 and S = 128, v takes
    // 4096 and q and k take 2048 each, so C is 8192.
    const int64_t C = d_inner + 2 * d_k;
    const int64_t X = hparams.n_expert;
    const int64_t F_sh = hparams.n_ff_shexp;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    tarn_create_tied_output(m, E, n_vocab);
    // One entry for each of the n_layer_all layers, though the loop fills only the first
    // n_layer(); the rest stay default constructed.
    dx.assign(hparams.n_layer_all, tarn_delta_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_delta_layer & x = dx[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {E});
        x.attn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {E});
        if (hparams.is_recr(il)) {
            // q, k and v share one projection and the output gate has its own, the separate form
            // that tarn_build_delta_input falls back to when wqkv_gate is null.
            layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {E, C});
            x.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, d_inner});
            x.ssm_conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {(int64_t) hparams.ssm_d_conv, C});
            // One bias and one scale per value head, which become that head's decay together with
            // the ssm_alpha projection.
            x.ssm_dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {H_v});
            x.ssm_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {H_v});
            layer.ssm_beta = tarn_arch_tensor(m, LLM_TENSOR_SSM_BETA, "weight", il, {E, H_v});
            layer.ssm_alpha = tarn_arch_tensor(m, LLM_TENSOR_SSM_ALPHA, "weight", il, {E, H_v});
            x.ssm_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {S});
            layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {d_inner, E});
        } else {
            // every query head is followed by its gate half
            create_tensor_qkv(m, layer, il, E, 2 * d * H, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
            // The input is d * H wide, half the query projection, because the other half is the
            // gate and not part of the attention result.
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {d * H, E});
            layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {d});
            layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {d});
        }
        const int64_t F = hparams.n_ff_exp((uint32_t) il);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {E, X});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {F, E, X});
        create_tensor_gate_up_exps(m, layer, il, E, F, X, 0);
        if (hparams.n_expert_shared > 0) {
            // A single vector of length E, so the shared expert's gate is one number per token.
            x.ffn_gate_inp_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il, {E});
            layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {E, F_sh});
            layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {E, F_sh});
            layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {F_sh, E});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_clover_moe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_clover_moe::graph::graph(const llm_graph_params & params) : llm_build_delta_net_base(params) {
    tarn_build_qwen_delta_graph(*this, tarn_delta_kind::clover);
}

// A const object at namespace scope has internal linkage by default; extern lets other translation
// units refer to this record.
extern const tarn_arch_record tarn_arch_record_clover_moe = {{LLM_ARCH_CLOVER_MOE},
                                                             tarn_arch_make<tarn_model_clover_moe>};
