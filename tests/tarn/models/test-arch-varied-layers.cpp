// deci, apertus, domynedge and cohere2moe against a double-precision reference of their layers:
// deci's three layer kinds (attention, one projection, none) and layers without a feed-forward
// block; apertus's xIELU block; domynedge's per-layer head sizes, windows and rope flags;
// cohere2moe's parallel block (input + attention + FFN), its window pattern, its norm kind chosen
// by epsilon key and its next-n head. Every architecture also as split batches.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// All ids stay below the vocabulary size of 64, because embed() slices the table by id without a
// range check. Eight tokens are also long enough for the window of 3 to hide earlier tokens from
// position 3 on, and to be cut into batches of 3 and 5.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

using row_t = std::vector<double>;

// One layer of a described model.
struct layer_desc {
    // The order of these fields matters: the descriptions below fill nh, nkv, hd and nff by
    // position, as in {4, 2, 8, 48}. When nkv is not zero it must divide nh, since attention()
    // divides by nh / nkv.
    uint32_t nh = 4;      // query heads (0: no attention)
    uint32_t nkv = 2;     // KV heads (0 with heads: one output projection of the normed input)
    uint32_t hd = 8;      // head size
    uint32_t nff = 48;    // feed-forward width (0: none)
    uint32_t n_rot = 0;   // rotated dimensions (0: the head size)
    bool rope = true;
    bool swa = false;
    bool moe = false;   // routed experts (cohere2moe)
};

// What the reference computes and the writer stores.
struct model_desc {
    // Prefix of the architecture's own keys in the file, as in "deci.block_count".
    std::string arch;
    uint32_t E = 32;
    uint32_t V = 64;
    // One epsilon serves the row norms and the per-head norms alike, and add_common_keys writes
    // the same value to the file.
    float eps = 1e-5f;
    bool layer_norm = false;   // layer norms (weight only) instead of RMS norms
    bool neox = false;
    float freq_base = 10000.0f;
    uint32_t n_swa = 0;
    int q_norm = 0;            // 0 none, 1 weighted RMS per head, 2 plain RMS per head (before rope)
    bool k_norm = false;       // weighted RMS per head before rope
    bool post_norms = false;   // after the attention and after the FFN
    bool xielu = false;        // ungated up -> xIELU -> down
    bool parallel = false;     // attention and FFN on one norm; out = input + FFN + attention
    bool attn_out_bias = false;
    bool ffn_bias = false;   // gate, up and down biases
    // Zero means unscaled: head() then multiplies by 1, although cohere2moe_file still writes the
    // zero to the file.
    float logit_scale = 0.0f;
    // An n_ff_shexp of 0 leaves the shared expert's weights out of the file, and the reference
    // then skips the shared block because it finds no such weight.
    uint32_t n_expert = 4, n_used = 2, n_ff_exp = 16, n_ff_shexp = 16;
    // Divides the weights of the chosen experts by their sum, so that they add up to 1.
    bool norm_w = false;
    // With xielu set, each needs one entry per layer, since ffn() indexes them by layer without a
    // check.
    std::vector<float> xa_n, xa_p, xb, xeps;   // per-layer xIELU parameters
    std::vector<layer_desc> L;
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }
// Turns a signed parameter into a positive factor: softplus(0.8) is about 1.171 and softplus(-0.3)
// about 0.554.
double softplus(double x) { return std::log1p(std::exp(x)); }

// One formula covers both norm kinds, because the mean stays 0 for RMS. For {3, 4} RMS divides by
// sqrt(12.5) and gives about {0.849, 1.131}, while the layer norm subtracts 3.5, divides by
// sqrt(0.25) and gives about {-1, 1}. A null weight means a factor of 1.
row_t norm_row(const model_desc & d, const row_t & x, const std::vector<float> * w) {
    const size_t n = x.size();
    double mean = 0.0;
    if (d.layer_norm) {
        for (double v : x) {
            mean += v;
        }
        mean /= (double) n;
    }
    double ss = 0.0;
    for (double v : x) {
        ss += (v - mean) * (v - mean);
    }
    // Epsilon is added to the mean square inside the root, so a row of zeros gives zeros instead
    // of a division by zero.
    const double r = 1.0 / std::sqrt(ss / (double) n + d.eps);
    row_t y(n);
    for (size_t i = 0; i < n; i++) {
        y[i] = (x[i] - mean) * r * (w != nullptr ? (double) (*w)[i] : 1.0);
    }
    return y;
}

// The length comes from `a`, so `b` must be at least as long.
row_t add(const row_t & a, const row_t & b) {
    row_t y(a);
    for (size_t i = 0; i < y.size(); i++) {
        y[i] += b[i];
    }
    return y;
}

// A null bias returns the row unchanged. Callers pass opt(), so whether a bias applies depends on
// whether the file holds it.
row_t add_bias(row_t y, const std::vector<float> * b) {
    for (size_t i = 0; b != nullptr && i < y.size(); i++) {
        y[i] += (*b)[i];
    }
    return y;
}

// Rotates one head in place: adjacent pairs, or pairs half the rotated width apart (neox).
void rope_head(double * x, uint32_t n_rot, bool neox, int32_t pos, double base) {
    // Elements from n_rot upward are left as they are. A domynedge windowed head of size 12 with
    // n_rot 8 rotates four pairs and passes elements 8 to 11 through.
    for (uint32_t i = 0; i < n_rot / 2; i++) {
        // The angle shrinks from pair to pair. With n_rot 8 and base 10000, pair 1 has the factor
        // 10000^(-0.25) = 0.1, so position 3 turns it by 0.3 radians. Position 0 leaves the head
        // unchanged.
        const double th = pos * std::pow(base, -2.0 * i / n_rot);
        // With n_rot 8 the neox pairs are (0,4), (1,5), (2,6) and (3,7); the others are (0,1),
        // (2,3), (4,5) and (6,7).
        const uint32_t a = neox ? i : 2 * i;
        const uint32_t b = neox ? i + n_rot / 2 : 2 * i + 1;
        // Both old values are read first, because the second assignment still needs the x0 that
        // the first one overwrites.
        const double x0 = x[a], x1 = x[b];
        x[a] = x0 * std::cos(th) - x1 * std::sin(th);
        x[b] = x0 * std::sin(th) + x1 * std::cos(th);
    }
}

// Per-head RMS norm (weight when given).
void head_norm(const model_desc & d, row_t & x, uint32_t hd, const std::vector<float> * w) {
    // The row holds whole heads of size hd one after another. Each head gets its own scale, but
    // all of them share the same hd weights. No mean is subtracted here, whatever norm kind the
    // layer uses.
    for (size_t h = 0; h * hd < x.size(); h++) {
        double ss = 0.0;
        for (uint32_t i = 0; i < hd; i++) {
            ss += x[h * hd + i] * x[h * hd + i];
        }
        const double r = 1.0 / std::sqrt(ss / hd + d.eps);
        for (uint32_t i = 0; i < hd; i++) {
            x[h * hd + i] *= r * (w != nullptr ? (double) (*w)[i] : 1.0);
        }
    }
}

// The gate's bias is added before SiLU and the up bias before the product, so neither can be
// folded into the down bias. The expert paths call this without biases.
row_t swiglu(const std::vector<float> & gate, const std::vector<float> & up, const std::vector<float> & down,
             const row_t & x, const std::vector<float> * bg = nullptr, const std::vector<float> * bu = nullptr,
             const std::vector<float> * bd = nullptr) {
    row_t g = add_bias(ref_matvec(gate, x), bg);
    const row_t u = add_bias(ref_matvec(up, x), bu);
    for (size_t i = 0; i < g.size(); i++) {
        g[i] = silu(g[i]) * u[i];
    }
    return add_bias(ref_matvec(down, g), bd);
}

