/*
 * Turns hidden states, latents or condition rows into audio features or samples for three model
 * families, by integrating a learned velocity between noise and data or by asking the encoder for
 * a flow step. voxcpm2 advances one patch per call and feeds it back into the next, yue2 solves a
 * whole song in one call on top of a saved backbone prompt, and minimax_music3 renders a segment
 * that overlaps the one before it. What must survive between calls (random generator, residual row
 * count, last patch, kept frames) lives in the generation state. Results are stored there too and
 * handed out as pointers, so a later call on the same state can invalidate them. The entry points
 * return 0, or 1 after a logged message, and expect a context with a loaded generation model.
 */
#include "mtmd-gen-flow.h"

#include "context/mtmd-context.h"
#include "speech/models/mtmd-gen-draws.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

using batch_ptr = std::unique_ptr<tarn_batch_ext, mtmd_tarn_batch_ext_deleter>;

// The model's tensor dimension i, 0 when the tensor is absent.
int64_t named_ne(const mtmd_model & model, const char * name, int i) {
    const auto it = model.named_tensors.find(name);
    // A null entry counts as absent as well, so callers can test the returned 0 instead of the
    // pointer.
    return it == model.named_tensors.end() || it->second == nullptr ? 0 : it->second->ne[i];
}

// Adds row i of rows (width floats) at pos as an output of sequence 0; the batch's index, negative
// when refused.
int32_t add_row(tarn_batch_ext * batch, const float * row, size_t width, tarn_pos pos) {
    const tarn_batch_ext_embd e = {row, 1, (uint64_t) width};
    const int32_t idx = tarn_batch_ext_add_embd(batch, 0, e);
    if (idx < 0) {
        return idx;
    }
    // All four position components get the same value, so a row simply sits at one place in the
    // sequence.
    const tarn_pos p4[4] = {pos, pos, pos, pos};
    if (!tarn_batch_ext_set_pos_multi(batch, idx, p4) || !tarn_batch_ext_set_output(batch, idx, true)) {
        // The row is already in the batch at this point, so after a negative result the batch must
        // be dropped or cleared, not decoded.
        return -2;
    }
    return idx;
}

// The distribution lives for one call only; just the generator's position carries over, so the
// order and size of the draws decide what a seed produces.
void normals(std::mt19937 & rng, std::vector<float> & v) {
    mtmd_gen_normal normal(0.0f, 1.0f);
    for (float & x : v) {
        x = normal(rng);
    }
}

}   // namespace

//
// voxcpm2
//

