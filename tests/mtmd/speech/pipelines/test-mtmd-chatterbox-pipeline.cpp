// The chatterbox pipeline over a tiny backbone with fused speech tokens and the recording stand-in
// for the generation process: the requests it refuses, the prompt rows of both variants, the
// guided logits of the multilingual one, the speech codes it collects and the rendered audio.
#include "speech-owners.h"
#include "chatterbox-fixtures.h"
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "speech-drive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr size_t W = 16;   // backbone width

bitmap_ptr voice_sample() {
    // The sample values do not reach the expected rows: the prompt tests take the speaker rows
    // from fake.speaker_rows, so a bitmap that is merely present is enough.
    const float s[4] = {0.1f, -0.2f, 0.3f, -0.4f};
    return bitmap_ptr(mtmd_bitmap_init_from_audio(4, s));
}

// n rows of W values, each of its own.
std::vector<float> rows_of(size_t n, uint32_t salt) {
    std::vector<float> v(n * W);
    for (size_t i = 0; i < v.size(); ++i) {
        // The values stay between -0.14 and 0.14 and repeat every 29 entries, so with W = 16
        // neighbouring rows differ. The salt moves the starting point: salt 3 begins with 33 % 29
        // = 4, giving -0.10, while salt 5 begins with 55 % 29 = 26, giving 0.12. Tables made with
        // different salts therefore cannot be swapped unnoticed.
        v[i] = 0.01f * (float) ((i * 37 + salt * 11) % 29) - 0.14f;
    }
    return v;
}

// Asks for the size with a null buffer first, then fills a vector of that size. Callers index the
// result as token * W + k, one row of W values for each token.
std::vector<float> embd_table(const tarn_model * model) {
    std::vector<float> t(tarn_model_aux_embd_size(model, nullptr));
    tarn_model_aux_embd_size(model, t.data());
    return t;
}

// What the backbone gives after rows from position 0 on sequence 0 of a fresh context: the last
// hidden state and logits.
struct decoded {
    std::vector<float> hidden;
    std::vector<float> logits;
};
// Serves as the reference for the helper's own decoding, so it shares only the backbone with it,
// not the context. A failure at any step gives a decoded with both vectors empty.
decoded decode_rows(const cbx_backbone & bb, const std::vector<float> & rows) {
    auto ctx = bb.context(128);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    const size_t n = rows.size() / W;
    for (size_t i = 0; i < n; ++i) {
        // One embedding row of W values, pointing into rows without copying, so rows has to stay
        // alive and unchanged while the batch is built.
        const tarn_batch_ext_embd row = {rows.data() + i * W, 1, W};
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, row);
        const tarn_pos p = (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return {};
        }
        // Only the last row asks for an output, which is the one that index -1 reads back below.
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == n);
    }
    if (tarn_process(ctx.get(), 1, b.get()) != 0) {
        return {};
    }
    const float * h = tarn_get_embeddings_ith(ctx.get(), -1);
    const float * l = tarn_get_logits_ith(ctx.get(), -1);
    const size_t nv = (size_t) tarn_vocab_n_tokens(tarn_model_get_vocab(bb.get()));
    if (h == nullptr || l == nullptr) {
        return {};
    }
    // Copies both arrays out, because ctx is local and the pointers into it must not be used after
    // the return.
    return {std::vector<float>(h, h + W), std::vector<float>(l, l + nv)};
}

// Bounds the text tokens with their two markers: "hi" with a language tag takes 8 rows and fits,
// while eleven letters make 13 tokens and are refused.
constexpr size_t TEXT_ROWS = 12;    // rows of the text position table
// Row 0 belongs to the start row, which leaves seven rows for steps, more than the five speech
// steps of the longest multilingual run that uses this default.
constexpr size_t SPEECH_ROWS = 8;   // rows of the speech position table