// Recomputes the model from the fixture's own weights without a cache: the whole sequence passes
// through each layer, and attention() looks back over all earlier rows. Since layers() takes a
// range, a test can stop after the trunk and run the next-n layer separately on input it has built
// itself.
class reference {
public:
    reference(const model_desc & d, const arch_fixture & f) : d_(d), f_(f) {}

    // Layers [from, to) over the rows x (token t at position t, one sequence).
    std::vector<row_t> layers(std::vector<row_t> x, uint32_t from, uint32_t to) const {
        // The index is absolute and picks both the description and the weight names, so layers(x,
        // 5, 6) reads "blk.5." whatever rows it is given.
        for (uint32_t il = from; il < to; il++) {
            const layer_desc & l = d_.L[il];
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<row_t> out(x.size());
            std::vector<row_t> a(x.size());
            for (size_t t = 0; t < x.size(); t++) {
                // Without heads the row is passed on as it is, since add_weights stores no
                // "attn_norm" for such a layer.
                a[t] = l.nh != 0 ? norm_row(d_, x[t], &f_.at(p + "attn_norm.weight")) : x[t];
            }
            // The test for nh has to come first. A layer without heads also has nkv 0 and would
            // otherwise be taken for a projection-only layer, whose output weight the file does
            // not hold.
            const std::vector<row_t> att = l.nh == 0    ? std::vector<row_t>()
                                           : l.nkv == 0 ? project_all(p + "attn_output.weight", a)
                                                        : attention(il, a);
            for (size_t t = 0; t < x.size(); t++) {
                // The same normed row a[t] feeds both the FFN and the attention, so there is no
                // second norm. This branch reads att[t] without testing nh, so a parallel layer
                // must have heads.
                if (d_.parallel) {
                    out[t] = add(add(ffn(il, a[t]), x[t]), att[t]);
                    continue;
                }
                row_t at = l.nh != 0 ? att[t] : row_t();
                // The post norm is applied to the attention output before the residual is added,
                // so the residual x[t] itself stays unnormed.
                if (l.nh != 0 && d_.post_norms) {
                    at = norm_row(d_, at, &f_.at(p + "post_attention_norm.weight"));
                }
                const row_t h = l.nh != 0 ? add(at, x[t]) : x[t];
                // Leaves before "ffn_norm" is looked up, because the file has no such weight for a
                // layer without a feed-forward block. The output is then attention plus residual,
                // or the bare input if there are no heads either.
                if (l.nff == 0) {
                    out[t] = h;
                    continue;
                }
                row_t fo = ffn(il, norm_row(d_, h, &f_.at(p + "ffn_norm.weight")));
                if (d_.post_norms) {
                    fo = norm_row(d_, fo, &f_.at(p + "post_ffw_norm.weight"));
                }
                out[t] = add(fo, h);
            }
            // Assigned after all tokens are done, so the next layer starts from finished rows of
            // this one.
            x = out;
        }
        return x;
    }

    // The table can be chosen because a next-n layer may bring its own embeddings.
    std::vector<row_t> embed(const std::vector<int32_t> & tokens,
                             const std::string & table = "token_embd.weight") const {
        std::vector<row_t> x;
        const std::vector<float> & te = f_.at(table);
        for (int32_t tok : tokens) {
            // Token tok owns the floats from tok * E up to (tok + 1) * E. With E = 32, token 22
            // takes floats 704 to 735.
            x.emplace_back(te.begin() + (size_t) tok * d_.E, te.begin() + (size_t) (tok + 1) * d_.E);
        }
        return x;
    }

    // Norm, output matrix and scale, in that order. The next-n test passes its own norm and matrix
    // names, and the logit scale applies to those as well.
    std::vector<row_t> head(const std::vector<row_t> & x, const std::string & norm = "output_norm.weight",
                            const std::string & out = "output.weight") const {
        // a file without "output" reads the token embeddings
        const std::vector<float> & w = f_.find(out) != nullptr ? f_.at(out) : f_.at("token_embd.weight");
        std::vector<row_t> logits;
        for (const row_t & r : x) {
            row_t y = ref_matvec(w, norm_row(d_, r, &f_.at(norm)));
            for (double & v : y) {
                v *= d_.logit_scale != 0.0f ? d_.logit_scale : 1.0;
            }
            logits.push_back(y);
        }
        return logits;
    }

    // Stops after the output norm. These are the rows the trunk is expected to hand to a next-n
    // head.
    std::vector<row_t> normed(const std::vector<row_t> & x) const {
        std::vector<row_t> y;
        for (const row_t & r : x) {
            y.push_back(norm_row(d_, r, &f_.at("output_norm.weight")));
        }
        return y;
    }

    // Runs all described layers, next-n layers included, so a model with such layers must call
    // layers() with the trunk's end instead.
    std::vector<row_t> logits(const std::vector<int32_t> & tokens) const {
        return head(layers(embed(tokens), 0, (uint32_t) d_.L.size()));
    }

private:
    // Held by reference, so the description and the fixture must outlive this object.
    const model_desc & d_;
    const arch_fixture & f_;

    // Null when the file lacks the weight, which is how optional biases and the shared expert are
    // detected.
    const std::vector<float> * opt(const std::string & name) const { return f_.find(name); }

    // The projection-only layer: each row is mapped by itself, so no token sees another and the
    // position plays no part.
    std::vector<row_t> project_all(const std::string & w, const std::vector<row_t> & a) const {
        std::vector<row_t> y;
        for (const row_t & r : a) {
            y.push_back(ref_matvec(f_.at(w), r));
        }
        return y;
    }

    // Two passes: the first builds Q, K and V for all tokens, the second lets each token t attend
    // to the tokens up to itself. Norms come before the rotation. The row index serves as the
    // position, so the sequence has to start at 0.
    std::vector<row_t> attention(uint32_t il, const std::vector<row_t> & a) const {
        const layer_desc & l = d_.L[il];
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t hd = l.hd;
        const uint32_t n_rot = l.n_rot != 0 ? l.n_rot : hd;
        std::vector<row_t> q, k, v;
        for (size_t t = 0; t < a.size(); t++) {
            row_t qt = add_bias(ref_matvec(f_.at(p + "attn_q.weight"), a[t]), opt(p + "attn_q.bias"));
            row_t kt = add_bias(ref_matvec(f_.at(p + "attn_k.weight"), a[t]), opt(p + "attn_k.bias"));
            if (d_.q_norm != 0) {
                // Kind 1 takes its weight from the file. Kind 2 passes null, since no such weight
                // is stored for it.
                head_norm(d_, qt, hd, d_.q_norm == 1 ? &f_.at(p + "attn_q_norm.weight") : nullptr);
            }
            if (d_.k_norm) {
                head_norm(d_, kt, hd, &f_.at(p + "attn_k_norm.weight"));
            }
            // The rope flag sits in the loop condition, so a layer without rope skips both loops.
            // Queries have nh heads but keys only nkv, hence two separate loops.
            for (uint32_t h = 0; l.rope && h < l.nh; h++) {
                rope_head(&qt[h * hd], n_rot, d_.neox, (int32_t) t, d_.freq_base);
            }
            for (uint32_t h = 0; l.rope && h < l.nkv; h++) {
                rope_head(&kt[h * hd], n_rot, d_.neox, (int32_t) t, d_.freq_base);
            }
            q.push_back(qt);
            k.push_back(kt);
            // Values are neither normed nor rotated.
            v.push_back(add_bias(ref_matvec(f_.at(p + "attn_v.weight"), a[t]), opt(p + "attn_v.bias")));
        }
        std::vector<row_t> out;
        for (size_t t = 0; t < a.size(); t++) {
            row_t o(l.nh * hd, 0.0);
            for (uint32_t h = 0; h < l.nh; h++) {
                // Maps a query head to the KV head it shares. With 4 query and 2 KV heads, heads 0
                // and 1 use KV head 0, and heads 2 and 3 use KV head 1. An nkv of 0 never gets
                // here because layers() sends it to project_all.
                const uint32_t g = h / (l.nh / l.nkv);
                std::vector<double> sc;
                double mx = -1e300;
                for (size_t j = 0; j <= t; j++) {
                    // The window counts the token itself. With n_swa 3, token 5 masks tokens 0 to
                    // 2 and sees 3, 4 and 5. Masked entries are still pushed, as minus infinity,
                    // so that sc[j] stays lined up with token j; the exponential turns them into
                    // weight 0.
                    if (l.swa && t - j >= d_.n_swa) {
                        sc.push_back(-INFINITY);
                        continue;
                    }
                    double s = 0.0;
                    for (uint32_t i = 0; i < hd; i++) {
                        s += q[t][h * hd + i] * k[j][g * hd + i];
                    }
                    // The divisor follows the layer's own head size: about 3.46 for size 12 and
                    // 2.83 for size 8. A single scale for the whole model would not match
                    // domynedge.
                    sc.push_back(s / std::sqrt((double) hd));
                    mx = std::max(mx, sc.back());
                }
                double sum = 0.0;
                for (double & s : sc) {
                    // Subtracting the largest score keeps the exponential from overflowing and
                    // does not change the ratios. The token's own score is unmasked for a window
                    // of 1 or more, so mx is then a real score.
                    s = std::exp(s - mx);
                    sum += s;
                }
                for (size_t j = 0; j <= t; j++) {
                    for (uint32_t i = 0; i < hd; i++) {
                        o[h * hd + i] += sc[j] / sum * v[j][g * hd + i];
                    }
                }
            }
            // The joined heads are nh * hd wide, which need not equal E. The output matrix brings
            // them back to E for the residual sum.
            out.push_back(add_bias(ref_matvec(f_.at(p + "attn_output.weight"), o), opt(p + "attn_output.bias")));
        }
        return out;
    }

