// Ready-made JSON and Python value rules: what they accept on complete text, how they answer on
// every prefix of growing text, nesting limits, and robustness on random bytes.
#include "grammar/peg-parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// With this flag, text that stops where a value could still go on reports need-more instead of
// failing. Adding the complete flag does not undo that: "12" needs more under both combinations in
// the table below.
constexpr int LENIENT = COMMON_PEG_PARSE_FLAG_LENIENT;
constexpr int COMPLETE = COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE;

enum class value_kind {
    json,
    python
};

// Asking the builder for a value rule registers that rule and the rules it uses, and returns a
// reference, so the root is a reference to a named rule. That is why the tree later starts with a
// json-value node.
common_peg_arena value_arena(value_kind kind) {
    common_peg_parser_builder b;
    b.set_root(kind == value_kind::json ? b.json_value() : b.python_value());
    return b.build();
}

// Only the type and the end leave parse(), because the context that owns the tree is a local there
// and is gone when it returns.
struct parsed {
    common_peg_parse_result_type type;
    size_t end;
};

parsed parse(const common_peg_arena & arena, const std::string & text, int flags) {
    common_peg_parse_context ctx(text, {}, flags);
    const auto r = arena.parse(ctx);
    return {r.type, r.end};
}

TEST(PegValues, RulesRegisteredOnce) {
    common_peg_parser_builder b;
    // The result is dropped on purpose: the call registers the rules as a side effect, so the
    // second call has to find them instead of adding them again.
    b.json_value();
    b.set_root(b.json_value());
    b.json_null();
    auto arena = b.build();
    EXPECT_EQ(arena.rules.size(), 7u);
    for (const char * name :
         {"json-value", "json-object", "json-array", "json-string", "json-number", "json-bool", "json-null"}) {
        EXPECT_EQ(arena.rules.count(name), 1u) << name;
    }

    common_peg_parser_builder counted;
    counted.json_value();
    // Ids are handed out in sequence, so the empty parser serves as a marker. If json_value()
    // built its rules a second time, the next id would be further away than one.
    const auto before = counted.eps().id;
    const auto again = counted.json_value();
    EXPECT_EQ(again.id, before + 1);   // only a Ref was added

    common_peg_parser_builder py;
    py.set_root(py.python_value());
    // This adds no name of its own: Python numbers go through the shared json-number rule, which
    // keeps the total at nine.
    py.python_number();
    const auto pa = py.build();
    for (const char * name : {"python-value", "python-dict", "python-array", "python-string", "json-number",
                              "python-bool", "python-none", "double-quoted-string", "single-quoted-string"}) {
        EXPECT_EQ(pa.rules.count(name), 1u) << name;
    }
    EXPECT_EQ(pa.rules.size(), 9u);
}

struct value_row {
    value_kind kind;
    std::string text;
    int flags;
    common_peg_parse_result_type type;
    size_t end;   // checked for success and need-more
};

