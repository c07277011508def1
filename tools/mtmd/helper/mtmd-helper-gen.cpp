/*
 * Puts a plain function interface in front of a speech generation pipeline, which does the
 * model-specific work. A request runs through start, decode_prompt, repeated steps, finish and
 * get_output. A step can be done whole, or split so that several helpers on one text context share
 * a decode: step_generate leaves a row in each helper, and step_decode decodes the rows together
 * and hands each result back. The row and its row_waits flag are the state that links the two
 * halves.
 */
#include "mtmd-helper-gen.h"

#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "base/mtmd-log.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

// Owns the pipeline but not the text context, which must outlive the helper.
struct mtmd_helper_gen_audio {
    tarn_context * lctx = nullptr;
    std::unique_ptr<mtmd_gen_audio_pipeline> pipeline;   // null: the projector has no family
    mtmd_gen_backbone_row row;                           // the row a generator part left
    bool row_waits = false;
};

// Returns 1 when the pipeline is missing or cannot continue a sequence, and 2 when a parameter is
// out of range or not supported by the model. Neutral values pass for every model: speed 1, and 0
// for loudness, cfg_scale and flow_steps.
int32_t mtmd_gen_audio_validate(mtmd_gen_audio_pipeline * p, const mtmd_helper_gen_audio_params * params) {
    if (p == nullptr) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "unsupported or missing gen-audio pipeline\n");
        return 1;
    }
    if (params->n_past > 0 && !p->can_continue()) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "the pipeline cannot continue a sequence\n");
        return 1;
    }
    // The finite checks catch NaN and infinity, which the comparisons alone would partly let
    // through. Loudness is zero or negative: -16 is accepted and 3 is not.
    if (!std::isfinite(params->speed) || !(params->speed > 0.0f) || !std::isfinite(params->loudness) ||
        params->loudness > 0.0f) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "speed must be > 0 and loudness < 0 LUFS (0 = model default)\n");
        return 2;
    }
    if (params->speed != 1.0f && !p->supports_speed()) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "the model does not support speed\n");
        return 2;
    }
    if (params->loudness != 0.0f && !p->supports_loudness()) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "the model does not support loudness\n");
        return 2;
    }
    if (!std::isfinite(params->cfg_scale) || params->cfg_scale < 0.0f) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "cfg_scale must be > 0 (0 = model default)\n");
        return 2;
    }
    if (params->cfg_scale != 0.0f && !p->supports_cfg_scale()) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "the model does not support cfg_scale\n");
        return 2;
    }
    if (params->flow_steps > 1024) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "flow_steps must be in [1, 1024] (0 = model default)\n");
        return 2;
    }
    if (params->flow_steps != 0 && !p->supports_flow_steps()) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "the model does not support flow_steps\n");
        return 2;
    }
    return 0;
}

// A projector without a pipeline still gives a helper, whose start then reports the error. Null is
// returned only when a pipeline exists and refuses the model.
mtmd_helper_gen_audio * mtmd_helper_gen_audio_init(tarn_context * lctx, mtmd_context * mctx) {
    auto helper = std::make_unique<mtmd_helper_gen_audio>();
    helper->lctx = lctx;
    helper->pipeline = mtmd_gen_audio_pipeline_create(lctx, mctx);
    if (helper->pipeline && !helper->pipeline->check_model()) {
        return nullptr;
    }
    return helper.release();
}

void mtmd_helper_gen_audio_free(mtmd_helper_gen_audio * helper) { delete helper; }

int32_t mtmd_helper_gen_audio_start(mtmd_helper_gen_audio * helper, const mtmd_helper_gen_audio_params * params) {
    if (params == nullptr) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "no request given\n");
        return 1;
    }
    mtmd_gen_audio_pipeline * p = helper->pipeline.get();
    const int32_t rc = mtmd_gen_audio_validate(p, params);
    if (rc != 0) {
        return rc;
    }
    // Cleared before prepare, so entries of an earlier request cannot carry over into this one.
    p->logit_bias.clear();
    return p->prepare(params);
}

