#include "mtmd-graph-classes.h"

#include "mtmd-projector-types.h"

namespace {

// Builder class by projector type id 0..101; null where the library has no graph for the type.
const char * const k_class_by_type[] = {
    "mtmd_graph_inkling",               // 0 inkling
    "mtmd_graph_llava",                 // 1 mlp
    "mtmd_graph_llava",                 // 2 (unnamed)
    "mtmd_graph_llava",                 // 3 ldp
    "mtmd_graph_llava",                 // 4 ldpv2
    "mtmd_graph_minicpmv",              // 5 resampler
    "mtmd_graph_llava",                 // 6 adapter
    "mtmd_graph_qwen2vl",               // 7 qwen2vl_merger
    "mtmd_graph_qwen3vl",               // 8 qwen3vl_merger
    "mtmd_graph_ling3vl",               // 9 ling3vl
    "mtmd_graph_step3vl",               // 10 step3vl
    "mtmd_graph_siglip",                // 11 gemma3
    "mtmd_graph_mobilenetv5",           // 12 gemma3nv
    nullptr,                            // 13 gemma3na
    "mtmd_graph_gemma4v",               // 14 gemma4v
    "mtmd_graph_gemma4a",               // 15 gemma4a
    "mtmd_graph_gemma4uv",              // 16 gemma4uv
    "mtmd_graph_gemma4ua",              // 17 gemma4ua
    "mtmd_graph_siglip",                // 18 phi4
    "mtmd_graph_siglip",                // 19 idefics3
    "mtmd_graph_pixtral",               // 20 pixtral
    "mtmd_graph_qwen2vl",               // 21 qwen2.5vl_merger
    "mtmd_graph_whisper_enc",           // 22 ultravox
    "mtmd_graph_internvl",              // 23 internvl
    "mtmd_graph_tarn4",                 // 24 tarn4
    "mtmd_graph_whisper_enc",           // 25 qwen2a
    "mtmd_graph_qwen3a",                // 26 qwen3a
    "mtmd_graph_whisper_enc",           // 27 glma
    "mtmd_graph_whisper_enc",           // 28 higgs_audio
    "mtmd_graph_vibevoice_asr",         // 29 vibevoice_asr
    nullptr,                            // 30 qwen2.5o
    "mtmd_graph_whisper_enc",           // 31 voxtral
    "mtmd_graph_voxtral_rt",            // 32 voxtral_rt
    "mtmd_graph_whisper_enc",           // 33 meralion
    "mtmd_graph_whisper_enc",           // 34 musicflamingo
    "mtmd_graph_siglip",                // 35 lfm2
    "mtmd_graph_lfm3vl",                // 36 lfm3vl
    "mtmd_graph_siglip",                // 37 d1omni_v
    "mtmd_graph_kimivl",                // 38 kimivl
    "mtmd_graph_paddleocr",             // 39 paddleocr
    "mtmd_graph_pixtral",               // 40 lightonocr
    "mtmd_graph_cogvlm",                // 41 cogvlm
    "mtmd_graph_siglip",                // 42 janus_pro
    "mtmd_graph_dotsocr",               // 43 dots_ocr
    "mtmd_graph_dotsocr",               // 44 dots3note_v
    "mtmd_graph_dots3note_a",           // 45 dots3note_a
    "mtmd_graph_deepseekocr",           // 46 deepseekocr
    "mtmd_graph_deepseekocr2",          // 47 deepseekocr2
    "mtmd_graph_deepseek4v",            // 48 deepseek4v
    "mtmd_graph_deepseek4v",            // 49 deepseek41v
    "mtmd_graph_conformer",             // 50 lfm2a
    "mtmd_graph_conformer",             // 51 d1omni_a
    "mtmd_graph_lfm3a",                 // 52 lfm3a
    "mtmd_graph_glm4v",                 // 53 glm4v
    "mtmd_graph_glm4v",                 // 54 glm5v
    "mtmd_graph_youtuvl",               // 55 youtuvl
    "mtmd_graph_yasa2",                 // 56 yasa2
    "mtmd_graph_kimik25",               // 57 kimik25
    "mtmd_graph_kimik3",                // 58 kimik3
    "mtmd_graph_kimik25",               // 59 kimik31
    "mtmd_graph_nemotron_v2_vl",        // 60 nemotron_v2_vl
    "mtmd_graph_nemotron_omni",         // 61 nemotron_omni
    "mtmd_graph_hunyuanvl",             // 62 hunyuanvl
    "mtmd_graph_hy_v4",                 // 63 hy_v4_flash
    "mtmd_graph_parakeet",              // 64 parakeet
    "mtmd_graph_exaone4_5",             // 65 exaone4_5
    "mtmd_graph_minicpmv4_6",           // 66 minicpmv4_6
    "mtmd_graph_minicpmv4_6",           // 67 minicpmv4_7
    "mtmd_graph_minicpmv4_6",           // 68 minicpm_ocr_1_0
    "mtmd_graph_granite_speech",        // 69 granite_speech
    "mtmd_graph_nemotron_transcribe",   // 70 nemotron_transcribe
    "mtmd_graph_mimovl",                // 71 mimovl
    "mtmd_graph_magevl",                // 72 magevl
    "mtmd_graph_minimax_m3",            // 73 minimax_m3
    "mtmd_graph_granite4_vision",       // 74 granite4_vision
    "mtmd_graph_mimo_audio",            // 75 mimo_audio
    "mtmd_graph_qwen3tts_spkenc",       // 76 qwen3tts_spkenc
    "mtmd_graph_qwen3tts_gen",          // 77 qwen3tts_gen
    "mtmd_graph_pockettts_spkenc",      // 78 pockettts_spkenc
    "mtmd_graph_pockettts_gen",         // 79 pockettts_gen
    "mtmd_graph_moshi",                 // 80 moshi
    "mtmd_graph_moshi_gen",             // 81 moshi_gen
    "mtmd_graph_soprano",               // 82 soprano
    "mtmd_graph_kokoro",                // 83 kokoro
    "mtmd_graph_tiny_voca",             // 84 tiny_voca
    "mtmd_graph_lfm3a_gen",             // 85 lfm3a_gen
    "mtmd_graph_drama3_gen",            // 86 drama3_gen
    "mtmd_graph_zonos3_gen",            // 87 zonos3_gen
    "mtmd_graph_zonos3_spkenc",         // 88 zonos3_spkenc
    "mtmd_graph_yue2_gen",              // 89 yue2_gen
    "mtmd_graph_voxcpm2_gen",           // 90 voxcpm2_gen
    "mtmd_graph_voxcpm2_spkenc",        // 91 voxcpm2_spkenc
    "mtmd_graph_music3_gen",            // 92 minimax_music3_gen
    "mtmd_graph_fish_s2_gen",           // 93 fish_s2_gen
    "mtmd_graph_fish_s2_spkenc",        // 94 fish_s2_spkenc
    "mtmd_graph_muse_glimmer",          // 95 muse-glimmer
    "mtmd_graph_sensenova_u1",          // 96 sensenova_u1
    "mtmd_graph_siglip",                // 97 cohere2v
    "mtmd_graph_muse_spark_audio",      // 98 muse-spark-audio
    "mtmd_graph_chatterbox",            // 99 chatterbox
    "mtmd_graph_chatterbox_spkenc",     // 100 chatterbox_spkenc
    "mtmd_graph_inkling2v",             // 101 inkling2v
};
static_assert(sizeof(k_class_by_type) / sizeof(k_class_by_type[0]) == PROJECTOR_TYPE_UNKNOWN,
              "one entry per projector type");

}   // namespace

const char * mtmd_graph_class_name(int32_t proj_type) {
    if (proj_type < 0 || proj_type >= PROJECTOR_TYPE_UNKNOWN) {
        return nullptr;
    }
    return k_class_by_type[proj_type];
}