    // Takes a row that is already normed and adds no residual; layers() does both. The xIELU form
    // is tested first, then the dense form, and what remains is the routed form.
    row_t ffn(uint32_t il, const row_t & x) const {
        const layer_desc & l = d_.L[il];
        const std::string p = "blk." + std::to_string(il) + ".";
        if (d_.xielu) {
            row_t u = ref_matvec(f_.at(p + "ffn_up.weight"), x);
            // Beta is part of the negative side's factor only. With alpha_n 0.8, alpha_p 0.4 and
            // beta 0.5, an is about 1.171 + 0.5 = 1.671 and ap about 0.913.
            const double an = softplus(d_.xa_n[il]) + d_.xb[il];
            const double ap = softplus(d_.xa_p[il]);
            for (double & e : u) {
                // With those factors and eps -1e-6, e = 2 gives 0.913 * 4 + 0.5 * 2 = 4.652, and e
                // = -1 gives (-0.632 + 1) * 1.671 - 0.5, about 0.115. The min caps only the
                // exponent's argument: for e between eps and 0 the exponential stays at eps while
                // the linear terms still use e.
                e = e > 0.0 ? ap * e * e + d_.xb[il] * e
                            : (std::expm1(std::min(e, (double) d_.xeps[il])) - e) * an + d_.xb[il] * e;
            }
            return ref_matvec(f_.at(p + "ffn_down.weight"), u);
        }
        if (!l.moe) {
            return swiglu(f_.at(p + "ffn_gate.weight"), f_.at(p + "ffn_up.weight"), f_.at(p + "ffn_down.weight"), x,
                          opt(p + "ffn_gate.bias"), opt(p + "ffn_up.bias"), opt(p + "ffn_down.bias"));
        }
        // sigmoid-routed top-k experts
        const row_t logits = ref_matvec(f_.at(p + "ffn_gate_inp.weight"), x);
        std::vector<size_t> ids(d_.n_expert);
        std::iota(ids.begin(), ids.end(), 0);
        // Sorting by raw logits picks the same experts as sorting by their sigmoid, which rises
        // with the logit. The ids are sorted rather than the logits, so an id still finds its
        // expert's logit and weights.
        std::sort(ids.begin(), ids.end(), [&](size_t a, size_t b) { return logits[a] > logits[b]; });
        const size_t E = d_.E, F = d_.n_ff_exp;
        double wsum = 0.0;
        for (uint32_t k = 0; k < d_.n_used; k++) {
            // Sums over the chosen experts only, not over all of them.
            wsum += sigmoid(logits[ids[k]]);
        }
        row_t out(E, 0.0);
        for (uint32_t k = 0; k < d_.n_used; k++) {
            const size_t e = ids[k];
            // For two chosen experts with sigmoids 0.9 and 0.6, normalising gives 0.6 and 0.4;
            // otherwise 0.9 and 0.6 are used as they are and need not add up to 1.
            const double w = sigmoid(logits[e]) / (d_.norm_w ? wsum : 1.0);
            auto slice = [&](const std::string & name, size_t n) {
                const std::vector<float> & all = f_.at(p + name);
                // The expert is the last dimension, so each expert's matrix is one unbroken run.
                // With E * F = 32 * 16 = 512, expert 2 takes floats 1024 to 1535. The same length
                // fits the down matrix, whose two sides are merely swapped.
                return std::vector<float>(all.begin() + e * n, all.begin() + (e + 1) * n);
            };
            const row_t y = swiglu(slice("ffn_gate_exps.weight", E * F), slice("ffn_up_exps.weight", E * F),
                                   slice("ffn_down_exps.weight", E * F), x);
            for (size_t i = 0; i < E; i++) {
                out[i] += w * y[i];
            }
        }
        if (opt(p + "ffn_up_shexp.weight") != nullptr) {
            const row_t sh = swiglu(f_.at(p + "ffn_gate_shexp.weight"), f_.at(p + "ffn_up_shexp.weight"),
                                    f_.at(p + "ffn_down_shexp.weight"), x);
            for (size_t i = 0; i < E; i++) {
                // The shared expert is averaged with the routed sum, not just added. Without a
                // shared expert the routed sum is returned unhalved.
                out[i] = 0.5 * (out[i] + sh[i]);
            }
        }
        return out;
    }
};

// ---- files ----

// Common keys: per-layer arrays where `arrays`, else layer 0's values.
void add_common_keys(arch_fixture & f, const model_desc & d, bool arrays) {
    const std::string & a = d.arch;
    f.w.add_str("general.architecture", a);
    f.w.add_u32(a + ".context_length", 256);
    f.w.add_u32(a + ".embedding_length", d.E);
    f.w.add_u32(a + ".block_count", (uint32_t) d.L.size());
    // The scalar form stores layer 0's values for the whole model, so it suits only descriptions
    // whose layers agree in heads and feed-forward width. Deci's layers differ and need the
    // arrays.
    if (arrays) {
        std::vector<int32_t> nh, nkv, nff;
        for (const layer_desc & l : d.L) {
            nh.push_back((int32_t) l.nh);
            nkv.push_back((int32_t) l.nkv);
            nff.push_back((int32_t) l.nff);
        }
        f.w.add_arr(a + ".attention.head_count", nh);
        f.w.add_arr(a + ".attention.head_count_kv", nkv);
        f.w.add_arr(a + ".feed_forward_length", nff);
    } else {
        f.w.add_u32(a + ".attention.head_count", d.L[0].nh);
        f.w.add_u32(a + ".attention.head_count_kv", d.L[0].nkv);
        f.w.add_u32(a + ".feed_forward_length", d.L[0].nff);
    }
    f.w.add_f32(a + ".rope.freq_base", d.freq_base);
    // Exactly one epsilon key is written here. For cohere2moe that key decides the norm kind, so
    // it has to follow layer_norm.
    f.w.add_f32(a + (d.layer_norm ? ".attention.layer_norm_epsilon" : ".attention.layer_norm_rms_epsilon"), d.eps);
    add_test_vocab(f.w, d.V);
}

