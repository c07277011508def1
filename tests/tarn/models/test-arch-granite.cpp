// Architecture tests of the granite family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "arch-split-check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

// The Granite decoders against the scalar reference: the four multipliers, deepstack slices,
// rope switched off by "rope.scaling.finetuned", and granite_swa's windowed layers with sinks and
// per-layer rope; every model also as split batches.
namespace granite_tests {

namespace {

// The split lists {8}, {3, 5} and eight ones are written for exactly this length, so adding a
// token means changing them too. The largest id is 57, so the vocabulary of the description must
// have at least 58 entries.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// The optional multipliers of one row of the scale table (0: key absent).
struct scales {
    float residual = 0.0f;
    float embedding = 0.0f;
    float attention = 0.0f;
    // Unlike the three above, the divisor has no "absent" value: add_scale_keys writes it every
    // time, and 1.0 leaves the logits unchanged.
    float logit = 1.0f;
};

// The returned description feeds both make_arch_fixture, which writes the model file, and
// arch_reference, which computes the expected logits, so a change here moves both sides together.
// It does not write the residual, embedding and logit keys; add_scale_keys does that afterwards.
arch_desc granite_spec(const std::string & arch, const scales & sc) {
    arch_desc s;
    s.arch = arch;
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

void add_scale_keys(arch_fixture & f, const arch_desc & s) {
    const std::string & a = s.arch;
    f.w.add_f32(a + ".logit_scale", s.logit_div);
    if (s.residual_mult != 0.0f) {
        f.w.add_f32(a + ".residual_scale", s.residual_mult);
    }
    if (s.embd_mult != 0.0f) {
        f.w.add_f32(a + ".embedding_scale", s.embd_mult);
    }
}

// Logits of TOKENS as one batch, as 3 + 5 and one at a time, against the reference.
void expect_reference_and_splits(const arch_desc & s, const arch_fixture & f, tarn_model * model, double tol) {
    // The rows of all three runs are kept, because runs 1 and 2 are compared with run 0 and only
    // run 0 with the reference.
    std::vector<std::vector<float>> runs[3];
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int k = 0; k < 3; k++) {
        // A new context for each split starts with an empty cache, so positions can begin at 0
        // again and nothing from the previous run is visible.
        arch_context_ptr ctx = make_arch_context(model);
        // A failed ASSERT in a void helper returns from the helper only; the calling test goes on
        // with its next row.
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    // The two split checks use a fixed bound, since they compare the model with itself; tol
    // applies to the scalar reference alone.
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[0], arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), tol);
}

}   // namespace

