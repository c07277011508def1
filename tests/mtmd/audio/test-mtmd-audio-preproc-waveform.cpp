// The waveform preprocessors: padding to whole encoder steps, speaker references cut to their
// limit with a warning, framing into columns, and vibevoice_asr's level normalisation and chunks
// with left context, against plain double-precision models of each record.
#include "audio/mtmd-audio-preproc-select.h"
#include "audio/mtmd-audio-preproc-waveform.h"
#include "loader/mtmd-projector-types.h"

#include "audio-preproc-harness.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using tarn_test::audio_clip;

namespace {

// The warnings among the captured lines.
std::vector<std::string> warnings(const tarn_test::mtmd_log_lines & log) {
    std::vector<std::string> w;
    for (size_t i = 0; i < log.lines.size(); i++) {
        // The lines and levels of the log are parallel arrays, so one index serves both. Lines of
        // any other level are dropped, so further info or debug output does not upset the exact
        // counts the tests compare.
        if (log.levels[i] == NABLA_LOG_LEVEL_WARN) {
            w.push_back(log.lines[i]);
        }
    }
    return w;
}

// The record a plain waveform class must give: the first `used` samples, zeros up to len.
void expect_waveform(const mtmd_audio_mel & rec, const std::vector<float> & x, int64_t used, int64_t len) {
    // A failed ASSERT in this helper returns from the helper only, and the calling test goes on.
    // The size checks come first because the loop below indexes rec.data up to len.
    ASSERT_EQ(rec.n_mel, 1);
    ASSERT_EQ(rec.n_len, len);
    ASSERT_EQ(rec.data.size(), (size_t) len);
    EXPECT_EQ(rec.audio_n_ctx, 0);
    for (int64_t i = 0; i < len; i++) {
        // Exact equality, since these classes copy samples without scaling them. The condition
        // also keeps x from being read past its end where the record is padded beyond the clip.
        ASSERT_EQ(rec.data[(size_t) i], i < used ? x[(size_t) i] : 0.0f) << "sample " << i;
    }
}

// A recognisable one-sample record placed in the output list before a call. If it is still first
// afterwards, the class appends to the list; if it is gone, the class replaces the list.
mtmd_audio_mel marker_record() {
    mtmd_audio_mel m;
    m.n_len = 1;
    m.n_mel = 1;
    m.data = {7.0f};
    return m;
}

// One encoder step is the product of the patch sizes, here 2 * 5 * 8 * 8 * 4 = 2560 samples. A
// clip of 16000 samples is 6.25 steps, so it is padded to 7 steps, 17920 samples. A clip that
// already fills whole steps gets no extra one, an empty patch list means a step of one sample, and
// an empty clip still succeeds with one record of length 0.
TEST(AudioPreprocWaveform, MuseSparkAndSpeakerReferencesPadToEncoderSteps) {
    struct pad_case {
        std::vector<int32_t> patch;
        int32_t limit_s;   // 0: muse_spark_audio itself
        int64_t n;
        int64_t used;
        int64_t len;
        std::vector<std::string> warnings;
    };
    const pad_case cases[] = {
        {{2, 5, 8, 8, 4}, 0, 16000, 16000, 17920, {}},
        {{2, 5, 8, 8, 4}, 0, 2560, 2560, 2560, {}},
        {{2, 5, 8, 8, 4}, 0, 1, 1, 2560, {}},
        {{2, 5, 8, 8, 4}, 0, 0, 0, 0, {}},
        {{}, 0, 7, 7, 7, {}},
        {{2, 5, 8, 8, 4}, 30, 16000, 16000, 17920, {}},
        {{2, 5, 8, 8, 4}, 30, 480000, 480000, 481280, {}},
        // 45 s at 16 kHz: cut to 30 s = 480000 samples, then rounded up to 188 steps of 2560
        {{2, 5, 8, 8, 4},
         30,
         720000,
         480000,
         481280,
         {"process: speaker reference is 45.0 s, truncating to the first 30 s\n"}},
        {{2, 4, 8, 8, 2, 2}, 30, 0, 0, 0, {}},
    };
    for (const pad_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " limit " << c.limit_s);
        mtmd_hparams hp;
        hp.audio_sample_rate = 16000;
        hp.audio_patch_sizes = c.patch;
        mtmd_audio_preprocessor_muse_spark_audio muse(hp);
        mtmd_audio_preprocessor_spk_ref spk(hp, c.limit_s);
        // The cast makes the conditional a base-class lvalue, to which muse converts as well, so
        // pre refers to one of the two locals without a copy. With a limit of 0 the speaker object
        // is built but not used.
        mtmd_audio_preprocessor & pre = c.limit_s > 0 ? (mtmd_audio_preprocessor &) spk : muse;
        const std::vector<float> x = audio_clip(c.n, 40u);
        std::vector<mtmd_audio_mel> out = {marker_record()};
        // Declared after the preprocessors and just before the call, so the lines compared below
        // belong to process alone.
        tarn_test::mtmd_log_lines log;
        ASSERT_TRUE(pre.process(x.data(), c.n, out, false));
        const std::vector<std::string> lines = warnings(log);
        // The whole list is compared, so a case that expects no warning fails if one is logged. A
        // clip of exactly 30 s, 480000 samples, must stay silent.
        EXPECT_EQ(lines, c.warnings);
        // these classes start a fresh list
        ASSERT_EQ(out.size(), 1u);
        expect_waveform(out[0], x, c.used, c.len);
        // n_samples counts the real samples kept after truncation, not the padded length: 16000
        // for a record whose n_len is 17920.
        EXPECT_EQ(out[0].n_samples, c.used);
    }
}

