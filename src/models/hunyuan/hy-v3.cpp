// "hy_v3": a pre-norm RMS decoder with per-head Q/K norms before rope and, per layer, either a
// dense SwiGLU block or experts beside an always-on shared expert. Its files may carry next-n
// layers after the trunk, which the MTP graph runs over the trunk's final hidden states; a file may
// also hold only those next-n layers.
#include "hunyuan.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The string is returned by value, so a caller may use its c_str() only within the same full
// expression, as the cb calls in build_ffn_block do. With the prefix "mtp_", "ffn_out" becomes
// "mtp_ffn_out"; with the empty prefix the name is unchanged.
std::string named(const char * prefix, const char * name) { return std::string(prefix) + name; }

// Attention half of a layer on its normed input: projections, per-head norms, rope and the
// attention over the KV cache.
struct nabla_tensor * hy_v3_attention(const llm_graph_context & g, llm_graph_input_attn_kv * inp_attn,
                                      struct nabla_tensor * cur, struct nabla_tensor * inp_pos, int il) {
    const tarn_layer & layer = g.model->layers[il];
    // The head size is taken from layer 0 whatever il is. load_arch_tensors sizes the projections
    // and both norms of every layer from layer 0 as well, so the two must change together.
    const int64_t n_embd_head = g.hparams.n_embd_head_v(0);
    llm_graph_qkv qkv;
    g.build_qkv_simple(qkv, layer, cur, n_embd_head, g.n_head, g.n_head_kv, il);
    // The norms work on one head at a time, since their weights are only n_embd_head_k wide. They
    // must come before the rope: it mixes channels in pairs, and a per-channel weight applied
    // afterwards would scale the two members of a rotated pair differently.
    struct nabla_tensor * Q = g.build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    struct nabla_tensor * K = g.build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    Q = g.build_rope(Q, inp_pos, il);
    K = g.build_rope(K, inp_pos, il);
    // This keeps the spread of the dot products independent of the head size. With a head size of
    // 64, for example, the scale is 1/8 = 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    return g.build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
}

}   // namespace

void tarn_model_hy_v3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The length asked for is n_layer_all, not n_layer(), so the next-n layers have their entries
    // here too.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    // A gating function that is still 0 after the optional read becomes sigmoid, so
    // build_ffn_block never hands 0 to the expert block.
    if (hparams.expert_gating_func == 0) {
        hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
    }
    // The label is looked up by n_layer(), which leaves out the next-n layers, so a file that
    // carries them gets the same label as one that does not: 48 trunk layers give "30B.A3B" either
    // way.
    type = tarn_size_label(hparams.n_layer(), {{48, "30B.A3B"}});
}

