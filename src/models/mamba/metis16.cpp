// "metis16": a looped hybrid decoder. One block of S layers (Mamba-2 or rope-less attention
// mixers, each followed by experts in a latent width) runs P times with the same weights but its
// own cache per global layer. The hidden state is K residual streams mixed, read and written with
// per-pass weights; a per-token depth memory gets an entry at every attention layer and pass end
// and is read by attention before every later layer; the expert routing follows a route state
// carried through the layers.
#include "mamba.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model-loader.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// The result is cut to 159 characters plus the terminator, since snprintf never writes past buf.
// The format must take no more than two arguments, both unsigned.
std::string fmt_u(const char * f, uint32_t a, uint32_t b) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), f, a, b);
    return buf;
}

}   // namespace

// Reads the sizes, copies those the graph needs into the model's own fields, then checks that the
// layer list is one block repeated P times and marks which layers are recurrent. load_arch_tensors
// takes its shapes from the values set here, so this has to run first.
void tarn_model_metis16::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    ml.get_key(LLM_KV_SSM_NORM_EPSILON, hparams.f_ssm_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hparams.moe_latent_size);
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hparams.dsv4_hc_mult);
    ml.get_key(LLM_KV_METIS_PASS_COUNT, hparams.metis_pass_count);
    ml.get_key(LLM_KV_METIS_MEMORY_LENGTH, hparams.metis_memory_length);
    ml.get_key(LLM_KV_METIS_ROUTE_LENGTH, hparams.metis_route_length);
    ml.get_key(LLM_KV_ATTENTION_PASS_LORA_RANK, hparams.n_lora_pass);
    ml.get_key(LLM_KV_METIS_CONTINUATION_LOGIT_LIMIT, hparams.metis_continuation_logit_limit);
    metis_pass_count = hparams.metis_pass_count;
    metis_hc = hparams.dsv4_hc_mult;
    metis_memory_length = hparams.metis_memory_length;
    metis_route_length = hparams.metis_route_length;
    metis_continuation_limit = hparams.metis_continuation_logit_limit;

    const uint32_t n_layer = hparams.n_layer();
    const uint32_t P = metis_pass_count;
    // P is tested for zero first because the remainder would otherwise divide by zero. With 24
    // layers, P = 2 gives blocks of 12, while P = 5 throws.
    if (P == 0 || n_layer % P != 0) {
        throw std::runtime_error(fmt_u("metis16: %u layers do not split into %u passes", n_layer, P));
    }
    const uint32_t S = n_layer / P;
    metis_layers_per_pass = S;
    bool any_attention = false;
    // Each layer must have the KV head count of the layer at the same position in the first pass,
    // because later passes reuse that layer's tensors. With S = 12, layer 17 is held against layer
    // 5.
    for (uint32_t il = 0; il < n_layer; il++) {
        if (hparams.n_head_kv(il % S) != hparams.n_head_kv(il)) {
            throw std::runtime_error(fmt_u("metis16: layer %u does not repeat the layout of layer %u", il, il % S));
        }
        // No KV heads is what marks a Mamba-2 layer; any other count makes it an attention layer.
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0 ? 1 : 0;
        any_attention = any_attention || hparams.n_head_kv(il) != 0;
    }
    // The pass end reads the depth memory without testing for an empty one. An attention layer in
    // the block guarantees at least one entry by the end of the first pass. A model with no layers
    // also ends here, since the loop above never ran.
    if (!any_attention) {
        throw std::runtime_error("metis16: at least one attention layer is required");
    }
    // The size goes by the layers of one block, as only those have weights of their own.
    type = tarn_size_label(S, {{12, "3B"}, {20, "10B"}});
}

