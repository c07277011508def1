// The LFM3-Audio pipeline over a tiny backbone with the recording stand-in for the generation
// process: which prompts it takes, the text, audio and interleaved turns, the three depth passes
// per frame in the shuffled codebook order, the code sampling, the end of audio and the codec
// stream.
#include "fake-gen-audio.h"
#include "lfm3a-fixtures.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "speech-drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Checks the LFM3-Audio pipeline step by step against a scripted generation process. An lfm3a_run
// owns a backbone, a context, a helper and a fake whose answer depends on the call: logits while a
// frame still has open codes, an embedding once it is complete, samples for the codec. A test
// starts a request, decodes the prompt, then steps with a hidden state and passes the returned
// embedding to the next step. The recorded calls show the passes, codes and flushes in order.
// Independent references for the codebook order and the sampling distribution provide the expected
// values.
constexpr int32_t NCB = 12;   // codebooks per frame
// The values are 0 to 7, and 7 is the end code.
constexpr int32_t V = 8;      // values per codebook; V - 1 ends the audio

// Depth-pass logits of codebook c: small integers with ties, whose first maximum lies below 4, so
// the end code is never the first maximum.
float tied_logit(int32_t c, int32_t j, int32_t salt) { return (float) ((c * 7 + j * 5 + salt) % 4); }

// The last hidden state after decoding tokens from position first on sequence 0.
std::vector<float> hidden_after_tokens(tarn_context * ctx, const std::vector<int32_t> & tokens, tarn_pos first) {
    // Adds the tokens one by one with explicit positions, so a run can go on behind tokens already
    // decoded. An empty result stands for any failure, and callers check for a size of 16.
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); ++i) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = first + (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return {};
        }
        // Output is asked for at the last token alone, and that is the row which index -1 reads
        // afterwards.
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == tokens.size());
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    const float * r = tarn_get_embeddings_ith(ctx, -1);
    // The row belongs to the context and may change with the next decode, so it is copied.
    return r ? std::vector<float>(r, r + 16) : std::vector<float>();
}

// The codebook order the pipeline's generator gives a frame, written out: Fisher-Yates from the
// front, each index drawn by rejection below the largest multiple of the range.
std::array<int32_t, NCB> reference_order(std::mt19937 & g) {
    // The generator comes in by reference and moves on with each draw, so successive calls give
    // the orders of successive frames.
    std::array<int32_t, NCB> o;
    for (int32_t i = 0; i < NCB; ++i) {
        o[(size_t) i] = i;
    }
    for (uint32_t i = 1; i < (uint32_t) NCB; ++i) {
        const uint64_t n = i + 1;
        // For i = 11 the range is n = 12 and scaling is 4294967295 / 12 = 357913941. Draws from 12
        // * 357913941 = 4294967292 up are thrown away, 4 values out of 2^32, and the others divide
        // evenly into the indexes 0 to 11.
        const uint64_t scaling = 0xFFFFFFFFull / n;
        uint64_t x = 0;
        do {
            x = g();
        } while (x >= n * scaling);
        std::swap(o[i], o[(size_t) (x / scaling)]);
    }
    return o;
}

// The setup of one test, with the fake's answer built in. The answer hands out pointers into
// logits and embd, which are members because they have to outlive the call.
struct lfm3a_run {
    fake_gen_audio fake;
    lfm3a_backbone bb;
    arch_context_ptr ctx;
    mtmd_helper_gen_audio * h = nullptr;
    // what the stand-in's depth passes hand back, per frame (the frame count is the number of
    // embedding calls and ends seen); end_codebook >= 0 puts the end code on top of that row
    int32_t end_codebook = -1;
    // Shifts the logits of all the codebooks, so a test can give each frame different maxima.
    int32_t salt = 0;
    std::vector<float> logits;
    std::vector<float> embd;

