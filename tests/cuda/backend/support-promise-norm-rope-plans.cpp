/*
 * Maps a norm or rope node to exactly one launch by asking the operation's planner and repacking
 * its result. Unlike the attention planner, it assigns out instead of appending to a list, and
 * leaves it untouched when it returns false.
 */
#include "support-promise-norm-rope-plans.h"

#include "ops/norm-rope/cuda-norm-plan.h"
#include "ops/norm-rope/cuda-rope-plan.h"

namespace {

// No shared size is given, so that member keeps its default.
support_promise_launch rows_launch(const nabla_cuda_rows_plan & p) {
    return {{p.grid.x, p.grid.y, p.grid.z}, {(uint64_t) p.shape.block, 1, 1}};
}

}   // namespace

bool support_promise_plan_norm_rope(const nabla_tensor * node, support_promise_launch & out) {
    switch (node->op) {
        case NABLA_OP_NORM: out = rows_launch(nabla_cuda_plan_norm(node, nullptr, nullptr)); return true;
        case NABLA_OP_RMS_NORM: out = rows_launch(nabla_cuda_plan_rms_norm(node)); return true;
        case NABLA_OP_L2_NORM: out = rows_launch(nabla_cuda_plan_l2_norm(node)); return true;
        case NABLA_OP_ROPE: {
            // Forward and backward use the same planner, told apart by its last argument. The
            // block is 256 threads along y, so a grid of 4, 2, 3 means 24 blocks and 6144 threads.
            const nabla_cuda_rope_plan p = nabla_cuda_plan_rope(node, nullptr, true);
            out = {{p.grid.x, p.grid.y, p.grid.z}, {1, 256, 1}};
            return true;
        }
        case NABLA_OP_ROPE_BACK: {
            const nabla_cuda_rope_plan p = nabla_cuda_plan_rope(node, nullptr, false);
            out = {{p.grid.x, p.grid.y, p.grid.z}, {1, 256, 1}};
            return true;
        }
        case NABLA_OP_RMS_NORM_BACK: {
            const nabla_cuda_norm_back_plan p = nabla_cuda_plan_rms_norm_back(node);
            out = {{p.rows, 1, 1}, {(uint64_t) p.block, 1, 1}};
            return true;
        }
        case NABLA_OP_GROUP_NORM: {
            const nabla_cuda_group_norm_plan p = nabla_cuda_plan_group_norm(node);
            out = {{p.blocks, 1, 1}, {(uint64_t) p.block, 1, 1}};
            return true;
        }
        default: return false;
    }
}
