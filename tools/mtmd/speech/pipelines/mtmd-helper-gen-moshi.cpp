/*
 * Runs a full-duplex style loop in which a step takes one token and one backbone hidden state and
 * yields audio codes, the embedding to feed back and, after a delay of two steps, decoded samples.
 * prepare() must succeed first, because step() needs the generation state it makes. The depth
 * network and the codec share that state, and code0_fifo holds back first codes until their
 * acoustic codes arrive. Samples gather in audio until get_output() hands them over.
 */
#include "mtmd-helper-gen-moshi.h"

#include "base/mtmd-log.h"

#include <algorithm>

void moshi_gen_audio_pipeline::reset() {
    n_frames = 0;
    n_out = 0;
    code0_fifo.clear();
    audio.clear();
    hidden.clear();
    mtmd_gen_audio_services_current().state_free(gen_state);
    gen_state = nullptr;
}

int32_t moshi_gen_audio_pipeline::prepare(const mtmd_helper_gen_audio_params * params) {
    reset();
    // Requests of an unsupported kind return 2, while a generation state that cannot be made
    // returns 1.
    if (params->text_len != 0 || params->speaker != nullptr) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "the model answers an audio stream, it takes no prompt or speaker\n");
        return 2;
    }
    if (!params->stream || params->wav != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "the model only streams PCM\n");
        return 2;
    }
    const mtmd_gen_audio_params d = mtmd_gen_audio_services_current().defaults(mctx);
    temperature = params->temperature >= 0.0f ? params->temperature : d.temperature;
    // the depformer samples with the model's top-k; the request's top-k and top-p do not apply
    top_k = d.top_k;
    return make_gen_state(params->seed) ? 0 : 1;
}

int32_t moshi_gen_audio_pipeline::step(tarn_token token, const float * h, const float ** next, bool * end) {
    *end = false;
    *next = nullptr;
    const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
    mtmd_gen_audio_params gp = svc.defaults(mctx);
    gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
    gp.code0 = token;
    gp.hidden = h;
    gp.n_hidden = 1;
    gp.top_k = top_k;
    gp.temperature = temperature;
    mtmd_gen_audio_output out;
    if (gen_state == nullptr || h == nullptr || svc.process(mctx, gen_state, &gp, &out) != 0 || out.codes == nullptr ||
        out.n_codes == 0 || out.next_embd == nullptr) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "depformer failed\n");
        return 1;
    }
    // the output is valid until the next call on the state, so the codes are copied first
    std::vector<int32_t> codes(out.codes, out.codes + out.n_codes);
    hidden.assign(out.next_embd, out.next_embd + n_embd);

    if (n_frames < 2) {
        // the first two frames have no acoustic codes yet: the backbone sees the fill code instead
        std::vector<int32_t> delayed = codes;
        // The first code stays and the rest are overwritten. This second call replaces the
        // embedding in hidden, while codes keeps the real values for the codec.
        std::fill(delayed.begin() + 1, delayed.end(), MOSHI_DELAY_FILL_CODE);
        gp.codes = delayed.data();
        gp.n_codes = (int32_t) delayed.size();
        mtmd_gen_audio_output emb;
        if (svc.process(mctx, gen_state, &gp, &emb) != 0 || emb.next_embd == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "code embedding failed\n");
            return 1;
        }
        hidden.assign(emb.next_embd, emb.next_embd + n_embd);
    }

    code0_fifo.push_back(codes[0]);
    // At step 2 the queue holds the first codes of steps 0, 1 and 2. The one from step 0 joins the
    // other codes of step 2 to give frame 0, and two entries remain. Steps 0 and 1 therefore
    // produce no samples.
    if (code0_fifo.size() > 2) {
        // frame f decodes from the first code of step f and the acoustic codes of step f + 2
        std::vector<int32_t> frame = codes;
        frame[0] = code0_fifo.front();
        code0_fifo.erase(code0_fifo.begin());
        mtmd_gen_audio_params wp = svc.defaults(mctx);
        wp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        wp.codes = frame.data();
        wp.n_codes = (int32_t) frame.size();
        mtmd_gen_audio_output wav;
        if (svc.process(mctx, gen_state, &wp, &wav) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "mimi decode failed\n");
            return 1;
        }
        if (wav.samples != nullptr && wav.n_samples > 0) {
            audio.insert(audio.end(), wav.samples, wav.samples + wav.n_samples);
        }
    }
    // Counted after the step has succeeded, so a failed one does not use up a delayed frame.
    ++n_frames;
    *next = hidden.data();
    return 0;
}

int32_t moshi_gen_audio_pipeline::get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes,
                                             size_t * n_samples) {
    *sample_rate = info.sample_rate;
    // the previous call's samples were the caller's until now
    audio.erase(audio.begin(), audio.begin() + (std::ptrdiff_t) std::min(n_out, audio.size()));
    // Remembers how many samples this call hands out, so the next call can drop them. A step() may
    // grow audio and move its storage, so the pointer should be read before that.
    n_out = audio.size();
    *data = audio.empty() ? nullptr : audio.data();
    *n_bytes = n_out * sizeof(float);
    if (n_samples != nullptr) {
        *n_samples = n_out;
    }
    return 0;
}

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_moshi_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<moshi_gen_audio_pipeline>(lctx, mctx);
}
