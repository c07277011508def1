// "nemotron_h" and "nemotron_h_moe": every layer is one of a Mamba-2 mixer, rope-less attention
// or a feed-forward block (dense squared ReLU, or latent experts beside a shared expert), each
// pre-normed and residual. The layer kind follows the per-layer KV head and FFN widths.
#include "mamba.h"
#include "memory/tarn-memory-hybrid.h"
#include "loader/tarn-model-loader.h"

#include <cmath>
#include <stdexcept>

// Loads and runs a stack in which a layer's sizes decide its kind: no KV heads and no FFN width
// means Mamba-2, an FFN width means feed-forward, and the rest is attention. The first case is
// recorded in recurrent_layer_arr while the hyperparameters load. The tensor loader and the graph
// then both test is_recr before n_ff, and must keep that same order, or a layer would be run with
// weights that were not created for it. Blocks past the trunk are loaded here as well, but just
// the MoE variant can run them, through graph_mtp.
void tarn_model_nemotron_h::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // Optional key: without it the RMS norms use the plain layer-norm epsilon, which is why that
    // one has to be read first.
    if (!ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps, false)) {
        hparams.f_norm_rms_eps = hparams.f_norm_eps;
    }
    // These keys are optional, so that a dense model loads without them. The expert width may
    // differ by layer and is read for n_layer_all layers, which takes in the next-n blocks.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hparams.moe_latent_size, false);
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        // The il < n_layer() test keeps next-n blocks from being marked recurrent whatever their
        // arrays hold. In the trunk, 0 KV heads with FFN width 0 gives 1; 0 KV heads with width
        // 8192 gives 0, a feed-forward layer; 8 KV heads with width 0 gives 0, an attention layer.
        hparams.recurrent_layer_arr[il] =
            il < hparams.n_layer() && hparams.n_head_kv(il) == 0 && hparams.n_ff(il) == 0 ? 1 : 0;
    }
    const uint32_t n_layer = hparams.n_layer();
    // A depth that matches no case below keeps this label, and loading goes on.
    const char * label = "?B";
    if (n_layer == 52) {
        label = "31B.A3.5B";
    } else if (n_layer == 56) {
        label = "9B";
    } else if (n_layer == 88) {
        // Two models share this depth. They are told apart by the experts used per layer: one
        // layer that differs from layer 0 is enough to select the second label.
        bool same = true;
        for (uint32_t il = 1; il < n_layer; il++) {
            same = same && hparams.n_expert_used(il) == hparams.n_expert_used(0);
        }
        label = same ? "120B.A12B" : "75B.A9B";
    }
    type = tarn_model_type_code(label);
}

namespace {

// Does not return, so both callers can divide by the used-expert count right after their check.
// snprintf cuts the text to the buffer if it grows too long.
[[noreturn]] void no_expert_width(int il) {
    char buf[256];
    snprintf(buf, sizeof(buf),
             "%s: layer %d declares neither expert_feed_forward_length nor expert_used_count, cannot determine the "
             "expert FFN size",
             "load_arch_tensors", il);
    throw std::runtime_error(buf);
}

}   // namespace

