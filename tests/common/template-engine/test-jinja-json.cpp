// JSON conversion: JSON documents to values (with input marks), values to JSON text (tojson),
// float text and ASCII escaping.
#include "base/json.h"
#include "template-engine/json-convert.h"
#include "template-engine/runtime.h"
#include "template-engine/value.h"

#include "jinja-test-util.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <cstdlib>
#include <unistd.h>

using namespace jinja;
using jinja_test::error_of;
using jinja_test::text_of;

// Checks the conversion between JSON documents and template values in both directions, along with
// the number and escape text the writer depends on. The helpers call builtin_tojson directly with
// hand-made arguments and, in most tests, no context; tests that need usage tracking or a size
// limit fill in func_args themselves. Reading is checked for kinds, member order, input marks and
// protected names, writing for exact text under each option. Both directions share a nesting limit
// of 128, tested with a value and a JSON text built to the same depth. Float text is compared with
// a fixed table and, if python3 can be run, with Python's repr.
static value tojson(std::vector<value> args) {
    func_args a;
    a.func_name = "tojson";
    a.args      = std::move(args);
    return builtin_tojson(a);
}

static std::string tj(std::vector<value> args) { return text_of(tojson(std::move(args))); }

// Wraps the integer 1 in the given number of arrays, from the inside out: 2 gives [[1]], 0 gives
// the bare integer.
static value nested_array(int levels) {
    value v = mk_int(1);
    for (int i = 0; i < levels; ++i) v = mk_array({ v });
    return v;
}

// The text twin of nested_array, without blanks, so it equals the writer's output for the same
// depth when the separators are "," and ":".
static std::string nested_json(int levels) {
    return std::string((size_t) levels, '[') + "1" + std::string((size_t) levels, ']');
}

TEST(JinjaJson, JsonToValues) {
    const common_json j = common_json::parse(R"({"a": [1, 2.5, "x", null, true], "b": {"k": "v"}})");
    const value v = value_from_json(j, true);
    ASSERT_EQ(v->kind, KIND_OBJECT);
    const auto & ent = v->as_object();
    ASSERT_EQ(ent.size(), 2u);
    EXPECT_EQ(text_of(ent[0].first), "a");
    EXPECT_FALSE(ent[0].first->as_string()[0].is_input); // keys are never marked
    const auto & items = ent[0].second->as_array();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0]->kind, KIND_INT);
    EXPECT_EQ(items[1]->kind, KIND_FLOAT);
    EXPECT_EQ(items[2]->kind, KIND_STRING);
    EXPECT_TRUE(items[2]->as_string()[0].is_input);
    EXPECT_EQ(items[3]->kind, KIND_NONE);
    EXPECT_EQ(items[4]->kind, KIND_BOOL);
    EXPECT_TRUE(ent[1].second->at("k")->as_string()[0].is_input);
    EXPECT_EQ(ent[1].second->get_builtins().count("tojson"), 1u); // plain objects keep built-ins

    const value unmarked = value_from_json(j, false);
    EXPECT_FALSE(unmarked->at("a")->at(2)->as_string()[0].is_input);

    // member order follows the document
    const value ordered = value_from_json(common_json::parse(R"({"z": 1, "a": 2, "m": 3})"));
    EXPECT_EQ(text_of(ordered), "{'z': 1, 'a': 2, 'm': 3}");

    // numbers: signed range as integers; unsigned beyond it keeps its magnitude as a float
    EXPECT_EQ(value_from_json(common_json::parse("-9223372036854775808"))->as_int(),
              std::numeric_limits<int64_t>::min());
    EXPECT_EQ(value_from_json(common_json::parse("9223372036854775807"))->as_int(),
              std::numeric_limits<int64_t>::max());
    // The largest unsigned 64-bit number does not fit int64_t, and a plain cast would turn it into
    // -1. As a double it rounds to 2^64, and the literal in the check rounds the same way, so the
    // equality is exact.
    const value big = value_from_json(common_json::parse("18446744073709551615"));
    EXPECT_EQ(big->kind, KIND_FLOAT);
    EXPECT_EQ(big->as_float(), 18446744073709551615.0);

    // No document parses to this type, so the value is built directly to reach the error for
    // unknown types.
    EXPECT_EQ(error_of([] { value_from_json(common_json(nlohmann::ordered_json::value_t::discarded)); }),
              "Unsupported JSON value type");
}

