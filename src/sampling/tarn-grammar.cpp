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
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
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
    grammar.known_state.reset();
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

// The positions in candidates of those no stack accepts, in the order they are reported. With
// `open`, the stacks are the tops of longer stacks: a candidate whose text goes on where one of
// them is used up, or ends there in the middle of a character, is marked in open (one byte per
// candidate) instead of judged, since what lies below decides it.
static std::vector<uint32_t> rejected_positions(const tarn_grammar_rules & rules, const tarn_grammar_stacks & stacks,
                                                const std::vector<tarn_grammar_candidate> & candidates,
                                                std::vector<uint8_t> * open = nullptr) {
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
                    if (open != nullptr) {
                        (*open)[i] = 1;
                    }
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

// The rules prepared from a key (start rule and text) on a vocabulary, while some grammar or the
// vocabulary's short list of recent texts holds them; and keeping newly prepared ones (with the
// masking code below).
static bool find_prepared(const tarn_vocab * vocab, const std::string & key,
                          std::shared_ptr<const tarn_grammar_rules> & rules, uint32_t & root_id,
                          std::shared_ptr<tarn_grammar_mask_cache> & cache);
static std::shared_ptr<tarn_grammar_mask_cache> keep_prepared(const tarn_vocab * vocab, const std::string & key,
                                                              const std::shared_ptr<const tarn_grammar_rules> & rules,
                                                              uint32_t root_id);

tarn_grammar * tarn_grammar_init(const tarn_vocab * vocab, const char * grammar_str, const char * grammar_root,
                                 bool lazy, const char ** trigger_patterns, size_t num_trigger_patterns,
                                 const tarn_token * trigger_tokens, size_t num_trigger_tokens) {
    if ((num_trigger_patterns > 0 && trigger_patterns == nullptr) ||
        (num_trigger_tokens > 0 && trigger_tokens == nullptr)) {
        throw std::invalid_argument("grammar: trigger count without trigger array");
    }
    NABLA_ASSERT(grammar_root != nullptr);
    // a text seen before on this vocabulary (every request of a schema, every clone's reset) takes
    // the rules prepared then, and with them the verdicts its stack tops were given
    const std::string key = std::string(grammar_root) + '\0' + (grammar_str != nullptr ? grammar_str : "");
    std::shared_ptr<const tarn_grammar_rules> rules;
    std::shared_ptr<tarn_grammar_mask_cache> cache;
    uint32_t root_id = 0;
    if (vocab == nullptr || !find_prepared(vocab, key, rules, root_id, cache)) {
        tarn_grammar_parser parser(vocab);
        parser.parse(grammar_str != nullptr ? grammar_str : "");
        auto fresh = std::make_shared<tarn_grammar_rules>();
        if (!tarn_grammar_prepare_rules(parser, grammar_root, *fresh, root_id)) {
            return nullptr;
        }
        rules = std::move(fresh);
        if (vocab != nullptr) {
            cache = keep_prepared(vocab, key, rules, root_id);
        }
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
    grammar->mask_cache = std::move(cache);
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

tarn_grammar * tarn_grammar_clone(const tarn_grammar * grammar) { return new tarn_grammar(*grammar); }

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

// A state's memo and what it remembers of the tokens followed from it (with the masking code below):
// the stacks a token led to before, set in place of following it again; the memo to keep the
// stacks in after following (null when the state or the token cannot be remembered).
struct tarn_grammar_state_memo;
static bool follow_remembered(tarn_grammar & grammar, tarn_token token);
static std::shared_ptr<tarn_grammar_state_memo> memo_before_token(const tarn_grammar & grammar, tarn_token token);
static void remember_followed(const tarn_grammar & grammar, tarn_grammar_state_memo & memo, tarn_token token);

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
        if (follow_remembered(*grammar, token)) {
            return;
        }
        const std::shared_ptr<tarn_grammar_state_memo> memo = memo_before_token(*grammar, token);
        tarn_grammar_accept_token(*grammar, token, piece);
        if (memo != nullptr) {
            remember_followed(*grammar, *memo, token);
        }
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
    // The text candidates whose pieces begin with one code point (0: the piece is only the start
    // of a character), a range of by_first.
    struct first_group {
        uint32_t cp;
        uint32_t begin;
        uint32_t end;
    };
    std::vector<uint32_t> code_points;
    std::vector<entry> entries;   // by token id
    // the whole vocabulary in id order as the matcher takes it (index = id), for masking a whole
    // logits row without building it every step; end-of-generation and never-allowed ids apart
    std::vector<tarn_grammar_candidate> text_candidates;
    std::vector<tarn_token> eog_ids;
    std::vector<tarn_token> never_ids;
    // text_candidates indices grouped by first code point, groups ascending: a stack top whose
    // class takes a few first characters looks at their pieces alone, not at the whole vocabulary
    std::vector<uint32_t> by_first;
    std::vector<first_group> first_groups;
    // the pieces that begin with a continuation byte: with a character pending, any other piece
    // decodes as invalid text
    std::vector<tarn_token> continuation_ids;
    size_t n_words = 0;   // of a bit set over the vocabulary
};

static std::shared_ptr<const tarn_grammar_vocab_text> make_vocab_text(const tarn_vocab * vocab) {
    auto t = std::make_shared<tarn_grammar_vocab_text>();
    const int32_t n = tarn_vocab_n_tokens(vocab);
    t->n_words = ((size_t) n + 63) / 64;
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
        if (e.kind == PIECE_TEXT && ((uint8_t) tarn_vocab_get_token_text_ref(vocab, id)[0] >> 6) == 2) {
            t->continuation_ids.push_back(id);
        }
    }
    t->by_first.resize(t->text_candidates.size());
    for (uint32_t i = 0; i < (uint32_t) t->by_first.size(); i++) {
        t->by_first[i] = i;
    }
    const auto & tc = t->text_candidates;
    std::stable_sort(t->by_first.begin(), t->by_first.end(),
                     [&tc](uint32_t a, uint32_t b) { return tc[a].code_points[0] < tc[b].code_points[0]; });
    for (uint32_t k = 0; k < (uint32_t) t->by_first.size(); k++) {
        const uint32_t cp = tc[t->by_first[k]].code_points[0];
        if (t->first_groups.empty() || t->first_groups.back().cp != cp) {
            t->first_groups.push_back({cp, k, k});
        }
        t->first_groups.back().end = k + 1;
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

// What one stack top accepts of the vocabulary's text pieces, whatever lies below it: the pieces it
// takes within the rules it opens (`accepted`), and those whose text goes on past the end of its
// rule, or ends there inside a character (`open`), which the stack below decides. For a schema's
// string content nearly every piece is accepted and only those with a quote inside are open.
struct tarn_grammar_position_mask {
    std::vector<tarn_token> accepted_ids;   // ascending; kept when few (OR-ing them beats the bits)
    std::vector<uint64_t> accepted_bits;    // by token id, when not listed
    bool listed = false;
    std::vector<tarn_grammar_candidate> open;   // ascending ids
    size_t bytes = 0;

    bool accepts(tarn_token id) const {
        if (listed) {
            return std::binary_search(accepted_ids.begin(), accepted_ids.end(), id);
        }
        return (accepted_bits[(size_t) id / 64] >> ((size_t) id % 64) & 1) != 0;
    }
    bool is_open(tarn_token id) const {
        return std::binary_search(open.begin(), open.end(), id,
                                  [](const auto & a, const auto & b) { return id_of(a) < id_of(b); });
    }
    void add_to(std::vector<uint64_t> & bits) const {
        if (listed) {
            for (const tarn_token id : accepted_ids) {
                bits[(size_t) id / 64] |= uint64_t(1) << ((size_t) id % 64);
            }
            return;
        }
        for (size_t w = 0; w < bits.size(); w++) {
            bits[w] |= accepted_bits[w];
        }
    }

private:
    static tarn_token id_of(const tarn_grammar_candidate & c) { return c.id; }
    static tarn_token id_of(tarn_token id) { return id; }
};

struct stacks_hash {
    size_t operator()(const tarn_grammar_stacks & stacks) const {
        size_t h = 0x2545F4914F6CDD1Dull ^ stacks.size();
        for (const tarn_grammar_stack & stack : stacks) {
            h = (h ^ stack_hash()(stack)) * 0x9E3779B97F4A7C15ull;
        }
        return h;
    }
};

// The tops' verdicts of one rule table over one vocabulary, shared by every grammar of the table,
// and the text pieces of recent parse states (a schema's states recur: inside every string, after
// every comma, in every reply), whose open pieces would otherwise be followed again each time.
// What is known of one parse state with nothing pending: the text pieces it accepts (once a mask
// needed them), the verdicts on single tokens checked in it, and the stacks its tokens led to.
struct tarn_grammar_state_memo {
    std::shared_ptr<const std::vector<uint64_t>> text_bits;
    std::unordered_map<tarn_token, bool> verdicts;
    size_t n_judged = 0;                                 // single tokens judged from the tops
    std::shared_ptr<const tarn_grammar_stacks> stacks;   // the state's own, kept once a token leads to it
    // the states tokens led to (weak: states lead to each other, and the cache drops the oldest)
    std::unordered_map<tarn_token, std::weak_ptr<tarn_grammar_state_memo>> next;
};

struct tarn_grammar_mask_cache {
    std::shared_ptr<const tarn_grammar_vocab_text> table;   // the open records point into it
    std::mutex mutex;
    std::unordered_map<const tarn_grammar_element *, std::shared_ptr<const tarn_grammar_position_mask>> tops;
    std::unordered_map<tarn_grammar_stacks, std::shared_ptr<tarn_grammar_state_memo>, stacks_hash> states;
    std::deque<const tarn_grammar_stacks *> state_order;   // the keys of states, oldest first, for replacing
    size_t bytes = 0;                                      // of the tops' verdicts
    size_t n_next = 0;                                     // tokens followed that the states keep
};

// Parse states a cache keeps, the oldest going first, and what they keep of their tokens: single
// verdicts and tokens followed per state, followed tokens in all (about 50 bytes each). At 152,000
// tokens a state's pieces take 19 KB.
constexpr size_t TARN_GRAMMAR_STATE_MEMO_ENTRIES = 512;
constexpr size_t TARN_GRAMMAR_STATE_MEMO_TOKENS = 256;
constexpr size_t TARN_GRAMMAR_STATE_NEXT_TOKENS = 4096;
constexpr size_t TARN_GRAMMAR_CACHE_NEXT_TOKENS = 256 * 1024;
// Single tokens judged in one state from the tops before the state's pieces are judged whole: a
// state met that often is met again (a string's content), and then every check is one bit.
constexpr size_t TARN_GRAMMAR_STATE_JUDGE_AFTER = 8;

// The memo of the grammar's state, made when missing; the caller holds the cache's lock.
static std::shared_ptr<tarn_grammar_state_memo> state_memo(tarn_grammar_mask_cache & cache,
                                                           const tarn_grammar_stacks & stacks) {
    const auto it = cache.states.find(stacks);
    if (it != cache.states.end()) {
        return it->second;
    }
    auto memo = std::make_shared<tarn_grammar_state_memo>();
    cache.state_order.push_back(&cache.states.emplace(stacks, memo).first->first);
    if (cache.state_order.size() > TARN_GRAMMAR_STATE_MEMO_ENTRIES) {
        const auto oldest = cache.states.find(*cache.state_order.front());
        cache.n_next -= oldest->second->next.size();
        cache.states.erase(oldest);
        cache.state_order.pop_front();
    }
    return memo;
}

// What the verdicts of one grammar may hold; past it, further tops are judged for the step that
// needs them and not kept (a grammar that keeps reaching new tops costs time, not memory).
constexpr size_t TARN_GRAMMAR_MASK_CACHE_BYTES = 32u * 1024 * 1024;

// Judges every text piece at one stack top, read as a stack of its own: a piece the stack accepts
// is accepted on any stack with this top, since the elements below are reached only once the top's
// rule has ended; a piece that reaches that end with text left (or in the middle of a character)
// is open; any other is rejected everywhere.
static std::shared_ptr<const tarn_grammar_position_mask> judge_top(const tarn_grammar_rules & rules,
                                                                   const tarn_grammar_vocab_text & table,
                                                                   const tarn_grammar_element * top) {
    auto pm = std::make_shared<tarn_grammar_position_mask>();
    std::vector<tarn_token> ids;
    if (is_token_element(top)) {
        // a token element takes a whole token or none, whatever follows; not one whose piece holds no
        // whole character (only part of one, or invalid text)
        for (const tarn_grammar_candidate & c : table.text_candidates) {
            if (c.code_points[0] != 0 && token_matches(top, c.id)) {
                ids.push_back(c.id);
            }
        }
    } else {
        std::vector<tarn_grammar_candidate> subset;
        for (const tarn_grammar_vocab_text::first_group & g : table.first_groups) {
            // a piece that is only a character's start is tested against its possible characters
            if (g.cp == 0 || tarn_grammar_match_char(top, g.cp).first) {
                for (uint32_t k = g.begin; k < g.end; k++) {
                    subset.push_back(table.text_candidates[table.by_first[k]]);
                }
            }
        }
        std::vector<uint8_t> open(subset.size(), 0);
        std::vector<uint8_t> accepted(subset.size(), 1);
        for (const uint32_t i : rejected_positions(rules, {{top}}, subset, &open)) {
            accepted[i] = 0;
            if (open[i] != 0) {
                pm->open.push_back(subset[i]);
            }
        }
        for (size_t i = 0; i < subset.size(); i++) {
            if (accepted[i] != 0) {
                ids.push_back(subset[i].id);
            }
        }
        std::sort(ids.begin(), ids.end());
        std::sort(pm->open.begin(), pm->open.end(),
                  [](const tarn_grammar_candidate & a, const tarn_grammar_candidate & b) { return a.id < b.id; });
    }
    pm->listed = ids.size() <= table.n_words;
    if (pm->listed) {
        pm->accepted_ids = std::move(ids);
    } else {
        pm->accepted_bits.assign(table.n_words, 0);
        for (const tarn_token id : ids) {
            pm->accepted_bits[(size_t) id / 64] |= uint64_t(1) << ((size_t) id % 64);
        }
    }
    pm->bytes = sizeof(*pm) + pm->accepted_ids.size() * sizeof(tarn_token) + pm->accepted_bits.size() * 8 +
                pm->open.size() * sizeof(tarn_grammar_candidate);
    return pm;
}

// What a vocabulary keeps for masking: its table, and the rules and verdicts of grammar texts.
struct tarn_grammar_vocab_store {
    struct prepared {
        std::weak_ptr<const tarn_grammar_rules> rules;
        std::weak_ptr<tarn_grammar_mask_cache> cache;
        uint32_t root_id;
    };
    std::shared_ptr<const tarn_grammar_vocab_text> table;
    std::map<std::string, prepared> grammars;   // by start rule and text
    // the last texts prepared, kept alive between the requests that use them
    std::deque<std::pair<std::shared_ptr<const tarn_grammar_rules>, std::shared_ptr<tarn_grammar_mask_cache>>> recent;
};

// Texts whose rules and verdicts a vocabulary keeps when no grammar uses them.
constexpr size_t TARN_GRAMMAR_KEPT_TEXTS = 4;

// The vocabulary's store; the caller holds vocab->grammar_store_mutex.
static tarn_grammar_vocab_store & store_of(const tarn_vocab * vocab) {
    if (vocab->grammar_store == nullptr) {
        vocab->grammar_store = std::make_shared<tarn_grammar_vocab_store>();
    }
    return *std::static_pointer_cast<tarn_grammar_vocab_store>(vocab->grammar_store);
}

static bool find_prepared(const tarn_vocab * vocab, const std::string & key,
                          std::shared_ptr<const tarn_grammar_rules> & rules, uint32_t & root_id,
                          std::shared_ptr<tarn_grammar_mask_cache> & cache) {
    std::lock_guard<std::mutex> lock(vocab->grammar_store_mutex);
    tarn_grammar_vocab_store & store = store_of(vocab);
    const auto it = store.grammars.find(key);
    if (it == store.grammars.end()) {
        return false;
    }
    rules = it->second.rules.lock();
    cache = it->second.cache.lock();
    root_id = it->second.root_id;
    return rules != nullptr && cache != nullptr;
}

static std::shared_ptr<tarn_grammar_mask_cache> keep_prepared(const tarn_vocab * vocab, const std::string & key,
                                                              const std::shared_ptr<const tarn_grammar_rules> & rules,
                                                              uint32_t root_id) {
    auto cache = std::make_shared<tarn_grammar_mask_cache>();
    std::lock_guard<std::mutex> lock(vocab->grammar_store_mutex);
    tarn_grammar_vocab_store & store = store_of(vocab);
    for (auto it = store.grammars.begin(); it != store.grammars.end();) {
        it = it->second.rules.expired() ? store.grammars.erase(it) : std::next(it);
    }
    store.grammars[key] = {rules, cache, root_id};
    store.recent.emplace_back(rules, cache);
    if (store.recent.size() > TARN_GRAMMAR_KEPT_TEXTS) {
        store.recent.pop_front();
    }
    return cache;
}

// The vocabulary's table of decoded pieces, made by the first grammar that masks a whole row
// (`make`); null before when not made.
static std::shared_ptr<const tarn_grammar_vocab_text> vocab_table(const tarn_vocab * vocab, bool make) {
    std::lock_guard<std::mutex> lock(vocab->grammar_store_mutex);
    tarn_grammar_vocab_store & store = store_of(vocab);
    if (store.table == nullptr && make) {
        store.table = make_vocab_text(vocab);
    }
    return store.table;
}

static tarn_grammar_mask_cache & mask_cache_of(const tarn_grammar & grammar) {
    if (grammar.mask_cache == nullptr) {
        grammar.mask_cache = std::make_shared<tarn_grammar_mask_cache>();
    }
    tarn_grammar_mask_cache & cache = *grammar.mask_cache;
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.table == nullptr) {
        cache.table = grammar.vocab_text;   // set once: every grammar of the cache has the same vocabulary
    }
    return cache;
}

// The verdicts of a top: from the cache, else judged now (and kept while the cache has room).
static std::shared_ptr<const tarn_grammar_position_mask> top_verdicts(const tarn_grammar & grammar,
                                                                      const tarn_grammar_element * top) {
    tarn_grammar_mask_cache & cache = mask_cache_of(grammar);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto it = cache.tops.find(top);
        if (it != cache.tops.end()) {
            return it->second;
        }
    }
    // judged outside the lock: a clone on another thread may judge the same top meanwhile, and
    // the first one kept wins
    std::shared_ptr<const tarn_grammar_position_mask> pm = judge_top(*grammar.rules, *cache.table, top);
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.bytes + pm->bytes > TARN_GRAMMAR_MASK_CACHE_BYTES) {
        return pm;
    }
    const auto ins = cache.tops.emplace(top, pm);
    if (ins.second) {
        cache.bytes += pm->bytes;
    }
    return ins.first->second;
}

