// Repetition penalties (CPU fast and search paths, graph form) and the dry sampler (repeat lengths
// against a brute force, breakers, exponent limits).
#include "sampling/tarn-sampler.h"

#include "sampler-test-util.h"
#include "tarn-log-capture.h"
#include "test-support.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

using namespace tarn_test;

namespace {

// Drives two token samplers with a chosen history and checks what they do to candidate logits. A
// test accepts tokens oldest first, applies the sampler to a candidate array that is changed in
// place, and compares the result with hand-worked numbers, a second code path or a brute-force
// count. Graph tests attach the sampler to the CPU backend, then build, then compute, and both
// forms are reduced to a token-to-logit map before comparison. The dry tests also read the
// sampler's own state through its context pointer. Owning pointers free the samplers at the end of
// their scope.
struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<tarn_sampler, sampler_deleter>;

// Takes the buffer type of device 0 in the CPU registry, so the graph tests need no other device.
nabla_backend_buffer_type_t cpu_buft() {
    return nabla_backend_dev_buffer_type(nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0));
}

// Order matters: the last element becomes the newest token, and the window and run lengths are
// counted back from it.
void accept_all(tarn_sampler * s, const std::vector<tarn_token> & tokens) {
    for (tarn_token t : tokens) {
        tarn_sampler_accept(s, t);
    }
}

// token -> logit of the candidates left (negative infinity counts as removed)
std::map<tarn_token, float> survivors(const tarn_candidate_array & a) {
    std::map<tarn_token, float> r;
    for (size_t i = 0; i < a.size; ++i) {
        // Leaving out negative infinity lets a shortened array and a full-width masked row give
        // the same map, so the two forms can be compared.
        if (a.data[i].logit != -INFINITY) {
            r[a.data[i].id] = a.data[i].logit;
        }
    }
    return r;
}

// Gives the graph's output the same map form as survivors. With a candidates tensor, entry i of it
// names the token of logit i; without one, the position itself is the token id.
std::map<tarn_token, float> graph_survivors(const tarn_sampler_graph_data & d) {
    const std::vector<float> logits = sampling_graph::read_f32(d.logits);
    std::vector<int32_t> ids;
    if (d.candidates != nullptr) {
        ids = sampling_graph::read_i32(d.candidates);
    } else {
        for (size_t i = 0; i < logits.size(); ++i) {
            ids.push_back((int32_t) i);
        }
    }
    std::map<tarn_token, float> r;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (logits[i] != -INFINITY) {
            r[ids[i]] = logits[i];
        }
    }
    return r;
}

// Equal sizes plus each key of a being found in b make the key sets equal, so no reverse pass is
// needed. A failed ASSERT returns from this helper and not from the test that called it.
void expect_same(const std::map<tarn_token, float> & a, const std::map<tarn_token, float> & b, float tol) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto & kv : a) {
        auto it = b.find(kv.first);
        ASSERT_NE(it, b.end()) << "token " << kv.first;
        EXPECT_NEAR(kv.second, it->second, tol) << "token " << kv.first;
    }
}

}   // namespace

