// qwen3tts's speaker encoder (a time-delay network of Res2 blocks with squeeze-and-excitation,
// multi-layer aggregation and attentive statistics pooling), and the weighted moments of the pooling
// that zonos3's speaker encoder shares.
#include "models.h"
#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"

#include <algorithm>
#include <stdexcept>
#include <string>

nabla_tensor * mtmd_graph_qwen3tts_spkenc::conv1d_same(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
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

    nabla_tensor * a = conv1d_same(u, model.asp_tdnn_w, model.asp_tdnn_b, 1);
    a = nabla_tanh(ctx0, nabla_relu(ctx0, a));
    a = conv1d_same(a, model.asp_attn_w, model.asp_attn_b, 1);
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

namespace {

constexpr int k_res2_scale = 8;                  // channel groups of a Res2 stage
constexpr int k_block_dilation[3] = {2, 3, 4};   // of the three blocks' Res2 convolutions

// Frames a kernel of width k at dilation d pads on each side.
int64_t same_pad(const nabla_tensor * w, int d) { return (int64_t) d * ((w->ne[0] - 1) / 2); }

}   // namespace

nabla_tensor * mtmd_graph_qwen3tts_spkenc::se_res2_block(nabla_tensor * x, int il, int dilation, int scale) {
    const mtmd_layer & layer = model.layers[(size_t) il];
    const int64_t g = x->ne[0] / scale;
    const int64_t T = x->ne[1];
    nabla_tensor * out = nullptr;
    nabla_tensor * prev = nullptr;
    for (int j = 0; j < scale; ++j) {
        nabla_tensor * xj =
            nabla_cont(ctx0, nabla_view_2d(ctx0, x, g, T, x->nb[1], (size_t) j * (size_t) g * nabla_element_size(x)));
        nabla_tensor * yj = xj;
        if (j >= 1) {
            nabla_tensor * in = j == 1 ? xj : nabla_add(ctx0, xj, prev);
            yj =
                nabla_relu(ctx0, conv1d_same(in, layer.res2_w[(size_t) j - 1], layer.res2_b[(size_t) j - 1], dilation));
        }
        prev = yj;
        out = out == nullptr ? yj : nabla_concat(ctx0, out, yj, 0);
    }
    return out;
}

nabla_cgraph * mtmd_graph_qwen3tts_spkenc::build() {
    NABLA_ASSERT((int) model.layers.size() == 3);
    const int64_t T = img.nx();
    // reflection padding needs more frames than it pads: a clip too short for any convolution of
    // the encoder fails its request instead of stopping the process in the padding
    int64_t pad = same_pad(model.conv1d_1_w, 1);
    for (size_t i = 0; i < model.layers.size(); ++i) {
        const mtmd_layer & l = model.layers[i];
        pad = std::max({pad, same_pad(l.conv_pw1_w, 1), same_pad(l.conv_pw2_w, 1)});
        for (const nabla_tensor * w : l.res2_w) {
            pad = std::max(pad, same_pad(w, k_block_dilation[i]));
        }
    }
    pad = std::max({pad, same_pad(model.conv_out_w, 1), same_pad(model.asp_tdnn_w, 1), same_pad(model.asp_attn_w, 1)});
    if (T <= pad) {
        throw std::runtime_error("qwen3tts_spkenc: a speaker reference of " + std::to_string(T) +
                                 " mel frames is too short for the encoder's padding of " + std::to_string(pad) +
                                 " frames");
    }

    nabla_tensor * inp = build_inp_raw(1);
    nabla_tensor * mel = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, inp, img.nx(), img.ny())));
    nabla_set_name(mel, "mel");
    nabla_tensor * cur = nabla_relu(ctx0, conv1d_same(mel, model.conv1d_1_w, model.conv1d_1_b, 1));
    nabla_set_name(cur, "frontend");

    nabla_tensor * outs[3] = {nullptr, nullptr, nullptr};
    for (int il = 0; il < 3; ++il) {
        const mtmd_layer & l = model.layers[(size_t) il];
        nabla_tensor * y = nabla_relu(ctx0, conv1d_same(cur, l.conv_pw1_w, l.conv_pw1_b, 1));
        y = se_res2_block(y, il, k_block_dilation[il], k_res2_scale);
        y = nabla_relu(ctx0, conv1d_same(y, l.conv_pw2_w, l.conv_pw2_b, 1));
        // squeeze and excitation: one gate per channel from the channel's mean over time
        nabla_tensor * e = mean_over_time(y);
        e = nabla_relu(ctx0, conv1d_same(e, l.se_conv1_w, l.se_conv1_b, 1));
        e = nabla_sigmoid(ctx0, conv1d_same(e, l.se_conv2_w, l.se_conv2_b, 1));
        cur = nabla_add(ctx0, nabla_mul(ctx0, y, e), cur);
        set_tensor_name_il(cur, "block_out", il);
        outs[il] = cur;
    }
    nabla_tensor * cat = nabla_concat(ctx0, nabla_concat(ctx0, outs[0], outs[1], 0), outs[2], 0);
    nabla_tensor * m = nabla_relu(ctx0, conv1d_same(cat, model.conv_out_w, model.conv_out_b, 1));
    nabla_set_name(m, "mfa");
    nabla_tensor * p = asp_pool(m);
    nabla_set_name(p, "asp");
    nabla_tensor * emb = conv1d_same(p, model.mm_fc_w, model.mm_fc_b, 1);
    emb = nabla_cont(ctx0, nabla_reshape_1d(ctx0, emb, nabla_nelements(emb)));
    nabla_set_name(emb, "spk_embedding");
    nabla_graph_expand(gf, emb);
    return gf;
}
