// Built-in tables of integers, floats, booleans, none, undefined values and objects. The string
// table is in builtins-string.cpp, the array and tuple table in builtins-array.cpp.
#include "builtins-common.h"
#include "builtins.h"
#include "json-convert.h"
#include "runtime.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace jinja {

namespace {

//
// integers
//

value int_abs(const func_args & args) {
    // ensure_first throws on an empty call, a null subject or another kind, so args[0] may be
    // dereferenced only after it. The converters below that call it depend on the same order.
    args.ensure_first(KIND_INT);
    const int64_t v = args.args[0]->as_int();
    // the most negative value has no positive counterpart and stays as it is
    if (v == std::numeric_limits<int64_t>::min()) {
        return mk_int(v);
    }
    // Negation cannot overflow here because the one value without a counterpart has already
    // returned: -9223372036854775807 gives 9223372036854775807.
    return mk_int(v < 0 ? -v : v);
}

value int_int(const func_args & args) {
    args.ensure_first(KIND_INT);
    return mk_int(args.args[0]->as_int());
}

value int_float(const func_args & args) {
    args.ensure_first(KIND_INT);
    // the exact conversion, not the value's float view (which is infinite past 2^53)
    return mk_float((double) args.args[0]->as_int());
}

//
// floats
//

value float_abs(const func_args & args) {
    args.ensure_first(KIND_FLOAT);
    return mk_float(std::fabs(args.args[0]->as_float()));
}

// Converts the double itself, which truncates toward zero and clamps: -2.7 gives -2, NaN gives 0
// and 1e30 gives the largest int64. Positive infinity also gives the largest int64, although the
// value's own integer view holds 0 for it.
value float_int(const func_args & args) {
    args.ensure_first(KIND_FLOAT);
    return mk_int(value_to_int64(args.args[0]->as_float()));
}

value float_float(const func_args & args) {
    args.ensure_first(KIND_FLOAT);
    return mk_float(args.args[0]->as_float());
}

// Goes through float_repr and not through as_string, because the latter prints with "%f" and so
// keeps at most six decimals: 1e-7 would come out as 0.0.
value float_string(const func_args & args) {
    args.ensure_first(KIND_FLOAT);
    const double x = args.args[0]->as_float();
    // NaN and the infinities are answered here with fixed words, so float_repr receives finite
    // numbers only. A NaN prints without a sign.
    if (std::isnan(x)) {
        return mk_string("nan");
    }
    if (std::isinf(x)) {
        return mk_string(x < 0 ? "-inf" : "inf");
    }
    return mk_string(float_repr(x));
}

//
// booleans
//

value bool_int(const func_args & args) {
    args.ensure_first(KIND_BOOL);
    return mk_int(args.args[0]->as_bool() ? 1 : 0);
}

value bool_float(const func_args & args) {
    args.ensure_first(KIND_BOOL);
    return mk_float(args.args[0]->as_bool() ? 1.0 : 0.0);
}

// Capitalised as Python prints booleans, the same words value_bool_t::as_string gives.
value bool_string(const func_args & args) {
    args.ensure_first(KIND_BOOL);
    return mk_string(args.args[0]->as_bool() ? "True" : "False");
}

//
// none and undefined: empty answers so that templates reading missing data go on
//

value none_string(const func_args &) {
    return mk_string("None");
}

// Each call makes a new array, so a template that changes one result does not affect the next. The
// arguments are not looked at, neither their number nor their names.
value empty_array(const func_args &) {
    return mk_array();
}

value empty_string(const func_args &) {
    return mk_string();
}

value zero_int(const func_args &) {
    return mk_int(0);
}

// The result is a fresh undefined value; a hint carried by the subject is not passed on.
value new_undefined(const func_args &) {
    return mk_undefined();
}

// Keywords are checked before the count, so a call with a stray keyword argument reports its name
// and not a wrong number of arguments. The count of exactly one is the subject itself.
value undef_case_filter(const func_args & args) {
    args.ensure_kwargs({});
    args.ensure_count(1, 1);
    return mk_string();
}

// Accepts the subject plus an optional "chars", by name or position, and ignores its value since
// there is nothing to strip.
value undef_strip(const func_args & args) {
    args.ensure_kwargs({ "chars" });
    args.ensure_count(1, 2);
    return mk_string();
}

// Takes up to three arguments: the subject, the separator "d" and "attribute". None of them
// changes the empty result.
value undef_join(const func_args & args) {
    args.ensure_kwargs({ "d", "attribute" });
    args.ensure_count(1, 3);
    return mk_string();
}

//
// objects
//

value_object_t & object_of(const value & v) {
    // The cast is unchecked, so callers must first establish that v is non-null and of
    // KIND_OBJECT. The reference lasts only as long as something holds the value.
    return static_cast<value_object_t &>(*v);
}

value obj_get(const func_args & args) {
    args.ensure_count(2, 3);
    if (args.args[0]->kind != KIND_OBJECT) {
        throw raised_exception("get: first argument must be an object");
    }
    if (args.args[1]->kind != KIND_STRING) {
        throw raised_exception("get: second argument must be a string (key)");
    }
    // Must be a named variable: at() may return a reference to it, and the return statement copies
    // that value handle before the variable goes away.
    const value fallback = args.count() == 3 ? args.args[2] : mk_none();
    return object_of(args.args[0]).at(args.args[1], fallback);
}

// Keys come out in entry order. The array is new but shares the key values with the object.
value obj_keys(const func_args & args) {
    args.ensure_first(KIND_OBJECT);
    auto out = std::make_shared<value_array_t>();
    for (const auto & e : object_of(args.args[0]).entries) {
        out->items.push_back(e.first);
    }
    return out;
}

// The values are shared, not cloned, so changing a nested container through the result also
// changes it inside the object.
value obj_values(const func_args & args) {
    args.ensure_first(KIND_OBJECT);
    auto out = std::make_shared<value_array_t>();
    for (const auto & e : object_of(args.args[0]).entries) {
        out->items.push_back(e.second);
    }
    return out;
}

// Gives one two-item tuple per entry: {'a': 1, 'b': 2} becomes [('a', 1), ('b', 2)].
value obj_items(const func_args & args) {
    args.ensure_first(KIND_OBJECT);
    auto out = std::make_shared<value_array_t>();
    for (const auto & e : object_of(args.args[0]).entries) {
        out->items.push_back(mk_tuple({ e.first, e.second }));
    }
    return out;
}

value obj_string(const func_args & args) {
    args.ensure_first(KIND_OBJECT);
    // The text shows all keys and values, so with tracking on the whole tree is marked as used and
    // not just the object. The context may be null.
    if (args.ctx != nullptr && args.ctx->usage_tracking) {
        mark_used(args.args[0], true, 0);
    }
    return mk_string(args.args[0]->as_string());
}

value obj_length(const func_args & args) {
    args.ensure_first(KIND_OBJECT);
    return mk_int((int64_t) object_of(args.args[0]).entries.size());
}

value obj_dictsort(const func_args & args) {
    // Options sit at positions 1 to 3 because position 0 is the subject.
    const value subject = args.get_pos(0);
    (void) args.get_kwarg_or_pos("case_sensitive", 1); // accepted; keys compare byte-wise anyway
    const value by      = args.get_kwarg_or_pos("by", 2);
    const bool  reverse = args.get_kwarg_or_pos("reverse", 3)->as_bool();
    // Only the exact string "value" selects sorting by value; anything else, a missing argument
    // included, sorts by key.
    const bool  by_value = by->kind == KIND_STRING && value_text(by) == "value";

    auto out     = std::make_shared<value_object_t>();
    // Sorting works on a copy of the entry list, so the subject keeps its order. The keys and
    // values themselves are shared.
    out->entries = subject->as_object();
    const compare_op op = reverse ? compare_op::GT : compare_op::LT;
    // A pair value_compare cannot order, such as a string against a boolean, gives false both ways
    // and so counts as a tie.
    merge_sort_values(out->entries, [&](const object_entry & a, const object_entry & b) {
        return by_value ? value_compare(a.second, b.second, op) : value_compare(a.first, b.first, op);
    });
    // The entries were filled in directly, bypassing insert(), so the key index is still empty.
    // Without this step every lookup in the result would miss.
    out->reindex();
    return out;
}

value obj_join(const func_args &) {
    throw not_implemented_exception("object join not implemented");
}

} // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The other table functions work the same way.
const func_builtins & builtins_int() {
    static const func_builtins t = make_builtin_table({
        { "default", builtin_default },
        { "abs", int_abs },
        { "int", int_int },
        { "float", int_float },
        { "safe", builtin_tojson },
        { "string", builtin_tojson },
        { "tojson", builtin_tojson },
    });
    return t;
}

