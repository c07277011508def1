// The tests of the template language ("x is odd", "x is divisibleby(3)", ...), stored as globals
// named "test_is_" + name.
#include "builtins.h"
#include "source.h"

#include <stdexcept>

namespace jinja {


// Holds the predicates behind the language's tests, as handlers that take the tested value as
// args[0] and extra arguments after it. The usual path is to check the argument count or kinds,
// read the values and wrap the answer in a boolean value; wrong input is reported by throwing. The
// kind tests go through kind_is, which answers false for an empty argument list. builtin_test_list
// pairs the handlers with their lookup names, and test_test consults the global table under those
// same names.
static bool kind_is(const func_args & args, value_kind k) {
    return !args.args.empty() && args.args[0]->kind == k;
}

// Compares the kind alone, so the integer 1 is not a boolean. Up to 999 arguments pass the count
// check, and those after the first are ignored.
static value test_boolean(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_BOOL);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s result=%d", kind_handle_type_text(KIND_BOOL).c_str(), r);
    return mk_bool(r);
}
static value test_callable(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_FUNC);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s result=%d", kind_handle_type_text(KIND_FUNC).c_str(), r);
    return mk_bool(r);
}
// Booleans have a kind of their own here, so true is not an integer, unlike in Python where bool
// is a subclass of int.
static value test_integer(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_INT);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s result=%d", kind_handle_type_text(KIND_INT).c_str(), r);
    return mk_bool(r);
}
static value test_float(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_FLOAT);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s result=%d", kind_handle_type_text(KIND_FLOAT).c_str(), r);
    return mk_bool(r);
}
static value test_number(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_INT) || kind_is(a, KIND_FLOAT);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s or %s result=%d", kind_handle_type_text(KIND_INT).c_str(),
                kind_handle_type_text(KIND_FLOAT).c_str(), r);
    return mk_bool(r);
}
static value test_string(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_STRING);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s result=%d", kind_handle_type_text(KIND_STRING).c_str(), r);
    return mk_bool(r);
}
static value test_mapping(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_OBJECT);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s result=%d", kind_handle_type_text(KIND_OBJECT).c_str(), r);
    return mk_bool(r);
}
// Undefined counts as iterable, while none does not. The same handler is registered for
// 'sequence', so the two tests give the same answer.
static value test_iterable(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_OBJECT) || kind_is(a, KIND_ARRAY) || kind_is(a, KIND_TUPLE) ||
                   kind_is(a, KIND_STRING) || kind_is(a, KIND_UNDEFINED);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s, %s, %s or %s result=%d",
                kind_handle_type_text(KIND_OBJECT).c_str(), kind_handle_type_text(KIND_ARRAY).c_str(),
                kind_handle_type_text(KIND_STRING).c_str(), kind_handle_type_text(KIND_UNDEFINED).c_str(), r);
    return mk_bool(r);
}
static value test_none(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_NONE);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s result=%d", kind_handle_type_text(KIND_NONE).c_str(), r);
    return mk_bool(r);
}
static value test_undefined(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = kind_is(a, KIND_UNDEFINED);
    JINJA_TRACE("jinja-value", "test_type_fn: type=%s result=%d", kind_handle_type_text(KIND_UNDEFINED).c_str(), r);
    return mk_bool(r);
}
// The count check matters here: kind_is answers false for an empty list, which the negation would
// turn into 'defined'. A none value does count as defined.
static value test_defined(const func_args & a) {
    a.ensure_count(1, 999);
    const bool r = !kind_is(a, KIND_UNDEFINED);
    JINJA_TRACE("jinja-value", "test_is_defined: result=%d", r);
    return mk_bool(r);
}

// Looks at the lowest bit, which also works for negative numbers: -3 & 1 is 1, whereas -3 % 2 is
// -1 in C++.
static value test_odd(const func_args & a) {
    a.ensure_first(KIND_INT);
    return mk_bool((a.args[0]->as_int() & 1) != 0);
}
static value test_even(const func_args & a) {
    a.ensure_first(KIND_INT);
    return mk_bool((a.args[0]->as_int() & 1) == 0);
}
// Holds for the boolean true alone; the kind is checked before as_bool, so a truthy 1 or 'a'
// answers false.
static value test_true(const func_args & a) {
    a.ensure_count(1, 999);
    return mk_bool(kind_is(a, KIND_BOOL) && a.args[0]->as_bool());
}
static value test_false(const func_args & a) {
    a.ensure_count(1, 999);
    return mk_bool(kind_is(a, KIND_BOOL) && !a.args[0]->as_bool());
}

static value test_divisibleby(const func_args & a) {
    a.ensure_count(2, 999);
    ensure_kind(a, a.args[0], KIND_INT);
    ensure_kind(a, a.args[1], KIND_INT);
    const int64_t x = a.args[0]->as_int();
    const int64_t y = a.args[1]->as_int();
    if (y == 0) {
        throw std::runtime_error("divisibleby: division by zero");
    }
    // -1 divides each integer, and answering before the % avoids the smallest int64_t % -1, whose
    // quotient does not fit 64 bits. Otherwise the remainder decides: 9 % 3 is 0, so true; -7 % 3
    // is -1, so false.
    return mk_bool(y == -1 || x % y == 0);
}

