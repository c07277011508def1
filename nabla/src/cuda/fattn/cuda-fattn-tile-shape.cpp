#include "cuda-fattn-tile-shape.h"

#include "cuda-fattn-tile-config.h"

#include "base/nabla-impl.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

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

// The smallest built ncols1 of (DKQ, DV) with ncols2 that covers n query columns, the largest when
// none does.
int ncols1_for(int dkq, int dv, int ncols2, int64_t n) {
    int last = 0;
    for (int i = 0; i < NABLA_CUDA_FATTN_TILE_MAX_NCOLS1; ++i) {
        const int c = nabla_cuda_fattn_tile_built_ncols1(dkq, dv, ncols2, i);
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

    int ncols2 = 0;
    if (is_standard(dkq, dv)) {
        const bool opt = standard_gqa_opt(dst, gqa_ratio);
        ncols2 = opt && gqa_ratio % 8 == 0 ? 8 : opt && gqa_ratio % 4 == 0 ? 4 : opt && gqa_ratio % 2 == 0 ? 2 : 1;
    } else if (dkq == 192 && dv == 128) {
        ncols2 = gqa_ratio % 16 == 0 ? 16 : 8;
    } else if (dkq == 320 && dv == 256) {
        ncols2 = 16;
    } else if (dkq == 512 && dv == 512) {
        ncols2 = gqa_ratio % 8 == 0 ? 8 : gqa_ratio % 4 == 0 ? 4 : gqa_ratio % 2 == 0 ? 2 : 0;
    } else if (dkq == 576 && dv == 512) {
        ncols2 = gqa_ratio % 16 == 0 ? 16 : gqa_ratio % 4 == 0 ? 4 : 0;
    }
    if (ncols2 == 0) {
        return {0, 0};
    }
    return {ncols1_for((int) dkq, (int) dv, ncols2, n), ncols2};
}

int nabla_cuda_fattn_tile_block_threads(int dkq, int dv, int ncols, bool below_750) {
    return nabla_cuda_fattn_tile_threads(below_750 ? nabla_cuda_fattn_tile_config_below_sm75(dkq, dv, ncols)
                                                   : nabla_cuda_fattn_tile_config_sm75_up(dkq, dv, ncols));
}

bool nabla_cuda_fattn_tile_softcap(const nabla_tensor * dst) { return nabla_get_op_params_f32(dst, 2) != 0.0f; }
