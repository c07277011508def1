// Template values: numeric views, printing, equality, hashing, object keys, indexing,
// comparison and usage marks.
#include "template-engine/json-convert.h"
#include "template-engine/value.h"

#include "jinja-test-util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace jinja;
using jinja_test::error_of;
using jinja_test::text_of;

// Hashes through the functor used for object keys, so the checks cover what a lookup would use.
static uint64_t H(const value & v) { return value_key_hash()(v); }

static const int64_t I64_MAX = std::numeric_limits<int64_t>::max();
static const int64_t I64_MIN = std::numeric_limits<int64_t>::min();
static const double  INF     = std::numeric_limits<double>::infinity();
static const double  NaN     = std::numeric_limits<double>::quiet_NaN();

// Each number keeps a view of itself as the other type. An integer with no exact double, such as
// 2^53 + 1, gets an infinity of its own sign instead of a rounded value that could equal a
// neighbour. I64_MAX is viewed as 2^63, which value_to_int64 maps back to I64_MAX.
TEST(JinjaValue, NumericViews) {
    const int64_t p53 = (int64_t) 1 << 53;
    EXPECT_EQ(value_int_t(p53).val_flt, 9007199254740992.0);
    EXPECT_EQ(value_int_t(p53 + 1).val_flt, INF);
    EXPECT_EQ(value_int_t(-(p53 + 1)).val_flt, -INF);
    EXPECT_EQ(value_int_t(I64_MAX).val_flt, 9223372036854775808.0);
    // Finite floats out of range clamp to the nearest limit, while NaN and both infinities become
    // 0. In-range values are cut towards zero, so -2.9 gives -2.
    EXPECT_EQ(value_float_t(1e300).val_int, I64_MAX);
    EXPECT_EQ(value_float_t(-1e300).val_int, I64_MIN);
    EXPECT_EQ(value_float_t(NaN).val_int, 0);
    EXPECT_EQ(value_float_t(INF).val_int, 0);
    EXPECT_EQ(value_float_t(-INF).val_int, 0);
    EXPECT_EQ(value_float_t(-2.9).val_int, -2);
    EXPECT_EQ(value_to_int64(NaN), 0);
    // 2^63 is one more than I64_MAX, and a plain cast of it would be undefined in C++, so it has
    // to clamp. -2^63 is exactly I64_MIN and needs no clamping.
    EXPECT_EQ(value_to_int64(9223372036854775808.0), I64_MAX);
    EXPECT_EQ(value_to_int64(-9223372036854775808.0), I64_MIN);
    EXPECT_EQ(value_bool_t(true).val_flt, 1.0);
}

// Numeric zero of either sign and empty strings or containers are false, as are none and
// undefined. NaN is true because it is not equal to zero, and a single space is true because the
// string isn't empty.
TEST(JinjaValue, Truthiness) {
    EXPECT_FALSE(mk_int(0)->as_bool());
    EXPECT_TRUE(mk_int(-1)->as_bool());
    EXPECT_FALSE(mk_float(0.0)->as_bool());
    EXPECT_FALSE(mk_float(-0.0)->as_bool());
    EXPECT_TRUE(mk_float(NaN)->as_bool());
    EXPECT_FALSE(mk_string()->as_bool());
    EXPECT_FALSE(mk_string("")->as_bool());
    EXPECT_TRUE(mk_string(" ")->as_bool());
    EXPECT_FALSE(mk_array()->as_bool());
    EXPECT_FALSE(mk_tuple()->as_bool());
    EXPECT_FALSE(mk_object()->as_bool());
    EXPECT_FALSE(mk_none()->as_bool());
    EXPECT_FALSE(mk_undefined("x")->as_bool());
    // Functions and keyword arguments have no truth value. They throw instead of defaulting, so
    // using one as a condition by mistake is noticed.
    EXPECT_EQ(error_of([] { mk_func("f", nullptr)->as_bool(); }), "Function is not a bool value");
    EXPECT_EQ(error_of([] { mk_kwarg("k", mk_none())->as_bool(); }), "KwArg is not a bool value");
}

