// The zonos3 pipeline over a tiny backbone with the recording stand-in for the generation process:
// the conditioning buckets and prompt segments, the code sampler against a plain model of it, the
// delay pattern and end of speech over scripted heads logits, and the codec schedule with the
// streamed and whole outputs over a scripted codec.
#include "speech-owners.h"
#include "fake-gen-audio.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "speech/pipelines/mtmd-helper-gen-zonos3.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "zonos3-fixtures.h"
#include "speech-drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr size_t W = 16;   // the backbone's width
constexpr int32_t NCB = ZONOS3_N_CODEBOOKS;
constexpr int32_t NL = ZONOS3_N_LOGITS;
const int32_t PREFIX[NCB] = {1918, 746, 3544, 234, 1267, 2914, 3944, 2849, 326, 1337};

bitmap_ptr voice_sample() {
    const float s[4] = {0.1f, -0.2f, 0.3f, -0.4f};
    return bitmap_ptr(mtmd_bitmap_init_from_audio(4, s));
}

// The stand-in's embedding of a frame of codes: a row of its own for every frame.
std::vector<float> code_row(const std::vector<int32_t> & c) {
    double s = 0.0;
    for (size_t j = 0; j < c.size(); ++j) {
        s += (double) c[j] * (double) (j + 1);
    }
    std::vector<float> row(W);
    for (size_t i = 0; i < W; ++i) {
        row[i] = (float) (0.5 * std::sin(1e-4 * s + 0.7 * (double) i));
    }
    return row;
}

// The delayed prefix frame i: codebooks 0 .. i of the fixed frame, the mask code after them.
std::vector<int32_t> prefix_frame(int32_t i) {
    std::vector<int32_t> f(NCB);
    for (int32_t j = 0; j < NCB; ++j) {
        f[(size_t) j] = j <= i ? PREFIX[j] : ZONOS3_N_CODES + 1;
    }
    return f;
}

// The last hidden state after decoding tokens, then rows (W floats each), from position 0.
std::vector<float> hidden_after(tarn_context * ctx, const std::vector<float> & lead_rows,
                                const std::vector<int32_t> & tokens, const std::vector<float> & rows) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    tarn_pos p = 0;
    const auto add_rows = [&](const std::vector<float> & r, bool last) {
        const size_t n = r.size() / W;
        for (size_t i = 0; i < n; ++i) {
            const tarn_batch_ext_embd row = {r.data() + i * W, 1, (int32_t) W};
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, row);
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, last && i + 1 == n);
            ++p;
        }
    };
    add_rows(lead_rows, false);
    for (const int32_t t : tokens) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, t);
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        ++p;
    }
    add_rows(rows, true);
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    const float * r = tarn_get_embeddings_ith(ctx, -1);
    return r ? std::vector<float>(r, r + W) : std::vector<float>();
}

// A scripted heads answer: frame k's codebook j prefers target(k, j) by far; the mask code has
// the largest logit of all (it must never be drawn) and the end code is unlikely unless a frame
// asks for it in a codebook.
int32_t target(int32_t k, int32_t j) { return (k * 37 + j * 101 + 5) % ZONOS3_N_CODES; }

