// The gated delta-net hybrids qwen3next, qwen35, qwen35moe and zonos3 against a scalar
// double-precision reference (recurrent layers with their convolution and delta-rule states,
// gated attention, experts, zonos3's history mixing), batch-split and multi-sequence invariance,
// head pairing, the L2 norm, the recurrent-layer plan, the load table and the next-n heads.
#include "arch-fixtures/arch-fixture-base.h"
#include "graph-builder-env.h"
#include "models/delta-net/delta-net.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model-hadamard.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Several of these sizes coincide: H * D equals E (16), and D, FE, FSH and LT are all 8. A mix-up
// between two equal widths therefore changes no tensor shape and shows only in the values, through
// the comparison with the reference.
constexpr size_t E = 16, V = 32, H = 2, HKV = 1, D = 8, F = 24, X = 4, XU = 2, FE = 8, FSH = 8, S = 4, KC = 3, LT = 8;
constexpr double EPS = 1e-6;

// One spec drives both sides of a test: gd_file turns it into the keys and weights of a model
// file, and gd_reference reads the same flags to choose its formulas. A field that changes a
// tensor's layout has to be handled in both places, or the two describe different models.
struct gd_spec {
    std::string arch = "qwen35";
    uint32_t n_layer = 4;
    uint32_t n_nextn = 0;
    uint32_t n_embd = E;
    uint32_t hk = 2, hv = 4;
    int plan = 0;   // 0: interval key, 1: per-layer array, 2: one scalar flag, 3: no plan key
    uint32_t interval = 4;
    int64_t interval_key = -1;   // the interval key as written when >= 0 (the weights follow `interval`)
    uint32_t scalar = 1;
    // Only qwen3next and qwen35 look at this flag; for qwen35moe and zonos3 both gd_file and the
    // reference ignore it and use the separate projections.
    bool fused = false;   // qwen35: attn_qkv_gate and ssm_beta_alpha; qwen3next: the grouped ssm_in
    bool cls_out = false;
    bool output = true;       // an "output" weight in the file
    bool sections = true;     // qwen35*: the rope sections key
    bool head_parts = true;   // next-n embed_tokens, shared_head_head and shared_head_norm
    // Used as a switch between zero and non-zero: the expert tensors are shaped with X, not with
    // this count, so the usable values are 0 and X.
    uint32_t n_expert = X;
    // Changes the written key alone. The weights keep the width hv * S, which lets a test write a
    // file whose key and tensors disagree.
    uint32_t inner = 0;   // ssm.inner_size as written (0: hv * S)
    uint32_t fold = 0;    // block size of a token table and "output" stored rotated (0: plain)

    bool moe() const { return arch != "qwen35"; }
    bool zonos() const { return arch == "zonos3"; }
    uint32_t n_all() const { return n_layer + n_nextn; }
    // True for a layer with the delta-rule state, false for an attention layer. With interval 4,
    // layers 0, 1 and 2 are recurrent and layer 3 is attention, since 3 + 1 is a multiple of 4.
    // Layers from n_layer on, the next-n ones, are attention under the interval and array plans,
    // while the scalar flag covers them too. `interval` must not be 0 because it is a divisor
    // here; a zero key is written through interval_key instead.
    bool recr(uint32_t il) const {
        if (plan == 2) {
            return scalar != 0;
        }
        // Plan 3 writes no key, so the expected interval is the fixed value 4, whatever `interval`
        // holds.
        return il < n_layer && (il + 1) % (plan == 3 ? 4 : interval) != 0;
    }
};

std::string blk(size_t il, const std::string & name) { return "blk." + std::to_string(il) + "." + name; }

// The signs of a rotated file: one per column of the model width.
std::vector<int32_t> fold_signs(size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; i++) {
        // The sign pattern has period 3, which divides neither block size in use, so the blocks of
        // one row get different signs. For 16 columns in blocks of 8, the negative columns are 1,
        // 4 and 7 in the first block but 10 and 13, offsets 2 and 5, in the second. Using the
        // first block's signs for both would give wrong values.
        v[i] = i % 3 == 1 ? -1 : 1;
    }
    return v;
}

// Adds weights to the fixture, with a new seed for each tensor. The values thus depend on the
// order of the calls: inserting or moving a call in gd_file changes the random values of the
// tensors written after it.
struct weight_writer {
    arch_fixture & f;
    uint32_t seed = 1;
    uint32_t fold = 0;
    // Divides the scale by the square root of the input width, so that a product over many inputs
    // does not grow with that width. For ne[0] = 16 and scale 1 the factor is 0.25.
    void mat(const std::string & name, std::vector<int64_t> ne, float scale = 1.0f) {
        put(name, ne, scale / std::sqrt((float) ne[0]), 0.0f);
    }
    void vec(const std::string & name, int64_t n) { put(name, {n}, 0.25f, 1.0f); }
    // Without a fold the tensor goes straight to the fixture. With one, only the token table and
    // the output head are stored rotated; the next-n layer's own table and head stay plain. Both
    // paths take exactly one seed, so a rotated file stands for the same plain weights as an
    // unrotated file of the same spec.
    void put(const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        if (fold == 0 || (name != "token_embd.weight" && name != "output.weight")) {
            add_arch_weight(f, name, ne, scale, offset, seed++);
            return;
        }
        // the file holds every row r as R (signs * r) blockwise; the reference keeps r
        arch_fixture plain;
        // A scratch fixture draws the plain values, so the unrotated tensor never enters the file
        // being built.
        add_arch_weight(plain, name, ne, scale, offset, seed++);
        const std::vector<float> & v = plain.at(name);
        std::vector<float> R((size_t) fold * fold);
        tarn_hadamard_matrix(fold, R.data());
        const std::vector<int32_t> sg = fold_signs((size_t) ne[0]);
        std::vector<float> out(v.size());
        for (size_t r0 = 0; r0 < v.size(); r0 += fold) {
            // The column at which this block starts inside its row, needed to pick the right
            // signs. With rows of 16 and blocks of 8, r0 = 24 is the second half of row 1, so c0 =
            // 8 and signs 8 to 15 apply. The block size has to divide the row width, or a block
            // would straddle two rows.
            const size_t c0 = r0 % (size_t) ne[0];
            for (size_t i = 0; i < fold; i++) {
                double acc = 0.0;
                for (size_t j = 0; j < fold; j++) {
                    // The sign is applied before the transform. The sum runs in double and is
                    // rounded to float once at the end, so the stored row carries little rounding
                    // error of its own.
                    acc += (double) R[i * fold + j] * sg[c0 + j] * v[r0 + j];
                }
                out[r0 + i] = (float) acc;
            }
        }
        // The two stores differ on purpose: the writer gets the rotated values and the weights map
        // the plain ones. The scalar reference can then stay unaware of any rotation, and a match
        // shows that the model undid it.
        f.w.add_tensor_f32(name, ne, out);
        f.weights[name] = v;
    }
};

