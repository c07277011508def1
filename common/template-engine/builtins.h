// Built-in lookup, binding, filter dispatch and the global functions of the template engine.
#pragma once

#include "value.h"

#include <string>
#include <utility>
#include <vector>

namespace jinja {

struct context;

// The globals: raise_exception, dict, namespace, strftime_now, range, tojson and the tests
// ("test_is_" + name). Built once, read-only afterwards.
const func_builtins & global_builtins();

// The value's kind built-in of that name bound to the value, or null when it has none.
// Marks the value used (and records the name) while usage tracking is on.
value try_builtin(context & ctx, const std::string & name, const value & v);
value bind_builtin(const std::string & name, const func_handler & fn, const value & v);
// The bound built-in; otherwise Undefined (hint: name) when allowed, else the unknown-filter error.
value builtin_or_undefined(context & ctx, const std::string & name, const value & v, bool allow_undefined);
// Applies the filter `name` (aliases resolved, text filters coerce non-strings) to `input`;
// `args` holds the filter's own arguments.
value filter_dispatch(context & ctx, const std::string & name, const value & input, const func_args & args);

// The "default" entry shared by the kind tables: subject, default value, boolean flag.
value builtin_default(const func_args & args);

// The test functions, as (global name, function) pairs.
std::vector<std::pair<std::string, func_handler>> builtin_test_list();

} // namespace jinja
