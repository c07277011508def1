// "cohere2moe": parallel blocks over interleaved sliding-window attention. One norm of the layer
// input feeds both the attention and the FFN, and the layer output is input + FFN + attention.
// Only windowed layers, dense lead layers and next-n layers rope. The FFN is dense in the lead
// layers, else routed experts, halved together with the shared block when the layer has one. The
// norms are layer norms unless the file gives the RMS epsilon. One next-n layer drives the head.
#include "cohere.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The epsilon doubles as the switch, so zero has to mean "not given"; load_arch_hparams makes sure
// of that. When a file gives both epsilons, the RMS norm wins.
int32_t norm_kind_of(const tarn_hparams & hp) { return hp.f_norm_rms_eps != 0.0f ? LLM_NORM_RMS : LLM_NORM_LAYER; }

}   // namespace

void tarn_model_cohere2moe::load_arch_hparams(tarn_model_loader & ml) {
    // Each key is optional by itself, but at least one must be there. The return values tell a
    // missing key from a stored one, which the field values alone could not.
    const bool has_ln = ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps, false);
    const bool has_rms = ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps, false);
    if (!has_ln && !has_rms) {
        throw std::runtime_error("missing Cohere2 MoE norm epsilon");
    }
    // Clears whatever value the field held before, because norm_kind_of would otherwise choose RMS
    // norms for a file that gives only the layer norm epsilon.
    if (!has_rms) {
        hparams.f_norm_rms_eps = 0.0f;
    }
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead);
    // The expert width is kept per layer, and the count passed covers the next-n layers as well as
    // the main stack.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    // Zero stands for a gating kind that was not set. The default must be filled in before the
    // routing check below, which looks at the final value.
    if (hparams.expert_gating_func == 0) {
        hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
    }
    // the expert block takes layer 0's count and one gating kind: refuse what it cannot run
    tarn_check_expert_routing(hparams, ml, true);
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    // Fills swa_layers, which the loop below reads, so it cannot move after it.
    tarn_load_swa_layers(hparams, ml, 4, true);
    // A layer ropes when any one of three tests holds. With 48 main layers, one dense lead layer
    // and one next-n layer, layer 0 ropes as a lead layer, layer 48 as a next-n layer, and layers
    // 1 to 47 only if they are windowed.
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        hparams.rope_layers[il] =
            hparams.swa_layers[il] != 0 || il < hparams.n_layer_dense_lead || il >= hparams.n_layer();
    }
    // The windowed layers start from the training base and scale, and the optional key then
    // replaces the base only. Reading the key first would let these copies overwrite it.
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    type = tarn_size_label(hparams.n_layer(), {{49, "30B.A3B"}});
}

tarn_rope_params tarn_model_cohere2moe::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return layer_attn_params_ctx_rope(*this, cp, il);
}