// Creates the model-wide tensors, then those of the first S layers, and lets the later passes
// point at the same ones. Per-pass differences live in tensors with a dimension of size P.
void tarn_model_metis16::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t E = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd = hparams.n_embd_head_k(0);
    const int64_t K = metis_hc, P = metis_pass_count, M = metis_memory_length, R = metis_route_length;
    const int64_t L = hparams.moe_latent_size;
    const int64_t X = hparams.n_expert;
    const uint32_t S = metis_layers_per_pass;
    // Attention layers in one pass. Each writes one memory entry and the pass end writes another,
    // so 3 of them over P = 2 passes need (3 + 1) * 2 = 8 slots. The slot counter in the graph
    // must advance in step with this, because it picks the column of mem_entry_bias.
    int64_t A = 0;
    for (uint32_t k = 0; k < S; k++) {
        A += hparams.is_recr(k) ? 0 : 1;
    }
    const int64_t n_slots = (A + 1) * P;
    auto g = [m](tarn_tensor_id id, const char * suffix, const std::vector<int64_t> & ne) {
        return tarn_arch_tensor(m, id, suffix, -1, ne);
    };
    tok_embd = g(LLM_TENSOR_TOKEN_EMBD, "weight", {E, n_vocab});
    output_norm = g(LLM_TENSOR_OUTPUT_NORM, "weight", {E});
    tarn_create_tied_output(m, E, n_vocab);
    stream_embd = g(LLM_TENSOR_STREAM_EMBD, "weight", {K, E});
    mem_state_write = g(LLM_TENSOR_DEPTH_MEM_STATE_WRITE, "weight", {E, M});
    // The R + 3 inputs are the route vector, the router entropy, the top expert probability and
    // the continuation score, joined in that order by metis_memory_write.
    mem_meta_write = g(LLM_TENSOR_DEPTH_MEM_META_WRITE, "weight", {R + 3, M});
    mem_entry_bias = g(LLM_TENSOR_DEPTH_MEM_ENTRY_BIAS, "weight", {M, n_slots});
    mem_query = g(LLM_TENSOR_DEPTH_MEM_QUERY, "weight", {E, M});
    mem_query_b = g(LLM_TENSOR_DEPTH_MEM_QUERY, "bias", {M});
    mem_key = g(LLM_TENSOR_DEPTH_MEM_KEY, "weight", {M, M});
    mem_key_b = g(LLM_TENSOR_DEPTH_MEM_KEY, "bias", {M});
    mem_value = g(LLM_TENSOR_DEPTH_MEM_VALUE, "weight", {M, M});
    mem_value_b = g(LLM_TENSOR_DEPTH_MEM_VALUE, "bias", {M});
    mem_out = g(LLM_TENSOR_DEPTH_MEM_OUT, "weight", {M, E});
    mem_out_b = g(LLM_TENSOR_DEPTH_MEM_OUT, "bias", {E});
    route_state = g(LLM_TENSOR_DEPTH_MEM_ROUTE_STATE, "weight", {E, R});
    route_retr = g(LLM_TENSOR_DEPTH_MEM_ROUTE_RETR, "weight", {E, R});
    route_diff = g(LLM_TENSOR_DEPTH_MEM_ROUTE_DIFF, "weight", {E, R});
    route_hist = g(LLM_TENSOR_DEPTH_MEM_ROUTE_HIST, "weight", {R, R});
    route_b = g(LLM_TENSOR_DEPTH_MEM_ROUTE, "bias", {R});
    stream_gate = g(LLM_TENSOR_DEPTH_MEM_STREAM_GATE, "weight", {E, K});
    stream_gate_b = g(LLM_TENSOR_DEPTH_MEM_STREAM_GATE, "bias", {K});
    cont_state = g(LLM_TENSOR_CONT_HIDDEN_STATE, "weight", {E, R});
    cont_retr = g(LLM_TENSOR_CONT_HIDDEN_RETR, "weight", {E, R});
    cont_diff = g(LLM_TENSOR_CONT_HIDDEN_DIFF, "weight", {E, R});
    cont_route = g(LLM_TENSOR_CONT_HIDDEN_ROUTE, "weight", {R, R});
    cont_b = g(LLM_TENSOR_CONT_HIDDEN, "bias", {R});
    cont_out = g(LLM_TENSOR_CONT_OUTPUT, "weight", {R, 1});
    cont_out_b = g(LLM_TENSOR_CONT_OUTPUT, "bias", {1});

    const int64_t d_conv = hparams.ssm_d_conv, d_inner = hparams.ssm_d_inner, d_state = hparams.ssm_d_state;
    const int64_t n_group = hparams.ssm_n_group, ssm_heads = hparams.ssm_dt_rank;
    // The convolution runs over the inner channels together with B and C for each group. The input
    // projection also yields a second d_inner for the gate and one time step per head; the head
    // count comes from ssm_dt_rank. With d_inner 2048, 2 groups, d_state 16 and 32 heads, c_conv
    // is 2112 and d_in_proj is 4192.
    const int64_t c_conv = d_inner + 2 * n_group * d_state;
    const int64_t d_in_proj = 2 * d_inner + 2 * n_group * d_state + ssm_heads;
    // The SSM weights are indexed by global layer, but ml_layers only by position in the pass, so
    // the graph looks up the latter with k and not il.
    ssm.assign(hparams.n_layer_all, tarn_ssm_layer());
    ml_layers.assign(S, metis_layer());
    for (int il = 0; il < (int) S; il++) {
        tarn_layer & layer = layers[il];
        metis_layer & w = ml_layers[il];
        auto t = [m, il](tarn_tensor_id id, const char * suffix, const std::vector<int64_t> & ne) {
            return tarn_arch_tensor(m, id, suffix, il, ne);
        };
        layer.attn_norm = t(LLM_TENSOR_ATTN_NORM, "weight", {E});
        // The last dimension is the pass: the norms, mixer and experts are shared, yet each pass
        // mixes, reads and writes the streams with its own slice.
        w.hc_attn_mix = t(LLM_TENSOR_HC_ATTN_MIX, "weight", {K, K, P});
        w.hc_ffn_mix = t(LLM_TENSOR_HC_FFN_MIX, "weight", {K, K, P});
        w.hc_attn_read = t(LLM_TENSOR_HC_ATTN_READ, "weight", {K, P});
        w.hc_attn_write = t(LLM_TENSOR_HC_ATTN_WRITE, "weight", {K, P});
        w.hc_ffn_read = t(LLM_TENSOR_HC_FFN_READ, "weight", {K, P});
        w.hc_ffn_write = t(LLM_TENSOR_HC_FFN_WRITE, "weight", {K, P});
        layer.ffn_norm = t(LLM_TENSOR_FFN_NORM, "weight", {E});
        if (hparams.is_recr((uint32_t) il)) {
            tarn_ssm_layer & s = ssm[il];
            layer.ssm_in = t(LLM_TENSOR_SSM_IN, "weight", {E, d_in_proj});
            s.conv1d = t(LLM_TENSOR_SSM_CONV1D, "weight", {d_conv, c_conv});
            s.conv1d_b = t(LLM_TENSOR_SSM_CONV1D, "bias", {c_conv});
            s.dt_b = t(LLM_TENSOR_SSM_DT, "bias", {ssm_heads});
            // The test keeps a group count of zero from dividing by zero.
            s.norm = t(LLM_TENSOR_SSM_NORM, "weight", {n_group != 0 ? d_inner / n_group : 0, n_group});
            layer.ssm_out = t(LLM_TENSOR_SSM_OUT, "weight", {d_inner, E});
            s.a = t(LLM_TENSOR_SSM_A, nullptr, {1, ssm_heads});
            s.d = t(LLM_TENSOR_SSM_D, nullptr, {1, ssm_heads});
        } else {
            const int64_t nh = hparams.n_head((uint32_t) il), nkv = hparams.n_head_kv((uint32_t) il);
            // Queries, keys and values share one projection, laid out in that order. With 16
            // heads, 4 KV heads and a head width of 64 it is (16 + 8) * 64 = 1536 wide. The
            // graph's view offsets rely on this layout.
            const int64_t w_qkv = (nh + 2 * nkv) * hd;
            layer.wqkv = t(LLM_TENSOR_ATTN_QKV, "weight", {E, w_qkv});
            layer.wo = t(LLM_TENSOR_ATTN_OUTPUT, "weight", {nh * hd, E});
            // The low-rank pair is shared by the passes; pass_gate holds one scalar per pass that
            // scales its contribution.
            w.pass_lora_down = t(LLM_TENSOR_ATTN_PASS_LORA_DOWN, "weight", {E, (int64_t) hparams.n_lora_pass});
            w.pass_lora_up = t(LLM_TENSOR_ATTN_PASS_LORA_UP, "weight", {(int64_t) hparams.n_lora_pass, w_qkv});
            w.pass_gate = t(LLM_TENSOR_ATTN_PASS_GATE, "weight", {P});
        }
        const int64_t n_ff_exp = hparams.n_ff_exp((uint32_t) il);
        const int64_t shexp = hparams.n_ff_shexp;
        w.latent_down = t(LLM_TENSOR_FFN_LATENT_DOWN, "weight", {E, L});
        w.latent_up = t(LLM_TENSOR_FFN_LATENT_UP, "weight", {L, E});
        // The router sees the latent input followed by the R-wide route state, so its input is L +
        // R wide.
        layer.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, "weight", {L + R, X});
        w.gate_inp_b = t(LLM_TENSOR_FFN_GATE_INP, "bias", {X});
        w.exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, "bias", {X});
        w.exp_embd = t(LLM_TENSOR_FFN_EXP_EMBD, "weight", {R, X});
        // Gate and up projections of an expert sit in one tensor, hence twice the feed-forward
        // width.
        layer.ffn_gate_up_exps = t(LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", {L, 2 * n_ff_exp, X});
        layer.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, "weight", {n_ff_exp, L, X});
        layer.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, "weight", {L, shexp});
        layer.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, "weight", {L, shexp});
        layer.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", {shexp, L});
    }
    // every pass shares the first pass's weights; caches stay per global layer
    for (uint32_t il = S; il < hparams.n_layer(); il++) {
        // This copies tensor pointers, not weight data. The source index is below S, so it is a
        // layer already filled by the loop above.
        layers[il] = layers[il % S];
        ssm[il] = ssm[il % S];
    }
}