// The stacks grouped by their top (empty stacks left out), tops in a fixed order.
static std::vector<std::pair<const tarn_grammar_element *, std::vector<size_t>>> stacks_by_top(
    const tarn_grammar_stacks & stacks) {
    std::vector<std::pair<const tarn_grammar_element *, size_t>> tops;
    for (size_t i = 0; i < stacks.size(); i++) {
        if (!stacks[i].empty()) {
            tops.emplace_back(stacks[i].back(), i);
        }
    }
    std::sort(tops.begin(), tops.end());
    std::vector<std::pair<const tarn_grammar_element *, std::vector<size_t>>> out;
    for (const auto & t : tops) {
        if (out.empty() || out.back().first != t.first) {
            out.push_back({t.first, {}});
        }
        out.back().second.push_back(t.second);
    }
    return out;
}

// The text pieces the stacks accept, one bit per token id: the union of their tops' accepted
// pieces, and of the open pieces those stacks take when followed whole.
static void judge_state(const tarn_grammar & grammar, std::vector<uint64_t> & bits) {
    const tarn_grammar_vocab_text & table = *mask_cache_of(grammar).table;
    bits.assign(table.n_words, 0);
    const auto groups = stacks_by_top(grammar.stacks);
    std::vector<std::shared_ptr<const tarn_grammar_position_mask>> verdicts;
    verdicts.reserve(groups.size());
    for (const auto & g : groups) {
        verdicts.push_back(top_verdicts(grammar, g.first));
        verdicts.back()->add_to(bits);
    }
    std::vector<tarn_grammar_candidate> open;
    tarn_grammar_stacks with_top;
    for (size_t k = 0; k < groups.size(); k++) {
        open.clear();
        for (const tarn_grammar_candidate & c : verdicts[k]->open) {
            if ((bits[(size_t) c.id / 64] >> ((size_t) c.id % 64) & 1) == 0) {
                open.push_back(c);
            }
        }
        if (open.empty()) {
            continue;
        }
        with_top.clear();
        for (const size_t i : groups[k].second) {
            with_top.push_back(grammar.stacks[i]);
        }
        std::vector<uint8_t> taken(open.size(), 1);
        for (const uint32_t i : rejected_positions(*grammar.rules, with_top, open)) {
            taken[i] = 0;
        }
        for (size_t i = 0; i < open.size(); i++) {
            if (taken[i] != 0) {
                bits[(size_t) open[i].id / 64] |= uint64_t(1) << ((size_t) open[i].id % 64);
            }
        }
    }
}