// One helper with everything it depends on. Each test makes its own, then calls start, decode_all
// and step in that order before finishing through h. Changes to fake take effect on later calls,
// so a test can set a failure between two steps.
struct cbx_run {
    fake_gen_audio fake;
    cbx_backbone bb;
    arch_context_ptr ctx;
    mtmd_helper_gen_audio * h = nullptr;
    bitmap_ptr voice = voice_sample();

    cbx_run(bool multilingual, bool cfg = true, uint32_t n_seq_max = 2, bool without_speech = false,
            size_t speech_rows = SPEECH_ROWS) :
        bb(cfg, without_speech) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_CHATTERBOX, 24000, 1, 0, "", 0};
        if (multilingual) {
            fake.tensors["a.gen.t3.text_pos_emb"] = rows_of(TEXT_ROWS, 3);
            fake.tensors["a.gen.t3.speech_pos_emb"] = rows_of(speech_rows, 5);
        }
        fake.speaker_rows = rows_of(2, 7);
        fake.samples_from_codes = true;
        // The sequence count matters for guidance: the partner of a sequence lies n_seq_max / 2
        // above it, so the default of 2 gives room for exactly one pair, 0 and 1.
        ctx = bb.context(128, n_seq_max);
        h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
    }
    ~cbx_run() { mtmd_helper_gen_audio_free(h); }
    // h is a raw owning pointer; a copied run would free the same helper twice.
    cbx_run(const cbx_run &) = delete;
    cbx_run & operator=(const cbx_run &) = delete;

    int32_t start(const std::string & text, const char * lang = nullptr, int32_t seq_id = 0, bool speaker = true,
                  bool stream = false) {
        // The parameters carry only a pointer and a length, so the text is kept in a member that
        // outlives this call, even when the caller passes a temporary string.
        text_ = text;
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text_.data();
        p.text_len = text_.size();
        p.lang = lang;
        p.seq_id = seq_id;
        p.speaker = speaker ? voice.get() : nullptr;
        p.stream = stream;
        p.wav = 0;
        p.seed = 7;
        return mtmd_helper_gen_audio_start(h, &p);
    }
    // The default batch of 3 is smaller than the shortest prompt used here (2 speaker rows, 2
    // letters and the start row make 5), so the prompt has to be taken in parts while the
    // reference decodes it in one go.
    bool decode_all(int32_t n_batch = 3) { return decode_whole_prompt(h, n_batch) == 0; }
    int32_t step(tarn_token tok, bool * end = nullptr) {
        const float row[W] = {};
        const float * next = nullptr;
        bool e = false;
        const int32_t rc = mtmd_helper_gen_audio_step(h, tok, row, &next, &e);
        if (end != nullptr) {
            *end = e;
        }
        // Checks a rule on each step of each test: there is a next row exactly when the call
        // succeeded and speech has not ended.
        EXPECT_EQ(next == nullptr, rc != 0 || e);
        return rc;
    }
    std::vector<float> last_logits() const {
        const float * l = tarn_get_logits_ith(ctx.get(), -1);
        const size_t nv = (size_t) tarn_vocab_n_tokens(tarn_model_get_vocab(bb.get()));
        // Missing logits become an empty vector, which expect_near_all then reports as a size
        // mismatch instead of reading through null.
        return l ? std::vector<float>(l, l + nv) : std::vector<float>();
    }

private:
    std::string text_;
};

