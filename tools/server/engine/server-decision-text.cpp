/*
 * Changes special texts inside strings and JSON so that they no longer appear in one piece, and
 * renders JSON as indented text. decision_set_special_texts fills the configuration's list, first
 * bytes and trie; decision_break_special_texts then scans a string repeatedly, putting a
 * zero-width space into matches until a pass breaks nothing or the pass limit is reached. The JSON
 * functions wrap recursive helpers that return new values and share one depth limit.
 * decision_state_text takes another path: it renders first, then rewrites marker-shaped spans
 * without a configuration.
 */
#include "server-decision-text.h"

#include "base/common.h"
#include "base/server-json-value.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

using json_base = common_json::base;

// The special texts as a byte trie, so that the longest text at a position is found in one walk
// as deep as that text, whatever the number of texts; and their first bytes as a bitmap and as
// the nibble tables of the vector scan.
struct decision_special_matcher {
    // A node's children are edges[edge_begin, edge_end); terminal marks that a special text ends
    // here, though longer ones may go on below.
    struct node {
        uint32_t edge_begin = 0;
        uint32_t edge_end = 0;
        bool terminal = false;
    };
    struct edge {
        uint8_t byte;
        uint32_t child;
    };
    std::vector<node> nodes;   // nodes[0] is the root
    std::vector<edge> edges;   // each node's edges sorted by byte
    bool first[256] = {};
    // bit (b >> 4) & 7 of lo[b & 15] (b < 0x80) or hi[b & 15] (b >= 0x80) is set when b is a
    // first byte; both 16-byte tables are repeated for the two lanes of a 256-bit register
    alignas(32) uint8_t lo[32] = {};
    alignas(32) uint8_t hi[32] = {};

    // Builds the trie with a map per node, then flattens it into two arrays. Maps iterate in byte
    // order, which gives the sorted edge ranges that longest_at searches. The texts "<a" and "<b"
    // make four nodes (root, "<", "a", "b") and three edges.
    explicit decision_special_matcher(const std::vector<std::string> & texts) {
        std::vector<std::map<uint8_t, uint32_t>> build(1);
        std::vector<bool> terminal(1, false);
        for (const std::string & t : texts) {
            if (t.empty()) {
                continue;
            }
            uint32_t at = 0;
            for (const char ch : t) {
                const uint8_t b = (uint8_t) ch;
                auto it = build[at].find(b);
                if (it == build[at].end()) {
                    // Growing build may move its maps, so `it` is taken afresh from the emplace
                    // below; the new node's index is the last one.
                    build.emplace_back();
                    terminal.push_back(false);
                    it = build[at].emplace(b, (uint32_t) build.size() - 1).first;
                }
                at = it->second;
            }
            terminal[at] = true;
            const uint8_t b0 = (uint8_t) t[0];
            first[b0] = true;
            uint8_t * tbl = b0 < 0x80 ? lo : hi;
            // For "<" (0x3C) the low nibble picks entry 12 and the high nibble 3 sets bit 3, so
            // lo[12] gains the value 8.
            tbl[b0 & 15] |= (uint8_t) (1u << ((b0 >> 4) & 7));
            tbl[16 + (b0 & 15)] = tbl[b0 & 15];
        }
        nodes.resize(build.size());
        for (size_t i = 0; i < build.size(); i++) {
            nodes[i].edge_begin = (uint32_t) edges.size();
            for (const auto & kv : build[i]) {
                edges.push_back({kv.first, kv.second});
            }
            nodes[i].edge_end = (uint32_t) edges.size();
            nodes[i].terminal = terminal[i];
        }
    }

    // Length of the longest special text that starts at text[i]; 0 when none does.
    size_t longest_at(const char * text, size_t n, size_t i) const {
        // The walk goes on past a terminal node and remembers its length, so a failed longer match
        // falls back to the shorter one: with "<a" and "<a>>" as texts, "<a>b" gives 2.
        uint32_t at = 0;
        size_t best = 0;
        for (size_t j = i; j < n; j++) {
            const uint8_t b = (uint8_t) text[j];
            const edge * e0 = edges.data() + nodes[at].edge_begin;
            const edge * e1 = edges.data() + nodes[at].edge_end;
            const edge * e = std::lower_bound(e0, e1, b, [](const edge & x, uint8_t v) { return x.byte < v; });
            if (e == e1 || e->byte != b) {
                break;
            }
            at = e->child;
            if (nodes[at].terminal) {
                best = j - i + 1;
            }
        }
        return best;
    }