// Unlike the classes above, this one appends to the list and refuses an empty clip. It also
// refuses a downsample factor of zero or less, which gives no usable frame size. Truncation to 30
// s comes before rounding, so 31 s of input ends at 720000 samples, exactly 375 frames of 1920,
// and needs no padding.
TEST(AudioPreprocWaveform, PocketttsRoundsToCodecFrames) {
    struct pocket_case {
        int32_t downsample;
        int64_t n;
        bool ok;
        int64_t used;
        int64_t len;
        size_t warnings;
    };
    const pocket_case cases[] = {
        {16, 24000, true, 24000, 24960, 0},   // 13 frames of 1920
        {16, 1920, true, 1920, 1920, 0},
        {16, 1, true, 1, 1920, 0},
        {16, 1080000, true, 720000, 720000, 1},   // 45 s cut to 30 s, already 375 frames
        {16, 744000, true, 720000, 720000, 1},    // 31 s: the speaker encoder never sees more than 30 s
        {16, 0, false, 0, 0, 0},
        {0, 24000, false, 0, 0, 0},
        {-4, 24000, false, 0, 0, 0},
    };
    for (const pocket_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " downsample " << c.downsample);
        mtmd_hparams hp;
        hp.audio_sample_rate = 24000;
        hp.mimi_downsample = c.downsample;
        mtmd_audio_preprocessor_pockettts pre(hp);
        const std::vector<float> x = audio_clip(c.n, 41u);
        std::vector<mtmd_audio_mel> out = {marker_record()};
        tarn_test::mtmd_log_lines log;
        ASSERT_EQ(pre.process(x.data(), c.n, out, false), c.ok);
        const std::vector<std::string> lines = warnings(log);
        ASSERT_EQ(lines.size(), c.warnings);
        if (c.warnings > 0) {
            // Only two cases warn, so the length is picked by n: 744000 / 24000 = 31.0 s and
            // 1080000 / 24000 = 45.0 s. The count asserted above makes lines[0] valid here.
            const std::string secs = c.n == 744000 ? "31.0" : "45.0";
            EXPECT_EQ(lines[0], "process: speaker reference is " + secs + " s, truncating to the first 30 s\n");
        }
        if (!c.ok) {
            // A refused clip leaves the caller's list as it was, with the marker alone in it.
            EXPECT_EQ(out.size(), 1u);
            continue;
        }
        // appended after what the list held
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].data, std::vector<float>{7.0f});
        expect_waveform(out[1], x, c.used, c.len);
    }
}

