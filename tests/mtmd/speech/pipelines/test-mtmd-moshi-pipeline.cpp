// The moshi pipeline over a tiny backbone with the recording stand-in for the generation process:
// the requests it refuses, its sampling settings, the depformer step and the fill codes the first
// two frames are embedded with, the decode of each frame two steps after its first code, the
// hand-out of the samples made since the previous call, and the failures of each request.
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-moshi.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "speech-backbone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

constexpr size_t W = 16;   // the backbone's width
constexpr int32_t Q = 3;   // codebooks the stand-in's depformer answers with

const char * const MSG_PROMPT =
    "mtmd_helper_gen_audio: the model answers an audio stream, it takes no prompt or speaker\n";
const char * const MSG_PCM = "mtmd_helper_gen_audio: the model only streams PCM\n";

// The codes the stand-in's depformer samples at step k: distinct per step and codebook.
std::vector<int32_t> step_codes(int32_t k) {
    std::vector<int32_t> c;
    for (int32_t i = 0; i < Q; ++i) {
        c.push_back(100 * (i + 1) + k);
    }
    return c;
}

// A row that tells its source apart: base + i / 100.
std::vector<float> row_of(float base) {
    std::vector<float> r(W);
    for (size_t i = 0; i < W; ++i) {
        r[i] = base + (float) i / 100.0f;
    }
    return r;
}

arch_desc backbone_desc() {
    arch_desc d = speech_backbone_desc({});
    return speech_backbone_letters(d);
}

struct moshi_run {
    moshi_run() : bb(backbone_desc(), "moshi-backbone") {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_MOSHI, 24000, 1, 0, "", 0};
        fake.defaults.top_k = 250;
        fake.defaults.top_p = 1.0f;
        fake.defaults.temperature = 0.8f;
        fake.hidden_width = W;
        fake.answer = [this](const fake_gen_audio::call & c, mtmd_gen_audio_output & out) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_WAV) {
                // a frame's samples: its first code, then its last code, repeated
                samples.assign(1920, (float) c.codes.front());
                samples.back() = (float) c.codes.back();
                out.samples = samples.data();
                out.n_samples = samples.size();
                return;
            }
            if (!c.codes.empty()) {
                embd = row_of(-(float) c.codes.front());
                out.next_embd = embd.data();
                return;
            }
            const int32_t k = n_depformer++;
            codes = step_codes(k);
            embd = row_of((float) k);
            out.codes = codes.data();
            out.n_codes = codes.size();
            out.next_embd = embd.data();
        };
        ctx = bb.context(64);
        pipe = std::make_unique<moshi_gen_audio_pipeline>(ctx.get(), nullptr);
    }

    int32_t prepare(const char * text = "", bool stream = true, int32_t wav = 0, float temperature = -1.0f) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text;
        p.text_len = std::strlen(text);
        p.stream = stream;
        p.wav = wav;
        p.seed = 7;
        p.top_k = 9;   // never used: the depformer keeps the model's top-k
        p.temperature = temperature;
        return pipe->prepare(&p);
    }

    // One step with the token and a hidden state of its own; the handed-out row in next_row.
    int32_t step(tarn_token token) {
        hidden = row_of(0.5f + (float) token);
        const float * next = nullptr;
        bool end = true;
        const int32_t rc = pipe->step(token, hidden.data(), &next, &end);
        EXPECT_FALSE(end);
        next_row = next != nullptr ? std::vector<float>(next, next + W) : std::vector<float>();
        return rc;
    }

    // The samples one get_output hands out.
    std::vector<float> take() {
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n_bytes = 0, n = 0;
        EXPECT_EQ(pipe->get_output(&rate, &data, &n_bytes, &n), 0);
        EXPECT_EQ(rate, 24000);
        EXPECT_EQ(n_bytes, n * sizeof(float));
        std::vector<float> s(n);
        if (n > 0) {
            std::memcpy(s.data(), data, n_bytes);
        }
        return s;
    }

    fake_gen_audio fake;
    speech_backbone bb;
    arch_context_ptr ctx;
    std::unique_ptr<moshi_gen_audio_pipeline> pipe;
    int32_t n_depformer = 0;
    std::vector<int32_t> codes;
    std::vector<float> embd;
    std::vector<float> samples;
    std::vector<float> hidden;
    std::vector<float> next_row;
};

