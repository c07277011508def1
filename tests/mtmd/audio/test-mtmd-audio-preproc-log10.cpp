// The base-10 log-mel preprocessors: their record tables (chunks, windows, tails, stacked pairs,
// padded lengths, quantised frames) and one clip per class against a double-precision model of the
// padding, spectrogram and normalisation each one applies.
#include "audio/mtmd-audio-preproc-log10.h"
#include "audio/mtmd-audio-preproc-select.h"
#include "loader/mtmd-projector-types.h"

#include "audio-preproc-harness.h"
#include "log-mel-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ref = tarn_test::log_mel_ref;
using tarn_test::audio_clip;
using tarn_test::hann;
using tarn_test::init_audio_preproc;
using tarn_test::run_both;

namespace {

// A transform as long as the window leaves 201 bins. The chunk length is in seconds, and the
// default of -1 means none is given, which dots3note refuses and the classes without windows are
// run with.
mtmd_hparams speech_hparams(int32_t n_mel, int32_t chunk_len = -1) {
    mtmd_hparams hp;
    hp.n_mel_bins = n_mel;
    hp.audio_sample_rate = 16000;
    hp.audio_n_fft = 400;
    hp.audio_window_len = 400;
    hp.audio_hop_len = 160;
    hp.audio_chunk_len = chunk_len;
    return hp;
}

// Padding and normalisation are switched off because each test builds the padded signal itself and
// applies its class's normalisation afterwards. The logarithm stays at the reference's default,
// unlike the conformer tests, which ask for the natural one.
ref::settings plain(const mtmd_hparams & hp, int64_t n_mel) {
    ref::settings s;
    s.n_fft_bins = hp.audio_n_fft / 2 + 1;
    s.n_mel = n_mel;
    s.hop = hp.audio_hop_len;
    s.window_len = hp.audio_window_len;
    s.sample_rate = hp.audio_sample_rate;
    s.pad = ref::padding::none;
    s.normalise = ref::norm::none;
    return s;
}

// x reflected by p on each side without repeating the edge; 0 outside the clip; right side only
// when right is set.
std::vector<float> reflect(const std::vector<float> & x, int64_t p, bool right = true) {
    const int64_t n = (int64_t) x.size();
    std::vector<float> S((size_t) (n + 2 * p), 0.0f);
    for (int64_t i = 0; i < n; i++) {
        S[(size_t) (p + i)] = x[(size_t) i];
    }
    // Index 0 of the clip sits at S[p] and is not repeated: for a clip a b c and p = 2 the result
    // is c b a b c b a. When p reaches past a short clip, the bounds tests leave those places at 0
    // instead of reading outside x.
    for (int64_t j = 1; j <= p; j++) {
        if (j < n) {
            S[(size_t) (p - j)] = x[(size_t) j];
        }
        if (right && n - 1 - j >= 0) {
            S[(size_t) (p + n - 1 + j)] = x[(size_t) (n - 1 - j)];
        }
    }
    return S;
}

// The clamp normalisation over the first n_cols columns of an n_mel × n_len double matrix.
void clamp(std::vector<double> & d, int64_t n_mel, int64_t n_len, int64_t n_cols) {
    // The start value lies below any logarithm met here, so the first column always replaces it.
    // The maximum has to be complete before the second pass, which overwrites the values it was
    // taken from.
    double top = -1e20;
    for (int64_t m = 0; m < n_mel; m++) {
        for (int64_t t = 0; t < n_cols; t++) {
            top = std::max(top, d[(size_t) (m * n_len + t)]);
        }
    }
    for (int64_t m = 0; m < n_mel; m++) {
        for (int64_t t = 0; t < n_cols; t++) {
            double & v = d[(size_t) (m * n_len + t)];
            // Values more than 8 decades under the maximum are raised to that limit. With top = 1
            // the limit is -7, so the output runs from -0.75 to 1.25; its span is at most 2.
            // Columns from n_cols on neither count towards the maximum nor change.
            v = (std::max(v, top - 8.0) + 4.0) * 0.25;
        }
    }
}

// Record columns [0, cols) of every row against reference columns [off, off + cols).
void expect_columns(const mtmd_audio_mel & rec, const ref::result & r, int64_t off, int64_t cols, double tol) {
    // This guards the reference's rows, since a column past n_len would silently read the next
    // band. A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_LE(off + cols, r.n_len);
    for (int64_t m = 0; m < rec.n_mel; m++) {
        for (int64_t t = 0; t < cols; t++) {
            ASSERT_NEAR(rec.data[(size_t) (m * rec.n_len + t)], r.data[(size_t) (m * r.n_len + off + t)], tol)
                << "band " << m << " column " << t;
        }
    }
}

TEST(AudioPreprocLog10, Qwen3aChunksOf800PaddedTo100) {
    const mtmd_hparams hp = speech_hparams(8);
    mtmd_audio_preprocessor_qwen3a pre(hp);
    init_audio_preproc(pre);
    struct rec_case {
        int64_t n;
        std::vector<int64_t> cols;
        std::vector<int64_t> valid;
    };
    // A clip gives n / 160 + 1 frames, split every 800, and a shorter last record is widened to a
    // multiple of 100. 160000 samples make 1001 frames: 800, then 201 widened to 300. 127840 make
    // exactly 800, while 128000 make 801 and so need a second record for one frame.
    const rec_case cases[] = {
        {160000, {800, 300}, {800, 201}},
        {1000, {100}, {7}},
        {127840, {800}, {800}},
        {128000, {800, 100}, {800, 1}},
    };
    for (const rec_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 2u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_TRUE(pre.process(x.data(), c.n, out, true));
        ASSERT_EQ(out.size(), c.cols.size());
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(out[i].n_len, c.cols[i]);
            // For this class n_samples is the number of valid columns before widening, which is
            // how a reader can tell frames from padding.
            EXPECT_EQ(out[i].n_samples, c.valid[i]);
            EXPECT_EQ(out[i].n_mel, 8);
            EXPECT_EQ(out[i].data.size(), (size_t) (8 * c.cols[i]));
        }
    }
    std::vector<mtmd_audio_mel> out;
    EXPECT_FALSE(pre.process(nullptr, 0, out, false));