// The column count is n / width rounded up: 16001 samples at width 640 need a 26th column for one
// sample. An empty clip or a width below 1 is refused and adds no record.
TEST(AudioPreprocWaveform, Gemma4uaFramesConsecutiveSamples) {
    struct frame_case {
        int32_t width;
        int64_t n;
        bool ok;
        int64_t cols;
    };
    const frame_case cases[] = {
        {640, 16000, true, 25}, {640, 16001, true, 26}, {640, 1, true, 1},   {3, 10, true, 4},
        {640, 0, false, 0},     {0, 100, false, 0},     {-1, 100, false, 0},
    };
    for (const frame_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " width " << c.width);
        mtmd_hparams hp;
        hp.audio_sample_rate = 16000;
        hp.n_mel_bins = c.width;
        mtmd_audio_preprocessor_gemma4ua pre(hp);
        const std::vector<float> x = audio_clip(c.n, 42u);
        std::vector<mtmd_audio_mel> out;
        ASSERT_EQ(pre.process(x.data(), c.n, out, false), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        const mtmd_audio_mel & r = out[0];
        ASSERT_EQ(r.n_len, c.cols);
        ASSERT_EQ(r.n_mel, c.width);
        ASSERT_EQ(r.data.size(), (size_t) (c.width * c.cols));
        // row j of column i is sample width i + j, 0 past the clip's end
        for (int64_t i = 0; i < c.cols; i++) {
            for (int64_t j = 0; j < c.width; j++) {
                const int64_t s = c.width * i + j;
                // The data is stored row by row, so neighbouring samples of a frame lie cols
                // apart. With width 3 and 10 samples there are 4 columns; the last holds sample 9
                // at index 3 and zeros at indices 7 and 11.
                ASSERT_EQ(r.data[(size_t) (j * c.cols + i)], s < c.n ? x[(size_t) s] : 0.0f)
                    << "row " << j << " column " << i;
            }
        }
    }
}

// vibevoice_asr's gain from its definition, in double.
double vibevoice_gain(const std::vector<float> & x) {
    // The level is taken over the clip as given, so x must not be empty, or the mean would be 0 /
    // 0.
    double ss = 0.0;
    double peak = 0.0;
    for (const float v : x) {
        ss += (double) v * v;
        peak = std::max(peak, (double) std::fabs(v));
    }
    const double rms = std::sqrt(ss / (double) x.size());
    const double target = std::pow(10.0, -25.0 / 20.0);
    const double floor = std::pow(10.0, -50.0 / 20.0);
    // The target is -25 dBFS, about 0.0562. The floor of about 0.00316 stands in for the RMS of
    // very quiet clips, which bounds the gain near 17.8 instead of letting it grow without limit.
    double g = target / (std::max(rms, floor) + 1e-6);
    if (g * peak > 1.0) {
        // Dividing by slightly more than the scaled peak puts the new peak at p / (p + 1e-6),
        // where p is the old scaled peak, so it stays strictly below 1.
        g /= g * peak + 1e-6;
    }
    return g;
}

mtmd_hparams vibevoice_hparams() {
    mtmd_hparams hp;
    hp.audio_sample_rate = 24000;
    // At 24 kHz a chunk is 30 * 24000 = 720000 samples, or 225 steps of 3200, and the context of
    // 64000 samples is 20 steps. Both must stay multiples of the step for the remainder checks in
    // the chunk test to hold.
    hp.audio_chunk_len = 30;
    hp.audio_patch_sizes = {2, 2, 4, 5, 8, 5};   // 3200 samples per step
    hp.audio_receptive_field = 64000;
    return hp;
}

