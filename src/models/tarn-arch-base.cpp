// The graph entry every architecture class shares, and the weight and graph helpers and decoder
// recipes that classes of several families use.
#include "tarn-arch-base.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// An input with no tensor to fill. It exists for can_reuse: the check made while building would
// not run again when a graph is reused, so this object repeats it on the new micro-batch.
struct pos_table_guard : llm_graph_input_i {
    explicit pos_table_guard(uint32_t n_rows) : n_rows(n_rows) {}
    uint32_t n_rows;

    // A micro-batch without positions passes. Negative positions are rejected before the cast,
    // which would otherwise turn them into huge unsigned numbers. With 512 rows, position 511 fits
    // and 512 does not.
    static bool fits(const tarn_ubatch & ub, uint32_t n_rows) {
        for (uint32_t i = 0; ub.pos != nullptr && i < ub.n_tokens; i++) {
            if (ub.pos[i] < 0 || (uint32_t) ub.pos[i] >= n_rows) {
                return false;
            }
        }
        return true;
    }
    void set_input(const tarn_ubatch * ubatch) override { (void) ubatch; }
    bool can_reuse(const llm_graph_params & params) override { return fits(params.ubatch, n_rows); }
};

}   // namespace

// Runs the architecture's own build_graph first, because the steps after it add to the graph that
// call produced. The on_graph_built hook comes last, while the graph context is still alive; the
// context is destroyed when this method returns.
void tarn_arch_graph_slots::build_graph_direct(const llm_graph_params & params) const {
    std::unique_ptr<llm_graph_context> g = build_graph(params);
    const tarn_model & m = *params.model;
    g->build_pooling(m.cls, m.cls_b, m.cls_out, m.cls_out_b, m.cls_norm);
    g->build_logits_output();
    g->build_sampling();
    g->build_dense_out(m.dense_2_out_layers, m.dense_2_out_layers_b, m.dense_3_out_layers);
    g->build_layer_inp_capture();
    g->build_nextn_capture();
    on_graph_built();
}

// Inverts tarn_model_type_name by trying codes upward from 1 and comparing text, so codes need no
// second table. A label that matches nothing gives 0, the same code as "?B".
uint32_t tarn_model_type_code(const char * label) {
    // Codes past the table read "?B" like code 0, so the scan stops at the first of those.
    if (std::strcmp(label, "?B") == 0) {
        return 0;
    }
    for (uint32_t code = 1; code < 1024; code++) {
        const char * name = tarn_model_type_name(code);
        if (std::strcmp(name, label) == 0) {
            return code;
        }
        if (std::strcmp(name, "?B") == 0) {
            break;
        }
    }
    return 0;
}

// The first entry with the given layer count wins. With a table of {32, "7B"}, 32 layers give the
// code of "7B" and 33 layers give 0; a label without a code also ends up as 0.
uint32_t tarn_size_label(uint32_t n_layer, std::initializer_list<std::pair<uint32_t, const char *>> table) {
    for (const auto & e : table) {
        if (e.first == n_layer) {
            return tarn_model_type_code(e.second);
        }
    }
    return 0;
}

// Fills in the model's architecture so that callers name just the tensor, its suffix and its
// block. A bid of -1 is used for tensors that belong to the model rather than to a block.
struct nabla_tensor * tarn_arch_tensor(tarn_model_base * model, tarn_tensor_id id, const char * suffix, int bid,
                                       const std::vector<int64_t> & ne, int flags) {
    return tarn_model_create_tensor(model, {model->arch, id, suffix, bid, -1}, ne, flags);
}

// A model with its own head loads it. Otherwise the optional lookup yields null and the token
// table is requested again, marked as a duplicate, to act as the head.
void tarn_create_tied_output(tarn_model_base * model, int64_t n_embd, int64_t n_vocab) {
    model->output =
        tarn_arch_tensor(model, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, model->TENSOR_NOT_REQUIRED);
    if (model->output == nullptr) {
        model->output =
            tarn_arch_tensor(model, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, model->TENSOR_DUPLICATED);
    }
}

void tarn_create_rope_factors(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_rot) {
    // Block 0 asks for the factors as an ordinary optional tensor; later blocks add the duplicate
    // flag because they name the same data again. Being optional, the layer's pointers can end up
    // null.
    const int flags = model->TENSOR_NOT_REQUIRED | (il != 0 ? model->TENSOR_DUPLICATED : 0);
    if (model->hparams.rope_scaling_type_train == TARN_ROPE_SCALING_TYPE_LONGROPE) {
        // One factor per rotated pair of dimensions, so n_rot = 128 means 64 entries. LongRoPE
        // needs two sets, while other scaling types use the single rope_freqs.
        layer.rope_long = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il, {n_rot / 2}, flags);
        layer.rope_short = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il, {n_rot / 2}, flags);
    } else {
        layer.rope_freqs = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FREQS, "weight", il, {n_rot / 2}, flags);
    }
}

// Expert weights are stacked along a third dimension, one slice per expert. The expert gate is
// optional and may come back null, while up, down and the router are required. The shared expert
// is created only for a positive n_ff_shexp.
void tarn_create_routed_experts(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_ff, int64_t n_ff_shexp) {
    const int64_t n_embd = model->hparams.n_embd;
    const int64_t n_expert = model->hparams.n_expert;
    const int NR = model->TENSOR_NOT_REQUIRED;
    layer.ffn_gate_inp = tarn_arch_tensor(model, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
    layer.ffn_gate_exps = tarn_arch_tensor(model, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff, n_expert}, NR);
    layer.ffn_down_exps = tarn_arch_tensor(model, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
    layer.ffn_up_exps = tarn_arch_tensor(model, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff, n_expert});
    if (n_ff_shexp > 0) {
        layer.ffn_gate_shexp = tarn_arch_tensor(model, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_shexp});
        layer.ffn_up_shexp = tarn_arch_tensor(model, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_shexp});
        layer.ffn_down_shexp = tarn_arch_tensor(model, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_shexp, n_embd});
    }
}

