// Scalar double-precision reference of one KDA linear-attention layer over one sequence: q, k and v
// through their short causal convolutions (SiLU), unit q and k rows per head, the per-channel decay
// gate (softplus form, or lower-bound sigmoid form), the gated delta rule on a D x D state per head,
// the per-head RMS norm gated by the output gate, and the output projection. Weights are read from
// a fixture by layer prefix ("blk.N."): attn_q/k/v, ssm_conv1d_q/k/v ({K, 1, C(, 1)}), ssm_f_a/b,
// ssm_beta, ssm_a, ssm_dt.bias, ssm_g_a/b, ssm_norm, attn_output.
#pragma once

#include "arch-fixtures/arch-fixture-base.h"

#include <cmath>
#include <string>
#include <vector>

namespace tarn_test {

struct kda_ref_sizes {
    size_t E = 0;                     // model width
    size_t H = 0;                     // heads
    size_t D = 0;                     // head size
    size_t K = 0;                     // convolution length
    double lower_bound = -INFINITY;   // -inf: softplus gate
    double rms_eps = 1e-5;
};

// What the layer keeps for one sequence: the last K - 1 inputs of each q/k/v channel (oldest first)
// and the state of every head (value row n, key column j).
struct kda_ref_state {
    std::vector<double> tails;
    std::vector<double> state;
};

// One head of the gated delta rule on its D x D state m (value row n, key column j): key column j
// decays by exp(log_decay[j]), value v is written with strength beta against the state's read of
// k, then q reads the state; the read scaled by 1 / sqrt(D).
inline std::vector<double> kda_ref_head_update(double * m, size_t D, const std::vector<double> & log_decay, double beta,
                                               const double * q, const double * k, const double * v) {
    for (size_t j = 0; j < D; j++) {
        for (size_t n = 0; n < D; n++) {
            m[n * D + j] *= std::exp(log_decay[j]);
        }
    }
    std::vector<double> o(D);
    for (size_t n = 0; n < D; n++) {
        double mk = 0.0;
        for (size_t j = 0; j < D; j++) {
            mk += m[n * D + j] * k[j];
        }
        const double delta = beta * (v[n] - mk);
        double acc = 0.0;
        for (size_t j = 0; j < D; j++) {
            m[n * D + j] += delta * k[j];
            acc += m[n * D + j] * q[j];
        }
        o[n] = acc / std::sqrt((double) D);
    }
    return o;
}

inline std::vector<double> kda_ref_step(const arch_fixture & f, const std::string & p, const kda_ref_sizes & z,
                                        kda_ref_state & st, const std::vector<double> & x) {
    const size_t C = z.H * z.D, K = z.K, D = z.D;
    if (st.tails.empty()) {
        st.tails.assign(3 * C * (K - 1), 0.0);
        st.state.assign(z.H * D * D, 0.0);
    }
    auto mv = [&](const std::string & n, const std::vector<double> & in, size_t n_out) {
        const std::vector<float> & w = f.at(n);
        std::vector<double> y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < in.size(); i++) {
                y[o] += (double) w[o * in.size() + i] * in[i];
            }
        }
        return y;
    };
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    const char * names[3] = {"q", "k", "v"};
    std::vector<double> part[3];
    for (int b = 0; b < 3; b++) {
        const std::vector<double> in = mv(p + "attn_" + names[b] + ".weight", x, C);
        const std::vector<float> & cw = f.at(p + "ssm_conv1d_" + names[b] + ".weight");
        part[b].resize(C);
        for (size_t c = 0; c < C; c++) {
            double * tail = &st.tails[(b * C + c) * (K - 1)];
            double y = in[c] * cw[c * K + K - 1];
            for (size_t k = 0; k + 1 < K; k++) {
                y += tail[k] * cw[c * K + k];
            }
            part[b][c] = y * sig(y);
            for (size_t k = 0; k + 2 < K; k++) {
                tail[k] = tail[k + 1];
            }
            tail[K - 2] = in[c];
        }
    }
    for (int b = 0; b < 2; b++) {
        for (size_t h = 0; h < z.H; h++) {
            double ss = 0.0;
            for (size_t i = 0; i < D; i++) {
                ss += part[b][h * D + i] * part[b][h * D + i];
            }
            for (size_t i = 0; i < D; i++) {
                part[b][h * D + i] /= std::sqrt(ss + 1e-6);
            }
        }
    }
    const std::vector<double> gate = mv(p + "ssm_f_b.weight", mv(p + "ssm_f_a.weight", x, D), C);
    const std::vector<double> beta = mv(p + "ssm_beta.weight", x, z.H);
    const std::vector<double> g2 = mv(p + "ssm_g_b.weight", mv(p + "ssm_g_a.weight", x, D), C);
    const std::vector<float> & A = f.at(p + "ssm_a");
    const std::vector<float> & dt = f.at(p + "ssm_dt.bias");
    const std::vector<float> & nw = f.at(p + "ssm_norm.weight");
    std::vector<double> out(C);
    for (size_t h = 0; h < z.H; h++) {
        const double b = sig(beta[h]);
        std::vector<double> decay(D);
        for (size_t j = 0; j < D; j++) {
            const double gg = gate[h * D + j] + dt[h * D + j];
            const double sp = gg > 20.0 ? gg : std::log1p(std::exp(gg));
            decay[j] = std::isinf(z.lower_bound) ? sp * A[h] : z.lower_bound * sig(-gg * A[h]);
        }
        const std::vector<double> o =
            kda_ref_head_update(&st.state[h * D * D], D, decay, b, &part[0][h * D], &part[1][h * D], &part[2][h * D]);
        double ss = 0.0;
        for (double e : o) {
            ss += e * e;
        }
        const double r = 1.0 / std::sqrt(ss / (double) D + z.rms_eps);
        for (size_t n = 0; n < D; n++) {
            out[h * D + n] = o[n] * r * nw[n] * sig(g2[h * D + n]);
        }
    }
    return mv(p + "attn_output.weight", out, z.E);
}

}   // namespace tarn_test
