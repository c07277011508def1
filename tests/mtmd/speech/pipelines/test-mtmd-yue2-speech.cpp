// A yue2 model singing through the library: the tiny yue2 backbone, a projector file holding the
// latent projections, the time embedding, a non-autoregressive "qwen3" group shaped like the
// backbone's caches and a snake VAE of hop 1920 with two output channels, loaded through the
// normal loader; the pipeline of the generation helper and the context's generation process. The
// song's flow and render calls are recorded on their way to the context: the output must be the
// rendered samples of the flowed frames without the song's last 64 per channel, bounded, and the
// same for the same seed, whole or streamed, as float samples or as a stereo WAVE at 48 kHz.
#include "speech-drive.h"
#include "speech-owners.h"
#include "gen-lm-fixtures.h"
#include "speech/mtmd-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-yue2.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"
#include "test-support.h"
#include "yue2-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

constexpr int N_CODES = 12;   // codes of a song

projector_dims yue2_dims() {
    projector_dims d;
    d.n_embd = 8;   // the backbone's width, heads and layers, so its caches load into the flow model
    d.n_ff = 16;
    d.n_head = 2;
    d.n_layer = 1;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

// Seeded F32 values scaled by 1 / sqrt(fan_in) (around offset for the snake parameters).
void put(projector_file & f, const std::string & name, const std::vector<int64_t> & ne, float scale,
         float offset = 0.0f) {
    size_t n = 1;
    for (const int64_t x : ne) {
        n *= (size_t) x;
    }
    static uint64_t seed = 500;
    std::vector<float> v = random_uniform(n, -scale, scale, seed++);
    for (float & x : v) {
        x += offset;
    }
    f.add_f32_values(name, ne, v);
}

// The VAE of the real layout (kernels 16, 16, 12 and 10: hop 1920) four channels wide, with odd
// convolution kernels so that every stage keeps its length.
void put_vae(projector_file & f) {
    const std::string v = "a.gen.vae";
    const int64_t C = 4;
    const auto conv = [&](const std::string & p, int64_t k, int64_t ci, int64_t co) {
        put(f, p + ".weight", {k, ci, co}, 1.0f / std::sqrt((float) (k * ci)));
        put(f, p + ".bias", {co}, 0.1f);
    };
    const auto snake = [&](const std::string & p) {
        put(f, p + ".alpha", {C}, 0.3f, 1.0f);
        put(f, p + ".beta", {C}, 0.3f, 0.5f);
    };
    conv(v + ".in_proj", 3, 64, C);
    conv(v + ".conv_in", 3, C, C);
    const int64_t kernels[4] = {16, 16, 12, 10};
    for (int i = 0; i < 4; ++i) {
        const std::string b = v + ".blk." + std::to_string(i);
        snake(b + ".snake");
        put(f, b + ".up.weight", {kernels[i], C, C}, 1.0f / std::sqrt((float) C));
        put(f, b + ".up.bias", {C}, 0.1f);
        for (int r = 0; r < 3; ++r) {
            const std::string u = b + ".res." + std::to_string(r);
            snake(u + ".snake1");
            conv(u + ".conv1", 3, C, C);
            snake(u + ".snake2");
            conv(u + ".conv2", 1, C, C);
        }
    }
    snake(v + ".post_snake");
    conv(v + ".conv_out", 3, C, 2);
}

projector_file yue2_projector() {
    projector_file f(21);
    f.add_model(projector_fixture_audio_type("yue2_gen"), yue2_dims());
    put_vae(f);
    mtmd_hparams hp;
    hp.n_embd = 8;
    hp.n_ff = 16;
    hp.n_head = 2;
    hp.n_head_kv = 2;
    hp.n_layer = 1;
    hp.eps = 1e-5f;
    add_group(f, nar_group(hp));
    return f;
}

// The backbone and the projector loaded once for the program; the file is removed when it ends.
using yue2_pair = speech_pair<yue2_backbone>;

const yue2_pair & pair() {
    static const yue2_pair p(yue2_projector(), "yue2-speech", false);
    return p;
}

// The flow and render calls of the context's process, with what they handed back.
struct process_recorder : gen_process_hook {
    struct record {
        int32_t mode;
        int32_t n_codes;
        int64_t n_pos;
        std::vector<float> feats;     // asked (render) or handed back (flow)
        std::vector<float> samples;   // handed back (render)
    };
    static std::vector<record> & calls() {
        static std::vector<record> c;
        return c;
    }
    static int32_t process(mtmd_context * mctx, mtmd_gen_state * state, const mtmd_gen_audio_params * p,
                           mtmd_gen_audio_output * out) {
        const int32_t rc = mtmd_gen_audio_process(mctx, state, p, out);
        record r{p->mode, p->n_codes, p->n_pos, {}, {}};
        if (p->mode == MTMD_GEN_AUDIO_MODE_WAV) {
            r.feats.assign(p->feats, p->feats + p->n_feats);
            if (rc == 0) {
                r.samples.assign(out->samples, out->samples + out->n_samples);
            }
        } else if (rc == 0) {
            r.feats.assign(out->feats, out->feats + out->n_feats);
        }
        calls().push_back(std::move(r));
        return rc;
    }

    process_recorder() : gen_process_hook(&process_recorder::process) { calls().clear(); }
};

struct song {
    int32_t rate = 0;
    std::vector<float> samples;   // float output, the streamed parts joined
    std::vector<uint8_t> bytes;   // WAVE output, the streamed parts joined
    std::vector<process_recorder::record> calls;
};

// Sings the short-tail prompt (guided at 1.01 through the paired sequence) for N_CODES codes
// through a fresh helper; false on any failing call.
bool sing(uint32_t seed, bool stream, int32_t wav, song & out) {
    process_recorder rec;
    arch_context_ptr ctx = pair().backbone.default_cache_context(2048, 2);
    if (!ctx || !pair().mctx) {
        return false;
    }
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), pair().mctx.get()));
    if (!h) {
        return false;
    }
    const std::string text = "<|endoftext|>ab\ncd<abc>e<|music_start|>";
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.seed = seed;
    p.stream = stream;
    p.wav = wav;
    p.flow_steps = 2;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0) {
        return false;
    }
    if (decode_whole_prompt(h.get(), 8) < 0) {
        return false;
    }
    speech_hand_outs got;
    if (!step_on(h.get(), N_CODES, stream, got)) {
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
    out.calls = process_recorder::calls();
    return true;
}

