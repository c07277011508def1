// Per-kind built-in tables. For now they hold only the entries shared by every kind; the
// string, number, array and object built-ins add theirs here (or replace these definitions).
#include "builtins.h"
#include "json-convert.h"
#include "value.h"

namespace jinja {

static func_builtins make_table(std::vector<std::pair<std::string, func_handler>> list) {
    func_builtins t;
    for (auto & kv : list) {
        t.emplace(std::move(kv.first), std::move(kv.second)); // the first of a repeated name wins
    }
    return t;
}

const func_builtins & builtins_int() {
    static const func_builtins t = make_table({ { "default", builtin_default }, { "tojson", builtin_tojson } });
    return t;
}

const func_builtins & builtins_float() {
    static const func_builtins t = make_table({ { "default", builtin_default }, { "tojson", builtin_tojson } });
    return t;
}

const func_builtins & builtins_bool() {
    static const func_builtins t = make_table({ { "default", builtin_default }, { "tojson", builtin_tojson } });
    return t;
}

const func_builtins & builtins_string() {
    static const func_builtins t = make_table({ { "default", builtin_default }, { "tojson", builtin_tojson } });
    return t;
}

const func_builtins & builtins_array() {
    static const func_builtins t = make_table({ { "default", builtin_default }, { "tojson", builtin_tojson } });
    return t;
}

const func_builtins & builtins_object() {
    static const func_builtins t = make_table({ { "tojson", builtin_tojson } });
    return t;
}

const func_builtins & builtins_none() {
    static const func_builtins t = make_table({ { "default", builtin_default }, { "tojson", builtin_tojson } });
    return t;
}

const func_builtins & builtins_undefined() {
    // no tojson: undefined | tojson is an unknown filter
    static const func_builtins t = make_table({ { "default", builtin_default } });
    return t;
}

} // namespace jinja
