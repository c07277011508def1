// JSON schemas to grammar rules: what the rules accept (integer ranges, patterns against
// std::regex, whole instances), the limits and the error and warning texts.
#include "grammar-sampler-check.h"
#include "grammar/json-schema-to-grammar.h"
#include "nbnf-acceptor.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// Every converted text must also be taken by the model library, as a request's sampler will read it.
std::string converted(const common_json & schema) {
    std::string text = common_schema_to_grammar(schema);
    // EXPECT is used because ASSERT can't return from a function with a result, so the caller
    // still gets the text. Only the first 2000 characters are shown, since the wide objects below
    // give very long grammars. An exception from the conversion leaves before this check and
    // reaches the caller, which the error table relies on.
    EXPECT_TRUE(tarn_test::grammar_sampler_takes(text)) << text.substr(0, 2000);
    return text;
}

std::string schema_text(const std::string & schema) { return converted(common_json::parse(schema)); }

// Turns the outcome of a call into one string, so that a table row can check the kind of exception
// and its full message in a single comparison. A call that returns normally gives "(no error)".
std::string error_of(const std::function<void()> & fn) {
    try {
        // std::invalid_argument derives from std::exception, so its handler has to come first. In
        // the other order each refusal would be reported as "other: ".
        fn();
    } catch (const std::invalid_argument & e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::exception & e) {
        return std::string("other: ") + e.what();
    }
    return "(no error)";
}

// Heading of the message for problems in the schema's content, such as an empty range or an
// invalid pattern. Rows of the error table that expect a limit to be exceeded compare with a bare
// message, without this heading, so the two forms must not be mixed.
const std::string FAILED = "invalid_argument: JSON schema conversion failed:\n";

TEST(SchemaGrammar, IntegerRangesAcceptExactlyTheirValues) {
    // A minimum or maximum counts only when its flag is set. The 0 beside a false flag is filler
    // and must not be read as a bound, because {true, 0, true, 0} is a real range holding just 0.
    struct bounds {
        bool has_min;
        int64_t min;
        bool has_max;
        int64_t max;
    };
    // The bounds include one-sided ranges, ranges across zero, single values, changes in the
    // number of digits (190 to 1010) and the ends of int64_t. Where a bound lies far outside the
    // tested window, as with a minimum of 100000000000000000, each number tried must be refused.
    const bounds table[] = {
        {true, 0, false, 0},
        {true, 1, false, 0},
        {true, 5, false, 0},
        {true, 25, false, 0},
        {true, 100, false, 0},
        {true, 105, false, 0},
        {true, 215, false, 0},
        {true, 1000, false, 0},
        {true, -5, false, 0},
        {true, -100, false, 0},
        {true, -1999, false, 0},
        {false, 0, true, 100},
        {false, 0, true, -3},
        {false, 0, true, 0},
        {false, 0, true, -1000},
        {false, 0, true, 1999},
        {true, -5, true, 5},
        {true, -10, true, -1},
        {true, 100, true, 199},
        {true, 1, true, 100},
        {true, -2000, true, 2000},
        {true, 7, true, 7},
        {true, 0, true, 0},
        {true, -1234, true, 567},
        {true, 13, true, 1789},
        {true, -1789, true, -13},
        {true, 190, true, 1010},
        {true, INT64_MIN + 1, true, INT64_MAX - 1},
        {true, INT64_MIN + 1, false, 0},
        {false, 0, true, INT64_MIN},
        {true, 100000000000000000, false, 0},
        {false, 0, true, -100000000000000000},
    };
    for (const auto & b : table) {
        common_json schema = common_json::parse(R"({"type": "integer"})");
        // An absent bound must stay absent from the schema. Writing its filler 0 would turn "at
        // least 5" into the empty range 5 to 0.
        if (b.has_min) {
            schema["minimum"] = b.min;
        }
        if (b.has_max) {
            schema["maximum"] = b.max;
        }
        SCOPED_TRACE(schema.dump());
        std::string text;
        ASSERT_NO_THROW(text = converted(schema));
        // The acceptor is held by pointer because it has to be built inside the macro's statement,
        // where a local object would end, and is still needed in the loop after it.
        std::unique_ptr<tarn_test::nbnf_acceptor> g;
        ASSERT_NO_THROW(g = std::make_unique<tarn_test::nbnf_acceptor>(text)) << text;
        // The expected answer comes from plain comparisons, independent of how the rule splits
        // digits. For 190 to 1010, the texts 189 and 1011 must be refused while 190 and 1010 are
        // accepted. std::to_string writes no leading zeros, so a text such as 05 is not tried here
        // but in the instance table.
        for (int64_t n = -2000; n <= 2000; ++n) {
            const bool in = (!b.has_min || n >= b.min) && (!b.has_max || n <= b.max);
            ASSERT_EQ(g->accepts(std::to_string(n)), in) << n << "\n" << text;
        }
    }
}

