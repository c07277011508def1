// The kokoro pipeline driven through the speech helper over a tiny backbone, with a recording
// stand-in for the generation calls: phonemizing, segmenting, voice rows, the backbone's hidden
// rows, refusals and the once-at-end hand-out.
#include "speech-owners.h"
#include "fake-gen-audio.h"
#include "kokoro-fixtures.h"
#include "image/mtmd-bitmap.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Drives the kokoro pipeline through the helper's calls and checks what reaches a fake generation
// process. A kokoro_run ties the scripted fake, a tiny backbone, a context and a helper together.
// A request goes through start, decode calls until no segment is left, one step, and finish, which
// synthesizes the segments. The fake records the codes, features, speed and mode of its calls, so
// the tests read the segmentation back from the codes and the voice row from the first VW
// features. Refusals are checked by return code and exact log line.
constexpr size_t VW = 256;   // floats per voice row

// A voice whose row r holds r + j / 1000 at place j.
std::vector<float> voice_rows(size_t rows) {
    // Rows lie one after another, so place j of row r is at r * 256 + j: row 2, place 5 is v[517]
    // and holds 2.005. Place 0 holds the bare row index, which voice_row_of reads back.
    std::vector<float> v(rows * VW);
    for (size_t r = 0; r < rows; r++) {
        for (size_t j = 0; j < VW; j++) {
            v[r * VW + j] = (float) r + (float) j / 1000.0f;
        }
    }
    return v;
}

// The whole setup of one test. The helper is freed in the destructor body, which runs before the
// members are destroyed, so the context, the backbone and the fake all outlive it. An owning
// pointer in place of h would have to stay declared after them to keep that order.
struct kokoro_run {
    fake_gen_audio fake;
    kokoro_backbone bb;
    arch_context_ptr ctx;
    mtmd_helper_gen_audio * h = nullptr;

    explicit kokoro_run(uint32_t n_ctx = 10, uint32_t n_seq_max = 1) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_KOKORO, 24000, 1, 0, "", 2};
        fake.voices = {"af", "small"};
        // "af" has a row for each length up to the 510 phonemes that a 512-position context
        // allows. "small" stops at 100 rows, so a longer segment shows how the row index is
        // capped.
        fake.tensors["voice.af"] = voice_rows(510);
        fake.tensors["voice.small"] = voice_rows(100);
        fake.samples = {0.25f, -0.5f};
        ctx = bb.context(n_ctx, n_seq_max);
        // Without a context h stays null, and the tests stop at their check of r.h before they use
        // it.
        if (ctx) {
            h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
        }
    }
    ~kokoro_run() { mtmd_helper_gen_audio_free(h); }
    // A copy would free the same helper twice.
    kokoro_run(const kokoro_run &) = delete;
    kokoro_run & operator=(const kokoro_run &) = delete;

    // The request keeps a pointer to the text, so it takes a string literal or a string that
    // outlives it.
    static mtmd_helper_gen_audio_params params(const char * text, size_t len) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text;
        p.text_len = len;
        p.seed = 7;
        return p;
    }
    static mtmd_helper_gen_audio_params params(const char * text) { return params(text, std::strlen(text)); }
    static mtmd_helper_gen_audio_params params(const std::string & text) { return params(text.data(), text.size()); }
    // Without this overload a temporary string would bind to the const reference one and die at
    // the end of the statement, with p.text still pointing into it. The speak overload that takes
    // a string may be given a temporary, because its argument lives until the whole request is
    // done.
    static mtmd_helper_gen_audio_params params(std::string && text) = delete;

    // Decodes every segment; the number of decode calls that returned a count above 0, or -1.
    int32_t decode_all() {
        int32_t calls = 0;
        for (;;) {
            const int32_t left = mtmd_helper_gen_audio_decode_prompt(h, 1);
            if (left < 0) {
                return -1;
            }
            // The last call, which reports 0 left, counts too, so the result is the number of
            // segments: three segments return 2, 1 and 0 and give 3.
            calls++;
            if (left == 0) {
                return calls;
            }
        }
    }

    // Start, decode, one step and finish; the result of the first that fails, else 0.
    int32_t speak(const mtmd_helper_gen_audio_params & p) {
        const int32_t rc = mtmd_helper_gen_audio_start(h, &p);
        if (rc != 0) {
            return rc;
        }
        if (decode_all() < 0) {
            return -1;
        }
        const float * next = nullptr;
        bool end = false;
        // Kokoro has no token loop. Token 0 and a null hidden state are passed, and this single
        // step must report the end and give back no embedding to decode.
        if (mtmd_helper_gen_audio_step(h, 0, nullptr, &next, &end) != 0 || !end || next != nullptr) {
            return -2;
        }
        return mtmd_helper_gen_audio_finish(h);
    }
    int32_t speak(const std::string & text) { return speak(params(text)); }

    // The phoneme texts of every synthesized segment, after checking that it is framed by the
    // beginning-of-sequence token.
    std::vector<std::string> segments() const {
        std::vector<std::string> out;
        const std::vector<std::string> & ph = kokoro_phonemes();
        for (const fake_gen_audio::call & c : fake.calls) {
            std::string s;
            // EXPECT_GE notes the failure and carries on, so the check after it must skip the
            // short call: front() and back() on an empty list would be undefined.
            EXPECT_GE(c.codes.size(), 3u);
            if (c.codes.size() < 3) {
                continue;
            }
            EXPECT_EQ(c.codes.front(), KOKORO_TOK_BOS);
            EXPECT_EQ(c.codes.back(), KOKORO_TOK_BOS);
            for (size_t i = 1; i + 1 < c.codes.size(); i++) {
                // Phoneme ids follow KOKORO_TOK_FIRST_PHONEME in the order of kokoro_phonemes().
                // An id outside that list becomes "#", so a wrong token shows up as a text
                // mismatch and not as a read out of range.
                const int32_t k = c.codes[i] - KOKORO_TOK_FIRST_PHONEME;
                s += k >= 0 && (size_t) k < ph.size() ? ph[(size_t) k] : std::string("#");
            }
            out.push_back(s);
        }
        return out;
    }
};