TEST(Penalties, CasesTable) {
    struct pcase {
        const char * what;
        // How many of the newest history tokens are counted; older ones have no effect.
        int32_t last_n;
        // For a token seen c times in the window, repeat divides a positive logit and multiplies a
        // negative one, then c * freq and one present are subtracted. In the last case token 0
        // gives 4 / 2 - 2 * 0.5 - 1 = 0 and token 1 gives -1 * 2 - 1 - 1 = -4.
        float repeat, freq, present;
        std::vector<tarn_token> history;
        // The index is the token id, and the length is also passed to the sampler as the
        // vocabulary size.
        std::vector<float> in;
        std::vector<float> out;
    };
    // The first two cases differ in the window alone. With 3, tokens 7, 5 and 9 count once each
    // and drop from 1 to 0; with 4, token 5 counts twice and drops to -1.
    const std::vector<pcase> cases = {
        // window 3 after 5, 7, 5, 9: the first 5 left the window
        {"window", 3, 1.0f, 1.0f, 0.0f, {5, 7, 5, 9}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 0, 1, 0, 1, 0}},
        {"no window",
         4,
         1.0f,
         1.0f,
         0.0f,
         {5, 7, 5, 9},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {1, 1, 1, 1, 1, -1, 1, 0, 1, 0}},
        // repeat 2, frequency 0.5, presence 1, tokens 0, 1 and 2 seen twice
        {"repeat, frequency, presence",
         8,
         2.0f,
         0.5f,
         1.0f,
         {0, 1, 2, 0, 1, 2},
         {4.0f, -1.0f, 0.0f, 3.0f},
         {0.0f, -4.0f, -2.0f, 3.0f}},
    };
    for (const auto & pc : cases) {
        SCOPED_TRACE(pc.what);
        sampler_ptr s(tarn_sampler_init_penalties((int32_t) pc.in.size(), pc.last_n, pc.repeat, pc.freq, pc.present));
        EXPECT_STREQ(tarn_sampler_get_name(s.get()), "penalties");
        accept_all(s.get(), pc.history);
        cand_array c(pc.in);
        // Set beforehand so that the check after apply shows the sampler clearing it: changed
        // logits may no longer be in descending order.
        c.arr.sorted = true;
        tarn_sampler_apply(s.get(), c.get());
        // Exact comparison works because the table's inputs, factors and results are all exact in
        // binary floating point.
        EXPECT_EQ(c.logits(), pc.out);
        EXPECT_FALSE(c.arr.sorted);
    }
    // Settings that change nothing (repeat 1 with both other penalties 0, or a window of 0) give a
    // sampler whose name starts with a question mark. The temporary lives to the end of the full
    // expression, so the name is read before the sampler is freed.
    EXPECT_STREQ(tarn_sampler_get_name(sampler_ptr(tarn_sampler_init_penalties(10, 64, 1.0f, 0.0f, 0.0f)).get()),
                 "?penalties");
    EXPECT_STREQ(tarn_sampler_get_name(sampler_ptr(tarn_sampler_init_penalties(10, 0, 1.1f, 0.0f, 0.0f)).get()),
                 "?penalties");
}

// Applies one sampler to the same logits three times: in token order, shuffled, and shuffled then
// cut to 50. This also relies on apply leaving the history as it was.
TEST(Penalties, FastPathEqualsSearchPath) {
    const int n_vocab = 300;
    for (int trial = 0; trial < 20; ++trial) {
        sampler_ptr s(tarn_sampler_init_penalties(n_vocab, 16, 1.3f, 0.2f, 0.4f));
        const std::vector<float> u = random_uniform(40, 0.0f, 1.0f, trial);
        for (float x : u) {
            // Squaring pushes the draws towards low ids: 0.5 gives 15 and 0.1 gives 0. The 40
            // tokens therefore repeat often, and the newest 16 of them fill the window.
            tarn_sampler_accept(s.get(), (tarn_token) (x * x * 60));   // repeats likely
        }
        // The seed is offset by 100 so the logits do not reuse the seeds of the histories.
        const std::vector<float> logits = random_uniform(n_vocab, -5.0f, 5.0f, 100 + trial);
        cand_array full(logits);
        tarn_sampler_apply(s.get(), full.get());
        const auto expected = survivors(full.arr);

        // shuffled, then shortened: the search path
        std::vector<tarn_token> ids(n_vocab);
        for (int i = 0; i < n_vocab; ++i) {
            ids[i] = i;
        }
        std::shuffle(ids.begin(), ids.end(), rng(trial));
        // The first size keeps the whole vocabulary but out of order, so a size equal to n_vocab
        // must not be taken to mean that position equals id. With 50, some history tokens can be
        // missing from the candidates.
        for (size_t keep : {(size_t) n_vocab, (size_t) 50}) {
            std::vector<float> l;
            std::vector<tarn_token> sub(ids.begin(), ids.begin() + keep);
            for (tarn_token id : sub) {
                l.push_back(logits[id]);
            }
            cand_array c(l, sub);
            tarn_sampler_apply(s.get(), c.get());
            for (size_t i = 0; i < c.arr.size; ++i) {
                // The two paths have to agree to the last bit, hence no tolerance. The lookup with
                // at finds each id because the drawn logits are finite and none was dropped from
                // the map.
                EXPECT_EQ(c.arr.data[i].logit, expected.at(c.arr.data[i].id));
            }
        }
    }
}

