// minicpm3 against a double-precision reference (low-rank query and key/value, the query rotated
// after its unrotated part, fixed multipliers), and minicpm's multiplier defaults and overrides on
// Granite's graph.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Eight tokens, matched by the splits below, each of which sums to 8.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

mla_spec minicpm3_spec() {
    mla_spec s;
    s.arch = "minicpm3";
    s.absorbed = false;
    s.n_layer = 3;
    // This count has to follow n_layer; a test that changes the number of layers must set both.
    s.n_dense_lead = 3;   // every layer dense
    s.n_expert = 0;
    s.n_expert_used = 0;
    return s;
}

// Rotates the n values at v in NeoX pairs (i, i + n/2) for position p.
void rope_neox(double * v, size_t n, int32_t p) {
    for (size_t i = 0; i < n / 2; i++) {
        // For n = 4 the pairs are (0, 2) and (1, 3). The first turns by p radians and the second
        // by p * 10000^(-1/2) = 0.01 p. At p = 0 every angle is zero and the values stay as they
        // are.
        const double th = (double) p * std::pow(10000.0, -2.0 * (double) i / (double) n);
        // Both inputs are copied first because the first assignment overwrites v[i], which the
        // second still needs.
        const double a = v[i], b = v[i + n / 2];
        v[i] = a * std::cos(th) - b * std::sin(th);
        v[i + n / 2] = a * std::sin(th) + b * std::cos(th);
    }
}

// The whole minicpm3 decoder over one sequence at positions 0.. in double precision: logits per token.
std::vector<vecd> minicpm3_reference(const mla_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    // K is the width of one head's query or key, the unrotated part followed by the rotated one. L
    // is the width of the compressed key/value vector.
    const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, K = s.nope + s.n_rot, L = s.n_lora_kv;
    // The expanded key/value product holds one slice of this length per head: first the unrotated
    // key part, then the value.
    const size_t V = s.v_head, row = s.nope + s.v_head;
    // Scales each attention and feed-forward result before it joins the residual stream. With 3
    // layers it is 1.4 / 1.732, about 0.808.
    const double r = 1.4 / std::sqrt((double) s.n_layer);
    auto silu = [](double x) { return x / (1.0 + std::exp(-x)); };
    std::vector<vecd> x(n, vecd(E));
    for (size_t t = 0; t < n; t++) {
        for (size_t k = 0; k < E; k++) {
            x[t][k] = 12.0 * f.at("token_embd.weight")[(size_t) tokens[t] * E + k];
        }
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n, vecd(H * K)), v(n, vecd(H * V));
        for (size_t t = 0; t < n; t++) {
            const vecd h = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            // The query passes through a narrow middle: down through attn_q_a, normed there, then
            // up through attn_q_b to H * K values.
            q[t] = ref_matvec(f.at(p + "attn_q_b.weight"), ref_rms_norm(ref_matvec(f.at(p + "attn_q_a.weight"), h),
                                                                        f.at(p + "attn_q_a_norm.weight"), s.eps));
            // One product yields two things: the first L values are the compressed key/value
            // vector, the n_rot after them the rotated key part.
            vecd c = ref_matvec(f.at(p + "attn_kv_a_mqa.weight"), h);
            // The norm covers only the first L values; the rotated key part goes to the rope
            // without it.
            const vecd lat = ref_rms_norm(vecd(c.begin(), c.begin() + L), f.at(p + "attn_kv_a_norm.weight"), s.eps);
            // The rotated key part exists once per token and is copied to every head below. It is
            // turned here, outside the head loop, since inside it would be turned again for each
            // head.
            rope_neox(&c[L], s.n_rot, (int32_t) t);
            const vecd e = ref_matvec(f.at(p + "attn_kv_b.weight"), lat);
            for (size_t hh = 0; hh < H; hh++) {
                // Queries, unlike keys, have a rotated part of their own in each head, starting
                // nope values into that head's slice.
                rope_neox(&q[t][hh * K + s.nope], s.n_rot, (int32_t) t);
                for (size_t i = 0; i < s.nope; i++) {
                    k[t][hh * K + i] = e[hh * row + i];
                }
                for (size_t i = 0; i < s.n_rot; i++) {
                    k[t][hh * K + s.nope + i] = c[L + i];
                }
                for (size_t j = 0; j < V; j++) {
                    v[t][hh * V + j] = e[hh * row + s.nope + j];
                }
            }
        }
        // Queries, keys and values of all tokens are ready by now, which attention needs because
        // token t reads the keys and values of the tokens before it.
        std::vector<vecd> next(n);
        for (size_t t = 0; t < n; t++) {
            const vecd att = ref_causal_attention(q, k, v, t, H, K, V);
            const vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            vecd inp(E);
            for (size_t c = 0; c < E; c++) {
                // Only the attention result is scaled; the layer's input is added back unchanged.
                // The feed-forward step below does the same with inp.
                inp[c] = r * o[c] + x[t][c];
            }
            const vecd h = ref_rms_norm(inp, f.at(p + "ffn_norm.weight"), s.eps);
            vecd g = ref_matvec(f.at(p + "ffn_gate.weight"), h);
            const vecd u = ref_matvec(f.at(p + "ffn_up.weight"), h);
            for (size_t i = 0; i < g.size(); i++) {
                // Gated feed-forward: the activation applies to the gate branch alone, which then
                // multiplies the up branch value by value.
                g[i] = silu(g[i]) * u[i];
            }
            const vecd d = ref_matvec(f.at(p + "ffn_down.weight"), g);
            next[t].resize(E);
            for (size_t c = 0; c < E; c++) {
                next[t][c] = r * d[c] + inp[c];
            }
        }
        x = next;
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        vecd h = ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps);
        for (double & e : h) {
            // Here 256 / E multiplies the normed hidden state ahead of the output matrix; a width
            // of 64 would give a factor of 4.
            e *= 256.0 / (double) E;
        }
        logits.push_back(ref_matvec(f.at("output.weight"), h));
    }
    return logits;
}

}   // namespace