// The voice row a recorded call carries first: its row index, checked value by value.
int64_t voice_row_of(const fake_gen_audio::call & c) {
    // Returns -1 for too few values and -2 when the values are not a row of voice_rows. Expected
    // rows are never negative, so both fail the caller's comparison.
    if (c.feats.size() < VW) {
        return -1;
    }
    const int64_t r = (int64_t) c.feats[0];
    for (size_t j = 0; j < VW; j++) {
        // Exact float comparison holds here because the value is built by the same expression as
        // in voice_rows; a row copied unchanged matches bit for bit.
        if (c.feats[j] != (float) r + (float) j / 1000.0f) {
            return -2;
        }
    }
    return r;
}

}   // namespace

TEST(KokoroPipeline, OnlyNormalTokensArePhonemesAndUnknownCharactersAreDropped) {
    kokoro_run r;
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(mtmd_helper_gen_audio_max_frames(r.h), 512);
    EXPECT_FALSE(mtmd_helper_gen_audio_needs_token(r.h));
    struct tcase {
        const char * what;
        std::string text;
        std::string want;   // the one segment's phonemes; empty: refused
    };
    // The two-byte phoneme literals are split before "a" because a hex escape swallows every hex
    // digit that follows, and a is one. The bytes e2 80 open a three-byte UTF-8 sequence, so that
    // text ends inside a code point and the loose bytes must yield no phoneme.
    const std::vector<tcase> cases = {
        {"letters", "abc", "abc"},
        {"a control token's text is no phoneme", "aqb", "ab"},
        {"unknown characters", "a\xc3\xa9Zb\xf0\x9f\x99\x82", "ab"},
        {"two-byte phonemes",
         "\xc9\x99\xca\x83"
         "a",
         "\xc9\x99\xca\x83"
         "a"},
        {"a code point cut at the end", "ab\xe2\x80", "ab"},
        {"nothing the model knows", "qZ\xc3\xa9", ""},
    };
    for (const tcase & c : cases) {
        SCOPED_TRACE(c.what);
        // The run is shared by the cases, so the calls of the previous one have to go first. The
        // log capture is made anew in each pass, which limits the warning count to this case.
        r.fake.calls.clear();
        mtmd_log_lines log;
        const int32_t rc = r.speak(c.text);
        if (c.want.empty()) {
            EXPECT_EQ(rc, 1);
            EXPECT_TRUE(
                log.has("mtmd_helper_gen_audio: the prompt has no phoneme the model knows\n", NABLA_LOG_LEVEL_ERROR));
            EXPECT_TRUE(r.fake.calls.empty());
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(r.segments(), std::vector<std::string>{c.want});
            EXPECT_EQ(log.count("", NABLA_LOG_LEVEL_WARN), 0) << "unknown characters pass silently";
        }
    }
}

