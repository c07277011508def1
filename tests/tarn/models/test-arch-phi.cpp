// The Phi decoders against the scalar reference (parallel residual with partial rotary and a
// biased head; fused SwiGLU with long/short rope factors), batch-split invariance, their load
// rules and the disabled sliding window.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/phi/phi.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

arch_desc phi_spec(const std::string & arch) {
    arch_desc s;
    s.arch = arch;
    s.neox = true;
    if (arch == "phi2") {
        // head size 8, only 4 dimensions rotate
        s.n_head_kv = s.n_head;
        s.layer_norm = true;
        s.norm_bias = true;
        s.parallel_residual = true;
        s.n_rot = 4;
        s.qkv_bias = true;
        s.attn_out_bias = true;
        s.gelu_ffn = true;
        s.ffn_bias = true;
        s.output_bias = true;
    } else {
        s.n_head_kv = s.n_head;
        s.fused_up = true;
    }
    return s;
}

// Logits of TOKENS decoded as one batch, as 3 + 5 and one at a time.
void expect_reference_and_splits(const arch_desc & s, const arch_fixture & f, tarn_model * model, double tol,
                                 const std::vector<double> & freq_factors = {}, uint32_t n_ctx = 64) {
    std::vector<std::vector<float>> runs[3];
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int k = 0; k < 3; k++) {
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        arch_context_ptr ctx = make_arch_context(model, o);
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    arch_reference ref(s, f);
    ref.freq_factors = freq_factors;
    EXPECT_LT(max_abs_diff(runs[0], ref.run(TOKENS, positions_from(0, TOKENS.size())).logits), tol);
}

}   // namespace

// Both decoders equal the reference and do not depend on how the tokens are split into batches.
TEST(ArchPhi, ReferenceAndBatchSplitInvariance) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"phi2", "phi3"}) {
        SCOPED_TRACE(arch);
        const arch_desc s = phi_spec(arch);
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        // phi2's GELU runs through a half-precision table
        expect_reference_and_splits(s, f, model.get(), std::string(arch) == "phi2" ? 5e-3 : 1e-4);
    }
}

// phi2 rotates only n_rot dimensions of each head: a reference rotating the whole head differs.
TEST(ArchPhi, Phi2PartialRotaryDiffersFromFullRotation) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = phi_spec("phi2");
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "phi2-rot");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_rot(0), 4u);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    arch_desc full = s;
    full.n_rot = 0;
    const auto ref_full = arch_reference(full, f).run(TOKENS, positions_from(0, TOKENS.size()));
    EXPECT_GT(max_abs_diff(got, ref_full.logits), 1e-2);
}

// phi2's head adds its bias after a tensor named "result_output_no_bias"; phi3 without "output"
// ties the head to the token embeddings and names no such tensor.
TEST(ArchPhi, OutputBiasAndTiedHead) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        const arch_desc s = phi_spec("phi2");
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "phi2-head");
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        log.watch = {"result_output_no_bias", "result_output"};
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), {4, 9}, {}, {2}, s.n_vocab).size(), 2u);
        const std::vector<float> & nb = log.values["result_output_no_bias"];
        const std::vector<float> & wb = log.values["result_output"];
        ASSERT_EQ(nb.size(), (size_t) 2 * s.n_vocab);
        ASSERT_EQ(wb.size(), nb.size());
        const std::vector<float> & bias = f.at("output.bias");
        for (size_t i = 0; i < nb.size(); i++) {
            EXPECT_NEAR(wb[i] - nb[i], bias[i % s.n_vocab], 1e-5) << i;
        }
    }
    {
        arch_desc s = phi_spec("phi3");
        s.tied_output = true;
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "phi3-tied");
        ASSERT_NE(model, nullptr);
        EXPECT_STREQ(nabla_get_name(model->output), "token_embd.weight");
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        EXPECT_EQ(log.names.count("result_output_no_bias"), 0u);
        EXPECT_EQ(log.names.count("result_output"), 1u);
        EXPECT_LT(max_abs_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }
}

// phi3's fused up projection holds the gate rows first: swapping the halves in the reference
// gives other logits, so the order is what the graph follows.
TEST(ArchPhi, Phi3GateRowsComeFirst) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = phi_spec("phi3");
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "phi3-gate");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->layers[0].ffn_up->ne[1], 2 * (int64_t) s.n_ff);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    EXPECT_LT(max_abs_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    arch_fixture swapped = make_arch_fixture(s);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        std::vector<float> & up = swapped.weights["blk." + std::to_string(il) + ".ffn_up.weight"];
        std::rotate(up.begin(), up.begin() + (ptrdiff_t) (up.size() / 2), up.end());
    }
    EXPECT_GT(max_abs_diff(got, arch_reference(s, swapped).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-3);
}

