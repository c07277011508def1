/*
 * Maps the generation family reported for a projector to the factory of the pipeline that serves
 * it, passing both contexts through unchanged.
 */
#include "mtmd-helper-gen-pipeline.h"

// The choice rests only on the family in the projector's info; the text model is not looked at. A
// new family needs its own case here and a factory declared in the header.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_pipeline_create(tarn_context * lctx, mtmd_context * mctx) {
    switch (mtmd_gen_audio_services_current().get_info(mctx).family) {
        case MTMD_GEN_AUDIO_FAMILY_QWEN3TTS: return mtmd_gen_audio_qwen3tts_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_SOPRANO: return mtmd_gen_audio_soprano_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_LFM3A: return mtmd_gen_audio_lfm3a_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_CHATTERBOX: return mtmd_gen_audio_chatterbox_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_TINY_VOCA: return mtmd_gen_audio_tiny_voca_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_KOKORO: return mtmd_gen_audio_kokoro_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_ZONOS3: return mtmd_gen_audio_zonos3_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_VOXCPM2: return mtmd_gen_audio_voxcpm2_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_POCKETTTS: return mtmd_gen_audio_pockettts_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_DRAMA3: return mtmd_gen_audio_drama3_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_FISH_S2: return mtmd_gen_audio_fish_s2_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_MUSIC3: return mtmd_gen_audio_music3_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_YUE2: return mtmd_gen_audio_yue2_create(lctx, mctx);
        case MTMD_GEN_AUDIO_FAMILY_MOSHI: return mtmd_gen_audio_moshi_create(lctx, mctx);
        // Callers must be ready for null; mtmd_gen_audio_validate is declared to reject it as its
        // first check.
        default: return nullptr;
    }
}