TEST(KokoroPipeline, SegmentsCutAtTheStrongestBreakInTheWindow) {
    // a context of 10 positions: at most 8 phonemes between the two end tokens
    kokoro_run r(10);
    ASSERT_NE(r.h, nullptr);
    struct tcase {
        const char * what;
        std::string text;
        std::vector<std::string> want;
    };
    // Traced for "a.bc,defghij": 12 phonemes exceed 8, so the window is "a.bc,def" and the full
    // stop beats the later comma, giving "a.". The rest, "bc,defghij", still has 10, its window
    // "bc,defgh" holds just a comma, giving "bc,". The last 7 fit and stay whole.
    const std::vector<tcase> cases = {
        {"a prompt that fits", "abcdefgh", {"abcdefgh"}},
        {"a full stop in the window", "abc.defgh,ij", {"abc.", "defgh,ij"}},
        {"a mark wins over a later comma", "a.bc,defghij", {"a.", "bc,", "defghij"}},
        {"an ellipsis is a mark",
         "ab\xe2\x80\xa6"
         "cdefghijk",
         {"ab\xe2\x80\xa6", "cdefghij", "k"}},
        {"a colon wins over a comma", "ab,cd:efghij", {"ab,cd:", "efghij"}},
        {"a dash is of the comma's class",
         "abcde\xe2\x80\x94"
         "fgh ijk",
         {"abcde\xe2\x80\x94", "fgh ijk"}},
        {"a space when nothing stronger", "abc defghijk", {"abc ", "defghijk"}},
        {"no mark and no space cuts at 8", "abcdefghijkl", {"abcdefgh", "ijkl"}},
        {"spaces after a cut are skipped", "abcd.   efghij", {"abcd.", "efghij"}},
        {"a first-place mark ends no one-phoneme segment", ".bcdefghijkl", {".bcdefgh", "ijkl"}},
    };
    for (const tcase & c : cases) {
        SCOPED_TRACE(c.what);
        r.fake.calls.clear();
        ASSERT_EQ(r.speak(c.text), 0);
        EXPECT_EQ(r.segments(), c.want);
        // every segment takes the row of its length
        ASSERT_EQ(r.fake.calls.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            // The two framing tokens are taken off. "defgh,ij" is sent as 10 codes, has 8 phonemes
            // and so must carry row 7.
            const size_t n = r.fake.calls[i].codes.size() - 2;
            EXPECT_EQ(voice_row_of(r.fake.calls[i]), (int64_t) n - 1) << i;
        }
    }
}

