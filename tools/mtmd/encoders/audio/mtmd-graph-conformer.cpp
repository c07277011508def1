/*
 * Builds a reusable conformer block and, around it, a whole encoder graph.
 * mtmd_build_conformer_block takes the attention and the tensor naming as callbacks, so a caller
 * with another attention scheme can share the rest. build() works out the output length T first,
 * because the position input, the attention reshapes and a check on the stem depend on it, and
 * then chains stem, blocks and projector. The calls only describe tensors; the input named
 * "pos_emb" has to be filled before the graph runs.
 */
#include "mtmd-graph-conformer.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"
#include "base/mtmd-log.h"

#include "image/mtmd-image.h"

#include <cmath>
#include <cstring>

namespace {

// Width of the sinusoidal relative-position table.
constexpr int64_t k_pos_width = 512;
// The conformer types' fixed norm epsilon.
constexpr float k_conformer_eps = 1e-5f;

nabla_tensor * add_opt(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * b) {
    return b ? nabla_add(ctx0, x, b) : x;
}

// The reshape to [1, 1, channels] lets one value per channel broadcast over the width and height
// of a convolution output.
nabla_tensor * channel_bias(nabla_context * ctx0, nabla_tensor * cur, nabla_tensor * b) {
    return nabla_add(ctx0, cur, nabla_reshape_3d(ctx0, b, 1, 1, nabla_nelements(b)));
}

// The conformer's names of the block steps, "conformer.layers.<il>.<name>".
const char * conformer_step_name(const char * step) {
    static const char * const table[][2] = {
        {"ffn1_norm", "norm_feed_forward1"}, {"ffn1_out", "feed_forward1.linear2"},
        {"attn_norm", "norm_self_att"},      {"attn_out", "self_attn.linear_out"},
        {"conv_norm", "norm_conv"},          {"conv_pw1", "conv.pointwise_conv1"},
        {"ffn2_norm", "norm_feed_forward2"}, {"ffn2_out", "feed_forward2.linear2"},
        {"ffn2_residual", "conv.id"},        {"layer_out", "norm_out"},
    };
    // A linear search by text. Steps without an entry, such as "conv_glu" or "ffn1_residual", fall
    // through to nullptr, which the caller takes as "leave the name alone".
    for (const auto & e : table) {
        if (strcmp(e[0], step) == 0) {
            return e[1];
        }
    }
    return nullptr;
}

}   // namespace

