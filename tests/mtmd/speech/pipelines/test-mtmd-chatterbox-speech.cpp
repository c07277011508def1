// A chatterbox model speaking text through the library: the tiny backbone with the fused speech
// tokens, a projector file holding the x-vector speaker encoder with its conditioning and the
// generator whose flow pass, vocoder and speech tokenizer compute, the pipeline of the generation
// helper and the context's generation process. A recorded clip is the speaker reference; the
// caller picks the speech tokens. The audio must be bounded, at 24000 Hz, as long as the codes
// make it and the same for the same seed, for the plain variant and the multilingual one with
// guidance.
#include "speech-drive.h"
#include "speech-owners.h"
#include "chatterbox-fixtures.h"
#include "chatterbox-projector-fixture.h"
#include "speech/mtmd-gen-audio.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

constexpr int64_t k_n_embd = 16;   // the speech backbone's width
constexpr int64_t k_text_pos = 64;
constexpr int64_t k_speech_pos = 128;
constexpr double k_two_pi = 6.283185307179586;

// Output samples per mel frame: the vocoder's up-sampling strides (half their kernels) times the
// inverse transform's hop of 4.
int64_t samples_per_mel_frame() {
    int64_t n = 4;
    for (const int64_t k : chatterbox_gen_dims().up_kernels) {
        n *= k / 2;
    }
    return n;
}

chatterbox_gen_dims file_dims() {
    chatterbox_gen_dims d;
    d.n_vocab = 6561;   // every speech code has a row of the flow's token table
    return d;
}

// The backbone and the projector file loaded once per variant; the file is removed when it ends.
class chatterbox_pair {
public:
    explicit chatterbox_pair(bool multilingual) : multilingual(multilingual), backbone(multilingual) {
        const projector_file f = multilingual ? cbx_projector_file(file_dims(), k_n_embd, k_text_pos, k_speech_pos)
                                              : cbx_projector_file(file_dims(), k_n_embd);
        path_ = f.write_temp(multilingual ? "chatterbox-speech-ml" : "chatterbox-speech");
        mctx = load_test_projector(path_, backbone.get());
    }
    ~chatterbox_pair() { std::remove(path_.c_str()); }

    bool multilingual;
    cbx_backbone backbone;
    mtmd_ptr mctx;

private:
    std::string path_;
};

const chatterbox_pair & pair(bool multilingual) {
    static const chatterbox_pair plain(false);
    static const chatterbox_pair ml(true);
    return multilingual ? ml : plain;
}

// A second of a voice-like clip at the speaker encoder's 16 kHz: two partials over f0 under noise.
std::vector<float> reference_clip(double f0) {
    std::vector<float> clip = random_uniform(16000, -0.05f, 0.05f, 91);
    for (size_t i = 0; i < clip.size(); ++i) {
        const double t = (double) i / 16000.0;
        clip[i] += (float) (0.3 * std::sin(k_two_pi * f0 * t) + 0.1 * std::sin(k_two_pi * 3.0 * f0 * t));
    }
    return clip;
}

struct spoken {
    int32_t rate = 0;
    std::vector<float> samples;
};

// Speaks text through a fresh helper with the reference clip of a voice at voice_f0: the backbone "samples" n_codes
// speech tokens in a fixed order, then the end of generation. With stream, the output is taken
// after every step and at the end, and joined.
bool speak(bool multilingual, const std::string & text, int n_codes, uint32_t seed, spoken & out, bool stream = false,
           double voice_f0 = 180.0) {
    const chatterbox_pair & pr = pair(multilingual);
    arch_context_ptr ctx = pr.backbone.context(512, multilingual ? 2 : 1);
    if (!ctx || !pr.mctx) {
        return false;
    }
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), pr.mctx.get()));
    if (!h) {
        return false;
    }
    const std::vector<float> clip = reference_clip(voice_f0);
    bitmap_ptr speaker(mtmd_bitmap_init_from_audio(clip.size(), clip.data()));
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.lang = multilingual ? "en" : nullptr;
    p.seed = seed;
    p.wav = 0;
    p.stream = stream;
    p.speaker = speaker.get();
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0) {
        return false;
    }
    if (decode_whole_prompt(h.get(), 64) < 0) {
        return false;
    }
    speech_hand_outs hand;
    const auto take = [&]() { return hand.take(h.get()); };
    for (int i = 0; i <= n_codes; ++i) {
        const int32_t tok = i < n_codes ? CBX_SPEECH_0 + (1237 * i + 5) % 6561 : CBX_TOK_EOS;
        const float * next = nullptr;
        bool end = false;
        if (mtmd_helper_gen_audio_step(h.get(), tok, nullptr, &next, &end) != 0 || end != (i == n_codes) ||
            (stream && !take())) {
            return false;
        }
    }
    if (mtmd_helper_gen_audio_finish(h.get()) != 0 || !take() || hand.bytes.size() % sizeof(float) != 0) {
        return false;
    }
    out.rate = hand.rate;
    out.samples = hand.samples();
    return true;
}

}   // namespace

