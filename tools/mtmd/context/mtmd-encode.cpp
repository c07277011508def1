// Encoding media chunks: one chunk into the context's output rows, audio tracks encoded once and
// sliced, and media batches that put several equal images through one encoder call.
#include "mtmd-encode.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-projector-types.h"
#include "speech/mtmd-ref-chatterbox.h"
#include "speech/mtmd-ref-encoders.h"

#include "nabla.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

// Turns the pixels or mel spectrograms held by media chunks into rows of floats, one row per
// token. A single chunk goes through mtmd_encode_chunk, which takes the context's mutex and lets
// mtmd_encode_chunk_impl choose the vision or audio path into the context's output_embd. A batch
// only collects chunk pointers; encoding it merges their entries into a copy of the first chunk,
// sends that down the same path and keeps the rows in the batch's own output_embd. Chunks are
// added first, then encoded, then looked up by pointer. The *_impl functions take no lock
// themselves.
struct mtmd_batch {
    mtmd_context * ctx = nullptr;
    std::vector<const mtmd_input_chunk *> chunks;   // not owned
    std::vector<float> output_embd;
};

namespace {

// One entry without values is enough. A batch with no entries at all gives false, so callers that
// need data must test for that separately, as mtmd_encode_impl does.
bool any_entry_empty(const mtmd_image_f32_batch & batch) {
    for (const mtmd_image_f32 & e : batch.entries) {
        if (e.buf.empty()) {
            return true;
        }
    }
    return false;
}

bool chunk_is_placeholder(const mtmd_input_chunk & chunk) {
    if (chunk.tokens_image && mtmd_image_tokens_is_placeholder(*chunk.tokens_image)) {
        return true;
    }
    return chunk.tokens_audio && mtmd_audio_tokens_is_placeholder(*chunk.tokens_audio);
}

// Swapping with an empty temporary gives the memory back at once; clear() would keep the capacity
// for as long as the context lives.
void clear_ref_data(mtmd_gen_ref & ref) {
    std::vector<int32_t>().swap(ref.tokens);
    std::vector<float>().swap(ref.prompt_feat);
    std::vector<float>().swap(ref.xvec);
}

// The first chunk of a track to arrive pays for encoding the whole track into embd_cache; later
// chunks of the same track only copy out their slice of it.
int32_t encode_audio_track(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out) {
    mtmd_audio_track & track = *tokens.audio_track;
    if (track.n_tokens_total <= 0) {
        MTMD_LOG_ERROR("%s: audio track has no tokens\n", "mtmd_encode_chunk_impl");
        return 1;
    }
    // The cache being non-empty is the only sign that the track is encoded. The audio encoder is
    // needed just for filling it, so an already cached track is served without one.
    if (track.embd_cache.empty()) {
        if (!ctx.ctx_a) {
            MTMD_LOG_ERROR("%s: model does not support audio input\n", "mtmd_encode_chunk_impl");
            return 1;
        }
        // The buffer must have its full size beforehand, since mtmd_audio_batch_encode expects the
        // caller to size it.
        track.embd_cache.resize((size_t) track.n_tokens_total * (size_t) mtmd_n_mmproj_embd(&ctx));
        if (!mtmd_audio_batch_encode(ctx, track.batch_f32, track.mel_source, 0, track.embd_cache)) {
            // A failed encode has to empty the cache again: a non-empty one counts as finished,
            // and the next chunk of the track would be given rows that were never encoded.
            std::vector<float>().swap(track.embd_cache);
            return 1;
        }
    }
    // The row width follows from the cache itself. With 250 tokens and 256000 cached floats w is
    // 1024, and a slice at offset 100 with 50 tokens copies floats 102400 up to, but not
    // including, 153600.
    const size_t w = track.embd_cache.size() / (size_t) track.n_tokens_total;
    // a chunk that claims rows past the track's end is refused rather than read out of bounds
    if ((uint64_t) tokens.track_offset + tokens.n_tokens > (uint64_t) track.n_tokens_total) {
        MTMD_LOG_ERROR("%s: audio track slice %u + %u exceeds its %d tokens\n", "mtmd_encode_chunk_impl",
                       tokens.track_offset, tokens.n_tokens, track.n_tokens_total);
        return 1;
    }
    const auto first = track.embd_cache.begin() + (std::ptrdiff_t)((size_t) tokens.track_offset * w);
    out.assign(first, first + (std::ptrdiff_t)((size_t) tokens.n_tokens * w));
    // mtmd_encode_chunk_impl empties ref_data before each chunk, so every slice of a track with a
    // reference puts it back. It is copied, not moved, because the track's other slices need it
    // too.
    if (track.ref) {
        ctx.ref_data.tokens = track.ref->tokens;
        ctx.ref_data.prompt_feat = track.ref->prompt_feat;
        ctx.ref_data.xvec = track.ref->xvec;
    }
    return 0;
}

int32_t encode_audio(mtmd_context & ctx, const mtmd_input_chunk & chunk, std::vector<float> & out) {
    const char * func = "mtmd_encode_chunk_impl";
    if (!chunk.tokens_audio) {
        MTMD_LOG_ERROR("%s: audio tokens are null\n", func);
        return 1;
    }
    const mtmd_audio_tokens & tokens = *chunk.tokens_audio;
    if (mtmd_audio_tokens_is_placeholder(tokens)) {
        MTMD_LOG_ERROR("%s: audio tokens batch is placeholder\n", func);
        return 1;
    }
    // A filled track cache lifts the need for an audio encoder in the check that follows.
    const bool track_ready = tokens.audio_track && !tokens.audio_track->embd_cache.empty();
    if (!ctx.ctx_a && !track_ready) {
        MTMD_LOG_ERROR("%s: model does not support audio input\n", func);
        return 1;
    }
    // Track chunks leave here whether cached or not. Below this point ctx_a is known to be set,
    // because the check above lets a missing encoder pass only for a track that is ready.
    if (tokens.audio_track) {
        return encode_audio_track(ctx, tokens, out);
    }
    // These projector types have their own reference encoding, whose status is returned unchanged;
    // the remaining types share the general path after the switch.
    switch (ctx.model_a->proj_type) {
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC: return cbx_ref_encode(ctx, tokens, out);
        case PROJECTOR_TYPE_VOXCPM2_SPKENC: return voxcpm2_ref_encode(ctx, tokens, out);
        case PROJECTOR_TYPE_FISH_S2_SPKENC: return mtmd_fish_s2_ref_encode(ctx, tokens, out);
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC:
            // Only a batch of exactly two entries takes the reference routine; any other count
            // breaks out to the general path.
            if (tokens.batch_f32.entries.size() == 2) {
                return mtmd_qwen3tts_ref_encode(ctx, tokens, out);
            }
            break;
        default: break;
    }
    out.resize((size_t) tokens.n_tokens * (size_t) mtmd_n_mmproj_embd(&ctx));
    return mtmd_audio_batch_encode(ctx, tokens.batch_f32, tokens.mel_source, tokens.mel_index, out) ? 0 : 1;
}

// The rows of all the batch's chunks, back to back; 0 on success.
int32_t batch_encode_impl(mtmd_batch & batch) {
    const char * func = "mtmd_batch_encode_impl";
    if (batch.chunks.empty()) {
        MTMD_LOG_ERROR("%s: batch is empty\n", func);
        return 1;
    }
    // Summed from the chunks as they were added, to be held against the merged chunk's own count
    // further down.
    size_t n_expected = 0;
    for (const mtmd_input_chunk * c : batch.chunks) {
        if (chunk_is_placeholder(*c)) {
            MTMD_LOG_ERROR("%s: chunk is placeholder\n", func);
            return 1;
        }
        n_expected += mtmd_input_chunk_get_n_tokens(c);
    }
    // Merging works on an owned copy, so the caller's first chunk keeps its entries. The copy also
    // supplies the type and layout for the whole batch, and it is released on every return.
    std::unique_ptr<mtmd_input_chunk> merged(mtmd_input_chunk_copy(batch.chunks[0]));
    if (merged->tokens_image) {
        // Entries are appended in the order the chunks were added. mtmd_batch_get_output_embd
        // relies on that order to find each chunk's rows.
        for (size_t k = 1; k < batch.chunks.size(); k++) {
            const mtmd_input_chunk * c = batch.chunks[k];
            // mtmd_batch_add_chunk admits a further chunk only if it and the first both have image
            // tokens, so a mismatch here is a broken invariant and fatal.
            if (!c->tokens_image) {
                NABLA_ABORT("chunk->tokens_image");
            }
            const auto & e = c->tokens_image->batch_f32.entries;
            merged->tokens_image->batch_f32.entries.insert(merged->tokens_image->batch_f32.entries.end(), e.begin(),
                                                           e.end());
        }
    } else if (merged->tokens_audio) {
        for (size_t k = 1; k < batch.chunks.size(); k++) {
            const mtmd_input_chunk * c = batch.chunks[k];
            if (!c->tokens_audio) {
                NABLA_ABORT("chunk->tokens_audio");
            }
            const auto & e = c->tokens_audio->batch_f32.entries;
            merged->tokens_audio->batch_f32.entries.insert(merged->tokens_audio->batch_f32.entries.end(), e.begin(),
                                                           e.end());
        }
    } else {
        MTMD_LOG_ERROR("%s: unsupported chunk type\n", func);
        return 1;
    }
    // Three image chunks of 256 tokens make n_expected 768, and the merged chunk must report 768
    // as well; if it still reported 256 the batch would be refused below.
    const size_t n_tokens = mtmd_input_chunk_get_n_tokens(merged.get());
    MTMD_LOG_DEBUG("%s: encoding batch with %zu entries and total %zu tokens\n", func, batch.chunks.size(), n_tokens);
    // the lookup hands out each chunk's own token count of rows: a layout whose count does not
    // grow with its entries would leave later chunks past the end of the output
    if (n_tokens != n_expected) {
        MTMD_LOG_ERROR("%s: merged chunk has %zu tokens, its chunks %zu\n", func, n_tokens, n_expected);
        return 1;
    }
    // The context's mutex is already held by mtmd_batch_encode, so the unlocked variant is called;
    // mtmd_encode_chunk would try to take the same mutex a second time.
    return mtmd_encode_chunk_impl(*batch.ctx, *merged, batch.output_embd);
}

}   // namespace

