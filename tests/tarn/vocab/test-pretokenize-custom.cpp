// The hand-written splitters of the known pre-tokenizer expressions.
#include "unicode-utf8.h"
#include "vocab/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string GPT2 = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
const std::string DIGITS3_I = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
                              "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
                              "\\s+(?!\\S)|\\s+";
// Digits are grouped by three from the left, so `12345` gives `123`, `45`. A quote that starts no
// listed contraction can still join the letters after it as their optional first character, which
// is why the quote, U+017F and x stay one word here.
const std::string DIGITS3 =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}"
    "\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string DIGITS1 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|"
                            "\\p{N}| ?[^\\s\\p{L}\\p{N}]+"
                            "[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Letter runs include combining marks, so e with U+0301 is one word, where DIGITS3 gives two.
const std::string MARKS = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{"
                          "M}]+|\\p{N}| ?[^\\s\\p{L}"
                          "\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string JOINERS = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}|"
                            "\\p{M}|\\u200C|\\u200D)+|"
                            "\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// The splitter behind this short text also cuts what isn't Han: `1234 ok.` with a line feed gives
// `123`, `4`, ` ok`, and the dot together with the line feed.
const std::string HAN = "\\p{Han}+";
// Here and in THOUSANDS, groups of three are counted from the right, and text before a number
// stays with its first group: `ab12345cd` gives `ab12`, `345`, `cd`.
const std::string AFMOE_DIGITS = "\\p{AFMoE_digits}";
const std::string THOUSANDS = "\\d{1,3}(?=(?:\\d{3})*\\b)";
const std::string NEWLINES = "[^\\n]+|[\\n]+";

const std::string ACUTE = "\xCC\x81";   // U+0301, a combining mark
const std::string ZWJ = "\xE2\x80\x8D";
const std::string LONG_S = "\xC5\xBF";   // U+017F
const std::string IDEO2 = "\xE4\xBD\xA0\xE5\xA5\xBD";

// The words of `text` after one splitter over the given pieces (default: the whole text).
std::vector<std::string> split_words(const std::string & expr, const std::string & text,
                                     std::vector<size_t> offsets = {}) {
    // Offsets and results are lengths in code points, not bytes, so the text is decoded first and
    // each word is encoded again from its code points.
    const std::vector<uint32_t> cpts = unicode_utf8_to_cpts(text);
    if (offsets.empty()) {
        offsets = {cpts.size()};
    }
    const std::vector<size_t> out = unicode_split_custom(text, expr, offsets);
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t n : out) {
        std::string w;
        for (size_t i = start; i < start + n; i++) {
            w += utf8_append_codepoint(cpts[i]);
        }
        words.push_back(w);
        start += n;
    }
    // This also catches an expression that isn't recognised, as its empty result leaves `start` at
    // 0.
    EXPECT_EQ(start, cpts.size()) << "pieces must cover the text";
    return words;
}

struct split_case {
    const std::string * expr;
    std::string text;
    std::vector<std::string> words;
};

// With GPT2, two blanks before `hi` split into ` ` and ` hi`, because the look-ahead leaves the
// last blank to the word. At the end of a text nothing follows, so both blanks of `a  ` stay
// together.
TEST(PretokenizeCustom, EdgeTable) {
    const std::vector<split_case> cases = {
        {&GPT2, "Hello world", {"Hello", " world"}},
        {&GPT2, "I'm", {"I", "'m"}},
        {&GPT2, "DON'T", {"DON", "'", "T"}},
        {&GPT2, "123abc", {"123", "abc"}},
        {&GPT2, "  hi", {" ", " hi"}},
        {&GPT2, "a  ", {"a", "  "}},
        {&GPT2, "x !?\n", {"x", " !?", "\n"}},
        {&DIGITS3, "12345", {"123", "45"}},
        {&DIGITS3, "DON'T", {"DON", "'T"}},
        {&DIGITS3, "x   y", {"x", "  ", " y"}},
        {&DIGITS3, "hello!!\n", {"hello", "!!\n"}},
        {&DIGITS3, "a\n\nb", {"a", "\n\n", "b"}},
        {&DIGITS3, "end ", {"end", " "}},
        {&DIGITS3, "we'LL", {"we", "'LL"}},
        {&DIGITS3, "e" + ACUTE, {"e", ACUTE}},
        {&DIGITS3, "it'" + LONG_S + "x", {"it", "'" + LONG_S + "x"}},
        {&DIGITS3_I, "12345 'S", {"123", "45", " '", "S"}},
        {&DIGITS1, "12345", {"1", "2", "3", "4", "5"}},
        {&MARKS, "e" + ACUTE, {"e" + ACUTE}},
        {&MARKS, ACUTE + "!", {ACUTE, "!"}},
        {&JOINERS, "a" + ZWJ + "b", {"a" + ZWJ + "b"}},
        {&JOINERS, "it'" + LONG_S + "x", {"it", "'" + LONG_S, "x"}},
        {&JOINERS, "1234567", {"123", "456", "7"}},
        {&HAN, IDEO2 + "world", {IDEO2, "world"}},
        {&HAN, "abc" + IDEO2.substr(0, 3), {"abc", IDEO2.substr(0, 3)}},
        {&HAN, "Don't", {"Don't"}},
        {&HAN, "don'T", {"don'T"}},
        {&HAN, "x" + ACUTE + "y", {"x", ACUTE + "y"}},
        {&HAN, "  " + IDEO2.substr(0, 3), {" ", " ", IDEO2.substr(0, 3)}},
        {&HAN, "1234 ok.\n", {"123", "4", " ok", ".\n"}},
        {&AFMOE_DIGITS, "1234567", {"1", "234", "567"}},
        {&AFMOE_DIGITS, "ab12345cd", {"ab12", "345", "cd"}},
        {&AFMOE_DIGITS, "abc", {"abc"}},
        {&THOUSANDS, "x1234y56", {"x1", "234", "y56"}},
        {&NEWLINES, "a\n\nb\n", {"a", "\n\n", "b", "\n"}},
        {&NEWLINES, "\r\n", {"\r", "\n"}},
    };
    for (const split_case & c : cases) {
        SCOPED_TRACE(*c.expr + " on '" + c.text + "'");
        EXPECT_EQ(split_words(*c.expr, c.text), c.words);
    }
}

