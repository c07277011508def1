// tiny_voca's waveform step through the generation process: the request checks (each before any
// generator graph runs), frames per phoneme from the predicted durations, the frame limit, the pitch
// range, 256 samples per frame, and one frame stack through a generator text model against the
// same rows decoded through the model library. The duration and head graphs are stand-ins that
// hand back the first two values of each encoder state and padded acoustic rows.
#include "context/mtmd-context.h"
#include "speech/mtmd-gen-audio.h"
#include "speech/mtmd-gen-tiny-voca.h"

#include "gen-lm-fixtures.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "projector-fixtures-audio.h"
#include "projector-graph-env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A namespace-scope initializer, so the environment is registered before main starts the tests.
// googletest owns it from then on, and this pointer must not be deleted.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

constexpr int64_t C = 32;
// Length of the class table. Token ids run from 0 to 11, and 12 is the first id refused as out of
// range.
constexpr int32_t N_CLASSES = 12;
// token 1 has class 1, token 2 class 2, every other class 0
const std::vector<float> k_classes = {0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Lets a unique_ptr release the state through the library's own free function instead of delete.
struct state_free {
    void operator()(mtmd_gen_state * s) const { mtmd_gen_state_free(s); }
};
using state_ptr = std::unique_ptr<mtmd_gen_state, state_free>;

// A tiny_voca projector with both frame stacks, on the CPU.
class voca_env {
public:
    // voicing_head: when given, the prosody heads are constant (pitch head 0, voicing head this
    // value, energy head 0) and only the voicing feature reaches the frame rows.
    explicit voca_env(float voicing_head = std::numeric_limits<float>::quiet_NaN()) {
        projector_file f(5);
        f.add_model(projector_fixture_audio_type("tiny_voca"), projector_audio_test_dims());
        f.set_u32("clip.gen.audio.attention.head_count", 4);
        f.add_f32_values("a.gen.token_class", {N_CLASSES, 1}, k_classes);
        // The NaN default fails this test, so a plain voca_env() overrides none of the prosody
        // tensors.
        if (std::isfinite(voicing_head)) {
            // With zero weights each head returns its bias whatever the frame row holds, which
            // makes the voicing head exactly voicing_head on every frame.
            f.add_f32_values("a.gen.prosody_head.weight", {C, 3}, std::vector<float>(3 * C, 0.0f));
            f.add_f32_values("a.gen.prosody_head.bias", {3, 1}, {0.0f, voicing_head, 0.0f});
            // Three weights per output channel, in the order pitch, voicing, energy. Index c * 3 +
            // 1 is therefore the voicing weight of channel c, and the zeros left beside it shut
            // out the other two features.
            std::vector<float> q(3 * C, 0.0f);
            for (size_t c = 0; c < (size_t) C; ++c) {
                q[c * 3 + 1] = 0.5f;
            }
            f.add_f32_values("a.gen.prosody_proj.weight", {3, C}, q);
            f.add_f32_values("a.gen.prosody_proj.bias", {C, 1}, std::vector<float>(C, 0.0f));
        }
        mtmd_hparams hp;
        // Both stacks read and write rows of C values, so their width has to equal C. Four heads
        // then take 8 values each.
        hp.n_embd = (int32_t) C;
        hp.n_ff = 48;
        hp.n_head = 4;
        hp.eps = 1e-5f;
        add_group(f, voca_group(hp, "a.gen.prosody.", 2));
        add_group(f, voca_group(hp, "a.gen.acoustic.", 5));
        path_ = f.write_temp("gen-tiny-voca");
        mtmd_context_params p = mtmd_context_params_default();
        p.use_gpu = false;
        p.warmup = false;
        p.print_timings = false;
        p.n_threads = 2;
        p.flash_attn_type = 0;   // the reference decode runs without flash attention too
        // A constructor cannot use googletest's ASSERT macros, so a failed build shows up as a
        // null ctx, which the tests check before they use it.
        ctx = mtmd_context_build(path_.c_str(), nullptr, p, false);
        state.reset(mtmd_gen_state_init(ctx.get(), 7));
    }
    ~voca_env() { std::remove(path_.c_str()); }

    // Members are destroyed in reverse order, so declaring state after ctx frees the state while
    // the context it was made from still exists.
    std::unique_ptr<mtmd_context> ctx;
    state_ptr state;

private:
    std::string path_;
};

// The stand-ins of the duration and head graphs; counts the graphs they build for each process.
class stand_in_graphs {
public:
    // The builder lambda captures this and the stub holds the address of args_, so an instance has
    // to stay where it was constructed for as long as it is in use.
    stand_in_graphs() :
        stub_(
            PROJECTOR_TYPE_TINY_VOCA, [this](mtmd_graph & g) { return body(g); }, &args_) {}
    // Both counts start at zero and only grow. A test that wants the count of a single request
    // makes a new object for it.
    int n_durations = 0;
    int n_heads = 0;

private:
    nabla_tensor * body(mtmd_graph & g) {
        nabla_context * ctx0 = g.ctx0;
        // One row of C values per frame or token. n_frames is read from args_ at build time, so
        // the same body serves requests of any length.
        nabla_tensor * in = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, C, args_.n_frames);
        nabla_set_name(in, "inp_feats");
        nabla_set_input(in);
        nabla_tensor * out = nullptr;
        if (args_.gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_IN) {
            ++n_durations;
            // The view keeps the first two values of each row and steps by the full input row,
            // which leaves gaps of C - 2 = 30 values. nabla_cont packs them into a dense 2 x
            // n_frames tensor: log-duration, then audibility.
            out = nabla_cont(ctx0, nabla_view_2d(ctx0, in, 2, args_.n_frames, in->nb[1], 0));
        } else {
            ++n_heads;
            // Each row is scaled by 0.1 and padded at its end with 134 - 32 = 102 zeros. The
            // result depends on the stack's output, so a change in the frame rows can still reach
            // the samples.
            out = nabla_pad(ctx0, nabla_scale(ctx0, in, 0.1f), 134 - (int) C, 0, 0, 0);
        }
        nabla_set_name(out, "out_feats");
        nabla_set_output(out);
        return out;
    }

    // Declared before stub_, so it is constructed before the stub takes its address and destroyed
    // after the stub is gone.
    mtmd_graph_args args_;
    stub_builder_for stub_;
};

