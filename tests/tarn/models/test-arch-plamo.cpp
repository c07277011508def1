// plamo2 (attention and multi-head Mamba layers in one sandwich-norm stack on the hybrid memory)
// and plamo3 (sandwich-norm attention decoder with an optional sliding window) against scalar
// double-precision references; batch splits, sequences batched together, stored states, the
// layer-kind and window rules.
#include "arch-split-check.h"
#include "models/mamba/mamba.h"
#include "memory/tarn-kv-cache-iswa.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// For a large negative finite v, exp(-v) overflows to infinity and the quotient becomes -0, so the
// result stays finite.
double silu(double v) { return v / (1.0 + std::exp(-v)); }
// Above 20 the exact value differs from v by less than about 2e-9, and returning v also keeps exp
// from overflowing for very large inputs.
double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }

// Divides x by the root of its mean square, then scales by w; a null w means a gain of one. For
// {3, 4} the mean square is 12.5, r is about 0.283 and the result is about {0.849, 1.131}. eps
// sits inside the root, so an all-zero x gives zeros instead of 0/0. w must hold at least x.size()
// values.
vecd rms(const vecd & x, const float * w, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    vecd y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r * (w != nullptr ? (double) w[i] : 1.0);
    }
    return y;
}

// Copies the n values from index at on. The range is not checked, so at + n must not exceed
// v.size().
vecd slice(const vecd & v, size_t at, size_t n) { return vecd(v.begin() + (long) at, v.begin() + (long) (at + n)); }

// The keys and values a layer has seen, with their positions.
struct attn_cache {
    // One entry per token, covering the KV heads of the layer side by side. Keys are stored after
    // norm and rope, values as projected. Index i in k, v and pos must mean the same token.
    std::vector<vecd> k, v;
    std::vector<int32_t> pos;
};

// A fused-QKV attention layer with per-head Q/K norms before rope; window 0 means none.
struct fused_attn {
    // Query heads, KV heads, key width and value width per head. The fused matrix must give nh *
    // hk + nkv * hk + nkv * hv values, in that order.
    size_t nh, nkv, hk, hv;
    // The weight pointers are borrowed from the fixture's vectors, so the fixture must outlive
    // this struct.
    const std::vector<float> * wqkv;
    const std::vector<float> * qn;   // one row per head (stride hk), or one shared row
    const std::vector<float> * kn;
    bool shared_norm;
    const std::vector<float> * wo;
    double eps, base, scale;
    uint32_t window;
};

// The layer on the normed input u of the token at pos, over the cache (which it extends): wo x heads.
vecd attend(const fused_attn & a, const vecd & u, int32_t pos, attn_cache & c) {
    // The projection is cut into Q, K and V in that order. With 2 query heads, 1 KV head and width
    // 8, q is values 0 to 15, k is 16 to 23 and v is 24 to 31.
    const vecd qkv = ref_matvec(*a.wqkv, u);
    vecd q = slice(qkv, 0, a.nh * a.hk);
    vecd k = slice(qkv, a.nh * a.hk, a.nkv * a.hk);
    const vecd v = slice(qkv, (a.nh + a.nkv) * a.hk, a.nkv * a.hv);
    // Each head is normed on its own and only then rotated. The order matters: the norm weight
    // scales each element differently, which does not commute with a rotation that mixes pairs of
    // elements. With a shared norm each head reads row 0, otherwise head h starts at h * hk.
    for (size_t h = 0; h < a.nh; h++) {
        const vecd n = rms(slice(q, h * a.hk, a.hk), a.qn->data() + (a.shared_norm ? 0 : h * a.hk), a.eps);
        std::copy(n.begin(), n.end(), q.begin() + (long) (h * a.hk));
        ref_rope(&q[h * a.hk], a.hk, pos, a.base, true);
    }
    for (size_t h = 0; h < a.nkv; h++) {
        const vecd n = rms(slice(k, h * a.hk, a.hk), a.kn->data() + (a.shared_norm ? 0 : h * a.hk), a.eps);
        std::copy(n.begin(), n.end(), k.begin() + (long) (h * a.hk));
        ref_rope(&k[h * a.hk], a.hk, pos, a.base, true);
    }
    // The token's own key and value go in before attention runs, so the token can attend to
    // itself. The caller must feed tokens in order and keep one cache per layer and sequence.
    c.k.push_back(k);
    c.v.push_back(v);
    c.pos.push_back(pos);
    // the newest row is the query; the cache holds it and every earlier key
    std::vector<vecd> qs(c.k.size());
    // qs has as many rows as the cache so that the query index c.k.size() - 1 lines up with the
    // newest key. The earlier rows stay empty, as their outputs were already taken when those
    // tokens were fed.
    qs.back() = q;
    const vecd out = ref_gqa_attention(qs, c.k, c.v, c.pos, c.k.size() - 1, a.nh, a.nkv, a.hk, a.hv, a.scale, a.window);
    return ref_matvec(*a.wo, out);
}

