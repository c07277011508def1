// Contents of the compiled-in Unicode tables: sizes, orders, group statistics and telling rows.
#include "vocab/unicode-data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace {

// Pins the compiled-in tables by size, order, counts and chosen rows, reading them directly and
// not through the lookup functions. The tables follow two versions of Unicode, so U+16D68 has a
// decomposition here and yet counts as unassigned; new data for one table means new expected
// numbers in its tests. Some tests also hold tables against each other: each composite must undo
// its entry in the decomposition map, and its first part must be missing from the combining
// classes. Lookups by a linear scan, as in the first helper, do not lean on the sort order that is
// itself under test.
const unicode_case_pair * find_pair(const unicode_table<unicode_case_pair> & map, uint32_t from) {
    for (const unicode_case_pair & p : map) {
        if (p.from == from) {
            return &p;
        }
    }
    return nullptr;
}

uint16_t category_of(uint32_t cpt) {
    const auto & t = unicode_category_ranges;
    // Finds the first run that starts after cpt; the run before it holds cpt. For U+0035 the
    // search stops at the run from U+003A, and one step back gives the run from U+0030 with flags
    // 0x02.
    auto it = std::upper_bound(t.begin(), t.end(), cpt,
                               [](uint32_t v, const unicode_category_range & r) { return v < r.first; });
    // Stepping back is valid because the first run starts at 0, so the search cannot return
    // begin().
    return (it - 1)->flags;
}

// ---- category runs (UCD 15.1) ----

TEST(UnicodeCategoryRanges, ShapeAndInvariants) {
    const auto & t = unicode_category_ranges;
    // Fatal, since the checks below index the first and last records.
    ASSERT_EQ(t.size(), 2273u);
    EXPECT_EQ(t[0].first, 0u);
    // The last record is a sentinel. It gives the last real run its end, which is why loops over
    // runs stop at i + 1 < size().
    EXPECT_EQ(t[t.size() - 1].first, 0x110000u);
    EXPECT_EQ(t[t.size() - 1].flags, 0u);
    for (size_t i = 1; i < t.size(); ++i) {
        // Strictly rising starts are what the binary search in category_of needs.
        EXPECT_LT(t[i - 1].first, t[i].first) << i;
        // Neighbours must differ, so each run is as long as it can be and the run counts in the
        // next test have one possible value.
        EXPECT_NE(t[i - 1].flags, t[i].flags) << i;
    }
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        const uint16_t f = t[i].flags;
        // f & (f - 1) clears the lowest set bit, so it is 0 for a single bit: 0x08 & 0x07 is 0,
        // while 0x0C & 0x0B leaves 0x08. Zero would pass that too, hence the separate test.
        EXPECT_TRUE(f != 0 && f <= 0x80 && (f & (f - 1)) == 0) << i;   // one group bit
    }
}

TEST(UnicodeCategoryRanges, GroupRunsAndCodePoints) {
    struct group {
        uint16_t bit;
        size_t runs;
        size_t cpts;
    };
    // The columns add up: the runs come to 2272, the table size without the sentinel, and the code
    // points to 1,114,112, which is 0x110000. A change to one row must be matched by another.
    const group expected[] = {
        {0x0001, 707, 824718}, {0x0002, 137, 1831}, {0x0004, 660, 136726}, {0x0008, 8, 19},
        {0x0010, 310, 2450},   {0x0020, 191, 842},  {0x0040, 233, 7775},   {0x0080, 26, 139751},
    };
    std::map<uint16_t, size_t> runs, cpts;
    const auto & t = unicode_category_ranges;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        runs[t[i].flags] += 1;
        // A run stores no length; it ends where the next one starts. The digits run from 0x30 up
        // to 0x3A, which makes 10.
        cpts[t[i].flags] += t[i + 1].first - t[i].first;
    }
    for (const group & g : expected) {
        // A group that does not occur reads as 0 through operator[], and so fails as a mismatch.
        EXPECT_EQ(runs[g.bit], g.runs) << std::hex << g.bit;
        EXPECT_EQ(cpts[g.bit], g.cpts) << std::hex << g.bit;
    }
}

