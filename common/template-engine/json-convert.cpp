/*
 * Converts between parsed JSON and template values, and writes values back out as JSON text.
 * Incoming data passes through value_from_json, which global_from_json uses to fill a context's
 * variables. Outgoing values go through the recursive write_json, reached either from
 * value_to_json, which writes to a plain string stream, or from the tojson built-in, which writes
 * to a buffer with a size limit and can then escape the text to ASCII. Both directions stop at
 * VALUE_MAX_DEPTH nested containers, which bounds the recursion. Float text comes from float_repr,
 * which searches for a short decimal that reads back as the same double.
 */
#include "json-convert.h"

#include "builtins.h"
#include "runtime.h"
#include "source.h"
#include "unicode-utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace jinja {

//
// JSON -> values
//

value value_from_json(const common_json & j, bool mark_input, int depth) {
    // Handles one JSON node and calls itself for children with depth + 1. The mark_input flag
    // reaches string values at any level, but object keys are created without it.
    if (j.is_null()) {
        return mk_none();
    }
    if (j.is_boolean()) {
        return mk_bool(j.get<bool>());
    }
    // Must come before the is_number_integer test, which in nlohmann::json is true for unsigned
    // numbers as well. 9223372036854775807 still becomes an int, while 9223372036854775808 becomes
    // a float.
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        if (u > (uint64_t) std::numeric_limits<int64_t>::max()) {
            // beyond the signed range: keep the magnitude rather than wrapping to a negative number
            return mk_float((double) u);
        }
        return mk_int((int64_t) u);
    }
    if (j.is_number_integer()) {
        return mk_int(j.get<int64_t>());
    }
    if (j.is_number_float()) {
        return mk_float(j.get<double>());
    }
    if (j.is_string()) {
        return mk_string(j.get_ref<const std::string &>(), mark_input);
    }
    // Only containers are checked, so a scalar sitting at the maximum depth still converts. The
    // root has depth 0, which allows exactly VALUE_MAX_DEPTH containers inside one another.
    if ((j.is_array() || j.is_object()) && depth >= VALUE_MAX_DEPTH) {
        throw std::invalid_argument("JSON is nested more than " + std::to_string(VALUE_MAX_DEPTH) + " levels deep");
    }
    if (j.is_array()) {
        auto arr = std::make_shared<value_array_t>();
        arr->items.reserve(j.size());
        for (const auto & el : j) {
            arr->items.push_back(value_from_json(el, mark_input, depth + 1));
        }
        return arr;
    }
    if (j.is_object()) {
        value obj = mk_object();
        for (const auto & el : j.items()) {
            obj->insert(mk_string(el.key()), value_from_json(el.value(), mark_input, depth + 1));
        }
        return obj;
    }
    throw std::runtime_error("Unsupported JSON value type");
}

value value_from_json(const common_json & j, bool mark_input) {
    return value_from_json(j, mark_input, 0);
}

// Both the lower-case and the capitalised spellings count as constants, so both are kept from
// being bound as variables.
static bool is_language_constant(const std::string & name) {
    return name == "true" || name == "True" || name == "false" || name == "False" || name == "none" ||
           name == "None";
}

void global_from_json(context & ctx, const common_json & j, bool mark_input) {
    if (!j.is_object()) {
        throw std::runtime_error("global_from_json: input JSON value must be an object");
    }
    for (const auto & el : j.items()) {
        const std::string & name = el.key();
        JINJA_TRACE("jinja-value", "global_from_json: setting key '%s'", name.c_str());
        // Request data must not be able to redefine the language's constants or hide the
        // global built-ins (raise_exception, range, ...): such members are not bound.
        if (is_language_constant(name) || global_builtins().count(name) > 0) {
            // The member is skipped silently and the rest are still bound, so a caller gets no
            // error for a reserved name.
            continue;
        }
        ctx.variables->insert(mk_string(name), value_from_json(el.value(), mark_input, 0));
    }
}

//
// values -> JSON text
//

static void write_json_string(std::ostream & os, const std::string & text) {
    os.put('"');
    // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative, pass the c < 0x20 test and be escaped as control characters. As it is, they are
    // copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case 0x08: os << "\\b"; break;
            case 0x09: os << "\\t"; break;
            case 0x0A: os << "\\n"; break;
            case 0x0C: os << "\\f"; break;
            case 0x0D: os << "\\r"; break;
            case 0x22: os << "\\\""; break;
            case 0x5C: os << "\\\\"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    os << buf;
                } else {
                    os.put((char) c);
                }
        }
    }
    os.put('"');
}

