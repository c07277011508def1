// NBNF text to rules of grammar elements, and the preparation of those rules for matching: start
// rule, left factoring and the left-recursion check.
#include "tarn-grammar.h"

#include "base/tarn-impl.h"
#include "tarn-sampler-vocab.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

// The parse report echoes at most this much of a message and of the grammar: texts come from
// requests and may be huge.
constexpr size_t REPORT_ECHO_MAX = 1024;

// A plain range test instead of isdigit: it does not depend on the locale, and bytes above 0x7F,
// which are negative where char is signed, are simply not digits.
bool is_digit_char(char c) { return '0' <= c && c <= '9'; }

// The underscore is left out on purpose: generate_symbol_id puts one into each name it makes and
// relies on written names never holding one.
bool is_word_char(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || is_digit_char(c); }

// One UTF-8 character of grammar text; the further bytes are not validated, a NUL stops early.
std::pair<uint32_t, const char *> decode_utf8(const char * src) {
    // Sequence length by the high four bits of the first byte: 0xE2 >> 4 is 14, which gives 3. A
    // stray continuation byte (0x80 to 0xBF) counts as length 1, so the reader still moves
    // forward.
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t first = (uint8_t) *src;
    const int len = lookup[first >> 4];
    // The mask drops the length bits. For C3 A9 the length is 2 and the mask 0x3F: 0xC3 leaves 3,
    // and (3 << 6) + 0x29 is 0xE9.
    uint32_t value = first & ((1u << (8 - len)) - 1);
    const char * end = src + len;
    const char * pos = src + 1;
    for (; pos < end && *pos; pos++) {
        value = (value << 6) + ((uint8_t) *pos & 0x3F);
    }
    return {value, pos};
}

// Exactly size digits are required; a NUL or another character before that leaves pos short of end
// and throws. The callers ask for at most 8 digits, which just fill the 32-bit value.
std::pair<uint32_t, const char *> parse_hex(const char * src, int size) {
    const char * pos = src;
    const char * end = src + size;
    uint32_t value = 0;
    for (; pos < end && *pos; pos++) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f') {
            value += c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            value += c - 'A' + 10;
        } else if ('0' <= c && c <= '9') {
            value += c - '0';
        } else {
            break;
        }
    }
    if (pos != end) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return {value, pos};
}

// Decimal digits as an unsigned number of at most max; a larger one is a range error.
std::pair<uint64_t, const char *> parse_uint(const char * src, uint64_t max, const char * what) {
    // Without a digit at src the result is 0 and pos does not move, so callers test for a digit
    // first.
    const char * pos = src;
    uint64_t value = 0;
    for (; is_digit_char(*pos); pos++) {
        const uint64_t d = (uint64_t) (*pos - '0');
        // Checked before multiplying, so value cannot wrap: value * 10 + d <= max holds exactly
        // when value <= (max - d) / 10. With max 4294967295 and value 429496729, a 5 passes, but
        // for a 6 the bound drops to 429496728 and the number is refused.
        if (value > (max - d) / 10) {
            throw std::out_of_range(std::string(what) + " out of range at " + src);
        }
        value = value * 10 + d;
    }
    return {value, pos};
}

// A comment is skipped up to its line break, not past it. With newline_ok false the break is
// therefore left for the caller, and a rule followed by a comment still ends at its line.
const char * parse_space(const char * src, bool newline_ok) {
    const char * pos = src;
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else {
            pos++;
        }
    }
    return pos;
}

const char * parse_name(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting name at ") + src);
    }
    return pos;
}

// Whether a rule definition (a name, then "::=") starts here.
bool starts_definition(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        return false;
    }
    pos = parse_space(pos, false);
    return pos[0] == ':' && pos[1] == ':' && pos[2] == '=';
}