// The text pieces the grammar's stacks accept: remembered for the state, or judged now.
static std::shared_ptr<const std::vector<uint64_t>> accepted_text_bits(const tarn_grammar & grammar) {
    tarn_grammar_mask_cache & cache = mask_cache_of(grammar);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto it = cache.states.find(grammar.stacks);
        if (it != cache.states.end() && it->second->text_bits != nullptr) {
            return it->second->text_bits;
        }
    }
    auto bits = std::make_shared<std::vector<uint64_t>>();
    judge_state(grammar, *bits);
    std::lock_guard<std::mutex> lock(cache.mutex);
    const std::shared_ptr<tarn_grammar_state_memo> memo = state_memo(cache, grammar.stacks);
    if (memo->text_bits == nullptr) {
        memo->text_bits = std::move(bits);
    }
    return memo->text_bits;
}

// Masks candidates from the tops' verdicts: a piece accepted at some top is allowed, one open at
// some top is followed on the stacks of those tops. Tops not judged yet are judged now (once for
// the rules, shared with every grammar of them).
static void mask_from_tops(const tarn_grammar & grammar, bool allow_eog, tarn_candidate_array * cur_p) {
    const tarn_grammar_vocab_text & table = *mask_cache_of(grammar).table;
    const auto groups = stacks_by_top(grammar.stacks);
    std::vector<std::shared_ptr<const tarn_grammar_position_mask>> verdicts;
    for (const auto & g : groups) {
        verdicts.push_back(top_verdicts(grammar, g.first));
    }
    tarn_grammar_stacks with_open;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const tarn_token id = cur_p->data[i].id;
        const tarn_grammar_vocab_text::entry & e = table.entries[(size_t) id];
        bool allowed = false;
        if (e.kind == PIECE_EOG) {
            allowed = allow_eog;
        } else if (e.kind == PIECE_TEXT) {
            with_open.clear();
            for (size_t k = 0; k < groups.size() && !allowed; k++) {
                allowed = verdicts[k]->accepts(id);
                if (!allowed && verdicts[k]->is_open(id)) {
                    for (const size_t s : groups[k].second) {
                        with_open.push_back(grammar.stacks[s]);
                    }
                }
            }
            if (!allowed && !with_open.empty()) {
                const tarn_grammar_candidate c = {0, table.code_points.data() + e.offset, e.end, id};
                allowed = rejected_positions(*grammar.rules, with_open, {c}).empty();
            }
        }
        if (!allowed) {
            cur_p->data[i].logit = -INFINITY;
        }
    }
}

