// The "grammar" sampler: construction results, eager masking with end of generation, lazy triggers
// by token and by pattern, reset and clone, and the bounded buffer of untriggered text.
#include "sampler-test-util.h"
#include "sampling/tarn-grammar.h"
#include "tarn-log-capture.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

namespace {

// Tokens of the hand-made vocabulary used below.
enum : tarn_token {
    // The order must match the texts given in SetUp, because a token's id is its position there.
    // Two ids also appear as plain numbers in the tests, 6 for T_EOG in <[6]> and 8 for T_CALL in
    // a log line, so new tokens belong just before N_TOKENS.
    T_Y,
    T_YE,
    T_YES,
    T_N,
    T_NO,
    T_X,
    T_EOG,
    T_EMPTY,
    T_CALL,
    T_HI,
    T_XCA,
    T_LLGT,
    T_AB,
    T_LT,
    T_SP,
    T_A,
    T_B,
    T_START,
    T_TO,
    T_FILLER,
    T_S,
    N_TOKENS
};

// Each test gets its own vocabulary, released after the test body. The samplers are given a raw
// pointer to it, so a test frees them before it returns.
struct fixture : testing::Test {
    std::unique_ptr<tarn_vocab> vocab;
    void SetUp() override {
        tarn_test::stand_in_vocab_spec spec;
        // Some texts overlap by design: "x<ca" and "ll>" split "<call>" across tokens, and "y",
        // "ye" and "yes" are all starts of one word.
        spec.texts = {"y",      "ye",
                      "yes",    "n",
                      "no",     "x",
                      "</s>",   "",
                      "<call>", "hi ",
                      "x<ca",   "ll>",
                      "ab",     "<",
                      " ",      "A",
                      "B",      "<|start|>assistant",
                      " to",    std::string(512, 'f'),
                      "s"};
        spec.eog = {T_EOG};
        vocab = tarn_test::make_stand_in_vocab(spec);
    }

