// qwen3tts's speaker-encoder convolution and attentive statistics pooling, and the weighted
// moments of the pooling that zonos3's speaker encoder shares.
#include "models.h"
#include "mtmd-model.h"

#include <stdexcept>
#include <string>

nabla_tensor * mtmd_graph_qwen3tts_spkenc::spkenc_conv1d(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                                         int dilation) {
    // a trailing width of 1 does not count as a dimension, so read all three
    const int64_t k = w->ne[0];
    const int64_t c_in = w->ne[1];
    const int64_t c_out = w->ne[2];
    nabla_tensor * xt = nabla_cont(ctx0, nabla_transpose(ctx0, x));   // [T, C_in]
    const int pad = dilation * (int) ((k - 1) / 2);
    // reflection needs more frames than it pads: a short reference fails its request instead
    if (pad > 0 && xt->ne[0] <= pad) {
        throw std::runtime_error("qwen3tts: the mel input of " + std::to_string(xt->ne[0]) +
                                 " frames is shorter than the speaker encoder's padding of " + std::to_string(pad));
    }
    if (pad > 0) {
        xt = nabla_pad_reflect_1d(ctx0, xt, pad, pad);
    }
    nabla_tensor * cols = nabla_im2col(ctx0, w, xt, 1, 0, 0, 0, dilation, 0, false, NABLA_TYPE_F32);
    cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
    nabla_tensor * y = nabla_mul_mat(ctx0, nabla_reshape_2d(ctx0, w, k * c_in, c_out), cols);
    nabla_set_op_prec(y, 15);
    return nabla_add(ctx0, y, b);
}

nabla_tensor * mtmd_graph_qwen3tts_spkenc::mean_over_time(nabla_tensor * x) {
    nabla_tensor * m = nabla_mean(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, x)));
    return nabla_cont(ctx0, nabla_transpose(ctx0, m));
}

nabla_tensor * mtmd_graph_qwen3tts_spkenc::asp_pool(nabla_tensor * x) {
    nabla_tensor * m = mean_over_time(x);
    nabla_tensor * M = nabla_repeat(ctx0, m, x);
    nabla_tensor * d = nabla_sub(ctx0, x, M);
    nabla_tensor * s = nabla_sqrt(ctx0, nabla_scale_bias(ctx0, mean_over_time(nabla_sqr(ctx0, d)), 1.0f, 1e-12f));
    nabla_tensor * S = nabla_repeat(ctx0, s, x);
    nabla_tensor * u = nabla_concat(ctx0, nabla_concat(ctx0, x, M, 0), S, 0);

    nabla_tensor * a = spkenc_conv1d(u, model.asp_tdnn_w, model.asp_tdnn_b, 1);
    a = nabla_tanh(ctx0, nabla_relu(ctx0, a));
    a = spkenc_conv1d(a, model.asp_attn_w, model.asp_attn_b, 1);
    const mtmd_asp_moments st = mtmd_asp_weighted_moments(ctx0, x, a);
    nabla_tensor * sigma = nabla_sqrt(ctx0, nabla_scale_bias(ctx0, st.var, 1.0f, 1e-12f));
    return nabla_concat(ctx0, st.mean, sigma, 0);
}

mtmd_asp_moments mtmd_asp_weighted_moments(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * logits) {
    // [C, T] -> [C, 1]
    const auto sum_over_time = [ctx0](nabla_tensor * v) {
        nabla_tensor * s = nabla_sum_rows(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, v)));
        return nabla_cont(ctx0, nabla_transpose(ctx0, s));
    };
    nabla_tensor * w = nabla_soft_max(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, logits)));
    w = nabla_cont(ctx0, nabla_transpose(ctx0, w));
    mtmd_asp_moments out;
    out.mean = sum_over_time(nabla_mul(ctx0, w, x));
    // the deviations from the weighted mean, not the second moment minus the squared mean, so that
    // nearly constant channels do not lose their variance to cancellation
    nabla_tensor * dev = nabla_sqr(ctx0, nabla_sub(ctx0, x, nabla_repeat(ctx0, out.mean, x)));
    out.var = sum_over_time(nabla_mul(ctx0, w, dev));
    return out;
}
