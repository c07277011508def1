#pragma once
// The transformer layer loop in double precision over a projector's weights as written, and the
// activations of the feed-forward kinds, for comparing the layer loop and the encoders built on it;
// and the encode over each attention path that those comparisons share.
#include "encoders/blocks/mtmd-graph.h"

#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-reference.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tarn_test {

// One encode of the batch on a fresh sub-context over the given attention path (0 plain, 1 fused,
// -1 the automatic choice); n_out floats come back, NaN where the encoder wrote nothing.
inline std::vector<float> encode_on_path(mtmd_model & model, mtmd_image_f32_batch & batch, size_t n_out,
                                         int32_t flash_attn, int n_threads = 2) {
    std::vector<float> got(n_out, NAN);
    mtmd_backends backends(nullptr, n_threads, (size_t) model.max_graph_nodes);
    mtmd_subctx_params params;
    params.flash_attn_type = flash_attn;
    mtmd_subctx sc(model, backends, params);
    EXPECT_TRUE(sc.encode_simple(n_threads, batch, got));
    return got;
}

// An attention path and how close its output must come to the reference: fused attention keeps
// keys and values in half precision and so costs a few digits.
struct attn_path {
    int32_t flash_attn;
    double tolerance;
};

// Encodes the batch over each path and compares the output with the reference.
inline void expect_encode_matches(mtmd_model & model, mtmd_image_f32_batch & batch, const proj_ref::vecd & want,
                                  std::initializer_list<attn_path> paths, int n_threads = 2) {
    for (const attn_path & p : paths) {
        SCOPED_TRACE(p.flash_attn);
        EXPECT_LT(rel_err(encode_on_path(model, batch, want.size(), p.flash_attn, n_threads), want), p.tolerance);
    }
}

inline double activate(ffn_op_type kind, double x) {
    switch (kind) {
        case FFN_GELU: return proj_ref::gelu_tanh(x);
        case FFN_GELU_ERF: return proj_ref::gelu_erf(x);
        case FFN_SILU: return proj_ref::silu(x);
        case FFN_GELU_QUICK: return proj_ref::gelu_quick(x);
        case FFN_RELU_SQR: return proj_ref::relu_sqr(x);
    }
    return x;
}

struct vit_case {
    const char * what;
    const char * type;   // fixture type
    bool fused_qkv;
    int n_head_kv;
    int64_t q_norm;   // width of the Q/K norms, 0 for none
    bool layer_scales;
    norm_type norm;
    ffn_op_type ffn;
    bool learned_pos;
    // the audio encoders' tensors ("a.") and their average of consecutive frame pairs after the
    // layers; qwen2a has both whatever these say
    bool audio = false;
    bool pool_pairs = false;
    // runs layers il_begin .. n_layer - 1 only, for encoders that split the loop in two ranges
    uint32_t il_begin = 0;
    bool skip_post_ln = false;
};

// Turns the queries or keys [D, heads, n_pos] of a layer by their positions.
using qk_rotation = std::function<proj_ref::vecd(const proj_ref::vecd &, int64_t heads)>;

// The attention mask [n_pos, n_pos] of a layer; empty for full attention.
using layer_mask_fn = std::function<proj_ref::vecd(int il)>;

