// The speech-generation helper: request validation, banned tokens, and the soprano pipeline driven
// over a tiny backbone with a recording stand-in for the generation process.
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "soprano-fixtures.h"
#include "vocab-builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A pipeline answering the flag slots as the family's table gives them.
struct flag_row {
    // One answer per capability query; an empty initialiser makes all of them false.
    bool cont, loud, speed, cfg, flow;
};

// Validation asks a pipeline about its capabilities, so those answers come from the row, while the
// request methods just report success. No multimodal context is involved, hence the null passed to
// the base.
class flag_pipeline : public mtmd_gen_audio_pipeline {
public:
    flag_pipeline(tarn_context * lctx, const flag_row & f) : mtmd_gen_audio_pipeline(lctx, nullptr), f_(f) {}
    void reset() override {}
    int32_t prepare(const mtmd_helper_gen_audio_params *) override { return 0; }
    int32_t decode_prompt(int32_t) override { return 0; }
    int32_t step(tarn_token, const float *, const float ** next, bool * end) override {
        *next = nullptr;
        *end = true;
        return 0;
    }
    int32_t get_output(int32_t *, const void **, size_t *, size_t *) override { return 0; }
    int32_t finish() override { return 0; }
    bool can_continue() override { return f_.cont; }
    bool supports_loudness() override { return f_.loud; }
    // A false flag hands the question to the base class instead of answering no. That is how
    // zonos3, whose row sets loudness alone, still comes to accept a speed.
    bool supports_speed() override { return f_.speed ? true : mtmd_gen_audio_pipeline::supports_speed(); }
    bool supports_cfg_scale() override { return f_.cfg; }
    bool supports_flow_steps() override { return f_.flow; }

private:
    flag_row f_;
};

// The families' flags by code (index = family code; 0 and 15 have no pipeline). zonos3 supports
// loudness only: its speed comes from the base rule.
const flag_row family_flags[16] = {
    {},                                    // none
    {false, false, false, false, false},   // qwen3tts
    {false, false, false, false, false},   // pockettts
    {false, false, false, false, false},   // soprano
    {true, false, false, false, false},    // lfm3a
    {false, false, false, false, false},   // chatterbox
    {false, false, false, false, false},   // drama3
    {false, true, false, false, false},    // zonos3
    {false, false, false, true, true},     // yue2
    {false, false, false, true, true},     // music3
    {false, false, false, false, false},   // fish_s2
    {false, false, false, false, false},   // moshi
    {false, false, true, false, false},    // kokoro
    {false, false, true, false, false},    // tiny_voca
    {false, false, false, true, true},     // voxcpm2
    {},                                    // unknown
};

// Whole log lines with their newline, because the validation test compares them with the recorded
// lines for equality.
const char * const MSG_NONE = "mtmd_helper_gen_audio: unsupported or missing gen-audio pipeline\n";
const char * const MSG_CONT = "mtmd_helper_gen_audio: the pipeline cannot continue a sequence\n";
const char * const MSG_RANGE = "mtmd_helper_gen_audio: speed must be > 0 and loudness < 0 LUFS (0 = model default)\n";
const char * const MSG_SPEED = "mtmd_helper_gen_audio: the model does not support speed\n";
const char * const MSG_LOUD = "mtmd_helper_gen_audio: the model does not support loudness\n";
const char * const MSG_CFG_RANGE = "mtmd_helper_gen_audio: cfg_scale must be > 0 (0 = model default)\n";
const char * const MSG_CFG = "mtmd_helper_gen_audio: the model does not support cfg_scale\n";
const char * const MSG_FLOW_RANGE = "mtmd_helper_gen_audio: flow_steps must be in [1, 1024] (0 = model default)\n";
const char * const MSG_FLOW = "mtmd_helper_gen_audio: the model does not support flow_steps\n";