// The sandwich around a mixer output m of the layer input x: the fused SwiGLU block and both post
// norms. Returns the layer output.
vecd sandwich(const arch_fixture & f, const std::string & p, const vecd & x, const vecd & m, double eps) {
    const size_t E = x.size();
    // The mixer output is normed before it joins the residual, while x itself is added unnormed.
    // Moving the norm after the sum would give a different model.
    const vecd o = rms(m, f.at(p + "post_attention_norm").data(), eps);
    vecd res(E);
    for (size_t i = 0; i < E; i++) {
        res[i] = o[i] + x[i];
    }
    const vecd h = rms(res, f.at(p + "ffn_norm.weight").data(), eps);
    const vecd gu = ref_matvec(f.at(p + "ffn_up.weight"), h);
    // ffn_up yields two halves of F values: the gate first, then the values it multiplies. With F
    // = 24, a[0] is silu(gu[0]) * gu[24].
    const size_t F = gu.size() / 2;
    vecd a(F);
    for (size_t i = 0; i < F; i++) {
        a[i] = silu(gu[i]) * gu[F + i];
    }
    // The second post norm acts on the block's output only, after the down projection and before
    // the sum with res.
    const vecd y = rms(ref_matvec(f.at(p + "ffn_down.weight"), a), f.at(p + "post_ffw_norm").data(), eps);
    for (size_t i = 0; i < E; i++) {
        res[i] += y[i];
    }
    return res;
}

// Applies the final norm and the output matrix to each token's last hidden state. Without
// "output.weight" the token embedding matrix is used instead: plamo3_file writes no output matrix,
// so plamo3 takes that path, while plamo2_file writes one.
std::vector<vecd> head(const arch_fixture & f, const std::vector<vecd> & xs, double eps) {
    std::vector<vecd> out;
    const std::vector<float> & w =
        f.find("output.weight") != nullptr ? f.at("output.weight") : f.at("token_embd.weight");
    for (const vecd & x : xs) {
        out.push_back(ref_matvec(w, rms(x, f.at("output_norm.weight").data(), eps)));
    }
    return out;
}

// Embedding rows are contiguous, E floats per token: token 3 with E = 16 is values 48 to 63. tok
// must be within the vocabulary, as nothing checks it here.
vecd embed(const arch_fixture & f, int32_t tok, size_t E) {
    const std::vector<float> & te = f.at("token_embd.weight");
    return vecd(te.begin() + (long) tok * (long) E, te.begin() + (long) (tok + 1) * (long) E);
}

// ---- plamo2 ----

struct plamo2_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t head_dim = 8;
    std::vector<uint32_t> kv = {0, 1, 0, 2};   // per layer; 0 makes a Mamba layer
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    // Kernel width. The state between tokens holds d_conv - 1 = 3 earlier inputs per channel.
    uint32_t d_conv = 4;
    // Must be a multiple of n_ssm_head, because the reference splits the channels evenly: 16 / 4
    // gives 4 channels per head.
    uint32_t d_inner = 16;
    uint32_t d_state = 8;
    uint32_t n_ssm_head = 4;
    // Zero is the value the graph accepts; LabelsAndGroupRule sets 1 to provoke the assertion.
    uint32_t n_group = 0;
    float eps = 1e-5f;
    size_t n_layer() const { return kv.size(); }
    // Integer division with a floor of 64. The default n_embd of 16 gives max(64, 1) = 64, and the
    // floor stops deciding at 1040, where the quotient is 65. It sizes ssm_x and ssm_dt, so it has
    // to agree with tarn_model_plamo2::dt_dim.
    uint32_t dt_dim() const { return std::max<uint32_t>(64, n_embd / 16); }
};

