/*
 * Turns one request of a generation stream into codes or audio, with a shared code step and
 * waveform step and variants for models that need other inputs or work on the host. Each step
 * checks its input, fills an encode request, runs it on the stream's sub-context, and leaves the
 * results in the state. The output record then points into the state's vectors, so a later step on
 * the same stream can invalidate it. For lfm3a and zonos3 the calls must come in stream order,
 * because audio overlaps between them, and a call without codes drains the tail and resets the
 * state. Failures are logged and return 1, success returns 0.
 */
#include "mtmd-gen-steps.h"

#include "context/mtmd-context.h"
#include "mtmd-gen-state.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// The steps that are not given a func string of their own log under this name.
const char * const k_dispatch = "mtmd_gen_audio_process_impl";

// Zonos3's band synthesis: bands of 736 and 2208 points at a hop of 184, resampled 736 -> 735.
constexpr int32_t k_zonos3_n_fft0 = 736;
// Three times the smaller size; both are whole numbers of hops, 736 / 184 = 4 and 2208 / 184 = 12.
constexpr int32_t k_zonos3_n_fft1 = 2208;
constexpr int32_t k_zonos3_hop = 184;
constexpr int32_t k_zonos3_rs_orig = 736;
constexpr int32_t k_zonos3_rs_new = 735;
constexpr int32_t k_zonos3_frame_codes = 10;

// lfm3a's log magnitudes are capped where the transform of a full frame of such bins still fits a
// float; far beyond full scale either way.
constexpr float k_lfm3a_max_log_mag = 50.0f;

// yue2's VAE takes latent frames of 64 values.
constexpr size_t k_yue2_latent = 64;

// A null pointer and a count of zero or less both mean absent, which the lfm3a and zonos3 steps
// take as the end of the stream.
bool has_codes(const mtmd_gen_audio_params * p) { return p->codes != nullptr && p->n_codes > 0; }
bool has_feats(const mtmd_gen_audio_params * p) { return p->feats != nullptr && p->n_feats > 0; }

std::vector<int32_t> codes_of(const mtmd_gen_audio_params * p) {
    return has_codes(p) ? std::vector<int32_t>(p->codes, p->codes + p->n_codes) : std::vector<int32_t>();
}

// Call this after the last change to state->samples: growing the vector may move its buffer and
// leave out->samples dangling.
void point_at_audio(mtmd_gen_state * state, mtmd_gen_audio_output * out) {
    out->samples = state->samples.data();
    out->n_samples = state->samples.size();
}

// The codec of lfm3a and zonos3: the codes of one step through the waveform process into
// spectral features.
bool run_codec(mtmd_context * ctx, mtmd_gen_state * state, const std::vector<int32_t> & codes,
               std::vector<float> & feats) {
    mtmd_image_f32_batch batch = mtmd_gen_placeholder_batch();
    mtmd_encode_params ep;
    ep.n_threads = ctx->n_threads;
    ep.imgs = &batch;
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    ep.codes = &codes;
    // The waveform process is asked for features here, not out_audio, because the callers do the
    // final synthesis on the host with state kept between calls.
    ep.out_feats = &feats;
    ep.gen_state = state->sub.get();
    return mtmd_gen_subctx(ctx, state).encode(ep);
}

// The qwen3tts reference frames that go in front of a chunk of codes: the last
// min(R, max(0, L - C)) of them, L the most frames one decoder run takes.
int64_t qwen3tts_prefix(const mtmd_model & model, mtmd_gen_state * state, std::vector<int32_t> & codes) {
    // Returns how many frames went in front, so that the caller can cut their audio off again; 0
    // leaves codes as they were. With 50 reference frames, a chunk of 30 and a limit of 60, n =
    // min(50, 60 - 30) = 30, and the last 30 reference frames are inserted.
    if (model.proj_type != PROJECTOR_TYPE_QWEN3TTS_GEN || state->ref.tokens.empty() || state->ref_prefixed ||
        model.code_head == nullptr) {
        return 0;
    }
    // Set before n is known: a first chunk that already fills the decoder uses up the stream's
    // single prefix, and later chunks go without one.
    state->ref_prefixed = true;
    const int64_t per_frame = model.code_head->ne[2] + 1;
    const int64_t n_ctx = model.hparams.codec_tfm_context;
    const int64_t c = (int64_t) codes.size() / per_frame;
    // The division drops an incomplete last frame, and end is computed from r, so the inserted
    // codes start and stop on frame boundaries.
    const int64_t r = (int64_t) state->ref.tokens.size() / per_frame;
    const int64_t n = std::min(r, std::max<int64_t>(0, n_ctx - c));
    if (n > 0) {
        const auto end = state->ref.tokens.begin() + (std::ptrdiff_t)(r * per_frame);
        codes.insert(codes.begin(), end - (std::ptrdiff_t)(n * per_frame), end);
    }
    return n;
}

}   // namespace