// Whether the token can be remembered from the grammar's state: nothing pending, a text piece, and
// the cache's table made.
static bool token_memo_ok(const tarn_grammar & grammar, tarn_token token) {
    if (grammar.partial_utf8.n_remain != 0 || grammar.mask_cache == nullptr || grammar.vocab_text == nullptr) {
        return false;
    }
    const tarn_grammar_vocab_text & table = *grammar.vocab_text;
    return token >= 0 && (size_t) token < table.entries.size() && table.entries[(size_t) token].kind == PIECE_TEXT;
}

static bool follow_remembered(tarn_grammar & grammar, tarn_token token) {
    if (!token_memo_ok(grammar, token)) {
        return false;
    }
    tarn_grammar_mask_cache & cache = mask_cache_of(grammar);
    std::shared_ptr<tarn_grammar_state_memo> target;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        std::shared_ptr<tarn_grammar_state_memo> from = grammar.known_state;
        if (from == nullptr) {
            const auto it = cache.states.find(grammar.stacks);
            if (it == cache.states.end()) {
                return false;
            }
            from = it->second;
        }
        const auto n = from->next.find(token);
        if (n == from->next.end()) {
            return false;
        }
        target = n->second.lock();
    }
    if (target == nullptr || target->stacks == nullptr) {
        return false;
    }
    grammar.stacks = *target->stacks;
    grammar.partial_utf8 = grammar.vocab_text->entries[(size_t) token].end;
    grammar.known_state = std::move(target);
    return true;
}

