// A tiny-voca model speaking a symbol line through the library: the tiny "tiny-voca" backbone, a
// projector file holding the whole tiny generator and its voice, the pipeline of the generation
// helper and the context's generation process with the real duration, prosody, acoustic, head and
// vocoder stages. The audio must be finite, within [-1, 1], whole vocoder frames at the model's
// rate, and the same for the same seed.
#include "speech-drive.h"
#include "speech-owners.h"
#include "speech/mtmd-gen-audio.h"
#include "speech/mtmd-gen-state.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "tiny-voca-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

// The pair loaded once for the program; the projector file is removed when it ends.
class tiny_voca_pair {
public:
    tiny_voca_pair() : backbone(tiny_voca_backbone_file(), "tiny-voca-speech") {
        path_ = tiny_voca_projector_file().write_temp("tiny-voca-speech");
        mctx = load_test_projector(path_, backbone.get());
    }
    ~tiny_voca_pair() { std::remove(path_.c_str()); }

    speech_backbone backbone;
    mtmd_ptr mctx;

private:
    std::string path_;
};

struct spoken {
    int32_t rate = 0;
    std::vector<float> samples;
};

// Speaks the symbol line through a fresh helper; false on any failing call.
bool speak(const tiny_voca_pair & pair, const std::string & text, uint32_t seed, float speed, spoken & out) {
    arch_context_ptr ctx = pair.backbone.context(64);
    if (!ctx) {
        return false;
    }
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), pair.mctx.get()));
    if (!h) {
        return false;
    }
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.seed = seed;
    p.speed = speed;
    p.wav = 0;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0) {
        return false;
    }
    const int32_t left = decode_whole_prompt(h.get(), 1);
    const float * next = nullptr;
    bool end = false;
    if (left < 0 || mtmd_helper_gen_audio_step(h.get(), 0, nullptr, &next, &end) != 0 || !end ||
        mtmd_helper_gen_audio_finish(h.get()) != 0) {
        return false;
    }
    const void * data = nullptr;
    size_t n_bytes = 0, n = 0;
    if (mtmd_helper_gen_audio_get_output(h.get(), &out.rate, &data, &n_bytes, &n) != 0 ||
        n_bytes != n * sizeof(float)) {
        return false;
    }
    out.samples.resize(n);
    if (n > 0) {
        std::memcpy(out.samples.data(), data, n_bytes);
    }
    return true;
}

const tiny_voca_pair & pair() {
    static const tiny_voca_pair p;
    return p;
}

}   // namespace

TEST(TinyVocaSpeech, TheModelLoadsAsATinyVocaGenerator) {
    ASSERT_NE(pair().backbone.get(), nullptr);
    ASSERT_NE(pair().mctx, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(pair().mctx.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_TINY_VOCA);
    EXPECT_EQ(info.sample_rate, 24000);
    EXPECT_STREQ(mtmd_gen_get_voice_name(pair().mctx.get(), 0), "alba");
}

// Whole utterances: one sentence, two sentences rendered one after the other, a slower speed.
TEST(TinyVocaSpeech, ASymbolLineBecomesBoundedAudio) {
    ASSERT_NE(pair().mctx, nullptr);
    const struct {
        const char * what;
        std::string text;
        float speed;
    } rows[] = {
        {"one sentence", "h e l o <sp> w o r l d", 1.0f},
        {"two sentences", "h e l o . w o r l d !", 1.0f},
        {"slowly", "h e l o", 0.5f},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        spoken a;
        ASSERT_TRUE(speak(pair(), r.text, 5, r.speed, a));
        EXPECT_EQ(a.rate, 24000);
        ASSERT_FALSE(a.samples.empty());
        EXPECT_EQ(a.samples.size() % 256, 0u);   // whole vocoder frames
        double peak = 0.0;
        for (size_t i = 0; i < a.samples.size(); ++i) {
            ASSERT_TRUE(std::isfinite(a.samples[i])) << i;
            ASSERT_LE(std::fabs(a.samples[i]), 1.0f) << i;
            peak = std::fmax(peak, std::fabs((double) a.samples[i]));
        }
        EXPECT_GT(peak, 0.0);
    }
}

// The noise of the vocoder comes from the stream's generator: the same seed repeats the audio bit
// for bit, another seed changes it while the frames stay the same.
TEST(TinyVocaSpeech, TheSeedDecidesTheAudio) {
    ASSERT_NE(pair().mctx, nullptr);
    const std::string text = "h e l o . w o r l d";
    spoken a, b, c;
    ASSERT_TRUE(speak(pair(), text, 21, 1.0f, a));
    ASSERT_TRUE(speak(pair(), text, 21, 1.0f, b));
    ASSERT_TRUE(speak(pair(), text, 22, 1.0f, c));
    ASSERT_FALSE(a.samples.empty());
    ASSERT_EQ(a.samples.size(), b.samples.size());
    EXPECT_EQ(std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)), 0);
    ASSERT_EQ(c.samples.size(), a.samples.size());
    EXPECT_NE(c.samples, a.samples);
}

