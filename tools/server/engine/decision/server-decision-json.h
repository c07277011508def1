// Decision models: the JSON text that decision prompts show request values in. Not the JSON
// library's serialiser: indentation, separators and ASCII escaping are chosen per prompt, and
// floating-point numbers take their shortest round-trip form.
#pragma once

#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Values at this depth or deeper (the top value has depth 0) are refused.
constexpr int DECISION_JSON_MAX_DEPTH = 128;

// indent < 0 writes no line breaks. Throws std::invalid_argument for values nested too deep.
std::string decision_json_dump(const common_json & value, int indent, const std::string & item_sep,
                               const std::string & key_sep, bool ensure_ascii);

void decision_json_write_value(std::string & out, const common_json & value, int indent, int depth,
                               const std::string & item_sep, const std::string & key_sep, bool ensure_ascii);

// Quoted and escaped; with ensure_ascii every code point above U+007E (0x7F too) as \u escapes.
void decision_json_write_string(std::string & out, const std::string & text, bool ensure_ascii);

// The shortest text that reads back to the same double; infinities and NaN as "Infinity",
// "-Infinity" and "NaN".
std::string decision_json_format_float(double number);

// "\n" and indent * depth blanks; "" for a negative indent.
std::string decision_json_newline_indent(int indent, int depth);

// One code point at pos (moved past it). A bad lead byte, or a sequence cut by the end, is one
// code point of that byte's value; continuation bytes are not checked.
uint32_t utf8_decode_one(const std::string & text, size_t & pos);
