// The sampler wrapper: construction from the sampling record (chain, checks, triggers, grammar,
// prefill, reasoning budget, backend sampling), cloning and state copy, and sampling and accepting
// at the output positions of a decoded tiny model, also under a grammar and a reasoning budget.
#include "common-log-file.h"
#include "base/json.h"
#include "sampling/reasoning-budget.h"
#include "sampling-model.h"
#include "sampling/sampling.h"

#include <gtest/gtest.h>

#include <functional>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

// Vocabulary of the tests: control tokens, single letters, and the byte tokens.
struct ids {
    // Ids follow the order in which base_spec adds the tokens. Tests rely on a to f being
    // consecutive, as in t >= t_.a && t <= t_.f, and on xa being the last token before the byte
    // tokens.
    tarn_token unk, bos, eos, think, end_think, a, b, c, d, e, f, x, y, sp_x, xa;
};

// The order of the calls is part of the contract. Moving a letter out of the run a to f breaks the
// logit function and the range checks, and adding a token after xa but before the byte tokens
// makes n_text_tokens() too small.
sampling_model_spec base_spec(ids & t) {
    sampling_model_spec s;
    t.unk = s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    t.bos = s.add("<s>", SAMPLING_TOKEN_CONTROL);
    t.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    t.think = s.add("<think>", SAMPLING_TOKEN_CONTROL);
    t.end_think = s.add("</think>", SAMPLING_TOKEN_CONTROL);
    t.a = s.add("a");
    t.b = s.add("b");
    t.c = s.add("c");
    t.d = s.add("d");
    t.e = s.add("e");
    t.f = s.add("f");
    t.x = s.add("x");
    t.y = s.add("y");
    t.sp_x = s.add("\xE2\x96\x81x");   // " x"
    t.xa = s.add("xa");
    s.add_bytes();
    s.eos = t.eos;
    return s;
}

struct gsmpl_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};
using gsmpl_ptr = std::unique_ptr<common_sampler, gsmpl_deleter>;

// The models are built once and shared by the tests of the suite, while each test makes its own
// samplers and contexts. A test must therefore leave the models as they are.
class Sampling : public ::testing::Test {
protected:
    // Each base_spec call refills t_, but with the same ids, because the tokens are added in the
    // same order. The third model has no logit function: it serves only the tests that construct
    // samplers, where tokenizing with a space prefix matters.
    static void SetUpTestSuite() {
        sampling_model_spec s = base_spec(t_);
        // logits favour the six letters a..f (the letter after the input first), the rest stays far below
        const ids t = t_;
        // For input b the letter c gets 4.0, and the others rise with their place: a 1.0, b 1.25,
        // d 1.75, e 2.0, f 2.25. Input f, or an input that is no letter, makes a the favourite.
        // The letters never tie, so a greedy choice is unique, and -30 keeps the other tokens out
        // of random draws.
        s.logit = [t](int32_t v, int32_t in) {
            if (v >= t.a && v <= t.f) {
                return v == (in >= t.a && in < t.f ? in + 1 : t.a) ? 4.0f : 1.0f + 0.25f * (float) (v - t.a);
            }
            return -30.0f;
        };
        model_ = new sampling_model(s);
        sampling_model_spec sup = base_spec(t_);
        sup.suppress = {t_.x, t_.y};
        // the same letters, with the suppressed x on top: suppression decides every choice
        sup.logit = [t, s](int32_t v, int32_t in) { return v == t.x ? 9.0f : s.logit(v, in); };
        suppressed_ = new sampling_model(sup);
        sampling_model_spec pre = base_spec(t_);
        pre.add_space_prefix = true;
        prefixed_ = new sampling_model(pre);
    }
    static void TearDownTestSuite() {
        delete model_;
        delete suppressed_;
        delete prefixed_;
    }

    // The parameters are taken by non-const reference because construction can write back into
    // them, as the backend sampling test checks. Tests that need two equal samplers copy the
    // record first. A null model means the plain one.
    static gsmpl_ptr make(common_sampling_params & p, const sampling_model * m = nullptr) {
        return gsmpl_ptr(common_sampler_init((m != nullptr ? m : model_)->get(), p));
    }

    // The token ids a grammar (or any sampler) leaves among the tokens before the byte tokens.
    static std::vector<tarn_token> allowed_by(tarn_sampler * s) {
        // Each candidate starts at logit 0, so whatever is at -inf afterwards was masked by the
        // sampler. The result is read through arr, since a sampler may also shrink or reorder the
        // array. A grammar that has not been triggered masks nothing, and the list then has
        // n_text_tokens() entries.
        std::vector<tarn_token_candidate> c;
        const int32_t n = n_text_tokens();
        for (tarn_token i = 0; i < n; ++i) {
            c.push_back({i, 0.0f, 0.0f});
        }
        tarn_candidate_array arr = {c.data(), c.size(), -1, false};
        tarn_sampler_apply(s, &arr);
        std::vector<tarn_token> out;
        for (size_t i = 0; i < arr.size; ++i) {
            if (arr.data[i].logit != -INFINITY) {
                out.push_back(arr.data[i].id);
            }
        }
        return out;
    }

    // Ids start at 0 and xa is the last one before the byte tokens, so its id plus one is the
    // count.
    static int32_t n_text_tokens() { return t_.xa + 1; }

    static ids t_;
    static sampling_model * model_;
    static sampling_model * suppressed_;
    static sampling_model * prefixed_;
};

ids Sampling::t_;
sampling_model * Sampling::model_ = nullptr;
sampling_model * Sampling::suppressed_ = nullptr;
sampling_model * Sampling::prefixed_ = nullptr;

// The type is a plain integer so that a test can pass a value outside the known kinds, such as 7.
// The token stays -1 for triggers given as text.
common_grammar_trigger trigger(int32_t type, const std::string & value, tarn_token token = -1) {
    common_grammar_trigger t;
    t.type = type;
    t.value = value;
    t.token = token;
    return t;
}

}   // namespace

