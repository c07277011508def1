// Streaming audio input on tiny encoders of every marker-publishing kind beside the tiny text
// model: clips fed in random pieces with random flushes publish every encoded row once, in order,
// between one begin and one end marker, and reach the promised row count; gemma4a's mel frames
// match the whole clip's, its windows restart the encoder, and the edge rules of higgs_audio,
// vibevoice_asr and lfm3a hold.
#include "mtmd-audio-stream.h"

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

// The constant exists for its initialiser: it runs before main, which is early enough for
// googletest to take the environment into its run, and googletest owns and deletes the object, so
// nothing here frees it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

struct stream_deleter {
    void operator()(mtmd_audio_stream * s) const { mtmd_audio_stream_free(s); }
};
using stream_ptr = std::unique_ptr<mtmd_audio_stream, stream_deleter>;

// Only the step length departs from the defaults. When mtmd_audio_stream_init refuses, the result
// is an empty pointer, which the creation test relies on.
stream_ptr open_stream(mtmd_context * ctx, int32_t step_ms = 320) {
    mtmd_audio_stream_params p = mtmd_audio_stream_params_default();
    p.step_ms = step_ms;
    return stream_ptr(mtmd_audio_stream_init(ctx, p));
}

// The token-embedding rows of a marker text as the text model holds them.
std::vector<float> marker_rows(const mtmd_context & ctx, const std::string & text) {
    // A model may have no marker text. Returning here gives zero rows and keeps the token count
    // check below from failing on it.
    if (text.empty()) {
        return {};
    }
    std::vector<tarn_token> ids(text.size() + 4);
    const int32_t n =
        tarn_tokenize(ctx.vocab, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(), false, true);
    EXPECT_GT(n, 0);
    // A failed tokenisation is only recorded, since a function that returns a value cannot use
    // ASSERT. Clamping n to 0 keeps a negative count from turning into a huge size.
    std::vector<float> rows((size_t) std::max(n, 0) * k_width);
    tarn_model_copy_tok_embd_rows(ctx.text_model, ids.data(), (uint32_t) std::max(n, 0), rows.data());
    return rows;
}

// What a stream handed its encoder and what the encoder gave back, call after call.
struct encode_spy {
    std::vector<mtmd_image_f32> entries;
    std::vector<float> rows;

    void watch(mtmd_audio_stream & s) {
        // The callback captures this, so the spy has to stay alive and in place for as long as the
        // stream encodes. Entries and rows are copied, and r is read as n rows of k_width floats.
        s.on_encoded = [this](const mtmd_image_f32 & e, const float * r, int64_t n) {
            entries.push_back(e);
            rows.insert(rows.end(), r, r + n * k_width);
        };
    }
    // The mel frames of all entries, frame after frame.
    std::vector<float> frames(int64_t n_mel) const {
        std::vector<float> out;
        for (const mtmd_image_f32 & e : entries) {
            for (int64_t t = 0; t < e.nx(); ++t) {
                for (int64_t m = 0; m < n_mel; ++m) {
                    out.push_back(e.buf[(size_t) (m * e.nx() + t)]);
                }
            }
        }
        return out;
    }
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
        // The factor swings between 0.1 and 1.0 with a period of about 15700 samples, close to one
        // second at 16 kHz, and the peak stays within 0.5.
        x[(size_t) i] *= (float) (0.55 + 0.45 * std::sin((double) i / 2500.0));
    }
    return x;
}

// Every row a stream published, in order, and how its steps ended.
struct published {
    std::vector<float> rows;
    int n_productive = 0;
};

