// The "mistral3" decoder against the scalar reference: plain, with the attention temperature, with
// the time conditioning of the dense blocks and with experts; batch-split invariance; the exact
// time-conditioning vector and temperature scale; its load checks.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/mistral/mistral.h"
#include "graph/tarn-graph-inputs.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int64_t ADA = 6;   // width of the time-conditioning network

// One combination of the optional features. m3_spec turns it into settings for the reference,
// m3_file into keys and weights of the model file, and m3_reference adds the conditioning, so a
// new option has to be carried through all of them.
struct m3_case {
    const char * label;
    float temp_scale;    // 0: no temperature key
    uint32_t orig_ctx;   // "rope.scaling.original_context_length" when the temperature is on
    bool ada;            // time conditioning
    uint32_t delay;
    bool moe;   // experts in every layer (with unused shared-expert weights)
};

// Sets only what the shared spec can express. The temperature is recorded here for the reference,
// while m3_file writes the matching keys; both must use the same scale and context.
arch_spec m3_spec(const m3_case & c) {
    arch_spec s;
    s.arch = "mistral3";
    if (c.temp_scale != 0.0f) {
        s.temp_roped = true;
        s.temp_floor = c.orig_ctx;
        s.temp_scale = c.temp_scale;
    }
    if (c.moe) {
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.moe_step = 1;   // with experts every layer has them
    }
    return s;
}

// Extends the common fixture with the keys and tensors particular to this architecture. Each
// optional group is left out completely when its switch is off, so the plain case also tests
// loading without them.
arch_fixture m3_file(const arch_spec & s, const m3_case & c) {
    arch_fixture f = make_arch_fixture(s);
    const int64_t E = s.n_embd;
    if (c.temp_scale != 0.0f) {
        f.w.add_f32("mistral3.attention.temperature_scale", c.temp_scale);
        f.w.add_u32("mistral3.rope.scaling.original_context_length", c.orig_ctx);
    }
    if (c.ada) {
        f.w.add_u32("mistral3.realtime_delay_tokens", c.delay);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // expert layers carry the weights too, and leave them unused
            const std::string p = "blk." + std::to_string(il) + ".";
            // The scale of one over the square root of the input width keeps the size of the
            // products independent of that width.
            add_arch_weight(f, p + "ffn_norm_ada_down.weight", {E, ADA}, 1.0f / std::sqrt((float) E), 0.0f, 100 + il);
            add_arch_weight(f, p + "ffn_norm_ada_up.weight", {ADA, E}, 1.0f / std::sqrt((float) ADA), 0.0f, 200 + il);
        }
    }
    if (c.moe) {
        // The reference does not model the shared expert, so a decoder that applied these weights
        // would no longer match it. The offsets 300, 310 and 320 keep the last argument distinct
        // for up to ten layers.
        f.w.add_u32("mistral3.expert_shared_feed_forward_length", 8);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            add_arch_weight(f, p + "ffn_gate_shexp.weight", {E, 8}, 0.3f, 0.0f, 300 + il);
            add_arch_weight(f, p + "ffn_up_shexp.weight", {E, 8}, 0.3f, 0.0f, 310 + il);
            add_arch_weight(f, p + "ffn_down_shexp.weight", {8, E}, 0.3f, 0.0f, 320 + il);
        }
    }
    return f;
}