struct zonos3_run {
    // Without embeddings the context keeps only the rows marked for output (as logits).
    explicit zonos3_run(uint32_t n_ctx = 256, const std::string & without = "", bool embeddings = true) : bb(without) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_ZONOS3, 44100, 1, 0, "", 0};
        fake.defaults.top_k = 80;
        fake.defaults.top_p = 0.69f;
        fake.defaults.temperature = 0.75f;
        fake.defaults.rep_penalty = 2.4f;
        fake.defaults.rep_window = 96;
        fake.hidden_width = W;
        fake.on_call = [this](fake_gen_audio & f, const fake_gen_audio::call & c) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_CODES && c.codes.empty()) {
                heads(f, n_heads++);
            } else if (c.mode == MTMD_GEN_AUDIO_MODE_CODES) {
                f.next_embd = code_row(c.codes);
            } else {
                codec(f, c.codes);
            }
        };
        if (embeddings) {
            ctx = bb.context(n_ctx);
        } else {
            tarn_log_capture quiet;
            arch_ctx_options o;
            o.n_ctx = n_ctx;
            ctx = make_arch_context(bb.get(), o);
        }
        h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
    }
    ~zonos3_run() { mtmd_helper_gen_audio_free(h); }

    void heads(fake_gen_audio & f, int32_t k) {
        f.feats_out.assign((size_t) NCB * NL, -10.0f);
        for (int32_t j = 0; j < NCB; ++j) {
            float * row = f.feats_out.data() + (size_t) j * NL;
            row[target(k, j)] = 10.0f;
            row[ZONOS3_N_CODES + 1] = 20.0f;
            if (pair && j == 7) {
                row[(target(k, j) + 1) % ZONOS3_N_CODES] = 9.9f;
            }
            if (k == end_frame && j == end_codebook) {
                row[ZONOS3_N_CODES] = 14.0f;
            }
        }
    }

    // 2205 samples per time frame from its codes (the last frame of a call may be partial); a
    // flush gives a tail of 300.
    static std::vector<float> frame_samples(const int32_t * c) {
        double s = 0.0;
        for (int32_t j = 0; j < NCB; ++j) {
            s += (double) c[j] * (double) (j + 3);
        }
        std::vector<float> out(2205);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = (float) (1.6 * std::sin(1e-3 * s + 0.013 * (double) i));
        }
        return out;
    }
    static std::vector<float> tail() { return std::vector<float>(300, 0.25f); }
    void codec(fake_gen_audio & f, const std::vector<int32_t> & codes) {
        f.samples.clear();
        if (codes.empty()) {
            f.samples = tail();
            return;
        }
        for (size_t t = 0; t + NCB <= codes.size(); t += NCB) {
            const std::vector<float> s = frame_samples(codes.data() + t);
            f.samples.insert(f.samples.end(), s.begin(), s.end());
        }
    }

    int32_t start(const std::string & text, float loudness = 0.0f, float speed = 1.0f, bool stream = false,
                  int32_t wav = 1, const mtmd_bitmap * speaker = nullptr) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text.data();
        p.text_len = text.size();
        p.loudness = loudness;
        p.speed = speed;
        p.stream = stream;
        p.wav = wav;
        p.seed = 11;
        p.speaker = speaker;
        return mtmd_helper_gen_audio_start(h, &p);
    }
    bool decode_all() { return decode_whole_prompt(h, 64) == 0; }
    // Steps until the end flag (at most max_steps); the number of steps taken.
    int32_t run(int32_t max_steps, const std::function<void(int32_t)> & after = nullptr) {
        for (int32_t s = 0; s < max_steps; ++s) {
            const float * next = nullptr;
            bool end = false;
            if (mtmd_helper_gen_audio_step(h, -1, nullptr, &next, &end) != 0) {
                return -1;
            }
            if (after) {
                after(s + 1);
            }
            if (end) {
                EXPECT_EQ(next, nullptr);
                return s + 1;
            }
            EXPECT_NE(next, nullptr);
        }
        return max_steps;
    }
    // The codes of every code-embedding call after the prefix frames: one frame per fed step.
    std::vector<std::vector<int32_t>> fed_frames() const {
        std::vector<std::vector<int32_t>> out;
        int32_t n = 0;
        for (const auto & c : fake.calls) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_CODES && !c.codes.empty() && n++ >= 3) {
                out.push_back(c.codes);
            }
        }
        return out;
    }
    std::vector<std::vector<int32_t>> codec_calls() const {
        std::vector<std::vector<int32_t>> out;
        for (const auto & c : fake.calls) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_WAV) {
                out.push_back(c.codes);
            }
        }
        return out;
    }

    int32_t end_frame = -1;
    int32_t end_codebook = -1;
    bool pair = false;   // codebook 7 has a second likely code beside its target
    int32_t n_heads = 0;
    fake_gen_audio fake;
    zonos3_backbone bb;
    arch_context_ptr ctx;
    mtmd_helper_gen_audio * h = nullptr;
};

std::vector<int32_t> letters(const std::string & s) {
    std::vector<int32_t> t;
    for (const char c : s) {
        t.push_back(zonos3_letter_id(c));
    }
    return t;
}

std::vector<float> prefix_rows() {
    std::vector<float> rows;
    for (int32_t i = 0; i < 3; ++i) {
        const std::vector<float> r = code_row(prefix_frame(i));
        rows.insert(rows.end(), r.begin(), r.end());
    }
    return rows;
}

}   // namespace

TEST(Zonos3Pipeline, ConditioningBucketsPickTheTokens) {
    struct bucket_case {
        const char * what;
        float loudness;
        float speed;
        const char * loudness_text;
        const char * rate_text;
    };
    const bucket_case cases[] = {
        {"defaults are unknown", 0.0f, 1.0f, "<|loudness_unk|>", "<|speaking_rate_unk|>"},
        {"loudness -20", -20.0f, 1.0f, "<|loudness_6|>", "<|speaking_rate_unk|>"},
        {"loudness on a bound", -23.3f, 1.0f, "<|loudness_4|>", "<|speaking_rate_unk|>"},
        {"loudness below every bound", -40.0f, 1.0f, "<|loudness_0|>", "<|speaking_rate_unk|>"},
        {"loudness above every bound", -3.0f, 1.0f, "<|loudness_9|>", "<|speaking_rate_unk|>"},
        {"speed 1.1", 0.0f, 1.1f, "<|loudness_unk|>", "<|speaking_rate_18|>"},
        {"speed 0.5", 0.0f, 0.5f, "<|loudness_unk|>", "<|speaking_rate_1|>"},
        {"speed 2.0", 0.0f, 2.0f, "<|loudness_unk|>", "<|speaking_rate_29|>"},
        {"speed 3.0", -20.0f, 3.0f, "<|loudness_6|>", "<|speaking_rate_29|>"},
    };
    for (const bucket_case & c : cases) {
        SCOPED_TRACE(c.what);
        zonos3_run r;
        ASSERT_NE(r.h, nullptr);
        ASSERT_EQ(r.start("abc", c.loudness, c.speed), 0);
        ASSERT_TRUE(r.decode_all());
        ASSERT_EQ(r.run(1), 1);
        std::vector<int32_t> toks = {zonos3_token_id(c.loudness_text), zonos3_token_id("<|fmax_unk|>"),
                                     zonos3_token_id(c.rate_text)};
        const std::vector<int32_t> text = letters("abc");
        toks.insert(toks.end(), text.begin(), text.end());
        auto ref = r.bb.context(256);
        const std::vector<float> want = hidden_after(ref.get(), {}, toks, prefix_rows());
        ASSERT_EQ(want.size(), W);
        // the heads read the hidden state of the prompt's last row
        ASSERT_EQ(r.fake.calls.size(), 5u);
        ASSERT_EQ(r.fake.calls[3].hidden_values.size(), W);
        for (size_t i = 0; i < W; ++i) {
            EXPECT_NEAR(r.fake.calls[3].hidden_values[i], want[i], 1e-5f) << i;
        }
    }
}

