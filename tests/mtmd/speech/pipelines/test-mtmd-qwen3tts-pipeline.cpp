// The qwen3tts pipeline over a tiny backbone with the recording stand-in for the generation
// process: the prompt's embedding rows, the languages, the code steps and their next backbone
// input, the end token and the chunked, streamed audio.
#include "speech-owners.h"
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "qwen3tts-fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Token ids of the tiny vocabulary, used to write expected prompts by hand. Letters are
// consecutive from TOK_A, so "hi" is TOK_A + 7 and TOK_A + 8, and the transcript "ba" is TOK_A + 1
// then TOK_A.
const int32_t TOK_ROLE = 19;
const int32_t TOK_NL = 20;
const int32_t TOK_A = 21;

// Reads the model's embedding table in two calls: the first, with a null buffer, gives the number
// of floats to allocate, the second fills them. The table is flat, so the row of token a starts at
// a * 16.
std::vector<float> embd_table(const tarn_model * model) {
    std::vector<float> t(tarn_model_aux_embd_size(model, nullptr));
    tarn_model_aux_embd_size(model, t.data());
    return t;
}

// The prompt rows the table gives for the wrapped text's tokens T and a language token, written
// out from the table alone.
std::vector<float> expected_rows(const std::vector<float> & e, const std::vector<int32_t> & t, int32_t lang) {
    // The backbone's width. Rows are appended to one flat vector, so the row count is its size
    // divided by 16.
    const size_t w = 16;
    std::vector<float> rows;
    // The two kinds of prompt row: one copies a token's embedding unchanged, sum adds the
    // embeddings of a text-side and a codec-side token element by element.
    const auto one = [&](int32_t a) { rows.insert(rows.end(), e.begin() + a * w, e.begin() + (a + 1) * w); };
    const auto sum = [&](int32_t a, int32_t b) {
        for (size_t i = 0; i < w; ++i) {
            rows.push_back(e[a * w + i] + e[b * w + i]);
        }
    };
    const int32_t pad = q3_id("<tts_pad>");
    const int32_t cpad = q3_id("<|codec_pad|>");
    // The first three wrapped tokens go in bare, without a codec partner. Every later row is a sum
    // of two embeddings.
    one(t[0]);
    one(t[1]);
    one(t[2]);
    sum(pad, q3_id("<|codec_think|>"));
    sum(pad, q3_id("<|codec_think_bos|>"));
    sum(pad, lang);
    sum(pad, q3_id("<|codec_think_eos|>"));
    sum(q3_id("<tts_text_bos>"), cpad);
    // The text is what lies between the three head tokens and the five tail tokens. Ten wrapped
    // tokens give i = 3 and 4, so two rows; eight give none. Adding 5 on the left keeps the
    // unsigned comparison from wrapping on a short t.
    for (size_t i = 3; i + 5 < t.size(); ++i) {
        sum(t[i], cpad);
    }
    sum(q3_id("<tts_text_eod>"), cpad);
    sum(pad, q3_id("<|codec_bos|>"));
    return rows;
}

// The last hidden state after decoding rows (16 floats each) from position first on sequence 0.
std::vector<float> hidden_after_rows(tarn_context * ctx, const std::vector<float> & rows, tarn_pos first) {
    // Computes the reference result without the pipeline: all rows go into one batch that is
    // decoded at once. An empty vector means that a row was refused or the decode failed, which is
    // why callers first assert a size of 16.
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    const size_t n = rows.size() / 16;
    for (size_t i = 0; i < n; ++i) {
        const tarn_batch_ext_embd row = {rows.data() + i * 16, 1, 16};
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, row);
        const tarn_pos p = first + (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return {};
        }
        // Only the last row asks for an output, so index -1 below is the state after the whole
        // prompt.
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == n);
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    const float * r = tarn_get_embeddings_ith(ctx, -1);
    return r ? std::vector<float>(r, r + 16) : std::vector<float>();
}

