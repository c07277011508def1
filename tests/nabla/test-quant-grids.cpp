// The generated lattice grids: sizes, order, fixed heads and tails, decoded rows, and the
// subset chain of the iq1 grids.

#include "base/nabla-quant-blocks.h"
#include "test-source-dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// One 8-coordinate grid under test. The codes pack eight 2-bit fields, and values holds three
// levels because field value 3 is not allowed.
struct grid8_case {
    std::string name;
    const uint16_t * codes;
    const uint64_t * rows;
    int n;
    std::vector<uint16_t> head;
    std::vector<int> values;   // value of a field c, as a signed byte
};

std::vector<grid8_case> grids8() {
    return {
        {"iq2xxs", iq2xxs_grid_codes, iq2xxs_grid, 256, {0, 2, 5, 8, 10, 17, 20, 32}, {8, 25, 43}},
        {"iq2xs", iq2xs_grid_codes, iq2xs_grid, 512, {0, 2, 5, 8, 10, 17, 20, 22}, {8, 25, 43}},
        {"iq2s", iq2s_grid_codes, iq2s_grid, 1024, {0, 2, 5, 8, 10, 17, 20, 22}, {8, 25, 43}},
        {"iq1s", iq1s_grid_codes, iq1s_grid, 2048, {0, 2, 5, 8, 10, 17, 21, 32}, {-1, 0, 1}},
    };
}

TEST(QuantGrids, EightCoordinateGrids) {
    for (const auto & g : grids8()) {
        for (size_t i = 0; i < g.head.size(); ++i) EXPECT_EQ(g.codes[i], g.head[i]) << g.name << " " << i;
        for (int i = 0; i < g.n; ++i) {
            if (i > 0) {
                // Strict order also rules out duplicate codes.
                ASSERT_LT(g.codes[i - 1], g.codes[i]) << g.name << " not strictly ascending at " << i;
            }
            for (int j = 0; j < 8; ++j) {
                // Field j sits at bits 2j and 2j + 1. Code 17 is 1 + 16, so fields 0 and 2 are 1
                // and the rest 0, which decodes to 25, 8, 25, 8, ... in the iq2 grids.
                const int c = (g.codes[i] >> (2 * j)) & 3;
                // This has to stop the test before the lookup below, since a field of 3 would
                // index past the three values.
                ASSERT_LE(c, 2) << g.name << " field out of range in code " << g.codes[i];
                // Both sides are narrowed to a signed byte so that 0xff in an iq1s row compares
                // equal to -1.
                ASSERT_EQ((int8_t) (g.rows[i] >> (8 * j)), (int8_t) g.values[c]) << g.name << " row " << i;
            }
        }
    }
    // fixed rows named by the format
    EXPECT_EQ(iq2xxs_grid[1], 0x080808080808082bull);   // 43, 8, 8, ...
    EXPECT_EQ(iq2xxs_grid[2], 0x0808080808081919ull);   // 25, 25, 8, ...
    // 43690 is 0xAAAA, the code with all eight fields at 2, so its row repeats the top level 43
    // (0x2b).
    EXPECT_EQ(iq2xs_grid_codes[511], 43690);
    EXPECT_EQ(iq2s_grid_codes[1023], 43690);
    EXPECT_EQ(iq2xs_grid[511], 0x2b2b2b2b2b2b2b2bull);
    EXPECT_EQ(iq1s_grid[0], 0xffffffffffffffffull);
    EXPECT_EQ(iq1s_grid[2047], 0x0101010101010101ull);
}

TEST(QuantGrids, FourCoordinateGrids) {
    struct g4 {
        const char * name;
        const uint16_t * codes;
        const uint32_t * rows;
        int n;
        std::vector<uint16_t> head;
        std::vector<int> values;
    } gs[] = {
        {"iq3xxs", iq3xxs_grid_codes, iq3xxs_grid, 256, {0, 2, 4, 9, 11, 15, 16, 18}, {4, 12, 20, 28, 36, 44, 52, 62}},
        {"iq3s", iq3s_grid_codes, iq3s_grid, 512, {0, 1, 2, 5, 7, 8, 9, 10}, {1, 3, 5, 7, 9, 11, 13, 15}},
    };
    for (const auto & g : gs) {
        for (size_t i = 0; i < g.head.size(); ++i) EXPECT_EQ(g.codes[i], g.head[i]) << g.name;
        for (int i = 0; i < g.n; ++i) {
            if (i > 0) {
                ASSERT_LT(g.codes[i - 1], g.codes[i]) << g.name;
            }
            // Four 3-bit fields fill 12 bits, and the loop below reads no bit above them. All
            // eight field values have a level, so no range check is needed. Code 9 has fields 1,
            // 1, 0, 0 and gives 12, 12, 4, 4 for iq3xxs.
            ASSERT_LT(g.codes[i], 4096) << g.name;
            for (int j = 0; j < 4; ++j) {
                const int c = (g.codes[i] >> (3 * j)) & 7;
                ASSERT_EQ((int) (uint8_t) (g.rows[i] >> (8 * j)), g.values[c]) << g.name << " row " << i;
            }
        }
    }
}

TEST(QuantGrids, Iq1SubGridsAreNestedRowsOfIq1s) {
    // Listed from largest to smallest, because each grid is checked against the one before it.
    struct sub { const char * name; const uint64_t * rows; int n; } subs[] = {
        {"iq1_xs", iq1_xs_grid, 1024}, {"iq1_xxs", iq1_xxs_grid, 512}, {"iq1_xxxs", iq1_xxxs_grid, 256},
    };
    // position of every iq1s row, to check the order
    std::vector<uint64_t> parent(iq1s_grid, iq1s_grid + 2048);
    auto pos_in = [](const std::vector<uint64_t> & v, uint64_t r) {
        for (size_t i = 0; i < v.size(); ++i) if (v[i] == r) return (long) i;
        return -1L;
    };
    for (const auto & s : subs) {
        EXPECT_EQ(s.rows[0], 0xffffffffffffffffull) << s.name;
        EXPECT_EQ(s.rows[1], 0xffffffffff000000ull) << s.name;   // 0, 0, 0, -1, -1, -1, -1, -1
        std::vector<uint64_t> mine(s.rows, s.rows + s.n);
        long last = -1;
        for (int i = 0; i < s.n; ++i) {
            const long p = pos_in(parent, s.rows[i]);
            // A missing row yields -1, which is never above last, so one comparison catches
            // absent, repeated and reordered rows.
            ASSERT_GT(p, last) << s.name << " row " << i << " missing from the larger grid or out of order";
            last = p;
        }
        // The next grid must nest in this one, not merely in iq1s.
        parent = mine;
    }
}

// The committed table source is exactly what the generator writes.
TEST(QuantGrids, GeneratedSourceIsUpToDate) {
    const std::string root = TARN_TEST_SOURCE_DIR;
    // A failing probe skips the test, so a machine without the interpreter does not report stale
    // tables.
    if (std::system("python3 -c '' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not available";
    }
    // the generator knows where its output lives, so the check follows the file if it moves
    const std::string cmd = "python3 " + root + "/scripts/gen-quant-grids.py --check >/dev/null";
    // Only stdout is discarded, so the script's error output still reaches the log.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "regenerate with scripts/gen-quant-grids.py";
}

}  // namespace
