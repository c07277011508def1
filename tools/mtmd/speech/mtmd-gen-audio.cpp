/*
 * Turns a generation request into codes or samples for whichever audio model a context holds. A
 * caller makes a stream with mtmd_gen_state_init, may copy reference data into it, and then calls
 * mtmd_gen_audio_process step by step. That function settles where to compute, under the context's
 * lock or on a sub-context of the stream's own, and process_impl then branches by model family.
 * What a stream carries between steps lives in its state, and the soprano and kokoro outputs point
 * into it. The service table at the end bundles the entry points for callers.
 */
#include "mtmd-gen-audio.h"

#include "speech/models/models.h"
#include "context/mtmd-context.h"
#include "mtmd-gen-flow.h"
#include "mtmd-gen-state.h"
#include "mtmd-gen-steps.h"
#include "mtmd-gen-tiny-voca.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A null context is described as a model of no family, so mtmd_gen_audio_defaults needs no null
// test before its switch.
mtmd_gen_audio_info gen_info(mtmd_context * mctx) {
    if (mctx == nullptr) {
        return {MTMD_GEN_FAMILY_NONE, 0, 1, 0, "", 0};
    }
    return mtmd_get_gen_audio_info(mctx);
}

const char * voice_name(mtmd_context * mctx, int32_t index) {
    return mctx == nullptr ? nullptr : mtmd_gen_get_voice_name(mctx, index);
}

// Soprano renders the hidden rows of the whole utterance with the vocoder graph, then its inverse
// STFT on the host.
int32_t process_soprano(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                        mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_audio_process_impl";
    const mtmd_model & model = *ctx->model_gen;
    const nabla_tensor * in_w = model.soprano_input_w;
    // The width sits in ne[1] of a three-dimensional weight and in ne[0] otherwise. A missing
    // tensor gives 0, which is refused below before the width serves as a divisor.
    const int64_t width = in_w == nullptr ? 0 : in_w->ne[nabla_n_dims(in_w) == 3 ? 1 : 0];
    // the graph takes its frame count from the projection width, so the two must agree
    if (width <= 0 || width != model.hparams.projection_dim) {
        MTMD_LOG_ERROR("%s: soprano input width %lld does not match the projection width %d\n", func, (long long) width,
                       model.hparams.projection_dim);
        return 1;
    }
    // n_feats counts floats, not frames: at a width of 512, 1536 is 3 frames, while 512 is one
    // frame too few and 1300 does not fill whole frames.
    if (p->mode != MTMD_GEN_AUDIO_MODE_WAV || p->feats == nullptr || p->codes != nullptr || p->n_codes != 0 ||
        p->n_feats < 2 * (size_t) width || p->n_feats % (size_t) width != 0) {
        MTMD_LOG_ERROR("%s: soprano requires at least 2 frames of features, without codes\n", func);
        return 1;
    }
    // The encode parameters hold only a pointer to this copy, so it has to live until encode
    // returns.
    const std::vector<float> feats(p->feats, p->feats + p->n_feats);
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.emplace_back();
    mtmd_image_f32 & e = batch.entries.back();
    // One row of zeros fills the batch entry. The real features travel through ep.feats, so their
    // frame count does not show in the image size.
    e.size_x = (int32_t) width;
    e.size_y = 1;
    e.buf.assign((size_t) width, 0.0f);

    mtmd_encode_params ep;
    ep.n_threads = ctx->n_threads;
    ep.imgs = &batch;
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    ep.feats = &feats;
    // The encoder leaves a spectrum here, not audio; it stays in the state until
    // mtmd_soprano_istft has turned it into samples.
    ep.out_audio = &state->spectrum;
    ep.gen_state = state->sub.get();
    if (!mtmd_gen_subctx(ctx, state).encode(ep)) {
        MTMD_LOG_ERROR("%s: encode failed (gen_wav)\n", func);
        return 1;
    }
    mtmd_soprano_istft(model, state->spectrum, state->samples);
    // The output borrows the state's buffer, so the samples must be read before the stream's next
    // step replaces them or the state is freed.
    out->samples = state->samples.data();
    out->n_samples = state->samples.size();
    return 0;
}

