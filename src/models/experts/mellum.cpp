// "mellum": routed experts behind per-head Q/K norms, optional interleaved sliding-window layers
// (never stretched by YaRN), and one next-token-prediction block after the trunk whose head
// reads the trunk's normalised hidden state.
#include "experts.h"

#include <cmath>
#include <stdexcept>

// Loads an expert decoder and builds either its trunk graph or a graph for the single prediction
// block stored after the trunk. The hyperparameters decide whether a sliding window is in use, and
// build_graph turns that into the template argument kind, 1 for windowed and 0 for plain. Trunk
// layers and the prediction block are created by one shared lambda and run their experts through
// one helper, so a change to the block's layout reaches both. The trunk publishes its normalised
// hidden rows in t_h_nextn, and the prediction graph joins a hidden state with a token embedding
// to produce further logits.
void tarn_model_mellum::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
    // Softmax gating and normalised expert weights are defaults. They are set ahead of the
    // optional reads so that values in the file win.
    hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SOFTMAX;
    hparams.expert_weights_norm = true;
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    // A window of zero means every layer attends in full. The type set here is what build_graph
    // later tests to choose the graph variant.
    if (hparams.n_swa != 0) {
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        tarn_load_swa_layers(hparams, ml, 4, false);
        // The windowed layers inherit the training base unless the file gives them their own, so
        // this assignment has to come before the read.
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = 1.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    } else {
        hparams.swa_type = TARN_SWA_TYPE_NONE;
    }
    type = tarn_size_label(hparams.n_layer(), {{28, "12B.A2.5B"}});
}

tarn_rope_params tarn_model_mellum::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    if (hparams.is_swa(il)) {
        // the context's YaRN settings are for the global layers only
        rp.ext_factor = 0.0f;
        rp.attn_factor = 1.0f;
        rp.beta_fast = 32.0f;
        rp.beta_slow = 1.0f;
    }
    return rp;
}

// Gives the feed-forward width of one expert. An explicit width for layer 0 is used as it is.
// Otherwise the total width is split among the experts used per token, so 7168 with 8 used gives
// 896; the integer division drops any remainder. A used count of zero throws rather than dividing
// by zero.
int64_t tarn_model_mellum::expert_width(const tarn_hparams & hp) {
    if (hp.n_ff_exp(0) != 0) {
        return hp.n_ff_exp(0);
    }
    if (hp.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0 for Mellum");
    }
    return hp.n_ff(0) / hp.n_expert_used(0);
}

void tarn_model_mellum::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head = hparams.n_embd_head_k(0);
    // Layer 0's head counts stand for all layers. n_kv is passed for both the key and the value
    // projection, so the two have the same width.
    const int64_t n_q = n_embd_head * hparams.n_head(0);
    const int64_t n_kv = hparams.n_embd_v_gqa(0);
    const int64_t n_expert = hparams.n_expert;
    // Trunk and prediction tensors get separate creation flags, so the two groups can be treated
    // differently at load. layer_set takes the flags as an argument for that reason.
    const auto [trunk_flags, nextn_flags] = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    tarn_require_experts(hparams, "Mellum");
    const int64_t w_exp = expert_width(hparams);

    // Creates the tensors a trunk layer and the prediction block have in common. The expert
    // tensors carry n_expert as their last dimension, holding all experts of a layer in one
    // tensor.
    auto layer_set = [&](int il, int f) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_kv, n_kv, f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd}, f);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head}, f);
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head}, f);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, f);
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, w_exp, n_expert}, f);
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, w_exp, n_expert}, f);
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {w_exp, n_embd, n_expert}, f);
    };
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        layer_set(il, trunk_flags);
    }
    // Sized by n_layer_all so that it can be indexed by absolute layer number. The entries for
    // trunk layers stay default-constructed.
    nextn.assign(hparams.n_layer_all, tarn_glm4_nextn_layer());
    // Prediction blocks follow the trunk in the same numbering. With 28 trunk layers and 29 in
    // all, this loop runs once, for index 28.
    for (int il = (int) hparams.n_layer(); il < (int) hparams.n_layer_all; il++) {
        layer_set(il, nextn_flags);
        tarn_layer & layer = layers[il];
        // The input is twice n_embd wide because the graph feeds it a token embedding and a hidden
        // state laid end to end.
        layer.nextn_eh_proj =
            tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, nextn_flags);
        nextn[il].enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, nextn_flags);
        nextn[il].hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, nextn_flags);
        nextn[il].shared_head_norm =
            tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, nextn_flags);
    }
}

