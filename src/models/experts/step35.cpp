// "step35": experts with shared experts over layers that alternate full and sliding-window
// attention. Full layers rotate half the configured rotary dimensions with the frequency factors;
// windowed layers rotate their own count with their own base and no factors. Per-head output gates
// and Q/K norms, clamped SwiGLU (silu(gate) capped at the limit, up clamped to +-limit), and
// next-n layers after the trunk: a one-layer head predicting the token after next from the
// trunk's hidden state and the next token.
#include "experts.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

// Loads and runs a decoder with a trunk and extra next-n layers, both kept in one layer array with
// the next-n layers at the end. The hyperparameters come first, since the tensor shapes and the
// split between trunk and next-n layers depend on them. build_graph then makes either the trunk
// graph or the next-n graph, and both run the same attention and feed-forward helpers. The trunk
// graph publishes its hidden state in t_h_nextn, before the output stage; the next-n graph
// combines such a state with a token embedding and produces logits of its own.
void tarn_model_step35::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // full layers rotate half; windowed layers keep the loader's count (their own key, else the whole)
    hp.n_rot_full /= 2;
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
    // Here 0 stands for "not given" and falls back to sigmoid, so the expert block does not
    // receive 0.
    if (hp.expert_gating_func == 0) {
        hp.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
    }
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa, false);
    // This per-layer pattern is separate from the window size: it marks which layers are windowed,
    // and layer_attn_params relies on that marking through is_swa.
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false);
    type = tarn_size_label(hp.n_layer(), {{45, "196B.A11B"}});
}

// Takes the base class's parameters for the layer and changes only the factors. rp is a local
// value, so clearing its pointer leaves the loaded factor tensor in place. The override is needed
// because load_arch_tensors calls tarn_create_rope_factors for windowed layers too.
tarn_rope_params tarn_model_step35::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    if (hparams.is_swa(il)) {
        rp.factors = nullptr;   // the factors are the full layers' only
    }
    return rp;
}

void tarn_model_step35::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hk = hp.n_embd_head_k(0);
    const int64_t hv = hp.n_embd_head_v(0);
    const int64_t n_ff = hp.n_ff(0);
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    const int64_t n_ff_sh = hp.n_ff_shexp;
    const int64_t n_expert = hp.n_expert;
    const int NR = TENSOR_NOT_REQUIRED;
    // The factor tensors are requested with the largest rotary count found in the trunk. If full
    // layers rotate 64 dimensions and windowed layers 128, the loop ends with 128.
    int64_t n_rot_max = 0;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        n_rot_max = std::max<int64_t>(n_rot_max, hp.n_rot(il));
    }
    // The loop leaves 0 when there are no trunk layers, so the count of layer 0 is taken instead.
    if (n_rot_max == 0) {
        n_rot_max = hp.n_rot(0);
    }
    // The pair holds load flags: first goes to the trunk's tensors and the output head, second to
    // the tensors of the next-n layers.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, flags.first);
    // These side arrays cover trunk and next-n layers, so the same il indexes them and layers
    // alike. An entry left null means that the layer has no such tensor, and step35_attention
    // tests attn_gate for that.
    attn_gate.assign(hp.n_layer_all, nullptr);
    exp_probs_b.assign(hp.n_layer_all, nullptr);
    nextn.assign(hp.n_layer_all, tarn_glm4_nextn_layer());
    for (int il = 0; il < (int) hp.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        // Indices from n_layer() upward are next-n layers. With 45 trunk layers and one next-n
        // layer, il runs from 0 to 45 and only 45 is a next-n layer.
        const bool is_nextn = il >= (int) hp.n_layer();
        const int f = is_nextn ? flags.second : flags.first;
        // Head counts may differ between layers, so the projection widths are worked out for each
        // il, while the head sizes hk and hv come from layer 0.
        const int64_t n_head = hp.n_head(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        // The Q and K norms have hk entries, one per channel of a head, so all heads of a layer
        // share them. Either may be missing; the attention helper then leaves that norm out.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk}, NR);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk}, NR);
        tarn_create_rope_factors(m, layer, il, n_rot_max);
        create_tensor_qkv(m, layer, il, n_embd, n_head * hk, hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * hv, n_embd}, f);
        // One output column per head: the gate yields a single number per head and token, not one
        // per channel.
        attn_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, n_head}, NR);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        // The dense tensors and the expert tensors are all optional because layers differ in kind.
        // step35_ffn tells the kinds apart by ffn_gate_inp alone, so that tensor must be present
        // just where the expert set is.
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff}, NR);
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff}, NR);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd}, NR);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, NR);
        layer.ffn_gate_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert}, NR);
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert}, NR);
        layer.ffn_down_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert}, NR);
        exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, NR);
        layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_sh}, NR);
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_sh}, NR);
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_sh, n_embd}, NR);
        if (is_nextn) {
            tarn_glm4_nextn_layer & nx = nextn[il];
            // The input is twice n_embd wide because graph_mtp joins a token embedding and a
            // hidden state before this projection.
            layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, f);
            nx.enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, f);
            nx.hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, f);
            // The embedding table, the head and the head norm of a next-n layer are optional;
            // graph_mtp uses the model's own tensors in their place.
            nx.embed_tokens = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {n_embd, n_vocab}, NR);
            layer.nextn_shared_head_head =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il, {n_embd, n_vocab}, NR);
            nx.shared_head_norm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, NR);
        }
    }
}

