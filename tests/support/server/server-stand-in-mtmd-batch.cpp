/*
 * Plays the multimodal library's media encoder and decoder with predictable numbers. Chunks are
 * added to a batch, encoding stores rows for them under their pointers, and decoding passes rows
 * to a callback in views of up to n_batch tokens. The switches for failures and refusals and the
 * records of encodes and decodes sit in one projector shared by the whole process, so they outlast
 * a batch.
 */
#include "server-stand-ins.h"

#include <algorithm>
#include <map>

// Chunks are borrowed: freeing the batch leaves them alone, and they must live until the encode,
// which reads their size and id.
struct mtmd_batch {
    std::vector<const mtmd_input_chunk *> chunks;
    std::map<const mtmd_input_chunk *, std::vector<float>> embd;
};

namespace tarn_test {

stand_in_projector & stand_in_mtmd_projector() {
    static stand_in_projector p;
    return p;
}

}   // namespace tarn_test

using tarn_test::stand_in_mtmd_projector;

mtmd_batch * mtmd_batch_init(mtmd_context *) { return new mtmd_batch; }

void mtmd_batch_free(mtmd_batch * batch) { delete batch; }

int32_t mtmd_batch_add_chunk(mtmd_batch * batch, const mtmd_input_chunk * chunk) {
    // An empty batch takes even a listed id, so a refused chunk can still go first into a new
    // batch.
    const auto & refuse = stand_in_mtmd_projector().refuse_ids;
    if (!batch->chunks.empty() && std::find(refuse.begin(), refuse.end(), chunk->id) != refuse.end()) {
        return 1;
    }
    batch->chunks.push_back(chunk);
    return 0;
}

int32_t mtmd_batch_encode(mtmd_batch * batch) {
    auto & p = stand_in_mtmd_projector();
    if (p.fail_encode) {
        return 1;
    }
    std::vector<std::string> ids;
    for (const mtmd_input_chunk * c : batch->chunks) {
        // The first encode numbers its chunks from 1, the second from 17: token 3 of the first
        // encode's second chunk is a row of 2003s.
        const float base = 1000.0f * (float) (p.encoded.size() * 16 + ids.size() + 1);
        std::vector<float> rows(c->n_tokens * (size_t) p.n_embd);
        for (size_t i = 0; i < rows.size(); i++) {
            rows[i] = base + (float) (i / (size_t) p.n_embd);
        }
        batch->embd[c] = rows;
        ids.push_back(c->id);
    }
    p.encoded.push_back(ids);
    return 0;
}

const float * mtmd_batch_get_output_embd(mtmd_batch * batch, const mtmd_input_chunk * chunk) {
    const auto it = batch->embd.find(chunk);
    return it == batch->embd.end() ? nullptr : it->second.data();
}

bool mtmd_decode_use_mrope(mtmd_context *) { return stand_in_mtmd_projector().mrope; }

const mtmd_image_tokens * mtmd_input_chunk_get_tokens_image(const mtmd_input_chunk * chunk) {
    // The chunk's own address serves as the handle; mtmd_image_tokens_get_pos ignores it.
    return chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE ? reinterpret_cast<const mtmd_image_tokens *>(chunk) : nullptr;
}

mtmd_image_token_pos mtmd_image_tokens_get_pos(const mtmd_image_tokens *, tarn_pos base, int32_t i) {
    return {base + i, base + i + 1, base + i + 2, base + i + 3};
}

int32_t mtmd_helper_decode_media_chunk(mtmd_context *, tarn_context *, const mtmd_input_chunk * chunk,
                                       const float * embd, tarn_pos n_past, tarn_seq_id seq_id, int32_t n_batch,
                                       tarn_pos * new_n_past, mtmd_helper_post_decode_callback callback,
                                       void * user_data) {
    auto & p = stand_in_mtmd_projector();
    if (p.fail_decode) {
        return 1;
    }
    p.decoded.emplace_back(chunk->id, n_past);
    // 10 tokens with n_batch 4 give views of 4, 4 and 2; n_batch must be above 0, or off never
    // advances.
    for (size_t off = 0; off < chunk->n_tokens; off += (size_t) n_batch) {
        const size_t n = std::min(chunk->n_tokens - off, (size_t) n_batch);
        // component by component, as the library's view holds them
        std::vector<tarn_pos> pos(n * 4);
        for (size_t m = 0; m < 4; m++) {
            for (size_t i = 0; i < n; i++) {
                pos[m * n + i] = n_past + (tarn_pos) (off + i);
            }
        }
        const mtmd_helper_embd_view view = {(int32_t) n, embd + off * (size_t) p.n_embd, p.n_embd, pos.data(), 4,
                                            seq_id};
        // pos ends with this iteration, so the callback must copy what it keeps. A non-zero answer
        // leaves new_n_past unwritten, though the decode is already recorded.
        if (callback != nullptr && callback(&view, user_data) != 0) {
            return 2;
        }
    }
    *new_n_past = n_past + chunk->n_pos;
    return 0;
}