static std::shared_ptr<tarn_grammar_state_memo> memo_before_token(const tarn_grammar & grammar, tarn_token token) {
    if (!token_memo_ok(grammar, token)) {
        return nullptr;
    }
    tarn_grammar_mask_cache & cache = mask_cache_of(grammar);
    std::lock_guard<std::mutex> lock(cache.mutex);
    return grammar.known_state != nullptr ? grammar.known_state : state_memo(cache, grammar.stacks);
}

static void remember_followed(const tarn_grammar & grammar, tarn_grammar_state_memo & memo, tarn_token token) {
    tarn_grammar_mask_cache & cache = *grammar.mask_cache;
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (memo.next.size() >= TARN_GRAMMAR_STATE_NEXT_TOKENS || cache.n_next >= TARN_GRAMMAR_CACHE_NEXT_TOKENS) {
        return;
    }
    // the stacks reached are the next state's: most tokens of a string's content lead back to it
    const std::shared_ptr<tarn_grammar_state_memo> target = state_memo(cache, grammar.stacks);
    if (target->stacks == nullptr) {
        target->stacks = std::make_shared<const tarn_grammar_stacks>(grammar.stacks);
    }
    cache.n_next += memo.next.emplace(token, target).second ? 1 : 0;
    grammar.known_state = target;
}

