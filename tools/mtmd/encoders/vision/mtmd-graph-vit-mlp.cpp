/*
 * Builds the graphs of vision encoders that pass no rotation hook to the shared layer loop, so
 * position comes from a learned table added to the patch embeddings. After the layers the class
 * rows, if there are any, are cut off, the patches are merged where the projector asks for it, and
 * a small projector maps them to the output width. The SigLIP build selects its projector by
 * proj_type, while the two nemotron builds differ in their patch embedding and share the rest
 * through one helper. Each build expands its result into gf and returns it.
 */
#include "mtmd-graph-vit-mlp.h"

#include "image/mtmd-image.h"

namespace {

// The types whose stored positions are resampled to the image's grid.
bool resizes_positions(int32_t proj_type) {
    // For the other types the stored table is used as it is, so its rows must already match the
    // number of patches.
    return proj_type == PROJECTOR_TYPE_PHI4 || proj_type == PROJECTOR_TYPE_LFM2 || proj_type == PROJECTOR_TYPE_D1OMNI_V;
}

// The layers and projector both nemotron encoders share, after the patch embedding with positions:
// the class rows go in front, are never output, and the merged patches pass a squared-ReLU MLP.
nabla_tensor * build_nemotron(const mtmd_graph & g, nabla_tensor * inp, float proj_norm_eps) {
    nabla_context * ctx0 = g.ctx0;
    // There may be several class rows, so the count is read from the tensor and used again to cut
    // them off below.
    const int64_t n_cls = g.model.class_embedding->ne[1];
    inp = nabla_concat(ctx0, g.model.class_embedding, inp, 1);
    // The table argument is null because the callers have already added positions to the patches.
    // The class rows get none.
    nabla_tensor * cur =
        g.build_vit(inp, n_cls + g.n_patches, NORM_TYPE_NORMAL, (ffn_op_type) g.hparams.ffn_op, nullptr, nullptr);
    // The view starts n_cls rows in: with 10 class rows and 1024 patches it covers rows 10 to
    // 1033.
    cur = nabla_view_2d(ctx0, cur, g.n_embd, g.n_patches, cur->nb[1], (size_t) n_cls * cur->nb[1]);
    cur = g.build_pixel_shuffle(cur, g.hparams.n_merge);
    cur = g.build_norm(cur, g.model.mm_0_w, nullptr, NORM_TYPE_RMS, proj_norm_eps, -1);
    return g.build_ffn(cur, g.model.mm_1_w, nullptr, nullptr, nullptr, g.model.mm_3_w, nullptr, FFN_RELU_SQR, -1);
}

}   // namespace

// The norm follows from the model's size: width 3200 together with 45 layers selects RMS, and
// either value alone does not. It applies to the layers; the InternVL projector keeps its own norm
// type.
norm_type mtmd_internvl_norm_type(int n_embd, int n_layer) {
    return n_embd == 3200 && n_layer == 45 ? NORM_TYPE_RMS : NORM_TYPE_NORMAL;
}

