// The stream kinds that pair each audio row with the text token the model sampled after the
// previous row: moshi (the waveform, one row per 1920 samples, its codebooks delayed) and
// voxtral_rt (its own log-mel with two frames of context, opened by start tokens over silence).
#include "audio/mtmd-audio-fft.h"
#include "audio/mtmd-audio-mel.h"
#include "mtmd-audio-stream.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"

#include "nabla.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {

const char * k_init = "init";
const char * k_missing_token = "%s: the token sampled from the previous row is required\n";

// A count without a pointer, or a pointer without a count, is treated as no prompt.
bool has_prompt(const mtmd_audio_stream_params & params) {
    return params.n_prompt_tokens > 0 && params.prompt_tokens != nullptr;
}

// Waveform frames of 1920 samples encoded into codebook rows; codebook 0 is taken from a row's own
// frame, the others from two frames earlier.
struct mtmd_audio_stream_moshi : mtmd_audio_stream {
    static constexpr int64_t k_frame = 1920;
    static constexpr int64_t k_max_call = 4;   // frames per encoder call
    static constexpr int64_t k_drop = 64;      // consumed frames are dropped in groups this large

    // One state for the whole stream, handed to each encoder call in turn.
    std::unique_ptr<mtmd_subctx_enc_state> enc_state;
    int32_t n_q = 0;
    int32_t text_start_id = -1;
    // Codebook q of frame f starts at ((f - base_frame) * n_q + q) * n_embd.
    std::vector<float> codes;   // n_q rows per encoded frame, frame after frame
    int64_t base_frame = 0;     // the frame at the front of codes
    // Frames encoded since the stream began, including those already dropped from codes.
    int64_t n_frames = 0;
    // One row per codebook, used in place of a frame while a row's position has not passed that
    // codebook's delay.
    std::vector<float> start_rows;
    std::vector<float> row;

    // Reads subctx, ctx and n_embd, which must be set before the call. The number of codebooks
    // comes from the model's own embedding tensor, and a model without it is refused.
    bool init(const mtmd_audio_stream_params & params) override {
        if (has_prompt(params)) {
            MTMD_LOG_ERROR("%s: moshi takes no prompt\n", k_init);
            return false;
        }
        n_q = (int32_t) mtmd_audio_stream_code_tables(*subctx->model);
        if (n_q < 1) {
            MTMD_LOG_ERROR("%s: the projector has no input code embeddings\n", k_init);
            return false;
        }
        samples_per_row = (int32_t) k_frame;
        const char * start = "<|text_start|>";
        text_start_id = mtmd_audio_stream_single_token(*ctx, start, 4);
        if (text_start_id < 0) {
            MTMD_LOG_ERROR("%s: cannot find the %s token\n", k_init, start);
            return false;
        }
        enc_state = subctx->enc_state_init(0);
        row.assign((size_t) n_embd, 0.0f);
        start_rows.assign((size_t) n_q * (size_t) n_embd, 0.0f);
        return enc_state != nullptr;
    }

    // Encodes the whole frames in buf and leaves a remainder shorter than one frame for later.
    // With 10000 samples waiting, the calls take 4 frames and then 1, and 400 samples stay.
    bool encode() {
        const size_t w = (size_t) n_embd;
        std::vector<float> rows;
        while ((int64_t) buf.size() >= k_frame) {
            const int64_t b = std::min<int64_t>((int64_t) buf.size() / k_frame, k_max_call);
            mtmd_image_f32 e;
            e.size_x = (int32_t) (b * k_frame);
            e.size_y = 1;
            e.buf.assign(buf.begin(), buf.begin() + (ptrdiff_t) (b * k_frame));
            if (!mtmd_audio_stream_encode_rows(*this, std::move(e), enc_state.get(), "encode", rows)) {
                return false;
            }
            const size_t n_code = (size_t) (b * n_q) * w;
            // The encoder's result is b * n_q code rows followed by n_q start rows; the size is
            // checked before it is split at n_code.
            if (rows.size() != n_code + (size_t) n_q * w) {
                MTMD_LOG_ERROR("%s: failed to encode audio\n", "encode");
                return false;
            }
            codes.insert(codes.end(), rows.begin(), rows.begin() + (ptrdiff_t) n_code);
            std::copy(rows.begin() + (ptrdiff_t) n_code, rows.end(), start_rows.begin());
            n_frames += b;
            // Samples are dropped only once their rows are stored, so a failed call leaves them in
            // buf. buf_pos is the stream position of the front of buf.
            mtmd_audio_stream_drop_before(*this, buf_pos + b * k_frame);
        }
        return true;
    }