namespace {

struct segment_case {
    const char * what;
    bool speaker;
    int32_t n_batch;
    std::vector<int32_t> left;   // what each decode call returns
};

const std::vector<segment_case> & segment_cases() {
    static const std::vector<segment_case> cases = {
        {"without a speaker: tokens, then prefix rows", false, 64, {3, 0}},
        {"with a speaker: its rows first", true, 64, {12, 3, 0}},
        {"a small batch stops inside and at segment ends", true, 4, {12, 8, 4, 3, 0}},
    };
    return cases;
}

std::vector<float> speaker_rows() {
    std::vector<float> spk;
    for (size_t i = 0; i < 2 * W; ++i) {
        spk.push_back(0.03f * (float) i - 0.4f);
    }
    return spk;
}

}   // namespace

TEST(Zonos3Pipeline, PromptSegmentsDecodeInTurn) {
    for (const segment_case & c : segment_cases()) {
        SCOPED_TRACE(c.what);
        zonos3_run r;
        r.fake.speaker_rows = speaker_rows();
        const bitmap_ptr voice = voice_sample();
        ASSERT_EQ(r.start("abcdef", 0.0f, 1.0f, false, 1, c.speaker ? voice.get() : nullptr), 0);
        for (size_t i = 0; i < c.left.size(); ++i) {
            EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, c.n_batch), c.left[i]) << i;
        }
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, c.n_batch), 0);
        ASSERT_EQ(r.run(1), 1);
        std::vector<int32_t> toks = {zonos3_token_id("<|loudness_unk|>"), zonos3_token_id("<|fmax_unk|>"),
                                     zonos3_token_id("<|speaking_rate_unk|>")};
        const std::vector<int32_t> text = letters("abcdef");
        toks.insert(toks.end(), text.begin(), text.end());
        auto ref = r.bb.context(256);
        const std::vector<float> want =
            hidden_after(ref.get(), c.speaker ? speaker_rows() : std::vector<float>(), toks, prefix_rows());
        ASSERT_EQ(want.size(), W);
        const auto & heads = r.fake.calls[3];
        ASSERT_EQ(heads.hidden_values.size(), W);
        for (size_t i = 0; i < W; ++i) {
            EXPECT_NEAR(heads.hidden_values[i], want[i], 1e-5f) << i;
        }
    }
}

// The same calls on a context that keeps only the marked rows (as logits): no row but the
// prompt's last carries an output. Without hidden states to end with, the last call fails.
TEST(Zonos3Pipeline, OnlyThePromptsLastRowHasAnOutput) {
    for (const segment_case & c : segment_cases()) {
        SCOPED_TRACE(c.what);
        zonos3_run r(256, "", false);
        r.fake.speaker_rows = speaker_rows();
        const bitmap_ptr voice = voice_sample();
        ASSERT_EQ(r.start("abcdef", 0.0f, 1.0f, false, 1, c.speaker ? voice.get() : nullptr), 0);
        for (size_t i = 0; i < c.left.size(); ++i) {
            SCOPED_TRACE(i);
            mtmd_log_lines quiet;
            const bool last = i + 1 == c.left.size();
            EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, c.n_batch), last ? -1 : c.left[i]);
            if (!last) {
                EXPECT_EQ(tarn_get_logits_ith(r.ctx.get(), -1), nullptr);
            } else {
                // the three prefix rows of the last call: only the third
                EXPECT_EQ(tarn_get_logits_ith(r.ctx.get(), 0), nullptr);
                EXPECT_EQ(tarn_get_logits_ith(r.ctx.get(), 1), nullptr);
                EXPECT_NE(tarn_get_logits_ith(r.ctx.get(), 2), nullptr);
            }
        }
    }
}

TEST(Zonos3Pipeline, PrepareBuildsThePrefixFramesAndSamplingSettings) {
    zonos3_run r;
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    const std::string text = "abc";
    p.text = text.data();
    p.text_len = text.size();
    p.seed = 0xFFFFFFFFu;
    ASSERT_EQ(mtmd_helper_gen_audio_start(r.h, &p), 0);
    // the state draws its own seed from the request's -1
    ASSERT_EQ(r.fake.seeds.size(), 1u);
    EXPECT_EQ(r.fake.seeds[0], 0xFFFFFFFFu);
    ASSERT_EQ(r.fake.calls.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.fake.calls[(size_t) i].mode, MTMD_GEN_AUDIO_MODE_CODES);
        EXPECT_EQ(r.fake.calls[(size_t) i].codes, prefix_frame(i)) << i;
    }
    EXPECT_EQ(mtmd_helper_gen_audio_max_frames(r.h), 512);
}