std::string json_quote_string(const std::string & text) {
    std::ostringstream os;
    write_json_string(os, text);
    return os.str();
}

static void write_pad(std::ostream & os, int indent, int depth) {
    if (indent > 0) {
        // The product is taken in 64 bits because indent can be as large as the 32-bit maximum,
        // and multiplying it by depth would overflow an int.
        for (int64_t i = 0; i < (int64_t) indent * depth; ++i) os.put(' ');
    }
}

static void write_indent(std::ostream & os, int indent) {
    for (int i = 0; i < indent; ++i) os.put(' ');
}

// Writes one value and recurses for children. A negative indent puts everything on one line, zero
// breaks lines without padding, and a positive indent adds that many spaces per level. Kinds with
// no JSON form, such as functions and undefined, are written as null.
void write_json(std::ostream & os, const value & v, int depth, int indent, const std::string & item_sep,
                const std::string & key_sep, bool sort_keys) {
    const char * newline = indent >= 0 ? "\n" : "";
    if (!v) {
        os << "null";
        return;
    }
    switch (v->kind) {
        case KIND_NONE:
        case KIND_UNDEFINED:
        case KIND_FUNC:
        case KIND_KWARG:
            os << "null";
            return;
        case KIND_BOOL:
            os << (v->as_bool() ? "true" : "false");
            return;
        case KIND_INT:
            os << v->as_int();
            return;
        case KIND_FLOAT:
            os << json_float_text(v->as_float());
            return;
        case KIND_STRING:
            write_json_string(os, string_parts_text(static_cast<const value_string_t &>(*v).parts));
            return;
        default:
            break;
    }
    // Scalars have returned by now, so the limit applies to arrays and objects only. It also ends
    // the recursion if a container holds itself.
    if (depth >= VALUE_MAX_DEPTH) {
        throw std::runtime_error(value_nesting_message());
    }
    if (v->is_array_like()) {
        const auto & items = static_cast<const value_array_t &>(*v).items;
        os.put('[');
        if (!items.empty()) {
            os << newline;
            for (size_t i = 0; i < items.size(); ++i) {
                write_pad(os, indent, depth);
                // Children sit one level deeper than the bracket: write_pad covers the container's
                // own depth and this adds one more step. With indent 2 at depth 1, items start
                // after 4 spaces and the closing bracket after 2.
                if (indent > 0) write_indent(os, indent);
                write_json(os, items[i], depth + 1, indent, item_sep, key_sep, sort_keys);
                if (i + 1 < items.size()) os << item_sep;
                os << newline;
            }
            write_pad(os, indent, depth);
        }
        os.put(']');
        return;
    }
    // object
    const auto & entries = static_cast<const value_object_t &>(*v).entries;
    // Keys are turned into text before sorting, since they need not be strings. The list points at
    // the values inside entries, so the object must not change while it is being written.
    std::vector<std::pair<std::string, const value *>> list;
    list.reserve(entries.size());
    for (const auto & e : entries) {
        std::string key = e.first->kind == KIND_FLOAT ? json_float_text(e.first->as_float())
                                                      : string_parts_text(e.first->as_string());
        list.emplace_back(std::move(key), &e.second);
    }
    if (sort_keys) {
        // Sorting compares the key text byte by byte, so "10" comes before "9". Entries with equal
        // key text keep their stored order.
        std::stable_sort(list.begin(), list.end(),
                         [](const auto & a, const auto & b) { return a.first < b.first; });
    }
    os.put('{');
    if (!list.empty()) {
        os << newline;
        for (size_t i = 0; i < list.size(); ++i) {
            write_pad(os, indent, depth);
            if (indent > 0) write_indent(os, indent);
            write_json_string(os, list[i].first);
            os << key_sep;
            write_json(os, *list[i].second, depth + 1, indent, item_sep, key_sep, sort_keys);
            if (i + 1 < list.size()) os << item_sep;
            os << newline;
        }
        write_pad(os, indent, depth);
    }
    os.put('}');
}

std::string value_to_json(const value & v, int indent, const std::string & item_sep, const std::string & key_sep,
                          bool sort_keys) {
    std::ostringstream os;
    write_json(os, v, 0, indent, item_sep, key_sep, sort_keys);
    std::string r = os.str();
    JINJA_TRACE("jinja-value", "value_to_json: result=%s", r.c_str());
    return r;
}

//
// float text
//

