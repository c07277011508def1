/*
 * Translates between numeric projector types and their text names, and turns short language codes
 * into full language names. Both projector lookups read one shared table: type to name is a keyed
 * find that throws on a miss, while name to type is a linear scan that reports a miss as
 * PROJECTOR_TYPE_UNKNOWN. The language lookup is independent, has its own table and never reports
 * a miss. The tables are constant after construction, so the functions can be called in any order.
 */
#include "mtmd-projector-types.h"

#include <map>
#include <stdexcept>
#include <unordered_map>

namespace {

// Built once at start-up and never changed, so readers share it without a lock.
const std::map<int32_t, std::string> & projector_type_names() {
    // A function-local static is constructed on the first call, and the language makes that
    // construction thread-safe. Keys must be unique, since a map keeps only one entry per key. The
    // strings are matched exactly by the reverse lookup, so punctuation counts: "qwen2.5vl_merger"
    // has a dot and "muse-glimmer" a hyphen where most others use underscores. A new type needs a
    // row here, or it can be neither named nor found.
    static const std::map<int32_t, std::string> names = {
        {PROJECTOR_TYPE_INKLING, "inkling"},
        {PROJECTOR_TYPE_MLP, "mlp"},
        {PROJECTOR_TYPE_LDP, "ldp"},
        {PROJECTOR_TYPE_LDPV2, "ldpv2"},
        {PROJECTOR_TYPE_RESAMPLER, "resampler"},
        {PROJECTOR_TYPE_ADAPTER, "adapter"},
        {PROJECTOR_TYPE_QWEN2VL_MERGER, "qwen2vl_merger"},
        {PROJECTOR_TYPE_QWEN3VL_MERGER, "qwen3vl_merger"},
        {PROJECTOR_TYPE_LING3VL, "ling3vl"},
        {PROJECTOR_TYPE_STEP3VL, "step3vl"},
        {PROJECTOR_TYPE_GEMMA3, "gemma3"},
        {PROJECTOR_TYPE_GEMMA3NV, "gemma3nv"},
        {PROJECTOR_TYPE_GEMMA3NA, "gemma3na"},
        {PROJECTOR_TYPE_GEMMA4V, "gemma4v"},
        {PROJECTOR_TYPE_GEMMA4A, "gemma4a"},
        {PROJECTOR_TYPE_GEMMA4UV, "gemma4uv"},
        {PROJECTOR_TYPE_GEMMA4UA, "gemma4ua"},
        {PROJECTOR_TYPE_PHI4, "phi4"},
        {PROJECTOR_TYPE_IDEFICS3, "idefics3"},
        {PROJECTOR_TYPE_PIXTRAL, "pixtral"},
        {PROJECTOR_TYPE_QWEN25VL_MERGER, "qwen2.5vl_merger"},
        {PROJECTOR_TYPE_ULTRAVOX, "ultravox"},
        {PROJECTOR_TYPE_INTERNVL, "internvl"},
        {PROJECTOR_TYPE_TARN4, "tarn4"},
        {PROJECTOR_TYPE_QWEN2A, "qwen2a"},
        {PROJECTOR_TYPE_QWEN3A, "qwen3a"},
        {PROJECTOR_TYPE_GLMA, "glma"},
        {PROJECTOR_TYPE_HIGGS_AUDIO, "higgs_audio"},
        {PROJECTOR_TYPE_VIBEVOICE_ASR, "vibevoice_asr"},
        {PROJECTOR_TYPE_QWEN25O, "qwen2.5o"},
        {PROJECTOR_TYPE_VOXTRAL, "voxtral"},
        {PROJECTOR_TYPE_VOXTRAL_RT, "voxtral_rt"},
        {PROJECTOR_TYPE_MERALION, "meralion"},
        {PROJECTOR_TYPE_MUSICFLAMINGO, "musicflamingo"},
        {PROJECTOR_TYPE_LFM2, "lfm2"},
        {PROJECTOR_TYPE_LFM3VL, "lfm3vl"},
        {PROJECTOR_TYPE_D1OMNI_V, "d1omni_v"},
        {PROJECTOR_TYPE_KIMIVL, "kimivl"},
        {PROJECTOR_TYPE_PADDLEOCR, "paddleocr"},
        {PROJECTOR_TYPE_LIGHTONOCR, "lightonocr"},
        {PROJECTOR_TYPE_COGVLM, "cogvlm"},
        {PROJECTOR_TYPE_JANUS_PRO, "janus_pro"},
        {PROJECTOR_TYPE_DOTS_OCR, "dots_ocr"},
        {PROJECTOR_TYPE_DOTS3NOTE_V, "dots3note_v"},
        {PROJECTOR_TYPE_DOTS3NOTE_A, "dots3note_a"},
        {PROJECTOR_TYPE_DEEPSEEKOCR, "deepseekocr"},
        {PROJECTOR_TYPE_DEEPSEEKOCR2, "deepseekocr2"},
        {PROJECTOR_TYPE_DEEPSEEK4V, "deepseek4v"},
        {PROJECTOR_TYPE_DEEPSEEK41V, "deepseek41v"},
        {PROJECTOR_TYPE_LFM2A, "lfm2a"},
        {PROJECTOR_TYPE_D1OMNI_A, "d1omni_a"},
        {PROJECTOR_TYPE_LFM3A, "lfm3a"},
        {PROJECTOR_TYPE_GLM4V, "glm4v"},
        {PROJECTOR_TYPE_GLM5V, "glm5v"},
        {PROJECTOR_TYPE_YOUTUVL, "youtuvl"},
        {PROJECTOR_TYPE_YASA2, "yasa2"},
        {PROJECTOR_TYPE_KIMIK25, "kimik25"},
        {PROJECTOR_TYPE_KIMIK3, "kimik3"},
        {PROJECTOR_TYPE_KIMIK31, "kimik31"},
        {PROJECTOR_TYPE_NEMOTRON_V2_VL, "nemotron_v2_vl"},
        {PROJECTOR_TYPE_NEMOTRON_OMNI, "nemotron_omni"},
        {PROJECTOR_TYPE_HUNYUANVL, "hunyuanvl"},
        {PROJECTOR_TYPE_HY_V4_FLASH, "hy_v4_flash"},
        {PROJECTOR_TYPE_PARAKEET, "parakeet"},
        {PROJECTOR_TYPE_EXAONE4_5, "exaone4_5"},
        {PROJECTOR_TYPE_MINICPMV4_6, "minicpmv4_6"},
        {PROJECTOR_TYPE_MINICPMV4_7, "minicpmv4_7"},
        {PROJECTOR_TYPE_MINICPM_OCR_1_0, "minicpm_ocr_1_0"},
        {PROJECTOR_TYPE_GRANITE_SPEECH, "granite_speech"},
        {PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE, "nemotron_transcribe"},
        {PROJECTOR_TYPE_MIMOVL, "mimovl"},
        {PROJECTOR_TYPE_MAGEVL, "magevl"},
        {PROJECTOR_TYPE_MINIMAX_M3, "minimax_m3"},
        {PROJECTOR_TYPE_GRANITE4_VISION, "granite4_vision"},
        {PROJECTOR_TYPE_MIMO_AUDIO, "mimo_audio"},
        {PROJECTOR_TYPE_QWEN3TTS_SPKENC, "qwen3tts_spkenc"},
        {PROJECTOR_TYPE_QWEN3TTS_GEN, "qwen3tts_gen"},
        {PROJECTOR_TYPE_POCKETTTS_SPKENC, "pockettts_spkenc"},
        {PROJECTOR_TYPE_POCKETTTS_GEN, "pockettts_gen"},
        {PROJECTOR_TYPE_MOSHI, "moshi"},
        {PROJECTOR_TYPE_MOSHI_GEN, "moshi_gen"},
        {PROJECTOR_TYPE_SOPRANO, "soprano"},
        {PROJECTOR_TYPE_KOKORO, "kokoro"},
        {PROJECTOR_TYPE_TINY_VOCA, "tiny_voca"},
        {PROJECTOR_TYPE_LFM3A_GEN, "lfm3a_gen"},
        {PROJECTOR_TYPE_DRAMA3_GEN, "drama3_gen"},
        {PROJECTOR_TYPE_ZONOS3_GEN, "zonos3_gen"},
        {PROJECTOR_TYPE_ZONOS3_SPKENC, "zonos3_spkenc"},
        {PROJECTOR_TYPE_YUE2_GEN, "yue2_gen"},
        {PROJECTOR_TYPE_VOXCPM2_GEN, "voxcpm2_gen"},
        {PROJECTOR_TYPE_VOXCPM2_SPKENC, "voxcpm2_spkenc"},
        {PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, "minimax_music3_gen"},
        {PROJECTOR_TYPE_FISH_S2_GEN, "fish_s2_gen"},
        {PROJECTOR_TYPE_FISH_S2_SPKENC, "fish_s2_spkenc"},
        {PROJECTOR_TYPE_MUSE_GLIMMER, "muse-glimmer"},
        {PROJECTOR_TYPE_SENSENOVA_U1, "sensenova_u1"},
        {PROJECTOR_TYPE_COHERE2V, "cohere2v"},
        {PROJECTOR_TYPE_MUSE_SPARK_AUDIO, "muse-spark-audio"},
        {PROJECTOR_TYPE_CHATTERBOX, "chatterbox"},
        {PROJECTOR_TYPE_CHATTERBOX_SPKENC, "chatterbox_spkenc"},
        {PROJECTOR_TYPE_INKLING2V, "inkling2v"},
    };
    return names;
}

}   // namespace

