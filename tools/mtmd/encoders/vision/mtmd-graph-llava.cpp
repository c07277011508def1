/*
 * Builds a transformer over square pictures with learned positions, then one of several
 * projectors. The feature layers decide how many layers run and which intermediate states are
 * kept; when there are any, they are joined along the embedding and replace the final state. With
 * has_llava_proj set, the patch rows are picked out through an input list and go to an MLP or ldp
 * projector chosen by proj_type. Otherwise only the adapter projector is accepted, which takes all
 * rows as they are. The ldp variants work on a fixed grid, so they need exactly 576 patches.
 */
#include "mtmd-graph-llava.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cmath>

namespace {

// The side of the fixed patch grid the ldp projectors regroup their rows into.
constexpr int64_t k_ldp_side = 24;

// Rows [C, 576, N] of the fixed grid as images [24, 24, C, N].
nabla_tensor * rows_to_grid(nabla_context * ctx0, nabla_tensor * x) {
    const int64_t C = x->ne[0];
    NABLA_ASSERT(x->ne[1] == k_ldp_side * k_ldp_side);
    // The transpose makes the patch index the fastest dimension, so its 576 values can be split
    // into 24 x 24 planes, one per channel.
    nabla_tensor * t = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_3d(ctx0, x, C, x->ne[1], x->ne[2])));
    return nabla_reshape_4d(ctx0, t, k_ldp_side, k_ldp_side, C, x->ne[2]);
}

// One mobile block of the ldp projector over rows [C, side * side]: a depthwise 3 x 3 convolution
// at `stride`, a channel norm and hardswish, a squeeze-excite gate, a pointwise product and a
// channel norm; the block at stride 1 adds its input.
nabla_tensor * ldp_block(const mtmd_graph & g, nabla_tensor * rows, int64_t side, int block, int stride) {
    nabla_context * ctx0 = g.ctx0;
    const auto named = [&](const char * part) {
        return g.model.named_tensors.at(mtmd_string_format("mm.model.mb_block.%d.block.%s", block, part));
    };
    const int64_t C = rows->ne[0];
    // Returns to one row per grid cell, since the channel norm and the products work along
    // dimension 0, which must then be the channels.
    const auto to_rows = [&](nabla_tensor * planes) {
        const int64_t n = planes->ne[0] * planes->ne[1];
        return nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, planes, n, C)));
    };
    const auto channel_norm = [&](nabla_tensor * x, const char * w, const char * b) {
        return nabla_add(ctx0, nabla_mul(ctx0, nabla_norm(ctx0, x, g.eps), named(w)), named(b));
    };
    nabla_tensor * planes = nabla_reshape_4d(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, rows)), side, side, C, 1);
    planes = nabla_conv_2d_dw(ctx0, named("0.0.weight"), planes, stride, stride, 1, 1, 1, 1);
    // Read back from the result because the stride decides it: a side of 24 stays 24 at stride 1
    // and becomes 12 at stride 2.
    const int64_t out_side = planes->ne[0];
    nabla_tensor * cur = nabla_hardswish(ctx0, channel_norm(to_rows(planes), "0.1.weight", "0.1.bias"));

    // the gate of each channel from its mean over the grid
    nabla_tensor * se = nabla_reshape_4d(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, cur)), out_side, out_side, C, 1);
    // The pooling window covers the whole grid, leaving one mean per channel. As a single row of C
    // gates, the result is later broadcast over all the cells.
    se = nabla_pool_2d(ctx0, se, NABLA_OP_POOL_AVG, (int) out_side, (int) out_side, (int) out_side, (int) out_side, 0,
                       0);
    se = nabla_reshape_2d(ctx0, se, C, 1);
    se = nabla_relu(ctx0, nabla_add(ctx0, g.build_mm(named("1.fc1.weight"), se), named("1.fc1.bias")));
    se = nabla_hardsigmoid(ctx0, nabla_add(ctx0, g.build_mm(named("1.fc2.weight"), se), named("1.fc2.bias")));
    cur = nabla_mul(ctx0, cur, se);

    cur = channel_norm(g.build_mm(named("2.0.weight"), cur), "2.1.weight", "2.1.bias");
    // At stride 2 the output has a quarter of the input's rows, so the two could not be added.
    return stride == 1 ? nabla_add(ctx0, cur, rows) : cur;
}

}   // namespace