// The graph form against the CPU form, on rows as they are and after a backend top-k.
TEST(Penalties, GraphEqualsCpu) {
    const int n_vocab = 96, n_rows = 1;   // a penalties sampler serves one output row
    struct gcase {
        const char * what;
        int32_t last_n;
        int top_k;   // 0: none
        // Makes the window hold last_n different tokens, so the count of distinct tokens reaches
        // its maximum.
        bool distinct_full_window;
    };
    // The last case asks for a window of 1000 over 96 tokens, more than the number of distinct ids
    // that can occur.
    for (const gcase & gc : std::vector<gcase>{{"plain", 12, 0, false},
                                               {"after top-k", 12, 24, false},
                                               {"full window of distinct tokens", 8, 0, true},
                                               {"full window of distinct tokens after top-k", 8, 30, true},
                                               {"window above the vocabulary", 1000, 0, false}}) {
        for (int trial = 0; trial < 12; ++trial) {
            SCOPED_TRACE(testing::Message() << gc.what << " trial " << trial);
            // Builds the same chain twice, so that one copy can be attached to the backend while
            // the other stays on the CPU. Top-k goes in first, which makes the penalties work on a
            // reduced candidate list. The added samplers are not freed here, so the chain has to
            // own them.
            auto make = [&] {
                sampler_ptr chain(tarn_sampler_chain_init({true}));
                if (gc.top_k > 0) {
                    tarn_sampler_chain_add(chain.get(), tarn_sampler_init_top_k(gc.top_k));
                }
                tarn_sampler_chain_add(chain.get(), tarn_sampler_init_penalties(n_vocab, gc.last_n, 1.5f, 0.3f, 0.7f));
                return chain;
            };
            sampler_ptr gchain = make(), cchain = make();
            // Done for gchain alone and before the graph is built; cchain must stay unattached to
            // serve as the CPU side.
            ASSERT_TRUE(tarn_sampler_chain_backend_init(gchain.get(), cpu_buft(), 1));
            std::vector<tarn_token> hist;
            const std::vector<float> u = random_uniform(30, 0.0f, 1.0f, 50 + trial);
            for (size_t i = 0; i < u.size(); ++i) {
                // 7 and 96 share no factor, so the 30 values of i * 7 + trial modulo 96 are all
                // different. The other branch squares the draw to favour low ids and so produces
                // repeats.
                hist.push_back(gc.distinct_full_window ? (tarn_token) ((i * 7 + trial) % n_vocab)
                                                       : (tarn_token) (u[i] * u[i] * 40));
            }
            accept_all(gchain.get(), hist);
            accept_all(cchain.get(), hist);

            sampling_graph g(n_vocab, n_rows);
            g.build(gchain.get());
            const std::vector<float> logits = random_normal(n_vocab * n_rows, 0.0f, 2.0f, 70 + trial);
            // Runs after the history was accepted, because the graph's penalty inputs are filled
            // from it.
            g.compute(gchain.get(), logits);
            for (int r = 0; r < n_rows; ++r) {
                cand_array c(std::vector<float>(logits.begin() + r * n_vocab, logits.begin() + (r + 1) * n_vocab));
                tarn_sampler_apply(cchain.get(), c.get());
                expect_same(graph_survivors(g.row(r)), survivors(c.arr), 1e-5f);
            }
        }
    }
}

// The history 2, 0, 0 in a window of 4 becomes two parallel input arrays: ids ascending, then
// their counts. The two spare slots hold token 1, which is not in the history, with count 0, so
// subtracting 0.5 * 0 leaves its logit at 1. Token 0 ends at 1 - 2 * 0.5 = 0 and token 2 at 0.5.
TEST(Penalties, SetInputSortsAndFills) {
    sampler_ptr s(tarn_sampler_init_penalties(50, 4, 1.0f, 0.5f, 0.0f));
    ASSERT_TRUE(s->iface->backend_init(s.get(), cpu_buft(), 1));
    accept_all(s.get(), {2, 0, 0});
    sampling_graph g(50, 1);
    g.build(s.get());
    g.compute(s.get(), std::vector<float>(50, 1.0f));
    EXPECT_EQ(sampling_graph::read_i32(g.find("penalties_token_ids")), (std::vector<int32_t>{0, 2, 1, 1}));
    EXPECT_EQ(sampling_graph::read_i32(g.find("penalties_counts")), (std::vector<int32_t>{2, 1, 0, 0}));
    const std::vector<float> row = sampling_graph::read_f32(g.row(0).logits);
    EXPECT_EQ(row[0], 0.0f);
    EXPECT_EQ(row[1], 1.0f);
    EXPECT_EQ(row[2], 0.5f);
}

