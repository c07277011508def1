// The "dist" sampler against a scalar reference with its own Mersenne Twister: selections and
// stored probabilities, draw accounting, a chi-square test, reset, clone, names, and the look-ahead
// generator that the graph draws from when a sequence has several outputs per decode.
#include "sampling/tarn-sampler.h"

#include "fake-accel.h"
#include "sampler-test-util.h"
#include "tarn-log-capture.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace tarn_test;

namespace {

// The dist sampler runs beside an independent reference: mt32 supplies the uniforms and ref_dist
// turns logits and one uniform into a selection and probabilities. Both sides must consume exactly
// two generator outputs per non-empty draw, or every later comparison on that stream drifts.
// Further tests read the sampler's internal state to check reset, clone, naming and the second
// generator used by the graph. That one starts each batch as a copy of the main generator, runs
// ahead with the graph's draws, and the main one catches up as tokens are accepted.
struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<tarn_sampler, sampler_deleter>;

// The cast is unchecked, so the argument must be a dist sampler. The pointer is borrowed and ends
// with the sampler.
tarn_sampler_dist * state_of(tarn_sampler * s) { return (tarn_sampler_dist *) s->ctx; }

// The 32-bit Mersenne Twister, written out.
class mt32 {
public:
    explicit mt32(uint32_t seed) {
        mt_[0] = seed;
        for (int i = 1; i < 624; ++i) {
            // Relies on unsigned arithmetic wrapping modulo 2^32. Adding i keeps seed 0 from
            // producing an all-zero state: mt_[1] becomes 1.
            mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + (uint32_t) i;
        }
    }
    uint32_t next() {
        if (idx_ >= 624) {
            // Renews the state in place, and the ascending order matters: from i = 227 on, (i +
            // 397) % 624 refers to words already renewed in this pass, and the last word pairs
            // with the new mt_[0].
            for (int i = 0; i < 624; ++i) {
                const uint32_t y = (mt_[i] & 0x80000000u) | (mt_[(i + 1) % 624] & 0x7fffffffu);
                mt_[i] = mt_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
            }
            idx_ = 0;
        }
        // The shifts and masks work on a copy. The stored word stays untouched because the next
        // renewal needs it in raw form.
        uint32_t y = mt_[idx_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }
    double uniform() {
        // Two separate statements fix which output comes first; inside one expression the order of
        // the two calls would be unspecified.
        const uint64_t a = next();
        const uint64_t b = next();
        // The second output supplies the upper 32 bits and the top 21 bits of the first the rest,
        // 53 bits together. The largest value is (2^53 - 1) * 2^-53, so the result stays below 1,
        // and a double holds it exactly.
        return (double) ((b << 21) + (a >> 11)) * 0x1p-53;
    }

private:
    uint32_t mt_[624];
    // Starting at the end makes the first call to next() renew the seeded words before handing one
    // out.
    int idx_ = 624;
};

struct ref_result {
    int64_t selected;
    std::vector<float> probs;
};

// The distribution draw: maximum (first record when sorted), f32 exponentials, f64 total, target
// u * total, first running sum reaching it, f64 normalisation stored as f32.
ref_result ref_dist(const std::vector<float> & logits, bool sorted, double u) {
    // Needs at least one logit. With sorted set, this first value is taken as the maximum without
    // looking at the others.
    float m = logits[0];
    if (!sorted) {
        for (size_t i = 1; i < logits.size(); ++i) {
            // A comparison with NaN is false, so a NaN after the first position is skipped here
            // but still enters the total below.
            if (logits[i] > m) {
                m = logits[i];
            }
        }
    }
    std::vector<float> p(logits.size());
    double total = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        p[i] = expf(logits[i] - m);
        // Exponentials in float and sums in double are part of the contract: the tests compare
        // probabilities exactly, so another precision in either place could change a last bit.
        total += (double) p[i];
    }
    const double target = u * total;
    double run = 0.0;
    ref_result r{-1, {}};
    for (size_t i = 0; i < p.size(); ++i) {
        if (r.selected < 0) {
            run += (double) p[i];
            // With two equal logits the total is 2; u = 0.6 gives target 1.2, the running sum goes
            // 1, 2, and record 1 is selected. Since the comparison includes equality, u = 0
            // selects record 0.
            if (run >= target) {
                r.selected = (int64_t) i;
            }
        }
        r.probs.push_back((float) ((double) p[i] / total));
    }
    // A NaN total makes the target NaN and each comparison false, so the choice falls to the last
    // record.
    if (r.selected < 0) {
        r.selected = (int64_t) p.size() - 1;
    }
    return r;
}

// For callers that need just the selection. Each call with logits moves the sampler's generator on
// by one uniform, so the order and number of calls matter.
int64_t apply_to(tarn_sampler * s, const std::vector<float> & logits, bool sorted = false) {
    cand_array c(logits);
    c.arr.sorted = sorted;
    tarn_sampler_apply(s, c.get());
    return c.arr.selected;
}

// Buffer type of the first CPU device, handed to backend_init where the sampler's operations are
// expected to be supported.
nabla_backend_buffer_type_t cpu_buft() {
    return nabla_backend_dev_buffer_type(nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0));
}

}   // namespace

