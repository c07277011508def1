/*
 * Resolves built-in names for a value and implements the functions that templates can call without
 * a subject. A filter call enters at filter_dispatch, which settles aliases and converts the input
 * where needed; try_builtin then looks the name up in the table of the value's type, bind_builtin
 * ties the handler to the value, and the bound function is invoked. builtin_or_undefined uses the
 * same lookup but can answer with an undefined value instead of an error. The global functions sit
 * in one table built on first use, and they take limits and the clock from the render context when
 * there is one.
 */
#include "builtins.h"
#include "builtins-common.h"

#include "json-convert.h"
#include "runtime.h"
#include "source.h"

#include <cstring>
#include <ctime>
#include <stdexcept>

namespace jinja {

//
// Lookup, binding and dispatch
//

value bind_builtin(const std::string & name, const func_handler & fn, const value & v) {
    auto f   = std::make_shared<value_func_t>(name, fn);
    f->bound = v;
    return f;
}

value try_builtin(context & ctx, const std::string & name, const value & v) {
    JINJA_TRACE("jinja-value", "Trying built-in function '%s' for type %s", name.c_str(), v->type_name().c_str());
    // Usage is recorded before the lookup, so a name that turns out not to exist for this type is
    // still noted in the value's ops.
    if (ctx.usage_tracking) {
        mark_used(v, false, 0);
        v->ops.insert(name);
    }
    const func_builtins & table = v->get_builtins();
    auto                  it    = table.find(name);
    if (it == table.end()) {
        // Null means "no such built-in" and is not an error here; both callers test for it and
        // decide what to do.
        return nullptr;
    }
    JINJA_TRACE("jinja-value", "Binding built-in '%s'", name.c_str());
    return bind_builtin(name, it->second, v);
}

static std::runtime_error unknown_filter(const std::string & name, const value & v) {
    return std::runtime_error("Unknown (built-in) filter '" + name + "' for type " + v->type_name());
}

value builtin_or_undefined(context & ctx, const std::string & name, const value & v, bool allow_undefined) {
    value f = try_builtin(ctx, name, v);
    if (f) {
        return f;
    }
    if (allow_undefined) {
        // The undefined value carries the name that was looked up.
        return mk_undefined(name);
    }
    throw unknown_filter(name, v);
}

value filter_dispatch(context & ctx, const std::string & filter_name, const value & input_value, const func_args & args) {
    std::string name = filter_name;
    // Aliases are settled before the coercion test and the lookup, so both only have to know the
    // main names: "trim" is coerced and found as "strip".
    if (name == "count") {
        name = "length";
    } else if (name == "d") {
        name = "default";
    } else if (name == "e") {
        name = "escape";
    } else if (name == "trim") {
        name = "strip";
    }
    value input = input_value;
    // These filters work on text, so another kind is first turned into its string form and then
    // looked up among the string built-ins: 42 with "upper" is handled as "42". Undefined input is
    // left alone and goes to the lookup as it is.
    if (!input->is_undefined() && input->kind != KIND_STRING &&
        (name == "capitalize" || name == "lower" || name == "replace" || name == "strip" || name == "title" ||
         name == "upper" || name == "wordcount")) {
        JINJA_TRACE("jinja-value", "Coercing %s to String for '%s' filter", input->type_name().c_str(), name.c_str());
        input = mk_string(input->as_string());
    }
    value f = try_builtin(ctx, name, input);
    if (!f) {
        throw unknown_filter(name, input);
    }
    return f->invoke(args);
}

value builtin_default(const func_args & args) {
    args.ensure_count(2, 3);
    const bool    boolean = args.get_kwarg_or_pos("boolean", 2)->as_bool();
    const value & subject = args.args[0];
    // Without the boolean flag only undefined and none are replaced, so a subject such as 0 or
    // false is kept. With the flag, every subject whose as_bool() is false gives way to the
    // default.
    const bool use_default = boolean ? !subject->as_bool() : (subject->is_undefined() || subject->is_none());
    return use_default ? args.args[1] : args.args[0];
}

//
// Globals
//

static value global_raise_exception(const func_args & args) {
    args.ensure_first(KIND_STRING);
    throw raised_exception("Jinja Exception: " + string_parts_text(args.args[0]->as_string()));
}

// Collects entries from an optional first argument, either an array of pairs or an object, and
// then from the keywords in call order. A call with [["a", 1]] and b=2 inserts a first and b
// second. It serves both dict and namespace.
static value make_dict(const func_args & args) {
    auto  obj      = std::make_shared<value_object_t>();
    value first    = args.get_pos_or(0, mk_undefined());
    bool  consumed = false;
    auto  add      = [&](const value & k, const value & v) {
        JINJA_TRACE("jinja-value", "namespace/dict: adding key '%s'", string_parts_text(k->as_string()).c_str());
        obj->insert(k, v);
    };
    if (first->is_array_like()) {
        consumed = true;
        for (const auto & el : first->as_array()) {
            // Each element must hold exactly two items, since the first becomes the key and the
            // second the value.
            if (!el->is_array_like() || el->as_array().size() != 2) {
                throw raised_exception("namespace/dict() iterable argument must consist of tuples, not " +
                                       el->type_name());
            }
            add(el->as_array()[0], el->as_array()[1]);
        }
    } else if (first->kind == KIND_OBJECT) {
        consumed = true;
        for (const auto & kv : first->as_object()) {
            add(kv.first, kv.second);
        }
    }
    for (size_t i = 0; i < args.args.size(); ++i) {
        const value & a = args.args[i];
        if (a->kind == KIND_KWARG) {
            const auto & kw = static_cast<const value_kwarg_t &>(*a);
            add(mk_string(kw.key), kw.val);
        } else if (!(i == 0 && consumed)) {
            // Only position 0 may hold a non-keyword argument, and only if it was consumed above;
            // anything else is refused instead of being dropped silently.
            throw raised_exception("namespace/dict() arguments must be kwargs, dict and/or iterable of tuples, not " +
                                   a->type_name());
        }
    }
    return obj;
}

static value global_namespace(const func_args & args) {
    value obj = make_dict(args);
    // This flag is the only difference between a namespace and what dict returns. The cast is
    // valid because make_dict creates a value_object_t.
    static_cast<value_object_t &>(*obj).has_builtins = false;
    return obj;
}

static value global_strftime_now(const func_args & args) {
    args.ensure_first(KIND_STRING);
    // With a context, its fixed creation time is used, so repeated calls in one render agree on
    // the time.
    const std::time_t t = args.ctx ? (std::time_t) args.ctx->creation_time : std::time(nullptr);
    std::tm           tm{};
    // Converts to the local time zone and fills the caller's own struct, unlike localtime, which
    // shares a static one.
    localtime_r(&t, &tm);
    char              buf[100];
    const std::string fmt = string_parts_text(args.args[0]->as_string());
    const size_t      n   = std::strftime(buf, sizeof(buf), fmt.c_str(), &tm);
    // strftime returns 0 when the text and its terminator do not fit into the buffer, so at most
    // 99 bytes can be produced. A format that produces no text also returns 0 and raises the same
    // error.
    if (n == 0) {
        throw raised_exception("strftime_now: failed to format time");
    }
    return mk_string(std::string(buf, n));
}

static value global_range(const func_args & args) {
    args.ensure_count(1, 3);
    args.ensure_first(KIND_INT);
    const int_range r = range_arguments(args, 0);
    const int64_t   start = r.start, stop = r.stop, step = r.step;
    if (step == 0) {
        throw raised_exception("range() step argument must not be zero");
    }
    // Element count in 128-bit arithmetic so that extreme bounds cannot overflow.
    __int128 n = 0;
    if (step > 0 && start < stop) {
        // Division rounded up: range(0, 10, 3) gives (10 - 0 + 3 - 1) / 3 = 4 items, namely 0, 3,
        // 6 and 9.
        n = ((__int128) stop - start + step - 1) / step;
    } else if (step < 0 && start > stop) {
        // The same with the signs turned: range(5, 0, -2) gives (5 - 0 + 2 - 1) / 2 = 3 items, 5,
        // 3 and 1. The step is widened before it is negated because the smallest int64_t has no
        // positive counterpart.
        n = ((__int128) start - stop + (-(__int128) step) - 1) / (-(__int128) step);
    }
    const int64_t limit = args.ctx ? args.ctx->limits->max_range_length : render_limits().max_range_length;
    // Must come before the reserve below, which would otherwise try to allocate whatever the
    // template asked for.
    if (n > limit) {
        throw std::runtime_error("range() would produce more than " + std::to_string(limit) + " items");
    }
    auto arr = std::make_shared<value_array_t>();
    arr->items.reserve((size_t) n);
    // The last increment may step beyond the int64_t range, hence the wider type. Stored values
    // lie between start and stop, so narrowing them loses nothing.
    __int128 v = start;
    for (int64_t i = 0; i < (int64_t) n; ++i, v += step) {
        arr->items.push_back(mk_int((int64_t) v));
    }
    return arr;
}

const func_builtins & global_builtins() {
    static const func_builtins table = [] {
        builtin_list list = {
            { "raise_exception", global_raise_exception },
            { "dict", make_dict },
            { "namespace", global_namespace },
            { "strftime_now", global_strftime_now },
            { "range", global_range },
            { "tojson", builtin_tojson },
        };
        // Tests are appended after the globals, and make_builtin_table keeps the first of a
        // repeated name, so a global wins over a test of the same name.
        for (auto & t : builtin_test_list()) {
            list.push_back(std::move(t));
        }
        return make_builtin_table(std::move(list));
    }();
    return table;
}

} // namespace jinja
