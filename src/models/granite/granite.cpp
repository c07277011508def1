// The Granite decoders "granite", "granitemoe" and "granite_swa": an embedding multiplier, a
// residual multiplier on both branches, a query-key multiplier in place of 1/sqrt(head size) and a
// logit divisor around pre-norm attention and SwiGLU or softmax-routed expert blocks. granite adds
// deepstack slices to chosen layers' inputs; granite_swa adds windowed layers, sinks and per-layer rope.
#include "granite.h"
#include "models/tarn/tarn.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>

// Reads the hyperparameters of three related decoders and builds their graphs through one shared
// layer stack. Each loader fills the scales and per-layer maps that the stack later consults, and
// a flag chosen by the graph constructor decides between the plain and the windowed cache. Within
// a layer, attention output and residual go to a common feed-forward routine that scales both
// branches and picks dense or expert weights by which tensors were loaded. The scale reader and
// the feed-forward wrapper have external linkage, so other Granite variants reuse them.
void tarn_granite_read_scales(tarn_hparams & hparams, tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
    ml.get_key(LLM_KV_RESIDUAL_SCALE, hparams.f_residual_scale, false);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale, false);
}

// Reads which deepstack slice, if any, is added to the input of each layer, and counts the
// distinct slices.
void tarn_granite_read_deepstack(tarn_hparams & hparams, tarn_model_loader & ml) {
    ml.get_arr(LLM_KV_DEEPSTACK_MAPPING, hparams.deepstack_mapping_arr, false);
    // Negative entries mean no slice and are skipped. The set counts a slice once even if several
    // layers use it: the map {-1, 0, 0, 1} gives a count of 2.
    std::unordered_set<int32_t> slices;
    for (int32_t d : hparams.deepstack_mapping_arr) {
        if (d >= 0) {
            slices.insert(d);
        }
    }
    hparams.n_deepstack_layers = (uint32_t) slices.size();
    for (int32_t d : slices) {
        // The cast is harmless because the set holds no negative numbers. With slices {0, 5} the
        // count is 2, and index 5 is refused.
        if ((uint32_t) d > hparams.n_deepstack_layers) {
            throw std::runtime_error("Invalid deepstack index: " + std::to_string(d) + " > " +
                                     std::to_string(hparams.n_deepstack_layers));
        }
    }
}

