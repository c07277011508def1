#include "cuda-fattn-tile-shape.h"

#include "cuda-fattn-tile-config.h"

#include "base/nabla-impl.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

using built_cols = nabla_cuda_fattn_tile_built;

const built_cols * k_standard = nabla_cuda_fattn_tile_built_standard;
const built_cols * k_192_128 = nabla_cuda_fattn_tile_built_192_128;
const built_cols * k_320_256 = nabla_cuda_fattn_tile_built_320_256;
const built_cols * k_512_512 = nabla_cuda_fattn_tile_built_512_512;
const built_cols * k_576_512 = nabla_cuda_fattn_tile_built_576_512;

template <size_t n> constexpr size_t rows_of(const built_cols (&)[n]) { return n; }

bool is_standard(int64_t dkq, int64_t dv) {
    switch (dkq) {
        case 40:
        case 64:
        case 72:
        case 80:
        case 96:
        case 112:
        case 128:
        case 256: return dv == dkq;
        default: return false;
    }
}

// The smallest built ncols1 that covers n query columns, the largest when none does.
int ncols1_for(const built_cols * table, size_t n_rows, int ncols2, int64_t n) {
    for (size_t r = 0; r < n_rows; ++r) {
        if (table[r].ncols2 != ncols2) {
            continue;
        }
        int last = 0;
        for (int c : table[r].ncols1) {
            if (c == 0) {
                break;
            }
            last = c;
            if (c >= n) {
                return c;
            }
        }
        return last;
    }
    return 0;
}

// Heads of one K/V head may share a block in the standard pairs: one mask for all heads, no
// ALiBi, whole 256-row steps of K, and with 2 to 4 heads per K/V head at most 16 query columns.
bool standard_gqa_opt(const nabla_tensor * dst, int gqa_ratio) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * mask = dst->src[3];
    const float max_bias = nabla_get_op_params_f32(dst, 1);
    const int64_t col_limit = gqa_ratio <= 4 ? 16 : INT_MAX;
    return mask != nullptr && mask->ne[2] == 1 && max_bias == 0.0f && Q->ne[1] <= col_limit && K->ne[1] % 256 == 0;
}

}   // namespace

nabla_cuda_fattn_tile_cols nabla_cuda_fattn_tile_cols_of(const nabla_tensor * dst) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    NABLA_ASSERT(Q->ne[2] % K->ne[2] == 0);
    const int gqa_ratio = (int) (Q->ne[2] / K->ne[2]);
    const int64_t dkq = K->ne[0];
    const int64_t dv = V->ne[0];
    const int64_t n = Q->ne[1];

    const built_cols * table = nullptr;
    size_t n_rows = 0;
    int ncols2 = 0;
    if (is_standard(dkq, dv)) {
        const bool opt = standard_gqa_opt(dst, gqa_ratio);
        ncols2 = opt && gqa_ratio % 8 == 0 ? 8 : opt && gqa_ratio % 4 == 0 ? 4 : opt && gqa_ratio % 2 == 0 ? 2 : 1;
        table = k_standard;
        n_rows = rows_of(nabla_cuda_fattn_tile_built_standard);
    } else if (dkq == 192 && dv == 128) {
        ncols2 = gqa_ratio % 16 == 0 ? 16 : 8;
        table = k_192_128;
        n_rows = rows_of(nabla_cuda_fattn_tile_built_192_128);
    } else if (dkq == 320 && dv == 256) {
        ncols2 = 16;
        table = k_320_256;
        n_rows = rows_of(nabla_cuda_fattn_tile_built_320_256);
    } else if (dkq == 512 && dv == 512) {
        ncols2 = gqa_ratio % 8 == 0 ? 8 : gqa_ratio % 4 == 0 ? 4 : gqa_ratio % 2 == 0 ? 2 : 0;
        table = k_512_512;
        n_rows = rows_of(nabla_cuda_fattn_tile_built_512_512);
    } else if (dkq == 576 && dv == 512) {
        ncols2 = gqa_ratio % 16 == 0 ? 16 : gqa_ratio % 4 == 0 ? 4 : 0;
        table = k_576_512;
        n_rows = rows_of(nabla_cuda_fattn_tile_built_576_512);
    }
    if (ncols2 == 0) {
        return {0, 0};
    }
    return {ncols1_for(table, n_rows, ncols2, n), ncols2};
}

int nabla_cuda_fattn_tile_block_threads(int dkq, int dv, int ncols, bool below_750) {
    return nabla_cuda_fattn_tile_threads(below_750 ? nabla_cuda_fattn_tile_config_below_sm75(dkq, dv, ncols)
                                                   : nabla_cuda_fattn_tile_config_sm75_up(dkq, dv, ncols));
}

bool nabla_cuda_fattn_tile_softcap(const nabla_tensor * dst) { return nabla_get_op_params_f32(dst, 2) != 0.0f; }
