/*
 * Imitates the multimodal library's chunks, bitmaps and tokeniser with plain heap objects.
 * Tokenising cuts the text at the context's marker and fills a chunk list, which owns its chunks
 * and frees them with itself. Copies, clones and frees are counted in process-wide state, so a
 * test can check ownership; the counts carry on until a caller writes them back. A media chunk can
 * also be saved to bytes and loaded again.
 */
#include "server-stand-ins.h"

#include <cstring>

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

// One position per token, and the id stays empty; a media chunk may have differing counts.
mtmd_input_chunk * stand_in_text_chunk(const std::vector<tarn_token> & ids) {
    auto * c = new mtmd_input_chunk;
    c->type = MTMD_INPUT_CHUNK_TYPE_TEXT;
    c->n_tokens = ids.size();
    c->n_pos = (tarn_pos) ids.size();
    c->text = ids;
    return c;
}

mtmd_bitmap * stand_in_bitmap(const std::string & id) { return new mtmd_bitmap{id}; }

int & stand_in_bitmap_frees() {
    static int n = 0;
    return n;
}

}   // namespace tarn_test

void mtmd_bitmap_free(mtmd_bitmap * bitmap) {
    if (bitmap != nullptr) {
        // A null is left out of the count, so the number matches the objects really deleted.
        tarn_test::stand_in_bitmap_frees()++;
    }
    delete bitmap;
}

enum mtmd_input_chunk_type mtmd_input_chunk_get_type(const mtmd_input_chunk * chunk) { return chunk->type; }