// The prompt rows written out from the tables: speaker rows, the text tokens' rows (with the text
// positions when multilingual) and the start row (with speech position 0); uncond blanks the text
// rows down to their positions.
std::vector<float> expected_prompt(const std::vector<float> & table, const std::vector<int32_t> & tokens,
                                   const std::vector<float> & speaker, const std::vector<float> * text_pos,
                                   const std::vector<float> * speech_pos, bool uncond) {
    // Speaker rows go in unchanged, with no position added, and stay the same in the blanked
    // prompt.
    std::vector<float> rows = speaker;
    for (size_t i = 0; i < tokens.size(); ++i) {
        for (size_t k = 0; k < W; ++k) {
            // Text positions count from the first text token, not from the start of the prompt:
            // with two speaker rows, token 0 is prompt row 2 but takes row 0 of the position
            // table. The sum is made in double and rounded to float once.
            const double t = uncond ? 0.0 : (double) table[(size_t) tokens[i] * W + k];
            rows.push_back((float) (t + (text_pos ? (double) (*text_pos)[i * W + k] : 0.0)));
        }
    }
    for (size_t k = 0; k < W; ++k) {
        rows.push_back(
            (float) ((double) table[(size_t) CBX_TOK_BOS * W + k] + (speech_pos ? (double) (*speech_pos)[k] : 0.0)));
    }
    return rows;
}

void expect_near_all(const std::vector<float> & got, const std::vector<double> & want, double tol) {
    // Stops this helper before the loop could index past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // The tolerance is absolute near zero and grows with the value: with tol = 1e-5 a wanted 0
        // allows 1e-5 and a wanted 9 allows 1e-4.
        EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << i;
    }
}

// c + 0.5 (c - u) in double precision.
std::vector<double> guided(const std::vector<float> & c, const std::vector<float> & u) {
    std::vector<double> g(c.size());
    for (size_t i = 0; i < c.size(); ++i) {
        // For example, c = 2 and u = 1 give 2.5, further from the blanked prompt than c itself. u
        // is indexed by the size of c, so it must be at least as long.
        g[i] = (double) c[i] + ((double) c[i] - (double) u[i]) * 0.5;
    }
    return g;
}

std::vector<double> as_double(const std::vector<float> & v) { return std::vector<double>(v.begin(), v.end()); }

}   // namespace

// Each request must return 1 with its exact message. The pair case fails because sequence 1 would
// need 1 + 2 / 2 = 2, which a context of two sequences does not have. The long text is 11 letters
// plus the two markers, 13 tokens against 12 rows.
TEST(ChatterboxPipeline, RequestsItRefuses) {
    struct refuse_case {
        const char * what;
        bool multilingual;
        bool cfg;
        uint32_t n_seq_max;
        int32_t seq_id;
        bool without_speech;
        bool speaker;
        std::string text;
        const char * message;
    };
    const refuse_case cases[] = {
        {"no fused speech tokens", false, false, 1, 0, true, true, "ab",
         "mtmd_helper_gen_audio: fused speech tokens not found in vocab\n"},
        {"multilingual sequence 1 of 2 has no pair", true, true, 2, 1, false, true, "ab",
         "mtmd_helper_gen_audio: multilingual chatterbox needs a backbone with classifier_free_guidance and a "
         "paired cfg sequence (n_seq_max = 2, seq_id = 1)\n"},
        {"multilingual without guidance in the backbone", true, false, 2, 0, false, true, "ab",
         "mtmd_helper_gen_audio: multilingual chatterbox needs a backbone with classifier_free_guidance and a "
         "paired cfg sequence (n_seq_max = 2, seq_id = 0)\n"},
        {"no speaker", false, false, 1, 0, false, false, "ab",
         "mtmd_helper_gen_audio: chatterbox requires a speaker reference or a voice\n"},
        {"a text longer than the text positions", true, true, 2, 0, false, true, "abcdefghijk",
         "mtmd_helper_gen_audio: prompt too long (13 tokens, max 12)\n"},
        {"an empty text", false, false, 1, 0, false, true, "", "mtmd_helper_gen_audio: tokenization failed\n"},
        {"a sequence the context does not have", false, false, 1, 1, false, true, "ab",
         "mtmd_helper_gen_audio: sequence 1 is not a sequence of the context\n"},
    };
    for (const refuse_case & c : cases) {
        SCOPED_TRACE(c.what);
        cbx_run r(c.multilingual, c.cfg, c.n_seq_max, c.without_speech);
        ASSERT_NE(r.h, nullptr);
        // twice: nothing of a failed request is kept for the next
        for (int i = 0; i < 2; ++i) {
            // A new log for each attempt, so the message of the first one cannot satisfy the check
            // of the second.
            mtmd_log_lines log;
            EXPECT_EQ(r.start(c.text, nullptr, c.seq_id, c.speaker), 1);
            EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
        }
        // A refused request must not get as far as rendering.
        EXPECT_TRUE(r.fake.calls.empty());
    }
}