// One token's encoder state whose first two values are what the stand-in duration graph returns.
struct token {
    int32_t id;
    // Natural log of the frame count plus one: log(11) stands for 10 frames at speed 1.
    float log_dur;
    // Matters for class 0 tokens, which get frames only when this is above zero. Tokens of class 1
    // and 2 get theirs even at -1.
    float audible;
};

// params holds raw pointers into codes and feats. Moving a request carries the buffers along and
// keeps the pointers good, but the params of a copy would still point into the original.
struct request {
    std::vector<int32_t> codes;
    std::vector<float> feats;
    mtmd_gen_audio_params params;
};

// Lays feats out as one row of zeros, the voice row, then one encoder state per token. Two tokens
// give 4 rows, or 128 floats.
request make_request(mtmd_context * ctx, const std::vector<token> & tokens, float speed) {
    request r;
    r.params = mtmd_gen_audio_defaults(ctx);
    r.feats.assign((tokens.size() + 2) * (size_t) C, 0.0f);
    for (size_t c = 0; c < (size_t) C; ++c) {
        r.feats[(size_t) C + c] = 0.05f * (float) c - 0.5f;   // the voice row
    }
    for (size_t j = 0; j < tokens.size(); ++j) {
        r.codes.push_back(tokens[j].id);
        // Token j sits two rows down, after the zero row and the voice row.
        float * s = r.feats.data() + (j + 2) * (size_t) C;
        // Values 0 and 1 are left for the duration and the audibility. The rest is a sine shifted
        // by 7 steps per token, so the states differ between positions but repeat exactly from one
        // request to the next.
        for (size_t c = 2; c < (size_t) C; ++c) {
            s[c] = std::sin(0.3f * (float) (c + 7 * j));
        }
        s[0] = tokens[j].log_dur;
        s[1] = tokens[j].audible;
    }
    // The pointers are taken only after the last push_back, because a growing vector may move its
    // buffer and leave an earlier address dangling.
    r.params.codes = r.codes.data();
    r.params.n_codes = (int32_t) r.codes.size();
    r.params.feats = r.feats.data();
    r.params.n_feats = r.feats.size();
    r.params.speed = speed;
    return r;
}