    // values: 1000 samples reflected by 200, log10 power, clamped over everything, 7 of 100 columns
    const std::vector<float> x = audio_clip(1000, 4u);
    ASSERT_TRUE(run_both(pre, x, out));
    ASSERT_EQ(out.size(), 1u);
    ref::result r = ref::compute(reflect(x, 200), plain(hp, 8), hann(400, true), pre.cache.filters.data);
    // The maximum is taken over all 7 columns that 1000 samples give; the padding columns do not
    // exist yet at this point.
    clamp(r.data, 8, r.n_len, r.n_len);
    expect_columns(out[0], r, 0, 7, 2e-4);
    for (int64_t m = 0; m < 8; m++) {
        for (int64_t t = 7; t < 100; t++) {
            // Padding is exactly 0 after normalisation. It is not the clamp's lower limit, so it
            // must be added after the clamp.
            ASSERT_EQ(out[0].data[(size_t) (m * 100 + t)], 0.0f);
        }
    }
    // a record boundary: the second record starts at frame 800 of the whole clip's spectrogram
    const std::vector<float> y = audio_clip(130000, 5u);
    ASSERT_TRUE(run_both(pre, y, out));
    ASSERT_EQ(out.size(), 2u);
    ref::result ry = ref::compute(reflect(y, 200), plain(hp, 8), hann(400, true), pre.cache.filters.data);
    // 130000 samples give 813 frames, and the clamp uses the maximum of them all before the split.
    // Normalising each record by its own maximum would give the 13 frames of the second one other
    // values whenever the loudest frame lies in the first.
    clamp(ry.data, 8, ry.n_len, ry.n_len);
    expect_columns(out[1], ry, 800, 13, 2e-4);
}