// Kokoro synthesises one segment: its phoneme tokens and their features (voice row, then the
// backbone's rows) through the sub-context's kokoro encode.
int32_t process_kokoro(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                       mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_audio_process_impl";
    if (p->mode != MTMD_GEN_AUDIO_MODE_WAV || p->codes == nullptr || p->n_codes <= 0 || p->feats == nullptr ||
        p->n_feats == 0) {
        MTMD_LOG_ERROR("%s: kokoro requires the phoneme tokens and their features\n", func);
        return 1;
    }
    // NaN and infinity fail the first test, zero and negative speeds the second.
    if (!std::isfinite(p->speed) || !(p->speed > 0.0f)) {
        MTMD_LOG_ERROR("%s: speed must be > 0\n", func);
        return 1;
    }
    const std::vector<int32_t> codes(p->codes, p->codes + p->n_codes);
    const std::vector<float> feats(p->feats, p->feats + p->n_feats);
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.emplace_back();
    mtmd_encode_params ep;
    ep.n_threads = ctx->n_threads;
    ep.imgs = &batch;
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    ep.codes = &codes;
    ep.feats = &feats;
    ep.speed = p->speed;
    // The encoder writes finished samples, so no inverse transform follows as it does for soprano.
    // The output borrows this buffer in the same way.
    ep.out_audio = &state->samples;
    ep.gen_state = state->sub.get();
    if (!mtmd_gen_subctx(ctx, state).encode_kokoro(ep)) {
        MTMD_LOG_ERROR("%s: encode failed (gen_wav)\n", func);
        return 1;
    }
    out->samples = state->samples.data();
    out->n_samples = state->samples.size();
    return 0;
}

// voxcpm2 decodes whole patches of 256 latent values, never codes.
int32_t process_voxcpm2_wav(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                            mtmd_gen_audio_output * out) {
    // 768 values are 3 patches; 700 is refused because 188 values would be left over.
    if (p->feats == nullptr || p->n_feats == 0 || p->n_feats % 256 != 0 || p->codes != nullptr) {
        MTMD_LOG_ERROR("%s: voxcpm2 gen_wav needs whole patches of latents\n", "mtmd_gen_audio_process_impl");
        return 1;
    }
    return mtmd_gen_wav_step(ctx, state, p, out);
}

// Runs one step after mtmd_gen_audio_process has settled the lock and the sub-context. That caller
// also ensures that ctx and out are not null and catches what a step throws, so only the remaining
// arguments are checked here.
int32_t process_impl(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                     mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_audio_process_impl";
    if (!ctx->model_gen || !ctx->ctx_gen) {
        MTMD_LOG_ERROR("%s: model does not support audio generation\n", func);
        return 1;
    }
    // A state is tied to the context that made it, as its sub-state and lane are built from that
    // context's model. Another context's state is refused before anything in it is used.
    if (state == nullptr || state->owner != ctx) {
        MTMD_LOG_ERROR("%s: invalid gen state\n", func);
        return 1;
    }
    if (p == nullptr) {
        MTMD_LOG_ERROR("%s: no request given\n", func);
        return 1;
    }
    // one branch per family that does not take the generic steps; any mode but 0 makes samples
    const bool wav = p->mode != MTMD_GEN_AUDIO_MODE_CODES;
    switch (ctx->model_gen->proj_type) {
        case PROJECTOR_TYPE_YUE2_GEN:
            return wav ? mtmd_gen_wav_yue2(ctx, state, p, out) : mtmd_gen_flow_yue2(ctx, state, p, out);
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN:
            return wav ? mtmd_gen_wav_music3(ctx, state, p, out) : mtmd_gen_code_music3(ctx, state, p, out);
        case PROJECTOR_TYPE_VOXCPM2_GEN:
            return wav ? process_voxcpm2_wav(ctx, state, p, out) : mtmd_gen_code_voxcpm2(ctx, state, p, out);
        case PROJECTOR_TYPE_TINY_VOCA: return mtmd_gen_wav_tiny_voca(ctx, state, p, out);   // checks the mode itself
        case PROJECTOR_TYPE_SOPRANO: return process_soprano(ctx, state, p, out);
        case PROJECTOR_TYPE_KOKORO: return process_kokoro(ctx, state, p, out);
        case PROJECTOR_TYPE_LFM3A_GEN: {
            if (wav) {
                return mtmd_gen_wav_lfm3a(ctx, state, p, out);
            }
            // the depth pass's features are the logits of every codebook
            const int32_t rc = mtmd_gen_code_step(ctx, state, p, out);
            if (rc == 0) {
                // Both fields then name the same memory; nothing is copied.
                out->logits = out->feats;
                out->n_logits = out->n_feats;
            }
            return rc;
        }
        case PROJECTOR_TYPE_ZONOS3_GEN:
            if (wav) {
                return mtmd_gen_wav_zonos3(ctx, state, p, out);
            }
            // In codes mode this family has no step of its own and leaves the switch for the
            // generic one, as chatterbox does below.
            break;
        case PROJECTOR_TYPE_CHATTERBOX:
            if (wav) {
                return mtmd_gen_wav_chatterbox(ctx, state, p, out);
            }
            break;
        default: break;
    }
    return wav ? mtmd_gen_wav_step(ctx, state, p, out) : mtmd_gen_code_step(ctx, state, p, out);
}