TEST(DistReference, SelectionsAndProbabilitiesWithAndWithoutSortedFlag) {
    for (uint32_t seed : {0u, 1u, 5489u, 0xFFFFFFFEu}) {
        for (bool sorted : {false, true}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " sorted " << sorted);
            sampler_ptr s(tarn_sampler_init_dist(seed));
            // Lives as long as the sampler, across 200 draws, so one output too many or too few on
            // either side shows up in the following draws.
            mt32 ref(seed);
            for (int k = 0; k < 200; ++k) {
                // Sizes run from 2 to 38, so the draws cover many short array lengths.
                std::vector<float> logits = random_normal(2 + k % 37, 0.0f, 3.0f, seed * 1000 + k);
                // the largest logit first, so the sorted flag must not change anything
                std::swap(logits[0], *std::max_element(logits.begin(), logits.end()));
                cand_array c(logits);
                c.arr.sorted = sorted;
                tarn_sampler_apply(s.get(), c.get());
                const ref_result r = ref_dist(logits, sorted, ref.uniform());
                // Stops at the first mismatch, because once the streams are out of step the later
                // failures would say nothing new.
                ASSERT_EQ(c.arr.selected, r.selected) << "draw " << k;
                ASSERT_EQ(c.probs(), r.probs) << "draw " << k;
                EXPECT_EQ(c.logits(), logits);
                EXPECT_EQ(c.arr.sorted, sorted);
            }
        }
    }
}