bool mtmd_image_tokens_is_placeholder(const mtmd_image_tokens & tokens) { return any_entry_empty(tokens.batch_f32); }

// The sources are tested in order of precedence: the chunk's own mel source, then its track, then
// its own entries. A mel source counts as data even while its spectrograms are still pending, as
// they are computed when the chunk is encoded.
bool mtmd_audio_tokens_is_placeholder(const mtmd_audio_tokens & tokens) {
    if (tokens.mel_source) {
        return false;
    }
    if (tokens.audio_track) {
        const mtmd_audio_track & track = *tokens.audio_track;
        if (track.mel_source) {
            return false;
        }
        // A track without entries is still usable when its rows are cached. With entries present
        // the cache is not consulted and the entries alone decide.
        if (track.batch_f32.entries.empty()) {
            return track.embd_cache.empty();
        }
        return any_entry_empty(track.batch_f32);
    }
    return any_entry_empty(tokens.batch_f32);
}

bool mtmd_audio_batch_prepare(mtmd_context & ctx, const mtmd_image_f32_batch & batch,
                              const std::shared_ptr<mtmd_audio_preproc_out> & source, int32_t idx,
                              mtmd_image_f32_batch & out) {
    // Working on a copy keeps the caller's batch unchanged. Without a source this copy is already
    // the result, even when it has no entries.
    out = batch;
    if (!source) {
        return true;
    }
    if (!ctx.audio_preproc || !mtmd_audio_materialize(*ctx.audio_preproc, *source)) {
        MTMD_LOG_ERROR("%s: unable to compute the mel\n", "mtmd_audio_batch_prepare");
        return false;
    }
    // The range check has to follow the materialize step, which may be what fills the source's
    // entries.
    if (idx < 0 || (size_t) idx >= source->entries.size()) {
        NABLA_ABORT("idx < source->entries.size()");
    }
    // Only the first slot is replaced, or created in an empty batch; further entries of the batch
    // stay as they were.
    if (out.entries.empty()) {
        out.entries.push_back(source->entries[(size_t) idx]);
    } else {
        out.entries[0] = source->entries[(size_t) idx];
    }
    return true;
}

