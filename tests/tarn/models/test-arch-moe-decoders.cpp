// The mixture-of-experts decoders (olmoe, maple, minimax-m2, gpt-oss, maion-coder) against the
// scalar reference, batch-split invariance, the routing they ask of the expert block, their
// layer patterns, next-n hidden states and load rules.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/lfm/lfm.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// A spec and the keys the architecture needs beyond the common ones.
struct variant {
    arch_desc s;
    std::function<void(arch_fixture &, const arch_desc &)> keys;
};

void add_pattern(arch_fixture & f, const std::string & arch, const std::vector<bool> & layers) {
    f.w.add_arr(arch + ".attention.sliding_window_pattern", layers);
}

variant make_variant(const std::string & arch, int gating = 2) {
    variant v;
    arch_desc & s = v.s;
    s.arch = arch;
    s.neox = true;
    s.n_expert = 4;
    s.n_expert_used = 2;
    if (arch == "olmoe") {
        s.n_head_kv = s.n_head;
        s.qk_norm = arch_desc::QK_NORM_FULL;
        s.moe_norm_w = false;
    } else if (arch == "minimax-m2") {
        s.qk_norm = arch_desc::QK_NORM_FULL;
        s.n_ff_exp = s.n_ff;   // the expert weights follow "feed_forward_length"
        s.sel_bias = true;
        s.moe_gating = gating;
        v.keys = [gating](arch_fixture & f, const arch_desc &) {
            f.w.add_u32("minimax-m2.expert_gating_func", (uint32_t) gating);
        };
    } else if (arch == "maple") {
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
        s.n_ff_exp = 16;
        s.n_swa = 2;
        s.swa_layer = {true, false};
        s.rope_swa_only = true;
        s.clamp_exp = {0.0f, 0.3f};
        v.keys = [](arch_fixture & f, const arch_desc & s) {
            f.w.add_u32("maple.attention.sliding_window", s.n_swa);
            if (!s.swa_layer.empty()) {
                add_pattern(f, "maple", s.swa_layer);
            }
            f.w.add_arr("maple.swiglu_clamp_exp", s.clamp_exp);
        };
    } else if (arch == "gpt-oss") {
        s.n_ff_exp = 16;
        s.n_swa = 2;
        s.swa_layer = {true, false};
        s.attn_sinks = true;
        s.attn_out_bias = true;
        s.router_bias = true;
        s.expert_bias = true;
        s.expert_bias_scale = 12.0f;   // gate and up values beyond +-7
        s.swiglu_oai = true;
        s.moe_gating = 3;
        s.moe_norm_w = false;
        s.ffn_norm_name = "post_attention_norm";
        v.keys = [](arch_fixture & f, const arch_desc & s) {
            f.w.add_u32("gpt-oss.attention.sliding_window", s.n_swa);
        };
    } else if (arch == "maion-coder") {
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
        s.post_norms = true;
        s.moe_step = 2;
        s.n_lat = 16;
        s.n_ff_exp = 12;
        s.n_swa = 2;
        s.swa_layer = {true, false};
        s.rope_swa_only = true;
        v.keys = [](arch_fixture & f, const arch_desc & s) {
            f.w.add_u32("maion-coder.interleave_moe_layer_step", s.moe_step);
            f.w.add_u32("maion-coder.moe_latent_size", s.n_lat);
            f.w.add_u32("maion-coder.attention.sliding_window", s.n_swa);
            add_pattern(f, "maion-coder", s.swa_layer);
        };
    }
    return v;
}

arch_fixture fixture_of(const variant & v) {
    arch_fixture f = make_arch_fixture(v.s);
    if (v.keys) {
        v.keys(f, v.s);
    }
    return f;
}

const char * const ARCHS[] = {"olmoe", "maple", "minimax-m2", "gpt-oss", "maion-coder"};

}   // namespace

// Every member equals the reference; 8 tokens at once give the logits of 3 + 5 and of 8
// single-token decodes (the windowed layers see 2 tokens).
TEST(ArchMoeDecoders, ReferenceAndBatchSplitInvariance) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : ARCHS) {
        SCOPED_TRACE(arch);
        const variant v = make_variant(arch);
        const arch_fixture f = fixture_of(v);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, v.s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4);
    }
}

