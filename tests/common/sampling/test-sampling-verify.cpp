// Draft verification on decoded tiny models: exact matching, the probabilistic acceptance rule
// (the first emitted token follows the target distribution whatever the draft distribution is),
// and rolling a sampler back after verification.
#include "sampling-model.h"
#include "sampling/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct gsmpl_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};
using gsmpl_ptr = std::unique_ptr<common_sampler, gsmpl_deleter>;

// Letters a..f, x, y and an end-of-generation token.
struct vocab_ids {
    tarn_token eos, a, b, c, d, e, f, x, y;
};

// Fills the caller's t as a side effect, so ids such as t.a are usable only after this call. The
// end token's id goes into both t.eos, for the tests, and s.eos, for the model.
sampling_model_spec letters_spec(vocab_ids & t) {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    t.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    t.a = s.add("a");
    t.b = s.add("b");
    t.c = s.add("c");
    t.d = s.add("d");
    t.e = s.add("e");
    t.f = s.add("f");
    t.x = s.add("x");
    t.y = s.add("y");
    s.eos = t.eos;
    return s;
}

}   // namespace

// Each row decodes the token before the draft together with the draft, so output i holds the
// target's choice after batch[i]. The result is the matching part of the draft plus one token of
// the target's own.
TEST(SamplingVerify, ExactMatch) {
    vocab_ids t;
    sampling_model_spec spec = letters_spec(t);
    // the target's greedy choice after each input token
    std::vector<tarn_token> next(spec.tokens.size(), t.a);
    next[t.a] = t.b;
    next[t.b] = t.c;
    next[t.c] = t.d;
    next[t.d] = t.e;
    next[t.e] = t.f;
    next[t.f] = t.x;
    next[t.x] = t.eos;
    next[t.y] = t.eos;
    // The table is captured by value because the model's spec keeps the function. One token at 10
    // against 0 elsewhere leaves no tie for the greedy choice.
    spec.logit = [next](int32_t v, int32_t in) { return v == next[in] ? 10.0f : 0.0f; };
    sampling_model m(spec);
    ASSERT_NE(m.get(), nullptr);

    struct row {
        const char * name;
        std::vector<tarn_token> batch;   // the token before the draft, then the draft
        std::vector<tarn_token> want;
    };
    // First row traced: after a comes b and after b comes c, as drafted; after c comes d, not the
    // drafted x, so d is emitted and the list ends. An end token matched with draft tokens still
    // to come ends the list with no extra sample; matched last, it is followed by the choice after
    // it, here a.
    const std::vector<row> rows = {
        {"differs at the third token", {t.a, t.b, t.c, t.x}, {t.b, t.c, t.d}},
        {"all match, plus one", {t.a, t.b, t.c, t.d}, {t.b, t.c, t.d, t.e}},
        {"differs at once", {t.a, t.c, t.d, t.e}, {t.b}},
        {"end of generation first ends the list", {t.y, t.eos, t.a, t.b}, {t.eos}},
        {"end of generation last is followed by a sample", {t.e, t.f, t.x, t.eos}, {t.f, t.x, t.eos, t.a}},
        {"empty draft", {t.c}, {t.d}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = m.context();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(sampling_decode(ctx.get(), r.batch), 0);
        common_sampling_params p;
        p.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
        p.top_k = 1;
        gsmpl_ptr s(common_sampler_init(m.get(), p));
        std::vector<int32_t> idxs;
        // One output per batch token gives draft.size() + 1 indexes: a batch of four means outputs
        // 0 to 3 and a draft of three, and a batch of one means an empty draft.
        for (size_t i = 0; i < r.batch.size(); ++i) {
            idxs.push_back((int32_t) i);
        }
        const std::vector<tarn_token> draft(r.batch.begin() + 1, r.batch.end());
        EXPECT_EQ(common_sampler_sample_drafts(s.get(), ctx.get(), idxs, draft), r.want);
    }
}

// Two draft tokens need three outputs, so two indexes must abort. The second call has matching
// indexes and draft, leaving the missing q list as the one mismatch. The messages are regular
// expressions, hence the escaped brackets and plus.
TEST(SamplingVerify, WrongLengthsAreFatal) {
    vocab_ids t;
    sampling_model m(letters_spec(t));
    auto ctx = m.context();
    ASSERT_EQ(sampling_decode(ctx.get(), {t.a, t.b}), 0);
    common_sampling_params p;
    gsmpl_ptr s(common_sampler_init(m.get(), p));
    EXPECT_DEATH(common_sampler_sample_drafts(s.get(), ctx.get(), {0, 1}, {t.a, t.b}),
                 "idxs.size\\(\\) must be draft.size\\(\\) \\+ 1");
    EXPECT_DEATH(common_sampler_sample_drafts_probs(s.get(), ctx.get(), {0, 1}, {t.a}, {}),
                 "draft_q must have one entry per draft token");
}

namespace {

// Zero output weights: every logit is 0, and logit biases alone fix the target distribution.
class ProbVerify : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = std::make_unique<sampling_model>(letters_spec(t_));
        ASSERT_NE(model_->get(), nullptr);
        ctx_ = model_->context();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(sampling_decode(ctx_.get(), {t_.a, t_.b}), 0);
        // The order here ties the arrays together: position k means letters_[k] in P, Q and the
        // counts alike.
        letters_ = {t_.a, t_.b, t_.c, t_.d, t_.e, t_.f};
    }

    int32_t n_vocab() const { return tarn_vocab_n_tokens(model_->vocab()); }

    // p over a..f; every other token far below (finite, so a grammar may still be set)
    common_sampling_params params(const std::vector<double> & p, const std::string & grammar = "") const {
        common_sampling_params sp;
        sp.seed = 1234;
        sp.samplers.clear();
        sp.grammar.text = grammar;
        // Softmax over zero logits plus log(p) gives back p: a bias of log(0.30) = -1.204 weighs
        // e^-1.204 = 0.30. At -1000 the weight underflows to zero, so other tokens are not drawn.
        // The sampler list is empty so that no filter or temperature reshapes this.
        for (tarn_token id = 0; id < n_vocab(); ++id) {
            const auto it = std::find(letters_.begin(), letters_.end(), id);
            const float bias = it == letters_.end() ? -1000.0f : (float) std::log(p[(size_t) (it - letters_.begin())]);
            sp.logit_bias.push_back({id, bias});
        }
        return sp;
    }

    // The dense form has a row for each vocabulary id, zeros included, so its index equals the id.
    // The sparse form holds just the letters with q above zero, from f down to a, so a lookup must
    // go by id and not by place.
    std::vector<tarn_token_candidate> q_list(const std::vector<double> & q, bool dense) const {
        std::vector<tarn_token_candidate> out;
        if (dense) {
            for (tarn_token id = 0; id < n_vocab(); ++id) {
                out.push_back({id, 0.0f, 0.0f});
            }
            for (size_t k = 0; k < letters_.size(); ++k) {
                out[(size_t) letters_[k]].prob = (float) q[k];
            }
        } else {
            for (size_t k = letters_.size(); k-- > 0;) {   // any order
                if (q[k] > 0.0) {
                    out.push_back({letters_[k], 0.0f, (float) q[k]});
                }
            }
        }
        return out;
    }

    // Counts of the first emitted token over the letters.
    std::vector<int> run_trials(common_sampler * s, const std::vector<double> & q, bool dense, int n) const {
        std::mt19937 rng(99);
        std::discrete_distribution<int> pick(q.begin(), q.end());
        const std::vector<tarn_token_candidate> ql = q_list(q, dense);
        std::vector<int> counts(letters_.size(), 0);
        for (int i = 0; i < n; ++i) {
            const tarn_token x = letters_[(size_t) pick(rng)];
            // One trial drafts a single token, really drawn from q, since the acceptance rule
            // yields p only then. The first token returned is the draft if accepted, otherwise the
            // residual sample.
            const std::vector<tarn_token> got = common_sampler_sample_drafts_probs(s, ctx_.get(), {0, 1}, {x}, {ql});
            const auto it = std::find(letters_.begin(), letters_.end(), got.at(0));
            if (it == letters_.end()) {
                ADD_FAILURE() << "not a letter: " << got[0];
                continue;
            }
            counts[(size_t) (it - letters_.begin())]++;
        }
        return counts;
    }

    static double chi_square(const std::vector<int> & counts, const std::vector<double> & p, int n) {
        double chi = 0.0;
        for (size_t k = 0; k < p.size(); ++k) {
            // A zero expectation would divide by zero, so such a letter must instead never occur.
            // For the others, p = 0.30 over 20000 trials expects 6000; a count of 6100 adds 100 *
            // 100 / 6000 = 1.67.
            if (p[k] == 0.0) {
                EXPECT_EQ(counts[k], 0) << k;
                continue;
            }
            const double want = p[k] * n;
            chi += (counts[k] - want) * (counts[k] - want) / want;
        }
        return chi;
    }

    vocab_ids t_;
    std::unique_ptr<sampling_model> model_;
    // Members are destroyed in reverse order, so the context goes before the model that made it.
    toy_context_holder ctx_;
    std::vector<tarn_token> letters_;
};

