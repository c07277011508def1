// An lfm3a model speaking text through the library: the tiny backbone with the control tokens, a
// projector file whose depth transformer and codec compute, the pipeline of the generation helper
// and the context's generation process. The caller picks the text tokens; the pipeline draws the
// codes itself. The audio must be six inverse-transform hops per frame at 24000 Hz, bounded, the
// same for a seed and the same streamed as at once, in audio and interleaved mode and across a
// continuation of the sequence.
#include "speech-drive.h"
#include "speech-owners.h"
#include "lfm3a-fixtures.h"
#include "lfm3a-gen-projector-fixture.h"
#include "speech/mtmd-gen-audio.h"
#include "mtmd-helper-gen.h"
#include "mtmd-quiet-log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

const size_t SAMPLES_PER_FRAME = 6 * 320;   // positions per frame times the inverse transform's hop

// The fixture's file with codebook embeddings that hardly ever draw the end code: each codebook's
// values come in pairs of opposite rows (so one of each pair scores at least 0) and the end value's
// row is zero. With quiet, the codec's output projection is scaled down and its magnitude half
// biased low, so that the samples stay well inside full scale. The caller decides how long such a
// model speaks.
projector_file speaking_file(bool quiet) {
    using namespace lfm3a_gen_sizes;
    projector_file f = lfm3a_gen_projector_file(16);
    const std::vector<float> r = random_uniform((size_t) (DW * V * NCB), -40.0f, 40.0f, 31);
    std::vector<float> e((size_t) (DW * V * NCB), 0.0f);
    for (int64_t k = 0; k < NCB; ++k) {
        for (int64_t u = 0; u + 1 < V; ++u) {
            for (int64_t i = 0; i < DW; ++i) {
                const int64_t from = u % 2 == 0 ? u : u - 1;
                const float v = r[(size_t) (i + DW * (from + V * k))];
                e[(size_t) (i + DW * (u + V * k))] = u % 2 == 0 ? v : -v;
            }
        }
    }
    f.add_f32_values("a.gen.code.embd.weight", {DW, V, NCB}, e);
    if (quiet) {
        f.add_f32_values("a.gen.wav.tfm.out_proj.weight", {H, OUT},
                         random_uniform((size_t) (H * OUT), -0.02f, 0.02f, 37));
        std::vector<float> b((size_t) OUT, 0.0f);
        std::fill(b.begin(), b.begin() + OUT / 2, -4.0f);
        f.add_f32_values("a.gen.wav.tfm.out_proj.bias", {OUT}, b);
    }
    return f;
}

mtmd_ptr load(const projector_file & f, const char * stem, tarn_model * backbone, std::string & path) {
    path = f.write_temp(stem);
    return load_test_projector(path, backbone);
}

// The models loaded once for the program: one that speaks until the caller stops it, the same with
// the fixture's own loud codec, and the fixture's own, whose random codebooks soon draw the end
// code. The files are removed at the end.
class lfm3a_pair {
public:
    lfm3a_pair() {
        speaking = load(speaking_file(true), "lfm3a-speech", backbone.get(), path_speaking_);
        loud = load(speaking_file(false), "lfm3a-speech-loud", backbone.get(), path_loud_);
        ending = load(lfm3a_gen_projector_file(16), "lfm3a-speech-end", backbone.get(), path_ending_);
    }
    ~lfm3a_pair() {
        std::remove(path_speaking_.c_str());
        std::remove(path_loud_.c_str());
        std::remove(path_ending_.c_str());
    }

    lfm3a_backbone backbone;
    mtmd_ptr speaking, loud, ending;

private:
    std::string path_speaking_, path_loud_, path_ending_;
};

const lfm3a_pair & pair() {
    static const lfm3a_pair p;
    return p;
}