// One batch, split batches and token-by-token decoding all match the reference; the compressed
// key/value product keeps its callback name as spelled.
TEST(ArchMinicpm3, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    const mla_spec s = minicpm3_spec();
    const arch_fixture f = make_mla_fixture(s);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "minicpm3", &log);
    ASSERT_NE(model, nullptr) << log;
    const std::vector<vecd> ref = minicpm3_reference(s, f, TOKENS);
    // The last split decodes one token at a time, so every token after the first depends on cached
    // keys and values for its past.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (const auto & split : splits) {
        SCOPED_TRACE(split.size());
        arch_name_log names;
        arch_context_ptr ctx = make_arch_context(model.get(), names.options());
        ASSERT_NE(ctx, nullptr);
        const auto rows = decode_rows(ctx.get(), TOKENS, {}, split, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, ref), 2e-4);
        EXPECT_EQ(names.names.count("kv_pe_compresseed-0"), 1u);
        EXPECT_EQ(names.names.count("lmhead_scaling"), 1u);
        EXPECT_EQ(names.names.count("inp_scaled"), 1u);
    }
}

// The query rope starts after the unrotated part: at position 0 nothing turns, and at position 5
// the first nope values of every head leave the rotated query ("q_states") as they entered.
TEST(ArchMinicpm3, QueryRopeSkipsUnrotatedPart) {
    real_kv_cache_class kv;
    model_dir dir;
    const mla_spec s = minicpm3_spec();
    const arch_fixture f = make_mla_fixture(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "minicpm3-rope");
    ASSERT_NE(model, nullptr);
    arch_name_log names;
    // The same query before and after its rope, so the two can be compared value by value.
    names.watch = {"q-0", "q_states-0"};
    arch_context_ptr ctx = make_arch_context(model.get(), names.options());
    ASSERT_NE(ctx, nullptr);
    // Six tokens are the fewest that put one at position 5.
    ASSERT_EQ(decode_rows(ctx.get(), {4, 22, 9, 31, 0, 57}, {}, {6}, s.n_vocab).size(), 6u);
    const std::vector<float> & q = names.values["q-0"];
    const std::vector<float> & qr = names.values["q_states-0"];
    const size_t K = s.nope + s.n_rot;
    // The index arithmetic below assumes this layout: tokens outermost, then heads, then the K
    // values of one head.
    ASSERT_EQ(q.size(), 6 * s.n_head * K);
    ASSERT_EQ(qr.size(), q.size());
    size_t turned = 0;
    for (size_t t : {0, 5}) {
        for (size_t h = 0; h < s.n_head; h++) {
            for (size_t i = 0; i < K; i++) {
                const size_t at = (t * s.n_head + h) * K + i;
                if (t == 0 || i < s.nope) {
                    // Equality is exact because these values are either turned by a zero angle or
                    // not touched by the rope at all.
                    EXPECT_EQ(qr[at], q[at]) << t << " " << h << " " << i;
                } else {
                    // Changes are counted, not demanded of each value, because the slower pairs
                    // turn by small angles and a value could round back to itself.
                    turned += qr[at] != q[at];
                }
            }
        }
    }
    // Token 5 has n_head * n_rot rotated values, and more than half of them must differ. This
    // catches a rope that was skipped, which the equality checks alone would let through.
    EXPECT_GT(turned, s.n_head * s.n_rot / 2);
}