// P and Q cross, so both outcomes occur: a has p 0.30 above q 0.05 and is always kept, while c has
// p 0.20 below q 0.35 and is kept with probability 0.20 / 0.35 = 0.57.
const std::vector<double> P = {0.30, 0.25, 0.20, 0.12, 0.08, 0.05};
const std::vector<double> Q = {0.05, 0.10, 0.35, 0.10, 0.25, 0.15};
constexpr int TRIALS = 20000;
// 99.9 % point of chi-square with 5 degrees of freedom is 20.5; 3 degrees, 16.3
constexpr double CHI5 = 20.5;
constexpr double CHI3 = 16.3;

}   // namespace

TEST_F(ProbVerify, FirstTokenFollowsTheTarget) {
    for (bool dense : {true, false}) {
        SCOPED_TRACE(dense ? "dense q" : "sparse q");
        common_sampling_params sp = params(P);
        gsmpl_ptr s(common_sampler_init(model_->get(), sp));
        const std::vector<int> counts = run_trials(s.get(), Q, dense, TRIALS);
        EXPECT_LT(chi_square(counts, P, TRIALS), CHI5) << testing::PrintToString(counts);
    }
}

TEST_F(ProbVerify, FirstTokenFollowsTheMaskedTarget) {
    // the grammar forbids e and f: the target is p over a..d, renormalised
    std::vector<double> masked = P;
    // The remaining mass is 0.87, so a rises from 0.30 to 0.345. The zeros make chi_square demand
    // no e or f at all, although Q drafts them 40 % of the time.
    masked[4] = masked[5] = 0.0;
    double sum = 0.0;
    for (double v : masked) {
        sum += v;
    }
    for (double & v : masked) {
        v /= sum;
    }
    for (bool dense : {true, false}) {
        SCOPED_TRACE(dense ? "dense q" : "sparse q");
        // One sampler serves all the trials, so the star is needed to keep the grammar open
        // however many letters it is fed.
        common_sampling_params sp = params(P, "root ::= [a-d]*");
        gsmpl_ptr s(common_sampler_init(model_->get(), sp));
        const std::vector<int> counts = run_trials(s.get(), Q, dense, TRIALS);
        EXPECT_LT(chi_square(counts, masked, TRIALS), CHI3) << testing::PrintToString(counts);
    }
}

