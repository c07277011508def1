/*
 * Builds the graph that turns a speaker reference's filter-bank frames into one fixed-size voice
 * vector. A 2D residual front end shrinks the frequency axis, a strided time-delay convolution
 * halves the frame rate, and three densely connected blocks weigh their channels by context before
 * pooling reduces all frames to means and deviations. The frame counts T and n_seg are computed up
 * front and must agree with the shapes the convolutions yield. Besides the features, the caller
 * has to fill the inp_segfix input before the graph runs.
 */
#include "image/mtmd-image.h"
#include "models.h"

#include <cfloat>
#include <stdexcept>
#include <string>

namespace {

// The frames of one context segment.
constexpr int64_t k_segment = 100;

}   // namespace

nabla_cgraph * mtmd_graph_chatterbox_spkenc::build() {
    const int64_t a = img.nx();
    // Output length of the stride-2 time-delay layer, asserted once that layer is built: 3 frames
    // give T = 2, while 2 frames give T = 1 and are refused.
    const int64_t T = a >= 1 ? (a - 1) / 2 + 1 : 0;
    // one frame after the time-delay layer has no spread: its standard deviations, and so the
    // vector, would not be finite
    if (T < 2) {
        throw std::runtime_error("a speaker reference needs at least 3 filter-bank frames, got " + std::to_string(a));
    }
    // Rounded up, so a partial last segment counts: T = 250 gives 3.
    const int64_t n_seg = (T + k_segment - 1) / k_segment;

    // front end over [time, frequency, channels]
    nabla_tensor * x = build_inp_raw(1);
    x = nabla_reshape_3d(ctx0, x, x->ne[0], x->ne[1], 1);
    x = nabla_relu(ctx0, batch_norm(conv_2d(model.spk_head_conv1_w, x, 1, 1, 1, 1), model.spk_head_bn1, 2));
    const mtmd_res_conv_block * blocks[4] = {&model.spk_head_layer1[0], &model.spk_head_layer1[1],
                                             &model.spk_head_layer2[0], &model.spk_head_layer2[1]};
    // The stride applies to frequency, not time, so the front end keeps the frame rate. A block
    // with stride 2 needs its shortcut convolution, since the unstrided x would not fit y in the
    // addition.
    const int freq_stride[4] = {2, 1, 2, 1};
    for (int i = 0; i < 4; ++i) {
        const mtmd_res_conv_block & blk = *blocks[i];
        const int s = freq_stride[i];
        nabla_tensor * y = nabla_relu(ctx0, batch_norm(conv_2d(blk.conv1_w, x, 1, s, 1, 1), blk.bn1, 2));
        y = batch_norm(conv_2d(blk.conv2_w, y, 1, 1, 1, 1), blk.bn2, 2);
        nabla_tensor * shortcut = x;
        if (blk.shortcut_w != nullptr) {
            shortcut = batch_norm(conv_2d(blk.shortcut_w, x, 1, s, 0, 0), blk.shortcut_bn, 2);
        }
        x = nabla_relu(ctx0, nabla_add(ctx0, y, shortcut));
    }
    x = nabla_relu(ctx0, batch_norm(conv_2d(model.spk_head_conv2_w, x, 1, 2, 1, 1), model.spk_head_bn2, 2));
    // feature c * rows + f of each frame
    const int64_t n_feat = x->ne[1] * x->ne[2];
    NABLA_ASSERT(n_feat == model.spk_xvec_tdnn_w->ne[1]);
    x = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, x, x->ne[0], n_feat)));
    nabla_set_name(x, "spk_fcm");

    x = conv_1d(model.spk_xvec_tdnn_w, x, 2, 2, 1);
    x = nabla_relu(ctx0, batch_norm(x, model.spk_xvec_tdnn_bn, 0));
    NABLA_ASSERT(x->ne[1] == T);
    nabla_set_name(x, "spk_tdnn");

    // One factor per segment, needed because the pooling below divides by 100 even where a segment
    // is padded with zeros. With T = 250 the last segment has 50 real frames, so its average needs
    // a factor of 100 / 50 = 2 to be their mean.
    nabla_tensor * segfix = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_seg, 1);
    nabla_set_name(segfix, "inp_segfix");
    nabla_set_input(segfix);

    // a kernel-1 convolution [1, C_in, C_out] over [C_in, T]
    const auto pointwise = [&](nabla_tensor * w, nabla_tensor * in) {
        return nabla_mul_mat(ctx0, nabla_reshape_2d(ctx0, w, w->ne[0] * w->ne[1], w->ne[2]), in);
    };
    const auto dense_layer = [&](const mtmd_cam_dense_layer & l, nabla_tensor * in, int d) {
        nabla_tensor * h = nabla_relu(ctx0, batch_norm(in, l.bn1, 0));
        h = pointwise(l.linear1_w, h);
        h = nabla_relu(ctx0, batch_norm(h, l.bn2, 0));
        const int K = (int) l.cam_local_w->ne[0];
        // The padding keeps the length at T for an odd K: K = 3 with d = 2 pads 2 on each side.
        nabla_tensor * local = conv_1d(l.cam_local_w, h, 1, d * (K - 1) / 2, d);

        // context per frame: the mean over all frames plus the mean of the frame's 100-frame segment
        nabla_tensor * ht = nabla_cont(ctx0, nabla_transpose(ctx0, h));   // [T, C]
        const int64_t C = ht->ne[1];
        nabla_tensor * mean = nabla_mean(ctx0, ht);   // [1, C]
        nabla_tensor * seg = nabla_pad(ctx0, ht, (int) (n_seg * k_segment - T), 0, 0, 0);
        seg = nabla_pool_1d(ctx0, seg, NABLA_OP_POOL_AVG, (int) k_segment, (int) k_segment, 0);   // [n_seg, C]
        seg = nabla_mul(ctx0, seg, segfix);
        seg = nabla_reshape_3d(ctx0, seg, 1, n_seg, C);
        // Each segment mean is spread over its 100 frames, then the view cuts the padded tail back
        // to T so that it lines up with h.
        seg = nabla_repeat(ctx0, seg, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, k_segment, n_seg, C));
        seg = nabla_reshape_2d(ctx0, seg, k_segment * n_seg, C);
        seg = nabla_view_2d(ctx0, seg, T, C, seg->nb[1], 0);
        nabla_tensor * context = nabla_add(ctx0, seg, mean);
        context = nabla_cont(ctx0, nabla_transpose(ctx0, context));   // [C, T]
        nabla_tensor * m = nabla_relu(ctx0, nabla_add(ctx0, pointwise(l.cam_linear1_w, context), l.cam_linear1_b));
        m = nabla_sigmoid(ctx0, nabla_add(ctx0, pointwise(l.cam_linear2_w, m), l.cam_linear2_b));
        return nabla_mul(ctx0, local, m);
    };
    const int dilation[3] = {1, 2, 2};
    for (int b = 0; b < 3; ++b) {
        const mtmd_cam_dense_block & blk = model.spk_xvec_blocks[(size_t) b];
        for (const mtmd_cam_dense_layer & l : blk.dense_layers) {
            x = nabla_concat(ctx0, x, dense_layer(l, x, dilation[b]), 0);
        }
        x = nabla_relu(ctx0, batch_norm(x, blk.transit_bn, 0));
        x = pointwise(blk.transit_w, x);
        set_tensor_name_il(x, "spk_block", b + 1);
    }

    // statistics pooling: the mean and the unbiased standard deviation of every channel
    x = nabla_relu(ctx0, batch_norm(x, model.spk_xvec_out_bn, 0));
    nabla_tensor * xt = nabla_cont(ctx0, nabla_transpose(ctx0, x));   // [T, C]
    const int64_t C = xt->ne[1];
    nabla_tensor * mu = nabla_mean(ctx0, xt);
    nabla_tensor * var = nabla_sub(ctx0, nabla_mean(ctx0, nabla_sqr(ctx0, xt)), nabla_sqr(ctx0, mu));
    // Dividing by T - 1 instead of T is why a single frame cannot be allowed. Rounding can leave
    // the variance of a constant channel slightly below zero, and the clamp keeps the square root
    // from giving NaN.
    var = nabla_scale_bias(ctx0, var, (float) T / (float) (T - 1), 0.0f);
    nabla_tensor * sd = nabla_sqrt(ctx0, nabla_clamp(ctx0, var, 0.0f, FLT_MAX));
    nabla_tensor * pooled = nabla_concat(ctx0, nabla_reshape_1d(ctx0, mu, C), nabla_reshape_1d(ctx0, sd, C), 0);
    nabla_set_name(pooled, "spk_stats_pool");

    nabla_tensor * w = model.spk_xvec_dense_w;
    NABLA_ASSERT(nabla_nelements(w) % (2 * C) == 0);
    nabla_tensor * e = nabla_mul_mat(ctx0, nabla_reshape_2d(ctx0, w, 2 * C, nabla_nelements(w) / (2 * C)),
                                     nabla_reshape_2d(ctx0, pooled, 2 * C, 1));
    e = batch_norm(nabla_reshape_1d(ctx0, e, e->ne[0]), model.spk_xvec_dense_bn, 0);
    nabla_set_name(e, "spk_embd");
    // A separate node carries the output name, as renaming e would lose spk_embd.
    e = nabla_cont(ctx0, e);
    nabla_set_name(e, "out_xvec");
    nabla_set_output(e);
    nabla_graph_expand(gf, e);
    return gf;
}
