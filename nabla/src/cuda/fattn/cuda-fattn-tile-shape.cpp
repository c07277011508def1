#include "cuda-fattn-tile-shape.h"

#include "base/nabla-impl.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

// The ncols1 values built for one ncols2 of a head-size pair, ascending; 0 ends the list.
struct built_cols {
    int ncols2;
    int ncols1[6];
};

const built_cols k_standard[] = {
    {1, {2, 4, 8, 16, 32, 0}}, {2, {1, 2, 4, 8, 16, 0}}, {4, {1, 2, 4, 8, 0}}, {8, {1, 2, 4, 0}}};
const built_cols k_192_128[] = {{8, {1, 2, 4, 0}}, {16, {1, 2, 0}}};
const built_cols k_320_256[] = {{16, {1, 0}}};
const built_cols k_512_512[] = {{2, {1, 2, 4, 8, 0}}, {4, {1, 2, 4, 0}}, {8, {1, 2, 0}}};
const built_cols k_576_512[] = {{4, {1, 2, 4, 0}}, {16, {1, 0}}};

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

// Threads per block of both tables, by (DKQ, DV, ncols).
struct block_row {
    int dkq, dv, ncols;
    int built;       // the table of 750 and above
    int below_750;   // the table of devices below 750
};

const block_row k_blocks[] = {
    {40, 40, 2, 128, 64},     {40, 40, 4, 128, 128},    {40, 40, 8, 128, 256},    {40, 40, 16, 256, 256},
    {40, 40, 32, 256, 256},   {64, 64, 2, 64, 128},     {64, 64, 4, 128, 128},    {64, 64, 8, 256, 128},
    {64, 64, 16, 256, 128},   {64, 64, 32, 256, 256},   {72, 72, 2, 128, 64},     {72, 72, 4, 128, 128},
    {72, 72, 8, 256, 256},    {72, 72, 16, 256, 256},   {72, 72, 32, 256, 256},   {80, 80, 2, 128, 64},
    {80, 80, 4, 128, 128},    {80, 80, 8, 256, 256},    {80, 80, 16, 256, 256},   {80, 80, 32, 256, 256},
    {96, 96, 2, 64, 64},      {96, 96, 4, 128, 128},    {96, 96, 8, 256, 256},    {96, 96, 16, 256, 256},
    {96, 96, 32, 256, 256},   {112, 112, 2, 128, 64},   {112, 112, 4, 128, 128},  {112, 112, 8, 256, 256},
    {112, 112, 16, 256, 256}, {112, 112, 32, 256, 256}, {128, 128, 2, 64, 128},   {128, 128, 4, 128, 128},
    {128, 128, 8, 256, 128},  {128, 128, 16, 256, 128}, {128, 128, 32, 256, 256}, {192, 128, 2, 64, 128},
    {192, 128, 4, 128, 128},  {192, 128, 8, 256, 256},  {192, 128, 16, 256, 256}, {192, 128, 32, 256, 256},
    {256, 256, 2, 64, 128},   {256, 256, 4, 128, 128},  {256, 256, 8, 256, 256},  {256, 256, 16, 256, 256},
    {256, 256, 32, 256, 256}, {320, 256, 16, 256, 256}, {512, 512, 2, 64, 64},    {512, 512, 4, 128, 128},
    {512, 512, 8, 256, 256},  {512, 512, 16, 256, 256}, {576, 512, 4, 128, 128},  {576, 512, 8, 256, 256},
    {576, 512, 16, 256, 256},
};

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
        n_rows = sizeof(k_standard) / sizeof(k_standard[0]);
    } else if (dkq == 192 && dv == 128) {
        ncols2 = gqa_ratio % 16 == 0 ? 16 : 8;
        table = k_192_128;
        n_rows = sizeof(k_192_128) / sizeof(k_192_128[0]);
    } else if (dkq == 320 && dv == 256) {
        ncols2 = 16;
        table = k_320_256;
        n_rows = sizeof(k_320_256) / sizeof(k_320_256[0]);
    } else if (dkq == 512 && dv == 512) {
        ncols2 = gqa_ratio % 8 == 0 ? 8 : gqa_ratio % 4 == 0 ? 4 : gqa_ratio % 2 == 0 ? 2 : 0;
        table = k_512_512;
        n_rows = sizeof(k_512_512) / sizeof(k_512_512[0]);
    } else if (dkq == 576 && dv == 512) {
        ncols2 = gqa_ratio % 16 == 0 ? 16 : gqa_ratio % 4 == 0 ? 4 : 0;
        table = k_576_512;
        n_rows = sizeof(k_576_512) / sizeof(k_576_512[0]);
    }
    if (ncols2 == 0) {
        return {0, 0};
    }
    return {ncols1_for(table, n_rows, ncols2, n), ncols2};
}

int nabla_cuda_fattn_tile_block_threads(int dkq, int dv, int ncols, bool below_750) {
    for (const block_row & r : k_blocks) {
        if (r.dkq == dkq && r.dv == dv && r.ncols == ncols) {
            return below_750 ? r.below_750 : r.built;
        }
    }
    return 0;
}