// Builds a complete model file in memory: first the header keys, then the vocabulary and the
// optional rotation keys, then the tensors layer by layer. The branches on architecture here
// mirror those in gd_reference, which looks the tensors up by the same names.
arch_fixture gd_file(const gd_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string & a = s.arch;
    const int64_t Ee = s.n_embd, I = (int64_t) s.hv * S;
    // zonos3 sizes its recurrent weights 3 I whatever the key heads
    const int64_t C = s.zonos() ? 3 * I : I + 2 * (int64_t) (s.hk * S);
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    // The block count includes the next-n layers, so the main layers are the block count less
    // nextn_predict_layers.
    w.add_u32(a + ".block_count", s.n_all());
    if (s.n_nextn > 0) {
        w.add_u32(a + ".nextn_predict_layers", s.n_nextn);
    }
    w.add_u32(a + ".attention.head_count", H);
    w.add_u32(a + ".attention.head_count_kv", HKV);
    w.add_u32(a + ".attention.key_length", D);
    w.add_u32(a + ".attention.value_length", D);
    w.add_u32(a + ".feed_forward_length", F);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", (float) EPS);
    w.add_u32(a + ".ssm.conv_kernel", KC);
    w.add_u32(a + ".ssm.inner_size", s.inner != 0 ? s.inner : (uint32_t) I);
    w.add_u32(a + ".ssm.state_size", S);
    w.add_u32(a + ".ssm.time_step_rank", s.hv);
    w.add_u32(a + ".ssm.group_count", s.hk);
    // At most one of the three plan keys is written. Plan 3 falls through the whole chain and
    // leaves the file without one.
    if (s.plan == 0) {
        w.add_u32(a + ".full_attention_interval", s.interval_key >= 0 ? (uint32_t) s.interval_key : s.interval);
    } else if (s.plan == 1) {
        std::vector<int32_t> flags;
        // The array has one entry per block, the next-n layers included, and those get 0.
        for (uint32_t il = 0; il < s.n_all(); il++) {
            flags.push_back(s.recr(il) ? 1 : 0);
        }
        w.add_arr(a + ".attention.recurrent_layers", flags);
    } else if (s.plan == 2) {
        w.add_u32(a + ".attention.recurrent_layers", s.scalar);
    }
    if (a == "qwen35" || a == "qwen35moe") {
        if (s.sections) {
            // The sections add up to 4, which is D / 2, the number of rotated pairs in a head. The
            // reference turns all pairs by the one text position.
            w.add_arr(a + ".rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
        }
    }
    if (s.moe()) {
        w.add_u32(a + ".expert_count", s.n_expert);
        w.add_u32(a + ".expert_used_count", s.n_expert == 0 ? 0 : XU);
        w.add_u32(a + ".expert_feed_forward_length", FE);
        if (!s.zonos()) {
            w.add_u32(a + ".expert_shared_feed_forward_length", FSH);
        }
    }
    if (s.zonos()) {
        // One leading dense layer. The same bound appears as `il < 1` where the feed-forward
        // tensors are written below and in gd_reference::ffn; the three must change together.
        w.add_u32(a + ".leading_dense_block_count", 1);
        w.add_u32(a + ".moe_latent_size", LT);
    }
    add_test_vocab(w, V);
    if (s.fold != 0) {
        // Describes the rotation to the loader. The output head is listed under weight_names and
        // the token table under inverse_weight_names, because the head multiplies a state while
        // the table is looked up by row and its rows must be turned back. Width and signs must be
        // the ones weight_writer::put used.
        w.add_u32("quartz.hadamard.version", 1);
        w.add_u32("quartz.hadamard.block_size", s.fold);
        w.add_str("quartz.hadamard.transform", "normalized-sylvester-walsh-hadamard");
        w.add_str("quartz.hadamard.axis", "input-last-dimension");
        w.add_str("quartz.hadamard.sign_mode", "explicit");
        w.add_arr("quartz.hadamard.weight_names", std::vector<std::string>{"output.weight"});
        w.add_arr("quartz.hadamard.inverse_weight_names", std::vector<std::string>{"token_embd.weight"});
        w.add_arr("quartz.hadamard.sign_widths", std::vector<int32_t>{(int32_t) s.n_embd});
        w.add_arr("quartz.hadamard.sign_values", fold_signs(s.n_embd));
    }

    weight_writer ww{f, 1, s.fold};
    // zonos3's head is this table: smaller values keep its logits near the others'
    ww.put("token_embd.weight", {Ee, (int64_t) V}, s.zonos() ? 0.5f : 1.0f, 0.0f);
    ww.vec("output_norm.weight", Ee);
    if (s.output) {
        ww.mat("output.weight", {Ee, (int64_t) V});
    }
    if (s.cls_out) {
        ww.mat("cls.output.weight", {Ee, Ee});
        ww.put("cls.output.bias", {Ee}, 0.1f, 0.0f);
    }
    if (s.zonos()) {
        ww.put("output_res_score.weight", {Ee}, 1.0f, 0.0f);
    }
    // Goes over the main and the next-n layers alike, so a next-n block gets a full layer's
    // tensors, and further down its own projection and norms as well.
    for (uint32_t il = 0; il < s.n_all(); il++) {
        ww.vec(blk(il, "attn_norm.weight"), Ee);
        if (s.zonos()) {
            ww.vec(blk(il, "ffn_norm.weight"), Ee);
            ww.put(blk(il, "attn_res_score.weight"), {Ee}, 1.0f, 0.0f);
            ww.put(blk(il, "ffn_res_score.weight"), {Ee}, 1.0f, 0.0f);
        } else {
            ww.vec(blk(il, "post_attention_norm.weight"), Ee);
        }
        if (!s.recr(il)) {
            // The qwen-style query projection is twice as wide because it carries a gate value
            // beside each query value. zonos3 keeps the plain width and has a separate projection
            // with one gate per head.
            ww.mat(blk(il, "attn_q.weight"), {Ee, (int64_t) ((s.zonos() ? 1 : 2) * D * H)});
            ww.mat(blk(il, "attn_k.weight"), {Ee, (int64_t) (D * HKV)});
            ww.mat(blk(il, "attn_v.weight"), {Ee, (int64_t) (D * HKV)});
            ww.mat(blk(il, "attn_output.weight"), {(int64_t) (D * H), Ee});
            if (s.zonos()) {
                ww.put(blk(il, "attn_q_norm.weight"), {(int64_t) D, (int64_t) H}, 0.25f, 1.0f);
                ww.mat(blk(il, "attn_gate.weight"), {Ee, (int64_t) H}, 2.0f);
            } else {
                ww.vec(blk(il, "attn_q_norm.weight"), D);
                ww.vec(blk(il, "attn_k_norm.weight"), D);
            }
        } else {
            if (s.arch == "qwen3next" && s.fused) {
                // The width 2 * (I + hk * S) equals C + I, the same total as in the qwen35 fused
                // form: 48 for the default heads. What differs is the order inside, which here is
                // grouped by key head, so the two layouts cannot be told apart by shape.
                ww.mat(blk(il, "ssm_in.weight"), {Ee, 2 * (I + (int64_t) (s.hk * S))});
            } else if (s.arch == "qwen35" && s.fused) {
                ww.mat(blk(il, "attn_qkv_gate.weight"), {Ee, C + I});
            } else {
                ww.mat(blk(il, "attn_qkv.weight"), {Ee, C});
                ww.mat(blk(il, "attn_gate.weight"), {Ee, I});
            }
            // One kernel of KC weights for each of the C channels; the convolution does not mix
            // channels.
            ww.put(blk(il, "ssm_conv1d.weight"), {(int64_t) KC, C}, 0.6f, 0.0f);
            ww.put(blk(il, "ssm_dt.bias"), {(int64_t) s.hv}, 0.5f, 0.0f);
            // The negative offset pulls these values below zero. The decay is exp(softplus(...) *
            // ssm_a), which is at most 1 for a negative ssm_a, so the state fades instead of
            // growing from token to token.
            ww.put(blk(il, "ssm_a"), {(int64_t) s.hv}, 0.3f, -0.6f);
            if (s.arch == "qwen3next") {
                ww.mat(blk(il, "ssm_ba.weight"), {Ee, 2 * (int64_t) s.hv}, 2.0f);
            } else if (s.arch == "qwen35" && s.fused) {
                ww.mat(blk(il, "ssm_beta_alpha.weight"), {Ee, 2 * (int64_t) s.hv}, 2.0f);
            } else if (s.zonos()) {
                ww.mat(blk(il, "ssm_alpha.weight"), {Ee, (int64_t) s.hv}, 2.0f);
                ww.mat(blk(il, "ssm_beta.weight"), {Ee, (int64_t) s.hv}, 2.0f);
            } else {
                ww.mat(blk(il, "ssm_beta.weight"), {Ee, (int64_t) s.hv}, 2.0f);
                ww.mat(blk(il, "ssm_alpha.weight"), {Ee, (int64_t) s.hv}, 2.0f);
            }
            ww.vec(blk(il, "ssm_norm.weight"), S);
            ww.mat(blk(il, "ssm_out.weight"), {I, Ee});
        }
        if (s.zonos()) {
            if (il < 1) {
                ww.mat(blk(il, "ffn_gate.weight"), {Ee, (int64_t) F});
                ww.mat(blk(il, "ffn_up.weight"), {Ee, (int64_t) F});
                ww.mat(blk(il, "ffn_down.weight"), {(int64_t) F, Ee});
            } else {
                // The larger scale spreads the expert logits. The choice of the top experts is a
                // hard cut, and two nearly equal logits could be ordered differently in float and
                // in double.
                ww.mat(blk(il, "ffn_gate_inp.weight"), {Ee, (int64_t) X}, 3.0f);
                ww.put(blk(il, "exp_probs_b.bias"), {(int64_t) X}, 0.5f, 0.0f);
                ww.mat(blk(il, "ffn_latent_down.weight"), {Ee, (int64_t) LT});
                ww.mat(blk(il, "ffn_latent_up.weight"), {(int64_t) LT, Ee});
                // The experts work between the latent width LT and FE; the model width E is
                // reached only through the down and up projections around them.
                ww.mat(blk(il, "ffn_gate_exps.weight"), {(int64_t) LT, (int64_t) FE, (int64_t) X});
                ww.mat(blk(il, "ffn_up_exps.weight"), {(int64_t) LT, (int64_t) FE, (int64_t) X});
                ww.mat(blk(il, "ffn_down_exps.weight"), {(int64_t) FE, (int64_t) LT, (int64_t) X});
            }
        } else if (!s.moe()) {
            ww.mat(blk(il, "ffn_gate.weight"), {Ee, (int64_t) F});
            ww.mat(blk(il, "ffn_down.weight"), {(int64_t) F, Ee});
            ww.mat(blk(il, "ffn_up.weight"), {Ee, (int64_t) F});
        } else if (s.n_expert > 0) {
            ww.mat(blk(il, "ffn_gate_inp.weight"), {Ee, (int64_t) X}, 3.0f);
            ww.mat(blk(il, "ffn_down_exps.weight"), {(int64_t) FE, Ee, (int64_t) X});
            ww.mat(blk(il, "ffn_gate_exps.weight"), {Ee, (int64_t) FE, (int64_t) X});
            ww.mat(blk(il, "ffn_up_exps.weight"), {Ee, (int64_t) FE, (int64_t) X});
            ww.mat(blk(il, "ffn_gate_inp_shexp.weight"), {Ee}, 2.0f);
            ww.mat(blk(il, "ffn_gate_shexp.weight"), {Ee, (int64_t) FSH});
            ww.mat(blk(il, "ffn_up_shexp.weight"), {Ee, (int64_t) FSH});
            ww.mat(blk(il, "ffn_down_shexp.weight"), {(int64_t) FSH, Ee});
        }
        if (il >= s.n_layer) {
            // Takes the normed token embedding and the normed trunk state side by side, hence the
            // input width 2 * E, and brings them back to the model width for the layer that
            // follows.
            ww.mat(blk(il, "nextn.eh_proj.weight"), {2 * Ee, Ee});
            ww.vec(blk(il, "nextn.enorm.weight"), Ee);
            ww.vec(blk(il, "nextn.hnorm.weight"), Ee);
            if (s.head_parts) {
                ww.put(blk(il, "nextn.embed_tokens.weight"), {Ee, (int64_t) V}, 1.0f, 0.0f);
                ww.mat(blk(il, "nextn.shared_head_head.weight"), {Ee, (int64_t) V});
                ww.vec(blk(il, "nextn.shared_head_norm.weight"), Ee);
            }
        }
    }
    return f;
}

// ---- scalar reference ----

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }
// The result is never negative, so in the decay exp(softplus(x) * a) the sign of a alone decides
// between fading and growing.
double softplus(double x) { return std::log1p(std::exp(x)); }

// Multiplies x by the matrix of expert e inside a three-dimensional tensor, where the experts lie
// one after another. With 8 inputs and 8 outputs a matrix has 64 floats, so expert 2 takes floats
// 128 to 191.
std::vector<double> slab(const std::vector<float> & w, size_t e, size_t n_out, const std::vector<double> & x) {
    const size_t n = x.size() * n_out;
    return ref_matvec(std::vector<float>(w.begin() + (long) (e * n), w.begin() + (long) ((e + 1) * n)), x);
}

std::vector<double> glu(const std::vector<double> & g, const std::vector<double> & u) {
    std::vector<double> m(g.size());
    for (size_t i = 0; i < g.size(); i++) {
        m[i] = silu(g[i]) * u[i];
    }
    return m;
}