// The weights of a described model in the reference's names; `extra(sw, il)` adds a layer's own ones.
void add_weights(arch_fixture & f, const model_desc & d, uint32_t seed, bool tied,
                 const std::function<void(seeded_weights &, uint32_t)> & extra = {}) {
    // What is written has to mirror what the reference looks up: a weight is left out exactly
    // where reference::layers takes a branch that does not read it.
    seeded_weights sw(f, seed);
    const int64_t E = d.E;
    sw.put("token_embd.weight", {E, d.V}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", E);
    // A tied file has no "output.weight", so the reference falls back to the token embeddings.
    if (!tied) {
        sw.mat("output.weight", {E, d.V});
    }
    for (uint32_t il = 0; il < d.L.size(); il++) {
        const layer_desc & l = d.L[il];
        const std::string p = "blk." + std::to_string(il) + ".";
        if (l.nh != 0) {
            sw.vec(p + "attn_norm.weight", E);
        }
        // Tests nkv rather than nh: a layer with heads but no KV heads falls to the branch below
        // and gets a single E by E output projection.
        if (l.nkv != 0) {
            sw.mat(p + "attn_q.weight", {E, (int64_t) l.hd * l.nh});
            sw.mat(p + "attn_k.weight", {E, (int64_t) l.hd * l.nkv});
            sw.mat(p + "attn_v.weight", {E, (int64_t) l.hd * l.nkv});
            // The joined heads are hd * nh wide, which is 48 in a windowed domynedge layer against
            // E = 32.
            sw.mat(p + "attn_output.weight", {(int64_t) l.hd * l.nh, E});
            if (d.attn_out_bias) {
                sw.bias(p + "attn_output.bias", E);
            }
        } else if (l.nh != 0) {
            sw.mat(p + "attn_output.weight", {E, E});
        }
        // One head's width, because the heads share the weight. Kind 2 has no weight, so nothing
        // is written for it.
        if (d.q_norm == 1) {
            sw.vec(p + "attn_q_norm.weight", l.hd);
        }
        if (d.k_norm) {
            sw.vec(p + "attn_k_norm.weight", l.hd);
        }
        if (d.post_norms) {
            sw.vec(p + "post_attention_norm.weight", E);
            sw.vec(p + "post_ffw_norm.weight", E);
        }
        // A parallel layer feeds its FFN from the attention norm and so has no norm of its own to
        // store.
        if (l.nff != 0 && !d.parallel) {
            sw.vec(p + "ffn_norm.weight", E);
        }
        // Tested before the dense case, because routed layers keep a nonzero nff in their
        // description and would otherwise get dense weights.
        if (l.moe) {
            const int64_t X = d.n_expert, F = d.n_ff_exp;
            // The number of experts is the last dimension of the expert tensors, as the slices in
            // reference::ffn require.
            sw.put(p + "ffn_gate_inp.weight", {E, X}, 1.0f / std::sqrt((float) E), 0.0f);
            sw.put(p + "ffn_gate_exps.weight", {E, F, X}, 1.0f / std::sqrt((float) E), 0.0f);
            sw.put(p + "ffn_up_exps.weight", {E, F, X}, 1.0f / std::sqrt((float) E), 0.0f);
            sw.put(p + "ffn_down_exps.weight", {F, E, X}, 1.0f / std::sqrt((float) F), 0.0f);
            if (d.n_ff_shexp != 0) {
                sw.mat(p + "ffn_gate_shexp.weight", {E, d.n_ff_shexp});
                sw.mat(p + "ffn_up_shexp.weight", {E, d.n_ff_shexp});
                sw.mat(p + "ffn_down_shexp.weight", {d.n_ff_shexp, E});
            }
        } else if (d.xielu) {
            sw.mat(p + "ffn_up.weight", {E, l.nff});
            sw.mat(p + "ffn_down.weight", {l.nff, E});
        } else if (l.nff != 0) {
            sw.mat(p + "ffn_gate.weight", {E, l.nff});
            sw.mat(p + "ffn_up.weight", {E, l.nff});
            sw.mat(p + "ffn_down.weight", {l.nff, E});
            if (d.ffn_bias) {
                sw.bias(p + "ffn_gate.bias", l.nff);
                sw.bias(p + "ffn_up.bias", l.nff);
                sw.bias(p + "ffn_down.bias", E);
            }
        }
        // The default is an empty function, and calling that would throw.
        if (extra) {
            extra(sw, il);
        }
    }
}

// deci: a full layer, a projection-only layer, a layer without heads, an empty layer, and a last
// layer whose attention has no feed-forward block after it.
model_desc deci_desc() {
    model_desc d;
    d.arch = "deci";
    d.ffn_bias = true;
    d.attn_out_bias = true;
    // By position: heads, KV heads, head size, feed-forward width. Layer 1 has heads but no KV
    // heads, layer 3 has neither heads nor feed-forward and passes its input through, and layer 4
    // attends with 2 heads and one KV head. The widths 48, 40 and 32 differ so that a mixed-up
    // layer index would show.
    d.L = {{4, 2, 8, 48}, {4, 0, 8, 40}, {0, 0, 8, 32}, {0, 0, 8, 0}, {2, 1, 8, 0}};
    return d;
}

arch_fixture deci_file(const model_desc & d) {
    arch_fixture f;
    add_common_keys(f, d, true);
    add_weights(f, d, 11, false);
    return f;
}

model_desc apertus_desc(bool scalar_xielu) {
    model_desc d;
    d.arch = "apertus";
    d.neox = true;
    d.q_norm = 1;
    d.k_norm = true;
    d.xielu = true;
    d.attn_out_bias = true;
    d.L.assign(3, layer_desc{4, 2, 8, 48});
    if (scalar_xielu) {
        // The scalar form repeats one value for all three layers, so the reference code needs no
        // special case for it.
        d.xa_n.assign(3, 0.8f);
        d.xa_p.assign(3, 0.4f);
        d.xb.assign(3, 0.5f);
        d.xeps.assign(3, -1e-6f);
    } else {
        // The values differ per layer, so reading another layer's entry changes the logits. The
        // negative alphas check that softplus is applied, and the eps values of -0.5 and 0 move
        // the point where the exponential is capped.
        d.xa_n = {0.8f, -0.3f, 1.5f};
        d.xa_p = {0.4f, 1.2f, -0.6f};
        d.xb = {0.5f, 0.25f, 0.75f};
        d.xeps = {-1e-6f, -0.5f, 0.0f};
    }
    return d;
}

// `norm_biases`: the Q and K norms carry biases the graph ignores.
arch_fixture apertus_file(const model_desc & d, bool scalar_xielu, bool norm_biases) {
    arch_fixture f;
    add_common_keys(f, d, false);
    // These keys carry no architecture prefix. The scalar form stores entry 0, which stands for
    // all layers.
    if (scalar_xielu) {
        f.w.add_f32("xielu.alpha_n", d.xa_n[0]);
        f.w.add_f32("xielu.alpha_p", d.xa_p[0]);
        f.w.add_f32("xielu.beta", d.xb[0]);
        f.w.add_f32("xielu.eps", d.xeps[0]);
    } else {
        f.w.add_arr("xielu.alpha_n", d.xa_n);
        f.w.add_arr("xielu.alpha_p", d.xa_p);
        f.w.add_arr("xielu.beta", d.xb);
        f.w.add_arr("xielu.eps", d.xeps);
    }
    add_weights(f, d, 12, false, [&](seeded_weights & sw, uint32_t il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (norm_biases) {
            // Size 8 is the head size. The reference never looks these weights up, so a graph that
            // added them would miss its logits.
            sw.bias(p + "attn_q_norm.bias", 8);
            sw.bias(p + "attn_k_norm.bias", 8);
        }
    });
    return f;
}

// domynedge: windowed layers 0 and 2 with head size 12 (8 of them rotated), full layers 1 and 3
// with head size 8; layer 3 without rope; window 3.
model_desc domynedge_desc() {
    model_desc d;
    d.arch = "domynedge";
    d.neox = true;
    d.n_swa = 3;
    // The query norm has no weight while the key norm has one, so the file holds "attn_k_norm" but
    // no "attn_q_norm".
    d.q_norm = 2;
    d.k_norm = true;
    d.post_norms = true;
    layer_desc w{4, 2, 12, 48};
    w.swa = true;
    w.n_rot = 8;
    const layer_desc full{4, 2, 8, 48};
    layer_desc last = full;
    last.rope = false;
    // Layer 1 is full with rope and layer 3 full without it, so the rope flag cannot be inferred
    // from the window flag.
    d.L = {w, full, w, last};
    return d;
}

// Values other than 8 serve only to test loading, since the description and thus the reference
// keep their own n_rot.
arch_fixture domynedge_file(const model_desc & d, uint32_t n_rot_swa = 8) {
    arch_fixture f;
    add_common_keys(f, d, false);
    const std::string & a = d.arch;
    f.w.add_u32(a + ".attention.key_length", 8);
    f.w.add_u32(a + ".attention.value_length", 8);
    f.w.add_u32(a + ".attention.key_length_swa", 12);
    f.w.add_u32(a + ".attention.value_length_swa", 12);
    f.w.add_u32(a + ".rope.dimension_count_swa", n_rot_swa);
    f.w.add_u32(a + ".attention.sliding_window", d.n_swa);
    std::vector<bool> swa, rope;
    for (const layer_desc & l : d.L) {
        swa.push_back(l.swa);
        rope.push_back(l.rope);
    }
    f.w.add_arr(a + ".attention.sliding_window_pattern", swa);
    f.w.add_arr(a + ".attention.rope_pattern", rope);
    // Written as a tied file, so this architecture also covers output through the token
    // embeddings.
    add_weights(f, d, 13, true);
    return f;
}

// cohere2moe with 5 layers, window pattern 4 (0 and 4 full), one dense lead layer: layer 0 full
// with rope (dense lead), 1-3 windowed with rope, 4 full without rope. `n_nextn` next-n layers.
model_desc cohere2moe_desc(bool rms, bool shared, bool norm_w, float logit_scale, uint32_t n_nextn = 0,
                           uint32_t n_layer = 5, uint32_t n_lead = 1) {
    model_desc d;
    d.arch = "cohere2moe";
    d.layer_norm = !rms;
    d.parallel = true;
    d.n_swa = 3;
    d.logit_scale = logit_scale;
    d.norm_w = norm_w;
    d.n_ff_shexp = shared ? 16 : 0;
    // Next-n layers follow the trunk in the same list and take the block numbers after it.
    for (uint32_t il = 0; il < n_layer + n_nextn; il++) {
        layer_desc l{4, 2, 8, 48};
        const bool trunk = il < n_layer;
        // Full at multiples of 4. A next-n layer is never windowed, even at index 5, where the
        // remainder alone would say so.
        l.swa = trunk && il % 4 != 0;
        // With one lead layer, layer 0 is full but still rotates because it is a lead layer, and
        // layer 4 is full and does not. Next-n layers rotate too.
        l.rope = l.swa || il < n_lead || !trunk;
        l.moe = il >= n_lead;
        d.L.push_back(l);
    }
    return d;
}

// `both_eps`: the file holds both epsilon keys (the RMS one decides).
arch_fixture cohere2moe_file(const model_desc & d, bool both_eps, uint32_t n_nextn = 0, bool own_head = false,
                             uint32_t n_lead = 1) {
    // The counts n_nextn and n_lead must be the ones given to cohere2moe_desc; nothing here
    // compares them with the description.
    arch_fixture f;
    add_common_keys(f, d, false);
    const std::string & a = d.arch;
    // Adds the epsilon key that add_common_keys did not write. As the RMS key wins, the tests set
    // this only for RMS descriptions; with a layer-norm one the model would switch to RMS while
    // the reference would not.
    if (both_eps) {
        f.w.add_f32(a + (d.layer_norm ? ".attention.layer_norm_rms_epsilon" : ".attention.layer_norm_epsilon"), d.eps);
    }
    // No window pattern key is written. The tests check that the loaded model still has every
    // fourth layer full.
    f.w.add_u32(a + ".attention.sliding_window", d.n_swa);
    f.w.add_f32(a + ".rope.freq_base_swa", 500.0f);   // never reaches the rotation
    f.w.add_f32(a + ".logit_scale", d.logit_scale);
    f.w.add_u32(a + ".leading_dense_block_count", n_lead);
    f.w.add_u32(a + ".expert_count", d.n_expert);
    f.w.add_u32(a + ".expert_used_count", d.n_used);
    f.w.add_u32(a + ".expert_feed_forward_length", d.n_ff_exp);
    if (d.n_ff_shexp != 0) {
        f.w.add_u32(a + ".expert_shared_count", 1);
    }
    f.w.add_bool(a + ".expert_weights_norm", d.norm_w);
    if (n_nextn != 0) {
        f.w.add_u32(a + ".nextn_predict_layers", n_nextn);
    }
    add_weights(f, d, 14, false, [&](seeded_weights & sw, uint32_t il) {
        // Skips the trunk. With 6 layers and one next-n layer, only index 5 passes; with none,
        // every layer returns here.
        if (il + n_nextn < d.L.size()) {
            return;
        }
        const std::string p = "blk." + std::to_string(il) + ".nextn.";
        // Takes the normed token row and the normed state side by side, so the input is 2 * 32 =
        // 64 wide and the output 32.
        sw.put(p + "eh_proj.weight", {2 * (int64_t) d.E, d.E}, 1.0f / std::sqrt(2.0f * d.E), 0.0f);
        sw.vec(p + "enorm.weight", d.E);
        sw.vec(p + "hnorm.weight", d.E);
        // Without these weights the next-n head has to use the trunk's embeddings, output norm and
        // output matrix.
        if (own_head) {
            sw.put(p + "embed_tokens.weight", {d.E, d.V}, 1.0f, 0.0f);
            sw.vec(p + "shared_head_norm.weight", d.E);
            sw.mat(p + "shared_head_head.weight", {d.E, d.V});
        }
    });
    return f;
}

// The logits of TOKENS through the model's graph in one batch, 3 + 5 and one token at a time
// (equal and finite), against the reference.
void expect_model(tarn_model * model, const model_desc & d, const arch_fixture & f, double tol = 2e-4) {
    // The ASSERT checks below leave only this helper, so a calling test continues after a failure
    // here.
    const std::vector<std::vector<float>> rows = expect_split_invariant(model, TOKENS, d.V);
    ASSERT_EQ(rows.size(), TOKENS.size());
    for (const auto & r : rows) {
        for (float v : r) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
    // The tolerance allows for the gap between the model's arithmetic and the reference's doubles.
    EXPECT_LT(max_abs_diff(rows, reference(d, f).logits(TOKENS)), tol);
}

}   // namespace

// Every architecture of this group: a tiny file loads; one micro-batch, 3 + 5 and single tokens
// give equal, finite logits matching the reference.
TEST(ArchVariedLayers, BatchSplitTable) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * name;
        model_desc d;
        // The builder receives the same description that the reference uses later, so file and
        // expectation cannot drift apart.
        std::function<arch_fixture(const model_desc &)> file;
    };
    const row rows[] = {
        {"deci", deci_desc(), deci_file},
        {"apertus", apertus_desc(false), [](const model_desc & d) { return apertus_file(d, false, false); }},
        {"domynedge", domynedge_desc(), [](const model_desc & d) { return domynedge_file(d); }},
        {"cohere2moe", cohere2moe_desc(true, true, false, 0.0f),
         [](const model_desc & d) { return cohere2moe_file(d, false); }},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = r.file(r.d);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.name, &log);
        ASSERT_NE(model, nullptr) << log;
        expect_model(model.get(), r.d, f);
    }
}