// Masks a few candidates (a chosen token checked alone) with nothing pending: from the state's
// pieces when a mask has judged them, else from the tops' verdicts, else one by one; a single
// token's verdict is remembered for the state, which a schema's text keeps coming back to.
static void mask_few(const tarn_grammar & grammar, bool allow_eog, tarn_candidate_array * cur_p) {
    tarn_grammar_mask_cache & cache = mask_cache_of(grammar);
    std::shared_ptr<tarn_grammar_state_memo> memo;
    std::shared_ptr<const std::vector<uint64_t>> text_bits;
    // a verdict is the grammar's alone when the candidate came in allowed
    const tarn_token single =
        cur_p->size == 1 && cur_p->data[0].logit != -INFINITY ? cur_p->data[0].id : TARN_TOKEN_NULL;
    bool judge_whole = false;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        memo = grammar.known_state != nullptr ? grammar.known_state : state_memo(cache, grammar.stacks);
        grammar.known_state = memo;
        text_bits = memo->text_bits;
        if (single != TARN_TOKEN_NULL && text_bits == nullptr) {
            const auto v = memo->verdicts.find(single);
            if (v != memo->verdicts.end()) {
                if (!v->second) {
                    cur_p->data[0].logit = -INFINITY;
                }
                return;
            }
        }
        judge_whole = text_bits == nullptr && ++memo->n_judged >= TARN_GRAMMAR_STATE_JUDGE_AFTER;
    }
    if (judge_whole) {
        text_bits = accepted_text_bits(grammar);
    }
    const tarn_grammar_vocab_text & table = *cache.table;
    if (text_bits != nullptr) {
        for (size_t i = 0; i < cur_p->size; ++i) {
            const size_t id = (size_t) cur_p->data[i].id;
            const piece_kind kind = table.entries[id].kind;
            const bool allowed =
                kind == PIECE_EOG ? allow_eog : kind == PIECE_TEXT && ((*text_bits)[id / 64] >> (id % 64) & 1) != 0;
            if (!allowed) {
                cur_p->data[i].logit = -INFINITY;
            }
        }
        return;
    }
    mask_from_tops(grammar, allow_eog, cur_p);
    if (single != TARN_TOKEN_NULL) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (memo->verdicts.size() < TARN_GRAMMAR_STATE_MEMO_TOKENS) {
            memo->verdicts.emplace(single, cur_p->data[0].logit != -INFINITY);
        }
    }
}