TEST(JinjaJson, NestingLimitsBothWays) {
    // Only the arrays count, not the integer inside: 128 brackets pass and 129 fail. The same
    // boundary holds for writing below, though the message differs.
    EXPECT_NO_THROW(value_from_json(common_json::parse(nested_json(128))));
    try {
        value_from_json(common_json::parse(nested_json(129)));
        FAIL() << "no error";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "JSON is nested more than 128 levels deep");
    }
    EXPECT_EQ(value_to_json(nested_array(128), -1, ",", ":"), nested_json(128));
    EXPECT_EQ(error_of([] { value_to_json(nested_array(129)); }), "value is nested more than 128 levels deep");

    // An array that contains itself has no finite text, so the depth limit is what ends the walk.
    auto self = std::make_shared<value_array_t>();
    self->push_back(self);
    EXPECT_EQ(error_of([&] { value_to_json(self); }), "value is nested more than 128 levels deep");
    // The array owns a shared pointer to itself, so its count would never reach zero. Emptying it
    // breaks the cycle and lets it be freed.
    self->items.clear();
}

TEST(JinjaJson, GlobalFromJson) {
    context ctx("");
    EXPECT_EQ(error_of([&] { global_from_json(ctx, common_json::parse("[1]"), false); }),
              "global_from_json: input JSON value must be an object");
    EXPECT_EQ(error_of([&] { global_from_json(ctx, common_json(), false); }),
              "global_from_json: input JSON value must be an object");

    global_from_json(ctx, common_json::parse(R"({"messages": [{"content": "hi"}], "flag": true})"), true);
    const value msgs = ctx.variables->get(mk_string("messages"));
    // A lookup of an absent name gives a null pointer, as the raise_exception check below shows,
    // so the test must stop here before msgs is dereferenced.
    ASSERT_TRUE(msgs);
    EXPECT_TRUE(msgs->at(0)->at("content")->as_string()[0].is_input);
    EXPECT_TRUE(ctx.variables->get(mk_string("flag"))->as_bool());

    // data cannot rebind the constants nor hide the global built-ins
    global_from_json(ctx, common_json::parse(R"({"none": 5, "True": false, "raise_exception": "x", "ok": 1})"), false);
    // Protected names are skipped without an error, and the members after them are still
    // installed: "ok" comes last and arrives. The skipped raise_exception gets no entry at all,
    // which leaves the built-in of that name visible.
    EXPECT_EQ(ctx.variables->get(mk_string("none"))->kind, KIND_NONE);
    EXPECT_TRUE(ctx.variables->get(mk_string("True"))->as_bool());
    EXPECT_EQ(ctx.variables->get(mk_string("raise_exception")), nullptr);
    EXPECT_EQ(ctx.variables->get(mk_string("ok"))->as_int(), 1);

    // members before a failing one stay installed
    context ctx2("");
    // Members are installed one by one in document order. "a" is already in place when "b", nested
    // 200 levels deep, goes over the limit, and nothing is rolled back.
    EXPECT_THROW(global_from_json(ctx2, common_json::parse("{\"a\": 1, \"b\": " + nested_json(200) + "}"), false),
                 std::invalid_argument);
    EXPECT_EQ(ctx2.variables->get(mk_string("a"))->as_int(), 1);
}

