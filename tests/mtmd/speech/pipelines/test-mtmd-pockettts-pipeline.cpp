// The pockettts pipeline over a tiny backbone with the recording stand-in for the generation
// process: the tuned settings per variant, the text normalisation and the chunking at sentence and
// clause marks; the frame budget and the frames kept after end of speech; a chunk that never ends
// stopping at its budget; and the backbone's cache after a chunk switch against a fresh decode of
// the voice prefix and the new chunk.
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-pockettts.h"
#include "mtmd-log-lines.h"
#include "pockettts-fixtures.h"
#include "speech-owners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

using namespace tarn_test;

namespace {

// Drives a real pipeline step by step while a fake answers the generation calls, then checks chunk
// sizes, frame counts, log lines and cache content. The shared harness must run prepare() before
// run(): prepare() decodes the prompt and stores the last hidden state, and a step takes that
// state and hands back the next one. The fake numbers its flow calls across the whole request, and
// a test schedules end of speech by those numbers. The text tests need no prompt and call the
// normalising and splitting code directly.
constexpr size_t W = 16;         // the backbone's width
constexpr size_t N_LATENT = 4;   // floats of one latent frame the stand-in hands back

constexpr tarn_token k_audio_bos = POCKETTTS_AUDIO_BOS_ID;
tarn_token letter(char c) { return pockettts_letter_id(c); }
tarn_token mark(char c) { return pockettts_mark_id(c); }

// n letter tokens, then the mark when one is given.
std::vector<tarn_token> sentence(size_t n, char end = 0) {
    std::vector<tarn_token> t;
    for (size_t i = 0; i < n; ++i) {
        t.push_back(letter((char) ('a' + i % 26)));
    }
    // The mark replaces the last letter, so the length stays n: sentence(3, '.') is a, b and the
    // period. With a mark, n must be at least 1, as back() needs an element.
    if (end != 0) {
        t.back() = mark(end);
    }
    return t;
}

// Keeps the order of the parts, so joining the chunks of a split must give back the input token
// for token.
std::vector<tarn_token> join(std::vector<std::vector<tarn_token>> parts) {
    std::vector<tarn_token> all;
    for (const auto & p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

std::vector<size_t> sizes(const std::vector<std::vector<tarn_token>> & chunks) {
    std::vector<size_t> s;
    for (const auto & c : chunks) {
        s.push_back(c.size());
    }
    return s;
}

// A text of n tokens: an upper-case letter, then lower-case letters, with the period the
// normalisation appends.
std::string word_text(size_t n) {
    std::string s = "A";
    // Stops one short of n to leave room for the appended period: word_text(3) is "Ab", which
    // becomes the three tokens of "Ab.". This holds for n of 2 or more.
    for (size_t i = 1; i + 1 < n; ++i) {
        s.push_back((char) ('a' + i % 26));
    }
    return s;
}

// The row a flow step hands back for frame k: distinct per frame so the cache content tells them apart.
std::vector<float> frame_row(int32_t k) {
    std::vector<float> row(W);
    for (size_t i = 0; i < W; ++i) {
        // A pure function of k and i, so a test can rebuild the row the fake handed out. Values
        // stay within -0.4 and 0.4.
        row[i] = (float) (0.4 * std::sin(0.37 * (double) k + 0.9 * (double) i));
    }
    return row;
}

// Owns the fake, the backbone, its context and the pipeline. Members are destroyed in reverse
// order, so the pipeline goes before the context and the context before the backbone. The answer
// callback captures this, so the object has to stay where it was built.
struct pockettts_run {
    explicit pockettts_run(const char * variant = "english", const std::vector<std::string> & without = {}) :
        bb(without) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_POCKETTTS, 24000, 1, 0, variant, 0};
        fake.defaults.top_k = 50;
        fake.defaults.top_p = 1.0f;
        fake.defaults.temperature = 0.3f;
        // Plays both kinds of generation call, told apart by mode: WAV turns collected latents
        // into samples, anything else is one flow step. The outputs point into this object's
        // vectors, so they hold until the next call of the same kind overwrites them.
        fake.answer = [this](const fake_gen_audio::call & c, mtmd_gen_audio_output & out) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_WAV) {
                // The latents arrive as one flat array, so the frame count is its size over
                // N_LATENT: 32 floats are 8 frames and yield 8 * 1920 = 15360 samples.
                decoded_frames.push_back(c.feats.size() / N_LATENT);
                samples.assign(c.feats.size() / N_LATENT * 1920, 0.125f);
                out.samples = samples.data();
                out.n_samples = samples.size();
                return;
            }
            // Counts on through chunk switches and is not reset, so an entry of eos_at for a later
            // chunk must include the flow calls spent on the chunks before it.
            const int32_t k = n_flow++;
            feats.assign(N_LATENT, (float) k);
            embd = frame_row(k);
            out.feats = feats.data();
            out.n_feats = feats.size();
            out.next_embd = embd.data();
            out.stop = eos_at.count(k) > 0;
        };
        ctx = bb.context(1024);
        pipe = std::make_unique<pockettts_gen_audio_pipeline>(ctx.get(), nullptr);
    }

    // Returns the pipeline's own code when it refuses the request, 1 when decoding the prompt
    // fails, and 0 once hidden holds the state for the first step.
    int32_t prepare(const std::string & text, const mtmd_bitmap * speaker = nullptr, bool stream = false,
                    int32_t wav = 0) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text.data();
        p.text_len = text.size();
        p.seed = 5;
        p.wav = wav;
        p.stream = stream;
        p.speaker = speaker;
        const int32_t rc = pipe->prepare(&p);
        if (rc != 0) {
            return rc;
        }
        while (true) {
            // Takes the prompt in portions of 64. A positive result means there is more to decode,
            // 0 that the prompt is complete, and a negative one that decoding failed.
            const int32_t left = pipe->decode_prompt(64);
            if (left < 0) {
                return 1;
            }
            if (left == 0) {
                break;
            }
        }
        // Index -1 is the last output, here the end of the prompt. The row is copied because its
        // memory belongs to the context and later decodes go through the same context.
        const float * e = tarn_get_embeddings_ith(ctx.get(), -1);
        hidden.assign(e, e + W);
        return 0;
    }

    // Steps until the end flag, calling after_chunk_switch when a new chunk has begun; the steps.
    int32_t run(int32_t max_steps, const std::function<void()> & after_chunk_switch = nullptr) {
        for (int32_t s = 0; s < max_steps; ++s) {
            // Read before the step, because the switch to the next chunk happens inside step() and
            // shows only as a changed index afterwards.
            const size_t chunk = pipe->get_chunk_idx();
            const float * next = nullptr;
            bool end = false;
            if (pipe->step(-1, hidden.data(), &next, &end) != 0) {
                return -1;
            }
            if (end) {
                // The ending step hands back no row, so the loop has to return here before hidden
                // is filled from next.
                EXPECT_EQ(next, nullptr);
                return s + 1;
            }
            hidden.assign(next, next + W);
            // Checked after hidden is replaced, so the callback sees the state that belongs to the
            // new chunk.
            if (pipe->get_chunk_idx() != chunk && after_chunk_switch) {
                after_chunk_switch();
            }
        }
        return max_steps;
    }

    fake_gen_audio fake;
    pockettts_backbone bb;
    arch_context_ptr ctx;
    std::unique_ptr<pockettts_gen_audio_pipeline> pipe;
    std::set<int32_t> eos_at;   // flow calls that report end of speech
    int32_t n_flow = 0;
    std::vector<size_t> decoded_frames;   // frames of every mimi decode
    // Backing storage for the pointers the fake hands out, and in hidden the state passed to the
    // next step.
    std::vector<float> feats, embd, samples, hidden;
};