// An RMS norm without learned weights, obtained by passing weights of 1 to the weighted one.
std::vector<double> rms_plain(const std::vector<double> & x, double eps) {
    return ref_rms_norm(x, std::vector<float>(x.size(), 1.0f), eps);
}

// Rotates the D values of one head in place by position p. The layouts differ in which values form
// a pair: for i = 1 and D = 8 the neox form turns values 1 and 5, the other form values 2 and 3.
// The angle in both cases is p * 10000^(-0.25) = 0.1 p. Position 0 leaves the head unchanged.
void rope(double * v, int p, bool neox) {
    for (size_t i = 0; i < D / 2; i++) {
        const double th = p * std::pow(10000.0, -2.0 * (double) i / (double) D);
        const size_t i0 = neox ? i : 2 * i, i1 = neox ? i + D / 2 : 2 * i + 1;
        const double a = v[i0], b = v[i1];
        v[i0] = a * std::cos(th) - b * std::sin(th);
        v[i1] = a * std::sin(th) + b * std::cos(th);
    }
}

// The model over one sequence, token by token, with its own caches and recurrent states.
struct gd_reference {
    // Both the spec and the fixture are held by reference, so they must outlive this object.
    const gd_spec & s;
    const arch_fixture & f;
    // 0: value head h reads key head h / ratio; 1: h mod H_k (the library's pairing of each arch
    // unless a test asks for the other)
    int pairing;
    // For the default spec HK = 2, HV = 4, I = 16, C = 32 and ratio = 2. The ratio is an integer
    // division, so HV has to be a multiple of HK for the grouped layouts and pairing 0 to cover
    // the value heads.
    size_t HK, HV, I, C, ratio;
    // What one layer carries from token to token. A recurrent layer uses tail and M, an attention
    // layer kc and vc; the other pair stays untouched.
    struct layer_state {
        std::vector<std::vector<double>> tail;   // the last KC - 1 convolution inputs (oldest first)
        std::vector<double> M;                   // HV x S (value rows) x S (key columns)
        // One entry per token seen. The keys are stored after their norm and rotation, so attend
        // can use them as they are for later queries.
        std::vector<std::vector<double>> kc, vc;
    };
    std::vector<layer_state> st;
    std::vector<std::vector<double>> hist;   // zonos3's layer history of the current token
    // The rotation position of the next token. step and head_step both advance it, so the trunk
    // and the next-n head each need their own gd_reference.
    int pos = 0;

    gd_reference(const gd_spec & spec, const arch_fixture & fixture, int pair = -1) :
        s(spec), f(fixture), pairing(pair >= 0 ? pair : (spec.arch == "qwen3next" ? 0 : 1)) {
        HK = s.hk;
        HV = s.hv;
        I = HV * S;
        C = I + 2 * HK * S;
        ratio = HV / HK;
        st.resize(s.n_all());
        for (layer_state & l : st) {
            // The state starts at zero: the first token's convolution sees KC - 1 zero columns
            // before it, and its memory matrix is empty.
            l.tail.assign(KC - 1, std::vector<double>(C, 0.0));
            l.M.assign(HV * S * S, 0.0);
        }
    }

    const std::vector<float> & w(size_t il, const std::string & name) const { return f.at(blk(il, name)); }

    // One token through a recurrent layer. The projections are first brought into one layout, with
    // all queries, then all keys, then all values; they pass the short convolution, and each value
    // head then decays its matrix, corrects it towards the new value and reads it with the query.
    // The calls must follow token order, because tail and M are changed in place.
    std::vector<double> recurrent(size_t il, const std::vector<double> & h) {
        const bool q3n = s.arch == "qwen3next";
        std::vector<double> qkv, z, beta(HV), alpha(HV);
        if (q3n && s.fused) {
            const std::vector<double> m = ref_matvec(w(il, "ssm_in.weight"), h);
            // The grouped projection stores query, key, values and gate together for each key
            // head. With S = 4 and ratio 2, RV is 8 and G is 24: a group holds the query at 0 to
            // 3, the key at 4 to 7, the values at 8 to 15 and the gate at 16 to 23.
            const size_t RV = ratio * S, G = 2 * (S + RV);
            std::vector<double> qs, ks, vs;
            for (size_t g = 0; g < HK; g++) {
                const double * p = m.data() + g * G;
                qs.insert(qs.end(), p, p + S);
                ks.insert(ks.end(), p + S, p + 2 * S);
                vs.insert(vs.end(), p + 2 * S, p + 2 * S + RV);
                z.insert(z.end(), p + 2 * S + RV, p + G);
            }
            // Reassembled as queries, keys, values, because the convolution kernels and the
            // offsets used below are laid out in that order. The gate z takes no part in the
            // convolution.
            qkv = qs;
            qkv.insert(qkv.end(), ks.begin(), ks.end());
            qkv.insert(qkv.end(), vs.begin(), vs.end());
        } else if (s.arch == "qwen35" && s.fused) {
            const std::vector<double> m = ref_matvec(w(il, "attn_qkv_gate.weight"), h);
            qkv.assign(m.begin(), m.begin() + (long) C);
            z.assign(m.begin() + (long) C, m.end());
        } else {
            qkv = ref_matvec(w(il, "attn_qkv.weight"), h);
            z = ref_matvec(w(il, "attn_gate.weight"), h);
        }
        if (q3n) {
            const std::vector<double> ba = ref_matvec(w(il, "ssm_ba.weight"), h);
            // In qwen3next the pairs are grouped by key head: the betas of a group come first,
            // then its alphas. For ratio 2 and g = 1, beta[2] and beta[3] come from ba[4] and
            // ba[5], and alpha[2] and alpha[3] from ba[6] and ba[7].
            for (size_t g = 0; g < HK; g++) {
                for (size_t r = 0; r < ratio; r++) {
                    beta[g * ratio + r] = ba[g * 2 * ratio + r];
                    alpha[g * ratio + r] = ba[g * 2 * ratio + ratio + r];
                }
            }
        } else if (s.arch == "qwen35" && s.fused) {
            const std::vector<double> ba = ref_matvec(w(il, "ssm_beta_alpha.weight"), h);
            // Unlike the grouped form above, the fused qwen35 tensor holds the betas of all heads
            // first and then all alphas.
            beta.assign(ba.begin(), ba.begin() + (long) HV);
            alpha.assign(ba.begin() + (long) HV, ba.end());
        } else {
            beta = ref_matvec(w(il, "ssm_beta.weight"), h);
            alpha = ref_matvec(w(il, "ssm_alpha.weight"), h);
        }
        // causal convolution over the kept columns and this one
        layer_state & L = st[il];
        const std::vector<float> & kern = w(il, "ssm_conv1d.weight");
        std::vector<double> conv(C);
        for (size_t c = 0; c < C; c++) {
            // The last weight of a kernel belongs to the current token and weight 0 to the oldest
            // column kept, so nothing later than this token contributes.
            double acc = qkv[c] * kern[c * KC + KC - 1];
            for (size_t j = 0; j + 1 < KC; j++) {
                acc += L.tail[j][c] * kern[c * KC + j];
            }
            conv[c] = silu(acc);
        }
        // The tail is shifted only after the convolution has read it. It keeps the raw
        // projections, not the convolved and activated ones, because the next token applies its
        // own kernel weights to them.
        L.tail.erase(L.tail.begin());
        L.tail.push_back(qkv);
        // Both branches have the same value at present, 1e-6. zonos3 has its own constant, which
        // does not follow EPS if that changes.
        const double l2eps = s.zonos() ? 1e-6 : EPS;
        // Scales the S values starting at channel `at` to nearly unit length. The epsilon sits
        // under the root, so an all-zero vector gives zeros instead of a division by zero.
        auto l2 = [&](size_t at) {
            std::vector<double> v(conv.begin() + (long) at, conv.begin() + (long) (at + S));
            double ss = 0.0;
            for (double x : v) {
                ss += x * x;
            }
            for (double & x : v) {
                x /= std::sqrt(ss + l2eps);
            }
            return v;
        };
        std::vector<double> o(I);
        for (size_t hh = 0; hh < HV; hh++) {
            // With 2 key and 4 value heads, pairing 0 gives value heads 0 to 3 the key heads 0, 0,
            // 1, 1 and pairing 1 gives 0, 1, 0, 1. With equal counts both give each value head its
            // own key head, so only unequal counts can tell them apart.
            const size_t kh = pairing == 0 ? hh / ratio : hh % HK;
            const std::vector<double> q = l2(kh * S), k = l2(HK * S + kh * S);
            const double * v = conv.data() + 2 * HK * S + hh * S;
            // softplus is never negative, so for a negative ssm_a the factor lies between 0 and 1.
            // A larger alpha then makes the head forget faster.
            const double decay = std::exp(softplus(alpha[hh] + w(il, "ssm_dt.bias")[hh]) * w(il, "ssm_a")[hh]);
            const double b = sigmoid(beta[hh]);
            double * M = L.M.data() + hh * S * S;
            // The decay comes before the read with the key below, so the correction is measured
            // against the faded matrix. Swapping the two steps would give a different state.
            for (size_t i = 0; i < S * S; i++) {
                M[i] *= decay;
            }
            std::vector<double> delta(S);
            for (size_t j = 0; j < S; j++) {
                double mk = 0.0;
                for (size_t i = 0; i < S; i++) {
                    mk += M[j * S + i] * k[i];
                }
                // The delta rule: the step is the gap between the new value and what the matrix
                // now returns for this key, scaled by b. If b were 1 and the key had length 1, the
                // matrix would return exactly v for k after the update; with b near 0 it hardly
                // changes.
                delta[j] = b * (v[j] - mk);
            }
            std::vector<double> oh(S);
            for (size_t j = 0; j < S; j++) {
                double acc = 0.0;
                for (size_t i = 0; i < S; i++) {
                    // Update and read can share the loop, since output j depends on row j alone
                    // and each element is updated just before it is used. The query thus reads the
                    // matrix with the current token already written in.
                    M[j * S + i] += delta[j] * k[i];
                    acc += M[j * S + i] * q[i];
                }
                oh[j] = acc / std::sqrt((double) S);
            }
            // All value heads share one weight vector of width S, and each is normed by itself
            // before its part of the gate z is applied.
            const std::vector<double> n = ref_rms_norm(oh, w(il, "ssm_norm.weight"), EPS);
            for (size_t j = 0; j < S; j++) {
                o[hh * S + j] = n[j] * silu(z[hh * S + j]);
            }
        }
        return ref_matvec(w(il, "ssm_out.weight"), o);
    }

