// The drama3 and fish_s2 pipelines over a tiny backbone holding the 4096 semantic tokens, with the
// recording stand-in for the generation process: speaker tags and prompt pieces, the reference
// prompt with its placeholders, the position limits, the prompt decode in runs that never mix
// tokens and reference rows with the tower primed once per position, the two semantic samplers
// against plain models of them, the frame cap, the streamed and whole hand-outs, and the fish_s2
// reference rows on a backbone with multi-section rotary positions.
#include "drama3-fixtures.h"
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-drama3.h"
#include "speech/pipelines/mtmd-helper-gen-wav.h"
#include "mtmd-log-lines.h"
#include "speech-backbone.h"
#include "speech-owners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Flat float buffers here are row-major with W values to a row, so the row count is the size
// divided by W and row k starts at k * W.
constexpr size_t W = 16;    // the backbone's width
constexpr int32_t K = 10;   // codes per frame
constexpr int32_t IM_END = DRAMA3_IM_END_ID;
// Semantic code i is token SEM0 + i. The pipelines' sem_logits put the end token first, so index 0
// is IM_END and index i + 1 is SEM0 + i. Several tests convert between the two, and a slip of one
// shifts every code.
constexpr int32_t SEM0 = DRAMA3_SEMANTIC_0_ID;

const char * const MSG_FIT = "mtmd_helper_gen_audio: prompt does not fit in the context\n";
const char * const MSG_SEM = "mtmd_helper_gen_audio: missing semantic tokens in vocab\n";
// The backbone is built on the first call and then shared by the tests that use it, while each run
// makes its own context from it. State left in one context therefore can't reach another test.
const speech_backbone & plain_backbone() {
    static const drama3_backbone bb;
    return bb;
}

// The stand-in tower's row after call n and its codes for code 0 (code 0 first).
std::vector<float> tower_row(size_t n) {
    std::vector<float> r(W);
    for (size_t i = 0; i < W; i++) {
        // The phase depends on both the call count and the column, so the rows of two successive
        // calls differ and no row is constant.
        r[i] = (float) (0.6 * std::sin(0.37 * (double) n + 0.9 * (double) i));
    }
    return r;
}
// Code 0 is echoed and the others follow from it, so a test can work out a whole frame from its
// semantic token alone. For code0 = 100, code 1 is 700 + 13 = 713 and code 2 is 726. A negative
// code0, which means no code is known, counts as 0 and keeps the remainder from going negative.
std::vector<int32_t> tower_codes(int32_t code0) {
    std::vector<int32_t> c(K);
    for (int32_t j = 0; j < K; j++) {
        c[(size_t) j] = j == 0 ? std::max(code0, 0) : (std::max(code0, 0) * 7 + 13 * j) % DRAMA3_N_SEMANTIC;
    }
    return c;
}

// A pipeline whose frames take scripted semantic tokens (the samplers are tested on their own).
template <class P> struct scripted : P {
    using P::P;
    // Left empty, the real sampler runs, which the sampling tests rely on. When set, it receives
    // the number of earlier draws. That count is not reset by a second prepare, so a script starts
    // at 0 only if nothing was sampled through it before.
    std::function<tarn_token(int32_t)> next;
    int32_t n = 0;
    tarn_token sample_semantic(const std::vector<float> & logits) override {
        return next ? next(n++) : P::sample_semantic(logits);
    }
};

// One pipeline of a family over a context of n_ctx positions, with the stand-in answering tower
// calls (codes and a row per call) and codec calls (one sample per code, code / 1000). One at a
// time: the stand-in replaces the process-wide calls while it lives.
template <class P = drama3_gen_audio_pipeline> struct run {
    fake_gen_audio fake;
    arch_context_ptr ctx;
    std::unique_ptr<scripted<P>> p;

    explicit run(int32_t family, uint32_t n_ctx = 256, const speech_backbone & bb = plain_backbone()) {
        fake.info = {family, 44100, 1, 0, "", 0};
        fake.defaults.top_k = family == MTMD_GEN_AUDIO_FAMILY_DRAMA3 ? 30 : 0;
        fake.defaults.top_p = family == MTMD_GEN_AUDIO_FAMILY_DRAMA3 ? 0.9f : 0.0f;
        fake.defaults.temperature = family == MTMD_GEN_AUDIO_FAMILY_DRAMA3 ? 1.0f : 0.0f;
        fake.hidden_width = W;
        // One sample per code makes the expected audio length simple arithmetic: a frame of K
        // codes gives 10 samples.
        fake.samples_from_codes = true;
        // Tower calls alone get codes and a row here. The row follows from the number of calls
        // recorded, codec calls included, so it changes as generation goes on.
        fake.on_call = [](fake_gen_audio & f, const fake_gen_audio::call & c) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_CODES) {
                f.codes_out = tower_codes(c.code0);
                f.next_embd = tower_row(f.calls.size());
            }
        };
        ctx = bb.context(n_ctx);
        p = std::make_unique<scripted<P>>(ctx.get(), nullptr);
    }

    int32_t start(const std::string & text, uint32_t seed = 11, const mtmd_bitmap * speaker = nullptr,
                  const char * speaker_text = nullptr, bool stream = false, int32_t wav = 1) {
        mtmd_helper_gen_audio_params r = mtmd_helper_gen_audio_params_default();
        r.text = text.data();
        r.text_len = text.size();
        r.seed = seed;
        r.speaker = speaker;
        r.speaker_text = speaker_text;
        r.stream = stream;
        r.wav = wav;
        return p->prepare(&r);
    }
    // Collects the return value of each decode_prompt call, which is the number of prompt
    // positions still to decode. The loop ends at 0 when the prompt is done or at a negative value
    // on failure, so callers check the last entry. The bound of 10000 calls stops a decode that
    // makes no progress from hanging the test.
    std::vector<int32_t> decode_all(int32_t n_batch = 512) {
        std::vector<int32_t> left;
        do {
            left.push_back(p->decode_prompt(n_batch));
        } while (left.back() > 0 && left.size() < 10000);
        return left;
    }
    // Steps until done (at most max); the steps that generated a frame.
    int32_t steps(int32_t max) {
        for (int32_t s = 0; s < max; s++) {
            const float * next = nullptr;
            bool end = false;
            // A failing step gives -1 whatever number of frames came before it, so a failure can't
            // be mistaken for a short run.
            if (p->step(-1, nullptr, &next, &end) != 0) {
                return -1;
            }
            // The step that reports the end makes no frame, so its index equals the number of
            // frames made. With the end token scripted for k == 3, steps 0, 1 and 2 make frames
            // and the fourth call returns 3.
            if (end) {
                return s;
            }
        }
        // Reaching max says nothing about the end: the generation may still be running.
        return max;
    }
    // Returns copies in the order the calls were made. Indexing the tower calls is thus not upset
    // by codec calls in between, and a result taken earlier stays as it was when more steps run.
    std::vector<fake_gen_audio::call> calls(int32_t mode) const {
        std::vector<fake_gen_audio::call> out;
        for (const auto & c : fake.calls) {
            if (c.mode == mode) {
                out.push_back(c);
            }
        }
        return out;
    }
};

bitmap_ptr voice_sample() {
    const float s[4] = {0.1f, -0.2f, 0.3f, -0.4f};
    return bitmap_ptr(mtmd_bitmap_init_from_audio(4, s));
}