void tarn_model_cohere2moe::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    // Gives a pair of creation flags, the first for main layers and the second for next-n layers.
    // The loop picks one of them for each layer.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd = hparams.n_embd_head_k(0);
    const int64_t q_w = hd * hparams.n_head(0);
    const int64_t kv_w = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    // A zero expert width falls back to the dense width. The width comes from layer 0 and is used
    // for the experts of all layers.
    const int64_t w = hparams.n_ff_exp(0) != 0 ? (int64_t) hparams.n_ff_exp(0) : n_ff;
    // Without an explicit shared width, the shared block is as wide as its experts put together:
    // an expert width of 1024 and a shared count of 2 give 2048. A count of zero gives zero, and
    // then no shared tensors are created.
    const int64_t ws = hparams.n_ff_shexp != 0 ? (int64_t) hparams.n_ff_shexp : w * hparams.n_expert_shared;
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    tarn_require_experts(hparams, "Cohere2Moe");
    // Sized for all layers before the loop, since x refers into it and the next-n graph later
    // indexes it with the same layer number.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        // The next-n layers follow the main stack, so every index from n_layer() up is one of
        // them.
        const bool nextn = il >= (int) hparams.n_layer();
        const int f = nextn ? flags.second : flags.first;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        create_tensor_qkv(m, layer, il, n_embd, q_w, kv_w, kv_w, f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {q_w, n_embd}, f);
        // Only main layers can be dense. A next-n layer gets experts even if the dense lead count
        // reaches past the main stack, a case that the next-n graph refuses.
        if (!nextn && il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, n_ff, f);
        } else {
            // This weight also marks the kind of layer: build_block_ffn runs the dense block when
            // it is null.
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, f);
            layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {w, n_embd, n_expert}, f);
            create_tensor_gate_up_exps(m, layer, il, n_embd, w, n_expert, f);
            // The shared count decides here, not the shared width. When it is zero the three
            // tensors stay null and the experts' output is used alone.
            if (hparams.n_expert_shared > 0) {
                layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, ws}, f);
                layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, ws}, f);
                layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {ws, n_embd}, f);
            }
        }
        if (nextn) {
            // The input is twice n_embd because the token embedding and the hidden state are
            // joined before the projection: with n_embd 4096 it maps 8192 values to 4096.
            layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, f);
            x.nextn_enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, f);
            x.nextn_hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, f);
            // Optional: when it is absent the next-n graph looks tokens up in the main embedding
            // table instead.
            x.nextn_embed_tokens = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {n_embd, n_vocab},
                                                    TENSOR_NOT_REQUIRED);
            layer.nextn_shared_head_head = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il,
                                                            {n_embd, n_vocab}, TENSOR_NOT_REQUIRED);
            x.nextn_shared_head_norm =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, TENSOR_NOT_REQUIRED);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_cohere2moe::build_graph(const llm_graph_params & params) const {
    // The MTP graph type selects the next-n head; each other type runs the main stack.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// Both graphs call this, so it takes the graph as an argument and reads the layer through it. The
// prefix keeps their callback names apart: an empty one gives "ffn_out" and "mtp_" gives
// "mtp_ffn_out".
struct nabla_tensor * tarn_model_cohere2moe::build_block_ffn(const llm_graph_context & g, struct nabla_tensor * cur,
                                                             int il, const char * pre) {
    const tarn_layer & layer = g.model->layers[il];
    const std::string p(pre);
    // No routing weight means a dense layer. Up and gate projections both read cur, and their
    // product goes through the down projection.
    if (layer.ffn_gate_inp == nullptr) {
        struct nabla_tensor * out =
            g.build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                        layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(out, (p + "ffn_out").c_str(), il);
        return out;
    }
    const tarn_hparams & hp = g.hparams;
    struct nabla_tensor * moe =
        g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                        g.n_expert, g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm, hp.expert_weights_scale,
                        (int32_t) hp.expert_gating_func, il, nullptr, layer.ffn_gate_up_exps);
    g.cb(moe, (p + "ffn_moe_out").c_str(), il);
    // Experts without a shared block are returned unscaled; the factor of one half belongs to the
    // sum of two blocks.
    if (layer.ffn_up_shexp == nullptr) {
        return moe;
    }
    struct nabla_tensor * sh = g.build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp,
                                           nullptr, layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr,
                                           layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(sh, (p + "ffn_shexp").c_str(), il);
    // Halving the sum makes it the mean of the two outputs: 2 from the experts and 4 from the
    // shared block give 3.
    struct nabla_tensor * out = nabla_scale(g.ctx0, nabla_add(g.ctx0, moe, sh), 0.5f);
    g.cb(out, (p + "ffn_out").c_str(), il);
    return out;
}

tarn_model_cohere2moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    const int32_t norm_kind = norm_kind_of(hparams);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // True when the caller wants next-n embeddings for all tokens. The last layer must then keep
    // every row, and the selection waits until after the final norm.
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

    // Its own loop: the attention and feed-forward blocks read the same normed input and add in parallel.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // The result is used twice, by attention here and by the feed-forward block below, so it
        // keeps its own name and is not overwritten.
        struct nabla_tensor * n = build_norm(inpL, layer.attn_norm, nullptr, norm_kind, il);
        cb(n, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, n, n_embd_head, n_head, n_head_kv, il);
        // Called for each layer without a branch; whether the layer rotates is settled by the
        // rope_layers entries set at load time.
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        struct nabla_tensor * attn = build_attn_iswa(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr,
                                                     nullptr, nullptr, kq_scale, il);
        // Runs after attention, so all tokens still serve as keys and values. Three tensors are
        // cut together: the residual and the attention output for the sum, and the normed input
        // because the feed-forward block has yet to read it.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr && !keep_rows) {
            attn = nabla_get_rows(ctx0, attn, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
            n = nabla_get_rows(ctx0, n, inp_out_ids);
        }
        struct nabla_tensor * ffn = build_block_ffn(*this, n, il, "");
        // Both blocks are added to the residual input, not to the normed one, and neither sees the
        // other's output.
        struct nabla_tensor * cur = nabla_add(ctx0, nabla_add(ctx0, ffn, inpL), attn);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * h = build_norm(inpL, model->output_norm, nullptr, norm_kind, -1);
    cb(h, "h_nextn", -1);
    // Stored before the second row selection. With 512 tokens, one requested output and keep_rows
    // set, this tensor has 512 rows while the logits have one.
    res->t_h_nextn = h;
    // The counterpart of the cut in the last layer: the two conditions exclude each other, so rows
    // are selected at most once. A second selection would apply the original row numbers to an
    // already shortened tensor.
    if (keep_rows && inp_out_ids != nullptr) {
        h = nabla_get_rows(ctx0, h, inp_out_ids);
    }
    cb(h, "result_norm", -1);
    res->t_embd = h;
    struct nabla_tensor * logits = build_lora_mm(model->output, h);
    // Zero means no scaling; multiplying by it would turn all logits into zeros.
    if (hparams.f_logit_scale != 0.0f) {
        logits = nabla_scale(ctx0, logits, hparams.f_logit_scale);
    }
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

