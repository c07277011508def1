// Streaming audio input on tiny encoders of every marker-publishing kind beside the tiny text
// model: clips fed in random pieces with random flushes publish every encoded row once, in order,
// between one begin and one end marker, and reach the promised row count; gemma4a's mel frames
// match the whole clip's, its windows restart the encoder, and the edge rules of higgs_audio,
// vibevoice_asr and lfm3a hold.
#include "audio/mtmd-audio-mel.h"
#include "audio/stream/mtmd-audio-stream.h"

#include "audio-stream-fixtures.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// GoogleTest takes ownership of the registered environment and runs its set-up before the first
// test, so the object is never deleted here. The constant exists only to run the registration
// during static initialization.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// Lets unique_ptr release a stream through the library's own free function. unique_ptr skips the
// deleter for a null pointer, so a refused creation needs no special handling.
struct stream_deleter {
    void operator()(mtmd_audio_stream * s) const { mtmd_audio_stream_free(s); }
};
using stream_ptr = std::unique_ptr<mtmd_audio_stream, stream_deleter>;

// Opens a stream without a prompt and returns null when creation is refused, which the refusal
// tests rely on. Tests declare the environment before the stream, so the stream is destroyed
// first, while its context still exists.
stream_ptr open_stream(mtmd_context * ctx, int32_t step_ms = 320) {
    mtmd_audio_stream_params p = mtmd_audio_stream_params_default();
    p.step_ms = step_ms;
    return stream_ptr(mtmd_audio_stream_init(ctx, p));
}

// The token-embedding rows of a marker text as the text model holds them.
std::vector<float> marker_rows(const mtmd_context & ctx, const std::string & text) {
    // A kind without a marker gives an empty text. Returning no rows lets the callers compare an
    // empty slice with an empty vector instead of tokenizing nothing and tripping the check on n
    // below.
    if (text.empty()) {
        return {};
    }
    // Room for one token per byte of text plus four spare entries.
    std::vector<tarn_token> ids(text.size() + 4);
    const int32_t n =
        tarn_tokenize(ctx.vocab, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), false, true);
    EXPECT_GT(n, 0);
    // A failed tokenization is reported by the check above but does not stop the function.
    // Clamping n to 0 keeps a negative result from turning into a huge unsigned size here and in
    // the copy below.
    std::vector<float> rows((size_t) std::max(n, 0) * k_width);
    tarn_model_copy_tok_embd_rows(ctx.text_model, ids.data(), (uint32_t) std::max(n, 0), rows.data());
    return rows;
}

// What a stream handed its encoder and what the encoder gave back, call after call.
struct encode_spy {
    // Copies of the encoder inputs, one per call, and in rows the outputs of the same calls joined
    // without separators. The boundaries between calls can be recovered only from the sizes of the
    // entries.
    std::vector<mtmd_image_f32> entries;
    std::vector<float> rows;

    // Must be called before the first step that encodes, or the early calls go unrecorded. The
    // callback holds a pointer to this spy, so the spy may not be moved or destroyed while the
    // stream is still stepped.
    void watch(mtmd_audio_stream & s) {
        s.on_encoded = [this](const mtmd_image_f32 & e, const float * r, int64_t n) {
            entries.push_back(e);
            // r points at n rows of k_width floats, so the count is scaled from rows to floats.
            rows.insert(rows.end(), r, r + n * k_width);
        };
    }
    // The mel frames of all entries, frame after frame.
    std::vector<float> frames(int64_t n_mel) const {
        std::vector<float> out;
        for (const mtmd_image_f32 & e : entries) {
            for (int64_t t = 0; t < e.nx(); ++t) {
                for (int64_t m = 0; m < n_mel; ++m) {
                    // An entry stores band after band, each nx frames long, while the result is
                    // frame after frame. With nx = 48, band 2 of frame 5 is read from 2 * 48 + 5 =
                    // 101. Entries of different length can only be joined in the frame order.
                    out.push_back(e.buf[(size_t) (m * e.nx() + t)]);
                }
            }
        }
        return out;
    }
    // Adds up the widths of the entries. For inputs that are mel frames this is the number of
    // frames encoded over the whole stream.
    int64_t n_frames() const {
        int64_t n = 0;
        for (const mtmd_image_f32 & e : entries) {
            n += e.nx();
        }
        return n;
    }
};

// A seeded clip with a slow envelope, so loud and quiet stretches alternate.
std::vector<float> clip(int64_t n, uint64_t seed) {
    std::vector<float> x = random_uniform((size_t) n, -0.5f, 0.5f, seed);
    for (int64_t i = 0; i < n; ++i) {
        // The factor swings between 0.10 and 1.00 with a period of about 15700 samples, nearly one
        // second at 16 kHz. It never exceeds 1, so samples stay within the -0.5 to 0.5 of the
        // noise.
        x[(size_t) i] *= (float) (0.55 + 0.45 * std::sin((double) i / 2500.0));
    }
    return x;
}

// Every row a stream published, in order, and how its steps ended.
struct published {
    std::vector<float> rows;
    // Counts the steps that returned at least one row; steps that returned 0 are left out.
    int n_productive = 0;
};

// Steps until -1, collecting the rows; a failure or a stream that never closes fails the test.
void drain(mtmd_audio_stream * s, published & got) {
    // The bound turns a stream that keeps returning 0 into a test failure instead of an endless
    // loop.
    for (int i = 0; i < 100000; ++i) {
        const int32_t r = mtmd_audio_stream_step(s, -1);
        // A fatal assertion leaves only this function, not the calling test, which then goes on
        // with the rows collected so far.
        ASSERT_NE(r, -2);
        if (r == -1) {
            // closed for good
            EXPECT_EQ(mtmd_audio_stream_step(s, -1), -1);
            return;
        }
        const float * e = mtmd_audio_stream_get_embd(s);
        // r may be 0 here, in which case the range is empty and nothing is appended.
        got.rows.insert(got.rows.end(), e, e + (size_t) r * k_width);
        got.n_productive += r > 0;
    }
    FAIL() << "the stream never closed";
}

// Copies the half-open range of rows from first to last, scaling both by k_width. There is no
// bounds check, so callers must know that the vector holds at least last rows.
std::vector<float> slice_rows(const std::vector<float> & rows, size_t first, size_t last) {
    return std::vector<float>(rows.begin() + (ptrdiff_t) (first * k_width),
                              rows.begin() + (ptrdiff_t) (last * k_width));
}

// Largest difference relative to the reference's largest magnitude (at least 1).
double rel_diff(const std::vector<float> & got, const std::vector<float> & want) {
    // A size mismatch is recorded as a failure, then the common prefix is still compared so that
    // the returned number stays meaningful.
    EXPECT_EQ(got.size(), want.size());
    // Starting the magnitude at 1 makes the result an absolute difference for small references and
    // avoids a division by zero. With a largest reference value of 4 and a largest difference of
    // 0.002 the result is 0.0005.
    double m = 1.0, d = 0.0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        m = std::max(m, (double) std::fabs(want[i]));
        d = std::max(d, (double) std::fabs(got[i] - want[i]));
    }
    return d / m;
}

// One encoder kind with the length of audio to feed it. Seconds are used because the sample rate
// comes from the context, so the number of samples is worked out per kind.
struct kind_case {
    std::string kind;
    double seconds;   // the clip's length
};

}   // namespace