void tarn_model_hy_v3::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    // a file holding only the next-n layers leaves every trunk weight optional
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_qo = n_embd_head_k * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    // The floor of 1 keeps the division on the next line defined when the file declares no experts
    // in use.
    const int64_t used = hparams.n_expert_used(0) > 0 ? (int64_t) hparams.n_expert_used(0) : 1;
    // Without an explicit expert width, the dense width is shared out among the experts in use:
    // n_ff 12288 with 8 used gives 1536. The shared expert in turn falls back to the width of one
    // routed expert.
    const int64_t n_ff_e = hparams.n_ff_exp(0) != 0 ? (int64_t) hparams.n_ff_exp(0) : n_ff / used;
    const int64_t n_ff_sh = hparams.n_ff_shexp != 0 ? (int64_t) hparams.n_ff_shexp : n_ff_e;
    const int64_t n_expert = hparams.n_expert;
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Both side arrays cover the next-n layers as well, because build_ffn_block and graph_mtp
    // index them with the same il as layers.
    exp_probs_b.assign(hparams.n_layer_all, nullptr);
    nextn.assign(hparams.n_layer_all, tarn_glm4_nextn_layer());
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        const bool is_nextn = il >= (int) hparams.n_layer();
        // The first flag set belongs to the trunk and the second to the next-n layers. Every
        // tensor of the layer takes the same set, so a whole group is required or optional
        // together.
        const int f = is_nextn ? flags.second : flags.first;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        create_tensor_qkv(m, layer, il, n_embd, n_qo, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_qo, n_embd}, f);
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k}, f);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k}, f);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        // Dense and expert weights are both requested as optional for each layer, because the file
        // decides which kind a layer is. Whether ffn_gate_inp was found is then the one switch,
        // both in the check at the end of this loop and in build_ffn_block.
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff}, f | NR);
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff}, f | NR);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd}, f | NR);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, f | NR);
        // the selection bias is named without a suffix in these files
        exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, nullptr, il, {n_expert}, f | NR);
        layer.ffn_down_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_e, n_embd, n_expert}, f | NR);
        // Gate and up weights may be stored as one joined tensor or as two. The check below
        // accepts either form, and build_ffn_block passes all three pointers on.
        create_tensor_gate_up_exps(m, layer, il, n_embd, n_ff_e, n_expert, f | NR);
        layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_sh}, f | NR);
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_sh}, f | NR);
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_sh, n_embd}, f | NR);
        if (is_nextn) {
            tarn_create_glm4_nextn_layer(m, layer, nextn[il], il, f);
        }
        // A present layer must hold the block its router asks for: the graphs use these weights
        // unchecked, so a file lacking them is refused here rather than failing at the first graph.
        if (layer.attn_norm == nullptr) {
            continue;   // not in the file (next-n-only file) or not loaded
        }
        const std::string where = "hy_v3: layer " + std::to_string(il);
        // The selection bias is not part of this check, so exp_probs_b[il] may still be null for a
        // layer with experts.
        if (layer.ffn_gate_inp != nullptr) {
            const bool gate_up =
                layer.ffn_gate_up_exps != nullptr || (layer.ffn_gate_exps != nullptr && layer.ffn_up_exps != nullptr);
            if (!gate_up || layer.ffn_down_exps == nullptr) {
                throw std::runtime_error(where + " has a router but lacks expert weights");
            }
            if (layer.ffn_gate_shexp == nullptr || layer.ffn_up_shexp == nullptr || layer.ffn_down_shexp == nullptr) {
                throw std::runtime_error(where + " has experts but lacks the shared-expert weights");
            }
        } else if (layer.ffn_gate == nullptr || layer.ffn_up == nullptr || layer.ffn_down == nullptr) {
            throw std::runtime_error(where + " is dense but lacks the feed-forward weights");
        }
    }
}

// Both graphs use this on an already normed input, and the caller adds the residual. A null router
// selects the dense path; otherwise the routed and shared experts read the same input and their
// outputs are summed. The prefix only changes the names given to the callback.
struct nabla_tensor * tarn_model_hy_v3::build_ffn_block(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                                        const char * prefix) const {
    const tarn_layer & layer = layers[il];
    if (layer.ffn_gate_inp == nullptr) {
        cur = g.build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                          layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(cur, named(prefix, "ffn_dense_out").c_str(), il);
        return cur;
    }
    // The result goes into its own variable because cur must stay the block's input: the shared
    // expert below reads it too, not the routed output.
    struct nabla_tensor * moe = g.build_moe_ffn(
        cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, exp_probs_b[il],
        g.n_expert, g.n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
        (int32_t) hparams.expert_gating_func, il, nullptr, layer.ffn_gate_up_exps);
    g.cb(moe, named(prefix, "ffn_moe_out").c_str(), il);
    struct nabla_tensor * shared = g.build_ffn(
        cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp, nullptr, layer.ffn_gate_shexp_s,
        layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(shared, named(prefix, "ffn_shared_out").c_str(), il);
    cur = nabla_add(g.ctx0, moe, shared);
    g.cb(cur, named(prefix, "ffn_out").c_str(), il);
    return cur;
}

// Any graph type other than MTP gets the trunk graph, so a file that holds only next-n layers is
// refused in that constructor and not here.
std::unique_ptr<llm_graph_context> tarn_model_hy_v3::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

tarn_model_hy_v3::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_hy_v3 *>(model);
    // a file of next-n layers only serves the MTP graph; its trunk weights are absent
    if (model->layers[0].attn_norm == nullptr) {
        throw std::runtime_error("hy_v3: the file holds only next-n layers; its trunk cannot run");
    }
    tarn_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.name_attn_out = true;
    // The recipe differs from the common decoder mainly in this hook. It captures this graph and
    // the model by pointer, and the empty prefix gives the trunk's blocks their plain names.
    r.ffn = [this, self](struct nabla_tensor * cur, int il) { return self->build_ffn_block(*this, cur, il, ""); };
    tarn_nextn_decoder(*this, r, true);
}

