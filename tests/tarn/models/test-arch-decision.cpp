// Architecture tests of the decision-model family, one section per architecture (or group of them);
// each section says what it checks and keeps its helpers in a namespace of its own.
#include "models/decision/decision.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "arch-fixtures/decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

// The decision model: the group plan of a micro-batch, the scores of the marked options against a
// scalar scorer, the NaN answer for unusable marks and the rebuild for another option count.
namespace decision_tests {

namespace {

using rows_t = tarn_model_vllm_decision2::decision_rows;

// Inner width of the head: the key, query and MLP weights each map a row of E values to H, and the
// dot product of key and query is divided by sqrt(H).
const uint32_t H = 8;

// Describes the trunk only; the head's tensors are added in decision_fixture. The arch string is
// also the prefix of the metadata keys, so the epsilon key below is built from it.
arch_desc decision_spec() {
    arch_desc s;
    s.arch = "vllm-decision2";
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.neox = true;
    return s;
}

// The qwen3 fixture plus the head's weights (kept for the scorer) and its epsilon key.
arch_fixture decision_fixture(const arch_desc & s, bool with_key = true) {
    arch_fixture f = make_arch_fixture(s);
    f.w.add_f32(s.arch + ".attention.layer_norm_epsilon", 1e-5f);
    // The fixed seed gives the same weights on every run. All tensors draw from this one generator
    // in the order of the add calls, so leaving one out or moving it changes the values of those
    // that follow.
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Fills a tensor with values from offset - scale to offset + scale. The norm weights, with
    // offset 1 and scale 0.25, lie between 0.75 and 1.25, so each one scales its input visibly
    // without wiping it out.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        size_t n = 1;
        for (int64_t d : ne) {
            n *= (size_t) d;
        }
        std::vector<float> v(n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        // The same vector goes to the model file and to the map that the scalar scorer reads. If
        // the two differed, the score comparisons would fail even with a correct graph.
        f.w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        f.weights[name] = v;
    };
    const int64_t E = s.n_embd;
    // A normed row has E values of size about one, so weights scaled by 1/sqrt(E) keep each
    // projected value near one as well, whatever the width.
    const float sc = 1.0f / std::sqrt((float) E);
    add("decision.option_norm.weight", {E}, 0.25f, 1.0f);
    add("decision.option_norm.bias", {E}, 0.1f, 0.0f);
    add("decision.query_norm.weight", {E}, 0.25f, 1.0f);
    add("decision.query_norm.bias", {E}, 0.1f, 0.0f);
    // Left out only for the test that expects loading to fail. The scorer cannot run on such a
    // fixture, since it looks up this weight for every option.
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
    // Layer norm with the variance divided by the count, not by the count minus one, and the
    // epsilon inside the root. The row {1, 3} has mean 2 and variance 1 and becomes about {-1, 1}
    // before weight and bias. The 1e-5 must equal the epsilon key written by decision_fixture.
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
    // Matrix times vector without a bias. The number of outputs comes from the weight's size: E *
    // 8 values over a row of E give 8 outputs. The E weights of one output lie next to each other,
    // which matches a tensor of shape {E, H}.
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
    // The question row has a norm of its own and feeds two projections, one for the dot product
    // and one for the MLP. Neither depends on the option, so both are computed once before the
    // loop.
    const std::vector<double> q = ln(h[(size_t) question], "decision.query_norm");
    const std::vector<double> qk = mv("decision.query.weight", q);
    const std::vector<double> qm = mv("decision.query_mlp.weight", q);
    std::vector<double> out;
    for (int32_t opt : options) {
        const std::vector<double> o = ln(h[(size_t) opt], "decision.option_norm");
        const std::vector<double> ok = mv("decision.key.weight", o);
        // First part of the score: the option's key against the question's query, scaled by
        // 1/sqrt(H) as in attention but without a softmax, so one option's score does not depend
        // on the others.
        double a = 0.0;
        for (size_t j = 0; j < H; j++) {
            a += ok[j] * qk[j];
        }
        a /= std::sqrt((double) H);
        std::vector<double> m = mv("decision.option_mlp.weight", o);
        const std::vector<float> & mb = f.at("decision.option_mlp.bias");
        for (size_t j = 0; j < H; j++) {
            // Option and question projections are summed before the activation. Only the option
            // side has a bias; adding one to the question side would shift every score.
            const double x = m[j] + mb[j] + qm[j];
            // The exact GELU through erf, not the tanh approximation. For x = 1 it gives 0.5 * (1
            // + 0.6827), about 0.841.
            m[j] = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
        }
        // The score is the sum of the dot-product part and the MLP part; scorer_out has a single
        // output row, hence the index 0.
        out.push_back(a + mv("decision.scorer_out.weight", m)[0]);
    }
    return out;
}

// One token of a batch. A group of 0 means unmarked, and seq must be 0 or 1 because decide keeps
// just two position counters.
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
        // Each sequence counts from 0 on its own: entries of sequences 0, 0, 1, 1 get positions 0,
        // 1, 0, 1. Since every call starts again at 0, a caller that reuses a context clears its
        // memory first.
        const tarn_pos p = next[e.seq]++;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, e.output);
        // Zero is skipped, so a batch of plain entries never calls the setter and goes in without
        // any groups, which is the case the no-marks check needs.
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
            // The index is the number of outputs read so far. Every entry built in these tests is
            // an output, so it is the entry's own index too.
            const float * r = tarn_get_embeddings_ith(ctx, (int32_t) out.size());
            if (r == nullptr) {
                return {};
            }
            // One float per row is enough, as the model's output width is 1; the scores test
            // checks that width before it calls decide.
            out.push_back(*r);
        }
    }
    return out;
}

// Builds a batch of sequence 0 in which every token is an output, so output rows and token indices
// coincide and the tests can name rows by token. Tokens repeat from the start when there are more
// groups than tokens.
std::vector<entry> marked(const std::vector<int32_t> & groups, const std::vector<int32_t> & tokens) {
    std::vector<entry> e;
    for (size_t i = 0; i < groups.size(); i++) {
        e.push_back({tokens[i % tokens.size()], groups[i], true, 0});
    }
    return e;
}

