// The CPU op switch: every graph node reaches its operation's implementation through here.
#include "ops.h"
#include "binary-ops.h"
#include "unary-ops.h"

// Routes one graph node to the code that computes it. A node with nothing to compute is dropped
// first, then the extra CPU implementations are offered the node through their tensor traits, and
// only if none takes it does the switch on the op code pick a built-in function. The params
// pointer is handed on unchanged, so the chosen function divides the work itself by ith and nth.
// The result is written into the node, and nothing is returned to the caller.
bool nabla_cpu_extra_compute_forward(const struct nabla_compute_params * params, struct nabla_tensor * op) {
    return nabla_cpu_extra_any(op, [&](nabla::cpu::tensor_traits * t) { return t->compute_forward(params, op); });
}

// Has to be entered by all threads of the pool for the same node, each with its own ith. An
// operation may wait at a barrier inside, and a thread that stayed away would leave the others
// waiting.
void nabla_compute_forward(const struct nabla_compute_params * params, struct nabla_tensor * node) {
    NABLA_ASSERT(params);

    // This test depends on the node alone, so all threads decide alike. It also comes before the
    // extra implementations, which therefore are not offered an empty node.
    if (node->op == NABLA_OP_NONE || nabla_is_empty(node)) {
        return;
    }
    // True means the node has been dealt with, and running the switch as well would compute it a
    // second time. The answer must be the same on every thread: if some returned here while others
    // went on to an operation with a barrier, those would never get past it.
    if (nabla_cpu_extra_compute_forward(params, node)) {
        return;
    }

    // Each op code has its own label, so the order of the cases carries no meaning. A new
    // operation needs a case here, since the default branch computes nothing.
    switch (node->op) {
        case NABLA_OP_DUP:                      nabla_compute_forward_dup(params, node); break;
        case NABLA_OP_ADD:                      nabla_compute_forward_add(params, node); break;
        case NABLA_OP_ADD_ID:                   nabla_compute_forward_add_id(params, node); break;
        case NABLA_OP_ACC:                      nabla_compute_forward_acc(params, node); break;
        case NABLA_OP_SUM:                      nabla_compute_forward_sum(params, node); break;
        case NABLA_OP_SUM_ROWS:                 nabla_compute_forward_sum_rows(params, node); break;
        case NABLA_OP_CUMSUM:                   nabla_compute_forward_cumsum(params, node); break;
        case NABLA_OP_MEAN:                     nabla_compute_forward_mean(params, node); break;
        case NABLA_OP_ARGMAX:                   nabla_compute_forward_argmax(params, node); break;
        case NABLA_OP_COUNT_EQUAL:              nabla_compute_forward_count_equal(params, node); break;
        case NABLA_OP_REPEAT:                   nabla_compute_forward_repeat(params, node); break;
        case NABLA_OP_REPEAT_BACK:              nabla_compute_forward_repeat_back(params, node); break;
        case NABLA_OP_CONCAT:                   nabla_compute_forward_concat(params, node); break;
        case NABLA_OP_SILU_BACK:                nabla_compute_forward_silu_back(params, node); break;
        case NABLA_OP_NORM:                     nabla_compute_forward_norm(params, node); break;
        case NABLA_OP_RMS_NORM:                 nabla_compute_forward_rms_norm(params, node); break;
        case NABLA_OP_RMS_NORM_BACK:            nabla_compute_forward_rms_norm_back(params, node); break;
        case NABLA_OP_GROUP_NORM:               nabla_compute_forward_group_norm(params, node); break;
        case NABLA_OP_L2_NORM:                  nabla_compute_forward_l2_norm(params, node); break;
        case NABLA_OP_OUT_PROD:                 nabla_compute_forward_out_prod(params, node); break;
        case NABLA_OP_SCALE:                    nabla_compute_forward_scale(params, node); break;
        case NABLA_OP_SET:                      nabla_compute_forward_set(params, node); break;
        case NABLA_OP_CPY:                      nabla_compute_forward_cpy(params, node); break;
        case NABLA_OP_GET_ROWS:                 nabla_compute_forward_get_rows(params, node); break;
        case NABLA_OP_GET_ROWS_BACK:            nabla_compute_forward_get_rows_back(params, node); break;
        case NABLA_OP_SET_ROWS:                 nabla_compute_forward_set_rows(params, node); break;
        case NABLA_OP_DIAG:                     nabla_compute_forward_diag(params, node); break;
        case NABLA_OP_SOFT_MAX:                 nabla_compute_forward_soft_max(params, node); break;
        case NABLA_OP_SOFT_MAX_BACK:            nabla_compute_forward_soft_max_back(params, node); break;
        case NABLA_OP_ROPE:                     nabla_compute_forward_rope(params, node); break;
        case NABLA_OP_ROPE_BACK:                nabla_compute_forward_rope_back(params, node); break;
        case NABLA_OP_CLAMP:                    nabla_compute_forward_clamp(params, node); break;
        case NABLA_OP_CONV_TRANSPOSE_1D:        nabla_compute_forward_conv_transpose_1d(params, node); break;
        case NABLA_OP_IM2COL:                   nabla_compute_forward_im2col(params, node); break;
        case NABLA_OP_IM2COL_BACK:              nabla_compute_forward_im2col_back(params, node); break;
        case NABLA_OP_IM2COL_3D:                nabla_compute_forward_im2col_3d(params, node); break;
        case NABLA_OP_COL2IM_1D:                nabla_compute_forward_col2im_1d(params, node); break;
        case NABLA_OP_CONV_2D:                  nabla_compute_forward_conv_2d(params, node); break;
        case NABLA_OP_CONV_3D:                  nabla_compute_forward_conv_3d(params, node); break;
        case NABLA_OP_CONV_2D_DW:               nabla_compute_forward_conv_2d_dw(params, node); break;
        case NABLA_OP_CONV_TRANSPOSE_2D:        nabla_compute_forward_conv_transpose_2d(params, node); break;
        case NABLA_OP_POOL_1D:                  nabla_compute_forward_pool_1d(params, node); break;
        case NABLA_OP_POOL_2D:                  nabla_compute_forward_pool_2d(params, node); break;
        case NABLA_OP_POOL_2D_BACK:             nabla_compute_forward_pool_2d_back(params, node); break;
        case NABLA_OP_UPSCALE:                  nabla_compute_forward_upscale(params, node); break;
        case NABLA_OP_PAD:                      nabla_compute_forward_pad(params, node); break;
        case NABLA_OP_PAD_REFLECT_1D:           nabla_compute_forward_pad_reflect_1d(params, node); break;
        case NABLA_OP_ROLL:                     nabla_compute_forward_roll(params, node); break;
        case NABLA_OP_ARANGE:                   nabla_compute_forward_arange(params, node); break;
        case NABLA_OP_TIMESTEP_EMBEDDING:       nabla_compute_forward_timestep_embedding(params, node); break;
        case NABLA_OP_ARGSORT:                  nabla_compute_forward_argsort(params, node); break;
        case NABLA_OP_TOP_K:                    nabla_compute_forward_top_k(params, node); break;
        case NABLA_OP_LEAKY_RELU:               nabla_compute_forward_leaky_relu(params, node); break;
        case NABLA_OP_TRI:                      nabla_compute_forward_tri(params, node); break;
        case NABLA_OP_FILL:                     nabla_compute_forward_fill(params, node); break;
        case NABLA_OP_FLASH_ATTN_EXT:           nabla_compute_forward_flash_attn_ext(params, node); break;
        case NABLA_OP_SSM_CONV:                 nabla_compute_forward_ssm_conv(params, node); break;
        case NABLA_OP_SSM_SCAN:                 nabla_compute_forward_ssm_scan(params, node); break;
        case NABLA_OP_WIN_PART:                 nabla_compute_forward_win_part(params, node); break;
        case NABLA_OP_WIN_UNPART:               nabla_compute_forward_win_unpart(params, node); break;
        case NABLA_OP_GET_REL_POS:              nabla_compute_forward_get_rel_pos(params, node); break;
        case NABLA_OP_ADD_REL_POS:              nabla_compute_forward_add_rel_pos(params, node); break;
        case NABLA_OP_RWKV_WKV6:                nabla_compute_forward_rwkv_wkv6(params, node); break;
        case NABLA_OP_GATED_LINEAR_ATTN:        nabla_compute_forward_gated_linear_attn(params, node); break;
        case NABLA_OP_RWKV_WKV7:                nabla_compute_forward_rwkv_wkv7(params, node); break;
        case NABLA_OP_SOLVE_TRI:                nabla_compute_forward_solve_tri(params, node); break;
        // This operation resets the pool's shared chunk counter and then waits at a barrier, so it
        // relies on every thread arriving here. Its node receives both the token outputs and the
        // kept state matrices.
        case NABLA_OP_GATED_DELTA_NET:          nabla_compute_forward_gated_delta_net(params, node); break;
        case NABLA_OP_LIGHTNING_INDEXER:        nabla_compute_forward_lightning_indexer(params, node); break;
        case NABLA_OP_DSV4_HC_COMB:             nabla_compute_forward_dsv4_hc_comb(params, node); break;
        case NABLA_OP_DSV4_HC_PRE:              nabla_compute_forward_dsv4_hc_pre(params, node); break;
        case NABLA_OP_DSV4_HC_POST:             nabla_compute_forward_dsv4_hc_post(params, node); break;
        case NABLA_OP_TOP_K_MASK:               nabla_compute_forward_top_k_mask(params, node); break;
        case NABLA_OP_UNARY:                    nabla_compute_forward_unary(params, node); break;
        // The digit is the number of source tensors passed to the user's function: one here,
        // src[0] to src[2] for MAP_CUSTOM3. The function is called once on each thread that gets
        // here, so it must use ith and nth to avoid doing the same work repeatedly.
        case NABLA_OP_MAP_CUSTOM1:              nabla_compute_forward_map_custom1(params, node); break;
        case NABLA_OP_MAP_CUSTOM2:              nabla_compute_forward_map_custom2(params, node); break;
        case NABLA_OP_MAP_CUSTOM3:              nabla_compute_forward_map_custom3(params, node); break;
        // Unlike the MAP_CUSTOM cases, the user's function gets no source arguments and has to
        // reach its inputs through the node's own src array.
        case NABLA_OP_CUSTOM:                   nabla_compute_forward_custom(params, node); break;
        case NABLA_OP_CROSS_ENTROPY_LOSS:       nabla_compute_forward_cross_entropy_loss(params, node); break;
        case NABLA_OP_CROSS_ENTROPY_LOSS_BACK:  nabla_compute_forward_cross_entropy_loss_back(params, node); break;
        case NABLA_OP_OPT_STEP_ADAMW:           nabla_compute_forward_opt_step_adamw(params, node); break;
        case NABLA_OP_OPT_STEP_SGD:             nabla_compute_forward_opt_step_sgd(params, node); break;
        case NABLA_OP_GLU:                      nabla_compute_forward_glu(params, node); break;
        case NABLA_OP_SLEEP:                    nabla_compute_forward_sleep(params, node); break;
        case NABLA_OP_MUL_MAT:                  nabla_compute_forward_mul_mat(params, node); break;
        case NABLA_OP_MUL_MAT_ID:               nabla_compute_forward_mul_mat_id(params, node); break;
        // SQR, SQRT, LOG, SIN and COS are op codes of their own and do not pass through the UNARY
        // case above.
        case NABLA_OP_SQR:                      nabla_compute_forward_sqr(params, node); break;
        case NABLA_OP_SQRT:                     nabla_compute_forward_sqrt(params, node); break;
        case NABLA_OP_LOG:                      nabla_compute_forward_log(params, node); break;
        case NABLA_OP_SIN:                      nabla_compute_forward_sin(params, node); break;
        case NABLA_OP_COS:                      nabla_compute_forward_cos(params, node); break;
        case NABLA_OP_SUB:                      nabla_compute_forward_sub(params, node); break;
        case NABLA_OP_MUL:                      nabla_compute_forward_mul(params, node); break;
        case NABLA_OP_DIV:                      nabla_compute_forward_div(params, node); break;

        // views share their source's data
        case NABLA_OP_RESHAPE:
        // Nothing to run for these four: the values are in place once the source has been
        // computed, and the node differs only in how it describes them. Writing here would change
        // the source as well.
        case NABLA_OP_VIEW:
        case NABLA_OP_PERMUTE:
        case NABLA_OP_TRANSPOSE:
            break;

        // CONT has no function of its own. It uses the one behind NABLA_OP_CPY, so a change there
        // affects both operations.
        case NABLA_OP_CONT:                     nabla_compute_forward_cpy(params, node); break;
        // Shares its function with NABLA_OP_FLASH_ATTN_EXT. Since the whole node is passed on, its
        // op code is still there to tell the two apart.
        case NABLA_OP_FLASH_ATTN_EXT_BANDED:    nabla_compute_forward_flash_attn_ext(params, node); break;
        // The braces are required: without them, the jump to a later case label would cross the
        // initialization of t, which C++ rejects.
        case NABLA_OP_FLASH_ATTN_BACK: {
            const int32_t t = node->op_params[0];
            // The flag is stored as an integer and passed on as t == 1. Without this check a value
            // such as 2 would quietly run as false.
            NABLA_ASSERT(t == 0 || t == 1);
            nabla_compute_forward_flash_attn_back(params, t == 1, node);
        } break;

        // Stops the program, whereas other codes without a case pass through the default branch
        // without any effect.
        case NABLA_OP_COUNT:
            NABLA_ABORT("fatal error");

        // Nodes with this op already left at the top of the function, so the label merely names
        // the value explicitly.
        case NABLA_OP_NONE:
        default:
            // codes past the table were refused by the planner
            break;
    }
}