// The graph type of the request decides: MTP runs one next-n layer, and any other type runs the
// trunk.
std::unique_ptr<llm_graph_context> tarn_model_step35::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

namespace {

// The attention block of layer il on its input x up to the output projection (names prefixed
// for the next-n head); xn is the normed input.
struct nabla_tensor * step35_attention(const llm_graph_context & g, llm_graph_input_attn_kv_iswa * inp,
                                       struct nabla_tensor * inp_pos, struct nabla_tensor * x, int il,
                                       const std::string & p) {
    // attn_gate belongs to the derived model, hence the cast. It holds because both callers are
    // graphs created by tarn_model_step35::build_graph.
    const auto * m = static_cast<const tarn_model_step35 *>(g.model);
    const tarn_layer & layer = g.model->layers[il];
    struct nabla_context * ctx = g.ctx0;
    const int64_t n_head = g.hparams.n_head(il);
    const int64_t n_head_kv = g.hparams.n_head_kv(il);
    const int64_t hk = g.hparams.n_embd_head_k(0);
    const int64_t hv = g.hparams.n_embd_head_v(0);
    const int64_t n_tok = x->ne[1];
    // Each call returns a temporary string, so the c_str() pointer taken from it is valid only
    // until the end of the cb statement.
    auto name = [&](const char * n) { return p + n; };

    struct nabla_tensor * xn = g.build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(xn, name("attn_norm").c_str(), il);
    llm_graph_qkv qkv;
    g.build_qkv(qkv, layer, xn, hk, n_head, hk, n_head_kv, hv, n_head_kv, il, false);
    g.cb(qkv.Q, name("Qcur").c_str(), il);
    g.cb(qkv.K, name("Kcur").c_str(), il);
    g.cb(qkv.V, name("Vcur").c_str(), il);
    // Heads get a dimension of their own here, so that the hk-sized norms below act on one head at
    // a time.
    struct nabla_tensor * Q = nabla_reshape_3d(ctx, nabla_cont(ctx, qkv.Q), hk, n_head, n_tok);
    struct nabla_tensor * K = nabla_reshape_3d(ctx, nabla_cont(ctx, qkv.K), hk, n_head_kv, n_tok);
    struct nabla_tensor * V = nabla_reshape_3d(ctx, nabla_cont(ctx, qkv.V), hv, n_head_kv, n_tok);
    if (layer.attn_q_norm != nullptr) {
        Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(Q, name("Qcur_normed").c_str(), il);
    }
    if (layer.attn_k_norm != nullptr) {
        K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(K, name("Kcur_normed").c_str(), il);
    }
    // Rope has to follow the norms. Their weights scale channels separately, and applied after the
    // rotation they would stretch the two halves of a rotated pair unevenly.
    Q = g.build_rope(Q, inp_pos, il);
    g.cb(Q, name("Qcur_pos").c_str(), il);
    K = g.build_rope(K, inp_pos, il);
    g.cb(K, name("Kcur_pos").c_str(), il);
    const float kq_scale = 1.0f / sqrtf((float) hk);
    // The output weight is passed as null because the gate has to act while the heads are still
    // separate. layer.wo, which mixes them, is applied by hand at the end.
    struct nabla_tensor * cur =
        g.build_attn_iswa(inp, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
    g.cb(cur, name("attn_out").c_str(), il);
    struct nabla_tensor * gate_w = m->attn_gate[il];
    if (gate_w != nullptr) {
        // The gate is computed from the normed input, not from the attention result. A logit of 0
        // gives a sigmoid of 0.5 and halves that head's output.
        struct nabla_tensor * gt = g.build_lora_mm(gate_w, xn);
        g.cb(gt, name("attn_gate").c_str(), il);
        gt = nabla_sigmoid(ctx, gt);
        g.cb(gt, name("attn_gate_sigmoid").c_str(), il);
        // The leading dimension of 1 lets one gate value spread over the hv channels of its head.
        // With 64 heads of 128 channels, 64 gates scale 8192 values per token, and the later
        // reshape joins them into one row of 8192 again.
        gt = nabla_reshape_3d(ctx, gt, 1, n_head, n_tok);
        g.cb(gt, name("attn_gate_3d").c_str(), il);
        cur = nabla_mul(ctx, nabla_reshape_3d(ctx, cur, hv, n_head, n_tok), gt);
        g.cb(cur, name("attn_gated_3d").c_str(), il);
        cur = nabla_reshape_2d(ctx, cur, hv * n_head, n_tok);
        g.cb(cur, name("attn_gated").c_str(), il);
    }
    cur = g.build_lora_mm(layer.wo, cur, layer.wo_s);
    g.cb(cur, name("attn_proj").c_str(), il);
    return cur;
}

// The feed-forward block of layer il on its normed input: routed plus shared experts when the
// layer has a router, else the dense block (both under their own SwiGLU limits).
struct nabla_tensor * step35_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                 const std::string & p) {
    const auto * m = static_cast<const tarn_model_step35 *>(g.model);
    const tarn_layer & layer = g.model->layers[il];
    const tarn_hparams & hp = g.hparams;
    // A missing router marks a dense layer. Returning here keeps the code below from using expert
    // tensors that such a layer does not have.
    if (layer.ffn_gate_inp == nullptr) {
        struct nabla_tensor * out =
            g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        return out;
    }
    // The router weight is passed in and no precomputed logits are, so routing depends on the
    // normed state after attention. The shared experts read the same cur and run for each token
    // whatever the router picks.
    struct nabla_tensor * moe =
        g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                        m->exp_probs_b[il], g.n_expert, g.n_expert_used, LLM_FFN_SILU, hp.expert_weights_norm,
                        hp.expert_weights_scale, (int32_t) hp.expert_gating_func, il);
    g.cb(moe, (p + "ffn_moe_out").c_str(), il);
    struct nabla_tensor * sh =
        g.build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                    layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(sh, (p + "ffn_shared_out").c_str(), il);
    // The residual is not included; both callers add it themselves.
    return nabla_add(g.ctx0, moe, sh);
}

}   // namespace