TEST(ChatterboxPipeline, TheReferenceMustEncodeAndAttach) {
    struct ref_case {
        const char * what;
        bool encode_fails;
        int32_t set_ref_rc;
        std::vector<float> rows;
    };
    const ref_case cases[] = {
        {"the encode fails", true, 0, rows_of(2, 7)},
        {"the reference does not attach", false, 1, rows_of(2, 7)},
        {"rows narrower than the backbone", false, 0, std::vector<float>(20, 0.5f)},
    };
    for (const ref_case & c : cases) {
        SCOPED_TRACE(c.what);
        cbx_run r(false, false, 1);
        r.fake.speaker_fails = c.encode_fails;
        r.fake.set_ref_rc = c.set_ref_rc;
        r.fake.speaker_rows = c.rows;
        mtmd_log_lines log;
        EXPECT_EQ(r.start("ab"), 1);
        EXPECT_TRUE(log.has("mtmd_helper_gen_audio: speaker reference encoding failed\n", NABLA_LOG_LEVEL_ERROR));
    }
    cbx_run r(false, false, 1);
    ASSERT_EQ(r.start("ab"), 0);
    EXPECT_EQ(r.fake.set_ref_calls, 1);
}

TEST(ChatterboxPipeline, PlainPromptRowsFollowTheTable) {
    struct prompt_case {
        const char * what;
        std::string text;
        const char * lang;
        // Exactly the letters: unlike the multilingual prompt, there are no markers around them.
        std::vector<int32_t> tokens;
    };
    // the plain variant has no language tag
    const prompt_case cases[] = {
        {"two letters", "ab", nullptr, {CBX_TOK_A, CBX_TOK_A + 1}},
        {"a language is not put in front", "hi", "FR", {CBX_TOK_A + 7, CBX_TOK_A + 8}},
    };
    for (const prompt_case & c : cases) {
        SCOPED_TRACE(c.what);
        cbx_run r(false, false, 1);
        ASSERT_EQ(r.start(c.text, c.lang), 0);
        ASSERT_TRUE(r.decode_all());
        // The position tables are passed as null, so each text row is the bare table row and the
        // start row is the bare row of CBX_TOK_BOS.
        const std::vector<float> rows =
            expected_prompt(embd_table(r.bb.get()), c.tokens, r.fake.speaker_rows, nullptr, nullptr, false);
        const decoded want = decode_rows(r.bb, rows);
        expect_near_all(r.last_logits(), as_double(want.logits), 1e-5);
    }
}

