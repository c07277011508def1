/*
 * Binds fifteen operations to their entry functions as compile-time constants of one type, so that
 * the rows template takes a single type argument in place of a long positional list.
 */
#pragma once
// The convolution-periphery and training family's entries by the names the switch's
// `nabla_cuda_op_rows_periphery` reads.
#include "ops/conv/cuda-conv-dw-transpose.h"
#include "ops/rows/cuda-getrows-back.h"
#include "ops/conv/cuda-im2col.h"
#include "ops/training/cuda-out-prod.h"
#include "ops/conv/cuda-pool-pad.h"
#include "ops/training/cuda-training.h"

// Needs no instance: the template reads E::name, so a missing or misspelt member fails to compile.
// Each value must convert to the (context, node) function pointer of a table slot, because no
// adapter is put in between.
struct nabla_cuda_periphery_entries {
    static constexpr auto conv_2d_dw = nabla_cuda_op_conv_2d_dw;
    static constexpr auto conv_transpose_2d = nabla_cuda_op_conv_transpose_2d;
    static constexpr auto conv_transpose_1d = nabla_cuda_op_conv_transpose_1d;
    static constexpr auto col2im_1d = nabla_cuda_op_col2im_1d;
    static constexpr auto im2col = nabla_cuda_op_im2col;
    static constexpr auto im2col_3d = nabla_cuda_op_im2col_3d;
    static constexpr auto pool_2d = nabla_cuda_op_pool_2d;
    static constexpr auto pool_1d = nabla_cuda_op_pool_1d;
    static constexpr auto pad = nabla_cuda_op_pad;
    static constexpr auto out_prod = nabla_cuda_out_prod;
    static constexpr auto cross_entropy_loss = nabla_cuda_cross_entropy_loss;
    static constexpr auto cross_entropy_loss_back = nabla_cuda_cross_entropy_loss_back;
    static constexpr auto opt_step_adamw = nabla_cuda_op_opt_step_adamw;
    static constexpr auto opt_step_sgd = nabla_cuda_op_opt_step_sgd;
    static constexpr auto get_rows_back = nabla_cuda_op_get_rows_back;
};