TEST(SchemaGrammar, PatternsMatchLikeRegex) {
    // Each pattern is given both to the converter and to std::regex with its default ECMAScript
    // syntax, so a new one must have the same meaning in both and must be one that the converter
    // supports.
    const char * patterns[] = {
        "^abc$",           "^ab*c$",          "^[a-z]+$",    "^(foo|bar)+$",
        "^(?:a|b)$",       "^a{2,3}$",        "^(ab){2}$",   "^[0-9]{3}-[0-9]{4}$",
        "^a.b$",           "^x\"{2}$",        "^ab\\.+$",    "^[^a]+$",
        "^(a|b)*c?$",      "^[abc]{1,3}x$",   "^a(b|cd)*e$", "^x{2,}$",
        "^(ab|a)(c|bcd)$", "^\\.?[ab]{0,2}$", "^(a(b)?)+$",  "^[a\\-c]+$",
        "^(a|)b$",
    };
    // One generator serves all the patterns in turn, so adding or moving a pattern changes the
    // strings tried for those after it.
    auto & rng = tarn_test::rng(20240611);
    for (const char * pattern : patterns) {
        SCOPED_TRACE(pattern);
        common_json schema = common_json::parse(R"({"type": "string"})");
        schema["pattern"] = pattern;
        // An unsupported pattern does not throw: it prints a warning and becomes a rule for any
        // string. Only an empty stderr shows that the pattern itself was converted, so it is
        // captured around the conversion.
        testing::internal::CaptureStderr();
        std::string text;
        ASSERT_NO_THROW(text = converted(schema));
        ASSERT_EQ(testing::internal::GetCapturedStderr(), "") << "pattern should be supported";
        const tarn_test::nbnf_acceptor g(text);
        const std::regex re(pattern);

        // the alphabet: the pattern's own ordinary characters and one that it never names
        std::string alphabet = "z";
        // Digits of a quantifier are picked up too: "^a{2,3}$" gives the alphabet "za23". That
        // does no harm, as they are simply further characters which the pattern refuses. The cast
        // is needed because isalnum is undefined for a negative char.
        for (const char * p = pattern; *p; ++p) {
            if ((isalnum((unsigned char) *p) || *p == '.' || *p == '-' || *p == '"') &&
                alphabet.find(*p) == std::string::npos) {
                alphabet += *p;
            }
        }
        int matched = 0;
        int refused = 0;
        for (int i = 0; i < 6000; ++i) {
            std::string s;
            // Lengths run from 0 to 9, so the empty string is tried as well. The longest fixed
            // pattern, "^[0-9]{3}-[0-9]{4}$", needs 8 characters from an alphabet of 6, four of
            // them digits. About 6 of the 6000 strings can be expected to match it, so a smaller
            // count or a shorter length could leave it without a match.
            const int len = (int) (rng() % 10);
            for (int k = 0; k < len; ++k) {
                s += alphabet[rng() % alphabet.size()];
            }
            // regex_match compares the whole string, as the grammar does with the whole text. The
            // quotes are added only for the grammar, because the pattern speaks of the string's
            // content and the rule of its JSON form.
            const bool want = std::regex_match(s, re);
            ASSERT_EQ(g.accepts("\"" + s + "\""), want) << "[" << s << "]\n" << text;
            (want ? matched : refused)++;
        }
        // If the random strings all fell on one side, the comparison would show little: a rule
        // that refuses everything would pass against a pattern that never matched. Both outcomes
        // must have occurred.
        EXPECT_GT(matched, 0);
        EXPECT_GT(refused, 0);
    }
}

