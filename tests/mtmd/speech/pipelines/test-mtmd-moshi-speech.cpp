// A moshi model answering an audio stream through the library: a tiny backbone, a projector file
// whose depformer, code embedding and mimi decoder compute (and, for the duplex model, whose
// streaming mimi encoder turns the user's audio into rows), the pipeline of the generation helper
// and the context's generation process. The caller plays the server: each 80 ms step it feeds the
// backbone the user's frame row plus the embedding the previous step handed back, and hands the
// backbone's hidden state and a text token to the helper.
#include "moshi-gen-fixture.h"
#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "speech-backbone.h"
#include "speech-drive.h"
#include "speech-owners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

constexpr int64_t W = 16;   // the backbone's width

arch_desc backbone_desc() {
    arch_desc d = speech_backbone_desc({"<|text_start|>"});
    return speech_backbone_letters(d);
}

class moshi_pair {
public:
    explicit moshi_pair(bool duplex = false) : backbone(backbone_desc(), "moshi-backbone") {
        const projector_file f = moshi_gen_projector_file(71, W, (int64_t) backbone_desc().n_vocab, duplex);
        path_ = f.write_temp("moshi-speech");
        mtmd_context_params p = mtmd_context_params_default();
        p.use_gpu = false;
        p.warmup = false;
        p.print_timings = false;
        p.n_threads = 2;
        mctx.reset(mtmd_init_from_file(path_.c_str(), backbone.get(), p));
    }
    ~moshi_pair() { std::remove(path_.c_str()); }

    speech_backbone backbone;
    mtmd_ptr mctx;

private:
    std::string path_;
};

// The user's audio as the backbone would see it: one row per frame.
std::vector<float> user_row(int32_t frame) {
    std::vector<float> r((size_t) W);
    for (int64_t i = 0; i < W; ++i) {
        r[(size_t) i] = (float) (0.5 * std::sin(0.7 * frame + 0.31 * (double) i));
    }
    return r;
}

struct answer {
    std::vector<size_t> per_step;   // samples handed out after each step
    size_t repeat = 0;              // samples of a second hand-out without a step, after the last step
    speech_hand_outs out;
};

struct audio_stream_free {
    void operator()(mtmd_audio_stream * s) const { mtmd_audio_stream_free(s); }
};

// n_steps of conversation; with user_audio the rows come from the context's audio stream, 1920
// samples a step, else from user_row. False on any failing call.
bool converse(const moshi_pair & pair, uint32_t seed, float temperature, int32_t n_steps, answer & a,
              const std::vector<float> * user_audio = nullptr) {
    std::unique_ptr<mtmd_audio_stream, audio_stream_free> stream;
    if (user_audio != nullptr) {
        stream.reset(mtmd_audio_stream_init(pair.mctx.get(), mtmd_audio_stream_params_default()));
        if (!stream) {
            return false;
        }
    }
    tarn_token token = -1;
    arch_context_ptr ctx = pair.backbone.context(256);
    helper_ptr h(ctx ? mtmd_helper_gen_audio_init(ctx.get(), pair.mctx.get()) : nullptr);
    if (!h || !mtmd_helper_gen_audio_needs_token(h.get())) {
        return false;
    }
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.stream = true;
    p.wav = 0;
    p.seed = seed;
    p.temperature = temperature;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0 || decode_whole_prompt(h.get(), 8) != 0) {
        return false;
    }
    std::vector<float> fed((size_t) W, 0.0f);   // what the previous step handed back
    for (int32_t s = 0; s < n_steps; ++s) {
        std::vector<float> row = user_row(s);
        if (stream) {
            const size_t at = (size_t) s * 1920;
            if (user_audio->size() < at + 1920 ||
                mtmd_audio_stream_add_samples(stream.get(), user_audio->data() + at, 1920) != 0 ||
                mtmd_audio_stream_step(stream.get(), token) != 1) {
                return false;
            }
            const float * e = mtmd_audio_stream_get_embd(stream.get());
            row.assign(e, e + W);
        }
        for (int64_t i = 0; i < W; ++i) {
            row[(size_t) i] += fed[(size_t) i];
        }
        mtmd_helper_embd_batch one(row.data(), 1, 1, (int32_t) W);
        one.seq_id = 0;
        one.pos[0] = s;
        one.output[0] = 1;
        tarn_batch_ext * view = mtmd_helper_embd_batch_get_view(one, ctx.get(), 0, 1);
        if (view == nullptr || tarn_process(ctx.get(), 1, view) != 0) {
            return false;
        }
        const float * hidden = tarn_get_embeddings_ith(ctx.get(), -1);
        if (hidden == nullptr) {
            return false;
        }
        // a text token of the backbone's letters
        token = 4 + s % 26;
        const float * next = nullptr;
        bool end = true;
        if (mtmd_helper_gen_audio_step(h.get(), token, hidden, &next, &end) != 0 || end || next == nullptr) {
            return false;
        }
        fed.assign(next, next + W);
        const size_t before = a.out.n_samples;
        if (!a.out.take(h.get())) {
            return false;
        }
        a.per_step.push_back(a.out.n_samples - before);
    }
    speech_hand_outs again;
    if (!again.take(h.get())) {
        return false;
    }
    a.repeat = again.n_samples;
    return mtmd_helper_gen_audio_finish(h.get()) == 0;
}