// exp(log(401)) - 1 = 400, so this log-duration sits right at the upper clamp.
const float k_ln401 = std::log(401.0f);

// The count is exp(log_dur) - 1, limited to 400, divided by the speed, rounded, and raised to at
// least 1. The limit comes before the speed: a log-duration of 10 means about 22025 frames, cut to
// 400, and speed 0.25 then stretches them to 1600. log(9) at speed 4 gives 8 / 4 = 2. NaN and
// negative durations end at 1.
TEST(GenTinyVoca, TokenFramesFollowTheClampedDuration) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float log_dur, speed;
        int64_t frames;
    } rows[] = {
        {10.0f, 1.0f, 400},        {10.0f, 2.0f, 200},
        {10.0f, 4.0f, 100},        {10.0f, 0.25f, 1600},
        {k_ln401, 1.0f, 400},      {std::log(11.0f), 1.0f, 10},
        {std::log(9.0f), 4.0f, 2}, {0.0f, 1.0f, 1},
        {-3.0f, 1.0f, 1},          {nan, 1.0f, 1},
        {std::log(1.4f), 1.0f, 1},   // 0.4 rounds down to 0, then at least one
        {std::log(2.6f), 1.0f, 2},   // 1.6 rounds up
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.log_dur) + " at speed " + std::to_string(r.speed));
        EXPECT_EQ(tiny_voca_token_frames(r.log_dur, r.speed), r.frames);
    }
}

// The pitch is 200 * exp(h0) Hz, held between 50 and 600. h0 = 0 gives 200 and log(0.5) gives 100,
// while a value just below log(0.25) would give about 49.5 and is raised to 50. NaN lands on the
// lower bound.
TEST(GenTinyVoca, PitchStaysWithinFiftyAndSixHundredHertz) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float h0;
        double hz;
    } rows[] = {
        {std::log(0.25f) - 0.01f, 50.0},
        {-inf, 50.0},
        {std::numeric_limits<float>::quiet_NaN(), 50.0},
        {std::log(3.0f) + 0.01f, 600.0},
        {inf, 600.0},
        {0.0f, 200.0},
        {std::log(0.5f), 100.0},
        {1.0f, 200.0 * std::exp(1.0)},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.h0);
        // The tolerance is relative, 0.05 Hz at 50 Hz and 0.6 Hz at 600 Hz.
        EXPECT_NEAR(tiny_voca_pitch(r.h0), r.hz, 1e-3 * r.hz);
    }
}

// Frames come from the durations and the classes; each frame becomes 256 samples.
TEST(GenTinyVoca, SamplesFollowTheFramesOfEachPhoneme) {
    voca_env env;
    ASSERT_NE(env.ctx, nullptr);
    ASSERT_NE(env.state, nullptr);
    // In the third case both class 0 tokens drop out, and the class 1 token with log-duration -5
    // still gets the minimum of one frame. In the fourth, log(11) at speed 2 gives 10 / 2 = 5
    // frames and the clamped token 400 / 2 = 200.
    const struct {
        const char * what;
        std::vector<token> tokens;
        float speed;
        int64_t frames;
    } rows[] = {
        {"log-duration 10 at speed 1", {{1, 10.0f, -1.0f}}, 1.0f, 400},
        {"log-duration 10 at speed 2", {{1, 10.0f, -1.0f}}, 2.0f, 200},
        {"class 0, audibility 0 and below: no frames",
         {{0, 10.0f, 0.0f}, {3, 10.0f, -2.0f}, {1, -5.0f, -1.0f}},
         1.0f,
         1},
        {"class 0 but audible", {{0, std::log(11.0f), 0.5f}, {2, 10.0f, -1.0f}}, 2.0f, 5 + 200},
        {"slowest speed", {{4, std::log(11.0f), 1.0f}}, 0.25f, 40},
        {"fastest speed", {{4, std::log(9.0f), 1.0f}}, 4.0f, 2},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        stand_in_graphs graphs;
        request q = make_request(env.ctx.get(), r.tokens, r.speed);
        mtmd_gen_audio_output out;
        ASSERT_EQ(mtmd_gen_audio_process(env.ctx.get(), env.state.get(), &q.params, &out), 0);
        // For 205 frames this is 205 * 256 = 52480 samples.
        ASSERT_EQ(out.n_samples, (size_t) (r.frames * 256));
        ASSERT_NE(out.samples, nullptr);
        for (size_t i = 0; i < out.n_samples; ++i) {
            ASSERT_TRUE(std::isfinite(out.samples[i])) << i;
        }
        EXPECT_GE(graphs.n_durations, 1);
        EXPECT_GE(graphs.n_heads, 1);
    }
}