// Each multiplier absent, 1.0 (still applied) and 0.5, with a logit divisor, for both graphs.
TEST(ArchGranite, ScaleTable) {
    real_kv_cache_class kv;
    model_dir dir;
    // The first three rows set the multipliers together, the last three one at a time. A
    // multiplier that is ignored or applied at the wrong place then shows up in a row where the
    // other two are absent and cannot hide it.
    const scales rows[] = {
        {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 0.5f, 4.0f},
        {0.5f, 0.0f, 0.0f, 2.0f}, {0.0f, 0.5f, 0.0f, 2.0f}, {0.0f, 0.0f, 0.5f, 2.0f},
    };
    for (const char * arch : {"granite", "granitemoe"}) {
        for (const scales & sc : rows) {
            SCOPED_TRACE(std::string(arch) + " residual " + std::to_string(sc.residual) + " embedding " +
                         std::to_string(sc.embedding) + " attention " + std::to_string(sc.attention) + " logit " +
                         std::to_string(sc.logit));
            const arch_desc s = granite_spec(arch, sc);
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
        // add_scale_keys is left out on purpose: the file is then complete except for the logit
        // divisor, and the log must name that key.
        const arch_desc s = granite_spec("granite", {});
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
    const row rows[] = {{"granite", 32, "3B"},
                        {"granite", 40, "?B"},
                        {"granitemoe", 24, "1B.A400M"},
                        {"granitemoe", 32, "3B.A800M"},
                        {"granitemoe", 5, "?B"}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        arch_desc s = granite_spec(r.arch, {});
        s.n_layer = r.n_layer;
        // A width of 16 keeps files of up to 40 layers small. It is also why the 40-layer granite
        // row expects "?B": that layer count needs a known width as well, and 16 is not one.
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
        // Indexed by layer; the value is the slice added at that layer, and -1 means none. {-1, 1,
        // 2} adds slice 1 at layer 1 and slice 2 at layer 2.
        std::vector<int32_t> map;
        const char * error;   // null: loads
    };
    const row rows[] = {
        {{-1, 1, 2}, nullptr},
        {{-1, 1, 3}, "Invalid deepstack index: 3 > 2"},
        {{2, 0, 1}, nullptr},   // layer 0 names slice 2: three slices, none added at layer 0
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.map[0]) + "," + std::to_string(r.map[1]) + "," + std::to_string(r.map[2]));
        scales sc;
        // A multiplier other than 1 is needed here: it makes a decoder that wrongly scales the
        // given rows differ from the reference.
        sc.embedding = 0.5f;
        sc.logit = 2.0f;
        arch_desc s = granite_spec("granite", sc);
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
        // The first entry tells the two loading rows apart: {2, 0, 1} has three entries that are
        // not -1, so three slices, while {-1, 1, 2} has two.
        const uint32_t n_slices = r.map[0] == 2 ? 3 : 2;
        EXPECT_EQ(model->hparams.n_deepstack_layers, n_slices);
        // One input row holds the base embedding plus the slices side by side, so two slices give
        // three times n_embd and three slices give four times.
        const size_t width = (size_t) s.n_embd * (1 + n_slices);
        ASSERT_EQ(model->hparams.n_embd_inp(), width);

        // The fixed seed gives the same input rows on each run, so a difference near the tolerance
        // can be reproduced.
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
            // The same values go to the reference, keyed by token index, and to the batch below,
            // so both sides start from identical input.
            ref.wide_rows[t] = v;
            rows_in.push_back(v);
        }
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t t = 0; t < rows_in.size(); t++) {
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows_in[t].data(), 1, width});
            ASSERT_GE(idx, 0);
            const tarn_pos p = (tarn_pos) t;
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            // Output is requested for each row because the loop after the decode reads logits for
            // every index, not just the last.
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        std::vector<std::vector<float>> got;
        for (size_t t = 0; t < rows_in.size(); t++) {
            const float * l = tarn_get_logits_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(l, nullptr);
            got.emplace_back(l, l + s.n_vocab);
        }
        // The zero ids give the reference its sequence length; the input itself comes from
        // wide_rows, which has an entry for each of these positions.
        const std::vector<int32_t> toks(rows_in.size(), 0);
        EXPECT_LT(max_abs_diff(got, ref.run(toks, positions_from(0, toks.size())).logits), 1e-4);
        // the same without the slices differs: they were added
        arch_desc plain = s;
        plain.deepstack_map.clear();
        arch_reference plain_ref(plain, f);
        plain_ref.scale_embd_rows = false;
        plain_ref.wide_rows = ref.wide_rows;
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
        arch_desc s = granite_spec(arch, {});
        if (!moe) {
            // One entry per layer, telling the reference to skip rotation. For granitemoe the list
            // stays empty, so the reference rotates although the file carries the same false key.
            s.rope_off = {true, true, true};
        }
        arch_fixture f = make_arch_fixture(s);
        add_scale_keys(f, s);
        f.w.add_bool(std::string(arch) + ".rope.scaling.finetuned", false);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        expect_reference_and_splits(s, f, model.get(), 1e-4);
        // Counts rope operations through the context's evaluation callback. Counting happens only
        // in the asking phase, so a node is not counted a second time, and returning false says
        // that the tensor's data is not wanted.
        struct rope_seen {
            int ropes = 0;
            static bool eval(struct nabla_tensor * t, bool ask, void * ud) {
                if (ask && t->op == NABLA_OP_ROPE) {
                    static_cast<rope_seen *>(ud)->ropes++;
                }
                return false;
            }
        } seen;
        arch_ctx_options o;
        o.cb_eval = rope_seen::eval;
        // The context keeps this pointer while it decodes; seen is declared before ctx and
        // therefore outlives it.
        o.cb_eval_user_data = &seen;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        // The whole prompt goes in as one batch, because each further decode would run the graph
        // again and raise the count: 3 + 5 would give 12 ropes instead of 6.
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
    // The embedding and attention multipliers stay at 0, so granite_swa is also loaded with those
    // keys absent.
    sc.residual = 0.5f;
    sc.logit = 2.0f;
    arch_desc s = granite_spec("granite_swa", sc);
    s.attn_sinks = true;
    // A window of 3 is shorter than the eight tokens, so later tokens lose sight of early ones in
    // the windowed layers and a wrong mask changes the logits.
    s.n_swa = 3;
    s.swa_layer = {true, false, true};
    // This is the inverse of the rope_pattern key written below: the file says 1 where a layer
    // rotates, the description says true where it does not. Both lists must be changed together,
    // or model and reference describe different layers.
    s.rope_off = {false, true, false};
    arch_fixture f = make_arch_fixture(s);
    add_scale_keys(f, s);
    // The description's swa_layer reaches the reference only; these keys tell the model the same
    // thing, with 1 for a windowed layer.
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
    arch_desc no_sinks = s;
    no_sinks.attn_sinks = false;
    arch_desc all_rope = s;
    // An empty list means rope in every layer, so only layer 1 changes against s.
    all_rope.rope_off.clear();
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    EXPECT_GT(max_abs_diff(got, arch_reference(no_sinks, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
              1e-3);
    EXPECT_GT(max_abs_diff(got, arch_reference(all_rope, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
              1e-3);

    // The fixture is built from a description without sinks, so the file lacks the sink weights
    // while its architecture is still granite_swa. Asking for "attn_sinks" in the log proves that
    // this was the reason for the refusal.
    arch_desc bare = s;
    bare.attn_sinks = false;
    arch_fixture g = make_arch_fixture(bare);
    add_scale_keys(g, bare);
    g.w.add_arr("granite_swa.attention.sliding_window_pattern", std::vector<int32_t>{1, 0, 1});
    g.w.add_u32("granite_swa.attention.sliding_window", s.n_swa);
    std::string log;
    EXPECT_EQ(load_arch_fixture_quiet(g, dir, "granite_swa-bare", &log), nullptr);
    EXPECT_NE(log.find("attn_sinks"), std::string::npos) << log;
}

}   // namespace granite_tests

// granitehybrid against a scalar reference: Mamba-2 layers (no KV heads) interleaved with
// attention, both followed by the Granite residual and feed-forward block with its multipliers;
// dense and expert feed-forward blocks, rope switched off, and an absent logit divisor. Every
// model also token by token. Load rules: the inner width check and the size labels.
namespace granite_hybrid_tests {

namespace {

// This section's vocabulary has 32 entries, so the ids stay at 31 or below; the list of the
// section above, with its 57, would not fit.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 17, 13, 2};

// One spec drives both sides: add_keys and hybrid_file write the model from it and ref_hybrid
// computes from it. Some fields depend on others: d_inner must be twice n_embd, and n_group must
// divide d_inner, because the norm weight is shaped {d_inner / n_group, n_group}.
struct hybrid_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    // One entry per layer, true for Mamba-2 and false for attention. The length of this list is
    // the layer count, so changing it is enough to add or drop a layer.
    std::vector<bool> recurrent = {true, false, true, false};
    uint32_t d_inner = 32;
    uint32_t d_state = 8;
    uint32_t d_conv = 4;
    uint32_t n_ssm_head = 4;
    uint32_t n_group = 2;
    float eps = 1e-5f;
    // Granite multipliers (0: key absent)
    float residual = 0.0f;
    float embedding = 0.0f;
    float attention = 0.0f;
    float logit = 0.0f;
    bool rope = true;   // false: "rope.scaling.finetuned" written as false
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 0;
    uint32_t n_ff_shexp = 0;
    uint32_t key_length = 0;   // head size written as key and value length (0: n_embd / n_head)

    uint32_t n_layer() const { return (uint32_t) recurrent.size(); }
    // By default 16 / 4 = 4. A key_length breaks the tie to n_embd, and then query, key and value
    // widths follow the head size and no longer the embedding width.
    uint32_t head_dim() const { return key_length != 0 ? key_length : n_embd / n_head; }
    ref_mamba2_sizes ssm() const { return {d_inner, d_state, d_conv, n_ssm_head, n_group, eps}; }
};

// blk(3, "attn_q.weight") gives "blk.3.attn_q.weight"; an empty t gives the bare prefix "blk.3.",
// which ref_hybrid passes to ref_mamba2_step.
std::string blk(uint32_t il, const char * t) { return "blk." + std::to_string(il) + "." + t; }

void add_keys(nabf_writer & w, const hybrid_spec & s) {
    const std::string a = "granitehybrid";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer());
    w.add_u32(a + ".attention.head_count", s.n_head);
    // The per-layer KV head count is how the file marks layer kinds: 0 means recurrent. The
    // default spec writes {0, 2, 0, 2}, and the tests expect is_recr to follow from it.
    std::vector<int32_t> kv;
    for (bool r : s.recurrent) {
        kv.push_back(r ? 0 : (int32_t) s.n_head_kv);
    }
    w.add_arr(a + ".attention.head_count_kv", kv);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".ssm.conv_kernel", s.d_conv);
    w.add_u32(a + ".ssm.inner_size", s.d_inner);
    w.add_u32(a + ".ssm.state_size", s.d_state);
    // The key called time_step_rank carries the number of state-space heads, not a rank.
    w.add_u32(a + ".ssm.time_step_rank", s.n_ssm_head);
    w.add_u32(a + ".ssm.group_count", s.n_group);
    const std::pair<const char *, float> scales[] = {{".residual_scale", s.residual},
                                                     {".embedding_scale", s.embedding},
                                                     {".attention.scale", s.attention},
                                                     {".logit_scale", s.logit}};
    for (const auto & kv_scale : scales) {
        if (kv_scale.second != 0.0f) {
            w.add_f32(a + kv_scale.first, kv_scale.second);
        }
    }
    if (s.key_length != 0) {
        w.add_u32(a + ".attention.key_length", s.key_length);
        w.add_u32(a + ".attention.value_length", s.key_length);
    }
    // The key is written only to switch rope off. With rope on it stays absent, so those rows also
    // check that a missing key means rotation.
    if (!s.rope) {
        w.add_bool(a + ".rope.scaling.finetuned", false);
    }
    if (s.n_expert != 0) {
        w.add_u32(a + ".expert_count", s.n_expert);
        w.add_u32(a + ".expert_used_count", s.n_expert_used);
    }
    if (s.n_ff_shexp != 0) {
        w.add_u32(a + ".expert_shared_feed_forward_length", s.n_ff_shexp);
    }
    add_test_vocab(w, s.n_vocab);
}

// Writes keys and then weights for the spec. The seed is fixed, so two calls with the same spec
// give the same file. Shapes list the input width first: {E, q_w} is a matrix that takes E values
// and returns q_w, which is the row layout the reference functions index.
arch_fixture hybrid_file(const hybrid_spec & s) {
    arch_fixture f;
    add_keys(f.w, s);
    seeded_weights ww(f, 7);
    const int64_t E = s.n_embd, DI = s.d_inner, DS = s.d_state, NG = s.n_group, H = s.n_ssm_head;
    // Channels that pass through the convolution: the inner width plus two state projections per
    // group. With the defaults that is 32 + 2 * 2 * 8 = 64.
    const int64_t C = DI + 2 * NG * DS;
    // With the defaults the queries are 4 * 4 = 16 wide and keys and values 4 * 2 = 8, since two
    // query heads share one KV head.
    const int64_t q_w = (int64_t) s.head_dim() * s.n_head, kv_w = (int64_t) s.head_dim() * s.n_head_kv;
    ww.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    ww.vec("output_norm.weight", E);
    ww.mat("output.weight", {E, s.n_vocab});
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        ww.vec(blk(il, "attn_norm.weight"), E);
        if (s.recurrent[il]) {
            // The input projection yields three parts at once: the gate (DI), the convolution
            // channels (DI + 2 * NG * DS) and one step size per head (H). With the defaults that
            // is 32 + 64 + 4 = 100.
            ww.mat(blk(il, "ssm_in.weight"), {E, 2 * DI + 2 * NG * DS + H});
            ww.put(blk(il, "ssm_conv1d.weight"), {(int64_t) s.d_conv, C}, 0.5f, 0.0f);
            ww.bias(blk(il, "ssm_conv1d.bias"), C);
            ww.put(blk(il, "ssm_dt.bias"), {H}, 0.5f, 0.0f);
            ww.put(blk(il, "ssm_a"), {1, H}, 0.5f, -1.0f);
            ww.put(blk(il, "ssm_d"), {1, H}, 0.5f, 1.0f);
            ww.put(blk(il, "ssm_norm.weight"), {DI / NG, NG}, 0.25f, 1.0f);
            ww.mat(blk(il, "ssm_out.weight"), {DI, E});
        } else {
            ww.mat(blk(il, "attn_q.weight"), {E, q_w});
            ww.mat(blk(il, "attn_k.weight"), {E, kv_w});
            ww.mat(blk(il, "attn_v.weight"), {E, kv_w});
            ww.mat(blk(il, "attn_output.weight"), {q_w, E});
        }
        ww.vec(blk(il, "ffn_norm.weight"), E);
        if (s.n_expert != 0) {
            // Expert matrices are stacked in a third dimension of size X, so expert e starts e * F
            // * E values in; swiglu relies on this order. The down matrices swap the first two
            // dimensions because they map F back to E.
            const int64_t X = s.n_expert, F = s.n_ff;
            ww.put(blk(il, "ffn_gate_inp.weight"), {E, X}, 2.0f / std::sqrt((float) E), 0.0f);
            ww.mat(blk(il, "ffn_gate_exps.weight"), {E, F, X});
            ww.mat(blk(il, "ffn_up_exps.weight"), {E, F, X});
            ww.mat(blk(il, "ffn_down_exps.weight"), {F, E, X});
            if (s.n_ff_shexp != 0) {
                ww.mat(blk(il, "ffn_gate_shexp.weight"), {E, s.n_ff_shexp});
                ww.mat(blk(il, "ffn_up_shexp.weight"), {E, s.n_ff_shexp});
                ww.mat(blk(il, "ffn_down_shexp.weight"), {s.n_ff_shexp, E});
            }
        } else {
            ww.mat(blk(il, "ffn_gate.weight"), {E, s.n_ff});
            ww.mat(blk(il, "ffn_up.weight"), {E, s.n_ff});
            ww.mat(blk(il, "ffn_down.weight"), {s.n_ff, E});
        }
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// down(silu(gate h) * up h) of expert e (0 for a plain matrix).
std::vector<double> swiglu(const arch_fixture & f, uint32_t il, const char * kind, const std::vector<double> & h,
                           size_t F, size_t e) {
    const size_t E = h.size();
    // kind picks the tensor family: "" gives "ffn_gate.weight", "_exps" the stacked experts and
    // "_shexp" the shared expert. Only the stacked form uses an e other than 0.
    const std::string g = std::string("ffn_gate") + kind + ".weight";
    const std::string u = std::string("ffn_up") + kind + ".weight";
    const std::string d = std::string("ffn_down") + kind + ".weight";
    const std::vector<float> & wg = f.at(blk(il, g.c_str()));
    const std::vector<float> & wu = f.at(blk(il, u.c_str()));
    const std::vector<float> & wd = f.at(blk(il, d.c_str()));
    std::vector<double> a(F);
    for (size_t i = 0; i < F; i++) {
        double gv = 0.0, uv = 0.0;
        for (size_t k = 0; k < E; k++) {
            // Expert e starts at e * F * E and row i holds E inputs. With E = 16 and F = 24,
            // expert 2 begins at value 768.
            gv += (double) wg[e * F * E + i * E + k] * h[k];
            uv += (double) wu[e * F * E + i * E + k] * h[k];
        }
        a[i] = silu(gv) * uv;
    }
    std::vector<double> y(E, 0.0);
    for (size_t o = 0; o < E; o++) {
        for (size_t i = 0; i < F; i++) {
            // The down matrix takes F inputs, so its rows are F long and the stride is o * F, not
            // i * E as above.
            y[o] += (double) wd[e * E * F + o * F + i] * a[i];
        }
    }
    return y;
}

// Softmax-routed top-k experts, weights renormalised over the chosen, plus the shared expert.
std::vector<double> ref_ffn(const hybrid_spec & s, const arch_fixture & f, uint32_t il, const std::vector<double> & h) {
    if (s.n_expert == 0) {
        return swiglu(f, il, "", h, s.n_ff, 0);
    }
    const std::vector<double> logit = ref_matvec(f.at(blk(il, "ffn_gate_inp.weight")), h);
    // Subtracting the largest logit keeps the exponentials at 1 or below, so they cannot overflow.
    // The shift cancels when the weights are divided by their sum.
    const double mx = *std::max_element(logit.begin(), logit.end());
    std::vector<double> p(logit.size());
    std::vector<size_t> order(logit.size());
    for (size_t e = 0; e < p.size(); e++) {
        p[e] = std::exp(logit[e] - mx);
        order[e] = e;
    }
    // The stable sort puts the lower expert index first when two weights are equal, which makes
    // the choice repeatable.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
    order.resize(s.n_expert_used);
    double sum = 0.0;
    for (size_t e : order) {
        // Only the chosen experts enter the sum. Weights 1, 0.6, 0.2 and 0.1 with two experts used
        // give 1 / 1.6 = 0.625 and 0.6 / 1.6 = 0.375; the other two have no influence.
        sum += p[e];
    }
    std::vector<double> y(h.size(), 0.0);
    for (size_t e : order) {
        const std::vector<double> ye = swiglu(f, il, "_exps", h, s.n_ff, e);
        for (size_t k = 0; k < y.size(); k++) {
            y[k] += p[e] / sum * ye[k];
        }
    }
    if (s.n_ff_shexp != 0) {
        const std::vector<double> ys = swiglu(f, il, "_shexp", h, s.n_ff_shexp, 0);
        for (size_t k = 0; k < y.size(); k++) {
            // The shared expert is added with full weight, outside the routing.
            y[k] += ys[k];
        }
    }
    return y;
}

// The model over one sequence at positions 0, 1, ...: logits per token.
std::vector<std::vector<double>> ref_hybrid(const hybrid_spec & s, const arch_fixture & f,
                                            const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.head_dim();
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<std::vector<double>> x(n);
    for (size_t t = 0; t < n; t++) {
        for (size_t k = 0; k < E; k++) {
            x[t].push_back(te[(size_t) tokens[t] * E + k] * (s.embedding != 0.0f ? (double) s.embedding : 1.0));
        }
    }
    const std::vector<int32_t> pos = positions_from(0, n);
    const double rs = s.residual != 0.0f ? (double) s.residual : 1.0;
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        // h holds the normalised inputs and o the block's outputs. x is left alone until o is
        // complete, because the residual below still needs the unnormalised input.
        std::vector<std::vector<double>> h(n), o(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = ref_rms_norm(x[t], f.at(blk(il, "attn_norm.weight")), s.eps);
        }
        if (s.recurrent[il]) {
            // The state starts empty for each recurrent layer and is carried from token to token,
            // so the steps must run in ascending order. The model has to reach the same values
            // when its state survives from one decode to the next.
            ref_mamba2_state st;
            for (size_t t = 0; t < n; t++) {
                o[t] = ref_mamba2_step(f, blk(il, ""), s.ssm(), h[t], st);
            }
        } else {
            std::vector<std::vector<double>> q(n), k(n), v(n);
            for (size_t t = 0; t < n; t++) {
                q[t] = ref_matvec(f.at(blk(il, "attn_q.weight")), h[t]);
                k[t] = ref_matvec(f.at(blk(il, "attn_k.weight")), h[t]);
                v[t] = ref_matvec(f.at(blk(il, "attn_v.weight")), h[t]);
                // With rope off the condition is false at once and no head is rotated. Queries and
                // keys need separate loops since there are fewer KV heads than query heads; values
                // are never rotated.
                for (size_t hh = 0; s.rope && hh < s.n_head; hh++) {
                    ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, false);
                }
                for (size_t hh = 0; s.rope && hh < s.n_head_kv; hh++) {
                    ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, false);
                }
            }
            // A given attention scale replaces 1 / sqrt(head size) and does not multiply it. For
            // heads of 4 the default is 0.5; the scaled row uses 0.3 instead.
            const double scale = s.attention != 0.0f ? (double) s.attention : 1.0 / std::sqrt((double) hd);
            for (size_t t = 0; t < n; t++) {
                o[t] = ref_matvec(f.at(blk(il, "attn_output.weight")),
                                  ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, scale));
            }
        }
        for (size_t t = 0; t < n; t++) {
            std::vector<double> inp(E);
            for (size_t e = 0; e < E; e++) {
                // The multiplier applies to the block's output and never to the skip path. The
                // same holds for the feed-forward step below, which adds to inp rather than to x:
                // with 0.5 the layer gives x + 0.5 * o + 0.5 * y.
                inp[e] = o[t][e] * rs + x[t][e];
            }
            const std::vector<double> y = ref_ffn(s, f, il, ref_rms_norm(inp, f.at(blk(il, "ffn_norm.weight")), s.eps));
            for (size_t e = 0; e < E; e++) {
                x[t][e] = y[e] * rs + inp[e];
            }
        }
    }
    std::vector<std::vector<double>> logits;
    for (size_t t = 0; t < n; t++) {
        std::vector<double> l =
            ref_matvec(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps));
        for (double & v : l) {
            // The logit scale divides: 4.0 makes the logits four times smaller. Zero stands for an
            // absent key and must not reach the division, hence the fallback to 1.
            v /= s.logit != 0.0f ? (double) s.logit : 1.0;
        }
        logits.push_back(l);
    }
    return logits;
}

}   // namespace

