// The reasoning-budget sampler: its state machine traced token by token (state, matched end and the
// candidates its mask leaves), the manual force, cloning, and the UTF-8 tail test.
#include "common-log-file.h"
#include "sampling/reasoning-budget.h"
#include "sampling-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Token ids without a vocabulary: every token ends on a complete character.
constexpr tarn_token S = 100;   // start tag
constexpr tarn_token E = 101;   // end tag
constexpr tarn_token M1 = 102;
constexpr tarn_token M2 = 103;
constexpr tarn_token X = 7;
constexpr tarn_token Y = 8;
// The mask is probed over ids 0 to 109, so this must stay above the highest tag id used here, 103;
// a forced token outside the range would never show up in a result of allowed().
constexpr tarn_token N_CAND = 110;

struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<tarn_sampler, sampler_deleter>;

// The start tag is fixed to the single token S, while everything else can vary. By default the
// forced list ends in E, which is also the only end sequence, so forcing the list to its last
// token closes the section by an ordinary end match.
sampler_ptr budget(int32_t n, const std::vector<tarn_token> & forced = {M1, E},
                   const std::vector<std::vector<tarn_token>> & ends = {{E}},
                   reasoning_budget_state initial = REASONING_BUDGET_IDLE, const tarn_vocab * vocab = nullptr) {
    // The init call returns a raw pointer, and the wrapper takes ownership at once, so each test
    // releases its samplers even when an ASSERT leaves it early.
    return sampler_ptr(common_reasoning_budget_init(vocab, {{S}}, ends, forced, n, initial));
}

// The candidate ids the sampler's mask leaves among 0 .. N_CAND - 1.
std::vector<tarn_token> allowed(tarn_sampler * s) {
    std::vector<tarn_token_candidate> c;
    for (tarn_token i = 0; i < N_CAND; ++i) {
        // Equal zero logits make the readback unambiguous: a -INFINITY found after the apply can
        // only have been put there by the sampler.
        c.push_back({i, 0.0f, 0.0f});
    }
    // The array points into the storage of c, so what the sampler writes is read back from c
    // below. Adding to c after this line could leave the pointer dangling.
    tarn_candidate_array arr = {c.data(), c.size(), -1, false};
    tarn_sampler_apply(s, &arr);
    std::vector<tarn_token> out;
    for (const auto & k : c) {
        if (k.logit != -INFINITY) {
            out.push_back(k.id);
        }
    }
    // A full result of 110 ids shrinks to {-1}, an id no candidate has, so it cannot be confused
    // with a real mask. While M1 is being forced the result is {102}, and an empty result would
    // mean that every candidate was masked.
    return out.size() == (size_t) N_CAND ? std::vector<tarn_token>{-1} : out;   // {-1}: nothing masked
}

// One accepted token and what must hold right after it. The mask therefore describes the choice of
// the next token, not of this one.
struct step {
    tarn_token token;
    reasoning_budget_state state;
    std::vector<tarn_token> matched_end;   // empty: none
    std::vector<tarn_token> mask;          // allowed after the step; {-1}: nothing masked
};

// Feeds the tokens in order and checks after each accept. It starts from whatever state the caller
// left in the sampler, and the checks don't stop the run, so one wrong transition can also show up
// as failures in later steps; the lowest step number is the one to look at.
void run_trace(tarn_sampler * s, const std::vector<step> & steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const step & st = steps[i];
        tarn_sampler_accept(s, st.token);
        EXPECT_EQ(common_reasoning_budget_state(s), st.state) << "step " << i;
        // A null pointer stands for no match and is turned into an empty vector, so that a step
        // can write it as {}.
        const std::vector<tarn_token> * end = common_reasoning_budget_matched_end(s);
        EXPECT_EQ(end != nullptr ? *end : std::vector<tarn_token>{}, st.matched_end) << "step " << i;
        EXPECT_EQ(allowed(s), st.mask) << "step " << i;
    }
}

const std::vector<tarn_token> ALL = {-1};

}   // namespace