const tarn_token * mtmd_input_chunk_get_tokens_text(const mtmd_input_chunk * chunk, size_t * n_tokens_output) {
    *n_tokens_output = chunk->text.size();
    // The pointer reaches into the chunk and lasts as long as its text is unchanged; a chunk made
    // as media gives a count of 0.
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

mtmd_input_chunk * mtmd_input_chunk_clone(const mtmd_input_chunk * chunk) {
    // Counted before the forced failure, so clones holds attempts, including those that gave null
    // and leave nothing to free.
    tarn_test::stand_in_chunks().clones++;
    if (tarn_test::stand_in_chunks().fail_clone) {
        return nullptr;
    }
    return new mtmd_input_chunk(*chunk);
}

// Stand-in serial form: type byte, n_tokens (4 bytes), n_pos (4 bytes), id length (1 byte), id.
int32_t mtmd_input_chunk_save(const mtmd_input_chunk * chunk, uint8_t * buf, size_t buf_size, size_t * size_out) {
    // The id length has one byte, hence the limit of 255; the id "UNSAVABLE" lets a test force a
    // failed save.
    if (chunk == nullptr || chunk->id.size() > 255 || chunk->id == "UNSAVABLE") {
        return -1;
    }
    // The fixed part is 1 + 4 + 4 + 1 = 10 bytes, so the id "abc" needs 13. The size is reported
    // before the buffer is looked at: a call with a null buf asks for the size, and one with too
    // small a buffer still learns it.
    const size_t need = 10 + chunk->id.size();
    if (size_out != nullptr) {
        *size_out = need;
    }
    if (buf == nullptr) {
        return 0;
    }
    if (buf_size < need) {
        return -1;
    }
    buf[0] = (uint8_t) chunk->type;
    const uint32_t n = (uint32_t) chunk->n_tokens;
    const uint32_t p = (uint32_t) chunk->n_pos;
    // memcpy because buf + 1 need not be aligned for a 32-bit value; the bytes keep the host's
    // order, as the loader expects. Text ids are not written.
    memcpy(buf + 1, &n, 4);
    memcpy(buf + 5, &p, 4);
    buf[9] = (uint8_t) chunk->id.size();
    memcpy(buf + 10, chunk->id.data(), chunk->id.size());
    return 0;
}

mtmd_input_chunk * mtmd_input_chunk_load(const uint8_t * data, size_t length) {
    // The order matters: data[9] is read only once length is known to be at least 10. The length
    // must match exactly, so with an id length of 3, both 12 and 14 bytes are refused.
    if (data == nullptr || length < 10 || (data[0] != 1 && data[0] != 2) || length != 10u + data[9]) {
        return nullptr;
    }
    auto * c = new mtmd_input_chunk;
    c->type = (mtmd_input_chunk_type) data[0];
    uint32_t n = 0;
    uint32_t p = 0;
    memcpy(&n, data + 1, 4);
    memcpy(&p, data + 5, 4);
    c->n_tokens = n;
    c->n_pos = (tarn_pos) p;
    c->id.assign((const char *) data + 10, data[9]);
    return c;
}

void mtmd_input_chunk_free(mtmd_input_chunk * chunk) {
    if (chunk != nullptr) {
        tarn_test::stand_in_chunks().frees++;
    }
    delete chunk;
}

mtmd_input_chunks * mtmd_input_chunks_init(void) { return new mtmd_input_chunks; }

size_t mtmd_input_chunks_size(const mtmd_input_chunks * chunks) { return chunks->chunks.size(); }

const mtmd_input_chunk * mtmd_input_chunks_get(const mtmd_input_chunks * chunks, size_t idx) {
    // An index past the end throws std::out_of_range.
    return chunks->chunks.at(idx);
}

void mtmd_input_chunks_free(mtmd_input_chunks * chunks) {
    if (chunks == nullptr) {
        return;
    }
    for (auto * c : chunks->chunks) {
        // Goes through the counting free, so a list of three non-null chunks adds 3 to frees.
        mtmd_input_chunk_free(c);
    }
    delete chunks;
}

// Returns 0 on success, 1 for the forced failure and 2 when markers and bitmaps differ in number.
// With marker "<m>" and one bitmap, "a<m>b" gives text {97}, an image chunk and text {98}. With no
// bitmap it returns 2 with {97} already in output, so after a failure the caller still has chunks
// to free.
int32_t mtmd_tokenize(mtmd_context * ctx, mtmd_input_chunks * output, const mtmd_input_text * text,
                      const mtmd_bitmap ** bitmaps, size_t n_bitmaps) {
    const std::string t(text->text, text->length);
    if (t.find("FAIL") != std::string::npos) {
        return 1;
    }
    size_t start = 0;
    size_t used = 0;
    auto add_text = [&](const std::string & piece) {
        if (!piece.empty()) {
            output->chunks.push_back(
                tarn_test::stand_in_text_chunk(std::vector<tarn_token>(piece.begin(), piece.end())));
        }
    };
    for (;;) {
        // An empty marker means no markers: find would match it at start each time and use up the
        // bitmaps without moving on.
        const size_t at = ctx->marker.empty() ? std::string::npos : t.find(ctx->marker, start);
        if (at == std::string::npos) {
            add_text(t.substr(start));
            break;
        }
        add_text(t.substr(start, at - start));
        if (used >= n_bitmaps) {
            return 2;
        }
        // Bitmaps are taken in order and lend just their id; they stay the caller's to free.
        output->chunks.push_back(
            tarn_test::stand_in_media_chunk(MTMD_INPUT_CHUNK_TYPE_IMAGE, bitmaps[used++]->id, 4, 4));
        start = at + ctx->marker.size();
    }
    // Bitmaps left over are an error too, found after the whole text has been turned into chunks.
    return used == n_bitmaps ? 0 : 2;
}

// "BAD" bytes give no bitmap; any other bytes a bitmap whose id is the bytes themselves.
mtmd_helper_bitmap_result mtmd_helper_bitmap_init_from_buf(mtmd_context *, const unsigned char * buf, size_t len,
                                                           bool size_only, const mtmd_helper_params *) {
    const std::string bytes((const char *) buf, len);
    mtmd_helper_bitmap_result out;
    if (bytes == "BAD") {
        return out;
    }
    // With size_only the content is not kept in the id, but "BAD" bytes have been turned away by
    // then in either mode.
    out.bitmap = tarn_test::stand_in_bitmap(size_only ? std::string() : bytes);
    return out;
}

// The stand-in has no videos, so none ever stops at a bound.
const char * mtmd_helper_video_error(const mtmd_helper_video *) { return ""; }
