/*
 * Builds small model files with seeded weights and recomputes by plain loops the logits a decoder
 * should give for them. A hy_v4_spec goes to make_hy_v4_fixture, and the same spec and the
 * resulting fixture go to hy_v4_reference, whose run reads the weights back by name. Inside run,
 * each sub-block collapses a token's streams into one vector, works on it and spreads the result
 * back over the streams. The mixing weights are computed from the streams as they stand before
 * that spread, so the feed-forward mix can be built only after the attention output has been
 * added.
 */
#pragma once
// Files of "hy_v4" (hyper-connection streams around absorbed latent attention with sinks and a
// sigmoid output gate, an optional per-position lightning indexer) and a scalar double-precision
// reference of the decoder they describe.
#include "arch-fixtures/arch-fixture-base.h"
#include "dsa-fixtures.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

struct hy_v4_spec {
    // The indexer switch below overrides top_k: when it is false the reference attends to all
    // earlier tokens whatever top_k says.
    dsa_spec d;                  // the latent attention and, when top_k > 0, the indexer
    uint32_t hc = 4;             // residual streams
    float hc_eps = 1e-3f;        // added to every stream weight
    float hc_magnitude = 1.5f;   // of the post weights
    bool indexer = true;         // false: no indexer keys nor weights

    hy_v4_spec() {
        // The architecture name is also the prefix of the metadata keys, so it has to be set
        // before a fixture is made from the spec.
        d.mla.arch = "hy_v4";
        d.mla.n_layer = 3;
        d.idx_head = 12;
        d.n_idx_head = 2;
        d.top_k = 64;
    }
};

// The stream-mixing weights of one sub-block: "<p>fn.weight" [E * hc -> rows], "<p>base.weight",
// "<p>scale.weight".
inline void add_hy_hc_weights(arch_fixture & f, const std::string & p, uint32_t E, uint32_t hc, uint32_t rows,
                              uint32_t n_scale, uint32_t seed) {
    // Each row reads all streams of a token joined end to end, so its width is E * hc, and the
    // scale follows that width. This helper uses three seeds in a row, so callers must leave room
    // for them.
    add_arch_weight(f, p + "fn.weight", {(int64_t) E * hc, rows}, 1.0f / std::sqrt((float) (E * hc)), 0.0f, seed);
    add_arch_weight(f, p + "base.weight", {rows}, 0.5f, 0.0f, seed + 1);
    add_arch_weight(f, p + "scale.weight", {n_scale}, 0.25f, 1.0f, seed + 2);
}

inline arch_fixture make_hy_v4_fixture(const hy_v4_spec & s) {
    const mla_spec & m = s.d.mla;
    arch_fixture f;
    // The base fixture replaces f as a whole, so the keys and weights added for this architecture
    // must come after it.
    if (s.indexer) {
        f = make_dsa_fixture(s.d);
    } else {
        f = make_mla_fixture(m);
        f.w.add_u32(m.arch + ".expert_gating_func", 1);
    }
    nabf_writer & w = f.w;
    const std::string a = m.arch;
    w.add_u32(a + ".hyper_connection.count", s.hc);
    w.add_f32(a + ".hyper_connection.epsilon", s.hc_eps);
    w.add_f32(a + ".hyper_connection.magnitude", s.hc_magnitude);
    w.add_f32(a + ".expert_weights_scale", 1.0f);
    const uint32_t E = m.n_embd, H = m.n_head;
    for (uint32_t il = 0; il < m.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // A layer uses seed to seed + 7 of its 20: sinks, gate, then three for each mix. The
        // output mix takes 880 to 882, below the first layer.
        const uint32_t seed = 900 + 20 * il;
        add_arch_weight(f, p + "attn_sinks.weight", {H}, 1.0f, 0.0f, seed);
        // One gate value for each value of the joined heads, so the output is H * v_head wide.
        add_arch_weight(f, p + "attn_gate.weight", {E, (int64_t) H * m.v_head}, 1.0f / std::sqrt((float) E), 0.0f,
                        seed + 1);
        add_hy_hc_weights(f, p + "hc_attn_", E, s.hc, 2 * s.hc, 2, seed + 2);
        add_hy_hc_weights(f, p + "hc_ffn_", E, s.hc, 2 * s.hc, 2, seed + 5);
    }
    // The head only collapses the streams, so it has hc rows and one scale where a block has 2 *
    // hc rows and two scales.
    add_hy_hc_weights(f, "output_hc_", E, s.hc, s.hc, 1, 880);
    return f;
}