TEST(SchemaGrammar, NegatedClassKeepsJsonIntact) {
    // Read literally, [^a] would also admit a bare quote, a lone backslash and a raw newline. Each
    // of them would end or break the JSON string, so the class has to leave them out although the
    // pattern does not name them.
    const tarn_test::nbnf_acceptor g(schema_text(R"({"type": "string", "pattern": "^[^a]+$"})"));
    EXPECT_TRUE(g.accepts(R"("bc")"));
    EXPECT_FALSE(g.accepts(R"("b"c")"));
    EXPECT_FALSE(g.accepts(R"("b\c")"));
    EXPECT_FALSE(g.accepts("\"b\nc\""));
}

// One schema as JSON text, with whole instance texts that its grammar must accept and refuse. The
// texts are raw JSON, so a string carries its own quotes: on without quotes is refused where "on"
// is accepted. Either list may be empty, as for a pattern that nothing can match.
struct instance_row {
    const char * schema;
    std::vector<const char *> valid;
    std::vector<const char *> invalid;
};

TEST(SchemaGrammar, InstancesAcceptedAndRefused) {
    // Several rows fix behaviour that is narrower or wider than JSON Schema itself. Properties
    // must come in the declared order, so {"b":"x","a":1} is refused; a const is taken only in its
    // compact spelling; and a date is checked by the ranges of its fields, so 2024-02-31 passes
    // while month 13 does not. With other keys allowed, a declared name still can't appear again
    // as one of them.
    const std::vector<instance_row> rows = {
        {R"({"type": "object", "properties": {"a": {"type": "integer", "minimum": 1, "maximum": 10},
             "b": {"type": "string"}}, "required": ["a"]})",
         {R"({"a":5})", R"({"a":10,"b":"x"})", R"({ "a": 1 })", "{\n  \"a\": 3,\n  \"b\": \"\"\n}"},
         {R"({"b":"x"})", R"({"a":11})", R"({"a":5,"c":1})", R"({"b":"x","a":1})", "{}", R"({"a":05})"}},
        {R"({"type": "object", "properties": {"ab": {"type": "integer"}}, "additionalProperties": true})",
         {R"({"a":1})", R"({"ab":1})", R"({"abc":"x"})", R"({"b":null,"c":[1]})", "{}"},
         {R"({"ab":"x"})", R"({"ab":1,"ab":2})"}},
        {R"({"enum": ["on", "off", 3]})", {R"("on")", R"("off")", "3"}, {R"("On")", "4", "on"}},
        {R"({"const": {"k": [1, "x"]}})", {R"({"k":[1,"x"]})"}, {R"({"k": [1,"x"]})"}},
        {R"({"type": "array", "items": {"type": "boolean"}, "minItems": 1, "maxItems": 2})",
         {"[true]", "[true, false]", "[ false ]"},
         {"[]", "[true,false,true]", "[1]"}},
        {R"({"type": "array", "prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})",
         {R"([1,"x"])", R"([ -3, "" ])"},
         {R"([1,"x",2])", "[1]", R"(["x",1])"}},
        {R"({"$defs": {"node": {"type": "object", "properties": {"kids": {"type": "array",
             "items": {"$ref": "#/$defs/node"}}}, "required": ["kids"]}}, "$ref": "#/$defs/node"})",
         {R"({"kids":[]})", R"({"kids":[{"kids":[]},{"kids":[{"kids":[]}]}]})"},
         {R"({"kids":[{}]})", R"({"kids":{}})"}},
        {R"({"type": "string", "format": "date"})",
         {R"("2024-02-31")", R"("1999-12-01")"},
         {R"("2024-13-01")", R"("2024-1-01")", "2024-01-01"}},
        {R"({"type": "string", "format": "date-time"})",
         {R"("2024-02-03T10:20:30Z")", R"("2024-02-03T10:20:30.123+01:00")"},
         {R"("2024-02-03T10:20Z")", R"("2024-02-03T10:20:30.1Z")"}},
        {R"({"type": "string", "format": "uuid"})",
         {R"("123e4567-e89b-12d3-a456-426614174000")"},
         {R"("123e4567e89b12d3a456426614174000")"}},
        {R"({"type": "integer", "minimum": 100})",
         {"100", "1000", "199", "9999999999999999"},
         {"10", "19", "99", "-100"}},
        {R"({"type": "integer", "minimum": 105})", {"105", "106", "1000"}, {"15", "104", "10"}},
        {R"({"anyOf": [{"type": "number"}, {"type": "null"}]})", {"null", "1.5", "-0.25e10", "0"}, {"01", "1.", "nul"}},
        {R"({"type": "string", "minLength": 2, "maxLength": 3})",
         {R"("ab")", R"("a\"c")", R"("\u00e9b")"},
         {R"("a")", R"("abcd")"}},
        // a quantifier after a character of several bytes repeats the whole character
        {R"({"type": "string", "pattern": "^\u00e9+$"})",
         {"\"\303\251\"", "\"\303\251\303\251\""},
         {R"("")", R"("e")"}},
        {R"({"type": "string", "pattern": "^z-*\u07d2*A*%-$"})",
         {"\"z%-\"", "\"z--\337\222\337\222AA%-\""},
         {"\"zA\337\222%-\""}},
        // an empty class matches no character, repeated or not
        {R"({"type": "string", "pattern": "^a[]*b$"})", {R"("ab")"}, {R"("a")", R"("a]b")"}},
        // an item repeated zero times is no text, and a quantifier after it repeats nothing more
        {R"({"type": "string", "pattern": "^x[a-z]{0,0}+-y$"})", {R"("x-y")"}, {R"("xa-y")", R"("x--y")", R"("xy")"}},
        {R"({"type": "string", "pattern": "^x(ab){0}*{2}c$"})", {R"("xc")"}, {R"("xabc")", R"("x")"}},
        {R"({"type": "string", "pattern": "^a[]b$"})", {}, {R"("ab")", R"("a]b")"}},
        {R"({"type": "string", "pattern": "^-9-[]+x$"})", {}, {R"("-9-x")", R"("-9-")"}},
        // raw control characters of a pattern are escaped in the grammar text, a NUL among them
        {R"({"type": "string", "pattern": "^a\u0001[\u0002-\u0004]\u007fb$"})",
         {"\"a\001\003\177b\""},
         {R"("ab")", "\"a\001\005\177b\""}},
        {R"({"type": "string", "pattern": "^z1[]\u0001\u0000\u0000\u0000\u0000\u0000\u0000\u0004-/%$"})",
         {},
         {R"("z1")", R"("z1-/%")"}},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.schema);
        std::string text;
        // Each row has to convert without an exception, even where the pattern can match nothing.
        // Such a schema still gives a grammar that loads, and the empty class shows only in what
        // is refused.
        ASSERT_NO_THROW(text = schema_text(row.schema));
        const tarn_test::nbnf_acceptor g(text);
        for (const char * v : row.valid) {
            EXPECT_TRUE(g.accepts(v)) << v << "\n" << text;
        }
        for (const char * v : row.invalid) {
            EXPECT_FALSE(g.accepts(v)) << v << "\n" << text;
        }
    }
}

