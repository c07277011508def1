// Grammar matcher: UTF-8 decoding with pending sequences, character and partial-character tests,
// token acceptance, the bounds on grammars read in too many ways, and candidate masking checked
// against a brute-force oracle over finite languages and hand-made vocabularies.
#include "sampler-test-util.h"
#include "sampling/tarn-grammar.h"
#include "tarn-log-capture.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct grammar_deleter {
    void operator()(tarn_grammar * g) const { tarn_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<tarn_grammar, grammar_deleter>;

grammar_ptr make_grammar(const std::string & text, const tarn_vocab * vocab = nullptr) {
    return grammar_ptr(tarn_grammar_init(vocab, text.c_str(), "root", false, nullptr, 0, nullptr, 0));
}

bool has_empty_stack(const tarn_grammar & g) {
    for (const auto & s : g.stacks) {
        if (s.empty()) {
            return true;
        }
    }
    return false;
}

TEST(GrammarMatcher, DecodeUtf8) {
    struct row {
        std::string text;
        tarn_partial_utf8 start;
        std::vector<uint32_t> cps;   // without the terminator
        int32_t n_remain;
        uint32_t value;   // checked when n_remain > 0
    };
    const std::vector<row> rows = {
        {"a\xE2\x82\xAC", {0, 0}, {'a', 0x20AC}, 0, 0},
        {"\xE2\x82", {0, 0}, {}, 1, 0x82},
        {"\xAC"
         "b",
         {0x82, 1},
         {0x20AC, 'b'},
         0,
         0},
        {"\xF0\x9F", {0, 0}, {}, 2, (0x0u << 6) | 0x1F},
        {"\x82"
         "abc",
         {0, 0},
         {},
         -1,
         0},                                             // leading continuation byte
        {"a\x82", {0, 0}, {}, -1, 0},                    // a stray continuation byte drops everything
        {"ab", {2, 2}, {}, -1, 0},                       // pending sequence, then no continuation byte
        {std::string("a\0b", 3), {0, 0}, {'a'}, 0, 0},   // NUL ends the text
        {"", {3, 1}, {}, 1, 3},
        // ill-formed sequences decode to nothing, so no grammar lets them into its text
        {"a\xC0\x80", {0, 0}, {}, -1, 0},           // overlong NUL
        {"a\xE0\x80\x80", {0, 0}, {}, -1, 0},       // overlong three-byte form
        {"a\xED\xA0\x80", {0, 0}, {}, -1, 0},       // a surrogate
        {"a\xF4\x90\x80\x80", {0, 0}, {}, -1, 0},   // above U+10FFFF
        {"a\xF8\x88\x80\x80", {0, 0}, {}, -1, 0},   // no sequence starts with F8
        {"a\xF5", {0, 0}, {}, -1, 0},               // nor with F5, whose values pass U+10FFFF
        {"a\xE2\x41\xAC", {0, 0}, {}, -1, 0},       // a lead cut short inside one text
        {"\xA0\x80", {0xD, 2}, {}, -1, 0},          // a surrogate completed across texts
        {"\x80\x80", {0x110, 2}, {}, -1, 0},        // F4 90 completed across texts: too large
        {"\x80", {0x42, 1}, {0x1080}, 0, 0},        // a well-formed one completed across texts
        // a sequence this decoder left pending keeps its length, so an overlong or surrogate
        // form is refused at its second byte, whichever text brings it
        {"\x8A\xBD", tarn_grammar_decode_utf8("a\xE0", {0, 0}).second, {}, -1, 0},
        {"\xBD", tarn_grammar_decode_utf8("a\xE0\xA0", {0, 0}).second, {0x83D}, 0, 0},
        {"\xA0", tarn_grammar_decode_utf8("\xED", {0, 0}).second, {}, -1, 0},
        {"\x90", tarn_grammar_decode_utf8("\xF4", {0, 0}).second, {}, -1, 0},
        {"\x8F\xBF\xBF", tarn_grammar_decode_utf8("\xF4", {0, 0}).second, {0x10FFFF}, 0, 0},
        {"a\xE0\x8A", {0, 0}, {}, -1, 0},   // refused before its last byte comes
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        const auto d = tarn_grammar_decode_utf8(r.text, r.start);
        std::vector<uint32_t> expect = r.cps;
        expect.push_back(0);
        EXPECT_EQ(d.first, expect);
        EXPECT_EQ(d.second.n_remain, r.n_remain);
        if (r.n_remain > 0) {
            EXPECT_EQ(d.second.value, r.value);
        }
    }
}

// Pending sequences against classes: a C0/C1 lead is an overlong two-byte form and matches nothing;
// a negated class accepts unless one of its members lies in the pending range; the dot accepts any
// pending sequence that is neither invalid nor overlong.
TEST(GrammarMatcher, PartialCharacters) {
    tarn_grammar_parser parser;
    ASSERT_TRUE(parser.parse("root ::= . [^a] [^\\u00e9] [\\u00e9] [a-c\\u0100-\\u017f]"));
    const tarn_grammar_rule & r = parser.rules[0];
    const tarn_grammar_element * dot = &r[0];
    const tarn_grammar_element * not_a = &r[1];
    const tarn_grammar_element * not_e = &r[2];
    const tarn_grammar_element * e_acute = &r[3];
    const tarn_grammar_element * range = &r[4];

    const auto pending = [](const char * bytes) { return tarn_grammar_decode_utf8(bytes, {0, 0}).second; };
    struct row {
        const char * name;
        tarn_partial_utf8 p;
        bool dot, not_a, not_e, e_acute, range;
    };
    const std::vector<row> rows = {
        {"C0 lead", pending("\xC0"), false, false, false, false, false},
        {"C1 lead", pending("\xC1"), false, false, false, false, false},
        {"C3 lead (U+00C0..U+00FF)", pending("\xC3"), true, true, false, true, false},
        {"C4 lead (U+0100..U+013F)", pending("\xC4"), true, true, true, false, true},
        {"E2 lead", pending("\xE2"), true, true, true, false, false},
        {"E0 lead starts at U+0800", pending("\xE0"), true, true, true, false, false},
        {"F0 lead", pending("\xF0"), true, true, true, false, false},
        {"invalid", {0, -1}, false, false, false, false, false},
    };
    for (const auto & c : rows) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tarn_grammar_match_partial_char(dot, c.p), c.dot);
        EXPECT_EQ(tarn_grammar_match_partial_char(not_a, c.p), c.not_a);
        EXPECT_EQ(tarn_grammar_match_partial_char(not_e, c.p), c.not_e);
        EXPECT_EQ(tarn_grammar_match_partial_char(e_acute, c.p), c.e_acute);
        EXPECT_EQ(tarn_grammar_match_partial_char(range, c.p), c.range);
    }
    // whole characters and the position after the class
    EXPECT_TRUE(tarn_grammar_match_char(range, 'b').first);
    EXPECT_TRUE(tarn_grammar_match_char(range, 0x150).first);
    EXPECT_FALSE(tarn_grammar_match_char(range, 'd').first);
    EXPECT_EQ(tarn_grammar_match_char(range, 'd').second->type, TARN_GRETYPE_END);
    EXPECT_FALSE(tarn_grammar_match_char(not_a, 'a').first);
    EXPECT_TRUE(tarn_grammar_match_char(dot, 0x10FFFF).first);
}

