/*
 * Recomputes the generator in plain loops, as a slow but readable yardstick. Weights come in as a
 * map from tensor name to flat doubles, and the sizes from the q3_dims that built them; a missing
 * name throws through at(). predict_frame runs the predictor row by row over per-layer caches,
 * sampling one code after each row from the second on, while decode pushes whole sequences through
 * one stage after another. Nothing is kept between calls: the caches live for one frame, and
 * decode starts its stream from the first frame it is given.
 */
#pragma once
// Float64 models of the qwen3tts generator: the sampler (top-k, top-p and the inverse-CDF draw),
// the code predictor's frame of codes and the codec decoder over one continuous stream of frames
// (causal convolutions with zero history, windowed causal attention from position 0).
#include "qwen3tts-gen-fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace tarn_test {
namespace q3_ref {

using vecd = std::vector<double>;
using weights = std::map<std::string, vecd>;
using seq = std::vector<vecd>;   // time steps of channel values

// y[o] = sum over i of w[i + n_in o] x[i]
inline vecd matvec(const vecd & w, const vecd & x, int64_t n_out, int64_t offset = 0) {
    // The input width comes from x, so x must have exactly the matrix's input size. offset picks
    // one matrix out of a stacked tensor.
    const int64_t n_in = (int64_t) x.size();
    vecd y((size_t) n_out, 0.0);
    for (int64_t o = 0; o < n_out; ++o) {
        double s = 0;
        for (int64_t i = 0; i < n_in; ++i) {
            s += w[(size_t) (offset + i + n_in * o)] * x[(size_t) i];
        }
        y[(size_t) o] = s;
    }
    return y;
}
// Runs over the length of y, so b must be at least as long.
inline void add_to(vecd & y, const vecd & b) {
    for (size_t i = 0; i < y.size(); ++i) {
        y[i] += b[i];
    }
}
// Scales x to unit root mean square, then by g. n = 0 means all of x; otherwise only the n values
// from off are read and returned. g is indexed from 0 whatever off is, which lets several heads
// share one weight vector. eps sits inside the root, so an all-zero input gives zeros and no
// division by zero.
inline vecd rms(const vecd & x, const vecd & g, double eps, size_t off = 0, size_t n = 0) {
    n = n ? n : x.size();
    double s = 0;
    for (size_t i = 0; i < n; ++i) {
        s += x[off + i] * x[off + i];
    }
    const double r = 1.0 / std::sqrt(s / (double) n + eps);
    vecd y(n);
    for (size_t i = 0; i < n; ++i) {
        y[i] = x[off + i] * r * g[i];
    }
    return y;
}
inline double silu(double x) { return x / (1.0 + std::exp(-x)); }
// The tanh approximation of GELU, which differs slightly from the exact erf form; a comparison in
// float64 would show the difference.
inline double gelu_tanh(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
// NEOX rotation of v[off .. off + d) at position pos: pairs (i, i + d/2).
inline void rope_neox(vecd & v, size_t off, int64_t d, double pos, double theta) {
    // The partner of a channel is half a head away, not its neighbour. For d = 4 the pairs are (0,
    // 2) and (1, 3), and with theta 10000 they turn by pos and pos / 100. Position 0 changes
    // nothing.
    for (int64_t i = 0; i < d / 2; ++i) {
        const double a = pos * std::pow(theta, -2.0 * (double) i / (double) d);
        const double x0 = v[off + (size_t) i];
        const double x1 = v[off + (size_t) (i + d / 2)];
        v[off + (size_t) i] = x0 * std::cos(a) - x1 * std::sin(a);
        v[off + (size_t) (i + d / 2)] = x0 * std::sin(a) + x1 * std::cos(a);
    }
}

// The sampler: candidates in vocabulary order (or largest first after top-k), nucleus over the
// sorted probabilities, then the count of cumulative sums not above u, held at the last one.
struct sample_trace {
    // Index into the logits, not into the shortened candidate list.
    int64_t id = -1;
    vecd cdf;   // the cumulative sums of the final draw
};
inline sample_trace sample(const vecd & logits, int top_k, float top_p, double u) {
    // Needs at least one logit, since the last candidate is used as a fallback below.
    const int64_t n = (int64_t) logits.size();
    std::vector<int64_t> cand((size_t) n);
    std::iota(cand.begin(), cand.end(), 0);
    // Used with stable sorts, so equal logits stay in order of id and ties resolve the same way on
    // each run.
    const auto desc = [&](int64_t a, int64_t b) { return logits[(size_t) a] > logits[(size_t) b]; };
    // A top_k of 0 or less, or one that covers the vocabulary, leaves the candidates unsorted.
    // That matters beyond speed: the order decides which id a given u falls on.
    if (top_k > 0 && top_k < n) {
        std::stable_sort(cand.begin(), cand.end(), desc);
        cand.resize((size_t) top_k);
    }
    const auto softmax_cdf = [&](const std::vector<int64_t> & c) {
        // Subtracting the largest logit makes the largest exponent 0, so exp cannot overflow, and
        // the ratios stay the same.
        double mx = -INFINITY;
        for (int64_t i : c) {
            mx = std::max(mx, logits[(size_t) i]);
        }
        vecd cdf;
        double s = 0, run = 0;
        for (int64_t i : c) {
            s += std::exp(logits[(size_t) i] - mx);
        }
        for (int64_t i : c) {
            run += std::exp(logits[(size_t) i] - mx) / s;
            cdf.push_back(run);
        }
        return cdf;
    };
    // At 1 or above this is skipped together with its sort, so without top-k the draw runs in
    // vocabulary order.
    if (top_p < 1.0f) {
        std::stable_sort(cand.begin(), cand.end(), desc);
        // The sums are over the candidates left by top-k, renormalised to 1, so top_p is a share
        // of those and not of the full vocabulary.
        const vecd c = softmax_cdf(cand);
        size_t j = 0;
        // Stops at the first sum that reaches top_p, and that candidate is kept. With
        // probabilities 0.5, 0.3, 0.2 and top_p 0.7, j stops at 1 because 0.8 passes 0.7, and two
        // candidates remain. A top_p of 0 still keeps the largest.
        while (j < c.size() && (double) top_p - c[j] > 0) {
            ++j;
        }
        // Rounding can leave the last sum just under a top_p close to 1; the loop then runs off
        // the end and j has to come back.
        j = std::min(j, c.size() - 1);
        cand.resize(j + 1);
    }
    sample_trace t;
    // Renormalised once more over what is left: 0.5 and 0.3 become sums of 0.625 and 1.
    t.cdf = softmax_cdf(cand);
    size_t at = 0;
    for (double c : t.cdf) {
        // With sums 0.625 and 1, u = 0.7 passes one of them and picks the second candidate. A u
        // equal to a sum counts as past it, so u = 0.625 picks the second as well.
        at += c <= u ? 1 : 0;
    }
    // Catches a u at or above the final sum, which rounding may leave slightly below 1.
    at = std::min(at, cand.size() - 1);
    t.id = cand[at];
    return t;
}

// ---- code predictor ----

struct pred_layer_cache {
    // Indexed by row. Keys are stored after normalisation and rotation, so later rows use them as
    // they are.
    seq k, v;
};

// Runs one row through one layer and adds its key and value to the cache. Rows must come in order
// from 0: attention reads rows 0 to row, and a skipped one would be an empty vector.
inline vecd pred_layer(const weights & w, const q3_dims & d, int il, const vecd & x, int64_t row,
                       pred_layer_cache & cache) {
    const std::string b = "a.gen.code.blk." + std::to_string(il) + ".";
    const int64_t hd = d.d_head;
    const vecd h = rms(x, w.at(b + "ln1.weight"), d.eps);
    vecd q = matvec(w.at(b + "attn_q.weight"), h, hd * d.n_head);
    vecd k = matvec(w.at(b + "attn_k.weight"), h, hd * d.n_head_kv);
    const vecd v = matvec(w.at(b + "attn_v.weight"), h, hd * d.n_head_kv);
    // Done per head and before the rotation. The norm's weights differ by channel while the
    // rotation mixes channels, so swapping the two would change the result.
    if (d.qk_norm) {
        for (int hh = 0; hh < d.n_head; ++hh) {
            const vecd r = rms(q, w.at(b + "attn_q_norm.weight"), d.eps, (size_t) (hh * hd), (size_t) hd);
            std::copy(r.begin(), r.end(), q.begin() + hh * hd);
        }
        for (int hh = 0; hh < d.n_head_kv; ++hh) {
            const vecd r = rms(k, w.at(b + "attn_k_norm.weight"), d.eps, (size_t) (hh * hd), (size_t) hd);
            std::copy(r.begin(), r.end(), k.begin() + hh * hd);
        }
    }
    for (int hh = 0; hh < d.n_head; ++hh) {
        rope_neox(q, (size_t) (hh * hd), hd, (double) row, d.rope_theta);
    }
    for (int hh = 0; hh < d.n_head_kv; ++hh) {
        rope_neox(k, (size_t) (hh * hd), hd, (double) row, d.rope_theta);
    }
    // Growing keeps the earlier rows; the new last entry is filled right below, so a row also
    // attends to itself.
    cache.k.resize((size_t) row + 1);
    cache.v.resize((size_t) row + 1);
    cache.k[(size_t) row] = k;
    cache.v[(size_t) row] = v;
    vecd att((size_t) (hd * d.n_head), 0.0);
    // Consecutive query heads share a key/value head: with 4 heads and 2 kv heads the ratio is 2,
    // so heads 0 and 1 read group 0, and heads 2 and 3 read group 1.
    const int ratio = d.n_head / d.n_head_kv;
    for (int hh = 0; hh < d.n_head; ++hh) {
        const int g = hh / ratio;
        vecd sc((size_t) row + 1);
        double mx = -INFINITY;
        for (int64_t r = 0; r <= row; ++r) {
            double s = 0;
            for (int64_t i = 0; i < hd; ++i) {
                s += q[(size_t) (hh * hd + i)] * cache.k[(size_t) r][(size_t) (g * hd + i)];
            }
            sc[(size_t) r] = s / std::sqrt((double) hd);
            mx = std::max(mx, sc[(size_t) r]);
        }
        double z = 0;
        for (double & s : sc) {
            // The shift by the maximum cancels out when divided by z and keeps exp in range.
            s = std::exp(s - mx);
            z += s;
        }
        for (int64_t r = 0; r <= row; ++r) {
            for (int64_t i = 0; i < hd; ++i) {
                att[(size_t) (hh * hd + i)] += sc[(size_t) r] / z * cache.v[(size_t) r][(size_t) (g * hd + i)];
            }
        }
    }
    const int64_t p = (int64_t) x.size();
    vecd x1 = matvec(w.at(b + "attn_out.weight"), att, p);
    add_to(x1, w.at(b + "attn_out.bias"));
    // The residual is the unnormalised input x, not h.
    add_to(x1, x);
    const vecd f = rms(x1, w.at(b + "ln2.weight"), d.eps);
    vecd g = matvec(w.at(b + "ffn_gate.weight"), f, d.ffn);
    const vecd u = matvec(w.at(b + "ffn_up.weight"), f, d.ffn);
    for (size_t i = 0; i < g.size(); ++i) {
        // Only the gate branch goes through SiLU; the up branch multiplies it as it is.
        g[i] = silu(g[i]) * u[i];
    }
    add_to(x1, matvec(w.at(b + "ffn_down.weight"), g, p));
    return x1;
}

inline vecd table_row(const weights & w, const std::string & name, int64_t width, int64_t rows, int64_t slice,
                      int64_t row) {
    const vecd & t = w.at(name);
    // Tables are laid out as width, rows, slices. With width 8 and 12 rows, row 3 of slice 1
    // starts at (12 + 3) * 8 = 120. A row at or above rows is not caught and would read from the
    // next slice or past the end.
    const size_t off = (size_t) ((slice * rows + row) * width);
    return vecd(t.begin() + (long) off, t.begin() + (long) off + width);
}

struct frame_result {
    std::vector<int64_t> codes;   // n_acoustic + 1
    // Backbone width: the sum of the unprojected embeddings of all the frame's codes.
    vecd next_embd;
};

inline frame_result predict_frame(const weights & w, const q3_dims & d, const vecd & hidden, int64_t code0,
                                  const std::vector<double> & u, int top_k, float top_p) {
    // Has to follow the same rule as in q3_add_model, as the offset of a head slice is computed
    // from it.
    const int64_t p = d.proj_in ? d.pred : d.width;
    const auto project = [&](const vecd & x) {
        if (!d.proj_in) {
            return x;
        }
        vecd y = matvec(w.at("a.gen.code.proj_in.weight"), x, d.pred);
        add_to(y, w.at("a.gen.code.proj_in.bias"));
        return y;
    };
    // Fresh for each frame, so positions begin at 0 again and no frame sees the one before.
    std::vector<pred_layer_cache> caches((size_t) d.n_layer);
    const auto run = [&](vecd x, int64_t row) {
        for (int il = 0; il < d.n_layer; ++il) {
            x = pred_layer(w, d, il, x, row, caches[(size_t) il]);
        }
        return x;
    };
    // k selects the head for one acoustic code; the output norm is shared by them.
    const auto logits_of = [&](const vecd & x, int64_t k) {
        const vecd n = rms(x, w.at("a.gen.code.output_norm.weight"), d.eps);
        return matvec(w.at("a.gen.code.head.weight"), n, d.vocab, k * p * d.vocab);
    };
    frame_result r;
    r.codes.push_back(code0);
    // Code 0 has a table of its own with vocab0 rows; the acoustic codes use the stacked one.
    const vecd e0 = table_row(w, "a.gen.code.out_embd.weight", d.width, d.vocab0, 0, code0);
    // The output is dropped on purpose: no code is read from row 0, but the call fills the caches
    // that row 1 attends to.
    run(project(hidden), 0);
    vecd x = run(project(e0), 1);
    r.codes.push_back(sample(logits_of(x, 0), top_k, top_p, u[0]).id);
    // Code k is embedded from slice k - 1, enters at row k + 1, and head k then gives code k + 1.
    // With 3 acoustic codes, the rows are the hidden state, code 0, code 1 and code 2. The draw
    // for code k + 1 uses u[k], so u needs n_acoustic values.
    for (int64_t k = 1; k < d.n_acoustic; ++k) {
        const vecd e = table_row(w, "a.gen.code.embd.weight", d.width, d.vocab, k - 1, r.codes[(size_t) k]);
        x = run(project(e), k + 1);
        r.codes.push_back(sample(logits_of(x, k), top_k, top_p, u[(size_t) k]).id);
    }
    // Includes the last code, which never went through the layers.
    r.next_embd = e0;
    for (int64_t i = 1; i <= d.n_acoustic; ++i) {
        add_to(r.next_embd, table_row(w, "a.gen.code.embd.weight", d.width, d.vocab, i - 1, r.codes[(size_t) i]));
    }
    return r;
}

// ---- codec decoder ----

// Causal convolution of x (time steps of C_in) with w (K, C_in, C_out), zero history.
inline seq conv(const seq & x, const vecd & w, const vecd * b, int64_t k, int64_t c_in, int64_t c_out, int64_t dil) {
    // The output has as many steps as the input. Kernel tap k - 1 falls on the current step and
    // the others reach back dil steps apart, so a kernel of 7 with dilation 9 looks 54 steps into
    // the past and never ahead. A null b means no bias.
    seq y(x.size(), vecd((size_t) c_out, 0.0));
    for (size_t t = 0; t < x.size(); ++t) {
        for (int64_t o = 0; o < c_out; ++o) {
            double s = b ? (*b)[(size_t) o] : 0.0;
            for (int64_t kk = 0; kk < k; ++kk) {
                const int64_t src = (int64_t) t - dil * (k - 1) + dil * kk;
                // Skipping a tap before the start gives the same as padding with zeros.
                if (src < 0) {
                    continue;
                }
                for (int64_t i = 0; i < c_in; ++i) {
                    s += w[(size_t) (kk + k * (i + c_in * o))] * x[(size_t) src][(size_t) i];
                }
            }
            y[t][(size_t) o] = s;
        }
    }
    return y;
}
inline seq dwconv(const seq & x, const vecd & w, const vecd & b, int64_t k) {
    // The channel count is read from the first step, so x must not be empty. Unlike conv, the bias
    // is required.
    const size_t c = x[0].size();
    seq y(x.size(), vecd(c, 0.0));
    for (size_t t = 0; t < x.size(); ++t) {
        for (size_t ch = 0; ch < c; ++ch) {
            double s = b[ch];
            for (int64_t kk = 0; kk < k; ++kk) {
                const int64_t src = (int64_t) t - (k - 1) + kk;
                if (src >= 0) {
                    s += w[(size_t) kk + (size_t) k * ch] * x[(size_t) src][ch];
                }
            }
            y[t][ch] = s;
        }
    }
    return y;
}
// Transposed convolution of stride s with w (K, C_out, C_in); the first s x T steps of the
// overlap-added output (the rest belongs to frames not yet seen).
inline seq convtr(const seq & x, const vecd & w, const vecd & b, int64_t k, int64_t c_out, int64_t s) {
    const int64_t c_in = (int64_t) x[0].size();
    const int64_t n = s * (int64_t) x.size();
    // Each output step starts from the bias, which is thus added once even where several input
    // steps overlap.
    seq y((size_t) n, b);
    for (size_t t = 0; t < x.size(); ++t) {
        for (int64_t kk = 0; kk < k; ++kk) {
            // With kernel 6 and stride 3, step 0 writes outputs 0 to 5 and step 1 writes 3 to 8.
            // For two steps n is 6, so 6 to 8 are cut off.
            const int64_t to = s * (int64_t) t + kk;
            if (to >= n) {
                continue;
            }
            for (int64_t o = 0; o < c_out; ++o) {
                double acc = 0;
                for (int64_t i = 0; i < c_in; ++i) {
                    acc += w[(size_t) (kk + k * (o + c_out * i))] * x[t][(size_t) i];
                }
                y[(size_t) to][(size_t) o] += acc;
            }
        }
    }
    return y;
}
// Adds beta * sin^2(alpha * x) to each value, with alpha and beta per channel and used as stored.
// x is taken by value, so the caller's sequence stays as it was for the residual sum.
inline seq snake(seq x, const vecd & alpha, const vecd & beta) {
    for (vecd & f : x) {
        for (size_t c = 0; c < f.size(); ++c) {
            const double s = std::sin(alpha[c] * f[c]);
            f[c] += beta[c] * s * s;
        }
    }
    return x;
}
inline seq linear(const seq & x, const vecd & w, const vecd * b, int64_t n_out) {
    seq y;
    for (const vecd & f : x) {
        y.push_back(matvec(w, f, n_out));
        if (b) {
            add_to(y.back(), *b);
        }
    }
    return y;
}

// Layer il of the windowed causal transformer named under prefix (the codec decoder's by default).
inline seq tfm_layer(const weights & w, const q3_dims & d, int il, const seq & x,
                     const std::string & prefix = "a.gen.wav.tfm.blk.") {
    const std::string b = prefix + std::to_string(il) + ".";
    const int64_t hd = d.tfm_head_dim;
    const size_t n = x.size();
    // Queries, keys and values are computed for the whole sequence first, since step t reads the
    // keys and values of earlier steps.
    seq q(n), k(n), v(n);
    for (size_t t = 0; t < n; ++t) {
        const vecd h = rms(x[t], w.at(b + "ln1.weight"), d.tfm_eps);
        q[t] = matvec(w.at(b + "attn_q.weight"), h, hd * d.tfm_heads);
        k[t] = matvec(w.at(b + "attn_k.weight"), h, hd * d.tfm_heads_kv);
        v[t] = matvec(w.at(b + "attn_v.weight"), h, hd * d.tfm_heads_kv);
        for (int hh = 0; hh < d.tfm_heads; ++hh) {
            // The position is the step's index in the stream, not its place within the window.
            rope_neox(q[t], (size_t) (hh * hd), hd, (double) t, d.tfm_theta);
        }
        for (int hh = 0; hh < d.tfm_heads_kv; ++hh) {
            rope_neox(k[t], (size_t) (hh * hd), hd, (double) t, d.tfm_theta);
        }
    }
    const int ratio = d.tfm_heads / d.tfm_heads_kv;
    seq y(n);
    for (size_t t = 0; t < n; ++t) {
        // With a window of 72, step 71 still starts at 0 and step 72 starts at 1. The comparison
        // comes first because size_t would wrap below zero.
        const size_t s0 = t + 1 >= (size_t) d.window ? t + 1 - (size_t) d.window : 0;
        vecd att((size_t) (hd * d.tfm_heads), 0.0);
        for (int hh = 0; hh < d.tfm_heads; ++hh) {
            const int g = hh / ratio;
            vecd sc;
            double mx = -INFINITY;
            for (size_t s = s0; s <= t; ++s) {
                double a = 0;
                for (int64_t i = 0; i < hd; ++i) {
                    a += q[t][(size_t) (hh * hd + i)] * k[s][(size_t) (g * hd + i)];
                }
                sc.push_back(a / std::sqrt((double) hd));
                mx = std::max(mx, sc.back());
            }
            double z = 0;
            for (double & a : sc) {
                a = std::exp(a - mx);
                z += a;
            }
            for (size_t s = s0; s <= t; ++s) {
                for (int64_t i = 0; i < hd; ++i) {
                    // sc begins at the window's first step, hence the shift by s0.
                    att[(size_t) (hh * hd + i)] += sc[s - s0] / z * v[s][(size_t) (g * hd + i)];
                }
            }
        }
        vecd a = matvec(w.at(b + "attn_out.weight"), att, d.tfm_d);
        vecd x1 = x[t];
        for (size_t c = 0; c < x1.size(); ++c) {
            // The layer scale applies to the branch alone, before it joins the residual. Unlike in
            // the predictor, the attention output has no bias.
            x1[c] += a[c] * w.at(b + "ls1.weight")[c];
        }
        const vecd f = rms(x1, w.at(b + "ln2.weight"), d.tfm_eps);
        vecd g = matvec(w.at(b + "ffn_gate.weight"), f, d.tfm_ffn);
        const vecd u = matvec(w.at(b + "ffn_up.weight"), f, d.tfm_ffn);
        for (size_t i = 0; i < g.size(); ++i) {
            g[i] = silu(g[i]) * u[i];
        }
        const vecd m = matvec(w.at(b + "ffn_down.weight"), g, d.tfm_d);
        for (size_t c = 0; c < x1.size(); ++c) {
            x1[c] += m[c] * w.at(b + "ls2.weight")[c];
        }
        y[t] = x1;
    }
    return y;
}

// The samples of frames codes[t][g] (codebook g of frame t).
inline vecd decode(const weights & w, const q3_dims & d, const std::vector<std::vector<int64_t>> & codes) {
    seq x;
    for (const auto & f : codes) {
        // A frame lists code 0 first and then the n_acoustic others, the order predict_frame
        // returns. Codes here must be below cb_size, which is 8 by default and smaller than the
        // predictor's vocabularies, so not every predicted frame fits these codebooks.
        vecd h = table_row(w, "a.gen.wav.quant.first.codebook.weight", d.d_cb, d.cb_size, 0, f[0]);
        // The rest codebooks are summed before their shared projection. As that has no bias, the
        // result equals projecting each one and adding up.
        vecd sum((size_t) d.d_cb, 0.0);
        for (int64_t g = 1; g <= d.n_acoustic; ++g) {
            add_to(sum, table_row(w, "a.gen.wav.quant.rest.codebook.weight", d.d_cb, d.cb_size, g - 1, f[(size_t) g]));
        }
        if (d.codec_proj) {
            h = matvec(w.at("a.gen.wav.quant.first.out_proj.weight"), h, d.q_hidden);
            add_to(h, matvec(w.at("a.gen.wav.quant.rest.out_proj.weight"), sum, d.q_hidden));
        } else {
            add_to(h, sum);
        }
        x.push_back(h);
    }
    int64_t c = d.q_hidden;
    if (d.codec_proj && d.pre_conv) {
        x = conv(x, w.at("a.gen.wav.pre_conv.weight"), &w.at("a.gen.wav.pre_conv.bias"), d.k_pre, c, d.latent, 1);
        c = d.latent;
    }
    if (d.codec_proj) {
        x = linear(x, w.at("a.gen.wav.tfm.in_proj.weight"), &w.at("a.gen.wav.tfm.in_proj.bias"), d.tfm_d);
    }
    for (int il = 0; il < d.tfm_layers; ++il) {
        x = tfm_layer(w, d, il, x);
    }
    // Applied once after the last layer, to each step separately.
    for (vecd & f : x) {
        f = rms(f, w.at("a.gen.wav.tfm.output_norm.weight"), d.tfm_eps);
    }
    if (d.codec_proj) {
        x = linear(x, w.at("a.gen.wav.tfm.out_proj.weight"), &w.at("a.gen.wav.tfm.out_proj.bias"), d.latent);
    }
    c = d.codec_proj ? d.latent : d.tfm_d;
    for (int j = 0; j < d.up_blocks; ++j) {
        const std::string b = "a.gen.wav.up.blk." + std::to_string(j) + ".";
        // Kernel and stride are both 2, so each step turns into two that do not overlap. x then
        // also serves as the residual for the rest of the block.
        x = convtr(x, w.at(b + "conv.weight"), w.at(b + "conv.bias"), 2, c, 2);
        seq y = dwconv(x, w.at(b + "dwconv.weight"), w.at(b + "dwconv.bias"), d.k_dw);
        for (size_t t = 0; t < y.size(); ++t) {
            vecd & f = y[t];
            // Layer norm over the channels of a single step, with the variance divided by the
            // channel count. No statistics cross time, which keeps the result independent of how
            // the frames are grouped. The 1e-6 is fixed here and is not one of the eps values in
            // d.
            double mean = 0, var = 0;
            for (double v : f) {
                mean += v;
            }
            mean /= (double) f.size();
            for (double v : f) {
                var += (v - mean) * (v - mean);
            }
            var /= (double) f.size();
            for (size_t ch = 0; ch < f.size(); ++ch) {
                f[ch] =
                    (f[ch] - mean) / std::sqrt(var + 1e-6) * w.at(b + "norm.weight")[ch] + w.at(b + "norm.bias")[ch];
            }
            vecd h = matvec(w.at(b + "pw1.weight"), f, d.up_ffn);
            add_to(h, w.at(b + "pw1.bias"));
            for (double & v : h) {
                v = gelu_tanh(v);
            }
            vecd o = matvec(w.at(b + "pw2.weight"), h, c);
            add_to(o, w.at(b + "pw2.bias"));
            for (size_t ch = 0; ch < o.size(); ++ch) {
                // Changing x in place is fine at this point, because y was computed from all of x
                // beforehand.
                x[t][ch] += o[ch] * w.at(b + "gamma")[ch];
            }
        }
    }
    x = conv(x, w.at("a.gen.wav.dac.entry.weight"), &w.at("a.gen.wav.dac.entry.bias"), d.k_entry, c, c, 1);
    for (size_t i = 0; i < d.dac_out.size(); ++i) {
        const std::string b = "a.gen.wav.dac.blk." + std::to_string(i) + ".";
        const int64_t co = d.dac_out[i];
        x = snake(x, w.at(b + "snake.alpha"), w.at(b + "snake.beta"));
        // The stride is half the kernel, so kernels 4 and 6 lengthen the sequence 2 and 3 times,
        // and neighbouring steps overlap by half a kernel.
        x = convtr(x, w.at(b + "conv.weight"), w.at(b + "conv.bias"), d.dac_kernel[i], co, d.dac_kernel[i] / 2);
        // One dilation per residual unit. With kernel 7 the units look back 6, 18 and 54 steps.
        const int64_t dil[3] = {1, 3, 9};
        for (int j = 0; j < d.res_units; ++j) {
            const std::string r = b + "res." + std::to_string(j) + ".";
            seq y = snake(x, w.at(r + "act1.alpha"), w.at(r + "act1.beta"));
            y = conv(y, w.at(r + "conv1.weight"), &w.at(r + "conv1.bias"), d.k_res, co, co, dil[j]);
            y = snake(y, w.at(r + "act2.alpha"), w.at(r + "act2.beta"));
            y = conv(y, w.at(r + "conv2.weight"), &w.at(r + "conv2.bias"), 1, co, co, 1);
            for (size_t t = 0; t < x.size(); ++t) {
                // The unit's output is added to x before its activation, and the next unit starts
                // from that sum.
                add_to(x[t], y[t]);
            }
        }
        c = co;
    }
    x = snake(x, w.at("a.gen.wav.dac.post_snake.alpha"), w.at("a.gen.wav.dac.post_snake.beta"));
    x = conv(x, w.at("a.gen.wav.dac.post_conv.weight"), &w.at("a.gen.wav.dac.post_conv.bias"), d.k_post, c, 1, 1);
    vecd out;
    for (const vecd & f : x) {
        // The last convolution leaves one channel, so f[0] is the sample. By default values
        // outside -1 to 1 are cut off, while tanh bends all values; a comparison needs the same
        // choice on both sides.
        out.push_back(d.tanh_out ? std::tanh(f[0]) : std::max(-1.0, std::min(1.0, f[0])));
    }
    return out;
}

}   // namespace q3_ref
}   // namespace tarn_test
