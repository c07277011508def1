// Built-in methods and filters of strings, numbers, booleans, none, undefined values, objects,
// arrays and tuples, through templates and by direct calls.
#include "base/json.h"
#include "template-engine/builtins.h"
#include "template-engine/json-convert.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"

#include "jinja-test-util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

using namespace jinja;
using jinja_test::error_of;
using jinja_test::render;

namespace {

// One table row: a template and what rendering it must give. When rendering fails, the expected
// text is "ERR:" followed by the message, so one table can mix successful and failing templates.
struct render_case {
    const char * tmpl;
    const char * expected;
};

// Renders each row on its own against the same JSON, whose top-level keys are the template's
// variables; with the default "{}" every name a row has not set itself is undefined. EXPECT_EQ
// lets the later rows run after a mismatch, and SCOPED_TRACE adds the template to the failure,
// which would otherwise show only this loop.
void run_table(const std::vector<render_case> & cases, const std::string & json = "{}") {
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(render(c.tmpl, json), c.expected);
    }
}

// Calls a kind table's entry directly with the subject as argument 0.
value call(const func_builtins & table, const std::string & name, std::vector<value> args, context * ctx = nullptr) {
    // A direct call skips the lexer, the parser and the choice of table by kind. A test can
    // therefore hand an entry a subject of the wrong kind, or a value with no template literal,
    // such as NaN.
    func_args fa;
    fa.func_name = name;
    // Null unless the test passes a context. Calls that check render limits or usage marks must
    // pass one, since both settings live in the context.
    fa.ctx       = ctx;
    fa.args      = std::move(args);
    // at() throws for a name the table lacks, where operator[] would need a mutable table and
    // would insert an empty entry.
    return table.at(name)(fa);
}

// Spells out the parts of a string value with their origin: a part with is_input set gives
// "I:text|", any other "T:text|". The parts { true, "aB c" } and { false, "dE" } give "I:aB
// c|T:dE|", so a moved part boundary shows up as well as a wrong mark. The static_cast is
// unchecked, so the value must be a string.
std::string marks(const value & v) {
    std::string r;
    for (const auto & p : static_cast<const value_string_t &>(*v).parts) {
        r += (p.is_input ? "I:" : "T:") + p.text + "|";
    }
    return r;
}

// Type names as the argument errors print them, in the style of MSVC's typeid names. Whole
// messages are compared, so the words "class" and "struct" and the spacing all count.
const std::string INT_T = "class std::shared_ptr<struct jinja::value_int_t>";
const std::string STR_T = "class std::shared_ptr<struct jinja::value_string_t>";

// Pins the number of entries in each kind table, so adding or removing a built-in means changing
// the count here too. The two absences are visible to templates: o|default('x') and u|tojson fail
// as unknown filters in the tables further down.
TEST(JinjaBuiltinTables, Sizes) {
    EXPECT_EQ(builtins_string().size(), 23u);
    EXPECT_EQ(builtins_int().size(), 7u);
    EXPECT_EQ(builtins_float().size(), 7u);
    EXPECT_EQ(builtins_bool().size(), 6u);
    EXPECT_EQ(builtins_none().size(), 11u);
    EXPECT_EQ(builtins_undefined().size(), 28u);
    EXPECT_EQ(builtins_object().size(), 10u);
    EXPECT_EQ(builtins_array().size(), 22u);
    EXPECT_FALSE(builtins_object().count("default"));
    EXPECT_FALSE(builtins_undefined().count("tojson"));
}

