// The minimax_music3 pipeline over a tiny backbone whose vocabulary reaches the audio range, with
// a recording stand-in for the generation process: the prompt checks, the guidance pairing and
// its masked prompt, the end of the song at the first code, and the flow windows the frames are
// rendered in (what each window is given and which of its samples are kept).
#include "speech-owners.h"
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "music3-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// One default backbone is built on the first call and shared by the tests that name no other. The
// contexts made from it are separate, so a test can fill its own context without touching the next
// one.
const music3_backbone & backbone() {
    static const music3_backbone b;
    return b;
}

const size_t k_window_samples = 200000;   // per channel, what every stand-in window hands back

// The helper over a context of the backbone with the stand-in answering every call.
struct music3_run {
    music3_run(uint32_t n_ctx, uint32_t n_seq, const music3_backbone & bb = backbone()) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_MUSIC3, 44100, 2, 0, "", 0};
        fake.on_call = [this](fake_gen_audio & f, const fake_gen_audio::call & c) {
            // A call in codes mode is a depth decoder run, and the other calls are flow windows.
            // The post-increment gives the first run the value 0 and leaves n_depth at the number
            // of runs so far, this one included.
            if (c.mode == MTMD_GEN_AUDIO_MODE_CODES) {
                // the frame's condition names the decoder run; its first value tells frames apart
                f.feats_out.assign(cond_width, (float) n_depth++);
                f.next_embd.assign((size_t) MUSIC3_N_EMBD, 0.25f);
                // Dropping the samples of an earlier window keeps a decoder run from handing out
                // audio.
                f.samples.clear();
                // The result code set here counts from the next call on, so the run numbered
                // fail_after itself still passes. With -1 the test never matches, as n_depth is at
                // least 1 by now.
                if (n_depth == fail_after) {
                    f.process_rc = 1;
                }
            } else {
                // Only the conditions are kept, in the order the windows are rendered, which lets
                // a test read back which frames went into which window.
                windows.push_back(c.feats);
                f.samples.resize(2 * window_samples);
                for (size_t i = 0; i < f.samples.size(); ++i) {
                    // A sample's value is its own index in the interleaved window, so a cut at the
                    // wrong place shows up as a wrong number. Indices up to 399999 are exact in a
                    // float.
                    f.samples[i] = (float) i;
                }
            }
        };
        ctx = bb.context(n_ctx, n_seq);
        h.reset(mtmd_helper_gen_audio_init(ctx.get(), nullptr));
    }

    // The default cfg_scale of 1 turns guidance off and needs one sequence; tests pass 0 to get
    // the model's default guidance, which needs a paired sequence. Temperature 0 makes the codes
    // repeatable, and wav = 0 gives bare samples without a file header.
    int32_t start(const std::string & text, int32_t seq_id = 0, float cfg_scale = 1.0f) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text.data();
        p.text_len = text.size();
        p.seq_id = seq_id;
        p.cfg_scale = cfg_scale;
        p.temperature = 0.0f;
        p.seed = 7;
        p.wav = 0;
        return mtmd_helper_gen_audio_start(h.get(), &p);
    }
    // Feeds the prompt in chunks of at most 64 tokens until none are left. A negative count is a
    // failure, and the limit of 1000 rounds turns a count that never reaches zero into a failed
    // test instead of a hang.
    bool decode() {
        for (int i = 0; i < 1000; ++i) {
            const int32_t left = mtmd_helper_gen_audio_decode_prompt(h.get(), 64);
            if (left <= 0) {
                return left == 0;
            }
        }
        return false;
    }
    // n steps that each add a frame.
    void frames(int n) {
        // A failed ASSERT leaves only this helper, not the test that called it. `end` starts as
        // true and `next` as null, so a step that writes neither is caught.
        for (int i = 0; i < n; ++i) {
            const float * next = nullptr;
            bool end = true;
            ASSERT_EQ(mtmd_helper_gen_audio_step(h.get(), -1, nullptr, &next, &end), 0) << "step " << i;
            ASSERT_FALSE(end);
            ASSERT_NE(next, nullptr);
        }
    }
    // Reads the hand-out as interleaved stereo floats: n_samples counts per channel, hence the
    // factor 2 in the byte check. The copy is skipped when nothing was made, since the pointer may
    // then be null.
    std::vector<float> output() {
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n_bytes = 0, n_samples = 0;
        EXPECT_EQ(mtmd_helper_gen_audio_get_output(h.get(), &rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(n_bytes, n_samples * 2 * sizeof(float));
        std::vector<float> v(n_bytes / sizeof(float));
        if (n_bytes > 0) {
            std::memcpy(v.data(), data, n_bytes);
        }
        return v;
    }
    // The decoder-run numbers of the frames a window was given.
    static std::vector<int> frame_ids(const std::vector<float> & feats) {
        // The hook fills a whole condition row with one number, so the first value of each row of
        // MUSIC3_N_EMBD floats is enough to identify its frame.
        std::vector<int> ids;
        for (size_t i = 0; i < feats.size(); i += MUSIC3_N_EMBD) {
            ids.push_back((int) feats[i]);
        }
        return ids;
    }
    // Both ends are included: range(101, 300) has 200 entries.
    static std::vector<int> range(int first, int last) {
        std::vector<int> v;
        for (int i = first; i <= last; ++i) {
            v.push_back(i);
        }
        return v;
    }
    // Samples [from, to) per channel of a stand-in window, interleaved.
    static std::vector<float> window_part(size_t from, size_t to) {
        // Rebuilds the expected samples from their indices: window_part(44032, 200000) starts with
        // the value 88064, the left sample at position 44032.
        std::vector<float> v;
        for (size_t i = 2 * from; i < 2 * to; ++i) {
            v.push_back((float) i);
        }
        return v;
    }

    fake_gen_audio fake;
    // Doubles as the number of the next decoder run. The first step makes two runs, 0 and 1, and
    // later steps one each; run 0 never appears in a window, so frame n carries the number n.
    int n_depth = 0;
    int fail_after = -1;                        // every call after this many decoder runs fails
    size_t cond_width = MUSIC3_N_EMBD;          // of the condition vectors handed back
    size_t window_samples = k_window_samples;   // per channel, of every window
    std::vector<std::vector<float>> windows;
    arch_context_ptr ctx;
    // Declared after the context and so destroyed before it, as the helper works on that context.
    helper_ptr h;
};

const char * const MSG_TEMPLATE = "mtmd_helper_gen_audio: minimax_music3 expects the prompt of its tts template\n";

}   // namespace

