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

// ---- tokenising prompts with media ----

struct mtmd_context;
struct mtmd_input_chunks;

struct mtmd_input_text {
    const char * text;
    size_t length;
    bool add_special;
    bool parse_special;
};

struct mtmd_input_chunks * mtmd_input_chunks_init(void);
size_t mtmd_input_chunks_size(const struct mtmd_input_chunks * chunks);
const struct mtmd_input_chunk * mtmd_input_chunks_get(const struct mtmd_input_chunks * chunks, size_t idx);
void mtmd_input_chunks_free(struct mtmd_input_chunks * chunks);

// Splits the text at each media marker of the context, pairing markers with the bitmaps in order;
// 0 on success.
int32_t mtmd_tokenize(struct mtmd_context * ctx, struct mtmd_input_chunks * output, const struct mtmd_input_text * text,
                      const struct mtmd_bitmap ** bitmaps, size_t n_bitmaps);

#ifdef __cplusplus
}

#include <memory>

// Media decoding settings of the helper layer.
struct mtmd_helper_params;

// A bitmap decoded from file bytes, with a payload it may share (held while the bitmap is used).
struct mtmd_helper_bitmap {
    mtmd_bitmap * bitmap = nullptr;
    std::shared_ptr<void> payload;
};

// Null bitmap when the bytes cannot be decoded; with size_only the bitmap carries no data or id.
mtmd_helper_bitmap mtmd_helper_bitmap_init_from_buf(mtmd_context * ctx, const unsigned char * buf, size_t len,
                                                    bool size_only, const mtmd_helper_params * params);
#endif