// A chain of `levels` schemas: arrays down to a string.
std::unique_ptr<common_chat_schema> nested(int levels) {
    // Builds the tree directly, without the JSON reader, so that the depth rows test the converter
    // alone. The string counts as the first level: nested(1) is a bare string, and nested(128) is
    // that string inside 127 arrays.
    std::unique_ptr<common_chat_schema> s = std::make_unique<common_chat_schema_string>();
    for (int i = 1; i < levels; ++i) {
        auto a = std::make_unique<common_chat_schema_array>();
        // The inner schema has to be moved into the array before s takes over the array. Ownership
        // thus passes outwards, and the pointer returned owns the whole chain.
        a->items = std::move(s);
        s = std::move(a);
    }
    return s;
}

// Each code point takes two bytes, so a name of 128 code points is 256 bytes long. The row that
// accepts it shows that the limit counts characters and not bytes. The object is open, so the name
// also goes through the rule for other keys.
std::string long_name_object(int code_points) {
    std::string name;
    for (int i = 0; i < code_points; ++i) {
        name += "\xC3\xA9";   // é
    }
    return R"({"type": "object", "properties": {")" + name + R"(": {"type": "null"}}, "additionalProperties": true})";
}

// An object of n string properties p0, p1, ... (named after the prefix), the first n_required of
// them required, with other keys allowed when open.
std::string wide_object(int n, int n_required, bool open, const std::string & prefix = "p") {
    common_json schema = common_json::parse(R"({"type": "object", "properties": {}, "required": []})");
    for (int i = 0; i < n; ++i) {
        schema["properties"][prefix + std::to_string(i)] = common_json::parse(R"({"type": "string"})");
        // The first n_required names become required and the other n - n_required stay optional.
        // That is how 10,000 properties with 5,904 required reach exactly 4,096 optional ones, the
        // highest number allowed.
        if (i < n_required) {
            schema["required"].push_back(prefix + std::to_string(i));
        }
    }
    schema["additionalProperties"] = open;
    return schema.dump();
}

// An open object of n optional properties whose names of 128 characters part early and share
// little, so that the rule for other keys is a deep and wide trie.
std::string long_names_object(int n) {
    common_json schema = common_json::parse(R"({"type": "object", "properties": {}, "additionalProperties": true})");
    for (int i = 0; i < n; ++i) {
        std::string name;
        // 128 is the longest name that the converter takes. The letters are plain ASCII, so here
        // bytes and code points are the same number.
        for (int k = 0; k < 128; ++k) {
            // The first letter depends on i * 7, and the step between letters is 1 to 5 depending
            // on i. For i = 0 the name starts "abcd", for i = 1 it starts "hjln", so the names
            // part at the root of the trie and its branches stay long.
            name += (char) ('a' + (i * 7 + k * (i % 5 + 1)) % 26);
        }
        schema["properties"][name] = common_json::parse(R"({"type": "null"})");
    }
    return schema.dump();
}

// Permission for other keys uses up one of the 4096 places: 4,095 optional properties in an open
// object pass, and 4,096 in an open object fail. The count is taken after allOf has merged its
// members, so 4,000 and 97 properties with different prefixes make 4,097 and are refused.
const std::string TOO_MANY_OPTIONAL =
    "invalid_argument: JSON schema object has more than 4096 optional properties (additional properties count as one)";