TEST(ChatterboxPipeline, MultilingualLogitsAreGuidedByTheBlankedPrompt) {
    struct prompt_case {
        const char * what;
        const char * lang;
        std::vector<int32_t> tokens;   // between the markers 255 and 0
    };
    // The tag is written in upper case in the request but must arrive as the lower-case letters f
    // and r, the sixth and eighteenth counted from CBX_TOK_A.
    const int32_t f = CBX_TOK_A + 5;
    const int32_t rr = CBX_TOK_A + 17;
    const prompt_case cases[] = {
        {"no language", nullptr, {CBX_TOK_A + 7, CBX_TOK_A + 8}},
        {"an empty language adds nothing", "", {CBX_TOK_A + 7, CBX_TOK_A + 8}},
        {"FR is [fr] right before the text", "FR", {CBX_TOK_OPEN, f, rr, CBX_TOK_CLOSE, CBX_TOK_A + 7, CBX_TOK_A + 8}},
    };
    for (const prompt_case & c : cases) {
        SCOPED_TRACE(c.what);
        cbx_run r(true);
        ASSERT_EQ(r.start("hi", c.lang), 0);
        std::vector<int32_t> tokens = {255};
        tokens.insert(tokens.end(), c.tokens.begin(), c.tokens.end());
        tokens.push_back(0);
        // Two speaker rows, the tokens and the start row: 2 + 4 + 1 = 7 without a language, 2 + 8
        // + 1 = 11 with FR.
        const int32_t n_prompt = 2 + (int32_t) tokens.size() + 1;
        // a batch above the prompt takes the conditional prompt in one call
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 64), n_prompt);
        // Zero tells the caller that the prompt is complete. The count above covers only the
        // conditional rows, although the blanked prompt must be decoded as well for the logits to
        // be guided.
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 64), 0);

        const std::vector<float> table = embd_table(r.bb.get());
        const std::vector<float> & tp = r.fake.tensors["a.gen.t3.text_pos_emb"];
        const std::vector<float> & sp = r.fake.tensors["a.gen.t3.speech_pos_emb"];
        // The two halves of the pair run separately, each as sequence 0 of its own context, and
        // are combined here by hand. The helper's context must already hold the combined logits at
        // its last output.
        const decoded c_ref = decode_rows(r.bb, expected_prompt(table, tokens, r.fake.speaker_rows, &tp, &sp, false));
        const decoded u_ref = decode_rows(r.bb, expected_prompt(table, tokens, r.fake.speaker_rows, &tp, &sp, true));
        // A failed reference run gives empty logits; guided would index past the end of an empty
        // u, so both are checked before it is called.
        ASSERT_FALSE(c_ref.logits.empty());
        ASSERT_FALSE(u_ref.logits.empty());
        expect_near_all(r.last_logits(), guided(c_ref.logits, u_ref.logits), 1e-5);
    }
}

TEST(ChatterboxPipeline, MultilingualStepsGoToBothSequencesOfThePair) {
    cbx_run r(true);
    ASSERT_EQ(r.start("hi"), 0);
    ASSERT_TRUE(r.decode_all(2));
    const tarn_token tok = CBX_SPEECH_0 + 42;
    ASSERT_EQ(r.step(tok), 0);
    // sequence 0 pairs with sequence 1 (2 / 2 + 0): both hold the prompt and the step
    tarn_memory_t mem = tarn_get_memory(r.ctx.get());
    // Two speaker rows, four text tokens and the start row take positions 0 to 6, so the one step
    // after them lands on position 7, which equals the prompt's length.
    const tarn_pos n_prompt = 2 + 4 + 1;
    EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), n_prompt);
    EXPECT_EQ(tarn_memory_seq_pos_max(mem, 1), n_prompt);

    const std::vector<float> table = embd_table(r.bb.get());
    const std::vector<float> & tp = r.fake.tensors["a.gen.t3.text_pos_emb"];
    const std::vector<float> & sp = r.fake.tensors["a.gen.t3.speech_pos_emb"];
    const std::vector<int32_t> tokens = {255, CBX_TOK_A + 7, CBX_TOK_A + 8, 0};
    // the step's row: the token's row plus speech position 1
    std::vector<float> step_row(W);
    for (size_t k = 0; k < W; ++k) {
        step_row[k] = (float) ((double) table[(size_t) tok * W + k] + (double) sp[W + k]);
    }
    std::vector<float> cond = expected_prompt(table, tokens, r.fake.speaker_rows, &tp, &sp, false);
    std::vector<float> uncond = expected_prompt(table, tokens, r.fake.speaker_rows, &tp, &sp, true);
    // The same row closes both prompts: blanking applies to the text of the prompt, not to the
    // speech tokens that follow.
    cond.insert(cond.end(), step_row.begin(), step_row.end());
    uncond.insert(uncond.end(), step_row.begin(), step_row.end());
    const decoded c_ref = decode_rows(r.bb, cond);
    const decoded u_ref = decode_rows(r.bb, uncond);
    expect_near_all(r.last_logits(), guided(c_ref.logits, u_ref.logits), 1e-5);
}