// What distinguishes a member really matters: the reference without it gives other logits.
TEST(ArchMoeDecoders, DistinctiveShapesMatter) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * arch;
        const char * what;
        std::function<void(arch_desc &)> drop;
    };
    const row rows[] = {
        {"gpt-oss", "sinks", [](arch_desc & s) { s.attn_sinks = false; }},
        {"gpt-oss", "window", [](arch_desc & s) { s.swa_layer = {}; }},
        {"maple", "clamp",
         [](arch_desc & s) {
             s.clamp_exp = {0.0f, 0.0f};
         }},
        {"maple", "unroped global layer", [](arch_desc & s) { s.rope_swa_only = false; }},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + ": " + r.what);
        const variant v = make_variant(r.arch);
        const arch_fixture f = fixture_of(v);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.arch);
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        arch_desc other = v.s;
        r.drop(other);
        EXPECT_GT(max_abs_diff(got, arch_reference(other, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
                  1e-3);
    }
}

// gpt-oss experts see gate and up values beyond +-7, which SwiGLU-OAI limits (the reference
// equality above then covers the limited form).
TEST(ArchMoeDecoders, GptOssExpertValuesExceedTheLimit) {
    real_kv_cache_class kv;
    model_dir dir;
    const variant v = make_variant("gpt-oss");
    arch_model_ptr model = load_arch_fixture_quiet(fixture_of(v), dir, "gpt-oss-limits");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    log.watch = {"ffn_moe_gate_biased-0", "ffn_moe_up_biased-0"};
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab).size(), TOKENS.size());
    for (const char * name : {"ffn_moe_gate_biased-0", "ffn_moe_up_biased-0"}) {
        const std::vector<float> & vals = log.values[name];
        ASSERT_FALSE(vals.empty()) << name;
        EXPECT_GT(*std::max_element(vals.begin(), vals.end()), 7.0f) << name;
        EXPECT_LT(*std::min_element(vals.begin(), vals.end()), -7.0f) << name;
    }
    EXPECT_EQ(log.names.count("ffn_moe_swiglu_oai-0"), 1u);
}

// maple names its expert activation by the layer's limit: 0 plain, 7.0 limited (values clamped
// to the limit match the reference).
TEST(ArchMoeDecoders, MapleClampSelectsTheLimitedForm) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("maple");
    v.s.clamp_exp = {0.0f, 7.0f};
    const arch_fixture f = fixture_of(v);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "maple-clamp");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.swiglu_clamp_exp[0], 0.0f);
    EXPECT_EQ(model->hparams.swiglu_clamp_exp[1], 7.0f);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    EXPECT_EQ(log.names.count("ffn_moe_swiglu-0"), 1u);
    EXPECT_EQ(log.names.count("ffn_moe_swiglu_limited-0"), 0u);
    EXPECT_EQ(log.names.count("ffn_moe_swiglu_limited-1"), 1u);
    EXPECT_EQ(log.names.count("ffn_moe_swiglu-1"), 0u);
    EXPECT_LT(max_abs_diff(got, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 2e-4);
}

// The experts the graph chooses (the first n_expert_used entries of each token's ranking) and
// the layer result equal the scalar router for the gating functions and weight rules the
// members pass: softmax with and without weight normalisation, sigmoid and square-root softplus
// with a selection bias, softmax over the chosen logits with a router bias.
TEST(ArchMoeDecoders, RoutingEqualsScalarRouter) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * arch;
        int gating;
    };
    for (const row & r : {row{"minimax-m2", 1}, row{"minimax-m2", 2}, row{"minimax-m2", 3}, row{"minimax-m2", 4},
                          row{"olmoe", 1}, row{"maple", 1}, row{"gpt-oss", 3}}) {
        SCOPED_TRACE(std::string(r.arch) + " gating " + std::to_string(r.gating));
        variant v = make_variant(r.arch, r.gating);
        v.s.router_scale = 8.0f;   // well separated logits: no near ties in the ranking
        const arch_fixture f = fixture_of(v);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string(r.arch) + "-route");
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        const uint32_t il = v.s.n_layer - 1;
        log.watch = {"ffn_moe_argsort-" + std::to_string(il)};
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        const std::vector<int32_t> toks = {4, 22, 9};
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t i = 0; i < toks.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, toks[i]);
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        arch_reference ref(v.s, f);
        const arch_ref_out out = ref.run(toks, positions_from(0, toks.size()));
        // the reference records layer by layer, each layer token by token
        const std::vector<float> & rank = log.values["ffn_moe_argsort-" + std::to_string(il)];
        ASSERT_EQ(rank.size(), (size_t) v.s.n_expert * toks.size());
        ASSERT_EQ(ref.chosen.size(), (size_t) v.s.n_layer * toks.size());
        for (size_t t = 0; t < toks.size(); t++) {
            const std::vector<size_t> & want = ref.chosen[il * toks.size() + t];
            for (size_t k = 0; k < v.s.n_expert_used; k++) {
                EXPECT_EQ((size_t) rank[t * v.s.n_expert + k], want[k]) << "token " << t << " slot " << k;
            }
        }
        std::vector<std::vector<float>> got;
        for (size_t t = 0; t < toks.size(); t++) {
            const float * l = tarn_get_logits_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(l, nullptr);
            got.emplace_back(l, l + v.s.n_vocab);
        }
        EXPECT_LT(max_abs_diff(got, out.logits), 5e-4);
    }
}