std::vector<float> clip_rows(size_t n_frames) {
    std::vector<float> r(n_frames * W);
    for (size_t i = 0; i < r.size(); i++) {
        // The value depends on the flat index, so swapped or shifted rows show up when the result
        // is compared.
        r[i] = (float) (0.4 * std::cos(0.21 * (double) i));
    }
    return r;
}
std::vector<int32_t> clip_codes(size_t n_frames) {
    std::vector<int32_t> c(n_frames * K);
    for (size_t i = 0; i < c.size(); i++) {
        // K codes per frame, one frame after another. Frame 0 begins with 5 and frame 1, at index
        // 10, with 10 * 31 + 5 = 315. As 31 is odd and the modulus is a power of two, the first
        // 4096 codes are all different, so a wrong offset can't match by chance.
        c[i] = (int32_t) ((i * 31 + 5) % DRAMA3_N_SEMANTIC);
    }
    return c;
}

// The pieces' tokens with the backbone's own tokenizer, as the reference for the prompts.
std::vector<tarn_token> tokens_of(tarn_context * ctx, const std::vector<std::string> & pieces) {
    const tarn_vocab * vocab = tarn_model_get_vocab(tarn_get_model(ctx));
    std::vector<tarn_token> out;
    for (const std::string & s : pieces) {
        std::vector<tarn_token> b(s.size() + 16);
        const int32_t n = tarn_tokenize(vocab, s.data(), (int32_t) s.size(), b.data(), (int32_t) b.size(), false, true);
        EXPECT_GE(n, 0) << s;
        // A negative count has already failed the check above. Clamping it to 0 keeps the iterator
        // range valid, so the test goes on with no tokens for that piece.
        out.insert(out.end(), b.begin(), b.begin() + std::max(n, 0));
    }
    return out;
}

// ---- speaker tags and prompt pieces ----

struct tag_case {
    const char * name;
    std::string text;
    size_t at;   // npos: no tag
};

// The expected value is the byte offset of the tag itself, not of the text after it. Leading
// whitespace is skipped, so six whitespace bytes give 6. A tag needs at least one digit, digits
// alone, and the full closing "|>"; anything but whitespace before it makes it not leading.
TEST(Drama3Prompt, LeadingSpeakerTag) {
    const size_t no = std::string::npos;
    const std::vector<tag_case> cases = {
        {"at the start", "<|speaker:3|>hi", 0},
        {"after two spaces", "  <|speaker:3|>hi", 2},
        {"after every kind of whitespace", " \t\n\r\f\v<|speaker:12|> x", 6},
        {"no digits", "<|speaker:|>hi", no},
        {"a letter for a digit", "<|speaker:a|>hi", no},
        {"unclosed", "<|speaker:3", no},
        {"closed wrongly", "<|speaker:3>", no},
        {"not leading", "hi <|speaker:3|>", no},
        {"empty", "", no},
        {"only spaces", "   ", no},
    };
    for (const tag_case & c : cases) {
        EXPECT_EQ(find_leading_speaker_tag(c.text), c.at) << c.name;
    }
}

struct prompt_case {
    const char * name;
    int32_t family;
    std::string text;
    std::string spoken;   // the text piece
};

// The families differ in two ways that are easy to mix up. Drama3 accepts a tag after leading
// whitespace and puts "<|speaker:0|> " with a trailing space before untagged text. Fish_s2 accepts
// a tag at byte 0 alone and adds its prefix without a space. The text "<|spk" is shorter than the
// tag's own prefix, so the comparison must cope with text that ends early.
TEST(Drama3Prompt, PiecesOfBothFamilies) {
    const std::vector<prompt_case> cases = {
        {"drama3 without a tag", MTMD_GEN_AUDIO_FAMILY_DRAMA3, "hello", "<|speaker:0|> hello"},
        {"drama3 tag after spaces", MTMD_GEN_AUDIO_FAMILY_DRAMA3, "  <|speaker:3|>hi", "  <|speaker:3|>hi"},
        {"drama3 tag without digits", MTMD_GEN_AUDIO_FAMILY_DRAMA3, "<|speaker:|>hi", "<|speaker:0|> <|speaker:|>hi"},
        {"drama3 empty", MTMD_GEN_AUDIO_FAMILY_DRAMA3, "", "<|speaker:0|> "},
        {"fish_s2 tag at byte 0", MTMD_GEN_AUDIO_FAMILY_FISH_S2, "<|speaker:3|>hi", "<|speaker:3|>hi"},
        {"fish_s2 tag after a space", MTMD_GEN_AUDIO_FAMILY_FISH_S2, " <|speaker:3|>hi",
         "<|speaker:0|> <|speaker:3|>hi"},
        {"fish_s2 without a tag", MTMD_GEN_AUDIO_FAMILY_FISH_S2, "hello", "<|speaker:0|>hello"},
        {"fish_s2 shorter than the prefix", MTMD_GEN_AUDIO_FAMILY_FISH_S2, "<|spk", "<|speaker:0|><|spk"},
    };
    for (const prompt_case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> want;
        if (c.family == MTMD_GEN_AUDIO_FAMILY_DRAMA3) {
            run<> r(c.family);
            want = {"<|im_start|>system\n",
                    "convert the provided text to speech",
                    "<|im_end|>\n",
                    "<|im_start|>user\n",
                    c.spoken,
                    "<|im_end|>\n",
                    "<|im_start|>assistant\n<|voice|>"};
            EXPECT_EQ(r.p->build_prompt(c.text), want);
            // After the pieces, the tokens that prepare stores are checked too, so the test covers
            // both the split into pieces and the piecewise tokenizing.
            ASSERT_EQ(r.start(c.text), 0);
            EXPECT_EQ(r.p->prompt_tokens, tokens_of(r.ctx.get(), want));
        } else {
            run<fish_s2_gen_audio_pipeline> r(c.family);
            want = {"<|im_start|>user\n", c.spoken, "<|im_end|>\n", "<|im_start|>assistant\n<|voice|>"};
            EXPECT_EQ(r.p->build_prompt(c.text), want);
            ASSERT_EQ(r.start(c.text), 0);
            EXPECT_EQ(r.p->prompt_tokens, tokens_of(r.ctx.get(), want));
        }
    }
}

// ---- reference prompt ----

struct reference_case {
    const char * name;
    size_t n_frames;
    const char * transcript;
    std::string text;
    std::string said;     // the transcript piece's text
    std::string spoken;   // the request text piece
};

// The clip takes one placeholder of -1 per encoder frame, between the piece ending in "Speech: "
// and the "<|im_end|>" that closes the system turn. The transcript loses whitespace before its
// tag, and its speaker carries over to an untagged request: "  <|speaker:2|>said so" turns "hi"
// into "<|speaker:2|> hi". A request with its own tag keeps it, and a null transcript acts as an
// empty one of speaker 0.
TEST(Drama3Prompt, ReferencePlaceholdersAndSpeakerTag) {
    const std::vector<reference_case> cases = {
        {"37 frames without tags", 37, "the clip", "hello", "<|speaker:0|> the clip", "<|speaker:0|> hello"},
        {"the transcript's speaker 2", 3, "  <|speaker:2|>said so", "hi", "<|speaker:2|>said so", "<|speaker:2|> hi"},
        {"a text with its own tag", 2, "<|speaker:2|>x", "<|speaker:5|>hi", "<|speaker:2|>x", "<|speaker:5|>hi"},
        {"no transcript", 1, nullptr, "hi", "<|speaker:0|> ", "<|speaker:0|> hi"},
    };
    for (const reference_case & c : cases) {
        SCOPED_TRACE(c.name);
        run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
        r.fake.speaker_rows = clip_rows(c.n_frames);
        r.fake.ref_codes = clip_codes(c.n_frames);
        bitmap_ptr spk = voice_sample();
        ASSERT_EQ(r.start(c.text, 11, spk.get(), c.transcript), 0);
        EXPECT_EQ(r.fake.set_ref_calls, 1);
        // The heading, the transcript and "Speech: " form a single piece. Splitting it here could
        // change the tokens at the joins and so the expected position of the clip.
        const std::vector<tarn_token> a = tokens_of(
            r.ctx.get(), {"<|im_start|>system\n", "convert the provided text to speech reference to the following:",
                          "\n\n[Reference 1]\nText: " + c.said + "\nSpeech: "});
        const std::vector<tarn_token> b = tokens_of(r.ctx.get(), {"<|im_end|>\n", "<|im_start|>user\n", c.spoken,
                                                                  "<|im_end|>\n", "<|im_start|>assistant\n<|voice|>"});
        std::vector<tarn_token> want = a;
        want.insert(want.end(), c.n_frames, -1);
        want.insert(want.end(), b.begin(), b.end());
        EXPECT_EQ(r.p->prompt_tokens, want);
        // The first placeholder's index equals the number of tokens before it. The decode needs
        // this to match a position with its reference frame.
        EXPECT_EQ(r.p->ref_start, (int32_t) a.size());
        EXPECT_EQ(std::count(r.p->prompt_tokens.begin(), r.p->prompt_tokens.end(), -1), (long) c.n_frames);
        EXPECT_EQ(r.p->ref_codes, clip_codes(c.n_frames));
        EXPECT_EQ(r.p->ref_embd, clip_rows(c.n_frames));
    }
}

