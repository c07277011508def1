// Marked strings of the template engine: text kept as a list of parts, each of which
// remembers whether its bytes came from the caller's data (input) or from the template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jinja {

// FNV-1a style 64-bit hasher that mixes whole little-endian 64-bit words.
struct value_hasher {
    uint8_t  pending[8] = {};
    uint64_t count      = 0; // pending bytes, 0..7 between calls
    uint64_t state      = 0xcbf29ce484222325ULL;

    value_hasher() = default;
    // Starts a hasher already fed with a per-class identity word.
    explicit value_hasher(uint64_t type_id) { write_u64(type_id); }

    void write(const void * data, size_t n);
    void write_u64(uint64_t v);
    void write_i64(int64_t v) { write_u64((uint64_t) v); }
    void write_f64(double v);

    // Pads pending bytes with zeros, mixes them and returns the state (the hasher is unchanged).
    uint64_t finish() const;
};

struct string_part {
    bool        is_input = false;
    std::string text;
};

using string_parts = std::vector<string_part>;

string_parts string_parts_from(std::string text, bool is_input);
std::string  string_parts_text(const string_parts & parts);
size_t       string_parts_length(const string_parts & parts);
bool         string_parts_empty(const string_parts & parts);
// The byte at `pos` of the logical text; second is false when pos is at or past the end.
std::pair<char, bool> string_parts_char_at(const string_parts & parts, size_t pos);
void string_parts_append(string_parts & parts, const string_parts & other);
bool string_parts_all_input(const string_parts & parts);
void string_parts_mark_input(string_parts & parts);
// Marks every part input when every part of `source` is input; otherwise changes nothing.
void string_parts_inherit_input(string_parts & parts, const string_parts & source);
// Logical texts equal; flags and part boundaries do not matter.
bool string_parts_equal(const string_parts & a, const string_parts & b);
void string_parts_hash(const string_parts & parts, value_hasher & hasher);
bool string_parts_is_lower(const string_parts & parts);
bool string_parts_is_upper(const string_parts & parts);

using string_transform_fn = std::function<std::string(const std::string &)>;
string_parts string_parts_transform(const string_parts & parts, const string_transform_fn & fn);
string_parts string_parts_upper(const string_parts & parts);
string_parts string_parts_lower(const string_parts & parts);
string_parts string_parts_capitalize(const string_parts & parts);
string_parts string_parts_title(const string_parts & parts);
// Strips white space (no set given) or the bytes of `chars` from either end, across parts.
string_parts string_parts_strip(const string_parts & parts, bool left, bool right,
                                const std::optional<std::string> & chars = std::nullopt);

// ASCII-only helpers of the "C" locale, shared by the string built-ins.
std::string ascii_upper(const std::string & s);
std::string ascii_lower(const std::string & s);
std::string ascii_capitalize(const std::string & s);
std::string ascii_title(const std::string & s);
inline bool ascii_is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace jinja
