#pragma once
// The key-bound pass of the flash-attention launcher walked on the host: what the scan kernel's
// block computes for one tile, from the host-device pieces the kernel calls.
#include "fattn/cuda-fattn-elem.h"

#include <cstdint>
#include <vector>

namespace tarn_test {

// The key bound of (tile jt, sequence s) over iter_k blocks of 256 keys of an f16 mask with row
// stride s31 and sequence stride s33 (both in halves): the 128 threads' test of each block, from
// the end, stopping at the first block some row leaves open.
inline int fattn_scan_tile(const std::vector<uint16_t> & mask, int64_t s31, int64_t s33, int ncols1, int jt, int s,
                           int ne01, int ne33, int iter_k) {
    const int nrows = nabla_cuda_fattn_tile_rows(jt, ncols1, ne01);
    const int64_t base = nabla_cuda_fattn_kv_max_base(jt, ncols1, s, ne33, s31, s33);
    int end = iter_k * 256;
    while (end > 0) {
        bool all = true;
        for (int t = 0; t < 128; ++t) {
            all = all &&
                  nabla_cuda_fattn_kv_pair_excluded((const uint32_t *) mask.data(), base, s31, nrows, end - 256, t);
        }
        if (!all) {
            break;
        }
        end -= 256;
    }
    return end;
}

}   // namespace tarn_test