static value test_lower(const func_args & a) {
    a.ensure_first(KIND_STRING);
    return mk_bool(string_parts_is_lower(a.args[0]->as_string()));
}
static value test_upper(const func_args & a) {
    a.ensure_first(KIND_STRING);
    return mk_bool(string_parts_is_upper(a.args[0]->as_string()));
}

// Takes exactly two arguments and compares them in the written order: '3 is lt(5)' becomes
// value_compare(3, 5, LT) and holds.
static value compare_test(const func_args & a, compare_op op) {
    a.ensure_count(2, 2);
    return mk_bool(value_compare(a.args[0], a.args[1], op));
}
static value test_eq(const func_args & a) { return compare_test(a, compare_op::EQ); }
static value test_ne(const func_args & a) { return compare_test(a, compare_op::NE); }
static value test_ge(const func_args & a) { return compare_test(a, compare_op::GE); }
static value test_gt(const func_args & a) { return compare_test(a, compare_op::GT); }
static value test_lt(const func_args & a) { return compare_test(a, compare_op::LT); }

static value test_in(const func_args & a) {
    a.ensure_count(2, 999);
    const value & needle   = a.args[0];
    const value & haystack = a.args[1];
    switch (haystack->kind) {
        // An undefined container holds nothing, so the answer is false instead of an error.
        case KIND_UNDEFINED:
            return mk_bool(false);
        case KIND_ARRAY:
        case KIND_TUPLE:
            for (const auto & el : haystack->as_array()) {
                if (needle->equals(el)) {
                    return mk_bool(true);
                }
            }
            return mk_bool(false);
        case KIND_STRING:
            if (needle->kind != KIND_STRING) {
                throw raised_exception(
                    "'in' test expects args[1] as string when args[0] is string, got args[1] as " + needle->type_name());
            }
            // A substring search over the plain text: 'bc' in 'abcd' is found at 1, and an empty
            // needle at 0, so both hold.
            return mk_bool(string_parts_text(haystack->as_string()).find(string_parts_text(needle->as_string())) !=
                           std::string::npos);
        case KIND_OBJECT:
            // Looks among the keys; the values of an object are not searched.
            return mk_bool(haystack->has_key(needle));
        default:
            throw raised_exception("'in' test expects iterable as first argument, got " + haystack->type_name());
    }
}

// Asks whether a test of that name is registered and does not run it: 'odd' becomes the key
// 'test_is_odd'.
static value test_test(const func_args & a) {
    a.ensure_first(KIND_STRING);
    const auto & g = global_builtins();
    return mk_bool(g.find("test_is_" + string_parts_text(a.args[0]->as_string())) != g.end());
}

static value test_sameas(const func_args & a) {
    a.ensure_count(2, 999);
    const value & x = a.args[0];
    const value & y = a.args[1];
    // Comes first, so undefined is not the same as anything, itself included.
    if (x->is_undefined() || y->is_undefined()) {
        return mk_bool(false);
    }
    if (x->is_none() && y->is_none()) {
        return mk_bool(true);
    }
    if (x->kind == KIND_BOOL && y->kind == KIND_BOOL) {
        return mk_bool(x->as_bool() == y->as_bool());
    }
    if (x->kind == KIND_INT && y->kind == KIND_INT) {
        // small integers are the only ones that are "the same object"
        const int64_t v = x->as_int();
        // 256 is the same as 256, but 257 is not the same as 257, even when both arguments are one
        // object, since this returns before the pointer comparison.
        return mk_bool(v >= -5 && v <= 256 && y->as_int() == v);
    }
    return mk_bool(x.get() == y.get());
}

static value test_escaped(const func_args &) {
    throw not_implemented_exception("escaped test not implemented");
}
static value test_filter(const func_args &) {
    throw not_implemented_exception("filter test not implemented");
}

// The 'test_is_' prefix is part of each key, because test_test and the select and reject filters
// of arrays build their lookups with it. Aliases such as 'eq' and 'equalto' share one handler.
std::vector<std::pair<std::string, func_handler>> builtin_test_list() {
    return {
        { "test_is_boolean", test_boolean },
        { "test_is_callable", test_callable },
        { "test_is_odd", test_odd },
        { "test_is_even", test_even },
        { "test_is_false", test_false },
        { "test_is_true", test_true },
        { "test_is_divisibleby", test_divisibleby },
        { "test_is_string", test_string },
        { "test_is_integer", test_integer },
        { "test_is_float", test_float },
        { "test_is_number", test_number },
        { "test_is_iterable", test_iterable },
        { "test_is_sequence", test_iterable },
        { "test_is_mapping", test_mapping },
        { "test_is_lower", test_lower },
        { "test_is_upper", test_upper },
        { "test_is_none", test_none },
        { "test_is_defined", test_defined },
        { "test_is_undefined", test_undefined },
        { "test_is_eq", test_eq },
        { "test_is_equalto", test_eq },
        { "test_is_ge", test_ge },
        { "test_is_gt", test_gt },
        { "test_is_greaterthan", test_gt },
        { "test_is_lt", test_lt },
        { "test_is_lessthan", test_lt },
        { "test_is_ne", test_ne },
        { "test_is_in", test_in },
        { "test_is_test", test_test },
        { "test_is_sameas", test_sameas },
        { "test_is_escaped", test_escaped },
        { "test_is_filter", test_filter },
    };
}

} // namespace jinja