// The bits of every token the grammar allows now: its text pieces, end of generation where the text
// is complete; never the pieces no text can hold. Needs the table and nothing pending.
static void allowed_bits(const tarn_grammar & grammar, std::vector<uint64_t> & allowed) {
    const tarn_grammar_vocab_text & table = *grammar.vocab_text;
    if (grammar.partial_utf8.n_remain > 0) {
        // a character pending: only the pieces that go on with continuation bytes can finish it,
        // so those alone are decoded after the pending bytes and followed (the text is not complete)
        allowed.assign(table.n_words, 0);
        std::vector<uint32_t> cps;
        std::vector<size_t> offsets;
        std::vector<tarn_grammar_candidate> cands;
        for (const tarn_token id : table.continuation_ids) {
            offsets.push_back(cps.size());
            tarn_partial_utf8 end = {0, 0};
            decode_piece(grammar.vocab, id, grammar.partial_utf8, cps, end);
            cands.push_back({0, nullptr, end, id});
        }
        for (size_t k = 0; k < cands.size(); k++) {
            cands[k].code_points = cps.data() + offsets[k];
        }
        std::vector<uint8_t> taken(cands.size(), 1);
        for (const uint32_t k : rejected_positions(*grammar.rules, grammar.stacks, cands)) {
            taken[k] = 0;
        }
        for (size_t k = 0; k < cands.size(); k++) {
            if (taken[k] != 0) {
                allowed[(size_t) cands[k].id / 64] |= uint64_t(1) << ((size_t) cands[k].id % 64);
            }
        }
        return;
    }
    allowed = *accepted_text_bits(grammar);
    if (tarn_grammar_is_complete(grammar)) {
        for (const tarn_token id : table.eog_ids) {
            allowed[(size_t) id / 64] |= uint64_t(1) << ((size_t) id % 64);
        }
    }
}

