// The decision model: the group plan of a micro-batch, the scores of the marked options against a
// scalar scorer, the NaN answer for unusable marks and the rebuild for another option count.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/decision/decision.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using rows_t = tarn_model_vllm_decision2::decision_rows;

const uint32_t H = 8;

arch_spec decision_spec() {
    arch_spec s;
    s.arch = "vllm-decision2";
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.neox = true;
    return s;
}

// The qwen3 fixture plus the head's weights (kept for the scorer) and its epsilon key.
arch_fixture decision_fixture(const arch_spec & s, bool with_key = true) {
    arch_fixture f = make_arch_fixture(s);
    // The scorer has 1e-5 written into its normalization, so this value and that one must change
    // together.
    f.w.add_f32(s.arch + ".attention.layer_norm_epsilon", 1e-5f);
    // A fixed seed gives the same weights on each run. The draws form one sequence, so adding,
    // removing or reordering an add call changes the values of the tensors after it.
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Fills a tensor with values from offset - scale up to offset + scale, its element count being
    // the product of ne: {H, 1} gives 8 values. The norm weights, with offset 1 and scale 0.25,
    // lie between 0.75 and 1.25, so none comes near zero and hides its column.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        size_t n = 1;
        for (int64_t d : ne) {
            n *= (size_t) d;
        }
        std::vector<float> v(n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        f.w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        f.weights[name] = v;
    };
    const int64_t E = s.n_embd;
    const float sc = 1.0f / std::sqrt((float) E);
    add("decision.option_norm.weight", {E}, 0.25f, 1.0f);
    add("decision.option_norm.bias", {E}, 0.1f, 0.0f);
    add("decision.query_norm.weight", {E}, 0.25f, 1.0f);
    add("decision.query_norm.bias", {E}, 0.1f, 0.0f);
    if (with_key) {
        add("decision.key.weight", {E, H}, sc, 0.0f);
    }
    add("decision.query.weight", {E, H}, sc, 0.0f);
    add("decision.option_mlp.weight", {E, H}, sc, 0.0f);
    add("decision.option_mlp.bias", {H}, 0.1f, 0.0f);
    add("decision.query_mlp.weight", {E, H}, sc, 0.0f);
    add("decision.scorer_out.weight", {H, 1}, 1.0f / std::sqrt((float) H), 0.0f);
    return f;
}

// The head in double precision over the trunk's normed rows.
std::vector<double> scalar_scores(const arch_fixture & f, const std::vector<std::vector<double>> & h,
                                  const std::vector<int32_t> & options, int32_t question) {
    // Layer norm with the population variance, divided by the count and not by the count minus
    // one. The epsilon is added under the root, so a row of equal values gives just the bias, not
    // a division by zero.
    auto ln = [&](const std::vector<double> & x, const std::string & n) {
        double mean = 0.0;
        for (double v : x) {
            mean += v;
        }
        mean /= (double) x.size();
        double var = 0.0;
        for (double v : x) {
            var += (v - mean) * (v - mean);
        }
        var /= (double) x.size();
        const std::vector<float> & w = f.at(n + ".weight");
        const std::vector<float> & b = f.at(n + ".bias");
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
        }
        return y;
    };
    // Matrix times vector. The first dimension in ne is the input and runs fastest, so the weights
    // of output o start at o * x.size(). The output count follows from the sizes: scorer_out has 8
    // weights for 8 inputs and yields one value.
    auto mv = [&](const std::string & n, const std::vector<double> & x) {
        const std::vector<float> & w = f.at(n);
        std::vector<double> y(w.size() / x.size());
        for (size_t o = 0; o < y.size(); o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[o * x.size() + i] * x[i];
            }
        }
        return y;
    };
    const std::vector<double> q = ln(h[(size_t) question], "decision.query_norm");
    const std::vector<double> qk = mv("decision.query.weight", q);
    const std::vector<double> qm = mv("decision.query_mlp.weight", q);
    std::vector<double> out;
    for (int32_t opt : options) {
        const std::vector<double> o = ln(h[(size_t) opt], "decision.option_norm");
        const std::vector<double> ok = mv("decision.key.weight", o);
        double a = 0.0;
        for (size_t j = 0; j < H; j++) {
            a += ok[j] * qk[j];
        }
        a /= std::sqrt((double) H);
        std::vector<double> m = mv("decision.option_mlp.weight", o);
        const std::vector<float> & mb = f.at("decision.option_mlp.bias");
        for (size_t j = 0; j < H; j++) {
            // The option and question projections are added before the activation, and only the
            // option side has a bias. The activation is GELU in its exact erf form, not the tanh
            // approximation: x = 1 gives 0.5 * (1 + 0.6827) = 0.8413.
            const double x = m[j] + mb[j] + qm[j];
            m[j] = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
        }
        out.push_back(a + mv("decision.scorer_out.weight", m)[0]);
    }
    return out;
}

