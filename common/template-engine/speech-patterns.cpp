/*
 * Compiles a small pattern language, with % as its escape character, into a tree and matches it
 * against decoded text. tts_norm_compile decodes the pattern and runs the recursive-descent
 * parser, which throws on the first error. tts_norm_segments decodes the text once and tries the
 * compiled patterns at successive positions through tts_norm_match_at, which runs the matcher over
 * the tree. Matching works on code point indexes throughout; the offsets table from
 * tts_norm_decode_utf8 turns them back into byte positions at the end. Repetition is greedy and
 * never backs off, so a pattern can fail where a backtracking engine would succeed.
 */
#include "speech-patterns.h"

#include <algorithm>
#include <stdexcept>

//
// UTF-8
//

void tts_norm_decode_utf8(const std::string & text, std::vector<uint32_t> & cps, std::vector<size_t> & offsets) {
    // Fills cps with code points and offsets with the byte where each one starts, plus a final
    // entry for the end of the text. That extra entry lets an end index equal to cps.size() be
    // translated like the others. For the bytes 41 C3 A9, cps is 41, E9 and offsets is 0, 1, 3.
    cps.clear();
    offsets.clear();
    cps.reserve(text.size());
    offsets.reserve(text.size() + 1);
    const size_t n = text.size();
    size_t       i = 0;
    while (i < n) {
        const unsigned char c = (unsigned char) text[i];
        offsets.push_back(i);
        size_t   len = 0;
        uint32_t cp  = 0;
        if (c < 0x80) {
            len = 1;
            cp  = c;
        } else if (c >= 0xC0 && c <= 0xDF) {
            len = 2;
            cp  = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp  = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF7) {
            len = 4;
            cp  = c & 0x07;
        }
        // len is still 0 for a stray continuation byte or a lead above 0xF7, and a sequence cut
        // off by the end of the text fails here before its bytes are read.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char cc = (unsigned char) text[i + k];
            if ((cc & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        if (!ok) {
            // Just one byte is skipped, so a valid character right after a broken lead byte is
            // still decoded. The bytes E4 41 give U+FFFD and then A, with offsets 0, 1, 2.
            cps.push_back(0xFFFD);
            i += 1;
        } else {
            cps.push_back(cp);
            i += len;
        }
    }
    offsets.push_back(n);
}

//
// character classes
//

struct cp_range {
    // Both ends are inclusive, so a single code point is written with lo equal to hi.
    uint32_t lo, hi;
};

// A plain linear scan, so the tables need not be sorted and their ranges may overlap.
template <size_t N> static bool in_ranges(const cp_range (&r)[N], uint32_t cp) {
    for (const auto & x : r) {
        if (cp >= x.lo && cp <= x.hi) return true;
    }
    return false;
}

// tts_norm_is_letter excludes what SPACE, CONTROL and PUNCT hold. Adding a range above U+00BF to
// one of them therefore also takes it out of %a and %w and shifts where %b matches.
static const cp_range SPACE[] = {
    { 0x9, 0xD }, { 0x20, 0x20 }, { 0x85, 0x85 }, { 0xA0, 0xA0 }, { 0x1680, 0x1680 }, { 0x2000, 0x200A },
    { 0x2028, 0x2029 }, { 0x202F, 0x202F }, { 0x205F, 0x205F }, { 0x3000, 0x3000 },
};

// Tab through carriage return are listed here and in SPACE, so both %c and %s match them.
static const cp_range CONTROL[] = {
    { 0x0, 0x1F }, { 0x7F, 0x9F }, { 0x200B, 0x200F }, { 0x2060, 0x206F }, { 0xFEFF, 0xFEFF },
};

static const cp_range PUNCT[] = {
    { 0x21, 0x2F },     { 0x3A, 0x40 },     { 0x5B, 0x60 },     { 0x7B, 0x7E },     { 0xA1, 0xA9 },
    { 0xAB, 0xB4 },     { 0xB6, 0xB9 },     { 0xBB, 0xBF },     { 0xD7, 0xD7 },     { 0xF7, 0xF7 },
    { 0x2010, 0x2027 }, { 0x2030, 0x205E }, { 0x20A0, 0x20CF }, { 0x2100, 0x218F }, { 0x2190, 0x2BFF },
    { 0x3001, 0x3003 }, { 0x3008, 0x3020 }, { 0x3030, 0x3030 }, { 0x303D, 0x303D }, { 0x30FB, 0x30FB },
    { 0xFE10, 0xFE19 }, { 0xFE30, 0xFE4F }, { 0xFE50, 0xFE6B }, { 0xFF01, 0xFF0F }, { 0xFF1A, 0xFF20 },
    { 0xFF3B, 0xFF40 }, { 0xFF5B, 0xFF65 }, { 0x1F000, 0x1FAFF },
};

// This table is not excluded from the letters, so U+4E00 matches %h as well as %a and %w.
static const cp_range HAN[] = {
    { 0x2E80, 0x2FDF }, { 0x3005, 0x3005 }, { 0x3007, 0x3007 }, { 0x3021, 0x3029 },   { 0x3038, 0x303B },
    { 0x3400, 0x4DBF }, { 0x4E00, 0x9FFF }, { 0xF900, 0xFAFF }, { 0x20000, 0x323AF },
};

bool tts_norm_is_letter(uint32_t cp) {
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) return true;
    if (cp == 0xAA || cp == 0xB5 || cp == 0xBA) return true;
    if (cp <= 0xBF) return false;
    // Above U+00BF a letter is defined by exclusion: whatever the three tables leave out counts,
    // combining marks and the U+FFFD of undecodable bytes included.
    return !in_ranges(SPACE, cp) && !in_ranges(PUNCT, cp) && !in_ranges(CONTROL, cp);
}

// Expects the lowercase class letter. Negated forms such as %D are stored as d plus a flag, which
// set_member applies to this result.
bool tts_norm_class_test(char letter, uint32_t cp) {
    switch (letter) {
        case 'a': return tts_norm_is_letter(cp);
        case 'c': return in_ranges(CONTROL, cp);
        case 'd': return cp >= '0' && cp <= '9';
        case 'h': return in_ranges(HAN, cp);
        case 'l': return cp >= 'a' && cp <= 'z';
        case 'p': return in_ranges(PUNCT, cp);
        case 's': return in_ranges(SPACE, cp);
        case 'u': return cp >= 'A' && cp <= 'Z';
        case 'w': return tts_norm_is_letter(cp) || (cp >= '0' && cp <= '9');
        default:  return false;
    }
}

// Must agree with the cases of tts_norm_class_test: a class added there needs both its lowercase
// and its uppercase letter here, or the parser rejects the escape.
static bool is_class_letter(uint32_t c) {
    switch (c) {
        case 'd': case 's': case 'p': case 'a': case 'w': case 'u': case 'l': case 'h': case 'c':
        case 'D': case 'S': case 'P': case 'A': case 'W': case 'U': case 'L': case 'H': case 'C':
            return true;
        default:
            return false;
    }
}

static bool is_ascii_alnum(uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

//
// compiler
//

namespace {

// Recursive descent over the decoded pattern: alternation calls sequence, sequence calls item, and
// an item may open a group that returns to alternation. pos is the shared cursor, and each parse
// method leaves it just behind what it consumed.
struct parser {
    std::vector<uint32_t> cps;
    size_t                pos      = 0;
    // Counts capturing groups as they open; the final value becomes group_count, which sizes the
    // capture array of a match.
    uint64_t              captures = 0;

    // The position counts code points of the pattern, not bytes.
    [[noreturn]] void fail(const std::string & msg, size_t at) const {
        throw std::runtime_error("invalid TTS norm pattern: " + msg + " at position " + std::to_string(at));
    }

    bool     at_end() const { return pos >= cps.size(); }
    // Has no bounds check, so callers must test at_end first.
    uint32_t peek() const { return cps[pos]; }

    static bool is_quantifier(uint32_t c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

    void parse_alternation(std::vector<std::vector<tts_norm_element>> & alts) {
        // The new sequence is added before it is parsed, so an empty branch is legal: a| has a
        // second alternative that matches nothing and always succeeds.
        alts.emplace_back();
        parse_sequence(alts.back());
        while (!at_end() && peek() == '|') {
            ++pos;
            alts.emplace_back();
            parse_sequence(alts.back());
        }
    }

    void parse_sequence(std::vector<tts_norm_element> & seq) {
        // Stops at a ) without consuming it. Inside a group parse_group takes it; at the top level
        // tts_norm_compile reports it as unbalanced.
        while (!at_end() && peek() != '|' && peek() != ')') {
            seq.push_back(parse_item());
        }
    }

    // `%` escape outside a set: a class, a word boundary or a literal.
    tts_norm_node parse_escape() {
        const size_t esc = pos;
        if (esc + 1 >= cps.size()) {
            fail("dangling '%'", cps.size());
        }
        const uint32_t c = cps[esc + 1];
        pos              = esc + 2;
        tts_norm_node node;
        if (is_class_letter(c)) {
            node.kind = tts_norm_node::SET;
            const bool upper = c >= 'A' && c <= 'Z';
            // An uppercase letter is stored as its lowercase class with the negation flag set, so
            // %D becomes d with 1.
            node.set.classes.emplace_back((uint8_t) (upper ? c - 'A' + 'a' : c), (uint8_t) upper);
        } else if (c == 'b') {
            // Word boundaries exist just outside sets; within a set, %b falls into the unknown
            // escapes of parse_set_single.
            node.kind = tts_norm_node::BOUNDARY;
        } else if (is_ascii_alnum(c)) {
            // Letters and digits without a meaning are refused, while other characters stand for
            // themselves after %, as in %( or %%.
            fail(std::string("unknown escape '%") + (char) c + "'", esc + 1);
        } else {
            node.kind      = tts_norm_node::LITERAL;
            node.codepoint = c;
        }
        return node;
    }

    // One member of a set: a literal code point (is_class false) or a class item.
    struct set_single {
        bool     is_class = false;
        uint32_t cp       = 0;
        uint8_t  letter   = 0;
        uint8_t  negated  = 0;
    };

    set_single parse_set_single() {
        set_single s;
        const uint32_t c = peek();
        if (c != '%') {
            s.cp = c;
            ++pos;
            return s;
        }
        if (pos + 1 >= cps.size()) {
            fail("dangling '%'", cps.size());
        }
        const uint32_t e = cps[pos + 1];
        if (is_class_letter(e)) {
            const bool upper = e >= 'A' && e <= 'Z';
            s.is_class       = true;
            s.letter         = (uint8_t) (upper ? e - 'A' + 'a' : e);
            s.negated        = (uint8_t) upper;
        } else if (is_ascii_alnum(e)) {
            fail(std::string("unknown escape '%") + (char) e + "'", pos + 1);
        } else {
            s.cp = e;
        }
        pos += 2;
        return s;
    }

    tts_norm_node parse_set() {
        ++pos; // '['
        tts_norm_node node;
        node.kind = tts_norm_node::SET;
        if (!at_end() && peek() == '^') {
            node.set.negated = true;
            ++pos;
        }
        // An empty set is an error, with or without ^, so a literal ] has to be written as %].
        if (!at_end() && peek() == ']') {
            fail("empty set", pos + 1);
        }
        while (true) {
            if (at_end()) {
                fail("unterminated set", cps.size());
            }
            if (peek() == ']') {
                ++pos;
                break;
            }
            const set_single first = parse_set_single();
            if (first.is_class) {
                node.set.classes.emplace_back(first.letter, first.negated);
                // A class never starts a range, so in [%d-z] the - is an ordinary member: the set
                // holds the digits, - and z.
                continue;
            }
            // a range needs a '-' that is neither last in the pattern nor directly before ']'
            if (!at_end() && peek() == '-' && pos + 1 < cps.size() && cps[pos + 1] != ']') {
                ++pos;
                const set_single last = parse_set_single();
                if (last.is_class) {
                    fail("character class cannot be used in a range", pos);
                }
                if (last.cp < first.cp) {
                    fail("invalid range in set", pos);
                }
                // Single members are stored as ranges too: [a-cx] gives a to c and x to x. A -
                // right before the closing ] ends up as a range of its own.
                node.set.ranges.emplace_back(first.cp, last.cp);
            } else {
                node.set.ranges.emplace_back(first.cp, first.cp);
            }
        }
        return node;
    }

    tts_norm_node parse_group() {
        ++pos; // '('
        tts_norm_node node;
        node.kind = tts_norm_node::GROUP;
        if (!at_end() && peek() == '?') {
            ++pos;
            if (at_end()) {
                fail("unterminated group", pos);
            }
            const uint32_t c = peek();
            if (c == ':') {
                ++pos;
            } else if (c == '=' || c == '!') {
                node.kind    = tts_norm_node::LOOKAHEAD;
                node.negated = c == '!';
                ++pos;
            } else if (c == '<' && pos + 1 < cps.size() && (cps[pos + 1] == '=' || cps[pos + 1] == '!')) {
                node.kind    = tts_norm_node::LOOKBEHIND;
                node.negated = cps[pos + 1] == '!';
                // Skips the < and the = or !, leaving the cursor on the single matcher that
                // finish_lookbehind expects.
                pos += 2;
                return finish_lookbehind(node);
            } else if (c == 'i') {
                fail("(?i) is only allowed at the start of the pattern", pos);
            } else {
                fail("unknown group type", pos);
            }
        } else {
            // The number is taken before the contents are parsed, so groups count by their opening
            // parenthesis: in (a(b)) the outer group is 0 and the inner one is 1.
            node.capture = (int32_t) captures++;
        }
        parse_alternation(node.alternatives);
        if (at_end() || peek() != ')') {
            fail("expected ')' to close group", pos);
        }
        ++pos;
        return node;
    }

    // Accepts one literal, ., set or escape followed by ). The matcher reads alternatives[0][0]
    // without checking and looks back exactly one code point, so each accepted form must fill that
    // slot with a single-code-point node.
    tts_norm_node finish_lookbehind(tts_norm_node & node) {
        const char * msg = "lookbehind must contain exactly one codepoint matcher";
        if (at_end()) {
            fail(msg, pos);
        }
        const uint32_t c = peek();
        if (c == '(' || c == ')' || c == '^' || c == '$' || c == '|' || is_quantifier(c) || c == ']' || c == '}') {
            fail(msg, pos);
        }
        tts_norm_node inner;
        if (c == '[') {
            inner = parse_set();
        } else if (c == '.') {
            inner.kind = tts_norm_node::ANY;
            ++pos;
        } else if (c == '%') {
            inner = parse_escape();
            // A boundary consumes no code point, so it cannot serve as the one matcher required
            // here.
            if (inner.kind == tts_norm_node::BOUNDARY) {
                fail(msg, pos);
            }
        } else {
            inner.kind      = tts_norm_node::LITERAL;
            inner.codepoint = c;
            ++pos;
        }
        if (at_end() || peek() != ')') {
            fail(msg, pos);
        }
        ++pos;
        tts_norm_element el;
        el.node = std::move(inner);
        node.alternatives.emplace_back();
        node.alternatives.back().push_back(std::move(el));
        return node;
    }

    int32_t parse_number() {
        if (at_end() || peek() < '0' || peek() > '9') {
            fail("expected number in quantifier", pos);
        }
        int64_t v = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            v = v * 10 + (peek() - '0');
            // Checked after each digit, so v cannot overflow however many digits follow.
            if (v > TTS_NORM_MAX_REPEAT) {
                fail("repetition count exceeds " + std::to_string(TTS_NORM_MAX_REPEAT), pos);
            }
            ++pos;
        }
        return (int32_t) v;
    }

    // Parses one atom and an optional quantifier. | and ) do not reach this point, because
    // parse_sequence stops in front of them.
    tts_norm_element parse_item() {
        const uint32_t c = peek();
        if (is_quantifier(c)) {
            fail("nothing to repeat", pos);
        }
        if (c == ']' || c == '}') {
            const std::string ch(1, (char) c);
            fail("unescaped '" + ch + "', use '%" + ch + "'", pos);
        }
        tts_norm_element el;
        switch (c) {
            case '$': el.node.kind = tts_norm_node::END; ++pos; break;
            case '^': el.node.kind = tts_norm_node::START; ++pos; break;
            case '.': el.node.kind = tts_norm_node::ANY; ++pos; break;
            case '%': el.node = parse_escape(); break;
            case '(': el.node = parse_group(); break;
            case '[': el.node = parse_set(); break;
            default:
                el.node.kind      = tts_norm_node::LITERAL;
                el.node.codepoint = c;
                ++pos;
        }
        if (at_end() || !is_quantifier(peek())) {
            return el;
        }
        const int32_t k = el.node.kind;
        // Assertions consume nothing, so repeating them could not move the match forward; they are
        // rejected here. A capturing or plain group may still match empty, which sequence in the
        // matcher deals with.
        if (k == tts_norm_node::START || k == tts_norm_node::END || k == tts_norm_node::BOUNDARY ||
            k == tts_norm_node::LOOKAHEAD || k == tts_norm_node::LOOKBEHIND) {
            fail("zero-width assertion cannot be repeated", pos);
        }
        const uint32_t q = peek();
        if (q == '?') {
            el.min = 0, el.max = 1;
            ++pos;
        } else if (q == '*') {
            el.min = 0, el.max = TTS_NORM_UNBOUNDED;
            ++pos;
        } else if (q == '+') {
            el.min = 1, el.max = TTS_NORM_UNBOUNDED;
            ++pos;
        } else {
            ++pos; // '{'
            el.min = parse_number();
            // {3} sets both bounds to 3, {2,4} sets 2 and 4, and {2,} leaves the upper bound open.
            // The lower bound is required, so {,3} fails in parse_number.
            el.max = el.min;
            if (!at_end() && peek() == ',') {
                ++pos;
                if (!at_end() && peek() == '}') {
                    el.max = TTS_NORM_UNBOUNDED;
                } else {
                    el.max = parse_number();
                }
            }
            if (at_end() || peek() != '}') {
                fail("expected '}' to close quantifier", pos);
            }
            ++pos;
            if (el.max < el.min) {
                fail("quantifier max is smaller than min", pos);
            }
        }
        // Refuses forms such as a+? or a*+; there are no lazy or possessive variants, since each
        // quantifier is already greedy without giving back.
        if (!at_end() && is_quantifier(peek())) {
            fail("multiple quantifiers", pos);
        }
        return el;
    }
};

} // namespace

tts_norm_pattern tts_norm_compile(const std::string & pattern) {
    // The limit also bounds the parser's recursion, since every nested group costs at least one
    // byte of pattern.
    if (pattern.size() > TTS_NORM_MAX_PATTERN_BYTES) {
        throw std::runtime_error("invalid TTS norm pattern: pattern is longer than " +
                                 std::to_string(TTS_NORM_MAX_PATTERN_BYTES) + " bytes");
    }
    parser p;
    std::vector<size_t> offsets;
    tts_norm_decode_utf8(pattern, p.cps, offsets);

    tts_norm_pattern out;
    // The flag is recognised just at the very start and applies to the whole pattern; parse_group
    // rejects it elsewhere.
    if (p.cps.size() >= 4 && p.cps[0] == '(' && p.cps[1] == '?' && p.cps[2] == 'i' && p.cps[3] == ')') {
        out.case_insensitive = 1;
        p.pos                = 4;
    }
    out.root.kind = tts_norm_node::GROUP;
    p.parse_alternation(out.root.alternatives);
    // At the top level parse_alternation can stop early for one reason, a ) that closes no group.
    if (!p.at_end()) {
        p.fail("unbalanced ')'", p.pos);
    }
    out.group_count = p.captures;
    return out;
}

//
// matcher (greedy, never gives back what it took)
//

namespace {

// Walks the tree recursively from a code point index and reports success through the return value
// and the new position through end. There is no retry: once an alternative or a repetition has
// succeeded, a later failure does not reopen it. So a*a cannot match aaa, and (a|ab)c fails on
// abc.
struct matcher {
    const tts_norm_pattern &                   pat;
    const std::vector<uint32_t> &              cps;
    std::vector<std::pair<int64_t, int64_t>> & caps;
    // undo log of capture writes, so that failed branches restore captures without copying them
    std::vector<std::pair<size_t, std::pair<int64_t, int64_t>>> trail;

    size_t mark() const { return trail.size(); }
    // Entries are restored newest first, so a capture written several times ends with the value it
    // had at the mark.
    void   undo(size_t to) {
        while (trail.size() > to) {
            caps[trail.back().first] = trail.back().second;
            trail.pop_back();
        }
    }
    void set_capture(size_t idx, int64_t a, int64_t b) {
        // The old value must be logged before it is overwritten, or undo could not bring it back.
        trail.emplace_back(idx, caps[idx]);
        caps[idx] = { a, b };
    }

    // Case folding covers ASCII letters; other code points compare exactly even under (?i).
    static uint32_t fold(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
    static uint32_t other_case(uint32_t c) {
        if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
        if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
        return c;
    }

    static bool set_member(const tts_norm_set & s, uint32_t c) {
        for (const auto & r : s.ranges) {
            if (c >= r.first && c <= r.second) return true;
        }
        for (const auto & k : s.classes) {
            // The flag inverts the test for this one class, so [%D%s] matches a code point that is
            // not a digit or is a space.
            if (tts_norm_class_test((char) k.first, c) != (k.second != 0)) return true;
        }
        return false;
    }

    bool in_set(const tts_norm_set & s, uint32_t c) const {
        bool m = set_member(s, c);
        if (!m && pat.case_insensitive) {
            // Trying both cases keeps ranges right under (?i): for [a-f], D fails as it is and
            // succeeds as d. The set's own negation is applied last, so [^a-f] then refuses D too.
            const uint32_t o = other_case(c);
            if (o != c) m = set_member(s, o);
        }
        return m != s.negated;
    }

    bool is_word_at(size_t i) const { return i < cps.size() && tts_norm_class_test('w', cps[i]); }

    // Single code point matchers (literal, set, any) at index i.
    bool single(const tts_norm_node & n, size_t i) const {
        if (i >= cps.size()) return false;
        switch (n.kind) {
            case tts_norm_node::LITERAL:
                return pat.case_insensitive ? fold(cps[i]) == fold(n.codepoint) : cps[i] == n.codepoint;
            case tts_norm_node::SET: return in_set(n.set, cps[i]);
            case tts_norm_node::ANY: return true;
            default: return false;
        }
    }

    // The first alternative that matches wins, even if a later one would reach further: a|ab on ab
    // ends after a. Captures written by a failed branch are undone before the next is tried.
    bool alternatives(const std::vector<std::vector<tts_norm_element>> & alts, size_t i, size_t & end) {
        for (const auto & seq : alts) {
            const size_t saved = mark();
            if (sequence(seq, i, end)) return true;
            undo(saved);
        }
        return false;
    }

    bool sequence(const std::vector<tts_norm_element> & seq, size_t i, size_t & end) {
        size_t p = i;
        for (const auto & el : seq) {
            int32_t count = 0;
            // Takes as many repetitions as possible, comparing count with el.max as a plain
            // number. Nothing is handed back if a following element then fails.
            while (count < el.max) {
                size_t e = p;
                if (!node(el.node, p, e)) break;
                // Without this exit a repeated group that matches empty, such as (a?)*, would loop
                // without moving. For (a?){3} on a, the first round takes a, the second is empty,
                // and count becomes 3.
                if (e == p) {
                    // an empty repetition ends the loop and satisfies the minimum
                    count = std::max(count + 1, el.min);
                    break;
                }
                p = e;
                ++count;
            }
            // Captures written so far are left in place here; alternatives undoes them when this
            // returns false.
            if (count < el.min) return false;
        }
        end = p;
        return true;
    }

    bool node(const tts_norm_node & n, size_t i, size_t & end) {
        switch (n.kind) {
            case tts_norm_node::LITERAL:
            case tts_norm_node::SET:
            case tts_norm_node::ANY:
                if (!single(n, i)) return false;
                end = i + 1;
                return true;
            case tts_norm_node::START:
                end = i;
                // i indexes the whole text, so ^ holds at the start of the text and not at each
                // position where a match attempt begins.
                return i == 0;
            case tts_norm_node::END:
                end = i;
                return i == cps.size();
            case tts_norm_node::BOUNDARY:
                end = i;
                // Both ends of the text count as non-word, so %b holds before a leading letter and
                // after a trailing one.
                return (i > 0 && is_word_at(i - 1)) != is_word_at(i);
            case tts_norm_node::GROUP: {
                const size_t saved = mark();
                size_t       e     = i;
                if (!alternatives(n.alternatives, i, e)) {
                    undo(saved);
                    return false;
                }
                if (n.capture >= 0) {
                    // Runs once per successful pass, so a repeated group keeps its last one:
                    // (a|b)+ on ab leaves the range 1 to 2.
                    set_capture((size_t) n.capture, (int64_t) i, (int64_t) e);
                }
                end = e;
                return true;
            }
            case tts_norm_node::LOOKAHEAD: {
                const size_t saved = mark();
                size_t       e     = i;
                const bool   m     = alternatives(n.alternatives, i, e);
                // Undone on success as well, so groups inside a lookahead stay unset in the
                // result; the position also returns to i.
                undo(saved);
                end              = i;
                return m != (n.negated != 0);
            }
            case tts_norm_node::LOOKBEHIND: {
                const tts_norm_node & inner = n.alternatives[0][0].node;
                // At the start of the text there is nothing to look at, so (?<=x) fails there and
                // (?<!x) holds. The check may look at a code point that an earlier segment
                // consumed.
                const bool            m     = i > 0 && single(inner, i - 1);
                end                         = i;
                return m != (n.negated != 0);
            }
            default: return false;
        }
    }
};

} // namespace

tts_norm_match tts_norm_match_at(const tts_norm_pattern & pattern, const std::vector<uint32_t> & cps, size_t start) {
    tts_norm_match r;
    // There must be one slot per capture group, since the matcher indexes caps by group number;
    // -1, -1 means unset.
    r.captures.assign(pattern.group_count, { -1, -1 });
    matcher m{ pattern, cps, r.captures, {} };
    size_t  end = start;
    r.matched   = m.alternatives(pattern.root.alternatives, start, end);
    if (r.matched) {
        r.end = end;
    } else {
        r.captures.assign(pattern.group_count, { -1, -1 });
    }
    return r;
}

// Cuts the text into consecutive byte ranges that cover it without gaps or overlaps. For ab12 and
// %d+, positions 0 and 1 fail and position 2 matches up to 4, giving the range 0 to 2 with rule -1
// and then 2 to 4 with rule 0. Empty text gives no segments.
std::vector<tts_norm_segment> tts_norm_segments(const std::string & text, const std::vector<tts_norm_pattern> & patterns) {
    std::vector<uint32_t> cps;
    std::vector<size_t>   offsets;
    tts_norm_decode_utf8(text, cps, offsets);

    std::vector<tts_norm_segment> out;
    // i is the position being tried and pending is where the unmatched text not yet emitted
    // begins; pending never passes i.
    size_t i = 0, pending = 0;
    while (i < cps.size()) {
        bool won = false;
        for (size_t k = 0; k < patterns.size(); ++k) {
            tts_norm_match m = tts_norm_match_at(patterns[k], cps, i);
            // Empty matches are dropped, because they would leave i where it is and the loop would
            // not end. A later pattern may still win at this position.
            if (!m.matched || m.end <= i) continue;
            // The unmatched text goes out before the match so that segments stay in text order.
            if (pending < i) {
                out.push_back(tts_norm_segment{ -1, offsets[pending], offsets[i], {} });
            }
            tts_norm_segment seg{ (int32_t) k, offsets[i], offsets[m.end], {} };
            for (const auto & c : m.captures) {
                if (c.first < 0 || c.second < 0) {
                    seg.groups.emplace_back(-1, -1);
                } else {
                    seg.groups.emplace_back((int64_t) offsets[(size_t) c.first], (int64_t) offsets[(size_t) c.second]);
                }
            }
            out.push_back(std::move(seg));
            i = pending = m.end;
            won         = true;
            // The first pattern in the list that matches here wins, not the longest match, so
            // specific rules belong before general ones.
            break;
        }
        if (!won) ++i;
    }
    // Emits the text after the last match, or the whole text if nothing matched.
    if (pending < cps.size()) {
        out.push_back(tts_norm_segment{ -1, offsets[pending], offsets[cps.size()], {} });
    }
    return out;
}
