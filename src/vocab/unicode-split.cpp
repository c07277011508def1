// Splitting text into words for the BPE pre-tokenizers: hand-written splitters for the
// expressions most vocabularies use, and a regular-expression path (PCRE2 on 32-bit code units,
// set up to behave like an ECMAScript engine) for every other expression.
#include "unicode.h"

#include "unicode-utf8.h"

// Must come before the include: it makes the unsuffixed pcre2 names refer to the 32-bit library,
// where one code unit holds one code point and match offsets therefore count code points.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

constexpr uint16_t P_NUMBER = unicode_cpt_props::NUMBER;
constexpr uint16_t P_LETTER = unicode_cpt_props::LETTER;
constexpr uint16_t P_MARK = unicode_cpt_props::MARK;
constexpr uint16_t P_WHITESPACE = unicode_cpt_props::WHITESPACE;

// Larger than any Unicode code point, so comparing it with a real character fails without a
// separate bounds check.
constexpr uint32_t OUT_OF_CHUNK = 0xFFFFFFFF;

// One piece of the current list as the hand-written splitters see it: nothing outside
// [ini, end) is visible, and every piece they emit lies inside it.
class chunk_scan {
public:
    // Keeps references to `cpts` and `out`, which must outlive the scan. `out` is shared by
    // successive scans, while `prev_` starts at this chunk's beginning, so lengths are measured
    // within the chunk.
    chunk_scan(const std::vector<uint32_t> & cpts, size_t ini, size_t end, std::vector<size_t> & out) :
        cpts_(cpts), ini_(ini), end_(end), prev_(ini), out_(out) {}

    uint32_t cpt(size_t pos) const { return pos >= ini_ && pos < end_ ? cpts_[pos] : OUT_OF_CHUNK; }
    // Zero outside the chunk matches no mask, so loops such as `while (s.flags(pos) & P_NUMBER)`
    // stop at the chunk's end by themselves.
    uint16_t flags(size_t pos) const {
        return pos >= ini_ && pos < end_ ? unicode_cpt_props_of(cpts_[pos]).bits : (uint16_t) 0;
    }
    size_t ini() const { return ini_; }
    size_t end() const { return end_; }
    size_t prev() const { return prev_; }

    // Ends the current word at `e`; returns e so a scan can write `pos = emit(e)`.
    size_t emit(size_t e) {
        // Pieces are stored as lengths, not positions. An emit at the current boundary adds
        // nothing, so callers may close a run without checking whether its last part was already
        // emitted.
        if (e > prev_) {
            out_.push_back(e - prev_);
        }
        prev_ = e;
        return e;
    }

private:
    const std::vector<uint32_t> & cpts_;
    size_t ini_, end_, prev_;
    std::vector<size_t> & out_;
};

// Calls `split` on one chunk after another and collects the lengths in a single list. `offsets`
// holds chunk lengths in code points, and their sum must not exceed cpts.size(). Nothing is added
// for a tail that `split` leaves unemitted, so it has to emit up to end(); otherwise the lengths
// no longer line up with the text.
template <typename F>
std::vector<size_t> split_each_chunk(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets, F split) {
    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t n : offsets) {
        chunk_scan scan(cpts, start, start + n, out);
        split(scan);
        start += n;
    }
    return out;
}

bool is_cr_lf(uint32_t c) { return c == '\r' || c == '\n'; }

// Length of the contraction ('s 't 'm 'd 're 've 'll) that starts at pos, 0 when there is none.
size_t contraction_length(const chunk_scan & s, size_t pos, bool lower, bool long_s) {
    if (s.cpt(pos) != '\'' || pos + 1 >= s.end()) {
        return 0;
    }
    const uint32_t c1 = lower ? unicode_cpt_to_lower(s.cpt(pos + 1)) : s.cpt(pos + 1);
    // What follows a one-letter ending is not looked at: 'sample gives 2, and its first two
    // characters are split off as a contraction.
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd' || (long_s && c1 == 0x017F)) {
        return 2;
    }
    if (pos + 2 < s.end()) {
        const uint32_t c2 = lower ? unicode_cpt_to_lower(s.cpt(pos + 2)) : s.cpt(pos + 2);
        if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) {
            return 3;
        }
    }
    return 0;
}