// The families whose process reads only the stream's own state, its sub-context and the model:
// their steps may compute on the stream's own sub-context beside another stream's. The others
// reach shared text-model contexts and always take the context's lock.
bool family_steps_alone(int32_t proj_type) {
    switch (proj_type) {
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
        case PROJECTOR_TYPE_FISH_S2_GEN:
        case PROJECTOR_TYPE_POCKETTTS_GEN:
        case PROJECTOR_TYPE_MOSHI_GEN:
        case PROJECTOR_TYPE_DRAMA3_GEN:
        case PROJECTOR_TYPE_LFM3A_GEN:
        case PROJECTOR_TYPE_ZONOS3_GEN: return true;
        // A family not listed above waits for the context's lock. Add one only once its steps are
        // known to touch nothing that two streams share.
        default: return false;
    }
}

// The stream's own sub-context, made on first use: backends like the context's (same device,
// threads and evaluation callback) and a generation sub-context with the same settings, so that
// its graphs compute as the context's would. Null when it cannot be made (after a message).
mtmd_subctx * stream_lane(mtmd_context * ctx, mtmd_gen_state * state) {
    // This test needs no lock because a stream is stepped by one caller at a time.
    if (state->lane) {
        return state->lane.get();
    }
    // This is not ctx->mutex, which the other stream holds during its step: waiting for that one
    // here would undo the gain of having a lane. Streams of one context therefore make their lanes
    // one after another.
    std::lock_guard<std::mutex> lock(ctx->lane_mutex);
    try {
        // The backends come first because the sub-context is built on them; after a failure the
        // two are dropped in the opposite order.
        state->lane_backends =
            std::make_unique<mtmd_backends>(ctx->gen_device, ctx->n_threads, (size_t) ctx->model_gen->max_graph_nodes,
                                            ctx->gen_eval_cb, ctx->gen_eval_cb_data);
        state->lane = std::make_unique<mtmd_subctx>(*ctx->model_gen, *state->lane_backends, ctx->gen_params);
    } catch (const std::exception & e) {
        // Clearing both means that the next step to find the context busy tries again, rather than
        // meeting half a lane.
        state->lane.reset();
        state->lane_backends.reset();
        MTMD_LOG_WARN("%s: the stream waits for the context: %s\n", "mtmd_gen_audio_process", e.what());
        return nullptr;
    }
    return state->lane.get();
}

