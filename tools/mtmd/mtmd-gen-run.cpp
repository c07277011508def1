/*
 * Runs one generator graph by assembling an encode request and passing it to the generation
 * sub-context, which the context must already hold. The request stores only addresses of the
 * batch, the features and the output, so these have to stay alive until encode returns.
 */
#include "mtmd-gen-run.h"

mtmd_image_f32_batch mtmd_gen_placeholder_batch() {
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.emplace_back();
    mtmd_image_f32 & e = batch.entries.back();
    e.size_x = 1;
    e.size_y = 1;
    e.buf.assign(1, 0.0f);
    return batch;
}

bool mtmd_gen_run_feats(mtmd_context & ctx, mtmd_subctx_gen_state * gen_state, int32_t gen_process,
                        const std::vector<float> & feats, std::vector<float> & out) {
    mtmd_image_f32_batch batch = mtmd_gen_placeholder_batch();
    mtmd_encode_params ep;
    ep.n_threads = ctx.n_threads;
    ep.imgs = &batch;
    ep.gen_process = gen_process;
    ep.feats = &feats;
    if (gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV) {
        ep.out_audio = &out;
        ep.gen_state = gen_state;
    } else {
        ep.out_feats = &out;
    }
    return ctx.ctx_gen->encode(ep);
}