// Each offset is the length of one piece, and the rules see nothing beyond it. With AFMOE_DIGITS,
// `12345` cut after four digits gives `1`, `234`, `5`, since each piece is grouped from its own
// end; uncut, the groups would be `12`, `345`.
TEST(PretokenizeCustom, ChunkBoundariesAreNeverCrossed) {
    // "ab" | "cd": no splitter may join b and c
    for (const std::string * expr : {&GPT2, &DIGITS3, &DIGITS3_I, &DIGITS1, &MARKS, &JOINERS, &HAN}) {
        SCOPED_TRACE(*expr);
        EXPECT_EQ(split_words(*expr, "abcd", {2, 2}), (std::vector<std::string>{"ab", "cd"}));
    }
    EXPECT_EQ(split_words(DIGITS3, "12345", {2, 3}), (std::vector<std::string>{"12", "345"}));
    EXPECT_EQ(split_words(GPT2, "a b", {2, 1}), (std::vector<std::string>{"a", " ", "b"}));
    EXPECT_EQ(split_words(AFMOE_DIGITS, "12345", {4, 1}), (std::vector<std::string>{"1", "234", "5"}));
    EXPECT_EQ(split_words(NEWLINES, "a\nb", {1, 2}), (std::vector<std::string>{"a", "\n", "b"}));
    // contractions and whitespace look-ahead stop at the boundary too
    EXPECT_EQ(split_words(DIGITS3, "x'sy", {2, 2}), (std::vector<std::string>{"x", "'", "sy"}));
    // The first piece ends in two blanks, so the look-ahead finds no word after them and keeps
    // both together; uncut, the second would go to `b`.
    EXPECT_EQ(split_words(DIGITS3, "a  b", {3, 1}), (std::vector<std::string>{"a", "  ", "b"}));
}

TEST(PretokenizeCustom, OnlyTheExactTextsAreKnown) {
    const std::vector<const std::string *> known = {&GPT2,    &DIGITS3_I, &DIGITS3,      &DIGITS1,   &MARKS,
                                                    &JOINERS, &HAN,       &AFMOE_DIGITS, &THOUSANDS, &NEWLINES};
    // In the order of `known`; a literal that lost or gained a character fails here.
    const std::vector<size_t> lengths = {70, 115, 144, 139, 151, 168, 8, 16, 23, 12};
    for (size_t i = 0; i < known.size(); i++) {
        const std::string & expr = *known[i];
        SCOPED_TRACE(expr);
        EXPECT_EQ(expr.size(), lengths[i]);
        // An empty result means the text is unknown; {4} passes all of `a1 b` as one piece.
        EXPECT_FALSE(unicode_split_custom("a1 b", expr, {4}).empty());
        // one more trailing space: the text is unknown and goes to the regular-expression engine
        EXPECT_TRUE(unicode_split_custom("a1 b", expr + " ", {4}).empty());
        EXPECT_TRUE(unicode_split_custom("a1 b", expr.substr(0, expr.size() - 1), {4}).empty());
    }
}

}   // namespace
