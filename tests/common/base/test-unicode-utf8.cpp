// Tolerant UTF-8 decoding of one character and encoding of one code point.
#include "unicode-utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Checks decoding of one UTF-8 character at a byte offset and encoding of one code point, first by
// tables and then by a round trip up to 0x10FFFF. A table row gives the input and the three result
// fields to expect. The decoder is the looser side: it takes overlong forms, surrogates and values
// past 0x10FFFF, while the encoder writes surrogates but throws above 0x10FFFF.
struct decode_case {
    const char * name;
    std::string text;
    size_t pos;
    utf8_decode_status status;
    uint32_t codepoint;
    size_t length;
};

using S = utf8_decode_status;

TEST(Utf8Decode, Table) {
    const decode_case cases[] = {
        {"ascii", "A", 0, S::ok, 0x41, 1},
        {"nul", std::string(1, '\0'), 0, S::ok, 0, 1},
        {"at end", "abc", 3, S::incomplete, 0, 0},
        {"past end", "abc", 7, S::incomplete, 0, 0},
        {"empty", "", 0, S::incomplete, 0, 0},
        {"two bytes", "\xC3\xA9", 0, S::ok, 0xE9, 2},
        {"three bytes", "\xE2\x82\xAC", 0, S::ok, 0x20AC, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0, S::ok, 0x1F600, 4},
        {"cut after two of three", "\xE2\x82", 0, S::incomplete, 0, 2},
        {"cut after lead", "\xF0", 0, S::incomplete, 0, 1},
        {"cut after three of four", "\xF0\x9F\x98", 0, S::incomplete, 0, 3},
        {"bad second byte", "\xE2\x41", 0, S::invalid, 0, 1},
        {"bad third byte", "\xE2\x82\x41", 0, S::invalid, 0, 2},
        {"lone continuation", "\x80", 0, S::invalid, 0, 1},
        {"continuation BF", "\xBF", 0, S::invalid, 0, 1},
        {"lead F8", "\xF8\x80\x80\x80", 0, S::invalid, 0, 1},
        {"lead FF", "\xFF", 0, S::invalid, 0, 1},
        {"overlong nul", "\xC0\x80", 0, S::ok, 0, 2},
        {"surrogate", "\xED\xA0\x80", 0, S::ok, 0xD800, 3},
        {"beyond unicode", "\xF7\xBF\xBF\xBF", 0, S::ok, 0x1FFFFF, 4},
        {"at an offset", "ab\xC3\xA9", 2, S::ok, 0xE9, 2},
        // a view that ends inside the sequence: bytes beyond it are never looked at
        {"view ends early", std::string("\xE2\x82\xAC", 2), 0, S::incomplete, 0, 2},
    };
    // On failure the code point is 0 and the length counts the bytes accepted so far, or 1 for a
    // bad lead. E2 82 41 gives invalid with 2, since 41 is no continuation byte; E2 82 alone gives
    // incomplete with 2.
    for (const auto & c : cases) {
        const utf8_decode_result r = utf8_decode_at(c.text, c.pos);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.codepoint, c.codepoint) << c.name;
        EXPECT_EQ(r.length, c.length) << c.name;
    }
}

TEST(Utf8Encode, Table) {
    // The values sit on both sides of each length change. For 0x80 the lead is C0 | (0x80 >> 6) =
    // C2 and the rest is 80 | 0 = 80.
    EXPECT_EQ(utf8_append_codepoint(0x41), "A");
    EXPECT_EQ(utf8_append_codepoint(0x7F), "\x7F");
    EXPECT_EQ(utf8_append_codepoint(0x80), "\xC2\x80");
    EXPECT_EQ(utf8_append_codepoint(0x7FF), "\xDF\xBF");
    EXPECT_EQ(utf8_append_codepoint(0x800), "\xE0\xA0\x80");
    EXPECT_EQ(utf8_append_codepoint(0xD800), "\xED\xA0\x80");
    EXPECT_EQ(utf8_append_codepoint(0xFFFF), "\xEF\xBF\xBF");
    EXPECT_EQ(utf8_append_codepoint(0x10000), "\xF0\x90\x80\x80");
    EXPECT_EQ(utf8_append_codepoint(0x10FFFF), "\xF4\x8F\xBF\xBF");
    // The expected string needs an explicit length, because a "\0" literal would compare as an
    // empty string.
    EXPECT_EQ(utf8_append_codepoint(0), std::string(1, '\0'));
}

TEST(Utf8Encode, AboveUnicodeThrows) {
    // 0x1FFFFF is what the decoder returns for F7 BF BF BF, so a decoded value cannot always be
    // encoded again.
    for (uint32_t cp : {0x110000u, 0x1FFFFFu, 0xFFFFFFFFu}) {
        try {
            utf8_append_codepoint(cp);
            FAIL() << "no error for " << cp;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "invalid codepoint");
        }
    }
}

TEST(Utf8, RoundTripEveryCodePoint) {
    size_t failures = 0;
    // Surrogates are part of the range, so this also relies on both sides accepting them.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string s = utf8_append_codepoint(cp);
        const utf8_decode_result r = utf8_decode_at(s, 0);
        const size_t expected_len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (r.status != S::ok || r.codepoint != cp || r.length != s.size() || s.size() != expected_len) {
            // Reports the first four bad code points but counts them all, so a broken encoder does
            // not flood the output.
            if (++failures < 5) {
                ADD_FAILURE() << "code point " << cp;
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(Utf8Decode, PointerAndLengthForm) {
    const char text[] = "\xC3\xA9xyz";
    EXPECT_EQ(utf8_decode_at(text, 2, 0).codepoint, 0xE9u);
    // The length bounds the read, not the array: C3 is followed by A9 in memory, yet one byte is
    // incomplete.
    EXPECT_EQ(utf8_decode_at(text, 1, 0).status, S::incomplete);
    EXPECT_EQ(utf8_decode_at(nullptr, 5, 0).status, S::incomplete);
}

}   // namespace
