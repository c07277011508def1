/*
 * Turns mel frames into one projected row per group of frames, with discrete codes as the
 * bottleneck in between. After the main transformer and the downsampling, each frame is reduced to
 * one index per quantizer and rebuilt as a sum of learned embeddings, so nothing but the indices
 * reaches the local transformer. The graph creates two position inputs and masks of three kinds,
 * sized from the frame counts met on the way. Assertions tie the lists in the hyperparameters to
 * the tensor shapes before either is used as an index.
 */
#include "mtmd-graph-mimo-audio.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

#include <vector>

namespace {

// The layer whose residual sum after attention is added to the encoder's output.
constexpr int k_skip_capture_il = 2;
// Frequency base of the local transformer's rotation.
constexpr float k_local_rope_theta = 640000.0f;

// A null b means the layer has no bias, and x is returned unchanged.
nabla_tensor * add_opt(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * b) {
    return b ? nabla_add(ctx0, x, b) : x;
}

// Quantizer i's table [dim, rows_i] of a [dim, rows, n_q] stack, contiguous.
nabla_tensor * table_of(nabla_context * ctx0, nabla_tensor * stack, int64_t i, int64_t rows_i) {
    // A quantizer may use fewer rows than the stack holds, for example 128 of 1024. More rows than
    // that would run into the next quantizer's table.
    NABLA_ASSERT(rows_i >= 1 && rows_i <= stack->ne[1]);
    nabla_tensor * t = nabla_view_2d(ctx0, stack, stack->ne[0], rows_i, stack->nb[1], (size_t) i * stack->nb[2]);
    return nabla_cont(ctx0, t);
}

}   // namespace

