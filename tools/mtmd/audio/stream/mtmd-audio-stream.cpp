/*
 * Carries audio from a caller to embedding rows for the text model, independent of the kind of
 * stream. Samples are added to a buffer, a step lets the stream kind encode what is ready into
 * pending rows, and those are published through out, which the caller reads after the step. A
 * flush asks the next step to hold back less, and a final one closes the input. Buffer positions
 * are absolute sample indices: n_samples equals buf_pos plus the size of buf, which the padding
 * and dropping helpers preserve.
 */
#include "mtmd-audio-stream.h"

#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

mtmd_audio_stream_params mtmd_audio_stream_params_default(void) {
    mtmd_audio_stream_params p;
    // Without a prompt the kinds that support live mode stay in marker mode.
    p.step_ms = 320;
    p.prompt_tokens = nullptr;
    p.n_prompt_tokens = 0;
    return p;
}

// Returns null on failure, with the partly built stream released. On success the caller owns the
// pointer and hands it to mtmd_audio_stream_free.
mtmd_audio_stream * mtmd_audio_stream_init(mtmd_context * ctx, mtmd_audio_stream_params params) {
    const char * func = "mtmd_audio_stream_init";
    std::unique_ptr<mtmd_audio_stream> s;
    if (ctx != nullptr && ctx->ctx_a && ctx->model_a && ctx->text_model != nullptr) {
        s = mtmd_audio_stream_make(*ctx);
    }
    if (!s) {
        MTMD_LOG_ERROR("%s: the model does not support streaming audio input\n", func);
        return nullptr;
    }
    // Marker rows are as wide as the text model's embeddings and share out with the encoder's
    // rows, so both widths must be equal.
    if (s->n_embd != ctx->n_embd_text) {
        MTMD_LOG_ERROR("%s: mmproj embedding size %d does not match the text model (%d)\n", func, s->n_embd,
                       ctx->n_embd_text);
        return nullptr;
    }
    if (!s->init(params)) {
        return nullptr;
    }
    return s.release();
}

void mtmd_audio_stream_free(mtmd_audio_stream * stream) { delete stream; }

// Only stores the samples; encoding waits for a step. Returns 1 once the input is closed. No lock
// is taken, so it must not overlap a step or flush of the same stream.
int32_t mtmd_audio_stream_add_samples(mtmd_audio_stream * s, const float * samples, size_t n_samples) {
    if (s->final) {
        return 1;
    }
    if (n_samples > 0) {
        s->buf.insert(s->buf.end(), samples, samples + n_samples);
        s->n_samples += (int64_t) n_samples;
    }
    return 0;
}

int32_t mtmd_audio_stream_flush(mtmd_audio_stream * s, bool final) {
    if (s->final) {
        return 1;
    }
    // Steps and flushes of streams on one context run one at a time.
    std::lock_guard<std::mutex> lock(s->ctx->mutex);
    return s->flush(final);
}

int32_t mtmd_audio_stream_step(mtmd_audio_stream * s, int32_t token) {
    std::lock_guard<std::mutex> lock(s->ctx->mutex);
    return s->step(token);
}

// The next step may refill out, so the pointer holds only until then.
const float * mtmd_audio_stream_get_embd(const mtmd_audio_stream * s) { return s->out.data(); }

int64_t mtmd_audio_stream_get_n_consumed(const mtmd_audio_stream * s) { return s->n_consumed; }

int64_t mtmd_audio_stream_get_n_final(const mtmd_audio_stream * s) { return s->n_final; }

bool mtmd_audio_stream_is_new_segment(const mtmd_audio_stream * s) { return s->new_segment; }

bool mtmd_audio_stream_marker_rows(const mtmd_context & ctx, const std::string & text, std::vector<float> & dst) {
    const char * func = "mtmd_audio_stream_marker_rows";
    dst.clear();
    // A model without a marker is valid and simply gets no rows.
    if (text.empty()) {
        return true;
    }
    std::vector<tarn_token> ids(text.size() + 4);
    int32_t n = 0;
    try {
        n = tarn_tokenize(ctx.vocab, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), false, true);
    } catch (const std::exception &) {
        n = 0;
    }
    if (n < 1) {
        MTMD_LOG_ERROR("%s: cannot tokenize the audio marker %s\n", func, text.c_str());
        return false;
    }
    const uint64_t want = (uint64_t) n * (uint64_t) ctx.n_embd_text;
    dst.assign((size_t) want, 0.0f);
    // The count of copied values is the success test; a shorter copy leaves dst empty.
    if (tarn_model_copy_tok_embd_rows(ctx.text_model, ids.data(), (uint32_t) n, dst.data()) != want) {
        dst.clear();
        return false;
    }
    return true;
}

// Returns the id only if the text is exactly one token; several tokens, none or an exception give
// -1.
int32_t mtmd_audio_stream_single_token(const mtmd_context & ctx, const char * text, int32_t room) {
    std::vector<tarn_token> ids((size_t) room);
    int32_t n = 0;
    try {
        n = tarn_tokenize(ctx.vocab, text, (int32_t) strlen(text), ids.data(), room, false, true);
    } catch (const std::exception &) {
        n = 0;
    }
    return n == 1 ? ids[0] : -1;
}