    // The first argument goes to the backbone fixture and names a token to leave out of its
    // vocabulary, as the prompt test does with a control token.
    explicit lfm3a_run(const std::string & without = "", uint32_t n_ctx = 256) : bb(without) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_LFM3A, 24000, 1, 0, "", 0};
        fake.defaults.temperature = 0.4f;
        fake.defaults.top_k = 0;
        fake.defaults.rep_penalty = 1.0f;   // off unless a test asks for it
        fake.defaults.rep_window = 64;
        fake.samples = {0.25f, -0.5f};
        // The lambda captures this, which is one reason why the run cannot be copied. For codec
        // calls it returns without touching the output.
        fake.answer = [this](const fake_gen_audio::call & c, mtmd_gen_audio_output & out) {
            if (c.mode != MTMD_GEN_AUDIO_MODE_CODES) {
                return;
            }
            // A frame is complete when it has 12 codes and none is negative; -1 marks a codebook
            // that is still open. The state of the codes is what tells the embedding call from a
            // depth pass, as both use the same mode.
            const bool complete = c.codes.size() == (size_t) NCB &&
                                  std::none_of(c.codes.begin(), c.codes.end(), [](int32_t x) { return x < 0; });
            if (complete) {
                // the frame's embedding: a function of its codes
                embd.assign(16, 0.0f);
                for (size_t i = 0; i < 16; ++i) {
                    // The 16 places run through the 12 codes and begin again: place 13 uses code
                    // 1, giving 0.01 * code - 0.026.
                    embd[i] = 0.01f * (float) c.codes[i % NCB] - 0.002f * (float) i;
                }
                out.next_embd = embd.data();
                return;
            }
            logits.assign((size_t) (NCB * V), 0.0f);
            for (int32_t cb = 0; cb < NCB; ++cb) {
                for (int32_t j = 0; j < V; ++j) {
                    // For codebook 0 and salt 0 the row is 0 1 2 3 0 1 2 3. Values 3 and 7 tie,
                    // and picking the first maximum gives 3, so the end code is not chosen by
                    // accident.
                    logits[(size_t) (cb * V + j)] = tied_logit(cb, j, salt);
                }
            }
            if (end_codebook >= 0) {
                // The tied logits reach 3 at most, so 10 makes the end code the clear maximum of
                // this one row.
                logits[(size_t) (end_codebook * V + V - 1)] = 10.0f;
            }
            out.logits = logits.data();
            out.n_logits = logits.size();
        };
        ctx = bb.context(n_ctx);
        h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
    }
    ~lfm3a_run() { mtmd_helper_gen_audio_free(h); }
    // A copy would free the helper twice, and its answer would still fill the buffers of the run
    // it was copied from.
    lfm3a_run(const lfm3a_run &) = delete;
    lfm3a_run & operator=(const lfm3a_run &) = delete;

    int32_t start(const std::string & text, int32_t n_past = 0, int32_t continue_mode = 0, uint32_t seed = 7,
                  float temperature = 0.0f, bool stream = false, int32_t wav = 0) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        // The request points at its text, and callers pass temporaries, so the run keeps a copy
        // that lives on until the next start.
        text_ = text;
        p.text = text_.data();
        p.text_len = text_.size();
        p.n_past = n_past;
        p.continue_mode = continue_mode;
        p.seed = seed;
        p.temperature = temperature;
        p.stream = stream;
        p.wav = wav;
        return mtmd_helper_gen_audio_start(h, &p);
    }
    // True when the whole prompt was decoded; both a failure and a remainder give false.
    bool decode_all() { return decode_whole_prompt(h, 2) == 0; }
    std::vector<float> last_hidden() const {
        const float * e = tarn_get_embeddings_ith(ctx.get(), -1);
        return e ? std::vector<float>(e, e + 16) : std::vector<float>();
    }
    // The calls of one kind: depth passes (codes not all known), embeddings, codec frames, flushes.
    std::vector<fake_gen_audio::call> calls_of(const char * kind) const {
        // Sorts the recorded calls by mode and codes. In codes mode a complete frame is an
        // embedding and an incomplete one a depth pass; in the other mode a call with codes is a
        // codec frame and one without is a flush. A kind not among the four gives an empty list.
        std::vector<fake_gen_audio::call> out;
        for (const fake_gen_audio::call & c : fake.calls) {
            const bool codes = c.mode == MTMD_GEN_AUDIO_MODE_CODES;
            const bool complete = c.codes.size() == (size_t) NCB &&
                                  std::none_of(c.codes.begin(), c.codes.end(), [](int32_t x) { return x < 0; });
            const std::string k = kind;
            if ((k == "depth" && codes && !complete) || (k == "embd" && codes && complete) ||
                (k == "codec" && !codes && !c.codes.empty()) || (k == "flush" && !codes && c.codes.empty())) {
                out.push_back(c);
            }
        }
        return out;
    }

private:
    std::string text_;
};

}   // namespace

