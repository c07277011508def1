// "dots3note": latent-attention experts decoder with two kinds of layers. Windowed layers have
// latent widths of their own and attend densely over a key-only sliding-window cache; full layers
// attend sparsely: a lightning indexer picks the cached positions each token sees. Every layer
// normalises its rotary key part before rope and gates each head's output by a sigmoid of the
// layer input. Dense lead layers, then experts with shared experts. Next-n layers are loaded but
// never run. The latent products and the head are plain products.
#include "deepseek.h"

#include "base/tarn-impl.h"
#include "memory/tarn-kv-cache-dsa.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The latent widths of a layer: windowed and next-n layers use the window values.
struct latent_widths {
    int64_t kv;   // latent rank
    // The rotary part is n_rot wide and the rest, hk - n_rot, comes from the latent, so hk must be
    // larger than n_rot.
    int64_t hk;   // key head width (rotary part included)
    int64_t hv;   // value head width
};

// Tensor creation and the graph both take their widths from here, which keeps the weight shapes
// and the views cut from their products in agreement.
latent_widths widths_of(const tarn_hparams & hp, uint32_t il) {
    // The range test comes first, so is_swa is not asked about a next-n layer; those fall through
    // to the window values.
    const bool full = il < hp.n_layer() && !hp.is_swa(il);
    if (full) {
        return {hp.n_lora_kv, hp.n_embd_head_k_mla(), hp.n_embd_head_v_mla()};
    }
    return {hp.n_lora_kv_swa, hp.n_embd_head_k_mla_swa, hp.n_embd_head_v_mla_swa};
}

}   // namespace

void tarn_model_dots3note::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // Fixed here instead of read from the file. The indexer key norm is the graph's one
    // LLM_NORM_LAYER norm; the others are RMS norms.
    hparams.f_norm_eps = 1e-6f;
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
    // Both kinds of layers share this query rank; only the key/value rank and the head widths have
    // separate window values.
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_impl);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK_SWA, hparams.n_lora_kv_swa);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA_SWA, hparams.n_embd_head_k_mla_swa);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA_SWA, hparams.n_embd_head_v_mla_swa);
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa);
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hparams.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hparams.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hparams.indexer_top_k);
    ml.get_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hparams.indexer_types);
    // The graph runs the indexer on every full layer and only there; the loader creates its
    // weights where the indexer array says. Refused here, not when the first graph is built.
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        // Each side is reduced to a bool, so any nonzero entry counts as set. Indexer 1 with
        // window 0 passes, as does 0 with 1; 1 with 1 or 0 with 0 makes the sides equal and
        // throws.
        if ((hparams.indexer_types[il] != 0) == (hparams.swa_layers[il] != 0)) {
            throw std::runtime_error(tarn_format("%s: layer %u: %s and %s disagree (a full layer runs the indexer, a "
                                                 "windowed layer does not)",
                                                 tarn_arch_name(arch), il,
                                                 ml.kv(LLM_KV_ATTENTION_INDEXER_TYPES).c_str(),
                                                 ml.kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN).c_str()));
        }
    }
    type = tarn_size_label(hparams.n_layer(), {{46, "288B.A19B"}});
}

// Keeps what the base class chose for the layer, except the frequency scale, which is replaced by
// the context's value on every layer, windowed or full.
tarn_rope_params tarn_model_dots3note::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model::layer_attn_params(cp, il);
    rp.freq_scale = cp.rope_freq_scale;
    return rp;
}

