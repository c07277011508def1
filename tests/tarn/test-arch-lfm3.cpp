// The "lfm3" hybrid (gated short convolutions, gated attention with windowed layers, optional post
// norms) against the scalar reference, causal over the hybrid memory and non-causal without any,
// with split decodes, rollback, callback names and the load checks.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Goes into both the reference spec and the file's lfm3.rope.freq_base_swa key; the comparison
// holds only while both sides use the same base.
constexpr float BASE_SWA = 5000.0f;

// Layers: convolution, full attention, convolution, windowed attention.
arch_spec lfm3_spec(bool post_norms, bool causal = true) {
    arch_spec s;
    s.arch = "lfm3";
    s.n_layer = 4;
    // Layer order matters to the tests below: callback suffixes -0 and -2 are expected on
    // convolution layers, -1 on the full attention layer and -3 on the windowed one.
    s.conv_layer = {true, false, true, false};
    // Shorter than the 8 tokens of TOKENS, so the window really cuts off early tokens; a window as
    // long as the input would never be exercised.
    s.n_swa = 3;
    s.swa_layer = {false, false, false, true};
    s.freq_base_swa = BASE_SWA;
    s.rope_freqs = true;
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.head_gate = true;
    s.post_norms = post_norms;
    s.causal = causal;
    // Set only for non-causal specs, where the reference must let full layers see the whole input
    // yet keep the windowed layer causal.
    s.swa_causal = !causal;
    return s;
}

// Writes the window keys from the same spec that drives the reference, so file and reference
// cannot drift apart. The causal key is written only when it is false, so the causal fixtures also
// load without it.
void add_lfm3_keys(arch_fixture & f, const arch_spec & s) {
    std::vector<bool> pattern;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        pattern.push_back(s.is_swa(il));
    }
    f.w.add_arr("lfm3.attention.sliding_window_pattern", pattern);
    f.w.add_u32("lfm3.attention.sliding_window", s.n_swa);
    f.w.add_f32("lfm3.rope.freq_base_swa", BASE_SWA);
    if (!s.causal) {
        f.w.add_bool("lfm3.attention.causal", false);
    }
}

arch_fixture lfm3_file(const arch_spec & s) {
    arch_fixture f = make_arch_fixture(s);
    add_lfm3_keys(f, s);
    return f;
}

// One sequence, 32-bit float caches and no flash attention, so cache rounding does not blur the
// 1e-4 comparison. The rollback test passes n_rs_seq 2, equal to the deepest removal it tries.
arch_context_ptr make_rs_context(tarn_model * model, uint32_t n_rs_seq) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.n_rs_seq = n_rs_seq;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Causal models equal the reference, with and without post norms; one micro-batch, 3 + 5 and token
// by token agree (the convolution state and both caches carry across micro-batches).
TEST(ArchLfm3, CausalReferenceAndBatchSplitInvariance) {
    model_dir dir;
    for (bool post : {false, true}) {
        SCOPED_TRACE(post);
        const arch_spec s = lfm3_spec(post);
        const arch_fixture f = lfm3_file(s);
        std::string errors;
        // The captured log goes into errors, so a failed load prints its reason with the
        // assertion.
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "lfm3", &errors);
        ASSERT_NE(model, nullptr) << errors;
        // Split invariance alone shows only that the model agrees with itself; the rows returned
        // here are then held against the scalar reference, which shows that they are right.
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// A non-causal model touches no memory: full layers see the whole micro-batch, windowed layers stay
// causal, the convolution starts from zeros each time, and a second decode repeats the first.
TEST(ArchLfm3, NonCausalWithoutMemory) {
    model_dir dir;
    const arch_spec s = lfm3_spec(true, false);
    const arch_fixture f = lfm3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "lfm3-nc");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.non_causal_type, 3);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tarn_get_memory(ctx.get()), nullptr);
    // All 8 tokens go in one piece: without memory, a later piece could not see an earlier one.
    const auto first = decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
    // Same context with nothing cleared in between, so any state left behind by the first decode
    // would shift these rows.
    const auto again = decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
    ASSERT_EQ(first.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(again, first), 1e-6);
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    EXPECT_LT(max_abs_diff(first, ref.logits), 1e-4);
}

// Rolled back by 1 and by 2 tokens and fed the next token, the model equals a run that never saw
// the removed tokens.
TEST(ArchLfm3, RollbackEqualsFreshRun) {
    model_dir dir;
    const arch_spec s = lfm3_spec(false);
    arch_model_ptr model = load_arch_fixture_quiet(lfm3_file(s), dir, "lfm3-rollback");
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> toks = {3, 17, 8, 30, 1, 12};
    for (int q : {1, 2}) {
        SCOPED_TRACE(q);
        arch_context_ptr ctx = make_rs_context(model.get(), 2);
        // Built with the same parameters as ctx, so the two contexts differ only in the tokens
        // they have seen.
        arch_context_ptr fresh = make_rs_context(model.get(), 2);
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(fresh, nullptr);
        // Decodes the first 5 tokens as 2 + 3 and holds back toks[5]. Both rollback depths then
        // remove positions from inside the second piece, which covers positions 2 to 4.
        ASSERT_EQ(decode_rows(ctx.get(), toks, {}, {2, 3}, s.n_vocab).size(), 5u);
        // With q = 1 position 4 is removed and 4 tokens stay; with q = 2 positions 3 and 4 go and
        // 3 tokens stay.
        const size_t kept = 5 - (size_t) q;
        ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(ctx.get()), 0, (tarn_pos) kept, -1));
        // The history the rolled-back context should now have, plus the new token: for q = 2 that
        // is {3, 17, 8, 12}.
        std::vector<int32_t> next(toks.begin(), toks.begin() + (long) kept);
        next.push_back(toks[5]);
        // The position is given explicitly, so the new token takes the place of the first removed
        // one.
        const auto got = decode_rows(ctx.get(), {toks[5]}, {(int32_t) kept}, {1}, s.n_vocab);
        const auto all = decode_rows(fresh.get(), next, {}, {kept + 1}, s.n_vocab);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(all.size(), kept + 1);
        // Only the last fresh row has the same history as the single row decoded after the
        // rollback.
        EXPECT_LT(max_abs_diff(got, {all.back()}), 1e-4);
    }
}