TEST(Lfm3aPipeline, PromptsItTakesAndRefuses) {
    struct prompt_case {
        const char * what;
        std::string text;
        int32_t n_past;
        int32_t continue_mode;
        const char * without;
        int32_t rc;
        bool needs_token;       // after the start
        const char * message;   // logged at error level when refused
        size_t n_bias;          // logit biases asked for
    };
    const char * tts = "mtmd_helper_gen_audio: the prompt must come from the \"tts\" chat template of the model\n";
    // A new request is accepted on its closing audio marker, and mode 3 does not make up for a
    // text without one. A continuation is steered by the mode instead: 3 and 1 go on with text, 2
    // with audio, and 1 also asks for the two biases. Mode 7, which has no meaning of its own, is
    // accepted and treated as text.
    const prompt_case cases[] = {
        {"a new request in audio mode", "ab<|audio_start|>", 0, 0, "", 0, false, nullptr, 0},
        {"a new request ending in the interleaved marker", "ab<|mixed_start|>", 0, 0, "", 1, false, tts, 0},
        {"a new request in text mode", "ab", 0, 3, "", 1, false, tts, 0},
        {"a continuation in interleaved mode", "c", 2, 3, "", 0, true, nullptr, 0},
        {"a continuation in audio mode", "c", 2, 2, "", 0, false, nullptr, 0},
        {"a continuation that stays text bans both markers", "c", 2, 1, "", 0, true, nullptr, 2},
        {"a continuation of another mode appends nothing", "c", 2, 7, "", 0, true, nullptr, 0},
        {"a missing control token", "ab<|audio_start|>", 0, 0, "<|text_end|>", 1, false,
         "mtmd_helper_gen_audio: missing LFM3-Audio control tokens in vocab\n", 0},
        {"an empty text", "", 0, 0, "", 1, false, "mtmd_helper_gen_audio: tokenization failed\n", 0},
    };
    for (const prompt_case & c : cases) {
        SCOPED_TRACE(c.what);
        lfm3a_run r(c.without);
        ASSERT_NE(r.h, nullptr);
        if (c.n_past > 0) {
            // A continuation at n_past = 2 needs positions 0 and 1 filled, so two tokens are
            // decoded into the helper's context first.
            ASSERT_EQ(hidden_after_tokens(r.ctx.get(), {LFM3A_TOK_A, LFM3A_TOK_A + 1}, 0).size(), 16u);
        }
        mtmd_log_lines log;
        EXPECT_EQ(r.start(c.text, c.n_past, c.continue_mode), c.rc);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
        }
        // A refused request has no state worth asking about.
        if (c.rc != 0) {
            continue;
        }
        EXPECT_EQ(mtmd_helper_gen_audio_needs_token(r.h), c.needs_token);
        int32_t n_bias = 0;
        const tarn_logit_bias * bias = mtmd_helper_gen_audio_get_logit_bias(r.h, &n_bias);
        ASSERT_EQ((size_t) n_bias, c.n_bias);
        if (c.n_bias == 2) {
            EXPECT_EQ(bias[0].token, LFM3A_TOK_AUDIO_START);
            EXPECT_EQ(bias[1].token, LFM3A_TOK_MIXED_START);
            // A bias of minus infinity rules a token out altogether, whatever its logit.
            EXPECT_TRUE(std::isinf(bias[0].bias) && bias[0].bias < 0.0f);
            EXPECT_TRUE(std::isinf(bias[1].bias) && bias[1].bias < 0.0f);
        }
    }
}

TEST(Lfm3aPipeline, AContinuationDecodesAfterThePositionsItContinues) {
    lfm3a_run r;
    // Fills positions 0 and 1 of the context that the request then continues.
    ASSERT_EQ(hidden_after_tokens(r.ctx.get(), {LFM3A_TOK_A, LFM3A_TOK_A + 1}, 0).size(), 16u);
    ASSERT_EQ(r.start("cd", 2, 3), 0);
    ASSERT_TRUE(r.decode_all());
    auto ref = r.bb.context(256);
    // The reference decodes all five tokens in one go in a new context: the two from before, "c"
    // and "d", and the interleaved marker that mode 3 appends. Equal hidden states mean that the
    // continuation began at position 2 and that the marker was added.
    const std::vector<float> want = hidden_after_tokens(
        ref.get(), {LFM3A_TOK_A, LFM3A_TOK_A + 1, LFM3A_TOK_A + 2, LFM3A_TOK_A + 3, LFM3A_TOK_MIXED_START}, 0);
    const std::vector<float> got = r.last_hidden();
    ASSERT_EQ(want.size(), 16u);
    ASSERT_EQ(got.size(), 16u);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
    }
}