TEST(SchemaGrammar, ErrorTable) {
    // The work is kept as a function so that building the table runs nothing. Each conversion
    // happens inside error_of(), where its exception can be caught and turned into text.
    struct row {
        const char * label;
        std::function<void()> run;
        std::string expected;
    };
    // Most limits are tested by a pair of rows, the last value that passes and the first that
    // fails, so moving a limit means changing both rows and the number in the message. In the
    // nesting rows the temporary tree lives until the end of the full expression, which covers the
    // whole convert() call.
    const std::vector<row> rows = {
        {"nesting 128", [] { common_chat_schema_converter(false).convert(*nested(128), ""); }, "(no error)"},
        {"nesting 129", [] { common_chat_schema_converter(false).convert(*nested(129), ""); },
         "invalid_argument: JSON schema is nested more than 128 levels deep"},
        {"property name of 128 code points", [] { schema_text(long_name_object(128)); }, "(no error)"},
        {"property name of 129 code points", [] { schema_text(long_name_object(129)); },
         "invalid_argument: JSON schema property name is longer than 128 chars"},
        {"257 optional properties", [] { schema_text(wide_object(257, 0, false)); }, "(no error)"},
        {"3,000 optional properties", [] { schema_text(wide_object(3000, 0, false)); }, "(no error)"},
        {"4,096 optional properties", [] { schema_text(wide_object(4096, 0, false)); }, "(no error)"},
        {"4,097 optional properties", [] { schema_text(wide_object(4097, 0, false)); }, TOO_MANY_OPTIONAL},
        {"4,095 optional properties and other keys", [] { schema_text(wide_object(4095, 0, true)); }, "(no error)"},
        {"4,096 optional properties and other keys", [] { schema_text(wide_object(4096, 0, true)); },
         TOO_MANY_OPTIONAL},
        {"10,000 optional properties", [] { schema_text(wide_object(10000, 0, false)); }, TOO_MANY_OPTIONAL},
        {"300 long property names and other keys", [] { schema_text(long_names_object(300)); }, "(no error)"},
        {"10,000 properties, 4,096 optional", [] { schema_text(wide_object(10000, 5904, false)); }, "(no error)"},
        {"10,000 required properties", [] { schema_text(wide_object(10000, 10000, false)); }, "(no error)"},
        {"4,097 optional properties merged by allOf",
         [] {
             // properties of anyOf members inside an allOf are merged as optional ones
             schema_text(R"({"allOf": [{"anyOf": [)" + wide_object(4000, 0, false, "a") + R"(]}, {"anyOf": [)" +
                         wide_object(97, 0, false, "b") + "]}]}");
         },
         TOO_MANY_OPTIONAL},
        {"minLength 2000", [] { schema_text(R"({"type": "string", "minLength": 2000})"); }, "(no error)"},
        {"minLength 2001", [] { schema_text(R"({"type": "string", "minLength": 2001})"); },
         "invalid_argument: JSON schema minLength is above 2000"},
        {"minItems 2000", [] { schema_text(R"({"type": "array", "minItems": 2000})"); }, "(no error)"},
        {"minItems 2001", [] { schema_text(R"({"type": "array", "minItems": 2001})"); },
         "invalid_argument: JSON schema minItems is above 2000"},
        {"maxItems 1998", [] { schema_text(R"({"type": "array", "maxItems": 1998})"); }, "(no error)"},
        {"maxItems 2000", [] { schema_text(R"({"type": "array", "maxItems": 2000})"); }, "(no error)"},
        {"maxItems 2001 of a property",
         [] {
             // Only the lower bound of an array's length is limited. A maxItems of 2001 converts,
             // both inside a property and after a minItems, while a minItems of 2001 is refused.
             schema_text(
                 R"({"type": "object", "properties": {"a": {"type": "array", "maxItems": 2001}}, "required": ["a"]})");
         },
         "(no error)"},
        {"maxItems 2001 after minItems 1", [] { schema_text(R"({"type": "array", "minItems": 1, "maxItems": 2001})"); },
         "(no error)"},
        {"pattern count 2000", [] { schema_text(R"({"type": "string", "pattern": "^a{2000}$"})"); }, "(no error)"},
        {"pattern count 2001", [] { schema_text(R"({"type": "string", "pattern": "^(ab){2001,}$"})"); },
         "invalid_argument: JSON schema pattern repeats an item more than 2000 times"},
        {"pattern group of 2000 rules repeated",
         [] { schema_text(R"({"type": "string", "pattern": "^(a{0,1999})?$"})"); }, "(no error)"},
        {"pattern group of 2001 rules repeated",
         [] { schema_text(R"({"type": "string", "pattern": "^(x(a{0,1000}b{0,1000}))*$"})"); },
         "invalid_argument: JSON schema pattern repeats a group of more than 2000 grammar rules"},
        {"reference to itself before any text",
         [] {
             // The first choice of s is s again with nothing read in between, so expanding the
             // rule would never come to an end. The other choice, a string, does not help, because
             // the first one can still be taken without end.
             schema_text(R"({"$ref": "#/$defs/s", "$defs": {"s": {"anyOf": [{"$ref": "#/$defs/s"},
                            {"type": "string"}]}}})");
         },
         "invalid_argument: JSON schema $ref #/$defs/s refers to itself before any text"},
        {"reference to itself inside brackets",
         [] {
             // The same kind of loop is allowed here because an opening bracket has to be read
             // before l is entered again. Each round uses up some text, so the expansion is finite
             // for a finite input.
             schema_text(R"({"$ref": "#/$defs/l", "$defs": {"l": {"anyOf": [{"type": "null"},
                            {"type": "array", "items": {"$ref": "#/$defs/l"}}]}}})");
         },
         "(no error)"},
        {"empty numeric range",
         [] { schema_text(R"({"allOf": [{"type": "integer", "minimum": 5}, {"type": "integer", "maximum": 3}]})"); },
         "invalid_argument: allOf has an empty numeric range"},
        {"empty enum intersection", [] { schema_text(R"({"allOf": [{"enum": [1, 2]}, {}, {"enum": [3]}]})"); },
         "invalid_argument: allOf has an empty enum intersection"},
        {"unresolved reference",
         [] {
             // The reference is built by hand with no "$defs" behind it, so it has no target.
             // report_problems() has to come after convert(), since a converter that has converted
             // nothing has nothing to report.
             common_chat_schema_converter c(false);
             common_chat_schema_ref r;
             r.ref = "#/$defs/gone";
             c.convert(r, "");
             c.report_problems();
         },
         FAILED + "Unresolved $ref #/$defs/gone"},
        {"empty integer range", [] { schema_text(R"({"type": "integer", "minimum": 5, "maximum": 3})"); },
         FAILED + "Integer range is empty: minimum 5 is above maximum 3"},
        {"empty string length range", [] { schema_text(R"({"type": "string", "minLength": 9, "maxLength": 8})"); },
         FAILED + "String length range is empty: minLength 9 is above maxLength 8"},
        {"empty array length range",
         [] { schema_text(R"({"type": "array", "items": {"type": "integer"}, "minItems": 3, "maxItems": 2})"); },
         FAILED + "Array length range is empty: minItems 3 is above maxItems 2"},
        {"empty range of an unconstrained array",
         [] { schema_text(R"({"type": "array", "minItems": 1, "maxItems": 0})"); },
         FAILED + "Array length range is empty: minItems 1 is above maxItems 0"},
        {"reader error", [] { schema_text(R"({"type": "object", "properties": 5})"); },
         FAILED + "JSON schema error at #: properties must be an object"},
        {"invalid pattern ^a)$", [] { schema_text(R"({"type": "string", "pattern": "^a)$"})"); },
         FAILED + "Invalid pattern ^a)$: unbalanced parentheses"},
        {"invalid pattern ^(a$", [] { schema_text(R"({"type": "string", "pattern": "^(a$"})"); },
         FAILED + "Invalid pattern ^(a$: unbalanced parentheses"},
        {"invalid pattern ^*$", [] { schema_text(R"({"type": "string", "pattern": "^*$"})"); },
         FAILED + "Invalid pattern ^*$: nothing to repeat"},
        {"invalid pattern ^{2}$", [] { schema_text(R"({"type": "string", "pattern": "^{2}$"})"); },
         FAILED + "Invalid pattern ^{2}$: nothing to repeat"},
        {"invalid pattern ^a|+$", [] { schema_text(R"({"type": "string", "pattern": "^a|+$"})"); },
         FAILED + "Invalid pattern ^a|+$: nothing to repeat"},
        {"invalid pattern ^(a||{2})$", [] { schema_text(R"({"type": "string", "pattern": "^(a||{2})$"})"); },
         FAILED + "Invalid pattern ^(a||{2})$: nothing to repeat"},
        {"invalid pattern ^[a$", [] { schema_text(R"({"type": "string", "pattern": "^[a$"})"); },
         FAILED + "Invalid pattern ^[a$: unterminated character class"},
        {"invalid pattern ^a\\$", [] { schema_text(R"({"type": "string", "pattern": "^a\\$"})"); },
         FAILED + "Invalid pattern ^a\\$: trailing backslash"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.label);
        // The whole message is compared, not a part of it, so any change of wording shows up here.
        // EXPECT lets the remaining rows run after a mismatch, and the label in the trace tells
        // which row it was.
        EXPECT_EQ(error_of(r.run), r.expected);
    }
}

