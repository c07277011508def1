// Draft verification by replay and by synthetic acceptance probabilities, on a decoded toy model
// whose greedy choice after each token is known, with std::mt19937 as the oracle of the draws.
#include "sampling-model.h"
#include "engine/slots/server-draft-accept.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

using namespace tarn_test;

namespace {

// Decodes a batch on a toy model whose most likely successor to each token is tabled, lets the
// draft acceptance functions judge it, and compares the returned tokens with a worked-out
// expectation. A batch is the token before the draft followed by the draft, so output row i judges
// draft[i] and the last row supplies the extra token after a fully accepted draft. Where
// acceptance is random, a second std::mt19937 is advanced by the expected number of draws and must
// end in the same state. The last tests cover the sampler's own generator and the size checks.
struct smpl_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};
using smpl_ptr = std::unique_ptr<common_sampler, smpl_deleter>;

struct ids {
    tarn_token eos, a, b, c, d, x, y;
};

// Fills t as a side effect while building the vocabulary, so the ids are usable only after this
// call. The spec has no logit function yet; the fixture adds one, while the sampler call test
// leaves it out.
sampling_model_spec letters(ids & t) {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    t.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    t.a = s.add("a");
    t.b = s.add("b");
    t.c = s.add("c");
    t.d = s.add("d");
    t.x = s.add("x");
    t.y = s.add("y");
    s.eos = t.eos;
    return s;
}

// Gives the identity indices 0..n-1: idxs[i] names the output row decoded after batch token i, so
// n must be the batch size, one more than the draft.
std::vector<int32_t> rows_of(size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (int32_t) i;
    }
    return v;
}

// The target picks next[t] after token t; the draft never agrees with it, so every refusal shows.
class DraftAccept : public ::testing::Test {
protected:
    void SetUp() override {
        sampling_model_spec spec = letters(t_);
        // Tokens without an entry below, such as c and d, are followed by a, so the table is
        // defined for the whole vocabulary.
        next_.assign(spec.tokens.size(), t_.a);
        next_[t_.a] = t_.b;
        next_[t_.b] = t_.c;
        next_[t_.x] = t_.d;
        next_[t_.y] = t_.c;
        next_[t_.eos] = t_.b;
        // The lambda captures this local copy by value; naming next_ inside it would capture the
        // fixture pointer instead.
        const std::vector<tarn_token> next = next_;
        spec.logit = [next](int32_t v, int32_t in) { return v == next[(size_t) in] ? 10.0f : 0.0f; };
        model_ = std::make_unique<sampling_model>(spec);
        ASSERT_NE(model_->get(), nullptr);
    }

    // A context that decoded the batch (the token before the draft, then the draft).
    toy_context_holder decoded(const std::vector<tarn_token> & batch) const {
        toy_context_holder ctx = model_->context();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(sampling_decode(ctx.get(), batch), 0);
        return ctx;
    }

    // Top-k with k = 1 leaves one candidate, the tabled successor with logit 10, so the seed has
    // no influence on the token chosen.
    smpl_ptr greedy() const {
        common_sampling_params p;
        p.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
        p.top_k = 1;
        p.seed = 3;
        return smpl_ptr(common_sampler_init(model_->get(), p));
    }

    ids t_;
    std::vector<tarn_token> next_;
    std::unique_ptr<sampling_model> model_;
};

}   // namespace

