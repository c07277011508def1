#include "json-schema-to-grammar.h"

#include "base/common.h"
#include "peg-parser.h"
#include "trie.h"
#include "unicode-utf8.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

static constexpr int32_t SCHEMA_MAX_DEPTH = 128;
static constexpr int32_t PATTERN_MAX_GROUP_DEPTH = 128;
static constexpr int32_t PROPERTY_NAME_MAX_LENGTH = 128;
// Optional keys are written in blocks that repeat each name some log2(n) / 2 times on average, so
// that a hostile schema's grammar stays bounded: 4,096 names of 128 characters that share little
// write about 9 MB of grammar, converted and read in under half a second.
static constexpr size_t OBJECT_MAX_OPTIONAL_KEYS = 4096;
// Up to this many optional keys (other keys counting as one) an object chains them as rules, one
// per key; past it they go in blocks of tries, whose text is harder to read but whose matcher
// follows one parse stack per block instead of one per key left.
static constexpr size_t OBJECT_CHAIN_MAX_OPTIONAL_KEYS = 8;
// The grammar parser refuses a repetition minimum above this and reads a larger maximum as
// unbounded.
static constexpr int32_t GRAMMAR_MAX_REPETITIONS = 2000;
// Array bounds past the parser's are counted in blocks of whole repetitions, at most this many
// blocks of at most this many; a larger maxItems (more items than any context holds) is written
// unbounded.
static constexpr int32_t ITEMS_MAX_COUNTED = GRAMMAR_MAX_REPETITIONS * GRAMMAR_MAX_REPETITIONS;

using K = common_chat_schema_kind;

// ---- built-in rules ----

const std::string & json_schema_space_rule() {
    static const std::string body = R"(| " " | "\n"{1,2} [ \t]{0,20})";
    return body;
}

const std::map<std::string, json_schema_builtin_rule> & json_schema_primitive_rules() {
    static const std::map<std::string, json_schema_builtin_rule> rules = {
        {"boolean", {R"(("true" | "false"))", {}}},
        {"decimal-part", {R"([0-9]{1,16})", {}}},
        {"integral-part", {R"([0] | [1-9] [0-9]{0,15})", {}}},
        {"number",
         {R"(("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)?)",
          {"integral-part", "decimal-part"}}},
        {"integer", {R"(("-"? integral-part))", {"integral-part"}}},
        {"value",
         {"object | array | string | number | boolean | null",
          {"object", "array", "string", "number", "boolean", "null"}}},
        {"object",
         {R"("{" space ( string ":" space value ("," space string ":" space value)* )? space "}")",
          {"string", "value"}}},
        {"array", {R"("[" space ( value ("," space value)* )? space "]")", {"value"}}},
        {"uuid",
         {R"("\"" [0-9a-fA-F]{8} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{12} "\"")",
          {}}},
        {"char", {R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))", {}}},
        {"string", {R"("\"" char* "\"")", {"char"}}},
        {"null", {R"("null")", {}}},
    };
    return rules;
}

const std::map<std::string, json_schema_builtin_rule> & json_schema_format_rules() {
    static const std::map<std::string, json_schema_builtin_rule> rules = {
        {"date", {R"([0-9]{4} "-" ( "0" [1-9] | "1" [0-2] ) "-" ( "0" [1-9] | [1-2] [0-9] | "3" [0-1] ))", {}}},
        {"time",
         {R"(([01] [0-9] | "2" [0-3]) ":" [0-5] [0-9] ":" [0-5] [0-9] ( "." [0-9]{3} )? ( "Z" | ( "+" | "-" ) ( [01] [0-9] | "2" [0-3] ) ":" [0-5] [0-9] ))",
          {}}},
        {"date-time", {R"(date "T" time)", {"date", "time"}}},
        {"date-string", {R"("\"" date "\"")", {"date"}}},
        {"time-string", {R"("\"" time "\"")", {"time"}}},
        {"date-time-string", {R"("\"" date-time "\"")", {"date-time"}}},
    };
    return rules;
}

const std::unordered_set<std::string> & json_schema_reserved_rule_names() {
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> s = {"root"};
        for (const auto & kv : json_schema_primitive_rules()) {
            s.insert(kv.first);
        }
        for (const auto & kv : json_schema_format_rules()) {
            s.insert(kv.first);
        }
        return s;
    }();
    return names;
}

bool json_schema_pattern_is_special(char c) {
    switch (c) {
        case '^':
        case '$':
        case '.':
        case '[':
        case ']':
        case '(':
        case ')':
        case '|':
        case '{':
        case '}':
        case '*':
        case '+':
        case '?': return true;
        default: return false;
    }
}

static const json_schema_builtin_rule & primitive(const char * name) { return json_schema_primitive_rules().at(name); }

// ---- grammar text helpers ----

std::string grammar_literal(const std::string & text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c; break;
        }
    }
    out += '"';
    return out;
}

std::string repetition_text(const std::string & item, int32_t min, int32_t max, const std::string & separator) {
    if (max == 0) {
        return "";
    }
    if (min == 0 && max == 1) {
        return item + "?";
    }
    const bool unbounded = max == GRAMMAR_REPEAT_UNBOUNDED;
    if (separator.empty()) {
        if (min == 1 && unbounded) {
            return item + "+";
        }
        if (min == 0 && unbounded) {
            return item + "*";
        }
        return item + "{" + std::to_string(min) + "," + (unbounded ? "" : std::to_string(max)) + "}";
    }
    const std::string rest = repetition_text("(" + separator + " " + item + ")", min == 0 ? 0 : min - 1,
                                             unbounded ? GRAMMAR_REPEAT_UNBOUNDED : max - 1, "");
    const std::string result = item + " " + rest;
    return min == 0 ? "(" + result + ")?" : result;
}

std::string constant_literal(const common_json & value) { return grammar_literal(value.dump()); }

// ---- integer ranges ----

namespace {

// Integer bounds are negated while the text is built; 128 bits keep -INT64_MIN representable.
using wide_int = __int128;

std::string wide_to_string(wide_int v) {
    if (v == 0) {
        return "0";
    }
    const bool neg = v < 0;
    unsigned __int128 u = neg ? (unsigned __int128) (-(v + 1)) + 1 : (unsigned __int128) v;
    std::string s;
    while (u > 0) {
        s += (char) ('0' + (int) (u % 10));
        u /= 10;
    }
    if (neg) {
        s += '-';
    }
    std::reverse(s.begin(), s.end());
    return s;
}

struct range_writer {
    std::string out;

    void digit_range(char a, char b) {
        out += '[';
        out += a;
        if (a != b) {
            out += '-';
            out += b;
        }
        out += ']';
    }

    void more_digits(int32_t lo, int32_t hi) {
        out += "[0-9]";
        if (lo == 1 && hi == 1) {
            return;
        }
        out += "{" + std::to_string(lo);
        if (hi != lo) {
            out += ",";
            if (hi != GRAMMAR_REPEAT_UNBOUNDED) {
                out += std::to_string(hi);
            }
        }
        out += "}";
    }