// The constructor of graph builds everything, so the returned object is complete.
std::unique_ptr<llm_graph_context> tarn_model_metis16::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// ---- the graph ----

struct nabla_tensor * tarn_model_metis16::graph::stream_mean(struct nabla_tensor * streams) const {
    // Averages over the K streams, taking [K, E, n] to [E, n]. The sum runs along the first
    // dimension, which is why the streams are kept innermost; with K = 4 it is scaled by 0.25.
    const int64_t K = streams->ne[0];
    struct nabla_tensor * s = nabla_sum_rows(ctx0, streams);   // [1, E, n]
    return nabla_reshape_2d(ctx0, nabla_scale(ctx0, s, 1.0f / (float) K), streams->ne[1], streams->ne[2]);
}

// Produces two results from the same untouched streams: the normed layer input [E, n], a weighted
// sum over the streams, is returned, and the streams mixed by this pass's K x K matrix go to out,
// still flat as [K, E n]. The caller has to reshape out and take it as the new streams before
// writing the layer's result back.
struct nabla_tensor * tarn_model_metis16::graph::metis_stream_read(struct nabla_tensor * streams,
                                                                   struct nabla_tensor * mix,
                                                                   struct nabla_tensor * read,
                                                                   struct nabla_tensor * norm, int p,
                                                                   struct nabla_tensor *& out, int il) {
    const int64_t K = streams->ne[0], E = streams->ne[1], n = streams->ne[2];
    struct nabla_tensor * flat = nabla_reshape_2d(ctx0, streams, K, E * n);
    // Pass p picks its slice by byte offset: the third stride for the matrix, the second for the
    // read vector.
    struct nabla_tensor * mix_p = nabla_view_2d(ctx0, mix, K, K, mix->nb[1], (size_t) p * mix->nb[2]);
    struct nabla_tensor * read_p = nabla_view_2d(ctx0, read, K, 1, read->nb[1], (size_t) p * read->nb[1]);
    // The product contracts the first dimension, so each column of flat, one channel of one token
    // across the K streams, becomes a single number.
    struct nabla_tensor * in = nabla_mul_mat(ctx0, read_p, flat);   // [1, E n]
    in = build_norm(nabla_reshape_2d(ctx0, in, E, n), norm, nullptr, LLM_NORM_RMS, il);
    out = nabla_mul_mat(ctx0, mix_p, flat);   // [K, E n]
    return in;
}

