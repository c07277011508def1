// The projector type table: every code to its name and back, the alias, unknown names and codes,
// and the speech prompt's language names.
#include "loader/mtmd-projector-types.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The names in code order as files spell them; code 2 has none.
const std::vector<std::string> k_names = {"inkling",
                                          "mlp",
                                          "",
                                          "ldp",
                                          "ldpv2",
                                          "resampler",
                                          "adapter",
                                          "qwen2vl_merger",
                                          "qwen3vl_merger",
                                          "ling3vl",
                                          "step3vl",
                                          "gemma3",
                                          "gemma3nv",
                                          "gemma3na",
                                          "gemma4v",
                                          "gemma4a",
                                          "gemma4uv",
                                          "gemma4ua",
                                          "phi4",
                                          "idefics3",
                                          "pixtral",
                                          "qwen2.5vl_merger",
                                          "ultravox",
                                          "internvl",
                                          "tarn4",
                                          "qwen2a",
                                          "qwen3a",
                                          "glma",
                                          "higgs_audio",
                                          "vibevoice_asr",
                                          "qwen2.5o",
                                          "voxtral",
                                          "voxtral_rt",
                                          "meralion",
                                          "musicflamingo",
                                          "lfm2",
                                          "lfm3vl",
                                          "d1omni_v",
                                          "kimivl",
                                          "paddleocr",
                                          "lightonocr",
                                          "cogvlm",
                                          "janus_pro",
                                          "dots_ocr",
                                          "dots3note_v",
                                          "dots3note_a",
                                          "deepseekocr",
                                          "deepseekocr2",
                                          "deepseek4v",
                                          "deepseek41v",
                                          "lfm2a",
                                          "d1omni_a",
                                          "lfm3a",
                                          "glm4v",
                                          "glm5v",
                                          "youtuvl",
                                          "yasa2",
                                          "kimik25",
                                          "kimik3",
                                          "kimik31",
                                          "nemotron_v2_vl",
                                          "nemotron_omni",
                                          "hunyuanvl",
                                          "hy_v4_flash",
                                          "parakeet",
                                          "exaone4_5",
                                          "minicpmv4_6",
                                          "minicpmv4_7",
                                          "minicpm_ocr_1_0",
                                          "granite_speech",
                                          "nemotron_transcribe",
                                          "mimovl",
                                          "magevl",
                                          "minimax_m3",
                                          "granite4_vision",
                                          "mimo_audio",
                                          "qwen3tts_spkenc",
                                          "qwen3tts_gen",
                                          "pockettts_spkenc",
                                          "pockettts_gen",
                                          "moshi",
                                          "moshi_gen",
                                          "soprano",
                                          "kokoro",
                                          "tiny_voca",
                                          "lfm3a_gen",
                                          "drama3_gen",
                                          "zonos3_gen",
                                          "zonos3_spkenc",
                                          "yue2_gen",
                                          "voxcpm2_gen",
                                          "voxcpm2_spkenc",
                                          "minimax_music3_gen",
                                          "fish_s2_gen",
                                          "fish_s2_spkenc",
                                          "muse-glimmer",
                                          "sensenova_u1",
                                          "cohere2v",
                                          "muse-spark-audio",
                                          "chatterbox",
                                          "chatterbox_spkenc",
                                          "inkling2v"};

// The index into k_names is the code, so the list must stay in code order: one name inserted or
// dropped in the middle shifts all later ones and fails them here. Code 54, for example, must give
// "glm5v", and "glm5v" must give 54 back.
TEST(ProjectorTypes, EveryCodeToItsNameAndBack) {
    // A fatal check, because the loop below indexes the list up to 101 and would read past the end
    // of a shorter one. A new code needs its name in the list, and both bounds of 102 here have to
    // move with it.
    ASSERT_EQ(k_names.size(), 102u);
    for (int32_t code = 0; code < 102; ++code) {
        SCOPED_TRACE(code);
        // The empty entry at 2 only holds the place so that later names keep their index. Asking
        // for its name raises, which CodesWithoutANameRaise checks, so it has no round trip to
        // make.
        if (k_names[(size_t) code].empty()) {
            continue;
        }
        EXPECT_EQ(mtmd_projector_type_name(code), k_names[(size_t) code]);
        // The way back also catches two codes sharing one spelling: a lookup can return just one
        // of them, and the other code would fail here.
        EXPECT_EQ((int32_t) mtmd_projector_type_from_name(k_names[(size_t) code]), code);
    }
}

// A lookup that finds nothing answers 102, one past the last named code 101, and does not raise.
// The match is exact: upper case ("GLM5V"), a trailing space ("gemma3 "), a dropped dot
// ("qwen25o") or an underscore in place of a hyphen ("muse_glimmer") all miss. The empty string
// misses as well and does not find the nameless code 2. The alias "glm5next" leads to 54, the same
// code as "glm5v", while the way back from 54 gives "glm5v".
TEST(ProjectorTypes, NameLookups) {
    const struct {
        const char * name;
        int32_t code;
    } cases[] = {
        {"glm5next", 54},      {"glm5v", 54},    {"GLM5V", 102},   {"GEMMA3", 102},
        {"qwen2.5o", 30},      {"qwen25o", 102}, {"", 102},        {"muse-glimmer", 95},
        {"muse_glimmer", 102}, {"gemma3 ", 102}, {"unknown", 102},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((int32_t) mtmd_projector_type_from_name(c.name), c.code);
    }
}

// Four codes that have no name: the gap at 2, the 102 that a failed name lookup returns, and one
// value beyond each end. Since 102 raises here, a caller that passes a failed lookup straight on
// to the name function has to expect the exception.
TEST(ProjectorTypes, CodesWithoutANameRaise) {
    for (const int32_t code : {2, 102, -1, 103}) {
        SCOPED_TRACE(code);
        try {
            (void) mtmd_projector_type_name(code);
            // Reached only when the call returned normally. The failure is not fatal, so the
            // remaining codes are still tried.
            ADD_FAILURE() << "no error";
        } catch (const std::out_of_range & e) {
            // The whole text is compared, so the wording of the exception is fixed along with its
            // type. An exception that is not a std::out_of_range passes this handler and fails the
            // test through gtest.
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

// A known code becomes its full name, and empty input becomes "english". Anything else comes back
// as it was given: "japanese" because it is already a name, "xx" because it is unknown, and "JA"
// because the match is case-sensitive. An unknown language is therefore no error here and reaches
// the caller unchanged.
TEST(ProjectorTypes, LanguageNames) {
    const struct {
        const char * in;
        const char * out;
    } cases[] = {
        {"ja", "japanese"}, {"japanese", "japanese"}, {"", "english"}, {"en", "english"},
        {"zh", "chinese"},  {"ru", "russian"},        {"xx", "xx"},    {"JA", "JA"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mtmd_language_name(c.in), c.out);
    }
}

}   // namespace