// ---- tuned settings, normalisation, chunking --------------------------------------------------

TEST(PocketttsText, TunedSettingsByExactVariantName) {
    struct row {
        const char * variant;
        int32_t frames_after_eos;
        bool pad;
        bool warned;
    };
    // The last three rows expect the plain defaults with a warning: a name differing in case
    // alone, an unknown name, and null, which is logged as an empty name.
    const row rows[] = {
        {"english", 0, false, false},    {"english_2026-01", 0, true, false}, {"english_2026-04", 0, false, false},
        {"french_24l", 8, false, false}, {"italian", 0, false, false},        {"French_24l", 0, false, true},
        {"german", 0, false, true},      {nullptr, 0, false, true},
    };
    for (const row & r : rows) {
        // Made anew for each row, so a warning caused by an earlier variant cannot satisfy or
        // spoil this one.
        mtmd_log_lines log;
        const pockettts_settings s = pockettts_tuned_settings(r.variant);
        const std::string name = r.variant ? r.variant : "";
        EXPECT_EQ(s.frames_after_eos, r.frames_after_eos) << name;
        EXPECT_EQ(s.pad_short_text, r.pad) << name;
        EXPECT_EQ(log.has("mtmd_helper_gen_audio: no tuned settings for pocket-tts variant \"" + name + "\"\n",
                          NABLA_LOG_LEVEL_WARN),
                  r.warned)
            << name;
    }
}