TEST(Lfm3aPipeline, InterleavedTurnsAreSixTokensThenTwelveFrames) {
    lfm3a_run r;
    ASSERT_EQ(hidden_after_tokens(r.ctx.get(), {LFM3A_TOK_A, LFM3A_TOK_A + 1}, 0).size(), 16u);
    ASSERT_EQ(r.start("c", 2, 3), 0);
    ASSERT_TRUE(r.decode_all());
    std::vector<float> hidden = r.last_hidden();
    std::string kinds;   // T for a text step, A for an audio step
    // the end of the text comes with the 39th step: from then on audio only
    for (int s = 0; s < 60; ++s) {
        const bool text = mtmd_helper_gen_audio_needs_token(r.h);
        kinds += text ? 'T' : 'A';
        // Audio steps take -1 as the token. By step 36 two rounds of 6 + 12 have passed, so steps
        // 36 to 38 are text, and the last of them carries the end of the text.
        const tarn_token tok = !text ? -1 : s == 38 ? LFM3A_TOK_TEXT_END : LFM3A_TOK_A + s % 20;
        const float * next = nullptr;
        bool end = false;
        ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, tok, hidden.data(), &next, &end), 0) << s;
        ASSERT_FALSE(end);
        ASSERT_NE(next, nullptr);
        // The embedding is copied and passed in as the next hidden state without running the
        // backbone. That is enough here, because the fake's answers do not depend on it.
        hidden.assign(next, next + 16);
    }
    const std::string six(6, 'T');
    const std::string twelve(12, 'A');
    // Two full rounds make 36 steps and three text steps make 39, which leaves 60 - 39 = 21 audio
    // steps. They run past 12 without going back to text, because the text has ended.
    EXPECT_EQ(kinds, six + twelve + six + twelve + "TTT" + std::string(21, 'A'));
    // the frames' codes streamed through the codec one frame per call
    EXPECT_EQ(r.calls_of("codec").size(), (size_t) std::count(kinds.begin(), kinds.end(), 'A'));
    // The 12 + 12 + 21 = 45 frames need 3 * 45 = 135 depth passes.
    EXPECT_EQ(r.calls_of("depth").size(), 3 * r.calls_of("codec").size());
}

TEST(Lfm3aPipeline, AtTemperatureZeroEveryCodeIsItsRowsFirstMaximum) {
    std::map<uint32_t, std::vector<int32_t>> frame_by_seed;
    for (const uint32_t seed : {7u, 8u, 123456u}) {
        SCOPED_TRACE(seed);
        lfm3a_run r;
        ASSERT_EQ(r.start("ab<|audio_start|>", 0, 0, seed, 0.0f), 0);
        ASSERT_TRUE(r.decode_all());
        std::vector<float> hidden = r.last_hidden();
        // The reference generator gets the same seed and is kept over all three frames. The orders
        // would drift apart from the second frame on if choosing a code at temperature 0 used up a
        // random number.
        std::mt19937 ref_rng(seed);
        for (int f = 0; f < 3; ++f) {
            // A new salt per frame moves the maxima, so codes left over from the frame before
            // would be noticed.
            r.salt = f;
            const size_t before = r.fake.calls.size();
            const float * next = nullptr;
            bool end = false;
            ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, -1, hidden.data(), &next, &end), 0);
            ASSERT_NE(next, nullptr);
            // three passes, the embedding, the codec
            ASSERT_EQ(r.fake.calls.size(), before + 5);
            const std::array<int32_t, NCB> order = reference_order(ref_rng);
            // All codebooks are open at first. The list is filled as the passes go, so each pass
            // is compared with exactly the codes that the earlier passes fixed.
            std::vector<int32_t> known(NCB, -1);
            for (int p = 0; p < 3; ++p) {
                const fake_gen_audio::call & pass = r.fake.calls[before + (size_t) p];
                // The pointers are compared, not the values: all three passes of a frame must be
                // given the caller's hidden state itself.
                EXPECT_EQ(pass.hidden, hidden.data());
                EXPECT_EQ(pass.codes, known) << "pass " << p;
                // Pass p fixes four codebooks, places 4p to 4p + 3 of the order; pass 1 takes
                // places 4 to 7.
                for (int k = 4 * p; k < 4 * p + 4; ++k) {
                    const int32_t cb = order[(size_t) k];
                    int32_t best = 0;
                    for (int32_t j = 1; j < V; ++j) {
                        // The strict comparison keeps the first of several equal maxima, which is
                        // the rule being checked.
                        if (tied_logit(cb, j, f) > tied_logit(cb, best, f)) {
                            best = j;
                        }
                    }
                    known[(size_t) cb] = best;
                }
            }
            // The fourth call asks for the embedding of the finished frame and the fifth sends the
            // same codes to the codec.
            EXPECT_EQ(r.fake.calls[before + 3].codes, known);
            EXPECT_EQ(r.fake.calls[before + 4].mode, MTMD_GEN_AUDIO_MODE_WAV);
            EXPECT_EQ(r.fake.calls[before + 4].codes, known);
            frame_by_seed[seed].insert(frame_by_seed[seed].end(), known.begin(), known.end());
            hidden.assign(next, next + 16);
        }
    }
    // the seed changes only the order in which the codebooks are fixed
    EXPECT_EQ(frame_by_seed[7], frame_by_seed[8]);
    EXPECT_EQ(frame_by_seed[7], frame_by_seed[123456]);
}

