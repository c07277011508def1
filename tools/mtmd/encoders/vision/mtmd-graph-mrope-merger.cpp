/*
 * Builds three vision encoders that rotate queries and keys by multi-part positions and end by
 * joining small square blocks of patches into one row each. The patches are first put in block
 * order, so that each run of consecutive rows is one merge unit; later reorderings move whole
 * units and keep these runs intact. Two encoders share a layer loop in which most layers may be
 * limited to windows, and undo the window order after the merge. The third has its own loop, which
 * switches between row and column order as the layers ask, and returns to row order before its
 * merge.
 */
#include "mtmd-graph-mrope-merger.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

#include <cmath>

namespace {

// The vision mode of the multi-section rotation, with the extrapolation window these encoders use.
nabla_tensor * rope_vision(const mtmd_graph & g, nabla_tensor * cur, nabla_tensor * pos, int n_dims,
                           const int (&sections)[4], float freq_base) {
    // cur is [head size, heads, rows] and pos holds four position values for each row, which is
    // why the callers create inputs of 4 * n_pos entries.
    return nabla_rope_multi(g.ctx0, cur, pos, nullptr, n_dims, sections, NABLA_ROPE_TYPE_VISION, 32768, freq_base, 1.0f,
                            0.0f, 1.0f, 32.0f, 1.0f);
}

// Rows of `unit` x n_embd values (one per merge unit) gathered by idx, back as [n_embd, n_pos, 1].
nabla_tensor * gather_units(const mtmd_graph & g, nabla_tensor * cur, nabla_tensor * idx, int64_t unit) {
    // With unit 4 and 16 rows, idx {2, 0, 1, 3} moves rows 8 to 11 to the front, followed by 0 to
    // 3, 4 to 7 and 12 to 15. The order inside a unit never changes, and n_pos must be a multiple
    // of unit.
    const int64_t n_pos = cur->ne[1];
    cur = nabla_reshape_2d(g.ctx0, cur, unit * g.n_embd, n_pos / unit);
    cur = nabla_get_rows(g.ctx0, cur, idx);
    return nabla_reshape_3d(g.ctx0, cur, g.n_embd, n_pos, 1);
}

nabla_tensor * add_opt(nabla_context * ctx0, nabla_tensor * cur, nabla_tensor * b) {
    return b ? nabla_add(ctx0, cur, b) : cur;
}

// The layer loop of qwen2vl and exaone4_5 over cur [n_embd, n_pos, 1], in the windowed order when
// window_mask is given, and the 2x2 merge; the merged rows in the same order.
struct merger_loop {
    // Used for both norms of each layer.
    norm_type kind;
    bool fused_qkv;
    // The number of key and value heads, read only when the projection is fused; separate
    // projections are split into n_head heads.
    int n_kv;
    float freq_base;
};

// The loop never reorders rows, so positions and window_mask must already be in the order that cur
// has on entry.
nabla_tensor * run_merger_layers(const mtmd_graph & g, nabla_tensor * cur, nabla_tensor * positions,
                                 nabla_tensor * window_mask, const merger_loop & opt) {
    nabla_context * ctx0 = g.ctx0;
    const int64_t n_pos = g.n_patches;
    const int d_head = g.d_head;
    // For a head size of 80 each section is 20, and the rotation is called with 40 dimensions.
    const int sections[4] = {d_head / 4, d_head / 4, d_head / 4, d_head / 4};
    const int n_wa = g.hparams.n_wa_pattern;
    for (int il = 0; il < g.n_layer; ++il) {
        const mtmd_layer & layer = g.model.layers[(size_t) il];
        // With a pattern of 8, layers 7, 15, 23 and so on attend to the whole image and the others
        // only within their window. A pattern of 0 or less makes all layers full.
        const bool full = n_wa <= 0 || (il + 1) % n_wa == 0;
        nabla_tensor * x = g.build_norm(cur, layer.ln_1_w, layer.ln_1_b, opt.kind, g.eps, il);
        g.set_tensor_name_il(x, "ln1", il);
        nabla_tensor * Q;
        nabla_tensor * K;
        nabla_tensor * V;
        if (opt.fused_qkv) {
            NABLA_ASSERT(layer.qkv_w != nullptr);
            nabla_tensor * qkv = add_opt(ctx0, g.build_mm(layer.qkv_w, x), layer.qkv_b);
            // The byte size of one head, used as the stride between heads inside a fused row.
            const size_t row = nabla_row_size(qkv->type, d_head);
            // A fused row holds the queries, then the keys, then the values. With 16 heads of 64
            // and 8 key heads, they start at values 0, 1024 and 1536 of 2048. These are views into
            // qkv, not copies.
            Q = nabla_view_3d(ctx0, qkv, d_head, g.n_head, n_pos, row, qkv->nb[1], 0);
            K = nabla_view_3d(ctx0, qkv, d_head, opt.n_kv, n_pos, row, qkv->nb[1], nabla_row_size(qkv->type, g.n_embd));
            V = nabla_view_3d(ctx0, qkv, d_head, opt.n_kv, n_pos, row, qkv->nb[1],
                              nabla_row_size(qkv->type, (int64_t) opt.n_kv * d_head + g.n_embd));
        } else {
            Q = add_opt(ctx0, g.build_mm(layer.q_w, x), layer.q_b);
            K = add_opt(ctx0, g.build_mm(layer.k_w, x), layer.k_b);
            V = add_opt(ctx0, g.build_mm(layer.v_w, x), layer.v_b);
            Q = nabla_reshape_3d(ctx0, Q, d_head, g.n_head, n_pos);
            K = nabla_reshape_3d(ctx0, K, d_head, g.n_head, n_pos);
            V = nabla_reshape_3d(ctx0, V, d_head, g.n_head, n_pos);
        }
        g.set_tensor_name_il(Q, "Qcur", il);
        g.set_tensor_name_il(K, "Kcur", il);
        g.set_tensor_name_il(V, "Vcur", il);
        Q = rope_vision(g, Q, positions, d_head / 2, sections, opt.freq_base);
        K = rope_vision(g, K, positions, d_head / 2, sections, opt.freq_base);
        g.set_tensor_name_il(Q, "Qcur_rope", il);
        g.set_tensor_name_il(K, "Kcur_rope", il);

        // A full layer passes no mask at all. The row order stays windowed even then, which is
        // harmless because each row carries its own position.
        nabla_tensor * attn = g.build_attn(layer.o_w, layer.o_b, Q, K, V, full ? nullptr : window_mask, g.kq_scale, il);
        g.set_tensor_name_il(attn, "attn_out", il);
        nabla_tensor * ffn_inp = nabla_add(ctx0, attn, cur);
        g.set_tensor_name_il(ffn_inp, "ffn_inp", il);
        nabla_tensor * y = g.build_norm(ffn_inp, layer.ln_2_w, layer.ln_2_b, opt.kind, g.eps, il);
        g.set_tensor_name_il(y, "ffn_inp_normed", il);
        y = g.build_ffn(y, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                        layer.ff_down_b, (ffn_op_type) g.hparams.ffn_op, il);
        g.set_tensor_name_il(y, "ffn_out", il);
        cur = nabla_add(ctx0, ffn_inp, y);
        g.set_tensor_name_il(cur, "layer_out", il);
    }
    // The closing norm is left to the callers, which differ in whether and how they apply it.
    return cur;
}

nabla_tensor * merge_blocks(const mtmd_graph & g, nabla_tensor * cur) {
    // Four consecutive rows become one row of 4 * n_embd, so 1024 patches give 256 rows. This is
    // only right while each run of four is one 2 x 2 block, the property that gather_units
    // preserves.
    cur = nabla_reshape_3d(g.ctx0, cur, 4 * g.n_embd, g.n_patches / 4, 1);
    return g.build_ffn(cur, g.model.mm_0_w, g.model.mm_0_b, nullptr, nullptr, g.model.mm_1_w, g.model.mm_1_b, FFN_GELU,
                       -1);
}

// The merged rows [width, n_pos/4] put back into image order.
nabla_tensor * restore_order(const mtmd_graph & g, nabla_tensor * cur, nabla_tensor * window_idx) {
    // The width is read from the tensor because the merge has changed it from n_embd to the
    // projector's output size. After the merge one row is one unit, so an index per unit is
    // enough; window_idx must be the inverse of inv_window_idx.
    const int64_t width = cur->ne[0];
    cur = nabla_reshape_2d(g.ctx0, cur, width, g.n_patches / 4);
    cur = nabla_get_rows(g.ctx0, cur, window_idx);
    return nabla_reshape_3d(g.ctx0, cur, width, g.n_patches / 4, 1);
}

}   // namespace