// Pins the exact text of each kind, since templates print these forms into their output. Inside
// containers, strings use single quotes, change to double quotes when they contain an apostrophe,
// and escape double quotes only when both kinds occur. A newline is printed as it is.
TEST(JinjaValue, PrintingTable) {
    auto obj = mk_object();
    obj->insert("a", mk_int(1));
    obj->insert("b", mk_array({ mk_int(1), mk_int(2) }));
    auto marked = mk_string(string_parts{ { true, "ab" }, { false, "c" } });
    struct row {
        value       v;
        std::string text;
        // The dump differs from the text only for a string on its own, where it lists the parts by
        // origin: "abc" becomes an INPUT line with "ab" and a TMPL line with "c".
        std::string dump;
    };
    // Floats are printed without an exponent and keep at least one decimal digit: 1e20 is written
    // out in full, and 1e-7 is too small for the digits kept and prints as 0.0. Undefined appears
    // only inside an array here because asking it directly for a string throws.
    const std::vector<row> rows = {
        { mk_int(-42), "-42", "-42" },
        { mk_float(2.0), "2.0", "2.0" },
        { mk_float(1.5), "1.5", "1.5" },
        { mk_float(0.1), "0.1", "0.1" },
        { mk_float(1e-7), "0.0", "0.0" },
        { mk_float(-0.0), "-0.0", "-0.0" },
        { mk_float(123456789.125), "123456789.125", "123456789.125" },
        { mk_float(1e20), "100000000000000000000.0", "100000000000000000000.0" },
        { mk_float(INF), "inf", "inf" },
        { mk_bool(true), "True", "True" },
        { mk_bool(false), "False", "False" },
        { mk_none(), "None", "None" },
        { mk_tuple({ mk_int(1) }), "(1,)", "(1,)" },
        { mk_tuple(), "()", "()" },
        { mk_array(), "[]", "[]" },
        { mk_object(), "{}", "{}" },
        { mk_array({ mk_string("a"), mk_string("it's") }), "['a', \"it's\"]", "['a', \"it's\"]" },
        { mk_array({ mk_string("q\"\n") }), "['q\"\n']", "['q\"\n']" },
        { mk_array({ mk_string("it's \"q\"") }), "[\"it's \\\"q\\\"\"]", "[\"it's \\\"q\\\"\"]" },
        { obj, "{'a': 1, 'b': [1, 2]}", "{'a': 1, 'b': [1, 2]}" },
        { mk_array({ mk_none(), mk_bool(true), mk_float(2.5), mk_tuple({ mk_int(1), mk_int(2) }) }),
          "[None, True, 2.5, (1, 2)]", "[None, True, 2.5, (1, 2)]" },
        { mk_array({ mk_undefined("u"), mk_kwarg("k", mk_int(1)), mk_func("f", nullptr) }),
          "[Undefined (hint: 'u'), KwArg, Function<f>()]", "[Undefined (hint: 'u'), KwArg, Function<f>()]" },
        { mk_array({ marked }), "['abc']", "['abc']" },
        { marked, "abc", "INPUT: ab\nTMPL:  c\n" },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(text_of(r.v), r.text);
        EXPECT_EQ(r.v->dump(), r.dump);
    }
    // string forms of non-strings are one template part
    auto parts = mk_array({ mk_string("x", true) })->as_string();
    // The only element is input, yet the printed list is a single template part: marks don't
    // survive turning a container into text.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_FALSE(parts[0].is_input);
    // strings keep their parts and flags
    EXPECT_EQ(marked->as_string().size(), 2u);
    EXPECT_TRUE(marked->as_string()[0].is_input);

    EXPECT_EQ(mk_undefined()->dump(), "Undefined");
    EXPECT_EQ(mk_kwarg("k", mk_int(1))->dump(), "KwArg");
    auto bound = std::make_shared<value_func_t>("upper", nullptr);
    // A bound value is shown between the brackets, which are empty for a free function.
    bound->bound = mk_int(3);
    EXPECT_EQ(bound->dump(), "Function<upper>(3)");
}

// An array that contains itself would make printing, dumping and hashing recurse until the stack
// runs out. The shared depth limit turns that into an ordinary error.
TEST(JinjaValue, SelfContainingArrayPrintsWithNestingError) {
    auto arr = std::make_shared<value_array_t>();
    arr->push_back(arr);
    EXPECT_EQ(error_of([&] { arr->as_string(); }), "value is nested more than 128 levels deep");
    EXPECT_EQ(error_of([&] { arr->dump(); }), "value is nested more than 128 levels deep");
    EXPECT_EQ(error_of([&] { arr->hash(); }), "value is nested more than 128 levels deep");
    EXPECT_FALSE(arr->equals(arr)); // not hashable, so never equal: no recursion either
    arr->items.clear();              // break the cycle so the array can be freed
}

