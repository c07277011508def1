// A zonos3 model speaking text through the library: the tiny zonos3 backbone, a projector file whose
// codebook heads give 4098 logits per codebook and whose codec decoder and band synthesis compute,
// the pipeline of the generation helper and the context's generation process. The codec calls the
// pipeline makes are recorded on their way to the context; one whole call of the same codes on a
// fresh stream, with a plain model of the gain, the soft clip and the dropped first 0.2 s, is what
// the output must be. The end code's head rows are zero, so speech runs to the caller's cap.
#include "context/mtmd-context.h"
#include "speech-drive.h"
#include "speech-owners.h"
#include "speech/mtmd-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-wav.h"
#include "speech/pipelines/mtmd-helper-gen-zonos3.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"
#include "zonos3-fixtures.h"
#include "zonos3-gen-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

const int32_t N_STEPS = 80;   // generated frames: 74 complete time frames, two codec chunks at the end

struct state_free {
    void operator()(mtmd_gen_state * s) const { mtmd_gen_state_free(s); }
};
using state_ptr = std::unique_ptr<mtmd_gen_state, state_free>;

// The projector for the 16-wide backbone, the end code's head rows zeroed: a logit of 0 never
// reaches the top 80 of heads that sit near their cap.
projector_file zonos3_speech_projector() {
    const int64_t n_embd = 16;
    return zonos3_gen_fixture::make_file(n_embd, ZONOS3_N_LOGITS, [&](projector_file & f) {
        const std::string name = "a.gen.code.head.weight";
        const std::vector<uint8_t> & bytes = f.tensor_bytes(name);
        std::vector<float> w(bytes.size() / sizeof(float));
        std::memcpy(w.data(), bytes.data(), bytes.size());
        for (int32_t k = 0; k < ZONOS3_N_CODEBOOKS; ++k) {
            const size_t row = (size_t) k * ZONOS3_N_LOGITS + zonos3_end_code;
            std::fill(w.begin() + (long) (row * n_embd), w.begin() + (long) ((row + 1) * n_embd), 0.0f);
        }
        f.add_f32_values(name, {n_embd, (int64_t) ZONOS3_N_CODEBOOKS * ZONOS3_N_LOGITS}, w);
        // a crossover and resampler of more gain, so the loudest samples reach the soft clip
        zonos3_gen_fixture::file_builder b{f, 900};
        b.put(zonos3_gen_fixture::wav("mixer.weight"), {7, 2}, 0.5f);
        b.put(zonos3_gen_fixture::wav("resample.weight"), {736, 735}, 0.35f);
    });
}

// The pair loaded once for the program; the projector file is removed when it ends.
using zonos3_pair = speech_pair<zonos3_backbone>;

const zonos3_pair & pair() {
    static const zonos3_pair p(zonos3_speech_projector(), "zonos3-speech", false);
    return p;
}

// The codec calls of the context's process, recorded on their way through (a flush as no codes).
struct codec_recorder : gen_process_hook {
    static std::vector<std::vector<int32_t>> & calls() {
        static std::vector<std::vector<int32_t>> c;
        return c;
    }
    static int32_t process(mtmd_context * mctx, mtmd_gen_state * state, const mtmd_gen_audio_params * params,
                           mtmd_gen_audio_output * out) {
        if (params->mode == MTMD_GEN_AUDIO_MODE_WAV) {
            calls().emplace_back(params->codes, params->codes + (params->codes != nullptr ? params->n_codes : 0));
        }
        return mtmd_gen_audio_process(mctx, state, params, out);
    }

    codec_recorder() : gen_process_hook(&codec_recorder::process) { calls().clear(); }
};

struct spoken {
    int32_t rate = 0;
    std::vector<float> samples;   // float output, the streamed chunks joined
    std::vector<uint8_t> bytes;   // WAV output, the streamed chunks joined
    size_t early = 0;             // samples handed out before finish
    std::vector<std::vector<int32_t>> codec;
};