TEST(SchemaGrammar, UnsupportedPatternsWarnAndRollBack) {
    // The message is only the reason that stands in brackets in the warning. The text around it is
    // the same for each row and is put together in the loop.
    struct row {
        const char * pattern;
        const char * message;
    };
    // Unlike the invalid patterns of the error table, these do not fail the conversion: the schema
    // is accepted with a weaker rule. The last row reaches its unsupported \s only after two
    // groups have been handled, so rules already made for them would remain if the attempt were
    // not undone.
    const row rows[] = {
        {"abc", "not anchored with '^' and '$'"},        {"^(?=a)$", "unsupported group syntax"},
        {"^a^b$", "anchor inside the pattern"},          {"^a]$", "unsupported character: ]"},
        {"^a{}$", "invalid number in curly brackets"},   {"^a{1,2,3}$", "wrong number of values in curly brackets"},
        {"^a{2$", "unterminated curly brackets"},        {"^a{3,1}$", "invalid number in curly brackets"},
        {"^\\d+$", "unsupported escape: \\d"},           {"^[\\w]$", "unsupported escape in character class: \\w"},
        {"^(ab){2}(c)+\\s$", "unsupported escape: \\s"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.pattern);
        // The pattern sits on a required property and not at the root, so that its rule gets the
        // name p, which the checks below look for in the grammar text.
        common_json schema = common_json::parse(R"({"type": "object", "properties": {"p": {"type": "string"}},
                                                    "required": ["p"]})");
        schema["properties"]["p"]["pattern"] = r.pattern;
        testing::internal::CaptureStderr();
        std::string text;
        ASSERT_NO_THROW(text = converted(schema));
        // The captured text must equal this single line. A second warning for the same pattern, or
        // any other output of the conversion, would fail the row.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("WARNING: JSON schema conversion was incomplete: "
                                                                      "pattern ") +
                                                              r.pattern + " is not supported (" + r.message +
                                                              "), accepting any string\n");
        // nothing of the attempt stays behind: the property is any string
        EXPECT_EQ(text.find("p-1"), std::string::npos);
        EXPECT_EQ(text.find("dot"), std::string::npos);
        // The newline belongs to the search: without it, a rule that merely starts with "string"
        // and goes on with something else would also be found.
        EXPECT_NE(text.find("p ::= string\n"), std::string::npos) << text;
    }
}