// Which layers use the window and which rotate.
TEST(ArchMoeDecoders, LayerPatterns) {
    model_dir dir;
    // gpt-oss: even layers windowed by default; a period of 3 makes 2, 5, 8 global
    for (uint32_t period : {0u, 3u}) {
        SCOPED_TRACE(period);
        variant v = make_variant("gpt-oss");
        v.s.n_layer = 9;
        arch_fixture f = fixture_of(v);
        if (period != 0) {
            f.w.add_u32("gpt-oss.attention.sliding_window_pattern", period);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "gpt-oss-pattern", &errors);
        ASSERT_NE(m, nullptr) << errors;
        for (uint32_t il = 0; il < 9; il++) {
            const bool global = period == 0 ? il % 2 == 1 : il % 3 == 2;
            EXPECT_EQ(m->hparams.is_swa(il), !global) << il;
            EXPECT_TRUE(m->hparams.has_rope(il)) << il;
        }
    }
    // maple and maion-coder rotate only their windowed layers; maion-coder with step 2 has
    // experts on layers 1 and 3
    for (const char * arch : {"maple", "maion-coder"}) {
        SCOPED_TRACE(arch);
        variant v = make_variant(arch);
        v.s.n_layer = 4;
        v.s.swa_layer = {true, false, true, true};
        v.s.clamp_exp = {0.0f, 0.0f, 0.0f, 0.0f};
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(fixture_of(v), dir, std::string(arch) + "-pattern", &errors);
        ASSERT_NE(m, nullptr) << errors;
        for (uint32_t il = 0; il < 4; il++) {
            EXPECT_EQ(m->hparams.is_swa(il), (bool) v.s.swa_layer[il]) << il;
            EXPECT_EQ(m->hparams.has_rope(il), (bool) v.s.swa_layer[il]) << il;
            if (std::string(arch) == "maion-coder") {
                EXPECT_EQ(m->layers[il].ffn_gate_inp != nullptr, il % 2 == 1) << il;
                EXPECT_EQ(m->layers[il].ffn_gate != nullptr, il % 2 == 0) << il;
            }
        }
    }
}

// gpt-oss keeps the last layer's output (before the output norm) as the next-n hidden state:
// with next-n output on and unmasked every token has a row, while logits cover the output rows.
TEST(ArchMoeDecoders, GptOssNextnHiddenState) {
    real_kv_cache_class kv;
    model_dir dir;
    const variant v = make_variant("gpt-oss");
    const arch_fixture f = fixture_of(v);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "gpt-oss-nextn");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    tarn_set_embeddings_nextn(ctx.get(), true, false);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, i == 2 || i == 7);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    const arch_ref_out ref = arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    std::vector<std::vector<float>> rows;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        const float * h = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
        ASSERT_NE(h, nullptr) << t;
        rows.emplace_back(h, h + v.s.n_embd);
    }
    EXPECT_LT(max_abs_diff(rows, ref.hidden), 2e-4);
    const int last = (int) v.s.n_layer - 1;
    EXPECT_EQ(log.shapes["ffn_inp-" + std::to_string(last)][1], 8);
    EXPECT_EQ(log.shapes["result_output"][1], 2);
    const float * l = tarn_get_logits_ith(ctx.get(), 7);
    ASSERT_NE(l, nullptr);
    EXPECT_LT(max_abs_diff({std::vector<float>(l, l + v.s.n_vocab)}, std::vector<std::vector<double>>{ref.logits[7]}),
              2e-4);
    // masked: the last layer keeps only the output rows again
    tarn_set_embeddings_nextn(ctx.get(), true, true);
    tarn_memory_clear(tarn_get_memory(ctx.get()), true);
    log.shapes.clear();
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    EXPECT_EQ(log.shapes["ffn_inp-" + std::to_string(last)][1], 2);
}