// Speaks text for N_STEPS frames through a fresh helper; false on any failing call.
bool speak(const std::string & text, uint32_t seed, bool stream, int32_t wav, spoken & out) {
    codec_recorder rec;
    arch_context_ptr ctx = pair().backbone.context(128);
    if (!ctx) {
        return false;
    }
    helper_ptr h(mtmd_helper_gen_audio_init(ctx.get(), pair().mctx.get()));
    if (!h) {
        return false;
    }
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = text.data();
    p.text_len = text.size();
    p.seed = seed;
    p.stream = stream;
    p.wav = wav;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0) {
        return false;
    }
    if (decode_whole_prompt(h.get(), 8) < 0) {
        return false;
    }
    speech_hand_outs hand;
    if (!step_on(h.get(), N_STEPS, stream, hand)) {
        return false;
    }
    out.early = wav != 0 ? hand.bytes.size() : hand.n_samples;
    if (mtmd_helper_gen_audio_finish(h.get()) != 0 || !hand.take(h.get())) {
        return false;
    }
    out.rate = hand.rate;
    if (wav != 0) {
        out.bytes = hand.bytes;
    } else {
        out.samples = hand.samples();
    }
    out.codec = rec.calls();
    return true;
}

// The samples a request of these codec calls must give: every call's codes in one call on a fresh
// stream and one flush, then the first 8820 samples dropped, the rest lowered by 3 dB and softly
// clipped above -1 dBFS.
std::vector<double> expected_output(const std::vector<std::vector<int32_t>> & calls) {
    std::vector<int32_t> codes;
    for (const std::vector<int32_t> & c : calls) {
        codes.insert(codes.end(), c.begin(), c.end());
    }
    state_ptr st(mtmd_gen_state_init(pair().mctx.get(), 1));
    EXPECT_NE(st, nullptr);
    std::vector<float> raw;
    for (const bool flush : {false, true}) {
        mtmd_gen_audio_params p = mtmd_gen_audio_defaults(pair().mctx.get());
        p.mode = MTMD_GEN_AUDIO_MODE_WAV;
        p.codes = flush ? nullptr : codes.data();
        p.n_codes = flush ? 0 : (int32_t) codes.size();
        mtmd_gen_audio_output o;
        EXPECT_EQ(mtmd_gen_audio_process(pair().mctx.get(), st.get(), &p, &o), 0);
        raw.insert(raw.end(), o.samples, o.samples + o.n_samples);
    }
    const double knee = std::pow(10.0, -0.05);
    std::vector<double> want;
    for (size_t i = ZONOS3_DROPPED_SAMPLES; i < raw.size(); ++i) {
        const double y = raw[i] * 0.70794576;
        const double a = std::fabs(y);
        want.push_back(a > knee ? std::copysign(knee + (1.0 - knee) * std::tanh((a - knee) / (1.0 - knee)), y) : y);
    }
    return want;
}

// Output samples for a number of complete time frames: 16 spectral rows each of 184 samples,
// resampled 736 -> 735, rounded up, less the dropped first 8820.
size_t output_samples(size_t time_frames) {
    const size_t n = (184 * 16 * time_frames * 735 + 735) / 736;
    return n > ZONOS3_DROPPED_SAMPLES ? n - ZONOS3_DROPPED_SAMPLES : 0;
}

// Codebook j of time frame t in the frames of a recorded request (frame-major, 10 codes each).
int32_t code_of(const std::vector<int32_t> & frames, size_t t, int32_t j) {
    return frames[t * ZONOS3_N_CODEBOOKS + (size_t) j];
}

}   // namespace

