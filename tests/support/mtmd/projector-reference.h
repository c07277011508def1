#pragma once
// Double-precision models of the computations the encoder graphs are made of, for comparing a
// computed graph with: products, norms, activations, masked attention with sink logits, rotary
// embeddings (normal, NEOX, multi-section and vision modes), convolutions, pooling, resampling (plain
// and antialiased) and the image-to-column transform. Arrays are flat and innermost dimension first,
// as the tensor library stores them; a mask holds 0 for allowed and -infinity for masked entries.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tarn_test {
namespace proj_ref {

using vecd = std::vector<double>;

inline vecd to_double(const std::vector<float> & v) { return vecd(v.begin(), v.end()); }

// w [K, N] times x [K, T] -> [N, T]: y[t][n] = sum_k w[n][k] x[t][k].
inline vecd mul_mat(const vecd & w, int64_t K, int64_t N, const vecd & x) {
    const int64_t T = (int64_t) x.size() / K;
    vecd y((size_t) (N * T), 0.0);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t n = 0; n < N; ++n) {
            double s = 0.0;
            for (int64_t k = 0; k < K; ++k) {
                s += w[(size_t) (n * K + k)] * x[(size_t) (t * K + k)];
            }
            y[(size_t) (t * N + n)] = s;
        }
    }
    return y;
}

// a + b with b repeated over a's rows (b's length divides a's).
inline vecd add_rows(vecd a, const vecd & b) {
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] += b[i % b.size()];
    }
    return a;
}
inline vecd mul_rows(vecd a, const vecd & b) {
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] *= b[i % b.size()];
    }
    return a;
}
inline vecd add(vecd a, const vecd & b) {
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] += b[i];
    }
    return a;
}