// A row expects either a chain text or an exception message. Both mistakes are caught:
// construction that succeeds requires an empty error, and an exception nobody expected is compared
// with that empty text. In the chain text a leading question mark stands before a member that does
// nothing at its settings, such as top-k at 0.
TEST_F(Sampling, ConstructionTable) {
    struct row {
        const char * name;
        std::function<void(common_sampling_params &)> set;
        std::string chain;   // expected chain text, or
        std::string error;   // the exact exception message
        bool suppressed_model = false;
    };
    // Finite and above zero, yet expected to be refused like 0: its reciprocal overflows a float
    // to infinity.
    const float denormal = std::numeric_limits<float>::denorm_min();
    const std::string bad_penalty = "penalty_repeat must be finite and greater than 0";
    const tarn_token eos = t_.eos;
    const std::vector<row> rows = {
        {"defaults", [](common_sampling_params &) {},
         "logits -> ?penalties -> ?dry -> ?top-n-sigma -> top-k -> ?typical -> top-p -> min-p -> ?xtc -> temp-ext -> "
         "dist ",
         ""},
        {"empty order", [](common_sampling_params & p) { p.samplers.clear(); }, "logits -> dist ", ""},
        {"temperature last at 0, n_probs 0",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE};
             // A final temperature of 0 leaves a single possible winner, so the chain ends in
             // greedy instead of a random draw.
             p.temp = 0.0f;
         },
         "logits -> top-k -> temp-ext -> greedy ", ""},
        {"temperature last at 0, n_probs 5",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE};
             p.temp = 0.0f;
             // Asking for probabilities keeps the dist member at the end even at temperature 0.
             p.n_probs = 5;
         },
         "logits -> top-k -> temp-ext -> dist ", ""},
        {"temperature last at 0 with a dynamic range",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_TEMPERATURE};
             p.temp = 0.0f;
             // A dynamic range means the temperature need not stay at 0, so the random draw has to
             // remain.
             p.dynatemp_range = 0.5f;
         },
         "logits -> temp-ext -> dist ", ""},
        {"top_k 1 last",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_TEMPERATURE, COMMON_SAMPLER_TYPE_TOP_K};
             // A last top-k of 1 leaves one candidate, which makes greedy the fitting end whatever
             // the temperature.
             p.top_k = 1;
         },
         "logits -> temp-ext -> top-k -> greedy ", ""},
        {"adaptive_p mid-order",
         [](common_sampling_params & p) {
             // Although listed in the middle, adaptive-p is expected last, where it takes the
             // place of both dist and greedy.
             p.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_ADAPTIVE_P, COMMON_SAMPLER_TYPE_TEMPERATURE};
             p.temp = 0.0f;
         },
         "logits -> top-k -> temp-ext -> adaptive-p ", ""},
        {"mirostat 1", [](common_sampling_params & p) { p.mirostat = 1; }, "logits -> temp -> mirostat ", ""},
        {"mirostat 2",
         [](common_sampling_params & p) {
             // Mirostat ignores the configured order: only a temperature member stands before it.
             // At 1.0 that member changes nothing, hence its question mark.
             p.mirostat = 2;
             p.temp = 1.0f;
         },
         "logits -> ?temp -> mirostat-v2 ", ""},
        {"pass-throughs",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_TOP_K,     COMMON_SAMPLER_TYPE_TOP_P,       COMMON_SAMPLER_TYPE_MIN_P,
                           COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TEMPERATURE, COMMON_SAMPLER_TYPE_XTC,
                           COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_N_SIGMA, COMMON_SAMPLER_TYPE_DRY,
                           COMMON_SAMPLER_TYPE_INFILL};
             // From here on the values are the neutral ones: a top-k of 0, a top-p of 1, a min-p
             // of 0 and a temperature of 1 neither remove a candidate nor change a logit.
             p.top_k = 0;
             p.top_p = 1.0f;
             p.min_p = 0.0f;
             p.temp = 1.0f;
         },
         "logits -> ?top-k -> ?top-p -> ?min-p -> ?typical -> ?temp-ext -> ?xtc -> ?penalties -> ?top-n-sigma -> "
         "?dry -> infill -> dist ",
         ""},
        {"suppressed tokens give a leading logit bias", [](common_sampling_params & p) { p.samplers.clear(); },
         "logits -> logit-bias -> dist ", "", true},
        {"repeat_penalty 0", [](common_sampling_params & p) { p.penalty_repeat = 0.0f; }, "", bad_penalty},
        {"repeat_penalty -1", [](common_sampling_params & p) { p.penalty_repeat = -1.0f; }, "", bad_penalty},
        {"repeat_penalty NaN", [](common_sampling_params & p) { p.penalty_repeat = NAN; }, "", bad_penalty},
        {"repeat_penalty inf", [](common_sampling_params & p) { p.penalty_repeat = INFINITY; }, "", bad_penalty},
        {"repeat_penalty denormal", [denormal](common_sampling_params & p) { p.penalty_repeat = denormal; }, "",
         bad_penalty},
        {"frequency NaN", [](common_sampling_params & p) { p.penalty_freq = NAN; }, "", "penalty_freq must be finite"},
        {"presence -inf", [](common_sampling_params & p) { p.penalty_present = -INFINITY; }, "",
         "penalty_present must be finite"},
        {"-inf on an end-of-generation token without grammar",
         [eos](common_sampling_params & p) {
             p.samplers.clear();
             p.logit_bias = {{eos, -INFINITY}};
         },
         "logits -> logit-bias -> dist ", ""},
        {"-inf on an end-of-generation token with grammar",
         [eos](common_sampling_params & p) {
             // The same bias is accepted without a grammar. With one it is refused, because once
             // \"a\" has been written only the end of generation can follow, and the bias would
             // forbid that too.
             p.logit_bias = {{eos, -INFINITY}};
             p.grammar.text = "root ::= \"a\"";
         },
         "", "EOG tokens cannot be banned when a grammar is set"},
        {"%llguidance", [](common_sampling_params & p) { p.grammar.text = "%llguidance {}"; }, "",
         "failed to parse grammar: llguidance is not enabled"},
        {"unparsable grammar", [](common_sampling_params & p) { p.grammar.text = "root ::= ("; }, "",
         "failed to parse grammar"},
        {"trigger type 7",
         [](common_sampling_params & p) {
             p.grammar.text = "root ::= \"a\"";
             p.grammar_lazy = true;
             // The first trigger is valid, so the error has to come from the second one and name
             // its type.
             p.grammar_triggers = {trigger(COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "a"), trigger(7, "b")};
         },
         "", "unknown grammar trigger type: 7"},
        {"a pattern that does not compile is named by its trigger index",
         [](common_sampling_params & p) {
             p.grammar.text = "root ::= \"a\"";
             p.grammar_lazy = true;
             // The index in the message counts triggers of all kinds from 0, so the token trigger
             // is 0 and the bad pattern is 2, not 1. Offset 7 is the length of the pattern, where
             // the closing bracket was expected. The expected message does not quote the pattern
             // itself.
             p.grammar_triggers = {trigger(COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, "", 5),
                                   trigger(COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, "a"),
                                   trigger(COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, "secret(")};
         },
         "",
         "grammar trigger 2: invalid pattern (grammar: trigger pattern does not compile: missing closing "
         "parenthesis at offset 7)"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        common_sampling_params p;
        p.seed = 1;
        r.set(p);
        common_log_file quiet(1);
        try {
            gsmpl_ptr s = make(p, r.suppressed_model ? suppressed_ : model_);
            ASSERT_NE(s, nullptr);
            EXPECT_TRUE(r.error.empty());
            EXPECT_EQ(common_sampler_chain_str(s.get()), r.chain);
        } catch (const std::exception & e) {
            EXPECT_EQ(e.what(), r.error);
        }
    }
}

// Whether the pattern is written with no anchor, a leading one or a trailing one, it must match
// the whole text and nothing less. A search that ignored the start would find \"abc\" inside
// \"xabc\" and trigger there.
TEST_F(Sampling, FullPatternTriggersAreAnchoredAtBothEnds) {
    for (const char * value : {"abc", "^abc", "abc$"}) {
        SCOPED_TRACE(value);
        // Feeds the tokens one by one to a fresh lazy grammar and reports what it then allows.
        // Once triggered, the grammar has read \"abc\" and leaves only d; before that it allows
        // each text token.
        auto run = [&](const std::vector<tarn_token> & text) {
            common_sampling_params p;
            p.grammar.text = "root ::= \"abc\" [d]";
            p.grammar_lazy = true;
            p.grammar_triggers = {trigger(COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL, value)};
            gsmpl_ptr s = make(p);
            for (tarn_token t : text) {
                common_sampler_accept(s.get(), t, true);
            }
            return allowed_by(s->grmr);
        };
        // the whole text "abc" triggers (then only d may follow); "xabc" does not
        EXPECT_EQ(run({t_.a, t_.b, t_.c}), std::vector<tarn_token>{t_.d});
        EXPECT_EQ(run({t_.x, t_.a, t_.b, t_.c}).size(), (size_t) n_text_tokens());
    }
}

