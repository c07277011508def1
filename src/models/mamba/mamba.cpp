// "mamba" (Mamba-1 layers) and "mamba2" (Mamba-2 layers): a stack of pre-normed state-space
// mixers with residuals, no attention, no feed-forward block, no positions.
#include "mamba.h"
#include "memory/tarn-memory-recurrent.h"

#include <stdexcept>

// Serves both Mamba generations with one set of methods, switching on the model's arch value. The
// switch decides which settings are read, which tensors are created and which shared mixer the
// graph calls, so its branches must be changed together. For Mamba-2, ssm_dt_rank holds the head
// count; for Mamba-1 it is the width of the time-step projection. The graph uses a purely
// recurrent memory input, as there is no attention cache to feed.
void tarn_model_mamba::load_arch_hparams(tarn_model_loader & ml) {
    const bool v2 = arch == LLM_ARCH_MAMBA2;
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    if (v2) {
        ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    } else {
        // The final false makes the key optional, so a file without it keeps the default.
        ml.get_key(LLM_KV_SSM_DT_B_C_RMS, hparams.ssm_dt_b_c_rms, false);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n_layer = hparams.n_layer();
    const char * label = "?B";
    const std::pair<uint32_t, const char *> sizes[] = {{768, "0.1B"},  {1024, "0.4B"}, {1536, "0.8B"},
                                                       {2048, "1.5B"}, {2560, "3B"},   {4096, "7B"}};
    const uint32_t layers_of[] = {24, 48, 48, 48, 64, 64};
    for (size_t i = 0; i < 6; i++) {
        // Layer count and width must both match, with the two arrays paired by index: 48 layers of
        // width 1536 give "0.8B", while 24 layers of that width keep "?B". The 4096 entry counts
        // only for Mamba-2.
        if (n_layer == layers_of[i] && hparams.n_embd == sizes[i].first && (v2 || sizes[i].first != 4096)) {
            label = sizes[i].second;
        }
    }
    type = tarn_model_type_code(label);
}

void tarn_model_mamba::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const bool v2 = arch == LLM_ARCH_MAMBA2;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;
    const int64_t n_group = hparams.ssm_n_group;
    // Mamba-1 needs an inner width of twice the embedding, so 1024 goes with 2048. Mamba-2 is
    // exempt, its shapes being derived from d_inner directly.
    if (!v2 && d_inner != 2 * n_embd) {
        throw std::runtime_error("only an expansion factor of 2 is supported for now");
    }
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized before the loop takes references to its entries; ssm_layer() checks against this size
    // when the graph is built.
    ssm.assign(hparams.n_layer_all, tarn_ssm_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_ssm_layer & w = ssm[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (v2) {
            const int64_t n_head = dt_rank;
            const int64_t c_conv = d_inner + 2 * n_group * d_state;
            // Must equal the width build_mamba2_layer computes, because its views cut the
            // projection at fixed offsets. With d_inner 8, d_state 4, 1 group and 2 heads it is 16
            // + 8 + 2 = 26.
            const int64_t d_in_proj = 2 * d_inner + 2 * n_group * d_state + n_head;
            layer.ssm_in = tarn_arch_tensor(m, LLM_TENSOR_SSM_IN, "weight", il, {n_embd, d_in_proj});
            w.conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {d_conv, c_conv});
            w.conv1d_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "bias", il, {c_conv});
            w.dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {n_head});
            w.a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {1, n_head});
            w.d = tarn_arch_tensor(m, LLM_TENSOR_SSM_D, nullptr, il, {1, n_head});
            // Required here, unlike in falcon-h1, so the mixer's group norm is applied for this
            // model.
            w.norm =
                tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {n_group != 0 ? d_inner / n_group : 0, n_group});
        } else {
            layer.ssm_in = tarn_arch_tensor(m, LLM_TENSOR_SSM_IN, "weight", il, {n_embd, 2 * d_inner});
            w.conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {d_conv, d_inner});
            w.conv1d_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "bias", il, {d_inner});
            // Produces the time step, B and C in one go. No norm weights for them are created in
            // this branch, so normalising them depends on the ssm_dt_b_c_rms setting alone.
            w.x = tarn_arch_tensor(m, LLM_TENSOR_SSM_X, "weight", il, {d_inner, dt_rank + 2 * d_state});
            w.dt = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "weight", il, {dt_rank, d_inner});
            w.dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {d_inner});
            w.a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {d_state, d_inner});
            w.d = tarn_arch_tensor(m, LLM_TENSOR_SSM_D, nullptr, il, {d_inner});
        }
        layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {d_inner, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_mamba::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Chains the layers by passing each result on as inpL, then norms the last one and projects it to
// logits.
tarn_model_mamba::graph::graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
    const bool v2 = model->arch == LLM_ARCH_MAMBA2;
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    llm_graph_input_rs * inp_rs = build_rs_inp();
    struct nabla_tensor * out_ids = build_inp_out_ids();
    // Its own loop: each layer is a Mamba state-space block with one residual and no feed-forward block.
    for (int il = 0; il < (int) n_layer; il++) {
        struct nabla_tensor * cur = build_norm(inpL, model->layers[il].attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        // Both mixers take the same arguments and return one row per token, so the rest of the
        // loop need not know which one ran.
        cur = v2 ? build_mamba2_layer(inp_rs, cur, ubatch, il) : build_mamba_layer(inp_rs, cur, ubatch, il);
        // Rows are dropped after the last mixer, since its recurrent state must take in every
        // token. The residual is cut the same way to keep the addition below valid.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        cur = nabla_add(ctx0, cur, inpL);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // Embeddings are taken after the final norm and before the output matrix.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_mamba = {{LLM_ARCH_MAMBA}, tarn_arch_make<tarn_model_mamba>};
// Registered with its own model type, yet the methods above tell the generations apart by arch,
// not by class.
extern const tarn_arch_record tarn_arch_record_mamba2 = {{LLM_ARCH_MAMBA2}, tarn_arch_make<tarn_model_mamba2>};
