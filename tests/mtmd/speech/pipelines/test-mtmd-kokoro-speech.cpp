// A kokoro model speaking text through the library: the tiny phoneme backbone, a projector file
// holding a whole tiny generator and two voices, the multimodal context's generation process, and
// audio compared with the generation process run by hand on the segments the text should give.
#include "speech-drive.h"
#include "speech-owners.h"
#include "kokoro-fixtures.h"
#include "kokoro-generator-fixture.h"
#include "image/mtmd-bitmap.h"
#include "speech/mtmd-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-wav.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Compares what the helper makes of a text with audio computed directly through the generation
// process. kokoro_projector writes a projector file with a tiny generator and two voices,
// load_pair opens it beside the backbone, and speak runs a request through start, decode, step,
// finish and output. by_hand repeats the work for segments written out in the test case, so the
// cut, the voice row, the seed and the speed all have to agree. The variable here registers the
// quiet log before main runs, and googletest takes ownership of it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

// Used for the projector's widths, the generator and the row width in by_hand, so the features
// keep one layout throughout.
constexpr int64_t N_EMBD = 16;
constexpr int64_t VOICE_ROWS = 4;

struct state_free {
    void operator()(mtmd_gen_state * s) const { mtmd_gen_state_free(s); }
};
using state_ptr = std::unique_ptr<mtmd_gen_state, state_free>;

// The generator's weights and two voices of four rows, "af_heart" and "bm_lewis".
class kokoro_projector {
public:
    // Builds the file in a fixed order: model metadata, removal of the tensors that came with it,
    // the sink, the weights, and last the write, which has to see everything added before it.
    kokoro_projector() : file_(3) {
        projector_dims pd;
        pd.n_embd = (uint32_t) N_EMBD;
        pd.projection_dim = (uint32_t) N_EMBD;   // the backbone width the generator reads
        file_.add_model(projector_fixture_type("kokoro"), pd);
        for (const std::string & n : file_.tensor_names()) {
            file_.erase_tensor(n);
        }
        // The sink must be set before the first weight is added, since it is what copies the
        // values into the file. It captures this, so a copied or moved object would still write to
        // the old one.
        weights_.sink = [this](const std::string & name, const std::vector<int64_t> & shape,
                               const std::vector<float> & values) { file_.add_f32_values(name, shape, values); };
        kokoro_add_generator(weights_, N_EMBD, (int64_t) kokoro_backbone_desc().n_vocab);
        // Each voice has 4 rows of 256 values, 1024 in all.
        weights_.add("voice.af_heart", {256, VOICE_ROWS}, 1.0f);
        weights_.add("voice.bm_lewis", {256, VOICE_ROWS}, 1.0f);
        path_ = file_.write_temp("kokoro-speech");
    }
    const std::string & path() const { return path_; }
    // Gives the values that went into the file, so by_hand reads the very rows the pipeline loads.
    const std::vector<float> & voice(const std::string & name) const { return weights_.at("voice." + name); }

private:
    projector_file file_;
    kokoro_weights weights_;
    std::string path_;
};

mtmd_ptr load_pair(const kokoro_projector & proj, const kokoro_backbone & bb) {
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.warmup = false;
    p.n_threads = 2;
    return mtmd_ptr(mtmd_init_from_file(proj.path().c_str(), bb.get(), p));
}

// The tokens of a segment: the phonemes of `text` between two beginning-of-sequence tokens.
std::vector<int32_t> segment_tokens(const std::vector<std::string> & phonemes) {
    // The segment "ab." becomes 5 tokens: the framing token, three phonemes, and the framing token
    // again.
    std::vector<int32_t> t = {KOKORO_TOK_BOS};
    for (const std::string & p : phonemes) {
        t.push_back(kokoro_phoneme_id(p));
    }
    t.push_back(KOKORO_TOK_BOS);
    return t;
}

// The audio of the segments synthesized by hand, in order on one generation state: each one's
// voice row, the backbone's rows of the segment decoded alone, the request's speed.
std::vector<float> by_hand(mtmd_context * mctx, const kokoro_backbone & bb, uint32_t n_ctx,
                           const std::vector<std::vector<std::string>> & segments, const std::vector<float> & voice,
                           uint32_t seed, float speed) {
    // One state, seeded once, serves all segments in order. A new state per segment would restart
    // whatever it carries from one segment to the next.
    state_ptr st(mtmd_gen_state_init(mctx, seed));
    EXPECT_NE(st, nullptr);
    std::vector<float> audio;
    for (const std::vector<std::string> & seg : segments) {
        const std::vector<int32_t> tokens = segment_tokens(seg);
        // The row is the length less one, capped at the last row: 3 phonemes take row 2, values
        // 512 to 767, and 4 or more take row 3. A segment must not be empty, or the subtraction
        // would wrap around.
        const size_t row = std::min<size_t>(VOICE_ROWS, seg.size()) - 1;
        std::vector<float> feats(voice.begin() + (ptrdiff_t) (row * 256),
                                 voice.begin() + (ptrdiff_t) (row * 256 + 256));
        // A new context starts the segment at position 0 with nothing decoded before it.
        arch_context_ptr ctx = bb.context(n_ctx);
        const auto rows = decode_rows(ctx.get(), tokens, {}, {tokens.size()}, (size_t) N_EMBD, true);
        EXPECT_EQ(rows.size(), tokens.size());
        for (const std::vector<float> & r : rows) {
            feats.insert(feats.end(), r.begin(), r.end());
        }
        mtmd_gen_audio_params gp = mtmd_gen_audio_defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        // The parameters hold pointers into tokens and feats, so both must stay alive and
        // unchanged until the process call returns.
        gp.codes = tokens.data();
        gp.n_codes = (int32_t) tokens.size();
        gp.feats = feats.data();
        gp.n_feats = feats.size();
        gp.speed = speed;
        mtmd_gen_audio_output out;
        EXPECT_EQ(mtmd_gen_audio_process(mctx, st.get(), &gp, &out), 0);
        audio.insert(audio.end(), out.samples, out.samples + out.n_samples);
    }
    return audio;
}