TEST(MoshiSpeech, AnAudioStreamIsAnsweredWithStreamedPcm) {
    const moshi_pair pair;
    ASSERT_NE(pair.mctx, nullptr);
    answer a;
    ASSERT_TRUE(converse(pair, 3, -1.0f, 6, a));
    // the first frame's audio waits two steps for its acoustic codes, then a frame a step
    EXPECT_EQ(a.per_step, (std::vector<size_t>{0, 0, 1920, 1920, 1920, 1920}));
    EXPECT_EQ(a.repeat, 0u);
    EXPECT_EQ(a.out.rate, 24000);
    const std::vector<float> s = a.out.samples();
    ASSERT_EQ(s.size(), 4u * 1920u);
    double energy = 0.0;
    for (const float v : s) {
        ASSERT_TRUE(std::isfinite(v));
        energy += (double) v * v;
    }
    EXPECT_GT(energy, 0.0);
}

TEST(MoshiSpeech, TheSeedDrawsTheCodesUnlessTheTemperatureIsZero) {
    const moshi_pair pair;
    ASSERT_NE(pair.mctx, nullptr);
    answer a, b, c, greedy_a, greedy_b;
    ASSERT_TRUE(converse(pair, 5, -1.0f, 5, a));
    ASSERT_TRUE(converse(pair, 5, -1.0f, 5, b));
    ASSERT_TRUE(converse(pair, 6, -1.0f, 5, c));
    ASSERT_TRUE(converse(pair, 5, 0.0f, 5, greedy_a));
    ASSERT_TRUE(converse(pair, 6, 0.0f, 5, greedy_b));
    ASSERT_EQ(a.out.n_samples, 3u * 1920u);
    EXPECT_EQ(a.out.bytes, b.out.bytes);
    EXPECT_NE(a.out.bytes, c.out.bytes);
    ASSERT_EQ(greedy_a.out.n_samples, 3u * 1920u);
    EXPECT_EQ(greedy_a.out.bytes, greedy_b.out.bytes);
}

TEST(MoshiSpeech, TheDuplexModelAnswersTheUsersAudio) {
    const moshi_pair pair(true);
    ASSERT_NE(pair.mctx, nullptr);
    ASSERT_TRUE(mtmd_support_audio_stream(pair.mctx.get()));
    std::vector<float> voice(6 * 1920), other(6 * 1920);
    for (size_t i = 0; i < voice.size(); ++i) {
        voice[i] = (float) (0.5 * std::sin(0.031 * (double) i) + 0.2 * std::sin(0.17 * (double) i));
        other[i] = (float) (0.4 * std::sin(0.011 * (double) i));
    }
    answer a, again, b;
    ASSERT_TRUE(converse(pair, 3, 0.0f, 6, a, &voice));
    EXPECT_EQ(a.per_step, (std::vector<size_t>{0, 0, 1920, 1920, 1920, 1920}));
    EXPECT_EQ(a.repeat, 0u);
    ASSERT_TRUE(converse(pair, 3, 0.0f, 6, again, &voice));
    EXPECT_EQ(a.out.bytes, again.out.bytes);
    // what the user says reaches the answer
    ASSERT_TRUE(converse(pair, 3, 0.0f, 6, b, &other));
    EXPECT_NE(a.out.bytes, b.out.bytes);
}

TEST(MoshiSpeech, OnlyStreamedPcmWithoutTextIsTaken) {
    const moshi_pair pair;
    ASSERT_NE(pair.mctx, nullptr);
    arch_context_ptr ctx = pair.backbone.context(64);
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), pair.mctx.get()));
    ASSERT_TRUE(h);
    struct request_case {
        const char * what;
        const char * text;
        bool stream;
        int32_t wav;
        int32_t rc;
    };
    const request_case cases[] = {
        {"a wave file", "", true, 1, 2},
        {"the whole clip at the end", "", false, 0, 2},
        {"a prompt", "hello", true, 0, 2},
        {"streamed PCM", "", true, 0, 0},
    };
    for (const request_case & c : cases) {
        SCOPED_TRACE(c.what);
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = c.text;
        p.text_len = std::string(c.text).size();
        p.stream = c.stream;
        p.wav = c.wav;
        p.seed = 1;
        EXPECT_EQ(mtmd_helper_gen_audio_start(h.get(), &p), c.rc);
    }
}

}   // namespace
