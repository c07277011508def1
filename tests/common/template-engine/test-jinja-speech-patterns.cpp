// Speech normalisation patterns: compile errors, anchored matches and segmenting scans.
#include "template-engine/speech-patterns.h"

#include <gtest/gtest.h>

// Turns the outcome of a compile into text. Only std::runtime_error is caught, so an exception of
// an unrelated type escapes and fails the test instead of passing for a pattern error.
static std::string compile_error(const std::string & pattern) {
    try {
        tts_norm_compile(pattern);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "<ok>";
}

// Whole-text match from index 0: the matched prefix in code points, or -1.
static int64_t match_len(const std::string & pattern, const std::string & text, size_t start = 0) {
    // The text is decoded before matching because the start index and the returned end both count
    // code points, not bytes.
    const tts_norm_pattern p = tts_norm_compile(pattern);
    std::vector<uint32_t>  cps;
    std::vector<size_t>    offs;
    tts_norm_decode_utf8(text, cps, offs);
    const tts_norm_match m = tts_norm_match_at(p, cps, start);
    // Subtracts the start so the result is a length: "%bcat%b" on "a cat b" from index 2 ends at 5
    // and gives 3. An empty match gives 0, which stays distinct from the -1 of a failure.
    return m.matched ? (int64_t) (m.end - start) : -1;
}

// Segments rendered as "rule:text" joined by "|", with groups as "{g}" after the text.
static std::string segs(const std::vector<std::string> & patterns, const std::string & text) {
    std::vector<tts_norm_pattern> ps;
    // A pattern's place in this list becomes the rule number of its segments, so the order matters
    // both for priority and for the expected text.
    for (const auto & p : patterns) ps.push_back(tts_norm_compile(p));
    std::string r;
    for (const auto & s : tts_norm_segments(text, ps)) {
        if (!r.empty()) r += "|";
        // Rule -1 stands for text no pattern took. Segment ranges are byte offsets, unlike those
        // of a single match, so they can cut the original string directly.
        r += std::to_string(s.rule) + ":" + text.substr(s.start, s.end - s.start);
        for (const auto & g : s.groups) {
            // A group that took no part has a negative start and prints as "{-}". That keeps it
            // apart from a group that matched nothing, which prints as "{}", and avoids casting -1
            // to a huge offset.
            r += g.first < 0 ? std::string("{-}") : "{" + text.substr((size_t) g.first, (size_t) (g.second - g.first)) + "}";
        }
    }
    return r;
}

// Each row pins both the wording and the position. The position is where parsing stood when the
// problem became certain: "a{1001}" reports 5, the digit that takes the count past 1000, "a{3,2}"
// reports 6, after the closing brace, and "%" reports 1, the end of the pattern.
TEST(JinjaSpeechPatterns, CompileErrors) {
    const std::string P = "invalid TTS norm pattern: ";
    const std::vector<std::pair<std::string, std::string>> rows = {
        { "{2}", "nothing to repeat at position 0" },
        { "*a", "nothing to repeat at position 0" },
        { "a|+", "nothing to repeat at position 2" },
        { "a]", "unescaped ']', use '%]' at position 1" },
        { "}", "unescaped '}', use '%}' at position 0" },
        { "%", "dangling '%' at position 1" },
        { "ab%", "dangling '%' at position 3" },
        { "%q", "unknown escape '%q' at position 1" },
        { "%1", "unknown escape '%1' at position 1" },
        { "[%b]", "unknown escape '%b' at position 2" },
        { "(?", "unterminated group at position 2" },
        { "(?x)", "unknown group type at position 2" },
        { "x(?i)", "(?i) is only allowed at the start of the pattern at position 3" },
        { "(?<=ab)", "lookbehind must contain exactly one codepoint matcher at position 5" },
        { "(?<=(a))", "lookbehind must contain exactly one codepoint matcher at position 4" },
        { "(?<=%b)", "lookbehind must contain exactly one codepoint matcher at position 6" },
        { "(ab", "expected ')' to close group at position 3" },
        { "a)", "unbalanced ')' at position 1" },
        { "(a))", "unbalanced ')' at position 3" },
        { "^*", "zero-width assertion cannot be repeated at position 1" },
        { "%b+", "zero-width assertion cannot be repeated at position 2" },
        { "(?=a)?", "zero-width assertion cannot be repeated at position 5" },
        { "a{", "expected number in quantifier at position 2" },
        { "a{,3}", "expected number in quantifier at position 2" },
        { "a{1001}", "repetition count exceeds 1000 at position 5" },
        { "a{2,1001}", "repetition count exceeds 1000 at position 7" },
        { "a{2", "expected '}' to close quantifier at position 3" },
        { "a{3,2}", "quantifier max is smaller than min at position 6" },
        { "a**", "multiple quantifiers at position 2" },
        { "a+?", "multiple quantifiers at position 2" },
        { "a{2}{3}", "multiple quantifiers at position 4" },
        { "[]", "empty set at position 2" },
        { "[^]", "empty set at position 3" },
        { "[a-", "unterminated set at position 3" },
        { "[abc", "unterminated set at position 4" },
        { "[z-a]", "invalid range in set at position 4" },
        { "[a-%d]", "character class cannot be used in a range at position 5" },
        // positions count code points, not bytes
        { "\xC3\xA9\xC3\xA9)", "unbalanced ')' at position 2" },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(compile_error(r.first), P + r.second) << r.first;
    }
    // The length limit is inclusive and counted in bytes: 4096 compiles and 4097 does not. This
    // message carries no position.
    EXPECT_EQ(compile_error(std::string(4097, 'a')), "invalid TTS norm pattern: pattern is longer than 4096 bytes");
    EXPECT_EQ(compile_error(std::string(4096, 'a')), "<ok>");
    // Near misses that must compile. A '-' next to a class or at either edge of a set is a
    // literal, an empty pattern or alternative is allowed, and a lookbehind may hold a set, '.' or
    // an escape because each of them still matches exactly one code point.
    for (const char * ok : { "[%d-z]", "[-a]", "[a-]", "%%%.%(%[%]%}%|%-%^%$", "(?:a|)", "a{0}", "a{2,}", "", "|",
                             "(?<!%d)x", "(?<=[ab])x", "(?<=.)x", "(?<=%.)x" }) {
        EXPECT_EQ(compile_error(ok), "<ok>") << ok;
    }
}

// Repeats and groups never give back what they took. "a*a" fails on "aaa" because the star
// consumes all three letters, and "(a|ab)c" fails on "abc" because the first alternative that
// matches is final. Putting the longer alternative first, "(ab|a)c", makes it match. Pattern
// authors rely on this order, so a backtracking matcher would change results.
TEST(JinjaSpeechPatterns, MatchTable) {
    struct row {
        const char * pattern;
        const char * text;
        int64_t      len; // -1: no match
    };
    // Lengths count code points, so two Han characters give 2 although they take six bytes. In
    // "[%d-z]+" the '-' is a plain member of the set, so "1-z2a" matches up to the 'a' and gives
    // 4.
    const std::vector<row> rows = {
        { "(?i)abc", "ABC", 3 },
        { "(?i)abc", "aBc", 3 },
        { "(?i)[a-c]", "B", 1 },
        { "(?i)[^a-c]", "B", -1 },
        { "abc", "ABC", -1 },
        { "a*a", "aaa", -1 },
        { "(a|ab)c", "abc", -1 },
        { "(ab|a)c", "abc", 3 },
        { "a{2,3}", "aaaa", 3 },
        { "a{2}", "a", -1 },
        { "a?b", "b", 1 },
        { "%d+", "12a", 2 },
        { "%D+", "ab1", 2 },
        { "[%d-z]+", "1-z2a", 4 },
        { "[^%d]", "x", 1 },
        { "[^%d]", "5", -1 },
        { "[%S]", " ", -1 },
        { "%s", "\xE3\x80\x80", 1 },         // ideographic space
        { "%h%h", "\xE4\xB8\xAD\xE6\x96\x87", 2 },
        { "%a+", "\xE4\xB8\xAD\xC3\xA9x", 3 }, // Han and Latin letters are letters
        { "%a", "\xD9\xA3", 1 },               // an Arabic-Indic digit is a letter, not %d
        { "%d", "\xD9\xA3", -1 },
        { "%p", "\xE2\x80\x94", 1 },           // em dash
        { "%p", "\xF0\x9F\x98\x80", 1 },       // emoji
        { "%c", "\xE2\x80\x8B", 1 },           // zero-width space
        { "%u%l", "Ab", 2 },
        { "%w+", "a1_", 2 },
        { ".", "\n", 1 },
        { "^a", "a", 1 },
        { "a$", "ab", -1 },
        { "a$", "a", 1 },
        { "(?=ab)a", "ab", 1 },
        { "(?!ab)a", "ab", -1 },
        { "", "abc", 0 },
        { "(a*)*b", "aab", 3 },
        { "((a|b)*)*c", "ababc", 5 },
        { "%.%(", ".(", 2 },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(match_len(r.pattern, r.text), r.len) << r.pattern << " on " << r.text;
    }
    // word boundaries and lookbehind depend on the code point before the start
    EXPECT_EQ(match_len("%bcat%b", "cat"), 3);
    // The match starts at index 3 of "concat", but the boundary test looks at the 'n' before it
    // and fails. A matcher given only the remaining text would wrongly accept this.
    EXPECT_EQ(match_len("%bcat%b", "concat", 3), -1);
    EXPECT_EQ(match_len("%bcat%b", "a cat b", 2), 3);
    EXPECT_EQ(match_len("(?<=%d)x", "1x", 1), 1);
    EXPECT_EQ(match_len("(?<=%d)x", "ax", 1), -1);
    // Nothing precedes index 0, so a positive lookbehind fails there and the negative one in the
    // next check succeeds.
    EXPECT_EQ(match_len("(?<=%d)x", "x", 0), -1);
    EXPECT_EQ(match_len("(?<!%d)x", "x", 0), 1);
    // '^' means the start of the text, not the index at which the attempt begins.
    EXPECT_EQ(match_len("^x", "ax", 1), -1);
}

// Captures are half-open code point ranges in the order of the opening brackets. In "10-20" the
// first group is 0 to 2 and the second 3 to 5, and the optional third group is still counted but
// reads -1, -1.
TEST(JinjaSpeechPatterns, Captures) {
    const tts_norm_pattern p = tts_norm_compile("(%d+)-(%d+)(x)?");
    EXPECT_EQ(p.group_count, 3u);
    std::vector<uint32_t> cps;
    std::vector<size_t>   offs;
    tts_norm_decode_utf8("10-20", cps, offs);
    const tts_norm_match m = tts_norm_match_at(p, cps, 0);
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.captures[0], std::make_pair((int64_t) 0, (int64_t) 2));
    EXPECT_EQ(m.captures[1], std::make_pair((int64_t) 3, (int64_t) 5));
    EXPECT_EQ(m.captures[2], std::make_pair((int64_t) -1, (int64_t) -1));

    // The group inside the lookahead is counted, yet what it captured is dropped once the
    // lookahead ends.
    const tts_norm_pattern la = tts_norm_compile("(?=(x))x");
    // Decoding reuses the vectors and must replace their contents. If it appended, index 0 would
    // still be the '1' of "10-20" and the match would fail.
    tts_norm_decode_utf8("x", cps, offs);
    const tts_norm_match m2 = tts_norm_match_at(la, cps, 0);
    ASSERT_TRUE(m2.matched);
    EXPECT_EQ(m2.captures[0], std::make_pair((int64_t) -1, (int64_t) -1));

    // a failed alternative leaves no captures behind
    const tts_norm_pattern alt = tts_norm_compile("(a)(b)c|(a)");
    // On "abd" the first alternative captures 'a' and 'b' before failing on 'd'. Both captures
    // must be undone before the second alternative sets group 3 to 0 to 1.
    tts_norm_decode_utf8("abd", cps, offs);
    const tts_norm_match m3 = tts_norm_match_at(alt, cps, 0);
    ASSERT_TRUE(m3.matched);
    EXPECT_EQ(m3.captures[0].first, -1);
    EXPECT_EQ(m3.captures[1].first, -1);
    EXPECT_EQ(m3.captures[2], std::make_pair((int64_t) 0, (int64_t) 1));
}

