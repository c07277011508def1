// JSON documents to template values and template values to JSON text.
#pragma once

#include "value.h"

#include "base/json.h"

#include <ostream>
#include <string>

namespace jinja {

struct context;

// A JSON document as template values. Strings are one part, marked input when `mark_input` is
// set; object keys are never marked. Arrays and objects at depth 128 or more throw
// std::invalid_argument "JSON is nested more than 128 levels deep".
value value_from_json(const common_json & j, bool mark_input, int depth);
value value_from_json(const common_json & j, bool mark_input = false);

// Binds each member of a JSON object as a variable of the context. The language's constants
// (true, false, none and their capitalised forms) and the global built-ins cannot be replaced
// by the data.
void global_from_json(context & ctx, const common_json & j, bool mark_input);

// Value as JSON text. indent < 0: one line; otherwise one item per line, indented by `indent`
// spaces per level. Separators are written exactly as given.
std::string value_to_json(const value & v, int indent = -1, const std::string & item_sep = ", ",
                          const std::string & key_sep = ": ", bool sort_keys = false);
void write_json(std::ostream & os, const value & v, int depth, int indent, const std::string & item_sep,
                const std::string & key_sep, bool sort_keys);

// A text as a JSON string literal (quotes and escapes; other bytes, UTF-8 included, unchanged).
std::string json_quote_string(const std::string & text);

// "NaN", "Infinity", "-Infinity", else float_repr.
std::string json_float_text(double x);
// Shortest text that reads back to the same double, in the layout of Python's repr.
std::string float_repr(double x);

// Rewrites every non-ASCII character inside the string literals of a JSON text as \u escapes
// (surrogate pairs above U+FFFF, \ufffd for each byte of a broken sequence).
std::string escape_non_ascii(const std::string & json_text);

// The tojson built-in: subject, then ensure_ascii, indent, separators, sort_keys.
value builtin_tojson(const func_args & args);

} // namespace jinja

// True when `j` is an object whose member `key` (first match) is an array / a string.
bool json_key_is_array(const common_json & j, const std::string & key);
bool json_key_is_string(const common_json & j, const std::string & key);