TEST(JinjaJson, WriterTable) {
    // "b" goes in before "a" so that sort_keys makes a visible difference. Many rows share this
    // object, and rows after the sorted one expect "b" first again, so sorting must not reorder
    // the object itself.
    auto obj = mk_object();
    obj->insert("b", mk_int(1));
    obj->insert("a", mk_array({ mk_int(1), mk_int(2) }));
    // Keys that are not strings are written as their template text, so the result has "False" and
    // "None", not JSON's false and null. Sorting goes by that text: "1", "2.5", "False", "None".
    auto keys = mk_object();
    keys->insert(mk_int(1), mk_string("i"));
    keys->insert(mk_bool(true == false), mk_string("b")); // False
    keys->insert(mk_none(), mk_string("n"));
    keys->insert(mk_float(2.5), mk_string("f"));
    auto marked = mk_string(string_parts{ { true, "in" }, { false, "put" } });

    struct row {
        std::vector<value> args;
        std::string        want;
    };
    const std::vector<row> rows = {
        { { obj }, R"({"b": 1, "a": [1, 2]})" },
        { { obj, mk_kwarg("sort_keys", mk_bool(true)) }, R"({"a": [1, 2], "b": 1})" },
        { { obj, mk_kwarg("indent", mk_int(2)) }, "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}" },
        { { obj, mk_kwarg("indent", mk_int(0)) }, "{\n\"b\": 1,\n\"a\": [\n1,\n2\n]\n}" },
        { { obj, mk_kwarg("indent", mk_int(-1)) }, R"({"b": 1, "a": [1, 2]})" },
        { { obj, mk_kwarg("indent", mk_float(2.0)) }, R"({"b": 1, "a": [1, 2]})" },
        { { obj, mk_kwarg("indent", mk_string("2")) }, R"({"b": 1, "a": [1, 2]})" },
        { { obj, mk_kwarg("separators", mk_array({ mk_string(","), mk_string(":") })) }, R"({"b":1,"a":[1,2]})" },
        { { obj, mk_kwarg("separators", mk_tuple({ mk_string(";") })) }, R"({"b": 1;"a": [1;2]})" },
        { { obj, mk_kwarg("separators", mk_string(",")) }, R"({"b": 1, "a": [1, 2]})" },
        // positional options: ensure_ascii, indent, separators, sort_keys
        { { obj, mk_bool(false), mk_none(), mk_array({ mk_string(","), mk_string(":") }), mk_bool(true) },
          R"({"a":[1,2],"b":1})" },
        { { mk_array({ mk_int(1), mk_array({ mk_int(2) }) }), mk_none(), mk_int(2), mk_array({ mk_string(",") }) },
          "[\n  1,\n  [\n    2\n  ]\n]" },
        { { mk_array() , mk_kwarg("indent", mk_int(4)) }, "[]" },
        { { mk_object(), mk_kwarg("indent", mk_int(4)) }, "{}" },
        { { mk_tuple({ mk_int(1) }) }, "[1]" },
        { { mk_string("\xC3\xA9") }, "\"\xC3\xA9\"" },
        { { mk_string("\xC3\xA9"), mk_kwarg("ensure_ascii", mk_bool(true)) }, R"("\u00e9")" },
        { { mk_string("\xF0\x9F\x98\x80"), mk_kwarg("ensure_ascii", mk_bool(true)) }, R"("\ud83d\ude00")" },
        { { mk_string("a\xFFz"), mk_kwarg("ensure_ascii", mk_bool(true)) }, R"("a\ufffdz")" },
        { { mk_string("\xE2\x82"), mk_kwarg("ensure_ascii", mk_bool(true)) }, R"("\ufffd\ufffd")" },
        { { mk_string("\t\n\"\\\x01\x7F\b\f\r") }, "\"\\t\\n\\\"\\\\\\u0001\x7F\\b\\f\\r\"" },
        { { mk_array({ mk_none(), mk_undefined(), mk_func("f", nullptr), mk_kwarg("k", mk_int(1)) }) },
          "[null, null, null, null]" },
        { { mk_float(1.0) }, "1.0" },
        { { mk_float(1e100) }, "1e+100" },
        { { mk_float(NAN) }, "NaN" },
        { { mk_float(-INFINITY) }, "-Infinity" },
        { { mk_int(-7) }, "-7" },
        { { mk_bool(true) }, "true" },
        { { keys }, R"({"1": "i", "False": "b", "None": "n", "2.5": "f"})" },
        { { keys, mk_kwarg("sort_keys", mk_bool(true)) }, R"({"1": "i", "2.5": "f", "False": "b", "None": "n"})" },
        { { mk_undefined() }, "null" },
        { { marked }, "\"input\"" },
        { { obj, mk_kwarg("unknown", mk_int(1)) }, R"({"b": 1, "a": [1, 2]})" },
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // The row number is the only label a failing row has, so inserting a row shifts the
        // numbers after it.
        EXPECT_EQ(tj(rows[i].args), rows[i].want) << "row " << i;
    }
    // the result is never input-marked
    const value r = tojson({ marked });
    // Two parts went in, one of them marked; they come back joined into a single part without the
    // mark.
    ASSERT_EQ(r->as_string().size(), 1u);
    EXPECT_FALSE(r->as_string()[0].is_input);
    // no trailing blanks on indented lines
    EXPECT_EQ(tj({ obj, mk_kwarg("indent", mk_int(2)) }).find(" \n"), std::string::npos);

    // The limit of five is the value plus its four options: ensure_ascii, indent, separators and
    // sort_keys.
    EXPECT_EQ(error_of([] { tojson({}); }), "Function 'tojson' expected between 1 and 5 arguments, got 0");
    EXPECT_EQ(error_of([] { tojson({ mk_int(1), mk_none(), mk_none(), mk_none(), mk_none(), mk_none() }); }),
              "Function 'tojson' expected between 1 and 5 arguments, got 6");
}