TEST_F(Sampling, BacktrackingPatternStaysFast) {
    // "(a+)+$" over a buffer of long runs of "a" broken by "x": without a step limit each search
    // backtracks exponentially; with one it gives up and counts as no match
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    // The token is 30 bytes long and ends in x, so the text never ends in a, the pattern can never
    // match at its end, and the search has to try the many ways of splitting a run of 29.
    const tarn_token run = s.add(std::string(29, 'a') + "x");
    sampling_model m(s);
    common_sampling_params p;
    p.grammar.text = "root ::= \"a\"";
    p.grammar_lazy = true;
    p.grammar_triggers = {trigger(COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, "(a+)+$")};
    gsmpl_ptr g = make(p, &m);
    // The bound is the step limit, seen in the log: a wall-clock check would fail on a busy
    // machine, and the speed itself is bench-grammar's business.
    tarn_log_capture log;
    for (int i = 0; i < 1024; ++i) {   // 30 KB of text
        common_sampler_accept(g.get(), run, true);
    }
    size_t limited = 0;
    for (const std::string & line : log.at_level(NABLA_LOG_LEVEL_DEBUG)) {
        // The comparison adds 1 for a line that equals the message exactly.
        limited += line == "grammar: trigger pattern search reached its step limit; counted as no match\n";
    }
    // Out of 1024 searches more than 900 must hit the limit; the margin allows for some that
    // finish without reaching it.
    EXPECT_GT(limited, 900u);
}

// Checks that the flag is cleared both in the caller's record and in the sampler's own copy. When
// grammar and budget are both present, only the grammar's warning is expected: the flag is already
// off by the time the budget would be considered.
TEST_F(Sampling, BackendSamplingIsClearedByGrammarOrBudget) {
    struct row {
        bool grammar, budget;
        std::vector<const char *> warnings;
    };
    const char * wg = "common_sampler_init: backend sampling is not compatible with grammar, disabling\n";
    const char * wb = "common_sampler_init: backend sampling is not compatible with reasoning budget, disabling\n";
    for (const row & r :
         std::vector<row>{{false, false, {}}, {true, false, {wg}}, {false, true, {wb}}, {true, true, {wg}}}) {
        common_sampling_params p;
        p.backend_sampling = true;
        if (r.grammar) {
            p.grammar.text = "root ::= [a-f]*";
        }
        if (r.budget) {
            p.reasoning_budget_start = {t_.think};
            // The start is one token sequence, while the end is a list of sequences, hence the
            // second pair of braces.
            p.reasoning_budget_end = {{t_.end_think}};
            p.reasoning_budget_tokens = 4;
        }
        common_log_file log(2);
        gsmpl_ptr s = make(p);
        EXPECT_EQ(p.backend_sampling, r.warnings.empty());
        EXPECT_EQ(s->sampling_params.backend_sampling, p.backend_sampling);
        EXPECT_EQ(s->grmr != nullptr, r.grammar);
        EXPECT_EQ(s->rbudget != nullptr, r.budget);
        // The total over both kinds of warning also catches a second one that the loop below would
        // not look for.
        EXPECT_EQ(log.count("backend sampling is not compatible"), r.warnings.size());
        for (const char * w : r.warnings) {
            EXPECT_EQ(log.count(w), 1u) << w;
        }
    }
}

// The table amounts to this rule: both a start and an end tag must be given, and there must be a
// reason for the budget, which is a limit of 0 or more, a lazy grammar, or reasoning control. A
// limit of 0 counts as a limit, whereas -1 means none.
TEST_F(Sampling, BudgetSamplerOnlyWhenAskedFor) {
    struct row {
        int32_t tokens;
        bool lazy, control, start, end;
        bool exists;
    };
    const std::vector<row> rows = {
        {-1, false, false, true, true, false}, {0, false, false, true, true, true},
        {-1, true, false, true, true, true},   {-1, false, true, true, true, true},
        {5, false, false, false, true, false}, {5, false, false, true, false, false},
    };
    for (const row & r : rows) {
        common_sampling_params p;
        p.reasoning_budget_tokens = r.tokens;
        p.reasoning_control = r.control;
        if (r.lazy) {
            p.grammar.text = "root ::= \"a\"";
            p.grammar_lazy = true;
            p.grammar_triggers = {trigger(COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, "", t_.end_think)};
        }
        if (r.start) {
            p.reasoning_budget_start = {t_.think};
        }
        if (r.end) {
            p.reasoning_budget_end = {{t_.end_think}};
        }
        gsmpl_ptr s = make(p);
        EXPECT_EQ(s->rbudget != nullptr, r.exists) << r.tokens << r.lazy << r.control << r.start << r.end;
        if (s->rbudget != nullptr && r.tokens < 0) {
            // no practical limit: a long section is still counting
            common_sampler_accept(s.get(), t_.think, true);
            for (int i = 0; i < 1000; ++i) {
                common_sampler_accept(s.get(), t_.a, true);
            }
            EXPECT_EQ(common_reasoning_budget_state(s->rbudget), REASONING_BUDGET_COUNTING);
            // Forcing works even when no limit was set: the section moves from counting to forcing
            // at once. Without a sampler the call just returns false, as the last line of the test
            // checks.
            EXPECT_TRUE(common_sampler_force_budget(s.get()));
            EXPECT_EQ(common_reasoning_budget_state(s->rbudget), REASONING_BUDGET_FORCING);
        }
    }
    EXPECT_FALSE(common_sampler_force_budget(nullptr));
}

// The first part uses the tokenizer with a space prefix and reads the log to see whether a prompt
// token was fed. The second part reads the grammar's state instead, to see which kinds of grammar
// received the prompt.
TEST_F(Sampling, PrefillDropsALeadingBlankAndFeedsOnlySchemaAndToolGrammars) {
    {
        // the prompt "x" tokenizes to " x" with a space prefix: that first token is dropped
        common_log_file log(5);
        common_sampling_params p;
        p.generation_prompt = "x";
        p.reasoning_budget_start = {t_.think};
        p.reasoning_budget_end = {{t_.end_think}};
        p.reasoning_budget_tokens = 3;
        gsmpl_ptr s = make(p, prefixed_);
        // This must be checked before the second sampler is made, because both write to the same
        // log. The prompt \" x\" has a blank of its own, so there at least one token has to be
        // fed.
        EXPECT_EQ(log.count("prefill token"), 0u) << log.text();
        p.generation_prompt = " x";
        gsmpl_ptr s2 = make(p, prefixed_);
        EXPECT_GE(log.count("prefill token"), 1u) << log.text();
    }
    struct row {
        int32_t type;
        bool lazy;
        bool fed;
    };
    const std::vector<row> rows = {
        {COMMON_GRAMMAR_TYPE_USER, false, false},      {COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT, false, true},
        {COMMON_GRAMMAR_TYPE_TOOL_CALLS, false, true}, {COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT, true, false},
        {COMMON_GRAMMAR_TYPE_TOOL_CALLS, true, false},
    };
    for (const row & r : rows) {
        common_sampling_params p;
        p.generation_prompt = "ab";
        p.grammar.type = r.type;
        // The two alternatives tell the cases apart. A grammar that was fed \"ab\" can go on only
        // with c or d; one that was not fed is still at its start and allows only a. A lazy
        // grammar without its trigger allows everything.
        p.grammar.text = "root ::= \"ab\" [c-d] | \"a\" [e-f]";
        p.grammar_lazy = r.lazy;
        if (r.lazy) {
            p.grammar_triggers = {trigger(COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, "", t_.y)};
        }
        gsmpl_ptr s = make(p);
        std::vector<tarn_token> want = {t_.a};
        if (r.fed) {
            want = {t_.c, t_.d};
        } else if (r.lazy) {
            want.clear();   // untriggered: nothing is masked
        }
        const std::vector<tarn_token> got = allowed_by(s->grmr);
        if (want.empty()) {
            EXPECT_EQ(got.size(), (size_t) n_text_tokens()) << r.type << r.lazy;
        } else {
            EXPECT_EQ(got, want) << r.type << r.lazy;
        }
    }
}

