// The Granite decoders against the scalar reference: the four multipliers, deepstack slices,
// rope switched off by "rope.scaling.finetuned", and granite_swa's windowed layers with sinks and
// per-layer rope; every model also as split batches.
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

// The split lists in expect_reference_and_splits each add up to the eight ids here, so a change of
// length has to be made there as well.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// The optional multipliers of one row of the scale table (0: key absent).
struct scales {
    float residual = 0.0f;
    float embedding = 0.0f;
    float attention = 0.0f;
    // Unlike the other three this has no absent state: add_scale_keys writes it whatever its
    // value, and a divisor of 1.0 leaves the logits as they are.
    float logit = 1.0f;
};

// The returned spec serves twice, for building the file and for running the scalar reference, so
// both sides work from the same multipliers.
arch_spec granite_spec(const std::string & arch, const scales & sc) {
    arch_spec s;
    s.arch = arch;
    // The swa_layer, rope_off and deepstack_map vectors in the tests below carry one entry per
    // layer and are written for this count; so is the expected number of six ropes.
    s.n_layer = 3;
    s.residual_mult = sc.residual;
    s.embd_mult = sc.embedding;
    s.attn_scale = sc.attention;   // written as "%s.attention.scale" by the fixture
    s.logit_div = sc.logit;
    if (arch == "granitemoe") {
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.n_ff_shexp = 16;
        s.shexp_plain = true;
    }
    return s;
}

// Has to run after make_arch_fixture and before the load, since the fixture leaves these keys out.
// The attention multiplier is not handled here because the fixture writes it itself.
void add_scale_keys(arch_fixture & f, const arch_spec & s) {
    const std::string & a = s.arch;
    f.w.add_f32(a + ".logit_scale", s.logit_div);
    // Comparing a float with exactly 0 is fine because 0 is only a marker; a multiplier of 1.0
    // still gets its key.
    if (s.residual_mult != 0.0f) {
        f.w.add_f32(a + ".residual_scale", s.residual_mult);
    }
    if (s.embd_mult != 0.0f) {
        f.w.add_f32(a + ".embedding_scale", s.embd_mult);
    }
}

// Logits of TOKENS as one batch, as 3 + 5 and one at a time, against the reference.
void expect_reference_and_splits(const arch_spec & s, const arch_fixture & f, tarn_model * model, double tol) {
    std::vector<std::vector<float>> runs[3];
    // {3, 5} and the single steps make later batches depend on keys and values cached by earlier
    // ones, while {8} needs nothing from a previous batch.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int k = 0; k < 3; k++) {
        // A new context for each split starts with an empty cache, so positions 0 to 7 can be
        // decoded again without meeting those of the previous run.
        arch_context_ptr ctx = make_arch_context(model);
        // ASSERT_* leaves only this helper, not the calling test, so a caller's loop goes on with
        // its next row after a failure here.
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    // The splits are held to a fixed 1e-4 against the single batch; tol applies only to the single
    // batch against the reference.
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[0], arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), tol);
}

}   // namespace

// Each multiplier absent, 1.0 (still applied) and 0.5, with a logit divisor, for both graphs.
TEST(ArchGranite, ScaleTable) {
    // Locals are destroyed in reverse order, so this object and the directory outlive the models
    // and contexts created after them.
    real_kv_cache_class kv;
    model_dir dir;
    // Columns are residual, embedding, attention, logit. The last three rows set one multiplier
    // each, so a failure there points to the multiplier at fault, while the third row shows them
    // acting together.
    const scales rows[] = {
        {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 0.5f, 4.0f},
        {0.5f, 0.0f, 0.0f, 2.0f}, {0.0f, 0.5f, 0.0f, 2.0f}, {0.0f, 0.0f, 0.5f, 2.0f},
    };
    for (const char * arch : {"granite", "granitemoe"}) {
        for (const scales & sc : rows) {
            SCOPED_TRACE(std::string(arch) + " residual " + std::to_string(sc.residual) + " embedding " +
                         std::to_string(sc.embedding) + " attention " + std::to_string(sc.attention) + " logit " +
                         std::to_string(sc.logit));
            const arch_spec s = granite_spec(arch, sc);
            arch_fixture f = make_arch_fixture(s);
            add_scale_keys(f, s);
            std::string log;
            arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch, &log);
            ASSERT_NE(model, nullptr) << log;
            expect_reference_and_splits(s, f, model.get(), 1e-4);
        }
    }
}