// Runs the generator on one backbone hidden row, or on a row of zeros when hidden is null. A given
// hidden row must hold width floats, the width being the generation model's.
int32_t mtmd_gen_code_step(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                           mtmd_gen_audio_output * out) {
    const int32_t width = mtmd_model_n_mmproj_embd(*ctx->model_gen);
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.emplace_back();
    mtmd_image_f32 & e = batch.entries.back();
    e.size_x = width;
    e.size_y = 1;
    if (p->hidden != nullptr) {
        e.buf.assign(p->hidden, p->hidden + width);
    } else {
        e.buf.assign((size_t) width, 0.0f);
    }
    const std::vector<int32_t> codes = codes_of(p);
    std::vector<float> embd((size_t) width, 0.0f);   // encode wants its exact size
    std::vector<int32_t> out_codes;
    std::vector<float> out_feats;
    bool eos = false;

    mtmd_encode_params ep;
    ep.n_threads = ctx->n_threads;
    ep.imgs = &batch;
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
    ep.code0 = p->code0;
    ep.top_k = p->top_k;
    ep.top_p = p->top_p;
    ep.temperature = p->temperature;
    ep.out_embd = &embd;
    ep.out_codes = &out_codes;
    ep.out_feats = &out_feats;
    ep.out_eos = &eos;
    // Tests the pointer and not the count: a non-null codes with n_codes of 0 passes an empty
    // vector, while a null one passes no vector at all.
    ep.codes = p->codes != nullptr ? &codes : nullptr;
    ep.gen_state = state->sub.get();
    if (!mtmd_gen_subctx(ctx, state).encode(ep)) {
        MTMD_LOG_ERROR("%s: encode failed (gen_code)\n", k_dispatch);
        return 1;
    }
    // The results stay in locals until encode has succeeded, so a failed step leaves the previous
    // step's outputs intact.
    state->embd = std::move(embd);
    state->codes = std::move(out_codes);
    state->feats = std::move(out_feats);
    out->next_embd = state->embd.data();
    out->codes = state->codes.data();
    out->n_codes = state->codes.size();
    out->feats = state->feats.data();
    out->n_feats = state->feats.size();
    out->stop = eos;
    return 0;
}

int32_t mtmd_gen_wav_step(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                          mtmd_gen_audio_output * out) {
    // The two are equal when both inputs are present or both are missing, and either case is
    // refused.
    if (has_codes(p) == has_feats(p)) {
        MTMD_LOG_ERROR("%s: gen_wav requires exactly one of codes or feats\n", k_dispatch);
        return 1;
    }
    std::vector<int32_t> codes = codes_of(p);
    const std::vector<float> feats =
        has_feats(p) ? std::vector<float>(p->feats, p->feats + p->n_feats) : std::vector<float>();
    mtmd_image_f32_batch batch = mtmd_gen_placeholder_batch();
    mtmd_encode_params ep;
    ep.n_threads = ctx->n_threads;
    ep.imgs = &batch;
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    ep.out_audio = &state->samples;
    ep.gen_state = state->sub.get();
    int64_t n_prefix = 0;
    if (!codes.empty()) {
        // This may grow codes in place, so from here on codes.size() counts the reference frames
        // as well as the caller's.
        n_prefix = qwen3tts_prefix(*ctx->model_gen, state, codes);
        ep.codes = &codes;
    } else {
        ep.feats = &feats;
    }
    if (!mtmd_gen_subctx(ctx, state).encode(ep)) {
        MTMD_LOG_ERROR("%s: encode failed (code2wav)\n", k_dispatch);
        return 1;
    }
    if (n_prefix > 0) {
        const int64_t per_frame = ctx->model_gen->code_head->ne[2] + 1;
        const size_t n_total = codes.size() / (size_t) per_frame;
        // The decoder's output also covers the prefix, so its share is cut from the front. With 30
        // prefix frames among 60 in total and 115200 samples, a frame is 1920 samples and 57600
        // are dropped. n_total cannot be 0 here, since codes holds at least the n_prefix frames.
        const size_t drop = std::min(state->samples.size(), (size_t) n_prefix * (state->samples.size() / n_total));
        state->samples.erase(state->samples.begin(), state->samples.begin() + (std::ptrdiff_t) drop);
    }
    point_at_audio(state, out);
    return 0;
}