TEST(UnicodeCategoryRanges, FirstAndLastRecords) {
    const std::vector<std::pair<uint32_t, uint16_t>> head = {
        {0x0000, 0x80}, {0x0020, 0x08}, {0x0021, 0x20}, {0x0024, 0x40}, {0x0025, 0x20}, {0x002B, 0x40}, {0x002C, 0x20},
        {0x0030, 0x02}, {0x003A, 0x20}, {0x003C, 0x40}, {0x003F, 0x20}, {0x0041, 0x04}, {0x005B, 0x20}, {0x005E, 0x40},
        {0x005F, 0x20}, {0x0060, 0x40}, {0x0061, 0x04}, {0x007B, 0x20}, {0x007C, 0x40},
    };
    const std::vector<std::pair<uint32_t, uint16_t>> tail = {
        {0xE0001, 0x80}, {0xE0002, 0x01}, {0xE0020, 0x80},  {0xE0080, 0x01},  {0xE0100, 0x10},  {0xE01F0, 0x01},
        {0xF0000, 0x80}, {0xFFFFE, 0x01}, {0x100000, 0x80}, {0x10FFFE, 0x01}, {0x110000, 0x00},
    };
    const auto & t = unicode_category_ranges;
    for (size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(t[i].first, head[i].first) << i;
        EXPECT_EQ(t[i].flags, head[i].second) << i;
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        // Lines the list up with the end of the table: with 11 rows and 2273 records, i = 0 reads
        // record 2262 and the last row meets the sentinel.
        const auto & r = t[t.size() - tail.size() + i];
        EXPECT_EQ(r.first, tail[i].first) << i;
        EXPECT_EQ(r.flags, tail[i].second) << i;
    }
}

// Every run of one group, as (first, last) pairs.
std::vector<std::pair<uint32_t, uint32_t>> runs_of(uint16_t bit) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const auto & t = unicode_category_ranges;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i].flags == bit) {
            // The last code point is inclusive, one below the next run's start. The separator run
            // at 0x20 is followed by 0x21 and becomes the pair (0x20, 0x20).
            out.emplace_back(t[i].first, t[i + 1].first - 1);
        }
    }
    return out;
}

TEST(UnicodeCategoryRanges, ControlAndSeparatorRuns) {
    // Surrogates and private use share one group, so they merge into the single run from 0xD800 to
    // 0xF8FF.
    const std::vector<std::pair<uint32_t, uint32_t>> control = {
        {0x0000, 0x001F},     {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},     {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},     {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xD800, 0xF8FF},
        {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD},
        {0x100000, 0x10FFFD},
    };
    const std::vector<std::pair<uint32_t, uint32_t>> separator = {
        {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
        {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
    };
    // Comparing whole lists also catches a run too many, which looking up single rows would miss.
    EXPECT_EQ(runs_of(0x80), control);
    EXPECT_EQ(runs_of(0x08), separator);
}

TEST(UnicodeCategoryRanges, VersionEdges) {
    struct row {
        uint32_t cpt;
        uint16_t group;
    };
    // The rows fence in the version from both sides: data of 15.0 would fail on U+2EBF0, and data
    // of 16.0 would fail on U+0897.
    const row rows[] = {
        // unassigned and noncharacters
        {0x0378, 0x01},
        {0xFDD0, 0x01},
        {0xFFFE, 0x01},
        {0xFFFF, 0x01},
        {0x10FFFF, 0x01},
        {0x0000, 0x80},
        {0x007F, 0x80},
        // added in 14.0, 15.0 and 15.1
        {0x0890, 0x80},
        {0x0891, 0x80},
        {0x13439, 0x80},
        {0x1343F, 0x80},
        {0x2EBF0, 0x04},
        {0x2EE5D, 0x04},
        {0x2FFC, 0x40},
        {0x2FFF, 0x40},
        {0x31EF, 0x40},
        // added in 16.0: not yet assigned here
        {0x0897, 0x01},
        {0x1C89, 0x01},
        {0x1C8A, 0x01},
        {0xA7CB, 0x01},
        {0xA7CD, 0x01},
        {0x13460, 0x01},
        {0x143FA, 0x01},
        {0x1CC00, 0x01},
        {0x105C9, 0x01},
        {0x16D68, 0x01},
    };
    for (const row & r : rows) {
        EXPECT_EQ(category_of(r.cpt), r.group) << std::hex << r.cpt;
    }
}

// ---- case maps (UCD 15.1) ----

void expect_case_map_shape(const unicode_table<unicode_case_pair> & map, size_t n, size_t bmp, size_t distinct,
                           unicode_case_pair first, unicode_case_pair last) {
    // Fatal because map[n - 1] is read below. It leaves this helper, not the calling test, so the
    // second map is still checked when the first has the wrong size.
    ASSERT_EQ(map.size(), n);
    std::set<uint32_t> targets;
    size_t in_bmp = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(map[i - 1].from, map[i].from) << i;
        }
        // A code point that maps to itself has no entry; readers such as find_pair take a missing
        // pair to mean just that.
        EXPECT_NE(map[i].from, map[i].to) << i;
        in_bmp += map[i].from <= 0xFFFF;
        targets.insert(map[i].to);
    }
    EXPECT_EQ(in_bmp, bmp);
    // Not a parameter, since both maps have the same number of sources above 0xFFFF: 1433 - 1173
    // and 1450 - 1190 are both 260.
    EXPECT_EQ(map.size() - in_bmp, 260u);
    // Fewer targets than pairs means shared targets. The lower-case map has 1433 - 1424 = 9 to
    // spare, and U+0049 and U+0130, which both go to U+0069, account for one.
    EXPECT_EQ(targets.size(), distinct);
    EXPECT_EQ(map[0].from, first.from);
    EXPECT_EQ(map[0].to, first.to);
    EXPECT_EQ(map[n - 1].from, last.from);
    EXPECT_EQ(map[n - 1].to, last.to);
}