// Argument counts in the errors include the subject, so 'x'|upper(1) reports 2 arguments where 1
// is allowed. Case changes touch ASCII letters only: the two bytes of an accented letter pass
// through unchanged, and capitalize leaves it as the first character. Length counts bytes, so that
// letter joined with 'abcd' gives 6. Without parentheses the filter binds tighter than ~, so the
// same row first prints the letter followed by 4.
TEST(JinjaBuiltinTables, Strings) {
    // A single slice argument is the stop: 'abcdef'.slice(2) gives "ab". A negative start counts
    // from the end, so slice(-2, 6, 1) gives "ef", but with a negative step a stop of -1 means
    // "before the first character", so slice(5, -1, -1) gives all of "fedcba". With start 0 and
    // the largest 64-bit step the result is just "a", so advancing the index must not overflow.
    // Replacing an empty string inserts at every gap, both ends included: 'ab' becomes "-a-b-".
    run_table({
        { "{{ 'Hello World'|upper }}|{{ 'Hello World'.lower() }}", "HELLO WORLD|hello world" },
        { "{{ '\xc3\xa9" "a'|upper }}|{{ '\xc3\x89" "A'|lower }}|{{ '\xc3\xa9" "a'|capitalize }}", "\xc3\xa9" "A|\xc3\x89" "a|\xc3\xa9" "a" },
        { "{{ 'hello  big-world'|title }}|{{ 'hELLO wORLD'|capitalize }}", "Hello  Big-world|Hello world" },
        { "{{ 'x'|upper(1) }}", "ERR:Function 'upper' expected between 1 and 1 arguments, got 2" },
        { "{{ 'x'.upper(a=1) }}", "ERR:Function 'upper' got an unexpected keyword argument 'a'" },
        { "[{{ '  x  '|strip }}][{{ 'xxhixx'.strip('x') }}][{{ 'abc'.strip('') }}][{{ ' x '|lstrip }}]"
          "[{{ ' x '|rstrip }}][{{ '  '|strip }}][{{ ' x '|trim }}][{{ 'a1b1'.rstrip(1) }}]",
          "[x][hi][abc][x ][ x][][x][a1b]" },
        { "{{ 'x'.strip(foo='a') }}", "ERR:Function 'strip' got an unexpected keyword argument 'foo'" },
        { "[{{ 'x'.strip(chars='x') }}]", "[]" },
        { "{{ 'x'.strip('a', 'b') }}", "ERR:Function 'strip' expected between 1 and 2 arguments, got 3" },
        { "{{ '\xc3\xa9' ~ 'abcd' | length }}{{ ('\xc3\xa9' ~ 'abcd') | length }}{{ 'ab' | count }}",
          "\xc3\xa9" "462" },
        { "{{ 'abc'.startswith('') }}{{ 'abc'.endswith('') }}{{ 'ab'.startswith('abc') }}{{ 'abc'.endswith('bc') }}"
          "{{ 'abc'.startswith('b') }}",
          "TrueTrueFalseTrueFalse" },
        { "{{ 'abc'.startswith(1) }}",
          "ERR:Function 'startswith' expected value of type class std::shared_ptr<struct jinja::value_string_t>, got Integer" },
        { "{{ 'a,b,c'.split(',')|tojson }}{{ 'a,b,c'.split(',', 1)|tojson }}{{ 'a,b,c'.rsplit(',', 1)|tojson }}",
          "[\"a\", \"b\", \"c\"][\"a\", \"b,c\"][\"a,b\", \"c\"]" },
        { "{{ 'a b'.split()|tojson }}{{ 'a  b'.split()|tojson }}{{ ''.split(',')|tojson }}{{ 'a,b'.split(',', 0)|tojson }}",
          "[\"a\", \"b\"][\"a\", \"\", \"b\"][\"\"][\"a,b\"]" },
        { "{{ ',a,'.split(',')|tojson }}{{ ',a,'.rsplit(',')|tojson }}{{ 'a1b1c'.split(1)|tojson }}"
          "{{ 'a,b,c'.rsplit(',', -5)|tojson }}",
          "[\"\", \"a\", \"\"][\"\", \"a\", \"\"][\"a\", \"b\", \"c\"][\"a\", \"b\", \"c\"]" },
        { "{{ 'x'.split('') }}", "ERR:empty separator" },
        { "{{ 'x'.rsplit('') }}", "ERR:empty separator" },
        { "{{ 'aaa'.replace('a', 'b') }}|{{ 'aaaa'.replace('aa', 'a') }}|{{ 'ab'.replace('', '-') }}|"
          "{{ ''.replace('', '-') }}|{{ 'ab'.replace('a', 'x', 0) }}|{{ 'ab'.replace('x', 'x') }}|{{ 5|replace('5', 'five') }}",
          "bbb|aa|-a-b-|-|xb|ab|five" },
        { "{{ 'ab'.replace('a', 'x', 1) }}", "ERR:NotImplemented: String replace with count argument not implemented" },
        { "{{ 'ab'.replace('a') }}", "ERR:Function 'replace' expected between 3 and 999 arguments, got 2" },
        { "{{ '{} and {}'.format(1, 'x') }}|{{ 'a}b'.format() }}|{{ '{}'.format([1, 'a']) }}|{{ '{}!'.format(2, 3) }}",
          "1 and x|a}b|[1, 'a']|2!" },
        { "{{ '{0}'.format(1) }}", "ERR:NotImplemented: format() only supports simple '{}' placeholders" },
        { "{{ '{{}}'.format() }}", "ERR:NotImplemented: format() only supports simple '{}' placeholders" },
        { "{{ 'x{'.format() }}", "ERR:NotImplemented: format() only supports simple '{}' placeholders" },
        { "{{ '{}'.format() }}", "ERR:Function 'format' expected at least 2 arguments, got 1" },
        { "{{ '42'|int }}|{{ ' 42abc'|int }}|{{ 'abc'|int }}|{{ 'abc'|int(7) }}|{{ 'ff'|int(base=16) }}|"
          "{{ '0x1A'|int(0, 0) }}|{{ '010'|int(base=0) }}|{{ '-12'|int }}|{{ 'z'|int(default=3) }}",
          "42|42|0|7|255|26|8|-12|3" },
        // ids above 2^31 convert in 64 bits; only a value beyond 64 bits falls back to the default
        { "{{ '3000000000'|int }}|{{ '-9223372036854775808'|int }}|{{ '99999999999999999999'|int(5) }}",
          "3000000000|-9223372036854775808|5" },
        { "{{ '1'|int(base=1) }}", "ERR:int() base must be 0 or between 2 and 36" },
        { "{{ '1'|int(base=37) }}", "ERR:int() base must be 0 or between 2 and 36" },
        { "{{ '1.5'|float }}|{{ 'x'|float }}|{{ 'x'|float(2) }}|{{ ' -2e3z'|float }}|{{ '1e999'|float(7) }}",
          "1.5|0.0|2.0|-2000.0|7.0" },
        { "{{ 'abcdef'.slice(2) }}|{{ 'abcdef'.slice(1, 3) }}|{{ 'abcdef'.slice(0, 6, 2) }}|"
          "{{ 'abcdef'.slice(5, -1, -1) }}|{{ 'abcdef'.slice(-2, 6, 1) }}|{{ 'abc'.slice(-9, 99) }}|"
          "{{ 'abc'.slice(99, -99, -1) }}|{{ ''.slice(-1, -1, -1) }}|{{ 'abcdef'[::-2] }}|{{ 'abcdef'[1:-1] }}",
          "ab|bc|ace|fedcba|ef|abc|cba||fdb|bcde" },
        { "{{ 'abc'.slice(0, 3, 0) }}", "ERR:slice step cannot be zero" },
        { "{{ 'abc'.slice('1') }}",
          "ERR:Function 'slice' expected value of type class std::shared_ptr<struct jinja::value_int_t>, got String" },
        { "{{ 'abc'.slice(0, 9223372036854775807, 9223372036854775807) }}", "a" },
        { "{{ 'x'|join }}", "ERR:NotImplemented: String join builtin not implemented" },
        { "{{ 'x'|safe }}{{ 'x'|string }}", "xx" },
        { "{{ 'a\nb'|indent }}", "a\n    b" },
        { "{{ 'a\nb'|indent(2, true) }}", "  a\n  b" },
        { "{{ 'a\n\nb'|indent }}", "a\n\n    b" },
        { "{{ 'a\n\nb'|indent(blank=true) }}", "a\n    \n    b" },
        { "{{ 'a\n'|indent(blank=true) }}", "a\n    " },
        { "{{ 'a\nb\nc'|indent('>') }}", "a\n>b\n>c" },
        { "[{{ ''|indent }}][{{ '\nb'|indent }}][{{ 'a'|indent(1.5, true) }}]", "[][b][    a]" },
        { "{{ 'a'|indent(-1) }}", "ERR:string too long" },
        { "{{ 'x'.default('y') }}{{ 'x'|d('y') }}{{ ''|default('y', true) }}", "xxy" },
        { "{{ 'é'|tojson }}", "\"é\"" },
    });
}

