/*
 * Builds two encoder graphs that turn patch embeddings into the rows handed to the text side. The
 * first runs every layer and then lets a fixed set of queries attend once to all patch features,
 * so its row count does not depend on the image size. The second shrinks the patch grid by joining
 * 2 x 2 groups, once or twice, so its row count follows the image. Both look up learned positions
 * through an index input instead of assuming the image grid matches the table. Index, position and
 * mask inputs are only declared here; their values must be set before the graph is computed.
 */
#include "mtmd-graph-minicpmv.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"

#include "encoders/blocks/mtmd-graph-blocks.h"

#include <cmath>
#include <string>

namespace {

// The resampler's attention heads are this wide whatever the output width.
constexpr int64_t k_resampler_d_head = 128;

// The name is what identifies the input once build has returned, since only the graph is handed
// back; renaming one means changing the code that fills it too.
nabla_tensor * new_f32_input(nabla_context * ctx0, const char * name, int64_t ne0, int64_t ne1) {
    nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, ne0, ne1);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// A model tensor the resampler cannot go without.
nabla_tensor * required(const mtmd_model & model, const char * name) {
    nabla_tensor * t = mtmd_named_tensor(model, name);
    if (t == nullptr) {
        NABLA_ABORT("minicpmv: missing tensor %s", name);
    }
    return t;
}

// A model tensor kept under its file name that may be absent.
nabla_tensor * optional(const mtmd_model & model, const std::string & name) {
    return mtmd_named_tensor(model, name.c_str());
}

// A missing bias leaves x untouched and adds no node to the graph.
nabla_tensor * add_opt(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * b) {
    return b ? nabla_add(ctx0, x, b) : x;
}

// The four gathers of rows by the named index inputs of n entries, side by side along ne0.
nabla_tensor * gather_groups(nabla_context * ctx0, nabla_tensor * cur, const std::string & prefix, int64_t n) {
    // Entry j of the four index inputs names the four members of group j, so the result is four
    // times as wide as cur and has n rows. The members' order within a row is the order of the
    // inputs, 0 to 3, and the weights applied afterwards depend on it.
    nabla_tensor * out = nullptr;
    for (int i = 0; i < 4; ++i) {
        nabla_tensor * idx = mtmd_new_i32_input(ctx0, (prefix + std::to_string(i)).c_str(), n);
        nabla_tensor * part = nabla_get_rows(ctx0, cur, idx);
        out = out ? nabla_concat(ctx0, out, part, 0) : part;
    }
    return out;
}

}   // namespace

