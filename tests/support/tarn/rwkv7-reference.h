#pragma once
// Double-precision reference of the RWKV-7 time mix of one token (and the small vector helpers the
// RWKV references share). Weights are read from a fixture by their file names; the low-rank sizes
// come from the weights themselves, and the gate and the group norm are used when the file has them.
#include "arch-fixtures/arch-fixture-base.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace tarn_test {
namespace rwkv_scalar {

using vec = std::vector<double>;

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

inline vec layer_norm(const vec & x, const std::vector<float> * w, const std::vector<float> * b, double eps) {
    double mean = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= (double) x.size();
    double var = 0.0;
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= (double) x.size();
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = (x[i] - mean) / std::sqrt(var + eps);
        if (w != nullptr) {
            y[i] *= (*w)[i];
        }
        if (b != nullptr) {
            y[i] += (*b)[i];
        }
    }
    return y;
}

// W x for a weight slice [n_in, n_out] at element offset `at`.
inline vec matvec_at(const std::vector<float> & w, size_t at, size_t n_out, const vec & x) {
    vec y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[at + o * x.size() + i] * x[i];
        }
    }
    return y;
}

inline vec add(vec a, const vec & b) {
    for (size_t i = 0; i < a.size(); i++) {
        a[i] += b[i];
    }
    return a;
}

inline vec add_w(vec a, const std::vector<float> & b) {
    for (size_t i = 0; i < a.size(); i++) {
        a[i] += b[i];
    }
    return a;
}

// (m + lerp) * sx + x per channel (m may be empty: zero)
inline vec lerp(const vec & m, const std::vector<float> & l, size_t at, const vec & sx, const vec & x) {
    vec y(x.size());
    for (size_t c = 0; c < x.size(); c++) {
        y[c] = ((m.empty() ? 0.0 : m[c]) + l[at + c]) * sx[c] + x[c];
    }
    return y;
}

// How a reference departs from the file, to show a test notices the difference.
struct rwkv7_knobs {
    std::array<int, 6> order = {0, 1, 2, 3, 4, 5};   // the lerp slice read for r, w, k, v, a, g
    bool no_value_residual = false;                  // every layer keeps its own values
};

