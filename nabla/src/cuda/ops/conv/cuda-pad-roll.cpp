/*
 * Plans and launches reflect padding and cyclic rolls of F32 tensors in blocks of 256 threads.
 * Each op builds its plan from the node and passes it with the data pointers to a launcher on the
 * context's current stream. Padding may need several launches, whereas a roll fits one grid. The
 * support check repeats the planners' shape and block-count conditions as a plain yes or no, where
 * the planners would abort.
 */
#include "cuda-pad-roll.h"

#include "base/nabla-impl.h"

#include <climits>
#include <cstdint>

// Cuts the flat block range into consecutive pieces: 20,000,000 blocks become {0, 16777215} and
// {16777215, 3222785}. Zero blocks give an empty list.
std::vector<nabla_cuda_pad_reflect_launch> nabla_cuda_pad_reflect_split(uint32_t nblocks) {
    std::vector<nabla_cuda_pad_reflect_launch> launches;
    for (uint64_t done = 0; done < nblocks;) {
        const uint64_t rest = nblocks - done;
        const uint32_t blocks =
            (uint32_t) (rest < NABLA_CUDA_PAD_REFLECT_MAX_GRID_X ? rest : NABLA_CUDA_PAD_REFLECT_MAX_GRID_X);
        launches.push_back({(uint32_t) done, blocks});
        done += blocks;
    }
    return launches;
}

nabla_cuda_pad_reflect_plan nabla_cuda_plan_pad_reflect_1d(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);

    nabla_cuda_pad_reflect_plan plan = {};
    nabla_cuda_pad_reflect_args & p = plan.args;
    p.p0 = nabla_get_op_params_i32(dst, 0);
    p.p1 = nabla_get_op_params_i32(dst, 1);
    const int64_t ne00 = src0->ne[0];
    const int64_t ne0 = dst->ne[0];
    // The thread divides its flat block index by the row count: with 3 rows, block 7 is tile 2 of
    // row 1.
    p.ne01_fd = nabla_cuda_fastdiv_init((uint64_t) src0->ne[1]);
    const int p0 = p.p0, p1 = p.p1;
    NABLA_ASSERT(ne0 == ne00 + p0 + p1);
    p.ne0 = ne0;
    p.ne00 = ne00;
    p.ne02 = src0->ne[2];
    p.ne03 = src0->ne[3];
    for (int d = 0; d < 4; ++d) {
        p.nb0[d] = src0->nb[d];
        p.nb[d] = dst->nb[d];
    }
    // A partial tile counts as whole: ne0 = 300 needs 2 tiles, and threads whose column reaches
    // 300 write nothing.
    const uint64_t tiles = (uint64_t) (ne0 + 255) / 256;
    const uint64_t nblocks = (uint64_t) src0->ne[1] * tiles;
    // The thread adds block and launch offset in 32 bits, and the split takes a 32-bit count, so a
    // larger total would be cut off.
    NABLA_ASSERT(nblocks <= UINT32_MAX);
    plan.nblocks = nblocks;
    plan.launches = nabla_cuda_pad_reflect_split((uint32_t) nblocks);
    return plan;
}

nabla_cuda_roll_plan nabla_cuda_plan_roll(const nabla_tensor * dst) {
    NABLA_ASSERT(dst->src[0]->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_are_same_shape(dst->src[0], dst));
    const nabla_tensor * src0 = dst->src[0];
    nabla_cuda_roll_plan p = {};
    for (int d = 0; d < 4; ++d) {
        p.ne[d] = src0->ne[d];
        p.nb0[d] = src0->nb[d];
        // The wrap corrects by one extent only, so each shift must lie strictly between -ne and
        // ne. With ne = 5 and s = 2, destination 0 reads source -2 + 5 = 3.
        p.s[d] = nabla_get_op_params_i32(dst, d);
    }
    // One thread serves one element, and the destination is written at that flat index, so it has
    // to be packed; only the source has strides in the plan.
    p.n = nabla_nelements(src0);
    const int64_t blocks = (p.n + 255) / 256;
    NABLA_ASSERT(blocks <= INT32_MAX);
    p.grid = dim3((unsigned) blocks, 1, 1);
    return p;
}

void nabla_cuda_op_pad_reflect_1d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_pad_reflect_plan p = nabla_cuda_plan_pad_reflect_1d(dst);
    pad_reflect_1d_f32_cuda(dst->src[0]->data, dst->data, p, stream_current(ctx));
}

void nabla_cuda_op_roll(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_roll_plan p = nabla_cuda_plan_roll(dst);
    roll_f32_cuda((const float *) dst->src[0]->data, (float *) dst->data, p, stream_current(ctx));
}

bool nabla_cuda_pad_roll_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    if (src0 == nullptr || src0->type != NABLA_TYPE_F32 || node->type != NABLA_TYPE_F32) {
        return false;
    }
    switch (node->op) {
        case NABLA_OP_PAD_REFLECT_1D: {
            const int64_t p0 = nabla_get_op_params_i32(node, 0), p1 = nabla_get_op_params_i32(node, 1);
            const uint64_t tiles = (uint64_t) (node->ne[0] + 255) / 256;
            return node->ne[0] == src0->ne[0] + p0 + p1 && (uint64_t) src0->ne[1] * tiles <= UINT32_MAX;
        }
        case NABLA_OP_ROLL: return nabla_are_same_shape(src0, node) && (nabla_nelements(src0) + 255) / 256 <= INT32_MAX;
        default: return false;
    }
}