    // The first position at or after i whose byte is a first byte; n when there is none.
    size_t next_first(const char * text, size_t n, size_t i) const {
#if defined(__AVX2__)
        const __m256i vlo = _mm256_load_si256((const __m256i *) lo);
        const __m256i vhi = _mm256_load_si256((const __m256i *) hi);
        const __m256i bitsel = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, (char) 128, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8,
                                                16, 32, 64, (char) 128, 0, 0, 0, 0, 0, 0, 0, 0);
        const __m256i nib = _mm256_set1_epi8(0x0F);
        const __m256i seven = _mm256_set1_epi8(0x07);
        const __m256i top = _mm256_set1_epi8((char) 0x80);
        for (; i + 32 <= n; i += 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *) (text + i));
            // pshufb gives 0 where the index byte's top bit is set, so each table answers only
            // for its half of the byte values
            const __m256i row =
                _mm256_or_si256(_mm256_shuffle_epi8(vlo, v), _mm256_shuffle_epi8(vhi, _mm256_xor_si256(v, top)));
            // There is no shift on single bytes, so 16-bit units are shifted and the mask drops
            // the bits that came from the neighbouring byte.
            const __m256i col = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
            const __m256i bit = _mm256_shuffle_epi8(bitsel, _mm256_and_si256(col, seven));
            // A byte hits when its column bit is set in its row. For "<", row is lo[12] with bit 3
            // set, col is 3 and bit is 8, so it matches.
            const __m256i hit = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit);
            const uint32_t mask = (uint32_t) _mm256_movemask_epi8(hit);
            if (mask != 0) {
                return i + (size_t) __builtin_ctz(mask);
            }
        }
#endif
        for (; i < n; i++) {
            if (first[(uint8_t) text[i]]) {
                return i;
            }
        }
        return n;
    }
};

namespace {

constexpr const char * ZERO_WIDTH_SPACE = "\xE2\x80\x8B";
constexpr const char * BROKEN_BAR = "\xC2\xA6";
// Passes of breaking special texts, a bound for vocabularies whose special texts contain the
// zero-width space themselves, where every pass could make a new one to break.
constexpr int MAX_BREAK_PASSES = 32;

// Depths 0 to 127 pass and 128 throws, which bounds the recursion on deeply nested input.
void check_depth(int depth) {
    if (depth >= 128) {
        throw std::invalid_argument("JSON is nested more than " + std::to_string(128) + " levels deep");
    }
}

size_t utf8_lead_length(uint8_t lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// One pass over the text; false when it broke nothing (out is then left empty).
bool break_pass(const decision_special_matcher & m, const std::string & in, std::string & out) {
    const char * p = in.data();
    const size_t n = in.size();
    // The first `copied` bytes of the input are already in out, so unbroken stretches are appended
    // in one go. With "<|x|>" special, "a<|x|>b" matches at 1 for 5 bytes; "a<" and the zero-width
    // space go out, copied becomes 2, the scan resumes at 6, and "|x|>b" follows at the end.
    size_t copied = 0;
    bool changed = false;
    size_t i = m.next_first(p, n, 0);
    while (i < n) {
        const size_t len = m.longest_at(p, n, i);
        if (len == 0) {
            i = m.next_first(p, n, i + 1);
            continue;
        }
        // The break goes after a whole UTF-8 character, so a multi-byte first character is not
        // split.
        const size_t head = std::min(utf8_lead_length((uint8_t) p[i]), len);
        if (head < len) {
            if (!changed) {
                // out may still hold an older text that the caller swapped in, so it is emptied at
                // the first break.
                out.clear();
                out.reserve(n + n / 16 + 16);
                changed = true;
            }
            out.append(p + copied, i + head - copied);
            out += ZERO_WIDTH_SPACE;
            copied = i + head;
        }
        // a text of one character cannot be broken; it is passed over like plain text
        i = m.next_first(p, n, i + len);
    }
    if (changed) {
        out.append(p + copied, n - copied);
    }
    return changed;
}

// Keys go through f as well as string values; should two keys map to the same text, the later
// value replaces the earlier. Numbers, booleans and null are returned as they are.
json_base map_strings(const json_base & value, const std::function<std::string(const std::string &)> & f, int depth) {
    check_depth(depth);
    if (value.is_string()) {
        return json_base(f(value.get_ref<const std::string &>()));
    }
    if (value.is_array()) {
        json_base out = json_base::array();
        for (const auto & e : value) {
            out.push_back(map_strings(e, f, depth + 1));
        }
        return out;
    }
    if (value.is_object()) {
        json_base out = json_base::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            out[f(it.key())] = map_strings(it.value(), f, depth + 1);
        }
        return out;
    }
    return value;
}

json_base replace_in_strings(const json_base & value, const std::string & pattern, const std::string & replacement,
                             int depth) {
    check_depth(depth);
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        string_replace_each(text, pattern, replacement);
        return json_base(std::move(text));
    }
    if (value.is_array()) {
        json_base out = json_base::array();
        for (const auto & e : value) {
            out.push_back(replace_in_strings(e, pattern, replacement, depth + 1));
        }
        return out;
    }
    if (value.is_object()) {
        json_base out = json_base::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Unlike map_strings, this leaves keys untouched.
            out[it.key()] = replace_in_strings(it.value(), pattern, replacement, depth + 1);
        }
        return out;
    }
    return value;
}

