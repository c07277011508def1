// The stream kinds of the preprocessed audio: gemma4a (log-mel in 30-second windows, the encoder
// state zeroed per window), higgs_audio (preprocessor mel chunk by chunk, no state), vibevoice_asr
// (the loudness-normalised waveform), all published between the audio markers, and lfm3a
// (preprocessor mel, frame-exact), between the markers or, with a prompt, in live blocks.
#include "audio/mtmd-audio-levels.h"
#include "mtmd-audio-stream.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "loader/mtmd-projector-types.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace {

// Fills the %s of the messages logged while a stream is set up. refuse_prompt passes it as the
// only argument, so a message given there must hold exactly one %s.
const char * k_init = "init";

// The larger of f and `at_least`, rounded up to a multiple of `multiple`.
int32_t round_up_steps(int64_t f, int64_t at_least, int64_t multiple) {
    // At 16 kHz with a hop of 160, a 320 ms step is 32 frames: a multiple of 48 lifts it to 48, a
    // multiple of 8 leaves it at 32.
    const int64_t v = std::max(f, at_least);
    return (int32_t) ((v + multiple - 1) / multiple * multiple);
}

// Mel frames in one step of step_ms milliseconds.
int64_t step_frames(const mtmd_hparams & hp, int32_t step_ms) {
    // The product is taken in 64 bits before both divisions, which round down. A step shorter than
    // a hop therefore gives 0, which round_up_steps lifts to its minimum.
    return (int64_t) step_ms * hp.audio_sample_rate / 1000 / hp.audio_hop_len;
}

// True means a prompt was given and init must fail. A count without a pointer passes as no prompt,
// the same test by which lfm3a switches to live mode.
bool refuse_prompt(const mtmd_audio_stream_params & params, const char * message) {
    if (params.n_prompt_tokens > 0 && params.prompt_tokens != nullptr) {
        MTMD_LOG_ERROR(message, k_init);
        return true;
    }
    return false;
}

// Log-mel frames of 30-second windows, each framed semi-causally from its own start.
struct mtmd_audio_stream_gemma4a : mtmd_audio_stream_marked {
    int32_t n_fft = 0;
    int32_t win = 0;
    // Half an analysis window of zeros stands before each 30-second window, so its frame 0 starts
    // at window_start - pad.
    int32_t pad = 0;
    int64_t W = 0;
    // Absolute index of the current window's first sample. n_mel_done counts frames from here, not
    // from the start of the stream.
    int64_t window_start = 0;
    std::unique_ptr<mtmd_subctx_enc_state> enc_state;

    // Frames of x samples of a window; the last form also counts a first frame that falls short of
    // its full span by less than a hop.
    int64_t frames(int64_t x) const { return pad + x >= win + 1 ? (pad + x - win - 1) / hop + 1 : 0; }
    // Relies on division truncating toward zero: with win 320, pad 160, hop 160 and x = 100, -61 /
    // 160 is 0 and one frame results, where frames() gives none. For x = 0, -161 / 160 is -1 and
    // no frame results.
    int64_t frames_last(int64_t x) const { return std::max<int64_t>(0, (pad + x - win - 1) / hop + 1); }
    // A closing group of fewer than four frames still makes a row: 2999 frames give 750 rows.
    static int64_t rows_of(int64_t f) { return (f + 3) / 4; }

