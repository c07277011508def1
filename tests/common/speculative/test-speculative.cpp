// Speculative decoding front (creation, draft pass, acceptance, statistics, synthetic acceptance)
// and the drafters that need no draft model, over synthetic token histories.
#include "common-log-file.h"
#include "speculative/speculative-ngram.h"
#include "speculative/speculative.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

std::vector<tarn_token> distinct(size_t n, tarn_token first = 1000) {
    // Runs with start values far enough apart share no tokens, so a pattern matches only where a
    // test repeats it.
    std::vector<tarn_token> t(n);
    for (size_t i = 0; i < n; ++i) {
        t[i] = first + (tarn_token) i;
    }
    return t;
}

// The process id keeps test processes running at the same time from sharing a file.
std::string temp_path(const char * stem) {
    return (std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(getpid()))).string();
}

// A drafter that proposes a fixed draft (with candidates) and records what it was told.
struct fixed_drafter : common_speculative_impl {
    std::vector<tarn_token> tokens;
    // One entry per accept call: the accepted count, and whether another drafter made the draft.
    std::vector<std::pair<uint16_t, bool>> accepts;
    fixed_drafter(std::vector<tarn_token> tokens) :
        common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, 1, 8), tokens(std::move(tokens)) {}
    void begin(tarn_seq_id, const std::vector<tarn_token> &) override {}
    // The fixed draft ignores the request's n_max, so a shorter result in a test is the work of
    // the front. Requests that are not drafting stay untouched, as the front relies on that flag
    // to tell which sequences still need a draft.
    void draft(std::vector<common_speculative_request> & dparams) override {
        for (auto & dp : dparams) {
            if (!dp.drafting) {
                continue;
            }
            *dp.result = tokens;
            if (dp.probs) {
                // One candidate list per token keeps probs the same length as the draft, which
                // lets a test check that both are cut together.
                dp.probs->assign(tokens.size(), std::vector<tarn_token_candidate>(1));
            }
        }
    }
    void accept(tarn_seq_id, uint16_t n_accepted, bool from_other) override {
        accepts.emplace_back(n_accepted, from_other);
    }
};

// Builds a front by hand, bypassing common_speculative_init, so that test drafters can be plugged
// in. The order of impls is their priority, and a null curr_impl entry means that nobody has
// drafted for that sequence yet. The caller must release the result with common_speculative_free.
common_speculative * front_of(std::vector<std::unique_ptr<common_speculative_impl>> impls, size_t n_seq) {
    auto * spec = new common_speculative();
    spec->dparams.resize(n_seq);
    spec->impls = std::move(impls);
    spec->curr_impl.assign(n_seq, nullptr);
    return spec;
}

common_speculative_params ngram_params() {
    common_speculative_params p;
    // The order here is the reverse of the creation order that the test below expects, which shows
    // that the list does not set the priority.
    p.types = {COMMON_SPECULATIVE_TYPE_NGRAM_MOD, COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE};
    // Both drafters match on 4 tokens and draft at most 8, so their drafts can be compared
    // position by position.
    p.ngram_simple_size_n = 4;
    p.ngram_simple_size_m = 8;
    p.ngram_mod_n_match = 4;
    p.ngram_mod_n_max = 8;
    p.ngram_mod_n_min = 2;
    return p;
}

}   // namespace

TEST(SpeculativeFront, NoneGivesNullFrontThatEveryOperationAccepts) {
    tarn_test::common_log_file log(4);
    common_speculative_params p;
    EXPECT_EQ(common_speculative_init(p, 2), nullptr);
    EXPECT_EQ(log.count("no implementations specified for speculative decoding\n"), 1u);
    p.types = {COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3};   // no draft context: skipped silently
    EXPECT_EQ(common_speculative_init(p, 2), nullptr);

    common_speculative * none = nullptr;
    std::vector<uint8_t> state;
    common_speculative_begin(none, 0, {1, 2});
    common_speculative_draft(none);
    common_speculative_accept(none, 0, 3);
    common_speculative_restore_state(none, 0, state);
    const char storage[16] = {};
    EXPECT_TRUE(common_speculative_process(none, *reinterpret_cast<const common_batch *>(storage)));
    // Without a front, processing a batch counts as success because there is nothing to do, but
    // saving a state reports false because there is none.
    EXPECT_FALSE(common_speculative_save_state(none, 0, state));
    EXPECT_EQ(common_speculative_n_max(none), 0);
    common_speculative_print_stats(none);
    common_speculative_free(none);
}