namespace {

// The key is optional. A width other than zero is what makes granite_ffn add the shared expert to
// the routed ones.
void read_shared_width(tarn_hparams & hparams, tarn_model_loader & ml) {
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
}

// The scaled branch plus the residual, then the scaled feed-forward branch and the control vector.
struct nabla_tensor * granite_ffn(const llm_graph_context & g, struct nabla_tensor * attn,
                                  struct nabla_tensor * residual, int il, bool swa_form) {
    // swa_form tells how the gate and up weights are stored: merged into one tensor when true,
    // separate when false. It does not change the order of scaling and summing.
    const tarn_layer & layer = g.model->layers[il];
    const float rs = g.hparams.f_residual_scale;
    // Zero stands for no multiplier, so the branch is added unscaled instead of being wiped out.
    if (rs != 0.0f) {
        attn = nabla_scale(g.ctx0, attn, rs);
    }
    struct nabla_tensor * ffn_inp = nabla_add(g.ctx0, attn, residual);
    g.cb(ffn_inp, "ffn_inp", il);
    struct nabla_tensor * cur = g.build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "ffn_norm", il);
    // The presence of the router weights, not the expert count, selects the expert path, so the
    // tensor loaders decide which block runs.
    if (layer.ffn_gate_inp != nullptr) {
        // In the merged form the gate and up experts arrive together in ffn_gate_up_exps;
        // otherwise that argument is null and the separate tensors are used.
        struct nabla_tensor * moe = g.build_moe_ffn(
            cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr, g.n_expert,
            g.n_expert_used, LLM_FFN_SILU, true, g.hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SOFTMAX, il,
            nullptr, swa_form ? layer.ffn_gate_up_exps : nullptr, nullptr, nullptr, 1e-5f);
        g.cb(moe, "ffn_moe_out", il);
        if (g.hparams.n_ff_shexp != 0) {
            // In the merged form ffn_up_shexp yields twice the shared width and SwiGLU splits the
            // result into gate and value. A shared width of 1024 gives 2048 columns, halved to the
            // 1024 that ffn_down_shexp expects. The other form runs a separate gate matrix in
            // parallel with up.
            struct nabla_tensor * sh =
                swa_form ? g.build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, nullptr, nullptr,
                                       nullptr, layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr,
                                       LLM_FFN_SWIGLU, LLM_FFN_SEQ, il)
                         : g.build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp,
                                       nullptr, layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr,
                                       layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(sh, "ffn_shexp", il);
            // Routed and shared outputs are summed before the residual scale below, so the scale
            // applies to both.
            moe = nabla_add(g.ctx0, moe, sh);
            g.cb(moe, "ffn_out", il);
        }
        cur = moe;
    } else {
        cur = g.build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, layer.ffn_gate_b,
                          layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_SILU,
                          LLM_FFN_PAR, il);
        g.cb(cur, "ffn_out", il);
    }
    if (rs != 0.0f) {
        cur = nabla_scale(g.ctx0, cur, rs);
    }
    // The second residual is ffn_inp from before the norm, so the norm affects the branch alone.
    cur = nabla_add(g.ctx0, cur, ffn_inp);
    g.cb(cur, "ffn_out", il);
    cur = g.build_cvec(cur, il);
    g.cb(cur, "l_out", il);
    return cur;
}