    static bool all_of(const std::string & s, char c) {
        return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
    }

    void uniform_range(const std::string & from, const std::string & to) {
        size_t i = 0;
        while (i < from.size() && i < to.size() && from[i] == to[i]) {
            ++i;
        }
        if (i > 0) {
            out += "\"" + from.substr(0, i) + "\"";
        }
        if (i >= from.size() || i >= to.size()) {
            return;
        }
        if (i > 0) {
            out += " ";
        }
        const size_t sub = from.size() - i - 1;
        if (sub == 0) {
            out += "[";
            out += from[i];
            out += "-";
            out += to[i];
            out += "]";
            return;
        }
        out += "(";
        bool skip_last = false;
        if (all_of(from.substr(i + 1), '0')) {
            digit_range(from[i], (char) (to[i] - 1));
            out += " ";
            more_digits((int32_t) sub, (int32_t) sub);
        } else {
            out += "[";
            out += from[i];
            out += "] (";
            uniform_range(from.substr(i + 1), std::string(sub, '9'));
            out += ")";
            if (from[i] < to[i] - 1) {
                out += " | ";
                if (all_of(to.substr(i + 1), '9')) {
                    digit_range((char) (from[i] + 1), to[i]);
                    skip_last = true;
                } else {
                    digit_range((char) (from[i] + 1), (char) (to[i] - 1));
                }
                out += " ";
                more_digits((int32_t) sub, (int32_t) sub);
            }
        }
        if (!skip_last) {
            out += " | ";
            digit_range(to[i], to[i]);
            out += " ";
            uniform_range(std::string(sub, '0'), to.substr(i + 1));
        }
        out += ")";
    }

    // Digit strings at least `m` (same length, compared digit by digit) or longer, up to the limit.
    // The digit count of `m` is kept through the recursion: leading zeros of a remainder matter.
    void at_least(const std::string & m, int32_t decimals_left, bool top_level) {
        const int32_t less = std::max(decimals_left - 1, 1);
        const char start = top_level ? '1' : '0';
        if (all_of(m, '0')) {
            if (top_level) {
                out += "[0] | [1-9] ";
                more_digits(0, less);
            } else {
                more_digits((int32_t) m.size(), decimals_left);
            }
            return;
        }
        const char c = m[0];
        if (m.size() == 1) {
            if (c > start) {
                digit_range(start, (char) (c - 1));
                out += " ";
                more_digits(1, less);
                out += " | ";
            }
            digit_range(c, '9');
            out += " ";
            more_digits(0, less);
            return;
        }
        const int32_t n = (int32_t) m.size();
        // longer numbers with a smaller first digit, when the digit limit leaves room for them
        if (c > start && n <= less) {
            digit_range(start, (char) (c - 1));
            out += " ";
            more_digits(n, less);
            out += " | ";
        }
        digit_range(c, c);
        out += " (";
        at_least(m.substr(1), less, false);
        out += ")";
        if (c < '9') {
            out += " | ";
            digit_range((char) (c + 1), '9');
            out += " ";
            more_digits(n - 1, less);
        }
    }

    void range(bool has_min, wide_int min, bool has_max, wide_int max, int32_t decimals_left, bool top_level) {
        const int32_t less = std::max(decimals_left - 1, 1);
        if (has_min && has_max) {
            if (min < 0 && max < 0) {
                out += "\"-\" (";
                range(true, -max, true, -min, decimals_left, true);
                out += ")";
                return;
            }
            if (min < 0) {
                out += "\"-\" (";
                range(true, 0, true, -min, decimals_left, true);
                out += ") | ";
                min = 0;
            }
            std::string m = wide_to_string(min);
            const std::string big = wide_to_string(max);
            for (size_t d = m.size(); d < big.size(); ++d) {
                uniform_range(m, std::string(d, '9'));
                m = "1" + std::string(d, '0');
                out += " | ";
            }
            uniform_range(m, big);
            return;
        }
        if (has_min) {
            if (min < 0) {
                out += "\"-\" (";
                range(false, 0, true, -min, decimals_left, false);
                out += ") | [0] | [1-9] ";
                more_digits(0, decimals_left - 1);
                return;
            }
            // a minimum longer than the digit limit still admits the numbers of its own length
            const std::string m = wide_to_string(min);
            at_least(m, std::max(decimals_left, (int32_t) m.size()), top_level);
            return;
        }
        if (has_max) {
            if (max >= 0) {
                if (top_level) {
                    out += "\"-\" [1-9] ";
                    more_digits(0, less);
                    out += " | ";
                }
                range(true, 0, true, max, decimals_left, true);
            } else {
                out += "\"-\" (";
                range(true, -max, false, 0, decimals_left, false);
                out += ")";
            }
            return;
        }
        throw std::runtime_error("At least one of min_value or max_value must be set");
    }
};

}   // namespace

std::string integer_range_text(int64_t minimum, int64_t maximum, int32_t decimals_left, bool top_level) {
    range_writer w;
    w.range(minimum != std::numeric_limits<int64_t>::min(), minimum, maximum != std::numeric_limits<int64_t>::max(),
            maximum, decimals_left, top_level);
    return w.out;
}

size_t pattern_escape_length(const std::string & text, size_t pos) {
    if (pos + 1 >= text.size() || text[pos] != '\\') {
        return 0;
    }
    size_t digits = 0;
    switch (text[pos + 1]) {
        case '"':
        case '-':
        case '[':
        case '\\':
        case ']':
        case 'n':
        case 'r':
        case 't': return 2;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default: return 0;
    }
    if (pos + 2 + digits > text.size()) {
        return 0;
    }
    for (size_t i = 0; i < digits; ++i) {
        if (!std::isxdigit((unsigned char) text[pos + 2 + i])) {
            return 0;
        }
    }
    return 2 + digits;
}

// ---- rule table ----

common_chat_schema_converter::common_chat_schema_converter(bool dot_matches_line_breaks) :
    dot_matches_line_breaks(dot_matches_line_breaks) {
    rules_["space"] = json_schema_space_rule();
}

void common_chat_schema_converter::store(const std::string & name, const std::string & body) {
    // a stored name only ever gets the body it already has, so new names are all a rollback undoes
    if (rules_.emplace(name, body).second && added_ != nullptr) {
        added_->push_back(name);
    }
}

std::string common_chat_schema_converter::add_rule(const std::string & name, const std::string & body) {
    const std::string n = sanitize_rule_name(name);
    auto it = rules_.find(n);
    if (it == rules_.end() || it->second == body) {
        store(n, body);
        return n;
    }
    for (uint64_t i = 0;; ++i) {
        const std::string candidate = n + std::to_string(i);
        auto c = rules_.find(candidate);
        if (c == rules_.end() || c->second == body) {
            store(candidate, body);
            return candidate;
        }
    }
}