// Layer kinds, multipliers, experts and rope against the reference, as one batch, as 3 + 5 and
// token by token; without "logit_scale" the logits are left as the head computes them.
TEST(ArchGraniteHybrid, LayersAgainstReference) {
    model_dir dir;
    struct row {
        const char * name;
        hybrid_spec s;
    };
    // The rows cover the choices in ref_hybrid: multipliers given and absent, dense and expert
    // feed-forward blocks, rope on and off, and models with and without recurrent layers.
    std::vector<row> rows;
    {
        hybrid_spec s;
        s.residual = 0.5f;
        s.embedding = 1.5f;
        s.attention = 0.3f;
        s.logit = 4.0f;
        rows.push_back({"dense with scales", s});
    }
    rows.push_back({"dense without scale keys", hybrid_spec()});
    {
        hybrid_spec s;
        s.residual = 0.7f;
        s.logit = 2.0f;
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.n_ff_shexp = 12;
        rows.push_back({"experts with shared expert", s});
    }
    {
        hybrid_spec s;
        s.rope = false;
        s.logit = 3.0f;
        // The attention layers are first and last here, while the default begins with a recurrent
        // layer, so the order of kinds is varied as well.
        s.recurrent = {false, true, false};
        rows.push_back({"no rope", s});
    }
    {
        hybrid_spec s;
        s.recurrent = {false, false};
        rows.push_back({"attention only", s});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = hybrid_file(r.s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "granitehybrid", &log);
        ASSERT_NE(model, nullptr) << log;
        for (uint32_t il = 0; il < r.s.n_layer(); il++) {
            EXPECT_EQ(model->hparams.is_recr(il), r.s.recurrent[il]) << il;
        }
        EXPECT_EQ(model->hparams.has_rope(0), r.s.rope);
        // Computed once per model over the whole sequence; each split must reproduce it. In the
        // token-by-token run, the convolution and state-space values have to survive seven decode
        // boundaries.
        const std::vector<std::vector<double>> want = ref_hybrid(r.s, f, TOKENS);
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        for (const auto & split : splits) {
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, split, r.s.n_vocab);
            ASSERT_EQ(got.size(), TOKENS.size()) << split.size();
            EXPECT_LT(max_abs_diff(got, want), 2e-4) << split.size();
        }
    }
}

