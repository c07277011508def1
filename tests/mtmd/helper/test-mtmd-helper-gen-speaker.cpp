// A speech request's speaker reference through the multimodal encoder: a recorded sample needs an
// audio encoder, a built-in voice brings its own rows, and a real tiny audio projector gives the
// rows of encoding the sample by hand.
#include "speech-owners.h"
#include "image/mtmd-bitmap.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-log-lines.h"
#include "mtmd-media-env.h"
#include "mtmd-quiet-log.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The constant is there for its initialiser: the call registers the environment before main starts
// the tests, so gtest wraps its set-up and tear-down around the whole run. gtest owns the object
// from then on, so nothing here may delete it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

// A pipeline that only reaches the shared speaker routine.
class speaker_probe : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::encode_speaker;
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;
    // The overrides from here to finish do no work. Those with a result return 1, or -1 from
    // decode_prompt, so a test that strayed into one would see a failure rather than a plausible
    // answer.
    void reset() override {}
    int32_t prepare(const mtmd_helper_gen_audio_params *) override { return 1; }
    int32_t decode_prompt(int32_t) override { return -1; }
    int32_t step(tarn_token, const float *, const float ** next, bool * end) override {
        *next = nullptr;
        *end = true;
        return 1;
    }
    int32_t get_output(int32_t *, const void **, size_t *, size_t *) override { return 1; }
    int32_t finish() override { return 1; }
};

// Both tests declare the environment before the context, so reverse destruction runs this deleter
// while the model's environment still exists. Keep that order.
struct lctx_free {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using lctx_ptr = std::unique_ptr<tarn_context, lctx_free>;

// The result is null when the context cannot be created, so callers assert on it before building a
// probe.
lctx_ptr text_context(tarn_model * model) {
    tarn_log_capture quiet;
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    return lctx_ptr(tarn_init_from_model(model, p));
}

// A 440 Hz sine of amplitude 0.5 at 16000 samples per second, so n = 8000 is half a second and
// 24000 is one and a half. The phase is computed in double and narrowed last, which keeps it
// accurate for large i.
bitmap_ptr recorded_sample(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; i++) {
        s[i] = 0.5f * (float) std::sin(2.0 * 3.141592653589793 * 440.0 * (double) i / 16000.0);
    }
    return bitmap_ptr(mtmd_bitmap_init_from_audio(n, s.data()));
}

// A built-in voice of `rows` rows of `width` values.
bitmap_ptr builtin_voice(uint32_t width, uint32_t rows, const std::vector<float> & embd) {
    // Starts without pixel data, then marks the bitmap as precomputed audio and stores the floats
    // as raw bytes. Nothing checks that width times rows equals embd.size(), so the caller has to
    // pass matching numbers.
    bitmap_ptr voice(mtmd_bitmap_init(width, rows, nullptr));
    voice->is_precomputed = true;
    voice->is_audio = true;
    voice->data.resize(embd.size() * sizeof(float));
    std::memcpy(voice->data.data(), embd.data(), voice->data.size());
    mtmd_bitmap_set_id(voice.get(), "alba");
    return voice;
}

const char * const MSG_NO_ENCODER = "mtmd_helper_gen_audio: mmproj has no speaker/audio encoder\n";

}   // namespace

