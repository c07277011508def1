// The drama3 and fish_s2 pipelines speaking text through the context's generation process: the
// tiny backbone with the semantic tokens, a hand-made generation model (drama3's codebook tower or
// fish_s2's fast decoder, with the codec decoder they share) and the real graphs. drama3's tower
// holds one row per prompt position but the last and one per frame; every frame has 10 codes, the
// first the sampled semantic index; the audio is whole codec frames, bounded, the same streamed
// as at once and for the same seed.
#include "drama3-fixtures.h"
#include "drama3-projector-fixture.h"
#include "gen-context.h"
#include "speech/mtmd-gen-state.h"
#include "speech/pipelines/mtmd-helper-gen-drama3.h"
#include "mtmd-quiet-log.h"
#include "speech-drive.h"
#include "speech-owners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// The generation model for the 16-wide backbone: 10 codebooks of 4096 codes, so that every
// semantic index is a code; drama3's tower of 9 layers produces codes 1 .. 9.
drama3_dims speech_dims(bool fish) {
    drama3_dims d;
    d.fish = fish;
    d.width = 16;
    d.vocab = DRAMA3_N_SEMANTIC;
    d.n_cb = DRAMA3_N_CODEBOOKS;
    d.n_heads = DRAMA3_N_CODEBOOKS - 1;
    d.n_layer = fish ? 2 : DRAMA3_N_CODEBOOKS - 1;
    d.scale = 3.0f;
    return d;
}

std::unique_ptr<mtmd_context> speech_context(const drama3_dims & d, uint32_t seed = 11) {
    gen_graph_model m(d.fish ? PROJECTOR_TYPE_FISH_S2_GEN : PROJECTOR_TYPE_DRAMA3_GEN, 1024);
    drama3_add_model(m, d, seed);
    m.upload();
    return gen_context_over(m);
}

const drama3_backbone & backbone() {
    static const drama3_backbone bb;
    return bb;
}

struct spoken {
    std::vector<int32_t> codes;
    std::vector<float> samples;
    size_t prompt_len = 0;
    std::vector<float> tower_pos;   // after the prompt, after the last frame
};

float tower_pos_of(const mtmd_gen_state * s) {
    float pos = -1.0f;
    nabla_backend_tensor_get(s->sub->tensors[0], &pos, 0, sizeof(pos));
    return pos;
}

// Speaks text for at most max_frames frames with the pipeline's own sampling; the whole output,
// or (stream) every hand-out after a step and after finishing, joined.
template <class P>
bool speak(mtmd_context * mctx, bool fish, const std::string & text, uint32_t seed, bool stream, int32_t max_frames,
           spoken & out) {
    arch_context_ptr ctx = backbone().context(256);
    P p(ctx.get(), mctx);
    mtmd_helper_gen_audio_params r = mtmd_helper_gen_audio_params_default();
    r.text = text.data();
    r.text_len = text.size();
    r.seed = seed;
    r.stream = stream;
    r.wav = 0;
    if (p.prepare(&r) != 0) {
        return false;
    }
    out.prompt_len = p.prompt_tokens.size();
    int32_t left = 0;
    do {
        left = p.decode_prompt(16);
    } while (left > 0);
    if (left < 0) {
        return false;
    }
    if (!fish) {
        out.tower_pos.push_back(tower_pos_of(p.gen_state));
    }
    const auto take = [&]() {
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n_bytes = 0;
        size_t n = 0;
        if (p.get_output(&rate, &data, &n_bytes, &n) != 0 || rate != 44100 || n_bytes != 4 * n) {
            return false;
        }
        const float * f = static_cast<const float *>(data);
        out.samples.insert(out.samples.end(), f, f + n);
        return true;
    };
    for (int32_t f = 0; f < max_frames; ++f) {
        const float * next = nullptr;
        bool end = false;
        if (p.step(-1, nullptr, &next, &end) != 0) {
            return false;
        }
        if (end) {
            break;
        }
        if (next == nullptr || (stream && !take())) {
            return false;
        }
    }
    if (!fish) {
        out.tower_pos.push_back(tower_pos_of(p.gen_state));
    }
    if (p.finish() != 0 || !take()) {
        return false;
    }
    out.codes = p.codes;
    return true;
}

struct family_row {
    const char * what;
    bool fish;
};