TEST(SchemaGrammar, AllOfWithoutPropertiesKeepsAConstraint) {
    testing::internal::CaptureStderr();
    // Two string schemas with no properties are not combined. The first constraint is kept and the
    // second is dropped with a warning, so the rule below demands at least two characters but sets
    // no upper end, and a string of four characters passes despite the maxLength of 3.
    const std::string two_strings =
        schema_text(R"({"allOf": [{"type": "string", "minLength": 2}, {"type": "string", "maxLength": 3}]})");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(two_strings.find(R"(root ::= "\"" char{2,} "\"")"), std::string::npos) << two_strings;
    EXPECT_NE(err.find("WARNING: JSON schema conversion was incomplete: "), std::string::npos);

    // When no member says anything, the result is any JSON value. An empty member beside a real
    // one is passed over, so in the next check boolean remains the constraint and "{}" is refused.
    EXPECT_NE(schema_text(R"({"allOf": [{}, {}]})").find("root ::= value\n"), std::string::npos);
    const tarn_test::nbnf_acceptor g(schema_text(R"({"allOf": [{}, {"type": "boolean"}]})"));
    EXPECT_TRUE(g.accepts("true"));
    EXPECT_FALSE(g.accepts("{}"));
}

TEST(SchemaGrammar, NamesUnderTheBuilder) {
    // Both documents are named variables of the test because the callback below uses their roots
    // by reference. They have to live until common_build_grammar() has returned.
    const auto doc = common_chat_schema_document_parse(common_json::parse(R"({"prefixItems": [
        {"type": "object", "properties": {"p": {"type": "null"}}, "required": ["p"]}, {"type": "null"}]})"));
    const auto any_of = common_chat_schema_document_parse(common_json::parse(R"({"anyOf": [
        {"type": "object", "properties": {"p": {"type": "null"}}, "required": ["p"]}, {"type": "null"}]})"));
    std::string tuple_name;
    std::string union_name;
    const std::string text = common_build_grammar([&](const common_grammar_builder & b) {
        // The names x and y are free, so add_schema() gives them back unchanged. Nested objects
        // get names derived from them, x-tuple-0 for the first item of the tuple and y-0 for the
        // first member of the union, while null stays the shared rule of that name.
        tuple_name = b.add_schema("x", *doc.root);
        union_name = b.add_schema("y", *any_of.root);
    });
    EXPECT_EQ(tuple_name, "x");
    EXPECT_EQ(union_name, "y");
    EXPECT_NE(text.find("x ::= \"[\" space x-tuple-0 \",\" space null space \"]\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("y ::= y-0 | null\n"), std::string::npos) << text;
    // This grammar is made through the builder and not through converted(), so the check by the
    // model library has to be repeated here.
    EXPECT_TRUE(tarn_test::grammar_sampler_takes(text)) << text;
}

}   // namespace