bool mtmd_audio_batch_encode(mtmd_context & ctx, const mtmd_image_f32_batch & batch,
                             const std::shared_ptr<mtmd_audio_preproc_out> & source, int32_t idx,
                             std::vector<float> & out) {
    mtmd_image_f32_batch prepared;
    if (!mtmd_audio_batch_prepare(ctx, batch, source, idx, prepared)) {
        return false;
    }
    // Without a source, an empty batch passes the prepare step successfully, so it has to be
    // caught before the encoder sees it.
    if (prepared.entries.empty()) {
        MTMD_LOG_ERROR("%s: audio batch is empty\n", "mtmd_audio_batch_encode");
        return false;
    }
    // ctx_a is dereferenced without a test; encode_audio and encode_audio_track make sure it is
    // set before they call.
    return ctx.ctx_a->encode_simple(ctx.n_threads, prepared, out);
}

int32_t mtmd_encode_impl(mtmd_context & ctx, const mtmd_image_tokens & tokens, std::vector<float> & out) {
    const char * func = "mtmd_encode_impl";
    if (!ctx.ctx_v) {
        MTMD_LOG_ERROR("%s: this API does not support non-vision input, please use mtmd_encode_chunk instead\n", func);
        return 1;
    }
    const size_t n_embd = (size_t) mtmd_model_n_mmproj_embd(*ctx.model_v);
    out.resize((size_t) tokens.n_tokens() * n_embd);
    if (mtmd_image_tokens_is_placeholder(tokens)) {
        MTMD_LOG_ERROR("%s: image tokens batch is placeholder\n", func);
        return 1;
    }
    // The placeholder test is false for a batch with no entries, hence this separate check.
    if (tokens.batch_f32.entries.empty()) {
        MTMD_LOG_ERROR("%s: image tokens batch is empty\n", func);
        return 1;
    }
    // Every layout except the grouped one sends all its entries through a single encoder call,
    // which is what makes a merged media batch one call. The encoder is given a copy because
    // tokens is const.
    if (tokens.pos_type != MTMD_POS_TYPE_GROUPED) {
        mtmd_image_f32_batch batch = tokens.batch_f32;
        return ctx.ctx_v->encode_simple(ctx.n_threads, batch, out) ? 0 : 1;
    }
    // Grouped entries may differ in size, so each gets its own encoder call and a buffer of its
    // own token count. Two entries of 64 and 256 tokens at width 1024 are copied to offsets 0 and
    // 65536, and offset ends at 327680, which is 320 rows.
    size_t offset = 0;
    for (const mtmd_image_f32 & e : tokens.batch_f32.entries) {
        mtmd_image_f32_batch one;
        one.entries.push_back(e);
        std::vector<float> embd((size_t) mtmd_model_n_output_tokens(*ctx.model_v, e) * n_embd, 0.0f);
        if (!ctx.ctx_v->encode_simple(ctx.n_threads, one, embd)) {
            return 1;
        }
        // Checked before the copy, which would otherwise write past the end of out.
        if (offset + embd.size() > out.size()) {
            NABLA_ABORT("offset + embd.size() <= out_embd.size()");
        }
        std::copy(embd.begin(), embd.end(), out.begin() + (std::ptrdiff_t) offset);
        offset += embd.size();
    }
    // The entries' token counts must add up to tokens.n_tokens(); a smaller sum would leave the
    // last rows of out without encoder output.
    if (offset != out.size()) {
        NABLA_ABORT("offset == out_embd.size()");
    }
    return 0;
}