TEST(Lfm3aPipeline, TheEndCodeEndsTheAudio) {
    struct end_case {
        const char * what;
        bool continuing;
        int32_t end_codebook;
        bool frame_before = true;   // a normal frame comes first
    };
    // The codebooks 0, 11, 5 and 2 show that an end code in any of these rows ends the audio. The
    // last case leaves out the normal frame, so the codec has had no input when the end comes.
    const end_case cases[] = {
        {"a new request ends", false, 0},
        {"in another codebook", false, 11},
        {"a continuation flushes the codec and writes text", true, 5},
        {"a continuation ending at once has no codec tail to flush", true, 2, false},
    };
    for (const end_case & c : cases) {
        SCOPED_TRACE(c.what);
        lfm3a_run r;
        if (c.continuing) {
            ASSERT_EQ(hidden_after_tokens(r.ctx.get(), {LFM3A_TOK_A, LFM3A_TOK_A + 1}, 0).size(), 16u);
            ASSERT_EQ(r.start("c", 2, 2), 0);
        } else {
            ASSERT_EQ(r.start("ab<|audio_start|>"), 0);
        }
        ASSERT_TRUE(r.decode_all());
        std::vector<float> hidden = r.last_hidden();
        const float * next = nullptr;
        bool end = false;
        if (c.frame_before) {
            ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, -1, hidden.data(), &next, &end), 0);
            ASSERT_NE(next, nullptr);
            hidden.assign(next, next + 16);
        }
        // Set after the normal frame, so that the end code appears in this step at the earliest.
        r.end_codebook = c.end_codebook;
        ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, -1, hidden.data(), &next, &end), 0);
        // The end frame itself is never sent to the codec; the count covers the normal frame
        // alone.
        EXPECT_EQ(r.calls_of("codec").size(), c.frame_before ? 1u : 0u);
        if (!c.frame_before) {
            // the end frame is still fed, and text follows; the codec was never called
            EXPECT_FALSE(end);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(r.calls_of("embd").size(), 1u);
            EXPECT_TRUE(mtmd_helper_gen_audio_needs_token(r.h));
            EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
            EXPECT_TRUE(r.calls_of("flush").empty());
        } else if (!c.continuing) {
            EXPECT_TRUE(end);
            EXPECT_EQ(next, nullptr);
            EXPECT_EQ(r.calls_of("embd").size(), 1u);   // none for the end frame
            EXPECT_TRUE(r.calls_of("flush").empty());
            // For a new request the step reports the end and leaves the codec's tail to finish, so
            // the flush shows up here for the first time.
            EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
            EXPECT_EQ(r.calls_of("flush").size(), 1u);
        } else {
            EXPECT_FALSE(end);
            ASSERT_NE(next, nullptr);
            // the end frame, all codes the end code, is fed to the backbone; the codec is flushed
            const std::vector<fake_gen_audio::call> embd = r.calls_of("embd");
            ASSERT_EQ(embd.size(), 2u);
            // One codebook drew the end code, yet all 12 codes of the frame fed back are 7.
            EXPECT_EQ(embd[1].codes, std::vector<int32_t>(NCB, V - 1));
            EXPECT_EQ(r.calls_of("flush").size(), 1u);
            EXPECT_TRUE(mtmd_helper_gen_audio_needs_token(r.h));
            // nothing left for finish
            EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
            EXPECT_EQ(r.calls_of("flush").size(), 1u);
            // a text token, then the end of the turn
            hidden.assign(next, next + 16);
            ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, LFM3A_TOK_A, hidden.data(), &next, &end), 0);
            ASSERT_NE(next, nullptr);
            // The hidden state is the embedding from the step before, and next is overwritten by
            // the same call. The pointer is passed by value, so the old row is still what goes in.
            ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, LFM3A_TOK_IM_END, next, &next, &end), 0);
            EXPECT_TRUE(end);
            EXPECT_EQ(next, nullptr);
        }
    }
}