bool mtmd_audio_stream_token_rows(const mtmd_context & ctx, const int32_t * ids, size_t n, float * dst) {
    if (n == 0) {
        return true;
    }
    const uint64_t want = (uint64_t) n * (uint64_t) ctx.n_embd_text;
    return tarn_model_copy_tok_embd_rows(ctx.text_model, ids, (uint32_t) n, dst) == want;
}

bool mtmd_audio_stream_init_markers(mtmd_audio_stream_marked & s) {
    return mtmd_audio_stream_marker_rows(*s.ctx, s.ctx->aud_beg, s.begin_rows) &&
           mtmd_audio_stream_marker_rows(*s.ctx, s.ctx->aud_end, s.end_rows);
}

// Begin rows go out with the first audio, end rows once the input is closed, so step must have
// encoded the remaining audio before. With 2 begin rows, 12 audio rows and 1 end row it returns 15
// and adds 12 to n_consumed. Returns -1 when closed and nothing is left.
int32_t mtmd_audio_stream_publish(mtmd_audio_stream_marked & s) {
    s.out.clear();
    const size_t w = (size_t) s.n_embd;
    const int64_t a = (int64_t) (s.pending.size() / w) - s.n_pending_used;
    if (a > 0 || s.final) {
        if (!s.begin_published) {
            s.begin_published = true;
            s.out.insert(s.out.end(), s.begin_rows.begin(), s.begin_rows.end());
        }
        s.out.insert(s.out.end(), s.pending.begin() + (ptrdiff_t) ((size_t) s.n_pending_used * w), s.pending.end());
        s.pending.clear();
        s.n_pending_used = 0;
        if (s.final && !s.end_published) {
            s.end_published = true;
            s.out.insert(s.out.end(), s.end_rows.begin(), s.end_rows.end());
        }
    }
    const int64_t r = (int64_t) (s.out.size() / w);
    if (r == 0) {
        return s.final ? -1 : 0;
    }
    s.n_out += r;
    s.n_consumed += std::max<int64_t>(a, 0);
    return (int32_t) r;
}

// pending grows only after success, so a failed call leaves no partial rows.
bool mtmd_audio_stream_encode(mtmd_audio_stream & s, mtmd_image_f32 entry, mtmd_subctx_enc_state * state,
                              const char * func) {
    std::vector<float> rows;
    if (!mtmd_audio_stream_encode_rows(s, std::move(entry), state, func, rows)) {
        return false;
    }
    s.pending.insert(s.pending.end(), rows.begin(), rows.end());
    return true;
}

bool mtmd_audio_stream_encode_rows(mtmd_audio_stream & s, mtmd_image_f32 entry, mtmd_subctx_enc_state * state,
                                   const char * func, std::vector<float> & rows) {
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.push_back(std::move(entry));
    bool ok = false;
    rows.clear();
    int32_t n_rows = 0;
    try {
        n_rows = mtmd_model_n_output_tokens(*s.subctx->model, batch.entries[0]);
        // An entry too short for a single row counts as a failure, because ok stays false.
        if (n_rows > 0) {
            rows.assign((size_t) n_rows * (size_t) s.n_embd, 0.0f);
            mtmd_encode_params p;
            p.n_threads = s.ctx->n_threads;
            p.imgs = &batch;
            p.out_embd = &rows;
            p.enc_state = state;
            ok = s.subctx->encode(p);
        }
    } catch (const std::exception &) {
        ok = false;
    }
    if (!ok) {
        MTMD_LOG_ERROR("%s: failed to encode audio\n", func);
        return false;
    }
    if (s.on_encoded) {
        s.on_encoded(batch.entries[0], rows.data(), n_rows);
    }
    return true;
}

// The zeros count as received samples and so shift the positions of later audio.
void mtmd_audio_stream_pad(mtmd_audio_stream & s, int64_t n) {
    if (n > 0) {
        s.buf.insert(s.buf.end(), (size_t) n, 0.0f);
        s.n_samples += n;
    }
}

void mtmd_audio_stream_drop_before(mtmd_audio_stream & s, int64_t to) {
    // `to` is absolute: with buf_pos 1000 and 500 samples, 1200 drops 200. A position already
    // passed drops nothing, one beyond the end empties buf.
    const int64_t n = std::min<int64_t>(to - s.buf_pos, (int64_t) s.buf.size());
    if (n > 0) {
        s.buf.erase(s.buf.begin(), s.buf.begin() + (ptrdiff_t) n);
        s.buf_pos += n;
    }
}

// Copies the first k frames, turning them from frame order into the band order of an encoder
// entry. mel itself is unchanged and must hold at least k frames.
mtmd_image_f32 mtmd_audio_stream_mel_entry(const mtmd_audio_stream & s, int64_t k) {
    mtmd_image_f32 e;
    e.size_x = (int32_t) k;
    e.size_y = s.n_mel;
    e.buf.resize((size_t) (k * s.n_mel));
    for (int64_t t = 0; t < k; ++t) {
        for (int64_t m = 0; m < s.n_mel; ++m) {
            e.buf[(size_t) (m * k + t)] = s.mel[(size_t) (t * s.n_mel + m)];
        }
    }
    return e;
}

// n_mel_done is left alone, as it counts computed frames, not waiting ones.
void mtmd_audio_stream_drop_frames(mtmd_audio_stream & s, int64_t k) {
    s.mel.erase(s.mel.begin(), s.mel.begin() + (ptrdiff_t) (k * s.n_mel));
}