// The validation rules written out independently: result and message for one family and request.
std::pair<int32_t, std::string> expected_validation(int code, const mtmd_helper_gen_audio_params & p) {
    // The rules run in a fixed order and the first that fails decides both code and message. Code
    // 1 means that no pipeline can serve the request, code 2 that one of its parameters is out of
    // range or unsupported.
    if (code == 0 || code == 15) {
        return {1, MSG_NONE};
    }
    const flag_row & f = family_flags[code];
    // Comes before the parameter rules. A request with speed 1.1 and n_past 1 gets this message
    // from soprano, while lfm3a, which can continue, goes on to the speed message.
    if (p.n_past > 0 && !f.cont) {
        return {1, MSG_CONT};
    }
    // NaN needs its own test because it compares false with everything. A loudness of 0 passes as
    // the default, but a speed of 0 is refused, since the default speed is 1.
    if (std::isnan(p.speed) || std::isinf(p.speed) || p.speed <= 0 || std::isnan(p.loudness) ||
        std::isinf(p.loudness) || p.loudness > 0) {
        return {2, MSG_RANGE};
    }
    // Speed 1 asks for nothing and passes for all families. Any other speed needs support for
    // speed or for loudness.
    if (p.speed != 1.0f && !(f.speed || f.loud)) {
        return {2, MSG_SPEED};
    }
    if (p.loudness != 0.0f && !f.loud) {
        return {2, MSG_LOUD};
    }
    // The range is tested before support, so a NaN or -0.5 gets the range message even from a
    // family without cfg_scale.
    if (std::isnan(p.cfg_scale) || std::isinf(p.cfg_scale) || p.cfg_scale < 0) {
        return {2, MSG_CFG_RANGE};
    }
    if (p.cfg_scale != 0.0f && !f.cfg) {
        return {2, MSG_CFG};
    }
    // 1025 is out of range for each family that has a pipeline, while 1024 goes on to the support
    // check. 0 means the default and passes both.
    if (p.flow_steps > 1024) {
        return {2, MSG_FLOW_RANGE};
    }
    if (p.flow_steps != 0 && !f.flow) {
        return {2, MSG_FLOW};
    }
    return {0, ""};
}

}   // namespace

// The neutral values matter to validation: speed 1 and zero for loudness, cfg_scale and flow_steps
// are the ones its rules read as not requested, so an untouched request is accepted by every
// family with a pipeline.
TEST(GenAudioHelper, DefaultsOfTheRequest) {
    const mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    EXPECT_FALSE(p.stream);
    EXPECT_EQ(p.seq_id, 0);
    EXPECT_EQ(p.text, nullptr);
    EXPECT_EQ(p.top_k, 50);
    EXPECT_EQ(p.top_p, 1.0f);
    EXPECT_EQ(p.temperature, -1.0f);
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.speed, 1.0f);
    EXPECT_EQ(p.loudness, 0.0f);
    EXPECT_EQ(p.cfg_scale, 0.0f);
    EXPECT_EQ(p.flow_steps, 0u);
    EXPECT_EQ(p.wav, 1);
}