int32_t mtmd_gen_code_voxcpm2(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                              mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_code_voxcpm2";
    // The clamp keeps a negative width from turning into a huge size_t; 0 is then refused below.
    const size_t W = (size_t) std::max(0, mtmd_model_n_mmproj_embd(*ctx->model_gen));
    const bool prefill = p->code0 < 0;
    // Only a prefill (code0 below 0) takes several rows: code0 = -1 with n_codes = 12 gives 12
    // rows, while code0 = 0 with n_codes = 12 still gives 1. p->hidden must hold c * W floats.
    const int64_t c = prefill && p->n_codes >= 2 ? p->n_codes : 1;
    if (p->hidden == nullptr || W == 0 || (p->feats != nullptr && p->n_feats != (size_t) c * W)) {
        MTMD_LOG_ERROR("%s: voxcpm2 needs the hidden states, and the input rows for audio rows\n", func);
        return 1;
    }
    const int32_t S = p->flow_steps > 0 ? p->flow_steps : 10;
    // A prefill returns before the flow, so its step count is not checked.
    if (!prefill && (S < 2 || S > 32)) {
        MTMD_LOG_ERROR("%s: flow steps must be in [2, %d]\n", func, 32);
        return 1;
    }
    // The sum is taken in 64 bits and tested before anything runs, so a refused call leaves the
    // residual context and its row count as they were.
    if ((int64_t) state->res_n_past + c > MTMD_VOXCPM2_RES_MAX_ROWS) {
        MTMD_LOG_ERROR("%s: the residual LM holds at most %d rows\n", func, MTMD_VOXCPM2_RES_MAX_ROWS);
        return 1;
    }
    tarn_context * res = state->res_ctx.get();
    // the residual model's rows are the backbone's; another width cannot share them
    if (res == nullptr || (size_t) tarn_model_n_embd(tarn_get_model(res)) != W) {
        MTMD_LOG_ERROR("%s: residual LM decode failed\n", func);
        return 1;
    }

    // residual input: c rows for the residual model, then c rows for the flow
    mtmd_image_f32_batch rows = mtmd_image_f32_batch_from_rows((int32_t) W, p->hidden, (int32_t) c);
    const std::vector<float> feats =
        p->feats != nullptr ? std::vector<float>(p->feats, p->feats + p->n_feats) : std::vector<float>();
    std::vector<float> R;
    bool eos = false;
    {
        mtmd_encode_params ep;
        ep.n_threads = ctx->n_threads;
        ep.imgs = &rows;
        ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_FEATS_IN;
        ep.feats = p->feats != nullptr ? &feats : nullptr;
        ep.out_feats = &R;
        ep.out_eos = &eos;
        // The size check guards the slicing below: rows 0 to c - 1 of R go to the residual model,
        // rows c to 2c - 1 belong to the flow.
        if (!mtmd_gen_subctx(ctx, state).encode(ep) || R.size() != 2 * (size_t) c * W) {
            MTMD_LOG_ERROR("%s: encode failed (res_inp)\n", func);
            return 1;
        }
    }

    {
        batch_ptr batch(tarn_batch_ext_init(res));
        if (!batch) {
            MTMD_LOG_ERROR("%s: residual LM decode failed\n", func);
            return 1;
        }
        // Positions continue the utterance: with 12 rows already held, a single new row goes to
        // position 12.
        for (int64_t i = 0; i < c; ++i) {
            const int32_t idx =
                add_row(batch.get(), R.data() + (size_t) i * W, W, (tarn_pos) (state->res_n_past + (int32_t) i));
            if (idx < 0) {
                MTMD_LOG_ERROR("%s: failed to add a row to the batch (error %d)\n", func, idx);
                return 1;
            }
        }
        if (tarn_process(res, 1, batch.get()) != 0) {
            MTMD_LOG_ERROR("%s: residual LM decode failed\n", func);
            return 1;
        }
    }
    // Counted only once the decode has succeeded, because the next call takes its first position
    // from this number.
    state->res_n_past += (int32_t) c;
    state->embd.clear();
    state->feats.clear();
    if (prefill) {
        // A prefill only fills the residual context; out stays untouched and the state's embedding
        // and features are left empty.
        return 0;
    }

    // the flow on this step's second residual row and the residual model's newest state
    const float * last = tarn_get_embeddings_ith(res, -1);
    // c is 1 from here on, so the flow's row is the second of two: with W = 4 it is floats 4 to 7
    // of R.
    std::vector<float> two(R.begin() + (std::ptrdiff_t) W, R.begin() + (std::ptrdiff_t)(2 * W));
    bool ok = last != nullptr;
    std::vector<float> embd(W, 0.0f);
    std::vector<float> L;
    if (ok) {
        two.insert(two.end(), last, last + W);
        mtmd_image_f32_batch flow_in = mtmd_image_f32_batch_from_rows((int32_t) W, two.data(), 2);
        mtmd_encode_params ep;
        ep.n_threads = ctx->n_threads;
        ep.imgs = &flow_in;
        ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        // The patch produced by the previous step conditions this one; it is replaced only after
        // success, so a retry sees the same prefix.
        ep.feats = &state->res_prefix;
        ep.temperature = p->temperature;
        ep.flow_steps = S;
        ep.cfg_scale = p->cfg_scale > 0.0f ? p->cfg_scale : 2.0f;
        ep.out_embd = &embd;
        ep.out_feats = &L;
        ep.gen_state = state->sub.get();
        ok = mtmd_gen_subctx(ctx, state).encode(ep);
    }
    if (!ok) {
        MTMD_LOG_ERROR("%s: encode failed (flow)\n", func);
        // the rows go back out, so that a retried step sees the utterance as before
        state->res_n_past -= (int32_t) c;
        // The count is lowered first because it is also the first position to remove: after a
        // failed step at 13 rows it returns to 12 and position 12 goes.
        tarn_memory_seq_rm(tarn_get_memory(res), 0, state->res_n_past, -1);
        return 1;
    }
    // This copy has to come before L is moved into the state's features below, or the next step
    // would get an emptied prefix.
    state->res_prefix = L;
    state->embd = std::move(embd);
    state->feats = std::move(L);
    out->next_embd = state->embd.data();
    out->feats = state->feats.data();
    out->n_feats = state->feats.size();
    out->stop = eos;
    return 0;
}

//
// yue2
//

