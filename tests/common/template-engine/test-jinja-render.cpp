// Rendering: the render pipeline end to end, output parts, error reports and render limits.
#include "base/json.h"
#include "template-engine/builtins.h"
#include "template-engine/json-convert.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"
#include "template-engine/source.h"

#include "jinja-test-util.h"
#include "small-stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace jinja;
using jinja_test::render;
using jinja_test::render_value;

namespace {

// One row of a table test: the template, its input data and the text the render must give. An
// expected text that begins with ERR: stands for a failed render and holds the bare message,
// without the line, column and source excerpt that RethrownMessage checks.
struct render_case {
    const char * tmpl;
    // JSON object whose keys become the template's variables. Rows that need no data pass "{}", so
    // a name they read without setting it is Undefined.
    const char * json;
    // Compared as a whole, so a change of even one space or of the wording of an error message
    // fails the row.
    const char * expected;
};

// Each row is rendered on its own through render(), which turns a thrown error into text. Success
// and failure can therefore share one table and one comparison, and no row depends on the
// variables of another.
TEST(JinjaRender, EndToEndTable) {
    // Rows pack several checks into one output, so read them piece by piece. The first loop row
    // over ["a", "b"] gives 1021TrueFalse2 for "a": index 1, index0 0, revindex 2, revindex0 1,
    // first True, last False, length 2. The integer rows use 9007199254740993, which is 2^53 + 1
    // and has no exact double: adding 0 keeps it, adding 0.0 rounds it to 9007199254740992.0. The
    // product 2 * 4611686018427387903 ends one below the largest 64-bit signed integer, so it
    // still fits.
    const render_case cases[] = {
        // plain text and printing of values
        { "just text", "{}", "just text" },
        { "{{ [1, 'a', [true]] }}|{{ 2.5 }}|{{ none }}{{ {} }}{{ nothing }}|", "{}", "1aTrue|2.5||" },
        { "{{ 1.0 }} {{ 0.1 }} {{ -0.0 }} {{ 1 / 0 }}", "{}", "1.0 0.1 -0.0 inf" },
        // the loop object
        { "{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}"
          "{{ loop.first }}{{ loop.last }}{{ loop.length }}|{% endfor %}",
          "{\"xs\": [\"a\", \"b\"]}", "1021TrueFalse2|2110FalseTrue2|" },
        { "{% for x in [1, 2, 3] %}{{ loop.previtem }}-{{ loop.nextitem }},{% endfor %}", "{}", "-2,1-3,2-," },
        { "{% for x in [1, 2, 3, 4] if x is even %}{{ loop.index }}/{{ loop.length }}:{{ x }},{% endfor %}", "{}",
          "1/2:2,2/2:4," },
        { "{% for x in xs if loop is undefined %}{{ x }}{% endfor %}", "{\"xs\": [1, 2]}", "12" },
        { "{% for loop in [7] %}{{ loop }}{% endfor %}", "{}", "7" },
        // loop else, break and continue
        { "{% for x in [] %}a{% else %}empty{% endfor %}", "{}", "empty" },
        { "{% for x in nothing %}a{% else %}none{% endfor %}", "{}", "none" },
        { "{% for x in [1, 2, 3, 4] %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 4 %}{% break %}{% endif %}"
          "{{ x }}{% endfor %}",
          "{}", "13" },
        { "{% for x in [1] %}{% break %}{% else %}E{% endfor %}", "{}", "E" },
        { "{% for x in [1, 2] %}{% continue %}{% else %}E{% endfor %}", "{}", "E" },
        { "{% for x in [1, 2] %}{% if x == 2 %}{% break %}{% endif %}{{ x }}{% else %}E{% endfor %}", "{}", "1" },
        { "{% macro stop() %}{% break %}{% endmacro %}{% for x in [1, 2] %}{{ x }}{{ stop() }}{% endfor %}", "{}",
          "1" },
        // objects
        { "{% for k in d %}{{ k }}{% endfor %}", "{\"d\": {\"a\": 1, \"b\": 2}}", "ab" },
        { "{% for k, v in d %}{{ k }}={{ v }};{% endfor %}", "{\"d\": {\"a\": 1, \"b\": 2}}", "a=1;b=2;" },
        { "{% for k, v in d %}{{ loop.previtem }}{% endfor %}", "{\"d\": {\"a\": 1, \"b\": 2}}", "a1" },
        // scoping: if leaks, for does not, namespace carries values out
        { "{% set x = 1 %}{% if true %}{% set x = 2 %}{% endif %}{{ x }}", "{}", "2" },
        { "{% set x = 1 %}{% for i in [1] %}{% set x = 5 %}{{ x }}{% endfor %}{{ x }}", "{}", "51" },
        { "{% set ns = namespace(c=0) %}{% for i in [1, 2, 3] %}{% set ns.c = ns.c + i %}{% endfor %}{{ ns.c }}",
          "{}", "6" },
        { "{% for i in [1] %}{% set true = 0 %}{{ true }}{% endfor %}{{ true }}", "{}", "0True" },
        // macros
        { "{% macro m(a, b=2) %}{{ a }}{{ b }}{% endmacro %}{{ m(1) }}|{{ m(1, 3) }}|{{ m(1, b=5) }}|"
          "{{ m(b=5, a=1) }}|{{ m(b=5) }}|{{ m(1, c=9) }}|{{ m(1, 2, 3) }}",
          "{}", "12|13|15|15|2|1|12" },
        { "{% macro m(b=x) %}{{ b }}{% endmacro %}{% set x = 1 %}{{ m() }}{% for x in [7] %}{{ m() }}{% endfor %}",
          "{}", "17" },
        { "{% macro m() %}{{ y }}{% endmacro %}{% for y in [3] %}{{ m() }}{% endfor %}{{ m() }}", "{}", "3" },
        { "{% macro m(a) %}{{ a }}{% endmacro %}{% set n = m %}{{ n(4) }}", "{}", "4" },
        { "{% macro m(a) %}{{ a }}{% endmacro %}{{ m() }}", "{}", "ERR:Not enough arguments provided to 'm'" },
        { "{% macro m(a) %}{{ a }}{% endmacro %}{% set n = m %}{{ n() }}", "{}",
          "ERR:Not enough arguments provided to 'm'" },
        // call blocks
        { "{% macro w(t) %}<{{ caller(t) }}>{% endmacro %}{% call(v) w('x') %}[{{ v }}]{% endcall %}", "{}",
          "<[x]>" },
        { "{% macro w() %}{{ caller() }}{% endmacro %}{% for i in [1, 2] %}{% call w() %}{{ i }}{% endcall %}"
          "{% endfor %}",
          "{}", "12" },
        { "{% macro w() %}{{ caller() }}{% endmacro %}{% call(v=5) w() %}{{ v }}{% endcall %}", "{}", "5" },
        { "{% macro w() %}{{ caller() }}{% endmacro %}{% call(v) w() %}{{ v }}{% endcall %}", "{}",
          "ERR:Not enough arguments provided to 'caller'" },
        // the macro nesting limit: 128 nested invocations run, the 129th fails
        { "{% macro r(n) %}{% if n > 0 %}{{ r(n - 1) }}{% else %}done{% endif %}{% endmacro %}{{ r(127) }}", "{}",
          "done" },
        { "{% macro r(n) %}{% if n > 0 %}{{ r(n - 1) }}{% else %}done{% endif %}{% endmacro %}{{ r(128) }}", "{}",
          "ERR:macro calls are nested more than 128 levels deep" },
        { "{% macro r() %}{{ r() }}{% endmacro %}{{ r() }}", "{}",
          "ERR:macro calls are nested more than 128 levels deep" },
        // arguments
        { "{% macro f(a, b, k=0) %}{{ a }}{{ b }}{{ k }}{% endmacro %}{{ f(*[1, 2], **{'k': 3}) }}", "{}", "123" },
        { "{% macro f(a) %}{% endmacro %}{{ f(*'ab') }}", "{}", "ERR:Argument after * must be an array, got String" },
        { "{% macro f(a) %}{% endmacro %}{{ f(**{1: 2}) }}", "{}",
          "ERR:Keyword argument key must be a string, got Integer" },
        { "{{ x(raise_exception('args first')) }}", "{}", "ERR:Jinja Exception: args first" },
        { "{{ x(1) }}", "{}", "ERR:Callee is not a function: got Undefined (hint: 'x')" },
        // filters and tests
        { "{{ [1, 'a'] | tojson }}", "{}", "[1, \"a\"]" },
        { "{% filter tojson %}a{{ 'b' }}{% endfilter %}", "{}", "\"ab\"" },
        { "{{ [1] | bogus }}", "{}", "ERR:Unknown (built-in) filter 'bogus' for type Array" },
        { "{{ 42 | upper }}", "{}", "42" },
        { "{{ nothing | bogus }}", "{}", "ERR:Unknown (built-in) filter 'bogus' for type Undefined (hint: 'nothing')" },
        { "{{ 3 is odd }}{{ 4 is odd }}{{ x is defined }}{{ x is not defined }}{{ none is none }}", "{}",
          "TrueFalseFalseTrueTrue" },
        { "{{ 6 is divisibleby(3) }}{{ 7 is divisibleby(-1) }}{{ 6 is divisibleby 4 }}{{ 2 is in [1, 2] }}", "{}",
          "TrueTrueFalseTrue" },
        { "{{ 3 is odd + 1 }}", "{}", "ERR:Unknown operator \"+\" between Boolean and Integer" },
        { "{{ 'odd' is test }}{{ 'le' is test }}{{ test_is_odd(3) }}", "{}", "TrueFalseTrue" },
        { "{{ 1 is eq(1.0) }}{{ 1 is eq('1') }}{{ [1] is eq([1]) }}{{ 257 is sameas(257) }}{{ 256 is sameas 256 }}",
          "{}", "TrueTrueFalseFalseTrue" },
        { "{{ x is bogus }}", "{}", "ERR:Unknown test 'bogus'" },
        { "{{ x is eq }}", "{}", "ERR:Function '' expected between 2 and 2 arguments, got 1" },
        { "{{ 3.0 is odd }}", "{}",
          "ERR:Function '' expected value of type class std::shared_ptr<struct jinja::value_int_t>, got Float" },
        // short-circuit evaluation: the dead branch would raise
        { "{{ false and raise_exception('x') }}|{{ true or raise_exception('x') }}|"
          "{{ 'a' if true else raise_exception('x') }}|{{ 3 < 2 < raise_exception('x') }}|"
          "{% if false %}{{ raise_exception('x') }}{% endif %}{{ '' and f() }}|{{ 0 or 'y' }}",
          "{}", "False|True|a|False||y" },
        { "{{ raise_exception('boom') }}", "{}", "ERR:Jinja Exception: boom" },
        { "{{ 'a' if false }}|{{ [] or none }}", "{}", "|" },
        // arithmetic, with exact integers
        { "{{ 7 // 2 }},{{ -7 // 2 }},{{ 7 // -1 }},{{ 7.0 // 2 }},{{ 7 / 2 }},{{ -7 % 3 }},{{ 7 % 0 }},{{ 7.5 % 2 }}",
          "{}", "3,-4,-7,3.0,3.5,-1,0,1.5" },
        { "{{ 7 // 0 }}", "{}", "ERR:integer division by zero" },
        { "{{ 9007199254740993 + 0 }} {{ 9007199254740993 > 9007199254740992 }} {{ 2 * 4611686018427387903 }}", "{}",
          "9007199254740993 True 9223372036854775806" },
        { "{{ 9223372036854775807 + 1 }}", "{}", "ERR:integer overflow in operation +" },
        { "{{ -9223372036854775807 - 2 }}", "{}", "ERR:integer overflow in operation -" },
        { "{{ 1 + 2.0 }} {{ 9007199254740993 + 0.0 }} {{ 3 > 2.5 }}", "{}", "3.0 9007199254740992.0 True" },
        { "{{ true + 1 }}", "{}", "ERR:Unknown operator \"+\" between Boolean and Integer" },
        { "{{ -true }}", "{}", "ERR:Unary - operator requires numeric operand" },
        // strings
        { "{{ 'a' + 1 }}{{ 1 ~ 'a' }}", "{}", "a11a" },
        { "{{ 1 ~ 2 }}", "{}", "ERR:Unknown operator \"~\" between Integer and Integer" },
        { "{{ 'ab' * 3 }}|{{ 3 * 'ab' }}|{{ 'ab' * 0 }}|{{ 'ab' * -2 }}", "{}", "ababab|ababab||" },
        { "{{ 'ab' * 2.0 }}", "{}", "ERR:Unknown operator \"*\" between String and Float" },
        { "{{ 'x' ~ none }}{{ nothing ~ 'y' }}", "{}", "xy" },
        { "{{ none ~ none }}", "{}", "ERR:Cannot perform operation on null values" },
        { "{{ nothing + 1 }}", "{}", "ERR:Cannot perform operation + on undefined values" },
        { "{{ 'b' > 'a' }}{{ 'ab' > 'a' }}{{ '\xC3\xA9' > 'z' }}", "{}", "TrueTrueTrue" },
        // membership
        { "{{ 'b' in 'abc' }}{{ 1 in [1, 2] }}{{ 'k' in {'k': 1} }}{{ x in nothing }}{{ x not in nothing }}"
          "{{ none in [none] }}{{ 3 not in (1, 2) }}",
          "{}", "TrueTrueTrueFalseTrueTrueTrue" },
        { "{{ [1] in [[1]] }}", "{}", "ERR:Unknown operator \"in\" between Array and Array" },
        { "{{ 1 in none }}", "{}", "ERR:Cannot perform operation on null values" },
        { "{{ 1 in 'abc' }}", "{}", "ERR:Unknown operator \"in\" between Integer and String" },
        { "{{ test_is_in(1, 'abc') }}", "{}",
          "ERR:'in' test expects args[1] as string when args[0] is string, got args[1] as Integer" },
        { "{{ test_is_in('a', 5) }}", "{}", "ERR:'in' test expects iterable as first argument, got Integer" },
        // containers
        { "{{ [1] + (2, 3) }}|{{ ((1, 2) + (3, 4))[3] }}", "{}", "123|4" },
        { "{{ [1, 2, 3][-1] }}{{ [1, 2, 3][3] }}{{ [1, 2, 3][-4] }}{{ 'abc'[1] }}{{ 'abc'[-1] }}", "{}", "3b" },
        { "{{ d.a }}{{ d['b'] }}{{ d.c }}{{ d.c.e }}", "{\"d\": {\"a\": 1, \"b\": 2}}", "12" },
        { "{{ {'a': 1, 'a': 2}.a }}", "{}", "2" },
        // attribute access tries the built-ins first, subscripts read the keys
        { "{{ d.tojson is callable }}{{ d['tojson'] }}{{ d.nope is defined }}", "{\"d\": {\"tojson\": 1}}",
          "True1False" },
        // a name bound to Undefined hides outer bindings and falls back to the globals
        { "{% set x = 1 %}{% for i in [1] %}{% set x = nothing %}[{{ x }}]{% endfor %}{{ x }}", "{}", "[]1" },
        { "{% for range in [nothing] %}{{ range(2) }}{% endfor %}", "{}", "01" },
        { "{{ (x is not defined) is boolean }}{{ (3 is odd) is boolean }}", "{}", "TrueTrue" },
        { "{{ {[1]: 2} }}", "{}", "ERR:Object key of unhashable type: Array" },
        { "{{ d[[1]] }}", "{\"d\": {}}", "ERR:Object key of unhashable type: Array" },
        { "{{ d[range] }}", "{\"d\": {}}", "ERR:Type: Function is not allowed as object key" },
        { "{{ 1.x }}", "{}", "" },
        { "{{ none[1] }}", "{}", "ERR:Cannot access property with non-string: got Integer" },
        // set
        { "{% set a, b = [1, 2] %}{{ a }}{{ b }}", "{}", "12" },
        { "{% set a, b = [1, 2, 3] %}", "{}", "ERR:Too many items to unpack in set" },
        { "{% set a, b = 1 %}", "{}", "ERR:Cannot unpack non-iterable type in set: Integer" },
        { "{% set x %}hi {{ name }}{% endset %}[{{ x }}]", "{\"name\": \"Bob\"}", "[hi Bob]" },
        { "{% set d = {} %}{% set d.k = 1 %}{{ d.k }}", "{}", "1" },
        { "{% set x = 1 %}{% set x.k = 1 %}", "{}", "ERR:Cannot assign to member of non-object" },
        { "{% set d = {} %}{% set d['k'] = 1 %}", "{}", "ERR:Cannot assign to computed member" },
        { "{% set 1 = 2 %}", "{}", "ERR:Invalid LHS inside assignment expression: IntegerLiteral" },
        // for errors
        { "{% for c in 'ab' %}{% endfor %}", "{}", "ERR:Expected iterable or object type in for loop: got String" },
        { "{% for a, b in [1] %}{% endfor %}", "{}", "ERR:Cannot unpack non-iterable type: Integer" },
        { "{% for a, b in [[1]] %}{% endfor %}", "{}", "ERR:Too few items to unpack" },
        { "{% for (a.b), c in [[1, 2]] %}{% endfor %}", "{}", "ERR:Cannot unpack non-identifier type: MemberExpression" },
        // globals
        { "{{ range(3) }}|{{ range(2, 5) }}|{{ range(5, 0, -2) }}|{{ range(3, 3) }}|{{ range(0, 5, -1) }}|"
          "{{ range(0, 2.9) }}",
          "{}", "012|234|531|||01" },
        { "{{ range(1, 2, 0) }}", "{}", "ERR:range() step argument must not be zero" },
        { "{{ range('3') }}", "{}",
          "ERR:Function 'range' expected value of type class std::shared_ptr<struct jinja::value_int_t>, got String" },
        { "{{ range() }}", "{}", "ERR:Function 'range' expected between 1 and 3 arguments, got 0" },
        { "{% for k, v in dict(a=1, b=2) %}{{ k }}{{ v }}{% endfor %}|{{ dict([['a', 1], ('b', 2)]).b }}|"
          "{{ dict({'a': 1}, a=2).a }}",
          "{}", "a1b2|2|2" },
        { "{{ dict([1, 2]) }}", "{}", "ERR:namespace/dict() iterable argument must consist of tuples, not Integer" },
        { "{{ dict({'a': 1}, {'b': 2}) }}", "{}",
          "ERR:namespace/dict() arguments must be kwargs, dict and/or iterable of tuples, not Object" },
        { "{{ namespace(items=1).items }}", "{}", "1" },
        { "{{ strftime_now('') }}", "{}", "ERR:strftime_now: failed to format time" },
        { "{{ raise_exception(1) }}", "{}",
          "ERR:Function 'raise_exception' expected value of type class std::shared_ptr<struct "
          "jinja::value_string_t>, got Integer" },
        // request data cannot redefine the language's constants or shadow the globals
        { "{{ true }}{{ none is none }}", "{\"true\": false, \"none\": 1}", "TrueTrue" },
        { "{{ range(2) }}{{ raise_exception is callable }}", "{\"range\": 1, \"raise_exception\": \"x\"}", "01True" },
        // the default filter
        { "{{ x | default('y') }}|{{ '' | d('y') }}|{{ 0 | default('y', true) }}|{{ none | default('y') }}|"
          "{{ '' | default('y', boolean=true) }}",
          "{}", "y||y|y|y" },
        { "{{ {} | default('y') }}", "{}", "ERR:Unknown (built-in) filter 'default' for type Object" },
        // generation tags do nothing
        { "{% generation %}x{% endgeneration %}", "{}", "x" },
        // not-implemented passes through unwrapped
        { "{{ 1 is escaped }}", "{}", "ERR:NotImplemented: escaped test not implemented" },
    };
    for (const auto & c : cases) {
        // The comparison below is one shared line for the whole table, so without this trace a
        // failure would not say which template it belongs to.
        SCOPED_TRACE(c.tmpl);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ(render(c.tmpl, c.json), c.expected);
    }
}

// Text that if blocks (nested ones too) print before a break or continue stays in the loop's output,
// as the loop body's own text does.
TEST(JinjaRender, LoopSignalsKeepBlockText) {
    // In the third row, x = 1 prints <1>, x = 2 prints <ab and then continues, and x = 3 prints
    // <ad and then breaks, which joins to <1><ab<ad. The last row shows that the inner break ends
    // only the inner loop: the outer body goes on to print c and continue for x = 1, which skips
    // the bar, and z with the bar for x = 2.
    const render_case cases[] = {
        {"{% for t in [1, 2, 3, 4, 5] %}{% if loop.index > 3 %}({{ loop.revindex }} more){% break %}{% endif %}"
         "{{ t }},{% endfor %}",
         "{}", "1,2,3,(2 more)"},
        {"{% for x in [1, 2, 3] %}{% if x == 2 %}skip{% continue %}{% endif %}{{ x }}{% endfor %}", "{}", "1skip3"},
        {"{% for x in [1, 2, 3] %}<{% if x > 1 %}a{% if x == 2 %}b{% continue %}c{% endif %}d{% break %}{% endif %}"
         "{{ x }}>{% endfor %}",
         "{}", "<1><ab<ad"},
        {"{% for x in [1, 2, 3] %}{% if x < 2 %}{{ x }}{% else %}[{{ x }}]{% break %}{% endif %};{% endfor %}", "{}",
         "1;[2]"},
        {"{% for x in [1, 2] %}{% if true %}o{% for y in [1, 2] %}{% if y == 2 %}i{% break %}{% endif %}{{ y }}"
         "{% endfor %}{% if x == 1 %}c{% continue %}{% endif %}z{% endif %}|{% endfor %}",
         "{}", "o1ico1iz|"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(render(c.tmpl, c.json), c.expected);
    }
}

// A rendered string is a sequence of parts, each with its text and an is_input flag that tells
// text from the input data apart from text of the template. The cases check where one part ends
// and the next begins: neighbours with the same flag join, and a change of flag starts a new part.
TEST(JinjaRender, OutputParts) {
    // input strings between template text give separate marked parts
    value out = render_value("A{{ x }}B", "{\"x\": \"in\"}");
    auto  parts = out->as_string();
    // The size is asserted before the parts are indexed, so a wrong count stops the test instead
    // of reading past the end.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].text, "A");
    EXPECT_FALSE(parts[0].is_input);
    EXPECT_EQ(parts[1].text, "in");
    EXPECT_TRUE(parts[1].is_input);
    EXPECT_EQ(parts[2].text, "B");
    EXPECT_FALSE(parts[2].is_input);

    // adjacent input merges; template text around it merges too
    parts = render_value("{{ x }}{{ y }}{% if true %}a{% endif %}{{ 'b' }}", "{\"x\": \"1\", \"y\": \"2\"}")->as_string();
    // Four printed pieces give two parts: x and y are both input and join to 12, while the a from
    // the if block and the literal 'b' are both template text and join to ab.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].text, "12");
    EXPECT_TRUE(parts[0].is_input);
    EXPECT_EQ(parts[1].text, "ab");
    EXPECT_FALSE(parts[1].is_input);

    // concatenation and block set keep the marks of each piece
    parts = render_value("{% set s %}<{{ x }}>{% endset %}{{ s ~ '!' }}", "{\"x\": \"v\"}")->as_string();
    // The block set stores <, v and > with their own flags in s. The appended '!' is template text
    // like the > before it, so these two join and the count stays at three.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].text, "v");
    EXPECT_TRUE(parts[1].is_input);
    EXPECT_EQ(parts[2].text, ">!");

    // numbers print as template text
    parts = render_value("{{ n }}", "{\"n\": 5}")->as_string();
    ASSERT_EQ(parts.size(), 1u);
    // The 5 comes from the JSON data, yet its digits are unmarked: the flag belongs to strings,
    // and a number is turned into text only when it is printed.
    EXPECT_FALSE(parts[0].is_input);

    // plain text is one template part
    parts = render_value("only text", "{}")->as_string();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_FALSE(parts[0].is_input);
}

// Checks the text of rethrown_exception: which node it names, how a byte position becomes a line
// and column, and what is shown when the context has no source. Each try block has FAIL() after
// the call, because a render that returns normally would otherwise pass without reaching the
// checks in the handler.
TEST(JinjaRender, RethrownMessage) {
    // two lines, the first of 13 bytes; the operator of the failing expression is at byte 19
    const std::string tmpl = "Hello, World!\n{{ x + 1 }}";
    // Guards the arithmetic behind the expected message: 14 bytes up to and including the newline,
    // then 11 bytes for the expression. If the template is edited, this fails first and shows that
    // line, column and caret offset need new values.
    ASSERT_EQ(tmpl.size(), 25u);
    try {
        render_value(tmpl, "{}");
        FAIL();
    } catch (const rethrown_exception & e) {
        EXPECT_EQ(std::string(e.what()), "\n------------\nWhile executing BinaryExpression at line 2, column 6 in source:\n"
                                         "...Hello, World!\xE2\x86\xB5{{ x + 1 }}...\n" +
                                             std::string(22, ' ') +
                                             "^\nError: Cannot perform operation + on undefined values");
    }
    // the innermost failing node is named, and the message is not wrapped twice
    try {
        // The filter fails while the for statement evaluates what it should loop over, so the
        // error passes through two nodes on its way out.
        render_value("{% for m in messages | bogus %}{% endfor %}", "{\"messages\": []}");
        FAIL();
    } catch (const rethrown_exception & e) {
        const std::string msg = e.what();
        // The pipe is at byte 21, hence column 22. The name must be FilterExpression and not that
        // of the enclosing for statement.
        EXPECT_NE(msg.find("While executing FilterExpression at line 1, column 22"), std::string::npos) << msg;
        // The message opens with a newline and twelve dashes, which end before offset 20. A row of
        // dashes found from there on would mean that an outer node had wrapped the message again.
        EXPECT_EQ(msg.find("------------", 20), std::string::npos) << msg;
    }
    // an error at the first byte of a one-line text
    try {
        // Printing the undefined x gives nothing, and reading y and z from it does not fail
        // either. The error arises only when the result is called.
        render_value("{{ x }}{{ x.y.z(1) }}", "{}");
        FAIL();
    } catch (const rethrown_exception & e) {
        // The position of a call is its opening parenthesis, which is at byte 15 and so in column
        // 16.
        EXPECT_NE(std::string(e.what()).find("CallExpression at line 1, column 16"), std::string::npos) << e.what();
    }
    // without a source text the position is a byte offset
    lexer   lex;
    program prog(lex.tokenize("{{ x + 1 }}"));
    // The context gets an empty source although the program was parsed from real text. Nothing but
    // the byte offset is then left to describe the place.
    context ctx("");
    runtime rt(ctx);
    try {
        rt.execute(prog);
        FAIL();
    } catch (const rethrown_exception & e) {
        // Offsets count from zero, unlike columns: in this template x is at byte 3 and the plus
        // sign at byte 5.
        EXPECT_STREQ(e.what(), "\nError executing BinaryExpression at position 5: Cannot perform operation + on "
                               "undefined values");
    }
    // loop signals leave the render unchanged outside a loop
    program brk(lex.tokenize("{% break %}"));
    // This context does have its source text, so nothing but the type of the thrown object keeps
    // the signal from being reported with a position.
    context ctx2("{% break %}");
    runtime rt2(ctx2);
    // The signal must arrive with its own type. If execution turned it into a rethrown_exception
    // on the way out, as it does with errors, code that waits for the signal type would no longer
    // see it.
    EXPECT_THROW(rt2.execute(brk), break_statement::signal);
}

// Evaluates single nodes with execute_statement instead of running a whole program, so the test
// gets the value handles themselves and can compare object identity, which rendered text cannot
// show.
TEST(JinjaRender, NodeEvaluation) {
    lexer lex;
    // the same literal handle on every evaluation; copies while usage tracking is on
    program prog(lex.tokenize("{{ 42 }}"));
    context ctx("{{ 42 }}");
    value   a = execute_statement(*prog.statements[0], ctx);
    value   b = execute_statement(*prog.statements[0], ctx);
    // Comparing the raw pointers is meaningful because a and b are both still held, so two
    // separate objects could not share an address.
    EXPECT_EQ(a.get(), b.get());
    // Uses are recorded on the value objects themselves, as the UsageTracking test reads them
    // back. With tracking on, each evaluation therefore has to give an object of its own, or marks
    // from different places would land on one shared literal.
    ctx.usage_tracking = true;
    value c            = execute_statement(*prog.statements[0], ctx);
    value d            = execute_statement(*prog.statements[0], ctx);
    EXPECT_NE(c.get(), a.get());
    EXPECT_NE(c.get(), d.get());
    // The copy differs from the shared literal in identity only; its content must be equal.
    EXPECT_TRUE(c->equals(a));

    // a list literal holds the very values its names are bound to; a tuple literal gives a Tuple
    program lst(lex.tokenize("{{ [x, x] }}{{ (x, 1) }}"));
    context ctx2("");
    // An empty array, so the test depends on its identity alone.
    value   x = mk_array();
    ctx2.set("x", x);
    value arr = execute_statement(*lst.statements[0], ctx2);
    EXPECT_EQ(arr->kind, KIND_ARRAY);
    // Pointer identity is the point here: a list that copied its elements would have the right
    // kind and size but fail this line.
    EXPECT_EQ(arr->as_array()[0].get(), x.get());
    value tup = execute_statement(*lst.statements[1], ctx2);
    // The kind tells a tuple from a list, yet as_array() reads the elements of both.
    EXPECT_EQ(tup->kind, KIND_TUPLE);
    EXPECT_EQ(tup->as_array()[0].get(), x.get());

    // executing the program node itself is refused
    try {
        // The call goes to the node directly and not through runtime, so the message comes without
        // a position or a source excerpt.
        prog.execute(ctx);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Cannot execute program directly, use jinja::runtime instead");
    }
}

// Runs a template with tracking on and then reads the marks from the input values. This works
// because the template and ctx.vars() refer to the same objects, so what a node records during the
// run is still there afterwards.
TEST(JinjaRender, UsageTracking) {
    lexer   lex;
    // Kept in a variable because both the program and the context need it: one takes the tokens,
    // the other the source text.
    auto    lexed = lex.tokenize("{{ messages[0].content }}{% for k in obj %}{% endfor %}");
    program prog(lexed);
    context ctx(lexed.source);
    global_from_json(ctx, common_json::parse("{\"messages\": [{\"content\": \"hi\"}], \"obj\": {\"a\": 1}}"), true);
    // Has to be set before execute(), since the marks are made while the nodes run.
    ctx.usage_tracking = true;
    runtime rt(ctx);
    rt.execute(prog);
    value msgs = ctx.vars().at("messages");
    EXPECT_TRUE(msgs->used);
    // The subscript [0] is recorded on the list that was indexed, not on the element it returned.
    EXPECT_TRUE(msgs->ops.count("array_access"));
    value msg = msgs->as_array()[0];
    EXPECT_TRUE(msg->used);
    EXPECT_TRUE(msg->ops.count("object_access"));
    // Member access leaves two marks on the object: the general object_access and the name of the
    // key that was read.
    EXPECT_TRUE(msg->ops.count("content"));
    value obj = ctx.vars().at("obj");
    // Looping over an object's keys counts as both kinds of access, so a reader of the marks
    // cannot take array_access alone as proof that the value is a list.
    EXPECT_TRUE(obj->ops.count("array_access"));
    EXPECT_TRUE(obj->ops.count("object_access"));
}

// Gives n arrays inside each other, the innermost one empty: n = 2 gives [[]]. n must be at least
// 1, since 0 gives an empty string, which is not JSON, and a negative n would become a huge
// length.
std::string nested_json_array(int n) {
    return std::string(n, '[') + std::string(n, ']');
}

// Pins the exact edge of the limit. With 127 arrays the outermost is at level 1 and the innermost
// at level 127; one more array would be at level 128 and is refused. The arrays hold nothing, so a
// render that succeeds prints an empty string.
TEST(JinjaRender, FlatteningDepth) {
    // the output array is level 0: a printed value of 127 nested arrays flattens, 128 fail
    EXPECT_EQ(render("{{ v }}", "{\"v\": " + nested_json_array(127) + "}"), "");
    EXPECT_EQ(render("{{ v }}", "{\"v\": " + nested_json_array(128) + "}"),
              "ERR:value is nested more than 128 levels deep");
}

// A loop can wrap a value in a new container again and again, far past the depth any walk
// allows: walks fail with the nesting message and releasing the value does not recurse per level.
TEST(JinjaRender, ValuesNestedPastTheLimitFailCleanlyAndAreReleased) {
    // The value is carried in a namespace because a plain set inside a for loop is lost when the
    // loop ends. Each pass puts the former value into a new list, which makes 20000 levels, far
    // beyond the 128 that a walk accepts.
    const std::string wrap_arrays =
        "{% set ns = namespace(t=[]) %}{% for i in range(20000) %}{% set ns.t = [ns.t] %}{% endfor %}";
    const std::string wrap_objects =
        "{% set ns = namespace(t={}) %}{% for i in range(20000) %}{% set ns.t = {'a': ns.t} %}{% endfor %}";
    // Tuples are needed beside lists because a tuple can be an object key and a list cannot. Only
    // with tuples does the key row below get as far as walking the nested value.
    const std::string wrap_tuples =
        "{% set ns = namespace(t=(1, 2)) %}{% for i in range(20000) %}{% set ns.t = (ns.t, i) %}{% endfor %}";
    // The filter's sole argument is a keyword argument, and it comes back as the result for none.
    // Each pass thus wraps the former value in one more keyword argument, a kind of nesting that
    // no literal can build.
    const std::string wrap_kwargs = "{% set ns = namespace(t=none) %}{% for i in range(20000) %}{% set ns.t = none | "
                                    "default(k=ns.t) %}{% endfor %}";
    const std::string nesting = "ERR:value is nested more than 128 levels deep";
    // The first four rows never read the nested value, so they cover building and releasing it.
    // The others append one expression that has to walk it: as an object key, for printing, for
    // JSON or for a comparison.
    const std::pair<std::string, std::string> cases[] = {
        {wrap_arrays + "built", "built"},
        {wrap_objects + "built", "built"},
        {wrap_tuples + "built", "built"},
        {wrap_kwargs + "built", "built"},
        {wrap_kwargs + "{{ {(ns.t, 1): 1} }}", nesting},
        {wrap_arrays + "{{ ns.t }}", nesting},
        {wrap_objects + "{{ ns.t | tojson }}", nesting},
        {wrap_tuples + "{{ {ns.t: 1} }}", nesting},
        {wrap_tuples + "{{ ns.t == ns.t }}", nesting},
    };
    for (const auto & c : cases) {
        // The templates share long beginnings and differ near the end, so the last 24 characters
        // are enough to tell the rows apart. The subtraction needs a template of at least 24
        // characters, which the wrapping loops alone exceed.
        SCOPED_TRACE(c.first.substr(c.first.size() - 24));
        std::string got;
        // 512 KiB is 524288 bytes, about 26 bytes for each of the 20000 levels. That is too little
        // for a stack frame, so any step that recursed once per level, the release included, would
        // run out of stack here. The lambda writes to got by reference, and the assertion keeps
        // the test from comparing it when the run did not succeed.
        ASSERT_TRUE(tarn_test::run_on_small_stack(512 * 1024, [&] { got = render(c.first); }));
        EXPECT_EQ(got, c.second);
    }
}

// Values that hold each other: every walk over them ends, with a result or the nesting message.
struct cycle_case {
    // Shown in the trace in place of the template, which would not say at a glance what kind of
    // cycle the row builds.
    const char * name;
    const char * tmpl;
    const char * expected;
};

// Stepping through a cycle one access at a time works, as ns.n.n.n shows, and so does taking a
// length, which looks at one level only. Turning the value into text or JSON has no natural end
// and must stop at the nesting limit. Lists and namespaces compare unequal even to themselves, so
// ns == ns gives False. In the loop object row, both passes append to a, and the nextitem of the
// first is a itself, so its length is 2.
const cycle_case cycle_cases[] = {
    {"namespace holding itself", "{% set ns = namespace(n=0) %}{% set ns.n = ns %}{{ ns.n.n.n is mapping }}", "True"},
    {"namespace printed", "{% set ns = namespace(n=0) %}{% set ns.n = ns %}[{{ ns }}]", "[]"},
    {"namespace as text", "{% set ns = namespace(n=0) %}{% set ns.n = ns %}{{ ns ~ '' }}",
     "ERR:value is nested more than 128 levels deep"},
    {"namespace to JSON", "{% set ns = namespace(n=0) %}{% set ns.n = ns %}{{ tojson(ns) }}",
     "ERR:value is nested more than 128 levels deep"},
    {"namespace compared", "{% set ns = namespace(n=0) %}{% set ns.n = ns %}{{ ns == ns }}{{ ns != ns.n }}",
     "FalseTrue"},
    {"dict holding itself", "{% set d = {} %}{% set d.me = d %}{{ d.me.me | length }}{{ d | items | list | length }}",
     "11"},
    {"dict as text", "{% set d = {'a': 1} %}{% set d.me = d %}{{ d | string }}",
     "ERR:value is nested more than 128 levels deep"},
    {"list appended to itself", "{% set a = [] %}{% set _ = a.append(a) %}{{ a | length }}{{ a[0][0][0] | length }}",
     "11"},
    {"list printed", "{% set a = [] %}{% set _ = a.append(a) %}{{ a }}",
     "ERR:value is nested more than 128 levels deep"},
    {"list to JSON", "{% set a = [1] %}{% set _ = a.append(a) %}{{ a | tojson(indent=2) }}",
     "ERR:value is nested more than 128 levels deep"},
    {"list compared and searched",
     "{% set a = [] %}{% set _ = a.append(a) %}{{ a == a }}{{ 1 in a }}{{ a | unique | length }}", "FalseFalse1"},
    {"list sorted",
     "{% set a = [] %}{% set _ = a.append(a) %}{{ a | sort | length }}{{ a | reverse | first | length }}", "11"},
    {"list as a key", "{% set a = [] %}{% set _ = a.append(a) %}{{ {(a, 1): 1} }}",
     "ERR:Object key of unhashable type: Tuple"},
    {"two lists holding each other",
     "{% set a = [] %}{% set b = [a] %}{% set _ = a.append(b) %}{{ a[0][0][0] | length }}", "1"},
    {"namespace in a list it holds",
     "{% set ns = namespace(l=[]) %}{% set _ = ns.l.append(ns) %}{{ ns.l[0].l | length }}", "1"},
    {"list holding its own method", "{% set a = [] %}{% set _ = a.append(a.append) %}{{ a | string }}",
     "ERR:value is nested more than 128 levels deep"},
    {"keyword argument holding its list", "{% set a = [] %}{% set _ = a.append(k=a) %}{{ {(a[0], 1): 1} }}",
     "ERR:value is nested more than 128 levels deep"},
    {"caller kept in a namespace its snapshot holds",
     "{% macro keep() %}{% set ns.c = caller %}{% endmacro %}{% set ns = namespace(c=none) %}"
     "{% call keep() %}body{% endcall %}{{ ns.c() }}",
     "body"},
    {"loop object kept in the list it names",
     "{% set a = [] %}{% for x in [a, a] %}{% set _ = a.append(loop) %}{% endfor %}{{ a[0].nextitem | length }}", "2"},
    {"cycles made in every iteration",
     "{% for i in range(1000) %}{% set ns = namespace(n=i) %}{% set ns.n = ns %}{% endfor %}done", "done"},
};

// Each row must finish by itself, since there is no timeout here. The expected text says whether
// it ends with a result or with the nesting message.
TEST(JinjaRender, ReferenceCyclesRenderOrFailCleanly) {
    for (const auto & c : cycle_cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        // a small stack shows a walk that follows the cycle instead of stopping
        ASSERT_TRUE(tarn_test::run_on_small_stack(512 * 1024, [&] { got = render(c.tmpl); }));
        EXPECT_EQ(got, c.expected);
    }
}

// Values are reference counted, so objects that hold each other would stay alive after the last
// outside handle is gone. The test watches one value of each kind of cycle through a weak pointer
// and expects it to be released when the context and runtime go out of scope.
TEST(JinjaRender, ReferenceCyclesGoWithTheRender) {
    // Every template binds a member of its cycle to v at the top level, because the test looks the
    // value up under that name after the run.
    const struct {
        const char * name;
        const char * tmpl;
    } cases[] = {
        {"namespace", "{% set v = namespace(n=0) %}{% set v.n = v %}"},
        {"list", "{% set v = [] %}{% set _ = v.append(v) %}"},
        {"through a method", "{% set v = [] %}{% set _ = v.append(v.append) %}"},
        {"through a keyword argument", "{% set v = [] %}{% set _ = v.append(k=v) %}"},
        {"through a caller", "{% macro keep() %}{% set v.c = caller %}{% endmacro %}{% set v = namespace(c=none) %}"
                             "{% call keep() %}{% endcall %}"},
        {"through a loop object", "{% set v = [] %}{% for x in [v, v] %}{% set _ = v.append(loop) %}{% endfor %}"},
        {"data from the caller", "{% set v = messages %}{% set _ = v.append(v) %}"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        lexer lex;
        auto lexed = lex.tokenize(c.tmpl);
        // Declared outside the inner block, so the program is still alive when expiry is checked.
        // The release must not depend on the parsed template going away.
        program prog(lexed);
        // A weak pointer observes the value without owning it; a normal handle would itself keep
        // the value alive and defeat the check.
        std::weak_ptr<value_t> watched;
        {
            context ctx(lexed.source);
            // Loaded for each row but used only by the last one, where v is the caller's own list,
            // appended to itself.
            global_from_json(ctx, common_json::parse(R"({"messages": [{"role": "user"}]})"), true);
            runtime rt(ctx);
            rt.execute(prog);
            // Taken before the block ends, while the context still knows the name. The handle
            // returned by lookup is a temporary that is gone after this statement, so it adds no
            // lasting owner.
            watched = ctx.lookup(mk_string("v"));
            // An empty weak pointer also reports itself as expired. Without this line, a failed
            // lookup would let the final check pass for the wrong reason.
            ASSERT_FALSE(watched.expired());
        }
        EXPECT_TRUE(watched.expired());
    }
}

// The counterpart of the test above: ending a render must not empty values that the caller still
// holds, even when they are part of a cycle that the template made.
TEST(JinjaRender, ValuesKeptByTheCallerOutliveTheRender) {
    lexer lex;
    // Leaves ns holding itself under me and a list under l, and that list holding first ns and
    // then itself. There are thus three cycles, all reachable from the one handle the test keeps.
    auto lexed = lex.tokenize("{% set ns.me = ns %}{% set ns.l = [ns] %}{% set _ = ns.l.append(ns.l) %}");
    program prog(lexed);
    // Created and owned by the test, outside the block in which the context lives.
    value kept = mk_object();
    {
        context ctx(lexed.source);
        ctx.set("ns", kept);
        runtime rt(ctx);
        rt.execute(prog);
    }
    // Compares the handles, so it asks for the very same object. Clearing the object at the end of
    // the render would already fail here, since me would be missing.
    EXPECT_EQ(kept->at("me"), kept);
    // This handle keeps the list alive while its items and the object that refers to it are
    // cleared below.
    const value list = kept->at("l");
    ASSERT_EQ(list->as_array().size(), 2u);
    EXPECT_EQ(list->as_array()[0], kept);
    EXPECT_EQ(list->as_array()[1], list);
    // the caller breaks the cycles it kept
    static_cast<value_array_t &>(*list).items.clear();
    // The object stores handles in entries and keeps a separate index, so both are emptied. As
    // long as the object still referred to itself or to the list, its count could not reach zero
    // when the test ends.
    static_cast<value_object_t &>(*kept).entries.clear();
    static_cast<value_object_t &>(*kept).index.clear();
}

// The first checks run into the default limits; the later ones lower a limit on their own context
// so that a short loop is enough. In the doubling row the parts limit is reached before the byte
// limit: the string starts as one part of 2 bytes and doubles in each pass, so after 20 passes it
// would have 1048576 parts but only 2097152 bytes.
TEST(JinjaRender, RenderLimits) {
    EXPECT_EQ(render("{{ range(2000000) }}"), "ERR:range() would produce more than 1000000 items");
    // 8 bytes times 10000000 is 80000000, above the limit of 67108864. Nothing is printed, so the
    // limit applies to the string operation itself and not to the output.
    EXPECT_EQ(render("{% set s = 'abcdefgh' * 10000000 %}"), "ERR:string result exceeds 67108864 bytes");
    // doubling a string by concatenation stops at the size limit
    EXPECT_EQ(render("{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"),
              "ERR:string result exceeds 1000000 parts");
    // repeating an empty string is empty at once, whatever the count
    EXPECT_EQ(render("[{{ '' * 9223372036854775807 }}]"), "[]");
    // a repeated one-part string stays one part
    EXPECT_EQ(render_value("{{ x * 3 }}", "{\"x\": \"ab\"}")->as_string().size(), 1u);
    lexer lex;
    // output accumulates over the whole render, nested loops included
    {
        // The whole render would print 100 * 10 * 10 = 10000 bytes. One pass of the outer loop
        // prints only 100, so the limit of 5000 can be reached only if the count carries on across
        // all the inner loops.
        auto    lexed = lex.tokenize("{% for i in range(100) %}{% for j in range(10) %}xxxxxxxxxx{% endfor %}{% endfor %}");
        program prog(lexed);
        context ctx(lexed.source);
        // Set before the run starts, and only on this context's limits.
        ctx.limits->max_output_bytes = 5000;
        runtime rt(ctx);
        try {
            rt.execute(prog);
            FAIL();
        } catch (const rethrown_exception & e) {
            // Searches for the message inside the text, because what() also carries the node and
            // its position.
            EXPECT_NE(std::string(e.what()).find("template output exceeds 5000 bytes"), std::string::npos);
        }
    }
    // loop iterations per render, also when nothing is printed
    {
        auto    lexed = lex.tokenize("{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}");
        program prog(lexed);
        context ctx(lexed.source);
        // Neither loop runs more than 1000 times in one go, so the limit of 5000 is passed only
        // when the iterations of all inner loops are added up.
        ctx.limits->max_loop_iters = 5000;
        runtime rt(ctx);
        try {
            rt.execute(prog);
            FAIL();
        } catch (const rethrown_exception & e) {
            EXPECT_NE(std::string(e.what()).find("template ran more than 5000 loop iterations"), std::string::npos);
        }
    }
    // deep evaluation (recursion through deeply nested blocks) fails cleanly instead of exhausting the stack
    {
        std::string body;
        // Wraps the recursive call in 120 if blocks, so that each macro call adds many evaluation
        // levels while counting as just one level of macro nesting.
        for (int i = 0; i < 120; ++i) {
            body += "{% if true %}";
        }
        // The innermost block recurses until n reaches 0, so the depth is set by the number passed
        // in the first call.
        body += "{% if n > 0 %}{{ r(n - 1) }}{% endif %}";
        for (int i = 0; i < 120; ++i) {
            body += "{% endif %}";
        }
        // r(127) makes 128 nested calls, which the macro nesting limit still allows, so the error
        // must come from the evaluation depth. With at least 121 if blocks per call, nine calls
        // already need 1089 levels, more than 1024.
        EXPECT_EQ(render("{% macro r(n) %}" + body + "{% endmacro %}{{ r(127) }}"),
                  "ERR:template evaluation is nested more than 1024 levels deep");
        // r(5) makes six nested calls, about 726 levels of if blocks, and stays under the limit.
        // The macro prints nothing, so only the ok after it remains.
        EXPECT_EQ(render("{% macro r(n) %}" + body + "{% endmacro %}{{ r(5) }}ok"), "ok");
    }
    // macro calls per render
    auto    lexed = lex.tokenize("{% macro m() %}{% endmacro %}{% for i in range(1000) %}{{ m() }}{% endfor %}");
    program prog(lexed);
    context ctx(lexed.source);
    // The 1000 calls follow one another instead of nesting, so the depth limit of 128 plays no
    // part and only a total per render can stop them.
    ctx.limits->max_macro_calls = 100;
    runtime rt(ctx);
    try {
        rt.execute(prog);
        FAIL();
    } catch (const rethrown_exception & e) {
        EXPECT_NE(std::string(e.what()).find("template made more than 100 macro calls"), std::string::npos);
    }
}

} // namespace
