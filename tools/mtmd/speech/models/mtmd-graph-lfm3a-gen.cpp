/*
 * Builds one of two graphs around the same class. The depth graph sums the embeddings of one
 * frame's codes and, unless only that sum is wanted, runs a small transformer with one position
 * per codebook to get logits. The codec graph looks up the codes of whole frames, repeats each
 * frame over several positions and runs a transformer that continues from saved states. Inputs are
 * created as named tensors which the caller fills before computing, and results are found by their
 * output names.
 */
#include "mtmd-graph-lfm3a-gen.h"

#include "models.h"
#include "encoders/blocks/mtmd-subcontext.h"

nabla_tensor * stage1_mixer::operator()(nabla_tensor * x) const {
    // Leaving out both past tensors and both output pointers satisfies the pairing that
    // build_gen_attn asserts.
    return build_gen_attn(g, x, layer, g.hparams.n_head, g.hparams.n_head_kv, g.eps, g.hparams.rope_theta, il,
                          positions, nullptr, nullptr, nullptr, nullptr, nullptr);
}

nabla_tensor * lfm3a_gen_stage1_positions(nabla_context * ctx0, int64_t n_pos) {
    nabla_tensor * pos = nabla_cast(ctx0, nabla_arange(ctx0, 0.0f, (float) n_pos, 1.0f), NABLA_TYPE_I32);
    nabla_set_name(pos, "stage1_positions");
    return pos;
}

// The window keeps a pointer to the states, so they must outlive it and every mixer that holds a
// copy.
mtmd_gen_window lfm3a_gen_stage2_window(const mtmd_hparams & hp, mtmd_stream_states & states, nabla_tensor * positions,
                                        nabla_tensor * kq_mask, int64_t n_past, int64_t n_tok) {
    mtmd_gen_window w;
    w.states = &states;
    w.n_head = hp.codec_tfm_n_head;
    w.n_head_kv = hp.codec_tfm_n_head_kv;
    w.eps = hp.codec_tfm_eps;
    w.rope_base = hp.codec_tfm_rope_theta;
    w.positions = positions;
    w.kq_mask = kq_mask;
    w.n_past = n_past;
    w.n_tok = n_tok;
    return w;
}

nabla_tensor * mtmd_graph_lfm3a_gen::build_stage1() {
    const int64_t W = model.code_embd->ne[0];
    const int64_t V = model.code_embd->ne[1];
    const int64_t n_cb = model.code_embd->ne[2];
    const int64_t n_back = model.code_out_embd->ne[0];

    // entry k is codebook k's code offset by k * V, so one gather serves every codebook
    nabla_tensor * codes = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_cb);
    nabla_set_name(codes, "inp_codes");
    nabla_set_input(codes);

    nabla_tensor * rows = nabla_get_rows(ctx0, model.code_out_embd, codes);   // [n_back, n_cb]
    // The row sum adds along the first dimension, so the codebooks are transposed there first; the
    // result is one vector of n_back values. Every entry counts, also one that the mask below
    // marks as unknown.
    nabla_tensor * embd = nabla_sum_rows(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, rows)));
    embd = nabla_reshape_2d(ctx0, embd, n_back, 1);
    nabla_set_name(embd, "gen_embd");
    nabla_set_output(embd);
    // In this case inp_raw and inp_mask are never created, so a caller can only fill inp_codes.
    if (embd_only) {
        return embd;
    }

    nabla_tensor * raw = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_back);
    nabla_set_name(raw, "inp_raw");
    nabla_set_input(raw);
    nabla_tensor * mask = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, n_cb);
    nabla_set_name(mask, "inp_mask");
    nabla_set_input(mask);

    nabla_tensor * c = nabla_add(ctx0, build_mm(model.code_proj_in_w, raw), model.code_proj_in_b);
    // One projection of the backbone's vector yields W values for each codebook, so every position
    // gets its own conditioning.
    c = nabla_reshape_2d(ctx0, c, W, n_cb);
    // The per-codebook tables are laid end to end, so the offset codes index them directly: with V
    // = 100, code 7 of codebook 2 is row 207. Rows are gathered before masking, so even an unknown
    // code needs a valid index.
    nabla_tensor * table = nabla_reshape_2d(ctx0, model.code_embd, W, V * n_cb);
    nabla_tensor * e = nabla_get_rows(ctx0, table, codes);   // [W, n_cb]
    // e * mask + mask_embd * (1 - mask), with the mask broadcast over the width
    nabla_tensor * x = nabla_mul(ctx0, nabla_sub(ctx0, e, model.code_mask_embd), mask);
    // A mask of 1 leaves e and a mask of 0 leaves the mask embedding; the conditioning is added in
    // both cases.
    x = nabla_add(ctx0, nabla_add(ctx0, x, model.code_mask_embd), c);
    nabla_set_name(x, "depth_inp");

    nabla_tensor * positions = lfm3a_gen_stage1_positions(ctx0, n_cb);
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        const mtmd_layer & l = model.layers[(size_t) il];
        x = build_gen_layer(*this, x, l, eps, il, stage1_mixer{*this, l, il, positions});
    }
    x = build_norm(x, model.code_output_norm, nullptr, NORM_TYPE_RMS, eps, -1);
    x = build_norm(x, model.code_head_norm, nullptr, NORM_TYPE_RMS, eps, -1);

    // the tied output projection: codebook k's table slice against position k's vector
    nabla_tensor * logits = build_mm(model.code_embd, nabla_reshape_3d(ctx0, x, W, 1, n_cb));   // [V, 1, n_cb]
    logits = nabla_reshape_2d(ctx0, logits, V, n_cb);
    nabla_set_name(logits, "out_feats");
    nabla_set_output(logits);
    // The returned embedding does not depend on the logits, so they have to be expanded here to be
    // part of the graph.
    nabla_graph_expand(gf, logits);
    return embd;
}

