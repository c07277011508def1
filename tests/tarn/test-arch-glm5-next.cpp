// glm5-next: KDA and rope-less latent-attention layers over the index-pool memory with four
// hyper-connection streams, against a double-precision reference: the pooled-key selection with a
// small top-k (tail on and off) and with a top-k covering every block (dense attention), the trunk
// in one micro-batch and token by token, fused and explicit stream mixing and top-k masks, Sinkhorn
// with one and several passes, the next-n (MTP) head, the selection arithmetic, the one-block
// pooling of a micro-batch that completes none, and the load refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "fake-accel.h"
#include "glm5-fixtures.h"
#include "hc-reference.h"
#include "kda-reference.h"
#include "models/glm/glm.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "memory/tarn-memory-index-pool.h"
#include "memory/tarn-memory-recurrent.h"
#include "memory/tarn-memory.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 17, 13, 8, 25};

// ---- double-precision reference ----

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

struct g5_ref {
    const g5_spec & s;
    const arch_fixture & f;

    vecd mv(const std::string & n, const vecd & x, size_t n_out, size_t at = 0) const {
        const std::vector<float> & w = f.at(n);
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[at + o * x.size() + i] * x[i];
            }
        }
        return y;
    }
    vecd rms(const vecd & x, const std::string & w) const { return ref_rms_norm(x, f.at(w), s.eps); }
    vecd swiglu(const std::string & p, const std::string & sfx, const vecd & h, size_t F, size_t at_gu = 0,
                size_t at_d = 0) const {
        vecd g = mv(p + "ffn_gate" + sfx, h, F, at_gu);
        const vecd u = mv(p + "ffn_up" + sfx, h, F, at_gu);
        for (size_t i = 0; i < F; i++) {
            g[i] = g[i] * sigm(g[i]) * u[i];
        }
        return mv(p + "ffn_down" + sfx, g, h.size(), at_d);
    }
    // Dense SwiGLU on layer 0, else sigmoid-routed experts (selection bias, normalised weights)
    // plus the shared expert.
    vecd ffn(uint32_t il, const vecd & h) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (il == 0) {
            return swiglu(p, ".weight", h, s.FF);
        }
        const vecd lg = mv(p + "ffn_gate_inp.weight", h, s.X);
        const std::vector<float> & bias = f.at(p + "exp_probs_b.bias");
        std::vector<size_t> order(s.X);
        for (size_t e = 0; e < s.X; e++) {
            order[e] = e;
        }
        std::sort(order.begin(), order.end(),
                  [&](size_t x, size_t y) { return sigm(lg[x]) + bias[x] > sigm(lg[y]) + bias[y]; });
        double wsum = 0.0;
        for (size_t k = 0; k < s.XU; k++) {
            wsum += sigm(lg[order[k]]);
        }
        vecd out = swiglu(p, "_shexp.weight", h, s.FE);
        for (size_t k = 0; k < s.XU; k++) {
            const size_t e = order[k];
            const vecd y = swiglu(p, "_exps.weight", h, s.FE, (size_t) s.E * s.FE * e, (size_t) s.FE * s.E * e);
            for (size_t i = 0; i < out.size(); i++) {
                out[i] += sigm(lg[e]) / wsum * y[i];
            }
        }
        return out;
    }

    // The rows (positions) each token attends to, chosen by the pooled-key indexer of block prefix
    // p over the normed inputs a and query latents qr of one sequence at positions 0, 1, ...
    std::vector<std::vector<size_t>> select(const std::string & p, const std::vector<vecd> & a,
                                            const std::vector<vecd> & qr) const {
        const size_t n = a.size(), P = s.kpool, D = s.DI, HI = s.HI;
        std::vector<vecd> ik(n), gate(n);
        for (size_t j = 0; j < n; j++) {
            vecd k = mv(p + "indexer.attn_k.weight", a[j], D);
            double mean = 0.0, var = 0.0;
            for (double v : k) {
                mean += v / (double) D;
            }
            for (double v : k) {
                var += (v - mean) * (v - mean) / (double) D;
            }
            const std::vector<float> & nw = f.at(p + "indexer.k_norm.weight");
            const std::vector<float> & nb = f.at(p + "indexer.k_norm.bias");
            for (size_t c = 0; c < D; c++) {
                k[c] = (k[c] - mean) / std::sqrt(var + s.eps) * nw[c] + nb[c];
            }
            ik[j] = k;
            gate[j] = mv(p + "indexer_compressor_gate.weight", a[j], D);
        }
        const std::vector<float> & ape = f.at(p + "indexer_compressor_ape.weight");
        const size_t n_blk = n / P;
        std::vector<vecd> pooled(n_blk, vecd(D, 0.0));
        for (size_t bk = 0; bk < n_blk; bk++) {
            for (size_t c = 0; c < D; c++) {
                double mx = -INFINITY;
                for (size_t i = 0; i < P; i++) {
                    mx = std::max(mx, gate[bk * P + i][c] + ape[c + D * i]);
                }
                double z = 0.0, acc = 0.0;
                for (size_t i = 0; i < P; i++) {
                    const double e = std::exp(gate[bk * P + i][c] + ape[c + D * i] - mx);
                    z += e;
                    acc += e * ik[bk * P + i][c];
                }
                pooled[bk][c] = acc / z;
            }
        }
        const size_t n_top = (size_t) std::min<int64_t>(s.top_k / P, 64);
        std::vector<std::vector<size_t>> rows(n);
        for (size_t t = 0; t < n; t++) {
            const vecd iq = mv(p + "indexer.attn_q_b.weight", qr[t], D * HI);
            const vecd iw = mv(p + "indexer.proj.weight", a[t], HI);
            std::vector<std::pair<double, size_t>> sc;
            for (size_t bk = 0; bk < n_blk && bk * P + P - 1 <= t; bk++) {
                double total = 0.0;
                for (size_t h = 0; h < HI; h++) {
                    double dot = 0.0;
                    for (size_t c = 0; c < D; c++) {
                        dot += iq[h * D + c] * pooled[bk][c];
                    }
                    total += std::max(dot, 0.0) * iw[h] / std::sqrt((double) (D * HI));
                }
                sc.emplace_back(total, bk);
            }
            std::sort(sc.begin(), sc.end(), [](const auto & x, const auto & y) { return x.first > y.first; });
            for (size_t k = 0; k < std::min(n_top, sc.size()); k++) {
                for (size_t i = 0; i < P; i++) {
                    rows[t].push_back(sc[k].second * P + i);
                }
            }
            if (s.tail) {
                for (size_t j = 0; j < (t + 1) % P; j++) {
                    rows[t].push_back(t - j);
                }
            }
        }
        return rows;
    }

    // A latent-attention layer over the normed inputs a of one sequence; sel: the rows chosen by
    // the layer before (shared layers), replaced by this layer's own choice on indexer layers.
    std::vector<vecd> mla(uint32_t il, const std::vector<vecd> & a, std::vector<std::vector<size_t>> & sel) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const size_t n = a.size(), H = s.H, NOPE = s.NOPE, L = s.L, VM = s.VM;
        std::vector<vecd> qr(n), q(n), lat(n);
        for (size_t j = 0; j < n; j++) {
            qr[j] = rms(mv(p + "attn_q_a.weight", a[j], s.QL), p + "attn_q_a_norm.weight");
            q[j] = mv(p + "attn_q_b.weight", qr[j], NOPE * H);
            lat[j] = rms(mv(p + "attn_kv_a_mqa.weight", a[j], L), p + "attn_kv_a_norm.weight");
        }
        if (il >= s.n_layer() || s.types[il] != 0) {
            sel = select(p, a, qr);
        }
        const std::vector<float> & kb = f.at(p + "attn_k_b.weight");
        const std::vector<float> & vb = f.at(p + "attn_v_b.weight");
        std::vector<vecd> y(n);
        for (size_t t = 0; t < n; t++) {
            if (sel[t].empty()) {
                y[t].assign(s.E, NAN);
                continue;
            }
            vecd o(H * VM, 0.0);
            for (size_t h = 0; h < H; h++) {
                // the query absorbed into the latent space
                vecd qa(L, 0.0);
                for (size_t l = 0; l < L; l++) {
                    for (size_t c = 0; c < NOPE; c++) {
                        qa[l] += kb[c + NOPE * l + NOPE * L * h] * q[t][h * NOPE + c];
                    }
                }
                vecd w;
                double mx = -INFINITY;
                for (size_t j : sel[t]) {
                    double d = 0.0;
                    for (size_t l = 0; l < L; l++) {
                        d += qa[l] * lat[j][l];
                    }
                    w.push_back(d / std::sqrt((double) NOPE));
                    mx = std::max(mx, w.back());
                }
                double z = 0.0;
                for (double & v : w) {
                    v = std::exp(v - mx);
                    z += v;
                }
                vecd ctx(L, 0.0);
                for (size_t r = 0; r < sel[t].size(); r++) {
                    for (size_t l = 0; l < L; l++) {
                        ctx[l] += w[r] / z * lat[sel[t][r]][l];
                    }
                }
                for (size_t v = 0; v < VM; v++) {
                    for (size_t l = 0; l < L; l++) {
                        o[h * VM + v] += vb[l + L * v + L * VM * h] * ctx[l];
                    }
                }
            }
            y[t] = mv(p + "attn_output.weight", o, s.E);
        }
        return y;
    }

    struct out {
        std::vector<vecd> logits, h;
    };

    out trunk(const std::vector<int32_t> & tokens) const {
        const size_t n = tokens.size(), E = s.E;
        hc_ref_form form;
        form.pre_eps = s.hc_eps;
        form.softmax_eps = true;
        form.target_first = true;
        form.norm_eps = s.eps;
        const std::vector<float> & te = f.at("token_embd.weight");
        std::vector<std::vector<vecd>> X(n);
        for (size_t t = 0; t < n; t++) {
            X[t].assign(s.hc, vecd(te.begin() + (size_t) tokens[t] * E, te.begin() + (size_t) (tokens[t] + 1) * E));
        }
        std::vector<std::vector<size_t>> sel;
        kda_ref_sizes kz;
        kz.E = E;
        kz.H = s.H;
        kz.D = s.KD;
        kz.K = s.KC;
        kz.rms_eps = s.eps;
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<hc_mix> mixes;
            std::vector<vecd> a(n);
            for (size_t t = 0; t < n; t++) {
                mixes.emplace_back(X[t], f, p + "hc_attn_", s.iters, s.hc_eps, form);
                a[t] = rms(mixes[t].collapse(X[t]), p + "attn_norm.weight");
            }
            std::vector<vecd> y(n);
            if (s.kv_heads[il] == 0) {
                kda_ref_state st;
                for (size_t t = 0; t < n; t++) {
                    y[t] = kda_ref_step(f, p, kz, st, a[t]);
                }
            } else {
                y = mla(il, a, sel);
            }
            for (size_t t = 0; t < n; t++) {
                X[t] = mixes[t].spread(y[t], X[t]);
                const hc_mix fm(X[t], f, p + "hc_ffn_", s.iters, s.hc_eps, form);
                X[t] = fm.spread(ffn(il, rms(fm.collapse(X[t]), p + "ffn_norm.weight")), X[t]);
            }
        }
        out r;
        for (size_t t = 0; t < n; t++) {
            vecd sum(E, 0.0);
            for (size_t i = 0; i < s.hc; i++) {
                for (size_t e = 0; e < E; e++) {
                    sum[e] += X[t][i][e];
                }
            }
            for (double & v : sum) {
                v /= (double) s.hc;
            }
            r.h.push_back(rms(sum, "output_norm.weight"));
            r.logits.push_back(mv("output.weight", r.h.back(), s.V));
        }
        return r;
    }

    // The next-n head over the trunk's hidden rows h.
    out mtp(const std::vector<int32_t> & tokens, const std::vector<std::vector<float>> & h) const {
        const uint32_t il = s.n_layer();
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::vector<vecd> x = ref_mtp_input(f, (int) il, "token_embd.weight", tokens, h, s.eps);
        std::vector<vecd> a(x.size());
        for (size_t t = 0; t < x.size(); t++) {
            a[t] = rms(x[t], p + "attn_norm.weight");
        }
        std::vector<std::vector<size_t>> sel;
        const std::vector<vecd> att = mla(il, a, sel);
        out r;
        for (size_t t = 0; t < x.size(); t++) {
            vecd in = x[t];
            for (size_t e = 0; e < in.size(); e++) {
                in[e] += att[t][e];
            }
            vecd y = ffn(il, rms(in, p + "ffn_norm.weight"));
            for (size_t e = 0; e < y.size(); e++) {
                y[e] += in[e];
            }
            r.h.push_back(rms(y, p + "nextn.shared_head_norm.weight"));
            r.logits.push_back(mv("output.weight", r.h.back(), s.V));
        }
        return r;
    }
};

