// The "laguna" expert decoder against the scalar reference (softplus attention gate per head or
// per element, per-head Q/K norms, window pattern, dense leading layer, shared expert), with
// batch-split invariance, its rope settings and load checks.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/experts/experts.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

arch_spec laguna_spec(bool per_element, bool window) {
    arch_spec s;
    s.arch = "laguna";
    s.n_layer = 4;
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.head_gate = true;
    s.head_gate_softplus = true;
    s.head_gate_elem = per_element;
    if (window) {
        s.n_swa = 3;
        s.swa_layer = {false, true, true, true};   // no pattern key: layers 0, 4, 8, ... attend fully
    }
    s.n_dense_lead = 1;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 24;
    s.shexp_plain = true;
    s.sel_bias = true;
    s.moe_gating = 2;   // no gating key: sigmoid
    s.moe_norm_w = false;
    return s;
}

arch_fixture laguna_file(const arch_spec & s) {
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("laguna.leading_dense_block_count", s.n_dense_lead);
    if (s.n_swa != 0) {
        f.w.add_u32("laguna.attention.sliding_window", s.n_swa);
    }
    return f;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Per-head and per-element gates, with and without a window, equal the reference; one micro-batch,
// 3 + 5 and token by token agree.
TEST(ArchLaguna, ReferenceAndBatchSplitInvariance) {
    model_dir dir;
    for (bool per_element : {false, true}) {
        for (bool window : {false, true}) {
            SCOPED_TRACE(std::string(per_element ? "per element" : "per head") + (window ? ", window" : ""));
            const arch_spec s = laguna_spec(per_element, window);
            const arch_fixture f = laguna_file(s);
            arch_model_ptr model = load_arch_fixture_quiet(f, dir, "laguna");
            ASSERT_NE(model, nullptr);
            auto * lm = dynamic_cast<tarn_model_laguna *>(model.get());
            ASSERT_NE(lm, nullptr);
            EXPECT_EQ(lm->attn_gate[0]->ne[1], per_element ? (int64_t) (s.n_head * s.head_dim()) : (int64_t) s.n_head);
            EXPECT_EQ(model->hparams.expert_gating_func, 2u);
            EXPECT_EQ(model->hparams.n_ff_shexp, s.n_ff_shexp);
            for (uint32_t il = 0; il < s.n_layer; il++) {
                EXPECT_EQ(model->hparams.is_swa(il), window && il % 4 != 0) << il;
            }
            const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
            ASSERT_EQ(rows.size(), TOKENS.size());
            const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
            EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4);
        }
    }
}

// Windowed layers rotate without YaRN whatever the context asks; full layers keep its values.
TEST(ArchLaguna, WindowedLayersRopeWithoutYarn) {
    model_dir dir;
    const arch_spec s = laguna_spec(false, true);
    arch_model_ptr model = load_arch_fixture_quiet(laguna_file(s), dir, "laguna-yarn");
    ASSERT_NE(model, nullptr);
    const auto * lm = dynamic_cast<tarn_model_laguna *>(model.get());
    ASSERT_NE(lm, nullptr);
    tarn_rope_cparams cp{};
    cp.n_ctx_orig_yarn = 77;
    cp.yarn_ext_factor = 1.0f;
    cp.yarn_attn_factor = 2.0f;
    const tarn_rope_params full = lm->layer_attn_params(cp, 0);
    const tarn_rope_params swa = lm->layer_attn_params(cp, 1);
    const tarn_rope_params base = lm->tarn_model_base::layer_attn_params(cp, 0);
    EXPECT_EQ(full.ext_factor, base.ext_factor);
    EXPECT_EQ(full.n_ctx_orig, base.n_ctx_orig);
    EXPECT_EQ(swa.ext_factor, 0.0f);
    EXPECT_EQ(swa.attn_factor, 1.0f);
    EXPECT_EQ(swa.beta_fast, 0.0f);
    EXPECT_EQ(swa.beta_slow, 0.0f);
    EXPECT_EQ(swa.n_ctx_orig, (int32_t) s.n_ctx_train);
}

// A gate of another width is refused at load with its message.
TEST(ArchLaguna, GateWidthCheck) {
    model_dir dir;
    arch_spec s = laguna_spec(false, false);
    s.overrides.clear();
    arch_fixture f;
    {
        // write the file with a gate of 3 values per token in layer 0 by building it by hand
        arch_spec t = s;
        t.head_gate = false;
        f = make_arch_fixture(t);
        f.w.add_u32("laguna.leading_dense_block_count", s.n_dense_lead);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const int64_t w = il == 0 ? 3 : (int64_t) s.n_head;
            add_arch_weight(f, "blk." + std::to_string(il) + ".attn_gate.weight", {(int64_t) s.n_embd, w}, 0.1f, 0.0f,
                            7 + il);
        }
    }
    std::string errors;
    EXPECT_EQ(load_arch_fixture_quiet(f, dir, "laguna-gate", &errors), nullptr);
    EXPECT_NE(
        errors.find("Laguna: unexpected attention gate width 3 at layer 0 (expected 4 per-head or 32 per-element)"),
        std::string::npos)
        << errors;
}