std::string common_chat_schema_converter::add_builtin_rule(const std::string & name,
                                                           const json_schema_builtin_rule & rule) {
    const std::string result = add_rule(name, rule.content);
    for (const auto & dep : rule.deps) {
        const json_schema_builtin_rule * entry = nullptr;
        auto p = json_schema_primitive_rules().find(dep);
        if (p != json_schema_primitive_rules().end()) {
            entry = &p->second;
        } else {
            auto f = json_schema_format_rules().find(dep);
            if (f != json_schema_format_rules().end()) {
                entry = &f->second;
            }
        }
        if (entry == nullptr) {
            errors_.push_back("Rule " + dep + " not known");
            continue;
        }
        if (rules_.find(dep) == rules_.end()) {
            add_builtin_rule(dep, *entry);
        }
    }
    return result;
}

void common_chat_schema_converter::report_problems() const {
    if (!errors_.empty()) {
        throw std::invalid_argument("JSON schema conversion failed:\n" + string_join_sep(errors_, "\n"));
    }
    if (!warnings_.empty()) {
        fprintf(stderr, "WARNING: JSON schema conversion was incomplete: %s\n",
                string_join_sep(warnings_, "; ").c_str());
    }
}

std::string common_chat_schema_converter::grammar_text() const {
    std::string out;
    for (const auto & kv : rules_) {
        out += kv.first;
        out += " ::= ";
        out += kv.second;
        out += "\n";
    }
    return out;
}

// ---- schema conversion ----

// Schemas converted after text of their own (a key, a bracket) no longer stand at the left edge of
// the references under conversion; the set is restored when they are done.
struct left_edge_reset {
    std::unordered_set<std::string> & refs;
    std::unordered_set<std::string> saved;

    explicit left_edge_reset(std::unordered_set<std::string> & r) : refs(r), saved(std::move(r)) { refs.clear(); }

    ~left_edge_reset() { refs = std::move(saved); }
};

static std::invalid_argument schema_nesting_error() {
    return std::invalid_argument("JSON schema is nested more than " + std::to_string(SCHEMA_MAX_DEPTH) +
                                 " levels deep");
}

std::string common_chat_schema_converter::convert(const common_chat_schema & schema, const std::string & name) {
    struct depth_guard {
        int32_t & d;
        explicit depth_guard(int32_t & d) : d(d) { ++d; }
        ~depth_guard() { --d; }
    } guard(depth);
    if (depth > SCHEMA_MAX_DEPTH) {
        throw schema_nesting_error();
    }

    const bool reserved = json_schema_reserved_rule_names().count(name) != 0;
    const std::string rule_name = reserved ? name + "-" : name.empty() ? std::string("root") : name;
    const std::string prefix = name.empty() ? std::string() : name + "-";

    // Kinds without a rule of their own share the table rule (at the top it becomes the root).
    auto builtin = [&](const char * table_name) {
        return add_builtin_rule(rule_name == "root" ? "root" : table_name, primitive(table_name));
    };

    switch (schema.kind()) {
        case K::SCHEMA_ANY: return add_rule(rule_name, add_builtin_rule("value", primitive("value")));
        case K::SCHEMA_REF: return add_rule(rule_name, ref_rule(schema.as<common_chat_schema_ref>()));
        case K::SCHEMA_ANY_OF:
            return add_rule(rule_name, union_rule_body(schema.as<common_chat_schema_any_of>().schemas, name));
        case K::SCHEMA_ALL_OF: return all_of_rule(schema.as<common_chat_schema_all_of>(), name, rule_name);
        case K::SCHEMA_CONST: return add_rule(rule_name, constant_literal(schema.as<common_chat_schema_const>().value));
        case K::SCHEMA_ENUM: {
            std::vector<std::string> texts;
            for (const auto & v : schema.as<common_chat_schema_enum>().values) {
                texts.push_back(v.dump());
            }
            return add_rule(rule_name, "(" + trie_alternatives(texts, {}, rule_name) + ")");
        }
        case K::SCHEMA_NULL: return builtin("null");
        case K::SCHEMA_BOOLEAN: return builtin("boolean");
        case K::SCHEMA_NUMBER: return builtin("number");
        case K::SCHEMA_INTEGER: {
            const auto & s = schema.as<common_chat_schema_integer>();
            const bool has_min = s.minimum != std::numeric_limits<int64_t>::min();
            const bool has_max = s.maximum != std::numeric_limits<int64_t>::max();
            if (!has_min && !has_max) {
                return builtin("integer");
            }
            if (s.minimum > s.maximum) {
                // no integer satisfies the bounds; a reversed range would only yield broken classes
                errors_.push_back("Integer range is empty: minimum " + std::to_string(s.minimum) +
                                  " is above maximum " + std::to_string(s.maximum));
                return add_rule(rule_name, "");
            }
            return add_rule(rule_name, "(" + integer_range_text(s.minimum, s.maximum, 16, true) + ")");
        }
        case K::SCHEMA_STRING: {
            const auto & s = schema.as<common_chat_schema_string>();
            if (!s.pattern.empty()) {
                return pattern_rule(s.pattern, rule_name);
            }
            switch (s.format) {
                case common_chat_schema_format::uuid: return builtin("uuid");
                case common_chat_schema_format::date:
                    return add_rule(rule_name,
                                    add_builtin_rule("date-string", json_schema_format_rules().at("date-string")));
                case common_chat_schema_format::time:
                    return add_rule(rule_name,
                                    add_builtin_rule("time-string", json_schema_format_rules().at("time-string")));
                case common_chat_schema_format::date_time:
                    return add_rule(rule_name, add_builtin_rule("date-time-string",
                                                                json_schema_format_rules().at("date-time-string")));
                default: break;
            }
            if (s.min_length <= 0 && s.max_length < 0) {
                return builtin("string");
            }
            if (s.max_length >= 0 && s.min_length > s.max_length) {
                // as for integers: no string satisfies the bounds, and a reversed count breaks the grammar
                errors_.push_back("String length range is empty: minLength " + std::to_string(s.min_length) +
                                  " is above maxLength " + std::to_string(s.max_length));
                return add_rule(rule_name, "");
            }
            if (s.min_length > GRAMMAR_MAX_REPETITIONS) {
                throw std::invalid_argument("JSON schema minLength is above " +
                                            std::to_string(GRAMMAR_MAX_REPETITIONS));
            }
            const std::string c = add_builtin_rule("char", primitive("char"));
            const int32_t max = s.max_length < 0 ? GRAMMAR_REPEAT_UNBOUNDED : s.max_length;
            return add_rule(rule_name, R"("\"" )" + repetition_text(c, s.min_length, max, "") + R"( "\"")");
        }
        case K::SCHEMA_ARRAY: {
            const auto & s = schema.as<common_chat_schema_array>();
            if (s.items->kind() == K::SCHEMA_ANY && s.min_items == 0 && s.max_items < 0) {
                return builtin("array");
            }
            if (s.max_items >= 0 && s.min_items > s.max_items) {
                errors_.push_back("Array length range is empty: minItems " + std::to_string(s.min_items) +
                                  " is above maxItems " + std::to_string(s.max_items));
                return add_rule(rule_name, "");
            }
            if (s.min_items > GRAMMAR_MAX_REPETITIONS) {
                throw std::invalid_argument("JSON schema minItems is above " + std::to_string(GRAMMAR_MAX_REPETITIONS));
            }
            const left_edge_reset after_bracket(refs_at_left_edge);
            const std::string item = convert(*s.items, prefix + "item");
            int32_t max = s.max_items < 0 || s.max_items > ITEMS_MAX_COUNTED ? GRAMMAR_REPEAT_UNBOUNDED : s.max_items;
            // Without a minimum the repetition sits in an optional group, and the parser counts each
            // rule it generates for the group's bound against its limit; a bound past the limit it
            // reads as none. Such bounds are counted in blocks instead.
            if (max != GRAMMAR_REPEAT_UNBOUNDED && max - s.min_items > GRAMMAR_MAX_REPETITIONS - 2) {
                const std::string next = R"("," space )" + item;
                const std::string more = counted_items(next, max - std::max(s.min_items, 1), rule_name);
                if (s.min_items == 0) {
                    return add_rule(rule_name, R"("[" space ()" + item + " " + more + R"()? space "]")");
                }
                const std::string exact = repetition_text("(" + next + ")", s.min_items - 1, s.min_items - 1, "");
                return add_rule(rule_name, R"("[" space )" + item + (exact.empty() ? "" : " " + exact) + " " + more +
                                               R"( space "]")");
            }
            return add_rule(rule_name, R"("[" space )" + repetition_text(item, s.min_items, max, R"("," space)") +
                                           R"( space "]")");
        }
        case K::SCHEMA_TUPLE: {
            const auto & s = schema.as<common_chat_schema_tuple>();
            const left_edge_reset after_bracket(refs_at_left_edge);
            std::vector<std::string> items;
            for (size_t i = 0; i < s.items.size(); ++i) {
                items.push_back(convert(*s.items[i], prefix + "tuple-" + std::to_string(i)));
            }
            return add_rule(rule_name, R"("[" space )" + string_join_sep(items, R"( "," space )") + R"( space "]")");
        }
        case K::SCHEMA_OBJECT: {
            const auto & s = schema.as<common_chat_schema_object>();
            if (s.properties.empty() && s.additional_properties && s.additional_properties->kind() == K::SCHEMA_ANY) {
                return add_rule(rule_name, add_builtin_rule("object", primitive("object")));
            }
            std::vector<merged_property> props;
            std::unordered_set<std::string> required;
            for (const auto & p : s.properties) {
                props.push_back({p.name, p.schema.get()});
                if (p.required) {
                    required.insert(p.name);
                }
            }
            return add_rule(rule_name, object_rule_body(props, required, name, s.additional_properties.get()));
        }
    }
    return "";
}