nabla_cgraph * mtmd_graph_qwen2vl::build() {
    NABLA_ASSERT(model.patch_bias == nullptr);
    NABLA_ASSERT(model.class_embedding == nullptr);
    // The projector type selects only the norm here; the projections are separate, and keys and
    // values have as many heads as the queries.
    const merger_loop opt = {proj_type == PROJECTOR_TYPE_QWEN25VL_MERGER ? NORM_TYPE_RMS : NORM_TYPE_NORMAL, false,
                             n_head, 10000.0f};
    const int64_t n_pos = n_patches;
    nabla_tensor * cur = mtmd_block_order_patches(*this, build_inp_raw_merged());
    if (model.pre_ln_w) {
        cur = build_norm(cur, model.pre_ln_w, model.pre_ln_b, opt.kind, eps, -1);
    }
    // The rotation is applied after the gather below and the graph does not reorder this input, so
    // in the windowed case its values have to be supplied in window order. The same holds for the
    // mask.
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    const bool windowed = hparams.n_wa_pattern > 0;
    nabla_tensor * mask = nullptr;
    if (windowed) {
        nabla_tensor * inv_window_idx = mtmd_new_i32_input(ctx0, "inv_window_idx", n_pos / 4);
        mask = build_inp_mask(n_pos, n_pos, 0);
        cur = gather_units(*this, cur, inv_window_idx, 4);
    }
    cur = run_merger_layers(*this, cur, positions, mask, opt);
    if (model.post_ln_w) {
        // Runs before the merge, so it normalizes single patches and not joined blocks.
        cur = build_norm(cur, model.post_ln_w, model.post_ln_b, opt.kind, eps, n_layer);
    }
    cur = merge_blocks(*this, cur);
    if (windowed) {
        cur = restore_order(*this, cur, mtmd_new_i32_input(ctx0, "window_idx", n_pos / 4));
    }
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_exaone4_5::build() {
    NABLA_ASSERT(model.patch_bias == nullptr);
    NABLA_ASSERT(model.class_embedding == nullptr);
    // Without a key head count the keys and values use as many heads as the queries.
    const int n_kv_head = hparams.n_head_kv > 0 ? hparams.n_head_kv : n_head;
    NABLA_ASSERT(n_head % n_kv_head == 0);
    const merger_loop opt = {NORM_TYPE_RMS, true, n_kv_head, hparams.rope_theta > 0.0f ? hparams.rope_theta : 10000.0f};
    const int64_t n_pos = n_patches;
    // Both this and the windowed gather come before the layers; the gather relies on the block
    // order made here.
    nabla_tensor * cur = mtmd_block_order_patches(*this, mtmd_two_kernel_patches(*this));
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    const bool windowed = hparams.n_wa_pattern > 0;
    nabla_tensor * mask = nullptr;
    nabla_tensor * window_idx = nullptr;
    if (windowed) {
        nabla_tensor * inv_window_idx = mtmd_new_i32_input(ctx0, "inv_window_idx", n_pos / 4);
        window_idx = mtmd_new_i32_input(ctx0, "window_idx", n_pos / 4);
        mask = build_inp_mask(n_pos, n_pos, 0);
        cur = gather_units(*this, cur, inv_window_idx, 4);
    }
    cur = run_merger_layers(*this, cur, positions, mask, opt);
    // Unlike in the encoder above, this norm is applied without a check for its weight and is
    // always the RMS form.
    cur = build_norm(cur, model.post_ln_w, model.post_ln_b, NORM_TYPE_RMS, eps, n_layer);
    cur = merge_blocks(*this, cur);
    if (windowed) {
        cur = restore_order(*this, cur, window_idx);
    }
    nabla_graph_expand(gf, cur);
    return gf;
}

// Sets the precision on the product itself, so the products that build makes through this method,
// such as each layer's fused projection, all carry it.
nabla_tensor * mtmd_graph_mimovl::build_mm(nabla_tensor * w, nabla_tensor * x) const {
    nabla_tensor * cur = nabla_mul_mat(ctx0, w, x);
    nabla_set_op_prec(cur, 15);
    return cur;
}

nabla_cgraph * mtmd_graph_mimovl::build() {
    NABLA_ASSERT(model.patch_embeddings_0 != nullptr);
    NABLA_ASSERT(model.patch_embeddings_1 != nullptr);
    NABLA_ASSERT(model.class_embedding == nullptr);
    NABLA_ASSERT(hparams.n_head_kv > 0);
    NABLA_ASSERT(n_head % hparams.n_head_kv == 0);
    NABLA_ASSERT((int) hparams.wa_pattern_mode.size() == n_layer);
    // a model without layers has no fused projection to size the heads by
    NABLA_ASSERT(n_layer > 0);

    // A merge factor below 1 falls back to 2, which makes units of 4 patches. The check below
    // makes sure that no patch is left over.
    const int m = hparams.n_merge < 1 ? 2 : hparams.n_merge;
    const int64_t merge_unit = (int64_t) m * m;
    const int64_t n_pos = n_patches;
    const int64_t n_units = n_pos / merge_unit;
    NABLA_ASSERT(n_units * merge_unit == n_pos);

    NABLA_ASSERT(model.layers[0].qkv_w != nullptr);
    // The head size is derived from the weight rather than from n_embd / n_head: 3072 rows with 32
    // query heads and 8 key heads give 3072 / (32 + 2 * 8) = 64. The heads together may therefore
    // be wider or narrower than n_embd.
    const int64_t qkv_rows = model.layers[0].qkv_w->ne[1];
    const int64_t head_dim = qkv_rows / (n_head + 2 * n_head_kv);
    NABLA_ASSERT(head_dim * (n_head + 2 * n_head_kv) == qkv_rows);
    const int hd = (int) head_dim;
    const float scale = 1.0f / std::sqrt((float) hd);
    // Only the first two sections get a share, and together they make up the hd / 2 dimensions
    // passed to the rotation.
    const int sections[4] = {hd / 4, hd / 4, 0, 0};

    nabla_tensor * cur = mtmd_block_order_patches(*this, mtmd_two_kernel_patches(*this));
    nabla_set_name(cur, "patch_embed");
    nabla_tensor * pos_row = mtmd_new_i32_input(ctx0, "mimovl_positions_row", 4 * n_pos);
    nabla_tensor * pos_col = mtmd_new_i32_input(ctx0, "mimovl_positions_col", 4 * n_pos);
    // One input gives both permutations. Cast to integers it is the gather into column order, and
    // its ascending argsort is the inverse: {2, 0, 1} sorts to {1, 2, 0}, and gathering by one and
    // then the other restores the rows. It must therefore hold each unit index exactly once.
    nabla_tensor * idx_col = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_units);
    nabla_set_name(idx_col, "mimovl_idx_col");
    nabla_set_input(idx_col);
    nabla_tensor * col_idx = nabla_cast(ctx0, idx_col, NABLA_TYPE_I32);
    nabla_tensor * row_idx = nabla_argsort(ctx0, idx_col, NABLA_SORT_ORDER_ASC);
    nabla_tensor * mask = build_inp_mask(n_pos, n_pos, 0);

    int prev = 0;
    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & layer = model.layers[(size_t) il];
        const int mode = hparams.wa_pattern_mode[(size_t) il];
        // Tells which order cur is in now; the rows start out in row order.
        const bool prev_col = il > 0 && prev == 1;
        // Rows move only when the order changes. Modes 1, 1, 0 gather into column order before the
        // first layer, do nothing before the second and gather back before the third. All modes
        // other than 1, including -1, work in row order.
        if (mode == 1 && !prev_col) {
            cur = gather_units(*this, cur, col_idx, merge_unit);
            set_tensor_name_il(cur, "reorder_to_col", il);
        } else if (mode != 1 && prev_col) {
            cur = gather_units(*this, cur, row_idx, merge_unit);
            set_tensor_name_il(cur, "reorder_to_row", il);
        }
        prev = mode;

        nabla_tensor * x = build_norm(cur, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_RMS, eps, il);
        set_tensor_name_il(x, "ln1", il);
        NABLA_ASSERT(layer.qkv_w != nullptr);
        nabla_tensor * qkv = add_opt(ctx0, build_mm(layer.qkv_w, x), layer.qkv_b);
        // every layer's fused projection must split into the heads the first one gave
        NABLA_ASSERT(qkv->ne[0] == qkv_rows);
        const size_t row = nabla_row_size(qkv->type, hd);
        // Same layout as in the shared loop, but the offsets use hd * n_head instead of n_embd
        // because the two can differ here. With the numbers above, the parts start at 0, 2048 and
        // 2560.
        nabla_tensor * Q = nabla_view_3d(ctx0, qkv, hd, n_head, n_pos, row, qkv->nb[1], 0);
        nabla_tensor * K = nabla_view_3d(ctx0, qkv, hd, n_head_kv, n_pos, row, qkv->nb[1],
                                         nabla_row_size(qkv->type, (int64_t) hd * n_head));
        nabla_tensor * V = nabla_view_3d(ctx0, qkv, hd, n_head_kv, n_pos, row, qkv->nb[1],
                                         nabla_row_size(qkv->type, (int64_t) hd * (n_head + n_head_kv)));
        set_tensor_name_il(Q, "Qcur", il);
        set_tensor_name_il(K, "Kcur", il);
        set_tensor_name_il(V, "Vcur", il);
        // The position input has to match the order the rows are in at this layer, so this choice
        // and the gathers above must change together.
        nabla_tensor * pos = mode == 1 ? pos_col : pos_row;
        Q = rope_vision(*this, Q, pos, hd / 2, sections, 10000.0f);
        K = rope_vision(*this, K, pos, hd / 2, sections, 10000.0f);
        set_tensor_name_il(Q, "Qcur_rope", il);
        set_tensor_name_il(K, "Kcur_rope", il);

        nabla_tensor * layer_mask = nullptr;
        nabla_tensor * sinks = nullptr;
        // Mode -1 attends to the whole image without mask or sinks. The other modes need the
        // layer's sinks and share one mask, which applies to places in the current order and so
        // serves rows and columns alike.
        if (mode != -1) {
            NABLA_ASSERT(layer.attn_sinks != nullptr);
            layer_mask = mask;
            sinks = layer.attn_sinks;
        }
        nabla_tensor * attn = build_attn(layer.o_w, layer.o_b, Q, K, V, layer_mask, scale, il, sinks);
        set_tensor_name_il(attn, "attn_out", il);
        nabla_tensor * ffn_inp = nabla_add(ctx0, attn, cur);
        set_tensor_name_il(ffn_inp, "ffn_inp", il);
        nabla_tensor * y = build_norm(ffn_inp, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_RMS, eps, il);
        set_tensor_name_il(y, "ffn_inp_normed", il);
        y = build_ffn(y, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                      layer.ff_down_b, (ffn_op_type) hparams.ffn_op, il);
        set_tensor_name_il(y, "ffn_out", il);
        cur = nabla_add(ctx0, ffn_inp, y);
        set_tensor_name_il(cur, "layer_out", il);
    }
    // If the last layer ran in column order, the units have to return to row order here, as
    // nothing after the merge reorders them.
    if (prev == 1) {
        cur = gather_units(*this, cur, row_idx, merge_unit);
        nabla_set_name(cur, "reorder_to_row_final");
    }
    // The layers use the RMS form with eps, but this closing norm is NORM_TYPE_NORMAL with its own
    // epsilon.
    cur = build_norm(cur, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, 1e-6f, n_layer);
    set_tensor_name_il(cur, "post_ln", -1);
    // Each run of merge_unit rows becomes one row, so the output has n_units rows; the projection
    // that follows has no biases.
    cur = nabla_reshape_3d(ctx0, cur, merge_unit * n_embd, n_units, 1);
    cur = build_ffn(cur, model.mm_0_w, nullptr, nullptr, nullptr, model.mm_1_w, nullptr, FFN_GELU, -1);
    nabla_set_name(cur, "vit_out");
    nabla_graph_expand(gf, cur);
    return gf;
}