TEST(DistReference, DrawAccounting) {
    // an empty array draws nothing: the next apply uses the value it did not draw
    {
        sampler_ptr s(tarn_sampler_init_dist(7));
        mt32 ref(7);
        cand_array empty({});
        tarn_sampler_apply(s.get(), empty.get());
        EXPECT_EQ(empty.arr.selected, -1);
        const std::vector<float> logits = {0.3f, -1.0f, 2.0f, 0.0f};
        // The reference has drawn nothing yet, so this matches just when the empty array left the
        // sampler's generator untouched.
        EXPECT_EQ(apply_to(s.get(), logits), ref_dist(logits, false, ref.uniform()).selected);
        // Takes a raw output from both generators and thereby advances them; it comes last in this
        // block for that reason.
        EXPECT_EQ(state_of(s.get())->rng(), ref.next());   // exactly one draw of two outputs so far
    }
    // one candidate selects 0 with probability 1 and still draws: two samplers stay in step
    {
        sampler_ptr a(tarn_sampler_init_dist(11)), b(tarn_sampler_init_dist(11));
        for (int k = 0; k < 50; ++k) {
            const std::vector<float> many = random_uniform(9, -2.0f, 2.0f, k);
            // On these rounds one sampler sees a single candidate and the other nine. Should the
            // single one skip its draw, the rounds in between would compare different uniforms.
            if (k % 3 == 0) {
                cand_array one({-5.0f});
                tarn_sampler_apply(a.get(), one.get());
                EXPECT_EQ(one.arr.selected, 0);
                EXPECT_EQ(one.arr.data[0].prob, 1.0f);
                apply_to(b.get(), many);
            } else {
                EXPECT_EQ(apply_to(a.get(), many), apply_to(b.get(), many)) << k;
            }
        }
    }
    // equal logits: 0.5 each, record 0 exactly when u <= 0.5
    {
        sampler_ptr s(tarn_sampler_init_dist(3));
        mt32 ref(3);
        int n0 = 0;
        for (int k = 0; k < 400; ++k) {
            cand_array c({1.5f, 1.5f});
            tarn_sampler_apply(s.get(), c.get());
            EXPECT_EQ(c.probs(), (std::vector<float>{0.5f, 0.5f}));
            const double u = ref.uniform();
            // Each record weighs 1 of a total of 2, so the target is 2u and the first running sum,
            // 1, reaches it exactly when u <= 0.5.
            EXPECT_EQ(c.arr.selected, u <= 0.5 ? 0 : 1);
            n0 += c.arr.selected == 0;
        }
        // For 400 fair draws the mean is 200 and the standard deviation 10, so the limits lie five
        // deviations out. The fixed seed makes the count repeatable.
        EXPECT_GT(n0, 150);
        EXPECT_LT(n0, 250);
    }
    // a NaN logit leaves no running sum reaching the target: the last record
    for (const auto & logits :
         std::vector<std::vector<float>>{{0.0f, NAN, 1.0f}, {NAN, 0.0f, 1.0f, 2.0f}, {1.0f, 2.0f, NAN}}) {
        sampler_ptr s(tarn_sampler_init_dist(1));
        EXPECT_EQ(apply_to(s.get(), logits), (int64_t) logits.size() - 1);
    }
    // probabilities sum to 1 within f32 rounding
    {
        sampler_ptr s(tarn_sampler_init_dist(2));
        for (size_t n : {2, 17, 1000, 50000}) {
            cand_array c(random_normal(n, 0.0f, 4.0f, n));
            tarn_sampler_apply(s.get(), c.get());
            double sum = 0.0;
            for (float p : c.probs()) {
                // Summed in double, so that adding up 50,000 floats does not itself bring in an
                // error near the tolerance.
                sum += p;
            }
            EXPECT_NEAR(sum, 1.0, 1e-6) << n;
        }
    }
}

TEST(DistReference, ChiSquareAgainstSoftmax) {
    const std::vector<float> logits = {0.0f, 1.0f, -0.5f, 2.0f, 0.25f, -3.0f, 1.5f, 0.75f};
    // A fixed seed makes the statistic the same on each run, so the test cannot fail now and then
    // by chance.
    sampler_ptr s(tarn_sampler_init_dist(20240601));
    std::vector<double> observed(logits.size(), 0.0);
    const int n = 100000;
    for (int k = 0; k < n; ++k) {
        observed[apply_to(s.get(), logits)] += 1.0;
    }
    double total = 0.0;
    for (float l : logits) {
        total += std::exp((double) l);
    }
    double chi2 = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        // Exponentials in double keep the expectation independent of the sampler's float
        // arithmetic. The rarest record, logit -3, still expects about 253 hits, plenty for the
        // chi-square approximation. The eight counts must add up to n, which leaves seven free.
        const double expected = n * std::exp((double) logits[i]) / total;
        chi2 += (observed[i] - expected) * (observed[i] - expected) / expected;
    }
    // 7 degrees of freedom: 24.32 is the 0.999 quantile
    EXPECT_LT(chi2, 24.32);
}