// Steps until -1, collecting the rows; a failure or a stream that never closes fails the test.
void drain(mtmd_audio_stream * s, published & got) {
    // The bound turns a stream that never reports -1 into a failed test instead of a hang.
    for (int i = 0; i < 100000; ++i) {
        const int32_t r = mtmd_audio_stream_step(s, -1);
        // A return of -2 is a failure, -1 a closed stream, 0 a step without rows and a positive
        // value a row count. ASSERT leaves only this function, so the calling test still runs its
        // own checks on what was collected.
        ASSERT_NE(r, -2);
        if (r == -1) {
            // closed for good
            EXPECT_EQ(mtmd_audio_stream_step(s, -1), -1);
            return;
        }
        // The rows are copied out before the next step is taken. A step of 0 rows appends nothing.
        const float * e = mtmd_audio_stream_get_embd(s);
        got.rows.insert(got.rows.end(), e, e + (size_t) r * k_width);
        got.n_productive += r > 0;
    }
    FAIL() << "the stream never closed";
}

// Both bounds count rows, not floats, and last is exclusive. They must not exceed the rows
// present, because the iterators are not checked.
std::vector<float> slice_rows(const std::vector<float> & rows, size_t first, size_t last) {
    return std::vector<float>(rows.begin() + (ptrdiff_t) (first * k_width),
                              rows.begin() + (ptrdiff_t) (last * k_width));
}

// Largest difference relative to the reference's largest magnitude (at least 1).
double rel_diff(const std::vector<float> & got, const std::vector<float> & want) {
    // A size mismatch fails the test, but the loop still compares the common part and so stays
    // inside both vectors. Missing or repeated frames are therefore caught here as well.
    EXPECT_EQ(got.size(), want.size());
    // Starting at 1 makes the result an absolute difference for small references. With a largest
    // reference value of 4 and a worst deviation of 0.002 it is 0.0005.
    double m = 1.0, d = 0.0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        m = std::max(m, (double) std::fabs(want[i]));
        d = std::max(d, (double) std::fabs(got[i] - want[i]));
    }
    return d / m;
}

struct kind_case {
    std::string kind;
    double seconds;   // the clip's length
};

}   // namespace