TEST(KokoroPipeline, SegmentsTakeTheVoiceRowOfTheirLength) {
    // 512 positions: segments of up to 510 phonemes
    kokoro_run r(512);
    ASSERT_NE(r.h, nullptr);
    // The bitmap is given no data. Marked as precomputed and carrying an id, it serves as the name
    // of a voice.
    bitmap_ptr small(mtmd_bitmap_init(VW, 1, nullptr));
    small->is_precomputed = true;
    mtmd_bitmap_set_id(small.get(), "small");
    struct tcase {
        const char * what;
        size_t n_letters;
        const mtmd_bitmap * speaker;
        std::vector<int64_t> rows;
    };
    // A run of one letter offers no break, so 513 phonemes split into 510 and 3 and take rows 509
    // and 2. The 300 phonemes fit one segment, but the voice has 100 rows, so its last row, 99, is
    // used.
    const std::vector<tcase> cases = {
        {"510 rows, 513 phonemes", 513, nullptr, {509, 2}},
        {"510 rows, 3 phonemes", 3, nullptr, {2}},
        {"100 rows, 300 phonemes", 300, small.get(), {99}},
    };
    for (const tcase & c : cases) {
        SCOPED_TRACE(c.what);
        r.fake.calls.clear();
        const std::string text(c.n_letters, 'a');
        mtmd_helper_gen_audio_params p = kokoro_run::params(text);
        p.speaker = c.speaker;
        ASSERT_EQ(r.speak(p), 0);
        std::vector<int64_t> rows;
        for (const fake_gen_audio::call & call : r.fake.calls) {
            rows.push_back(voice_row_of(call));
        }
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(KokoroPipeline, SegmentsCarryTheBackbonesRowsAndTheSpeed) {
    kokoro_run r(10);
    ASSERT_NE(r.h, nullptr);
    mtmd_helper_gen_audio_params p = kokoro_run::params("ab.cdefghijk");
    p.speed = 1.25f;
    ASSERT_EQ(mtmd_helper_gen_audio_start(r.h, &p), 0);
    // The seed is handed over once per request, at the start, and not once per segment.
    EXPECT_EQ(r.fake.seeds, std::vector<uint32_t>{7});
    const float * next = nullptr;
    bool end = false;
    // nothing synthesized before every segment is decoded
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, 0, nullptr, &next, &end), 1);
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 1);
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 1), 2);   // "ab.", then "cdefghij" and "k"
    // Two segments are still waiting here. The refused step must leave the request intact, because
    // the decode calls that follow go on from where it stood.
    EXPECT_EQ(mtmd_helper_gen_audio_step(r.h, 0, nullptr, &next, &end), 1);
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 1), 1);
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 1), 0);
    // A call after the last segment stays at 0 and adds nothing, as the three segments checked
    // below show.
    EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 1), 0);
    ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, 0, nullptr, &next, &end), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(next, nullptr);
    ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    ASSERT_EQ(r.segments(), (std::vector<std::string>{"ab.", "cdefghij", "k"}));
    for (const fake_gen_audio::call & c : r.fake.calls) {
        EXPECT_EQ(c.mode, MTMD_GEN_AUDIO_MODE_WAV);
        EXPECT_EQ(c.speed, 1.25f);
        // the rows of the segment decoded alone from position 0, one per token
        arch_context_ptr alone = r.bb.context(10);
        // A fresh context per segment gives the reference, so a match means that nothing of the
        // earlier segments stayed in the pipeline's context to influence this one.
        const auto want = decode_rows(alone.get(), c.codes, {}, {c.codes.size()}, 16, true);
        ASSERT_EQ(want.size(), c.codes.size());
        // The voice row comes first, then 16 values per token, framing tokens included: "ab." has
        // 5 codes and gives 256 + 80 = 336 values.
        ASSERT_EQ(c.feats.size(), VW + 16 * c.codes.size());
        for (size_t t = 0; t < want.size(); t++) {
            for (size_t j = 0; j < 16; j++) {
                EXPECT_NEAR(c.feats[VW + 16 * t + j], want[t][j], 1e-5f) << t << " " << j;
            }
        }
    }
    // the audio is the segments' samples in order
    int32_t rate = 0;
    const void * data = nullptr;
    size_t n_bytes = 0, n_samples = 0;
    mtmd_helper_gen_audio_params floats = kokoro_run::params("ab.cdefghijk");
    // The same helper takes a second request after the first has finished. With wav at 0 the
    // output is raw floats: three segments of 2 samples make 6.
    floats.wav = 0;
    r.fake.calls.clear();
    ASSERT_EQ(r.speak(floats), 0);
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
    EXPECT_EQ(rate, 24000);
    ASSERT_EQ(n_samples, 6u);
    ASSERT_EQ(n_bytes, 6 * sizeof(float));
    std::vector<float> got(6);
    std::memcpy(got.data(), data, n_bytes);
    EXPECT_EQ(got, (std::vector<float>{0.25f, -0.5f, 0.25f, -0.5f, 0.25f, -0.5f}));
}