TEST(AudioPreprocLog10, Dots3noteWindowsAndHiggsTail) {
    struct window_case {
        bool higgs;
        int32_t chunk_len;
        int64_t n;
        bool ok;
        std::vector<int64_t> cols;
    };
    // Windows hold chunk_len * 16000 samples and yield one column per whole hop, without the extra
    // frame that qwen3a keeps. 2400000 samples at 60 s are two windows of 960000 and one of
    // 480000. Higgs also drops a window of fewer than 3 columns, so a tail of 320 samples goes and
    // one of 480 stays.
    const window_case cases[] = {
        {false, 60, 2400000, true, {6000, 6000, 3000}},
        {false, 60, 159, false, {}},
        {false, 1, 16100, true, {100}},   // the 100-sample tail holds no hop
        {false, 1, 16160, true, {100, 1}},
        {true, 4, 64320, true, {400}},   // 4.02 s: the 2-column tail is dropped
        {true, 4, 64480, true, {400, 3}},
        {true, 4, 320, false, {}},   // its only window is too short
        {true, 4, 480, true, {3}},
    };
    for (const window_case & c : cases) {
        SCOPED_TRACE(c.n);
        const mtmd_hparams hp = speech_hparams(8, c.chunk_len);
        // Higgs derives from dots3note, so one base pointer lets the same loop drive both classes.
        std::unique_ptr<mtmd_audio_preprocessor_dots3note> pre =
            c.higgs ? std::make_unique<mtmd_audio_preprocessor_higgs_audio>(hp)
                    : std::make_unique<mtmd_audio_preprocessor_dots3note>(hp);
        init_audio_preproc(*pre);
        const std::vector<float> x = audio_clip(c.n, 6u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_EQ(pre->process(x.data(), c.n, out, true), c.ok);
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(out.size(), c.cols.size());
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(out[i].n_len, c.cols[i]);
            EXPECT_EQ(out[i].n_samples, c.cols[i]);
            EXPECT_EQ(out[i].n_mel, 8);
        }
    }
    // values: windows of one second; full windows reflect on both sides, the short last one has
    // zeros on its right; each is clamped over its own valid frames
    const mtmd_hparams hp = speech_hparams(8, 1);
    mtmd_audio_preprocessor_dots3note pre(hp);
    init_audio_preproc(pre);
    const std::vector<float> x = audio_clip(40000, 7u);
    std::vector<mtmd_audio_mel> out;
    ASSERT_TRUE(run_both(pre, x, out));
    ASSERT_EQ(out.size(), 3u);
    for (int w = 0; w < 3; w++) {
        SCOPED_TRACE(w);
        // Windows 0 and 1 take 16000 samples, and window 2 takes the remaining 8000, which give 50
        // columns.
        const int64_t c = std::min<int64_t>(16000, 40000 - 16000 * w);
        const std::vector<float> win(x.begin() + 16000 * w, x.begin() + 16000 * w + c);
        ref::result r =
            ref::compute(reflect(win, 200, c == 16000), plain(hp, 8), hann(400, true), pre.cache.filters.data);
        const int64_t n_valid = c / 160;
        ASSERT_EQ(out[(size_t) w].n_len, n_valid);
        // The reference has one column more than the record, 101 against 100 for a full window. It
        // is left out of the maximum too, so a loud extra column cannot raise the limit for the
        // others.
        clamp(r.data, 8, r.n_len, n_valid);
        expect_columns(out[(size_t) w], r, 0, n_valid, 2e-4);
    }
    // no window length: refused, not an endless loop
    const mtmd_hparams bad = speech_hparams(8, -1);
    mtmd_audio_preprocessor_dots3note none(bad);
    init_audio_preproc(none);
    EXPECT_FALSE(none.process(x.data(), 1000, out, true));
}

TEST(AudioPreprocLog10, GraniteStacksFramePairs) {
    // The 16 here counts stacked rows: two consecutive frames of 8 bands each. The reference below
    // is therefore computed with 8 bands.
    const mtmd_hparams hp = speech_hparams(16);
    mtmd_audio_preprocessor_granite_speech pre(hp);
    init_audio_preproc(pre);
    struct pair_case {
        int64_t n;
        int64_t cols;
    };
    // 16000 samples: 101 frames, the last dropped
    // a clip of one frame makes no pair and is refused
    const pair_case cases[] = {{16000, 50}, {16160, 51}, {1, 0}, {159, 0}, {160, 1}, {320, 1}};
    // Frames number n / 160 + 1 and are paired from the start. 159 samples give one frame and no
    // pair, 160 give two frames and one pair, and 320 give three frames, the third of which is
    // dropped.
    for (const pair_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 8u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_EQ(pre.process(x.data(), c.n, out, true), c.cols > 0);
        if (c.cols == 0) {
            // A refusal must leave no half-built record behind.
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].n_len, c.cols);
        EXPECT_EQ(out[0].n_mel, 16);
        EXPECT_EQ(out[0].n_samples, c.n);
    }
    const std::vector<float> x = audio_clip(3000, 9u);
    std::vector<mtmd_audio_mel> out;
    ASSERT_TRUE(run_both(pre, x, out));
    // clamped reflection: left takes x[min(k + 1, n - 1)], right x[max(n - 2 - k, 0)]
    std::vector<float> S(3000 + 400);
    for (int64_t i = 0; i < 3000; i++) {
        S[(size_t) (200 + i)] = x[(size_t) i];
    }
    // At 3000 samples the clamped indices never reach their limits: the left side reads x[1] to
    // x[200] and the right side x[2998] down to x[2799]. The result is then the same as plain
    // reflection by 200.
    for (int64_t k = 0; k < 200; k++) {
        S[(size_t) (199 - k)] = x[(size_t) (k + 1)];
        S[(size_t) (3200 + k)] = x[(size_t) (2998 - k)];
    }
    ref::settings s = plain(hp, 8);
    s.log_floor = 1e-10f;
    ref::result r = ref::compute(S, s, hann(400, true), pre.cache.filters.data);
    // The clip has 19 frames, and the clamp sees all of them, including the odd last one that
    // forms no pair. Pairing comes after normalisation.
    clamp(r.data, 8, r.n_len, r.n_len);
    const int64_t T = r.n_len / 2;
    ASSERT_EQ(out[0].n_len, T);
    for (int64_t m = 0; m < 8; m++) {
        for (int64_t t = 0; t < T; t++) {
            // Even frames fill rows 0 to 7 and odd frames rows 8 to 15, so output column t holds
            // frames 2t and 2t + 1.
            ASSERT_NEAR(out[0].data[(size_t) (m * T + t)], r.data[(size_t) (m * r.n_len + 2 * t)], 2e-4);
            ASSERT_NEAR(out[0].data[(size_t) ((8 + m) * T + t)], r.data[(size_t) (m * r.n_len + 2 * t + 1)], 2e-4);
        }
    }
}