    // Returns 1 with a row in out, 0 when more audio is needed, -1 when a final stream is used up
    // and -2 on an error. n_out moves only at the end, so after a missing or invalid token the
    // same row is still due.
    int32_t step(int32_t token) override {
        n_consumed = n_out;
        out.clear();
        if (!encode()) {
            return -2;
        }
        const int64_t t = n_out;
        if (t >= n_frames) {
            return final ? -1 : 0;
        }
        // The first row has no sampled token before it, so the start token replaces whatever was
        // passed.
        if (t == 0) {
            token = text_start_id;
        }
        if (token == -1) {
            MTMD_LOG_ERROR(k_missing_token, "step");
            return -2;
        }
        if (!mtmd_audio_stream_token_rows(*ctx, &token, 1, row.data())) {
            MTMD_LOG_ERROR("%s: invalid token\n", "step");
            return -2;
        }
        const size_t w = (size_t) n_embd;
        for (int32_t i = 0; i < n_q; ++i) {
            const int64_t delay = i == 0 ? 0 : 2;
            // Row 0 takes start rows throughout, and codebooks from 1 up take them through row 2.
            // Row 3 reads codebook 0 from frame 3 and the others from frame 1.
            const float * src = t > delay ? codes.data() + ((size_t) ((t - delay - base_frame) * n_q) + (size_t) i) * w
                                          : start_rows.data() + (size_t) i * w;
            for (size_t k = 0; k < w; ++k) {
                row[k] += src[k];
            }
        }
        out = row;
        n_out += 1;
        // The next row, n_out, reaches back to frame n_out - 2 at the furthest, so frames before
        // that are no longer needed.
        const int64_t keep = std::max<int64_t>(n_out - 2, 0);
        // Erasing from the front moves everything behind it, so it is done rarely: first at n_out
        // = 66, when frames 0 to 63 go and base_frame becomes 64.
        if (keep - base_frame >= k_drop) {
            codes.erase(codes.begin(), codes.begin() + (ptrdiff_t) ((size_t) ((keep - base_frame) * n_q) * w));
            base_frame = keep;
        }
        return 1;
    }

    int32_t flush(bool is_final) override {
        // Fills up the last frame: 5000 samples get 760 more and make 3 rows. The outer remainder
        // keeps an already whole stream from gaining an extra frame.
        mtmd_audio_stream_pad(*this, (k_frame - n_samples % k_frame) % k_frame);
        n_final = n_samples / k_frame;
        // From now on step answers -1 instead of 0 once the encoded frames run out.
        final = is_final;
        return 0;
    }
};

// Log-mel frames of its own STFT, centred on multiples of the hop, encoded with the last two
// frames of the previous call as context; every row is an audio row plus a token row.
struct mtmd_audio_stream_voxtral_rt : mtmd_audio_stream {
    // Fixed reference for the log-mel floor, which is 8 below it at -6.5. A frame's values
    // therefore do not depend on how loud the rest of the stream is.
    static constexpr float k_mel_ref = 1.5f;
    static constexpr int64_t k_compact = 1024;   // published rows dropped from pending in groups this large

