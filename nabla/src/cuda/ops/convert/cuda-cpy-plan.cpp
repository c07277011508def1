/*
 * Turns a source and a destination tensor into one copy path with its geometry, working from
 * tensor metadata alone. Same-type pairs are tried first as one linear copy, then as a pitched 2-D
 * copy; what remains is looked up in the pair table, whose kind selects the element, tile or block
 * kernels. The support test walks the same decisions in the same order but answers false where the
 * planner aborts, so a layout condition changed in one must change in the other.
 */
#include "cuda-cpy-plan.h"

#include <climits>

namespace {

// The fourth extents are not carried: the offset functions get index 3 by dividing by the product
// of the first three.
nabla_cuda_cpy_args args_of(const nabla_tensor * src0, const nabla_tensor * src1) {
    nabla_cuda_cpy_args a;
    a.ne = nabla_nelements(src0);
    a.ne00 = src0->ne[0];
    a.ne01 = src0->ne[1];
    a.ne02 = src0->ne[2];
    a.nb00 = (int64_t) src0->nb[0];
    a.nb01 = (int64_t) src0->nb[1];
    a.nb02 = (int64_t) src0->nb[2];
    a.nb03 = (int64_t) src0->nb[3];
    a.ne10 = src1->ne[0];
    a.ne11 = src1->ne[1];
    a.ne12 = src1->ne[2];
    a.nb10 = (int64_t) src1->nb[0];
    a.nb11 = (int64_t) src1->nb[1];
    a.nb12 = (int64_t) src1->nb[2];
    a.nb13 = (int64_t) src1->nb[3];
    return a;
}

// The text names the public copy, not this helper. Being noreturn lets the planner use the pair
// after its null check.
[[noreturn]] void unsupported(const nabla_tensor * src0, const nabla_tensor * src1) {
    NABLA_ABORT("%s: unsupported type combination (%s to %s)\n", "nabla_cuda_cpy", nabla_type_name(src0->type),
                nabla_type_name(src1->type));
}

// The 2-D form of a same-type copy of one shape: k dense leading dimensions (1 to 3), every one
// above k of extent 1, and both pitches at least the dense run.
bool plan_2d(const nabla_tensor * src0, const nabla_tensor * src1, nabla_cuda_cpy_plan & plan) {
    // run is the byte length of the prefix dense on both sides. For f32 extents 8, 4, 3, 1 with
    // source strides 4, 32, 256 and destination strides 4, 32, 128 it grows 4, 32, 128 and stops
    // at k = 2: width 128, height 3, pitches 256 and 128.
    size_t run = nabla_element_size(src0);
    int k = 0;
    while (k < 4 && src0->nb[k] == run && src1->nb[k] == run) {
        run *= (size_t) src0->ne[k];
        k++;
    }
    // At k = 0 the elements themselves are spaced apart; at k = 4 no dimension is left to supply a
    // height and pitch.
    if (k < 1 || k > 3) {
        return false;
    }
    // A 2-D copy has a single pitched dimension, so a larger extent above k would be left
    // uncopied.
    for (int d = k + 1; d < 4; ++d) {
        if (src0->ne[d] != 1) {
            return false;
        }
    }
    // CUDA rejects a width above either pitch; such strides come from permuted or repeated rows.
    if (src0->nb[k] < run || src1->nb[k] < run) {
        return false;
    }
    plan.path = nabla_cuda_cpy_path::memcpy_2d;
    plan.width = run;
    plan.height = (size_t) src0->ne[k];
    plan.src_pitch = src0->nb[k];
    plan.dst_pitch = src1->nb[k];
    return true;
}

// The f32 side of a block copy: each 32-value block must be 32 consecutive floats.
bool block_runs_dense(const nabla_tensor * t) {
    // With ne[0] = 48 the second block takes values 32 to 63 and crosses into the next row, which
    // works only without a gap between rows.
    return t->nb[0] == sizeof(float) && (t->ne[0] % 32 == 0 || nabla_is_contiguous(t));
}

// Rounds up, so 130 elements in blocks of 64 give 3 blocks, and the surplus threads return on
// their bounds check. The assert keeps the count within CUDA's limit for a grid's x dimension.
nabla_cuda_grid element_grid(int64_t n, int64_t per_block) {
    const int64_t num_blocks = (n + per_block - 1) / per_block;
    NABLA_ASSERT(num_blocks <= INT_MAX);
    return {(uint32_t) num_blocks, 1, 1};
}

}   // namespace

bool nabla_cuda_cpy_supported(const nabla_tensor * src0, const nabla_tensor * src1) {
    if (nabla_nelements(src0) != nabla_nelements(src1)) {
        return false;
    }
    if (src0->type == src1->type) {
        if (nabla_is_contiguous(src0) && nabla_is_contiguous(src1)) {
            return nabla_nbytes(src0) == nabla_nbytes(src1);
        }
        nabla_cuda_cpy_plan plan = {};
        // plan_2d multiplies extents by the element size, which holds only for types with one
        // value per block. The plan filled here is discarded.
        if (nabla_are_same_shape(src0, src1) && nabla_blck_size(src0->type) == 1 && plan_2d(src0, src1, plan)) {
            return true;
        }
    }
    const nabla_cuda_cpy_pair * pair = nabla_cuda_cpy_find_pair(src0->type, src1->type);
    if (pair == nullptr) {
        return false;
    }
    switch (pair->kind) {
        case nabla_cuda_cpy_kind::quantize: return block_runs_dense(src0) && nabla_nelements(src0) % 32 == 0;
        // The source needs no such test, as each of its blocks is addressed through its own
        // strides.
        case nabla_cuda_cpy_kind::dequantize: return block_runs_dense(src1);
        // The other kinds can fall back to the strided kernel, which takes any layout.
        default: return true;
    }
}

