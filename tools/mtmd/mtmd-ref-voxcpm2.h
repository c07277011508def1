// voxcpm2's reference encoding: the speaker clip through the AudioVAE encoder of the audio
// projector into latent patches, and the patches through the generator's local encoder into one
// backbone row per patch. It keeps no reference data: the voice lives in the prompt rows alone.
#pragma once

#include <cstdint>
#include <vector>

struct mtmd_audio_tokens;
struct mtmd_context;

// A voxcpm2 reference chunk into its n_tokens rows of the context's output width in out. 0 on
// success; 1 after an error line tagged "voxcpm2_ref_encode" (or the audio encoder's own failure).
int32_t voxcpm2_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out);