// Nine tokens, as many as the longest group list below. The reference trunk runs over all of them
// once, and shorter batches use a prefix.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40, 11};

// Gives the bit pattern of a float, because a NaN compares unequal even to itself and its payload
// could not be checked with ==. The copy through memcpy avoids reading a float through an integer
// pointer, which the language does not allow.
uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof(u));
    return u;
}

arch_context_ptr decision_context(tarn_model * model, uint32_t n_seq_max = 1) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    // As large as the batch, so that a test batch is not split. The group plan is made per
    // micro-batch, and a split could part a question from its options.
    p.n_ubatch = 64;
    p.n_seq_max = n_seq_max;
    // one cache for every sequence: micro-batches may hold several, copies act at once
    p.kv_unified = n_seq_max > 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    // A full-precision cache, and the plain attention path below, keep rounding small enough for
    // the 1e-4 tolerance against the double-precision scorer.
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    // The scores come out as embeddings of width 1, so without this flag decide would have nothing
    // to read.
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
    // A run stands for its last token. In the first row the question run covers tokens 2 and 3 and
    // gives 3, while the option runs 5..6 and 8 give 6 and 8. With output flags {0, 1, 0, 1},
    // token 1 is output row 0 and token 3 is output row 1. Unusable marks are expected to give
    // question 0 and the single option 0, so there is still a row to point at.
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
        // Without groups there is no vector to take the length from, so any count will do; the
        // missing groups and flags are passed as null pointers rather than as empty arrays.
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
    const arch_desc s = decision_spec();
    const arch_fixture f = decision_fixture(s);
    arch_model_ptr m;
    {
        // The capture covers the load alone. The model is declared outside the block so that it
        // outlives it.
        tarn_log_capture quiet;
        m = load_arch_fixture(f, dir, "decision");
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(tarn_model_n_embd_out(m.get()), 1u);
    arch_context_ptr ctx = decision_context(m.get());
    ASSERT_NE(ctx, nullptr);
    // The trunk's rows are computed once by the reference and reused for the marked batch and for
    // the plain one further down.
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));

    const std::vector<float> got = decide(ctx.get(), marked({0, 0, 1, 1, 0, 4, 4, 0, 4}, TOKENS));
    ASSERT_EQ(got.size(), 9u);
    // Question 3 and options 6 and 8 are the last tokens of their runs in the groups above. The
    // scores arrive in rows 0 and 1, not in rows 6 and 8.
    const std::vector<double> want = scalar_scores(f, ref.embd, {6, 8}, 3);
    EXPECT_NEAR(got[0], want[0], 1e-4);
    EXPECT_NEAR(got[1], want[1], 1e-4);
    // Two different values show that each option is read from its own row; a graph that scored one
    // row twice would be caught here.
    EXPECT_NE(got[0], got[1]);
    for (size_t i = 2; i < got.size(); i++) {
        EXPECT_EQ(got[i], 0.0f) << i;
    }

    for (const std::vector<int32_t> & groups :
         {std::vector<int32_t>{1, 4, 1, 4}, std::vector<int32_t>{1, 4, 5}, std::vector<int32_t>{0, 0, 4}}) {
        // Positions start at 0 again in every call, so the cells of the previous batch have to go
        // first; otherwise the new tokens would meet old ones at the same positions.
        tarn_memory_clear(tarn_get_memory(ctx.get()), true);
        const std::vector<float> nan = decide(ctx.get(), marked(groups, TOKENS));
        ASSERT_EQ(nan.size(), groups.size());
        for (float x : nan) {
            // Compares bits, not just NaN-ness: the answer for unusable marks is one fixed quiet
            // NaN, so a NaN that arose from arithmetic with another sign or payload would fail.
            // The three lists cover a second question run, a group value of 5 and an option
            // without a question.
            EXPECT_EQ(bits(x), 0x7fc00000u);
        }
    }

    // no marks: row 0 is both the question and every option
    tarn_memory_clear(tarn_get_memory(ctx.get()), true);
    std::vector<entry> plain;
    for (size_t i = 0; i < 5; i++) {
        plain.push_back({TOKENS[i], 0, true, 0});
    }
    const std::vector<float> same = decide(ctx.get(), plain);
    ASSERT_EQ(same.size(), 5u);
    // Row 0 sees only the first token in a causal trunk, so the reference over nine tokens also
    // serves this batch of five.
    const double row0 = scalar_scores(f, ref.embd, {0}, 0)[0];
    for (float x : same) {
        EXPECT_NEAR(x, row0, 1e-4);
    }
}

// A micro-batch holding two sequences makes every entry NaN.
TEST(ArchDecision, TwoSequencesAreUnusable) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = decision_spec();
    const arch_fixture f = decision_fixture(s);
    tarn_log_capture quiet;
    arch_model_ptr m = load_arch_fixture(f, dir, "decision-2seq");
    ASSERT_NE(m, nullptr);
    // Two sequences also switch on the unified cache in decision_context, which lets both share
    // one micro-batch. In separate micro-batches each would be a usable question with its option.
    arch_context_ptr ctx = decision_context(m.get(), 2);
    ASSERT_NE(ctx, nullptr);
    // Each sequence alone holds a valid question and option, so the NaN can only come from their
    // sharing a micro-batch.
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
    const arch_desc s = decision_spec();
    const arch_fixture f = decision_fixture(s);
    tarn_log_capture quiet;
    arch_model_ptr m = load_arch_fixture(f, dir, "decision-rebuild");
    ASSERT_NE(m, nullptr);
    // One context serves all passes. A new one per pass would build its graph from nothing and
    // never meet one made for another option count.
    arch_context_ptr ctx = decision_context(m.get());
    ASSERT_NE(ctx, nullptr);
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    struct pass {
        std::vector<int32_t> groups;
        std::vector<int32_t> options;
        int32_t question;
    };
    // Option counts 2, 3 and 2 test the change in both directions. All lists have nine groups and
    // the same question run, ending at token 1, so the option count is the only size that changes.
    // The second list has single options at 3, 5 and 7.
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
            // Rows past the last option must be zero. Row 2 holds a score in the three-option pass
            // and zero in the others, so a graph or input left over from the previous pass shows
            // up here.
            EXPECT_NEAR(got[i], i < want.size() ? want[i] : 0.0, 1e-4) << i;
        }
    }
}

