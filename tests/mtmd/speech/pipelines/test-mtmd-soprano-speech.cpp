// A soprano model speaking text through the library: a tiny backbone, a projector file whose
// vocoder computes, the multimodal context's generation process, and audio compared with a
// float64 model of the vocoder over the hidden states the steps were handed.
#include "speech-drive.h"
#include "speech-owners.h"
#include "speech/mtmd-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-wav.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "soprano-fixtures.h"
#include "soprano-projector-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef TARN_TEST_HAVE_SNDFILE
#include <sndfile.h>
#endif

using namespace tarn_test;

namespace {

mtmd_ptr load_pair(const soprano_projector & proj, const soprano_backbone & bb) {
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.warmup = false;
    p.n_threads = 2;
    return mtmd_ptr(mtmd_init_from_file(proj.path().c_str(), bb.get(), p));
}

// The output of one utterance and the hidden rows its steps were handed.
struct spoken {
    int32_t rc_finish = -1;
    int32_t rc_output = -1;
    int32_t rate = 0;
    std::vector<uint8_t> bytes;
    size_t n_samples = 0;
    std::vector<std::vector<float>> rows;
};

// Speaks `text` with the tokens given in order (the caller's sampler stands aside), wav or floats.
spoken speak(tarn_context * ctx, mtmd_helper_gen_audio * h, const std::string & text,
             const std::vector<int32_t> & tokens, int32_t wav) {
    spoken out;
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.seed = 42;
    p.wav = wav;
    EXPECT_EQ(mtmd_helper_gen_audio_start(h, &p), 0);
    const int32_t left = decode_whole_prompt(h, 4);
    EXPECT_GE(left, 0);
    const float * row = tarn_get_embeddings_ith(ctx, -1);
    EXPECT_NE(row, nullptr);
    if (row == nullptr) {
        return out;
    }
    std::vector<float> cur(row, row + 16);
    for (const int32_t tok : tokens) {
        out.rows.push_back(cur);
        const float * next = nullptr;
        bool end = true;
        EXPECT_EQ(mtmd_helper_gen_audio_step(h, tok, cur.data(), &next, &end), 0);
        EXPECT_FALSE(end);
        if (next == nullptr) {
            return out;
        }
        cur.assign(next, next + 16);
    }
    out.rc_finish = mtmd_helper_gen_audio_finish(h);
    const void * data = nullptr;
    size_t n = 0;
    out.rc_output = mtmd_helper_gen_audio_get_output(h, &out.rate, &data, &n, &out.n_samples);
    if (data != nullptr) {
        out.bytes.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
    }
    return out;
}

}   // namespace

TEST(SopranoSpeech, TheModelSpeaksTextAsTheVocoderModelSays) {
    soprano_backbone bb;
    soprano_projector proj;
    mtmd_log_lines log;
    mtmd_ptr mctx = load_pair(proj, bb);
    ASSERT_NE(mctx, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(mctx.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_SOPRANO);
    EXPECT_EQ(info.sample_rate, 32000);
    arch_context_ptr ctx = bb.context(64);
    ASSERT_NE(ctx, nullptr);
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), mctx.get()));
    ASSERT_NE(h, nullptr);

    struct row {
        std::string text;
        std::vector<int32_t> tokens;
    };
    for (const row & r : {row{"abc", {SOPRANO_TOK_A + 7, SOPRANO_TOK_A + 8}},
                          row{"hello", {SOPRANO_TOK_A + 1, SOPRANO_TOK_A + 2, SOPRANO_TOK_A + 3, SOPRANO_TOK_A}}}) {
        SCOPED_TRACE(r.text);
        const spoken f = speak(ctx.get(), h.get(), r.text, r.tokens, 0);
        ASSERT_EQ(f.rc_finish, 0);
        ASSERT_EQ(f.rc_output, 0);
        EXPECT_EQ(f.rate, 32000);
        const size_t n = 2048 * (r.tokens.size() - 1);
        ASSERT_EQ(f.n_samples, n);
        ASSERT_EQ(f.bytes.size(), n * sizeof(float));
        std::vector<float> got(n);
        std::memcpy(got.data(), f.bytes.data(), f.bytes.size());

        soprano_ref::seq frames;
        for (const std::vector<float> & x : f.rows) {
            frames.emplace_back(x.begin(), x.end());
        }
        const soprano_ref::vecd want =
            soprano_ref::istft_ref(soprano_ref::vocoder_ref(soprano_projector::dims(), frames, proj.weights()), 512);
        ASSERT_EQ(want.size(), n);
        double peak = 0;
        for (const double x : want) {
            peak = std::max(peak, std::abs(x));
        }
        EXPECT_GT(peak, 0.01);
        for (size_t i = 0; i < n; i++) {
            ASSERT_NEAR(got[i], want[i], 1e-3 * std::max(1.0, peak)) << i;
        }

        // the same utterance as WAVE: the writer's bytes of these samples
        const spoken w = speak(ctx.get(), h.get(), r.text, r.tokens, 1);
        ASSERT_EQ(w.rc_finish, 0);
        ASSERT_EQ(w.rc_output, 0);
        EXPECT_EQ(w.n_samples, n);
        std::vector<uint8_t> expect;
        ASSERT_TRUE(wav_write_pcm16(expect, got, 32000, 1));
        ASSERT_EQ(w.bytes.size(), 44 + 2 * n);
        EXPECT_EQ(w.bytes, expect);
#ifdef TARN_TEST_HAVE_SNDFILE
        char path[] = "/tmp/tarn-soprano-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        FILE * file = fdopen(fd, "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(w.bytes.data(), 1, w.bytes.size(), file), w.bytes.size());
        fclose(file);
        SF_INFO sf_info;
        std::memset(&sf_info, 0, sizeof(sf_info));
        SNDFILE * sf = sf_open(path, SFM_READ, &sf_info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(sf_info.samplerate, 32000);
        EXPECT_EQ(sf_info.channels, 1);
        EXPECT_EQ((size_t) sf_info.frames, n);
        sf_close(sf);
        std::remove(path);
#endif
    }
}