TEST(Lfm3aPipeline, FinishWithoutFramesDoesNothing) {
    lfm3a_run r;
    ASSERT_EQ(r.start("ab<|audio_start|>"), 0);
    ASSERT_TRUE(r.decode_all());
    // With no frame made, finish succeeds and does not call the codec at all, not even for a
    // flush. The output query then succeeds too, with the sample rate filled in and a length of 0.
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    EXPECT_TRUE(r.fake.calls.empty());
    int32_t rate = 0;
    const void * data = nullptr;
    // Starting at 1 shows that the zeros are written and not just left over.
    size_t n = 1, ns = 1;
    EXPECT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 0);
    EXPECT_EQ(rate, 24000);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ns, 0u);
}

TEST(Lfm3aPipeline, SamplesStreamFrameByFrame) {
    lfm3a_run r;
    ASSERT_EQ(r.start("ab<|audio_start|>", 0, 0, 7, 0.0f, true, 0), 0);
    ASSERT_TRUE(r.decode_all());
    std::vector<float> hidden = r.last_hidden();
    std::vector<float> got;
    // Collects what has come in since the last query. If the ASSERT inside fails, it leaves the
    // lambda and not the test, so the size checks after each call matter as well.
    const auto take = [&]() {
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n = 0, ns = 0;
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 0);
        EXPECT_EQ(n, ns * sizeof(float));
        const float * s = static_cast<const float *>(data);
        got.insert(got.end(), s, s + ns);
    };
    for (int f = 0; f < 3; ++f) {
        const float * next = nullptr;
        bool end = false;
        ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, -1, hidden.data(), &next, &end), 0);
        ASSERT_NE(next, nullptr);
        hidden.assign(next, next + 16);
        take();
        // One frame gives the fake's 2 samples, so the total after frame f is 2(f + 1). A query
        // that repeated old samples would make it grow faster.
        EXPECT_EQ(got.size(), 2u * (size_t) (f + 1));
    }
    // The flush is answered with 2 more samples, so 6 become 8.
    ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    take();
    EXPECT_EQ(got.size(), 8u);   // three frames and the flushed tail
}

namespace {

// The distribution the sampler is to draw codebook 0 from: softmax over the top k logits after the
// repetition penalty of the codes in the history, in double precision.
std::vector<double> reference_distribution(std::vector<double> l, double temperature, int32_t top_k,
                                           const std::vector<int32_t> & history, double penalty) {
    // A code is penalised once however often it occurs in the history. Positive logits are divided
    // and the others multiplied, so both move down: with a penalty of 2, 1.5 becomes 0.75 and -1
    // becomes -2.
    std::vector<bool> seen(l.size(), false);
    for (const int32_t u : history) {
        if (!seen[(size_t) u]) {
            seen[(size_t) u] = true;
            l[(size_t) u] = l[(size_t) u] > 0.0 ? l[(size_t) u] / penalty : l[(size_t) u] * penalty;
        }
    }
    std::vector<double> sorted = l;
    std::sort(sorted.rbegin(), sorted.rend());
    // The threshold is the k-th largest logit after the penalty, and values equal to it are kept.
    // With k at 0, or not below the number of values, the threshold is so low that nothing is cut.
    const double theta = top_k > 0 && (size_t) top_k < l.size() ? sorted[(size_t) (top_k - 1)] : -1e300;
    std::vector<double> p(l.size(), 0.0);
    double sum = 0.0;
    for (size_t j = 0; j < l.size(); ++j) {
        if (l[j] >= theta) {
            // Subtracting the largest logit keeps the exponentials at or below 1 and cancels out
            // in the division by the sum. The temperature has to be above 0.
            p[j] = std::exp((l[j] - sorted[0]) / temperature);
            sum += p[j];
        }
    }
    for (double & x : p) {
        x /= sum;
    }
    return p;
}

}   // namespace