// The logit divisor is required; the size label follows the layer count (and width for 40).
TEST(ArchGranite, RequiredLogitScaleAndSizeLabels) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        // The spec holds a logit divisor of 1.0, but add_scale_keys is not called, so the file has
        // no such key and the load has to fail naming it.
        const arch_spec s = granite_spec("granite", {});
        const arch_fixture f = make_arch_fixture(s);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(f, dir, "no-logit", &log), nullptr);
        EXPECT_NE(log.find("granite.logit_scale"), std::string::npos) << log;
    }
    struct row {
        const char * arch;
        uint32_t n_layer;
        const char * label;
    };
    // The same count of 32 gives "3B" or "3B.A800M" depending on the architecture. The two "?B"
    // rows are a 40-layer model whose width does not match and a layer count that has no label.
    const row rows[] = {{"granite", 32, "3B"},
                        {"granite", 40, "?B"},
                        {"granitemoe", 24, "1B.A400M"},
                        {"granitemoe", 32, "3B.A800M"},
                        {"granitemoe", 5, "?B"}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        arch_spec s = granite_spec(r.arch, {});
        s.n_layer = r.n_layer;
        // Width 16 keeps even the 40-layer file small, and it is also what leads the 40-layer row
        // to "?B", as that count needs the width to settle its label.
        s.n_embd = 16;
        s.n_ff = 16;
        arch_fixture f = make_arch_fixture(s);
        add_scale_keys(f, s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label);
    }
}

// Deepstack mappings: {1, 2} loads, {1, 3} is refused; slice 0 adds the unscaled input row, and a
// layer-0 entry counts towards the slices but adds nothing.
TEST(ArchGranite, DeepstackSlices) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        // One entry per layer: -1 adds nothing, and any other value picks the block of the wide
        // input row that is added at that layer.
        std::vector<int32_t> map;
        const char * error;   // null: loads
    };
    // The highest valid index equals the number of entries that are not -1. {-1, 1, 3} has two
    // such entries, so 2 is the limit and 3 is refused; {2, 0, 1} has three, so its 2 is within
    // range.
    const row rows[] = {
        {{-1, 1, 2}, nullptr},
        {{-1, 1, 3}, "Invalid deepstack index: 3 > 2"},
        {{2, 0, 1}, nullptr},   // layer 0 names slice 2: three slices, none added at layer 0
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.map[0]) + "," + std::to_string(r.map[1]) + "," + std::to_string(r.map[2]));
        scales sc;
        // A multiplier other than 1 makes the check on unscaled rows count: if the model halved
        // the given rows, its logits would move away from the reference.
        sc.embedding = 0.5f;
        sc.logit = 2.0f;
        arch_spec s = granite_spec("granite", sc);
        s.deepstack_map = r.map;
        arch_fixture f = make_arch_fixture(s);
        add_scale_keys(f, s);
        f.w.add_arr("granite.deepstack_mapping", r.map);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "deepstack", &log);
        if (r.error != nullptr) {
            EXPECT_EQ(model, nullptr);
            EXPECT_NE(log.find(r.error), std::string::npos) << log;
            continue;
        }
        ASSERT_NE(model, nullptr) << log;
        const uint32_t n_slices = r.map[0] == 2 ? 3 : 2;
        EXPECT_EQ(model->hparams.n_deepstack_layers, n_slices);
        // A row holds the input embedding followed by one block of n_embd values per slice, so two
        // slices make it 3 * n_embd wide and three make it 4 * n_embd.
        const size_t width = (size_t) s.n_embd * (1 + n_slices);
        ASSERT_EQ(model->hparams.n_embd_inp(), width);

        // The fixed seed is set again for each mapping, so a failing row can be repeated with the
        // same input.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        arch_reference ref(s, f);
        // with deepstack slices the embedding multiplier reaches token rows only, not given rows
        ref.scale_embd_rows = false;
        std::vector<std::vector<float>> rows_in;
        for (size_t t = 0; t < 5; t++) {
            std::vector<float> v(width);
            for (float & x : v) {
                x = dist(rng);
            }
            // The reference and the batch receive the same values; t is both the index in
            // wide_rows and the position given to the batch entry below.
            ref.wide_rows[t] = v;
            rows_in.push_back(v);
        }
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t t = 0; t < rows_in.size(); t++) {
            // rows_in was filled completely by the loop above and is not resized afterwards, so
            // the pointers handed over here stay valid through the decode.
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows_in[t].data(), 1, width});
            ASSERT_GE(idx, 0);
            const tarn_pos p = (tarn_pos) t;
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            // Each entry asks for logits because the loop after the decode reads a row for all
            // five.
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        std::vector<std::vector<float>> got;
        for (size_t t = 0; t < rows_in.size(); t++) {
            const float * l = tarn_get_logits_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(l, nullptr);
            got.emplace_back(l, l + s.n_vocab);
        }
        // wide_rows has an input row for each of the five indices, so these ids only supply the
        // length.
        const std::vector<int32_t> toks(rows_in.size(), 0);
        EXPECT_LT(max_abs_diff(got, ref.run(toks, positions_from(0, toks.size())).logits), 1e-4);
        // the same without the slices differs: they were added
        arch_spec plain = s;
        // Only the reference loses its mapping; it still reads the same wide rows, so the slices
        // are the sole difference between the two reference runs.
        plain.deepstack_map.clear();
        arch_reference plain_ref(plain, f);
        plain_ref.scale_embd_rows = false;
        plain_ref.wide_rows = ref.wide_rows;
        // The bound is ten times the tolerance of the match above, so rounding alone cannot
        // satisfy both checks.
        EXPECT_GT(max_abs_diff(got, plain_ref.run(toks, positions_from(0, toks.size())).logits), 1e-3);
    }
}