TEST(AudioPreprocLog10, Lfm3aPadsToTheWindowAndHopGrid) {
    const mtmd_hparams hp = speech_hparams(8);
    mtmd_audio_preprocessor_lfm3a pre(hp);
    init_audio_preproc(pre);
    struct pad_case {
        int64_t n;
        int64_t L;
    };
    // L is the shortest length of at least n that equals 400 plus a whole number of hops. 401
    // samples need one hop and become 560, and 1000 become 400 + 4 * 160 = 1040, which makes 5
    // frames.
    const pad_case cases[] = {{300, 400}, {400, 400}, {401, 560}, {1000, 1040}, {1040, 1040}};
    for (const pad_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 10u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_TRUE(run_both(pre, x, out));
        ASSERT_EQ(out.size(), 1u);
        // n_samples reports the padded length, so a clip of 300 samples is recorded as 400.
        EXPECT_EQ(out[0].n_samples, c.L);
        EXPECT_EQ(out[0].n_len, (c.L - 400) / 160 + 1);
        std::vector<float> S = x;
        S.resize((size_t) c.L, 0.0f);
        ref::settings s = plain(hp, 8);
        s.log_floor = 1e-12f;
        ref::result r = ref::compute(S, s, hann(400, true), pre.cache.filters.data);
        for (double & v : r.data) {
            // Only the shift and scale are applied here, with no limit taken from the loudest
            // value, so a frame's result does not depend on the rest of the clip.
            v = (v + 4.0) * 0.25;
        }
        expect_columns(out[0], r, 0, r.n_len, 2e-4);
    }
}