int32_t tarn_grammar_fill_allowed(const tarn_grammar * grammar, const float * logits, int32_t n_vocab,
                                  tarn_token_candidate * out) {
    if (grammar->vocab == nullptr || grammar->awaiting_trigger || grammar->partial_utf8.n_remain < 0 ||
        grammar->stacks.empty() || n_vocab != tarn_vocab_n_tokens(grammar->vocab)) {
        return -1;
    }
    if (grammar->vocab_text == nullptr) {
        grammar->vocab_text = vocab_table(grammar->vocab, true);
    }
    std::vector<uint64_t> allowed;
    allowed_bits(*grammar, allowed);
    int32_t n = 0;
    for (size_t w = 0; w < allowed.size(); w++) {
        for (uint64_t bits = allowed[w]; bits != 0; bits &= bits - 1) {
            const tarn_token id = (tarn_token) (w * 64 + (size_t) __builtin_ctzll(bits));
            out[n++] = {id, logits[id], 0.0f};
        }
    }
    return n;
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
    const bool pending = grammar->partial_utf8.n_remain > 0;
    const size_t n_vocab = (size_t) tarn_vocab_n_tokens(grammar->vocab);
    // made for a mask over a good part of the vocabulary: checking one chosen token decodes one piece
    const bool large = cur_p->size * 4 >= n_vocab;
    if (grammar->vocab_text == nullptr && (whole_chars || pending)) {
        grammar->vocab_text = vocab_table(grammar->vocab, large);
    }
    const tarn_grammar_vocab_text * table = whole_chars ? grammar->vocab_text.get() : nullptr;
    const auto in_vocab = [n_vocab](const tarn_token_candidate & c) { return c.id >= 0 && (size_t) c.id < n_vocab; };
    const bool ids_ok = std::all_of(cur_p->data, cur_p->data + cur_p->size, in_vocab);
    const bool pending_row = pending && large && grammar->vocab_text != nullptr;
    // a character pending (but over a whole row), a grammar emptied by a failed token or an id
    // outside the vocabulary (which throws there): judged candidate by candidate
    if ((table == nullptr && !pending_row) || grammar->stacks.empty() || !ids_ok) {
        mask_candidates(grammar, table, allow_eog, cur_p);
        return;
    }
    if (!large) {
        mask_few(*grammar, allow_eog, cur_p);
        return;
    }
    std::vector<uint64_t> allowed;
    allowed_bits(*grammar, allowed);
    for (size_t i = 0; i < cur_p->size; ++i) {
        const size_t id = (size_t) cur_p->data[i].id;
        if ((allowed[id / 64] >> (id % 64) & 1) == 0) {
            cur_p->data[i].logit = -INFINITY;
        }
    }
}