// Each row is checked in both directions, and equal rows must also hash alike. A keyed lookup that
// hashes first would miss an equal key if that second rule broke.
TEST(JinjaValue, EqualityAndHashTable) {
    auto marked = mk_string(string_parts{ { true, "ab" }, { false, "c" } });
    auto f1 = mk_func("f", nullptr), f2 = mk_func("g", nullptr);
    // Keyword arguments compare their value by identity. Two that hold this same object are equal,
    // while one holding a separate integer 5 is not.
    auto shared = mk_int(5);
    // An array can't be hashed, so an object holding one is not equal even to itself.
    auto obj_arr = mk_object();
    obj_arr->insert("a", mk_array());
    // Entry order is part of an object's identity: obj3 has the same pairs as obj1 in the other
    // order and is unequal.
    auto obj1 = mk_object(), obj2 = mk_object(), obj3 = mk_object();
    obj1->insert("a", mk_int(1));
    obj1->insert("b", mk_int(2));
    obj2->insert("a", mk_float(1.0));
    obj2->insert("b", mk_bool(false)); // differs in b
    obj3->insert("b", mk_int(2));
    obj3->insert("a", mk_int(1)); // same entries, other order
    // Values are compared across kinds, so true and 2.0 match the 1 and 2 of obj1 and the two
    // objects are equal.
    auto obj1b = mk_object();
    obj1b->insert("a", mk_bool(true));
    obj1b->insert("b", mk_float(2.0));

    struct row {
        value a, b;
        bool  equal;
    };
    // The integers 2^53 + 1 and 2^53 + 3 both have an infinite float view, so comparing only those
    // views would call them equal to each other and to infinity. All three must stay different. A
    // list and a tuple with the same elements also differ, and a list inside a list makes the
    // outer one unequal to its twin.
    const std::vector<row> rows = {
        { mk_int(1), mk_float(1.0), true },
        { mk_int(1), mk_bool(true), true },
        { mk_float(1.0), mk_bool(true), true },
        { mk_int(0), mk_float(-0.0), true },
        { mk_float(1.5), mk_int(1), false },
        { mk_float(NaN), mk_float(NaN), false },
        { mk_int(((int64_t) 1 << 53) + 1), mk_int(((int64_t) 1 << 53) + 3), false },
        { mk_int(((int64_t) 1 << 53) + 1), mk_float(INF), false },
        { mk_int(I64_MAX), mk_float(9223372036854775808.0), true },
        { mk_int(1), mk_string("1"), false },
        { marked, mk_string("abc"), true },
        { marked, mk_string("abc", true), true },
        { mk_string("a"), mk_string("b"), false },
        { mk_array({ mk_int(1), mk_int(2) }), mk_array({ mk_int(1), mk_int(2) }), true },
        { mk_array({ mk_int(1), mk_int(2) }), mk_tuple({ mk_int(1), mk_int(2) }), false },
        { mk_tuple({ mk_int(1), mk_string("x") }), mk_tuple({ mk_float(1.0), mk_string("x") }), true },
        { mk_array({ mk_int(1) }), mk_array({ mk_int(1), mk_int(2) }), false },
        { mk_array({ mk_array({ mk_int(1) }) }), mk_array({ mk_array({ mk_int(1) }) }), false },
        { mk_array({ mk_undefined() }), mk_array({ mk_undefined() }), false },
        { obj_arr, obj_arr, false },
        { obj1, obj1b, true },
        { obj1, obj2, false },
        { obj1, obj3, false },
        { mk_none(), mk_none(), true },
        { mk_none(), mk_undefined(), false },
        { mk_undefined("a"), mk_undefined("b"), true },
        { f1, f2, true },
        { mk_kwarg("k", shared), mk_kwarg("k", shared), true },
        { mk_kwarg("k", shared), mk_kwarg("k", mk_int(5)), false },
        { mk_kwarg("k", shared), mk_kwarg("j", shared), false },
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto & r = rows[i];
        EXPECT_EQ(r.a->equals(r.b), r.equal) << "row " << i;
        EXPECT_EQ(r.b->equals(r.a), r.equal) << "row " << i;
        // The hash is checked only for equal rows, because unequal values are allowed to collide.
        if (r.equal) {
            EXPECT_EQ(r.a->hash().finish(), r.b->hash().finish()) << "row " << i;
        }
    }
    // unequal values of one kind should not collide in practice
    EXPECT_NE(H(mk_int(1)), H(mk_int(2)));
    EXPECT_NE(H(mk_string("ab")), H(mk_string("ba")));
    EXPECT_NE(H(mk_tuple({ mk_int(1) })), H(mk_array({ mk_int(1) })));
    EXPECT_NE(H(mk_float(1.5)), H(mk_int(1)));
}