TEST(GenAudioSpeaker, RecordedSamplesNeedAnAudioEncoderBuiltInVoicesDoNot) {
    media_env env("gemma3", false);
    ASSERT_NE(env.ctx, nullptr);
    ASSERT_FALSE(mtmd_support_audio(env.ctx.get()));
    lctx_ptr lctx = text_context(env.text);
    ASSERT_NE(lctx, nullptr);
    // The third case spells 24 and 48 out in its message, so it depends on k_width being 48 and on
    // the backbone taking exactly that width.
    ASSERT_EQ(tarn_model_n_embd_inp(env.text), (uint32_t) k_width);
    speaker_probe probe(lctx.get(), env.ctx.get());

    // 144 distinct values from -2 to 33.75 in steps of 0.25. Floats hold them exactly, so the
    // plain comparison below would expose a shifted or swapped row.
    std::vector<float> rows(k_width * 3);
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i] = 0.25f * (float) i - 2.0f;
    }
    struct tcase {
        const char * what;
        bitmap_ptr speaker;
        bool ok;
        std::string message;   // error line, empty for none
        std::vector<float> want;
    };
    // Each case owns its bitmap through a unique pointer and so cannot be copied. That rules out
    // an initialiser list, and the cases are pushed one at a time.
    std::vector<tcase> cases;
    cases.push_back({"a recorded sample", recorded_sample(16000), false, MSG_NO_ENCODER, {}});
    cases.push_back({"a built-in voice", builtin_voice(k_width, 3, rows), true, "", rows});
    // as many values as three rows, but as six narrower ones: the backbone's width would be read
    // past them
    cases.push_back({"a voice of another width",
                     builtin_voice(k_width / 2, 6, rows),
                     false,
                     "mtmd_helper_gen_audio: speaker rows hold 24 values, the backbone takes 48\n",
                     {}});
    for (tcase & c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.speaker, nullptr);
        mtmd_log_lines log;
        // Starts with a stale value: an accepted voice has to replace it instead of appending to
        // it, and a refused speaker has to leave the vector empty.
        std::vector<float> out = {1.0f};
        EXPECT_EQ(probe.encode_speaker(c.speaker.get(), out), c.ok);
        EXPECT_EQ(out, c.want);
        // The missing-encoder line has to appear for the recorded sample and stay away for both
        // built-in voices, including the one refused for its width.
        EXPECT_EQ(log.has(MSG_NO_ENCODER, NABLA_LOG_LEVEL_ERROR), c.message == MSG_NO_ENCODER);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
        }
    }
}

TEST(GenAudioSpeaker, AnAudioProjectorGivesTheEncodersRowsAtTheBackbonesWidth) {
    media_env env("", true, false, 1500);
    ASSERT_NE(env.ctx, nullptr);
    ASSERT_TRUE(mtmd_support_audio(env.ctx.get()));
    lctx_ptr lctx = text_context(env.text);
    ASSERT_NE(lctx, nullptr);
    speaker_probe probe(lctx.get(), env.ctx.get());
    for (const size_t n : {8000u, 24000u}) {
        SCOPED_TRACE(n);
        bitmap_ptr sample = recorded_sample(n);
        std::vector<float> out;
        ASSERT_TRUE(probe.encode_speaker(sample.get(), out));

        // the same sample tokenized and encoded by hand
        std::unique_ptr<mtmd_input_chunks, void (*)(mtmd_input_chunks *)> chunks(mtmd_input_chunks_init(),
                                                                                 mtmd_input_chunks_free);
        const char * marker = mtmd_get_media_marker(env.ctx.get());
        const mtmd_input_text text = {marker, std::strlen(marker), false, true};
        const mtmd_bitmap * one[1] = {sample.get()};
        ASSERT_EQ(mtmd_tokenize(env.ctx.get(), chunks.get(), &text, one, 1), 0);
        // Takes the first audio chunk, if there is one. The pointer comes from the chunk list, so
        // the list has to outlive its use below.
        const mtmd_input_chunk * audio = nullptr;
        for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()) && audio == nullptr; i++) {
            const mtmd_input_chunk * c = mtmd_input_chunks_get(chunks.get(), i);
            if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
                audio = c;
            }
        }
        ASSERT_NE(audio, nullptr);
        const size_t n_tokens = mtmd_input_chunk_get_n_tokens(audio);
        ASSERT_GT(n_tokens, 0u);
        // One row of k_width values per audio token. Checking the size first also bounds the loop
        // below, which reads as many values from the encoder's output.
        ASSERT_EQ(out.size(), n_tokens * (size_t) k_width);
        ASSERT_EQ(mtmd_encode_chunk(env.ctx.get(), audio), 0);
        // The probe's rows already sit in their own vector, so encoding again on the same context
        // cannot disturb them.
        const float * want = mtmd_get_output_embd(env.ctx.get());
        for (size_t i = 0; i < out.size(); i++) {
            // Exact equality is fair here: both sides come from the same encoder on the same
            // samples.
            ASSERT_EQ(out[i], want[i]) << i;
        }
    }
}
