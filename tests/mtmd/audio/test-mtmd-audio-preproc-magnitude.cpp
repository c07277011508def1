// The magnitude log-mel preprocessors: gemma4a's semi-causal 30-second windows (and its short last
// window), mimo_audio's centred frames and the qwen3tts speaker encoder's padding, with frame
// counts, silence floors and one clip per class against a double-precision model.
#include "audio/mtmd-audio-preproc-magnitude.h"
#include "audio/mtmd-audio-preproc-select.h"
#include "loader/mtmd-projector-types.h"

#include "audio-preproc-harness.h"
#include "log-mel-reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ref = tarn_test::log_mel_ref;
using tarn_test::audio_clip;
using tarn_test::hann;
using tarn_test::init_audio_preproc;
using tarn_test::run_both;

namespace {

// Builds the settings the tests in this file share, with 8 mel bands fixed for every class. The
// gemma4a test relies on that number when it expects `8 * cols` values per record.
mtmd_hparams audio_hparams(int32_t rate, int32_t n_fft, int32_t window, int32_t hop) {
    mtmd_hparams hp;
    hp.n_mel_bins = 8;
    hp.audio_sample_rate = rate;
    hp.audio_n_fft = n_fft;
    hp.audio_window_len = window;
    hp.audio_hop_len = hop;
    return hp;
}

// Describes the reference model's log-mel: magnitudes, natural log, no normalisation. Padding is
// off because each caller lays out its own padded signal first. `window_len` is passed separately
// from `hp` because gemma4a needs 512 here while its `audio_window_len` is 320. The bin count
// follows from the transform size: 512 gives 257, 400 gives 201.
ref::settings magnitude_log(const mtmd_hparams & hp, float floor, int32_t window_len) {
    ref::settings s;
    s.n_fft_bins = hp.audio_n_fft / 2 + 1;
    s.n_mel = hp.n_mel_bins;
    s.hop = hp.audio_hop_len;
    s.window_len = window_len;
    s.sample_rate = hp.audio_sample_rate;
    s.pad = ref::padding::none;
    s.normalise = ref::norm::none;
    s.magnitude = true;
    s.natural_log = true;
    s.log_floor = floor;
    return s;
}

// Compares the first `cols` columns of two band-major tables. Each side is indexed with its own
// `n_len` as the row stride, since the reference may hold more columns than the record. A failed
// ASSERT returns from this helper only, so the calling test carries on.
void expect_close(const mtmd_audio_mel & rec, const ref::result & r, int64_t cols, double tol) {
    ASSERT_LE(cols, r.n_len);
    for (int64_t m = 0; m < rec.n_mel; m++) {
        for (int64_t t = 0; t < cols; t++) {
            ASSERT_NEAR(rec.data[(size_t) (m * rec.n_len + t)], r.data[(size_t) (m * r.n_len + t)], tol)
                << "band " << m << " column " << t;
        }
    }
}

TEST(AudioPreprocMagnitude, Gemma4aWindowsOfThirtySeconds) {
    const mtmd_hparams hp = audio_hparams(16000, 512, 320, 160);
    mtmd_audio_preprocessor_gemma4a pre(hp);
    init_audio_preproc(pre);
    struct window_case {
        int64_t n;
        bool ok;
        std::vector<int64_t> cols;
    };
    // Each count is (n + 160 - 320 - 1) / 160 + 1 for the samples in that window, with C++
    // division truncating toward zero. 480000 gives 479839 / 160 = 2998, so 2999; two samples give
    // -159 / 160 = 0, so 1; one sample gives -160 / 160 = -1, so 0 frames and a refusal.
    const window_case cases[] = {
        {480000, true, {2999}},
        {496000, true, {2999, 99}},
        {2, true, {1}},
        {1, false, {}},
        // a last window of one sample holds no frame and is skipped
        {480001, true, {2999}},
        {480002, true, {2999, 1}},
    };
    for (const window_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 17u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_EQ(pre.process(x.data(), c.n, out, true), c.ok);
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(out.size(), c.cols.size());
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(out[i].n_len, c.cols[i]);
            EXPECT_EQ(out[i].n_mel, 8);
            EXPECT_EQ(out[i].data.size(), (size_t) (8 * c.cols[i]));
        }
    }
    // values: w/2 zeros in front, frames of 512 weighted over their first 320 samples
    const std::vector<float> x = audio_clip(4000, 18u);
    std::vector<mtmd_audio_mel> out;
    ASSERT_TRUE(run_both(pre, x, out));
    // 3839 / 160 = 23, so T is 24.
    const int64_t T = (4000 + 160 - 320 - 1) / 160 + 1;
    ASSERT_EQ(out[0].n_len, T);
    // The last frame starts at 23 * 160 = 3680 and reads 512 samples, so S ends at 4192. The lower
    // bound of 160 extra samples keeps room for the clip, which is copied in 160 places late.
    std::vector<float> S((size_t) (4000 + std::max<int64_t>((T - 1) * 160 + 512 - 4000, 160)), 0.0f);
    std::copy(x.begin(), x.end(), S.begin() + 160);
    std::vector<float> win = hann(320, true);
    // Zeros fill the window up to the 512 samples a frame spans, matching the `window_len` given
    // to the reference below.
    win.resize(512, 0.0f);
    // The reference borrows the preprocessor's own filter bank, so this comparison covers framing,
    // window, transform and logarithm, but not the filters themselves.
    const ref::result r = ref::compute(S, magnitude_log(hp, 0.001f, 512), win, pre.cache.filters.data);
    expect_close(out[0], r, T, 2e-3);
    // silence: ln 0.001 everywhere
    const std::vector<float> z(4000, 0.0f);
    ASSERT_TRUE(run_both(pre, z, out));
    for (const float v : out[0].data) {
        ASSERT_NEAR(v, std::log(0.001), 1e-5);
    }
}

