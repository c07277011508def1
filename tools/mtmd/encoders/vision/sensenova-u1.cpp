/*
 * Embeds patches, rotates the embeddings by their x and y positions, and merges each 2x2 square
 * into one output row with a strided convolution and a bias. There are no attention layers, and
 * the batch stays the last dimension throughout.
 */
#include "encoders/blocks/mtmd-graph-blocks.h"
#include "speech/models/models.h"

nabla_cgraph * mtmd_graph_sensenova_u1::build() {
    NABLA_ASSERT(model.patch_embeddings_0 != nullptr);
    NABLA_ASSERT(model.patch_bias != nullptr);
    NABLA_ASSERT(model.mm_0_w != nullptr);
    NABLA_ASSERT(model.mm_0_b != nullptr);
    NABLA_ASSERT(hparams.n_merge == 2);
    // an odd patch row or column would be dropped by the strided merge and leave the rows short
    NABLA_ASSERT(n_patches_x % 2 == 0 && n_patches_y % 2 == 0);
    const int64_t B = n_batch;

    nabla_tensor * pos_x = mtmd_new_i32_input(ctx0, "pos_x", n_patches);
    nabla_tensor * pos_y = mtmd_new_i32_input(ctx0, "pos_y", n_patches);
    nabla_tensor * x = nabla_gelu(ctx0, build_patch_embd());
    // one head over the whole width
    x = nabla_reshape_4d(ctx0, x, n_embd, 1, n_patches, B);
    x = build_rope_2d(ctx0, x, pos_x, pos_y, hparams.rope_theta, false);
    x = nabla_reshape_3d(ctx0, x, n_embd, n_patches, B);
    nabla_set_name(x, "patch_embd_rope");

    const int m = (int) hparams.n_merge;
    x = nabla_reshape_4d(ctx0, x, n_embd, n_patches_x, n_patches_y, B);
    // The convolution wants width, height, channels, so the embedding moves from dimension 0 to 2;
    // the copy makes the permuted data contiguous.
    x = nabla_cont(ctx0, nabla_permute(ctx0, x, 2, 0, 1, 3));
    x = nabla_conv_2d(ctx0, model.mm_0_w, x, m, m, 0, 0, 1, 1);
    const int64_t width = x->ne[2];
    // Puts the channels first again, one row per merged square: 8 x 6 patches leave 4 x 3 = 12
    // rows.
    x = nabla_cont(ctx0, nabla_permute(ctx0, x, 1, 2, 0, 3));
    x = nabla_reshape_3d(ctx0, x, width, n_patches / (m * m), B);
    x = nabla_add(ctx0, x, model.mm_0_b);
    nabla_set_name(x, "proj_out");
    nabla_graph_expand(gf, x);
    return gf;
}