    std::unique_ptr<mtmd_subctx_enc_state> enc_state;
    int32_t n_fft = 0;
    // Most new frames in one encoder call, a multiple of frames_per_row; the two context frames
    // come on top.
    int32_t max_call_frames = 0;
    // Rows of silence that flush adds after the audio.
    int32_t delay_rows = 0;
    // BOS and then pad tokens, published together with the first audio rows in one step.
    std::vector<int32_t> start_tokens;
    mtmd_audio_cache stft;
    // The last two frames of the previous call, frame after frame; zeros before the first call.
    std::vector<float> mel_context;
    std::vector<float> frame;   // one frame's samples
    std::vector<float> rows;    // the token rows of one step

    bool init(const mtmd_audio_stream_params & params) override {
        const mtmd_hparams & hp = subctx->model->hparams;
        if (hp.proj_stack_factor < 1 || hp.audio_hop_len < 1 || hp.audio_n_fft < 2 || n_mel < 1) {
            MTMD_LOG_ERROR("%s: invalid audio front end for streaming\n", k_init);
            return false;
        }
        frames_per_row = 2 * hp.proj_stack_factor;
        samples_per_row = frames_per_row * hop;
        // a call's frames must make whole rows and fit the state's ring, whose overrun is fatal
        max_call_frames = 2 * ((hp.warmup_audio_size - 2) / 2);
        max_call_frames -= max_call_frames % frames_per_row;
        if (max_call_frames < frames_per_row) {
            MTMD_LOG_ERROR("%s: the encoder's longest call holds no whole row\n", k_init);
            return false;
        }
        const int64_t f = (int64_t) params.step_ms * hp.audio_sample_rate / 1000 / hop;
        // Rounds the requested step up to whole rows, at least one: 100 ms at 16000 Hz and a hop
        // of 160 are 10 frames, which become 2 rows or 16 frames when a row has 8.
        const int64_t rows_per_step = (std::max<int64_t>(f, frames_per_row) + frames_per_row - 1) / frames_per_row;
        frames_per_step = (int32_t) std::min<int64_t>(rows_per_step * frames_per_row, max_call_frames);
        if (has_prompt(params)) {
            MTMD_LOG_ERROR("%s: Voxtral Realtime takes no prompt\n", k_init);
            return false;
        }
        const char * pad = "[STREAMING_PAD]";
        const int32_t pad_id = mtmd_audio_stream_single_token(*ctx, pad, 8);
        if (pad_id < 0) {
            MTMD_LOG_ERROR("%s: cannot find the %s token\n", k_init, pad);
            return false;
        }
        const int32_t delay = tarn_model_realtime_delay_tokens(ctx->text_model);
        // The delay sizes the start tokens and the closing silence, so an out-of-range value is
        // refused before it is used.
        if (delay < 0 || delay > 1 << 20) {
            MTMD_LOG_ERROR("%s: invalid realtime delay %d\n", k_init, delay);
            return false;
        }
        delay_rows = delay + 11;
        const int32_t bos = tarn_vocab_bos(ctx->vocab);
        if (bos < 0) {
            MTMD_LOG_ERROR("%s: cannot find the %s token\n", k_init, "BOS");
            return false;
        }
        start_tokens.assign(1, bos);
        // The opening holds delay + 33 tokens while the silence added at the end of init covers 32
        // rows, so delay + 1 further rows of audio must arrive before it can be published.
        start_tokens.insert(start_tokens.end(), (size_t) delay + 32, pad_id);
        n_fft = hp.audio_n_fft;
        if (hp.audio_window_len != n_fft) {
            // the frame routine windows the whole transform
            MTMD_LOG_ERROR("%s: the window length %d differs from the transform size %d\n", k_init, hp.audio_window_len,
                           n_fft);
            return false;
        }
        fill_sin_cos_table(stft, n_fft);
        fill_hann_window(stft, hp.audio_window_len, true);
        mtmd_mel_filters_init(stft, n_mel, n_fft, hp.audio_sample_rate, 0.0f, 0.0f, true, 1.0f, false);
        enc_state = subctx->enc_state_init(max_call_frames / 2);
        if (!enc_state) {
            return false;
        }
        // Frame 0 is centred on sample 0 and reaches n_fft / 2 samples to its left, so the buffer
        // starts with that many zeros at negative positions. This must come before the silence is
        // appended.
        buf.assign((size_t) (n_fft / 2), 0.0f);
        buf_pos = -(n_fft / 2);
        mel_context.assign((size_t) (2 * n_mel), 0.0f);
        frame.assign((size_t) n_fft, 0.0f);
        // the stream opens with 32 rows of silence
        mtmd_audio_stream_pad(*this, 32 * (int64_t) samples_per_row);
        return true;
    }

