// Chatterbox's host vocoding between its mel graph and its vocoder-stage graph.
#include "mtmd-audio-chatterbox.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <vector>

namespace {

std::vector<float> read_output(const nabla_tensor * t) {
    NABLA_ASSERT(t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t));
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
    return v;
}

}   // namespace

// Turns the mel graph's results into audio in three steps: a source signal is made on the host
// from the pitch values, a nested encode runs the vocoder stage on mel and source spectrum, and
// the inverse transform writes the samples.
bool mtmd_subctx::vocode_chatterbox(const mtmd_encode_params * params, nabla_cgraph * gf) {
    const char * func = "encode";
    // everything the first graph gave is read before the nested call reuses the scheduler
    const nabla_tensor * mel = nabla_graph_get_tensor(gf, "out_mel");
    NABLA_ASSERT(mel != nullptr);
    const nabla_tensor * f0_t = nabla_graph_get_tensor(gf, "out_f0");
    NABLA_ASSERT(f0_t != nullptr);
    const std::vector<float> mel_v = read_output(mel);
    const std::vector<float> f0 = read_output(f0_t);
    // Each pitch value stands for one hop, which fixes the length of the final audio.
    const size_t n_samples = f0.size() * MTMD_CHATTERBOX_F0_HOP;

    float weight[MTMD_CHATTERBOX_N_HARMONICS + 1];
    float bias[2];
    // The element counts are asked for first, with no buffer, and the short-circuit stops before
    // any read into the fixed arrays if a count differs.
    if (mtmd_model_read_tensor_f32(*model, "a.gen.hift.m_source.l_linear.weight", nullptr, 0) !=
            (size_t) MTMD_CHATTERBOX_N_HARMONICS ||
        mtmd_model_read_tensor_f32(*model, "a.gen.hift.m_source.l_linear.bias", nullptr, 0) != 1 ||
        mtmd_model_read_tensor_f32(*model, "a.gen.hift.m_source.l_linear.weight", weight,
                                   MTMD_CHATTERBOX_N_HARMONICS) != (size_t) MTMD_CHATTERBOX_N_HARMONICS ||
        mtmd_model_read_tensor_f32(*model, "a.gen.hift.m_source.l_linear.bias", bias, 1) != 1) {
        MTMD_LOG_ERROR("%s: unexpected hift source module\n", func);
        return false;
    }

    std::vector<float> source;
    // The generation state must be set, as its random generator is passed on here.
    mtmd_chatterbox_source(weight, bias[0], f0, params->gen_state->rng, source);
    std::vector<float> sstft;
    mtmd_chatterbox_stft(source, sstft);

    std::vector<float> spectrum;
    // The nested request is a copy, so the caller's stays unchanged. It points at local vectors,
    // which live until encode returns. The audio and embedding destinations are cleared because
    // this stage delivers a spectrum.
    mtmd_encode_params voc = *params;
    voc.gen_process = MTMD_SUBCTX_GEN_PROCESS_VOCODER;
    voc.mel = &mel_v;
    voc.sstft = &sstft;
    voc.n_mel_frames = (int32_t) f0.size();
    voc.n_stft_frames = (int32_t) (sstft.size() / MTMD_CHATTERBOX_FRAME);
    voc.out_audio = nullptr;
    voc.out_spectrum = &spectrum;
    voc.out_embd = nullptr;
    if (!encode(voc)) {
        MTMD_LOG_ERROR("%s: vocoder stage failed\n", func);
        return false;
    }
    NABLA_ASSERT(params->out_audio);
    mtmd_chatterbox_istft(spectrum, n_samples, *params->out_audio);
    return true;
}
