/*
 * Picks one of two independent graphs by the model's modality and names the result the same way
 * for both. The audio path turns each mel value into a row number of an embedding table and sums
 * the rows of a frame into one token. The vision path repeatedly folds square cells of pixels into
 * the channel dimension, with a product, a norm and a GELU per level, until each picture is a
 * single vector; neighbouring pictures are then fused, so the batch must be even.
 */
#include "mtmd-graph-inkling.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"
#include "base/mtmd-log.h"

#include "image/mtmd-image.h"

namespace {

constexpr int64_t n_mels = 80;
constexpr int64_t mel_vocab_size = 16;   // levels per mel bin
constexpr int temporal_patch_size = 2;
constexpr int32_t k_prec_f32 = 10;

}   // namespace

// Overrides the base helper to request the higher precision; a product made by calling
// nabla_mul_mat directly would miss it.
nabla_tensor * mtmd_graph_inkling::build_mm(nabla_tensor * w, nabla_tensor * x) const {
    nabla_tensor * cur = nabla_mul_mat(ctx0, w, x);
    nabla_set_op_prec(cur, k_prec_f32);
    return cur;
}

nabla_tensor * mtmd_graph_inkling::build_audio() {
    NABLA_ASSERT(img.ny() == n_mels);
    NABLA_ASSERT(model.a_dmel_embd_w);
    NABLA_ASSERT(model.a_dmel_final_norm_w);
    // The table needs one row for every pair of bin and level, 80 * 16 = 1280; with fewer, the
    // highest indices would read past its end.
    if (model.a_dmel_embd_w->ne[1] != n_mels * mel_vocab_size) {
        mtmd_refuse_weight(model.a_dmel_embd_w,
                           mtmd_string_format("%lld rows", (long long) n_mels * (long long) mel_vocab_size));
    }
    const int64_t n_frames = img.nx();

    // row 16 k + level for bin k
    nabla_tensor * inp = nabla_reshape_2d(ctx0, build_inp_raw(1), n_frames, n_mels);
    // The offsets are 0, 16, 32 and so on, broadcast over the frames: level 5 in bin 3 reads row 3
    // * 16 + 5 = 53.
    nabla_tensor * offs = nabla_scale(ctx0, nabla_arange(ctx0, 0.0f, (float) n_mels, 1.0f), (float) mel_vocab_size);
    // a level outside 0 .. 15 would read a neighbouring bin's rows: held to the bin's own
    nabla_tensor * lv =
        nabla_clamp(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, inp)), 0.0f, (float) (mel_vocab_size - 1));
    nabla_tensor * idx = nabla_add(ctx0, lv, offs);
    idx = nabla_reshape_1d(ctx0, nabla_cast(ctx0, idx, NABLA_TYPE_I32), n_mels * n_frames);

    nabla_tensor * cur = nabla_get_rows(ctx0, model.a_dmel_embd_w, idx);
    const int64_t E = cur->ne[0];
    cur = nabla_reshape_3d(ctx0, cur, E, n_mels, n_frames);
    // Brings the bins to dimension 0, the one nabla_sum_rows adds up, so each frame becomes the
    // sum of its 80 bin embeddings.
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 1, 0, 2, 3));
    cur = nabla_sum_rows(ctx0, cur);
    cur = nabla_reshape_2d(ctx0, cur, E, n_frames);
    return nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, eps), model.a_dmel_final_norm_w);
}

nabla_tensor * mtmd_graph_inkling::build_vision() {
    NABLA_ASSERT(img.nx() == 40 && img.ny() == 40);
    NABLA_ASSERT(n_batch > 0 && n_batch % temporal_patch_size == 0);
    NABLA_ASSERT(model.hmlp_levels.size() == 4);
    NABLA_ASSERT(model.hmlp_final_norm_w);

    // [3, W, H, N], channels innermost
    nabla_tensor * cur = nabla_cont(ctx0, nabla_permute(ctx0, build_inp_raw(3), 1, 2, 0, 3));
    // The product is 40, the picture's side, so the grid goes from 40 to 8 to 4 to 1, as the check
    // after the loop requires.
    const int scales[3] = {5, 2, 4};
    for (int i = 0; i < 3; ++i) {
        const int scale = scales[i];
        NABLA_ASSERT(scale > 0);
        NABLA_ASSERT(cur->ne[1] % scale == 0);
        NABLA_ASSERT(cur->ne[2] % scale == 0);
        const int64_t C = cur->ne[0], W = cur->ne[1], H = cur->ne[2], N = cur->ne[3];
        // Folds the width first and the height second, each time by merging scale neighbours into
        // dimension 0. In the first level, 3 channels and cells of 5 x 5 give 75 values on an 8 x
        // 8 grid.
        cur = nabla_reshape_4d(ctx0, cur, scale * C, W / scale, H, N);
        cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 0, 2, 1, 3));
        cur = nabla_reshape_4d(ctx0, cur, scale * scale * C, H / scale, W / scale, N);
        cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 0, 2, 1, 3));
        // Lines up the cells of all pictures as rows for the product and norm; the reshape at the
        // loop's end restores the grid for the next level.
        cur = nabla_reshape_2d(ctx0, cur, cur->ne[0], cur->ne[1] * cur->ne[2] * cur->ne[3]);
        const mtmd_hmlp_level & level = model.hmlp_levels[(size_t) i];
        NABLA_ASSERT(level.norm_w);
        cur = build_mm(level.linear_w, cur);
        cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, eps), level.norm_w);
        cur = nabla_gelu_erf(ctx0, cur);
        cur = nabla_reshape_4d(ctx0, cur, cur->ne[0], W / scale, H / scale, N);
    }
    NABLA_ASSERT(cur->ne[1] == 1 && cur->ne[2] == 1);

    // the vectors of pictures 2t and 2t + 1 side by side
    cur = nabla_reshape_2d(ctx0, cur, temporal_patch_size * cur->ne[0], n_batch / temporal_patch_size);
    // The fourth level works on picture pairs, takes its norm from a separate field and has no
    // GELU.
    cur = build_mm(model.hmlp_levels[3].linear_w, cur);
    cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, eps), model.hmlp_final_norm_w);
    return nabla_reshape_3d(ctx0, cur, cur->ne[0], 1, n_batch / temporal_patch_size);
}

nabla_cgraph * mtmd_graph_inkling::build() {
    nabla_tensor * cur = model.modality == MTMD_MODALITY_AUDIO ? build_audio() : build_vision();
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}
