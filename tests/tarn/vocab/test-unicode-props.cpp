// Property words, lower-casing, CJK ideographs and NFD leads of single code points.
#include "vocab/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(UnicodeProps, Words) {
    // Whole property words: group | whitespace 0x100 | lowercase 0x200 | uppercase 0x400 | nfd 0x800.
    const std::pair<uint32_t, uint16_t> rows[] = {
        {0x0000, 0x0880},                                         // control, and the sentinel's lead
        {0x0020, 0x0108},                                         // separator, whitespace
        {0x0030, 0x0002}, {0x002C, 0x0020},   {0x0041, 0x0C04},   // letter, mapped to by 'a', lead of U+00C0
        {0x0061, 0x0A04},                                         // letter, mapped to by 'A', lead of U+00E0
        {0x0069, 0x0A04},                                         // mapped to from U+0049 and U+0130
        {0x0085, 0x0180},                                         // control and whitespace
        {0x00A0, 0x0108}, {0x3000, 0x0108},   {0x00AD, 0x0080},   {0x200B, 0x0080},     {0x2060, 0x0080},
        {0xFEFF, 0x0080}, {0x180E, 0x0080},   {0xD800, 0x0080},   {0xE000, 0x0080},     {0x13439, 0x0080},
        {0x00DF, 0x0204},   // mapped to from U+1E9E only
        {0x01C5, 0x0004},   // titlecase: a source in both maps, a target of neither
        {0x1F88, 0x0404},   // mapped to from U+1F80
        {0x0308, 0x0810},   // mark, lead of U+0344
        {0x0345, 0x0010},   // mark with an upper-case pair: no case bit on the source side
        {0x0399, 0x0C04}, {0x2160, 0x0402},   {0x2170, 0x0202},   {0x24B6, 0x0440},     {0x24D0, 0x0240},
        {0x1100, 0x0804},   // lead of a Hangul run
        {0x4E00, 0x0004}, {0x2EBF0, 0x0004},  {0x2FFC, 0x0040},   {0x31EF, 0x0040},     {0x1F600, 0x0040},
        {0x0378, 0x0001}, {0x0897, 0x0001},   {0x1C89, 0x0001},   {0xFDD0, 0x0001},     {0xFFFE, 0x0001},
        {0xFFFF, 0x0001}, {0x10FFFF, 0x0001}, {0x110000, 0x0001}, {0xFFFFFFFF, 0x0001},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(unicode_cpt_props_of(r.first).bits, r.second) << std::hex << r.first;
    }
}

TEST(UnicodeProps, EveryWordHasOneGroupAndNoHighBits) {
    for (uint32_t c = 0; c < 0x110000; ++c) {
        const uint16_t bits = unicode_cpt_props_of(c).bits;
        const uint16_t group = bits & 0xFF;
        if (group == 0 || (group & (group - 1)) != 0 || (bits & 0xF000) != 0) {
            FAIL() << std::hex << c << ": " << bits;
        }
    }
}

TEST(UnicodeProps, Predicates) {
    const unicode_cpt_props p = unicode_cpt_props_of(0x0041);
    EXPECT_TRUE(p.is_letter());
    EXPECT_TRUE(p.is_uppercase());
    EXPECT_TRUE(p.is_nfd());
    EXPECT_FALSE(p.is_lowercase());
    EXPECT_FALSE(p.is_whitespace());
    EXPECT_EQ(p.category(), unicode_cpt_props::LETTER);
    EXPECT_TRUE(unicode_cpt_props_of(0x0085).is_control());
    EXPECT_TRUE(unicode_cpt_props_of(0x0085).is_whitespace());
    EXPECT_TRUE(unicode_cpt_props_of(0x0301).is_mark());
    EXPECT_TRUE(unicode_cpt_props_of(0x0021).is_punctuation());
    EXPECT_TRUE(unicode_cpt_props_of(0x002B).is_symbol());
    EXPECT_TRUE(unicode_cpt_props_of(0x0035).is_number());
    EXPECT_TRUE(unicode_cpt_props_of(0x2028).is_separator());
    EXPECT_TRUE(unicode_cpt_props_of(0x110000).is_undefined());
}

TEST(UnicodeProps, ToLower) {
    const std::pair<uint32_t, uint32_t> rows[] = {
        {0x0041, 0x0061},   {0x0061, 0x0061},     {0x0130, 0x0069},         {0x212A, 0x006B},
        {0x1E9E, 0x00DF},   {0x01C5, 0x01C6},     {0x2160, 0x2170},         {0x24B6, 0x24D0},
        {0x1E921, 0x1E943}, {0x03A3, 0x03C3},     {0x1C89, 0x1C89},   // 16.0: no pair yet
        {0x0000, 0x0000},   {0x10FFFF, 0x10FFFF}, {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(unicode_cpt_to_lower(r.first), r.second) << std::hex << r.first;
    }
}

TEST(UnicodeProps, CjkIdeographBounds) {
    const std::pair<uint32_t, uint32_t> blocks[] = {
        {0x4E00, 0x9FFF},   {0x3400, 0x4DBF},   {0x20000, 0x2A6DF}, {0x2A700, 0x2B73F}, {0x2B740, 0x2B81F},
        {0x2B820, 0x2CEAF}, {0x2CEB0, 0x2EBEF}, {0xF900, 0xFAFF},   {0x2F800, 0x2FA1F},
    };
    for (const auto & b : blocks) {
        EXPECT_TRUE(unicode_cpt_is_cjk_ideograph(b.first)) << std::hex << b.first;
        EXPECT_TRUE(unicode_cpt_is_cjk_ideograph(b.second)) << std::hex << b.second;
    }
    for (uint32_t c : {0x3000u, 0x33FFu, 0x4DC0u, 0xA000u, 0xF8FFu, 0xFB00u, 0x2EBF0u, 0x2A6E0u, 0x2F7FFu, 0x2FA20u}) {
        EXPECT_FALSE(unicode_cpt_is_cjk_ideograph(c)) << std::hex << c;
    }
}

TEST(UnicodeProps, NfdLeads) {
    const std::vector<uint32_t> in = {0x00C5, 0x0041, 0x212B, 0x0344, 0x00C7,  0x1F85,  0xAC00, 0xAE4B,
                                      0xAE4C, 0xD7A3, 0x0000, 0x00BF, 0x2FA1D, 0x105C9, 0x16D68};
    const std::vector<uint32_t> out = {0x0041, 0x0041, 0x0041, 0x0308, 0x0043,  0x03B1,  0x1100, 0x1100,
                                       0x1101, 0x1112, 0x0000, 0x00BF, 0x2A600, 0x105C9, 0x16D68};
    EXPECT_EQ(unicode_cpts_nfd_lead(in), out);
    EXPECT_TRUE(unicode_cpts_nfd_lead({}).empty());
}

}   // namespace