// A code is the token minus CBX_SPEECH_0 and is kept only from 0 to 6560, so both ends of the
// range and the first value above it are tried. The plain variant adds three codes of 4299 at the
// end; the multilingual one renders just what was collected.
TEST(ChatterboxPipeline, SpeechTokensAreCollectedAsCodes) {
    struct codes_case {
        const char * what;
        bool multilingual;
        std::vector<int32_t> codes;   // what the waveform call gets
    };
    const codes_case cases[] = {
        {"plain: three tail codes", false, {5, 0, 6560, 4299, 4299, 4299}},
        {"multilingual: no tail", true, {5, 0, 6560}},
    };
    for (const codes_case & c : cases) {
        SCOPED_TRACE(c.what);
        cbx_run r(c.multilingual);
        ASSERT_EQ(r.start("ab"), 0);
        ASSERT_TRUE(r.decode_all());
        tarn_memory_t mem = tarn_get_memory(r.ctx.get());
        const tarn_pos first = tarn_memory_seq_pos_max(mem, 0);
        bool end = false;
        // speech_0 + 6561 and a letter are fed but not collected
        for (const tarn_token t :
             {CBX_SPEECH_0 + 5, CBX_SPEECH_0 + 6561, CBX_TOK_A, CBX_SPEECH_0, CBX_SPEECH_0 + 6560}) {
            ASSERT_EQ(r.step(t, &end), 0) << t;
            ASSERT_FALSE(end);
        }
        // All five tokens take a position, including the two that leave no code: what is fed to
        // the backbone and what is collected are separate.
        EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), first + 5);
        ASSERT_EQ(r.step(CBX_TOK_EOS, &end), 0);
        EXPECT_TRUE(end);
        // Reaching the end does not render by itself; the single waveform call comes with finish.
        EXPECT_TRUE(r.fake.calls.empty());
        ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
        ASSERT_EQ(r.fake.calls.size(), 1u);
        EXPECT_EQ(r.fake.calls[0].mode, MTMD_GEN_AUDIO_MODE_WAV);
        EXPECT_EQ(r.fake.calls[0].codes, c.codes);
        // the samples are the codes / 1000 as the stand-in renders them
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n = 0, ns = 0;
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 0);
        EXPECT_EQ(rate, 24000);
        ASSERT_EQ(ns, c.codes.size());
        // The first code is 5, so the first sample is 5 / 1000.
        EXPECT_FLOAT_EQ(static_cast<const float *>(data)[0], 0.005f);
        EXPECT_EQ(r.fake.calls.size(), 1u);   // rendered once
    }
}

// With no speech token before the end, the plain variant does not render its tail alone: finish
// succeeds without a waveform call.
TEST(ChatterboxPipeline, NoCodesRenderNothing) {
    cbx_run r(false, false, 1);
    ASSERT_EQ(r.start("ab"), 0);
    ASSERT_TRUE(r.decode_all());
    bool end = false;
    ASSERT_EQ(r.step(CBX_TOK_EOS, &end), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    EXPECT_TRUE(r.fake.calls.empty());
    mtmd_log_lines log;
    // A step needs a real token, so -1 is refused with an error and gives no next row.
    EXPECT_EQ(r.step(-1), 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: chatterbox requires a token sampled from the backbone\n",
                        NABLA_LOG_LEVEL_ERROR));
}