    // Causal attention of the newest query over the cache of layer il; o is H x D.
    std::vector<double> attend(size_t il, const std::vector<double> & q) const {
        const layer_state & L = st[il];
        std::vector<double> o(H * D, 0.0);
        for (size_t hh = 0; hh < H; hh++) {
            // Maps query heads to the key and value heads they share: with H = 2 and HKV = 1 both
            // read head 0. Causality comes from the cache itself, which holds nothing later than
            // the current token.
            const size_t kvh = hh / (H / HKV);
            std::vector<double> sc(L.kc.size());
            double mx = -1e300, sum = 0.0;
            for (size_t j = 0; j < sc.size(); j++) {
                double dd = 0.0;
                for (size_t i = 0; i < D; i++) {
                    dd += q[hh * D + i] * L.kc[j][kvh * D + i];
                }
                sc[j] = dd / std::sqrt((double) D);
                mx = std::max(mx, sc[j]);
            }
            for (double & e : sc) {
                // Subtracting the largest score leaves the softmax unchanged and keeps the
                // exponentials at or below 1, so none can overflow.
                e = std::exp(e - mx);
                sum += e;
            }
            for (size_t j = 0; j < sc.size(); j++) {
                for (size_t i = 0; i < D; i++) {
                    o[hh * D + i] += sc[j] / sum * L.vc[j][kvh * D + i];
                }
            }
        }
        return o;
    }

    // Attention with a gate for each output value. The query projection gives 2 * D values per
    // head, query first and gate second: for head 1 the query is at 16 to 23 and the gate at 24 to
    // 31. Queries and keys are normed and then rotated; the gate and the values are neither.
    std::vector<double> gated_attention(size_t il, const std::vector<double> & h, int p) {
        const std::vector<double> qf = ref_matvec(w(il, "attn_q.weight"), h);
        std::vector<double> k = ref_matvec(w(il, "attn_k.weight"), h);
        const std::vector<double> v = ref_matvec(w(il, "attn_v.weight"), h);
        std::vector<double> q(H * D), gate(H * D);
        for (size_t hh = 0; hh < H; hh++) {
            const std::vector<double> qh(qf.begin() + (long) (hh * 2 * D), qf.begin() + (long) (hh * 2 * D + D));
            const std::vector<double> n = ref_rms_norm(qh, w(il, "attn_q_norm.weight"), EPS);
            std::copy(n.begin(), n.end(), q.begin() + (long) (hh * D));
            std::copy(qf.begin() + (long) (hh * 2 * D + D), qf.begin() + (long) (hh * 2 * D + 2 * D),
                      gate.begin() + (long) (hh * D));
            rope(q.data() + hh * D, p, true);
        }
        for (size_t hh = 0; hh < HKV; hh++) {
            const std::vector<double> kh(k.begin() + (long) (hh * D), k.begin() + (long) (hh * D + D));
            const std::vector<double> n = ref_rms_norm(kh, w(il, "attn_k_norm.weight"), EPS);
            std::copy(n.begin(), n.end(), k.begin() + (long) (hh * D));
            rope(k.data() + hh * D, p, true);
        }
        // The current key and value must be in the cache before attend runs, because a token also
        // attends to itself and an empty cache would leave the first token with nothing to weigh.
        st[il].kc.push_back(k);
        st[il].vc.push_back(v);
        std::vector<double> o = attend(il, q);
        for (size_t i = 0; i < o.size(); i++) {
            o[i] *= sigmoid(gate[i]);
        }
        return ref_matvec(w(il, "attn_output.weight"), o);
    }

    // The zonos3 variant differs from gated_attention in four ways: the query norm has separate
    // weights for each head, the key norm has none, the rotation pairs neighbouring values, and a
    // head has a single gate.
    std::vector<double> head_gated_attention(size_t il, const std::vector<double> & h, int p) {
        std::vector<double> q = ref_matvec(w(il, "attn_q.weight"), h);
        std::vector<double> k = ref_matvec(w(il, "attn_k.weight"), h);
        const std::vector<double> v = ref_matvec(w(il, "attn_v.weight"), h);
        const std::vector<double> g = ref_matvec(w(il, "attn_gate.weight"), h);
        const std::vector<float> & qn = w(il, "attn_q_norm.weight");
        for (size_t hh = 0; hh < H; hh++) {
            const std::vector<double> n =
                ref_rms_norm(std::vector<double>(q.begin() + (long) (hh * D), q.begin() + (long) (hh * D + D)),
                             std::vector<float>(qn.begin() + (long) (hh * D), qn.begin() + (long) (hh * D + D)), 1e-6);
            std::copy(n.begin(), n.end(), q.begin() + (long) (hh * D));
            rope(q.data() + hh * D, p, false);
        }
        for (size_t hh = 0; hh < HKV; hh++) {
            const std::vector<double> n =
                rms_plain(std::vector<double>(k.begin() + (long) (hh * D), k.begin() + (long) (hh * D + D)), 1e-6);
            std::copy(n.begin(), n.end(), k.begin() + (long) (hh * D));
            rope(k.data() + hh * D, p, false);
        }
        st[il].kc.push_back(k);
        st[il].vc.push_back(v);
        std::vector<double> o = attend(il, q);
        for (size_t i = 0; i < o.size(); i++) {
            // Output values 0 to 7 belong to head 0 and 8 to 15 to head 1, so i / D picks the one
            // gate shared by the whole head.
            o[i] *= sigmoid(g[i / D]);
        }
        return ref_matvec(w(il, "attn_output.weight"), o);
    }