TEST(PegValues, AcceptanceTable) {
    const auto J = value_kind::json;
    const auto P = value_kind::python;
    constexpr auto OK = COMMON_PEG_PARSE_RESULT_SUCCESS;
    constexpr auto NO = COMMON_PEG_PARSE_RESULT_FAIL;
    constexpr auto MORE = COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT;
    const std::string full = R"({"a": [1, -2.5e-3, true, null, "x\u00e9y"]})";
    const value_row rows[] = {
        {J, full, 0, OK, full.size()},
        {J, "{ }", 0, OK, 3},
        {J, "[ \n\t]", 0, OK, 5},
        {J, "{}  ", 0, OK, 2},    // no white space after the closing bracket
        {J, "[1,]", 0, NO, 0},    // trailing comma
        {J, "[1 2]", 0, NO, 0},   // missing comma
        {J, "{\"a\" : 1 , \"b\":2}", 0, OK, 17},
        {J, "{\"a\":1,}", 0, NO, 0},
        {J, "{1:2}", 0, NO, 0},
        {J, "-0", 0, OK, 2},
        {J, "1E+05", 0, OK, 5},
        {J, "0.5e7", 0, OK, 5},
        {J, "12,", 0, OK, 2},
        {J, "01", 0, NO, 0},
        {J, "1.", 0, NO, 0},
        {J, ".5", 0, NO, 0},
        {J, "1e", 0, NO, 0},
        {J, "+1", 0, NO, 0},
        {J, "1-", 0, NO, 0},
        {J, "True", 0, NO, 0},
        {J, "nulls", 0, OK, 4},       // keywords do not look at what follows
        {J, "\"a\\'b\"", 0, NO, 0},   // backslash and single quote in a double-quoted string
        {J, "\"\xFF\"", 0, NO, 0},
        // lenient: growing text
        {J, "12", LENIENT, MORE, 2},
        {J, "12", LENIENT | COMPLETE, MORE, 2},
        {J, "12,", LENIENT, OK, 2},
        {J, "nul", LENIENT, MORE, 3},
        {J, "nux", LENIENT, NO, 0},
        {J, "{", LENIENT, MORE, 1},
        {J, "[1,", LENIENT, MORE, 3},
        {J, "\"ab\\u00", LENIENT, MORE, 3},
        {J, "\"a\xE2\x82", LENIENT, MORE, 2},
        {J, "", LENIENT, MORE, 0},
        {J, "[1]", LENIENT, OK, 3},
        // Python spellings
        {P, "[1, 2]", 0, OK, 6},
        {P, "[1 , 2]", 0, NO, 0},
        {P, "{'a': 1}  ", 0, OK, 10},   // a dict consumes the blanks after it
        {P, "{'k': [True, None, 1.5, \"s\"]}", 0, OK, 29},
        {P, "{'k': [true, None, 1.5, \"s\"]}", 0, NO, 0},
        {P, "null", 0, NO, 0},
        {P, "False", 0, OK, 5},
        {P, "'it\\'s'", 0, OK, 7},
        {P, "'a\\\"b'", 0, NO, 0},
        {P, "{\"a\" : 'b' , 'c':[]}", 0, OK, 20},
        {P, "[ [1], [2] ]", 0, OK, 12},
        {P, "-7", 0, OK, 2},
        {P, "Tr", LENIENT, MORE, 2},
        {P, "Nonx", LENIENT, NO, 0},
        {P, "{'a'", LENIENT, MORE, 4},
    };
    const auto json = value_arena(J);
    const auto py = value_arena(P);
    for (const auto & r : rows) {
        const auto got = parse(r.kind == J ? json : py, r.text, r.flags);
        EXPECT_EQ(got.type, r.type) << r.text << " flags " << r.flags;
        // The end is compared only once the type agrees, so a wrong type gives one report and not
        // two, and the filler of failing rows is never read.
        if (r.type != NO && got.type == r.type) {
            EXPECT_EQ(got.end, r.end) << r.text;
        }
    }
}

TEST(PegValues, AstNodesNamedByRule) {
    const auto arena = value_arena(value_kind::json);
    // The text is cut inside the second string of an array, which leaves the object, the array and
    // that string open at once.
    common_peg_parse_context ctx("{\"k\": [1, \"v", {}, LENIENT);
    const auto r = arena.parse(ctx);
    ASSERT_TRUE(r.need_more_input());
    std::vector<std::string> rules;
    std::vector<bool> partial;
    // The visit gives a parent before its children, so both vectors list the tree from the root
    // down. The key appears as a json-string directly under the object, with no json-value around
    // it, while array items have one.
    ctx.ast.visit(r, [&](const common_peg_ast_node & n) {
        rules.push_back(n.rule);
        partial.push_back(n.is_partial);
    });
    EXPECT_EQ(rules, (std::vector<std::string>{"json-value", "json-object", "json-string", "json-value", "json-array",
                                               "json-value", "json-number", "json-value", "json-string"}));
    // Only nodes that are still open at the cut are partial. The key is closed, and the number 1
    // is settled by the comma after it, so these three entries are false while their parents stay
    // true.
    EXPECT_EQ(partial, (std::vector<bool>{true, true, false, true, true, false, false, true, true}));
}

