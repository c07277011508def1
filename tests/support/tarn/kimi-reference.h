#pragma once
// Double-precision pieces shared by the references of the Kimi hybrids (kimi-linear, kimi-k3): the
// KDA layer on one sequence's tails and state, and absorbed latent attention over cached latents.
// Weights are read from an arch_fixture by layer prefix ("blk.N.").
#include "arch-fixtures/arch-fixture-base.h"
#include "kda-reference.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tarn_test {
namespace kimi_hybrid_ref {

using vec = std::vector<double>;

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
inline double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }

// Rows [at / n_in, ...) of W x: n_out rows of a weight stored row by row from element `at`.
inline vec mv(const std::vector<float> & w, size_t at, size_t n_out, const vec & x) {
    vec y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[at + o * x.size() + i] * x[i];
        }
    }
    return y;
}

struct kda_dims {
    size_t n_embd, n_head, head, d_conv;
    double eps;                     // the unit-row and RMS norms' epsilon
    double gate_bound = INFINITY;   // finite: the bounded decay gate, else the softplus one
};

// A KDA layer on input row x: q, k and v through their short causal convolutions (SiLU; tails[b *
// d_inner + c] holds part b's channel c's last d_conv - 1 inputs, oldest first), q and k unit per
// head, the decay gate, the gated delta rule on the per-head states S, the per-head RMS norm gated
// by sigmoid(g2) (the output gate's pre-activation, its form the caller's) and the output
// projection.
inline vec kda_layer(const arch_fixture & f, const std::string & p, const kda_dims & d, std::vector<vec> & tails,
                     vec & S, const vec & x, const vec & g2) {
    const size_t H = d.n_head, K = d.head, DI = H * K, DC = d.d_conv;
    vec conv[3];
    const char * names[3] = {"q", "k", "v"};
    for (int b = 0; b < 3; b++) {
        const vec in = mv(f.at(p + "attn_" + names[b] + ".weight"), 0, DI, x);
        const std::vector<float> & cw = f.at(p + "ssm_conv1d_" + names[b] + ".weight");
        conv[b].assign(DI, 0.0);
        for (size_t c = 0; c < DI; c++) {
            vec & tail = tails[b * DI + c];
            double acc = cw[c * DC + DC - 1] * in[c];
            for (size_t k = 0; k + 1 < DC; k++) {
                acc += cw[c * DC + k] * tail[k];
            }
            conv[b][c] = acc * sigmoid(acc);
            tail.erase(tail.begin());
            tail.push_back(in[c]);
        }
    }
    for (int b = 0; b < 2; b++) {   // unit length per head (with the norm's epsilon)
        for (size_t h = 0; h < H; h++) {
            double n2 = 0.0;
            for (size_t i = 0; i < K; i++) {
                n2 += conv[b][h * K + i] * conv[b][h * K + i];
            }
            for (size_t i = 0; i < K; i++) {
                conv[b][h * K + i] /= std::sqrt(n2 + d.eps);
            }
        }
    }
    const vec g = mv(f.at(p + "ssm_f_b.weight"), 0, DI, mv(f.at(p + "ssm_f_a.weight"), 0, K, x));
    const vec beta = mv(f.at(p + "ssm_beta.weight"), 0, H, x);
    vec y(DI);
    for (size_t h = 0; h < H; h++) {
        const double A = f.at(p + "ssm_a")[h];
        vec decay(K);
        for (size_t c = 0; c < K; c++) {
            const double f1 = g[h * K + c] + f.at(p + "ssm_dt.bias")[h * K + c];
            decay[c] = std::isfinite(d.gate_bound) ? d.gate_bound * sigmoid(-f1 * A) : softplus(f1) * A;
        }
        const vec o = kda_ref_head_update(&S[h * K * K], K, decay, sigmoid(beta[h]), &conv[0][h * K], &conv[1][h * K],
                                          &conv[2][h * K]);
        const vec n = ref_rms_norm(o, f.at(p + "ssm_norm.weight"), d.eps);
        for (size_t j = 0; j < K; j++) {
            y[h * K + j] = n[j] * sigmoid(g2[h * K + j]);
        }
    }
    return mv(f.at(p + "attn_output.weight"), 0, d.n_embd, y);
}

struct latent_dims {
    size_t n_head, k_mla, nope, n_rot, n_lora_kv, v_mla;
};

// Absorbed latent attention of query row q (per head nope plain then n_rot rotated values) over the
// cached normalised latents lat and key parts pe: the plain part through "attn_k_b" onto the
// latent, scores scaled by 1 / sqrt(k_mla) over the cached rows (only those in `chosen` when it is
// given), softmax, and the latent mix through "attn_v_b"; [n_head * v_mla].
inline vec latent_attention(const arch_fixture & f, const std::string & p, const latent_dims & d, const vec & q,
                            const std::vector<vec> & lat, const std::vector<vec> & pe,
                            const std::vector<size_t> * chosen = nullptr) {
    const size_t H = d.n_head, KM = d.k_mla, NP = d.nope, R = d.n_rot, L = d.n_lora_kv, V = d.v_mla;
    const size_t n = lat.size();
    const std::vector<float> & kb = f.at(p + "attn_k_b.weight");
    const std::vector<float> & vb = f.at(p + "attn_v_b.weight");
    vec out(H * V);
    for (size_t h = 0; h < H; h++) {
        vec qa(L, 0.0);
        for (size_t l = 0; l < L; l++) {
            for (size_t i = 0; i < NP; i++) {
                qa[l] += kb[h * L * NP + l * NP + i] * q[h * KM + i];
            }
        }
        vec sc(n);
        for (size_t t = 0; t < n; t++) {
            if (chosen != nullptr && std::find(chosen->begin(), chosen->end(), t) == chosen->end()) {
                sc[t] = -INFINITY;
                continue;
            }
            double dot = 0.0;
            for (size_t l = 0; l < L; l++) {
                dot += qa[l] * lat[t][l];
            }
            for (size_t r = 0; r < R; r++) {
                dot += q[h * KM + NP + r] * pe[t][r];
            }
            sc[t] = dot / std::sqrt((double) KM);
        }
        const double mx = *std::max_element(sc.begin(), sc.end());
        double sum = 0.0;
        for (double & v : sc) {
            v = std::exp(v - mx);
            sum += v;
        }
        vec o(L, 0.0);
        for (size_t t = 0; t < n; t++) {
            for (size_t l = 0; l < L; l++) {
                o[l] += sc[t] / sum * lat[t][l];
            }
        }
        for (size_t v = 0; v < V; v++) {
            double dot = 0.0;
            for (size_t l = 0; l < L; l++) {
                dot += vb[h * V * L + v * L + l] * o[l];
            }
            out[h * V + v] = dot;
        }
    }
    return out;
}

}   // namespace kimi_hybrid_ref
}   // namespace tarn_test
