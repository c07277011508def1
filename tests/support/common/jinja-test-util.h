#pragma once
// Shared helpers for the template engine test programs: render a template against a JSON context,
// read a value's text and catch an error's text. Header-only: the test-support library does not
// link the common library these helpers call into; the jinja test programs do.
#include "base/json.h"
#include "template-engine/json-convert.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"
#include "template-engine/value.h"

#include <exception>
#include <functional>
#include <string>

namespace jinja_test {

// Runs before the JSON context is loaded, e.g. to register extra functions.
using context_setup = std::function<void(jinja::context &)>;

// Renders `tmpl` with the globals from `json`; the printed value, exceptions pass through.
inline jinja::value render_value(const std::string & tmpl, const std::string & json,
                                 const context_setup & setup = {}) {
    jinja::lexer   lex;
    auto           lexed = lex.tokenize(tmpl);
    jinja::program prog(lexed);
    jinja::context ctx(lexed.source);
    if (setup) {
        setup(ctx);
    }
    jinja::global_from_json(ctx, common_json::parse(json), true);
    jinja::runtime rt(ctx);
    return jinja::values_to_string(rt.execute(prog));
}

// The innermost error text of a render failure (the part after the last "\nError: ").
inline std::string innermost_error(const std::string & what) {
    const size_t p = what.rfind("\nError: ");
    return p == std::string::npos ? what : what.substr(p + 8);
}

// The rendered text, or "ERR:" + the innermost error text.
inline std::string render(const std::string & tmpl, const std::string & json = "{}",
                          const context_setup & setup = {}) {
    try {
        return jinja::string_parts_text(render_value(tmpl, json, setup)->as_string());
    } catch (const std::exception & e) {
        return "ERR:" + innermost_error(e.what());
    }
}

inline std::string text_of(const jinja::value & v) { return jinja::string_parts_text(v->as_string()); }

// The text of the exception `fn` throws, or "(no error)".
inline std::string error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace jinja_test