TEST(GenAudioHelper, ValidationTableOverFamilies) {
    soprano_backbone bb;
    auto ctx = bb.context();
    ASSERT_TRUE(ctx);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct req {
        const char * name;
        // A plain function pointer, which a lambda without captures converts to. The NaN is
        // therefore passed as an argument instead of being captured.
        void (*set)(mtmd_helper_gen_audio_params &, float);
    };
    // Twelve requests, run against all 16 family codes. The flow_steps rows sit on either side of
    // the limit, and the last row breaks two rules at once for most families, to test the order.
    const std::vector<req> reqs = {
        {"defaults", [](mtmd_helper_gen_audio_params &, float) {}},
        {"n_past 4", [](mtmd_helper_gen_audio_params & p, float) { p.n_past = 4; }},
        {"speed 1.1", [](mtmd_helper_gen_audio_params & p, float) { p.speed = 1.1f; }},
        {"speed 0", [](mtmd_helper_gen_audio_params & p, float) { p.speed = 0.0f; }},
        {"loudness -14", [](mtmd_helper_gen_audio_params & p, float) { p.loudness = -14.0f; }},
        {"loudness 3", [](mtmd_helper_gen_audio_params & p, float) { p.loudness = 3.0f; }},
        {"cfg NaN", [](mtmd_helper_gen_audio_params & p, float n) { p.cfg_scale = n; }},
        {"cfg 1.0", [](mtmd_helper_gen_audio_params & p, float) { p.cfg_scale = 1.0f; }},
        {"cfg -0.5", [](mtmd_helper_gen_audio_params & p, float) { p.cfg_scale = -0.5f; }},
        {"flow_steps 1024", [](mtmd_helper_gen_audio_params & p, float) { p.flow_steps = 1024; }},
        {"flow_steps 1025", [](mtmd_helper_gen_audio_params & p, float) { p.flow_steps = 1025; }},
        {"speed 1.1 and n_past",
         [](mtmd_helper_gen_audio_params & p, float) {
             p.speed = 1.1f;
             p.n_past = 1;
         }},
    };
    for (int code = 0; code < 16; code++) {
        // Stays null for codes 0 and 15, which is how validation learns that there is no pipeline.
        std::unique_ptr<flag_pipeline> pipe;
        if (code != 0 && code != 15) {
            pipe = std::make_unique<flag_pipeline>(ctx.get(), family_flags[code]);
        }
        for (const req & r : reqs) {
            mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
            r.set(p, nan);
            const auto want = expected_validation(code, p);
            mtmd_log_lines log;
            EXPECT_EQ(mtmd_gen_audio_validate(pipe.get(), &p), want.first) << "family " << code << ", " << r.name;
            // An accepted request logs nothing and a refused one exactly one line, so validation
            // has to stop at the first rule that fails.
            if (want.first == 0) {
                EXPECT_TRUE(log.lines.empty()) << "family " << code << ", " << r.name;
            } else {
                ASSERT_EQ(log.lines.size(), 1u) << "family " << code << ", " << r.name;
                EXPECT_EQ(log.lines[0], want.second) << "family " << code << ", " << r.name;
                EXPECT_EQ(log.levels[0], NABLA_LOG_LEVEL_ERROR);
            }
        }
    }
    // spot checks the table above must agree with
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    // The families and the expectations both read family_flags, so a wrong flag there would go
    // unnoticed in the loop. These two results are written out by hand instead.
    p.speed = 1.1f;
    EXPECT_EQ(expected_validation(7, p).first, 0);   // zonos3 takes speed through loudness
    EXPECT_EQ(expected_validation(3, p).first, 2);
}

// A helper is created even for a family without a pipeline, and each later call then answers with
// its own failure value. Codes 99 and -3 lie outside the family table and must behave like 0 and
// 15.
TEST(GenAudioHelper, HelperWithoutPipelineFailsSoftly) {
    soprano_backbone bb;
    auto ctx = bb.context();
    ASSERT_TRUE(ctx);
    for (int32_t code : {0, 15, 99, -3}) {
        fake_gen_audio fake;
        fake.info.family = code;
        // No multimodal context is passed; the family comes from the fake, which is set up before
        // the helper is made.
        mtmd_helper_gen_audio * h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
        ASSERT_NE(h, nullptr) << code;
        mtmd_log_lines log;
        const mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        EXPECT_EQ(mtmd_helper_gen_audio_start(h, &p), 1);
        EXPECT_TRUE(log.has(MSG_NONE, NABLA_LOG_LEVEL_ERROR));
        // A missing request has a message of its own but the same code as a missing pipeline.
        EXPECT_EQ(mtmd_helper_gen_audio_start(h, nullptr), 1);
        EXPECT_TRUE(log.has("mtmd_helper_gen_audio: no request given\n", NABLA_LOG_LEVEL_ERROR));
        EXPECT_EQ(mtmd_helper_gen_audio_max_frames(h), 0);
        EXPECT_FALSE(mtmd_helper_gen_audio_needs_token(h));
        // The failure value is -1 here because 0 already means that no prompt tokens are left.
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(h, 1), -1);
        const float row[16] = {};
        const float * next = row;
        EXPECT_EQ(mtmd_helper_gen_audio_step(h, 6, row, &next, nullptr), 1);
        EXPECT_EQ(mtmd_helper_gen_audio_finish(h), 1);
        int32_t rate = -1;
        const void * data = nullptr;
        size_t n = 0;
        EXPECT_EQ(mtmd_helper_gen_audio_get_output(h, &rate, &data, &n, nullptr), 1);
        int32_t nb = -1;
        // A null list comes with a count of 0 written over the -1, so a caller looping by the
        // count does nothing.
        EXPECT_EQ(mtmd_helper_gen_audio_get_logit_bias(h, &nb), nullptr);
        EXPECT_EQ(nb, 0);
        mtmd_helper_gen_audio_reset(h);
        mtmd_helper_gen_audio_free(h);
    }
    // These calls accept a null helper. The soprano_run destructor below relies on that when its
    // context could not be created.
    EXPECT_EQ(mtmd_helper_gen_audio_max_frames(nullptr), 0);
    mtmd_helper_gen_audio_reset(nullptr);
    mtmd_helper_gen_audio_free(nullptr);
}