    // A dense gated unit for qwen35 and for zonos3's first layer, otherwise a mixture of the XU
    // best experts. `sel` ranks the experts and `weight` scales their outputs; they are separate
    // because zonos3 ranks by something other than it weighs by.
    std::vector<double> ffn(size_t il, const std::vector<double> & x) const {
        if (!s.moe() || (s.zonos() && il < 1)) {
            return ref_matvec(w(il, "ffn_down.weight"),
                              glu(ref_matvec(w(il, "ffn_gate.weight"), x), ref_matvec(w(il, "ffn_up.weight"), x)));
        }
        std::vector<double> in = x;
        std::vector<double> logits, sel, weight(X, 0.0);
        if (s.zonos()) {
            // zonos3's router sees the input after a norm without weights. The bias goes into
            // `sel` only, so it can change which experts are chosen but not how much the chosen
            // ones count.
            logits = ref_matvec(w(il, "ffn_gate_inp.weight"), rms_plain(x, EPS));
            sel = logits;
            for (size_t e = 0; e < X; e++) {
                sel[e] += w(il, "exp_probs_b.bias")[e];
            }
            in = ref_matvec(w(il, "ffn_latent_down.weight"), x);
        } else {
            logits = ref_matvec(w(il, "ffn_gate_inp.weight"), x);
            const double mx = *std::max_element(logits.begin(), logits.end());
            double sum = 0.0;
            sel.resize(X);
            for (size_t e = 0; e < X; e++) {
                sel[e] = std::exp(logits[e] - mx);
                sum += sel[e];
            }
            for (double & p : sel) {
                p /= sum;
            }
        }
        std::vector<size_t> order(X);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sel[a] > sel[b]; });
        double sum = 0.0;
        for (size_t k = 0; k < XU; k++) {
            // Both branches lead to weights that sum to 1 over the chosen experts. For qwen,
            // probabilities of 0.5, 0.3, 0.15 and 0.05 select the first two, which get 0.5 / 0.8 =
            // 0.625 and 0.375. For zonos3 it is the softmax of the unbiased logits over the
            // selected experts.
            weight[order[k]] = s.zonos() ? std::exp(logits[order[k]]) : sel[order[k]];
            sum += weight[order[k]];
        }
        // The experts return the width they were given: E for the qwen models, LT for zonos3,
        // whose sum is projected back to E afterwards.
        const size_t out_w = in.size();
        std::vector<double> y(out_w, 0.0);
        for (size_t k = 0; k < XU; k++) {
            const size_t e = order[k];
            const std::vector<double> m =
                glu(slab(w(il, "ffn_gate_exps.weight"), e, FE, in), slab(w(il, "ffn_up_exps.weight"), e, FE, in));
            const std::vector<double> dn = slab(w(il, "ffn_down_exps.weight"), e, out_w, m);
            for (size_t i = 0; i < out_w; i++) {
                y[i] += dn[i] * weight[e] / sum;
            }
        }
        if (s.zonos()) {
            return ref_matvec(w(il, "ffn_latent_up.weight"), y);
        }
        const std::vector<double> sh =
            ref_matvec(w(il, "ffn_down_shexp.weight"),
                       glu(ref_matvec(w(il, "ffn_gate_shexp.weight"), x), ref_matvec(w(il, "ffn_up_shexp.weight"), x)));
        // The shared expert runs on each token next to the selected ones, scaled by a single
        // sigmoid gate computed from the layer input. zonos3 has returned before this point and
        // has no shared expert.
        const double g = sigmoid(ref_matvec(w(il, "ffn_gate_inp_shexp.weight"), x)[0]);
        for (size_t i = 0; i < out_w; i++) {
            y[i] += g * sh[i];
        }
        return y;
    }

    // One qwen-style layer (pre-norm mixer, residual, post-attention norm, feed-forward, residual).
    std::vector<double> layer(size_t il, const std::vector<double> & in, int p) {
        const std::vector<double> h = ref_rms_norm(in, w(il, "attn_norm.weight"), EPS);
        std::vector<double> r = s.recr((uint32_t) il) ? recurrent(il, h) : gated_attention(il, h, p);
        for (size_t i = 0; i < in.size(); i++) {
            r[i] += in[i];
        }
        std::vector<double> y = ffn(il, ref_rms_norm(r, w(il, "post_attention_norm.weight"), EPS));
        for (size_t i = 0; i < in.size(); i++) {
            y[i] += r[i];
        }
        return y;
    }

    // Blends the history entries of the current token. Each entry is normed and scored against the
    // learned vector, and a softmax turns the scores into weights. The weights apply to the
    // entries as stored, not to their normed copies, so a history of one entry comes back
    // unchanged.
    std::vector<double> mix(const std::vector<float> & score) const {
        std::vector<double> sc(hist.size());
        double mx = -1e300, sum = 0.0;
        for (size_t j = 0; j < hist.size(); j++) {
            const std::vector<double> n = rms_plain(hist[j], EPS);
            sc[j] = 0.0;
            for (size_t i = 0; i < n.size(); i++) {
                sc[j] += n[i] * score[i];
            }
            mx = std::max(mx, sc[j]);
        }
        for (double & e : sc) {
            e = std::exp(e - mx);
            sum += e;
        }
        std::vector<double> h(hist[0].size(), 0.0);
        for (size_t j = 0; j < hist.size(); j++) {
            for (size_t i = 0; i < h.size(); i++) {
                h[i] += sc[j] / sum * hist[j][i];
            }
        }
        return h;
    }

    std::vector<double> embed(const std::string & table, int32_t token) const {
        const std::vector<float> & te = f.at(table);
        return std::vector<double>(te.begin() + (long) (token * s.n_embd),
                                   te.begin() + (long) ((token + 1) * s.n_embd));
    }

    // The next token's logits; `hn` gets the normed final state ("h_nextn" / "result_norm").
    std::vector<double> step(int32_t token, std::vector<double> * hn = nullptr) {
        std::vector<double> x = embed("token_embd.weight", token);
        if (s.zonos()) {
            // The history starts anew with each token, so the mixing runs across layers and never
            // across tokens. Only the recurrent states and the key and value caches link one token
            // to the next.
            hist.assign(1, rms_plain(x, EPS));
            for (size_t il = 0; il < s.n_layer; il++) {
                // Layer il mixes 1 + 2 * il entries before its mixer and 2 + 2 * il before its
                // feed-forward part, since each of the two adds its output to the history. There
                // is no residual addition; earlier results reach later layers only through these
                // mixtures.
                std::vector<double> cur =
                    ref_rms_norm(mix(w(il, "attn_res_score.weight")), w(il, "attn_norm.weight"), EPS);
                hist.push_back(s.recr((uint32_t) il) ? recurrent(il, cur) : head_gated_attention(il, cur, pos));
                cur = ref_rms_norm(mix(w(il, "ffn_res_score.weight")), w(il, "ffn_norm.weight"), EPS);
                hist.push_back(ffn(il, cur));
            }
            x = mix(f.at("output_res_score.weight"));
        } else {
            for (size_t il = 0; il < s.n_layer; il++) {
                x = layer(il, x, pos);
            }
        }
        x = ref_rms_norm(x, f.at("output_norm.weight"), EPS);
        if (hn != nullptr) {
            *hn = x;
        }
        pos++;
        // zonos3 takes the token table as its head even if the file has an output weight. The
        // other models do so only when the file has none.
        return ref_matvec(f.at(s.output && !s.zonos() ? "output.weight" : "token_embd.weight"), x);
    }

    // The next-n head on a token with the trunk's state of the token before it.
    std::vector<double> head_step(int32_t token, const std::vector<float> & h, std::vector<double> * hn = nullptr) {
        const size_t b = s.n_layer;
        const std::vector<double> e =
            embed(s.head_parts ? blk(b, "nextn.embed_tokens.weight") : "token_embd.weight", token);
        // The embedding comes first and the trunk state second, each with its own norm. The
        // projection's columns are tied to this order.
        std::vector<double> cat = ref_rms_norm(e, w(b, "nextn.enorm.weight"), EPS);
        const std::vector<double> hh =
            ref_rms_norm(std::vector<double>(h.begin(), h.end()), w(b, "nextn.hnorm.weight"), EPS);
        cat.insert(cat.end(), hh.begin(), hh.end());
        // The head is a full layer with its own cache in st[b], and it uses this object's position
        // counter. Calls therefore have to go in token order on an object that has not run the
        // trunk.
        std::vector<double> x = layer(b, ref_matvec(w(b, "nextn.eh_proj.weight"), cat), pos);
        x = ref_rms_norm(x, f.at(s.head_parts ? blk(b, "nextn.shared_head_norm.weight") : "output_norm.weight"), EPS);
        if (hn != nullptr) {
            *hn = x;
        }
        pos++;
        const std::string head = s.head_parts ? blk(b, "nextn.shared_head_head.weight")
                                 : s.output   ? "output.weight"
                                              : "token_embd.weight";
        return ref_matvec(f.at(head), x);
    }
};

std::vector<std::vector<double>> ref_logits(const gd_spec & s, const arch_fixture & f,
                                            const std::vector<int32_t> & tokens, int pairing = -1) {
    gd_reference r(s, f, pairing);
    std::vector<std::vector<double>> out;
    for (int32_t t : tokens) {
        out.push_back(r.step(t));
    }
    return out;
}

// The context is given a raw pointer to the log for its evaluation callback, so the log must live
// longer than the context. The tests declare the log first for that reason.
arch_context_ptr make_gd_context(tarn_model * model, uint32_t n_seq = 1, arch_name_log * log = nullptr,
                                 int32_t ctx_type = TARN_CONTEXT_TYPE_DEFAULT, bool embeddings = false) {
    arch_ctx_options o;
    o.n_seq_max = n_seq;
    o.ctx_type = ctx_type;
    o.embeddings = embeddings;
    if (log != nullptr) {
        o.cb_eval = arch_name_log::eval;
        o.cb_eval_user_data = log;
    }
    return make_arch_context(model, o);
}

// Returns null when the context has no hybrid memory, a case that state_diff turns into an
// infinite difference.
tarn_memory_recurrent * recurrent_of(tarn_context * ctx) {
    auto * hyb = dynamic_cast<tarn_memory_hybrid *>(tarn_get_memory(ctx));
    return hyb != nullptr ? hyb->get_mem_recr() : nullptr;
}

// Copies the data through the backend call, which works wherever the tensor is stored. The buffer
// is sized in floats, so the tensor must be of type F32.
std::vector<float> tensor_values(const struct nabla_tensor * t) {
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
    return v;
}

// Largest difference between cell `cell` of the stored convolution and delta-rule states of the
// recurrent layers and the reference's.
double state_diff(tarn_context * ctx, const gd_reference & ref, size_t cell) {
    tarn_memory_recurrent * rec = recurrent_of(ctx);
    if (rec == nullptr) {
        // An infinite difference makes the callers' upper bound fail, so a missing recurrent
        // memory is reported as a mismatch.
        return INFINITY;
    }
    double m = 0.0;
    for (uint32_t il = 0; il < ref.s.n_layer; il++) {
        if (!ref.s.recr(il)) {
            continue;
        }
        const std::vector<float> r = tensor_values(rec->get_r_l((int32_t) il));
        const std::vector<float> st = tensor_values(rec->get_s_l((int32_t) il));
        // Sizes of one cell's share of the two state tensors. With C = 32 and KC = 3 a cell keeps
        // 64 convolution values, the KC - 1 columns of a channel side by side, oldest first:
        // channel 3, column 1 of cell 1 is at 64 + 6 + 1 = 71. The reference stores the same data
        // column by column, hence the swapped indices below.
        const size_t nr = (KC - 1) * ref.C, ns = ref.HV * S * S;
        for (size_t c = 0; c < ref.C; c++) {
            for (size_t t = 0; t + 1 < KC; t++) {
                m = std::max(m, std::fabs(r[cell * nr + c * (KC - 1) + t] - ref.st[il].tail[t][c]));
            }
        }
        for (size_t i = 0; i < ns; i++) {
            m = std::max(m, std::fabs(st[cell * ns + i] - ref.st[il].M[i]));
        }
    }
    return m;
}

const std::vector<int32_t> TOKENS = {5, 17, 2, 29, 11, 0, 23, 8};

struct arch_case {
    const char * label;
    gd_spec s;
};

// The default spec has 2 key and 4 value heads, so most cases cover the unequal pairing. zonos3 is
// set to 4 and 4, because it accepts only equal counts.
std::vector<arch_case> reference_cases() {
    std::vector<arch_case> c;
    c.push_back({"qwen3next grouped ssm_in", gd_spec()});
    c.back().s.arch = "qwen3next";
    c.back().s.fused = true;
    c.push_back({"qwen3next separate, equal heads", gd_spec()});
    c.back().s.arch = "qwen3next";
    c.back().s.hk = 4;
    c.push_back({"qwen35 separate", gd_spec()});
    c.push_back({"qwen35 fused", gd_spec()});
    c.back().s.fused = true;
    c.push_back({"qwen35moe", gd_spec()});
    c.back().s.arch = "qwen35moe";
    c.push_back({"zonos3", gd_spec()});
    c.back().s.arch = "zonos3";
    c.back().s.hk = 4;
    return c;
}

bool has_error(const std::string & log, const std::string & text) { return log.find(text) != std::string::npos; }

// Decodes tokens of sequence 0 from position p0 with only the last one an output.
bool decode_last_out(tarn_context * ctx, const std::vector<int32_t> & tokens, tarn_pos p0,
                     const std::vector<std::vector<float>> * h = nullptr) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = p0 + (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return false;
        }
        if (h != nullptr && !tarn_batch_ext_set_embd_state(b.get(), idx, {(*h)[i].data(), 1, (*h)[i].size()})) {
            return false;
        }
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == tokens.size());
    }
    return tarn_process(ctx, 1, b.get()) == 0;
}

}   // namespace

