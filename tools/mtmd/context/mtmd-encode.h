// Encoding media chunks into embedding rows: the placeholder tests, the audio and image encode
// steps shared by single chunks and media batches.
#pragma once

#include "mtmd-chunks.h"
#include "mtmd-context.h"

#include <memory>
#include <vector>

// Chunks loaded from their serial form carry no pixels or mel values and cannot be encoded.
bool mtmd_image_tokens_is_placeholder(const mtmd_image_tokens & tokens);
bool mtmd_audio_tokens_is_placeholder(const mtmd_audio_tokens & tokens);

// The batch to encode: a copy of batch whose first entry is entry idx of the source's mel
// spectrograms (computed now when still pending); false when they cannot be computed.
bool mtmd_audio_batch_prepare(mtmd_context & ctx, const mtmd_image_f32_batch & batch,
                              const std::shared_ptr<mtmd_audio_preproc_out> & source, int32_t idx,
                              mtmd_image_f32_batch & out);
// The prepared batch through the audio encoder into out (sized by the caller).
bool mtmd_audio_batch_encode(mtmd_context & ctx, const mtmd_image_f32_batch & batch,
                             const std::shared_ptr<mtmd_audio_preproc_out> & source, int32_t idx,
                             std::vector<float> & out);
// Image tokens through the vision encoder; 0 on success, 1 on failure.
int32_t mtmd_encode_impl(mtmd_context & ctx, const mtmd_image_tokens & tokens, std::vector<float> & out);
// One chunk into out, without the context's lock; 0 on success, 1 on failure.
int32_t mtmd_encode_chunk_impl(mtmd_context & ctx, const mtmd_input_chunk & chunk, std::vector<float> & out);
