/*
 * Turns mel frames into projected audio embeddings by building a compute graph: strided
 * convolutions shorten the input to T rows, a stack of blocks refines them, and a projector sets
 * the output width. T alone picks the attention path. Up to 8192 rows one T x T score matrix per
 * head serves; beyond that, queries are cut into chunks that meet overlapping key windows, so the
 * score size grows with T and not with its square. Masks, frequencies and relative distances are
 * graph inputs that encode fills, so their names, shapes and row order must agree with it.
 */
#include "mtmd-graph-parakeet.h"

#include "image/mtmd-image.h"

#include <cmath>

namespace {

// Longest sequence attended to as a whole; longer ones attend in chunks.
constexpr int64_t k_full_attn_max = 8192;
// Frames of context on each side of a query in the chunked path, and the chunk length.
constexpr int64_t k_ctx = 128;
// 256 queries share one window. The first needs 128 frames before the chunk and the last 128 after
// it, so the keys span 128 + 256 + 128 = 512 frames, which is k_window.
constexpr int64_t k_chunk = 2 * k_ctx;
// 128 frames before the query, its own frame and 128 after it make 257.
constexpr int64_t k_band = 2 * k_ctx + 1;   // keys a query sees
constexpr int64_t k_window = 2 * k_chunk;   // keys a chunk's window holds

void name_il(nabla_tensor * t, const char * stage, int il) { nabla_format_name(t, "enc_%d_%s", il, stage); }

// b holds one value per channel; shaped [1, 1, C] it broadcasts over both image axes of cur.
nabla_tensor * channel_bias(nabla_context * ctx0, nabla_tensor * cur, nabla_tensor * b) {
    return nabla_add(ctx0, cur, nabla_reshape_3d(ctx0, b, 1, 1, nabla_nelements(b)));
}

// x [d, T, n_head] -> overlapping windows [d, k_window, n_chunk, n_head]: window h holds frames
// 256*h - 128 .. 256*h + 383, zeros outside the sequence.
nabla_tensor * key_windows(nabla_context * ctx0, nabla_tensor * x, int64_t n_chunk) {
    const int64_t T = x->ne[1];
    const int64_t n_rows = k_window * n_chunk;
    // Holds for n_chunk = ceil(T / 256): T is at most 256 * n_chunk, and 512 * n_chunk is at least
    // 256 * n_chunk + 256 from one chunk on. It also keeps the rear padding below from going
    // negative.
    NABLA_ASSERT(n_rows >= T + 2 * k_ctx);
    // The 128 zero rows in front move frame f to row f + 128, so window h, starting at row 256 *
    // h, begins at frame 256 * h - 128.
    nabla_tensor * p =
        nabla_pad_ext(ctx0, nabla_cont(ctx0, x), 0, 0, (int) k_ctx, (int) (n_rows - T - k_ctx), 0, 0, 0, 0);
    // Windows of 512 rows start 256 rows apart, so neighbours overlap by half. The last one ends
    // at row 256 * n_chunk + 255, still inside the padded rows. The copy below writes the shared
    // rows out once per window.
    nabla_tensor * w = nabla_view_4d(ctx0, p, p->ne[0], k_window, n_chunk, p->ne[2], p->nb[1],
                                     (size_t) k_chunk * p->nb[1], p->nb[2], 0);
    return nabla_cont(ctx0, w);
}

}   // namespace