nabla_cgraph * mtmd_graph_minicpmv::build() {
    NABLA_ASSERT(model.class_embedding == nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    // the bucketed positions index a 70 x 70 table
    if (model.position_embeddings->ne[1] < 70 * 70) {
        mtmd_refuse_weight(model.position_embeddings, "4900 rows");
    }
    const int64_t W = n_mmproj_embd;
    // whole heads, and the four quarters of the position table
    NABLA_ASSERT(W > 0 && W % k_resampler_d_head == 0);
    // A width of 1024, for example, gives 8 heads of 128 and n_quarter 256. Divisibility by 128
    // already implies divisibility by 4.
    const int64_t n_quarter = W / 4;

    nabla_tensor * omega = new_f32_input(ctx0, "omega", n_quarter, 1);
    // One coordinate per patch, kept as a column of width 1 so that it broadcasts over that
    // patch's row of n_quarter frequencies.
    nabla_tensor * pos_h = new_f32_input(ctx0, "pos_h", 1, n_patches);
    nabla_tensor * pos_w = new_f32_input(ctx0, "pos_w", 1, n_patches);
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", n_patches);

    // Each patch picks its own row of the table, so any patch grid works as long as the indices
    // stay below the row count checked above.
    nabla_tensor * learned_pos = nabla_get_rows(ctx0, model.position_embeddings, positions);
    nabla_tensor * x = build_patch_embd();
    x = build_vit(x, n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, learned_pos, nullptr);

    nabla_tensor * query = required(model, "resampler.query");
    const int64_t n_query = query->ne[1];
    // The queries must already have the output width, since they are normed and projected without
    // a step that would resize them first.
    NABLA_ASSERT(query->ne[0] == W);
    // the output rows are the image's token count; stored queries of another count would not fill it
    NABLA_ASSERT(n_query == hparams.minicpmv_query_num);

    // The patch features are brought to the resampler's width before the norm; the queries skip
    // this step and are only normed.
    nabla_tensor * kv = build_mm(required(model, "resampler.kv.weight"), x);
    nabla_tensor * q = build_norm(query, model.mm_model_ln_q_w, model.mm_model_ln_q_b, NORM_TYPE_NORMAL, eps, -1);
    kv = build_norm(kv, required(model, "resampler.ln_kv.weight"), required(model, "resampler.ln_kv.bias"),
                    NORM_TYPE_NORMAL, eps, -1);

    // sin(x w), cos(x w), sin(y w), cos(y w) per patch
    nabla_tensor * freqs = nabla_repeat_4d(ctx0, omega, n_quarter, n_patches, 1, 1);
    // Neither omega nor a coordinate column has the full [n_quarter, n_patches] shape, which is
    // why the frequencies are repeated over the patches before the products.
    nabla_tensor * tx = nabla_mul(ctx0, freqs, pos_w);
    nabla_tensor * ty = nabla_mul(ctx0, freqs, pos_h);
    nabla_tensor * table = nabla_concat(ctx0, nabla_sin(ctx0, tx), nabla_cos(ctx0, tx), 0);
    table = nabla_concat(ctx0, table, nabla_sin(ctx0, ty), 0);
    // Four blocks of n_quarter give rows of width W, the width of kv, which the addition to the
    // keys below relies on. The order of the blocks is part of what the key weights were trained
    // on and cannot be changed freely.
    table = nabla_concat(ctx0, table, nabla_cos(ctx0, ty), 0);

    const int64_t n_heads = W / k_resampler_d_head;
    nabla_tensor * Q = nabla_add(ctx0, build_mm(required(model, "resampler.attn.q.weight"), q),
                                 required(model, "resampler.attn.q.bias"));
    // The position table goes into the keys only. It therefore steers which patches a query
    // attends to, while the values that are summed up carry content without positions.
    nabla_tensor * K = nabla_add(ctx0, build_mm(required(model, "resampler.attn.k.weight"), nabla_add(ctx0, kv, table)),
                                 required(model, "resampler.attn.k.bias"));
    nabla_tensor * V = nabla_add(ctx0, build_mm(required(model, "resampler.attn.v.weight"), kv),
                                 required(model, "resampler.attn.v.bias"));
    // Q has n_query columns and K and V have n_patches, so the attention yields n_query rows for
    // an image of any size.
    Q = nabla_reshape_3d(ctx0, Q, k_resampler_d_head, n_heads, n_query);
    K = nabla_reshape_3d(ctx0, K, k_resampler_d_head, n_heads, n_patches);
    V = nabla_reshape_3d(ctx0, V, k_resampler_d_head, n_heads, n_patches);
    nabla_set_name(Q, "resampler_Q");
    nabla_set_name(K, "resampler_K");
    nabla_set_name(V, "resampler_V");

    // The scale follows the resampler's own head width of 128, not kq_scale, which belongs to the
    // encoder layers' heads. No mask is passed, so each query sees all patches.
    nabla_tensor * cur =
        build_attn(required(model, "resampler.attn.out.weight"), required(model, "resampler.attn.out.bias"), Q, K, V,
                   nullptr, 1.0f / std::sqrt((float) k_resampler_d_head), -1);
    nabla_set_name(cur, "resampler_attn_out");
    cur = build_norm(cur, required(model, "resampler.ln_post.weight"), required(model, "resampler.ln_post.bias"),
                     NORM_TYPE_NORMAL, eps, -1);
    cur = build_mm(model.mm_model_proj_w, cur);

    nabla_graph_expand(gf, cur);
    return gf;
}

// With n_merge 2 all layers run in one range and only the final gather shrinks the grid; with 4
// the merger block shrinks it once more in between. A 32 x 32 patch grid gives 16 x 16 = 256
// merged rows for a factor of 2 and 8 x 8 = 64 for 4, before build_sep_embd.
nabla_cgraph * mtmd_graph_minicpmv4_6::build() {
    const int n_merge = hparams.n_merge;
    NABLA_ASSERT(n_merge == 2 || n_merge == 4);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    if (model.position_embeddings->ne[1] < 70 * 70) {
        mtmd_refuse_weight(model.position_embeddings, "4900 rows");
    }
    // every 2 x 2 gather needs whole groups on both sides
    NABLA_ASSERT(n_patches_x % n_merge == 0 && n_patches_y % n_merge == 0);

    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", n_patches);
    nabla_tensor * cur =
        nabla_add(ctx0, build_patch_embd(), nabla_get_rows(ctx0, model.position_embeddings, positions));
    nabla_set_name(cur, "pos_embed");
    if (model.pre_ln_w) {
        cur = build_norm(cur, model.pre_ln_w, model.pre_ln_b, NORM_TYPE_NORMAL, eps, -1);
        nabla_set_name(cur, "pre_ln");
    }

    // n_tok is the row count the next layer range works on, and second is the first layer that has
    // not run yet. Both keep these values when the merger block is skipped.
    int64_t n_tok = n_patches;
    int second = 0;
    if (n_merge != 2) {
        const int M = hparams.wa_layer_index;
        // M may be the last layer; the second range then starts at n_layer and is empty.
        NABLA_ASSERT(M >= 0 && M < n_layer);
        cur = mtmd_build_layer_range(*this, cur, 0, M + 1, n_tok);

        const auto vm = [&](const char * part, const char * suffix) {
            return optional(model, std::string("v.vit_merger.") + part + "." + suffix);
        };
        // These two inputs have one entry per patch and must be inverse permutations of each
        // other, otherwise the residual below would add the attention output to the wrong patches.
        nabla_tensor * window_idx = mtmd_new_i32_input(ctx0, "vit_merger_window_idx", n_patches);
        nabla_tensor * inv_window_idx = mtmd_new_i32_input(ctx0, "vit_merger_inv_window_idx", n_patches);
        nabla_tensor * mask = build_inp_mask(n_patches, n_patches);

        // The residual is taken before the reordering and so stays in the original patch order.
        nabla_tensor * block_inp = cur;
        nabla_tensor * x = build_norm(cur, vm("ln1", "weight"), vm("ln1", "bias"), NORM_TYPE_NORMAL, eps, -1);
        nabla_set_name(x, "vit_merger_attn_inp_normed");
        x = nabla_get_rows(ctx0, x, window_idx);
        nabla_set_name(x, "vit_merger_window_reorder");
        // The lambda reads x by reference, so all three projections have to be built before x is
        // overwritten with the attention output.
        const auto proj = [&](const char * part, const char * name) {
            nabla_tensor * w = vm(part, "weight");
            NABLA_ASSERT(w != nullptr);
            nabla_tensor * t =
                nabla_reshape_3d(ctx0, add_opt(ctx0, build_mm(w, x), vm(part, "bias")), d_head, n_head, n_patches);
            nabla_set_name(t, name);
            return t;
        };
        nabla_tensor * Q = proj("attn_q", "vit_merger_Qcur");
        nabla_tensor * K = proj("attn_k", "vit_merger_Kcur");
        nabla_tensor * V = proj("attn_v", "vit_merger_Vcur");
        x = build_attn(vm("attn_out", "weight"), vm("attn_out", "bias"), Q, K, V, mask, kq_scale, -1);
        nabla_set_name(x, "vit_merger_attn_out");
        // The output goes back to the original patch order first, because block_inp was never
        // reordered.
        x = nabla_add(ctx0, nabla_get_rows(ctx0, x, inv_window_idx), block_inp);
        nabla_set_name(x, "vit_merger_attn_residual");

        const int64_t D = (int64_t) (n_patches_y / 2) * (n_patches_x / 2);
        nabla_tensor * groups = gather_groups(ctx0, x, "vit_merger_ds_idx_", D);
        // the four members' mean: the column blocks of the side-by-side gathers summed
        nabla_tensor * mean = nullptr;
        for (int i = 0; i < 4; ++i) {
            // Each row of groups holds four members of n_embd values. The view starts i * n_embd
            // values in and keeps the full row stride, so it covers member i of all D groups
            // without a copy; nabla_cont then makes the first one dense to sum onto.
            nabla_tensor * part =
                nabla_view_2d(ctx0, groups, n_embd, D, groups->nb[1], (size_t) i * n_embd * groups->nb[0]);
            mean = mean ? nabla_add(ctx0, mean, part) : nabla_cont(ctx0, part);
        }
        mean = nabla_scale(ctx0, mean, 0.25f);
        nabla_set_name(mean, "vit_merger_ds_mean_res");
        x = build_norm(groups, vm("ds_ln", "weight"), vm("ds_ln", "bias"), NORM_TYPE_NORMAL, eps, -1);
        nabla_set_name(x, "vit_merger_ds_normed");
        // The output has to come back to n_embd values per group, since the mean is added to it as
        // the shortcut and the remaining layers expect that width.
        x = build_ffn(x, vm("ds_ffn_up", "weight"), vm("ds_ffn_up", "bias"), nullptr, nullptr,
                      vm("ds_ffn_down", "weight"), vm("ds_ffn_down", "bias"), FFN_GELU, -1);
        nabla_set_name(x, "vit_merger_ds_mlp_out");
        cur = nabla_add(ctx0, x, mean);
        nabla_set_name(cur, "vit_merger_ds_out");
        // From here on the layers see a quarter of the rows, for example 256 instead of 1024.
        n_tok = D;
        second = M + 1;
    }

    cur = mtmd_build_layer_range(*this, cur, second, n_layer, n_tok);
    if (model.post_ln_w) {
        cur = build_norm(cur, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, eps, -1);
        nabla_set_name(cur, "post_ln");
    }

    // the grid the final merger groups: the patches, or the merger block's halved grid
    const int64_t gx = n_merge == 2 ? n_patches_x : n_patches_x / 2;
    const int64_t gy = n_merge == 2 ? n_patches_y : n_patches_y / 2;
    // The index inputs refer to rows of the current grid, so their values for a factor of 4 count
    // in the halved grid and not in the original patches.
    cur = gather_groups(ctx0, cur, "merger_ds_idx_", (gx / 2) * (gy / 2));
    cur = build_norm(cur, model.mm_input_norm_w, model.mm_input_norm_b, NORM_TYPE_NORMAL, eps, -1);
    nabla_set_name(cur, "merger_normed");
    // This uses the erf form of GELU, unlike the merger block above, which uses FFN_GELU; the two
    // are separate choices and should not be unified.
    cur = build_ffn(cur, model.mm_ffn_up_w, model.mm_ffn_up_b, nullptr, nullptr, model.mm_ffn_down_w,
                    model.mm_ffn_down_b, FFN_GELU_ERF, -1);
    nabla_set_name(cur, "merger_out");
    cur = build_sep_embd(cur);

    nabla_graph_expand(gf, cur);
    return gf;
}