// A schema or tool grammar starts with the generation prompt as the template wrote it. A
// tokenizer with a space prefix spells that prompt otherwise: the first token carries a space the
// prompt lacks, and a word after a special token gets one too. The grammar still starts, and
// what it allows next is what follows the prompt.
TEST_F(Sampling, SchemaGrammarTakesTheGenerationPromptAsWritten) {
    struct row {
        const char * name;
        std::string prompt;
    };
    const std::vector<row> rows = {
        {"a space prefix on the first word", "xa"},
        {"a space written after a special token", "<think>xa"},
        {"text, a special token and text", "a<think>xa"},
        {"a line break after a special token", "<think>\nxa"},
    };
    // The model without a space prefix is the baseline, and both must allow the same next tokens.
    for (const sampling_model * m : {model_, prefixed_}) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(r.name) + (m == prefixed_ ? ", space prefix" : ""));
            common_sampling_params p;
            p.generation_prompt = r.prompt;
            p.grammar.type = COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT;
            // Dumping the prompt as a JSON string quotes it and escapes the line break, which
            // gives a literal the grammar parser can read. The literal then holds exactly the
            // prompt's text, without any space the tokenizer would add.
            p.grammar.text = "root ::= " + common_json(r.prompt).dump() + " [b-c]";
            gsmpl_ptr s;
            ASSERT_NO_THROW(s = make(p, m));
            EXPECT_EQ(allowed_by(s->grmr), (std::vector<tarn_token>{t_.b, t_.c}));
        }
    }
}

// The grammar wants b while the prompt starts with a, so construction must fail. The exception
// gives only the prompt's length, the ordinary log its first 80 bytes, and the full prompt appears
// at the debug level alone.
TEST_F(Sampling, RejectedPrefillIsLoggedShortAndThrown) {
    // The marker starts at byte 100, beyond the 80 that may be logged, so finding it would mean
    // the text was not cut. The length is 100 + 6 = 106 bytes.
    const std::string prompt = std::string(100, 'a') + "SECRET";
    common_sampling_params p;
    p.generation_prompt = prompt;
    p.grammar.type = COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT;
    p.grammar.text = "root ::= \"b\"";
    common_log_file log(1);
    try {
        make(p);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception & e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("error initializing grammar sampler"), std::string::npos) << what;
        EXPECT_NE(what.find("(106 bytes)"), std::string::npos) << what;
        EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("rejects the generation prompt (106 bytes): '" + std::string(80, 'a') + "...'"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos);

    common_log_file debug(5);
    EXPECT_THROW(make(p), std::runtime_error);
    EXPECT_NE(debug.text().find(prompt), std::string::npos);
}

// Starts with the null cases, which must do nothing. Then a clone must own a grammar and a chain
// of its own, since each sampler frees what it holds, while its random state equals the source's.
TEST_F(Sampling, CloneCopyStateResetAndFree) {
    common_sampler_free(nullptr);
    common_sampler_reset(nullptr);
    EXPECT_EQ(common_sampler_get_chain(nullptr), nullptr);
    common_sampler_copy_state(nullptr, nullptr);

    common_sampling_params p;
    p.seed = 7;
    p.samplers.clear();
    p.grammar.text = "root ::= [a-f]*";
    gsmpl_ptr s = make(p);
    EXPECT_EQ(common_sampler_get_chain(s.get()), s->chain);
    common_sampler_accept(s.get(), t_.a, true);
    gsmpl_ptr c(common_sampler_clone(s.get()));
    EXPECT_NE(c->grmr, s->grmr);
    EXPECT_NE(c->chain, s->chain);
    EXPECT_EQ(c->verify_rng, s->verify_rng);
    EXPECT_EQ(common_sampler_chain_str(c.get()), common_sampler_chain_str(s.get()));
    // the verification generator is seeded from the chain's seed
    std::mt19937 want(7u ^ 0x9e3779b9u);
    // The token accepted above has not moved this generator, or its state would differ from a
    // freshly seeded one.
    EXPECT_EQ(s->verify_rng, want);
    // Source and destination are the same object here, which must leave the state intact.
    common_sampler_copy_state(c.get(), c.get());
    common_sampler_copy_state(s.get(), c.get());
    EXPECT_EQ(c->verify_rng, s->verify_rng);

    common_sampling_params np;
    gsmpl_ptr plain = make(np);
    EXPECT_EQ(plain->grmr, nullptr);
    EXPECT_EQ(plain->rbudget, nullptr);
    // State can be copied only between samplers that both have a grammar or both lack one. Here
    // the source has one and the destination does not, so the call aborts.
    EXPECT_DEATH(common_sampler_copy_state(s.get(), plain.get()),
                 "NABLA_ASSERT\\(\\(src->grmr == nullptr\\) == \\(dst->grmr == nullptr\\)\\) failed");
}

// Output i belongs to the i-th decoded token, so the greedy choices at outputs 0, 1 and 2 are b, c
// and d. Three samplers follow: greedy through a penalty, plain greedy, and a random draw, each
// leaving a different candidate list behind.
TEST_F(Sampling, SampleAcceptAndCandidates) {
    auto ctx = model_->context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {t_.a, t_.b, t_.c}), 0);

    common_sampling_params p;
    p.seed = 3;
    p.samplers = {COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_K};
    p.top_k = 1;
    p.penalty_repeat = 1.5f;   // nothing accepted yet: no logit changes, but the row is built
    gsmpl_ptr s = make(p);
    // The check of the whole row below holds only on this path; a sampler that takes its argmax
    // straight from the logits leaves one candidate.
    ASSERT_FALSE(s->argmax_on_logits);
    // greedy: the letter after the input token
    EXPECT_EQ(common_sampler_sample(s.get(), ctx.get(), 0), t_.b);
    {
        // a greedy draw through its penalties leaves the whole row as its candidates, in id order
        const tarn_candidate_array * row = common_sampler_get_candidates(s.get(), false);
        const float * logits = tarn_get_logits_ith(ctx.get(), 0);
        const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(ctx.get())));
        ASSERT_EQ(row->size, (size_t) n_vocab);
        EXPECT_NE(n_vocab % 8, 0) << "the row's tail after whole groups of eight goes untested";
        for (int32_t i = 0; i < n_vocab; ++i) {
            ASSERT_EQ(row->data[i].id, i);
            ASSERT_EQ(row->data[i].logit, logits[i]) << "token " << i;
            // A greedy choice needs no softmax, so the probabilities stay at zero.
            ASSERT_EQ(row->data[i].prob, 0.0f) << "token " << i;
        }
    }
    EXPECT_EQ(common_sampler_sample(s.get(), ctx.get(), 2), t_.d);
    // Index -1 means the last output, here the same as output 2.
    EXPECT_EQ(common_sampler_sample(s.get(), ctx.get(), -1), t_.d);

    // a plain greedy draw reads the logits row and leaves its winner as the only candidate
    common_sampling_params g;
    g.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
    g.top_k = 1;
    gsmpl_ptr gs = make(g);
    ASSERT_TRUE(gs->argmax_on_logits);
    EXPECT_EQ(common_sampler_sample(gs.get(), ctx.get(), 1), t_.c);
    {
        const tarn_candidate_array * row = common_sampler_get_candidates(gs.get(), true);
        ASSERT_EQ(row->size, 1u);
        EXPECT_EQ(row->selected, 0);
        EXPECT_EQ(row->data[0].id, t_.c);
        EXPECT_EQ(row->data[0].logit, tarn_get_logits_ith(ctx.get(), 1)[t_.c]);
    }

    common_sampling_params dp;
    dp.seed = 3;
    dp.samplers.clear();
    gsmpl_ptr d = make(dp);
    const tarn_token tok = common_sampler_sample(d.get(), ctx.get(), 1);
    tarn_candidate_array * cur = common_sampler_get_candidates(d.get(), false);
    ASSERT_GE(cur->selected, 0);
    EXPECT_EQ(cur->data[cur->selected].id, tok);
    EXPECT_FALSE(cur->sorted);
    // Asking for a sorted list reorders the candidates in place, so the selected index has to move
    // along with its token. The check after it would fail if the old index were kept.
    cur = common_sampler_get_candidates(d.get(), true);
    EXPECT_TRUE(cur->sorted);
    EXPECT_EQ(cur->data[cur->selected].id, tok);
    EXPECT_EQ(cur->data[0].id, t_.c);
    for (size_t i = 1; i < cur->size; ++i) {
        EXPECT_GE(cur->data[i - 1].prob, cur->data[i].prob);
    }
}

