#pragma once
// A float64 model of the snake VAE decoder written out from its definition, over the host values
// of the hand-made decoder of snake-vae-fixture.h; time-first signals.
#include "snake-vae-fixture.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

// A time-first signal: value (t, c) at t + T c.
struct wave {
    int64_t T = 0;
    int64_t C = 0;
    std::vector<double> v;
    double & at(int64_t t, int64_t c) { return v[(size_t) (t + T * c)]; }
    double at(int64_t t, int64_t c) const { return v[(size_t) (t + T * c)]; }
};

inline wave zero_wave(int64_t T, int64_t C) { return wave{T, C, std::vector<double>((size_t) (T * C), 0.0)}; }

// The decoder in double precision, straight from its definition.
class vae_reference {
public:
    explicit vae_reference(const snake_vae_host & h) : h_(h) {}

    // y(t, o) = b(o) + sum over k, i of w(k, i, o) x(t + d k - d (K - 1) / 2, i), zeros outside.
    wave conv(const wave & x, const std::string & p, int d) const {
        const std::vector<int64_t> & ne = h_.ne.at(p + ".weight");
        const std::vector<float> & w = h_.at(p + ".weight");
        const int64_t K = ne[0], I = ne[1], O = ne[2];
        const int64_t pad = d * ((K - 1) / 2);
        wave y = zero_wave(x.T, O);
        for (int64_t o = 0; o < O; ++o) {
            const double b = h_.has(p + ".bias") ? (double) h_.at(p + ".bias")[(size_t) o] : 0.0;
            for (int64_t t = 0; t < x.T; ++t) {
                double acc = b;
                for (int64_t i = 0; i < I; ++i) {
                    for (int64_t k = 0; k < K; ++k) {
                        const int64_t src = t + d * k - pad;
                        if (src >= 0 && src < x.T) {
                            acc += (double) w[(size_t) (k + K * (i + I * o))] * x.at(src, i);
                        }
                    }
                }
                y.at(t, o) = acc;
            }
        }
        return y;
    }

    wave snake(wave x, const std::string & p) const {
        const std::vector<float> & a = h_.at(p + ".alpha");
        const std::vector<float> & b = h_.at(p + ".beta");
        for (int64_t c = 0; c < x.C; ++c) {
            for (int64_t t = 0; t < x.T; ++t) {
                const double s = std::sin((double) a[(size_t) c] * x.at(t, c));
                x.at(t, c) += (double) b[(size_t) c] * s * s;
            }
        }
        return x;
    }

    // A transposed convolution of stride K / 2 with weight (K, O, I): input t, tap k lands on
    // s t + k - p, p = (s + 1) / 2; T_out = s (T - 1) + K - 2p.
    wave up(const wave & x, const std::string & p) const {
        const std::vector<int64_t> & ne = h_.ne.at(p + ".weight");
        const std::vector<float> & w = h_.at(p + ".weight");
        const std::vector<float> & bias = h_.at(p + ".bias");
        const int64_t K = ne[0], O = ne[1], I = ne[2];
        const int64_t s = K / 2, pad = (s + 1) / 2;
        wave y = zero_wave(s * (x.T - 1) + K - 2 * pad, O);
        for (int64_t o = 0; o < O; ++o) {
            for (int64_t t = 0; t < y.T; ++t) {
                y.at(t, o) = bias[(size_t) o];
            }
            for (int64_t t = 0; t < x.T; ++t) {
                for (int64_t k = 0; k < K; ++k) {
                    const int64_t dst = s * t + k - pad;
                    if (dst < 0 || dst >= y.T) {
                        continue;
                    }
                    for (int64_t i = 0; i < I; ++i) {
                        y.at(dst, o) += (double) w[(size_t) (k + K * (o + O * i))] * x.at(t, i);
                    }
                }
            }
        }
        return y;
    }

    wave decode(wave x) const {
        const std::string v = "a.gen.vae";
        if (h_.has(v + ".in_proj.weight")) {
            x = conv(x, v + ".in_proj", 1);
        }
        x = conv(x, v + ".conv_in", 1);
        for (int i = 0; h_.has(v + ".blk." + std::to_string(i) + ".up.weight"); ++i) {
            const std::string b = v + ".blk." + std::to_string(i);
            x = up(snake(x, b + ".snake"), b + ".up");
            const int dil[3] = {1, 3, 9};
            for (int r = 0; r < 3; ++r) {
                const std::string u = b + ".res." + std::to_string(r);
                const wave y =
                    conv(snake(conv(snake(x, u + ".snake1"), u + ".conv1", dil[r]), u + ".snake2"), u + ".conv2", 1);
                for (size_t j = 0; j < x.v.size(); ++j) {
                    x.v[j] += y.v[j];
                }
            }
        }
        return conv(snake(x, v + ".post_snake"), v + ".conv_out", 1);
    }

private:
    const snake_vae_host & h_;
};

}   // namespace tarn_test