// Asking for two outputs makes backend_init return false, and the name then carries a leading
// minus. Repeat is 1.1 so that the sampler is not one of the disabled ones.
TEST(Penalties, SeveralOutputsPerSequenceStayOnTheCpu) {
    sampler_ptr s(tarn_sampler_init_penalties(50, 4, 1.1f, 0.0f, 0.0f));
    EXPECT_FALSE(s->iface->backend_init(s.get(), cpu_buft(), 2));
    EXPECT_STREQ(tarn_sampler_get_name(s.get()), "-penalties");
}

TEST(Penalties, HugeWindowReservesNothingAndCloneCopiesHistory) {
    // The largest 32-bit signed window. Reserving four-byte tokens for all of it would take about
    // 8 GiB, so storage has to follow the tokens accepted.
    sampler_ptr s(tarn_sampler_init_penalties(100, 2147483647, 1.0f, 1.0f, 0.0f));
    accept_all(s.get(), {3, 3, 4});
    // Cloned after the history is in and before the reset below, so the clone must have its own
    // copy of 3, 3, 4.
    sampler_ptr c(tarn_sampler_clone(s.get()));
    for (tarn_sampler * x : {s.get(), c.get()}) {
        cand_array a(std::vector<float>(100, 0.0f));
        tarn_sampler_apply(x, a.get());
        EXPECT_EQ(a.arr.data[3].logit, -2.0f);
        EXPECT_EQ(a.arr.data[4].logit, -1.0f);
    }
    tarn_sampler_reset(s.get());
    cand_array a(std::vector<float>(100, 0.0f)), b(std::vector<float>(100, 0.0f));
    tarn_sampler_apply(s.get(), a.get());
    tarn_sampler_apply(c.get(), b.get());
    EXPECT_EQ(a.arr.data[3].logit, 0.0f);    // reset forgot the history
    EXPECT_EQ(b.arr.data[3].logit, -2.0f);   // the clone kept its own
}

// ---- dry ----

namespace {

// The cast is unchecked: s has to be a live dry sampler, and the result must not be used after s
// is freed.
tarn_sampler_dry * dry_of(tarn_sampler * s) { return (tarn_sampler_dry *) s->ctx; }

// The longest run ending k tokens back equal to the run ending at the newest token.
std::vector<int32_t> brute_repeat_len(const std::vector<tarn_token> & hist, int64_t limit) {
    const int64_t n = (int64_t) hist.size();
    // Counts back from the newest token, so r(0) is the last element.
    auto r = [&](int64_t j) { return hist[n - 1 - j]; };
    std::vector<int32_t> rl(n, 0);
    // Starts at 1 because distance 0 would compare the run with itself; the newest token's entry
    // stays 0. For 0 1 2 3 0 1 2 and k = 4 three tokens match, so index 2 gets 3.
    for (int64_t k = 1; k < n; ++k) {
        int64_t m = 0;
        // m may grow past k, so overlapping runs count in full: 0 0 0 with k = 1 gives 2.
        while (m + k < n && r(m) == r(m + k)) {
            m++;
        }
        rl[n - 1 - k] = (int32_t) std::min(m, limit);
    }
    return rl;
}

}   // namespace