// Each of the four sub-steps norms the running sum h (x at first), transforms it and adds the
// result back; the last norm has no residual around it. attn has to return [E, T], or its residual
// add does not fit.
nabla_tensor * mtmd_build_conformer_block(const mtmd_graph & g, nabla_tensor * x, const mtmd_layer & l, int il,
                                          float norm_eps, int64_t conv_pad, const mtmd_conformer_attn_fn & attn,
                                          const mtmd_conformer_namer & name) {
    nabla_context * ctx0 = g.ctx0;
    NABLA_ASSERT(l.ffn_norm_w && l.ff_up_w && l.ff_down_w && l.ln_1_w);
    NABLA_ASSERT(l.norm_conv_w && l.conv_pw1_w && l.conv_dw_w && l.conv_norm_w && l.conv_norm_b && l.conv_pw2_w);
    NABLA_ASSERT(l.ffn_norm_1_w && l.ffn_up_1_w && l.ffn_down_1_w && l.ln_2_w);
    const int64_t E = x->ne[0];
    const int64_t T = x->ne[1];
    // The kernel size is tied to the padding so that the frame count survives: T + 2 * conv_pad
    // inputs under a kernel of 2 * conv_pad + 1 give T outputs. With conv_pad 4 the kernel must be
    // 9, and T + 8 - 8 = T.
    NABLA_ASSERT(conv_pad >= 0 && l.conv_dw_w->ne[0] == 2 * conv_pad + 1 && l.conv_dw_w->ne[1] == E);

    nabla_tensor * h = g.build_norm(x, l.ffn_norm_w, l.ffn_norm_b, NORM_TYPE_NORMAL, norm_eps, il);
    name(h, "ffn1_norm", il);
    h = g.build_ffn(h, l.ff_up_w, l.ff_up_b, nullptr, nullptr, l.ff_down_w, l.ff_down_b, FFN_SILU, il);
    name(h, "ffn1_out", il);
    h = nabla_add(ctx0, x, nabla_scale(ctx0, h, 0.5f));
    name(h, "ffn1_residual", il);

    nabla_tensor * y = g.build_norm(h, l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, norm_eps, il);
    name(y, "attn_norm", il);
    nabla_tensor * a = attn(y, l, il);
    name(a, "attn_out", il);
    h = nabla_add(ctx0, h, a);

    nabla_tensor * c = g.build_norm(h, l.norm_conv_w, l.norm_conv_b, NORM_TYPE_NORMAL, norm_eps, il);
    name(c, "conv_norm", il);
    nabla_tensor * p = add_opt(ctx0, g.build_mm(l.conv_pw1_w, c), l.conv_pw1_b);
    name(p, "conv_pw1", il);
    // The first pointwise projection doubles the width, because the next step splits it into E
    // values and E gates per frame.
    NABLA_ASSERT(p->ne[0] == 2 * E);
    {
        nabla_tensor * lin = nabla_view_2d(ctx0, p, E, T, p->nb[1], 0);
        // The gate half starts E elements into each row, while the row stride stays that of the
        // full 2 * E row. The copy packs it before the sigmoid.
        nabla_tensor * gate = nabla_cont(ctx0, nabla_view_2d(ctx0, p, E, T, p->nb[1], (size_t) E * p->nb[0]));
        p = nabla_mul(ctx0, lin, nabla_sigmoid(ctx0, gate));
    }
    name(p, "conv_glu", il);
    // Padding and convolution run along the first dimension, so time has to move there: [E, T]
    // becomes [T, E]. The convolution hands its result back with channels first, which is why it
    // is reshaped to [E, T] without another transpose.
    p = nabla_cont(ctx0, nabla_transpose(ctx0, p));
    p = nabla_pad_ext(ctx0, p, (int) conv_pad, (int) conv_pad, 0, 0, 0, 0, 0, 0);
    p = nabla_ssm_conv(ctx0, nabla_reshape_3d(ctx0, p, p->ne[0], E, 1), l.conv_dw_w);
    p = add_opt(ctx0, nabla_reshape_2d(ctx0, p, E, T), l.conv_dw_b);
    name(p, "conv_dw", il);
    // the batch norm folded into a scale and a shift
    p = nabla_silu(ctx0, nabla_add(ctx0, nabla_mul(ctx0, p, l.conv_norm_w), l.conv_norm_b));
    name(p, "conv_bn_silu", il);
    p = add_opt(ctx0, g.build_mm(l.conv_pw2_w, p), l.conv_pw2_b);
    name(p, "conv_pw2", il);
    h = nabla_add(ctx0, h, p);

    nabla_tensor * f = g.build_norm(h, l.ffn_norm_1_w, l.ffn_norm_1_b, NORM_TYPE_NORMAL, norm_eps, il);
    name(f, "ffn2_norm", il);
    f = g.build_ffn(f, l.ffn_up_1_w, l.ffn_up_1_b, nullptr, nullptr, l.ffn_down_1_w, l.ffn_down_1_b, FFN_SILU, il);
    name(f, "ffn2_out", il);
    // Like the first feed-forward, the second enters the sum at half weight, so the two together
    // count as one full step.
    h = nabla_add(ctx0, h, nabla_scale(ctx0, f, 0.5f));
    name(h, "ffn2_residual", il);

    nabla_tensor * out = g.build_norm(h, l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, norm_eps, il);
    name(out, "layer_out", il);
    return out;
}

