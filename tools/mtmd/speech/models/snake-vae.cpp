// The snake VAE decoder of the music generators: convolutions as one product over unfolded
// columns, transposed convolutions as one product and a column fold, snake activations.
#include "models.h"
#include "loader/mtmd-model.h"

mtmd_snake_vae_weights mtmd_snake_vae_weights_of(const mtmd_model & model) {
    mtmd_snake_vae_weights w;
    w.in_proj_w = model.vae_dec_in_proj_w;
    w.in_proj_b = model.vae_dec_in_proj_b;
    w.conv_in_w = model.vae_dec_conv_in_w;
    w.conv_in_b = model.vae_dec_conv_in_b;
    w.blocks = model.vae_dec_blocks;
    w.post_snake = model.vae_dec_post_snake;
    w.conv_out_w = model.vae_dec_conv_out_w;
    w.conv_out_b = model.vae_dec_conv_out_b;
    return w;
}

// Computes x + beta * sin(alpha * x)^2 with one alpha and one beta per channel. x is time-first
// (T, C), so both parameters are reshaped to (1, C) to broadcast along time.
nabla_tensor * mtmd_build_snake(nabla_context * ctx0, nabla_cgraph * gf, nabla_tensor * x, nabla_tensor * alpha,
                                nabla_tensor * beta) {
    const int64_t c = x->ne[1];
    nabla_tensor * a = nabla_reshape_2d(ctx0, alpha, 1, c);
    nabla_tensor * b = nabla_reshape_2d(ctx0, beta, 1, c);
    nabla_graph_expand(gf, a);
    nabla_graph_expand(gf, b);
    nabla_tensor * s = nabla_sqr(ctx0, nabla_sin(ctx0, nabla_mul(ctx0, x, a)));
    return nabla_add(ctx0, x, nabla_mul(ctx0, s, b));
}

// Plain convolution as one matrix product, without copying the input into columns. xc is
// channel-major (C_in, T) and already padded; in contiguous memory k neighbouring frames are k *
// c_in consecutive values, so a view that advances one frame per row gives the overlapping
// windows. With k = 3, c_in = 2 and 10 frames, there are 8 windows of 6 values. The windows stand
// on the left of the product, so the result is time-first (t_out, C_out).
nabla_tensor * mtmd_conv1d_cm(nabla_context * ctx0, nabla_tensor * xc, nabla_tensor * w_cm, int64_t k) {
    const int64_t c_in = xc->ne[0];
    const int64_t t_out = xc->ne[1] - (k - 1);
    NABLA_ASSERT(nabla_is_contiguous(xc) && w_cm->ne[0] == k * c_in && t_out > 0);
    nabla_tensor * windows = nabla_view_2d(ctx0, xc, k * c_in, t_out, xc->nb[1], 0);
    return nabla_mul_mat(ctx0, windows, w_cm);
}

// Dilated convolution turned into d plain ones. Frames that are d apart are gathered into one
// phase, where they become neighbours and the window view of mtmd_conv1d_cm works again. For n =
// 10, d = 3, k = 3, each phase has 4 rows after padding to 12 frames and yields 2 windows; the 6
// interleaved outputs are then cut to t_out = 4.
nabla_tensor * mtmd_conv1d_cm_dilated(nabla_context * ctx0, nabla_tensor * xc, nabla_tensor * w_cm, int64_t k,
                                      int dilation) {
    const int64_t d = dilation;
    const int64_t c_in = xc->ne[0];
    const int64_t n = xc->ne[1];
    const int64_t t_out = n - d * (k - 1);
    NABLA_ASSERT(d > 1 && nabla_is_contiguous(xc) && w_cm->ne[0] == k * c_in && t_out > 0);
    const int64_t u_all = (n + d - 1) / d;   // rows of a phase
    // The reshaping needs a whole number of rows in each phase, so zeros are appended in time.
    // Only outputs from t_out onwards can touch them, and those are trimmed at the end.
    if (u_all * d > n) {
        xc = nabla_pad_ext(ctx0, xc, 0, 0, 0, (int) (u_all * d - n), 0, 0, 0, 0);
    }
    // (C_in, U, d): phase r holds the times r, r + d, r + 2d, ...
    nabla_tensor * phases = nabla_view_3d(ctx0, xc, c_in, d, u_all, xc->nb[1], (size_t) d * xc->nb[1], 0);
    // The copy is needed: it makes the rows of one phase adjacent in memory, which the window view
    // below depends on.
    phases = nabla_cont(ctx0, nabla_permute(ctx0, phases, 0, 2, 1, 3));
    // Stopping k - 1 rows early keeps a window from running over into the next phase.
    const int64_t u = u_all - (k - 1);
    nabla_tensor * windows = nabla_view_3d(ctx0, phases, k * c_in, u, d, phases->nb[1], phases->nb[2], 0);
    nabla_tensor * y = nabla_mul_mat(ctx0, w_cm, windows);   // (C_out, U, d)
    const int64_t c_out = y->ne[0];
    // time u d + r of channel c: phases interleaved, channels as rows
    y = nabla_reshape_2d(ctx0, nabla_cont(ctx0, nabla_permute(ctx0, y, 2, 1, 0, 3)), u * d, c_out);
    if (u * d > t_out) {
        y = nabla_cont(ctx0, nabla_view_2d(ctx0, y, t_out, c_out, y->nb[1], 0));
    }
    return y;
}