struct q3_run {
    explicit q3_run(const std::string & without = "", bool joined = false, uint32_t n_ctx = 256) : bb(without, joined) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_QWEN3TTS, 24000, 1, 0, "", 0};
        ctx = bb.context(n_ctx);
        h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
    }
    ~q3_run() { mtmd_helper_gen_audio_free(h); }

    // Starts a request with fixed sampling settings. The values of top_k and top_p are unusual on
    // purpose of checking: the step test looks for exactly 3 and 0.8 in the recorded call. Tests
    // that read the output as raw floats pass wav = 0.
    int32_t start(const std::string & text, const char * lang = nullptr, bool stream = false, int32_t wav = 1,
                  const mtmd_bitmap * speaker = nullptr, const char * speaker_text = nullptr) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.speaker = speaker;
        p.speaker_text = speaker_text;
        p.text = text.data();
        p.text_len = text.size();
        p.lang = lang;
        p.stream = stream;
        p.wav = wav;
        p.seed = 7;
        p.top_k = 3;
        p.top_p = 0.8f;
        return mtmd_helper_gen_audio_start(h, &p);
    }
    // Rows decoded one at a time; the count.
    int32_t decode_all() {
        // The helper returns how many rows remain, or a negative value on failure. The call that
        // leaves 0 has decoded a row as well, so n is raised before the test for 0 and ends as the
        // full prompt length.
        int32_t n = 0;
        while (true) {
            const int32_t left = mtmd_helper_gen_audio_decode_prompt(h, 1);
            if (left < 0) {
                return -1;
            }
            ++n;
            if (left == 0) {
                return n;
            }
        }
    }

    fake_gen_audio fake;
    q3_backbone bb;
    arch_context_ptr ctx;
    mtmd_helper_gen_audio * h = nullptr;
};

}   // namespace

// Each case decodes the prompt through the helper and compares the final hidden state with that of
// a second context fed the rows from expected_rows. The row count is checked separately, so a
// missing or extra row shows up directly.
TEST(Qwen3ttsPipeline, PromptRowsFollowTheTable) {
    struct prompt_case {
        const char * what;
        std::string text;
        const char * lang;
        std::vector<int32_t> tokens;   // the wrapped text's tokens
        bool joined;
        const char * lang_text;
    };
    // The wrapping puts 3 tokens before the text and 5 after it. An empty text therefore gives 8
    // tokens, the smallest length this test expects to be accepted.
    const std::vector<int32_t> wrap_head = {q3_id("<|im_start|>"), TOK_ROLE, TOK_NL};
    const std::vector<int32_t> wrap_tail = {q3_id("<|im_end|>"), TOK_NL, q3_id("<|im_start|>"), TOK_ROLE, TOK_NL};
    const auto wrapped = [&](std::vector<int32_t> mid) {
        std::vector<int32_t> t = wrap_head;
        t.insert(t.end(), mid.begin(), mid.end());
        t.insert(t.end(), wrap_tail.begin(), wrap_tail.end());
        return t;
    };
    // In the joined case the fixed split of 3 and 5 cuts into the text: "a" lands in the third
    // bare head row and "b" is counted in the tail. Eight tokens thus leave no text rows even
    // though the text has two letters.
    const prompt_case cases[] = {
        {"two letters, default language", "ab", nullptr, wrapped({TOK_A, TOK_A + 1}), false,
         "<|codec_language_english|>"},
        {"'en' is 'english'", "ab", "en", wrapped({TOK_A, TOK_A + 1}), false, "<|codec_language_english|>"},
        {"'de' is 'german'", "hi", "de", wrapped({TOK_A + 7, TOK_A + 8}), false, "<|codec_language_german|>"},
        {"a name as given", "hi", "german", wrapped({TOK_A + 7, TOK_A + 8}), false, "<|codec_language_german|>"},
        {"eight wrapped tokens leave no text rows", "", nullptr, wrapped({}), false, "<|codec_language_english|>"},
        {"eight with a joined role",
         "ab",
         nullptr,
         {q3_id("<|im_start|>"), TOK_ROLE, TOK_A, TOK_A + 1, q3_id("<|im_end|>"), TOK_NL, q3_id("<|im_start|>"),
          TOK_ROLE},
         true,
         "<|codec_language_english|>"},
    };
    for (const prompt_case & c : cases) {
        SCOPED_TRACE(c.what);
        q3_run r("", c.joined);
        ASSERT_NE(r.h, nullptr);
        ASSERT_EQ(r.start(c.text, c.lang), 0);
        const std::vector<float> want_rows = expected_rows(embd_table(r.bb.get()), c.tokens, q3_id(c.lang_text));
        // Ten rows are always there: 3 bare head rows, 4 for the thinking and language tokens, the
        // text start, the text end and the codec start. "ab" wraps to 10 tokens, so n_text is 2
        // and the prompt has 12 rows.
        const int32_t n_text = (int32_t) c.tokens.size() - 8;
        EXPECT_EQ(r.decode_all(), 10 + n_text);
        EXPECT_EQ(want_rows.size(), (size_t) (10 + n_text) * 16);
        auto ref = r.bb.context();
        const std::vector<float> want = hidden_after_rows(ref.get(), want_rows, 0);
        ASSERT_EQ(want.size(), 16u);
        const float * got = tarn_get_embeddings_ith(r.ctx.get(), -1);
        ASSERT_NE(got, nullptr);
        for (size_t i = 0; i < 16; ++i) {
            // A tolerance is needed because the helper decoded one row per call while the
            // reference decoded them all in one batch, and the two may round differently.
            EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
        }
    }
}