// Decodes codes in the voice of the state's reference, so a reference must be set before the first
// call; without one the step fails before any encoding.
int32_t mtmd_gen_wav_chatterbox(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                                mtmd_gen_audio_output * out) {
    if (!has_codes(p)) {
        MTMD_LOG_ERROR("%s: codes required for gen_wav\n", k_dispatch);
        return 1;
    }
    if (state->ref.tokens.empty()) {
        MTMD_LOG_ERROR("%s: gen_wav needs a voice reference, see mtmd_gen_state_set_ref()\n", k_dispatch);
        return 1;
    }
    const std::vector<int32_t> codes = codes_of(p);
    mtmd_image_f32_batch batch = mtmd_gen_placeholder_batch();
    mtmd_encode_params ep;
    ep.n_threads = ctx->n_threads;
    ep.imgs = &batch;
    // the speech tokens after the reference's go to mel frames, then through the host vocoder
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_MEL;
    ep.codes = &codes;
    ep.ref = &state->ref;
    ep.out_audio = &state->samples;
    ep.gen_state = state->sub.get();
    if (!mtmd_gen_subctx(ctx, state).encode(ep)) {
        MTMD_LOG_ERROR("%s: encode failed (gen_wav)\n", k_dispatch);
        return 1;
    }
    point_at_audio(state, out);
    return 0;
}

// Codes become spectrum frames in the codec, and each frame goes through the inverse transform,
// whose overlap-add tail lives in state->stft between calls.
int32_t mtmd_gen_wav_lfm3a(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                           mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_wav_lfm3a";
    const mtmd_hparams & hp = ctx->model_gen->hparams;
    const int32_t n_fft = hp.audio_n_fft;
    const int32_t hop = hp.audio_hop_len;
    // A real transform of n_fft points has n_fft / 2 + 1 distinct bins: 1280 points give 641 bins,
    // so a frame is 1282 floats of features.
    const int32_t n_bins = n_fft / 2 + 1;
    state->samples.clear();
    if (has_codes(p)) {
        const std::vector<int32_t> codes = codes_of(p);
        std::vector<float> feats;
        if (!run_codec(ctx, state, codes, feats)) {
            MTMD_LOG_ERROR("%s: encode failed (codec)\n", func);
            return 1;
        }
        // clang-format off
        NABLA_ASSERT(feats.size() % (2 * (size_t) n_bins) == 0);
        // clang-format on
        // each frame: the bins' log-magnitudes, then their phases
        std::vector<float> bins(2 * (size_t) n_bins);
        for (size_t f = 0; f < feats.size(); f += 2 * (size_t) n_bins) {
            const float * logmag = feats.data() + f;
            const float * phase = logmag + n_bins;
            for (int32_t k = 0; k < n_bins; ++k) {
                // bounded so that a wild spectrum stays finite through the transform
                const float mag = std::exp(std::min(logmag[k], k_lfm3a_max_log_mag));
                // Polar to rectangular, stored as real and imaginary pairs: magnitude 2 at phase 0
                // becomes (2, 0).
                bins[2 * (size_t) k] = mag * std::cos(phase[k]);
                bins[2 * (size_t) k + 1] = mag * std::sin(phase[k]);
            }
            // Frames must go in time order, as each one is added onto the tail the one before it
            // left.
            const std::vector<float> s = mtmd_istft_frame(*state->stft, bins.data());
            state->samples.insert(state->samples.end(), s.begin(), s.end());
        }
    } else {
        // the end of the stream: the tail without the half window the head skipped
        state->samples = mtmd_istft_flush(*state->stft);
        // With n_fft 1280 and hop 320 this cuts 480 samples; the min keeps the subtraction below
        // from wrapping when the tail is shorter.
        const size_t cut = std::min((size_t) ((n_fft - hop) / 2), state->samples.size());
        state->samples.resize(state->samples.size() - cut);
        // Must follow the flush, which still needs the tail in state->stft. The samples are handed
        // out after the reset, so the reset has to leave state->samples in place.
        mtmd_gen_state_reset(state);
    }
    // the transform does not bound its output: samples beyond full scale are clipped, and a
    // spectrum that was not a number leaves silence rather than NaN
    for (float & x : state->samples) {
        // Infinities become 0 too, not full scale: 1.7 gives 1.0, but +inf gives 0.0.
        x = std::isfinite(x) ? std::min(1.0f, std::max(-1.0f, x)) : 0.0f;
    }
    point_at_audio(state, out);
    return 0;
}