TEST(AudioPreprocLog10, InklingQuantisesToSixteenLevels) {
    mtmd_hparams hp = speech_hparams(80);
    hp.audio_n_fft = 1600;
    hp.audio_window_len = 1600;
    hp.audio_hop_len = 800;
    mtmd_audio_preprocessor_inkling pre(hp);
    init_audio_preproc(pre);
    struct frames_case {
        int64_t n;
        int64_t frames;
    };
    // The frame count is n / 800 rounded up, so 801 samples already need a second frame.
    const frames_case cases[] = {{1, 1}, {800, 1}, {801, 2}, {1601, 3}};
    for (const frames_case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = audio_clip(c.n, 11u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_TRUE(run_both(pre, x, out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].n_len, c.frames);
        EXPECT_EQ(out[0].n_mel, 80);
        EXPECT_EQ(out[0].n_samples, c.n);
        // frames start 800 samples before the clip
        const int64_t R = (c.n + 799) / 800 * 800;
        std::vector<float> S((size_t) (R + 800), 0.0f);
        std::copy(x.begin(), x.end(), S.begin() + 800);
        ref::settings s = plain(hp, 80);
        s.magnitude = true;
        s.spec_floor = 1e-10f;
        s.log_floor = 1e-10f;
        const ref::result r = ref::compute(S, s, hann(1600, true), pre.cache.filters.data);
        ASSERT_EQ(r.n_len, c.frames);
        int64_t exact = 0;
        for (size_t i = 0; i < r.data.size(); i++) {
            const double d = std::max(std::min(r.data[i], 2.0), -7.0);
            // The range from -7 to 2 spans 9 and is divided into 15 steps of 0.6. A value of -7
            // gives level 0, 2 gives 15, and 0 gives 11.67, which rounds to 12.
            const double k = std::round((d + 7.0) * 15.0 / 9.0);
            const float v = out[0].data[i];
            // Levels are stored as floats, so being whole has to be checked separately from being
            // in range.
            ASSERT_EQ(v, std::floor(v));
            ASSERT_GE(v, 0.0f);
            ASSERT_LE(v, 15.0f);
            // a value within rounding of a midpoint may take either neighbour
            ASSERT_LE(std::fabs(v - k), 1.0) << i;
            exact += v == (float) k;
        }
        // At 80 values a frame, one frame must match completely, since 79 of 80 is under 99
        // percent. Two frames allow one neighbouring level among 160, and three allow two among
        // 240.
        EXPECT_GE(exact * 100, (int64_t) r.data.size() * 99);
    }
}

TEST(AudioPreprocLog10Death, InklingRequiresItsGeometry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mtmd_hparams hp = speech_hparams(64);
    // The transform size is made right first, so that it cannot be what stops the 64-band case.
    // The next case reverses this, with 80 bands and a size of 400.
    hp.audio_n_fft = 1600;
    mtmd_audio_preprocessor_inkling bad_mel(hp);
    EXPECT_DEATH(bad_mel.initialize(), "hparams->n_mel_bins == 80");
    hp.n_mel_bins = 80;
    hp.audio_n_fft = 400;
    mtmd_audio_preprocessor_inkling bad_fft(hp);
    EXPECT_DEATH(bad_fft.initialize(), "hparams->audio_n_fft == 1600");
    // This one is deliberately never initialised: process relies on tables that initialize fills,
    // and it aborts on an empty sine table rather than returning false.
    mtmd_audio_preprocessor_qwen3a unready(hp);
    std::vector<mtmd_audio_mel> out;
    const std::vector<float> x(1000, 0.1f);
    EXPECT_DEATH(unready.process(x.data(), 1000, out, true), "!cache.sin_vals.empty\\(\\)");
}

TEST(AudioPreprocLog10, SelectionByProjectorType) {
    const mtmd_hparams hp = speech_hparams(8, 4);
    struct select_case {
        int32_t type;
        const char * begin;
        const char * end;
        bool (*is)(mtmd_audio_preprocessor *);
    };
    const select_case cases[] = {
        {PROJECTOR_TYPE_QWEN3A, "<|audio_start|>", "<|audio_end|>",
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_qwen3a *>(p) != nullptr; }},
        {PROJECTOR_TYPE_DOTS3NOTE_A, "<|audio_comp_start|>", "<|audio_comp_end|>",
         [](mtmd_audio_preprocessor * p) {
             // Since higgs is a dots3note, the first cast alone would also accept it, and a
             // selection that mixed up the two types would pass unnoticed.
             return dynamic_cast<mtmd_audio_preprocessor_dots3note *>(p) != nullptr &&
                    dynamic_cast<mtmd_audio_preprocessor_higgs_audio *>(p) == nullptr;
         }},
        {PROJECTOR_TYPE_HIGGS_AUDIO, "<|audio_bos|>", "<|audio_eos|>",
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_higgs_audio *>(p) != nullptr; }},
        {PROJECTOR_TYPE_GRANITE_SPEECH, nullptr, nullptr,
         [](mtmd_audio_preprocessor * p) {
             return dynamic_cast<mtmd_audio_preprocessor_granite_speech *>(p) != nullptr;
         }},
        {PROJECTOR_TYPE_LFM3A, nullptr, nullptr,
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_lfm3a *>(p) != nullptr; }},
        {PROJECTOR_TYPE_INKLING, "<|content_audio_input|>", "<|audio_end|>",
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_inkling *>(p) != nullptr; }},
    };
    // Comparing the raw pointers would compare addresses, and building a string from null is
    // undefined. Mapping null to a text of its own compares contents and keeps an unset marker
    // distinct from an empty one.
    auto text = [](const char * s) { return s ? std::string(s) : std::string("(unset)"); };
    for (const select_case & c : cases) {
        SCOPED_TRACE(mtmd_projector_type_name(c.type));
        mtmd_audio_preproc_choice ch = mtmd_select_audio_preprocessor(c.type, hp);
        ASSERT_NE(ch.preproc, nullptr);
        EXPECT_TRUE(c.is(ch.preproc.get()));
        EXPECT_EQ(text(ch.begin_marker), text(c.begin));
        EXPECT_EQ(text(ch.end_marker), text(c.end));
    }
}

}   // namespace