// Row-wise over rows of K: mean-and-variance norm, or RMS norm.
inline vecd layer_norm(const vecd & x, int64_t K, double eps) {
    vecd y(x.size());
    for (size_t r = 0; r < x.size() / (size_t) K; ++r) {
        const double * p = x.data() + r * (size_t) K;
        double mean = 0.0;
        for (int64_t i = 0; i < K; ++i) {
            mean += p[i];
        }
        mean /= (double) K;
        double var = 0.0;
        for (int64_t i = 0; i < K; ++i) {
            var += (p[i] - mean) * (p[i] - mean);
        }
        var /= (double) K;
        for (int64_t i = 0; i < K; ++i) {
            y[r * (size_t) K + (size_t) i] = (p[i] - mean) / std::sqrt(var + eps);
        }
    }
    return y;
}
inline vecd rms_norm(const vecd & x, int64_t K, double eps) {
    vecd y(x.size());
    for (size_t r = 0; r < x.size() / (size_t) K; ++r) {
        const double * p = x.data() + r * (size_t) K;
        double ss = 0.0;
        for (int64_t i = 0; i < K; ++i) {
            ss += p[i] * p[i];
        }
        const double s = 1.0 / std::sqrt(ss / (double) K + eps);
        for (int64_t i = 0; i < K; ++i) {
            y[r * (size_t) K + (size_t) i] = p[i] * s;
        }
    }
    return y;
}

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double silu(double x) { return x * sigmoid(x); }
inline double gelu_tanh(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
inline double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
inline double gelu_quick(double x) { return x * sigmoid(1.702 * x); }
inline double relu_sqr(double x) { return x > 0.0 ? x * x : 0.0; }

template <typename F> inline vecd map(vecd x, F f) {
    for (double & v : x) {
        v = f(v);
    }
    return x;
}

// Attention of q [D, n_head, n_q] over k, v [D, n_head_kv, n_kv]; query head h reads key/value
// head h / (n_head / n_head_kv). mask (may be empty) is [n_kv, n_q]; sinks (may be empty) holds one
// logit per query head that joins every soft-max denominator. Result [D, n_head, n_q].
inline vecd attention(const vecd & q, const vecd & k, const vecd & v, int64_t D, int64_t n_head, int64_t n_head_kv,
                      int64_t n_q, int64_t n_kv, const vecd & mask, double scale, const vecd & sinks) {
    vecd out((size_t) (D * n_head * n_q), 0.0);
    const int64_t group = n_head / n_head_kv;
    std::vector<double> s((size_t) n_kv);
    for (int64_t iq = 0; iq < n_q; ++iq) {
        for (int64_t h = 0; h < n_head; ++h) {
            const int64_t hk = h / group;
            const double * qr = q.data() + (size_t) ((iq * n_head + h) * D);
            double mx = sinks.empty() ? -std::numeric_limits<double>::infinity() : sinks[(size_t) h];
            for (int64_t j = 0; j < n_kv; ++j) {
                const double * kr = k.data() + (size_t) ((j * n_head_kv + hk) * D);
                double d = 0.0;
                for (int64_t i = 0; i < D; ++i) {
                    d += qr[i] * kr[i];
                }
                s[(size_t) j] = d * scale + (mask.empty() ? 0.0 : mask[(size_t) (iq * n_kv + j)]);
                mx = std::max(mx, s[(size_t) j]);
            }
            double sum = sinks.empty() ? 0.0 : std::exp(sinks[(size_t) h] - mx);
            for (int64_t j = 0; j < n_kv; ++j) {
                s[(size_t) j] = std::exp(s[(size_t) j] - mx);
                sum += s[(size_t) j];
            }
            double * o = out.data() + (size_t) ((iq * n_head + h) * D);
            for (int64_t j = 0; j < n_kv; ++j) {
                const double * vr = v.data() + (size_t) ((j * n_head_kv + hk) * D);
                for (int64_t i = 0; i < D; ++i) {
                    o[i] += s[(size_t) j] / sum * vr[i];
                }
            }
        }
    }
    return out;
}

// Rotation modes as the tensor library numbers them.
enum rope_mode : int {
    ROPE_NORMAL = 0,
    ROPE_NEOX = 2,
    ROPE_MULTI = 8,
    ROPE_VISION = 24
};

// Rotary embedding of x [ne0, n_rows, n_tok] (rows are heads). Pair k of the rotated range turns by
// pos * freq_scale * base^(-2k / n_dims). Normal mode pairs elements (2k, 2k+1) and neox mode
// (k, k + n_dims/2), both from n_offs; the rest of a row is unchanged. The multi-section modes read
// four positions per token (pos[s * n_tok + t], stream s) and give the pairs of each section the
// position of its stream: multi mode keeps counting k across sections (neox pairs), vision mode
// restarts the exponent at every section and pairs (k, k + n_dims) over the whole row, n_dims being
// half of ne0.
inline vecd rope(const vecd & x, int64_t ne0, int64_t n_rows, int64_t n_tok, const std::vector<int32_t> & pos,
                 int64_t n_dims, int mode, double base, double freq_scale, std::array<int, 4> sections = {0, 0, 0, 0},
                 int64_t n_offs = 0) {
    vecd y = x;
    const bool multi = (mode & ROPE_MULTI) != 0;
    const int64_t n_pairs = mode == ROPE_VISION ? ne0 / 2 : n_dims / 2;
    const int64_t sect = (int64_t) sections[0] + sections[1] + sections[2] + sections[3];
    for (int64_t t = 0; t < n_tok; ++t) {
        for (int64_t r = 0; r < n_rows; ++r) {
            const size_t row = (size_t) ((t * n_rows + r) * ne0);
            for (int64_t k = 0; k < n_pairs; ++k) {
                double p = (double) pos[(size_t) t];
                int64_t e = k;
                if (multi) {
                    const int64_t sector = k % sect;
                    int stream = 3;
                    int64_t start = sections[0] + sections[1] + sections[2];
                    if (sector < sections[0]) {
                        stream = 0;
                        start = 0;
                    } else if (sector < sections[0] + sections[1]) {
                        stream = 1;
                        start = sections[0];
                    } else if (sector < sections[0] + sections[1] + sections[2]) {
                        stream = 2;
                        start = sections[0] + sections[1];
                    }
                    p = (double) pos[(size_t) (stream * n_tok + t)];
                    if (mode == ROPE_VISION) {
                        e = sector - start;
                    }
                }
                const double theta = p * freq_scale * std::pow(base, -2.0 * (double) e / (double) n_dims);
                int64_t ia, ib;
                if (mode == ROPE_NORMAL) {
                    ia = n_offs + 2 * k;
                    ib = ia + 1;
                } else if (mode == ROPE_VISION) {
                    ia = k;
                    ib = k + n_dims;
                } else {
                    ia = n_offs + k;
                    ib = ia + n_dims / 2;
                }
                const double a = x[row + (size_t) ia];
                const double b = x[row + (size_t) ib];
                y[row + (size_t) ia] = a * std::cos(theta) - b * std::sin(theta);
                y[row + (size_t) ib] = a * std::sin(theta) + b * std::cos(theta);
            }
        }
    }
    return y;
}

inline int64_t conv_out_size(int64_t in, int64_t k, int s, int p, int d) {
    return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

// x [L, IC] with kernel [K, IC, OC] -> [OL, OC].
inline vecd conv_1d(const vecd & x, int64_t L, int64_t IC, const vecd & w, int64_t K, int64_t OC, int s, int p, int d) {
    const int64_t OL = conv_out_size(L, K, s, p, d);
    vecd y((size_t) (OL * OC), 0.0);
    for (int64_t oc = 0; oc < OC; ++oc) {
        for (int64_t o = 0; o < OL; ++o) {
            double acc = 0.0;
            for (int64_t ic = 0; ic < IC; ++ic) {
                for (int64_t kk = 0; kk < K; ++kk) {
                    const int64_t i = o * s - p + kk * d;
                    if (i >= 0 && i < L) {
                        acc += w[(size_t) ((oc * IC + ic) * K + kk)] * x[(size_t) (ic * L + i)];
                    }
                }
            }
            y[(size_t) (oc * OL + o)] = acc;
        }
    }
    return y;
}

// x [W, H, IC, N] with kernel [KW, KH, IC, OC] -> [OW, OH, OC, N].
inline vecd conv_2d(const vecd & x, int64_t W, int64_t H, int64_t IC, int64_t N, const vecd & w, int64_t KW, int64_t KH,
                    int64_t OC, int s0, int s1, int p0, int p1, int d0, int d1) {
    const int64_t OW = conv_out_size(W, KW, s0, p0, d0);
    const int64_t OH = conv_out_size(H, KH, s1, p1, d1);
    vecd y((size_t) (OW * OH * OC * N), 0.0);
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t oc = 0; oc < OC; ++oc) {
            for (int64_t oy = 0; oy < OH; ++oy) {
                for (int64_t ox = 0; ox < OW; ++ox) {
                    double acc = 0.0;
                    for (int64_t ic = 0; ic < IC; ++ic) {
                        for (int64_t ky = 0; ky < KH; ++ky) {
                            const int64_t iy = oy * s1 - p1 + ky * d1;
                            if (iy < 0 || iy >= H) {
                                continue;
                            }
                            for (int64_t kx = 0; kx < KW; ++kx) {
                                const int64_t ix = ox * s0 - p0 + kx * d0;
                                if (ix < 0 || ix >= W) {
                                    continue;
                                }
                                acc += w[(size_t) (((oc * IC + ic) * KH + ky) * KW + kx)] *
                                       x[(size_t) (((n * IC + ic) * H + iy) * W + ix)];
                            }
                        }
                    }
                    y[(size_t) (((n * OC + oc) * OH + oy) * OW + ox)] = acc;
                }
            }
        }
    }
    return y;
}