bool nabla_cuda_cpy_transposable(const nabla_tensor * src0, const nabla_tensor * src1) {
    const size_t es = nabla_element_size(src0);
    const bool stack = src0->nb[1] == es && src0->ne[3] == 1 &&
                       src0->nb[2] == (size_t) (src0->ne[0] * src0->ne[1]) * es && nabla_is_contiguous(src1);
    if (!stack) {
        return false;
    }
    // the kernel reads element (a, b) at a * B + b: dense columns, or one row when 1 and 2 fold
    const bool folded = (int64_t) src0->nb[0] > (int64_t) src0->nb[2];
    // Extents 3, 5, 2 of f32 with nb[0] = 20 and nb[2] = 60 are not folded: 20 equals 5 * 4, so
    // two 3 by 5 matrices are read. Extents 1, 5, 2 with nb[0] = 40 and nb[2] = 20 fold into one
    // row of 10.
    return folded ? src0->ne[0] == 1 : src0->nb[0] == (size_t) src0->ne[1] * es;
}

nabla_cuda_cpy_plan nabla_cuda_plan_cpy(const nabla_tensor * src0, const nabla_tensor * src1) {
    const int64_t ne = nabla_nelements(src0);
    NABLA_ASSERT(ne == nabla_nelements(src1));

    nabla_cuda_cpy_plan plan = {};
    plan.args = args_of(src0, src1);
    const bool contiguous = nabla_is_contiguous(src0) && nabla_is_contiguous(src1);

    if (src0->type == src1->type) {
        if (contiguous) {
            NABLA_ASSERT(nabla_nbytes(src0) == nabla_nbytes(src1));
            plan.path = nabla_cuda_cpy_path::memcpy;
            plan.nbytes = nabla_nbytes(src0);
            return plan;
        }
        if (nabla_are_same_shape(src0, src1) && nabla_blck_size(src0->type) == 1 && plan_2d(src0, src1, plan)) {
            return plan;
        }
    }

    const nabla_cuda_cpy_pair * pair = nabla_cuda_cpy_find_pair(src0->type, src1->type);
    if (pair == nullptr) {
        unsupported(src0, src1);
    }
    plan.pair = pair;
    switch (pair->kind) {
        case nabla_cuda_cpy_kind::element:
            // The contiguous kernel indexes both sides as plain arrays, so one strided side is
            // enough to rule it out.
            plan.path = contiguous ? nabla_cuda_cpy_path::contiguous : nabla_cuda_cpy_path::strided;
            plan.grid = element_grid(ne, 64);
            return plan;
        case nabla_cuda_cpy_kind::byte_copy:
            plan.path = nabla_cuda_cpy_path::strided;
            plan.grid = element_grid(ne, 64);
            return plan;
        case nabla_cuda_cpy_kind::transposable:
            if (nabla_cuda_cpy_transposable(src0, src1)) {
                const int64_t A = src0->ne[0];
                const bool fold = (int64_t) src0->nb[0] > (int64_t) src0->nb[2];
                const int64_t B = fold ? src0->ne[1] * src0->ne[2] : src0->ne[1];
                const int64_t M = ne / (A * B);
                const nabla_cuda_grid g = nabla_cuda_cpy_tile_grid(A, B, M);
                if (g.y <= 65535 && g.z <= 65535) {   // else the strided kernel
                    plan.path = nabla_cuda_cpy_path::tile;
                    plan.grid = g;
                    // Overwritten only once the grid fits, because the strided fallback below
                    // still needs the original extents.
                    plan.args.ne00 = A;
                    plan.args.ne01 = B;
                    plan.args.ne02 = M;
                    return plan;
                }
            }
            plan.path = nabla_cuda_cpy_path::strided;
            plan.grid = element_grid(ne, 64);
            return plan;
        case nabla_cuda_cpy_kind::quantize:
            if (!block_runs_dense(src0)) {
                unsupported(src0, src1);
            }
            switch (src1->type) {
                case NABLA_TYPE_Q8_0: NABLA_ASSERT(ne % QK8_0 == 0); break;
                case NABLA_TYPE_Q4_0: NABLA_ASSERT(ne % QK4_0 == 0); break;
                case NABLA_TYPE_Q4_1: NABLA_ASSERT(ne % QK4_1 == 0); break;
                case NABLA_TYPE_Q5_0: NABLA_ASSERT(ne % QK5_0 == 0); break;
                case NABLA_TYPE_Q5_1: NABLA_ASSERT(ne % QK5_1 == 0); break;
                default: NABLA_ASSERT(ne % QK4_NL == 0); break;
            }
            plan.path = nabla_cuda_cpy_path::quantize;
            // One thread handles one 32-value block: 4096 values make 128 threads in 2 thread
            // blocks.
            plan.grid = element_grid(ne / 32, 64);
            return plan;
        case nabla_cuda_cpy_kind::dequantize:
            if (!block_runs_dense(src1)) {
                unsupported(src0, src1);
            }
            plan.path = nabla_cuda_cpy_path::dequantize;
            plan.grid = element_grid(ne / 32, 64);
            return plan;
    }
    unsupported(src0, src1);
}