// The request's temperature reaches the sampler; its top-k and top-p do not: codebook 7 offers
// its target at 10 and the next code at 9.9, which the family's top-k 80 and top-p 0.69 both keep.
TEST(Zonos3Pipeline, RequestTemperatureCountsTopKAndTopPDoNot) {
    struct setting_case {
        const char * what;
        float temperature;
        bool second_drawn;
    };
    const setting_case cases[] = {
        {"the family's temperature", -1.0f, true},
        {"temperature 0 is greedy", 0.0f, false},
    };
    for (const setting_case & c : cases) {
        SCOPED_TRACE(c.what);
        zonos3_run r;
        r.pair = true;
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        const std::string text = "abc";
        p.text = text.data();
        p.text_len = text.size();
        p.seed = 11;
        p.top_k = 1;
        p.top_p = 0.3f;
        p.temperature = c.temperature;
        ASSERT_EQ(mtmd_helper_gen_audio_start(r.h, &p), 0);
        ASSERT_TRUE(r.decode_all());
        ASSERT_EQ(r.run(60), 60);
        int32_t second = 0;
        const auto fed = r.fed_frames();
        for (size_t k = 6; k < fed.size(); ++k) {
            const int32_t t = target((int32_t) k, 7);
            ASSERT_TRUE(fed[k][7] == t || fed[k][7] == (t + 1) % ZONOS3_N_CODES) << k;
            second += fed[k][7] != t;
        }
        EXPECT_EQ(second > 0, c.second_drawn) << second;
    }
}

TEST(Zonos3Pipeline, RequestsItRefuses) {
    struct refuse_case {
        const char * what;
        const char * without;
        uint32_t n_ctx;
        std::string text;
        float loudness;
        const char * message;
    };
    const refuse_case cases[] = {
        {"no <|fmax_unk|>", "<|fmax_unk|>", 256, "abc", 0.0f,
         "mtmd_helper_gen_audio: missing ZONOS3 token <|fmax_unk|> in vocab\n"},
        {"no loudness bucket 6", "<|loudness_6|>", 256, "abc", -20.0f,
         "mtmd_helper_gen_audio: missing ZONOS3 token <|loudness_6|> in vocab\n"},
        {"two text tokens", "", 256, "ab", 0.0f, "mtmd_helper_gen_audio: empty prompt or tokenization failed\n"},
        {"no text", "", 256, "", 0.0f, "mtmd_helper_gen_audio: empty prompt or tokenization failed\n"},
        {"256 prompt rows in 256 positions", "", 256, std::string(250, 'a'), 0.0f,
         "mtmd_helper_gen_audio: prompt does not fit in the context\n"},
    };
    for (const refuse_case & c : cases) {
        SCOPED_TRACE(c.what);
        zonos3_run r(c.n_ctx, c.without);
        ASSERT_NE(r.h, nullptr);
        ASSERT_EQ(tarn_n_ctx_seq(r.ctx.get()), c.n_ctx);
        mtmd_log_lines log;
        EXPECT_EQ(r.start(c.text, c.loudness), 1);
        EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
    }
    // a prefix frame whose embedding fails
    zonos3_run r;
    r.fake.process_rc = 1;
    mtmd_log_lines log;
    EXPECT_EQ(r.start("abc"), 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: codebook embedding failed\n", NABLA_LOG_LEVEL_ERROR));
}

TEST(Zonos3Pipeline, DelayPatternMasksAndEndOfSpeech) {
    zonos3_run r;
    r.end_frame = 40;
    r.end_codebook = 5;
    ASSERT_EQ(r.start("abc"), 0);
    ASSERT_TRUE(r.decode_all());
    // the step that sees the end code is the first of eleven; the last feeds nothing back
    EXPECT_EQ(r.run(100), 51);
    const auto fed = r.fed_frames();
    ASSERT_EQ(fed.size(), 50u);
    for (int32_t k = 0; k < 50; ++k) {
        for (int32_t j = 0; j < NCB; ++j) {
            const bool masked = k < 6 && j >= k + 4;
            const int32_t want = masked ? ZONOS3_N_CODES + 1 : (k == 40 && j == 5 ? ZONOS3_N_CODES : target(k, j));
            EXPECT_EQ(fed[(size_t) k][(size_t) j], want) << "frame " << k << " codebook " << j;
        }
    }
    // stepping a finished request only repeats the end
    const float * next = nullptr;
    bool end = false;
    const size_t n_calls = r.fake.calls.size();
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, -1, nullptr, &next, &end), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(r.fake.calls.size(), n_calls);

    // time frames 0 .. 37 are decoded, undelayed, then the codec is flushed once
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    const auto calls = r.codec_calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[0].size(), 38u * NCB);
    for (int32_t t = 0; t < 38; ++t) {
        for (int32_t j = 0; j < NCB; ++j) {
            const int32_t f = t + j;
            const int32_t want = f < 3 ? PREFIX[j] : target(f - 3, j);
            EXPECT_EQ(calls[0][(size_t) (t * NCB + j)], want) << "time " << t << " codebook " << j;
        }
    }
    EXPECT_TRUE(calls[1].empty());
}

TEST(Zonos3Pipeline, GenerationEndsAtTheFamilyCapAndTheContext) {
    {
        zonos3_run r(2100);
        ASSERT_EQ(r.start("abc"), 0);
        ASSERT_TRUE(r.decode_all());
        EXPECT_EQ(r.run(2100), 2000);
        EXPECT_EQ(r.fed_frames().size(), 1999u);
    }
    {
        // nine prompt positions in 256: 247 frames are fed, the 248th step ends
        zonos3_run r(256);
        ASSERT_EQ(tarn_n_ctx_seq(r.ctx.get()), 256u);
        ASSERT_EQ(r.start("abc"), 0);
        ASSERT_TRUE(r.decode_all());
        EXPECT_EQ(r.run(300), 248);
    }
    {
        // 255 prompt positions, the most that fit: one frame is fed, the second step ends
        zonos3_run r(256);
        ASSERT_EQ(r.start(std::string(249, 'a')), 0);
        ASSERT_TRUE(r.decode_all());
        EXPECT_EQ(r.run(300), 2);
    }
}