// Feeds a clip in random pieces, takes rows after each piece, then closes the stream and compares
// everything published with the spy's record. The comparison is exact because a marker stream
// hands on the encoder's rows unchanged.
TEST(AudioStream, EveryKindPublishesEachEncodedRowOnceBetweenMarkers) {
    const std::vector<kind_case> cases = {
        {"gemma4a", 4.3},
        {"higgs_audio", 9.37},   // two whole chunks and a tail
        {"vibevoice_asr", 2.71},
        {"lfm3a", 3.93},
    };
    for (const kind_case & c : cases) {
        // The seed sets both the clip and the sequence of piece lengths and flushes, so a failure
        // named by the trace can be repeated exactly.
        for (const uint64_t seed : {3u, 11u}) {
            SCOPED_TRACE(c.kind + ", seed " + std::to_string(seed));
            stream_env env(c.kind);
            ASSERT_NE(env.ctx, nullptr);
            stream_ptr s = open_stream(env.ctx.get());
            ASSERT_NE(s, nullptr);
            encode_spy spy;
            spy.watch(*s);
            // The begin marker is not published yet: these 0 rows are not collected, and the
            // marker is later expected at the head of the collected ones.
            EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), 0);   // nothing yet

            const int32_t rate = mtmd_get_audio_sample_rate(env.ctx.get());
            const std::vector<float> x = clip((int64_t) (c.seconds * rate), seed);
            std::mt19937 rng((uint32_t) seed);
            // Pieces run from a single sample to half a second, so their borders fall at arbitrary
            // places relative to frames, rows and chunks.
            std::uniform_int_distribution<int64_t> piece(1, rate / 2);
            // A draw of 0 out of six values triggers a flush, about one piece in six.
            std::uniform_int_distribution<int> coin(0, 5);
            published got;
            for (size_t at = 0; at < x.size();) {
                // The last piece is cut to what is left, so at ends exactly on the size of the
                // clip and the loop stops.
                const size_t n = std::min((size_t) piece(rng), x.size() - at);
                ASSERT_EQ(mtmd_audio_stream_add_samples(s.get(), x.data() + at, n), 0);
                at += n;
                const bool flush = coin(rng) == 0;
                if (flush) {
                    // With false the flush pushes out what is pending but leaves the input open,
                    // so later pieces are still accepted.
                    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), false), 0);
                }
                const int32_t r = mtmd_audio_stream_step(s.get(), -1);
                // The input has not been closed yet, so neither the end (-1) nor a failure (-2) is
                // acceptable; 0 just means that too little audio has arrived.
                ASSERT_GE(r, 0);
                const float * e = mtmd_audio_stream_get_embd(s.get());
                got.rows.insert(got.rows.end(), e, e + (size_t) r * k_width);
                // A single step after the flush has to be enough, because no further step is made
                // before the two counters are compared. Without a flush the counters may differ,
                // as some audio can still be waiting.
                if (flush) {
                    // everything before the flush is out
                    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), mtmd_audio_stream_get_n_final(s.get()));
                }
            }
            ASSERT_EQ(mtmd_audio_stream_flush(s.get(), true), 0);
            // The promised total is read before any of the refused calls below, so that it can be
            // shown to be unaffected by them.
            const int64_t n_final = mtmd_audio_stream_get_n_final(s.get());
            // the input is closed
            const float more[3] = {0.1f, 0.2f, 0.3f};
            // A closed input answers 1, which is distinct from the 0 of an accepted call. The same
            // holds for both forms of flush.
            EXPECT_EQ(mtmd_audio_stream_add_samples(s.get(), more, 3), 1);
            EXPECT_EQ(mtmd_audio_stream_flush(s.get(), true), 1);
            EXPECT_EQ(mtmd_audio_stream_flush(s.get(), false), 1);
            EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), n_final);
            drain(s.get(), got);

            // Consumed rows count encoded audio only. The marker rows are published as well but
            // appear in neither counter, which is why they are added separately to the expected
            // size below.
            EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), n_final);
            const std::vector<float> beg = marker_rows(*env.ctx, env.ctx->aud_beg);
            const std::vector<float> end = marker_rows(*env.ctx, env.ctx->aud_end);
            const size_t n_beg = beg.size() / k_width;
            const size_t n_end = end.size() / k_width;
            const size_t n_rows = got.rows.size() / k_width;
            // Fatal, because the slices below subtract n_end from n_rows and would run out of
            // range on a shorter result.
            ASSERT_EQ(n_rows, (size_t) n_final + n_beg + n_end);
            EXPECT_GT(n_final, 0);
            // For a kind with an empty marker n_beg is 0 and both sides are empty vectors, so the
            // same checks serve kinds with and without markers.
            EXPECT_EQ(slice_rows(got.rows, 0, n_beg), beg);
            EXPECT_EQ(slice_rows(got.rows, n_rows - n_end, n_rows), end);
            // every encoded row exactly once, in the order the encoder made them
            EXPECT_EQ(slice_rows(got.rows, n_beg, n_rows - n_end), spy.rows);
        }
    }
}

TEST(AudioStream, AStepAfterAFinalFlushWithoutAudioPublishesBothMarkers) {
    stream_env env("gemma4a");
    stream_ptr s = open_stream(env.ctx.get());
    ASSERT_NE(s, nullptr);
    // While the input is open, a lack of audio means waiting, not the end. Only after the final
    // flush does the same step call bring out the markers.
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), 0);
    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), true), 0);
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 0);
    std::vector<float> want = marker_rows(*env.ctx, env.ctx->aud_beg);
    const std::vector<float> end = marker_rows(*env.ctx, env.ctx->aud_end);
    want.insert(want.end(), end.begin(), end.end());
    const int32_t r = mtmd_audio_stream_step(s.get(), -1);
    // Both markers come out of one step. The assertion is fatal because the comparison below reads
    // want.size() floats from the returned rows.
    ASSERT_EQ((size_t) r, want.size() / k_width);
    const float * e = mtmd_audio_stream_get_embd(s.get());
    EXPECT_EQ(std::vector<float>(e, e + want.size()), want);
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), -1);
    // The markers leave the consumed counter at 0, matching the promised 0 rows.
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 0);
}

// Each refusal must return null and log its reason exactly once. The log capture starts after the
// environment is built, so messages from loading the models are not counted.
TEST(AudioStream, CreationRefusesWhatCannotStream) {
    {
        // a whisper-style encoder without a streaming kind
        media_env env("", true, false, 1500);
        ASSERT_NE(env.ctx, nullptr);
        mtmd_log_lines log;
        EXPECT_EQ(open_stream(env.ctx.get()), nullptr);
        EXPECT_EQ(log.count_prefix("mtmd_audio_stream_init: the model does not support streaming audio input"), 1u);
    }
    {
        stream_env env("gemma4a");
        const int32_t prompt[2] = {5, 6};
        mtmd_audio_stream_params p = mtmd_audio_stream_params_default();
        p.prompt_tokens = prompt;
        p.n_prompt_tokens = 2;
        mtmd_log_lines log;
        // The raw pointer is compared without an owner, which is fine only because null is the
        // expected result.
        EXPECT_EQ(mtmd_audio_stream_init(env.ctx.get(), p), nullptr);
        EXPECT_EQ(log.count_prefix("init: Gemma 4 takes no prompt, its audio is a chat turn"), 1u);
    }
}

// One frame stands for 640 / 4 = 160 samples, or 10 ms at 16 kHz. The expected values fit a
// rounding up to multiples of 48 frames: 320 ms is 32 frames and gives 48, 700 ms is 70 and gives
// 96, and 10 ms is 1 and gives 48.
TEST(AudioStreamGemma4a, StepFramesFollowTheStepLength) {
    struct row {
        const char * name;
        int32_t step_ms;
        int32_t frames;
    };
    const std::vector<row> rows = {
        {"the default 320 ms", 320, 48},
        {"700 ms", 700, 96},
        {"a step shorter than a row", 10, 48},
    };
    stream_env env("gemma4a");
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        stream_ptr s = open_stream(env.ctx.get(), r.step_ms);
        ASSERT_NE(s, nullptr);
        // The step length changes only the frames handled per step; the two row sizes below stay
        // the same for each case.
        EXPECT_EQ(s->frames_per_step, r.frames);
        EXPECT_EQ(s->frames_per_row, 4);
        EXPECT_EQ(s->samples_per_row, 640);
    }
}

TEST(AudioStreamGemma4a, MelFramesJoinToThoseOfTheWholeClip) {
    stream_env env("gemma4a");
    // The first length stays inside one window of 480000 samples, the second passes the 30 s
    // border, so the joint between windows is covered as well.
    for (const double seconds : {2.47, 31.3}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        stream_ptr s = open_stream(env.ctx.get());
        encode_spy spy;
        spy.watch(*s);
        const std::vector<float> x = clip((int64_t) (seconds * 16000), 5);
        std::mt19937 rng(9);
        std::uniform_int_distribution<int64_t> piece(1, 9000);
        // Stepping after each piece makes the stream compute its frames from partial input, so a
        // sample lost or repeated at a piece border would show in the comparison.
        for (size_t at = 0; at < x.size();) {
            const size_t n = std::min((size_t) piece(rng), x.size() - at);
            mtmd_audio_stream_add_samples(s.get(), x.data() + at, n);
            at += n;
            ASSERT_GE(mtmd_audio_stream_step(s.get(), -1), 0);
        }
        mtmd_audio_stream_flush(s.get(), true);
        published got;
        drain(s.get(), got);

        // the whole clip at once, window by window
        std::vector<mtmd_audio_mel> whole;
        // The preprocessor returns one mel block per window. Joining the blocks in order gives the
        // same frame sequence that the spy collects across the stream's calls.
        ASSERT_TRUE(env.ctx->audio_preproc->process(x.data(), (int64_t) x.size(), whole, false));
        std::vector<float> want;
        for (const mtmd_audio_mel & m : whole) {
            for (int64_t t = 0; t < m.n_len; ++t) {
                for (int64_t b = 0; b < m.n_mel; ++b) {
                    // Stored band after band like the entries, so it is turned into frame order
                    // here before comparing.
                    want.push_back(m.data[(size_t) (b * m.n_len + t)]);
                }
            }
        }
        // Also checks the number of frames, since rel_diff reports differing sizes. A small
        // tolerance is allowed instead of demanding equal bits.
        EXPECT_LT(rel_diff(spy.frames(s->n_mel), want), 1e-5);
    }
}