// Reorders a (K, C_in, C_out) kernel so that channels run fastest within each row, the same order
// as the values of a channel-major window. A kernel of 1 is already in that order and needs no
// permutation.
nabla_tensor * mtmd_conv1d_weight_cm(nabla_context * ctx0, nabla_tensor * w) {
    const int64_t k = w->ne[0];
    const int64_t c_in = w->ne[1];
    const int64_t c_out = w->ne[2];
    nabla_tensor * f = w->type == NABLA_TYPE_F32 ? w : nabla_cast(ctx0, w, NABLA_TYPE_F32);
    if (k > 1) {
        f = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_3d(ctx0, f, k, c_in, c_out), 1, 0, 2, 3));
    }
    return nabla_reshape_2d(ctx0, f, k * c_in, c_out);
}

// Creates the reordered kernel once per weight tensor. t refers to the map entry itself, so the
// assignment also stores the node; the second decoder pass of build_stereo_wav then reuses it.
nabla_tensor * mtmd_graph_snake_vae::conv_weight_cm(nabla_tensor * w) {
    nabla_tensor *& t = conv_weights_cm[w];
    if (t == nullptr) {
        t = mtmd_conv1d_weight_cm(ctx0, w);
    }
    return t;
}

// Takes time-first (T, C_in) and returns time-first (T, C_out). Odd kernels above 1 use the window
// product, a kernel of 1 is a product per frame, and even kernels go through explicit columns. The
// length is kept for odd kernels; an even one loses dilation frames.
nabla_tensor * mtmd_graph_snake_vae::build_conv1d(nabla_tensor * x, nabla_tensor * weight, nabla_tensor * bias,
                                                  int dilation) {
    // read all three sizes: a trailing width of 1 does not count as a dimension
    const int64_t k = weight->ne[0];
    const int64_t c_in = weight->ne[1];
    const int64_t c_out = weight->ne[2];
    const int pad = dilation * (int) ((k - 1) / 2);
    // The second test holds only for odd k, where symmetric padding covers the whole span: k = 7
    // with dilation 3 pads 9 on each side, 18 = 3 * 6. With k = 4 and dilation 1 the pad is 1, and
    // 2 is not 3.
    if (k > 1 && 2 * pad == dilation * (k - 1)) {
        // channel-major and padded in one pass, then the product over overlapping windows
        nabla_tensor * xc = nabla_pad_ext(ctx0, nabla_transpose(ctx0, x), 0, 0, pad, pad, 0, 0, 0, 0);
        nabla_tensor * y = dilation == 1 ? mtmd_conv1d_cm(ctx0, xc, conv_weight_cm(weight), k)
                                         : mtmd_conv1d_cm_dilated(ctx0, xc, conv_weight_cm(weight), k, dilation);
        if (bias != nullptr) {
            y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, bias, 1, c_out));
        }
        return y;
    }
    if (k == 1) {
        // a kernel of 1 has the channel-major input itself as its columns
        nabla_tensor * y = nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, x)), conv_weight_cm(weight));
        if (bias != nullptr) {
            y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, bias, 1, c_out));
        }
        return y;
    }
    // columns kept in f32 (the library's convolution would round them to f16)
    nabla_tensor * cols = nabla_im2col(ctx0, weight, x, 1, 0, pad, 0, dilation, 0, false, NABLA_TYPE_F32);
    cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
    // the columns as the product's left side give the time-first (T, C_out) without a transpose
    nabla_tensor * y = nabla_mul_mat(ctx0, cols, nabla_reshape_2d(ctx0, weight, k * c_in, c_out));
    if (bias != nullptr) {
        y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, bias, 1, c_out));
    }
    return y;
}