TEST(GrammarMatcher, TokenSplitInsideCharacter) {
    auto g = make_grammar("root ::= \"a\xE2\x82\xAC"
                          "b\"");
    ASSERT_TRUE(g);
    tarn_grammar_accept_token(*g, 1, "a\xE2");
    EXPECT_EQ(g->partial_utf8.n_remain, 2);
    ASSERT_EQ(g->stacks.size(), 1u);
    EXPECT_EQ(g->stacks[0].back()->value, 0x20ACu);   // still waiting for the euro sign
    tarn_grammar_accept_token(*g, 2,
                              "\x82\xAC"
                              "b");
    EXPECT_EQ(g->partial_utf8.n_remain, 0);
    EXPECT_TRUE(has_empty_stack(*g));
}

TEST(GrammarMatcher, InvalidTextLeavesCharStacksUnchanged) {
    auto g = make_grammar("root ::= \"ab\"");
    ASSERT_TRUE(g);
    const auto before = g->stacks;
    tarn_grammar_accept_token(*g, 1, "\x82");
    EXPECT_EQ(g->stacks, before);
    EXPECT_EQ(g->partial_utf8.n_remain, -1);
}

TEST(GrammarMatcher, CompleteGrammarRejectsMore) {
    auto g = make_grammar("root ::= \"ab\"");
    ASSERT_TRUE(g);
    tarn_grammar_accept_token(*g, 3, "ab");
    ASSERT_EQ(g->stacks.size(), 1u);
    EXPECT_TRUE(g->stacks[0].empty());
    try {
        tarn_grammar_accept_token(*g, 4, "c");
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Unexpected empty grammar stack after accepting piece: c (4)");
    }
    EXPECT_TRUE(g->stacks.empty());
}