// 480000 samples hold 3000 hops of 160 and give one frame fewer, 2999. At 4 frames per row that is
// 749.75, so the last row is made from a partial group and the count rounds up to 750.
TEST(AudioStreamGemma4a, AFullWindowGives2999FramesAnd750Rows) {
    stream_env env("gemma4a");
    stream_ptr s = open_stream(env.ctx.get());
    encode_spy spy;
    spy.watch(*s);
    const std::vector<float> x = clip(480000, 2);
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    mtmd_audio_stream_flush(s.get(), true);
    // The promise is exact as soon as the flush returns, before any step has encoded audio.
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 750);
    published got;
    drain(s.get(), got);
    EXPECT_EQ(spy.n_frames(), 2999);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 750);
}

TEST(AudioStreamGemma4a, EachThirtySecondWindowStartsTheEncoderAfresh) {
    stream_env env("gemma4a");
    const std::vector<float> x = clip(65 * 16000, 4);
    // Streams the samples from one position up to another through a new stream and returns the
    // promised row count with the encoder's rows. Taking the rows from the spy leaves out the
    // markers, so row 0 is the first audio row.
    const auto stream_rows = [&](int64_t from, int64_t to) {
        stream_ptr s = open_stream(env.ctx.get());
        encode_spy spy;
        spy.watch(*s);
        for (int64_t at = from; at < to; at += 5120) {
            // Pieces of 5120 samples are 320 ms; the last one is cut at the end of the range.
            mtmd_audio_stream_add_samples(s.get(), x.data() + at, (size_t) std::min<int64_t>(5120, to - at));
            EXPECT_GE(mtmd_audio_stream_step(s.get(), -1), 0);
        }
        mtmd_audio_stream_flush(s.get(), true);
        published got;
        drain(s.get(), got);
        return std::make_pair(mtmd_audio_stream_get_n_final(s.get()), spy.rows);
    };
    const auto all = stream_rows(0, 65 * 16000);
    // two full windows and a tail of 5 s: 499 frames
    EXPECT_EQ(all.first, 750 + 750 + 125);
    // Makes sure the slices below stay in range: the last one ends at row 1625. The tail of 80000
    // samples gives 500 - 1 = 499 frames, hence 125 rows.
    ASSERT_EQ(all.second.size(), (size_t) all.first * k_width);
    for (const int w : {1, 2}) {
        SCOPED_TRACE("window " + std::to_string(w));
        const int64_t from = (int64_t) w * 480000;
        // Window 2 would end at 1440000, past the clip's 1040000 samples, so the range is cut
        // there and the fresh stream sees just the 5 s tail.
        const auto fresh = stream_rows(from, std::min<int64_t>(from + 480000, 65 * 16000));
        // Row 750 * w is the first of window w, since a full window makes 750 rows. The length
        // follows the fresh stream: 750 rows for window 1, 125 for window 2.
        const std::vector<float> part = slice_rows(all.second, 750 * (size_t) w, 750 * (size_t) w + fresh.first);
        EXPECT_LT(rel_diff(part, fresh.second), 1e-4);
    }
    // the second window seen as a continuation would not match a fresh start
    const auto carried = stream_rows(480000 - 3200, 2 * 480000);
    // The carried stream starts 3200 samples earlier, which is 5 rows of 640. Its rows 5 to 14
    // therefore cover the same audio as rows 750 to 759 of the long stream, but with earlier audio
    // in the encoder's state. The clear difference proves that the agreement above really depends
    // on the restart.
    EXPECT_GT(rel_diff(slice_rows(all.second, 750, 760), slice_rows(carried.second, 5, 15)), 1e-3);
}

// The clip is one chunk of 64000 samples plus 370, which is two hops of 160 and 50 samples. That
// tail is too short for the encoder and must leave neither a row nor an encoder call.
TEST(AudioStreamHiggs, AFinalTailUnderThreeFramesIsDropped) {
    stream_env env("higgs_audio");
    stream_ptr s = open_stream(env.ctx.get());
    encode_spy spy;
    spy.watch(*s);
    const std::vector<float> x = clip(64000 + 2 * 160 + 50, 6);
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    mtmd_audio_stream_flush(s.get(), true);
    // the whole chunk's 400 frames make 50 rows; the 370 samples after it none
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 50);
    published got;
    drain(s.get(), got);
    // One entry means that the tail was never handed to the encoder, rather than encoded and then
    // thrown away.
    EXPECT_EQ(spy.entries.size(), 1u);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 50);
    // The dropped samples must also leave the buffer: it is empty and its position stands at the
    // end of all 64370 samples received.
    EXPECT_TRUE(s->buf.empty());
    EXPECT_EQ(s->buf_pos, (int64_t) x.size());
}

// Two parts of very different loudness are each forced out by a flush, so each becomes one encoder
// entry. The second entry shows whether its gain comes from the whole stream or from its own
// samples.
TEST(AudioStreamVibevoice, TheGainFollowsTheLoudnessOfEverythingReceived) {
    stream_env env("vibevoice_asr");
    stream_ptr s = open_stream(env.ctx.get());
    encode_spy spy;
    spy.watch(*s);
    std::vector<float> loud = clip(24000, 8);
    std::vector<float> quiet = clip(12000, 9);
    // At a fiftieth of the level, a gain worked out from this part alone would be many times
    // larger than one that includes the loud part, far outside the tolerance below.
    for (float & v : quiet) {
        v *= 0.02f;
    }
    // the loudness gain: a target level over the RMS, limited so the peak stays below 1
    const auto gain = [](const std::vector<float> & all) {
        // Sums in double, as tens of thousands of squares are added and the result is compared to
        // within 1e-6.
        double ss = 0.0, peak = 0.0;
        for (const float v : all) {
            ss += (double) v * v;
            peak = std::max(peak, (double) std::fabs(v));
        }
        const double rms = std::sqrt(ss / (double) all.size());
        // The target RMS is about 0.0562 and the RMS is not taken below about 0.00316, which caps
        // the gain near 17.8 for very quiet input and avoids a division by zero on silence.
        double g = std::pow(10.0, -1.25) / (std::max(std::pow(10.0, -2.5), rms) + 1e-6);
        // With a gain of 17.8 and a peak of 0.1 the product is 1.78, so the gain is divided by
        // that and becomes about 10, bringing the peak to just under 1.
        return g * peak > 1.0 ? g / (g * peak + 1e-6) : g;
    };
    mtmd_audio_stream_add_samples(s.get(), loud.data(), loud.size());
    // Forces the loud part out before the quiet part arrives; otherwise both could end up in one
    // entry and the two gains could not be told apart.
    mtmd_audio_stream_flush(s.get(), false);
    ASSERT_GT(mtmd_audio_stream_step(s.get(), -1), 0);
    mtmd_audio_stream_add_samples(s.get(), quiet.data(), quiet.size());
    mtmd_audio_stream_flush(s.get(), false);
    ASSERT_GT(mtmd_audio_stream_step(s.get(), -1), 0);
    ASSERT_EQ(spy.entries.size(), 2u);
    std::vector<float> both = loud;
    both.insert(both.end(), quiet.begin(), quiet.end());
    for (size_t k = 0; k < 2; ++k) {
        const std::vector<float> & src = k == 0 ? loud : quiet;
        // The first entry was made when only the loud part was known, so it keeps that gain. The
        // second uses the loudness of both parts together, though it contains only the quiet
        // samples.
        const double g = gain(k == 0 ? loud : both);
        const mtmd_image_f32 & e = spy.entries[k];
        // The entries of this kind are waveforms, so nx is a number of samples. Equal sizes show
        // that nothing was padded and guard the indexing below.
        ASSERT_EQ((size_t) e.nx(), src.size());
        double worst = 0.0;
        for (size_t i = 0; i < src.size(); ++i) {
            worst = std::max(worst, std::fabs(e.buf[i] - src[i] * g));
        }
        EXPECT_LT(worst, 1e-6) << "entry " << k;
    }
}

