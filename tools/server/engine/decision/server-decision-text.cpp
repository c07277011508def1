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
// as deep as that text, whatever the number of texts; their first bytes as a bitmap and as the
// nibble tables of the vector scan; and the pairs of leading bytes of the texts of two bytes or
// more, which turn most positions that only share a first byte away before any walk.
struct decision_special_matcher {
    // Nodes in depth-first order, so that a node's first child follows it: a chain of nodes with
    // one child each (most of a text past its shared head) is read from consecutive memory.
    struct node {
        uint32_t edge_begin = 0;   // the children when there are two or more
        uint16_t n_children = 0;
        uint8_t only_byte = 0;   // the byte to the one child (at the next index)
        bool terminal = false;
    };
    struct edge {
        uint8_t byte;
        uint32_t child;
    };
    std::vector<node> nodes;           // nodes[0] is the root
    std::vector<edge> edges;           // each node's edges sorted by byte
    uint32_t root_child[256] = {};     // 0: no text starts with the byte
    uint64_t pairs[65536 / 64] = {};   // bit (b0 << 8 | b1): some text starts with b0 b1
    bool first[256] = {};
    // Some text holds a byte of U+200B: a break can then make a new text to break anywhere.
    bool has_zwsp_bytes = false;
    // bit (b >> 4) & 7 of lo[b & 15] (b < 0x80) or hi[b & 15] (b >= 0x80) is set when b is a
    // first byte; both 16-byte tables are repeated for the two lanes of a 256-bit register
    uint8_t lo[32] = {};
    uint8_t hi[32] = {};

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
                has_zwsp_bytes = has_zwsp_bytes || b == 0xE2 || b == 0x80 || b == 0x8B;
                auto it = build[at].find(b);
                if (it == build[at].end()) {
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
            tbl[b0 & 15] |= (uint8_t) (1u << ((b0 >> 4) & 7));
            tbl[16 + (b0 & 15)] = tbl[b0 & 15];
            if (t.size() >= 2) {
                const uint32_t pair = (uint32_t) b0 << 8 | (uint8_t) t[1];
                pairs[pair >> 6] |= 1ull << (pair & 63);
            }
        }
        // number the nodes depth first, children in byte order
        std::vector<uint32_t> order;   // new index -> build index
        std::vector<uint32_t> renum(build.size(), 0);
        std::vector<uint32_t> stack = {0};
        while (!stack.empty()) {
            const uint32_t at = stack.back();
            stack.pop_back();
            renum[at] = (uint32_t) order.size();
            order.push_back(at);
            for (auto it = build[at].rbegin(); it != build[at].rend(); ++it) {
                stack.push_back(it->second);
            }
        }
        nodes.resize(order.size());
        for (size_t i = 0; i < order.size(); i++) {
            const auto & children = build[order[i]];
            node & nd = nodes[i];
            nd.terminal = terminal[order[i]];
            nd.n_children = (uint16_t) children.size();
            if (children.size() == 1) {
                nd.only_byte = children.begin()->first;
            } else if (children.size() > 1) {
                nd.edge_begin = (uint32_t) edges.size();
                for (const auto & kv : children) {
                    edges.push_back({kv.first, renum[kv.second]});
                }
            }
        }
        for (const auto & kv : build[0]) {
            root_child[kv.first] = renum[kv.second];
        }
    }

    // The child of node at by byte b; 0 when there is none.
    uint32_t child(uint32_t at, uint8_t b) const {
        const node & nd = nodes[at];
        if (nd.n_children == 1) {
            return nd.only_byte == b ? at + 1 : 0;
        }
        const edge * e = edges.data() + nd.edge_begin;
        const edge * e1 = e + nd.n_children;
        if (nd.n_children > 8) {
            e = std::lower_bound(e, e1, b, [](const edge & x, uint8_t v) { return x.byte < v; });
        } else {
            while (e != e1 && e->byte < b) {
                ++e;
            }
        }
        return e != e1 && e->byte == b ? e->child : 0;
    }

    bool pair_starts(uint8_t b0, uint8_t b1) const {
        const uint32_t pair = (uint32_t) b0 << 8 | b1;
        return (pairs[pair >> 6] >> (pair & 63)) & 1;
    }

    // Length of the longest special text that starts at text[i]; 0 when none does.
    size_t longest_at(const char * text, size_t n, size_t i) const {
        uint32_t at = root_child[(uint8_t) text[i]];
        if (at == 0) {
            return 0;
        }
        size_t best = nodes[at].terminal ? 1 : 0;
        for (size_t j = i + 1; j < n; j++) {
            at = child(at, (uint8_t) text[j]);
            if (at == 0) {
                break;
            }
            if (nodes[at].terminal) {
                best = j - i + 1;
            }
        }
        return best;
    }

    // Bit k set: text[k] is a first byte, for the count bytes at text (at most 32).
    uint32_t first_mask(const char * text, size_t count) const {
#if defined(__AVX2__)
        if (count == 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *) text);
            const __m256i vlo = _mm256_loadu_si256((const __m256i *) lo);
            const __m256i vhi = _mm256_loadu_si256((const __m256i *) hi);
            const __m256i bitsel = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, (char) 128, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4,
                                                    8, 16, 32, 64, (char) 128, 0, 0, 0, 0, 0, 0, 0, 0);
            // pshufb gives 0 where the index byte's top bit is set, so each table answers only for
            // its half of the byte values
            const __m256i row =
                _mm256_or_si256(_mm256_shuffle_epi8(vlo, v),
                                _mm256_shuffle_epi8(vhi, _mm256_xor_si256(v, _mm256_set1_epi8((char) 0x80))));
            const __m256i col = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x07));
            const __m256i bit = _mm256_shuffle_epi8(bitsel, col);
            return (uint32_t) _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit));
        }