// x [W, H, IC, N] -> columns [IC*KH*KW, OW, OH, N]; column entry ic*KH*KW + ky*KW + kx, zero outside.
inline vecd im2col_2d(const vecd & x, int64_t W, int64_t H, int64_t IC, int64_t N, int64_t KW, int64_t KH, int s0,
                      int s1, int p0, int p1, int d0, int d1) {
    const int64_t OW = conv_out_size(W, KW, s0, p0, d0);
    const int64_t OH = conv_out_size(H, KH, s1, p1, d1);
    const int64_t row = IC * KH * KW;
    vecd y((size_t) (row * OW * OH * N), 0.0);
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t oy = 0; oy < OH; ++oy) {
            for (int64_t ox = 0; ox < OW; ++ox) {
                double * col = y.data() + (size_t) (((n * OH + oy) * OW + ox) * row);
                for (int64_t ic = 0; ic < IC; ++ic) {
                    for (int64_t ky = 0; ky < KH; ++ky) {
                        for (int64_t kx = 0; kx < KW; ++kx) {
                            const int64_t iy = oy * s1 - p1 + ky * d1;
                            const int64_t ix = ox * s0 - p0 + kx * d0;
                            if (iy >= 0 && iy < H && ix >= 0 && ix < W) {
                                col[(ic * KH + ky) * KW + kx] = x[(size_t) (((n * IC + ic) * H + iy) * W + ix)];
                            }
                        }
                    }
                }
            }
        }
    }
    return y;
}