// 100 samples do not fill a window of 400. The final flush adds 300 zeros, which gives one frame
// and from it one row, so even a very short clip is not lost.
TEST(AudioStreamLfm3a, AShortFinalFlushPadsOneWindow) {
    stream_env env("lfm3a");
    stream_ptr s = open_stream(env.ctx.get());
    encode_spy spy;
    spy.watch(*s);
    const std::vector<float> x = clip(100, 7);
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    mtmd_audio_stream_flush(s.get(), true);
    // The counter includes the padding, not just the 100 samples that were added.
    EXPECT_EQ(s->n_samples, 400);
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 1);
    published got;
    drain(s.get(), got);
    EXPECT_EQ(spy.n_frames(), 1);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 1);
}

//
// The kinds that take the sampled token back
//

namespace {

// Settings for a text model whose vocabulary has the tokens that the feedback kinds look up. The
// delay matters to voxtral_rt, where it sets how many rows of zeros a flush adds.
stream_text_model feedback_text(uint32_t delay = 6) {
    stream_text_model t;
    t.feedback = true;
    t.realtime_delay = delay;
    return t;
}

// Like open_stream but with a prompt, which selects the live mode of lfm3a. The parameters only
// point into the vector, so it has to stay alive through the init call.
stream_ptr open_live(mtmd_context * ctx, const std::vector<int32_t> & prompt) {
    mtmd_audio_stream_params p = mtmd_audio_stream_params_default();
    p.prompt_tokens = prompt.data();
    p.n_prompt_tokens = prompt.size();
    return stream_ptr(mtmd_audio_stream_init(ctx, p));
}

// Expects the text to be exactly one token of the vocabulary. Anything else is reported and gives
// -1, so an unset array element is never returned.
int32_t special_id(const mtmd_context & ctx, const std::string & text) {
    tarn_token id[4];
    const int32_t n = tarn_tokenize(ctx.vocab, text.data(), (int32_t) text.size(), id, 4, false, true);
    EXPECT_EQ(n, 1) << text;
    return n == 1 ? id[0] : -1;
}

// The expected rows for a list of ids, used to recognize tokens in the published output. The copy
// function returns a number of floats, hence the comparison with the size of the buffer and not
// with the number of ids.
std::vector<float> id_rows(const mtmd_context & ctx, const std::vector<int32_t> & ids) {
    std::vector<float> rows(ids.size() * k_width);
    EXPECT_EQ(tarn_model_copy_tok_embd_rows(ctx.text_model, ids.data(), (uint32_t) ids.size(), rows.data()),
              rows.size());
    return rows;
}

// Element-wise sums of rows, added left to right as the streams add them.
std::vector<float> summed(const std::vector<std::vector<float>> & parts) {
    // Needs at least one part, and the others must be no shorter than the first. The order matters
    // because float addition rounds after each step: the token row comes first, then the audio
    // rows.
    std::vector<float> out = parts[0];
    for (size_t p = 1; p < parts.size(); ++p) {
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] += parts[p][i];
        }
    }
    return out;
}

// The live prompt of the tests.
const std::vector<int32_t> k_prompt = {72, 105, 58};

// The rows a moshi encoder spy saw: the frame rows of every call, joined, and the start rows.
struct moshi_codes {
    std::vector<float> frames;   // n_q rows per frame
    std::vector<float> start;
    // Number of codebooks, and so the number of rows each frame takes up in the list.
    int64_t n_q = 0;

    moshi_codes(const encode_spy & spy, int64_t q) : n_q(q) {
        size_t at = 0;
        for (const mtmd_image_f32 & e : spy.entries) {
            // The input of a call is a waveform of whole frames of 1920 samples. A call with b
            // frames returns b * q frame rows followed by q start rows, so for 4 frames it returns
            // 5 * q rows.
            const size_t b = (size_t) e.nx() / 1920;
            frames.insert(frames.end(), spy.rows.begin() + (ptrdiff_t) (at * k_width),
                          spy.rows.begin() + (ptrdiff_t) ((at + b * (size_t) q) * k_width));
            // The start rows come with each call, and the assignment keeps those of the latest
            // one. Leaving them among the frames would shift each later frame index.
            start.assign(spy.rows.begin() + (ptrdiff_t) ((at + b * (size_t) q) * k_width),
                         spy.rows.begin() + (ptrdiff_t) ((at + (b + 1) * (size_t) q) * k_width));
            // Moves past the frame rows and the start rows of this call.
            at += (b + 1) * (size_t) q;
        }
    }
    int64_t n_frames() const { return (int64_t) (frames.size() / k_width) / n_q; }
    // Codebook i of frame f.
    std::vector<float> code(int64_t f, int64_t i) const { return slice_rows(frames, f * n_q + i, f * n_q + i + 1); }
    std::vector<float> start_row(int64_t i) const { return slice_rows(start, i, i + 1); }
    // The row a moshi stream makes for row t and its token.
    std::vector<float> row(const mtmd_context & ctx, int64_t t, int32_t token) const {
        // Rebuilds what the stream should publish: the token's row, then one row per codebook in
        // ascending order.
        std::vector<std::vector<float>> parts = {id_rows(ctx, {token})};
        for (int64_t i = 0; i < n_q; ++i) {
            // Codebook 0 is used without delay, the others two frames late.
            const int64_t delay = i == 0 ? 0 : 2;
            // The comparison is strict, so frame 0 never enters a sum. At t = 2 the delayed
            // codebooks still take their start rows; at t = 3 they take frame 1 while codebook 0
            // takes frame 3.
            parts.push_back(t > delay ? code(t - delay, i) : start_row(i));
        }
        return summed(parts);
    }
};

// Plays the model of a token-feedback stream: picks the token each step passes, and for lfm3a live
// writes a seeded number of text tokens after every block (sometimes past the block's limit), then
// "<|text_end|>". Records what it passed and what came back.
struct feedback_caller {
    // The kind decides how step picks its token. The context is held by reference and must outlive
    // the caller.
    std::string kind;
    const mtmd_context & ctx;
    std::mt19937 rng;
    std::vector<int32_t> passed;   // per productive step, the token passed (moshi, voxtral_rt)
    std::vector<float> rows;       // every published row
    // lfm3a live
    int32_t text_end = -1, mixed_end = -1;
    // True from the arrival of a block until its text phase is over. While it is set, the stream
    // demands a token at each step.
    bool writing = false;
    // Set when a block ended with the closing token; it raises the text limit from 48 to 96.
    bool last_block = false;
    int to_write = 0;
    // Tokens of the current block that the stream has echoed. The token that reaches the limit is
    // not echoed and so not counted.
    int written = 0;
    // Remembers that the last text phase ended at the limit. It must survive until the next block,
    // because only then does the held token appear in the output.
    bool hit_limit = false;
    int32_t held = -1;          // the token queued at the limit
    std::vector<float> audio;   // the audio rows of the blocks, in order
    int n_mixed_end = 0;
    int n_blocks = 0;

    feedback_caller(const std::string & k, const mtmd_context & c, uint32_t seed) : kind(k), ctx(c), rng(seed) {
        // The two ids are looked up for lfm3a only. For the other kinds they stay -1 and are not
        // used.
        if (kind == "lfm3a") {
            text_end = special_id(ctx, "<|text_end|>");
            mixed_end = special_id(ctx, "<|mixed_end|>");
        }
    }

    // Gives ids from 65 to 90, so it can never collide with -1, which stands for no token.
    int32_t letter() { return 65 + (int32_t) (rng() % 26); }