// Whitespace run at pos: up to the last CR/LF in it; otherwise all but the last character when
// something else follows inside the chunk; otherwise all of it (at least one character).
size_t emit_whitespace(chunk_scan & s, size_t pos, bool split_at_crlf) {
    size_t n = 0;
    size_t after_crlf = 0;
    // Example with `split_at_crlf`: for two spaces, two line feeds, two spaces and x, the first
    // call emits 4 (up to the second line feed), the next emits 1, and the last space is left to
    // open the word x.
    while (s.flags(pos + n) & P_WHITESPACE) {
        if (split_at_crlf && is_cr_lf(s.cpt(pos + n))) {
            after_crlf = pos + n + 1;
        }
        n++;
    }
    if (after_crlf > 0) {
        return s.emit(after_crlf);
    }
    // This is \s+(?!\S): the last whitespace character is held back because the next piece may
    // take it as its leading character.
    if (n > 1 && pos + n < s.end()) {
        return s.emit(pos + n - 1);
    }
    // `n` is 0 when the caller's other branches did not accept the code point and it is not
    // whitespace either; emitting it alone keeps the scan moving.
    return s.emit(pos + (n > 0 ? n : 1));
}

// Runs of number code points cut into threes from the left.
size_t emit_digits_by_three(chunk_scan & s, size_t pos) {
    size_t ini = pos;
    // 12345 gives 123 and 45. For 123456 the closing emit finds nothing left and adds no piece.
    while (s.flags(pos) & P_NUMBER) {
        pos++;
        if (pos - ini >= 3) {
            s.emit(pos);
            ini = pos;
        }
    }
    return s.emit(pos);
}

// A run of code points outside `excluded` (optionally after one space), then any CR/LF.
size_t emit_punctuation_run(chunk_scan & s, size_t pos, uint16_t f2, uint16_t excluded) {
    // `f2` has to describe the code point after the optional space, as the callers compute it;
    // stepping over the space brings `pos` in line with it.
    if (s.cpt(pos) == ' ') {
        pos++;
    }
    // Zero flags end the run as well, which covers the chunk's end.
    while (!(f2 & excluded) && f2 != 0) {
        pos++;
        f2 = s.flags(pos);
    }
    while (is_cr_lf(s.cpt(pos))) {
        pos++;
    }
    return s.emit(pos);
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)
std::vector<size_t> unicode_split_gpt2(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets) {
    // Branches are tried in the order contraction, letters, numbers, other symbols, whitespace.
    // Each of them moves `pos` forward by at least one, which is what ends the loop.
    return split_each_chunk(cpts, offsets, [](chunk_scan & s) {
        size_t pos = s.ini();
        while (pos < s.end()) {
            const uint32_t c = s.cpt(pos);
            const uint16_t f = s.flags(pos);
            if (const size_t len = contraction_length(s, pos, false, false)) {
                pos = s.emit(pos + len);
                continue;
            }
            // A space takes its kind from the next code point, so in " cat" the space joins the
            // word. A space at the chunk's end sees 0 and falls through to the whitespace branch.
            const uint16_t f2 = c == ' ' ? s.flags(pos + 1) : f;
            const uint16_t kind = (f2 & P_LETTER) ? P_LETTER : (f2 & P_NUMBER) ? P_NUMBER : 0;
            if (kind != 0) {
                pos += c == ' ' ? 1 : 0;
                while (s.flags(pos) & kind) {
                    pos++;
                }
                pos = s.emit(pos);
                continue;
            }
            const uint16_t excluded = P_WHITESPACE | P_LETTER | P_NUMBER;
            if (!(f2 & excluded) && f2 != 0) {
                pos += c == ' ' ? 1 : 0;
                uint16_t g = s.flags(pos);
                while (!(g & excluded) && g != 0) {
                    g = s.flags(++pos);
                }
                pos = s.emit(pos);
                continue;
            }
            pos = emit_whitespace(s, pos, false);
        }
    });
}

// The members of the contraction-word family differ in what a word is made of, how digit runs
// are cut, and what ends a punctuation run.
enum class word_family {
    // Words are letters only; digit runs are cut into threes.
    digits3,
    // Words are letters only; each number code point is a piece of its own, so 42 gives 4 and 2.
    digits1,
    // Words are letters and marks; numbers stand alone, and a mark also ends a punctuation run.
    marks,
    // Words are letters, marks and the two joiner characters; digit runs are cut into threes, and
    // a mark does not end a punctuation run.
    joiners
};

// Zero-width non-joiner and zero-width joiner. Unicode classes them as format characters, neither
// letters nor marks, so they are tested by value.
bool is_joiner(uint32_t c) { return c == 0x200C || c == 0x200D; }