// Checks which result parts still count as input after each string operation. The marks are
// compared along with the text, because an operation can return the right characters and still
// lose or invent a mark.
TEST(JinjaBuiltinTables, StringMarks) {
    const value in   = mk_string("a,b,c", true);
    // Splitting cuts pieces from the left, and the cut pieces come out as template text. Only the
    // remainder after the last separator keeps the subject's mark, so "a" and "b" are T and "c" is
    // I.
    const value arr  = call(builtins_string(), "split", { in, mk_string(",") });
    const auto & its = arr->as_array();
    ASSERT_EQ(its.size(), 3u);
    EXPECT_EQ(marks(its[0]), "T:a|");
    EXPECT_EQ(marks(its[1]), "T:b|");
    EXPECT_EQ(marks(its[2]), "I:c|");
    const value r = call(builtins_string(), "rsplit", { in, mk_string(",") });
    EXPECT_EQ(marks(r->as_array()[0]), "I:a|");
    EXPECT_EQ(marks(r->as_array()[2]), "T:c|");

    // part-preserving: two parts keep their marks (and capitalize/title restart per part)
    string_parts two = { { true, "aB c" }, { false, "dE" } };
    const value  mixed = mk_string(two);
    EXPECT_EQ(marks(call(builtins_string(), "upper", { mixed })), "I:AB C|T:DE|");
    // Each part is capitalized as if it were a string of its own: "aB c" becomes "Ab c", and "dE"
    // becomes "De" although it does not start the whole text.
    EXPECT_EQ(marks(call(builtins_string(), "capitalize", { mixed })), "I:Ab c|T:De|");
    EXPECT_EQ(marks(call(builtins_string(), "title", { mixed })), "I:Ab C|T:De|");
    EXPECT_EQ(marks(call(builtins_string(), "string", { mixed })), "I:aB c|T:dE|");
    // Stripping crosses part boundaries. The first part is all blanks and disappears entirely,
    // then the second loses its own blanks on both sides, leaving the single part "x" with its own
    // mark.
    EXPECT_EQ(marks(call(builtins_string(), "strip", { mk_string(string_parts{ { true, "  " }, { false, " x " } }) })),
              "T:x|");
    // inherited: marked only when every part of the subject is input
    EXPECT_EQ(marks(call(builtins_string(), "replace", { mixed, mk_string("a"), mk_string("z") })), "T:zB cdE|");
    // The subject is one input part, so the whole result is marked as input, even the ";"
    // characters that came from an unmarked argument.
    EXPECT_EQ(marks(call(builtins_string(), "replace", { in, mk_string(","), mk_string(";") })), "I:a;b;c|");
    EXPECT_EQ(marks(call(builtins_string(), "slice", { in, mk_int(1) })), "I:a|");
    EXPECT_EQ(marks(call(builtins_string(), "indent", { in })), "I:a,b,c|");
    // format: literal runs follow the subject, inserted values keep their own marks
    EXPECT_EQ(marks(call(builtins_string(), "format", { mk_string("<{}>", true), mk_string("v") })),
              "I:<|T:v|I:>|");
    // safe hands back the very same value
    EXPECT_EQ(call(builtins_string(), "safe", { in }).get(), in.get());
    // Unlike safe, string builds a new value: the pointers differ while the contents compare
    // equal.
    const value s = call(builtins_string(), "string", { in });
    EXPECT_NE(s.get(), in.get());
    EXPECT_TRUE(s->equals(in));
}