TEST(Zonos3Speech, TheModelSpeaksTextAsItsCodecSays) {
    ASSERT_NE(pair().mctx, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(pair().mctx.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_ZONOS3);
    EXPECT_EQ(info.sample_rate, 44100);

    struct row {
        const char * name;
        bool stream;
    };
    spoken whole;
    for (const row & r : {row{"whole", false}, row{"streamed", true}}) {
        SCOPED_TRACE(r.name);
        spoken s;
        ASSERT_TRUE(speak("hello", 42, r.stream, 0, s));
        EXPECT_EQ(s.rate, 44100);
        const size_t n_frames = (size_t) (N_STEPS + ZONOS3_N_PREFIX - (ZONOS3_N_CODEBOOKS - 1));
        ASSERT_EQ(s.samples.size(), output_samples(n_frames));
        double peak = 0.0;
        for (const float x : s.samples) {
            ASSERT_TRUE(std::isfinite(x));
            ASSERT_LE(std::fabs(x), 1.0f);
            peak = std::max(peak, (double) std::fabs(x));
        }
        EXPECT_GT(peak, 0.8912509);   // the loudest samples went through the soft clip

        // chunks of at most 64 time frames, then one flush
        ASSERT_GE(s.codec.size(), 2u);
        EXPECT_TRUE(s.codec.back().empty());
        size_t coded = 0;
        for (size_t i = 0; i + 1 < s.codec.size(); ++i) {
            EXPECT_EQ(s.codec[i].size() % ZONOS3_N_CODEBOOKS, 0u);
            EXPECT_LE(s.codec[i].size(), 64u * ZONOS3_N_CODEBOOKS);
            coded += s.codec[i].size() / ZONOS3_N_CODEBOOKS;
        }
        EXPECT_EQ(coded, n_frames);

        const std::vector<double> want = expected_output(s.codec);
        ASSERT_EQ(want.size(), s.samples.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(s.samples[i], want[i], 5e-5) << i;
        }

        if (!r.stream) {
            EXPECT_EQ(s.early, 0u);
            whole = s;
            continue;
        }
        // audio came out while generating
        EXPECT_GT(s.early, 0u);
        EXPECT_LT(s.early, s.samples.size());
        // the first chunk decodes the three prefix frames and time frame 3 with only codebook 0
        // known; from time frame 4 on the stream decodes what the whole request decodes
        ASSERT_EQ(s.codec[0].size(), 4u * ZONOS3_N_CODEBOOKS);
        for (size_t t = 0; t < 3; ++t) {
            for (int32_t j = 0; j < ZONOS3_N_CODEBOOKS; ++j) {
                EXPECT_EQ(code_of(s.codec[0], t, j), zonos3_prefix_frame[j]);
            }
        }
        std::vector<int32_t> all_whole;
        std::vector<int32_t> all_stream;
        for (size_t i = 0; i + 1 < whole.codec.size(); ++i) {
            all_whole.insert(all_whole.end(), whole.codec[i].begin(), whole.codec[i].end());
        }
        for (size_t i = 0; i + 1 < s.codec.size(); ++i) {
            all_stream.insert(all_stream.end(), s.codec[i].begin(), s.codec[i].end());
        }
        ASSERT_EQ(all_whole.size(), all_stream.size());
        EXPECT_EQ(code_of(all_stream, 3, 0), code_of(all_whole, 3, 0));
        for (int32_t j = 1; j < ZONOS3_N_CODEBOOKS; ++j) {
            EXPECT_EQ(code_of(all_stream, 3, j), -1);
        }
        EXPECT_TRUE(std::equal(all_whole.begin() + 4 * ZONOS3_N_CODEBOOKS, all_whole.end(),
                               all_stream.begin() + 4 * ZONOS3_N_CODEBOOKS));
    }
}

// The same seed repeats the audio sample for sample; another seed draws other codes.
TEST(Zonos3Speech, TheSeedFixesTheAudio) {
    ASSERT_NE(pair().mctx, nullptr);
    spoken a;
    spoken b;
    spoken c;
    ASSERT_TRUE(speak("hello", 7, false, 0, a));
    ASSERT_TRUE(speak("hello", 7, false, 0, b));
    ASSERT_TRUE(speak("hello", 8, false, 0, c));
    ASSERT_FALSE(a.samples.empty());
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.codec, b.codec);
    EXPECT_NE(a.codec, c.codec);
    EXPECT_NE(a.samples, c.samples);
}

// Streamed WAV output: the header with the data size left open, then the PCM16 bytes of the
// samples the same request gives as floats.
TEST(Zonos3Speech, StreamedWaveHoldsTheFloatSamples) {
    ASSERT_NE(pair().mctx, nullptr);
    spoken f;
    spoken w;
    ASSERT_TRUE(speak("hello", 42, true, 0, f));
    ASSERT_TRUE(speak("hello", 42, true, 1, w));
    std::vector<uint8_t> want;
    wav_write_header(want, 0xFFFFFFFFu, 44100, 1);
    wav_append_pcm16(want, f.samples.data(), f.samples.size());
    EXPECT_GT(w.early, 44u);
    EXPECT_EQ(w.bytes, want);
}