// Without "decision.key" the model does not load.
TEST(ArchDecision, MissingHeadFailsToLoad) {
    model_dir dir;
    const arch_desc s = decision_spec();
    // Must exist before the load starts, since the message checked below is logged while loading.
    tarn_log_capture log;
    arch_model_ptr m = load_arch_fixture(decision_fixture(s, false), dir, "decision-nokey");
    EXPECT_EQ(m, nullptr);
    // The lines are joined so that one search covers the whole log, and a failure prints
    // everything that was logged.
    std::string all;
    for (const std::string & l : log.lines()) {
        all += l;
    }
    EXPECT_NE(all.find("the decision head is missing"), std::string::npos) << all;
}

}   // namespace decision_tests

// The clef decision model: the span layout of the decision marks, the causal mask padded to 256
// columns, the option scores against a scalar double-precision head over the backbone's final
// states, NaN for marks without a layout, one-token micro-batches, and what loading refuses.
namespace clef_tests {

namespace {

using layout_t = tarn_model_clef::span_layout;
using vec = std::vector<double>;

// Token ranges are half-open: start is the first token, end is one past the last. A question's
// kind is its mark minus 1, so marks 1 to 3 give kinds 0 to 2. An option's a is an index into the
// list of questions, not a token index.
struct span {
    int32_t a, start, end;   // a: the question's kind, or the option's question
};

// ---- the head in double precision ----

struct clef_head_ref {
    // Both members are references, so the fixture and the spec must outlive this object; the
    // scores test keeps all three in the same loop body.
    const arch_fixture & f;
    const clef_spec & s;

    // Takes its epsilon from the constant shared with the fixture, and divides the variance by the
    // count. A row of equal values becomes just the bias, because the epsilon keeps the root above
    // zero.
    vec ln(const vec & x, const std::string & n) const {
        double mean = 0.0, var = 0.0;
        for (double v : x) {
            mean += v;
        }
        mean /= (double) x.size();
        for (double v : x) {
            var += (v - mean) * (v - mean);
        }
        var /= (double) x.size();
        const std::vector<float> & w = f.at(n + ".weight");
        const std::vector<float> & b = f.at(n + ".bias");
        vec y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = (x[i] - mean) / std::sqrt(var + CLEF_LN_EPS) * w[i] + b[i];
        }
        return y;
    }
    vec mv(const std::string & n, const vec & x) const { return ref_matvec(f.at(n), x); }
    // The projection with a bias. Tensors read through mv instead have none, so exchanging the two
    // would look up a bias that may not exist or drop one that counts.
    vec lin(const std::string & n, const vec & x) const {
        vec y = mv(n + ".weight", x);
        const std::vector<float> & b = f.at(n + ".bias");
        for (size_t i = 0; i < y.size(); i++) {
            y[i] += b[i];
        }
        return y;
    }
    // The first argument is a copy, so the caller's vector stays as it was unless the result is
    // assigned back to it.
    static vec add(vec a, const vec & b) {
        for (size_t i = 0; i < a.size(); i++) {
            a[i] += b[i];
        }
        return a;
    }
    static double dot(const vec & a, const vec & b) {
        double r = 0.0;
        for (size_t i = 0; i < a.size(); i++) {
            r += a[i] * b[i];
        }
        return r;
    }
    // Scales to length 1. The floor of 1e-12 keeps a zero vector from being divided by zero: it
    // stays zero, and its cosine with anything is then 0.
    static vec l2(vec a) {
        const double n = std::max(std::sqrt(dot(a, a)), 1e-12);
        for (double & v : a) {
            v /= n;
        }
        return a;
    }
    static double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
    // Mean over rows a to b - 1: the span 2..4 averages rows 2 and 3 and divides by 2. The span
    // must not be empty, or the division by b - a is by zero; the spans of a valid layout hold at
    // least one token.
    static vec mean_of(const std::vector<vec> & rows, int32_t a, int32_t b) {
        vec m(rows[0].size(), 0.0);
        for (int32_t t = a; t < b; t++) {
            m = add(m, rows[(size_t) t]);
        }
        for (double & v : m) {
            v /= (double) (b - a);
        }
        return m;
    }

    // Multi-head attention of every x over every kv (prefix names q, k, v, o: "<p>q.weight").
    std::vector<vec> attention(const std::vector<vec> & x, const std::vector<vec> & kv, const std::string & p) const {
        // The width has to be a multiple of the head count. With width 8 and two heads, e is 4:
        // head 0 works on values 0..3 of each projected row and head 1 on 4..7. There is no mask,
        // so every x reads every kv.
        const size_t W = x[0].size(), e = W / s.n_dh;
        std::vector<vec> k, v, out;
        for (const vec & r : kv) {
            k.push_back(lin(p + "k", r));
            v.push_back(lin(p + "v", r));
        }
        for (const vec & r : x) {
            const vec q = lin(p + "q", r);
            vec o(W, 0.0);
            for (size_t h = 0; h < s.n_dh; h++) {
                std::vector<double> sc(kv.size());
                // A start value below any real score, so the first score always replaces it.
                double mx = -1e300, sum = 0.0;
                for (size_t j = 0; j < kv.size(); j++) {
                    double d = 0.0;
                    for (size_t c = 0; c < e; c++) {
                        d += q[h * e + c] * k[j][h * e + c];
                    }
                    sc[j] = d / std::sqrt((double) e);
                    mx = std::max(mx, sc[j]);
                }
                for (double & z : sc) {
                    // Subtracting the largest score leaves the softmax unchanged but keeps exp
                    // from overflowing: scores 1000 and 1001 become exp(-1) and 1. Dividing by the
                    // sum happens further down, when the values are weighted.
                    z = std::exp(z - mx);
                    sum += z;
                }
                for (size_t j = 0; j < kv.size(); j++) {
                    for (size_t c = 0; c < e; c++) {
                        o[h * e + c] += sc[j] / sum * v[j][h * e + c];
                    }
                }
            }
            // The heads' slices were written side by side into o, so this one projection mixes
            // them; it runs once per row, after the last head.
            out.push_back(lin(p + "o", o));
        }
        return out;
    }
    // Normalizes its input itself and returns only the update. The caller adds the result to the
    // row it passed in.
    vec ffn(const vec & x, const std::string & p) const {
        vec u = lin(p + "ffn_up", ln(x, p + "ffn_norm"));
        for (double & z : u) {
            z = gelu(z);
        }
        return lin(p + "ffn_down", u);
    }