// The != operator isn't always the opposite of equals: 1 and 1.0 are equal and also differ.
TEST(JinjaValue, NonequalQuirks) {
    // != is answered per kind: integers and floats of other kinds always differ
    EXPECT_TRUE(mk_int(1)->differs(mk_float(1.0)));
    EXPECT_TRUE(mk_int(1)->differs(mk_bool(true)));
    EXPECT_FALSE(mk_int(1)->differs(mk_int(1)));
    EXPECT_FALSE(mk_float(1.0)->differs(mk_float(1.0)));
    EXPECT_TRUE(mk_float(NaN)->differs(mk_float(NaN)));
    EXPECT_FALSE(mk_string("a")->differs(mk_string("a")));
    // Lists of lists are never equal, so two that look identical are reported as different.
    EXPECT_TRUE(mk_array({ mk_array() })->differs(mk_array({ mk_array() })));
}

// Keys follow the same equality as values. 1, true and 1.0 are one key, so three inserts leave one
// entry.
TEST(JinjaValue, ObjectKeys) {
    auto obj = std::make_shared<value_object_t>();
    obj->insert(mk_int(1), mk_string("first"));
    obj->insert(mk_bool(true), mk_string("second"));
    obj->insert(mk_float(1.0), mk_string("third"));
    ASSERT_EQ(obj->entries.size(), 1u);
    // The first key object stays and only the value is replaced, so the entry keeps the integer 1
    // as its key and ends with "third".
    EXPECT_EQ(obj->entries[0].first->kind, KIND_INT);
    EXPECT_EQ(text_of(obj->entries[0].second), "third");

    obj->insert(mk_tuple({ mk_string("a"), mk_string("b") }), mk_int(2));
    obj->insert(mk_none(), mk_int(3));
    obj->insert(mk_kwarg("k", mk_int(1)), mk_int(4));
    EXPECT_TRUE(obj->has_key(mk_tuple({ mk_string("a"), mk_string("b") })));
    EXPECT_EQ(obj->at(mk_none())->as_int(), 3);
    // One entry for the merged numeric keys plus the tuple, none and keyword argument keys makes
    // four.
    EXPECT_EQ(obj->entries.size(), 4u);

    struct bad {
        value       key;
        std::string msg;
    };
    // A tuple is refused when something inside it can't be hashed, and the message then names the
    // tuple and not the inner array.
    const std::vector<bad> bads = {
        { mk_array(), "Object key of unhashable type: Array" },
        { mk_object(), "Object key of unhashable type: Object" },
        { mk_undefined("u"), "Object key of unhashable type: Undefined (hint: 'u')" },
        { mk_func("f", nullptr), "Object key of unhashable type: Function" },
        { mk_tuple({ mk_array() }), "Object key of unhashable type: Tuple" },
    };
    for (const auto & b : bads) {
        EXPECT_EQ(error_of([&] { obj->insert(b.key, mk_int(0)); }), b.msg);
        EXPECT_EQ(error_of([&] { obj->has_key(b.key); }), b.msg);
        EXPECT_EQ(error_of([&] { obj->at(b.key); }), b.msg);
        // A fallback doesn't rescue an unusable key. It covers keys that are missing, not keys
        // that could never be present, and the same goes for get and has_key.
        EXPECT_EQ(error_of([&] { obj->at(b.key, mk_none()); }), b.msg);
        EXPECT_EQ(error_of([&] { obj->get(b.key); }), b.msg);
    }
    // The count is still four, so a refused insert leaves nothing behind.
    EXPECT_EQ(obj->entries.size(), 4u);

    auto o2 = mk_object();
    o2->insert("a", mk_int(1));
    o2->insert("b", mk_int(2));
    o2->insert("a", mk_int(3)); // replaced in place
    EXPECT_EQ(text_of(o2), "{'a': 3, 'b': 2}");
    EXPECT_EQ(error_of([&] { o2->at("foo"); }), "Key 'foo' not found in value of type Object");
    EXPECT_EQ(error_of([&] { o2->at(mk_int(7)); }), "Key '7' not found in value of type Object");
    const value fb = mk_string("fb");
    // This compares pointers: the fallback object itself comes back, not an equal value.
    EXPECT_EQ(o2->at("zz", fb), fb);
    EXPECT_EQ(o2->at("b", fb)->as_int(), 2);
    // get reports a missing key with a null pointer instead of throwing, so callers must test the
    // result before using it.
    EXPECT_EQ(o2->get(mk_string("zz")), nullptr);
    EXPECT_EQ(o2->get(mk_string("a", true))->as_int(), 3); // input marks do not matter for keys
}