// deci: the attending layer caches K and V, the projection-only layer is "wo" of its normed input
// with nothing cached, the layer without heads has no "attn_norm" and no "ffn_inp", and the last
// layer (no feed-forward block) hands on attention plus residual for the output rows only.
TEST(ArchVariedLayers, DeciLayerKinds) {
    real_kv_cache_class kv;
    model_dir dir;
    const model_desc d = deci_desc();
    const arch_fixture f = deci_file(d);
    arch_model_ptr model = load_arch_fixture(f, dir, "deci-kinds");
    ASSERT_NE(model, nullptr);
    // The counts differ from layer to layer, so this shows that the arrays were read per layer and
    // not reduced to one value.
    for (uint32_t il = 0; il < d.L.size(); il++) {
        EXPECT_EQ(model->hparams.n_head(il), d.L[il].nh) << il;
        EXPECT_EQ(model->hparams.n_head_kv(il), d.L[il].nkv) << il;
        EXPECT_EQ(model->hparams.n_ff(il), d.L[il].nff) << il;
    }
    EXPECT_EQ(model->layers[1].wq, nullptr);
    EXPECT_NE(model->layers[1].wo, nullptr);
    EXPECT_EQ(model->layers[2].attn_norm, nullptr);
    EXPECT_EQ(model->layers[4].ffn_norm, nullptr);

    // Records node names and shapes during the run. It must outlive the context that was created
    // with its options.
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    // only the last token is an output
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    // Positions are set by hand and match the row index that the reference uses as position.
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == TOKENS.size());
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    const float * last = tarn_get_logits_ith(ctx.get(), (int32_t) TOKENS.size() - 1);
    ASSERT_NE(last, nullptr);
    const std::vector<row_t> ref = reference(d, f).logits(TOKENS);
    const std::vector<std::vector<float>> got = {std::vector<float>(last, last + d.V)};
    // The reference computes all eight rows; the last one belongs to the single output token.
    EXPECT_LT(max_abs_diff(got, std::vector<row_t>{ref.back()}), 2e-4);

    // The number after the dash is the layer. Missing names count as much as present ones: a
    // "Kcur-1" would mean that the projection-only layer had built keys.
    EXPECT_TRUE(log.saw("wo-1"));
    EXPECT_FALSE(log.saw("Kcur-1"));
    EXPECT_TRUE(log.saw("Kcur-0"));
    EXPECT_TRUE(log.saw("Kcur-4"));
    EXPECT_FALSE(log.saw("attn_norm-2"));
    EXPECT_FALSE(log.saw("ffn_inp-2"));
    EXPECT_TRUE(log.saw("ffn_norm-2"));
    EXPECT_FALSE(log.saw("ffn_norm-4"));
    ASSERT_EQ(log.shapes.count("l_out-4"), 1u);
    // The second dimension is the number of rows, here 1 out of 8 tokens.
    EXPECT_EQ(log.shapes["l_out-4"][1], 1);   // the last layer keeps the output row only
}