TEST(Zonos3Pipeline, StepFailuresAreReported) {
    struct fail_case {
        const char * what;
        int32_t heads_size;   // floats the heads hand back
        const char * message;
    };
    const fail_case cases[] = {
        {"a short heads answer", NCB * NL - 1, "mtmd_helper_gen_audio: codebook heads failed\n"},
        {"no heads answer", 0, "mtmd_helper_gen_audio: codebook heads failed\n"},
    };
    for (const fail_case & c : cases) {
        SCOPED_TRACE(c.what);
        zonos3_run r;
        ASSERT_EQ(r.start("abc"), 0);
        ASSERT_TRUE(r.decode_all());
        r.fake.on_call = [&](fake_gen_audio & f, const fake_gen_audio::call &) {
            f.feats_out.assign((size_t) c.heads_size, 0.0f);
        };
        mtmd_log_lines log;
        EXPECT_EQ(r.run(1), -1);
        EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR));
    }
    {
        // an embedding that fails keeps the frame's codes (the next frame is the second) and
        // feeds nothing: the next fed frame sits right after the prompt
        zonos3_run r;
        ASSERT_EQ(r.start("abc"), 0);
        ASSERT_TRUE(r.decode_all());
        const auto normal = r.fake.on_call;
        r.fake.on_call = [&](fake_gen_audio & f, const fake_gen_audio::call & c) {
            normal(f, c);
            if (!c.codes.empty()) {
                f.next_embd.clear();
            }
        };
        mtmd_log_lines log;
        EXPECT_EQ(r.run(1), -1);
        EXPECT_TRUE(log.has("mtmd_helper_gen_audio: codebook embedding failed\n", NABLA_LOG_LEVEL_ERROR));
        r.fake.on_call = normal;
        ASSERT_EQ(r.run(2), 2);
        const auto fed = r.fed_frames();
        ASSERT_EQ(fed.size(), 3u);   // the failed call is recorded too
        EXPECT_EQ(fed[1][4], target(1, 4));
        EXPECT_EQ(fed[1][5], ZONOS3_N_CODES + 1);
        std::vector<float> rows = prefix_rows();
        const std::vector<float> row = code_row(fed[1]);
        rows.insert(rows.end(), row.begin(), row.end());
        std::vector<int32_t> toks = {zonos3_token_id("<|loudness_unk|>"), zonos3_token_id("<|fmax_unk|>"),
                                     zonos3_token_id("<|speaking_rate_unk|>")};
        const std::vector<int32_t> text = letters("abc");
        toks.insert(toks.end(), text.begin(), text.end());
        auto ref = r.bb.context(256);
        const std::vector<float> want = hidden_after(ref.get(), {}, toks, rows);
        ASSERT_EQ(want.size(), W);
        // the heads of the third step read the hidden state after that one fed frame
        const fake_gen_audio::call * heads = nullptr;
        int32_t n = 0;
        for (const auto & c : r.fake.calls) {
            if (c.mode == MTMD_GEN_AUDIO_MODE_CODES && c.codes.empty() && ++n == 3) {
                heads = &c;
            }
        }
        ASSERT_NE(heads, nullptr);
        ASSERT_EQ(heads->hidden_values.size(), W);
        for (size_t i = 0; i < W; ++i) {
            EXPECT_NEAR(heads->hidden_values[i], want[i], 1e-5f) << i;
        }
    }
    // a step before the prompt was decoded
    zonos3_run r;
    ASSERT_EQ(r.start("abc"), 0);
    mtmd_log_lines log;
    EXPECT_EQ(r.run(1), -1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: zonos3 step without a decoded prompt\n", NABLA_LOG_LEVEL_ERROR));
}