    bool init(const mtmd_audio_stream_params & params) override {
        if (refuse_prompt(params, "%s: Gemma 4 takes no prompt, its audio is a chat turn\n")) {
            return false;
        }
        const mtmd_audio_preprocessor * pre = ctx->audio_preproc.get();
        // compute_mel takes the Hann window from this cache without checking again, so a missing
        // one has to stop the stream here.
        if (pre == nullptr || pre->params.cache == nullptr || pre->params.sched == nullptr) {
            MTMD_LOG_ERROR("%s: the audio preprocessor is not initialized\n", k_init);
            return false;
        }
        const mtmd_hparams & hp = subctx->model->hparams;
        n_fft = hp.audio_n_fft;
        win = hp.audio_window_len;
        pad = win / 2;
        W = 30 * (int64_t) hp.audio_sample_rate;
        frames_per_row = 4;
        samples_per_row = 4 * hop;
        // Whole groups of 48 frames are 12 rows each, so a regular step never splits a row. The
        // value must be settled before enc_state_init, which receives it.
        frames_per_step = round_up_steps(step_frames(hp, params.step_ms), 4, 48);
        enc_state = subctx->enc_state_init(frames_per_step);
        return enc_state != nullptr && mtmd_audio_stream_init_markers(*this);
    }

    // Turns the first `a` samples of the current window into the frames not yet computed and
    // appends them to mel. `last` says the window gets no more samples, which lets a short first
    // frame count.
    bool compute_mel(int64_t a, bool last) {
        const int64_t e = last ? frames_last(a) : frames(a);
        const int64_t g = e - n_mel_done;
        if (g < 1) {
            return true;
        }
        // element i stands for absolute sample `first` + i; outside [window_start, +a) it stays 0
        const int64_t len = (g - 1) * hop + n_fft;
        // Frame n_mel_done starts here. With hop and pad both 160 and 10 frames done, that is
        // window_start + 1440.
        const int64_t first = window_start + n_mel_done * hop - pad;
        std::vector<float> signal((size_t) len, 0.0f);
        // Samples from before window_start may still be in buf, as the tail of the previous
        // window. Clipping at window_start keeps them out, so the frames of a window depend on
        // that window alone.
        const int64_t lo = std::max(first, window_start);
        const int64_t hi = std::min(first + len, window_start + a);
        for (int64_t idx = lo; idx < hi; ++idx) {
            NABLA_ASSERT(idx >= buf_pos && idx - buf_pos < (int64_t) buf.size());
            signal[(size_t) (idx - first)] = buf[(size_t) (idx - buf_pos)];
        }
        const mtmd_audio_preprocessor & pre = *ctx->audio_preproc;
        std::vector<float> bands((size_t) (g * n_mel), 0.0f);
        if (!mtmd_audio_log_mel(pre.params, signal.data(), pre.params.cache->hann_window.data(), g, bands.data())) {
            MTMD_LOG_ERROR("%s: unable to compute the mel spectrogram\n", "compute_mel");
            return false;
        }
        // The bands arrive band by band, while mel is kept frame by frame, so that new frames can
        // be appended and encoded ones erased from the front.
        for (int64_t t = 0; t < g; ++t) {
            for (int64_t m = 0; m < n_mel; ++m) {
                mel.push_back(bands[(size_t) (m * g + t)]);
            }
        }
        n_mel_done = e;
        // The next frame starts pad samples before e * hop, so the overlap must stay in buf. For
        // small e that point lies before the window, hence the lower bound.
        mtmd_audio_stream_drop_before(*this, std::max(window_start, window_start + e * hop - pad));
        return true;
    }

    // The frames leave mel only after the encoder succeeded, so a failed call leaves them in
    // place.
    bool encode(int64_t k) {
        if (!mtmd_audio_stream_encode(*this, mtmd_audio_stream_mel_entry(*this, k), enc_state.get(), "encode")) {
            return false;
        }
        mtmd_audio_stream_drop_frames(*this, k);
        return true;
    }

