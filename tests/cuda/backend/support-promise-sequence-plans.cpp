/*
 * Runs the planner that belongs to a graph node's operation and turns the plan into launch records
 * of grid, block and shared bytes. One switch on the operation picks the planner; take copies a
 * plan that carries its own grid, and take_grid adds the second and third passes of a convolution.
 * Records are appended, so one list can collect the launches of several nodes. An operation
 * without a case yields false and leaves the list as it was.
 */
#include "support-promise-sequence-plans.h"

#include "core/cuda-arch.h"
#include "ops/conv/cuda-conv-dw-transpose.h"
#include "ops/conv/cuda-conv.h"
#include "ops/model/cuda-depth-mix.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/recurrent/cuda-gdn-plan.h"
#include "ops/rows/cuda-getrows-back.h"
#include "ops/conv/cuda-im2col.h"
#include "ops/routing/cuda-lightning-indexer.h"
#include "ops/model/cuda-rel-bias-mask.h"
#include "ops/recurrent/cuda-solve-tri.h"
#include "ops/recurrent/cuda-ssm-plan.h"
#include "ops/routing/cuda-top-k-mask.h"
#include "ops/training/cuda-training.h"
#include "ops/model/cuda-tsembd.h"
#include "ops/recurrent/cuda-wkv-plan.h"

#include <cuda_fp16.h>

namespace {

// A plan's grid with its block, where the plan names one (else the family's 256 threads).
template <typename P> auto block_of(const P & p, int) -> decltype(dim3(p.block)) { return dim3(p.block); }
// The literal 0 that take passes is an int, so the overload above wins for a plan with a block
// member. Without that member its return type fails to form, it drops out, and the 0 converts to
// long here. Giving both the same parameter type would make plans with a block ambiguous.
template <typename P> dim3 block_of(const P &, long) { return dim3(256, 1, 1); }

// Shared bytes are not looked up in the plan: a caller whose plan has them must pass them, or the
// record says 0.
template <typename P> void take(const P & p, std::vector<support_promise_launch> & out, size_t shared = 0) {
    const dim3 b = block_of(p, 0);
    out.push_back({{p.grid.x, p.grid.y, p.grid.z}, {b.x, b.y, b.z}, shared});
}

// For a bare grid kept beside a plan's main one, which has no block of its own to ask for.
void take_grid(dim3 g, std::vector<support_promise_launch> & out) { out.push_back({{g.x, g.y, g.z}, {256, 1, 1}, 0}); }

}   // namespace