struct refusal_case {
    const char * name;
    size_t n_rows;   // rows of W floats
    size_t extra;    // floats past the rows
    size_t n_codes;
    std::string message;
};

// A usable clip has at least one whole row of W floats and exactly K codes for each row. Three
// rows need 30 codes, so 0 or 20 are refused; 3 * 16 + 5 = 53 floats are not whole rows even with
// 30 codes; and 10 codes without a row are refused as well.
TEST(Drama3Prompt, ReferenceWithoutMatchingCodesIsRefused) {
    const std::string msg = "mtmd_helper_gen_audio: the speaker encoder gave no codes for the clip\n";
    const std::vector<refusal_case> cases = {
        {"no codes", 3, 0, 0, msg},
        {"a frame short", 3, 0, 20, msg},
        {"rows not whole", 3, 5, 30, msg},
        {"no rows", 0, 0, 10, msg},
    };
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(c.name);
        run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
        r.fake.speaker_rows = clip_rows(c.n_rows);
        r.fake.speaker_rows.resize(r.fake.speaker_rows.size() + c.extra, 0.5f);
        r.fake.ref_codes = clip_codes(c.n_codes / K);
        // The division above drops a partial frame, and this resize brings the total to exactly
        // n_codes, padding with 1 where needed. The counts in the table are whole frames, so
        // nothing is padded at present.
        r.fake.ref_codes.resize(c.n_codes, 1);
        bitmap_ptr spk = voice_sample();
        mtmd_log_lines log;
        EXPECT_EQ(r.start("hi", 11, spk.get(), "x"), 1);
        EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
    }
}

// A missing encoder is not an error: the request goes on as if no speaker was given. The rows and
// codes are set on purpose, so a pipeline that asked for them anyway would leave placeholders in
// the prompt or a recorded transcript.
TEST(Drama3Prompt, SpeakerWithoutEncoderIsIgnoredWithAWarning) {
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
    r.fake.audio_encoder = false;
    r.fake.speaker_rows = clip_rows(2);
    r.fake.ref_codes = clip_codes(2);
    bitmap_ptr spk = voice_sample();
    mtmd_log_lines log;
    ASSERT_EQ(r.start("hi", 11, spk.get(), "x"), 0);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: mmproj has no speaker encoder (re-convert it for voice cloning), the "
                        "speaker file is ignored\n",
                        NABLA_LOG_LEVEL_WARN));
    EXPECT_TRUE(r.fake.speaker_texts.empty());
    EXPECT_EQ(std::count(r.p->prompt_tokens.begin(), r.p->prompt_tokens.end(), -1), 0);
}

// ---- vocabulary and position limits ----

TEST(Drama3Prompt, TooFewSemanticTokensAreRefused) {
    const drama3_backbone short_bb(100);
    {
        run<> drama(MTMD_GEN_AUDIO_FAMILY_DRAMA3, 256, short_bb);
        mtmd_log_lines log;
        EXPECT_EQ(drama.start("hi"), 1);
        EXPECT_TRUE(log.has(MSG_SEM, NABLA_LOG_LEVEL_ERROR));
    }
    run<fish_s2_gen_audio_pipeline> fish(MTMD_GEN_AUDIO_FAMILY_FISH_S2, 256, short_bb);
    mtmd_log_lines log;
    EXPECT_EQ(fish.start("hi"), 1);
    EXPECT_TRUE(log.has(MSG_SEM, NABLA_LOG_LEVEL_ERROR));
}

// Each limit is tested at the largest prompt accepted and at one token more. The same run is
// prepared several times, so this also relies on prepare replacing the earlier prompt instead of
// adding to it.
TEST(Drama3Prompt, Drama3TakesAtMost4096Positions) {
    {
        run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3, 4200);
        // The context must hold more than 4097 positions. Otherwise the refusal of a 4097-token
        // prompt could come from the context size and would prove nothing about the family's own
        // limit.
        ASSERT_GT(tarn_n_ctx_seq(r.ctx.get()), 4097u);
        ASSERT_EQ(r.start("a"), 0);
        // The token count of everything except the spoken letter. Adding 4096 - fixed letters then
        // gives a prompt of exactly 4096 tokens, whatever the template around the text costs.
        const size_t fixed = r.p->prompt_tokens.size() - 1;   // one letter, one token
        ASSERT_EQ(r.start(std::string(4096 - fixed, 'a')), 0);
        EXPECT_EQ(r.p->prompt_tokens.size(), 4096u);
        mtmd_log_lines log;
        EXPECT_EQ(r.start(std::string(4097 - fixed, 'a')), 1);
        EXPECT_TRUE(log.has(MSG_FIT, NABLA_LOG_LEVEL_ERROR));
    }
    // fish_s2 is bounded by the context only
    run<fish_s2_gen_audio_pipeline> f(MTMD_GEN_AUDIO_FAMILY_FISH_S2, 4200);
    ASSERT_EQ(f.start("a"), 0);
    const size_t fixed = f.p->prompt_tokens.size() - 1;
    // The real size is read back instead of assuming the 4200 asked for. The longest prompt
    // accepted is n_ctx - 1 tokens, which leaves one position free; a prompt that fills the
    // context is refused.
    const size_t n_ctx = tarn_n_ctx_seq(f.ctx.get());
    ASSERT_EQ(f.start(std::string(n_ctx - 1 - fixed, 'a')), 0);
    EXPECT_EQ(f.p->prompt_tokens.size(), n_ctx - 1);
    mtmd_log_lines log;
    EXPECT_EQ(f.start(std::string(n_ctx - fixed, 'a')), 1);
    EXPECT_TRUE(log.has(MSG_FIT, NABLA_LOG_LEVEL_ERROR));
}

// ---- prompt decode and tower priming ----