TEST(MoshiPipeline, TheSlotsAreThoseOfAStreamAnsweringModel) {
    moshi_run r;
    EXPECT_TRUE(r.pipe->check_model());
    EXPECT_EQ(r.pipe->max_frames(), 0);
    EXPECT_TRUE(r.pipe->needs_token());
    EXPECT_FALSE(r.pipe->can_continue());
    EXPECT_FALSE(r.pipe->supports_loudness());
    EXPECT_FALSE(r.pipe->supports_speed());
    EXPECT_FALSE(r.pipe->supports_cfg_scale());
    EXPECT_FALSE(r.pipe->supports_flow_steps());
    EXPECT_EQ(r.pipe->decode_prompt(8), 0);
    EXPECT_EQ(r.pipe->finish(), 0);
}

TEST(MoshiPipeline, OnlyAStreamOfPcmWithoutTextIsAccepted) {
    struct request_case {
        const char * what;
        const char * text;
        bool stream;
        int32_t wav;
        int32_t rc;
        const char * message;   // null: none
    };
    const request_case cases[] = {
        {"wav on, as by default", "", true, 1, 2, MSG_PCM},
        {"stream off", "", false, 0, 2, MSG_PCM},
        {"neither stream nor PCM", "", false, 1, 2, MSG_PCM},
        {"any text", "hi", true, 0, 2, MSG_PROMPT},
        {"text and a wave request: the text is named first", "a", false, 1, 2, MSG_PROMPT},
        {"an empty text, streamed PCM", "", true, 0, 0, nullptr},
    };
    for (const request_case & c : cases) {
        SCOPED_TRACE(c.what);
        moshi_run r;
        mtmd_log_lines log;
        EXPECT_EQ(r.prepare(c.text, c.stream, c.wav), c.rc);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
            EXPECT_EQ(r.fake.states_alive, 0);
        } else {
            EXPECT_TRUE(log.lines.empty());
            EXPECT_EQ(r.fake.seeds, (std::vector<uint32_t>{7}));
            EXPECT_EQ(r.fake.states_alive, 1);
        }
    }
}

TEST(MoshiPipeline, SamplingTakesTheRequestTemperatureAndTheModelTopK) {
    struct temp_case {
        const char * what;
        float request;
        float used;
    };
    const temp_case cases[] = {
        {"the default", -1.0f, 0.8f},
        {"zero: the most likely codes", 0.0f, 0.0f},
        {"a chosen one", 1.3f, 1.3f},
    };
    for (const temp_case & c : cases) {
        SCOPED_TRACE(c.what);
        moshi_run r;
        ASSERT_EQ(r.prepare("", true, 0, c.request), 0);
        ASSERT_EQ(r.step(4), 0);
        ASSERT_FALSE(r.fake.calls.empty());
        EXPECT_EQ(r.fake.calls[0].temperature, c.used);
        EXPECT_EQ(r.fake.calls[0].top_k, 250);
    }
}

TEST(MoshiPipeline, EachFrameIsDecodedTwoStepsAfterItsFirstCode) {
    moshi_run r;
    ASSERT_EQ(r.prepare(), 0);
    // the first two steps: depformer, then the embedding of the fill codes, no audio
    for (int32_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const size_t before = r.fake.calls.size();
        ASSERT_EQ(r.step(10 + k), 0);
        ASSERT_EQ(r.fake.calls.size(), before + 2);
        const fake_gen_audio::call & dep = r.fake.calls[before];
        EXPECT_EQ(dep.mode, MTMD_GEN_AUDIO_MODE_CODES);
        EXPECT_EQ(dep.code0, 10 + k);
        EXPECT_EQ(dep.hidden_values, r.hidden);
        EXPECT_EQ(dep.n_hidden, 1);
        EXPECT_TRUE(dep.codes.empty());
        const fake_gen_audio::call & emb = r.fake.calls[before + 1];
        EXPECT_EQ(emb.mode, MTMD_GEN_AUDIO_MODE_CODES);
        EXPECT_EQ(emb.code0, 10 + k);
        EXPECT_EQ(emb.codes, (std::vector<int32_t>{step_codes(k)[0], MOSHI_DELAY_FILL_CODE, MOSHI_DELAY_FILL_CODE}));
        // the backbone goes on from the fill codes' embedding
        EXPECT_EQ(r.next_row, row_of(-(float) step_codes(k)[0]));
        EXPECT_EQ(r.pipe->get_n_frames(), k + 1);
        EXPECT_TRUE(r.take().empty());
    }
    // from the third step on: depformer, then the decode of frame k - 2
    for (int32_t k = 2; k < 6; ++k) {
        SCOPED_TRACE(k);
        const size_t before = r.fake.calls.size();
        ASSERT_EQ(r.step(10 + k), 0);
        ASSERT_EQ(r.fake.calls.size(), before + 2);
        const fake_gen_audio::call & wav = r.fake.calls[before + 1];
        EXPECT_EQ(wav.mode, MTMD_GEN_AUDIO_MODE_WAV);
        std::vector<int32_t> frame = step_codes(k);
        frame[0] = step_codes(k - 2)[0];
        EXPECT_EQ(wav.codes, frame);
        EXPECT_EQ(r.next_row, row_of((float) k));
        const std::vector<float> s = r.take();
        ASSERT_EQ(s.size(), 1920u);
        EXPECT_EQ(s.front(), (float) frame.front());
        EXPECT_EQ(s.back(), (float) frame.back());
        // nothing new without a step
        EXPECT_TRUE(r.take().empty());
    }
}

