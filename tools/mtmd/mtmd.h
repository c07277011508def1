// Multimodal library: media input chunks as the server's prompt tokens hold them.
// Only the chunk queries the server reads so far are declared here.
#pragma once

#include "tarn.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kind of a piece of a tokenised multimodal prompt.
enum mtmd_input_chunk_type {
    MTMD_INPUT_CHUNK_TYPE_TEXT = 0,
    MTMD_INPUT_CHUNK_TYPE_IMAGE = 1,
    MTMD_INPUT_CHUNK_TYPE_AUDIO = 2,
};

struct mtmd_input_chunk;

enum mtmd_input_chunk_type mtmd_input_chunk_get_type(const struct mtmd_input_chunk * chunk);
// Token ids of a text chunk and their count.
const tarn_token * mtmd_input_chunk_get_tokens_text(const struct mtmd_input_chunk * chunk, size_t * n_tokens_output);
// Number of token entries (placeholders for media).
size_t mtmd_input_chunk_get_n_tokens(const struct mtmd_input_chunk * chunk);
// Positions the chunk takes in the text model (may differ from the entry count for images).
tarn_pos mtmd_input_chunk_get_n_pos(const struct mtmd_input_chunk * chunk);
// Media id of an image or audio chunk (from the bitmap it was made from); null for text.
const char * mtmd_input_chunk_get_id(const struct mtmd_input_chunk * chunk);

// Independent deep copy.
struct mtmd_input_chunk * mtmd_input_chunk_copy(const struct mtmd_input_chunk * chunk);
// Copy made by serialising the chunk and loading it back; null on failure.
struct mtmd_input_chunk * mtmd_input_chunk_clone(const struct mtmd_input_chunk * chunk);
void mtmd_input_chunk_free(struct mtmd_input_chunk * chunk);

// Decoded media (an image, audio or a built-in voice); null is accepted by the free function.
struct mtmd_bitmap;
void mtmd_bitmap_free(struct mtmd_bitmap * bitmap);

#ifdef __cplusplus
}
#endif
