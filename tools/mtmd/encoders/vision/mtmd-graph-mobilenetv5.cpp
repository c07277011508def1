/*
 * Builds a convolutional image encoder that keeps its maps as [W, H, C, N] until the end, where
 * the grid is flattened into rows of channels. build runs the stem, then chooses a builder for
 * each block by which weights the block carries, and collects the outputs of selected blocks.
 * These go through fuse and then pool_to_grid before the final scaling, norms and projection.
 * Strided convolutions take their padding from pad_same, and a missing norm weight turns
 * channel_norm into a pass-through, so the same code serves blocks with different sets of weights.
 */
#include "mtmd-graph-mobilenetv5.h"

#include "encoders/blocks/mtmd-graph-blocks.h"

#include <algorithm>
#include <cmath>

namespace {

// The norms built in this file use this value rather than the encoder's eps.
constexpr float k_norm_eps = 1e-6f;

// The total padding for ceil(n / s) outputs of a k-tap kernel with stride s.
int same_padding(int64_t n, int k, int s) { return std::max(0, (k - 1) - (int) ((n + s - 1) % s)); }

// A per-channel vector [C] shaped to broadcast over an image [W, H, C, N].
nabla_tensor * per_channel(nabla_context * ctx0, nabla_tensor * v) {
    return nabla_reshape_4d(ctx0, v, 1, 1, v->ne[0], 1);
}

// Decides whether a shortcut can be added: all four sizes must match, so a change of either
// channels or resolution rules it out.
bool same_shape(const nabla_tensor * a, const nabla_tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

}   // namespace

nabla_tensor * mtmd_graph_mobilenetv5::pad_same(nabla_tensor * x, int k, int s) const {
    // For n = 8, k = 3, s = 2 the total is 2 - (9 % 2) = 1 and the convolution gives (8 + 1 - 3) /
    // 2 + 1 = 4 outputs. For n = 7 it is 2 - (8 % 2) = 2, which gives 4 as well. The two sides are
    // worked out separately because they can differ.
    const int pw = same_padding(x->ne[0], k, s);
    const int ph = same_padding(x->ne[1], k, s);
    if (pw == 0 && ph == 0) {
        return x;
    }
    // An odd total puts the extra cell after the data: a total of 1 becomes 0 before and 1 after.
    // The convolution's own padding argument is symmetric and cannot express this, so callers pass
    // 0 there.
    return nabla_pad_ext(ctx0, x, pw / 2, pw - pw / 2, ph / 2, ph - ph / 2, 0, 0, 0, 0);
}

nabla_tensor * mtmd_graph_mobilenetv5::channel_norm(nabla_tensor * x, nabla_tensor * weight) const {
    // Without a weight the normalization itself is skipped too, not just the scaling.
    if (weight == nullptr) {
        return x;
    }
    // channels innermost, so the row norm runs over them
    nabla_tensor * cur = nabla_cont(ctx0, nabla_permute(ctx0, x, 2, 1, 0, 3));
    // With the channels innermost the weight of length C broadcasts over every pixel.
    cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, k_norm_eps), weight);
    // The permutation swaps width and channels, so applying it a second time restores the layout.
    return nabla_cont(ctx0, nabla_permute(ctx0, cur, 2, 1, 0, 3));
}

nabla_tensor * mtmd_graph_mobilenetv5::conv_1x1(nabla_tensor * x, nabla_tensor * w) const {
    return nabla_conv_2d_direct(ctx0, w, x, 1, 1, 0, 0, 1, 1);
}

// A full k x k convolution expands the channels and takes the stride, then a 1 x 1 convolution
// projects them back. The second norm is not followed by an activation, so the projected values
// and the shortcut are added linearly.
nabla_tensor * mtmd_graph_mobilenetv5::edge_residual(nabla_tensor * x, const mtmd_mobilenet_block & b, int s) const {
    NABLA_ASSERT(b.s_conv_pwl_w != nullptr);
    const int k = (int) b.s_conv_exp_w->ne[0];
    nabla_tensor * cur = nullptr;
    if (s == 2) {
        cur = nabla_conv_2d_direct(ctx0, b.s_conv_exp_w, pad_same(x, k, 2), 2, 2, 0, 0, 1, 1);
    } else {
        // Padding by k / 2 keeps the size for odd kernels, for example 1 on each side for k = 3.
        cur = nabla_conv_2d_direct(ctx0, b.s_conv_exp_w, x, 1, 1, k / 2, k / 2, 1, 1);
    }
    cur = nabla_gelu(ctx0, channel_norm(cur, b.s_bn1_w));
    cur = channel_norm(conv_1x1(cur, b.s_conv_pwl_w), b.s_bn2_w);
    // A strided block gets no shortcut even if the shapes should happen to agree.
    if (s == 1 && same_shape(cur, x)) {
        cur = nabla_add(ctx0, cur, x);
    }
    return cur;
}