nabla_tensor * mtmd_graph_snake_vae::build_snake(nabla_tensor * x, const mtmd_snake & params) {
    return mtmd_build_snake(ctx0, gf, x, params.alpha, params.beta);
}

// Flattens the (K, OC, IC) kernel to (K OC, IC) and transposes it, so that each row has IC values
// to multiply with a channel-major frame. Cached per tensor like conv_weight_cm.
nabla_tensor * mtmd_graph_snake_vae::up_weight_t(nabla_tensor * w) {
    nabla_tensor *& t = up_weights_t[w];
    if (t == nullptr) {
        t = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, w, w->ne[0] * w->ne[1], w->ne[2])));
    }
    return t;
}

// Each block applies a snake, upsamples by a transposed convolution and then runs its residual
// units. x stays time-first between the steps; only the upsampling product needs a channel-major
// copy.
nabla_tensor * mtmd_graph_snake_vae::build_decoder(nabla_tensor * x, const mtmd_snake_vae_weights & weights) {
    if (weights.in_proj_w != nullptr) {
        x = build_conv1d(x, weights.in_proj_w, weights.in_proj_b, 1);
    }
    x = build_conv1d(x, weights.conv_in_w, weights.conv_in_b, 1);
    for (size_t i = 0; i < weights.blocks.size(); ++i) {
        const mtmd_snake_vae_block & blk = weights.blocks[i];
        const int64_t k = blk.up_w->ne[0];
        const int64_t oc = blk.up_w->ne[1];
        // The stride is not stored but derived from the kernel, which is taken as twice as long. K
        // = 16 gives s = 8 and p = 4, so T frames become 8 (T - 1) + 16 - 8 = 8T. An odd stride
        // gives one sample less: K = 10 yields 5T - 1.
        const int stride = (int) (k / 2);
        const int pad = (stride + 1) / 2;
        nabla_tensor * h = build_snake(x, blk.snake);
        nabla_tensor * cols =
            build_mm(up_weight_t(blk.up_w), nabla_cont(ctx0, nabla_transpose(ctx0, h)));   // (K OC, T)
        // Every input frame has produced K samples for each output channel; the fold adds them up
        // at steps of stride and cuts pad samples off both ends.
        x = nabla_col2im_1d(ctx0, cols, stride, (int) oc, pad);                            // (s (T - 1) + K - 2p, OC)
        x = nabla_add(ctx0, x, nabla_reshape_2d(ctx0, blk.up_b, 1, oc));
        for (size_t r = 0; r < blk.res_units.size(); ++r) {
            const mtmd_snake_res_unit & u = blk.res_units[r];
            nabla_tensor * y = build_snake(x, u.snake1);
            y = build_conv1d(y, u.conv1_w, u.conv1_b, mtmd_code2wav_dilation(r));
            y = build_snake(y, u.snake2);
            y = build_conv1d(y, u.conv2_w, u.conv2_b, 1);
            // The addition needs y to be as long as x, so both convolutions of a unit rely on odd
            // kernels.
            x = nabla_add(ctx0, x, y);
        }
        set_tensor_name_il(x, "vae_block", (int) i);
    }
    x = build_snake(x, weights.post_snake);
    return build_conv1d(x, weights.conv_out_w, weights.conv_out_b, 1);
}

// The 128 input features hold two latents of 64 channels, one per audio channel. Both run through
// the same decoder weights, and the results are joined as left-to-right pairs for each time step.
nabla_cgraph * mtmd_graph_snake_vae::build_stereo_wav() {
    constexpr int64_t n_half = 64;
    nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 2 * n_half, n_frames);
    nabla_set_name(inp, "inp_feats");
    nabla_set_input(inp);
    nabla_tensor * t = nabla_cont(ctx0, nabla_transpose(ctx0, inp));   // (n, 128)
    const mtmd_snake_vae_weights weights = mtmd_snake_vae_weights_of(model);
    nabla_tensor * halves[2];
    for (int c = 0; c < 2; ++c) {
        // After the transpose each feature is a row over time, so half c starts at row 64 * c.
        nabla_tensor * lat =
            nabla_cont(ctx0, nabla_view_2d(ctx0, t, t->ne[0], n_half, t->nb[1], (size_t) c * n_half * t->nb[1]));
        halves[c] = nabla_tanh(ctx0, build_decoder(lat, weights));   // (T, 1)
    }
    nabla_tensor * y = nabla_concat(ctx0, halves[0], halves[1], 1);    // (T, 2)
    nabla_tensor * out = nabla_cont(ctx0, nabla_transpose(ctx0, y));   // (2, T): samples interleaved
    nabla_set_name(out, "out_audio");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
    return gf;
}
