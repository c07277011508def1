// The voxcpm2 pipeline over a tiny backbone with the recording stand-in for the generation
// process: the flow-step range, the patch budget, the CJK token split, the prompt rows with and
// without a voice, whitespace folding, the stop rule and the streamed rendering.
#include "speech-owners.h"
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "voxcpm2-fixtures.h"
#include "speech-drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr size_t W = 16;   // backbone width

const char * const k_prompt_end = "<|audio_prompt_end|>";

bitmap_ptr voice_sample() {
    const float s[4] = {0.1f, -0.2f, 0.3f, -0.4f};
    return bitmap_ptr(mtmd_bitmap_init_from_audio(4, s));
}

std::vector<float> rows_of(size_t n, uint32_t salt) {
    std::vector<float> v(n * W);
    for (size_t i = 0; i < v.size(); ++i) {
        // The remainder lies in 0..28, so values stay within about -0.14 to 0.14. With salt 3, i =
        // 0 gives 33 % 29 = 4, so -0.10, and i = 1 gives 70 % 29 = 12, so -0.02. Another salt
        // shifts the pattern, which keeps the rows of different sources apart.
        v[i] = 0.01f * (float) ((i * 37 + salt * 11) % 29) - 0.14f;
    }
    return v;
}

struct vox_run {
    fake_gen_audio fake;
    speech_backbone bb;
    arch_context_ptr ctx;
    mtmd_helper_gen_audio * h = nullptr;
    bitmap_ptr voice = voice_sample();
    std::vector<float> patch = std::vector<float>(256);
    // The request parameters carry just a pointer and a length, so the text is kept here and stays
    // valid until the next start replaces it.
    std::string text_;
    int stop_from = 1 << 30;   // the stop flag is set on this patch and after
    int only_stop = -1;        // when not negative, the stop flag is set on this patch alone
    // Counts patches over the whole life of the run. start does not reset it, so in a second
    // request stop_from and only_stop would still count from the first.
    int steps_seen = 0;