TEST(PocketttsText, NormalisationAsTrained) {
    struct row {
        const char * in;
        bool pad;
        const char * out;
    };
    // The first two rows show that a newline becomes a space and runs are not collapsed: "; \n"
    // leaves two spaces after the comma, ";\n" one. Padding puts eight spaces before texts of up
    // to four words, not before five. A closing quote gets no period, a digit does, and blank text
    // stays empty even with padding on.
    const row rows[] = {
        {"  hello; \nworld  ", false, "Hello,  world."},
        {"hello;\nworld", false, "Hello, world."},
        {"good day", true, "        Good day."},
        {"one two three four", true, "        One two three four."},
        {"one two three four five", true, "One two three four five."},
        {"good day", false, "Good day."},
        {"why not?", false, "Why not?"},
        {"she said \"go\"", false, "She said \"go\""},
        {"room 42", false, "Room 42."},
        {"\r\n  \n ", false, ""},
        {"", true, ""},
        {"Already.", false, "Already."},
    };
    for (const row & r : rows) {
        EXPECT_EQ(pockettts_prepare_text(r.in, r.pad), r.out) << "'" << r.in << "'";
    }
}

TEST(PocketttsText, SplitAfterMarkerRuns) {
    const std::unordered_set<tarn_token> m = {mark('.'), mark('?'), mark('!')};
    const tarn_token a = letter('a'), b = letter('b');
    struct row {
        std::vector<tarn_token> in;
        std::vector<std::vector<tarn_token>> out;
    };
    // A cut falls after a whole run of markers, so "?!" stays with the text before it. A marker at
    // the very end opens no empty chunk, and empty input gives one empty chunk.
    const row rows[] = {
        {{a, mark('.'), b}, {{a, mark('.')}, {b}}},
        {{a, mark('?'), mark('!'), b, b}, {{a, mark('?'), mark('!')}, {b, b}}},
        {{a, b, mark('.')}, {{a, b, mark('.')}}},
        {{mark('.'), a}, {{mark('.')}, {a}}},
        {{}, {{}}},
    };
    for (const row & r : rows) {
        EXPECT_EQ(split_after_tokens(r.in, m), r.out);
    }
}