// Builds the metadata and weights for one spec. The same fixture is loaded as a model and read by
// the scalar reference, so both sides work from identical numbers. Tensor names and shapes here
// must match what the reference functions look up.
arch_fixture plamo2_file(const plamo2_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "plamo2";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) s.n_layer());
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    // Written as an array because the per-layer count also selects the layer kind: a zero entry is
    // what makes the loader treat that layer as recurrent.
    w.add_arr(a + ".attention.head_count_kv", s.kv);
    w.add_u32(a + ".attention.key_length", s.head_dim);
    w.add_u32(a + ".attention.value_length", s.head_dim);
    w.add_u32(a + ".ssm.conv_kernel", s.d_conv);
    w.add_u32(a + ".ssm.inner_size", s.d_inner);
    w.add_u32(a + ".ssm.state_size", s.d_state);
    // This key carries the number of state-space heads, not the width of the time-step projection,
    // which is derived from n_embd by dt_dim().
    w.add_u32(a + ".ssm.time_step_rank", s.n_ssm_head);
    w.add_u32(a + ".ssm.group_count", s.n_group);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, DI = s.d_inner, DS = s.d_state, H = s.n_ssm_head, DT = s.dt_dim(), hd = s.head_dim;
    // Matrices with E inputs get 1/sqrt(16) = 0.25 here, and the others use their own input width,
    // so sums over many inputs do not grow with the width.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Offsets within a layer run up to 20, so a step of 40 keeps the seeds of different layers
        // apart: layer 0 uses 100 to 120, layer 1 uses 140 to 160. Seeds 1 to 3 belong to the
        // tensors outside the layers.
        const uint32_t seed = 100 + 40 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        if (s.kv[il] == 0) {
            // Twice d_inner outputs: each head gets a gate part followed by a convolution input
            // part, as plamo2_conv_input and plamo2_mamba read them.
            add_arch_weight(f, p + "ssm_in.weight", {E, 2 * DI}, ie, 0.0f, seed + 1);
            add_arch_weight(f, p + "ssm_conv1d.weight", {(int64_t) s.d_conv, DI}, 0.5f, 0.0f, seed + 2);
            // The outputs are B, C and the time-step features, in that order: 8 + 8 + 64 = 80 with
            // the defaults.
            add_arch_weight(f, p + "ssm_x.weight", {DI, DT + 2 * DS}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 3);
            // Produces one time step per head, shared by that head's channels. ssm_a and ssm_d
            // likewise hold one value per head.
            add_arch_weight(f, p + "ssm_dt.weight", {DT, H}, 1.0f / std::sqrt((float) DT), 0.0f, seed + 4);
            add_arch_weight(f, p + "ssm_dt.bias", {H}, 0.5f, 0.0f, seed + 5);
            add_arch_weight(f, p + "ssm_a", {H}, 0.5f, -1.0f, seed + 6);
            add_arch_weight(f, p + "ssm_d", {H}, 0.5f, 1.0f, seed + 7);
            add_arch_weight(f, p + "ssm_out.weight", {DI, E}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 8);
            add_arch_weight(f, p + "ssm_dt_norm", {DT}, 0.25f, 1.0f, seed + 9);
            add_arch_weight(f, p + "ssm_b_norm", {DS}, 0.25f, 1.0f, seed + 10);
            add_arch_weight(f, p + "ssm_c_norm", {DS}, 0.25f, 1.0f, seed + 11);
        } else {
            const int64_t nh = s.n_head, nkv = s.kv[il];
            // The width follows the layer's own KV count. Layer 1 with one KV head gives 2 * 8 + 1
            // * 2 * 8 = 32 rows, layer 3 with two gives 48.
            add_arch_weight(f, p + "attn_qkv.weight", {E, nh * hd + nkv * 2 * hd}, ie, 0.0f, seed + 12);
            // One norm row per head, which is why ref_plamo2 passes shared_norm as false.
            add_arch_weight(f, p + "attn_q_norm.weight", {hd, nh}, 0.25f, 1.0f, seed + 13);
            add_arch_weight(f, p + "attn_k_norm.weight", {hd, nkv}, 0.25f, 1.0f, seed + 14);
            add_arch_weight(f, p + "attn_output.weight", {nh * hd, E}, 1.0f / std::sqrt((float) (nh * hd)), 0.0f,
                            seed + 15);
        }
        // Written for both layer kinds, because sandwich() wraps Mamba and attention mixers alike.
        // The two post norms have no ".weight" suffix, and sandwich() looks them up by exactly
        // these names.
        add_arch_weight(f, p + "post_attention_norm", {E}, 0.25f, 1.0f, seed + 16);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 17);
        add_arch_weight(f, p + "ffn_down.weight", {(int64_t) s.n_ff, E}, 1.0f / std::sqrt((float) s.n_ff), 0.0f,
                        seed + 18);
        add_arch_weight(f, p + "ffn_up.weight", {E, 2 * (int64_t) s.n_ff}, ie, 0.0f, seed + 19);
        add_arch_weight(f, p + "post_ffw_norm", {E}, 0.25f, 1.0f, seed + 20);
    }
    return f;
}

// What one layer carries from token to token. A Mamba layer fills conv and s, an attention layer
// fills only kv.
struct plamo2_state {
    std::vector<std::vector<double>> conv;   // per channel, the last d_conv - 1 inputs
    vecd s;                                  // d_state per channel
    attn_cache kv;
};

// The x half of the in-projection of a token (per channel), as the convolution stores it.
vecd plamo2_conv_input(const plamo2_spec & sp, const arch_fixture & f, const std::string & p, const vecd & u) {
    const size_t DI = sp.d_inner, H = sp.n_ssm_head, hd = DI / H;
    const vecd zx = ref_matvec(f.at(p + "ssm_in.weight"), u);
    vecd x(DI);
    for (size_t h = 0; h < H; h++) {
        for (size_t i = 0; i < hd; i++) {
            // The in-projection is interleaved by head, gate part first. With 4 channels per head,
            // channel 4 (head 1, i = 0) reads zx[12], and its gate is zx[8].
            x[h * hd + i] = zx[h * 2 * hd + hd + i];
        }
    }
    return x;
}

