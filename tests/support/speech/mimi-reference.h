/*
 * Computes codec outputs with plain loops in double precision, reading weights by name from a
 * mimi_host. The convolution side works on seq, where all frames of one channel lie together,
 * while the transformer works on flat arrays where all channels of one frame lie together;
 * to_channel_major and to_time_major convert between them. Every convolution but the transposed
 * one goes through pad and then conv, so causal and whole differ only in the padding they choose.
 * The reference object keeps no state between calls: a streamed result is modelled by running the
 * full signal with causal padding.
 */
#pragma once
// A float64 model of the mimi codec's blocks for graph tests: time-major signals, the causal,
// whole-clip and transposed convolutions, residual blocks, the SEANet encoder and decoder and the
// windowed transformer, over the host values of a hand-made codec (mimi-fixture.h).
#include "mimi-fixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarn_test {
namespace mimi_ref {

using vecd = std::vector<double>;

// A time-major signal: value (t, c) at t + T c.
struct seq {
    // T counts frames and C channels; v must hold T * C values, as at() does no range check.
    int64_t T = 0;
    int64_t C = 0;
    vecd v;
    double & at(int64_t t, int64_t c) { return v[(size_t) (t + T * c)]; }
    double at(int64_t t, int64_t c) const { return v[(size_t) (t + T * c)]; }
};

inline seq zeros(int64_t T, int64_t C) { return seq{T, C, vecd((size_t) (T * C), 0.0)}; }

// f must already be time-major and hold T * C values; its length sets the size of v and is not
// compared with T and C.
inline seq from_floats(const std::vector<float> & f, int64_t T, int64_t C) {
    return seq{T, C, vecd(f.begin(), f.end())};
}

// Takes x by value, so the caller's signal is left as it was, which res_block needs for its
// shortcut.
inline seq elu(seq x) {
    for (double & v : x.v) {
        v = v > 0.0 ? v : std::exp(v) - 1.0;
    }
    return x;
}

// left frames before x and right frames after it: copies of the edge frame when rep, else zeros
inline seq pad(const seq & x, int64_t left, bool left_rep, int64_t right, bool right_rep) {
    // Starts from zeros, so frames that match no branch below stay zero. With 3 frames, left = 2
    // and right = 1, y has 6 frames: t = 0 and 1 lie before x, t = 2 to 4 copy frames 0 to 2, and
    // t = 5 lies after it. Repeating an edge needs at least one frame in x.
    seq y = zeros(left + x.T + right, x.C);
    for (int64_t c = 0; c < x.C; ++c) {
        for (int64_t t = 0; t < y.T; ++t) {
            const int64_t src = t - left;
            if (src >= 0 && src < x.T) {
                y.at(t, c) = x.at(src, c);
            } else if (src < 0 && left_rep) {
                y.at(t, c) = x.at(0, c);
            } else if (src >= x.T && right_rep) {
                y.at(t, c) = x.at(x.T - 1, c);
            }
        }
    }
    return y;
}

// Keeps a reference to the host values, not a copy, so the mimi_host must outlive this object.
// Asking for a name that is not in the host maps throws from std::map::at.
class reference {
public:
    explicit reference(const mimi_host & h) : h_(h) {}

    const std::vector<float> & w(const std::string & n) const { return h_.at(n); }
    int64_t ne(const std::string & n, int i) const { return h_.ne.at(n)[(size_t) i]; }

