// A pockettts model speaking text through the library: the tiny pockettts backbone, a projector
// file whose flow step, end-of-speech head and mimi decoder compute, the pipeline of the
// generation helper and the context's generation process. The end-of-speech head is constant, so
// a score above the threshold ends speech at the first frame and one below runs to the budget.
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "pockettts-fixtures.h"
#include "pockettts-gen-fixture.h"
#include "speech-drive.h"
#include "speech-owners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

constexpr int64_t W = 16;   // the backbone's width

// The projector with an end-of-speech score fixed at eos_score.
projector_file pockettts_projector(float eos_score) {
    projector_file f = pockettts_gen_projector_file(61, W);
    f.add_f32_values("a.gen.out_eos.weight", {W, 1}, std::vector<float>((size_t) W, 0.0f));
    f.add_f32_values("a.gen.out_eos.bias", {1}, {eos_score});
    return f;
}

using pockettts_pair = speech_pair<pockettts_backbone>;

struct spoken {
    int32_t rate = 0;
    int32_t steps = 0;
    std::vector<float> samples;   // the streamed chunks joined
};

// Speaks text until the end flag (at most max_steps); false on any failing call.
bool speak(const pockettts_pair & pair, const std::string & text, uint32_t seed, bool stream, spoken & out,
           int32_t max_steps = 400) {
    arch_context_ptr ctx = pair.backbone.context(512);
    helper_ptr h(ctx ? mtmd_helper_gen_audio_init(ctx.get(), pair.mctx.get()) : nullptr);
    if (!h) {
        return false;
    }
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.seed = seed;
    p.stream = stream;
    p.wav = 0;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0) {
        return false;
    }
    if (decode_whole_prompt(h.get(), 8) < 0) {
        return false;
    }
    speech_hand_outs got;
    const auto take = [&]() { return got.take(h.get()); };
    // the caller hands the backbone's last hidden state to every step
    const float * e = tarn_get_embeddings_ith(ctx.get(), -1);
    if (e == nullptr) {
        return false;
    }
    std::vector<float> hidden(e, e + W);
    bool end = false;
    for (out.steps = 0; out.steps < max_steps && !end;) {
        const float * next = nullptr;
        if (mtmd_helper_gen_audio_step(h.get(), 0, hidden.data(), &next, &end) != 0) {
            return false;
        }
        ++out.steps;
        if (!end) {
            if (next == nullptr) {
                return false;
            }
            hidden.assign(next, next + W);
        }
        if (stream && !take()) {
            return false;
        }
    }
    if (!(end && mtmd_helper_gen_audio_finish(h.get()) == 0 && (stream || take()))) {
        return false;
    }
    out.rate = got.rate;
    out.samples = got.samples();
    return true;
}

void expect_speech(const spoken & s, size_t frames, const char * what) {
    EXPECT_EQ(s.rate, 24000) << what;
    ASSERT_EQ(s.samples.size(), frames * 1920) << what;
    double energy = 0.0;
    for (const float v : s.samples) {
        ASSERT_TRUE(std::isfinite(v)) << what;
        EXPECT_LE(std::fabs(v), 1.0f) << what;
        energy += (double) v * v;
    }
    EXPECT_GT(energy, 0.0) << what;
}

TEST(PocketttsSpeech, EndOfSpeechAtTheFirstFrameKeepsItsTail) {
    const pockettts_pair pair(pockettts_projector(2.0f), "pockettts-speech", false);
    ASSERT_NE(pair.mctx, nullptr);
    // "Hello." is 6 tokens: 5 frames from end of speech on, the next step ends the request
    spoken whole, streamed, other;
    ASSERT_TRUE(speak(pair, "hello", 3, false, whole));
    EXPECT_EQ(whole.steps, 6);
    expect_speech(whole, 5, "whole");
    ASSERT_TRUE(speak(pair, "hello", 3, true, streamed));
    expect_speech(streamed, 5, "streamed");
    EXPECT_EQ(streamed.samples, whole.samples);
    // the seed draws the flow's noise
    ASSERT_TRUE(speak(pair, "hello", 4, false, other));
    expect_speech(other, 5, "other seed");
    EXPECT_NE(other.samples, whole.samples);
}

TEST(PocketttsSpeech, WithoutEndOfSpeechTheBudgetEndsTheChunk) {
    // a score at the threshold never ends speech: "Hi." (3 tokens) runs its 38 frames
    const pockettts_pair pair(pockettts_projector(-4.0f), "pockettts-speech", false);
    ASSERT_NE(pair.mctx, nullptr);
    spoken s;
    ASSERT_TRUE(speak(pair, "hi", 9, false, s));
    EXPECT_EQ(s.steps, 39);
    expect_speech(s, 38, "budget");
}

}   // namespace