std::vector<size_t> unicode_split_words(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets,
                                        word_family member) {
    return split_each_chunk(cpts, offsets, [member](chunk_scan & s) {
        const bool with_marks = member == word_family::marks || member == word_family::joiners;
        const bool joiners = member == word_family::joiners;
        const uint16_t word_bits = with_marks ? (P_LETTER | P_MARK) : P_LETTER;
        auto in_word = [&](size_t p) { return (s.flags(p) & word_bits) || (joiners && is_joiner(s.cpt(p))); };
        // Only `marks` names \p{M} in its punctuation alternative. For `joiners`, a mark that
        // follows a symbol stays in the symbol's run.
        const uint16_t punct_excluded =
            P_WHITESPACE | P_LETTER | P_NUMBER | (member == word_family::marks ? P_MARK : (uint16_t) 0);
        const bool digits_by_three = member == word_family::digits3 || member == word_family::joiners;

        size_t pos = s.ini();
        while (pos < s.end()) {
            const uint32_t c = s.cpt(pos);
            const uint16_t f = s.flags(pos);
            // Has to come before the word branch, which would otherwise take the apostrophe as the
            // optional leading character of the letters after it.
            if (const size_t len = contraction_length(s, pos, true, joiners)) {
                pos = s.emit(pos + len);
                continue;
            }
            // The first code point may be anything but CR, LF or a number, provided that it or its
            // successor belongs to a word: "(cat" is one piece, and a space or tab joins in the
            // same way. At the chunk's end the look-ahead is false.
            if (!is_cr_lf(c) && !(f & P_NUMBER) && (in_word(pos) || in_word(pos + 1))) {
                pos++;
                while (in_word(pos)) {
                    pos++;
                }
                pos = s.emit(pos);
                continue;
            }
            if (f & P_NUMBER) {
                pos = digits_by_three ? emit_digits_by_three(s, pos) : s.emit(pos + 1);
                continue;
            }
            const uint16_t f2 = c == ' ' ? s.flags(pos + 1) : f;
            // The zero test is on `f`, not `f2`: for a space that ends the chunk `f2` is 0, and
            // the punctuation run then emits just that space.
            if (!(f2 & punct_excluded) && f != 0) {
                pos = emit_punctuation_run(s, pos, f2, punct_excluded);
                continue;
            }
            pos = emit_whitespace(s, pos, true);
        }
    });
}

// \p{Han}+: ideograph runs on their own; words of other letters keep their contractions.
std::vector<size_t> unicode_split_han(const std::vector<uint32_t> & cpts, const std::vector<size_t> & offsets) {
    return split_each_chunk(cpts, offsets, [](chunk_scan & s) {
        size_t pos = s.ini();
        while (pos < s.end()) {
            const uint32_t c = s.cpt(pos);
            const uint16_t f = s.flags(pos);
            // Ideographs are letters in Unicode too, so they have to be picked out before the
            // letter branch sees them.
            if (unicode_cpt_is_cjk_ideograph(c)) {
                while (pos < s.end() && unicode_cpt_is_cjk_ideograph(s.cpt(pos))) {
                    pos++;
                }
                pos = s.emit(pos);
                continue;
            }
            // One leading character joins a word of other letters, but not an ideograph run: a
            // space before an ideograph becomes a piece of its own.
            const bool prefix = !(f & P_LETTER) && !is_cr_lf(c) && !(f & P_NUMBER) && pos + 1 < s.end() &&
                                (s.flags(pos + 1) & P_LETTER) && !unicode_cpt_is_cjk_ideograph(s.cpt(pos + 1));
            if ((f & P_LETTER) || prefix) {
                pos += prefix ? 1 : 0;
                while ((s.flags(pos) & P_LETTER) && !unicode_cpt_is_cjk_ideograph(s.cpt(pos))) {
                    pos++;
                }
                // The contraction is added before the word is emitted, so don't stays one piece,
                // whereas unicode_split_words gives don and 't.
                if (pos < s.end()) {
                    pos += contraction_length(s, pos, true, false);
                }
                pos = s.emit(pos);
                continue;
            }
            if (f & P_NUMBER) {
                pos = emit_digits_by_three(s, pos);
                continue;
            }
            const uint16_t excluded = P_WHITESPACE | P_LETTER | P_NUMBER;
            const uint16_t f2 = c == ' ' ? s.flags(pos + 1) : f;
            if (!(f2 & excluded) && f2 != 0) {
                pos = emit_punctuation_run(s, pos, f2, excluded);
                continue;
            }
            pos = emit_whitespace(s, pos, true);
        }
    });
}