TEST(JinjaJson, TojsonMarksDeepUnderUsageTracking) {
    context ctx("");
    ctx.usage_tracking = true;
    // A separate pointer to the nested integer is kept, so the mark can be checked on the very
    // object that was serialised. Capability detection relies on this depth: a template that
    // passes arguments through tojson names none of their members.
    auto inner = mk_int(1);
    func_args a;
    a.func_name = "tojson";
    a.ctx       = &ctx;
    a.args      = { mk_array({ inner }) };
    builtin_tojson(a);
    EXPECT_TRUE(inner->used);
    // The marking pass has to respect the nesting limit too, and reports it with the writer's
    // message.
    a.args = { nested_array(129) };
    EXPECT_EQ(error_of([&] { builtin_tojson(a); }), "value is nested more than 128 levels deep");
}

TEST(JinjaJson, EscapeNonAsciiOnlyInsideStrings) {
    // The backslash before the inner quote keeps the string open, so the second accented letter is
    // escaped like the first. The letters before the opening and after the closing quote stay as
    // raw bytes.
    EXPECT_EQ(escape_non_ascii("\xC3\xA9 \"\xC3\xA9\\\"\xC3\xA9\" \xC3\xA9"), "\xC3\xA9 \"\\u00e9\\\"\\u00e9\" \xC3\xA9");
    EXPECT_EQ(escape_non_ascii("\"\xE4\xB8\xAD\""), "\"\\u4e2d\"");
}