// Creates the trunk's tensors by layer kind, then those of the next-n blocks. The shapes given
// here are the ones the graphs count on.
void tarn_model_nemotron_h::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t n_head_ssm = hparams.ssm_dt_rank;
    const int64_t n_group = hparams.ssm_n_group;
    // Without a latent size the experts work at the model width, and the two latent projections
    // may be absent.
    const int64_t latent = hparams.moe_latent_size != 0 ? hparams.moe_latent_size : n_embd;
    const int64_t n_ff_shexp = hparams.n_ff_shexp;
    // Two sets of flags: trunk goes with the trunk's tensors, nx with those of the next-n blocks.
    // NR marks a tensor that may be missing.
    const auto [trunk, nx] = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    ssm.assign(hparams.n_layer_all, tarn_ssm_layer());
    // Sized before the loops, which write by layer index. The null start value matters: the graphs
    // skip a latent projection whose entry is null.
    for (auto * v : {&exp_probs_b, &ffn_latent_down, &ffn_latent_up, &attn_post_norm}) {
        v->assign(hparams.n_layer_all, nullptr);
    }
    nextn.assign(hparams.n_layer_all, tarn_glm4_nextn_layer());

    // Shared by the trunk's attention layers and the next-n blocks; f carries the caller's flags.
    // The query width is head size times heads, for example 128 * 32 = 4096, and the output
    // projection takes the same width back to n_embd.
    auto attention = [&](int il, int f) {
        tarn_layer & layer = layers[il];
        const int64_t n_q = n_embd_head_k * hparams.n_head(il);
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(il), hparams.n_embd_v_gqa(il), f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd}, f);
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, f | NR);
    };
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, trunk);
        if (hparams.is_recr(il)) {
            tarn_ssm_layer & w = ssm[il];
            // The convolution covers x together with B and C, which take d_state values per group
            // each. With d_inner 2048, d_state 128 and 8 groups this is 2048 + 2 * 8 * 128 = 4096.
            // The input projection adds the gate (2048) and one dt per head: with 32 heads, 2 *
            // (1024 + 2048) + 32 = 6176 = 4096 + 2048 + 32.
            const int64_t c_conv = d_inner + 2 * n_group * d_state;
            layer.ssm_in = tarn_arch_tensor(m, LLM_TENSOR_SSM_IN, "weight", il,
                                            {n_embd, 2 * (n_group * d_state + d_inner) + n_head_ssm}, trunk);
            w.conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {d_conv, c_conv}, trunk);
            w.conv1d_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "bias", il, {c_conv}, NR);
            w.dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {n_head_ssm}, trunk);
            w.a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {1, n_head_ssm}, trunk);
            w.d = tarn_arch_tensor(m, LLM_TENSOR_SSM_D, nullptr, il, {1, n_head_ssm}, trunk);
            // Without groups the width becomes 0 here, which avoids a division by zero. With
            // d_inner 2048 and 8 groups the shape is {256, 8}.
            w.norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il,
                                      {n_group != 0 ? d_inner / n_group : 0, n_group}, trunk);
            layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {d_inner, n_embd}, trunk);
        } else if (hparams.n_ff(il) != 0) {
            const int64_t n_ff = hparams.n_ff(il);
            // A dense layer gets no router, and a null ffn_gate_inp is what build_ffn_body goes by
            // to choose the dense path. The continue skips the expert tensors.
            if (n_expert == 0) {
                layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd}, trunk);
                layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff}, trunk);
                layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd}, NR);
                layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff}, NR);
                continue;
            }
            // the layer's own expert count, as its router declares it
            int64_t E = n_expert;
            // The router is looked up by its tensor name, and its second dimension is the number
            // of experts it scores. If it is not found, the model-wide count stands.
            const auto it = ml.weights_map.find(tarn_tn_str({arch, LLM_TENSOR_FFN_GATE_INP, "weight", il, -1}));
            if (it != ml.weights_map.end() && it->second.tensor != nullptr) {
                E = it->second.tensor->ne[1];
            }
            const int64_t used = hparams.n_expert_used(il);
            // Keeps used <= E <= n_expert. With n_expert 128 and a router for 96, using 8 passes,
            // while using 100 throws because the layer has too few experts to choose from.
            if (used > E || E > n_expert) {
                throw std::runtime_error("Invalid per-layer Nemotron expert count");
            }
            if (hparams.n_ff_exp(il) == 0 && used == 0) {
                no_expert_width(il);   // the width below would divide by zero
            }
            // A declared width wins; otherwise the layer's FFN width is shared out among the
            // experts used, so 8192 with 8 used gives 1024. The division rounds down.
            const int64_t F = hparams.n_ff_exp(il) != 0 ? (int64_t) hparams.n_ff_exp(il) : n_ff / used;
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, E}, trunk);
            exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {E}, trunk);
            ffn_latent_down[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il, {n_embd, latent}, NR);
            ffn_latent_up[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_UP, "weight", il, {latent, n_embd}, NR);
            // The experts are stacked along the third dimension, and build_ffn_body reads the
            // layer's count back from there. Up goes from latent to F, down from F to latent.
            layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {F, latent, E}, trunk);
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {latent, F, E}, trunk);
            layer.ffn_down_shexp =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_shexp, n_embd}, trunk);
            layer.ffn_up_shexp =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_shexp}, trunk);
        } else {
            // Reached with FFN width 0 and at least one KV head, since width 0 without KV heads
            // was marked recurrent.
            attention(il, trunk);
        }
    }
    // Unlike a trunk layer, a block here holds attention and experts together, plus the norms and
    // the projection that feed it. Layer indices go on from the trunk, so the same per-layer
    // vectors serve both loops.
    for (int il = (int) hparams.n_layer(); il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        int64_t F = hparams.n_ff_exp(il);
        if (F == 0) {
            if (hparams.n_expert_used(il) == 0) {
                no_expert_width(il);
            }
            F = hparams.n_ff(0) / hparams.n_expert_used(il);
        }
        nextn[il].enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, nx);
        nextn[il].hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, nx);
        // The input is twice the model width because the token embedding and the hidden state
        // enter side by side: with n_embd 4096 it maps 8192 to 4096.
        layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, nx);
        nextn[il].shared_head_norm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, nx);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, nx);
        attention(il, nx);
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd}, nx);
        // The next-n blocks are sized with the model-wide expert count, which graph_mtp also
        // passes to build_moe_ffn; there is no lookup of the router's own count as in the trunk.
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, nx);
        exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, nx);
        ffn_latent_down[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il, {n_embd, latent}, nx | NR);
        ffn_latent_up[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_UP, "weight", il, {latent, n_embd}, nx | NR);
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {F, latent, n_expert}, nx);
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {latent, F, n_expert}, nx);
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_shexp, n_embd}, nx);
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_shexp}, nx);
        // the scales the file may carry; only the shared expert's are applied
        for (tarn_tensor_id id : {LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_UP_EXPS}) {
            tarn_arch_tensor(m, id, "scale", il, {n_expert}, nx | NR);
            tarn_arch_tensor(m, id, "input_scale", il, {n_expert}, nx | NR);
        }
        layer.ffn_down_shexp_s = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "scale", il, {1}, nx | NR);
        layer.ffn_up_shexp_s = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "scale", il, {1}, nx | NR);
        tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "input_scale", il, {1}, nx | NR);
        tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "input_scale", il, {1}, nx | NR);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_nemotron_h::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// The graph type picks the network: the MTP type gets the extra block alone, and other types get