// ---- running ----

struct switches {
    bool hc = true;     // fused hyper-connection steps
    bool topk = true;   // fused top-k mask
};

arch_context_ptr g5_context(tarn_model * m, const switches & sw, arch_ctx_options o = {}) {
    arch_context_ptr ctx = make_arch_context(m, o);
    if (ctx) {
        ctx->cparams.fused_hc_pre = sw.hc;
        ctx->cparams.fused_hc_comb = sw.hc;
        ctx->cparams.fused_hc_post = sw.hc;
        ctx->cparams.fused_topk_mask = sw.topk;
    }
    return ctx;
}

std::vector<size_t> ones(size_t n) { return std::vector<size_t>(n, 1); }

// Largest |a - b| over the rows where b is finite.
double diff_finite(const std::vector<std::vector<float>> & a, const std::vector<vecd> & b, size_t * compared) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double d = 0.0;
    *compared = 0;
    for (size_t t = 0; t < a.size(); t++) {
        if (!std::isfinite(b[t][0])) {
            continue;
        }
        *compared += 1;
        for (size_t i = 0; i < b[t].size(); i++) {
            d = std::max(d, std::fabs((double) a[t][i] - b[t][i]));
        }
    }
    return d;
}

arch_model_ptr load_g5(const g5_spec & s, const model_dir & dir, const std::string & name, std::string * log = nullptr,
                       bool nextn = false) {
    return load_arch_fixture_quiet(g5_file(s), dir, name, log, nextn);
}

