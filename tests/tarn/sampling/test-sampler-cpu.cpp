// The samplers on the CPU: one table of edge cases (sampler, input, expected array or choice),
// and the random behaviour of dist and xtc.
#include "sampling/tarn-sampler.h"

#include "sampler-test-util.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>

using namespace tarn_test;

namespace {

// Each table row builds a fresh sampler, loads a candidate array, applies the sampler once and
// compares the ids, logits, selection and sorted flag left behind. The tests after the table look
// at stored probabilities and at how dist and xtc consume their random streams. Those tests
// rebuild the stream with a std::mt19937 of the same seed, or quote its first value, so they
// depend on the exact number of generator outputs taken per call. Samplers are held in an owning
// pointer that frees them at scope end, also when an assertion leaves a test early.
struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<tarn_sampler, sampler_deleter>;

// Stands for probability zero: its exponential is 0, while 0 * log(0) gives NaN in entropy sums,
// which is what the rows using it exercise.
const float ninf = -INFINITY;

// A softmax over these logits gives the listed probabilities back, divided by their sum when they
// do not add up to 1. A zero probability becomes -inf.
std::vector<float> log_of(const std::vector<float> & p) {
    std::vector<float> r;
    for (float x : p) {
        r.push_back(logf(x));
    }
    return r;
}

// 2,000 logits whose top 256 hold less than 0.9 of the mass: a flat distribution.
std::vector<float> flat_2000() {
    // Logits within one unit of each other differ in probability by at most a factor e. Even with
    // 256 logits at 0.5 and the other 1,744 at -0.5, the top 256 would hold 256e / (256e + 1744),
    // about 0.29 of the mass.
    std::vector<float> v = random_uniform(2000, -0.5f, 0.5f, 11);
    return v;
}

// Ids a full sort, softmax and cumulative scan keep for top-p p (min_keep 1).
std::vector<tarn_token> top_p_reference(const std::vector<float> & logits, float p) {
    // Works on indices so that logits stays unchanged and the result can be compared with
    // candidate ids. The input must not be empty, because order[0] is read below. Equal logits
    // have no defined order under std::sort, so an exact comparison of ids needs distinct values.
    std::vector<tarn_token> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
    const float max_l = logits[order[0]];
    float sum = 0;
    std::vector<float> pr(logits.size());
    for (size_t i = 0; i < logits.size(); ++i) {
        // Subtracting the maximum makes the largest term exactly 1, so expf cannot overflow
        // however large the logits are.
        pr[i] = expf(logits[i] - max_l);
        sum += pr[i];
    }
    float cum = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        cum += pr[order[i]] / sum;
        // The candidate that crosses p is kept too. With probabilities 0.2, 0.45, 0.35 and p 0.5
        // the running sum goes 0.45, 0.80, so ids 1 and 2 stay.
        if (cum >= p) {
            return std::vector<tarn_token>(order.begin(), order.begin() + i + 1);
        }
    }
    // Reached when rounding leaves the full sum just under p; then nothing is cut.
    return order;
}

// One row of the table. An empty ids or out vector switches that check off, so a row cannot
// express that no candidates are expected to remain.
struct edge_case {
    const char * what;
    // A factory instead of a pointer: the sampler is created when its row runs, and the table owns
    // nothing that would need freeing.
    std::function<tarn_sampler *()> make;
    std::vector<float> logits;
    // Copied into the array's sorted flag before the apply. It is a promise about the input, so a
    // row that sets it must list its logits in descending order.
    bool sorted_in;
    std::vector<tarn_token> ids;   // expected ids left, in order (empty: not checked)
    std::vector<float> out;        // expected logits left (empty: not checked)
    int64_t selected;              // expected selection (-1: none)
    bool sorted_out;
};

std::vector<tarn_token> iota_ids(int n) {
    std::vector<tarn_token> r(n);
    std::iota(r.begin(), r.end(), 0);
    return r;
}

// Falls in steps of 0.1 from 10.0, so 100 values end near 0.1 and the array can truthfully be
// flagged as sorted.
std::vector<float> descending(int n) {
    std::vector<float> r(n);
    for (int i = 0; i < n; ++i) {
        r[i] = 10.0f - 0.1f * i;
    }
    return r;
}

}   // namespace