// A recurrent layer holds no attention weights and an attention layer no state-space weights.
TEST(ArchGraniteHybrid, LayerWeights) {
    model_dir dir;
    const hybrid_spec s;
    arch_model_ptr model = load_arch_fixture_quiet(hybrid_file(s), dir, "granitehybrid-weights");
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        // ssm_in and wq stand for their groups of weights: exactly one of the two must be set in a
        // layer, chosen by the layer's kind.
        const tarn_layer & layer = model->layers[il];
        EXPECT_EQ(layer.ssm_in != nullptr, s.recurrent[il]) << il;
        EXPECT_EQ(layer.wq != nullptr, !s.recurrent[il]) << il;
    }
}

// An inner width other than twice the width is refused at load with the check's words.
TEST(ArchGraniteHybrid, InnerWidthRefused) {
    model_dir dir;
    hybrid_spec s;
    // Twice the width of 16 would be 32. The head count 4 and the group count 2 both divide 24, so
    // the width rule is the one broken and the expected message can be told from other size
    // errors.
    s.d_inner = 24;
    s.n_ssm_head = 4;
    s.n_group = 2;
    std::string log;
    EXPECT_EQ(load_arch_fixture_quiet(hybrid_file(s), dir, "granitehybrid-inner", &log), nullptr);
    EXPECT_NE(log.find("2 * n_embd == d_inner"), std::string::npos) << log;
}