// A context longer than the trained one rotates with the long factors, a shorter one with the
// short factors.
TEST(ArchPhi, Phi3LongAndShortRopeFactors) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s = phi_spec("phi3");
    s.n_ctx_train = 300;   // contexts are at least 256 cells
    arch_fixture f = make_arch_fixture(s);
    const size_t n_half = s.head_dim() / 2;
    std::vector<float> lng(n_half), sht(n_half);
    for (size_t i = 0; i < n_half; i++) {
        lng[i] = 1.0f + 3.0f * (float) i;
        sht[i] = 1.0f + 0.5f * (float) i;
    }
    f.w.add_tensor_from_f32("rope_factors_long.weight", NABLA_TYPE_F32, {(int64_t) n_half}, lng);
    f.w.add_tensor_from_f32("rope_factors_short.weight", NABLA_TYPE_F32, {(int64_t) n_half}, sht);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "phi3-factors");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->layers[1].rope_long, nullptr);
    EXPECT_STREQ(nabla_get_name(model->layers[1].rope_long), "rope_factors_long.weight");
    for (uint32_t n_ctx : {256u, 512u}) {
        SCOPED_TRACE(n_ctx);
        const std::vector<float> & use = n_ctx > s.n_ctx_train ? lng : sht;
        const std::vector<float> & other = n_ctx > s.n_ctx_train ? sht : lng;
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        arch_reference ref(s, f);
        ref.freq_factors.assign(use.begin(), use.end());
        EXPECT_LT(max_abs_diff(got, ref.run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
        ref.freq_factors.assign(other.begin(), other.end());
        EXPECT_GT(max_abs_diff(got, ref.run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }
}

// A declared window is disabled: one warning pointing at this project's notes, no window left,
// and the plain-cache graph runs (equal to the full-attention reference beyond the window).
TEST(ArchPhi, Phi3SlidingWindowIsDisabled) {
    real_kv_cache_class kv;
    model_dir dir;
    // a 2-token window would change the logits of 8 tokens if it were honoured
    for (uint32_t window : {2047u, 2u}) {
        SCOPED_TRACE(window);
        arch_desc s = phi_spec("phi3");
        arch_fixture f = make_arch_fixture(s);
        f.w.add_u32("phi3.attention.sliding_window", window);
        tarn_log_capture logs;
        arch_model_ptr model = load_arch_fixture(f, dir, "phi3-swa");
        ASSERT_NE(model, nullptr);
        int count = 0;
        for (const std::string & w : logs.warnings()) {
            if (w.find("Phi SWA is currently disabled") != std::string::npos) {
                count++;
                EXPECT_EQ(w.rfind("load_arch_hparams: ", 0), 0u) << w;
                EXPECT_NE(w.find("(see docs/"), std::string::npos) << w;
                EXPECT_EQ(w.find("http"), std::string::npos) << w;
            }
        }
        EXPECT_EQ(count, 1);
        EXPECT_EQ(model->hparams.n_swa, 0u);
        EXPECT_EQ(model->hparams.swa_type, (uint32_t) TARN_SWA_TYPE_NONE);
        EXPECT_FALSE(model->hparams.is_swa_any());
        const auto * phi3 = dynamic_cast<const tarn_model_phi3 *>(model.get());
        ASSERT_NE(phi3, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }
    {
        // without the key nothing is logged
        const arch_desc s = phi_spec("phi3");
        tarn_log_capture logs;
        arch_model_ptr model = load_arch_fixture(make_arch_fixture(s), dir, "phi3-noswa");
        ASSERT_NE(model, nullptr);
        EXPECT_FALSE(logs.contains("Phi SWA"));
    }
}

// Size labels by layer count, and the epsilon key each loader requires.
TEST(ArchPhi, LoadTable) {
    model_dir dir;
    struct row {
        const char * arch;
        uint32_t n_layer;
        const char * label;
    };
    for (const row & r : {row{"phi2", 24, "1B"}, row{"phi2", 32, "3B"}, row{"phi2", 40, "?B"}, row{"phi3", 24, "1B"},
                          row{"phi3", 32, "3B"}, row{"phi3", 40, "14B"}, row{"phi3", 3, "?B"}}) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        arch_desc s = phi_spec(r.arch);
        s.n_layer = r.n_layer;
        s.n_embd = 8;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.n_ff = 8;
        s.n_rot = r.arch == std::string("phi2") ? 2 : 0;
        arch_model_ptr m = load_arch_fixture_quiet(make_arch_fixture(s), dir, "label");
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
    }
    // each loader requires its own epsilon key: the other kind is a missing key
    for (const char * arch : {"phi2", "phi3"}) {
        SCOPED_TRACE(arch);
        arch_desc s = phi_spec(arch);
        s.layer_norm = !s.layer_norm;
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(make_arch_fixture(s), dir, "eps", &errors);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(errors.find("key not found in model: " + std::string(arch) + ".attention.layer_norm"),
                  std::string::npos)
            << errors;
    }
    // phi2 has no tied fallback and needs its output bias
    for (bool tied : {true, false}) {
        arch_desc s = phi_spec("phi2");
        s.tied_output = tied;
        s.output_bias = tied;
        EXPECT_EQ(load_arch_fixture_quiet(make_arch_fixture(s), dir, "phi2-head"), nullptr) << tied;
    }
}