TEST(PocketttsText, ChunksWithinTheBudget) {
    struct row {
        const char * name;
        std::vector<tarn_token> tokens;
        std::vector<size_t> chunks;
        bool warned;
    };
    const std::string warn51 =
        "mtmd_helper_gen_audio: chunk of 51 tokens exceeds the 50 token budget, generation may skip words\n";
    // Sentences are packed while the sum stays within 50: 20 + 20 = 40 fits, another 15 would make
    // 55, hence 40 and 15. A 60 token sentence is cut at its colon instead. With no mark to cut
    // at, 51 tokens stay whole and draw the warning.
    const row rows[] = {
        {"50 tokens, one chunk", sentence(50, '.'), {50}, false},
        {"50 unmarked tokens", sentence(50), {50}, false},
        {"30 + 30", join({sentence(30, '.'), sentence(30, '.')}), {30, 30}, false},
        {"20, 20, 15", join({sentence(20, '.'), sentence(20, '!'), sentence(15, '?')}), {40, 15}, false},
        {"51 unmarked", sentence(51), {51}, true},
        {"a long sentence at a clause", join({sentence(30, ':'), sentence(30, '.')}), {30, 30}, false},
        {"?! ends its sentence", join({sentence(25), {mark('?'), mark('!')}, sentence(26, '.')}), {27, 26}, false},
    };
    pockettts_run r;
    for (const row & c : rows) {
        mtmd_log_lines log;
        const std::vector<std::vector<tarn_token>> got = r.pipe->split_chunks(c.tokens);
        EXPECT_EQ(sizes(got), c.chunks) << c.name;
        // Sizes alone would miss a dropped, repeated or reordered token.
        EXPECT_EQ(join(got), c.tokens) << c.name;
        EXPECT_EQ(log.has(warn51, NABLA_LOG_LEVEL_WARN), c.warned) << c.name;
    }
}

// ---- frames of a chunk ----------------------------------------------------------------------

TEST(PocketttsPipeline, BudgetAndFramesAfterEndOfSpeech) {
    struct row {
        const char * variant;
        size_t n_tokens;
        int32_t budget;
        int32_t after_eos;
    };
    // The budgets fit (tokens / 3 + 2) * 12.5 rounded up, with 12.5 = 24000 / 1920 frames a
    // second: 45 tokens give 212.5, so 213, and 3 give 37.5, so 38. Where the tuned tail is 0 the
    // text length decides it, 5 frames for the short text and 3 for the long; the tuned 8 holds
    // for both.
    const row rows[] = {
        {"english", 3, 38, 5},
        {"english", 45, 213, 3},
        {"french_24l", 45, 213, 8},
        {"french_24l", 3, 38, 8},
    };
    for (const row & c : rows) {
        pockettts_run r(c.variant);
        // Flow call 4 is the fifth frame, and it counts as the first of the tail. With a tail of
        // 3, frames 0 to 6 are kept, seven in all, and the eighth step ends the request.
        r.eos_at = {4};
        ASSERT_EQ(r.prepare(word_text(c.n_tokens)), 0);
        EXPECT_EQ(r.pipe->get_frame_budget(), c.budget) << c.n_tokens;
        EXPECT_EQ(r.pipe->get_frames_after_eos(), c.after_eos) << c.n_tokens;
        // the end-of-speech frame and the tail are kept; the next step ends the request
        EXPECT_EQ(r.run(400), 4 + c.after_eos + 1);
        size_t decoded = 0;
        for (const size_t f : r.decoded_frames) {
            // Latents go to the mimi decode in groups of at most 8 frames, so the 9 frames of the
            // short English text need more than one decode.
            EXPECT_LE(f, 8u);
            decoded += f;
        }
        EXPECT_EQ(decoded, (size_t) (4 + c.after_eos));
        // The generation state is reset once per chunk, and this text is a single chunk.
        EXPECT_EQ(r.fake.state_resets, 1);
    }
}

