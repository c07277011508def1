// Grammar text as written: one golden table over the rule table, the schema converter, the
// pattern and integer-range translation and the emission from PEG arenas; every text must also
// parse as a grammar.
#include "grammar-sampler-check.h"
#include "grammar/json-schema-to-grammar.h"
#include "nbnf-acceptor.h"
#include "grammar/peg-parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// The built-in rules as the grammar text shows them.
const std::map<std::string, std::string> & table_lines() {
    // Built once on the first call and shared afterwards. The keys are the names that callers hand
    // to text_of. The space rule opens with an empty alternative, so wherever a grammar names it,
    // whitespace may also be absent.
    static const std::map<std::string, std::string> lines = {
        {"space", R"(space ::= | " " | "\n"{1,2} [ \t]{0,20})"},
        {"boolean", R"(boolean ::= ("true" | "false"))"},
        {"decimal-part", R"(decimal-part ::= [0-9]{1,16})"},
        {"integral-part", R"(integral-part ::= [0] | [1-9] [0-9]{0,15})"},
        {"number", R"(number ::= ("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)?)"},
        {"integer", R"(integer ::= ("-"? integral-part))"},
        {"value", R"(value ::= object | array | string | number | boolean | null)"},
        {"object", R"(object ::= "{" space ( string ":" space value ("," space string ":" space value)* )? space "}")"},
        {"array", R"(array ::= "[" space ( value ("," space value)* )? space "]")"},
        {"char", R"(char ::= [^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))"},
        {"string", R"(string ::= "\"" char* "\"")"},
        {"null", R"(null ::= "null")"},
    };
    return lines;
}

// The rules that value reaches: its six alternatives, then char through string, and integral-part
// and decimal-part through number. integer is left out because value does not name it, and space
// because text_of adds that line itself; listing it here would put it in the expected text twice.
const std::vector<const char *> VALUE_RULES = {"array", "boolean", "char",   "decimal-part", "integral-part",
                                               "null",  "number",  "object", "string",       "value"};

// Sorted grammar text from explicit lines and built-in rule names ("space" always included).
std::string text_of(std::vector<std::string> lines, const std::vector<const char *> & builtins = {}) {
    // lines is a by-value copy, so the caller's list stays as it was. Every expected text gets the
    // space rule, even the row that adds no rules at all.
    lines.push_back(table_lines().at("space"));
    for (const char * n : builtins) {
        // at() throws std::out_of_range for a name missing from the table. That happens while the
        // rows are being built, before any of them runs.
        lines.push_back(table_lines().at(n));
    }
    // Sorting whole lines gives the order of the rule names, because the blank after a name is a
    // lower byte than the letters, digits and dashes inside names. So "string ::=" comes before
    // "string- ::=", and that before "string-kv ::=".
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto & l : lines) {
        // The last line gets its newline too. GoldenTable takes that final newline as the mark of
        // a whole grammar text.
        out += l + "\n";
    }
    return out;
}

std::string schema_text(const std::string & schema) { return common_schema_to_grammar(common_json::parse(schema)); }

// Setting the pattern on the parsed object means it needs no JSON escaping. The C++ literal
// "^\\.$" reaches the converter as ^\.$ with one backslash; spliced into JSON text it would need
// two.
std::string pattern_text(const std::string & pattern) {
    common_json s = common_json::parse(R"({"type": "string"})");
    s["pattern"] = pattern;
    return common_schema_to_grammar(s);
}

// Emission of the arena whose root `make` returns after `fill` epsilon nodes; the root must get
// the id `id` (names of generated rules embed node ids).
std::string emitted(int fill, int id, const std::function<common_peg_parser(common_peg_parser_builder &)> & make) {
    common_peg_parser_builder b;
    // Filler nodes take the ids 0 to fill - 1, so the first node that make creates gets the id
    // fill. This pins the numbers embedded in generated rule names.
    for (int i = 0; i < fill; ++i) {
        b.add(common_peg_epsilon_parser{});
    }
    const common_peg_parser p = make(b);
    // The id differs from fill when make creates inner nodes first: with fill 8, b.any() takes 8
    // and the until_any around it gets 9. The check does not stop the helper, so a wrong id shows
    // up here as well as in the text comparison.
    EXPECT_EQ((int) p.id, id);
    b.set_root(p);
    const common_peg_arena arena = b.build();
    // In the until-7 rows the suffix -01 marks the state after an "a" has been read. There another
    // "a" stays, [^ab] goes back to the start, and "b" has no branch, so the text ends before "ab"
    // is complete. The ac-9 rows instead have a [b] branch that ends the rule, so they consume the
    // whole "ab".
    return common_build_grammar([&](const common_grammar_builder & gb) { arena.build_grammar(gb, false); });
}