// the trunk, as in the base class.
std::unique_ptr<llm_graph_context> tarn_model_nemotron_h_moe::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// Returns the output of one feed-forward layer without its residual, which the caller adds. An
// expert layer sends x down two paths, the routed experts and the shared expert, and sums them at
// model width.
struct nabla_tensor * tarn_model_nemotron_h::build_ffn_body(const llm_graph_context & g, struct nabla_tensor * x,
                                                            int il) const {
    const tarn_layer & layer = layers[il];
    if (layer.ffn_gate_inp == nullptr) {
        return g.build_ffn(x, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, nullptr, nullptr, nullptr, layer.ffn_down,
                           layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_PAR, il);
    }
    struct nabla_tensor * xl = ffn_latent_down[il] != nullptr ? g.build_lora_mm(ffn_latent_down[il], x) : x;
    // the router sees the full width; the experts work in the latent width
    struct nabla_tensor * logits = g.build_lora_mm(layer.ffn_gate_inp, x);
    g.cb(logits, "ffn_moe_logits", il);
    // The ready logits are passed in because xl may be narrower than the router's input. The
    // expert count is taken from the tensor, as a layer may hold fewer than the model-wide
    // n_expert.
    struct nabla_tensor * moe = g.build_moe_ffn(
        xl, layer.ffn_gate_inp, layer.ffn_up_exps, nullptr, layer.ffn_down_exps, exp_probs_b[il],
        layer.ffn_up_exps->ne[2], hparams.n_expert_used(il), LLM_FFN_RELU_SQR, hparams.expert_weights_norm,
        hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SIGMOID, il, logits);
    g.cb(moe, "ffn_moe_out", il);
    // Must come before the sum below, or the widths would not match. With n_embd 4096 and latent
    // 1024 the routed path goes 4096, 1024, 4096, while the shared expert stays at 4096.
    if (ffn_latent_up[il] != nullptr) {
        moe = g.build_lora_mm(ffn_latent_up[il], moe);
    }
    struct nabla_tensor * shexp =
        g.build_ffn(x, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, nullptr, nullptr, nullptr,
                    layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_PAR, il);
    g.cb(shexp, "ffn_shexp", il);
    return nabla_add(g.ctx0, moe, shexp);
}