// Builds one next-n layer, chosen by nextn_layer_offset: token embeddings and hidden states are
// joined into one input, which then passes through a pre-norm attention and feed-forward block and
// the output head. The layer is not chained to other next-n layers within one graph.
tarn_model_hy_v3::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_hy_v3 *>(model);
    tarn_graph_require(hparams.n_layer_nextn > 0,
                       "hparams.n_layer_nextn > 0 && \"HY_V3 MTP requires n_layer_nextn > 0\"");
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    const int32_t offset = cparams.nextn_layer_offset;
    // This must hold before il is formed, as il indexes both layers and nextn without a further
    // check. With 48 trunk layers and 2 next-n layers, offsets 0 and 1 select layers 48 and 49,
    // and offset 2 is refused.
    tarn_graph_require(offset >= 0 && offset < (int32_t) hparams.n_layer_nextn,
                       "offset >= 0 && offset < (int) hparams.n_layer_nextn && "
                       "\"nextn_layer_offset out of range [0, n_layer_nextn)\"");
    const int il = (int) n_layer + offset;
    const tarn_layer & layer = model->layers[il];
    const tarn_glm4_nextn_layer & x = self->nextn[il];
    // The check in load_arch_tensors looks only at feed-forward and expert weights, so the three
    // weights of the join are required here, before the graph uses them.
    tarn_graph_require(layer.nextn_eh_proj != nullptr, "layer.nextn_eh_proj && \"MTP block missing nextn.eh_proj\"");
    tarn_graph_require(x.enorm != nullptr, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
    tarn_graph_require(x.hnorm != nullptr, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");

    // The layer's own embedding table wins when the file has one; otherwise the trunk's table is
    // shared.
    struct nabla_tensor * table = x.embed_tokens != nullptr ? x.embed_tokens : model->tok_embd;
    struct nabla_tensor * e = nullptr;
    // The call returns the hidden states and sets e to the token embeddings. Both are needed by
    // the join below.
    struct nabla_tensor * h = tarn_build_mtp_input(*this, table, il, e);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();

    struct nabla_tensor * inpL = tarn_build_nextn_join(*this, layer, x.enorm, x.hnorm, e, h, il);

    struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    cur = hy_v3_attention(*this, inp_attn, cur, inp_pos, il);
    cb(cur, "mtp_attn_out", il);
    // The residual is the joined input before its norm. Adding the normed tensor instead would
    // break the pre-norm form that the trunk follows.
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
    cb(ffn_inp, "mtp_ffn_inp", il);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    cur = self->build_ffn_block(*this, cur, il, "mtp_");
    cur = nabla_add(ctx0, cur, ffn_inp);
    cb(cur, "mtp_post_ffn", il);

    // The block above ran on all tokens, because each of them has to leave its keys and values in
    // the cache. The choice of output rows is therefore left to this last step, which receives
    // inp_out_ids.
    tarn_nextn_head_output(*this, layer, x.shared_head_norm, cur, inp_out_ids, il, il, "HY_V3");
}

// A const object at namespace scope has internal linkage by default; extern is what lets other
// translation units refer to this record.
extern const tarn_arch_record tarn_arch_record_hy_v3 = {{LLM_ARCH_HY_V3}, tarn_arch_make<tarn_model_hy_v3>};