// Each row changes one condition of the request: token count, markers, sequence or guidance. The
// limit is inclusive, so 5000 tokens pass and 5001 do not, and a prompt of markers alone is
// refused. Guidance is accepted on sequence 0 of 2 but not on sequence 1, which has no partner
// after it.
TEST(Music3Pipeline, PromptChecks) {
    const struct {
        const char * name;
        std::string text;
        int32_t seq_id;
        uint32_t n_seq;
        float cfg_scale;
        int32_t want;
        std::string message;
    } rows[] = {
        {"5000 tokens", music3_prompt(5000), 0, 1, 1.0f, 0, ""},
        {"5001 tokens", music3_prompt(5001), 0, 1, 1.0f, 1,
         "mtmd_helper_gen_audio: the prompt has 5001 tokens, the maximum is 5000\n"},
        {"wrong first token", "ab<|audio_start|>", 0, 1, 1.0f, 1, MSG_TEMPLATE},
        {"wrong last token", "<|im_start|>ab", 0, 1, 1.0f, 1, MSG_TEMPLATE},
        {"only the markers", "<|im_start|><|audio_start|>", 0, 1, 1.0f, 1, MSG_TEMPLATE},
        {"default guidance on seq 1 of 2", music3_prompt(6), 1, 2, 0.0f, 1,
         "mtmd_helper_gen_audio: cfg needs a paired sequence (n_seq_max = 2, seq_id = 1), reconvert the model or "
         "use cfg_scale = 1\n"},
        {"default guidance on seq 0 of 1", music3_prompt(6), 0, 1, 0.0f, 1,
         "mtmd_helper_gen_audio: cfg needs a paired sequence (n_seq_max = 1, seq_id = 0), reconvert the model or "
         "use cfg_scale = 1\n"},
        {"no guidance on seq 1 of 2", music3_prompt(6), 1, 2, 1.0f, 0, ""},
        {"default guidance on seq 0 of 2", music3_prompt(6), 0, 2, 0.0f, 0, ""},
        {"a sequence the context lacks", music3_prompt(6), 2, 2, 1.0f, 1,
         "mtmd_helper_gen_audio: sequence 2 is not a sequence of the context\n"},
        {"a prompt the context cannot hold", music3_prompt(5000), 0, 2, 0.0f, 1,
         "mtmd_helper_gen_audio: the prompt does not fit in the context\n"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // Scaling by n_seq gives 5008 positions per sequence, a little more than the longest
        // prompt allowed.
        music3_run run(r.n_seq * 5008, r.n_seq);
        mtmd_log_lines log;
        EXPECT_EQ(run.start(r.text, r.seq_id, r.cfg_scale), r.want);
        if (!r.message.empty()) {
            EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR));
        }
    }
}