// deci and apertus size labels and a longrope deci file looking for its long and short factors.
TEST(ArchVariedLayers, SizeLabelsAndRopeFactors) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        model_desc d = deci_desc();
        arch_fixture f;
        add_common_keys(f, d, true);
        f.w.add_str("deci.rope.scaling.type", "longrope");
        add_weights(f, d, 11, false);
        // Four factors, one for each rotated pair of a head of size 8. The reference knows no such
        // factors, so this case checks which tensors are loaded and not the logits.
        add_arch_weight(f, "rope_factors_long.weight", {4}, 0.1f, 1.0f, 5);
        add_arch_weight(f, "rope_factors_short.weight", {4}, 0.1f, 1.0f, 6);
        arch_model_ptr model = load_arch_fixture(f, dir, "deci-longrope");
        ASSERT_NE(model, nullptr);
        EXPECT_NE(model->layers[0].rope_long, nullptr);
        EXPECT_NE(model->layers[0].rope_short, nullptr);
        EXPECT_EQ(model->layers[0].rope_freqs, nullptr);
    }
    // The label depends on the layer count, and a count the architecture does not know gives "?B".
    struct row {
        const char * arch;
        uint32_t n_layer;
        const char * label;
    };
    const row rows[] = {
        {"deci", 32, "7B"}, {"deci", 80, "70B"}, {"deci", 5, "?B"}, {"apertus", 32, "8B"}, {"apertus", 3, "?B"}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        model_desc d = std::string(r.arch) == "deci" ? deci_desc() : apertus_desc(true);
        // Two heads of size 8 fill an embedding of 16. The small sizes keep the 80-layer file
        // small.
        d.E = 16;
        d.L.assign(r.n_layer, layer_desc{2, 1, 8, 8});
        // Resized to the new layer count because ffn parameters are stored per layer; deci has
        // xielu off and ignores them.
        d.xa_n.assign(r.n_layer, 0.5f);
        d.xa_p.assign(r.n_layer, 0.5f);
        d.xb.assign(r.n_layer, 0.5f);
        d.xeps.assign(r.n_layer, 0.0f);
        arch_fixture f = std::string(r.arch) == "deci" ? deci_file(d) : apertus_file(d, true, false);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label);
    }
}

// apertus: scalar xIELU keys serve every layer, arrays one entry per layer; norm biases in the file
// are loaded and ignored; arrays of the wrong length and missing keys are refused.
TEST(ArchVariedLayers, ApertusXieluKeys) {
    real_kv_cache_class kv;
    model_dir dir;
    for (bool scalar : {true, false}) {
        SCOPED_TRACE(scalar ? "scalar" : "arrays");
        const model_desc d = apertus_desc(scalar);
        const arch_fixture f = apertus_file(d, scalar, true);
        arch_model_ptr model = load_arch_fixture(f, dir, "apertus");
        ASSERT_NE(model, nullptr);
        for (uint32_t il = 0; il < 3; il++) {
            // Exact equality is meant: the values are stored as 32-bit floats and read back
            // unchanged. In the scalar case it also shows that layers 1 and 2 received the value.
            EXPECT_EQ(model->hparams.xielu_beta[il], d.xb[il]);
        }
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(
            max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, d.V), reference(d, f).logits(TOKENS)),
            2e-4);
    }
    struct bad {
        const char * what;
        std::function<void(arch_fixture &)> keys;
        const char * error;
    };
    const bad rows[] = {
        {"short array",
         [](arch_fixture & f) {
             // Two entries for three layers. The other keys are valid, so the length is the one
             // thing to complain about.
             f.w.add_arr("xielu.alpha_n", std::vector<float>{1.0f, 2.0f});
             f.w.add_f32("xielu.alpha_p", 1.0f);
             f.w.add_f32("xielu.beta", 1.0f);
             f.w.add_f32("xielu.eps", 1.0f);
         },
         "key xielu.alpha_n has wrong array length; expected 3, got 2"},
        {"missing key",
         [](arch_fixture & f) {
             // Everything but beta is present, so the message has to name that key.
             f.w.add_f32("xielu.alpha_n", 1.0f);
             f.w.add_f32("xielu.alpha_p", 1.0f);
             f.w.add_f32("xielu.eps", 1.0f);
         },
         "key not found in model: xielu.beta"},
    };
    for (const bad & r : rows) {
        SCOPED_TRACE(r.what);
        const model_desc d = apertus_desc(true);
        arch_fixture f;
        add_common_keys(f, d, false);
        r.keys(f);
        add_weights(f, d, 12, false);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(f, dir, "apertus-bad", &log), nullptr);
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
}