// A negative index counts from the end by adding the size once: -1 becomes 2 in an array of three.
// -4 becomes -1, still out of range, and the message shows that adjusted number and not the one
// passed in.
TEST(JinjaValue, ArrayAccessAndPop) {
    auto arr = mk_array({ mk_int(1), mk_int(2), mk_int(3) });
    EXPECT_EQ(arr->at(-1)->as_int(), 3);
    EXPECT_EQ(arr->at(0)->as_int(), 1);
    EXPECT_EQ(error_of([&] { arr->at(3); }), "Index 3 out of bounds for array of size 3");
    EXPECT_EQ(error_of([&] { arr->at(-4); }), "Index -1 out of bounds for array of size 3");
    const value fb = mk_none();
    EXPECT_EQ(arr->at(5, fb), fb);
    // get takes integers and booleans as an index, true meaning 1. A float gives null even when it
    // is whole, although 1.0 equals 1 elsewhere, and so does a string of digits.
    EXPECT_EQ(arr->get(mk_float(1.0)), nullptr);
    EXPECT_EQ(arr->get(mk_bool(true))->as_int(), 2);
    EXPECT_EQ(arr->get(mk_int(-1))->as_int(), 3);
    EXPECT_EQ(arr->get(mk_string("1")), nullptr);
    EXPECT_EQ(arr->get(nullptr), nullptr);
    EXPECT_EQ(error_of([&] { arr->at("x"); }), "Array is not an object value");

    // The cast shares ownership with arr, so the pops below change the same array. It is unchecked
    // and holds only because mk_array creates this type.
    auto a = std::static_pointer_cast<value_array_t>(arr);
    // Popping the last and then the first element leaves only the 2. Index 1 is then out of range,
    // and the failed pop removes nothing.
    EXPECT_EQ(a->pop_at(-1)->as_int(), 3);
    EXPECT_EQ(a->pop_at(0)->as_int(), 1);
    EXPECT_EQ(error_of([&] { a->pop_at(1); }), "Index 1 out of bounds for array of size 1");
    EXPECT_EQ(a->items.size(), 1u);

    // Tuples use the same class as arrays, so the refusal to modify is made at run time. It must
    // happen before anything is removed, as the checks below confirm.
    auto t = std::static_pointer_cast<value_array_t>(mk_tuple({ mk_int(1) }));
    EXPECT_EQ(error_of([&] { t->pop_at(0); }), "Attempting to modify immutable type");
    EXPECT_EQ(t->items.size(), 1u);
    EXPECT_EQ(t->at(0)->as_int(), 1);
}

// Asking a value for something its kind doesn't offer throws with the name of that kind. An
// undefined value adds its hint, which tells a template author which name was missing.
TEST(JinjaValue, TypeErrors) {
    struct row {
        // Each call is wrapped in a function so that it throws inside error_of and not while the
        // table is being built.
        std::function<void()> fn;
        std::string           msg;
    };
    const std::vector<row> rows = {
        { [] { mk_int(1)->at(0); }, "Integer is not an array value" },
        { [] { mk_undefined("foo")->at(0); }, "Undefined (hint: 'foo') is not an array value" },
        { [] { mk_undefined("foo")->as_string(); }, "Undefined (hint: 'foo') is not a string value" },
        { [] { mk_string("x")->as_int(); }, "String is not an int value" },
        { [] { mk_none()->as_float(); }, "None is not a float value" },
        { [] { mk_int(1)->as_array(); }, "Integer is not an array value" },
        { [] { mk_array()->as_object(); }, "Array is not an object value" },
        { [] { mk_int(1)->invoke(func_args{}); }, "Integer is not a function value" },
        { [] { mk_func("f", nullptr)->get_builtins(); }, "Function has no builtins" },
        { [] { mk_kwarg("k", mk_none())->get_builtins(); }, "KwArg has no builtins" },
        { [] { mk_string("s")->insert("k", mk_none()); }, "String is not an object value" },
        { [] { mk_string("s")->has_key(mk_string("k")); }, "String is not an object value" },
        { [] { mk_string("s")->get(mk_int(0)); }, "String is not an object value" },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(error_of(r.fn), r.msg);
    }
}