std::string common_chat_schema_converter::ref_rule(const common_chat_schema_ref & ref) {
    const size_t hash = ref.ref.find('#');
    const std::string fragment = hash == std::string::npos ? ref.ref : ref.ref.substr(hash + 1);
    const std::string name = "ref" + sanitize_rule_name(fragment);
    if (rules_.count(name) != 0) {
        return name;
    }
    if (refs_being_resolved.count(ref.ref) != 0) {
        if (refs_at_left_edge.count(ref.ref) != 0) {
            // the grammar parser refuses left recursion, and the rule could never match anyway
            throw std::invalid_argument("JSON schema $ref " + ref.ref + " refers to itself before any text");
        }
        return name;
    }
    if (ref.target == nullptr) {
        errors_.push_back("Unresolved $ref " + ref.ref);
        return "";
    }
    refs_being_resolved.insert(ref.ref);
    refs_at_left_edge.insert(ref.ref);
    std::string result = convert(*ref.target, name);
    refs_at_left_edge.erase(ref.ref);
    refs_being_resolved.erase(ref.ref);
    return result;
}

std::string common_chat_schema_converter::union_rule_body(const std::vector<common_chat_schema_ptr> & alternatives,
                                                          const std::string & name) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < alternatives.size(); ++i) {
        const std::string sub = name.empty() ? "alternative-" + std::to_string(i) : name + "-" + std::to_string(i);
        parts.push_back(convert(*alternatives[i], sub));
    }
    return string_join_sep(parts, " | ");
}

std::string common_chat_schema_converter::all_of_rule(const common_chat_schema_all_of & schema,
                                                      const std::string & name, const std::string & rule_name) {
    std::vector<merged_property> props;
    std::unordered_set<std::string> required;
    std::map<std::string, size_t> enum_counts;
    std::vector<const common_chat_schema *> others;

    std::function<void(const common_chat_schema &, bool, int32_t)> collect = [&](const common_chat_schema & c, bool req,
                                                                                 int32_t d) {
        if (d > SCHEMA_MAX_DEPTH - 1) {
            throw schema_nesting_error();
        }
        switch (c.kind()) {
            case K::SCHEMA_REF: {
                const auto * target = c.as<common_chat_schema_ref>().target;
                if (target != nullptr) {
                    collect(*target, req, d + 1);
                }
                return;
            }
            case K::SCHEMA_OBJECT:
                for (const auto & p : c.as<common_chat_schema_object>().properties) {
                    props.push_back({p.name, p.schema.get()});
                    if (req) {
                        required.insert(p.name);
                    }
                }
                return;
            case K::SCHEMA_ENUM:
                for (const auto & v : c.as<common_chat_schema_enum>().values) {
                    enum_counts[v.dump()] += 1;
                }
                return;
            case K::SCHEMA_ANY: return;
            default:
                if (req) {
                    others.push_back(&c);
                }
                return;
        }
    };

    // Whether a part, seen through its references, is an enum or places no constraint.
    auto enum_or_any = [](const common_chat_schema * c) {
        for (int32_t d = 0; c != nullptr && c->kind() == K::SCHEMA_REF && d < SCHEMA_MAX_DEPTH; ++d) {
            c = c->as<common_chat_schema_ref>().target;
        }
        return c == nullptr || c->kind() == K::SCHEMA_ENUM || c->kind() == K::SCHEMA_ANY;
    };

    bool only_enums = true;
    bool any_enum = false;
    for (const auto & c : schema.schemas) {
        if (c->kind() == K::SCHEMA_ANY_OF) {
            for (const auto & a : c->as<common_chat_schema_any_of>().schemas) {
                collect(*a, false, 0);
            }
            only_enums = false;
        } else {
            collect(*c, true, 0);
            only_enums = only_enums && enum_or_any(c.get());
        }
    }
    any_enum = !enum_counts.empty();

    if (!enum_counts.empty()) {
        std::vector<std::string> common;
        for (const auto & kv : enum_counts) {
            if (kv.second == schema.schemas.size()) {
                common.push_back(kv.first);
            }
        }
        if (!common.empty()) {
            return add_rule(rule_name, "(" + trie_alternatives(common, {}, rule_name) + ")");
        }
    }

    if (props.empty()) {
        if (only_enums && any_enum) {
            throw std::invalid_argument("allOf has an empty enum intersection");
        }
        if (others.size() == 1) {
            return convert(*others[0], name);
        }
        if (!others.empty()) {
            bool numeric = true;
            bool has_integer = false;
            int64_t lower = std::numeric_limits<int64_t>::min();
            int64_t upper = std::numeric_limits<int64_t>::max();
            for (const auto * o : others) {
                if (o->kind() == K::SCHEMA_INTEGER) {
                    has_integer = true;
                    lower = std::max(lower, o->as<common_chat_schema_integer>().minimum);
                    upper = std::min(upper, o->as<common_chat_schema_integer>().maximum);
                } else if (o->kind() != K::SCHEMA_NUMBER) {
                    numeric = false;
                }
            }
            if (numeric) {
                if (upper < lower) {
                    throw std::invalid_argument("allOf has an empty numeric range");
                }
                if (has_integer) {
                    common_chat_schema_integer merged;
                    merged.minimum = lower;
                    merged.maximum = upper;
                    return convert(merged, name);
                }
                return convert(*others[0], name);
            }
        }
        // Nothing to merge: the first part that constrains anything stands for the whole, rather
        // than an empty object that none of the parts describes.
        const common_chat_schema * first = nullptr;
        size_t constraining = 0;
        for (const auto & c : schema.schemas) {
            if (c->kind() != K::SCHEMA_ANY) {
                ++constraining;
                if (first == nullptr) {
                    first = c.get();
                }
            }
        }
        if (first == nullptr) {
            return add_rule(rule_name, add_builtin_rule("value", primitive("value")));
        }
        if (constraining > 1) {
            warnings_.push_back("allOf parts that cannot be merged were dropped, keeping the first one");
        }
        return convert(*first, name);
    }

    return add_rule(rule_name, object_rule_body(props, required, name, nullptr));
}

