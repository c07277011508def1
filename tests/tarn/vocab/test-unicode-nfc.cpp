// Canonical normalization (NFC, Unicode 16.0): decomposition, ordering, composition and blocking.
#include "vocab/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using cpts = std::vector<uint32_t>;

// Each row runs the whole chain of decomposing, sorting marks by class and composing, so a wrong
// result can come from any of the three steps. In U+0061 U+0302 U+0323 the classes are 230 and
// 220: sorting puts U+0323 first, it joins the a, and U+0302 then joins that result to give
// U+1EAD. In U+0041 U+0351 U+030A both marks have class 230, so their order stays and U+0351
// blocks the ring. Values that are no characters, such as 0x110000, must pass through unchanged.
TEST(UnicodeNfc, EdgeRows) {
    struct row {
        const char * what;
        cpts in;
        cpts out;
    };
    const row rows[] = {
        {"empty", {}, {}},
        {"compose", {0x0065, 0x0301}, {0x00E9}},
        {"already composed", {0x00E9}, {0x00E9}},
        {"singleton angstrom", {0x212B}, {0x00C5}},
        {"singleton ohm", {0x2126}, {0x03A9}},
        {"singleton mark", {0x0340}, {0x0300}},
        {"non-starter decomposition", {0x0344}, {0x0308, 0x0301}},
        {"script exclusion", {0x0958}, {0x0915, 0x093C}},
        {"hangul LVT", {0x1100, 0x1161, 0x11A8}, {0xAC01}},
        {"hangul LV + T", {0xAC00, 0x11A8}, {0xAC01}},
        {"hangul LVT syllable", {0xAC01}, {0xAC01}},
        {"hangul L + T", {0x1100, 0x11A8}, {0x1100, 0x11A8}},
        {"hangul L V mark", {0x1100, 0x1161, 0x0301}, {0xAC00, 0x0301}},
        {"order 230 after 220 (a)", {0x0061, 0x0302, 0x0323}, {0x1EAD}},
        {"order 230 after 220 (b)", {0x0061, 0x0323, 0x0302}, {0x1EAD}},
        {"order 232 after 230", {0x0061, 0x0315, 0x0300}, {0x00E0, 0x0315}},
        {"ring with 220 (a)", {0x0041, 0x030A, 0x0316}, {0x00C5, 0x0316}},
        {"ring with 220 (b)", {0x0041, 0x0316, 0x030A}, {0x00C5, 0x0316}},
        {"blocked by equal class", {0x0041, 0x0351, 0x030A}, {0x0041, 0x0351, 0x030A}},
        {"jamo separated by a mark", {0x1100, 0x0301, 0x1161}, {0x1100, 0x0301, 0x1161}},
        {"composite tries again (a)", {0x0061, 0x0301, 0x0301}, {0x00E1, 0x0301}},
        {"composite tries again (b)", {0x0061, 0x0300, 0x0301}, {0x00E0, 0x0301}},
        {"leading mark", {0x0301, 0x0061}, {0x0301, 0x0061}},
        {"four-part decomposition", {0x1F82}, {0x1F82}},
        {"four parts recomposed", {0x03B1, 0x0313, 0x0300, 0x0345}, {0x1F82}},
        {"starter pair (Oriya)", {0x0B47, 0x0B3E}, {0x0B4B}},
        {"starter pair (Kirat Rai, 16.0)", {0x16D67, 0x16D67}, {0x16D68}},
        {"Todhri (16.0)", {0x105D2, 0x0307}, {0x105C9}},
        {"Todhri composed (16.0)", {0x105C9}, {0x105C9}},
        {"compatibility ligature", {0xFB01}, {0xFB01}},
        {"no-break space", {0x00A0}, {0x00A0}},
        {"surrogate", {0xD800}, {0xD800}},
        {"beyond the code space", {0x110000}, {0x110000}},
    };
    for (const row & r : rows) {
        EXPECT_EQ(unicode_cpts_to_nfc(r.in), r.out) << r.what;
    }
}

