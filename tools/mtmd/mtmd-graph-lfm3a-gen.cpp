/*
 * Selects one of two generator stages by gen_process and expands that stage's tensor into the
 * graph. It also supplies what the stages' token mixing needs: attention without state for the
 * first, and a filled window record for the second.
 */
#include "mtmd-graph-lfm3a-gen.h"

#include "mtmd-subcontext.h"

nabla_tensor * stage1_mixer::operator()(nabla_tensor * x) const {
    return build_gen_attn(g, x, layer, g.hparams.n_head, g.hparams.n_head_kv, g.eps, g.hparams.rope_theta, il,
                          positions, nullptr, nullptr, nullptr, nullptr, nullptr);
}

nabla_tensor * lfm3a_gen_stage1_positions(nabla_context * ctx0, int64_t n_pos) {
    // The end of the range is excluded, so n_pos = 3 gives 0, 1, 2. Being computed in the graph,
    // the positions need no input filled before a run.
    nabla_tensor * pos = nabla_cast(ctx0, nabla_arange(ctx0, 0.0f, (float) n_pos, 1.0f), NABLA_TYPE_I32);
    nabla_set_name(pos, "stage1_positions");
    return pos;
}

mtmd_gen_window lfm3a_gen_stage2_window(const mtmd_hparams & hp, mtmd_stream_states & states, nabla_tensor * positions,
                                        nabla_tensor * kq_mask, int64_t n_past, int64_t n_tok) {
    mtmd_gen_window w;
    // The window keeps the address of the states, so they must outlive each mixer that holds a
    // copy of it.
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

// Placeholders until the stage graphs exist: a one-value node named for the stage.
nabla_tensor * mtmd_graph_lfm3a_gen::build_stage1() {
    nabla_tensor * t = nabla_arange(ctx0, 1.0f, 2.0f, 1.0f);
    nabla_set_name(t, "gen_stage_1");
    return t;
}

nabla_tensor * mtmd_graph_lfm3a_gen::build_stage2() {
    nabla_tensor * t = nabla_arange(ctx0, 2.0f, 3.0f, 1.0f);
    nabla_set_name(t, "gen_stage_2");
    return t;
}

nabla_cgraph * mtmd_graph_lfm3a_gen::build() {
    // Both stage methods are virtual, so a derived builder can replace either and keep this
    // selection.
    nabla_tensor * out = gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV ? build_stage2() : build_stage1();
    nabla_graph_expand(gf, out);
    return gf;
}