// The last hidden state and logits after decoding entries at positions 0, 1, ... by hand: a
// token, or (token -1) the next row of rows with `components` position components all equal
// to its position.
struct decoded {
    // Both vectors stay empty if the decode fails or gives no output, so callers assert the size
    // of hidden before they index into it.
    std::vector<float> hidden;
    std::vector<float> logits;
};
// Gives the reference state that the pipeline's split decode is compared with, by sending all
// entries in one batch. Positions start at 0, so the context's memory must be empty: callers pass
// a new context or clear it first. The rows must hold W floats for each -1 among the entries.
decoded decode_by_hand(tarn_context * ctx, const std::vector<tarn_token> & entries, const std::vector<float> & rows,
                       int32_t components) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    size_t row = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const tarn_pos p = (tarn_pos) i;
        int32_t idx = -1;
        if (entries[i] >= 0) {
            idx = tarn_batch_ext_add_token(b.get(), 0, entries[i]);
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        } else {
            // The row counter advances on placeholders alone, apart from the position, so the
            // first -1 takes row 0 wherever it stands in the prompt.
            const tarn_batch_ext_embd e = {rows.data() + row++ * W, 1, (uint64_t) W};
            idx = tarn_batch_ext_add_embd(b.get(), 0, e);
            // Four values are stored in either mode. With one component the other three are 0,
            // which is what lets the multi-section test show that equal components give a
            // different state.
            const std::array<tarn_pos, 4> pos = {p, components == 4 ? p : 0, components == 4 ? p : 0,
                                                 components == 4 ? p : 0};
            tarn_batch_ext_set_pos_multi(b.get(), idx, pos.data());
        }
        // Output is asked for on the last entry alone, and the reads at index -1 below depend on
        // that.
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == entries.size());
    }
    decoded d;
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return d;
    }
    const float * h = tarn_get_embeddings_ith(ctx, -1);
    const float * l = tarn_get_logits_ith(ctx, -1);
    if (h != nullptr && l != nullptr) {
        // The values are copied out because the pointers belong to the context, and callers decode
        // again on the same context while still holding an earlier result.
        d.hidden.assign(h, h + W);
        d.logits.assign(l, l + tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(ctx))));
    }
    return d;
}

// The prompt is replaced after prepare by a known layout of 10 + 5 + 8 = 23 entries, while the
// reference rows and codes that prepare stored stay in use. Three things are then checked: the
// cuts between runs, what the tower was given at each position, and the states against a decode by
// hand.
TEST(Drama3Decode, RunsNeverMixKindsAndPrimeTheTowerOncePerPosition) {
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
    r.fake.speaker_rows = clip_rows(5);
    r.fake.ref_codes = clip_codes(5);
    bitmap_ptr spk = voice_sample();
    ASSERT_EQ(r.start("hi", 11, spk.get(), "x"), 0);
    // 10 tokens, the 5 reference rows, 8 tokens
    std::vector<tarn_token> prompt;
    for (int32_t i = 0; i < 10; i++) {
        prompt.push_back(drama3_letter_id((char) ('a' + i)));
    }
    prompt.insert(prompt.end(), 5, -1);
    for (int32_t i = 0; i < 8; i++) {
        prompt.push_back(drama3_letter_id((char) ('k' + i)));
    }
    r.p->prompt_tokens = prompt;
    r.p->ref_start = 10;
    // The batch of 512 could hold the whole prompt, so the cuts come from the change of kind: 10
    // tokens leave 13, the 5 rows leave 8, and the last 8 tokens leave 0.
    ASSERT_EQ(r.decode_all(512), (std::vector<int32_t>{13, 8, 0}));
    EXPECT_EQ(r.p->n_past, 23);

    // one tower pass per prompt position but the last, with the reference codes around the clip
    const std::vector<fake_gen_audio::call> tower = r.calls(MTMD_GEN_AUDIO_MODE_CODES);
    // The last prompt position gets no tower pass here. Its hidden state is kept, and the first
    // frame step uses it.
    ASSERT_EQ(tower.size(), prompt.size() - 1);
    const std::vector<int32_t> ref = clip_codes(5);
    const auto frame = [&](int32_t f) { return std::vector<int32_t>(ref.begin() + f * K, ref.begin() + (f + 1) * K); };
    // The expected codes are those of the position's own frame followed by those of the next
    // frame, and code0 is the next frame's first code. Position 12 is clip frame 2, so it gets
    // frames 2 and 3 with code0 = 30 * 31 + 5 = 935. Plain text positions get no codes and a code0
    // of -1.
    for (int32_t q = 0; q + 1 < (int32_t) prompt.size(); q++) {
        SCOPED_TRACE("position " + std::to_string(q));
        std::vector<int32_t> known;
        int32_t code0 = -1;
        // The last token before the clip has no frame of its own, so K values of -1 fill that
        // place and frame 0 follows as the known next frame. Without the filler, frame 0 would be
        // read as this position's own codes.
        if (q == 9) {
            known.assign(K, -1);
            const std::vector<int32_t> next = frame(0);
            known.insert(known.end(), next.begin(), next.end());
            code0 = next[0];
        } else if (q >= 10 && q <= 13) {
            known = frame(q - 10);
            const std::vector<int32_t> next = frame(q - 9);
            known.insert(known.end(), next.begin(), next.end());
            code0 = next[0];
        } else if (q == 14) {
            known = frame(4);
        }
        EXPECT_EQ(tower[(size_t) q].code0, code0);
        EXPECT_EQ(tower[(size_t) q].codes, known);
    }

    // the hidden states the tower saw and the logits kept are those of the decoded prompt
    arch_context_ptr ref_ctx = plain_backbone().context(256);
    // One position from each run: 3 in the leading tokens, 12 in the clip and 21 in the closing
    // tokens. Each is checked by decoding the prompt up to and including it from empty memory, so
    // that its state is the last one.
    for (size_t q : {(size_t) 3, (size_t) 12, (size_t) 21}) {
        const std::vector<tarn_token> head(prompt.begin(), prompt.begin() + (std::ptrdiff_t) q + 1);
        tarn_memory_clear(tarn_get_memory(ref_ctx.get()), true);
        const decoded d = decode_by_hand(ref_ctx.get(), head, clip_rows(5), 1);
        ASSERT_EQ(d.hidden.size(), W);
        for (size_t i = 0; i < W; i++) {
            EXPECT_NEAR(tower[q].hidden_values[i], d.hidden[i], 1e-4f) << q << " " << i;
        }
    }
    tarn_memory_clear(tarn_get_memory(ref_ctx.get()), true);
    const decoded all = decode_by_hand(ref_ctx.get(), prompt, clip_rows(5), 1);
    // The kept logits are the end token followed by the semantic tokens, not the whole vocabulary.
    // The loop below compares every 97th code, which is enough to catch a shifted or misordered
    // copy.
    ASSERT_EQ(r.p->sem_logits.size(), (size_t) DRAMA3_N_SEM_LOGITS);
    EXPECT_NEAR(r.p->sem_logits[0], all.logits[IM_END], 1e-4f);
    for (int32_t i = 0; i < DRAMA3_N_SEMANTIC; i += 97) {
        EXPECT_NEAR(r.p->sem_logits[(size_t) i + 1], all.logits[(size_t) (SEM0 + i)], 1e-4f);
    }
    for (size_t i = 0; i < W; i++) {
        EXPECT_NEAR(r.p->hidden[i], all.hidden[i], 1e-4f);
    }
}

// The prompt is all tokens and the batch allows 512, so the cuts can come from nothing but the
// limit of 64. The number of tower passes stays at one per position but the last, however the runs
// are cut.
TEST(Drama3Decode, LongTokenRunsAreCutAt64) {
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
    ASSERT_EQ(r.start(std::string(100, 'a')), 0);
    const int32_t n = (int32_t) r.p->prompt_tokens.size();
    const std::vector<int32_t> left = r.decode_all(512);
    std::vector<int32_t> want;
    // Lists what is left after each run. For a prompt of 150 tokens done would go 64, 128, 150 and
    // give 86, 22, 0. Once done equals n it is set to n + 1, which ends the loop after the 0 has
    // been added.
    for (int32_t done = std::min(n, 64); done <= n; done = done == n ? n + 1 : std::min(n, done + 64)) {
        want.push_back(n - done);
    }
    EXPECT_EQ(left, want);
    EXPECT_EQ(r.calls(MTMD_GEN_AUDIO_MODE_CODES).size(), (size_t) n - 1);
}

// ---- the frame step, the cap and rendering ----