nabla_cgraph * mtmd_graph_siglip::build() {
    nabla_tensor * inp = build_patch_embd();
    nabla_tensor * learned_pos =
        resizes_positions(proj_type)
            ? resize_position_embeddings(NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ANTIALIAS)
            : model.position_embeddings;
    nabla_tensor * cur =
        build_vit(inp, n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, learned_pos, nullptr);
    const int n_merge = hparams.n_merge;

    switch (proj_type) {
        case PROJECTOR_TYPE_GEMMA3: {
            // The reshape below uses n_patches_x for both sides, so the grid has to be square.
            NABLA_ASSERT(n_patches_x == n_patches_y);
            // a zero window would divide the pooled size by zero
            NABLA_ASSERT(n_merge > 0);
            // Pooling works on the first two axes, so the embedding moves to the third. A 64x64
            // grid with n_merge = 4 is averaged down to 16x16, and the steps after it flatten that
            // into 256 rows of n_embd.
            cur = nabla_cont_4d(ctx0, nabla_transpose(ctx0, cur), n_patches_x, n_patches_x, n_embd, 1);
            cur = nabla_pool_2d(ctx0, cur, NABLA_OP_POOL_AVG, n_merge, n_merge, n_merge, n_merge, 0, 0);
            cur = nabla_reshape_3d(ctx0, cur, cur->ne[0] * cur->ne[1], n_embd, 1);
            cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
            cur = nabla_rms_norm(ctx0, cur, eps);
            cur = nabla_mul(ctx0, cur, model.mm_soft_emb_norm_w);
            // The projection weight is stored with its axes the other way round and is transposed
            // so that its first axis matches the row width n_embd.
            cur = nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, model.mm_input_proj_w)), cur);
            break;
        }
        case PROJECTOR_TYPE_IDEFICS3:
            cur = build_pixel_shuffle(cur, n_merge);
            cur = build_mm(model.mm_fc_w, cur);
            break;
        case PROJECTOR_TYPE_COHERE2V:
            cur = build_pixel_shuffle(cur, n_merge);
            cur = nabla_add(ctx0, build_mm(model.mm_1_w, cur), model.mm_1_b);
            // SwiGLU uses one half of the row to gate the other, so mm_2_w takes half the width
            // that mm_1_w produces.
            cur = nabla_swiglu_swapped(ctx0, cur);
            cur = nabla_add(ctx0, build_mm(model.mm_2_w, cur), model.mm_2_b);
            break;
        case PROJECTOR_TYPE_LFM2:
        case PROJECTOR_TYPE_D1OMNI_V:
            cur = build_pixel_shuffle(cur, n_merge);
            // Weight and bias are checked separately: without a weight the normalization itself is
            // skipped as well, not just the scaling.
            if (model.mm_input_norm_w) {
                cur = nabla_mul(ctx0, nabla_norm(ctx0, cur, 1e-5f), model.mm_input_norm_w);
            }
            if (model.mm_input_norm_b) {
                cur = nabla_add(ctx0, cur, model.mm_input_norm_b);
            }
            cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b,
                            proj_type == PROJECTOR_TYPE_D1OMNI_V ? FFN_GELU_ERF : FFN_GELU, -1);
            break;
        // Neither this case nor PHI4 merges patches, so each patch yields one output row.
        case PROJECTOR_TYPE_JANUS_PRO:
            cur = build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b,
                            (ffn_op_type) hparams.ffn_op, -1);
            break;
        case PROJECTOR_TYPE_PHI4:
            cur =
                build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU, -1);
            break;
        default: NABLA_ABORT("SigLIP: Unsupported projector type");
    }

    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_internvl::build() {
    NABLA_ASSERT(model.class_embedding != nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);

    nabla_tensor * inp = build_patch_embd();
    // Each image of the batch needs its own class row, so the single stored one is repeated
    // n_batch times before the concat.
    nabla_tensor * cls = nabla_repeat_4d(ctx0, model.class_embedding, n_embd, 1, n_batch, 1);
    inp = nabla_concat(ctx0, cls, inp, 1);

    // The table is passed unresized and has to cover n_patches + 1 rows, with the class row's
    // entry first.
    nabla_tensor * cur = build_vit(inp, n_patches + 1, mtmd_internvl_norm_type(n_embd, n_layer),
                                   (ffn_op_type) hparams.ffn_op, model.position_embeddings, nullptr);

    // the class row is not output
    cur = nabla_view_3d(ctx0, cur, n_embd, n_patches, n_batch, cur->nb[1], cur->nb[2], cur->nb[1]);
    // The view skips a row in every image and so leaves gaps between batches; the copy packs the
    // rows for the reshape below.
    cur = nabla_cont(ctx0, cur);

    const int scale_factor = hparams.n_merge;
    NABLA_ASSERT(scale_factor > 0);
    // a grid the factor does not divide would merge patches of different rows
    NABLA_ASSERT(n_patches_x % scale_factor == 0 && n_patches_y % scale_factor == 0);
    const int64_t s = scale_factor;
    // The merge joins neighbours along one axis, swaps the axes and joins along the other. On a
    // 32x32 grid with s = 2 the shape goes from [2 * n_embd, 16, 32] through [4 * n_embd, 16, 16]
    // to 256 rows of 4 * n_embd. The second swap restores the line order.
    cur = nabla_reshape_4d(ctx0, cur, n_embd * s, n_patches_y / s, n_patches_x, n_batch);
    cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
    cur = nabla_cont_4d(ctx0, cur, n_embd * s * s, n_patches_y / s, n_patches_x / s, n_batch);
    cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
    cur = nabla_cont_3d(ctx0, cur, n_embd * s * s, (n_patches_x / s) * (n_patches_y / s), n_batch);

    // This norm comes after the merge, so its weights have the merged width n_embd * s * s.
    cur = build_norm(cur, model.mm_0_w, model.mm_0_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_3_w, model.mm_3_b, FFN_GELU, -1);

    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_nemotron_v2_vl::build() {
    NABLA_ASSERT(model.class_embedding != nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);

    // The table is added without resizing, so the image must have the grid the table was stored
    // for.
    nabla_tensor * inp = nabla_add(ctx0, build_patch_embd(), model.position_embeddings);
    nabla_set_name(inp, "inp_pos");

    nabla_graph_expand(gf, build_nemotron(*this, inp, 1e-6f));
    return gf;
}

nabla_cgraph * mtmd_graph_nemotron_omni::build() {
    NABLA_ASSERT(model.class_embedding != nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);

    nabla_tensor * inp = nullptr;
    // A single image outside two-frame mode takes the ordinary patch embedding; all other input
    // goes through the six-channel kernel.
    if (n_batch == 1 && !(imgs && imgs->two_frames)) {
        inp = build_patch_embd();
    } else {
        NABLA_ASSERT(n_batch == 1 || n_batch == 2);
        NABLA_ASSERT(model.patch_embeddings_1 != nullptr);
        NABLA_ASSERT(model.patch_embeddings_1->ne[2] == 6);
        // one image is fed as both frames; two images are the two frames of one input
        nabla_tensor * raw = build_inp_raw(3);
        // Either way the result has six channels, three per frame, with the first frame in front.
        // Two images are only reinterpreted from [w, h, 3, 2] to [w, h, 6, 1].
        nabla_tensor * frames =
            n_batch == 1 ? nabla_concat(ctx0, raw, raw, 2) : nabla_reshape_4d(ctx0, raw, raw->ne[0], raw->ne[1], 6, 1);
        inp = nabla_conv_2d(ctx0, model.patch_embeddings_1, frames, patch_size, patch_size, 0, 0, 1, 1);
        // Two frames collapse into one set of n_patches rows, which is the count the shared helper
        // expects.
        inp = nabla_reshape_3d(ctx0, inp, n_patches, n_embd, 1);
        inp = nabla_cont(ctx0, nabla_transpose(ctx0, inp));
    }
    // Here the table is resampled to the image's grid, so the image size may vary. It must be
    // added before the helper puts the class rows in front.
    inp = nabla_add(ctx0, inp, resize_position_embeddings(NABLA_SCALE_MODE_BILINEAR));
    nabla_set_name(inp, "inp_pos");

    nabla_graph_expand(gf, build_nemotron(*this, inp, 1e-5f));
    return gf;
}
