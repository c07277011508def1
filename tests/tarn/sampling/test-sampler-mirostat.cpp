// Mirostat, mirostat v2 and adaptive-p: edge values, seeds, clones, and the moving average of
// adaptive-p over accepted choices.
#include "sampling/tarn-sampler.h"

#include "sampler-test-util.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace tarn_test;

namespace {

struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<tarn_sampler, sampler_deleter>;

// The softmax of the logs of probabilities that sum to 1 gives those probabilities back, so the
// tests can state rows directly as probabilities.
std::vector<float> log_of(const std::vector<float> & p) {
    std::vector<float> r;
    for (float x : p) {
        r.push_back(logf(x));
    }
    return r;
}

// An unchecked cast: T must be the context type of exactly this sampler. The pointer refers to
// live state, so it shows later changes and must not outlive the sampler.
template <typename T> T * state(tarn_sampler * s) { return (T *) s->ctx; }

// The reshaped logit of adaptive-p for one probability.
float adaptive_logit(float p, float adapted) {
    // The value peaks at 5 where p equals the adapted target and falls off on both sides. For p =
    // 0.3 and a target of 0.5, d is 0.667 and the result about 2.33; for p = 0.8, d is 1 and the
    // result 0.
    const float d = fabsf((p - adapted) * 3.3333333f);
    return 5.0f - (d * 10.0f * d) / (d + 1.0f);
}

}   // namespace

// Both versions start with mu at twice the target of 5, so 10 marks an untouched or reset state.
// Two samplers with one seed must stay equal in choice and in mu, and a clone must carry both mu
// and the generator's position.
TEST(Mirostat, EqualSeedsEqualTokensAndMuCloneAndReset) {
    for (int v2 = 0; v2 < 2; ++v2) {
        SCOPED_TRACE(v2 ? "mirostat-v2" : "mirostat");
        auto make = [&] {
            return sampler_ptr(v2 ? tarn_sampler_init_mirostat_v2(17, 5.0f, 0.1f)
                                  : tarn_sampler_init_mirostat(200, 17, 5.0f, 0.1f, 100));
        };
        auto mu = [&](tarn_sampler * s) {
            return v2 ? state<tarn_sampler_mirostat_v2>(s)->mu : state<tarn_sampler_mirostat>(s)->mu;
        };
        sampler_ptr a = make(), b = make();
        EXPECT_STREQ(tarn_sampler_get_name(a.get()), v2 ? "mirostat-v2" : "mirostat");
        EXPECT_EQ(tarn_sampler_get_seed(a.get()), 17u);
        EXPECT_EQ(mu(a.get()), 10.0f);
        for (int k = 0; k < 30; ++k) {
            const std::vector<float> logits = random_normal(200, 0.0f, 2.0f, k);
            cand_array ca(logits), cb(logits);
            tarn_sampler_apply(a.get(), ca.get());
            tarn_sampler_apply(b.get(), cb.get());
            ASSERT_EQ(ca.ids()[ca.arr.selected], cb.ids()[cb.arr.selected]);
            ASSERT_EQ(mu(a.get()), mu(b.get()));
        }
        EXPECT_NE(mu(a.get()), 10.0f);
        sampler_ptr c(tarn_sampler_clone(a.get()));
        EXPECT_EQ(mu(c.get()), mu(a.get()));
        // New rows for the source and its clone: equal choices here need the generator state to
        // have been copied, not restarted from the seed.
        for (int k = 0; k < 20; ++k) {
            const std::vector<float> logits = random_normal(200, 0.0f, 2.0f, 100 + k);
            cand_array ca(logits), cc(logits);
            tarn_sampler_apply(a.get(), ca.get());
            tarn_sampler_apply(c.get(), cc.get());
            ASSERT_EQ(ca.ids()[ca.arr.selected], cc.ids()[cc.arr.selected]);
        }
        const float mu_c = mu(c.get());
        tarn_sampler_reset(a.get());
        EXPECT_EQ(mu(a.get()), 10.0f);
        // Resetting the source must not reach into the clone, whose state is its own.
        EXPECT_EQ(mu(c.get()), mu_c);
    }
}