// ---- tests ----

// One latent-attention layer: with a small top-k every token attends exactly to the rows of the
// blocks a scalar pooled indexer keeps (tail on and off), with a top-k covering every block to all
// earlier rows; in one micro-batch and token by token, with the fused and the explicit top-k mask.
TEST(ArchGlm5Next, PooledSelectionAgainstReference) {
    struct row {
        uint32_t top_k;
        bool tail;
    };
    const row rows[] = {{4, true}, {4, false}, {2, true}, {256, true}};
    model_dir dir;
    for (const row & r : rows) {
        g5_spec s;
        s.kv_heads = {1};
        s.types = {1};
        s.n_nextn = 0;
        s.top_k = r.top_k;
        s.tail = r.tail;
        const arch_fixture f = g5_file(s);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "sel", &log);
        ASSERT_TRUE(m) << log;
        const g5_ref::out want = g5_ref{s, f}.trunk(TOKENS);
        for (bool fused : {true, false}) {
            for (const auto & sizes : {std::vector<size_t>{TOKENS.size()}, ones(TOKENS.size())}) {
                arch_context_ptr ctx = g5_context(m.get(), {true, fused});
                ASSERT_TRUE(ctx);
                const auto got = decode_rows(ctx.get(), TOKENS, {}, sizes, s.V);
                size_t n = 0;
                EXPECT_LT(diff_finite(got, want.logits, &n), 2e-4)
                    << "top_k " << r.top_k << " tail " << r.tail << " fused " << fused << " ubatches " << sizes.size();
                EXPECT_GE(n, TOKENS.size() - 1);
            }
        }
    }
}