tarn_model_cohere2moe::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_cohere2moe *>(model);
    // These two checks together allow exactly one next-n layer, which the single index below
    // depends on.
    tarn_graph_require(hparams.n_layer_nextn > 0,
                       "hparams.n_layer_nextn > 0 && \"COHERE2MOE MTP requires n_layer_nextn > 0\"");
    tarn_graph_require(hparams.n_layer_nextn == 1,
                       "hparams.n_layer_nextn == 1 && \"COHERE2MOE MTP currently only supports a single MTP block\"");
    tarn_require_head_sizes(*this, true);
    // The next-n layer is the first one after the main stack: with 49 main layers it has index 49.
    const int il = (int) n_layer;
    const tarn_layer & layer = model->layers[il];
    const tarn_shexp_layer & x = m->lx[il];
    // The projection and both norms are used without further null tests when the inputs are
    // joined, so they are checked before any node is built.
    tarn_graph_require(layer.nextn_eh_proj != nullptr, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
    tarn_graph_require(x.nextn_enorm != nullptr, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
    tarn_graph_require(x.nextn_hnorm != nullptr, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
    tarn_graph_require(
        (uint32_t) il >= hparams.n_layer_dense_lead,
        "(uint32_t) il >= hparams.n_layer_dense_lead && \"COHERE2MOE MTP block expected to use MoE FFN\"");
    tarn_require_memory(*this);
    const int32_t norm_kind = norm_kind_of(hparams);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);

    struct nabla_tensor * e = nullptr;
    struct nabla_tensor * table = x.nextn_embed_tokens != nullptr ? x.nextn_embed_tokens : model->tok_embd;
    // Returns the hidden state and sets e, the token embedding, which starts as null. It therefore
    // has to run before the join that uses both.
    struct nabla_tensor * h = tarn_build_mtp_input(*this, table, il, e);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();

    // Norms e and h with their own weights and projects the pair back to n_embd. The result plays
    // the part that inpL has in the main graph: input of the norm and residual of the block.
    struct nabla_tensor * xp = tarn_build_nextn_join(*this, layer, x.nextn_enorm, x.nextn_hnorm, e, h, il, norm_kind);

    struct nabla_tensor * n = build_norm(xp, layer.attn_norm, nullptr, norm_kind, il);
    cb(n, "mtp_attn_norm", il);
    llm_graph_qkv qkv;
    build_qkv_simple(qkv, layer, n, n_embd_head, n_head, n_head_kv, il);
    struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
    struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
    cb(Q, "mtp_Qcur", il);
    cb(K, "mtp_Kcur", il);
    cb(qkv.V, "mtp_Vcur", il);
    struct nabla_tensor * attn = build_attn_iswa(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr,
                                                 nullptr, nullptr, 1.0f / std::sqrt((float) n_embd_head), il);
    cb(attn, "mtp_attn_out", il);
    // All rows go through the block; none are dropped before it, and the row selection is handed
    // to the output call at the end.
    struct nabla_tensor * ffn = build_block_ffn(*this, n, il, "mtp_");
    struct nabla_tensor * cur = nabla_add(ctx0, nabla_add(ctx0, ffn, xp), attn);
    cb(cur, "mtp_post_ffn", il);

    // The head norm may be null, as it is optional at load time. The norm kind and logit scale are
    // passed on so that the head follows the same settings as the main graph.
    tarn_nextn_head_output(*this, layer, x.nextn_shared_head_norm, cur, inp_out_ids, il, il, "COHERE2MOE", norm_kind,
                           hparams.f_logit_scale);
}

extern const tarn_arch_record tarn_arch_record_cohere2moe = {{LLM_ARCH_COHERE2MOE},
                                                             tarn_arch_make<tarn_model_cohere2moe>};
