// The operation switch's table of this build: a row per family that is built. Kept apart from the
// switch itself so that a program may run the switch over a table of only the families it has.
#include "cuda-op-switch.h"
#include "fattn/cuda-fattn-banded.h"
#include "fattn/cuda-fattn-entry.h"
#include "cuda-mul-mat.h"
#include "ops/elementwise/cuda-binbcast.h"
#include "ops/conv/cuda-conv.h"
#include "ops/convert/cuda-cpy.h"
#include "ops/model/cuda-depth-mix.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/reduce/cuda-cumsum.h"
#include "cuda-elementwise-entries.h"
#include "ops/recurrent/cuda-gdn.h"
#include "ops/rows/cuda-getrows.h"
#include "ops/reduce/cuda-index-ops.h"
#include "ops/norm-rope/cuda-norm.h"
#include "ops/norm-rope/cuda-rope.h"
#include "ops/softmax/cuda-scale.h"
#include "ops/rows/cuda-setrows.h"
#include "ops/softmax/cuda-softmax.h"
#include "ops/reduce/cuda-sum.h"
#include "ops/reduce/cuda-topk.h"
#include "ops/recurrent/cuda-ssm.h"
#include "ops/recurrent/cuda-solve-tri.h"
#include "ops/routing/cuda-top-k-mask.h"
#include "ops/routing/cuda-lightning-indexer.h"
#include "ops/model/cuda-rel-bias-mask.h"
#include "ops/recurrent/cuda-tri-fill.h"
#include "ops/recurrent/cuda-wkv.h"
#include "ops/conv/cuda-pad-roll.h"
#include "ops/model/cuda-sleep.h"
#include "ops/model/cuda-tsembd.h"
#include "ops/conv/cuda-upscale.h"
#include "cuda-periphery-entries.h"

// The lambda fills the table on the first call. C++ runs the initialiser of a static local once
// even when several threads arrive together, and the result is const, so callers share it without
// a lock.
const nabla_cuda_op_table & nabla_cuda_op_table_get() {
    static const nabla_cuda_op_table table = [] {
        // Starting from the base matters: with an empty table the five no-work operations would
        // have neither a flag nor an entry, and dispatch would answer false for them.
        nabla_cuda_op_table t = nabla_cuda_op_table_base();
        // Family rows, one call per family as it is built.
        nabla_cuda_op_rows_copy<nabla_cuda_dup, nabla_cuda_cpy>(t);
        // Template arguments are positional and declared auto, so two swapped names of the same
        // signature still compile and would silently exchange operations. Keep the order of the
        // rows function's parameter list.
        nabla_cuda_op_rows_binbcast<nabla_cuda_op_add, nabla_cuda_op_sub, nabla_cuda_op_mul, nabla_cuda_op_div,
                                    nabla_cuda_op_repeat, nabla_cuda_op_repeat_back>(t);
        nabla_cuda_op_rows_soft_max_scale<nabla_cuda_op_soft_max, nabla_cuda_op_soft_max_back, nabla_cuda_op_scale>(t);
        nabla_cuda_op_rows_gather_scatter<nabla_cuda_op_get_rows, nabla_cuda_op_set_rows>(t);
        // The first entry takes two extra arguments for fused nodes, so its row is an adapter
        // passing nullptr for both; the other four are stored directly.
        nabla_cuda_op_rows_norm<nabla_cuda_op_norm, nabla_cuda_op_rms_norm, nabla_cuda_op_rms_norm_back,
                                nabla_cuda_op_group_norm, nabla_cuda_op_l2_norm>(t);
        // The plain product's row is an adapter that unpacks src[0] and src[1] from the node,
        // while the indexed product already has the (context, node) shape.
        nabla_cuda_op_rows_mul_mat<nabla_cuda_mul_mat, nabla_cuda_mul_mat_id>(t);
        nabla_cuda_op_rows_rope<nabla_cuda_op_rope, nabla_cuda_op_rope_back>(t);
        // The struct's unary members are copied by position into the sub-operation slots, so their
        // order in the rows function must match the enum.
        nabla_cuda_op_rows_elementwise<nabla_cuda_elementwise_entries>(t);
        nabla_cuda_op_rows_reduce<nabla_cuda_op_sum, nabla_cuda_op_sum_rows, nabla_cuda_op_mean, nabla_cuda_op_top_k>(
            t);
        nabla_cuda_op_rows_ssm<nabla_cuda_op_ssm_conv, nabla_cuda_op_ssm_scan>(t);
        nabla_cuda_op_rows_triangular_indexer<nabla_cuda_op_solve_tri, nabla_cuda_op_tri, nabla_cuda_op_fill,
                                              nabla_cuda_op_lightning_indexer, nabla_cuda_op_top_k_mask>(t);
        nabla_cuda_op_rows_recurrent<nabla_cuda_op_gated_delta_net, nabla_cuda_op_rwkv_wkv6,
                                     nabla_cuda_op_gated_linear_attn, nabla_cuda_op_rwkv_wkv7>(t);
        nabla_cuda_op_rows_fattn<nabla_cuda_flash_attn_ext>(t);
        nabla_cuda_op_rows_fattn_banded<nabla_cuda_flash_attn_ext_banded>(t);
        // Appends to the custom list, where order counts: a node that both tests accepted would go
        // to depth-mix.
        nabla_cuda_op_rows_model_specific<nabla_cuda_is_depth_mix, nabla_cuda_op_depth_mix, nabla_cuda_is_rel_bias_mask,
                                          nabla_cuda_op_rel_bias_mask, nabla_cuda_op_dsv4_hc_comb,
                                          nabla_cuda_op_dsv4_hc_pre, nabla_cuda_op_dsv4_hc_post>(t);
        nabla_cuda_op_rows_scan_index_conv<nabla_cuda_op_cumsum, nabla_cuda_op_acc, nabla_cuda_op_add_id,
                                           nabla_cuda_op_arange, nabla_cuda_op_diag, nabla_cuda_op_conv2d,
                                           nabla_cuda_op_conv3d>(t);
        nabla_cuda_op_rows_resample_pad<nabla_cuda_op_upscale, nabla_cuda_op_pad_reflect_1d, nabla_cuda_op_roll,
                                        nabla_cuda_op_timestep_embedding, nabla_cuda_op_sleep>(t);
        nabla_cuda_op_rows_periphery<nabla_cuda_periphery_entries>(t);
        // Apart from the custom list, the calls above write disjoint slots, so their order among
        // themselves is free.
        return t;
    }();
    return table;
}

bool nabla_cuda_compute_forward(nabla_backend_cuda_context & ctx, nabla_tensor * node) {
    return nabla_cuda_compute_forward_with(nabla_cuda_op_table_get(), ctx, node);
}