// Each refused request must make start return 1 and log its own error. Creating the helper still
// succeeds, even with a control token missing, so the vocabulary problem surfaces only at start.
TEST(Qwen3ttsPipeline, RequestsItRefuses) {
    struct refuse_case {
        const char * what;
        const char * without;
        bool joined;
        std::string text;
        const char * lang;
        const char * message;
    };
    // With joined, "a" wraps to 7 tokens, one fewer than the 3 + 5 the prompt layout needs. The
    // two language cases differ in the name reported: "EN" is not an alias and is quoted as given,
    // while "fr" is first resolved to "french" and then fails for lack of a token.
    const refuse_case cases[] = {
        {"seven wrapped tokens", "", true, "a", nullptr, "mtmd_helper_gen_audio: tokenization failed\n"},
        {"an upper-case code is not an alias", "", false, "ab", "EN", "mtmd_helper_gen_audio: unknown language 'EN'\n"},
        {"a language without its token", "", false, "ab", "fr", "mtmd_helper_gen_audio: unknown language 'french'\n"},
        {"a missing control token", "<|codec_think_eos|>", false, "ab", nullptr,
         "mtmd_helper_gen_audio: missing a required special token in vocab\n"},
    };
    for (const refuse_case & c : cases) {
        SCOPED_TRACE(c.what);
        q3_run r(c.without, c.joined);
        ASSERT_NE(r.h, nullptr);
        mtmd_log_lines log;
        EXPECT_EQ(r.start(c.text, c.lang), 1);
        EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
    }
}