TEST(SpeculativeFront, DflashFamilyCannotBeCombined) {
    common_speculative_params p;
    p.types = {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR};
    EXPECT_THROW(
        {
            try {
                common_speculative_init(p, 1);
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(),
                             "draft-dflash, draft-dflash2, draft-dspark and draft-lilicorr cannot be combined");
                // The inner handler checks the text, and the rethrow lets EXPECT_THROW check the
                // type.
                throw;
            }
        },
        std::runtime_error);
}

TEST(SpeculativeFront, EarlierDrafterServesASequenceFirst) {
    common_speculative * spec = common_speculative_init(ngram_params(), 2);
    ASSERT_NE(spec, nullptr);
    ASSERT_EQ(spec->impls.size(), 2u);
    EXPECT_EQ(spec->impls[0]->type, COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE);   // fixed creation order
    EXPECT_EQ(spec->impls[1]->type, COMMON_SPECULATIVE_TYPE_NGRAM_MOD);

    // seq 0 repeats itself (ngram-simple finds it); seq 1's tail only occurs in seq 0's history,
    // which ngram-mod's shared table learned at begin
    std::vector<tarn_token> h0 = distinct(100);
    h0.insert(h0.end(), h0.begin() + 10, h0.begin() + 13);
    // The copied h0[40..42] plus the sampled h0[43] form a 4-token pattern that occurs nowhere
    // earlier in h1, so ngram-simple, which searches the sequence's own history, finds nothing for
    // it.
    std::vector<tarn_token> h1 = distinct(50, 5000);
    h1.insert(h1.end(), h0.begin() + 40, h0.begin() + 43);
    common_speculative_begin(spec, 0, h0);
    common_speculative_begin(spec, 1, h1);

    // The requests hold pointers to the histories and results, so these must outlive the draft
    // calls.
    std::vector<tarn_token> r0, r1;
    auto & d0 = common_speculative_seq_params(spec, 0);
    // h0 ends in a copy of h0[10..12], and the sampled h0[13] completes the pattern h0[10..13].
    // The draft is therefore the 8 tokens from h0[14] to h0[21].
    d0 = {true, -1, 0, h0[13], &h0, &r0, nullptr, 1.0f, 0xFFFFFFFF};
    common_speculative_draft(spec);   // only seq 0 asks: the second drafter is never consulted
    EXPECT_EQ(r0, std::vector<tarn_token>(h0.begin() + 14, h0.begin() + 22));
    EXPECT_EQ(spec->impls[1]->n_call_draft, 0u);
    // The front remembers which drafter served the sequence, so that a later accept can be
    // credited to it.
    EXPECT_EQ(spec->curr_impl[0], spec->impls[0].get());

    r0.clear();
    // A draft pass clears the flag of a request it has served, so it must be set again before each
    // pass.
    d0.drafting = true;
    auto & d1 = common_speculative_seq_params(spec, 1);
    d1 = {true, -1, 0, h0[43], &h1, &r1, nullptr, 1.0f, 0xFFFFFFFF};
    common_speculative_draft(spec);
    EXPECT_FALSE(r0.empty());
    // The key h0[40..43] leads ngram-mod through h0[44..51], its limit of 8 tokens.
    EXPECT_EQ(r1, std::vector<tarn_token>(h0.begin() + 44, h0.begin() + 52));
    EXPECT_EQ(spec->curr_impl[1], spec->impls[1].get());
    // ngram-simple drafted for sequence 0 in both passes, while ngram-mod drafted once, for
    // sequence 1.
    EXPECT_EQ(spec->impls[0]->n_gen_drafts, 2u);
    EXPECT_EQ(spec->impls[1]->n_gen_drafts, 1u);
    EXPECT_FALSE(d0.drafting || d1.drafting);
    EXPECT_EQ(common_speculative_n_max(spec), 8);
    common_speculative_free(spec);
}

