// glm-dsa against scalar double-precision references: with a top-k covering every cached cell it
// is the plain latent-attention decoder; with top-k 2 every token attends to exactly the cells a
// scalar lightning indexer picks, shared indexer layers reusing the last full layer's choice; the
// preset indexer layer pattern, the attention scale, the next-n head without indexer weights and
// the load refusals; results do not depend on how the tokens are split into micro-batches.
#include "arch-fixtures.h"
#include "models/models.h"
#include "tarn-log-capture.h"
#include "tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};
constexpr uint32_t H_I = 4, D_I = 12;
constexpr float NORM_EPS = 1e-5f;

struct dsa_spec {
    mla_spec mla;
    uint32_t top_k = 2;
    std::vector<uint32_t> types;   // written as the types key when not empty
    bool gating_key = true;        // softmax routing, as the latent-attention reference routes
    uint32_t n_rot_override = 0;   // when not 0: the rotary dimension written (for the refusal)
};

mla_spec base_mla(uint32_t n_layer) {
    mla_spec s;
    s.arch = "glm-dsa";
    s.n_layer = n_layer;
    return s;
}

bool full_layer(const dsa_spec & d, uint32_t il) { return d.types.empty() || d.types[il] != 0; }

std::string blk(uint32_t il, const char * name) { return "blk." + std::to_string(il) + "." + name; }

arch_fixture dsa_file(const dsa_spec & d) {
    arch_fixture f = make_mla_fixture(d.mla);
    nabf_writer & w = f.w;
    const std::string a = d.mla.arch;
    w.add_u32(a + ".attention.indexer.head_count", H_I);
    w.add_u32(a + ".attention.indexer.key_length", D_I);
    w.add_u32(a + ".attention.indexer.top_k", d.top_k);
    w.add_f32(a + ".attention.layer_norm_epsilon", NORM_EPS);
    if (d.gating_key) {
        w.add_u32(a + ".expert_gating_func", 1);
    }
    if (!d.types.empty()) {
        w.add_arr(a + ".attention.indexer.types", d.types);
    }
    const int64_t E = d.mla.n_embd;
    for (uint32_t il = 0; il < d.mla.n_layer; il++) {
        if (!full_layer(d, il)) {
            continue;   // shared layers need no indexer weights
        }
        const uint32_t seed = 500 + 10 * il;
        add_arch_weight(f, blk(il, "indexer.k_norm.weight"), {D_I}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "indexer.k_norm.bias"), {D_I}, 0.1f, 0.0f, seed + 1);
        add_arch_weight(f, blk(il, "indexer.proj.weight"), {E, H_I}, 1.0f / std::sqrt((float) E), 0.0f, seed + 2);
        add_arch_weight(f, blk(il, "indexer.attn_k.weight"), {E, D_I}, 1.0f / std::sqrt((float) E), 0.0f, seed + 3);
        add_arch_weight(f, blk(il, "indexer.attn_q_b.weight"), {d.mla.n_lora_q, H_I * D_I},
                        1.0f / std::sqrt((float) d.mla.n_lora_q), 0.0f, seed + 4);
    }
    return f;
}

vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, size_t off = 0) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[off + o * x.size() + i] * x[i];
        }
    }
    return y;
}

