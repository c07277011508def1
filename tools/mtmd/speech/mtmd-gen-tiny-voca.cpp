/*
 * Turns the phoneme tokens of one utterance into audio samples. mtmd_gen_wav_tiny_voca checks the
 * request, gets a duration for each token from the encoder states and repeats the token's state
 * over its frames. The frame rows pass through tiny_voca_stack twice: the first pass gives pitch,
 * voicing and energy, which are projected back into the rows, and the second gives the acoustic
 * rows. The source-filter heads and the vocoder then work from those rows and the pitch track. A
 * failed stage returns 1 before the result record is written.
 */
#include "mtmd-gen-tiny-voca.h"

#include "speech/models/models.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

struct tarn_context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
struct tarn_batch_ext_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// The lower bound also catches NaN, so a broken head never reaches the vocoder as NaN.
float clamp_low_first(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }

}   // namespace

int64_t tiny_voca_token_frames(float log_dur, float speed) {
    // The comparison is false for NaN, which therefore takes the 0 branch. With log_dur = ln 11
    // and speed 2, expm1 gives 10 and the result is 5 frames. The cap allows 400 frames at speed 1
    // and 1600 at speed 0.25.
    const float d = log_dur > 0.0f ? std::fmin(log_dur, std::log(1.0f + 400.0f)) : 0.0f;
    const double n = std::nearbyint(std::expm1((double) d) / (double) speed);
    return std::max<int64_t>(1, (int64_t) n);
}

// h0 = 0 gives 200 Hz. The limits are reached at h0 = ln 0.25, about -1.39, and h0 = ln 3, about
// 1.10; an exp that overflows to infinity ends at 600.
float tiny_voca_pitch(float h0) { return clamp_low_first(std::exp(h0) * 200.0f, 50.0f, 600.0f); }

bool tiny_voca_stack(const mtmd_context & ctx, tarn_model * model, const std::vector<float> & rows,
                     std::vector<float> & out) {
    const char * func = "tiny_voca_stack";
    // A null model gives width 0 and so fails in the same check as malformed rows.
    const size_t W = model != nullptr ? (size_t) tarn_model_n_embd(model) : 0;
    // rows that do not fill whole rows, or none, cannot make a context
    if (W == 0 || rows.empty() || rows.size() % W != 0 || rows.size() / W > (size_t) INT32_MAX) {
        MTMD_LOG_ERROR("%s: failed to create the context of a frame stack\n", func);
        return false;
    }
    const uint32_t R = (uint32_t) (rows.size() / W);
    tarn_context_params p = tarn_context_default_params();
    // Rows attend to later rows as well as earlier ones, so the context, the batch and the
    // micro-batch are all sized to take all R rows in one pass.
    p.n_ctx = R;
    p.n_batch = R;
    p.n_ubatch = R;
    p.n_seq_max = 1;
    p.n_threads = ctx.n_threads;
    p.n_threads_batch = ctx.n_threads;
    p.pooling_type = 0;
    p.attention_type = 1;
    p.flash_attn_type = ctx.voca_lm_flash_attn;   // auto stays auto
    p.embeddings = true;
    std::unique_ptr<tarn_context, tarn_context_deleter> lctx(tarn_init_from_model(model, p));
    if (!lctx) {
        MTMD_LOG_ERROR("%s: failed to create the context of a frame stack\n", func);
        return false;
    }
    // Declared after lctx, so it is destroyed before the context it was created from.
    std::unique_ptr<tarn_batch_ext, tarn_batch_ext_deleter> batch(tarn_batch_ext_init(lctx.get()));
    if (!batch) {
        MTMD_LOG_ERROR("%s: failed to create the context of a frame stack\n", func);
        return false;
    }
    for (uint32_t i = 0; i < R; ++i) {
        const tarn_batch_ext_embd e = {rows.data() + (size_t) i * W, 1, (uint64_t) W};
        const int32_t idx = tarn_batch_ext_add_embd(batch.get(), 0, e);
        if (idx < 0) {
            MTMD_LOG_ERROR("%s: failed to add a row to the batch (error %d)\n", func, idx);
            return false;
        }
        // All four position components carry the row index, which leaves plain sequence order.
        const tarn_pos pos[4] = {(tarn_pos) i, (tarn_pos) i, (tarn_pos) i, (tarn_pos) i};
        if (!tarn_batch_ext_set_pos_multi(batch.get(), idx, pos) ||
            !tarn_batch_ext_set_output(batch.get(), idx, true)) {
            MTMD_LOG_ERROR("%s: failed to add a row to the batch (error %d)\n", func, -2);
            return false;
        }
    }
    const float * embd = nullptr;
    if (tarn_process(lctx.get(), 1, batch.get()) != 0 || (embd = tarn_get_embeddings(lctx.get())) == nullptr) {
        MTMD_LOG_ERROR("%s: frame stack decode failed\n", func);
        return false;
    }
    // The rows are copied out here because lctx is released on return. The copy takes as many
    // values as went in, so the model's output width must equal its input width W.
    out.assign(embd, embd + rows.size());
    return true;
}