TEST(MoshiPipeline, TheSamplesOfSeveralStepsGoOutTogether) {
    moshi_run r;
    ASSERT_EQ(r.prepare(), 0);
    for (int32_t k = 0; k < 5; ++k) {
        ASSERT_EQ(r.step(3), 0);
    }
    // frames 0, 1 and 2 are decoded; the last two frames wait for codes that may never come
    const std::vector<float> s = r.take();
    ASSERT_EQ(s.size(), 3u * 1920u);
    for (int32_t f = 0; f < 3; ++f) {
        EXPECT_EQ(s[(size_t) f * 1920], (float) step_codes(f)[0]) << f;
    }
    EXPECT_TRUE(r.take().empty());
    EXPECT_EQ(r.pipe->finish(), 0);
    EXPECT_TRUE(r.take().empty());
}

TEST(MoshiPipeline, ANewRequestStartsAFreshStream) {
    moshi_run r;
    ASSERT_EQ(r.prepare(), 0);
    for (int32_t k = 0; k < 4; ++k) {
        ASSERT_EQ(r.step(3), 0);
    }
    ASSERT_EQ(r.prepare(), 0);
    EXPECT_EQ(r.fake.states_alive, 1);
    EXPECT_EQ(r.fake.seeds.size(), 2u);
    EXPECT_EQ(r.pipe->get_n_frames(), 0);
    EXPECT_TRUE(r.take().empty());
    // the fill codes again for the new request's first two frames
    const size_t before = r.fake.calls.size();
    ASSERT_EQ(r.step(3), 0);
    ASSERT_EQ(r.fake.calls.size(), before + 2);
    EXPECT_EQ(r.fake.calls[before + 1].codes.back(), MOSHI_DELAY_FILL_CODE);
    ASSERT_EQ(r.step(3), 0);
    EXPECT_TRUE(r.take().empty());
}

TEST(MoshiPipeline, EachFailingRequestIsNamed) {
    struct fail_case {
        const char * what;
        int32_t fail_at_call;   // the call that fails (0 first), counted over the request
        bool depformer_no_codes;
        int32_t steps_before;   // steps that pass first
        const char * message;
    };
    const fail_case cases[] = {
        {"the depformer", 0, false, 0, "mtmd_helper_gen_audio: depformer failed\n"},
        {"a depformer result without codes", -1, true, 0, "mtmd_helper_gen_audio: depformer failed\n"},
        {"the code embedding", 1, false, 0, "mtmd_helper_gen_audio: code embedding failed\n"},
        {"the mimi decode", 5, false, 2, "mtmd_helper_gen_audio: mimi decode failed\n"},
    };
    for (const fail_case & c : cases) {
        SCOPED_TRACE(c.what);
        moshi_run r;
        ASSERT_EQ(r.prepare(), 0);
        for (int32_t k = 0; k < c.steps_before; ++k) {
            ASSERT_EQ(r.step(1), 0);
        }
        if (c.depformer_no_codes) {
            r.fake.answer = [](const fake_gen_audio::call &, mtmd_gen_audio_output &) {};
        }
        r.fake.on_call = [&c](fake_gen_audio & f, const fake_gen_audio::call &) {
            // the stand-in fails every call after the one that sets its result code
            if ((int32_t) f.calls.size() == c.fail_at_call) {
                f.process_rc = 1;
            }
        };
        if (c.fail_at_call == 0) {
            r.fake.process_rc = 1;
        }
        mtmd_log_lines log;
        EXPECT_EQ(r.step(1), 1);
        EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
        EXPECT_TRUE(r.next_row.empty());
    }
}

}   // namespace