// Every architecture against the reference: the prompt at once, in chunks of 3 and token by token
// give the same logits and the same final convolution and delta-rule states.
TEST(ArchGatedDeltaHybrids, ReferenceSplitsAndStates) {
    model_dir dir;
    for (const arch_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        const arch_fixture f = gd_file(c.s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "gd");
        ASSERT_NE(model, nullptr);
        // One pass of the reference serves all three splits. After the loop it holds the state
        // following the last token, which is what each context's stored state must equal at its
        // end.
        gd_reference ref(c.s, f);
        std::vector<std::vector<double>> want;
        for (int32_t t : TOKENS) {
            want.push_back(ref.step(t));
        }
        const std::vector<size_t> splits[3] = {{8}, {3, 3, 2}, {1, 1, 1, 1, 1, 1, 1, 1}};
        std::vector<std::vector<float>> runs[3];
        for (int k = 0; k < 3; k++) {
            // Each split gets a new context, so no state from the previous run leaks in.
            arch_context_ptr ctx = make_gd_context(model.get());
            ASSERT_NE(ctx, nullptr);
            runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], V);
            ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
            EXPECT_LT(max_abs_diff(runs[k], want), 1e-4) << k;
            EXPECT_LT(state_diff(ctx.get(), ref, 0), 1e-4) << k;
        }
        // Compares the splits directly as well, so two runs that stay within the tolerance of the
        // reference on opposite sides still have to agree with each other.
        EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
        EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    }
}

// Two sequences in one micro-batch equal each run alone, states included.
TEST(ArchGatedDeltaHybrids, TwoSequencesInOneBatch) {
    model_dir dir;
    const std::vector<std::vector<int32_t>> seqs = {{5, 17, 2, 29}, {9, 3, 30, 14}};
    for (const arch_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        const arch_fixture f = gd_file(c.s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "gd2");
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_gd_context(model.get(), 2);
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::vector<float>> got = feed_seqs(ctx.get(), seqs, 0, 4, V);
        ASSERT_EQ(got.size(), 8u);
        for (size_t q = 0; q < 2; q++) {
            gd_reference ref(c.s, f);
            std::vector<std::vector<double>> want;
            for (int32_t t : seqs[q]) {
                want.push_back(ref.step(t));
            }
            // The result holds the four rows of sequence 0 followed by those of sequence 1. A row
            // or a state cell influenced by the other sequence would miss this reference, which
            // saw one sequence only.
            const std::vector<std::vector<float>> mine(got.begin() + (long) (4 * q), got.begin() + (long) (4 * q + 4));
            EXPECT_LT(max_abs_diff(mine, want), 1e-4) << q;
            EXPECT_LT(state_diff(ctx.get(), ref, q), 1e-4) << q;
        }
    }
}

// With H_v = 2 H_k, qwen3next gives value heads 0 and 1 key head 0 (h / ratio), qwen35 and
// qwen35moe key head h mod H_k; the other pairing does not match. zonos3 refuses unequal counts.
TEST(ArchGatedDeltaHybrids, HeadPairing) {
    model_dir dir;
    struct row {
        const char * arch;
        int pairing;   // 0: h / ratio, 1: h mod H_k, -1: refused
    };
    const row rows[] = {{"qwen3next", 0}, {"qwen35", 1}, {"qwen35moe", 1}, {"zonos3", -1}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.arch);
        gd_spec s;
        s.arch = r.arch;
        const arch_fixture f = gd_file(s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "pair", &log);
        ASSERT_NE(model, nullptr) << log;
        // The capture has to start before the context is created, since the message may be logged
        // during creation.
        tarn_log_capture cap;
        arch_context_ptr ctx = make_gd_context(model.get());
        // the refusal comes with the first graph built, the reservation's at context creation
        const std::vector<std::vector<float>> got =
            ctx != nullptr ? decode_rows(ctx.get(), TOKENS, {}, {8}, V) : std::vector<std::vector<float>>();
        if (r.pairing < 0) {
            EXPECT_TRUE(got.empty());
            std::string all;
            for (const std::string & l : cap.lines()) {
                all += l;
            }
            EXPECT_TRUE(has_error(all, "num_k_heads == num_v_heads")) << all;
            continue;
        }
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got, ref_logits(s, f, TOKENS, r.pairing)), 1e-4);
        // The wrong pairing must be off by at least ten times the tolerance of the match above.
        // Without this check the test would also pass if the weights happened to make both
        // pairings look alike.
        EXPECT_GT(max_abs_diff(got, ref_logits(s, f, TOKENS, 1 - r.pairing)), 1e-3);
    }
}

// The L2 norm: an all-zero row stays zero, (3, 4) with eps 0 becomes (0.6, 0.8), and the graph is
// an RMS norm with eps / n followed by a 1 / sqrt(n) scale.
TEST(ArchGatedDeltaHybrids, NormL2) {
    graph_builder_env env;
    llm_graph_context g(env.params);
    struct nabla_tensor * x = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, 2, 2);
    nabla_set_input(x);
    // The same input goes through the norm twice: with epsilon 0 for the exact numbers, and with
    // 0.5 so that the division by n can be read off the graph.
    struct nabla_tensor * y = g.build_norm_l2(x, 0.0f);
    struct nabla_tensor * y_eps = g.build_norm_l2(x, 0.5f);
    nabla_set_output(y);
    nabla_set_output(y_eps);
    nabla_graph_expand(g.gf, y);
    nabla_graph_expand(g.gf, y_eps);
    ASSERT_EQ(y->op, NABLA_OP_SCALE);
    float scale = 0.0f, eps = 0.0f;
    std::memcpy(&scale, y->op_params, sizeof(float));
    // With n = 2 the RMS norm divides by sqrt(sum / 2 + eps / 2), which is sqrt(2) times too large
    // a result for an L2 norm; the scale of 1 / sqrt(2) removes it. For (3, 4) the mean square is
    // 12.5, so 3 becomes 0.8485 and, after scaling, 0.6.
    EXPECT_FLOAT_EQ(scale, 1.0f / std::sqrt(2.0f));
    ASSERT_EQ(y_eps->src[0]->op, NABLA_OP_RMS_NORM);
    std::memcpy(&eps, y_eps->src[0]->op_params, sizeof(float));
    // 0.5 / 2 = 0.25: the epsilon has to be divided by the row width, since the RMS norm adds it
    // to the mean and not to the sum.
    EXPECT_FLOAT_EQ(eps, 0.25f);
    ASSERT_EQ(y_eps->src[0]->src[0], x);
    env.compute([&] {
        const float in[4] = {0.0f, 0.0f, 3.0f, 4.0f};
        std::memcpy(x->data, in, sizeof(in));
    });
    const float * out = (const float *) y->data;
    const float * out_eps = (const float *) y_eps->data;
    EXPECT_EQ(out_eps[0], 0.0f);   // an all-zero row (with an epsilon) stays zero
    EXPECT_EQ(out_eps[1], 0.0f);
    EXPECT_NEAR(out[2], 0.6f, 1e-6);
    EXPECT_NEAR(out[3], 0.8f, 1e-6);
}

// The recurrent-layer plan from the interval, the per-layer array and a scalar flag.
TEST(ArchGatedDeltaHybrids, RecurrentPlan) {
    model_dir dir;
    // 48 main layers and a next-n layer, no plan key: 3, 7, ..., 47 attention, 48 not recurrent
    gd_spec big;
    big.n_layer = 48;
    big.n_nextn = 1;
    big.plan = 3;
    arch_model_ptr model = load_arch_fixture_quiet(gd_file(big), dir, "plan48", nullptr, true);
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < 49; il++) {
        // Checks the rule directly instead of calling gd_spec::recr, so an error in that helper
        // cannot hide one in the loader.
        EXPECT_EQ(model->hparams.is_recr(il), il < 48 && (il + 1) % 4 != 0) << il;
    }
    EXPECT_EQ(model->type_name(), "?B");

    struct row {
        const char * label;
        const char * arch;
        int plan;
        uint32_t value;   // interval or scalar
        bool loads;
        const char * error;
    };
    const row rows[] = {
        {"scalar flag 0 marks every layer", "qwen35", 2, 0, true, nullptr},
        {"zonos3 array without interval", "zonos3", 1, 4, true, nullptr},
        {"zonos3 needs the interval without the array", "zonos3", 3, 4, false, "full_attention_interval"},
        {"zonos3 interval 0", "zonos3", 0, 0, false, "zonos3: full_attention_interval must be > 0"},
        {"qwen3next interval 0", "qwen3next", 0, 0, false, "qwen3next: full_attention_interval must be > 0"},
        {"qwen35 interval 0", "qwen35", 0, 0, false, "qwen35: full_attention_interval must be > 0"},
        {"qwen35moe interval 0", "qwen35moe", 0, 0, false, "qwen35moe: full_attention_interval must be > 0"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        gd_spec s;
        s.arch = r.arch;
        s.plan = r.plan;
        // With plan 2 and flag 0, recr is false for each layer, so that row expects a model of
        // attention layers only. The other rows do not use plan 2 and the flag has no effect
        // there.
        s.scalar = r.value;
        if (r.plan == 0) {
            // Only the written key takes the value 0. The spec's own interval stays 4, because
            // gd_file still calls recr to decide which tensors to write, and recr divides by it.
            s.interval_key = r.value;
        }
        if (s.zonos()) {
            s.hk = s.hv;
        }
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(gd_file(s), dir, "plan", &log);
        EXPECT_EQ(m != nullptr, r.loads) << log;
        if (r.error != nullptr) {
            EXPECT_TRUE(has_error(log, r.error)) << log;
        }
        // The loop condition skips the check for rows that were refused, where there is no model
        // to ask.
        for (uint32_t il = 0; m != nullptr && il < s.n_layer; il++) {
            EXPECT_EQ(m->hparams.is_recr(il), s.recr(il)) << il;
        }
    }
}

// A one-token micro-batch feeds the convolution exactly K columns and stores the last K - 1.
TEST(ArchGatedDeltaHybrids, SingleTokenConvolutionWindow) {
    model_dir dir;
    const gd_spec s;
    const arch_fixture f = gd_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "window");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    log.watch = {"conv_input-0"};
    arch_context_ptr ctx = make_gd_context(model.get(), 1, &log);
    ASSERT_NE(ctx, nullptr);
    // Two micro-batches of one token each. By the second one, the stored columns include a real
    // token and not only the zeros of the start.
    ASSERT_EQ(decode_rows(ctx.get(), {TOKENS[0], TOKENS[1]}, {}, {1, 1}, V).size(), 2u);
    const std::vector<int64_t> shape = log.shapes.at("conv_input-0");
    const size_t C = (size_t) s.hv * S + 2 * (size_t) s.hk * S;
    EXPECT_EQ(shape[0], (int64_t) KC);
    EXPECT_EQ(shape[1], (int64_t) C);
    const std::vector<float> & in = log.values.at("conv_input-0");   // the second token's window
    const std::vector<float> r = tensor_values(recurrent_of(ctx.get())->get_r_l(0));
    for (size_t c = 0; c < C; c++) {
        for (size_t t = 0; t + 1 < KC; t++) {
            // The stored columns are the window without its oldest entry: a window (a, b, c)
            // leaves (b, c) for the next token. Exact equality is right here because the values
            // are copied, not computed.
            EXPECT_EQ(r[c * (KC - 1) + t], in[c * KC + t + 1]) << c << "," << t;
        }
    }
}