// Points the state's steps at a sub-context for the life of the object.
struct run_on_scope {
    run_on_scope(mtmd_gen_state * state, mtmd_subctx * on) : state(state) {
        if (state != nullptr) {
            state->run_on = on;
        }
    }
    // The destructor also runs when a step throws, so run_on cannot outlast the step it was set
    // for.
    ~run_on_scope() {
        if (state != nullptr) {
            state->run_on = nullptr;
        }
    }
    // A copy would clear run_on at its own end while the step of the first object was still
    // running.
    run_on_scope(const run_on_scope &) = delete;
    run_on_scope & operator=(const run_on_scope &) = delete;
    mtmd_gen_state * state;
};

}   // namespace

// Starts from a default-constructed request and sets only what differs by family, so fields not
// named in a case keep their constructed values. A null context or an unlisted family gets just
// the speed of 1.
mtmd_gen_audio_params mtmd_gen_audio_defaults(mtmd_context * mctx) {
    mtmd_gen_audio_params p;
    p.speed = 1.0f;
    auto sampling = [&p](int32_t top_k, float top_p, float temperature) {
        p.top_k = top_k;
        p.top_p = top_p;
        p.temperature = temperature;
    };
    switch (gen_info(mctx).family) {
        case MTMD_GEN_FAMILY_QWEN3TTS: sampling(50, 1.0f, 0.9f); break;
        case MTMD_GEN_FAMILY_POCKETTTS: sampling(50, 1.0f, 0.3f); break;
        case MTMD_GEN_FAMILY_MOSHI: sampling(250, 1.0f, 0.8f); break;
        case MTMD_GEN_FAMILY_DRAMA3: sampling(30, 0.9f, 1.0f); break;
        case MTMD_GEN_FAMILY_ZONOS3:
            sampling(80, 0.69f, 0.75f);
            p.rep_penalty = 2.4f;
            p.rep_window = 96;
            break;
        case MTMD_GEN_FAMILY_MINIMAX_MUSIC3: sampling(50, 1.0f, 1.0f); break;
        case MTMD_GEN_FAMILY_VOXCPM2:
            p.temperature = 1.0f;
            p.flow_steps = 10;
            p.cfg_scale = 2.0f;
            break;
        case MTMD_GEN_FAMILY_LFM3A: {
            // the file's own sampling settings
            const mtmd_hparams & hp = mctx->model_gen->hparams;
            sampling(hp.gen_top_k, 1.0f, hp.gen_temp);
            p.rep_penalty = hp.gen_penalty_repeat;
            p.rep_window = hp.gen_penalty_last_n;
            break;
        }
        // These families start in samples mode because a codes request is of no use to them:
        // process_soprano and process_kokoro refuse it.
        case MTMD_GEN_FAMILY_KOKORO:
        case MTMD_GEN_FAMILY_SOPRANO:
        case MTMD_GEN_FAMILY_TINY_VOCA: p.mode = MTMD_GEN_AUDIO_MODE_WAV; break;
        default: break;
    }
    return p;
}

int32_t mtmd_gen_audio_process(mtmd_context * mctx, mtmd_gen_state * state, const mtmd_gen_audio_params * params,
                               mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_audio_process";
    // The output is emptied before the first check, so a refused request cannot leave pointers
    // from an earlier step in it.
    if (out != nullptr) {
        *out = mtmd_gen_audio_output();
    }
    if (mctx == nullptr || out == nullptr) {
        MTMD_LOG_ERROR("%s: model does not support audio generation\n", func);
        return 1;
    }
    // A stream that finds the context busy with another stream's step computes on its own
    // sub-context instead of waiting, where its family's graphs touch nothing the two share; the
    // context's lock is not held across that compute. Each stream's steps stay in its caller's
    // order, as a stream is stepped by one caller at a time.
    std::unique_lock<std::mutex> lock(mctx->mutex, std::defer_lock);
    mtmd_subctx * lane = nullptr;
    // The owner is compared here as well, because a lane is built from mctx but stored in the
    // state. A foreign state takes the locked path and is refused in process_impl.
    const bool alone = state != nullptr && state->owner == mctx && mctx->model_gen && mctx->ctx_gen &&
                       family_steps_alone(mctx->model_gen->proj_type);
    // There are three outcomes. With the lock free, the step holds it and uses the context's
    // sub-context; with the lock busy, it uses a lane and holds no lock; with no lane allowed or
    // none made, it waits. A family that may not run alone skips try_lock and goes straight to the
    // waiting lock below.
    if (!alone || !lock.try_lock()) {
        lane = alone ? stream_lane(mctx, state) : nullptr;
        if (lane == nullptr) {
            lock.lock();
        }
    }
    // Without a lane the scope receives a null state and changes nothing.
    const run_on_scope on(lane != nullptr ? state : nullptr, lane);
    // A standard exception from a step ends here: whatever the step had already put into out is
    // cleared and the caller gets 1.
    try {
        return process_impl(mctx, state, params, out);
    } catch (const std::exception & e) {
        *out = mtmd_gen_audio_output();
        MTMD_LOG_ERROR("%s: error: %s\n", func, e.what());
        return 1;
    }
}