TEST(GenAudioHelper, BannedTokensOnAnLfm3aVocabulary) {
    // a vocabulary with the control texts except "<|mixed_end|>" (only a prefix of it), out of order
    arch_desc d = soprano_backbone_desc();
    const std::vector<std::string> texts = {"<|endoftext|>", "<|im_end|>",      "<|mixed_start|>",
                                            "<|im_start|>",  "<|audio_start|>", "<|mixed_end"};
    std::vector<int32_t> ids;
    for (const std::string & t : texts) {
        // The size before the push is the new token's id, so the six texts get consecutive ids
        // after the backbone's own vocabulary.
        ids.push_back((int32_t) d.vocab.size());
        d.vocab.emplace_back(t, SOPRANO_TOKEN_CONTROL);
    }
    // The declared size has to follow the texts just added.
    d.n_vocab = (uint32_t) d.vocab.size();
    model_dir dir;
    arch_fixture f = make_arch_fixture(d);
    real_kv_cache_class kv;
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "lfm3a-vocab");
    ASSERT_TRUE(model);
    // in the order of the texts: mixed_start, audio_start, im_start, im_end, endoftext
    const std::vector<int32_t> want = {ids[2], ids[4], ids[3], ids[1], ids[0]};

    fake_gen_audio fake;
    fake.info.family = MTMD_GEN_AUDIO_FAMILY_LFM3A;
    // With a null buffer and a capacity of 0 the call just counts, so a caller can size its list
    // first.
    EXPECT_EQ(mtmd_helper_gen_audio_banned_tokens(nullptr, model.get(), nullptr, 0), 5);
    std::vector<tarn_logit_bias> all(5, tarn_logit_bias{-7, 1.0f});
    ASSERT_EQ(mtmd_helper_gen_audio_banned_tokens(nullptr, model.get(), all.data(), 5), 5);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(all[i].token, want[i]) << i;
        // A bias of minus infinity rules a token out whatever its logit is.
        EXPECT_TRUE(std::isinf(all[i].bias) && all[i].bias < 0) << i;
    }
    // Three entries but a stated capacity of 2. The full count of 5 still comes back, which tells
    // the caller that the list was cut short, and the third entry shows whether the limit was
    // kept.
    std::vector<tarn_logit_bias> two(3, tarn_logit_bias{-7, 1.0f});
    EXPECT_EQ(mtmd_helper_gen_audio_banned_tokens(nullptr, model.get(), two.data(), 2), 5);
    EXPECT_EQ(two[0].token, want[0]);
    EXPECT_EQ(two[1].token, want[1]);
    EXPECT_EQ(two[2].token, -7);   // beyond the capacity nothing is written
    // Families without a list report 0 for the same vocabulary, so the result depends on the
    // family and not just on the texts found.
    for (int32_t code : {0, 3, 14}) {
        fake.info.family = code;
        EXPECT_EQ(mtmd_helper_gen_audio_banned_tokens(nullptr, model.get(), all.data(), 5), 0) << code;
    }
}