// Adjacent pairs of the first n_rot values rotated for position p.
void rope(double * v, uint32_t n_rot, int32_t p) {
    for (uint32_t i = 0; i < n_rot / 2; i++) {
        const double th = (double) p * std::pow(10000.0, -2.0 * i / (double) n_rot);
        const double a = v[2 * i], b = v[2 * i + 1];
        v[2 * i] = a * std::cos(th) - b * std::sin(th);
        v[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
    }
}

struct dsa_reference {
    const dsa_spec & d;
    const arch_fixture & f;
    double min_gap = INFINITY;   // smallest score gap at a top-k boundary (ties would make the choice moot)

    // Logits per token of one sequence at positions 0, 1, ...
    std::vector<vecd> run(const std::vector<int32_t> & tokens) {
        const mla_spec & s = d.mla;
        const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, K = s.nope + s.n_rot, L = s.n_lora_kv;
        const size_t row = s.nope + s.v_head;
        auto rms = [&](const vecd & x, const std::vector<float> & w) { return ref_rms_norm(x, w, s.eps); };
        std::vector<vecd> x(n, vecd(E));
        for (size_t t = 0; t < n; t++) {
            for (size_t k = 0; k < E; k++) {
                x[t][k] = f.at("token_embd.weight")[(size_t) tokens[t] * E + k];
            }
        }
        std::vector<std::vector<size_t>> sel(n);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<vecd> q(n), k(n), v(n), iq(n), ik(n), iw(n);
            for (size_t t = 0; t < n; t++) {
                const vecd h = rms(x[t], f.at(p + "attn_norm.weight"));
                const vecd qr = rms(mv(f.at(p + "attn_q_a.weight"), h, s.n_lora_q), f.at(p + "attn_q_a_norm.weight"));
                q[t] = mv(f.at(p + "attn_q_b.weight"), qr, H * K);
                vecd kvp = mv(f.at(p + "attn_kv_a_mqa.weight"), h, L + s.n_rot);
                const vecd lat = rms(vecd(kvp.begin(), kvp.begin() + (long) L), f.at(p + "attn_kv_a_norm.weight"));
                rope(&kvp[L], s.n_rot, (int32_t) t);
                const vecd kv = mv(f.at(p + "attn_kv_b.weight"), lat, H * row);
                k[t].assign(H * K, 0.0);
                v[t].assign(H * s.v_head, 0.0);
                for (size_t hh = 0; hh < H; hh++) {
                    rope(&q[t][hh * K + s.nope], s.n_rot, (int32_t) t);
                    for (size_t i = 0; i < s.nope; i++) {
                        k[t][hh * K + i] = kv[hh * row + i];
                    }
                    for (size_t i = 0; i < s.n_rot; i++) {
                        k[t][hh * K + s.nope + i] = kvp[L + i];
                    }
                    for (size_t j = 0; j < s.v_head; j++) {
                        v[t][hh * s.v_head + j] = kv[hh * row + s.nope + j];
                    }
                }
                if (full_layer(d, il)) {
                    iq[t] = mv(f.at(p + "indexer.attn_q_b.weight"), qr, H_I * D_I);
                    for (size_t hh = 0; hh < H_I; hh++) {
                        rope(&iq[t][hh * D_I], s.n_rot, (int32_t) t);
                    }
                    vecd kk = mv(f.at(p + "indexer.attn_k.weight"), h, D_I);
                    double mean = 0.0, var = 0.0;
                    for (double e : kk) {
                        mean += e / D_I;
                    }
                    for (double e : kk) {
                        var += (e - mean) * (e - mean) / D_I;
                    }
                    for (size_t i = 0; i < D_I; i++) {
                        kk[i] = (kk[i] - mean) / std::sqrt(var + NORM_EPS) * f.at(p + "indexer.k_norm.weight")[i] +
                                f.at(p + "indexer.k_norm.bias")[i];
                    }
                    rope(kk.data(), s.n_rot, (int32_t) t);
                    ik[t] = kk;
                    iw[t] = mv(f.at(p + "indexer.proj.weight"), h, H_I);
                }
            }
            if (full_layer(d, il)) {
                for (size_t t = 0; t < n; t++) {
                    std::vector<std::pair<double, size_t>> sc;
                    for (size_t j = 0; j <= t; j++) {
                        double total = 0.0;
                        for (size_t hh = 0; hh < H_I; hh++) {
                            double dot = 0.0;
                            for (size_t i = 0; i < D_I; i++) {
                                dot += iq[t][hh * D_I + i] * ik[j][i];
                            }
                            total += std::max(dot, 0.0) * iw[t][hh] / std::sqrt((double) (H_I * D_I));
                        }
                        sc.emplace_back(total, j);
                    }
                    std::sort(sc.begin(), sc.end(), [](const auto & a, const auto & b) { return a.first > b.first; });
                    const size_t kk = std::min<size_t>(d.top_k, sc.size());
                    if (kk < sc.size()) {
                        min_gap = std::min(min_gap, sc[kk - 1].first - sc[kk].first);
                    }
                    sel[t].clear();
                    for (size_t r = 0; r < kk; r++) {
                        sel[t].push_back(sc[r].second);
                    }
                }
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

std::vector<std::vector<float>> decode_split(tarn_model * m, const std::vector<size_t> & sizes, size_t width) {
    arch_context_ptr ctx = make_arch_context(m);
    if (!ctx) {
        return {};
    }
    return decode_rows(ctx.get(), TOKENS, {}, sizes, width);
}

const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

}   // namespace

// A top-k at least the number of cached cells selects everything: the sparse decoder equals the
// plain (expanded) latent-attention reference, however the tokens are split.
TEST(ArchGlmDsa, FullSelectionEqualsLatentAttention) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(3);
    d.top_k = 64;
    const arch_fixture f = dsa_file(d);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dsa-full", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto want = mla_reference(d.mla, f, TOKENS);
    for (const auto & sizes : SPLITS) {
        SCOPED_TRACE(sizes.size());
        EXPECT_LT(max_abs_diff(decode_split(m.get(), sizes, d.mla.n_vocab), want), 1e-4);
    }
}

// With top-k 2 each token attends exactly to the two cells the scalar indexer scores highest;
// shared layers (types 1, 0, 0, 1) reuse layer 0's choice. The sparse result differs from dense.
TEST(ArchGlmDsa, TopKAttendsToTheIndexersPicks) {
    model_dir dir;
    for (const std::vector<uint32_t> & types : {std::vector<uint32_t>{}, std::vector<uint32_t>{1, 0, 0, 1}}) {
        SCOPED_TRACE(types.empty() ? "all full" : "1 0 0 1");
        dsa_spec d;
        d.mla = base_mla(types.empty() ? 3 : 4);
        d.types = types;
        const arch_fixture f = dsa_file(d);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dsa-top2", &log);
        ASSERT_NE(m, nullptr) << log;
        dsa_reference ref{d, f};
        const auto want = ref.run(TOKENS);
        ASSERT_GT(ref.min_gap, 1e-4);   // no near-ties at the selection boundary (f32 scores agree to ~1e-6)
        for (const auto & sizes : SPLITS) {
            SCOPED_TRACE(sizes.size());
            EXPECT_LT(max_abs_diff(decode_split(m.get(), sizes, d.mla.n_vocab), want), 1e-4);
        }
        EXPECT_GT(max_abs_diff(decode_split(m.get(), {7}, d.mla.n_vocab), mla_reference(d.mla, f, TOKENS)), 1e-2);
    }
}

// Without the types key, 1 M-token files run the indexer on layers 0-2 and 6, 10, ...; shorter
// training contexts run it on every layer. The key overrides the preset.
TEST(ArchGlmDsa, IndexerLayerPattern) {
    model_dir dir;
    struct row {
        uint32_t n_ctx_train;
        std::vector<uint32_t> types;
        std::vector<bool> full;
    };
    const std::vector<row> rows = {
        {1048576, {}, {true, true, true, false, false, false, true, false, false, false}},
        {1048575, {}, std::vector<bool>(10, true)},
        {1048576, {1, 1, 1, 1, 0, 1, 1, 1, 1, 1}, {true, true, true, true, false, true, true, true, true, true}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.n_ctx_train);
        dsa_spec d;
        d.mla = base_mla(10);
        d.mla.n_ctx_train = r.n_ctx_train;
        d.types = r.types;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(dsa_file(d), dir, "dsa-types", &log);
        ASSERT_NE(m, nullptr) << log;
        for (uint32_t il = 0; il < 10; il++) {
            EXPECT_EQ(m->hparams.is_indexer_full(il), r.full[il]) << il;
        }
    }
}

// mscale = attn_factor (1 + 0.1 L)(1 + 0.1 log_mul L) with L = ln(1 / freq_scale); scale = mscale^2 / sqrt(k_mla).
TEST(ArchGlmDsa, AttentionScale) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(2);
    arch_model_ptr m = load_arch_fixture_quiet(dsa_file(d), dir, "dsa-scale");
    ASSERT_NE(m, nullptr);
    tarn_hparams hp = m->hparams;
    const double k_mla = d.mla.nope + d.mla.n_rot;
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 1.0f, 1.0f), 1.0 / std::sqrt(k_mla), 1e-6);
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 1.0f, 1.5f), 2.25 / std::sqrt(k_mla), 1e-6);
    hp.rope_yarn_log_mul = 0.1f;
    const double ms = 1.0 * (1.0 + 0.1 * std::log(4.0)) * (1.0 + 0.01 * std::log(4.0));
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 0.25f, 1.0f), ms * ms / std::sqrt(k_mla), 1e-6);
}

