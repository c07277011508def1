// Splitting by lists of expressions: category collapse, the wide path, byte encoding, errors,
// agreement with the standard library's ECMAScript engine, and long runs of one character.
#include "vocab/tarn-vocab.h"
#include "unicode-utf8.h"
#include "vocab/unicode.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using words = std::vector<std::string>;

std::string sym(uint8_t b) { return unicode_byte_symbol(b); }

// In each row the expected pieces join back to the text, because stretches that no expression
// matches are kept as pieces too.
struct regex_case {
    std::vector<std::string> exprs;
    std::string text;
    words expected;
};

TEST(PretokenizeRegex, EdgeTable) {
    const std::string arabic_digits = "\xD9\xA1\xD9\xA2";   // U+0661 U+0662
    const std::string ideo_space = "\xE3\x80\x80";          // U+3000
    // In the 1234567 row the lookahead matches with zero width at 1 (six digits left) and at 4
    // (three left). Position 0 fails because a seventh digit follows any six. Each zero-width
    // match still yields an empty piece, hence 1, empty, 234, empty, 567.
    const std::vector<regex_case> cases = {
        {{"\\p{N}"}, "ab12", {"ab", "1", "2"}},
        {{"\\p{N}"}, "ab" + arabic_digits, {"ab", "\xD9\xA1", "\xD9\xA2"}},
        {{"\\p{Lu}"}, "aB", {"a", "B"}},
        {{"[\\p{P}\\$\\+<=>\\^~\\|]+"}, "a+-b", {"a", "+-", "b"}},
        {{"(?=(\\d{3})+(?!\\d))"}, "1234567", {"1", "", "234", "", "567"}},
        {{"\\s+"}, "a" + ideo_space + "b", {"a", ideo_space, "b"}},           // wide path
        {{"\\s+|\\p{L}+"}, "a" + ideo_space + "b", {"a", ideo_space, "b"}},   // collapsed path
        {{"\\p{L}+", "\\p{N}"}, "ab1c", {"ab", "1", "c"}},
        {{"x$"}, "axx", {"ax", "x"}},   // `$` only at the very end
        {{"\\bb"}, "ab b", {"ab ", "b"}},
        {{"a.c"}, "a\nc abc", {"a\nc ", "abc"}},   // `.` stops at line ends
        {{}, "whole text", {"whole text"}},
    };
    for (const regex_case & c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode_split_by_regexes(c.text, c.exprs, false), c.expected);
    }
}

TEST(PretokenizeRegex, EmptyTextAndByteEncoding) {
    // Empty text yields no words rather than one empty word, with or without expressions, while
    // non-empty text with an empty list comes back as a single word.
    EXPECT_TRUE(unicode_split_by_regexes("", {"\\p{N}"}, false).empty());
    EXPECT_TRUE(unicode_split_by_regexes("", {}, true).empty());
    EXPECT_EQ(unicode_split_by_regexes(" a", {}, true), words{sym(' ') + "a"});
    EXPECT_EQ(unicode_split_by_regexes(" a", {}, false), words{" a"});
    EXPECT_EQ(sym(' '), "\xC4\xA0");
    // a bad byte arrives as U+FFFD
    EXPECT_EQ(unicode_split_by_regexes("\xFF", {"\\p{N}"}, false), words{"\xEF\xBF\xBD"});
    // The bad byte is replaced before byte encoding, so the result is the symbols of the three
    // UTF-8 bytes of U+FFFD, not the symbol of 0xFF.
    EXPECT_EQ(unicode_split_by_regexes("\xFF", {"\\p{N}"}, true), words{sym(0xEF) + sym(0xBF) + sym(0xBD)});
}