TEST(Qwen3ttsPipeline, StepRunsThePredictorAndFeedsItsEmbeddingBack) {
    q3_run r;
    ASSERT_EQ(r.start("ab"), 0);
    ASSERT_EQ(r.decode_all(), 12);
    r.fake.codes_out = {4, 9};
    r.fake.next_embd = std::vector<float>(16, 0.0f);
    for (size_t i = 0; i < 16; ++i) {
        r.fake.next_embd[i] = 0.05f * (float) i - 0.3f;
    }
    const float * h0 = tarn_get_embeddings_ith(r.ctx.get(), -1);
    ASSERT_NE(h0, nullptr);
    // A copy is taken because the step decodes on the same context, which may overwrite the output
    // h0 points to.
    const std::vector<float> hidden(h0, h0 + 16);
    const int32_t tok = q3_id("<|codec_0|>") + 14;   // any token above codec 0
    const float * next = nullptr;
    // Starts as true so that the check below proves the step wrote the flag.
    bool end = true;
    ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, tok, hidden.data(), &next, &end), 0);
    EXPECT_FALSE(end);
    ASSERT_EQ(r.fake.calls.size(), 1u);
    EXPECT_EQ(r.fake.calls[0].mode, MTMD_GEN_AUDIO_MODE_CODES);
    EXPECT_EQ(r.fake.calls[0].code0, 14);
    EXPECT_EQ(r.fake.calls[0].top_k, 3);
    EXPECT_FLOAT_EQ(r.fake.calls[0].top_p, 0.8f);
    // Compares pointers, not values: the caller's hidden state must reach the predictor as the
    // same buffer.
    EXPECT_EQ(r.fake.calls[0].hidden, hidden.data());

    // the next backbone input is the returned embedding plus the <tts_pad> row, at the position
    // after the prompt
    const std::vector<float> e = embd_table(r.bb.get());
    std::vector<int32_t> t = {q3_id("<|im_start|>"), TOK_ROLE, TOK_NL, TOK_A, TOK_A + 1, q3_id("<|im_end|>"), TOK_NL,
                              q3_id("<|im_start|>"), TOK_ROLE, TOK_NL};
    // The reference decodes the 12 prompt rows and the fed-back row together from position 0, so
    // the fed-back row sits at position 12. The results agree only if the step used that position
    // too.
    std::vector<float> rows = expected_rows(e, t, q3_id("<|codec_language_english|>"));
    const int32_t pad = q3_id("<tts_pad>");
    for (size_t i = 0; i < 16; ++i) {
        rows.push_back(r.fake.next_embd[i] + e[(size_t) pad * 16 + i]);
    }
    auto ref = r.bb.context();
    const std::vector<float> want = hidden_after_rows(ref.get(), rows, 0);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(want.size(), 16u);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(next[i], want[i], 1e-5f) << i;
    }
}

// Both listed tokens must end the request before the predictor is called. The outputs start with
// the opposite values, next non-null and end false, so the checks show that the step set them.
TEST(Qwen3ttsPipeline, EndTokensStopWithoutThePredictor) {
    for (const int32_t tok : {q3_id("<|codec_eos_token|>"), 2}) {
        q3_run r;
        ASSERT_EQ(r.start("ab"), 0);
        ASSERT_EQ(r.decode_all(), 12);
        const float row[16] = {};
        const float * next = row;
        bool end = false;
        EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, tok, row, &next, &end), 0) << tok;
        EXPECT_TRUE(end);
        EXPECT_EQ(next, nullptr);
        EXPECT_TRUE(r.fake.calls.empty());
        // nothing buffered: finishing runs no decoder
        EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
        EXPECT_TRUE(r.fake.calls.empty());
    }
    // A fresh request, since the ones above have ended. Token -1 stands for no sampled token,
    // which this pipeline refuses with an error instead of treating it as an end.
    q3_run r;
    ASSERT_EQ(r.start("ab"), 0);
    ASSERT_EQ(r.decode_all(), 12);
    mtmd_log_lines log;
    const float row[16] = {};
    const float * next = nullptr;
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, -1, row, &next, nullptr), 1);
    EXPECT_TRUE(
        log.has("mtmd_helper_gen_audio: qwen3tts requires a token sampled from the backbone\n", NABLA_LOG_LEVEL_ERROR));
}

