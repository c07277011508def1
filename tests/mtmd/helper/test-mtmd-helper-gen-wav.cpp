// WAVE output: the header fields, the PCM16 conversion against a double-precision model, the size
// limit, streamed chunks, the pipelines' hand-outs against the byte layout written out here, and a
// read-back through libsndfile where it is installed.
#include "speech/pipelines/mtmd-helper-gen-wav.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#ifdef TARN_TEST_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

// Reads little-endian. Each byte is widened before its shift, because a byte of 0x80 or more moved
// up by 24 would not fit a signed int. There is no bounds check, so callers assert the buffer size
// first.
uint32_t u32_at(const std::vector<uint8_t> & b, size_t at) {
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

uint16_t u16_at(const std::vector<uint8_t> & b, size_t at) { return (uint16_t) (b[at] | b[at + 1] << 8); }

// The length is given because the tags carry no terminator; "fmt " includes its trailing space.
std::string tag_at(const std::vector<uint8_t> & b, size_t at) {
    return std::string(reinterpret_cast<const char *>(b.data() + at), 4);
}

// The conversion in double precision: clamp (NaN as 1), scale, round half away from zero.
int32_t pcm16_model(float x) {
    // NaN is handled first, since both clamp comparisons are false for it and would let it
    // through.
    double v = std::isnan(x) ? 1.0 : (double) x;
    v = v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
    const double s = v * 32767.0;
    // Negative values are rounded as their mirror image: -0.5 scales to -16383.5 and becomes
    // -16384, where a plain floor(s + 0.5) would give -16383. On the positive side 0.25 scales to
    // 8191.75 and becomes 8192.
    return (int32_t) (s < 0 ? -std::floor(-s + 0.5) : std::floor(s + 0.5));
}

}   // namespace

// Checks the header at its fixed offsets. The RIFF size is the data size plus 36 (1000 gives
// 1036), the byte rate is rate times channels times 2 (44100 in stereo gives 176400), and the
// unknown marker stays 0xFFFFFFFF in both size fields, where adding 36 would wrap it to 35.
TEST(WaveWriter, HeaderFields) {
    struct row {
        uint32_t data_size;
        int32_t rate;
        uint16_t channels;
        uint32_t riff, byte_rate;
        uint16_t align;
    };
    const std::vector<row> rows = {
        {0, 24000, 1, 36, 48000, 2},
        {0, 44100, 2, 36, 176400, 4},
        {1000, 32000, 1, 1036, 64000, 2},
        {MTMD_WAV_SIZE_UNKNOWN, 48000, 2, 0xFFFFFFFFu, 192000, 4},
    };
    for (const row & r : rows) {
        std::vector<uint8_t> b = {0xAB};   // appended after what is there
        wav_write_header(b, r.data_size, r.rate, r.channels);
        // One byte that was already there plus 44 of header. Dropping that byte lets the offsets
        // below count from the start of the header.
        ASSERT_EQ(b.size(), 45u);
        b.erase(b.begin());
        EXPECT_EQ(tag_at(b, 0), "RIFF");
        EXPECT_EQ(u32_at(b, 4), r.riff);
        EXPECT_EQ(tag_at(b, 8), "WAVE");
        EXPECT_EQ(tag_at(b, 12), "fmt ");
        EXPECT_EQ(u32_at(b, 16), 16u);
        EXPECT_EQ(u16_at(b, 20), 1u);
        EXPECT_EQ(u16_at(b, 22), r.channels);
        EXPECT_EQ(u32_at(b, 24), (uint32_t) r.rate);
        EXPECT_EQ(u32_at(b, 28), r.byte_rate);
        EXPECT_EQ(u16_at(b, 32), r.align);
        EXPECT_EQ(u16_at(b, 34), 16u);
        EXPECT_EQ(tag_at(b, 36), "data");
        EXPECT_EQ(u32_at(b, 40), r.data_size);
    }
    // No samples is a valid file, not a failure: a header alone, with a data size of 0 and a RIFF
    // size of 36.
    std::vector<uint8_t> empty;
    ASSERT_TRUE(wav_write_pcm16(empty, std::vector<float>(), 24000, 1));
    EXPECT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(u32_at(empty, 40), 0u);
}

