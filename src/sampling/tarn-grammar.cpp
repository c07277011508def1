// The grammar matcher (parse stacks over the prepared rules, UTF-8 with pending sequences, candidate
// rejection) and the grammar object: construction, token acceptance with lazy triggers, masking.
#include "tarn-grammar.h"

#include "base/tarn-impl.h"
#include "vocab/tarn-vocab.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace {

bool is_end_of_sequence(const tarn_grammar_element * pos) {
    return pos->type == TARN_GRETYPE_END || pos->type == TARN_GRETYPE_ALT;
}

bool is_char_element(const tarn_grammar_element * pos) {
    return pos->type == TARN_GRETYPE_CHAR || pos->type == TARN_GRETYPE_CHAR_NOT || pos->type == TARN_GRETYPE_CHAR_ANY;
}

bool is_token_element(const tarn_grammar_element * pos) {
    return pos->type == TARN_GRETYPE_TOKEN || pos->type == TARN_GRETYPE_TOKEN_NOT;
}

bool token_matches(const tarn_grammar_element * pos, tarn_token token) {
    if (pos->type == TARN_GRETYPE_TOKEN) {
        return pos->value == (uint32_t) token;
    }
    if (pos->type == TARN_GRETYPE_TOKEN_NOT) {
        return pos->value != (uint32_t) token;
    }
    throw std::logic_error("grammar: token test on a non-token element");
}

// The stack without its top, then the position after the matched element unless that ends the
// alternative.
tarn_grammar_stack stack_after(const tarn_grammar_stack & stack, const tarn_grammar_element * next) {
    tarn_grammar_stack out(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(next)) {
        out.push_back(next);
    }
    return out;
}

// A stack set outgrew one of its bounds; what makes a grammar too ambiguous to follow.
struct stack_limit_error : std::runtime_error {
    explicit stack_limit_error(const std::string & what) :
        std::runtime_error("grammar: " + what + "; the grammar is too ambiguous") {}
};

struct stack_hash {
    size_t operator()(const tarn_grammar_stack & stack) const {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ stack.size();
        for (const tarn_grammar_element * pos : stack) {
            h = (h ^ (uint64_t) (uintptr_t) pos) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        return (size_t) h;
    }
};

// A stack set being built. Every stack it stored or expanded is remembered in a hash set, so that
// a stack reached again, from the same stack or from another one of the same step, is neither
// stored twice nor expanded twice: a step costs time linear in the distinct stacks it reaches,
// where a scan of the set per stack made it quadratic. Stacks are stored in order of first arrival.
class stack_set {
public:
    // out keeps what it holds; its stacks count as already there
    explicit stack_set(tarn_grammar_stacks & out) : out(out) {
        seen.reserve(out.size());
        for (const tarn_grammar_stack & stack : out) {
            remember(stack);
        }
    }

    // Stores every stack that the given one reaches with a terminal (or nothing) on top.
    void advance(const tarn_grammar_rules & rules, tarn_grammar_stack stack);

    // Stores a stack with a terminal (or nothing) on top.
    void add(const tarn_grammar_stack & stack) {
        if (remember(stack)) {
            store(stack);
        }
    }

private:
    // False when the stack was there already.
    bool remember(const tarn_grammar_stack & stack) {
        if (seen.count(stack) != 0) {
            return false;
        }
        n_positions += stack.size();
        if (n_positions > TARN_GRAMMAR_MAX_STACK_POSITIONS) {
            throw stack_limit_error("parse stacks of more than " + std::to_string(TARN_GRAMMAR_MAX_STACK_POSITIONS) +
                                    " positions at once");
        }
        seen.insert(stack);
        return true;
    }

    void store(tarn_grammar_stack stack) {
        if (out.size() >= TARN_GRAMMAR_MAX_STACKS) {
            throw stack_limit_error("more than " + std::to_string(TARN_GRAMMAR_MAX_STACKS) + " parse stacks at once");
        }
        out.push_back(std::move(stack));
    }

    tarn_grammar_stacks & out;
    std::unordered_set<tarn_grammar_stack, stack_hash> seen;
    size_t n_positions = 0;   // of the stacks in seen
};

// What the UTF-8 decoder gives for a text of ASCII bytes with nothing pending (each byte, up to the
// first NUL, then 0), appended to out; false with out unchanged when a byte is not ASCII. Most
// pieces are ASCII, and masking decodes every piece of the vocabulary each step.
bool append_ascii(const std::string & piece, std::vector<uint32_t> & out, tarn_partial_utf8 & end) {
    const size_t n = std::strlen(piece.c_str());
    uint8_t any = 0;
    for (size_t k = 0; k < n; k++) {
        any |= (uint8_t) piece[k];
    }
    if ((any & 0x80) != 0) {
        return false;
    }
    const size_t at = out.size();
    out.resize(at + n + 1);
    for (size_t k = 0; k < n; k++) {
        out[at + k] = (uint8_t) piece[k];
    }
    out[at + n] = 0;
    end = {n > 0 ? (uint32_t) (uint8_t) piece[n - 1] : 0u, 0};
    return true;
}

}   // namespace