TEST(SpeculativeFront, RequestLimitCutsDraftAndProbs) {
    const std::vector<tarn_token> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only a positive n_max limits the draft. Both 0 and -1 leave all eight tokens in place.
    for (const int32_t n_max : {5, 0, -1}) {
        std::vector<std::unique_ptr<common_speculative_impl>> impls;
        impls.push_back(std::make_unique<fixed_drafter>(eight));
        common_speculative * spec = front_of(std::move(impls), 1);
        std::vector<tarn_token> hist = {9}, result;
        std::vector<std::vector<tarn_token_candidate>> probs;
        auto & dp = common_speculative_seq_params(spec, 0);
        dp.drafting = true;
        dp.n_max = n_max;
        dp.prompt = &hist;
        dp.result = &result;
        dp.probs = &probs;
        common_speculative_draft(spec);
        const size_t want = n_max == 5 ? 5 : 8;
        EXPECT_EQ(result.size(), want) << n_max;
        EXPECT_EQ(probs.size(), want) << n_max;
        // Generated tokens are counted after the cut, so tokens that were thrown away do not lower
        // the acceptance statistics.
        EXPECT_EQ(spec->impls[0]->n_gen_tokens, want) << n_max;
        common_speculative_free(spec);
    }
}

TEST(SpeculativeFront, AcceptanceBooking) {
    std::vector<std::unique_ptr<common_speculative_impl>> impls;
    impls.push_back(std::make_unique<fixed_drafter>(std::vector<tarn_token>{1, 2, 3, 4, 5}));
    impls.push_back(std::make_unique<fixed_drafter>(std::vector<tarn_token>{7}));
    common_speculative * spec = front_of(std::move(impls), 2);
    // The front keeps ownership, so these pointers are valid only until it is freed.
    auto * maker = static_cast<fixed_drafter *>(spec->impls[0].get());
    auto * other = static_cast<fixed_drafter *>(spec->impls[1].get());

    // never drafted: 0 is ignored, anything else is a caller error
    common_speculative_accept(spec, 1, 0);
    EXPECT_EQ(maker->n_call_accept + other->n_call_accept, 0u);
    // The death test runs the statement in a child process, so the counters and the front checked
    // below are unaffected.
    EXPECT_DEATH(common_speculative_accept(spec, 1, 2), "n_accepted == 0");

    std::vector<tarn_token> hist = {9}, result;
    auto & dp = common_speculative_seq_params(spec, 0);
    dp.drafting = true;
    dp.prompt = &hist;
    dp.result = &result;
    // The first drafter fills the request, so the second one is not needed and counts as the other
    // drafter from here on.
    common_speculative_draft(spec);
    ASSERT_EQ(result.size(), 5u);

    common_speculative_accept(spec, 0, 3);
    // Accepting 3 of 5 tokens raises positions 0, 1 and 2 by one each. The two rejected positions
    // get no entry.
    EXPECT_EQ(maker->n_acc_per_pos, (std::vector<uint64_t>{1, 1, 1}));
    EXPECT_EQ(maker->n_acc_drafts, 1u);
    EXPECT_EQ(maker->n_acc_tokens, 3u);
    EXPECT_EQ(maker->n_call_accept, 1u);
    EXPECT_EQ(maker->accepts, (std::vector<std::pair<uint16_t, bool>>{{3, false}}));
    // The other drafter hears about the same 3 tokens with from_other set, but its own call
    // counter stays at 0.
    EXPECT_EQ(other->accepts, (std::vector<std::pair<uint16_t, bool>>{{3, true}}));
    EXPECT_EQ(other->n_call_accept, 0u);

    // A fully rejected draft still counts as an accept call and still reaches the drafter, but it
    // adds no accepted draft, token or position. The call count is the denominator of the rates,
    // so rejections pull them down.
    common_speculative_accept(spec, 0, 0);
    EXPECT_EQ(maker->n_acc_per_pos, (std::vector<uint64_t>{1, 1, 1}));
    EXPECT_EQ(maker->n_acc_drafts, 1u);
    EXPECT_EQ(maker->n_acc_tokens, 3u);
    EXPECT_EQ(maker->n_call_accept, 2u);
    EXPECT_EQ(maker->accepts.size(), 2u);

    // The expected message is a regular expression, hence the escaped parentheses. With two
    // sequences the valid ids are 0 and 1.
    EXPECT_DEATH(common_speculative_seq_params(spec, 2), "seq_id < \\(tarn_seq_id\\) spec->dparams.size\\(\\)");
    common_speculative_free(spec);
}