// The layer loop in double precision over the weights as written; `rotate`, when given, turns every
// layer's queries and keys after their norms, and `layer_mask` gives each layer's mask.
inline proj_ref::vecd vit_reference(const projector_weights & W, const vit_case & c, const projector_dims & d,
                                    const proj_ref::vecd & inp, int64_t n_pos, const qk_rotation & rotate = nullptr,
                                    const layer_mask_fn & layer_mask = nullptr) {
    using proj_ref::vecd;
    const bool qwen2a = std::string(c.type) == "qwen2a";
    const std::string p = qwen2a || c.audio ? "a" : "v";
    const int64_t E = d.n_embd;
    const int64_t H = d.n_head;
    const int64_t D = E / H;
    const int64_t Hkv = c.n_head_kv;
    const double eps = d.eps;
    const auto norm = [&](const vecd & x, int64_t K) {
        return c.norm == NORM_TYPE_RMS ? proj_ref::rms_norm(x, K, eps) : proj_ref::layer_norm(x, K, eps);
    };
    const auto affine = [&](vecd x, const std::string & w, const std::string & b) {
        x = proj_ref::mul_rows(x, W.w(w));
        return W.has(b) ? proj_ref::add_rows(x, W.w(b)) : x;
    };
    vecd inpL = inp;
    if (c.learned_pos) {
        inpL = proj_ref::add(inpL, W.w(p + ".position_embd.weight"));
    }
    for (uint32_t il = c.il_begin; il < d.n_layer; ++il) {
        const std::string b = p + ".blk." + std::to_string(il) + ".";
        const vecd cur = affine(norm(inpL, E), b + "ln1.weight", b + "ln1.bias");
        vecd Q, K, V;
        if (c.fused_qkv) {
            const vecd qkv = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "attn_qkv.weight"), E, 3 * E, cur),
                                                W.w(b + "attn_qkv.bias"));
            for (int64_t t = 0; t < n_pos; ++t) {
                Q.insert(Q.end(), qkv.begin() + t * 3 * E, qkv.begin() + t * 3 * E + E);
                K.insert(K.end(), qkv.begin() + t * 3 * E + E, qkv.begin() + t * 3 * E + 2 * E);
                V.insert(V.end(), qkv.begin() + t * 3 * E + 2 * E, qkv.begin() + t * 3 * E + 3 * E);
            }
        } else {
            const auto proj = [&](const char * n, int64_t width) {
                // a layer may leave out a projection's bias (the whisper encoders' keys have none)
                const vecd y = proj_ref::mul_mat(W.w(b + n + ".weight"), E, width, cur);
                return W.has(b + n + ".bias") ? proj_ref::add_rows(y, W.w(b + n + ".bias")) : y;
            };
            Q = proj("attn_q", E);
            K = proj("attn_k", Hkv * D);
            V = proj("attn_v", Hkv * D);
        }
        if (c.q_norm > 0) {
            Q = affine(norm(Q, c.q_norm), b + "attn_q_norm.weight", b + "attn_q_norm.bias");
            K = affine(norm(K, c.q_norm), b + "attn_k_norm.weight", b + "attn_k_norm.bias");
        }
        const int64_t kv_heads = c.fused_qkv ? H : Hkv;
        if (rotate) {
            Q = rotate(Q, H);
            K = rotate(K, kv_heads);
        }
        const vecd mask = layer_mask ? layer_mask((int) il) : vecd();
        vecd attn = proj_ref::attention(Q, K, V, D, H, kv_heads, n_pos, n_pos, mask, 1.0 / std::sqrt((double) D), {});
        attn = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "attn_out.weight"), E, E, attn), W.w(b + "attn_out.bias"));
        if (c.layer_scales) {
            attn = proj_ref::mul_rows(attn, W.w(b + "ls1.weight"));
        }
        const vecd ffn_inp = proj_ref::add(attn, inpL);
        vecd h = affine(norm(ffn_inp, E), b + "ln2.weight", b + "ln2.bias");
        h = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_up.weight"), E, d.n_ff, h), W.w(b + "ffn_up.bias"));
        h = proj_ref::map(h, [&](double x) { return activate(c.ffn, x); });
        h = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_down.weight"), d.n_ff, E, h), W.w(b + "ffn_down.bias"));
        if (c.layer_scales) {
            h = proj_ref::mul_rows(h, W.w(b + "ls2.weight"));
        }
        inpL = proj_ref::add(ffn_inp, h);
    }
    if (qwen2a || c.pool_pairs) {
        // qwen2a averages consecutive frame pairs
        vecd pooled;
        for (int64_t t = 0; t + 1 < n_pos; t += 2) {
            for (int64_t i = 0; i < E; ++i) {
                pooled.push_back((inpL[(size_t) (t * E + i)] + inpL[(size_t) ((t + 1) * E + i)]) / 2.0);
            }
        }
        inpL = pooled;
    }
    if (c.skip_post_ln || !W.has(p + ".post_ln.weight")) {
        return inpL;   // a model without the norm ends at the last layer
    }
    return affine(norm(inpL, E), p + ".post_ln.weight", p + ".post_ln.bias");
}

// The patch convolution as [W, H, IC, N] -> [E, patches, N] in double precision.
inline proj_ref::vecd patch_reference(const proj_ref::vecd & x, int64_t W, int64_t H, int64_t N,
                                      const proj_ref::vecd & k, int64_t P, int64_t E, int64_t IC = 3) {
    using proj_ref::vecd;
    const vecd conv = proj_ref::conv_2d(x, W, H, IC, N, k, P, P, E, (int) P, (int) P, 0, 0, 1, 1);
    const int64_t np = (W / P) * (H / P);
    vecd out((size_t) (E * np * N));
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t e = 0; e < E; ++e) {
            for (int64_t p = 0; p < np; ++p) {
                out[(size_t) ((n * np + p) * E + e)] = conv[(size_t) ((n * E + e) * np + p)];
            }
        }
    }
    return out;
}

}   // namespace tarn_test
