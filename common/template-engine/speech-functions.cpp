/*
 * Lets templates split text by pattern rules, rewrite matches, look words up in dictionaries and
 * ask the caller for a pronunciation. common_tts_register_functions binds the four functions to a
 * context, and each checks its argument count and string arguments before reading them. The two
 * tts_norm functions compile their patterns on every call and leave the matching to
 * tts_norm_segments, whose byte ranges they cut out of the original text. Faulty patterns, faulty
 * replacements and unknown dictionary names throw, while a missing key or pronunciation comes back
 * as none.
 */
#include "speech-functions.h"

#include "json-convert.h"
#include "base/json.h"
#include "runtime.h"

#include <algorithm>
#include <stdexcept>

using namespace jinja;

namespace {

std::string text_of(const value & v) {
    return string_parts_text(v->as_string());
}

// Strings made from the input text are input when the whole text is (a text without parts counts).
bool input_marked(const value & text) {
    // The cast relies on the value being a string, so callers run ensure_kind on it first.
    return string_parts_all_input(static_cast<const value_string_t &>(*text).parts);
}

// Each segment becomes an object with rule, text and groups, in text order. With a rule num of
// %d+, the text ab12 gives ab with rule none, then 12 with rule num.
value tts_norm_scan(const func_args & args) {
    args.ensure_count(2, 2);
    ensure_kind(args, args.args[0], KIND_STRING);
    const std::string text   = text_of(args.args[0]);
    const bool        marked = input_marked(args.args[0]);

    // Rules are read and compiled before the empty-text return, so a faulty pattern throws even
    // for empty text.
    const auto                    rules = tts_norm_read_rules(args.args[1]);
    std::vector<tts_norm_pattern> patterns;
    patterns.reserve(rules.size());
    for (const auto & r : rules) {
        patterns.push_back(tts_norm_compile(r.second));
    }

    auto out = std::make_shared<value_array_t>();
    if (text.empty()) {
        return out;
    }
    for (const auto & seg : tts_norm_segments(text, patterns)) {
        auto obj = mk_object();
        // patterns was filled in the order of rules, so seg.rule indexes both; a negative value
        // marks text that no rule matched.
        obj->insert("rule", seg.rule < 0 ? mk_none() : mk_string(rules[(size_t) seg.rule].first));
        obj->insert("text", mk_string(text.substr(seg.start, seg.end - seg.start), marked));
        auto groups = std::make_shared<value_array_t>();
        for (const auto & g : seg.groups) {
            if (g.first < 0 || g.second < g.first) {
                // A group that took no part in the match still gets an entry, so the later groups
                // keep their index.
                groups->items.push_back(mk_string("", marked));
            } else {
                groups->items.push_back(mk_string(text.substr((size_t) g.first, (size_t) (g.second - g.first)), marked));
            }
        }
        obj->insert("groups", groups);
        out->items.push_back(obj);
    }
    return out;
}

value tts_norm_sub(const func_args & args) {
    args.ensure_count(3, 3);
    ensure_kind(args, args.args[0], KIND_STRING);
    ensure_kind(args, args.args[1], KIND_STRING);
    ensure_kind(args, args.args[2], KIND_STRING);
    const tts_norm_pattern pattern = tts_norm_compile(text_of(args.args[1]));
    // parsed before scanning: a faulty replacement fails even when nothing matches
    const auto pieces = tts_norm_parse_replacement(text_of(args.args[2]), pattern.group_count);
    std::string result = tts_norm_replace(text_of(args.args[0]), pattern, pieces);
    return mk_string(std::move(result), input_marked(args.args[0]));
}

value tts_g2p_call(const common_tts_g2p_fn & g2p, const func_args & args) {
    args.ensure_count(1, 1);
    ensure_kind(args, args.args[0], KIND_STRING);
    // Having no g2p function and getting an empty answer from it look the same to the template:
    // both give none.
    if (!g2p) {
        return mk_none();
    }
    std::string r = g2p(text_of(args.args[0]));
    if (r.empty()) {
        return mk_none();
    }
    return mk_string(std::move(r));
}

value tts_dict_call(const std::shared_ptr<const common_tts_dict_set> & dicts, const func_args & args) {
    args.ensure_count(2, 2);
    ensure_kind(args, args.args[0], KIND_STRING);
    ensure_kind(args, args.args[1], KIND_STRING);
    const std::string name = text_of(args.args[0]);
    if (!dicts) {
        throw std::runtime_error("tts_dict: unknown dictionary '" + name + "'");
    }
    auto it = dicts->find(name);
    if (it == dicts->end()) {
        throw std::runtime_error("tts_dict: unknown dictionary '" + name + "'");
    }
    const common_tts_dict & dict = it->second;
    const int64_t           i    = common_tts_dict_find(dict, text_of(args.args[1]));
    if (i < 0) {
        return mk_none();
    }
    // keys and values are separate vectors, so their lengths can differ; the bound is tested just
    // for the key that was found.
    if ((size_t) i >= dict.values.size()) {
        throw std::runtime_error("tts_dict: malformed dictionary, a key has no value");
    }
    // The stored text is parsed on each lookup, so a value's JSON is not examined until its key is
    // requested.
    return value_from_json(common_json::parse(dict.values[(size_t) i]), false);
}

// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
size_t utf8_len(unsigned char lead) {
    // These lead-byte ranges match those in tts_norm_decode_utf8. The length comes from the lead
    // byte alone, so the caller must clip it to the bytes that are left.
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 1;
}

} // namespace

int64_t common_tts_dict_find(const common_tts_dict & dict, const std::string & key) {
    // std::string compares bytes as unsigned values, which fits the byte order required of keys.
    // If a key is repeated, the index of its first copy results.
    auto it = std::lower_bound(dict.keys.begin(), dict.keys.end(), key);
    if (it == dict.keys.end() || *it != key) {
        return -1;
    }
    return (int64_t) (it - dict.keys.begin());
}