TEST(PocketttsPipeline, AFailingCallFailsTheStepWithItsMessage) {
    // the flow call itself, a flow answer without the next backbone row, and the mimi decode of
    // the eighth frame's latents: each fails its step with its own message
    enum failure {
        flow_call,
        no_next_row,
        mimi_decode
    };
    const struct {
        const char * what;
        failure f;
        // Seven for the mimi decode, because the eighth frame fills the group and sets off the
        // decode within that same step.
        int32_t steps_before;   // steps that pass first
        const char * message;
    } rows[] = {
        {"the flow call", flow_call, 0, "mtmd_helper_gen_audio: flow decode failed\n"},
        {"a flow answer without the next row", no_next_row, 0, "mtmd_helper_gen_audio: decode failed\n"},
        {"the mimi decode of eight frames", mimi_decode, 7, "mtmd_helper_gen_audio: mimi decode failed\n"},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.what);
        pockettts_run r;
        ASSERT_EQ(r.prepare(word_text(45)), 0);
        ASSERT_EQ(r.run(row.steps_before), row.steps_before);
        // Starts after the passing steps, so the expected message can come from the failing step
        // alone.
        mtmd_log_lines log;
        if (row.f == no_next_row) {
            r.fake.on_call = [](fake_gen_audio &, const fake_gen_audio::call &) {};
            // Copied out before the replacement is installed; a wrapper that went through
            // r.fake.answer would end up calling itself.
            const auto answer = r.fake.answer;
            r.fake.answer = [answer](const fake_gen_audio::call & c, mtmd_gen_audio_output & out) {
                answer(c, out);
                out.next_embd = nullptr;
            };
        } else if (row.f == mimi_decode) {
            // Fails the rendering call alone, so the flow call of the same step still passes and
            // the step gets as far as the mimi decode.
            r.fake.render_rc = 1;
        } else {
            r.fake.process_rc = 1;
        }
        const float * next = nullptr;
        bool end = false;
        EXPECT_EQ(r.pipe->step(-1, r.hidden.data(), &next, &end), 1);
        EXPECT_EQ(next, nullptr);
        EXPECT_FALSE(end);
        EXPECT_TRUE(log.has(row.message, NABLA_LOG_LEVEL_ERROR));
    }
}

TEST(PocketttsPipeline, AChunkWithoutEndOfSpeechStopsAtItsBudget) {
    pockettts_run r;
    // two sentences of 30 tokens: budgets of 150 frames each; only the second chunk ends
    const std::string first = word_text(30);
    // The first period is written out because normalisation adds one at the end of the text only.
    // Both sentences come to 30 tokens, and 60 together exceed the 50 token limit, which forces
    // two chunks.
    const std::string text = first + "." + "B" + word_text(30).substr(1);
    // Flow calls 0 to 149 fill chunk 0 and call 150 goes to the step that finds the budget spent.
    // Call 151 is then frame 0 of chunk 1 and call 152 its frame 1.
    r.eos_at = {150 + 2};
    mtmd_log_lines log;
    ASSERT_EQ(r.prepare(text), 0);
    ASSERT_EQ(r.pipe->get_n_chunks(), 2u);
    EXPECT_EQ(r.pipe->get_frame_budget(), 150);
    // chunk 0: its budget and the step past it; chunk 1: ends at its frame 1, keeps 3 frames from there
    EXPECT_EQ(r.run(1000), 150 + 1 + 4 + 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: chunk 0 hit its budget without end-of-speech\n", NABLA_LOG_LEVEL_WARN));
    EXPECT_FALSE(
        log.has("mtmd_helper_gen_audio: chunk 1 hit its budget without end-of-speech\n", NABLA_LOG_LEVEL_WARN));
    size_t decoded = 0;
    for (const size_t f : r.decoded_frames) {
        decoded += f;
    }
    // The frame of flow call 150 lies past the budget and must not reach the decoder, so chunk 0
    // adds exactly 150.
    EXPECT_EQ(decoded, (size_t) (150 + 4));
    EXPECT_EQ(r.fake.state_resets, 2);
}

// The last hidden state after decoding rows (W floats each) from position 0 in a fresh context.
std::vector<float> hidden_after(const pockettts_backbone & bb, const std::vector<float> & rows) {
    arch_context_ptr ctx = bb.context(1024);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    const size_t n = rows.size() / W;
    for (size_t i = 0; i < n; ++i) {
        const tarn_batch_ext_embd row = {rows.data() + i * W, 1, (int32_t) W};
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, row);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        // Output is asked for on the last row alone, the one read back below through index -1.
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == n);
    }
    if (tarn_process(ctx.get(), 1, b.get()) != 0) {
        return {};
    }
    const float * e = tarn_get_embeddings_ith(ctx.get(), -1);
    return e ? std::vector<float>(e, e + W) : std::vector<float>();
}