TEST(SpeculativeFront, StatisticsLine) {
    std::vector<std::unique_ptr<common_speculative_impl>> impls;
    impls.push_back(std::make_unique<fixed_drafter>(std::vector<tarn_token>{1}));
    common_speculative * spec = front_of(std::move(impls), 1);
    auto & impl = *spec->impls[0];
    // The counters are set directly, so the expected line depends on the formatting alone.
    impl.n_call_begin = 2;
    impl.n_call_draft = 10;
    impl.n_gen_drafts = 9;
    impl.n_gen_tokens = 40;
    impl.timing = false;
    // With no accept calls the mean length and the rates per position are left out, and with
    // timing off so are the durations.
    const std::string head = "spec common_specu: statistics     draft-simple: #calls(b,g,a) =    2     10      0, "
                             "#gen drafts =      9, #acc drafts =     0, #gen tokens =     40, #acc tokens =     0";
    {
        // The line is printed at verbosity 4 and suppressed at 3. Each scope opens its own log, so
        // one capture does not leak into the next.
        tarn_test::common_log_file log(3);
        common_speculative_print_stats(spec);
        EXPECT_EQ(log.text(), "");
    }
    {
        tarn_test::common_log_file log(4);
        common_speculative_print_stats(spec);
        EXPECT_EQ(log.text(), head + "\n");
    }
    impl.n_call_accept = 4;
    impl.n_acc_drafts = 3;
    impl.n_acc_tokens = 6;
    // Rates divide by the 4 accept calls: 3/4, 2/4 and 1/4. The mean length is 1 + 6/4 = 2.50,
    // where the 1 stands for the token gained besides the accepted draft tokens.
    impl.n_acc_per_pos = {3, 2, 1};
    impl.timing = true;
    // Times are kept in microseconds and printed in milliseconds, so 1500 becomes 1.500 and 2
    // becomes 0.002.
    impl.t_begin_us = 1500;
    impl.t_draft_us = 2;
    impl.t_accept_us = 0;
    {
        tarn_test::common_log_file log(4);
        common_speculative_print_stats(spec);
        const std::string with_acc =
            "spec common_specu: statistics     draft-simple: #calls(b,g,a) =    2     10      4, "
            "#gen drafts =      9, #acc drafts =     3, #gen tokens =     40, #acc tokens =     6, #mean acc len = "
            "2.50, #acc rate/pos = (0.750, 0.500, 0.250), dur(b,g,a) = 1.500, 0.002, 0.000 ms\n";
        EXPECT_EQ(log.text(), with_acc);
    }
    common_speculative_free(spec);
}