// At temperature 0 a chain whose filters all keep the best candidate is replaced by its
// logit-changing prefix and an argmax: the streams must be the ones the whole chain gives.
TEST_F(Sampling, GreedyChainShortcutMatchesTheWholeChain) {
    // Two contexts decode the same tokens, one with the plain model and one with the model that
    // suppresses x and y, so each row of the table can pick either.
    auto ctx = model_->context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {t_.a, t_.c, t_.e}), 0);
    auto sup_ctx = suppressed_->context();
    ASSERT_NE(sup_ctx, nullptr);
    ASSERT_EQ(sampling_decode(sup_ctx.get(), {t_.a, t_.c, t_.e}), 0);

    struct row {
        const char * name;
        std::function<void(common_sampling_params &)> set;
        int32_t prefix;   // expected n_argmax_prefix, -1 for the whole chain
        bool suppressed;
        std::string grammar;
        bool on_logits;   // the argmax runs on the logits row (the prefix only adds biases)
        row(const char * n, std::function<void(common_sampling_params &)> s, int32_t pre, bool sup = false,
            std::string g = "", bool logits = false) :
            name(n),
            set(std::move(s)), prefix(pre), suppressed(sup), grammar(std::move(g)), on_logits(logits) {}
    };
    // The prefix counts members from the front of the chain. Penalties and dry give 2 in the
    // default order, and a bias member in front, whether from the parameters or from suppressed
    // tokens, makes it 3. A row with -1 expects the whole chain to run.
    const std::vector<row> rows = {
        {"default order", [](common_sampling_params &) {}, 2, false, "", true},
        {"logit bias",
         [](common_sampling_params & p) {
             // After input a, b has the top logit 4.0 but is banned, and d wins with 1.75 + 2.5 =
             // 4.25. After input e, d also passes f, 4.25 to 4.0.
             p.logit_bias = {{t_.d, 2.5f}, {t_.b, -INFINITY}};
         },
         3, false, "", true},
        // the raw winner after "a" is the biased "b": the chain decides
        {"logit bias on the row's own winner",
         [](common_sampling_params & p) {
             // After input a, b falls from 4.0 to 2.0 while e rises from 2.0 to 2.5, which also
             // passes f at 2.25.
             p.logit_bias = {{t_.b, -2.0f}, {t_.e, 0.5f}};
         },
         3, false, "", true},
        {"a token biased twice",
         [](common_sampling_params & p) {
             // Both entries count: after input a, d reaches 1.75 + 2.0 + 0.5 = 4.25 and beats b at
             // 4.0, which the first entry alone, at 3.75, would not do. The table expects this
             // case to keep the prefix but not to read the logits row directly.
             p.logit_bias = {{t_.d, 2.0f}, {t_.d, 0.5f}};
         },
         3},
        {"grammar checks the logits choice", [](common_sampling_params &) {}, 2, false, "root ::= [b-e]*", true},
        {"repeat and presence penalties",
         [](common_sampling_params & p) {
             p.penalty_repeat = 1.6f;
             p.penalty_present = 0.7f;
             p.penalty_last_n = 8;
         },
         2},
        {"dry",
         [](common_sampling_params & p) {
             p.dry_multiplier = 1.7f;   // penalties that tie no two logits of the model
             p.dry_allowed_length = 1;
         },
         2},
        {"suppressed tokens", [](common_sampling_params &) {}, 3, true, "", true},
        {"grammar checks the choice", [](common_sampling_params & p) { p.penalty_repeat = 1.6f; }, 2, false,
         "root ::= [b-e]*"},
        {"top-k 1 last",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TOP_K};
             p.top_k = 1;
             p.penalty_repeat = 1.6f;
         },
         1},
        {"disabled typical and xtc",
         [](common_sampling_params & p) {
             p.typ_p = 1.0f;
             p.xtc_probability = 0.5f;
             // At most one candidate can have a probability of 0.6 or more, and xtc needs two
             // above its threshold before it removes one, so it never acts here.
             p.xtc_threshold = 0.6f;
         },
         2, false, "", true},
        // the whole chain: the winner can be removed or the penalty sees a filtered set
        {"typical-p", [](common_sampling_params & p) { p.typ_p = 0.3f; }, -1},
        {"active xtc",
         [](common_sampling_params & p) {
             p.xtc_probability = 1.0f;
             // With a threshold this low and a probability of 1, xtc does remove top candidates,
             // so an argmax would return a token the chain has dropped.
             p.xtc_threshold = 0.05f;
         },
         -1},
        {"penalty after top-k",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_TEMPERATURE};
             p.penalty_repeat = 1.6f;
         },
         -1},
        {"temperature above 0", [](common_sampling_params & p) { p.temp = 0.5f; }, -1},
        {"dynamic temperature", [](common_sampling_params & p) { p.dynatemp_range = 0.5f; }, -1},
        {"probabilities asked for", [](common_sampling_params & p) { p.n_probs = 2; }, -1},
        {"mirostat", [](common_sampling_params & p) { p.mirostat = 2; }, -1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        common_sampling_params p;
        p.seed = 5;
        p.temp = 0.0f;
        p.grammar.text = r.grammar;
        r.set(p);
        const sampling_model * m = r.suppressed ? suppressed_ : model_;
        tarn_context * c = r.suppressed ? sup_ctx.get() : ctx.get();
        gsmpl_ptr fast = make(p, m);
        common_sampling_params q = p;
        gsmpl_ptr whole = make(q, m);
        EXPECT_EQ(fast->n_argmax_prefix, r.prefix);
        EXPECT_EQ(fast->argmax_on_logits, r.on_logits);
        // Turning both fields off makes this sampler run its full chain, which provides the
        // reference stream. The parameters are otherwise identical, seed included.
        whole->n_argmax_prefix = -1;
        whole->argmax_on_logits = false;
        gsmpl_ptr fast_clone(common_sampler_clone(fast.get()));
        // A clone that lost these fields would still pick the right tokens, only by the slower
        // path, so they are checked directly.
        EXPECT_EQ(fast_clone->n_argmax_prefix, r.prefix);
        EXPECT_EQ(fast_clone->argmax_on_logits, r.on_logits);
        for (int i = 0; i < 24; ++i) {
            const int32_t row_i = (i * 7) % 3;
            const tarn_token a = common_sampler_sample(fast.get(), c, row_i);
            const tarn_token b = common_sampler_sample(whole.get(), c, row_i);
            ASSERT_EQ(a, b) << "step " << i;
            const tarn_candidate_array * cur = common_sampler_get_candidates(fast.get(), false);
            ASSERT_GE(cur->selected, 0);
            EXPECT_EQ(cur->data[cur->selected].id, a);
            // Each sampler is fed its own choice, so the penalty and dry histories grow and later
            // steps compare the shortcut under changed logits. After input e the best letter f
            // lies outside [b-e], which makes the grammar rows look for another token.
            common_sampler_accept(fast.get(), a, true);
            common_sampler_accept(whole.get(), b, true);
        }
    }
}