nabla_cgraph * mtmd_graph_llava::build() {
    NABLA_ASSERT(n_patches_x == n_patches_y && "only square images supported");
    const bool has_llava_projector = hparams.has_llava_proj != 0;
    const std::vector<int32_t> & feature_layers = hparams.feature_layers;

    int last = -1;
    for (const int32_t il : feature_layers) {
        last = std::max(last, (int) il);
    }
    // This holds for an empty list or one with only negative entries. The adapter then runs every
    // layer, while the others stop one short: with 24 layers, they use the output of the 23rd.
    if (last < 0) {
        last = proj_type == PROJECTOR_TYPE_ADAPTER ? n_layer : n_layer - 1;
    }
    // the loader bounds the feature layers; a last layer past the model's would read no weights
    NABLA_ASSERT(last <= n_layer);
    const auto is_feature = [&](int il) {
        return std::find(feature_layers.begin(), feature_layers.end(), il) != feature_layers.end();
    };

    nabla_tensor * x = build_patch_embd();
    // A class row takes one position more than the patches: a 24 x 24 grid then needs 577.
    const int64_t n_pos = n_patches + (model.class_embedding ? 1 : 0);
    if (model.class_embedding) {
        // the class row goes first, at position 0, where the "patches" rows 1 .. n_patches skip it
        x = nabla_concat(ctx0, nabla_reshape_2d(ctx0, model.class_embedding, n_embd, 1), x, 1);
    }
    // a picture with more positions than the table would read rows past its end
    if (model.position_embeddings == nullptr) {
        throw mtmd_shape_error("the projector has no position table, which the graph reads");
    }
    if (model.position_embeddings->ne[1] < n_pos) {
        mtmd_refuse_weight(model.position_embeddings, mtmd_string_format("%lld rows", (long long) n_pos));
    }
    nabla_tensor * positions = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_pos);
    nabla_set_name(positions, "positions");
    nabla_set_input(positions);
    x = nabla_add(ctx0, nabla_reshape_2d(ctx0, x, n_embd, n_pos),
                  nabla_get_rows(ctx0, model.position_embeddings, positions));
    if (model.pre_ln_w) {
        x = build_norm(x, model.pre_ln_w, model.pre_ln_b, NORM_TYPE_NORMAL, eps, -1);
        nabla_set_name(x, "pre_ln");
    }

    std::vector<nabla_tensor *> features;
    // A feature index counts the layers already run, so index 0 is the embedded input. For the
    // list 2, 5 the loop runs layers 0 to 4 and keeps the state after two layers; the state after
    // five is added below.
    for (int il = 0; il < last; ++il) {
        if (is_feature(il)) {
            features.push_back(x);
        }
        x = mtmd_build_layer_range(*this, x, il, il + 1, n_pos);
    }
    // Comes before the last state is stored, so only that one is normalised; features kept inside
    // the loop are not.
    if (model.post_ln_w) {
        x = build_norm(x, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, eps, -1);
    }
    if (is_feature(last)) {
        features.push_back(x);
    }
    if (!features.empty()) {
        x = features[0];
        // Joining along dimension 0 widens every row and leaves the token count alone: two
        // features of 1024 values give rows of 2048, which the projector's first weight must
        // accept.
        for (size_t i = 1; i < features.size(); ++i) {
            x = nabla_concat(ctx0, x, features[i], 0);
        }
    }

    if (has_llava_projector) {
        nabla_tensor * patches = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_patches);
        nabla_set_name(patches, "patches");
        nabla_set_input(patches);
        // Selecting rows by index drops the class row where there is one, so the projectors see
        // patches only.
        x = nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, x, x->ne[0], x->ne[1]), patches);
        switch (proj_type) {
            case PROJECTOR_TYPE_MLP:
                x = nabla_gelu(ctx0, nabla_add(ctx0, build_mm(model.mm_0_w, x), model.mm_0_b));
                x = nabla_add(ctx0, build_mm(model.mm_2_w, x), model.mm_2_b);
                break;
            // Unlike the plain MLP, this one normalises after each of its two products, the first
            // time ahead of the GELU.
            case PROJECTOR_TYPE_MLP_NORM:
                x = nabla_add(ctx0, build_mm(model.mm_0_w, x), model.mm_0_b);
                x = build_norm(x, model.mm_1_w, model.mm_1_b, NORM_TYPE_NORMAL, eps, -1);
                x = nabla_gelu(ctx0, x);
                x = nabla_add(ctx0, build_mm(model.mm_3_w, x), model.mm_3_b);
                x = build_norm(x, model.mm_4_w, model.mm_4_b, NORM_TYPE_NORMAL, eps, -1);
                break;
            case PROJECTOR_TYPE_LDP: {
                x = nabla_add(ctx0, build_mm(model.mm_model_mlp_1_w, x), model.mm_model_mlp_1_b);
                x = nabla_gelu(ctx0, x);
                x = nabla_add(ctx0, build_mm(model.mm_model_mlp_3_w, x), model.mm_model_mlp_3_b);
                NABLA_ASSERT(x->ne[1] == k_ldp_side * k_ldp_side);
                // The first block keeps the 24 x 24 grid and the second halves its side, so 576
                // rows leave as 12 * 12 = 144.
                x = ldp_block(*this, x, k_ldp_side, 1, 1);
                x = ldp_block(*this, x, k_ldp_side, 2, 2);
                break;
            }
            case PROJECTOR_TYPE_LDPV2: {
                x = nabla_gelu(ctx0, nabla_add(ctx0, build_mm(model.mm_model_mlp_0_w, x), model.mm_model_mlp_0_b));
                x = nabla_add(ctx0, build_mm(model.mm_model_mlp_2_w, x), model.mm_model_mlp_2_b);
                const int64_t C = x->ne[0];
                nabla_tensor * grid = rows_to_grid(ctx0, x);
                // Averages each 2 x 2 cell, taking the grid from 24 x 24 to 12 x 12 and the tokens
                // from 576 to 144.
                grid = nabla_pool_2d(ctx0, grid, NABLA_OP_POOL_AVG, 2, 2, 2, 2, 0, 0);
                const auto named = [&](const char * n) { return model.named_tensors.at(n); };
                nabla_tensor * peg_w = named("mm.model.peg.0.weight");
                nabla_tensor * peg_b = named("mm.model.peg.0.bias");
                // Stride 1 and padding 1 keep a 3 x 3 kernel's output the size of the pooled grid,
                // which the sum with it below needs.
                nabla_tensor * peg = nabla_conv_2d_dw(ctx0, peg_w, grid, 1, 1, 1, 1, 1, 1);
                // Shaped as [1, 1, C, 1], the bias adds one value per channel over the whole
                // plane.
                peg = nabla_add(ctx0, peg, nabla_reshape_4d(ctx0, peg_b, 1, 1, C, 1));
                grid = nabla_add(ctx0, grid, peg);
                const int64_t n_out = grid->ne[0] * grid->ne[1];
                x = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_3d(ctx0, grid, n_out, C, grid->ne[3])));
                x = nabla_reshape_3d(ctx0, x, C, n_out, grid->ne[3]);
                break;
            }
            default: NABLA_ABORT("fatal error");
        }
    } else {
        if (proj_type != PROJECTOR_TYPE_ADAPTER) {
            NABLA_ABORT("llava: unknown projector type");
        }
        const auto named = [&](const char * n) { return model.named_tensors.at(n); };
        const int64_t rows = x->ne[1];
        const int64_t side = (int64_t) std::sqrt((double) rows);
        // The rows must form a square grid. No class row is removed on this path, so 577 rows
        // would stop here: the root truncates to 24, and 24 * 24 is 576.
        NABLA_ASSERT(side * side == rows);
        x = nabla_cont_3d(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, x, n_embd, rows)), side, side, n_embd);
        x = nabla_conv_2d(ctx0, named("adapter.conv.weight"), x, 2, 2, 0, 0, 1, 1);
        const int64_t C = x->ne[2];
        const int64_t n_out = x->ne[0] * x->ne[1];
        x = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, x, n_out, C)));
        // Added after the transpose, when the channels lie in dimension 0 and the bias can be
        // broadcast over the rows.
        x = nabla_add(ctx0, x, named("adapter.conv.bias"));
        x = build_mm(model.mm_model_mlp_0_w, x);
        x = build_norm(x, model.mm_model_ln_q_w, model.mm_model_ln_q_b, NORM_TYPE_NORMAL, eps, -1);
        x = nabla_gelu_inplace(ctx0, x);
        // The argument order matters: the mm_model_mlp_2_w product goes through SiLU and scales
        // the mm_model_mlp_1_w product.
        x = nabla_swiglu_split(ctx0, build_mm(model.mm_model_mlp_2_w, x), build_mm(model.mm_model_mlp_1_w, x));
        x = build_mm(model.mm_model_mlp_3_w, x);
        // The begin and end rows join after the last product, so they must already have the output
        // width; the adapter returns n_out + 2 tokens.
        x = nabla_concat(ctx0, nabla_reshape_2d(ctx0, model.boi, x->ne[0], 1), x, 1);
        x = nabla_concat(ctx0, x, nabla_reshape_2d(ctx0, model.eoi, x->ne[0], 1), 1);
    }
    nabla_graph_expand(gf, x);
    return gf;
}