    // y(t, o) = b(o) + sum over k, i of w(k, i, o) x(s t + d k, i): no padding.
    seq conv(const seq & x, const std::string & p, int s, int d, bool bias = true) const {
        const std::vector<float> & wt = w(p + ".weight");
        const int64_t K = ne(p + ".weight", 0), I = ne(p + ".weight", 1), O = ne(p + ".weight", 2);
        // Counts the window positions that fit entirely inside x, which must be at least d (K - 1)
        // + 1 frames long. With T = 10, K = 4, s = 2 and d = 1, n = (10 - 3 - 1) / 2 + 1 = 4.
        const int64_t n = (x.T - d * (K - 1) - 1) / s + 1;
        seq y = zeros(n, O);
        for (int64_t o = 0; o < O; ++o) {
            for (int64_t t = 0; t < n; ++t) {
                double acc = bias ? (double) w(p + ".bias")[(size_t) o] : 0.0;
                for (int64_t i = 0; i < I; ++i) {
                    for (int64_t k = 0; k < K; ++k) {
                        // The weight is stored with the tap fastest, then the input channel, then
                        // the output channel. Taps are not flipped: tap 0 meets the earliest frame
                        // of the window.
                        acc += (double) wt[(size_t) (k + K * (i + I * o))] * x.at(s * t + d * k, i);
                    }
                }
                y.at(t, o) = acc;
            }
        }
        return y;
    }

    // The stream's view of a causal convolution: d (K - 1) - s + 1 zero frames before, none after.
    seq causal(const seq & x, const std::string & p, int s, int d = 1) const {
        // With K = 4 and s = 2 this puts 2 zero frames in front, so 6 input frames become 8 and
        // conv returns 3. At stride 1 the length is unchanged. At larger strides, input frames
        // that do not fill a last step give no output, where whole would give one more frame.
        const int64_t K = ne(p + ".weight", 0);
        return conv(pad(x, d * (K - 1) - s + 1, false, 0, false), p, s, d);
    }

    // A whole clip: the left padding, then zeros (or copies) that complete the last window, for
    // ceil(T / s) frames.
    seq whole(const seq & x, const std::string & p, int s, bool rep, bool rep_right, bool bias = true) const {
        const int64_t K = ne(p + ".weight", 0);
        // E works out to n s - T, between 0 and s - 1. For T = 7, K = 4 and s = 2, n = 4, P = 2
        // and E = 1; the 10 padded frames then hold exactly 4 windows. When s divides T, E is 0
        // and zero padding gives the same result as causal at dilation 1.
        const int64_t n = (x.T + s - 1) / s;
        const int64_t P = K - s;
        const int64_t E = (n - 1) * s + K - P - x.T;
        return conv(pad(x, P, rep, E, rep && rep_right), p, s, 1, bias);
    }

    // Input frame t, tap k lands on frame s t + k; the first T s frames are kept.
    seq convtr(const seq & x, const std::string & p, int s, bool bias = true) const {
        const std::vector<float> & wt = w(p + ".weight");
        const int64_t K = ne(p + ".weight", 0), A = ne(p + ".weight", 1), B = ne(p + ".weight", 2);
        // The weight is (K, outputs, inputs), and a depthwise one is recognised by shape alone, as
        // one output with several inputs. An ordinary transposed convolution from several channels
        // to one therefore cannot be expressed here. With a single input and output both formulas
        // read the same weights.
        const bool depthwise = A == 1 && B > 1;
        const int64_t O = depthwise ? B : A;
        seq y = zeros(x.T * s, O);
        for (int64_t t = 0; t < x.T; ++t) {
            for (int64_t k = 0; k < K; ++k) {
                const int64_t dst = s * t + k;
                // Drops the tail of the last frames. With T = 3, s = 2 and K = 4, y has 6 frames,
                // and taps 2 and 3 of input frame 2 would land on frames 6 and 7.
                if (dst >= y.T) {
                    continue;
                }
                for (int64_t o = 0; o < O; ++o) {
                    if (depthwise) {
                        y.at(dst, o) += (double) wt[(size_t) (k + K * o)] * x.at(t, o);
                    } else {
                        for (int64_t i = 0; i < B; ++i) {
                            y.at(dst, o) += (double) wt[(size_t) (k + K * (o + O * i))] * x.at(t, i);
                        }
                    }
                }
            }
        }
        // Added after all overlaps are summed, so that each output value gets the bias once
        // however many input frames reach it.
        if (bias) {
            for (int64_t o = 0; o < O; ++o) {
                for (int64_t t = 0; t < y.T; ++t) {
                    y.at(t, o) += w(p + ".bias")[(size_t) o];
                }
            }
        }
        return y;
    }