namespace {

// Runs frames steps (two codes per frame, f % 5 and 100 + f) and returns the audio bytes:
// with stream, every hand-out after each step joined; else the one after finish.
std::vector<uint8_t> speak(int frames, bool stream, int32_t wav, std::vector<size_t> * wav_calls,
                           std::vector<size_t> * chunk_bytes) {
    q3_run r;
    r.fake.samples_from_codes = true;
    r.fake.next_embd = std::vector<float>(16, 0.01f);
    // EXPECT is used throughout this function because the ASSERT macros return without a value and
    // do not compile in a function that returns one.
    EXPECT_EQ(r.start("ab", nullptr, stream, wav), 0);
    EXPECT_EQ(r.decode_all(), 12);
    std::vector<uint8_t> out;
    // Fetches what is ready and appends it to out. An empty hand-out is normal while a chunk is
    // still filling; it is not recorded in chunk_bytes, so that list holds only the sizes of
    // hand-outs with data.
    const auto take = [&]() {
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n = 0;
        size_t ns = 0;
        EXPECT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 0);
        EXPECT_EQ(rate, 24000);
        if (n > 0) {
            const uint8_t * b = static_cast<const uint8_t *>(data);
            out.insert(out.end(), b, b + n);
            if (chunk_bytes) {
                chunk_bytes->push_back(n);
            }
        }
    };
    const float * h = tarn_get_embeddings_ith(r.ctx.get(), -1);
    std::vector<float> hidden(h, h + 16);
    for (int f = 0; f < frames; ++f) {
        // The second code is different for every frame, so a lost, repeated or swapped frame shows
        // in the samples. The first repeats every five frames because it follows the letter token
        // passed to the step.
        r.fake.codes_out = {f % 5, 100 + f};
        const float * next = nullptr;
        bool end = false;
        // letters stand for codec tokens: code 0 is the token minus "<|codec_0|>"
        EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, TOK_A + f % 5, hidden.data(), &next, &end), 0);
        // the frame's code call, followed by the chunk's decode when the frame completed a chunk
        const bool flushed = r.fake.calls.back().mode == MTMD_GEN_AUDIO_MODE_WAV;
        // When a frame completes a chunk, the decoder call comes last and the frame's code call is
        // the one before it. At f = 71, for example, the 72nd frame is followed by a decoder call,
        // so the code call is at size - 2.
        const auto & code_call = r.fake.calls[r.fake.calls.size() - (flushed ? 2 : 1)];
        EXPECT_EQ(code_call.mode, MTMD_GEN_AUDIO_MODE_CODES);
        EXPECT_EQ(code_call.code0, TOK_A + f % 5 - q3_id("<|codec_0|>"));
        if (next == nullptr) {
            ADD_FAILURE() << "no next hidden state after frame " << f;
            return out;
        }
        hidden.assign(next, next + 16);
        if (stream) {
            take();
        }
    }
    // Finishing decodes the frames that have not filled a chunk. The take after it gets the whole
    // audio without stream, and only this remainder with it.
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    take();
    for (const auto & c : r.fake.calls) {
        if (c.mode == MTMD_GEN_AUDIO_MODE_WAV && wav_calls) {
            // The recorded codes are flat with two per frame, so half their number is the chunk's
            // length in frames.
            wav_calls->push_back(c.codes.size() / 2);
        }
    }
    return out;
}

}   // namespace

TEST(Qwen3ttsPipeline, AudioComesInChunksOf72FramesAndStreamsJoinToTheWhole) {
    std::vector<size_t> frames_per_call;
    const std::vector<uint8_t> whole = speak(150, false, 0, &frames_per_call, nullptr);
    EXPECT_EQ(frames_per_call, (std::vector<size_t>{72, 72, 6}));
    // 150 frames of two samples each, as raw floats because wav is 0.
    ASSERT_EQ(whole.size(), 300u * sizeof(float));
    // the samples are the codes in frame order: the chunks lose and repeat nothing
    std::vector<float> samples(300);
    std::memcpy(samples.data(), whole.data(), whole.size());
    for (int f = 0; f < 150; ++f) {
        EXPECT_FLOAT_EQ(samples[(size_t) (2 * f)], (float) (f % 5) / 1000.0f) << f;
        EXPECT_FLOAT_EQ(samples[(size_t) (2 * f + 1)], (float) (100 + f) / 1000.0f) << f;
    }
    EXPECT_EQ(speak(150, true, 0, nullptr, nullptr), whole);

    // WAVE: one streamed header with unknown sizes, then PCM; its PCM equals the whole file's
    const std::vector<uint8_t> file = speak(150, false, 1, nullptr, nullptr);
    std::vector<size_t> chunks;
    const std::vector<uint8_t> streamed = speak(150, true, 1, nullptr, &chunks);
    // A 44-byte header followed by 300 samples of 2 bytes.
    ASSERT_EQ(file.size(), 44u + 600u);
    ASSERT_EQ(streamed.size(), file.size());
    EXPECT_EQ(std::memcmp(streamed.data(), "RIFF", 4), 0);
    uint32_t riff = 0, data = 0;
    // Bytes 4 and 40 hold the RIFF and data sizes. A streamed header is handed out before the
    // length is known, so both fields carry the largest value. They differ from the whole file's,
    // which is why the comparison below starts after byte 44.
    std::memcpy(&riff, streamed.data() + 4, 4);
    std::memcpy(&data, streamed.data() + 40, 4);
    EXPECT_EQ(riff, 0xFFFFFFFFu);
    EXPECT_EQ(data, 0xFFFFFFFFu);
    EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), streamed.begin() + 44));
    // the header comes with the first hand-out, the PCM after 72 frames, 72 more and the last 6
    EXPECT_EQ(chunks, (std::vector<size_t>{44, 288, 288, 24}));
}