TEST(SpeculativeFront, SyntheticAcceptanceRows) {
    common_speculative_params p;
    p.types = {COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE};
    p.ngram_simple_size_m = 3;

    // The length counts one token beyond the draft, so with n = 3 it ranges from 1, nothing
    // accepted, to 4, everything accepted.
    p.synth_len = 4.0;
    EXPECT_EQ(common_speculative_synth_rates(p, 3), (std::vector<double>{1, 1, 1}));
    p.synth_len = 1.0;
    EXPECT_EQ(common_speculative_synth_rates(p, 3), (std::vector<double>{0, 0, 0}));
    // One value lies below the range, one above it, and NaN fails the finiteness check.
    for (const double bad : {0.5, 4.5, (double) NAN}) {
        p.synth_len = bad;
        try {
            common_speculative_synth_rates(p, 3);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "synthetic acceptance length must be finite and within [1, 4]");
        }
    }
    for (int i = 0; i < 20; ++i) {
        const int32_t n = 1 + i % 8;
        // The fraction (i + 0.5) / 20 stays strictly between 0 and 1, so the length stays inside 1
        // to n + 1. For i = 10, n is 3 and the length is 1 + 3 x 10.5 / 20 = 2.575.
        p.synth_len = 1.0 + (double) n * (i + 0.5) / 20.0;
        const auto rates = common_speculative_synth_rates(p, n);
        // Starts at 1 for the token beyond the draft; adding the rate of each position must give
        // back the requested mean length.
        double sum = 1.0;
        for (const double r : rates) {
            sum += r;
        }
        EXPECT_NEAR(sum, p.synth_len, 1e-6) << n;
    }

    // A length of -1 means unset. It has to be reset here because a length and explicit rates
    // exclude each other.
    p.synth_len = -1.0;
    p.synth_rates = {0.8, 0.5, 0.5};
    {
        tarn_test::common_log_file log(3);
        common_speculative * spec = common_speculative_init(p, 1);
        ASSERT_NE(spec, nullptr);
        // The rates are the chances that a position is accepted at all, while the front stores the
        // chance given that the position before it was accepted: 0.8, then 0.5 / 0.8 = 0.625, then
        // 0.5 / 0.5 = 1.
        const auto & cond = common_speculative_synth_accept(spec);
        ASSERT_EQ(cond.size(), 3u);
        EXPECT_NEAR(cond[0], 0.8, 1e-12);
        EXPECT_NEAR(cond[1], 0.625, 1e-12);
        EXPECT_NEAR(cond[2], 1.0, 1e-12);
        EXPECT_EQ(
            log.count("synthetic speculative acceptance is enabled for benchmarking; generated output is not valid\n"),
            1u);
        // The mean length is 1 + 0.8 + 0.5 + 0.5 = 2.8.
        EXPECT_EQ(log.count("synthetic acceptance: n_max = 3, mean length = 2.800000, rates = [0.8, 0.5, 0.5]\n"), 1u);
        common_speculative_free(spec);
    }
    struct row {
        std::vector<double> rates;
        double len;
        int32_t n;
        const char * message;
    };
    // A position can only be accepted when the one before it was, so rates may not rise. Each row
    // breaks one rule, and its message pins down which check fired.
    const std::vector<row> rows = {
        {{0.5, 0.8, 0.1}, -1.0, 3, "synthetic acceptance rates must be monotonically non-increasing"},
        {{0.5, 0.4}, -1.0, 3, "synthetic acceptance rates must contain 3 values, got 2"},
        {{0.5, 1.5, 0.1}, -1.0, 3, "synthetic acceptance rates must be finite and within [0, 1]"},
        {{0.5}, 2.0, 1, "synthetic acceptance length and rates are mutually exclusive"},
        {{}, 2.0, 0, "synthetic acceptance requires at least one speculative token"},
    };
    for (const auto & r : rows) {
        p.synth_rates = r.rates;
        p.synth_len = r.len;
        try {
            common_speculative_synth_rates(p, r.n);
            ADD_FAILURE() << r.message;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    p.synth_rates = {0.5, 0.8, 0.1};
    p.synth_len = -1.0;
    // Creating a front runs the same validation, so bad rates are refused before any drafting
    // starts.
    EXPECT_THROW(common_speculative_init(p, 1), std::invalid_argument);
}

TEST(SpeculativeFront, BatchLimitsAndParamsNMax) {
    // Each of the 4 sequences needs its 7 draft tokens plus the sampled one, so the limits are 4 x
    // 8 = 32 in total and 8 per sequence. The next row caps the total at the batch size of 16.
    EXPECT_EQ(common_speculative_batch_limits(512, 4, 7), std::make_pair(32, 8));
    EXPECT_EQ(common_speculative_batch_limits(16, 4, 7), std::make_pair(16, 8));
    // A negative draft length counts as 0, which leaves one token per sequence.
    EXPECT_EQ(common_speculative_batch_limits(512, 4, -1), std::make_pair(4, 1));
    // The product, about 2^40, does not fit in 32 bits, so it has to be computed in a wider type
    // or clamped before the batch size caps it.
    EXPECT_EQ(common_speculative_batch_limits(1 << 30, 1 << 20, 1 << 20), std::make_pair(1 << 30, (1 << 20) + 1));

    common_speculative_params p;
    EXPECT_EQ(common_speculative_params_n_max(p), 0);
    p.types = {COMMON_SPECULATIVE_TYPE_NGRAM_CACHE, COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
    EXPECT_EQ(common_speculative_params_n_max(p), 8);
    p.types.push_back(COMMON_SPECULATIVE_TYPE_NGRAM_MOD);
    // The result is the largest limit among the chosen types, not their sum: ngram-mod's 64
    // replaces the 8.
    EXPECT_EQ(common_speculative_params_n_max(p), 64);
}

// History filler + Q + x + R + Q (Q: 11 tokens, R: r_len tokens) with x sampled: the pattern
// Q + x occurred at the filler's end with r_len + 11 tokens after it.
static std::pair<std::vector<tarn_token>, tarn_token> simple_history(size_t filler, size_t r_len) {
    // The result holds filler + r_len + 23 tokens. Q, x, R and the filler come from separate
    // ranges, so Q + x occurs exactly once.
    const auto q = distinct(11, 3000);
    std::vector<tarn_token> h = distinct(filler, 2000);
    h.insert(h.end(), q.begin(), q.end());
    h.push_back(4000);
    const auto r = distinct(r_len, 5000);
    h.insert(h.end(), r.begin(), r.end());
    h.insert(h.end(), q.begin(), q.end());
    return {h, 4000};
}

TEST(NgramSimple, DraftRows) {
    const common_ngram_simple_config cfg{12, 48};
    struct row {
        const char * what;
        size_t filler, r_len, want;
    };
    // R plus the final Q follow the match: 19 + 11 = 30 tokens are drafted whole, 89 + 11 = 100
    // are cut to 48. The last row has 83 tokens, so its empty draft comes from the match at
    // position 0 and not from a short history.
    const std::vector<row> rows = {
        {"30 tokens follow", 40, 19, 30},
        {"100 tokens follow", 40, 89, 48},
        {"only occurrence at position 0", 0, 60, 0},
    };
    for (const auto & w : rows) {
        const auto hx = simple_history(w.filler, w.r_len);
        const auto got = common_ngram_simple_draft(cfg, hx.first, hx.second);
        EXPECT_EQ(got.size(), w.want) << w.what;
        if (w.want > 0) {
            // The draft must begin with the first token of R, right after x.
            EXPECT_EQ(got.front(), 5000) << w.what;
        }
    }
    // Q + Q at the end with Q[0] sampled: the pattern is followed by only 10 tokens (< 12)
    const auto q = distinct(11, 3000);
    std::vector<tarn_token> h = distinct(60, 2000);
    h.insert(h.end(), q.begin(), q.end());
    h.insert(h.end(), q.begin(), q.end());
    EXPECT_TRUE(common_ngram_simple_draft(cfg, h, q[0]).empty());
    // 61 tokens or fewer: never, even with a match
    const auto short_h = simple_history(0, 38);
    ASSERT_EQ(short_h.first.size(), 61u);
    EXPECT_TRUE(common_ngram_simple_draft(cfg, short_h.first, short_h.second).empty());
    // One filler token lifts the length from 61 to 62 and moves the match to position 1. The 38 +
    // 11 = 49 tokens after it are cut to 48.
    const auto ok_h = simple_history(1, 38);   // 62 tokens: drafts
    EXPECT_EQ(common_ngram_simple_draft(cfg, ok_h.first, ok_h.second).size(), 48u);
}

namespace {

// One drafting request for sequence 0 of a single-sequence drafter.
std::vector<tarn_token> draft_once(common_speculative_impl & impl, const std::vector<tarn_token> & h, tarn_token last) {
    std::vector<tarn_token> result;
    // The position in this vector is the sequence id, so a single element addresses sequence 0.
    std::vector<common_speculative_request> dps(1);
    dps[0].drafting = true;
    dps[0].prompt = &h;
    dps[0].id_last = last;
    dps[0].result = &result;
    impl.draft(dps);
    return result;
}

common_speculative_params mod_params() {
    common_speculative_params p;   // n_match 24, n_max 64, n_min 48
    return p;
}

}   // namespace

TEST(NgramMod, ChainLengthRows) {
    common_speculative_impl_ngram_mod mod(mod_params(), 2);
    const auto p = distinct(200);
    mod.begin(1, p);   // another sequence teaches the shared table
    // A key of 24 tokens needs a token after it, so the starts 0 to 175 can be learned and the
    // next one to look at is 176.
    EXPECT_EQ(mod.seqs[1].i_last, 200u - 24u);
    struct row {
        size_t k, want;
    };
    // the key p[k .. k + 23] chains through p up to its last token: 176 - k tokens
    for (const row & r : {row{136, 0}, row{10, 64}, row{120, 56}}) {
        std::vector<tarn_token> h = {7};
        h.insert(h.end(), p.begin() + (ptrdiff_t) r.k, p.begin() + (ptrdiff_t) r.k + 23);
        const auto d = draft_once(mod, h, p[r.k + 23]);
        ASSERT_EQ(d.size(), r.want) << r.k;
        if (r.want) {
            EXPECT_EQ(d.front(), p[r.k + 24]);
        }
        // The length of the last draft is stored even when it is 0, since accept measures the
        // accepted count against it.
        EXPECT_EQ(mod.seqs[0].n_draft_last, r.want);
    }
}

TEST(NgramMod, LowAcceptanceStreakResetsTable) {
    common_speculative_impl_ngram_mod mod(mod_params(), 1);
    const auto p = distinct(200);
    mod.begin(0, p);
    std::vector<tarn_token> h = {7};
    h.insert(h.end(), p.begin() + 10, p.begin() + 33);
    ASSERT_EQ(draft_once(mod, h, p[33]).size(), 64u);

    // No new draft is made in between, so each accept is measured against the same 64 tokens: 10 /
    // 64 = 0.156 is below the threshold of 0.25 and counts as low.
    for (int i = 0; i < 4; ++i) {
        mod.accept(0, 10, false);   // 0.156
    }
    // Without this break in the streak, the next low result would be the fifth in a row and would
    // reset the table too early.
    mod.accept(0, 16, false);   // exactly 0.25: the streak ends
    EXPECT_EQ(mod.seqs[0].n_low, 0);
    mod.accept(0, 60, true);   // another drafter's verification: ignored
    for (int i = 0; i < 4; ++i) {
        mod.accept(0, 10, false);
    }
    // Four low results in a row still leave the table alone; the fifth clears it.
    EXPECT_GT(mod.mod.used, 0u);
    EXPECT_EQ(mod.seqs[0].n_low, 4);
    mod.accept(0, 10, false);
    EXPECT_EQ(mod.mod.used, 0u);
    // The learning position goes back to 0 together with the table, so the history can be learned
    // again from its start.
    EXPECT_EQ(mod.seqs[0].i_last, 0u);
    EXPECT_EQ(mod.seqs[0].n_low, 0);
}

TEST(NgramMod, ShortPromptAndSmallMatchWarning) {
    common_speculative_params params = mod_params();
    params.ngram_mod_n_match = 8;
    // The log has to be open before the drafter is built, because the warning comes from the
    // constructor.
    tarn_test::common_log_file log(2);
    common_speculative_impl_ngram_mod mod(params, 1);
    EXPECT_EQ(log.count("ngram_mod n_match=8 is too small - poor quality is possible, see: README.md"), 1u);
    EXPECT_EQ(log.count("http"), 0u);
    // Five tokens cannot hold one 8-token key, so nothing is learned and the position stays at 0.
    mod.begin(0, distinct(5));
    EXPECT_EQ(mod.mod.used, 0u);
    EXPECT_EQ(mod.seqs[0].i_last, 0u);
}

TEST(NgramMapK, OutOfRangeSequenceIsFatal) {
    common_speculative_impl_ngram_map_k impl(common_ngram_map(12, 48, true, 1), 2);
    EXPECT_EQ(impl.type, COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K);
    // The drafter was built for two sequences, so id 2 is the first invalid one. accept and begin
    // each have their own check, hence the two messages.
    EXPECT_DEATH(impl.accept(2, 1, false), "seq_id < \\(tarn_seq_id\\) config.size\\(\\)");
    EXPECT_DEATH(impl.begin(2, {1}), "seq_id < \\(tarn_seq_id\\) n_seq");
}

TEST(NgramCacheDrafter, ContextOnlyMissingDynamicAndBadFiles) {
    std::vector<tarn_token> h;
    for (int i = 0; i < 10; ++i) {
        h.insert(h.end(), {1, 2, 3, 4});
    }
    {
        common_speculative_params p;
        common_speculative_impl_ngram_cache impl(p, 1);
        // 4 -> 1 -> 2 -> 3 -> 4 ... from the context cache alone
        EXPECT_EQ(draft_once(impl, h, 4)[0], 1);
        EXPECT_EQ(draft_once(impl, h, 4).size(), 7u);   // the given token counts towards the 8
    }

    const std::string dyn = temp_path("lookup-dynamic");
    // Removes a leftover from an earlier run, so that the missing-file path is really taken.
    std::remove(dyn.c_str());
    {
        common_speculative_params p;
        p.lookup_cache_dynamic = dyn;
        tarn_test::common_log_file log(2);
        // Held by pointer so that the test can destroy it at a chosen point, because the file is
        // written on destruction.
        auto impl = std::make_unique<common_speculative_impl_ngram_cache>(p, 1);
        EXPECT_EQ(log.count("dynamic lookup cache file does not exist: " + dyn + ", starting with empty cache\n"), 1u);
        draft_once(*impl, h, 4);
        impl.reset();   // saves the merged context counts
    }
    struct stat st {};
    ASSERT_EQ(stat(dyn.c_str(), &st), 0);
    // The saved file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(common_ngram_cache_load(dyn).empty());

    const auto damage = [&] {
        std::ofstream f(dyn, std::ios::binary | std::ios::trunc);
        // The final 0 is the word that trips the loader's ntokens > 0 check, which the log below
        // reports. The stream closes when the lambda returns, so the file is complete before the
        // next load.
        const int32_t words[5] = {1, -1, -1, -1, 0};
        f.write(reinterpret_cast<const char *>(words), sizeof(words));
    };
    // a damaged dynamic file only warns and starts empty (and is replaced at shutdown)
    damage();
    {
        common_speculative_params p;
        p.lookup_cache_dynamic = dyn;
        tarn_test::common_log_file log(2);
        common_speculative_impl_ngram_cache impl(p, 1);
        EXPECT_EQ(log.count("ntokens > 0"), 1u);
        EXPECT_TRUE(impl.seqs[0].cache_dynamic.empty());
    }
    // the static file is an explicit input: missing or damaged is fatal
    EXPECT_TRUE(common_ngram_cache_load(dyn).empty());
    // The drafter above replaced the damaged file when it went out of scope, so the damage has to
    // be done again.
    damage();
    common_speculative_params ps;
    ps.lookup_cache_static = dyn;
    EXPECT_DEATH(common_speculative_impl_ngram_cache(ps, 1), "Couldn't read static lookup cache");
    // A path that does not exist ends in the same fatal message as a damaged file.
    ps.lookup_cache_static = "/nonexistent/static.bin";
    EXPECT_DEATH(common_speculative_impl_ngram_cache(ps, 1), "Couldn't read static lookup cache");
    std::remove(dyn.c_str());
}