nabla_cgraph * mtmd_graph_parakeet::build() {
    const int64_t K = hparams.audio_conv_kernel_size;
    // An odd kernel lets the depthwise convolution pad (K - 1) / 2 zeros on both sides and still
    // return T frames.
    NABLA_ASSERT(K > 0 && K % 2 == 1);
    NABLA_ASSERT(n_embd % n_head == 0 && n_embd % 2 == 0);
    // Indices 1 and 4 have no weights to check: in the sequence below those places are taken by
    // ReLUs.
    for (const int i : {0, 2, 3, 5, 6}) {
        NABLA_ASSERT(model.conv1d_w[(size_t) i] && model.conv1d_b[(size_t) i]);
    }
    // a file without the projector cannot be encoded; refused rather than read through null
    NABLA_ASSERT(model.pre_encode_out_w && model.pre_encode_out_b);
    NABLA_ASSERT(model.mm_norm_pre_w && model.mm_0_w && model.mm_1_w);
    // The block loop runs to n_layer and indexes model.layers, so the two counts must agree.
    NABLA_ASSERT((int) model.layers.size() == n_layer);

    // subsampler: the frames as a one-channel image [n_mel, n_frames]
    nabla_tensor * cur = nabla_cont(ctx0, nabla_transpose(ctx0, build_inp_raw(1)));
    const auto & cw = model.conv1d_w;
    const auto & cb = model.conv1d_b;
    // Stages 0, 2 and 5 stride by 2 on both axes, shrinking mel bins along with frames. Stages 3
    // and 6 run at stride 1 and mix the channels that the depthwise stages 2 and 5 keep apart.
    cur = channel_bias(ctx0, nabla_conv_2d(ctx0, cw[0], cur, 2, 2, 1, 1, 1, 1), cb[0]);
    nabla_set_name(cur, "pre_conv_0");
    cur = nabla_relu(ctx0, cur);
    nabla_set_name(cur, "pre_conv_0_relu");
    cur = channel_bias(ctx0, nabla_conv_2d_dw_direct(ctx0, cw[2], cur, 2, 2, 1, 1, 1, 1), cb[2]);
    nabla_set_name(cur, "pre_conv_2");
    cur = channel_bias(ctx0, nabla_conv_2d(ctx0, cw[3], cur, 1, 1, 0, 0, 1, 1), cb[3]);
    nabla_set_name(cur, "pre_conv_3");
    cur = nabla_relu(ctx0, cur);
    nabla_set_name(cur, "pre_conv_3_relu");
    cur = nabla_conv_2d_dw_direct(ctx0, cw[5], cur, 2, 2, 1, 1, 1, 1);
    nabla_set_name(cur, "pre_conv_5_direct");
    cur = channel_bias(ctx0, cur, cb[5]);
    nabla_set_name(cur, "pre_conv_5");
    cur = channel_bias(ctx0, nabla_conv_2d(ctx0, cw[6], cur, 1, 1, 0, 0, 1, 1), cb[6]);
    nabla_set_name(cur, "pre_conv_6");
    cur = nabla_relu(ctx0, cur);
    nabla_set_name(cur, "pre_conv_6_relu");

    const int64_t T = cur->ne[1];
    // the three stride-2 stages give one frame per subsampling_factor mel frames, the rows encode reads
    NABLA_ASSERT(hparams.subsampling_factor > 0);
    // The division rounds up: with a factor of 8, 1001 mel frames must come out as (1001 + 7) / 8
    // = 126 rows.
    NABLA_ASSERT(T == (img.nx() + hparams.subsampling_factor - 1) / hparams.subsampling_factor);
    // From [bins, T, channels] to [bins, channels, T], so that the reshape joins the bins and
    // channels of one frame into one row. Without the swap it would mix values of different
    // frames.
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 0, 2, 1, 3));
    cur = nabla_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1], T);
    cur = nabla_add(ctx0, build_mm(model.pre_encode_out_w, cur), model.pre_encode_out_b);
    nabla_set_name(cur, "pre_enc_out");

    const bool local = T > k_full_attn_max;
    // Rows of the position table: distances T - 1 down to -(T - 1) in the full path, 128 down to
    // -128 in the chunked one.
    const int64_t P = local ? k_band : 2 * T - 1;
    const int64_t n_chunk = (T + k_chunk - 1) / k_chunk;
    // T rounded up to whole chunks: T = 10000 gives n_chunk = 40 and J = 10240, so 240 empty
    // queries are appended for chunking and cut off again afterwards.
    const int64_t J = k_chunk * n_chunk;
    const int64_t d = d_head;
    const int64_t nh = n_head;
    const float scale = 1.0f / std::sqrt((float) d);

    // the position and mask inputs, filled by encode
    nabla_tensor * mask =
        local ? nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, k_band, T) : nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, T, T);
    // This mask is added to the scaled scores, so 0 keeps a key and a large negative value removes
    // it. In the chunked path its columns are band cells, not absolute key frames.
    nabla_set_name(mask, "attn_mask");
    nabla_set_input(mask);
    nabla_tensor * local_mask = nullptr;
    if (local) {
        // Multiplied into the probabilities after the softmax, so a kept cell needs 1 here, not
        // the 0 of an additive mask.
        local_mask = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, k_window, k_chunk);
        nabla_set_name(local_mask, "local_mask");
        nabla_set_input(local_mask);
    }
    nabla_tensor * freqs = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_embd / 2);
    nabla_set_name(freqs, "pos_freqs");
    nabla_set_input(freqs);
    nabla_tensor * rel = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, P);
    nabla_set_name(rel, "rel_positions");
    nabla_set_input(rel);

    // sinusoidal table of the relative distances, sine and cosine interleaved per frequency
    nabla_tensor * ang = nabla_mul(ctx0, nabla_repeat_4d(ctx0, freqs, n_embd / 2, P, 1, 1), rel);
    // The leading axis of 1 is what the concat joins on: flattened, a row reads sin f0, cos f0,
    // sin f1, cos f1 and so on.
    nabla_tensor * s = nabla_reshape_3d(ctx0, nabla_sin(ctx0, ang), 1, n_embd / 2, P);
    nabla_tensor * c = nabla_reshape_3d(ctx0, nabla_cos(ctx0, ang), 1, n_embd / 2, P);
    nabla_tensor * pos_emb = nabla_reshape_2d(ctx0, nabla_concat(ctx0, s, c, 0), n_embd, P);
    nabla_set_name(pos_emb, "pos_emb");

    nabla_tensor * x = cur;
    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & l = model.layers[(size_t) il];
        NABLA_ASSERT(l.ffn_norm_w && l.ffn_norm_b && l.ff_up_w && l.ff_down_w && l.ln_1_w && l.ln_1_b);
        NABLA_ASSERT(l.q_w && l.k_w && l.v_w && l.o_w && l.linear_pos_w && l.pos_bias_u && l.pos_bias_v);
        NABLA_ASSERT(nabla_nelements(l.pos_bias_u) == n_embd && nabla_nelements(l.pos_bias_v) == n_embd);
        NABLA_ASSERT(l.norm_conv_w && l.norm_conv_b && l.conv_pw1_w && l.conv_pw2_w && l.conv_dw_w);
        // The padding further down is derived from K, so a kernel of another width would change
        // the number of frames.
        NABLA_ASSERT(l.conv_dw_w->ne[0] == K && l.conv_dw_w->ne[1] == n_embd);
        NABLA_ASSERT(l.conv_norm_w && l.conv_norm_b && l.conv_norm_mean && l.conv_norm_var);
        NABLA_ASSERT(l.ffn_norm_1_w && l.ffn_norm_1_b && l.ffn_up_1_w && l.ffn_down_1_w && l.ln_2_w && l.ln_2_b);
        name_il(x, "res", il);

        nabla_tensor * h = build_norm(x, l.ffn_norm_w, l.ffn_norm_b, NORM_TYPE_NORMAL, eps, il);
        name_il(h, "ffn_norm_1", il);
        h = build_ffn(h, l.ff_up_w, nullptr, nullptr, nullptr, l.ff_down_w, nullptr, FFN_SILU, il);
        name_il(h, "ffn_1", il);
        // Both feed-forward steps of a block, this one and the one at its end, add half their
        // output to the residual.
        nabla_tensor * w = nabla_add(ctx0, x, nabla_scale(ctx0, h, 0.5f));
        name_il(w, "res_ffn", il);

        // relative-position self-attention
        h = build_norm(w, l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        name_il(h, "attn_norm", il);
        nabla_tensor * q = nabla_reshape_3d(ctx0, build_mm(l.q_w, h), d, nh, T);
        nabla_tensor * k = nabla_reshape_3d(ctx0, build_mm(l.k_w, h), d, nh, T);
        nabla_tensor * v = nabla_reshape_3d(ctx0, build_mm(l.v_w, h), d, nh, T);
        nabla_tensor * pos = nabla_reshape_3d(ctx0, build_mm(l.linear_pos_w, pos_emb), d, nh, P);
        pos = nabla_cont(ctx0, nabla_permute(ctx0, pos, 0, 2, 1, 3));
        name_il(pos, "attn_pos", il);
        nabla_tensor * bias_u = nabla_reshape_2d(ctx0, l.pos_bias_u, d, nh);
        nabla_tensor * bias_v = nabla_reshape_2d(ctx0, l.pos_bias_v, d, nh);

        nabla_tensor * attn = nullptr;
        if (!local) {
            // A score is the sum of two products: q + bias_u against the keys for content, and q +
            // bias_v against the position rows for distance. The biases are per head and broadcast
            // over the frames.
            nabla_tensor * q_u = nabla_add(ctx0, q, bias_u);
            name_il(q_u, "attn_q_u", il);
            nabla_tensor * kp = nabla_cont(ctx0, nabla_permute(ctx0, k, 0, 2, 1, 3));
            nabla_tensor * q_up = nabla_cont(ctx0, nabla_permute(ctx0, q_u, 0, 2, 1, 3));
            nabla_tensor * content = nabla_mul_mat(ctx0, kp, q_up);
            name_il(content, "attn_content_scores", il);
            nabla_tensor * q_v = nabla_add(ctx0, q, bias_v);
            name_il(q_v, "attn_q_v", il);
            q_v = nabla_cont(ctx0, nabla_permute(ctx0, q_v, 0, 2, 1, 3));
            name_il(q_v, "attn_q_v_perm", il);
            nabla_tensor * rp = nabla_mul_mat(ctx0, pos, q_v);
            name_il(rp, "attn_rel_pos", il);
            // relative shift: with a zero column in front, row i read at stride P starts at the
            // column of distance i - 0, so column j of the view holds distance i - j
            rp = nabla_pad_ext(ctx0, rp, 1, 0, 0, 0, 0, 0, 0, 0);
            rp = nabla_cont(ctx0, nabla_reshape_3d(ctx0, rp, T, P + 1, nh));
            name_il(rp, "attn_rel_pos_reshaped", il);
            const size_t fsz = sizeof(float);
            // With T = 4, P is 7 and the view starts at cell 4. Row 2, column 1 reads cell 4 + 2 *
            // 7 + 1 = 19, which is padded row 2 (from cell 16), column 3, hence table column 2:
            // distance 3 - 2 = 1 = 2 - 1. The zero column itself is never read.
            rp = nabla_view_3d(ctx0, rp, T, T, nh, (size_t) P * fsz, rp->nb[2], (size_t) (P / 2 + 1) * fsz);
            rp = nabla_cont(ctx0, rp);
            name_il(rp, "attn_rel_pos_shifted", il);
            nabla_tensor * scores = nabla_add(ctx0, content, rp);
            name_il(scores, "attn_scores", il);
            // Scaling comes before the mask, so the mask values reach the softmax unchanged.
            scores = nabla_add(ctx0, nabla_scale(ctx0, scores, scale), mask);
            name_il(scores, "attn_scores_scaled", il);
            nabla_tensor * probs = nabla_soft_max(ctx0, scores);
            name_il(probs, "attn_probs", il);
            // Values become [T, d, n_head], putting the key frames on the axis that the product
            // with probs sums over.
            nabla_tensor * vt = nabla_cont(ctx0, nabla_permute(ctx0, v, 1, 2, 0, 3));
            name_il(vt, "attn_v_cur", il);
            attn = nabla_mul_mat(ctx0, probs, vt);
            name_il(attn, "attn_inp", il);
            attn = nabla_cont(ctx0, nabla_permute(ctx0, attn, 2, 0, 1, 3));
            attn = nabla_reshape_2d(ctx0, attn, n_embd, T);
        } else {
            nabla_tensor * qp = nabla_permute(ctx0, q, 0, 2, 1, 3);
            // q already has its frames on axis 1 here, so the bias needs a middle axis of 1 to
            // broadcast over them.
            nabla_tensor * q_u = nabla_add(ctx0, qp, nabla_reshape_3d(ctx0, bias_u, d, 1, nh));
            name_il(q_u, "attn_q_u", il);
            nabla_tensor * q_v = nabla_add(ctx0, qp, nabla_reshape_3d(ctx0, bias_v, d, 1, nh));
            name_il(q_v, "attn_q_v", il);
            // The reshape into chunks needs exactly J queries; the zero rows fill up the last
            // chunk.
            q_u = nabla_pad_ext(ctx0, q_u, 0, 0, 0, (int) (J - T), 0, 0, 0, 0);
            q_u = nabla_reshape_4d(ctx0, q_u, d, k_chunk, n_chunk, nh);
            nabla_tensor * kw = key_windows(ctx0, nabla_permute(ctx0, k, 0, 2, 1, 3), n_chunk);
            // window column c of query r is key frame 256*h + c - 128: the band starts at c = r
            nabla_tensor * ws = nabla_mul_mat(ctx0, kw, q_u);
            // A row stride of 513 cells over rows of 512 moves the start one column right per
            // query. Query frame 300 is h = 1, r = 44: its band runs from window column 44 to 300,
            // key frames 172 to 428. The last query, r = 255, ends at column 511, the window's
            // edge.
            nabla_tensor * band = nabla_view_4d(ctx0, ws, k_band, k_chunk, n_chunk, nh,
                                                (size_t) (k_window + 1) * ws->nb[0], ws->nb[2], ws->nb[3], 0);
            band = nabla_reshape_3d(ctx0, nabla_cont(ctx0, band), k_band, J, nh);
            if (J > T) {
                // Removes the padded queries so the band matches the position scores, which were
                // made from the T real ones.
                band = nabla_view_3d(ctx0, band, k_band, T, nh, band->nb[1], band->nb[2], 0);
            }
            name_il(band, "attn_content_scores", il);
            // band column k is distance 128 - k, the order of the position table
            nabla_tensor * rp = nabla_mul_mat(ctx0, pos, q_v);
            name_il(rp, "attn_rel_pos", il);
            // No relative shift is needed in this path: a band column means the same distance for
            // every query.
            nabla_tensor * scores = nabla_add(ctx0, band, rp);
            name_il(scores, "attn_scores", il);
            // Band cells before frame 0 or past the last frame hold zero keys but still get a
            // score, so the mask has to exclude them.
            nabla_tensor * probs = nabla_soft_max_ext(ctx0, scores, mask, scale, 0.0f);
            name_il(probs, "attn_probs", il);
            // back to the window layout: band cell (k, r) goes to column r + k
            probs = nabla_pad_ext(ctx0, probs, 0, 0, 0, (int) (J - T), 0, 0, 0, 0);
            probs = nabla_reshape_4d(ctx0, probs, k_band, k_chunk, n_chunk, nh);
            // Widens rows from 257 to 513 cells. Read back at a stride of 512, row r slips right
            // by r columns: r = 2, k = 5 is cell 2 * 513 + 5 = 1031 = 2 * 512 + 7, column 7. Cells
            // outside the band fall on the zero padding.
            probs = nabla_pad_ext(ctx0, probs, 0, (int) k_chunk, 0, 0, 0, 0, 0, 0);
            probs = nabla_view_4d(ctx0, probs, k_window, k_chunk, n_chunk, nh, (size_t) k_window * probs->nb[0],
                                  probs->nb[2], probs->nb[3], 0);
            probs = nabla_mul(ctx0, probs, local_mask);
            name_il(probs, "attn_probs_windows", il);
            nabla_tensor * vw = key_windows(ctx0, nabla_permute(ctx0, v, 0, 2, 1, 3), n_chunk);
            // Window position moves to axis 0, where the product with the probabilities sums it
            // away.
            vw = nabla_cont(ctx0, nabla_permute(ctx0, vw, 1, 0, 2, 3));
            attn = nabla_mul_mat(ctx0, vw, probs);
            attn = nabla_reshape_3d(ctx0, attn, d, J, nh);
            // Cuts the output rows of the padded queries, leaving one row per real frame.
            attn = nabla_view_3d(ctx0, attn, d, T, nh, attn->nb[1], attn->nb[2], 0);
            attn = nabla_cont(ctx0, nabla_permute(ctx0, attn, 0, 2, 1, 3));
            name_il(attn, "attn_inp", il);
            attn = nabla_reshape_2d(ctx0, attn, n_embd, T);
        }
        attn = build_mm(l.o_w, attn);
        name_il(attn, "attn_out", il);
        w = nabla_add(ctx0, w, attn);
        name_il(w, "residual_conv", il);

        // convolution module
        h = build_norm(w, l.norm_conv_w, l.norm_conv_b, NORM_TYPE_NORMAL, eps, il);
        name_il(h, "norm_conv", il);
        h = build_mm(l.conv_pw1_w, h);
        name_il(h, "conv_pw1", il);
        NABLA_ASSERT(h->ne[0] == 2 * (int64_t) n_embd);
        {
            nabla_tensor * a = nabla_view_2d(ctx0, h, n_embd, T, h->nb[1], 0);
            nabla_tensor * g = nabla_view_2d(ctx0, h, n_embd, T, h->nb[1], (size_t) n_embd * h->nb[0]);
            // Gated linear unit: the first n_embd channels are scaled by the sigmoid of the second
            // n_embd.
            h = nabla_mul(ctx0, a, nabla_sigmoid(ctx0, g));
        }
        name_il(h, "conv_glu", il);
        h = nabla_cont(ctx0, nabla_transpose(ctx0, h));
        // Padding both sides centres the kernel on its frame: K = 9 adds 4 + 4 zeros, and T + 8
        // inputs give T outputs.
        h = nabla_pad_ext(ctx0, h, (int) ((K - 1) / 2), (int) ((K - 1) / 2), 0, 0, 0, 0, 0, 0);
        name_il(h, "conv_dw_pad", il);
        h = nabla_ssm_conv(ctx0, nabla_reshape_3d(ctx0, h, h->ne[0], h->ne[1], 1), l.conv_dw_w);
        h = nabla_reshape_2d(ctx0, h, n_embd, T);
        name_il(h, "conv_1d_dw", il);
        // the stored statistics are used as they are: the model's variance has no epsilon added
        h = nabla_div(ctx0, nabla_sub(ctx0, h, l.conv_norm_mean), nabla_sqrt(ctx0, l.conv_norm_var));
        // Mean, variance, scale and shift are all stored weights, so a frame's result does not
        // depend on the rest of the audio through this normalisation.
        h = nabla_add(ctx0, nabla_mul(ctx0, h, l.conv_norm_w), l.conv_norm_b);
        name_il(h, "conv_bn", il);
        h = nabla_silu(ctx0, h);
        name_il(h, "conv_silu", il);
        h = build_mm(l.conv_pw2_w, h);
        name_il(h, "conv_pw2", il);
        w = nabla_add(ctx0, w, h);
        name_il(w, "conv_res", il);

        h = build_norm(w, l.ffn_norm_1_w, l.ffn_norm_1_b, NORM_TYPE_NORMAL, eps, il);
        name_il(h, "ffn_norm_2", il);
        h = build_ffn(h, l.ffn_up_1_w, nullptr, nullptr, nullptr, l.ffn_down_1_w, nullptr, FFN_SILU, il);
        w = nabla_add(ctx0, w, nabla_scale(ctx0, h, 0.5f));
        name_il(w, "ffn_res", il);

        // The normalised sum, not w itself, is what the next block takes as its residual.
        x = build_norm(w, l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, eps, il);
    }
    nabla_set_name(x, "encoder_out");

    cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, x, 1e-6f), model.mm_norm_pre_w);
    nabla_set_name(cur, "sound_projection.norm");
    // No gate and no biases are passed, so the projector is two matrices with the squared ReLU
    // between them.
    cur = build_ffn(cur, model.mm_0_w, nullptr, nullptr, nullptr, model.mm_1_w, nullptr, FFN_RELU_SQR, -1);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}