namespace {

bitmap_ptr voice_sample() {
    const float s[4] = {0.1f, -0.2f, 0.3f, -0.4f};
    return bitmap_ptr(mtmd_bitmap_init_from_audio(4, s));
}

// Speaker rows: row 0 the speaker embedding, then m reference frames, each 16 values of its own.
std::vector<float> speaker_rows(size_t m) {
    std::vector<float> rows((m + 1) * 16);
    for (size_t i = 0; i < rows.size(); ++i) {
        // A repeatable pattern between -0.11 and 0.11. It has a period of 23 values, so rows
        // repeat only after 23 rows and the few rows of the prompt test all differ.
        rows[i] = 0.01f * (float) ((i * 37) % 23) - 0.11f;
    }
    return rows;
}

// The prompt rows of the wrapped text T with a speaker: every sum taken in double precision from
// the table and the speaker rows, in the row order of the prompt.
std::vector<float> expected_speaker_rows(const std::vector<float> & e, const std::vector<int32_t> & t,
                                         const std::vector<float> & spk, bool spk_row,
                                         const std::vector<int32_t> & ref_text, size_t m) {
    const size_t w = 16;
    std::vector<float> rows;
    const auto put = [&](int32_t a, const float * v) {
        for (size_t i = 0; i < w; ++i) {
            rows.push_back((float) ((double) e[(size_t) a * w + i] + (double) v[i]));
        }
    };
    const auto sum = [&](int32_t a, int32_t b) { put(a, e.data() + (size_t) b * w); };
    const int32_t pad = q3_id("<tts_pad>");
    const int32_t cpad = q3_id("<|codec_pad|>");
    for (size_t i = 0; i < 3; ++i) {
        rows.insert(rows.end(), e.begin() + t[i] * w, e.begin() + (t[i] + 1) * w);
    }
    sum(pad, q3_id("<|codec_think|>"));
    sum(pad, q3_id("<|codec_think_bos|>"));
    sum(pad, q3_id("<|codec_language_english|>"));
    sum(pad, q3_id("<|codec_think_eos|>"));
    // The speaker embedding sits between the end of the thinking tokens and the start of the text,
    // paired with the text-side padding.
    if (spk_row) {
        put(pad, spk.data());
    }
    sum(q3_id("<tts_text_bos>"), cpad);
    // The transcript's tokens come directly before the text to speak, in the same kind of row, so
    // the two read as one continuous text.
    for (const int32_t id : ref_text) {
        sum(id, cpad);
    }
    for (size_t i = 3; i + 5 < t.size(); ++i) {
        sum(t[i], cpad);
    }
    sum(q3_id("<tts_text_eod>"), cpad);
    sum(pad, q3_id("<|codec_bos|>"));
    // Reference frames follow the codec start token, where generated frames would continue. The
    // count starts at 1 because row 0 is the speaker embedding, already placed above.
    for (size_t i = 1; i <= m; ++i) {
        put(pad, spk.data() + i * w);
    }
    return rows;
}

}   // namespace