int32_t mtmd_encode_chunk_impl(mtmd_context & ctx, const mtmd_input_chunk & chunk, std::vector<float> & out) {
    const char * func = "mtmd_encode_chunk_impl";
    // Cleared before anything can return, so that reference data from an earlier chunk is never
    // taken for this one's, even if this chunk fails or is text.
    clear_ref_data(ctx.ref_data);
    switch (chunk.type) {
        // Text counts as success, and out keeps whatever it held before.
        case MTMD_INPUT_CHUNK_TYPE_TEXT: MTMD_LOG_WARN("mtmd_encode_chunk has no effect for text chunks\n"); return 0;
        case MTMD_INPUT_CHUNK_TYPE_IMAGE:
            if (!ctx.ctx_v) {
                MTMD_LOG_ERROR("%s: model does not support vision input\n", func);
                return 1;
            }
            if (!chunk.tokens_image) {
                MTMD_LOG_ERROR("%s: image tokens are null\n", func);
                return 1;
            }
            if (mtmd_image_tokens_is_placeholder(*chunk.tokens_image)) {
                MTMD_LOG_ERROR("%s: image tokens batch is placeholder\n", func);
                return 1;
            }
            return mtmd_encode_impl(ctx, *chunk.tokens_image, out);
        case MTMD_INPUT_CHUNK_TYPE_AUDIO: return encode_audio(ctx, chunk, out);
        default: MTMD_LOG_ERROR("%s: unknown chunk type %d\n", func, chunk.type); return 1;
    }
}