// Digit runs grouped in threes from their right end; the text between runs joins the next group.
std::vector<size_t> unicode_split_digit_triples(const std::vector<uint32_t> & cpts,
                                                const std::vector<size_t> & offsets) {
    return split_each_chunk(cpts, offsets, [](chunk_scan & s) {
        size_t pos = s.ini();
        while (pos < s.end()) {
            if (!(s.flags(pos) & P_NUMBER)) {
                pos++;
                continue;
            }
            const size_t start = pos;
            while (pos < s.end() && (s.flags(pos) & P_NUMBER)) {
                pos++;
            }
            // Each emit measures from the previous boundary, so text before the run goes into its
            // first group. For ab1234567 the run has length 7 and head 1, and the pieces are ab1,
            // 234 and 567.
            const size_t len = pos - start;
            const size_t head = len % 3;
            if (head > 0) {
                s.emit(start + head);
            }
            for (size_t e = start + head + 3; e <= start + len; e += 3) {
                s.emit(e);
            }
        }
        // Text after the last digit run, or a whole chunk without digits, has not been emitted up
        // to here.
        if (s.prev() < s.end()) {
            s.emit(s.end());
        }
    });
}

// [^\n]+|[\n]+: maximal runs of line feeds and of everything else.
std::vector<size_t> unicode_split_newline_runs(const std::vector<uint32_t> & cpts,
                                               const std::vector<size_t> & offsets) {
    return split_each_chunk(cpts, offsets, [](chunk_scan & s) {
        size_t pos = s.ini();
        while (pos < s.end()) {
            // Each run is as long as this answer stays the same: a, two line feeds and b give the
            // lengths 1, 2, 1.
            const bool lf = s.cpt(pos) == '\n';
            while (pos < s.end() && (s.cpt(pos) == '\n') == lf) {
                pos++;
            }
            s.emit(pos);
        }
    });
}

}   // namespace

// Runs the hand-written splitter registered for `expr`. The key is compared as exact text, so an
// equivalent expression with another spelling is not found. An empty result means "not handled",
// and unicode_split_by_regexes then takes the regular-expression path. Both `offsets` and the
// returned lengths count code points of `text`, not bytes.
std::vector<size_t> unicode_split_custom(const std::string & text, const std::string & expr,
                                         const std::vector<size_t> & offsets) {
    enum class splitter {
        none,
        gpt2,
        digits3,
        digits1,
        marks,
        joiners,
        han,
        triples,
        newlines
    };
    // The expression itself is not evaluated on this path, so a key may only be added for a
    // splitter that cuts text just as the expression would. The table is built once, on the first
    // call.
    static const std::unordered_map<std::string, splitter> known = {
        {"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)", splitter::gpt2},
        {"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
         "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
         "\\s+(?!\\S)|\\s+",
         splitter::digits3},
        {"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
         "?[^\\s\\p{L}"
         "\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
         splitter::digits3},
        {"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| "
         "?[^\\s\\p{L}\\p{N}]+"
         "[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
         splitter::digits1},
        {"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| "
         "?[^\\s\\p{L}"
         "\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
         splitter::marks},
        {"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}|\\p{M}|\\u200C|"
         "\\u200D)+|"
         "\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
         splitter::joiners},
        {"\\p{Han}+", splitter::han},
        {"\\p{AFMoE_digits}", splitter::triples},
        {"\\d{1,3}(?=(?:\\d{3})*\\b)", splitter::triples},
        {"[^\\n]+|[\\n]+", splitter::newlines},
    };
    const auto it = known.find(expr);
    if (it == known.end()) {
        return {};
    }
    const std::vector<uint32_t> cpts = unicode_utf8_to_cpts(text);
    switch (it->second) {
        case splitter::gpt2: return unicode_split_gpt2(cpts, offsets);
        case splitter::digits3: return unicode_split_words(cpts, offsets, word_family::digits3);
        case splitter::digits1: return unicode_split_words(cpts, offsets, word_family::digits1);
        case splitter::marks: return unicode_split_words(cpts, offsets, word_family::marks);
        case splitter::joiners: return unicode_split_words(cpts, offsets, word_family::joiners);
        case splitter::han: return unicode_split_han(cpts, offsets);
        case splitter::triples: return unicode_split_digit_triples(cpts, offsets);
        case splitter::newlines: return unicode_split_newline_runs(cpts, offsets);
        case splitter::none: break;
    }
    return {};
}