    int32_t step(int32_t) override {
        // A flush acts on one step only: it is taken over here and cleared at once.
        const bool f = flush_pending;
        flush_pending = false;
        while (true) {
            const int64_t window_end = window_start + W;
            const int64_t available = std::min(n_samples, window_end) - window_start;
            // A window is closed when it is full or when the input has ended; either way its
            // remaining frames are encoded without rounding.
            const bool last = n_samples >= window_end || final;
            if (!compute_mel(available, last)) {
                return -2;
            }
            int64_t k = (int64_t) mel.size() / n_mel;
            // An open window gives whole rows only, and without a flush whole steps only. With 103
            // frames and steps of 48, a plain step encodes 96 and a flushed one 100.
            if (!last) {
                k -= k % 4;
                if (!f) {
                    k -= k % frames_per_step;
                }
            }
            if (k > 0 && !encode(k)) {
                return -2;
            }
            // With exactly window_end samples the window is closed and the loop runs once more on
            // an empty one, so the next samples start with fresh state.
            if (n_samples < window_end) {
                break;
            }
            // every window is a fresh utterance to the encoder
            window_start = window_end;
            // mel is empty here, because a closed window encodes all its frames; counting can
            // restart at 0 without frames of two windows mixing.
            n_mel_done = 0;
            nabla_backend_buffer_clear(enc_state->buf.get(), 0);
        }
        return mtmd_audio_stream_publish(*this);
    }

    int32_t flush(bool is_final) override {
        // Counts the rows from the sample total alone, without encoding. At 16 kHz with win 320
        // and hop 160, 70 seconds are two full windows of 750 rows plus 10 seconds of 999 frames:
        // 1750 rows when final, 1749 otherwise, since an open window gives whole rows only.
        const int64_t q = n_samples / W;
        const int64_t r = n_samples % W;
        const int64_t tail = is_final ? rows_of(frames_last(r)) : frames(r) / 4;
        n_final = q * rows_of(frames_last(W)) + tail;
        flush_pending = true;
        final = is_final;
        return 0;
    }
};

// Preprocessor mel of chunks of audio_chunk_len seconds, encoded without state.
struct mtmd_audio_stream_higgs_audio : mtmd_audio_stream_marked {
    // Samples of one full chunk.
    int64_t C = 0;

    // Must agree with the rows the encoder returns, since flush predicts with it. 400 frames: 401
    // / 4 = 100, then 101 / 2 = 50 rows; fewer than 3 frames give none.
    static int64_t rows_of(int64_t f) { return f < 3 ? 0 : ((f + 1) / 4 + 1) / 2; }

    bool init(const mtmd_audio_stream_params & params) override {
        if (refuse_prompt(params, "%s: Higgs Audio takes no prompt, its audio is a chat turn\n")) {
            return false;
        }
        if (!ctx->audio_preproc) {
            MTMD_LOG_ERROR("%s: the audio preprocessor is not initialized\n", k_init);
            return false;
        }
        const mtmd_hparams & hp = subctx->model->hparams;
        C = (int64_t) hp.audio_chunk_len * hp.audio_sample_rate;
        // flush divides by C, and the loop in step only ends if each chunk shortens buf.
        if (C < 1) {
            MTMD_LOG_ERROR("%s: invalid audio chunk length %d\n", k_init, hp.audio_chunk_len);
            return false;
        }
        frames_per_row = 8;
        samples_per_row = 8 * hop;
        return mtmd_audio_stream_init_markers(*this);
    }

    // The first n samples of buf; nothing is kept of a chunk that fails.
    bool encode(int64_t n) {
        mtmd_audio_preproc_out pre;
        mtmd_audio_preprocess(*ctx->audio_preproc, pre, buf.data(), n);
        if (pre.entries.empty() || !mtmd_audio_materialize(*ctx->audio_preproc, pre)) {
            MTMD_LOG_ERROR("%s: unable to preprocess the audio\n", "encode");
            return false;
        }
        const size_t kept = pending.size();
        // One stretch of samples may come back as several entries. Each is encoded without state,
        // and their rows follow one another in pending.
        for (mtmd_image_f32 & e : pre.entries) {
            if (!mtmd_audio_stream_encode(*this, std::move(e), nullptr, "encode")) {
                // the samples stay for a retry, so the rows of their earlier entries must go
                pending.resize(kept);
                return false;
            }
        }
        mtmd_audio_stream_drop_before(*this, buf_pos + n);
        return true;
    }