TEST(ChatterboxPipeline, MultilingualSpeechEndsWithTheSpeechPositions) {
    // A speech position table of three rows, so that the positions run out before any end token is
    // given.
    cbx_run r(true, true, 2, false, 3);
    ASSERT_EQ(r.start("ab"), 0);
    ASSERT_TRUE(r.decode_all());
    bool end = false;
    // speech position 0 went to the start row; 1 and 2 take a step each
    ASSERT_EQ(r.step(CBX_SPEECH_0 + 1, &end), 0);
    ASSERT_FALSE(end);
    ASSERT_EQ(r.step(CBX_SPEECH_0 + 2, &end), 0);
    ASSERT_FALSE(end);
    // Running out of positions ends speech normally: the call returns 0 with end set. Its token is
    // dropped, which is why the codes below stop at 2.
    ASSERT_EQ(r.step(CBX_SPEECH_0 + 3, &end), 0);
    EXPECT_TRUE(end);
    ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    ASSERT_EQ(r.fake.calls.size(), 1u);
    EXPECT_EQ(r.fake.calls[0].codes, (std::vector<int32_t>{1, 2}));
}

// Streaming does not bring samples earlier here: output asked for before finish succeeds but is
// empty, and after finish everything comes in one piece.
TEST(ChatterboxPipeline, StreamedSamplesComeAfterFinish) {
    cbx_run r(false, false, 1);
    ASSERT_EQ(r.start("ab", nullptr, 0, true, true), 0);
    ASSERT_TRUE(r.decode_all());
    ASSERT_EQ(r.step(CBX_SPEECH_0 + 9), 0);
    int32_t rate = 0;
    const void * data = nullptr;
    // Starting from 1 shows that the call itself writes the zero.
    size_t n = 1, ns = 1;
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 0);
    EXPECT_EQ(ns, 0u);
    ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 0);
    EXPECT_EQ(ns, 4u);   // the code and the three tail codes
    // Samples are handed out once; asking again succeeds with nothing new.
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 0);
    EXPECT_EQ(ns, 0u);
}

TEST(ChatterboxPipeline, AFailedRenderFailsFinishAndOutput) {
    cbx_run r(false, false, 1);
    ASSERT_EQ(r.start("ab"), 0);
    ASSERT_TRUE(r.decode_all());
    ASSERT_EQ(r.step(CBX_SPEECH_0 + 9), 0);
    // Set after the step, so the prompt and the token go through and only the rendering fails.
    r.fake.process_rc = 1;
    mtmd_log_lines log;
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: gen_wav decode failed\n", NABLA_LOG_LEVEL_ERROR));
    int32_t rate = 0;
    const void * data = nullptr;
    size_t n = 0, ns = 0;
    // Output must fail too, rather than report success with no samples.
    EXPECT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, &ns), 1);
    // a retry renders the same codes, the tail once
    r.fake.process_rc = 0;
    ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    // The tail must not pile up in the stored codes: if each attempt appended its own, the retry
    // would carry more than three 4299 values after the 9.
    EXPECT_EQ(r.fake.calls.back().codes, (std::vector<int32_t>{9, 4299, 4299, 4299}));
}

TEST(ChatterboxPipeline, TheFactoryMakesItForFamilyFive) {
    cbx_run r(false, false, 1);
    // Built directly from the run's context, next to the pipeline behind r.h. It is declared after
    // r and therefore destroyed first, while that context still exists.
    const std::unique_ptr<mtmd_gen_audio_pipeline> p = mtmd_gen_audio_pipeline_create(r.ctx.get(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->check_model());
    EXPECT_EQ(p->max_frames(), 512);
    EXPECT_FALSE(p->can_continue());
    EXPECT_FALSE(p->supports_loudness());
    EXPECT_FALSE(p->supports_speed());
    EXPECT_FALSE(p->supports_cfg_scale());
    EXPECT_FALSE(p->supports_flow_steps());
    EXPECT_FALSE(p->needs_token());
    EXPECT_EQ(p->info.sample_rate, 24000);
}