TEST(Drama3Speech, TextBecomesWholeFramesOfAudioStreamedOrNot) {
    for (const family_row & row : {family_row{"drama3", false}, family_row{"fish_s2", true}}) {
        SCOPED_TRACE(row.what);
        const drama3_dims d = speech_dims(row.fish);
        std::unique_ptr<mtmd_context> mctx = speech_context(d);
        ASSERT_EQ(mtmd_get_gen_audio_info(mctx.get()).family,
                  row.fish ? MTMD_GEN_AUDIO_FAMILY_FISH_S2 : MTMD_GEN_AUDIO_FAMILY_DRAMA3);
        const auto run = [&](uint32_t seed, bool stream, spoken & out) {
            return row.fish ? speak<fish_s2_gen_audio_pipeline>(mctx.get(), true, "hi", seed, stream, 12, out)
                            : speak<drama3_gen_audio_pipeline>(mctx.get(), false, "hi", seed, stream, 12, out);
        };
        spoken whole;
        spoken streamed;
        spoken again;
        spoken other;
        ASSERT_TRUE(run(5, false, whole));
        ASSERT_TRUE(run(5, true, streamed));
        ASSERT_TRUE(run(5, false, again));
        ASSERT_TRUE(run(6, false, other));

        ASSERT_FALSE(whole.codes.empty());
        ASSERT_EQ(whole.codes.size() % DRAMA3_N_CODEBOOKS, 0u);
        const size_t frames = whole.codes.size() / DRAMA3_N_CODEBOOKS;
        for (int32_t c : whole.codes) {
            ASSERT_GE(c, 0);
            ASSERT_LT(c, DRAMA3_N_SEMANTIC);
        }
        if (!row.fish) {
            // one tower row per prompt position but the last, then one per frame
            EXPECT_EQ(whole.tower_pos,
                      (std::vector<float>{(float) (whole.prompt_len - 1), (float) (whole.prompt_len - 1 + frames)}));
        }
        EXPECT_EQ(whole.samples.size(), frames * (size_t) q3_samples_per_frame(d.codec_dims));
        double peak = 0.0;
        for (float x : whole.samples) {
            ASSERT_TRUE(std::isfinite(x));
            ASSERT_LE(std::fabs(x), 1.0f);
            peak = std::fmax(peak, std::fabs((double) x));
        }
        EXPECT_GT(peak, 1e-4);

        EXPECT_EQ(streamed.codes, whole.codes);
        ASSERT_EQ(streamed.samples.size(), whole.samples.size());
        for (size_t i = 0; i < whole.samples.size(); ++i) {
            ASSERT_NEAR(streamed.samples[i], whole.samples[i], 1e-5f) << i;
        }
        EXPECT_EQ(again.codes, whole.codes);
        EXPECT_EQ(again.samples, whole.samples);
        EXPECT_NE(other.codes, whole.codes);
    }
}

// Speaks text through the helper for at most max_frames frames; the whole output.
bool speak_through_helper(mtmd_context * mctx, const std::string & text, uint32_t seed, int32_t max_frames,
                          std::vector<float> & samples) {
    arch_context_ptr ctx = backbone().context(256);
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), mctx));
    if (!h) {
        return false;
    }
    mtmd_helper_gen_audio_params r = mtmd_helper_gen_audio_params_default();
    r.text = text.data();
    r.text_len = text.size();
    r.seed = seed;
    r.wav = 0;
    if (mtmd_helper_gen_audio_start(h.get(), &r) != 0) {
        return false;
    }
    if (decode_whole_prompt(h.get(), 16) != 0) {
        return false;
    }
    for (int32_t f = 0; f < max_frames; ++f) {
        const float * next = nullptr;
        bool end = false;
        if (mtmd_helper_gen_audio_step(h.get(), -1, nullptr, &next, &end) != 0) {
            return false;
        }
        if (end) {
            break;
        }
    }
    speech_hand_outs out;
    if (!out.take(h.get()) || out.rate != 44100) {
        return false;
    }
    samples = out.samples();
    return true;
}

// A projector file through the normal loader speaks through the helper exactly like the
// hand-made model of the same weights driven directly.
TEST(Drama3Speech, AProjectorFileSpeaksLikeTheHandMadeModel) {
    for (const family_row & row : {family_row{"drama3", false}, family_row{"fish_s2", true}}) {
        SCOPED_TRACE(row.what);
        const drama3_dims d = drama3_file_dims(16, row.fish);
        const std::string path = drama3_projector_file(d).write_temp(row.fish ? "fish-s2-speech" : "drama3-speech");
        mtmd_ptr loaded = load_test_projector(path, backbone().get());
        std::remove(path.c_str());
        ASSERT_NE(loaded, nullptr);
        ASSERT_EQ(mtmd_get_gen_audio_info(loaded.get()).family,
                  row.fish ? MTMD_GEN_AUDIO_FAMILY_FISH_S2 : MTMD_GEN_AUDIO_FAMILY_DRAMA3);
        std::vector<float> from_file;
        ASSERT_TRUE(speak_through_helper(loaded.get(), "hi", 5, 10, from_file));

        std::unique_ptr<mtmd_context> made = speech_context(d, 7);
        spoken direct;
        ASSERT_TRUE(row.fish ? speak<fish_s2_gen_audio_pipeline>(made.get(), true, "hi", 5, false, 10, direct)
                             : speak<drama3_gen_audio_pipeline>(made.get(), false, "hi", 5, false, 10, direct));
        ASSERT_FALSE(direct.samples.empty());
        EXPECT_EQ(direct.samples.size(),
                  direct.codes.size() / DRAMA3_N_CODEBOOKS * (size_t) q3_samples_per_frame(d.codec_dims));
        ASSERT_EQ(from_file.size(), direct.samples.size());
        for (size_t i = 0; i < from_file.size(); ++i) {
            ASSERT_NEAR(from_file[i], direct.samples[i], 1e-5f) << i;
        }
    }
}

}   // namespace