std::string common_chat_schema_converter::object_rule_body(const std::vector<merged_property> & properties,
                                                           const std::unordered_set<std::string> & required,
                                                           const std::string & name, const common_chat_schema * other) {
    const std::string prefix = name.empty() ? std::string() : name + "-";
    size_t n_optional = other != nullptr ? 1 : 0;
    for (const auto & p : properties) {
        n_optional += required.count(p.name) == 0 ? 1 : 0;
    }
    if (n_optional > OBJECT_MAX_OPTIONAL_KEYS) {
        throw std::invalid_argument("JSON schema object has more than " + std::to_string(OBJECT_MAX_OPTIONAL_KEYS) +
                                    " optional properties (additional properties count as one)");
    }
    const left_edge_reset after_brace(refs_at_left_edge);
    std::vector<std::string> required_kvs;
    std::vector<optional_key> optional;
    for (const auto & p : properties) {
        const std::string value = convert(*p.schema, prefix + p.name);
        const std::string keylit = grammar_literal(common_json(p.name).dump());
        const std::string kv = add_rule(prefix + p.name + "-kv", keylit + R"( space ":" space )" + value);
        if (required.count(p.name) != 0) {
            required_kvs.push_back(kv);
        } else {
            optional.push_back({p.name, kv, value});
        }
    }
    if (other != nullptr) {
        const std::string s = prefix + "additional";
        const std::string value = other->kind() != K::SCHEMA_ANY ? convert(*other, s + "-value")
                                                                 : add_builtin_rule("value", primitive("value"));
        std::string key;
        if (properties.empty()) {
            key = add_builtin_rule("string", primitive("string"));
        } else {
            std::vector<std::string> names;
            for (const auto & p : properties) {
                names.push_back(p.name);
            }
            key = add_rule(s + "-k", key_exclusion_body(names, s + "-k"));
        }
        const std::string kv = add_rule(s + "-kv", key + R"( ":" space )" + value);
        optional.push_back({"*", kv, value});
    }
    if (required_kvs.empty() && optional.empty()) {
        return R"("{" space "}")";
    }
    std::string alternatives;
    if (optional.size() <= OBJECT_CHAIN_MAX_OPTIONAL_KEYS) {
        std::vector<std::string> chains;
        for (size_t i = 0; i < optional.size(); ++i) {
            chains.push_back(optional_chain(optional, i, false, prefix));
        }
        alternatives = string_join_sep(chains, " | ");
    } else {
        alternatives = optional_blocks(optional, prefix);
    }
    if (!required_kvs.empty()) {
        std::string body = R"("{" space )" + string_join_sep(required_kvs, R"( "," space )");
        if (!optional.empty()) {
            body += R"( ( "," space ( )" + alternatives + " ) )?";
        }
        return body + R"( space "}")";
    }
    return R"("{" space  ()" + alternatives + R"( )? space "}")";
}

// The item after a comma from none up to max_more times, for a bound the grammar parser would not
// write out. A count is whole blocks of b items and a rest below b; the blocks and the rest are
// chains of at most about sqrt(max_more) rules each, and the matcher follows a few stacks (within a
// block, or within the rest after the blocks) instead of a chain of max_more rules.
std::string common_chat_schema_converter::counted_items(const std::string & next_item, int32_t max_more,
                                                        const std::string & rule_name) {
    int32_t b = 1;
    while ((int64_t) b * b < max_more) {
        b++;
    }
    const int32_t q = max_more / b;   // whole blocks at most
    const int32_t r = max_more % b;   // items after q whole blocks at most
    const std::string x = add_rule(rule_name + "-next", next_item);
    const std::string block = add_rule(rule_name + "-block", repetition_text(x, b, b, ""));
    // fewer than q blocks and any rest, or q blocks and at most r items
    std::vector<std::string> fewer;
    for (const std::string & part : {repetition_text(block, 0, q - 1, ""), repetition_text(x, 0, b - 1, "")}) {
        if (!part.empty()) {
            fewer.push_back(part);
        }
    }
    std::string full = repetition_text(block, q, q, "");
    const std::string last = repetition_text(x, 0, r, "");
    if (!last.empty()) {
        full += " " + last;
    }
    return add_rule(rule_name + "-more", string_join_sep(fewer, " ") + " | " + full);
}