// Array elements keep their places; object members pass through a std::map and are inserted in
// byte order, so "B" comes before "a".
json_base sort_keys(const json_base & value, int depth) {
    check_depth(depth);
    if (value.is_array()) {
        json_base out = json_base::array();
        for (const auto & e : value) {
            out.push_back(sort_keys(e, depth + 1));
        }
        return out;
    }
    if (value.is_object()) {
        std::map<std::string, json_base> sorted;
        for (auto it = value.begin(); it != value.end(); ++it) {
            sorted[it.key()] = sort_keys(it.value(), depth + 1);
        }
        json_base out = json_base::object();
        for (auto & kv : sorted) {
            out[kv.first] = std::move(kv.second);
        }
        return out;
    }
    return value;
}

// level sets the indentation, two spaces each, and depth counts towards the nesting limit. {"a":
// 1, "b": ["x", "y"]} at level 0 becomes the lines "a: 1", "b:", "  - x" and "  - y", with no
// newline at the end.
std::string to_text(const json_base & value, int level, int depth) {
    check_depth(depth);
    switch (value.type()) {
        case common_json::value_t::null: return std::string();
        case common_json::value_t::string: return value.get<std::string>();
        case common_json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case common_json::value_t::number_integer:
        case common_json::value_t::number_unsigned:
        case common_json::value_t::number_float: return value.dump();
        default: break;
    }
    const std::string indent((size_t) (2 * level), ' ');
    std::string out;
    bool first = true;
    if (value.is_array()) {
        for (const auto & e : value) {
            if (!first) {
                out += '\n';
            }
            first = false;
            // An element is rendered one level deeper and loses its leading whitespace, because "-
            // " fills the same two columns: at level 0, [{"a": 1, "b": 2}] gives "- a: 1" and then
            // "  b: 2" lined up under it.
            const std::string inner = to_text(e, level + 1, depth + 1);
            const size_t start = inner.find_first_not_of(" \t\n\r");
            out += indent + "- " + (start == std::string::npos ? std::string() : inner.substr(start));
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out += '\n';
            }
            first = false;
            // An empty object or array still counts as nested, so its key is followed by ":" and a
            // newline with nothing after.
            const bool nested = it.value().is_object() || it.value().is_array();
            out += indent + it.key() + (nested ? ":\n" : ": ");
            out += to_text(it.value(), nested ? level + 1 : 0, depth + 1);
        }
    }
    return out;
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}   // namespace

// The sort puts longer texts first and keeps the order of equal lengths. The first characters and
// the matcher are both derived from the list, so changing the texts through this function keeps
// the three in step.
void decision_set_special_texts(decision_model_config & config, std::vector<std::string> texts) {
    std::stable_sort(texts.begin(), texts.end(),
                     [](const std::string & a, const std::string & b) { return a.size() > b.size(); });
    config.special_first_chars.clear();
    for (const std::string & t : texts) {
        if (!t.empty() && config.special_first_chars.find(t[0]) == std::string::npos) {
            config.special_first_chars += t[0];
        }
    }
    config.special_texts = std::move(texts);
    config.special_matcher = std::make_shared<const decision_special_matcher>(config.special_texts);
}