bool support_promise_plan_sequence(const nabla_tensor * node, const nabla_cuda_device_entry & dev,
                                   std::vector<support_promise_launch> & out) {
    const nabla_cuda_arch_list archs = nabla_cuda_compiled_archs();
    switch (node->op) {
        case NABLA_OP_CONV_2D:
        case NABLA_OP_CONV_3D: {
            const nabla_cuda_conv_plan p = node->op == NABLA_OP_CONV_2D ? nabla_cuda_plan_conv2d(node, dev, archs)
                                                                        : nabla_cuda_plan_conv3d(node, dev, archs);
            // The main launch goes in first, then padding, then reduction; a padded node with S =
            // 4 adds three records, an unpadded one with S = 1 just this one.
            take(p, out);
            if (p.pad) {
                take_grid(p.pad_grid, out);
            }
            if (p.S > 1) {
                take_grid(p.reduce_grid, out);
            }
            return true;
        }
        case NABLA_OP_CONV_2D_DW: take(nabla_cuda_plan_conv_2d_dw(node), out); return true;
        case NABLA_OP_CONV_TRANSPOSE_2D: take(nabla_cuda_plan_conv_transpose_2d(node), out); return true;
        case NABLA_OP_CONV_TRANSPOSE_1D: take(nabla_cuda_plan_conv_transpose_1d(node), out); return true;
        case NABLA_OP_COL2IM_1D: take(nabla_cuda_plan_col2im_1d(node), out); return true;
        case NABLA_OP_IM2COL_3D: take(nabla_cuda_plan_im2col_3d(node), out); return true;
        case NABLA_OP_TIMESTEP_EMBEDDING: take(nabla_cuda_plan_timestep_embedding(node), out); return true;
        case NABLA_OP_SSM_CONV: {
            const nabla_cuda_ssm_conv_plan p = nabla_cuda_plan_ssm_conv(node, nullptr, nullptr);
            // The geometry is named twice because take reads its grid and block but not its
            // shared_bytes.
            take(p.geometry, out, p.geometry.shared_bytes);
            return true;
        }
        case NABLA_OP_SSM_SCAN: take(nabla_cuda_plan_ssm_scan(node, nullptr, dev.cc), out); return true;
        case NABLA_OP_RWKV_WKV6:
        case NABLA_OP_RWKV_WKV7:
        case NABLA_OP_GATED_LINEAR_ATTN: take(nabla_cuda_plan_wkv(node), out); return true;
        case NABLA_OP_SOLVE_TRI: {
            const nabla_cuda_solve_tri_plan p = nabla_cuda_plan_solve_tri(node);
            // A plan that is not fast adds no record yet still returns true, so a caller must not
            // take true to mean that the list grew.
            if (p.fast) {
                take(p, out);
            }
            return true;
        }
        case NABLA_OP_GATED_DELTA_NET:
            take(nabla_cuda_plan_gdn(nabla_cuda_gdn_params_of(node, nullptr), dev.warp_size, dev.nsm), out);
            return true;
        case NABLA_OP_TOP_K_MASK:
            // Both instantiations must give one plan type for the conditional to compile; a type
            // other than F16 is planned as float.
            take(node->type == NABLA_TYPE_F16 ? nabla_cuda_plan_top_k_mask<half>(node)
                                              : nabla_cuda_plan_top_k_mask<float>(node),
                 out);
            return true;
        case NABLA_OP_CROSS_ENTROPY_LOSS:
        case NABLA_OP_CROSS_ENTROPY_LOSS_BACK: {
            const nabla_cuda_cross_entropy_plan p = node->op == NABLA_OP_CROSS_ENTROPY_LOSS
                                                        ? nabla_cuda_plan_cross_entropy_loss(node, dev)
                                                        : nabla_cuda_plan_cross_entropy_loss_back(node, dev);
            take(p, out, p.nbytes_shared);
            return true;
        }
        case NABLA_OP_OPT_STEP_ADAMW: take(nabla_cuda_plan_opt_step_adamw(node), out); return true;
        case NABLA_OP_OPT_STEP_SGD: take(nabla_cuda_plan_opt_step_sgd(node), out); return true;
        case NABLA_OP_DSV4_HC_COMB: take(nabla_cuda_plan_dsv4_hc_comb(node), out); return true;
        case NABLA_OP_DSV4_HC_PRE: {
            // The planner reports through this flag, but the launch record has no place for it, so
            // its value is dropped.
            bool full = false;
            take(nabla_cuda_plan_dsv4_hc_pre(node, &full), out);
            return true;
        }
        case NABLA_OP_DSV4_HC_POST: take(nabla_cuda_plan_dsv4_hc_post(node, nullptr, nullptr), out); return true;
        case NABLA_OP_CUSTOM:
            // the library nodes the kernels recognise
            if (nabla_cuda_is_depth_mix(node)) {
                take(nabla_cuda_plan_depth_mix(node), out);
            } else if (nabla_cuda_is_rel_bias_mask(node)) {
                take(nabla_cuda_plan_rel_bias_mask(node), out);
            } else {
                // An unrecognised custom node stops the process instead of returning false, unlike
                // an unknown operation in the default case.
                NABLA_ABORT("no kernel for the custom node");
            }
            return true;
        case NABLA_OP_GET_ROWS_BACK: take(nabla_cuda_plan_get_rows_back(node), out); return true;
        case NABLA_OP_LIGHTNING_INDEXER: {
            // The node is checked before a choice is made from it, and the choice must have a
            // compiled launcher before its grid is recorded.
            nabla_cuda_li_check(node);
            const nabla_cuda_li_choice c = nabla_cuda_li_choose(dev, archs, node);
            if (nabla_cuda_li_instance_of(c.family, c.heads, c.key_type).launch == nullptr) {
                NABLA_ABORT("fatal error");
            }
            take(c, out);
            return true;
        }
        default: return false;
    }
}