    // One step; false when it fails the test.
    int32_t step(mtmd_audio_stream * s) {
        // Drawn on each call even when lfm3a replaces it, so the random sequence does not depend
        // on that choice.
        int32_t token = letter();
        bool echo = false;
        // Outside a text phase -1 is passed, since no row is waiting for an answer.
        if (kind == "lfm3a") {
            token = -1;
            if (writing) {
                const int limit = last_block ? 96 : 48;
                if (to_write > 0) {
                    token = letter();
                    // The stream returns the token's own row as long as the limit is not reached.
                    // With a limit of 48, the token after 46 echoed ones is still echoed (47 <
                    // 48), the one after 47 is not; it closes the phase and is queued.
                    echo = written + 1 < limit;
                    hit_limit = !echo;
                    held = token;
                    --to_write;
                } else {
                    // The text is complete, so the closing token ends the phase before the limit.
                    token = text_end;
                    hit_limit = false;
                }
            }
        }
        const int32_t r = mtmd_audio_stream_step(s, token);
        EXPECT_NE(r, -2);
        if (r <= 0) {
            // An expected echo must not end the phase, hence the check. hit_limit and held are
            // kept on purpose: the queued tokens go out with the next block, however much later it
            // arrives.
            if (kind == "lfm3a" && writing && !echo) {
                writing = false;   // the text phase ended and no block was ready
            }
            return r;
        }
        const float * e = mtmd_audio_stream_get_embd(s);
        // A copy, so the rows remain available for comparison after later steps.
        const std::vector<float> got(e, e + (size_t) r * k_width);
        rows.insert(rows.end(), got.begin(), got.end());
        if (kind != "lfm3a") {
            // Recorded only when rows came back. A token passed to a step that returned 0 was not
            // used, and storing it would shift the pairing of tokens and rows.
            passed.push_back(token);
            return r;
        }
        if (echo) {
            // An echoed token yields exactly one row and no audio.
            EXPECT_EQ(r, 1);
            EXPECT_EQ(got, id_rows(ctx, {token}));
            ++written;
            return r;
        }
        take_block(s, got, r);
        return r;
    }

    // A block: its leading tokens, its audio rows and, last of all, "<|mixed_end|>".
    void take_block(mtmd_audio_stream * s, const std::vector<float> & got, int32_t r) {
        std::vector<int32_t> lead;
        // A new segment starts again with the prompt, and the tokens left over from the previous
        // text are not published. Otherwise the held token, if the limit was reached, comes first
        // and the closing token after it.
        if (mtmd_audio_stream_is_new_segment(s)) {
            lead = k_prompt;
        } else {
            if (hit_limit) {
                lead.push_back(held);
            }
            lead.push_back(text_end);
        }
        EXPECT_TRUE(n_blocks > 0 || mtmd_audio_stream_is_new_segment(s)) << "the first block opens a segment";
        const size_t n_lead = lead.size();
        // Fatal, since the slices below assume that the leading rows are there.
        ASSERT_GE((size_t) r, n_lead);
        EXPECT_EQ(slice_rows(got, 0, n_lead), id_rows(ctx, lead));
        size_t end = (size_t) r;
        // The only sign of the final block is its last row, so that row is compared with the
        // embedding of the closing token. The size check comes first and keeps the slice from
        // reaching into the leading tokens.
        last_block = end > n_lead && slice_rows(got, end - 1, end) == id_rows(ctx, {mixed_end});
        if (last_block) {
            ++n_mixed_end;
            --end;
        }
        // A regular block holds 12 audio rows; the last one may hold fewer.
        EXPECT_LE(end - n_lead, 12u);
        const std::vector<float> a = slice_rows(got, n_lead, end);
        audio.insert(audio.end(), a.begin(), a.end());
        ++n_blocks;
        // Each block opens a new text phase, so the counters start over here.
        writing = true;
        written = 0;
        hit_limit = false;
        // In about a quarter of the cases 40 to 109 tokens are written, which can pass both the
        // limit of 48 and that of 96. Otherwise it is 0 to 5, so empty texts occur too.
        to_write = (int) (rng() % 4 == 0 ? 40 + rng() % 70 : rng() % 6);
    }

    // Steps until a step returns 0 (or -1).
    void drive(mtmd_audio_stream * s) {
        // One step may bring out a single row, so all that is ready takes many steps. The loop
        // ends on a step without rows outside a text phase; step clears writing before the second
        // condition is read, so the order of the two matters.
        for (int i = 0; i < 100000; ++i) {
            if (step(s) <= 0 && !writing) {
                return;
            }
        }
        ADD_FAILURE() << "the stream never settled";
    }
};

struct feedback_case {
    std::string kind;
    double seconds;
    bool live;   // lfm3a with a prompt
};

}   // namespace

// Feeds audio as in the test of the marker kinds, but after each piece the caller keeps answering
// until nothing is ready. The expected rows are then rebuilt from the spy's audio rows and the
// tokens that were really passed.
TEST(AudioStream, EveryFeedbackKindPairsEachEncodedRowOnceWithItsTokens) {
    const std::vector<feedback_case> cases = {
        {"moshi", 3.17, false},
        {"voxtral_rt", 4.41, false},
        {"lfm3a", 7.93, true},
    };
    for (const feedback_case & c : cases) {
        for (const uint64_t seed : {3u, 11u}) {
            SCOPED_TRACE(c.kind + ", seed " + std::to_string(seed));
            stream_env env(c.kind, feedback_text());
            ASSERT_NE(env.ctx, nullptr);
            stream_ptr s = c.live ? open_live(env.ctx.get(), k_prompt) : open_stream(env.ctx.get());
            ASSERT_NE(s, nullptr);
            encode_spy spy;
            spy.watch(*s);
            feedback_caller caller(c.kind, *env.ctx, (uint32_t) seed);
            // No token is required as long as no row is ready, so -1 is accepted here by all three
            // kinds.
            EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), 0);   // nothing yet

            const int32_t rate = mtmd_get_audio_sample_rate(env.ctx.get());
            const std::vector<float> x = clip((int64_t) (c.seconds * rate), seed);
            std::mt19937 rng((uint32_t) seed);
            std::uniform_int_distribution<int64_t> piece(1, rate / 2);
            std::uniform_int_distribution<int> coin(0, 5);
            for (size_t at = 0; at < x.size();) {
                const size_t n = std::min((size_t) piece(rng), x.size() - at);
                ASSERT_EQ(mtmd_audio_stream_add_samples(s.get(), x.data() + at, n), 0);
                at += n;
                const bool flush = coin(rng) == 0;
                if (flush) {
                    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), false), 0);
                }
                // Has to run until the stream settles; otherwise rows would be left over and the
                // counters compared after a flush could not agree.
                caller.drive(s.get());
                if (flush) {
                    // everything before the flush is out
                    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), mtmd_audio_stream_get_n_final(s.get()));
                }
            }
            ASSERT_EQ(mtmd_audio_stream_flush(s.get(), true), 0);
            const int64_t n_final = mtmd_audio_stream_get_n_final(s.get());
            const float more[3] = {0.1f, 0.2f, 0.3f};
            EXPECT_EQ(mtmd_audio_stream_add_samples(s.get(), more, 3), 1);
            EXPECT_EQ(mtmd_audio_stream_flush(s.get(), true), 1);
            EXPECT_EQ(mtmd_audio_stream_flush(s.get(), false), 1);
            EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), n_final);
            int32_t r = 0;
            // Here drive is not enough, as it also stops at 0. The loop has to see -1, the sign
            // that the stream is closed.
            for (int i = 0; i < 100000 && r != -1; ++i) {
                r = caller.step(s.get());
                ASSERT_NE(r, -2);
            }
            ASSERT_EQ(r, -1);
            // A valid token does not reopen a closed stream.
            EXPECT_EQ(mtmd_audio_stream_step(s.get(), caller.letter()), -1);   // closed for good
            EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), n_final);
            EXPECT_GT(n_final, 0);

            const size_t n_rows = caller.rows.size() / k_width;
            if (c.kind == "moshi") {
                const moshi_codes codes(spy, mtmd_audio_stream_code_tables(*env.ctx->model_a));
                ASSERT_EQ(n_rows, (size_t) n_final);
                EXPECT_EQ(codes.n_frames(), n_final);   // every frame once
                const int32_t start = special_id(*env.ctx, "<|text_start|>");
                for (size_t t = 0; t < n_rows; ++t) {
                    // Each productive step of moshi makes one row, so passed[t] belongs to row t.
                    // The first row is the exception: it uses the start token whatever was passed.
                    const int32_t token = t == 0 ? start : caller.passed[t];
                    ASSERT_LT(rel_diff(slice_rows(caller.rows, t, t + 1), codes.row(*env.ctx, (int64_t) t, token)),
                              1e-6)
                        << "row " << t;
                }
            } else if (c.kind == "voxtral_rt") {
                ASSERT_EQ(n_rows, (size_t) n_final);
                ASSERT_EQ(spy.rows.size(), caller.rows.size());   // every audio row once
                std::vector<int32_t> tokens = {tarn_vocab_bos(env.ctx->vocab)};
                // The opening step publishes 39 rows at once: the begin token and 38 pads.
                tokens.insert(tokens.end(), 38, special_id(*env.ctx, "[STREAMING_PAD]"));
                // passed[0] went to the opening step, which ignores it, so the tokens for the rows
                // after the first 39 begin at index 1.
                tokens.insert(tokens.end(), caller.passed.begin() + 1, caller.passed.end());
                ASSERT_EQ(tokens.size(), n_rows);
                const std::vector<float> want = summed({id_rows(*env.ctx, tokens), spy.rows});
                EXPECT_LT(rel_diff(caller.rows, want), 1e-6);
            } else {
                // The caller has already split off the leading and closing tokens. The promised
                // count covers audio rows only, so the two numbers match.
                EXPECT_EQ(caller.audio.size() / k_width, (size_t) n_final);
                EXPECT_EQ(caller.audio, spy.rows);   // every audio row once, in order
                EXPECT_EQ(caller.n_mixed_end, 1);
                EXPECT_TRUE(caller.last_block);
            }
        }
    }
}