// The size label follows the width; 1536 is "7B.A1B" only with a layer-0 feed-forward width of 512.
TEST(ArchGraniteHybrid, SizeLabels) {
    model_dir dir;
    struct row {
        uint32_t n_embd;
        uint32_t n_ff;
        const char * label;
    };
    // The pair at 1536 differs only in feed-forward width, which shows that it decides there. The
    // last row has 512 with an unknown width and stays "?B", so 512 alone does not select a label.
    const row rows[] = {{768, 64, "350M"}, {1536, 512, "7B.A1B"}, {1536, 1024, "1B"}, {2048, 64, "3B"},
                        {2560, 64, "3B"},  {4096, 64, "32B.A9B"}, {16, 512, "?B"}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.n_embd) + " " + std::to_string(r.n_ff));
        hybrid_spec s;
        s.n_embd = r.n_embd;
        s.n_ff = r.n_ff;
        // Follows the width so that the rule tested in InnerWidthRefused holds for every row.
        s.d_inner = 2 * r.n_embd;
        s.recurrent = {false};   // one narrow attention layer keeps the file small
        s.n_head = 1;
        s.n_head_kv = 1;
        // With one head the head size would otherwise equal the embedding width. At 4096 the query
        // matrix would be 4096 by 4096; with a head of 4 it is 4096 by 4.
        s.key_length = 4;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(hybrid_file(s), dir, "granitehybrid-label", &log);
        ASSERT_NE(m, nullptr) << log;
        EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
    }
}

}   // namespace granite_hybrid_tests