// One request on a helper over a context the caller keeps.
struct request {
    std::string text;
    int32_t n_past = 0;
    int32_t continue_mode = 0;
    uint32_t seed = 11;
    float temperature = -1.0f;   // the family default
    bool loud = false;           // on the model whose codec overshoots full scale
    bool ending = false;         // on the model that soon draws the end code
    bool stream = false;
    int max_steps = 40;   // steps before the caller stops the request itself
    // the token the caller "samples" at text step i (counted over the text steps only)
    std::function<tarn_token(int)> text_token = [](int) { return LFM3A_TOK_IM_END; };
};

struct spoken {
    int32_t rate = 0;
    std::vector<float> samples;
    std::vector<size_t> hand_outs;   // bytes of every non-empty hand-out
    std::string kinds;   // per step: T text, A audio frame, e the end-of-audio frame of a continuation, E end
    int frames = 0;      // audio frames that were not the end of the audio
};

// The sequence's positions after the last request.
int32_t positions(tarn_context * ctx) { return (int32_t) tarn_memory_seq_pos_max(tarn_get_memory(ctx), 0) + 1; }

// The tokens decoded from position 0 on sequence 0, as a conversation before a continuation.
bool decode_tokens(tarn_context * ctx, const std::vector<int32_t> & tokens) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); ++i) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return false;
        }
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == tokens.size());
    }
    return tarn_process(ctx, 1, b.get()) == 0;
}

// Runs r on a fresh helper over ctx. With stream, the output is taken after every step and joined.
bool speak(tarn_context * ctx, const request & r, spoken & out) {
    helper_ptr h(mtmd_helper_gen_audio_init(ctx, (r.ending ? pair().ending
                                                  : r.loud ? pair().loud
                                                           : pair().speaking)
                                                     .get()));
    if (!h) {
        return false;
    }
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    p.text = r.text.data();
    p.text_len = r.text.size();
    p.n_past = r.n_past;
    p.continue_mode = r.continue_mode;
    p.seed = r.seed;
    p.temperature = r.temperature;
    p.wav = 0;
    p.stream = r.stream;
    if (mtmd_helper_gen_audio_start(h.get(), &p) != 0) {
        return false;
    }
    const int32_t left = decode_whole_prompt(h.get(), 4);
    const float * row = tarn_get_embeddings_ith(ctx, -1);
    if (left < 0 || row == nullptr) {
        return false;
    }
    speech_hand_outs hand;
    const auto take = [&]() { return hand.take(h.get()); };
    std::vector<float> hidden(row, row + 16);
    int n_text = 0;
    // An audio step after which a token is wanted ended the audio, unless it closed an interleaved
    // audio turn of twelve frames before the end of the text.
    bool interleaved = r.continue_mode == 3 || r.text.find("<|mixed_start|>") != std::string::npos;
    bool text_done = false;
    int run = 0;
    for (int s = 0; s < r.max_steps; ++s) {
        const bool text = mtmd_helper_gen_audio_needs_token(h.get());
        const tarn_token tok = text ? r.text_token(n_text++) : -1;
        text_done = text_done || (interleaved && tok == LFM3A_TOK_TEXT_END);
        const float * next = nullptr;
        bool end = false;
        if (mtmd_helper_gen_audio_step(h.get(), tok, hidden.data(), &next, &end) != 0) {
            return false;
        }
        if (end) {
            out.kinds += 'E';
            break;
        }
        run = text ? 0 : run + 1;
        if (!text && mtmd_helper_gen_audio_needs_token(h.get()) && !(interleaved && !text_done && run == 12)) {
            out.kinds += 'e';
            interleaved = false;
        } else {
            out.kinds += text ? 'T' : 'A';
            out.frames += text ? 0 : 1;
        }
        if (next == nullptr || (r.stream && !take())) {
            return false;
        }
        hidden.assign(next, next + 16);
    }
    if (mtmd_helper_gen_audio_finish(h.get()) != 0 || !take()) {
        return false;
    }
    out.rate = hand.rate;
    out.hand_outs = hand.sizes;
    out.samples = hand.samples();
    return hand.bytes.size() % sizeof(float) == 0;
}

// A new request on a fresh context.
bool speak(const request & r, spoken & out) {
    arch_context_ptr ctx = pair().backbone.context(256);
    return ctx && speak(ctx.get(), r, out);
}