// After "::=" or a bar at rule level a body goes on past line breaks, except when the next line
// starts a definition: the alternative is then empty and the line break ends the rule, so that a
// written empty body ("name ::= " and a line break) does not swallow the next rule.
const char * parse_body_continuation(const char * src) {
    const char * pos = parse_space(src, false);
    if (*pos != '\r' && *pos != '\n') {
        return pos;
    }
    const char * next = parse_space(pos, true);
    // Returning pos keeps the line break in place: parse_sequence then adds nothing to the
    // alternative, and parse_rule consumes the break as the end of the rule.
    return starts_definition(next) ? pos : next;
}

// Quoted literals and character classes both read through here, so they share one set of escapes.
// An escaped hyphen comes back as an ordinary character, so a class does not take it for a range
// sign. A backslash at the end of the text falls into the default case and throws.
std::pair<uint32_t, const char *> parse_char(const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return parse_hex(src + 2, 2);
            case 'u': return parse_hex(src + 2, 4);
            case 'U': return parse_hex(src + 2, 8);
            case 't': return {'\t', src + 2};
            case 'r': return {'\r', src + 2};
            case 'n': return {'\n', src + 2};
            case '\\':
            case '"':
            case '[':
            case ']':
            case '-': return {(uint8_t) src[1], src + 2};
            default: throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    }
    if (*src) {
        return decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input");
}

}   // namespace

// The map is keyed by name, so finding an id means walking through it; parse uses this only to
// word an error.
std::string tarn_grammar_parser::symbol_name(uint32_t id) const {
    for (const auto & kv : symbol_ids) {
        if (kv.second == id) {
            return kv.first;
        }
    }
    return "";
}

// The next id is the number of names so far, and emplace keeps the entry of a name already known.
// Ids are thus dense and stable, and a rule may be referred to before it is defined: whichever
// comes first, reference or definition, assigns the id.
uint32_t tarn_grammar_parser::get_symbol_id(const char * src, size_t len) {
    const uint32_t next_id = (uint32_t) symbol_ids.size();
    auto result = symbol_ids.emplace(std::string(src, len), next_id);
    return result.first->second;
}

uint32_t tarn_grammar_parser::generate_symbol_id(const std::string & base_name) {
    // Generated names hold an underscore, which no written name can: they never collide.
    const uint32_t next_id = (uint32_t) symbol_ids.size();
    symbol_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

// Rules may arrive out of id order, so the vector grows with empty placeholders. A defined rule
// holds at least its end element, which is how later checks tell the two apart. A second
// definition of the same name replaces the first.
void tarn_grammar_parser::add_rule(uint32_t rule_id, const tarn_grammar_rule & rule) {
    if (rules.size() <= rule_id) {
        rules.resize(rule_id + 1);
    }
    rules[rule_id] = rule;
}

// Reads one of two forms: <[123]> gives the id directly and works without a vocabulary, while
// <text> is tokenized with its angle brackets and has to come out as a single token.
std::pair<uint32_t, const char *> tarn_grammar_parser::parse_token(const char * src) const {
    const char * pos = src;
    if (*pos != '<') {
        throw std::runtime_error(std::string("expecting '<' at ") + pos);
    }
    pos++;
    if (*pos == '[') {
        pos++;
        if (!is_digit_char(*pos)) {
            throw std::runtime_error(std::string("expecting integer at ") + pos);
        }
        const auto num = parse_uint(pos, UINT32_MAX, "token id");
        pos = num.second;
        if (*pos != ']') {
            throw std::runtime_error(std::string("expecting ']' at ") + pos);
        }
        pos++;
        if (*pos != '>') {
            throw std::runtime_error(std::string("expecting '>' at ") + pos);
        }
        return {(uint32_t) num.first, pos + 1};
    }
    if (vocab == nullptr) {
        throw std::runtime_error(std::string("no vocab to parse token at ") + src);
    }
    while (*pos && *pos != '>') {
        pos++;
    }
    if (*pos != '>') {
        throw std::runtime_error(std::string("expecting '>' at ") + pos);
    }
    pos++;
    const std::string text(src, pos);
    tarn_token tokens[2];
    const int32_t n = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), tokens, 2, false, true);
    // Any other count is refused, including a negative one and the two tokens the buffer has room
    // for, because one grammar element can hold only one id.
    if (n != 1) {
        throw std::runtime_error("invalid token '" + text + "'");
    }
    return {(uint32_t) tokens[0], pos};
}