nabla_tensor * mtmd_graph_mobilenetv5::inverted_residual(nabla_tensor * x, const mtmd_mobilenet_block & b,
                                                         int s) const {
    // Each of the steps below runs only if the block has its weight, and x is kept aside for the
    // shortcut. The leading depthwise convolution and the final projection have no activation.
    nabla_tensor * cur = x;
    if (b.dw_start_w != nullptr) {
        const int k = (int) b.dw_start_w->ne[0];
        cur = nabla_conv_2d_dw_direct(ctx0, b.dw_start_w, cur, 1, 1, k / 2, k / 2, 1, 1);
        cur = channel_norm(cur, b.dw_start_bn_w);
    }
    if (b.pw_exp_w != nullptr) {
        cur = nabla_gelu(ctx0, channel_norm(conv_1x1(cur, b.pw_exp_w), b.pw_exp_bn_w));
    }
    if (b.dw_mid_w != nullptr) {
        const int k = (int) b.dw_mid_w->ne[0];
        // Only this middle convolution takes the stride; a block without it keeps its resolution
        // whatever s is.
        if (s < 2) {
            cur = nabla_conv_2d_dw_direct(ctx0, b.dw_mid_w, cur, 1, 1, k / 2, k / 2, 1, 1);
        } else {
            cur = nabla_conv_2d_dw_direct(ctx0, b.dw_mid_w, pad_same(cur, k, 2), 2, 2, 0, 0, 1, 1);
        }
        cur = nabla_gelu(ctx0, channel_norm(cur, b.dw_mid_bn_w));
    }
    if (b.pw_proj_w != nullptr) {
        cur = channel_norm(conv_1x1(cur, b.pw_proj_w), b.pw_proj_bn_w);
    }
    if (b.layer_scale_w != nullptr) {
        // Scaling comes before the shortcut so that it weakens or strengthens the branch only and
        // leaves x as it is.
        cur = nabla_mul(ctx0, cur, per_channel(ctx0, b.layer_scale_w));
    }
    if (same_shape(cur, x)) {
        cur = nabla_add(ctx0, cur, x);
    }
    return cur;
}