    // One score per option of a valid layout, from the final states h (one row per token).
    vec scores(const std::vector<vec> & h, const std::vector<int32_t> & tokens, const std::vector<span> & qs,
               const std::vector<span> & os) const {
        const size_t E = h[0].size();
        std::vector<vec> hn, memory;
        for (const vec & r : h) {
            // Every later step starts from the normed states, not the raw ones. The memory that
            // options and questions attend to is a projection of them to the head's width.
            hn.push_back(ln(r, "decision.hidden_norm"));
            memory.push_back(mv("decision.proj_memory.weight", hn.back()));
        }
        // The last token's state stands for the whole prompt. It enters every question's vector
        // and the lexical part of every score.
        const vec global = hn.back();
        std::vector<vec> emb;
        const std::vector<float> & out_w = f.at("output.weight");
        for (int32_t t : tokens) {
            // The rows of the output matrix serve as token embeddings: token t owns the values
            // from t * E up to (t + 1) * E. They carry a token's identity without its context,
            // unlike the hidden states.
            emb.emplace_back(out_w.begin() + (long) ((size_t) t * E), out_w.begin() + (long) ((size_t) (t + 1) * E));
        }
        std::vector<vec> qmean, lex, D;
        for (const span & q : qs) {
            qmean.push_back(mean_of(hn, q.start, q.end));
        }
        for (const span & o : os) {
            lex.push_back(mean_of(emb, o.start, o.end));
            // An option starts as the sum of three projections: its mean state in context, its
            // mean token embedding and the mean state of the question it belongs to. The last one
            // is picked through o.a, so equal option texts under two questions start out
            // different.
            vec d = add(mv("decision.proj_option_context.weight", mean_of(hn, o.start, o.end)),
                        mv("decision.proj_option_lexical.weight", lex.back()));
            D.push_back(add(d, mv("decision.proj_option_question.weight", qmean[(size_t) o.a])));
        }
        // Blocks 0 to R - 1 update the options. Each option attends to the memory only, never to
        // other options, and each block norms the memory anew with its own weights. With R = 0 the
        // loop is skipped and the options keep their starting vectors.
        for (uint32_t i = 0; i < s.R; i++) {
            const std::string p = "dec.blk." + std::to_string(i) + ".";
            std::vector<vec> kv, x;
            for (const vec & m : memory) {
                kv.push_back(ln(m, p + "cross_attn_norm_kv"));
            }
            for (const vec & d : D) {
                x.push_back(ln(d, p + "cross_attn_norm"));
            }
            const std::vector<vec> a = attention(x, kv, p + "cross_attn_");
            for (size_t o = 0; o < D.size(); o++) {
                D[o] = add(D[o], a[o]);
                // The feed-forward part reads the option after attention was added, so the two
                // additions cannot be merged into one.
                D[o] = add(D[o], ffn(D[o], p));
            }
        }
        const size_t W = D[0].size();
        std::vector<vec> V;
        const vec g = mv("decision.proj_global.weight", global);
        const std::vector<float> & types = f.at("token_types.weight");
        for (size_t q = 0; q < qs.size(); q++) {
            const vec Q = mv("decision.proj_question.weight", qmean[q]);
            std::vector<double> p;
            std::vector<size_t> own;
            double mx = -1e300, sum = 0.0;
            for (size_t o = 0; o < os.size(); o++) {
                // The softmax runs over the question's own options only, so options of other
                // questions neither add to its summary nor lower the weights within it.
                if ((size_t) os[o].a == q) {
                    own.push_back(o);
                    p.push_back(dot(D[o], Q) / std::sqrt((double) W));
                    mx = std::max(mx, p.back());
                }
            }
            for (double & z : p) {
                z = std::exp(z - mx);
                sum += z;
            }
            vec S(W, 0.0);
            for (size_t j = 0; j < own.size(); j++) {
                for (size_t c = 0; c < W; c++) {
                    S[c] += p[j] / sum * D[own[j]][c];
                }
            }
            // The question's vector is its own projection, the normed summary of its options and
            // the prompt-wide vector. Only the summary is normed.
            vec v = add(add(Q, ln(S, "decision.option_summary_norm")), g);
            for (size_t c = 0; c < W; c++) {
                // Adds the embedding of the question's kind, one row of width W per kind. The kind
                // selects the row, not the question's place in the prompt: a question of kind 2
                // that comes first reads row 2.
                v[c] += types[(size_t) qs[q].a * W + c];
            }
            V.push_back(v);
        }
        // Block numbers go on after the option blocks: with R = 1 and B = 1, block 0 updates
        // options and block 1 updates questions. Here the questions first attend to each other,
        // then to the memory, then pass the feed-forward part.
        for (uint32_t i = s.R; i < s.R + s.B; i++) {
            const std::string p = "dec.blk." + std::to_string(i) + ".";
            std::vector<vec> x;
            for (const vec & v : V) {
                x.push_back(ln(v, p + "attn_norm"));
            }
            std::vector<vec> a = attention(x, x, p + "attn_");
            for (size_t q = 0; q < V.size(); q++) {
                V[q] = add(V[q], a[q]);
            }
            // The normed rows are built again because self-attention has changed V; reusing the
            // old ones would feed the cross-attention stale questions.
            x.clear();
            for (const vec & v : V) {
                x.push_back(ln(v, p + "cross_attn_norm"));
            }
            // The memory goes in as it is, without the per-block norm that the option blocks apply
            // to it.
            a = attention(x, memory, p + "cross_attn_");
            for (size_t q = 0; q < V.size(); q++) {
                V[q] = add(V[q], a[q]);
                V[q] = add(V[q], ffn(V[q], p));
            }
        }
        const std::vector<float> & sc = f.at("decision.scales");
        vec out;
        for (size_t o = 0; o < os.size(); o++) {
            const size_t q = (size_t) os[o].a;
            const vec fl = ln(V[q], "decision.field_norm");
            const vec ost = ln(D[o], "decision.option_norm");
            // A cosine between the option's mean token embedding and the sum of question mean and
            // last state. Both have the trunk's width E, so no projection is needed.
            const double lexs = dot(l2(lex[o]), l2(add(qmean[q], global)));
            const double fcos = dot(l2(fl), l2(ost));
            // The scorer's input is four vectors of width W in a fixed order: question, option,
            // their product and their absolute difference. A width of 8 gives 32 values. The order
            // must match the columns of the scorer's weight.
            vec u = fl;
            u.insert(u.end(), ost.begin(), ost.end());
            for (size_t c = 0; c < W; c++) {
                u.push_back(fl[c] * ost[c]);
            }
            for (size_t c = 0; c < W; c++) {
                u.push_back(std::fabs(fl[c] - ost[c]));
            }
            vec hdn = lin("decision.scorer", u);
            for (double & z : hdn) {
                z = gelu(z);
            }
            const double mlp = lin("decision.scorer_out", hdn)[0];
            // The first scale weighs the lexical cosine alone. The third multiplies both the
            // cosine, already weighted by the second, and the MLP output, so setting it to 0 would
            // leave only the lexical part.
            out.push_back(sc[0] * lexs + sc[2] * (sc[1] * fcos + mlp));
        }
        return out;
    }
};

// ---- running ----

struct run_out {
    // Stays false on every early return and turns true only once all scores were read, so callers
    // check it before they look at the other fields.
    bool ok = false;
    std::vector<float> scores;   // the embeddings: one per token (the encoder makes every token an output)
    std::vector<vec> h;          // "result_norm" rows
};

// One batch of sequence 0 (sequence seq[i] when given), marks as given (none when empty), outputs as flagged.
run_out run(tarn_model * model, const std::vector<int32_t> & tokens, const std::vector<int32_t> & marks,
            const std::vector<bool> & output, const std::vector<tarn_seq_id> & seq = {}, bool flash = false) {
    // Declared before the context because the context keeps a pointer to it for the callback;
    // locals are destroyed in reverse order, so the log outlives its user.
    arch_name_log log;
    log.watch = {"result_norm"};
    tarn_context_params p = tarn_context_default_params();
    // Far more than the dozen tokens passed at most here, so a run stays within one micro-batch
    // and its marks are parsed together.
    p.n_ctx = p.n_batch = p.n_ubatch = 512;
    p.n_seq_max = 2;
    p.n_threads = p.n_threads_batch = 4;
    p.embeddings = true;
    p.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    p.cb_eval = arch_name_log::eval;
    p.cb_eval_user_data = &log;
    // A new context for each run, so no state passes from one run to the next and nothing has to
    // be cleared.
    arch_context_ptr ctx(tarn_init_from_model(model, p));
    run_out r;
    if (ctx == nullptr) {
        return r;
    }
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    std::vector<tarn_pos> next(2, 0);
    for (size_t i = 0; i < tokens.size(); i++) {
        const tarn_seq_id s = seq.empty() ? 0 : seq[i];
        const int32_t idx = tarn_batch_ext_add_token(b.get(), s, tokens[i]);
        if (idx < 0) {
            return r;
        }
        const tarn_pos p = next[(size_t) s]++;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, output[i]);
        // With marks given, zeros are set explicitly too; only an empty list leaves the batch
        // without marks.
        if (!marks.empty()) {
            tarn_batch_ext_set_decision_group(b.get(), idx, marks[i]);
        }
    }
    if (tarn_process(ctx.get(), 1, b.get()) != 0) {
        return r;
    }
    for (size_t i = 0; i < tokens.size(); i++) {
        const float * e = tarn_get_embeddings_ith(ctx.get(), (int32_t) i);
        if (e == nullptr) {
            return r;
        }
        r.scores.push_back(*e);
    }
    const std::vector<float> & hv = log.values["result_norm"];
    // If the tensor was not seen, or has another size than one row of CLEF_E values per token, h
    // stays empty instead of holding misplaced rows. Callers that need the states check its row
    // count first.
    for (size_t t = 0; t < tokens.size() && hv.size() == tokens.size() * CLEF_E; t++) {
        r.h.emplace_back(hv.begin() + (long) (t * CLEF_E), hv.begin() + (long) ((t + 1) * CLEF_E));
    }
    r.ok = true;
    return r;
}