// "rope.scaling.finetuned" false: no position input and no rope in any layer; granitemoe ignores
// the key and always rotates.
TEST(ArchGranite, FinetunedFalseBuildsNoPositions) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"granite", "granitemoe"}) {
        SCOPED_TRACE(arch);
        const bool moe = std::string(arch) == "granitemoe";
        arch_spec s = granite_spec(arch, {});
        // The reference switches rope off only for granite, although the key below is written as
        // false for both; for granitemoe a match therefore shows that the key had no effect.
        if (!moe) {
            s.rope_off = {true, true, true};
        }
        arch_fixture f = make_arch_fixture(s);
        add_scale_keys(f, s);
        f.w.add_bool(std::string(arch) + ".rope.scaling.finetuned", false);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        expect_reference_and_splits(s, f, model.get(), 1e-4);
        struct rope_seen {
            int ropes = 0;
            static bool eval(struct nabla_tensor * t, bool ask, void * ud) {
                // Counting only calls with ask set keeps a tensor from being counted again by a
                // call with ask clear.
                if (ask && t->op == NABLA_OP_ROPE) {
                    static_cast<rope_seen *>(ud)->ropes++;
                }
                return false;
            }
        } seen;
        arch_ctx_options o;
        o.cb_eval = rope_seen::eval;
        // seen is declared before the context that holds its address, so it is destroyed after it.
        o.cb_eval_user_data = &seen;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        // Everything goes in as one batch because each further batch would evaluate the graph
        // again and add its own ropes to the count.
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        EXPECT_EQ(seen.ropes, moe ? 6 : 0);   // Q and K of three layers
    }
}

// granite_swa: windowed layers over the interleaved cache, sinks in every softmax and the rope
// pattern switching rope per layer; a missing sink weight fails the load.
TEST(ArchGranite, SwaSinksAndPerLayerRope) {
    real_kv_cache_class kv;
    model_dir dir;
    scales sc;
    sc.residual = 0.5f;
    sc.logit = 2.0f;
    arch_spec s = granite_spec("granite_swa", sc);
    s.attn_sinks = true;
    // A window of 3 is shorter than the eight tokens, so the windowed layers really lose sight of
    // early positions while layer 1 still sees them all.
    s.n_swa = 3;
    s.swa_layer = {true, false, true};
    // The polarity is the reverse of the file's rope_pattern: rope_off {false, true, false}
    // corresponds to {1, 0, 1} there. Layer 1 is thus both the unwindowed and the unrotated one.
    s.rope_off = {false, true, false};
    arch_fixture f = make_arch_fixture(s);
    add_scale_keys(f, s);
    f.w.add_arr("granite_swa.attention.sliding_window_pattern", std::vector<int32_t>{1, 0, 1});
    f.w.add_u32("granite_swa.attention.sliding_window", s.n_swa);
    f.w.add_arr("granite_swa.attention.rope_pattern", std::vector<int32_t>{1, 0, 1});
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "granite_swa");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_swa, 3u);
    EXPECT_TRUE(model->hparams.is_swa(0));
    EXPECT_FALSE(model->hparams.is_swa(1));
    EXPECT_FALSE(model->hparams.has_rope(1));
    expect_reference_and_splits(s, f, model.get(), 1e-4);
    // the reference without sinks or with rope everywhere differs
    arch_spec no_sinks = s;
    // The altered copies change only what the reference computes; the weights in f and the loaded
    // model stay the same.
    no_sinks.attn_sinks = false;
    arch_spec all_rope = s;
    // An empty vector means that no layer has its rope switched off.
    all_rope.rope_off.clear();
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    // Without these two lower bounds, the match above could also pass with sinks or a rope pattern
    // that had no visible effect on the output.
    EXPECT_GT(max_abs_diff(got, arch_reference(no_sinks, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
              1e-3);
    EXPECT_GT(max_abs_diff(got, arch_reference(all_rope, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
              1e-3);

    arch_spec bare = s;
    bare.attn_sinks = false;
    arch_fixture g = make_arch_fixture(bare);
    add_scale_keys(g, bare);
    // This file leaves out the rope pattern too, so the check of the log below matters: it ties
    // the refusal to the sinks and not to some other absent entry.
    g.w.add_arr("granite_swa.attention.sliding_window_pattern", std::vector<int32_t>{1, 0, 1});
    g.w.add_u32("granite_swa.attention.sliding_window", s.n_swa);
    std::string log;
    EXPECT_EQ(load_arch_fixture_quiet(g, dir, "granite_swa-bare", &log), nullptr);
    EXPECT_NE(log.find("attn_sinks"), std::string::npos) << log;
}