// Each chunk after the first starts 64000 samples early and reports that overlap in audio_n_ctx.
// For 720001 samples the clip is padded to 723200, so the second chunk runs from 656000 to 723200:
// 20 steps of context and one step of new audio.
TEST(AudioPreprocWaveform, VibevoiceChunksWithLeftContext) {
    const mtmd_hparams hp = vibevoice_hparams();
    mtmd_audio_preprocessor_vibevoice_asr pre(hp);
    struct chunk_case {
        int64_t n;
        float amp;   // the clip's scale: quiet, speech-like and loud enough to hit the peak limit
        std::vector<int64_t> starts;
        std::vector<int64_t> ends;
        std::vector<int32_t> ctx;
    };
    const chunk_case cases[] = {
        // 70 s: [0, 720000), [720000 - 64000, 1440000), [1440000 - 64000, 1680000)
        {1680000, 1.0f, {0, 656000, 1376000}, {720000, 1440000, 1680000}, {0, 64000, 64000}},
        {720000, 1.0f, {0}, {720000}, {0}},
        // one sample more: a second chunk of the padded tail
        {720001, 1.0f, {0, 656000}, {720000, 723200}, {0, 64000}},
        {1000, 1.0f, {0}, {3200}, {0}},
        {1000, 1e-4f, {0}, {3200}, {0}},
        {5000, 20.0f, {0}, {6400}, {0}},
    };
    for (const chunk_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " amp " << c.amp);
        std::vector<float> x = audio_clip(c.n, 43u);
        for (float & v : x) {
            v *= c.amp;
        }
        // One gain is worked out from the whole unpadded clip and used for every chunk, so a gain
        // computed per chunk or after zero padding would not match in general.
        const double g = vibevoice_gain(x);
        std::vector<mtmd_audio_mel> out = {marker_record()};
        ASSERT_TRUE(pre.process(x.data(), c.n, out, false));
        ASSERT_EQ(out.size(), c.starts.size());
        double peak = 0.0;
        for (size_t k = 0; k < out.size(); k++) {
            const mtmd_audio_mel & r = out[k];
            const int64_t len = c.ends[k] - c.starts[k];
            ASSERT_EQ(r.n_mel, 1);
            ASSERT_EQ(r.n_len, len);
            // Here n_samples includes the padding, unlike in the speaker reference records: a clip
            // of 1000 samples reports 3200.
            EXPECT_EQ(r.n_samples, len);
            ASSERT_EQ(r.data.size(), (size_t) len);
            EXPECT_EQ(r.audio_n_ctx, c.ctx[k]);
            // the encoder needs whole steps of context and of record
            EXPECT_EQ(r.n_len % 3200, 0);
            EXPECT_EQ(r.audio_n_ctx % 3200, 0);
            for (int64_t i = 0; i < len; i++) {
                // Maps a position in the chunk back to the clip. Samples in the overlap are thus
                // checked twice, once in each chunk, against the same value.
                const int64_t s = c.starts[k] + i;
                const double want = s < c.n ? (double) x[(size_t) s] * g : 0.0;
                ASSERT_NEAR(r.data[(size_t) i], want, 1e-6 * std::max(1.0, std::fabs(want))) << "sample " << s;
                peak = std::max(peak, (double) std::fabs(r.data[(size_t) i]));
            }
        }
        EXPECT_LT(peak, 1.0);
    }
    // silence: the gain of the -50 dBFS floor, and it stays silent
    EXPECT_NEAR(vibevoice_gain(std::vector<float>(10, 0.0f)), 17.78, 0.01);
    const std::vector<float> z(4000, 0.0f);
    std::vector<mtmd_audio_mel> out;
    ASSERT_TRUE(pre.process(z.data(), 4000, out, false));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].n_len, 6400);
    for (const float v : out[0].data) {
        ASSERT_EQ(v, 0.0f);
    }
    // a lone click: the -25 dBFS gain would overshoot full scale, so the peak is held just below it
    std::vector<float> click(3200, 0.0f);
    // The RMS is 0.5 / sqrt(3200), about 0.00884, which asks for a gain of about 6.36 and a peak
    // of about 3.18. The limit then lowers the gain to almost 2, leaving the click about 3e-7
    // short of 1.
    click[100] = 0.5f;
    const double g = vibevoice_gain(click);
    ASSERT_TRUE(pre.process(click.data(), 3200, out, false));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].data[100], 0.5 * g, 1e-7);
    EXPECT_LT(out[0].data[100], 1.0f);
    EXPECT_GT(out[0].data[100], 0.999f);
    EXPECT_FALSE(pre.process(nullptr, 0, out, false));
}