// The whole text has to match: a token's prefix and a token with a character added both give -1.
// So does an empty text, as long as no token is empty.
TEST(GenAudioHelper, FindTokenTakesTheLowestExactText) {
    soprano_backbone bb;
    const tarn_vocab * v = tarn_model_get_vocab(bb.get());
    EXPECT_EQ(find_token(v, "[TEXT]", 6), SOPRANO_TOK_TEXT);
    EXPECT_EQ(find_token(v, "[STOP]", 6), SOPRANO_TOK_STOP);
    EXPECT_EQ(find_token(v, "[STOP", 5), -1);
    EXPECT_EQ(find_token(v, "[STOP]x", 7), -1);
    EXPECT_EQ(find_token(v, "", 0), -1);

    // texts held twice (the file loader refuses that, a built vocabulary may hold it), and an empty text
    vocab_builder b;
    // Ids follow the order of adding: "x" is 0, "[TEXT]" is 1 and 3, "y" is 2, and the empty text
    // is 4 and 5. The lower one of each pair must be found.
    b.add("x");
    b.add_unmapped("[TEXT]");
    b.add("y");
    b.add_unmapped("[TEXT]");
    b.add_unmapped("");
    b.add_unmapped("");
    const std::unique_ptr<tarn_vocab> twice = b.build();
    EXPECT_EQ(find_token(twice.get(), "[TEXT]", 6), 1);
    EXPECT_EQ(find_token(twice.get(), "", 0), 4);
    EXPECT_EQ(find_token(twice.get(), "z", 1), -1);
}

// ---- soprano ----

namespace {

// One soprano session. The destructor's body frees the helper before the members go, and these are
// destroyed in reverse order, so context, backbone and fake all outlive the helper that uses them.
struct soprano_run {
    fake_gen_audio fake;
    soprano_backbone bb;
    arch_context_ptr ctx;
    mtmd_helper_gen_audio * h = nullptr;

    explicit soprano_run(uint32_t n_ctx = 64, bool without_controls = false) : bb(without_controls) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_SOPRANO, 32000, 1, 0, "", 0};
        ctx = bb.context(n_ctx);
        // If the context fails, h stays null, and the tests stop at their first assertion on it.
        if (ctx) {
            h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
        }
    }
    ~soprano_run() { mtmd_helper_gen_audio_free(h); }

    // The text is passed as pointer and length, often from a temporary string that is gone once
    // the call's statement ends. Whatever the later steps need from it has to be taken during
    // start.
    int32_t start(const std::string & text, bool stream = false, int32_t wav = 1) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text.data();
        p.text_len = text.size();
        p.stream = stream;
        p.wav = wav;
        p.seed = 42;
        return mtmd_helper_gen_audio_start(h, &p);
    }
};

// The backbone's last hidden state after decoding the tokens from position 0, computed alone.
std::vector<float> hidden_after(const soprano_backbone & bb, const std::vector<int32_t> & tokens) {
    // A context of its own keeps the reference free of anything the run under test has decoded.
    auto ctx = bb.context();
    auto rows = decode_rows(ctx.get(), tokens, {}, {tokens.size()}, 16, true);
    return rows.empty() ? std::vector<float>() : rows.back();
}

}   // namespace

// Each call decodes up to n_batch prompt tokens and returns how many remain, so single tokens
// count a prompt of 10 down from 9 to 0. Further calls keep returning 0.
TEST(SopranoPipeline, PromptIsFramedAndDecodedInBatches) {
    soprano_run r;
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(mtmd_helper_gen_audio_max_frames(r.h), 512);
    EXPECT_FALSE(mtmd_helper_gen_audio_needs_token(r.h));
    ASSERT_EQ(r.start("abcdefg"), 0);   // 7 letters: a prompt of 10
    ASSERT_EQ(r.fake.seeds, std::vector<uint32_t>{42});
    for (int32_t left = 9; left >= 0; left--) {
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 1), left);
    }
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 1), 0);   // nothing left
    mtmd_log_lines log;
    // The prompt is already used up here, so the batch size has to be checked before the early
    // return for an empty remainder.
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 0), -1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: n_batch must be in [1, 64], got 0\n", NABLA_LOG_LEVEL_ERROR));
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 65), -1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: n_batch must be in [1, 64], got 65\n", NABLA_LOG_LEVEL_ERROR));

    // the prompt's hidden state is the one of [STOP] [TEXT] a .. g [START] decoded alone
    std::vector<int32_t> prompt = {SOPRANO_TOK_STOP, SOPRANO_TOK_TEXT};
    for (int i = 0; i < 7; i++) {
        // Relies on the letters having consecutive ids starting at SOPRANO_TOK_A.
        prompt.push_back(SOPRANO_TOK_A + i);
    }
    prompt.push_back(SOPRANO_TOK_START);
    const std::vector<float> want = hidden_after(r.bb, prompt);
    ASSERT_EQ(want.size(), 16u);
    // Index -1 is the last output, the state of [START]. The two refused calls before this must
    // not have replaced it.
    const float * got = tarn_get_embeddings_ith(r.ctx.get(), -1);
    ASSERT_NE(got, nullptr);
    for (size_t i = 0; i < 16; i++) {
        // A small tolerance, because decoding token by token and decoding in larger batches may
        // round differently.
        EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
    }
}