TEST(UnicodeNfc, InputIsNotChanged) {
    // This input would shrink to U+00C5 U+0316 if it were normalized in place, so a change could
    // not go unnoticed.
    const cpts in = {0x0041, 0x0316, 0x030A};
    const cpts copy = in;
    unicode_cpts_to_nfc(in);
    EXPECT_EQ(in, copy);
}

TEST(UnicodeNfc, Primitives) {
    EXPECT_EQ(unicode_cpt_combining_class(0x0041), 0);
    EXPECT_EQ(unicode_cpt_combining_class(0x0345), 240);
    EXPECT_EQ(unicode_cpt_combining_class(0x0897), 230);   // 16.0
    // Values beyond the code space must read as class 0, the same as a starter.
    EXPECT_EQ(unicode_cpt_combining_class(0xFFFFFFFF), 0);

    EXPECT_EQ(unicode_cpt_compose(0x0041, 0x0300), 0x00C0u);
    // L index 18 and V index 20 give 0xAC00 + (18 * 21 + 20) * 28 = 0xD788. Adding T index 27 on
    // the next line gives 0xD7A3.
    EXPECT_EQ(unicode_cpt_compose(0x1112, 0x1175), 0xD788u);   // last LV syllable
    EXPECT_EQ(unicode_cpt_compose(0xD788, 0x11C2), 0xD7A3u);   // last syllable
    // A result of 0 means that the pair has no composite. Without the check that the first part is
    // an LV syllable, plain addition would give 0xAC02 here.
    EXPECT_EQ(unicode_cpt_compose(0xAC01, 0x11A8), 0u);        // LVT takes no further T
    // U+11A7 is the base from which T indexes count, so its index is 0 and accepting it would
    // swallow the character.
    EXPECT_EQ(unicode_cpt_compose(0xAC00, 0x11A7), 0u);        // U+11A7 is no trailing consonant
    EXPECT_EQ(unicode_cpt_compose(0x0308, 0x0301), 0u);        // excluded U+0344
    EXPECT_EQ(unicode_cpt_compose(0x0915, 0x093C), 0u);        // excluded U+0958
    EXPECT_EQ(unicode_cpt_compose(0x0041, 0x0041), 0u);

    // The four calls share out and stack: results are appended, 4 + 3 + 2 + 1 code points in call
    // order, and the scratch stack must be left empty.
    cpts out, stack;
    unicode_cpt_decompose(0x1F82, out, stack);
    unicode_cpt_decompose(0xD7A3, out, stack);
    unicode_cpt_decompose(0xAC00, out, stack);
    unicode_cpt_decompose(0x0041, out, stack);
    EXPECT_EQ(out, (cpts{0x03B1, 0x0313, 0x0300, 0x0345, 0x1112, 0x1175, 0x11C2, 0x1100, 0x1161, 0x0041}));
    EXPECT_TRUE(stack.empty());
}

TEST(UnicodeNfc, LongRunOfMarksIsSortedStably) {
    // Classes 230 and 220 interleaved: the 220s move first, each class keeping its order.
    cpts in = {0x0065};
    for (int i = 0; i < 2000; ++i) {
        in.push_back(i % 2 ? 0x0316 : 0x0300);
    }
    const cpts out = unicode_cpts_to_nfc(in);
    // The input is e plus 1000 marks of each class, 2001 in all. One U+0300 merges into the e, so
    // 2000 remain: U+00E8, then 1000 times U+0316, then 999 times U+0300. The size must hold
    // before the indexing below.
    ASSERT_EQ(out.size(), in.size() - 1);
    EXPECT_EQ(out[0], 0x00E8u);   // e + the first U+0300 (the 220s do not block)
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out[i], i <= 1000 ? 0x0316u : 0x0300u) << i;
    }
}

}   // namespace