// The pointer leads into the pipeline's own list, so it must not be used after the next start or
// after the helper is freed.
const tarn_logit_bias * mtmd_helper_gen_audio_get_logit_bias(mtmd_helper_gen_audio * helper, int32_t * n_out) {
    mtmd_gen_audio_pipeline * p = helper->pipeline.get();
    if (p == nullptr || p->logit_bias.empty()) {
        *n_out = 0;
        return nullptr;
    }
    *n_out = (int32_t) p->logit_bias.size();
    return p->logit_bias.data();
}

int32_t mtmd_helper_gen_audio_decode_prompt(mtmd_helper_gen_audio * helper, int32_t n_batch) {
    mtmd_gen_audio_pipeline * p = helper->pipeline.get();
    if (p == nullptr) {
        return -1;
    }
    const uint32_t n_ctx_batch = tarn_n_batch(helper->lctx);
    // The lower bound is tested first, so the cast to unsigned never sees a negative number.
    if (n_batch < 1 || (uint32_t) n_batch > n_ctx_batch) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "n_batch must be in [1, %u], got %d\n", n_ctx_batch, n_batch);
        return -1;
    }
    return p->decode_prompt(n_batch);
}

int32_t mtmd_helper_gen_audio_step(mtmd_helper_gen_audio * helper, tarn_token token, const float * hidden,
                                   const float ** next_hidden, bool * end) {
    mtmd_gen_audio_pipeline * p = helper->pipeline.get();
    if (p == nullptr) {
        return 1;
    }
    // Locals take the results, so the pipeline gets valid pointers even when the caller passes
    // null for an output. The outputs are written whatever the return code.
    bool ended = false;
    const float * next = nullptr;
    const int32_t rc = p->step(token, hidden, &next, &ended);
    if (next_hidden != nullptr) {
        *next_hidden = next;
    }
    if (end != nullptr) {
        *end = ended;
    }
    return rc;
}

bool mtmd_helper_gen_audio_can_split_step(mtmd_helper_gen_audio * helper) {
    return helper != nullptr && helper->pipeline && helper->pipeline->splits_step();
}

int32_t mtmd_helper_gen_audio_step_generate(mtmd_helper_gen_audio * helper, tarn_token token, const float * hidden,
                                            bool * feed, bool * end) {
    mtmd_gen_audio_pipeline * p = helper->pipeline.get();
    // Any row from an earlier call is dropped first, so a failure here cannot leave an old one for
    // step_decode.
    helper->row_waits = false;
    if (feed != nullptr) {
        *feed = false;
    }
    if (end != nullptr) {
        *end = false;
    }
    if (p == nullptr || !p->splits_step()) {
        return 1;
    }
    bool ended = false;
    const int32_t rc = p->step_generate(token, hidden, &helper->row, &ended);
    // A row waits only when the part succeeded and produced an embedding. Feed repeats this flag
    // to the caller, telling it whether the helper belongs in the next step_decode.
    helper->row_waits = rc == 0 && helper->row.embd != nullptr;
    if (feed != nullptr) {
        *feed = helper->row_waits;
    }
    if (end != nullptr) {
        *end = ended;
    }
    return rc;
}