// Advances one Mamba layer by a single token and updates st in place. Tokens must come in sequence
// order, since both the convolution and the scan depend on what st holds from the previous call.
vecd plamo2_mamba(const plamo2_spec & sp, const arch_fixture & f, const std::string & p, const vecd & u,
                  plamo2_state & st) {
    const size_t DI = sp.d_inner, DS = sp.d_state, DC = sp.d_conv, H = sp.n_ssm_head, hd = DI / H, DT = sp.dt_dim();
    // An empty conv marks a fresh sequence, which starts from zero columns and a zero scan state.
    if (st.conv.empty()) {
        st.conv.assign(DI, std::vector<double>(DC - 1, 0.0));
        st.s.assign(DI * DS, 0.0);
    }
    const vecd zx = ref_matvec(f.at(p + "ssm_in.weight"), u);
    const vecd xin = plamo2_conv_input(sp, f, p, u);
    const std::vector<float> & cw = f.at(p + "ssm_conv1d.weight");
    vecd xc(DI);
    for (size_t c = 0; c < DI; c++) {
        double acc = 0.0;
        // Causal convolution per channel: weight 0 meets the oldest stored input and weight d_conv
        // - 1 the current one. With kernel 4 that is three stored inputs plus xin.
        for (size_t k = 0; k + 1 < DC; k++) {
            acc += cw[c * DC + k] * st.conv[c][k];
        }
        acc += cw[c * DC + DC - 1] * xin[c];
        xc[c] = silu(acc);
        // The window shifts only after it has been used. It stores the raw input rather than the
        // activated output xc, because the next token convolves inputs.
        st.conv[c].erase(st.conv[c].begin());
        st.conv[c].push_back(xin[c]);
    }
    const vecd bcdt = ref_matvec(f.at(p + "ssm_x.weight"), xc);
    // B, C and the time-step features each have their own norm. With the defaults they are values
    // 0 to 7, 8 to 15 and 16 to 79 of the projection.
    const vecd B = rms(slice(bcdt, 0, DS), f.at(p + "ssm_b_norm").data(), sp.eps);
    const vecd C = rms(slice(bcdt, DS, DS), f.at(p + "ssm_c_norm").data(), sp.eps);
    const vecd dtn = rms(slice(bcdt, 2 * DS, DT), f.at(p + "ssm_dt_norm").data(), sp.eps);
    const vecd dt = ref_matvec(f.at(p + "ssm_dt.weight"), dtn);
    const std::vector<float> & A = f.at(p + "ssm_a");
    const std::vector<float> & D = f.at(p + "ssm_d");
    vecd y(DI);
    for (size_t h = 0; h < H; h++) {
        // The bias is added before softplus, which makes the step positive. The channels of head h
        // share this d.
        const double d = softplus(dt[h] + f.at(p + "ssm_dt.bias")[h]);
        for (size_t i = 0; i < hd; i++) {
            const size_t c = h * hd + i;
            double acc = 0.0;
            for (size_t n = 0; n < DS; n++) {
                double & sv = st.s[c * DS + n];
                // The old state decays by exp(d * A) and takes in B * xc * d. With d = 0.5 and A =
                // -1 the decay factor is about 0.607. C reads the state after this update, so the
                // current token already affects its own output.
                sv = sv * std::exp(d * A[h]) + B[n] * xc[c] * d;
                acc += sv * C[n];
            }
            // The D term skips the scan, and the gate, taken from the first part of the head's
            // in-projection, multiplies the sum of both.
            y[c] = (acc + xc[c] * D[h]) * silu(zx[h * 2 * hd + i]);
        }
    }
    return ref_matvec(f.at(p + "ssm_out.weight"), y);
}

// The model over one sequence (positions 0, 1, ...): logits per token; the final states per layer.
std::vector<vecd> ref_plamo2(const plamo2_spec & sp, const arch_fixture & f, const std::vector<int32_t> & tokens,
                             std::vector<plamo2_state> * states = nullptr) {
    std::vector<plamo2_state> st(sp.n_layer());
    std::vector<vecd> xs;
    // Each token passes through the whole stack before the next begins. This equals batch decoding
    // because a layer depends only on its own state from earlier tokens and the current input.
    for (size_t t = 0; t < tokens.size(); t++) {
        vecd x = embed(f, tokens[t], sp.n_embd);
        for (uint32_t il = 0; il < sp.n_layer(); il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const vecd u = rms(x, f.at(p + "attn_norm.weight").data(), sp.eps);
            vecd m;
            if (sp.kv[il] == 0) {
                m = plamo2_mamba(sp, f, p, u, st[il]);
            } else {
                // Filled in field order: the false selects per-head norm rows and the final 0
                // turns the window off. Key and value widths are both head_dim.
                const fused_attn a{sp.n_head,
                                   sp.kv[il],
                                   sp.head_dim,
                                   sp.head_dim,
                                   &f.at(p + "attn_qkv.weight"),
                                   &f.at(p + "attn_q_norm.weight"),
                                   &f.at(p + "attn_k_norm.weight"),
                                   false,
                                   &f.at(p + "attn_output.weight"),
                                   sp.eps,
                                   10000.0,
                                   1.0 / std::sqrt((double) sp.head_dim),
                                   0};
                m = attend(a, u, (int32_t) t, st[il].kv);
            }
            x = sandwich(f, p, x, m, sp.eps);
        }
        xs.push_back(x);
    }
    // Copied after the last token, so callers get the state the recurrent memory should hold once
    // the sequence has been decoded.
    if (states != nullptr) {
        *states = st;
    }
    return head(f, xs, sp.eps);
}