    int32_t step(int32_t) override {
        const bool f = flush_pending;
        flush_pending = false;
        // Full chunks go out without waiting for a flush. A flush also encodes the partial chunk,
        // after which chunks are counted from that point on.
        while ((int64_t) buf.size() >= C) {
            if (!encode(C)) {
                return -2;
            }
        }
        if ((f || final) && !buf.empty()) {
            // Under 3 hops there is no row to gain. After a plain flush such samples wait in buf
            // for more audio; only a closed input drops them.
            if ((int64_t) buf.size() / hop >= 3) {
                if (!encode((int64_t) buf.size())) {
                    return -2;
                }
            } else if (final) {
                // too short for the encoder: no rows follow for these samples
                mtmd_audio_stream_drop_before(*this, buf_pos + (int64_t) buf.size());
            }
        }
        return mtmd_audio_stream_publish(*this);
    }

    int32_t flush(bool is_final) override {
        // Earlier flushes can have cut chunks short, so the total cannot follow from n_samples
        // alone. It adds the rows published, the rows waiting in pending and those still to come
        // from the b samples left in buf.
        const int64_t b = n_samples - buf_pos;
        n_final = (int64_t) (pending.size() / (size_t) n_embd) + n_consumed + (b / C) * rows_of(C / hop) +
                  rows_of((b % C) / hop);
        flush_pending = true;
        final = is_final;
        return 0;
    }
};

// The waveform scaled by the loudness of everything received so far, one row per P samples.
struct mtmd_audio_stream_vibevoice_asr : mtmd_audio_stream_marked {
    int64_t S = 0;   // samples of a regular step
    int64_t L = 0;   // most samples of one encoder call
    double sum_sq = 0.0;
    double peak = 0.0;
    int64_t n_scanned = 0;   // absolute index scanned up to, zero padding included
    int64_t n_stats = 0;     // samples in the statistics
    std::unique_ptr<mtmd_subctx_enc_state> enc_state;

    bool init(const mtmd_audio_stream_params & params) override {
        if (refuse_prompt(params, "%s: VibeVoice-ASR takes no prompt, its audio is a chat turn\n")) {
            return false;
        }
        const mtmd_hparams & hp = subctx->model->hparams;
        int64_t P = 0;
        try {
            // Samples per output row. The call can throw, and the exception is turned into a
            // failed init here.
            P = mtmd_checked_dims_product(hp);
        } catch (const std::exception & e) {
            MTMD_LOG_ERROR("%s: %s\n", k_init, e.what());
            return false;
        }
        // From here on hop means one row of waveform, replacing the mel hop set by
        // mtmd_audio_stream_make, so the row arithmetic below divides by it.
        hop = (int32_t) P;
        samples_per_row = (int32_t) P;
        frames_per_row = 1;
        const int64_t c = (int64_t) hp.audio_sample_rate * params.step_ms / 1000;
        // The step is rounded up to whole rows, at least one. With 24 kHz, 320 ms and P = 3200,
        // 7680 samples become 3 rows, so S = 9600.
        S = std::max<int64_t>((c + P - 1) / P, 1) * P;
        const int64_t D = (int64_t) hp.audio_sample_rate * hp.audio_chunk_len / P * P;
        // Both are multiples of P, so cutting a long stretch into pieces of L never splits a row.
        // L is at least S, so a regular step fits in one call.
        L = std::max(S, D);
        enc_state = subctx->enc_state_init(0);
        return enc_state != nullptr && mtmd_audio_stream_init_markers(*this);
    }

