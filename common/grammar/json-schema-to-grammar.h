// Grammar text for constrained sampling: the rule table that writes it (built-in rules, clash
// suffixes, sorted lines, collected errors and warnings), the builder handed to grammar writers,
// and the conversion of typed JSON schemas (patterns and integer ranges included) into rules.
#pragma once

#include "json-schema.h"
#include "base/json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

// ---- built-in rules ----

// A fixed rule: its body and the other table rules the body refers to, in order.
struct json_schema_builtin_rule {
    std::string content;
    std::vector<std::string> deps;
};

// Body of the "space" rule that every rule table starts with.
const std::string & json_schema_space_rule();
// The 12 JSON primitives (boolean, number, string, value, ...) by rule name.
const std::map<std::string, json_schema_builtin_rule> & json_schema_primitive_rules();
// The 6 string-format rules (date, time, date-time and their "-string" forms) by rule name.
const std::map<std::string, json_schema_builtin_rule> & json_schema_format_rules();
// "root" and the names of both tables: schema-derived rules are kept apart from them.
const std::unordered_set<std::string> & json_schema_reserved_rule_names();
// The 13 characters that a regular-expression pattern treats specially: ^ $ . [ ] ( ) | { } * + ?
bool json_schema_pattern_is_special(char c);

// ---- grammar text helpers ----

// The text in double quotes; CR, LF, double quote and backslash escaped, every other byte kept.
std::string grammar_literal(const std::string & text);

constexpr int32_t GRAMMAR_REPEAT_UNBOUNDED = 2147483647;

// Repetition of `item` from min to max times (GRAMMAR_REPEAT_UNBOUNDED: no limit), with an
// optional separator expression between the items.
std::string repetition_text(const std::string & item, int32_t min, int32_t max, const std::string & separator);

// Compact JSON of a value as a grammar literal (const and enum values).
std::string constant_literal(const common_json & value);

// Expression matching exactly the decimal integers in [minimum, maximum]; INT64_MIN as minimum
// and INT64_MAX as maximum mean no bound, and an unbounded side admits up to decimals_left digits.
std::string integer_range_text(int64_t minimum, int64_t maximum, int32_t decimals_left, bool top_level);

// Length (0, 2, 4, 6 or 10) of an escape at `pos` that the grammar text also understands.
size_t pattern_escape_length(const std::string & text, size_t pos);

// ---- the converter and rule table ----

class common_chat_schema_converter {
public:
    // Malformed pattern: a collected error.
    struct invalid_pattern : std::runtime_error {
        explicit invalid_pattern(const std::string & msg) : std::runtime_error(msg) {}
    };
    // Pattern outside the supported subset: a warning, and any string is accepted.
    struct unsupported_pattern : std::runtime_error {
        explicit unsupported_pattern(const std::string & msg) : std::runtime_error(msg) {}
    };

    explicit common_chat_schema_converter(bool dot_matches_line_breaks);

    // Stores a body under the sanitized name, or under the first free "name<i>" when the name
    // holds another body; returns the name used.
    std::string add_rule(const std::string & name, const std::string & body);
    // Stores a table rule and, recursively, the table rules it needs that are not stored yet.
    std::string add_builtin_rule(const std::string & name, const json_schema_builtin_rule & rule);

    // The expression standing for the schema (a rule name; "" for an unknown kind or a bad pattern).
    std::string convert(const common_chat_schema & schema, const std::string & name);

    // Throws std::invalid_argument on collected errors; prints collected warnings to stderr.
    void report_problems() const;
    std::string grammar_text() const;

    const std::vector<std::string> & errors() const { return errors_; }
    const std::vector<std::string> & warnings() const { return warnings_; }
    const std::map<std::string, std::string> & rules() const { return rules_; }

private:
    bool dot_matches_line_breaks;
    std::map<std::string, std::string> rules_;
    std::unordered_set<std::string> refs_being_resolved;
    // The references under conversion that no text has been written for since they began: meeting
    // one of them again would make its rule left-recursive.
    std::unordered_set<std::string> refs_at_left_edge;
    std::vector<std::string> errors_;
    std::vector<std::string> warnings_;
    int32_t depth = 0;
    std::vector<std::string> * added_ = nullptr;   // names stored during a pattern attempt

    void store(const std::string & name, const std::string & body);
    std::string ref_rule(const common_chat_schema_ref & ref);
    std::string union_rule_body(const std::vector<common_chat_schema_ptr> & alternatives, const std::string & name);
    std::string all_of_rule(const common_chat_schema_all_of & schema, const std::string & name,
                            const std::string & rule_name);
    struct merged_property {
        std::string name;
        const common_chat_schema * schema;
    };
    std::string object_rule_body(const std::vector<merged_property> & properties,
                                 const std::unordered_set<std::string> & required, const std::string & name,
                                 const common_chat_schema * other);
    struct optional_key {
        std::string key;     // "*" for other keys
        std::string kv;      // rule of the key-value pair
        std::string value;   // the value's expression (named keys)
    };
    std::string optional_chain(const std::vector<optional_key> & keys, size_t first, bool first_optional,
                               const std::string & prefix);
    std::string optional_blocks(const std::vector<optional_key> & keys, const std::string & prefix);
    std::string counted_items(const std::string & next_item, int32_t max_more, const std::string & rule_name);
    std::string trie_alternatives(const std::vector<std::string> & texts, const std::vector<std::string> & follows,
                                  const std::string & rule_name);
    std::string key_exclusion_body(const std::vector<std::string> & names, const std::string & rule_name);

    // Pattern translation (only inside pattern_rule).
    struct pattern_state;
    struct pattern_element {
        std::string text;
        bool literal;
        int64_t rules = 0;   // rule names the grammar parser enters while reading the text
    };
    std::string pattern_rule(const std::string & pattern, const std::string & rule_name);
    std::string pattern_translate(const std::string & pattern, const std::string & rule_name);
    pattern_element pattern_transform(pattern_state & st);
};

// ---- grammar building ----

struct common_grammar_settings {
    bool dot_matches_line_breaks = false;
};

// Handed to a grammar-writing callback; valid only during the callback.
struct common_grammar_builder {
    std::function<std::string(const std::string & name, const std::string & body)> add_rule;
    std::function<std::string(const std::string & name, const common_chat_schema & schema)> add_schema;
};

// Runs the callback with a builder over a fresh rule table and returns the grammar text.
// Throws what the callback throws, and std::invalid_argument when conversion errors were collected.
std::string common_build_grammar(const std::function<void(const common_grammar_builder &)> & callback,
                                 const common_grammar_settings & settings = {});

// Grammar text (start rule "root") of a JSON schema. Throws std::invalid_argument
// ("JSON schema conversion failed:\n..." for reader errors and collected errors).
std::string common_schema_to_grammar(const common_json & schema);