arch_context_ptr make_plamo_context(tarn_model * model, uint32_t n_seq) {
    arch_ctx_options o;
    o.n_seq_max = n_seq;
    return make_arch_context(model, o);
}

// Gives null when the context has no hybrid memory, so callers assert on it. The pointer is not
// owned by the caller and must not be used after the context is gone.
tarn_memory_recurrent * recurrent_of(tarn_context * ctx) {
    auto * h = dynamic_cast<tarn_memory_hybrid *>(tarn_get_memory(ctx));
    return h != nullptr ? h->get_mem_recr() : nullptr;
}

// Copies the tensor out through its backend. The buffer has one float per element while the copy
// uses the tensor's byte size, so the tensor must be 32-bit float.
std::vector<float> tensor_values(const struct nabla_tensor * t) {
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
    return v;
}

// Vectors of different length give infinity, so a size mismatch fails the EXPECT_LT checks instead
// of comparing a common prefix.
double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double m = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        m = std::max(m, (double) std::fabs(a[i] - b[i]));
    }
    return m;
}

// Feeds the tokens of one sequence from position `from` on as one batch; the logits rows.
std::vector<std::vector<float>> feed_one(tarn_context * ctx, tarn_seq_id seq, const std::vector<int32_t> & tokens,
                                         size_t from, size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        // Each token is flagged as an output, so the logits rows line up with the tokens. A later
        // call continues the sequence when from equals the number of tokens already fed.
        const int32_t idx = tarn_batch_ext_add_token(b.get(), seq, tokens[i]);
        const tarn_pos p = (tarn_pos) (from + i);
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    // A failed decode or a missing row gives an empty result. Callers check the row count, and
    // LabelsAndGroupRule relies on emptiness to see the refusal.
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < tokens.size(); i++) {
        const float * r = tarn_get_logits_ith(ctx, (int32_t) i);
        if (r == nullptr) {
            return {};
        }
        rows.emplace_back(r, r + width);
    }
    return rows;
}

// Each id is below the vocabulary size of 32, and seven tokens exceed the windows of 2 and 3 in
// the plamo3 test, so a sliding layer really drops keys.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9};

}   // namespace

// Layer kinds from the KV head counts: a Mamba layer gets only state-space weights, an attention
// layer only attention weights; the model equals the reference, and splits of the batch agree.
TEST(ArchPlamo2, LayerKindsReferenceAndSplits) {
    model_dir dir;
    // A mixed stack, one that starts with attention, and one with no attention at all. The lengths
    // differ, which keeps both the trace label and the fixture name distinct.
    const std::vector<std::vector<uint32_t>> kinds = {{0, 1, 0, 2}, {2, 0}, {0, 0, 0}};
    for (const std::vector<uint32_t> & kv : kinds) {
        plamo2_spec s;
        s.kv = kv;
        SCOPED_TRACE(kv.size());
        const arch_fixture f = plamo2_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "plamo2-" + std::to_string(kv.size()));
        ASSERT_NE(model, nullptr);
        const auto * m = dynamic_cast<const tarn_model_plamo2 *>(model.get());
        ASSERT_NE(m, nullptr);
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            // Comparing each presence test with this flag checks both directions: weights of the
            // layer's own kind exist and those of the other kind do not.
            const bool mamba = s.kv[il] == 0;
            EXPECT_EQ(m->hparams.is_recr(il), mamba) << il;
            EXPECT_EQ(m->layers[il].ssm_in != nullptr, mamba) << il;
            EXPECT_EQ(m->layers[il].ssm_out != nullptr, mamba) << il;
            EXPECT_EQ(m->ssm[il].x != nullptr && m->ssm[il].conv1d != nullptr && m->ssm[il].a != nullptr, mamba) << il;
            EXPECT_EQ(m->layers[il].wqkv != nullptr, !mamba) << il;
            EXPECT_EQ(m->layers[il].attn_q_norm != nullptr && m->layers[il].wo != nullptr, !mamba) << il;
            EXPECT_NE(m->attn_post_norm[il], nullptr);
            EXPECT_NE(m->ffn_post_norm[il], nullptr);
        }
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_plamo2(s, f, TOKENS)), 1e-4);
    }
}

// The time-step projection reads max(64, n_embd / 16) values.
TEST(ArchPlamo2, TimeStepWidth) {
    // Covers both sides of the floor: 1024 / 16 is exactly 64, 2048 / 16 = 128 exceeds it, and 800
    // / 16 = 50 and 16 / 16 = 1 are raised to 64.
    const std::pair<int64_t, int64_t> cases[] = {{1024, 64}, {2048, 128}, {800, 64}, {16, 64}};
    for (const auto & c : cases) {
        EXPECT_EQ(tarn_model_plamo2::dt_dim(c.first), c.second) << c.first;
    }
    model_dir dir;
    plamo2_spec s;
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(plamo2_file(s), dir, "plamo2-dt");
    ASSERT_NE(model, nullptr);
    const auto * m = dynamic_cast<const tarn_model_plamo2 *>(model.get());
    EXPECT_EQ(m->ssm[0].dt->ne[0], 64);
    EXPECT_EQ(m->ssm[0].x->ne[1], 64 + 2 * (int64_t) s.d_state);
}