namespace {

// One set of file keys. Zero can mark an absent key because no case needs a real scale of zero.
struct minicpm_row {
    const char * what;
    float embedding;   // 0: key absent
    float residual;
    float logit;
};

}   // namespace

// minicpm: without the keys embedding 12, residual 1.4/sqrt(n_layer) and logit divisor 256/n_embd;
// each key present replaces only its own value; the logits follow Granite's graph with those values.
TEST(ArchMinicpm, ScaleDefaultsAndOverrides) {
    real_kv_cache_class kv;
    model_dir dir;
    const minicpm_row rows[] = {
        {"defaults", 0.0f, 0.0f, 0.0f}, {"embedding", 2.0f, 0.0f, 0.0f}, {"residual", 0.0f, 0.5f, 0.0f},
        {"logit", 0.0f, 0.0f, 3.0f},    {"all", 1.5f, 0.25f, 0.5f},
    };
    for (const minicpm_row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_spec s;
        s.arch = "minicpm";
        s.n_layer = 3;
        const float def_res = 1.4f / std::sqrt(3.0f);
        const float def_logit = 256.0f / (float) s.n_embd;
        // The spec receives the values that should take effect, defaults included, and drives the
        // reference. The file gets only the keys a case names, so the loader has to arrive at the
        // remaining defaults itself.
        s.embd_mult = r.embedding != 0.0f ? r.embedding : 12.0f;
        s.residual_mult = r.residual != 0.0f ? r.residual : def_res;
        s.logit_div = r.logit != 0.0f ? r.logit : def_logit;
        arch_fixture f = make_arch_fixture(s);
        if (r.embedding != 0.0f) {
            f.w.add_f32("minicpm.embedding_scale", r.embedding);
        }
        if (r.residual != 0.0f) {
            f.w.add_f32("minicpm.residual_scale", r.residual);
        }
        if (r.logit != 0.0f) {
            f.w.add_f32("minicpm.logit_scale", r.logit);
        }
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "minicpm", &log);
        ASSERT_NE(model, nullptr) << log;
        // These comparisons allow a few units in the last place, so a default computed in a
        // slightly different order still matches.
        EXPECT_FLOAT_EQ(model->hparams.f_embedding_scale, s.embd_mult);
        EXPECT_FLOAT_EQ(model->hparams.f_residual_scale, s.residual_mult);
        EXPECT_FLOAT_EQ(model->hparams.f_logit_scale, s.logit_div);
        EXPECT_TRUE(model->hparams.rope_finetuned);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        // The split makes the second batch of five read the cache left by the first three tokens.
        const auto rows_out = decode_rows(ctx.get(), TOKENS, {}, {3, 5}, s.n_vocab);
        EXPECT_LT(max_abs_diff(rows_out, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
                  2e-4);
    }
}

// Size labels by layer count for both architectures.
TEST(ArchMinicpm, SizeLabels) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        uint32_t n_layer;
        const char * label;
    };
    // 40 and 52 layers have labels and 3 has none. The narrow widths keep these deep files small.
    for (const row & r : {row{40, "2B"}, row{52, "1B"}, row{3, "?B"}}) {
        arch_spec s;
        s.arch = "minicpm";
        s.n_layer = r.n_layer;
        s.n_embd = 16;
        s.n_ff = 16;
        arch_model_ptr model = load_arch_fixture_quiet(make_arch_fixture(s), dir, "minicpm-label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label) << r.n_layer;
    }
    for (const row & r : {row{62, "4B"}, row{3, "?B"}}) {
        mla_spec s = minicpm3_spec();
        s.n_layer = r.n_layer;
        // Raised together with the layer count so that all 62 layers stay dense.
        s.n_dense_lead = r.n_layer;
        s.n_embd = 16;
        s.n_ff = 16;
        arch_model_ptr model = load_arch_fixture_quiet(make_mla_fixture(s), dir, "minicpm3-label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label) << r.n_layer;
    }
}