#endif
        uint32_t mask = 0;
        for (size_t k = 0; k < count; k++) {
            mask |= (uint32_t) first[(uint8_t) text[k]] << k;
        }
        return mask;
    }
};

namespace {

// the two marks written into text, of 3 and 2 bytes
constexpr const char * ZERO_WIDTH_SPACE = "\xE2\x80\x8B";
constexpr const char * BROKEN_BAR = "\xC2\xA6";
// Passes of breaking special texts, a bound for vocabularies whose special texts contain the
// zero-width space themselves, where every pass could make a new one to break.
constexpr int MAX_BREAK_PASSES = 32;

void check_depth(int depth) {
    if (depth >= 128) {
        throw std::invalid_argument("JSON is nested more than " + std::to_string(128) + " levels deep");
    }
}

size_t utf8_lead_length(uint8_t lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

struct break_pass_result {
    bool changed = false;   // out holds the new text (else it is left empty)
    // another pass may find more: a text may hold a byte of the inserted mark, or a first byte lay
    // inside a matched text, where this pass did not look for a match
    bool again = false;
};

// One pass over the text: walks the positions whose byte is a first byte, 32 at a time.
break_pass_result break_pass(const decision_special_matcher & m, const std::string & in, std::string & out) {
    const char * p = in.data();
    const size_t n = in.size();
    size_t copied = 0;
    break_pass_result r;
    size_t pos = 0;
    while (pos < n) {
        const size_t count = std::min<size_t>(32, n - pos);
        uint32_t mask = m.first_mask(p + pos, count);
        size_t next = pos + count;
        while (mask != 0) {
            const size_t i = pos + (size_t) __builtin_ctz(mask);
            mask &= mask - 1;
            // no text of two bytes or more starts here; one of a single byte stays as it is
            if (i + 1 < n && !m.pair_starts((uint8_t) p[i], (uint8_t) p[i + 1])) {
                continue;
            }
            const size_t len = m.longest_at(p, n, i);
            if (len == 0) {
                continue;
            }
            const size_t head = std::min(utf8_lead_length((uint8_t) p[i]), len);
            // a text of one character cannot be broken; it is passed over like plain text
            if (head < len) {
                if (!r.changed) {
                    out.clear();
                    out.reserve(n + n / 16 + 16);
                    r.changed = true;
                }
                out.append(p + copied, i + head - copied);
                out.append(ZERO_WIDTH_SPACE, 3);
                copied = i + head;
            }
            for (size_t k = i + 1; k < i + len && !r.again; k++) {
                r.again = m.first[(uint8_t) p[k]];
            }
            const size_t after = i + len;
            if (after >= pos + count) {
                next = after;
                break;
            }
            mask &= ~((1u << (after - pos)) - 1);
        }
        pos = next;
    }
    if (r.changed) {
        out.append(p + copied, n - copied);
        r.again = r.again || m.has_zwsp_bytes;
    }
    return r;
}

// The position of the next "<|" at or after from; npos when there is none.
size_t find_open_bar(const std::string & text, size_t from) {
    const char * p = text.data();
    const size_t n = text.size();
    size_t i = from;
#if defined(__AVX2__)
    const __m256i lt = _mm256_set1_epi8('<');
    const __m256i bar = _mm256_set1_epi8('|');
    for (; i + 33 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256((const __m256i *) (p + i));
        const __m256i b = _mm256_loadu_si256((const __m256i *) (p + i + 1));
        const uint32_t mask =
            (uint32_t) _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, lt), _mm256_cmpeq_epi8(b, bar)));
        if (mask != 0) {
            return i + (size_t) __builtin_ctz(mask);
        }
    }
#endif
    for (; i + 1 < n; i++) {
        if (p[i] == '<' && p[i + 1] == '|') {
            return i;
        }
    }
    return std::string::npos;
}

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
            out[it.key()] = replace_in_strings(it.value(), pattern, replacement, depth + 1);
        }
        return out;
    }
    return value;
}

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
    std::string next;
    break_pass_result r = break_pass(*m, text, next);
    if (!r.changed) {
        return text;
    }
    std::string cur;
    cur.swap(next);
    for (int pass = 1; pass < MAX_BREAK_PASSES && r.again; pass++) {
        r = break_pass(*m, cur, next);
        if (!r.changed) {
            break;
        }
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

std::string decision_neutralize_token_syntax(const std::string & text) {
    const size_t n = text.size();
    std::string out;
    size_t copied = 0;
    size_t pos = 0;
    while ((pos = find_open_bar(text, pos)) != std::string::npos) {
        size_t j = pos + 2;
        while (j < n && is_name_char(text[j])) {
            j++;
        }
        if (j > pos + 2 && j + 1 < n && text[j] == '|' && text[j + 1] == '>') {
            if (copied == 0) {
                out.reserve(n + n / 8 + 16);
            }
            out.append(text, copied, pos - copied);
            out += '<';
            out.append(BROKEN_BAR, 2);
            out.append(text, pos + 2, j - pos - 2);
            out.append(BROKEN_BAR, 2);
            out += '>';
            copied = pos = j + 2;
        } else {
            pos += 1;
        }
    }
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

int32_t decision_variant_count(const decision_model_config & config, const decision_question & question) {
    return config.type == DECISION_TYPE_LEV && question.type == DECISION_QUESTION_CHOICE && question.options.size() >= 2
               ? 2
               : 1;
}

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
