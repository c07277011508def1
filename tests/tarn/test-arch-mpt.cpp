// The "mpt" decoder against the scalar reference (position table, ALiBi, clamped projections,
// full-width Q/K layer norms, activation scales), with batch-split invariance and its load checks.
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

// One combination of the optional parts. mpt_spec copies it into the shared spec, from which both
// the model file and the reference are built.
struct mpt_case {
    const char * label;
    bool pos_table;
    float alibi;    // 0: no "max_alibi_bias" key
    float clamp;    // 0: no "clamp_kqv" key
    bool qk_norm;   // full-width layer norms of Q and K
    bool act_scales;
    bool tied;
};

// The first assignments are common to all cases: fused projections, biases, full layer norms and a
// GELU feed-forward. What follows from `pos_table` on varies with the case.
arch_spec mpt_spec(const mpt_case & c) {
    arch_spec s;
    s.arch = "mpt";
    s.n_head = 4;
    s.n_head_kv = 4;
    s.layer_norm = true;
    s.norm_bias = true;
    s.fused_qkv = true;
    s.attn_out_bias = true;
    s.gelu_ffn = true;
    s.gelu_half = true;
    s.ffn_bias = true;
    // One flag per layer, sized by the current n_layer. Code that changes n_layer afterwards must
    // assign this vector again, as LoadTable does.
    s.rope_off.assign(s.n_layer, true);
    s.n_ctx_train = 64;
    s.pos_table = c.pos_table;
    s.alibi_max = c.alibi;
    s.clamp_kqv = c.clamp;
    if (c.clamp != 0.0f) {
        s.weight_scale = 40.0f;   // so that the clamp bites
    }
    s.qk_norm = c.qk_norm ? arch_spec::QK_NORM_LAYER_FULL : arch_spec::QK_NORM_NONE;
    s.act_scales = c.act_scales;
    s.tied_output = c.tied;
    return s;
}

// Adds the two attention keys that the common fixture does not write. A value of 0 leaves the key
// out, so those cases test a file without it.
arch_fixture mpt_file(const arch_spec & s) {
    arch_fixture f = make_arch_fixture(s);
    if (s.alibi_max != 0.0f) {
        f.w.add_f32("mpt.attention.max_alibi_bias", s.alibi_max);
    }
    if (s.clamp_kqv != 0.0f) {
        f.w.add_f32("mpt.attention.clamp_kqv", s.clamp_kqv);
    }
    return f;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree.
TEST(ArchMpt, ReferenceAndBatchSplitInvariance) {
    // Position table and ALiBi are tried together, singly and both off, since either can be absent
    // from a file. The clamped case also has Q/K norms, so the order of these two steps matters
    // for the result.
    const mpt_case cases[] = {
        {"position table and ALiBi", true, 8.0f, 0.0f, false, false, false},
        {"ALiBi alone", false, 8.0f, 0.0f, false, false, true},
        {"position table alone", true, 0.0f, 0.0f, false, false, false},
        {"clamped, Q/K norms, activation scales", false, 8.0f, 8.0f, true, true, false},
        {"no positional information", false, 0.0f, 0.0f, false, true, true},
    };
    model_dir dir;
    for (const mpt_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_spec s = mpt_spec(c);
        const arch_fixture f = mpt_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mpt");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.use_alibi, c.alibi > 0.0f);
        EXPECT_EQ(model->output == model->tok_embd, c.tied);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4);
    }
}

// The position table, the Q/K norms and the activation scales show in the graph only when the file has them.
TEST(ArchMpt, OptionalStepsByName) {
    model_dir dir;
    for (bool with : {false, true}) {
        SCOPED_TRACE(with);
        // ALiBi stays on in both rounds, and `with` switches the table, the norms and the
        // activation scales together.
        const arch_spec s = mpt_spec({"", with, 8.0f, 0.0f, with, with, false});
        arch_model_ptr model = load_arch_fixture_quiet(mpt_file(s), dir, "mpt-names");
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        EXPECT_EQ(log.names.count("pos_embd"), with ? 1u : 0u);
        EXPECT_EQ(log.names.count("ffn_act-1"), with ? 1u : 0u);
        // The GELU itself is expected in both rounds. It confirms that layer 1 was logged, so a
        // count of 0 for the scaled activation means the step is absent.
        EXPECT_EQ(log.names.count("ffn_gelu-1"), 1u);
    }
}

// What loading accepts and refuses: size labels and the head-size invariant at graph build.
TEST(ArchMpt, LoadTable) {
    model_dir dir;
    struct row {
        const char * label;
        uint32_t n_layer;
        uint32_t key_length;   // 0: not written
        const char * type;
        bool runs;
    };
    // In the last row, width 16 with 4 heads makes 4 values per head, while the key length is set
    // to 16.
    const row rows[] = {
        {"32 layers", 32, 0, "7B", true},
        {"48 layers", 48, 0, "30B", true},
        {"2 layers", 2, 0, "?B", true},
        {"key and value heads differ", 2, 16, "?B", false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        arch_spec s = mpt_spec({"", false, 8.0f, 0.0f, false, false, true});
        s.n_layer = r.n_layer;
        // mpt_spec sized the flags for its own layer count, so they are rebuilt for the new one.
        s.rope_off.assign(s.n_layer, true);
        s.n_embd = 16;
        s.n_ff = 16;
        arch_fixture f = mpt_file(s);
        if (r.key_length != 0) {
            f.w.add_u32("mpt.attention.key_length", r.key_length);
        }
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "mpt-load");
        // The mismatched row may be refused already here or later at the graph build; both count
        // as not running. The other rows have to load, since `runs` is true for them.
        if (m == nullptr) {
            EXPECT_FALSE(r.runs);
            continue;
        }
        EXPECT_EQ(m->type, tarn_model_type_code(r.type));
        tarn_log_capture quiet;
        arch_context_ptr ctx = make_arch_context(m.get());
        // The conditions short-circuit, so nothing is decoded without a context. A failure in
        // either step ends up as `ran` being false.
        const bool ran = ctx != nullptr && decode_rows(ctx.get(), {1, 2}, {}, {2}, s.n_vocab).size() == 2;
        EXPECT_EQ(ran, r.runs);
    }
}

// Positions past the learned table fail the decode rather than read past it.
TEST(ArchMpt, PositionsBeyondTheTableFailTheDecode) {
    model_dir dir;
    arch_spec s = mpt_spec({"", true, 8.0f, 0.0f, false, false, false});
    // The training context sets the length of the position table, so it has 8 rows, for positions
    // 0 to 7.
    s.n_ctx_train = 8;
    arch_model_ptr model = load_arch_fixture_quiet(mpt_file(s), dir, "mpt-short");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    tarn_log_capture quiet;
    EXPECT_EQ(decode_rows(ctx.get(), {1, 2, 3, 4, 5, 6, 7}, {}, {7}, s.n_vocab).size(), 7u);
    // Position 8 is the first one without a row. An empty result means that the decode failed; the
    // call before it shows that the same context works for positions within the table.
    EXPECT_TRUE(decode_rows(ctx.get(), {9}, {8}, {1}, s.n_vocab).empty());
}