TEST(GrammarMatcher, RightRecursionDoesNotGrow) {
    auto g = make_grammar("root ::= a\na ::= \"x\" a | \"y\"");
    ASSERT_TRUE(g);
    for (int i = 0; i < 1000; i++) {
        tarn_grammar_accept_token(*g, 0, "x");
        for (const auto & s : g->stacks) {
            ASSERT_LE(s.size(), 2u);
        }
    }
    tarn_grammar_accept_token(*g, 1, "y");
    EXPECT_TRUE(has_empty_stack(*g));
}

// Nesting in the text grows stacks; past the depth bound the path is a dead end, not a crash.
TEST(GrammarMatcher, StackDepthIsBounded) {
    auto g = make_grammar("root ::= \"(\" root \")\" | \"\"");
    ASSERT_TRUE(g);
    int accepted = 0;
    try {
        for (; accepted < 20000; accepted++) {
            tarn_grammar_accept_token(*g, 0, "(");
        }
    } catch (const std::runtime_error &) {
    }
    EXPECT_GT(accepted, 1000);
    EXPECT_LT(accepted, 20000);
}

std::string repeated(const std::string & s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

// Rules d0 .. d<levels>, each d<i> ::= d<i+1> d<i+1> | "" and the last one [a]: a run of a's splits
// among the 2^levels leaves in many ways, and the first a can be any leaf.
std::string doubling_rules(int levels) {
    std::string t;
    for (int i = 0; i < levels; i++) {
        t += "d" + std::to_string(i) + " ::= d" + std::to_string(i + 1) + " d" + std::to_string(i + 1) + " | \"\"\n";
    }
    return t + "d" + std::to_string(levels) + " ::= [a]\n";
}

// root reaches d0 through a chain of rules c1 .. c<n>, each ending in "x": every stack is n deep.
std::string chain_to_doubling(int n, int levels) {
    std::string t = "root ::= c1\n";
    for (int i = 1; i < n; i++) {
        t += "c" + std::to_string(i) + " ::= c" + std::to_string(i + 1) + " \"x\"\n";
    }
    return t + "c" + std::to_string(n) + " ::= d0 \"x\"\n" + doubling_rules(levels);
}

// Grammars whose texts can be read in ever more ways, as requests may send them: each is refused
// when built (the reason logged), or followed token by token until one step fails with the bound's
// error, after which the grammar takes nothing more, or followed throughout; the legitimate ones
// near the bound are followed.
TEST(GrammarMatcher, AmbiguousGrammarsAreBounded) {
    enum outcome {
        REFUSED,
        FAILS,
        FOLLOWED
    };
    struct row {
        const char * name;
        std::string text;
        std::string piece;   // fed up to 64 times
        outcome expect;
        std::string message;   // logged (REFUSED) or thrown (FAILS)
    };
    const std::string stacks = "grammar: more than 4096 parse stacks at once; the grammar is too ambiguous";
    const std::string positions =
        "grammar: parse stacks of more than 1048576 positions at once; the grammar is too ambiguous";
    std::string nested_plus = "\"a\"";
    std::string nested_star = "\"a\"";
    for (int i = 0; i < 16; i++) {
        nested_plus = "(" + nested_plus + ")+";
        nested_star = "(" + nested_star + ")*";
    }
    const std::vector<row> rows = {
        {"plus on plus, 13 times", "root ::= [a]" + std::string(13, '+'), "a", FAILS, stacks},
        {"plus on plus, 12 times: at most 4,096 ways", "root ::= [a]" + std::string(12, '+'), "a", FOLLOWED, ""},
        {"plus on plus, 20 times, tokens of four characters", "root ::= [a]" + std::string(20, '+'), "aaaa", FAILS,
         stacks},
        {"plus on nested groups", "root ::= " + nested_plus, "a", FAILS, stacks},
        {"star on nested groups", "root ::= " + nested_star, "a", REFUSED,
         "unsupported grammar, left recursion detected for nonterminal at index 0\n"},
        {"5,000 stars in a row", "root ::= " + repeated("[a]* ", 5000), "a", REFUSED, stacks + "\n"},
        {"2,000 stars in a row", "root ::= " + repeated("[a]* ", 2000), "aaaa", FOLLOWED, ""},
        {"doubling rules, 13 levels", "root ::= d0\n" + doubling_rules(13), "a", REFUSED, stacks + "\n"},
        {"doubling rules, 12 levels", "root ::= d0\n" + doubling_rules(12), "a", FOLLOWED, ""},
        {"2,049 ways 200 rules deep", chain_to_doubling(200, 12), "a", REFUSED, positions + "\n"},
        {"1,025 ways 200 rules deep", chain_to_doubling(200, 11), "a", FOLLOWED, ""},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::tarn_log_capture logs;
        testing::internal::CaptureStderr();
        auto g = make_grammar(r.text);
        testing::internal::GetCapturedStderr();
        if (r.expect == REFUSED) {
            EXPECT_FALSE(g);
            const std::vector<std::string> errors = logs.at_level(NABLA_LOG_LEVEL_ERROR);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], r.message);
            continue;
        }
        ASSERT_TRUE(g);
        int failed_at = -1;
        for (int step = 0; step < 64 && failed_at < 0; step++) {
            try {
                tarn_grammar_accept_token(*g, 1, r.piece);
                EXPECT_LE(g->stacks.size(), TARN_GRAMMAR_MAX_STACKS);
            } catch (const std::runtime_error & e) {
                failed_at = step;
                EXPECT_EQ(std::string(e.what()), r.message);
            }
        }
        if (r.expect == FOLLOWED) {
            EXPECT_EQ(failed_at, -1);
            continue;
        }
        EXPECT_GE(failed_at, 0);
        EXPECT_TRUE(g->stacks.empty());
        EXPECT_THROW(tarn_grammar_accept_token(*g, 1, r.piece), std::runtime_error);
    }
}