// The "graniteswitch" decoder: adapters chosen per token by the router layer over the KV cache.
// Against a scalar reference (no rope), the router's ids across decodes and cache removals, the
// substitute tokens, a router gain of 0, split decodes with rope, and the load messages.
namespace granite_switch_tests {

namespace {

using vecd = std::vector<double>;

// Two query heads of 8 make up the width of 16, and a single KV head serves both. sw_reference
// depends on that single head: it reads keys and values without a head offset.
constexpr uint32_t E = 16, NH = 2, NKV = 1, HD = 8, FF = 24, NV = 64, RANK = 4;
constexpr float EPS = 1e-5f, LOGIT_SCALE = 2.0f, RES_SCALE = 0.5f, EMBD_SCALE = 1.5f, ATTN_SCALE = 0.3f;

// The two id lists run in parallel: entry i belongs to adapter i + 1, because id 0 stands for "no
// adapter chosen". Both need n_adapters entries, or the load is refused.
struct sw_spec {
    uint32_t n_layer = 2;
    uint32_t n_adapters = 3;
    std::vector<int32_t> activate = {60, 61, 62};   // adapters 1, 2, 3
    std::vector<int32_t> substitute = {5, 6, 7};
    bool roped = false;   // "rope.scaling.finetuned"
    float gain = -1.0f;   // < 0: key absent (15)
    uint32_t rank = RANK;
    bool tensors = true;   // false: keys only
};

arch_fixture sw_file(const sw_spec & c) {
    arch_fixture f;
    arch_desc keys;
    keys.arch = "graniteswitch";
    keys.n_embd = E;
    keys.n_layer = c.n_layer;
    keys.n_head = NH;
    keys.n_head_kv = NKV;
    keys.n_ff = FF;
    keys.n_vocab = NV;
    keys.eps = EPS;
    add_arch_keys(f.w, keys);
    const std::string a = "graniteswitch";
    f.w.add_f32(a + ".logit_scale", LOGIT_SCALE);
    f.w.add_f32(a + ".residual_scale", RES_SCALE);
    f.w.add_f32(a + ".embedding_scale", EMBD_SCALE);
    f.w.add_f32(a + ".attention.scale", ATTN_SCALE);
    f.w.add_bool(a + ".rope.scaling.finetuned", c.roped);
    f.w.add_u32(a + ".adapters.count", c.n_adapters);
    f.w.add_u32(a + ".adapters.lora_rank", c.rank);
    if (c.gain >= 0.0f) {
        f.w.add_f32(a + ".adapters.router_gain", c.gain);
    }
    f.w.add_arr(a + ".adapters.token_ids_activate", c.activate);
    f.w.add_arr(a + ".adapters.token_ids_substitute", c.substitute);
    // The refused rows of LoadTable that set this are rejected over their keys, so building
    // weights for 512 blocks or thousands of adapters would be wasted work.
    if (!c.tensors) {
        return f;
    }
    // A1 is one more than the adapter count, as slice 0 serves tokens before any activate token.
    // The defaults give 4 slices, with nq = 16 and nkv = 8.
    const int64_t A1 = (int64_t) c.n_adapters + 1, r = c.rank, nq = NH * HD, nkv = NKV * HD;
    seeded_weights sw(f, 5);
    sw.put("token_embd.weight", {E, NV}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", E);
    sw.mat("output.weight", {E, NV});
    for (uint32_t il = 0; il < c.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.vec(p + "attn_norm.weight", E);
        sw.mat(p + "attn_qkv.weight", {E, nq + 2 * nkv});
        sw.mat(p + "attn_output.weight", {nq, E});
        sw.vec(p + "ffn_norm.weight", E);
        sw.mat(p + "ffn_gate.weight", {E, FF});
        sw.mat(p + "ffn_down.weight", {FF, E});
        sw.mat(p + "ffn_up.weight", {E, FF});
        // The base weights hold query, key and value in one matrix of 16 + 2 * 8 = 32 outputs, but
        // their adapters are separate tensors, so seven pairs are written per layer.
        const struct {
            const char * name;
            int64_t n_in, n_out;
        } pairs[] = {{"attn_q", E, nq},   {"attn_k", E, nkv}, {"attn_v", E, nkv}, {"attn_output", nq, E},
                     {"ffn_gate", E, FF}, {"ffn_up", E, FF},  {"ffn_down", FF, E}};
        for (const auto & pr : pairs) {
            // Slice 0 is filled with seeded values like the others. A token without an adapter
            // therefore still gets a non-zero delta, and a decoder that skipped id 0 would miss
            // the reference.
            sw.put(p + pr.name + ".lora_a", {pr.n_in, r, A1}, 0.8f / std::sqrt((float) pr.n_in), 0.0f);
            sw.put(p + pr.name + ".lora_b", {r, pr.n_out, A1}, 0.8f / std::sqrt((float) r), 0.0f);
        }
    }
    return f;
}

// The input width is taken from x, and offset selects a slice in a stacked tensor; 0 suits a plain
// matrix.
vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, size_t offset = 0) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[offset + o * x.size() + i] * x[i];
        }
    }
    return y;
}

// B[a] (A[a] x), slices a of the [n_in, r, A1] and [r, n_out, A1] tensors.
vecd delta(const arch_fixture & f, const std::string & base, const vecd & x, size_t n_out, int a) {
    // For x of 16 values and a = 2, the slice of A begins at 2 * 4 * 16 = 128. The rank is the
    // constant RANK and not the spec's field, so this reference fits only specs that keep the
    // default rank.
    const vecd y = mv(f.at(base + ".lora_a"), x, RANK, (size_t) a * RANK * x.size());
    return mv(f.at(base + ".lora_b"), y, n_out, (size_t) a * n_out * RANK);
}

void add_to(vecd & a, const vecd & b, double s = 1.0) {
    for (size_t i = 0; i < a.size(); i++) {
        a[i] += s * b[i];
    }
}

// The router over one sequence: softmax of +-gain over the visible tokens, the mean of their
// adapter values, clamped and rounded.
std::vector<int> ref_ids(const sw_spec & c, const std::vector<int32_t> & tokens) {
    // 15 is the value in force when the key is absent. A gain of 0 is a real setting, which is why
    // the spec marks absence with a negative number.
    const double gain = c.gain >= 0.0f ? c.gain : 15.0;
    std::vector<int> ids;
    for (size_t t = 0; t < tokens.size(); t++) {
        double mx = -1e300;
        std::vector<double> k(t + 1), v(t + 1);
        for (size_t j = 0; j <= t; j++) {
            auto it = std::find(c.activate.begin(), c.activate.end(), tokens[j]);
            k[j] = it != c.activate.end() ? gain : -gain;
            // Values are 1-based adapter numbers, and 0 for ordinary tokens. With no activate
            // token in view, the weights are equal and all values are 0, so the id is 0.
            v[j] = it != c.activate.end() ? (double) (it - c.activate.begin() + 1) : 0.0;
            mx = std::max(mx, k[j]);
        }
        double sum = 0.0, acc = 0.0;
        for (size_t j = 0; j <= t; j++) {
            // At gain 15 an ordinary token weighs exp(-30) next to an activate token, so it hardly
            // moves the mean. Tokens 60 and 62 weigh the same and give (1 + 3) / 2 = 2, which is
            // adapter 2 although its own token never appeared.
            const double e = std::exp(k[j] - mx);
            sum += e;
            acc += e * v[j];
        }
        // lround takes halves away from zero, so a mean of 1.5 becomes 2, while 4/3 becomes 1. The
        // clamp keeps the id within the slices that exist.
        ids.push_back((int) std::lround(std::min<double>(std::max(acc / sum, 0.0), c.n_adapters)));
    }
    return ids;
}

