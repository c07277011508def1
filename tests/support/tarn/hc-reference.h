// Scalar double-precision reference of one hyper-connection mixing step around a sub-block: the
// streams X (hc rows of width E) give pre weights that collapse them into the sub-block's input,
// post weights that spread its output back, and a Sinkhorn-normalised stream combination. The
// weights are the fixture's "<p>fn.weight", "<p>base.weight" and "<p>scale.weight".
#pragma once

#include "arch-fixtures/arch-fixture-base.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tarn_test {

// Where an architecture's mixing differs from the plain one.
struct hc_ref_form {
    double pre_eps = 0.0;        // added to every pre weight
    bool softmax_eps = false;    // logits unclamped and eps added after the softmax (else clamped at +-30)
    bool target_first = false;   // new stream i takes comb[i][j] of old stream j (else comb[j][i])
    double norm_eps = 1e-6;      // of the RMS norm over all streams
};

struct hc_mix {
    std::vector<double> pre, post;
    // comb[a][b]: logits element 2 hc + a + hc b, so a runs along the combination's first dimension
    std::vector<std::vector<double>> comb;
    bool target_first = false;

    hc_mix(const std::vector<std::vector<double>> & X, const arch_fixture & f, const std::string & p, uint32_t iters,
           double eps, const hc_ref_form & form = {}) :
        target_first(form.target_first) {
        const size_t hc = X.size();
        std::vector<double> flat;
        for (const auto & s : X) {
            flat.insert(flat.end(), s.begin(), s.end());
        }
        double ss = 0.0;
        for (double v : flat) {
            ss += v * v;
        }
        const double r = 1.0 / std::sqrt(ss / (double) flat.size() + form.norm_eps);
        for (double & v : flat) {
            v *= r;
        }
        const std::vector<float> & fn = f.at(p + "fn.weight");
        std::vector<double> mix(hc * (hc + 2), 0.0);
        for (size_t o = 0; o < mix.size(); o++) {
            for (size_t i = 0; i < flat.size(); i++) {
                mix[o] += (double) fn[o * flat.size() + i] * flat[i];
            }
        }
        const std::vector<float> & sc = f.at(p + "scale.weight");
        const std::vector<float> & b = f.at(p + "base.weight");
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        for (size_t i = 0; i < hc; i++) {
            pre.push_back(sig(mix[i] * sc[0] + b[i]) + form.pre_eps);
            post.push_back(2.0 * sig(mix[hc + i] * sc[1] + b[hc + i]));
        }
        comb.assign(hc, std::vector<double>(hc));
        for (size_t i = 0; i < hc; i++) {
            double sum = 0.0;
            for (size_t j = 0; j < hc; j++) {
                const size_t k = 2 * hc + j + hc * i;
                const double z = mix[k] * sc[2] + b[k];
                comb[j][i] = std::exp(form.softmax_eps ? z : std::min(30.0, std::max(-30.0, z)));
                sum += comb[j][i];
            }
            for (size_t j = 0; j < hc; j++) {
                comb[j][i] = comb[j][i] / sum + (form.softmax_eps ? eps : 0.0);
            }
        }
        for (uint32_t it = 0; it < std::max(iters, 1u); it++) {
            if (it > 0) {
                for (size_t i = 0; i < hc; i++) {
                    double s = eps;
                    for (size_t j = 0; j < hc; j++) {
                        s += comb[j][i];
                    }
                    for (size_t j = 0; j < hc; j++) {
                        comb[j][i] /= s;
                    }
                }
            }
            for (size_t j = 0; j < hc; j++) {
                double s = eps;
                for (size_t i = 0; i < hc; i++) {
                    s += comb[j][i];
                }
                for (size_t i = 0; i < hc; i++) {
                    comb[j][i] /= s;
                }
            }
        }
    }

    std::vector<double> collapse(const std::vector<std::vector<double>> & X) const {
        std::vector<double> y(X[0].size(), 0.0);
        for (size_t i = 0; i < X.size(); i++) {
            for (size_t e = 0; e < y.size(); e++) {
                y[e] += pre[i] * X[i][e];
            }
        }
        return y;
    }

    std::vector<std::vector<double>> spread(const std::vector<double> & y,
                                            const std::vector<std::vector<double>> & X) const {
        std::vector<std::vector<double>> out(X.size(), std::vector<double>(y.size()));
        for (size_t i = 0; i < X.size(); i++) {
            for (size_t e = 0; e < y.size(); e++) {
                double v = post[i] * y[e];
                for (size_t j = 0; j < X.size(); j++) {
                    v += (target_first ? comb[i][j] : comb[j][i]) * X[j][e];
                }
                out[i][e] = v;
            }
        }
        return out;
    }
};

}   // namespace tarn_test