// Rejection follows each stack on its own, so stacks that overlap repeat each other's work for
// every further character of a candidate: with 101 stacks, a candidate of eight characters that
// fails only at its last one would take some ten billion descents, many hours. The step fails
// instead; a vocabulary without such a candidate is masked as usual.
TEST(GrammarMatcher, AmbiguousMaskingIsBounded) {
    const std::string text = "root ::= " + repeated("[a]* ", 100) + "\"z\"";
    for (const bool long_candidate : {false, true}) {
        SCOPED_TRACE(long_candidate ? "with aaaaaaab" : "without");
        tarn_test::stand_in_vocab_spec spec;
        spec.texts = {"a", "aa", "aaaa", "z", "b", "</s>"};
        spec.eog = {5};
        if (long_candidate) {
            spec.texts.push_back("aaaaaaab");
        }
        const auto vocab = tarn_test::make_stand_in_vocab(spec);
        auto g = make_grammar(text, vocab.get());
        ASSERT_TRUE(g);
        tarn_test::cand_array arr(std::vector<float>(spec.texts.size(), 1.0f));
        if (long_candidate) {
            try {
                tarn_grammar_apply(g.get(), arr.get());
                FAIL() << "no error";
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(),
                             "grammar: masking takes more than 262144 descents; the grammar is too ambiguous");
            }
            continue;
        }
        tarn_grammar_apply(g.get(), arr.get());
        const std::vector<float> logits = arr.logits();
        std::vector<bool> allowed;
        for (const float l : logits) {
            allowed.push_back(std::isfinite(l));
        }
        EXPECT_EQ(allowed, (std::vector<bool>{true, true, true, true, false, false}));
    }
}