// Fixed values pin both the writer's conversion and the model above, so the model can then judge
// the random samples.
TEST(WaveWriter, Pcm16Conversion) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct row {
        float x;
        int32_t want;
    };
    const std::vector<row> rows = {
        {1.5f, 32767}, {-1.5f, -32767}, {nan, 32767}, {0.25f, 8192},  {0.5f, 16384}, {-0.5f, -16384},
        {1.0f, 32767}, {-1.0f, -32767}, {inf, 32767}, {-inf, -32767}, {0.0f, 0},     {-0.0f, 0},
    };
    for (const row & r : rows) {
        EXPECT_EQ(wav_pcm16_sample(r.x), r.want) << r.x;
        EXPECT_EQ(pcm16_model(r.x), r.want) << r.x;
    }
    // random samples in and beyond the range against the model, stored little-endian
    std::mt19937 rng(7);
    // About a sixth of the draws fall outside [-1, 1], so clamping is exercised along with
    // rounding. The fixed seed makes the engine's sequence repeatable.
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    std::vector<float> xs(4096);
    for (float & x : xs) {
        x = dist(rng);
    }
    std::vector<uint8_t> b;
    wav_append_pcm16(b, xs.data(), xs.size());
    ASSERT_EQ(b.size(), 2 * xs.size());
    for (size_t i = 0; i < xs.size(); i++) {
        // The cast brings the sign back: the stored bytes 01 80 read as 0x8001, which is -32767.
        const int16_t got = (int16_t) u16_at(b, 2 * i);
        ASSERT_EQ(got, pcm16_model(xs[i])) << xs[i];
        // The scale is 32767 on both sides, so the lowest 16-bit value has no input that reaches
        // it.
        ASSERT_NE(got, -32768);
    }
}

TEST(WaveWriter, SizeLimitRefusesWithoutTouching) {
    std::vector<uint8_t> b = {1, 2, 3};
    // the count is checked before any sample is read
    EXPECT_FALSE(wav_write_pcm16(b, nullptr, MTMD_WAV_MAX_SAMPLES + 1, 24000, 1));
    // Doubled in 32 bits this count would wrap to 0 and look like empty audio, so the limit has to
    // be compared before any narrowing.
    EXPECT_FALSE(wav_write_pcm16(b, nullptr, (size_t) 0x80000000u, 24000, 1));
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3}));
    // Ties the limit to the 32-bit RIFF size: the largest count gives 0xFFFFFFFE, and one more
    // sample would give 0x100000000, which no longer fits.
    EXPECT_EQ(2 * (uint64_t) MTMD_WAV_MAX_SAMPLES + 36, 0xFFFFFFFEull);
}