// Each refusal comes from start with code 1, told apart by the message. The helper itself is
// created in all these cases, even over a vocabulary without the control tokens.
TEST(SopranoPipeline, RequestsItRefuses) {
    {
        // k letters need k + 3 positions below the per-sequence context size
        soprano_run r(256);
        ASSERT_NE(r.h, nullptr);
        // At n_seq - 4 letters the prompt takes n_seq - 1 positions and fits. One letter more
        // fills the context completely and is refused.
        const size_t n_seq = tarn_n_ctx_seq(r.ctx.get());
        mtmd_log_lines log;
        EXPECT_EQ(r.start(std::string(n_seq - 4, 'a')), 0);
        EXPECT_EQ(r.start(std::string(n_seq - 3, 'a')), 1);
        EXPECT_TRUE(
            log.has("mtmd_helper_gen_audio: soprano prompt does not fit in the context\n", NABLA_LOG_LEVEL_ERROR));
    }
    {
        soprano_run r(64, true);
        ASSERT_NE(r.h, nullptr);
        mtmd_log_lines log;
        EXPECT_EQ(r.start("abc"), 1);
        EXPECT_TRUE(log.has("mtmd_helper_gen_audio: incompatible soprano vocabulary\n", NABLA_LOG_LEVEL_ERROR));
    }
    soprano_run r;
    ASSERT_NE(r.h, nullptr);
    const std::string msg = "mtmd_helper_gen_audio: soprano requires text, without a speaker reference\n";
    struct row {
        const char * name;
        void (*set)(mtmd_helper_gen_audio_params &);
    };
    // Static, so the lambdas below can use it without a capture and still convert to function
    // pointers.
    static const char text[] = "abc";
    const std::vector<row> rows = {
        {"no text", [](mtmd_helper_gen_audio_params & p) { p.text = nullptr; }},
        {"empty text", [](mtmd_helper_gen_audio_params & p) { p.text_len = 0; }},
        {"speaker", [](mtmd_helper_gen_audio_params & p) { p.speaker = reinterpret_cast<const mtmd_bitmap *>(text); }},
        {"seq -1", [](mtmd_helper_gen_audio_params & p) { p.seq_id = -1; }},
        {"seq 1 of 1", [](mtmd_helper_gen_audio_params & p) { p.seq_id = 1; }},
    };
    for (const row & rw : rows) {
        // Every row spoils one thing in an otherwise valid request. The speaker row's pointer
        // leads to the text, not to a bitmap, so the refusal has to come before anything is read
        // through it.
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text;
        p.text_len = 3;
        rw.set(p);
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_helper_gen_audio_start(r.h, &p), 1) << rw.name;
        EXPECT_TRUE(log.has(msg, NABLA_LOG_LEVEL_ERROR)) << rw.name;
    }
    // letters the vocabulary lacks, without byte tokens to spell them: the tokenizer throws, the
    // request is refused
    {
        mtmd_log_lines log;
        EXPECT_EQ(r.start("ABC"), 1);
        // The prefix is compared because the rest of the line depends on the tokenizer's error.
        EXPECT_EQ(log.count_prefix("mtmd_helper_gen_audio: cannot tokenize the soprano text: "), 1u);
    }
    // a failing state refuses the request
    r.fake.fail_state = true;
    // The same text was accepted in form above, so what fails now is the creation of the state,
    // which happens during start and not at the first step.
    mtmd_log_lines log;
    EXPECT_EQ(r.start("abc"), 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: failed to create the gen state\n", NABLA_LOG_LEVEL_ERROR));
}