// domynedge: each layer's head size and kq scale, window and rope flag as the reference has them
// (a model with the SWA head size for every layer differs); patterns shorter than the layer count
// leave rope on and no window; n_rot_swa up to the SWA head size loads, one more is refused.
TEST(ArchVariedLayers, DomynEdgeHeadSizesAndPatterns) {
    real_kv_cache_class kv;
    model_dir dir;
    const model_desc d = domynedge_desc();
    const arch_fixture f = domynedge_file(d);
    arch_model_ptr model = load_arch_fixture(f, dir, "domynedge");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_embd_head_k(0), 12u);
    EXPECT_EQ(model->hparams.n_embd_head_k(1), 8u);
    EXPECT_FALSE(model->hparams.has_rope(3));
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    // The second batch starts at position 3, whose window of 3 still reaches tokens 1 and 2, so it
    // depends on what the first batch left in the cache.
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {3, 5}, d.V);
    EXPECT_LT(max_abs_diff(got, reference(d, f).logits(TOKENS)), 2e-4);
    // the same weights with every layer rotated and unwindowed give other logits
    model_desc plain = d;
    // Only the flags change. Head sizes and rotated widths stay, so the same weights still fit.
    // The required gap of 1e-3 is five times the tolerance above, which shows that the match
    // depends on the flags.
    for (layer_desc & l : plain.L) {
        l.rope = true;
        l.swa = false;
    }
    EXPECT_GT(max_abs_diff(got, reference(plain, f).logits(TOKENS)), 1e-3);

    {
        arch_fixture g;
        model_desc s = d;
        add_common_keys(g, s, false);
        const std::string a = "domynedge";
        g.w.add_u32(a + ".attention.sliding_window", 3);
        g.w.add_u32(a + ".rope.dimension_count_swa", 8);
        // One entry for four layers. The two flags are set opposite to their expected defaults, so
        // layer 0 shows that the entry was read and layers 1 to 3 show the defaults.
        g.w.add_arr(a + ".attention.sliding_window_pattern", std::vector<bool>{true});
        g.w.add_arr(a + ".attention.rope_pattern", std::vector<bool>{false});
        // This file gives no separate head size for windowed layers, so all weights are built for
        // size 8, which is 32 / 4.
        for (layer_desc & l : s.L) {
            l.hd = 8;
            l.swa = false;
        }
        add_weights(g, s, 13, true);
        arch_model_ptr m = load_arch_fixture(g, dir, "domynedge-short");
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->hparams.is_swa(0));
        EXPECT_FALSE(m->hparams.has_rope(0));
        for (uint32_t il = 1; il < 4; il++) {
            EXPECT_FALSE(m->hparams.is_swa(il));
            EXPECT_TRUE(m->hparams.has_rope(il));
        }
    }
    // The limit is the windowed head size of 12: a head can be rotated fully but not beyond its
    // width.
    for (uint32_t n_rot_swa : {12u, 13u}) {
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(domynedge_file(d, n_rot_swa), dir, "domynedge-rot", &log);
        if (n_rot_swa == 12) {
            EXPECT_NE(m, nullptr) << log;
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(log.find("invalid n_rot_swa: 13, max 12"), std::string::npos) << log;
        }
    }
}

// cohere2moe: input + attention + FFN against the reference for layer or RMS norms (chosen by the
// epsilon keys), with and without the shared block, normalised routing and a logit scale; the
// window pattern and rope flags; the load refusals.
TEST(ArchVariedLayers, Cohere2MoeBlocksNormsAndPattern) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * name;
        bool rms, both_eps, shared, norm_w;
        float logit_scale;
    };
    const row rows[] = {
        {"layer norm, one key", false, false, true, false, 0.0f},
        {"rms norm, both keys", true, true, true, true, 0.5f},
        {"rms norm, no shared block", true, false, false, false, 2.0f},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const model_desc d = cohere2moe_desc(r.rms, r.shared, r.norm_w, r.logit_scale);
        const arch_fixture f = cohere2moe_file(d, r.both_eps);
        arch_model_ptr model = load_arch_fixture(f, dir, "cohere2moe");
        ASSERT_NE(model, nullptr);
        // A nonzero RMS epsilon in the loaded model marks the RMS kind.
        EXPECT_EQ(model->hparams.f_norm_rms_eps != 0.0f, r.rms);
        for (uint32_t il = 0; il < 5; il++) {
            EXPECT_EQ(model->hparams.is_swa(il), d.L[il].swa) << il;
            EXPECT_EQ(model->hparams.has_rope(il), d.L[il].rope) << il;
        }
        expect_model(model.get(), d, f);
    }
    struct bad {
        const char * what;
        std::function<void(arch_fixture &)> keys;
        const char * error;
    };
    // The first case also lacks an expert count, yet the epsilon message is the one expected.
    const bad refusals[] = {
        {"no epsilon", [](arch_fixture &) {}, "missing Cohere2 MoE norm epsilon"},
        {"no experts",
         [](arch_fixture & f) {
             f.w.add_f32("cohere2moe.attention.layer_norm_epsilon", 1e-5f);
             f.w.add_u32("cohere2moe.expert_count", 0);
         },
         "n_expert must be > 0 for Cohere2Moe"},
    };
    for (const bad & r : refusals) {
        SCOPED_TRACE(r.what);
        model_desc d = cohere2moe_desc(true, true, false, 0.0f);
        arch_fixture f;
        // The keys are spelled out because add_common_keys would write an epsilon, and one of
        // these cases needs a file without it.
        f.w.add_str("general.architecture", "cohere2moe");
        f.w.add_u32("cohere2moe.context_length", 256);
        f.w.add_u32("cohere2moe.embedding_length", d.E);
        f.w.add_u32("cohere2moe.block_count", 5);
        f.w.add_u32("cohere2moe.attention.head_count", 4);
        f.w.add_u32("cohere2moe.attention.head_count_kv", 2);
        f.w.add_u32("cohere2moe.feed_forward_length", 48);
        f.w.add_u32("cohere2moe.attention.sliding_window", 3);
        f.w.add_f32("cohere2moe.logit_scale", 0.0f);
        f.w.add_u32("cohere2moe.leading_dense_block_count", 1);
        f.w.add_u32("cohere2moe.expert_feed_forward_length", 16);
        r.keys(f);
        add_test_vocab(f.w, d.V);
        add_weights(f, d, 14, false);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(f, dir, "cohere2moe-bad", &log), nullptr);
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
}

