// voxcpm2's AudioVAE encoder: a speaker's samples to latent patches through causal convolutions,
// residual snake units and strided down-sampling blocks. Stateless: it encodes the whole clip.
#include "models.h"
#include "loader/mtmd-model.h"

#include <string>

namespace {

// Channels of a (K, 1, C) or (K, C) depthwise kernel.
int64_t dw_channels(const nabla_tensor * w) { return nabla_nelements(w) / w->ne[0]; }

}   // namespace

// Computes the convolution as a matrix product: im2col lays out the input window of each output
// step as a column, and the product with the kernel sums over its taps. Input and output are both
// time-major, (T, C) to (T', C_out), so calls chain without a transpose.
nabla_tensor * mtmd_graph_voxcpm2_spkenc::conv1d_causal(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                                        int stride, int dilation, int lpad, bool depthwise) const {
    // Zeros go before the first sample only, so an output step never reads later input.
    if (lpad > 0) {
        x = nabla_pad_ext(ctx0, x, lpad, 0, 0, 0, 0, 0, 0, 0);
    }
    const int64_t k = w->ne[0];
    nabla_tensor * y = nullptr;
    int64_t c_out = 0;
    if (depthwise) {
        c_out = dw_channels(w);
        nabla_tensor * wk = nabla_reshape_3d(ctx0, w, k, 1, c_out);
        if (wk->type != NABLA_TYPE_F32) {
            wk = nabla_cast(ctx0, wk, NABLA_TYPE_F32);
        }
        // Each channel becomes its own batch entry, so im2col keeps channels apart; the reshape
        // needs contiguous data, hence the copy of a strided view.
        nabla_tensor * x4 =
            nabla_reshape_4d(ctx0, nabla_is_contiguous(x) ? x : nabla_cont(ctx0, x), x->ne[0], 1, c_out, 1);
        nabla_tensor * cols =
            nabla_im2col(ctx0, wk, x4, stride, 0, 0, 0, dilation, 0, false, NABLA_TYPE_F32);   // (K, T', C)
        y = nabla_mul_mat(ctx0, cols, wk);
        y = nabla_reshape_2d(ctx0, y, cols->ne[1], c_out);
    } else {
        const int64_t c_in = w->ne[1];
        c_out = w->ne[2];
        // columns kept in f32 (the library's convolution rounds them to f16)
        nabla_tensor * cols = nabla_im2col(ctx0, w, x, stride, 0, 0, 0, dilation, 0, false, NABLA_TYPE_F32);
        cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
        // Taps and input channels are flattened into one row of K x C_in values, matching a
        // column, so one product sums over both.
        nabla_tensor * w2 = nabla_reshape_2d(ctx0, w, k * c_in, c_out);
        if (w2->type != NABLA_TYPE_F32) {
            w2 = nabla_cast(ctx0, w2, NABLA_TYPE_F32);
        }
        y = nabla_mul_mat(ctx0, cols, w2);   // (T', C_out) without a transpose
    }
    if (b != nullptr) {
        y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, b, 1, c_out));
    }
    return y;
}

nabla_cgraph * mtmd_graph_voxcpm2_spkenc::build() {
    nabla_tensor * inp = build_inp_raw(1);
    nabla_tensor * x = nabla_reshape_2d(ctx0, inp, nabla_nelements(inp), 1);
    const int64_t k_in = model.vae_enc_conv_in_w->ne[0];
    x = conv1d_causal(x, model.vae_enc_conv_in_w, model.vae_enc_conv_in_b, 1, 1, (int) (k_in - 1), false);
    for (size_t i = 0; i < model.vae_enc_blocks.size(); ++i) {
        const mtmd_vae_enc_block & blk = model.vae_enc_blocks[i];
        for (size_t j = 0; j < blk.res_units.size(); ++j) {
            const mtmd_snake_res_unit & u = blk.res_units[j];
            const int d = mtmd_code2wav_dilation(j);
            nabla_tensor * r = mtmd_build_snake(ctx0, gf, x, u.snake1.alpha, u.snake1.beta);
            // Padding by d x (K - 1) keeps the length, which the residual sum below needs: K = 7
            // and d = 3 prepend 18 zeros.
            r = conv1d_causal(r, u.conv1_w, u.conv1_b, 1, d, (int) (d * (u.conv1_w->ne[0] - 1)), true);
            r = mtmd_build_snake(ctx0, gf, r, u.snake2.alpha, u.snake2.beta);
            r = conv1d_causal(r, u.conv2_w, u.conv2_b, 1, 1, 0, false);
            x = nabla_add(ctx0, x, r);
        }
        nabla_tensor * c = mtmd_build_snake(ctx0, gf, x, blk.snake_alpha, blk.snake_beta);
        // The stride is half the kernel and the padding equals the stride, so an even kernel
        // divides the length by s: K = 8 gives s = 4, and 100 steps padded to 104 yield (104 - 8)
        // / 4 + 1 = 25.
        const int s = (int) (blk.down_w->ne[0] / 2);
        x = conv1d_causal(c, blk.down_w, blk.down_b, s, 1, s, false);
        set_tensor_name_il(x, "vae_enc_block", (int) i);
    }
    const int64_t k_mu = model.vae_enc_fc_mu_w->ne[0];
    x = conv1d_causal(x, model.vae_enc_fc_mu_w, model.vae_enc_fc_mu_b, 1, 1, k_mu >= 2 ? (int) (k_mu - 1) : 0, false);
    x = nabla_cont(ctx0, nabla_transpose(ctx0, x));   // (64, T')
    // After the transpose a frame's 64 values are adjacent, so each row of 256 holds 4 successive
    // frames. The reshape keeps the element count, so T' must be a multiple of 4: 8 frames give 2
    // rows.
    x = nabla_reshape_2d(ctx0, x, 256, x->ne[1] / 4);
    nabla_graph_expand(gf, x);
    return gf;
}