TEST(Dry, RepeatOfThreeTakesMultiplierTimesBase) {
    sampler_ptr s(tarn_sampler_init_dry(nullptr, 0.8f, 1.75f, 2, 64, nullptr, 0));
    EXPECT_STREQ(tarn_sampler_get_name(s.get()), "dry");
    accept_all(s.get(), {0, 1, 2, 3, 0, 1, 2});   // a b c d a b c
    cand_array c(std::vector<float>(6, 1.0f));
    c.arr.sorted = true;
    tarn_sampler_apply(s.get(), c.get());
    // The run 0 1 2 at the end was followed by 3 the first time, so 3 is the token that would
    // extend it. Its penalty is 0.8 * 1.75^(3 - 2) = 1.4.
    EXPECT_EQ(dry_of(s.get())->max_repeat.at(3), 3);
    EXPECT_EQ(c.logits(), (std::vector<float>{1, 1, 1, 1.0f - (float) (0.8 * 1.75), 1, 1}));
    EXPECT_FALSE(c.arr.sorted);

    // allowed length not below the window's tokens: nothing, and the flag stays
    sampler_ptr quiet(tarn_sampler_init_dry(nullptr, 0.8f, 1.75f, 7, 64, nullptr, 0));
    accept_all(quiet.get(), {0, 1, 2, 3, 0, 1, 2});
    cand_array q(std::vector<float>(6, 1.0f));
    q.arr.sorted = true;
    tarn_sampler_apply(quiet.get(), q.get());
    EXPECT_EQ(q.logits(), std::vector<float>(6, 1.0f));
    EXPECT_TRUE(q.arr.sorted);

    // A multiplier of 0 or a base below 1 turns the sampler off. A base of exactly 1 does not, as
    // BaseOneAndExponentCap shows.
    for (const auto & off : std::vector<std::pair<float, float>>{{0.0f, 1.75f}, {0.8f, 0.99f}}) {
        EXPECT_STREQ(tarn_sampler_get_name(
                         sampler_ptr(tarn_sampler_init_dry(nullptr, off.first, off.second, 2, 64, nullptr, 0)).get()),
                     "?dry");
    }
    EXPECT_STREQ(
        tarn_sampler_get_name(sampler_ptr(tarn_sampler_init_dry(nullptr, 0.8f, 1.75f, 2, -1, nullptr, 0)).get()),
        "?dry");
}

TEST(Dry, RepeatLengthsEqualBruteForce) {
    for (int trial = 0; trial < 200; ++trial) {
        // Windows run from 8 to 47 tokens and histories from 10 to 69, so both a full and a partly
        // filled window occur: trial 0 has 10 tokens for 8 places, trial 60 has 10 for 28.
        const int last_n = 8 + trial % 40;
        sampler_ptr s(tarn_sampler_init_dry(nullptr, 1.0f, 1.5f, 0, last_n, nullptr, 0));
        const std::vector<float> u = random_uniform(10 + trial % 60, 0.0f, 1.0f, trial);
        std::vector<tarn_token> hist;
        for (float x : u) {
            hist.push_back((tarn_token) (x * (2 + trial % 3)));   // alphabets of 2 to 4
        }
        accept_all(s.get(), hist);
        cand_array c(std::vector<float>(4, 0.0f));
        tarn_sampler_apply(s.get(), c.get());
        // The minimum keeps the start iterator inside the history when it is shorter than the
        // window.
        const std::vector<tarn_token> window(hist.end() - std::min<size_t>(hist.size(), last_n), hist.end());
        const std::vector<int32_t> expect = brute_repeat_len(window, (int64_t) window.size());
        ASSERT_EQ(dry_of(s.get())->repeat_len, expect) << "trial " << trial;
        // each candidate loses base^(longest run it would extend)
        std::map<tarn_token, int32_t> longest;
        // Stops before the newest token, which has no successor yet. For the window 0 1 0 the
        // lengths are 1, 0, 0, so token 1 would extend a run of 1 and token 0 a run of 0.
        for (size_t i = 0; i + 1 < window.size(); ++i) {
            const tarn_token next = window[i + 1];
            longest[next] = std::max(longest.count(next) ? longest[next] : 0, expect[i]);
        }
        for (size_t i = 0; i < 4; ++i) {
            // The allowed length is 0 here, so even a run of 0 costs 1.5^0 = 1. A token that
            // follows nothing in the window is absent from the map and keeps its logit.
            const float want = longest.count((tarn_token) i) ? -(float) pow(1.5, longest[(tarn_token) i]) : 0.0f;
            EXPECT_EQ(c.arr.data[i].logit, want) << "trial " << trial << " token " << i;
        }
    }
}