TEST(Drama3Step, A4000PositionPromptGivesAtMost97Frames) {
    // The tower has 4096 positions. The prompt uses 3999 of them, one for each position but the
    // last, and each frame uses one more, so 4096 - 3999 = 97 frames fit. The context of 4200 is
    // large enough not to be the limit.
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3, 4200);
    ASSERT_EQ(r.start("a"), 0);
    const size_t fixed = r.p->prompt_tokens.size() - 1;
    ASSERT_EQ(r.start(std::string(4000 - fixed, 'a')), 0);
    ASSERT_EQ(r.p->prompt_tokens.size(), 4000u);
    // The script never gives the end token and stays inside the semantic range, so the stop has to
    // come from the cap. The 200 steps allowed below leave room for a cap that comes too late to
    // show.
    r.p->next = [](int32_t k) { return SEM0 + 1 + k % 4000; };
    ASSERT_EQ(r.decode_all(512).back(), 0);
    EXPECT_EQ(r.steps(200), 97);
    EXPECT_EQ(r.p->codes.size(), (size_t) 97 * K);
    // every row of the tower is taken: 3999 prompt positions and 97 frames
    EXPECT_EQ(r.calls(MTMD_GEN_AUDIO_MODE_CODES).size(), 4096u);
}

TEST(Drama3Step, FramesCarryTheirCodesAndEndAtTheEndToken) {
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
    ASSERT_EQ(r.start("hi"), 0);
    r.p->next = [](int32_t k) { return k == 3 ? IM_END : SEM0 + 100 + k; };
    ASSERT_EQ(r.decode_all().back(), 0);
    // Priming calls come first in the record, so frame k is found at primed + k.
    const size_t primed = r.calls(MTMD_GEN_AUDIO_MODE_CODES).size();
    EXPECT_EQ(r.steps(10), 3);
    const std::vector<fake_gen_audio::call> tower = r.calls(MTMD_GEN_AUDIO_MODE_CODES);
    ASSERT_EQ(tower.size(), primed + 3);
    std::vector<int32_t> want_codes;
    for (int32_t k = 0; k < 3; k++) {
        const fake_gen_audio::call & c = tower[primed + (size_t) k];
        EXPECT_EQ(c.code0, 100 + k);
        // the previous frame's codes go in as context, none for the first frame
        EXPECT_EQ(c.codes, k == 0 ? std::vector<int32_t>() : tower_codes(100 + k - 1));
        const std::vector<int32_t> f = tower_codes(100 + k);
        want_codes.insert(want_codes.end(), f.begin(), f.end());
    }
    EXPECT_EQ(r.p->codes, want_codes);
    // The history holds token ids, not codes, and the end token is not added to it.
    EXPECT_EQ(r.p->recent_semantic, (std::vector<tarn_token>{SEM0 + 100, SEM0 + 101, SEM0 + 102}));
}