// Covers both reasons for refusal: a prompt given to a kind that takes none, and a vocabulary
// without the tokens the kind needs. The expected text is a prefix, so the rest of a message may
// vary.
TEST(AudioStreamFeedback, CreationRefusesWhatTheKindCannotTake) {
    struct row {
        const char * name;
        std::string kind;
        bool feedback_vocab;
        bool prompt;
        const char * message;
    };
    const std::vector<row> rows = {
        {"moshi with a prompt", "moshi", true, true, "init: moshi takes no prompt"},
        {"moshi without its start token", "moshi", false, false, "init: cannot find the <|text_start|> token"},
        {"voxtral_rt with a prompt", "voxtral_rt", true, true, "init: Voxtral Realtime takes no prompt"},
        {"voxtral_rt without its pad token", "voxtral_rt", false, false, "init: cannot find the [STREAMING_PAD] token"},
        {"lfm3a live without its tokens", "lfm3a", false, true,
         "init: the vocab lacks the tokens of LFM3-Audio live ASR"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        stream_text_model tm;
        tm.feedback = r.feedback_vocab;
        stream_env env(r.kind, tm);
        ASSERT_NE(env.ctx, nullptr);
        mtmd_log_lines log;
        // The temporary owner frees the stream should one be created by mistake, so a failing row
        // does not leak.
        EXPECT_EQ(r.prompt ? open_live(env.ctx.get(), k_prompt) : open_stream(env.ctx.get()), nullptr);
        EXPECT_EQ(log.count_prefix(r.message), 1u);
    }
}

TEST(AudioStreamMoshi, EachRowIsItsTokenAndItsFramesCodebooks) {
    stream_env env("moshi", feedback_text());
    ASSERT_NE(env.ctx, nullptr);
    stream_ptr s = open_stream(env.ctx.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->samples_per_row, 1920);
    encode_spy spy;
    spy.watch(*s);
    const int64_t n_q = mtmd_audio_stream_code_tables(*env.ctx->model_a);
    const int32_t start = special_id(*env.ctx, "<|text_start|>");
    // 4000 samples are two frames of 1920 and 160 samples that wait for more audio.
    const std::vector<float> x = clip(4000, 5);
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    std::vector<float> got;
    const auto take = [&](int32_t r) {
        const float * e = mtmd_audio_stream_get_embd(s.get());
        // A negative result is clamped to 0, so a failed step adds nothing rather than a wrapped
        // count.
        got.insert(got.end(), e, e + (size_t) std::max(r, 0) * k_width);
    };
    // the first step takes "<|text_start|>" whatever it is given
    int32_t r = mtmd_audio_stream_step(s.get(), 70);
    ASSERT_EQ(r, 1);
    take(r);
    {
        mtmd_log_lines log;
        // Both a missing token and an id outside the vocabulary fail the step with -2, each with
        // its own message.
        EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), -2);
        EXPECT_EQ(log.count_prefix("step: the token sampled from the previous row is required"), 1u);
        EXPECT_EQ(mtmd_audio_stream_step(s.get(), 100000), -2);
        EXPECT_EQ(log.count_prefix("step: invalid token"), 1u);
    }
    // The failed steps used up no row, so the step below can repeat the call with a valid token
    // and get the second row.
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 1);
    r = mtmd_audio_stream_step(s.get(), 71);   // the retry
    ASSERT_EQ(r, 1);
    take(r);
    // the 160 samples after two frames wait, whatever the token
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), 72), 0);
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), 0);
    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), true), 0);
    // The 160 leftover samples are padded to a whole frame, which makes 5760 samples and a third
    // row.
    EXPECT_EQ(s->n_samples, 3 * 1920);
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 3);
    r = mtmd_audio_stream_step(s.get(), 73);
    ASSERT_EQ(r, 1);
    take(r);
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), 74), -1);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 3);

    const moshi_codes codes(spy, n_q);
    ASSERT_EQ(codes.n_frames(), 3);
    // 72 is missing because its step returned 0 and the token was not used. The third row is
    // paired with 73, passed after the flush.
    const std::vector<int32_t> tokens = {start, 71, 73};
    const std::vector<float> tok = id_rows(*env.ctx, tokens);
    for (int64_t t = 0; t < 3; ++t) {
        SCOPED_TRACE("row " + std::to_string(t));
        // codebook 0 from the row's own frame, the others two frames back, start rows before that
        std::vector<std::vector<float>> parts = {slice_rows(tok, (size_t) t, (size_t) t + 1)};
        for (int64_t i = 0; i < n_q; ++i) {
            // f is negative for the delayed codebooks at t below 2, but it is read only when t is
            // greater than the delay.
            const int64_t f = i == 0 ? t : t - 2;
            parts.push_back(t > (i == 0 ? 0 : 2) ? codes.code(f, i) : codes.start_row(i));
        }
        EXPECT_LT(rel_diff(slice_rows(got, (size_t) t, (size_t) t + 1), summed(parts)), 1e-6);
    }
    // the frames are distinct, so a misplaced one would show
    EXPECT_GT(rel_diff(codes.code(1, 0), codes.code(2, 0)), 1e-3);
}

// Runs long enough for many encoder calls. The clip has 200 frames and 77 samples, so the final
// padding makes 201 rows.
TEST(AudioStreamMoshi, ConsumedFramesAreDroppedWhileEveryRowStaysRight) {
    stream_env env("moshi", feedback_text());
    stream_ptr s = open_stream(env.ctx.get());
    ASSERT_NE(s, nullptr);
    encode_spy spy;
    spy.watch(*s);
    feedback_caller caller("moshi", *env.ctx, 2);
    const std::vector<float> x = clip(200 * 1920 + 77, 8);
    // 7000 samples are about 3.6 frames, so nearly each piece leaves a partial frame for the next
    // one.
    for (size_t at = 0; at < x.size(); at += 7000) {
        mtmd_audio_stream_add_samples(s.get(), x.data() + at, std::min<size_t>(7000, x.size() - at));
        caller.drive(s.get());
    }
    mtmd_audio_stream_flush(s.get(), true);
    caller.drive(s.get());
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), 66), -1);
    const moshi_codes codes(spy, mtmd_audio_stream_code_tables(*env.ctx->model_a));
    ASSERT_EQ(caller.rows.size() / k_width, 201u);
    // Rows 0 to 3 cover the change from start rows to real frames; the later ones show that the
    // delay of two frames still reaches the right frame deep into the stream.
    for (const int64_t t : {0, 1, 2, 3, 64, 65, 66, 67, 130, 131, 200}) {
        const int32_t token = t == 0 ? special_id(*env.ctx, "<|text_start|>") : caller.passed[(size_t) t];
        EXPECT_LT(rel_diff(slice_rows(caller.rows, (size_t) t, (size_t) t + 1), codes.row(*env.ctx, t, token)), 1e-6)
            << "row " << t;
    }
    // no call encodes more than 4 frames
    for (const mtmd_image_f32 & e : spy.entries) {
        EXPECT_LE(e.nx(), 4 * 1920);
    }
}