// [KDA, MLA, KDA, MLA(shared indexer)] with a dense and expert layers: the trunk equals the
// reference in one micro-batch and token by token, with fused and explicit stream mixing and top-k
// masks, for Sinkhorn with one pass (its closed form) and with three.
TEST(ArchGlm5Next, TrunkAgainstReference) {
    model_dir dir;
    for (uint32_t iters : {1u, 3u}) {
        g5_spec s;
        s.iters = iters;
        const arch_fixture f = g5_file(s);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "trunk" + std::to_string(iters), &log);
        ASSERT_TRUE(m) << log;
        EXPECT_TRUE(m->hparams.is_recr(0) && !m->hparams.is_recr(1) && m->hparams.is_recr(2));
        const g5_ref::out want = g5_ref{s, f}.trunk(TOKENS);
        const switches cases[] = {{true, true}, {false, false}, {true, false}, {false, true}};
        for (const switches & sw : cases) {
            for (const auto & sizes : {std::vector<size_t>{TOKENS.size()}, ones(TOKENS.size())}) {
                arch_context_ptr ctx = g5_context(m.get(), sw);
                ASSERT_TRUE(ctx);
                const auto got = decode_rows(ctx.get(), TOKENS, {}, sizes, s.V);
                size_t n = 0;
                EXPECT_LT(diff_finite(got, want.logits, &n), 2e-4)
                    << "iters " << iters << " hc " << sw.hc << " topk " << sw.topk << " ubatches " << sizes.size();
                EXPECT_EQ(n, TOKENS.size());
            }
        }
    }
}