namespace {

// The sampler written out plainly: every step over all 4098 entries in double precision where
// the order of operations allows.
int32_t plain_sample(const std::vector<float> & logits, int32_t j, const zonos3_sampling & s,
                     const std::vector<int32_t> & codes, std::mt19937 & rng) {
    const float ninf = -std::numeric_limits<float>::infinity();
    std::vector<float> l = logits;
    l[4097] = ninf;
    if (s.rep_penalty != 1.0f && j < 6) {
        const int64_t F = (int64_t) codes.size() / 10;
        const int64_t w = std::min<int64_t>(std::max(s.rep_window, 0), F - 3);
        std::vector<bool> done(4096, false);
        for (int64_t f = F - w; f < F; ++f) {
            const int32_t c = codes[(size_t) (10 * f + j)];
            if (c >= 0 && c < 4096 && !done[(size_t) c]) {
                done[(size_t) c] = true;
                l[(size_t) c] = l[(size_t) c] > 0 ? l[(size_t) c] / s.rep_penalty : l[(size_t) c] * s.rep_penalty;
            }
        }
    }
    if (s.temperature <= 0) {
        return (int32_t) (std::max_element(l.begin(), l.end()) - l.begin());
    }
    for (float & v : l) {
        v = v / s.temperature;
    }
    float thr = ninf;
    if (s.top_k >= 1 && s.top_k <= 4097) {
        std::vector<float> d = l;
        std::sort(d.begin(), d.end(), [](float a, float b) { return a > b; });
        thr = d[(size_t) s.top_k - 1];
    }
    std::vector<int32_t> cand;
    for (int32_t i = 0; i < 4098; ++i) {
        if (l[(size_t) i] >= thr && l[(size_t) i] > ninf) {
            cand.push_back(i);
        }
    }
    float m = ninf;
    for (const int32_t c : cand) {
        m = std::max(m, l[(size_t) c]);
    }
    std::vector<double> p;
    double S = 0;
    for (const int32_t c : cand) {
        p.push_back(std::exp((double) (l[(size_t) c] - m)));
        S += p.back();
    }
    std::vector<size_t> ord(cand.size());
    for (size_t i = 0; i < ord.size(); ++i) {
        ord[i] = i;
    }
    std::stable_sort(ord.begin(), ord.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
    const std::vector<double> before = p;
    if (s.top_p > 0 && s.top_p < 1) {
        double T = 0;
        for (const size_t i : ord) {
            if (T > (double) s.top_p * S) {
                p[i] = 0;
            }
            T += before[i];
        }
    }
    double total = 0;
    for (const double v : p) {
        total += v;
    }
    const double a = (double) rng();
    const double b = (double) rng();
    double u = total * ((b * std::pow(2.0, 21) + std::floor(a / std::pow(2.0, 11))) * std::pow(2.0, -53));
    for (size_t i = 0; i < cand.size(); ++i) {
        u -= p[i];
        if (u <= 0 && p[i] > 0) {
            return cand[i];
        }
    }
    return cand[ord[0]];
}

// Prefix frames, then frames of code (codebook j of frame f: what pick gives).
std::vector<int32_t> history(int32_t frames, const std::function<int32_t(int32_t, int32_t)> & pick) {
    std::vector<int32_t> c;
    for (int32_t i = 0; i < 3; ++i) {
        const std::vector<int32_t> f = prefix_frame(i);
        c.insert(c.end(), f.begin(), f.end());
    }
    for (int32_t f = 0; f < frames; ++f) {
        for (int32_t j = 0; j < 10; ++j) {
            c.push_back(pick(f, j));
        }
    }
    return c;
}

}   // namespace

TEST(Zonos3Sampler, PenaltyAndGreedyChoices) {
    // code 7 at 3.0 and code 9 at 1.0: penalised once (3.0 / 2.4 = 1.25) 7 stays the greedy
    // choice, twice (0.52) it would not; code 2 at -1.0 and code 3 at -2.2: a penalised 2 (-2.4)
    // loses to 3
    std::vector<float> l(4098, -5.0f);
    l[7] = 3.0f;
    l[9] = 1.0f;
    const auto seven_twice = history(4, [](int32_t f, int32_t) { return f % 2 == 0 ? 7 : 100; });
    std::vector<float> neg(4098, -5.0f);
    neg[2] = -1.0f;
    neg[3] = -2.2f;
    const auto two_once = history(2, [](int32_t f, int32_t) { return f == 1 ? 2 : 100; });
    std::vector<float> ties(4098, -5.0f);
    ties[12] = 2.0f;
    ties[40] = 2.0f;
    std::vector<float> masked(4098, -5.0f);
    masked[4097] = 50.0f;
    masked[4096] = 4.0f;
    const auto only_prefix = history(0, [](int32_t, int32_t) { return 0; });
    // codebook 0's prefix code 1918 at 3.0 against code 9 at 2.0: penalised it would lose
    std::vector<float> prefix_code(4098, -5.0f);
    prefix_code[1918] = 3.0f;
    prefix_code[9] = 2.0f;
    const auto after_prefix = history(5, [](int32_t, int32_t) { return 100; });
    struct greedy_case {
        const char * what;
        const std::vector<float> & logits;
        int32_t j;
        float penalty;
        int32_t window;
        const std::vector<int32_t> & codes;
        int32_t want;
    };
    const auto old_seven = history(6, [](int32_t f, int32_t) { return f == 0 ? 2 : 100; });
    const greedy_case cases[] = {
        {"a code twice in the window is penalised once", l, 0, 2.4f, 96, seven_twice, 7},
        {"a negative logit is multiplied", neg, 1, 2.4f, 96, two_once, 3},
        {"no penalty for codebook 6", neg, 6, 2.4f, 96, two_once, 2},
        {"no penalty for codebook 9", neg, 9, 2.4f, 96, two_once, 2},
        {"no penalty of 1.0", neg, 1, 1.0f, 96, two_once, 2},
        {"a window of 4 frames misses frame 0 of 6", neg, 0, 2.4f, 4, old_seven, 2},
        {"a window of 6 frames sees it", neg, 0, 2.4f, 6, old_seven, 3},
        {"a negative window is none", neg, 0, 2.4f, -3, old_seven, 2},
        {"the prefix frames are never looked at", prefix_code, 0, 2.4f, 96, after_prefix, 1918},
        {"nor when only they are there", prefix_code, 0, 2.4f, 96, only_prefix, 1918},
        {"ties go to the lower code", ties, 0, 2.4f, 96, only_prefix, 12},
        {"the mask code is never the choice, the end code can be", masked, 0, 2.4f, 96, only_prefix, 4096},
    };
    for (const greedy_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (const float temperature : {0.0f, -1.0f}) {
            zonos3_sampling s;
            s.temperature = temperature;
            s.rep_penalty = c.penalty;
            s.rep_window = c.window;
            std::mt19937 rng(1);
            std::mt19937 ref_rng(1);
            EXPECT_EQ(zonos3_sample_code(c.logits.data(), c.j, s, c.codes, rng), c.want);
            EXPECT_EQ(plain_sample(c.logits, c.j, s, c.codes, ref_rng), c.want);
            // greedy choices draw nothing
            EXPECT_EQ(rng(), std::mt19937(1)());
        }
    }
}

TEST(Zonos3Sampler, DrawsMatchThePlainModel) {
    struct draw_case {
        const char * what;
        float temperature;
        int32_t top_k;
        float top_p;
        float penalty;
        float step;         // logits rounded to multiples of it (many equal values), 0: none
        int32_t n_finite;   // logits left finite (the rest minus infinity), 0: all
    };
    const draw_case cases[] = {
        {"the family's settings", 0.75f, 80, 0.69f, 2.4f, 0.0f, 0},
        {"top-k alone", 1.0f, 5, 1.0f, 1.0f, 0.0f, 0},
        {"nucleus alone", 1.3f, 0, 0.4f, 1.0f, 0.0f, 0},
        {"every code", 2.0f, 4098, 0.0f, 1.0f, 0.0f, 0},
        {"top-k of one", 0.9f, 1, 0.9f, 2.4f, 0.0f, 0},
        {"equal values at the top-k bound", 0.75f, 80, 0.69f, 2.4f, 0.5f, 0},
        {"fewer finite logits than top-k", 0.75f, 80, 0.95f, 2.4f, 0.0f, 50},
        {"top-k of all but one", 1.0f, 4097, 0.9f, 1.0f, 1.0f, 0},
    };
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> ud(-4.0f, 4.0f);
    std::vector<float> logits(4098);
    for (const draw_case & c : cases) {
        SCOPED_TRACE(c.what);
        zonos3_sampling s;
        s.temperature = c.temperature;
        s.top_k = c.top_k;
        s.top_p = c.top_p;
        s.rep_penalty = c.penalty;
        std::uniform_int_distribution<int32_t> code(0, 4095);
        const auto codes = history(120, [&](int32_t, int32_t) { return code(gen); });
        for (const uint32_t seed : {1u, 5489u, 0xDEADBEEFu}) {
            std::mt19937 rng(seed);
            std::mt19937 ref_rng(seed);
            for (int32_t draw = 0; draw < 40; ++draw) {
                for (float & v : logits) {
                    v = ud(gen);
                    if (c.step > 0.0f) {
                        v = c.step * std::round(v / c.step);
                    }
                }
                if (c.n_finite > 0) {
                    for (size_t i = 0; i < logits.size(); ++i) {
                        if (i % (logits.size() / (size_t) c.n_finite) != 3) {
                            logits[i] = -std::numeric_limits<float>::infinity();
                        }
                    }
                }
                const int32_t j = draw % 10;
                const int32_t got = zonos3_sample_code(logits.data(), j, s, codes, rng);
                EXPECT_EQ(got, plain_sample(logits, j, s, codes, ref_rng)) << "seed " << seed << " draw " << draw;
                EXPECT_NE(got, 4097);
            }
            // two 32-bit values per draw, no more
            EXPECT_EQ(rng(), ref_rng());
        }
    }
}

TEST(Zonos3Sampler, TopKAndNucleusBoundTheChoices) {
    // five codes well above the rest: top-k 3 keeps the three largest; a nucleus of 0.01 keeps
    // the most probable alone
    std::vector<float> l(4098, -3.0f);
    l[100] = 2.0f;
    l[200] = 1.9f;
    l[300] = 1.8f;
    l[400] = 1.7f;
    l[500] = 1.6f;
    const auto codes = history(0, [](int32_t, int32_t) { return 0; });
    zonos3_sampling k3;
    k3.temperature = 1.0f;
    k3.top_k = 3;
    k3.top_p = 1.0f;
    zonos3_sampling nucleus;
    nucleus.temperature = 1.0f;
    nucleus.top_k = 0;
    nucleus.top_p = 0.01f;
    std::mt19937 rng(9);
    std::vector<int32_t> seen_k3;
    for (int32_t i = 0; i < 300; ++i) {
        const int32_t c = zonos3_sample_code(l.data(), 0, k3, codes, rng);
        EXPECT_TRUE(c == 100 || c == 200 || c == 300) << c;
        seen_k3.push_back(c);
        EXPECT_EQ(zonos3_sample_code(l.data(), 0, nucleus, codes, rng), 100);
    }
    // all three are drawn
    for (const int32_t c : {100, 200, 300}) {
        EXPECT_NE(std::find(seen_k3.begin(), seen_k3.end(), c), seen_k3.end()) << c;
    }
}

namespace {

// Samples of one streamed or whole request joined, the codec calls it made and after which step.
struct spoken {
    std::vector<uint8_t> bytes;
    std::vector<std::vector<int32_t>> codec;
    std::vector<int32_t> codec_step;   // the step count when each codec call came (-1: at finish)
};

spoken speak(bool stream, int32_t wav, int32_t end_frame, int32_t end_codebook) {
    spoken out;
    zonos3_run r;
    r.end_frame = end_frame;
    r.end_codebook = end_codebook;
    EXPECT_EQ(r.start("abc", 0.0f, 1.0f, stream, wav), 0);
    EXPECT_TRUE(r.decode_all());
    size_t seen = 0;
    const auto take = [&]() {
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n = 0;
        EXPECT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n, nullptr), 0);
        EXPECT_EQ(rate, 44100);
        const uint8_t * b = static_cast<const uint8_t *>(data);
        out.bytes.insert(out.bytes.end(), b, b + n);
    };
    const auto note = [&](int32_t step) {
        const auto calls = r.codec_calls();
        for (; seen < calls.size(); ++seen) {
            out.codec.push_back(calls[seen]);
            out.codec_step.push_back(step);
        }
    };
    r.run(200, [&](int32_t step) {
        note(step);
        if (stream) {
            take();
        }
    });
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    note(-1);
    take();
    return out;
}

