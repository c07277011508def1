/*
 * Adds pieces of compute graph that several encoders have in common; apart from lookups and
 * naming, the functions create tensors and operations whose values exist only once the graph runs.
 * The hooks return closures that rotate the tensor a layer loop hands them, while the layer runner
 * builds its attention without one. The two block-order functions work as a pair, the patch form
 * bringing a convolution's output into row-major order and passing it to the row form. The chunked
 * key/value block carries rows from one graph run to the next through named state tensors.
 */
#include "mtmd-graph-blocks.h"

#include "image/mtmd-image.h"

mtmd_add_pos_fn mtmd_pos_hook_rope_2d(const mtmd_graph & g, nabla_tensor * const & pos_a, nabla_tensor * const & pos_b,
                                      float freq_base) {
    // pos_a and pos_b refer to the builder's own pointer variables and are read when the hook is
    // called. Those variables and g must outlive the hook, and a pointer passed as a temporary
    // would dangle.
    return [&g, &pos_a, &pos_b, freq_base](nabla_tensor * cur, const mtmd_layer &) {
        return build_rope_2d(g.ctx0, cur, pos_a, pos_b, freq_base, false);
    };
}

mtmd_add_pos_fn mtmd_pos_hook_neox(const mtmd_graph & g, nabla_tensor * const & pos, int n_dims, int n_ctx_orig,
                                   float freq_base) {
    return [&g, &pos, n_dims, n_ctx_orig, freq_base](nabla_tensor * cur, const mtmd_layer &) {
        return nabla_rope_ext(g.ctx0, cur, pos, nullptr, n_dims, NABLA_ROPE_TYPE_NEOX, n_ctx_orig, freq_base, 1.0f,
                              0.0f, 1.0f, 0.0f, 0.0f);
    };
}