std::vector<float> token_rows(const tarn_model * model, const std::vector<tarn_token> & ids) {
    // Called twice: with null it reports the size of the table, then it fills the buffer. Token t
    // owns the W floats from t * W, so token 3 has floats 48 to 63.
    std::vector<float> table(tarn_model_aux_embd_size(model, nullptr));
    tarn_model_aux_embd_size(model, table.data());
    std::vector<float> rows;
    for (const tarn_token t : ids) {
        rows.insert(rows.end(), table.begin() + (std::ptrdiff_t)((size_t) t * W),
                    table.begin() + (std::ptrdiff_t)((size_t) (t + 1) * W));
    }
    return rows;
}

TEST(PocketttsPipeline, AChunkSwitchKeepsTheVoicePrefix) {
    struct row {
        const char * name;
        std::vector<std::string> without;
        bool speaker;
        int32_t prefix_rows;
    };
    // The prefix is the two voice rows plus one for the start token when the vocabulary has it,
    // hence 3, 2 and 0.
    const row rows[] = {
        {"voice after its start token", {}, true, 3},
        {"voice without the start token", {"<|bos_before_voice|>"}, true, 2},
        {"no voice", {}, false, 0},
    };
    for (const row & c : rows) {
        pockettts_run r("english", c.without);
        // The fake's own rows are replaced by two known ones, so the expected prefix can be
        // rebuilt below. Numbers 100 and 101 keep them distinct from the few flow frames of this
        // test.
        r.fake.speaker_rows.clear();
        for (int32_t k = 0; k < 2; ++k) {
            const std::vector<float> v = frame_row(100 + k);
            r.fake.speaker_rows.insert(r.fake.speaker_rows.end(), v.begin(), v.end());
        }
        const float s[4] = {0.1f, -0.2f, 0.3f, -0.4f};
        bitmap_ptr voice(mtmd_bitmap_init_from_audio(4, s));
        // chunk 0 "Abc..de." (30 tokens), chunk 1 "Bbc..de." (30 tokens); chunk 0 ends at once
        const std::string text = word_text(30) + "." + "B" + word_text(30).substr(1);
        // Call 0 ends chunk 0, whose tail of 3 keeps calls 0 to 2. Call 3 goes to the step that
        // switches, so call 4 is the first frame of chunk 1 and ends it at once too.
        r.eos_at = {0, 4};
        ASSERT_EQ(r.prepare(text, c.speaker ? voice.get() : nullptr), 0) << c.name;
        EXPECT_EQ(r.pipe->get_prefix_rows(), c.prefix_rows) << c.name;
        // The checks live in a callback, so without this flag a switch that never came would let
        // the test pass unseen.
        bool checked = false;
        const int32_t steps = r.run(1000, [&]() {
            checked = true;
            tarn_memory_t mem = tarn_get_memory(r.ctx.get());
            // the prefix, then 30 token rows and the audio start
            EXPECT_EQ(tarn_memory_seq_pos_min(mem, 0), 0) << c.name;
            // Positions count from 0, so a prefix of 3 and 31 new rows end at 33. A higher maximum
            // would mean that rows of chunk 0 were left in the cache.
            EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), c.prefix_rows + 31 - 1) << c.name;
            std::vector<float> want_rows;
            if (c.speaker) {
                // The start token comes before the voice rows, and its embedding is row 3 of the
                // table.
                if (c.prefix_rows == 3) {
                    want_rows = token_rows(r.bb.get(), {3});
                }
                want_rows.insert(want_rows.end(), r.fake.speaker_rows.begin(), r.fake.speaker_rows.end());
            }
            // Upper-case ids lie 26 above the lower-case ones. "B", 28 letters and the period make
            // 30 tokens, and the audio start brings the rows to 31.
            std::vector<tarn_token> ids = {letter('b') + 26};   // "B"
            for (size_t i = 1; i + 1 < 30; ++i) {
                ids.push_back(letter((char) ('a' + i % 26)));
            }
            ids.push_back(mark('.'));
            ids.push_back(k_audio_bos);
            const std::vector<float> t = token_rows(r.bb.get(), ids);
            want_rows.insert(want_rows.end(), t.begin(), t.end());
            const std::vector<float> want = hidden_after(r.bb, want_rows);
            // A fatal assertion leaves the callback alone, not the test; it keeps the loop below
            // from reading an empty vector.
            ASSERT_EQ(want.size(), W);
            for (size_t i = 0; i < W; ++i) {
                // Compared with a tolerance because the pipeline reuses cached rows while the
                // reference decodes everything in one batch, and float results may differ slightly
                // between the two.
                EXPECT_NEAR(r.hidden[i], want[i], 1e-4f) << c.name << " " << i;
            }
        });
        EXPECT_TRUE(checked) << c.name;
        EXPECT_GT(steps, 0) << c.name;
    }
}