int32_t mtmd_encode_chunk(mtmd_context * ctx, const mtmd_input_chunk * chunk) {
    try {
        // The lock covers the encode and the write to output_embd, which the next call on this
        // context overwrites. Exceptions end here as status 1, among them the one
        // mtmd_n_mmproj_embd throws without a model.
        std::lock_guard<std::mutex> lock(ctx->mutex);
        return mtmd_encode_chunk_impl(*ctx, *chunk, ctx->output_embd);
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: error: %s\n", "mtmd_encode_chunk", e.what());
        return 1;
    }
}

// With both models loaded the vision model's width is used, for audio rows too.
int32_t mtmd_n_mmproj_embd(mtmd_context * ctx) {
    if (ctx->model_v) {
        return mtmd_model_n_mmproj_embd(*ctx->model_v);
    }
    if (ctx->model_a) {
        return mtmd_model_n_mmproj_embd(*ctx->model_a);
    }
    throw std::runtime_error("no mmproj model loaded");
}

// The caller owns the batch and releases it with mtmd_batch_free. The context is only borrowed and
// must outlive it.
mtmd_batch * mtmd_batch_init(mtmd_context * ctx) {
    auto * b = new mtmd_batch;
    b->ctx = ctx;
    return b;
}

void mtmd_batch_free(mtmd_batch * batch) { delete batch; }

