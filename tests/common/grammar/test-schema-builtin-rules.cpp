// The JSON-schema converter's built-in rules, space rule and literal escapes, written out by the
// converter and run through the model library's grammar matcher.
#include "grammar/json-schema-to-grammar.h"
#include "sampling/tarn-grammar.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct grammar_deleter {
    // The library hands out a raw pointer that must go back through its own free function;
    // unique_ptr skips the call when the pointer is null.
    void operator()(tarn_grammar * g) const { tarn_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<tarn_grammar, grammar_deleter>;

// Whether the whole input matches the grammar's root rule.
bool matches(const std::string & grammar_text, const std::string & input) {
    // No vocabulary is passed, so the input is later fed as plain text under the null token.
    grammar_ptr g(tarn_grammar_init(nullptr, grammar_text.c_str(), "root", false, nullptr, 0, nullptr, 0));
    if (!g) {
        // The failure is recorded here because a plain false would let rows that expect a refusal
        // pass on a broken grammar.
        ADD_FAILURE() << "grammar does not parse:\n" << grammar_text;
        return false;
    }
    try {
        // Text that the grammar cannot follow is reported by an exception, which counts as no
        // match.
        tarn_grammar_accept_token(*g, TARN_TOKEN_NULL, input);
    } catch (const std::runtime_error &) {
        return false;
    }
    // Accepting the text shows only that it is a valid beginning. The number 1. gets this far
    // without its fraction digits and is refused here.
    return tarn_grammar_is_complete(*g);
}

// Grammar text whose root is the named built-in rule, with the rules it needs added by the converter.
std::string builtin_grammar(const std::string & name) {
    common_chat_schema_converter conv(false);
    const auto & primitives = json_schema_primitive_rules();
    const auto p = primitives.find(name);
    // The primitive table is searched first and the format table second. A name in neither makes
    // at() throw, so a misspelt rule cannot pass unnoticed.
    conv.add_builtin_rule(name, p != primitives.end() ? p->second : json_schema_format_rules().at(name));
    conv.add_rule("root", name);
    EXPECT_TRUE(conv.errors().empty());
    return conv.grammar_text();
}

TEST(SchemaBuiltinRules, AcceptAndRefuse) {
    struct rule_case {
        const char * rule;
        std::string input;
        bool accepted;
    };
    const std::vector<rule_case> cases = {
        {"number", "0", true},
        {"number", "-0.5", true},
        {"number", "1e10", true},
        {"number", "1.5E-3", true},
        {"number", "1234567890123456", true},
        {"number", "01", false},
        {"number", "1.", false},
        {"number", "12345678901234567", false},   // 17 integral digits
        {"number", "+1", false},
        {"integer", "-12", true},
        {"integer", "1.0", false},
        {"date", "2024-02-31", true},   // checked digit by digit, not against the calendar
        {"date", "2024-13-01", false},
        {"date", "2024-00-10", false},
        {"date", "2024-01-32", false},
        {"time", "12:30:45Z", true},
        {"time", "23:59:59.123+05:30", true},
        {"time", "12:30Z", false},         // seconds are required
        {"time", "12:30:45", false},       // so is a time zone
        {"time", "12:30:45.12Z", false},   // fractions have three digits
        {"time", "24:00:00Z", false},
        {"date-time", "2024-02-31T12:30:45-01:00", true},
        {"date-time-string", "\"2024-02-29T00:00:00Z\"", true},
        {"char", "a", true},
        {"char", "\x01", false},     // raw control character
        {"char", "\\u0001", true},   // its escape
        {"char", "\x7f", false},
        {"char", "\\x", false},
        {"string", "\"tab\\t \\\"q\\\" \\\\\"", true},
        {"string", "\"line\nfeed\"", false},
        {"string", "\"\\u001F\"", true},
        {"boolean", "false", true},
        {"null", "null", true},
        {"uuid", "\"123e4567-e89b-12d3-a456-426614174000\"", true},
        {"uuid", "\"123e4567e89b12d3a456426614174000\"", false},
        {"value", "{\"a\": [1, true, null, \"x\"], \"b\":{}}", true},
        {"value", "[1,]", false},
    };
    for (const auto & c : cases) {
        // The grammar is built anew for each row, so no matcher state carries over from one input
        // to the next.
        EXPECT_EQ(matches(builtin_grammar(c.rule), c.input), c.accepted) << c.rule << " on \"" << c.input << "\"";
    }
}

TEST(SchemaBuiltinRules, SpaceRule) {
    common_chat_schema_converter conv(false);
    // Using the name space in a rule body is enough for the converter to write out that rule too.
    conv.add_rule("root", "\"a\" space \"b\"");
    const std::string text = conv.grammar_text();
    EXPECT_NE(text.find(std::string("space ::= ") + json_schema_space_rule() + "\n"), std::string::npos);
    // Between the letters the rule takes nothing, one blank, or one or two line feeds followed by
    // at most 20 spaces or tabs. Two blanks without a line feed and a third line feed are both
    // refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ab", true},
        {"a b", true},
        {"a\nb", true},
        {"a\n\n \t b", true},
        {"a  b", false},
        {"a\n\n\nb", false},
        {"a\n" + std::string(20, ' ') + "b", true},
        {"a\n" + std::string(21, ' ') + "b", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(matches(text, c.first), c.second) << c.first;
    }
}

TEST(SchemaBuiltinRules, LiteralWithLineFeedAndQuote) {
    // The input holds real control characters, and the result is grammar text with its own quotes
    // around it.
    const std::string literal = grammar_literal("line\nquote\"back\\slash\rend");
    EXPECT_EQ(literal, "\"line\\nquote\\\"back\\\\slash\\rend\"");
    const std::string text = "root ::= " + literal + "\n";
    EXPECT_TRUE(matches(text, "line\nquote\"back\\slash\rend"));
    // The escaped spelling must not match: after "line" the grammar expects a real line feed and
    // meets a backslash.
    EXPECT_FALSE(matches(text, "line\\nquote\\\"back\\\\slash\\rend"));
}

TEST(SchemaBuiltinRules, TablesAndReservedNames) {
    EXPECT_EQ(json_schema_primitive_rules().size(), 12u);
    EXPECT_EQ(json_schema_format_rules().size(), 6u);
    const auto & reserved = json_schema_reserved_rule_names();
    // The 12 primitive and 6 format rules make 18, and one further name gives 19, so a new
    // built-in rule changes these counts as well.
    EXPECT_EQ(reserved.size(), 19u);
    EXPECT_EQ(reserved.count("root"), 1u);
    EXPECT_EQ(reserved.count("date-time-string"), 1u);

    const std::string special = "^$.[]()|{}*+?";
    // Zero is left out, and stopping at 127 keeps the cast to char from going negative. Each code
    // is checked both ways, so an extra special character fails as surely as a lost one.
    for (int c = 1; c < 128; ++c) {
        EXPECT_EQ(json_schema_pattern_is_special((char) c), special.find((char) c) != std::string::npos) << c;
    }
}

}   // namespace