// Covers conversions at the edges of the 64-bit and double ranges, where plain C++ casts would be
// undefined or lose digits.
TEST(JinjaBuiltinTables, Numbers) {
    // Float to int truncates toward zero, so -3.9 gives -3, and clamps at the range ends, so 1e300
    // gives the largest 64-bit integer. The smallest integer has no positive counterpart, so its
    // abs is itself. Filters such as upper and lower work on a number's or boolean's text, which
    // turns True into "true", while length is refused. Plain default replaces neither 0 nor false;
    // with the boolean flag set it replaces both, hence "034".
    run_table({
        { "{{ (-5)|abs }}|{{ (-2.5)|abs }}|{{ 7|float }}|{{ 3.9|int }}|{{ (-3.9)|int }}|{{ big|int }}",
          "5|2.5|7.0|3|-3|9223372036854775807" },
        { "{{ (-9223372036854775807 - 1)|abs }}", "-9223372036854775808" },
        { "{{ 4611686018427387904|float|string }}", "4.611686018427388e+18" },
        { "{{ 42|string }}|{{ 0.1|string }}|{{ e20|string }}|{{ true|string }}|{{ true|int }}|{{ false|float }}|"
          "{{ none|string }}|{{ 2.0|string }}|{{ -7|safe }}",
          "42|0.1|1e+20|True|1|0.0|None|2.0|-7" },
        { "{{ true|int('x') }}|{{ 5|float(1, 2) }}|{{ 5|tojson }}|{{ 1.0|tojson }}", "1|5.0|5|1.0" },
        { "{{ 42|length }}", "ERR:Unknown (built-in) filter 'length' for type Integer" },
        { "{{ 42|upper }}|{{ 1.5|title }}|{{ true|lower }}", "42|1.5|true" },
        { "{{ 0|default(3) }}{{ 0|default(3, true) }}{{ false|d(4, boolean=true) }}", "034" },
    },
              R"({"big": 1e300, "e20": 1e20})");
    // NaN and infinities through direct calls (no literal for them)
    const value nan = mk_float(std::nan(""));
    // Casting NaN to an integer is undefined behaviour in C++, so the conversion has to catch it
    // first; the defined result is 0.
    EXPECT_EQ(call(builtins_float(), "int", { nan })->as_int(), 0);
    EXPECT_EQ(string_parts_text(call(builtins_float(), "string", { nan })->as_string()), "nan");
    EXPECT_EQ(string_parts_text(call(builtins_float(), "safe", { mk_float(-INFINITY) })->as_string()), "-inf");
    EXPECT_EQ(string_parts_text(call(builtins_float(), "string", { mk_float(INFINITY) })->as_string()), "inf");
    EXPECT_EQ(string_parts_text(call(builtins_float(), "tojson", { nan })->as_string()), "NaN");
    // Clamping works at the negative end as well: -1e300 becomes the smallest 64-bit integer.
    EXPECT_EQ(call(builtins_float(), "int", { mk_float(-1e300) })->as_int(), std::numeric_limits<int64_t>::min());
    // The entries do not convert their subject: the float abs refuses an integer, and the integer
    // abs below refuses a boolean, although true|int is valid through the boolean table.
    EXPECT_EQ(error_of([] { call(builtins_float(), "abs", { mk_int(1) }); }),
              "Function 'abs' expected value of type class std::shared_ptr<struct jinja::value_float_t>, got Integer");
    EXPECT_EQ(error_of([] { call(builtins_int(), "abs", { mk_bool(true) }); }),
              "Function 'abs' expected value of type " + INT_T + ", got Boolean");
    // 2^53 + 1 is the first positive integer a double cannot hold. It lies halfway between two
    // doubles and rounds to the even one, 9007199254740992.
    EXPECT_EQ(call(builtins_int(), "float", { mk_int((int64_t(1) << 53) + 1) })->as_float(), 9007199254740992.0);
}

// The name u is never supplied, so it is undefined in every row. Most filters then answer with an
// empty result of the fitting kind: length, sum and wordcount give 0, list and sort give [], and
// join and upper give empty text. first and max stay undefined.
TEST(JinjaBuiltinTables, NoneAndUndefined) {
    // An undefined subject does not switch off argument checks: upper(1) and strip(foo=1) still
    // fail, and join accepts d but not sep. Filters missing from the table fail with the
    // variable's name as a hint. None is stricter: none|length is an error where u|length gives 0.
    run_table({
        { "{{ none|items|tojson }}{{ none|map('x')|tojson }}{{ none|select|tojson }}{{ none|unique|tojson }}",
          "[][][][]" },
        { "{{ none|length }}", "ERR:Unknown (built-in) filter 'length' for type None" },
        { "{{ none|tojson }}|{{ none|default('d') }}|{{ none|safe }}", "null|d|None" },
        { "[{{ u|length }}][{{ u|first is undefined }}][{{ u|upper }}][{{ u|join(d=',') }}][{{ u|list|tojson }}]"
          "[{{ u|default('x') }}][{{ u|sum }}][{{ u|wordcount }}][{{ u|max is undefined }}][{{ u|truncate(3) }}]"
          "[{{ u|replace('a', 'b') }}][{{ u|sort|tojson }}][{{ u|strip('x') }}]",
          "[0][True][][][[]][x][0][0][True][][][[]][]" },
        { "{{ u|upper(1) }}", "ERR:Function 'upper' expected between 1 and 1 arguments, got 2" },
        { "{{ u|strip(foo=1) }}", "ERR:Function 'strip' got an unexpected keyword argument 'foo'" },
        { "{{ u|join(sep=',') }}", "ERR:Function 'join' got an unexpected keyword argument 'sep'" },
        // the undefined table answers upper: the kind table wins over the unknown-filter expectation
        { "{{ undefined_var|upper }}.", "." },
        { "{{ u|tojson }}", "ERR:Unknown (built-in) filter 'tojson' for type Undefined (hint: 'u')" },
        { "{{ u|escape }}", "ERR:Unknown (built-in) filter 'escape' for type Undefined (hint: 'u')" },
    });
}

