// NBNF parser and rule preparation: element encodings, every syntax error with its message and
// report, the limits, left factoring and the left-recursion check.
#include "sampling/tarn-grammar.h"
#include "tarn-log-capture.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using elems = std::vector<std::pair<tarn_gretype, uint32_t>>;

// Short names keep the expected tables below legible as rows. The value beside each kind depends
// on it: a code point for CHR, NOT, UPP and CALT, a rule index for REF, a token id for TOK and
// TOKN, and 0 for END, ALT and ANY.
constexpr tarn_gretype END = TARN_GRETYPE_END;
constexpr tarn_gretype ALT = TARN_GRETYPE_ALT;
constexpr tarn_gretype REF = TARN_GRETYPE_RULE_REF;
constexpr tarn_gretype CHR = TARN_GRETYPE_CHAR;
constexpr tarn_gretype NOT = TARN_GRETYPE_CHAR_NOT;
constexpr tarn_gretype UPP = TARN_GRETYPE_CHAR_RANGE_UPPER;
constexpr tarn_gretype CALT = TARN_GRETYPE_CHAR_ALT;
constexpr tarn_gretype ANY = TARN_GRETYPE_CHAR_ANY;
constexpr tarn_gretype TOK = TARN_GRETYPE_TOKEN;
constexpr tarn_gretype TOKN = TARN_GRETYPE_TOKEN_NOT;

// Turns each element into a plain pair, so a whole rule can be compared with a braced list in one
// EXPECT_EQ, order included.
elems to_elems(const tarn_grammar_rule & rule) {
    elems out;
    for (const auto & e : rule) {
        out.emplace_back(e.type, e.value);
    }
    return out;
}

// Rule order is kept, so position i of the result is the rule that a REF with value i points at.
std::vector<elems> to_elems(const tarn_grammar_rules & rules) {
    std::vector<elems> out;
    for (const auto & r : rules) {
        out.push_back(to_elems(r));
    }
    return out;
}

// One CHR per byte and no END. It fits ASCII text only, since the parser yields one element per
// code point. The loop variable is unsigned so that a byte above 0x7F cannot turn negative and
// widen into a huge uint32_t.
elems chars(const std::string & s) {
    elems out;
    for (unsigned char c : s) {
        out.emplace_back(CHR, c);
    }
    return out;
}