// For models whose heads together span exactly n_embd, which is why the output projection is
// square. Keys take the value width, and widths come from layer 0 for all layers. The head size
// n_out is separate from the vocabulary size, so it need not produce one value per token id.
void tarn_create_square_attn_weights(tarn_model_base * model, int64_t n_out) {
    const tarn_hparams & hp = model->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa(0);
    model->tok_embd = tarn_arch_tensor(model, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, model->vocab.n_tokens()});
    model->output_norm = tarn_arch_tensor(model, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    model->output = tarn_arch_tensor(model, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_out});
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = model->layers[il];
        layer.attn_norm = tarn_arch_tensor(model, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(model, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(model, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(model, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_dense_ffn(model, layer, il, hp.n_ff(0));
    }
}

// Builds attention inputs that work on the compressed key-value vector directly. Instead of
// expanding it into keys with a per-head matrix, the matrix is applied to the query, which gives
// the same dot products. The positional parts are joined on afterwards, in the same place for Q
// and K.
tarn_mla_absorbed_qkv tarn_build_mla_absorbed_qkv(const llm_graph_context & g, struct nabla_tensor * wk_b,
                                                  struct nabla_tensor * q_nope, struct nabla_tensor * q_pe,
                                                  struct nabla_tensor * kv, struct nabla_tensor * k_pe, int il,
                                                  const char * prefix) {
    struct nabla_context * ctx = g.ctx0;
    const std::string pre = prefix;
    auto name = [&](struct nabla_tensor * t, const char * n) { g.cb(t, (pre + n).c_str(), il); };
    tarn_mla_absorbed_qkv r;
    // Moves heads to the third dimension so that the matrix product pairs each head's queries with
    // that head's slice of wk_b; the second permute restores the head-before-token order.
    struct nabla_tensor * t = nabla_permute(ctx, q_nope, 0, 2, 1, 3);
    name(t, "q_nope_perm");
    t = nabla_mul_mat(ctx, wk_b, t);
    name(t, "q_nope_absorbed");
    t = nabla_permute(ctx, t, 0, 2, 1, 3);
    name(t, "q_nope_absorbed_perm");
    r.Q = nabla_concat(ctx, t, q_pe, 0);
    name(r.Q, "Qcur");
    // A single head of width kv->ne[0] per token. The keys below start with this same tensor, so
    // what is stored per token is the compressed vector plus the positional key.
    r.V = nabla_reshape_3d(ctx, kv, kv->ne[0], 1, kv->ne[1]);
    name(r.V, "kv_cmpr_reshape");
    // The order must mirror Q: compressed part first, positional part second. Swapping one side
    // alone would multiply unrelated dimensions.
    r.K = nabla_concat(ctx, r.V, k_pe, 0);
    name(r.K, "Kcur");
    name(r.V, "Vcur");
    return r;
}

// Creates the attention weights and the feed-forward norm; the feed-forward matrices are left to
// the caller. The heads' total width n_q may differ from n_embd, so 32 heads of 128 give an output
// projection from 4096 back to n_embd. The Q and K norms span one head, not the whole row.
void tarn_create_qk_norm_attn_weights(tarn_model_base * model, tarn_layer & layer, int il) {
    const tarn_hparams & hp = model->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_q = n_embd_head_k * hp.n_head(0);
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa(0);
    layer.attn_norm = tarn_arch_tensor(model, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
    create_tensor_qkv(model, layer, il, n_embd, n_q, n_embd_v_gqa, n_embd_v_gqa, 0);
    layer.wo = tarn_arch_tensor(model, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
    layer.attn_k_norm = tarn_arch_tensor(model, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
    layer.attn_q_norm = tarn_arch_tensor(model, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
    layer.ffn_norm = tarn_arch_tensor(model, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
}

// Like tarn_create_qk_norm_attn_weights, with two additions returned through the reference
// parameters because they are not stored in the layer here. The feed-forward norm is left to the
// caller.
void tarn_create_gated_attn_weights(tarn_model_base * model, tarn_layer & layer, int il,
                                    struct nabla_tensor *& post_norm, struct nabla_tensor *& gate) {
    const tarn_hparams & hp = model->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t hk = hp.n_embd_head_k(0);
    const int64_t n_q = hk * hp.n_head(0);
    layer.attn_norm = tarn_arch_tensor(model, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
    post_norm = tarn_arch_tensor(model, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
    create_tensor_qkv(model, layer, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
    layer.wo = tarn_arch_tensor(model, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
    layer.attn_q_norm = tarn_arch_tensor(model, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
    layer.attn_k_norm = tarn_arch_tensor(model, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
    // Projects to n_q rather than n_embd, because the gate multiplies the joined heads before the
    // output projection, as tarn_decoder_layers does with its attn_gate.
    gate = tarn_arch_tensor(model, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, n_q});
}

// Differs from tarn_create_routed_experts in that the expert gate and the shared expert are
// required, and a bias with one value per expert is handed back through exp_probs_b.
void tarn_create_biased_expert_layer(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_ff_exp,
                                     int64_t n_ff_shexp, struct nabla_tensor *& exp_probs_b) {
    const int64_t n_embd = model->hparams.n_embd;
    const int64_t n_expert = model->hparams.n_expert;
    layer.ffn_gate_inp = tarn_arch_tensor(model, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
    exp_probs_b = tarn_arch_tensor(model, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
    layer.ffn_gate_exps = tarn_arch_tensor(model, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
    layer.ffn_up_exps = tarn_arch_tensor(model, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
    layer.ffn_down_exps = tarn_arch_tensor(model, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
    layer.ffn_gate_shexp = tarn_arch_tensor(model, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_shexp});
    layer.ffn_up_shexp = tarn_arch_tensor(model, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_shexp});
    layer.ffn_down_shexp = tarn_arch_tensor(model, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_shexp, n_embd});
}

// Stores the state after the last layer in slot n_layer, provided the result has that many slots.
// This happens before the row selection, so the recorded tensor keeps the rows inpL came with.
struct nabla_tensor * tarn_record_final_layer_inp(llm_graph_context & g, struct nabla_tensor * inpL,
                                                  struct nabla_tensor * out_ids) {
    if ((size_t) g.n_layer < g.res->t_layer_inp.size()) {
        g.res->t_layer_inp[g.n_layer] = inpL;
    }
    if (out_ids != nullptr) {
        inpL = nabla_get_rows(g.ctx0, inpL, out_ids);
    }
    return inpL;
}

struct nabla_tensor * tarn_build_shexp_layer_ffn(const llm_graph_context & g, struct nabla_tensor * cur,
                                                 struct nabla_tensor * inpL, struct nabla_tensor * out_ids,
                                                 struct nabla_tensor * exp_probs_b, bool keep_rows, int il) {
    // Both operands of the residual must lose the same rows, or the addition below would not
    // match. With keep_rows set the caller has to select the output rows itself later.
    if (il == g.n_layer - 1 && out_ids != nullptr && !keep_rows) {
        cur = nabla_get_rows(g.ctx0, cur, out_ids);
        inpL = nabla_get_rows(g.ctx0, inpL, out_ids);
    }
    struct nabla_tensor * ffn_inp = nabla_add(g.ctx0, cur, inpL);
    g.cb(ffn_inp, "ffn_inp", il);
    cur = g.build_norm(ffn_inp, g.model->layers[il].ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "ffn_norm", il);
    // The first n_layer_dense_lead layers use an ordinary feed-forward; from there on the experts
    // take over. With a lead of 3, layers 0 to 2 are dense.
    if (il < (int) g.hparams.n_layer_dense_lead) {
        cur = tarn_build_dense_ffn(g, cur, il);
    } else {
        cur = tarn_build_shared_expert_ffn(g, cur, il, exp_probs_b, g.hparams.expert_weights_norm,
                                           (int32_t) g.hparams.expert_gating_func);
    }
    cur = g.build_cvec(nabla_add(g.ctx0, cur, ffn_inp), il);
    g.cb(cur, "l_out", il);
    return cur;
}

// Checks layer 0 only. Equal key and value head sizes let the graph use a single head size, and
// check_rot adds that rotation covers the whole head.
void tarn_require_head_sizes(const llm_graph_context & g, bool check_rot) {
    const int64_t n_embd_head = g.hparams.n_embd_head_v(0);
    if (n_embd_head != (int64_t) g.hparams.n_embd_head_k(0)) {
        throw std::runtime_error("n_embd_head == hparams.n_embd_head_k()");
    }
    if (check_rot && n_embd_head != g.n_rot) {
        throw std::runtime_error("n_embd_head == n_rot");
    }
}

tarn_rope_params tarn_layer_attn_params_ctx_freq(const tarn_model_base & model, const tarn_rope_cparams & cp,
                                                 uint32_t il) {
    // The qualified call runs the base class version whatever the model's dynamic type, so an
    // override can use this helper without calling itself. The two frequency fields are then
    // replaced with the context-wide values.
    tarn_rope_params rp = model.tarn_model_base::layer_attn_params(cp, il);
    rp.freq_base = cp.rope_freq_base;
    rp.freq_scale = cp.rope_freq_scale;
    return rp;
}

// Fails with the architecture's name before any cache input is built on a null memory context.
void tarn_require_memory(const llm_graph_context & g) {
    if (g.mctx == nullptr) {
        throw std::runtime_error(std::string(tarn_arch_name(g.model->arch)) + " graph needs a KV cache");
    }
}

void tarn_graph_require(bool ok, const char * expr) {
    if (!ok) {
        throw std::runtime_error(std::string("NABLA_ASSERT(") + expr + ") failed");
    }
}

// Checks the current micro-batch at once, then registers a guard so that a later micro-batch with
// a position past the table forces a new build, where this check throws.
void tarn_guard_pos_table(llm_graph_context & g, uint32_t n_rows, const char * who) {
    if (!pos_table_guard::fits(g.ubatch, n_rows)) {
        throw std::runtime_error(std::string(who) + ": position beyond the " + std::to_string(n_rows) +
                                 "-row position table");
    }
    g.res->add_input(std::make_unique<pos_table_guard>(n_rows));
}

// Adds the attention residual, then runs a normed SiLU-gated feed-forward with its own residual.
// It applies no control vector and does not name the sum, so that remains with the caller.
struct nabla_tensor * tarn_build_swiglu_block(llm_graph_context & g, const tarn_layer & layer,
                                              struct nabla_tensor * attn, struct nabla_tensor * residual, int il) {
    struct nabla_tensor * ffn_inp = nabla_add(g.ctx0, attn, residual);
    g.cb(ffn_inp, "ffn_inp", il);
    struct nabla_tensor * cur = g.build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "ffn_norm", il);
    cur = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                      nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(cur, "ffn_out", il);
    return nabla_add(g.ctx0, cur, ffn_inp);
}

// ---- the decoder recipe ----

struct nabla_tensor * tarn_decoder_swiglu(const llm_graph_context & g, const tarn_decoder_recipe & r,
                                          struct nabla_tensor * cur, int il) {
    // Bias and scale tensors are passed on only when the recipe asks for them, so a layer may hold
    // some that the graph leaves out.
    const tarn_layer & layer = g.model->layers[il];
    const bool b = r.ffn_biases;
    const bool s = r.ffn_scales;
    cur = g.build_ffn(cur, layer.ffn_up, b ? layer.ffn_up_b : nullptr, s ? layer.ffn_up_s : nullptr, layer.ffn_gate,
                      b ? layer.ffn_gate_b : nullptr, s ? layer.ffn_gate_s : nullptr, layer.ffn_down,
                      b ? layer.ffn_down_b : nullptr, s ? layer.ffn_down_s : nullptr, nullptr, LLM_FFN_SILU,
                      LLM_FFN_PAR, il);
    g.cb(cur, "ffn_out", il);
    return cur;
}

struct nabla_tensor * tarn_decoder_layers(llm_graph_context & g, const tarn_decoder_recipe & r,
                                          struct nabla_tensor ** out_ids) {
    const tarn_model & model = *g.model;
    struct nabla_context * ctx0 = g.ctx0;
    if (r.check_heads) {
        tarn_require_head_sizes(g, r.check_rot);
    }
    if (r.attn != tarn_decoder_attn::no_cache) {
        tarn_require_memory(g);
    }
    // Zero means "not set" for the recipe's head size, and the value head size of layer 0 is used
    // instead. The same convention applies to embd_scale and kq_scale below.
    const int64_t n_embd_head0 = r.n_embd_head != 0 ? r.n_embd_head : (int64_t) g.hparams.n_embd_head_v(0);
    const int64_t n_embd = g.n_embd;

    struct nabla_tensor * inp = g.build_inp_embd(model.tok_embd, r.token_scale, r.allow_host_rows);
    if (r.embd_scale != 0.0f) {
        inp = nabla_scale(ctx0, inp, r.embd_scale);
        g.cb(inp, "inp_embd_scaled", -1);
    }
    // Without positions inp_pos stays null, and the rotate test in the layer loop then turns
    // rotation off for all layers.
    struct nabla_tensor * inp_pos = r.positions ? g.build_inp_pos() : nullptr;
    struct nabla_tensor * inp_attn_scale =
        r.temperature != tarn_decoder_temperature::none ? g.build_inp_attn_scale() : nullptr;
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_no_cache * inp_nc = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    // Exactly one of the three inputs gets created, and the matching switch inside the loop uses
    // that one; the other two pointers remain null.
    switch (r.attn) {
        case tarn_decoder_attn::kv: inp_kv = g.build_attn_inp_kv(); break;
        case tarn_decoder_attn::no_cache: inp_nc = g.build_attn_inp_no_cache(); break;
        case tarn_decoder_attn::iswa: inp_iswa = g.build_attn_inp_kv_iswa(); break;
    }
    // Lets an architecture replace the embeddings before the first layer, for example to add
    // learned positions. When the recipe has no positions, the hook receives a null inp_pos.
    if (r.embd) {
        inp = r.embd(inp, inp_pos);
    }
    struct nabla_tensor * inp_out_ids = g.build_inp_out_ids();
    if (out_ids != nullptr) {
        *out_ids = inp_out_ids;
    }
    const float kq_scale0 = r.kq_scale != 0.0f ? r.kq_scale : 1.0f / std::sqrt((float) n_embd_head0);
    // with next-n output wanted, the last layer keeps every row and the reduction comes after it
    const bool keep_rows = r.nextn && g.cparams.embeddings_nextn && !g.cparams.embeddings_nextn_masked;

    // Rows wider than n_embd carry deepstack blocks after the main embedding.
    const int64_t n_deep = r.deepstack ? (int64_t) g.hparams.n_deepstack_layers : 0;
    struct nabla_tensor * inpL = inp;
    // Takes the first n_embd columns and keeps the full row stride, so no data moves. With n_embd
    // = 1024 and three deepstack blocks, rows are 4096 wide and the layers see columns 0 to 1023.
    if (inp->ne[0] != n_embd) {
        inpL = nabla_view_2d(ctx0, inp, n_embd, inp->ne[1], inp->nb[1], 0);
    }
    // Remembers the embeddings for recipes whose side branch reads them in every layer; inpL
    // itself moves on.
    struct nabla_tensor * embd_rows = inpL;

    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        const uint32_t ul = (uint32_t) il;
        const int64_t n_embd_head = r.layer_heads ? (int64_t) g.hparams.n_embd_head_k(ul) : n_embd_head0;
        const int64_t n_head = r.layer_heads ? (int64_t) g.hparams.n_head(ul) : g.n_head;
        const int64_t n_head_kv = r.layer_heads ? (int64_t) g.hparams.n_head_kv(ul) : g.n_head_kv;
        // A per-layer head size needs its own scale, unless the recipe fixed one, in which case
        // that value holds throughout. A head of 64 gives 1/8 and one of 256 gives 1/16.
        const float kq_scale = r.layer_heads && r.kq_scale == 0.0f ? 1.0f / std::sqrt((float) n_embd_head) : kq_scale0;
        // Taken at the top of the loop, before the last layer drops rows, so the recorded inputs
        // still cover the whole micro-batch.
        if (r.record_layer_inp && (size_t) il < g.res->t_layer_inp.size()) {
            g.res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = inpL;
        if (r.attn_norm) {
            cur = g.build_norm(inpL, layer.attn_norm, r.norm_bias ? layer.attn_norm_b : nullptr, r.norm, il);
            g.cb(cur, "attn_norm", il);
        }
        // The gate is projected from the same input as Q, K and V, but it is kept aside and used
        // after attention.
        struct nabla_tensor * gate = nullptr;
        if (r.attn_gate != nullptr) {
            gate = g.build_lora_mm((*r.attn_gate)[il], cur);
            g.cb(gate, "attn_gate_proj", il);
        }

        llm_graph_qkv qkv;
        struct nabla_tensor * Q = nullptr;
        struct nabla_tensor * K = nullptr;
        struct nabla_tensor * V = nullptr;
        // This mode normalises Q and K while the heads still lie side by side in one row, so the
        // norm spans the joined width. Splitting into heads has to wait until afterwards.
        if (r.qk_norm == tarn_decoder_qk_norm::width) {
            g.build_qkv(qkv, layer, cur, n_embd_head, n_head, n_embd_head, n_head_kv, n_embd_head, n_head_kv, il,
                        false);
            g.cb(qkv.Q, "Qcur", il);
            g.cb(qkv.K, "Kcur", il);
            g.cb(qkv.V, "Vcur", il);
            Q = g.build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(Q, "Qcur_normed", il);
            K = g.build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(K, "Kcur_normed", il);
            Q = nabla_reshape_3d(ctx0, Q, n_embd_head, n_head, g.n_tokens);
            K = nabla_reshape_3d(ctx0, K, n_embd_head, n_head_kv, g.n_tokens);
            V = nabla_reshape_3d(ctx0, qkv.V, n_embd_head, n_head_kv, g.n_tokens);
        } else {
            g.build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
            Q = qkv.Q;
            K = qkv.K;
            V = qkv.V;
            // The held mode normalises Q or K where the layer actually has the weight, and tests
            // the two separately. The head mode applies both norms without looking.
            const bool held = r.qk_norm == tarn_decoder_qk_norm::head_held;
            if (r.qk_norm == tarn_decoder_qk_norm::head || (held && layer.attn_q_norm != nullptr)) {
                Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                g.cb(Q, "Qcur_normed", il);
            }
            if (r.qk_norm == tarn_decoder_qk_norm::head || (held && layer.attn_k_norm != nullptr)) {
                K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                g.cb(K, "Kcur_normed", il);
            }
        }
        if (r.qk) {
            r.qk(Q, K, il);
        }
        // A recipe without a rope callback rotates every layer; with one, the callback decides
        // layer by layer.
        const bool rotate = inp_pos != nullptr && (!r.rope || r.rope(il));
        if (rotate) {
            Q = g.build_rope(Q, inp_pos, il);
            K = g.build_rope(K, inp_pos, il);
        } else if (r.temperature == tarn_decoder_temperature::unrotated) {
            // the per-token temperature, broadcast over heads and head dimensions
            Q = nabla_mul(ctx0, Q, inp_attn_scale);
        }
        g.cb(Q, r.q_rope_name, il);
        g.cb(K, r.k_rope_name, il);
        g.cb(V, "Vcur", il);
        // Tied to rotate, so in this mode a layer that skips rotation also skips the Q and K
        // norms.
        if (r.qk_norm == tarn_decoder_qk_norm::after_rope && rotate) {
            Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(Q, "Qcur_normed", il);
            g.cb(K, "Kcur_normed", il);
        }
        // Must follow the norms: an RMS norm divides out the size of its input, so a temperature
        // applied earlier would be lost.
        if (r.temperature == tarn_decoder_temperature::all) {
            Q = nabla_mul(ctx0, Q, inp_attn_scale);
            g.cb(Q, "Qcur_attn_temp_scaled", il);
        }
        if (r.q) {
            Q = r.q(Q, il);
        }
        // with a gate the output projection comes after it
        struct nabla_tensor * wo = gate != nullptr ? nullptr : layer.wo;
        // The projection's scale is withheld together with the projection itself; both are used
        // after the gate instead.
        struct nabla_tensor * wo_s = gate != nullptr ? nullptr : layer.wo_s;
        struct nabla_tensor * bo = r.attn_out_bias ? layer.bo : nullptr;
        struct nabla_tensor * sinks = r.sinks != nullptr ? (*r.sinks)[il] : nullptr;
        switch (r.attn) {
            case tarn_decoder_attn::kv:
                cur = g.build_attn(inp_kv, wo, bo, wo_s, Q, K, V, nullptr, sinks, nullptr, kq_scale, il);
                break;
            case tarn_decoder_attn::no_cache:
                cur = g.build_attn_no_cache(inp_nc, wo, bo, wo_s, Q, K, V, nullptr, sinks, nullptr, kq_scale, il);
                break;
            case tarn_decoder_attn::iswa:
                cur = g.build_attn_iswa(inp_iswa, wo, bo, wo_s, Q, K, V, nullptr, sinks, nullptr, kq_scale, il);
                break;
        }
        if (r.name_attn_out) {
            g.cb(cur, "attn_out", il);
        }
        // The sigmoid keeps the gate between 0 and 1, and it scales the joined heads element by
        // element. The output projection that attention skipped is applied to the gated result.
        if (gate != nullptr) {
            gate = nabla_sigmoid(ctx0, gate);
            g.cb(gate, "attn_gate_sig", il);
            cur = nabla_mul(ctx0, cur, gate);
            g.cb(cur, "attn_gated", il);
            cur = g.build_lora_mm(layer.wo, cur, layer.wo_s);
            g.cb(cur, "attn_o_proj", il);
        }
        // Past this point the last layer works on the requested rows alone, so with 512 tokens and
        // one output its feed-forward handles one row. Everything added later must shrink too: the
        // residual and, if the side branch reads it, the saved embeddings.
        if (il == g.n_layer - 1 && inp_out_ids != nullptr && !keep_rows) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
            if (r.side_from_embd) {
                embd_rows = nabla_get_rows(ctx0, embd_rows, inp_out_ids);
            }
        }
        if (r.attn_post_norm != nullptr) {
            cur = g.build_norm(cur, (*r.attn_post_norm)[il], nullptr, LLM_NORM_RMS, il);
            g.cb(cur, r.attn_post_norm_name, il);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        g.cb(ffn_inp, r.ffn_inp_name, il);
        cur = ffn_inp;
        if (r.ffn_pre_norm) {
            // A recipe can bring its own norm weights per layer; otherwise the layer's ffn_norm is
            // used. Without a pre-norm, the feed-forward gets the raw sum.
            struct nabla_tensor * fnorm = r.ffn_norm != nullptr ? (*r.ffn_norm)[il] : layer.ffn_norm;
            cur = g.build_norm(ffn_inp, fnorm, r.norm_bias ? layer.ffn_norm_b : nullptr, r.norm, il);
            g.cb(cur, r.ffn_norm_name, il);
        }
        cur = r.ffn ? r.ffn(cur, il) : tarn_decoder_swiglu(g, r, cur, il);
        if (r.ffn_out_name != nullptr) {
            g.cb(cur, r.ffn_out_name, il);
        }
        if (r.ffn_post_norm != nullptr) {
            // Some recipes label this norm without a layer number, in which case -1 goes to both
            // the norm and the callback; the weight is still that of layer il.
            const int il_post = r.ffn_post_norm_indexed ? il : -1;
            cur = g.build_norm(cur, (*r.ffn_post_norm)[il], nullptr, LLM_NORM_RMS, il_post);
            g.cb(cur, r.ffn_post_norm_name, il_post);
        }
        cur = nabla_add(ctx0, cur, ffn_inp);
        if (r.ffn_sum_name != nullptr) {
            g.cb(cur, r.ffn_sum_name, il);
        }
        // The extra term comes from the original embeddings or from this layer's input. Either one
        // had its rows reduced along with cur, so the shapes agree in the last layer. The sum then
        // gets the same name again.
        if (r.side) {
            cur = nabla_add(ctx0, r.side(r.side_from_embd ? embd_rows : inpL, il), cur);
            if (r.ffn_sum_name != nullptr) {
                g.cb(cur, r.ffn_sum_name, il);
            }
        }
        // The control vector is applied after the side branch and before any deepstack block, so
        // that block is added unsteered.
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        if (il < n_deep) {
            // The deepstack checks at load keep this off the last layer, whose rows are reduced.
            struct nabla_tensor * ds = nabla_view_2d(ctx0, inp, n_embd, inp->ne[1], inp->nb[1],
                                                     (size_t) (il + 1) * n_embd * nabla_element_size(inp));
            // Layer il takes block il + 1, since block 0 is the main embedding. With n_embd =
            // 1024, layer 0 adds columns 1024 to 2047 and layer 1 adds columns 2048 to 3071.
            cur = nabla_add(ctx0, cur, ds);
            g.cb(cur, "deepstack_out", il);
        }
        inpL = cur;
    }
    // Publishes the state before the final norm. If the last layer kept its rows, t_h_nextn has
    // all of them and only the returned tensor is reduced; otherwise both hold the rows already
    // selected.
    if (r.nextn) {
        g.res->t_h_nextn = inpL;
        if (keep_rows && inp_out_ids != nullptr) {
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
    }
    return inpL;
}

// Publishes t_embd after the final norm, so embeddings read from the result are normalised.
struct nabla_tensor * tarn_decoder_norm(llm_graph_context & g, struct nabla_tensor * cur,
                                        const tarn_decoder_recipe & r) {
    const tarn_model & model = *g.model;
    cur = g.build_norm(cur, model.output_norm, r.norm_bias ? model.output_norm_b : nullptr, r.norm, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    return cur;
}

// Runs the layers, the final norm and then the head. A recipe without a head stops at the
// embeddings and leaves t_logits unset here.
void tarn_decoder(llm_graph_context & g, const tarn_decoder_recipe & r) {
    struct nabla_tensor * cur = tarn_decoder_norm(g, tarn_decoder_layers(g, r), r);
    if (r.head) {
        tarn_qwen_head(g, cur, r.output_bias ? g.model->output_b : nullptr, true);
    }
}

tarn_moe_decoder_recipe tarn_swiglu_decoder_recipe(const llm_graph_context & g) {
    tarn_moe_decoder_recipe r;
    r.check_rot = true;
    r.allow_host_rows = true;
    r.ffn_out_name = "ffn_out";
    // The callback captures g by reference, so the recipe must not outlive the graph context it
    // was made from. It does not name its result, which is why ffn_out_name is set above.
    r.ffn = [&g](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = g.model->layers[il];
        return g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                           nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    };
    return r;
}

// Norm, embeddings and head for recipes that end in tarn_decoder_layers. The rows are taken as
// they come, so any selection must have been done before.
void tarn_moe_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, int32_t norm) {
    const tarn_model & model = *g.model;
    struct nabla_tensor * cur = g.build_norm(inpL, model.output_norm, nullptr, norm, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

// Here the next-token state is the normalised one, and it replaces whatever t_h_nextn held before.
// It is stored ahead of the row selection so that it can cover more rows than the logits.
void tarn_nextn_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, struct nabla_tensor * out_ids,
                               bool keep_rows, bool adapters, int32_t norm) {
    struct nabla_tensor * h = g.build_norm(inpL, g.model->output_norm, nullptr, norm, -1);
    g.cb(h, "h_nextn", -1);
    g.res->t_h_nextn = h;
    // keep_rows must say whether the layers left all rows in place. Selecting again from rows
    // already reduced would use micro-batch row numbers on a shorter tensor.
    if (keep_rows && out_ids != nullptr) {
        h = nabla_get_rows(g.ctx0, h, out_ids);
    }
    g.cb(h, "result_norm", -1);
    g.res->t_embd = h;
    struct nabla_tensor * logits =
        adapters ? g.build_lora_mm(g.model->output, h, g.model->output_s) : nabla_mul_mat(g.ctx0, g.model->output, h);
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
}

// Ends a prediction head: norm, state for the next step, row selection, logits. There is no
// keep_rows flag, so cur must still have its full rows whenever out_ids is given. The norm_il
// argument affects nothing but a callback label.
void tarn_nextn_head_output(llm_graph_context & g, const tarn_layer & layer, struct nabla_tensor * head_norm,
                            struct nabla_tensor * cur, struct nabla_tensor * out_ids, int il, int norm_il,
                            const char * who, int32_t norm_kind, float logit_scale) {
    const std::string w(who);
    // A layer without its own head norm borrows the model's output norm; with neither, building
    // fails.
    struct nabla_tensor * head_norm_w = head_norm != nullptr ? head_norm : g.model->output_norm;
    tarn_graph_require(
        head_norm_w != nullptr,
        ("head_norm_w && \"" + w + " MTP: missing both nextn.shared_head_norm and output_norm\"").c_str());
    cur = g.build_norm(cur, head_norm_w, nullptr, norm_kind, il);
    g.cb(cur, "h_nextn", il);
    g.res->t_h_nextn = cur;
    if (out_ids != nullptr) {
        cur = nabla_get_rows(g.ctx0, cur, out_ids);
    }
    g.cb(cur, "mtp_shared_head_norm", norm_il);
    // The weight and its scale are chosen together, so a head of the layer's own is not paired
    // with the model's scale.
    const bool own_head = layer.nextn_shared_head_head != nullptr;
    struct nabla_tensor * head_w = own_head ? layer.nextn_shared_head_head : g.model->output;
    struct nabla_tensor * head_s = own_head ? layer.nextn_shared_head_head_s : g.model->output_s;
    tarn_graph_require(
        head_w != nullptr,
        ("head_w && \"" + w + " MTP: missing LM head (nextn.shared_head_head or model.output)\"").c_str());
    cur = g.build_lora_mm(head_w, cur, head_s);
    // Zero means no scaling, not a multiplication by zero.
    if (logit_scale != 0.0f) {
        cur = nabla_scale(g.ctx0, cur, logit_scale);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

// Both counts must be positive, and the used count is checked for layer 0. The optional name is
// appended to the message so that the failing architecture can be told apart.
void tarn_require_experts(const tarn_hparams & hparams, const char * who) {
    const std::string tail = who != nullptr ? std::string(" for ") + who : std::string();
    if (hparams.n_expert == 0) {
        throw std::runtime_error("n_expert must be > 0" + tail);
    }
    if (hparams.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0" + tail);
    }
}

// ---- the input of a next-token-prediction head ----

struct nabla_tensor * tarn_build_mtp_input(llm_graph_context & g, struct nabla_tensor * tok_table, int il,
                                           struct nabla_tensor *& tok, int64_t n_embd_state) {
    // The branch below picks tokens or embeddings for the whole micro-batch, so a batch that mixes
    // them has no valid path here.
    if (g.ubatch.is_mixed()) {
        throw std::runtime_error("mixed token/embd ubatch is not supported here");
    }
    // The incoming hidden state may have another width than this model, as when it comes from a
    // different one; zero or less selects g.n_embd.
    const int64_t n_state = n_embd_state > 0 ? n_embd_state : g.n_embd;
    auto inp = std::make_unique<llm_graph_input_embd_h>((int64_t) g.hparams.n_embd_inp(), n_state);
    if (g.ubatch.token != nullptr) {
        inp->tokens = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_I32, g.n_tokens);
        nabla_set_input(inp->tokens);
        // a table stored rotated gives rows the head must see as the trunk sees them
        tok = g.apply_input_rotation(nabla_get_rows(g.ctx0, tok_table, inp->tokens), tok_table);
    } else {
        // With no token ids the caller's vectors are used as they are, at the input width the
        // hyperparameters give, and skip the table lookup and its rotation.
        inp->embd = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, inp->n_embd, g.n_tokens);
        nabla_set_input(inp->embd);
        tok = inp->embd;
    }
    g.cb(tok, "mtp_tok_embd", il);
    // Has to run while inp is still owned here: the call gets the raw pointer, h_rows is inspected
    // right after, and the move below leaves inp empty.
    struct nabla_tensor * h = g.build_inp_mtp_h(inp.get(), n_state);
    if (inp->h_rows == nullptr) {
        inp->h = h;   // given with the batch rather than gathered from the source context
    }
    g.res->add_input(std::move(inp));
    return h;
}

// Normalises token embedding and hidden state separately, joins them along the width and projects
// the pair back with nextn_eh_proj. Two inputs of 1024 make a projection input of 2048.
struct nabla_tensor * tarn_build_nextn_join(const llm_graph_context & g, const tarn_layer & layer,
                                            struct nabla_tensor * enorm, struct nabla_tensor * hnorm,
                                            struct nabla_tensor * tok, struct nabla_tensor * h, int il,
                                            int32_t norm_kind) {
    struct nabla_tensor * hn = g.build_norm(h, hnorm, nullptr, norm_kind, il);
    g.cb(hn, "mtp_hnorm", il);
    struct nabla_tensor * en = g.build_norm(tok, enorm, nullptr, norm_kind, il);
    g.cb(en, "mtp_enorm", il);
    // The embedding comes first and the state second. The projection weights are tied to that
    // order, so swapping the two would still build but give wrong results.
    struct nabla_tensor * cat = nabla_concat(g.ctx0, en, hn, 0);
    g.cb(cat, "mtp_concat", il);
    struct nabla_tensor * x = g.build_lora_mm(layer.nextn_eh_proj, cat, layer.nextn_eh_proj_s);
    g.cb(x, "mtp_eh_proj", il);
    return x;
}

// Norms sit on both sides of the feed-forward, and the attention output is normed before it joins
// the residual. The returned sum thus adds a normalised feed-forward result to an unnormalised
// residual.
struct nabla_tensor * tarn_build_plamo_sandwich_ffn(const llm_graph_context & g, const tarn_layer & layer,
                                                    struct nabla_tensor * attn_post_norm,
                                                    struct nabla_tensor * ffn_post_norm, struct nabla_tensor * cur,
                                                    struct nabla_tensor * inpL, int il, const char * ffn_norm_name) {
    cur = g.build_norm(cur, attn_post_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "attn_post_norm", il);
    struct nabla_tensor * residual = nabla_add(g.ctx0, cur, inpL);
    g.cb(residual, "attn_residual", il);
    cur = g.build_norm(residual, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, ffn_norm_name, il);
    // SwiGLU needs a gate half and a value half, and no gate tensor is passed, so the output of
    // ffn_up has to supply both.
    cur = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr, nullptr,
                      nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
    g.cb(cur, "ffn_out", il);
    cur = g.build_norm(cur, ffn_post_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "ffn_post_norm", il);
    return nabla_add(g.ctx0, cur, residual);
}

// Returns the feed-forward result without adding a residual, which is left to the caller. A layer
// with a router runs a dense block and an expert block side by side on the same input o and sums
// them; a layer without one runs the dense block alone.
struct nabla_tensor * tarn_build_gemma4_ffn(const llm_graph_context & g, const tarn_layer & layer,
                                            struct nabla_tensor * post_ffw_norm_1, struct nabla_tensor * pre_ffw_norm_2,
                                            struct nabla_tensor * gate_inp_scale, struct nabla_tensor * post_ffw_norm_2,
                                            struct nabla_tensor * ffn_post_norm, struct nabla_tensor * o, int il) {
    auto norm = [&](struct nabla_tensor * x, struct nabla_tensor * w, int jl) {
        return g.build_norm(x, w, nullptr, LLM_NORM_RMS, jl);
    };
    struct nabla_tensor * f = nullptr;
    if (layer.ffn_gate_inp != nullptr) {
        struct nabla_tensor * mlp = norm(o, layer.ffn_norm, il);
        g.cb(mlp, "ffn_norm_1", il);
        mlp = g.build_ffn(mlp, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                          layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        mlp = norm(mlp, post_ffw_norm_1, il);
        g.cb(mlp, "ffn_mlp", il);
        struct nabla_tensor * e_in = norm(o, pre_ffw_norm_2, il);
        g.cb(e_in, "ffn_norm_2", il);
        // The router does not see e_in: it gets o through a norm without weights, scaled by
        // 1/sqrt(n_embd) and then by a learned factor. For n_embd = 2304 the fixed scale is 1/48.
        struct nabla_tensor * logits = nabla_scale(g.ctx0, nabla_rms_norm(g.ctx0, o, g.hparams.f_norm_rms_eps),
                                                   1.0f / std::sqrt((float) g.n_embd));
        logits = g.build_lora_mm(layer.ffn_gate_inp, nabla_mul(g.ctx0, logits, gate_inp_scale));
        g.cb(logits, "ffn_moe_logits", il);
        // The router weight is passed as null because the finished logits are handed over instead.
        struct nabla_tensor * ex =
            g.build_moe_ffn(e_in, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                            g.n_expert, g.n_expert_used, LLM_FFN_GELU, true, 1.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX, il,
                            logits, layer.ffn_gate_up_exps);
        ex = norm(ex, post_ffw_norm_2, il);
        g.cb(ex, "ffn_moe", il);
        f = nabla_add(g.ctx0, mlp, ex);
        g.cb(f, "ffn_moe_combined", il);
    } else {
        struct nabla_tensor * n = norm(o, layer.ffn_norm, il);
        g.cb(n, "ffn_norm", il);
        f = g.build_ffn(n, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                        layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        g.cb(f, "ffn_out", il);
    }
    // One shared post-norm covers both branches, so in a router layer it acts on the sum of two
    // outputs that were already normed on their own.
    f = norm(f, ffn_post_norm, -1);
    g.cb(f, "ffn_post_norm", il);
    return f;
}

// Works on a copy of the recipe with nextn forced on, so the caller's recipe is unchanged. The
// tensor returned by tarn_decoder_layers is ignored: it may have lost rows, whereas
// tarn_nextn_decoder_output needs the full state and makes the selection itself.
void tarn_nextn_decoder(llm_graph_context & g, const tarn_decoder_recipe & r, bool adapters) {
    tarn_decoder_recipe rn = r;
    rn.nextn = true;
    struct nabla_tensor * out_ids = nullptr;
    tarn_decoder_layers(g, rn, &out_ids);
    // the stack left its last state in t_h_nextn, every row when next-n output is wanted unmasked
    const bool keep_rows = g.cparams.embeddings_nextn && !g.cparams.embeddings_nextn_masked;
    tarn_nextn_decoder_output(g, g.res->t_h_nextn, out_ids, keep_rows, adapters, r.norm);
}