// Flags just the final token as an output, a pattern the layout accepts. n must be at least 1, as
// an empty vector has no last element.
std::vector<bool> last_only(size_t n) {
    std::vector<bool> o(n, false);
    o.back() = true;
    return o;
}

// Passes the arch string as the fixture's name, so a clef and a qwen35 model can live in the same
// directory. The log is filled only when a string is given.
arch_model_ptr load_clef(const clef_spec & s, const model_dir & dir, std::string * log = nullptr) {
    return load_arch_fixture_quiet(make_clef_fixture(s), dir, s.arch, log);
}

const std::vector<int32_t> TOKENS = {3, 17, 9, 25, 0, 30, 12, 7, 21, 5, 14, 28};

}   // namespace

// The spans of a micro-batch's marks (with output flags, token ids and sequence count).
TEST(ArchClef, SpanLayoutTable) {
    struct row {
        const char * what;
        std::vector<int32_t> marks;   // empty: the batch has none
        std::vector<int8_t> output;   // empty: no output flags
        bool has_tokens;
        int64_t n_seqs;
        bool valid;
        std::vector<span> questions, options;
    };
    // With eight tokens, flagging the last one alone keeps the layout valid, while flagging the
    // seventh as well breaks it; flagging all of them is accepted again.
    const std::vector<int8_t> last = {0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<int8_t> seventh = {0, 0, 0, 0, 0, 0, 1, 1};
    // What is expected when there is no layout: one question of kind 0 and one option that belongs
    // to it, both with empty spans at token 0.
    const std::vector<span> fb_q = {{0, 0, 0}}, fb_o = {{0, 0, 0}};
    // In the first row the marks 1, 1 form a question of kind 0 over 0..2 and the following 4, 4
    // its option over 2..4. Mark 2 at token 5 opens a question of kind 1, and the 4 at token 6
    // belongs to it. A 0 between two 4s ends an option, so the next 4 starts another one of the
    // same question.
    const std::vector<row> rows = {
        {"two questions",
         {1, 1, 4, 4, 0, 2, 4, 0},
         last,
         true,
         1,
         true,
         {{0, 0, 2}, {1, 5, 6}},
         {{0, 2, 4}, {1, 6, 7}}},
        {"no output flags", {3, 4, 4, 0}, {}, true, 1, true, {{2, 0, 1}}, {{0, 1, 3}}},
        {"every token flagged, as the encoder does",
         {3, 4, 4, 0},
         {1, 1, 1, 1},
         true,
         1,
         true,
         {{2, 0, 1}},
         {{0, 1, 3}}},
        {"two option spans of one question", {1, 4, 0, 4}, {}, true, 1, true, {{0, 0, 1}}, {{0, 1, 2}, {0, 3, 4}}},
        {"the seventh token flagged", {1, 1, 4, 4, 0, 2, 4, 0}, seventh, true, 1, false, fb_q, fb_o},
        {"a question without option", {1, 2, 4}, {}, true, 1, false, fb_q, fb_o},
        {"an option before any question", {4, 1, 4}, {}, true, 1, false, fb_q, fb_o},
        {"a mark 5", {1, 4, 5}, {}, true, 1, false, fb_q, fb_o},
        {"a negative mark", {1, 4, -1}, {}, true, 1, false, fb_q, fb_o},
        {"only plain text", {0, 0, 0}, {}, true, 1, false, fb_q, fb_o},
        {"no marks", {}, {}, true, 1, false, fb_q, fb_o},
        {"embeddings, no token ids", {1, 4}, {}, false, 1, false, fb_q, fb_o},
        {"two sequences", {1, 4}, {}, true, 2, false, fb_q, fb_o},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const int64_t n = r.marks.empty() ? 4 : (int64_t) r.marks.size();
        const layout_t l = tarn_model_clef::parse_spans(n, r.marks.empty() ? nullptr : r.marks.data(), r.has_tokens,
                                                        r.output.empty() ? nullptr : r.output.data(), r.n_seqs);
        EXPECT_EQ(l.valid, r.valid);
        // Fatal on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(l.questions.size(), r.questions.size());
        for (size_t i = 0; i < l.questions.size(); i++) {
            EXPECT_EQ(l.questions[i].kind, r.questions[i].a);
            EXPECT_EQ(l.questions[i].start, r.questions[i].start);
            EXPECT_EQ(l.questions[i].end, r.questions[i].end);
        }
        ASSERT_EQ(l.options.size(), r.options.size());
        for (size_t i = 0; i < l.options.size(); i++) {
            EXPECT_EQ(l.options[i].question, r.options[i].a);
            EXPECT_EQ(l.options[i].start, r.options[i].start);
            EXPECT_EQ(l.options[i].end, r.options[i].end);
        }
    }
}

// Question and option slots: eight tokens give 5 and 7, not 7 question slots; a single token
// keeps two question slots, so its fallback layout (one question) leaves a spare one.
TEST(ArchClef, SlotCounts) {
    // A question needs a token for itself and one for an option, so eight tokens hold at most four
    // questions; one spare slot makes 5. The first marked token must be a question, which leaves
    // at most n - 1 options, here 7. The rows for 1 and 2 tokens show the lower bounds of two and
    // one.
    const struct { int64_t n, nq, no; } rows[] = {{8, 5, 7}, {1, 2, 1}, {2, 2, 1}, {3, 2, 2}, {300, 151, 299}};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(tarn_model_clef::question_slots(r.n), r.nq);
        EXPECT_EQ(tarn_model_clef::option_slots(r.n), r.no);
    }
}