TEST(AudioPreprocMagnitude, MimoAudioCentredFrames) {
    const mtmd_hparams hp = audio_hparams(16000, 400, 400, 160);
    mtmd_audio_preprocessor_mimo_audio pre(hp);
    init_audio_preproc(pre);
    struct frames_case {
        int64_t n;
        int64_t frames;
    };
    // One frame per hop plus one: 16000 / 160 + 1 = 101, 1000 / 160 + 1 = 7, and a single sample
    // still yields one frame.
    const frames_case cases[] = {{16000, 101}, {1000, 7}, {1, 1}};
    for (const frames_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 19u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_TRUE(run_both(pre, x, out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].n_len, c.frames);
        // The longest clip is checked for its frame count only; values are compared for the two
        // short ones.
        if (c.n > 1000) {
            continue;
        }
        // reflected by 200 without the edge sample, 0 where the clip ends
        std::vector<float> S((size_t) c.n + 400, 0.0f);
        for (int64_t i = 0; i < c.n; i++) {
            S[(size_t) (200 + i)] = x[(size_t) i];
        }
        // Mirrors around the end samples without repeating them: with n = 1000, S[199] takes x[1]
        // and S[1200] takes x[998]. The `j < c.n` bound stops the reads at the clip's ends, so for
        // n = 1 nothing is mirrored and the zeros stay.
        for (int64_t j = 1; j <= 200 && j < c.n; j++) {
            S[(size_t) (200 - j)] = x[(size_t) j];
            S[(size_t) (199 + c.n + j)] = x[(size_t) (c.n - 1 - j)];
        }
        const ref::result r = ref::compute(S, magnitude_log(hp, 1e-7f, 400), hann(400, true), pre.cache.filters.data);
        expect_close(out[0], r, c.frames, 2e-3);
    }
    std::vector<mtmd_audio_mel> out;
    // An empty clip must be refused.
    EXPECT_FALSE(pre.process(nullptr, 0, out, true));
}