// What loading accepts and refuses: size labels, the zero-expert refusal, qwen35's fused or
// separate recurrent projections, the embedding projection head, the rope sections and the
// value-width rule.
TEST(ArchGatedDeltaHybrids, LoadTable) {
    model_dir dir;
    struct label_row {
        const char * arch;
        uint32_t n_layer;
        uint32_t n_embd;
        const char * label;
    };
    // The size label follows the architecture and the layer count, and for qwen35 with 24 layers
    // also the width: 1024 gives 0.8B, E gives 2B. A layer count that is not in the table loads
    // all the same and is labelled "?B".
    const label_row labels[] = {
        {"qwen3next", 48, E, "80B.A3B"}, {"qwen3next", 4, E, "?B"}, {"qwen35", 24, 1024, "0.8B"},
        {"qwen35", 24, E, "2B"},         {"qwen35", 32, E, "9B"},   {"zonos3", 11, E, "0.8B"},
        {"zonos3", 12, E, "?B"},
    };
    for (const label_row & r : labels) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        gd_spec s;
        s.arch = r.arch;
        s.n_layer = r.n_layer;
        s.n_embd = r.n_embd;
        if (s.zonos()) {
            s.hk = s.hv;
        }
        arch_model_ptr m = load_arch_fixture_quiet(gd_file(s), dir, "label");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type_name(), r.label);
    }

    struct refusal_row {
        const char * label;
        gd_spec s;
        const char * error;
    };
    std::vector<refusal_row> refusals;
    refusals.push_back({"zero experts", gd_spec(), "qwen3next model cannot have zero experts"});
    refusals.back().s.arch = "qwen3next";
    refusals.back().s.n_expert = 0;
    refusals.push_back({"no rope sections", gd_spec(), "rope.dimension_sections"});
    refusals.back().s.sections = false;
    refusals.push_back({"value width not H_v x S", gd_spec(), "ssm.inner_size must equal"});
    // Writes 20 where hv * S is 16. The tensors still have the width 16, so the key is the only
    // thing wrong with the file.
    refusals.back().s.inner = 4 * S + 4;
    for (const refusal_row & r : refusals) {
        SCOPED_TRACE(r.label);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(gd_file(r.s), dir, "refused", &log), nullptr);
        EXPECT_TRUE(has_error(log, r.error)) << log;
    }

    // qwen35: the fused projections leave the separate slots empty, and the other way round
    for (bool fused : {false, true}) {
        SCOPED_TRACE(fused);
        gd_spec s;
        s.fused = fused;
        arch_model_ptr m = load_arch_fixture_quiet(gd_file(s), dir, "fused");
        ASSERT_NE(m, nullptr);
        const auto * h = dynamic_cast<const tarn_model_delta_hybrid *>(m.get());
        ASSERT_NE(h, nullptr);
        // Layer 0 is recurrent under the default interval of 4, so it is a valid place to look for
        // these tensors. Each is checked for presence in one form and absence in the other.
        EXPECT_EQ(h->layers[0].wqkv_gate != nullptr, fused);
        EXPECT_EQ(h->dx[0].ssm_beta_alpha != nullptr, fused);
        EXPECT_EQ(h->layers[0].wqkv == nullptr, fused);
        EXPECT_EQ(h->dx[0].attn_gate == nullptr, fused);
        EXPECT_EQ(h->layers[0].ssm_beta == nullptr, fused);
        EXPECT_EQ(h->layers[0].ssm_alpha == nullptr, fused);
    }
}

// qwen35 with "cls.output": the embeddings are the projection of the normed state, the logits
// still come from the normed state.
TEST(ArchGatedDeltaHybrids, EmbeddingProjectionHead) {
    model_dir dir;
    gd_spec s;
    s.cls_out = true;
    const arch_fixture f = gd_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "cls");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_gd_context(model.get(), 1, &log, TARN_CONTEXT_TYPE_DEFAULT, true);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {8}, 0).size(), TOKENS.size());
    gd_reference ref(s, f);
    std::vector<std::vector<double>> want_e, want_l;
    for (int32_t t : TOKENS) {
        std::vector<double> hn;
        want_l.push_back(ref.step(t, &hn));
        // Repeats the projection on the reference's normed final state: weight times state, plus
        // bias. want_l comes from the same step without it, so logits computed from the projected
        // vector would not match.
        std::vector<double> e = ref_matvec(f.at("cls.output.weight"), hn);
        for (size_t i = 0; i < e.size(); i++) {
            e[i] += f.at("cls.output.bias")[i];
        }
        want_e.push_back(e);
    }
    std::vector<std::vector<float>> got_e, got_l;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        const float * e = tarn_get_embeddings_ith(ctx.get(), (int32_t) t);
        ASSERT_NE(e, nullptr);
        got_e.emplace_back(e, e + E);
        const float * l = tarn_get_logits_ith(ctx.get(), (int32_t) t);
        if (l != nullptr) {
            got_l.emplace_back(l, l + V);
        }
    }
    EXPECT_LT(max_abs_diff(got_e, want_e), 1e-4);
    EXPECT_LT(max_abs_diff(got_l, want_l), 1e-4);
}

// zonos3: layer 0's mixture has one entry (weight 1), the head is the token embedding whether or
// not the file has "output", and the first latent-expert layer is the one after the dense lead.
TEST(ArchGatedDeltaHybrids, Zonos3Specifics) {
    model_dir dir;
    gd_spec s;
    s.arch = "zonos3";
    s.hk = s.hv;
    for (bool output : {true, false}) {
        SCOPED_TRACE(output);
        s.output = output;
        const arch_fixture f = gd_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "z3");
        ASSERT_NE(model, nullptr);
        const auto * h = dynamic_cast<const tarn_model_delta_hybrid *>(model.get());
        ASSERT_NE(h, nullptr);
        // Layer 0 must be the dense one, with a plain feed-forward gate and no router, and layer 1
        // the first with a router and a latent projection.
        EXPECT_EQ(h->layers[0].ffn_gate_inp, nullptr);
        EXPECT_NE(h->layers[0].ffn_gate, nullptr);
        EXPECT_NE(h->layers[1].ffn_gate_inp, nullptr);
        EXPECT_NE(h->dx[1].ffn_latent_down, nullptr);
        arch_name_log log;
        log.watch = {"emb_norm", "attn_norm-0", "attn_res_probs-1"};
        arch_context_ptr ctx = make_gd_context(model.get(), 1, &log);
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, {8}, V);
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got, ref_logits(s, f, TOKENS)), 1e-4);
        // a mixture of one entry is that entry: the first norm sees "emb_norm" itself
        const std::vector<float> & en = log.values.at("emb_norm");
        const std::vector<float> & an = log.values.at("attn_norm-0");
        const std::vector<float> & nw = f.at("blk.0.attn_norm.weight");
        ASSERT_EQ(en.size(), an.size());
        // The recorded tensors hold one row of E values per token. If layer 0's mixture did
        // anything other than return its single entry, norming "emb_norm" by hand would not
        // reproduce "attn_norm-0".
        for (size_t t = 0; t < en.size() / E; t++) {
            const std::vector<double> row(en.begin() + (long) (t * E), en.begin() + (long) ((t + 1) * E));
            const std::vector<double> want = ref_rms_norm(row, nw, EPS);
            for (size_t i = 0; i < E; i++) {
                EXPECT_NEAR(an[t * E + i], want[i], 1e-5) << t << "," << i;
            }
        }
        // the last mixture of layer 1 weighs 4 entries per token
        EXPECT_EQ(log.values.at("attn_res_probs-1").size(), 4 * TOKENS.size());
        EXPECT_FALSE(log.saw("ffn_latent_in-0"));
        EXPECT_TRUE(log.saw("ffn_latent_in-1"));
    }
}

// zonos3 with its history kept in views of one preallocated stack equals the concatenated history
// and the scalar reference, for a prompt at once, in chunks and token by token, and for two
// sequences in one micro-batch.
TEST(ArchGatedDeltaHybrids, Zonos3HistoryViewsEqualConcatenation) {
    // Sets a static flag for the length of a scope. The destructor puts it back to true even when
    // a failed ASSERT leaves the test early; otherwise later tests in the process would run with
    // the other history form.
    struct views_switch {
        explicit views_switch(bool on) { tarn_model_zonos3::graph::history_views = on; }
        ~views_switch() { tarn_model_zonos3::graph::history_views = true; }
    };
    model_dir dir;
    gd_spec s;
    s.arch = "zonos3";
    s.hk = 4;
    const arch_fixture f = gd_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "zonos3");
    ASSERT_NE(model, nullptr);
    gd_reference ref(s, f);
    std::vector<std::vector<double>> want;
    for (int32_t t : TOKENS) {
        want.push_back(ref.step(t));
    }
    std::vector<std::vector<float>> runs[2];
    for (bool views : {false, true}) {
        SCOPED_TRACE(views ? "views" : "concatenation");
        views_switch on(views);
        for (const std::vector<size_t> & split :
             {std::vector<size_t>{8}, std::vector<size_t>{3, 3, 2}, std::vector<size_t>(8, 1)}) {
            arch_context_ptr ctx = make_gd_context(model.get());
            ASSERT_NE(ctx, nullptr);
            const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, split, V);
            ASSERT_EQ(got.size(), TOKENS.size());
            EXPECT_LT(max_abs_diff(got, want), 1e-4);
            // Keeps only the run with the whole prompt at once, one for each history form, for the
            // direct comparison at the end.
            if (split.size() == 1) {
                runs[views ? 1 : 0] = got;
            }
        }
        // two sequences in one micro-batch: each equals the reference of its own tokens
        const std::vector<std::vector<int32_t>> seqs = {{5, 17, 2, 29}, {9, 3, 30, 14}};
        arch_context_ptr ctx = make_gd_context(model.get(), 2);
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::vector<float>> got = feed_seqs(ctx.get(), seqs, 0, 4, V);
        ASSERT_EQ(got.size(), 8u);
        for (size_t q = 0; q < 2; q++) {
            gd_reference r(s, f);
            std::vector<std::vector<double>> w;
            for (int32_t t : seqs[q]) {
                w.push_back(r.step(t));
            }
            const std::vector<std::vector<float>> mine(got.begin() + (long) (4 * q), got.begin() + (long) (4 * q + 4));
            EXPECT_LT(max_abs_diff(mine, w), 1e-4) << q;
        }
    }
    // The bound is tighter than the one against the reference, since both runs do the same
    // arithmetic in float and differ only in where the history is stored.
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-5);
}

