#pragma once
// The configuration of the tensor-core flash-attention kernels per (DKQ, DV, ncols, device) and
// the launch quantities every tensor-core case derives from it: warps per block, dynamic shared
// memory, the KV tile handed to the launcher and whether the K/V loads run in two stages. The
// tables are constexpr so that a kernel can be built for the very record its case reads.
#include "base/nabla-host-device.h"
#include "core/cuda-arch.h"

#include <cstddef>
#include <cstdint>

struct fattn_mma_params {
    int32_t threads;         // threads per block
    int32_t blocks_per_sm;   // resident blocks the configuration aims at
    int32_t kv_tile;         // KV rows per tile (the launcher's nbatch_fa)
    int32_t k_chunk;         // half2 values of a K row staged per pass
    int32_t v_chunk;         // half2 values of a V row staged per pass
    int32_t combine_chunk;   // half2 values per output column the warps exchange per combine step
    int32_t stages;          // K/V load pipeline depth: 2 keeps K and V resident, 1 shares a buffer
    bool q_in_registers;     // Q leaves shared memory after loading, so its room is reused
};

// Any (DKQ, DV, ncols) a table does not list.
NABLA_HOST_DEVICE constexpr fattn_mma_params fattn_mma_default_params() { return {32, 1, 0, 0, 0, 0, 0, false}; }

// Devices whose highest compiled architecture is 800 or above.
NABLA_HOST_DEVICE constexpr fattn_mma_params fattn_mma_table_cc800(int DKQ, int DV, int ncols) {
    if (DKQ == DV && DKQ <= 128) {
        // K rows of DKQ / 2 half2 values, rounded up to a multiple of 8
        int chunk = 0;
        switch (DKQ) {
            case 40: chunk = 24; break;
            case 64: chunk = 32; break;
            case 72:
            case 80: chunk = 40; break;
            case 96: chunk = 48; break;
            case 112: chunk = 56; break;
            case 128: chunk = 64; break;
            default: return fattn_mma_default_params();
        }
        switch (ncols) {
            case 8: return {128, 2, 128, chunk, chunk, chunk, 2, true};
            case 16:
            case 32:
            case 64: return {128, 2, 64, chunk, chunk, chunk, 2, true};
            default: return fattn_mma_default_params();
        }
    }
    if (DKQ == 192 && DV == 128) {
        switch (ncols) {
            case 8: return {64, 4, 64, 96, 64, 64, 2, true};
            case 16: return {64, 4, 32, 96, 64, 64, 2, true};
            case 32:
            case 64: return {128, 2, 32, 96, 64, 64, 2, true};
            default: return fattn_mma_default_params();
        }
    }
    if (DKQ == 256 && DV == 256) {
        switch (ncols) {
            case 8: return {128, 2, 64, 128, 128, 128, 2, true};
            case 16: return {256, 1, 64, 128, 128, 128, 2, true};
            case 32:
            case 64: return {128, 2, 32, 128, 128, 128, 2, true};
            default: return fattn_mma_default_params();
        }
    }
    if (DKQ == 320 && DV == 256) {
        switch (ncols) {
            case 32: return {128, 2, 32, 128, 128, 128, 1, false};
            case 64: return {256, 1, 32, 128, 128, 128, 1, false};
            default: return fattn_mma_default_params();
        }
    }
    if (DKQ == 512 && DV == 512) {
        switch (ncols) {
            case 8: return {128, 2, 64, 128, 128, 128, 1, false};
            case 16: return {256, 1, 64, 128, 128, 128, 1, false};
            case 32:
            case 64: return {256, 1, 32, 128, 128, 128, 1, false};
            default: return fattn_mma_default_params();
        }
    }
    if (DKQ == 576 && DV == 512) {
        switch (ncols) {
            case 8:
            case 16: return {64, 4, 32, 288, 256, 128, 1, false};
            case 32: return {128, 2, 32, 160, 128, 128, 1, false};
            case 64: return {256, 1, 32, 160, 128, 128, 1, false};
            default: return fattn_mma_default_params();
        }
    }
    return fattn_mma_default_params();
}

// Turing (codes 750 to 799): smaller blocks where the cc800 entries would not fit.
NABLA_HOST_DEVICE constexpr fattn_mma_params fattn_mma_table_turing(int DKQ, int DV, int ncols) {
    if (DKQ == 256 && DV == 256) {
        switch (ncols) {
            case 16: return {128, 2, 64, 128, 128, 128, 2, true};
            case 32:
            case 64: return {128, 2, 64, 128, 128, 64, 2, true};
            default: break;
        }
    }
    if (DKQ == 512 && DV == 512) {
        switch (ncols) {
            case 8:
            case 16: return {64, 4, 32, 96, 64, 128, 1, false};
            case 32: return {128, 2, 32, 128, 128, 128, 1, false};
            default: break;
        }
    }
    if (DKQ == 576 && DV == 512 && (ncols == 8 || ncols == 16)) {
        return {64, 4, 32, 96, 64, 128, 1, false};
    }
    return fattn_mma_table_cc800(DKQ, DV, ncols);
}

// The record for a device code (100 * major + 10 * minor) under the architecture list archs: the
// cc800 table from 800, the Turing table from 750; a code below both stops on
// "volta_mma_available(cc)".
fattn_mma_params fattn_mma_get_config_in(int DKQ, int DV, int ncols, int cc, nabla_cuda_arch_list archs);
fattn_mma_params fattn_mma_get_config(int DKQ, int DV, int ncols, int cc);

// Whether K and V rows need no padding: Turing tensor cores and both chunks multiples of 32.
bool fattn_mma_config_check_in(int DKQ, int DV, int ncols, int cc, nabla_cuda_arch_list archs);
bool fattn_mma_config_check(int DKQ, int DV, int ncols, int cc);

// What a tensor-core case of (DKQ, DV, ncols1, ncols2) launches with; the counts in half2 values.
struct nabla_cuda_fattn_mma_launch {
    fattn_mma_params cfg;
    int nwarps;
    int stages;   // effective: the record's with ncols2 >= 2 from 800, else 0
    int pad;      // half2 values added to a K and a V row
    int64_t kv, mask, q, combine;
    size_t nbytes_shared_total;
    bool two_stage;   // stages == 2; a sparse launch turns it off itself
};

nabla_cuda_fattn_mma_launch nabla_cuda_fattn_mma_launch_of_in(int DKQ, int DV, int ncols1, int ncols2, int cc,
                                                              int warp_size, nabla_cuda_arch_list archs);
nabla_cuda_fattn_mma_launch nabla_cuda_fattn_mma_launch_of(int DKQ, int DV, int ncols1, int ncols2, int cc,
                                                           int warp_size);