    // Computes the frames the samples allow and appends them to mel. With f set, frames near the
    // end are computed too, with zeros for the samples that are missing on their right.
    void compute_mel(bool f) {
        const int64_t half = n_fft / 2;
        std::vector<float> bands((size_t) n_mel);
        while (true) {
            const int64_t c = (int64_t) hop * n_mel_done;
            const int64_t s = c - half;
            // A frame needs its whole span, or with f only its centre, inside the stream. With
            // n_fft = 400 and a hop of 160, frame 3 spans 280 to 680 and waits for 680 samples. On
            // a flush the count comes to n_samples / hop, which is whole rows.
            if (!(s + n_fft <= n_samples || (f && c < n_samples))) {
                break;
            }
            for (int64_t i = 0; i < n_fft; ++i) {
                const int64_t idx = s + i - buf_pos;
                frame[(size_t) i] = idx >= 0 && idx < (int64_t) buf.size() ? buf[(size_t) idx] : 0.0f;
            }
            log_mel_frame(stft, frame.data(), n_fft, n_mel, bands.data());
            for (const float v : bands) {
                // Floors the value at -6.5 and rescales it: -6.5 becomes -0.625 and 1.5 becomes
                // 1.375.
                mel.push_back((std::max(v, k_mel_ref - 8.0f) + 4.0f) * 0.25f);
            }
            n_mel_done += 1;
        }
        // Keeps the samples from the start of the next frame on, since neighbouring frames
        // overlap.
        mtmd_audio_stream_drop_before(*this, (int64_t) hop * n_mel_done - half);
    }

    // Without f it waits for frames_per_step frames and encodes that many at a time; with f it
    // encodes whatever whole rows there are, in calls of at most max_call_frames. Frames short of
    // a row stay in mel.
    bool encode(bool f) {
        while (true) {
            const int64_t k = (int64_t) mel.size() / n_mel;
            int64_t c = k - k % frames_per_row;
            if (!f) {
                if (k < frames_per_step) {
                    return true;
                }
                // With 20 frames waiting, 8 per row and 16 per step, 16 are encoded and 4 remain.
                c = std::min<int64_t>(c, frames_per_step);
            }
            const int64_t count = std::min<int64_t>(c, max_call_frames);
            if (count < 1) {
                return true;
            }
            mtmd_image_f32 e;
            e.size_x = (int32_t) (count + 2);
            e.size_y = n_mel;
            e.buf.resize((size_t) ((count + 2) * n_mel));
            const int64_t nx = count + 2;
            for (int64_t t = 0; t < nx; ++t) {
                // The first two columns come from the context, the others from mel, shifted by
                // two.
                const float * src =
                    t < 2 ? mel_context.data() + (size_t) (t * n_mel) : mel.data() + (size_t) ((t - 2) * n_mel);
                for (int64_t m = 0; m < n_mel; ++m) {
                    // mel is stored frame after frame, but the entry wants one row per band: with
                    // nx = 18, band 1 of column 3 goes to index 21.
                    e.buf[(size_t) (m * nx + t)] = src[m];
                }
            }
            if (!mtmd_audio_stream_encode(*this, std::move(e), enc_state.get(), "mtmd_audio_stream_encode")) {
                return false;
            }
            // Has to happen before the frames are dropped. count is at least one row, hence at
            // least 2 frames, so the offset cannot be negative. A failed encode returns earlier
            // and leaves both mel and the context untouched.
            std::copy(mel.begin() + (ptrdiff_t) ((count - 2) * n_mel), mel.begin() + (ptrdiff_t) (count * n_mel),
                      mel_context.begin());
            mtmd_audio_stream_drop_frames(*this, count);
        }
    }