nabla_tensor * mtmd_graph_lfm3a_gen::build_stage2() {
    NABLA_ASSERT(n_frames > 0);
    const int64_t D = model.rvq_first_codebook->ne[0];
    const int64_t n_cb = model.code_embd->ne[2];
    const int64_t n_rep = hparams.gen_n_codebooks;   // lfm3a_gen's rules keep its positions per frame here
    // The context counts the current position too, so one less is remembered. A context of 30 with
    // 6 positions per frame and 4 frames gives 29 past and 24 new positions, and a mask over 53
    // keys.
    const int64_t n_past = (int64_t) hparams.codec_tfm_context - 1;
    const int64_t n_tok = n_rep * n_frames;
    NABLA_ASSERT(n_rep > 0 && n_past >= 1);

    // The slots must be declared before states.in and the mixers look them up.
    states.declare(ctx0, mtmd_state_layout_lfm3a_gen(hparams, model));

    nabla_tensor * codes = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_cb * n_frames);
    nabla_set_name(codes, "inp_codes");
    nabla_set_input(codes);
    // frame-major codes: each frame's n_cb table rows lie next to each other
    nabla_tensor * x = nabla_get_rows(ctx0, model.rvq_first_codebook, codes);
    x = nabla_reshape_2d(ctx0, x, n_cb * D, n_frames);
    x = nabla_add(ctx0, build_mm(model.rvq_first_out_proj_w, x), model.rvq_first_out_proj_b);
    x = nabla_add(ctx0, build_mm(model.codec_tfm_in_proj_w, x), model.codec_tfm_in_proj_b);
    const int64_t H = x->ne[0];
    // The extra middle dimension keeps the copies of a frame adjacent: frames A and B with n_rep =
    // 3 become A A A B B B, in time order.
    x = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, x, H, 1, n_frames), H, n_rep, n_frames, 1);
    x = nabla_reshape_2d(ctx0, x, H, n_tok);

    nabla_tensor * positions = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tok);
    nabla_set_name(positions, "positions");
    nabla_set_input(positions);
    nabla_tensor * kq_mask = build_inp_mask(n_past + n_tok, n_tok, 0);
    // both are filled for every call, also when no layer attends
    nabla_graph_expand(gf, positions);
    nabla_graph_expand(gf, kq_mask);
    // The stream position advances by positions, not by frames, to stay in step with n_tok.
    states.put("pos", nabla_scale_bias(ctx0, states.in("pos"), 1.0f, (float) n_tok));

    const mtmd_gen_window w = lfm3a_gen_stage2_window(hparams, states, positions, kq_mask, n_past, n_tok);
    for (int il = 0; il < (int) model.codec_tfm_layers.size(); ++il) {
        const mtmd_layer & l = model.codec_tfm_layers[(size_t) il];
        x = build_gen_layer(*this, x, l, w.eps, il, stage2_mixer{*this, l, il, w});
    }
    x = build_norm(x, model.codec_tfm_output_norm, nullptr, NORM_TYPE_RMS, w.eps, -1);
    x = nabla_add(ctx0, build_mm(model.codec_tfm_out_proj_w, x), model.codec_tfm_out_proj_b);
    nabla_set_name(x, "polar_out");
    nabla_set_output(x);
    // The new states are not inputs of the output tensor, so without this they would not be
    // computed.
    states.expand(gf);
    // A tensor has one name, so a view of the same data carries the second one.
    nabla_tensor * out = nabla_view_2d(ctx0, x, x->ne[0], x->ne[1], x->nb[1], 0);
    nabla_set_name(out, "out_feats");
    nabla_set_output(out);
    return out;
}

nabla_cgraph * mtmd_graph_lfm3a_gen::build() {
    // Whichever tensor comes back is expanded last, after the logits or states its stage has
    // already added.
    nabla_tensor * out = gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV ? build_stage2() : build_stage1();
    nabla_graph_expand(gf, out);
    return gf;
}