// Multi-query attention over pixels: the queries have g heads, while keys and values have one head
// that all of them share. Down-sampling keys and values shortens the attended list without
// changing the output size, which follows the queries.
nabla_tensor * mtmd_graph_mobilenetv5::attention(nabla_tensor * x, const mtmd_mobilenet_block & b) const {
    NABLA_ASSERT(b.attn_k_w != nullptr && b.attn_v_w != nullptr && b.attn_o_w != nullptr);
    nabla_tensor * xn = channel_norm(x, b.attn_norm_w);
    nabla_tensor * q = conv_1x1(xn, b.attn_q_w);
    // keys and values come from one head over an optionally down-sampled map
    const auto key_value = [&](nabla_tensor * down, nabla_tensor * norm, nabla_tensor * proj) {
        // Keys and values start from the same normed map as the queries; without a down-sampling
        // kernel they cover it at full resolution.
        nabla_tensor * cur = xn;
        if (down != nullptr) {
            const int k = (int) down->ne[0];
            cur = nabla_conv_2d_dw_direct(ctx0, down, pad_same(cur, k, 2), 2, 2, 0, 0, 1, 1);
            cur = channel_norm(cur, norm);
        }
        return conv_1x1(cur, proj);
    };
    nabla_tensor * k = key_value(b.attn_k_dw_w, b.attn_k_norm_w, b.attn_k_w);
    nabla_tensor * v = key_value(b.attn_v_dw_w, b.attn_v_norm_w, b.attn_v_w);

    const int64_t W = q->ne[0];
    const int64_t H = q->ne[1];
    const int64_t N = q->ne[3];
    const int64_t d = k->ne[2];
    // The key width d defines the head size and g is how many times it fits into the query
    // channels: 768 query channels with d = 64 give g = 12.
    NABLA_ASSERT(d > 0 && q->ne[2] % d == 0 && v->ne[2] == d);
    NABLA_ASSERT(v->ne[0] == k->ne[0] && v->ne[1] == k->ne[1]);
    const int64_t g = q->ne[2] / d;
    const int64_t n_kv = k->ne[0] * k->ne[1];

    q = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_4d(ctx0, q, W * H, d, g, N), 1, 0, 2, 3));
    // Queries and keys are turned so that d is innermost, because the product sums over the
    // innermost dimension. The key's head dimension of 1 broadcasts over the g query heads.
    k = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_4d(ctx0, k, n_kv, d, 1, N), 1, 0, 2, 3));
    // The values keep n_kv innermost, as the second product sums over the attended positions
    // instead.
    v = nabla_reshape_4d(ctx0, v, n_kv, d, 1, N);
    nabla_tensor * kq = nabla_mul_mat(ctx0, k, q);   // [n_kv, W*H, g, N]
    kq = nabla_soft_max_ext(ctx0, kq, nullptr, 1.0f / std::sqrt((float) d), 0.0f);
    nabla_tensor * cur = nabla_mul_mat(ctx0, v, kq);   // [d, W*H, g, N]
    // Puts the pixels innermost again so that the reshape below can join the heads into d * g
    // channels of a W x H map.
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 1, 0, 2, 3));
    cur = conv_1x1(nabla_reshape_4d(ctx0, cur, W, H, d * g, N), b.attn_o_w);
    // The layer scale belongs to the shortcut form: if the width or the channels changed, the
    // projected result is returned without either.
    if (cur->ne[0] == x->ne[0] && cur->ne[2] == x->ne[2]) {
        if (b.layer_scale_w != nullptr) {
            cur = nabla_mul(ctx0, cur, per_channel(ctx0, b.layer_scale_w));
        }
        cur = nabla_add(ctx0, cur, x);
    }
    return cur;
}

nabla_tensor * mtmd_graph_mobilenetv5::fuse(const std::vector<nabla_tensor *> & kept) const {
    // a stage list that keeps no block output leaves nothing to fuse
    NABLA_ASSERT(!kept.empty());
    // The first kept output sets the target size, so the order in which build collects them
    // matters.
    const int64_t high_res_w = kept[0]->ne[0];
    const int64_t high_res_h = kept[0]->ne[1];
    nabla_tensor * cur = nullptr;
    for (nabla_tensor * feat : kept) {
        const int64_t feat_w = feat->ne[0];
        if (feat_w < high_res_w || feat->ne[1] < high_res_h) {
            NABLA_ASSERT(high_res_w % feat_w == 0);
            // The factor comes from the widths and applies to both sides: a 24 x 24 map beside a
            // 48 x 48 one is enlarged by 2. The heights must shrink at the same ratio, or the
            // concatenation will not fit.
            feat = nabla_upscale(ctx0, feat, (int) (high_res_w / feat_w), NABLA_SCALE_MODE_NEAREST);
        }
        cur = cur == nullptr ? feat : nabla_concat(ctx0, cur, feat, 2);
    }
    nabla_tensor * exp_w = mtmd_named_tensor(model, "v.msfa.ffn.pw_exp.conv.weight");
    if (exp_w != nullptr) {
        cur = channel_norm(conv_1x1(cur, exp_w), mtmd_named_tensor(model, "v.msfa.ffn.pw_exp.bn.weight"));
        cur = nabla_gelu(ctx0, cur);
    }
    nabla_tensor * proj_w = mtmd_named_tensor(model, "v.msfa.ffn.pw_proj.conv.weight");
    if (proj_w != nullptr) {
        cur = channel_norm(conv_1x1(cur, proj_w), mtmd_named_tensor(model, "v.msfa.ffn.pw_proj.bn.weight"));
    }
    return cur;
}