// Rows are recorded in two places, by the spy as they leave the encoder and by the test as the
// stream publishes them. Comparing the two finds lost, repeated and reordered rows without knowing
// what the encoder computes.
TEST(AudioStream, EveryKindPublishesEachEncodedRowOnceBetweenMarkers) {
    const std::vector<kind_case> cases = {
        {"gemma4a", 4.3},
        {"higgs_audio", 9.37},   // two whole chunks and a tail
        {"vibevoice_asr", 2.71},
        {"lfm3a", 3.93},
    };
    for (const kind_case & c : cases) {
        for (const uint64_t seed : {3u, 11u}) {
            SCOPED_TRACE(c.kind + ", seed " + std::to_string(seed));
            stream_env env(c.kind);
            ASSERT_NE(env.ctx, nullptr);
            stream_ptr s = open_stream(env.ctx.get());
            ASSERT_NE(s, nullptr);
            encode_spy spy;
            spy.watch(*s);
            // A stream without input answers 0, not -1, and the begin marker is not out yet
            // either: the row total at the end would be wrong if it had been published and missed
            // here.
            EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), 0);   // nothing yet

            const int32_t rate = mtmd_get_audio_sample_rate(env.ctx.get());
            // The rate comes from the context, so a length in seconds holds for every kind
            // whatever its sample rate.
            const std::vector<float> x = clip((int64_t) (c.seconds * rate), seed);
            std::mt19937 rng((uint32_t) seed);
            // Pieces run from a single sample to half a second, so their borders fall anywhere
            // within frames and steps. On average one piece in six is followed by a flush that
            // leaves the input open.
            std::uniform_int_distribution<int64_t> piece(1, rate / 2);
            std::uniform_int_distribution<int> coin(0, 5);
            published got;
            for (size_t at = 0; at < x.size();) {
                const size_t n = std::min((size_t) piece(rng), x.size() - at);
                ASSERT_EQ(mtmd_audio_stream_add_samples(s.get(), x.data() + at, n), 0);
                at += n;
                const bool flush = coin(rng) == 0;
                if (flush) {
                    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), false), 0);
                }
                const int32_t r = mtmd_audio_stream_step(s.get(), -1);
                ASSERT_GE(r, 0);
                const float * e = mtmd_audio_stream_get_embd(s.get());
                got.rows.insert(got.rows.end(), e, e + (size_t) r * k_width);
                // Only a flush promises that one step brings out all that was received. After
                // other pieces audio may still be held back, so nothing is claimed there.
                if (flush) {
                    // everything before the flush is out
                    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), mtmd_audio_stream_get_n_final(s.get()));
                }
            }
            ASSERT_EQ(mtmd_audio_stream_flush(s.get(), true), 0);
            // Taken before the refused calls below, so that the comparison after them shows they
            // did not change the promised row count.
            const int64_t n_final = mtmd_audio_stream_get_n_final(s.get());
            // the input is closed
            const float more[3] = {0.1f, 0.2f, 0.3f};
            EXPECT_EQ(mtmd_audio_stream_add_samples(s.get(), more, 3), 1);
            EXPECT_EQ(mtmd_audio_stream_flush(s.get(), true), 1);
            EXPECT_EQ(mtmd_audio_stream_flush(s.get(), false), 1);
            EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), n_final);
            drain(s.get(), got);

            EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), n_final);
            const std::vector<float> beg = marker_rows(*env.ctx, env.ctx->aud_beg);
            const std::vector<float> end = marker_rows(*env.ctx, env.ctx->aud_end);
            const size_t n_beg = beg.size() / k_width;
            const size_t n_end = end.size() / k_width;
            const size_t n_rows = got.rows.size() / k_width;
            // This has to be an ASSERT: with fewer rows than the end marker needs, n_rows - n_end
            // would wrap around and the slices below would read out of bounds.
            ASSERT_EQ(n_rows, (size_t) n_final + n_beg + n_end);
            EXPECT_GT(n_final, 0);
            // Marker rows are compared exactly, as both sides are copies of the same embedding
            // rows. For an empty marker both sides are empty.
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
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), 0);
    ASSERT_EQ(mtmd_audio_stream_flush(s.get(), true), 0);
    // The promised count covers encoded rows only. It is 0 here although the next step still
    // delivers the marker rows.
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 0);
    std::vector<float> want = marker_rows(*env.ctx, env.ctx->aud_beg);
    const std::vector<float> end = marker_rows(*env.ctx, env.ctx->aud_end);
    want.insert(want.end(), end.begin(), end.end());
    // Both markers arrive in this one step, and the next one already reports the stream as closed.
    const int32_t r = mtmd_audio_stream_step(s.get(), -1);
    ASSERT_EQ((size_t) r, want.size() / k_width);
    const float * e = mtmd_audio_stream_get_embd(s.get());
    EXPECT_EQ(std::vector<float>(e, e + want.size()), want);
    EXPECT_EQ(mtmd_audio_stream_step(s.get(), -1), -1);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 0);
}

TEST(AudioStream, CreationRefusesWhatCannotStream) {
    {
        // a whisper-style encoder without a streaming kind
        media_env env("", true, false, 1500);
        ASSERT_NE(env.ctx, nullptr);
        mtmd_log_lines log;
        // Refusal shows in two ways, the null stream and a single log line that names the reason.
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
        EXPECT_EQ(mtmd_audio_stream_init(env.ctx.get(), p), nullptr);
        EXPECT_EQ(log.count_prefix("init: Gemma 4 takes no prompt, its audio is a chat turn"), 1u);
    }
}

// The expected counts are steps rounded up to multiples of 48. A row is 640 samples in 4 frames,
// so a frame is 160 samples or 10 ms at 16 kHz: 320 ms are 32 frames and give 48, 700 ms are 70
// and give 96, 10 ms is one frame and gives 48.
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
        EXPECT_EQ(s->frames_per_step, r.frames);
        EXPECT_EQ(s->frames_per_row, 4);
        EXPECT_EQ(s->samples_per_row, 640);
    }
}

