#pragma once
// Files of the latent-attention decoders with a lightning indexer (a deepseek2-shaped file plus
// indexer keys and weights) and a double-precision reference: the indexer's top-k choice per
// token, then latent attention over the chosen cells only.
#include "arch-fixtures/arch-fixture-base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

struct dsa_spec {
    mla_spec mla;
    uint32_t n_idx_head = 4;
    uint32_t idx_head = 12;
    uint32_t top_k = 2;
    std::vector<uint32_t> types;   // written as the indexer types key when not empty (0: shared layer)
    bool gating_key = true;        // softmax routing, as the latent-attention reference routes
    bool top_k_key = true;
    bool idx_neox = false;        // the indexer rotates pairs half the rotation width apart
    float idx_norm_eps = 1e-5f;   // epsilon of the indexer key's layer norm
    float norm_eps_key = 1e-5f;   // "%s.attention.layer_norm_epsilon" as written

    bool full_layer(uint32_t il) const { return types.empty() || types[il] != 0; }
};

// The latent-attention file with the indexer keys and, on every full indexer layer (next-n layers
// included when `nextn_indexer`), the indexer weights.
inline arch_fixture make_dsa_fixture(const dsa_spec & d, bool nextn_indexer = false) {
    arch_fixture f = make_mla_fixture(d.mla);
    nabf_writer & w = f.w;
    const std::string a = d.mla.arch;
    w.add_u32(a + ".attention.indexer.head_count", d.n_idx_head);
    w.add_u32(a + ".attention.indexer.key_length", d.idx_head);
    if (d.top_k_key) {
        w.add_u32(a + ".attention.indexer.top_k", d.top_k);
    }
    w.add_f32(a + ".attention.layer_norm_epsilon", d.norm_eps_key);
    if (d.gating_key) {
        w.add_u32(a + ".expert_gating_func", 1);
    }
    if (!d.types.empty()) {
        w.add_arr(a + ".attention.indexer.types", d.types);
    }
    const int64_t E = d.mla.n_embd;
    const int64_t H = d.n_idx_head, D = d.idx_head;
    const uint32_t n_blocks = d.mla.n_layer + (nextn_indexer ? d.mla.n_nextn : 0);
    for (uint32_t il = 0; il < n_blocks; il++) {
        if (il < d.mla.n_layer && !d.full_layer(il)) {
            continue;   // shared layers need no indexer weights
        }
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t seed = 500 + 10 * il;
        add_arch_weight(f, p + "indexer.k_norm.weight", {D}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "indexer.k_norm.bias", {D}, 0.1f, 0.0f, seed + 1);
        add_arch_weight(f, p + "indexer.proj.weight", {E, H}, 1.0f / std::sqrt((float) E), 0.0f, seed + 2);
        add_arch_weight(f, p + "indexer.attn_k.weight", {E, D}, 1.0f / std::sqrt((float) E), 0.0f, seed + 3);
        add_arch_weight(f, p + "indexer.attn_q_b.weight", {d.mla.n_lora_q, H * D},
                        1.0f / std::sqrt((float) d.mla.n_lora_q), 0.0f, seed + 4);
    }
    return f;
}

