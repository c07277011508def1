// The quantized tile products on the emulator against the CPU backend, q4_0 weights: every tile
// width the selector picks on the emulated device, bounds-checked and plain; stream-k grids whose
// blocks share tiles; broadcast channels and samples; the expert products (many experts with one
// token each, a token naming one expert in every slot, experts no token names, one activation row
// per slot, expert tiles split between blocks).
#include "mmq-test.h"

#include <gtest/gtest.h>

namespace {

using emu_mmq::mmq_case;
using emu_mmq::routing;

constexpr nabla_type Q4_0 = NABLA_TYPE_Q4_0;

// The narrowest listed width that reaches the fewest column tiles: n columns of one tile each.
TEST(CudaEmuMmqWidths, EveryWidthTheSelectorPicks) {
    struct width {
        int J;
        int64_t n;
    };
    const width checked[] = {{8, 7}, {16, 11}, {32, 21}, {64, 45}, {128, 97}};
    const width unchecked[] = {{8, 8},   {16, 16}, {24, 21}, {32, 29},  {40, 35},  {48, 41},
                               {64, 53}, {80, 67}, {96, 90}, {112, 99}, {128, 121}};
    // one k-step, one tile, one block: the widths alone (the split rows are below)
    for (const width & w : checked) {
        emu_mmq::run_case({"checked width", Q4_0, 256, 40, w.n, 1, 1, 0, 0, false, routing::spread, false, w.J, true, 0,
                           0, w.J <= 16 ? 3 : 1});
    }
    for (const width & w : unchecked) {
        emu_mmq::run_case({"unchecked width", Q4_0, 256, 128, w.n, 1, 1, 0, 0, false, routing::spread, false, w.J,
                           false, 0, 0, w.J <= 16 ? 3 : 1});
    }
}

TEST(CudaEmuMmqWidths, StreamKAndBroadcast) {
    const mmq_case cases[] = {
        // three tiles over the two blocks: the first block ends inside the second tile
        {"three row tiles over two blocks", Q4_0, 768, 300, 6, 1, 1, 0, 0, false, routing::spread, false, 8, true, 1},
        // past 128 columns the fewest tiles are two, the narrowest listed width reaching them 80
        {"two column tiles", Q4_0, 256, 128, 130, 1, 1, 0, 0, false, routing::spread, false, 80, false, 0, 0, 1},
        // four tiles fill both blocks' waves: no tile is split
        {"channels and samples broadcast, no split", Q4_0, 256, 128, 3, 2, 2, 0, 0, false, routing::spread, false, 8,
         false, 0, 1, 2},
        {"one column", Q4_0, 288, 70, 1, 1, 1, 0, 0, false, routing::spread, false, 8, true, 1},
        // one tile over five blocks, one k-step each: the fix-up walks four blocks back
        {"one tile over five blocks", Q4_0, 1280, 70, 5, 1, 1, 0, 0, false, routing::spread, false, 8, true, 1, 0, 2,
         5},
        // three tiles over four blocks: shares that begin and end inside tiles
        {"three tiles over four blocks", Q4_0, 512, 300, 3, 1, 1, 0, 0, false, routing::spread, false, 8, true, 1, 0, 2,
         4},
    };
    for (const mmq_case & r : cases) {
        emu_mmq::run_case(r);
    }
}

TEST(CudaEmuMmqWidths, Experts) {
    const mmq_case cases[] = {
        {"many experts with one token each", Q4_0, 256, 128, 8, 0, 1, 16, 2, false, routing::one_each, false, 8, false,
         -1, 0, 2},
        {"a token naming one expert in every slot", Q4_0, 288, 70, 6, 0, 1, 4, 2, false, routing::repeats, false, 8,
         true, -1},
        {"experts no token names, a slot repeated", Q4_0, 256, 70, 8, 0, 1, 16, 4, false, routing::spread, false, 8,
         true, -1, 0, 2},
        {"one activation row per slot", Q4_0, 256, 128, 10, 0, 1, 4, 2, true, routing::spread, false, 8, false, -1},
        {"one activation row per slot, repeated slots", Q4_0, 256, 128, 6, 0, 1, 4, 3, true, routing::repeats, false, 8,
         false, -1},
        // five tile records (one of them empty) over two blocks
        {"expert tiles split between blocks", Q4_0, 512, 70, 9, 0, 1, 3, 1, false, routing::spread, false, 8, true, 1},
    };
    for (const mmq_case & r : cases) {
        emu_mmq::run_case(r);
    }
}

}   // namespace