// value_compare follows different rules from equals. true and 1 are equal there, but here both EQ
// and NE are false for them, so NE can't be used as the negation of EQ across kinds.
TEST(JinjaValue, CompareTable) {
    using op = compare_op;
    // 2^53 + 1 is the first integer a double can't hold, so any comparison that goes through
    // doubles would show up in the rows using it.
    const int64_t big = ((int64_t) 1 << 53) + 1;
    struct row {
        value a, b;
        op    o;
        bool  want;
    };
    // Integers and floats are compared exactly: I64_MAX is less than 2^63, although equals treats
    // the two as the same. A number against a string is compared as text, so 10 is less than "9"
    // because '1' sorts before '9', and 1.0 is not "1" because it prints as "1.0". With NaN only
    // NE holds, and a null pointer makes the comparison false.
    const std::vector<row> rows = {
        { mk_int(1), mk_int(2), op::LT, true },
        { mk_int(2), mk_float(1.5), op::GT, true },
        { mk_int(2), mk_float(2.0), op::GE, true },
        { mk_float(NaN), mk_float(1.0), op::EQ, false },
        { mk_float(NaN), mk_float(1.0), op::LT, false },
        { mk_float(NaN), mk_float(1.0), op::GE, false },
        { mk_float(NaN), mk_float(NaN), op::NE, true },
        { mk_int(1), mk_float(NaN), op::NE, true },
        { mk_int(1), mk_float(NaN), op::LT, false },
        // exact 64-bit integer comparison (no rounding through doubles)
        { mk_int(big), mk_int(big + 2), op::EQ, false },
        { mk_int(big), mk_int(big + 2), op::LT, true },
        { mk_int(I64_MAX), mk_int(I64_MAX - 1), op::GT, true },
        { mk_int(big), mk_float(1e300), op::LT, true },
        { mk_int(big), mk_float(9007199254740992.0), op::GT, true },
        { mk_int(I64_MAX), mk_float(9223372036854775808.0), op::LT, true },
        { mk_int(I64_MIN), mk_float(-9223372036854775808.0), op::EQ, true },
        { mk_int(-3), mk_float(-2.5), op::LT, true },
        { mk_int(3), mk_float(2.5), op::GT, true },
        { mk_float(-2.5), mk_int(-3), op::GT, true },
        // string forms
        { mk_int(1), mk_string("1"), op::EQ, true },
        { mk_float(1.0), mk_string("1"), op::EQ, false },
        { mk_int(10), mk_string("9"), op::LT, true },
        { mk_string("a"), mk_string("ab"), op::LT, true },
        { mk_string("b"), mk_string("ab"), op::GT, true },
        { mk_string("\xC3\xA9"), mk_string("z"), op::GT, true }, // unsigned bytes
        { mk_string("a"), mk_string("a", true), op::GE, true },
        // booleans
        { mk_bool(true), mk_bool(true), op::EQ, true },
        { mk_bool(true), mk_bool(false), op::NE, true },
        // everything else is false, NE included
        { mk_bool(true), mk_int(1), op::EQ, false },
        { mk_bool(true), mk_int(1), op::NE, false },
        { mk_none(), mk_none(), op::EQ, false },
        { mk_none(), mk_none(), op::NE, false },
        { mk_array(), mk_array(), op::EQ, false },
        { mk_undefined(), mk_int(1), op::LT, false },
        { mk_string("a"), mk_none(), op::NE, false },
        { nullptr, mk_int(1), op::EQ, false },
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto & r = rows[i];
        EXPECT_EQ(value_compare(r.a, r.b, r.o), r.want) << "row " << i;
    }
    // Booleans can be tested for equality but have no order, so asking for one throws instead of
    // returning false.
    EXPECT_EQ(error_of([] { value_compare(mk_bool(true), mk_bool(false), op::GT); }),
              "Unsupported comparison operator for bool type");
    // The operator value 7 lies outside those used in the table. It forces the error path, which
    // has its own message for numbers and for text comparisons.
    EXPECT_EQ(error_of([] { value_compare(mk_int(1), mk_int(2), (op) 7); }),
              "Unsupported comparison operator for numeric types");
    EXPECT_EQ(error_of([] { value_compare(mk_int(1), mk_string("2"), (op) 7); }),
              "Unsupported comparison operator for string/number types");
}