// 300 tokens: 512 columns, the 212 beyond the tokens -inf in every row; within the tokens row i
// sees columns 0..i of its own sequence, in F32 and F16.
TEST(ArchClef, MaskPaddedTo256) {
    const int64_t n = 300, n_kv = 512;
    // The batch wants one pointer per token to its sequence ids. Both vectors get their full size
    // at once and never grow, so the pointers into ids stay valid.
    std::vector<tarn_seq_id> ids((size_t) n);
    std::vector<tarn_seq_id *> seq((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        ids[(size_t) i] = i < 200 ? 0 : 1;   // two sequences: 0..199 and 200..299
        seq[(size_t) i] = &ids[(size_t) i];
    }
    tarn_ubatch ub;
    ub.n_tokens = (uint32_t) n;
    ub.seq_id = seq.data();
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        SCOPED_TRACE(type == NABLA_TYPE_F32 ? "f32" : "f16");
        std::vector<float> f32((size_t) (n * n_kv));
        std::vector<nabla_fp16_t> f16((size_t) (n * n_kv));
        llm_graph_input_attn_clef::fill(type == NABLA_TYPE_F32 ? (void *) f32.data() : (void *) f16.data(), type, n_kv,
                                        ub);
        // Mismatches are counted and checked once per type, since an expectation per cell would
        // mean 153600 of them and a flood of output on failure.
        int bad = 0;
        for (int64_t i = 0; i < n; i++) {
            int64_t ninf_pad = 0;
            for (int64_t j = 0; j < n_kv; j++) {
                const float v = type == NABLA_TYPE_F32 ? f32[(size_t) (i * n_kv + j)]
                                                       : nabla_fp16_to_fp32(f16[(size_t) (i * n_kv + j)]);
                // A cell is open when the column is not later than the row, is a real token and
                // lies in the same sequence. Row 250 sees columns 200..250: column 199 belongs to
                // the other sequence and 251 comes later.
                const bool open = j <= i && j < n && (j < 200) == (i < 200);
                bad += open ? v != 0.0f : !(std::isinf(v) && v < 0);
                ninf_pad += j >= n && std::isinf(v) && v < 0;
            }
            // All 212 padding columns of the row must be -inf; a row with fewer counts as one more
            // mismatch.
            bad += ninf_pad != n_kv - n;
        }
        EXPECT_EQ(bad, 0);
    }
}

