// The "kolibri1" expert decoder against the scalar reference (sandwich norms, per-head Q/K norms,
// rope on windowed layers only, experts chosen by biased logits and weighted by unbiased ones),
// with batch-split invariance and its load checks.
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

const std::vector<bool> SWA = {true, false, true, false};

arch_spec kolibri_spec() {
    arch_spec s;
    s.arch = "kolibri1";
    s.n_layer = (uint32_t) SWA.size();
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.post_norms = true;
    s.n_swa = 3;
    s.swa_layer = SWA;
    s.rope_swa_only = true;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 24;
    s.shexp_plain = true;
    s.sel_bias = true;
    s.moe_gating = 3;   // weights: softmax over the chosen (unbiased) logits
    return s;
}

arch_fixture kolibri_file(const arch_spec & s, uint32_t n_shared = 1, uint32_t n_swa = 3) {
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("kolibri1.expert_shared_count", n_shared);
    f.w.add_bool("kolibri1.expert_weights_norm", true);
    f.w.add_u32("kolibri1.expert_gating_func", 3);
    f.w.add_u32("kolibri1.attention.sliding_window", n_swa);
    std::vector<int32_t> swa;
    for (bool b : SWA) {
        swa.push_back(b ? 1 : 0);
    }
    f.w.add_arr("kolibri1.attention.sliding_window_pattern", swa);
    return f;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// The model equals the reference and one micro-batch, 3 + 5 and token by token agree; a large bias
// on one expert makes every token choose it although its own logit ranks it low.
TEST(ArchKolibri1, ReferenceAndBatchSplitInvariance) {
    model_dir dir;
    for (bool large_bias : {false, true}) {
        SCOPED_TRACE(large_bias);
        arch_spec s = kolibri_spec();
        if (large_bias) {
            for (uint32_t il = 0; il < s.n_layer; il++) {
                s.overrides["blk." + std::to_string(il) + ".exp_probs_b.bias"] = {0.0f, 0.0f, 0.0f, 50.0f};
            }
        }
        const arch_fixture f = kolibri_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "kolibri1");
        ASSERT_NE(model, nullptr);
        ASSERT_NE(dynamic_cast<tarn_model_kolibri1 *>(model.get()), nullptr);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            EXPECT_EQ(model->hparams.is_swa(il), SWA[il]) << il;
            EXPECT_EQ(model->hparams.has_rope(il), SWA[il]) << il;
        }
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        arch_reference ref(s, f);
        const arch_ref_out out = ref.run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, out.logits), 2e-4);
        if (large_bias) {
            for (const auto & choice : ref.chosen) {
                ASSERT_FALSE(choice.empty());
                EXPECT_EQ(choice[0], 3u);
            }
        }
    }
}

// What loading refuses: two shared experts or no window, with one message.
TEST(ArchKolibri1, LoadErrors) {
    struct row {
        const char * label;
        uint32_t n_shared;
        uint32_t n_swa;
        bool loads;
    };
    const row rows[] = {
        {"loads", 1, 3, true},
        {"two shared experts", 2, 3, false},
        {"no window", 1, 0, false},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const arch_spec s = kolibri_spec();
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(kolibri_file(s, r.n_shared, r.n_swa), dir, "kolibri1-load", &errors);
        EXPECT_EQ(m != nullptr, r.loads);
        if (!r.loads) {
            EXPECT_NE(errors.find("Kolibri-1: invalid sliding window or shared expert configuration"),
                      std::string::npos)
                << errors;
        }
    }
}
