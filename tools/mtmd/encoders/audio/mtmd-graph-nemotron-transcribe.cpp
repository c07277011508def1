/*
 * Runs two transformers over the same window: the speech branch reads normalised frames, the
 * speaker branch reads raw ones behind rows carried from earlier windows. The speaker rows go
 * through a head that yields a probability per speaker and frame. The current window's part of
 * these is cut to on or off and added to the speech features, which are then projected. Both
 * branches must stack frames by the same factor, because the fusion adds them row by row. The
 * stacked speaker chunk and the predictions are outputs beside the projected rows.
 */
#include "mtmd-graph-nemotron-transcribe.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"
#include "base/mtmd-log.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <cmath>

namespace {

constexpr float k_rope_base = 10000.0f;

// A null b leaves cur unchanged.
nabla_tensor * with_bias(nabla_context * ctx0, nabla_tensor * cur, nabla_tensor * b) {
    return b ? nabla_add(ctx0, cur, b) : cur;
}

}   // namespace

// Takes rows x of [S, n] with one position per row and returns the same shape, normed before the
// first layer and again after the last. The head count comes from the speaker settings, not from
// those of the speech branch.
nabla_tensor * mtmd_graph_nemotron_transcribe::build_spk_transformer(nabla_tensor * x, nabla_tensor * positions) const {
    const int64_t S = x->ne[0];
    const int64_t n = x->ne[1];
    const int64_t h = hparams.spk_n_head;
    NABLA_ASSERT(h > 0 && S % h == 0);
    // Width of one head: S = 192 with 8 heads gives 24, and attention scores are scaled by 1 /
    // sqrt(24).
    const int64_t Ds = S / h;
    NABLA_ASSERT(positions->ne[0] == n);
    const float scale = 1.0f / std::sqrt((float) Ds);

    nabla_tensor * cur = build_norm(x, model.spk_pre_ln_w, model.spk_pre_ln_b, NORM_TYPE_NORMAL, eps, -1);
    nabla_set_name(cur, "spk_pre_ln");
    for (size_t il = 0; il < model.spk_layers.size(); ++il) {
        const mtmd_layer & l = model.spk_layers[il];
        // One matrix yields query, key and value together, so it must have three times S output
        // rows for the views below to stay inside a row.
        NABLA_ASSERT(l.qkv_w && l.qkv_w->ne[1] == 3 * S && l.o_w && l.ff_up_w && l.ff_down_w);
        nabla_tensor * hn = build_norm(cur, l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, eps, (int) il);
        nabla_tensor * qkv = build_mm(l.qkv_w, hn);
        nabla_format_name(qkv, "spk_qkv-%d", (int) il);
        const size_t row = nabla_row_size(qkv->type, Ds);
        const size_t width = nabla_row_size(qkv->type, S);
        // The three views share the product's memory and differ only in their offset. With S = 192
        // in 32-bit floats, the key starts 768 bytes into each row and the value 1536, while nb[1]
        // steps over the whole joined row.
        nabla_tensor * q = nabla_view_3d(ctx0, qkv, Ds, h, n, row, qkv->nb[1], 0);
        nabla_tensor * k = nabla_view_3d(ctx0, qkv, Ds, h, n, row, qkv->nb[1], width);
        nabla_tensor * v = nabla_view_3d(ctx0, qkv, Ds, h, n, row, qkv->nb[1], 2 * width);
        q = nabla_rope_ext(ctx0, q, positions, nullptr, (int) Ds, NABLA_ROPE_TYPE_NEOX, 0, k_rope_base, 1.0f, 0.0f,
                           1.0f, 0.0f, 0.0f);
        k = nabla_rope_ext(ctx0, k, positions, nullptr, (int) Ds, NABLA_ROPE_TYPE_NEOX, 0, k_rope_base, 1.0f, 0.0f,
                           1.0f, 0.0f, 0.0f);
        // No mask is passed, so carried rows and rows of the current window attend to each other
        // in both directions.
        nabla_tensor * attn = build_attn(l.o_w, l.o_b, q, k, v, nullptr, scale, (int) il);
        cur = nabla_add(ctx0, cur, attn);
        nabla_format_name(cur, "spk_attn_res-%d", (int) il);
        hn = build_norm(cur, l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, eps, (int) il);
        hn = build_ffn(hn, l.ff_up_w, l.ff_up_b, nullptr, nullptr, l.ff_down_w, l.ff_down_b, FFN_GELU_ERF, (int) il);
        cur = nabla_add(ctx0, cur, hn);
        nabla_format_name(cur, "spk_layer_out-%d", (int) il);
    }
    return build_norm(cur, model.spk_post_ln_w, model.spk_post_ln_b, NORM_TYPE_NORMAL, eps, -1);
}