// Hyper-connection weights of one sub-block: pre (collapse) and post (spread) per stream.
struct hy_hc_ref {
    std::vector<double> pre, post;

    // rows: 2 hc for a block (pre, then post), hc for the head (pre only)
    hy_hc_ref(const std::vector<std::vector<double>> & X, const arch_fixture & f, const std::string & p, double eps,
              double hc_eps, double magnitude, bool head = false) {
        const size_t hc = X.size();
        std::vector<double> flat;
        for (const auto & x : X) {
            flat.insert(flat.end(), x.begin(), x.end());
        }
        double ss = 0.0;
        for (double v : flat) {
            ss += v * v;
        }
        // One RMS factor over all streams together, so their relative sizes survive. If every
        // value is 2, the mean square is 4 and r is about 0.5. It affects the mixing logits only:
        // collapse and spread use the streams unscaled.
        const double r = 1.0 / std::sqrt(ss / (double) flat.size() + eps);
        const std::vector<float> & fn = f.at(p + "fn.weight");
        const std::vector<float> & b = f.at(p + "base.weight");
        const std::vector<float> & sc = f.at(p + "scale.weight");
        const size_t rows = head ? hc : 2 * hc;
        std::vector<double> mix(rows, 0.0);
        for (size_t o = 0; o < rows; o++) {
            for (size_t i = 0; i < flat.size(); i++) {
                mix[o] += (double) fn[o * flat.size() + i] * flat[i] * r;
            }
        }
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        for (size_t i = 0; i < hc; i++) {
            // With a logit of 0 and the default settings, pre is 0.5 + 0.001 = 0.501 and post is
            // 1.5 * 0.5 + 0.001 = 0.751. The added hc_eps keeps each weight above zero even when
            // the sigmoid vanishes.
            pre.push_back(sig(mix[i] * sc[0] + b[i]) + hc_eps);
            // The head has neither the second half of mix nor a second scale to read. Its post
            // stays empty, so spread must not be called on it.
            if (!head) {
                post.push_back(magnitude * sig(mix[hc + i] * sc[1] + b[hc + i]) + hc_eps);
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

    // Adds to the streams in place, so each keeps its own residual and none is mixed into another.
    // Call collapse first, since it needs the streams before this update.
    void spread(const std::vector<double> & y, std::vector<std::vector<double>> & X) const {
        for (size_t i = 0; i < X.size(); i++) {
            for (size_t e = 0; e < y.size(); e++) {
                X[i][e] += post[i] * y[e];
            }
        }
    }
};

// Softmax attention of one query over the chosen rows with a sink logit per head counted in every
// denominator: q/k rows hold H heads of width K, v rows H heads of width V.
inline std::vector<double> ref_sink_attention(const std::vector<double> & q, const std::vector<std::vector<double>> & k,
                                              const std::vector<std::vector<double>> & v,
                                              const std::vector<size_t> & rows, const std::vector<float> & sinks,
                                              size_t H, size_t K, size_t V) {
    std::vector<double> out(H * V, 0.0);
    for (size_t h = 0; h < H; h++) {
        std::vector<double> sc;
        // The maximum starts from the sink, so after the subtraction every exponent is at most 0
        // and none can overflow.
        double mx = sinks[h];
        for (size_t j : rows) {
            double dot = 0.0;
            for (size_t i = 0; i < K; i++) {
                dot += q[h * K + i] * k[j][h * K + i];
            }
            sc.push_back(dot / std::sqrt((double) K));
            mx = std::max(mx, sc.back());
        }
        // The sink enters the sum but brings no value row, so the weights of the rows add up to
        // less than 1. With a sink of 0 and one row scoring 0, that row gets 0.5 and the other
        // half is lost. Without any rows the output is zero.
        double sum = std::exp((double) sinks[h] - mx);
        for (double & e : sc) {
            e = std::exp(e - mx);
            sum += e;
        }
        for (size_t r = 0; r < rows.size(); r++) {
            for (size_t i = 0; i < V; i++) {
                // r counts the chosen rows and indexes sc, while rows[r] is the token whose value
                // is read.
                out[h * V + i] += sc[r] / sum * v[rows[r]][h * V + i];
            }
        }
    }
    return out;
}

// The hy_v4 decoder over one sequence at positions 0, 1, ...: logits per token.
struct hy_v4_reference {
    using vecd = std::vector<double>;
    // Both are held by reference, so the spec and the fixture must outlive this object.
    const hy_v4_spec & s;
    const arch_fixture & f;
    // Unlike picks, this is not reset by run. It stays infinite when no index selection takes
    // place. A tiny gap means that rounding alone could change which cells are picked.
    double min_gap = INFINITY;                             // smallest score gap at a top-k boundary
    std::vector<std::vector<std::vector<size_t>>> picks;   // per layer, per token: the cells attended

    hy_v4_reference(const hy_v4_spec & s, const arch_fixture & f) : s(s), f(f) {}

    // The row width comes from x, so w must hold at least n_out * x.size() values, row after row.
    static vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out) {
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[o * x.size() + i] * x[i];
            }
        }
        return y;
    }
    // The last n_rot of the D values rotated as adjacent pairs.
    static void rope_tail(double * v, uint32_t D, uint32_t n_rot, int32_t p) {
        double * r = v + (D - n_rot);
        for (uint32_t i = 0; i < n_rot / 2; i++) {
            // With n_rot 4 the first pair turns by p and the second by p / 100. Position 0 leaves
            // the values unchanged.
            const double th = (double) p * std::pow(10000.0, -2.0 * i / (double) n_rot);
            // Both values are copied first, as the first assignment overwrites one that the second
            // still needs.
            const double a = r[2 * i], b = r[2 * i + 1];
            r[2 * i] = a * std::cos(th) - b * std::sin(th);
            r[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
        }
    }

    std::vector<vecd> run(const std::vector<int32_t> & tokens) {
        const mla_spec & m = s.d.mla;
        const size_t n = tokens.size(), E = m.n_embd, H = m.n_head, K = m.nope + m.n_rot, hc = s.hc;
        const size_t HI = s.d.n_idx_head, DI = s.d.idx_head;
        const bool with_idx = s.indexer && s.d.top_k > 0;
        // X[t][i]: stream i of token t
        std::vector<std::vector<vecd>> X(n);
        for (size_t t = 0; t < n; t++) {
            vecd e(E);
            for (size_t k = 0; k < E; k++) {
                e[k] = f.at("token_embd.weight")[(size_t) tokens[t] * E + k];
            }
            // All streams start as the same embedding and drift apart through their different post
            // weights.
            X[t].assign(hc, e);
        }
        // Lives outside the layer loop because a layer without its own index reuses the selection
        // of the last full layer. With the indexer on, the first layer must therefore be a full
        // one, or its tokens would attend to nothing but the sink.
        std::vector<std::vector<size_t>> sel(n);
        picks.clear();
        for (uint32_t il = 0; il < m.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<vecd> q(n), k(n), v(n), iq(n), ik(n), iw(n), hin(n);
            std::vector<hy_hc_ref> mixes;
            // The rows of all tokens are made before any stream changes. The second loop over
            // tokens updates X, and by then attention reads only these stored rows.
            for (size_t t = 0; t < n; t++) {
                // Kept per token, because the attention output is spread with the same weights
                // that collapsed its input.
                mixes.emplace_back(X[t], f, p + "hc_attn_", m.eps, s.hc_eps, s.hc_magnitude);
                const vecd h = ref_rms_norm(mixes.back().collapse(X[t]), f.at(p + "attn_norm.weight"), m.eps);
                hin[t] = h;
                ref_mla_rows r = ref_mla_qkv(m, f, p, h, (int32_t) t);
                q[t] = std::move(r.q);
                k[t] = std::move(r.k);
                v[t] = std::move(r.v);
                if (with_idx && s.d.full_layer(il)) {
                    // The index query starts from r.qr, which ref_mla_qkv returns beside the
                    // attention rows; the index key and the head weights start from the normed
                    // input h.
                    iq[t] = mv(f.at(p + "indexer.attn_q_b.weight"), r.qr, HI * DI);
                    for (size_t hh = 0; hh < HI; hh++) {
                        rope_tail(&iq[t][hh * DI], (uint32_t) DI, m.n_rot, (int32_t) t);
                    }
                    vecd kk = mv(f.at(p + "indexer.attn_k.weight"), h, DI);
                    // The key is normed before it is rotated; the norm has per-element weights and
                    // a bias, so swapping the two steps would change the result.
                    ref_index_key_norm(kk, f.at(p + "indexer.k_norm.weight"), f.at(p + "indexer.k_norm.bias"), m.eps);
                    rope_tail(kk.data(), (uint32_t) DI, m.n_rot, (int32_t) t);
                    ik[t] = kk;
                    iw[t] = mv(f.at(p + "indexer.proj.weight"), h, HI);
                }
            }
            if (!with_idx || s.d.full_layer(il)) {
                for (size_t t = 0; t < n; t++) {
                    if (with_idx) {
                        sel[t] = ref_index_select(iq[t], ik, iw[t], HI, DI, t, s.d.top_k, min_gap);
                    } else {
                        sel[t].clear();
                        // Without an index, token t sees itself and everything before it: token 2
                        // gets 0, 1 and 2.
                        for (size_t j = 0; j <= t; j++) {
                            sel[t].push_back(j);
                        }
                    }
                }
            }
            // Stored for every layer, so a layer that reuses a selection shows the same cells as
            // the one that made it.
            picks.push_back(sel);
            for (size_t t = 0; t < n; t++) {
                vecd att = ref_sink_attention(q[t], k, v, sel[t], f.at(p + "attn_sinks.weight"), H, K, m.v_head);
                // The gate reads the same normed input as the projections, not the attention
                // result. Its sigmoid scales each value before the output projection joins the
                // heads.
                const vecd g = mv(f.at(p + "attn_gate.weight"), hin[t], H * m.v_head);
                for (size_t i = 0; i < att.size(); i++) {
                    att[i] *= 1.0 / (1.0 + std::exp(-g[i]));
                }
                mixes[t].spread(mv(f.at(p + "attn_output.weight"), att, E), X[t]);
                // Built here rather than in the first loop, because its weights depend on the
                // streams after the attention output was added.
                const hy_hc_ref fm(X[t], f, p + "hc_ffn_", m.eps, s.hc_eps, s.hc_magnitude);
                const vecd h = ref_rms_norm(fm.collapse(X[t]), f.at(p + "ffn_norm.weight"), m.eps);
                fm.spread(ref_mla_ffn(m, f, il, h), X[t]);
            }
        }
        std::vector<vecd> logits;
        for (size_t t = 0; t < n; t++) {
            // The last argument selects the head form, which reads hc rows and yields pre weights
            // only.
            const hy_hc_ref hm(X[t], f, "output_hc_", m.eps, s.hc_eps, s.hc_magnitude, true);
            const vecd h = ref_rms_norm(hm.collapse(X[t]), f.at("output_norm.weight"), m.eps);
            logits.push_back(mv(f.at("output.weight"), h, m.n_vocab));
        }
        return logits;
    }
};

}   // namespace tarn_test