int32_t mtmd_gen_wav_tiny_voca(mtmd_context * mctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                               mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_wav_tiny_voca";
    mtmd_context & ctx = *mctx;
    const mtmd_gen_audio_params & params = *p;
    const mtmd_model & model = *ctx.model_gen;
    const mtmd_tiny_voca_tables & tab = model.tiny_voca;
    // Negative sizes become 0 here and are refused below, so the unsigned products cannot start
    // from a wrapped value.
    const size_t C = model.hparams.n_embd > 0 ? (size_t) model.hparams.n_embd : 0;
    const size_t n = params.n_codes > 0 ? (size_t) params.n_codes : 0;
    if (params.mode != MTMD_GEN_AUDIO_MODE_WAV || params.codes == nullptr || n == 0 || params.feats == nullptr ||
        C == 0 || params.n_feats != (n + 2) * C) {
        MTMD_LOG_ERROR("%s: tiny_voca requires the phoneme tokens, the voice row and the encoder state of each token\n",
                       func);
        return 1;
    }
    // Written as a negated range so that a NaN speed is refused too.
    if (!(params.speed >= 0.25f && params.speed <= 4.0f)) {
        MTMD_LOG_ERROR("%s: speed must be between 0.25 and 4\n", func);
        return 1;
    }
    // Every id is checked before any work starts, because the loops below index token_class with
    // it unchecked.
    for (size_t j = 0; j < n; ++j) {
        const int32_t id = params.codes[j];
        if (id < 0 || (size_t) id >= tab.token_class.size()) {
            MTMD_LOG_ERROR("%s: token out of range (%d)\n", func, id);
            return 1;
        }
    }
    const float * voice = params.feats + C;
    const float * states = params.feats + 2 * C;

    // durations: a (log-duration, audibility) pair per token
    std::vector<float> dur;
    if (!mtmd_gen_run_feats(mctx, state, MTMD_SUBCTX_GEN_PROCESS_LATENT_IN, std::vector<float>(states, states + n * C),
                            dur) ||
        dur.size() != 2 * n) {
        MTMD_LOG_ERROR("%s: duration predictor failed\n", func);
        return 1;
    }
    std::vector<int64_t> frames(n, 0);
    int64_t T = 0;
    for (size_t j = 0; j < n; ++j) {
        const float cls = tab.token_class[(size_t) params.codes[j]];
        // A token of positive class always gets at least one frame. Any other token gets frames
        // only when its audibility is above 0; otherwise it keeps 0 frames and adds nothing to the
        // audio.
        if (cls > 0.0f || dur[2 * j + 1] > 0.0f) {
            frames[j] = tiny_voca_token_frames(dur[2 * j], params.speed);
        }
        T += frames[j];
    }
    // T is 0 when every token was dropped. The upper limit also bounds the frame buffers allocated
    // below.
    if (T < 1 || T > TINY_VOCA_MAX_FRAMES) {
        MTMD_LOG_ERROR("%s: the utterance has %lld frames, it must have 1 to %d, split the text\n", func, (long long) T,
                       TINY_VOCA_MAX_FRAMES);
        return 1;
    }

    // frame expansion: the token's state, its position inside the phoneme and the voice
    std::vector<float> x((size_t) T * C);
    std::vector<size_t> token_of((size_t) T);
    const std::vector<float> & fw = tab.frame_pos_w;
    size_t f = 0;
    for (size_t j = 0; j < n; ++j) {
        const int64_t m = frames[j];
        // Depends on the token's length only, so it is the same for all its frames. For m = 4, g
        // is 0.25 ln 5, about 0.40, while a runs 0.125, 0.375, 0.625, 0.875 and b runs the other
        // way.
        const float g = 0.25f * std::log(1.0f + (float) m);
        for (int64_t k = 0; k < m; ++k, ++f) {
            const float a = ((float) k + 0.5f) / (float) m;
            const float b = 1.0f - a;
            float * row = x.data() + f * C;
            const float * s = states + j * C;
            for (size_t c = 0; c < C; ++c) {
                // frame_pos_w holds three weights per channel, for the rising ramp a, the falling
                // ramp b and the length term g.
                row[c] = s[c] + tab.frame_pos_b[c] + a * fw[c * 3] + b * fw[c * 3 + 1] + g * fw[c * 3 + 2] + voice[c];
            }
            // Remembers which token a frame came from, for the class lookup after the prosody
            // stack.
            token_of[f] = j;
        }
    }

    std::vector<float> prosody;
    if (!tiny_voca_stack(ctx, ctx.prosody_lm.get(), x, prosody) || prosody.size() != x.size()) {
        return 1;
    }
    // pitch, voicing and energy per frame, projected back into the frame rows
    std::vector<float> f0((size_t) T);
    const std::vector<float> & hw = tab.prosody_head_w;
    const std::vector<float> & qw = tab.prosody_proj_w;
    for (size_t k = 0; k < (size_t) T; ++k) {
        const float * P = prosody.data() + k * C;
        float h[3];
        // Three heads with row-major weights: 0 drives pitch, 1 voicing and 2 energy.
        for (size_t l = 0; l < 3; ++l) {
            float acc = 0.0f;
            for (size_t c = 0; c < C; ++c) {
                acc += hw[l * C + c] * P[c];
            }
            h[l] = tab.prosody_head_b[l] + acc;
        }
        float v = h[1];
        // Class 2 forces the frame voiced: a voicing value of -3 becomes 2, so uf below is 1. fmax
        // also replaces a NaN.
        if (tab.token_class[(size_t) params.codes[token_of[k]]] == 2.0f) {
            v = std::fmax(v, 2.0f);
        }
        // f0 is filled for unvoiced frames too; the voicing decision travels only through uf in
        // the row. The pitch fed back is the clamped log value pf, not the Hz value.
        f0[k] = tiny_voca_pitch(h[0]);
        const float pf = clamp_low_first(h[0], -2.0f, 1.5f);
        const float uf = v > 0.0f ? 1.0f : 0.0f;
        const float ef = clamp_low_first(h[2], -4.5f, 3.0f);
        // x is overwritten in place as input for the acoustic stack. The new row is built from the
        // prosody output P, so the old contents are no longer needed.
        float * row = x.data() + k * C;
        for (size_t c = 0; c < C; ++c) {
            row[c] = P[c] + tab.prosody_proj_b[c] + pf * qw[c * 3] + uf * qw[c * 3 + 1] + ef * qw[c * 3 + 2];
        }
    }

    std::vector<float> acoustic;
    if (!tiny_voca_stack(ctx, ctx.acoustic_lm.get(), x, acoustic)) {
        return 1;
    }
    std::vector<float> heads;
    if (!mtmd_gen_run_feats(mctx, state, MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT, acoustic, heads) ||
        heads.size() != (size_t) T * TINY_VOCA_N_VOC) {
        MTMD_LOG_ERROR("%s: source-filter heads failed\n", func);
        return 1;
    }
    tiny_voca_vocode(heads, f0, state->sub->rng, state->samples);
    // The result points into the state's buffer and stays valid only until that buffer is changed
    // or freed.
    out->samples = state->samples.data();
    out->n_samples = state->samples.size();
    return 0;
}