TEST(SopranoPipeline, StepsKeepTheHiddenStatesTheVocoderReads) {
    soprano_run r;
    ASSERT_NE(r.h, nullptr);
    // Two values lie beyond 1 in size. The run asks for raw floats, so they must come back
    // unclamped at the end.
    r.fake.samples = {0.25f, -1.5f, 1.5f, 0.5f};
    ASSERT_EQ(r.start("ab", false, 0), 0);
    const float * dummy = nullptr;
    bool end = true;
    // steps before the prompt is decoded fail
    std::vector<float> row(16, 0.0f);
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, SOPRANO_TOK_A, row.data(), &dummy, &end), 1);
    ASSERT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 64), 0);

    std::vector<int32_t> seq = {SOPRANO_TOK_STOP, SOPRANO_TOK_TEXT, SOPRANO_TOK_A, SOPRANO_TOK_A + 1,
                                SOPRANO_TOK_START};
    const float * h0 = tarn_get_embeddings_ith(r.ctx.get(), -1);
    ASSERT_NE(h0, nullptr);
    // A copy, because the pointer leads into the context and the next decode may overwrite what it
    // shows.
    std::vector<float> hidden(h0, h0 + 16);
    std::vector<float> want_feats;
    const std::vector<int32_t> tokens = {SOPRANO_TOK_A + 3, SOPRANO_TOK_A + 7, SOPRANO_TOK_A + 1};
    for (int32_t t : tokens) {
        // What is kept for each token is the state passed into its step, not the one the step
        // returns. Three tokens therefore give 3 * 16 values, beginning with the prompt's last
        // state and without the final step's result.
        want_feats.insert(want_feats.end(), hidden.begin(), hidden.end());
        const float * next = nullptr;
        end = true;
        ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, t, hidden.data(), &next, &end), 0);
        EXPECT_FALSE(end);
        ASSERT_NE(next, nullptr);
        seq.push_back(t);
        // Decoding the whole sequence again from position 0 shows that the step put its token
        // right after the previous one.
        const std::vector<float> want = hidden_after(r.bb, seq);
        for (size_t i = 0; i < 16; i++) {
            EXPECT_NEAR(next[i], want[i], 1e-5f) << i;
        }
        // Copied before the next step, for the same reason as the prompt's state.
        hidden.assign(next, next + 16);
    }
    // bad tokens and a null state fail without touching the list
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, -1, hidden.data(), &dummy, &end), 1);
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, 1000, hidden.data(), &dummy, &end), 1);
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, SOPRANO_TOK_A, nullptr, &dummy, &end), 1);
    // the end token ends generation (end flag may be left out)
    const float * next = hidden.data();
    // next starts out non-null so that clearing it shows. The end token adds no state to the list,
    // which still holds three rows at the finish.
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, SOPRANO_TOK_EOS, hidden.data(), &next, nullptr), 0);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, SOPRANO_TOK_EOS, hidden.data(), &next, &end), 0);
    EXPECT_TRUE(end);

    // Rendering happens here, in a single call that gets all the kept states at once.
    ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    ASSERT_EQ(r.fake.calls.size(), 1u);
    EXPECT_EQ(r.fake.calls[0].mode, MTMD_GEN_AUDIO_MODE_WAV);
    EXPECT_EQ(r.fake.calls[0].feats, want_feats);
    int32_t rate = 0;
    const void * data = nullptr;
    size_t n_bytes = 0, n_samples = 0;
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
    EXPECT_EQ(rate, 32000);
    ASSERT_EQ(n_samples, 4u);
    // Four floats of 4 bytes and no header, since wav is 0.
    ASSERT_EQ(n_bytes, 16u);
    std::vector<float> out(4);
    std::memcpy(out.data(), data, 16);
    EXPECT_EQ(out, r.fake.samples);
    EXPECT_EQ(r.fake.calls.size(), 1u);   // rendered once
}