std::vector<float> yue2_time_embedding(const mtmd_model & model, double t) {
    const size_t H = model.hparams.n_embd > 0 ? (size_t) model.hparams.n_embd : 0;
    const std::vector<float> & w0 = model.yue2_nar_time_0_w;
    const std::vector<float> & b0 = model.yue2_nar_time_0_b;
    const std::vector<float> & w2 = model.yue2_nar_time_2_w;
    const std::vector<float> & b2 = model.yue2_nar_time_2_b;
    // An empty result is the failure signal. The second table is H by H and the first H by 256,
    // both stored row by row, as the index arithmetic below relies on.
    if (H == 0 || w0.size() != H * 256 || b0.size() != H || w2.size() != H * H || b2.size() != H) {
        return {};
    }
    // the logit is clamped so that t = 0 and t = 1 stay finite
    const double logit = std::log(t / (1.0 - t));
    // Inside the range the round trip gives t back: 0.5 has logit 0 and s = 0.5. At t = 1 the
    // logit is infinite, is held at 20, and s is about 0.999999998. A t outside [0, 1] makes the
    // logarithm NaN, which counts as logit 0.
    const double s = 1.0 / (1.0 + std::exp(-std::min(20.0, std::max(-20.0, std::isnan(logit) ? 0.0 : logit))));
    float feat[256];
    for (int i = 0; i < 128; ++i) {
        // Frequencies fall geometrically from 1 towards 1/10000; the cosines fill the first 128
        // entries and the sines the last 128, an order the weight columns depend on.
        const double a = s * std::exp(-(double) i * std::log(10000.0) / 128.0);
        feat[i] = (float) std::cos(a);
        feat[128 + i] = (float) std::sin(a);
    }
    std::vector<float> h(H);
    for (size_t r = 0; r < H; ++r) {
        float acc = b0[r];
        for (size_t k = 0; k < 256; ++k) {
            acc += w0[r * 256 + k] * feat[k];
        }
        // This is x times sigmoid(x): 2 becomes about 1.76, and a strongly negative sum goes to 0
        // because the exponential grows without bound.
        h[r] = acc / (1.0f + std::exp(-acc));
    }
    std::vector<float> out(H);
    for (size_t r = 0; r < H; ++r) {
        float acc = b2[r];
        for (size_t k = 0; k < H; ++k) {
            acc += w2[r * H + k] * h[k];
        }
        out[r] = acc;
    }
    return out;
}

// Builds a context for one song and restores the backbone's prompt into sequence 0; the caller
// owns it, and null means a message was logged. The caller must already have bounded n_pos + N,
// since the sum is narrowed to 32 bits here.
std::unique_ptr<tarn_context, mtmd_tarn_context_deleter> yue2_nar_context(mtmd_context * ctx,
                                                                          const mtmd_gen_audio_params * p, int64_t N) {
    const char * func = "yue2_nar_context";
    tarn_context_params cp = tarn_context_default_params();
    cp.n_ctx = (uint32_t) (p->n_pos + N);
    // Both batch sizes equal N, so that all frame rows are decoded together in one pass.
    cp.n_batch = (uint32_t) N;
    cp.n_ubatch = (uint32_t) N;
    cp.n_seq_max = 1;
    cp.n_threads = ctx->n_threads;
    cp.n_threads_batch = ctx->n_threads;
    cp.pooling_type = 0;
    cp.attention_type = 1;
    cp.flash_attn_type = ctx->nar_lm_flash_attn == -1 ? 1 : ctx->nar_lm_flash_attn;
    cp.embeddings = true;
    std::unique_ptr<tarn_context, mtmd_tarn_context_deleter> lctx(tarn_init_from_model(ctx->nar_lm.get(), cp));
    if (!lctx || tarn_state_seq_set_data(lctx.get(), static_cast<const uint8_t *>(p->state), p->state_size, 0) == 0) {
        MTMD_LOG_ERROR("%s: cannot load the backbone state, the backbone context must use an F16 KV cache\n", func);
        return nullptr;
    }
    // Positions count from 0, so a prompt of 100 must end at 99. The frame rows start right at
    // n_pos, and any other end would leave a gap or an overlap.
    if (tarn_memory_seq_pos_max(tarn_get_memory(lctx.get()), 0) != (tarn_pos) (p->n_pos - 1)) {
        MTMD_LOG_ERROR("%s: the backbone state does not hold %d positions\n", func, (int) p->n_pos);
        return nullptr;
    }
    return lctx;
}