    bool encode(int64_t n) {
        // The statistics are brought up to date before step calls this, so all pieces of one step
        // share a gain. Rows encoded earlier keep the gain of their time.
        const double gain = normalize_gain(sum_sq, n_stats, peak);
        mtmd_image_f32 e;
        e.size_x = (int32_t) n;
        e.size_y = 1;
        e.buf.resize((size_t) n);
        for (int64_t i = 0; i < n; ++i) {
            e.buf[(size_t) i] = (float) (buf[(size_t) i] * gain);
        }
        if (!mtmd_audio_stream_encode(*this, std::move(e), enc_state.get(), "encode")) {
            return false;
        }
        mtmd_audio_stream_drop_before(*this, buf_pos + n);
        return true;
    }

    int32_t step(int32_t) override {
        const bool f = flush_pending;
        flush_pending = false;
        // Each sample enters the statistics once, before it can leave buf, since encoding and
        // dropping come later in the step. That keeps n_scanned at or above buf_pos.
        for (int64_t i = n_scanned; i < n_samples; ++i) {
            const double x = buf[(size_t) (i - buf_pos)];
            sum_sq += x * x;
            peak = std::max(peak, std::fabs(x));
        }
        n_stats += n_samples - n_scanned;
        n_scanned = n_samples;
        // The zeros that fill the last row are added after the scan and n_scanned is moved past
        // them, so they do not lower the measured loudness. A repeated final step finds the length
        // even and adds none.
        if (final && n_samples % hop != 0) {
            mtmd_audio_stream_pad(*this, hop - n_samples % hop);
            n_scanned = n_samples;
        }
        int64_t k = (int64_t) buf.size() / hop * hop;
        // With hop 3200, S 9600 and 25000 samples, 22400 are whole rows; a plain step takes 19200
        // of them, a flushed or final one all 22400.
        if (!f && !final) {
            k = k / S * S;
        }
        while (k > 0) {
            const int64_t n = std::min(L, k);
            if (!encode(n)) {
                return -2;
            }
            k -= n;
        }
        return mtmd_audio_stream_publish(*this);
    }

    int32_t flush(bool is_final) override {
        // Rounds up when final because step will pad the last row: 10000 samples at hop 3200 give
        // 4 rows, but 3 on a plain flush.
        n_final = is_final ? (n_samples + hop - 1) / hop : n_samples / hop;
        flush_pending = true;
        final = is_final;
        return 0;
    }
};

// Preprocessor mel computed frame-exact as samples arrive, encoded in steps with a state. With a
// prompt (live mode) blocks of 12 audio rows alternate with the text the model writes about them.
struct mtmd_audio_stream_lfm3a : mtmd_audio_stream_marked {
    static constexpr int64_t k_block = 12;       // audio rows of a block
    static constexpr int64_t k_compact = 1024;   // published rows dropped from pending in groups this large

    int32_t win = 0;
    std::unique_ptr<mtmd_subctx_enc_state> enc_state;

    // live mode
    bool live = false;
    std::vector<int32_t> prompt;
    int32_t text_end_id = -1;
    int32_t mixed_end_id = -1;
    int64_t min_segment_rows = 0;
    int64_t max_segment_rows = 0;
    bool started = false;
    bool done = false;
    // Set once a block has gone out: following steps need the token sampled from the last row,
    // until the block's text ends.
    bool awaiting_text = false;
    bool last_block = false;
    // Whether the current block produced a token other than text_end_id; a block without text
    // marks a pause where a segment may end.
    bool got_text = false;
    int32_t n_text = 0;
    // Rows of the block being answered, added to n_consumed only when its text ends.
    int64_t last_block_rows = 0;
    int64_t segment_rows = 0;
    // Ids whose rows go out in front of the next audio block.
    std::vector<int32_t> queued_tokens;
    std::vector<float> token_row;

    // Without padding: a frame counts only when all its win samples are there.
    int64_t frames(int64_t n) const { return n >= win ? (n - win) / hop + 1 : 0; }