// Decodes the waiting rows of n helpers in one go. The batch is all or nothing: one helper that is
// null, has no waiting row or uses another text context makes the whole call fail.
int32_t mtmd_helper_gen_audio_step_decode(mtmd_helper_gen_audio * const * helpers, int32_t n,
                                          const float ** next_hidden) {
    if (helpers == nullptr || next_hidden == nullptr || n < 1) {
        return 1;
    }
    // Set before any check of the helpers, so that after a failure there the caller finds nulls
    // and not old pointers.
    for (int32_t i = 0; i < n; i++) {
        next_hidden[i] = nullptr;
    }
    std::vector<mtmd_gen_backbone_row> rows;
    rows.reserve((size_t) n);
    bool ok = true;
    for (int32_t i = 0; i < n; i++) {
        const mtmd_helper_gen_audio * h = helpers[i];
        // Once ok is false the test stops at its first term. That also covers a null first helper,
        // since helpers[0] is then not read for the later ones.
        ok = ok && h != nullptr && h->row_waits && h->lctx == helpers[0]->lctx;
        if (ok) {
            rows.push_back(h->row);
        }
    }
    if (!ok) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "step_decode needs a waiting row of one text context per helper\n");
    }
    tarn_context * lctx = helpers[0] != nullptr ? helpers[0]->lctx : nullptr;
    const bool decoded = ok && decode_backbone_rows(lctx, rows.data(), n) == 0;
    if (ok && !decoded) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
    }
    int32_t rc = decoded ? 0 : 1;
    for (int32_t i = 0; i < n; i++) {
        mtmd_helper_gen_audio * h = helpers[i];
        if (h == nullptr) {
            continue;
        }
        // Rows were added in helper order, so embedding i belongs to helper i. One null result
        // turns the return code to 1, but the others are still delivered: if the second of three
        // fails, the first and third keep their pointers.
        if (decoded) {
            next_hidden[i] = h->pipeline->step_take(tarn_get_embeddings_ith(lctx, i));
            rc = next_hidden[i] == nullptr ? 1 : rc;
        }
        // The row is used up even when decoding failed, so each helper needs a new step_generate
        // before it can take part again.
        h->row_waits = false;
    }
    return rc;
}

int32_t mtmd_helper_gen_audio_finish(mtmd_helper_gen_audio * helper) {
    mtmd_gen_audio_pipeline * p = helper->pipeline.get();
    return p == nullptr ? 1 : p->finish();
}

int32_t mtmd_helper_gen_audio_get_output(mtmd_helper_gen_audio * helper, int32_t * sample_rate, const void ** data,
                                         size_t * n_bytes, size_t * n_samples) {
    mtmd_gen_audio_pipeline * p = helper->pipeline.get();
    return p == nullptr ? 1 : p->get_output(sample_rate, data, n_bytes, n_samples);
}

void mtmd_helper_gen_audio_reset(mtmd_helper_gen_audio * helper) {
    if (helper != nullptr && helper->pipeline) {
        helper->pipeline->reset();
    }
}

// Gives 0 both for a null helper and for one without a pipeline.
int32_t mtmd_helper_gen_audio_max_frames(mtmd_helper_gen_audio * helper) {
    return helper == nullptr || !helper->pipeline ? 0 : helper->pipeline->max_frames();
}

bool mtmd_helper_gen_audio_needs_token(mtmd_helper_gen_audio * helper) {
    return helper->pipeline ? helper->pipeline->needs_token() : false;
}

// Returns how many of the listed tokens the vocabulary has, even beyond the capacity: with six
// found and room for four, four are written and 6 is returned. A call with a null out therefore
// gives the size to allocate. Families other than the one tested here ban nothing.
int32_t mtmd_helper_gen_audio_banned_tokens(mtmd_context * mctx, const tarn_model * model, tarn_logit_bias * out,
                                            int32_t capacity) {
    if (mtmd_gen_audio_services_current().get_info(mctx).family != MTMD_GEN_AUDIO_FAMILY_LFM3A) {
        return 0;
    }
    const tarn_vocab * vocab = tarn_model_get_vocab(model);
    int32_t found = 0;
    for (const char * t :
         {"<|mixed_end|>", "<|mixed_start|>", "<|audio_start|>", "<|im_start|>", "<|im_end|>", "<|endoftext|>"}) {
        const tarn_token id = find_token(vocab, t, std::strlen(t));
        if (id < 0) {
            continue;
        }
        if (out != nullptr && found < capacity) {
            // A bias of minus infinity rules the token out when it is added to the logits.
            out[found] = {id, -INFINITY};
        }
        found++;
    }
    return found;
}