// Computes the velocity of the latents x at time t. x must hold N - 2 frames, and the members must
// have been filled by mtmd_gen_flow_yue2. Each evaluation decodes the frames after the prompt and
// then removes them, so it can be repeated on the same context.
bool yue2_nar_step::operator()(const std::vector<float> & x, double t, std::vector<float> & velocity) {
    const char * func = "operator ()";
    const mtmd_model & model = *ctx->model_gen;
    const size_t H = (size_t) model.hparams.n_embd;
    // Only the inner frames are overwritten; the first and last rows of input keep the zeros they
    // were created with.
    std::copy(x.begin(), x.end(), input.begin() + (std::ptrdiff_t) MTMD_YUE2_LATENT);
    std::vector<float> E;
    if (!mtmd_gen_run_feats(ctx, state, MTMD_SUBCTX_GEN_PROCESS_LATENT_IN, input, E) || E.size() != (size_t) N * H) {
        MTMD_LOG_ERROR("%s: NAR decode failed\n", func);
        return false;
    }
    const std::vector<float> T = yue2_time_embedding(model, t);
    tarn_batch_ext_clear(batch);
    for (int64_t i = 0; i < N; ++i) {
        float * row = E.data() + (size_t) i * H;
        const float * pos = positions.data() + (size_t) i * H;
        for (size_t k = 0; k < H; ++k) {
            // The time vector is the same for all frames, the position vector differs per frame;
            // both are added before decoding because the rows enter as finished embeddings.
            row[k] += T[k] + pos[k];
        }
        const int32_t idx = add_row(batch, row, H, (tarn_pos) (n_prompt_pos + i));
        if (idx < 0) {
            MTMD_LOG_ERROR("%s: failed to add a row to the batch (error %d)\n", func, idx);
            return false;
        }
    }
    const int32_t rc = tarn_process(lctx, 1, batch);
    const float * embd = rc == 0 ? tarn_get_embeddings(lctx) : nullptr;
    std::vector<float> hidden;
    if (embd != nullptr) {
        // Copied out before the memory is touched, since embd points into the context.
        hidden.assign(embd, embd + (size_t) N * H);
    }
    // only the backbone prompt stays for the next evaluation
    tarn_memory_seq_rm(tarn_get_memory(lctx), 0, (tarn_pos) n_prompt_pos, -1);
    if (embd == nullptr) {
        MTMD_LOG_ERROR("%s: NAR decode failed\n", func);
        return false;
    }
    std::vector<float> lat;
    if (!mtmd_gen_run_feats(ctx, state, MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT, hidden, lat) ||
        lat.size() != (size_t) N * MTMD_YUE2_LATENT) {
        MTMD_LOG_ERROR("%s: NAR decode failed\n", func);
        return false;
    }
    // Drops the two empty edge frames: with N = 7, rows 1 to 5 remain, the same size as x.
    velocity.assign(lat.begin() + (std::ptrdiff_t) MTMD_YUE2_LATENT, lat.end() - (std::ptrdiff_t) MTMD_YUE2_LATENT);
    return true;
}

