/*
 * Supplies the parts the speech pipelines share: the generation state's lifetime, request checks,
 * token lookup, batch filling and the hand-out of a finished clip. The multimodal side is reached
 * through the table from mtmd_gen_audio_services_current(), the text side through lctx. The base
 * class owns gen_state: make_gen_state replaces it and the destructor frees it, so a subclass that
 * frees it earlier must set it back to null.
 */
#include "mtmd-gen-pipeline-base.h"

#include "mtmd-helper-gen-wav.h"
#include "base/mtmd-log.h"

#include <cstring>
#include <memory>

// Members initialise in the order the class declares them, so model must stay declared before
// vocab and n_embd, which read it.
mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline(tarn_context * lctx, mtmd_context * mctx) :
    lctx(lctx), mctx(mctx), model(tarn_get_model(lctx)), vocab(tarn_model_get_vocab(model)),
    n_embd((int32_t) tarn_model_n_embd(model)), info(mtmd_gen_audio_services_current().get_info(mctx)) {}

mtmd_gen_audio_pipeline::~mtmd_gen_audio_pipeline() { mtmd_gen_audio_services_current().state_free(gen_state); }

bool mtmd_gen_audio_pipeline::make_gen_state(uint32_t seed) {
    const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
    // The old state goes before the new one is made, so after a failure gen_state is null, not a
    // freed pointer.
    svc.state_free(gen_state);
    gen_state = svc.state_init(mctx, seed);
    if (gen_state == nullptr) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "failed to create the gen state\n");
        return false;
    }
    return true;
}

// With first = 10 and three tokens the positions are 10, 11 and 12. A failure leaves the tokens
// added so far in the batch.
bool batch_add_tokens(tarn_batch_ext * batch, const tarn_token * tokens, int32_t count, tarn_pos first,
                      tarn_seq_id seq_id) {
    tarn_batch_ext_clear(batch);
    for (int32_t i = 0; i < count; i++) {
        const int32_t idx = tarn_batch_ext_add_token(batch, seq_id, tokens[i]);
        if (idx < 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "failed to add token %d to batch (error %d)\n", tokens[i], idx);
            return false;
        }
        const tarn_pos pos = first + i;
        tarn_batch_ext_set_pos_multi(batch, idx, &pos);
    }
    return true;
}

int32_t decode_backbone_rows(tarn_context * lctx, const mtmd_gen_backbone_row * rows, int32_t n) {
    const std::unique_ptr<tarn_batch_ext, void (*)(tarn_batch_ext *)> batch(tarn_batch_ext_init(lctx),
                                                                            tarn_batch_ext_free);
    if (!batch || n < 1) {
        return -1;
    }
    for (int32_t i = 0; i < n; i++) {
        const mtmd_gen_backbone_row & r = rows[i];
        const tarn_batch_ext_embd row = {r.embd, 1, (uint64_t) r.n_embd};
        const int32_t idx = tarn_batch_ext_add_embd(batch.get(), r.seq_id, row);
        // Each row asks for an output, which keeps output i matched to row i.
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(batch.get(), idx, r.pos) ||
            !tarn_batch_ext_set_output(batch.get(), idx, true)) {
            return -1;
        }
    }
    return tarn_process(lctx, 1, batch.get());
}

tarn_token find_token(const tarn_vocab * vocab, const char * text, size_t len) {
    const int32_t n = tarn_vocab_n_tokens(vocab);
    for (tarn_token id = 0; id < n; id++) {
        const char * t = tarn_vocab_get_text(vocab, id);
        // The length test comes first, so memcmp stays inside t and text needs no terminator.
        if (t != nullptr && std::strlen(t) == len && std::memcmp(t, text, len) == 0) {
            return id;
        }
    }
    return -1;
}

bool mtmd_gen_audio_pipeline::encode_speaker(const mtmd_bitmap * speaker, std::vector<float> & out) {
    return mtmd_gen_audio_services_current().encode_speaker(mctx, speaker, nullptr,
                                                            (int32_t) tarn_model_n_embd_inp(model), &out);
}

bool mtmd_gen_audio_pipeline::check_voice_request(const mtmd_helper_gen_audio_params * params,
                                                  const char * family) const {
    // seq_id is tested for negative values before the cast, which would turn -1 into a huge
    // unsigned number.
    if (params->text == nullptr || params->text_len == 0 || params->seq_id < 0 ||
        (uint32_t) params->seq_id >= tarn_n_seq_max(lctx)) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "%s requires a prompt\n", family);
        return false;
    }
    if (params->speaker != nullptr && !mtmd_bitmap_is_precomputed(params->speaker)) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "%s has no voice cloning, use one of its voices\n", family);
        return false;
    }
    return true;
}

int32_t mtmd_gen_audio_pipeline::hand_out_clip(bool stream, bool rendered, bool & handed_out,
                                               const std::function<bool()> & render, const std::vector<float> & samples,
                                               std::vector<uint8_t> & wav_buf, int32_t wav, int32_t * sample_rate,
                                               const void ** data, size_t * n_bytes, size_t * n_samples) const {
    *sample_rate = info.sample_rate;
    *data = nullptr;
    *n_bytes = 0;
    if (n_samples != nullptr) {
        *n_samples = 0;
    }
    // A streaming call does not render: it returns 0 with the null and zero outputs set above
    // until the clip is there, and again once it is handed out. A non-streaming call leaves
    // handed_out alone, so a repeated call gets the whole clip again.
    if (stream) {
        if (!rendered || handed_out) {
            return 0;
        }
        handed_out = true;
    } else if (!render()) {
        return 1;
    }
    return wav_hand_out_all(samples, wav_buf, wav, info.sample_rate, data, n_bytes, n_samples);
}