TEST(SamplerCpu, EdgeCaseTable) {
    // Computed once because the top-p row needs the same vector as its input and as the source of
    // its expected ids.
    const std::vector<float> flat = flat_2000();
    // Above threshold 0.1 lie 0.5, 0.3 and 0.15. Xtc drops the first two and keeps ids 2 and 3.
    // That leaves two candidates, so min_keep 3 blocks the removal. With threshold 0.4 just 0.5
    // qualifies, and there is nothing to remove.
    const std::vector<float> xtc_in = log_of({0.5f, 0.3f, 0.15f, 0.05f});
    // Min-p 0.05 cuts at 0.05 * 0.5 = 0.025, dropping 0.001 and 0.02. Min-p 0.5 cuts at 0.35,
    // where just 0.7 passes, so min_keep 3 brings in 0.15 and 0.1 in sorted order. The typical row
    // has entropy near 1.16 and surprisals 1.12, 1.02 and 1.22 for ids 1, 2 and 3; the closest
    // two, 1 and 3, together hold 0.62 and pass 0.5. The uniform temp-ext row divides by 1.0 +
    // 0.5, giving 3 / 1.5 = 2.
    const std::vector<edge_case> cases = {
        {"greedy: first of equal maxima",
         [] { return tarn_sampler_init_greedy(); },
         {2, 5, 5},
         false,
         {0, 1, 2},
         {2, 5, 5},
         1,
         false},
        {"top-k 50 on 10 sorts them",
         [] { return tarn_sampler_init_top_k(50); },
         {3, 9, 1, 7, 5, 0, 2, 8, 4, 6},
         false,
         {1, 7, 3, 9, 4, 8, 0, 6, 2, 5},
         {},
         -1,
         true},
        {"top-k 50 on sorted 100 truncates",
         [] { return tarn_sampler_init_top_k(50); },
         descending(100),
         true,
         iota_ids(50),
         {},
         -1,
         true},
        {"top-k 2", [] { return tarn_sampler_init_top_k(2); }, {1, 4, 3, 2}, false, {1, 2}, {4, 3}, -1, true},
        {"top-p 0.9 on 2,000 flat rebuilds the buffer",
         [] { return tarn_sampler_init_top_p(0.9f, 1); },
         flat,
         false,
         top_p_reference(flat, 0.9f),
         {},
         -1,
         true},
        {"top-p min_keep 5",
         [] { return tarn_sampler_init_top_p(0.5f, 5); },
         {10, 0, 1, 2, 3, 4, 5},
         false,
         {0, 6, 5, 4, 3},
         {},
         -1,
         true},
        {"top-p 0.5 small",
         [] { return tarn_sampler_init_top_p(0.5f, 1); },
         log_of({0.2f, 0.45f, 0.35f}),
         false,
         {1, 2},
         {},
         -1,
         true},
        {"min-p unsorted keeps incoming order",
         [] { return tarn_sampler_init_min_p(0.05f, 1); },
         log_of({0.04f, 0.5f, 0.001f, 0.3f, 0.02f, 0.135f}),
         false,
         {0, 1, 3, 5},
         {},
         -1,
         false},
        {"min-p too few pass: sorted path keeps min_keep",
         [] { return tarn_sampler_init_min_p(0.5f, 3); },
         log_of({0.05f, 0.7f, 0.1f, 0.15f}),
         false,
         {1, 3, 2},
         {},
         -1,
         true},
        {"min-p sorted stops below threshold",
         [] { return tarn_sampler_init_min_p(0.3f, 1); },
         log_of({0.5f, 0.2f, 0.1f, 0.1f}),
         true,
         {0, 1},
         {},
         -1,
         true},
        {"min-p p 1 keeps the maximum",
         [] { return tarn_sampler_init_min_p(1.0f, 1); },
         {1, 3, 2},
         false,
         {1},
         {3},
         -1,
         false},
        {"typical with a zero-probability candidate",
         [] { return tarn_sampler_init_typical(0.5f, 1); },
         {ninf, 1, 1.1f, 0.9f, -2},
         false,
         {1, 3},
         {},
         -1,
         false},
        {"top-n-sigma: all equal kept",
         [] { return tarn_sampler_init_top_n_sigma(1.0f); },
         {2, 2, 2, 2},
         false,
         {0, 1, 2, 3},
         {2, 2, 2, 2},
         -1,
         false},
        // finite logits 0, 0, 6, 6: mean 3, std 3; cut at 6 - 1 * 3 = 3
        {"top-n-sigma ignores -inf",
         [] { return tarn_sampler_init_top_n_sigma(1.0f); },
         {0, ninf, 6, 0, 6},
         false,
         {0, 1, 2, 3, 4},
         {ninf, ninf, 6, ninf, 6},
         -1,
         false},
        {"temp 0.5 doubles",
         [] { return tarn_sampler_init_temp(0.5f); },
         {1, -2, 3},
         false,
         {0, 1, 2},
         {2, -4, 6},
         -1,
         false},
        {"temp 0 keeps the first maximum",
         [] { return tarn_sampler_init_temp(0.0f); },
         {1, 3, 3, 2},
         false,
         {0, 1, 2, 3},
         {ninf, 3, ninf, ninf},
         -1,
         false},
        {"temp-ext delta 0 is temp",
         [] { return tarn_sampler_init_temp_ext(0.5f, 0.0f, 1.0f); },
         {1, -2, 3},
         false,
         {0, 1, 2},
         {2, -4, 6},
         -1,
         false},
        {"temp-ext uniform row uses max_temp",
         [] { return tarn_sampler_init_temp_ext(1.0f, 0.5f, 1.0f); },
         {3, 3, 3, 3},
         false,
         {},
         {2, 2, 2, 2},
         -1,
         true},
        {"temp-ext one candidate unchanged",
         [] { return tarn_sampler_init_temp_ext(0.7f, 0.5f, 1.0f); },
         {3},
         false,
         {0},
         {3},
         -1,
         false},
        {"temp-ext zero entropy with min_temp 0",
         [] { return tarn_sampler_init_temp_ext(0.5f, 1.0f, 1.0f); },
         {0, ninf, ninf},
         false,
         {0, 1, 2},
         {0, ninf, ninf},
         -1,
         true},
        {"xtc removes all but the least probable above threshold",
         [] { return tarn_sampler_init_xtc(1.0f, 0.1f, 1, 1); },
         xtc_in,
         false,
         {2, 3},
         {},
         -1,
         true},
        {"xtc respects min_keep",
         [] { return tarn_sampler_init_xtc(1.0f, 0.1f, 3, 1); },
         xtc_in,
         false,
         {0, 1, 2, 3},
         {},
         -1,
         true},
        {"xtc with only the first above threshold",
         [] { return tarn_sampler_init_xtc(1.0f, 0.4f, 1, 1); },
         xtc_in,
         false,
         {0, 1, 2, 3},
         {},
         -1,
         true},
        {"xtc on one candidate",
         [] { return tarn_sampler_init_xtc(1.0f, 0.1f, 1, 1); },
         {1},
         false,
         {0},
         {1},
         -1,
         false},
    };
    for (const auto & ec : cases) {
        // Adds the row's name to failure messages, which would otherwise point at the same line
        // for each row.
        SCOPED_TRACE(ec.what);
        sampler_ptr s(ec.make());
        cand_array c(ec.logits);
        // Has to be set before the apply, since the samplers choose their path by this flag.
        c.arr.sorted = ec.sorted_in;
        tarn_sampler_apply(s.get(), c.get());
        if (!ec.ids.empty()) {
            EXPECT_EQ(c.ids(), ec.ids);
        }
        if (!ec.out.empty()) {
            const auto got = c.logits();
            // Guards the indexing below. A mismatch ends the whole test, so later rows do not run.
            ASSERT_EQ(got.size(), ec.out.size());
            for (size_t i = 0; i < got.size(); ++i) {
                // Infinities are compared exactly, because inf - inf is NaN and lies within no
                // tolerance.
                if (std::isinf(ec.out[i])) {
                    EXPECT_EQ(got[i], ec.out[i]) << i;
                } else {
                    EXPECT_NEAR(got[i], ec.out[i], 1e-6f) << i;
                }
            }
        }
        EXPECT_EQ(c.arr.selected, ec.selected);
        EXPECT_EQ(c.arr.sorted, ec.sorted_out);
        // Runs for rows without expected probabilities too, and catches a NaN that an -inf logit
        // or a zero temperature could leave in prob.
        for (float p : c.probs()) {
            EXPECT_FALSE(std::isnan(p));
        }
    }
}