// Frames enter the prompt only together with a non-empty transcript. Either one alone falls back
// to the speaker embedding, and only a transcript without frames is worth a warning, because the
// caller asked for something that could not be done.
TEST(Qwen3ttsPipeline, SpeakerRowsJoinThePrompt) {
    struct speaker_case {
        const char * what;
        size_t m;   // reference frames the encode hands back
        const char * transcript;
        std::vector<int32_t> ref_text;   // the transcript's tokens in the prompt
        size_t ref_rows;                 // reference frames in the prompt
        bool warned;
    };
    const speaker_case cases[] = {
        {"speaker embedding alone", 0, nullptr, {}, 0, false},
        {"reference frames without a transcript stay out", 3, nullptr, {}, 0, false},
        {"an empty transcript is none", 3, "", {}, 0, false},
        {"transcript and frames clone in context", 3, "ba", {TOK_A + 1, TOK_A}, 3, false},
        {"one frame", 1, "c", {TOK_A + 2}, 1, false},
        {"a transcript without frames warns", 0, "ba", {}, 0, true},
    };
    const std::vector<int32_t> t = {
        q3_id("<|im_start|>"), TOK_ROLE, TOK_NL, TOK_A, TOK_A + 1, q3_id("<|im_end|>"), TOK_NL,
        q3_id("<|im_start|>"), TOK_ROLE, TOK_NL};
    for (const speaker_case & c : cases) {
        SCOPED_TRACE(c.what);
        q3_run r;
        ASSERT_NE(r.h, nullptr);
        r.fake.speaker_rows = speaker_rows(c.m);
        const bitmap_ptr voice = voice_sample();
        mtmd_log_lines log;
        ASSERT_EQ(r.start("ab", nullptr, false, 1, voice.get(), c.transcript), 0);
        EXPECT_EQ(log.has("mtmd_helper_gen_audio: no reference codes (mmproj without reference encoder, or clip too "
                          "long), cloning from the speaker embedding only\n",
                          NABLA_LOG_LEVEL_WARN),
                  c.warned);
        ASSERT_EQ(r.fake.speaker_texts.size(), 1u);
        // A null transcript reaches the encoder as an empty string, the same as an empty one.
        EXPECT_EQ(r.fake.speaker_texts[0], c.transcript != nullptr ? c.transcript : "");
        // the last encode's reference goes on the state exactly when cloning in context
        EXPECT_EQ(r.fake.set_ref_calls, c.ref_rows > 0 ? 1 : 0);

        const std::vector<float> want_rows =
            expected_speaker_rows(embd_table(r.bb.get()), t, r.fake.speaker_rows, true, c.ref_text, c.ref_rows);
        // 13 is the 10 fixed rows, the 2 letters of "ab" and the speaker row. With the transcript
        // "ba" and 3 frames the prompt has 13 + 2 + 3 = 18 rows.
        const size_t n_rows = 13 + c.ref_text.size() + c.ref_rows;
        EXPECT_EQ(want_rows.size(), n_rows * 16);
        EXPECT_EQ(r.decode_all(), (int32_t) n_rows);
        auto ref = r.bb.context();
        const std::vector<float> want = hidden_after_rows(ref.get(), want_rows, 0);
        ASSERT_EQ(want.size(), 16u);
        const float * got = tarn_get_embeddings_ith(r.ctx.get(), -1);
        ASSERT_NE(got, nullptr);
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
        }
    }
}

TEST(Qwen3ttsPipeline, SpeakerRequestsItRefuses) {
    struct refuse_case {
        const char * what;
        bool joined;
        std::vector<float> rows;
        const char * transcript;
        bool encode_fails;
        int32_t set_ref_rc;
        const char * message;   // null: the failing call logged its own
    };
    // With joined, the text "ab" still wraps to 8 tokens and is accepted, so the five-token case
    // fails on the transcript alone. In the last case the prompt would need 13 + 2 + 300 = 315
    // rows, more than the default context of 256.
    const refuse_case cases[] = {
        {"the encode fails", false, speaker_rows(2), "ba", true, 0, "mtmd_helper_gen_audio: speaker encode failed\n"},
        {"rows narrower than the backbone", false, std::vector<float>(20, 0.5f), nullptr, false, 0,
         "mtmd_helper_gen_audio: speaker rows of 20 values do not match the backbone's width 16\n"},
        {"no rows at all",
         false,
         {},
         nullptr,
         false,
         0,
         "mtmd_helper_gen_audio: speaker rows of 0 values do not match the backbone's width 16\n"},
        {"a wrapped transcript of five tokens", true, speaker_rows(2), "a", false, 0,
         "mtmd_helper_gen_audio: tokenization of the reference text failed\n"},
        {"the reference does not attach", false, speaker_rows(2), "ba", false, 1, nullptr},
        {"more reference frames than the context holds", false, speaker_rows(300), "ba", false, 0,
         "mtmd_helper_gen_audio: qwen3tts prompt does not fit in the context\n"},
    };
    for (const refuse_case & c : cases) {
        SCOPED_TRACE(c.what);
        q3_run r("", c.joined);
        ASSERT_NE(r.h, nullptr);
        r.fake.speaker_rows = c.rows;
        r.fake.speaker_fails = c.encode_fails;
        r.fake.set_ref_rc = c.set_ref_rc;
        const bitmap_ptr voice = voice_sample();
        mtmd_log_lines log;
        EXPECT_EQ(r.start("ab", nullptr, false, 1, voice.get(), c.transcript), 1);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
        }
        // Whatever the reason for the refusal, it comes before any code or decoder call.
        EXPECT_TRUE(r.fake.calls.empty());
    }
}