    explicit vox_run(const std::vector<std::string> & without = {}, uint32_t n_ctx = 512) :
        bb(voxcpm2_backbone_desc(without), "voxcpm2-backbone") {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_VOXCPM2, 48000, 1, 0, "", 0};
        fake.defaults.temperature = 1.0f;
        fake.next_embd = rows_of(1, 3);
        fake.speaker_rows = rows_of(2, 7);
        // The number of floats recorded in hidden_values. A test that compares several rows widens
        // it to that many times W before calling start.
        fake.hidden_width = W;
        // Sorts a call into one of three kinds: a render, a prompt call, or a step that yields a
        // patch. The lambda holds this, so the run must stay at one address.
        fake.answer = [this](const fake_gen_audio::call & c, mtmd_gen_audio_output & out) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_WAV) {
                out.samples = nullptr;
                out.n_samples = 0;
                // A patch is 256 floats and renders to 7680 samples, so 1024 floats count as 4
                // patches and give 30720 samples.
                render_sizes.push_back(c.feats.size() / 256);
                // Filled before its address is handed out, because assign may move the buffer. The
                // next render overwrites it.
                samples.assign(c.feats.size() / 256 * 7680, 0.25f);
                out.samples = samples.data();
                out.n_samples = samples.size();
                return;
            }
            // Prompt calls carry a negative code 0. They get no patch and do not advance
            // steps_seen, so the stop settings count generated patches alone.
            if (c.code0 < 0) {
                return;
            }
            ++steps_seen;
            for (size_t i = 0; i < 256; ++i) {
                // Each patch names its step: the fourth runs from 4.0 to 4.255. A render can thus
                // be checked for order by looking at the first value of a patch.
                patch[i] = (float) steps_seen + (float) i / 1000.0f;
            }
            out.feats = patch.data();
            out.n_feats = 256;
            out.stop = steps_seen >= stop_from || steps_seen == only_stop;
        };
        ctx = bb.context(n_ctx);
        h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
    }
    ~vox_run() { mtmd_helper_gen_audio_free(h); }
    // A copy would free the helper twice, and its answer function would still write into the first
    // run.
    vox_run(const vox_run &) = delete;
    vox_run & operator=(const vox_run &) = delete;

    int32_t start(const std::string & text, uint32_t flow_steps = 0, bool speaker = false, bool stream = false,
                  const char * speaker_text = nullptr) {
        text_ = text;
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text_.data();
        p.text_len = text_.size();
        p.flow_steps = flow_steps;
        p.speaker = speaker ? voice.get() : nullptr;
        p.speaker_text = speaker_text;
        p.stream = stream;
        p.wav = 0;
        p.seed = 7;
        return mtmd_helper_gen_audio_start(h, &p);
    }
    // True when nothing of the prompt is left; both an error and an unfinished prompt give false.
    bool decode_all(int32_t n_batch = 64) { return decode_whole_prompt(h, n_batch) == 0; }
    // Steps until the end flag; the number of steps that produced a patch.
    int generate(int cap = 10000) {
        // The count is a difference because steps_seen carries on from earlier requests of the
        // same run.
        const int before = steps_seen;
        for (int i = 0; i < cap; ++i) {
            // The row meant for the backbone's next position is dropped: the patches depend on the
            // step count alone, so nothing has to be decoded between steps.
            const float * next = nullptr;
            bool end = false;
            if (mtmd_helper_gen_audio_step(h, -1, nullptr, &next, &end) != 0) {
                return -1;
            }
            if (end) {
                break;
            }
        }
        return steps_seen - before;
    }
    // The prompt calls (code 0 below 0), in order.
    std::vector<fake_gen_audio::call> prompt_calls() const {
        std::vector<fake_gen_audio::call> out;
        for (const auto & c : fake.calls) {
            // Steps share this mode but have code 0 at zero or above, so the sign is what
            // separates them from the prompt.
            if (c.mode == MTMD_GEN_AUDIO_MODE_CODES && c.code0 < 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    // One entry for each render call, holding its number of patches, in call order.
    std::vector<size_t> render_sizes;
    std::vector<float> samples;
};

// The last hidden rows of tokens decoded from position 0 in a fresh context: one per token.
std::vector<float> hidden_rows(const speech_backbone & bb, const std::vector<tarn_token> & ids) {
    auto ctx = bb.context(64);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, ids[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        // Output is asked for on each token, so output i belongs to token i in the loop below.
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    std::vector<float> out;
    for (size_t i = 0; i < ids.size(); ++i) {
        const float * e = tarn_get_embeddings_ith(ctx.get(), (int32_t) i);
        out.insert(out.end(), e, e + W);
    }
    return out;
}

TEST(Voxcpm2Pipeline, FlowStepsOutsideTwoToThirtyTwoAreRefused) {
    struct row {
        uint32_t steps;
        int32_t rc;
    };
    // Both ends of the range and their outer neighbours, plus 0, which is accepted as the model
    // default.
    for (const row r : {row{1, 2}, row{33, 2}, row{0, 0}, row{2, 0}, row{32, 0}}) {
        SCOPED_TRACE(r.steps);
        vox_run run;
        mtmd_log_lines log;
        EXPECT_EQ(run.start("ab", r.steps), r.rc);
        if (r.rc == 2) {
            EXPECT_TRUE(log.has("mtmd_helper_gen_audio: voxcpm2 needs flow_steps in [2, 32] (0 = model default)\n",
                                NABLA_LOG_LEVEL_ERROR));
            continue;
        }
        ASSERT_TRUE(run.decode_all());
        ASSERT_EQ(run.generate(1), 1);
        // Without streaming, the single step just taken is the last call recorded.
        const fake_gen_audio::call & step = run.fake.calls.back();
        EXPECT_EQ(step.code0, 0);
        // 0 leaves the model default of the request's defaults in force
        EXPECT_EQ(step.flow_steps, (int32_t) r.steps);
    }
}

TEST(Voxcpm2Pipeline, BudgetIsSixPatchesPerTokenPlusTenUpTo4096) {
    {
        vox_run run;
        ASSERT_EQ(run.start("abc"), 0);
        ASSERT_TRUE(run.decode_all());
        // Three tokens give 6 * 3 + 10 = 28. The stop flag is never set here, so the budget alone
        // ends the run.
        EXPECT_EQ(run.generate(), 28);
    }
    {
        // The cap is reached from 681 tokens on (6 * 681 + 10 = 4096), so such a prompt cannot fit
        // the default context of 512.
        vox_run run({}, 8192);
        ASSERT_EQ(run.start(std::string(700, 'q')), 0);
        ASSERT_TRUE(run.decode_all());
        EXPECT_EQ(run.generate(), 4096);
    }
}

TEST(Voxcpm2Pipeline, MultiCharacterCjkTokensAreSplitIntoTheirCharacters) {
    vox_run run;
    // the tokenizer gives the multi-character tokens themselves
    const tarn_vocab * v = tarn_model_get_vocab(run.bb.get());
    std::vector<tarn_token> direct(16);
    const char * nihao = " \xE4\xBD\xA0\xE5\xA5\xBD";
    // Proves the tokenizer returns a single token here, so two hidden rows below can only come
    // from a split made by the pipeline.
    ASSERT_EQ(tarn_tokenize(v, nihao, (int32_t) std::strlen(nihao), direct.data(), 16, false, false), 1);
    ASSERT_EQ(direct[0], VOX_TOK_NIHAO);

    run.fake.hidden_width = 2 * W;
    ASSERT_EQ(run.start(nihao), 0);
    ASSERT_TRUE(run.decode_all());
    std::vector<fake_gen_audio::call> calls = run.prompt_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].n_hidden, 2);   // 你 and 好; the row of "<|audio_start|>" is the step's
    const std::vector<float> want = hidden_rows(run.bb, {VOX_TOK_NI, VOX_TOK_HAO, VOX_TOK_START});
    ASSERT_EQ(calls[0].hidden_values.size(), 2 * W);
    for (size_t i = 0; i < 2 * W; ++i) {
        EXPECT_NEAR(calls[0].hidden_values[i], want[i], 1e-5) << i;
    }

    // a token mixing CJK and Latin letters stays whole
    const char * mixed = " \xE4\xBD\xA0"
                         "abc";
    // The literal is written in two parts because a hex escape takes in all hex digits after it,
    // and a, b and c are hex digits.
    ASSERT_EQ(tarn_tokenize(v, mixed, (int32_t) std::strlen(mixed), direct.data(), 16, false, false), 1);
    ASSERT_EQ(direct[0], VOX_TOK_MIXED);
    // The same run serves a second request, so the earlier prompt call must go or the count below
    // would be 2.
    run.fake.calls.clear();
    run.fake.hidden_width = W;
    ASSERT_EQ(run.start(mixed), 0);
    ASSERT_TRUE(run.decode_all());
    calls = run.prompt_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].n_hidden, 1);
    const std::vector<float> mixed_want = hidden_rows(run.bb, {VOX_TOK_MIXED, VOX_TOK_START});
    for (size_t i = 0; i < W; ++i) {
        EXPECT_NEAR(calls[0].hidden_values[i], mixed_want[i], 1e-5) << i;
    }
}