TEST(Dry, NewlineBreakerLimitsRepeats) {
    // a b c \n: only token 3's text contains a newline
    auto vocab = make_stand_in_vocab({{"a", "b", "c", "\n", "xy"}, {}, {}, TARN_TOKEN_NULL, TARN_TOKEN_NULL});
    const char * breakers[] = {"\n"};
    struct ncase {
        std::vector<tarn_token> hist;
        // The shortest run that is penalised. With multiplier 1 and base 2, a run equal to it
        // costs 2^0 = 1.
        int32_t allowed;
        std::vector<float> out;
    };
    const std::vector<ncase> cases = {
        // without a newline: c would extend "a b" after "a b c a b" (run 2)
        {{0, 1, 2, 0, 1}, 2, {0, 0, -1, 0, 0}},
        // newline 2 tokens back: runs limited to 2, still penalised
        {{0, 1, 2, 3, 0, 1}, 2, {0, 0, -1, 0, 0}},
        // newline 1 token back: below the allowed length, nothing
        {{0, 1, 2, 0, 3, 1}, 2, {0, 0, 0, 0, 0}},
        // the newline itself is never penalised though it would extend a run
        {{3, 0, 1, 3, 0, 1}, 1, {0, 0, 0, 0, 0}},
    };
    for (const auto & nc : cases) {
        sampler_ptr s(tarn_sampler_init_dry(vocab.get(), 1.0f, 2.0f, nc.allowed, 32, breakers, 1));
        accept_all(s.get(), nc.hist);
        cand_array c(std::vector<float>(5, 0.0f));
        tarn_sampler_apply(s.get(), c.get());
        EXPECT_EQ(c.logits(), nc.out);
    }
    // the run lengths never pass the newline's distance
    sampler_ptr s(tarn_sampler_init_dry(vocab.get(), 1.0f, 2.0f, 0, 64, breakers, 1));
    // The newline has four tokens after it, which is where the bound of 4 below comes from.
    accept_all(s.get(), {0, 1, 0, 1, 0, 1, 3, 0, 1, 0, 1});
    cand_array c(std::vector<float>(5, 0.0f));
    tarn_sampler_apply(s.get(), c.get());
    for (int32_t len : dry_of(s.get())->repeat_len) {
        EXPECT_LE(len, 4);
    }
}

TEST(Dry, BreakerTailsFollowTheHeadToken) {
    // "xy" ends with the first byte of breaker "yz"; "z" completes it
    auto vocab = make_stand_in_vocab({{"a", "b", "z", "\n", "xy"}, {}, {}, TARN_TOKEN_NULL, TARN_TOKEN_NULL});
    const char * breakers[] = {"yz"};
    sampler_ptr s(tarn_sampler_init_dry(vocab.get(), 1.0f, 2.0f, 2, 32, breakers, 1));
    const auto & tails = dry_of(s.get())->breaker_tails;
    ASSERT_EQ(tails.count(4), 1u);
    // The key is the token whose text ends with the start of the breaker, and the value lists the
    // tokens that must follow: "xy" supplies the "y" and token 2 the "z".
    EXPECT_EQ(tails.find(4)->second, (std::vector<tarn_token>{2}));
    // the breaker "xy z" 2 tokens back limits the run "a b xy z a b" that a would extend to 2
    const std::vector<tarn_token> hist = {0, 1, 4, 2, 0, 1, 0, 1, 4, 2, 0, 1};
    accept_all(s.get(), hist);
    cand_array c(std::vector<float>(5, 0.0f));
    tarn_sampler_apply(s.get(), c.get());
    EXPECT_EQ(c.logits(), (std::vector<float>{-1, 0, 0, 0, -1}));
    sampler_ptr plain(tarn_sampler_init_dry(vocab.get(), 1.0f, 2.0f, 2, 32, nullptr, 0));
    accept_all(plain.get(), hist);
    cand_array p(std::vector<float>(5, 0.0f));
    tarn_sampler_apply(plain.get(), p.get());
    // Without breakers the last six tokens repeat the first six and token 0 follows them, so it
    // loses 2^(6 - 2) = 16. With the breaker above the run is held at 2 and the loss is 1.
    EXPECT_EQ(p.logits(), (std::vector<float>{-16, 0, 0, 0, -1}));
}