std::string json_float_text(double x) {
    // These spellings match what Python's json module writes; standard JSON has no token for them.
    // float_repr spells the same values differently, so they have to be handled before it is
    // called.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
    return float_repr(x);
}

static bool reads_back(const std::string & digits, int exp10, double a) {
    // digits d0 d1 ... as the integer d0d1..., scaled by 10^exp10
    const std::string text = digits + "e" + std::to_string(exp10);
    // The comparison is exact on purpose: the digits are good enough only if parsing them gives
    // the very same double.
    return std::strtod(text.c_str(), nullptr) == a;
}

std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

    const double a = std::fabs(x);
    int          bexp = 0;
    // frexp returns exactly 0.5 for a power of two. The doubles below such a value are spaced half
    // as far apart as those above it, which matters for the extra attempt in the loop.
    const bool   pow2 = std::frexp(a, &bexp) == 0.5;

    // Precision p yields p + 1 digits. Normal doubles can start at 15 digits, because any shorter
    // decimal that works shows up there with trailing zeros. Subnormal numbers carry less
    // precision, so their search starts at a single digit; zero takes this path too.
    int p = a < 2.2250738585072014e-308 ? 0 : 14;
    std::string digits;
    int         e = 0;
    for (;; ++p) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%.*e", p, a);
        const char * epos = std::strchr(buf, 'e');
        e                 = std::atoi(epos + 1);
        std::string d;
        for (const char * c = buf; c < epos; ++c) {
            if (*c != '.') d.push_back(*c);
        }
        // 17 significant digits identify any double, so this precision is accepted without a check
        // and the loop is sure to end.
        if (p >= 16) {
            digits = d;
            break;
        }
        if (reads_back(d, e - p, a)) {
            digits = d;
            break;
        }
        // Near a power of two the closest decimal may fall below the value and read back as its
        // neighbour, while the next decimal up still reads back correctly. A last digit of 9 is
        // skipped because adding one would need a carry.
        if (pow2 && d.back() != '9') {
            std::string up = d;
            up.back() = (char) (up.back() + 1);
            if (reads_back(up, e - p, a)) {
                digits = up;
                break;
            }
        }
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    const int   n    = (int) digits.size();
    std::string sign = std::signbit(x) ? "-" : "";
    std::string r    = sign;
    // Exponent form is used outside 1e-4 to below 1e16: 1e16 prints as "1e+16" and 0.00001 as
    // "1e-05", with at least two exponent digits.
    if (e < -4 || e > 15) {
        r += digits[0];
        if (n >= 2) {
            r += ".";
            r += digits.substr(1);
        }
        char buf[16];
        snprintf(buf, sizeof(buf), "e%c%02d", e < 0 ? '-' : '+', std::abs(e));
        r += buf;
    } else if (e >= 0) {
        // k is the number of digits before the point. For 1.5 the digits are "15" and k is 1,
        // giving "1.5"; for 100 the digits are "1" and k is 3, so two zeros and ".0" are added and
        // the result still reads as a float.
        const int k = e + 1;
        if (k < n) {
            r += digits.substr(0, (size_t) k);
            r += ".";
            r += digits.substr((size_t) k);
        } else {
            r += digits;
            r += std::string((size_t) (k - n), '0');
            r += ".0";
        }
    } else {
        r += "0.";
        // The zeros fill the gap after the point: 0.001 has e = -3, so two zeros precede the digit
        // 1.
        r += std::string((size_t) (-e - 1), '0');
        r += digits;
    }
    return r;
}

//
// ASCII escaping of JSON text
//

std::string escape_non_ascii(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escape    = false;
    char buf[8];
    auto put_escape = [&](uint32_t cp) {
        snprintf(buf, sizeof(buf), "\\u%04x", (unsigned) cp);
        out += buf;
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char) text[i];
        if (!in_string) {
            out.push_back((char) c);
            if (c == '"') in_string = true;
            ++i;
        } else if (escape) {
            out.push_back((char) c);
            escape = false;
            ++i;
        } else if (c == '\\') {
            out.push_back((char) c);
            escape = true;
            ++i;
        } else if (c == '"') {
            out.push_back((char) c);
            in_string = false;
            ++i;
        } else if (c >= 0x80) {
            const utf8_decode_result d = utf8_decode_at(text.data(), text.size(), i);
            if (d.status != utf8_decode_status::ok || d.length == 0) {
                // An undecodable byte becomes the replacement character and the scan moves on by
                // one byte. Testing for length 0 as well guarantees that the loop advances.
                out += "\\ufffd";
                ++i;
                continue;
            }
            if (d.codepoint > 0xFFFF) {
                const uint32_t v = d.codepoint - 0x10000;
                put_escape(0xD800 + ((v >> 10) & 0x3FF));
                put_escape(0xDC00 + (d.codepoint & 0x3FF));
            } else {
                put_escape(d.codepoint);
            }
            i += d.length;
        } else {
            out.push_back((char) c);
            ++i;
        }
    }
    return out;
}