// The reference with the time conditioning: h + h * up(gelu_erf(down t_cond)) on dense layers.
arch_ref_out m3_reference(const arch_spec & s, const arch_fixture & f, const m3_case & c,
                          const std::vector<int32_t> & tokens, const std::vector<int32_t> & pos) {
    arch_reference ref(s, f);
    if (c.ada) {
        // The vector comes from the model's own function, so this comparison tests how it is
        // applied, not its values. TimeConditioningValues checks those separately.
        const std::vector<float> t = tarn_model_mistral3::t_cond_values(s.n_embd, c.delay);
        // The hook runs later, inside ref.run, when this block has ended. So `t` is captured by
        // copy, while `s` and `f` belong to the caller and can be held by reference.
        ref.adjust_ffn_input = [&s, &f, t](uint32_t il, std::vector<double> & h) {
            if (s.is_moe(il)) {
                return;
            }
            const std::string p = "blk." + std::to_string(il) + ".";
            const std::vector<float> & down = f.at(p + "ffn_norm_ada_down.weight");
            const std::vector<float> & up = f.at(p + "ffn_norm_ada_up.weight");
            const size_t E = s.n_embd;
            std::vector<double> a(ADA, 0.0);
            for (size_t o = 0; o < (size_t) ADA; o++) {
                for (size_t i = 0; i < E; i++) {
                    a[o] += (double) down[o * E + i] * t[i];
                }
                // The exact GELU through the error function, not the tanh approximation. An input
                // of 1 becomes 0.5 * (1 + 0.6827), about 0.841.
                a[o] = 0.5 * a[o] * (1.0 + std::erf(a[o] / std::sqrt(2.0)));
            }
            for (size_t o = 0; o < E; o++) {
                double m = 0.0;
                for (size_t i = 0; i < (size_t) ADA; i++) {
                    m += (double) up[o * ADA + i] * a[i];
                }
                // Multiplies h by 1 + m, so m = 0 leaves the value unchanged. Since m depends only
                // on the conditioning vector and not on h, updating in place does not disturb the
                // later elements.
                h[o] += h[o] * m;
            }
        };
    }
    return ref.run(tokens, pos);
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree.
TEST(ArchMistral3, ReferenceAndBatchSplitInvariance) {
    // The token list has 8 entries, so an original context of 4 puts the start of the scaling in
    // the middle. The split into 3 + 5 then has unscaled and scaled positions in the same
    // micro-batch.
    const m3_case cases[] = {
        {"plain", 0.0f, 0, false, 0, false},
        {"temperature from position 4", 0.5f, 4, false, 0, false},
        {"time conditioning", 0.0f, 0, true, 3, false},
        {"experts with unused shared-expert and conditioning weights", 0.0f, 0, true, 0, true},
        {"all of them", 0.3f, 3, true, 7, true},
    };
    model_dir dir;
    for (const m3_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_spec s = m3_spec(c);
        const arch_fixture f = m3_file(s, c);
        std::string errors;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mistral3", &errors);
        ASSERT_NE(model, nullptr) << errors;
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = m3_reference(s, f, c, TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// The optional steps appear by name only when switched on; experts get no modulation.
TEST(ArchMistral3, OptionalStepsByName) {
    model_dir dir;
    // The context of 8192 lies far beyond the 8 decoded tokens, so the scale is 1 throughout. The
    // scaling step must still be in the graph, which shows that the key decides and not the
    // positions.
    const m3_case cases[] = {
        {"plain", 0.0f, 0, false, 0, false},
        {"conditioned dense", 0.1f, 8192, true, 2, false},
        {"experts", 0.1f, 8192, true, 2, true},
    };
    for (const m3_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_spec s = m3_spec(c);
        arch_model_ptr model = load_arch_fixture_quiet(m3_file(s, c), dir, "mistral3-names");
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        // The row count proves that the graph ran. Without it, the checks below that expect a
        // count of 0 would also hold after a failed decode.
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        const bool on = c.temp_scale != 0.0f;
        EXPECT_EQ(log.names.count("Qcur_attn_temp_scaled-0"), on ? 1u : 0u);
        // The expert case has conditioning weights in its file too, so a count of 0 there means
        // they were passed over and not merely absent.
        EXPECT_EQ(log.names.count("ffn_norm_ada-0"), c.ada && !c.moe ? 1u : 0u);
        EXPECT_EQ(log.names.count("ffn_moe_out-1"), c.moe ? 1u : 0u);
    }
}

// The time-conditioning values: n_embd 5 with delay 0 is two ones, two zeros and the zero tail;
// a delay gives the cosines and sines of the frequencies.
TEST(ArchMistral3, TimeConditioningValues) {
    // Exact comparison is possible because delay 0 makes each angle 0, with cosine 1 and sine 0.
    // Width 5 has two frequencies; the odd last element belongs to no pair and stays 0.
    EXPECT_EQ(tarn_model_mistral3::t_cond_values(5, 0), (std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f, 0.0f}));
    const std::vector<float> v = tarn_model_mistral3::t_cond_values(5, 3);
    // The second frequency is 10000^(-1/2) = 0.01, the first is 1. For delay 3 the angles are
    // therefore 3 and 0.03, with both cosines placed before both sines.
    const double f1 = std::exp(-std::log(10000.0) / 2.0);
    const std::vector<double> want = {std::cos(3.0), std::cos(3.0 * f1), std::sin(3.0), std::sin(3.0 * f1), 0.0};
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_FLOAT_EQ(v[i], (float) want[i]) << i;
    }
}

// With scale 0.1 and an original context of 8192, positions up to 8191 keep scale 1 and 8192 gets
// 1 + 0.1 ln 2; the model over those positions equals the reference.
TEST(ArchMistral3, TemperatureAtTheOriginalContextBoundary) {
    EXPECT_EQ(tarn_attn_temp(8191, 8192, 0.1f, 0.0f, false), 1.0f);
    EXPECT_FLOAT_EQ(tarn_attn_temp(8192, 8192, 0.1f, 0.0f, false), (float) (1.0 + 0.1 * std::log(2.0)));
    const m3_case c{"boundary", 0.1f, 8192, false, 0, false};
    arch_spec s = m3_spec(c);
    // Puts the tested positions, up to 8193, inside the training context.
    s.n_ctx_train = 16384;
    const arch_fixture f = m3_file(s, c);
    model_dir dir;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mistral3-temp");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_attn_temp_length, 8192u);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> toks = {3, 7, 11, 19};
    // Two positions on each side of the boundary in a single batch, so the scale must be chosen
    // per token: 1 for the first two and about 1.069 for the others.
    const std::vector<int32_t> pos = {8190, 8191, 8192, 8193};
    const auto got = decode_rows(ctx.get(), toks, pos, {4}, s.n_vocab);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_LT(max_abs_diff(got, m3_reference(s, f, c, toks, pos).logits), 1e-4);
}

// Loading: size labels, the tied head, and the temperature without an original context.
TEST(ArchMistral3, LoadTable) {
    model_dir dir;
    // `type` is set only for rows that load and `error` only for rows that must fail; the branch
    // on `loads` below reads just the one that is set.
    struct row {
        const char * label;
        uint32_t n_layer;
        bool tied;
        float temp;
        uint32_t orig_ctx;
        bool loads;
        const char * type;
        const char * error;
    };
    // The refusal depends on a nonzero temperature together with context 0. NaN compares unequal
    // to 0 and so counts as switched on, whereas a written temperature of 0 counts as off and
    // loads.
    const row rows[] = {
        {"26 layers", 26, false, 0.0f, 0, true, "3B", nullptr},
        {"34 layers tied", 34, true, 0.0f, 0, true, "8B", nullptr},
        {"40 layers", 40, false, 0.0f, 0, true, "14B", nullptr},
        {"temperature with context 0", 2, false, 0.1f, 0, false, nullptr,
         "invalid n_ctx_orig_yarn for attention temperature scaling"},
        {"NaN temperature with context 0", 2, false, NAN, 0, false, nullptr,
         "invalid n_ctx_orig_yarn for attention temperature scaling"},
        {"temperature 0 with context 0", 2, false, 0.0f, 0, true, "?B", nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        arch_spec s;
        s.arch = "mistral3";
        s.n_layer = r.n_layer;
        s.n_embd = 16;
        s.n_ff = 16;
        s.tied_output = r.tied;
        arch_fixture f = make_arch_fixture(s);
        // All rows have context 0, so the second condition holds for each and both keys are always
        // written. The size-label rows thus also load with an explicit temperature of 0.
        if (r.temp != 0.0f || r.orig_ctx == 0) {
            f.w.add_f32("mistral3.attention.temperature_scale", r.temp);
            f.w.add_u32("mistral3.rope.scaling.original_context_length", r.orig_ctx);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "mistral3-load", &errors);
        ASSERT_EQ(m != nullptr, r.loads) << errors;
        if (r.loads) {
            EXPECT_EQ(m->type, tarn_model_type_code(r.type));
            // A tied head is the same tensor object as the token embedding, so comparing the
            // pointers is enough.
            EXPECT_EQ(m->output == m->tok_embd, r.tied);
        } else {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}