// A stream opened with unknown sizes has to equal the file written in one go once its two size
// fields are filled in. This is what lets chunks be concatenated freely.
TEST(WaveWriter, StreamedChunksJoinToTheWholeFile) {
    std::vector<float> xs(1000);
    for (size_t i = 0; i < xs.size(); i++) {
        xs[i] = (float) std::sin(0.01 * (double) i) * 0.8f;
    }
    std::vector<uint8_t> whole;
    ASSERT_TRUE(wav_write_pcm16(whole, xs, 44100, 2));
    ASSERT_EQ(whole.size(), 44 + 2 * xs.size());
    std::vector<uint8_t> stream;
    wav_write_header(stream, MTMD_WAV_SIZE_UNKNOWN, 44100, 2);
    size_t from = 0;
    // These are end positions, not lengths: the chunks hold 1, 299, 0, 2 and 698 samples. The
    // first one cuts a stereo frame in half and the repeated 300 gives an empty chunk; neither may
    // add or lose bytes.
    for (size_t to : {(size_t) 1, (size_t) 300, (size_t) 300, (size_t) 302, (size_t) 1000}) {
        std::vector<uint8_t> chunk;
        wav_append_pcm16(chunk, xs.data() + from, to - from);
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        from = to;
    }
    ASSERT_EQ(stream.size(), whole.size());
    EXPECT_EQ(u32_at(stream, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(stream, 40), 0xFFFFFFFFu);
    // For the 1000 samples this is 2000, so the loop writes 2036 at offset 4 and 2000 at offset
    // 40, lowest byte first. Any other difference from the whole file fails the comparison.
    const uint32_t data = (uint32_t) (stream.size() - 44);
    for (int i = 0; i < 4; i++) {
        stream[4 + i] = (uint8_t) ((data + 36) >> (8 * i));
        stream[40 + i] = (uint8_t) (data >> (8 * i));
    }
    EXPECT_EQ(stream, whole);
}

namespace {

// The reference bytes are built with shifts, so their order depends neither on the host nor on the
// writer being tested.
void ref_u32(std::vector<uint8_t> & b, uint32_t v) {
    b.insert(b.end(), {(uint8_t) v, (uint8_t) (v >> 8), (uint8_t) (v >> 16), (uint8_t) (v >> 24)});
}

// Takes 32 bits and keeps the low 16, so callers can pass products such as channels * 2 without a
// cast.
void ref_u16(std::vector<uint8_t> & b, uint32_t v) { b.insert(b.end(), {(uint8_t) v, (uint8_t) (v >> 8)}); }

// Copies four characters and leaves out the terminator; t must hold at least that many.
void ref_tag(std::vector<uint8_t> & b, const char * t) { b.insert(b.end(), t, t + 4); }

// The 44 header bytes field by field; data_size 0xFFFFFFFF marks both sizes unknown.
std::vector<uint8_t> ref_header(uint32_t data_size, uint32_t rate, uint32_t channels) {
    std::vector<uint8_t> b;
    ref_tag(b, "RIFF");
    // The 36 is what follows the RIFF size field within the header, 44 - 8. Six data bytes give
    // 42, while the unknown marker is passed through unchanged.
    ref_u32(b, data_size == 0xFFFFFFFFu ? 0xFFFFFFFFu : data_size + 36);
    ref_tag(b, "WAVE");
    ref_tag(b, "fmt ");
    ref_u32(b, 16);
    ref_u16(b, 1);
    ref_u16(b, channels);
    ref_u32(b, rate);
    ref_u32(b, rate * channels * 2);
    ref_u16(b, channels * 2);
    ref_u16(b, 16);
    ref_tag(b, "data");
    ref_u32(b, data_size);
    return b;
}

// The range [from, to) counts samples from the start of the audio, not from the last hand-out;
// equal ends give no bytes.
std::vector<uint8_t> ref_pcm(const std::vector<float> & xs, size_t from, size_t to) {
    std::vector<uint8_t> b;
    for (size_t i = from; i < to; i++) {
        // Going through the 16-bit types keeps the two's complement pattern: -32767 becomes 0x8001
        // and is stored as 01 80.
        ref_u16(b, (uint32_t) (uint16_t) (int16_t) pcm16_model(xs[i]));
    }
    return b;
}

// Raw float output is expected in the host's own byte order, hence a plain copy instead of shifts.
std::vector<uint8_t> ref_floats(const std::vector<float> & xs, size_t from, size_t to) {
    std::vector<uint8_t> b((to - from) * sizeof(float));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) {
        std::memcpy(b.data(), xs.data() + from, b.size());
    }
    return b;
}

// Audio with values beyond the range and a half step, so clamping and rounding show in the bytes.
float test_sample(size_t i) {
    // Hits i = 3, 10, 17 and so on, with the sign taken from the parity: sample 3 is -1.25 and
    // sample 10 is 1.25. This test comes first, so index 38, which fits the next rule too, is
    // 1.25.
    if (i % 7 == 3) {
        return i % 2 == 0 ? 1.25f : -1.25f;
    }
    // The half step: 0.5 scales to 16383.5, which has to round to 16384. Index 5 is the first to
    // reach it.
    if (i % 11 == 5) {
        return 0.5f;
    }
    // Each value depends on its index alone, so the audio is the same however its production is
    // split between hand-outs and the finish.
    return (float) (0.9 * std::sin(0.37 * (double) i));
}

// Copies the bytes out, so a later hand-out cannot change what is compared. A null pointer gives
// an empty vector whatever n_bytes says, which is why the tests check the count separately.
std::vector<uint8_t> handed_bytes(const void * data, size_t n_bytes) {
    const auto * p = static_cast<const uint8_t *>(data);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + n_bytes);
}