TEST_F(ProbVerify, ZeroDraftProbabilityRejectsAndHighTargetDrawsNothing) {
    common_sampling_params sp = params(P);
    gsmpl_ptr s(common_sampler_init(model_->get(), sp));
    // q(a) = 0 (absent from the sparse list): rejected, so only the residual token is emitted
    const std::vector<tarn_token_candidate> no_a = {{t_.b, 0.0f, 0.5f}, {t_.c, 0.0f, 0.5f}};
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(common_sampler_sample_drafts_probs(s.get(), ctx_.get(), {0, 1}, {t_.a}, {no_a}).size(), 1u);
    }
    // p(a) = 0.30 >= q(a) = 0.1: accepted without a draw from the verification generator
    const std::vector<tarn_token_candidate> low_a = {{t_.a, 0.0f, 0.1f}};
    for (int i = 0; i < 50; ++i) {
        // Comparing generators compares their whole state, so equality shows that not one number
        // was drawn.
        const std::mt19937 before = s->verify_rng;
        const std::vector<tarn_token> got =
            common_sampler_sample_drafts_probs(s.get(), ctx_.get(), {0, 1}, {t_.a}, {low_a});
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], t_.a);
        EXPECT_EQ(s->verify_rng, before);
    }
}

// Two equal samplers accept the same token, then only one verifies drafts and is rolled back. If
// penalty history or random state leaked through the rollback, their later streams would part.
TEST_F(ProbVerify, RollbackRestoresTheStream) {
    const std::vector<double> p = P;
    common_sampling_params sp = params(p);
    sp.samplers = {COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE};
    sp.penalty_repeat = 1.5f;
    sp.penalty_last_n = 8;
    gsmpl_ptr live(common_sampler_init(model_->get(), sp));
    common_sampling_params sp2 = sp;
    gsmpl_ptr never(common_sampler_init(model_->get(), sp2));
    for (common_sampler * s : {live.get(), never.get()}) {
        common_sampler_accept(s, t_.a, true);
    }

    common_sampler * snapshot = common_sampler_clone(live.get());
    const std::vector<tarn_token_candidate> ql = q_list(Q, true);
    for (int i = 0; i < 5; ++i) {
        common_sampler_sample_drafts_probs(live.get(), ctx_.get(), {0, 1}, {t_.c}, {ql});
        common_sampler_sample_drafts(live.get(), ctx_.get(), {0, 1}, {t_.d});
    }
    // The source comes first: the snapshot's state overwrites the live sampler. The snapshot is a
    // raw pointer, so it is freed by hand.
    common_sampler_copy_state(snapshot, live.get());
    common_sampler_free(snapshot);

    for (int i = 0; i < 100; ++i) {
        const tarn_token a = common_sampler_sample(live.get(), ctx_.get(), i % 2);
        const tarn_token b = common_sampler_sample(never.get(), ctx_.get(), i % 2);
        ASSERT_EQ(a, b) << "token " << i;
        common_sampler_accept(live.get(), a, true);
        common_sampler_accept(never.get(), b, true);
    }
}