// Adds a layer output to all K streams, each scaled by its own weight for pass p. For K = 4,
// weights 0.5, 0, 0, 1 and an output value of 2, the four streams gain 1, 0, 0 and 2.
struct nabla_tensor * tarn_model_metis16::graph::metis_stream_write(struct nabla_tensor * streams,
                                                                    struct nabla_tensor * write,
                                                                    struct nabla_tensor * y, int p) {
    const int64_t K = write->ne[0];
    const int64_t E = y->ne[0], n = y->ne[1];
    // The K weights are viewed as K rows of length one. Multiplied with y as [1, E n], the
    // contracted dimension has size one and the product is the outer product of weights and
    // outputs.
    struct nabla_tensor * w_p = nabla_view_2d(ctx0, write, 1, K, nabla_element_size(write), (size_t) p * write->nb[1]);
    // A reshape needs contiguous data, so a y that is a strided view is copied first.
    struct nabla_tensor * yy = nabla_reshape_2d(ctx0, nabla_is_contiguous(y) ? y : nabla_cont(ctx0, y), 1, E * n);
    struct nabla_tensor * add = nabla_mul_mat(ctx0, w_p, yy);   // [K, E n]
    struct nabla_tensor * flat = nabla_reshape_2d(ctx0, streams, K, E * n);
    return nabla_reshape_3d(ctx0, nabla_add(ctx0, flat, add), K, E, n);
}