TEST(UnicodeCaseMaps, Shape) {
    expect_case_map_shape(unicode_lowercase_map, 1433, 1173, 1424, {0x0041, 0x0061}, {0x1E921, 0x1E943});
    expect_case_map_shape(unicode_uppercase_map, 1450, 1190, 1423, {0x0061, 0x0041}, {0x1E943, 0x1E921});
}

TEST(UnicodeCaseMaps, TellingRows) {
    struct row {
        bool lower;
        uint32_t from;
        uint32_t to;   // 0: no pair
    };
    const row rows[] = {
        // shared lower-case targets
        {true, 0x0049, 0x0069},
        {true, 0x0130, 0x0069},
        {true, 0x004B, 0x006B},
        {true, 0x212A, 0x006B},
        {true, 0x00C5, 0x00E5},
        {true, 0x212B, 0x00E5},
        {true, 0x03A9, 0x03C9},
        {true, 0x2126, 0x03C9},
        {true, 0x0398, 0x03B8},
        {true, 0x03F4, 0x03B8},
        {true, 0x01C4, 0x01C6},
        {true, 0x01C5, 0x01C6},
        {true, 0x01C7, 0x01C9},
        {true, 0x01C8, 0x01C9},
        {true, 0x01CA, 0x01CC},
        {true, 0x01CB, 0x01CC},
        {true, 0x01F1, 0x01F3},
        {true, 0x01F2, 0x01F3},
        {true, 0x1E9E, 0x00DF},
        {true, 0x1F88, 0x1F80},
        {true, 0x1FBC, 0x1FB3},
        {true, 0x13A0, 0xAB70},
        {true, 0x1C90, 0x10D0},
        {true, 0x2160, 0x2170},
        {true, 0x216F, 0x217F},
        {true, 0x24B6, 0x24D0},
        {true, 0x24CF, 0x24E9},
        // upper-case map
        {false, 0x00B5, 0x039C},
        {false, 0x0131, 0x0049},
        {false, 0x017F, 0x0053},
        {false, 0x03C2, 0x03A3},
        {false, 0x1E9B, 0x1E60},
        {false, 0x1FBE, 0x0399},
        {false, 0x1C80, 0x0412},
        {false, 0x1C85, 0x0422},
        {false, 0x1C88, 0xA64A},
        {false, 0xAB70, 0x13A0},
        {false, 0x10D0, 0x1C90},
        {false, 0x0345, 0x0399},
        {false, 0x01C5, 0x01C4},
        {false, 0x01C8, 0x01C7},
        {false, 0x01CB, 0x01CA},
        {false, 0x01F2, 0x01F1},
        {false, 0x1F80, 0x1F88},
        {false, 0x1FB3, 0x1FBC},
        {false, 0x1FC3, 0x1FCC},
        {false, 0x1FF3, 0x1FFC},
        // no single-code-point mapping, titlecase letters, characters of 16.0
        {false, 0x00DF, 0},
        {false, 0x0149, 0},
        {false, 0x01F0, 0},
        {false, 0x0390, 0},
        {false, 0x1E96, 0},
        {false, 0x1F50, 0},
        {false, 0xFB00, 0},
        {false, 0xFB06, 0},
        {false, 0xFB13, 0},
        {false, 0x1F88, 0},
        {false, 0x1FBC, 0},
        {false, 0x019B, 0},
        {false, 0x0264, 0},
        {true, 0x1C89, 0},
        {true, 0xA7CB, 0},
    };
    for (const row & r : rows) {
        const unicode_case_pair * p = find_pair(r.lower ? unicode_lowercase_map : unicode_uppercase_map, r.from);
        // Zero can stand for a missing pair because no row expects U+0000 as a target.
        if (r.to == 0) {
            EXPECT_EQ(p, nullptr) << std::hex << r.from;
        } else {
            ASSERT_NE(p, nullptr) << std::hex << r.from;
            EXPECT_EQ(p->to, r.to) << std::hex << r.from;
        }
    }
}