// Whether the first bytes of an n-byte sequence, r bytes still to come, can still end in a
// well-formed character: no overlong form, no surrogate, nothing above U+10FFFF. The bounds are
// all aligned to whole continuation bytes, so the test on the bits read so far is exact. Letting
// ill-formed bytes through would let a grammar-made JSON string hold text no JSON reader takes.
static bool utf8_prefix_ok(uint32_t value, int n_bytes, int r) {
    static const uint32_t min_value[] = {0, 0, 0x80, 0x800, 0x10000};
    const int shift = 6 * r;
    if (value < (min_value[n_bytes] >> shift) || value > (0x10FFFFu >> shift)) {
        return false;
    }
    return r > 1 || value < (0xD800u >> shift) || value > (0xDFFFu >> shift);
}

// Appends the code points of src and a terminating 0 to out; returns the end state. A sequence
// left pending by the previous text continues; its length is known when this decoder left it, and
// a state made elsewhere is checked only once its last byte has come.
static tarn_partial_utf8 decode_utf8_into(const std::string & src, tarn_partial_utf8 partial_start,
                                          std::vector<uint32_t> & out) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const size_t out_start = out.size();
    uint32_t value = partial_start.value;
    int32_t n_remain = partial_start.n_remain > 0 ? partial_start.n_remain : 0;
    int n_bytes = n_remain > 0 ? partial_start.n_bytes : 0;
    for (const char * pos = src.c_str(); *pos != 0; ++pos) {
        const uint8_t byte = (uint8_t) *pos;
        if (n_remain > 0) {
            if ((byte >> 6) != 2) {
                n_remain = -1;   // a sequence cut short
                break;
            }
            value = (value << 6) + (byte & 0x3F);
            --n_remain;
        } else {
            n_bytes = lookup[byte >> 4];
            if (n_bytes == 0) {
                n_remain = -1;   // a continuation byte where a sequence should start
                break;
            }
            n_remain = n_bytes - 1;
            value = byte & (uint8_t) ((1 << (7 - n_remain)) - 1);
        }
        const bool ok = n_bytes > 0 ? utf8_prefix_ok(value, n_bytes, n_remain)
                                    : n_remain > 0 || (value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF));
        if (!ok) {
            n_remain = -1;
            break;
        }
        if (n_remain == 0) {
            out.push_back(value);
        }
    }
    if (n_remain < 0) {
        // invalid text: no code points at all
        out.resize(out_start);
        out.push_back(0);
        return {0, -1};
    }
    out.push_back(0);
    return {value, n_remain, n_remain > 0 ? n_bytes : 0};
}

std::pair<std::vector<uint32_t>, tarn_partial_utf8> tarn_grammar_decode_utf8(const std::string & src,
                                                                             tarn_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    code_points.reserve(src.size() + 1);
    const tarn_partial_utf8 end = decode_utf8_into(src, partial_start, code_points);
    return {std::move(code_points), end};
}