nabla_cgraph * mtmd_graph_nemotron_transcribe::build() {
    const int64_t n_mel = hparams.n_mel_bins;
    NABLA_ASSERT(img.ny() == n_mel);
    const int b = hparams.subsampling_factor;
    NABLA_ASSERT(b > 0);
    const int64_t S = hparams.n_spk_embd;
    NABLA_ASSERT(S > 0 && model.spk_head_fc2_w && model.fusion_spk_kernel && model.mm_fc_w);
    const int64_t n_spk = model.spk_head_fc2_w->ne[1];
    const int64_t T = img.nx();
    // Rounds up, so a partial last block still counts as a frame: 100 mel frames with b = 8 give
    // 107 / 8 = 13.
    const int64_t d = (T + b - 1) / b;
    // Without encoder state the context is sized by the cache and FIFO constants. With state it is
    // the number of rows held, S values each, which may be zero.
    int64_t e = NEMOTRON_SPK_CACHE_ROWS + NEMOTRON_SPK_FIFO_ROWS;
    if (enc_state != nullptr) {
        NABLA_ASSERT(enc_state->spk_prev.size() % (size_t) S == 0);
        e = (int64_t) (enc_state->spk_prev.size() / (size_t) S);
    }

    nabla_tensor * raw = build_inp_raw(1);
    nabla_tensor * norm = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, T, n_mel);
    nabla_set_name(norm, "inp_norm");
    nabla_set_input(norm);
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", d + e);
    nabla_tensor * prev = nullptr;
    // With no carried rows the input is not created, and the chunk alone enters the speaker
    // branch.
    if (e >= 1) {
        prev = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, S, e);
        nabla_set_name(prev, "spk_prev");
        nabla_set_input(prev);
    }
    // The speech branch takes the first d entries of the shared input, while the speaker branch
    // uses all d + e. One input thus serves both.
    nabla_tensor * pos_asr = nabla_view_1d(ctx0, positions, d, 0);

    // speech branch over the normalised frames, b frames stacked per row
    nabla_tensor * cur = nabla_cont(ctx0, nabla_transpose(ctx0, norm));
    // Each row holds b mel frames side by side, which the projection maps to the width of the
    // encoder.
    cur = build_mm(model.a_input_proj_w, build_stack(cur, b, n_mel));
    NABLA_ASSERT(cur->ne[0] == n_embd && cur->ne[1] == d);
    nabla_set_name(cur, "asr_in");
    const mtmd_add_pos_fn rope = mtmd_pos_hook_neox(*this, pos_asr, hparams.audio_rope_dims, 0, k_rope_base);
    nabla_tensor * asr =
        build_vit(nabla_reshape_3d(ctx0, cur, n_embd, d, 1), d, NORM_TYPE_NORMAL, FFN_GELU_ERF, nullptr, rope);
    asr = nabla_reshape_2d(ctx0, asr, n_embd, d);
    nabla_set_name(asr, "asr_out");

    // speaker branch over the raw frames, behind the carried context
    nabla_tensor * raw_t = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, raw, T, n_mel)));
    nabla_tensor * chunk = build_mm(model.spk_input_proj_w, build_stack(raw_t, b, n_mel));
    NABLA_ASSERT(chunk->ne[0] == S && chunk->ne[1] == d);
    nabla_set_name(chunk, "spk_chunk");
    // Marked as an output so that its memory is not reused by later nodes and the values can be
    // read after the run.
    nabla_set_output(chunk);
    // Context first, chunk last: rows 0 to e - 1 are carried and rows e to e + d - 1 belong to
    // this window. The fusion relies on this order when it cuts out its part.
    nabla_tensor * spk_in = prev ? nabla_concat(ctx0, prev, chunk, 1) : chunk;
    const int64_t n = e + d;
    nabla_tensor * spk = build_spk_transformer(spk_in, positions);
    nabla_set_name(spk, "spk_out");

    // head: b sub-frames per frame from a length-keeping convolution, classified per speaker
    NABLA_ASSERT(model.spk_head_proj_w && model.spk_head_upsample_w && model.spk_head_fc1_w);
    const int64_t w = model.spk_head_proj_w->ne[1];
    // The convolution must produce b groups of w channels, or the reshape into sub-frames below
    // would not fit. The weight is refused by name before it is used.
    if (model.spk_head_upsample_w->ne[1] != w || model.spk_head_upsample_w->ne[2] != b * w) {
        mtmd_refuse_weight(model.spk_head_upsample_w, mtmd_string_format("%lld input and %lld output channels",
                                                                         (long long) w, (long long) (b * w)));
    }
    nabla_tensor * h = with_bias(ctx0, build_mm(model.spk_head_proj_w, spk), model.spk_head_proj_b);
    h = nabla_cont(ctx0, nabla_transpose(ctx0, h));
    // Stride 1 with one frame of padding on each side keeps the length for a kernel of three: n +
    // 2 - 3 + 1 = n.
    h = nabla_conv_1d(ctx0, model.spk_head_upsample_w, h, 1, 1, 1);
    // a kernel other than three taps would change the frame count the sub-frames are cut from
    NABLA_ASSERT(h->ne[0] == n);
    h = nabla_reshape_2d(ctx0, h, n, b * w);
    if (model.spk_head_upsample_b) {
        h = nabla_add(ctx0, h, nabla_reshape_2d(ctx0, model.spk_head_upsample_b, 1, b * w));
    }
    // After the transpose the b * w channels of a frame lie together and are cut into b rows of w.
    // With b = 8, frame 2 becomes sub-frames 16 to 23.
    h = nabla_reshape_2d(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, h)), w, b * n);
    h = nabla_relu(ctx0, h);
    h = nabla_relu(ctx0, with_bias(ctx0, build_mm(model.spk_head_fc1_w, h), model.spk_head_fc1_b));
    h = with_bias(ctx0, build_mm(model.spk_head_fc2_w, h), model.spk_head_fc2_b);
    nabla_tensor * probs = nabla_sigmoid(ctx0, h);
    nabla_set_name(probs, "spk_probs");
    // Averages the b sub-frames back into one row per frame. The pooling width of 1 along the
    // first axis keeps the speakers apart.
    nabla_tensor * preds = nabla_pool_2d(ctx0, probs, NABLA_OP_POOL_AVG, 1, b, 1, b, 0, 0);
    NABLA_ASSERT(preds->ne[0] == n_spk && preds->ne[1] == n);
    nabla_set_name(preds, "spk_preds");
    nabla_set_output(preds);

    // fusion: which speakers are active in each of the window's frames, into the speech features
    nabla_tensor * act = nabla_view_2d(ctx0, preds, n_spk, d, preds->nb[1], (size_t) e * preds->nb[1]);
    // Step gives 1 for values above zero: a probability of 0.7 shifts to 0.2 and becomes 1, while
    // exactly 0.5 becomes 0.
    act = nabla_step(ctx0, nabla_scale_bias(ctx0, act, 1.0f, -0.5f));
    nabla_set_name(act, "spk_active");
    // the activity pattern is normed over the speakers before the kernel spreads it over the features
    nabla_tensor * spk_f = build_norm(act, model.fusion_spk_norm_w, model.fusion_spk_norm_b, NORM_TYPE_NORMAL, eps, -1);
    spk_f = build_mm(model.fusion_spk_kernel, spk_f);
    nabla_tensor * asr_f = build_norm(asr, model.fusion_asr_norm_w, model.fusion_asr_norm_b, NORM_TYPE_NORMAL, eps, -1);
    // Both sides have one row for each of the d frames, so speaker activity lands on the speech
    // frame of the same time.
    nabla_tensor * fused = nabla_add(ctx0, asr_f, spk_f);
    nabla_set_name(fused, "fused");

    cur = with_bias(ctx0, build_mm(model.mm_fc_w, fused), model.mm_fc_b);
    nabla_set_name(cur, "projected");
    // All three are results of the graph; the first two also feed the projected rows through the
    // fusion.
    nabla_graph_expand(gf, chunk);
    nabla_graph_expand(gf, preds);
    nabla_graph_expand(gf, cur);
    return gf;
}