namespace {

// A random schema as requests might send it: every kind, bounds, patterns from a pool that holds
// supported, unsupported and invalid ones, references into "$defs", and odd property names.
common_json random_schema(std::mt19937_64 & rng, int depth) {
    // The pool sizes, 12 patterns and 13 names, are written again as numbers in the pick() calls
    // below. An entry added here is never drawn until its number is raised, and one removed would
    // let the index run past the end.
    static const char * patterns[] = {"^[a-z]+$", "^(ab|c){1,3}$", "^a.b$",    "^\\d+$",     "^(a$",    "abc",
                                      "^[^x]*$",  "^x\"{2}$",      "^a{3,1}$", "^\\u00e9+$", "^((a))$", "^\\"};
    // "string" and "root" are also names of grammar rules, and the other odd names hold characters
    // that need escaping in a grammar literal, a character class or JSON.
    static const char * names[] = {"a", "ab", "abc", "string", "root", "x y", "é", "-", "]", "^", "\\", "\"", "a\nb"};
    // Gives a number from 0 to n - 1. n must be above zero, since a remainder by zero is
    // undefined.
    auto pick = [&](int n) { return (int) (rng() % (uint64_t) n); };
    // From depth 5 on only kinds 0 to 5 are drawn, and none of them calls random_schema() again.
    // This is what ends the recursion.
    const int kind = depth > 4 ? pick(6) : pick(13);
    common_json s = common_json::object();
    switch (kind) {
        case 0: s["type"] = "string"; break;
        case 1:
            s["type"] = "integer";
            if (pick(2)) {
                // The cast comes before the subtraction, because the remainder is unsigned and
                // would wrap round below zero. The result lies from -2000 to 2000. The minimum and
                // maximum are drawn separately, so the range may be empty, which must end in a
                // clean refusal.
                s["minimum"] = (int64_t) (rng() % 4001) - 2000;
            }
            if (pick(2)) {
                s["maximum"] = (int64_t) (rng() % 4001) - 2000;
            }
            break;
        case 2:
            s["type"] = "string";
            s["pattern"] = patterns[pick(12)];
            break;
        case 3: s["enum"] = common_json::parse(pick(2) ? R"([1, "a", null])" : R"(["a", "b"])"); break;
        case 4: s["type"] = pick(2) ? "boolean" : "number"; break;
        case 5:
            s["type"] = "string";
            s["format"] = pick(2) ? "date" : "uuid";
            break;
        case 6:
        case 7: {
            s["type"] = "object";
            common_json props = common_json::object();
            const int n = pick(4);
            common_json required = common_json::array();
            for (int i = 0; i < n; ++i) {
                // The same name can be drawn twice. The later schema then replaces the earlier one
                // in props, while "required" may list the name twice, so the converter also meets
                // repeated entries.
                const std::string name = names[pick(13)];
                props[name] = random_schema(rng, depth + 1);
                if (pick(2)) {
                    required.push_back(name);
                }
            }
            s["properties"] = props;
            s["required"] = required;
            if (pick(2)) {
                // Half of the objects leave the key out, a quarter allow any other key and a
                // quarter give a schema for them.
                s["additionalProperties"] = pick(2) ? common_json(true) : random_schema(rng, depth + 1);
            }
            break;
        }
        case 8:
            s["type"] = "array";
            s["items"] = random_schema(rng, depth + 1);
            if (pick(2)) {
                // The lower bound is 0 to 2 and the upper one 0 to 3, drawn independently, so
                // contradictions such as 2 and 1 come up as well.
                s["minItems"] = pick(3);
            }
            if (pick(2)) {
                s["maxItems"] = pick(4);
            }
            break;
        // The elements of a braced list are evaluated from left to right, so the two calls draw
        // from the generator in a fixed order. As plain function arguments their order would be
        // open, and a failing case could differ between compilers.
        case 9: s["anyOf"] = common_json::array({random_schema(rng, depth + 1), random_schema(rng, depth + 1)}); break;
        case 10: s["allOf"] = common_json::array({random_schema(rng, depth + 1), random_schema(rng, depth + 1)}); break;
        case 11:
            s["prefixItems"] = common_json::array({random_schema(rng, depth + 1)});
            s["items"] = false;
            break;
        default: s["const"] = common_json::parse(R"({"k": ["v", 1.5]})"); break;
    }
    return s;
}

TEST(SchemaGrammar, RandomSchemasConvertOrFailCleanly) {
    auto & rng = tarn_test::rng(4242);
    int n_converted = 0;
    for (int i = 0; i < 400; ++i) {
        common_json schema = random_schema(rng, 0);
        // Every third round, 134 of the 400, puts the schema behind a reference, so that the root
        // itself is only a "$ref". random_schema() writes no "$ref", so the definition can't refer
        // to itself.
        if (i % 3 == 0) {
            schema = common_json::parse(R"({"$defs": {}, "$ref": "#/$defs/d"})");
            schema["$defs"]["d"] = random_schema(rng, 0);
        }
        SCOPED_TRACE(schema.dump());
        // Unsupported patterns print warnings, which would flood the log. gtest allows only one
        // capture of stderr at a time, so the one started here must be ended in each round, which
        // is why that call stands after the handlers.
        testing::internal::CaptureStderr();
        try {
            const std::string text = converted(schema);
            // EXPECT_NO_THROW catches the exception itself. A grammar that the acceptor can't read
            // is therefore reported as a failure and doesn't slip into the handler for
            // invalid_argument, which is there for refused schemas.
            EXPECT_NO_THROW(tarn_test::nbnf_acceptor{text}) << text;
            ++n_converted;
        } catch (const std::invalid_argument &) {
        } catch (const std::exception & e) {
            ADD_FAILURE() << "unexpected exception: " << e.what();
        }
        testing::internal::GetCapturedStderr();
    }
    // A refusal counts as a good outcome above, so a converter that refused everything would pass
    // without this lower bound.
    EXPECT_GT(n_converted, 100);
}

}   // namespace