TEST(Lfm3aPipeline, CodesFollowTheTemperatureTopKAndPenalty) {
    struct sampling_case {
        const char * what;
        float temperature;
        int32_t top_k;
        float penalty;
    };
    const sampling_case cases[] = {
        {"temperature alone", 1.0f, 0, 1.0f},
        {"top 3", 0.7f, 3, 1.0f},
        {"penalised history", 1.0f, 0, 2.0f},
    };
    // codebook rows alike: logits 0.5 j - 1 for the values below the end code, far below for it
    std::vector<double> row(V);
    for (int32_t j = 0; j < V; ++j) {
        // The values 0 to 6 get logits from -1 to 2. At temperature 1 the end code at -40 weighs
        // about e^-42 against the largest, so 400 frames can be expected to pass without an end.
        row[(size_t) j] = j == V - 1 ? -40.0 : 0.5 * j - 1.0;
    }
    for (const sampling_case & c : cases) {
        SCOPED_TRACE(c.what);
        lfm3a_run r("", 512);
        // The defaults are changed after the helper was made and before start, so a request has to
        // pick them up at its start or later.
        r.fake.defaults.top_k = c.top_k;
        r.fake.defaults.rep_penalty = c.penalty;
        // With a window of one frame, a codebook's history is just its previous code, which lets
        // the statistics below be grouped by that one value.
        r.fake.defaults.rep_window = 1;   // the previous frame only
        // Logits and embedding are both set on each codes call, whichever kind it is. The rows are
        // the same for all codebooks, so the order in which they are fixed has no effect on the
        // distribution.
        r.fake.answer = [&r, &row](const fake_gen_audio::call & call, mtmd_gen_audio_output & out) {
            if (call.mode != MTMD_GEN_AUDIO_MODE_CODES) {
                return;
            }
            r.logits.assign((size_t) (NCB * V), 0.0f);
            for (int32_t cb = 0; cb < NCB; ++cb) {
                for (int32_t j = 0; j < V; ++j) {
                    r.logits[(size_t) (cb * V + j)] = (float) row[(size_t) j];
                }
            }
            r.embd.assign(16, 0.0f);
            out.logits = r.logits.data();
            out.n_logits = r.logits.size();
            out.next_embd = r.embd.data();
        };
        ASSERT_EQ(r.start("ab<|audio_start|>", 0, 0, 11, c.temperature), 0);
        ASSERT_TRUE(r.decode_all());
        std::vector<float> hidden = r.last_hidden();
        const int frames = 400;
        std::vector<std::vector<int32_t>> all;
        for (int f = 0; f < frames; ++f) {
            const float * next = nullptr;
            bool end = false;
            ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, -1, hidden.data(), &next, &end), 0);
            ASSERT_FALSE(end);
            hidden.assign(next, next + 16);
            // The codec call is the place where the finished codes of the frame can be read; the
            // newest one belongs to this step.
            all.push_back(r.calls_of("codec").back().codes);
        }
        // every codebook's code against its own previous one: the frequencies given the previous
        // code agree with the reference within a few standard deviations
        std::vector<std::vector<double>> counts(V, std::vector<double>(V, 0.0));
        std::vector<double> n_prev(V, 0.0);
        // Starts at frame 1 because frame 0 has no predecessor. That leaves 399 * 12 = 4788 pairs,
        // counted in a table by previous code and new code.
        for (int f = 1; f < frames; ++f) {
            for (int32_t cb = 0; cb < NCB; ++cb) {
                const int32_t prev = all[(size_t) f - 1][(size_t) cb];
                counts[(size_t) prev][(size_t) all[(size_t) f][(size_t) cb]] += 1.0;
                n_prev[(size_t) prev] += 1.0;
            }
        }
        for (int32_t prev = 0; prev < V; ++prev) {
            // A previous code seen fewer than 200 times gives too few draws for a useful
            // comparison of frequencies.
            if (n_prev[(size_t) prev] < 200.0) {
                continue;
            }
            const std::vector<double> p = reference_distribution(row, c.temperature, c.top_k, {prev}, c.penalty);
            for (int32_t j = 0; j < V; ++j) {
                const double n = n_prev[(size_t) prev];
                // The standard deviation of a binomial count, with 1 added so that the tolerance
                // does not vanish for a probability near 0 or 1. For n = 800 and p = 0.25 it is
                // about 12.2 + 1, so the count may be off from 200 by some 66.
                const double sd = std::sqrt(n * p[(size_t) j] * (1.0 - p[(size_t) j])) + 1.0;
                EXPECT_NEAR(counts[(size_t) prev][(size_t) j], n * p[(size_t) j], 5.0 * sd)
                    << "after " << prev << ", code " << j;
                // Values cut off by top k must not occur even once. With top 3 the logits 2, 1.5
                // and 1 stay, which are the codes 6, 5 and 4.
                if (p[(size_t) j] == 0.0) {
                    EXPECT_EQ(counts[(size_t) prev][(size_t) j], 0.0) << "after " << prev << ", code " << j;
                }
            }
        }
    }
}