// dictsort returns an object, not a list of pairs, so the result can be indexed by key and still
// loops as key and value. The row that prints d after three dictsort calls shows the subject keeps
// its own order.
TEST(JinjaBuiltinTables, Objects) {
    // Keys keep their kind: {1: 'x'}.get('1') finds nothing, because the integer 1 and the string
    // '1' are different keys. String keys sort by byte value, 'B' (66) before 'a' (97). On a
    // namespace, ns.items yields the stored value, while on a dict the method of that name wins
    // over the entry.
    run_table({
        { "{{ o.get('a') }}|{{ o.get('b') is none }}|{{ o.get('b', 2) }}|{{ o.keys()|tojson }}|{{ o.items()|string }}|"
          "{{ o|length }}|{{ o.values()|tojson }}|{{ o|list|tojson }}|{{ o|count }}",
          "1|True|2|[\"a\"]|[('a', 1)]|1|[1]|[\"a\"]|1" },
        { "{{ o.get(1) }}", "ERR:get: second argument must be a string (key)" },
        { "{{ o.get() }}", "ERR:Function 'get' expected between 2 and 3 arguments, got 1" },
        { "{{ {1: 'x'}.get('1')|string }}", "None" },
        { "{{ d|dictsort|tojson }}|{{ d|dictsort(by='value')|tojson }}|{{ d|dictsort(reverse=true)|tojson }}|"
          "{{ (d|dictsort)['a'] }}|{{ d|tojson }}",
          "{\"a\": 2, \"b\": 1}|{\"b\": 1, \"a\": 2}|{\"b\": 1, \"a\": 2}|2|{\"b\": 1, \"a\": 2}" },
        { "{{ {'a': 1, 'B': 2}|dictsort|tojson }}|{{ {'a': 1, 'B': 2}|dictsort(true)|tojson }}|"
          "{{ {'a': 1, 'B': 2}|dictsort(false, 'key', true)|tojson }}",
          "{\"B\": 2, \"a\": 1}|{\"B\": 2, \"a\": 1}|{\"a\": 1, \"B\": 2}" },
        { "{% for k, v in d|dictsort %}{{ k }}={{ v }};{% endfor %}", "a=2;b=1;" },
        { "{{ o|string }}|{{ {'a': 'it\\'s', 'b': [1, 2]}|string }}", "{'a': 1}|{'a': \"it's\", 'b': [1, 2]}" },
        { "{{ o|join }}", "ERR:NotImplemented: object join not implemented" },
        { "{{ o|default('x') }}", "ERR:Unknown (built-in) filter 'default' for type Object" },
        { "{{ namespace(a=1)|length }}", "ERR:Unknown (built-in) filter 'length' for type Object" },
        { "{% set ns = namespace(items=1) %}{{ ns.items }}|{{ dict(items=1).items is callable }}", "1|True" },
        { "{{ o|upper }}", "{'A': 1}" },
    },
              R"({"o": {"a": 1}, "d": {"b": 1, "a": 2}})");
    // dictsort on a non-object fails in the object view
    EXPECT_EQ(error_of([] { call(builtins_object(), "dictsort", { mk_int(1) }); }), "Integer is not an object value");
    // The wording of these errors differs from one built-in to the next because each checks its
    // subject itself; messages are compared in full, so a shared check would change them.
    EXPECT_EQ(error_of([] { call(builtins_string(), "indent", { mk_int(1) }); }),
              "indent() first argument must be a string");
    EXPECT_EQ(error_of([] { call(builtins_object(), "get", { mk_int(1), mk_string("a") }); }),
              "get: first argument must be an object");
    // a bool key compared with a string key: no order, but no crash and the same entries
    value mixed = mk_object();
    // The four keys are two strings, an integer and none. The checks below look only at the entry
    // count and at two lookups, leaving the order of unlike keys open.
    mixed->insert(mk_string("b"), mk_int(1));
    mixed->insert(mk_int(3), mk_int(2));
    mixed->insert(mk_none(), mk_int(3));
    mixed->insert(mk_string("a"), mk_int(4));
    value sorted = call(builtins_object(), "dictsort", { mixed });
    EXPECT_EQ(sorted->as_object().size(), 4u);
    EXPECT_EQ(sorted->at(mk_none())->as_int(), 3);
    EXPECT_EQ(sorted->at(mk_int(3))->as_int(), 2);
    // object string marks deeply under usage tracking
    context ctx("");
    // Must be set before the call, which reads it from the context. The result of string is thrown
    // away; only its side effect counts. The used flag has to reach the object, the array inside
    // it and the integer inside that, and the test sees it through the shared pointers it still
    // holds.
    ctx.usage_tracking = true;
    value inner        = mk_array({ mk_int(1) });
    value obj          = mk_object();
    obj->insert("k", inner);
    call(builtins_object(), "string", { obj }, &ctx);
    EXPECT_TRUE(obj->used);
    EXPECT_TRUE(inner->used);
    EXPECT_TRUE(inner->as_array()[0]->used);
}