TEST(SamplerCpu, ProbabilitiesThatSamplersProduce) {
    // temp-ext with zero entropy recomputes probabilities: 1 for the top, 0 elsewhere
    sampler_ptr te(tarn_sampler_init_temp_ext(0.5f, 1.0f, 1.0f));
    cand_array c({0, ninf, ninf});
    tarn_sampler_apply(te.get(), c.get());
    EXPECT_EQ(c.probs(), (std::vector<float>{1, 0, 0}));

    // xtc advances data and leaves the renormalised probabilities of the survivors
    sampler_ptr x(tarn_sampler_init_xtc(1.0f, 0.1f, 1, 1));
    cand_array d(log_of({0.5f, 0.3f, 0.15f, 0.05f}));
    tarn_sampler_apply(x.get(), d.get());
    // The two removed candidates are skipped by moving the data pointer; the buffer itself stays
    // where it was, so survivors start at its third record.
    EXPECT_EQ(d.arr.data, d.buf.data() + 2);
    // Both values are shares of the original four-way softmax: 0.15 and 0.05, not 0.75 and 0.25.
    EXPECT_NEAR(d.arr.data[0].prob, 0.15f, 1e-6f);
    EXPECT_NEAR(d.arr.data[1].prob, 0.05f, 1e-6f);

    // typical's entropy stays finite with a zero-probability candidate
    sampler_ptr t(tarn_sampler_init_typical(0.99f, 1));
    cand_array e({ninf, 0, 0});
    tarn_sampler_apply(t.get(), e.get());
    // The two finite logits have probability 0.5 each. The first reaches 0.5, below 0.99, so the
    // second is needed; after it the sum is 1 and the -inf candidate is left out.
    EXPECT_EQ(e.arr.size, 2u);
    EXPECT_EQ(e.probs(), (std::vector<float>{0.5f, 0.5f}));
}