// Lets each stream of each token attend over that token's memory entries. The gated result is
// added to streams in place of the caller's pointer, while the returned [E, n] is the ungated
// result averaged over the streams, used for routing and the continuation score. At least one
// entry must have been written before the call.
struct nabla_tensor * tarn_model_metis16::graph::metis_memory_read(struct nabla_tensor *& streams) {
    const auto * m = static_cast<const tarn_model_metis16 *>(model);
    const int64_t K = streams->ne[0], E = streams->ne[1], n = streams->ne[2];
    const int64_t M = m->metis_memory_length;
    // The products below contract the first dimension, so the channels have to be moved there and
    // the streams second.
    struct nabla_tensor * s_ek = nabla_cont(ctx0, nabla_permute(ctx0, streams, 1, 0, 2, 3));              // [E, K, n]
    struct nabla_tensor * q = nabla_add(ctx0, nabla_mul_mat(ctx0, m->mem_query, s_ek), m->mem_query_b);   // [M, K, n]
    // Tokens are the batch dimension of this product, so a token never sees the entries of another
    // token.
    struct nabla_tensor * sc = nabla_mul_mat(ctx0, memory_keys, q);   // [entries, K, n]
    // Scaled dot-product attention without a mask: entries are visible as soon as they are
    // written. With M = 64 the scale is 0.125.
    struct nabla_tensor * a = nabla_soft_max_ext(ctx0, sc, nullptr, 1.0f / std::sqrt((float) M), 0.0f);
    // Works because the values are stored with entries first; the product sums over entries and
    // leaves M.
    struct nabla_tensor * v = nabla_mul_mat(ctx0, memory_values, a);                               // [M, K, n]
    struct nabla_tensor * o = nabla_add(ctx0, nabla_mul_mat(ctx0, m->mem_out, v), m->mem_out_b);   // [E, K, n]
    // A multiply and sum instead of a matrix product: each stream is dotted with its own gate
    // column, giving one sigmoid gate per stream and token.
    struct nabla_tensor * gk = nabla_sum_rows(ctx0, nabla_mul(ctx0, s_ek, m->stream_gate));        // [1, K, n]
    gk = nabla_sigmoid(ctx0, nabla_add(ctx0, gk, nabla_reshape_2d(ctx0, m->stream_gate_b, 1, K)));
    struct nabla_tensor * go = nabla_cont(ctx0, nabla_permute(ctx0, nabla_mul(ctx0, o, gk), 1, 0, 2, 3));   // [K, E, n]
    streams = nabla_add(ctx0, streams, go);
    struct nabla_tensor * ok = nabla_cont(ctx0, nabla_permute(ctx0, o, 1, 0, 2, 3));
    (void) E;
    (void) n;
    return stream_mean(ok);
}

// Appends one entry per token, made of the mean stream state, the routing statistics and a bias
// for the slot, and projected to a key and a value. H and pmax must be set; u may be null. The
// slot must be below the column count of mem_entry_bias and rise by one per call, so that each
// entry keeps its own bias.
void tarn_model_metis16::graph::metis_memory_write(struct nabla_tensor * streams, struct nabla_tensor * r,
                                                   struct nabla_tensor * H, struct nabla_tensor * pmax,
                                                   struct nabla_tensor * u, int slot) {
    const auto * m = static_cast<const tarn_model_metis16 *>(model);
    const int64_t M = m->metis_memory_length;
    const int64_t n = streams->ne[2];
    // In the first pass no continuation score exists yet, so a zero stands in and the feature
    // width stays R + 3.
    if (u == nullptr) {
        u = nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, n), 0.0f);
    }
    // The order must match the columns of mem_meta_write.
    struct nabla_tensor * feat = nabla_concat(ctx0, nabla_concat(ctx0, nabla_concat(ctx0, r, H, 0), pmax, 0), u, 0);
    struct nabla_tensor * bias = nabla_view_1d(ctx0, m->mem_entry_bias, M, (size_t) slot * m->mem_entry_bias->nb[1]);
    struct nabla_tensor * e = nabla_add(ctx0, nabla_mul_mat(ctx0, m->mem_state_write, stream_mean(streams)),
                                        nabla_mul_mat(ctx0, m->mem_meta_write, feat));
    e = nabla_add(ctx0, e, bias);
    cb(e, "depth_mem_entry", slot);
    struct nabla_tensor * key = nabla_add(ctx0, nabla_mul_mat(ctx0, m->mem_key, e), m->mem_key_b);
    struct nabla_tensor * val = nabla_add(ctx0, nabla_mul_mat(ctx0, m->mem_value, e), m->mem_value_b);
    key = nabla_reshape_3d(ctx0, key, M, 1, n);
    val = nabla_reshape_3d(ctx0, val, 1, M, n);
    // Keys grow along the second dimension and values along the first, the layouts
    // metis_memory_read multiplies with. After three writes they are [M, 3, n] and [3, M, n].
    memory_keys = memory_keys == nullptr ? key : nabla_concat(ctx0, memory_keys, key, 1);
    memory_values = memory_values == nullptr ? val : nabla_concat(ctx0, memory_values, val, 0);
}