// cohere2moe's next-n head fed the trunk's "h_nextn" rows equals the scalar head: the next-n
// layer's parallel block over [enorm(token row); hnorm(state)], with the layer's own embeddings,
// head norm and head or, without them, token_embd, output_norm and output; logits scaled.
TEST(ArchVariedLayers, Cohere2MoeNextnHead) {
    real_kv_cache_class kv;
    model_dir dir;
    for (bool own_head : {true, false}) {
        SCOPED_TRACE(own_head ? "own embeddings and head" : "trunk's embeddings and head");
        // Five trunk layers and one next-n layer, so the next-n weights are under "blk.5.".
        const model_desc d = cohere2moe_desc(true, true, true, 0.5f, 1);
        const arch_fixture f = cohere2moe_file(d, false, 1, own_head);
        arch_model_ptr model = load_arch_fixture_nextn(f, dir, own_head ? "c2m-mtp-own" : "c2m-mtp");
        ASSERT_NE(model, nullptr);
        const reference ref(d, f);
        const size_t E = d.E;

        arch_context_ptr trunk = make_arch_context(model.get());
        ASSERT_NE(trunk, nullptr);
        tarn_set_embeddings_nextn(trunk.get(), true, false);
        const auto logits = decode_rows(trunk.get(), TOKENS, {}, {TOKENS.size()}, d.V);
        // Stops after layer 4; the next-n layer takes no part in the trunk's logits.
        const std::vector<row_t> hidden = ref.layers(ref.embed(TOKENS), 0, 5);
        EXPECT_LT(max_abs_diff(logits, ref.head(hidden)), 2e-4);
        const float * hs = tarn_get_embeddings_nextn(trunk.get());
        ASSERT_NE(hs, nullptr);
        std::vector<std::vector<float>> h;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            // The states lie one after another, E floats per token, and are copied into rows for
            // the comparison and for the second context.
            h.emplace_back(hs + t * E, hs + (t + 1) * E);
        }
        // The states handed over are taken after the output norm, not straight from the last
        // layer.
        EXPECT_LT(max_abs_diff(h, ref.normed(hidden)), 1e-4);

        // Row t pairs the state of token t with the token that follows it. The last token has no
        // successor, so an arbitrary 7 fills in.
        std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
        next.push_back(7);
        arch_ctx_options o;
        o.ctx_type = TARN_CONTEXT_TYPE_MTP;
        arch_context_ptr mtp = make_arch_context(model.get(), o);
        ASSERT_NE(mtp, nullptr);
        const auto got = decode_mtp_rows(mtp.get(), next, h, d.V);
        ASSERT_EQ(got.size(), next.size());

        const std::string p = "blk.5.nextn.";
        std::vector<row_t> x;
        const std::vector<row_t> e = ref.embed(next, own_head ? p + "embed_tokens.weight" : "token_embd.weight");
        for (size_t t = 0; t < next.size(); t++) {
            // The token part has to come first and the state second, since the projection has
            // separate columns for each half.
            row_t cat = norm_row(d, e[t], &f.at(p + "enorm.weight"));
            // Starts from the states the model returned, not from the reference's own, so small
            // errors of the trunk are not counted against the head.
            const row_t hn = norm_row(d, row_t(h[t].begin(), h[t].end()), &f.at(p + "hnorm.weight"));
            cat.insert(cat.end(), hn.begin(), hn.end());
            x.push_back(ref_matvec(f.at(p + "eh_proj.weight"), cat));
        }
        // Runs the next-n layer alone, as a normal parallel block over the projected rows with
        // positions from 0.
        const std::vector<row_t> out = ref.layers(x, 5, 6);
        const std::vector<row_t> want =
            own_head ? ref.head(out, p + "shared_head_norm.weight", p + "shared_head_head.weight") : ref.head(out);
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
    }
}

namespace {

// The operation of each watched node, and the operation under each "attn_norm" node's weight.
struct op_log {
    std::map<std::string, enum nabla_op> ops;

    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * log = static_cast<op_log *>(user_data);
        if (ask) {
            const std::string name = nabla_get_name(t);
            if (name.rfind("Qcur-", 0) == 0) {
                // Several nodes may share a name, and the assignment keeps the last one seen. For
                // a rotated layer that is expected to be the rotation.
                log->ops[name] = t->op;
            } else if (name.rfind("attn_norm-", 0) == 0 && t->src[0] != nullptr) {
                // The named node is the product with the weight; its first source is the norm
                // whose kind is of interest.
                log->ops[name] = t->src[0]->op;
            }
        }
        return false;
    }
};

}   // namespace

// cohere2moe's layer pattern through the graph: with the scalar pattern 4, layers 0, 4 and 8 are full
// and do not rope unless they are dense lead layers; the others are windowed and rope. The norms are
// layer norms with only the layer-norm epsilon, RMS norms when the RMS epsilon is present.
TEST(ArchVariedLayers, Cohere2MoePatternThroughTheGraph) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        uint32_t n_lead;
        bool rms, both_eps;
    };
    // With 5 lead layers, the full layers 0 and 4 rotate and layer 8 does not; with one, only
    // layer 0 of the three does. The rows also cover both norm kinds.
    for (const row & r : {row{1, true, true}, row{5, false, false}}) {
        SCOPED_TRACE("lead " + std::to_string(r.n_lead));
        const model_desc d = cohere2moe_desc(r.rms, true, false, 0.0f, 0, 9, r.n_lead);
        const arch_fixture f = cohere2moe_file(d, r.both_eps, 0, false, r.n_lead);
        arch_model_ptr model = load_arch_fixture(f, dir, "cohere2moe-9");
        ASSERT_NE(model, nullptr);
        op_log log;
        arch_ctx_options o;
        o.cb_eval = op_log::eval;
        o.cb_eval_user_data = &log;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        // The decode has to run before the checks, since the callback fills the log while the
        // graph is evaluated.
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, d.V).size(), TOKENS.size());
        for (uint32_t il = 0; il < 9; il++) {
            SCOPED_TRACE(il);
            const bool full = il % 4 == 0;
            EXPECT_EQ(model->hparams.is_swa(il), !full);
            const std::string q = "Qcur-" + std::to_string(il);
            // Checked before the lookup, because operator[] would insert a default entry for a
            // missing name and compare that.
            ASSERT_EQ(log.ops.count(q), 1u);
            // Compares two truth values, so it fails both when a rotation is missing and when
            // there is one too many.
            EXPECT_EQ(log.ops[q] == NABLA_OP_ROPE, !full || il < r.n_lead);
            const std::string n = "attn_norm-" + std::to_string(il);
            ASSERT_EQ(log.ops.count(n), 1u);
            EXPECT_EQ(log.ops[n], r.rms ? NABLA_OP_RMS_NORM : NABLA_OP_NORM);
        }
        // A fresh context without the callback, decoded as 3 + 5.
        EXPECT_LT(max_abs_diff(decode_rows(make_arch_context(model.get()).get(), TOKENS, {}, {3, 5}, d.V),
                               reference(d, f).logits(TOKENS)),
                  2e-4);
    }
}

// A file with two next-n layers loads, but its next-n head cannot be built (one block only).
TEST(ArchVariedLayers, Cohere2MoeNextnHeadNeedsOneBlock) {
    real_kv_cache_class kv;
    model_dir dir;
    const model_desc d = cohere2moe_desc(true, true, false, 0.0f, 2);
    const arch_fixture f = cohere2moe_file(d, false, 2);
    arch_model_ptr model = load_arch_fixture_nextn(f, dir, "c2m-two-blocks");
    ASSERT_NE(model, nullptr);
    std::string log;
    {
        tarn_log_capture cap;
        arch_ctx_options o;
        o.ctx_type = TARN_CONTEXT_TYPE_MTP;
        arch_context_ptr mtp = make_arch_context(model.get(), o);
        // The values do not matter, since the head is expected to fail before it gives any rows.
        const std::vector<std::vector<float>> h(2, std::vector<float>(d.E, 0.25f));
        // Accepts a refusal at either point: no context at all, or a context whose decode gives no
        // rows. The null test comes first, so a missing context is never decoded.
        EXPECT_TRUE(mtp == nullptr || decode_mtp_rows(mtp.get(), {3, 9}, h, d.V).empty());
        // Collected inside the block, while the capture still exists.
        for (const std::string & l : cap.lines()) {
            log += l;
        }
    }
    EXPECT_NE(log.find("COHERE2MOE MTP currently only supports a single MTP block"), std::string::npos) << log;
}