std::vector<vecd> sw_reference(const sw_spec & c, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size();
    // Taken from the tokens as given, before substitution; once 61 has become 6 the router could
    // no longer recognise it.
    const std::vector<int> ids = ref_ids(c, tokens);
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<vecd> x(n);
    for (size_t t = 0; t < n; t++) {
        int32_t fed = tokens[t];
        auto it = std::find(c.activate.begin(), c.activate.end(), fed);
        if (it != c.activate.end()) {
            // Position in the activate list selects the substitute: 61 is entry 1 and is fed as 6.
            // The embedding row then runs from fed * E to (fed + 1) * E.
            fed = c.substitute[(size_t) (it - c.activate.begin())];
        }
        x[t] = vecd(te.begin() + (size_t) fed * E, te.begin() + (size_t) (fed + 1) * E);
        for (double & v : x[t]) {
            v *= EMBD_SCALE;
        }
    }
    const size_t nq = NH * HD, nkv = NKV * HD;
    for (uint32_t il = 0; il < c.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> h(n), q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), EPS);
            const vecd qkv = mv(f.at(p + "attn_qkv.weight"), h[t], nq + 2 * nkv);
            // The fused output is cut in the order query, key, value: with nq = 16 and nkv = 8
            // that is 0 to 15, 16 to 23 and 24 to 31.
            q[t] = vecd(qkv.begin(), qkv.begin() + nq);
            k[t] = vecd(qkv.begin() + nq, qkv.begin() + nq + nkv);
            v[t] = vecd(qkv.begin() + nq + nkv, qkv.end());
            // Each token uses its own id, also for its key and value. Tokens before an activate
            // token keep the slice they were computed with, just as cached cells are not
            // recomputed later. No rope follows, so this reference holds only for specs with roped
            // set to false.
            add_to(q[t], delta(f, p + "attn_q", h[t], nq, ids[t]));
            add_to(k[t], delta(f, p + "attn_k", h[t], nkv, ids[t]));
            add_to(v[t], delta(f, p + "attn_v", h[t], nkv, ids[t]));
        }
        for (size_t t = 0; t < n; t++) {
            vecd o(nq, 0.0);
            for (size_t hh = 0; hh < NH; hh++) {
                std::vector<double> sc(t + 1);
                double mx = -1e300, sum = 0.0;
                for (size_t j = 0; j <= t; j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        // The query is offset by head, the key is not, because both heads read the
                        // single KV head.
                        d += q[t][hh * HD + i] * k[j][i];
                    }
                    sc[j] = d * ATTN_SCALE;
                    mx = std::max(mx, sc[j]);
                }
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j <= t; j++) {
                    for (size_t i = 0; i < HD; i++) {
                        o[hh * HD + i] += sc[j] / sum * v[j][i];
                    }
                }
            }
            vecd attn = mv(f.at(p + "attn_output.weight"), o, E);
            // An output adapter takes the same input as the matrix it belongs to: o here, and m
            // rather than cn for ffn_down below.
            add_to(attn, delta(f, p + "attn_output", o, E, ids[t]));
            vecd ffn_inp = x[t];
            add_to(ffn_inp, attn, RES_SCALE);
            const vecd cn = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), EPS);
            vecd g = mv(f.at(p + "ffn_gate.weight"), cn, FF);
            add_to(g, delta(f, p + "ffn_gate", cn, FF, ids[t]));
            vecd u = mv(f.at(p + "ffn_up.weight"), cn, FF);
            add_to(u, delta(f, p + "ffn_up", cn, FF, ids[t]));
            vecd m(FF);
            for (size_t i = 0; i < FF; i++) {
                m[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
            }
            vecd d = mv(f.at(p + "ffn_down.weight"), m, E);
            add_to(d, delta(f, p + "ffn_down", m, E, ids[t]));
            // ffn_inp can be changed in place because cn was already derived from it; this makes
            // it the sum of the skip path and both scaled blocks.
            add_to(ffn_inp, d, RES_SCALE);
            x[t] = ffn_inp;
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        vecd l = mv(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), EPS), NV);
        for (double & e : l) {
            e /= LOGIT_SCALE;
        }
        logits.push_back(l);
    }
    return logits;
}

// Decodes tokens at positions from p0 in one micro-batch; returns the router's adapter ids (empty
// when the decode fails).
std::vector<int> decode_ids(tarn_context * ctx, arch_name_log & log, const std::vector<int32_t> & tokens, tarn_pos p0) {
    // Ids of the previous decode must go first: otherwise a decode that fails or logs nothing
    // could be mistaken for one that returned the old ids.
    log.values.erase("adapter_ids");
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos pos = p0 + (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &pos)) {
            return {};
        }
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<int> ids;
    auto it = log.values.find("adapter_ids");
    if (it != log.values.end()) {
        for (float v : it->second) {
            ids.push_back((int) v);
        }
    }
    return ids;
}

}   // namespace

// Without an activate token every row uses slice 0; an activate token of adapter 2 moves itself and
// the rest onto slice 2. Both equal the reference (f32 tolerances).
TEST(ArchGraniteSwitch, MatchesReference) {
    model_dir dir;
    const sw_spec c;
    const arch_fixture f = sw_file(c);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "gsw");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_layer(), c.n_layer);
    // The router occupies one extra layer after the decoder's own, at index n_layer. It counts in
    // n_layer_all but not in n_layer(), and it has no rope.
    EXPECT_EQ(model->hparams.n_layer_all, c.n_layer + 1);
    EXPECT_FALSE(model->hparams.has_rope(c.n_layer));
    // The prompts differ only in the third token, 22 against 61, so the second one switches from
    // slice 0 to slice 2 in mid-sequence.
    const std::vector<std::vector<int32_t>> prompts = {{1, 9, 22, 3, 40, 11}, {1, 9, 61, 3, 40, 11}};
    for (const auto & tokens : prompts) {
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::vector<float>> rows = decode_rows(ctx.get(), tokens, {}, {tokens.size()}, NV);
        ASSERT_EQ(rows.size(), tokens.size());
        EXPECT_LT(max_abs_diff(rows, sw_reference(c, f, tokens)), 2e-4);
    }
    // Pins the reference's own router to a list worked out by hand, so an error shared by model
    // and reference would still be noticed.
    EXPECT_EQ(ref_ids(c, prompts[1]), (std::vector<int>{0, 0, 2, 2, 2, 2}));
}