// Codes become spectral rows in the codec, and the band synthesiser turns those into samples,
// carrying its own state from call to call.
int32_t mtmd_gen_wav_zonos3(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                            mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_wav_zonos3";
    const mtmd_model & model = *ctx->model_gen;
    // Built once per stream and before the branch, so that an ending call with no frames before it
    // still has a synthesiser to finish.
    if (!state->synth) {
        state->synth =
            std::make_unique<mtmd_audio_resample_fir>(model.zonos3_mixer, model.zonos3_resample, k_zonos3_n_fft0,
                                                      k_zonos3_n_fft1, k_zonos3_hop, k_zonos3_rs_orig, k_zonos3_rs_new);
    }
    state->samples.clear();
    if (has_codes(p)) {
        // 20 codes are two frames and pass; 25 would leave half a frame and are refused before the
        // codec runs.
        if (p->n_codes % k_zonos3_frame_codes != 0) {
            MTMD_LOG_ERROR("%s: expected whole frames of %d codes\n", func, k_zonos3_frame_codes);
            return 1;
        }
        const std::vector<int32_t> codes = codes_of(p);
        std::vector<float> spec;
        if (!run_codec(ctx, state, codes, spec)) {
            MTMD_LOG_ERROR("%s: encode failed (codec)\n", func);
            return 1;
        }
        const int32_t n_rows = state->synth->row_size();
        // clang-format off
        NABLA_ASSERT(spec.size() % (size_t) n_rows == 0);
        // clang-format on
        state->synth->push_frames(spec.data(), (int64_t) (spec.size() / (size_t) n_rows), state->samples);
    } else {
        // Drains what the synthesiser still holds, so it has to run before the state is reset.
        state->synth->finish(state->samples);
        mtmd_gen_state_reset(state);
    }
    point_at_audio(state, out);
    return 0;
}

int32_t mtmd_gen_wav_yue2(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                          mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_wav_yue2";
    // 128 values are two latent frames and pass; 100 are refused, as are absent feats.
    if (!has_feats(p) || p->n_feats % k_yue2_latent != 0) {
        MTMD_LOG_ERROR("%s: yue2 needs whole latent frames\n", func);
        return 1;
    }
    const std::vector<float> feats(p->feats, p->feats + p->n_feats);
    if (!mtmd_gen_run_feats(ctx, state, MTMD_SUBCTX_GEN_PROCESS_GEN_WAV, feats, state->samples)) {
        MTMD_LOG_ERROR("%s: encode failed (vae)\n", func);
        return 1;
    }
    // Clips to full scale: 1.3 becomes 1.0 and -1.2 becomes -1.0.
    for (float & s : state->samples) {
        s = std::min(1.0f, std::max(-1.0f, s));
    }
    point_at_audio(state, out);
    return 0;
}

// Runs the depth decoder on one or two hidden rows, told apart by n_feats alone, which must be
// exactly width or 2 * width.
int32_t mtmd_gen_code_music3(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                             mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_code_music3";
    const size_t width = (size_t) mtmd_model_n_mmproj_embd(*ctx->model_gen);
    if (p->feats == nullptr || (p->n_feats != width && p->n_feats != 2 * width)) {
        MTMD_LOG_ERROR("%s: minimax_music3 needs 1 or 2 backbone hidden rows\n", func);
        return 1;
    }
    const std::vector<float> feats(p->feats, p->feats + p->n_feats);
    std::vector<float> embd(width, 0.0f);
    // Threads, batch, feats and generator state are left unset here because
    // mtmd_gen_run_placeholder fills them in.
    mtmd_encode_params ep;
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
    ep.code0 = p->code0;
    // top_k and top_p are fixed for this model, so the caller's values have no effect; only the
    // temperature and the guidance scale are taken from the request.
    ep.top_k = 50;
    ep.top_p = 1.0f;
    ep.temperature = p->temperature;
    // A scale of zero or less means unset and falls back to 1.5, so guidance cannot be turned off
    // by passing 0.
    ep.cfg_scale = p->cfg_scale > 0.0f ? p->cfg_scale : 1.5f;
    // Codes and feats are written straight into the state, unlike embd, so after a failed step
    // their earlier contents should not be relied on.
    ep.out_codes = &state->codes;
    ep.out_feats = &state->feats;
    ep.out_embd = &embd;
    if (!mtmd_gen_run_placeholder(ctx, state, ep, feats)) {
        MTMD_LOG_ERROR("%s: encode failed (depth decoder)\n", func);
        return 1;
    }
    state->embd = std::move(embd);
    out->next_embd = state->embd.data();
    out->codes = state->codes.data();
    out->n_codes = state->codes.size();
    out->feats = state->feats.data();
    out->n_feats = state->feats.size();
    return 0;
}
