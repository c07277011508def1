// The Unicode tables and NFC judged against ICU (Unicode 15.0), which only this test links.
// Every code point assigned in 15.0 must agree, except for the changes that 15.1 made.
#include "vocab/unicode-data.h"
#include "vocab/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uversion.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Judges the project's tables and its NFC by asking ICU the same questions. One test walks the
// code space from 0 to 0x10FFFF and compares group, lower case, upper case and white space
// wherever ICU has the code point assigned. The NFC tests give the same input to
// unicode_cpts_to_nfc and to ICU's normalizer, taking it from pools that are sorted by ICU's own
// properties. The helpers bring ICU's answers and the raw tables into one shape, so that plain
// equality can decide. A mismatch counts as an error in the tables only while ICU carries the data
// of Unicode 15.0, which the first test pins down.
bool icu_assigned(uint32_t c) { return u_charType((UChar32) c) != U_UNASSIGNED; }

// Folds ICU's general categories into the group bits that category() returns, one bit per result.
// U+0041 is an uppercase letter and gives 0x0004; U+0024 is a currency symbol and gives 0x0040.
uint16_t icu_group(uint32_t c) {
    switch (u_charType((UChar32) c)) {
        case U_UNASSIGNED: return 0x0001;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return 0x0002;
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER: return 0x0004;
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return 0x0008;
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK: return 0x0010;
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION: return 0x0020;
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL: return 0x0040;
        default: return 0x0080;   // control, format, surrogate, private use
    }
}

uint32_t table_upper(uint32_t c) {
    // The binary search needs the map sorted by from.
    auto it = std::lower_bound(unicode_uppercase_map.begin(), unicode_uppercase_map.end(), c,
                               [](const unicode_case_pair & p, uint32_t v) { return p.from < v; });
    // The test against end() has to come before the dereference. A code point without a pair comes
    // back unchanged, as it does from u_toupper, so U+00DF gives U+00DF on both sides.
    return it != unicode_uppercase_map.end() && it->from == c ? it->to : c;
}

bool table_white(uint32_t c) { return unicode_whitespace_set.count(c) != 0; }

// The characters that Unicode 15.1 added to 15.0.
bool added_in_15_1(uint32_t c) { return (c >= 0x2EBF0 && c <= 0x2EE5D) || (c >= 0x2FFC && c <= 0x2FFF) || c == 0x31EF; }

TEST(UnicodeIcuOracle, IcuIsUnicode15) {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    EXPECT_EQ(v[0], 15);
    EXPECT_EQ(v[1], 0);
}

TEST(UnicodeIcuOracle, CategoriesCaseAndWhitespace) {
    size_t checked = 0;
    for (uint32_t c = 0; c < 0x110000; ++c) {
        const unicode_cpt_props p = unicode_cpt_props_of(c);
        // Properties of unassigned code points are not compared, and the continue below also keeps
        // them out of checked.
        if (!icu_assigned(c)) {
            // Whatever 15.0 left unassigned is still unassigned here, but for the 15.1 additions.
            if (added_in_15_1(c)) {
                EXPECT_FALSE(p.is_undefined()) << std::hex << c;
            } else if (!p.is_undefined()) {
                ADD_FAILURE() << std::hex << c << " is assigned here but not in Unicode 15.0";
            }
            continue;
        }
        checked += 1;
        if (p.category() != icu_group(c)) {
            ADD_FAILURE() << std::hex << c << ": group " << p.category() << ", ICU " << icu_group(c);
        }
        if (unicode_cpt_to_lower(c) != (uint32_t) u_tolower((UChar32) c)) {
            ADD_FAILURE() << std::hex << c << ": lower " << unicode_cpt_to_lower(c) << ", ICU " << u_tolower(c);
        }
        if (table_upper(c) != (uint32_t) u_toupper((UChar32) c)) {
            ADD_FAILURE() << std::hex << c << ": upper " << table_upper(c) << ", ICU " << u_toupper(c);
        }
        if (table_white(c) != (bool) u_hasBinaryProperty((UChar32) c, UCHAR_WHITE_SPACE)) {
            ADD_FAILURE() << std::hex << c << ": White_Space differs";
        }
        // The whitespace bit in the property word and the set are separate sources. The check
        // above ties the set to ICU, this one ties the bit to the set.
        if (p.is_whitespace() != table_white(c)) {
            ADD_FAILURE() << std::hex << c << ": whitespace bit differs from the set";
        }
    }
    // Guards against an empty pass: if ICU reported few code points as assigned, the loop would
    // skip nearly everything and still find no mismatch.
    EXPECT_GT(checked, 280000u);   // Unicode 15.0 assigns 289,460 code points (planes 15/16 PUA included)
}

// ---- NFC ----