TEST(DistState, ResetRestartsBothStreamsAndKeepsFlags) {
    sampler_ptr s(tarn_sampler_init_dist(77));
    // Three outputs per sequence turn on the separate look-ahead generator; with one output it
    // stays off, as NamesAroundBackendInit checks.
    ASSERT_TRUE(s->iface->backend_init(s.get(), cpu_buft(), 3));
    tarn_sampler_dist * st = state_of(s.get());
    for (int k = 0; k < 5; ++k) {
        apply_to(s.get(), {0.0f, 1.0f});
        // Moves the second generator too, so that reset has something to undo in both.
        tarn_rng_uniform(st->rng_backend);
    }
    // No graph runs here, so the counters are set by hand to values that reset must clear.
    st->n_backend_draws = 5;
    st->n_accept_draws = 3;
    tarn_sampler_reset(s.get());
    EXPECT_EQ(st->seed_cur, 77u);
    // Engine equality compares the whole state including the position, which is stricter than
    // comparing one output.
    EXPECT_TRUE(st->rng == std::mt19937(77));
    EXPECT_TRUE(st->rng_backend == st->rng);
    EXPECT_EQ(st->n_backend_draws, 0u);
    EXPECT_EQ(st->n_accept_draws, 0u);
    // What backend_init established outlives the reset: the sampler stays prepared for the graph
    // and keeps its "+" name.
    EXPECT_TRUE(st->separate_backend_rng);
    EXPECT_TRUE(st->is_init);
    EXPECT_STREQ(tarn_sampler_get_name(s.get()), "+dist");
    // the first draw again
    mt32 ref(77);
    EXPECT_EQ(apply_to(s.get(), {0.0f, 0.3f, -0.2f}), ref_dist({0.0f, 0.3f, -0.2f}, false, ref.uniform()).selected);
}

TEST(DistState, RandomSeedChangesAtCreationAndEveryReset) {
    // The default seed asks for a randomly chosen one, so two samplers created alike must end up
    // with different seeds.
    sampler_ptr a(tarn_sampler_init_dist(TARN_DEFAULT_SEED)), b(tarn_sampler_init_dist(TARN_DEFAULT_SEED));
    EXPECT_NE(state_of(a.get())->seed_cur, state_of(b.get())->seed_cur);
    std::vector<uint32_t> seen = {state_of(a.get())->seed_cur};
    for (int k = 0; k < 3; ++k) {
        tarn_sampler_reset(a.get());
        const uint32_t seed = state_of(a.get())->seed_cur;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), seed), 0);
        // The reported seed is the one in use, not the constant passed in. Together with the next
        // check this lets a caller repeat a random run by creating a sampler with that seed.
        EXPECT_EQ(tarn_sampler_get_seed(a.get()), seed);
        EXPECT_TRUE(state_of(a.get())->rng == std::mt19937(seed));
        seen.push_back(seed);
    }
}

TEST(DistState, CloneContinuesTheStreamsAndIsNamedDist) {
    sampler_ptr s(tarn_sampler_init_dist(123));
    ASSERT_TRUE(s->iface->backend_init(s.get(), cpu_buft(), 2));
    EXPECT_STREQ(tarn_sampler_get_name(s.get()), "+dist");
    for (int k = 0; k < 7; ++k) {
        apply_to(s.get(), random_uniform(6, -1.0f, 1.0f, k));
    }
    // The main generator has made seven draws and this one a single draw. At different positions,
    // a clone that filled one from the other would be noticed.
    tarn_rng_uniform(state_of(s.get())->rng_backend);
    state_of(s.get())->n_backend_draws = 1;
    sampler_ptr c(tarn_sampler_clone(s.get()));
    // Backend preparation is not inherited: the clone has is_init false and so the plain name,
    // although the streams, counters and separate_backend_rng are carried over.
    EXPECT_STREQ(tarn_sampler_get_name(c.get()), "dist");
    const tarn_sampler_dist * cs = state_of(c.get());
    EXPECT_FALSE(cs->is_init);
    EXPECT_TRUE(cs->separate_backend_rng);
    EXPECT_TRUE(cs->rng_backend == state_of(s.get())->rng_backend);
    EXPECT_EQ(cs->n_backend_draws, 1u);
    EXPECT_EQ(tarn_sampler_get_seed(c.get()), 123u);
    for (int k = 0; k < 100; ++k) {
        const std::vector<float> logits = random_uniform(6, -1.0f, 1.0f, 100 + k);
        // Original and clone advance their own generators, so a shared one would break the match
        // at once.
        EXPECT_EQ(apply_to(c.get(), logits), apply_to(s.get(), logits)) << k;
    }
}