namespace {

// The next-n head in double precision: one latent-attention expert layer (dense attention) over
// eh_proj [enorm(token row); hnorm(state row)], with the trunk's norm and head.
std::vector<vecd> head_reference(const mla_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                                 const std::vector<std::vector<float>> & h) {
    const std::string nx = "blk." + std::to_string(s.n_layer) + ".";
    const std::vector<vecd> x = ref_mtp_input(f, (int) s.n_layer, "token_embd.weight", tokens, h, s.eps);
    arch_fixture g;
    std::vector<float> rows;
    for (const auto & r : x) {
        rows.insert(rows.end(), r.begin(), r.end());
    }
    g.weights["token_embd.weight"] = rows;
    g.weights["output_norm.weight"] = f.at("output_norm.weight");
    g.weights["output.weight"] = f.at("output.weight");
    for (const auto & [name, v] : f.weights) {
        if (name.rfind(nx, 0) == 0 && name.find(".nextn.") == std::string::npos) {
            g.weights["blk.0." + name.substr(nx.size())] = v;
        }
    }
    mla_spec one = s;
    one.n_layer = 1;
    one.n_nextn = 0;
    one.n_dense_lead = 0;
    std::vector<int32_t> ids(tokens.size());
    for (size_t i = 0; i < ids.size(); i++) {
        ids[i] = (int32_t) i;
    }
    return mla_reference(one, g, ids);
}

}   // namespace