TEST(AudioStreamGemma4a, MelFramesJoinToThoseOfTheWholeClip) {
    stream_env env("gemma4a");
    // The first length stays inside one window of 30 s. The second crosses into another, so the
    // frames must also join correctly across the restart.
    for (const double seconds : {2.47, 31.3}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        stream_ptr s = open_stream(env.ctx.get());
        encode_spy spy;
        spy.watch(*s);
        const std::vector<float> x = clip((int64_t) (seconds * 16000), 5);
        std::mt19937 rng(9);
        std::uniform_int_distribution<int64_t> piece(1, 9000);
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
        ASSERT_TRUE(env.ctx->audio_preproc->process(x.data(), (int64_t) x.size(), whole, false));
        std::vector<float> want;
        // This walks the frames in the same order as encode_spy::frames, time outside and bands
        // inside, so the two lists can be compared value by value.
        for (const mtmd_audio_mel & m : whole) {
            for (int64_t t = 0; t < m.n_len; ++t) {
                for (int64_t b = 0; b < m.n_mel; ++b) {
                    want.push_back(m.data[(size_t) (b * m.n_len + t)]);
                }
            }
        }
        EXPECT_LT(rel_diff(spy.frames(s->n_mel), want), 1e-5);
    }
}

TEST(AudioStreamGemma4a, AFullWindowGives2999FramesAnd750Rows) {
    stream_env env("gemma4a");
    stream_ptr s = open_stream(env.ctx.get());
    encode_spy spy;
    spy.watch(*s);
    const std::vector<float> x = clip(480000, 2);
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    mtmd_audio_stream_flush(s.get(), true);
    // 480000 samples are 30 s at 16 kHz. Their 2999 frames, taken four to a row and rounded up,
    // give 750 rows.
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 750);
    published got;
    drain(s.get(), got);
    EXPECT_EQ(spy.n_frames(), 2999);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 750);
}

TEST(AudioStreamGemma4a, EachThirtySecondWindowStartsTheEncoderAfresh) {
    stream_env env("gemma4a");
    const std::vector<float> x = clip(65 * 16000, 4);
    const auto stream_rows = [&](int64_t from, int64_t to) {
        stream_ptr s = open_stream(env.ctx.get());
        encode_spy spy;
        spy.watch(*s);
        // Pieces of 5120 samples are 320 ms, the default step. The last one is cut at the end of
        // the range.
        for (int64_t at = from; at < to; at += 5120) {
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
    ASSERT_EQ(all.second.size(), (size_t) all.first * k_width);
    for (const int w : {1, 2}) {
        SCOPED_TRACE("window " + std::to_string(w));
        const int64_t from = (int64_t) w * 480000;
        // Window 1 covers samples 480000 to 960000. Window 2 begins at 960000 and is cut at the
        // clip's end, 1040000, so it yields 125 rows. The same audio in a new stream must match
        // the rows that start at 750 * w.
        const auto fresh = stream_rows(from, std::min<int64_t>(from + 480000, 65 * 16000));
        const std::vector<float> part = slice_rows(all.second, 750 * (size_t) w, 750 * (size_t) w + fresh.first);
        EXPECT_LT(rel_diff(part, fresh.second), 1e-4);
    }
    // the second window seen as a continuation would not match a fresh start
    const auto carried = stream_rows(480000 - 3200, 2 * 480000);
    // The stream in carried begins 3200 samples earlier, which is 5 rows of 640, so its row 5
    // hears the same audio as row 750 of the long stream. The bound is ten times the tolerance
    // above, which shows that carried encoder state would be noticed.
    EXPECT_GT(rel_diff(slice_rows(all.second, 750, 760), slice_rows(carried.second, 5, 15)), 1e-3);
}

TEST(AudioStreamHiggs, AFinalTailUnderThreeFramesIsDropped) {
    stream_env env("higgs_audio");
    stream_ptr s = open_stream(env.ctx.get());
    encode_spy spy;
    spy.watch(*s);
    // The tail of 370 samples holds two whole frames of 160 and 50 samples more, one frame short
    // of the three needed.
    const std::vector<float> x = clip(64000 + 2 * 160 + 50, 6);
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    mtmd_audio_stream_flush(s.get(), true);
    // the whole chunk's 400 frames make 50 rows; the 370 samples after it none
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 50);
    published got;
    drain(s.get(), got);
    EXPECT_EQ(spy.entries.size(), 1u);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 50);
    // Dropped samples still count as used: the buffer is empty and the position stands at the
    // clip's end, 64370, not at the end of the last encoded chunk.
    EXPECT_TRUE(s->buf.empty());
    EXPECT_EQ(s->buf_pos, (int64_t) x.size());
}