// Flash attention takes half-precision masks and keys: the trunk stays near the reference with the
// fused and the explicit top-k mask.
TEST(ArchGlm5Next, FlashAttentionTrunk) {
    model_dir dir;
    g5_spec s;
    s.top_k = 4;
    const arch_fixture f = g5_file(s);
    arch_model_ptr m = load_g5(s, dir, "flash");
    ASSERT_TRUE(m);
    const g5_ref::out want = g5_ref{s, f}.trunk(TOKENS);
    for (bool fused : {true, false}) {
        arch_ctx_options o;
        o.flash_attn_type = TARN_FLASH_ATTN_TYPE_ENABLED;
        arch_context_ptr ctx = g5_context(m.get(), {true, fused}, o);
        ASSERT_TRUE(ctx);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.V);
        size_t n = 0;
        EXPECT_LT(diff_finite(got, want.logits, &n), 2e-2) << "fused " << fused;
        EXPECT_EQ(n, TOKENS.size());
    }
}

// The next-n head over the trunk's own hidden rows equals the reference head.
TEST(ArchGlm5Next, MtpHeadAgainstReference) {
    model_dir dir;
    g5_spec s;
    const arch_fixture f = g5_file(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "mtp", &log, true);
    ASSERT_TRUE(m) << log;
    std::vector<std::vector<float>> h;
    {
        arch_context_ptr ctx = make_arch_context(m.get());
        ASSERT_TRUE(ctx);
        tarn_set_embeddings_nextn(ctx.get(), true, false);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, 1).size(), TOKENS.size());
        for (size_t t = 0; t < TOKENS.size(); t++) {
            const float * r = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(r, nullptr);
            h.emplace_back(r, r + s.E);
        }
    }
    const g5_ref ref{s, f};
    const g5_ref::out trunk = ref.trunk(TOKENS);
    double dh = 0.0;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        for (size_t e = 0; e < s.E; e++) {
            dh = std::max(dh, std::fabs(h[t][e] - trunk.h[t][e]));
        }
    }
    EXPECT_LT(dh, 1e-4);
    const g5_ref::out want = ref.mtp(TOKENS, h);
    arch_ctx_options o;
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    arch_context_ptr mtp = make_arch_context(m.get(), o);
    ASSERT_TRUE(mtp);
    tarn_set_embeddings_nextn(mtp.get(), true, false);
    const auto got = decode_mtp_rows(mtp.get(), TOKENS, h, s.V);
    EXPECT_LT(max_abs_diff(got, want.logits), 2e-4);
}