// ---- regular-expression path ----

namespace {

// Category escape text -> category bit of the property word.
const std::map<std::string, uint16_t> & regex_category_codes() {
    // These bits must equal the ones category() returns for a code point, since they also index
    // the two tables below. Lu, Ll, Lt, Lm and Lo share the letter bit, so on this path they
    // behave like \p{L}.
    static const std::map<std::string, uint16_t> codes = {
        {"\\p{N}", 0x02},  {"\\p{L}", 0x04},  {"\\p{P}", 0x20},  {"\\p{M}", 0x10},  {"\\p{S}", 0x40},
        {"\\p{Lu}", 0x04}, {"\\p{Ll}", 0x04}, {"\\p{Lt}", 0x04}, {"\\p{Lm}", 0x04}, {"\\p{Lo}", 0x04},
    };
    return codes;
}

// Category bit -> the byte that stands for every non-ASCII member in a collapsed text.
const std::map<uint16_t, uint8_t> & regex_category_placeholders() {
    // The values lie above 0x7F, so a placeholder cannot collide with an ASCII character, which
    // the collapsed text keeps as it is.
    static const std::map<uint16_t, uint8_t> placeholders = {
        {0x02, 0xD1}, {0x04, 0xD2}, {0x20, 0xD3}, {0x10, 0xD4}, {0x40, 0xD5},
    };
    return placeholders;
}

// Category bit -> its ASCII members as bracket-expression text.
const std::map<uint16_t, std::string> & regex_category_ascii_classes() {
    // This text is spliced into a bracket expression, hence the escaped brackets and braces. Marks
    // have no ASCII members, but the resulting class is still not empty because the placeholder
    // goes in first.
    static const std::map<uint16_t, std::string> classes = {
        {0x02, "0-9"},
        {0x04, "A-Za-z"},
        {0x20, "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}"},
        {0x10, ""},
        {0x40, "\\$\\+<->^`\\|\\~"},
    };
    return classes;
}

// Looks only for the escapes in the table. An expression whose sole category is another one, such
// as \p{Zs}, counts as having none and is matched against the wide text.
bool uses_categories(const std::string & expr) {
    for (const auto & entry : regex_category_codes()) {
        if (expr.find(entry.first) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// These deleters let unique_ptr free PCRE2 objects with the library's own functions, also when an
// exception leaves the function early.
struct pcre2_code_deleter {
    void operator()(pcre2_code * code) const { pcre2_code_free(code); }
};
struct pcre2_match_data_deleter {
    void operator()(pcre2_match_data * data) const { pcre2_match_data_free(data); }
};
struct pcre2_match_context_deleter {
    void operator()(pcre2_match_context * ctx) const { pcre2_match_context_free(ctx); }
};
struct pcre2_compile_context_deleter {
    void operator()(pcre2_compile_context * ctx) const { pcre2_compile_context_free(ctx); }
};
struct pcre2_jit_stack_deleter {
    void operator()(pcre2_jit_stack * stack) const { pcre2_jit_stack_free(stack); }
};
using pcre2_code_ptr = std::unique_ptr<pcre2_code, pcre2_code_deleter>;

// The buffer size is passed in code units, not bytes. A negative result skips the loop and leaves
// the message empty.
std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof(buffer) / sizeof(buffer[0]));
    std::string text;
    for (int i = 0; i < n; i++) {
        // utf8_append_codepoint throws above 0x10FFFF; the substitute keeps error reporting from
        // failing itself.
        text.append(utf8_append_codepoint(buffer[i] <= 0x10FFFF ? buffer[i] : 0xFFFD));
    }
    return text;
}

// Compiles with the ECMAScript meanings the split relies on: `$` only at the very end, `.`
// anything but CR and LF, \uXXXX and \xXX escapes, ASCII-only \s \d \w \b (the text carries
// non-ASCII whitespace as U+000B), code units taken as code points without UTF checks.
pcre2_code_ptr regex_compile(const std::u32string & pattern) {
    std::unique_ptr<pcre2_compile_context, pcre2_compile_context_deleter> cctx(pcre2_compile_context_create(nullptr));
    if (!cctx || pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_ANYCRLF) != 0) {
        throw unicode_regex_error("out of memory");
    }
    const uint32_t options =
        PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_UNSET_BACKREF | PCRE2_ALLOW_EMPTY_CLASS;
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    // Only the whole match is used: groups that capture nothing keep the backtracking state of
    // long repetitions small. An expression with back references needs its captures.
    pcre2_code * code = pcre2_compile((PCRE2_SPTR) pattern.data(), pattern.size(), options | PCRE2_NO_AUTO_CAPTURE,
                                      &error, &error_offset, cctx.get());
    // An expression such as (a)\1 fails the first attempt because group 1 does not exist there. If
    // this attempt fails too, the reported error and offset are the ones it set.
    if (code == nullptr) {
        code = pcre2_compile((PCRE2_SPTR) pattern.data(), pattern.size(), options, &error, &error_offset, cctx.get());
    }
    if (code == nullptr) {
        throw unicode_regex_error(pcre2_message(error) + " at offset " + std::to_string(error_offset));
    }
    // Machine code when the platform has it: far less memory and time on long repetitions.
    // Without it the interpreter gives the same matches.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return pcre2_code_ptr(code);
}

// Compiled expressions are kept for the process: pre-tokenizer lists are a small fixed set.
// Past the cap an expression is compiled for the call only.
constexpr size_t REGEX_CACHE_MAX = 256;

// Returns the cached code or compiles it. The lock is not held while compiling, so a slow pattern
// does not block other threads. Two threads may then compile the same pattern; emplace keeps the
// first entry, and both callers still hold valid code. Matching does not modify compiled code, so
// threads can share it, and the shared pointer keeps it alive even when the cache did not take it.
std::shared_ptr<const pcre2_code> regex_compiled(const std::u32string & pattern) {
    static std::mutex mutex;
    static std::map<std::u32string, std::shared_ptr<const pcre2_code>> cache;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = cache.find(pattern);
        if (it != cache.end()) {
            return it->second;
        }
    }
    // The deleter has to be named here: a shared_ptr made from a raw pointer would otherwise use
    // plain delete on memory that PCRE2 allocated.
    std::shared_ptr<const pcre2_code> code(regex_compile(pattern).release(), pcre2_code_deleter());
    std::lock_guard<std::mutex> lock(mutex);
    if (cache.size() < REGEX_CACHE_MAX) {
        cache.emplace(pattern, code);
    }
    return code;
}