// One token of a batch with its marks. A group of 0 means unmarked, and seq must be 0 or 1 because
// decide uses it as an index into two position counters.
struct entry {
    int32_t token;
    int32_t group;
    bool output;
    tarn_seq_id seq;
};

// One batch (positions counted per sequence); the scores of its outputs, empty on failure.
std::vector<float> decide(tarn_context * ctx, const std::vector<entry> & entries) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    tarn_pos next[2] = {0, 0};
    for (const entry & e : entries) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), e.seq, e.token);
        if (idx < 0) {
            return {};
        }
        // Each sequence counts its own positions from 0, so tokens of sequences 0, 0, 1, 1 get
        // positions 0, 1, 0, 1. Since every call starts again at 0, a test that reuses a context
        // clears its memory first.
        const tarn_pos p = next[e.seq]++;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, e.output);
        // Group 0 is left unset, so a batch of unmarked tokens carries no group at all, which is
        // the case without marks.
        if (e.group != 0) {
            tarn_batch_ext_set_decision_group(b.get(), idx, e.group);
        }
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<float> out;
    for (const entry & e : entries) {
        if (e.output) {
            // The index counts outputs, not tokens: out.size() is the number read so far, so a
            // token that is not an output does not shift it. One float per row is read, which fits
            // an output width of 1.
            const float * r = tarn_get_embeddings_ith(ctx, (int32_t) out.size());
            if (r == nullptr) {
                return {};
            }
            out.push_back(*r);
        }
    }
    return out;
}

std::vector<entry> marked(const std::vector<int32_t> & groups, const std::vector<int32_t> & tokens) {
    std::vector<entry> e;
    for (size_t i = 0; i < groups.size(); i++) {
        e.push_back({tokens[i % tokens.size()], groups[i], true, 0});
    }
    return e;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40, 11};

// NaN compares unequal to itself, so the tests compare the bit pattern instead; memcpy reads it
// without breaking the aliasing rules.
uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof(u));
    return u;
}

arch_context_ptr decision_context(tarn_model * model, uint32_t n_seq_max = 1) {
    // Batch and micro-batch both hold 64 tokens, so the at most nine tokens of a test fit in one
    // micro-batch and the plan can see all marks together. The F32 cache avoids the rounding of a
    // narrower type, which matters against a tolerance of 1e-4.
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq_max;
    // one cache for every sequence: micro-batches may hold several, copies act at once
    p.kv_unified = n_seq_max > 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.embeddings = true;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

}   // namespace