enum pool_kind : int {
    POOL_MAX = 0,
    POOL_AVG = 1
};

// Along dimension 0 of rows of L: windows of k with stride s and padding p; padded taps count as
// absent for max and as zeros for the average (the divisor is always k).
inline vecd pool_1d(const vecd & x, int64_t L, pool_kind kind, int k, int s, int p) {
    const int64_t OL = (L + 2 * p - k) / s + 1;
    const int64_t rows = (int64_t) x.size() / L;
    vecd y((size_t) (OL * rows));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t o = 0; o < OL; ++o) {
            double acc = kind == POOL_MAX ? -std::numeric_limits<double>::infinity() : 0.0;
            for (int j = 0; j < k; ++j) {
                const int64_t i = o * s - p + j;
                if (i < 0 || i >= L) {
                    continue;
                }
                const double v = x[(size_t) (r * L + i)];
                acc = kind == POOL_MAX ? std::max(acc, v) : acc + v;
            }
            y[(size_t) (r * OL + o)] = kind == POOL_MAX ? acc : acc / (double) k;
        }
    }
    return y;
}

// Planes [W, H] (any count) pooled with k0 x k1 windows, strides s0, s1, no padding.
inline vecd pool_2d(const vecd & x, int64_t W, int64_t H, pool_kind kind, int k0, int k1, int s0, int s1) {
    const int64_t OW = (W - k0) / s0 + 1;
    const int64_t OH = (H - k1) / s1 + 1;
    const int64_t planes = (int64_t) x.size() / (W * H);
    vecd y((size_t) (OW * OH * planes));
    for (int64_t pl = 0; pl < planes; ++pl) {
        for (int64_t oy = 0; oy < OH; ++oy) {
            for (int64_t ox = 0; ox < OW; ++ox) {
                double acc = kind == POOL_MAX ? -std::numeric_limits<double>::infinity() : 0.0;
                for (int ky = 0; ky < k1; ++ky) {
                    for (int kx = 0; kx < k0; ++kx) {
                        const double v = x[(size_t) ((pl * H + oy * s1 + ky) * W + ox * s0 + kx)];
                        acc = kind == POOL_MAX ? std::max(acc, v) : acc + v;
                    }
                }
                y[(size_t) ((pl * OH + oy) * OW + ox)] = kind == POOL_MAX ? acc : acc / (double) (k0 * k1);
            }
        }
    }
    return y;
}

enum interp_kind : int {
    INTERP_NEAREST = 0,
    INTERP_BILINEAR = 1,
    INTERP_BICUBIC = 2
};