TEST(DistState, NamesAroundBackendInit) {
    fake_accel_config none;   // a device that runs no operation
    nabla_backend_t cpu = nabla_backend_cpu_init();
    {
        // The inner block destroys the fake device and the samplers before the CPU backend they
        // were built with is freed.
        fake_accel facc(none, cpu);
        sampler_ptr plus(tarn_sampler_init_dist(1)), minus(tarn_sampler_init_dist(1));
        EXPECT_STREQ(tarn_sampler_get_name(plus.get()), "dist");
        EXPECT_STREQ(tarn_sampler_get_name(minus.get()), "dist");
        EXPECT_TRUE(plus->iface->backend_init(plus.get(), cpu_buft(), 1));
        // Created after the successful init, so the single expected warning belongs to the failed
        // one.
        tarn_log_capture log;
        EXPECT_FALSE(minus->iface->backend_init(minus.get(), facc.buft(), 1));
        ASSERT_EQ(log.warnings().size(), 1u);
        EXPECT_STREQ(tarn_sampler_get_name(plus.get()), "+dist");
        EXPECT_STREQ(tarn_sampler_get_name(minus.get()), "-dist");
        // With one output per sequence there is nothing to look ahead to, and the main generator
        // is enough.
        EXPECT_FALSE(state_of(plus.get())->separate_backend_rng);
    }
    nabla_backend_free(cpu);
}

// With several outputs per sequence the graph draws from the look-ahead copy; accepted tokens
// replay those draws on the main generator, so they follow one uninterrupted stream of it.
TEST(DistLookAhead, AcceptedTokensFollowOneStreamOfTheMainGenerator) {
    sampler_ptr s(tarn_sampler_init_dist(42));
    // Must come before the graph is built, with the same output count as the graph's three.
    ASSERT_TRUE(s->iface->backend_init(s.get(), cpu_buft(), 3));
    tarn_sampler_dist * st = state_of(s.get());
    mt32 ref(42);
    std::vector<float> u;
    for (int k = 0; k < 20; ++k) {
        // Narrowed to float because the graph's uniform tensors hold f32, which allows the exact
        // comparison below.
        u.push_back((float) ref.uniform());
    }
    // Twelve candidates for each of three outputs, which is why 36 logits are supplied.
    sampling_graph g(12, 3);
    g.build(s.get());
    const std::vector<float> logits = random_uniform(36, -1.0f, 1.0f, 9);
    auto uniforms = [&] {
        std::vector<float> r;
        for (const char * name : {"uniform_0", "uniform_1", "uniform_2"}) {
            r.push_back(sampling_graph::read_f32(g.find(name))[0]);
        }
        return r;
    };

    // accept calls per batch; more than the three draws replay only those three
    size_t next = 0;   // index in u of the next value of the main stream
    // The start of each batch in u goes 0, 3, 4, 4, 7 and ends at 9. A batch with no accepted
    // token therefore leads the next one to draw u[4] to u[6] again.
    for (int accept_calls : {3, 1, 0, 6, 2}) {
        // Copies the main generator to the look-ahead one and clears both counters, which throws
        // away draws whose tokens were not accepted.
        tarn_sampler_backend_new_batch(s.get());
        EXPECT_TRUE(st->rng_backend == st->rng);
        EXPECT_EQ(st->n_backend_draws, 0u);
        EXPECT_EQ(st->n_accept_draws, 0u);
        // Draws three uniforms from the look-ahead generator; the main one does not move until
        // tokens are accepted.
        g.compute(s.get(), logits);
        EXPECT_EQ(uniforms(), (std::vector<float>{u[next], u[next + 1], u[next + 2]}));
        EXPECT_EQ(st->n_backend_draws, 3u);
        for (int k = 0; k < accept_calls; ++k) {
            tarn_sampler_accept(s.get(), 0);
            EXPECT_LE(st->n_accept_draws, st->n_backend_draws);
        }
        // Six accept calls still replay three draws, since there is nothing further from this
        // batch to catch up with.
        EXPECT_EQ(st->n_accept_draws, (uint64_t) std::min(accept_calls, 3));
        next += std::min(accept_calls, 3);
        // the main generator stands right after the accepted tokens' values
        std::mt19937 expect(42);
        for (size_t k = 0; k < next; ++k) {
            tarn_rng_uniform(expect);
        }
        EXPECT_TRUE(st->rng == expect);
    }
}
