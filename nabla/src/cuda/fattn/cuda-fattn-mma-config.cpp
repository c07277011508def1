/*
 * Picks the tensor-core flash-attention record for a head shape, a column count and a device, then
 * derives from it the warps, stages, row padding and shared memory a launch uses. The device code
 * and architecture list choose the table, and the sizes follow from its record. The forms without
 * an architecture list pass the compiled one. The byte total has to agree with the block map in
 * fattn_mma_smem_of, so a size changed here must change there too.
 */
#include "cuda-fattn-mma-config.h"

#include "base/nabla-impl.h"
#include "cuda-fattn-select.h"

#include <algorithm>

namespace {

// The table follows the highest compiled architecture for cc, not cc alone. Codes above 0xFFFFF
// are refused.
bool nvidia_from_800(int cc, nabla_cuda_arch_list archs) {
    return cc >= 750 && cc <= 0xFFFFF && nabla_cuda_highest_arch_in(cc, archs) >= 800;
}

}   // namespace

fattn_mma_params fattn_mma_get_config_in(int DKQ, int DV, int ncols, int cc, nabla_cuda_arch_list archs) {
    if (nvidia_from_800(cc, archs)) {
        return fattn_mma_table_cc800(DKQ, DV, ncols);
    }
    if (turing_mma_available_in(cc, archs)) {
        return fattn_mma_table_turing(DKQ, DV, ncols);
    }
    // no table for Volta: the build takes no architecture below 750, so every code here stops
    if (!volta_mma_available_in(cc, archs)) {
        nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", "volta_mma_available(cc)");
    }
    return fattn_mma_default_params();
}

fattn_mma_params fattn_mma_get_config(int DKQ, int DV, int ncols, int cc) {
    return fattn_mma_get_config_in(DKQ, DV, ncols, cc, nabla_cuda_compiled_archs());
}

bool fattn_mma_config_check_in(int DKQ, int DV, int ncols, int cc, nabla_cuda_arch_list archs) {
    if (!turing_mma_available_in(cc, archs)) {
        return false;
    }
    const fattn_mma_params cfg = fattn_mma_get_config_in(DKQ, DV, ncols, cc, archs);
    // Chunks of 128 and 128 pass, 48 and 48 do not; the default record's zero chunks pass as well.
    return cfg.k_chunk % 32 == 0 && cfg.v_chunk % 32 == 0;
}

bool fattn_mma_config_check(int DKQ, int DV, int ncols, int cc) {
    return fattn_mma_config_check_in(DKQ, DV, ncols, cc, nabla_cuda_compiled_archs());
}

nabla_cuda_fattn_mma_launch nabla_cuda_fattn_mma_launch_of_in(int DKQ, int DV, int ncols1, int ncols2, int cc,
                                                              int warp_size, nabla_cuda_arch_list archs) {
    const int ncols = ncols1 * ncols2;
    // the device questions once: the record, the padding check and the granularity all ask them
    const bool from_800 = nvidia_from_800(cc, archs);
    const bool turing_mma = from_800 || turing_mma_available_in(cc, archs);
    nabla_cuda_fattn_mma_launch l = {};
    l.cfg = from_800     ? fattn_mma_table_cc800(DKQ, DV, ncols)
            : turing_mma ? fattn_mma_table_turing(DKQ, DV, ncols)
                         : fattn_mma_get_config_in(DKQ, DV, ncols, cc, archs);
    l.nwarps = l.cfg.threads / warp_size;
    // With ncols2 of 1, or below 800, the record's stage count is dropped and K and V share one
    // buffer.
    l.stages = ncols2 >= 2 && from_800 ? l.cfg.stages : 0;
    // as fattn_mma_config_check
    l.pad = turing_mma && l.cfg.k_chunk % 32 == 0 && l.cfg.v_chunk % 32 == 0 ? 0 : 4;
    const int64_t k_row = l.cfg.k_chunk + l.pad;
    const int64_t v_row = l.cfg.v_chunk + l.pad;
    if (DKQ == 576) {
        // V is read from K's rows: shared memory holds K rows only
        l.kv = l.cfg.kv_tile * k_row * (l.stages <= 1 ? 1 : 2);
    } else {
        // One shared buffer needs the wider row; two stages keep K and V resident together and
        // need the sum.
        l.kv = l.cfg.kv_tile * (l.stages <= 1 ? std::max(k_row, v_row) : k_row + v_row);
    }
    l.mask = (int64_t) ncols1 * (l.cfg.kv_tile / 2 + 4);
    // Q rows staged at the head size rounded up to 16 (40 stages 48 halves)
    l.q = (int64_t) ncols * ((DKQ + 15) / 16 * 16 / 2 + 4);
    const int granularity = turing_mma ? 16 : 32;   // as nabla_cuda_fattn_mma_cols_granularity
    l.combine = (int64_t) l.nwarps * std::min(granularity, ncols) * (l.cfg.combine_chunk + 4);
    // For 128/128 with 32 x 1 columns and 32-thread warps from 800, q is 2176, kv 4096 and mask
    // 1152, so tiles is max(2176, 5248) = 5248. Combine is 4352 and reuses the same memory, giving
    // 4 * 5248 = 20992 bytes.
    const int64_t tiles = l.cfg.q_in_registers ? std::max(l.q, l.kv + l.mask) : l.q + l.kv + l.mask;
    l.nbytes_shared_total = (size_t) (4 * std::max(l.combine, tiles));
    l.two_stage = l.stages == 2;
    return l;
}

nabla_cuda_fattn_mma_launch nabla_cuda_fattn_mma_launch_of(int DKQ, int DV, int ncols1, int ncols2, int cc,
                                                           int warp_size) {
    return nabla_cuda_fattn_mma_launch_of_in(DKQ, DV, ncols1, ncols2, cc, warp_size, nabla_cuda_compiled_archs());
}