TEST(Voxcpm2Pipeline, WhitespaceRunsFoldToOneSpace) {
    // The first pass finds folded empty and fills it, the second then fills plain. This relies on
    // the recorded rows not being empty.
    std::vector<float> folded, plain;
    for (const char * text : {"ab  \tcd", "ab cd"}) {
        vox_run run;
        // Five rows for "a", "b", the space, "c" and "d"; the row of the start token is kept for
        // the step.
        run.fake.hidden_width = 5 * W;
        ASSERT_EQ(run.start(text), 0);
        ASSERT_TRUE(run.decode_all());
        const std::vector<fake_gen_audio::call> calls = run.prompt_calls();
        ASSERT_EQ(calls.size(), 1u);
        (folded.empty() ? folded : plain) = calls[0].hidden_values;
        EXPECT_EQ(calls[0].n_hidden, 5);
    }
    EXPECT_EQ(folded, plain);
}

TEST(Voxcpm2Pipeline, VoicePatchesGoBetweenThePromptMarkers) {
    // one stand-in at a time: each run in its own scope
    {
        vox_run run;
        mtmd_log_lines log;
        ASSERT_EQ(run.start("ab", 0, true, false, "the transcript"), 0);
        EXPECT_TRUE(log.has("mtmd_helper_gen_audio: voxcpm2 clones the voice without its transcript, the speaker text "
                            "is ignored\n",
                            NABLA_LOG_LEVEL_WARN));
        ASSERT_TRUE(run.decode_all());
        // runs: the start marker, two voice rows, then the end marker with the text and "<|audio_start|>"
        const std::vector<fake_gen_audio::call> calls = run.prompt_calls();
        // Token rows and voice rows travel in separate calls, so the voice splits the prompt into
        // 1, 2 and 3 rows.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].n_hidden, 1);
        EXPECT_TRUE(calls[0].feats.empty());
        EXPECT_EQ(calls[1].n_hidden, 2);
        EXPECT_EQ(calls[1].feats, run.fake.speaker_rows);
        EXPECT_EQ(calls[2].n_hidden, 3);   // prompt end, "a", "b"
        EXPECT_TRUE(calls[2].feats.empty());
    }

    // without a voice: the text tokens and "<|audio_start|>" only
    vox_run plain;
    ASSERT_EQ(plain.start("ab"), 0);
    ASSERT_TRUE(plain.decode_all());
    ASSERT_EQ(plain.prompt_calls().size(), 1u);
    EXPECT_EQ(plain.prompt_calls()[0].n_hidden, 2);
}