TEST(AudioStreamVibevoice, TheGainFollowsTheLoudnessOfEverythingReceived) {
    stream_env env("vibevoice_asr");
    stream_ptr s = open_stream(env.ctx.get());
    encode_spy spy;
    spy.watch(*s);
    std::vector<float> loud = clip(24000, 8);
    std::vector<float> quiet = clip(12000, 9);
    // At a fiftieth of its level the second piece changes the loudness of the whole. Its gain then
    // differs both from that of the loud piece and from what it would get alone.
    for (float & v : quiet) {
        v *= 0.02f;
    }
    // the loudness gain: a target level over the RMS, limited so the peak stays below 1
    const auto gain = [](const std::vector<float> & all) {
        double ss = 0.0, peak = 0.0;
        for (const float v : all) {
            ss += (double) v * v;
            peak = std::max(peak, (double) std::fabs(v));
        }
        const double rms = std::sqrt(ss / (double) all.size());
        // The RMS has a floor of about 0.00316, which bounds the gain for near silence at about
        // 17.8. With a peak of 0.1 that would reach 1.78, so the next line lowers the gain to
        // about 10 and the peak ends just under 1.
        double g = std::pow(10.0, -1.25) / (std::max(std::pow(10.0, -2.5), rms) + 1e-6);
        return g * peak > 1.0 ? g / (g * peak + 1e-6) : g;
    };
    mtmd_audio_stream_add_samples(s.get(), loud.data(), loud.size());
    // A flush and a step after each piece make each piece one encoder entry, which the loop below
    // depends on.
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
        // The second entry is scaled by the gain over both pieces. The first keeps the gain it was
        // encoded with, as later audio cannot change rows already published.
        const double g = gain(k == 0 ? loud : both);
        const mtmd_image_f32 & e = spy.entries[k];
        // For this kind an entry holds the waveform itself, so nx counts samples, not mel frames.
        ASSERT_EQ((size_t) e.nx(), src.size());
        double worst = 0.0;
        for (size_t i = 0; i < src.size(); ++i) {
            worst = std::max(worst, std::fabs(e.buf[i] - src[i] * g));
        }
        EXPECT_LT(worst, 1e-6) << "entry " << k;
    }
}

TEST(AudioStreamLfm3a, AShortFinalFlushPadsOneWindow) {
    stream_env env("lfm3a");
    stream_ptr s = open_stream(env.ctx.get());
    encode_spy spy;
    spy.watch(*s);
    const std::vector<float> x = clip(100, 7);
    mtmd_audio_stream_add_samples(s.get(), x.data(), x.size());
    mtmd_audio_stream_flush(s.get(), true);
    // The 100 samples received are counted as 400 after the flush, the length of one window, and
    // from that come one frame and one row.
    EXPECT_EQ(s->n_samples, 400);
    EXPECT_EQ(mtmd_audio_stream_get_n_final(s.get()), 1);
    published got;
    drain(s.get(), got);
    EXPECT_EQ(spy.n_frames(), 1);
    EXPECT_EQ(mtmd_audio_stream_get_n_consumed(s.get()), 1);
}