// Joins partial rules into one, for example chars("xxx") and a closing END for the expected body
// of "x"{3}.
elems cat(std::initializer_list<elems> parts) {
    elems out;
    for (const auto & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Parses with stderr captured; returns (success, what was written to stderr).
std::pair<bool, std::string> parse_captured(tarn_grammar_parser & parser, const std::string & text) {
    // Capture has to start before parse and be collected before the next capture, because gtest
    // permits one stderr capture at a time. The result is held in ok so that parsing is finished
    // when the text is fetched.
    testing::internal::CaptureStderr();
    const bool ok = parser.parse(text.c_str());
    return {ok, testing::internal::GetCapturedStderr()};
}

// Builds the exact report for a short input: prefix, message, a blank line, then the whole grammar
// text echoed and a newline. Long inputs do not follow this form, as ReportEchoIsCapped shows.
std::string report(const std::string & message, const std::string & text) {
    return "parse: error parsing grammar: " + message + "\n\n" + text + "\n";
}

// One grammar text with the complete symbol table and rule table it must produce. The number
// beside a symbol is also the index of its rule in rules, helper rules such as root_1 included.
struct golden_case {
    const char * text;
    std::vector<std::pair<std::string, uint32_t>> symbols;
    std::vector<elems> rules;
};

TEST(GrammarParser, GoldenEncodings) {
    // 2,000 copies and an END, too long to write out. The row using it shows that an exact count
    // of 2000 is still accepted and is expanded in place, with no helper rule.
    const elems x2000 = [] {
        elems e;
        for (int i = 0; i < 2000; i++) {
            e.emplace_back(CHR, 'x');
        }
        e.emplace_back(END, 0);
        return e;
    }();
    // Required copies are written in place and optional ones go to helper rules whose last
    // alternative is empty. "x"{1,3} becomes x root_2, with root_2 as x root_1 or nothing and
    // root_1 as x or nothing, giving one to three x. An open end uses one helper that refers to
    // itself. The upper bound 2001 in {1,2001} gives the same table as "x"+, so it counts as open.
    // In a class, UPP closes a range begun by the element before it and CALT adds a further
    // choice, as in [^a-z0].
    const std::vector<golden_case> cases = {
        {"root ::= [a-z]+ \"!\"",
         {{"root", 0}, {"root_1", 1}},
         {{{CHR, 'a'}, {UPP, 'z'}, {REF, 1}, {CHR, '!'}, {END, 0}},
          {{CHR, 'a'}, {UPP, 'z'}, {REF, 1}, {ALT, 0}, {END, 0}}}},
        {"root ::= [^a-z0]", {{"root", 0}}, {{{NOT, 'a'}, {UPP, 'z'}, {CALT, '0'}, {END, 0}}}},
        {"root ::= \"x\"*",
         {{"root", 0}, {"root_1", 1}},
         {{{REF, 1}, {END, 0}}, {{CHR, 'x'}, {REF, 1}, {ALT, 0}, {END, 0}}}},
        {"root ::= \"x\"+",
         {{"root", 0}, {"root_1", 1}},
         {{{CHR, 'x'}, {REF, 1}, {END, 0}}, {{CHR, 'x'}, {REF, 1}, {ALT, 0}, {END, 0}}}},
        {"root ::= \"x\"?", {{"root", 0}, {"root_1", 1}}, {{{REF, 1}, {END, 0}}, {{CHR, 'x'}, {ALT, 0}, {END, 0}}}},
        {"root ::= \"x\"{3}", {{"root", 0}}, {cat({chars("xxx"), {{END, 0}}})}},
        {"root ::= \"x\" { 2 , }",
         {{"root", 0}, {"root_1", 1}},
         {{{CHR, 'x'}, {CHR, 'x'}, {REF, 1}, {END, 0}}, {{CHR, 'x'}, {REF, 1}, {ALT, 0}, {END, 0}}}},
        {"root ::= \"x\"{1,3}",
         {{"root", 0}, {"root_1", 1}, {"root_2", 2}},
         {{{CHR, 'x'}, {REF, 2}, {END, 0}},
          {{CHR, 'x'}, {ALT, 0}, {END, 0}},
          {{CHR, 'x'}, {REF, 1}, {ALT, 0}, {END, 0}}}},
        {"root ::= \"x\"{0,2}",
         {{"root", 0}, {"root_1", 1}, {"root_2", 2}},
         {{{REF, 2}, {END, 0}}, {{CHR, 'x'}, {ALT, 0}, {END, 0}}, {{CHR, 'x'}, {REF, 1}, {ALT, 0}, {END, 0}}}},
        {"root ::= \"x\"{0} \"y\"", {{"root", 0}}, {{{CHR, 'y'}, {END, 0}}}},
        {"root ::= \"x\"{0,0}", {{"root", 0}}, {{{END, 0}}}},
        {"root ::= \"x\"{2000}", {{"root", 0}}, {x2000}},
        {"root ::= \"x\"{1,2001}",
         {{"root", 0}, {"root_1", 1}},
         {{{CHR, 'x'}, {REF, 1}, {END, 0}}, {{CHR, 'x'}, {REF, 1}, {ALT, 0}, {END, 0}}}},
        {"root ::= x* \nx ::= \"x\"",
         {{"root", 0}, {"x", 1}, {"root_2", 2}},
         {{{REF, 2}, {END, 0}}, {{CHR, 'x'}, {END, 0}}, {{REF, 1}, {REF, 2}, {ALT, 0}, {END, 0}}}},
        {"root ::= ( \"a\" |\n \"b\" ) .",
         {{"root", 0}, {"root_1", 1}},
         {{{REF, 1}, {ANY, 0}, {END, 0}}, {{CHR, 'a'}, {ALT, 0}, {CHR, 'b'}, {END, 0}}}},
        {"root ::= <[5]> !<[7]>", {{"root", 0}}, {{{TOK, 5}, {TOKN, 7}, {END, 0}}}},
        {"root ::= \"\\x41\\u00e9\\U0001F600\\n\\r\\t\\\"\\\\\"",
         {{"root", 0}},
         {{{CHR, 0x41},
           {CHR, 0xE9},
           {CHR, 0x1F600},
           {CHR, 10},
           {CHR, 13},
           {CHR, 9},
           {CHR, '"'},
           {CHR, '\\'},
           {END, 0}}}},
        {"root ::= \"é€\"", {{"root", 0}}, {{{CHR, 0xE9}, {CHR, 0x20AC}, {END, 0}}}},
        {"root ::= [a-] [-a] [\\-a] [\\]]",
         {{"root", 0}},
         {{{CHR, 'a'}, {CALT, '-'}, {CHR, '-'}, {CALT, 'a'}, {CHR, '-'}, {CALT, 'a'}, {CHR, ']'}, {END, 0}}}},
        {"root ::= [] [^] \"\" \"a\"", {{"root", 0}}, {{{CHR, 'a'}, {END, 0}}}},
        {"root ::= | \"a\" |", {{"root", 0}}, {{{ALT, 0}, {CHR, 'a'}, {ALT, 0}, {END, 0}}}},
        {"# comment\n\n123 ::= # c\n  \"a\" # c\nroot ::= 123\n",
         {{"123", 0}, {"root", 1}},
         {{{CHR, 'a'}, {END, 0}}, {{REF, 0}, {END, 0}}}},
        {"root ::= \"a\" |\n  \"b\"\r\nroot ::= \"c\"", {{"root", 0}}, {{{CHR, 'c'}, {END, 0}}}},
        // an empty body, or an empty last alternative, ends at a line break before the next definition
        {"root ::= \nx ::= \"x\"", {{"root", 0}, {"x", 1}}, {{{END, 0}}, {{CHR, 'x'}, {END, 0}}}},
        {"root ::= \"a\" | \n\n  x ::= \"x\"",
         {{"root", 0}, {"x", 1}},
         {{{CHR, 'a'}, {ALT, 0}, {END, 0}}, {{CHR, 'x'}, {END, 0}}}},
        {"root ::= |\r\nx ::= |", {{"root", 0}, {"x", 1}}, {{{ALT, 0}, {END, 0}}, {{ALT, 0}, {END, 0}}}},
        {"root ::=\n  x\nx ::= \"x\"", {{"root", 0}, {"x", 1}}, {{{REF, 1}, {END, 0}}, {{CHR, 'x'}, {END, 0}}}},
        // a stray continuation byte reads as one character of value byte & 0x7F
        {"root ::= \"\x80\"", {{"root", 0}}, {{{CHR, 0}, {END, 0}}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        tarn_grammar_parser parser;
        // An ASSERT leaves the whole test, so the rows after a text that fails to parse are not
        // run. The two comparisons below let the loop go on.
        ASSERT_TRUE(parser.parse(c.text));
        // The rows list symbols by index while the table is walked in name order, so the expected
        // list is sorted first. In the x* row, root, x, root_2 becomes root, root_2, x.
        std::vector<std::pair<std::string, uint32_t>> symbols(parser.symbol_ids.begin(), parser.symbol_ids.end());
        auto expected_symbols = c.symbols;
        std::sort(expected_symbols.begin(), expected_symbols.end());
        EXPECT_EQ(symbols, expected_symbols);
        EXPECT_EQ(to_elems(parser.rules), c.rules);
    }
}

TEST(GrammarParser, TokenReferenceByText) {
    // A token's id is its position in texts, so "<think>" is 1, the value expected in both TOK and
    // TOKN. The vocabulary is declared before the parser that holds a pointer to it, and so is
    // destroyed after it.
    tarn_test::stand_in_vocab_spec spec;
    spec.texts = {"a", "<think>", "b"};
    auto vocab = tarn_test::make_stand_in_vocab(spec);
    tarn_grammar_parser parser(vocab.get());
    ASSERT_TRUE(parser.parse("root ::= <think> !<think>"));
    EXPECT_EQ(to_elems(parser.rules[0]), (elems{{TOK, 1}, {TOKN, 1}, {END, 0}}));

    // "<ab>" is well formed but is none of the three token texts. "<think" runs out before its
    // closing bracket, so the message ends in "at " with nothing after it.
    for (const auto & row : std::vector<std::pair<std::string, std::string>>{
             {"root ::= <ab>", "invalid token '<ab>'"},
             {"root ::= <think", "expecting '>' at "},
         }) {
        tarn_grammar_parser p(vocab.get());
        const auto r = parse_captured(p, row.first);
        EXPECT_FALSE(r.first);
        EXPECT_EQ(r.second, report(row.second, row.first));
    }
}

TEST(GrammarParser, FailureMessages) {
    // One level more than the 256 allowed. The first row of the Limits test covers exactly 256 and
    // must pass.
    const std::string nest257 = "root ::= " + std::string(257, '(') + "\"a\"" + std::string(257, ')');
    // The text after "at" is what remained unread when the parser stopped, so each row fixes the
    // position as well as the wording: "\x4" stops at 4 because the escape prefix is already
    // consumed. An empty literal or class adds no element, so a repetition after it has nothing to
    // repeat. Stacked counts multiply: 10 * 10 = 100 passes in Limits, while 10 * 10 * 30 = 3000
    // is refused here. An undefined name is reported without the name when it is repeated and with
    // it when it stands alone.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"::= \"a\"", "expecting name at ::= \"a\""},
        {"root \"a\"", "expecting ::= at \"a\""},
        {"root ::= \"a\" )", "expecting newline or end at )"},
        {"root ::= \"a\"\n  \"b\"", "expecting name at \"b\""},
        {"root ::= \"abc", "unexpected end of input"},
        {"root ::= [abc", "unexpected end of input"},
        {"root ::= [a-", "unexpected end of input"},
        {"root ::= \"\\q\"", "unknown escape at \\q\""},
        {"root ::= \"\\x4\"", "expecting 2 hex chars at 4\""},
        {"root ::= \"\\u12\"", "expecting 4 hex chars at 12\""},
        {"root ::= \"\\U0001F6\"", "expecting 8 hex chars at 0001F6\""},
        {"root ::= (\"a\"", "expecting ')' at "},
        {nest257, "grammar recursion depth limit exceeded (max 256), please reduce nesting depth"},
        {"root ::= \"a\"{ x}", "expecting an int at x}"},
        {"root ::= \"a\"{2 x}", "expecting ',' at x}"},
        {"root ::= \"a\"{2,3", "expecting '}' at "},
        {"root ::= \"a\"{2001}",
         "number of repetitions exceeds sane defaults, please reduce the number of repetitions"},
        {"root ::= \"a\"{3,2}", "incorrect number of repetitions"},
        {"root ::= * \"a\"", "expecting preceding item to */+/?/{ at \"a\""},
        {"root ::= \"\"*", "expecting preceding item to */+/?/{ at "},
        {"root ::= []+ \"a\"", "expecting preceding item to */+/?/{ at \"a\""},
        {"root ::= \"a\"{10}{10}{30}",
         "number of rules that are going to be repeated multiplied by the new repetition exceeds sane defaults, "
         "please reduce the number of repetitions or rule complexity"},
        {"root ::= !x", "expecting '<' at x"},
        {"root ::= <[x]>", "expecting integer at x]>"},
        {"root ::= <[12>", "expecting ']' at >"},
        {"root ::= <[12]", "expecting '>' at "},
        {"root ::= <think>", "no vocab to parse token at <think>"},
        {"root ::= foo*", "Undefined rule"},
        {"root ::= foo", "Undefined rule identifier 'foo'"},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.first);
        // A new parser for each row keeps rules or symbols of an earlier text from hiding a
        // failure.
        tarn_grammar_parser parser;
        const auto r = parse_captured(parser, row.first);
        EXPECT_FALSE(r.first);
        EXPECT_EQ(r.second, report(row.second, row.first));
        // A failed parse must leave no partial table, so a caller can tell failure from the empty
        // rules alone.
        EXPECT_TRUE(parser.rules.empty());
    }
}

TEST(GrammarParser, NumbersOutOfRangeFail) {
    // The repetition count is too large for 64 bits, and 4294967296 is 2^32, one more than a
    // uint32_t element value can hold. Neither may wrap around to a small number and be accepted.
    for (const char * text : {"root ::= \"a\"{99999999999999999999999}", "root ::= <[4294967296]>"}) {
        tarn_grammar_parser parser;
        const auto r = parse_captured(parser, text);
        EXPECT_FALSE(r.first) << text;
        // Only the common prefix is checked, which leaves the wording of the message after it
        // open.
        EXPECT_NE(r.second.find("parse: error parsing grammar: "), std::string::npos);
    }
}

TEST(GrammarParser, Limits) {
    struct row {
        std::string text;
        bool ok;
        std::string error = "";   // a part of the report, when given
    };
    // 4194304 is 2^22. This bound covers the elements that repetitions copy, and is separate from
    // the limits on counts and weights, whose message speaks of sane defaults.
    const std::string too_many = "repetitions make more than 4194304 grammar elements, please reduce the number of "
                                 "repetitions or rule complexity";
    // a literal of 1,000 characters, 1,000 times
    const auto thousand_times = [](char c) { return "\"" + std::string(1000, c) + "\"{1000}"; };
    // Fifty references to a rule holding 1,000 * 1,000 elements. If references copied their
    // target, this would come to 50 million elements and fail.
    std::string refs_to_x;
    for (int i = 0; i < 50; i++) {
        refs_to_x += "x ";
    }
    // The accepted and refused pairs fit a product of weight and count of at most 2000: 4 * 500
    // and 5 * 400 pass, 4 * 501 and 5 * 401 do not. For copies, 1,000 * 2,000 = 2,000,000 fits
    // under 4194304 and 3,000 * 2,000 = 6,000,000 does not. Five rules of 1,000,000 each fail
    // together though each would fit alone. With n plus signs the copies add up to about n * n /
    // 2: some 2,000,000 for 2000 and 4,500,000 for 3000.
    const std::vector<row> rows = {
        {"root ::= " + std::string(256, '(') + "\"a\"" + std::string(256, ')'), true},
        {"x ::= \"x\"\nroot ::= (x{2,5}){500}", true},
        {"x ::= \"x\"\nroot ::= (x{2,5}){501}", false},
        // x mentioned first inside the group adds a symbol of its own: weight 5
        {"root ::= (x{2,5}){400}\nx ::= \"x\"", true},
        {"root ::= (x{2,5}){401}\nx ::= \"x\"", false},
        {"root ::= \"a\"{10}{10}", true},
        {"x ::= \"x\"\nroot ::= x{1000}{1000}{1000}", false, "exceeds sane defaults"},
        // the weight of a repetition does not count what it copies: a long literal 2,000 times
        {"root ::= \"" + std::string(1000, 'a') + "\"{2000}", true},
        {"root ::= \"" + std::string(3000, 'a') + "\"{2000}", false, too_many},
        {"root ::= [" + std::string(3000, 'a') + "]{0,2000}", false, too_many},
        // references copy nothing; the bound is on the whole text, not on one rule
        {"root ::= " + refs_to_x + "\nx ::= " + thousand_times('a'), true},
        {"root ::= a b c d e\na ::= " + thousand_times('a') + "\nb ::= " + thousand_times('b') +
             "\nc ::= " + thousand_times('c') + "\nd ::= " + thousand_times('d') + "\ne ::= " + thousand_times('e'),
         false, too_many},
        // each + copies all that the item has become, which grows by one reference each time
        {"root ::= [a]" + std::string(2000, '+'), true},
        {"root ::= [a]" + std::string(3000, '+'), false, too_many},
    };
    for (const auto & r : rows) {
        // Several texts are thousands of characters long, so the trace shows just the start.
        SCOPED_TRACE(r.text.substr(0, 40));
        tarn_grammar_parser parser;
        const auto got = parse_captured(parser, r.text);
        EXPECT_EQ(got.first, r.ok);
        // A search for a part of the report, not a comparison of the whole, because the echo of a
        // long text is cut. Rows without an error text check only success or failure.
        if (!r.error.empty()) {
            EXPECT_NE(got.second.find(r.error), std::string::npos) << got.second.substr(0, 200);
        }
    }
}

TEST(GrammarParser, ReportEchoIsCapped) {
    // The error comes early, with about 100,000 characters still unread. Both the remainder quoted
    // after "at" and the echo of the grammar would carry them, so both have to be shortened to
    // stay within the limit below.
    std::string text = "root ::= \"a\" )" + std::string(100000, ' ') + "x";
    tarn_grammar_parser parser;
    const auto r = parse_captured(parser, text);
    EXPECT_FALSE(r.first);
    EXPECT_LE(r.second.size(), 2100u);
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // report without scanning the rest.
    EXPECT_EQ(r.second.rfind("parse: error parsing grammar: expecting newline or end at )", 0), 0u);
}

TEST(GrammarParser, LaterDefinitionWins) {
    tarn_grammar_parser parser;
    // The second definition reuses the index of the first and replaces its body. It neither adds a
    // rule nor joins the old body as an alternative.
    ASSERT_TRUE(parser.parse("root ::= \"a\"\nroot ::= \"b\""));
    EXPECT_EQ(to_elems(parser.rules[0]), (elems{{CHR, 'b'}, {END, 0}}));
}

// Random texts assembled from grammar fragments and random bytes: parse never crashes and either
// succeeds with a consistent table or fails with an empty one.
TEST(GrammarParser, RandomTextsNeverCrash) {
    // Besides whole symbols the list holds halves, such as unfinished escapes, a lone quote, and
    // the two bytes of a UTF-8 character apart, so that texts often break off inside a construct.
    const std::vector<std::string> pieces = {"root", " ::= ", "::=", "\"", "\\",   "x",    "[",    "]",   "^",
                                             "-",    "(",     ")",   "|",  "*",    "+",    "?",    "{",   "}",
                                             ",",    "2",     "0",   "<[", "]>",   "<",    ">",    "!",   ".",
                                             "#",    "\n",    "\r",  " ",  "\xC3", "\xA9", "\\x4", "\\u", "a"};
    // With a fixed seed a failure comes back on each run. Plain remainders of rng() are used,
    // since the standard distributions may give other values in another library.
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 20000; iter++) {
        std::string text;
        const int n = (int) (rng() % 24);
        for (int i = 0; i < n; i++) {
            // About one piece in five is a raw byte from 1 to 255. Zero is left out because the
            // text is passed as a C string and would end there.
            if (rng() % 5 == 0) {
                text += (char) (1 + rng() % 255);
            } else {
                text += pieces[rng() % pieces.size()];
            }
        }
        // Half of the texts get a valid rule head, as most random starts would be rejected at the
        // name and would not reach the code that reads rule bodies.
        if (iter % 2 == 0) {
            text = "root ::= " + text;
        }
        tarn_grammar_parser parser;
        // The reports are collected and dropped, or thousands of them would fill the test output.
        testing::internal::CaptureStderr();
        const bool ok = parser.parse(text.c_str());
        testing::internal::GetCapturedStderr();
        if (!ok) {
            ASSERT_TRUE(parser.rules.empty());
            continue;
        }
        // Code that walks the table depends on these properties: a rule is closed by END even when
        // its body is empty, and a reference stays inside the table, so following it cannot read
        // out of bounds.
        for (const auto & rule : parser.rules) {
            ASSERT_FALSE(rule.empty());
            ASSERT_EQ(rule.back().type, TARN_GRETYPE_END);
            for (const auto & e : rule) {
                if (e.type == TARN_GRETYPE_RULE_REF) {
                    ASSERT_LT(e.value, parser.rules.size());
                }
            }
        }
    }
}

// ---- preparation ----

struct prepared {
    // What one preparation produced. Unless ok is true, rules and root carry no meaning for the
    // tests; errors holds the error-level log lines in either case.
    bool ok;
    tarn_grammar_rules rules;
    uint32_t root;
    std::vector<std::string> errors;
};

prepared prepare(const std::string & text, const char * root = "root") {
    // The log capture must exist before the preparation runs, since its error lines are read back
    // at the end.
    tarn_test::tarn_log_capture logs;
    tarn_grammar_parser parser;
    testing::internal::CaptureStderr();
    // The result is ignored on purpose of the test below: a text without rules is handed on, and
    // the preparation itself has to refuse it with "failed to parse grammar".
    parser.parse(text.c_str());
    testing::internal::GetCapturedStderr();
    prepared p{false, {}, 0, {}};
    p.ok = tarn_grammar_prepare_rules(parser, root, p.rules, p.root);
    p.errors = logs.at_level(NABLA_LOG_LEVEL_ERROR);
    return p;
}

TEST(GrammarPrepare, LeftFactoring) {
    // Four alternatives share their first character, so it is taken out once and the four
    // remainders move to a new rule at index 1.
    auto p = prepare("root ::= \"ab\" | \"ac\" | \"ad\" | \"ae\"");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(
        to_elems(p.rules),
        (std::vector<elems>{{{CHR, 'a'}, {REF, 1}, {END, 0}},
                            {{CHR, 'b'}, {ALT, 0}, {CHR, 'c'}, {ALT, 0}, {CHR, 'd'}, {ALT, 0}, {CHR, 'e'}, {END, 0}}}));

    // Three alternatives are left as they were: six characters, two ALT and one END make the 9
    // elements expected.
    p = prepare("root ::= \"ab\" | \"ac\" | \"ad\"");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.rules.size(), 1u);
    EXPECT_EQ(p.rules[0].size(), 9u);

    // Here the alternatives begin with equal CHR elements, but each is the first half of a
    // two-character class. Splitting after it would tear the class apart, so no rule may be added.
    p = prepare("root ::= [ab] | [ac] | [ad] | [ae]");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.rules.size(), 1u);

    // alternatives that are single references to one-alternative rules factor through their bodies
    p = prepare("root ::= w | x | y | z\nw ::= \"qa\"\nx ::= \"qb\"\ny ::= \"qc\"\nz ::= \"qd\"");
    ASSERT_TRUE(p.ok);
    // root and w to z take the indexes 0 to 4 in order of mention, so the factored remainders land
    // in rule 5.
    EXPECT_EQ(to_elems(p.rules[0]), (elems{{CHR, 'q'}, {REF, 5}, {END, 0}}));
}