// Returns a copy of the samples, so a result can be compared after later renders. A failed request
// gives an empty vector, which the callers' size checks turn into a test failure.
std::vector<float> render(voca_env & env, const std::vector<token> & tokens) {
    stand_in_graphs graphs;
    request q = make_request(env.ctx.get(), tokens, 1.0f);
    mtmd_gen_audio_output out;
    if (mtmd_gen_audio_process(env.ctx.get(), env.state.get(), &q.params, &out) != 0) {
        return {};
    }
    return std::vector<float>(out.samples, out.samples + out.n_samples);
}

// A token of class 2 is voiced whatever its voicing head says: with the head at -3 it sounds as a
// class-1 token does with the head at +3, while a class-1 token at -3 stays unvoiced.
TEST(GenTinyVoca, ClassTwoTokensAreAlwaysVoiced) {
    // The two projectors are built alike except for the constant voicing head.
    voca_env unvoiced(-3.0f), voiced(3.0f);
    ASSERT_NE(unvoiced.ctx, nullptr);
    ASSERT_NE(voiced.ctx, nullptr);
    const float d = std::log(4.0f);   // three frames each
    // forced and by_head are each the first render on a newly made state, so nothing a state might
    // carry between requests can set them apart. Keep that if renders are added.
    const std::vector<float> forced = render(unvoiced, {{2, d, 1.0f}, {2, d, 1.0f}});
    const std::vector<float> plain = render(unvoiced, {{1, d, 1.0f}, {1, d, 1.0f}});
    const std::vector<float> by_head = render(voiced, {{1, d, 1.0f}, {1, d, 1.0f}});
    ASSERT_EQ(forced.size(), (size_t) 6 * 256);
    ASSERT_EQ(plain.size(), forced.size());
    ASSERT_EQ(by_head.size(), forced.size());
    // Exact equality is meant: the class may act on the samples only by way of the voicing
    // decision. The check after it makes sure that voicing is audible at all, since otherwise this
    // one would hold for any pair.
    EXPECT_EQ(forced, by_head);
    EXPECT_NE(forced, plain);
}