TEST(Dry, BreakerListWarnings) {
    auto vocab = make_stand_in_vocab({{"a", "b"}, {}, {}, TARN_TOKEN_NULL, TARN_TOKEN_NULL});
    std::vector<std::string> texts;
    for (int i = 0; i < 66; ++i) {
        texts.push_back("#" + std::to_string(i));
    }
    // Pointers are taken after texts is complete, since growing that vector could move the strings
    // they point into.
    std::vector<const char *> list;
    for (const auto & t : texts) {
        list.push_back(t.c_str());
    }
    // The insertion moves later entries up by one. "#0" to "#63" are the 64 distinct breakers, so
    // the first one too many is "#64" at index 65; index 66 adds no second warning.
    list.insert(list.begin() + 3, texts[1].c_str());   // a repeat: skipped without a message
    {
        tarn_log_capture log;
        sampler_ptr s(tarn_sampler_init_dry(vocab.get(), 1.0f, 2.0f, 2, 32, list.data(), list.size()));
        EXPECT_EQ(log.warnings(), (std::vector<std::string>{
                                      "ignoring DRY sequence breaker at index 65: more than 64 distinct breakers\n"}));
    }
    {
        const std::string long_breaker(50, '#');
        const char * odd[] = {long_breaker.c_str(), nullptr, ""};
        // The capture has to exist before the sampler is made, because the warnings come from the
        // init call.
        tarn_log_capture log;
        sampler_ptr s(tarn_sampler_init_dry(vocab.get(), 1.0f, 2.0f, 2, 32, odd, 3));
        EXPECT_EQ(log.warnings(),
                  (std::vector<std::string>{"truncating DRY sequence breaker to 40 characters\n",
                                            "skipping null or empty DRY sequence breaker at index 1\n",
                                            "skipping null or empty DRY sequence breaker at index 2\n"}));
    }
}

TEST(Dry, BaseOneAndExponentCap) {
    // base 1: the multiplier whatever the length
    sampler_ptr one(tarn_sampler_init_dry(nullptr, 0.7f, 1.0f, 1, 64, nullptr, 0));
    accept_all(one.get(), {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2});
    cand_array c(std::vector<float>(4, 0.0f));
    tarn_sampler_apply(one.get(), c.get());
    // Token 3 would extend a run of 7 with an allowed length of 1, and 0.7 * 1^6 is still 0.7.
    EXPECT_EQ(c.logits()[3], -0.7f);

    // base 2 and a very long repeat: the exponent stops at 128, the penalty stays finite
    for (int len : {200, 400}) {
        sampler_ptr s(tarn_sampler_init_dry(nullptr, 0.8f, 2.0f, 2, 1000, nullptr, 0));
        accept_all(s.get(), std::vector<tarn_token>(len, 0));
        cand_array a(std::vector<float>(2, 0.0f));
        tarn_sampler_apply(s.get(), a.get());
        EXPECT_EQ(a.logits()[0], -(float) (0.8 * std::ldexp(1.0, 128)));
        EXPECT_TRUE(std::isfinite(a.logits()[0]));
        EXPECT_EQ(a.logits()[1], 0.0f);
    }
}

TEST(Dry, HugeWindowGrowsWithTheHistoryAndCloneKeepsState) {
    sampler_ptr s(tarn_sampler_init_dry(nullptr, 0.8f, 1.75f, 2, 2147483647, nullptr, 0));
    // Checked before any token is accepted, so it measures what init alone reserves for the
    // largest 32-bit window.
    EXPECT_LT(dry_of(s.get())->history.data.capacity(), 1024u);
    EXPECT_LT(dry_of(s.get())->repeat_len.capacity(), 1024u);
    accept_all(s.get(), {0, 1, 2, 3, 0, 1, 2});
    sampler_ptr c(tarn_sampler_clone(s.get()));
    // Resets the original alone. The clone must still penalise token 3 by 0.8 * 1.75, which would
    // fail if the two shared state.
    tarn_sampler_reset(s.get());
    cand_array a(std::vector<float>(4, 0.0f)), b(std::vector<float>(4, 0.0f));
    tarn_sampler_apply(s.get(), a.get());
    tarn_sampler_apply(c.get(), b.get());
    EXPECT_EQ(a.logits()[3], 0.0f);
    EXPECT_EQ(b.logits()[3], -(float) (0.8 * 1.75));
}