// The optional keys of a wide object, still in their order and each at most once, without a stack
// per remaining key. What may follow key j is "some key after j": the keys after j are cut into at
// most 2 log2(n) aligned blocks of 2^k keys (a block starting at a multiple of its size), and each
// block is a trie of its key names whose leaves go on with the key's value and what may follow
// that key. The matcher so follows one stack per block where the chain of rules followed one per
// key, a key's name appears in at most log2(n) + 1 blocks, and the left-edge chain of rules stays
// at most 2 log2(n) long. Other keys (when allowed) come last and repeat.
std::string common_chat_schema_converter::optional_blocks(const std::vector<optional_key> & keys,
                                                          const std::string & prefix) {
    const bool other = !keys.empty() && keys.back().key == "*";
    const size_t n = other ? keys.size() - 1 : keys.size();
    std::string others;   // the other keys, when allowed
    if (other) {
        const std::string & kv = keys.back().kv;
        others = add_rule(prefix + "additional-rest", kv + R"( ( "," space )" + kv + " )*");
    }
    // from[s]: the expression for "one of the keys s, s+1, ... and what follows it", built from the
    // last key backwards, since each key's rest refers to the keys after it
    std::vector<std::string> from(n + 1);
    from[n] = others;
    std::vector<std::string> rest(n);
    for (size_t j = n; j-- > 0;) {
        if (!from[j + 1].empty()) {
            rest[j] = add_rule(prefix + keys[j].key + "-rest", R"(( "," space )" + from[j + 1] + " )?");
        }
        size_t size = 1;
        while (j % (size * 2) == 0 && j + size * 2 <= n) {
            size *= 2;
        }
        std::vector<std::string> names;
        std::vector<std::string> follows;
        for (size_t i = j; i < j + size; ++i) {
            names.push_back(common_json(keys[i].key).dump());
            follows.push_back(R"(space ":" space )" + keys[i].value + (rest[i].empty() ? "" : " " + rest[i]));
        }
        const std::string block_name = prefix + "keys-" + std::to_string(j) + "-" + std::to_string(j + size);
        std::string body = add_rule(block_name, trie_alternatives(names, follows, block_name));
        if (!from[j + size].empty()) {
            body += " | " + from[j + size];
        }
        from[j] = add_rule(prefix + "keys-" + std::to_string(j), body);
    }
    return from[0];
}

std::string common_chat_schema_converter::optional_chain(const std::vector<optional_key> & keys, size_t first,
                                                         bool first_optional, const std::string & prefix) {
    const optional_key & k = keys[first];
    const std::string c = R"(( "," space )" + k.kv + " )";
    std::string out;
    if (first_optional) {
        out = c + (k.key == "*" ? "*" : "?");
    } else {
        out = k.kv;
        if (k.key == "*") {
            out += " " + c + "*";
        }
    }
    if (first + 1 < keys.size()) {
        out += " " + add_rule(prefix + k.key + "-rest", optional_chain(keys, first + 1, true, prefix));
    }
    return out;
}

// Groups a written trie nests before a branch goes into a rule of its own: the grammar parser
// refuses more than 256 nested groups, and texts may branch at every character.
static constexpr int32_t TRIE_GROUP_DEPTH = 32;

// The texts as one expression of alternatives sharing their beginnings (a character trie), each
// text followed by its entry of follows (an expression; none when follows is empty or the entry
// is). The matcher then keeps one parse stack per distinct next character, where one alternative
// per text kept one per text: an enum of 10,000 strings had 10,000 after its opening quote. The
// trie is walked with an explicit stack, so a text's length costs no recursion.
std::string common_chat_schema_converter::trie_alternatives(const std::vector<std::string> & texts,
                                                            const std::vector<std::string> & follows,
                                                            const std::string & rule_name) {
    common_trie trie;
    std::vector<std::string> follow_of;   // by pattern id; the first of equal texts decides
    for (size_t i = 0; i < texts.size(); ++i) {
        const int32_t id = trie.insert(texts[i]);
        if ((size_t) id == follow_of.size()) {
            follow_of.push_back(i < follows.size() ? follows[i] : std::string());
        }
    }
    const auto joined = [](const std::string & a, const std::string & b) { return b.empty() ? a : a + " " + b; };

    struct frame {
        size_t node;
        int32_t depth;   // groups around this node's alternatives
        std::map<uint32_t, size_t>::const_iterator next;
        std::string run;   // the literal of the edge that led here
        std::vector<std::string> alts;
        bool may_end = false;   // one alternative is empty
    };
    std::vector<frame> stack;
    const auto enter = [&](size_t node, int32_t depth, std::string run) {
        frame f{node, depth, trie.nodes[node].children.begin(), std::move(run), {}, false};
        const int32_t value = trie.nodes[node].value;
        if (value >= 0) {
            if (follow_of[(size_t) value].empty()) {
                f.may_end = true;
            } else {
                f.alts.push_back(follow_of[(size_t) value]);
            }
        }
        stack.push_back(std::move(f));
    };
    enter(0, 0, "");
    size_t n_split = 0;
    while (true) {
        frame & f = stack.back();
        if (f.next != trie.nodes[f.node].children.end()) {
            // follow the edge down to where texts part or one ends
            std::string run = utf8_append_codepoint(f.next->first);
            size_t node = f.next->second;
            ++f.next;
            while (trie.nodes[node].value < 0 && trie.nodes[node].children.size() == 1) {
                run += utf8_append_codepoint(trie.nodes[node].children.begin()->first);
                node = trie.nodes[node].children.begin()->second;
            }
            if (trie.nodes[node].children.empty()) {
                f.alts.push_back(joined(grammar_literal(run), follow_of[(size_t) trie.nodes[node].value]));
            } else {
                enter(node, f.depth + 1, std::move(run));
            }
            continue;
        }
        std::string body = string_join_sep(f.alts, " | ");
        if (stack.size() == 1) {
            return f.may_end ? "(" + body + ")?" : body;
        }
        const bool may_end = f.may_end;
        const int32_t depth = f.depth;
        const std::string run = std::move(f.run);
        stack.pop_back();
        std::string rest;
        if (depth % TRIE_GROUP_DEPTH == 0) {
            rest = add_rule(rule_name + "-trie-" + std::to_string(++n_split), body);
        } else {
            rest = "(" + body + ")";
        }
        stack.back().alts.push_back(grammar_literal(run) + " " + rest + (may_end ? "?" : ""));
    }
}

// A name's code point inside a class; characters with a meaning there are escaped, and line
// breaks and other controls are written as escapes so that the rule stays on one line.
static std::string class_member_text(uint32_t cp) {
    char buf[8];
    switch (cp) {
        case '-': return "\\-";
        case '[': return "\\[";
        case ']': return "\\]";
        case '\\': return "\\\\";
        case '"': return "\\\"";
        case '^': return "\\x5E";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
        snprintf(buf, sizeof(buf), "\\x%02X", (unsigned) cp);
        return buf;
    }
    return utf8_append_codepoint(cp);
}

// The grammar parser weighs a repeated group by the rules it generates inside it and refuses a
// weight above 2,000 (see GRAMMAR_MAX_REPETITIONS); an optional group of the key exclusion heavier
// than this is written as a rule of its own, which weighs one.
static constexpr int64_t KEY_EXCLUSION_MAX_GROUP_WEIGHT = 1000;