TEST(Mirostat, EdgeValues) {
    // v2 with mu 0.5 and a top probability of 0.6: cut to that candidate
    sampler_ptr v2(tarn_sampler_init_mirostat_v2(1, 0.25f, 0.2f));
    cand_array c(log_of({0.3f, 0.6f, 0.1f}));
    tarn_sampler_apply(v2.get(), c.get());
    ASSERT_EQ(c.arr.size, 1u);
    EXPECT_EQ(c.arr.selected, 0);
    EXPECT_EQ(c.arr.data[0].id, 1);
    const float p = c.arr.data[0].prob;   // 1 after the second softmax
    // The surprise of the top candidate, -log2(0.6) or about 0.74, already exceeds mu 0.5, yet one
    // candidate is kept. Its probability becomes 1 and its surprise 0, so mu rises to 0.5 + 0.2 *
    // 0.25 = 0.55.
    EXPECT_EQ(state<tarn_sampler_mirostat_v2>(v2.get())->mu, 0.5f - 0.2f * (-log2f(p) - 0.25f));

    // one candidate or m = 1: no terms for the estimate, one candidate kept
    for (int32_t m : {1, 100, 0, -5}) {
        // The values of m cover one, more than the 10 candidates, zero and negative. The same
        // sampler handles both rows, so a mu spoiled by the single candidate would carry over into
        // the second row and the final check.
        sampler_ptr s(tarn_sampler_init_mirostat(10, 3, 3.0f, 0.1f, m));
        cand_array one({2.0f});
        tarn_sampler_apply(s.get(), one.get());
        EXPECT_EQ(one.arr.selected, 0);
        cand_array many(random_normal(10, 0.0f, 1.0f, 4));
        tarn_sampler_apply(s.get(), many.get());
        EXPECT_GE(many.arr.size, 1u);
        if (m == 1) {
            EXPECT_EQ(many.arr.size, 1u);
        }
        EXPECT_TRUE(std::isfinite(state<tarn_sampler_mirostat>(s.get())->mu));
    }
}

TEST(AdaptiveP, InitAndReshaping) {
    sampler_ptr s(tarn_sampler_init_adaptive_p(0.5f, 0.9f, 5));
    EXPECT_STREQ(tarn_sampler_get_name(s.get()), "adaptive-p");
    EXPECT_EQ(tarn_sampler_get_seed(s.get()), TARN_DEFAULT_SEED);
    auto * st = state<tarn_sampler_adaptive_p>(s.get());
    // The averages start as if the target had always been met: the weight is 1 / (1 - 0.9) = 10
    // and the sum 0.5 * 10 = 5. Nothing is accepted in this test, so the adapted target stays at
    // 0.5 for each row.
    EXPECT_NEAR(st->ema_sum, 5.0f, 1e-5f);
    EXPECT_NEAR(st->ema_weight, 10.0f, 1e-5f);
    cand_array c(log_of({0.5f, 0.3f, 0.2f}));
    tarn_sampler_apply(s.get(), c.get());
    EXPECT_NEAR(c.arr.data[0].logit, 5.0f, 1e-5f);
    EXPECT_NEAR(c.arr.data[1].logit, adaptive_logit(0.3f, 0.5f), 1e-5f);
    cand_array d(log_of({0.8f, 0.2f}));
    tarn_sampler_apply(s.get(), d.get());
    EXPECT_NEAR(d.arr.data[0].logit, 0.0f, 1e-5f);

    // The decay is limited to the range 0 to 0.99, which keeps the starting weight 1 / (1 - decay)
    // finite. The temporary sampler lives until the end of the full expression, so reading its
    // state here is valid.
    EXPECT_EQ(state<tarn_sampler_adaptive_p>(sampler_ptr(tarn_sampler_init_adaptive_p(0.5f, 1.5f, 1)).get())->decay,
              0.99f);
    EXPECT_EQ(state<tarn_sampler_adaptive_p>(sampler_ptr(tarn_sampler_init_adaptive_p(0.5f, -0.2f, 1)).get())->decay,
              0.0f);

    // a removed candidate stays removed
    cand_array e({0.0f, -INFINITY, 1.0f});
    tarn_sampler_apply(s.get(), e.get());
    // Reshaping its probability of 0 like the others would give a finite logit of about -5.4 and
    // bring the candidate back.
    EXPECT_EQ(e.arr.data[1].logit, -INFINITY);
    EXPECT_EQ(e.arr.data[1].prob, 0.0f);
}

// A negative target turns the reshaping off: a token is still chosen, but none is left pending, so
// a later accept has nothing to fold into the averages.
TEST(AdaptiveP, NegativeTargetSamplesUnchanged) {
    sampler_ptr s(tarn_sampler_init_adaptive_p(-1.0f, 0.9f, 5));
    const std::vector<float> logits = {0.0f, 1.0f, 2.0f};
    cand_array c(logits);
    tarn_sampler_apply(s.get(), c.get());
    EXPECT_EQ(c.logits(), logits);
    EXPECT_GE(c.arr.selected, 0);
    auto * st = state<tarn_sampler_adaptive_p>(s.get());
    EXPECT_EQ(st->pending_token_id, TARN_TOKEN_NULL);
    const float sum = st->ema_sum;
    tarn_sampler_accept(s.get(), 2);
    EXPECT_EQ(st->ema_sum, sum);
}