// One request of an incremental pipeline: before each hand-out the pipeline produces some samples;
// without stream the finish adds the rest (or fails).
struct incremental_case {
    const char * name;
    // 0 asks for raw floats, anything else for WAVE bytes.
    int32_t wav;
    bool stream;
    uint16_t channels;
    std::vector<size_t> produced_before;   // samples added before each hand-out
    // Matters in the rows without stream, since a streamed hand-out must not call the finish.
    size_t finish_adds;
    bool finish_ok;
};

// The stereo rows add even numbers of samples, so a hand-out does not split a frame. The rows
// without stream have a single hand-out each, because the test expects exactly one finish call.
const std::vector<incremental_case> & incremental_cases() {
    static const std::vector<incremental_case> cases = {
        {"stream wav mono", 1, true, 1, {5, 3, 0, 4}, 0, true},
        {"stream wav first hand-out empty", 1, true, 1, {0, 0, 6}, 0, true},
        {"stream float mono", 0, true, 1, {4, 0, 6}, 0, true},
        {"stream wav stereo", 1, true, 2, {6, 4, 0, 2}, 0, true},
        {"stream float stereo", 0, true, 2, {8, 2, 0}, 0, true},
        {"whole wav mono", 1, false, 1, {3}, 5, true},
        {"whole float mono", 0, false, 1, {0}, 9, true},
        {"whole wav stereo", 1, false, 2, {6}, 4, true},
        {"whole float stereo", 0, false, 2, {2}, 8, true},
        {"whole wav finish fails", 1, false, 1, {4}, 0, false},
        {"whole float finish fails", 0, false, 2, {4}, 0, false},
    };
    return cases;
}

}   // namespace

// Replays each row and builds the expected bytes from its own sample count and header flag,
// without looking into the progress record.
TEST(WaveHandOut, IncrementalTable) {
    constexpr int32_t rate = 24000;
    for (const incremental_case & c : incremental_cases()) {
        // The record, the samples and the buffer are made once per row and kept across its
        // hand-outs, since the record is what tells a later call how far the earlier ones got.
        wav_hand_out_progress progress;
        std::vector<float> samples;
        std::vector<uint8_t> wav_buf;
        int finish_calls = 0;
        const auto finish = [&]() {
            finish_calls++;
            for (size_t i = 0; i < c.finish_adds; i++) {
                samples.push_back(test_sample(samples.size()));
            }
            return c.finish_ok;
        };
        size_t sent = 0;   // the reference's own count of samples handed out
        bool header_sent = false;
        for (size_t k = 0; k < c.produced_before.size(); k++) {
            for (size_t i = 0; i < c.produced_before[k]; i++) {
                // Numbering by the current size continues the sequence across hand-outs, and the
                // samples added by the finish follow on in the same way.
                samples.push_back(test_sample(samples.size()));
            }
            const void * data = &rate;   // anything but null, so an unset output shows
            size_t n_bytes = 12345;
            size_t n_samples = 12345;
            const int32_t rc = wav_hand_out_incremental(progress, samples, wav_buf, c.wav, c.stream, rate, c.channels,
                                                        finish, &data, &n_bytes, &n_samples);
            const std::string at = std::string(c.name) + " hand-out " + std::to_string(k);
            const std::vector<uint8_t> got = handed_bytes(data, n_bytes);
            std::vector<uint8_t> want;
            size_t want_frames = 0;
            if (c.stream) {
                EXPECT_EQ(finish_calls, 0) << at;
                const size_t total = samples.size();
                // Samples are reported per channel: 6 new values in stereo count as 3.
                want_frames = (total - sent) / c.channels;
                if (c.wav == 0) {
                    want = ref_floats(samples, sent, total);
                } else {
                    // The header goes out with the first hand-out even if there is no audio yet.
                    // The row producing 0, 0 and 6 samples therefore expects 44, 0 and 12 bytes.
                    if (!header_sent) {
                        want = ref_header(0xFFFFFFFFu, rate, c.channels);
                        header_sent = true;
                    }
                    const std::vector<uint8_t> pcm = ref_pcm(samples, sent, total);
                    want.insert(want.end(), pcm.begin(), pcm.end());
                }
                sent = total;
            } else {
                EXPECT_EQ(finish_calls, 1) << at;
                if (!c.finish_ok) {
                    EXPECT_EQ(rc, 1) << at;
                    EXPECT_EQ(n_bytes, 0u) << at;
                    EXPECT_EQ(n_samples, 0u) << at;
                    // After a failed finish there are no audio bytes to compare; the code and the
                    // two zero counts are the whole result.
                    continue;
                }
                want_frames = samples.size() / c.channels;
                // Without stream everything goes out from sample 0 with real sizes. In the mono
                // row 3 samples plus 5 from the finish give 16 data bytes and a RIFF size of 52.
                want = c.wav == 0 ? ref_floats(samples, 0, samples.size())
                                  : ref_header((uint32_t) (2 * samples.size()), rate, c.channels);
                if (c.wav != 0) {
                    const std::vector<uint8_t> pcm = ref_pcm(samples, 0, samples.size());
                    want.insert(want.end(), pcm.begin(), pcm.end());
                }
            }
            ASSERT_EQ(rc, 0) << at;
            EXPECT_EQ(n_bytes, want.size()) << at;
            EXPECT_EQ(n_samples, want_frames) << at;
            EXPECT_EQ(got, want) << at;
        }
    }
}

