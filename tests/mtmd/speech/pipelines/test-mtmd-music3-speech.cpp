// A minimax_music3 model singing through the library: the tiny music3 backbone with guidance on, a
// projector file loaded by the normal loader whose depth decoder, condition, flow and VAE compute,
// the pipeline of the generation helper and the context's generation process. The song runs until
// the context is full; its one window is also rendered by a direct call of the generation process
// on a fresh state of the same seed, which the pipeline's audio must equal.
#include "speech-drive.h"
#include "speech-owners.h"
#include "speech/models/models.h"
#include "speech/mtmd-gen-audio.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "music3-fixtures.h"
#include "music3-gen-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

const uint32_t k_flow_steps = 3;
const int32_t k_frames = 40;   // the caller's cap

struct state_free {
    void operator()(mtmd_gen_state * s) const { mtmd_gen_state_free(s); }
};
using state_ptr = std::unique_ptr<mtmd_gen_state, state_free>;

// The pair loaded once for the program; the projector file is removed when it ends.
using music3_pair = speech_pair<music3_backbone>;

const music3_pair & pair() {
    static const music3_pair p(music3_gen_fixture::make_file(), "music3-speech", true);
    return p;
}

// The render calls of the context's process, recorded on their way through.
struct render_recorder : gen_process_hook {
    struct call {
        std::vector<float> feats;
        int32_t flow_steps = 0;
    };
    static std::vector<call> & calls() {
        static std::vector<call> c;
        return c;
    }
    static int32_t process(mtmd_context * mctx, mtmd_gen_state * state, const mtmd_gen_audio_params * params,
                           mtmd_gen_audio_output * out) {
        if (params->mode == MTMD_GEN_AUDIO_MODE_WAV) {
            calls().push_back({std::vector<float>(params->feats, params->feats + params->n_feats), params->flow_steps});
        }
        return mtmd_gen_audio_process(mctx, state, params, out);
    }

    render_recorder() : gen_process_hook(&render_recorder::process) { calls().clear(); }
};

struct song {
    int32_t rate = 0;
    std::vector<float> samples;   // float output, the streamed chunks joined
    std::vector<uint8_t> bytes;   // WAV output
    size_t n_frames = 0;          // samples per channel the helper counted
    std::vector<render_recorder::call> renders;
};

// Sings a song of k_frames frames through a fresh helper; false on any failing call or an early end.
bool sing(uint32_t seed, bool stream, int32_t wav, song & out) {
    render_recorder rec;
    arch_context_ptr ctx = pair().backbone.context(256, 2);
    if (!ctx) {
        return false;
    }
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), pair().mctx.get()));
    if (!h) {
        return false;
    }
    const std::string text = music3_prompt(6);
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.seed = seed;
    p.stream = stream;
    p.wav = wav;
    p.temperature = 0.0f;   // the depth decoder draws nothing, so a fresh state renders the same window
    p.flow_steps = k_flow_steps;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0) {
        return false;
    }
    if (decode_whole_prompt(h.get(), 4) < 0) {
        return false;
    }
    speech_hand_outs got;
    if (!step_on(h.get(), k_frames, stream, got)) {
        return false;
    }
    if (mtmd_helper_gen_audio_finish(h.get()) != 0 || !got.take(h.get())) {
        return false;
    }
    out.rate = got.rate;
    if (wav != 0) {
        out.bytes = got.bytes;
    } else {
        out.samples = got.samples();
    }
    out.n_frames = got.n_samples;
    out.renders = rec.calls();
    return true;
}

}   // namespace

TEST(Music3Speech, TheModelSingsAWindowAsItsGenerationProcessRendersIt) {
    ASSERT_NE(pair().mctx, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(pair().mctx.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_MINIMAX_MUSIC3);
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.n_channels, 2);

    song s;
    ASSERT_TRUE(sing(11, false, 0, s));
    EXPECT_EQ(s.rate, 44100);
    // fewer than 200 frames: one final window over all of them
    ASSERT_EQ(s.renders.size(), 1u);
    const render_recorder::call & r = s.renders[0];
    EXPECT_EQ(r.flow_steps, (int32_t) k_flow_steps);
    ASSERT_EQ(r.feats.size() % music3_gen_fixture::E, 0u);
    const int32_t n_frames = (int32_t) (r.feats.size() / music3_gen_fixture::E);
    EXPECT_EQ(n_frames, k_frames);

    // interleaved stereo of 512 samples a VAE frame, squashed, not silent, two different channels
    const size_t per_channel = (size_t) music3_vae_frames(n_frames) * 512;
    ASSERT_EQ(s.samples.size(), 2 * per_channel);
    EXPECT_EQ(s.n_frames, per_channel);
    double energy = 0.0, channel_diff = 0.0;
    for (size_t i = 0; i < s.samples.size(); ++i) {
        ASSERT_TRUE(std::isfinite(s.samples[i]));
        ASSERT_LE(std::fabs(s.samples[i]), 1.0f);
        energy += (double) s.samples[i] * s.samples[i];
        if (i % 2 == 0) {
            channel_diff += std::fabs(s.samples[i] - s.samples[i + 1]);
        }
    }
    EXPECT_GT(energy / (double) s.samples.size(), 1e-6);
    EXPECT_GT(channel_diff, 1e-3);

    // the same window rendered directly from a fresh state of the same seed
    state_ptr st(mtmd_gen_state_init(pair().mctx.get(), 11));
    ASSERT_NE(st, nullptr);
    mtmd_gen_audio_params p = mtmd_gen_audio_defaults(pair().mctx.get());
    p.mode = MTMD_GEN_AUDIO_MODE_WAV;
    p.feats = r.feats.data();
    p.n_feats = r.feats.size();
    p.flow_steps = (int32_t) k_flow_steps;
    mtmd_gen_audio_output o;
    ASSERT_EQ(mtmd_gen_audio_process(pair().mctx.get(), st.get(), &p, &o), 0);
    ASSERT_EQ(o.n_samples, s.samples.size());
    EXPECT_EQ(std::memcmp(o.samples, s.samples.data(), o.n_samples * sizeof(float)), 0);

    // the same seed sings the same song, streamed or as a WAVE
    song streamed;
    ASSERT_TRUE(sing(11, true, 0, streamed));
    EXPECT_TRUE(streamed.samples == s.samples);
    song wave;
    ASSERT_TRUE(sing(11, false, 1, wave));
    ASSERT_EQ(wave.bytes.size(), 44 + 2 * s.samples.size());
    EXPECT_EQ(std::memcmp(wave.bytes.data(), "RIFF", 4), 0);
    uint16_t channels = 0;
    std::memcpy(&channels, wave.bytes.data() + 22, 2);
    EXPECT_EQ(channels, 2);

    // another seed draws other noise for the flow
    song other;
    ASSERT_TRUE(sing(12, false, 0, other));
    EXPECT_EQ(other.samples.size(), s.samples.size());
    EXPECT_FALSE(other.samples == s.samples);
}
