// Built-in lookup, filter dispatch, the globals and the tests, called directly and from templates.
#include "base/json.h"
#include "template-engine/builtins.h"
#include "template-engine/json-convert.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"

#include "jinja-test-util.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using namespace jinja;
using jinja_test::error_of;
using jinja_test::render;

namespace {

// Calls a built-in by its registered name without a template. An unknown name throws
// std::out_of_range from at(). The context stays null unless the caller passes one, which
// strftime_now needs for its time.
value call_global(const std::string & name, std::vector<value> args, context * ctx = nullptr) {
    func_args fa;
    fa.func_name = name;
    fa.ctx       = ctx;
    fa.args      = std::move(args);
    return global_builtins().at(name)(fa);
}

// The exact count makes adding or removing a global fail here until the number is updated. Tests
// live in the same map as functions, under the prefix "test_is_".
TEST(JinjaBuiltins, GlobalsTable) {
    const auto & g = global_builtins();
    EXPECT_EQ(g.size(), 38u);
    for (const char * name : { "raise_exception", "dict", "namespace", "strftime_now", "range", "tojson",
                               "test_is_in", "test_is_sameas", "test_is_filter", "test_is_equalto" }) {
        EXPECT_TRUE(g.count(name)) << name;
    }
    // These two names are deliberately checked as absent; the row "'le' is test" in TestTable
    // expects False for the same reason.
    EXPECT_FALSE(g.count("test_is_le"));
    EXPECT_FALSE(g.count("test_is_lessequal"));
}

// A row pairs a template with its whole output. Rows whose template fails expect the error text
// behind "ERR:".
struct test_case {
    const char * tmpl;
    const char * expected;
};

// Several expressions in one template print without separators, so "TrueFalse" is read from left
// to right. The tested value counts as the first argument, which is why "x is eq(1, 2)" reports 3
// arguments. Some rows pin surprising results: 256 is the same as 256 but 257 is not the same as
// 257, and 1 equals '1' while 1.0 does not.
TEST(JinjaBuiltins, TestTable) {
    const test_case cases[] = {
        { "{{ 3 is odd }}{{ -3 is odd }}{{ 4 is even }}", "TrueTrueTrue" },
        { "{{ true is true }}{{ 1 is true }}{{ none is false }}{{ 0 is false }}{{ false is false }}",
          "TrueFalseFalseFalseTrue" },
        { "{{ 6 is divisibleby(3) }}{{ 7 is divisibleby(-1) }}{{ -6 is divisibleby(4) }}", "TrueTrueFalse" },
        { "{{ 7 is divisibleby(0) }}", "ERR:divisibleby: division by zero" },
        { "{{ 6 is divisibleby(1.5) }}",
          "ERR:Function '' expected value of type class std::shared_ptr<struct jinja::value_int_t>, got Float" },
        { "{{ '3' is odd }}",
          "ERR:Function '' expected value of type class std::shared_ptr<struct jinja::value_int_t>, got String" },
        { "{{ 'abc' is lower }}{{ 'aBc' is lower }}{{ '123' is lower }}{{ '123' is upper }}{{ '' is upper }}"
          "{{ 'ABC' is upper }}",
          "TrueFalseTrueTrueTrueTrue" },
        { "{{ 5 is lower }}",
          "ERR:Function '' expected value of type class std::shared_ptr<struct jinja::value_string_t>, got Integer" },
        { "{{ none is defined }}{{ nothing is defined }}{{ nothing is undefined }}", "TrueFalseTrue" },
        { "{{ 1 is number }}{{ true is number }}{{ 1 is integer }}{{ true is integer }}{{ 1.5 is integer }}"
          "{{ 1.5 is float }}{{ true is boolean }}",
          "TrueFalseTrueFalseFalseTrueTrue" },
        { "{{ 'abc' is iterable }}{{ [] is sequence }}{{ {} is iterable }}{{ nothing is sequence }}"
          "{{ 5 is iterable }}{{ none is sequence }}",
          "TrueTrueTrueTrueFalseFalse" },
        { "{{ {} is mapping }}{{ [] is mapping }}{{ 'x' is string }}{{ range is callable }}{{ 1 is callable }}",
          "TrueFalseTrueTrueFalse" },
        { "{{ 256 is sameas(256) }}{{ 257 is sameas(257) }}{{ none is sameas(none) }}{{ true is sameas(true) }}"
          "{{ [1] is sameas([1]) }}",
          "TrueFalseTrueTrueFalse" },
        { "{% set x = 1000 %}{{ x is sameas(x) }}{% set y = [1] %}{{ y is sameas(y) }}", "FalseTrue" },
        { "{{ 'odd' is test }}{{ 'le' is test }}", "TrueFalse" },
        { "{{ 1 is eq(1.0) }}{{ 1 is eq('1') }}{{ 1.0 is eq('1') }}{{ [1] is eq([1]) }}{{ none is ne(none) }}",
          "TrueTrueFalseFalseFalse" },
        { "{{ 2 is gt 1 }}{{ 2 is greaterthan(3) }}{{ 1 is lt 2 }}{{ 1 is lessthan 1 }}{{ 2 is ge 2 }}", "TrueFalseTrueFalseTrue" },
        { "{{ true is ge(false) }}", "ERR:Unsupported comparison operator for bool type" },
        { "{{ x is eq(1, 2) }}", "ERR:Function '' expected between 2 and 2 arguments, got 3" },
        { "{{ test_is_in('ab', 'cab') }}{{ test_is_in('', 'x') }}{{ test_is_in('a', {'a': 1}) }}"
          "{{ test_is_in(1, nothing) }}",
          "TrueTrueTrueFalse" },
        { "{{ test_is_in([1], {'a': 1}) }}", "ERR:Object key of unhashable type: Array" },
        { "{{ x is filter }}", "ERR:NotImplemented: filter test not implemented" },
        { "{{ x is not odd }}", "ERR:Function '' expected value of type class std::shared_ptr<struct jinja::value_int_t>, got Undefined (hint: 'x')" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(render(c.tmpl), c.expected);
    }
}

TEST(JinjaBuiltins, FilterDispatch) {
    // aliases are resolved before lookup and name the resolved built-in in errors
    EXPECT_EQ(render("{{ 42 | count }}"), "ERR:Unknown (built-in) filter 'length' for type Integer");
    // The message names "escape", not the "e" written in the template, because the alias has
    // already been replaced when the lookup fails.
    EXPECT_EQ(render("{{ 42 | e }}"), "ERR:Unknown (built-in) filter 'escape' for type Integer");
    EXPECT_EQ(render("{{ nothing | d('y') }}"), "y");
    // text filters coerce non-strings (the coerced input carries no input mark); undefined is never coerced
    EXPECT_EQ(render("{{ 42 | bogus }}"), "ERR:Unknown (built-in) filter 'bogus' for type Integer");
    EXPECT_EQ(render("{{ [1] | bogus }}"), "ERR:Unknown (built-in) filter 'bogus' for type Array");
    // The hint holds the name of the missing variable, which the undefined value carries along
    // into the error.
    EXPECT_EQ(render("{{ nothing | bogus }}"), "ERR:Unknown (built-in) filter 'bogus' for type Undefined (hint: 'nothing')");
    // Gives the same text as the "count" alias above, so the alias and the full name take the same
    // path.
    EXPECT_EQ(render("{{ 42 | length }}"), "ERR:Unknown (built-in) filter 'length' for type Integer");
    // filters with arguments receive the input first
    EXPECT_EQ(render("{{ {'b': 1, 'a': 2} | tojson(sort_keys=true) }}"), "{\"a\": 2, \"b\": 1}");
    EXPECT_EQ(render("{{ x | f(1) }}"), "ERR:Unknown (built-in) filter 'f' for type Undefined (hint: 'x')");
    // Parentheses around the name make no difference. The body of the block is the input, and it
    // is a String even when empty.
    EXPECT_EQ(render("{% filter (f) %}{% endfilter %}"), "ERR:Unknown (built-in) filter 'f' for type String");
    // Something that is neither a name nor a call is rejected by its form, before any lookup by
    // type.
    EXPECT_EQ(render("{% filter 1 %}{% endfilter %}"), "ERR:Invalid filter expression");
    // A filter with arguments must have a plain name as its callee; the member access a.b is
    // refused without being evaluated as a filter.
    EXPECT_EQ(render("{{ x | (a.b)(1) }}"), "ERR:Filter callee must be an identifier");
}

TEST(JinjaBuiltins, Lookup) {
    context ctx("");
    value   arr = mk_array();
    // An unknown name yields an empty value instead of an exception, so callers of try_builtin
    // must test the result before using it.
    EXPECT_FALSE(try_builtin(ctx, "no_such_builtin", arr));
    value f = try_builtin(ctx, "tojson", arr);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, KIND_FUNC);
    // Compares addresses: the function is bound to the very array passed in, not to an equal copy.
    EXPECT_EQ(static_cast<value_func_t &>(*f).bound.get(), arr.get());
    EXPECT_EQ(static_cast<value_func_t &>(*f).name, "tojson");
    // Has to be checked before tracking is turned on below, since the same array is marked from
    // then on.
    EXPECT_FALSE(arr->used);

    ctx.usage_tracking = true;
    // The result is ignored on purpose: with tracking on, even a failed lookup marks the value as
    // used and records the requested name in ops.
    try_builtin(ctx, "no_such_builtin", arr);
    EXPECT_TRUE(arr->used);
    EXPECT_TRUE(arr->ops.count("no_such_builtin"));

    // The last argument chooses what a miss does: true returns an undefined value with the name as
    // its hint, false throws, as the check further down shows.
    value u = builtin_or_undefined(ctx, "nope", arr, true);
    EXPECT_TRUE(u->is_undefined());
    EXPECT_EQ(u->type_name(), "Undefined (hint: 'nope')");
    EXPECT_EQ(error_of([&] { builtin_or_undefined(ctx, "nope", arr, false); }),
              "Unknown (built-in) filter 'nope' for type Array");
    // A function as input is an error in itself, unlike an unknown name on an array, which gives
    // an empty result.
    EXPECT_EQ(error_of([&] { try_builtin(ctx, "x", mk_func("f", nullptr)); }), "Function has no builtins");

    // namespace objects expose no built-ins, dict objects do
    value ns = call_global("namespace", { mk_kwarg("tojson", mk_int(1)) });
    // The object has an entry called "tojson", yet the lookup finds nothing: it does not consult
    // entries, and a namespace offers no built-ins. The dict with the same entry still finds the
    // built-in.
    EXPECT_FALSE(try_builtin(ctx, "tojson", ns));
    value d = call_global("dict", { mk_kwarg("tojson", mk_int(1)) });
    EXPECT_TRUE(try_builtin(ctx, "tojson", d));
}

TEST(JinjaBuiltins, Default) {
    // Calls builtin_default directly, with the input as the first argument and no context set.
    auto call = [](std::vector<value> args) {
        func_args fa;
        fa.func_name = "default";
        fa.args      = std::move(args);
        return builtin_default(fa);
    };
    value y = mk_string("y");
    value e = mk_string("");
    value z = mk_int(0);
    // Comparing pointers shows that one of the passed values itself is returned, so no copy is
    // made on the way.
    EXPECT_EQ(call({ mk_undefined("x"), y }).get(), y.get());
    EXPECT_EQ(call({ mk_none(), y }).get(), y.get());
    // An empty string is kept, and so is 0 below: without the third argument the default replaces
    // just undefined and none.
    EXPECT_EQ(call({ e, y }).get(), e.get());
    EXPECT_EQ(call({ z, y }).get(), z.get());
    // A true third argument extends the replacement to values that count as false. It works by
    // position here and under the keyword "boolean" in the next check.
    EXPECT_EQ(call({ e, y, mk_bool(true) }).get(), y.get());
    EXPECT_EQ(call({ z, y, mk_kwarg("boolean", mk_bool(true)) }).get(), y.get());
    // The input is counted too, so omitting the default leaves one argument where at least two are
    // required.
    EXPECT_EQ(error_of([&] { call({ z }); }), "Function 'default' expected between 2 and 3 arguments, got 1");
}

TEST(JinjaBuiltins, Globals) {
    // dict and namespace keep argument order; keyword arguments apply after the first argument
    EXPECT_EQ(render("{{ dict(b=1, a=2) | tojson }}|{{ dict() | tojson }}|{{ dict([]) | tojson }}"),
              "{\"b\": 1, \"a\": 2}|{}|{}");
    EXPECT_EQ(render("{{ dict(1) }}"),
              "ERR:namespace/dict() arguments must be kwargs, dict and/or iterable of tuples, not Integer");
    // The outer list is accepted as an iterable, but its item has three elements and cannot form a
    // key and value pair.
    EXPECT_EQ(render("{{ dict([[1, 2, 3]]) }}"),
              "ERR:namespace/dict() iterable argument must consist of tuples, not Array");
    // range bounds
    EXPECT_EQ(render("{{ range(1, 2, 3, 4) }}"), "ERR:Function 'range' expected between 1 and 3 arguments, got 4");
    // Items print without separators: "-3-2-1" is -3, -2, -1 and "0-1-2" is 0, -1, -2. A stop
    // below the start with a positive step gives no items, hence the empty part before the first
    // bar.
    EXPECT_EQ(render("{{ range(-2) }}|{{ range(-3, 0) }}|{{ range(0, -3, -1) }}"), "|-3-2-1|0-1-2");
    // The stop is the largest signed 64-bit integer, so the range has one item right below that
    // limit and must not overflow while stepping past it.
    EXPECT_EQ(render("{{ range(9223372036854775806, 9223372036854775807) }}"), "9223372036854775806");
    // The lowest 64-bit integer is written as a subtraction because its digits without the sign do
    // not fit the type. The span exceeds the signed range as well, so the item count must be
    // judged without wrapping round to a small or negative number.
    EXPECT_EQ(render("{{ range(-9223372036854775807 - 1, 9223372036854775807) }}"),
              "ERR:range() would produce more than 1000000 items");
    // strftime_now formats the context's creation time
    context ctx("");
    value   year = call_global("strftime_now", { mk_string("%Y") }, &ctx);
    // The expected year comes from the context's own time and not from a second clock reading, so
    // the test also holds when the year changes while it runs. tm_year counts from 1900.
    std::time_t t = (std::time_t) ctx.creation_time;
    std::tm     tm{};
    localtime_r(&t, &tm);
    EXPECT_EQ(string_parts_text(year->as_string()), std::to_string(1900 + tm.tm_year));
    // Plain letters in a format stand for themselves, so the output would be 200 characters long;
    // strftime reports a result that does not fit its buffer as 0.
    EXPECT_EQ(error_of([&] { call_global("strftime_now", { mk_string(std::string(200, 'x')) }, &ctx); }),
              "strftime_now: failed to format time");
    // raise_exception concatenates the message parts
    EXPECT_EQ(error_of([&] { call_global("raise_exception", { mk_string("bad") }); }), "Jinja Exception: bad");
    // every global, tests included, can be called as a function
    EXPECT_EQ(render("{{ test_is_odd(3) }}{{ (range)(2) }}"), "True01");
}

} // namespace
