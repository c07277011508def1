// fish_s2, qwen3tts and voxcpm2 reference-voice encoding: the codes of a clip, kept as the
// context's reference data, and the rows the backbone reads for it.
#include "mtmd-ref-encoders.h"

#include "context/mtmd-chunks.h"
#include "context/mtmd-encode.h"
#include "mtmd-gen-state.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla.h"

#include <utility>

int32_t mtmd_fish_s2_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out) {
    const char * func = "mtmd_fish_s2_ref_encode";
    mtmd_image_f32_batch batch;
    if (!mtmd_audio_batch_prepare(ctx, tokens.batch_f32, tokens.mel_source, tokens.mel_index, batch)) {
        return 1;
    }
    const size_t n = tokens.n_tokens;
    out.assign(n * (size_t) mtmd_n_mmproj_embd(&ctx), 0.0f);
    std::vector<int32_t> codes;
    mtmd_encode_params params;
    params.n_threads = ctx.n_threads;
    params.imgs = &batch;
    params.out_embd = &out;
    params.out_codes = &codes;
    if (!ctx.ctx_a->encode(params)) {
        return 1;
    }
    const nabla_tensor * code_embd = ctx.ctx_a->model->code_embd;
    const size_t k = code_embd != nullptr ? (size_t) code_embd->ne[2] : 0;
    if (k == 0 || codes.size() != n * k) {
        MTMD_LOG_ERROR("%s: %zu reference codes for %u frames\n", func, codes.size(), tokens.n_tokens);
        return 1;
    }
    ctx.ref_data.tokens = std::move(codes);
    return 0;
}

int32_t mtmd_qwen3tts_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out) {
    const char * func = "mtmd_qwen3tts_ref_encode";
    const std::vector<mtmd_image_f32> & entries = tokens.batch_f32.entries;
    NABLA_ASSERT(entries.size() == 2);
    const size_t w = (size_t) mtmd_n_mmproj_embd(&ctx);

    mtmd_image_f32_batch speaker;
    speaker.is_audio = true;
    speaker.entries = {entries[0]};
    std::vector<float> row(w, 0.0f);
    if (!mtmd_audio_batch_encode(ctx, speaker, tokens.mel_source, tokens.mel_index, row)) {
        return 1;
    }

    // the clip's codes come from the generator's own encoder, which the speaker context lacks
    mtmd_image_f32_batch clip;
    clip.is_audio = true;
    clip.entries = {entries[1]};
    std::vector<int32_t> codes;
    std::vector<float> rows;
    mtmd_encode_params params;
    params.n_threads = ctx.n_threads;
    params.imgs = &clip;
    params.gen_process = MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE;
    params.out_codes = &codes;
    params.out_code_embd = &rows;
    if (!ctx.ctx_gen || !ctx.ctx_gen->encode(params)) {
        MTMD_LOG_ERROR("%s: encode failed (reference codes)\n", func);
        return 1;
    }
    // a chunk of no tokens has no room even for the speaker row
    const uint32_t n_ref = tokens.n_tokens > 0 ? tokens.n_tokens - 1 : 0;
    if (tokens.n_tokens == 0 || rows.size() != w * n_ref) {
        MTMD_LOG_ERROR("%s: %zu reference rows, expected %u\n", func, rows.size() / (w > 0 ? w : 1), n_ref);
        return 1;
    }
    out = std::move(row);
    out.insert(out.end(), rows.begin(), rows.end());
    ctx.ref_data.tokens = std::move(codes);
    return 0;
}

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