// A next-n head fed the trunk's "h_nextn" rows (each position's row with the following token)
// equals a scalar head; the trunk itself equals the scalar model.
void expect_nextn_head_on_trunk_rows(const gd_spec & s, model_dir & dir) {
    const arch_fixture f = gd_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "nextn", nullptr, true);
    ASSERT_NE(model, nullptr);
    if (s.fold != 0) {
        // Confirms that the loader registered the rotation for both tensors, so the comparison
        // below does exercise the rotated path.
        ASSERT_EQ(model->hadamard.inverse.count(model->tok_embd), 1u);
        ASSERT_EQ(model->hadamard.folded.count(model->output), 1u);
    }
    arch_context_ptr trunk = make_gd_context(model.get());
    ASSERT_NE(trunk, nullptr);
    // Switched on and unmasked, so that a row exists for each position. The head needs them all,
    // not only those of output tokens.
    tarn_set_embeddings_nextn(trunk.get(), true, false);
    const std::vector<std::vector<float>> logits = decode_rows(trunk.get(), TOKENS, {}, {8}, V);
    ASSERT_EQ(logits.size(), TOKENS.size());
    gd_reference ref(s, f);
    std::vector<std::vector<double>> want, want_h;
    for (int32_t t : TOKENS) {
        std::vector<double> hn;
        want.push_back(ref.step(t, &hn));
        want_h.push_back(hn);
    }
    EXPECT_LT(max_abs_diff(logits, want), 1e-4);
    std::vector<std::vector<float>> h;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        const float * r = tarn_get_embeddings_nextn_ith(trunk.get(), (int32_t) t);
        ASSERT_NE(r, nullptr);
        h.emplace_back(r, r + E);
    }
    EXPECT_LT(max_abs_diff(h, want_h), 1e-5);

    arch_context_ptr mtp = make_gd_context(model.get(), 1, nullptr, TARN_CONTEXT_TYPE_MTP);
    ASSERT_NE(mtp, nullptr);
    // Shifts tokens against states by one: the head gets token 17 with the state of token 5, then
    // 2 with the state of 17, and so on. The last state has no following token, which leaves 7
    // pairs from 8 tokens.
    const std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
    const std::vector<std::vector<float>> hin(h.begin(), h.end() - 1);
    const std::vector<std::vector<float>> got = decode_mtp_rows(mtp.get(), next, hin, V);
    ASSERT_EQ(got.size(), next.size());
    // A new reference, so the head's positions start at 0 and its cache is empty, as in the new
    // context.
    gd_reference head(s, f);
    std::vector<std::vector<double>> want_head;
    for (size_t t = 0; t < next.size(); t++) {
        // The scalar head gets the rows the library produced, not the reference's own, so small
        // differences in the trunk do not count against the head.
        want_head.push_back(head.head_step(next[t], hin[t]));
    }
    EXPECT_LT(max_abs_diff(got, want_head), 1e-4);
}

// The next-n heads draft from the trunk's "h_nextn" rows and equal a scalar head, with the file's
// own embedding table, head and head norm or, without them, the trunk's.
TEST(ArchGatedDeltaHybrids, NextnHeadsOnTrunkRows) {
    model_dir dir;
    for (const char * arch : {"qwen3next", "qwen35", "qwen35moe"}) {
        for (bool parts : {true, false}) {
            SCOPED_TRACE(std::string(arch) + (parts ? " own parts" : " fallbacks"));
            gd_spec s;
            s.arch = arch;
            s.n_nextn = 1;
            s.head_parts = parts;
            s.output = parts;   // without its own head the next-n layer uses the tied embedding
            expect_nextn_head_on_trunk_rows(s, dir);
        }
    }
}

// A file whose token table is stored rotated (and whose "output" head is folded to match): the
// next-n head undoes the rotation of the rows it looks up from that table, as the trunk does, and
// still equals the scalar head of the plain weights; its own embedding table is not rotated.
TEST(ArchGatedDeltaHybrids, NextnHeadsOnRotatedTokenTable) {
    model_dir dir;
    for (const char * arch : {"qwen3next", "qwen35", "qwen35moe"}) {
        for (bool parts : {false, true}) {
            // With rows of 16, block 8 splits each row into two blocks with different signs, while
            // block 16 covers a row in one. The first case depends on the block offset within the
            // row, the second does not.
            for (uint32_t fold : {8u, 16u}) {
                SCOPED_TRACE(std::string(arch) + (parts ? " own parts" : " trunk table") + " block " +
                             std::to_string(fold));
                gd_spec s;
                s.arch = arch;
                s.n_nextn = 1;
                s.head_parts = parts;
                s.fold = fold;
                expect_nextn_head_on_trunk_rows(s, dir);
            }
        }
    }
}

// Rows of "h_nextn" and of the logits for 4 tokens with 1 output: in the next-n graph qwen35 and
// qwen35moe keep every "h_nextn" row, qwen3next only the output's; the trunk exports every row
// when asked unmasked, else only the output rows.
TEST(ArchGatedDeltaHybrids, NextnRowCounts) {
    model_dir dir;
    const std::vector<int32_t> four = {5, 17, 2, 29};
    // Arbitrary state rows: this test looks at tensor shapes only and never at values.
    const std::vector<std::vector<float>> h(4, std::vector<float>(E, 0.5f));
    struct mtp_row {
        const char * arch;
        int64_t h_rows;
    };
    for (const mtp_row & r : {mtp_row{"qwen35", 4}, mtp_row{"qwen35moe", 4}, mtp_row{"qwen3next", 1}}) {
        SCOPED_TRACE(r.arch);
        gd_spec s;
        s.arch = r.arch;
        s.n_nextn = 1;
        arch_model_ptr model = load_arch_fixture_quiet(gd_file(s), dir, "rows", nullptr, true);
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        arch_context_ptr mtp = make_gd_context(model.get(), 1, &log, TARN_CONTEXT_TYPE_MTP);
        ASSERT_NE(mtp, nullptr);
        // Building the context may already have run graphs through the log, so the shapes are
        // cleared and those read below come from the decode.
        log.shapes.clear();
        ASSERT_TRUE(decode_last_out(mtp.get(), four, 0, &h));
        EXPECT_EQ(log.shapes.at("h_nextn")[1], r.h_rows);
        EXPECT_EQ(log.shapes.at("result_output")[1], 1);
    }

    struct export_row {
        const char * label;
        bool on, masked;
        int64_t h_rows;
    };
    gd_spec s;
    s.n_nextn = 1;
    arch_model_ptr model = load_arch_fixture_quiet(gd_file(s), dir, "export", nullptr, true);
    ASSERT_NE(model, nullptr);
    // With the export off or masked, the one output row is left. Only the unmasked form keeps all
    // 4, while the logits stay at a single row in each case.
    for (const export_row & r : {export_row{"off", false, false, 1}, export_row{"unmasked", true, false, 4},
                                 export_row{"masked", true, true, 1}}) {
        SCOPED_TRACE(r.label);
        arch_name_log log;
        arch_context_ptr ctx = make_gd_context(model.get(), 1, &log);
        ASSERT_NE(ctx, nullptr);
        tarn_set_embeddings_nextn(ctx.get(), r.on, r.masked);
        log.shapes.clear();
        ASSERT_TRUE(decode_last_out(ctx.get(), four, 0));
        // when no rows are picked after the final norm, "h_nextn" and "result_norm" are one tensor
        const char * h_name = log.shapes.count("h_nextn") != 0 ? "h_nextn" : "result_norm";
        EXPECT_EQ(log.shapes.at(h_name)[1], r.h_rows);
        EXPECT_EQ(log.shapes.at("result_norm")[1], 1);
        EXPECT_EQ(log.shapes.at("result_output")[1], 1);
    }
}

// A file with two next-n layers loads, but its next-n graph is refused.
TEST(ArchGatedDeltaHybrids, TwoNextnLayersRefused) {
    model_dir dir;
    for (const char * arch : {"qwen3next", "qwen35", "qwen35moe"}) {
        SCOPED_TRACE(arch);
        gd_spec s;
        s.arch = arch;
        s.n_nextn = 2;
        arch_model_ptr model = load_arch_fixture_quiet(gd_file(s), dir, "two", nullptr, true);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.n_layer_nextn, 2u);
        tarn_log_capture cap;
        arch_context_ptr mtp = make_gd_context(model.get(), 1, nullptr, TARN_CONTEXT_TYPE_MTP);
        const std::vector<std::vector<float>> h(1, std::vector<float>(E, 0.5f));
        // The refusal may come when the context is created or at the first decode, and either is
        // accepted. The message check below makes sure that the failure has the expected cause.
        EXPECT_TRUE(mtp == nullptr || !decode_last_out(mtp.get(), {3}, 0, &h));
        std::string all;
        for (const std::string & l : cap.lines()) {
            all += l;
        }
        std::string word = arch;
        // The message names the architecture in capitals, so "qwen35" is looked for as "QWEN35".
        std::transform(word.begin(), word.end(), word.begin(), ::toupper);
        EXPECT_TRUE(has_error(all, word + " MTP currently only supports a single MTP block")) << all;
    }
}