mtmd_add_pos_fn mtmd_pos_hook_rope_2d_neox(const mtmd_graph & g, nabla_tensor * const & pos_a,
                                           nabla_tensor * const & pos_b, float freq_base) {
    return [&g, &pos_a, &pos_b, freq_base](nabla_tensor * cur, const mtmd_layer &) {
        const int half = (int) (cur->ne[0] / 2);
        nabla_tensor * first = nabla_rope_ext(g.ctx0, cur, pos_a, nullptr, half, NABLA_ROPE_TYPE_NEOX, 0, freq_base,
                                              1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        nabla_tensor * second = nabla_rope_ext(g.ctx0, first, pos_b, nullptr, half, NABLA_ROPE_TYPE_NEOX, 0, freq_base,
                                               1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        // The second rotation takes the first one's result and is shifted by half, so each value
        // is turned once: in a head of 64, values 0 to 31 follow pos_a and 32 to 63 follow pos_b.
        return nabla_rope_set_n_offs(second, half);
    };
}

mtmd_add_pos_fn mtmd_pos_hook_vision_sections(const mtmd_graph & g, nabla_tensor * const & pos,
                                              const std::array<int, 4> & sections, int n_ctx_orig, float freq_base,
                                              float beta_fast, float beta_slow) {
    // sections is held by reference just as pos is, so the array must still exist when the hook
    // runs; the scalars are copied.
    return [&g, &pos, &sections, n_ctx_orig, freq_base, beta_fast, beta_slow](nabla_tensor * cur, const mtmd_layer &) {
        const int s[4] = {sections[0], sections[1], sections[2], sections[3]};
        return nabla_rope_multi(g.ctx0, cur, pos, nullptr, g.d_head / 2, s, NABLA_ROPE_TYPE_VISION, n_ctx_orig,
                                freq_base, 1.0f, 0.0f, 1.0f, beta_fast, beta_slow);
    };
}

nabla_tensor * mtmd_build_layer_range(const mtmd_graph & g, nabla_tensor * cur, int il_begin, int il_end,
                                      int64_t n_pos) {
    nabla_context * ctx0 = g.ctx0;
    const auto add_opt = [ctx0](nabla_tensor * x, nabla_tensor * b) { return b ? nabla_add(ctx0, x, b) : x; };
    for (int il = il_begin; il < il_end; ++il) {
        const mtmd_layer & layer = g.model.layers[(size_t) il];
        // The norm feeds the projections only; the residual further down adds cur as it was before
        // the norm.
        nabla_tensor * x = g.build_norm(cur, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, g.eps, il);
        g.set_tensor_name_il(x, "layer_inp_normed", il);
        // The projection is split into heads here, so n_pos must equal cur's row count or the
        // reshape fails.
        nabla_tensor * Q =
            nabla_reshape_3d(ctx0, add_opt(g.build_mm(layer.q_w, x), layer.q_b), g.d_head, g.n_head, n_pos);
        nabla_tensor * K =
            nabla_reshape_3d(ctx0, add_opt(g.build_mm(layer.k_w, x), layer.k_b), g.d_head, g.n_head, n_pos);
        nabla_tensor * V =
            nabla_reshape_3d(ctx0, add_opt(g.build_mm(layer.v_w, x), layer.v_b), g.d_head, g.n_head, n_pos);
        g.set_tensor_name_il(Q, "Qcur", il);
        g.set_tensor_name_il(K, "Kcur", il);
        g.set_tensor_name_il(V, "Vcur", il);
        // Q and K go in without a position hook, so layers that rely on one cannot be built by
        // this loop.
        nabla_tensor * attn = g.build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, g.kq_scale, il);
        g.set_tensor_name_il(attn, "attn_out", il);
        // A layer scale acts on the branch alone, before the residual is added; a layer without
        // the tensor skips it.
        if (layer.ls_1) {
            attn = nabla_mul(ctx0, attn, layer.ls_1);
            g.set_tensor_name_il(attn, "attn_out_scaled", il);
        }
        nabla_tensor * ffn_inp = nabla_add(ctx0, attn, cur);
        g.set_tensor_name_il(ffn_inp, "ffn_inp", il);
        nabla_tensor * y = g.build_norm(ffn_inp, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, g.eps, il);
        g.set_tensor_name_il(y, "ffn_inp_normed", il);
        nabla_tensor * f = g.build_ffn(y, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b,
                                       layer.ff_down_w, layer.ff_down_b, (ffn_op_type) g.hparams.ffn_op, il);
        g.set_tensor_name_il(f, "ffn_out", il);
        if (layer.ls_2) {
            f = nabla_mul(ctx0, f, layer.ls_2);
            g.set_tensor_name_il(f, "ffn_out_scaled", il);
        }
        cur = nabla_add(ctx0, ffn_inp, f);
        g.set_tensor_name_il(cur, "layer_out", il);
    }
    return cur;
}

void mtmd_set_block_name(nabla_tensor * t, int block, const char * step) {
    nabla_format_name(t, "g4v_blk%d_%s", block, step);
}

nabla_tensor * mtmd_chunked_kv::operator()(nabla_context * ctx0, nabla_tensor * cur, const std::string & name) const {
    const int64_t d_head = cur->ne[0];
    const int64_t n_head = cur->ne[1];
    NABLA_ASSERT(cur->ne[2] == n_new && n_cache >= 0 && blk_len > 0 && n_blk > 0 && blk_stride > 0);
    // Enough rows for the blocks laid end to end, and so for overlapping ones too. With blk_len
    // 24, blk_stride 12, n_blk 4, 12 cached and 48 new rows, n_rows is 96: 36 rows are padding,
    // and the blocks start at 0, 12, 24 and 36, the last ending at 60.
    const int64_t n_rows = blk_len * n_blk;
    // the padding cannot be negative, and the last block must end inside the padded rows
    NABLA_ASSERT(n_rows >= n_new + n_cache);
    // With more than one block this amounts to blk_stride being at most blk_len.
    NABLA_ASSERT((n_blk - 1) * blk_stride + blk_len <= n_rows);
    nabla_tensor * full = cur;
    if (n_cache > 0) {
        // A carried cache needs an input under this very name, holding d_head * n_head * n_cache
        // values.
        const auto it = state_in.find(name);
        NABLA_ASSERT(it != state_in.end());
        nabla_tensor * prev = nabla_reshape_3d(ctx0, it->second, d_head, n_head, n_cache);
        full = nabla_concat(ctx0, prev, cur, 2);
        // Skipping the oldest n_new rows leaves exactly n_cache, even when fewer rows are new than
        // cached: 12 cached and 4 new keep 8 old rows and the 4 new ones.
        nabla_tensor * tail =
            nabla_view_3d(ctx0, full, d_head, n_head, n_cache, full->nb[1], full->nb[2], (size_t) n_new * full->nb[2]);
        // Copied out of the view so it can be flattened to one row per position. It is taken
        // before the padding, so no filler row reaches the next call's cache.
        tail = nabla_reshape_2d(ctx0, nabla_cont(ctx0, tail), d_head * n_head, n_cache);
        state_out.emplace_back(name, tail);
    }
    // The zero rows go after the newest ones and are not masked here.
    full = nabla_pad_ext(ctx0, full, 0, 0, 0, 0, 0, (int) (n_rows - n_new - n_cache), 0, 0);
    // The outermost stride is blk_stride rows, not blk_len, so neighbouring blocks read some of
    // the same rows; the copy on return gives each block its own.
    nabla_tensor * blocks = nabla_view_4d(ctx0, full, d_head, n_head, blk_len, n_blk, full->nb[1], full->nb[2],
                                          (size_t) blk_stride * full->nb[2], 0);
    return nabla_cont(ctx0, blocks);
}

nabla_tensor * mtmd_build_conv_s2(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * w, nabla_tensor * b) {
    // With a 3x3 kernel this halves both sides, rounding up: 80 becomes 40 and 81 becomes 41.
    nabla_tensor * y = nabla_conv_2d(ctx0, w, x, 2, 2, 1, 1, 1, 1);
    // One bias value per output channel, shaped to spread over width and height. It is required
    // here, unlike the biases of mtmd_build_mlp2.
    y = nabla_add(ctx0, y, nabla_reshape_4d(ctx0, b, 1, 1, y->ne[2], 1));
    return nabla_gelu_erf(ctx0, y);
}

nabla_tensor * mtmd_build_mlp2(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * w1, nabla_tensor * b1,
                               nabla_tensor * w2, nabla_tensor * b2) {
    nabla_tensor * h = nabla_mul_mat(ctx0, w1, x);
    if (b1) {
        h = nabla_add(ctx0, h, b1);
    }
    h = nabla_silu(ctx0, h);
    h = nabla_mul_mat(ctx0, w2, h);
    return b2 ? nabla_add(ctx0, h, b2) : h;
}

nabla_tensor * mtmd_block_order_rows(const mtmd_graph & g, nabla_tensor * rows) {
    nabla_context * ctx0 = g.ctx0;
    const int64_t E = g.n_embd;
    // Two horizontal neighbours move as one unit of 2 * E values, and the permute puts the lower
    // pair of a block right after its upper pair. On a grid 4 wide, patches 0 to 7 come out as 0,
    // 1, 4, 5, 2, 3, 6, 7. Both grid sides must be even for the reshape to fit.
    nabla_tensor * cur = nabla_reshape_4d(ctx0, rows, 2 * E, g.n_patches_x / 2, 2, g.n_patches_y / 2);
    cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
    return nabla_cont_3d(ctx0, cur, E, g.n_patches, 1);
}

nabla_tensor * mtmd_block_order_patches(const mtmd_graph & g, nabla_tensor * cur) {
    // Brings the channels to the front; the copy that follows makes this the order in memory,
    // which the reshape in mtmd_block_order_rows relies on.
    cur = nabla_permute(g.ctx0, cur, 1, 2, 0, 3);
    cur = nabla_cont_4d(g.ctx0, cur, 2 * (int64_t) g.n_embd, g.n_patches_x / 2, g.n_patches_y, 1);
    return mtmd_block_order_rows(g, cur);
}

nabla_tensor * mtmd_two_kernel_patches(const mtmd_graph & g) {
    nabla_context * ctx0 = g.ctx0;
    nabla_tensor * inp = g.build_inp_raw(3);
    const int patch_size = g.patch_size;
    // The sum equals one kernel two frames deep applied to the same image repeated as both frames.
    nabla_tensor * cur =
        nabla_add(ctx0, nabla_conv_2d(ctx0, g.model.patch_embeddings_0, inp, patch_size, patch_size, 0, 0, 1, 1),
                  nabla_conv_2d(ctx0, g.model.patch_embeddings_1, inp, patch_size, patch_size, 0, 0, 1, 1));
    const mtmd_image_f32 & img = g.img;
    // Keeps both patch counts even. With patch_size 14 the sides must be multiples of 28: 336
    // gives 24 patches, while 350 would give 25 and leave half a block.
    NABLA_ASSERT(img.nx() % (patch_size * 2) == 0);
    NABLA_ASSERT(img.ny() % (patch_size * 2) == 0);
    return cur;
}

nabla_tensor * mtmd_build_mm_clamped(nabla_context * ctx0, const mtmd_model & model, nabla_tensor * w,
                                     nabla_tensor * x) {
    // The limits are looked up by w's own name, so the model's weight tensor itself has to be
    // passed.
    const auto it = model.clamp_info.find(nabla_get_name(w));
    if (it == model.clamp_info.end()) {
        return nabla_mul_mat(ctx0, w, x);
    }
    const mtmd_clamp_info & c = it->second;
    x = nabla_clamp(ctx0, x, c.inp_min, c.inp_max);
    return nabla_clamp(ctx0, nabla_mul_mat(ctx0, w, x), c.out_min, c.out_max);
}

nabla_tensor * mtmd_new_i32_input(nabla_context * ctx0, const char * name, int64_t n) {
    nabla_tensor * t = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n);
    nabla_set_name(t, name);
    // Marks the tensor as one whose values are set from outside before the graph is computed.
    nabla_set_input(t);
    return t;
}

