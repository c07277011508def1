// A qwen3tts model speaking text through the library: the tiny backbone with the codec and tts
// control tokens, a projector file whose code predictor and codec decoder compute, the pipeline of
// the generation helper and the context's generation process. The caller picks the backbone
// tokens; the audio must be whole frames of the decoder at 24000 Hz, bounded, and the same
// streamed as at once.
#include "context/mtmd-context.h"
#include "speech-drive.h"
#include "speech-owners.h"
#include "speech/mtmd-gen-audio.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "qwen3tts-fixtures.h"
#include "qwen3tts-gen-reference.h"
#include "qwen3tts-projector-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

const int32_t TOK_A = 21;   // "a" of the backbone's vocabulary

// The pair loaded once for the program; the projector file is removed when it ends.
class qwen3tts_pair {
public:
    qwen3tts_pair() : dims(q3_file_dims(16, (int64_t) q3_backbone_desc().n_vocab)) {
        path_ = q3_projector_file(dims).write_temp("qwen3tts-speech");
        mctx = load_test_projector(path_, backbone.get());
    }
    ~qwen3tts_pair() { std::remove(path_.c_str()); }

    q3_dims dims;
    q3_backbone backbone;
    mtmd_ptr mctx;

private:
    std::string path_;
};

const qwen3tts_pair & pair() {
    static const qwen3tts_pair p;
    return p;
}

struct spoken {
    int32_t rate = 0;
    std::vector<float> samples;
    std::vector<size_t> hand_outs;            // bytes of every non-empty hand-out
    std::vector<std::vector<float>> hidden;   // the hidden state each code step was handed
    std::vector<int32_t> tokens;              // the token of each code step
};

// One request through its own helper on a fresh backbone context, in two halves: begin starts it
// and decodes its prompt; speak_steps feeds the frames and joins the hand-outs.
struct speech_run {
    arch_context_ptr ctx;
    helper_ptr h;
    std::vector<float> hidden;
    bool stream = false;
    int frames = 0;

    // The backbone "samples" frames letters in a fixed order, then the codec end token.
    bool begin(const std::string & text, const char * lang, int n_frames, bool streamed, uint32_t seed = 11,
               int32_t top_k = 0) {
        ctx = pair().backbone.context();
        if (!ctx) {
            return false;
        }
        h.reset(mtmd_helper_gen_audio_init(ctx.get(), pair().mctx.get()));
        if (!h) {
            return false;
        }
        stream = streamed;
        frames = n_frames;
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text.data();
        p.text_len = text.size();
        p.lang = lang;
        p.seed = seed;
        p.top_k = top_k;
        p.wav = 0;
        p.stream = stream;
        if (mtmd_helper_gen_audio_start(h.get(), &p) != 0) {
            return false;
        }
        const int32_t left = decode_whole_prompt(h.get(), 4);
        const float * row = tarn_get_embeddings_ith(ctx.get(), -1);
        if (left < 0 || row == nullptr) {
            return false;
        }
        hidden.assign(row, row + 16);
        return true;
    }

    // With stream, the output is taken after every step and joined.
    bool speak_steps(spoken & out) {
        speech_hand_outs hand;
        const auto take = [&]() { return hand.take(h.get()); };
        for (int f = 0; f <= frames; ++f) {
            const int32_t tok = f < frames ? TOK_A + (7 * f) % 26 : q3_id("<|codec_eos_token|>");
            if (f < frames) {
                out.hidden.push_back(hidden);
                out.tokens.push_back(tok);
            }
            const float * next = nullptr;
            bool end = false;
            if (mtmd_helper_gen_audio_step(h.get(), tok, hidden.data(), &next, &end) != 0 || end != (f == frames)) {
                return false;
            }
            if (end) {
                break;
            }
            if (next == nullptr || (stream && !take())) {
                return false;
            }
            hidden.assign(next, next + 16);
        }
        if (mtmd_helper_gen_audio_finish(h.get()) != 0 || !take()) {
            return false;
        }
        out.rate = hand.rate;
        out.hand_outs = hand.sizes;
        out.samples = hand.samples();
        return hand.bytes.size() % sizeof(float) == 0;
    }
};