TEST(Qwen3ttsPipeline, ARecordedSampleNeedsAnAudioEncoder) {
    const bitmap_ptr voice = voice_sample();
    // Filled beforehand so that the last check shows a failed encode empties the caller's rows
    // instead of leaving old ones.
    std::vector<float> rows(3, 1.0f);
    mtmd_log_lines log;
    EXPECT_FALSE(mtmd_gen_encode_speaker(nullptr, voice.get(), "ba", 16, &rows));
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: mmproj has no speaker/audio encoder\n", NABLA_LOG_LEVEL_ERROR));
    EXPECT_TRUE(rows.empty());
}

TEST(Qwen3ttsPipeline, ReferenceFramesBringTheFirstChunkForward) {
    struct threshold_case {
        size_t m;
        int frames;
        std::vector<size_t> chunks;   // frames per decoder call
    };
    // the first chunk after 72 - min(71, m) frames, then every 72, the rest at finish
    const threshold_case cases[] = {
        {200, 75, {1, 72, 2}},
        {71, 75, {1, 72, 2}},
        {10, 137, {62, 72, 3}},
        {1, 73, {71, 2}},
    };
    for (const threshold_case & c : cases) {
        SCOPED_TRACE(c.m);
        // The largest case needs 215 prompt rows and 75 steps, 290 positions in all, which would
        // not fit in the default context of 256.
        q3_run r("", false, 512);
        r.fake.speaker_rows = speaker_rows(c.m);
        r.fake.samples_from_codes = true;
        r.fake.next_embd = std::vector<float>(16, 0.01f);
        const bitmap_ptr voice = voice_sample();
        // The transcript is needed here: without it the reference frames would stay out of the
        // prompt. wav is 0 so the output can be read as floats.
        ASSERT_EQ(r.start("ab", nullptr, false, 0, voice.get(), "ba"), 0);
        ASSERT_GT(r.decode_all(), 0);
        const float * h = tarn_get_embeddings_ith(r.ctx.get(), -1);
        ASSERT_NE(h, nullptr);
        std::vector<float> hidden(h, h + 16);
        for (int f = 0; f < c.frames; ++f) {
            r.fake.codes_out = {f % 5, 100 + f};
            const float * next = nullptr;
            bool end = false;
            ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, TOK_A + f % 5, hidden.data(), &next, &end), 0) << f;
            ASSERT_NE(next, nullptr);
            hidden.assign(next, next + 16);
        }
        ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
        std::vector<size_t> chunks;
        for (const auto & call : r.fake.calls) {
            if (call.mode == MTMD_GEN_AUDIO_MODE_WAV) {
                chunks.push_back(call.codes.size() / 2);
            }
        }
        EXPECT_EQ(chunks, c.chunks);
        // every frame's codes reach the decoder once, in order
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n = 0, ns = 0;
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 0);
        ASSERT_EQ(ns, (size_t) c.frames * 2);
        const float * got = static_cast<const float *>(data);
        for (int f = 0; f < c.frames; ++f) {
            // Only the second sample of each frame is compared, as its code is unique to the frame
            // and so proves the order by itself.
            EXPECT_FLOAT_EQ(got[2 * f + 1], (float) (100 + f) / 1000.0f) << f;
        }
    }
}