// Follows the row count through a flush in mid-stream and a final one. A row is 1280 samples or 8
// frames, so a frame is again 160 samples, and the default step of 320 ms is 32 frames.
TEST(AudioStreamVoxtralRt, OpensWithItsStartTokensAndPadsTheDelayAtTheEnd) {
    stream_env env("voxtral_rt", feedback_text(6));
    ASSERT_NE(env.ctx, nullptr);
    stream_ptr s = open_stream(env.ctx.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frames_per_row, 8);
    EXPECT_EQ(s->samples_per_row, 1280);
    EXPECT_EQ(s->frames_per_step, 32);
    // a long step still fits the longest call the encoder's state holds
    EXPECT_EQ(open_stream(env.ctx.get(), 100000)->frames_per_step, 800);
    encode_spy spy;
    spy.watch(*s);
    // 32 rows of silence open the stream; 7 more rows of audio complete the 39 start rows
    EXPECT_EQ(s->n_samples, 32 * 1280);
    const std::vector<float> x = clip(7 * 1280 + 1000, 3);
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    // 7 rows and 1000 samples are padded to 8 rows, then 17 rows of zeros follow. With the 32 rows
    // of silence that makes 57 rows, or 72960 samples.
    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), false), 0);
    // the flush pads to a whole row and the delay of 6 + 11 rows
    EXPECT_EQ(s->n_samples, (32 + 8 + 17) * 1280);
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 32 + 8 + 17);
    std::vector<float> got;
    std::vector<int32_t> tokens = {tarn_vocab_bos(env.ctx->vocab)};
    tokens.insert(tokens.end(), 38, special_id(*env.ctx, "[STREAMING_PAD]"));
    int32_t r = mtmd_audio_stream_step(s.get(), 77);
    // The opening rows have fixed tokens, so the 77 passed here is not used and does not appear in
    // the expected list.
    ASSERT_EQ(r, 39);
    const float * e = mtmd_audio_stream_get_embd(s.get());
    got.insert(got.end(), e, e + 39 * k_width);
    {
        mtmd_log_lines log;
        // From the second productive step on, a token is mandatory. These failures consume
        // nothing, since the rows that follow still add up to 57.
        EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), -2);
        EXPECT_EQ(log.count_prefix("step: the token sampled from the previous row is required"), 1u);
        EXPECT_EQ(mtmd_audio_stream_step(s.get(), 100000), -2);
        EXPECT_EQ(log.count_prefix("mtmd_audio_stream_add_rows: invalid token"), 1u);
    }
    // Yields the remaining 57 - 39 = 18 rows one by one. The token is stored only after a
    // productive step, so the one that receives 0 is left out.
    for (int32_t t = 0; (r = mtmd_audio_stream_step(s.get(), 80 + t % 10)) > 0; ++t) {
        ASSERT_EQ(r, 1);
        tokens.push_back(80 + t % 10);
        e = mtmd_audio_stream_get_embd(s.get());
        got.insert(got.end(), e, e + k_width);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got.size() / k_width, (size_t) (32 + 8 + 17));
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 32 + 8 + 17);
    // a final flush on a whole row pads just the 17 rows of the delay
    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), true), 0);
    // The earlier flush left the stream on a row border, so no partial row is filled up: 57 + 17 =
    // 74.
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 32 + 8 + 17 + 17);
    for (int32_t t = 0; (r = mtmd_audio_stream_step(s.get(), 90 + t % 5)) > 0; ++t) {
        tokens.push_back(90 + t % 5);
        e = mtmd_audio_stream_get_embd(s.get());
        got.insert(got.end(), e, e + k_width);
    }
    EXPECT_EQ(r, -1);
    ASSERT_EQ(got.size() / k_width, (size_t) (32 + 8 + 17 + 17));
    // every row is a token row plus an audio row
    EXPECT_LT(rel_diff(got, summed({id_rows(*env.ctx, tokens), spy.rows})), 1e-6);
}

// Recomputes each frame directly from the complete padded signal and compares it with what the
// encoder was given. This checks frames across piece borders as well as across encoder calls.
TEST(AudioStreamVoxtralRt, MelFramesJoinToThoseOfTheWholeClip) {
    stream_env env("voxtral_rt", feedback_text());
    ASSERT_NE(env.ctx, nullptr);
    const mtmd_hparams & hp = env.ctx->model_a->hparams;
    stream_ptr s = open_stream(env.ctx.get());
    ASSERT_NE(s, nullptr);
    encode_spy spy;
    spy.watch(*s);
    feedback_caller caller("voxtral_rt", *env.ctx, 4);
    // pieces of up to 20 s: a step then has many calls' worth of frames
    const std::vector<float> x = clip(47 * 16000 + 333, 6);
    std::mt19937 rng(2);
    // 20 s are 2000 frames, more than the 800 a single call may carry, so the stream has to split
    // them.
    std::uniform_int_distribution<int64_t> piece(1, 20 * 16000);
    for (size_t at = 0; at < x.size();) {
        const size_t n = std::min((size_t) piece(rng), x.size() - at);
        mtmd_audio_stream_add_samples(s.get(), x.data() + at, n);
        at += n;
        caller.drive(s.get());
    }
    mtmd_audio_stream_flush(s.get(), true);
    // Read after the final flush, so it includes the opening silence, the clip and the closing
    // zeros, and gives the exact length to rebuild.
    const int64_t n_samples = s->n_samples;
    int32_t r = 0;
    for (int i = 0; i < 100000 && (r = caller.step(s.get())) > 0; ++i) {
    }
    EXPECT_EQ(r, -1);

    // the whole stream at once: 32 rows of silence, the clip, the final zeros; frames centred on
    // multiples of the hop, zeros outside the stream
    const int64_t n_fft = hp.audio_n_fft, hop = hp.audio_hop_len, n_mel = hp.n_mel_bins;
    std::vector<float> whole((size_t) n_samples, 0.0f);
    // The clip starts after 32 rows of 1280 samples; the zeros before and after it come from the
    // initialization.
    std::copy(x.begin(), x.end(), whole.begin() + 32 * 1280);
    mtmd_audio_cache cache;
    // The tables have to be filled before the first log_mel_frame call, which computes from this
    // cache.
    fill_sin_cos_table(cache, (int) n_fft);
    fill_hann_window(cache, hp.audio_window_len, true);
    mtmd_mel_filters_init(cache, n_mel, n_fft, hp.audio_sample_rate, 0.0f, 0.0f, true, 1.0f, false);
    std::vector<float> want;
    std::vector<float> frame((size_t) n_fft), bands((size_t) n_mel);
    for (int64_t k = 0; k * hop < n_samples; ++k) {
        for (int64_t i = 0; i < n_fft; ++i) {
            // Frame k starts half a transform length before k * hop, so the first frames reach
            // below 0 and the last ones past the end. Both sides read as zeros.
            const int64_t idx = k * hop - n_fft / 2 + i;
            frame[(size_t) i] = idx >= 0 && idx < n_samples ? whole[(size_t) idx] : 0.0f;
        }
        log_mel_frame(cache, frame.data(), (int) n_fft, n_mel, bands.data());
        for (const float v : bands) {
            // Values are cut at 1.5 - 8 = -6.5 and then scaled: -6.5 becomes -0.625 and 1.5
            // becomes 1.375. The limit is fixed rather than taken from the loudest frame, so a
            // frame's result does not depend on audio that arrives later.
            want.push_back((std::max(v, 1.5f - 8.0f) + 4.0f) * 0.25f);
        }
    }
    // each call carries the previous call's last two frames (zeros at first) before its own
    std::vector<float> frames;
    std::vector<float> context((size_t) (2 * n_mel), 0.0f);
    for (const mtmd_image_f32 & e : spy.entries) {
        const int64_t nx = e.nx();
        ASSERT_EQ(e.ny(), n_mel);
        // whole rows, within the longest call the encoder's state holds
        EXPECT_EQ((nx - 2) % 8, 0);
        // The two context frames are subtracted, since the limit of 800 applies to the new frames.
        EXPECT_LE(nx - 2, 800);
        std::vector<float> f;
        for (int64_t t = 0; t < nx; ++t) {
            for (int64_t m = 0; m < n_mel; ++m) {
                f.push_back(e.buf[(size_t) (m * nx + t)]);
            }
        }
        EXPECT_EQ(std::vector<float>(f.begin(), f.begin() + 2 * n_mel), context);
        // Only the new frames are joined. Keeping the two repeated ones would put duplicates at
        // the start of each call.
        frames.insert(frames.end(), f.begin() + 2 * n_mel, f.end());
        // The last two frames of this call are what the next call has to begin with.
        context.assign(f.end() - 2 * n_mel, f.end());
    }
    EXPECT_EQ(frames.size(), want.size());
    EXPECT_LT(rel_diff(frames, want), 1e-6);
    EXPECT_EQ(caller.rows.size() / k_width, (size_t) mtmd_audio_stream_get_n_final(s.get()));
}