// Refused requests, each with its exact text and before any generator graph is built.
TEST(GenTinyVoca, BadRequestsAreRefusedBeforeAnyGraph) {
    voca_env env;
    ASSERT_NE(env.ctx, nullptr);
    const std::string tag = "mtmd_gen_wav_tiny_voca: ";
    const std::string needs =
        tag + "tiny_voca requires the phoneme tokens, the voice row and the encoder state of each token\n";
    const std::string speed = tag + "speed must be between 0.25 and 4\n";
    // Both ids and both durations are valid, so a refusal can only come from the one change a row
    // makes.
    const std::vector<token> two = {{1, 1.0f, 1.0f}, {2, 1.0f, 1.0f}};
    const struct {
        const char * what;
        void (*change)(request &);
        std::string message;
    } rows[] = {
        {"speed 0.24", [](request & q) { q.params.speed = 0.24f; }, speed},
        {"speed 4.01", [](request & q) { q.params.speed = 4.01f; }, speed},
        {"speed NaN", [](request & q) { q.params.speed = std::numeric_limits<float>::quiet_NaN(); }, speed},
        {"speed infinite", [](request & q) { q.params.speed = std::numeric_limits<float>::infinity(); }, speed},
        {"a token equal to the table length", [](request & q) { q.codes[1] = N_CLASSES; },
         tag + "token out of range (12)\n"},
        {"a negative token", [](request & q) { q.codes[0] = -1; }, tag + "token out of range (-1)\n"},
        {"mode 0", [](request & q) { q.params.mode = MTMD_GEN_AUDIO_MODE_CODES; }, needs},
        {"one row too few", [](request & q) { q.params.n_feats -= (size_t) C; }, needs},
        {"no tokens", [](request & q) { q.params.codes = nullptr; }, needs},
        {"zero tokens", [](request & q) { q.params.n_codes = 0; }, needs},
        {"no features", [](request & q) { q.params.feats = nullptr; }, needs},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        stand_in_graphs graphs;
        request q = make_request(env.ctx.get(), two, 1.0f);
        q.params.codes = q.codes.data();
        r.change(q);
        // Keeps the null that the "no tokens" row sets. In the other rows codes points at q's own
        // vector, whose elements were edited in place.
        if (q.params.codes != nullptr) {
            q.params.codes = q.codes.data();
        }
        // Has to exist before the call, as it collects the lines logged while it is alive.
        mtmd_log_lines log;
        mtmd_gen_audio_output out;
        EXPECT_EQ(mtmd_gen_audio_process(env.ctx.get(), env.state.get(), &q.params, &out), 1);
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR));
        EXPECT_EQ(out.samples, nullptr);
        EXPECT_EQ(out.n_samples, 0u);
        // Zero for both kinds means the request was turned down before even the duration graph was
        // built.
        EXPECT_EQ(graphs.n_durations + graphs.n_heads, 0);
    }
}

// An utterance of 3000 frames is rendered; 3001 are refused with their count before the stacks run.
TEST(GenTinyVoca, AtMostThreeThousandFrames) {
    voca_env env;
    ASSERT_NE(env.ctx, nullptr);
    const float to_200 = std::log(201.0f), to_201 = std::log(202.0f);
    // The sums below rely on these exact counts: 7 * 400 + 201 = 3001 and 7 * 400 + 200 = 3000.
    // Checking them first keeps a rounding change in the logarithm from looking like a wrong
    // limit.
    ASSERT_EQ(tiny_voca_token_frames(to_200, 1.0f), 200);
    ASSERT_EQ(tiny_voca_token_frames(to_201, 1.0f), 201);
    std::vector<token> tokens(7, token{1, 10.0f, 1.0f});
    tokens.push_back({1, to_201, 1.0f});
    stand_in_graphs graphs;
    request q = make_request(env.ctx.get(), tokens, 1.0f);
    mtmd_gen_audio_output out;
    {
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_gen_audio_process(env.ctx.get(), env.state.get(), &q.params, &out), 1);
        EXPECT_TRUE(log.has("mtmd_gen_wav_tiny_voca: the utterance has 3001 frames, it must have 1 to 3000, split "
                            "the text\n",
                            NABLA_LOG_LEVEL_ERROR));
        EXPECT_EQ(out.n_samples, 0u);
    }
    // make_request copies the log-durations into feats, so the request must be built again after
    // the token changes.
    tokens.back().log_dur = to_200;
    q = make_request(env.ctx.get(), tokens, 1.0f);
    ASSERT_EQ(mtmd_gen_audio_process(env.ctx.get(), env.state.get(), &q.params, &out), 0);
    EXPECT_EQ(out.n_samples, (size_t) 3000 * 256);
}