// 32 KiB to start with and 256 MiB at most, for each call of regex_split_units.
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 256 * 1024 * 1024;

// Successive matches as the standard match iterator yields them: after an empty match, first a
// non-empty match anchored at the same position, else a search one character further.
std::vector<size_t> regex_split_units(const std::u32string & text, const std::u32string & pattern,
                                      const std::vector<size_t> & offsets) {
    const std::shared_ptr<const pcre2_code> code = regex_compiled(pattern);
    // Match data, context and stack are made for each call. Unlike the compiled code, match data
    // and stack are written during a match, so concurrent calls must not share them.
    std::unique_ptr<pcre2_match_data, pcre2_match_data_deleter> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    std::unique_ptr<pcre2_match_context, pcre2_match_context_deleter> mctx(pcre2_match_context_create(nullptr));
    if (!match || !mctx) {
        throw unicode_regex_error("out of memory");
    }
    // Long runs of one character class must not fail on the engine's default work limits.
    pcre2_set_match_limit(mctx.get(), UINT32_MAX);
    pcre2_set_depth_limit(mctx.get(), UINT32_MAX);
    // The machine-code matcher's stack is reserved up to the maximum and used as needed; a match
    // that outgrows it is run again by the interpreter, whose state lives on the heap.
    std::unique_ptr<pcre2_jit_stack, pcre2_jit_stack_deleter> jit_stack(
        pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr));
    // A failed allocation is not an error: matching goes on with PCRE2's default JIT stack, and
    // the retry below handles its limit.
    if (jit_stack) {
        pcre2_jit_stack_assign(mctx.get(), nullptr, jit_stack.get());
    }

    std::vector<size_t> out;
    out.reserve(offsets.size());
    size_t start = 0;
    for (size_t n : offsets) {
        // The subject is this chunk alone, so ^, $, \b and lookarounds treat its borders as the
        // ends of the text, and no match can reach into the next chunk.
        const PCRE2_SPTR subject = (PCRE2_SPTR) text.data() + start;
        size_t last = 0;
        size_t from = 0;
        uint32_t flags = 0;
        // `from` may equal `n` because an empty match at the very end counts. For x* on "ax" the
        // pieces are 0 (empty at 0), 1 (the unmatched a), 1 (the x) and 0 (empty at 2).
        while (from <= n) {
            int rc = pcre2_match(code.get(), subject, n, from, flags, match.get(), mctx.get());
            if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
                rc = pcre2_match(code.get(), subject, n, from, flags | PCRE2_NO_JIT, match.get(), mctx.get());
            }
            if (rc == PCRE2_ERROR_NOMATCH) {
                // With clear flags, nothing more in this chunk matches. With flags set, only the
                // anchored retry after an empty match has failed, so the normal search resumes one
                // unit further on.
                if (flags == 0) {
                    break;
                }
                flags = 0;
                from++;
                continue;
            }
            if (rc < 0) {
                throw unicode_regex_error(pcre2_message(rc));
            }
            const PCRE2_SIZE * ovector = pcre2_get_ovector_pointer(match.get());
            const size_t m_begin = ovector[0];
            const size_t m_end = ovector[1];
            // Text between matches is kept as a piece, as is the tail after the last one, so the
            // lengths add up to `n`: \d+ on ab12c gives 2, 2, 1.
            if (m_begin > last) {
                out.push_back(m_begin - last);
            }
            out.push_back(m_end - m_begin);
            last = m_end;
            from = m_end;
            flags = m_end == m_begin ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
        }
        if (last < n) {
            out.push_back(n - last);
        }
        start += n;
    }
    return out;
}

}   // namespace