TEST(GrammarPrepare, Failures) {
    // Two chains that differ by one link. Counted from root, r256 lies 256 levels down and is
    // still accepted, while r257 lies 257 levels down and is refused.
    std::string chain258 = "root ::= r1 \"x\"\n";
    std::string chain257 = "root ::= r1 \"x\"\n";
    for (int i = 1; i <= 257; i++) {
        // Each rule begins with the reference to the next, so the whole chain lies on the left
        // edge, and the "x" after it keeps the rule from being a bare reference.
        const std::string line =
            i < 257 ? "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"x\"\n" : "r257 ::= \"x\"\n";
        chain258 += line;
        // Both chains share the links up to r255. The shorter one then ends with r256 as a literal
        // and takes nothing from the last round.
        if (i < 256) {
            chain257 += line;
        } else if (i == 256) {
            chain257 += "r256 ::= \"x\"\n";
        }
    }
    struct row {
        std::string text;
        const char * root;
        std::string error;   // empty: prepares
    };
    // The index in the message is the rule the search started from, not a member of the cycle: a
    // and b form the loop, but root at 0 is reported. A rule that can be empty does not shield
    // what follows it, so a after e is still on the left edge. "x" root is fine because a
    // character is consumed first. The last row shows that rules root does not reach are checked
    // too.
    const std::vector<row> rows = {
        {"# only a comment\n", "root", "failed to parse grammar\n"},
        {"root ::= \"a\"", "start", "grammar does not contain a 'start' symbol\n"},
        {chain258, "root", "unsupported grammar: grammar rules are chained more than 256 levels deep\n"},
        {chain257, "root", ""},
        {"root ::= a\na ::= b \"x\"\nb ::= a \"y\"", "root",
         "unsupported grammar, left recursion detected for nonterminal at index 0\n"},
        {"root ::= a\na ::= e a \"x\" | \"y\"\ne ::= \"\" | \"z\"", "root",
         "unsupported grammar, left recursion detected for nonterminal at index 0\n"},
        // empty only through other rules: refused as well
        {"root ::= a\na ::= c a \"x\" | \"y\"\nc ::= d\nd ::= \"\"", "root",
         "unsupported grammar, left recursion detected for nonterminal at index 0\n"},
        {"root ::= \"x\" root | \"y\"", "root", ""},
        {"root ::= \"a\"\nb ::= b \"x\"", "root",
         "unsupported grammar, left recursion detected for nonterminal at index 1\n"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text.substr(0, 60));
        const prepared p = prepare(r.text, r.root);
        if (r.error.empty()) {
            EXPECT_TRUE(p.ok);
            EXPECT_TRUE(p.errors.empty());
        } else {
            EXPECT_FALSE(p.ok);
            // Exactly one line is expected, so a failure may not be logged a second time on the
            // way out.
            ASSERT_EQ(p.errors.size(), 1u);
            EXPECT_EQ(p.errors[0], r.error);
        }
    }
}

// Left-edge references shared by many rules are searched once: a ladder of 200 rules, each with
// two alternatives starting with the next rung, prepares at once.
TEST(GrammarPrepare, SharedLeftEdgesAreSearchedOnce) {
    std::string text = "root ::= r1\n";
    // Each rung offers two ways to the next, so there are 2^199 paths from r1 to r200, and a
    // search that walked them separately would not finish. The 200 levels stay below the limit of
    // 256, which keeps the depth check out of this test.
    for (int i = 1; i < 200; i++) {
        text += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + " \"a\" | r" + std::to_string(i + 1) +
                " \"b\"\n";
    }
    text += "r200 ::= \"z\"\n";
    // No time is measured. A search that repeats shared rungs would show as a test that hangs.
    EXPECT_TRUE(prepare(text).ok);
}

}   // namespace