// Each acceptance test costs two generator outputs, including the one that refuses and the one
// that meets an end of generation token. "End of generation second" therefore takes 4: y is kept,
// </s> is refused after its draw, and the target's choice after y, which is c, ends the result. An
// empty draft and a replay take none.
TEST_F(DraftAccept, StochasticTable) {
    struct row {
        const char * name;
        std::vector<tarn_token> batch;
        std::vector<double> probs;
        bool accept_all;
        std::vector<tarn_token> want;
        int draws;   // 32-bit outputs taken from the generator
    };
    const ids & t = t_;
    const std::vector<row> rows = {
        {"all 1.0: whole draft plus one", {t.a, t.x, t.y, t.x}, {1.0, 1.0, 1.0}, false, {t.x, t.y, t.x, t.d}, 6},
        {"all 0.0: the target's first sample", {t.a, t.x, t.y, t.x}, {0.0, 0.0, 0.0}, false, {t.b}, 2},
        {"end of generation second is cut", {t.a, t.y, t.eos, t.x}, {1.0, 1.0, 1.0}, false, {t.y, t.c}, 4},
        {"end of generation first", {t.a, t.eos, t.x}, {1.0, 1.0}, false, {t.b}, 2},
        {"refused at the third", {t.a, t.x, t.y, t.x}, {1.0, 1.0, 0.0}, false, {t.x, t.y, t.c}, 6},
        {"more probabilities than draft", {t.a, t.x}, {1.0, 1.0, 0.0}, false, {t.x, t.d}, 2},
        {"empty draft: one sample", {t.a}, {}, false, {t.b}, 0},
        {"replay takes all and draws nothing", {t.a, t.x, t.y, t.x}, {0.0, 0.0, 0.0}, true, {t.x, t.y, t.x, t.d}, 0},
        {"replay passes an end of generation",
         {t.a, t.y, t.eos, t.x},
         {0.0, 0.0, 0.0},
         true,
         {t.y, t.eos, t.x, t.d},
         0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = decoded(r.batch);
        auto s = greedy();
        const std::vector<tarn_token> draft(r.batch.begin() + 1, r.batch.end());
        std::mt19937 rng(5489);
        std::mt19937 oracle(5489);
        const auto got =
            accept_draft_stochastic(s.get(), ctx.get(), rows_of(r.batch.size()), draft, r.probs, rng, r.accept_all);
        EXPECT_EQ(got, r.want);
        // Comparing whole generator states catches a draw too many or too few even when the
        // returned tokens happen to be right.
        oracle.discard((unsigned long long) r.draws);
        EXPECT_TRUE(rng == oracle);
    }
}

// Recomputes the acceptance rule beside the code under test. The context is decoded once and its
// rows are reused, while both generators run on through all rounds, so each round sees a different
// stretch of the sequence.
TEST_F(DraftAccept, HalfProbabilityFollowsTheDraws) {
    const ids & t = t_;
    const std::vector<tarn_token> batch = {t.a, t.x, t.y, t.x, t.y, t.x, t.y, t.x, t.y};
    const std::vector<tarn_token> draft(batch.begin() + 1, batch.end());
    auto ctx = decoded(batch);
    auto s = greedy();
    std::mt19937 rng(5489);   // the default seed of a new slot
    std::mt19937 oracle;
    ASSERT_TRUE(rng == oracle);
    const std::vector<double> half(draft.size(), 0.5);

    size_t n_full = 0;
    size_t n_accepted = 0;
    for (int round = 0; round < 200; round++) {
        std::vector<tarn_token> want;
        bool all = true;
        for (size_t i = 0; i < draft.size(); i++) {
            // Two separate statements fix which output becomes a and which b; inside one
            // expression the order of the calls would be unspecified.
            const uint64_t a = oracle();
            const uint64_t b = oracle();
            // The upper 21 bits of a fill the low end and b the 32 bits above, giving a 53-bit
            // integer scaled into [0, 1). With a = 0 and b = 2^31 the sum is 2^52 and u is exactly
            // 0.5, which the strict comparison refuses.
            const double u = (double) ((a >> 11) + (b << 21)) * 0x1p-53;
            if (u < 0.5) {
                want.push_back(draft[i]);
                continue;
            }
            // batch[i] is the token just before draft[i], so this is the target's own choice in
            // its place: a refusal at i = 1 follows x and yields d.
            want.push_back(next_[(size_t) batch[i]]);
            all = false;
            break;
        }
        if (all) {
            want.push_back(next_[(size_t) batch.back()]);
            n_full++;
        }
        // The last token of each result is the target's, not the draft's, so it is not counted.
        n_accepted += want.size() - 1;
        ASSERT_EQ(accept_draft_stochastic(s.get(), ctx.get(), rows_of(batch.size()), draft, half, rng, false), want)
            << "round " << round;
        ASSERT_TRUE(rng == oracle) << "round " << round;
    }
    // both outcomes occur, so the comparison above saw acceptances and refusals
    EXPECT_GT(n_accepted, 100u);
    EXPECT_LT(n_full, 200u);
}

// No draft token here is the target's choice, yet all are kept, even </s> in the middle of the
// second row. Only the final token comes from the target: after a it is b.
TEST_F(DraftAccept, ReplayTakesTheWholeDraft) {
    const ids & t = t_;
    const struct {
        std::vector<tarn_token> batch;
        std::vector<tarn_token> want;
    } rows[] = {
        {{t.a, t.x, t.y, t.x}, {t.x, t.y, t.x, t.d}},
        {{t.y, t.eos, t.a}, {t.eos, t.a, t.b}},
        {{t.a}, {t.b}},
    };
    for (const auto & r : rows) {
        auto ctx = decoded(r.batch);
        auto s = greedy();
        const std::vector<tarn_token> draft(r.batch.begin() + 1, r.batch.end());
        EXPECT_EQ(accept_draft_all(s.get(), ctx.get(), rows_of(r.batch.size()), draft), r.want);
    }
}

TEST(DraftAcceptCalls, SamplerRunsOncePerPosition) {
    // zero output weights: every token equally likely, so each sampling call advances the sampler's
    // generator and a different number of calls shows in the following draws
    ids t;
    sampling_model m(letters(t));
    ASSERT_NE(m.get(), nullptr);
    auto ctx = m.context();
    const std::vector<tarn_token> batch = {t.a, t.x, t.y, t.b, t.c};
    ASSERT_EQ(sampling_decode(ctx.get(), batch), 0);
    const std::vector<tarn_token> draft(batch.begin() + 1, batch.end());
    const std::vector<int32_t> idxs = rows_of(batch.size());

    for (int rule = 0; rule < 2; rule++) {
        SCOPED_TRACE(rule == 0 ? "accept_draft_all" : "accept_draft_stochastic, replay");
        common_sampling_params p;
        // With no samplers in the chain nothing narrows the candidates; top-k 1 would hide how
        // often the generator was used.
        p.samplers.clear();
        p.seed = 1234;
        smpl_ptr s(common_sampler_init(m.get(), p));
        // Cloned before the first sample, so both samplers start from the same generator state.
        smpl_ptr ref(common_sampler_clone(s.get()));

        std::mt19937 rng;
        const std::vector<tarn_token> got =
            rule == 0 ? accept_draft_all(s.get(), ctx.get(), idxs, draft)
                      : accept_draft_stochastic(s.get(), ctx.get(), idxs, draft, std::vector<double>(draft.size(), 0.0),
                                                rng, true);

        // the reference: n samples dropped, the draft accepted, one more sample kept
        for (size_t i = 0; i < draft.size(); i++) {
            (void) common_sampler_sample(ref.get(), ctx.get(), idxs[i], false);
            common_sampler_accept(ref.get(), draft[i], true);
        }
        const tarn_token last = common_sampler_sample(ref.get(), ctx.get(), idxs.back(), false);
        common_sampler_accept(ref.get(), last, true);

        std::vector<tarn_token> want = draft;
        want.push_back(last);
        EXPECT_EQ(got, want);
        // One equal token could be chance, as the vocabulary has only nine; a run of 24 exposes
        // generators that are out of step.
        for (int k = 0; k < 24; k++) {
            ASSERT_EQ(common_sampler_sample(s.get(), ctx.get(), 0, false),
                      common_sampler_sample(ref.get(), ctx.get(), 0, false))
                << "draw " << k;
        }
    }
}

// Two draft tokens need exactly three indices, so two and four both abort, while probabilities may
// exceed the draft but not fall short of it. The patterns match the text of the failed condition,
// so renaming a variable in those checks breaks this test.
TEST_F(DraftAccept, WrongSizesAreFatal) {
    // The threadsafe style runs the test again in a fresh process up to the death statement,
    // instead of continuing in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ids & t = t_;
    auto ctx = decoded({t.a, t.x, t.y});
    auto s = greedy();
    std::mt19937 rng;
    EXPECT_DEATH(accept_draft_all(s.get(), ctx.get(), {0, 1}, {t.x, t.y}), "idxs.size\\(\\) == draft.size\\(\\) \\+ 1");
    EXPECT_DEATH(accept_draft_stochastic(s.get(), ctx.get(), {0, 1, 2, 3}, {t.x, t.y}, {1.0, 1.0}, rng, false),
                 "idxs.size\\(\\) == draft.size\\(\\) \\+ 1");
    EXPECT_DEATH(accept_draft_stochastic(s.get(), ctx.get(), {0, 1, 2}, {t.x, t.y}, {1.0}, rng, false),
                 "synth_probs.size\\(\\) >= draft.size\\(\\)");
}