// Covers results on empty arrays, changes in place, and the difference between arrays and tuples.
// append changes the shared array and returns it, so y, assigned from x earlier, also has length 4
// afterwards. Tuples refuse append and pop, and slice, reverse and map return tuples for them,
// while select returns an array.
TEST(JinjaBuiltinTables, Arrays) {
    // sum stays in 64-bit integers until a float appears: 9007199254740993 + 0 keeps its last
    // digit, which a double would lose. Integer overflow clamps to the nearest end of the range.
    // In [[1], [2]]|sum(0, 10) the 0 picks the first item of each element and 10 is the start,
    // giving 13. unique treats 1, '1' and 1.0 as equal and keeps the first. Unknown keywords are
    // refused by sum and join but ignored by sort.
    run_table({
        { "{{ []|first is undefined }}{{ []|last is undefined }}{{ []|min is undefined }}{{ []|max is undefined }}"
          "{{ []|sum }}[{{ []|join }}]",
          "TrueTrueTrueTrue0[]" },
        { "{{ [1, 2.5]|sum }}|{{ [1, 2]|sum(start=1.0) }}|{{ [1, 2]|sum }}|{{ xs|sum(attribute='v') }}|{{ [[1], [2]]|sum(0, 10) }}",
          "3.5|4.0|3|3|13" },
        { "{{ [9007199254740993, 0]|sum }}|{{ [9223372036854775807, 1]|sum }}|{{ [-9223372036854775807, -5]|sum }}",
          "9007199254740993|9223372036854775807|-9223372036854775808" },
        { "{{ [true]|sum }}", "ERR:sum: unsupported operand type Boolean" },
        { "{{ [{'a': 1}]|sum(attribute='b') }}", "ERR:sum: Object has no attribute 'b'" },
        { "{{ [1]|sum(begin=1) }}", "ERR:Function 'sum' got an unexpected keyword argument 'begin'" },
        { "{{ [3, 1, 2]|sort(reverse=true)|tojson }}{{ [3, 1, 2]|sort(true)|tojson }}{{ ['b', 'A']|sort(case_sensitive=false)|tojson }}"
          "{{ [3, 1, 2]|sort(foo=1)|tojson }}{{ xs|sort(attribute='v')|map(attribute='v')|tojson }}",
          "[3, 2, 1][3, 2, 1][\"A\", \"b\"][1, 2, 3][1, 2]" },
        { "{{ [true, false]|sort }}", "ERR:Unsupported comparison operator for bool type" },
        { "{{ 5|sort }}", "ERR:Unknown (built-in) filter 'sort' for type Integer" },
        { "{{ [{'a': 2}, {'a': 1}]|min(attribute='a')|tojson }}{{ [{'a': 2}, {'a': 1}]|max(attribute='a')|tojson }}"
          "{{ [3, 1, 3]|max }}{{ ['b', 'a', 'c']|min }}",
          "{\"a\": 1}{\"a\": 2}3a" },
        { "{{ [2, 1, 2, 3, 1]|unique|tojson }}{{ [{'k': 1, 'n': 'a'}, {'k': 1, 'n': 'b'}, {'k': 2, 'n': 'c'}]|unique(attribute='k')|map(attribute='n')|join }}"
          "{{ [1, '1', 1.0]|unique|tojson }}",
          "[2, 1, 3]ac[1]" },
        { "{{ [1, 2, 3]|slice(1)|tojson }}{{ [1, 2, 3]|slice(0, 3, 2)|tojson }}{{ [1, 2, 3]|slice(2, -1, -1)|tojson }}"
          "{{ (1, 2, 3)|slice(-2)|string }}{{ [1, 2, 3]|slice(-99, 99)|tojson }}{{ [1, 2, 3][::-1]|tojson }}{{ [1, 2, 3][5:]|tojson }}",
          "[1][1, 3][3, 2, 1](1,)[1, 2, 3][3, 2, 1][]" },
        { "{{ [1, 2, 3]|slice(0, 3, 0) }}", "ERR:slice step cannot be zero" },
        { "{{ [1]|slice(1, 2, 3, 4) }}", "ERR:Function 'slice' expected between 1 and 4 arguments, got 5" },
        { "{{ [1]|slice }}", "ERR:Function 'slice' expected between 2 and 999 arguments, got 1" },
        { "{% set x = [1, 2, 3] %}{% set y = x %}{{ x.append(4) is sameas(x) }}{{ y|length }}", "True4" },
        { "{{ (1, 2).append(3) }}", "ERR:Attempting to modify immutable type" },
        { "{{ []|pop }}", "ERR:Index -1 out of bounds for array of size 0" },
        { "{% set x = [1, 2, 3] %}{{ x.pop(-1) }}{{ x|tojson }}{{ x.pop() }}{{ x.pop(0) }}{{ x|tojson }}", "3[1, 2]21[]" },
        { "{{ [1, 2, 3].pop(5) }}", "ERR:Index 5 out of bounds for array of size 3" },
        { "{{ (1, 2).pop() }}", "ERR:Attempting to modify immutable type" },
        { "{{ xs|map(attribute='name', default='?')|join(',') }}|{{ ['a', 'b']|map('upper')|join }}|"
          "{{ [1, 2]|map('string')|tojson }}|{{ [' a ', 'b ']|map('trim')|join }}|{{ xs|map(default=0)|tojson }}|"
          "{{ ('a', 'b')|map('upper')|string }}|{{ [[1, 2]]|map(attribute='1')|tojson }}",
          "x,?|AB|[\"1\", \"2\"]|ab|[0, 0]|('A', 'B')|[2]" },
        { "{{ [1]|map(3) }}", "ERR:map: filter name must be a string" },
        { "{{ [1]|map('nosuch') }}", "ERR:Unknown (built-in) filter 'nosuch' for type Integer" },
        { "{{ ['a', none]|join }}", "ERR:join() can only join arrays of strings or numerics" },
        { "{{ [1, 2]|join(0) }}|{{ [1, 'a', 2.5]|join(', ') }}|{{ xs|join('-', attribute='v') }}|{{ ['a']|join(d='+') }}",
          "102|1, a, 2.5|2-1|a" },
        { "{{ ['a']|join(sep=',') }}", "ERR:Function 'join' got an unexpected keyword argument 'sep'" },
        { "{{ [1, 2, 3, 0]|select|tojson }}{{ [1, 2, 3, 4]|select('odd')|tojson }}{{ [1, 2, 3, 4]|reject('odd')|tojson }}"
          "{{ [1, 5, 9]|select('gt', 4)|tojson }}{{ [1, 5, 9]|select('divisibleby', 3)|tojson }}",
          "[1, 2, 3][1, 3][2, 4][5, 9][9]" },
        { "{{ xs|selectattr('name')|map(attribute='v')|tojson }}{{ xs|rejectattr('name')|map(attribute='v')|tojson }}"
          "{{ xs|selectattr('v', 'eq', 1)|map(attribute='v')|tojson }}{{ (1, 0)|select|string }}",
          "[2][1][1][1]" },
        { "{{ [1]|select('nosuch') }}", "ERR:select: unknown test 'nosuch'" },
        { "{{ [1]|rejectattr('a', 'nosuch') }}", "ERR:rejectattr: unknown test 'nosuch'" },
        { "{{ [1]|select('odd', 1, 2)|tojson }}", "[1]" },
        { "{{ [1, 'x']|string }}|{{ (1, 2)|slice(1)|string }}|{{ [1, 2]|reverse|tojson }}|{{ (1, 2)|reverse|string }}|{{ (1, 2)|list|tojson }}"
          "|{{ [1, 2]|length }}|{{ [[1]]|first|tojson }}",
          "[1, 'x']|(1,)|[2, 1]|(2, 1)|[1, 2]|2|[1]" },
        { "{{ 'ab'|map('upper') }}", "ERR:Unknown (built-in) filter 'map' for type String" },
    },
              R"({"xs": [{"name": "x", "v": 2}, {"v": 1}]})");
}