TEST(PretokenizeRegex, ErrorTexts) {
    try {
        // The text is plain ASCII, so the error comes from the expression alone, which mixes \p{L}
        // with a two-byte letter.
        unicode_split_by_regexes("abc", {"\\p{L}\xC3\xA9"}, false);
        FAIL() << "expected an error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Regex includes both unicode categories and non-ASCII characters - not supported");
    }
    // Capture has to start before the call: the exception carries only a short text, and the
    // expression and engine message go to stderr.
    testing::internal::CaptureStderr();
    try {
        unicode_split_by_regexes("abc", {"("}, false);
        // FAIL returns from the test, so the capture is ended first; googletest allows only one
        // stderr capture at a time.
        testing::internal::GetCapturedStderr();
        FAIL() << "expected an error";
    } catch (const std::runtime_error & e) {
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(e.what(), "Failed to process regex");
        // rfind with position 0 is a starts-with test, which leaves the wording of the engine's
        // own message open.
        EXPECT_EQ(err.rfind("Failed to process regex: '('\nRegex error: ", 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

TEST(PretokenizeRegex, CollapseExpression) {
    // Outside brackets a category becomes a class of its own: a marker byte plus the ASCII
    // members. The literal is cut after \xD2 because a hex escape would otherwise swallow the A as
    // another digit.
    EXPECT_EQ(unicode_regex_collapse_expression("\\p{L}+"), "[\xD2"
                                                            "A-Za-z]+");
    // Inside an existing class the same members are added in place, without a second pair of
    // brackets.
    EXPECT_EQ(unicode_regex_collapse_expression("[^\\s\\p{L}\\p{N}]"), "[^\\s\xD2"
                                                                       "A-Za-z\xD1"
                                                                       "0-9]");
    EXPECT_EQ(unicode_regex_collapse_expression("\\p{M}\\p{Han}"), "[\xD4]\\p{Han}");
    // Each code point becomes exactly one byte, so offsets count code points. ASCII stays as it
    // is, U+3000 becomes 0x0B, and other characters become the marker of their category: the
    // Arabic digit D1, the accented letter D2, the combining mark D4, the euro sign D5.
    EXPECT_EQ(
        unicode_regex_collapse_text(unicode_utf8_to_cpts("a\xE3\x80\x80\xD9\xA1\xC3\xA9\xCC\x81!\xE2\x82\xAC\x01")),
        "a\x0B\xD1\xD2\xD4!\xD5\x01");
}

// The same piece splitting with the standard library's ECMAScript engine.
template <typename S>
std::vector<size_t> std_regex_split(const S & text, const S & expr, const std::vector<size_t> & offsets) {
    using ch = typename S::value_type;
    const std::basic_regex<ch> re(expr, std::regex_constants::ECMAScript);
    std::vector<size_t> out;
    size_t start = 0;
    // The offsets are piece lengths, not positions; start adds them up to find where each piece
    // begins.
    for (size_t n : offsets) {
        const auto first = text.begin() + start;
        // The iterator sees only this piece, so no match crosses into the next one, and position()
        // counts from the piece's start.
        std::regex_iterator<typename S::const_iterator> it(first, first + n, re), end;
        size_t last = 0;
        for (; it != end; ++it) {
            const size_t pos = (size_t) it->position();
            // Text between matches becomes a piece, but an empty gap does not. An empty match is
            // still pushed below: for 1234567 with the lookahead above, the lengths are 1, 0, 3,
            // 0, 3.
            if (pos > last) {
                out.push_back(pos - last);
            }
            out.push_back((size_t) it->length());
            last = pos + it->length();
        }
        if (last < n) {
            out.push_back(n - last);
        }
        start += n;
    }
    return out;
}

TEST(PretokenizeRegex, AgreesWithStandardEngineOnEveryRegexPathExpression) {
    const std::vector<std::string> texts = {
        "Hello, world! It's 2024-06-01 and I've 12345 apples.\n",
        "  leading\tand trailing  \r\n\r\n",
        "fn main() { let x = a+b*3; } // done",
        "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82\xEF\xBC\x8C\xE3\x81\x82\xEC\x95\x88",
        "Caf\xC3\xA9 na\xC3\xAFve e\xCC\x81 \xE2\x80\x9Cquotes\xE2\x80\x9D \xE2\x80\xA6 \xF0\x9F\x98\x80!",
        "MixedCASE wordsAND\xC3\x89T\xC3\xA9 1234567 \xD9\xA1\xD9\xA2\xD9\xA3",
        "IMGIMGABCDZ <sentinel:42> a    b  c",
        "\xE3\x80\x80 wide\xE2\x80\x83space \xC2\xA0nbsp\xE2\x80\xA8",
    };
    size_t checked = 0;
    for (int kind = 0; kind <= 68; kind++) {
        for (const std::string & expr : tarn_pre_tokenizer_set_of((enum tarn_vocab_pre_type) kind).split_expressions) {
            // A non-empty result means a custom splitter handled the expression, so only those
            // left to the regex engine are compared.
            if (!unicode_split_custom("x", expr, {1}).empty()) {
                continue;
            }
            for (const std::string & text : texts) {
                SCOPED_TRACE("kind " + std::to_string(kind) + " expr " + expr + " text " + text);
                const std::vector<uint32_t> cpts = unicode_utf8_to_cpts(text);
                const std::vector<size_t> whole = {cpts.size()};
                // If collapsing changes the expression, it is matched against one-byte category
                // text; otherwise the wide text is used.
                const bool categories = unicode_regex_collapse_expression(expr) != expr;
                if (categories) {
                    const std::string ctext = unicode_regex_collapse_text(cpts);
                    const std::string cexpr = unicode_regex_collapse_expression(expr);
                    EXPECT_EQ(unicode_split_regex_narrow(ctext, cexpr, whole), std_regex_split(ctext, cexpr, whole));
                } else {
                    const std::u32string wtext = unicode_regex_wide_text(cpts);
                    const std::vector<uint32_t> ecpts = unicode_utf8_to_cpts(expr);
                    const std::u32string wexpr(ecpts.begin(), ecpts.end());
                    // The standard library supplies regex traits for char and wchar_t only, hence
                    // the copy. It is made unit by unit, so lengths stay comparable.
                    const std::wstring stext(wtext.begin(), wtext.end());
                    const std::wstring sexpr(wexpr.begin(), wexpr.end());
                    EXPECT_EQ(unicode_split_regex_wide(wtext, wexpr, whole), std_regex_split(stext, sexpr, whole));
                }
                checked++;
            }
        }
    }
    // Without this the test would pass even if every expression had been skipped.
    EXPECT_GT(checked, 0u);
}

TEST(PretokenizeRegex, LongRunsOfOneCharacter) {
    const std::vector<std::string> e17_e25 = {
        tarn_pre_tokenizer_set_of(TARN_VOCAB_PRE_TYPE_TEKKEN).split_expressions.at(0),
        tarn_pre_tokenizer_set_of(TARN_VOCAB_PRE_TYPE_GPT_4O).split_expressions.at(0),
    };
    // The lengths pin which expressions at(0) picked, so a reordered list cannot quietly change
    // what is measured.
    ASSERT_EQ(e17_e25[0].size(), 203u);
    ASSERT_EQ(e17_e25[1].size(), 324u);
    const size_t n = 1 << 20;
    // Each text is 1048576 equal characters that must come back as one word, so a matcher that
    // recursed once per character would need about a million nested calls.
    for (const std::string & text : {std::string(n, 'a'), std::string(n, ' ')}) {
        for (const std::string & expr : e17_e25) {
            const words w = unicode_split_by_regexes(text, {expr}, false);
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].size(), n);
        }
    }
}

}   // namespace