    // The rows of `count` tokens, each plus the next unpublished audio row, into out.
    bool add_rows(const int32_t * tokens, int64_t count) {
        const size_t w = (size_t) n_embd;
        rows.assign((size_t) count * w, 0.0f);
        if (!mtmd_audio_stream_token_rows(*ctx, tokens, (size_t) count, rows.data())) {
            MTMD_LOG_ERROR("%s: invalid token\n", "mtmd_audio_stream_add_rows");
            return false;
        }
        // The caller must have made sure that count unpublished rows are in pending; step does so
        // through a.
        const float * audio = pending.data() + (size_t) n_pending_used * w;
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] += audio[i];
        }
        out.swap(rows);
        // Counted only after the tokens proved valid, so a refused token does not use up its audio
        // row.
        n_pending_used += count;
        n_out += count;
        return true;
    }

    // Returns the number of rows in out: the whole opening the first time, one row afterwards. 0
    // asks for more audio, -1 means a final stream is used up, and -2 is an error.
    int32_t step(int32_t token) override {
        // a closed input keeps flushing, so that a step after a failed one still drains it
        const bool f = flush_pending || final;
        flush_pending = false;
        n_consumed = n_out;
        compute_mel(f);
        if (!encode(f)) {
            return -2;
        }
        const size_t w = (size_t) n_embd;
        // Done before a is worked out, and n_pending_used goes back to 0 with it, so the count of
        // unpublished rows is the same either way.
        if (n_pending_used >= k_compact) {
            pending.erase(pending.begin(), pending.begin() + (ptrdiff_t) ((size_t) n_pending_used * w));
            n_pending_used = 0;
        }
        const int64_t a = (int64_t) (pending.size() / w) - n_pending_used;
        out.clear();
        if (n_out == 0) {
            const int64_t L = (int64_t) start_tokens.size();
            // The opening is published as a whole or not at all, and the token passed in is
            // ignored for it.
            if (a >= L) {
                return add_rows(start_tokens.data(), L) ? (int32_t) L : -2;
            }
            return final ? -1 : 0;
        }
        if (a == 0) {
            return final ? -1 : 0;
        }
        if (token == -1) {
            MTMD_LOG_ERROR(k_missing_token, "step");
            return -2;
        }
        return add_rows(&token, 1) ? 1 : -2;
    }

    int32_t flush(bool is_final) override {
        const int64_t spr = samples_per_row;
        // the delayed transcription catches up over rows of silence
        mtmd_audio_stream_pad(*this, (spr - n_samples % spr) % spr + spr * delay_rows);
        n_final = n_samples / spr;
        // The next step then computes and encodes without waiting for a full step of frames. step
        // clears the flag, while final keeps the same effect for good.
        flush_pending = true;
        final = is_final;
        return 0;
    }
};

}   // namespace

// The third dimension of the code embedding tensor, one table per codebook; 0 when the model has
// no tensor data or no such tensor, which the moshi init turns into an error.
int64_t mtmd_audio_stream_code_tables(const mtmd_model & model) {
    const nabla_tensor * t = model.ctx_data ? nabla_get_tensor(model.ctx_data.get(), "mm.a.code_embd.weight") : nullptr;
    return t != nullptr ? t->ne[2] : 0;
}

// The stream comes back without its init having run; the caller sets the base fields and calls
// init before the first step.
std::unique_ptr<mtmd_audio_stream> mtmd_audio_stream_new_moshi() { return std::make_unique<mtmd_audio_stream_moshi>(); }

std::unique_ptr<mtmd_audio_stream> mtmd_audio_stream_new_voxtral_rt() {
    return std::make_unique<mtmd_audio_stream_voxtral_rt>();
}