// Reaches the subject checks inside the array built-ins. A template cannot get there with an
// integer, because 5|sort already fails as an unknown filter for that kind.
TEST(JinjaBuiltinTables, ArrayDirectCalls) {
    EXPECT_EQ(error_of([] { call(builtins_array(), "sort", { mk_int(1) }); }), "sort: first argument must be an array");
    EXPECT_EQ(error_of([] { call(builtins_array(), "map", { mk_int(1), mk_string("x") }); }),
              "map: first argument must be an array");
    EXPECT_EQ(error_of([] { call(builtins_array(), "join", { mk_int(1) }); }), "join() first argument must be an array");
    EXPECT_EQ(error_of([] { call(builtins_array(), "append", { mk_int(1), mk_int(1) }); }),
              "append: first argument must be an array");
    EXPECT_EQ(error_of([] { call(builtins_array(), "first", { mk_int(1) }); }),
              "Function 'first' expected value of type class std::shared_ptr<struct jinja::value_array_t>, got Integer");
    // elements are shared, not copied
    value a = mk_array({ mk_int(2), mk_int(1) });
    value s = call(builtins_array(), "sort", { a });
    // Pointer identity shows two things: the sorted array holds the same element objects, and the
    // subject was not reordered. a is still { 2, 1 }, so its second element is the 1 that now
    // comes first in s.
    EXPECT_EQ(s->as_array()[0].get(), a->as_array()[1].get());
    EXPECT_EQ(call(builtins_array(), "first", { a }).get(), a->as_array()[0].get());
    EXPECT_EQ(s->kind, KIND_ARRAY);
    // sort keeps the kind of its subject, so a tuple stays a tuple; select, checked next, always
    // builds an array.
    EXPECT_EQ(call(builtins_array(), "sort", { mk_tuple({ mk_int(1) }) })->kind, KIND_TUPLE);
    EXPECT_EQ(call(builtins_array(), "select", { mk_tuple({ mk_int(1) }) })->kind, KIND_ARRAY);
    // map with a filter works without a caller context
    value m = call(builtins_array(), "map", { mk_array({ mk_string("a") }), mk_string("upper") });
    EXPECT_EQ(string_parts_text(m->as_array()[0]->as_string()), "A");
    // array string marks deeply under usage tracking
    context ctx("");
    ctx.usage_tracking = true;
    value inner        = mk_array({ mk_int(1) });
    value outer        = mk_array({ inner });
    // Only the integer two levels down is checked, so marking just the outer array or its direct
    // elements would fail.
    call(builtins_array(), "string", { outer }, &ctx);
    EXPECT_TRUE(inner->as_array()[0]->used);
}

// Templates come with downloaded model files: built-ins that grow strings or arrays obey the
// render's limits.
TEST(JinjaBuiltinTables, RenderLimits) {
    // Very low limits let short inputs cross them. Each call must receive &ctx, because the limits
    // are read from there.
    context ctx("");
    ctx.limits->max_string_bytes = 10;
    ctx.limits->max_array_items  = 3;
    const std::string str_err    = "string result exceeds 10 bytes";
    const std::string arr_err    = "array result exceeds 3 items";
    // An empty search string inserts at the 4 gaps of "abc": 3 + 4 * 3 = 15 bytes, over the limit
    // of 10, although none of the three arguments is longer than 3.
    EXPECT_EQ(error_of([&] { call(builtins_string(), "replace", { mk_string("abc"), mk_string(""), mk_string("xxx") }, &ctx); }),
              str_err);
    EXPECT_EQ(error_of([&] { call(builtins_string(), "replace", { mk_string("aaaa"), mk_string("a"), mk_string("xyz") }, &ctx); }),
              str_err);
    // The true argument indents the first line too, so one line already gives 20 + 1 = 21 bytes.
    EXPECT_EQ(error_of([&] { call(builtins_string(), "indent", { mk_string("a"), mk_int(20), mk_bool(true) }, &ctx); }),
              str_err);
    // By default the first line is not indented: 5 bytes of text plus 2 * 4 blanks make 13.
    EXPECT_EQ(error_of([&] { call(builtins_string(), "indent", { mk_string("a\nb\nc"), mk_int(4) }, &ctx); }), str_err);
    // The limit applies to the result: the format string has 4 bytes and each argument 6, but
    // together they produce 12.
    EXPECT_EQ(error_of([&] { call(builtins_string(), "format", { mk_string("{}{}"), mk_string("123456"), mk_string("123456") }, &ctx); }),
              str_err);
    EXPECT_EQ(error_of([&] { call(builtins_array(), "join", { mk_array({ mk_string("123456"), mk_string("123456") }) }, &ctx); }),
              str_err);
    EXPECT_EQ(error_of([&] { call(builtins_string(), "split", { mk_string("a,b,c,d"), mk_string(",") }, &ctx); }), arr_err);
    EXPECT_EQ(error_of([&] { call(builtins_string(), "rsplit", { mk_string("a,b,c,d"), mk_string(",") }, &ctx); }), arr_err);
    // Exactly 3 items is still allowed; the limit is the largest permitted size, not the first
    // refused one.
    EXPECT_EQ(call(builtins_string(), "split", { mk_string("a,b,c"), mk_string(",") }, &ctx)->as_array().size(), 3u);
    value arr = mk_array({ mk_int(1), mk_int(2), mk_int(3) });
    EXPECT_EQ(error_of([&] { call(builtins_array(), "append", { arr, mk_int(4) }, &ctx); }), arr_err);
    // The refused append must leave the array as it was, so the size has to be checked before the
    // element goes in; the array is shared with whoever else holds it.
    EXPECT_EQ(arr->as_array().size(), 3u);
}