common_json json_map_strings(const common_json & value, const std::function<std::string(const std::string &)> & f,
                             int depth) {
    return common_json(map_strings(value, f, depth));
}

std::string decision_break_special_texts(const decision_model_config & config, const std::string & text) {
    if (config.special_first_chars.empty() || config.special_texts.empty()) {
        return text;
    }
    // a record filled by hand has texts but no lookup yet
    std::shared_ptr<const decision_special_matcher> m = config.special_matcher;
    if (!m) {
        m = std::make_shared<const decision_special_matcher>(config.special_texts);
    }
    std::string cur = text;
    std::string next;
    // One pass skips over a whole match, so a special text inside it is left to the next. With
    // "<|a|>" and "|a|" special, pass one splits "<|a|>" after "<", pass two splits the remaining
    // "|a|" after its first bar, and pass three changes nothing and ends the loop.
    for (int pass = 0; pass < MAX_BREAK_PASSES && break_pass(*m, cur, next); pass++) {
        cur.swap(next);
    }
    return cur;
}

common_json decision_break_special_texts_json(const decision_model_config & config, const common_json & value,
                                              int depth) {
    return json_map_strings(
        value, [&config](const std::string & s) { return decision_break_special_texts(config, s); }, depth);
}

common_json json_replace_in_strings(const common_json & value, const std::string & pattern,
                                    const std::string & replacement, int depth) {
    return common_json(replace_in_strings(value, pattern, replacement, depth));
}

common_json json_sort_keys(const common_json & value, int depth) { return common_json(sort_keys(value, depth)); }

std::string decision_json_to_text(const common_json & value, int level, int depth) {
    return to_text(value, level, depth);
}

// Goes by shape alone: "<|", one or more name characters, "|>". Both bars become broken bars, so
// "<|end|>" changes, while "<||>" and "<|a b|>" stay as they are.
std::string decision_neutralize_token_syntax(const std::string & text) {
    const size_t n = text.size();
    std::string out;
    size_t copied = 0;
    size_t pos = 0;
    while ((pos = text.find("<|", pos)) != std::string::npos) {
        size_t j = pos + 2;
        while (j < n && is_name_char(text[j])) {
            j++;
        }
        if (j > pos + 2 && j + 1 < n && text[j] == '|' && text[j + 1] == '>') {
            out.append(text, copied, pos - copied);
            out += '<';
            out += BROKEN_BAR;
            out.append(text, pos + 2, j - pos - 2);
            out += BROKEN_BAR;
            out += '>';
            copied = pos = j + 2;
        } else {
            pos += 1;
        }
    }
    // A replacement leaves copied at 5 or more, the length of "<|a|>", so 0 means nothing matched.
    if (copied == 0) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string decision_state_text(const common_json & value) {
    return decision_neutralize_token_syntax(decision_json_to_text(value, 0, 0));
}

bool is_input_audio_part(const common_json & value) {
    return value.is_object() && json_value_or_default(value, "type", std::string()) == "input_audio";
}

// A choice with fewer than two options gets 1 even for DECISION_TYPE_LEV, as does any other
// question or model type.
int32_t decision_variant_count(const decision_model_config & config, const decision_question & question) {
    return config.type == DECISION_TYPE_LEV && question.type == DECISION_QUESTION_CHOICE && question.options.size() >= 2
               ? 2
               : 1;
}

// One question whose instructions are an audio part turns the result to 0 for the whole list, as
// does any other model type. An empty list gives 16 for the two accepted types.
int32_t decision_questions_per_task(const decision_model_config & config,
                                    const std::vector<decision_question> & questions) {
    if (config.type != DECISION_TYPE_LFM3_D1 && config.type != DECISION_TYPE_LFM3_D1_OMNI) {
        return 0;
    }
    for (const decision_question & q : questions) {
        if (is_input_audio_part(q.instructions)) {
            return 0;
        }
    }
    return 16;
}