// P 16, top-k 2048 and 64 pooled blocks keep 64 blocks: 1024 rows, 1039 with the unfinished block.
TEST(ArchGlm5Next, SelectionSizes) {
    struct row {
        int64_t top_k, P, n_pool;
        bool tail;
        int64_t n_top, n_sel;
    };
    const row rows[] = {
        {2048, 16, 64, false, 64, 1024},
        {2048, 16, 64, true, 64, 1039},
        {4, 2, 64, true, 2, 5},
        {256, 2, 64, false, 64, 128},
    };
    for (const row & r : rows) {
        EXPECT_EQ(tarn_model_glm5_next::kpool_n_top(r.top_k, r.P, r.n_pool), r.n_top);
        EXPECT_EQ(tarn_model_glm5_next::kpool_n_sel(r.top_k, r.P, r.n_pool, r.tail), r.n_sel);
    }
}

// A single token completes no block of two, yet the graph pools one block; two tokens complete one.
TEST(ArchGlm5Next, MicroBatchWithoutCompletedBlockPoolsOne) {
    model_dir dir;
    g5_spec s;
    s.kv_heads = {1};
    s.types = {1};
    s.n_nextn = 0;
    arch_model_ptr m = load_g5(s, dir, "one");
    ASSERT_TRUE(m);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(m.get(), log.options());
    ASSERT_TRUE(ctx);
    log.names.clear();
    ASSERT_EQ(decode_rows(ctx.get(), {5}, {}, {1}, s.V).size(), 1u);
    ASSERT_TRUE(log.shapes.count("indexer_pool_k_new-0"));
    EXPECT_EQ(log.shapes["indexer_pool_k_new-0"][0], (int64_t) s.DI);
    EXPECT_EQ(log.shapes["indexer_pool_k_new-0"][1], 1);
    EXPECT_EQ(log.shapes["indexer_pool_k-0"][2], 64);   // the padded pool count
}