nabla_cgraph * mtmd_graph_conformer::build() {
    // The position table needs a row for every second input frame: 3000 frames ask for 1500 rows,
    // and a shorter table is refused before any graph node is made.
    const int64_t n_pos = img.nx() / 2;
    if (model.position_embeddings && model.position_embeddings->ne[1] < n_pos) {
        mtmd_refuse_weight(model.position_embeddings, mtmd_string_format("%lld rows", (long long) n_pos));
    }
    // These are the indices of the stem convolutions used below: 0, 2 and 5 halve the resolution,
    // 3 and 6 mix channels at stride 1.
    for (const int i : {0, 2, 3, 5, 6}) {
        NABLA_ASSERT(model.conv1d_w[(size_t) i] && model.conv1d_b[(size_t) i]);
    }
    NABLA_ASSERT(model.pre_encode_out_w && model.pre_encode_out_b);
    NABLA_ASSERT(model.mm_0_w && model.mm_1_w && model.mm_3_w);
    NABLA_ASSERT((int) model.layers.size() == n_layer);
    // Heads of d values are folded back into n_embd after attention, which works only for an exact
    // division.
    NABLA_ASSERT(n_head > 0 && n_embd % n_head == 0);

    // three stride-2 stages, each rounding up
    const int64_t T = ((((int64_t) img.nx() + 1) / 2 + 1) / 2 + 1) / 2;
    NABLA_ASSERT(T >= 1);
    // The distance between two of T frames runs from T - 1 down to -(T - 1), which is 2 * T - 1
    // values; T = 13 needs 25 rows.
    const int64_t P = 2 * T - 1;
    nabla_tensor * pos_emb = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, k_pos_width, P);
    nabla_set_name(pos_emb, "pos_emb");
    nabla_set_input(pos_emb);
    nabla_graph_expand(gf, pos_emb);

    // subsampler over the frames as a one-channel image [n_mel, n_frames]
    const auto & cw = model.conv1d_w;
    const auto & cb = model.conv1d_b;
    const auto stage = [&](nabla_tensor * t, int k) {
        nabla_format_name(t, "conformer.pre_encode.conv.%d", k);
        return t;
    };
    // The raw input has frames as its first dimension. After the transpose the mel bins are the
    // width and time is the height, so the stem's output length is found in ne[1].
    nabla_tensor * cur = nabla_cont(ctx0, nabla_transpose(ctx0, build_inp_raw(1)));
    cur = channel_bias(ctx0, nabla_conv_2d(ctx0, cw[0], cur, 2, 2, 1, 1, 1, 1), cb[0]);
    cur = stage(nabla_relu_inplace(ctx0, cur), 0);
    // The depthwise convolutions at 2 and 5 have no activation of their own; the ReLU comes after
    // the pointwise convolution that follows each.
    cur = stage(channel_bias(ctx0, nabla_conv_2d_dw_direct(ctx0, cw[2], cur, 2, 2, 1, 1, 1, 1), cb[2]), 2);
    cur = channel_bias(ctx0, nabla_conv_2d_direct(ctx0, cw[3], cur, 1, 1, 0, 0, 1, 1), cb[3]);
    cur = stage(nabla_relu(ctx0, cur), 3);
    cur = stage(channel_bias(ctx0, nabla_conv_2d_dw_direct(ctx0, cw[5], cur, 2, 2, 1, 1, 1, 1), cb[5]), 5);
    cur = channel_bias(ctx0, nabla_conv_2d_direct(ctx0, cw[6], cur, 1, 1, 0, 0, 1, 1), cb[6]);
    cur = stage(nabla_relu(ctx0, cur), 6);
    // pos_emb and the reshapes in attn were sized from the T computed above, so the convolutions
    // must really arrive at that length.
    NABLA_ASSERT(cur->ne[1] == T);
    // Goes from [mel, T, channels] to [mel, channels, T], so that the reshape can merge mel and
    // channels into one row per frame, with mel running fastest.
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 0, 2, 1, 3));
    cur = nabla_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1], T);
    cur = nabla_add(ctx0, build_mm(model.pre_encode_out_w, cur), model.pre_encode_out_b);
    nabla_set_name(cur, "conformer.pre_encode.out");

    const int64_t d = d_head;
    const int64_t nh = n_head;
    const float scale = 1.0f / std::sqrt((float) d);
    // Captures T, P and pos_emb by reference and is called only inside the layer loop of this
    // function, while they are alive.
    const mtmd_conformer_attn_fn attn = [&](nabla_tensor * y, const mtmd_layer & l, int il) {
        NABLA_ASSERT(l.q_w && l.k_w && l.v_w && l.o_w && l.linear_pos_w && l.pos_bias_u && l.pos_bias_v);
        NABLA_ASSERT(nabla_nelements(l.pos_bias_u) == n_embd && nabla_nelements(l.pos_bias_v) == n_embd);
        NABLA_ASSERT(l.linear_pos_w->ne[0] == k_pos_width);
        nabla_tensor * q = nabla_reshape_3d(ctx0, add_opt(ctx0, build_mm(l.q_w, y), l.q_b), d, nh, T);
        // Two copies of the query are made: the one with bias u is matched against the keys, the
        // one with bias v against the positions. Each bias is reshaped to [d, heads] and so
        // broadcasts over the frames.
        nabla_tensor * qu = nabla_add(ctx0, q, nabla_reshape_2d(ctx0, l.pos_bias_u, d, nh));
        nabla_tensor * qv = nabla_add(ctx0, q, nabla_reshape_2d(ctx0, l.pos_bias_v, d, nh));
        qu = nabla_permute(ctx0, qu, 0, 2, 1, 3);
        qv = nabla_permute(ctx0, qv, 0, 2, 1, 3);
        nabla_tensor * k = nabla_reshape_3d(ctx0, add_opt(ctx0, build_mm(l.k_w, y), l.k_b), d, nh, T);
        nabla_tensor * v = nabla_reshape_3d(ctx0, add_opt(ctx0, build_mm(l.v_w, y), l.v_b), d, nh, T);
        k = nabla_cont(ctx0, nabla_permute(ctx0, k, 0, 2, 1, 3));
        // Values are laid out as [T, d, heads], with frames first, because the product with the
        // scores sums over the first dimension.
        v = nabla_cont(ctx0, nabla_permute(ctx0, v, 1, 2, 0, 3));

        // content scores [keys, queries, heads]
        nabla_tensor * ac = nabla_cont(ctx0, nabla_permute(ctx0, nabla_mul_mat(ctx0, qu, k), 1, 0, 2, 3));
        nabla_format_name(ac, "conformer.layers.%d.self_attn.id3", il);
        nabla_tensor * p = build_mm(l.linear_pos_w, pos_emb);
        nabla_format_name(p, "conformer.layers.%d.self_attn.linear_pos", il);
        p = nabla_permute(ctx0, nabla_reshape_3d(ctx0, p, d, nh, P), 0, 2, 1, 3);
        // position scores [P, queries, heads]; column k holds distance T - 1 - k
        nabla_tensor * bd = nabla_cont(ctx0, nabla_permute(ctx0, nabla_mul_mat(ctx0, qv, p), 1, 0, 2, 3));
        // relative shift: with a zero in front of every row and the first T values dropped, row i
        // read at stride P starts at the column of distance i, so key j reads distance i - j
        bd = nabla_pad_ext(ctx0, bd, 1, 0, 0, 0, 0, 0, 0, 0);
        // Take T = 3 and P = 5. A padded row is 0, 2, 1, 0, -1, -2 in distances, 6 columns by 3
        // rows. Without the first 3 values and read in rows of 5, row 0 starts 0, -1, -2, row 1
        // starts 1, 0, -1 and row 2 starts 2, 1, 0.
        bd = nabla_reshape_3d(ctx0, bd, T, P + 1, nh);
        bd = nabla_view_3d(ctx0, bd, T, P, nh, bd->nb[1], bd->nb[2], (size_t) T * bd->nb[0]);
        // Dropping T values per head leaves a gap between heads, so the view is packed before it
        // is read with row length P.
        bd = nabla_reshape_3d(ctx0, nabla_cont(ctx0, bd), P, T, nh);
        // Columns past T hold leftovers of the shift, not distances of this row, so the first T
        // are kept, one per key.
        bd = nabla_view_3d(ctx0, bd, T, T, nh, bd->nb[1], bd->nb[2], 0);
        nabla_tensor * scores = nabla_scale(ctx0, nabla_add(ctx0, ac, bd), scale);
        nabla_format_name(scores, "conformer.layers.%d.self_attn.id0", il);
        // No mask is added, so each frame attends to the whole sequence. The softmax runs over the
        // keys, the first dimension.
        scores = nabla_soft_max(ctx0, scores);
        nabla_tensor * out = nabla_mul_mat(ctx0, scores, v);
        out = nabla_cont(ctx0, nabla_permute(ctx0, out, 2, 0, 1, 3));
        out = nabla_reshape_2d(ctx0, out, n_embd, T);
        return add_opt(ctx0, build_mm(l.o_w, out), l.o_b);
    };
    const mtmd_conformer_namer name = [](nabla_tensor * t, const char * step, int il) {
        if (const char * n = conformer_step_name(step)) {
            nabla_format_name(t, "conformer.layers.%d.%s", il, n);
        }
    };

    nabla_tensor * x = cur;
    for (int il = 0; il < n_layer; ++il) {
        // a view carries the name, so the stem's and the blocks' outputs keep theirs
        x = nabla_view_2d(ctx0, x, x->ne[0], x->ne[1], x->nb[1], 0);
        nabla_set_name(x, "layer.in");
        const mtmd_layer & l = model.layers[(size_t) il];
        // The padding passed below is the kernel size halved and rounded down. That meets the
        // block's check for odd kernels (9 gives 4, and 2 * 4 + 1 = 9) but not for even ones. The
        // null test comes first because the size is read here, before the block's own assertions.
        NABLA_ASSERT(l.conv_dw_w && l.conv_dw_w->ne[0] % 2 == 1);
        x = mtmd_build_conformer_block(*this, x, l, il, k_conformer_eps, l.conv_dw_w->ne[0] / 2, attn, name);
    }

    nabla_tensor * e = build_norm(x, model.mm_0_w, model.mm_0_b, NORM_TYPE_NORMAL, k_conformer_eps, -1);
    nabla_format_name(e, "audio_adapter.model.%d", 0);
    nabla_tensor * out =
        build_ffn(e, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_3_w, model.mm_3_b, FFN_GELU_ERF, -1);
    // The presence of mm_4_w selects the second MLP. It works on a normed copy and is added to the
    // first MLP's output, so it must keep that width.
    if (model.mm_4_w) {
        NABLA_ASSERT(model.mm_5_w && model.mm_6_w);
        nabla_tensor * n = build_norm(out, model.mm_4_w, model.mm_4_b, NORM_TYPE_NORMAL, k_conformer_eps, -1);
        out = nabla_add(
            ctx0, out,
            build_ffn(n, model.mm_5_w, model.mm_5_b, nullptr, nullptr, model.mm_6_w, model.mm_6_b, FFN_GELU_ERF, -1));
    }
    nabla_set_name(out, "projected");
    nabla_graph_expand(gf, out);
    return gf;
}
