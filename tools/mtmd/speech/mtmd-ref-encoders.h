#pragma once
// Reference-voice encoders of the speech generators whose speaker side is an audio encoder of
// codes or latents: a voice clip becomes the chunk's conditioning rows and, for cloning, the clip's
// codes in the context's reference data (voxcpm2 keeps none: its voice lives in the rows alone).
#include "context/mtmd-context.h"

#include <cstdint>
#include <vector>

struct mtmd_audio_tokens;

// fish_s2 (and drama3): the audio encoder's rows of the clip, and its codes, K per frame.
// 0 on success, 1 on failure.
int32_t mtmd_fish_s2_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out);
// qwen3tts with a speaker entry and a reference-code entry: the speaker row, then one row per
// reference frame from the generator's reference-code encoder, whose codes become the reference.
// 0 on success, 1 on failure.
int32_t mtmd_qwen3tts_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out);
// voxcpm2: the clip through the AudioVAE encoder into latent patches, then the generator's local
// encoder into one backbone row per patch; no reference data. 0 on success, 1 on failure.
int32_t voxcpm2_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out);