// The pooled-key input of a one-token graph fits the next token; after a sequence edit marks
// every block for pooling again, the next token completes more blocks than the graph has room for.
TEST(ArchGlm5Next, InputReuseFollowsCompletedBlocks) {
    model_dir dir;
    g5_spec s;
    s.kv_heads = {1};
    s.types = {1};
    s.n_nextn = 0;
    arch_model_ptr m = load_g5(s, dir, "reuse");
    ASSERT_TRUE(m);
    tarn_memory_params mp;
    mp.type_k = NABLA_TYPE_F32;
    mp.type_v = NABLA_TYPE_F32;
    mp.no_alloc = true;
    tarn_cparams cp;
    cp.n_ctx = 64;
    cp.n_ctx_seq = 64;
    cp.n_ubatch = 64;
    cp.n_seq_max = 1;
    cp.kv_unified = true;
    std::unique_ptr<tarn_memory_i> owner(tarn_model_create_memory(m.get(), mp, cp));
    auto * mem = dynamic_cast<tarn_memory_hybrid_idx *>(owner.get());
    ASSERT_NE(mem, nullptr);
    auto ubatch_at = [](std::vector<tarn_pos> positions) {
        std::vector<kv_tok> toks;
        for (tarn_pos p : positions) {
            toks.push_back({p, {0}});
        }
        kv_ubatch_opts o;
        o.equal_seqs = true;
        return make_kv_ubatch(toks, o);
    };
    // applies one micro-batch and hands its memory context to f
    auto step = [&](const tarn_ubatch & ub, const std::function<void(tarn_memory_hybrid_idx_context &)> & f) {
        std::vector<tarn_ubatch> ubs = {ub};
        std::vector<slot_info> sinfos = mem->get_mem_attn()->prepare(ubs);
        ASSERT_EQ(sinfos.size(), 1u);
        ASSERT_TRUE(mem->get_mem_recr()->prepare(ubs));
        tarn_memory_hybrid_idx_context ctx(mem, sinfos, sinfos, ubs);
        ASSERT_TRUE(ctx.apply());
        f(ctx);
    };
    host_tensors t;
    std::unique_ptr<tarn_model_glm5_next::llm_graph_input_kpool> inp;
    step(ubatch_at({0, 1, 2, 3, 4, 5, 6, 7}), [](tarn_memory_hybrid_idx_context &) {});
    step(ubatch_at({8}), [&](tarn_memory_hybrid_idx_context & ctx) {
        EXPECT_EQ(ctx.get_n_new_g(), 1u);
        inp = std::make_unique<tarn_model_glm5_next::llm_graph_input_kpool>(&ctx, s.kpool);
        inp->k_idxs = t.add(NABLA_TYPE_I64, 1);
        inp->pool_cells = t.add(NABLA_TYPE_I32, ctx.get_n_pool());
        inp->pool_mask = t.add(NABLA_TYPE_F16, ctx.get_n_pool(), 1);
        inp->tail_idxs = t.add(NABLA_TYPE_I32, s.kpool - 1, 1);
        inp->n_new_g = ctx.get_n_new_g();
        inp->n_kv = ctx.get_idx()->get_n_kv();
    });
    auto reusable = [&](tarn_memory_hybrid_idx_context & ctx, const tarn_ubatch & ub) {
        llm_graph_params params;
        params.ubatch = ub;
        params.mctx = &ctx;
        return inp->can_reuse(params);
    };
    const tarn_ubatch ub9 = ubatch_at({9});
    step(ub9, [&](tarn_memory_hybrid_idx_context & ctx) {
        inp->n_kv = ctx.get_idx()->get_n_kv();   // the visible cells grow by their own rule
        EXPECT_TRUE(reusable(ctx, ub9));
    });
    mem->mark_kpool_dirty(0, 0);
    const tarn_ubatch ub10 = ubatch_at({10});
    step(ub10, [&](tarn_memory_hybrid_idx_context & ctx) {
        EXPECT_GT(ctx.get_n_new_g(), 1u);
        inp->n_kv = ctx.get_idx()->get_n_kv();
        EXPECT_FALSE(reusable(ctx, ub10));
    });
}

// A shared indexer layer with no full latent-attention layer before it has no selection to reuse:
// its graph is refused and the decode fails, with the check's text in the log.
TEST(ArchGlm5Next, SharedIndexerLayerNeedsAFullOne) {
    model_dir dir;
    g5_spec s;
    s.kv_heads = {0, 1};
    s.types = {1, 0};
    s.n_nextn = 0;
    arch_model_ptr m = load_g5(s, dir, "shared-first");
    ASSERT_TRUE(m);
    tarn_log_capture cap;
    arch_context_ptr ctx = make_arch_context(m.get());
    EXPECT_TRUE(ctx == nullptr || decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.V).empty());
    std::string all;
    for (const std::string & l : cap.lines()) {
        all += l;
    }
    EXPECT_NE(all.find("shared indexer layer must follow a full indexer layer"), std::string::npos) << all;
}