nabla_cgraph * mtmd_graph_mimo_audio::build() {
    NABLA_ASSERT(model.conv1d_1_w && model.conv1d_1_b && model.conv1d_2_w && model.conv1d_2_b);
    NABLA_ASSERT(model.downsample_conv_w && model.mm_1_w && model.mm_2_w);
    NABLA_ASSERT((int) model.layers.size() == n_layer);

    nabla_tensor * inp = build_inp_raw(1);
    nabla_tensor * cur = nabla_conv_1d_half_pad(ctx0, model.conv1d_1_w, inp, 1, 1);
    cur = nabla_gelu_erf(ctx0, nabla_add(ctx0, cur, model.conv1d_1_b));
    // Stride 2 halves the frame rate: 3000 mel frames become 1500 with a kernel of 3.
    cur = nabla_conv_1d_half_pad(ctx0, model.conv1d_2_w, cur, 2, 1);
    cur = nabla_gelu_erf(ctx0, nabla_add(ctx0, cur, model.conv1d_2_b));
    // The convolutions keep time innermost, while the transformer wants the features of a frame
    // there. After the transpose ne[1] is the frame count.
    cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    nabla_set_name(cur, "after_conv1d");
    const int64_t T = cur->ne[1];

    NABLA_ASSERT((int) hparams.wa_pattern_mode.size() == n_layer);
    // A shallower model would never reach the layer whose residual is captured.
    NABLA_ASSERT(n_layer > k_skip_capture_il);
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "mimo_audio_positions", T);
    nabla_tensor * mask0 = build_inp_mask(T, T, 0);
    nabla_tensor * mask1 = build_inp_mask(T, T, 1);
    build_vit_opts opts;
    for (int il = 0; il < n_layer; ++il) {
        // A pattern entry of -1 selects the mask of kind 0, and any other value the mask of kind
        // 1. One entry is pushed per layer, in layer order.
        opts.layer_kq_masks.push_back(hparams.wa_pattern_mode[(size_t) il] == -1 ? mask0 : mask1);
    }
    // The final norm has to see the sum with the skip connection, so it is left out here and
    // applied after the addition below.
    opts.skip_post_ln = true;
    nabla_tensor * skip_hidden = nullptr;
    // Runs while build_vit adds its layers, so skip_hidden is set only once that call has
    // returned. It is captured by reference for that reason.
    opts.on_attn_residual = [&skip_hidden](nabla_tensor * residual, int il) {
        if (il == k_skip_capture_il) {
            skip_hidden = residual;
        }
    };
    cur = build_vit(cur, T, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, nullptr,
                    mtmd_pos_hook_neox(*this, positions, d_head, 0, hparams.rope_theta), opts);
    NABLA_ASSERT(skip_hidden != nullptr);
    cur = nabla_add(ctx0, nabla_reshape_2d(ctx0, cur, n_embd, T), skip_hidden);
    cur = build_norm(cur, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, eps, -1);
    nabla_set_name(cur, "after_transformer");

    cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    // No padding here: a kernel of 2 turns 1500 frames into 750, and an odd last frame would be
    // dropped.
    cur = nabla_conv_1d(ctx0, model.downsample_conv_w, cur, 2, 0, 1);
    cur = nabla_gelu_erf(ctx0, cur);
    cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    cur = build_norm(cur, model.downsample_norm_w, model.downsample_norm_b, NORM_TYPE_NORMAL, eps, -1);
    nabla_set_name(cur, "after_downsample");
    nabla_tensor * inpL = cur;
    const int64_t T2 = inpL->ne[1];

    // residual vector quantization: each quantizer codes what the earlier ones left
    NABLA_ASSERT(model.rvq_codebook_w != nullptr);
    const int64_t dim = model.rvq_codebook_w->ne[0];
    NABLA_ASSERT(dim == inpL->ne[0]);
    NABLA_ASSERT((int64_t) hparams.rvq_codebook_size.size() == model.rvq_codebook_w->ne[2]);
    std::vector<nabla_tensor *> codes;
    // r holds the part of each frame that is still uncoded; it starts as the whole frame.
    nabla_tensor * r = inpL;
    for (int64_t i = 0; i < model.rvq_codebook_w->ne[2]; ++i) {
        const int64_t size_i = hparams.rvq_codebook_size[(size_t) i];
        nabla_tensor * book = table_of(ctx0, model.rvq_codebook_w, i, size_i);
        // the nearest codeword maximises 2 e.r - |e|^2
        nabla_tensor * sq = nabla_reshape_2d(ctx0, nabla_sum_rows(ctx0, nabla_sqr(ctx0, book)), size_i, 1);
        // Since |e - r|^2 = |e|^2 - 2 e.r + |r|^2 and |r|^2 is the same for all codewords, it can
        // be left out. In one dimension, r = 1.5 with codewords 0 and 2 scores 0 and 2 * 3 - 4 =
        // 2, so the second wins. sq is [size_i, 1] and broadcasts over the frames.
        nabla_tensor * score = nabla_sub(ctx0, nabla_scale(ctx0, nabla_mul_mat(ctx0, book, r), 2.0f), sq);
        nabla_tensor * code = nabla_argmax(ctx0, score);
        set_tensor_name_il(code, "rvq_code", (int) i);
        codes.push_back(code);
        // The remainder after the last quantizer has no reader, so it is not computed.
        if (i + 1 < model.rvq_codebook_w->ne[2]) {
            r = nabla_sub(ctx0, r, nabla_get_rows(ctx0, book, code));
        }
    }

    NABLA_ASSERT(model.mm_code_embd_w != nullptr);
    NABLA_ASSERT((int64_t) codes.size() == model.mm_code_embd_w->ne[2]);
    NABLA_ASSERT(dim == inpL->ne[0]);
    // a model without quantizers has nothing to embed
    NABLA_ASSERT(!codes.empty());
    // every code must name a row of its table
    for (size_t i = 0; i < codes.size(); ++i) {
        NABLA_ASSERT(hparams.rvq_codebook_size[i] <= model.mm_code_embd_w->ne[1]);
    }
    nabla_tensor * e = nullptr;
    for (size_t i = 0; i < codes.size(); ++i) {
        // The embedding tables are separate from the codebooks: the code is found in one and
        // looked up in the other, at the same row number. The full row count is viewed, even if
        // the codebook uses fewer.
        nabla_tensor * rows = table_of(ctx0, model.mm_code_embd_w, (int64_t) i, model.mm_code_embd_w->ne[1]);
        nabla_tensor * emb = nabla_get_rows(ctx0, rows, codes[i]);
        e = e ? nabla_add(ctx0, e, emb) : emb;
    }
    nabla_set_name(e, "code_embd_sum");

    // the local transformer attends inside groups of group_size frames
    const int64_t group_size = hparams.audio_local_group_size;
    NABLA_ASSERT(group_size > 0);
    NABLA_ASSERT(e->ne[0] == n_embd);
    // Rounds up to whole groups: 750 frames in groups of 4 give 753 / 4 * 4 = 752, so two zero
    // frames are appended. The positions, the mask and the final reshape all rely on Tp being a
    // multiple of group_size.
    const int64_t Tp = (T2 + group_size - 1) / group_size * group_size;
    if (Tp > T2) {
        e = nabla_pad(ctx0, e, 0, (int) (Tp - T2), 0, 0);
    }
    nabla_tensor * local_pos = mtmd_new_i32_input(ctx0, "mimo_audio_local_positions", Tp);
    nabla_tensor * mask2 = build_inp_mask(Tp, Tp, 2);
    // Queries and keys share these positions and this rotation; values are left unrotated.
    const auto rotate = [&](nabla_tensor * x) {
        return nabla_rope_ext(ctx0, x, local_pos, nullptr, d_head, NABLA_ROPE_TYPE_NEOX, 0, k_local_rope_theta, 1.0f,
                              0.0f, 1.0f, 0.0f, 0.0f);
    };
    for (size_t il = 0; il < model.local_layers.size(); ++il) {
        const mtmd_layer & l = model.local_layers[il];
        NABLA_ASSERT(l.q_w && l.k_w && l.v_w && l.o_w && l.ln_1_w && l.ln_2_w);
        NABLA_ASSERT(l.ff_up_w && l.ff_gate_w && l.ff_down_w);
        // Pre-norm layer: attention and feed-forward each read a normed copy, and their results
        // are added to the unnormed stream.
        nabla_tensor * h = nabla_mul(ctx0, nabla_rms_norm(ctx0, e, eps), l.ln_1_w);
        nabla_tensor * q = nabla_reshape_3d(ctx0, add_opt(ctx0, build_mm(l.q_w, h), l.q_b), d_head, n_head, Tp);
        nabla_tensor * k = nabla_reshape_3d(ctx0, add_opt(ctx0, build_mm(l.k_w, h), l.k_b), d_head, n_head, Tp);
        nabla_tensor * v = nabla_reshape_3d(ctx0, add_opt(ctx0, build_mm(l.v_w, h), l.v_b), d_head, n_head, Tp);
        nabla_tensor * a = build_attn(l.o_w, nullptr, rotate(q), rotate(k), v, mask2, kq_scale, (int) il);
        nabla_tensor * o = nabla_add(ctx0, e, a);
        nabla_tensor * f = build_ffn(nabla_mul(ctx0, nabla_rms_norm(ctx0, o, eps), l.ln_2_w), l.ff_up_w, nullptr,
                                     l.ff_gate_w, nullptr, l.ff_down_w, nullptr, FFN_SILU, (int) il);
        e = nabla_add(ctx0, o, f);
    }
    NABLA_ASSERT(model.local_norm_w != nullptr);
    e = nabla_mul(ctx0, nabla_rms_norm(ctx0, e, eps), model.local_norm_w);
    nabla_set_name(e, "after_local_transformer");
    // Joins the frames of a group into one row: 752 frames of 1024 features in groups of 4 become
    // 188 rows of 4096.
    e = nabla_reshape_2d(ctx0, e, group_size * n_embd, Tp / group_size);
    e = build_ffn(e, model.mm_1_w, nullptr, nullptr, nullptr, model.mm_2_w, nullptr, FFN_GELU_ERF, -1);
    nabla_set_name(e, "after_projection");
    nabla_graph_expand(gf, e);
    return gf;
}
