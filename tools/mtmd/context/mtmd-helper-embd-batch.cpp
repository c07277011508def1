// Decoding a media chunk's embedding rows into the text model: positions per token (one component,
// or four for M-RoPE), sub-batches of n_batch, non-causal attention where the encoder asks for it.
#include "mtmd-helper-embd-batch.h"
#include "mtmd-chunks.h"
#include "base/mtmd-helper-log.h"

#include "nabla.h"

#include <algorithm>
#include <array>

namespace {

// Feeds rows of embeddings to the text model, range by range. mtmd_helper_decode_media_chunk wraps
// the caller's rows in a mtmd_helper_embd_batch, fills in the positions for the chunk's kind, then
// for each sub-batch builds a view, processes it and offers the same range to the callback.
// mtmd_helper_decode_embd_rows does the same for plain consecutive rows in a single call. The rows
// are borrowed throughout, and the batch reuses one text-model batch and one position buffer, so a
// view holds only until the next range is requested.
void check_range(const mtmd_helper_embd_batch & b, int32_t offset, int32_t n) {
    if (!(offset >= 0 && n > 0 && (int64_t) offset + n <= b.n_tokens)) {
        NABLA_ABORT("offset >= 0 && n > 0 && offset + n <= n_tokens");
    }
}

// Puts causal attention back on every return once it was switched off.
struct causal_guard {
    // Null means there is nothing to restore; it is set only once causal attention has been
    // switched off.
    tarn_context * lctx = nullptr;
    ~causal_guard() {
        if (lctx != nullptr) {
            tarn_set_causal_attn(lctx, true);
        }
    }
};

}   // namespace

mtmd_helper_embd_batch::mtmd_helper_embd_batch(const float * embd_, int32_t n_tokens_, int32_t n_pos_per_embd_,
                                               int32_t n_mmproj_embd_) :
    n_pos_per_embd(n_pos_per_embd_),
    n_mmproj_embd(n_mmproj_embd_), n_tokens(n_tokens_), embd(embd_) {
    // Zero or negative sizes are fatal here, so a caller that wants to report an empty chunk must
    // test for it before constructing the batch.
    if (!(n_tokens > 0 && n_pos_per_embd > 0 && n_mmproj_embd > 0)) {
        NABLA_ABORT("n_tokens > 0 && n_pos_per_embd > 0 && n_mmproj_embd > 0");
    }
    // Positions start at 0 and no token asks for output until a caller sets its flag.
    pos.assign((size_t) n_tokens * (size_t) n_pos_per_embd, 0);
    output.assign((size_t) n_tokens, 0);
}

mtmd_helper_embd_batch::~mtmd_helper_embd_batch() { tarn_batch_ext_free(batch); }

void mtmd_helper_embd_batch_set_text_pos(mtmd_helper_embd_batch & b, tarn_pos first, tarn_seq_id seq_id) {
    if (b.n_pos_per_embd != 4) {
        NABLA_ABORT("n_pos_per_embd == 4");
    }
    b.seq_id = seq_id;
    for (int32_t i = 0; i < b.n_tokens; i++) {
        for (int32_t k = 0; k < 4; k++) {
            // Three tokens starting at 10 fill pos with 10 11 12 four times over, one run per
            // component.
            b.pos[(size_t) k * (size_t) b.n_tokens + (size_t) i] = first + i;
        }
    }
}

tarn_batch_ext * mtmd_helper_embd_batch_get_view(mtmd_helper_embd_batch & b, tarn_context * lctx, int32_t offset,
                                                 int32_t n) {
    check_range(b, offset, n);
    // Created on first use and kept for later ranges. It has to be cleared each time, or the
    // tokens of the previous range would be processed again.
    if (b.batch == nullptr) {
        b.batch = tarn_batch_ext_init(lctx);
        if (b.batch == nullptr) {
            NABLA_ABORT("batch");
        }
    }
    tarn_batch_ext_clear(b.batch);
    for (int32_t i = offset; i < offset + n; i++) {
        const tarn_batch_ext_embd row = {b.embd + (size_t) i * (size_t) b.n_mmproj_embd, 1, (uint64_t) b.n_mmproj_embd};
        const int32_t idx = tarn_batch_ext_add_embd(b.batch, b.seq_id, row);
        if (idx < 0) {
            NABLA_ABORT("idx >= 0");
        }
        // Components the batch does not use stay 0, so a one-component batch can go through the
        // same four-value call. The stride is the full n_tokens, not the size of the range: with
        // 100 tokens, component 2 of token 7 is at 207.
        std::array<tarn_pos, 4> p = {0, 0, 0, 0};
        for (int32_t k = 0; k < std::min(b.n_pos_per_embd, 4); k++) {
            p[(size_t) k] = b.pos[(size_t) k * (size_t) b.n_tokens + (size_t) i];
        }
        tarn_batch_ext_set_pos_multi(b.batch, idx, p.data());
        if (b.output[(size_t) i] != 0) {
            tarn_batch_ext_set_output(b.batch, idx, true);
        }
    }
    return b.batch;
}