// Segments cover the text from start to end in order. Adjacent unmatched text is joined into one
// -1 segment, while adjacent matches stay separate even under the same rule, as in "abba".
TEST(JinjaSpeechPatterns, SegmentTable) {
    EXPECT_EQ(segs({ "%d+" }, "ab12c34"), "-1:ab|0:12|-1:c|0:34");
    EXPECT_EQ(segs({ "%d+" }, ""), "");
    EXPECT_EQ(segs({}, "abc"), "-1:abc");
    // An empty match does not count as a segment. Otherwise this pattern, and "x*" below, would
    // split "abc" without moving forward.
    EXPECT_EQ(segs({ "" }, "abc"), "-1:abc");
    EXPECT_EQ(segs({ "x*" }, "abc"), "-1:abc");
    EXPECT_EQ(segs({ "a", "b" }, "abba"), "0:a|1:b|1:b|0:a");
    // At index 0 "ab" fails against "aa", so the second rule takes one 'a'. At index 1 the first
    // rule gets its turn again and wins.
    EXPECT_EQ(segs({ "ab", "a" }, "aab"), "1:a|0:ab");
    EXPECT_EQ(segs({ "(%d+)-(%d+)" }, "from 10-20 ok"), "-1:from |0:10-20{10}{20}|-1: ok");
    // byte offsets over UTF-8 text; groups report byte ranges too
    EXPECT_EQ(segs({ "(%h+)" }, "x\xE4\xB8\xAD\xE6\x96\x87y"), "-1:x|0:\xE4\xB8\xAD\xE6\x96\x87{\xE4\xB8\xAD\xE6\x96\x87}|-1:y");
    // a stray byte is one U+FFFD code point matched by '.', copied as the original byte
    EXPECT_EQ(segs({ "a.b" }, "a\xFF" "b!"), "0:a\xFF" "b|-1:!");
    // The "cat" inside "concat" has no word boundary before it, so it stays in the unmatched run
    // between the two whole words.
    EXPECT_EQ(segs({ "%bcat%b" }, "cat concat cat"), "0:cat|-1: concat |0:cat");
}