void tarn_model_dots3note::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    // Checked before any tensor is requested, since the shapes below are built from the latent
    // widths.
    if (!hparams.is_mla()) {
        throw std::runtime_error("DOTS3NOTE architecture requires MLA");
    }
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t n_lora_q = hparams.n_lora_q;
    const int64_t n_expert = hparams.n_expert;
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t H_i = hparams.indexer_n_head;
    const int64_t D_i = hparams.indexer_head_size;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // The graph multiplies by model->output with no null test, so the output weight has to be set
    // after this call.
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized for all layers, next-n included, because the loop below takes references into both
    // arrays for every index up to n_layer_all.
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    dx.assign(hparams.n_layer_all, extra_layer());
    bool scaled = false;
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        extra_layer & d = dx[il];
        const bool nextn = il >= (int) hparams.n_layer();
        // The flags let a file omit next-n tensors. With 46 running layers and 1 next-n layer, il
        // 46 gets the flags, while il 0 to 45 get 0 and their tensors are required.
        const int f = nextn ? TENSOR_NOT_REQUIRED | TENSOR_SKIP : 0;
        const latent_widths lw = widths_of(hparams, (uint32_t) il);
        const int64_t hd = hparams.n_head(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {n_lora_q}, f);
        x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {lw.kv}, f);
        d.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_rot}, f);
        x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, n_lora_q}, f);
        // Expands the query latent to all heads at once: a head width of 128 with 32 heads gives
        // 4096 outputs, which the graph reshapes per head.
        x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {n_lora_q, lw.hk * hd}, f);
        // One product yields both the latent and the rotary key. The graph reads the first lw.kv
        // elements as the latent and the next n_rot as a single rotary key shared by all heads.
        x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, n_rot + lw.kv}, f);
        // One matrix per head, covering only the part of the head without rope. Its first
        // dimension matches that part of the query and its second the latent rank, so a query can
        // be carried into latent space.
        x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {lw.hk - n_rot, lw.kv, hd}, f);
        // Takes the latent to the value width of each head; the graph hands it to the attention
        // call instead of multiplying the values beforehand.
        x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {lw.kv, lw.hv, hd}, f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {lw.hv * hd, n_embd}, f);
        // One output per head, so a gate scales a whole head and not its single elements.
        d.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, hd}, f);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        // These tensors carry no flags, so a full layer without its indexer weights is an error.
        // The hyperparameter check has already made the indexer and window arrays complementary
        // for the running layers.
        if (!nextn && hparams.is_indexer_full((uint32_t) il)) {
            d.idx_k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {D_i});
            d.idx_k_norm_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "bias", il, {D_i});
            d.idx_proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {n_embd, H_i});
            // One indexer key of width D_i per token serves all H_i query heads, which is why the
            // query matrix below has H_i * D_i outputs and this one only D_i.
            d.idx_attn_k = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_K, "weight", il, {n_embd, D_i});
            d.idx_attn_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {n_lora_q, H_i * D_i});
        }
        if (!nextn && il >= (int) hparams.n_layer_dense_lead) {
            // Tested inside the expert branch, so a model whose running layers are all dense may
            // have zero experts.
            if (n_expert == 0 || hparams.n_expert_used(il) == 0) {
                throw std::runtime_error("n_expert and n_expert_used must be > 0");
            }
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
            x.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
            layer.ffn_gate_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            layer.ffn_down_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            // The shared experts are stored as one network: width 1536 with 2 shared experts gives
            // 3072.
            const int64_t shared = n_ff_exp * hparams.n_expert_shared;
            layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, shared});
            layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {shared, n_embd});
            layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, shared});
        } else {
            // Reached by the dense lead layers and also by next-n layers, whatever their index, so
            // a next-n layer is given dense tensors with the optional flags.
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(il), f);
        }
        if (nextn) {
            layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, f);
            x.nextn_enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, f);
            x.nextn_hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, f);
            x.nextn_embed_tokens =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {n_embd, n_vocab}, f);
            x.nextn_shared_head_norm =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, f);
        }
        // scales of the latent weights are accepted from the file but not applied (see the warning)
        for (tarn_tensor_id id : {LLM_TENSOR_ATTN_Q_A, LLM_TENSOR_ATTN_Q_B, LLM_TENSOR_ATTN_KV_A_MQA,
                                  LLM_TENSOR_ATTN_K_B, LLM_TENSOR_ATTN_V_B}) {
            // The compound |= evaluates its right side each time, so every scale name is requested
            // even after one was found. A short-circuiting || would stop asking the loader after
            // the first hit.
            scaled |= tarn_arch_tensor(m, id, "scale", il, {1}, f | TENSOR_NOT_REQUIRED) != nullptr;
        }
    }
    // Kept in the model because the warning is issued later, in post_create_tensors, when the
    // local is gone.
    plain_scales = scaled;
}

void tarn_model_dots3note::post_create_tensors() {
    // output_s is tested separately because the loop that sets plain_scales only looks at
    // per-layer latent weights. The condition only logs; loading continues.
    if (plain_scales || output_s != nullptr) {
        TARN_LOG_WARN("%s: the file has per-weight scales for latent-attention or output weights; "
                      "this graph multiplies those weights without them\n",
                      tarn_arch_name(arch));
    }
}