// The graph type is tested first and the window second, which gives four combinations. kind must
// agree with swa_type, since it settles which attention input the graph creates.
std::unique_ptr<llm_graph_context> tarn_model_mellum::build_graph(const llm_graph_params & params) const {
    const bool iswa = hparams.swa_type == TARN_SWA_TYPE_STANDARD;
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        if (iswa) {
            return std::make_unique<graph_mtp<1>>(params);
        }
        return std::make_unique<graph_mtp<0>>(params);
    }
    if (iswa) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

namespace {

// The routed block of a mellum layer (the shared expert block rescales its activations).
struct nabla_tensor * mellum_experts(const llm_graph_context & g, struct nabla_tensor * cur, int il) {
    const tarn_layer & layer = g.model->layers[il];
    // The null argument is the slot for a per-expert bias on the routing scores, which this model
    // does not have. Weight normalisation, scale and gating function come from the
    // hyperparameters.
    return g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                           nullptr, g.n_expert, g.n_expert_used, LLM_FFN_SILU, g.hparams.expert_weights_norm,
                           g.hparams.expert_weights_scale, (int32_t) g.hparams.expert_gating_func, il);
}

}   // namespace

// Describes the trunk in a recipe, lets the shared decoder loop build the layers, then adds the
// final norm and the output head. The recipe has to be complete before tarn_decoder_layers is
// called.
template <int kind> tarn_model_mellum::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_moe_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.attn = kind == 1 ? tarn_decoder_attn::iswa : tarn_decoder_attn::kv;
    r.check_rot = true;
    r.nextn = true;
    r.ffn_out_name = "ffn_moe_out";
    // The lambda captures this, so it is valid only while the graph object exists. The recipe is a
    // local of the constructor and ends before that.
    r.ffn = [this](struct nabla_tensor * cur, int il) { return mellum_experts(*this, cur, il); };
    // The layers leave every row in t_h_nextn when next-n output is wanted and return the output
    // rows; the norm works row by row, so the output rows are normed on their own.
    struct nabla_tensor * out_rows = tarn_decoder_layers(*this, r);
    // Read after the layers are built, because they are what fills this field. It is replaced
    // below by the normalised version, which is what readers of t_h_nextn receive.
    struct nabla_tensor * all_rows = res->t_h_nextn;
    struct nabla_tensor * cur = build_norm(all_rows, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "h_nextn", -1);
    res->t_h_nextn = cur;
    nabla_graph_expand(gf, cur);   // nothing below reads it when the output rows are normed apart
    // Equal pointers mean no rows were dropped, and the norm already built is reused for the
    // logits. With 10 tokens and 1 wanted output they differ: t_h_nextn keeps 10 normalised rows
    // while the head works on 1.
    if (out_rows != all_rows) {
        cur = build_norm(out_rows, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    }
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// Builds the prediction step: normalise token embedding and hidden state, join and project them,
// run one attention and expert block, then apply the block's own norm and the trunk's output head.
template <int kind>
tarn_model_mellum::graph_mtp<kind>::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_mellum *>(model);
    // Layers count from zero, so n_layer is the index of the first block after the trunk. The
    // check below allows exactly one such block, which makes this index the right one.
    const int il = (int) n_layer;
    const int64_t n_embd_head = n_embd_head_v;
    if (n_layer_nextn != 1) {
        throw std::runtime_error("MELLUM MTP currently only supports a single MTP block");
    }
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    const tarn_layer & layer = model->layers[il];
    const tarn_glm4_nextn_layer & nx = m->nextn[il];
    // These checks turn a null tensor into a clear error before any graph node is built from it.
    if (layer.nextn_eh_proj == nullptr) {
        throw std::runtime_error("MTP block missing nextn.eh_proj");
    }
    if (nx.enorm == nullptr) {
        throw std::runtime_error("MTP block missing nextn.enorm");
    }
    if (nx.hnorm == nullptr) {
        throw std::runtime_error("MTP block missing nextn.hnorm");
    }
    if (nx.shared_head_norm == nullptr) {
        throw std::runtime_error("MTP block missing nextn.shared_head_norm");
    }

    // tok is an output argument: the helper fills it with the token embedding and returns the
    // hidden state.
    struct nabla_tensor * tok = nullptr;
    struct nabla_tensor * h = tarn_build_mtp_input(*this, model->tok_embd, il, tok);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    if (kind == 1) {
        inp_iswa = build_attn_inp_kv_iswa();
    } else {
        inp_kv = build_attn_inp_kv();
    }

    struct nabla_tensor * e = build_norm(tok, nx.enorm, nullptr, LLM_NORM_RMS, il);
    cb(e, "mtp_enorm", il);
    struct nabla_tensor * f = build_norm(h, nx.hnorm, nullptr, LLM_NORM_RMS, il);
    cb(f, "mtp_hnorm", il);
    // The order matters, since the projection's weights are tied to positions. The token embedding
    // takes the first n_embd inputs and the hidden state the second. With n_embd at 2048, 4096
    // values go in and 2048 come out.
    struct nabla_tensor * g = nabla_concat(ctx0, e, f, 0);
    cb(g, "mtp_concat", il);
    struct nabla_tensor * x = build_lora_mm(layer.nextn_eh_proj, g, layer.nextn_eh_proj_s);
    cb(x, "mtp_eh_proj", il);

    struct nabla_tensor * cur = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    llm_graph_qkv qkv;
    build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
    // Norms come before the rotation, on tensors already split into heads, matching their
    // one-head-wide weights.
    struct nabla_tensor * Q = build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    cb(Q, "mtp_Qcur_normed", il);
    struct nabla_tensor * K = build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    cb(K, "mtp_Kcur_normed", il);
    Q = build_rope(Q, inp_pos, il);
    K = build_rope(K, inp_pos, il);
    cb(Q, "mtp_Qcur", il);
    cb(K, "mtp_Kcur", il);
    cb(qkv.V, "mtp_Vcur", il);
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    if (kind == 1) {
        cur = build_attn_iswa(inp_iswa, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                              kq_scale, il);
    } else {
        cur = build_attn(inp_kv, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
    }
    cb(cur, "mtp_attn_out", il);
    // The residual is the projected join x, not the incoming hidden state h.
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, x);
    cb(ffn_inp, "mtp_ffn_inp", il);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    cur = mellum_experts(*this, cur, il);
    cb(cur, "mtp_ffn_moe_out", il);
    cur = nabla_add(ctx0, cur, ffn_inp);
    cb(cur, "mtp_ffn_out", il);

    struct nabla_tensor * d = build_norm(cur, nx.shared_head_norm, nullptr, LLM_NORM_RMS, -1);
    cb(d, "h_nextn", -1);
    // Stored ahead of the row selection, so it holds the normalised state of all rows, while the
    // logits below cover the selected ones.
    res->t_h_nextn = d;
    d = nabla_get_rows(ctx0, d, inp_out_ids);
    cb(d, "mtp_shared_head_norm", -1);
    cur = build_lora_mm(model->output, d, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// The constructor bodies are visible only in this source file, so both kinds of each graph are
// instantiated here for the linker to find.
template struct tarn_model_mellum::graph<0>;
template struct tarn_model_mellum::graph<1>;
template struct tarn_model_mellum::graph_mtp<0>;
template struct tarn_model_mellum::graph_mtp<1>;

// extern gives this const record external linkage, which it would not have by default.
extern const tarn_arch_record tarn_arch_record_mellum = {{LLM_ARCH_MELLUM}, tarn_arch_make<tarn_model_mellum>};