// Walks through two blocks with a text at the limit. The model may get 47 tokens echoed; the 48th
// ends the text and is published together with the next block.
TEST(AudioStreamLfm3aLive, TextOfABlockStopsAt47TokensAndQueuesThe48th) {
    stream_env env("lfm3a", feedback_text());
    ASSERT_NE(env.ctx, nullptr);
    stream_ptr s = open_live(env.ctx.get(), k_prompt);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->frames_per_step, 96);
    const int32_t text_end = special_id(*env.ctx, "<|text_end|>");
    const std::vector<float> x = clip(2 * 12 * 1280 + 400, 9);   // two blocks
    // A block is 12 rows of 8 frames. Two blocks are 192 frames and need 191 * 160 + 400 = 30960
    // samples, so the 31120 given are enough, but not for a third block.
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    int32_t r = mtmd_audio_stream_step(s.get(), -1);
    ASSERT_EQ(r, (int32_t) k_prompt.size() + 12);
    EXPECT_TRUE(mtmd_audio_stream_is_new_segment(s.get()));
    // A published block counts as consumed only when its text phase ends, so the counter is still
    // 0 here.
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 0);
    {
        mtmd_log_lines log;
        // With a text phase open, a step without a token fails and changes nothing. The 47 echoes
        // below show that neither failed call counted towards the limit.
        EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), -2);
        EXPECT_EQ(log.count_prefix("step_live: the token sampled from the previous row is required"), 1u);
        // an id outside the vocabulary is refused before it counts
        EXPECT_EQ(mtmd_audio_stream_step(s.get(), 100000), -2);
        EXPECT_EQ(log.count_prefix("add_tokens: invalid token"), 1u);
    }
    for (int i = 0; i < 47; ++i) {
        ASSERT_EQ(mtmd_audio_stream_step(s.get(), 65 + i % 26), 1) << "token " << i;
        const float * e = mtmd_audio_stream_get_embd(s.get());
        // The echo is the token's plain embedding row, with no audio added to it.
        EXPECT_EQ(std::vector<float>(e, e + k_width), id_rows(*env.ctx, {65 + i % 26}));
        EXPECT_FALSE(mtmd_audio_stream_is_new_segment(s.get()));
    }
    // the 48th goes out with "<|text_end|>" ahead of the next block
    r = mtmd_audio_stream_step(s.get(), 88);
    ASSERT_EQ(r, 2 + 12);
    EXPECT_FALSE(mtmd_audio_stream_is_new_segment(s.get()));
    // The first block's text ended with this step, so its 12 rows now count; those of the block
    // just published do not yet.
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 12);
    const float * e = mtmd_audio_stream_get_embd(s.get());
    EXPECT_EQ(std::vector<float>(e, e + 2 * k_width), id_rows(*env.ctx, {88, text_end}));
    // the model closes its text at once: nothing more is ready
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), text_end), 0);
    // The closing token ends the second text phase and raises the counter to 24, although the step
    // itself returned no rows.
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 24);
    // With the text closed, -1 is accepted again and simply means waiting.
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), 0);
}

// A row is 80 ms, so 30 s are 375 rows and 15 s are 187.5. A segment ends only on a block border
// of 12 rows: 375 needs 32 blocks or 384 rows, and 188 needs 16 blocks or 192 rows.
TEST(AudioStreamLfm3aLive, SegmentsRestartAfter30SecondsOr15WithoutText) {
    struct row {
        const char * name;
        int n_text;             // tokens the model writes after each block
        int64_t segment_rows;   // audio rows of a segment: the first whole block at or past the limit
    };
    const std::vector<row> rows = {
        {"the model writes: 375 rows", 2, 384},
        {"the model writes nothing: 188 rows", 0, 192},
    };
    stream_env env("lfm3a", feedback_text());
    ASSERT_NE(env.ctx, nullptr);
    const int32_t text_end = special_id(*env.ctx, "<|text_end|>");
    for (const row & rw : rows) {
        SCOPED_TRACE(rw.name);
        stream_ptr s = open_live(env.ctx.get(), k_prompt);
        ASSERT_NE(s, nullptr);
        std::vector<int64_t> starts;
        const std::vector<float> x = clip(2 * 384 * 1280 + 3000, 10);
        int64_t rows_out = 0;
        // 5120 samples are 4 rows, so several pieces are needed per block and many steps return 0.
        for (size_t at = 0; at < x.size(); at += 5120) {
            mtmd_audio_stream_add_samples(s.get(), x.data() + at, std::min<size_t>(5120, x.size() - at));
            // Passing -1 is allowed here because the inner loop always closes the text phase
            // before the next piece is added.
            int32_t r = mtmd_audio_stream_step(s.get(), -1);
            ASSERT_GE(r, 0);
            while (r > 0) {
                if (mtmd_audio_stream_is_new_segment(s.get())) {
                    // Noted before the block is counted, so the entry is the number of audio rows
                    // ahead of the segment.
                    starts.push_back(rows_out);
                }
                // There is no final flush in this test, so each block is a full one of 12 rows.
                rows_out += 12;
                for (int i = 0; i < rw.n_text; ++i) {
                    ASSERT_EQ(mtmd_audio_stream_step(s.get(), 70 + i), 1);
                }
                // The closing token may bring the next block right away; then the inner loop goes
                // on with it.
                r = mtmd_audio_stream_step(s.get(), text_end);
                ASSERT_GE(r, 0);
            }
        }
        // At least one restart must have happened, or the loop below would have nothing to
        // compare.
        ASSERT_GE(starts.size(), 2u);
        EXPECT_EQ(starts[0], 0);
        for (size_t i = 1; i < starts.size(); ++i) {
            EXPECT_EQ(starts[i] - starts[i - 1], rw.segment_rows) << "segment " << i;
        }
    }
}

TEST(AudioStreamLfm3aLive, TheFinalBlockCarriesTheRestAndTheMixedEnd) {
    stream_env env("lfm3a", feedback_text());
    ASSERT_NE(env.ctx, nullptr);
    stream_ptr s = open_live(env.ctx.get(), k_prompt);
    ASSERT_NE(s, nullptr);
    encode_spy spy;
    spy.watch(*s);
    const int32_t text_end = special_id(*env.ctx, "<|text_end|>");
    const int32_t mixed_end = special_id(*env.ctx, "<|mixed_end|>");
    // one block and 7 rows: 19 rows of 8 frames
    const std::vector<float> x = clip((19 * 8 - 1) * 160 + 400, 12);
    // 151 hops of 160 and a window of 400 samples make 152 frames, which is 19 rows: a full block
    // of 12 and a rest of 7.
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    ASSERT_EQ(mtmd_audio_stream_step(s.get(), -1), (int32_t) k_prompt.size() + 12);
    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), true), 0);
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 19);
    const int32_t r = mtmd_audio_stream_step(s.get(), text_end);
    // The closing token of the first text, the 7 remaining audio rows and the end token come out
    // together in one step.
    ASSERT_EQ(r, 1 + 7 + 1);
    const float * e = mtmd_audio_stream_get_embd(s.get());
    const std::vector<float> got(e, e + (size_t) r * k_width);
    EXPECT_EQ(slice_rows(got, 0, 1), id_rows(*env.ctx, {text_end}));
    // The first block took the encoder's rows 0 to 11, so the rest starts at row 12.
    EXPECT_EQ(slice_rows(got, 1, 8), slice_rows(spy.rows, 12, 19));
    EXPECT_EQ(slice_rows(got, 8, 9), id_rows(*env.ctx, {mixed_end}));
    // after the last block the model may write up to 95 tokens
    for (int i = 0; i < 95; ++i) {
        ASSERT_EQ(mtmd_audio_stream_step(s.get(), 66), 1) << "token " << i;
    }
    // The 96th token reaches the limit of the last block. No further block follows to carry it, so
    // it is not echoed and the stream closes.
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), 66), -1);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 19);
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), -1);
}
