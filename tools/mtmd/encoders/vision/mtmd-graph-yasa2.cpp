/*
 * Builds a convolutional image encoder whose output is a short list of projected tokens. Pixels
 * pass through a strided patch convolution and a channel norm, then through stages that may halve
 * the map and run residual blocks, and finally through average pooling and a two-layer projector.
 * Convolutions need the map as [W, H, C] while the linear layers need the channels innermost, so
 * the data moves between the two layouts with to_rows and to_image. Bias and scale tensors may be
 * null, in which case their step is left out.
 */
#include "mtmd-graph-yasa2.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

#include <algorithm>
#include <cstdio>

namespace {

// x [W, H, C, 1] with a per-channel vector applied by op; a null vector leaves x as it is.
nabla_tensor * per_channel(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * v,
                           nabla_tensor * (*op)(nabla_context *, nabla_tensor *, nabla_tensor *) ) {
    if (v == nullptr) {
        return x;
    }
    // Shaped [1, 1, C, 1], the vector broadcasts over the positions, so v needs one value per
    // channel of x.
    return op(ctx0, x, nabla_reshape_4d(ctx0, v, 1, 1, nabla_nelements(v), 1));
}

// [W, H, C] -> [C, W*H], and back.
nabla_tensor * to_rows(nabla_context * ctx0, nabla_tensor * x) {
    const int64_t W = x->ne[0];
    const int64_t H = x->ne[1];
    // After the permute x still runs faster than y, so row x + y * W is one position. to_image
    // depends on this order and on being given the same W and H.
    nabla_tensor * cur = nabla_cont(ctx0, nabla_permute(ctx0, x, 1, 2, 0, 3));
    return nabla_reshape_2d(ctx0, cur, cur->ne[0], W * H);
}
nabla_tensor * to_image(nabla_context * ctx0, nabla_tensor * rows, int64_t W, int64_t H) {
    nabla_tensor * cur = nabla_reshape_3d(ctx0, rows, rows->ne[0], W, H);
    return nabla_cont(ctx0, nabla_permute(ctx0, cur, 2, 0, 1, 3));
}

// G = the root of the sum of squares of each channel over the positions, N = G / (the mean of G
// over the channels); x + gamma * (x * N) + beta.
nabla_tensor * global_response_norm(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * gamma, nabla_tensor * beta) {
    const int64_t WH = x->ne[0] * x->ne[1];
    const int64_t C = x->ne[2];
    // Folding both position axes into one lets a single row sum cover the whole map of a channel.
    nabla_tensor * g = nabla_sum_rows(ctx0, nabla_reshape_2d(ctx0, nabla_sqr(ctx0, x), WH, C));
    g = nabla_sqrt(ctx0, nabla_reshape_1d(ctx0, g, C));
    // The clamp keeps an all-zero map from dividing zero by zero: G and N are then 0. For two
    // channels with G = 3 and 1 the mean is 2, so N = 1.5 and 0.5.
    nabla_tensor * mean = nabla_clamp(ctx0, nabla_mean(ctx0, g), 1e-6f, 1e30f);
    nabla_tensor * n = nabla_div(ctx0, g, mean);
    nabla_tensor * xn = nabla_mul(ctx0, x, nabla_reshape_4d(ctx0, n, 1, 1, C, 1));
    xn = per_channel(ctx0, xn, gamma, nabla_mul);
    xn = per_channel(ctx0, xn, beta, nabla_add);
    // The input is added back, so with a zero gamma and beta this step returns x unchanged.
    return nabla_add(ctx0, x, xn);
}

void name_fmt(nabla_tensor * t, const char * fmt, size_t a, size_t b = 0) {
    char name[64];
    snprintf(name, sizeof(name), fmt, a, b);
    nabla_set_name(t, name);
}

}   // namespace

nabla_tensor * mtmd_yasa2_channel_norm(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                       float eps) {
    // The mean is taken over the innermost axis, so the channels are swapped into that place; the
    // same swap below puts them back.
    nabla_tensor * cur = nabla_cont(ctx0, nabla_permute(ctx0, x, 2, 1, 0, 3));
    cur = nabla_sub(ctx0, cur, nabla_mean(ctx0, cur));
    // For a position whose channels are all equal the centred values are 0, and the lower bound
    // eps makes the division give 0 instead of NaN.
    nabla_tensor * var = nabla_clamp(ctx0, nabla_mean(ctx0, nabla_sqr(ctx0, cur)), eps, 1e30f);
    cur = nabla_div(ctx0, cur, nabla_sqrt(ctx0, var));
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 2, 1, 0, 3));
    cur = per_channel(ctx0, cur, w, nabla_mul);
    return per_channel(ctx0, cur, b, nabla_add);
}