int16_t pcm16(float x) {
    const double v = std::round((double) std::min(1.0f, std::max(-1.0f, x)) * 32767.0);
    return (int16_t) v;
}

}   // namespace

TEST(Yue2Speech, TheModelSingsTheFramesItFlows) {
    ASSERT_NE(pair().mctx, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(pair().mctx.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_YUE2);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.n_channels, 2);

    const size_t per_channel = (size_t) N_CODES * 1920 - 64;
    song whole;
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        song s;
        ASSERT_TRUE(sing(42, stream, 0, s));
        EXPECT_EQ(s.rate, 48000);
        // a short song: one flow of every code from the request's sequence, one final tile
        ASSERT_EQ(s.calls.size(), 2u);
        const process_recorder::record & flow = s.calls[0];
        const process_recorder::record & tile = s.calls[1];
        EXPECT_EQ(flow.mode, MTMD_GEN_AUDIO_MODE_CODES);
        EXPECT_EQ(flow.n_codes, N_CODES);
        EXPECT_EQ(flow.n_pos, 9 + N_CODES + 1);   // the 9 prompt tokens, the codes and the end token
        ASSERT_EQ(flow.feats.size(), (size_t) N_CODES * 64);
        EXPECT_EQ(tile.mode, MTMD_GEN_AUDIO_MODE_WAV);
        EXPECT_EQ(tile.feats, flow.feats);
        ASSERT_GE(tile.samples.size(), 2 * per_channel);

        ASSERT_EQ(s.samples.size(), 2 * per_channel);
        const std::vector<float> want(tile.samples.begin(), tile.samples.begin() + (long) (2 * per_channel));
        EXPECT_EQ(s.samples, want);
        double energy[2] = {0.0, 0.0};
        for (size_t i = 0; i < s.samples.size(); ++i) {
            ASSERT_TRUE(std::isfinite(s.samples[i])) << i;
            ASSERT_LE(std::fabs(s.samples[i]), 1.0f) << i;
            energy[i % 2] += (double) s.samples[i] * s.samples[i];
        }
        EXPECT_GT(energy[0], 0.0);
        EXPECT_GT(energy[1], 0.0);
        if (!stream) {
            whole = s;
        } else {
            EXPECT_EQ(s.samples, whole.samples);
        }
    }

    song again;
    ASSERT_TRUE(sing(42, false, 0, again));
    EXPECT_EQ(again.samples, whole.samples);
    song other;
    ASSERT_TRUE(sing(43, false, 0, other));
    EXPECT_NE(other.samples, whole.samples);

    // the same song as a stereo WAVE of 16-bit samples at 48 kHz
    song w;
    ASSERT_TRUE(sing(42, false, 1, w));
    ASSERT_EQ(w.bytes.size(), 44 + 2 * 2 * per_channel);
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::memcpy(&channels, w.bytes.data() + 22, 2);
    std::memcpy(&rate, w.bytes.data() + 24, 4);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000u);
    for (size_t i = 0; i < whole.samples.size(); i += 997) {
        int16_t v = 0;
        std::memcpy(&v, w.bytes.data() + 44 + 2 * i, 2);
        EXPECT_NEAR(v, pcm16(whole.samples[i]), 1) << i;
    }
}
