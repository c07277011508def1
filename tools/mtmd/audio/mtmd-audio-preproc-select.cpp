/*
 * Maps an audio projector type to a newly constructed preprocessor and its pair of chunk markers,
 * and checks the one type whose front-end sizes are fixed. The switch in
 * mtmd_select_audio_preprocessor is the whole mapping; its cases go through small helpers that
 * differ only in how the preprocessor is constructed. The size check is a separate entry point
 * that selection does not call, so the caller has to run it itself. Both report failure by
 * throwing std::runtime_error.
 */
#include "mtmd-audio-preproc-select.h"
#include "mtmd-audio-preproc-conformer.h"
#include "mtmd-audio-preproc-log10.h"
#include "mtmd-audio-preproc-magnitude.h"
#include "mtmd-audio-preproc-speaker.h"
#include "mtmd-audio-preproc-waveform.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-projector-types.h"

#include <stdexcept>

namespace {

// Takes over ownership of preproc. The markers are kept as bare pointers and not copied, so they
// must outlive the result; the string literals passed in this code do.
mtmd_audio_preproc_choice choice(std::unique_ptr<mtmd_audio_preprocessor> preproc, const char * begin = nullptr,
                                 const char * end = nullptr) {
    mtmd_audio_preproc_choice c;
    c.preproc = std::move(preproc);
    c.begin_marker = begin;
    c.end_marker = end;
    return c;
}

// Serves the preprocessors whose constructor needs nothing but hparams; one with a further
// argument is built at its case and passed to choice directly.
template <typename T>
mtmd_audio_preproc_choice make(const mtmd_hparams & hparams, const char * begin = nullptr, const char * end = nullptr) {
    return choice(std::make_unique<T>(hparams), begin, end);
}

// The markers have no defaults here, so each whisper case states both, nullptr included.
mtmd_audio_preproc_choice whisper(const mtmd_hparams & hparams, const char * begin, const char * end) {
    return make<mtmd_audio_preprocessor_whisper>(hparams, begin, end);
}

}   // namespace

