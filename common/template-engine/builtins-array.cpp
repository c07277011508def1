// Built-in methods and filters of arrays and tuples (one table for both).
#include "builtins-common.h"
#include "builtins.h"
#include "json-convert.h"
#include "runtime.h"

#include <limits>
#include <stdexcept>

namespace jinja {

namespace {

// Implements the operations that templates can call on arrays and tuples, as handlers that find
// the subject in args[0] and their options after it. The count and the subject's kind are checked
// first, since items_of casts without looking; then the items are read and the subject is left as
// it was. append and pop are the exceptions, as they work on the subject itself. The select and
// reject family shares filter_by_test, min and max share min_max, and key_of yields what to
// compare or add when an attribute is named. builtins_array publishes the handlers in one table.
const std::vector<value> & items_of(const value & v) {
    return static_cast<const value_array_t &>(*v).items;
}

// New sequence of the subject's kind: a tuple in gives a tuple out.
value mk_same_kind(const value & subject, std::vector<value> items) {
    if (subject->kind == KIND_TUPLE) {
        return mk_tuple(std::move(items));
    }
    return mk_array(std::move(items));
}

// Count bounds, then the subject must be an array or a tuple.
void check_subject(const func_args & args, size_t min, size_t max) {
    // The count goes first because args[0] is read right after, so min has to be at least 1.
    args.ensure_count(min, max);
    ensure_kind(args, args.args[0], KIND_ARRAY);
}

// The element, or its attribute (undefined when missing) when `attribute` is given.
value key_of(const value & item, const value & attribute) {
    // Undefined is how an attribute that was not passed arrives here, so the item then serves as
    // its own key.
    if (attribute->is_undefined()) {
        return item;
    }
    return get_attr_or(item, attribute, mk_undefined());
}

value arr_list(const func_args & args) {
    check_subject(args, 1, 999);
    // The result is an array even for a tuple; the list is copied but the elements are shared with
    // the subject.
    return mk_array(items_of(args.args[0]));
}

value arr_first(const func_args & args) {
    check_subject(args, 1, 999);
    const auto & items = items_of(args.args[0]);
    return items.empty() ? mk_undefined() : items.front();
}

value arr_last(const func_args & args) {
    check_subject(args, 1, 999);
    const auto & items = items_of(args.args[0]);
    return items.empty() ? mk_undefined() : items.back();
}

value arr_length(const func_args & args) {
    check_subject(args, 1, 999);
    return mk_int((int64_t) items_of(args.args[0]).size());
}

value arr_slice(const func_args & args) {
    args.ensure_count(1, 4);
    check_subject(args, 2, 999);
    ensure_kind(args, args.args[1], KIND_INT);
    const auto &    items = items_of(args.args[0]);
    const int64_t   n     = (int64_t) items.size();
    const int_range r     = slice_arguments(args, n);
    std::vector<value> out;
    for_each_slice_position(r, n, [&](size_t i) { out.push_back(items[i]); });
    return mk_same_kind(args.args[0], std::move(out));
}

// select / reject / selectattr / rejectattr
value filter_by_test(const func_args & args, bool by_attribute, bool keep_when) {
    check_subject(args, by_attribute ? 2 : 1, 999);
    // The attribute forms carry the attribute name before the test, which moves the test name by
    // one. For selectattr('age', 'gt', 3) the list is at 0, 'age' at 1, 'gt' at 2, and the test
    // runs with (item.age, 3).
    const size_t test_pos  = by_attribute ? 2 : 1;
    const value  attribute = by_attribute ? args.args[1] : value();

    const func_handler * test = nullptr;
    if (args.count() > test_pos) {
        const value & name_v = args.args[test_pos];
        ensure_kind(args, name_v, KIND_STRING);
        const std::string name    = value_text(name_v);
        const auto &      globals = global_builtins();
        auto              it      = globals.find("test_is_" + name);
        if (it == globals.end()) {
            throw raised_exception(args.func_name + ": unknown test '" + name + "'");
        }
        test = &it->second;
    }
    func_args test_args;
    test_args.ctx = args.ctx;
    // Slot 0 is reserved for the item under test and rewritten for each one, so the extra
    // arguments are copied just once.
    test_args.args.resize(1);
    for (size_t i = test_pos + 1; i < args.count(); ++i) {
        test_args.args.push_back(args.args[i]);
    }

    auto out = std::make_shared<value_array_t>();
    for (const auto & item : items_of(args.args[0])) {
        const value checked = by_attribute ? get_attr_or(item, attribute, mk_undefined()) : item;
        bool        pass;
        if (test != nullptr) {
            test_args.args[0] = checked;
            pass              = (*test)(test_args)->as_bool();
        } else {
            pass = checked->as_bool();
        }
        // Select keeps the items that pass and reject those that fail. The whole item is kept,
        // even if only its attribute was tested.
        if (pass == keep_when) {
            out->items.push_back(item);
        }
    }
    return out;
}

value arr_select(const func_args & args) {
    return filter_by_test(args, false, true);
}

value arr_reject(const func_args & args) {
    return filter_by_test(args, false, false);
}

value arr_selectattr(const func_args & args) {
    return filter_by_test(args, true, true);
}

value arr_rejectattr(const func_args & args) {
    return filter_by_test(args, true, false);
}

value arr_sum(const func_args & args) {
    args.ensure_kwargs({ "attribute", "start" });
    check_subject(args, 1, 3);
    const value attribute = args.get_kwarg_or_pos("attribute", 1);
    const value start     = args.get_kwarg_or_pos("start", 2);

    // Both totals run side by side because a float may turn up late: [1, 2, 0.5] reaches 3.0 here
    // before the third item switches the result to float, 3.5.
    double  total     = start->is_undefined() ? 0.0 : start->as_float();
    bool    any_float = start->kind == KIND_FLOAT;
    // Integer totals are kept exactly in 64 bits alongside the float total: large ids must not be
    // rounded through a double.
    int64_t int_total = start->is_undefined() ? 0 : start->as_int();
    bool    int_exact = !any_float;
    int     overflow  = 0; // sign of the saturation once the exact total overflowed
    for (const auto & item : items_of(args.args[0])) {
        const value v = key_of(item, attribute);
        // key_of gives undefined for a missing attribute; here that is an error with the
        // attribute's name, ahead of the general kind check.
        if (!attribute->is_undefined() && v->is_undefined()) {
            throw raised_exception("sum: " + item->type_name() + " has no attribute '" + value_text(attribute) + "'");
        }
        if (v->kind != KIND_INT && v->kind != KIND_FLOAT) {
            throw raised_exception("sum: unsupported operand type " + v->type_name());
        }
        if (v->kind == KIND_FLOAT) {
            any_float = true;
        }
        total += v->as_float();
        if (int_exact && !any_float && overflow == 0) {
            int64_t r;
            // The sum goes to r so that int_total is never replaced by a wrapped result. Overflow
            // needs both operands to have the same sign, so the sign of the item tells the
            // direction.
            if (__builtin_add_overflow(int_total, v->as_int(), &r)) {
                overflow = v->as_int() > 0 ? 1 : -1;
            } else {
                int_total = r;
            }
        }
    }
    if (any_float) {
        return mk_float(total);
    }
    // Saturation is final: the largest int64_t + 1 - 5 still gives the largest int64_t, because
    // adding stopped at the overflow.
    if (overflow != 0) {
        return mk_int(overflow > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min());
    }
    return mk_int(int_total);
}

value arr_join(const func_args & args) {
    args.ensure_kwargs({ "d", "attribute" });
    args.ensure_count(1, 3);
    if (!args.args[0]->is_array_like()) {
        throw raised_exception("join() first argument must be an array");
    }
    const value d         = args.get_kwarg_or_pos("d", 1);
    const value attribute = args.get_kwarg_or_pos("attribute", 2);
    const std::string sep = d->is_undefined() ? std::string() : value_text(d);
    const auto & items    = items_of(args.args[0]);
    std::string  out;
    for (size_t i = 0; i < items.size(); ++i) {
        const value v = key_of(items[i], attribute);
        if (v->kind != KIND_STRING && v->kind != KIND_INT && v->kind != KIND_FLOAT) {
            throw raised_exception("join() can only join arrays of strings or numerics");
        }
        out += value_text(v);
        if (i + 1 < items.size()) {
            out += sep;
        }
        // Checked in each round, so an oversized result stops the loop early instead of being
        // built in full.
        check_builtin_string_size(args, out.size());
    }
    return mk_string(out);
}

value arr_string(const func_args & args) {
    check_subject(args, 1, 999);
    if (args.ctx != nullptr && args.ctx->usage_tracking) {
        mark_used(args.args[0], true, 0);
    }
    return mk_string(args.args[0]->as_string());
}

value arr_map(const func_args & args) {
    args.ensure_count(2, 999);
    if (!args.args[0]->is_array_like()) {
        throw raised_exception("map: first argument must be an array");
    }
    const auto &       items = items_of(args.args[0]);
    std::vector<value> out;
    out.reserve(items.size());
    // There are two forms: map(attribute='name', default='?') reads an attribute, with the default
    // for items that lack it; map('upper') runs a filter.
    if (args.args[1]->kind == KIND_KWARG) {
        const value attribute = args.get_kwarg_or_pos("attribute", 1);
        const value def       = args.get_kwarg("default", mk_undefined());
        for (const auto & item : items) {
            out.push_back(get_attr_or(item, attribute, def));
        }
    } else {
        if (args.args[1]->kind != KIND_STRING) {
            throw raised_exception("map: filter name must be a string");
        }
        const std::string name = value_text(args.args[1]);
        // filters need a context; a direct call without one gets a private scope
        std::unique_ptr<context> own;
        // own is declared outside the branch so that the private context lives until the loop is
        // done.
        context *                ctx = args.ctx;
        if (ctx == nullptr) {
            own = std::make_unique<context>();
            ctx = own.get();
        }
        func_args filter_args;
        filter_args.ctx = ctx;
        // The item is passed to filter_dispatch separately, so unlike in filter_by_test no slot is
        // kept for it: map('join', ', ') passes on just ', '.
        filter_args.args.assign(args.args.begin() + 2, args.args.end());
        for (const auto & item : items) {
            out.push_back(filter_dispatch(*ctx, name, item, filter_args));
        }
    }
    return mk_same_kind(args.args[0], std::move(out));
}

value arr_append(const func_args & args) {
    args.ensure_count(2, 999);
    if (!args.args[0]->is_array_like()) {
        throw raised_exception("append: first argument must be an array");
    }
    // Checked before the cast below, because append changes the subject in place and returns that
    // same array.
    if (args.args[0]->is_immutable()) {
        throw std::runtime_error("Attempting to modify immutable type");
    }
    auto & arr = static_cast<value_array_t &>(*args.args[0]);
    // Tested with the size after the append, so a refused append leaves the array as it was.
    check_builtin_array_size(args, arr.items.size() + 1);
    arr.push_back(args.args[1]);
    if (args.ctx != nullptr) {
        // Values are shared pointers, so an array appended to itself forms a cycle that reference
        // counting alone never frees; the pair is noted with the context.
        args.ctx->cycles->note(args.args[0], args.args[1]);
    }
    return args.args[0];
}

value arr_pop(const func_args & args) {
    check_subject(args, 1, 2);
    const int64_t index = args.count() == 2 ? args.args[1]->as_int() : -1;
    return static_cast<value_array_t &>(*args.args[0]).pop_at(index);
}

value arr_sort(const func_args & args) {
    args.ensure_count(1, 4);
    if (!args.args[0]->is_array_like()) {
        throw raised_exception("sort: first argument must be an array");
    }
    const bool  reverse   = args.get_kwarg_or_pos("reverse", 1)->as_bool();
    (void) args.get_kwarg_or_pos("case_sensitive", 2); // accepted; comparisons are byte-wise anyway
    const value attribute = args.get_kwarg_or_pos("attribute", 3);
    std::vector<value> items = items_of(args.args[0]);
    // Works on the copy made above. The direction is given to the comparison; reversing the sorted
    // list instead would also swap the order of equal items.
    merge_sort_values(items, value_sort_less(attribute, reverse));
    return mk_same_kind(args.args[0], std::move(items));
}

value arr_reverse(const func_args & args) {
    check_subject(args, 1, 999);
    const auto & items = items_of(args.args[0]);
    return mk_same_kind(args.args[0], std::vector<value>(items.rbegin(), items.rend()));
}

value min_max(const func_args & args, compare_op op) {
    check_subject(args, 1, 4);
    (void) args.get_kwarg_or_pos("case_sensitive", 1);
    const value  attribute = args.get_kwarg_or_pos("attribute", 2);
    const auto & items     = items_of(args.args[0]);
    if (items.empty()) {
        return mk_undefined();
    }
    value best     = items[0];
    value best_key = key_of(best, attribute);
    for (const auto & item : items) {
        value k = key_of(item, attribute);
        // LT and GT are strict, so on a tie the earlier item stays: the minimum of [3, 1, 1] is
        // the first 1. The first round compares items[0] with itself and changes nothing.
        if (value_compare(k, best_key, op)) {
            best     = item;
            best_key = std::move(k);
        }
    }
    return best;
}

value arr_min(const func_args & args) {
    return min_max(args, compare_op::LT);
}

value arr_max(const func_args & args) {
    return min_max(args, compare_op::GT);
}

value arr_unique(const func_args & args) {
    check_subject(args, 1, 3);
    (void) args.get_kwarg_or_pos("case_sensitive", 1);
    const value        attribute = args.get_kwarg_or_pos("attribute", 2);
    std::vector<value> kept_keys;
    auto               out = std::make_shared<value_array_t>();
    for (const auto & item : items_of(args.args[0])) {
        value k   = key_of(item, attribute);
        bool  dup = false;
        // The key is compared with the kept keys until one is equal, which needs no hash or order
        // but has quadratic cost. [1, 2, 1] gives [1, 2], the first occurrence staying.
        for (const auto & seen : kept_keys) {
            if (value_compare(k, seen, compare_op::EQ)) {
                dup = true;
                break;
            }
        }
        if (!dup) {
            kept_keys.push_back(std::move(k));
            out->items.push_back(item);
        }
    }
    return out;
}

} // namespace

const func_builtins & builtins_array() {
    // Built on the first call and then kept for the life of the program, so the returned reference
    // stays valid.
    static const func_builtins table = make_builtin_table({
        { "default", builtin_default },
        { "list", arr_list },
        { "first", arr_first },
        { "last", arr_last },
        { "length", arr_length },
        { "slice", arr_slice },
        { "selectattr", arr_selectattr },
        { "select", arr_select },
        { "rejectattr", arr_rejectattr },
        { "reject", arr_reject },
        { "sum", arr_sum },
        { "join", arr_join },
        { "string", arr_string },
        { "tojson", builtin_tojson },
        { "map", arr_map },
        { "append", arr_append },
        { "pop", arr_pop },
        { "sort", arr_sort },
        { "reverse", arr_reverse },
        { "min", arr_min },
        { "max", arr_max },
        { "unique", arr_unique },
    });
    return table;
}

} // namespace jinja