// What the whole request gives: the scripted codec's samples of every decoded time frame after
// the first 8820 (four frames of 2205), lowered by 3 dB and softly clipped, then the tail.
std::vector<double> expected_pcm(const std::vector<int32_t> & decoded) {
    std::vector<double> x;
    for (size_t t = 0; t < decoded.size() / 10; ++t) {
        const std::vector<float> s = zonos3_run::frame_samples(decoded.data() + 10 * t);
        x.insert(x.end(), s.begin(), s.end());
    }
    const std::vector<float> tail = zonos3_run::tail();
    x.insert(x.end(), tail.begin(), tail.end());
    std::vector<double> y;
    const double knee = std::pow(10.0, -0.05);
    for (size_t i = 8820; i < x.size(); ++i) {
        double v = x[i] * 0.70794576;
        if (std::fabs(v) > knee) {
            v = (v < 0 ? -1 : 1) * (knee + (1 - knee) * std::tanh((std::fabs(v) - knee) / (1 - knee)));
        }
        y.push_back(v);
    }
    return y;
}

}   // namespace

TEST(Zonos3Pipeline, StreamingScheduleAndFirstChunk) {
    const spoken s = speak(true, 1, 40, 5);
    ASSERT_GE(s.codec.size(), 6u);
    // three prefix frames and time frame 3 with only codebook 0 known, after the first step
    std::vector<int32_t> first;
    for (int32_t i = 0; i < 3; ++i) {
        first.insert(first.end(), PREFIX, PREFIX + NCB);
    }
    first.push_back(target(0, 0));
    first.insert(first.end(), 9, -1);
    EXPECT_EQ(s.codec[0], first);
    EXPECT_EQ(s.codec_step[0], 1);
    // then 2, 4 and 8 complete time frames as they become complete
    const std::vector<int32_t> steps = {1, 12, 16, 24, 32, 40};
    const std::vector<size_t> sizes = {40, 20, 40, 80, 80, 80};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(s.codec_step[i], steps[i]) << i;
        EXPECT_EQ(s.codec[i].size(), sizes[i]) << i;
    }
    // time frames 4 .. 37 in all, the rest at finish, then one flush
    size_t frames = 0;
    for (size_t i = 1; i < s.codec.size(); ++i) {
        frames += s.codec[i].size() / 10;
    }
    EXPECT_EQ(frames, 34u);
    EXPECT_TRUE(s.codec.back().empty());
    EXPECT_EQ(s.codec_step.back(), -1);
}

