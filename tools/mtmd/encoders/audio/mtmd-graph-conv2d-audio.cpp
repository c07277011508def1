/*
 * Builds two audio encoder graphs that share a convolution stem, conv_stem_frames, and end in a
 * two-layer projector. The stem turns its input into one row per output frame, so the transformer
 * sees a plain sequence even when the input was a batch of chunks. They differ in how positions
 * enter: qwen3a adds table rows before build_vit, while dots3note_a gives build_vit a rotation
 * hook fed by the "positions" input.
 */
#include "mtmd-graph-conv2d-audio.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"
#include "base/mtmd-log.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

namespace {

// Frames of one qwen3a chunk.
constexpr int64_t k_chunk_size = 100;

// Three stride-2 blocks over x [T, F, 1, N], then one row per output frame ([F' * C, T' * N],
// frequency fastest) projected by conv_out_w.
nabla_tensor * conv_stem_frames(const mtmd_graph & g, nabla_tensor * x, const char * stem_name) {
    nabla_context * ctx0 = g.ctx0;
    const mtmd_model & model = g.model;
    NABLA_ASSERT(model.conv2d_1_w && model.conv2d_2_w && model.conv2d_3_w && model.conv_out_w);
    NABLA_ASSERT(model.conv2d_1_b && model.conv2d_2_b && model.conv2d_3_b);
    x = mtmd_build_conv_s2(ctx0, x, model.conv2d_1_w, model.conv2d_1_b);
    x = mtmd_build_conv_s2(ctx0, x, model.conv2d_2_w, model.conv2d_2_b);
    x = mtmd_build_conv_s2(ctx0, x, model.conv2d_3_w, model.conv2d_3_b);
    nabla_set_name(x, stem_name);
    // Counted before the permutation, while time is still the first dimension. Frames of the N
    // batch entries end up one after another, entry by entry.
    const int64_t n_rows = x->ne[0] * x->ne[3];
    // Goes from [T', F', C, N] to [F', C, T', N], which puts frequency and channels next to each
    // other so that the reshape can merge them into one row.
    x = nabla_cont(ctx0, nabla_permute(ctx0, x, 2, 0, 1, 3));
    x = nabla_reshape_2d(ctx0, x, x->ne[0] * x->ne[1], n_rows);
    return nabla_mul_mat(ctx0, model.conv_out_w, x);
}

}   // namespace

nabla_cgraph * mtmd_graph_qwen3a::build() {
    const int64_t chunk_size = k_chunk_size;
    const int64_t n_frames = img.nx();
    // The input has to be padded to whole chunks beforehand: 300 frames make 3 chunks, 250 stop
    // here. Zero frames pass this test, hence the separate one below.
    NABLA_ASSERT(n_frames % chunk_size == 0);
    NABLA_ASSERT(n_frames > 0);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    NABLA_ASSERT(model.mm_1_w && model.mm_2_w);

    nabla_tensor * inp = build_inp_raw(1);
    NABLA_ASSERT(inp->type == NABLA_TYPE_F32);
    const int64_t n_chunks = n_frames / chunk_size;
    const int64_t n_mel = inp->ne[1];
    // chunk c holds frames 100c .. 100c + 99 of every mel row
    nabla_tensor * x = nabla_view_4d(ctx0, inp, chunk_size, n_mel, 1, n_chunks, inp->nb[1], inp->nb[2],
                                     (size_t) chunk_size * inp->nb[0], 0);
    // In the view, chunks are 100 elements apart while mel rows span the whole clip, so the chunks
    // interleave in memory. The copy gives each one a block of its own.
    x = nabla_cont(ctx0, x);
    nabla_set_name(x, "inp_chunks");

    x = conv_stem_frames(*this, x, "after_conv_blocks");
    if (model.conv_out_b) {
        x = nabla_add(ctx0, x, model.conv_out_b);
    }
    nabla_set_name(x, "after_conv_out");
    NABLA_ASSERT(x->ne[0] == n_embd);

    const int64_t v = x->ne[1];
    // v is the stem's frame count per chunk times n_chunks, so the division leaves no remainder.
    const int64_t per_chunk = v / n_chunks;
    // The view below takes the first per_chunk rows of the table and would run past its end if
    // there were fewer.
    if (model.position_embeddings->ne[1] < per_chunk) {
        mtmd_refuse_weight(model.position_embeddings, mtmd_string_format("%lld rows", (long long) per_chunk));
    }
    // every chunk restarts at position 0
    nabla_tensor * pos =
        nabla_view_2d(ctx0, model.position_embeddings, n_embd, per_chunk, model.position_embeddings->nb[1], 0);
    // With the chunks as a third dimension, the single [n_embd, per_chunk] slice broadcasts to
    // each of them. The next line flattens the result to one sequence of v rows.
    x = nabla_add(ctx0, nabla_reshape_3d(ctx0, x, n_embd, per_chunk, n_chunks), pos);
    x = nabla_reshape_2d(ctx0, x, n_embd, v);

    // Positions are already in x, so no rotation hook is passed.
    x = build_vit(x, v, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, nullptr, nullptr);
    nabla_set_name(x, "after_transformer");
    x = build_ffn(x, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU_ERF, -1);
    nabla_set_name(x, "projected");
    nabla_graph_expand(gf, x);
    return gf;
}

nabla_cgraph * mtmd_graph_dots3note_a::build() {
    NABLA_ASSERT(model.mm_1_w && model.mm_2_w);
    nabla_tensor * inp = build_inp_raw(1);
    NABLA_ASSERT(inp->type == NABLA_TYPE_F32);
    nabla_tensor * x = conv_stem_frames(*this, inp, "after_conv_stem");
    nabla_set_name(x, "after_conv_out");
    NABLA_ASSERT(x->ne[0] == n_embd);
    // Read from the stem's result, so "positions" gets exactly one entry per frame that reaches
    // the transformer.
    const int64_t T = x->ne[1];

    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", T);
    x = build_vit(x, T, NORM_TYPE_RMS, (ffn_op_type) hparams.ffn_op, nullptr,
                  mtmd_pos_hook_neox(*this, positions, d_head / 2, 0, hparams.rope_theta));
    nabla_set_name(x, "after_transformer");
    x = build_norm(x, model.mm_norm_pre_w, model.mm_norm_pre_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    x = build_ffn(x, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU_ERF, -1);
    nabla_set_name(x, "projected");
    nabla_graph_expand(gf, x);
    return gf;
}