// The plan of a micro-batch from its groups, output flags and sequence count.
TEST(ArchDecision, GroupTable) {
    struct row {
        const char * what;
        std::vector<int32_t> groups;   // empty: the batch has no groups
        std::vector<int8_t> output;    // empty: every token an output
        int64_t n_seqs;
        bool valid;
        int32_t question;
        std::vector<int32_t> options;
    };
    // A run is represented by the row of its last token. In the first case the question run ends
    // at index 3 and the option runs at 6 and 8. In the case with output flags, tokens 1 and 3 are
    // the first and second outputs, hence rows 0 and 1. A refused plan still names row 0 as
    // question and sole option.
    const std::vector<row> rows = {
        {"question run then two options", {0, 0, 1, 1, 0, 4, 4, 0, 4}, {}, 1, true, 3, {6, 8}},
        {"adjacent option stretches form one run", {0, 1, 4, 4, 4, 4}, {}, 1, true, 1, {5}},
        {"question values 2 and 3 count too", {3, 4, 0, 4}, {}, 1, true, 0, {1, 3}},
        {"output rows, not token indices", {0, 1, 0, 4}, {0, 1, 0, 1}, 1, true, 0, {1}},
        {"two question runs", {1, 4, 1}, {}, 1, false, 0, {0}},
        {"option run ending without output", {1, 4, 4}, {1, 1, 0}, 1, false, 0, {0}},
        {"group value 5", {1, 4, 5}, {}, 1, false, 0, {0}},
        {"no option", {0, 1, 1}, {}, 1, false, 0, {0}},
        {"two sequences", {1, 4}, {}, 2, false, 0, {0}},
        {"no groups", {}, {}, 1, false, 0, {0}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // Without groups there is no list to take the length from, so 5 is used. Missing lists are
        // passed as null rather than as data() of an empty vector, which need not be null.
        const int64_t n = r.groups.empty() ? 5 : (int64_t) r.groups.size();
        const rows_t got = tarn_model_vllm_decision2::compute_rows(
            n, r.groups.empty() ? nullptr : r.groups.data(), r.output.empty() ? nullptr : r.output.data(), r.n_seqs);
        EXPECT_EQ(got.valid, r.valid);
        EXPECT_EQ(got.question, r.question);
        EXPECT_EQ(got.options, r.options);
    }
}

// Scores of the marked options in prompt order, zeros after them; NaN (0x7fc00000) everywhere for
// unusable marks; without marks every entry is the same score.
TEST(ArchDecision, ScoresAgainstScalarScorer) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_spec s = decision_spec();
    const arch_fixture f = decision_fixture(s);
    arch_model_ptr m;
    {
        tarn_log_capture quiet;
        m = load_arch_fixture(f, dir, "decision");
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(tarn_model_n_embd_out(m.get()), 1u);
    arch_context_ptr ctx = decision_context(m.get());
    ASSERT_NE(ctx, nullptr);
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));

    const std::vector<float> got = decide(ctx.get(), marked({0, 0, 1, 1, 0, 4, 4, 0, 4}, TOKENS));
    ASSERT_EQ(got.size(), 9u);
    const std::vector<double> want = scalar_scores(f, ref.embd, {6, 8}, 3);
    EXPECT_NEAR(got[0], want[0], 1e-4);
    EXPECT_NEAR(got[1], want[1], 1e-4);
    EXPECT_NE(got[0], got[1]);
    for (size_t i = 2; i < got.size(); i++) {
        EXPECT_EQ(got[i], 0.0f) << i;
    }

    for (const std::vector<int32_t> & groups :
         {std::vector<int32_t>{1, 4, 1, 4}, std::vector<int32_t>{1, 4, 5}, std::vector<int32_t>{0, 0, 4}}) {
        tarn_memory_clear(tarn_get_memory(ctx.get()), true);
        const std::vector<float> nan = decide(ctx.get(), marked(groups, TOKENS));
        ASSERT_EQ(nan.size(), groups.size());
        for (float x : nan) {
            EXPECT_EQ(bits(x), 0x7fc00000u);
        }
    }

    // no marks: row 0 is both the question and every option
    tarn_memory_clear(tarn_get_memory(ctx.get()), true);
    // The reference saw nine tokens and this batch has five, yet row 0 can be compared because in
    // a causal decoder it depends on the first token alone.
    std::vector<entry> plain;
    for (size_t i = 0; i < 5; i++) {
        plain.push_back({TOKENS[i], 0, true, 0});
    }
    const std::vector<float> same = decide(ctx.get(), plain);
    ASSERT_EQ(same.size(), 5u);
    const double row0 = scalar_scores(f, ref.embd, {0}, 0)[0];
    for (float x : same) {
        EXPECT_NEAR(x, row0, 1e-4);
    }
}