// The graph's mask for 300 tokens has 512 columns (the attention scores are 512 wide), and the
// scores of a valid layout stay finite.
TEST(ArchClef, ThreeHundredTokens) {
    model_dir dir;
    arch_model_ptr m = load_clef({}, dir);
    ASSERT_NE(m, nullptr);
    arch_name_log log;
    arch_ctx_options o = log.options(512);
    o.embeddings = true;
    arch_context_ptr ctx = make_arch_context(m.get(), o);
    ASSERT_NE(ctx, nullptr);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (int32_t i = 0; i < 300; i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[(size_t) i % TOKENS.size()]);
        ASSERT_GE(idx, 0);
        const tarn_pos p = i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, i == 299);
        // Tokens 0..9 are one question and 10..19 its single option, with plain text after them.
        // With only the last token flagged as an output, this is a valid layout.
        tarn_batch_ext_set_decision_group(b.get(), idx, i < 10 ? 1 : i < 20 ? 4 : 0);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    // Checked first because operator[] on the map would quietly insert an empty entry for a name
    // that was never seen. The first dimension counts the mask's columns, padding included, and
    // the second the tokens.
    ASSERT_EQ(log.shapes.count("kq_soft_max-1"), 1u);
    EXPECT_EQ(log.shapes["kq_soft_max-1"][0], 512);
    EXPECT_EQ(log.shapes["kq_soft_max-1"][1], 300);
    const float * e = tarn_get_embeddings_ith(ctx.get(), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(std::isfinite(*e));
}

// Scores of the marked options against the scalar head over the graph's final states; every
// padding row holds 0 plus the bias; marks without a layout give NaN everywhere; no marks give
// finite scores (the fallback layout, bias 0).
TEST(ArchClef, ScoresAgainstScalarHead) {
    model_dir dir;
    struct variant {
        const char * what;
        uint32_t R, B, n_dh;
    };
    // The counts change which loops of the reference run and how the blocks are numbered: with R =
    // 0 the question blocks start at block 0. The head counts 1, 2 and 4 change the slice width of
    // the attention.
    const variant variants[] = {{"one routing, one field block", 1, 1, 2},
                                {"two field blocks, one head", 0, 2, 1},
                                {"two routing blocks, four heads", 2, 1, 4}};
    for (const variant & v : variants) {
        SCOPED_TRACE(v.what);
        clef_spec s;
        s.R = v.R;
        s.B = v.B;
        s.n_dh = v.n_dh;
        const arch_fixture f = make_clef_fixture(s);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "clef");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(tarn_model_n_embd_out(m.get()), 1u);
        const clef_head_ref ref{f, s};

        struct layout_case {
            std::vector<int32_t> marks;
            std::vector<span> qs, os;
        };
        // In the second case the marks 3, 3 give a question of kind 2 over 1..3. The 0 at token 4
        // splits its options into 3..4 and 5..7, and the question at token 8 is the second in the
        // list though its kind is 0.
        const layout_case cases[] = {
            {{1, 1, 4, 4, 0, 2, 4, 0}, {{0, 0, 2}, {1, 5, 6}}, {{0, 2, 4}, {1, 6, 7}}},
            {{0, 3, 3, 4, 0, 4, 4, 0, 1, 4, 4, 0}, {{2, 1, 3}, {0, 8, 9}}, {{0, 3, 4}, {0, 5, 7}, {1, 9, 11}}},
        };
        for (const layout_case & c : cases) {
            const size_t n = c.marks.size();
            const std::vector<int32_t> tokens(TOKENS.begin(), TOKENS.begin() + (long) n);
            const run_out r = run(m.get(), tokens, c.marks, last_only(n));
            ASSERT_TRUE(r.ok);
            ASSERT_EQ(r.scores.size(), n);
            ASSERT_EQ(r.h.size(), n);
            // The reference starts from the states the graph itself produced, so a difference here
            // points to the head and not to the backbone, which has a test of its own.
            const vec want = ref.scores(r.h, tokens, c.qs, c.os);
            for (size_t o = 0; o < want.size(); o++) {
                EXPECT_TRUE(std::isfinite(r.scores[o]));
                // The tolerance grows with the score: about 1e-4 near zero and 4e-4 for a score of
                // 3, since float rounding grows with the values.
                EXPECT_NEAR(r.scores[o], want[o], 1e-4 * (1.0 + std::fabs(want[o]))) << "option " << o;
            }
            EXPECT_EQ(r.scores[n - 1], 0.0f);   // past the n - 1 option slots
        }

        // marks without a layout: every score NaN
        for (const std::vector<int32_t> & marks :
             {std::vector<int32_t>{1, 2, 4, 0}, std::vector<int32_t>{4, 1, 4, 0}, std::vector<int32_t>{1, 4, 5, 0}}) {
            // The three lists are a question without an option, an option before any question and
            // a mark outside 0 to 4. The run itself must still succeed: bad marks show in the
            // scores, not as an error.
            const run_out bad =
                run(m.get(), std::vector<int32_t>(TOKENS.begin(), TOKENS.begin() + 4), marks, last_only(4));
            ASSERT_TRUE(bad.ok);
            ASSERT_EQ(bad.scores.size(), 4u);
            for (float x : bad.scores) {
                EXPECT_TRUE(std::isnan(x));
            }
        }
        const run_out none = run(m.get(), std::vector<int32_t>(TOKENS.begin(), TOKENS.begin() + 8), {}, last_only(8));
        ASSERT_TRUE(none.ok);
        for (float x : none.scores) {
            EXPECT_TRUE(std::isfinite(x));
        }
    }
}