// Each input row's output embedding from a plain non-causal decode of the rows as one sequence.
std::vector<float> decoded_rows(tarn_model * model, const std::vector<float> & rows) {
    tarn_context_params p = tarn_context_default_params();
    // 64 positions hold the longest input used here, 23 rows. The batch and micro-batch sizes
    // match, so all rows are computed together, which attention to later rows depends on.
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 1;
    p.n_threads_batch = 1;
    p.embeddings = true;
    p.pooling_type = 0;
    p.attention_type = 1;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    tarn_context * ctx = tarn_init_from_model(model, p);
    if (ctx == nullptr) {
        // An empty result fails the caller's size check, so no separate error path is needed.
        return {};
    }
    tarn_batch_ext * b = tarn_batch_ext_init(ctx);
    const size_t n = rows.size() / (size_t) C;
    for (size_t i = 0; i < n; ++i) {
        // Each row is added by itself to sequence 0, and the returned index ties its position and
        // its output flag to it.
        const int32_t idx = tarn_batch_ext_add_embd(b, 0, {rows.data() + i * (size_t) C, 1, (uint64_t) C});
        // All four position components carry the row number, so the rows are numbered 0, 1, 2 and
        // so on in every component.
        const tarn_pos pos[4] = {(tarn_pos) i, (tarn_pos) i, (tarn_pos) i, (tarn_pos) i};
        tarn_batch_ext_set_pos_multi(b, idx, pos);
        tarn_batch_ext_set_output(b, idx, true);
    }
    std::vector<float> out;
    if (tarn_process(ctx, 1, b) == 0) {
        for (size_t i = 0; i < n; ++i) {
            const float * e = tarn_get_embeddings_ith(ctx, (int32_t) i);
            if (e == nullptr) {
                // Drops the rows gathered so far, so the caller gets either every row or none.
                out.clear();
                break;
            }
            out.insert(out.end(), e, e + C);
        }
    }
    tarn_batch_ext_free(b);
    tarn_free(ctx);
    return out;
}

// Looks only at the length both vectors share and returns 0 when one is empty, so the sizes have
// to be compared separately.
double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        m = std::fmax(m, std::fabs((double) a[i] - (double) b[i]));
    }
    return m;
}

// A frame stack equals the rows decoded without the causal mask; the first row sees the last.
TEST(GenTinyVoca, FrameStackIsOneNonCausalSequence) {
    voca_env env;
    ASSERT_NE(env.ctx, nullptr);
    for (tarn_model * model : {env.ctx->prosody_lm.get(), env.ctx->acoustic_lm.get()}) {
        ASSERT_NE(model, nullptr);
        for (const size_t n_rows : {1u, 5u, 23u}) {
            SCOPED_TRACE(n_rows);
            // The seed changes with the length, so the 5-row input is not drawn from the same seed
            // as the 23-row one.
            const std::vector<float> rows = random_uniform(n_rows * (size_t) C, -1.0f, 1.0f, 31 + (uint32_t) n_rows);
            std::vector<float> got;
            ASSERT_TRUE(tiny_voca_stack(*env.ctx, model, rows, got));
            const std::vector<float> want = decoded_rows(model, rows);
            ASSERT_EQ(want.size(), rows.size());
            ASSERT_EQ(got.size(), rows.size());
            EXPECT_LT(max_abs_diff(got, want), 1e-4);
            if (n_rows > 1) {
                std::vector<float> changed = rows;
                // Only the last value of the last row changes. Under a causal mask the first row
                // could not depend on it and the difference below would be exactly 0. A single row
                // has no later row to see, so that length is skipped.
                changed.back() += 1.0f;
                std::vector<float> again;
                ASSERT_TRUE(tiny_voca_stack(*env.ctx, model, changed, again));
                EXPECT_GT(std::fabs(again[0] - got[0]) + std::fabs(again[1] - got[1]), 0.0f);
            }
        }
    }
    // rows that are not whole rows, none, or no model: no context
    const std::string no_ctx = "tiny_voca_stack: failed to create the context of a frame stack\n";
    std::vector<float> out;
    // Created after the successful runs, so the three refusals below account for the whole count.
    mtmd_log_lines log;
    // 32 + 3 = 35 floats make one row and a remainder, which is refused rather than cut down to
    // one row.
    EXPECT_FALSE(tiny_voca_stack(*env.ctx, env.ctx->prosody_lm.get(), std::vector<float>(C + 3, 0.0f), out));
    EXPECT_FALSE(tiny_voca_stack(*env.ctx, env.ctx->prosody_lm.get(), {}, out));
    EXPECT_FALSE(tiny_voca_stack(*env.ctx, nullptr, std::vector<float>(C, 0.0f), out));
    EXPECT_EQ(log.count(no_ctx, NABLA_LOG_LEVEL_ERROR), 3u);
}

}   // namespace