int32_t mtmd_gen_flow_yue2(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                           mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_flow_yue2";
    const mtmd_model & model = *ctx->model_gen;
    if (!ctx->nar_lm || p->n_codes <= 0 || p->state == nullptr || p->n_pos <= 0) {
        MTMD_LOG_ERROR("%s: yue2 needs the frame count and the backbone state\n", func);
        return 1;
    }
    const int64_t c = p->n_codes;
    const int64_t N = c + 2;   // an empty latent frame on each side
    // The two edge frames count towards the limit: 100 prompt positions and 5 frames need 107.
    if (N + p->n_pos > MTMD_YUE2_MAX_POS) {
        MTMD_LOG_ERROR("%s: song too long: %lld prompt positions + %lld frames, max %d positions\n", func,
                       (long long) p->n_pos, (long long) c, MTMD_YUE2_MAX_POS);
        return 1;
    }
    const size_t H = model.hparams.n_embd > 0 ? (size_t) model.hparams.n_embd : 0;
    // A trial evaluation rejects mismatched tables before the context is built; the steps later
    // add the vector without checking its size again.
    if (H < 2 || yue2_time_embedding(model, 0.5).size() != H) {
        MTMD_LOG_ERROR("%s: the time embedding tables do not match the width %d\n", func, (int) H);
        return 1;
    }
    std::unique_ptr<tarn_context, mtmd_tarn_context_deleter> lctx = yue2_nar_context(ctx, p, N);
    if (!lctx) {
        return 1;
    }
    // Declared after the context so that it is destroyed before it; step borrows raw pointers to
    // both.
    batch_ptr batch(tarn_batch_ext_init(lctx.get()));
    if (!batch) {
        MTMD_LOG_ERROR("%s: NAR decode failed\n", "operator ()");
        return 1;
    }
    yue2_nar_step step;
    step.ctx = ctx;
    step.state = state;
    step.lctx = lctx.get();
    step.batch = batch.get();
    step.n_prompt_pos = p->n_pos;
    step.N = N;
    step.input.assign((size_t) N * MTMD_YUE2_LATENT, 0.0f);
    step.positions.resize((size_t) N * H);
    for (int64_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < H / 2; ++j) {
            // Sine and cosine alternate by column here, unlike the time embedding's two halves, so
            // row 0 reads 0, 1, 0, 1. With an odd H the last column stays 0.
            const double v = (double) i * std::exp(-2.0 * (double) j * std::log(10000.0) / (double) H);
            step.positions[(size_t) i * H + 2 * j] = (float) std::sin(v);
            step.positions[(size_t) i * H + 2 * j + 1] = (float) std::cos(v);
        }
    }
    std::vector<float> x((size_t) c * MTMD_YUE2_LATENT);
    normals(state->sub->rng, x);

    // midpoint rule from t = 1 (noise) to t = 0
    const int32_t S = p->flow_steps > 0 ? p->flow_steps : 32;
    const double dt = 1.0 / (double) S;
    const float h = (float) (dt * 0.5);
    const float dtf = (float) dt;
    std::vector<float> u, w, mid(x.size());
    // Each step evaluates the velocity twice. With S = 2 the times are 1, 0.75, 0.5 and 0.25, so t
    // = 0 itself is reached but not evaluated.
    for (int32_t i = 0; i < S; ++i) {
        const double t = 1.0 - (double) i * dt;
        if (!step(x, t, u)) {
            return 1;
        }
        for (size_t k = 0; k < x.size(); ++k) {
            // Half a step along the velocity at t gives a trial point; the full step below starts
            // again from x and uses the velocity found there. Both subtract because t runs
            // downwards.
            mid[k] = x[k] - h * u[k];
        }
        if (!step(mid, t - dt * 0.5, w)) {
            return 1;
        }
        for (size_t k = 0; k < x.size(); ++k) {
            x[k] -= dtf * w[k];
        }
    }
    state->feats = std::move(x);
    out->feats = state->feats.data();
    out->n_feats = state->feats.size();
    return 0;
}

//
// minimax_music3
//

mtmd_music3_keep mtmd_music3_keep_range(int64_t n_frames) {
    // Keeps up to 172 frames that end 172 frames before the segment's end; end is exclusive. 400
    // frames give 56 to 228, 200 give 0 to 28, and 172 or fewer give nothing. At 344 the second
    // case yields 0 to 172, so the two cases join without a jump.
    if (n_frames >= 345) {
        return {n_frames - 344, n_frames - 172};
    }
    if (n_frames >= 173) {
        return {0, n_frames - 172};
    }
    return {0, 0};
}

