/*
 * Encodes a raw clip in stages of falling frame rate, where each stage trades time steps for
 * channels and then refines them with residual blocks. One layer index runs on across the stages,
 * so model.layers must hold the blocks stage after stage, at least as many as the depths add up
 * to. The stage lists in the hyperparameters and the patch weights are indexed together and must
 * have equal lengths.
 */
#include "mtmd-graph-muse-spark.h"

#include "image/mtmd-image.h"

nabla_cgraph * mtmd_graph_muse_spark_audio::build() {
    const size_t n_stage = hparams.audio_patch_sizes.size();
    NABLA_ASSERT(model.spark_patches.size() == n_stage && hparams.audio_depths.size() == n_stage);
    const int k = hparams.audio_conv_kernel_size;
    NABLA_ASSERT(k >= 1);

    // sequences are [C, T], channels innermost
    nabla_tensor * cur = nabla_reshape_2d(ctx0, build_inp_raw(1), 1, img.nx());
    int il = 0;
    for (size_t stage = 0; stage < n_stage; ++stage) {
        const int64_t f = hparams.audio_patch_sizes[stage];
        // the preprocessor pads clips to whole steps; anything else would drop samples
        NABLA_ASSERT(f >= 1 && cur->ne[1] % f == 0);
        // Consecutive steps lie next to each other in memory, so a reshape is enough: 16 steps of
        // 1 channel with f = 4 become 4 steps of 4 channels.
        cur = nabla_reshape_2d(ctx0, cur, f * cur->ne[0], cur->ne[1] / f);
        set_tensor_name_il(cur, "patch_folded", (int) stage);
        const mtmd_spark_patch & pe = model.spark_patches[stage];
        NABLA_ASSERT(pe.proj_w->ne[1] == hparams.audio_hidden_sizes[stage]);
        cur = nabla_add(ctx0, nabla_mul_mat(ctx0, pe.proj_w, cur), pe.proj_b);
        cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, eps), pe.norm_w);
        set_tensor_name_il(cur, "patch_embd", (int) stage);

        for (int32_t d = 0; d < hparams.audio_depths[stage]; ++d, ++il) {
            NABLA_ASSERT(il < (int) model.layers.size());
            const mtmd_layer & l = model.layers[(size_t) il];
            nabla_tensor * h = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
            // All k - 1 zeros go before the first step. An output therefore sees only its own and
            // earlier steps, and the length is unchanged, as the residual addition needs.
            h = nabla_pad_ext(ctx0, h, k - 1, 0, 0, 0, 0, 0, 0, 0);
            h = nabla_conv_1d_dw(ctx0, l.dw_w, h, 1, 0, 1);
            h = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, h, h->ne[0], h->ne[1])));
            h = nabla_add(ctx0, h, l.dw_b);
            set_tensor_name_il(h, "conv", il);
            h = nabla_mul(ctx0, nabla_rms_norm(ctx0, h, eps), l.conv_norm_w);
            h = build_ffn(h, l.ff_up_w, l.ff_up_b, nullptr, nullptr, l.ff_down_w, l.ff_down_b, FFN_GELU_ERF, il);
            set_tensor_name_il(h, "ffn_out", il);
            cur = nabla_add(ctx0, cur, h);
            set_tensor_name_il(cur, "block_out", il);
        }
    }

    cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, eps), model.pre_ln_w);
    nabla_set_name(cur, "enc_norm");
    cur = nabla_add(ctx0, nabla_mul_mat(ctx0, model.mm_fc_w, cur), model.mm_fc_b);
    cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, eps), model.post_ln_w);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}