TEST(ChatterboxSpeech, TheFilesLoadAsAChatterboxGenerator) {
    for (const bool ml : {false, true}) {
        SCOPED_TRACE(ml ? "multilingual" : "plain");
        ASSERT_NE(pair(ml).backbone.get(), nullptr);
        ASSERT_NE(pair(ml).mctx, nullptr);
        const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(pair(ml).mctx.get());
        EXPECT_EQ(info.family, MTMD_GEN_FAMILY_CHATTERBOX);
        EXPECT_EQ(info.sample_rate, 24000);
        EXPECT_TRUE(mtmd_support_audio(pair(ml).mctx.get()));
    }
}

TEST(ChatterboxSpeech, TextAndAReferenceClipBecomeBoundedAudio) {
    // Every code makes two mel frames; the plain variant appends three tail codes. The inverse
    // transform's edges take 4 samples off, and the first 480 are the silent part of the fade-in.
    const struct {
        const char * what;
        bool multilingual;
        int n_codes;
        int n_rendered;   // codes the flow pass is given
    } rows[] = {
        {"plain, a few codes", false, 12, 15},
        {"plain, more codes", false, 30, 33},
        {"multilingual with guidance", true, 12, 12},
        {"multilingual, more codes", true, 30, 30},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        spoken s;
        ASSERT_TRUE(speak(r.multilingual, "hello", r.n_codes, 3, s));
        EXPECT_EQ(s.rate, 24000);
        ASSERT_EQ(s.samples.size(), (size_t) (2 * r.n_rendered * samples_per_mel_frame() - 4));
        double peak = 0.0;
        for (size_t i = 0; i < s.samples.size(); ++i) {
            if (i < 480) {
                ASSERT_EQ(s.samples[i], 0.0f) << i;
            }
            ASSERT_TRUE(std::isfinite(s.samples[i])) << i;
            ASSERT_LE(std::fabs(s.samples[i]), 0.99f) << i;
            peak = std::fmax(peak, std::fabs((double) s.samples[i]));
        }
        EXPECT_GT(peak, 1e-4);
    }
}

// The seed draws the flow's noise and the harmonic source: the same seed repeats the audio bit for
// bit, streamed or not; another seed, or another reference voice, changes it while its length stays.
TEST(ChatterboxSpeech, TheSeedDecidesTheAudio) {
    for (const bool ml : {false, true}) {
        SCOPED_TRACE(ml ? "multilingual" : "plain");
        spoken a, b, c;
        ASSERT_TRUE(speak(ml, "hi", 20, 21, a));
        ASSERT_TRUE(speak(ml, "hi", 20, 21, b));
        ASSERT_TRUE(speak(ml, "hi", 20, 22, c));
        ASSERT_FALSE(a.samples.empty());
        EXPECT_EQ(a.samples, b.samples);
        // streamed, the samples come once rendered and join to the same audio
        spoken streamed;
        ASSERT_TRUE(speak(ml, "hi", 20, 21, streamed, true));
        EXPECT_EQ(streamed.samples, a.samples);
        // the reference conditions the audio: another voice, other samples of the same length
        spoken other_voice;
        ASSERT_TRUE(speak(ml, "hi", 20, 21, other_voice, false, 120.0));
        ASSERT_EQ(other_voice.samples.size(), a.samples.size());
        EXPECT_NE(other_voice.samples, a.samples);
        ASSERT_EQ(c.samples.size(), a.samples.size());
        EXPECT_NE(c.samples, a.samples);
    }
}