int32_t mtmd_helper_decode_embd_rows(tarn_context * lctx, const float * rows, int32_t n, int32_t width, tarn_pos first,
                                     tarn_seq_id seq_id, bool outputs) {
    const int32_t rope = tarn_model_rope_type(tarn_get_model(lctx));
    const bool mrope = rope == 8 || rope == 40;
    mtmd_helper_embd_batch b(rows, n, mrope ? 4 : 1, width);
    if (mrope) {
        mtmd_helper_embd_batch_set_text_pos(b, first, seq_id);
    } else {
        b.seq_id = seq_id;
        for (int32_t i = 0; i < n; i++) {
            b.pos[(size_t) i] = first + i;
        }
    }
    std::fill(b.output.begin(), b.output.end(), outputs ? 1 : 0);
    // All n rows go into one text-model batch, with no split by n_batch and no change to causal
    // attention.
    return tarn_process(lctx, 1, mtmd_helper_embd_batch_get_view(b, lctx, 0, n));
}

void mtmd_helper_embd_batch_copy_range(mtmd_helper_embd_batch & b, mtmd_helper_embd_view & view, int32_t offset,
                                       int32_t n) {
    check_range(b, offset, n);
    // The range is packed anew, as the callback expects a stride of n instead of n_tokens. With
    // 100 tokens, offset 64 and n 36, component 1 is read from pos[164] on and lands at
    // pos_view[36].
    b.pos_view.clear();
    b.pos_view.reserve((size_t) n * (size_t) b.n_pos_per_embd);
    for (int32_t k = 0; k < b.n_pos_per_embd; k++) {
        const auto first = b.pos.begin() + (std::ptrdiff_t)((size_t) k * (size_t) b.n_tokens + (size_t) offset);
        b.pos_view.insert(b.pos_view.end(), first, first + n);
    }
    view.n_tokens = n;
    view.embd = b.embd + (size_t) offset * (size_t) b.n_mmproj_embd;
    view.n_mmproj_embd = b.n_mmproj_embd;
    // Points into b.pos_view, which the next call overwrites, so a callback that wants to keep the
    // positions has to copy them.
    view.pos = b.pos_view.data();
    view.n_pos_per_embd = b.n_pos_per_embd;
    view.seq_id = b.seq_id;
}