    bool init(const mtmd_audio_stream_params & params) override {
        if (!ctx->audio_preproc) {
            MTMD_LOG_ERROR("%s: the audio preprocessor is not initialized\n", k_init);
            return false;
        }
        const mtmd_hparams & hp = subctx->model->hparams;
        win = hp.audio_window_len;
        frames_per_row = 8;
        samples_per_row = 8 * hop;
        frames_per_step = round_up_steps(step_frames(hp, params.step_ms), 8, 8);
        live = params.n_prompt_tokens > 0 && params.prompt_tokens != nullptr;
        // Has to run before enc_state_init, because live mode replaces frames_per_step.
        if (live && !init_live(params)) {
            return false;
        }
        enc_state = subctx->enc_state_init(frames_per_step);
        return enc_state != nullptr && mtmd_audio_stream_init_markers(*this);
    }

    bool init_live(const mtmd_audio_stream_params & params) {
        // One encoder step yields exactly one block of 12 rows, whatever step_ms asked for.
        frames_per_step = (int32_t) (k_block * 8);
        prompt.assign(params.prompt_tokens, params.prompt_tokens + params.n_prompt_tokens);
        text_end_id = mtmd_audio_stream_single_token(*ctx, "<|text_end|>", 2);
        mixed_end_id = mtmd_audio_stream_single_token(*ctx, "<|mixed_end|>", 2);
        if (text_end_id < 0 || mixed_end_id < 0) {
            MTMD_LOG_ERROR("%s: the vocab lacks the tokens of LFM3-Audio live ASR\n", k_init);
            return false;
        }
        const double rate = subctx->model->hparams.audio_sample_rate;
        // At 16 kHz with 1280 samples per row these are 188 and 375 rows. As segments grow by 12
        // rows, they are reached at 192 and 384.
        min_segment_rows = std::lround(15.0 * rate / samples_per_row);
        max_segment_rows = std::lround(30.0 * rate / samples_per_row);
        token_row.assign((size_t) n_embd, 0.0f);
        return true;
    }

    bool compute_mel() {
        const int64_t total = frames(n_samples);
        const int64_t n_new = total - n_mel_done;
        if (n_new <= 0) {
            return true;
        }
        const int64_t start = n_mel_done * hop;
        // Exactly the span of the new frames. With win 400 and hop 160, 1000 samples give 4
        // frames; at 1200 samples two more are computed from samples 640 to 1199.
        const int64_t len = (n_new - 1) * hop + win;
        NABLA_ASSERT(start >= buf_pos && start - buf_pos + len <= (int64_t) buf.size());
        mtmd_audio_preproc_out pre;
        mtmd_audio_preprocess(*ctx->audio_preproc, pre, buf.data() + (start - buf_pos), len);
        if (pre.entries.size() != 1 || !mtmd_audio_materialize(*ctx->audio_preproc, pre)) {
            MTMD_LOG_ERROR("%s: unable to preprocess audio\n", "mtmd_audio_stream_compute_mel");
            return false;
        }
        const mtmd_image_f32 & e = pre.entries[0];
        // A different shape would put wrong values in mel and upset the frame count, so the
        // program stops instead of going on.
        if (!(e.nx() == n_new && e.ny() == n_mel)) {
            NABLA_ABORT("NABLA_ASSERT(%s) failed", "mel.nx() == n_new && mel.ny() == s->n_mel");
        }
        for (int64_t t = 0; t < n_new; ++t) {
            for (int64_t m = 0; m < n_mel; ++m) {
                mel.push_back(e.buf[(size_t) (m * n_new + t)]);
            }
        }
        n_mel_done = total;
        // Samples from the start of the next frame on are kept, as that frame overlaps the ones
        // just computed.
        mtmd_audio_stream_drop_before(*this, n_mel_done * hop);
        return true;
    }