// The order of the result matters, because tts_norm_segments prefers the earlier rule where
// several match at one position. A plain string becomes a single rule named match; repeated names
// in a list are kept.
std::vector<std::pair<std::string, std::string>> tts_norm_read_rules(const value & rules) {
    std::vector<std::pair<std::string, std::string>> out;
    if (rules->kind == KIND_STRING) {
        out.emplace_back("match", text_of(rules));
    } else if (rules->kind == KIND_OBJECT) {
        for (const auto & e : rules->as_object()) {
            if (e.second->kind != KIND_STRING) {
                throw std::runtime_error("tts_norm_scan: rule pattern must be a string");
            }
            out.emplace_back(text_of(e.first), text_of(e.second));
        }
    } else if (rules->is_array_like()) {
        for (const auto & el : rules->as_array()) {
            // The size test comes before the indexing, so a short inner list gives the error below
            // instead of an out-of-range access.
            const bool ok = el->is_array_like() && el->as_array().size() == 2 &&
                            el->as_array()[0]->kind == KIND_STRING && el->as_array()[1]->kind == KIND_STRING;
            if (!ok) {
                throw std::runtime_error("tts_norm_scan: each rule must be a [name, pattern] pair of strings");
            }
            out.emplace_back(text_of(el->as_array()[0]), text_of(el->as_array()[1]));
        }
    } else {
        throw std::runtime_error(
            "tts_norm_scan: rules must be a string, a dict or a list of [name, pattern] pairs, got " +
            rules->type_name());
    }
    return out;
}

// Runs of literal bytes are gathered into one piece and flushed when a group reference interrupts
// them. With one capture group, a%%b%1 becomes the literal a%b followed by group 1.
std::vector<tts_norm_replacement_piece> tts_norm_parse_replacement(const std::string & replacement,
                                                                   uint64_t            group_count) {
    std::vector<tts_norm_replacement_piece> pieces;
    std::string                             literal;
    auto flush = [&] {
        if (!literal.empty()) {
            tts_norm_replacement_piece p;
            p.literal = std::move(literal);
            pieces.push_back(std::move(p));
            // A moved-from string has unspecified content, so it is cleared before the next run is
            // collected.
            literal.clear();
        }
    };
    for (size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c != '%') {
            literal += c;
            continue;
        }
        if (i + 1 >= replacement.size()) {
            throw std::runtime_error("invalid TTS norm replacement: dangling '%'");
        }
        const char n = replacement[i + 1];
        if (n == '%') {
            literal += '%';
            ++i;
        } else if (n >= '0' && n <= '9') {
            // Just one digit is read, so %10 means group 1 followed by a literal 0.
            const int32_t d = n - '0';
            if ((uint64_t) d > group_count) {
                throw std::runtime_error(std::string("invalid TTS norm replacement: group %") + n + " does not exist");
            }
            flush();
            tts_norm_replacement_piece p;
            p.is_group = true;
            p.group    = d;
            pieces.push_back(std::move(p));
            ++i;
        } else {
            // quote the whole character, not just its first byte
            const size_t len = std::min(utf8_len((unsigned char) n), replacement.size() - (i + 1));
            throw std::runtime_error("invalid TTS norm replacement: unknown escape '%" + replacement.substr(i + 1, len) +
                                     "'");
        }
    }
    flush();
    return pieces;
}

std::string tts_norm_replace(const std::string & text, const tts_norm_pattern & pattern,
                             const std::vector<tts_norm_replacement_piece> & pieces) {
    std::string out;
    if (text.empty()) {
        return out;
    }
    // Unmatched segments are copied as they are, so the output keeps all text outside the matches.
    // With pattern (%d)(%d) and replacement %2%1, a12 becomes a21. Empty matches never appear
    // among the segments, so nothing is inserted for them.
    for (const auto & seg : tts_norm_segments(text, { pattern })) {
        if (seg.rule < 0) {
            out.append(text, seg.start, seg.end - seg.start);
            continue;
        }
        for (const auto & p : pieces) {
            if (!p.is_group) {
                out += p.literal;
            } else if (p.group == 0) {
                out.append(text, seg.start, seg.end - seg.start);
            } else {
                // Group numbers in a replacement start at 1 and seg.groups at 0. A group that took
                // no part has negative offsets and adds nothing.
                const size_t g = (size_t) p.group - 1;
                if (g < seg.groups.size() && seg.groups[g].first >= 0 && seg.groups[g].second >= seg.groups[g].first) {
                    out.append(text, (size_t) seg.groups[g].first, (size_t) (seg.groups[g].second - seg.groups[g].first));
                }
            }
        }
    }
    return out;
}

void common_tts_register_functions(context & ctx, std::shared_ptr<const common_tts_dict_set> dicts,
                                   common_tts_g2p_fn g2p) {
    ctx.set("tts_norm_scan", mk_func("tts_norm_scan", tts_norm_scan));
    ctx.set("tts_norm_sub", mk_func("tts_norm_sub", tts_norm_sub));
    // The lambda holds its own shared_ptr, which keeps the dictionaries alive as long as the
    // function exists.
    ctx.set("tts_dict", mk_func("tts_dict", [dicts](const func_args & args) { return tts_dict_call(dicts, args); }));
    // Copies of the lambda share this one function object. It may hold no target; tts_g2p is
    // registered all the same and then returns none.
    auto shared_g2p = std::make_shared<common_tts_g2p_fn>(std::move(g2p));
    ctx.set("tts_g2p", mk_func("tts_g2p", [shared_g2p](const func_args & args) { return tts_g2p_call(*shared_g2p, args); }));
}