const func_builtins & builtins_float() {
    static const func_builtins t = make_builtin_table({
        { "default", builtin_default },
        { "abs", float_abs },
        { "int", float_int },
        { "float", float_float },
        { "safe", float_string },
        { "string", float_string },
        { "tojson", builtin_tojson },
    });
    return t;
}

const func_builtins & builtins_bool() {
    static const func_builtins t = make_builtin_table({
        { "default", builtin_default },
        { "int", bool_int },
        { "float", bool_float },
        { "safe", bool_string },
        { "string", bool_string },
        { "tojson", builtin_tojson },
    });
    return t;
}

// The filters that would yield a list answer none with an empty array, so a loop over the result
// runs zero times.
const func_builtins & builtins_none() {
    static const func_builtins t = make_builtin_table({
        { "default", builtin_default },
        { "tojson", builtin_tojson },
        { "string", none_string },
        { "safe", none_string },
        { "items", empty_array },
        { "map", empty_array },
        { "reject", empty_array },
        { "rejectattr", empty_array },
        { "select", empty_array },
        { "selectattr", empty_array },
        { "unique", empty_array },
    });
    return t;
}

const func_builtins & builtins_undefined() {
    // no tojson: undefined | tojson is an unknown filter
    static const func_builtins t = make_builtin_table({
        { "default", builtin_default },
        { "capitalize", undef_case_filter },
        { "first", new_undefined },
        { "items", empty_array },
        { "join", undef_join },
        { "last", new_undefined },
        { "length", zero_int },
        { "list", empty_array },
        { "lower", undef_case_filter },
        { "map", empty_array },
        { "max", new_undefined },
        { "min", new_undefined },
        { "reject", empty_array },
        { "rejectattr", empty_array },
        { "replace", empty_string },
        { "reverse", empty_array },
        { "safe", empty_string },
        { "select", empty_array },
        { "selectattr", empty_array },
        { "sort", empty_array },
        { "string", empty_string },
        { "strip", undef_strip },
        { "sum", zero_int },
        { "title", undef_case_filter },
        { "truncate", empty_string },
        { "unique", empty_array },
        { "upper", undef_case_filter },
        { "wordcount", zero_int },
    });
    return t;
}

// "list" shares the handler of "keys", since turning a mapping into a list gives its keys, as in
// Python.
const func_builtins & builtins_object() {
    static const func_builtins t = make_builtin_table({
        { "get", obj_get },
        { "keys", obj_keys },
        { "list", obj_keys },
        { "values", obj_values },
        { "items", obj_items },
        { "tojson", builtin_tojson },
        { "string", obj_string },
        { "length", obj_length },
        { "tojson", builtin_tojson }, // repeated name: the first entry stays
        { "dictsort", obj_dictsort },
        { "join", obj_join },
    });
    return t;
}

} // namespace jinja