TEST(GrammarMatcher, RejectsWithTokenElements) {
    tarn_grammar_rules rules;
    {
        tarn_grammar_parser parser;
        ASSERT_TRUE(parser.parse("root ::= <[5]> | \"a\" <[7]>"));
        rules = parser.rules;
    }
    const tarn_grammar_stack s_tok = {&rules[0][0]};    // <[5]>
    const tarn_grammar_stack s_char = {&rules[0][2]};   // "a" <[7]>
    struct cand {
        std::string text;
        tarn_partial_utf8 start;
        tarn_token id;
    };
    const std::vector<cand> cands = {
        {"xyz", {0, 0}, 5},     // 0: the token itself, any text
        {"xyz", {0, 0}, 6},     // 1: another token
        {"a", {0, 0}, 9},       // 2: "a" completes just before <[7]>
        {"a\xE2", {0, 0}, 9},   // 3: "a" then a pending sequence where a token must come
        {"ab", {0, 0}, 7},      // 4: "a" then text where a token must come, even with the token's id
    };
    std::vector<std::vector<uint32_t>> storage;
    std::vector<tarn_grammar_candidate> list;
    for (size_t i = 0; i < cands.size(); i++) {
        auto d = tarn_grammar_decode_utf8(cands[i].text, cands[i].start);
        storage.push_back(d.first);
        list.push_back({i, nullptr, d.second, cands[i].id});
    }
    for (size_t i = 0; i < list.size(); i++) {
        list[i].code_points = storage[i].data();
    }
    const auto ids_of = [](const std::vector<tarn_grammar_candidate> & v) {
        std::vector<size_t> out;
        for (const auto & c : v) {
            out.push_back(c.index);
        }
        return out;
    };
    EXPECT_EQ(ids_of(tarn_grammar_reject_candidates(rules, {s_tok}, list)), (std::vector<size_t>{1, 2, 3, 4}));
    EXPECT_EQ(ids_of(tarn_grammar_reject_candidates(rules, {s_char}, list)), (std::vector<size_t>{0, 1, 3, 4}));
    EXPECT_EQ(ids_of(tarn_grammar_reject_candidates(rules, {s_tok, s_char}, list)), (std::vector<size_t>{1, 3, 4}));
    EXPECT_EQ(ids_of(tarn_grammar_reject_candidates(rules, {}, list)), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

// ---- brute-force oracle ----

// One unit of a word: a character (its UTF-8 bytes), a token, or any token but one.
struct unit {
    int kind;   // 0 char, 1 token, 2 not token
    std::string bytes;
    tarn_token tok;
};
using word = std::vector<unit>;

struct part {
    std::string text;
    int kind;
    tarn_token tok;
};
part S(const std::string & s) { return {s, 0, -1}; }
part T(tarn_token t) { return {"", 1, t}; }
part N(tarn_token t) { return {"", 2, t}; }

size_t utf8_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

word W(std::initializer_list<part> parts) {
    word w;
    for (const part & p : parts) {
        if (p.kind != 0) {
            w.push_back({p.kind, "", p.tok});
            continue;
        }
        for (size_t i = 0; i < p.text.size();) {
            const size_t n = utf8_len((unsigned char) p.text[i]);
            w.push_back({0, p.text.substr(i, n), -1});
            i += n;
        }
    }
    return w;
}

// The oracle restates the matching rules over explicit words: states sit between units (a token
// that ends inside a character leaves its bytes pending for the next one, as the matcher does), a
// token unit takes a token whose text begins with a whole character, and characters must spell
// the word exactly, a pending tail being the start of the next character.
struct oracle {
    std::vector<word> words;
    std::set<std::pair<size_t, size_t>> states;   // (word, unit)
    std::string pend;                             // bytes of an unfinished character

    explicit oracle(std::vector<word> ws) : words(std::move(ws)) {
        for (size_t w = 0; w < words.size(); w++) {
            states.insert({w, 0});
        }
    }

    // Strict decoding into whole characters and an unfinished tail; false for invalid text.
    static bool decode(const std::string & s, std::vector<std::string> & chars, std::string & tail) {
        size_t i = 0;
        while (i < s.size()) {
            const unsigned char c = (unsigned char) s[i];
            if (c >= 0x80 && c < 0xC0) {
                return false;
            }
            const size_t n = utf8_len(c);
            const size_t have = std::min(n, s.size() - i);
            for (size_t k = 1; k < have; k++) {
                if (((unsigned char) s[i + k] >> 6) != 2) {
                    return false;
                }
            }
            if (have < n) {
                tail = s.substr(i);
                return true;
            }
            chars.push_back(s.substr(i, n));
            i += n;
        }
        return true;
    }

    // The states after token t (empty: the token is not allowed) and the new pending bytes.
    std::set<std::pair<size_t, size_t>> step(tarn_token t, const std::string & text, std::string & tail) const {
        std::set<std::pair<size_t, size_t>> out;
        std::vector<std::string> chars;
        tail.clear();
        if (text.empty() || !decode(pend + text, chars, tail)) {
            return out;
        }
        for (const auto & st : states) {
            const word & w = words[st.first];
            const size_t i = st.second;
            if (i < w.size() && w[i].kind != 0 && ((w[i].kind == 1) == (w[i].tok == t)) && !chars.empty()) {
                out.insert({st.first, i + 1});
            }
            bool ok = true;
            size_t k = 0;
            for (; k < chars.size() && ok; k++) {
                ok = i + k < w.size() && w[i + k].kind == 0 && w[i + k].bytes == chars[k];
            }
            if (ok && !tail.empty()) {
                ok = i + k < w.size() && w[i + k].kind == 0 && w[i + k].bytes.compare(0, tail.size(), tail) == 0;
            }
            if (ok) {
                out.insert({st.first, i + k});
            }
        }
        return out;
    }

    bool complete() const {
        if (!pend.empty()) {
            return false;
        }
        for (const auto & st : states) {
            if (st.second == words[st.first].size()) {
                return true;
            }
        }
        return false;
    }
};

// Random walks through a grammar: before every token the mask over the whole vocabulary must be
// what the oracle of the grammar's words says, then an allowed token is taken (end of generation
// now and then where the grammar is complete).
void walk_against_oracle(const std::string & text, const std::vector<word> & words,
                         const tarn_test::stand_in_vocab_spec & spec, tarn_token eog, int walks, std::mt19937 & rng) {
    const auto vocab = tarn_test::make_stand_in_vocab(spec);
    const int n_vocab = (int) spec.texts.size();
    for (int walk = 0; walk < walks; walk++) {
        auto g = make_grammar(text, vocab.get());
        ASSERT_TRUE(g);
        oracle orc(words);
        std::vector<tarn_token> path;
        for (int step = 0; step < 16; step++) {
            std::vector<float> logits(n_vocab, 0.0f);
            tarn_test::cand_array arr(logits);
            tarn_grammar_apply(g.get(), arr.get());
            std::vector<tarn_token> allowed;
            for (tarn_token t = 0; t < n_vocab; t++) {
                std::string tail;
                const bool expect = t == eog ? orc.complete() : !orc.step(t, spec.texts[t], tail).empty();
                const bool got = std::isfinite(arr.logits()[t]);
                ASSERT_EQ(got, expect) << "token " << t << " after " << ::testing::PrintToString(path);
                if (expect && t != eog) {
                    allowed.push_back(t);
                }
            }
            if (orc.complete() && (allowed.empty() || rng() % 3 == 0)) {
                tarn_grammar_accept(g.get(), eog);   // end of generation on a complete grammar: no change
                break;
            }
            if (allowed.empty()) {
                // a dead end both agree on: a token element took a token whose text ends inside
                // a character, and no character can follow
                break;
            }
            const tarn_token t = allowed[rng() % allowed.size()];
            path.push_back(t);
            tarn_grammar_accept(g.get(), t);
            std::string tail;
            orc.states = orc.step(t, spec.texts[t], tail);
            orc.pend = tail;
        }
    }
}

TEST(GrammarMatcher, MaskingMatchesOracle) {
    tarn_test::stand_in_vocab_spec spec;
    spec.texts = {
        "a",      "b",     "ab",     "\xC3", "\xA9", "\xC3\xA9", "\xE2",     "\x82\xAC", "\xE2\x82\xAC",
        "",   // 0..9
        "</s>",   "\n",    "<tool>", "c",    "a\n",  "bc",       "\xE2\x82", "\xAC",     "x",
        "\xA9\n",            // 10..19
        "b\xE2",  "a\xE2",   // 20, 21
    };
    spec.eog = {10};
    const tarn_token eog = 10;
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";

    struct grammar_case {
        std::string text;
        std::vector<word> words;
    };
    std::vector<grammar_case> cases;
    cases.push_back({"root ::= \"ab\" | \"a" + euro + "\" | \"" + e_acute + "\\n\" | \"b\" <[12]> \"c\"",
                     {W({S("ab")}), W({S("a" + euro)}), W({S(e_acute + "\n")}), W({S("b"), T(12), S("c")})}});
    {
        std::vector<word> ws;
        for (const std::string & pre : std::vector<std::string>{"", "a", "b" + e_acute}) {
            for (const char * post : {"b", "c", "bb", "bc", "cb", "cc"}) {
                ws.push_back(W({S(pre + euro + post)}));
            }
        }
        cases.push_back({"root ::= (\"a\" | \"b" + e_acute + "\")? \"" + euro + "\" [bc]{1,2}", ws});
    }
    cases.push_back({"root ::= \"a\" !<[12]> \"b\" | <[12]>", {W({S("a"), N(12), S("b")}), W({T(12)})}});
    {
        std::vector<word> ws;
        std::vector<std::string> strs = {""};
        for (int len = 1; len <= 3; len++) {
            std::vector<std::string> next;
            for (const auto & s : strs) {
                for (const char * c : {"a", "b", "c"}) {
                    next.push_back(s + c);
                }
            }
            strs = next;
            for (const auto & s : strs) {
                ws.push_back(W({S(s)}));
                ws.push_back(W({S(s + "\n")}));
            }
        }
        cases.push_back({"root ::= [a-c]{1,3} \"\\n\"?", ws});
    }
    cases.push_back({"root ::= \"" + e_acute + "\" | \"" + euro + e_acute + "\" | \"\"",
                     {W({S(e_acute)}), W({S(euro + e_acute)}), W({})}});
    cases.push_back({"root ::= \"a\" | \"a" + euro + "\" | \"b" + euro + "\\n\"",
                     {W({S("a")}), W({S("a" + euro)}), W({S("b" + euro + "\n")})}});

    std::mt19937 rng(42);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        walk_against_oracle(c.text, c.words, spec, eog, 200, rng);
    }
}

// A schema's enum of 2,000 strings, written as the schema converter writes it, keeps a stack per
// value after the opening quote, half the bound; it is still masked exactly as its words say.
TEST(GrammarMatcher, LargeEnumMatchesOracle) {
    tarn_test::stand_in_vocab_spec spec;
    std::vector<std::string> texts = {""};
    for (int len = 1; len <= 3; len++) {
        std::vector<std::string> longer;
        for (const std::string & t : texts) {
            for (const char c : std::string("abcd\"")) {
                longer.push_back(t + c);
            }
        }
        texts = longer;
        spec.texts.insert(spec.texts.end(), texts.begin(), texts.end());
    }
    const tarn_token eog = (tarn_token) spec.texts.size();
    spec.texts.push_back("</s>");
    spec.eog = {eog};

    std::mt19937 rng(7);
    std::set<std::string> values;
    while (values.size() < 2000) {
        std::string v;
        for (size_t len = 5 + rng() % 4; v.size() < len;) {
            v += "abcd"[rng() % 4];
        }
        values.insert(v);
    }
    std::string text = "root ::= (";
    std::vector<word> words;
    for (const std::string & v : values) {
        text += (words.empty() ? "\"\\\"" : " | \"\\\"") + v + "\\\"\"";
        words.push_back(W({S("\"" + v + "\"")}));
    }
    text += ")";

    auto g = make_grammar(text);
    ASSERT_TRUE(g);
    tarn_grammar_accept_token(*g, 0, "\"");
    EXPECT_EQ(g->stacks.size(), values.size());
    walk_against_oracle(text, words, spec, eog, 20, rng);
}

TEST(GrammarMatcher, CloneIsIndependent) {
    auto g = make_grammar("root ::= \"ab\" | \"ac\"");
    ASSERT_TRUE(g);
    tarn_grammar_accept_token(*g, 0, "a");
    grammar_ptr c(tarn_grammar_clone(g.get()));
    grammar_ptr c2(tarn_grammar_clone(g.get()));
    EXPECT_EQ(c->rules.get(), g->rules.get());   // the rule table is shared
    tarn_grammar_accept_token(*c, 1, "b");
    EXPECT_TRUE(has_empty_stack(*c));
    EXPECT_FALSE(has_empty_stack(*g));
    g.reset();   // the clones keep the shared rules alive
    tarn_grammar_accept_token(*c2, 2, "c");
    EXPECT_TRUE(has_empty_stack(*c2));
}

// Masking the whole vocabulary reads the pieces from a table made once and keeps the verdicts of
// each stack top; checking one token alone on a grammar that never masked the whole vocabulary decodes
// its piece. All must give the same verdicts, with and without a character pending, in any order.
TEST(GrammarMatcher, WholeVocabularyMaskMatchesSingleChecks) {
    tarn_test::stand_in_vocab_spec spec;
    spec.texts = {"a", "b", "ab", "\xC3\xA9", "\xC3", "\xA9", "a\xC3",    "\xE2\x82", "\xAC", "\xE2\x82\xAC.",
                  ".", "",  "x",  "\xC0\xAF", "</s>", "c.",   "\xF0\x9F", "\x98\x80"};
    spec.eog = {14};
    const auto vocab = tarn_test::make_stand_in_vocab(spec);
    const tarn_token n = (tarn_token) spec.texts.size();
    const std::string text = "root ::= ( [a-c] | [^\\x00-\\x7F] )* \".\"";
    auto whole = make_grammar(text, vocab.get());
    // on a vocabulary of its own: grammars of one text on one vocabulary share the decoded pieces
    // and the verdicts
    const auto vocab_alone = tarn_test::make_stand_in_vocab(spec);
    auto single = make_grammar(text, vocab_alone.get());
    ASSERT_TRUE(whole && single);
    std::vector<tarn_token> reversed;
    for (tarn_token id = n - 1; id >= 0; id--) {
        reversed.push_back(id);
    }
    // after each prefix: "", "a", "ab" (the state of "a" again), then a pending lead byte, its
    // continuation, a pending three-byte sequence and its end, then "."
    for (const tarn_token t : std::vector<tarn_token>{-1, 0, 1, 4, 5, 7, 8, 10}) {
        if (t >= 0) {
            tarn_grammar_accept(whole.get(), t);
            tarn_grammar_accept(single.get(), t);
        }
        tarn_test::cand_array in_order(std::vector<float>((size_t) n, 1.0f));
        tarn_grammar_apply(whole.get(), in_order.get());
        tarn_test::cand_array backwards(std::vector<float>((size_t) n, 1.0f), reversed);
        tarn_grammar_apply(whole.get(), backwards.get());
        for (tarn_token id = 0; id < n; id++) {
            tarn_test::cand_array one({1.0f}, {id});
            tarn_grammar_apply(single.get(), one.get());
            tarn_test::cand_array again({1.0f}, {id});
            tarn_grammar_apply(whole.get(), again.get());
            const bool allowed = std::isfinite(one.logits()[0]);
            EXPECT_EQ(std::isfinite(in_order.logits()[(size_t) id]), allowed) << "token " << id << " after " << t;
            EXPECT_EQ(std::isfinite(backwards.logits()[(size_t) (n - 1 - id)]), allowed)
                << "token " << id << " after " << t;
            EXPECT_EQ(std::isfinite(again.logits()[0]), allowed) << "token " << id << " after " << t;
        }
    }
    EXPECT_TRUE(whole->vocab_text != nullptr);
    EXPECT_TRUE(single->vocab_text == nullptr);
    EXPECT_NE(single->mask_cache, whole->mask_cache);
    grammar_ptr copy(tarn_grammar_clone(whole.get()));
    EXPECT_EQ(copy->vocab_text, whole->vocab_text);   // the decoded pieces are shared
    EXPECT_EQ(copy->mask_cache, whole->mask_cache);   // and so are the tops' verdicts, kept under a lock
    // a grammar made again from the same text takes the rules and verdicts prepared before
    auto again = make_grammar(text, vocab.get());
    EXPECT_EQ(again->rules, whole->rules);
    EXPECT_EQ(again->mask_cache, whole->mask_cache);
}
}   // namespace