TEST(PegValues, NestingLimit) {
    const auto arena = value_arena(value_kind::json);
    {
        // The innermost array is empty, so 64 brackets make exactly 64 nested values, the deepest
        // text accepted.
        common_peg_parse_context ctx(std::string(64, '[') + std::string(64, ']'), {}, 0);
        const auto r = arena.parse(ctx);
        EXPECT_TRUE(r.success());
        EXPECT_EQ(r.end, 128u);
    }
    // The brackets are the same in number, but the 1 inside them is a 65th nested value. The limit
    // therefore counts values and not brackets, and it is reported by an exception, not by a
    // failed result.
    common_peg_parse_context ctx(std::string(64, '[') + "1" + std::string(64, ']'), {}, 0);
    EXPECT_THROW(arena.parse(ctx), common_peg_recursion_error);

    const auto py = value_arena(value_kind::python);
    common_peg_parse_context deep(std::string(65, '[') + std::string(65, ']'), {}, 0);
    EXPECT_THROW(py.parse(deep), common_peg_recursion_error);
}

// ---- streaming property on random values ----

struct value_writer {
    // Held by reference, so the generator must outlive the writer and its state advances with
    // every pick.
    std::mt19937 & rng;
    value_kind kind;

    // Gives 0 to n - 1; n must be above zero because it is the divisor.
    int pick(int n) { return (int) (rng() % (uint32_t) n); }
    std::string ws() {
        static const char * const spaces[] = {"", "", " ", "\n  ", "\t"};
        return spaces[pick(5)];
    }

    // Each piece is a whole character or a whole escape, and none holds a bare quote or a lone
    // backslash, so any sequence of them stays valid and cannot end the string early. The index
    // bound of 16 must match the number of pieces.
    std::string string_value(char quote) {
        static const char * const pieces[] = {
            "a",    "Z",   "0",   " ",   "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
            "\\\\", "\\/", "\\n", "\\t", "\\u00E9",  "\\uabcd",      "\x01",
            ":",    ","};
        std::string s(1, quote);
        const int n = pick(6);
        for (int i = 0; i < n; ++i) {
            s += pieces[pick(16)];
        }
        if (pick(4) == 0) {
            // Only the enclosing quote is escaped, because the rules refuse an escape of the other
            // one, as the acceptance table shows.
            s += std::string("\\") + quote;
        }
        return s + quote;
    }

    std::string number() {
        std::string s = pick(3) == 0 ? "-" : "";
        // A zero stands alone, since 01 is refused. Otherwise the first digit is 1 to 9 and up to
        // three more may follow: 7 and then 42 give 742.
        s += pick(4) == 0 ? "0" : std::to_string(1 + pick(9)) + (pick(2) ? std::to_string(pick(1000)) : "");
        if (pick(3) == 0) {
            s += "." + std::to_string(pick(100));
        }
        if (pick(4) == 0) {
            s += std::string(pick(2) ? "e" : "E") +
                 (pick(3) == 0 ? ""
                  : pick(2)    ? "+"
                               : "-") +
                 std::to_string(pick(40));
        }
        return s;
    }

    std::string value(int depth) {
        // the top level is always a container, so that prefixes cross every kind of value
        const int choice = depth == 0 ? pick(2) : depth > 3 ? 2 + pick(4) : pick(6);
        const bool py = kind == value_kind::python;
        switch (choice) {
            case 0: {
                std::string s = "{" + ws();
                const int n = pick(5);
                for (int i = 0; i < n; ++i) {
                    if (i) {
                        s += ws() + "," + ws();
                    }
                    s += string_value(py && pick(2) ? '\'' : '"') + ws() + ":" + ws() + value(depth + 1);
                }
                // Blanks after the closing bracket are written for Python only. A JSON value stops
                // at its bracket, so trailing blanks would break the check that the whole text is
                // consumed.
                return s + (n ? ws() : "") + "}" + (py ? ws() : "");
            }
            case 1: {
                std::string s = "[" + ws();
                const int n = pick(5);
                for (int i = 0; i < n; ++i) {
                    if (i) {
                        // Python arrays refuse a blank between an item and its comma, as in [1 ,
                        // 2], so none is added here. One can still come from a nested container,
                        // which consumes the blanks after itself.
                        s += py ? "," + ws() : ws() + "," + ws();
                    }
                    s += value(depth + 1);
                }
                return s + (n ? ws() : "") + "]" + (py ? ws() : "");
            }
            case 2: return string_value(py && pick(2) ? '\'' : '"');
            case 3: return number();
            case 4: return py ? (pick(2) ? "True" : "False") : (pick(2) ? "true" : "false");
            default: return py ? "None" : "null";
        }
    }
};