// Speaks text in lang through a fresh helper.
bool speak(const std::string & text, const char * lang, int frames, bool stream, spoken & out, uint32_t seed = 11,
           int32_t top_k = 0) {
    speech_run run;
    return run.begin(text, lang, frames, stream, seed, top_k) && run.speak_steps(out);
}

}   // namespace

TEST(Qwen3ttsSpeech, TheModelLoadsAsAQwen3ttsGenerator) {
    ASSERT_NE(pair().backbone.get(), nullptr);
    ASSERT_NE(pair().mctx, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(pair().mctx.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_QWEN3TTS);
    EXPECT_EQ(info.sample_rate, 24000);
}

// Within one chunk of the decoder and across two; the stream hands out each chunk as it is
// decoded and joins to the samples of the request without it.
TEST(Qwen3ttsSpeech, TextBecomesWholeFramesOfAudioStreamedOrNot) {
    ASSERT_NE(pair().mctx, nullptr);
    const size_t spf = (size_t) q3_samples_per_frame(pair().dims);
    ASSERT_EQ(spf, 96u);
    const struct {
        const char * what;
        std::string text;
        const char * lang;
        int frames;
        std::vector<size_t> chunk_frames;   // frames of each streamed hand-out
    } rows[] = {
        {"a word in german", "hallo", "de", 20, {20}},
        {"two chunks in english by name", "hi", "english", 80, {72, 8}},
        {"exactly one chunk, default language", "ab", nullptr, 72, {72}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        spoken whole, streamed;
        ASSERT_TRUE(speak(r.text, r.lang, r.frames, false, whole));
        EXPECT_EQ(whole.rate, 24000);
        ASSERT_EQ(whole.samples.size(), (size_t) r.frames * spf);
        double peak = 0.0;
        for (size_t i = 0; i < whole.samples.size(); ++i) {
            ASSERT_TRUE(std::isfinite(whole.samples[i])) << i;
            ASSERT_LE(std::fabs(whole.samples[i]), 1.0f) << i;
            peak = std::fmax(peak, std::fabs((double) whole.samples[i]));
        }
        EXPECT_GT(peak, 1e-3);

        ASSERT_TRUE(speak(r.text, r.lang, r.frames, true, streamed));
        std::vector<size_t> want_hand_outs;
        for (const size_t n : r.chunk_frames) {
            want_hand_outs.push_back(n * spf * sizeof(float));
        }
        EXPECT_EQ(streamed.hand_outs, want_hand_outs);
        ASSERT_EQ(streamed.samples.size(), whole.samples.size());
        EXPECT_EQ(std::memcmp(streamed.samples.data(), whole.samples.data(), whole.samples.size() * sizeof(float)), 0);
    }
}

// The acoustic codes are drawn with the request's seed: the same seed repeats the audio bit for
// bit, another one changes it while its length stays.
TEST(Qwen3ttsSpeech, TheSeedDecidesTheAudio) {
    ASSERT_NE(pair().mctx, nullptr);
    spoken a, b, c;
    ASSERT_TRUE(speak("hallo", "de", 10, false, a, 21));
    ASSERT_TRUE(speak("hallo", "de", 10, false, b, 21));
    ASSERT_TRUE(speak("hallo", "de", 10, false, c, 22));
    ASSERT_FALSE(a.samples.empty());
    EXPECT_EQ(a.samples, b.samples);
    ASSERT_EQ(c.samples.size(), a.samples.size());
    EXPECT_NE(c.samples, a.samples);
}

// With top-k 1 every acoustic code is the arg-max of its head, so the codes follow from the hidden
// states the steps were handed: the audio is the float64 decoder over the float64 predictor's codes
// of the whole utterance, across the chunk boundary.
TEST(Qwen3ttsSpeech, TheAudioIsTheDecoderOverThePredictedCodes) {
    ASSERT_NE(pair().mctx, nullptr);
    const q3_dims & d = pair().dims;
    spoken s;
    ASSERT_TRUE(speak("hallo", "de", 80, false, s, 5, 1));
    ASSERT_EQ(s.hidden.size(), 80u);
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 1024);
    q3_add_model(m, d);
    m.upload();
    const auto w = q3_weights(m.model);
    std::vector<std::vector<int64_t>> frames;
    for (size_t f = 0; f < s.hidden.size(); ++f) {
        const q3_ref::vecd h(s.hidden[f].begin(), s.hidden[f].end());
        const int64_t code0 = s.tokens[f] - q3_id("<|codec_0|>");
        frames.push_back(
            q3_ref::predict_frame(w, d, h, code0, std::vector<double>((size_t) d.n_acoustic, 0.5), 1, 1.0f).codes);
        ASSERT_EQ(frames.back().front(), code0);
    }
    const q3_ref::vecd want = q3_ref::decode(w, d, frames);
    ASSERT_EQ(s.samples.size(), want.size());
    double worst = 0, peak = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(s.samples[i] - want[i]));
        peak = std::max(peak, std::abs(want[i]));
    }
    EXPECT_GT(peak, 1e-3);
    EXPECT_LE(worst, 2e-4);
}