mtmd_audio_preproc_choice mtmd_select_audio_preprocessor(int32_t proj_type, const mtmd_hparams & hparams,
                                                         bool has_perceiver) {
    // proj_type is a plain integer, so a compiler does not warn about an enumerator without a
    // case: a new audio type left out here shows up only at run time, through the default branch.
    switch (proj_type) {
        case PROJECTOR_TYPE_ULTRAVOX:
        case PROJECTOR_TYPE_GLMA:
        case PROJECTOR_TYPE_MERALION: return whisper(hparams, nullptr, nullptr);
        case PROJECTOR_TYPE_QWEN2A:
        case PROJECTOR_TYPE_QWEN25O: return whisper(hparams, "<|audio_bos|>", "<|audio_eos|>");
        // Only a begin marker is given for this type and the next; the end marker stays null.
        case PROJECTOR_TYPE_VOXTRAL: return whisper(hparams, "[BEGIN_AUDIO]", nullptr);
        case PROJECTOR_TYPE_MUSICFLAMINGO: return whisper(hparams, "<sound>", nullptr);
        case PROJECTOR_TYPE_VOXTRAL_RT:
        // An empty choice is a valid result and not an error, so the caller must test preproc
        // before using it.
        case PROJECTOR_TYPE_MOSHI: return {};
        case PROJECTOR_TYPE_INKLING:
            return make<mtmd_audio_preprocessor_inkling>(hparams, "<|content_audio_input|>", "<|audio_end|>");
        case PROJECTOR_TYPE_QWEN3A:
            return make<mtmd_audio_preprocessor_qwen3a>(hparams, "<|audio_start|>", "<|audio_end|>");
        case PROJECTOR_TYPE_HIGGS_AUDIO:
            return make<mtmd_audio_preprocessor_higgs_audio>(hparams, "<|audio_bos|>", "<|audio_eos|>");
        case PROJECTOR_TYPE_DOTS3NOTE_A:
            return make<mtmd_audio_preprocessor_dots3note>(hparams, "<|audio_comp_start|>", "<|audio_comp_end|>");
        case PROJECTOR_TYPE_LFM2A: return make<mtmd_audio_preprocessor_conformer>(hparams);
        case PROJECTOR_TYPE_D1OMNI_A: return make<mtmd_audio_preprocessor_d1omni>(hparams);
        case PROJECTOR_TYPE_LFM3A: return make<mtmd_audio_preprocessor_lfm3a>(hparams);
        case PROJECTOR_TYPE_PARAKEET: return make<mtmd_audio_preprocessor_parakeet>(hparams);
        case PROJECTOR_TYPE_GRANITE_SPEECH: return make<mtmd_audio_preprocessor_granite_speech>(hparams);
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE: return make<mtmd_audio_preprocessor_nemotron_transcribe>(hparams);
        case PROJECTOR_TYPE_GEMMA4A: return make<mtmd_audio_preprocessor_gemma4a>(hparams, "<|audio>", "<audio|>");
        case PROJECTOR_TYPE_MIMO_AUDIO:
            return make<mtmd_audio_preprocessor_mimo_audio>(hparams, "<|mimo_audio_start|>", "<|mimo_audio_end|>");
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC: return make<mtmd_audio_preprocessor_qwen3tts_spk>(hparams);
        // Same markers as gemma4a, but a different preprocessor class.
        case PROJECTOR_TYPE_GEMMA4UA: return make<mtmd_audio_preprocessor_gemma4ua>(hparams, "<|audio>", "<audio|>");
        case PROJECTOR_TYPE_VIBEVOICE_ASR:
            return make<mtmd_audio_preprocessor_vibevoice_asr>(hparams, "<|object_ref_start|>", "<|object_ref_end|>");
        case PROJECTOR_TYPE_POCKETTTS_SPKENC: return make<mtmd_audio_preprocessor_pockettts>(hparams);
        case PROJECTOR_TYPE_ZONOS3_SPKENC: return make<mtmd_audio_preprocessor_zonos3_spk>(hparams);
        // The limit in seconds is a second constructor argument, which make cannot pass on.
        case PROJECTOR_TYPE_VOXCPM2_SPKENC:
        case PROJECTOR_TYPE_FISH_S2_SPKENC:
            // both speaker encoders read at most 30 seconds of reference
            return choice(std::make_unique<mtmd_audio_preprocessor_spk_ref>(hparams, 30));
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO:
            return make<mtmd_audio_preprocessor_muse_spark_audio>(hparams, "<|soft_audio_start|>",
                                                                  "<|soft_audio_end|>");
        // The one case that reads has_perceiver; for other types its value has no effect.
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC:
            return choice(std::make_unique<mtmd_audio_preprocessor_chatterbox_ref>(hparams, has_perceiver));
        default:
            // The name in the message is a literal and not __func__, so the text stays the same if
            // this function is renamed.
            throw std::runtime_error(
                mtmd_string_format("%s: unexpected audio projector type %d\n", "init_audio", (int) proj_type));
    }
}

void mtmd_check_audio_preprocessor_file(int32_t proj_type, const mtmd_hparams & hparams) {
    // inkling's front end is fixed: 80 mel bins over 1600-sample windows every 800 samples
    if (proj_type != PROJECTOR_TYPE_INKLING) {
        // Other types pass unchecked, whatever sizes their file holds.
        return;
    }
    // Each row pairs the words used in the message with the value from the file and the value
    // required; a further fixed size needs only another row.
    const struct {
        const char * name;
        int32_t value, want;
    } sizes[] = {
        {"n_mel_bins", hparams.n_mel_bins, 80},
        {"n_fft", hparams.audio_n_fft, 1600},
        {"hop length", hparams.audio_hop_len, 800},
        {"window length", hparams.audio_window_len, 1600},
    };
    // The first mismatch throws, so later ones go unreported. A hop of 400 gives "inkling clips
    // are cut with a hop length of 800, but the projector's is 400".
    for (const auto & s : sizes) {
        if (s.value != s.want) {
            throw std::runtime_error(
                mtmd_string_format("init_audio: inkling clips are cut with a %s of %d, but the projector's is %d\n",
                                   s.name, s.want, s.value));
        }
    }
}