tarn_model_step35::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp = build_attn_inp_kv_iswa();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // True when the hidden state is wanted for all tokens and not just for the output rows. The
    // rows then cannot be dropped inside the last layer and are dropped after t_h_nextn is stored.
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
    struct nabla_tensor * cur = inpL;

    // Its own loop: its attention has per-layer head counts and a per-head gate, and the next-n graph shares it.
    for (int il = 0; il < (int) n_layer; il++) {
        cb(inpL, "attn_norm_in", il);
        cur = step35_attention(*this, inp, inp_pos, inpL, il, "");
        // cur and inpL are cut together because they are added next. With 512 tokens and one
        // output, the last feed-forward block sees 1 row; with keep_rows set it sees all 512.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr && !keep_rows) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, model->layers[il].ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = step35_ffn(*this, cur, il, "");
        cb(cur, "ffn_out", il);
        cur = build_cvec(nabla_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    cb(cur, "h_nextn", -1);
    res->t_h_nextn = cur;
    // The late counterpart of the cut in the last layer. keep_rows makes the two exclusive, so the
    // row indices are never applied twice.
    if (inp_out_ids != nullptr && keep_rows) {
        cur = nabla_get_rows(ctx0, cur, inp_out_ids);
    }
    tarn_moe_decoder_output(*this, cur);
}

// Builds a single next-n layer as a graph of its own: join the token embedding and the hidden
// state, run one attention and one feed-forward block, then apply the head. The checks come before
// the tensors are used, so a bad option or an incomplete model is reported by tarn_graph_require.
tarn_model_step35::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_step35 *>(model);
    tarn_graph_require(hparams.n_layer_nextn > 0,
                       "hparams.n_layer_nextn > 0 && \"STEP35 MTP requires n_layer_nextn > 0\"");
    const int32_t off = cparams.nextn_layer_offset;
    // an option can reach this: refused with the check's text instead of ending the process
    tarn_graph_require(off >= 0 && off < (int32_t) hparams.n_layer_nextn,
                       "cparams.nextn_layer_offset >= 0 && cparams.nextn_layer_offset < (int) hparams.n_layer_nextn "
                       "&& \"nextn_layer_offset out of range [0, n_layer_nextn)\"");
    // The offset counts from the first next-n layer. With 45 trunk layers and an offset of 0 this
    // is layer 45. The range check above must stay ahead of the two lookups below.
    const int il = (int) n_layer + off;
    const tarn_layer & layer = model->layers[il];
    const tarn_glm4_nextn_layer & nx = m->nextn[il];
    tarn_graph_require(layer.nextn_eh_proj != nullptr, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
    tarn_graph_require(nx.enorm != nullptr, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
    tarn_graph_require(nx.hnorm != nullptr, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
    tarn_require_memory(*this);

    struct nabla_tensor * tok = nullptr;
    struct nabla_tensor * table = nx.embed_tokens != nullptr ? nx.embed_tokens : model->tok_embd;
    // tok is passed as null and is filled by the call: it receives the token embeddings, while the
    // return value is the hidden state that goes with them.
    struct nabla_tensor * h = tarn_build_mtp_input(*this, table, il, tok);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp = build_attn_inp_kv_iswa();

    // The hidden state and the embedding have separate norms, which bring each to its own learned
    // scale before they share one projection.
    struct nabla_tensor * hn = build_norm(h, nx.hnorm, nullptr, LLM_NORM_RMS, il);
    cb(hn, "mtp_hnorm", il);
    struct nabla_tensor * en = build_norm(tok, nx.enorm, nullptr, LLM_NORM_RMS, il);
    cb(en, "mtp_enorm", il);
    // The embedding comes first and the hidden state second, and the columns of nextn_eh_proj are
    // laid out for that order. Swapping them would still pass the shape checks but give wrong
    // results. For an n_embd of 4096 the joined row has 8192 values.
    struct nabla_tensor * cat = nabla_concat(ctx0, en, hn, 0);
    cb(cat, "mtp_concat", il);
    struct nabla_tensor * x = build_lora_mm(layer.nextn_eh_proj, cat);
    cb(x, "mtp_eh_proj", il);

    struct nabla_tensor * cur = step35_attention(*this, inp, inp_pos, x, il, "mtp_");
    // The residual is the projected x, not the incoming hidden state, and x goes in without a norm
    // because step35_attention applies attn_norm itself.
    cur = nabla_add(ctx0, cur, x);
    cb(cur, "mtp_attn_residual", il);
    struct nabla_tensor * resid = cur;
    cur = build_norm(cur, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    cur = step35_ffn(*this, cur, il, "mtp_");
    cb(cur, "mtp_ffn_out", il);
    cur = nabla_add(ctx0, cur, resid);
    cb(cur, "mtp_post_ffn", il);

    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // Here the cut comes after the whole block, so the residual needs no cut of its own, and
    // t_h_nextn holds the output rows only.
    if (inp_out_ids != nullptr) {
        cur = nabla_get_rows(ctx0, cur, inp_out_ids);
    }
    cb(cur, "h_nextn", -1);
    // Stored before the head norm, so that norm affects the logits but not the published hidden
    // state.
    res->t_h_nextn = cur;
    // The layer's own norm wins and the trunk's output norm is the fallback. The head below is
    // chosen in the same way, and each choice is checked for null before use.
    struct nabla_tensor * head_norm = nx.shared_head_norm != nullptr ? nx.shared_head_norm : model->output_norm;
    tarn_graph_require(head_norm != nullptr,
                       "head_norm_w && \"STEP35 MTP: missing both nextn.shared_head_norm and output_norm\"");
    cur = build_norm(cur, head_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "mtp_shared_head_norm", -1);
    struct nabla_tensor * head = layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head : model->output;
    tarn_graph_require(head != nullptr,
                       "head_w && \"STEP35 MTP: missing LM head (nextn.shared_head_head or model.output)\"");
    cur = build_lora_mm(head, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_step35 = {{LLM_ARCH_STEP35}, tarn_arch_make<tarn_model_step35>};
