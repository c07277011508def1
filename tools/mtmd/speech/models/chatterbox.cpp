/*
 * Builds graph nodes for convolutions and for batch normalisation with stored statistics, each
 * convolution being an im2col followed by a matrix product. conv_1d takes and returns [channels,
 * time], while conv_2d keeps channels last as [width, height, channels], so batch_norm needs axis
 * 0 for the former layout and axis 2 for the latter.
 */
#include "models.h"

nabla_tensor * mtmd_graph_chatterbox_base::conv_1d(nabla_tensor * w, nabla_tensor * x, int stride, int padding,
                                                   int dilation) const {
    // float columns: the reference features span a wide range that half precision would round
    nabla_tensor * t = nabla_cont(ctx0, nabla_transpose(ctx0, x));
    nabla_tensor * cols = nabla_im2col(ctx0, w, t, stride, 0, padding, 0, dilation, 0, false, NABLA_TYPE_F32);
    cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
    return nabla_mul_mat(ctx0, nabla_reshape_2d(ctx0, w, w->ne[0] * w->ne[1], w->ne[2]), cols);
}

nabla_tensor * mtmd_graph_chatterbox_base::conv_2d(nabla_tensor * w, nabla_tensor * x, int s0, int s1, int p0,
                                                   int p1) const {
    nabla_tensor * cols = nabla_im2col(ctx0, w, x, s0, s1, p0, p1, 1, 1, true, NABLA_TYPE_F32);
    const int64_t ow = cols->ne[1];
    const int64_t oh = cols->ne[2];
    // With the columns as first operand the product comes out as [ow * oh, channels], ready to be
    // reshaped without a transpose.
    nabla_tensor * m = nabla_mul_mat(ctx0, nabla_reshape_2d(ctx0, cols, cols->ne[0], ow * oh),
                                     nabla_reshape_2d(ctx0, w, w->ne[0] * w->ne[1] * w->ne[2], w->ne[3]));
    return nabla_reshape_3d(ctx0, m, ow, oh, w->ne[3]);
}

nabla_tensor * mtmd_graph_chatterbox_base::batch_norm(nabla_tensor * x, const mtmd_batch_norm & bn, int axis) const {
    NABLA_ASSERT(axis == 0 || axis == 2);
    const int64_t C = x->ne[axis];
    NABLA_ASSERT(bn.running_mean != nullptr && bn.running_var != nullptr);
    NABLA_ASSERT(nabla_nelements(bn.running_mean) == C && nabla_nelements(bn.running_var) == C);
    const auto shaped = [&](nabla_tensor * v) {
        return axis == 0 ? nabla_reshape_1d(ctx0, v, C) : nabla_reshape_3d(ctx0, v, 1, 1, C);
    };
    // The small constant keeps a channel with zero variance from dividing by zero.
    nabla_tensor * sd = nabla_sqrt(ctx0, nabla_scale_bias(ctx0, shaped(bn.running_var), 1.0f, 1e-5f));
    nabla_tensor * mean = shaped(bn.running_mean);
    if (bn.weight == nullptr) {
        return nabla_div(ctx0, nabla_sub(ctx0, x, mean), sd);
    }
    // Folds the normalisation and the affine step into x * scale + shift: mean 2, variance 4,
    // weight 3 and bias 1 give scale 1.5 and shift -2, so x = 4 becomes 4.
    nabla_tensor * scale = nabla_div(ctx0, shaped(bn.weight), sd);
    nabla_tensor * shift = nabla_scale_bias(ctx0, nabla_mul(ctx0, mean, scale), -1.0f, 0.0f);
    if (bn.bias != nullptr) {
        shift = nabla_add(ctx0, shift, shaped(bn.bias));
    }
    return nabla_add(ctx0, nabla_mul(ctx0, x, scale), shift);
}