// `offsets` count bytes of `text` here, which fits the collapsed form because it has one byte per
// code point.
std::vector<size_t> unicode_split_regex_narrow(const std::string & text, const std::string & expr,
                                               const std::vector<size_t> & offsets) {
    std::u32string units(text.size(), 0);
    for (size_t i = 0; i < text.size(); i++) {
        // Without the cast to uint8_t, a byte such as 0xD2 would be sign-extended to 0xFFFFFFD2
        // where char is signed. The pattern is widened in the same way, so placeholders in both
        // compare equal.
        units[i] = (uint8_t) text[i];
    }
    std::u32string pattern(expr.size(), 0);
    for (size_t i = 0; i < expr.size(); i++) {
        pattern[i] = (uint8_t) expr[i];
    }
    return regex_split_units(units, pattern, offsets);
}

std::vector<size_t> unicode_split_regex_wide(const std::u32string & text, const std::u32string & expr,
                                             const std::vector<size_t> & offsets) {
    return regex_split_units(text, expr, offsets);
}

// Writes exactly one byte per code point, so lengths measured on `cpts` also fit the result. ASCII
// stays as it is, other whitespace becomes 0x0B, which \s matches, and the rest becomes the
// placeholder of its category, or 0xD0 if it has none. For example, é followed by 1 gives D2 31.
std::string unicode_regex_collapse_text(const std::vector<uint32_t> & cpts) {
    const std::map<uint16_t, uint8_t> & placeholders = regex_category_placeholders();
    std::string out(cpts.size(), '\0');
    for (size_t i = 0; i < cpts.size(); i++) {
        const uint32_t c = cpts[i];
        if (c < 0x80) {
            out[i] = (char) c;
            continue;
        }
        const unicode_cpt_props p = unicode_cpt_props_of(c);
        if (p.is_whitespace()) {
            out[i] = 0x0B;
            continue;
        }
        const auto it = placeholders.find(p.category());
        out[i] = (char) (it != placeholders.end() ? it->second : 0xD0);
    }
    return out;
}

// Rewrites category escapes to fit the collapsed text. Outside brackets, \p{N} becomes a class of
// its own holding the byte 0xD1 and 0-9. Inside brackets the same members are added to the class
// already open, so [^\s\p{N}] remains one negated class. Escapes that are not in the table are
// copied unchanged.
std::string unicode_regex_collapse_expression(const std::string & expr) {
    const std::map<std::string, uint16_t> & codes = regex_category_codes();
    std::string out;
    bool inside = false;
    for (size_t i = 0; i < expr.size(); i++) {
        const bool escaped = i > 0 && expr[i - 1] == '\\';
        if (expr[i] == '[' && !escaped) {
            inside = true;
            out += '[';
            continue;
        }
        if (inside && expr[i] == ']' && !escaped) {
            inside = false;
            out += ']';
            continue;
        }
        if (expr[i] == '\\' && i + 3 < expr.size() && expr[i + 1] == 'p' && expr[i + 2] == '{') {
            const size_t close = expr.find('}', i + 3);
            // Allows at most seven characters between the braces; the names in the table have one
            // or two.
            if (close != std::string::npos && close <= i + 10) {
                const auto it = codes.find(expr.substr(i, close - i + 1));
                if (it != codes.end()) {
                    if (!inside) {
                        out += '[';
                    }
                    out += (char) regex_category_placeholders().at(it->second);
                    out += regex_category_ascii_classes().at(it->second);
                    if (!inside) {
                        out += ']';
                    }
                    // The loop's own increment then steps past the closing brace.
                    i = close;
                    continue;
                }
            }
        }
        out += expr[i];
    }
    return out;
}

