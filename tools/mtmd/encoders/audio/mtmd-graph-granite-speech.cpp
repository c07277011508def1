/*
 * Builds a speech encoder from the shared conformer block and a projector that condenses its
 * frames. The block gets its own attention callback, which works in blocks of c frames and adds
 * learned distance scores. Outputs of the layers listed in hparams are joined by width with the
 * final output, and that wider tensor is what the projector's cross-attention reads. The inputs
 * "attn_dists" and, when it exists, "attn_mask" have to be filled before the graph runs.
 */
#include "mtmd-graph-granite-speech.h"

#include "mtmd-graph-conformer.h"
#include "image/mtmd-image.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// The Q-Former's norm epsilon.
constexpr float k_qformer_eps = 1e-12f;

nabla_tensor * add_opt(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * b) {
    return b ? nabla_add(ctx0, x, b) : x;
}

// A view of x [ne0, ne1] carrying a name of its own, so x keeps its name.
nabla_tensor * named_view(nabla_context * ctx0, nabla_tensor * x) {
    return nabla_view_2d(ctx0, x, x->ne[0], x->ne[1], x->nb[1], 0);
}

}   // namespace

nabla_cgraph * mtmd_graph_granite_speech::build() {
    const int64_t T = img.nx();
    const int64_t c = hparams.audio_chunk_size;
    NABLA_ASSERT(T >= 1 && c > 0);
    NABLA_ASSERT(model.a_input_proj_w && model.a_input_proj_b);
    NABLA_ASSERT(model.enc_ctc_out_w && model.enc_ctc_out_b && model.enc_ctc_out_mid_w && model.enc_ctc_out_mid_b);
    NABLA_ASSERT((int) model.layers.size() == n_layer);
    NABLA_ASSERT(model.proj_blocks.size() == 1);
    // Rounds up to whole blocks: 450 frames with c = 200 give 3 blocks and Tp = 600.
    const int64_t n_blocks = (T + c - 1) / c;
    const int64_t Tp = c * n_blocks;
    const int64_t d = d_head;
    const int64_t nh = n_head;

    // One table row index for each pair of query and key in a block. The same c * c indices serve
    // each block, head and layer.
    nabla_tensor * dists = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, c * c);
    nabla_set_name(dists, "attn_dists");
    nabla_set_input(dists);
    nabla_tensor * mask = nullptr;
    // The mask exists only if the last block has filler frames. Otherwise it stays null, and
    // whoever fills the inputs must not expect a tensor of that name.
    if (T % c > 0) {
        mask = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, c, c, 1, n_blocks);
        nabla_set_name(mask, "attn_mask");
        nabla_set_input(mask);
    }

    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, build_inp_raw(1)));
    nabla_set_name(x, "inp_transposed");
    x = nabla_add(ctx0, build_mm(model.a_input_proj_w, x), model.a_input_proj_b);
    nabla_set_name(x, "inp_linear");

    const std::vector<int32_t> & features = hparams.feature_layers;
    // Index 0 stands for the projected input and index f for the output of layer f - 1.
    const auto wanted = [&features](int f) { return std::find(features.begin(), features.end(), f) != features.end(); };
    nabla_tensor * collected = nullptr;
    if (wanted(0)) {
        collected = named_view(ctx0, x);
        nabla_set_name(collected, "feature_layer_0");
    }

    // attention inside blocks of c frames, the last block padded
    const mtmd_conformer_attn_fn attn = [&](nabla_tensor * y, const mtmd_layer & l, int) {
        NABLA_ASSERT(l.q_w && l.k_w && l.v_w && l.o_w && l.attn_rel_pos_emb);
        NABLA_ASSERT(l.attn_rel_pos_emb->ne[0] == d);
        // the distances run from max_pos - c to max_pos + c: rows outside the table would be read
        NABLA_ASSERT(hparams.audio_max_pos_emb >= c && l.attn_rel_pos_emb->ne[1] > hparams.audio_max_pos_emb + c);
        // Zero frames fill the last block so that the reshapes below come out even: 150 of them
        // for 450 frames in blocks of 200.
        if (Tp > T) {
            y = nabla_pad(ctx0, y, 0, (int) (Tp - T), 0, 0);
        }
        nabla_tensor * q = nabla_reshape_4d(ctx0, build_mm(l.q_w, y), d, nh, c, n_blocks);
        nabla_tensor * k = nabla_reshape_4d(ctx0, build_mm(l.k_w, y), d, nh, c, n_blocks);
        nabla_tensor * v = nabla_reshape_4d(ctx0, build_mm(l.v_w, y), d, nh, c, n_blocks);
        nabla_tensor * kp = nabla_cont(ctx0, nabla_permute(ctx0, k, 0, 2, 1, 3));
        nabla_tensor * qp = nabla_cont(ctx0, nabla_permute(ctx0, q, 0, 2, 1, 3));
        // [c keys, c queries, heads, blocks]
        nabla_tensor * scores = nabla_mul_mat(ctx0, kp, qp);
        // for query i, the embeddings of its distances to every key j: [d, c keys, 1, c queries]
        nabla_tensor * rel = nabla_reshape_4d(ctx0, nabla_get_rows(ctx0, l.attn_rel_pos_emb, dists), d, c, 1, c);
        // Queries become [d, heads, blocks, c], so that query i meets slice i of rel, which holds
        // its own distances. The second dimension of the result is heads, so the scores are
        // permuted before they are added.
        nabla_tensor * qr = nabla_cont(ctx0, nabla_permute(ctx0, q, 0, 1, 3, 2));
        nabla_tensor * rs = nabla_mul_mat(ctx0, rel, qr);   // [c keys, heads, blocks, c queries]
        scores = nabla_add(ctx0, scores, nabla_cont(ctx0, nabla_permute(ctx0, rs, 0, 2, 3, 1)));
        // Content and distance scores are summed first and then scaled together by kq_scale.
        scores = nabla_soft_max_ext(ctx0, scores, mask, kq_scale, 0.0f);
        nabla_tensor * vp = nabla_cont(ctx0, nabla_permute(ctx0, v, 1, 2, 0, 3));
        nabla_tensor * out = nabla_mul_mat(ctx0, vp, scores);   // [d, c queries, heads, blocks]
        out = nabla_cont_2d(ctx0, nabla_permute(ctx0, out, 0, 2, 1, 3), n_embd, Tp);
        // The filler frames are cut off again, because the block adds this result to a sum of T
        // frames.
        if (Tp > T) {
            out = nabla_cont(ctx0, nabla_view_2d(ctx0, out, n_embd, T, out->nb[1], 0));
        }
        return add_opt(ctx0, build_mm(l.o_w, out), l.o_b);
    };
    const mtmd_conformer_namer name = [this](nabla_tensor * t, const char * step, int il) {
        if (std::string(step) != "ffn2_residual") {
            set_tensor_name_il(t, step, il);
        }
    };

    // The block demands a kernel of exactly 2 * pad + 1: a kernel of 15 gives 7 and passes, an
    // even one stops there.
    const int64_t pad = hparams.audio_conv_kernel_size / 2;
    for (int il = 0; il < n_layer; ++il) {
        x = mtmd_build_conformer_block(*this, x, model.layers[(size_t) il], il, eps, pad, attn, name);
        const int f = il + 1;
        if (wanted(f)) {
            // Joins along the width and keeps T rows. The first hit is taken as a view, so naming
            // it does not rename the layer's own output.
            collected = collected ? nabla_concat(ctx0, collected, x, 0) : named_view(ctx0, x);
            nabla_format_name(collected, "feature_layer_%d-%d", f, il);
        }
        // Runs once, after the middle layer: with 16 layers, after il = 7. The layer's output was
        // collected above, so a feature taken there does not contain this branch.
        if (f == n_layer / 2) {
            nabla_tensor * ctc = nabla_add(ctx0, build_mm(model.enc_ctc_out_w, x), model.enc_ctc_out_b);
            // The branch's scores are turned into probabilities, projected back to the width of x
            // and added, so the later layers see the intermediate prediction.
            ctc = build_mm(model.enc_ctc_out_mid_w, nabla_soft_max(ctx0, ctc));
            x = nabla_add(ctx0, x, nabla_add(ctx0, ctc, model.enc_ctc_out_mid_b));
            nabla_set_name(x, "ctc_branch");
        }
    }
    if (!features.empty() && collected) {
        // The collected layers come first and the final output last. Two collected layers make
        // rows of 3 * n_embd, an order and width the cross-attention weights have to match.
        x = nabla_concat(ctx0, collected, x, 0);
        nabla_set_name(x, "concat_final");
    }
    nabla_set_name(x, "encoder_out");
    const int64_t width = x->ne[0];

    // windowed Q-Former: nq learned queries attend to each window of g frames
    const mtmd_proj_block & blk = model.proj_blocks[0];
    NABLA_ASSERT(blk.query && blk.linear_w);
    const int64_t g = hparams.audio_proj_window_size;
    const int64_t rate = hparams.audio_proj_downsample_rate;
    const int64_t qheads = hparams.audio_proj_n_head;
    NABLA_ASSERT(g > 0 && rate > 0 && qheads > 0 && n_embd % qheads == 0);
    // Each window of g frames is condensed to g / rate queries, rounded down: 15 frames at rate 5
    // give 3. A rate above g would give 0 and is stopped below.
    const int64_t nq = g / rate;
    const int64_t hd = n_embd / qheads;
    NABLA_ASSERT(nq >= 1 && nabla_nelements(blk.query) == n_embd * nq);
    // 452 frames in windows of 15 make 31 windows, and 465 - 452 = 13 zero frames fill the last.
    const int64_t m = (T + g - 1) / g;
    if (g * m > T) {
        x = nabla_pad(ctx0, x, 0, (int) (g * m - T), 0, 0);
    }
    nabla_tensor * frames = nabla_reshape_2d(ctx0, x, width, g * m);
    nabla_tensor * qry = build_norm(blk.query, blk.norm_w, blk.norm_b, NORM_TYPE_NORMAL, k_qformer_eps, -1);
    qry = nabla_reshape_3d(ctx0, qry, n_embd, nq, 1);
    // Each window starts from the same normed queries; they part ways once cross-attention reads
    // different frames.
    qry = nabla_repeat_4d(ctx0, qry, n_embd, nq, m, 1);
    nabla_tensor * h = nabla_reshape_2d(ctx0, qry, n_embd, nq * m);
    const float qscale = 1.0f / std::sqrt((float) hd);
    // The window index is the fourth dimension, a batch for the attention, so queries see just the
    // frames and queries of their own window.
    const auto heads = [&](nabla_tensor * t, int64_t rows) { return nabla_reshape_4d(ctx0, t, hd, qheads, rows, m); };
    for (size_t il = 0; il < blk.layers.size(); ++il) {
        const mtmd_layer & l = blk.layers[il];
        NABLA_ASSERT(l.q_w && l.k_w && l.v_w && l.o_w && l.cross_q_w && l.cross_k_w && l.cross_v_w && l.cross_o_w);
        NABLA_ASSERT(l.ff_up_w && l.ff_down_w);
        // Keys and values are projected from the joined features, so these weights must take that
        // width and not n_embd.
        NABLA_ASSERT(l.cross_k_w->ne[0] == width && l.cross_v_w->ne[0] == width);
        nabla_tensor * q = heads(add_opt(ctx0, build_mm(l.q_w, h), l.q_b), nq);
        nabla_tensor * k = heads(add_opt(ctx0, build_mm(l.k_w, h), l.k_b), nq);
        nabla_tensor * v = heads(add_opt(ctx0, build_mm(l.v_w, h), l.v_b), nq);
        nabla_tensor * a = build_attn(l.o_w, l.o_b, q, k, v, nullptr, qscale, (int) il);
        // The norm is applied after the residual add, the reverse of the order in the conformer
        // block.
        h = build_norm(nabla_add(ctx0, a, h), l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, k_qformer_eps, (int) il);
        q = heads(add_opt(ctx0, build_mm(l.cross_q_w, h), l.cross_q_b), nq);
        // The keys and values come from the same encoder frames in each layer, g rows per window;
        // h alone changes from layer to layer.
        k = heads(add_opt(ctx0, build_mm(l.cross_k_w, frames), l.cross_k_b), g);
        v = heads(add_opt(ctx0, build_mm(l.cross_v_w, frames), l.cross_v_b), g);
        a = build_attn(l.cross_o_w, l.cross_o_b, q, k, v, nullptr, qscale, (int) il);
        h = build_norm(nabla_add(ctx0, a, h), l.cross_norm_w, l.cross_norm_b, NORM_TYPE_NORMAL, k_qformer_eps,
                       (int) il);
        nabla_tensor * t =
            build_ffn(h, l.ff_up_w, l.ff_up_b, nullptr, nullptr, l.ff_down_w, l.ff_down_b, FFN_GELU, (int) il);
        h = build_norm(nabla_add(ctx0, t, h), l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, k_qformer_eps, (int) il);
    }
    // The output has nq rows per window, so 31 windows with 3 queries give 93 rows.
    nabla_tensor * out = add_opt(ctx0, build_mm(blk.linear_w, h), blk.linear_b);
    nabla_set_name(out, "projector_out");
    nabla_graph_expand(gf, out);
    return gf;
}