// A chain whose first working member is top-k takes the k best straight from the logits row: on a
// vocabulary of 1,000 with rows full of ties (a few dozen distinct values), every setting and seed
// must give the streams the whole chain gives, and the shortcut must stand aside where it cannot.
TEST_F(Sampling, TopKShortcutMatchesTheWholeChain) {
    sampling_model_spec spec;
    spec.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    spec.eos = spec.add("</s>", SAMPLING_TOKEN_CONTROL);
    // Fills the vocabulary up to id 999, with names that match the ids from w2 on. No token spells
    // w1 itself, so the grammar row below has to begin with one of w10 to w19 or w100 to w199.
    for (int i = (int) spec.tokens.size(); i < 1000; ++i) {
        spec.add("w" + std::to_string(i));
    }
    spec.logit = [](int32_t v, int32_t in) {
        // Unsigned arithmetic wraps by definition, so this mix of token and input gives the same
        // logits on each run. The values run from -6.0 to 47 * 0.25 - 6.0 = 5.75 in steps of 0.25.
        uint32_t h = (uint32_t) v * 2654435761u ^ (uint32_t) in * 40503u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return (float) (h % 48) * 0.25f - 6.0f;   // 48 values: ties everywhere, also at every cut
    };
    sampling_model wide(spec);
    auto ctx = wide.context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {5, 77, 300, 999}), 0);

    struct row {
        const char * name;
        std::function<void(common_sampling_params &)> set;
        bool shortcut;   // whether the top-k member is taken from the logits row
        std::string grammar = "";
    };
    const std::vector<row> rows = {
        {"default chain", [](common_sampling_params &) {}, true},
        {"top-k 1", [](common_sampling_params & p) { p.top_k = 1; }, true},
        {"top-k 125, hot",
         [](common_sampling_params & p) {
             p.top_k = 125;
             // High temperature with top-p and min-p switched off keeps all 125 candidates within
             // reach of the draw, so a wrong member or a wrong order among ties would soon show in
             // the stream.
             p.temp = 3.0f;
             p.top_p = 1.0f;
             p.min_p = 0.0f;
         },
         true},
        {"top-p and min-p tight",
         [](common_sampling_params & p) {
             p.top_p = 0.3f;
             p.min_p = 0.4f;
         },
         true},
        {"typical and xtc after top-k",
         [](common_sampling_params & p) {
             p.typ_p = 0.5f;
             p.xtc_probability = 0.7f;
             p.xtc_threshold = 0.05f;
         },
         true},
        {"dynamic temperature", [](common_sampling_params & p) { p.dynatemp_range = 0.6f; }, true},
        {"top-k before top-n-sigma",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TOP_N_SIGMA, COMMON_SAMPLER_TYPE_TEMPERATURE};
             p.top_n_sigma = 1.0f;
         },
         true},
        {"grammar checks the choice", [](common_sampling_params &) {}, true, "root ::= \"w1\" [0-9]*"},
        // the whole chain: something changes logits first, or top-k keeps too much of the row
        {"repeat penalty first", [](common_sampling_params & p) { p.penalty_repeat = 1.3f; }, false},
        {"logit bias first",
         [](common_sampling_params & p) {
             // A bias changes the row before top-k sees it, so the k best of the raw logits need
             // not be the right ones.
             p.logit_bias = {{42, 1.5f}};
         },
         false},
        {"top-k 126", [](common_sampling_params & p) { p.top_k = 126; }, false},
        {"top-k off", [](common_sampling_params & p) { p.top_k = 0; }, false},
        {"top-p first",
         [](common_sampling_params & p) {
             p.samplers = {COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE};
         },
         false},
        {"probabilities asked for", [](common_sampling_params & p) { p.n_probs = 3; }, false},
        {"greedy", [](common_sampling_params & p) { p.temp = 0.0f; }, false},
    };
    for (const row & r : rows) {
        for (uint32_t seed : {1u, 42u, 977u}) {
            SCOPED_TRACE(std::string(r.name) + ", seed " + std::to_string(seed));
            common_sampling_params p;
            p.seed = seed;
            p.grammar.text = r.grammar;
            r.set(p);
            common_sampling_params q = p;
            gsmpl_ptr fast(common_sampler_init(wide.get(), p));
            gsmpl_ptr whole(common_sampler_init(wide.get(), q));
            ASSERT_NE(fast, nullptr);
            EXPECT_EQ(fast->top_k_member >= 0, r.shortcut);
            // A negative member index switches the shortcut off, so this sampler gives the
            // reference.
            whole->top_k_member = -1;
            gsmpl_ptr fast_clone(common_sampler_clone(fast.get()));
            EXPECT_EQ(fast_clone->top_k_member, fast->top_k_member);
            for (int i = 0; i < 40; ++i) {
                const int32_t row_i = (i * 3) % 4;
                const tarn_token a = common_sampler_sample(fast.get(), ctx.get(), row_i);
                const tarn_token b = common_sampler_sample(whole.get(), ctx.get(), row_i);
                ASSERT_EQ(a, b) << "step " << i;
                const tarn_candidate_array * fc = common_sampler_get_candidates(fast.get(), false);
                const tarn_candidate_array * wc = common_sampler_get_candidates(whole.get(), false);
                // Equal tokens are not enough: the candidates must agree in number, order and
                // exact probability. With so many ties, a different order among equal logits would
                // change which token a later random draw lands on.
                ASSERT_EQ(fc->size, wc->size) << "step " << i;
                ASSERT_EQ(fc->selected, wc->selected) << "step " << i;
                for (size_t j = 0; j < fc->size; ++j) {
                    ASSERT_EQ(fc->data[j].id, wc->data[j].id) << "step " << i << ", place " << j;
                    ASSERT_EQ(fc->data[j].prob, wc->data[j].prob) << "step " << i << ", place " << j;
                }
                common_sampler_accept(fast.get(), a, true);
                common_sampler_accept(whole.get(), b, true);
            }
        }
    }
}