// ---- whitespace (UCD 15.1) ----

TEST(UnicodeWhitespaceSet, Members) {
    std::set<uint32_t> expected = {0x0020, 0x0085, 0x00A0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (uint32_t c = 0x0009; c <= 0x000D; ++c) {
        expected.insert(c);
    }
    for (uint32_t c = 0x2000; c <= 0x200A; ++c) {
        expected.insert(c);
    }
    // Both sides are ordered sets, so the table's own iteration order does not matter.
    EXPECT_EQ(std::set<uint32_t>(unicode_whitespace_set.begin(), unicode_whitespace_set.end()), expected);
    // Nine single code points, 5 from U+0009 to U+000D and 11 from U+2000 to U+200A.
    EXPECT_EQ(unicode_whitespace_set.size(), 25u);
    // These are easily taken for spaces but lack the White_Space property; U+200B even follows
    // directly on the run that ends at U+200A.
    for (uint32_t c : {0x180Eu, 0x200Bu, 0x2060u, 0xFEFFu}) {
        EXPECT_EQ(unicode_whitespace_set.count(c), 0u) << std::hex << c;
    }
}

// ---- combining classes (UCD 16.0) ----

TEST(UnicodeCombiningClasses, SizeStatisticsAndRows) {
    const auto & m = unicode_combining_class_map;
    ASSERT_EQ(m.size(), 934u);
    std::map<int, size_t> per_class;
    uint32_t lo = 0xFFFFFFFF, hi = 0;
    for (const auto & kv : m) {
        // Class 0 is expressed by absence. The composition test relies on this when it takes
        // count() == 0 to mean a starter.
        EXPECT_NE(kv.second, 0) << std::hex << kv.first;
        per_class[kv.second] += 1;
        lo = std::min(lo, kv.first);
        hi = std::max(hi, kv.first);
    }
    EXPECT_EQ(lo, 0x0300u);
    EXPECT_EQ(hi, 0x1E94Au);
    EXPECT_EQ(per_class[230], 517u);
    EXPECT_EQ(per_class[220], 182u);
    EXPECT_EQ(per_class[9], 69u);
    EXPECT_EQ(per_class[1], 32u);
    EXPECT_EQ(per_class[7], 27u);
    // The map is ordered by class, so its last key is the highest class in use.
    EXPECT_EQ(per_class.rbegin()->first, 240);

    const std::pair<uint32_t, int> rows[] = {
        {0x0300, 230},  {0x1E94A, 7},   {0x0345, 240}, {0x0F71, 129}, {0x0F72, 130}, {0x0F74, 132},  {0x0C55, 84},
        {0x0C56, 91},   {0x3099, 8},    {0x309A, 8},   {0x16FF0, 6},  {0x16FF1, 6},  {0x1DCE, 214},  {0x0897, 230},
        {0x10D69, 230}, {0x10D6D, 230}, {0x113CE, 9},  {0x113D0, 9},  {0x1612F, 9},  {0x1E5EE, 230}, {0x1E5EF, 220},
    };
    for (const auto & r : rows) {
        auto it = m.find(r.first);
        ASSERT_NE(it, m.end()) << std::hex << r.first;
        EXPECT_EQ(it->second, r.second) << std::hex << r.first;
    }
}

// ---- decompositions (UCD 16.0) ----

// The 20 code points whose canonical decompositions came with Unicode 16.0.
std::vector<uint32_t> decompositions_added_in_16() {
    // Nine listed here, 8 from the first loop and 3 from the second make 20. The list serves two
    // tests: the decomposition map must hold them all, the NFD lead ranges none.
    std::vector<uint32_t> added = {0x105C9, 0x105E4, 0x11383, 0x11385, 0x1138E, 0x11391, 0x113C5, 0x113C7, 0x113C8};
    for (uint32_t c = 0x16121; c <= 0x16128; ++c) {
        added.push_back(c);
    }
    for (uint32_t c = 0x16D68; c <= 0x16D6A; ++c) {
        added.push_back(c);
    }
    return added;
}

std::vector<uint32_t> full_decomposition(uint32_t c, int depth, int & max_depth) {
    // max_depth is raised but not reset, so the caller must start it at 0.
    max_depth = std::max(max_depth, depth);
    auto it = unicode_decomposition_map.find(c);
    if (it == unicode_decomposition_map.end()) {
        return {c};
    }
    // Entries hold one step each, so both parts are expanded in turn. U+1F82 gives U+1F02 and
    // U+0345, U+1F02 gives U+1F00 and U+0300, and U+1F00 gives U+03B1 and U+0313: four code points
    // at depth 3. Marks are not sorted here.
    std::vector<uint32_t> out = full_decomposition(it->second.first, depth + 1, max_depth);
    // A second part of 0 marks a singleton, which maps to one code point.
    if (it->second.second != 0) {
        std::vector<uint32_t> rest = full_decomposition(it->second.second, depth + 1, max_depth);
        out.insert(out.end(), rest.begin(), rest.end());
    }
    return out;
}

TEST(UnicodeDecompositions, SizeAndRows) {
    const auto & m = unicode_decomposition_map;
    ASSERT_EQ(m.size(), 2081u);
    size_t singles = 0, pairs = 0, longest = 0;
    uint32_t lo = 0xFFFFFFFF, hi = 0;
    int deepest = 0;
    for (const auto & kv : m) {
        (kv.second.second == 0 ? singles : pairs) += 1;
        lo = std::min(lo, kv.first);
        hi = std::max(hi, kv.first);
        // Starts again at 0 for each entry, while deepest keeps the maximum over all of them.
        int depth = 0;
        longest = std::max(longest, full_decomposition(kv.first, 0, depth).size());
        deepest = std::max(deepest, depth);
        // Hangul syllables must stay out of the map, as their parts follow from arithmetic.
        EXPECT_FALSE(kv.first >= 0xAC00 && kv.first <= 0xD7A3) << std::hex << kv.first;
    }
    EXPECT_EQ(singles, 1035u);
    EXPECT_EQ(pairs, 1046u);
    EXPECT_EQ(lo, 0x00C0u);
    EXPECT_EQ(hi, 0x2FA1Du);
    EXPECT_EQ(deepest, 3);
    EXPECT_EQ(longest, 4u);
    int depth = 0;
    EXPECT_EQ(full_decomposition(0x1F82, 0, depth), (std::vector<uint32_t>{0x03B1, 0x0313, 0x0300, 0x0345}));

    EXPECT_EQ(m.at(0x00C0), std::make_pair(0x0041u, 0x0300u));
    EXPECT_EQ(m.at(0x2FA1D), std::make_pair(0x2A600u, 0u));
    // Shows the single steps: U+212B leads to U+00C5, and the next row takes that on to U+0041
    // U+030A.
    EXPECT_EQ(m.at(0x212B), std::make_pair(0x00C5u, 0u));
    EXPECT_EQ(m.at(0x00C5), std::make_pair(0x0041u, 0x030Au));
    EXPECT_EQ(m.count(0xFB01), 0u);   // compatibility mapping
    EXPECT_EQ(m.count(0x00A0), 0u);
    for (uint32_t c : decompositions_added_in_16()) {
        EXPECT_EQ(m.count(c), 1u) << std::hex << c;
    }
}

// ---- compositions (UCD 16.0) ----

TEST(UnicodeCompositions, SizeAndRows) {
    const auto & m = unicode_composition_map;
    ASSERT_EQ(m.size(), 961u);
    // The first code point fills the high 32 bits, the second the low ones: U+0041 U+0300 becomes
    // 0x0000004100000300. The cast must come before the shift, because shifting a 32-bit value by
    // 32 is undefined.
    auto key = [](uint32_t a, uint32_t b) { return ((uint64_t) a << 32) | b; };

    uint32_t lo = 0xFFFFFFFF, hi = 0;
    uint64_t lo_key = 0, hi_key = 0;
    size_t starter_second = 0;
    for (const auto & kv : m) {
        const uint32_t first = (uint32_t) (kv.first >> 32), second = (uint32_t) kv.first;
        EXPECT_NE(kv.second, 0u);
        EXPECT_EQ(unicode_combining_class_map.count(first), 0u) << std::hex << first;
        // Counts pairs whose second part is itself a starter, such as U+0B47 U+0B3E. Composition
        // that tried nothing but marks would miss these 59.
        starter_second += unicode_combining_class_map.count(second) == 0;
        // every composite is the inverse of its own decomposition
        ASSERT_EQ(unicode_decomposition_map.count(kv.second), 1u);
        EXPECT_EQ(unicode_decomposition_map.at(kv.second), std::make_pair(first, second));
        // The map is keyed by pair, not by composite, so the extremes are searched for and their
        // keys kept alongside.
        if (kv.second < lo) {
            lo = kv.second;
            lo_key = kv.first;
        }
        if (kv.second > hi) {
            hi = kv.second;
            hi_key = kv.first;
        }
    }
    EXPECT_EQ(lo, 0x00C0u);
    EXPECT_EQ(lo_key, key(0x0041, 0x0300));
    EXPECT_EQ(hi, 0x16D6Au);
    EXPECT_EQ(hi_key, key(0x16D69, 0x16D67));
    EXPECT_EQ(starter_second, 59u);
    EXPECT_EQ(m.at(key(0x0B47, 0x0B3E)), 0x0B4Bu);
    EXPECT_EQ(m.at(key(0x16D63, 0x16D67)), 0x16D69u);
    EXPECT_EQ(m.count(key(0x1100, 0x1161)), 0u);   // Hangul is computed

    // The 85 excluded pair decompositions.
    std::vector<uint32_t> excluded = {0x09DC, 0x09DD, 0x09DF, 0x0A33, 0x0A36, 0x0A5E, 0x0B5C,
                                      0x0B5D, 0x2ADC, 0x0344, 0x0F73, 0x0F75, 0x0F81};
    for (uint32_t c = 0x0958; c <= 0x095F; ++c) {
        excluded.push_back(c);
    }
    for (uint32_t c = 0x0A59; c <= 0x0A5B; ++c) {
        excluded.push_back(c);
    }
    for (uint32_t c = 0x1D15E; c <= 0x1D164; ++c) {
        excluded.push_back(c);
    }
    for (uint32_t c = 0x1D1BB; c <= 0x1D1C0; ++c) {
        excluded.push_back(c);
    }
    size_t tibetan = 0, hebrew = 0;
    for (const auto & kv : unicode_decomposition_map) {
        // Singletons are no pairs, so they do not belong in the count of 85.
        if (kv.second.second == 0) {
            continue;
        }
        if (kv.first >= 0x0F43 && kv.first <= 0x0FB9) {
            tibetan += 1;
            // These three are already in the list above. Adding them again would make the total
            // 88, yet they still count towards the 17 in tibetan.
            if (kv.first != 0x0F73 && kv.first != 0x0F75 && kv.first != 0x0F81) {
                excluded.push_back(kv.first);
            }
        }
        if (kv.first >= 0xFB1D && kv.first <= 0xFB4E) {
            hebrew += 1;
            excluded.push_back(kv.first);
        }
    }
    EXPECT_EQ(tibetan, 14u + 3u);
    EXPECT_EQ(hebrew, 34u);
    // 13 listed, 24 from the four loops, 14 Tibetan and 34 Hebrew make 85. Together with the 961
    // compositions that gives 1046, the number of pairs in the decomposition map, so each pair is
    // either composable or excluded.
    EXPECT_EQ(excluded.size(), 85u);
    // Collected first, because the composition map can be searched by pair but not by composite.
    std::set<uint32_t> composites;
    for (const auto & kv : m) {
        composites.insert(kv.second);
    }
    for (uint32_t c : excluded) {
        EXPECT_EQ(composites.count(c), 0u) << std::hex << c;
    }
}

// ---- NFD lead ranges (UCD 15.1) ----

TEST(UnicodeNfdLeadRanges, ShapeAndRows) {
    const auto & t = unicode_nfd_lead_ranges;
    ASSERT_EQ(t.size(), 1828u);
    // Record 0 covers U+0000 alone and maps it to itself. It sits ahead of the real ranges, so the
    // loop below starts at 1.
    EXPECT_EQ(t[0].first, 0u);
    EXPECT_EQ(t[0].last, 0u);
    EXPECT_EQ(t[0].lead, 0u);
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_LE(t[i].first, t[i].last) << i;
        // Ranges are closed and must not overlap, but unlike the category runs they may leave
        // gaps. U+00C6 lies in one, as it has no decomposition.
        EXPECT_LT(t[i - 1].last, t[i].first) << i;
        EXPECT_GE(t[i].first, 0x00C0u) << i;
    }
    struct row {
        uint32_t first, last, lead;
    };
    auto find = [&](uint32_t first) -> const nfd_lead_range * {
        for (const nfd_lead_range & r : t) {
            if (r.first == first) {
                return &r;
            }
        }
        return nullptr;
    };
    // A range joins neighbours that share a lead, so U+212A and U+212B stay apart. The lead comes
    // from the full decomposition: U+212B goes by way of U+00C5 to U+0041.
    const row rows[] = {
        {0x00C0, 0x00C5, 0x0041}, {0x00C7, 0x00C7, 0x0043}, {0x00C8, 0x00CB, 0x0045}, {0x0344, 0x0344, 0x0308},
        {0x1F80, 0x1F87, 0x03B1}, {0x212A, 0x212A, 0x004B}, {0x212B, 0x212B, 0x0041}, {0x2FA1D, 0x2FA1D, 0x2A600},
    };
    for (const row & r : rows) {
        const nfd_lead_range * p = find(r.first);
        ASSERT_NE(p, nullptr) << std::hex << r.first;
        EXPECT_EQ(p->last, r.last) << std::hex << r.first;
        EXPECT_EQ(p->lead, r.lead) << std::hex << r.first;
    }
    EXPECT_EQ(t[1].first, 0x00C0u);
    EXPECT_EQ(t[t.size() - 1].first, 0x2FA1Du);

    // One Hangul run of 588 syllables per leading consonant.
    size_t hangul = 0;
    for (const nfd_lead_range & r : t) {
        if (r.first >= 0xAC00 && r.first <= 0xD7A3) {
            // 588 is 21 vowels times 28 trailing forms. Run 0 spans 0xAC00 to 0xAE4B with lead
            // 0x1100, and run 1 starts at 0xAE4C with lead 0x1101.
            EXPECT_EQ(r.first, 0xAC00 + 588 * hangul);
            EXPECT_EQ(r.last, r.first + 587);
            EXPECT_EQ(r.lead, 0x1100 + hangul);
            hangul += 1;
        }
    }
    // 19 runs of 588 make 11,172, which reaches exactly to 0xD7A3.
    EXPECT_EQ(hangul, 19u);

    // Decompositions added in 16.0 have no run.
    for (uint32_t c : decompositions_added_in_16()) {
        for (const nfd_lead_range & r : t) {
            // Checks containment and not just the start, since a new character could also be
            // hidden inside a longer range.
            EXPECT_FALSE(r.first <= c && c <= r.last) << std::hex << c;
        }
    }
}

}   // namespace