// Size labels, and the load errors in the order the loaders check them.
TEST(ArchMoeDecoders, LoadTable) {
    model_dir dir;
    struct label_row {
        const char * arch;
        uint32_t n_layer;
        const char * label;
    };
    for (const label_row & r :
         {label_row{"olmoe", 16, "A1.7B"}, label_row{"olmoe", 15, "?B"}, label_row{"maple", 24, "20B"},
          label_row{"maple", 2, "?B"}, label_row{"gpt-oss", 24, "20B"}, label_row{"gpt-oss", 36, "120B"},
          label_row{"gpt-oss", 2, "?B"}, label_row{"minimax-m2", 2, "?B"}, label_row{"maion-coder", 2, "?B"}}) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        variant v = make_variant(r.arch);
        v.s.n_layer = r.n_layer;
        v.s.n_embd = 8;
        v.s.n_head = 2;
        v.s.n_head_kv = 2;
        v.s.n_ff = 8;
        v.s.n_ff_exp = 8;
        v.s.n_lat = v.s.n_lat != 0 ? 4 : 0;
        v.s.swa_layer.assign(r.n_layer, true);
        v.s.clamp_exp.assign(r.n_layer, 0.0f);
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(fixture_of(v), dir, "label", &errors);
        ASSERT_NE(m, nullptr) << errors;
        EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
    }

    // Each row changes the arch_desc settings and then the file's keys; the first error of the load is named.
    struct error_row {
        const char * arch;
        std::function<void(variant &)> spec;
        std::function<void(arch_fixture &)> keys;
        std::string error;
    };
    // the base loader wants some layer to use experts: layer 0 alone uses none here
    auto counts = [](const std::string & a, uint32_t n, uint32_t used0) {
        return [a, n, used0](arch_fixture & f) {
            f.w.add_u32(a + ".expert_count", n);
            f.w.add_arr(a + ".expert_used_count", std::vector<uint32_t>{used0, n == 0 ? 0u : 2u});
            f.w.add_u32(a + ".expert_feed_forward_length", 16);
        };
    };
    auto no_counts = [](variant & v) { v.s.write_moe_keys = false; };
    const error_row rows[] = {
        // maple checks its experts before any layer weight, the expert count first
        {"maple", no_counts, counts("maple", 0, 0), "n_expert must be > 0 for Maple"},
        {"maple", no_counts, counts("maple", 4, 0), "n_expert_used must be > 0 for Maple"},
        {"olmoe", no_counts, counts("olmoe", 4, 0), "n_expert_used must be > 0"},
        // a single number is no pattern
        {"maple", [](variant & v) { v.s.swa_layer = {}; },
         [](arch_fixture & f) { f.w.add_u32("maple.attention.sliding_window_pattern", 2); },
         "array key not found in model: maple.attention.sliding_window_pattern"},
        {"maion-coder", [](variant & v) { v.s.n_lat = 0; }, nullptr,
         "maion-coder requires a positive MoE layer step, latent size and expert count"},
        {"maion-coder", [](variant & v) { v.s.swa_layer = {true}; }, nullptr,
         "maion-coder requires a positive sliding window and a sliding window pattern for each layer"},
        {"maion-coder", [](variant & v) { v.s.n_swa = 0; }, nullptr,
         "maion-coder requires a positive sliding window and a sliding window pattern for each layer"},
        // the experts are sized by "feed_forward_length", not by the expert width
        {"minimax-m2", [](variant & v) { v.s.n_ff_exp = 16; }, nullptr, "blk.0.ffn_gate_exps.weight"},
        // a file without a gating function would load a block that cannot run
        {"minimax-m2", [](variant & v) { v.keys = nullptr; }, nullptr, "minimax-m2.expert_gating_func"},
    };
    for (const error_row & r : rows) {
        SCOPED_TRACE(r.error);
        variant v = make_variant(r.arch);
        r.spec(v);
        arch_fixture f = fixture_of(v);
        if (r.keys) {
            r.keys(f);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "error", &errors);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
    }
}