//
// tojson
//

namespace {

// String sink that refuses to grow past a byte limit: an indent or a structure chosen by a
// template must not be able to allocate without bound.
class limited_string_buf : public std::streambuf {
  public:
    explicit limited_string_buf(int64_t limit) : limit_(limit) {}
    std::string & str() { return out_; }

  protected:
    // No put area is ever set, so single characters arrive here and longer runs in xsputn; both
    // check the limit before storing anything.
    int_type overflow(int_type ch) override {
        if (ch == traits_type::eof()) return traits_type::not_eof(ch);
        check(1);
        out_.push_back((char) ch);
        return ch;
    }
    std::streamsize xsputn(const char * s, std::streamsize n) override {
        check((int64_t) n);
        out_.append(s, (size_t) n);
        return n;
    }

  private:
    void check(int64_t n) {
        if ((int64_t) out_.size() + n > limit_) {
            throw std::runtime_error("string result exceeds " + std::to_string(limit_) + " bytes");
        }
    }
    int64_t     limit_;
    std::string out_;
};

} // namespace

// Serialises its first argument; the four options can be given by keyword or by position. An
// indent that is not an integer is ignored, which leaves the one-line form.
value builtin_tojson(const func_args & args) {
    args.ensure_count(1, 5);
    const value ensure_ascii = args.get_kwarg_or_pos("ensure_ascii", 1);
    const value indent_v     = args.get_kwarg_or_pos("indent", 2);
    const value separators   = args.get_kwarg_or_pos("separators", 3);
    const value sort_keys_v  = args.get_kwarg_or_pos("sort_keys", 4);

    if (args.ctx != nullptr && args.ctx->usage_tracking) {
        mark_used(args.args[0], true, 0);
    }

    int indent = -1;
    if (indent_v && indent_v->kind == KIND_INT) {
        const int64_t n = indent_v->as_int();
        // the writer works on a 32-bit indent; larger requests are clamped, not wrapped
        indent = (int) std::max<int64_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()),
                                          std::numeric_limits<int32_t>::min());
    }
    const bool sort_keys = sort_keys_v && sort_keys_v->as_bool();
    const bool ascii     = ensure_ascii && ensure_ascii->as_bool();

    // With line breaks the separator has no trailing space, since a newline follows it. A
    // separators list with one item replaces only the item separator; the second item, if present,
    // replaces the key separator.
    std::string item_sep = indent < 0 ? ", " : ",";
    std::string key_sep  = ": ";
    if (separators && separators->is_array_like()) {
        const auto & items = separators->as_array();
        if (!items.empty()) item_sep = string_parts_text(items[0]->as_string());
        if (items.size() >= 2) key_sep = string_parts_text(items[1]->as_string());
    }

    const int64_t limit = args.ctx != nullptr && args.ctx->limits ? args.ctx->limits->max_string_bytes
                                                                  : render_limits().max_string_bytes;
    limited_string_buf buf(limit);
    std::ostream       os(&buf);
    // Standard streams catch exceptions thrown by their buffer and merely set badbit. With badbit
    // enabled here the size error is rethrown; otherwise the output would be cut short without
    // notice.
    os.exceptions(std::ios::badbit);
    write_json(os, args.args[0], 0, indent, item_sep, key_sep, sort_keys);
    std::string text = std::move(buf.str());
    JINJA_TRACE("jinja-value", "value_to_json: result=%s", text.c_str());
    if (ascii) {
        text = escape_non_ascii(text);
    }
    return mk_string(text);
}

} // namespace jinja

// Returns false alike for a missing key, a value of another type and a j that is not an object, so
// callers need no check beforehand.
bool json_key_is_array(const common_json & j, const std::string & key) {
    if (!j.is_object()) return false;
    for (const auto & el : j.items()) {
        if (el.key() == key) return el.value().is_array();
    }
    return false;
}

bool json_key_is_string(const common_json & j, const std::string & key) {
    if (!j.is_object()) return false;
    for (const auto & el : j.items()) {
        if (el.key() == key) return el.value().is_string();
    }
    return false;
}
