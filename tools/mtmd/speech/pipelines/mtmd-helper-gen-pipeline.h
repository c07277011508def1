// The speech-generation pipeline behind the helper object: one subclass per model family turns a
// text-model context and the generator of a projector into audio; the dispatcher picks the family
// from the projector's generation info.
#pragma once

#include "mtmd-gen-pipeline-base.h"

#include <memory>

// The pipeline of the projector's family; null for code 0, a code without a pipeline or an
// unknown code.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_pipeline_create(tarn_context * lctx, mtmd_context * mctx);

// The request checks of the helper's start, in order: 0 passes, else the start's result after the
// message was logged. A null pipeline fails the first check.
int32_t mtmd_gen_audio_validate(mtmd_gen_audio_pipeline * pipeline, const mtmd_helper_gen_audio_params * params);

// The soprano pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_soprano_create(tarn_context * lctx, mtmd_context * mctx);
// The tiny-voca pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_tiny_voca_create(tarn_context * lctx, mtmd_context * mctx);
// The qwen3tts pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_qwen3tts_create(tarn_context * lctx, mtmd_context * mctx);
// The kokoro pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_kokoro_create(tarn_context * lctx, mtmd_context * mctx);
// The lfm3a pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_lfm3a_create(tarn_context * lctx, mtmd_context * mctx);
// The chatterbox pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_chatterbox_create(tarn_context * lctx, mtmd_context * mctx);
// The zonos3 pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_zonos3_create(tarn_context * lctx, mtmd_context * mctx);
// The voxcpm2 pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_voxcpm2_create(tarn_context * lctx, mtmd_context * mctx);
// The pockettts pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_pockettts_create(tarn_context * lctx, mtmd_context * mctx);
// The drama3 pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_drama3_create(tarn_context * lctx, mtmd_context * mctx);
// The fish_s2 pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_fish_s2_create(tarn_context * lctx, mtmd_context * mctx);
// The minimax_music3 pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_music3_create(tarn_context * lctx, mtmd_context * mctx);
// The yue2 pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_yue2_create(tarn_context * lctx, mtmd_context * mctx);
// The moshi pipeline.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_moshi_create(tarn_context * lctx, mtmd_context * mctx);