TEST(JinjaJson, FloatTextTable) {
    // The text is the shortest that reads back as the same double, and it shows a fraction or an
    // exponent so that it cannot pass for an integer. Exponents begin at 1e16 and below 0.0001,
    // with at least two digits. The literal 9007199254740993.0 is 2^53 + 1, which a double cannot
    // hold, so it is already ...992 before it is formatted.
    const std::vector<std::pair<double, std::string>> rows = {
        { 0.1, "0.1" },
        { 1.0 / 3.0, "0.3333333333333333" },
        { 0.1 + 0.2, "0.30000000000000004" },
        { 2.0, "2.0" },
        { 1e15, "1000000000000000.0" },
        { 1e16, "1e+16" },
        { 1e-5, "1e-05" },
        { 1.5e-7, "1.5e-07" },
        { 0.0001, "0.0001" },
        { 0.001, "0.001" },
        { 0.5, "0.5" },
        { 123.45, "123.45" },
        { 100.0, "100.0" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { 5e-324, "5e-324" },
        { 1.7976931348623157e308, "1.7976931348623157e+308" },
        { 2.2250738585072014e-308, "2.2250738585072014e-308" },
        { 9007199254740993.0, "9007199254740992.0" },
        { -1.5, "-1.5" },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(float_repr(r.first), r.second) << r.second;
    }
    EXPECT_EQ(float_repr(NAN), "nan");
    EXPECT_EQ(float_repr(INFINITY), "inf");
    EXPECT_EQ(float_repr(-INFINITY), "-inf");
    // The two functions differ on values that are not finite: float_repr follows Python's repr,
    // json_float_text uses the names that Python's json module writes.
    EXPECT_EQ(json_float_text(NAN), "NaN");
    EXPECT_EQ(json_float_text(INFINITY), "Infinity");
    EXPECT_EQ(json_float_text(0.25), "0.25");
}

// float_repr must agree with Python's repr() on a large seeded sample of doubles.
TEST(JinjaJson, FloatReprMatchesPython) {
    if (std::system("python3 -c 'pass' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 not available";
    }
    // The seed is fixed, so a reported index leads to the same double on the next run with the
    // same standard library.
    std::mt19937_64              rng(12345);
    std::vector<double>          values;
    const size_t                 N = 100000;
    values.reserve(N);
    std::uniform_int_distribution<int> pick(0, 3);
    // Counts accepted values, not draws: random bit patterns can be NaN or infinite, and those are
    // dropped at the end of the loop.
    while (values.size() < N) {
        double d = 0;
        switch (pick(rng)) {
            case 0: { // any finite bit pattern: every exponent, subnormals included
                uint64_t bits = rng();
                std::memcpy(&d, &bits, sizeof(d));
                break;
            }
            case 1: d = std::uniform_real_distribution<double>(-1.0, 1.0)(rng); break;
            // The subtraction is unsigned and wraps for remainders below 1000000; the cast to
            // int64_t turns that back into a negative number. A remainder of 0 gives -1000000.
            // Dividing by 10^0 to 10^11 then yields short decimals of both signs.
            case 2: d = (double) (int64_t) (rng() % 2000001 - 1000000) / std::pow(10.0, (double) (rng() % 12)); break;
            default: { // powers of two and their neighbours
                // Doubles lie half as far apart just below a power of two as just above it, which
                // makes these the hard cases for finding the shortest digits. Half of the draws
                // step down to the lower neighbour.
                d = std::ldexp(1.0, (int) (rng() % 2000) - 1000);
                if (rng() & 1) d = std::nextafter(d, 0.0);
                break;
            }
        }
        if (std::isfinite(d)) values.push_back(d);
    }
    // mkstemp writes the chosen name over the X characters, so both paths must be writable arrays
    // and not pointers to literals.
    char in_path[]  = "/tmp/tarn-float-in-XXXXXX";
    char out_path[] = "/tmp/tarn-float-out-XXXXXX";
    const int fd_in  = mkstemp(in_path);
    const int fd_out = mkstemp(out_path);
    ASSERT_GE(fd_in, 0);
    ASSERT_GE(fd_out, 0);
    // Only the path is needed from here on, since the shell opens the file again through its
    // redirection.
    close(fd_out);
    {
        FILE * f = fdopen(fd_in, "w");
        for (double d : values) {
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof(bits));
            // The bits go out as 16 hex digits, highest first, so no decimal conversion can blur
            // the comparison.
            fprintf(f, "%016" PRIx64 "\n", bits);
        }
        // Flushes the buffer and also closes fd_in, which the stream took over. Without it Python
        // could read an incomplete file.
        fclose(f);
    }
    // The script reverses the bytes because '<d' expects the lowest first: 3ff0000000000000
    // becomes 00 ... f0 3f, which unpacks to 1.0. It prints one repr per input line, so line i
    // belongs to values[i].
    const std::string cmd = std::string("python3 -c \"import sys,struct\n"
                                        "for l in sys.stdin:\n"
                                        "    print(repr(struct.unpack('<d', bytes.fromhex(l.strip())[::-1])[0]))\" < ") +
                            in_path + " > " + out_path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream expected(out_path);
    std::string   line;
    size_t        i = 0, mismatches = 0;
    while (std::getline(expected, line) && i < values.size()) {
        const std::string got = float_repr(values[i]);
        // The count rises for every difference, but only the first ten are reported, which keeps a
        // broad failure readable.
        if (got != line && ++mismatches <= 10) {
            ADD_FAILURE() << "value " << i << ": got " << got << " want " << line;
        }
        ++i;
    }
    // The loop ends early if Python printed too few lines; without this check the missing values
    // would pass unnoticed.
    EXPECT_EQ(i, values.size());
    EXPECT_EQ(mismatches, 0u);
    std::remove(in_path);
    std::remove(out_path);
}

TEST(JinjaJson, ReprOfQuotedStringsUsesJson) {
    // A string that contains a single quote is shown in JSON form, with double quotes and JSON
    // escapes, so the tab in the next case comes out as \t. Other strings get plain single quotes.
    EXPECT_EQ(value_repr(mk_string("it's")), "\"it's\"");
    EXPECT_EQ(value_repr(mk_string("a\tb'")), "\"a\\tb'\"");
    EXPECT_EQ(value_repr(mk_string("plain")), "'plain'");
}

TEST(JinjaJson, JsonKeyHelpers) {
    const common_json j = common_json::parse(R"({"a": [1], "s": "x", "n": 1})");
    EXPECT_TRUE(json_key_is_array(j, "a"));
    EXPECT_FALSE(json_key_is_array(j, "s"));
    EXPECT_TRUE(json_key_is_string(j, "s"));
    EXPECT_FALSE(json_key_is_string(j, "n"));
    // A missing key, or a document that is not an object, answers false instead of throwing, so
    // callers need no check beforehand.
    EXPECT_FALSE(json_key_is_string(j, "missing"));
    EXPECT_FALSE(json_key_is_array(common_json::parse("[1]"), "a"));
}

TEST(JinjaJson, CommonJsonWrapper) {
    EXPECT_THROW(common_json::parse("{\"a\": 1,}"), common_json_error);
    EXPECT_THROW(common_json::parse("{\"a\": 1} // comment"), common_json_error);
    const common_json doc = common_json::parse(R"({"b": 1, "a": 2})");
    // Keys keep the order of the document, and the text is compact, unlike the default of tojson,
    // which puts a blank after each separator.
    EXPECT_EQ(doc.dump(), R"({"b":1,"a":2})");
    const common_json built = common_json::object_from_pairs(
        {{"z", 1}, {"y", "s"}, {"x", doc}, {"w", nullptr}, {"v", common_json::from_init({{"k", true}})}});
    EXPECT_EQ(built.dump(), R"({"z":1,"y":"s","x":{"b":1,"a":2},"w":null,"v":{"k":true}})");
    EXPECT_EQ(common_json::array_from_values({1, 2.5, "x"}).dump(), R"([1,2.5,"x"])");
    // A null pointer becomes JSON null; making a std::string from it would be undefined behaviour.
    EXPECT_EQ(common_json_init::from_c_string(nullptr).kind, common_json_init::KIND_NULL);
}

TEST(JinjaJson, TojsonOutputIsBoundedByTheRenderLimit) {
    context ctx("");
    ctx.limits->max_string_bytes = 1000;
    func_args a;
    a.func_name = "tojson";
    a.ctx       = &ctx;
    // At depth two this indent asks for four billion blanks on a single line, so the limit has to
    // apply to indentation as well as to content.
    a.args      = { mk_array({ mk_array({ mk_int(1) }) }), mk_kwarg("indent", mk_int(2000000000)) };
    EXPECT_EQ(error_of([&] { builtin_tojson(a); }), "string result exceeds 1000 bytes");
    // 997 letters, two quotes and two brackets make 1001 bytes, one over the limit. The 900-letter
    // case below comes to 904 by the same sum and passes.
    a.args = { mk_array({ mk_string(std::string(997, 'x')) }) };
    EXPECT_EQ(error_of([&] { builtin_tojson(a); }), "string result exceeds 1000 bytes");
    a.args = { mk_array({ mk_string(std::string(900, 'x')) }) };
    EXPECT_EQ(string_parts_length(builtin_tojson(a)->as_string()), 904u);
}