nabla_cgraph * mtmd_graph_yasa2::build() {
    // Stride equals patch_size and there is no padding, so pixels beyond the last whole patch do
    // not contribute when the kernel has that size.
    nabla_tensor * cur =
        nabla_conv_2d(ctx0, model.patch_embeddings_0, build_inp_raw(3), patch_size, patch_size, 0, 0, 1, 1);
    cur = per_channel(ctx0, cur, model.patch_bias, nabla_add);
    nabla_set_name(cur, "yasa2_patch_conv_out");
    cur = mtmd_yasa2_channel_norm(ctx0, cur, mtmd_named_tensor(model, "v.patch_ln.weight"),
                                  mtmd_named_tensor(model, "v.patch_ln.bias"), eps);
    nabla_set_name(cur, "yasa2_patch_ln_out");

    for (size_t i = 0; i < model.convnext_stages.size(); ++i) {
        const mtmd_convnext_stage & stage = model.convnext_stages[i];
        // A stage without a down-sampling convolution keeps the map size of the stage before it.
        // The norm belongs to the down-sampling step and is skipped with it.
        if (stage.down_conv_w) {
            cur = mtmd_yasa2_channel_norm(ctx0, cur, stage.down_ln_w, stage.down_ln_b, eps);
            cur = nabla_conv_2d(ctx0, stage.down_conv_w, cur, 2, 2, 0, 0, 1, 1);
            cur = per_channel(ctx0, cur, stage.down_conv_b, nabla_add);
            name_fmt(cur, "yasa2_stage%zu_down_out", i);
        }
        for (size_t j = 0; j < stage.blocks.size(); ++j) {
            const mtmd_convnext_block & blk = stage.blocks[j];
            const int64_t W = cur->ne[0];
            const int64_t H = cur->ne[1];
            // The map size must survive this convolution, because W and H are reused below and the
            // result is added to cur. Padding 3 at stride 1 does that for a kernel 7 wide.
            nabla_tensor * d = nabla_conv_2d_dw(ctx0, blk.dw_w, cur, 1, 1, 3, 3, 1, 1);
            d = per_channel(ctx0, d, blk.dw_b, nabla_add);
            d = mtmd_yasa2_channel_norm(ctx0, d, blk.ln_w, blk.ln_b, eps);
            nabla_tensor * rows = nabla_mul_mat(ctx0, blk.pw1_w, to_rows(ctx0, d));
            if (blk.pw1_b) {
                rows = nabla_add(ctx0, rows, blk.pw1_b);
            }
            d = nabla_gelu_erf(ctx0, to_image(ctx0, rows, W, H));
            // The response norm needs whole channel maps, so the rows return to image layout
            // between the two linear layers.
            d = global_response_norm(ctx0, d, blk.grn_w, blk.grn_b);
            rows = nabla_mul_mat(ctx0, blk.pw2_w, to_rows(ctx0, d));
            if (blk.pw2_b) {
                rows = nabla_add(ctx0, rows, blk.pw2_b);
            }
            // The residual addition needs the second linear layer to bring the width back to the
            // channel count of cur.
            cur = nabla_add(ctx0, cur, to_image(ctx0, rows, W, H));
            name_fmt(cur, "yasa2_stage%zu_blk%zu_out", i, j);
        }
    }

    const int64_t W = cur->ne[0];
    const int64_t H = cur->ne[1];
    const int64_t C = cur->ne[2];
    nabla_tensor * rows = to_rows(ctx0, cur);
    nabla_tensor * pos = mtmd_named_tensor(model, "v.vision_pos_embed");
    // a table for another grid adds nothing rather than being read out of shape
    if (pos && pos->ne[0] == C && nabla_nelements(pos) == C * W * H) {
        rows = nabla_add(ctx0, rows, nabla_reshape_2d(ctx0, pos, C, W * H));
    }
    // The pooling window is also the stride. W = 16 gives m = 2 and 8 columns; W = 5 gives m = 1
    // and keeps its 5, since min(W, 8) stops the quotient from falling to 0.
    const int m = (int) std::max<int64_t>(1, W / std::min<int64_t>(W, 8));
    const int n = (int) std::max<int64_t>(1, H / std::min<int64_t>(H, 8));
    cur = nabla_pool_2d(ctx0, to_image(ctx0, rows, W, H), NABLA_OP_POOL_AVG, m, n, m, n, 0, 0);
    cur = to_rows(ctx0, cur);
    nabla_set_name(cur, "yasa2_tokens");

    NABLA_ASSERT(model.mm_0_w && model.mm_2_w);
    cur = build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU_ERF, -1);
    // The trailing axis of 1 gives the output the shape [width, tokens, 1].
    cur = nabla_reshape_3d(ctx0, cur, cur->ne[0], cur->ne[1], 1);
    nabla_set_name(cur, "yasa2_emb");
    nabla_graph_expand(gf, cur);
    return gf;
}