// Builds all P passes into one static graph. The state carried from layer to layer is streams, the
// route history e and the depth memory; u and prev carry over from pass to pass.
tarn_model_metis16::graph::graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
    const auto * m = static_cast<const tarn_model_metis16 *>(model);
    const int64_t K = m->metis_hc;
    const int P = (int) m->metis_pass_count;
    const int S = (int) m->metis_layers_per_pass;
    const int64_t hd = hparams.n_embd_head_k(0);
    const int64_t n_used = hparams.n_expert_used(0);
    const int64_t X = hparams.n_expert;
    const float limit = m->metis_continuation_limit;
    tarn_require_memory(*this);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    llm_graph_input_attn_kv * inp_attn = inp->get_attn();
    llm_graph_input_rs * inp_rs = inp->get_recr();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // All streams start as the same embedding; the per-stream vector added next is what sets them
    // apart.
    struct nabla_tensor * streams =
        nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, inpL, 1, n_embd, n_tokens), K, n_embd, n_tokens, 1);
    streams = nabla_add(ctx0, streams, m->stream_embd);
    cb(streams, "streams_in", -1);
    // The reference for the first pass's change; each pass end then replaces it with its own
    // state.
    struct nabla_tensor * prev = stream_mean(streams);
    struct nabla_tensor * e = nullptr;   // route history
    struct nabla_tensor * u = nullptr;   // continuation
    struct nabla_tensor * r = nullptr;
    int slot = 0;

    // Its own loop: repeated passes over shared layers on K residual streams, with a depth memory and a route state.
    for (int p = 0; p < P; p++) {
        // Reset for each pass and refilled at the layers where stats holds. The last layer of the
        // block is one of them, so both are set when the pass end needs them.
        struct nabla_tensor * H = nullptr;
        struct nabla_tensor * pmax = nullptr;
        for (int k = 0; k < S; k++) {
            // The global index selects the cache, k the shared weights: with S = 12, position 3 of
            // the second pass is layer 15.
            const int il = p * S + k;
            const tarn_layer & layer = model->layers[il];
            const metis_layer & w = m->ml_layers[k];
            const bool attention = !hparams.is_recr((uint32_t) il);
            const bool stats = attention || k == S - 1;
            // Empty until the first attention layer has written. The read also changes streams, so
            // it has to come before the mean taken for the route state.
            struct nabla_tensor * mem = memory_keys != nullptr ? metis_memory_read(streams) : nullptr;
            // The route state comes from the mean stream, the memory result and the route history,
            // with the last two left out while they do not exist. It is fixed before the mixer
            // runs and steers the expert choice later in the same layer.
            struct nabla_tensor * ctrl = nabla_mul_mat(ctx0, m->route_state, stream_mean(streams));
            if (mem != nullptr) {
                ctrl = nabla_add(ctx0, ctrl, nabla_mul_mat(ctx0, m->route_retr, mem));
            }
            if (e != nullptr) {
                ctrl = nabla_add(ctx0, ctrl, nabla_mul_mat(ctx0, m->route_hist, e));
            }
            ctrl = nabla_tanh(ctx0, nabla_add(ctx0, ctrl, m->route_b));   // [R, n]

            struct nabla_tensor * mixed = nullptr;
            struct nabla_tensor * t =
                metis_stream_read(streams, w.hc_attn_mix, w.hc_attn_read, layer.attn_norm, p, mixed, il);
            streams = nabla_reshape_3d(ctx0, mixed, K, n_embd, n_tokens);
            struct nabla_tensor * y = nullptr;
            if (attention) {
                const int64_t nh = hparams.n_head((uint32_t) il), nkv = hparams.n_head_kv((uint32_t) il);
                struct nabla_tensor * qkv = build_lora_mm(layer.wqkv, t);
                // The low-rank term, scaled by the scalar of pass p, is what makes the shared QKV
                // projection act differently from pass to pass.
                struct nabla_tensor * lora =
                    nabla_mul_mat(ctx0, w.pass_lora_up, nabla_mul_mat(ctx0, w.pass_lora_down, t));
                struct nabla_tensor * gate_p =
                    nabla_view_1d(ctx0, w.pass_gate, 1, (size_t) p * nabla_element_size(w.pass_gate));
                qkv = nabla_add(ctx0, qkv, nabla_mul(ctx0, lora, gate_p));
                const size_t es = nabla_element_size(qkv);
                // Splits the fused projection by offset. With 16 heads, 4 KV heads and head width
                // 64, keys start at element 1024 and values at 1280 of each token's row. The views
                // skip over the other parts, so each is made contiguous.
                struct nabla_tensor * Q =
                    nabla_cont(ctx0, nabla_view_3d(ctx0, qkv, hd, nh, n_tokens, hd * es, qkv->nb[1], 0));
                struct nabla_tensor * Kc = nabla_cont(
                    ctx0, nabla_view_3d(ctx0, qkv, hd, nkv, n_tokens, hd * es, qkv->nb[1], (size_t) (nh * hd) * es));
                struct nabla_tensor * V = nabla_cont(ctx0, nabla_view_3d(ctx0, qkv, hd, nkv, n_tokens, hd * es,
                                                                         qkv->nb[1], (size_t) ((nh + nkv) * hd) * es));
                // No rotation is applied to Q and K. The cache belongs to the global layer il, so
                // passes do not overwrite each other's keys and values.
                y = build_attn(inp_attn, layer.wo, nullptr, nullptr, Q, Kc, V, nullptr, nullptr, nullptr,
                               1.0f / std::sqrt((float) hd), il);
            } else {
                // The global index again: the weights repeat, but each pass keeps its own
                // convolution and scan states.
                y = build_mamba2_layer(inp_rs, t, ubatch, il);
            }
            cb(y, "mixer_out", il);
            streams = metis_stream_write(streams, w.hc_attn_write, y, p);

            // The second half of the layer reads the streams after the mixer's output has been
            // added.
            struct nabla_tensor * x =
                metis_stream_read(streams, w.hc_ffn_mix, w.hc_ffn_read, layer.ffn_norm, p, mixed, il);
            streams = nabla_reshape_3d(ctx0, mixed, K, n_embd, n_tokens);
            struct nabla_tensor * xl = nabla_mul_mat(ctx0, w.latent_down, x);   // [L, n]
            struct nabla_tensor * z = nabla_mul_mat(ctx0, layer.ffn_gate_inp, nabla_concat(ctx0, xl, ctrl, 0));
            z = nabla_add(ctx0, z, w.gate_inp_b);   // [X, n]
            // The bias only affects which experts are picked; the weights come from z without it.
            // With logits 1.0 and 0.9 and biases 0 and 0.2, the second expert ranks first at 1.1
            // but still enters the soft-max with 0.9.
            struct nabla_tensor * sel =
                nabla_cont(ctx0, nabla_argsort_top_k(ctx0, nabla_add(ctx0, z, w.exp_probs_b), (int) n_used));
            // Logits and selection are passed in ready made, so the experts that run are the same
            // ones that form the route vector below.
            struct nabla_tensor * moe =
                build_moe_ffn(xl, nullptr, nullptr, nullptr, layer.ffn_down_exps, nullptr, X, n_used, LLM_FFN_SILU,
                              false, 0.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT, k, z, layer.ffn_gate_up_exps, sel);
            struct nabla_tensor * sh =
                build_ffn(xl, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                          layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, k);
            // Routed and shared experts are summed in the latent width and projected up once.
            struct nabla_tensor * f = nabla_mul_mat(ctx0, w.latent_up, nabla_add(ctx0, moe, sh));
            cb(f, "ffn_out", il);

            // route: the selected experts' embeddings under the soft-max of their logits
            struct nabla_tensor * zs = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, z, 1, X, n_tokens), sel);
            struct nabla_tensor * wsel = nabla_soft_max(ctx0, nabla_reshape_2d(ctx0, zs, n_used, n_tokens));
            // The embedding table is common to all tokens, so the selection is flattened for the
            // lookup and the token dimension restored after it.
            struct nabla_tensor * emb =
                nabla_get_rows(ctx0, w.exp_embd, nabla_reshape_1d(ctx0, sel, n_used * n_tokens));   // [R, used n]
            emb = nabla_reshape_3d(ctx0, emb, emb->ne[0], n_used, n_tokens);
            emb = nabla_mul(ctx0, emb, nabla_reshape_3d(ctx0, wsel, 1, n_used, n_tokens));
            // Moves the experts to the first dimension so that the row sum runs over them and
            // leaves one R-wide vector per token.
            r = nabla_sum_rows(ctx0, nabla_cont(ctx0, nabla_permute(ctx0, emb, 1, 0, 2, 3)));   // [1, R, n]
            r = nabla_reshape_2d(ctx0, r, emb->ne[0], n_tokens);
            if (stats) {
                struct nabla_tensor * pr = nabla_soft_max(ctx0, z);
                // The floor keeps a probability that underflowed to zero from giving log(0), which
                // times zero would be NaN.
                struct nabla_tensor * lg = nabla_log(ctx0, nabla_clamp(ctx0, pr, 1e-9f, 1.0f));
                // Entropy over all X experts, not just the selected ones. An even spread over 8
                // gives ln 8, about 2.08, with a pmax of 0.125.
                H = nabla_scale(ctx0, nabla_sum_rows(ctx0, nabla_mul(ctx0, pr, lg)), -1.0f);   // [1, n]
                struct nabla_tensor * top = nabla_cont(ctx0, nabla_argsort_top_k(ctx0, pr, 1));
                pmax = nabla_reshape_2d(ctx0, nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, pr, 1, X, n_tokens), top), 1,
                                        n_tokens);
            }
            streams = metis_stream_write(streams, w.hc_ffn_write, f, p);
            cb(streams, "streams", il);
            // A running average that halves older routes at each layer: after three layers the
            // weights are 0.125, 0.25 and 0.5. It is updated after routing, so a layer sees only
            // the routes of those before it.
            e = e == nullptr ? nabla_scale(ctx0, r, 0.5f)
                             : nabla_add(ctx0, nabla_scale(ctx0, r, 0.5f), nabla_scale(ctx0, e, 0.5f));
            if (attention) {
                // Written after the feed-forward output is added, so the entry covers the whole
                // layer. The score u in it is still that of the previous pass.
                metis_memory_write(streams, r, H, pmax, u, slot);
                slot++;
            }
        }

        // end of the pass: the continuation score and an entry of its own
        struct nabla_tensor * mem = metis_memory_read(streams);
        struct nabla_tensor * h = stream_mean(streams);
        struct nabla_tensor * d = nabla_sub(ctx0, h, prev);
        // The same route weights as inside the layers, plus a term for the change over the pass,
        // which the layers do not use.
        struct nabla_tensor * c2 =
            nabla_add(ctx0, nabla_mul_mat(ctx0, m->route_state, h), nabla_mul_mat(ctx0, m->route_retr, mem));
        c2 = nabla_add(ctx0, c2, nabla_mul_mat(ctx0, m->route_diff, d));
        c2 = nabla_add(ctx0, c2, nabla_mul_mat(ctx0, m->route_hist, e));
        c2 = nabla_tanh(ctx0, nabla_add(ctx0, c2, m->route_b));
        // A small SiLU network over the state, the retrieved memory, the change and the route
        // state, ending in one logit per token.
        struct nabla_tensor * hid =
            nabla_add(ctx0, nabla_mul_mat(ctx0, m->cont_state, h), nabla_mul_mat(ctx0, m->cont_retr, mem));
        hid = nabla_add(ctx0, hid, nabla_mul_mat(ctx0, m->cont_diff, d));
        hid = nabla_add(ctx0, hid, nabla_mul_mat(ctx0, m->cont_route, c2));
        hid = nabla_silu(ctx0, nabla_add(ctx0, hid, m->cont_b));
        struct nabla_tensor * logit = nabla_add(ctx0, nabla_mul_mat(ctx0, m->cont_out, hid), m->cont_out_b);   // [1, n]
        auto rms = [this](struct nabla_tensor * v) {
            struct nabla_tensor * s = nabla_sum_rows(ctx0, nabla_sqr(ctx0, v));
            return nabla_sqrt(ctx0, nabla_scale(ctx0, s, 1.0f / (float) v->ne[0]));
        };
        // The size of the change relative to the state, per token. The floor avoids dividing by
        // zero when the state is all zeros.
        struct nabla_tensor * rel = nabla_div(ctx0, rms(d), nabla_clamp(ctx0, rms(h), 1e-6f, INFINITY));
        // The ratio is not negative, so the term lies between -0.5 and 0.5: no change subtracts
        // 0.5 from the logit, a ratio near 0.55 adds nothing, a large change adds almost 0.5.
        rel = nabla_scale_bias(ctx0, nabla_tanh(ctx0, rel), 1.0f, -0.5f);
        // The clamp keeps the sigmoid off 0 and 1; a limit of 4 bounds it to about 0.018 to 0.982.
        // The score does not end the loop early; it acts through the memory entries written from
        // here on.
        u = nabla_sigmoid(ctx0, nabla_clamp(ctx0, nabla_add(ctx0, logit, rel), -limit, limit));
        cb(u, "continuation", p);
        // Uses the routing statistics of the block's last layer and the score just computed, so it
        // must follow the sigmoid.
        metis_memory_write(streams, r, H, pmax, u, slot);
        slot++;
        prev = h;
    }

    // the last pass-end entry feeds nothing after it; keep the memory whole in the graph
    nabla_graph_expand(gf, memory_keys);
    nabla_graph_expand(gf, memory_values);

    struct nabla_tensor * out = stream_mean(streams);
    // Dropping the unwanted tokens here spares them the norm and the vocabulary projection. Null
    // means all tokens are kept.
    if (out_ids != nullptr) {
        out = nabla_get_rows(ctx0, out, out_ids);
    }
    out = build_norm(out, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(out, "result_norm", -1);
    res->t_embd = out;
    out = build_lora_mm(model->output, out);
    cb(out, "result_output", -1);
    res->t_logits = out;
}

// A const at namespace scope has internal linkage by default; extern makes the record visible to
// other translation units.
extern const tarn_arch_record tarn_arch_record_metis16 = {{LLM_ARCH_METIS16}, tarn_arch_make<tarn_model_metis16>};