namespace {

struct state_free {
    void operator()(mtmd_gen_state * s) const { mtmd_gen_state_free(s); }
};
using state_ptr = std::unique_ptr<mtmd_gen_state, state_free>;

int32_t symbol_id(const std::string & symbol) {
    const std::vector<std::string> & t = tiny_voca_test_symbols();
    return (int32_t) (std::find(t.begin(), t.end(), symbol) - t.begin());
}

// The frames of one token from its predicted pair, written out from the rule: the log-duration
// clamped to [0, ln 401], undone, divided by the speed, rounded half to even, at least one; none
// for a silent control symbol (class 0) that is not audible.
int64_t expected_frames(double log_dur, double audible, float cls, double speed) {
    if (!(cls > 0.0f) && !(audible > 0.0)) {
        return 0;
    }
    const double d = std::min(std::max(log_dur, 0.0), (double) std::log(401.0f));
    const double q = std::expm1(d) / speed;
    double r = std::floor(q);
    const double frac = q - r;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) {
        r += 1.0;
    }
    return std::max<int64_t>(1, (int64_t) r);
}

}   // namespace

// Phoneme tokens, the voice row and one encoder state per token go straight into the context's
// generation process: the samples are 256 per frame of the predicted durations, finite and audible.
TEST(TinyVocaSpeech, PhonemeTokensBecomeSpeechOfTheirFrames) {
    mtmd_context * ctx = pair().mctx.get();
    ASSERT_NE(ctx, nullptr);
    const size_t C = (size_t) TINY_VOCA_TEST_EMBD;
    const struct {
        const char * what;
        std::vector<std::string> symbols;
        float speed;
    } rows[] = {
        {"a word", {"h", "e", "l", "o"}, 1.0f},
        {"two words and a pause", {"h", "e", "l", "o", "<sp>", "w", "o", "r", "l", "d", "."}, 1.0f},
        {"twice as fast", {"h", "e", "l", "o", ",", "w", "o", "r", "l", "d"}, 2.0f},
        {"four times slower", {"w", "o", "r", "l", "d", "!"}, 0.25f},
    };
    std::vector<float> voice(2 * C);
    ASSERT_EQ(mtmd_gen_read_tensor(ctx, "voice.alba", voice.data(), voice.size()), voice.size());
    uint64_t seed = 70;
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        const size_t n = r.symbols.size();
        std::vector<int32_t> tokens;
        for (const std::string & sym : r.symbols) {
            tokens.push_back(symbol_id(sym));
        }
        std::vector<float> feats((n + 2) * C, 0.0f);
        std::copy(voice.begin(), voice.begin() + (long) C, feats.begin() + (long) C);
        const std::vector<float> states = random_uniform(n * C, -1.0f, 1.0f, ++seed);
        std::copy(states.begin(), states.end(), feats.begin() + 2 * (long) C);

        state_ptr state(mtmd_gen_state_init(ctx, 3));
        ASSERT_NE(state, nullptr);
        // the duration predictor's pairs, for the frame count the rule gives
        std::vector<float> dur;
        ASSERT_TRUE(mtmd_gen_run_feats(ctx, state.get(), MTMD_SUBCTX_GEN_PROCESS_LATENT_IN, states, dur));
        ASSERT_EQ(dur.size(), 2 * n);
        int64_t frames = 0;
        for (size_t j = 0; j < n; ++j) {
            frames += expected_frames(dur[2 * j], dur[2 * j + 1], tiny_voca_test_class((size_t) tokens[j]), r.speed);
        }
        ASSERT_GT(frames, 0);

        mtmd_gen_audio_params p = mtmd_gen_audio_defaults(ctx);
        p.codes = tokens.data();
        p.n_codes = (int32_t) n;
        p.feats = feats.data();
        p.n_feats = feats.size();
        p.speed = r.speed;
        mtmd_gen_audio_output out;
        ASSERT_EQ(mtmd_gen_audio_process(ctx, state.get(), &p, &out), 0);
        ASSERT_NE(out.samples, nullptr);
        EXPECT_EQ(out.n_samples, (size_t) frames * 256);
        double energy = 0.0;
        for (size_t i = 0; i < out.n_samples; ++i) {
            ASSERT_TRUE(std::isfinite(out.samples[i])) << i;
            energy += (double) out.samples[i] * out.samples[i];
        }
        EXPECT_GT(std::sqrt(energy / (double) std::max<size_t>(out.n_samples, 1)), 1e-4);
    }
}