// Two sequences of three tokens in one micro-batch give the outputs and final states of running
// them one after the other.
TEST(ArchPlamo2, SequencesBatchedEqualSequential) {
    model_dir dir;
    plamo2_spec s;
    const arch_fixture f = plamo2_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "plamo2-seqs");
    ASSERT_NE(model, nullptr);
    const std::vector<std::vector<int32_t>> seqs = {{3, 17, 8}, {25, 4, 11}};
    // Both contexts allow two sequences, so their state tensors have the same size and max_diff
    // can compare them cell by cell.
    arch_context_ptr together = make_plamo_context(model.get(), 2);
    arch_context_ptr apart = make_plamo_context(model.get(), 2);
    ASSERT_NE(together, nullptr);
    ASSERT_NE(apart, nullptr);
    const auto both = feed_seqs(together.get(), seqs, 0, 3, s.n_vocab);
    ASSERT_EQ(both.size(), 6u);
    std::vector<std::vector<float>> one = feed_one(apart.get(), 0, seqs[0], 0, s.n_vocab);
    const std::vector<std::vector<float>> two = feed_one(apart.get(), 1, seqs[1], 0, s.n_vocab);
    ASSERT_EQ(one.size(), 3u);
    ASSERT_EQ(two.size(), 3u);
    // Appending the second run matches the row order of the joint batch: rows 0 to 2 are sequence
    // 0 and rows 3 to 5 are sequence 1.
    one.insert(one.end(), two.begin(), two.end());
    EXPECT_LT(max_abs_diff(both, one), 1e-5);
    for (size_t q = 0; q < 2; q++) {
        const std::vector<std::vector<float>> mine(both.begin() + (long) (3 * q), both.begin() + (long) (3 * q + 3));
        EXPECT_LT(max_abs_diff(mine, ref_plamo2(s, f, seqs[q])), 1e-4) << q;
    }
    tarn_memory_recurrent * a = recurrent_of(together.get());
    tarn_memory_recurrent * b = recurrent_of(apart.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // With the default KV counts {0, 1, 0, 2} these are the Mamba layers. The r tensors hold the
    // convolution columns and the s tensors the scan state.
    for (int il : {0, 2}) {
        EXPECT_LT(max_diff(tensor_values(a->get_r_l(il)), tensor_values(b->get_r_l(il))), 1e-6) << il;
        EXPECT_LT(max_diff(tensor_values(a->get_s_l(il)), tensor_values(b->get_s_l(il))), 1e-5) << il;
    }
    // the scan state of each sequence is the reference's
    for (size_t q = 0; q < 2; q++) {
        std::vector<plamo2_state> st;
        ref_plamo2(s, f, seqs[q], &st);
        const std::vector<float> cells = tensor_values(a->get_s_l(0));
        // Floats per cell: 8 * 16 = 128, so sequence 1 starts at index 128. Inside a cell the
        // d_state values of a channel are adjacent, as in plamo2_state::s.
        const size_t w = (size_t) s.d_state * s.d_inner;
        double worst = 0.0;
        // cell q holds sequence q (the memory gives fresh sequences cells in order)
        for (size_t c = 0; c < s.d_inner; c++) {
            for (size_t n = 0; n < s.d_state; n++) {
                worst = std::max(worst, std::fabs(cells[q * w + c * s.d_state + n] - st[0].s[c * s.d_state + n]));
            }
        }
        EXPECT_LT(worst, 1e-4) << q;
    }
}

// With kernel 4 a one-token micro-batch convolves 4 columns and stores the last 3: zeros, zeros and
// the token's input; the next token shifts it in.
TEST(ArchPlamo2, ConvStateKeepsLastColumns) {
    model_dir dir;
    plamo2_spec s;
    const arch_fixture f = plamo2_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "plamo2-conv");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_plamo_context(model.get(), 1);
    ASSERT_NE(ctx, nullptr);
    tarn_memory_recurrent * r = recurrent_of(ctx.get());
    ASSERT_NE(r, nullptr);
    const std::string p = "blk.0.";
    std::vector<vecd> inputs;
    // Two separate one-token decodes on the same context, so the second must pick up the columns
    // the first one stored.
    for (size_t t = 0; t < 2; t++) {
        ASSERT_EQ(feed_one(ctx.get(), 0, {TOKENS[t]}, t, s.n_vocab).size(), 1u);
        // Layer 0 is a Mamba layer fed directly by the embedding, so its convolution input can be
        // computed without running the rest of the model.
        const vecd x = embed(f, TOKENS[t], s.n_embd);
        inputs.push_back(plamo2_conv_input(s, f, p, rms(x, f.at(p + "attn_norm.weight").data(), s.eps)));
        const std::vector<float> conv = tensor_values(r->get_r_l(0));
        ASSERT_GE(conv.size(), (size_t) 3 * s.d_inner);
        double worst = 0.0;
        for (size_t c = 0; c < s.d_inner; c++) {
            // Expected columns per channel, oldest first: {0, 0, x0} after the first token and {0,
            // x0, x1} after the second.
            const double want[3] = {0.0, t == 0 ? 0.0 : inputs[0][c], inputs[t][c]};
            for (size_t k = 0; k < 3; k++) {
                worst = std::max(worst, std::fabs(conv[c * 3 + k] - want[k]));
            }
        }
        EXPECT_LT(worst, 1e-5) << t;
    }
}