// Returns 0 when the chunk was added, 1 when this kind of chunk cannot be encoded here, 2 when the
// encoder or the token limit allows no further chunk, and 3 when the chunk does not match those
// already held. The batch is unchanged unless the result is 0.
int32_t mtmd_batch_add_chunk(mtmd_batch * batch, const mtmd_input_chunk * chunk) {
    const char * func = "mtmd_batch_add_chunk";
    mtmd_context & ctx = *batch->ctx;
    mtmd_subctx * enc = nullptr;
    switch (chunk->type) {
        case MTMD_INPUT_CHUNK_TYPE_TEXT: MTMD_LOG_ERROR("%s: text chunk is not supported in batch\n", func); return 1;
        case MTMD_INPUT_CHUNK_TYPE_IMAGE: enc = ctx.ctx_v.get(); break;
        case MTMD_INPUT_CHUNK_TYPE_AUDIO: enc = ctx.ctx_a.get(); break;
        default: NABLA_ABORT("unknown chunk type");
    }
    if (enc == nullptr) {
        MTMD_LOG_ERROR("%s: model does not support input chunk type %d\n", func, chunk->type);
        return 1;
    }
    // The first chunk skips the token limit, so one that is larger than batch_max_tokens can still
    // be encoded alone.
    if (batch->chunks.empty()) {
        batch->chunks.push_back(chunk);
        return 0;
    }
    if (!enc->batch_unlimited) {
        return 2;
    }
    // The sum is 64 bits wide, and a negative limit acts as 0. With a limit of 1024 and 768 tokens
    // held, a chunk of 256 still fits; after it, another 256 would make 1280 and gives 2.
    uint64_t n_tokens = mtmd_input_chunk_get_n_tokens(chunk);
    for (const mtmd_input_chunk * c : batch->chunks) {
        n_tokens += mtmd_input_chunk_get_n_tokens(c);
    }
    if (n_tokens > (uint64_t) std::max(ctx.batch_max_tokens, 0)) {
        return 2;
    }
    // Comparing with the first chunk is enough, since each later one had to match it on entry.
    const mtmd_input_chunk & first = *batch->chunks[0];
    if (chunk->type != first.type || !chunk->tokens_image || !first.tokens_image) {
        return 3;
    }
    const mtmd_image_tokens & a = *first.tokens_image;
    const mtmd_image_tokens & b = *chunk->tokens_image;
    // Grouped layouts are turned away even when equal, as mtmd_encode_impl runs their entries one
    // at a time.
    if (a.nx != b.nx || a.ny != b.ny || a.pos_type != b.pos_type || a.pos_type == MTMD_POS_TYPE_GROUPED) {
        return 3;
    }
    // Only the pointer is kept. The chunk must stay alive, at the same address, until its rows
    // have been looked up, because that address is the lookup key.
    batch->chunks.push_back(chunk);
    return 0;
}

int32_t mtmd_batch_encode(mtmd_batch * batch) {
    try {
        std::lock_guard<std::mutex> lock(batch->ctx->mutex);
        return batch_encode_impl(*batch);
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: error: %s\n", "mtmd_batch_encode", e.what());
        return 1;
    }
}

const float * mtmd_batch_get_output_embd(mtmd_batch * batch, const mtmd_input_chunk * chunk) {
    if (batch->output_embd.empty()) {
        MTMD_LOG_ERROR("%s: batch has not been encoded yet\n", "mtmd_batch_get_output_embd");
        return nullptr;
    }
    const size_t n_embd = (size_t) mtmd_n_mmproj_embd(batch->ctx);
    size_t offset = 0;
    // A chunk's rows start after those of all chunks added before it: with 256 tokens per chunk
    // and width 1024 the third starts at float 524288. Chunks are matched by address, not content,
    // and the result points into output_embd, so it is valid only until the batch is encoded again
    // or freed.
    for (const mtmd_input_chunk * c : batch->chunks) {
        if (offset >= batch->output_embd.size()) {
            NABLA_ABORT("offset_prev < batch->output_embd.size()");
        }
        const size_t next = offset + mtmd_input_chunk_get_n_tokens(c) * n_embd;
        if (next > batch->output_embd.size()) {
            NABLA_ABORT("offset <= batch->output_embd.size()");
        }
        if (c == chunk) {
            return batch->output_embd.data() + offset;
        }
        offset = next;
    }
    // Reached when the chunk is not part of this batch.
    return nullptr;
}