// The indexer's key layer-normed in place, with weight w and bias b.
inline void ref_index_key_norm(std::vector<double> & k, const std::vector<float> & w, const std::vector<float> & b,
                               double eps) {
    const size_t D = k.size();
    double mean = 0.0, var = 0.0;
    for (double e : k) {
        mean += e / (double) D;
    }
    for (double e : k) {
        var += (e - mean) * (e - mean) / (double) D;
    }
    for (size_t i = 0; i < D; i++) {
        k[i] = (k[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
    }
}

// The cells token t's indexer keeps among 0..t (queries iq of HI heads of DI, head weights iw,
// keys ik): the top_k by summed ReLU head scores, in ascending order; min_gap takes the smallest
// score gap at the cut.
inline std::vector<size_t> ref_index_select(const std::vector<double> & iq, const std::vector<std::vector<double>> & ik,
                                            const std::vector<double> & iw, size_t HI, size_t DI, size_t t,
                                            size_t top_k, double & min_gap) {
    std::vector<std::pair<double, size_t>> sc;
    for (size_t j = 0; j <= t; j++) {
        double total = 0.0;
        for (size_t hh = 0; hh < HI; hh++) {
            double dot = 0.0;
            for (size_t i = 0; i < DI; i++) {
                dot += iq[hh * DI + i] * ik[j][i];
            }
            total += std::max(dot, 0.0) * iw[hh] / std::sqrt((double) (HI * DI));
        }
        sc.emplace_back(total, j);
    }
    std::stable_sort(sc.begin(), sc.end(), [](const auto & a, const auto & b) { return a.first > b.first; });
    const size_t keep = std::min(top_k, sc.size());
    if (keep < sc.size()) {
        min_gap = std::min(min_gap, sc[keep - 1].first - sc[keep].first);
    }
    std::vector<size_t> sel;
    for (size_t r = 0; r < keep; r++) {
        sel.push_back(sc[r].second);
    }
    std::sort(sel.begin(), sel.end());
    return sel;
}

// The decoder of a dsa_spec file over one sequence at positions 0, 1, ...: logits per token.
struct dsa_reference {
    using vecd = std::vector<double>;
    const dsa_spec & d;
    const arch_fixture & f;
    double min_gap = INFINITY;   // smallest score gap at a top-k boundary (near-ties make the choice moot)
    std::vector<std::vector<std::vector<size_t>>> picks;   // per full layer, per token: the chosen cells

    static vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out) {
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[o * x.size() + i] * x[i];
            }
        }
        return y;
    }
    // The first n_rot values rotated for position p: adjacent pairs, or pairs n_rot / 2 apart.
    static void rope(double * v, uint32_t n_rot, int32_t p, bool neox) {
        for (uint32_t i = 0; i < n_rot / 2; i++) {
            const double th = (double) p * std::pow(10000.0, -2.0 * i / (double) n_rot);
            const size_t ia = neox ? i : 2 * i, ib = neox ? i + n_rot / 2 : 2 * i + 1;
            const double a = v[ia], b = v[ib];
            v[ia] = a * std::cos(th) - b * std::sin(th);
            v[ib] = a * std::sin(th) + b * std::cos(th);
        }
    }

    std::vector<vecd> run(const std::vector<int32_t> & tokens) {
        const mla_spec & s = d.mla;
        const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, K = s.nope + s.n_rot;
        const size_t HI = d.n_idx_head, DI = d.idx_head;
        auto rms = [&](const vecd & x, const std::vector<float> & w) { return ref_rms_norm(x, w, s.eps); };
        std::vector<vecd> x(n, vecd(E));
        for (size_t t = 0; t < n; t++) {
            for (size_t k = 0; k < E; k++) {
                x[t][k] = f.at("token_embd.weight")[(size_t) tokens[t] * E + k];
            }
        }
        std::vector<std::vector<size_t>> sel(n);
        for (size_t t = 0; t < n; t++) {
            for (size_t j = 0; j <= t; j++) {
                sel[t].push_back(j);   // dense until a full indexer layer chooses
            }
        }
        picks.clear();
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<vecd> q(n), k(n), v(n), iq(n), ik(n), iw(n);
            for (size_t t = 0; t < n; t++) {
                const vecd h = rms(x[t], f.at(p + "attn_norm.weight"));
                ref_mla_rows r = ref_mla_qkv(s, f, p, h, (int32_t) t);
                const vecd qr = std::move(r.qr);
                q[t] = std::move(r.q);
                k[t] = std::move(r.k);
                v[t] = std::move(r.v);
                if (d.full_layer(il)) {
                    iq[t] = mv(f.at(p + "indexer.attn_q_b.weight"), qr, HI * DI);
                    for (size_t hh = 0; hh < HI; hh++) {
                        rope(&iq[t][hh * DI], s.n_rot, (int32_t) t, d.idx_neox);
                    }
                    vecd kk = mv(f.at(p + "indexer.attn_k.weight"), h, DI);
                    ref_index_key_norm(kk, f.at(p + "indexer.k_norm.weight"), f.at(p + "indexer.k_norm.bias"),
                                       d.idx_norm_eps);
                    rope(kk.data(), s.n_rot, (int32_t) t, d.idx_neox);
                    ik[t] = kk;
                    iw[t] = mv(f.at(p + "indexer.proj.weight"), h, HI);
                }
            }
            if (d.full_layer(il)) {
                for (size_t t = 0; t < n; t++) {
                    sel[t] = ref_index_select(iq[t], ik, iw[t], HI, DI, t, d.top_k, min_gap);
                }
                picks.push_back(sel);
            }
            for (size_t t = 0; t < n; t++) {
                vecd att(H * s.v_head, 0.0);
                for (size_t hh = 0; hh < H; hh++) {
                    vecd sc;
                    double mx = -1e300, sum = 0.0;
                    for (size_t j : sel[t]) {
                        double dot = 0.0;
                        for (size_t i = 0; i < K; i++) {
                            dot += q[t][hh * K + i] * k[j][hh * K + i];
                        }
                        sc.push_back(dot / std::sqrt((double) K));
                        mx = std::max(mx, sc.back());
                    }
                    for (double & e : sc) {
                        e = std::exp(e - mx);
                        sum += e;
                    }
                    for (size_t r = 0; r < sel[t].size(); r++) {
                        for (size_t i = 0; i < s.v_head; i++) {
                            att[hh * s.v_head + i] += sc[r] / sum * v[sel[t][r]][hh * s.v_head + i];
                        }
                    }
                }
                const vecd o = mv(f.at(p + "attn_output.weight"), att, E);
                vecd inp(E);
                for (size_t e = 0; e < E; e++) {
                    inp[e] = o[e] + x[t][e];
                }
                vecd y = ref_mla_ffn(s, f, il, rms(inp, f.at(p + "ffn_norm.weight")));
                for (size_t e = 0; e < E; e++) {
                    y[e] += inp[e];
                }
                x[t] = y;   // later tokens' attention reads k and v only
            }
        }
        std::vector<vecd> logits;
        for (size_t t = 0; t < n; t++) {
            logits.push_back(mv(f.at("output.weight"), rms(x[t], f.at("output_norm.weight")), s.n_vocab));
        }
        return logits;
    }
};

