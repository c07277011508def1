// Input chunks: the records behind mtmd.h's chunk handles, the token-count and position rules of
// image tokens, and the serial chunk form the server keeps in saved prompts.
#pragma once

#include "image/mtmd-image.h"
#include "mtmd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How the positions of an image's tokens are laid out in the text model.
enum mtmd_pos_type : uint32_t {
    MTMD_POS_TYPE_NORMAL = 0,    // one position per token
    MTMD_POS_TYPE_MROPE = 1,     // one temporal position, the grid in x and y
    MTMD_POS_TYPE_ROWS = 2,      // rows with a separator each, framed by two tokens
    MTMD_POS_TYPE_PLANE = 3,     // one position, grid coordinates without the base
    MTMD_POS_TYPE_GROUPED = 4,   // overview and slices in one chunk
    MTMD_POS_TYPE_COUNT = 5,
};

// Which separator embeddings follow an entry's grid (their lists: mtmd_suffix_ids).
enum mtmd_suffix_type : int32_t {
    MTMD_SUFFIX_NONE = 0,
    MTMD_SUFFIX_OVERVIEW_ONLY = 1,
    MTMD_SUFFIX_OVERVIEW = 2,
    MTMD_SUFFIX_SLICE = 3,
    MTMD_SUFFIX_ROW_END = 4,
    MTMD_SUFFIX_LAST = 5,
};

// Kept by audio preprocessors that compute mel features only when a chunk is encoded.
struct mtmd_audio_preproc_out;

// Reference data of a voice, shared read-only by the chunks that carry it.
struct mtmd_gen_ref;

// One soundtrack or voice, shared by all of its chunks.
struct mtmd_audio_track {
    mtmd_image_f32_batch batch_f32;
    std::shared_ptr<mtmd_audio_preproc_out> mel_source;
    int32_t n_tokens_total = 0;
    std::vector<float> embd_cache;
    std::shared_ptr<const mtmd_gen_ref> ref;
};

struct mtmd_image_tokens {
    uint32_t nx = 0;
    uint32_t ny = 0;
    uint32_t pos_type = MTMD_POS_TYPE_NORMAL;
    uint32_t image_index = 0;
    uint32_t n_merge_frames = 1;
    mtmd_image_f32_batch batch_f32;
    std::string id;

    // Embeddings the encoder produces (unsigned 32-bit arithmetic; the loader refuses geometry
    // that would wrap or divide by zero).
    uint32_t n_tokens() const;
};

struct mtmd_audio_tokens {
    uint32_t n_tokens = 0;
    mtmd_image_f32_batch batch_f32;
    std::string id;
    std::shared_ptr<mtmd_audio_preproc_out> mel_source;
    int32_t mel_index = 0;
    std::shared_ptr<mtmd_audio_track> audio_track;
    uint32_t track_offset = 0;
};

struct mtmd_input_chunk {
    int32_t type = MTMD_INPUT_CHUNK_TYPE_TEXT;
    std::vector<tarn_token> tokens_text;
    std::unique_ptr<mtmd_image_tokens> tokens_image;
    std::unique_ptr<mtmd_audio_tokens> tokens_audio;
};

struct mtmd_input_chunks {
    std::vector<mtmd_input_chunk> entries;
};

// The grid of entry k of a grouped image, scaled by its pixel size relative to the last entry.
void mtmd_image_tokens_entry_grid(const mtmd_image_tokens & img, size_t k, uint32_t & cols, uint32_t & rows);
mtmd_image_token_pos mtmd_image_tokens_get_pos_grouped(const mtmd_image_tokens & img, uint32_t base, uint32_t i);

// The serial form: 0 on success, -1 after logging.
int32_t mtmd_input_chunk_save_impl(const mtmd_input_chunk & chunk, std::vector<uint8_t> & out);