// The layer stack shared by both builders; `iswa` picks the windowed cache with sinks.
void granite_body(llm_graph_context & g, bool iswa) {
    const tarn_model & model = *g.model;
    struct nabla_context * ctx0 = g.ctx0;
    // One head size is used below to split query, key and value and to derive the default scale,
    // so the sizes are checked before anything is built.
    tarn_require_head_sizes(g, true);
    tarn_require_memory(g);
    const int64_t n_embd_head = g.hparams.n_embd_head_v(0);

    struct nabla_tensor * inpL = g.build_inp_embd(model.tok_embd, 1.0f, false);
    // without rope in any layer there is nothing to rotate by
    struct nabla_tensor * inp_pos = iswa || g.hparams.has_rope(0) ? g.build_inp_pos() : nullptr;
    // Exactly one of these two is set, according to iswa; the attention call below tests the same
    // flag and so never uses the null one.
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    if (iswa) {
        inp_iswa = g.build_attn_inp_kv_iswa();
    } else {
        inp_kv = g.build_attn_inp_kv();
    }
    struct nabla_tensor * inp_out_ids = g.build_inp_out_ids();
    // When no attention scale is given, a head size of 64 yields 1/8 = 0.125.
    const float kq_scale =
        g.hparams.f_attention_scale != 0.0f ? g.hparams.f_attention_scale : 1.0f / std::sqrt((float) n_embd_head);
    // The cast holds because tarn_model_granite_swa's graph is the one caller that passes true;
    // another caller doing so would need a model of that type.
    const auto * swa = iswa ? static_cast<const tarn_model_granite_swa *>(g.model) : nullptr;

    // Its own loop: both branches are scaled before their residual sums and deepstack rows join by a per-layer map.
    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        const int32_t d = g.hparams.deepstack_mapping_arr[il];
        // Layer 0 takes no extra slice, and nothing is added when the batch came without an
        // embedding input.
        if (il > 0 && d >= 0 && g.res->t_inp_embd != nullptr) {
            struct nabla_tensor * inp = g.res->t_inp_embd;
            // A row of the embedding input holds several slices of n_embd floats side by side. For
            // n_embd 2048 and slice 2 the view starts 2 * 2048 * 4 = 16384 bytes into each row,
            // and the stride nb[1] moves on by the full row.
            struct nabla_tensor * slice =
                nabla_view_2d(ctx0, inp, g.n_embd, g.n_tokens, inp->nb[1], (size_t) d * g.n_embd * sizeof(float));
            inpL = nabla_add(ctx0, inpL, slice);
            g.cb(inpL, "deepstack_in", il);
        }
        // Recorded after the deepstack sum, so the stored layer input includes the slice.
        if ((size_t) il < g.res->t_layer_inp.size()) {
            g.res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = g.build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        g.build_qkv_simple(qkv, layer, cur, n_embd_head, g.hparams.n_head(il), g.hparams.n_head_kv(il), il);
        // Only query and key are rotated; the value carries content, not position.
        struct nabla_tensor * Q = g.build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = g.build_rope(qkv.K, inp_pos, il);
        g.cb(Q, "Qcur", il);
        g.cb(K, "Kcur", il);
        g.cb(qkv.V, "Vcur", il);
        // The windowed call also passes this layer's sinks, one learned weight per head, which the
        // plain call leaves null.
        if (iswa) {
            cur = g.build_attn_iswa(inp_iswa, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, swa->attn_sinks[il],
                                    nullptr, kq_scale, il);
        } else {
            cur = g.build_attn(inp_kv, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale,
                               il);
        }
        g.cb(cur, "attn_out", il);
        // Selecting rows after the last attention saves feed-forward work for tokens whose output
        // nobody asked for. Both tensors are cut by the same ids because they are added together
        // next.
        if (il == g.n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        inpL = iswa ? tarn_build_granite_swa_ffn(g, cur, inpL, il) : tarn_build_granite_ffn(g, cur, inpL, il);
    }

    struct nabla_tensor * cur = g.build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    // The embedding result is taken before the output matrix, so it is the normed hidden state.
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    // The logit scale is a divisor, so a value of 8 multiplies the logits by 0.125.
    cur = nabla_scale(ctx0, cur, 1.0f / g.hparams.f_logit_scale);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

}   // namespace

// Entry point for layers with separate gate and up weights; the hybrid decoder calls it as well.
struct nabla_tensor * tarn_build_granite_ffn(const llm_graph_context & g, struct nabla_tensor * attn,
                                             struct nabla_tensor * residual, int il) {
    return granite_ffn(g, attn, residual, il, false);
}

// Entry point for the merged gate and up layout that tarn_model_granite_swa::load_arch_tensors
// creates.
struct nabla_tensor * tarn_build_granite_swa_ffn(const llm_graph_context & g, struct nabla_tensor * attn,
                                                 struct nabla_tensor * residual, int il) {
    return granite_ffn(g, attn, residual, il, true);
}

// ---- granite and granitemoe ----

void tarn_model_granite::load_arch_hparams(tarn_model_loader & ml) {
    tarn_granite_read_scales(hparams, ml);
    tarn_granite_read_deepstack(hparams, ml);
    // Without the key, rope is on for the whole model. The fill leaves no difference between
    // layers, which is why granite_body can decide on positions from layer 0.
    bool finetuned = true;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, finetuned, false);
    hparams.rope_finetuned = finetuned;
    hparams.rope_layers.fill(finetuned ? 1 : 0);
    const char * label = "?B";
    switch (hparams.n_layer()) {
        case 32: label = "3B"; break;
        // Three widths share a depth of 40, so the embedding size tells them apart; an unlisted
        // width keeps the unknown label.
        case 40:
            label = hparams.n_embd == 2048   ? "2B"
                    : hparams.n_embd == 2560 ? "3B"
                    : hparams.n_embd == 4096 ? "8B"
                                             : "?B";
            break;
        case 64: label = "30B"; break;
        default: break;
    }
    type = tarn_model_type_code(label);
    read_shared_width(hparams, ml);
}

