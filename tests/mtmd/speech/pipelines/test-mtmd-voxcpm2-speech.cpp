// A voxcpm2 model speaking text through the library: the tiny backbone with the audio markers, a
// projector file holding the generator (flow, local encoder, residual input), its residual text
// model and the AudioVAE decoder at hop 1920, loaded by the normal loader; the pipeline of the
// generation helper and the context's generation process. The audio must be bounded, at 48000 Hz,
// 7680 samples per patch, the same for the same seed, streamed or not. The file also holds the
// AudioVAE encoder, so a recorded clip becomes voice rows through the reference encoder.
#include "speech-owners.h"
#include "speech/mtmd-gen-audio.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "speech-drive.h"
#include "voxcpm2-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

// The backbone and the projector file loaded once; the file is removed when it ends.
using voxcpm2_pair = speech_pair<speech_backbone>;

const voxcpm2_pair & pair() {
    static const voxcpm2_pair p(voxcpm2_projector_file(voxcpm2_file_dims(), true), "voxcpm2-speech", false,
                                voxcpm2_backbone_desc(), "voxcpm2-speech-backbone");
    return p;
}

struct spoken {
    int32_t rate = 0;
    int patches = 0;
    std::vector<float> samples;
};

// Speaks text through a fresh helper; with stream, the output is taken after every step and at
// the end, and joined.
// Two patches' worth of a voice-like clip at the encoder's 16 kHz.
std::vector<float> reference_clip(double f0) {
    std::vector<float> clip(2 * 2560);
    for (size_t i = 0; i < clip.size(); ++i) {
        const double t = (double) i / 16000.0;
        clip[i] = (float) (0.3 * std::sin(6.283185307179586 * f0 * t) + 0.05 * std::sin(0.37 * (double) i));
    }
    return clip;
}

bool speak(const std::string & text, uint32_t seed, spoken & out, bool stream = false, double voice_f0 = 0.0) {
    const voxcpm2_pair & pr = pair();
    arch_context_ptr ctx = pr.backbone.context(256);
    if (!ctx || !pr.mctx) {
        return false;
    }
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), pr.mctx.get()));
    if (!h) {
        return false;
    }
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.seed = seed;
    p.wav = 0;
    p.stream = stream;
    p.flow_steps = 4;
    const std::vector<float> clip = reference_clip(voice_f0);
    bitmap_ptr speaker(mtmd_bitmap_init_from_audio(clip.size(), clip.data()));
    p.speaker = voice_f0 > 0.0 ? speaker.get() : nullptr;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0 || decode_whole_prompt(h.get(), 64) != 0) {
        return false;
    }
    speech_hand_outs got;
    for (int i = 0; i < 1000; ++i) {
        const float * next = nullptr;
        bool end = false;
        if (mtmd_helper_gen_audio_step(h.get(), -1, nullptr, &next, &end) != 0 || (stream && !got.take(h.get()))) {
            return false;
        }
        if (end) {
            break;
        }
        ++out.patches;
    }
    if (mtmd_helper_gen_audio_finish(h.get()) != 0 || !got.take(h.get()) || got.bytes.size() % sizeof(float) != 0) {
        return false;
    }
    out.rate = got.rate;
    out.samples = got.samples();
    return true;
}

}   // namespace

TEST(Voxcpm2Speech, TheFileLoadsAsAVoxcpm2Generator) {
    ASSERT_NE(pair().backbone.get(), nullptr);
    ASSERT_NE(pair().mctx, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(pair().mctx.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_VOXCPM2);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.n_channels, 1);
}

TEST(Voxcpm2Speech, TextBecomesBoundedAudioOfWholePatches) {
    spoken s;
    ASSERT_TRUE(speak("ab", 3, s));
    EXPECT_EQ(s.rate, 48000);
    // at least four patches (the stop flag counts from the fourth), at most the budget of 2 tokens
    // and the last one, which ends the request without a step of its own
    ASSERT_GE(s.samples.size(), 4 * 7680u);
    ASSERT_LE(s.samples.size(), 22 * 7680u);
    ASSERT_EQ(s.samples.size() % 7680, 0u);
    double peak = 0.0;
    for (size_t i = 0; i < s.samples.size(); ++i) {
        ASSERT_TRUE(std::isfinite(s.samples[i])) << i;
        ASSERT_LT(std::fabs(s.samples[i]), 1.0f) << i;
        peak = std::fmax(peak, std::fabs((double) s.samples[i]));
    }
    EXPECT_GT(peak, 1e-4);
}

TEST(Voxcpm2Speech, TheSeedDecidesTheAudioStreamedOrNot) {
    spoken a, b, c, streamed;
    ASSERT_TRUE(speak("ab", 21, a));
    ASSERT_TRUE(speak("ab", 21, b));
    ASSERT_TRUE(speak("ab", 22, c));
    ASSERT_TRUE(speak("ab", 21, streamed, true));
    ASSERT_FALSE(a.samples.empty());
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(c.samples, a.samples);
    // the streamed pieces join to the same waveform: the decoder carries its history
    ASSERT_EQ(streamed.samples.size(), a.samples.size());
    for (size_t i = 0; i < a.samples.size(); ++i) {
        ASSERT_NEAR(streamed.samples[i], a.samples[i], 1e-5) << i;
    }
}

TEST(Voxcpm2Speech, AClipBecomesOneRowPerPatchAndNoReferenceData) {
    const std::vector<float> clip = reference_clip(180.0);
    bitmap_ptr speaker(mtmd_bitmap_init_from_audio(clip.size(), clip.data()));
    mtmd_context * mctx = pair().mctx.get();
    std::vector<float> rows;
    ASSERT_TRUE(mtmd_gen_encode_speaker(mctx, speaker.get(), nullptr, 16, &rows));
    ASSERT_EQ(rows.size(), 2 * 16u);
    double peak = 0.0;
    for (const float v : rows) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::fmax(peak, std::fabs((double) v));
    }
    EXPECT_GT(peak, 1e-6);
    // another clip, other rows
    const std::vector<float> other = reference_clip(120.0);
    bitmap_ptr speaker2(mtmd_bitmap_init_from_audio(other.size(), other.data()));
    std::vector<float> rows2;
    ASSERT_TRUE(mtmd_gen_encode_speaker(mctx, speaker2.get(), nullptr, 16, &rows2));
    EXPECT_NE(rows2, rows);
    // the voice lives in the prompt rows alone
    mtmd_gen_state * st = mtmd_gen_state_init(mctx, 1);
    ASSERT_NE(st, nullptr);
    {
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_gen_state_set_ref(mctx, st), 1);
        EXPECT_TRUE(
            log.has("mtmd_gen_state_set_ref: the last encode produced no reference data\n", NABLA_LOG_LEVEL_ERROR));
    }
    mtmd_gen_state_free(st);
}

TEST(Voxcpm2Speech, AClipClonesTheVoiceThroughThePrompt) {
    spoken plain, cloned, again;
    ASSERT_TRUE(speak("ab", 5, plain));
    ASSERT_TRUE(speak("ab", 5, cloned, false, 180.0));
    ASSERT_TRUE(speak("ab", 5, again, false, 180.0));
    ASSERT_FALSE(cloned.samples.empty());
    EXPECT_EQ(cloned.samples.size() % 7680, 0u);
    EXPECT_EQ(cloned.samples, again.samples);
    EXPECT_NE(cloned.samples, plain.samples);
    for (const float v : cloned.samples) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LT(std::fabs(v), 1.0f);
    }
}