std::pair<bool, const tarn_grammar_element *> tarn_grammar_match_char(const tarn_grammar_element * pos,
                                                                      const uint32_t chr) {
    if (!is_char_element(pos)) {
        throw std::logic_error("grammar: char test on a non-char element");
    }
    bool found = false;
    const bool is_positive_char = pos->type == TARN_GRETYPE_CHAR || pos->type == TARN_GRETYPE_CHAR_ANY;
    do {
        if (pos[1].type == TARN_GRETYPE_CHAR_RANGE_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else if (pos->type == TARN_GRETYPE_CHAR_ANY) {
            found = true;
            pos += 1;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == TARN_GRETYPE_CHAR_ALT);
    return {found == is_positive_char, pos};
}

bool tarn_grammar_match_partial_char(const tarn_grammar_element * pos, const tarn_partial_utf8 partial_utf8) {
    if (!is_char_element(pos)) {
        throw std::logic_error("grammar: char test on a non-char element");
    }
    const bool is_positive_char = pos->type == TARN_GRETYPE_CHAR || pos->type == TARN_GRETYPE_CHAR_ANY;
    const uint32_t partial_value = partial_utf8.value;
    const int n_remain = partial_utf8.n_remain;

    // invalid sequence, or a two-byte overlong form of a 7-bit character
    if (n_remain < 0 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }
    // the range of code points that the pending sequence can still become
    uint32_t low = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    do {
        if (pos[1].type == TARN_GRETYPE_CHAR_RANGE_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else if (pos->type == TARN_GRETYPE_CHAR_ANY) {
            return true;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == TARN_GRETYPE_CHAR_ALT);
    return !is_positive_char;
}

void stack_set::advance(const tarn_grammar_rules & rules, tarn_grammar_stack stack) {
    std::vector<tarn_grammar_stack> todo;
    todo.push_back(std::move(stack));
    while (!todo.empty()) {
        tarn_grammar_stack curr = std::move(todo.back());
        todo.pop_back();
        if (!remember(curr)) {
            continue;
        }
        if (curr.empty()) {
            store(std::move(curr));
            continue;
        }
        const tarn_grammar_element * pos = curr.back();
        switch (pos->type) {
            case TARN_GRETYPE_RULE_REF: {
                const tarn_grammar_element * subpos = rules[pos->value].data();
                while (true) {
                    tarn_grammar_stack next(curr.begin(), curr.end() - 1);
                    if (!is_end_of_sequence(pos + 1)) {
                        next.push_back(pos + 1);
                    }
                    if (!is_end_of_sequence(subpos)) {
                        next.push_back(subpos);
                    }
                    // deeper than any sensible text needs: a dead end rather than unbounded growth
                    if (next.size() <= TARN_GRAMMAR_MAX_STACK_DEPTH) {
                        todo.push_back(std::move(next));
                    }
                    while (!is_end_of_sequence(subpos)) {
                        subpos++;
                    }
                    if (subpos->type != TARN_GRETYPE_ALT) {
                        break;
                    }
                    subpos++;
                }
                break;
            }
            case TARN_GRETYPE_CHAR:
            case TARN_GRETYPE_CHAR_NOT:
            case TARN_GRETYPE_CHAR_ANY:
            case TARN_GRETYPE_TOKEN:
            case TARN_GRETYPE_TOKEN_NOT: store(std::move(curr)); break;
            default: throw std::logic_error("grammar: a stack top that cannot occur in a prepared rule table");
        }
    }
}

void tarn_grammar_advance_stack(const tarn_grammar_rules & rules, const tarn_grammar_stack & stack,
                                tarn_grammar_stacks & new_stacks) {
    stack_set(new_stacks).advance(rules, stack);
}

static void tarn_grammar_accept_char(const tarn_grammar_rules & rules, const tarn_grammar_stack & stack, uint32_t chr,
                                     stack_set & new_stacks) {
    if (stack.empty()) {
        return;
    }
    const tarn_grammar_element * pos = stack.back();
    if (is_token_element(pos)) {
        return;
    }
    const auto match = tarn_grammar_match_char(pos, chr);
    if (match.first) {
        new_stacks.advance(rules, stack_after(stack, match.second));
    }
}

// The stacks after a token. The stacks with a char element on top go through the code points
// together, one set per code point, so that a stack that two of them reach is followed once. Each
// stack of a set records which of the grammar's stacks it came from (the first, when several reach
// it); within a set those from earlier stacks come first, so merging the last set in that order
// with what the token-element stacks give yields the set, and the order, that following each stack
// on its own would.
static tarn_grammar_stacks accept_token_stacks(const tarn_grammar_rules & rules, const tarn_grammar_stacks & stacks,
                                               tarn_token token, const std::vector<uint32_t> & code_points) {
    tarn_grammar_stacks cur;
    std::vector<size_t> cur_origin;
    for (size_t i = 0; i < stacks.size(); i++) {
        if (!stacks[i].empty() && !is_token_element(stacks[i].back())) {
            cur.push_back(stacks[i]);
            cur_origin.push_back(i);
        }
    }
    for (size_t c = 0; c + 1 < code_points.size() && !cur.empty(); c++) {
        tarn_grammar_stacks next;
        std::vector<size_t> next_origin;
        stack_set next_set(next);
        for (size_t k = 0; k < cur.size(); k++) {
            tarn_grammar_accept_char(rules, cur[k], code_points[c], next_set);
            next_origin.resize(next.size(), cur_origin[k]);
        }
        cur = std::move(next);
        cur_origin = std::move(next_origin);
    }

    tarn_grammar_stacks out;
    out.reserve(stacks.size());
    stack_set out_set(out);
    size_t k = 0;
    for (size_t i = 0; i < stacks.size(); i++) {
        const tarn_grammar_stack & stack = stacks[i];
        if (stack.empty()) {
            continue;   // nothing may follow a complete match
        }
        const tarn_grammar_element * top = stack.back();
        if (is_token_element(top)) {
            // the token's characters are not matched against a token element
            if (token_matches(top, token)) {
                out_set.advance(rules, stack_after(stack, top + 1));
            }
            continue;
        }
        for (; k < cur.size() && cur_origin[k] == i; k++) {
            out_set.add(cur[k]);
        }
    }
    return out;
}

void tarn_grammar_accept_token(tarn_grammar & grammar, tarn_token token, const std::string & piece) {
    const auto decoded = tarn_grammar_decode_utf8(piece, grammar.partial_utf8);
    grammar.partial_utf8 = decoded.second;
    try {
        grammar.stacks = accept_token_stacks(*grammar.rules, grammar.stacks, token, decoded.first);
    } catch (...) {
        grammar.stacks.clear();   // like a token no stack takes: nothing further is accepted
        throw;
    }
    if (grammar.stacks.empty()) {
        throw std::runtime_error("Unexpected empty grammar stack after accepting piece: " + piece + " (" +
                                 std::to_string(token) + ")");
    }
}

// The positions in candidates of those no stack accepts, in the order they are reported.
static std::vector<uint32_t> rejected_positions(const tarn_grammar_rules & rules, const tarn_grammar_stacks & stacks,
                                                const std::vector<tarn_grammar_candidate> & candidates) {
    // One level of the descent: the stacks to try, how many are done, the candidates still in play
    // and the rejects gathered while a deeper level runs.
    struct level {
        tarn_grammar_stacks own;
        const tarn_grammar_stacks * stacks;
        size_t n_done;
        std::vector<uint32_t> list;
        std::vector<uint32_t> gathered;
    };
    std::vector<level> levels;
    levels.push_back({{}, &stacks, 0, {}, {}});
    levels[0].list.resize(candidates.size());
    for (size_t i = 0; i < candidates.size(); i++) {
        levels[0].list[i] = (uint32_t) i;
    }

    std::vector<uint32_t> rejected;
    std::vector<uint32_t> descend;
    size_t n_descents = 0;
    while (true) {
        level & lv = levels.back();
        const tarn_grammar_stacks & lv_stacks = lv.stacks != nullptr ? *lv.stacks : lv.own;
        if (lv.n_done >= lv_stacks.size() || lv.list.empty()) {
            if (levels.size() == 1) {
                return std::move(lv.list);
            }
            std::vector<uint32_t> remaining = std::move(lv.list);
            levels.pop_back();
            level & below = levels.back();
            below.list = std::move(below.gathered);
            below.gathered.clear();
            below.list.insert(below.list.end(), remaining.begin(), remaining.end());
            below.n_done++;
            continue;
        }

        const size_t depth = levels.size() - 1;
        const tarn_grammar_stack & stack = lv_stacks[lv.n_done];
        rejected.clear();
        descend.clear();
        // one allocation at most: growing by doubling over a whole vocabulary copies it again and again
        rejected.reserve(lv.list.size());
        descend.reserve(lv.list.size());
        if (stack.empty()) {
            for (uint32_t i : lv.list) {
                const tarn_grammar_candidate & c = candidates[i];
                if (!(c.code_points[depth] == 0 && c.partial_utf8.n_remain == 0)) {
                    rejected.push_back(i);
                }
            }
            lv.list.swap(rejected);
            lv.n_done++;
            continue;
        }
        const tarn_grammar_element * top = stack.back();
        if (is_token_element(top)) {
            for (uint32_t i : lv.list) {
                const tarn_grammar_candidate & c = candidates[i];
                bool ok;
                if (c.code_points[depth] == 0) {
                    ok = c.partial_utf8.n_remain == 0;
                } else {
                    // Past the first code point the token's text is already being matched as
                    // characters: a token element cannot take the rest of it.
                    ok = depth == 0 && token_matches(top, c.id);
                }
                if (!ok) {
                    rejected.push_back(i);
                }
            }
            lv.list.swap(rejected);
            lv.n_done++;
            continue;
        }

        const tarn_grammar_element * class_end = nullptr;
        // the class's verdict per ASCII code point, found once: a level sees most of the vocabulary
        int8_t ascii_verdict[128];
        std::memset(ascii_verdict, -1, sizeof(ascii_verdict));
        for (uint32_t i : lv.list) {
            const tarn_grammar_candidate & c = candidates[i];
            const uint32_t cp = c.code_points[depth];
            if (cp == 0) {
                if (!(c.partial_utf8.n_remain == 0 || tarn_grammar_match_partial_char(top, c.partial_utf8))) {
                    rejected.push_back(i);
                }
                continue;
            }
            bool matched;
            if (cp < 128 && ascii_verdict[cp] >= 0) {
                matched = ascii_verdict[cp] != 0;
            } else {
                const auto match = tarn_grammar_match_char(top, cp);
                class_end = match.second;   // the same for every code point
                matched = match.first;
                if (cp < 128) {
                    ascii_verdict[cp] = matched ? 1 : 0;
                }
            }
            if (matched) {
                descend.push_back(i);
            } else {
                rejected.push_back(i);
            }
        }
        lv.gathered.swap(rejected);   // no copy: rejected is cleared before its next use
        level next_level{{}, nullptr, 0, descend, {}};
        if (!descend.empty()) {
            // each stack descends on its own, so stacks that overlap (a text read in many ways)
            // repeat each other's work, growing with the power of the token's length
            if (++n_descents > TARN_GRAMMAR_MAX_REJECT_DESCENTS) {
                throw stack_limit_error("masking takes more than " + std::to_string(TARN_GRAMMAR_MAX_REJECT_DESCENTS) +
                                        " descents");
            }
            tarn_grammar_advance_stack(rules, stack_after(stack, class_end), next_level.own);
        }
        levels.push_back(std::move(next_level));
    }
}

std::vector<tarn_grammar_candidate> tarn_grammar_reject_candidates(
    const tarn_grammar_rules & rules, const tarn_grammar_stacks & stacks,
    const std::vector<tarn_grammar_candidate> & candidates) {
    if (stacks.empty()) {
        return candidates;   // a grammar emptied by a failed token accepts nothing
    }
    std::vector<tarn_grammar_candidate> out;
    for (uint32_t i : rejected_positions(rules, stacks, candidates)) {
        out.push_back(candidates[i]);
    }
    return out;
}

// ---- grammar object ----

struct tarn_trigger_regex {
    pcre2_code * code = nullptr;
    pcre2_match_context * mctx = nullptr;

    tarn_trigger_regex() = default;
    tarn_trigger_regex(const tarn_trigger_regex &) = delete;
    tarn_trigger_regex & operator=(const tarn_trigger_regex &) = delete;
    ~tarn_trigger_regex() {
        pcre2_match_context_free(mctx);
        pcre2_code_free(code);
    }
};

std::shared_ptr<const tarn_trigger_regex> tarn_trigger_regex_compile(const std::string & pattern) {
    auto re = std::make_shared<tarn_trigger_regex>();
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    re->code =
        pcre2_compile((PCRE2_SPTR) pattern.data(), pattern.size(), PCRE2_DOLLAR_ENDONLY, &err, &err_offset, nullptr);
    if (re->code == nullptr) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof(msg));
        throw std::invalid_argument(tarn_format("grammar: trigger pattern does not compile: %s at offset %zu",
                                                (const char *) msg, (size_t) err_offset));
    }
    // compiled to machine code where the platform allows (several times faster); else interpreted
    pcre2_jit_compile(re->code, PCRE2_JIT_COMPLETE);
    re->mctx = pcre2_match_context_create(nullptr);
    if (re->mctx == nullptr) {
        throw std::bad_alloc();
    }
    pcre2_set_match_limit(re->mctx, TARN_GRAMMAR_TRIGGER_MATCH_LIMIT);
    return re;
}

int64_t tarn_grammar_trigger_pattern::find(const std::string & text) const {
    const bool whole = !pattern.empty() && pattern.front() == '^' && pattern.back() == '$';
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(regex->code, nullptr), &pcre2_match_data_free);
    if (md == nullptr) {
        throw std::bad_alloc();
    }
    const uint32_t options = whole ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
    int rc = pcre2_match(regex->code, (PCRE2_SPTR) text.data(), text.size(), 0, options, md.get(), regex->mctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // the compiled matcher's small stack ran out: the interpreter keeps its state on the heap
        rc = pcre2_match(regex->code, (PCRE2_SPTR) text.data(), text.size(), 0, options | PCRE2_NO_JIT, md.get(),
                         regex->mctx);
    }
    if (rc == PCRE2_ERROR_MATCHLIMIT) {
        TARN_LOG_DEBUG("grammar: trigger pattern search reached its step limit; counted as no match\n");
        return -1;
    }
    if (rc <= 0) {
        return -1;
    }
    const PCRE2_SIZE * ov = pcre2_get_ovector_pointer(md.get());
    for (int i = 1; i < rc; i++) {
        const PCRE2_SIZE b = ov[2 * i];
        const PCRE2_SIZE e = ov[2 * i + 1];
        if (b != PCRE2_UNSET && e > b) {
            return (int64_t) b;
        }
    }
    return (int64_t) ov[0];
}

bool tarn_grammar_is_complete(const tarn_grammar & grammar) {
    // An empty stack is a whole match; a pending UTF-8 sequence would leave the text cut mid-character.
    if (grammar.partial_utf8.n_remain != 0) {
        return false;
    }
    for (const tarn_grammar_stack & stack : grammar.stacks) {
        if (stack.empty()) {
            return true;
        }
    }
    return false;
}

tarn_grammar * tarn_grammar_init(const tarn_vocab * vocab, const char * grammar_str, const char * grammar_root,
                                 bool lazy, const char ** trigger_patterns, size_t num_trigger_patterns,
                                 const tarn_token * trigger_tokens, size_t num_trigger_tokens) {
    if ((num_trigger_patterns > 0 && trigger_patterns == nullptr) ||
        (num_trigger_tokens > 0 && trigger_tokens == nullptr)) {
        throw std::invalid_argument("grammar: trigger count without trigger array");
    }
    NABLA_ASSERT(grammar_root != nullptr);
    tarn_grammar_parser parser(vocab);
    parser.parse(grammar_str != nullptr ? grammar_str : "");

    auto rules = std::make_shared<tarn_grammar_rules>();
    uint32_t root_id = 0;
    if (!tarn_grammar_prepare_rules(parser, grammar_root, *rules, root_id)) {
        return nullptr;
    }

    // initial stacks: one per alternative of the start rule
    tarn_grammar_stacks stacks;
    try {
        stack_set initial(stacks);
        const tarn_grammar_element * pos = (*rules)[root_id].data();
        while (true) {
            tarn_grammar_stack stack;
            if (!is_end_of_sequence(pos)) {
                stack.push_back(pos);
            }
            initial.advance(*rules, std::move(stack));
            while (!is_end_of_sequence(pos)) {
                pos++;
            }
            if (pos->type != TARN_GRETYPE_ALT) {
                break;
            }
            pos++;
        }
    } catch (const stack_limit_error & e) {
        TARN_LOG_ERROR("%s\n", e.what());
        return nullptr;
    }

    if (num_trigger_patterns > TARN_GRAMMAR_MAX_TRIGGER_PATTERNS) {
        throw std::invalid_argument("grammar: too many trigger patterns (" + std::to_string(num_trigger_patterns) +
                                    ", at most " + std::to_string(TARN_GRAMMAR_MAX_TRIGGER_PATTERNS) + ")");
    }
    std::vector<tarn_grammar_trigger_pattern> patterns;
    for (size_t i = 0; i < num_trigger_patterns; i++) {
        const std::string text = trigger_patterns[i];
        if (text.size() > TARN_GRAMMAR_MAX_TRIGGER_PATTERN_LEN) {
            throw std::invalid_argument("grammar: trigger pattern longer than " +
                                        std::to_string(TARN_GRAMMAR_MAX_TRIGGER_PATTERN_LEN) + " bytes");
        }
        patterns.push_back({text, tarn_trigger_regex_compile(text)});
    }

    auto * grammar = new tarn_grammar();
    grammar->vocab = vocab;
    grammar->rules = std::move(rules);
    grammar->stacks = std::move(stacks);
    grammar->partial_utf8 = {0, 0};
    grammar->lazy = lazy;
    grammar->awaiting_trigger = lazy;
    if (num_trigger_tokens > 0) {
        grammar->trigger_tokens.assign(trigger_tokens, trigger_tokens + num_trigger_tokens);
    }
    grammar->trigger_patterns = std::move(patterns);
    return grammar;
}

void tarn_grammar_free(tarn_grammar * grammar) { delete grammar; }

tarn_grammar * tarn_grammar_clone(const tarn_grammar * grammar) {
    auto * out = new tarn_grammar(*grammar);
    out->mask_memo.reset();
    return out;
}

// Keeps the untriggered text bounded: once it grows past the limit, the oldest tokens go until about
// half of it is left (the newest token always stays). Patterns then see only this tail, a ^ included.
static void trim_trigger_buffer(tarn_grammar & grammar) {
    if (grammar.trigger_buffer.size() <= TARN_GRAMMAR_TRIGGER_BUFFER_MAX) {
        return;
    }
    auto & positions = grammar.trigger_buffer_positions;
    const size_t total = grammar.trigger_buffer.size();
    size_t k = 0;
    while (k + 1 < positions.size() && total - positions[k].end > TARN_GRAMMAR_TRIGGER_BUFFER_MAX / 2) {
        k++;
    }
    // positions[k] is the first token kept
    const size_t drop = positions[k].start;
    if (drop == 0) {
        return;
    }
    grammar.trigger_buffer.erase(0, drop);
    positions.erase(positions.begin(), positions.begin() + (std::ptrdiff_t) k);
    for (tarn_grammar_buffer_position & p : positions) {
        p.start -= drop;
        p.end -= drop;
    }
}

void tarn_grammar_accept(tarn_grammar * grammar, tarn_token token) {
    if (grammar->vocab == nullptr) {
        throw std::logic_error("grammar: accepting a token needs the vocabulary");
    }
    const std::string & piece = tarn_vocab_get_token_text_ref(grammar->vocab, token);

    if (!grammar->awaiting_trigger) {
        if (tarn_vocab_is_eog(grammar->vocab, token)) {
            if (tarn_grammar_is_complete(*grammar)) {
                return;
            }
            throw std::logic_error("grammar: end of generation accepted while the grammar is not complete");
        }
        tarn_grammar_accept_token(*grammar, token, piece);
        return;
    }

    if (std::find(grammar->trigger_tokens.begin(), grammar->trigger_tokens.end(), token) !=
        grammar->trigger_tokens.end()) {
        grammar->awaiting_trigger = false;
        grammar->trigger_buffer.clear();
        grammar->trigger_buffer_positions.clear();
        tarn_grammar_accept_token(*grammar, token, piece);
        TARN_LOG_DEBUG("Grammar triggered on token %u (`%s`)", (uint32_t) token, piece.c_str());
        return;
    }

    const size_t start = grammar->trigger_buffer.size();
    grammar->trigger_buffer_positions.push_back({token, start, start + piece.size()});
    grammar->trigger_buffer += piece;
    trim_trigger_buffer(*grammar);

    for (const tarn_grammar_trigger_pattern & pattern : grammar->trigger_patterns) {
        const int64_t found = pattern.find(grammar->trigger_buffer);
        if (found < 0) {
            continue;
        }
        const size_t s = (size_t) found;
        grammar->awaiting_trigger = false;
        const std::string buffer = std::move(grammar->trigger_buffer);
        const std::vector<tarn_grammar_buffer_position> positions = std::move(grammar->trigger_buffer_positions);
        grammar->trigger_buffer.clear();
        grammar->trigger_buffer_positions.clear();
        // replay from the trigger: a token that straddles it contributes only its tail
        for (const tarn_grammar_buffer_position & p : positions) {
            if (p.end > s) {
                const size_t from = std::max(p.start, s);
                tarn_grammar_accept_token(*grammar, p.token, buffer.substr(from, p.end - from));
            }
        }
        TARN_LOG_DEBUG("Grammar triggered on regex: '%s'\n", buffer.substr(s).c_str());
        return;
    }
    TARN_LOG_DEBUG("Grammar still awaiting trigger after token %d (`%s`)\n", token, piece.c_str());
}

namespace {

enum piece_kind : uint8_t {
    PIECE_TEXT,
    PIECE_EOG,
    PIECE_NEVER,   // an empty piece or one led by NUL: no grammar text can hold it
};

// The token's kind; for text, its code points and a terminating 0 appended to out and the end state.
piece_kind decode_piece(const tarn_vocab * vocab, tarn_token id, tarn_partial_utf8 start, std::vector<uint32_t> & out,
                        tarn_partial_utf8 & end) {
    if (tarn_vocab_is_eog(vocab, id)) {
        return PIECE_EOG;
    }
    const std::string & piece = tarn_vocab_get_token_text_ref(vocab, id);
    if (piece.empty() || piece[0] == 0) {
        return PIECE_NEVER;
    }
    if (start.n_remain != 0 || !append_ascii(piece, out, end)) {
        end = decode_utf8_into(piece, start, out);
    }
    return PIECE_TEXT;
}

}   // namespace

// With nothing pending, decoding does not depend on what came before, so one table serves every step.
struct tarn_grammar_vocab_text {
    struct entry {
        uint32_t offset;   // into code_points
        tarn_partial_utf8 end;
        piece_kind kind;
    };
    std::vector<uint32_t> code_points;
    std::vector<entry> entries;   // by token id
    // the whole vocabulary in id order as the matcher takes it (index = id), for masking a whole
    // logits row without building it every step; end-of-generation and never-allowed ids apart
    std::vector<tarn_grammar_candidate> text_candidates;
    std::vector<tarn_token> eog_ids;
    std::vector<tarn_token> never_ids;
};

static std::shared_ptr<const tarn_grammar_vocab_text> make_vocab_text(const tarn_vocab * vocab) {
    auto t = std::make_shared<tarn_grammar_vocab_text>();
    const int32_t n = tarn_vocab_n_tokens(vocab);
    t->entries.resize((size_t) n);
    t->code_points.reserve((size_t) n * 8);
    for (int32_t id = 0; id < n; id++) {
        tarn_grammar_vocab_text::entry & e = t->entries[(size_t) id];
        e.offset = (uint32_t) t->code_points.size();
        e.end = {0, 0};
        e.kind = decode_piece(vocab, id, {0, 0}, t->code_points, e.end);
    }
    t->code_points.shrink_to_fit();   // kept while the grammar lives; before the records point into it
    for (int32_t id = 0; id < n; id++) {
        const tarn_grammar_vocab_text::entry & e = t->entries[(size_t) id];
        switch (e.kind) {
            case PIECE_TEXT:
                t->text_candidates.push_back({(size_t) id, t->code_points.data() + e.offset, e.end, id});
                break;
            case PIECE_EOG: t->eog_ids.push_back(id); break;
            case PIECE_NEVER: t->never_ids.push_back(id); break;
        }
    }
    return t;
}

// Sets the logit of every candidate the grammar forbids to -INFINITY, reading the pieces from the
// table when there is one.
static void mask_candidates(const tarn_grammar * grammar, const tarn_grammar_vocab_text * table, bool allow_eog,
                            tarn_candidate_array * cur_p) {
    // Every candidate's text from the table, or decoded once into one buffer (pointers set after).
    std::vector<tarn_grammar_candidate> candidates;
    candidates.reserve(cur_p->size);
    std::vector<uint32_t> cps;
    std::vector<size_t> offsets;
    if (table == nullptr) {
        cps.reserve(cur_p->size * 8);
        offsets.reserve(cur_p->size);
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        const tarn_token id = cur_p->data[i].id;
        piece_kind kind;
        tarn_partial_utf8 end = {0, 0};
        const uint32_t * code_points = nullptr;
        if (table != nullptr && id >= 0 && (size_t) id < table->entries.size()) {
            const tarn_grammar_vocab_text::entry & e = table->entries[(size_t) id];
            kind = e.kind;
            end = e.end;
            code_points = table->code_points.data() + e.offset;
        } else {
            const size_t offset = cps.size();
            kind = decode_piece(grammar->vocab, id, grammar->partial_utf8, cps, end);
            if (kind == PIECE_TEXT) {
                offsets.push_back(offset);
            }
        }
        if (kind == PIECE_EOG) {
            if (!allow_eog) {
                cur_p->data[i].logit = -INFINITY;
            }
            continue;
        }
        if (kind == PIECE_NEVER) {
            cur_p->data[i].logit = -INFINITY;
            continue;
        }
        // fields stored one by one: a braced record is built on the stack and read back whole,
        // which stalls on every candidate
        tarn_grammar_candidate & c = candidates.emplace_back();
        c.index = i;
        c.code_points = code_points;
        c.partial_utf8 = end;
        c.id = id;
    }
    if (table == nullptr) {
        for (size_t k = 0; k < candidates.size(); k++) {
            candidates[k].code_points = cps.data() + offsets[k];
        }
    }

    if (grammar->stacks.empty()) {
        // a grammar emptied by a failed token accepts nothing
        for (const tarn_grammar_candidate & c : candidates) {
            cur_p->data[c.index].logit = -INFINITY;
        }
        return;
    }
    // positions rather than copies of the records: most of the vocabulary is rejected every step
    for (uint32_t k : rejected_positions(*grammar->rules, grammar->stacks, candidates)) {
        cur_p->data[candidates[k].index].logit = -INFINITY;
    }
}

// The allowed tokens of recent parse states, one bit per token. Only states with nothing pending
// are kept, and those are told apart by their stacks alone.
struct tarn_grammar_mask_memo {
    struct entry {
        tarn_grammar_stacks stacks;
        std::vector<uint64_t> allowed;
    };
    std::vector<entry> entries;
    size_t next = 0;   // the entry replaced when all are taken
};

// Enough for the states a schema's text keeps coming back to; a vocabulary of 152,000 tokens takes
// 19 KB an entry.
constexpr size_t TARN_GRAMMAR_MASK_MEMO_ENTRIES = 32;

static const tarn_grammar_mask_memo::entry * find_mask(const tarn_grammar & grammar) {
    if (grammar.mask_memo == nullptr) {
        return nullptr;
    }
    for (const tarn_grammar_mask_memo::entry & e : grammar.mask_memo->entries) {
        if (e.stacks == grammar.stacks) {
            return &e;
        }
    }
    return nullptr;
}

// What mask_candidates does to the tokens 0..n_vocab-1 in id order, from the table's records.
static void mask_whole_vocab(const tarn_grammar & grammar, const tarn_grammar_vocab_text & table, bool allow_eog,
                             tarn_candidate_array * cur_p) {
    if (!allow_eog) {
        for (const tarn_token id : table.eog_ids) {
            cur_p->data[id].logit = -INFINITY;
        }
    }
    for (const tarn_token id : table.never_ids) {
        cur_p->data[id].logit = -INFINITY;
    }
    if (grammar.stacks.empty()) {
        for (const tarn_grammar_candidate & c : table.text_candidates) {
            cur_p->data[c.index].logit = -INFINITY;
        }
        return;
    }
    for (uint32_t k : rejected_positions(*grammar.rules, grammar.stacks, table.text_candidates)) {
        cur_p->data[table.text_candidates[k].index].logit = -INFINITY;
    }
}

// One bit per token of a candidate array over the whole vocabulary in id order: set when the
// candidate's logit is finite.
static std::vector<uint64_t> finite_bits(const tarn_candidate_array & arr) {
    std::vector<uint64_t> bits((arr.size + 63) / 64);
    for (size_t id = 0; id < arr.size; id++) {
        if (arr.data[id].logit != -INFINITY) {
            bits[id / 64] |= uint64_t(1) << (id % 64);
        }
    }
    return bits;
}

// Whether the candidates are the tokens 0..n_vocab-1 in order, none forbidden yet: the mask can then
// be read from them.
static bool whole_vocab_in_order(const tarn_candidate_array & arr, size_t n_vocab) {
    if (arr.size != n_vocab) {
        return false;
    }
    bool ok = true;
    for (size_t id = 0; id < n_vocab; id++) {
        ok &= arr.data[id].id == (tarn_token) id && arr.data[id].logit != -INFINITY;
    }
    return ok;
}

static const tarn_grammar_mask_memo::entry & remember_mask(const tarn_grammar & grammar,
                                                           std::vector<uint64_t> allowed) {
    if (grammar.mask_memo == nullptr) {
        grammar.mask_memo = std::make_shared<tarn_grammar_mask_memo>();
    }
    tarn_grammar_mask_memo & memo = *grammar.mask_memo;
    tarn_grammar_mask_memo::entry e{grammar.stacks, std::move(allowed)};
    if (memo.entries.size() < TARN_GRAMMAR_MASK_MEMO_ENTRIES) {
        memo.entries.push_back(std::move(e));
        return memo.entries.back();
    }
    tarn_grammar_mask_memo::entry & slot = memo.entries[memo.next];
    memo.next = (memo.next + 1) % TARN_GRAMMAR_MASK_MEMO_ENTRIES;
    slot = std::move(e);
    return slot;
}

void tarn_grammar_apply(const tarn_grammar * grammar, tarn_candidate_array * cur_p) {
    if (grammar->vocab == nullptr) {
        throw std::logic_error("grammar: masking needs the vocabulary");
    }
    if (grammar->awaiting_trigger) {
        return;
    }
    const bool allow_eog = tarn_grammar_is_complete(*grammar);
    const bool whole_chars = grammar->partial_utf8.n_remain == 0;
    const size_t n_vocab = (size_t) tarn_vocab_n_tokens(grammar->vocab);
    // made for a mask over a good part of the vocabulary: checking one chosen token decodes one piece
    const bool large = cur_p->size * 4 >= n_vocab;
    if (grammar->vocab_text == nullptr && whole_chars && large) {
        grammar->vocab_text = make_vocab_text(grammar->vocab);
    }
    const tarn_grammar_vocab_text * table = whole_chars ? grammar->vocab_text.get() : nullptr;

    const tarn_grammar_mask_memo::entry * known = nullptr;
    if (table != nullptr) {   // nothing pending
        known = find_mask(*grammar);
        if (known == nullptr && whole_vocab_in_order(*cur_p, n_vocab)) {
            mask_whole_vocab(*grammar, *table, allow_eog, cur_p);
            remember_mask(*grammar, finite_bits(*cur_p));
            return;
        }
        if (known == nullptr && large) {
            std::vector<tarn_token_candidate> all(n_vocab);
            for (size_t id = 0; id < n_vocab; id++) {
                all[id] = {(tarn_token) id, 0.0f, 0.0f};
            }
            tarn_candidate_array arr = {all.data(), all.size(), -1, false};
            mask_candidates(grammar, table, allow_eog, &arr);
            known = &remember_mask(*grammar, finite_bits(arr));
        }
    }
    const auto in_vocab = [n_vocab](const tarn_token_candidate & c) { return c.id >= 0 && (size_t) c.id < n_vocab; };
    if (known == nullptr || !std::all_of(cur_p->data, cur_p->data + cur_p->size, in_vocab)) {
        mask_candidates(grammar, table, allow_eog, cur_p);   // an id outside the vocabulary throws there
        return;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        const size_t id = (size_t) cur_p->data[i].id;
        if ((known->allowed[id / 64] >> (id % 64) & 1) == 0) {
            cur_p->data[i].logit = -INFINITY;
        }
    }
}