// The first constructor argument names what to compare by, with undefined meaning the elements
// themselves, and the second reverses the order.
TEST(JinjaValue, SortLessAndAttributeLookup) {
    value_sort_less lt(mk_undefined(), false);
    value_sort_less gt(mk_undefined(), true);
    EXPECT_TRUE(lt(mk_int(1), mk_int(2)));
    EXPECT_FALSE(gt(mk_int(1), mk_int(2)));
    EXPECT_TRUE(gt(mk_int(3), mk_int(2)));

    auto a = mk_object();
    a->insert("n", mk_int(1));
    auto b = mk_object();
    b->insert("n", mk_int(2));
    // The attribute is read from each element first, so the objects are ordered by their "n"
    // values 1 and 2.
    value_sort_less by_n(mk_string("n"), false);
    EXPECT_TRUE(by_n(a, b));
    EXPECT_FALSE(by_n(b, a));
    // For arrays a name made of digits acts as an index, so this compares the first elements, 1
    // and 5.
    value_sort_less by_0(mk_string("0"), false);
    EXPECT_TRUE(by_0(mk_array({ mk_int(1) }), mk_array({ mk_int(5) })));

    auto arr = mk_array({ mk_int(10), mk_int(20) });
    auto def = mk_string("def");
    // A lookup by name turns digit strings into an index, with leading zeros allowed: "01" is 1. A
    // sign or a decimal point makes the text unusable, and so does a number too large to hold.
    // These give the default instead of an error.
    EXPECT_EQ(get_attr_or(arr, mk_string("1"), def)->as_int(), 20);
    EXPECT_EQ(get_attr_or(arr, mk_string("01"), def)->as_int(), 20);
    EXPECT_EQ(get_attr_or(arr, mk_string("-1"), def), def);
    EXPECT_EQ(get_attr_or(arr, mk_string("1.0"), def), def);
    EXPECT_EQ(get_attr_or(arr, mk_string("123456789012345678901234567890"), def), def);
    EXPECT_EQ(get_attr_or(arr, mk_undefined(), def), def);
    EXPECT_EQ(get_attr_or(a, mk_string("n"), def)->as_int(), 1);
    EXPECT_EQ(get_attr_or(a, mk_string("a.b"), def), def);
    // An integer has neither attributes nor elements, so the default is returned here too.
    EXPECT_EQ(get_attr_or(mk_int(1), mk_string("n"), def), def);
}

// Checks the exact edge of the nesting limit: 128 arrays around an integer are accepted, and one
// more is refused.
TEST(JinjaValue, MarkUsedDepthLimit) {
    auto nest = [](int levels) {
        value v = mk_int(1);
        // Each round wraps the value in one more array, so the number of levels equals the number
        // of arrays above the integer.
        for (int i = 0; i < levels; ++i) v = mk_array({ v });
        return v;
    };
    const value ok = nest(128);
    EXPECT_NO_THROW(mark_used(ok, true, 0));
    EXPECT_TRUE(ok->used);
    // Walks down to the innermost integer to show that the mark reached the bottom and not only
    // the outer arrays.
    value inner = ok;
    while (inner->kind == KIND_ARRAY) inner = inner->as_array()[0];
    EXPECT_TRUE(inner->used);

    EXPECT_EQ(error_of([&] { mark_used(nest(129), true, 0); }), "value is nested more than 128 levels deep");

    auto obj = mk_object();
    auto key = mk_string("k");
    auto val = mk_int(1);
    obj->insert(key, val);
    // Without the deep flag only the object itself is marked. The second call, with the flag set,
    // reaches the keys as well as the values.
    mark_used(obj, false, 0);
    EXPECT_TRUE(obj->used);
    EXPECT_FALSE(val->used);
    mark_used(obj, true, 0);
    EXPECT_TRUE(key->used);
    EXPECT_TRUE(val->used);
}