int32_t mtmd_helper_decode_media_chunk(mtmd_context * ctx, tarn_context * lctx, const mtmd_input_chunk * chunk,
                                       const float * embd, tarn_pos n_past, tarn_seq_id seq_id, int32_t n_batch,
                                       tarn_pos * new_n_past, mtmd_helper_post_decode_callback callback,
                                       void * user_data) {
    if (!(n_batch > 0)) {
        NABLA_ABORT("n_batch > 0");
    }
    const mtmd_input_chunk_type type = mtmd_input_chunk_get_type(chunk);
    const char * name = type == MTMD_INPUT_CHUNK_TYPE_IMAGE ? "image" : "audio";
    if (type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        MTMD_HELPER_LOG_ERROR("failed to decode chunk: input chunk not of image/audio type\n");
        return -1;
    }
    // a chunk without rows is refused here, before the batch's own fatal check
    if (embd == nullptr) {
        MTMD_HELPER_LOG_ERROR("failed to decode chunk: no embeddings\n");
        return -1;
    }
    // The row width comes from the text model's input size, so embd must hold n_tokens rows of
    // exactly that width.
    const int32_t n_mmproj_embd = (int32_t) tarn_model_n_embd_inp(tarn_get_model(lctx));
    const bool use_mrope = mtmd_decode_use_mrope(ctx);
    const int32_t n_tokens = (int32_t) mtmd_input_chunk_get_n_tokens(chunk);
    const int32_t n_pos_per_embd = use_mrope ? 4 : 1;
    mtmd_helper_embd_batch b(embd, n_tokens, n_pos_per_embd, n_mmproj_embd);
    // Rounded up: 1000 tokens with n_batch 512 give 1511 / 512 = 2 sub-batches, of 512 and 488
    // tokens.
    const int32_t n_img_batches = (n_tokens + n_batch - 1) / n_batch;
    b.seq_id = seq_id;
    if (!use_mrope) {
        for (int32_t i = 0; i < n_tokens; i++) {
            b.pos[(size_t) i] = n_past + i;
        }
    } else if (type == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
        mtmd_helper_embd_batch_set_text_pos(b, n_past, seq_id);
    } else if (type == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
        const mtmd_image_tokens * img = mtmd_input_chunk_get_tokens_image(chunk);
        if (img == nullptr) {
            MTMD_HELPER_LOG_ERROR("failed to decode chunk: image tokens are null\n");
            return -1;
        }
        std::vector<mtmd_image_token_pos> rel_pos;
        const int32_t n_img = (int32_t) mtmd_image_tokens_get_n_tokens(img);
        rel_pos.reserve((size_t) std::max(n_img, 0));
        for (int32_t i = 0; i < n_img; i++) {
            rel_pos.push_back(mtmd_image_tokens_get_pos(img, n_past, i));
        }
        // The loop below reads rel_pos for every row of the chunk, so a differing count would run
        // past its end.
        if (!(!rel_pos.empty() && (int32_t) rel_pos.size() == n_tokens)) {
            NABLA_ABORT("!rel_pos.empty() && (int32_t)rel_pos.size() == n_tokens");
        }
        const size_t n = (size_t) n_tokens;
        for (size_t i = 0; i < n; i++) {
            // The component order is fixed as t, y, x, z, each in its own run of n values.
            b.pos[i] = rel_pos[i].t;
            b.pos[n + i] = rel_pos[i].y;
            b.pos[2 * n + i] = rel_pos[i].x;
            b.pos[3 * n + i] = rel_pos[i].z;
        }
    } else {
        NABLA_ABORT("invalid chunk type for M-RoPE");
    }

    // Declared before the switch so that every return below, including a failed decode or
    // callback, puts causal attention back.
    causal_guard guard;
    if (mtmd_decode_use_non_causal(ctx, chunk)) {
        tarn_set_causal_attn(lctx, false);
        guard.lctx = lctx;
    }
    for (int32_t s = 1; s <= n_img_batches; s++) {
        const int32_t offset = (s - 1) * n_batch;
        const int32_t n = std::min(n_batch, n_tokens - offset);
        mtmd_helper_log(NABLA_LOG_LEVEL_INFO, "decoding %s batch %d/%d, n_tokens_batch = %d\n", name, s, n_img_batches,
                        n);
        const int64_t t0 = nabla_time_ms();
        tarn_batch_ext * tb = mtmd_helper_embd_batch_get_view(b, lctx, offset, n);
        const int32_t ret = tarn_process(lctx, 1, tb);
        // Stops at the first failure. Earlier sub-batches have been processed by then and are not
        // undone here, and new_n_past is left unwritten.
        if (ret != 0) {
            MTMD_HELPER_LOG_ERROR("failed to decode %s\n", name);
            return ret;
        }
        // The callback runs after its range was decoded and before the next one starts; a non-zero
        // result ends the chunk and becomes the return value.
        if (callback != nullptr) {
            mtmd_helper_embd_view view{};
            mtmd_helper_embd_batch_copy_range(b, view, offset, n);
            const int32_t cb = callback(&view, user_data);
            if (cb != 0) {
                MTMD_HELPER_LOG_ERROR("post-decode callback failed\n");
                return cb;
            }
        }
        mtmd_helper_log(NABLA_LOG_LEVEL_INFO, "%s decoded (batch %d/%d) in %lld ms\n", name, s, n_img_batches,
                        (long long) (nabla_time_ms() - t0));
    }
    *new_n_past = n_past + mtmd_input_chunk_get_n_pos(chunk);
    // The new position advances by the chunk's own position count, which need not equal its number
    // of tokens.
    return 0;
}