TEST(PocketttsPipeline, StreamedWaveHasOneHeader) {
    pockettts_run r;
    // End of speech at frame 9 with a tail of 3 keeps frames 0 to 11, twelve in all.
    r.eos_at = {9};
    ASSERT_EQ(r.prepare(word_text(20), nullptr, true, 1), 0);
    std::vector<size_t> bytes;
    size_t samples = 0;
    const auto hand_out = [&]() {
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n_bytes = 0, n = 0;
        ASSERT_EQ(r.pipe->get_output(&rate, &data, &n_bytes, &n), 0);
        EXPECT_EQ(rate, 24000);
        // The first hand-out carries the 44 byte header before its 16-bit samples: 15360 samples
        // make 30764 bytes. Later ones must be bare samples, or a header would land in the middle
        // of the joined stream.
        if (bytes.empty()) {
            ASSERT_GE(n_bytes, 44u);
            EXPECT_EQ(std::memcmp(data, "RIFF", 4), 0);
            EXPECT_EQ(n_bytes, 44 + 2 * n);
        } else {
            EXPECT_EQ(n_bytes, 2 * n);
        }
        bytes.push_back(n_bytes);
        samples += n;
    };
    // 12 frames: 8 decoded while stepping, the last 4 when the chunk ends
    for (int32_t s = 0; s < 8; ++s) {
        r.run(1);
    }
    hand_out();
    EXPECT_EQ(samples, 8u * 1920);
    // Four more frames and the step that ends the request; the count starts anew with this call.
    EXPECT_EQ(r.run(100), 5);
    hand_out();
    EXPECT_EQ(samples, 12u * 1920);
    ASSERT_EQ(r.pipe->finish(), 0);
    hand_out();
    // The earlier hand-outs took all samples, so after finish() nothing is left, not even a second
    // header.
    EXPECT_EQ(bytes.back(), 0u);
}

TEST(PocketttsPipeline, AVocabularyWithoutAudioStartIsRefused) {
    pockettts_run r("english", {"<|audio_bos|>"});
    mtmd_log_lines log;
    EXPECT_EQ(r.prepare("hello"), 1);
    // The harness also returns 1 for a failed prompt decode, so the message is what shows that the
    // missing token caused the refusal.
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: missing <|audio_bos|> in vocab\n", NABLA_LOG_LEVEL_ERROR));
}

}   // namespace