TEST(AudioPreprocWaveform, SelectionByProjectorType) {
    // One parameter set serves all the projector types below, so it adds the frame width and the
    // downsample factor to the vibevoice values.
    mtmd_hparams hp = vibevoice_hparams();
    hp.n_mel_bins = 640;
    hp.mimi_downsample = 16;
    struct select_case {
        int32_t type;
        const char * begin;
        const char * end;
        bool (*is)(mtmd_audio_preprocessor *);
    };
    const select_case cases[] = {
        {PROJECTOR_TYPE_GEMMA4UA, "<|audio>", "<audio|>",
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_gemma4ua *>(p) != nullptr; }},
        {PROJECTOR_TYPE_VIBEVOICE_ASR, "<|object_ref_start|>", "<|object_ref_end|>",
         [](mtmd_audio_preprocessor * p) {
             return dynamic_cast<mtmd_audio_preprocessor_vibevoice_asr *>(p) != nullptr;
         }},
        {PROJECTOR_TYPE_MUSE_SPARK_AUDIO, "<|soft_audio_start|>", "<|soft_audio_end|>",
         [](mtmd_audio_preprocessor * p) {
             // A dynamic_cast also succeeds for classes derived from its target, so the second
             // cast is needed to rule out the speaker reference class.
             return dynamic_cast<mtmd_audio_preprocessor_muse_spark_audio *>(p) != nullptr &&
                    dynamic_cast<mtmd_audio_preprocessor_spk_ref *>(p) == nullptr;
         }},
        {PROJECTOR_TYPE_POCKETTTS_SPKENC, nullptr, nullptr,
         [](mtmd_audio_preprocessor * p) { return dynamic_cast<mtmd_audio_preprocessor_pockettts *>(p) != nullptr; }},
        {PROJECTOR_TYPE_VOXCPM2_SPKENC, nullptr, nullptr,
         [](mtmd_audio_preprocessor * p) {
             const auto * s = dynamic_cast<mtmd_audio_preprocessor_spk_ref *>(p);
             return s != nullptr && s->limit_s == 30;
         }},
        {PROJECTOR_TYPE_FISH_S2_SPKENC, nullptr, nullptr,
         [](mtmd_audio_preprocessor * p) {
             const auto * s = dynamic_cast<mtmd_audio_preprocessor_spk_ref *>(p);
             return s != nullptr && s->limit_s == 30;
         }},
    };
    // Comparing const char pointers would compare addresses, and a std::string cannot be built
    // from null, so an absent marker is mapped to a fixed text first.
    auto text = [](const char * s) { return s ? std::string(s) : std::string("(unset)"); };
    for (const select_case & c : cases) {
        SCOPED_TRACE(mtmd_projector_type_name(c.type));
        mtmd_audio_preproc_choice ch = mtmd_select_audio_preprocessor(c.type, hp);
        ASSERT_NE(ch.preproc, nullptr);
        EXPECT_TRUE(c.is(ch.preproc.get()));
        EXPECT_EQ(text(ch.begin_marker), text(c.begin));
        EXPECT_EQ(text(ch.end_marker), text(c.end));
        // no tables: never asked for shapes only
        ch.preproc->initialize();
        EXPECT_EQ(ch.preproc->params.cache, nullptr);
    }
}

}   // namespace