// The first decoder run receives two hidden rows, the request's first and the guidance sequence's
// second. Both are compared with the same prompts run alone, which shows what the guidance
// sequence read and that the two sequences do not leak into each other.
TEST(Music3Pipeline, TheGuidanceSequenceReadsTheMaskedPrompt) {
    music3_run run(128, 2);
    const std::string text = music3_prompt(7);
    ASSERT_EQ(run.start(text, 0, 0.0f), 0);
    ASSERT_TRUE(run.decode());
    run.frames(1);
    ASSERT_FALSE(run.fake.calls.empty());
    const std::vector<float> & rows = run.fake.calls[0].feats;
    ASSERT_EQ(rows.size(), 2u * MUSIC3_N_EMBD);

    // the same prompts decoded by themselves on a fresh context
    const auto last_hidden = [](const std::vector<tarn_token> & tokens) {
        // A fresh one-sequence context per prompt keeps the reference free of earlier state. Only
        // the last token is marked for output, so index -1 is its hidden state, and it is copied
        // out before the context is freed.
        arch_context_ptr ref = backbone().context(64, 1);
        tarn_batch_ext * b = tarn_batch_ext_init(ref.get());
        EXPECT_TRUE(batch_add_tokens(b, tokens.data(), (int32_t) tokens.size(), 0, 0));
        tarn_batch_ext_set_output(b, (int32_t) tokens.size() - 1, true);
        EXPECT_EQ(tarn_process(ref.get(), 1, b), 0);
        tarn_batch_ext_free(b);
        const float * e = tarn_get_embeddings_ith(ref.get(), -1);
        return std::vector<float>(e, e + MUSIC3_N_EMBD);
    };
    std::vector<tarn_token> prompt = {MUSIC3_TOK_START};
    for (int i = 0; i < 5; ++i) {
        prompt.push_back(3 + i);   // "a" .. "e"
    }
    prompt.push_back(MUSIC3_TOK_END);
    // Everything between the two markers is masked and the length stays the same: start, five
    // masks, end.
    std::vector<tarn_token> masked(prompt.size(), MUSIC3_TOK_MASK);
    masked.front() = MUSIC3_TOK_START;
    masked.back() = MUSIC3_TOK_END;
    const std::vector<float> want_cond = last_hidden(prompt);
    const std::vector<float> want_uncond = last_hidden(masked);
    for (int k = 0; k < MUSIC3_N_EMBD; ++k) {
        EXPECT_NEAR(rows[(size_t) k], want_cond[(size_t) k], 1e-4) << k;
        EXPECT_NEAR(rows[(size_t) (MUSIC3_N_EMBD + k)], want_uncond[(size_t) k], 1e-4) << k;
    }
    // Without a difference between the two references, the checks above would also pass for a
    // helper that fed one prompt to both sequences.
    EXPECT_GT(std::fabs(want_cond[0] - want_uncond[0]) + std::fabs(want_cond[1] - want_uncond[1]), 1e-6);
}

