/*
 * Picks the sub-context a generation step computes on, builds the one-entry audio batches that
 * encode takes, and runs requests through both. The two runners share one path: make the
 * placeholder batch, point the request at it and at the caller's vectors, then encode on the
 * sub-context that mtmd_gen_subctx picks. A request holds pointers only, so the batch and the
 * vectors must outlive the encode call.
 */
#include "mtmd-gen-state.h"

#include "context/mtmd-context.h"

mtmd_subctx & mtmd_gen_subctx(mtmd_context * ctx, mtmd_gen_state * state) {
    return state != nullptr && state->run_on != nullptr ? *state->run_on : *ctx->ctx_gen;
}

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

mtmd_image_f32_batch mtmd_image_f32_batch_from_rows(int32_t width, const float * rows_data, int32_t n_rows) {
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.emplace_back();
    mtmd_image_f32 & e = batch.entries.back();
    e.size_x = width;
    e.size_y = n_rows;
    // rows_data must hold width * n_rows floats; widening before the multiplication keeps a large
    // product out of 32-bit overflow.
    e.buf.assign(rows_data, rows_data + (size_t) width * (size_t) n_rows);
    return batch;
}

// Overwrites imgs, n_threads, feats and gen_state; the outputs and sampling values the caller set
// reach encode unchanged.
bool mtmd_gen_run_placeholder(mtmd_context * ctx, mtmd_gen_state * state, mtmd_encode_params & params,
                              const std::vector<float> & feats) {
    mtmd_image_f32_batch batch = mtmd_gen_placeholder_batch();
    params.imgs = &batch;
    params.n_threads = ctx->n_threads;
    params.feats = &feats;
    params.gen_state = state->sub.get();
    const bool ok = mtmd_gen_subctx(ctx, state).encode(params);
    params.imgs = nullptr;   // the batch dies here
    return ok;
}

bool mtmd_gen_run_feats(mtmd_context * ctx, mtmd_gen_state * state, int32_t gen_process,
                        const std::vector<float> & feats, std::vector<float> & out) {
    mtmd_image_f32_batch batch = mtmd_gen_placeholder_batch();
    mtmd_encode_params ep;
    ep.n_threads = ctx->n_threads;
    ep.imgs = &batch;
    ep.gen_process = gen_process;
    ep.feats = &feats;
    if (gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV) {
        ep.out_audio = &out;
        ep.gen_state = state->sub.get();
    } else {
        ep.out_feats = &out;
    }
    return mtmd_gen_subctx(ctx, state).encode(ep);
}