    bool encode(bool f) {
        int64_t k = (int64_t) mel.size() / n_mel;
        if (final) {
            // a closed input takes everything, also on the step after a failed one
        } else if (!f) {
            // A plain step takes whole encoder steps, a flushed one whole rows of 8 frames; the
            // rest waits in mel.
            k -= k % frames_per_step;
        } else {
            k -= k % 8;
        }
        if (k < 1) {
            return true;
        }
        if (!mtmd_audio_stream_encode(*this, mtmd_audio_stream_mel_entry(*this, k), enc_state.get(),
                                      "mtmd_audio_stream_encode")) {
            return false;
        }
        mtmd_audio_stream_drop_frames(*this, k);
        return true;
    }

    // Appends the text rows of n ids to out.
    bool add_tokens(const int32_t * ids, size_t n) {
        if (n == 0) {
            return true;
        }
        const size_t at = out.size();
        out.resize(at + n * (size_t) n_embd);
        if (!mtmd_audio_stream_token_rows(*ctx, ids, n, out.data() + at)) {
            out.resize(at);
            MTMD_LOG_ERROR("%s: invalid token\n", "add_tokens");
            return false;
        }
        return true;
    }

    // Alternates between two states. While text is awaited, the row of the given token is
    // returned; once the text ends, the next block goes out in the same call if enough audio rows
    // are ready. Returns the number of rows in out, 0 when more audio is needed, -1 at the end and
    // -2 on failure.
    int32_t step_live(int32_t token) {
        const size_t w = (size_t) n_embd;
        out.clear();
        new_segment = false;
        // Used rows stay in front of pending until there are many, so the remaining ones are not
        // moved for each block. With blocks of 12 this happens at 1032 rows.
        if (n_pending_used >= k_compact) {
            pending.erase(pending.begin(), pending.begin() + (ptrdiff_t) ((size_t) n_pending_used * w));
            n_pending_used = 0;
        }
        if (awaiting_text) {
            if (token == -1) {
                MTMD_LOG_ERROR("%s: the token sampled from the previous row is required\n", "step_live");
                return -2;
            }
            bool limit = false;
            if (token != text_end_id) {
                // an id outside the table changes nothing, so the caller can repeat the step
                if (!mtmd_audio_stream_token_rows(*ctx, &token, 1, token_row.data())) {
                    MTMD_LOG_ERROR("%s: invalid token\n", "add_tokens");
                    return -2;
                }
                got_text = true;
                // Tokens 1 to 47 of a block are returned as single rows. The 48th, or the 96th of
                // the last block, is queued instead, followed by text_end_id, which ends the text
                // by force.
                if (n_text + 1 < (last_block ? 96 : 48)) {
                    n_text += 1;
                    out = token_row;
                    return 1;
                }
                limit = true;
                queued_tokens.push_back(token);
            }
            if (token == text_end_id || limit) {
                n_consumed += last_block_rows;
                awaiting_text = false;
                done = last_block;
                queued_tokens.push_back(text_end_id);
            }
        }
        if (done) {
            return -1;
        }
        const int64_t a = (int64_t) (pending.size() / w) - n_pending_used;
        // The last block is known only when the input is closed, all frames are encoded and at
        // most 12 rows are left. It may hold fewer rows, even none once a block has gone out.
        const bool last = final && mel.empty() && a <= k_block;
        if (last && a == 0 && !started) {
            done = true;
            return -1;
        }
        if (!last && a < k_block) {
            return 0;
        }
        // A segment starts at the first block, at the upper limit, or past the lower limit when
        // the previous block gave no text, so that a cut falls in a pause if possible.
        if (!started || segment_rows >= max_segment_rows || (segment_rows >= min_segment_rows && !got_text)) {
            // Replaces the queue, so a waiting text_end_id of the old segment is not carried into
            // the new one.
            queued_tokens = prompt;
            new_segment = true;
            segment_rows = 0;
        }
        if (!add_tokens(queued_tokens.data(), queued_tokens.size())) {
            return -2;
        }
        // Emptied only after its rows were made, so a repeated step still finds the ids.
        queued_tokens.clear();
        const int64_t n = last ? a : k_block;
        const float * audio = pending.data() + (size_t) n_pending_used * w;
        out.insert(out.end(), audio, audio + (size_t) n * w);
        n_pending_used += n;
        if (last && !add_tokens(&mixed_end_id, 1)) {
            return -2;
        }
        segment_rows += n;
        n_out += n;
        started = true;
        awaiting_text = true;
        last_block = last;
        got_text = false;
        n_text = 0;
        last_block_rows = n;
        return (int32_t) (out.size() / w);
    }