// Size labels; a file with state-space groups is refused when the graph is built.
TEST(ArchPlamo2, LabelsAndGroupRule) {
    model_dir dir;
    tarn_log_capture quiet;
    {
        plamo2_spec s;
        // Sixteen layers give the label "1B", while the default four below have no known size and
        // give "?B". One attention layer keeps the stack mixed.
        s.kv.assign(16, 0);
        s.kv[3] = 1;
        arch_model_ptr model = load_arch_fixture(plamo2_file(s), dir, "plamo2-16");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type, tarn_model_type_code("1B"));
    }
    {
        plamo2_spec s;
        arch_model_ptr model = load_arch_fixture(plamo2_file(s), dir, "plamo2-4");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type, tarn_model_type_code("?B"));
    }
    plamo2_spec s;
    s.n_group = 1;
    std::string errors;
    {
        tarn_log_capture log;
        arch_model_ptr model = load_arch_fixture(plamo2_file(s), dir, "plamo2-groups");
        // The refusal may leave no model or no context, so each stage is guarded. If a context
        // does exist, decoding has to return no rows.
        arch_context_ptr ctx = model != nullptr ? make_plamo_context(model.get(), 1) : nullptr;
        if (ctx != nullptr) {
            EXPECT_TRUE(feed_one(ctx.get(), 0, {1, 2}, 0, s.n_vocab).empty());
        }
        // The lines are joined before the capture goes out of scope, since the check on the
        // assertion text comes after this block.
        for (const std::string & l : log.lines()) {
            errors += l;
        }
    }
    EXPECT_NE(errors.find("NABLA_ASSERT(n_group == 0) failed"), std::string::npos) << errors;
}

namespace {

// ---- plamo3 ----

struct plamo3_spec {
    uint32_t n_embd = 16;
    uint32_t head_dim = 8;
    // The three per-layer vectors must have equal length, because n_layer() is taken from this one
    // alone. Layer 1 differs in head count and width, so a graph that reused layer 0's sizes would
    // fail.
    std::vector<uint32_t> n_head = {2, 4, 2};
    std::vector<uint32_t> n_head_kv = {1, 2, 2};
    std::vector<uint32_t> n_ff = {24, 16, 24};
    uint32_t n_vocab = 32;
    // Separate from window so that a file without the key and a file declaring a window of 0 can
    // both be tested.
    bool window_key = false;
    uint32_t window = 0;
    std::vector<int32_t> pattern;   // per-layer flags when not empty
    float freq_base_swa = 0.0f;     // written when nonzero
    float eps = 1e-5f;
    size_t n_layer() const { return n_head.size(); }
};

// Builds the plamo3 fixture, writing the optional window keys only when the spec asks for them. It
// has no "output.weight", so the model and head() both use the token embeddings for the logits.
arch_fixture plamo3_file(const plamo3_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "plamo3";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) s.n_layer());
    w.add_arr(a + ".feed_forward_length", s.n_ff);
    w.add_arr(a + ".attention.head_count", s.n_head);
    w.add_arr(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_u32(a + ".attention.key_length", s.head_dim);
    w.add_u32(a + ".attention.value_length", s.head_dim);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    if (s.window_key) {
        w.add_u32(a + ".attention.sliding_window", s.window);
    }
    if (!s.pattern.empty()) {
        w.add_arr(a + ".attention.sliding_window_pattern", s.pattern);
    }
    if (s.freq_base_swa != 0.0f) {
        w.add_f32(a + ".rope.freq_base_swa", s.freq_base_swa);
    }
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.head_dim;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Offsets reach 9, so a step of 30 keeps the seeds of different layers from overlapping.
        const uint32_t seed = 200 + 30 * il;
        const int64_t nh = s.n_head[il], nkv = s.n_head_kv[il], F = s.n_ff[il];
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "attn_qkv.weight", {E, nh * hd + nkv * 2 * hd}, ie, 0.0f, seed + 1);
        // A single row of head_dim values serves every head, unlike plamo2, so ref_plamo3 passes
        // shared_norm as true.
        add_arch_weight(f, p + "attn_q_norm.weight", {hd}, 0.25f, 1.0f, seed + 2);
        add_arch_weight(f, p + "attn_k_norm.weight", {hd}, 0.25f, 1.0f, seed + 3);
        add_arch_weight(f, p + "attn_output.weight", {nh * hd, E}, 1.0f / std::sqrt((float) (nh * hd)), 0.0f, seed + 4);
        add_arch_weight(f, p + "post_attention_norm", {E}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, p + "post_ffw_norm", {E}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, p + "ffn_up.weight", {E, 2 * F}, ie, 0.0f, seed + 8);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 9);
    }
    return f;
}