    // The sum runs over raw storage, so the two convolutions must return x's exact shape. Stride 1
    // keeps the frame count under either padding, and res_conv2 must bring the channels back to
    // those of x.
    seq res_block(const seq & x, const std::string & stage, bool stream) const {
        const auto c = [&](const seq & v, const std::string & p) {
            return stream ? causal(v, p, 1) : whole(v, p, 1, false, false);
        };
        seq y = c(elu(c(elu(x), stage + ".res_conv1")), stage + ".res_conv2");
        for (size_t j = 0; j < y.v.size(); ++j) {
            y.v[j] += x.v[j];
        }
        return y;
    }

    // Each stage runs its residual block before the strided convolution, so the block sees the
    // channels from before the stage. The stream and whole-clip forms agree when the frame count
    // divides evenly at every stride: 12 frames with ratios 2 and 3 become 6, then 2. With 7
    // frames and stride 2, the stream form gives 3 and the whole clip 4.
    seq encode(seq x, const mimi_dims & d, bool stream) const {
        const std::string p = "a.seanet";
        const auto c = [&](const seq & v, const std::string & n, int s) {
            return stream ? causal(v, n, s) : whole(v, n, s, false, false);
        };
        x = c(x, p + ".conv_in", 1);
        for (size_t i = 0; i < d.ratios.size(); ++i) {
            const std::string b = p + ".blk." + std::to_string(i);
            x = c(elu(res_block(x, b, stream)), b + ".scale_conv", d.ratios[i]);
        }
        return c(elu(x), p + ".conv_out", 1);
    }

    // Covers the SEANet part alone: the latent upsampling and the transformer have to be applied
    // by the caller beforehand. It has only the causal form.
    seq decode(seq x, const mimi_dims & d) const {
        const std::string p = "a.gen.wav.seanet";
        x = causal(x, p + ".conv_in", 1);
        const size_t n = d.ratios.size();
        for (size_t i = 0; i < n; ++i) {
            const std::string b = p + ".blk." + std::to_string(i);
            // Ratios are kept in encoder order, so the decoder reads them backwards: {2, 3}
            // upsamples by 3 first, then by 2. Upsampling comes before the residual block, the
            // reverse of the encoder's order, so the block works on the stage's output channels.
            x = res_block(convtr(elu(x), b + ".scale_conv", d.ratios[n - 1 - i]), b, true);
        }
        return causal(elu(x), p + ".conv_out", 1);
    }