TEST(SamplerDist, OneCandidateStillDraws) {
    // 5489 is the default seed of std::mt19937, whose output sequence is fixed by the C++
    // standard, so constants derived from it hold on each platform.
    sampler_ptr d(tarn_sampler_init_dist(5489));
    cand_array c({-7});
    tarn_sampler_apply(d.get(), c.get());
    EXPECT_EQ(c.arr.selected, 0);
    EXPECT_EQ(c.arr.data[0].prob, 1.0f);
    // the next selection uses the second uniform of the stream
    std::mt19937 ref(5489);
    // Discards the uniform that the single-candidate apply must have consumed.
    tarn_rng_uniform(ref);
    const double u = tarn_rng_uniform(ref);   // 0.835...
    cand_array two({0, 0});
    tarn_sampler_apply(d.get(), two.get());
    // Equal logits weigh 1 each, so the total is 2 and record 0 wins when u * 2 <= 1. Here 0.835 *
    // 2 = 1.67, which selects record 1.
    EXPECT_EQ(two.arr.selected, u * 2.0 <= 1.0 ? 0 : 1);
    // Tells the two behaviours apart: had the single candidate drawn nothing, this apply would
    // have used 0.135, and 0.27 <= 1 would have selected record 0.
    EXPECT_EQ(two.arr.selected, 1);

    cand_array empty({});
    tarn_sampler_apply(d.get(), empty.get());
    EXPECT_EQ(empty.arr.selected, -1);
}