// Files the model cannot run are refused at load with the check's text.
TEST(ArchGlm5Next, LoadRefusals) {
    struct row {
        const char * what;
        uint32_t hc, kpool, top_k;
        const char * text;
    };
    const row rows[] = {
        {"8 streams", 8, 2, 256, "hparams.dsv4_hc_mult == 4 && \"mHC with hc_mult != 4 is not supported\""},
        {"kpool 1", 4, 1, 256, "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0"},
        {"top-k 100, kpool 16", 4, 16, 100,
         "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0"},
    };
    model_dir dir;
    for (const row & r : rows) {
        g5_spec s;
        s.hc = r.hc;
        s.kpool = r.kpool;
        s.top_k = r.top_k;
        std::string log;
        EXPECT_EQ(load_g5(s, dir, "bad", &log), nullptr) << r.what;
        EXPECT_NE(log.find(r.text), std::string::npos) << r.what << "\n" << log;
    }
    // a shared indexer layer may leave its indexer out; a full one may not
    g5_spec ok;
    for (const char * w : {"indexer.proj.weight", "indexer_compressor_ape.weight"}) {
        ok.skip.insert(std::string("blk.3.") + w);
    }
    std::string log;
    EXPECT_NE(load_g5(ok, dir, "shared", &log), nullptr) << log;
    g5_spec bad;
    bad.skip.insert("blk.1.indexer_compressor_gate.weight");
    EXPECT_EQ(load_g5(bad, dir, "full", &log), nullptr);

    // the memory of an MTP context over a file without next-n layers (the context itself refuses
    // such a model before it asks for its memory)
    g5_spec plain;
    plain.n_nextn = 0;
    arch_model_ptr m = load_g5(plain, dir, "plain", &log, true);
    ASSERT_TRUE(m) << log;
    tarn_memory_params mp;
    mp.type_k = NABLA_TYPE_F32;
    mp.type_v = NABLA_TYPE_F32;
    mp.ctx_type = TARN_CONTEXT_TYPE_MTP;
    mp.no_alloc = true;
    tarn_cparams cp;
    cp.n_ctx = 64;
    cp.n_ctx_seq = 64;
    cp.n_ubatch = 64;
    cp.n_seq_max = 1;
    cp.kv_unified = true;
    try {
        std::unique_ptr<tarn_memory_i> mem(tarn_model_create_memory(m.get(), mp, cp));
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "GLM5-Next MTP requires the NextN block");
    }
}

// A layer device that cannot run the fused hyper-connection nodes turns their switches off when
// the context reserves its graphs (with the warning naming each), and the logits stay those of
// the CPU model. Last in the program: the device it registers would take the later models' layers.
TEST(ArchGlm5Next, RefusingDeviceTurnsFusedStreamsOff) {
    static fake_accel * dev = nullptr;
    if (dev == nullptr) {
        fake_accel_config cfg;
        cfg.name = "FNOHC";
        for (int op = 0; op < NABLA_OP_COUNT; op++) {
            if (op != NABLA_OP_DSV4_HC_PRE && op != NABLA_OP_DSV4_HC_COMB && op != NABLA_OP_DSV4_HC_POST) {
                cfg.ops.insert((enum nabla_op) op);
            }
        }
        dev = new fake_accel(cfg, nabla_backend_cpu_init());
        dev->register_device();
    }
    model_dir dir;
    g5_spec s;
    const arch_fixture f = g5_file(s);
    const std::string path = dir.write(f.w, "g5-dev.nabf");
    tarn_log_capture cap;
    std::vector<nabla_backend_dev_t> devs = {dev->device(), nullptr};
    tarn_model_params mp = tarn_model_default_params();
    mp.devices = devs.data();
    mp.n_gpu_layers = 99;
    arch_model_ptr on_dev(tarn_model_load_from_file(path.c_str(), mp));
    tarn_model_params cpu_params = tarn_model_default_params();
    cpu_params.n_gpu_layers = 0;   // the registered accelerator would otherwise take the layers
    arch_model_ptr on_cpu(tarn_model_load_from_file(path.c_str(), cpu_params));
    ASSERT_TRUE(on_dev);
    ASSERT_TRUE(on_cpu);
    arch_context_ptr ctx = make_arch_context(on_dev.get());
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(ctx->cparams.fused_hc_pre);
    EXPECT_FALSE(ctx->cparams.fused_hc_comb);
    EXPECT_FALSE(ctx->cparams.fused_hc_post);
    std::string all;
    for (const std::string & l : cap.lines()) {
        all += l;
    }
    EXPECT_NE(all.find("not supported, set to disabled"), std::string::npos) << all;
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.V);
    arch_context_ptr cpu = make_arch_context(on_cpu.get());
    ASSERT_TRUE(cpu);
    EXPECT_TRUE(cpu->cparams.fused_hc_pre && cpu->cparams.fused_hc_comb && cpu->cparams.fused_hc_post);
    const auto want = decode_rows(cpu.get(), TOKENS, {}, {TOKENS.size()}, s.V);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, want), 1e-4);
}

}   // namespace