TEST(AdaptiveP, AcceptFoldsOnlyThePendingChoice) {
    sampler_ptr s(tarn_sampler_init_adaptive_p(0.5f, 0.5f, 9));
    auto * st = state<tarn_sampler_adaptive_p>(s.get());
    cand_array c(log_of({0.7f, 0.2f, 0.1f}));
    tarn_sampler_apply(s.get(), c.get());
    const tarn_token chosen = c.arr.data[c.arr.selected].id;
    // The averages take the probability from before the reshaping, so it is read from orig_probs,
    // at the same position as the chosen candidate.
    const float p_orig = st->orig_probs[c.arr.selected];

    // another token overrides the choice: the averages stay, the pending choice is dropped
    sampler_ptr other(tarn_sampler_clone(s.get()));
    // Picks a token that is certain to differ from the chosen one.
    tarn_sampler_accept(other.get(), chosen == 0 ? 1 : 0);
    auto * ot = state<tarn_sampler_adaptive_p>(other.get());
    EXPECT_EQ(ot->ema_sum, 1.0f);
    EXPECT_EQ(ot->ema_weight, 2.0f);
    EXPECT_EQ(ot->pending_token_id, TARN_TOKEN_NULL);

    // a clone accepts the choice still pending in its source, as the source does
    sampler_ptr clone(tarn_sampler_clone(s.get()));
    tarn_sampler_accept(clone.get(), chosen);
    tarn_sampler_accept(s.get(), chosen);
    // With decay 0.5 the state starts at sum 1 and weight 2. An accept halves both, then adds the
    // probability to the sum and 1 to the weight, which therefore stays at 2.
    EXPECT_EQ(st->ema_sum, 0.5f * 1.0f + p_orig);
    EXPECT_EQ(st->ema_weight, 0.5f * 2.0f + 1.0f);
    EXPECT_EQ(state<tarn_sampler_adaptive_p>(clone.get())->ema_sum, st->ema_sum);
    EXPECT_EQ(st->pending_token_idx, -1);

    // high probabilities chosen before: the adapted target drops below the target, down to 0
    st->ema_sum = 0.9f * st->ema_weight;
    cand_array h(log_of({0.6f, 0.3f, 0.1f}));
    tarn_sampler_apply(s.get(), h.get());
    EXPECT_NEAR(h.arr.data[2].logit, 5.0f, 1e-4f);   // adapted 2 * 0.5 - 0.9 = 0.1
    EXPECT_NEAR(h.arr.data[0].logit, adaptive_logit(0.6f, 0.1f), 1e-4f);
    // An average of 1.5 would put the adapted target at 2 * 0.5 - 1.5 = -0.5. It is held at 0, so
    // p = 0.1 gets about 4.17; with -0.5 it would be about -8.3.
    st->ema_sum = 1.5f * st->ema_weight;
    cand_array z(log_of({0.6f, 0.3f, 0.1f}));
    tarn_sampler_apply(s.get(), z.get());
    EXPECT_NEAR(z.arr.data[2].logit, adaptive_logit(0.1f, 0.0f), 1e-4f);
}

// Feeds each choice back through accept, so the averages and with them the later reshaping depend
// on all earlier choices. One differing step would show in the following choices or in the final
// sum.
TEST(AdaptiveP, EqualSeedsEqualTokens) {
    sampler_ptr a(tarn_sampler_init_adaptive_p(0.3f, 0.9f, 77)), b(tarn_sampler_init_adaptive_p(0.3f, 0.9f, 77));
    for (int k = 0; k < 40; ++k) {
        const std::vector<float> logits = random_normal(50, 0.0f, 2.0f, k);
        cand_array ca(logits), cb(logits);
        tarn_sampler_apply(a.get(), ca.get());
        tarn_sampler_apply(b.get(), cb.get());
        ASSERT_EQ(ca.arr.selected, cb.arr.selected);
        tarn_sampler_accept(a.get(), ca.arr.data[ca.arr.selected].id);
        tarn_sampler_accept(b.get(), cb.arr.data[cb.arr.selected].id);
    }
    EXPECT_EQ(state<tarn_sampler_adaptive_p>(a.get())->ema_sum, state<tarn_sampler_adaptive_p>(b.get())->ema_sum);
}