// Invoking a function puts its bound value before the caller's arguments and replaces the caller's
// name with its own. That is why the result starts with "f:7" and not "caller:1".
TEST(JinjaValue, InvokeAndArguments) {
    auto fn = std::make_shared<value_func_t>("f", [](const func_args & a) {
        std::string s = a.func_name + ":";
        for (const auto & v : a.args) s += v->dump() + ",";
        return mk_string(s);
    });
    fn->bound = mk_int(7);
    func_args args;
    args.func_name = "caller";
    args.args      = { mk_int(1), mk_kwarg("k", mk_int(2)) };
    EXPECT_EQ(text_of(fn->invoke(args)), "f:7,1,KwArg,");
    EXPECT_EQ(args.args.size(), 2u); // the caller's record is unchanged

    func_args r;
    r.func_name = "range";
    r.args      = { mk_string("3") };
    EXPECT_EQ(error_of([&] { r.ensure_first(KIND_INT); }),
              "Function 'range' expected value of type class std::shared_ptr<struct jinja::value_int_t>, got String");
    EXPECT_EQ(error_of([&] { r.ensure_count(2, 3); }), "Function 'range' expected between 2 and 3 arguments, got 1");
    // Positions count from 0, so asking for position 1 needs two arguments, and the message gives
    // that count.
    EXPECT_EQ(error_of([&] { r.get_pos(1); }), "Function 'range' expected at least 2 arguments, got 1");
    // A tuple is accepted where an array is expected, but a boolean is not accepted as an integer,
    // even though both can serve as an index.
    EXPECT_NO_THROW(ensure_kind(r, mk_tuple(), KIND_ARRAY));
    EXPECT_EQ(error_of([&] { ensure_kind(r, mk_bool(true), KIND_INT); }),
              "Function 'range' expected value of type class std::shared_ptr<struct jinja::value_int_t>, got Boolean");

    // Keyword arguments sit in the same list as positional ones. Here positions 0 and 1 are plain
    // values, and 2 and 3 hold keywords.
    func_args k;
    k.func_name = "tojson";
    k.args      = { mk_int(0), mk_int(4), mk_kwarg("indent", mk_undefined()), mk_kwarg("sort_keys", mk_bool(true)) };
    EXPECT_EQ(k.get_kwarg_or_pos("indent", 1)->as_int(), 4);   // undefined keyword: the position
    EXPECT_TRUE(k.get_kwarg_or_pos("sort_keys", 1)->as_bool()); // keyword wins
    EXPECT_TRUE(k.get_kwarg_or_pos("x", 2)->is_undefined());    // position holds a keyword
    // A position past the end gives undefined instead of throwing, unlike get_pos, so optional
    // arguments need no count check first.
    EXPECT_TRUE(k.get_kwarg_or_pos("x", 9)->is_undefined());
    // Every keyword passed must be in the allowed list. "indent" is listed, so the error names
    // "sort_keys".
    EXPECT_EQ(error_of([&] { k.ensure_kwargs({ "indent" }); }),
              "Function 'tojson' got an unexpected keyword argument 'sort_keys'");
    EXPECT_NO_THROW(k.ensure_kwargs({ "indent", "sort_keys" }));
}

// Copying a string creates a new object that keeps its parts, marks, used flag and recorded
// operations. Copying an array returns the same object, so a change through one name is seen
// through the other.
TEST(JinjaValue, CopiesAndBuiltinsOfScopes) {
    auto s = mk_string(string_parts{ { true, "a" } });
    s->used = true;
    s->ops.insert("upper");
    auto c = value_copy(s);
    // Compares pointers, so it proves there are two objects even though their text is equal.
    EXPECT_NE(c, s);
    EXPECT_TRUE(c->used);
    EXPECT_EQ(c->ops.count("upper"), 1u);
    EXPECT_TRUE(c->as_string()[0].is_input);
    auto arr = mk_array();
    EXPECT_EQ(value_copy(arr), arr);

    auto scope = std::make_shared<value_object_t>();
    // With this flag off the object offers no builtin methods, so a name looked up in a scope
    // can't be mistaken for one of them.
    scope->has_builtins = false;
    EXPECT_TRUE(scope->get_builtins().empty());
    EXPECT_EQ(mk_tuple()->get_builtins().size(), mk_array()->get_builtins().size());
    // Undefined has its own set of builtins without "tojson", while an ordinary value such as an
    // integer has it.
    EXPECT_EQ(mk_undefined()->get_builtins().count("tojson"), 0u);
    EXPECT_EQ(mk_int(1)->get_builtins().count("tojson"), 1u);
}