// A micro-batch holding two sequences makes every entry NaN.
TEST(ArchDecision, TwoSequencesAreUnusable) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_spec s = decision_spec();
    const arch_fixture f = decision_fixture(s);
    tarn_log_capture quiet;
    arch_model_ptr m = load_arch_fixture(f, dir, "decision-2seq");
    ASSERT_NE(m, nullptr);
    arch_context_ptr ctx = decision_context(m.get(), 2);
    ASSERT_NE(ctx, nullptr);
    // Each sequence has a question and an option of its own; what makes the batch unusable is that
    // both sit in one micro-batch, which the unified cache set for n_seq_max 2 permits.
    const std::vector<entry> e = {{4, 1, true, 0}, {22, 4, true, 0}, {9, 1, true, 1}, {31, 4, true, 1}};
    const std::vector<float> got = decide(ctx.get(), e);
    ASSERT_EQ(got.size(), 4u);
    for (float x : got) {
        EXPECT_EQ(bits(x), 0x7fc00000u);
    }
}

// A graph built for two options is rebuilt for three, and both give the scorer's values.
TEST(ArchDecision, RebuildsForAnotherOptionCount) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_spec s = decision_spec();
    const arch_fixture f = decision_fixture(s);
    tarn_log_capture quiet;
    arch_model_ptr m = load_arch_fixture(f, dir, "decision-rebuild");
    ASSERT_NE(m, nullptr);
    arch_context_ptr ctx = decision_context(m.get());
    ASSERT_NE(ctx, nullptr);
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    struct pass {
        std::vector<int32_t> groups;
        std::vector<int32_t> options;
        int32_t question;
    };
    // All passes have nine tokens, so the option count is what changes the shape: two, three, then
    // two again, which covers both growing and shrinking.
    const pass passes[] = {
        {{1, 1, 0, 4, 0, 0, 4, 0, 0}, {3, 6}, 1},
        {{1, 1, 0, 4, 0, 4, 0, 4, 0}, {3, 5, 7}, 1},
        {{1, 1, 0, 4, 0, 0, 4, 0, 0}, {3, 6}, 1},
    };
    for (const pass & p : passes) {
        SCOPED_TRACE(p.options.size());
        tarn_memory_clear(tarn_get_memory(ctx.get()), true);
        const std::vector<float> got = decide(ctx.get(), marked(p.groups, TOKENS));
        ASSERT_EQ(got.size(), 9u);
        const std::vector<double> want = scalar_scores(f, ref.embd, p.options, p.question);
        for (size_t i = 0; i < got.size(); i++) {
            // Entries after the scores must be zero: the second pass has three scores and six
            // zeros.
            EXPECT_NEAR(got[i], i < want.size() ? want[i] : 0.0, 1e-4) << i;
        }
    }
}

// Without "decision.key" the model does not load.
TEST(ArchDecision, MissingHeadFailsToLoad) {
    model_dir dir;
    const arch_spec s = decision_spec();
    // A null model could come from another load error, so the logged text is checked as well; the
    // capture is created before the load to receive it.
    tarn_log_capture log;
    arch_model_ptr m = load_arch_fixture(decision_fixture(s, false), dir, "decision-nokey");
    EXPECT_EQ(m, nullptr);
    std::string all;
    for (const std::string & l : log.lines()) {
        all += l;
    }
    EXPECT_NE(all.find("the decision head is missing"), std::string::npos) << all;
}