// The prompt takes the letters plus three control tokens, n_seq - 3 positions in all. Exactly
// three steps fit, and the fourth reports the end.
TEST(SopranoPipeline, StepsEndAtTheContextSize) {
    soprano_run r(256);
    ASSERT_NE(r.h, nullptr);
    const size_t n_seq = tarn_n_ctx_seq(r.ctx.get());
    ASSERT_EQ(r.start(std::string(n_seq - 6, 'b')), 0);   // 3 positions left after the prompt
    int32_t left = 1;
    // The bound keeps the test from hanging if the remainder stops shrinking; a failure of -1 also
    // leaves the loop.
    for (int i = 0; i < 100 && left > 0; i++) {
        left = mtmd_helper_gen_audio_decode_prompt(r.h, 64);
    }
    ASSERT_EQ(left, 0);
    // An invented state will do, because this test counts steps and does not look at the audio.
    std::vector<float> hidden(16, 0.1f);
    int accepted = 0;
    for (int i = 0; i < 10; i++) {
        const float * next = nullptr;
        bool end = false;
        // Running out of positions is a normal end with code 0, not an error, so a caller still
        // goes on to finish and gets the audio made so far.
        ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, SOPRANO_TOK_A, hidden.data(), &next, &end), 0);
        if (end) {
            EXPECT_EQ(next, nullptr);
            break;
        }
        accepted++;
    }
    EXPECT_EQ(accepted, 3);
}

TEST(SopranoPipeline, AnEndFirstStepLeavesTooFewFrames) {
    soprano_run r;
    ASSERT_NE(r.h, nullptr);
    ASSERT_EQ(r.start("abc"), 0);
    ASSERT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 64), 0);
    std::vector<float> hidden(16, 0.0f);
    const float * next = nullptr;
    bool end = false;
    // one frame kept, then the end
    ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, SOPRANO_TOK_A, hidden.data(), &next, &end), 0);
    // next is both the input state and the output. That works because its value is passed before
    // the call clears it.
    ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, SOPRANO_TOK_EOS, next, &next, &end), 0);
    EXPECT_TRUE(end);
    mtmd_log_lines log;
    // The end token adds no frame, so a single one is kept, one short of the minimum. The empty
    // call list below shows that the count is checked before the vocoder runs.
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: soprano needs at least two generated frames\n", NABLA_LOG_LEVEL_ERROR));
    int32_t rate = 0;
    const void * data = nullptr;
    size_t n_bytes = 7;
    // After a failed finish there is no audio to hand out, so this fails as well.
    EXPECT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, nullptr), 1);
    EXPECT_TRUE(r.fake.calls.empty());
}

// Soprano renders at the finish, so with stream set the hand-outs before it succeed but are empty,
// and the one after it carries everything.
TEST(SopranoPipeline, OnceAtEndHandOutWhileStreaming) {
    struct row {
        int32_t wav;
        size_t bytes;   // for the 3 scripted samples
    };
    // Three floats take 12 bytes; as WAVE they take 44 bytes of header and 6 of samples, 50 in
    // all.
    for (const row & rw : {row{0, 12}, row{1, 50}}) {
        soprano_run r;
        ASSERT_NE(r.h, nullptr);
        r.fake.samples = {0.0f, 0.5f, -1.0f};
        ASSERT_EQ(r.start("ab", true, rw.wav), 0);
        ASSERT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 64), 0);
        std::vector<float> hidden(16, 0.0f);
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n_bytes = 9, n_samples = 9;
        // Two steps, because the finish needs at least two frames. The counts start at 9, so a
        // hand-out that leaves them alone would show.
        for (int i = 0; i < 2; i++) {
            const float * next = nullptr;
            bool end = false;
            ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, SOPRANO_TOK_A, hidden.data(), &next, &end), 0);
            ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
            EXPECT_EQ(n_bytes, 0u);
            EXPECT_EQ(n_samples, 0u);
        }
        ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(rate, 32000);
        EXPECT_EQ(n_bytes, rw.bytes);
        EXPECT_EQ(n_samples, 3u);
        if (rw.wav) {
            const uint8_t * b = static_cast<const uint8_t *>(data);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), 4), "RIFF");
            const uint8_t pcm[6] = {0x00, 0x00, 0x00, 0x40, 0x01, 0x80};   // 0, 16384, -32767
            // The samples start right after the 44 header bytes.
            EXPECT_EQ(std::memcmp(b + 44, pcm, 6), 0);
        }
        // The audio is handed out once; asking again succeeds with nothing in it.
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(n_bytes, 0u);
        // a new request starts over: nothing rendered, the previous state freed
        ASSERT_EQ(r.start("ab", true, rw.wav), 0);
        // Two requests have been started by now, so a count of one means that the first state was
        // released.
        EXPECT_EQ(r.fake.states_alive, 1);
        // The audio of the previous request must not show up in the new one.
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(n_bytes, 0u);
    }
}