// The router's ids: carried into the next decode by the cached keys and values, gone with the
// activate token's cells; two visible activate tokens average; a gain of 0 takes the plain mean.
TEST(ArchGraniteSwitch, RouterIdsAcrossDecodesAndRemovals) {
    model_dir dir;
    const sw_spec c;
    arch_model_ptr model = load_arch_fixture_quiet(sw_file(c), dir, "gsw-ids");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    log.watch = {"adapter_ids"};
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(decode_ids(ctx.get(), log, {1, 2, 61, 3}, 0), (std::vector<int>{0, 0, 2, 2}));
    // The batch holds no activate token; id 2 can only come from the cell of token 61, cached by
    // the decode before.
    EXPECT_EQ(decode_ids(ctx.get(), log, {4, 5}, 4), (std::vector<int>{2, 2}));
    // Removes position 2 alone, as the end is exclusive: that is the cell of token 61. The next
    // token continues at position 6 and finds only ordinary tokens, so its id falls back to 0.
    ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(ctx.get()), 0, 2, 3));
    EXPECT_EQ(decode_ids(ctx.get(), log, {7}, 6), (std::vector<int>{0}));

    arch_context_ptr ctx2 = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx2, nullptr);
    // Worked through: 1 alone gives 1, the ordinary 8 changes nothing, then 62 brings the mean to
    // (1 + 3) / 2 = 2, where it stays.
    EXPECT_EQ(decode_ids(ctx2.get(), log, {60, 8, 62, 9}, 0), (std::vector<int>{1, 1, 2, 2}));

    sw_spec flat = c;
    flat.gain = 0.0f;
    arch_model_ptr model0 = load_arch_fixture_quiet(sw_file(flat), dir, "gsw-gain0");
    ASSERT_NE(model0, nullptr);
    arch_context_ptr ctx3 = make_arch_context(model0.get(), log.options());
    ASSERT_NE(ctx3, nullptr);
    // plain means 1, 2, 4/3, 1
    EXPECT_EQ(decode_ids(ctx3.get(), log, {60, 62, 1, 2}, 0), (std::vector<int>{1, 2, 1, 1}));
    EXPECT_EQ(ref_ids(flat, {60, 62, 1, 2}), (std::vector<int>{1, 2, 1, 1}));
}

// The activate token is fed as its substitute: same logits as the substitute itself when the
// adapter in force is the same (adapter 2 before both).
TEST(ArchGraniteSwitch, ActivateTokenFedAsItsSubstitute) {
    model_dir dir;
    const sw_spec c;
    arch_model_ptr model = load_arch_fixture_quiet(sw_file(c), dir, "gsw-sub");
    ASSERT_NE(model, nullptr);
    // 6 is the substitute of 61. In the first list the last row sees two activate tokens of
    // adapter 2, in the second only one; the mean is 2 both times, so input and adapter agree.
    const std::vector<int32_t> a = {61, 3, 61}, b = {61, 3, 6};
    arch_context_ptr ca = make_arch_context(model.get()), cb = make_arch_context(model.get());
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    const auto ra = decode_rows(ca.get(), a, {}, {a.size()}, NV);
    const auto rb = decode_rows(cb.get(), b, {}, {b.size()}, NV);
    ASSERT_EQ(ra.size(), 3u);
    ASSERT_EQ(rb.size(), 3u);
    // Only the last row is compared, as it is the one where the prompts differ. The bound is
    // tighter than elsewhere because both sides are decodes of the same model.
    EXPECT_LT(max_abs_diff({ra[2]}, {rb[2]}), 1e-6);
}

// With rope: one micro-batch, 3 + 3 and token by token agree; a micro-batch of embeddings fails
// the decode instead of aborting.
TEST(ArchGraniteSwitch, SplitDecodesWithRopeAndEmbeddingsRefused) {
    model_dir dir;
    sw_spec c;
    c.roped = true;
    arch_model_ptr model = load_arch_fixture_quiet(sw_file(c), dir, "gsw-rope");
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->hparams.has_rope(0));
    const std::vector<int32_t> tokens = {1, 9, 61, 3, 40, 11};
    // sw_reference has no rope, so the roped model is checked against itself over different
    // splits.
    ASSERT_EQ(expect_split_invariant(model.get(), tokens, NV).size(), tokens.size());

    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    // An embedding row carries no token id, and the router chooses adapters by token id; the
    // decode has to report this through a non-zero status.
    const std::vector<float> row(E, 0.1f);
    const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, E});
    ASSERT_GE(idx, 0);
    const tarn_pos pos = 0;
    ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &pos));
    tarn_batch_ext_set_output(b.get(), idx, true);
    EXPECT_NE(tarn_process(ctx.get(), 1, b.get()), 0);
}

// The five load messages; 4096 adapters and rank 4096 are accepted by the checks.
TEST(ArchGraniteSwitch, LoadTable) {
    struct row {
        const char * label;
        sw_spec c;
        const char * error;   // null: loads
    };
    sw_spec many;
    // One layer and rank 1 keep the file small even though each adapter tensor has 4097 slices.
    many.n_layer = 1;
    many.n_adapters = 4096;
    many.rank = 1;
    many.activate.clear();
    many.substitute.clear();
    for (int32_t i = 0; i < 4096; i++) {
        // These ids run to 5095, far past the vocabulary of 64, and the row still loads: activate
        // ids are not held to the vocabulary. Substitutes are, hence the modulo.
        many.activate.push_back(1000 + i);
        many.substitute.push_back(i % NV);
    }
    sw_spec too_many = many;
    // The lists still have 4096 entries, so the count and the lists disagree too. The expected
    // message shows that the limit on the count is reported ahead of the length check.
    too_many.n_adapters = 4097;
    too_many.tensors = false;
    sw_spec rank = sw_spec();
    rank.rank = 4097;
    rank.tensors = false;
    sw_spec arrays = sw_spec();
    arrays.substitute = {5, 6};
    arrays.tensors = false;
    sw_spec blocks = sw_spec();
    blocks.n_layer = 512;
    blocks.tensors = false;
    sw_spec sub = sw_spec();
    // 64 is the first id past the vocabulary, whose last is 63, so this tests the exact edge.
    // Unlike the other refused rows it keeps its tensors.
    sub.substitute = {5, 6, 64};
    const row rows[] = {
        {"4096 adapters", many, nullptr},
        {"4097 adapters", too_many, "graniteswitch: invalid adapter count 4097"},
        {"rank 4097", rank, "graniteswitch: invalid lora rank 4097"},
        {"short substitute array", arrays,
         "graniteswitch: adapter token id arrays (3 activate, 2 substitute) do not match adapter count 3"},
        {"512 blocks", blocks, "graniteswitch: block count 512 exceeds TARN_MAX_LAYERS"},
        {"substitute past the vocabulary", sub, "graniteswitch: substitute token id 64 out of range [0, 64)"},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(sw_file(r.c), dir, "gsw-load", &errors);
        // Compares loaded with expected to load, so a row fails both when a bad file is accepted
        // and when a good one is refused; the message is looked at only for the refused ones.
        EXPECT_EQ(m != nullptr, r.error == nullptr) << errors;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}

}   // namespace granite_switch_tests