// The trunk decodes `tokens` exporting its "h_nextn" rows; the next-n head (its own context) then
// decodes the tokens shifted by one (`last` appended) fed those rows and must equal the scalar head.
inline void expect_nextn_head_matches_reference(tarn_model * model, const mla_spec & s, const arch_fixture & f,
                                                const std::vector<int32_t> & tokens, int32_t last) {
    arch_ctx_options o;
    arch_context_ptr trunk = make_arch_context(model, o);
    ASSERT_NE(trunk, nullptr);
    tarn_set_embeddings_nextn(trunk.get(), true, false);
    ASSERT_EQ(decode_rows(trunk.get(), tokens, {}, {tokens.size()}, s.n_vocab).size(), tokens.size());
    const float * hs = tarn_get_embeddings_nextn(trunk.get());
    ASSERT_NE(hs, nullptr);
    const size_t E = s.n_embd;
    std::vector<std::vector<float>> h;
    for (size_t t = 0; t < tokens.size(); t++) {
        h.emplace_back(hs + t * E, hs + (t + 1) * E);
    }
    std::vector<int32_t> next(tokens.begin() + 1, tokens.end());
    next.push_back(last);
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    arch_context_ptr mtp = make_arch_context(model, o);
    ASSERT_NE(mtp, nullptr);
    const auto got = decode_mtp_rows(mtp.get(), next, h, s.n_vocab);
    ASSERT_EQ(got.size(), next.size());
    EXPECT_LT(max_abs_diff(got, mla_nextn_head_reference(s, f, next, h)), 1e-4);
}

// Decodes `tokens` in a fresh context as consecutive batches of the given sizes; the logits rows
// (empty when the context or a decode fails).
inline std::vector<std::vector<float>> decode_fresh(tarn_model * m, const std::vector<int32_t> & tokens,
                                                    const std::vector<size_t> & sizes, size_t width) {
    arch_context_ptr ctx = make_arch_context(m);
    if (!ctx) {
        return {};
    }
    return decode_rows(ctx.get(), tokens, {}, sizes, width);
}

// The model of file f (written from d) equals the selection reference in every split of `tokens`,
// and differs from latent attention over every cell; `picks` (when given) receives the
// reference's choices.
inline void expect_dsa_matches_reference(tarn_model * m, const dsa_spec & d, const arch_fixture & f,
                                         const std::vector<int32_t> & tokens,
                                         const std::vector<std::vector<size_t>> & splits,
                                         std::vector<std::vector<std::vector<size_t>>> * picks = nullptr) {
    dsa_reference ref{d, f, INFINITY, {}};
    const auto want = ref.run(tokens);
    if (picks != nullptr) {
        *picks = ref.picks;
    }
    ASSERT_GT(ref.min_gap, 1e-4);   // no near-ties at the selection boundary (f32 scores agree to ~1e-6)
    for (const auto & sizes : splits) {
        SCOPED_TRACE(sizes.size());
        EXPECT_LT(max_abs_diff(decode_fresh(m, tokens, sizes, d.mla.n_vocab), want), 1e-4);
    }
    EXPECT_GT(max_abs_diff(decode_fresh(m, tokens, {tokens.size()}, d.mla.n_vocab), mla_reference(d.mla, f, tokens)),
              1e-2);
}

}   // namespace tarn_test