// Layer il's time mix of the normed input x with the previous token's xp: returns the mix output,
// updates the H S x S wkv state (row = value channel, column = key channel) and, at layer 0, sets
// the first values (later layers mix theirs towards them).
inline vec rwkv7_time_mix(const arch_fixture & f, size_t head_size, uint32_t il, const vec & x, const vec & xp,
                          vec & state, vec & v_first, const rwkv7_knobs & knobs = rwkv7_knobs()) {
    const std::string p = "blk." + std::to_string(il) + ".";
    auto at = [&](const char * n) -> const std::vector<float> & { return f.at(p + n); };
    const size_t E = x.size(), S = head_size, H = E / S;
    const bool gated = f.find(p + "time_mix_g1.weight") != nullptr;
    vec sx(E);
    for (size_t c = 0; c < E; c++) {
        sx[c] = xp[c] - x[c];
    }
    std::array<vec, 6> xs;
    for (size_t j = 0; j < (gated ? 6u : 5u); j++) {
        xs[j] = lerp({}, at("time_mix_lerp_fused.weight"), (size_t) knobs.order[j] * E, sx, x);
    }
    const vec r = matvec_at(at("time_mix_receptance.weight"), 0, E, xs[0]);
    vec t = matvec_at(at("time_mix_w1.weight"), 0, at("time_mix_w1.weight").size() / E, xs[1]);
    for (double & v : t) {
        v = std::tanh(v);
    }
    vec w = add_w(matvec_at(at("time_mix_w2.weight"), 0, E, t), at("time_mix_w0.weight"));
    for (double & wv : w) {
        wv = std::exp((double) -0.606531f * sigmoid(wv));
    }
    vec k = matvec_at(at("time_mix_key.weight"), 0, E, xs[2]);
    vec v = matvec_at(at("time_mix_value.weight"), 0, E, xs[3]);
    if (il == 0) {
        v_first = v;
    } else if (!knobs.no_value_residual) {
        const size_t R = at("time_mix_v1.weight").size() / E;
        const vec m = add_w(matvec_at(at("time_mix_v2.weight"), 0, E, matvec_at(at("time_mix_v1.weight"), 0, R, xs[3])),
                            at("time_mix_v0.weight"));
        for (size_t c = 0; c < E; c++) {
            v[c] += (v_first[c] - v[c]) * sigmoid(m[c]);
        }
    }
    vec g(E, 1.0);
    if (gated) {
        vec gl = matvec_at(at("time_mix_g1.weight"), 0, at("time_mix_g1.weight").size() / E, xs[5]);
        for (double & gv : gl) {
            gv = sigmoid(gv);
        }
        g = matvec_at(at("time_mix_g2.weight"), 0, E, gl);
    }
    vec a = add_w(matvec_at(at("time_mix_a2.weight"), 0, E,
                            matvec_at(at("time_mix_a1.weight"), 0, at("time_mix_a1.weight").size() / E, xs[4])),
                  at("time_mix_a0.weight"));
    for (double & av : a) {
        av = sigmoid(av);
    }
    const std::vector<float> & k_k = at("time_mix_k_k.weight");
    const std::vector<float> & k_a = at("time_mix_k_a.weight");
    vec kk(E);
    for (size_t h = 0; h < H; h++) {
        double n2 = 0.0;
        for (size_t i = 0; i < S; i++) {
            kk[h * S + i] = k[h * S + i] * k_k[h * S + i];
            n2 += kk[h * S + i] * kk[h * S + i];
        }
        const double n = std::max(std::sqrt(n2), 1e-12);
        for (size_t i = 0; i < S; i++) {
            kk[h * S + i] /= n;
        }
    }
    for (size_t c = 0; c < E; c++) {
        const double ka = k[c] * k_a[c];
        k[c] += a[c] * ka - ka;
    }
    vec y(E, 0.0);
    for (size_t h = 0; h < H; h++) {
        for (size_t i = 0; i < S; i++) {   // value index
            double sa = 0.0;
            for (size_t j = 0; j < S; j++) {
                sa += -kk[h * S + j] * state[(h * S + i) * S + j];
            }
            double acc = 0.0;
            for (size_t j = 0; j < S; j++) {   // key index
                double & sv = state[(h * S + i) * S + j];
                sv = sv * w[h * S + j] + v[h * S + i] * k[h * S + j] + sa * kk[h * S + j] * a[h * S + j];
                acc += sv * r[h * S + j];
            }
            y[h * S + i] = acc;
        }
    }
    const std::vector<float> * lw = f.find(p + "time_mix_ln.weight");
    const std::vector<float> * lb = f.find(p + "time_mix_ln.bias");
    const bool has_ln = lw != nullptr && lb != nullptr;
    const std::vector<float> & r_k = at("time_mix_r_k.weight");
    for (size_t h = 0; h < H; h++) {
        const vec part(y.begin() + (long) (h * S), y.begin() + (long) ((h + 1) * S));
        const vec n = has_ln ? layer_norm(part, nullptr, nullptr, 64e-5) : part;
        double rk = 0.0;
        for (size_t i = 0; i < S; i++) {
            rk += k[h * S + i] * r[h * S + i] * r_k[h * S + i];
        }
        for (size_t i = 0; i < S; i++) {
            const size_t c = h * S + i;
            y[c] = ((has_ln ? n[i] * (*lw)[c] + (*lb)[c] : n[i]) + v[c] * rk) * g[c];
        }
    }
    return matvec_at(at("time_mix_output.weight"), 0, E, y);
}

}   // namespace rwkv_scalar
}   // namespace tarn_test