// The largest magnitude; every sample must be finite and within full scale.
double expect_bounded(const std::vector<float> & s) {
    double peak = 0.0;
    size_t bad = 0;
    for (const float x : s) {
        bad += std::isfinite(x) && std::fabs(x) <= 1.0f ? 0 : 1;
        peak = std::fmax(peak, std::fabs((double) x));
    }
    EXPECT_EQ(bad, 0u) << "peak " << peak;
    return peak;
}

request audio_request(uint32_t seed, bool stream) {
    request r;
    r.text = "hi<|audio_start|>";
    r.seed = seed;
    r.stream = stream;
    return r;
}

// The conversation "ab" on the sequence, then "c" continued in interleaved mode; the text ends
// with the caller's 9th text token.
request interleaved_request(uint32_t seed, bool stream) {
    request r;
    r.text = "c";
    r.n_past = 2;
    r.continue_mode = 3;
    r.seed = seed;
    r.stream = stream;
    r.max_steps = 60;
    r.text_token = [](int i) { return i < 8 ? LFM3A_TOK_A + i : i == 8 ? LFM3A_TOK_TEXT_END : LFM3A_TOK_IM_END; };
    return r;
}

bool speak_interleaved(const request & r, spoken & out) {
    arch_context_ptr ctx = pair().backbone.context(256);
    return ctx && decode_tokens(ctx.get(), {LFM3A_TOK_A, LFM3A_TOK_A + 1}) && speak(ctx.get(), r, out);
}

}   // namespace

TEST(Lfm3aSpeech, TheModelLoadsAsAnLfm3aGenerator) {
    ASSERT_NE(pair().backbone.get(), nullptr);
    ASSERT_NE(pair().speaking, nullptr);
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(pair().speaking.get());
    EXPECT_EQ(info.family, MTMD_GEN_FAMILY_LFM3A);
    EXPECT_EQ(info.sample_rate, 24000);
    EXPECT_EQ(info.n_channels, 1);
}

// Every frame the codec decodes hands out six hops; the stream joins to the samples of the
// request without it, and the same seed repeats them bit for bit.
TEST(Lfm3aSpeech, TextBecomesSixHopsPerFrameStreamedOrNot) {
    ASSERT_NE(pair().speaking, nullptr);
    const struct {
        const char * what;
        std::function<request(uint32_t, bool)> make;
        bool interleaved;
    } rows[] = {
        {"audio mode", audio_request, false},
        {"interleaved continuation", interleaved_request, true},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.what);
        const auto run = [&](uint32_t seed, bool stream, spoken & s) {
            return row.interleaved ? speak_interleaved(row.make(seed, stream), s) : speak(row.make(seed, stream), s);
        };
        spoken whole, again, streamed;
        ASSERT_TRUE(run(11, false, whole));
        EXPECT_EQ(whole.rate, 24000);
        EXPECT_GT(whole.frames, 0) << whole.kinds;
        EXPECT_EQ(whole.samples.size(), (size_t) whole.frames * SAMPLES_PER_FRAME) << whole.kinds;
        const double peak = expect_bounded(whole.samples);
        EXPECT_GT(peak, 1e-4);
        EXPECT_LT(peak, 0.99);

        ASSERT_TRUE(run(11, false, again));
        EXPECT_EQ(again.kinds, whole.kinds);
        EXPECT_EQ(again.samples, whole.samples);

        ASSERT_TRUE(run(11, true, streamed));
        EXPECT_EQ(streamed.kinds, whole.kinds);
        EXPECT_GT(streamed.hand_outs.size(), 1u);
        ASSERT_EQ(streamed.samples.size(), whole.samples.size());
        EXPECT_EQ(std::memcmp(streamed.samples.data(), whole.samples.data(), whole.samples.size() * sizeof(float)), 0);
    }
}