    // Which tokens keep a finite logit after apply.
    static std::vector<tarn_token> allowed(tarn_sampler * smpl) {
        // Every candidate starts with the same finite logit, so one that is no longer finite
        // afterwards was masked by the sampler.
        tarn_test::cand_array arr(std::vector<float>(N_TOKENS, 1.0f));
        tarn_sampler_apply(smpl, arr.get());
        std::vector<tarn_token> out;
        for (tarn_token t = 0; t < N_TOKENS; t++) {
            if (std::isfinite(arr.logits()[t])) {
                out.push_back(t);
            }
        }
        return out;
    }
    static std::vector<tarn_token> all_tokens() {
        std::vector<tarn_token> out;
        for (tarn_token t = 0; t < N_TOKENS; t++) {
            out.push_back(t);
        }
        return out;
    }
    // Compares whole lines, so a trailing newline in the logged message matters.
    static bool contains(const std::vector<std::string> & lines, const std::string & line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Builds a lazy sampler with root symbol "root". The caller frees the result; the two vectors
    // live only until this call returns.
    tarn_sampler * lazy(const char * grammar, std::vector<const char *> patterns, std::vector<tarn_token> tokens) {
        return tarn_sampler_init_grammar_lazy(vocab.get(), grammar, "root", patterns.data(), patterns.size(),
                                              tokens.data(), tokens.size());
    }
};

using GrammarSampler = fixture;

TEST_F(GrammarSampler, EmptyTextIsNoop) {
    // An empty string and a null pointer must behave alike: a real sampler that masks nothing, not
    // a null result. Accept, reset and clone have to work on it although there is no grammar
    // behind it, and a null root name is accepted too.
    for (const char * text : {"", (const char *) nullptr}) {
        tarn_sampler * s = tarn_sampler_init_grammar(vocab.get(), text, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(tarn_sampler_get_name(s), "grammar");
        EXPECT_EQ(allowed(s), all_tokens());
        tarn_sampler_accept(s, T_X);
        tarn_sampler_reset(s);
        tarn_sampler * c = tarn_sampler_clone(s);
        EXPECT_EQ(allowed(c), all_tokens());
        tarn_sampler_free(c);
        tarn_sampler_free(s);
    }
}

TEST_F(GrammarSampler, ConstructionFailures) {
    // Two kinds of failure are kept apart here: a grammar that cannot be used gives a null result
    // and an error line, while unusable trigger patterns throw std::invalid_argument.
    tarn_test::tarn_log_capture logs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tarn_sampler_init_grammar(vocab.get(), "# only a comment\n", "root"), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(logs.at_level(NABLA_LOG_LEVEL_ERROR), (std::vector<std::string>{"failed to parse grammar\n"}));
    // Without clearing, the line of the previous failure would still be in the list compared next.
    logs.clear();
    EXPECT_EQ(tarn_sampler_init_grammar(vocab.get(), "root ::= \"y\"", "start"), nullptr);
    EXPECT_EQ(logs.at_level(NABLA_LOG_LEVEL_ERROR),
              (std::vector<std::string>{"grammar does not contain a 'start' symbol\n"}));

    // a grammar that can begin in more ways than the matcher keeps
    logs.clear();
    std::string stars = "root ::=";
    // Any of the 5000 items may be skipped, so the first x can belong to any one of them. That is
    // more than 4096 starting positions before a single token has been read.
    for (int i = 0; i < 5000; i++) {
        stars += " [x]*";
    }
    EXPECT_EQ(tarn_sampler_init_grammar(vocab.get(), stars.c_str(), "root"), nullptr);
    EXPECT_EQ(
        logs.at_level(NABLA_LOG_LEVEL_ERROR),
        (std::vector<std::string>{"grammar: more than 4096 parse stacks at once; the grammar is too ambiguous\n"}));

    const char * bad[] = {"(unclosed"};
    EXPECT_THROW(tarn_sampler_init_grammar_lazy(vocab.get(), "root ::= \"y\"", "root", bad, 1, nullptr, 0),
                 std::invalid_argument);
    // One character over the limit, in a pattern that is otherwise valid, so the length alone
    // causes the exception. The next case does the same for the number of patterns.
    const std::string long_pattern(TARN_GRAMMAR_MAX_TRIGGER_PATTERN_LEN + 1, 'a');
    const char * too_long[] = {long_pattern.c_str()};
    EXPECT_THROW(tarn_sampler_init_grammar_lazy(vocab.get(), "root ::= \"y\"", "root", too_long, 1, nullptr, 0),
                 std::invalid_argument);
    std::vector<const char *> many(TARN_GRAMMAR_MAX_TRIGGER_PATTERNS + 1, "a");
    EXPECT_THROW(
        tarn_sampler_init_grammar_lazy(vocab.get(), "root ::= \"y\"", "root", many.data(), many.size(), nullptr, 0),
        std::invalid_argument);
}

// A grammar whose ways to read the text multiply with every x: the token that takes it past the
// bound fails like a token no stack takes, the grammar then allows nothing, and reset starts anew.
TEST_F(GrammarSampler, AmbiguityPastTheBoundFailsTheToken) {
    tarn_sampler * s = tarn_sampler_init_grammar(vocab.get(), ("root ::= [x]" + std::string(20, '+')).c_str(), "root");
    ASSERT_NE(s, nullptr);
    int accepted = 0;
    try {
        // The counter goes up after accept returns, so the expected 3 means that three tokens were
        // taken and the fourth threw. The bound of 10 ends the loop if nothing throws, and the
        // check after it then fails.
        for (; accepted < 10; accepted++) {
            // complete after the first x
            const std::vector<tarn_token> want =
                accepted == 0 ? std::vector<tarn_token>{T_X} : std::vector<tarn_token>{T_X, T_EOG};
            EXPECT_EQ(allowed(s), want);
            tarn_sampler_accept(s, T_X);
        }
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "grammar: more than 4096 parse stacks at once; the grammar is too ambiguous");
    }
    EXPECT_EQ(accepted, 3);
    // Not even end of generation is allowed after the failure, although the grammar was complete
    // before that token.
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{}));
    tarn_sampler_reset(s);
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_X}));
    tarn_sampler_accept(s, T_X);
    tarn_sampler_free(s);
}