// The greedy shortcut's argmax against a plain walk that keeps the first strictly higher logit,
// on rows shaped with biases: ties inside a group of eight, across groups and in the tail, NaN
// (an infinite bias and its negative) at the best token and at token 0, rows of -inf.
TEST_F(Sampling, GreedyArgmaxTakesTheFirstHighestAndNeverANaN) {
    auto ctx = model_->context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {t_.a}), 0);
    const int32_t n = tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(ctx.get())));
    // At least two whole groups of eight and, with the next check, a tail, so that the tie rows
    // can place their tokens in each part.
    ASSERT_GE(n, 17);
    ASSERT_NE(n % 8, 0);
    const float * logits = tarn_get_logits_ith(ctx.get(), 0);
    const std::vector<float> plain(logits, logits + n);
    // The strict comparison keeps the first of equal logits. A comparison with NaN is false, so a
    // later NaN is never taken, but a NaN at token 0 stays, because nothing compares higher than
    // it.
    auto walk = [](const std::vector<float> & row) {
        int32_t best = 0;
        for (int32_t i = 1; i < (int32_t) row.size(); ++i) {
            if (row[i] > row[best]) {
                best = i;
            }
        }
        return best;
    };
    const int32_t top = walk(plain);
    // Neighbouring floats near 1e30 are about 7.6e22 apart, so adding a logit of this model
    // changes nothing and two such sums are exactly equal. The 1e25 added in one row is well above
    // that spacing and does break the tie.
    const float big = 1e30f;   // swallows any logit of the model: equal biases tie
    // Adding plus and then minus infinity to a logit gives NaN, which no single bias here could
    // do.
    auto nan_at = [](tarn_token t) { return std::vector<common_logit_bias_entry>{{t, INFINITY}, {t, -INFINITY}}; };
    // Biases each token not in keep. Called twice with opposite infinities and joined, it turns
    // the whole row into NaN apart from the tokens kept.
    auto all_but = [n](std::vector<tarn_token> keep, float bias) {
        std::vector<common_logit_bias_entry> out;
        for (tarn_token v = 0; v < n; ++v) {
            if (std::find(keep.begin(), keep.end(), v) == keep.end()) {
                out.push_back({v, bias});
            }
        }
        return out;
    };
    auto join = [](std::vector<common_logit_bias_entry> a, const std::vector<common_logit_bias_entry> & b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct row {
        const char * name;
        std::vector<common_logit_bias_entry> bias;
        int32_t expected;   // -1: whatever the walk gives
    };
    // In the row with NaN beside a tie, token 4 becomes NaN and its further bias cannot undo that,
    // so 12 wins as the first of 12 and 13. In the last row token 0 is -inf and token 6 finite;
    // the NaNs between are passed over and 6 wins. With the whole row at -inf nothing is strictly
    // higher, so token 0 stays.
    const std::vector<row> rows = {
        {"no bias", {}, top},
        {"tie in one group", {{11, big}, {3, big}}, 3},
        {"tie of the first and last lane", {{15, big}, {8, big}}, 8},
        {"tie across groups", {{9, big}, {2, big}}, 2},
        {"tie in the tail", {{n - 1, big}, {n - 2, big}}, n - 2},
        {"tail below a group", {{n - 1, big}, {5, big + 1e25f}}, 5},
        {"NaN at the best token", nan_at(top), -1},
        {"NaN beside a tie", join(nan_at(4), {{12, big}, {4, big}, {13, big}}), 12},
        {"NaN at token 0 is kept", join(nan_at(0), {{5, big}}), 0},
        {"every logit -inf", all_but({}, -INFINITY), 0},
        {"one finite logit in the tail", all_but({n - 1}, -INFINITY), n - 1},
        {"NaN everywhere but tokens 0 (-inf) and 6",
         join(join(all_but({0, 6}, INFINITY), all_but({0, 6}, -INFINITY)), {{0, -INFINITY}}), 6},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<float> biased = plain;
        for (const common_logit_bias_entry & b : r.bias) {
            // Entries for one token add up in list order, which the NaN rows depend on.
            biased[(size_t) b.token] += b.bias;
        }
        const int32_t want = r.expected >= 0 ? r.expected : walk(biased);
        // Tests the table itself first, so that a wrong expectation is not mistaken for a wrong
        // sampler.
        EXPECT_EQ(walk(biased), want) << "the table's expectation";
        common_sampling_params p;
        p.seed = 2;
        p.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
        p.top_k = 1;
        p.logit_bias = r.bias;
        gsmpl_ptr s = make(p);
        ASSERT_GE(s->n_argmax_prefix, 0) << "the greedy shortcut is not taken";
        EXPECT_EQ(common_sampler_sample(s.get(), ctx.get(), 0), want);
        const tarn_candidate_array * cur = common_sampler_get_candidates(s.get(), false);
        ASSERT_GE(cur->selected, 0);
        EXPECT_EQ(cur->data[cur->selected].id, want);
    }
}

TEST_F(Sampling, GrammarCheckKeepsTheStreamOrFindsAnAllowedToken) {
    auto ctx = model_->context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {t_.a, t_.c}), 0);

    // Returns 40 tokens sampled in turn from outputs 0 and 1 with a fixed seed. The flag decides
    // whether the grammar masks the row before the chain runs or only checks the chain's choice.
    auto stream = [&](const std::string & grammar, bool before) {
        common_sampling_params p;
        p.seed = 11;
        p.grammar.text = grammar;
        gsmpl_ptr s = make(p);
        std::vector<tarn_token> out;
        for (int i = 0; i < 40; ++i) {
            const tarn_token t = common_sampler_sample(s.get(), ctx.get(), i % 2, before);
            common_sampler_accept(s.get(), t, true);
            out.push_back(t);
        }
        return out;
    };
    const std::vector<tarn_token> free_run = stream("", false);
    std::set<tarn_token> seen(free_run.begin(), free_run.end());
    // The comparisons that follow prove something only if the free stream varies, so it must hold
    // at least three different tokens.
    EXPECT_GT(seen.size(), 2u);
    // a grammar that allows every letter leaves the seeded stream as it was
    EXPECT_EQ(stream("root ::= [a-f]*", false), free_run);
    // one that allows a single letter yields it, checked or applied first
    for (bool before : {false, true}) {
        // The favourites here are b and d, both forbidden, so checking afterwards must reject the
        // choice and find e. The star would also permit the end of generation, but its logit is
        // -30 against 2.0 for e.
        for (tarn_token t : stream("root ::= \"e\"*", before)) {
            EXPECT_EQ(t, t_.e);
        }
    }
}

// The prompt's start tag opens the section during construction, so counting begins before the
// first sample. The budget moves on when a token is accepted, not when it is sampled: the third
// accept turns counting into forcing, and accepting the last forced token ends it.
TEST_F(Sampling, ReasoningBudgetThroughTheWrapper) {
    auto ctx = model_->context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {t_.a}), 0);

    // budget 3 with a prompt that ends with the start tag: three free samples, the fourth forced
    common_sampling_params p;
    p.seed = 5;
    p.generation_prompt = "<think>";
    p.reasoning_budget_start = {t_.think};
    p.reasoning_budget_end = {{t_.end_think}};
    p.reasoning_budget_forced = {t_.x, t_.end_think};
    p.reasoning_budget_tokens = 3;
    gsmpl_ptr s = make(p);
    EXPECT_EQ(common_reasoning_budget_state(s->rbudget), REASONING_BUDGET_COUNTING);
    for (int i = 0; i < 3; ++i) {
        const tarn_token t = common_sampler_sample(s.get(), ctx.get(), 0);
        EXPECT_TRUE(t >= t_.a && t <= t_.f) << t;
        common_sampler_accept(s.get(), t, true);
    }
    EXPECT_EQ(common_reasoning_budget_state(s->rbudget), REASONING_BUDGET_FORCING);
    // The model gives both tokens a logit of -30, so they can appear only because the budget
    // forces them, and they must come in the order given.
    for (tarn_token want : {t_.x, t_.end_think}) {
        const tarn_token t = common_sampler_sample(s.get(), ctx.get(), 0);
        EXPECT_EQ(t, want);
        common_sampler_accept(s.get(), t, true);
    }
    EXPECT_EQ(common_reasoning_budget_state(s->rbudget), REASONING_BUDGET_DONE);

    // prompt tokens (feed_grammar off) do not reach the budget
    gsmpl_ptr q = make(p);
    for (int i = 0; i < 5; ++i) {
        // Five tokens are more than the budget of three, so the state would be forcing had they
        // been counted.
        common_sampler_accept(q.get(), t_.a, false);
    }
    EXPECT_EQ(common_reasoning_budget_state(q->rbudget), REASONING_BUDGET_COUNTING);
}