TEST(Voxcpm2Pipeline, StopFlagCountsFromTheFourthPatchWhichIsKept) {
    {
        vox_run run;
        // The flag is up from the first patch, so ending at 4 shows that the first three flags
        // were passed over.
        run.stop_from = 1;
        ASSERT_EQ(run.start("abc"), 0);
        ASSERT_TRUE(run.decode_all());
        EXPECT_EQ(run.generate(), 4);
        ASSERT_EQ(mtmd_helper_gen_audio_finish(run.h), 0);
        ASSERT_EQ(run.render_sizes, (std::vector<size_t>{4}));
        // the render got the four patches in order, the fourth included
        const fake_gen_audio::call & r = run.fake.calls.back();
        ASSERT_EQ(r.feats.size(), 4 * 256u);
        EXPECT_EQ(r.feats[3 * 256], 4.0f);
    }
    // An early flag is not remembered either: set on patch 2 or 3 alone, it has no effect once
    // patch 4 arrives without it.
    for (const int patch : {2, 3}) {
        SCOPED_TRACE(patch);
        vox_run run;
        run.only_stop = patch;
        ASSERT_EQ(run.start("abc"), 0);
        ASSERT_TRUE(run.decode_all());
        EXPECT_EQ(run.generate(), 28);   // ignored: the budget ends it
    }
    vox_run run;
    run.only_stop = 4;
    ASSERT_EQ(run.start("abc"), 0);
    ASSERT_TRUE(run.decode_all());
    EXPECT_EQ(run.generate(), 4);
}

TEST(Voxcpm2Pipeline, APromptWhoseLastRunFailsTakesNoStep) {
    // the last run sets the hidden row before its rows reach the residual model; when that call
    // fails the request is broken until the next start
    vox_run run;
    ASSERT_EQ(run.start("abc"), 0);
    run.fake.process_rc = 1;
    EXPECT_FALSE(run.decode_all());
    run.fake.process_rc = 0;
    const size_t n_calls = run.fake.calls.size();
    const float * next = nullptr;
    bool end = false;
    EXPECT_EQ(mtmd_helper_gen_audio_step(run.h, -1, nullptr, &next, &end), 1);
    EXPECT_EQ(next, nullptr);
    // An unchanged count shows that the step was turned down before reaching the generation
    // process.
    EXPECT_EQ(run.fake.calls.size(), n_calls);
    // a new request starts clean
    ASSERT_EQ(run.start("abc"), 0);
    ASSERT_TRUE(run.decode_all());
    EXPECT_EQ(mtmd_helper_gen_audio_step(run.h, -1, nullptr, &next, &end), 0);
}

TEST(Voxcpm2Pipeline, StreamingRendersEverySecondPatchAndFinishTheLast) {
    vox_run run;
    run.stop_from = 5;
    ASSERT_EQ(run.start("abc", 0, false, true), 0);
    ASSERT_TRUE(run.decode_all());
    std::vector<size_t> after;
    // One turn more than the five steps expected, so a late end would show as a sixth entry in
    // after.
    for (int i = 0; i < 6; ++i) {
        const float * next = nullptr;
        bool end = false;
        ASSERT_EQ(mtmd_helper_gen_audio_step(run.h, -1, nullptr, &next, &end), 0);
        after.push_back(run.render_sizes.size());
        if (end) {
            break;
        }
    }
    // patches 2 and 4 render two each; patch 5 ends the request unrendered
    EXPECT_EQ(after, (std::vector<size_t>{0, 1, 1, 2, 2}));
    EXPECT_EQ(run.render_sizes, (std::vector<size_t>{2, 2}));
    int32_t rate = 0;
    const void * data = nullptr;
    size_t n_bytes = 0, n_samples = 0;
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(run.h, &rate, &data, &n_bytes, &n_samples), 0);
    EXPECT_EQ(rate, 48000);
    // Both renders are handed over together, 2 * 2 * 7680 = 30720 samples.
    EXPECT_EQ(n_samples, 4 * 7680u);
    ASSERT_EQ(mtmd_helper_gen_audio_finish(run.h), 0);
    EXPECT_EQ(run.render_sizes, (std::vector<size_t>{2, 2, 1}));
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(run.h, &rate, &data, &n_bytes, &n_samples), 0);
    // Just the last patch: samples already fetched are not given out again.
    EXPECT_EQ(n_samples, 7680u);
}

TEST(Voxcpm2Pipeline, MissingAudioTokensAreRefused) {
    vox_run run({k_prompt_end});
    mtmd_log_lines log;
    // The log starts after the helper was built, so the message comes from start, which returns 1
    // here and 2 for a flow-step count out of range.
    EXPECT_EQ(run.start("ab"), 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: missing voxcpm2 audio tokens in vocab\n", NABLA_LOG_LEVEL_ERROR));
}

}   // namespace