TEST(KokoroPipeline, RequestsItRefuses) {
    // The bitmaps are declared ahead of the table, which holds bare pointers to them. This one
    // carries audio and is not marked as precomputed, so it asks for cloning and does not name a
    // voice.
    bitmap_ptr recorded(mtmd_bitmap_init_from_audio(4, nullptr));
    bitmap_ptr odd(mtmd_bitmap_init(VW, 1, nullptr));
    odd->is_precomputed = true;
    mtmd_bitmap_set_id(odd.get(), "odd");
    bitmap_ptr missing(mtmd_bitmap_init(VW, 1, nullptr));
    missing->is_precomputed = true;
    mtmd_bitmap_set_id(missing.get(), "nobody");
    struct tcase {
        const char * what;
        std::string text;
        const mtmd_bitmap * speaker;
        bool no_voices;
        size_t short_read;
        int32_t seq_id;
        std::string message;
    };
    const std::string P = "mtmd_helper_gen_audio: ";
    const std::vector<tcase> cases = {
        {"an empty prompt", "", nullptr, false, 0, 0, P + "kokoro requires a prompt\n"},
        {"a sequence past the context's", "ab", nullptr, false, 0, 1, P + "kokoro requires a prompt\n"},
        {"a negative sequence", "ab", nullptr, false, 0, -1, P + "kokoro requires a prompt\n"},
        {"a recorded voice sample", "ab", recorded.get(), false, 0, 0,
         P + "kokoro has no voice cloning, use one of its voices\n"},
        {"a model without voices", "ab", nullptr, true, 0, 0, P + "the model has no voice\n"},
        {"a voice of 300 values", "ab", odd.get(), false, 0, 0, P + "unknown voice \"odd\"\n"},
        {"a voice the model lacks", "ab", missing.get(), false, 0, 0, P + "unknown voice \"nobody\"\n"},
        {"a read that comes back short", "ab", nullptr, false, 1, 0, P + "unknown voice \"af\"\n"},
    };
    for (const tcase & c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own run, since a case may empty the voice list or shorten the reads.
        kokoro_run r(10);
        ASSERT_NE(r.h, nullptr);
        r.fake.tensors["voice.odd"] = std::vector<float>(300, 0.5f);
        if (c.no_voices) {
            // The voice tensors stay in place; the refusal has to come from the empty list of
            // names.
            r.fake.voices.clear();
        }
        r.fake.short_read = c.short_read;
        mtmd_log_lines log;
        mtmd_helper_gen_audio_params p = kokoro_run::params(c.text);
        p.speaker = c.speaker;
        p.seq_id = c.seq_id;
        EXPECT_EQ(mtmd_helper_gen_audio_start(r.h, &p), 1);
        EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR)) << c.message;
        // No recorded seed means that start refused before it set up a generation state. The
        // decode call after it returns -1 because no request was prepared.
        EXPECT_TRUE(r.fake.seeds.empty());
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h, 1), -1);
    }
}