// Two requests on one context stepping at the same time speak as each alone, bit for bit, each
// stream's hand-outs in its own order: with nothing else on the context (one steps on the
// context's sub-context, the other, finding it busy, on its own), and while another caller holds
// the context's lock throughout, which the steps must not wait for (both compute on their own).
TEST(Qwen3ttsSpeech, TwoStreamsSteppingTogetherSpeakAsEachAlone) {
    ASSERT_NE(pair().mctx, nullptr);
    const struct {
        const char * what;
        bool lock_held;
    } rows[] = {
        {"nothing else holds the context", false},
        {"another caller holds the context's lock", true},
    };
    spoken alone_a, alone_b;
    ASSERT_TRUE(speak("hallo", "de", 80, false, alone_a, 31));
    ASSERT_TRUE(speak("hi", "english", 150, true, alone_b, 32));
    ASSERT_EQ(alone_b.hand_outs.size(), 3u);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // the states are made (under the context's lock) before anyone holds it
        speech_run a, b;
        ASSERT_TRUE(a.begin("hallo", "de", 80, false, 31));
        ASSERT_TRUE(b.begin("hi", "english", 150, true, 32));
        std::unique_lock<std::mutex> held(pair().mctx->mutex, std::defer_lock);
        if (r.lock_held) {
            held.lock();
        }
        spoken together_a, together_b;
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto run_a = std::async(std::launch::async, [&] {
            start.wait();
            return a.speak_steps(together_a);
        });
        auto run_b = std::async(std::launch::async, [&] {
            start.wait();
            return b.speak_steps(together_b);
        });
        go.set_value();
        // a generous bound only so that a step waiting for the held lock fails the test instead of
        // hanging it; the steps finish in well under a second
        const auto bound = std::chrono::minutes(2);
        const bool done =
            run_a.wait_for(bound) == std::future_status::ready && run_b.wait_for(bound) == std::future_status::ready;
        if (held.owns_lock()) {
            held.unlock();
        }
        EXPECT_TRUE(done) << "a step waited for the context's lock";
        ASSERT_TRUE(run_a.get());
        ASSERT_TRUE(run_b.get());
        ASSERT_EQ(together_a.samples.size(), alone_a.samples.size());
        EXPECT_EQ(
            std::memcmp(together_a.samples.data(), alone_a.samples.data(), alone_a.samples.size() * sizeof(float)), 0);
        EXPECT_EQ(together_b.hand_outs, alone_b.hand_outs);
        ASSERT_EQ(together_b.samples.size(), alone_b.samples.size());
        EXPECT_EQ(
            std::memcmp(together_b.samples.data(), alone_b.samples.data(), alone_b.samples.size() * sizeof(float)), 0);
    }
}