// With 17 frames, renders fall after frames 7 and 14, and finish renders the 3 left over. The
// output is fetched after each step, including those that rendered nothing, to show that audio is
// handed out once and that waiting frames are held back.
TEST(Drama3Step, StreamingRendersAllPendingFramesOnceSevenWait) {
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
    ASSERT_EQ(r.start("hi", 11, nullptr, nullptr, true, 1), 0);
    r.p->next = [](int32_t k) { return k == 17 ? IM_END : SEM0 + 1 + k; };
    ASSERT_EQ(r.decode_all().back(), 0);
    std::vector<size_t> rendered_after;   // codes rendered so far, after each step
    std::vector<size_t> handed;           // bytes handed out after each step
    bool header = false;
    for (int32_t s = 0; s < 30; s++) {
        const float * next = nullptr;
        bool end = false;
        ASSERT_EQ(r.p->step(-1, nullptr, &next, &end), 0);
        if (end) {
            break;
        }
        size_t codes = 0;
        for (const auto & c : r.calls(MTMD_GEN_AUDIO_MODE_WAV)) {
            codes += c.codes.size();
        }
        rendered_after.push_back(codes);
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n_bytes = 0;
        size_t n_samples = 0;
        ASSERT_EQ(r.p->get_output(&rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(rate, 44100);
        // The 44 header bytes come with the first hand-out even though it holds no samples, and
        // not again after that. The samples are 16-bit, hence 2 bytes each.
        const size_t head = header ? 0 : 44;
        header = true;
        EXPECT_EQ(n_bytes, head + 2 * n_samples);
        handed.push_back(n_samples);
    }
    ASSERT_EQ(rendered_after.size(), 17u);
    for (size_t s = 0; s < rendered_after.size(); s++) {
        const size_t frames = s + 1;
        // The integer division rounds down to whole groups of seven: after 10 frames 7 are
        // rendered, which is 70 codes. The hand-out is 70 samples on a step that completes a group
        // and 0 on the others.
        EXPECT_EQ(rendered_after[s], frames / 7 * 7 * K) << s;
        EXPECT_EQ(handed[s], frames % 7 == 0 ? (size_t) 7 * K : 0) << s;
    }
    ASSERT_EQ(r.p->finish(), 0);
    const std::vector<fake_gen_audio::call> wav = r.calls(MTMD_GEN_AUDIO_MODE_WAV);
    ASSERT_EQ(wav.size(), 3u);
    EXPECT_EQ(wav[2].codes.size(), (size_t) 3 * K);
    std::vector<int32_t> all;
    for (const auto & c : wav) {
        all.insert(all.end(), c.codes.begin(), c.codes.end());
    }
    // The three renders joined together must equal the full list of codes, so no frame is lost,
    // repeated or out of order at a group boundary.
    EXPECT_EQ(all, r.p->codes);
}

// Frames left pending while streaming was off all go out with the render the next streamed frame
// starts, not only seven of them.
TEST(Drama3Step, AStreamedRenderTakesEveryPendingFrame) {
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
    ASSERT_EQ(r.start("hi", 11, nullptr, nullptr, true, 0), 0);
    r.p->next = [](int32_t k) { return SEM0 + 1 + k; };
    ASSERT_EQ(r.decode_all().back(), 0);
    // The flag is switched directly on the prepared pipeline, which lets nine frames pile up, more
    // than the seven that would start a render.
    r.p->stream = false;
    EXPECT_EQ(r.steps(9), 9);
    EXPECT_TRUE(r.calls(MTMD_GEN_AUDIO_MODE_WAV).empty());
    r.p->stream = true;
    EXPECT_EQ(r.steps(1), 1);
    const std::vector<fake_gen_audio::call> wav = r.calls(MTMD_GEN_AUDIO_MODE_WAV);
    ASSERT_EQ(wav.size(), 1u);
    EXPECT_EQ(wav[0].codes, r.p->codes);
    EXPECT_EQ(wav[0].codes.size(), (size_t) 10 * K);
}

// Without streaming nothing is rendered until the output is fetched. The 70 frames then go to the
// codec in parts of at most 64, so 64 and 6. The 700 samples take 44 + 1400 = 1444 bytes as WAV
// and 2800 as raw 4-byte samples.
TEST(Drama3Step, WholeOutputRendersOnceAndHandsOutTheSameAudioAgain) {
    for (int32_t wav : {0, 1}) {
        SCOPED_TRACE(wav);
        run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
        ASSERT_EQ(r.start("hi", 11, nullptr, nullptr, false, wav), 0);
        r.p->next = [](int32_t k) { return k == 70 ? IM_END : SEM0 + 1 + k; };
        ASSERT_EQ(r.decode_all().back(), 0);
        EXPECT_EQ(r.steps(100), 70);
        EXPECT_TRUE(r.calls(MTMD_GEN_AUDIO_MODE_WAV).empty());
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n_bytes = 0;
        size_t n_samples = 0;
        ASSERT_EQ(r.p->get_output(&rate, &data, &n_bytes, &n_samples), 0);
        const std::vector<fake_gen_audio::call> first = r.calls(MTMD_GEN_AUDIO_MODE_WAV);
        ASSERT_EQ(first.size(), 2u);   // 64 frames, then 6
        EXPECT_EQ(first[0].codes.size(), (size_t) 64 * K);
        EXPECT_EQ(first[1].codes.size(), (size_t) 6 * K);
        EXPECT_EQ(n_samples, (size_t) 70 * K);
        // The bytes are copied before the second fetch, which may hand out the same buffer again.
        // Comparing through the old pointer could then compare the data with itself.
        const std::string once((const char *) data, n_bytes);
        ASSERT_EQ(r.p->get_output(&rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(r.calls(MTMD_GEN_AUDIO_MODE_WAV).size(), 2u);
        EXPECT_EQ(std::string((const char *) data, n_bytes), once);
        EXPECT_EQ(n_bytes, wav ? 44 + 2 * n_samples : 4 * n_samples);
    }
}

// No request was prepared here at all. The step must fail with 1 and leave both outputs as the
// caller set them.
TEST(Drama3Step, StepWithoutADecodedPromptFails) {
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
    const float * next = nullptr;
    bool end = false;
    mtmd_log_lines log;
    EXPECT_EQ(r.p->step(-1, nullptr, &next, &end), 1);
    EXPECT_EQ(next, nullptr);
    EXPECT_FALSE(end);
}

TEST(Drama3Step, AFailingGenerationCallFailsItsStage) {
    // the generation process fails from a given stage on: each stage reports it and returns its
    // failure instead of going on with missing codes or audio
    enum stage {
        prompt,
        frame,
        render
    };
    const struct {
        const char * what;
        stage fails_at;
        const char * message;
    } rows[] = {
        {"the tower while the prompt primes it", prompt, "mtmd_helper_gen_audio: codebook tower failed\n"},
        {"the tower of a frame", frame, "mtmd_helper_gen_audio: codebook tower failed\n"},
        {"the codec decoder of the final render", render, "mtmd_helper_gen_audio: codec decode failed\n"},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.what);
        run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
        ASSERT_EQ(r.start("hi"), 0);
        r.p->next = [](int32_t k) { return k == 3 ? IM_END : SEM0 + 100 + k; };
        mtmd_log_lines log;
        // The failure is switched on just before the stage under test, so the stages before it
        // succeed and the message can be tied to the right one.
        r.fake.process_rc = row.fails_at == prompt ? 1 : 0;
        const std::vector<int32_t> left = r.decode_all();
        if (row.fails_at == prompt) {
            EXPECT_EQ(left.back(), -1);
            EXPECT_TRUE(log.has(row.message, NABLA_LOG_LEVEL_ERROR));
            continue;
        }
        ASSERT_EQ(left.back(), 0);
        r.fake.process_rc = row.fails_at == frame ? 1 : 0;
        const int32_t frames = r.steps(10);
        if (row.fails_at == frame) {
            EXPECT_EQ(frames, -1);
            EXPECT_TRUE(log.has(row.message, NABLA_LOG_LEVEL_ERROR));
            // A frame whose tower call failed must leave nothing behind, or a later render would
            // take incomplete codes.
            EXPECT_TRUE(r.p->codes.empty());
            continue;
        }
        ASSERT_EQ(frames, 3);
        r.fake.process_rc = 1;
        // The request is not streamed, so the three frames are still waiting and finish is the
        // first to call the codec.
        EXPECT_EQ(r.p->finish(), 1);
        EXPECT_TRUE(log.has(row.message, NABLA_LOG_LEVEL_ERROR));
    }
}

// ---- semantic samplers ----

// The 53-bit uniform of two 32-bit outputs, the second giving the high bits.
double u53(std::mt19937 & g) {
    // Two statements fix the order of the draws, which one expression would not. The high output
    // supplies 32 bits shifted up by 21 and the low one its top 21 bits, 53 in all. Dividing by
    // 2^53 gives a value from 0 up to but not including 1.
    const uint64_t a = g();
    const uint64_t b = g();
    return (double) ((b << 21) | (a >> 11)) / 9007199254740992.0;
}

// Draws an index in proportion to the weights, which need not sum to 1. With weights 3 and 1 and a
// uniform of 0.8, u starts at 3.2, drops to 0.2 and then to -0.8, so index 1 is picked. Each call
// takes exactly two generator outputs, which the tests' generator comparisons rely on. The list
// must not be empty.
size_t pick(const std::vector<double> & w, std::mt19937 & g) {
    double mass = 0.0;
    for (double x : w) {
        mass += x;
    }
    double u = u53(g) * mass;
    for (size_t j = 0; j < w.size(); j++) {
        u -= w[j];
        if (u <= 0.0) {
            return j;
        }
    }
    // Reached when rounding in the subtractions leaves u slightly above 0 after the last weight.
    return w.size() - 1;
}

// Plain model of the drama3 draw: sorted candidates, weights over all, top-k, the nucleus whose
// crossing candidate stays.
int32_t drama3_reference(const std::vector<float> & l, float t, int32_t top_k, float top_p, std::mt19937 & g) {
    std::vector<int32_t> order(l.size());
    for (size_t i = 0; i < l.size(); i++) {
        order[i] = (int32_t) i;
    }
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return l[(size_t) a] / t > l[(size_t) b] / t; });
    // Subtracting the largest value makes the top weight 1 and the others at most 1, so the
    // exponentials can't overflow. The ratios between weights stay the same.
    const double v0 = (double) (l[(size_t) order[0]] / t);
    // The total covers all candidates, not just the top-k, so top_p is a share of the full
    // distribution.
    double s = 0.0;
    for (int32_t i : order) {
        s += std::exp((double) (l[(size_t) i] / t) - v0);
    }
    const size_t m = top_k > 0 && (size_t) top_k < l.size() ? (size_t) top_k : l.size();
    std::vector<double> w;
    double cum = 0.0;
    // The sum is tested before a candidate is added, so the one that crosses the limit is kept.
    // With weights 1, 0.5 and 0.5 and top_p = 0.7 the limit is 1.4: the sum reaches 1, then 1.5,
    // and two candidates stay. The first is kept for any positive top_p, so the draw has something
    // to pick from.
    for (size_t j = 0; j < m && !(cum > (double) top_p * s); j++) {
        w.push_back(std::exp((double) (l[(size_t) order[j]] / t) - v0));
        cum += w.back();
    }
    return order[pick(w, g)];
}

tarn_token drama3_semantic_reference(const std::vector<float> & sem, const std::vector<tarn_token> & recent,
                                     std::mt19937 & g) {
    // Leaving out the first entry lines index k up with SEM0 + k. Slot 0, which would be semantic
    // 0, is then overwritten with the end token's logit. That is why semantic 0 can't be drawn and
    // why index 0 maps to IM_END.
    std::vector<float> cand(sem.begin() + 1, sem.end());
    cand[0] = sem[0];
    const auto tok = [](int32_t k) { return k == 0 ? IM_END : SEM0 + k; };
    const tarn_token first = tok(drama3_reference(cand, 1.0f, 0, 0.9f, g));
    if (std::find(recent.begin(), recent.end(), first) == recent.end()) {
        return first;
    }
    // The second draw takes new values from the same generator and does not exclude the repeated
    // token, so the repeat can come out again. It uses a top-k of 30 and a wider nucleus.
    return tok(drama3_reference(cand, 1.0f, 30, 0.95f, g));
}

// Plain model of the fish_s2 draw at a given temperature and top-p.
tarn_token fish_s2_reference(const std::vector<float> & sem, const std::vector<tarn_token> & recent, double t,
                             double top_p, std::mt19937 & g) {
    // Unlike the drama3 model, semantic 0 stays a candidate next to the end token, so there are
    // DRAMA3_N_SEM_LOGITS entries.
    std::vector<std::pair<double, tarn_token>> c;
    for (int32_t i = 0; i < DRAMA3_N_SEM_LOGITS; i++) {
        const tarn_token id = i == 0 ? IM_END : SEM0 + i - 1;
        float v = sem[(size_t) i];
        if (std::find(recent.begin(), recent.end(), id) != recent.end()) {
            // Both branches lower the logit: 2.2 becomes 2.0 and -1.0 becomes -1.1. Dividing a
            // negative value would raise it instead. The penalty is applied once however often the
            // token occurs in the history, and before sorting, so it can push a token out of the
            // top 30.
            v = v < 0.0f ? v * 1.1f : v / 1.1f;
        }
        c.push_back({(double) v, id});
    }
    std::sort(c.begin(), c.end(), [](const auto & a, const auto & b) { return a.first > b.first; });
    c.resize(30);
    // The nucleus is measured within the 30 kept candidates and without the temperature, which
    // enters just in the final weights. Applying it earlier would change how many candidates
    // remain.
    double s = 0.0;
    for (const auto & e : c) {
        s += std::exp(e.first - c[0].first);
    }
    size_t kept = 30;
    double run_sum = 0.0;
    for (size_t k = 0; k < 30; k++) {
        run_sum += std::exp(c[k].first - c[0].first);
        // Here the candidate that crosses the limit is dropped, the opposite of drama3. Weights 1,
        // 0.5 and 0.5 with top_p = 0.7 cross at k = 1 and leave one candidate. The test on k keeps
        // the top one even if it crosses alone.
        if (k >= 1 && run_sum > top_p * s) {
            kept = k;
            break;
        }
    }
    std::vector<double> w;
    for (size_t j = 0; j < kept; j++) {
        w.push_back(std::exp((c[j].first - c[0].first) / t));
    }
    return c[pick(w, g)].second;
}

// A larger sd spreads the logits and concentrates the probability on few tokens, while a smaller
// one leaves many in play.
std::vector<float> random_logits(std::mt19937 & g, float sd) {
    std::normal_distribution<float> n(0.0f, sd);
    std::vector<float> l(DRAMA3_N_SEM_LOGITS);
    for (float & x : l) {
        x = n(g);
    }
    return l;
}

TEST(Drama3Sampling, Drama3DrawsAgainOnARecentRepeat) {
    run<> r(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
    ASSERT_EQ(r.start("hi"), 0);
    std::mt19937 inputs(3);
    int32_t redraws = 0;
    for (int32_t trial = 0; trial < 120; trial++) {
        const std::vector<float> sem = random_logits(inputs, trial % 2 == 0 ? 2.0f : 6.0f);
        // half the trials remember the token the first draw will give
        std::mt19937 probe = r.p->rng;
        std::vector<float> cand(sem.begin() + 1, sem.end());
        cand[0] = sem[0];
        const int32_t k = drama3_reference(cand, 1.0f, 0, 0.9f, probe);
        const tarn_token first = k == 0 ? IM_END : SEM0 + k;
        std::vector<tarn_token> recent = {SEM0 + 7, SEM0 + 4000};
        // Trials whose number is not a multiple of 3 get the predicted token in their history, 80
        // of the 120, and so force the second draw. The others mostly test the path with a single
        // draw.
        if (trial % 3 != 0) {
            recent.push_back(first);
            redraws++;
        }
        r.p->recent_semantic = recent;
        std::mt19937 ref = r.p->rng;
        const tarn_token want = drama3_semantic_reference(sem, recent, ref);
        EXPECT_EQ(r.p->sample_semantic(sem), want) << trial;
        // Equal generator states show that the pipeline took the same number of draws as the
        // model, which equal tokens alone would not. An extra draw would change each later frame.
        EXPECT_EQ(r.p->rng, ref) << "the draws taken, trial " << trial;
    }
    EXPECT_GT(redraws, 60);
}

TEST(Drama3Sampling, Drama3NeverSamplesSemanticZeroFishS2Can) {
    std::vector<float> sem(DRAMA3_N_SEM_LOGITS, -5.0f);
    // Semantic 0 has by far the largest logit. Drama3 must still avoid it, while for fish_s2 its
    // weight alone passes the nucleus limit, so it is the single candidate left and each of the 50
    // draws must give it.
    sem[1] = 40.0f;   // "<|semantic:0|>"
    sem[3] = 1.0f;
    {
        run<> d(MTMD_GEN_AUDIO_FAMILY_DRAMA3);
        ASSERT_EQ(d.start("hi"), 0);
        for (int32_t i = 0; i < 50; i++) {
            EXPECT_NE(d.p->sample_semantic(sem), SEM0);
        }
    }
    run<fish_s2_gen_audio_pipeline> f(MTMD_GEN_AUDIO_FAMILY_FISH_S2);
    ASSERT_EQ(f.start("hi"), 0);
    for (int32_t i = 0; i < 50; i++) {
        EXPECT_EQ(f.p->sample_semantic(sem), SEM0);
    }
}

struct recent_case {
    const char * name;
    std::vector<tarn_token> recent;
    bool repeat_in_last4;
};

// The wider setting, temperature 1.0 and top-p 0.9 instead of 0.8 and 0.8, applies when two of the
// last four tokens are equal. A history of fewer than four does not count even with a repeat in
// it, an older repeat is ignored, and the end token counts like the others.
TEST(Drama3Sampling, FishS2WidensWhenTheLastFourHoldARepeat) {
    const tarn_token a = SEM0 + 11;
    const tarn_token b = SEM0 + 12;
    const tarn_token c = SEM0 + 13;
    const tarn_token d = SEM0 + 14;
    const std::vector<recent_case> cases = {
        {"empty", {}, false},
        {"a repeat among three", {a, b, a}, false},
        {"a repeat among the last four", {a, b, c, a}, true},
        {"the end token twice", {IM_END, b, IM_END, d}, true},
        {"a repeat before the last four", {a, b, a, b, c, d, SEM0 + 15, SEM0 + 16}, false},
        {"the last two equal", {a, b, c, d, d}, true},
    };
    run<fish_s2_gen_audio_pipeline> r(MTMD_GEN_AUDIO_FAMILY_FISH_S2);
    ASSERT_EQ(r.start("hi"), 0);
    std::mt19937 inputs(5);
    for (const recent_case & rc : cases) {
        SCOPED_TRACE(rc.name);
        int32_t differs = 0;   // trials where the other setting would draw another token
        for (int32_t trial = 0; trial < 40; trial++) {
            std::vector<float> sem = random_logits(inputs, 1.5f);
            for (tarn_token t : rc.recent) {
                // Maps a token to its place in the logits, the end token to 0 and SEM0 + i to i +
                // 1. A token that occurs twice is raised twice, by 4.0 in all, which offsets the
                // penalty and keeps it likely to be drawn.
                sem[(size_t) (t == IM_END ? 0 : t - SEM0 + 1)] += 2.0f;   // repeats near the top
            }
            r.p->recent_semantic = rc.recent;
            std::mt19937 ref = r.p->rng;
            std::mt19937 other = r.p->rng;
            const double t = rc.repeat_in_last4 ? 1.0 : 0.8;
            const double p = rc.repeat_in_last4 ? 0.9 : 0.8;
            const tarn_token want = fish_s2_reference(sem, rc.recent, t, p, ref);
            // The subtractions swap the settings: 1.8 - t turns 1.0 into 0.8 and back, and 1.7 - p
            // does the same for 0.9 and 0.8. Both models start from the same generator state, so a
            // different token is due to the setting alone.
            differs += fish_s2_reference(sem, rc.recent, 1.8 - t, 1.7 - p, other) != want;
            EXPECT_EQ(r.p->sample_semantic(sem), want) << trial;
            EXPECT_EQ(r.p->rng, ref) << trial;
        }
        // If both settings gave the same token in each trial, the checks above would pass with the
        // wrong setting too.
        EXPECT_GT(differs, 0);
    }
}

TEST(Drama3Sampling, SameSeedGivesTheSameCodes) {
    for (int32_t family : {MTMD_GEN_AUDIO_FAMILY_DRAMA3, MTMD_GEN_AUDIO_FAMILY_FISH_S2}) {
        SCOPED_TRACE(family);
        std::vector<std::vector<int32_t>> got;
        // Seed 7 runs twice and must repeat itself, and seed 8 must differ. Each has a run of its
        // own, so nothing carries over, and no script is set, so the real samplers draw.
        for (uint32_t seed : {7u, 7u, 8u}) {
            std::vector<int32_t> codes;
            if (family == MTMD_GEN_AUDIO_FAMILY_DRAMA3) {
                run<> r(family);
                EXPECT_EQ(r.start("hello", seed), 0);
                EXPECT_EQ(r.decode_all().back(), 0);
                r.steps(12);
                codes = r.p->codes;
            } else {
                run<fish_s2_gen_audio_pipeline> r(family);
                EXPECT_EQ(r.start("hello", seed), 0);
                EXPECT_EQ(r.decode_all().back(), 0);
                r.steps(12);
                codes = r.p->codes;
            }
            EXPECT_FALSE(codes.empty());
            got.push_back(codes);
        }
        EXPECT_EQ(got[0], got[1]);
        EXPECT_NE(got[0], got[2]);
    }
}

// ---- fish_s2 reference rows ----

TEST(FishS2Decode, ReferenceSegmentsAndRowsWithFourEqualPositionsOnMrope) {
    const speech_backbone mrope(drama3_mrope_backbone_fixture(), "fish-s2-mrope-backbone");
    ASSERT_NE(mrope.get(), nullptr);
    ASSERT_EQ(tarn_model_rope_type(mrope.get()), 8);
    // A transcript with a tag is used as it is, one without gets "<|speaker:0|>" with no space,
    // and an empty one stays empty with no tag added.
    for (const char * said : {"<|speaker:1|>it was", "", "it was"}) {
        SCOPED_TRACE(said);
        run<fish_s2_gen_audio_pipeline> r(MTMD_GEN_AUDIO_FAMILY_FISH_S2, 256, mrope);
        r.fake.speaker_rows = clip_rows(3);
        bitmap_ptr spk = voice_sample();
        ASSERT_EQ(r.start("hi", 11, spk.get(), said), 0);
        EXPECT_EQ(r.fake.set_ref_calls, 0);
        const std::string tr = said[0] == '\0' || std::strncmp(said, "<|speaker:", 10) == 0
                                   ? std::string(said)
                                   : "<|speaker:0|>" + std::string(said);
        // A flat list of the whole prompt for the decode by hand, with -1 for each row. The
        // pipeline keeps its reference part in segments instead, which is why its prompt_tokens
        // hold no placeholder.
        std::vector<tarn_token> entries =
            tokens_of(r.ctx.get(), {"<|im_start|>system\n",
                                    "convert the provided text to speech reference to the following:\n\nText:\n", tr,
                                    "\n\nSpeech:\n"});
        entries.insert(entries.end(), 3, -1);
        const std::vector<tarn_token> tail = tokens_of(r.ctx.get(), {"<|im_end|>\n"});
        entries.insert(entries.end(), tail.begin(), tail.end());
        const std::vector<tarn_token> main = tokens_of(
            r.ctx.get(), {"<|im_start|>user\n", "<|speaker:0|>hi", "<|im_end|>\n", "<|im_start|>assistant\n<|voice|>"});
        entries.insert(entries.end(), main.begin(), main.end());
        EXPECT_EQ(std::count(r.p->prompt_tokens.begin(), r.p->prompt_tokens.end(), -1), 0);

        const std::vector<int32_t> left = r.decode_all(512);
        ASSERT_EQ(left.back(), 0);
        EXPECT_EQ(left.size(), 4u);   // one call per segment
        EXPECT_EQ(r.p->n_past, (int32_t) entries.size());
        EXPECT_TRUE(r.calls(MTMD_GEN_AUDIO_MODE_CODES).empty());   // no priming

        arch_context_ptr ref_ctx = mrope.context(256);
        const decoded four = decode_by_hand(ref_ctx.get(), entries, clip_rows(3), 4);
        // The second decode starts at position 0 again, so the entries of the first must be gone
        // from memory.
        tarn_memory_clear(tarn_get_memory(ref_ctx.get()), true);
        const decoded one = decode_by_hand(ref_ctx.get(), entries, clip_rows(3), 1);
        ASSERT_EQ(four.hidden.size(), W);
        ASSERT_EQ(one.hidden.size(), W);
        double gap = 0.0;
        for (size_t i = 0; i < W; i++) {
            EXPECT_NEAR(r.p->hidden[i], four.hidden[i], 1e-4f) << i;
            gap = std::max(gap, (double) std::fabs(four.hidden[i] - one.hidden[i]));
        }
        EXPECT_GT(gap, 1e-3);   // the single-component positions would be another state
        EXPECT_NEAR(r.p->sem_logits[1], four.logits[SEM0], 1e-4f);
    }
}

// A batch never spans two segments. With a limit of 4 the five rows go as 4 and 1, and the single
// leftover is not filled up with tokens of the next segment.
TEST(FishS2Decode, SmallBatchesWalkTheSegments) {
    run<fish_s2_gen_audio_pipeline> r(MTMD_GEN_AUDIO_FAMILY_FISH_S2);
    r.fake.speaker_rows = clip_rows(5);
    bitmap_ptr spk = voice_sample();
    ASSERT_EQ(r.start("hi", 11, spk.get(), "x"), 0);
    ASSERT_EQ(r.p->segments.size(), 4u);
    uint64_t total = 0;
    std::vector<uint64_t> lens;
    for (const fish_s2_segment & s : r.p->segments) {
        // A segment holds either tokens or rows, and its length counts positions: one per token,
        // or one per W floats.
        lens.push_back(s.embd.empty() ? s.tokens.size() : s.embd.size() / W);
        total += lens.back();
    }
    EXPECT_EQ(lens[1], 5u);
    std::vector<int32_t> want;
    uint64_t done = 0;
    for (uint64_t len : lens) {
        // Replays the expected cuts: each part is 4 or whatever the segment has left, and the
        // value recorded is what remains of all segments, not of the current one.
        for (uint64_t off = 0; off < len; off += std::min<uint64_t>(4, len - off)) {
            done += std::min<uint64_t>(4, len - off);
            want.push_back((int32_t) (total - done));
        }
    }
    EXPECT_EQ(r.decode_all(4), want);
    EXPECT_EQ(r.p->n_past, (int32_t) total);
}

TEST(FishS2Decode, SpeakerRowsOfAnotherWidthAreRefused) {
    run<fish_s2_gen_audio_pipeline> r(MTMD_GEN_AUDIO_FAMILY_FISH_S2);
    // These 19 floats are one row of 16 and 3 more, so they can't be split into rows of the
    // backbone's width. The request is refused in prepare, and the message gives the count.
    r.fake.speaker_rows.assign(W + 3, 0.5f);
    bitmap_ptr spk = voice_sample();
    mtmd_log_lines log;
    EXPECT_EQ(r.start("hi", 11, spk.get(), "x"), 1);
    EXPECT_EQ(log.count_prefix("mtmd_helper_gen_audio: speaker rows of 19 values"), 1u);
}

}   // namespace