// The offset list has one entry more than the code points, ending with the byte length. Code point
// i therefore covers bytes offs[i] to offs[i + 1], with no special case for the last one: the
// emoji at index 3 spans 6 to 10. The invalid 0xFF and the cut-off 0xC3 each become one U+FFFD of
// one byte.
TEST(JinjaSpeechPatterns, DecodeOffsets) {
    std::vector<uint32_t> cps;
    std::vector<size_t>   offs;
    tts_norm_decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xC3", cps, offs);
    EXPECT_EQ(cps, (std::vector<uint32_t>{ 'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD }));
    EXPECT_EQ(offs, (std::vector<size_t>{ 0, 1, 3, 6, 10, 11, 12 }));
    // A broken sequence consumes only one byte at a time, so 0xE2 and 0x82 are replaced separately
    // and the 'a' after them survives.
    tts_norm_decode_utf8("\xE2\x82" "a", cps, offs); // missing continuation byte
    EXPECT_EQ(cps, (std::vector<uint32_t>{ 0xFFFD, 0xFFFD, 'a' }));
}

// These inputs threaten endless loops, exponential retries or deep recursion. Finishing is as much
// the point as the values checked.
TEST(JinjaSpeechPatterns, PathologicalPatternsFinish) {
    const std::string text(10000, 'a');
    // nested stars on a long text, and a failing tail that makes every index try again
    const auto s0 = tts_norm_segments(text, { tts_norm_compile("((a*)*)*") });
    ASSERT_EQ(s0.size(), 1u);
    EXPECT_EQ(s0[0].rule, 0);
    EXPECT_EQ(s0[0].end, text.size());
    // There is no 'b' in the text, so the attempt fails at every index and all 10000 letters end
    // up in one unmatched segment.
    const auto s = tts_norm_segments(text, { tts_norm_compile("(a*)*(a+)*b") });
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].rule, -1);

    // a 4096-byte pattern of nested groups, and one of plain literals
    std::string nested = std::string(2047, '(') + "a" + std::string(2047, ')');
    // 2047 opening brackets, one letter and 2047 closing brackets make 4095 bytes, so this 'b'
    // brings the pattern to exactly the allowed 4096.
    nested += "b";
    ASSERT_EQ(nested.size(), 4096u);
    const tts_norm_pattern np = tts_norm_compile(nested);
    EXPECT_EQ(np.group_count, 2047u);
    // The pattern amounts to "ab" with 2047 nested groups. The first 2000 letters are each
    // followed by another 'a' and fail, then the match starts at index 2000 and must report every
    // group.
    const auto s2 = tts_norm_segments(std::string(2000, 'a') + "ab", { np });
    ASSERT_EQ(s2.size(), 2u);
    EXPECT_EQ(s2[1].rule, 0);
    EXPECT_EQ(s2[1].groups.size(), 2047u);

    const tts_norm_pattern lit = tts_norm_compile(std::string(4096, 'a'));
    EXPECT_EQ(tts_norm_segments(text, { lit }).size(), 3u); // 4096 + 4096 + 1808
}