// The codec calls of a request rendered on a stream in order, then its flush; false on a failing call.
bool render_calls(mtmd_gen_state * st, const std::vector<std::vector<int32_t>> & calls, std::vector<float> & out) {
    for (size_t i = 0; i <= calls.size(); ++i) {
        mtmd_gen_audio_params p = mtmd_gen_audio_defaults(pair().mctx.get());
        p.mode = MTMD_GEN_AUDIO_MODE_WAV;
        const bool flush = i == calls.size();
        p.codes = flush ? nullptr : calls[i].data();
        p.n_codes = flush ? 0 : (int32_t) calls[i].size();
        mtmd_gen_audio_output o;
        if (mtmd_gen_audio_process(pair().mctx.get(), st, &p, &o) != 0) {
            return false;
        }
        out.insert(out.end(), o.samples, o.samples + o.n_samples);
    }
    return true;
}

// Two streams of one context rendering codec chunks at the same time give each stream the samples
// it gives alone, bit for bit: with nothing else on the context, and while another caller holds
// the context's lock throughout, which the renders must not wait for.
TEST(Zonos3Speech, TwoStreamsRenderingTogetherGiveWhatEachGivesAlone) {
    ASSERT_NE(pair().mctx, nullptr);
    spoken a, b;
    ASSERT_TRUE(speak("hello", 42, true, 0, a));
    ASSERT_TRUE(speak("world", 43, true, 0, b));
    ASSERT_GE(a.codec.size(), 2u);
    ASSERT_GE(b.codec.size(), 2u);
    std::vector<float> alone_a, alone_b;
    {
        state_ptr sa(mtmd_gen_state_init(pair().mctx.get(), 1));
        state_ptr sb(mtmd_gen_state_init(pair().mctx.get(), 1));
        ASSERT_TRUE(sa && sb);
        ASSERT_TRUE(render_calls(sa.get(), a.codec, alone_a));
        ASSERT_TRUE(render_calls(sb.get(), b.codec, alone_b));
    }
    ASSERT_FALSE(alone_a.empty());
    const struct {
        const char * what;
        bool lock_held;
    } rows[] = {
        {"nothing else holds the context", false},
        {"another caller holds the context's lock", true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // the states are made (under the context's lock) before anyone holds it
        state_ptr sa(mtmd_gen_state_init(pair().mctx.get(), 1));
        state_ptr sb(mtmd_gen_state_init(pair().mctx.get(), 1));
        ASSERT_TRUE(sa && sb);
        std::unique_lock<std::mutex> held(pair().mctx->mutex, std::defer_lock);
        if (r.lock_held) {
            held.lock();
        }
        std::vector<float> together_a, together_b;
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto run_a = std::async(std::launch::async, [&] {
            start.wait();
            return render_calls(sa.get(), a.codec, together_a);
        });
        auto run_b = std::async(std::launch::async, [&] {
            start.wait();
            return render_calls(sb.get(), b.codec, together_b);
        });
        go.set_value();
        // a generous bound only so that a render waiting for the held lock fails the test instead
        // of hanging it; the renders finish in well under a second
        const auto bound = std::chrono::minutes(2);
        const bool done =
            run_a.wait_for(bound) == std::future_status::ready && run_b.wait_for(bound) == std::future_status::ready;
        if (held.owns_lock()) {
            held.unlock();
        }
        EXPECT_TRUE(done) << "a render waited for the context's lock";
        ASSERT_TRUE(run_a.get());
        ASSERT_TRUE(run_b.get());
        ASSERT_EQ(together_a.size(), alone_a.size());
        EXPECT_EQ(std::memcmp(together_a.data(), alone_a.data(), alone_a.size() * sizeof(float)), 0);
        ASSERT_EQ(together_b.size(), alone_b.size());
        EXPECT_EQ(std::memcmp(together_b.data(), alone_b.data(), alone_b.size() * sizeof(float)), 0);
    }
}