int32_t mtmd_gen_wav_music3(mtmd_context * ctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                            mtmd_gen_audio_output * out) {
    const char * func = "mtmd_gen_wav_music3";
    const mtmd_model & model = *ctx->model_gen;
    const size_t H = model.hparams.n_embd > 0 ? (size_t) model.hparams.n_embd : 0;
    if (p->feats == nullptr || p->n_feats == 0 || H == 0 || p->n_feats % H != 0) {
        MTMD_LOG_ERROR("%s: minimax_music3 needs whole condition rows\n", func);
        return 1;
    }
    const size_t D = (size_t) named_ne(model, "a.gen.cond.proj.weight", 2);
    const size_t P = (size_t) named_ne(model, "a.gen.flow.pre.weight", 0);
    const size_t LAT = MTMD_MUSIC3_LATENT;

    // condition rows, D per frame
    std::vector<float> C;
    {
        const std::vector<float> rows(p->feats, p->feats + p->n_feats);
        mtmd_encode_params ep;
        ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_FRAME_INDEX;
        ep.out_feats = &C;
        // D is tested before the remainder so that a missing tensor cannot cause a division by
        // zero. P must have room for the condition, which starts at column 256 of each flow row.
        if (!mtmd_gen_run_placeholder(ctx, state, ep, rows) || D == 0 || C.empty() || C.size() % D != 0 ||
            P < 256 + D) {
            MTMD_LOG_ERROR("%s: encode failed (condition)\n", func);
            return 1;
        }
    }
    const size_t F = C.size() / D;

    // continuation: the overlap with the last segment starts from what it kept
    const size_t K = std::min({F, state->keep_latents.size() / LAT, state->keep_cond.size() / D});
    std::copy(state->keep_cond.begin(), state->keep_cond.begin() + (std::ptrdiff_t)(K * D), C.begin());
    std::vector<float> x(F * LAT);
    normals(state->sub->rng, x);
    // The overlap's own noise is saved because x is overwritten in the loop, while the blend there
    // needs the same starting noise at each step.
    const std::vector<float> x0(x.begin(), x.begin() + (std::ptrdiff_t)(K * LAT));

    // two halves of F rows: conditioned, then with a zero condition
    std::vector<float> flow_in(2 * F * P, 0.0f);
    // The condition does not change between steps, so it is written once; rows F to 2F - 1 keep
    // their zeros there.
    for (size_t f = 0; f < F; ++f) {
        std::copy(C.begin() + (std::ptrdiff_t)(f * D), C.begin() + (std::ptrdiff_t)((f + 1) * D),
                  flow_in.begin() + (std::ptrdiff_t)(f * P + 256));
    }
    // t_k = k / S: the closed form of the schedule, which stays defined at S = 1
    const int32_t S = p->flow_steps > 0 ? p->flow_steps : 30;
    std::vector<float> v;
    for (int32_t k = 0; k < S; ++k) {
        const float t = (float) k / (float) S;
        const float t_next = k + 1 == S ? 1.0f : (float) (k + 1) / (float) S;
        for (size_t i = 0; i < K * LAT; ++i) {
            // Puts the overlap back on the path from its noise to the kept latents before each
            // evaluation: pure noise at t = 0, about half of each at t = 0.5. The new frames are
            // thus shaped next to the known ones.
            x[i] = t * state->keep_latents[i] + (1.0f - 0.999999f * t) * x0[i];
        }
        for (size_t f = 0; f < F; ++f) {
            std::copy(x.begin() + (std::ptrdiff_t)(f * LAT), x.begin() + (std::ptrdiff_t)((f + 1) * LAT),
                      flow_in.begin() + (std::ptrdiff_t)(f * P));
            // Both halves get the same latents, so they differ only in their condition columns.
            std::copy(x.begin() + (std::ptrdiff_t)(f * LAT), x.begin() + (std::ptrdiff_t)((f + 1) * LAT),
                      flow_in.begin() + (std::ptrdiff_t)((F + f) * P));
        }
        mtmd_encode_params ep;
        ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_FLOW_T;
        ep.cfg_scale = 1.7f;
        ep.flow_t = t;
        ep.out_feats = &v;
        // Emptied so that the size check cannot pass on the previous step's values.
        v.clear();
        if (!mtmd_gen_run_placeholder(ctx, state, ep, flow_in) || v.size() != x.size()) {
            MTMD_LOG_ERROR("%s: encode failed (flow step %d)\n", func, k);
            return 1;
        }
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] += (t_next - t) * v[i];
        }
    }
    // The last update has moved the overlap too; the kept latents are restored exactly. This must
    // happen before keep_latents is replaced below.
    std::copy(state->keep_latents.begin(), state->keep_latents.begin() + (std::ptrdiff_t)(K * LAT), x.begin());

    // F includes the overlap. Latents and conditions are cut with the same range so that they stay
    // paired frame by frame; a segment under 173 frames empties both, and the next one starts
    // without overlap.
    const mtmd_music3_keep keep = mtmd_music3_keep_range((int64_t) F);
    state->keep_latents.assign(x.begin() + (std::ptrdiff_t)((size_t) keep.first * LAT),
                               x.begin() + (std::ptrdiff_t)((size_t) keep.end * LAT));
    state->keep_cond.assign(C.begin() + (std::ptrdiff_t)((size_t) keep.first * D),
                            C.begin() + (std::ptrdiff_t)((size_t) keep.end * D));

    mtmd_encode_params ep;
    ep.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    ep.out_audio = &state->samples;
    // x goes to the vocoder whole, overlap frames included.
    if (!mtmd_gen_run_placeholder(ctx, state, ep, x)) {
        MTMD_LOG_ERROR("%s: encode failed (vocoder)\n", func);
        return 1;
    }
    out->samples = state->samples.data();
    out->n_samples = state->samples.size();
    return 0;
}