TEST(SopranoSpeech, OneFrameIsTooFewForTheRealVocoder) {
    soprano_backbone bb;
    soprano_projector proj;
    mtmd_ptr mctx = load_pair(proj, bb);
    ASSERT_NE(mctx, nullptr);
    arch_context_ptr ctx = bb.context(64);
    ASSERT_NE(ctx, nullptr);
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), mctx.get()));
    ASSERT_NE(h, nullptr);
    mtmd_log_lines log;
    const spoken s = speak(ctx.get(), h.get(), "ab", {SOPRANO_TOK_A}, 1);
    EXPECT_EQ(s.rc_finish, 1);
    EXPECT_EQ(s.rc_output, 1);
    EXPECT_TRUE(s.bytes.empty());
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: soprano needs at least two generated frames\n", NABLA_LOG_LEVEL_ERROR));
}

// The generation process refuses what the vocoder cannot render, with its message.
TEST(SopranoSpeech, TheProcessRefusesRequestsTheVocoderCannotTake) {
    soprano_backbone bb;
    soprano_projector proj;
    mtmd_ptr mctx = load_pair(proj, bb);
    ASSERT_NE(mctx, nullptr);
    mtmd_gen_state * st = mtmd_gen_state_init(mctx.get(), 7);
    ASSERT_NE(st, nullptr);
    mtmd_ptr other = load_pair(proj, bb);
    ASSERT_NE(other, nullptr);
    mtmd_gen_state * foreign = mtmd_gen_state_init(other.get(), 7);
    ASSERT_NE(foreign, nullptr);

    const std::vector<float> feats(16 * 3, 0.25f);
    const int32_t codes[2] = {1, 2};
    const std::string rows_msg =
        "mtmd_gen_audio_process_impl: soprano requires at least 2 frames of features, without codes\n";
    struct row {
        const char * name;
        int32_t mode;
        size_t n_feats;
        bool with_codes;
        bool foreign_state;
        std::string message;
    };
    for (const row & r :
         {row{"one row", 1, 16, false, false, rows_msg}, row{"a row and a half", 1, 24, false, false, rows_msg},
          row{"codes beside the rows", 1, 32, true, false, rows_msg}, row{"code mode", 0, 32, false, false, rows_msg},
          row{"a state of another context", 1, 32, false, true, "mtmd_gen_audio_process_impl: invalid gen state\n"},
          row{"three rows", 1, 48, false, false, ""}}) {
        SCOPED_TRACE(r.name);
        mtmd_log_lines log;
        mtmd_gen_audio_params p = mtmd_gen_audio_defaults(mctx.get());
        EXPECT_EQ(p.mode, MTMD_GEN_AUDIO_MODE_WAV);
        p.mode = r.mode;
        p.feats = feats.data();
        p.n_feats = r.n_feats;
        if (r.with_codes) {
            p.codes = codes;
            p.n_codes = 2;
        }
        mtmd_gen_audio_output out;
        const int32_t rc = mtmd_gen_audio_process(mctx.get(), r.foreign_state ? foreign : st, &p, &out);
        if (r.message.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out.n_samples, 4096u);
            EXPECT_NE(out.samples, nullptr);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(out.samples, nullptr);
            EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR));
        }
    }
    mtmd_gen_state_free(foreign);
    mtmd_gen_state_free(st);
    mtmd_gen_state_free(nullptr);
}