// Makes a stream that keeps a pointer to mctx, so the context must outlive it. The unique_ptr owns
// the state until release, which means every early return frees what was built so far. The caller
// ends a finished stream with mtmd_gen_state_free.
mtmd_gen_state * mtmd_gen_state_init(mtmd_context * mctx, uint32_t seed) {
    if (mctx == nullptr || !mctx->ctx_gen) {
        MTMD_LOG_ERROR("%s: model does not support audio generation\n", "mtmd_gen_state_init");
        return nullptr;
    }
    auto state = std::make_unique<mtmd_gen_state>();
    state->owner = mctx;
    {
        // The sub-state comes from the context's shared sub-context, so a step running there under
        // the lock has to finish first.
        std::lock_guard<std::mutex> lock(mctx->mutex);
        state->sub = mctx->ctx_gen->gen_state_init(seed);
    }
    if (!state->sub) {
        return nullptr;
    }
    if (mctx->model_gen->proj_type == PROJECTOR_TYPE_LFM3A_GEN) {
        const mtmd_hparams & hp = mctx->model_gen->hparams;
        // the inverse STFT takes 0 < hop <= n_fft; a file outside that has no stream to give
        if (hp.audio_hop_len <= 0 || hp.audio_n_fft < hp.audio_hop_len) {
            MTMD_LOG_ERROR("%s: invalid inverse STFT sizes (n_fft %d, hop %d)\n", "mtmd_gen_state_init", hp.audio_n_fft,
                           hp.audio_hop_len);
            return nullptr;
        }
        state->stft = std::make_unique<mtmd_stft>();
        mtmd_stft_init(*state->stft, hp.audio_n_fft, hp.audio_hop_len);
    }
    if (mctx->model_gen->proj_type == PROJECTOR_TYPE_VOXCPM2_GEN) {
        if (mctx->res_lm) {
            // Each stream gets its own context over the shared residual weights, so its past rows
            // do not mix with another stream's. It holds a single sequence of at most
            // MTMD_VOXCPM2_RES_MAX_ROWS rows.
            tarn_context_params cp = tarn_context_default_params();
            cp.n_ctx = MTMD_VOXCPM2_RES_MAX_ROWS;
            cp.n_seq_max = 1;
            cp.n_threads = mctx->n_threads;
            cp.n_threads_batch = mctx->n_threads;
            cp.pooling_type = 0;
            cp.flash_attn_type = mctx->res_lm_flash_attn;
            cp.embeddings = true;
            state->res_ctx.reset(tarn_init_from_model(mctx->res_lm.get(), cp));
        }
        // Covers both causes at once: a context without a residual model and a creation that
        // failed.
        if (!state->res_ctx) {
            MTMD_LOG_ERROR("%s: cannot create the residual LM context\n", "mtmd_gen_state_init");
            return nullptr;
        }
        state->res_prefix.assign(MTMD_VOXCPM2_PATCH, 0.0f);
    }
    return state.release();
}

// A null state is accepted, as delete ignores it.
void mtmd_gen_state_free(mtmd_gen_state * state) { delete state; }

