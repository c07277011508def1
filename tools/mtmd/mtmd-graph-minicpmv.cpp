/*
 * Builds the graph that encodes an image's patches and resamples them to a fixed number of output
 * rows. The patches pass through the vision transformer with learned positions, are projected to
 * the output width and normalised. Stored queries then attend over them in a single
 * cross-attention, and a norm and a projection finish the rows. The inputs omega, pos_h, pos_w and
 * positions have to be filled before the graph is computed.
 */
#include "mtmd-graph-minicpmv.h"

#include "mtmd-graph-blocks.h"

#include <cmath>

namespace {

// The resampler's attention heads are this wide whatever the output width.
constexpr int64_t k_resampler_d_head = 128;

nabla_tensor * new_f32_input(nabla_context * ctx0, const char * name, int64_t ne0, int64_t ne1) {
    nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, ne0, ne1);
    // The name is how an input is found again when its values are set, so a rename has to be made
    // there too.
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// A model tensor the resampler cannot go without.
nabla_tensor * required(const mtmd_model & model, const char * name) {
    nabla_tensor * t = mtmd_named_tensor(model, name);
    // Stopping here names the absent tensor, where a null pointer would fail later inside some
    // operation.
    if (t == nullptr) {
        NABLA_ABORT("%s: missing tensor %s", __func__, name);
    }
    return t;
}

}   // namespace

nabla_cgraph * mtmd_graph_minicpmv::build() {
    NABLA_ASSERT(model.class_embedding == nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    // the bucketed positions index a 70 x 70 table
    NABLA_ASSERT(model.position_embeddings->ne[1] >= 70 * 70);
    const int64_t W = n_mmproj_embd;
    // whole heads, and the four quarters of the position table
    NABLA_ASSERT(W > 0 && W % k_resampler_d_head == 0);
    // Each quarter of a position row holds one sine or cosine block. For W = 2560 that is 640
    // frequencies, and the attention below has 20 heads.
    const int64_t n_quarter = W / 4;

    nabla_tensor * omega = new_f32_input(ctx0, "omega", n_quarter, 1);
    nabla_tensor * pos_h = new_f32_input(ctx0, "pos_h", 1, n_patches);
    nabla_tensor * pos_w = new_f32_input(ctx0, "pos_w", 1, n_patches);
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", n_patches);

    nabla_tensor * learned_pos = nabla_get_rows(ctx0, model.position_embeddings, positions);
    nabla_tensor * x = build_patch_embd();
    x = build_vit(x, n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, learned_pos, nullptr);

    nabla_tensor * query = required(model, "resampler.query");
    const int64_t n_query = query->ne[1];
    NABLA_ASSERT(query->ne[0] == W);
    // the output rows are the image's token count; stored queries of another count would not fill it
    NABLA_ASSERT(n_query == hparams.minicpmv_query_num);

    // The projection has to come first: the norm, the position table and the attention weights all
    // work at width W.
    nabla_tensor * kv = build_mm(required(model, "resampler.kv.weight"), x);
    nabla_tensor * q = build_norm(query, model.mm_model_ln_q_w, model.mm_model_ln_q_b, NORM_TYPE_NORMAL, eps, -1);
    kv = build_norm(kv, required(model, "resampler.ln_kv.weight"), required(model, "resampler.ln_kv.bias"),
                    NORM_TYPE_NORMAL, eps, -1);

    // sin(x w), cos(x w), sin(y w), cos(y w) per patch
    nabla_tensor * freqs = nabla_repeat_4d(ctx0, omega, n_quarter, n_patches, 1, 1);
    // The single coordinate of a patch is broadcast along its row of frequencies, so element (i,
    // p) is omega[i] * pos_w[p].
    nabla_tensor * tx = nabla_mul(ctx0, freqs, pos_w);
    nabla_tensor * ty = nabla_mul(ctx0, freqs, pos_h);
    // Joining along dimension 0 widens each patch's row from W / 4 to W over the three steps, the
    // width needed to add the table to kv.
    nabla_tensor * table = nabla_concat(ctx0, nabla_sin(ctx0, tx), nabla_cos(ctx0, tx), 0);
    table = nabla_concat(ctx0, table, nabla_sin(ctx0, ty), 0);
    table = nabla_concat(ctx0, table, nabla_cos(ctx0, ty), 0);

    const int64_t n_heads = W / k_resampler_d_head;
    nabla_tensor * Q = nabla_add(ctx0, build_mm(required(model, "resampler.attn.q.weight"), q),
                                 required(model, "resampler.attn.q.bias"));
    // The table is added to the keys only, so it steers where a query attends without being mixed
    // into the values V.
    nabla_tensor * K = nabla_add(ctx0, build_mm(required(model, "resampler.attn.k.weight"), nabla_add(ctx0, kv, table)),
                                 required(model, "resampler.attn.k.bias"));
    nabla_tensor * V = nabla_add(ctx0, build_mm(required(model, "resampler.attn.v.weight"), kv),
                                 required(model, "resampler.attn.v.bias"));
    Q = nabla_reshape_3d(ctx0, Q, k_resampler_d_head, n_heads, n_query);
    K = nabla_reshape_3d(ctx0, K, k_resampler_d_head, n_heads, n_patches);
    V = nabla_reshape_3d(ctx0, V, k_resampler_d_head, n_heads, n_patches);
    nabla_set_name(Q, "resampler_Q");
    nabla_set_name(K, "resampler_K");
    nabla_set_name(V, "resampler_V");

    // The scale is one over the root of the head width, about 0.088 for 128, which keeps the
    // attention scores from growing with that width.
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