// The returned reference points into the static table, so it stays valid after the call and no
// copy is made.
const std::string & mtmd_projector_type_name(int32_t type) {
    const auto & names = projector_type_names();
    const auto it = names.find(type);
    // PROJECTOR_TYPE_UNKNOWN has no row in the table, so passing on the result of a failed name
    // lookup ends here with an exception. Check for it before asking for the name.
    if (it == names.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return it->second;
}

// Walks the table in ascending key order and compares values, because the map is indexed by type
// only. The match is case-sensitive, and if two types ever shared a name, the lower number would
// win.
projector_type mtmd_projector_type_from_name(const std::string & name) {
    for (const auto & kv : projector_type_names()) {
        if (kv.second == name) {
            return (projector_type) kv.first;
        }
    }
    // an earlier spelling of glm5v that files still carry
    if (name == "glm5next") {
        // The alias does not survive a round trip: "glm5next" gives PROJECTOR_TYPE_GLM5V, whose
        // name comes back as "glm5v". Keeping it out of the table leaves each type with a single
        // name.
        return PROJECTOR_TYPE_GLM5V;
    }
    // A miss is a return value here, not an exception, so the caller has to test for it.
    return PROJECTOR_TYPE_UNKNOWN;
}

std::string mtmd_language_name(const std::string & language) {
    static const std::unordered_map<std::string, std::string> languages = {
        {"zh", "chinese"}, {"en", "english"},  {"de", "german"}, {"it", "italian"}, {"pt", "portuguese"},
        {"es", "spanish"}, {"ja", "japanese"}, {"ko", "korean"}, {"fr", "french"},  {"ru", "russian"},
    };
    // An empty string means no language was given and falls back to English, before the table is
    // consulted.
    if (language.empty()) {
        return "english";
    }
    const auto it = languages.find(language);
    // An unlisted value passes through unchanged: "de" becomes "german", while "german", "nl" and
    // the upper-case "DE" come back as they are. Full names can therefore be passed in safely, but
    // the result is not guaranteed to be one of the listed languages.
    return it == languages.end() ? language : it->second;
}