std::string common_chat_schema_converter::key_exclusion_body(const std::vector<std::string> & names,
                                                             const std::string & rule_name) {
    common_trie trie;
    for (const auto & n : names) {
        trie.insert(n);
    }
    const std::string ch = add_builtin_rule("char", primitive("char"));
    size_t n_split = 0;
    // An optional group: inline while light, else a rule of its own.
    const auto optional_group = [&](const std::string & text, int64_t weight) -> std::pair<std::string, int64_t> {
        if (weight <= KEY_EXCLUSION_MAX_GROUP_WEIGHT) {
            return {"(" + text + ")?", weight + 2};
        }
        return {add_rule(rule_name + "-" + std::to_string(++n_split), text) + "?", 2};
    };

    // The alternatives below a node and the rules the parser generates while reading them.
    std::function<std::pair<std::string, int64_t>(size_t, int32_t)> visit =
        [&](size_t node, int32_t d) -> std::pair<std::string, int64_t> {
        if (d >= PROPERTY_NAME_MAX_LENGTH) {
            throw std::invalid_argument("JSON schema property name is longer than " +
                                        std::to_string(PROPERTY_NAME_MAX_LENGTH) + " chars");
        }
        std::string out;
        int64_t weight = 0;
        std::string members;
        bool first = true;
        for (const auto & kv : trie.nodes[node].children) {
            if (!first) {
                out += " | ";
            }
            first = false;
            const std::string m = class_member_text(kv.first);
            members += m;
            out += "[" + m + "]";
            const common_trie_node & child = trie.nodes[kv.second];
            if (!child.children.empty()) {
                const auto sub = visit(kv.second, d + 1);
                if (child.value < 0) {
                    // a key that stops at a name's proper prefix is not that name: let it end here
                    const auto group = optional_group(sub.first, sub.second);
                    out += " " + group.first;
                    weight += group.second;
                } else {
                    out += " (" + sub.first + ")";
                    weight += sub.second + 1;
                }
            } else {
                out += " " + ch + "+";
                weight += 1;
            }
        }
        if (!trie.nodes[node].children.empty()) {
            out += " | [^\"" + members + "] " + ch + "*";
            weight += 1;
        }
        return {out, weight};
    };

    const auto all = visit(0, 0);
    std::string body = R"(["] )";
    if (trie.nodes[0].value < 0) {
        body += optional_group(" " + all.first + " ", all.second).first;
    } else {
        body += "( " + all.first + " )";
    }
    return body + R"( ["])";
}

// ---- patterns ----

struct common_chat_schema_converter::pattern_state {
    std::string text;
    size_t pos = 0;
    int32_t depth = 0;
    std::unordered_map<std::string, std::string> sub_rules;
    std::string rule_name;
};

std::string common_chat_schema_converter::pattern_rule(const std::string & pattern, const std::string & rule_name) {
    // Rules added by a failed attempt are removed again; journalling them instead of copying the
    // table keeps many patterns in one large schema linear.
    std::vector<std::string> added;
    added_ = &added;
    auto rollback = [&]() {
        added_ = nullptr;
        for (const auto & n : added) {
            rules_.erase(n);
        }
    };
    try {
        std::string result = pattern_translate(pattern, rule_name);
        added_ = nullptr;
        return result;
    } catch (const unsupported_pattern & e) {
        rollback();
        warnings_.push_back("pattern " + pattern + " is not supported (" + e.what() + "), accepting any string");
        return add_rule(rule_name, add_builtin_rule("string", primitive("string")));
    } catch (const invalid_pattern & e) {
        rollback();
        errors_.push_back("Invalid pattern " + pattern + ": " + e.what());
        return "";
    } catch (...) {
        added_ = nullptr;
        throw;
    }
}

std::string common_chat_schema_converter::pattern_translate(const std::string & pattern,
                                                            const std::string & rule_name) {
    if (!(pattern.size() > 1 && pattern.front() == '^' && pattern.back() == '$')) {
        throw unsupported_pattern("not anchored with '^' and '$'");
    }
    pattern_state st;
    st.text = pattern.substr(1, pattern.size() - 2);
    st.rule_name = rule_name;
    const pattern_element e = pattern_transform(st);
    const std::string x = e.literal ? "\"" + e.text + "\"" : e.text;
    if (st.depth != 0) {
        throw invalid_pattern("unbalanced parentheses");
    }
    return add_rule(rule_name, grammar_literal("\"") + " (" + x + ") " + grammar_literal("\""));
}

// A raw line break or other control character of the pattern, written as an escape so that the
// rule stays on one line and a NUL cannot cut the grammar text short.
static void append_pattern_char(std::string & out, char c) {
    if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if ((unsigned char) c < 0x20 || c == 0x7F) {
        char buf[8];
        snprintf(buf, sizeof(buf), "\\x%02X", (unsigned) (unsigned char) c);
        out += buf;
    } else {
        out += c;
    }
}