// The next-n layer carries no indexer weights: its graph runs dense latent attention over its own
// key cache and equals the scalar head fed the trunk's "h_nextn" rows.
TEST(ArchGlmDsa, NextnHeadWithoutIndexer) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(2);
    d.mla.n_nextn = 1;
    const arch_fixture f = dsa_file(d);
    ASSERT_EQ(f.find("blk.2.indexer.proj.weight"), nullptr);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "dsa-nextn", &log, true);
    ASSERT_NE(model, nullptr) << log;

    arch_ctx_options o;
    arch_context_ptr trunk = make_arch_context(model.get(), o);
    ASSERT_NE(trunk, nullptr);
    tarn_set_embeddings_nextn(trunk.get(), true, false);
    ASSERT_EQ(decode_rows(trunk.get(), TOKENS, {}, {TOKENS.size()}, d.mla.n_vocab).size(), TOKENS.size());
    const float * hs = tarn_get_embeddings_nextn(trunk.get());
    ASSERT_NE(hs, nullptr);
    const size_t E = d.mla.n_embd;
    std::vector<std::vector<float>> h;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        h.emplace_back(hs + t * E, hs + (t + 1) * E);
    }
    std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
    next.push_back(11);
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    arch_context_ptr mtp = make_arch_context(model.get(), o);
    ASSERT_NE(mtp, nullptr);
    const auto got = decode_mtp_rows(mtp.get(), next, h, d.mla.n_vocab);
    ASSERT_EQ(got.size(), next.size());
    EXPECT_LT(max_abs_diff(got, head_reference(d.mla, f, next, h)), 1e-4);
}

// Files the class refuses, with their messages.
TEST(ArchGlmDsa, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        dsa_spec d;
        const char * message;
    };
    std::vector<row> rows;
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.absorbed = false;   // no latent widths in the file
        rows.push_back({"not MLA", d, "GLM_DSA architecture requires MLA"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_expert_used = 0;
        // the generic reader refuses a zero count among experts before the class's own check
        rows.push_back({"no experts used", d, "n_expert_used_max > 0"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_expert = 0;
        d.mla.n_expert_used = 0;
        rows.push_back({"no experts", d, "n_expert must be > 0"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.types = {0, 1};
        rows.push_back({"first layer shared", d, "shared indexer layer must follow a previous full indexer layer"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_rot = 16;
        d.mla.nope = 4;
        rows.push_back({"rope wider than the indexer key", d, "exceeds the indexer key length"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(dsa_file(r.d), dir, "dsa-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}