nabla_tensor * mtmd_graph_mobilenetv5::pool_to_grid(nabla_tensor * x) const {
    const int64_t current_w = x->ne[0];
    nabla_tensor * cur = x;
    if (current_w > target_out_res) {
        NABLA_ASSERT(current_w % target_out_res == 0);
        // A map 48 wide gives k = 3, and windows of 3 x 3 with stride 3 leave 16 columns. The
        // factor is taken from the width only, so a square map is what yields a square grid.
        const int k = (int) (current_w / target_out_res);
        cur = nabla_pool_2d(ctx0, cur, NABLA_OP_POOL_AVG, k, k, k, k, 0.0f, 0.0f);
    }
    return channel_norm(cur, mtmd_named_tensor(model, "v.msfa.norm.weight"));
}

nabla_cgraph * mtmd_graph_mobilenetv5::build() {
    nabla_tensor * stem_w = mtmd_named_tensor(model, "v.conv_stem.conv.weight");
    NABLA_ASSERT(stem_w != nullptr);
    nabla_tensor * cur = build_inp_raw(3);
    // The stem halves the resolution before the first block, which halves it again.
    cur = nabla_conv_2d_direct(ctx0, stem_w, pad_same(cur, (int) stem_w->ne[0], 2), 2, 2, 0, 0, 1, 1);
    nabla_tensor * stem_b = mtmd_named_tensor(model, "v.conv_stem.conv.bias");
    if (stem_b != nullptr) {
        cur = nabla_add(ctx0, cur, per_channel(ctx0, stem_b));
    }
    cur = nabla_gelu(ctx0, channel_norm(cur, mtmd_named_tensor(model, "v.conv_stem.bn.weight")));
    nabla_set_name(cur, "stem_out");

    const std::vector<mtmd_mobilenet_block> & blocks = model.mobilenet_blocks;
    const std::vector<int32_t> & ends = model.stage_ends;
    const auto ends_stage = [&](int i) { return std::find(ends.begin(), ends.end(), i) != ends.end(); };
    std::vector<nabla_tensor *> kept;
    for (int i = 0; i < (int) blocks.size(); ++i) {
        const mtmd_mobilenet_block & b = blocks[(size_t) i];
        // Stage ends are indices of the last block of a stage, so the block after one opens a new
        // stage and halves the resolution. With ends {2, 5}, blocks 0, 3 and 6 get stride 2.
        // Attention blocks take no stride.
        const int s = i == 0 || ends_stage(i - 1) ? 2 : 1;
        if (b.s_conv_exp_w != nullptr) {
            cur = edge_residual(cur, b, s);
        } else if (b.attn_q_w != nullptr) {
            cur = attention(cur, b);
        } else {
            cur = inverted_residual(cur, b, s);
        }
        mtmd_set_block_name(cur, i, "out");
        const bool last = i == (int) blocks.size() - 1;
        // With three or more stage ends the outputs at the third and, if present, the fourth are
        // kept; with none or one it is the last block's. Exactly two keep nothing, and the
        // assertion in fuse stops the build.
        if ((ends.size() < 2 && last) || (ends.size() > 2 && i == ends[2]) || (ends.size() > 3 && i == ends[3])) {
            kept.push_back(cur);
        }
    }

    cur = pool_to_grid(fuse(kept));
    nabla_set_name(cur, "msfa_out");

    const int64_t C = cur->ne[2];
    NABLA_ASSERT(C == hparams.n_embd);
    const int64_t N = cur->ne[3];
    cur = nabla_reshape_3d(ctx0, cur, cur->ne[0] * cur->ne[1], C, N);
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 1, 0, 2, 3));   // [C, W*H, N]
    // For 2048 channels the factor is about 45.3. An RMS norm that follows divides a common factor
    // out again, except for its small effect against the epsilon.
    cur = nabla_scale(ctx0, cur, std::sqrt((float) C));
    if (model.mm_soft_emb_norm_w != nullptr) {
        cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, k_norm_eps), model.mm_soft_emb_norm_w);
    }
    if (model.mm_input_proj_w != nullptr) {
        cur = build_mm(model.mm_input_proj_w, cur);
    }
    // This last norm has no weight, so the rows leave with an RMS of about 1 whatever the
    // projection did to their size.
    cur = nabla_rms_norm(ctx0, cur, k_norm_eps);
    nabla_graph_expand(gf, cur);
    return gf;
}