// Neither the deepstack map nor the rope switch is read here, so both keep the values they already
// had.
void tarn_model_granite_moe::load_arch_hparams(tarn_model_loader & ml) {
    tarn_granite_read_scales(hparams, ml);
    type = tarn_size_label(hparams.n_layer(), {{24, "1B.A400M"}, {32, "3B.A800M"}});
    read_shared_width(hparams, ml);
}

void tarn_model_granite::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // The tensor set is borrowed from the tarn model; what sets Granite apart here are the
    // multipliers applied in the graph.
    tarn_model_tarn::create_tarn_tensors(this);
}

std::unique_ptr<llm_graph_context> tarn_model_granite::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// The base constructor prepares the context first, then granite_body records the layers into it
// with the plain cache.
tarn_model_granite::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    granite_body(*this, false);
}

// ---- granite_swa ----

void tarn_model_granite_swa::load_arch_hparams(tarn_model_loader & ml) {
    tarn_granite_read_scales(hparams, ml);
    ml.get_key(LLM_KV_EXPERT_COUNT, hparams.n_expert, false);
    // The number of experts used may be stored as one value or one per layer, and the array is
    // filled for n_layer_all entries.
    ml.get_key_or_arr(LLM_KV_EXPERT_USED_COUNT, hparams.n_expert_used_arr, hparams.n_layer_all, false);
    // The pattern tells which layers use the window and the next key gives its length; both are
    // required, unlike the rope pattern below.
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, true);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    tarn_granite_read_deepstack(hparams, ml);
    // Rope may differ from layer to layer here, so granite_body builds the position input for this
    // model without asking layer 0.
    ml.get_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hparams.rope_layers, false);
    const uint32_t n = hparams.n_layer();
    type = tarn_model_type_code(n == 32 || n == 40 ? "3B" : "?B");
    read_shared_width(hparams, ml);
}

// Lets rope parameters be worked out per layer, by handing the model and layer index to the shared
// helper.
tarn_rope_params tarn_model_granite_swa::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return tarn_layer_attn_params_ctx_freq(*this, cp, il);
}

void tarn_model_granite_swa::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head count and widths come from layer 0, so the layers are expected to be uniform in shape.
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * n_head;
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t n_ff_shexp = hparams.n_ff_shexp;
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized before the loop fills it; entries from n_layer() up to n_layer_all stay null.
    attn_sinks.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        // One weight per attention head, and required: it is created without the flag that lets
        // the output bias be absent.
        attn_sinks[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SINKS, "weight", il, {n_head});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
        if (n_expert > 0) {
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
            layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
            // Gate and up experts go through the helper for the merged layout, matching the
            // swa_form path of granite_ffn.
            create_tensor_gate_up_exps(m, layer, il, n_embd, n_ff, n_expert, 0);
            if (n_ff_shexp > 0) {
                // The doubled width holds gate and up together, so there is no separate shared
                // gate tensor. The down matrix takes the single width left after SwiGLU.
                layer.ffn_up_shexp =
                    tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, 2 * n_ff_shexp});
                layer.ffn_down_shexp =
                    tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_shexp, n_embd});
            }
        } else {
            tarn_create_dense_ffn_opt_bias(m, layer, il, n_ff);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_granite_swa::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Passing true selects the windowed cache and permits the cast to this model's class that reaches
// the sinks.
tarn_model_granite_swa::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    granite_body(*this, true);
}

// Each record pairs an architecture id with a factory; granite and granitemoe have separate
// classes because they load different hyperparameters.
extern const tarn_arch_record tarn_arch_record_granite = {{LLM_ARCH_GRANITE}, tarn_arch_make<tarn_model_granite>};
extern const tarn_arch_record tarn_arch_record_granite_moe = {{LLM_ARCH_GRANITEMOE},
                                                              tarn_arch_make<tarn_model_granite_moe>};
extern const tarn_arch_record tarn_arch_record_granite_swa = {{LLM_ARCH_GRANITE_SWA},
                                                              tarn_arch_make<tarn_model_granite_swa>};
