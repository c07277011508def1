#pragma once
// The tile flash-attention kernels' configuration: one 32-bit word per (DKQ, DV, ncols = ncols1 *
// ncols2) and device class, packing threads per block (bits 0-9), minimum resident blocks (10-13),
// the K/V rows of one step (14-22) and the K head elements staged per slice (23-31); 0 for a key
// the table does not hold. A kernel is built from the table of the architecture it is compiled for
// (its launch bounds and shared tiles), and a launch takes the table of the device's. Everything here is
// constexpr, so the kernel instances, the launchers and the host tests read one table.
#include <cstdint>

#define NABLA_CUDA_FATTN_TILE_WORD(threads, min_blocks, kv_step, k_slice)                    \
    ((uint32_t) (threads) | ((uint32_t) (min_blocks) << 10) | ((uint32_t) (kv_step) << 14) | \
     ((uint32_t) (k_slice) << 23))

struct nabla_cuda_fattn_tile_config_row {
    int dkq, dv, ncols;
    uint32_t sm75_up;
    uint32_t below_sm75;
};

constexpr nabla_cuda_fattn_tile_config_row nabla_cuda_fattn_tile_config_rows[] = {
    {40, 40, 2, NABLA_CUDA_FATTN_TILE_WORD(128, 3, 128, 40), NABLA_CUDA_FATTN_TILE_WORD(64, 2, 32, 40)},
    {40, 40, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 128, 40), NABLA_CUDA_FATTN_TILE_WORD(128, 2, 32, 40)},
    {40, 40, 8, NABLA_CUDA_FATTN_TILE_WORD(128, 3, 128, 40), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 40)},
    {40, 40, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 40), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 40)},
    {40, 40, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 40), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 40)},
    {64, 64, 2, NABLA_CUDA_FATTN_TILE_WORD(64, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 64, 64)},
    {64, 64, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 32, 64)},
    {64, 64, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 3, 128, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 32, 64)},
    {64, 64, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 64, 64)},
    {64, 64, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64)},
    {72, 72, 2, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 72), NABLA_CUDA_FATTN_TILE_WORD(64, 2, 32, 72)},
    {72, 72, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 3, 128, 72), NABLA_CUDA_FATTN_TILE_WORD(128, 2, 32, 72)},
    {72, 72, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 72), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 72)},
    {72, 72, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 72), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 72)},
    {72, 72, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 72), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 72)},
    {80, 80, 2, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 40), NABLA_CUDA_FATTN_TILE_WORD(64, 2, 32, 40)},
    {80, 80, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 40), NABLA_CUDA_FATTN_TILE_WORD(128, 2, 32, 40)},
    {80, 80, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 40), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 40)},
    {80, 80, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 40), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 40)},
    {80, 80, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 128, 40), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 40)},
    {96, 96, 2, NABLA_CUDA_FATTN_TILE_WORD(64, 2, 64, 48), NABLA_CUDA_FATTN_TILE_WORD(64, 2, 32, 48)},
    {96, 96, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 48), NABLA_CUDA_FATTN_TILE_WORD(128, 2, 32, 48)},
    {96, 96, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 48), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 48)},
    {96, 96, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 48), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 48)},
    {96, 96, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 128, 24), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 48)},
    {112, 112, 2, NABLA_CUDA_FATTN_TILE_WORD(128, 3, 64, 56), NABLA_CUDA_FATTN_TILE_WORD(64, 2, 32, 56)},
    {112, 112, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 56), NABLA_CUDA_FATTN_TILE_WORD(128, 2, 32, 56)},
    {112, 112, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 3, 64, 112), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 56)},
    {112, 112, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 112), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 56)},
    {112, 112, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 128, 56), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 56)},
    {128, 128, 2, NABLA_CUDA_FATTN_TILE_WORD(64, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 64, 64)},
    {128, 128, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 32, 128)},
    {128, 128, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 64, 128)},
    {128, 128, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 32, 128)},
    {128, 128, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64)},
    {192, 128, 2, NABLA_CUDA_FATTN_TILE_WORD(64, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 64, 64)},
    {192, 128, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 32, 64)},
    {192, 128, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
    {192, 128, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
    {192, 128, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
    {256, 256, 2, NABLA_CUDA_FATTN_TILE_WORD(64, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 64, 64)},
    {256, 256, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 3, 32, 64)},
    {256, 256, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 256)},
    {256, 256, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 128)},
    {256, 256, 32, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
    {320, 256, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
    {512, 512, 2, NABLA_CUDA_FATTN_TILE_WORD(64, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(64, 2, 32, 64)},
    {512, 512, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 2, 32, 64)},
    {512, 512, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
    {512, 512, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
    {576, 512, 4, NABLA_CUDA_FATTN_TILE_WORD(128, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(128, 2, 32, 64)},
    {576, 512, 8, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
    {576, 512, 16, NABLA_CUDA_FATTN_TILE_WORD(256, 2, 64, 64), NABLA_CUDA_FATTN_TILE_WORD(256, 2, 32, 64)},
};

constexpr uint32_t nabla_cuda_fattn_tile_config_sm75_up(int dkq, int dv, int ncols) {
    for (const nabla_cuda_fattn_tile_config_row & r : nabla_cuda_fattn_tile_config_rows) {
        if (r.dkq == dkq && r.dv == dv && r.ncols == ncols) {
            return r.sm75_up;
        }
    }
    return 0;
}

constexpr uint32_t nabla_cuda_fattn_tile_config_below_sm75(int dkq, int dv, int ncols) {
    for (const nabla_cuda_fattn_tile_config_row & r : nabla_cuda_fattn_tile_config_rows) {
        if (r.dkq == dkq && r.dv == dv && r.ncols == ncols) {
            return r.below_sm75;
        }
    }
    return 0;
}

// The word a launch on a device of compute capability cc uses (every device this build has code
// for is 750 or above).
constexpr uint32_t nabla_cuda_fattn_tile_config(int dkq, int dv, int ncols, int cc) {
    return cc >= 750 ? nabla_cuda_fattn_tile_config_sm75_up(dkq, dv, ncols)
                     : nabla_cuda_fattn_tile_config_below_sm75(dkq, dv, ncols);
}

constexpr int nabla_cuda_fattn_tile_threads(uint32_t w) { return (int) (w & 0x3ff); }
constexpr int nabla_cuda_fattn_tile_warps(uint32_t w) { return (int) ((w >> 5) & 0x1f); }
constexpr int nabla_cuda_fattn_tile_min_blocks(uint32_t w) { return (int) ((w >> 10) & 0xf); }
constexpr int nabla_cuda_fattn_tile_kv_step(uint32_t w) { return (int) ((w >> 14) & 0x1ff); }
constexpr int nabla_cuda_fattn_tile_k_slice(uint32_t w) { return (int) ((w >> 23) & 0x1ff); }

// The word an instance is compiled with: the table of the architecture being compiled, so that a
// launch on a device below 750, which takes the other table, meets a kernel built for its threads
// and K/V step. The host pass reads the table of 750 and above.
constexpr uint32_t nabla_cuda_fattn_tile_built_word(int dkq, int dv, int ncols) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 750
    return nabla_cuda_fattn_tile_config_below_sm75(dkq, dv, ncols);
#else
    return nabla_cuda_fattn_tile_config_sm75_up(dkq, dv, ncols);
#endif
}

// What an instance (DKQ, DV, ncols1, ncols2) is built with, and the shapes that follow from it.
template <int DKQ, int DV, int ncols1, int ncols2> struct nabla_cuda_fattn_tile_instance {
    static constexpr int ncols = ncols1 * ncols2;
    static constexpr uint32_t word = nabla_cuda_fattn_tile_built_word(DKQ, DV, ncols);
    static_assert(word != 0, "a tile instance without a configuration");
    static constexpr int threads = nabla_cuda_fattn_tile_threads(word);
    static constexpr int warps = threads / 32;
    static constexpr int min_blocks = nabla_cuda_fattn_tile_min_blocks(word);
    static constexpr int kv_step = nabla_cuda_fattn_tile_kv_step(word);
    static constexpr int k_slice = nabla_cuda_fattn_tile_k_slice(word);
    static constexpr int cols_per_warp = ncols >= warps ? ncols / warps : 1;
    static constexpr int warps_per_col = ncols < warps ? warps / ncols : 1;
    static constexpr int k_slices = DKQ / k_slice;
    static constexpr int v_rows = kv_step * k_slice / DV;   // rows of one V chunk
    static constexpr int v_chunks = DV / k_slice;
    static constexpr int rows_per_lane = kv_step / (32 * warps_per_col);
    static constexpr int group = DV <= 64 ? 2 : 4;   // output elements a lane takes at a time
    static constexpr int groups_per_lane = (DV / group + 31) / 32;
    // shared memory, in halves
    static constexpr int q_halves = ncols * DKQ;
    static constexpr int k_pitch = k_slice + 8;
    static constexpr int kv_halves = kv_step * k_pitch > v_rows * DV ? kv_step * k_pitch : v_rows * DV;
    static constexpr int kq_halves = ncols * kv_step;
    static constexpr bool softcap_has_body = DV >= 128;
    static_assert(DKQ % k_slice == 0 && DV % k_slice == 0 && k_slice % 8 == 0, "whole slices of 16-byte pieces");
    static_assert(kv_step % (32 * warps_per_col) == 0 && warps_per_col <= 2, "rows spread evenly over the lanes");
    static_assert(ncols % warps == 0 || warps % ncols == 0, "columns spread evenly over the warps");
    static_assert(v_rows % warps_per_col == 0, "V rows spread evenly over the parts of a column");
};

// The (ncols1, ncols2) instances each head-size pair builds, ncols1 ascending per ncols2; a list
// ends at 0.
struct nabla_cuda_fattn_tile_built {
    int ncols2;
    int ncols1[6];
};

constexpr nabla_cuda_fattn_tile_built nabla_cuda_fattn_tile_built_standard[] = {
    {1, {2, 4, 8, 16, 32, 0}}, {2, {1, 2, 4, 8, 16, 0}}, {4, {1, 2, 4, 8, 0, 0}}, {8, {1, 2, 4, 0, 0, 0}}};
constexpr nabla_cuda_fattn_tile_built nabla_cuda_fattn_tile_built_192_128[] = {{8, {1, 2, 4, 0, 0, 0}},
                                                                               {16, {1, 2, 0, 0, 0, 0}}};
constexpr nabla_cuda_fattn_tile_built nabla_cuda_fattn_tile_built_320_256[] = {{16, {1, 0, 0, 0, 0, 0}}};
constexpr nabla_cuda_fattn_tile_built nabla_cuda_fattn_tile_built_512_512[] = {
    {2, {1, 2, 4, 8, 0, 0}}, {4, {1, 2, 4, 0, 0, 0}}, {8, {1, 2, 0, 0, 0, 0}}};
constexpr nabla_cuda_fattn_tile_built nabla_cuda_fattn_tile_built_576_512[] = {{4, {1, 2, 4, 0, 0, 0}},
                                                                               {16, {1, 0, 0, 0, 0, 0}}};

#define NABLA_CUDA_FATTN_TILE_MAX_NCOLS1 6

// The i-th built ncols1 of (DKQ, DV) with ncols2, 0 past the end of its list (or for a pair or
// ncols2 without instances).
constexpr int nabla_cuda_fattn_tile_built_ncols1(int dkq, int dv, int ncols2, int i) {
    const nabla_cuda_fattn_tile_built * t = nullptr;
    int n = 0;
    if (dkq == dv &&
        (dkq == 40 || dkq == 64 || dkq == 72 || dkq == 80 || dkq == 96 || dkq == 112 || dkq == 128 || dkq == 256)) {
        t = nabla_cuda_fattn_tile_built_standard;
        n = 4;
    } else if (dkq == 192 && dv == 128) {
        t = nabla_cuda_fattn_tile_built_192_128;
        n = 2;
    } else if (dkq == 320 && dv == 256) {
        t = nabla_cuda_fattn_tile_built_320_256;
        n = 1;
    } else if (dkq == 512 && dv == 512) {
        t = nabla_cuda_fattn_tile_built_512_512;
        n = 3;
    } else if (dkq == 576 && dv == 512) {
        t = nabla_cuda_fattn_tile_built_576_512;
        n = 2;
    }
    for (int r = 0; r < n; ++r) {
        if (t[r].ncols2 == ncols2) {
            return i >= 0 && i < NABLA_CUDA_FATTN_TILE_MAX_NCOLS1 ? t[r].ncols1[i] : 0;
        }
    }
    return 0;
}

// Whether the soft-cap variant of a pair has a body: only for V head sizes of 128 and above.
constexpr bool nabla_cuda_fattn_tile_softcap_has_body(int dv) { return dv >= 128; }