TEST_F(GrammarSampler, EagerYesNo) {
    tarn_sampler * s = tarn_sampler_init_grammar(vocab.get(), "root ::= \"yes\" | \"no\"", "root");
    ASSERT_NE(s, nullptr);
    // The tokens whose whole text is a beginning of "yes" or "no". A token may stop partway
    // through a literal but may not run past it.
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_Y, T_YE, T_YES, T_N, T_NO}));
    tarn_sampler_accept(s, T_YE);
    // After "ye" only the missing "s" fits; the token "yes" would spell the word from its start
    // again.
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_S}));
    tarn_sampler_free(s);

    s = tarn_sampler_init_grammar(vocab.get(), "root ::= \"yes\" | \"no\"", "root");
    tarn_sampler_accept(s, T_YES);
    // complete: only end of generation; the empty-text token stays masked
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_EOG}));
    // Accepting end of generation on a complete grammar consumes nothing, so the same single token
    // stays allowed.
    tarn_sampler_accept(s, T_EOG);
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_EOG}));
    tarn_sampler_free(s);
}

TEST_F(GrammarSampler, EndOfGenerationAsTokenElement) {
    // <[6]> names the end-of-generation token: still decided by completeness alone
    tarn_sampler * s = tarn_sampler_init_grammar(vocab.get(), "root ::= \"n\" <[6]>", "root");
    ASSERT_NE(s, nullptr);
    tarn_sampler_accept(s, T_N);
    // After "n" the token element is still outstanding, so the grammar is not complete and end of
    // generation stays masked, even though the element names that very token. Accepting it anyway
    // throws std::logic_error.
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{}));
    EXPECT_THROW(tarn_sampler_accept(s, T_EOG), std::logic_error);
    tarn_sampler_free(s);
}

TEST_F(GrammarSampler, LazyTriggerToken) {
    tarn_test::tarn_log_capture logs;
    tarn_sampler * s = lazy("root ::= \"<call>\" [a-z]+", {}, {T_CALL});
    ASSERT_NE(s, nullptr);
    // While the trigger is awaited, nothing is masked, not even end of generation or the empty
    // token.
    EXPECT_EQ(allowed(s), all_tokens());
    tarn_sampler_accept(s, T_HI);
    tarn_sampler_accept(s, T_EOG);   // buffered like any other token while awaiting
    EXPECT_EQ(allowed(s), all_tokens());
    tarn_sampler_accept(s, T_CALL);
    EXPECT_TRUE(contains(logs.at_level(NABLA_LOG_LEVEL_DEBUG), "Grammar triggered on token 8 (`<call>`)"));
    // The trigger token itself was fed to the grammar, which now wants at least one letter. That
    // rules out end of generation, "hi " for its space and the capitals, while "ab" and the long
    // filler pass as a whole.
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_Y, T_YE, T_YES, T_N, T_NO, T_X, T_AB, T_FILLER, T_S}));

    // reset re-arms the trigger
    tarn_sampler_reset(s);
    EXPECT_EQ(allowed(s), all_tokens());
    tarn_sampler_free(s);
}

TEST_F(GrammarSampler, LazyPatternFeedsFromGroupStart) {
    tarn_test::tarn_log_capture logs;
    // The buffered text grows to "hi x<call>". Group 1 starts at offset 4, in the middle of the
    // second token, and the grammar is fed from there.
    tarn_sampler * s = lazy("root ::= \"<call>\" [a-z]+", {"(<call>)"}, {});
    ASSERT_NE(s, nullptr);
    tarn_sampler_accept(s, T_HI);
    tarn_sampler_accept(s, T_XCA);   // "x<ca": free text, then the start of the trigger
    EXPECT_EQ(allowed(s), all_tokens());
    tarn_sampler_accept(s, T_LLGT);
    EXPECT_TRUE(contains(logs.at_level(NABLA_LOG_LEVEL_DEBUG), "Grammar triggered on regex: '<call>'\n"));
    // only the tail "<ca" of the straddling token was fed: the grammar now wants letters
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_Y, T_YE, T_YES, T_N, T_NO, T_X, T_AB, T_FILLER, T_S}));
    tarn_sampler_free(s);
}

TEST_F(GrammarSampler, LazyWholeTextPattern) {
    // Without a group the grammar is fed from the start of the match, here with the leading space,
    // which its optional " " takes. As [a-z]* may be empty, end of generation is allowed at once.
    tarn_sampler * s = lazy("root ::= \" \"? \"<call>\" [a-z]*", {"^ ?<call>$"}, {});
    tarn_sampler_accept(s, T_SP);
    tarn_sampler_accept(s, T_CALL);
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_Y, T_YE, T_YES, T_N, T_NO, T_X, T_EOG, T_AB, T_FILLER, T_S}));
    tarn_sampler_free(s);

    // text the pattern does not cover: never triggers
    s = lazy("root ::= \"<call>\" [a-z]*", {"^ ?<call>$"}, {});
    tarn_sampler_accept(s, T_X);
    tarn_sampler_accept(s, T_CALL);
    tarn_sampler_accept(s, T_CALL);
    EXPECT_EQ(allowed(s), all_tokens());
    tarn_sampler_free(s);
}

