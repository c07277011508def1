// The slot engine's audio input over the multimodal library's stream, on the tiny gemma4a
// encoder beside the tiny text model: it publishes exactly what the library's stream publishes,
// with a recognition prompt's token rows ahead of the first rows, and reports the end of the input
// once a final flush was taken.
#include "engine/speech/server-mtmd-audio-stream.h"

#include "audio-stream-fixtures.h"
#include "mtmd-quiet-log.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Feeds one seeded clip, cut into the same random pieces with the same flushes, to the slot
// engine's stream and to a plain library stream, and compares the rows that come out. Each piece
// is added to both sides, and then both are stepped once. A flush halfway and a final one check
// the counters, after which the streams are drained to their end. A second test checks that
// opening gives null without a context or a streaming encoder.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// The library hands out a plain pointer, so the smart pointer needs its C free function, also when
// an ASSERT leaves the test early.
struct stream_deleter {
    void operator()(mtmd_audio_stream * s) const { mtmd_audio_stream_free(s); }
};

// Both sides fed the same pieces and flushes; every row each published, in order.
struct both_sides {
    std::vector<float> wrapped, raw;
};

}   // namespace

TEST(ServerMtmdAudioStream, PublishesTheLibraryRowsBehindThePromptRows) {
    struct row {
        const char * name;
        std::string prompt;   // tokenized with the text model; empty: no prompt
    };
    const std::vector<row> rows = {
        {"no prompt", ""},
        {"a recognition prompt", "Transcribe the audio:"},
    };
    stream_env env("gemma4a");
    ASSERT_NE(env.ctx, nullptr);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // Room for one id per prompt byte plus four spare ones. The count is checked for being
        // negative before the resize below, where the cast would turn it into a huge size.
        std::vector<tarn_token> ids(r.prompt.size() + 4);
        const int32_t n_ids = r.prompt.empty()
                                  ? 0
                                  : tarn_tokenize(env.ctx->vocab, r.prompt.data(), (int32_t) r.prompt.size(),
                                                  ids.data(), (int32_t) ids.size(), false, true);
        ASSERT_GE(n_ids, 0);
        ids.resize((size_t) n_ids);
        std::vector<float> prompt_rows(ids.size() * k_width);
        tarn_model_copy_tok_embd_rows(env.text, ids.data(), (uint32_t) ids.size(), prompt_rows.data());

        std::unique_ptr<server_audio_stream> w = server_mtmd_audio_stream_open(env.ctx.get(), ids);
        std::unique_ptr<mtmd_audio_stream, stream_deleter> raw(
            mtmd_audio_stream_init(env.ctx.get(), mtmd_audio_stream_params_default()));
        ASSERT_NE(w, nullptr);
        ASSERT_NE(raw, nullptr);

        both_sides got;
        // Steps both streams once and copies any rows out at once. Only the signs are compared,
        // since the wrapped side also publishes the prompt rows and its counts may differ. The
        // library's count is returned, so the drain loop ends on the library's -1.
        const auto step_both = [&] {
            const int32_t a = w->step(-1);
            const int32_t b = mtmd_audio_stream_step(raw.get(), -1);
            if (a > 0) {
                got.wrapped.insert(got.wrapped.end(), w->embd(), w->embd() + (size_t) a * k_width);
            }
            if (b > 0) {
                const float * e = mtmd_audio_stream_get_embd(raw.get());
                got.raw.insert(got.raw.end(), e, e + (size_t) b * k_width);
            }
            EXPECT_EQ(a < 0, b < 0);
            EXPECT_NE(a, -2);
            return b;
        };
        // 32777 samples in pieces of 1 to 6000, so piece borders fall at uneven places; the fixed
        // seeds repeat the same cuts on each run.
        const std::vector<float> x = random_uniform(2 * 16000 + 777, -0.5f, 0.5f, 12);
        std::mt19937 rng(4);
        std::uniform_int_distribution<int64_t> piece(1, 6000);
        for (size_t at = 0; at < x.size();) {
            const size_t n = std::min((size_t) piece(rng), x.size() - at);
            w->add_samples(std::vector<float>(x.begin() + (ptrdiff_t) at, x.begin() + (ptrdiff_t) (at + n)));
            mtmd_audio_stream_add_samples(raw.get(), x.data() + at, n);
            at += n;
            // True for one piece only, the one that crosses the middle at sample 16388: a piece
            // from 15000 to 18000 flushes, while the next one starts at 18000 and does not.
            if (at > x.size() / 2 && at - n <= x.size() / 2) {
                EXPECT_EQ(w->flush(false), 0);
                mtmd_audio_stream_flush(raw.get(), false);
                EXPECT_EQ(w->n_final(), mtmd_audio_stream_get_n_final(raw.get()));
            }
            step_both();
            EXPECT_FALSE(w->is_finished());
        }
        EXPECT_EQ(w->flush(true), 0);
        mtmd_audio_stream_flush(raw.get(), true);
        // The input counts as finished as soon as the final flush is taken, although rows may
        // still wait to be stepped out below.
        EXPECT_TRUE(w->is_finished());
        EXPECT_EQ(w->n_final(), mtmd_audio_stream_get_n_final(raw.get()));
        EXPECT_EQ(w->flush(true), 1);   // closed
        // The bound makes a stream that never returns -1 fail the checks below instead of hanging
        // the test.
        for (int i = 0; i < 1000 && step_both() != -1; ++i) {
        }
        EXPECT_EQ(w->n_consumed(), mtmd_audio_stream_get_n_consumed(raw.get()));
        EXPECT_EQ(w->n_consumed(), w->n_final());

        // The values are compared exactly, without a tolerance: the prompt rows first, then the
        // library's rows.
        std::vector<float> want = prompt_rows;
        want.insert(want.end(), got.raw.begin(), got.raw.end());
        EXPECT_GT(got.raw.size(), 0u);
        EXPECT_EQ(got.wrapped, want);
    }
}

TEST(ServerMtmdAudioStream, NoStreamWithoutAStreamingEncoder) {
    EXPECT_EQ(server_mtmd_audio_stream_open(nullptr, {}), nullptr);
    media_env env("", true, false, 1500);   // a whisper-style encoder, no streaming kind
    ASSERT_NE(env.ctx, nullptr);
    EXPECT_EQ(server_mtmd_audio_stream_open(env.ctx.get(), {}), nullptr);
}