TEST(WaveHandOut, StreamedWaveOpensOnceThenCarriesPcmOnly) {
    constexpr int32_t rate = 44100;
    std::vector<float> samples = {0.25f, -0.5f, 1.5f, 0.0f};
    std::vector<uint8_t> wav_buf;
    wav_hand_out_progress progress;
    // Reports failure on purpose. In the table above a failing finish turns the result into 1, so
    // the assertions on 0 below also show that streaming does not depend on it.
    const auto no_finish = [] { return false; };
    const void * data = nullptr;
    size_t n_bytes = 0;
    size_t n_samples = 0;
    ASSERT_EQ(
        wav_hand_out_incremental(progress, samples, wav_buf, 1, true, rate, 2, no_finish, &data, &n_bytes, &n_samples),
        0);
    std::vector<uint8_t> first = handed_bytes(data, n_bytes);
    ASSERT_EQ(first.size(), 44u + 8u);
    EXPECT_EQ(tag_at(first, 0), "RIFF");
    EXPECT_EQ(u32_at(first, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(first, 40), 0xFFFFFFFFu);
    EXPECT_EQ(n_samples, 2u);   // frames of two channels

    // Added to the same vector, four samples of which are already out. The next hand-out must
    // carry these two alone, as 4 bytes without a header.
    samples.insert(samples.end(), {-1.5f, 0.5f});
    ASSERT_EQ(
        wav_hand_out_incremental(progress, samples, wav_buf, 1, true, rate, 2, no_finish, &data, &n_bytes, &n_samples),
        0);
    const std::vector<uint8_t> second = handed_bytes(data, n_bytes);
    EXPECT_EQ(second, (std::vector<uint8_t>{0x01, 0x80, 0x00, 0x40}));   // -32767 and 16384
    EXPECT_EQ(n_samples, 1u);

    // With nothing new since the last call the hand-out still succeeds, with zero counts and no
    // second header.
    ASSERT_EQ(
        wav_hand_out_incremental(progress, samples, wav_buf, 1, true, rate, 2, no_finish, &data, &n_bytes, &n_samples),
        0);
    EXPECT_EQ(n_bytes, 0u);
    EXPECT_EQ(n_samples, 0u);

    // a new request: the record cleared, the next hand-out opens a stream again with all its samples
    progress.reset();
    // The new audio is shorter than the six samples already counted, so a record that had not been
    // cleared would point past its end.
    samples = {0.25f};
    ASSERT_EQ(
        wav_hand_out_incremental(progress, samples, wav_buf, 1, true, rate, 1, no_finish, &data, &n_bytes, &n_samples),
        0);
    std::vector<uint8_t> want = ref_header(0xFFFFFFFFu, rate, 1);
    want.insert(want.end(), {0x00, 0x20});   // 8192
    EXPECT_EQ(handed_bytes(data, n_bytes), want);
    EXPECT_EQ(n_samples, 1u);
}

// Frames are samples divided by channels, so zero channels leaves nothing to divide by. Both modes
// return 1 and overwrite the three outputs, which start out non-empty here to make that visible.
TEST(WaveHandOut, NoChannelsHandsOutNothing) {
    const std::vector<float> samples = {0.1f, 0.2f};
    std::vector<uint8_t> wav_buf;
    const auto finish = [] { return true; };
    for (const bool stream : {true, false}) {
        wav_hand_out_progress progress;
        const void * data = &samples;
        size_t n_bytes = 1;
        size_t n_samples = 1;
        EXPECT_EQ(wav_hand_out_incremental(progress, samples, wav_buf, 1, stream, 24000, 0, finish, &data, &n_bytes,
                                           &n_samples),
                  1);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(n_bytes, 0u);
        EXPECT_EQ(n_samples, 0u);
    }
}

TEST(WaveHandOut, WholeAudioTooLargeForWaveFailsSilently) {
    tarn_test::mtmd_log_lines log;
    // Leftover bytes from an earlier use; the successful hand-out further down must start with the
    // header, not with these.
    std::vector<uint8_t> wav_buf = {9, 9};
    const void * data = nullptr;
    size_t n_bytes = 0;
    size_t n_samples = 0;
    // the count is refused before any sample is read
    EXPECT_EQ(wav_hand_out_all(nullptr, MTMD_WAV_MAX_SAMPLES + 1, wav_buf, 1, 24000, &data, &n_bytes, &n_samples), 1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(n_bytes, 0u);
    EXPECT_EQ(n_samples, 0u);
    // The return value alone reports the failure; no log line comes with it.
    EXPECT_TRUE(log.lines.empty());

    // the whole mono audio below the limit, against the layout
    const std::vector<float> samples = {0.5f, -1.5f, 0.25f};
    ASSERT_EQ(wav_hand_out_all(samples, wav_buf, 1, 16000, &data, &n_bytes, &n_samples), 0);
    // Three samples make 6 data bytes, so the file is 50 bytes long with a RIFF size of 42.
    std::vector<uint8_t> want = ref_header(6, 16000, 1);
    const std::vector<uint8_t> pcm = ref_pcm(samples, 0, samples.size());
    want.insert(want.end(), pcm.begin(), pcm.end());
    EXPECT_EQ(handed_bytes(data, n_bytes), want);
    EXPECT_EQ(n_samples, 3u);
}

#ifdef TARN_TEST_HAVE_SNDFILE
// An independent reader checks what the byte comparisons cannot: that another WAVE implementation
// accepts the files, the one without samples included.
TEST(WaveWriter, LibsndfileReadsItBack) {
    struct row {
        int32_t rate;
        uint16_t channels;
        size_t n;
    };
    // The second row's 882 samples are 441 stereo frames; the last row is a header without audio.
    for (const row & r : {row{24000, 1, 480}, row{44100, 2, 882}, row{32000, 1, 0}}) {
        std::vector<float> xs(r.n);
        for (size_t i = 0; i < r.n; i++) {
            xs[i] = (float) std::cos(0.05 * (double) i) * 0.9f;
        }
        std::vector<uint8_t> b;
        ASSERT_TRUE(wav_write_pcm16(b, xs, r.rate, r.channels));
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char path[] = "/tmp/tarn-wav-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The stream takes over the descriptor, so the fclose below closes both. It also flushes
        // the buffer, which has to happen before libsndfile opens the path.
        FILE * f = fdopen(fd, "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
        fclose(f);
        SF_INFO info;
        // libsndfile wants the format field to be zero when a file is opened for reading; the rest
        // is filled in by sf_open.
        std::memset(&info, 0, sizeof(info));
        SNDFILE * sf = sf_open(path, SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.samplerate, r.rate);
        EXPECT_EQ(info.channels, r.channels);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ((size_t) info.frames, r.n / r.channels);
        std::vector<short> got(r.n + r.channels);   // room for one frame more than there is
        // Asks for one frame too many, so a result of exactly r.n shows that no audio follows the
        // expected end. The request stays a multiple of the channel count, as the call requires.
        EXPECT_EQ((size_t) sf_read_short(sf, got.data(), (sf_count_t) got.size()), r.n);
        for (size_t i = 0; i < r.n; i++) {
            // Reading 16-bit data as shorts involves no scaling, so the values must match the
            // model exactly.
            ASSERT_EQ(got[i], pcm16_model(xs[i])) << i;
        }
        sf_close(sf);
        std::remove(path);
    }
}
#endif