TEST(ReasoningBudget, InterfaceAndStart) {
    auto s = budget(3);
    EXPECT_STREQ(tarn_sampler_get_name(s.get()), "reasoning-budget");
    EXPECT_EQ(common_reasoning_budget_state(s.get()), REASONING_BUDGET_IDLE);
    // The state, matched-end and force calls accept a null sampler and answer idle, no match and
    // false, so a caller without a budget needs no check of its own.
    EXPECT_EQ(common_reasoning_budget_state(nullptr), REASONING_BUDGET_IDLE);
    EXPECT_EQ(common_reasoning_budget_matched_end(nullptr), nullptr);
    EXPECT_FALSE(common_reasoning_budget_force(nullptr));
    EXPECT_EQ(allowed(s.get()), ALL);
    // a counting start with no budget begins by forcing
    auto z = budget(0, {M1, E}, {{E}}, REASONING_BUDGET_COUNTING);
    // No token has been accepted yet: the zero budget is resolved during init, and the mask
    // already allows only the first forced token.
    EXPECT_EQ(common_reasoning_budget_state(z.get()), REASONING_BUDGET_FORCING);
    EXPECT_EQ(allowed(z.get()), std::vector<tarn_token>{M1});
    auto c = budget(2, {M1, E}, {{E}}, REASONING_BUDGET_COUNTING);
    EXPECT_EQ(common_reasoning_budget_state(c.get()), REASONING_BUDGET_COUNTING);
}

// The start tag itself costs nothing. With a budget of 3, the tokens X, Y, X bring the remainder
// to 2, 1 and 0, and the state turns to forcing on the third of them, so the mask is in place
// before the fourth is chosen.
TEST(ReasoningBudget, Traces) {
    struct trace {
        const char * name;
        int32_t n;
        std::vector<tarn_token> forced;
        std::vector<std::vector<tarn_token>> ends;
        std::vector<step> steps;
    };
    // The matched end is the sequence that matched, not the forced list: forcing M1, M2, E reports
    // {E}. It stays readable in the done state, even after further tokens, until a new start tag
    // clears it. An empty forced list has no token to allow, so that forcing step masks nothing.
    const std::vector<trace> traces = {
        {"budget 0 forces right after the start tag",
         0,
         {M1, E},
         {{E}},
         {{X, REASONING_BUDGET_IDLE, {}, ALL},
          {S, REASONING_BUDGET_FORCING, {}, {M1}},
          {M1, REASONING_BUDGET_FORCING, {}, {E}},
          {E, REASONING_BUDGET_DONE, {E}, ALL}}},
        {"budget 3: three free tokens, the fourth is forced",
         3,
         {M1, E},
         {{E}},
         {{S, REASONING_BUDGET_COUNTING, {}, ALL},
          {X, REASONING_BUDGET_COUNTING, {}, ALL},
          {Y, REASONING_BUDGET_COUNTING, {}, ALL},
          {X, REASONING_BUDGET_FORCING, {}, {M1}},
          {M1, REASONING_BUDGET_FORCING, {}, {E}},
          {E, REASONING_BUDGET_DONE, {E}, ALL}}},
        {"forced [m1, m2, e] with e an end sequence of its own",
         1,
         {M1, M2, E},
         {{X, Y}, {E}},
         {{S, REASONING_BUDGET_COUNTING, {}, ALL},
          {Y, REASONING_BUDGET_FORCING, {}, {M1}},
          {M1, REASONING_BUDGET_FORCING, {}, {M2}},
          {M2, REASONING_BUDGET_FORCING, {}, {E}},
          {E, REASONING_BUDGET_DONE, {E}, ALL}}},
        {"the model closes the section itself; a later start tag restarts with the full budget",
         2,
         {M1, E},
         {{X, Y}},
         {{S, REASONING_BUDGET_COUNTING, {}, ALL},
          {X, REASONING_BUDGET_COUNTING, {}, ALL},
          {Y, REASONING_BUDGET_DONE, {X, Y}, ALL},
          {X, REASONING_BUDGET_DONE, {X, Y}, ALL},
          {S, REASONING_BUDGET_COUNTING, {}, ALL},
          {M2, REASONING_BUDGET_COUNTING, {}, ALL},
          {M2, REASONING_BUDGET_FORCING, {}, {M1}}}},
        {"an end sequence completed while forcing ends early",
         1,
         {M1, M2, E},
         {{M1, M2}},
         {{S, REASONING_BUDGET_COUNTING, {}, ALL},
          {X, REASONING_BUDGET_FORCING, {}, {M1}},
          {M1, REASONING_BUDGET_FORCING, {}, {M2}},
          {M2, REASONING_BUDGET_DONE, {M1, M2}, ALL}}},
        {"an empty forced list ends at the next token without a match",
         1,
         {},
         {{E}},
         {{S, REASONING_BUDGET_COUNTING, {}, ALL},
          {X, REASONING_BUDGET_FORCING, {}, ALL},
          {Y, REASONING_BUDGET_DONE, {}, ALL}}},
        {"empty and repeated end sequences get no index of their own",
         5,
         {M1, E},
         {{}, {E}, {E}, {X, Y}},
         {{S, REASONING_BUDGET_COUNTING, {}, ALL},
          {X, REASONING_BUDGET_COUNTING, {}, ALL},
          {Y, REASONING_BUDGET_DONE, {X, Y}, ALL}}},
    };
    for (const trace & t : traces) {
        SCOPED_TRACE(t.name);
        // Each trace gets a fresh sampler, so neither the remaining budget nor a matched end
        // carries over from the trace before.
        auto s = budget(t.n, t.forced, t.ends);
        run_trace(s.get(), t.steps);
    }
}