TEST(SamplerDist, SelectsByCumulativeProbabilityAndNormalises) {
    // seed 5489's first uniform is 0.13547700429678045
    struct dcase {
        std::vector<float> logits;
        int64_t selected;
    };
    // The first running sum to reach 0.1355 wins. 0.1 falls short and 0.2 suffices; 0.05 + 0.05 =
    // 0.10 falls short, while 0.05 + 0.09 = 0.14 suffices. An -inf record adds 0 and is passed
    // over.
    const std::vector<dcase> cases = {
        {log_of({0.1f, 0.9f}), 1},         {log_of({0.2f, 0.8f}), 0},          {{ninf, 0, ninf}, 1},
        {log_of({0.05f, 0.05f, 0.9f}), 2}, {log_of({0.05f, 0.09f, 0.86f}), 1},
    };
    for (const auto & dc : cases) {
        // A new sampler per case, so that each one is decided by the first uniform of the seed.
        sampler_ptr d(tarn_sampler_init_dist(5489));
        cand_array c(dc.logits);
        tarn_sampler_apply(d.get(), c.get());
        EXPECT_EQ(c.arr.selected, dc.selected);
        float sum = 0;
        for (float p : c.probs()) {
            sum += p;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
        // The draw writes prob but must leave the logits bit for bit as they were.
        EXPECT_EQ(c.logits(), dc.logits);
    }
}

TEST(SamplerDist, SameSeedSameTokensAndResetRepeats) {
    sampler_ptr a(tarn_sampler_init_dist(99)), b(tarn_sampler_init_dist(99));
    std::vector<int64_t> first;
    for (int i = 0; i < 50; ++i) {
        const auto logits = random_uniform(64, -2, 2, i);
        // Two arrays from the same logits, since an apply writes its selection and probabilities
        // into the array it is given.
        cand_array ca(logits), cb(logits);
        tarn_sampler_apply(a.get(), ca.get());
        tarn_sampler_apply(b.get(), cb.get());
        EXPECT_EQ(ca.arr.selected, cb.arr.selected);
        first.push_back(ca.arr.selected);
    }
    tarn_sampler_reset(a.get());
    // Rebuilds the input of round 0, so a generator back at its start has to repeat first[0].
    const auto logits = random_uniform(64, -2, 2, 0);
    cand_array again(logits);
    tarn_sampler_apply(a.get(), again.get());
    EXPECT_EQ(again.arr.selected, first[0]);
}

TEST(SamplerXtc, ChanceUsesOneOutputAndSameSeedSameDecisions) {
    // seed 5489's first output 3499211612 gives chance 0.8147236704826355: above 0.8, below 0.82
    const std::vector<float> in = log_of({0.5f, 0.3f, 0.15f, 0.05f});
    // Xtc acts when the chance does not exceed the probability: 0.8147 > 0.8 leaves 4 candidates,
    // 0.8147 <= 0.82 removes two.
    for (const auto & pc : std::vector<std::pair<float, size_t>>{{0.8f, 4}, {0.82f, 2}}) {
        sampler_ptr x(tarn_sampler_init_xtc(pc.first, 0.1f, 1, 5489));
        cand_array c(in);
        tarn_sampler_apply(x.get(), c.get());
        EXPECT_EQ(c.arr.size, pc.second) << "probability " << pc.first;
    }
    // the second decision uses the second output: one output per call
    std::mt19937 ref(5489);
    ref();
    // The upper 24 bits fit a float exactly and the result stays below 1. For the first output,
    // 3499211612 >> 8 = 13668795, and 13668795 / 2^24 is about 0.81472.
    const float chance2 = (float) (ref() >> 8) * 0x1p-24f;
    sampler_ptr x(tarn_sampler_init_xtc(0.5f, 0.1f, 1, 5489));
    cand_array c1(in), c2(in);
    // The first chance, 0.81, is above 0.5, so this call removes nothing, yet it must still use up
    // its output for the next decision to match chance2.
    tarn_sampler_apply(x.get(), c1.get());
    tarn_sampler_apply(x.get(), c2.get());
    EXPECT_EQ(c2.arr.size, chance2 > 0.5f ? 4u : 2u);

    sampler_ptr a(tarn_sampler_init_xtc(0.5f, 0.1f, 1, 7)), b(tarn_sampler_init_xtc(0.5f, 0.1f, 1, 7));
    std::vector<size_t> seq;
    for (int i = 0; i < 40; ++i) {
        cand_array ca(in), cb(in);
        tarn_sampler_apply(a.get(), ca.get());
        tarn_sampler_apply(b.get(), cb.get());
        EXPECT_EQ(ca.arr.size, cb.arr.size);
        seq.push_back(ca.arr.size);
    }
    // Both outcomes have to occur, or the comparisons between samplers would also pass for a
    // decision that is constant.
    EXPECT_NE(std::count(seq.begin(), seq.end(), 2u), 0);
    EXPECT_NE(std::count(seq.begin(), seq.end(), 4u), 0);

    // a clone continues the sequence; reset restarts it
    sampler_ptr clone(tarn_sampler_clone(a.get()));
    for (int i = 0; i < 20; ++i) {
        cand_array ca(in), cc(in);
        tarn_sampler_apply(a.get(), ca.get());
        tarn_sampler_apply(clone.get(), cc.get());
        EXPECT_EQ(ca.arr.size, cc.arr.size);
    }
    // By now the original has made 60 decisions; the replay is compared with the sequence recorded
    // from its very first call.
    tarn_sampler_reset(a.get());
    for (int i = 0; i < 40; ++i) {
        cand_array ca(in);
        tarn_sampler_apply(a.get(), ca.get());
        EXPECT_EQ(ca.arr.size, seq[i]);
    }
}