// Runs the trunk on hybrid memory: Mamba layers take the recurrent half of the input, attention
// layers the KV half, and feed-forward layers neither.
tarn_model_nemotron_h::graph::graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
    const auto * m = static_cast<const tarn_model_nemotron_h *>(model);
    tarn_require_head_sizes(*this, false);
    const int64_t n_embd_head = n_embd_head_v;
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    nabla_graph_expand(gf, inpL);
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    struct nabla_tensor * out_ids = build_inp_out_ids();
    // Index n_layer stands for the input of a layer after the last, which is the trunk's output
    // before the final norm. The size test comes first so that a shorter list is not read past its
    // end.
    const bool capture_last =
        (size_t) n_layer < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[(size_t) n_layer];
    const bool reduce_early = !cparams.embeddings_nextn || cparams.embeddings_nextn_masked;
    // A scale of 0 counts as not set and gives the usual 1 / sqrt(head size), which is 0.125 for a
    // head size of 64.
    const float kq_scale =
        hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: each layer is one Mamba, feed-forward or attention block with a single residual.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // The list may be shorter than the stack, so the index is checked before the layer's input
        // is recorded.
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        // The same order of tests as in load_arch_tensors, so the weights used by the chosen
        // branch are the ones that were created.
        if (hparams.is_recr(il)) {
            cur = build_mamba2_layer(inp->get_recr(), cur, ubatch, il);
        } else if (hparams.n_ff(il) != 0) {
            cur = m->build_ffn_body(*this, cur, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
        } else {
            llm_graph_qkv qkv;
            build_qkv_simple(qkv, layer, cur, n_embd_head, hparams.n_head(il), hparams.n_head_kv(il), il);
            cur = build_attn(inp->get_attn(), layer.wo, layer.bo, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr, nullptr,
                             nullptr, kq_scale, il);
            cb(cur, "attn_out", il);
        }
        // Drops the rows nobody asked for as soon as the last layer's mixer has seen all tokens.
        // Both the block output and the residual must be cut, or the add below would get different
        // row counts: with 512 tokens and one output, both go from 512 rows to 1.
        if (il == (int) n_layer - 1 && out_ids != nullptr && !capture_last && reduce_early) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        cur = nabla_add(ctx0, cur, inpL);
        cb(cur, "nemotron_h_block_out", il);
        inpL = cur;
    }
    // With capture on, the cut in the loop was put off so that the recorded tensor keeps all
    // tokens; it is made up for here, ahead of the norm.
    if (capture_last) {
        if ((size_t) n_layer < res->t_layer_inp.size()) {
            res->t_layer_inp[n_layer] = inpL;
        }
        if (out_ids != nullptr && reduce_early) {
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "h_nextn", -1);
    // Holds all tokens when reduce_early is false, otherwise just the output rows. It has to be
    // set before the late cut below, which makes cur a new tensor.
    res->t_h_nextn = cur;
    if (out_ids != nullptr && !reduce_early) {
        nabla_graph_expand(gf, cur);
        cur = nabla_get_rows(ctx0, cur, out_ids);
    }
    // From here cur holds the output rows in both orders of cutting, so t_embd and the logits
    // match row for row.
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope is local to its file by default; extern gives the record a
// name that other files can link to.
extern const tarn_arch_record tarn_arch_record_nemotron_h = {{LLM_ARCH_NEMOTRON_H},
                                                             tarn_arch_make<tarn_model_nemotron_h>};
extern const tarn_arch_record tarn_arch_record_nemotron_h_moe = {{LLM_ARCH_NEMOTRON_H_MOE},
                                                                 tarn_arch_make<tarn_model_nemotron_h_moe>};
