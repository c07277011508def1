/*
 * Works out the kernel launches an attention node needs and appends them to a list as grid, block
 * and shared-memory size. The entry point chooses by operation: the plain path selects a kernel
 * family, derives its shape and needs and plans from those, while the banded path first picks a
 * road and may hand the node back to the plain path. Entries already in the list are kept, and new
 * ones follow in the order they are planned. A shape or family that cannot be planned ends the
 * process.
 */
#include "support-promise-attention-plans.h"

#include "core/cuda-arch.h"
#include "fattn/cuda-fattn-banded-plan.h"
#include "fattn/cuda-fattn-entry.h"
#include "fattn/cuda-fattn-mma-cases.h"
#include "fattn/cuda-fattn-mma-pick.h"
#include "fattn/cuda-fattn-plan.h"
#include "fattn/cuda-fattn-select.h"
#include "fattn/cuda-fattn-stop.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void stop(const char * what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

void add(std::vector<support_promise_launch> & out, dim3 grid, dim3 block, size_t shared) {
    out.push_back({{grid.x, grid.y, grid.z}, {block.x, block.y, block.z}, shared});
}

// A plan with a merge step gives two entries, the main launch first and the merge after it with
// its own grid, block and shared bytes; without one there is a single entry.
void plan_fattn_launch(const nabla_tensor * dst, const nabla_cuda_fattn_launch_needs & needs,
                       nabla_cuda_fattn_shape shape, const nabla_cuda_device_entry & dev,
                       std::vector<support_promise_launch> & out) {
    // one resident block per multiprocessor: the occupancy the device would report is not known
    const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs, shape, dev.nsm, 1, dev.cc);
    add(out, p.grid, p.block, needs.nbytes_shared);
    if (p.merge != nabla_cuda_fattn_merge::none) {
        add(out, p.merge_grid, p.merge_block, p.merge_nbytes_shared);
    }
}

void plan_flash_attn(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                     std::vector<support_promise_launch> & out) {
    // Work of any other kind adds nothing, yet the entry point still returns true, so a handled
    // node may leave the list unchanged.
    if (nabla_cuda_fattn_work_of(dst) != nabla_cuda_fattn_work::launch) {
        return;
    }
    // One list of architectures serves the selection, the pick and the case choice, so all three
    // judge the same build.
    const nabla_cuda_arch_list archs = nabla_cuda_compiled_archs();
    const int code = nabla_cuda_fattn_select_linked_on(dev, archs, dst);
    const nabla_cuda_fattn_entry_route r = nabla_cuda_fattn_entry_route_of(code, dst);
    switch (r.family) {
        case NABLA_CUDA_FATTN_KERNEL_VEC: {
            const nabla_cuda_fattn_vec_choice c = nabla_cuda_fattn_vec_choice_of(dst);
            const nabla_cuda_fattn_launch_needs needs =
                nabla_cuda_fattn_vec_needs((int) r.vec->head_size, r.vec->type == NABLA_TYPE_F16);
            plan_fattn_launch(dst, needs, {(int) r.vec->head_size, c.ncols, 1}, dev, out);
            return;
        }
        case NABLA_CUDA_FATTN_KERNEL_MMA_F16: {
            const nabla_cuda_fattn_mma_pick pick = nabla_cuda_fattn_mma_pick_in(dst, dev.cc, archs);
            // The shape is read only once the pick is ok; a refused pick carries its own stop
            // reason.
            if (!pick.ok()) {
                nabla_cuda_fattn_stop_now(pick.stop);
            }
            const nabla_cuda_fattn_mma_shape s = pick.shape;
            if (nabla_cuda_fattn_mma_case_of(s) == nullptr) {
                stop("tensor-core attention: no case built for the shape");
            }
            const nabla_cuda_fattn_mma_case_choice c = nabla_cuda_fattn_mma_case_choice_in(
                s, dst, dev.cc, dev.warp_size, nabla_cuda_fattn_mma_owns_sparse(s.dkq, s.dv, s.ncols1, s.ncols2),
                archs);
            nabla_cuda_fattn_mma_require_body(s, c.variant);
            plan_fattn_launch(dst, c.needs, {s.dv, s.ncols1, s.ncols2}, dev, out);
            return;
        }
        default: stop("attention: the tile family is not in this build");
    }
}

void plan_flash_attn_banded(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                            std::vector<support_promise_launch> & out) {
    const nabla_cuda_banded_road road = nabla_cuda_fattn_banded_road_on(dev, nabla_cuda_compiled_archs(), dst, false);
    // Only the grid comes from the banded plan. Block and shared bytes are constants here, so a
    // grid of 8, 2, 1 is listed as 16 blocks of one thread with 0 shared bytes.
    auto grid_of = [](const int64_t * g) {
        return support_promise_launch{{(uint64_t) g[0], (uint64_t) g[1], (uint64_t) g[2]}, {1, 1, 1}, 0};
    };
    switch (road) {
        case nabla_cuda_banded_road::ordinary: plan_flash_attn(dst, dev, out); return;
        case nabla_cuda_banded_road::f32: {
            const nabla_cuda_banded_f32_plan p = nabla_cuda_fattn_banded_f32_plan_of(dst, dev.nsm);
            out.push_back(grid_of(p.grid));
            if (p.split) {
                out.push_back(grid_of(p.merge_grid));
            }
            return;
        }
        case nabla_cuda_banded_road::mma: {
            if (dst->src[4] == nullptr) {
                stop("banded tensor cores: no sinks");
            }
            // p stays non-const for the split call below. The main grid is read only after that
            // call, so the split must stay ahead of the last push.
            nabla_cuda_banded_mma_plan p = nabla_cuda_fattn_banded_mma_plan_of(dst, false);
            if (p.tile_flags) {
                out.push_back(grid_of(p.flag_grid));
            }
            nabla_cuda_fattn_banded_mma_split(p, dst, dev.nsm, 1);
            out.push_back(grid_of(p.grid));
            return;
        }
    }
}

}   // namespace

bool support_promise_plan_attention(const nabla_tensor * node, const nabla_cuda_device_entry & dev,
                                    std::vector<support_promise_launch> & out) {
    switch (node->op) {
        case NABLA_OP_FLASH_ATTN_EXT: plan_flash_attn(node, dev, out); return true;
        case NABLA_OP_FLASH_ATTN_EXT_BANDED: plan_flash_attn_banded(node, dev, out); return true;
        default: return false;
    }
}