    // Transformer layers over x (C, T), value (c, t) at c + C t; query t sees key j when
    // 0 <= t - j < window.
    struct tfm_settings {
        // These defaults match what mimi_add sets with default mimi_dims; a test with another head
        // count or context must set them here too.
        int n_head = 2;
        double eps = 1e-5;
        double rope_base = 10000.0;
        bool neox = false;
        bool gelu_erf = false;
        int64_t window = 5;
    };
    // Each layer normalizes before attention and again before the feed-forward part, and adds each
    // result to x after scaling it per channel. x is a by-value working copy carried from layer to
    // layer and returned.
    vecd tfm(vecd x, int64_t C, int64_t T, const std::string & prefix, int n_layer, const tfm_settings & st) const {
        // C must be a multiple of n_head, and hd must be even because rope turns dimensions in
        // pairs.
        const int64_t hd = C / st.n_head;
        for (int il = 0; il < n_layer; ++il) {
            const auto n = [&](const char * part, const char * suffix = "weight") {
                return prefix + ".blk." + std::to_string(il) + "." + part + "." + suffix;
            };
            const vecd a = linear(norm(x, C, T, n("ln1"), n("ln1", "bias"), st.eps), n("attn_q"), C, T);
            vecd q = a;
            vecd k = linear(norm(x, C, T, n("ln1"), n("ln1", "bias"), st.eps), n("attn_k"), C, T);
            const vecd v = linear(norm(x, C, T, n("ln1"), n("ln1", "bias"), st.eps), n("attn_v"), C, T);
            // Only queries and keys are rotated. Their dot product then depends on the distance
            // between frames, while the values are summed unrotated.
            rope(q, C, T, hd, st);
            rope(k, C, T, hd, st);
            vecd att((size_t) (C * T), 0.0);
            const double scale = 1.0 / std::sqrt((double) hd);
            for (int h = 0; h < st.n_head; ++h) {
                for (int64_t t = 0; t < T; ++t) {
                    // The window counts the query's own frame: with window = 5, t = 7 sees keys 3
                    // to 7, and t = 2 sees only 0 to 2. No later frame is read, which keeps the
                    // layer causal.
                    const int64_t j0 = std::max<int64_t>(0, t - st.window + 1);
                    vecd s;
                    double mx = -std::numeric_limits<double>::infinity();
                    for (int64_t j = j0; j <= t; ++j) {
                        double acc = 0.0;
                        for (int64_t e = 0; e < hd; ++e) {
                            acc += q[(size_t) (h * hd + e + C * t)] * k[(size_t) (h * hd + e + C * j)];
                        }
                        s.push_back(acc * scale);
                        mx = std::max(mx, acc * scale);
                    }
                    double z = 0.0;
                    for (double & e : s) {
                        // Subtracting the largest score keeps every exponent at or below 0, so exp
                        // cannot overflow; the common factor cancels when dividing by z.
                        e = std::exp(e - mx);
                        z += e;
                    }
                    for (int64_t j = j0; j <= t; ++j) {
                        for (int64_t e = 0; e < hd; ++e) {
                            att[(size_t) (h * hd + e + C * t)] +=
                                s[(size_t) (j - j0)] / z * v[(size_t) (h * hd + e + C * j)];
                        }
                    }
                }
            }
            const vecd o = linear(att, n("attn_out"), C, T);
            const std::vector<float> & ls1 = w(n("ls1"));
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t c = 0; c < C; ++c) {
                    x[(size_t) (c + C * t)] += o[(size_t) (c + C * t)] * ls1[(size_t) c];
                }
            }
            // Reads x after the attention result was added, so the two halves of a layer cannot be
            // swapped or computed from the same input.
            vecd up = linear(norm(x, C, T, n("ln2"), n("ln2", "bias"), st.eps), n("ffn_up"), C, T);
            for (double & u : up) {
                // Chooses between the exact GELU through erf and its tanh approximation. The two
                // differ slightly, so the setting must follow the graph under comparison.
                u = st.gelu_erf ? 0.5 * u * (1.0 + std::erf(u / std::sqrt(2.0)))
                                : 0.5 * u * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (u + 0.044715 * u * u * u)));
            }
            const int64_t F = ne(n("ffn_up"), 1);
            const vecd down = linear(up, n("ffn_down"), F, T);
            const std::vector<float> & ls2 = w(n("ls2"));
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t c = 0; c < C; ++c) {
                    x[(size_t) (c + C * t)] += down[(size_t) (c + C * t)] * ls2[(size_t) c];
                }
            }
        }
        return x;
    }

    // weight (I, O): y(o, t) = sum over i of w(i, o) x(i, t)
    vecd linear(const vecd & x, const std::string & name, int64_t I, int64_t T) const {
        const std::vector<float> & wt = w(name);
        const int64_t O = ne(name, 1);
        vecd y((size_t) (O * T), 0.0);
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t o = 0; o < O; ++o) {
                double acc = 0.0;
                for (int64_t i = 0; i < I; ++i) {
                    acc += (double) wt[(size_t) (i + I * o)] * x[(size_t) (i + I * t)];
                }
                y[(size_t) (o + O * t)] = acc;
            }
        }
        return y;
    }