TEST(ReasoningBudget, LogLinesAtTraceVerbosity) {
    common_log_file log(4);
    auto s = budget(0);
    // The first S yields both the activation and the immediate-forcing line, M1 and E complete the
    // forced list, and the second S arrives in the done state and so gives the re-activation line.
    // The search below checks that the lines are present, not their order.
    for (tarn_token t : {S, M1, E, S}) {
        tarn_sampler_accept(s.get(), t);
    }
    const std::string text = log.text();
    for (const char * line :
         {"cmn  common_reaso: activated, budget=0 tokens\n", "cmn  common_reaso: budget=0, forcing immediately\n",
          "cmn  common_reaso: forced sequence complete, done\n",
          "cmn  common_reaso: re-activated on new start tag, budget=0 tokens\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    }
    auto quiet = budget(0);
    common_log_file q(3);
    // The same activation that logs at level 4 must leave nothing at level 3.
    tarn_sampler_accept(quiet.get(), S);
    EXPECT_EQ(q.text(), "");
}

// A manual force succeeds only while counting. Idle, already forcing and done all return false and
// keep their state.
TEST(ReasoningBudget, ManualForcePerState) {
    struct row {
        std::vector<tarn_token> feed;
        reasoning_budget_state state;
        bool forced;
    };
    const std::vector<row> rows = {
        {{}, REASONING_BUDGET_IDLE, false},
        {{S}, REASONING_BUDGET_COUNTING, true},
        {{S, X, Y}, REASONING_BUDGET_FORCING, false},
        {{S, E}, REASONING_BUDGET_DONE, false},
    };
    for (const row & r : rows) {
        // With a budget of 2, feeding S, X, Y spends it all and reaches forcing without help,
        // while S alone leaves both tokens, so the successful force in that row cannot come from
        // exhaustion.
        auto s = budget(2);
        for (tarn_token t : r.feed) {
            tarn_sampler_accept(s.get(), t);
        }
        ASSERT_EQ(common_reasoning_budget_state(s.get()), r.state);
        EXPECT_EQ(common_reasoning_budget_force(s.get()), r.forced) << r.state;
        if (r.forced) {
            EXPECT_EQ(common_reasoning_budget_state(s.get()), REASONING_BUDGET_FORCING);
            // Forcing starts at the head of the forced list, however much budget was left.
            EXPECT_EQ(allowed(s.get()), std::vector<tarn_token>{M1});
        } else {
            EXPECT_EQ(common_reasoning_budget_state(s.get()), r.state);
        }
    }
    // a partly matched end tag does not survive the manual transition
    auto s = budget(9, {M1, M2}, {{X, Y}});
    // X is the first half of the end sequence {X, Y}, and the budget of 9 is far from spent. If
    // the force kept that partial match, the Y accepted afterwards would complete it and move the
    // state to done.
    for (tarn_token t : {S, X}) {
        tarn_sampler_accept(s.get(), t);
    }
    EXPECT_TRUE(common_reasoning_budget_force(s.get()));
    tarn_sampler_accept(s.get(), Y);
    EXPECT_EQ(common_reasoning_budget_state(s.get()), REASONING_BUDGET_FORCING);
}

TEST(ReasoningBudget, CloneIsIndependentAndResetReturnsToIdle) {
    auto s = budget(2);
    tarn_sampler_accept(s.get(), S);
    // The clone is taken with the section open and both budget tokens left. The original then
    // spends its two and starts forcing, while the clone spends one and is still counting, which a
    // shared counter would not allow.
    sampler_ptr c(tarn_sampler_clone(s.get()));
    tarn_sampler_accept(s.get(), X);
    tarn_sampler_accept(s.get(), X);
    EXPECT_EQ(common_reasoning_budget_state(s.get()), REASONING_BUDGET_FORCING);
    EXPECT_EQ(common_reasoning_budget_state(c.get()), REASONING_BUDGET_COUNTING);
    tarn_sampler_accept(c.get(), X);
    EXPECT_EQ(common_reasoning_budget_state(c.get()), REASONING_BUDGET_COUNTING);

    // the library copies a budget sampler's state through its clone
    tarn_sampler_copy(s.get(), c.get());
    EXPECT_EQ(common_reasoning_budget_state(c.get()), REASONING_BUDGET_FORCING);

    tarn_sampler_reset(s.get());
    EXPECT_EQ(common_reasoning_budget_state(s.get()), REASONING_BUDGET_IDLE);
    EXPECT_EQ(allowed(s.get()), ALL);
    // After the reset the full budget of 2 is back: the first X is free again and only the second
    // brings on forcing.
    run_trace(s.get(), {{S, REASONING_BUDGET_COUNTING, {}, ALL},
                        {X, REASONING_BUDGET_COUNTING, {}, ALL},
                        {X, REASONING_BUDGET_FORCING, {}, {M1}}});
}

TEST(ReasoningBudget, ExhaustionInsideAThreeByteCharacterWaits) {
    // This test needs real token texts, since whether a character is finished is judged from the
    // bytes of the accepted token.
    sampling_model_spec spec;
    spec.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    spec.add("<s>", SAMPLING_TOKEN_CONTROL);
    const tarn_token start = spec.add("<think>", SAMPLING_TOKEN_CONTROL);
    const tarn_token end = spec.add("</think>", SAMPLING_TOKEN_CONTROL);
    const tarn_token a = spec.add("a");
    const tarn_token lead = spec.add("x\xE2");           // ends with the lead byte of "€"
    const tarn_token tail = spec.add("\x82\xAC");        // continuation bytes only: still unfinished
    const tarn_token tail_dot = spec.add("\x82\xAC.");   // ends on a whole character
    const tarn_token euro = spec.add("\xE2\x82\xAC");
    sampling_model model(spec);
    ASSERT_NE(model.get(), nullptr);

    auto s = sampler_ptr(
        common_reasoning_budget_init(model.vocab(), {{start}}, {{end}}, {a, end}, 2, REASONING_BUDGET_IDLE));
    // The budget of 2 is spent by euro and lead, but lead ends in an unfinished character, so
    // forcing is put off and nothing is masked meanwhile. Each token's text is judged alone: tail
    // would complete the character begun by lead, yet holds no lead byte itself and keeps the
    // sampler waiting. Only tail_dot, ending in a plain full stop, lets forcing begin.
    run_trace(s.get(), {{start, REASONING_BUDGET_COUNTING, {}, ALL},
                        {euro, REASONING_BUDGET_COUNTING, {}, ALL},
                        {lead, REASONING_BUDGET_WAITING_UTF8, {}, ALL},
                        {tail, REASONING_BUDGET_WAITING_UTF8, {}, ALL},
                        {tail_dot, REASONING_BUDGET_FORCING, {}, {a}},
                        {a, REASONING_BUDGET_FORCING, {}, {end}},
                        {end, REASONING_BUDGET_DONE, {end}, ALL}});
    // while waiting, the model may still close the section itself
    tarn_sampler_reset(s.get());
    // Here a and lead use up the budget, and the end tag then arrives during the wait. It matches
    // as usual, so the state goes straight to done and the forced list is never started.
    run_trace(s.get(), {{start, REASONING_BUDGET_COUNTING, {}, ALL},
                        {a, REASONING_BUDGET_COUNTING, {}, ALL},
                        {lead, REASONING_BUDGET_WAITING_UTF8, {}, ALL},
                        {end, REASONING_BUDGET_DONE, {end}, ALL}});
    EXPECT_FALSE(common_reasoning_budget_force(s.get()));
}

// The answer depends on the last character only: its lead byte tells how many bytes it needs, so
// E2 82 has two of three and is incomplete. Bytes with no lead byte at all are incomplete too. It
// is no full validation, as a stray continuation byte after a complete "A" still passes.
TEST(ReasoningBudget, Utf8TailComplete) {
    const struct {
        std::string text;
        bool complete;
    } cases[] = {
        {"", true},
        {"A", true},
        {"\xE2\x82\xAC", true},
        {"\xE2\x82", false},
        {"\xE2", false},
        {"\x80", false},
        {"A\x80", true},
        {"\xC3\xA9", true},
        {"\xC3", false},
        {"\xF0\x9F\x98\x80", true},
        {"\xF0\x9F\x98", false},
        {"\x80\x80\x80\x80", false},
        {"ab\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80\xE2", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(utf8_tail_complete(c.text), c.complete) << testing::PrintToString(c.text);
    }
}