namespace {

// An lfm2moe file of 4 layers: layers without KV heads (0, 1, 3) are short convolutions, the
// first `dense` layers have dense feed-forward blocks, the others experts.
arch_fixture lfm2moe_file(uint32_t dense, bool gating_key) {
    const int64_t E = 16, V = 32, F = 24, FX = 8, X = 4, L = 3, HD = 8;
    const std::vector<uint32_t> kv_heads = {0, 0, 1, 0};
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "lfm2moe";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", (uint32_t) E);
    w.add_u32(a + ".block_count", 4);
    w.add_u32(a + ".attention.head_count", 2);
    w.add_arr(a + ".attention.head_count_kv", kv_heads);
    w.add_u32(a + ".feed_forward_length", (uint32_t) F);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) FX);
    w.add_u32(a + ".expert_count", (uint32_t) X);
    w.add_u32(a + ".expert_used_count", 2);
    w.add_u32(a + ".shortconv.l_cache", (uint32_t) L);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32(a + ".leading_dense_block_count", dense);
    if (gating_key) {
        w.add_u32(a + ".expert_gating_func", 2);
    }
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (int64_t i = 0; i < V; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
    auto t = [&](const std::string & name, std::vector<int64_t> ne) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, std::vector<float>((size_t) n, 0.5f));
    };
    t("token_embd.weight", {E, V});
    t("token_embd_norm.weight", {E});
    for (uint32_t il = 0; il < 4; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        t(p + "ffn_norm.weight", {E});
        t(p + "attn_norm.weight", {E});
        if (il < dense) {
            t(p + "ffn_gate.weight", {E, F});
            t(p + "ffn_up.weight", {E, F});
            t(p + "ffn_down.weight", {F, E});
        } else {
            t(p + "ffn_gate_inp.weight", {E, X});
            t(p + "ffn_gate_exps.weight", {E, FX, X});
            t(p + "ffn_up_exps.weight", {E, FX, X});
            t(p + "ffn_down_exps.weight", {FX, E, X});
            t(p + "exp_probs_b.bias", {X});
        }
        if (kv_heads[il] == 0) {
            t(p + "shortconv.conv.weight", {L, E});
            t(p + "shortconv.in_proj.weight", {E, 3 * E});
            t(p + "shortconv.out_proj.weight", {E, E});
        } else {
            t(p + "attn_q_norm.weight", {HD});
            t(p + "attn_k_norm.weight", {HD});
            t(p + "attn_q.weight", {E, E});
            t(p + "attn_k.weight", {E, HD});
            t(p + "attn_v.weight", {E, HD});
            t(p + "attn_output.weight", {E, E});
        }
    }
    return f;
}

}   // namespace

// lfm2moe: 2 leading dense layers, then experts; layers with 0 KV heads are short convolutions;
// the head falls back to the token embeddings; the gating function key is required; it decodes
// through the lfm2 graph.
TEST(ArchMoeDecoders, Lfm2moeLayerPattern) {
    model_dir dir;
    std::string errors;
    arch_model_ptr m = load_arch_fixture_quiet(lfm2moe_file(2, true), dir, "lfm2moe", &errors);
    ASSERT_NE(m, nullptr) << errors;
    const auto * lm = dynamic_cast<const tarn_model_lfm2moe *>(m.get());
    ASSERT_NE(lm, nullptr);
    EXPECT_EQ(m->hparams.n_layer_dense_lead, 2u);
    EXPECT_EQ(m->hparams.expert_gating_func, 2u);
    EXPECT_STREQ(tarn_model_type_name(m->type), "?B");
    EXPECT_STREQ(nabla_get_name(m->output), "token_embd.weight");
    EXPECT_STREQ(nabla_get_name(m->output_norm), "token_embd_norm.weight");
    for (uint32_t il = 0; il < 4; il++) {
        SCOPED_TRACE(il);
        const bool conv = il != 2;
        EXPECT_EQ(m->hparams.is_recr(il), conv);
        EXPECT_EQ(lm->shortconv[il].conv != nullptr, conv);
        EXPECT_EQ(m->layers[il].wq != nullptr, !conv);
        EXPECT_EQ(m->layers[il].ffn_gate != nullptr, il < 2);
        EXPECT_EQ(m->layers[il].ffn_gate_inp != nullptr, il >= 2);
        EXPECT_EQ(lm->exp_probs_b[il] != nullptr, il >= 2);
    }
    // the lfm2 graph runs it, selection bias included, and splitting the batch changes nothing
    const std::vector<int32_t> tokens = {1, 5, 9, 2, 7};
    std::vector<std::vector<float>> runs[2];
    const std::vector<size_t> splits[2] = {{5}, {2, 3}};
    for (int k = 0; k < 2; k++) {
        arch_context_ptr ctx = make_arch_context(m.get());
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), tokens, {}, splits[k], 32);
        ASSERT_EQ(runs[k].size(), tokens.size());
    }
    for (const auto & row : runs[0]) {
        for (float v : row) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    errors.clear();
    EXPECT_EQ(load_arch_fixture_quiet(lfm2moe_file(2, false), dir, "lfm2moe-nogating", &errors), nullptr);
    EXPECT_NE(errors.find("key not found in model: lfm2moe.expert_gating_func"), std::string::npos) << errors;
}