// An end code as the very first one stops the song before the decoder is called. The step itself
// still succeeds, and it is finish that reports the empty song as an error.
TEST(Music3Pipeline, TheEndOfTheSongFirstGivesNoFrame) {
    static const music3_backbone stops(true);
    music3_run run(128, 2, stops);
    ASSERT_EQ(run.start(music3_prompt(6), 0, 0.0f), 0);
    ASSERT_TRUE(run.decode());
    // A non-null start value, never dereferenced, proves that the step itself clears the pointer.
    const float * next = reinterpret_cast<const float *>(&run);
    bool end = false;
    EXPECT_EQ(mtmd_helper_gen_audio_step(run.h.get(), -1, nullptr, &next, &end), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(next, nullptr);
    EXPECT_TRUE(run.fake.calls.empty());
    mtmd_log_lines log;
    EXPECT_EQ(mtmd_helper_gen_audio_finish(run.h.get()), 1);
    EXPECT_TRUE(
        log.has("mtmd_helper_gen_audio: minimax_music3 stopped before the first frame\n", NABLA_LOG_LEVEL_ERROR));
}

// Checks which frames go into each window and which samples survive the cuts. A song of 150 frames
// is rendered whole by finish. With 300 frames, window 0 takes 1 to 200 while stepping, and finish
// renders 101 to 300, so the windows overlap by 100 frames.
TEST(Music3Pipeline, FlowWindows) {
    const struct {
        const char * name;
        int n_frames;
        std::vector<std::vector<int>> windows;   // frames of each window, by decoder run
        size_t windows_while_stepping;
        std::vector<float> audio;
    } rows[] = {
        {"150 frames: one final window, nothing cut",
         150,
         {music3_run::range(1, 150)},
         0,
         music3_run::window_part(0, k_window_samples)},
        {"300 frames: window 0 holds back, the final window skips",
         300,
         {music3_run::range(1, 200), music3_run::range(101, 300)},
         1,
         [] {
             // Window 0 keeps 200000 - 132096 = 67904 samples per channel and the final window
             // 200000 - 44032 = 155968, which makes 223872 per channel in the joined song.
             std::vector<float> a = music3_run::window_part(0, k_window_samples - 132096);
             const std::vector<float> b = music3_run::window_part(44032, k_window_samples);
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }()},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        music3_run run(512, 1);
        ASSERT_EQ(run.start(music3_prompt(6)), 0);
        ASSERT_TRUE(run.decode());
        run.frames(r.n_frames);
        // Counted before finish, because finish adds the final window. At 300 frames the last 200
        // are complete but still wait for it.
        EXPECT_EQ(run.windows.size(), r.windows_while_stepping);
        EXPECT_EQ(mtmd_helper_gen_audio_finish(run.h.get()), 0);
        ASSERT_EQ(run.windows.size(), r.windows.size());
        for (size_t w = 0; w < r.windows.size(); ++w) {
            EXPECT_EQ(music3_run::frame_ids(run.windows[w]), r.windows[w]) << "window " << w;
        }
        const std::vector<float> audio = run.output();
        EXPECT_EQ(audio.size(), r.audio.size());
        EXPECT_TRUE(audio == r.audio);
    }
}

// The failing step is counted from 0, so it equals the number of steps that must pass first. With
// fail_after 3, step 0 makes runs 1 and 2, step 1 makes run 3, and step 2 meets the error. With
// 202, step 200 makes the last good run and its window 0 then fails.
TEST(Music3Pipeline, FailedFramesAndWindows) {
    const struct {
        const char * name;
        int fail_after;
        size_t cond_width;
        size_t window_samples;
        int failing_step;   // the step that fails
        std::string message;
    } rows[] = {
        {"the depth decoder fails", 3, MUSIC3_N_EMBD, k_window_samples, 2,
         "mtmd_helper_gen_audio: depth decoder failed\n"},
        {"a condition vector of another width", -1, MUSIC3_N_EMBD + 1, k_window_samples, 0,
         "mtmd_helper_gen_audio: depth decoder failed\n"},
        {"the flow of window 0 fails", 202, MUSIC3_N_EMBD, k_window_samples, 200,
         "mtmd_helper_gen_audio: flow matching failed\n"},
        {"window 0 shorter than what it holds back", -1, MUSIC3_N_EMBD, 132095, 200,
         "mtmd_helper_gen_audio: window is too short\n"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        music3_run run(512, 1);
        run.fail_after = r.fail_after;
        run.cond_width = r.cond_width;
        // 132095 is one sample less than window 0 holds back, the longest window that is still too
        // short.
        run.window_samples = r.window_samples;
        ASSERT_EQ(run.start(music3_prompt(6)), 0);
        ASSERT_TRUE(run.decode());
        run.frames(r.failing_step);
        mtmd_log_lines log;
        const float * next = nullptr;
        bool end = false;
        EXPECT_EQ(mtmd_helper_gen_audio_step(run.h.get(), -1, nullptr, &next, &end), 1);
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR));
    }
}