// The codebook order and the codes are drawn from the request's seed.
TEST(Lfm3aSpeech, AnotherSeedChangesTheAudio) {
    ASSERT_NE(pair().speaking, nullptr);
    spoken a, b;
    ASSERT_TRUE(speak(audio_request(21, false), a));
    ASSERT_TRUE(speak(audio_request(22, false), b));
    ASSERT_FALSE(a.samples.empty());
    EXPECT_TRUE(a.kinds != b.kinds || a.samples != b.samples);
}

// Interleaved turns of six text tokens and twelve frames run through the real generator; after
// the end of the text every step is a frame.
TEST(Lfm3aSpeech, InterleavedTurnsAlternateUntilTheTextEnds) {
    ASSERT_NE(pair().speaking, nullptr);
    spoken s;
    ASSERT_TRUE(speak_interleaved(interleaved_request(11, false), s));
    EXPECT_EQ(s.kinds, std::string(6, 'T') + std::string(12, 'A') + "TTT" + std::string(39, 'A'));
    EXPECT_EQ(s.frames, 51);
}

// A continuation whose first frame is the end of the audio goes back to text without a sample:
// the codec that took no frame has no tail to flush.
TEST(Lfm3aSpeech, AContinuationWhoseFirstFrameEndsHandsOutNothing) {
    ASSERT_NE(pair().ending, nullptr);
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "at once");
        arch_context_ptr ctx = pair().backbone.context(256);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(decode_tokens(ctx.get(), {LFM3A_TOK_A, LFM3A_TOK_A + 1}));
        request r;
        r.text = "c";
        r.n_past = 2;
        r.continue_mode = 2;
        r.ending = true;
        r.stream = stream;
        spoken s;
        ASSERT_TRUE(speak(ctx.get(), r, s));
        EXPECT_EQ(s.kinds, "eE");
        EXPECT_TRUE(s.samples.empty()) << s.samples.size();
        EXPECT_TRUE(s.hand_outs.empty());
    }
}

// An audio request, then a continuation of the same sequence asking for audio again: the second
// request decodes after the first one's positions and speaks on from there.
TEST(Lfm3aSpeech, AContinuationSpeaksOnAfterTheFirstRequest) {
    ASSERT_NE(pair().speaking, nullptr);
    arch_context_ptr ctx = pair().backbone.context(256);
    ASSERT_NE(ctx, nullptr);
    spoken first, second;
    request r = audio_request(11, false);
    r.max_steps = 6;
    ASSERT_TRUE(speak(ctx.get(), r, first));
    const int32_t n_past = positions(ctx.get());
    ASSERT_GT(n_past, 0);
    request c;
    c.text = "d";
    c.n_past = n_past;
    c.continue_mode = 2;
    c.seed = 12;
    c.max_steps = 6;
    ASSERT_TRUE(speak(ctx.get(), c, second));
    // the prompt's "d" and "<|audio_start|>", then one position for every step but the last
    const size_t fed = second.kinds.size() - (second.kinds.back() == 'E' ? 1 : 0);
    EXPECT_EQ(positions(ctx.get()), n_past + 2 + (int32_t) fed) << second.kinds;
    EXPECT_EQ(second.samples.size(), (size_t) second.frames * SAMPLES_PER_FRAME) << second.kinds;
    EXPECT_GT(expect_bounded(second.samples), 1e-4);
}

// A codec whose log magnitudes are far too large hands out samples clipped to full scale, never
// beyond it nor infinite, streamed or not.
TEST(Lfm3aSpeech, AnOvershootingSpectrumIsClippedToFullScale) {
    ASSERT_NE(pair().loud, nullptr);
    spoken whole, streamed;
    request r = audio_request(11, false);
    r.loud = true;
    r.max_steps = 4;
    ASSERT_TRUE(speak(r, whole));
    ASSERT_EQ(whole.frames, 4);
    ASSERT_EQ(whole.samples.size(), 4 * SAMPLES_PER_FRAME);
    EXPECT_EQ(expect_bounded(whole.samples), 1.0);
    r.stream = true;
    ASSERT_TRUE(speak(r, streamed));
    EXPECT_EQ(streamed.samples, whole.samples);
}