common_chat_schema_converter::pattern_element common_chat_schema_converter::pattern_transform(pattern_state & st) {
    const std::string & t = st.text;
    const size_t len = t.size();
    std::vector<pattern_element> seq;

    auto quoted = [](const pattern_element & e) { return e.literal ? "\"" + e.text + "\"" : e.text; };
    auto join = [&]() {
        std::vector<std::string> parts;
        std::string run;
        bool in_run = false;
        int64_t rules = 0;
        for (const auto & e : seq) {
            rules += e.rules;
            if (e.literal) {
                run += e.text;
                in_run = true;
                continue;
            }
            if (in_run) {
                parts.push_back("\"" + run + "\"");
                run.clear();
                in_run = false;
            }
            parts.push_back(e.text);
        }
        if (in_run) {
            parts.push_back("\"" + run + "\"");
        }
        return pattern_element{string_join_sep(parts, " "), false, rules};
    };
    // A quantifier at the start of an alternative, as after a bar, has nothing before it to repeat.
    auto nothing_to_repeat = [&]() { return seq.empty() || (!seq.back().literal && seq.back().text == "|"); };
    // An item repeated zero times ("x{0}") is written as no text at all; repeating it again is
    // still nothing, and a quantifier written after it must not bind to whatever text follows.
    auto repeats_empty = [&]() { return !seq.back().literal && seq.back().text.empty(); };
    // Whether a quantifier-like special character follows position p (it then applies to what
    // stands before it alone).
    auto special_follows = [&](size_t p) { return p < len && json_schema_pattern_is_special(t[p]) && t[p] != '.'; };

    while (st.pos < len) {
        const char c = t[st.pos];
        if (c == '^' || c == '$') {
            throw unsupported_pattern("anchor inside the pattern");
        }
        if (c == '(') {
            st.pos++;
            if (st.pos < len && t[st.pos] == '?') {
                if (st.pos + 1 < len && t[st.pos + 1] == ':') {
                    st.pos += 2;
                } else {
                    throw unsupported_pattern("unsupported group syntax");
                }
            }
            st.depth += 1;
            if (st.depth > PATTERN_MAX_GROUP_DEPTH) {
                throw unsupported_pattern("pattern nesting too deep");
            }
            const pattern_element e = pattern_transform(st);
            seq.push_back({"(" + quoted(e) + ")", false, e.rules + 1});
            continue;
        }
        if (c == ')') {
            st.pos++;
            if (st.depth > 0) {
                st.depth -= 1;
                return join();
            }
            throw invalid_pattern("unbalanced parentheses");
        }
        if (c == '*' || c == '+' || c == '?') {
            if (nothing_to_repeat()) {
                throw invalid_pattern("nothing to repeat");
            }
            if (repeats_empty()) {
                st.pos++;
                continue;
            }
            // the parser weighs a repeated group by the rules entered inside it
            if (seq.back().rules > GRAMMAR_MAX_REPETITIONS) {
                throw std::invalid_argument("JSON schema pattern repeats a group of more than " +
                                            std::to_string(GRAMMAR_MAX_REPETITIONS) + " grammar rules");
            }
            seq.back() = {quoted(seq.back()) + c, false, seq.back().rules + 1};
            st.pos++;
            continue;
        }
        if (c == '.') {
            const std::string body = dot_matches_line_breaks ? "[\\U00000000-\\U0010FFFF]" : "[^\\x0A\\x0D]";
            seq.push_back({add_rule("dot", body), false, 1});
            st.pos++;
            continue;
        }
        if (c == '[') {
            std::string s = "[";
            st.pos++;
            while (st.pos < len && t[st.pos] != ']') {
                if (t[st.pos] == '\\') {
                    const size_t n = pattern_escape_length(t, st.pos);
                    if (n == 0) {
                        throw unsupported_pattern("unsupported escape in character class: " + t.substr(st.pos, 2));
                    }
                    s += t.substr(st.pos, n);
                    st.pos += n;
                } else {
                    append_pattern_char(s, t[st.pos]);
                    st.pos++;
                }
            }
            if (st.pos >= len) {
                throw invalid_pattern("unterminated character class");
            }
            // The pattern is matched against the string's JSON text: a negated class must not
            // admit a raw quote, backslash or control character, which would end or break it.
            if (s == "[") {
                // an empty class matches no character; the grammar's would match the empty text
                s = "[^\\x00-\\U0010FFFF";
            } else if (s.size() >= 2 && s[1] == '^') {
                s += "\"\\\\\\x00-\\x1F";
            }
            s += "]";
            st.pos++;
            seq.push_back({s, false});
            continue;
        }
        if (c == '{') {
            const size_t close = t.find('}', st.pos);
            if (close == std::string::npos) {
                throw unsupported_pattern("unterminated curly brackets");
            }
            const std::string inner = t.substr(st.pos + 1, close - st.pos - 1);
            st.pos = close + 1;
            const std::vector<std::string> pieces = string_split_on(inner, ",");
            auto number = [](const std::string & piece) -> int32_t {
                const char * p = piece.c_str();
                char * end = nullptr;
                errno = 0;
                const long v = strtol(p, &end, 10);
                if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
                    throw unsupported_pattern("invalid number in curly brackets");
                }
                return (int32_t) v;
            };
            int32_t min = 0;
            int32_t max = 0;
            if (pieces.size() == 1) {
                min = max = number(pieces[0]);
            } else if (pieces.size() == 2) {
                min = pieces[0].empty() ? 0 : number(pieces[0]);
                max = pieces[1].empty() ? GRAMMAR_REPEAT_UNBOUNDED : number(pieces[1]);
            } else {
                throw unsupported_pattern("wrong number of values in curly brackets");
            }
            // negative or reversed counts describe no repetition the grammar can write
            if (min < 0 || max < min) {
                throw unsupported_pattern("invalid number in curly brackets");
            }
            if (nothing_to_repeat()) {
                throw invalid_pattern("nothing to repeat");
            }
            if (repeats_empty()) {
                continue;
            }
            if (min > GRAMMAR_MAX_REPETITIONS) {
                throw std::invalid_argument("JSON schema pattern repeats an item more than " +
                                            std::to_string(GRAMMAR_MAX_REPETITIONS) + " times");
            }
            pattern_element & last = seq.back();
            std::string item;
            if (last.literal) {
                item = "\"" + last.text + "\"";
            } else {
                std::string & entry = st.sub_rules[last.text];
                if (entry.empty()) {
                    entry = add_rule(st.rule_name + "-" + std::to_string(st.sub_rules.size()), last.text);
                }
                item = entry;
            }
            // one generated rule per optional copy; a bound past the limit is read as unbounded
            const bool unbounded = max == GRAMMAR_REPEAT_UNBOUNDED || max > GRAMMAR_MAX_REPETITIONS;
            last = {repetition_text(item, min, max, ""), false,
                    (last.literal ? 0 : 1) + (unbounded ? 1 : (int64_t) max - min)};
            continue;
        }
        if (c == '|') {
            seq.push_back({"|", false});
            st.pos++;
            continue;
        }

        std::string r;
        while (st.pos < len) {
            const char ch = t[st.pos];
            if (ch == '\\') {
                if (st.pos + 1 >= len) {
                    throw invalid_pattern("trailing backslash");
                }
                const char next = t[st.pos + 1];
                size_t n = 2;
                if (!json_schema_pattern_is_special(next)) {
                    n = pattern_escape_length(t, st.pos);
                    if (n == 0) {
                        throw unsupported_pattern("unsupported escape: " + t.substr(st.pos, 2));
                    }
                }
                // a quantifier after an escape repeats that character alone
                if (!r.empty() && special_follows(st.pos + n)) {
                    break;
                }
                if (json_schema_pattern_is_special(next)) {
                    r += next;
                } else {
                    r += t.substr(st.pos, n);
                }
                st.pos += n;
                continue;
            }
            if (ch == '"') {
                // a quantifier after a quote repeats the quote alone
                if (!r.empty() && special_follows(st.pos + 1)) {
                    break;
                }
                r += "\\\"";
                st.pos++;
                continue;
            }
            if (json_schema_pattern_is_special(ch)) {
                break;
            }
            // a quantifier after a character repeats all of its bytes, never the last alone
            const utf8_decode_result u = utf8_decode_at(t, st.pos);
            const size_t n = u.status == utf8_decode_status::ok ? u.length : 1;
            if (!r.empty() && st.pos + n < len && special_follows(st.pos + n)) {
                break;
            }
            for (size_t i = 0; i < n; i++) {
                append_pattern_char(r, t[st.pos + i]);
            }
            st.pos += n;
        }
        if (r.empty()) {
            throw unsupported_pattern(std::string("unsupported character: ") + c);
        }
        seq.push_back({r, true});
    }
    return join();
}

// ---- entry points ----

std::string common_build_grammar(const std::function<void(const common_grammar_builder &)> & callback,
                                 const common_grammar_settings & settings) {
    common_chat_schema_converter converter(settings.dot_matches_line_breaks);
    common_grammar_builder builder;
    builder.add_rule = [&converter](const std::string & name, const std::string & body) {
        return converter.add_rule(name, body);
    };
    builder.add_schema = [&converter](const std::string & name, const common_chat_schema & schema) {
        return converter.convert(schema, name == "root" ? std::string() : name);
    };
    callback(builder);
    converter.report_problems();
    return converter.grammar_text();
}

std::string common_schema_to_grammar(const common_json & schema) {
    try {
        const common_chat_schema_document document = common_chat_schema_document_parse(schema);
        common_chat_schema_converter converter(false);
        converter.convert(*document.root, "");
        converter.report_problems();
        return converter.grammar_text();
    } catch (const std::invalid_argument &) {
        throw;
    } catch (const std::runtime_error & e) {
        throw std::invalid_argument(std::string("JSON schema conversion failed:\n") + e.what());
    }
}
