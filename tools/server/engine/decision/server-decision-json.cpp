/*
 * Turns a JSON value into text by walking it recursively and appending to one output string. A
 * single function handles every kind of value: it calls itself one depth further down for array
 * elements and object members, and passes strings and keys to the escaping writer and
 * floating-point numbers to the float formatter. Indentation, separators and ASCII escaping go
 * down the recursion unchanged, and the output string is the only state the calls share. Text
 * appended before a too deeply nested value throws stays in that string.
 */
#include "server-decision-json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// The mask keeps the unit to 16 bits, so there are exactly four hex digits and the six characters
// plus the terminating zero fit the buffer. Code points above U+FFFF must be split by the caller.
void append_u_escape(std::string & out, uint32_t unit) {
    char buf[8];
    snprintf(buf, sizeof(buf), "\\u%04x", (unsigned) (unit & 0xFFFF));
    out += buf;
}

}   // namespace

// Indent 2 at depth 3 gives a line break and six blanks; indent 0 still breaks the line but adds
// no blanks.
std::string decision_json_newline_indent(int indent, int depth) {
    if (indent < 0) {
        return std::string();
    }
    return "\n" + std::string((size_t) indent * (size_t) depth, ' ');
}

// pos must be below text.size(). The high bits of the lead byte give the length, its low bits
// start the code point, and each further byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) |
// 0x29 = 0xE9. pos moves by at least one in every case, so a loop over the text ends.
uint32_t utf8_decode_one(const std::string & text, size_t & pos) {
    const auto byte = [&](size_t i) { return (uint32_t) (unsigned char) text[i]; };
    const uint32_t lead = byte(pos);
    size_t len = 1;
    uint32_t cp = lead;
    if ((lead & 0xE0) == 0xC0) {
        len = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
        cp = lead & 0x07;
    }
    // ASCII, stray continuation bytes and lead bytes from 0xF8 up all get here with len 1.
    if (len == 1 || pos + len > text.size()) {
        pos += 1;
        return lead;
    }
    for (size_t i = 1; i < len; i++) {
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    pos += len;
    return cp;
}

void decision_json_write_string(std::string & out, const std::string & text, bool ensure_ascii) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = (unsigned char) text[i];
        // The continue statements act on the while loop, so only bytes without a short escape
        // reach the code below the switch.
        switch (c) {
            case 0x08:
                out += "\\b";
                i++;
                continue;
            case 0x09:
                out += "\\t";
                i++;
                continue;
            case 0x0A:
                out += "\\n";
                i++;
                continue;
            case 0x0C:
                out += "\\f";
                i++;
                continue;
            case 0x0D:
                out += "\\r";
                i++;
                continue;
            case '"':
                out += "\\\"";
                i++;
                continue;
            case '\\':
                out += "\\\\";
                i++;
                continue;
            default: break;
        }
        if (c < 0x20 || (c == 0x7F && ensure_ascii)) {
            append_u_escape(out, c);
            i++;
        } else if (c >= 0x80 && ensure_ascii) {
            const uint32_t cp = utf8_decode_one(text, i);
            if (cp > 0xFFFF) {
                append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
                append_u_escape(out, 0xDC00 + (cp & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        } else {
            // Without ensure_ascii, multi-byte sequences are copied byte by byte, neither decoded
            // nor checked.
            out += (char) c;
            i++;
        }
    }
    out += '"';
}

std::string decision_json_format_float(double number) {
    if (std::isnan(number)) {
        return "NaN";
    }
    if (std::isinf(number)) {
        return number < 0 ? "-Infinity" : "Infinity";
    }
    char buf[64];
    // Tries 1 to 17 significant digits and stops at the first text that reads back equal; 17 are
    // enough for any finite double.
    for (int p = 0; p <= 16; p++) {
        snprintf(buf, sizeof(buf), "%.*e", p, number);
        if (std::strtod(buf, nullptr) == number) {
            break;
        }
    }
    const std::string text = buf;
    const size_t e_at = text.find('e');
    const int exp = std::atoi(text.c_str() + e_at + 1);
    const bool negative = text[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e_at; i++) {
        if (text[i] != '.') {
            digits += text[i];
        }
    }
    const int k = (int) digits.size() - 1;   // index of the last digit
    std::string out = negative ? "-" : "";
    // Plain notation: 12.5 (digits 125, exp 1) is split after two digits, 0.00012 (digits 12, exp
    // -4) gets three zeros in front, and 1200 (digits 12, exp 3) gets two zeros and ".0", which
    // keeps it recognisable as a float.
    if (exp >= -4 && exp <= 15) {
        if (exp < k && exp >= 0) {
            out += digits.substr(0, (size_t) exp + 1) + "." + digits.substr((size_t) exp + 1);
        } else if (exp < k) {
            out += "0." + std::string((size_t) (-exp - 1), '0') + digits;
        } else {
            out += digits + std::string((size_t) (exp - k), '0') + ".0";
        }
        return out;
    }
    // Exponent notation, with a sign and at least two exponent digits: 1e16 becomes 1e+16 and
    // 1.5e-7 becomes 1.5e-07.
    out += digits[0];
    if (digits.size() >= 2) {
        out += "." + digits.substr(1);
    }
    char e_buf[16];
    snprintf(e_buf, sizeof(e_buf), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + e_buf;
}

namespace {

// Over the library's value type: the elements of a document are stored as that type, and
// converting each to a common_json on the way down would copy every subtree once per level.
void write_value(std::string & out, const common_json::base & value, int indent, int depth,
                 const std::string & item_sep, const std::string & key_sep, bool ensure_ascii) {
    // Scalars are checked too, so a plain number at depth 128 throws; the check also bounds the
    // recursion.
    if (depth >= DECISION_JSON_MAX_DEPTH) {
        throw std::invalid_argument("JSON is nested more than " + std::to_string(DECISION_JSON_MAX_DEPTH) +
                                    " levels deep");
    }
    switch (value.type()) {
        case common_json::value_t::null: out += "null"; break;
        case common_json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case common_json::value_t::number_float: out += decision_json_format_float(value.get<double>()); break;
        case common_json::value_t::number_integer: out += std::to_string(value.get<int64_t>()); break;
        case common_json::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); break;
        case common_json::value_t::string:
            decision_json_write_string(out, value.get_ref<const std::string &>(), ensure_ascii);
            break;
        case common_json::value_t::array: {
            // Leaving early keeps an empty array on one line at any indent.
            if (value.empty()) {
                out += "[]";
                break;
            }
            const std::string inner = decision_json_newline_indent(indent, depth + 1);
            out += '[';
            bool first = true;
            for (const auto & element : value) {
                if (!first) {
                    out += item_sep;
                }
                first = false;
                out += inner;
                write_value(out, element, indent, depth + 1, item_sep, key_sep, ensure_ascii);
            }
            out += decision_json_newline_indent(indent, depth) + "]";
            break;
        }
        case common_json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                break;
            }
            const std::string inner = decision_json_newline_indent(indent, depth + 1);
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) {
                    out += item_sep;
                }
                first = false;
                out += inner;
                decision_json_write_string(out, it.key(), ensure_ascii);
                out += key_sep;
                write_value(out, it.value(), indent, depth + 1, item_sep, key_sep, ensure_ascii);
            }
            out += decision_json_newline_indent(indent, depth) + "}";
            break;
        }
        default: break;   // binary and discarded values have no JSON text
    }
}

}   // namespace

// depth is the level the value has in the surrounding text: it sets the indentation of inner lines
// and closing brackets, and it counts towards the nesting limit.
void decision_json_write_value(std::string & out, const common_json & value, int indent, int depth,
                               const std::string & item_sep, const std::string & key_sep, bool ensure_ascii) {
    write_value(out, value, indent, depth, item_sep, key_sep, ensure_ascii);
}

std::string decision_json_dump(const common_json & value, int indent, const std::string & item_sep,
                               const std::string & key_sep, bool ensure_ascii) {
    std::string out;
    decision_json_write_value(out, value, indent, 0, item_sep, key_sep, ensure_ascii);
    return out;
}