// Appends the elements of one alternative to out until it meets a character it does not know, such
// as a bar, a closing parenthesis or a line break, and returns that position for the caller to
// judge. Groups and repetitions become rules of their own, and out receives a reference to them. A
// nested sequence may run across line breaks; one at rule level ends there.
const char * tarn_grammar_parser::parse_sequence(const char * src, const std::string & rule_name,
                                                 tarn_grammar_rule & out, bool is_nested, uint32_t depth) {
    // The last item is everything from last_sym_start to the end of out, and a repetition sign
    // applies to exactly that span. Each new item moves the start and resets n_prev_rules.
    size_t last_sym_start = out.size();
    uint64_t n_prev_rules = 1;
    const char * pos = src;

    // Repeats the last item min_times to max_times (UINT64_MAX: unbounded) through generated rules.
    auto handle_repetitions = [&](uint64_t min_times, uint64_t max_times) {
        const bool no_max = max_times == UINT64_MAX;
        if (last_sym_start == out.size()) {
            throw std::runtime_error(std::string("expecting preceding item to */+/?/{ at ") + pos);
        }
        // A copy, because out is cut or extended below while the item is still needed. After a
        // repetition the span covers its result, so a second sign applies to the whole of it.
        const tarn_grammar_rule prev_rule(out.begin() + last_sym_start, out.end());

        // The factor estimates the growth of stacked repetitions: it multiplies n_prev_rules at
        // the end, so two stacked {10} count as 100 against the limit, not as 10 twice.
        const uint64_t factor = (max_times == 0 || no_max) ? (min_times == 0 ? 1 : min_times) : max_times;
        if (factor * n_prev_rules > TARN_GRAMMAR_MAX_REPETITIONS) {
            throw std::runtime_error("number of rules that are going to be repeated multiplied by the new repetition "
                                     "exceeds sane defaults, please reduce the number of repetitions or rule "
                                     "complexity");
        }
        // For "a"{2,4}, n_opt is 2 and n_copies is 1 + 2 = 3, so n_written is 3 * 1 + 2 * 3 = 9.
        // This is settled before anything is written, so an oversized repetition fails without
        // first using the memory.
        const uint64_t n_opt = no_max ? 1 : max_times - min_times;
        const uint64_t n_copies = (min_times == 0 ? 0 : min_times - 1) + n_opt;
        const uint64_t n_written = n_copies * prev_rule.size() + n_opt * 3;
        // The subtraction cannot wrap: n_repeated grows only after passing this test and so stays
        // within the limit. It adds up over all repetitions of the parser, which bounds many small
        // ones too.
        if (n_written > TARN_GRAMMAR_MAX_REPEATED_ELEMENTS - n_repeated) {
            throw std::runtime_error("repetitions make more than " +
                                     std::to_string(TARN_GRAMMAR_MAX_REPEATED_ELEMENTS) +
                                     " grammar elements, please reduce the number of repetitions or rule complexity");
        }
        n_repeated += n_written;
        if (min_times == 0) {
            out.resize(last_sym_start);
        } else {
            for (uint64_t i = 1; i < min_times; i++) {
                out.insert(out.end(), prev_rule.begin(), prev_rule.end());
            }
        }

        // Each optional copy becomes a rule that matches the item or nothing. For x{2,4}, out
        // becomes x x R2, with R1 ::= x | (empty) and R2 ::= x R1 | (empty). For x*, the one rule
        // refers to itself: R ::= x R | (empty).
        uint32_t last_rec_rule_id = 0;
        for (uint64_t i = 0; i < n_opt; i++) {
            tarn_grammar_rule rec_rule(prev_rule);
            const uint32_t rec_rule_id = generate_symbol_id(rule_name);
            if (i > 0 || no_max) {
                rec_rule.push_back({TARN_GRETYPE_RULE_REF, no_max ? rec_rule_id : last_rec_rule_id});
            }
            rec_rule.push_back({TARN_GRETYPE_ALT, 0});
            rec_rule.push_back({TARN_GRETYPE_END, 0});
            add_rule(rec_rule_id, rec_rule);
            last_rec_rule_id = rec_rule_id;
        }
        if (n_opt > 0) {
            out.push_back({TARN_GRETYPE_RULE_REF, last_rec_rule_id});
        }
        n_prev_rules *= factor;
    };

    while (*pos) {
        if (*pos == '"') {
            pos++;
            // The start is set once for the whole literal, so "abc"* repeats all three characters.
            // An empty literal adds no element, and a repetition sign right after it finds no item
            // and throws.
            last_sym_start = out.size();
            n_prev_rules = 1;
            while (*pos != '"') {
                if (!*pos) {
                    throw std::runtime_error("unexpected end of input");
                }
                const auto c = parse_char(pos);
                pos = c.second;
                out.push_back({TARN_GRETYPE_CHAR, c.first});
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') {
            pos++;
            tarn_gretype start_type = TARN_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = TARN_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out.size();
            n_prev_rules = 1;
            while (*pos != ']') {
                if (!*pos) {
                    throw std::runtime_error("unexpected end of input");
                }
                const auto c = parse_char(pos);
                pos = c.second;
                // The first element carries the kind of the class, and the following ones are
                // marked as its alternatives, so [^ab] becomes CHAR_NOT a, CHAR_ALT b. The
                // negation is therefore stored on the first element only.
                const tarn_gretype type = last_sym_start < out.size() ? TARN_GRETYPE_CHAR_ALT : start_type;
                out.push_back({type, c.first});
                // A hyphen right before the closing bracket is an ordinary character: [a-z] gives
                // CHAR a and RANGE_UPPER z, whereas [a-] gives CHAR a and CHAR_ALT '-'.
                if (pos[0] == '-' && pos[1] != ']') {
                    if (!pos[1]) {
                        throw std::runtime_error("unexpected end of input");
                    }
                    const auto upper = parse_char(pos + 1);
                    pos = upper.second;
                    out.push_back({TARN_GRETYPE_CHAR_RANGE_UPPER, upper.first});
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '<' || *pos == '!') {
            tarn_gretype type = TARN_GRETYPE_TOKEN;
            if (*pos == '!') {
                type = TARN_GRETYPE_TOKEN_NOT;
                pos++;
            }
            const auto tok = parse_token(pos);
            pos = tok.second;
            last_sym_start = out.size();
            n_prev_rules = 1;
            out.push_back({type, tok.first});
            pos = parse_space(pos, is_nested);
        } else if (is_word_char(*pos)) {
            const char * name_end = parse_name(pos);
            // An unknown name gets its id here without a rule. Whether the rule exists can be told
            // only after the whole text is read, so that check is left to parse.
            const uint32_t ref_rule_id = get_symbol_id(pos, (size_t) (name_end - pos));
            pos = parse_space(name_end, is_nested);
            last_sym_start = out.size();
            n_prev_rules = 1;
            out.push_back({TARN_GRETYPE_RULE_REF, ref_rule_id});
        } else if (*pos == '(') {
            // Each group calls parse_alternatives, which calls back into this method; the limit
            // keeps deeply nested parentheses from exhausting the call stack.
            if (depth >= TARN_GRAMMAR_MAX_NESTING) {
                throw std::runtime_error("grammar recursion depth limit exceeded (max " +
                                         std::to_string(TARN_GRAMMAR_MAX_NESTING) + "), please reduce nesting depth");
            }
            pos = parse_space(pos + 1, true);
            // Taken before the group's own id is made, so the difference counts the group itself
            // and every symbol first seen inside it. Repeating a large group therefore weighs more
            // against the repetition limit than repeating one character.
            const size_t n_symbols_before = symbol_ids.size();
            const uint32_t sub_rule_id = generate_symbol_id(rule_name);
            pos = parse_alternatives(pos, rule_name, sub_rule_id, true, depth + 1);
            n_prev_rules = std::max<uint64_t>(1, symbol_ids.size() - n_symbols_before);
            last_sym_start = out.size();
            out.push_back({TARN_GRETYPE_RULE_REF, sub_rule_id});
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '.') {
            last_sym_start = out.size();
            n_prev_rules = 1;
            out.push_back({TARN_GRETYPE_CHAR_ANY, 0});
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(0, UINT64_MAX);
        } else if (*pos == '+') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(1, UINT64_MAX);
        } else if (*pos == '?') {
            pos = parse_space(pos + 1, is_nested);
            handle_repetitions(0, 1);
        } else if (*pos == '{') {
            pos = parse_space(pos + 1, is_nested);
            if (!is_digit_char(*pos)) {
                throw std::runtime_error(std::string("expecting an int at ") + pos);
            }
            // The cap is one below UINT64_MAX because that value stands for an unbounded maximum
            // and must not be reachable by writing it out.
            const auto min_num = parse_uint(pos, UINT64_MAX - 1, "repetition count");
            const uint64_t min_times = min_num.first;
            pos = parse_space(min_num.second, is_nested);

            // {3} sets both bounds to 3, {3,} keeps the unbounded mark, and {3,5} reads both
            // numbers. An empty minimum is not accepted, so an upper bound alone is written {0,5}.
            uint64_t max_times = UINT64_MAX;
            if (*pos == '}') {
                max_times = min_times;
                pos = parse_space(pos + 1, is_nested);
            } else if (*pos == ',') {
                pos = parse_space(pos + 1, is_nested);
                if (is_digit_char(*pos)) {
                    const auto max_num = parse_uint(pos, UINT64_MAX - 1, "repetition count");
                    max_times = max_num.first;
                    pos = parse_space(max_num.second, is_nested);
                }
                if (*pos != '}') {
                    throw std::runtime_error(std::string("expecting '}' at ") + pos);
                }
                pos = parse_space(pos + 1, is_nested);
            } else {
                throw std::runtime_error(std::string("expecting ',' at ") + pos);
            }
            if (min_times > TARN_GRAMMAR_MAX_REPETITIONS) {
                throw std::runtime_error("number of repetitions exceeds sane defaults, please reduce the number of "
                                         "repetitions");
            }
            if (max_times != UINT64_MAX && max_times > TARN_GRAMMAR_MAX_REPETITIONS) {
                max_times = UINT64_MAX;   // a huge bound costs as much as none: read as unbounded
            }
            if (max_times < min_times) {
                throw std::runtime_error("incorrect number of repetitions");
            }
            handle_repetitions(min_times, max_times);
        } else {
            break;
        }
    }
    return pos;
}

const char * tarn_grammar_parser::parse_alternatives(const char * src, const std::string & rule_name, uint32_t rule_id,
                                                     bool is_nested, uint32_t depth) {
    // Built in a local variable and stored at the end: groups inside the body call add_rule, which
    // can resize rules and would invalidate a reference into it.
    tarn_grammar_rule rule;
    const char * pos = parse_sequence(src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({TARN_GRETYPE_ALT, 0});
        pos = is_nested ? parse_space(pos + 1, true) : parse_body_continuation(pos + 1);
        pos = parse_sequence(pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({TARN_GRETYPE_END, 0});
    add_rule(rule_id, rule);
    return pos;
}

const char * tarn_grammar_parser::parse_rule(const char * src) {
    const char * name_end = parse_name(src);
    const char * pos = parse_space(name_end, false);
    const size_t name_len = (size_t) (name_end - src);
    // The id is taken before the body is read. For a body that mentions its own name,
    // get_symbol_id then finds this same id.
    const uint32_t rule_id = get_symbol_id(src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = parse_body_continuation(pos + 3);
    pos = parse_alternatives(pos, name, rule_id, false, 0);

    // The body has stopped at the first character it could not use. Only a line break or the end
    // of the text may follow a rule, and a CR LF pair counts as one break.
    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return parse_space(pos, true);
}

bool tarn_grammar_parser::parse(const char * src) {
    try {
        const char * pos = parse_space(src, true);
        while (*pos) {
            pos = parse_rule(pos);
        }
        // References are checked once everything is read, because rules may be used before they
        // are defined. An empty entry is a placeholder left by add_rule; an id past the end
        // belongs to a name that was never defined after the last stored rule.
        for (const tarn_grammar_rule & rule : rules) {
            if (rule.empty()) {
                throw std::runtime_error("Undefined rule");
            }
            for (const tarn_grammar_element & elem : rule) {
                if (elem.type == TARN_GRETYPE_RULE_REF && (elem.value >= rules.size() || rules[elem.value].empty())) {
                    throw std::runtime_error("Undefined rule identifier '" + symbol_name(elem.value) + "'");
                }
            }
        }
    } catch (const std::exception & err) {
        const std::string msg = err.what();
        const std::string text = src;
        fprintf(stderr, "%s: error parsing grammar: %s\n\n%s\n", "parse", msg.substr(0, REPORT_ECHO_MAX).c_str(),
                text.substr(0, REPORT_ECHO_MAX).c_str());
        // No partial rule set is left behind. tarn_grammar_prepare_rules takes empty rules as a
        // failed parse, so even a caller that ignores the return value is stopped there.
        rules.clear();
        return false;
    }
    return true;
}

// ---- preparation ----

namespace {

// The rule's alternatives, without their separators and end.
std::vector<tarn_grammar_rule> split_alternatives(const tarn_grammar_rule & rule) {
    // Starts with one alternative, so a rule without a bar yields one entry and a bar yields an
    // empty entry where nothing was written: a | (empty) gives two, the second without elements.
    std::vector<tarn_grammar_rule> alts(1);
    for (const tarn_grammar_element & e : rule) {
        if (e.type == TARN_GRETYPE_END) {
            break;
        }
        if (e.type == TARN_GRETYPE_ALT) {
            alts.emplace_back();
        } else {
            alts.back().push_back(e);
        }
    }
    return alts;
}

// Rules that can match the empty text, derived through references as a fixed point: a rule whose
// alternatives are only references to such rules may be empty too.
std::vector<bool> rules_may_be_empty(const tarn_grammar_rules & rules) {
    // Flags start false and only ever turn true, so the passes must come to an end. Repeating them
    // makes the order of the rules irrelevant: with A ::= B and B ::= (empty), the first pass
    // marks B and the second marks A.
    std::vector<bool> empty(rules.size(), false);
    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t r = 0; r < rules.size(); r++) {
            if (empty[r]) {
                continue;
            }
            bool found = false;
            bool alt_empty = true;
            for (const tarn_grammar_element & e : rules[r]) {
                if (e.type == TARN_GRETYPE_ALT || e.type == TARN_GRETYPE_END) {
                    if (alt_empty) {
                        found = true;
                        break;
                    }
                    if (e.type == TARN_GRETYPE_END) {
                        break;
                    }
                    alt_empty = true;
                } else if (e.type != TARN_GRETYPE_RULE_REF || e.value >= rules.size() || !empty[e.value]) {
                    alt_empty = false;
                }
            }
            if (found) {
                empty[r] = true;
                changed = true;
            }
        }
    }
    return empty;
}

// The two references point at the caller's data, which must outlive the search and keep its size.
// in_progress marks the rules on the current path, visited those searched to the end without
// finding a cycle.
struct left_recursion_state {
    const tarn_grammar_rules & rules;
    const std::vector<bool> & may_be_empty;
    std::vector<bool> visited;
    std::vector<bool> in_progress;
};

}   // namespace

// Depth-first search along left-edge references; true when a rule reaches itself.
static bool tarn_grammar_check_left_recursion(left_recursion_state & st, size_t rule_index, uint32_t depth) {
    if (st.in_progress[rule_index]) {
        return true;
    }
    if (depth > TARN_GRAMMAR_MAX_CHAIN) {
        throw std::runtime_error("grammar rules are chained more than " + std::to_string(TARN_GRAMMAR_MAX_CHAIN) +
                                 " levels deep");
    }
    // A rule already searched holds no cycle; searching it again would make shared sub-rules cost
    // exponential time.
    if (st.visited[rule_index]) {
        return false;
    }
    // Set before descending and cleared after the last alternative, so meeting a set mark means
    // that the path has returned to a rule without consuming any input.
    st.in_progress[rule_index] = true;
    bool at_left_edge = true;
    for (const tarn_grammar_element & e : st.rules[rule_index]) {
        if (e.type == TARN_GRETYPE_ALT) {
            at_left_edge = true;
        } else if (e.type == TARN_GRETYPE_END) {
            break;
        } else if (e.type == TARN_GRETYPE_RULE_REF && at_left_edge) {
            if (tarn_grammar_check_left_recursion(st, e.value, depth + 1)) {
                return true;
            }
            // After a reference that can match nothing, the next element is still at the left
            // edge. With a ::= "x"? the rule behind a* is R ::= a R | (empty); a may be empty, so
            // R reaches itself and counts as left recursive.
            at_left_edge = st.may_be_empty[e.value];
        } else {
            at_left_edge = false;
        }
    }
    st.in_progress[rule_index] = false;
    st.visited[rule_index] = true;
    return false;
}

// Pulls out what all alternatives of a rule begin with. For "ab" | "ac" | "ad" | "ae" the rule
// becomes a followed by a reference to a new rule b | c | d | e, so the shared start is matched
// once. Rules with fewer than four alternatives stay as they are. Passes repeat until nothing
// changes, so new rules are factored in turn.
void tarn_grammar_factor_rules(tarn_grammar_rules & rules) {
    const size_t n_orig = rules.size();
    bool changed = true;
    while (changed) {
        changed = false;
        const size_t n_pass = rules.size();
        for (size_t r = 0; r < n_pass; r++) {
            const std::vector<tarn_grammar_rule> alts = split_alternatives(rules[r]);
            if (alts.size() < 4) {
                continue;
            }
            std::vector<tarn_grammar_rule> cands = alts;
            // Only rules present at the start look through references; rules made here are
            // factored on their own elements alone. A reference to an undefined rule gives an
            // empty body and thus no common prefix, so the reference stays in place for the later
            // check to find.
            if (r < n_orig) {
                // Alternatives that are each one reference to a one-alternative rule factor through
                // the referenced bodies.
                bool all_refs = true;
                std::vector<tarn_grammar_rule> bodies;
                for (const tarn_grammar_rule & alt : alts) {
                    if (alt.size() != 1 || alt[0].type != TARN_GRETYPE_RULE_REF || alt[0].value >= rules.size()) {
                        all_refs = false;
                        break;
                    }
                    std::vector<tarn_grammar_rule> sub = split_alternatives(rules[alt[0].value]);
                    if (sub.size() != 1) {
                        all_refs = false;
                        break;
                    }
                    bodies.push_back(std::move(sub[0]));
                }
                if (all_refs) {
                    cands = std::move(bodies);
                }
            }

            size_t prefix = cands[0].size();
            for (const tarn_grammar_rule & c : cands) {
                size_t k = 0;
                while (k < prefix && k < c.size() && c[k].type == cands[0][k].type && c[k].value == cands[0][k].value) {
                    k++;
                }
                prefix = k;
            }
            // A prefix never ends inside a character class.
            for (const tarn_grammar_rule & c : cands) {
                // [ab] and [ac] share CHAR a but differ in the CHAR_ALT behind it. Cutting there
                // would leave a rule that starts in the middle of a class, so the prefix backs up
                // from 1 to 0.
                while (prefix > 0 && prefix < c.size() &&
                       (c[prefix].type == TARN_GRETYPE_CHAR_ALT || c[prefix].type == TARN_GRETYPE_CHAR_RANGE_UPPER)) {
                    prefix--;
                }
            }
            if (prefix == 0) {
                continue;
            }

            const uint32_t new_id = (uint32_t) rules.size();
            tarn_grammar_rule rest;
            // An alternative that equals the prefix leaves nothing behind and becomes an empty
            // alternative of the new rule, which keeps it matchable.
            for (size_t i = 0; i < cands.size(); i++) {
                if (i > 0) {
                    rest.push_back({TARN_GRETYPE_ALT, 0});
                }
                rest.insert(rest.end(), cands[i].begin() + prefix, cands[i].end());
            }
            rest.push_back({TARN_GRETYPE_END, 0});

            tarn_grammar_rule head(cands[0].begin(), cands[0].begin() + prefix);
            head.push_back({TARN_GRETYPE_RULE_REF, new_id});
            head.push_back({TARN_GRETYPE_END, 0});
            // The rule is replaced at its own index and the remainder is appended, so existing
            // ids, the start rule's among them, keep their meaning. alts and cands are copies and
            // stay valid when the vector grows.
            rules[r] = std::move(head);
            rules.push_back(std::move(rest));
            changed = true;
        }
    }
}

// Works on a copy and leaves the parser's rules as they were. The order matters: factoring adds
// rules, so definitions, emptiness and left recursion are examined afterwards on the final set.
// Where a check on that set fails, out is emptied before false is returned.
bool tarn_grammar_prepare_rules(const tarn_grammar_parser & parser, const char * grammar_root, tarn_grammar_rules & out,
                                uint32_t & root_id) {
    // Also reached by a text without any rule, such as one of blanks and comments only, for which
    // parse itself returns true.
    if (parser.rules.empty()) {
        TARN_LOG_ERROR("failed to parse grammar\n");
        return false;
    }
    const auto it = parser.symbol_ids.find(grammar_root);
    if (it == parser.symbol_ids.end()) {
        TARN_LOG_ERROR("grammar does not contain a '%s' symbol\n", grammar_root);
        return false;
    }
    root_id = it->second;

    out.clear();
    out.reserve(parser.rules.size());
    for (const tarn_grammar_rule & rule : parser.rules) {
        tarn_grammar_rule copy;
        // Copying stops at the first end element, so whatever follows it in a rule does not reach
        // the matcher.
        for (const tarn_grammar_element & e : rule) {
            copy.push_back(e);
            if (e.type == TARN_GRETYPE_END) {
                break;
            }
        }
        out.push_back(std::move(copy));
    }

    tarn_grammar_factor_rules(out);

    // a symbol that is referenced, the start symbol among them, but never defined has no rule to
    // read: the stacks would index past the rules
    bool defined = root_id < out.size() && !out[root_id].empty();
    for (const tarn_grammar_rule & rule : out) {
        for (const tarn_grammar_element & e : rule) {
            if (e.type == TARN_GRETYPE_RULE_REF && (e.value >= out.size() || out[e.value].empty())) {
                defined = false;
            }
        }
    }
    if (!defined) {
        TARN_LOG_ERROR("grammar uses a symbol it does not define\n");
        out.clear();
        return false;
    }

    // Computed after factoring so that it has one flag for each final rule; the search below
    // indexes it with rule ids and does no range check, relying on the definition check above.
    const std::vector<bool> may_be_empty = rules_may_be_empty(out);
    left_recursion_state st{out, may_be_empty, std::vector<bool>(out.size(), false),
                            std::vector<bool>(out.size(), false)};
    // Every rule is tried as a starting point, not just the start rule, so a left-recursive rule
    // fails the grammar even when nothing refers to it. The shared visited marks keep the whole
    // loop from searching a rule twice.
    for (size_t i = 0; i < out.size(); i++) {
        if (st.visited[i]) {
            continue;
        }
        // The search throws when references are chained too deeply. It is caught here so that
        // callers see that case, like the others, as a logged error and a false result.
        try {
            if (tarn_grammar_check_left_recursion(st, i, 0)) {
                TARN_LOG_ERROR("unsupported grammar, left recursion detected for nonterminal at index %zu\n", i);
                out.clear();
                return false;
            }
        } catch (const std::exception & err) {
            TARN_LOG_ERROR("unsupported grammar: %s\n", err.what());
            out.clear();
            return false;
        }
    }
    return true;
}