// Callback names keep their literal braces; one gate value per head and token; post-norm names only
// with post norms.
TEST(ArchLfm3, CallbackNamesAndGateShape) {
    model_dir dir;
    for (bool post : {false, true}) {
        SCOPED_TRACE(post);
        const arch_spec s = lfm3_spec(post);
        arch_model_ptr model = load_arch_fixture_quiet(lfm3_file(s), dir, "lfm3-names");
        ASSERT_NE(model, nullptr);
        // Declared before the context, so it is destroyed after the context that reports into it.
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        EXPECT_EQ(log.names.count("model.layers.{}.operator_norm-0"), 1u);
        EXPECT_EQ(log.names.count("model.layers.{}.self_attn.q_layernorm-1"), 1u);
        EXPECT_EQ(log.names.count("model.layers.{}.self_attn.out_proj-3"), 1u);
        EXPECT_EQ(log.names.count("model.layers.{}.ffn_norm-2"), 1u);
        // Checks one post norm on a convolution layer and the other on an attention layer; both
        // names must be absent when the spec has no post norms.
        EXPECT_EQ(log.names.count("model.layers.{}.post_operator_norm-0"), post ? 1u : 0u);
        EXPECT_EQ(log.names.count("model.layers.{}.post_ffn_norm-3"), post ? 1u : 0u);
        ASSERT_EQ(log.shapes.count("model.layers.{}.self_attn.gate-1"), 1u);
        // Heads come first and tokens second, with unused dimensions at 1, so 8 tokens give
        // {n_head, 8, 1, 1}.
        EXPECT_EQ(log.shapes["model.layers.{}.self_attn.gate-1"],
                  (std::vector<int64_t>{(int64_t) s.n_head, (int64_t) TOKENS.size(), 1, 1}));
        // Layer 0 is a convolution, so no attention gate may be reported for it.
        EXPECT_EQ(log.names.count("model.layers.{}.self_attn.gate-0"), 0u);
    }
}

// What loading refuses, with its messages, and the size label.
TEST(ArchLfm3, LoadTable) {
    model_dir dir;
    struct row {
        const char * label;
        const char * error;   // null: loads
    };
    const row rows[] = {
        {"no windowed layer", "LFM3 requires sliding window attention layers"},
        {"key and value sizes differ", "LFM3 requires equal key and value sizes"},
        {"one post norm", "LFM3 requires both post norms or neither"},
        {"scalar pattern", "sliding_window_pattern"},
        {"first full layer without rope_freqs", "rope_freqs"},
        {"n_ff 7680", nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const std::string label = r.label;
        arch_spec s = lfm3_spec(false);
        // The width 16 is repeated as a literal in the post-norm weight added below; change both
        // together.
        s.n_embd = 16;
        s.n_head = 2;
        s.n_head_kv = 1;
        s.n_ff = 16;
        // Edits are picked by comparing label text, so a renamed row needs the same change here,
        // or it would build the unedited fixture.
        if (label == "no windowed layer") {
            s.swa_layer = {false, false, false, false};
        } else if (label == "key and value sizes differ") {
            s.head_dim_v = 4;
        } else if (label == "first full layer without rope_freqs") {
            s.rope_freqs = false;
        } else if (label == "n_ff 7680") {
            s.n_ff = 7680;
        }
        arch_fixture f = make_arch_fixture(s);
        if (label == "scalar pattern") {
            // Only the pattern has the wrong form, a number in place of a per-layer array. The
            // other two keys match what add_lfm3_keys writes, so they cannot be the cause of the
            // refusal.
            f.w.add_u32("lfm3.attention.sliding_window_pattern", 1);
            f.w.add_u32("lfm3.attention.sliding_window", s.n_swa);
            f.w.add_f32("lfm3.rope.freq_base_swa", BASE_SWA);
        } else {
            add_lfm3_keys(f, s);
        }
        if (label == "one post norm") {
            // Adds the attention post norm on layer 1 without its feed-forward partner, which
            // makes the pair incomplete.
            add_arch_weight(f, "blk.1.post_attention_norm.weight", {16}, 0.25f, 1.0f, 5);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "lfm3-load", &errors);
        // Checks both directions: a row with a message must be refused, and a row without one must
        // load.
        EXPECT_EQ(m != nullptr, r.error == nullptr) << errors;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        } else if (m != nullptr) {
            EXPECT_EQ(m->type, tarn_model_type_code("1.7B"));
        }
    }
}
