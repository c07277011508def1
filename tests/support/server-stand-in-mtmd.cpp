/*
 * Builds chunks and bitmaps on the heap and answers the mtmd accessors from their plain fields.
 * Copies, clones and frees are tallied in static objects, so the counts carry over between tests
 * in one process unless they are reset.
 */
#include "server-stand-ins.h"

namespace tarn_test {

stand_in_chunk_calls & stand_in_chunks() {
    static stand_in_chunk_calls calls;
    return calls;
}

mtmd_input_chunk * stand_in_media_chunk(mtmd_input_chunk_type type, const std::string & id, size_t n_tokens,
                                        tarn_pos n_pos) {
    auto * c = new mtmd_input_chunk;
    c->type = type;
    c->id = id;
    c->n_tokens = n_tokens;
    c->n_pos = n_pos;
    return c;
}

// Each id counts as one token and one position, whereas a media chunk takes the two numbers
// separately.
mtmd_input_chunk * stand_in_text_chunk(const std::vector<tarn_token> & ids) {
    auto * c = new mtmd_input_chunk;
    c->type = MTMD_INPUT_CHUNK_TYPE_TEXT;
    c->n_tokens = ids.size();
    c->n_pos = (tarn_pos) ids.size();
    c->text = ids;
    return c;
}

mtmd_bitmap * stand_in_bitmap(const std::string & id) {
    return new mtmd_bitmap{id};
}

int & stand_in_bitmap_frees() {
    static int n = 0;
    return n;
}

}   // namespace tarn_test

// Null is accepted but not counted, so the tally matches the bitmaps really released.
void mtmd_bitmap_free(mtmd_bitmap * bitmap) {
    if (bitmap != nullptr) {
        tarn_test::stand_in_bitmap_frees()++;
    }
    delete bitmap;
}

enum mtmd_input_chunk_type mtmd_input_chunk_get_type(const mtmd_input_chunk * chunk) { return chunk->type; }

// The pointer leads into the chunk's own storage and must not outlive the chunk.
const tarn_token * mtmd_input_chunk_get_tokens_text(const mtmd_input_chunk * chunk, size_t * n_tokens_output) {
    *n_tokens_output = chunk->text.size();
    return chunk->text.data();
}

size_t mtmd_input_chunk_get_n_tokens(const mtmd_input_chunk * chunk) { return chunk->n_tokens; }

tarn_pos mtmd_input_chunk_get_n_pos(const mtmd_input_chunk * chunk) { return chunk->n_pos; }

const char * mtmd_input_chunk_get_id(const mtmd_input_chunk * chunk) {
    return chunk->type == MTMD_INPUT_CHUNK_TYPE_TEXT ? nullptr : chunk->id.c_str();
}

mtmd_input_chunk * mtmd_input_chunk_copy(const mtmd_input_chunk * chunk) {
    tarn_test::stand_in_chunks().copies++;
    return new mtmd_input_chunk(*chunk);
}

// The call is counted before the failure switch is tested, so a failed clone raises clones
// although there is nothing to free.
mtmd_input_chunk * mtmd_input_chunk_clone(const mtmd_input_chunk * chunk) {
    tarn_test::stand_in_chunks().clones++;
    if (tarn_test::stand_in_chunks().fail_clone) {
        return nullptr;
    }
    return new mtmd_input_chunk(*chunk);
}

void mtmd_input_chunk_free(mtmd_input_chunk * chunk) {
    if (chunk != nullptr) {
        tarn_test::stand_in_chunks().frees++;
    }
    delete chunk;
}
