#pragma once
// Double-precision pieces of the Gemma 4 block shared by the references of its decoders (gemma4,
// diffusion-gemma): matrix rows, RMS norms, per-head norm with NEOX rope, the library's
// half-precision GELU and the feed-forward block with experts beside the dense one. Weights are
// read from an arch_fixture by their "blk.<il>." names.
#include "arch-fixtures/arch-fixture-base.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tarn_test {
namespace gemma4_ref {

using vecd = std::vector<double>;

inline std::string blk(uint32_t il, const char * name) { return "blk." + std::to_string(il) + "." + name; }

// n_out rows of w (row width x.size(), starting at element off) times x.
inline vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, size_t off = 0) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[off + o * x.size() + i] * x[i];
        }
    }
    return y;
}

// RMS norm with weight w, or none when w is null.
inline vecd rms(const vecd & x, const std::vector<float> * w, double eps = 1e-6) {
    const std::vector<float> ones(x.size(), 1.0f);
    return ref_rms_norm(x, w != nullptr ? *w : ones, eps);
}

// Per-head RMS norm (weight w or none), then NEOX rope at position p when `rope` (base 10000 with
// the frequency factors on full layers, 1000 on windowed ones).
inline void norm_rope(vecd & v, size_t n_heads, size_t D, const std::vector<float> * w, int p, bool rope, bool full,
                      const std::vector<float> & factors) {
    for (size_t h = 0; h < n_heads; h++) {
        vecd part = rms(vecd(v.begin() + (long) (h * D), v.begin() + (long) ((h + 1) * D)), w);
        for (size_t i = 0; i < D; i++) {
            v[h * D + i] = part[i];
        }
        for (size_t i = 0; i < D / 2 && rope; i++) {
            double th = p * std::pow(full ? 10000.0 : 1000.0, -2.0 * (double) i / (double) D);
            if (full) {
                th /= factors[i];
            }
            const double a = part[i], b = part[i + D / 2];
            v[h * D + i] = a * std::cos(th) - b * std::sin(th);
            v[h * D + i + D / 2] = a * std::sin(th) + b * std::cos(th);
        }
    }
}

// The library evaluates GELU (tanh form) through a table indexed and filled in half precision.
inline double gelu(double x) {
    const double h = round_to_half(x);
    return round_to_half(0.5 * h * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (h + 0.044715 * h * h * h))));
}

// A GELU-gated block of width F on n: expert xe's slices of the named weights (0 for a dense one).
inline vecd gated(const arch_fixture & f, uint32_t il, const char * gate, const char * up, const char * down,
                  const vecd & n, size_t F, size_t xe = 0) {
    const size_t E = n.size();
    const vecd g = mv(f.at(blk(il, gate)), n, F, xe * F * E);
    const vecd u = mv(f.at(blk(il, up)), n, F, xe * F * E);
    vecd mid(F);
    for (size_t i = 0; i < F; i++) {
        mid[i] = gelu(g[i]) * u[i];
    }
    return mv(f.at(blk(il, down)), mid, E, xe * E * F);
}

// The feed-forward output of a layer with experts, before its post norm, on the attention
// residual a: the normed dense block plus the normed mixture of the n_used experts the router
// picks (softmax renormalised over the chosen: the chosen logits' own softmax).
inline vecd ffn_with_experts(const arch_fixture & f, uint32_t il, const vecd & a, size_t n_ff, size_t n_expert,
                             size_t n_used, size_t n_ff_exp) {
    const size_t E = a.size();
    vecd m = rms(gated(f, il, "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight",
                       rms(a, &f.at(blk(il, "ffn_norm.weight"))), n_ff),
                 &f.at(blk(il, "post_ffw_norm_1.weight")));
    const vecd ein = rms(a, &f.at(blk(il, "pre_ffw_norm_2.weight")));
    vecd gin = rms(a, nullptr);
    for (size_t e = 0; e < E; e++) {
        gin[e] = gin[e] / std::sqrt((double) E) * f.at(blk(il, "ffn_gate_inp.scale"))[e];
    }
    const vecd logit = mv(f.at(blk(il, "ffn_gate_inp.weight")), gin, n_expert);
    std::vector<size_t> order(n_expert);
    for (size_t e = 0; e < n_expert; e++) {
        order[e] = e;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t p1, size_t p2) { return logit[p1] > logit[p2]; });
    double wsum = 0.0;
    for (size_t r = 0; r < n_used; r++) {
        wsum += std::exp(logit[order[r]] - logit[order[0]]);
    }
    vecd ex(E, 0.0);
    for (size_t r = 0; r < n_used; r++) {
        const double wt = std::exp(logit[order[r]] - logit[order[0]]) / wsum;
        const vecd dn =
            gated(f, il, "ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight", ein, n_ff_exp, order[r]);
        for (size_t e = 0; e < E; e++) {
            ex[e] += wt * dn[e];
        }
    }
    ex = rms(ex, &f.at(blk(il, "post_ffw_norm_2.weight")));
    for (size_t e = 0; e < E; e++) {
        m[e] += ex[e];
    }
    return m;
}

}   // namespace gemma4_ref
}   // namespace tarn_test