// produce is a function so that the conversion runs inside the loop, under the row's trace and its
// exception check. expected is computed earlier, when the table is built, and is compared byte for
// byte.
struct golden_row {
    const char * label;
    std::function<std::string()> produce;
    std::string expected;
};

// A row whose text differs is reported and the loop goes on, but a row that throws ends the test,
// leaving the later rows unrun.
TEST(GrammarText, GoldenTable) {
    const std::string q = R"("\"")";   // the grammar literal of one double quote
    // In the range rows the 16 caps the digits, so "1.." is [1-9] [0-9]{0,15}. A lower bound
    // splits on the leading digit. For "25..", a leading 1 needs at least two more digits (100 and
    // up), a leading 2 needs 5-9 next or 0-4 with at least one digit after it (25 or 200), and 3-9
    // need at least one more digit (30 and up).
    const std::vector<golden_row> rows = {
        // the rule table
        {"nothing added", [] { return common_build_grammar([](const common_grammar_builder &) {}); }, text_of({})},
        {"clash suffixes",
         [] {
             std::string names;
             // The callback fills names, so the text has to be built in a statement of its own.
             // Within the return expression, names could be read before the callback had run.
             const std::string text = common_build_grammar([&](const common_grammar_builder & b) {
                 // The first "a" takes x and the second finds the same body and reuses it. "b"
                 // clashes and becomes x0, "c" clashes with both and becomes x1, and the last "b"
                 // matches x0 again. Hence the names x,x,x0,x1,x0.
                 for (const char * body : {R"("a")", R"("a")", R"("b")", R"("c")", R"("b")"}) {
                     names += b.add_rule("x", body) + ",";
                 }
             });
             return names + "\n" + text;
         },
         "x,x,x0,x1,x0,\n" + text_of({R"(x ::= "a")", R"(x0 ::= "b")", R"(x1 ::= "c")"})},
        {"byte order of names",
         [] {
             // Rules go in out of order and must come out by byte value: "A" before lower case,
             // then "a-b" before "a0" because a dash is below the digits. The expected text is
             // spelled out by hand here, so the order does not rest on the sort in text_of.
             return common_build_grammar([](const common_grammar_builder & b) {
                 b.add_rule("root", "A a-b a0");
                 b.add_rule("a-b", R"("1")");
                 b.add_rule("A", R"("2")");
                 b.add_rule("a0", R"("3")");
             });
         },
         R"(A ::= "2"
a-b ::= "1"
a0 ::= "3"
root ::= A a-b a0
)" + table_lines().at("space") +
             "\n"},
        {"literals and sanitized names",
         [] {
             // The blank and the exclamation mark in the name each become a dash, giving my-rule-.
             // In literals the quote, backslash, carriage return and newline are escaped, while
             // the tab stays a raw tab byte.
             return common_build_grammar([](const common_grammar_builder & b) {
                 b.add_rule("my rule!",
                            grammar_literal("a\tb") + " " + grammar_literal("a\"b") + " " + grammar_literal("\\\r\n"));
             });
         },
         text_of({"my-rule- ::= \"a\tb\" \"a\\\"b\" \"\\\\\\r\\n\""})},
        {"value with its dependencies",
         [] {
             common_chat_schema_converter c(false);
             // One call must bring in everything value depends on, directly or through other
             // rules. The rules are cyclic, since object and array name value again, so collecting
             // them has to stop at rules already added.
             c.add_builtin_rule("value", json_schema_primitive_rules().at("value"));
             return c.grammar_text();
         },
         text_of({}, VALUE_RULES)},
        {"builder names schemas",
         [] {
             const auto doc = common_chat_schema_document_parse(
                 common_json::parse(R"({"type": "object", "properties": {"p": {"type": "null"}}, "required": ["p"]})"));
             return common_build_grammar([&](const common_grammar_builder & b) {
                 // The name "string" belongs to a built-in rule, so the schema becomes string-,
                 // and its property rule string-p-kv builds on that changed name. The two
                 // add_schema calls may run in either order; the names do not clash and the output
                 // is sorted, so the text is the same.
                 b.add_rule("root", b.add_schema("args", *doc.root) + " | " + b.add_schema("string", *doc.root));
             });
         },
         text_of({R"(args ::= "{" space args-p-kv space "}")", R"(args-p-kv ::= "\"p\"" space ":" space null)",
                  R"(root ::= args | string-)", R"(string- ::= "{" space string-p-kv space "}")",
                  R"(string-p-kv ::= "\"p\"" space ":" space null)"},
                 {"null"})},
        {"root schema through the builder",
         [] {
             // A schema added under the name root becomes the start rule itself, so no separate
             // add_rule is needed.
             const auto doc = common_chat_schema_document_parse(common_json::parse(R"({"type": "integer"})"));
             return common_build_grammar([&](const common_grammar_builder & b) { b.add_schema("root", *doc.root); });
         },
         text_of({R"(root ::= ("-"? integral-part))"}, {"integral-part"})},

        // schemas
        {"empty schema", [] { return schema_text("{}"); }, text_of({"root ::= value"}, VALUE_RULES)},
        {"string", [] { return schema_text(R"({"type": "string"})"); },
         text_of({R"(root ::= "\"" char* "\"")"}, {"char"})},
        {"bounded string", [] { return schema_text(R"({"type": "string", "minLength": 1, "maxLength": 5})"); },
         text_of({R"(root ::= "\"" char{1,5} "\"")"}, {"char"})},
        {"string property",
         [] {
             // A plain string property refers to the shared string rule, whereas a string at the
             // top level, as in the rows above, has its quotes and char* written into root.
             return schema_text(
                 R"({"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]})");
         },
         text_of({R"(name-kv ::= "\"name\"" space ":" space string)", R"(root ::= "{" space name-kv space "}")"},
                 {"char", "string"})},
        {"reserved property name",
         [] {
             // The minimum length calls for a rule of its own, and the property's name is already
             // that of a built-in, so the rule is called string-. The key's rule string-kv clashes
             // with nothing and keeps its name.
             return schema_text(R"({"type": "object", "properties": {"string": {"type": "string", "minLength": 1}},
                                    "required": ["string"]})");
         },
         text_of({R"(root ::= "{" space string-kv space "}")", R"(string- ::= "\"" char+ "\"")",
                  R"(string-kv ::= "\"string\"" space ":" space string-)"},
                 {"char"})},
        {"two optional properties",
         [] {
             // Properties keep their schema order. The comma sits in a-rest, in front of b, so {},
             // a alone, b alone and a followed by b all match without a stray comma, while b
             // followed by a does not.
             return schema_text(
                 R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "string"}}})");
         },
         text_of({R"(a-kv ::= "\"a\"" space ":" space string)", R"(a-rest ::= ( "," space b-kv )?)",
                  R"(b-kv ::= "\"b\"" space ":" space string)",
                  R"(root ::= "{" space  (a-kv a-rest | b-kv )? space "}")"},
                 {"char", "string"})},
        {"required and optional",
         [] {
             // With a required, the comma and b form one optional group after it, so no a-rest
             // rule is needed.
             return schema_text(R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "string"}},
                                    "required": ["a"]})");
         },
         text_of({R"(a-kv ::= "\"a\"" space ":" space string)", R"(b-kv ::= "\"b\"" space ":" space string)",
                  R"(root ::= "{" space a-kv ( "," space ( b-kv ) )? space "}")"},
                 {"char", "string"})},
        {"other keys after a property",
         [] {
             // Additional keys must not repeat a declared one. After [a] at least one more char is
             // required, so "a" is refused while "ab", "b" and the empty key pass. The [^"a] class
             // also leaves out the quote, which would otherwise be taken as part of the key.
             return schema_text(
                 R"({"type": "object", "properties": {"a": {"type": "null"}}, "additionalProperties": true})");
         },
         text_of({R"(a-kv ::= "\"a\"" space ":" space null)", R"(a-rest ::= ( "," space additional-kv )*)",
                  R"(additional-k ::= ["] ( [a] char+ | [^"a] char* )? ["])",
                  R"(additional-kv ::= additional-k ":" space value)",
                  R"(root ::= "{" space  (a-kv a-rest | additional-kv ( "," space additional-kv )* )? space "}")"},
                 VALUE_RULES)},
        {"key exclusion of a and ab",
         [] {
             const std::string t = schema_text(R"({"type": "object", "properties": {"a": {"type": "null"},
                                                   "ab": {"type": "null"}}, "additionalProperties": true})");
             // Only the key rule is compared. For a and ab, "a" fails because another character
             // must follow, "ab" fails because [b] needs char+ after it, and "abc" and "ac" pass.
             // If the rule were absent, substr would throw and the row would fail.
             const size_t at = t.find("additional-k ::= ");
             return t.substr(at, t.find('\n', at) - at);
         },
         R"(additional-k ::= ["] ( [a] ([b] char+ | [^"b] char*) | [^"a] char* )? ["])"},
        {"open object", [] { return schema_text(R"({"type": "object"})"); }, text_of({"root ::= object"}, VALUE_RULES)},
        {"closed object", [] { return schema_text(R"({"type": "object", "additionalProperties": false})"); },
         text_of({R"(root ::= "{" space "}")"})},
        {"array of strings", [] { return schema_text(R"({"items": {"type": "string"}})"); },
         text_of({R"(root ::= "[" space (string ("," space string)*)? space "]")"}, {"char", "string"})},
        {"array of two strings",
         [] { return schema_text(R"({"items": {"type": "string"}, "minItems": 2, "maxItems": 2})"); },
         text_of({R"(root ::= "[" space string ("," space string){1,1} space "]")"}, {"char", "string"})},
        {"tuple of objects",
         [] {
             // Each position's rule name is the prefix for the rules beneath it, as in
             // tuple-0-p-kv, which keeps the properties of different tuple items apart.
             return schema_text(R"({"prefixItems": [
                 {"type": "object", "properties": {"p": {"type": "null"}}, "required": ["p"]},
                 {"type": "object", "properties": {"q": {"type": "null"}}, "required": ["q"]}]})");
         },
         text_of({R"(root ::= "[" space tuple-0 "," space tuple-1 space "]")",
                  R"(tuple-0 ::= "{" space tuple-0-p-kv space "}")", R"(tuple-0-p-kv ::= "\"p\"" space ":" space null)",
                  R"(tuple-1 ::= "{" space tuple-1-q-kv space "}")",
                  R"(tuple-1-q-kv ::= "\"q\"" space ":" space null)"},
                 {"null"})},
        {"anyOf alternatives",
         [] {
             // An object alternative gets a numbered rule, while a plain null refers to the
             // built-in rule directly.
             return schema_text(
                 R"({"anyOf": [{"type": "object", "properties": {"p": {"type": "null"}}, "required": ["p"]},
                                               {"type": "null"}]})");
         },
         text_of({R"(alternative-0 ::= "{" space alternative-0-p-kv space "}")",
                  R"(alternative-0-p-kv ::= "\"p\"" space ":" space null)", R"(root ::= alternative-0 | null)"},
                 {"null"})},
        {"allOf of enums", [] { return schema_text(R"({"allOf": [{"enum": [1, 2]}, {"enum": [2, 3]}]})"); },
         text_of({R"(root ::= ("2"))"})},
        {"const", [] { return schema_text(R"({"const": "on"})"); }, text_of({R"(root ::= "\"on\"")"})},

        // patterns
        {"^abc$", [] { return pattern_text("^abc$"); }, text_of({R"(root ::= "\"" ("abc") "\"")"})},
        {"^ab*c$", [] { return pattern_text("^ab*c$"); }, text_of({R"(root ::= "\"" ("a" "b"* "c") "\"")"})},
        {"^[a-z]+$", [] { return pattern_text("^[a-z]+$"); }, text_of({R"(root ::= "\"" ([a-z]+) "\"")"})},
        {"^(foo|bar)+$", [] { return pattern_text("^(foo|bar)+$"); },
         text_of({R"(root ::= "\"" (("foo" | "bar")+) "\"")"})},
        {"^(?:a|b)$", [] { return pattern_text("^(?:a|b)$"); }, text_of({R"(root ::= "\"" (("a" | "b")) "\"")"})},
        {"^a{2,3}$", [] { return pattern_text("^a{2,3}$"); }, text_of({R"(root ::= "\"" ("a"{2,3}) "\"")"})},
        {"^(ab){2}$", [] { return pattern_text("^(ab){2}$"); },
         text_of({R"(root ::= "\"" (root-1{2,2}) "\"")", R"(root-1 ::= ("ab"))"})},
        {"^[0-9]{3}-[0-9]{4}$", [] { return pattern_text("^[0-9]{3}-[0-9]{4}$"); },
         text_of({R"(root ::= "\"" (root-1{3,3} "-" root-1{4,4}) "\"")", R"(root-1 ::= [0-9])"})},
        {"^a.b$", [] { return pattern_text("^a.b$"); },
         text_of({R"(dot ::= [^\x0A\x0D])", R"(root ::= "\"" ("a" dot "b") "\"")"})},
        {"^\\.$", [] { return pattern_text("^\\.$"); }, text_of({R"(root ::= "\"" (".") "\"")"})},
        {"^x\"y$", [] { return pattern_text("^x\"y$"); }, text_of({R"(root ::= "\"" ("x\"y") "\"")"})},
        {"^x\"{2}$ repeats the quote", [] { return pattern_text("^x\"{2}$"); },
         text_of({R"(root ::= "\"" ("x" "\""{2,2}) "\"")"})},
        {"^ab\\.+$ repeats the dot", [] { return pattern_text("^ab\\.+$"); },
         text_of({R"(root ::= "\"" ("ab" "."+) "\"")"})},
        {"negated class keeps JSON intact", [] { return pattern_text("^[^a]+$"); },
         text_of({R"(root ::= "\"" ([^a"\\\x00-\x1F]+) "\"")"})},
        {"^\\d+$ unsupported", [] { return pattern_text("^\\d+$"); }, text_of({"root ::= string"}, {"char", "string"})},
        {"dot matching line breaks",
         [] {
             const auto doc =
                 common_chat_schema_document_parse(common_json::parse(R"({"type": "string", "pattern": "^.$"})"));
             common_grammar_settings settings;
             // This changes the dot rule from [^\x0A\x0D] to the full code point range. The row
             // goes through the builder because pattern_text passes no settings.
             settings.dot_matches_line_breaks = true;
             return common_build_grammar([&](const common_grammar_builder & b) { b.add_schema("root", *doc.root); },
                                         settings);
         },
         text_of({R"(dot ::= [\U00000000-\U0010FFFF])", R"(root ::= "\"" (dot) "\"")"})},

        // integer ranges (top level, 16 digits)
        {"0..9", [] { return integer_range_text(0, 9, 16, true); }, "[0-9]"},
        {"1..100", [] { return integer_range_text(1, 100, 16, true); }, R"([1-9] | ([1-8] [0-9] | [9] [0-9]) | "100")"},
        {"-5..5", [] { return integer_range_text(-5, 5, 16, true); }, R"("-" ([0-5]) | [0-5])"},
        {"-10..-1", [] { return integer_range_text(-10, -1, 16, true); }, R"("-" ([1-9] | "10"))"},
        {"100..199", [] { return integer_range_text(100, 199, 16, true); }, R"("1" ([0-8] [0-9] | [9] [0-9]))"},
        {"0..", [] { return integer_range_text(0, INT64_MAX, 16, true); }, "[0] | [1-9] [0-9]{0,15}"},
        {"1..", [] { return integer_range_text(1, INT64_MAX, 16, true); }, "[1-9] [0-9]{0,15}"},
        {"5..", [] { return integer_range_text(5, INT64_MAX, 16, true); }, "[1-4] [0-9]{1,15} | [5-9] [0-9]{0,15}"},
        {"25..", [] { return integer_range_text(25, INT64_MAX, 16, true); },
         "[1] [0-9]{2,15} | [2] ([0-4] [0-9]{1,14} | [5-9] [0-9]{0,14}) | [3-9] [0-9]{1,15}"},
        {"-5..", [] { return integer_range_text(-5, INT64_MAX, 16, true); },
         R"("-" ([0-5]) | [0] | [1-9] [0-9]{0,15})"},
        {"..100", [] { return integer_range_text(INT64_MIN, 100, 16, true); },
         R"("-" [1-9] [0-9]{0,15} | [0-9] | ([1-8] [0-9] | [9] [0-9]) | "100")"},
        {"..-3", [] { return integer_range_text(INT64_MIN, -3, 16, true); },
         R"("-" ([0-2] [0-9]{1,15} | [3-9] [0-9]{0,15}))"},
        {"7..7", [] { return integer_range_text(7, 7, 16, true); }, R"("7")"},
        {"integer schema", [] { return schema_text(R"({"type": "integer", "minimum": 1, "maximum": 100})"); },
         text_of({R"(root ::= ([1-9] | ([1-8] [0-9] | [9] [0-9]) | "100"))"})},

        // emission from arenas (node ids are part of the names)
        {"Until on node 7", [] { return emitted(7, 7, [](common_peg_parser_builder & b) { return b.until("ab"); }); },
         text_of({"root ::= until-7", "until-7 ::= | [a] until-7-01 | [^a] until-7",
                  "until-7-01 ::= | [a] until-7-01 | [^ab] until-7"})},
        {"Ac on node 9",
         [] { return emitted(8, 9, [](common_peg_parser_builder & b) { return b.until_any(b.any(), {"ab"}); }); },
         text_of({"ac-9 ::= [a] ac-9-01 | [^a] ac-9", "ac-9-01 ::= [b] | [a] ac-9-01 | [^ab] ac-9", "root ::= ac-9"})},
        {"quoted string body",
         [] { return emitted(0, 0, [](common_peg_parser_builder & b) { return b.string_content('"'); }); },
         text_of({R"(root ::= ( [^"\\] | "\\" ( ["\\/ bfnrt] | "u" [0-9a-fA-F]{4} ) )*)"})},
    };

    for (const auto & row : rows) {
        SCOPED_TRACE(row.label);
        std::string got;
        ASSERT_NO_THROW(got = row.produce());
        EXPECT_EQ(got, row.expected);
        // every whole grammar text must parse
        const size_t first_rule = got.find(" ::= ");
        // Range rows hold no " ::= ", and the key exclusion row has one but no final newline, so
        // neither is parsed as a grammar. Testing first_rule first also keeps back() from being
        // called on an empty string.
        if (first_rule != std::string::npos && got.back() == '\n') {
            // Drops whatever precedes the line of the first rule, such as the list of names in the
            // clash row. When the first rule is on the first line, rfind returns npos, and adding
            // 1 wraps to 0, which keeps the whole text.
            const std::string grammar = got.substr(got.rfind('\n', first_rule) + 1);
            // The braces matter: with parentheses this statement would declare a new variable
            // called grammar instead of parsing the text.
            EXPECT_NO_THROW(tarn_test::nbnf_acceptor{grammar});
            EXPECT_TRUE(tarn_test::grammar_sampler_takes(grammar)) << grammar;
        }
    }
}

TEST(GrammarText, RepetitionText) {
    const std::string s = R"("," space)";
    // The first item stands outside the repeated group, so the separator only ever appears between
    // items, and the outer question mark allows none at all.
    EXPECT_EQ(repetition_text("x", 0, GRAMMAR_REPEAT_UNBOUNDED, s), R"((x ("," space x)*)?)");
    EXPECT_EQ(repetition_text("x", 2, 4, ""), "x{2,4}");
    EXPECT_EQ(repetition_text("x", 3, 3, ""), "x{3,3}");
    // The trailing blank is part of the expected text, so trimming it in repetition_text would
    // break this line.
    EXPECT_EQ(repetition_text("x", 1, 1, s), "x ");
    // A maximum of 0 wins over the larger minimum and yields no text.
    EXPECT_EQ(repetition_text("x", 5, 0, s), "");
    // At most one item never needs a separator, so s does not appear.
    EXPECT_EQ(repetition_text("x", 0, 1, s), "x?");
    EXPECT_EQ(repetition_text("x", 1, GRAMMAR_REPEAT_UNBOUNDED, ""), "x+");
    EXPECT_EQ(repetition_text("x", 0, GRAMMAR_REPEAT_UNBOUNDED, ""), "x*");
    EXPECT_EQ(repetition_text("x", 2, GRAMMAR_REPEAT_UNBOUNDED, ""), "x{2,}");
}

// Here x0 was added by name and not made by a clash. The last call finds x taken by another body,
// tries x0, sees the same body there and reuses it instead of moving on to x1.
TEST(GrammarText, ClashWithMatchingSuffixedBody) {
    common_chat_schema_converter c(false);
    EXPECT_EQ(c.add_rule("x", "\"a\""), "x");
    EXPECT_EQ(c.add_rule("x0", "\"b\""), "x0");
    EXPECT_EQ(c.add_rule("x", "\"b\""), "x0");
}

TEST(GrammarText, ReservedNamesAndTables) {
    // These sizes are fixed on purpose to notice changes: adding a rule to either table means
    // updating its count and checking the reserved names as well.
    EXPECT_EQ(json_schema_primitive_rules().size(), 12u);
    EXPECT_EQ(json_schema_format_rules().size(), 6u);
    EXPECT_EQ(json_schema_reserved_rule_names().size(), 19u);
    // The length of the rule's body alone, without the leading "space ::= " and with \n and \t
    // counted as two characters each, as in the text shown by table_lines.
    EXPECT_EQ(json_schema_space_rule().size(), 29u);
    // every table body parses, and its dependencies are the rules it names
    for (const auto * table : {&json_schema_primitive_rules(), &json_schema_format_rules()}) {
        for (const auto & kv : *table) {
            // A new converter for each rule, so that it must bring in its own dependencies. With a
            // shared one, a dependency missing from the table could be hidden by a rule added
            // earlier.
            common_chat_schema_converter c(false);
            c.add_builtin_rule(kv.first, kv.second);
            EXPECT_TRUE(c.errors().empty()) << kv.first;
            EXPECT_NO_THROW(tarn_test::nbnf_acceptor{c.grammar_text()}) << kv.first;
            EXPECT_TRUE(tarn_test::grammar_sampler_takes(c.grammar_text())) << kv.first;
        }
    }
}

TEST(GrammarText, ErrorsWinOverWarnings) {
    common_chat_schema_converter c(false);
    common_chat_schema_string unsupported;
    // \d is not supported: the converter falls back to a plain string and records a warning, not
    // an error.
    unsupported.pattern = "^\\d$";
    common_chat_schema_ref dangling;
    dangling.ref = "#/$defs/missing";
    c.convert(unsupported, "a");
    // An unresolved reference does not throw at this point. The name is still returned and the
    // rule is stored with an empty body, while the error waits for report_problems.
    EXPECT_EQ(c.convert(dangling, "b"), "b");
    ASSERT_EQ(c.warnings().size(), 1u);
    EXPECT_EQ(c.rules().at("b"), "");
    // Capturing starts just before the report, so that the last check can tell whether the pending
    // warning was printed. It must be paired with GetCapturedStderr below.
    testing::internal::CaptureStderr();
    std::string what;
    // If nothing is thrown, what stays empty and the comparison below fails.
    try {
        c.report_problems();
    } catch (const std::invalid_argument & e) {
        what = e.what();
    }
    // Only the error is in the message; the warning about the pattern appears neither here nor on
    // stderr.
    EXPECT_EQ(what, "JSON schema conversion failed:\nUnresolved $ref #/$defs/missing");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GrammarText, BuilderCallbackErrorsPassThrough) {
    // An empty std::function throws only when it is called, so this also shows that the builder
    // does call its callback. Neither this exception nor the callback's own may be turned into a
    // conversion error.
    EXPECT_THROW(common_build_grammar(std::function<void(const common_grammar_builder &)>()), std::bad_function_call);
    EXPECT_THROW(common_build_grammar([](const common_grammar_builder &) { throw std::logic_error("mine"); }),
                 std::logic_error);
}

}   // namespace