std::unique_ptr<llm_graph_context> tarn_model_dots3note::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_dots3note::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_dots3note *>(model);
    const int64_t H_i = hparams.indexer_n_head;
    const int64_t D_i = hparams.indexer_head_size;
    tarn_graph_require(hparams.is_mla(), "hparams.is_mla()");
    // The indexer's queries and keys are D_i wide per head and also go through rope, so the
    // rotated width has to fit in one such head.
    tarn_graph_require(hparams.n_rot(0) <= D_i, "hparams.n_rot() <= n_embd_indexer_head");
    tarn_require_memory(*this);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd);
    struct nabla_tensor * inp_pos = build_inp_pos();
    // One input object serves both kinds of layers: get_dsa() is used on full layers and get_swa()
    // on windowed ones.
    llm_graph_input_attn_k_dsa_iswa * inp = build_attn_inp_k_dsa_iswa();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // Its own loop: gated latent attention, dense on windowed layers and indexer-chosen on full ones.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_shexp_layer & x = m->lx[il];
        const extra_layer & d = m->dx[il];
        // Every index in this loop is below n_layer, so this agrees with the test in widths_of and
        // full layers get the full widths.
        const bool full = !hparams.is_swa((uint32_t) il);
        const latent_widths lw = widths_of(hparams, (uint32_t) il);
        const int64_t hd = hparams.n_head(il);
        const int64_t rot = hparams.n_rot(il);
        const int64_t nope = lw.hk - rot;
        // Uses the width of the whole head, rotary part included, and not the latent rank. A width
        // of 64 gives 0.125 and 256 gives 0.0625, so the two kinds of layers may scale
        // differently.
        const float kq_scale = 1.0f / std::sqrt((float) lw.hk);

        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        struct nabla_tensor * qr = nabla_mul_mat(ctx0, x.wq_a, cur);
        cb(qr, "qr", il);
        // Normalised once and then used twice: by the indexer query on full layers and by the main
        // query on all layers.
        qr = build_norm(qr, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(qr, "qr", il);

        struct nabla_tensor * top = nullptr;
        if (full) {
            // The indexer query starts from the query latent, while its key below starts from the
            // normalised layer input.
            struct nabla_tensor * iq = nabla_mul_mat(ctx0, d.idx_attn_q_b, qr);
            cb(iq, "indexer_q", il);
            iq = build_rope_offset(nabla_reshape_3d(ctx0, iq, D_i, H_i, n_tokens), inp_pos, il);
            cb(iq, "indexer_q", il);
            struct nabla_tensor * ik = nabla_mul_mat(ctx0, d.idx_attn_k, cur);
            cb(ik, "indexer_k", il);
            ik = build_norm(ik, d.idx_k_norm, d.idx_k_norm_b, LLM_NORM_LAYER, il);
            cb(ik, "indexer_k", il);
            // The key has one head where the query has H_i, matching the single key per token that
            // idx_attn_k produces.
            ik = build_rope_offset(nabla_reshape_3d(ctx0, ik, D_i, 1, n_tokens), inp_pos, il);
            cb(ik, "indexer_k", il);
            // Must run before the attention call, which takes the chosen positions as an argument.
            // On windowed layers top stays null and is not passed on.
            top = tarn_build_indexer_top_k(*this, inp->get_dsa(), iq, ik, d.idx_proj, cur, H_i, D_i, il);
        }

        struct nabla_tensor * q = nabla_mul_mat(ctx0, x.wq_b, qr);
        cb(q, "q", il);
        q = nabla_reshape_3d(ctx0, q, lw.hk, hd, n_tokens);
        // The query holds the part without rope first. With a head width of 128 and 64 rotary
        // elements, this view covers elements 0 to 63 and q_pe starts at element 64, which is byte
        // 256 for 32-bit floats.
        struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, hd, n_tokens, q->nb[1], q->nb[2], 0);
        cb(q_nope, "q_nope", il);
        struct nabla_tensor * q_pe =
            nabla_view_3d(ctx0, q, rot, hd, n_tokens, q->nb[1], q->nb[2], nabla_row_size(q->type, nope));
        cb(q_pe, "q_pe", il);
        struct nabla_tensor * kvpe = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
        cb(kvpe, "kv_cmpr_pe", il);
        struct nabla_tensor * kv = nabla_view_2d(ctx0, kvpe, lw.kv, n_tokens, kvpe->nb[1], 0);
        cb(kv, "kv_cmpr", il);
        // Here the rotary part comes last, after the latent: with a latent rank of 512 it starts
        // at element 512. The head dimension is 1, so the row stride serves as both strides.
        struct nabla_tensor * k_pe =
            nabla_view_3d(ctx0, kvpe, rot, 1, n_tokens, kvpe->nb[1], kvpe->nb[1], nabla_row_size(kvpe->type, lw.kv));
        cb(k_pe, "k_pe", il);
        // The order matters: the norm has a learned weight per element, and applying it after the
        // rotation would scale components that position has already mixed.
        k_pe = build_norm(k_pe, d.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(k_pe, "k_pe", il);
        q_pe = build_rope(q_pe, inp_pos, il);
        cb(q_pe, "q_pe", il);
        k_pe = build_rope(k_pe, inp_pos, il);
        cb(k_pe, "k_pe", il);
        // Only the latent slice goes through this norm; the rotary slice was cut from the same
        // product and has its own.
        kv = build_norm(kv, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(kv, "kv_cmpr", il);

        // Applying wk_b on the query side lets keys stay in latent form instead of being expanded
        // for each head. The rotary parts are passed separately because they do not come from the
        // latent.
        const tarn_mla_absorbed_qkv qkv = tarn_build_mla_absorbed_qkv(*this, x.wk_b, q_nope, q_pe, kv, k_pe, il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        struct nabla_tensor * kvr = qkv.V;

        struct nabla_tensor * attn = nullptr;
        if (full) {
            // The output weight arguments are null, so the result still holds lw.hv values for
            // each head and can be gated before the heads are mixed. The latent values are
            // expanded by wv_b inside the call.
            attn = build_attn_k_dsa(inp->get_dsa(), nullptr, nullptr, nullptr, Q, K, kvr, nullptr, nullptr, x.wv_b, top,
                                    kq_scale, il);
        } else {
            // Takes the same arguments as the sparse call, apart from the window input and the
            // absent top, so both branches return a result of the same layout.
            attn = build_attn_k(inp->get_swa(), nullptr, nullptr, nullptr, Q, K, kvr, nullptr, nullptr, x.wv_b,
                                kq_scale, il);
        }
        cb(attn, "attn_out", il);

        // Computed from the normalised layer input, not from the attention result, and gives hd
        // numbers per token.
        struct nabla_tensor * gate = build_lora_mm(d.attn_gate, cur);
        cb(gate, "attn_gate", il);
        gate = nabla_sigmoid(ctx0, gate);
        cb(gate, "attn_gate_sigmoid", il);
        // The gate is reshaped to width 1 so that the multiplication repeats it across the head: a
        // gate of 0.5 halves all lw.hv values of that head for that token.
        attn = nabla_mul(ctx0, nabla_reshape_3d(ctx0, attn, lw.hv, hd, n_tokens),
                         nabla_reshape_3d(ctx0, gate, 1, hd, n_tokens));
        cb(attn, "attn_gated", il);
        // The heads are joined again only after gating, because this product mixes them and a
        // per-head factor could no longer be applied.
        attn = build_lora_mm(layer.wo, nabla_reshape_2d(ctx0, attn, lw.hv * hd, n_tokens), layer.wo_s);
        cb(attn, "attn_output", il);

        // Drops the tokens whose output is not wanted. It waits until after the last attention,
        // since every token must still supply its key and value there. Both operands of the next
        // addition need the same rows: with 512 tokens and 1 output, each shrinks to 1 row.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            attn = nabla_get_rows(ctx0, attn, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, attn, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // A null router marks a dense layer. Tensor creation sets it only on expert layers, so the
        // layer index need not be compared with the dense lead again.
        if (layer.ffn_gate_inp == nullptr) {
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            struct nabla_tensor * moe =
                build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                              x.exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm,
                              hparams.expert_weights_scale, (int32_t) hparams.expert_gating_func, il);
            cb(moe, "ffn_moe_out", il);
            // Reads the same normalised input as the routed experts, so cur must not be
            // overwritten until both results exist; they are then summed.
            struct nabla_tensor * sh =
                build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp, nullptr,
                          layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr,
                          LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(sh, "ffn_shexp", il);
            cur = nabla_add(ctx0, moe, sh);
        }
        cb(cur, "ffn_out", il);
        // The residual is added before the control vector step, so that step acts on the complete
        // layer output, which becomes the next layer's input.
        cur = build_cvec(nabla_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * h = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(h, "result_norm", -1);
    // The embedding result is the normalised state before the head; the logits are computed from
    // the same tensor.
    res->t_embd = h;
    struct nabla_tensor * logits = nabla_mul_mat(ctx0, model->output, h);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

// As a const at namespace scope, the record needs extern to have external linkage and be reachable
// by name from other source files.
extern const tarn_arch_record tarn_arch_record_dots3note = {{LLM_ARCH_DOTS3NOTE}, tarn_arch_make<tarn_model_dots3note>};