// Speaks the request through the helper; the handed-out bytes, empty on any failure.
std::vector<uint8_t> speak(mtmd_helper_gen_audio * h, const mtmd_helper_gen_audio_params & p, size_t * n_samples) {
    *n_samples = 0;
    // The sample count is zeroed beforehand, so each early return leaves a count of 0 with the
    // empty result.
    if (mtmd_helper_gen_audio_start(h, &p) != 0) {
        return {};
    }
    const int32_t left = decode_whole_prompt(h, 1);
    const float * next = nullptr;
    bool end = false;
    if (left < 0 || mtmd_helper_gen_audio_step(h, 0, nullptr, &next, &end) != 0 || !end ||
        mtmd_helper_gen_audio_finish(h) != 0) {
        return {};
    }
    int32_t rate = 0;
    const void * data = nullptr;
    size_t n = 0;
    if (mtmd_helper_gen_audio_get_output(h, &rate, &data, &n, n_samples) != 0 || rate != 24000) {
        return {};
    }
    // The bytes are copied, so the result stays valid when the same helper is given its next
    // request.
    const uint8_t * b = static_cast<const uint8_t *>(data);
    return std::vector<uint8_t>(b, b + n);
}

}   // namespace

TEST(KokoroSpeech, TheModelSpeaksTextWithItsVoices) {
    // The order of declaration matters: the multimodal context is destroyed before the projector
    // and the backbone it was loaded with.
    kokoro_backbone bb;
    kokoro_projector proj;
    mtmd_ptr mctx = load_pair(proj, bb);
    ASSERT_NE(mctx, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(mctx.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_KOKORO);
    EXPECT_EQ(info.sample_rate, 24000);
    // The voice at index 0 is the one a request without a speaker gets, as the first case expects.
    ASSERT_STREQ(mtmd_gen_get_voice_name(mctx.get(), 0), "af_heart");

    std::unique_ptr<mtmd_bitmap, void (*)(mtmd_bitmap *)> lewis(mtmd_bitmap_init(256, 1, nullptr), mtmd_bitmap_free);
    lewis->is_precomputed = true;
    mtmd_bitmap_set_id(lewis.get(), "bm_lewis");

    struct tcase {
        const char * what;
        std::string text;
        uint32_t n_ctx;
        const mtmd_bitmap * speaker;
        std::string voice;
        float speed;
        std::vector<std::vector<std::string>> segments;
    };
    // With 6 positions a segment holds 6 - 2 = 4 phonemes. "ab.cdef" has 7, so the window is
    // "ab.c", the full stop cuts after "ab.", and "cdef" just fits.
    const std::vector<tcase> cases = {
        {"one segment in the default voice", "abc", 16, nullptr, "af_heart", 1.0f, {{"a", "b", "c"}}},
        {"two segments, a chosen voice and speed",
         "ab.cdef",
         6,
         lewis.get(),
         "bm_lewis",
         1.5f,
         {{"a", "b", "."}, {"c", "d", "e", "f"}}},
    };
    for (const tcase & c : cases) {
        SCOPED_TRACE(c.what);
        arch_context_ptr ctx = bb.context(c.n_ctx);
        ASSERT_NE(ctx, nullptr);
        helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), mctx.get()));
        ASSERT_NE(h, nullptr);
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = c.text.data();
        p.text_len = c.text.size();
        p.seed = 11;
        p.speed = c.speed;
        p.speaker = c.speaker;
        p.wav = 0;
        size_t n_samples = 0;
        const std::vector<uint8_t> bytes = speak(h.get(), p, &n_samples);
        ASSERT_FALSE(bytes.empty());
        ASSERT_EQ(bytes.size(), n_samples * sizeof(float));
        std::vector<float> got(n_samples);
        std::memcpy(got.data(), bytes.data(), bytes.size());

        // The seed 11 and the speed must equal those of the request, or the two results would not
        // be comparable.
        const std::vector<float> want = by_hand(mctx.get(), bb, c.n_ctx, c.segments, proj.voice(c.voice), 11, c.speed);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_GT(want.size(), 0u);
        // The tolerance is 1e-4 up to a peak of 1 and grows with the peak above that. The peak
        // must also exceed 0, because two silent results would agree without proving anything.
        double peak = 0.0;
        for (const float x : want) {
            ASSERT_TRUE(std::isfinite(x));
            peak = std::max(peak, (double) std::fabs(x));
        }
        EXPECT_GT(peak, 0.0);
        for (size_t i = 0; i < want.size(); i++) {
            ASSERT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, peak)) << i;
        }

        // the same request as WAVE: the writer's bytes of these samples
        p.wav = 1;
        size_t n_wav = 0;
        const std::vector<uint8_t> wav = speak(h.get(), p, &n_wav);
        EXPECT_EQ(n_wav, n_samples);
        std::vector<uint8_t> expect;
        // The expected file is made from got, the helper's own floats, and not from want, so it
        // can be compared byte for byte. That also requires the second request to repeat the first
        // one's samples exactly.
        ASSERT_TRUE(wav_write_pcm16(expect, got, 24000, 1));
        EXPECT_EQ(wav, expect);
    }
}