TEST_F(GrammarSampler, FirstPatternWins) {
    // both patterns first match when "AB" is complete; the first in order sets the offset
    const std::vector<std::pair<std::vector<const char *>, std::string>> rows = {
        {{"A(B)", "(A)B"}, "Grammar triggered on regex: 'B'\n"},
        {{"(A)B", "A(B)"}, "Grammar triggered on regex: 'AB'\n"},
    };
    // The logged text runs from the start of the group to the end of the buffer and is not the
    // group alone: "(A)B" captures "A" but reports 'AB', while "A(B)" starts at offset 1 and
    // reports 'B'.
    for (const auto & row : rows) {
        tarn_test::tarn_log_capture logs;
        tarn_sampler * s = lazy("root ::= [A-Z]+", row.first, {});
        tarn_sampler_accept(s, T_A);
        EXPECT_EQ(allowed(s), all_tokens());
        tarn_sampler_accept(s, T_B);
        EXPECT_TRUE(contains(logs.at_level(NABLA_LOG_LEVEL_DEBUG), row.second)) << row.second;
        tarn_sampler_free(s);
    }
}

TEST_F(GrammarSampler, CloneAdvancesIndependently) {
    tarn_sampler * s = lazy("root ::= \"<call>\" (\"yes\" | \"no\")", {}, {T_CALL});
    // The trigger fires before the clone is made, so the copy has to carry over the triggered
    // state and the position in the grammar.
    tarn_sampler_accept(s, T_CALL);
    tarn_sampler * c = tarn_sampler_clone(s);
    EXPECT_EQ(allowed(c), allowed(s));
    tarn_sampler_accept(c, T_Y);
    EXPECT_EQ(allowed(c), (std::vector<tarn_token>{}));   // "y" then "e"... no token is "es" or "s"
    // The token given to the clone must not have moved the original, which still offers the
    // beginnings of both words.
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_Y, T_YE, T_YES, T_N, T_NO}));
    tarn_sampler_accept(s, T_NO);
    EXPECT_EQ(allowed(s), (std::vector<tarn_token>{T_EOG}));
    tarn_sampler_free(s);
    tarn_sampler_free(c);
}

// A megabyte of text that never triggers: the buffer stays bounded, each step stays cheap, and a
// trigger afterwards still works.
TEST_F(GrammarSampler, LongUntriggeredText) {
    tarn_test::tarn_log_capture logs;
    // The first pattern can match only text ending in Z, which does not occur here. The second
    // needs two tokens together, and its group begins at the space before "to", so exactly " to"
    // reaches the grammar.
    const char * patterns[] = {"^[\\s\\S]*Z$", "<\\|start\\|>assistant(\\s+to)"};
    // The grammar is used directly, without a sampler around it, so that the test can look at its
    // buffer and positions.
    tarn_grammar * g = tarn_grammar_init(vocab.get(), "root ::= \" to\"", "root", true, patterns, 2, nullptr, 0);
    ASSERT_NE(g, nullptr);
    // 2048 tokens of 512 bytes make 1,048,576 bytes. The end of the last recorded position must
    // equal the buffer size after each step, so when old text is dropped the positions have to
    // shift with it.
    for (int i = 0; i < 2048; i++) {
        tarn_grammar_accept(g, T_FILLER);
        ASSERT_LE(g->trigger_buffer.size(), TARN_GRAMMAR_TRIGGER_BUFFER_MAX);
        ASSERT_EQ(g->trigger_buffer_positions.back().end, g->trigger_buffer.size());
    }
    EXPECT_TRUE(g->awaiting_trigger);
    tarn_grammar_accept(g, T_START);
    tarn_grammar_accept(g, T_TO);
    EXPECT_FALSE(g->awaiting_trigger);
    // " to" is the whole grammar, so being complete shows that neither filler nor
    // "<|start|>assistant" was fed along with it.
    EXPECT_TRUE(tarn_grammar_is_complete(*g));
    tarn_grammar_free(g);
}

}   // namespace
