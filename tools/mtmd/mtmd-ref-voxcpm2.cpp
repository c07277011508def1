#include "mtmd-ref-voxcpm2.h"

#include "mtmd-chunks.h"
#include "mtmd-context.h"
#include "mtmd-encode.h"
#include "mtmd-gen-state.h"
#include "mtmd-log.h"

#include <utility>

int32_t voxcpm2_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out) {
    const char * func = "voxcpm2_ref_encode";
    if (!ctx.ctx_gen) {
        MTMD_LOG_ERROR("%s: reference encoding needs the audio generation context\n", func);
        return 1;
    }
    // the reference latents: one patch of 4 frames of 64 values per token
    std::vector<float> latents((size_t) tokens.n_tokens * 256, 0.0f);
    if (!mtmd_audio_batch_encode(ctx, tokens.batch_f32, tokens.mel_source, tokens.mel_index, latents)) {
        return 1;
    }
    mtmd_image_f32_batch batch = mtmd_gen_placeholder_batch();
    std::vector<float> rows;
    mtmd_encode_params params;
    params.n_threads = ctx.n_threads;
    params.imgs = &batch;
    params.gen_process = MTMD_SUBCTX_GEN_PROCESS_LATENT_IN;
    params.feats = &latents;
    params.out_feats = &rows;
    // the chunk hands out n rows of the context's width: rows of another count would be read past
    const size_t want = (size_t) tokens.n_tokens * (size_t) mtmd_n_mmproj_embd(&ctx);
    if (!ctx.ctx_gen->encode(params) || rows.size() != want) {
        MTMD_LOG_ERROR("%s: encode failed (LocEnc)\n", func);
        return 1;
    }
    out = std::move(rows);
    return 0;
}