TEST(Zonos3Pipeline, NoEarlyChunkWhenTheFirstFrameEnds) {
    const spoken s = speak(true, 1, 0, 0);
    // the end code in codebook 0 of the first frame: time frame 3; eleven steps, nothing decoded
    // before finish, then time frames 0 .. 2 and the flush
    ASSERT_EQ(s.codec.size(), 2u);
    EXPECT_EQ(s.codec_step[0], -1);
    EXPECT_EQ(s.codec[0].size(), 30u);
    EXPECT_TRUE(s.codec[1].empty());
}

TEST(Zonos3Pipeline, FinishWithNothingDecodedMakesNoFlush) {
    // an end code in codebook 3 of the first frame ends speech at time frame 0
    const spoken s = speak(false, 1, 0, 3);
    EXPECT_TRUE(s.codec.empty());
    EXPECT_EQ(s.bytes.size(), 44u);
}

TEST(Zonos3Pipeline, StreamedOutputJoinsToTheWholeOutput) {
    const spoken whole = speak(false, 1, 40, 5);
    const spoken streamed = speak(true, 1, 40, 5);
    ASSERT_GT(whole.bytes.size(), 44u);
    ASSERT_EQ(whole.bytes.size(), streamed.bytes.size());
    uint32_t riff = 0;
    uint32_t data = 0;
    std::memcpy(&riff, streamed.bytes.data() + 4, 4);
    std::memcpy(&data, streamed.bytes.data() + 40, 4);
    EXPECT_EQ(riff, 0xFFFFFFFFu);
    EXPECT_EQ(data, 0xFFFFFFFFu);
    EXPECT_TRUE(std::equal(whole.bytes.begin() + 44, whole.bytes.end(), streamed.bytes.begin() + 44));

    // the float output against the plain model of gain, clip and the dropped first samples
    const spoken f = speak(false, 0, 40, 5);
    ASSERT_EQ(f.codec.size(), 2u);
    const std::vector<double> want = expected_pcm(f.codec[0]);
    ASSERT_EQ(f.bytes.size(), want.size() * 4);
    std::vector<float> got(want.size());
    std::memcpy(got.data(), f.bytes.data(), f.bytes.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 2e-6) << i;
    }
    // loud samples were clipped below full scale
    EXPECT_LT(*std::max_element(got.begin(), got.end()), 1.0f);
    EXPECT_GT(*std::max_element(got.begin(), got.end()), 0.9f);
}

// A request stopped at the caller's cap, before any end code, still flushes the codec at finish,
// and is over: the next step only repeats the end.
TEST(Zonos3Pipeline, FinishAtTheCallersCapFlushesTheCodec) {
    zonos3_run r;
    ASSERT_EQ(r.start("abc"), 0);
    ASSERT_TRUE(r.decode_all());
    EXPECT_EQ(r.run(20), 20);
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    const auto calls = r.codec_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].size(), 14u * NCB);   // the complete time frames of 23 frames
    EXPECT_TRUE(calls[1].empty());
    const float * next = nullptr;
    bool end = false;
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, -1, nullptr, &next, &end), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(next, nullptr);
}
