// The "flint" expert decoder against the scalar reference (per-head Q/K norms, sinks, windowed and
// full layers, per-layer rope flags, dense leading layers, shared expert), with batch-split
// invariance and its load checks.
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

// swa and rope hold one flag per layer. The length of swa sets the layer count and flint_file
// indexes rope by it, so both must be equally long.
struct flint_case {
    const char * label;
    uint32_t n_dense_lead;
    bool sel_bias;
    std::vector<bool> swa;
    std::vector<bool> rope;
};

// Turns a case into the spec that feeds both the file's weights and the scalar reference, so a
// setting changed here moves both sides together.
arch_spec flint_spec(const flint_case & c) {
    arch_spec s;
    s.arch = "flint";
    s.n_layer = (uint32_t) c.swa.size();
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.attn_sinks = true;
    s.n_swa = 3;
    s.swa_layer = c.swa;
    // arch_spec stores the opposite sense, layers without rope: {true, false} becomes {false,
    // true}.
    for (bool r : c.rope) {
        s.rope_off.push_back(!r);
    }
    s.n_dense_lead = c.n_dense_lead;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 24;
    s.shexp_plain = true;
    s.sel_bias = c.sel_bias;
    return s;
}

// Adds the flint keys to the generic fixture. s must come from flint_spec(c), or the keys would
// describe other layers than the weights.
arch_fixture flint_file(const arch_spec & s, const flint_case & c) {
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("flint.leading_dense_block_count", c.n_dense_lead);
    f.w.add_u32("flint.expert_shared_count", 1);
    f.w.add_bool("flint.expert_weights_norm", true);
    f.w.add_u32("flint.expert_gating_func", 1);
    // The flags go into the file as integers: {true, true, false, false} is written as 1, 1, 0, 0.
    std::vector<int32_t> swa, rope;
    for (size_t i = 0; i < c.swa.size(); i++) {
        swa.push_back(c.swa[i] ? 1 : 0);
        rope.push_back(c.rope[i] ? 1 : 0);
    }
    f.w.add_arr("flint.attention.sliding_window_pattern", swa);
    f.w.add_arr("flint.attention.rope_pattern", rope);
    f.w.add_u32("flint.attention.sliding_window", s.n_swa);
    return f;
}

// Eight tokens against a window of 3, so windowed layers really do drop early tokens and differ
// from full ones.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree. The four layers
// cover every pairing of the window and rope flags.
TEST(ArchFlint, ReferenceAndBatchSplitInvariance) {
    const flint_case cases[] = {
        {"one dense layer, selection bias", 1, true, {true, true, false, false}, {true, false, true, false}},
        {"one dense layer, no selection bias", 1, false, {true, true, false, false}, {true, false, true, false}},
        {"all expert layers", 0, true, {false, true, true, false}, {false, true, false, true}},
    };
    model_dir dir;
    for (const flint_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_spec s = flint_spec(c);
        const arch_fixture f = flint_file(s, c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "flint");
        ASSERT_NE(model, nullptr);
        // The selection biases are read through the flint type. A null cast means the loader built
        // another model class.
        auto * fm = dynamic_cast<tarn_model_flint *>(model.get());
        ASSERT_NE(fm, nullptr);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            EXPECT_EQ(model->hparams.is_swa(il), c.swa[il]) << il;
            EXPECT_EQ(model->hparams.has_rope(il), c.rope[il]) << il;
            // Dense layers have no router: with one leading dense layer, layer 0 has a null gate
            // and layers 1 to 3 have one.
            EXPECT_EQ(model->layers[il].ffn_gate_inp == nullptr, il < c.n_dense_lead) << il;
            // The bias needs both the case's flag and an expert layer, so a dense layer has none
            // even when the flag is set.
            EXPECT_EQ(fm->exp_probs_b[il] != nullptr, c.sel_bias && il >= c.n_dense_lead) << il;
        }
        // Returns the logit rows as well, so the result compared with the reference below is one
        // already checked across the splits.
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4);
    }
}

// What loading refuses: a missing pattern key, zero experts in an expert layer; with only dense
// layers the expert counts are never checked.
TEST(ArchFlint, LoadTable) {
    // Two layers, one windowed and one full, both with rope. Each row then sets its own dense
    // count.
    const flint_case base = {"", 1, false, {true, false}, {true, true}};
    struct row {
        const char * label;
        uint32_t n_dense_lead;
        uint32_t n_expert;
        bool rope_key;
        const char * message;   // null: loads
    };
    const row rows[] = {
        {"loads", 1, 4, true, nullptr},
        {"no rope pattern", 1, 4, false, "flint.attention.rope_pattern"},
        {"zero experts", 1, 0, true, "n_expert must be > 0"},
        {"zero experts, dense layers only", 2, 0, true, nullptr},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        flint_case c = base;
        c.n_dense_lead = r.n_dense_lead;
        arch_spec s = flint_spec(c);
        s.n_expert = r.n_expert;
        // The used count drops to zero along with the total, so it never exceeds the number of
        // experts.
        s.n_expert_used = r.n_expert == 0 ? 0 : 2;
        s.sel_bias = false;
        arch_fixture f = flint_file(s, c);
        // Supplies the expert lengths and an empty router by hand, so that the refusal expected is
        // about the count and not about a missing key or tensor.
        if (r.n_expert == 0) {
            f.w.add_u32("flint.expert_feed_forward_length", 16);
            f.w.add_u32("flint.expert_shared_feed_forward_length", 24);
            // With one dense layer this adds a router to layer 1; with two the loop adds nothing,
            // and that file must load.
            for (uint32_t il = c.n_dense_lead; il < s.n_layer; il++) {   // a router of no experts
                f.w.add_tensor_f32("blk." + std::to_string(il) + ".ffn_gate_inp.weight", {(int64_t) s.n_embd, 0}, {});
            }
        }
        // This copy of the keys must follow flint_file apart from rope_pattern, or loading could
        // stop at another missing key and the message check would fail.
        if (!r.rope_key) {
            // rebuilt without the rope pattern key
            arch_fixture g = make_arch_fixture(s);
            g.w.add_u32("flint.leading_dense_block_count", c.n_dense_lead);
            g.w.add_u32("flint.expert_shared_count", 1);
            g.w.add_bool("flint.expert_weights_norm", true);
            g.w.add_u32("flint.expert_gating_func", 1);
            g.w.add_arr("flint.attention.sliding_window_pattern", std::vector<int32_t>{1, 0});
            g.w.add_u32("flint.attention.sliding_window", s.n_swa);
            f = std::move(g);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "flint-load", &errors);
        if (r.message == nullptr) {
            ASSERT_NE(m, nullptr) << errors;
            EXPECT_EQ(m->type, tarn_model_type_code("?B"));
            // A file that loads must also decode: two tokens, two rows. For the dense-only file
            // this shows that zero experts do no harm later on.
            arch_context_ptr ctx = make_arch_context(m.get());
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(decode_rows(ctx.get(), {1, 2}, {}, {2}, s.n_vocab).size(), 2u);
        } else {
            EXPECT_EQ(m, nullptr);
            // The load must fail for the expected reason, not merely fail.
            EXPECT_NE(errors.find(r.message), std::string::npos) << errors;
        }
    }
}
