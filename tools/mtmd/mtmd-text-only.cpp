// The multimodal entries the server calls, text only, for as long as the multimodal library does
// not build. No projector can be made here, so the server never holds a multimodal context: media
// requests are refused before they reach these entries. Text chunks are complete (queries, copies,
// serialisation); every media operation fails.
#include "mtmd-helper-gen.h"
#include "mtmd.h"

#include <cstdint>
#include <cstring>
#include <vector>

struct mtmd_input_chunk {
    enum mtmd_input_chunk_type type = MTMD_INPUT_CHUNK_TYPE_TEXT;
    std::vector<tarn_token> tokens;
};

struct mtmd_input_chunks {
    std::vector<mtmd_input_chunk *> chunks;
};

struct mtmd_bitmap {};
struct mtmd_batch {};

enum mtmd_input_chunk_type mtmd_input_chunk_get_type(const mtmd_input_chunk * chunk) { return chunk->type; }

const tarn_token * mtmd_input_chunk_get_tokens_text(const mtmd_input_chunk * chunk, size_t * n_tokens_output) {
    if (chunk->type != MTMD_INPUT_CHUNK_TYPE_TEXT) {
        *n_tokens_output = 0;
        return nullptr;
    }
    *n_tokens_output = chunk->tokens.size();
    return chunk->tokens.data();
}

size_t mtmd_input_chunk_get_n_tokens(const mtmd_input_chunk * chunk) { return chunk->tokens.size(); }

tarn_pos mtmd_input_chunk_get_n_pos(const mtmd_input_chunk * chunk) { return (tarn_pos) chunk->tokens.size(); }

const char * mtmd_input_chunk_get_id(const mtmd_input_chunk *) { return nullptr; }

mtmd_input_chunk * mtmd_input_chunk_copy(const mtmd_input_chunk * chunk) {
    return chunk == nullptr ? nullptr : new mtmd_input_chunk(*chunk);
}

mtmd_input_chunk * mtmd_input_chunk_clone(const mtmd_input_chunk * chunk) { return mtmd_input_chunk_copy(chunk); }

void mtmd_input_chunk_free(mtmd_input_chunk * chunk) { delete chunk; }

// Serial form of a text chunk: the type (u32, 0), the token count (u32), the ids.
int32_t mtmd_input_chunk_save(const mtmd_input_chunk * chunk, uint8_t * buf, size_t buf_size, size_t * size_out) {
    if (chunk == nullptr || chunk->type != MTMD_INPUT_CHUNK_TYPE_TEXT || chunk->tokens.size() > UINT32_MAX) {
        return -1;
    }
    const size_t need = 8 + chunk->tokens.size() * sizeof(tarn_token);
    if (size_out != nullptr) {
        *size_out = need;
    }
    if (buf == nullptr) {
        return 0;
    }
    if (buf_size < need) {
        return -1;
    }
    const uint32_t type = 0;
    const uint32_t n = (uint32_t) chunk->tokens.size();
    std::memcpy(buf, &type, 4);
    std::memcpy(buf + 4, &n, 4);
    if (n > 0) {
        std::memcpy(buf + 8, chunk->tokens.data(), n * sizeof(tarn_token));
    }
    return 0;
}

mtmd_input_chunk * mtmd_input_chunk_load(const uint8_t * data, size_t length) {
    if (data == nullptr || length < 8) {
        return nullptr;
    }
    uint32_t type = 0;
    uint32_t n = 0;
    std::memcpy(&type, data, 4);
    std::memcpy(&n, data + 4, 4);
    if (type != 0 || (length - 8) / sizeof(tarn_token) != n || (length - 8) % sizeof(tarn_token) != 0) {
        return nullptr;
    }
    auto * c = new mtmd_input_chunk;
    c->tokens.resize(n);
    if (n > 0) {
        std::memcpy(c->tokens.data(), data + 8, n * sizeof(tarn_token));
    }
    return c;
}

void mtmd_bitmap_free(mtmd_bitmap * bitmap) { delete bitmap; }

mtmd_input_chunks * mtmd_input_chunks_init(void) { return new mtmd_input_chunks; }

size_t mtmd_input_chunks_size(const mtmd_input_chunks * chunks) { return chunks->chunks.size(); }

const mtmd_input_chunk * mtmd_input_chunks_get(const mtmd_input_chunks * chunks, size_t idx) {
    return idx < chunks->chunks.size() ? chunks->chunks[idx] : nullptr;
}

void mtmd_input_chunks_free(mtmd_input_chunks * chunks) {
    if (chunks == nullptr) {
        return;
    }
    for (mtmd_input_chunk * c : chunks->chunks) {
        delete c;
    }
    delete chunks;
}

// Tokenising needs a multimodal context, which cannot exist here.
int32_t mtmd_tokenize(mtmd_context *, mtmd_input_chunks *, const mtmd_input_text *, const mtmd_bitmap **, size_t) {
    return 1;
}

mtmd_batch * mtmd_batch_init(mtmd_context *) { return nullptr; }

void mtmd_batch_free(mtmd_batch * batch) { delete batch; }

int32_t mtmd_batch_add_chunk(mtmd_batch *, const mtmd_input_chunk *) { return 1; }

int32_t mtmd_batch_encode(mtmd_batch *) { return 1; }

const float * mtmd_batch_get_output_embd(mtmd_batch *, const mtmd_input_chunk *) { return nullptr; }

bool mtmd_decode_use_mrope(mtmd_context *) { return false; }

const mtmd_image_tokens * mtmd_input_chunk_get_tokens_image(const mtmd_input_chunk *) { return nullptr; }

mtmd_image_token_pos mtmd_image_tokens_get_pos(const mtmd_image_tokens *, tarn_pos base, int32_t i) {
    return {{base + i, base + i, base + i, base + i}};
}

int32_t mtmd_helper_decode_media_chunk(tarn_context *, mtmd_context *, const mtmd_input_chunk *, const float *,
                                       tarn_pos, tarn_seq_id, int32_t, tarn_pos *, mtmd_helper_decode_callback,
                                       void *) {
    return 1;
}

// No media can be decoded: every buffer gives a null bitmap.
mtmd_helper_bitmap mtmd_helper_bitmap_init_from_buf(mtmd_context *, const unsigned char *, size_t, bool,
                                                    const mtmd_helper_params *) {
    return mtmd_helper_bitmap();
}