// The window rule the loader is checked against. Without a positive window no layer slides,
// whatever the pattern says; an explicit pattern then takes precedence over the default period.
bool plamo3_slides(const plamo3_spec & s, uint32_t il) {
    if (!s.window_key || s.window == 0) {
        return false;
    }
    if (!s.pattern.empty()) {
        return s.pattern[il] != 0;
    }
    // Seven sliding layers, then a full one: layers 7 and 15 see everything. A three-layer model
    // without a pattern therefore slides in each layer.
    return il % 8 < 7;
}

std::vector<vecd> ref_plamo3(const plamo3_spec & sp, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    std::vector<attn_cache> caches(sp.n_layer());
    std::vector<vecd> xs;
    for (size_t t = 0; t < tokens.size(); t++) {
        vecd x = embed(f, tokens[t], sp.n_embd);
        for (uint32_t il = 0; il < sp.n_layer(); il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            // One flag decides both the window and the rope base, so a full-attention layer keeps
            // base 10000 even when a sliding base is declared.
            const bool swa = plamo3_slides(sp, il);
            const vecd u = rms(x, f.at(p + "attn_norm.weight").data(), sp.eps);
            const fused_attn a{sp.n_head[il],
                               sp.n_head_kv[il],
                               sp.head_dim,
                               sp.head_dim,
                               &f.at(p + "attn_qkv.weight"),
                               &f.at(p + "attn_q_norm.weight"),
                               &f.at(p + "attn_k_norm.weight"),
                               true,
                               &f.at(p + "attn_output.weight"),
                               sp.eps,
                               swa && sp.freq_base_swa != 0.0f ? (double) sp.freq_base_swa : 10000.0,
                               1.0 / std::sqrt((double) sp.head_dim),
                               swa ? sp.window : 0};
            x = sandwich(f, p, x, attend(a, u, (int32_t) t, caches[il]), sp.eps);
        }
        xs.push_back(x);
    }
    return head(f, xs, sp.eps);
}

}   // namespace

// No window (absent or 0) gives the plain cache; a window gives the interleaved cache with the
// pattern's or the default period's layers sliding (and their own rope base); per-layer head
// counts and widths size the fused views. Every case equals the reference and is split-invariant.
TEST(ArchPlamo3, WindowsHeadCountsAndReference) {
    real_kv_cache_class kv_class;
    model_dir dir;
    struct row {
        const char * name;
        bool key;
        uint32_t window;
        std::vector<int32_t> pattern;
        float base_swa;
        bool iswa;
    };
    // The pattern row mixes sliding layers 0 and 2 at base 5000 with full layer 1 at 10000. The
    // default-period row declares no sliding base, so its layers slide at 10000.
    const row rows[] = {
        {"no-window", false, 0, {}, 0.0f, false},
        {"window-0", true, 0, {}, 0.0f, false},
        {"pattern", true, 2, {1, 0, 1}, 5000.0f, true},
        {"default-period", true, 3, {}, 0.0f, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        plamo3_spec s;
        s.window_key = r.key;
        s.window = r.window;
        s.pattern = r.pattern;
        s.freq_base_swa = r.base_swa;
        const arch_fixture f = plamo3_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, std::string("plamo3-") + r.name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.swa_type != TARN_SWA_TYPE_NONE, r.iswa);
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            EXPECT_EQ(model->hparams.is_swa(il), plamo3_slides(s, il)) << il;
            // The rows for Q, K and V together: (2 + 2) * 8 = 32, (4 + 4) * 8 = 64 and (2 + 4) * 8
            // = 48 for the three layers.
            EXPECT_EQ(model->layers[il].wqkv->ne[1], (int64_t) (s.n_head[il] + 2 * s.n_head_kv[il]) * s.head_dim);
        }
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        tarn_memory_i * mem = tarn_get_memory(ctx.get());
        // The two casts are checked against opposite values, so the memory must be exactly the
        // expected kind and not merely differ from the other.
        EXPECT_EQ(dynamic_cast<tarn_kv_cache_iswa *>(mem) != nullptr, r.iswa);
        EXPECT_EQ(dynamic_cast<tarn_kv_cache *>(mem) != nullptr, !r.iswa);
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_plamo3(s, f, TOKENS)), 1e-4);
    }
}

// With a window and no pattern key, 16 layers slide except 7 and 15; 24 layers are labelled 2B.
TEST(ArchPlamo3, DefaultPeriodAndLabel) {
    model_dir dir;
    for (uint32_t n : {16u, 24u}) {
        plamo3_spec s;
        s.window_key = true;
        s.window = 4;
        // Each per-layer vector is resized to n, which keeps the lengths in step with the layer
        // count. The models are only loaded here, so small widths are enough.
        s.n_head.assign(n, 2);
        s.n_head_kv.assign(n, 1);
        s.n_ff.assign(n, 8);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(plamo3_file(s), dir, "plamo3-" + std::to_string(n));
        ASSERT_NE(model, nullptr);
        for (uint32_t il = 0; il < n; il++) {
            // For 24 layers the full ones are 7, 15 and 23.
            EXPECT_EQ(model->hparams.is_swa(il), il % 8 != 7) << il;
        }
        EXPECT_EQ(model->type, tarn_model_type_code(n == 24 ? "2B" : "?B"));
    }
}