// The fixed seed makes a failing round repeatable. The function returns void because the ASSERT
// macros leave it with a plain return.
void check_streaming(value_kind kind, uint32_t seed) {
    std::mt19937 rng(seed);
    value_writer w{rng, kind};
    const auto arena = value_arena(kind);
    for (int round = 0; round < 150; ++round) {
        const std::string text = w.value(0);
        // Cuts fall on every byte, so they also split escapes and multi-byte characters.
        for (size_t len = 0; len < text.size(); ++len) {
            const auto got = parse(arena, text.substr(0, len), LENIENT);
            // Success is allowed too, since a Python prefix that lacks just the trailing blanks
            // already holds a finished value.
            ASSERT_NE(got.type, COMMON_PEG_PARSE_RESULT_FAIL) << "prefix of " << len << " bytes of " << text;
            ASSERT_LE(got.end, len);
        }
        const auto whole = parse(arena, text, 0);
        ASSERT_EQ(whole.type, COMMON_PEG_PARSE_RESULT_SUCCESS) << text;
        ASSERT_EQ(whole.end, text.size()) << text;
    }
}

TEST(PegValues, NoPrefixOfJsonFailsWhenLenient) { check_streaming(value_kind::json, 7); }

TEST(PegValues, NoPrefixOfPythonFailsWhenLenient) { check_streaming(value_kind::python, 11); }

// ---- robustness: random bytes through values, literals and Until ----

TEST(PegValues, RandomBytesNeverBreakTheEngine) {
    common_peg_parser_builder b;
    // A line feed ends the body as well as the closing tag does, and the tag is optional, so an
    // unclosed call can still match.
    const auto call =
        b.literal("<call>") + b.tag("body", b.until({"</call>", "\n"})) + b.optional(b.literal("</call>"));
    // Order matters, as the first alternative that matches wins. The catch-all comes last and
    // picks up an opening character that the rules before it could not use.
    const auto item = b.choice({b.json_value(), b.python_value(), call, b.literal("\xE2\x86\x92"),
                                b.tag("text", b.chars("[^<{\\[]", 1, -1)), b.any()});
    b.set_root(b.zero_or_more(b.space() + item) + b.end());
    const auto arena = b.build();

    std::mt19937 rng(2024);
    const std::string alphabet = "{}[]\"':,.-+eE0123456789 \\utrn<>/call\n\xFF\xC3\xA9\xE2\x82TrueNone";
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 40, ' ');
        for (auto & c : text) {
            // About a third of the bytes are arbitrary and the rest come from the alphabet, so
            // that openings of values and calls turn up often enough to get past the first byte.
            c = rng() % 3 == 0 ? (char) (rng() & 0xFF) : alphabet[rng() % alphabet.size()];
        }
        for (int flags : {0, LENIENT, LENIENT | COMPLETE, COMPLETE}) {
            common_peg_parse_context ctx(text, {}, flags);
            try {
                const auto r = arena.parse(ctx);
                // These bounds must hold for every outcome, failed parses included.
                ASSERT_LE(r.start, r.end);
                ASSERT_LE(r.end, text.size());
                // The nodes are walked by index and not from the result, so the check does not
                // depend on which of them the result reaches. The text conversion only has to
                // return, also for broken UTF-8.
                for (size_t i = 0; i < ctx.ast.size(); ++i) {
                    const auto & n = ctx.ast.at(i);
                    ASSERT_LE(n.start + n.text.size(), text.size());
                    (void) n.text_utf8();
                }
            } catch (const common_peg_recursion_error &) {
                // deep nesting is reported, never a crash
            }
        }
    }
}

}   // namespace
