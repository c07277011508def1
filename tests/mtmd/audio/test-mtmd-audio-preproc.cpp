// Audio preprocessors: the whisper path's 30-second records against a double-precision log-mel
// model, the split into shapes at tokenization and values just before encoding, and the choice of
// preprocessor and markers per projector type.
#include "audio/mtmd-audio-preproc-select.h"
#include "audio/mtmd-audio-preproc.h"
#include "base/mtmd-backends.h"
#include "loader/mtmd-projector-types.h"

#include "audio-preproc-harness.h"
#include "log-mel-reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ref = tarn_test::log_mel_ref;

using tarn_test::audio_clip;
using tarn_test::init_audio_preproc;

namespace {

// With a hop of 160 samples at 16 kHz, a 30-second record of 480000 samples has 3000 frames. The
// tests vary only the number of mel bands.
mtmd_hparams whisper_hparams(int32_t n_mel) {
    mtmd_hparams hp;
    hp.n_mel_bins = n_mel;
    hp.audio_sample_rate = 16000;
    hp.audio_n_fft = 400;
    hp.audio_window_len = 400;
    hp.audio_hop_len = 160;
    return hp;
}

TEST(AudioPreproc, WhisperRecordsPerClipLength) {
    const mtmd_hparams hp = whisper_hparams(8);
    mtmd_audio_preprocessor_whisper pre(hp);
    init_audio_preproc(pre);
    struct length_case {
        int64_t n_samples;
        size_t n_records;
    };
    // The record count is the clip length divided by 480000, rounded up: one sample past 30 s
    // opens a second full record, and a single sample still fills a whole one.
    const length_case cases[] = {{1, 1}, {16000, 1}, {480000, 1}, {480001, 2}, {960000, 2}, {960001, 3}};
    for (const length_case & c : cases) {
        SCOPED_TRACE(c.n_samples);
        const std::vector<float> x = audio_clip(c.n_samples, 1u);
        // Both modes must agree on the shapes, because the layout is fixed from the first pass and
        // the values come from a later one.
        for (const bool dims_only : {true, false}) {
            std::vector<mtmd_audio_mel> out;
            ASSERT_TRUE(pre.process(x.data(), c.n_samples, out, dims_only));
            ASSERT_EQ(out.size(), c.n_records) << "dims_only " << dims_only;
            for (const mtmd_audio_mel & rec : out) {
                EXPECT_EQ(rec.n_len, 3000);
                EXPECT_EQ(rec.n_mel, 8);
                EXPECT_EQ(rec.audio_n_ctx, 0);
                // process gives data its full size even when only shapes are asked for, so the
                // size of data does not tell whether the values were computed.
                EXPECT_EQ(rec.data.size(), (size_t) 3000 * 8);
            }
        }
    }
    std::vector<mtmd_audio_mel> out;
    // Zero samples are refused without reading the null pointer, and the list stays empty.
    EXPECT_FALSE(pre.process(nullptr, 0, out, false));
    EXPECT_TRUE(out.empty());
}

TEST(AudioPreproc, WhisperValuesMatchDoubleReference) {
    const mtmd_hparams hp = whisper_hparams(16);
    mtmd_audio_preprocessor_whisper pre(hp);
    init_audio_preproc(pre);
    const std::vector<float> x = audio_clip(16000, 4u);
    std::vector<mtmd_audio_mel> out;
    ASSERT_TRUE(pre.process(x.data(), (int64_t) x.size(), out, false));
    ASSERT_EQ(out.size(), 1u);
    ref::settings s;
    // A real transform of 400 points has 400 / 2 + 1 = 201 distinct bins.
    s.n_fft_bins = 201;
    s.n_mel = 16;
    s.hop = 160;
    s.window_len = 400;
    s.sample_rate = 16000;
    // The model borrows the window and the filter bank from the preprocessor's own cache, so
    // init_audio_preproc must have run. The comparison therefore covers the transform, logarithm
    // and normalisation, not the tables.
    const ref::result r = ref::compute(x, s, pre.cache.hann_window, pre.cache.filters.data);
    ASSERT_EQ(r.n_len, 3101);
    double worst = 0.0;
    for (int64_t m = 0; m < 16; m++) {
        for (int64_t t = 0; t < 3000; t++) {
            // The two arrays have different strides: rows are 3000 long in the record and r.n_len
            // = 3101 in the model, whose last 101 frames are not compared.
            worst = std::max(
                worst, std::fabs((double) out[0].data[(size_t) (m * 3000 + t)] - r.data[(size_t) (m * r.n_len + t)]));
        }
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(AudioPreproc, DeferredValuesAreComputedOnce) {
    const mtmd_hparams hp = whisper_hparams(8);
    mtmd_audio_preprocessor_whisper pre(hp);
    init_audio_preproc(pre);
    // 16000 samples give one record and 480001 give two, so materialising is checked for several
    // entries as well.
    for (const int64_t n : {int64_t(16000), int64_t(480001)}) {
        SCOPED_TRACE(n);
        const std::vector<float> x = audio_clip(n, 6u);
        mtmd_audio_preproc_out out;
        mtmd_audio_preprocess(pre, out, x.data(), n);
        ASSERT_FALSE(out.entries.empty());
        // The samples are kept with the shapes because the values are computed from them later,
        // when the caller's buffer is no longer consulted.
        EXPECT_EQ(out.samples, x);
        for (const mtmd_image_f32 & e : out.entries) {
            EXPECT_EQ(e.nx(), 3000);
            EXPECT_EQ(e.ny(), 8);
            EXPECT_TRUE(e.buf.empty());
        }
        // A copy taken before materialising fills the entries in place, so the shapes before and
        // after can be compared.
        const std::vector<mtmd_image_f32> shapes = out.entries;

        ASSERT_TRUE(mtmd_audio_materialize(pre, out));
        // The samples are released once the values exist. Their absence marks the output as
        // complete, which is why the second call further down has nothing to do.
        EXPECT_TRUE(out.samples.empty());
        std::vector<mtmd_audio_mel> direct;
        ASSERT_TRUE(pre.process(x.data(), n, direct, false));
        ASSERT_EQ(out.entries.size(), shapes.size());
        ASSERT_EQ(direct.size(), shapes.size());
        for (size_t i = 0; i < shapes.size(); i++) {
            EXPECT_EQ(out.entries[i].nx(), shapes[i].nx());
            EXPECT_EQ(out.entries[i].ny(), shapes[i].ny());
            EXPECT_EQ(out.entries[i].nx(), direct[i].n_len);
            // Exact equality: the deferred route must give the same floats as a direct call of
            // process, not merely close ones.
            EXPECT_EQ(out.entries[i].buf, direct[i].data);
        }
        // nothing pending any more
        const std::vector<float> first = out.entries[0].buf;
        ASSERT_TRUE(mtmd_audio_materialize(pre, out));
        EXPECT_EQ(out.entries[0].buf, first);
    }
}

// A preprocessor without tables (its features are computed at once) that counts its calls and can
// be told to fail.
class counting_preprocessor : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override {
        // Counted before the failure check, so refused calls count too. dims_only is recorded but
        // otherwise ignored: the values are filled in either way.
        calls++;
        dims_only_seen = dims_only;
        if (fail || n_samples == 0) {
            return false;
        }
        mtmd_audio_mel m;
        m.n_len = n_samples;
        // With one mel band and one frame per sample, the resulting entry's buffer can be compared
        // directly with the input samples.
        m.n_mel = 1;
        m.data.assign(samples, samples + n_samples);
        out.push_back(m);
        return true;
    }
    int calls = 0;
    // Starts as true so that a later false proves process really was called with values requested.
    bool dims_only_seen = true;
    bool fail = false;
};

TEST(AudioPreproc, WithoutTablesEntriesAreCompleteAtOnce) {
    mtmd_hparams hp;
    counting_preprocessor pre(hp);
    const std::vector<float> x = {0.5f, -0.25f, 0.125f};
    mtmd_audio_preproc_out out;
    mtmd_audio_preprocess(pre, out, x.data(), 3);
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_FALSE(pre.dims_only_seen);
    EXPECT_EQ(out.entries[0].buf, x);
    EXPECT_TRUE(out.samples.empty());
    EXPECT_TRUE(mtmd_audio_materialize(pre, out));
    // Materialising a complete output succeeds without calling process again, so the count stays
    // at the single call made by mtmd_audio_preprocess.
    EXPECT_EQ(pre.calls, 1);

    // process refuses the empty clip, and the entry left from the call before must be cleared
    // rather than kept.
    mtmd_audio_preprocess(pre, out, x.data(), 0);
    EXPECT_TRUE(out.entries.empty());
    EXPECT_TRUE(out.samples.empty());
}

TEST(AudioPreproc, FailedMaterialisationLeavesOutput) {
    mtmd_hparams hp;
    counting_preprocessor pre(hp);
    mtmd_audio_cache cache;
    // A non-null cache pointer is what selects the deferred route. The cache can stay empty
    // because the counting class does not read it.
    pre.params.cache = &cache;   // deferred
    const std::vector<float> x = {1.0f, 2.0f};
    mtmd_audio_preproc_out out;
    mtmd_audio_preprocess(pre, out, x.data(), 2);
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_TRUE(pre.dims_only_seen);
    // The class did fill in values during the shape pass; mtmd_audio_preprocess drops them and
    // keeps only the size.
    EXPECT_TRUE(out.entries[0].buf.empty());
    pre.fail = true;
    EXPECT_FALSE(mtmd_audio_materialize(pre, out));
    // After a failure the samples and the empty entries must survive unchanged, since the retry
    // below computes the values from them.
    EXPECT_EQ(out.samples, x);
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_TRUE(out.entries[0].buf.empty());
    pre.fail = false;
    EXPECT_TRUE(mtmd_audio_materialize(pre, out));
    EXPECT_EQ(out.entries[0].buf, x);
    EXPECT_TRUE(out.samples.empty());
}

TEST(AudioPreproc, SelectionByProjectorType) {
    const mtmd_hparams hp = whisper_hparams(8);
    struct select_case {
        int32_t type;
        const char * begin;
        const char * end;
    };
    const select_case whisper_cases[] = {
        {PROJECTOR_TYPE_ULTRAVOX, nullptr, nullptr},
        {PROJECTOR_TYPE_GLMA, nullptr, nullptr},
        {PROJECTOR_TYPE_MERALION, nullptr, nullptr},
        {PROJECTOR_TYPE_QWEN2A, "<|audio_bos|>", "<|audio_eos|>"},
        {PROJECTOR_TYPE_QWEN25O, "<|audio_bos|>", "<|audio_eos|>"},
        {PROJECTOR_TYPE_VOXTRAL, "[BEGIN_AUDIO]", nullptr},
        {PROJECTOR_TYPE_MUSICFLAMINGO, "<sound>", nullptr},
    };
    auto text = [](const char * s) { return s ? std::string(s) : std::string("(unset)"); };
    for (const select_case & c : whisper_cases) {
        SCOPED_TRACE(mtmd_projector_type_name(c.type));
        mtmd_audio_preproc_choice ch = mtmd_select_audio_preprocessor(c.type, hp);
        ASSERT_NE(ch.preproc, nullptr);
        EXPECT_NE(dynamic_cast<mtmd_audio_preprocessor_whisper *>(ch.preproc.get()), nullptr);
        EXPECT_EQ(text(ch.begin_marker), text(c.begin));
        EXPECT_EQ(text(ch.end_marker), text(c.end));
    }
    // These types are known but get no preprocessor: the choice comes back empty and nothing is
    // thrown, unlike the refused types below.
    for (const int32_t t : {(int32_t) PROJECTOR_TYPE_VOXTRAL_RT, (int32_t) PROJECTOR_TYPE_MOSHI}) {
        mtmd_audio_preproc_choice ch = mtmd_select_audio_preprocessor(t, hp);
        EXPECT_EQ(ch.preproc, nullptr) << mtmd_projector_type_name(t);
        EXPECT_EQ(ch.begin_marker, nullptr);
    }
    struct refused_case {
        int32_t type;
        std::string message;
    };
    // The numbers in the messages are the enum values of the projector types, so renumbering the
    // enum means updating these strings. The trailing newline is part of the text compared.
    const refused_case refused[] = {
        {PROJECTOR_TYPE_MLP, "init_audio: unexpected audio projector type 1\n"},
        {PROJECTOR_TYPE_CHATTERBOX, "init_audio: unexpected audio projector type 99\n"},
    };
    for (const refused_case & c : refused) {
        try {
            (void) mtmd_select_audio_preprocessor(c.type, hp);
            // ADD_FAILURE does not leave the test, so the remaining types are still tried.
            ADD_FAILURE() << "no exception for " << c.type;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(AudioPreprocDeath, UseBeforeInitialiseIsFatal) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking,
    // which avoids trouble when other threads exist in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const mtmd_hparams hp = whisper_hparams(8);
    mtmd_audio_preprocessor_whisper pre(hp);
    const std::vector<float> x(1000, 0.1f);
    std::vector<mtmd_audio_mel> out;
    // init_audio_preproc is left out on purpose. Even a request for shapes only must stop, and the
    // parentheses are escaped because the expected message is a regular expression.
    EXPECT_DEATH(pre.process(x.data(), 1000, out, true), "!cache.sin_vals.empty\\(\\)");
}

}   // namespace