private:
    // Layer normalization over the channels of one frame, with the variance divided by C and eps
    // added inside the square root. No statistic crosses frames, so a frame's result does not
    // depend on how long the signal is.
    vecd norm(const vecd & x, int64_t C, int64_t T, const std::string & wn, const std::string & bn, double eps) const {
        vecd y(x.size());
        for (int64_t t = 0; t < T; ++t) {
            double mean = 0.0, var = 0.0;
            for (int64_t c = 0; c < C; ++c) {
                mean += x[(size_t) (c + C * t)];
            }
            mean /= (double) C;
            for (int64_t c = 0; c < C; ++c) {
                const double e = x[(size_t) (c + C * t)] - mean;
                var += e * e;
            }
            var /= (double) C;
            for (int64_t c = 0; c < C; ++c) {
                y[(size_t) (c + C * t)] =
                    (x[(size_t) (c + C * t)] - mean) / std::sqrt(var + eps) * w(wn)[(size_t) c] + w(bn)[(size_t) c];
            }
        }
        return y;
    }

    // Pair i of each head turns by t base^(-2i / hd): dimensions (2i, 2i + 1), or (i, i + hd / 2)
    // in the NEOX order.
    static void rope(vecd & x, int64_t C, int64_t T, int64_t hd, const tfm_settings & st) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t h = 0; h < C / hd; ++h) {
                for (int64_t i = 0; i < hd / 2; ++i) {
                    // Positions count from frame 0 of x. With hd = 4 and base 10000, pair 0 turns
                    // by t radians and pair 1 by t / 100.
                    const double th = (double) t * std::pow(st.rope_base, -2.0 * (double) i / (double) hd);
                    // For hd = 4 the pairs are (0, 1) and (2, 3) in the default order, and (0, 2)
                    // and (1, 3) in the NEOX order.
                    const int64_t a = st.neox ? i : 2 * i;
                    const int64_t b = st.neox ? i + hd / 2 : 2 * i + 1;
                    double & x0 = x[(size_t) (h * hd + a + C * t)];
                    double & x1 = x[(size_t) (h * hd + b + C * t)];
                    // x0 and x1 are references into x, so both old values are copied before the
                    // first is overwritten; the second line still needs the old x0.
                    const double u = x0, v = x1;
                    x0 = u * std::cos(th) - v * std::sin(th);
                    x1 = u * std::sin(th) + v * std::cos(th);
                }
            }
        }
    }

    const mimi_host & h_;
};

// (C, T) channel-major <-> time-major
inline vecd to_channel_major(const seq & x) {
    // Gives the layout that tfm and linear expect, with value (c, t) at c + C t.
    vecd y((size_t) (x.T * x.C));
    for (int64_t t = 0; t < x.T; ++t) {
        for (int64_t c = 0; c < x.C; ++c) {
            y[(size_t) (c + x.C * t)] = x.at(t, c);
        }
    }
    return y;
}

inline seq to_time_major(const vecd & x, int64_t C, int64_t T) {
    // Undoes to_channel_major when given the same C and T; x must hold C * T values.
    seq y = zeros(T, C);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < C; ++c) {
            y.at(t, c) = x[(size_t) (c + C * t)];
        }
    }
    return y;
}

// The index of the row of table (D, N) at offset off nearest to v.
inline int32_t nearest_row(const vecd & v, const std::vector<float> & tab, size_t off, int64_t D, int64_t N) {
    // off counts floats, not rows, so with tables stored back to back, table q starts at q * D *
    // N. An empty table returns 0.
    int32_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (int64_t n = 0; n < N; ++n) {
        double dist = 0.0;
        for (int64_t e = 0; e < D; ++e) {
            const double diff = v[(size_t) e] - tab[off + (size_t) (e + D * n)];
            dist += diff * diff;
        }
        // The strict comparison keeps the lowest index when two rows are equally near.
        if (dist < best_d) {
            best_d = dist;
            best = (int32_t) n;
        }
    }
    return best;
}

}   // namespace mimi_ref
}   // namespace tarn_test