TEST_F(Sampling, LazyGrammarSleepsWhileReasoningAndSeesTheEndTag) {
    common_sampling_params p;
    p.seed = 5;
    p.generation_prompt = "<think>";
    p.reasoning_budget_start = {t_.think};
    p.reasoning_budget_end = {{t_.end_think}};
    p.reasoning_budget_forced = {t_.end_think};
    // The grammar reads the triggering token too, so the first alternative begins with the end tag
    // itself. The second would take over if a letter a from the reasoning reached the grammar, and
    // then only b could follow, which differs from both results checked below.
    p.grammar.text = "root ::= \"</think>\" [b-c] | \"a\" \"b\"";
    p.grammar_lazy = true;
    p.grammar_triggers = {trigger(COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, "", t_.end_think),
                          trigger(COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, "a")};
    gsmpl_ptr s = make(p);
    ASSERT_NE(s->rbudget, nullptr);
    const size_t n_vocab = (size_t) n_text_tokens();
    EXPECT_EQ(common_reasoning_budget_state(s->rbudget), REASONING_BUDGET_COUNTING);

    auto ctx = model_->context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {t_.e}), 0);
    // counting: "a" would trigger the grammar, but the grammar is not fed
    for (int i = 0; i < 3; ++i) {
        common_sampler_accept(s.get(), t_.a, true);
        // The sampled token is only inspected; what the samplers accept in this loop is a, the
        // text that matches the pattern trigger.
        const tarn_token t = common_sampler_sample(s.get(), ctx.get(), 0);   // free: the grammar sleeps
        EXPECT_TRUE(t >= t_.a && t <= t_.f) << t;
    }
    EXPECT_EQ(allowed_by(s->grmr).size(), n_vocab);
    // the end tag closes the section; the grammar gets the tag and only b or c may follow
    common_sampler_accept(s.get(), t_.end_think, true);
    EXPECT_EQ(common_reasoning_budget_state(s->rbudget), REASONING_BUDGET_DONE);
    EXPECT_EQ(allowed_by(s->grmr), (std::vector<tarn_token>{t_.b, t_.c}));
    const tarn_token t = common_sampler_sample(s.get(), ctx.get(), 0);
    EXPECT_TRUE(t == t_.b || t == t_.c) << t;
    common_sampler_accept(s.get(), t, true);
}

TEST_F(Sampling, BackendResultsAreUsedAsTheyAre) {
    auto ctx = model_->context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {t_.a, t_.b}), 0);
    // what a device-side chain leaves behind: output 0 reduced to three candidates with
    // probabilities and a chosen token; output 1 reduced to two candidates with logits only
    const size_t n_vocab = (size_t) tarn_vocab_n_tokens(model_->vocab());
    // The buffers hold one stretch of n_vocab entries per output, so output 1 starts at index
    // n_vocab however few entries of output 0 are in use. The counts tell how many are valid.
    std::vector<float> probs(2 * n_vocab, 0.0f);
    std::vector<float> logits(2 * n_vocab, 0.0f);
    std::vector<tarn_token> cands(2 * n_vocab, 0);
    // The value -1 says that the backend chose no token for output 1.
    std::vector<tarn_token> sampled = {t_.e, -1};
    const tarn_token row0[] = {t_.c, t_.e, t_.a};
    const float p0[] = {0.2f, 0.7f, 0.1f};
    for (size_t i = 0; i < 3; ++i) {
        cands[i] = row0[i];
        probs[i] = p0[i];
        logits[i] = std::log(p0[i]);
    }
    cands[n_vocab] = t_.b;
    cands[n_vocab + 1] = t_.d;
    logits[n_vocab] = 1.0f;
    logits[n_vocab + 1] = 2.0f;
    // A reference into the context itself: the buffers below point to the local vectors, which
    // must stay alive and unmoved while samples are taken.
    tarn_sampling_buffers & sb = ctx->sampling;
    sb.probs = {probs.data(), probs.size()};
    sb.logits = {logits.data(), logits.size()};
    sb.candidates = {cands.data(), cands.size()};
    sb.sampled = {sampled.data(), sampled.size()};
    sb.probs_count = {3, 0};
    sb.logits_count = {3, 2};
    sb.candidates_count = {3, 2};

    common_sampling_params p;
    p.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
    p.top_k = 1;
    gsmpl_ptr s = make(p);
    // the backend's choice is returned without running the chain; the selection points at it
    EXPECT_EQ(common_sampler_sample(s.get(), ctx.get(), 0), t_.e);
    const tarn_candidate_array * cur = common_sampler_get_candidates(s.get(), false);
    ASSERT_EQ(cur->size, 3u);
    // The index is the place of e in the reduced row c, e, a, not its token id.
    EXPECT_EQ(cur->selected, 1);
    EXPECT_EQ(cur->data[2].id, t_.a);
    EXPECT_FLOAT_EQ(cur->data[2].prob, 0.1f);
    // no backend choice: the host chain runs over the two reduced candidates (the full row's
    // greedy choice after "b" would be "c")
    EXPECT_EQ(common_sampler_sample(s.get(), ctx.get(), 1), t_.d);

    // a grammar or a budget cannot work on a backend's choice
    common_sampling_params gp = p;
    gp.grammar.text = "root ::= [a-f]*";
    gsmpl_ptr g = make(gp);
    // Construction succeeds because the parameters never asked for backend sampling. The conflict
    // shows only when sampling meets a token the backend has already chosen.
    EXPECT_DEATH(common_sampler_sample(g.get(), ctx.get(), 0),
                 "using grammar in combination with backend sampling is not supported");
    common_sampling_params bp = p;
    bp.reasoning_budget_start = {t_.think};
    bp.reasoning_budget_end = {{t_.end_think}};
    bp.reasoning_budget_tokens = 2;
    gsmpl_ptr b = make(bp);
    EXPECT_DEATH(common_sampler_sample(b.get(), ctx.get(), 0),
                 "using reasoning budget in combination with backend sampling is not supported");
    // Detaches the local vectors, which are destroyed before the context because they were
    // declared after it.
    sb = tarn_sampling_buffers();
}

// A grammar that fails while generating throws common_grammar_error from sampling or accepting,
// with the reason: a bound of the matcher reached, or no candidate left (the chain would otherwise
// pick a forbidden token). With the grammar first or only checking the chain's choice alike.
TEST_F(Sampling, FailingGrammarThrowsTheGrammarError) {
    struct row {
        const char * name;
        std::string grammar;
        std::vector<tarn_token> fed;   // accepted before the step that fails
        std::string message;
    };
    const std::string bound = "grammar: more than 4096 parse stacks at once; the grammar is too ambiguous";
    const std::string none = "grammar: no token of the vocabulary can continue the reply here";
    // In the first row three letters pass and the fourth goes over the limit of stacks. In the
    // second, the grammar still has a continuation after a, but no token provides it. In the
    // third, nothing is fed, since the very first position asks for an id that does not exist.
    const std::vector<row> rows = {
        {"plus on plus, the fourth a", "root ::= [a]" + std::string(20, '+'), {t_.a, t_.a, t_.a}, bound},
        {"only a NUL may follow", "root ::= \"a\" [\\x00]", {t_.a}, none},
        {"a token id past the vocabulary", "root ::= <[99999]>", {}, none},
    };
    auto ctx = model_->context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sampling_decode(ctx.get(), {t_.a}), 0);
    for (const row & r : rows) {
        for (const bool grammar_first : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (grammar_first ? ", grammar first" : ""));
            common_sampling_params p;
            p.seed = 1;
            p.grammar.text = r.grammar;
            // Made outside the try block, so an error during construction is not mistaken for one
            // while generating.
            gsmpl_ptr s = make(p);
            ASSERT_TRUE(s);
            // Stays in place if nothing is thrown, and then differs from the expected message.
            std::string what = "(no error)";
            try {
                for (const tarn_token t : r.fed) {
                    common_sampler_accept(s.get(), t, true);
                }
                // The limit may be reached while the candidates are checked or when the chosen
                // token is accepted, so both calls are in the block. An exception of another type
                // is not caught here and fails the test.
                const tarn_token id = common_sampler_sample(s.get(), ctx.get(), 0, grammar_first);
                common_sampler_accept(s.get(), id, true);
            } catch (const common_grammar_error & e) {
                what = e.what();
            }
            EXPECT_EQ(what, r.message);
        }
    }
}