std::vector<uint32_t> icu_nfc(const std::vector<uint32_t> & in) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 * nfc = icu::Normalizer2::getNFCInstance(status);
    EXPECT_TRUE(U_SUCCESS(status));
    icu::UnicodeString src = icu::UnicodeString::fromUTF32((const UChar32 *) in.data(), (int32_t) in.size());
    icu::UnicodeString dst = nfc->normalize(src, status);
    EXPECT_TRUE(U_SUCCESS(status));
    // ICU strings are UTF-16, so the buffer is sized by code points, not by length(): U+1D15E
    // takes two units but one element here.
    std::vector<uint32_t> out((size_t) dst.countChar32());
    UErrorCode status2 = U_ZERO_ERROR;
    dst.toUTF32((UChar32 *) out.data(), (int32_t) out.size(), status2);
    return out;
}

// Pools of 15.0-assigned code points that exercise normalization.
struct nfc_pools {
    // The pools are disjoint, because each code point goes to the first branch that fits it.
    std::vector<uint32_t> marks, jamo, syllables, decomposable, starters;

    nfc_pools() {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2 * nfd = icu::Normalizer2::getNFDInstance(status);
        for (uint32_t c = 0; c < 0x110000; ++c) {
            // Surrogates are left out because the strings pass through UTF-16 in icu_nfc, where
            // they cannot stand as characters of their own.
            if (!icu_assigned(c) || (c >= 0xD800 && c <= 0xDFFF)) {
                continue;
            }
            icu::UnicodeString d;
            // Syllables have canonical decompositions too. Without a branch of their own, 11,172
            // of them would swamp the roughly two thousand other characters in decomposable.
            if (c >= 0xAC00 && c <= 0xD7A3) {
                syllables.push_back(c);
            } else if (c >= 0x1100 && c <= 0x11FF) {
                // This must follow the syllable branch but precede the rest, or plain jamo would
                // end up among the starters.
                jamo.push_back(c);
            } else if (u_getCombiningClass((UChar32) c) != 0) {
                // Tested before the decomposition, so U+0344, a mark that decomposes, lands here
                // and not in decomposable.
                marks.push_back(c);
            } else if (nfd->getDecomposition((UChar32) c, d)) {
                decomposable.push_back(c);
            } else if (c < 0x3000 || (c >= 0x11000 && c < 0x12000) || (c >= 0x1D100 && c < 0x1D200)) {
                starters.push_back(c);   // scripts with combining sequences, plus ASCII and Latin
            }
        }
    }
};

TEST(UnicodeIcuOracle, NfcOfRandomStrings) {
    const nfc_pools pools;
    // pick takes a remainder by the pool's size, so an empty pool has to end the test before the
    // first draw.
    ASSERT_FALSE(pools.marks.empty());
    ASSERT_FALSE(pools.decomposable.empty());
    // The fixed seed and the plain remainder in pick give the same strings on each run with the
    // same pools, so a reported string number can be found again.
    std::mt19937 rng(20240515);
    auto pick = [&](const std::vector<uint32_t> & v) { return v[rng() % v.size()]; };
    size_t failures = 0, changed = 0;
    for (int n = 0; n < 100000 && failures < 10; ++n) {
        std::vector<uint32_t> s(1 + rng() % 12);
        for (uint32_t & c : s) {
            // Shares in percent: 35 marks, 15 jamo, 10 syllables, 25 decomposable, 15 starters. A
            // kind of 57 picks a syllable. Marks weigh most, so that runs needing reordering and
            // blocking are common.
            const uint32_t kind = rng() % 100;
            c = kind < 35   ? pick(pools.marks)
                : kind < 50 ? pick(pools.jamo)
                : kind < 60 ? pick(pools.syllables)
                : kind < 85 ? pick(pools.decomposable)
                            : pick(pools.starters);
        }
        const std::vector<uint32_t> ours = unicode_cpts_to_nfc(s);
        changed += ours != s;
        if (ours != icu_nfc(s)) {
            ADD_FAILURE() << "string " << n << ": " << testing::PrintToString(s);
            failures += 1;
        }
    }
    // The mix must make normalization work, not pass strings through untouched.
    EXPECT_GT(changed, 50000u);
    RecordProperty("changed", (int) changed);
}

TEST(UnicodeIcuOracle, NfcOfEveryDecomposableCharacter) {
    const nfc_pools pools;
    // Single characters show all outcomes: U+212B turns into U+00C5, the excluded U+0958 stays
    // split as U+0915 U+093C, and most others are taken apart and put together again.
    for (uint32_t c : pools.decomposable) {
        EXPECT_EQ(unicode_cpts_to_nfc({c}), icu_nfc({c})) << std::hex << c;
    }
}

}   // namespace