// Mixed kinds and NaN do not give a strict weak ordering; sorting and friends must still be
// memory-safe and give the results that the element-by-element rules define.
TEST(JinjaBuiltinTables, MixedKindsAndNaN) {
    const value nan = mk_float(std::nan(""));
    // 200 elements cycling through seven kinds, so that neighbours are nearly always of different
    // kinds. Undefined, none, arrays and NaN have no useful order against the rest, which makes
    // the comparison inconsistent; handing such a comparison to std::sort is undefined behaviour.
    std::vector<value> items;
    for (int i = 0; i < 200; ++i) {
        switch (i % 7) {
            // Scatters the integers over 0 to 100 so that they do not arrive sorted: i = 0, 7 and
            // 14 give 0, 85 and 69.
            case 0: items.push_back(mk_int(i * 7919 % 101)); break;
            case 1: items.push_back(mk_float(std::nan(""))); break;
            // Digit strings from "0" to "12", which do compare with numbers, by text rather than
            // by value.
            case 2: items.push_back(mk_string(std::to_string(i % 13))); break;
            case 3: items.push_back(mk_none()); break;
            case 4: items.push_back(mk_array({ mk_int(i) })); break;
            case 5: items.push_back(mk_float(i * 0.5)); break;
            case 6: items.push_back(mk_undefined()); break;
        }
    }
    const value arr = mk_array(items);
    // The second positional argument of sort is reverse, so both directions run on the same input.
    for (bool rev : { false, true }) {
        func_args fa;
        fa.func_name = "sort";
        fa.args      = { arr, mk_bool(rev) };
        value s      = builtins_array().at("sort")(fa);
        // Stops here on a wrong count, before the element check below.
        ASSERT_EQ(s->as_array().size(), items.size());
        // a permutation of the input: every element exactly once
        std::multiset<const value_t *> a, b;
        for (auto & v : items) a.insert(v.get());
        for (auto & v : s->as_array()) b.insert(v.get());
        // Compares addresses, not values: NaN equals nothing, itself included, so a comparison by
        // value could not match it up. This works because sort shares its elements, and it catches
        // one that was dropped while another was doubled.
        EXPECT_EQ(a, b);
    }
    // min/max: first element wins until a strictly better comparable one comes
    EXPECT_EQ(call(builtins_array(), "min", { mk_array({ nan, mk_int(1), mk_int(0) }) }).get(), nan.get());
    // NaN in a later place never beats the current best, so it is passed over and 5 replaces 1.
    EXPECT_EQ(call(builtins_array(), "max", { mk_array({ mk_int(1), nan, mk_int(5) }) })->as_int(), 5);
    EXPECT_EQ(call(builtins_array(), "min", { mk_array({ mk_none(), mk_int(1), mk_string("a") }) })->kind, KIND_NONE);
    // "10" replaces 3 because "10" sorts before "3" as text; 2 does not replace "10", since "2"
    // sorts after it.
    EXPECT_EQ(string_parts_text(
                  call(builtins_array(), "min", { mk_array({ mk_int(3), mk_string("10"), mk_int(2) }) })->as_string()),
              "10");
    // numbers and strings compare by text: 10 < "9"
    EXPECT_EQ(call(builtins_array(), "max", { mk_array({ mk_int(10), mk_string("9") }) })->kind, KIND_STRING);
    // unique: NaN never equals anything, none never EQ none; 1 and "1" are EQ
    value u = call(builtins_array(), "unique", { mk_array({ nan, nan, mk_none(), mk_none(), mk_int(1), mk_string("1"),
                                                             mk_float(1.0), mk_array(), mk_array() }) });
    // Of the nine elements only "1" and 1.0 are dropped, both matching the 1 kept before them. Two
    // empty arrays do not count as equal here.
    EXPECT_EQ(u->as_array().size(), 7u); // both NaNs, both nones, 1, both empty arrays
    value u2 = call(builtins_array(), "unique", { arr });
    // The exact count depends on how the generated values match each other, so only a non-empty
    // result is required.
    EXPECT_GT(u2->as_array().size(), 0u);
    // sort with an attribute over elements that lack it
    value objs = mk_array({ mk_object(), mk_int(3), mk_string("x"), nan });
    // Filled in after the array is built, which works because the array holds a pointer to the
    // object. The integer, the string and NaN have no attribute "a"; sort must neither fail on
    // them nor drop them.
    static_cast<value_object_t &>(*objs->as_array()[0]).insert("a", mk_int(1));
    func_args fa;
    fa.func_name = "sort";
    fa.args      = { objs, mk_kwarg("attribute", mk_string("a")) };
    EXPECT_EQ(builtins_array().at("sort")(fa)->as_array().size(), 4u);
    // a sorted numeric array with NaN stays a permutation and orders the comparable runs
    value nums = call(builtins_array(), "sort", { mk_array({ mk_int(3), mk_int(1), mk_int(2) }) });
    EXPECT_EQ(nums->as_array()[0]->as_int(), 1);
    EXPECT_EQ(nums->as_array()[2]->as_int(), 3);
    // dictsort over mixed keys and NaN values
    value obj = mk_object();
    // Gives 50 integer keys and 50 string keys. Every third integer key holds NaN, 17 in all; the
    // others hold 50 - i, so key 1 holds 49. The string keys all hold none.
    for (int i = 0; i < 50; ++i) {
        obj->insert(mk_int(i), i % 3 == 0 ? nan : mk_int(50 - i));
        obj->insert(mk_string("k" + std::to_string(i)), mk_none());
    }
    // Sorting by value brings integers, NaN and none into the same comparison.
    value ds = call(builtins_object(), "dictsort", { obj, mk_kwarg("by", mk_string("value")) });
    EXPECT_EQ(ds->as_object().size(), 100u);
    // The order is not checked, only that no entry is lost: the size covers all 100, and each
    // integer key is looked up as well.
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(ds->has_key(mk_int(i)));
    }
}

} // namespace