// Keeps the real code points, so non-ASCII literals in an expression can match, unlike in the
// collapsed form. Only non-ASCII whitespace is replaced, one unit for one, because \s covers ASCII
// alone here; positions stay the same.
std::u32string unicode_regex_wide_text(const std::vector<uint32_t> & cpts) {
    std::u32string out(cpts.begin(), cpts.end());
    for (char32_t & c : out) {
        if (c > 0x7F && unicode_cpt_props_of(c).is_whitespace()) {
            c = 0x0B;
        }
    }
    return out;
}

// Applies the expressions in order, each one within the pieces left by the one before, starting
// from a single piece that spans the text. The collapsed and wide forms only serve to find
// boundaries: words are built from `cpts`, so replaced characters do not show up in the result.
// Without expressions the whole text is one word. An expression that fails to compile or match is
// reported on stderr and ends the call with an exception.
std::vector<std::string> unicode_split_by_regexes(const std::string & text, const std::vector<std::string> & exprs,
                                                  bool byte_encode) {
    if (text.empty()) {
        return {};
    }
    bool need_collapse = false;
    for (const std::string & expr : exprs) {
        need_collapse = need_collapse || uses_categories(expr);
    }

    const std::vector<uint32_t> cpts = unicode_utf8_to_cpts(text);
    const std::string collapsed = need_collapse ? unicode_regex_collapse_text(cpts) : std::string();
    std::u32string wide_text;   // built when the first expression without categories needs it
    std::vector<size_t> offsets = {cpts.size()};

    for (const std::string & expr : exprs) {
        std::vector<size_t> custom = unicode_split_custom(text, expr, offsets);
        if (!custom.empty()) {
            offsets = std::move(custom);
            continue;
        }
        try {
            const std::vector<uint32_t> expr_cpts = unicode_utf8_to_cpts(expr);
            if (uses_categories(expr)) {
                // In the collapsed text a non-ASCII character is just the placeholder of its
                // category, so a literal é could not be told from any other non-ASCII letter. Such
                // a mix is refused instead of matched wrongly.
                for (uint32_t c : expr_cpts) {
                    if (c >= 0x80) {
                        throw std::runtime_error(
                            "Regex includes both unicode categories and non-ASCII characters - not supported");
                    }
                }
                offsets = unicode_split_regex_narrow(collapsed, unicode_regex_collapse_expression(expr), offsets);
            } else {
                if (wide_text.empty()) {
                    wide_text = unicode_regex_wide_text(cpts);
                }
                const std::u32string wide_expr(expr_cpts.begin(), expr_cpts.end());
                offsets = unicode_split_regex_wide(wide_text, wide_expr, offsets);
            }
        } catch (const unicode_regex_error & e) {
            fprintf(stderr, "Failed to process regex: '%s'\n", expr.c_str());
            fprintf(stderr, "Regex error: %s\n", e.what());
            throw std::runtime_error("Failed to process regex");
        }
    }

    std::vector<std::string> words;
    words.reserve(offsets.size());
    size_t start = 0;
    for (size_t n : offsets) {
        std::string word;
        // Lengths count code points, so each word is encoded again from `cpts` rather than cut
        // from `text` by byte position. A zero length, left by an empty match, gives an empty
        // word.
        for (size_t i = start; i < start + n; i++) {
            word += utf8_append_codepoint(cpts[i]);
        }
        words.push_back(std::move(word));
        start += n;
    }

    if (byte_encode) {
        // Filled once per call, so the loop below needs only a lookup per byte.
        std::string symbols[256];
        for (int b = 0; b < 256; b++) {
            symbols[b] = unicode_byte_symbol((uint8_t) b);
        }
        for (std::string & word : words) {
            std::string encoded;
            for (char ch : word) {
                // Works on UTF-8 bytes, not characters: é has two bytes and becomes two symbols.
                // The cast keeps the index within 0 to 255 where char is signed.
                encoded += symbols[(uint8_t) ch];
            }
            word = std::move(encoded);
        }
    }
    return words;
}