nabla_tensor * mtmd_table_slice(nabla_context * ctx0, nabla_tensor * t, int64_t k) {
    NABLA_ASSERT(k >= 0 && k < t->ne[2]);
    return nabla_view_2d(ctx0, t, t->ne[0], t->ne[1], t->nb[1], (size_t) k * t->nb[2]);
}

nabla_tensor * mtmd_list_at(nabla_context * ctx0, nabla_tensor * list, int64_t i) {
    // The byte offset holds only for a list whose elements lie next to each other.
    return nabla_view_1d(ctx0, list, 1, (size_t) i * nabla_element_size(list));
}

nabla_tensor * mtmd_build_conv_merger(const mtmd_graph & g, nabla_tensor * x, bool gelu_erf) {
    nabla_context * ctx0 = g.ctx0;
    const int m = g.hparams.n_merge;
    NABLA_ASSERT(m > 0);
    x = g.build_norm(x, g.model.mm_pre_norm_w, nullptr, NORM_TYPE_RMS, g.eps, -1);
    x = nabla_reshape_3d(ctx0, x, g.n_embd, g.n_patches_x, g.n_patches_y);
    // The convolution takes [width, height, channels], so the channels move from first to third
    // place.
    x = nabla_cont(ctx0, nabla_permute(ctx0, x, 2, 0, 1, 3));

    // The stride equals the merge size and nothing is padded: with n_merge 2, a grid of 24 by 16
    // patches becomes 12 columns by 8 rows.
    x = nabla_conv_2d(ctx0, g.model.mm_0_w, x, m, m, 0, 0, 1, 1);
    if (g.model.mm_0_b) {
        x = nabla_add(ctx0, x, nabla_reshape_3d(ctx0, g.model.mm_0_b, 1, 1, x->ne[2]));
    }
    x = gelu_erf ? nabla_gelu_erf(ctx0, x) : nabla_gelu(ctx0, x);
    x = nabla_conv_2d(ctx0, g.model.mm_1_w, x, 1, 1, 0, 0, 1, 1);
    const int64_t C = x->ne[2];
    if (g.model.mm_1_b) {
        x = nabla_add(ctx0, x, nabla_reshape_3d(ctx0, g.model.mm_1_b, 1, 1, C));
    }

    // a newline token after the last column of every merged row
    nabla_tensor * nl = nabla_reshape_4d(ctx0, g.model.image_newline, 1, 1, C, 1);
    // The new tensor serves only as the shape to repeat to: one extra column across all rows.
    nl = nabla_repeat(ctx0, nl, nabla_new_tensor_4d(ctx0, x->type, 1, x->ne[1], C, 1));
    x = nabla_concat(ctx0, nabla_reshape_4d(ctx0, x, x->ne[0], x->ne[1], C, 1), nl, 0);
    const int64_t n_out = x->ne[0] * x->ne[1];
    // Channels go first again and the tokens run along each row. The 12 by 8 case gives 13 * 8 =
    // 104 tokens, with newlines at 12, 25 and so on.
    return nabla_cont_2d(ctx0, nabla_permute(ctx0, x, 1, 2, 0, 3), C, n_out);
}

nabla_tensor * mtmd_named_tensor(const mtmd_model & model, const char * name) {
    const auto it = model.named_tensors.find(name);
    return it == model.named_tensors.end() ? nullptr : it->second;
}