TEST(Lfm3aPipeline, FailedPassesFailTheStep) {
    struct fail_case {
        const char * what;
        size_t n_logits;   // handed back by the depth pass
        bool no_embd;
        int32_t codec_rc;
        const char * message;
    };
    // The cases follow the order of the work within a step. 13 logits cannot be split into 12
    // rows. codec_rc is not returned by the fake; it selects the answer below that spoils the
    // codec's output.
    const fail_case cases[] = {
        {"no logits", 0, false, 0, "mtmd_helper_gen_audio: depthformer pass failed\n"},
        {"logits that are not 12 rows", 13, false, 0, "mtmd_helper_gen_audio: depthformer pass failed\n"},
        {"no embedding", (size_t) (NCB * V), true, 0, "mtmd_helper_gen_audio: codebook embedding failed\n"},
        {"the codec fails", (size_t) (NCB * V), false, 1, "mtmd_helper_gen_audio: codec decode failed\n"},
    };
    for (const fail_case & c : cases) {
        SCOPED_TRACE(c.what);
        lfm3a_run r;
        // With all logits equal and the temperature at 0, the first maximum is code 0. The frame
        // is then an ordinary one, and the step gets as far as the fault that the case sets up.
        std::vector<float> l(c.n_logits, 0.0f);
        r.fake.answer = [&](const fake_gen_audio::call & call, mtmd_gen_audio_output & out) {
            if (call.mode != MTMD_GEN_AUDIO_MODE_CODES) {
                return;
            }
            out.logits = l.empty() ? nullptr : l.data();
            out.n_logits = l.size();
            r.embd.assign(16, 0.0f);
            out.next_embd = c.no_embd ? nullptr : r.embd.data();
        };
        ASSERT_EQ(r.start("ab<|audio_start|>"), 0);
        ASSERT_TRUE(r.decode_all());
        std::vector<float> hidden = r.last_hidden();
        if (c.codec_rc != 0) {
            // the codec promises samples it does not give
            r.fake.answer = [&](const fake_gen_audio::call & call, mtmd_gen_audio_output & out) {
                if (call.mode == MTMD_GEN_AUDIO_MODE_WAV) {
                    out.samples = nullptr;
                    out.n_samples = 5;   // samples promised but none given
                    return;
                }
                out.logits = l.data();
                out.n_logits = l.size();
                r.embd.assign(16, 0.0f);
                out.next_embd = r.embd.data();
            };
        }
        mtmd_log_lines log;
        const float * next = nullptr;
        bool end = false;
        EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, -1, hidden.data(), &next, &end), 1);
        EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
    }
}

TEST(Lfm3aPipeline, TheFactoryMakesItForFamilyFour) {
    lfm3a_run r;
    // The null multimodal context is enough, because the fake answers for the model's info. The
    // pipeline is declared after the run and so is destroyed before the context it uses.
    const std::unique_ptr<mtmd_gen_audio_pipeline> p = mtmd_gen_audio_pipeline_create(r.ctx.get(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->check_model());
    EXPECT_EQ(p->max_frames(), 512);
    // The capability answers say which request settings the pipeline accepts: it can go on from an
    // earlier turn, but it declares no support for loudness, speed, guidance scale or flow steps.
    EXPECT_TRUE(p->can_continue());
    EXPECT_FALSE(p->supports_loudness());
    EXPECT_FALSE(p->supports_speed());
    EXPECT_FALSE(p->supports_cfg_scale());
    EXPECT_FALSE(p->supports_flow_steps());
    EXPECT_EQ(p->info.sample_rate, 24000);
}

TEST(Lfm3aPipeline, AnAudioStepNeedsARequestAndAHiddenState) {
    lfm3a_run r;
    const float row[16] = {};
    // Points at a real row at first, so the check for null proves that the failed step cleared it.
    const float * next = row;
    bool end = false;
    {
        // The inner scope ends this capture before the second one begins, so the two messages are
        // looked for separately.
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, -1, row, &next, &end), 1);
        EXPECT_TRUE(log.has("mtmd_helper_gen_audio: lfm3a step without a prepared request\n", NABLA_LOG_LEVEL_ERROR));
        EXPECT_EQ(next, nullptr);
    }
    ASSERT_EQ(r.start("ab<|audio_start|>"), 0);
    ASSERT_TRUE(r.decode_all());
    mtmd_log_lines log;
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, -1, nullptr, &next, &end), 1);
    EXPECT_TRUE(
        log.has("mtmd_helper_gen_audio: an audio step needs the backbone's hidden state\n", NABLA_LOG_LEVEL_ERROR));
    // Both steps were refused before the fake was called, so a missing hidden state cannot leave a
    // half-made frame behind.
    EXPECT_TRUE(r.fake.calls.empty());
}