TEST(AudioPreprocMagnitude, Qwen3ttsSpeakerPadding) {
    const mtmd_hparams hp = audio_hparams(24000, 1024, 1024, 256);
    mtmd_audio_preprocessor_qwen3tts_spk pre(hp);
    init_audio_preproc(pre);
    struct frames_case {
        int64_t n;
        bool ok;
        int64_t frames;
    };
    // p = 384: the clip must hold p + 1 samples
    const frames_case cases[] = {{24000, true, 93}, {384, false, 0}, {100, false, 0}, {385, true, 1}, {3000, true, 11}};
    // Accepted clips give (n + 768 - 1024) / 256 + 1 frames: 3000 gives 2744 / 256 = 10, so 11,
    // and 385 gives 129 / 256 = 0, so 1.
    for (const frames_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 20u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_EQ(run_both(pre, x, out), c.ok);
        if (!c.ok) {
            // A refused clip must leave no record behind.
            EXPECT_TRUE(out.empty());
            continue;
        }
        EXPECT_EQ(out[0].n_len, c.frames);
        if (c.n != 3000) {
            continue;
        }
        std::vector<float> S((size_t) c.n + 768, 0.0f);
        for (int64_t i = 0; i < c.n; i++) {
            S[(size_t) (384 + i)] = x[(size_t) i];
        }
        // Unlike the mimo_audio loop, this needs no bound on the clip length, because only n =
        // 3000 gets here. The furthest read on the left is x[384], which exists only from 385
        // samples on, the shortest accepted clip in the table.
        for (int64_t j = 1; j <= 384; j++) {
            S[(size_t) (384 - j)] = x[(size_t) j];
            S[(size_t) (383 + c.n + j)] = x[(size_t) (c.n - 1 - j)];
        }
        const ref::result r = ref::compute(S, magnitude_log(hp, 1e-5f, 1024), hann(1024, true), pre.cache.filters.data);
        expect_close(out[0], r, c.frames, 2e-3);
    }
}

// The same settings go in for each type, so the projector type alone has to decide the class and
// its markers.
TEST(AudioPreprocMagnitude, SelectionByProjectorType) {
    const mtmd_hparams hp = audio_hparams(16000, 512, 320, 160);
    struct select_case {
        int32_t type;
        const char * begin;
        const char * end;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        bool (*is)(mtmd_audio_preprocessor *);
    };
    const select_case cases[] = {
        {PROJECTOR_TYPE_GEMMA4A, "<|audio>", "<audio|>",
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_gemma4a *>(p) != nullptr; }},
        {PROJECTOR_TYPE_MIMO_AUDIO, "<|mimo_audio_start|>", "<|mimo_audio_end|>",
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_mimo_audio *>(p) != nullptr; }},
        {PROJECTOR_TYPE_QWEN3TTS_SPKENC, nullptr, nullptr,
         [](mtmd_audio_preprocessor * p) {
             return dynamic_cast<mtmd_audio_preprocessor_qwen3tts_spk *>(p) != nullptr;
         }},
    };
    // Turns an unset marker into readable text, since a std::string must not be built from a null
    // pointer. It also makes EXPECT_EQ compare contents rather than addresses.
    auto text = [](const char * s) { return s ? std::string(s) : std::string("(unset)"); };
    for (const select_case & c : cases) {
        SCOPED_TRACE(mtmd_projector_type_name(c.type));
        mtmd_audio_preproc_choice ch = mtmd_select_audio_preprocessor(c.type, hp);
        // Stops the test before a missing preprocessor reaches the class check.
        ASSERT_NE(ch.preproc, nullptr);
        EXPECT_TRUE(c.is(ch.preproc.get()));
        EXPECT_EQ(text(ch.begin_marker), text(c.begin));
        EXPECT_EQ(text(ch.end_marker), text(c.end));
    }
}

}   // namespace