// 256 - 6 = 250 frames fit. Running out of room is a warning and not an error: the step that
// notices it still hands out its row along with the end flag, and the song can be finished as
// usual.
TEST(Music3Pipeline, AFullContextEndsTheSong) {
    // 256 positions: the prompt's 6 and one a fed frame; the run that finds no room ends the song
    music3_run run(256, 1);
    ASSERT_EQ(run.start(music3_prompt(6)), 0);
    ASSERT_TRUE(run.decode());
    mtmd_log_lines log;
    int steps = 0;
    // The bound of 1000 keeps the loop finite should the end never be reported.
    for (bool end = false; !end && steps < 1000;) {
        const float * next = nullptr;
        ASSERT_EQ(mtmd_helper_gen_audio_step(run.h.get(), -1, nullptr, &next, &end), 0);
        ASSERT_NE(next, nullptr);
        ++steps;
    }
    EXPECT_EQ(steps, 250);
    EXPECT_TRUE(
        log.has("mtmd_helper_gen_audio: the context is full, the song ends at 250 frames\n", NABLA_LOG_LEVEL_WARN));
    // A further step after the end stays harmless: it returns 0, reports the end again and clears
    // the pointer.
    const float * next = reinterpret_cast<const float *>(&run);
    bool end = false;
    EXPECT_EQ(mtmd_helper_gen_audio_step(run.h.get(), -1, nullptr, &next, &end), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(next, nullptr);
    // window 0 while stepping, then the frames from 100 on as the final one
    EXPECT_EQ(mtmd_helper_gen_audio_finish(run.h.get()), 0);
    ASSERT_EQ(run.windows.size(), 2u);
    EXPECT_EQ(music3_run::frame_ids(run.windows[1]), music3_run::range(101, 250));
}

// With guidance there are two prompts of 6 tokens. One decode call handles only the first, even
// though 64 would cover both, and returns the 6 still to do.
TEST(Music3Pipeline, AStepBeforeBothPromptsAreDecodedIsRefused) {
    music3_run run(256, 2);
    ASSERT_EQ(run.start(music3_prompt(6), 0, 0.0f), 0);
    // the request's prompt in one call, the guidance prompt not yet
    ASSERT_EQ(mtmd_helper_gen_audio_decode_prompt(run.h.get(), 64), 6);
    mtmd_log_lines log;
    const float * next = nullptr;
    bool end = false;
    EXPECT_EQ(mtmd_helper_gen_audio_step(run.h.get(), -1, nullptr, &next, &end), 1);
    EXPECT_TRUE(
        log.has("mtmd_helper_gen_audio: minimax_music3 step without a decoded prompt\n", NABLA_LOG_LEVEL_ERROR));
    EXPECT_TRUE(run.fake.calls.empty());
    // The refused step leaves the request intact: decoding the guidance prompt brings the count to
    // 0, and the next step gives a frame.
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(run.h.get(), 64), 0);
    run.frames(1);
}