// A valid layout spread over two sequences of one micro-batch is no layout: NaN everywhere.
TEST(ArchClef, TwoSequencesGiveNaN) {
    model_dir dir;
    arch_model_ptr m = load_clef({}, dir);
    ASSERT_NE(m, nullptr);
    // Within one sequence these marks would be valid, two questions with one option each. Tokens 3
    // to 5 go to sequence 1, where positions start at 0 again.
    const run_out r = run(m.get(), {3, 17, 9, 25, 0, 30}, {1, 4, 0, 1, 4, 0}, last_only(6), {0, 0, 0, 1, 1, 1});
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.scores.size(), 6u);
    for (float x : r.scores) {
        EXPECT_TRUE(std::isnan(x));
    }
}

// A one-token micro-batch (a warm-up) computes: bias 0 without marks, NaN with a lone mark.
TEST(ArchClef, OneTokenBatch) {
    model_dir dir;
    arch_model_ptr m = load_clef({}, dir);
    ASSERT_NE(m, nullptr);
    const run_out plain = run(m.get(), {5}, {}, {true});
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(plain.scores.size(), 1u);
    EXPECT_TRUE(std::isfinite(plain.scores[0]));
    // A lone mark 1 is a question without an option, so it has no layout, unlike the unmarked
    // token above, which gets the fallback with a finite score.
    const run_out marked = run(m.get(), {5}, {1}, {false});
    ASSERT_TRUE(marked.ok);
    ASSERT_EQ(marked.scores.size(), 1u);
    EXPECT_TRUE(std::isnan(marked.scores[0]));
}

// Flash attention reads the F16 form of the mask: the scores agree within F16 rounding.
TEST(ArchClef, FlashAttentionAgrees) {
    model_dir dir;
    arch_model_ptr m = load_clef({}, dir);
    ASSERT_NE(m, nullptr);
    const std::vector<int32_t> marks = {0, 3, 3, 4, 0, 4, 4, 0, 1, 4, 4, 0};
    const run_out plain = run(m.get(), TOKENS, marks, last_only(12));
    const run_out flash = run(m.get(), TOKENS, marks, last_only(12), {}, true);
    ASSERT_TRUE(plain.ok && flash.ok);
    ASSERT_EQ(plain.scores.size(), flash.scores.size());
    for (size_t i = 0; i < plain.scores.size(); i++) {
        EXPECT_TRUE(std::isfinite(plain.scores[i]));
        // Much wider than the 1e-4 used against the reference, because half precision and another
        // attention path both add rounding.
        EXPECT_NEAR(plain.scores[i], flash.scores[i], 2e-2) << i;
    }
}

// The backbone without memory: one sequence gives qwen35's final states from an empty cache.
TEST(ArchClef, BackboneMatchesQwen35) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_model_ptr clef = load_clef({}, dir);
    // The same spec under another arch name, so the two models can be compared state by state.
    clef_spec qs;
    qs.arch = "qwen35";
    arch_model_ptr qwen = load_clef(qs, dir);
    ASSERT_NE(clef, nullptr);
    ASSERT_NE(qwen, nullptr);
    const std::vector<int32_t> tokens(TOKENS.begin(), TOKENS.begin() + 9);
    const run_out c = run(clef.get(), tokens, {}, std::vector<bool>(9, true));
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.h.size(), 9u);

    arch_name_log log;
    log.watch = {"result_norm"};
    arch_context_ptr ctx = make_arch_context(qwen.get(), log.options(64));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), tokens, {}, {9}, 0).size(), 9u);
    const std::vector<float> & hv = log.values["result_norm"];
    // Fatal on a mismatch, because the loop below reads nine rows of CLEF_E values from this
    // vector.
    ASSERT_EQ(hv.size(), 9u * CLEF_E);
    double diff = 0.0;
    for (size_t t = 0; t < 9; t++) {
        for (size_t i = 0; i < (size_t) CLEF_E; i++) {
            diff = std::max(diff, std::fabs(c.h[t][i] - hv[t * CLEF_E + i]));
        }
    }
    EXPECT_LT(diff, 1e-4);
}

// What loading refuses, with its message.
TEST(ArchClef, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        clef_spec s;
        const char * message;
    };
    std::vector<row> rows;
    // Each row starts from the default spec, and the lines after it change just what the case is
    // about, so a refusal can be traced to that change.
    rows.push_back({"fused projections", clef_spec{}, "clef: the fused attn_qkv_gate and ssm_beta_alpha weights"});
    rows.back().s.fused = true;
    rows.push_back({"no head", clef_spec{}, "the decision head is missing"});
    rows.back().s.head = false;
    rows.push_back({"no blocks", clef_spec{}, "the decision head is missing"});
    // With neither kind of block the model is refused with the same message as one whose head is
    // absent.
    rows.back().s.R = 0;
    rows.back().s.B = 0;
    rows.push_back({"width 8 over 3 heads", clef_spec{}, "invalid width of the decision head"});
    // Attention splits the width into equal slices per head, and 8 cannot be split into 3. A head
    // count of 0, tried next, is refused with a different message.
    rows.back().s.n_dh = 3;
    rows.push_back({"no heads", clef_spec{}, "invalid size of the decision head"});
    rows.back().s.n_dh = 0;
    rows.push_back({"513 field blocks", clef_spec{}, "invalid size of the decision head"});
    rows.back().s.B = 513;
    rows.back().s.head = false;   // the keys alone are refused
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_clef(r.s, dir, &log);
        EXPECT_EQ(m, nullptr);
        // Checks the reason too, as a load that failed for some other cause would also return
        // null.
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    std::string log;
    // The default spec loads, which shows that the refusals above come from the changed fields and
    // not from the fixture itself.
    EXPECT_NE(load_clef({}, dir, &log), nullptr) << log;
}

}   // namespace clef_tests