// Takes a stream back to its start without building a new one. The reference data and the lane
// stay, while everything gathered from earlier steps that would influence the next one is cleared.
void mtmd_gen_state_reset(mtmd_gen_state * state) {
    if (state == nullptr) {
        return;
    }
    // the generator keeps its position: a reset stream does not repeat its draws
    if (state->sub && state->sub->buf.get() != nullptr) {
        nabla_backend_buffer_clear(state->sub->buf.get(), 0);
    }
    // Only the mark is cleared, not the reference, so the restarted stream counts as not yet
    // prefixed with it.
    state->ref_prefixed = false;
    if (state->stft) {
        // The sizes are read out first because the assignment below destroys the object that holds
        // them.
        const int32_t n_fft = state->stft->n_fft;
        const int32_t hop = state->stft->hop_length;
        state->stft = std::make_unique<mtmd_stft>();
        mtmd_stft_init(*state->stft, n_fft, hop);
    }
    state->synth.reset();
    if (state->res_ctx) {
        // The cached rows, the position and the prefix must be cleared together: a position left
        // above 0 would refer to rows the memory no longer holds.
        tarn_memory_clear(tarn_get_memory(state->res_ctx.get()), true);
        state->res_n_past = 0;
        std::fill(state->res_prefix.begin(), state->res_prefix.end(), 0.0f);
    }
    state->keep_latents.clear();
    state->keep_cond.clear();
}

// Copies the reference data of the context's last encode into the stream, so that encode has to
// come first. Later encodes leave the stream's tokens as they are until this is called again.
int32_t mtmd_gen_state_set_ref(mtmd_context * mctx, mtmd_gen_state * state) {
    const char * func = "mtmd_gen_state_set_ref";
    if (mctx == nullptr || state == nullptr || state->owner != mctx) {
        MTMD_LOG_ERROR("%s: invalid gen state\n", func);
        return 1;
    }
    if (mctx->ref_data.tokens.empty()) {
        MTMD_LOG_ERROR("%s: the last encode produced no reference data\n", func);
        return 1;
    }
    state->ref = mctx->ref_data;
    // The new reference has not been put before the stream yet, whatever was done with the
    // previous one.
    state->ref_prefixed = false;
    return 0;
}

// The pointer leads into the state: it is valid only while the state lives, and
// mtmd_gen_state_set_ref changes what it shows.
const mtmd_gen_ref * mtmd_gen_state_get_ref(const mtmd_gen_state * state) {
    return state != nullptr ? &state->ref : nullptr;
}

// Exposes just the tokens of the same reference data, with the same lifetime as
// mtmd_gen_state_get_ref.
const std::vector<int32_t> * mtmd_gen_state_get_codes(const mtmd_gen_state * state) {
    return state != nullptr ? &state->ref.tokens : nullptr;
}

// Each call returns a fresh table by value, so a caller can replace single entries in its copy and
// keep the rest.
mtmd_gen_audio_services mtmd_gen_audio_services_default() {
    mtmd_gen_audio_services s;
    s.get_info = gen_info;
    s.defaults = mtmd_gen_audio_defaults;
    s.process = mtmd_gen_audio_process;
    s.state_init = mtmd_gen_state_init;
    s.state_free = mtmd_gen_state_free;
    s.state_reset = mtmd_gen_state_reset;
    s.read_tensor = mtmd_gen_read_tensor;
    s.voice_name = voice_name;
    s.encode_speaker = mtmd_gen_encode_speaker;
    s.set_ref = mtmd_gen_state_set_ref;
    // The null test comes first, so this entry answers false for a missing context instead of
    // passing it on.
    s.support_audio = [](mtmd_context * mctx) { return mctx != nullptr && mtmd_support_audio(mctx); };
    s.get_codes = mtmd_gen_state_get_codes;
    return s;
}

// One table serves the whole process and is filled on the first call. It is handed out by
// reference, so an entry assigned through it is seen by every later caller.
mtmd_gen_audio_services & mtmd_gen_audio_services_current() {
    static mtmd_gen_audio_services s = mtmd_gen_audio_services_default();
    return s;
}