    int32_t step(int32_t token) override {
        const bool f = flush_pending;
        flush_pending = false;
        // Runs in live mode too, even while text is awaited, so audio keeps being encoded ahead.
        // The token matters to step_live alone.
        if (!compute_mel() || !encode(f)) {
            return -2;
        }
        return live ? step_live(token) : mtmd_audio_stream_publish(*this);
    }

    int32_t flush(bool is_final) override {
        if (is_final) {
            // the last frame is made complete
            if (n_samples < win) {
                mtmd_audio_stream_pad(*this, win - n_samples);
            } else {
                // The outer remainder keeps a complete last frame from gaining a whole hop. With
                // win 400, hop 160 and 1000 samples, 40 zeros complete the fifth frame.
                mtmd_audio_stream_pad(*this, (hop - (n_samples - win) % hop) % hop);
            }
        } else if (live && n_samples > 0) {
            // whole blocks: the fewest frames, a multiple of a block's, that cover every sample
            const int64_t block = k_block * 8;
            const int64_t need = n_samples <= win ? 1 : (n_samples - win + hop - 1) / hop + 1;
            // With win 400, hop 160 and 20000 samples, need is 124 and f becomes 192, two blocks,
            // so 10960 zeros are added. A second flush without new samples finds the length exact
            // and adds nothing.
            const int64_t f = (need + block - 1) / block * block;
            mtmd_audio_stream_pad(*this, (f - 1) * hop + win - n_samples);
        }
        const int64_t f = frames(n_samples);
        // a closing remainder of frames still makes a row of its own
        n_final = is_final ? (f + 7) / 8 : f / 8;
        flush_pending = true;
        final = is_final;
        return 0;
    }
};

template <typename T> std::unique_ptr<mtmd_audio_stream> make() { return std::make_unique<T>(); }

}   // namespace

// Chooses the stream by the type of the audio projector; null means the model has none of these.
// The result is not ready for use until its init has run.
std::unique_ptr<mtmd_audio_stream> mtmd_audio_stream_make(mtmd_context & ctx) {
    std::unique_ptr<mtmd_audio_stream> s;
    switch (ctx.model_a->proj_type) {
        case PROJECTOR_TYPE_GEMMA4A: s = make<mtmd_audio_stream_gemma4a>(); break;
        case PROJECTOR_TYPE_HIGGS_AUDIO: s = make<mtmd_audio_stream_higgs_audio>(); break;
        case PROJECTOR_TYPE_VIBEVOICE_ASR: s = make<mtmd_audio_stream_vibevoice_asr>(); break;
        case PROJECTOR_TYPE_LFM3A: s = make<mtmd_audio_stream_lfm3a>(); break;
        case PROJECTOR_TYPE_MOSHI: s = mtmd_audio_stream_new_moshi(); break;
        case PROJECTOR_TYPE_VOXTRAL_RT: s = mtmd_audio_stream_new_voxtral_rt(); break;
        default: return nullptr;
    }
    const mtmd_hparams & hp = ctx.model_a->hparams;
    // These fields must be set before init, which derives its step and row sizes from them. The
    // pointers are not owned, so the context has to outlive the stream.
    s->ctx = &ctx;
    s->subctx = ctx.ctx_a.get();
    s->n_mel = hp.n_mel_bins;
    s->hop = hp.audio_hop_len;
    s->n_embd = mtmd_model_n_mmproj_embd(*ctx.model_a);
    return s;
}