// Resamples planes [W, H] to [OW, OH]. Output pixel i maps to source coordinate (i + 0.5) * in/out
// - 0.5, or i * (in-1)/(out-1) with aligned corners; nearest takes floor(i * in/out); samples
// outside the plane clamp to its edge; bicubic uses the cubic convolution kernel with a = -0.75.
inline vecd interpolate(const vecd & x, int64_t W, int64_t H, int64_t OW, int64_t OH, interp_kind kind,
                        bool align_corners = false) {
    const int64_t planes = (int64_t) x.size() / (W * H);
    vecd y((size_t) (OW * OH * planes));
    const auto src_coord = [&](int64_t i, int64_t in, int64_t out) {
        if (align_corners) {
            return out > 1 && in > 1 ? (double) i * (double) (in - 1) / (double) (out - 1) : (double) i * in / out;
        }
        return ((double) i + 0.5) * (double) in / (double) out - 0.5;
    };
    const auto at = [&](int64_t pl, int64_t ix, int64_t iy) {
        ix = std::max<int64_t>(0, std::min<int64_t>(W - 1, ix));
        iy = std::max<int64_t>(0, std::min<int64_t>(H - 1, iy));
        return x[(size_t) ((pl * H + iy) * W + ix)];
    };
    const double a = -0.75;
    const auto cubic = [a](double t) {
        t = std::fabs(t);
        if (t <= 1.0) {
            return ((a + 2.0) * t - (a + 3.0)) * t * t + 1.0;
        }
        if (t < 2.0) {
            return ((a * t - 5.0 * a) * t + 8.0 * a) * t - 4.0 * a;
        }
        return 0.0;
    };
    for (int64_t pl = 0; pl < planes; ++pl) {
        for (int64_t oy = 0; oy < OH; ++oy) {
            for (int64_t ox = 0; ox < OW; ++ox) {
                double v = 0.0;
                if (kind == INTERP_NEAREST) {
                    v = at(pl, (int64_t) std::floor((double) ox * W / OW), (int64_t) std::floor((double) oy * H / OH));
                } else {
                    const double sx = src_coord(ox, W, OW);
                    const double sy = src_coord(oy, H, OH);
                    const int64_t x0 = (int64_t) std::floor(sx);
                    const int64_t y0 = (int64_t) std::floor(sy);
                    if (kind == INTERP_BILINEAR) {
                        // the weight is measured from the clamped lower sample and kept in [0, 1]
                        const int64_t x0c = std::max<int64_t>(0, std::min<int64_t>(W - 1, x0));
                        const int64_t y0c = std::max<int64_t>(0, std::min<int64_t>(H - 1, y0));
                        const double dx = std::max(0.0, std::min(1.0, sx - (double) x0c));
                        const double dy = std::max(0.0, std::min(1.0, sy - (double) y0c));
                        v = (1 - dx) * (1 - dy) * at(pl, x0c, y0c) + dx * (1 - dy) * at(pl, x0 + 1, y0c) +
                            (1 - dx) * dy * at(pl, x0c, y0 + 1) + dx * dy * at(pl, x0 + 1, y0 + 1);
                    } else {
                        for (int r = -1; r <= 2; ++r) {
                            for (int c = -1; c <= 2; ++c) {
                                v += cubic(sy - (double) (y0 + r)) * cubic(sx - (double) (x0 + c)) *
                                     at(pl, x0 + c, y0 + r);
                            }
                        }
                    }
                }
                y[(size_t) ((pl * OH + oy) * OW + ox)] = v;
            }
        }
    }
    return y;
}

// Antialiased bilinear resampling of planes [W, H] to [OW, OH]: output i is centred on source
// coordinate (i + 0.5) * in/out and averages the samples under a triangle whose half-width is the
// scale (at least one sample), its weights normalised to sum to one.
inline vecd interpolate_antialias(const vecd & x, int64_t W, int64_t H, int64_t OW, int64_t OH) {
    const auto weights = [](int64_t in, int64_t out, int64_t i) {
        const double scale = (double) in / (double) out;
        const double support = std::max(scale, 1.0);
        const double centre = ((double) i + 0.5) * scale;
        std::vector<double> w((size_t) in, 0.0);
        double total = 0.0;
        for (int64_t j = 0; j < in; ++j) {
            w[(size_t) j] = std::max(0.0, 1.0 - std::fabs((double) j + 0.5 - centre) / support);
            total += w[(size_t) j];
        }
        for (double & v : w) {
            v /= total;
        }
        return w;
    };
    const int64_t planes = (int64_t) x.size() / (W * H);
    vecd y((size_t) (OW * OH * planes), 0.0);
    for (int64_t oy = 0; oy < OH; ++oy) {
        const std::vector<double> wy = weights(H, OH, oy);
        for (int64_t ox = 0; ox < OW; ++ox) {
            const std::vector<double> wx = weights(W, OW, ox);
            for (int64_t pl = 0; pl < planes; ++pl) {
                double v = 0.0;
                for (int64_t iy = 0; iy < H; ++iy) {
                    for (int64_t ix = 0; ix < W; ++ix) {
                        v += wy[(size_t) iy] * wx[(size_t) ix] * x[(size_t) ((pl * H + iy) * W + ix)];
                    }
                }
                y[(size_t) ((pl * OH + oy) * OW + ox)] = v;
            }
        }
    }
    return y;
}

// Largest absolute difference between a computed float array and its reference.
inline double max_abs_diff(const std::vector<float> & got, const vecd & want) {
    if (got.size() != want.size()) {
        throw std::invalid_argument("arrays of different sizes");
    }
    double m = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        m = std::max(m, std::fabs((double) got[i] - want[i]));
    }
    return m;
}

}   // namespace proj_ref
}   // namespace tarn_test
