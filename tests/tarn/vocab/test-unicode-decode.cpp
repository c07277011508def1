// UTF-8 decoding of the model library and the byte-level symbols of byte-level vocabularies.
#include "unicode-utf8.h"
#include "vocab/unicode.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Decoding comes in two forms: the whole-text form puts U+FFFD in place of what it cannot decode,
// while the single-step form throws and leaves the offset alone. This table shows that a failure
// consumes one byte: E2 82 41 gives two replacements and then 0x41. Surrogates are accepted, so ED
// A0 80 is 0xD800, but F4 90 80 80 would be 0x110000 and is refused. The later tests cover
// sequence lengths and the one-to-one mapping between bytes and the symbols of byte-level
// vocabularies.
TEST(UnicodeUtf8, WholeTextDecoding) {
    struct row {
        const char * name;
        std::string bytes;
        std::vector<uint32_t> cpts;
    };
    const uint32_t R = 0xFFFD;
    const row rows[] = {
        {"empty", "", {}},
        {"ascii", "A", {0x41}},
        {"two-byte", "\xC3\xA9", {0xE9}},
        {"mixed", "a\xF0\x9F\x98\x80z", {0x61, 0x1F600, 0x7A}},
        {"over-long zero", "\xC0\x80", {R, R}},
        {"truncated at end", "\xE2\x82", {R, R}},
        {"truncated then ascii",
         "\xE2\x82"
         "A",
         {R, R, 0x41}},
        {"surrogate", "\xED\xA0\x80", {0xD800}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"lone F8", "\xF8", {R}},
        {"lone continuation", "\x80", {R}},
        {"over-long three-byte", "\xE0\x80\xAF", {R, R, R}},
        {"largest", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
    };
    for (const row & r : rows) {
        EXPECT_EQ(unicode_utf8_to_cpts(r.bytes), r.cpts) << r.name;
    }
}

TEST(UnicodeUtf8, SingleStepErrorsLeaveOffset) {
    struct row {
        std::string bytes;
        const char * message;
    };
    // Leads F8 and FF get a message of their own; the other rows, including a lone continuation
    // byte and over-long forms, share one.
    const row rows[] = {
        {"\x80", "invalid character"},
        {"\xC0\x80", "invalid character"},
        {"\xC3", "invalid character"},
        {"\xE2\x82", "invalid character"},
        {"\xE0\x80\xAF", "invalid character"},
        {"\xF4\x90\x80\x80", "invalid character"},
        {"\xF0\x8F\xBF\xBF", "invalid character"},
        {"\xF0\x9F\x98", "invalid character"},
        {"\xF8", "failed to convert utf8 to codepoint"},
        {"\xFF\x80\x80\x80", "failed to convert utf8 to codepoint"},
    };
    for (const row & r : rows) {
        size_t offset = 0;
        try {
            unicode_utf8_decode_one(r.bytes, offset);
            ADD_FAILURE() << "no error for " << testing::PrintToString(r.bytes);
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), r.message) << testing::PrintToString(r.bytes);
        }
        // The offset must not move on an error, so that the caller can decide how far to skip.
        EXPECT_EQ(offset, 0u);
    }
}

TEST(UnicodeUtf8, EveryCodePointRoundTrips) {
    // The range includes the surrogates 0xD800 to 0xDFFF, which encoder and decoder both accept.
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        const std::string text = utf8_append_codepoint(c);
        size_t offset = 0;
        const uint32_t back = unicode_utf8_decode_one(text, offset);
        // Comparing the offset with the size shows that the whole sequence was consumed. The macro
        // runs only on a mismatch, which spares over a million separate checks.
        if (back != c || offset != text.size()) {
            FAIL() << std::hex << c << " decodes to " << back;
        }
    }
    // One long text of every code point decodes as a whole too.
    std::string all;
    std::vector<uint32_t> cpts;
    // A step of 7 still reaches sequences of all four lengths.
    for (uint32_t c = 0; c <= 0x10FFFF; c += 7) {
        all += utf8_append_codepoint(c);
        cpts.push_back(c);
    }
    EXPECT_EQ(unicode_utf8_to_cpts(all), cpts);
}

TEST(UnicodeUtf8, SequenceLength) {
    for (int b = 0; b < 256; ++b) {
        // The length follows from the first byte alone and does not mean that a valid sequence is
        // there: continuation bytes give 1, and F8 to FF give 4 although they do not decode.
        // Callers still have to check the bytes that follow.
        const size_t expected = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        EXPECT_EQ(unicode_utf8_seq_len((uint8_t) b), expected) << b;
    }
    EXPECT_EQ(unicode_utf8_seq_len(0x80), 1u);
    EXPECT_EQ(unicode_utf8_seq_len(0xF8), 4u);
    EXPECT_EQ(unicode_utf8_seq_len(0xFF), 4u);
}

TEST(UnicodeByteSymbols, EveryByteRoundTrips) {
    std::set<std::string> seen;
    for (int b = 0; b < 256; ++b) {
        const std::string sym = unicode_byte_symbol((uint8_t) b);
        std::vector<uint32_t> cpts = unicode_utf8_to_cpts(sym);
        ASSERT_EQ(cpts.size(), 1u) << b;
        EXPECT_EQ(unicode_cpt_to_byte(cpts[0]), b);
        // The symbols above 0xFF run from 0x100 to 0x143, one for each of the 68 bytes that do not
        // stand for themselves.
        EXPECT_LE(cpts[0], 0x143u);
        seen.insert(sym);
    }
    // 256 different symbols mean that no two bytes share one, so the mapping can be reversed.
    EXPECT_EQ(seen.size(), 256u);
}

TEST(UnicodeByteSymbols, Rows) {
    // Printable bytes stand for themselves, and the others are numbered from 0x100 in byte order.
    // Bytes 0x00 to 0x20 take 0x100 to 0x120, so 0x7F is next with 0x121, 0x80 to 0xA0 take 0x122
    // to 0x142, and 0xAD comes last with 0x143.
    const std::pair<uint8_t, uint32_t> rows[] = {
        {0x20, 0x0120}, {0x0A, 0x010A}, {0x7F, 0x0121}, {0xAD, 0x0143}, {0x41, 0x0041},
        {0x00, 0x0100}, {0x21, 0x0021}, {0xA0, 0x0142}, {0xA1, 0x00A1}, {0xFF, 0x00FF},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(unicode_byte_symbol(r.first), utf8_append_codepoint(r.second)) << (int) r.first;
        EXPECT_EQ(unicode_cpt_to_byte(r.second), r.first) << std::hex << r.second;
    }
}

TEST(UnicodeByteSymbols, NonSymbolsThrow) {
    // 0x00, 0x20 and 0xAD are refused as code points because those bytes are written as 0x100,
    // 0x120 and 0x143. 0x144 is the first value past the last symbol.
    for (uint32_t c : {0x0020u, 0x00ADu, 0x0144u, 0x0000u, 0x10FFFFu, 0xFFFFFFFFu}) {
        try {
            unicode_cpt_to_byte(c);
            ADD_FAILURE() << std::hex << c;
        } catch (const std::out_of_range & e) {
            EXPECT_STREQ(e.what(), "unicode_cpt_to_byte: not a byte token code point");
        }
    }
}

}   // namespace