TEST(KokoroPipeline, ABackboneOfTwoPositionsIsTooSmall) {
    arch_desc d = kokoro_backbone_desc();
    // Two positions are used up by the two framing tokens, which leaves 2 - 2 = 0 phonemes per
    // segment. Init still succeeds; start is the call that refuses.
    d.n_ctx_train = 2;
    fake_gen_audio fake;
    fake.info = {MTMD_GEN_AUDIO_FAMILY_KOKORO, 24000, 1, 0, "", 1};
    fake.voices = {"af"};
    fake.tensors["voice.af"] = voice_rows(4);
    speech_backbone bb(d, "kokoro-two");
    arch_context_ptr ctx = bb.context(10);
    ASSERT_NE(ctx, nullptr);
    mtmd_helper_gen_audio * h = mtmd_helper_gen_audio_init(ctx.get(), nullptr);
    ASSERT_NE(h, nullptr);
    mtmd_log_lines log;
    const mtmd_helper_gen_audio_params p = kokoro_run::params("a");
    EXPECT_EQ(mtmd_helper_gen_audio_start(h, &p), 1);
    EXPECT_TRUE(log.has("mtmd_helper_gen_audio: the context is too small\n", NABLA_LOG_LEVEL_ERROR));
    // The checks after init are EXPECTs, which do not leave the test, so this line is reached
    // while the context is still alive.
    mtmd_helper_gen_audio_free(h);
}

TEST(KokoroPipeline, StreamingHandsTheAudioOutOnceAtTheEnd) {
    struct row {
        int32_t wav;
        size_t bytes;   // for the 2 scripted samples
    };
    // Two floats take 2 * 4 = 8 bytes. As WAVE, a 44-byte header and two 16-bit samples take 44 +
    // 4 = 48.
    for (const row & rw : {row{0, 8}, row{1, 48}}) {
        SCOPED_TRACE(rw.wav);
        kokoro_run r(10);
        ASSERT_NE(r.h, nullptr);
        mtmd_helper_gen_audio_params p = kokoro_run::params("abc");
        p.stream = true;
        p.wav = rw.wav;
        int32_t rate = 0;
        const void * data = nullptr;
        // Starting at 9 shows that get_output really writes the zeros.
        size_t n_bytes = 9, n_samples = 9;
        ASSERT_EQ(mtmd_helper_gen_audio_start(r.h, &p), 0);
        ASSERT_EQ(r.decode_all(), 1);
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(n_bytes, 0u);
        EXPECT_EQ(n_samples, 0u);
        EXPECT_TRUE(r.fake.calls.empty());
        const float * next = nullptr;
        bool end = false;
        ASSERT_EQ(mtmd_helper_gen_audio_step(r.h, 0, nullptr, &next, &end), 0);
        ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(rate, 24000);
        EXPECT_EQ(n_bytes, rw.bytes);
        EXPECT_EQ(n_samples, 2u);
        if (rw.wav) {
            const uint8_t * b = static_cast<const uint8_t *>(data);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), 4), "RIFF");
            const uint8_t pcm[4] = {0x00, 0x20, 0x00, 0xC0};   // 8192 and -16384, rounded away from 0
            // The samples begin after the 44-byte header as little-endian signed 16-bit values: 00
            // 20 is 0x2000, or 8192, and 00 C0 is 0xC000, or -16384.
            EXPECT_EQ(std::memcmp(b + 44, pcm, 4), 0);
        }
        // The audio is handed out a single time. A second query gives nothing, and the call count
        // shows that it does not synthesize again.
        ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
        EXPECT_EQ(n_bytes, 0u);
        EXPECT_EQ(n_samples, 0u);
        EXPECT_EQ(r.fake.calls.size(), 1u);
    }
}

TEST(KokoroPipeline, AFailedSynthesisRetriedGivesEachSegmentOnce) {
    kokoro_run r(10);
    ASSERT_NE(r.h, nullptr);
    mtmd_helper_gen_audio_params p = kokoro_run::params("abc.defghij");
    p.wav = 0;
    ASSERT_EQ(mtmd_helper_gen_audio_start(r.h, &p), 0);
    ASSERT_EQ(r.decode_all(), 2);
    // The fake's generation call now fails, and finish passes the failure on. The decoded segments
    // must survive that, because the retry calls finish again without a new start or decode.
    r.fake.process_rc = 1;
    EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h), 1);
    r.fake.process_rc = 0;
    ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h), 0);
    int32_t rate = 0;
    const void * data = nullptr;
    size_t n_bytes = 0, n_samples = 0;
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h, &rate, &data, &n_bytes, &n_samples), 0);
    EXPECT_EQ(n_samples, 4u);   // two segments of the 2 scripted samples
}
