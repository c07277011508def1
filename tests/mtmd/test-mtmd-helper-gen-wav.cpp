// WAVE output: the header fields, the PCM16 conversion against a double-precision model, the size
// limit, streamed chunks, and a read-back through libsndfile where it is installed.
#include "mtmd-helper-gen-wav.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Reads a little-endian field; the caller guarantees four bytes from at. Each byte is widened
// before the shift, since a byte of 0x80 or more promoted to int would not fit after << 24.
uint32_t u32_at(const std::vector<uint8_t> & b, size_t at) {
    return (uint32_t) b[at] | (uint32_t) b[at + 1] << 8 | (uint32_t) b[at + 2] << 16 | (uint32_t) b[at + 3] << 24;
}

uint16_t u16_at(const std::vector<uint8_t> & b, size_t at) { return (uint16_t) (b[at] | b[at + 1] << 8); }

// The length is passed explicitly because the tags have no terminator in the buffer.
std::string tag_at(const std::vector<uint8_t> & b, size_t at) {
    return std::string(reinterpret_cast<const char *>(b.data() + at), 4);
}

// The conversion in double precision: clamp (NaN as 1), scale, round half away from zero.
int32_t pcm16_model(float x) {
    // NaN is replaced first: it fails both comparisons of the clamp and would reach the integer
    // cast, which is undefined for it.
    double v = std::isnan(x) ? 1.0 : (double) x;
    v = v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
    const double s = v * 32767.0;
    // Negative values are rounded through their magnitude to keep the result symmetric: 0.5 scales
    // to 16383.5 and gives 16384, and -0.5 gives -16384 where a plain floor(s + 0.5) would give
    // -16383.
    return (int32_t) (s < 0 ? -std::floor(-s + 0.5) : std::floor(s + 0.5));
}

}   // namespace

TEST(WaveWriter, HeaderFields) {
    struct row {
        uint32_t data_size;
        int32_t rate;
        uint16_t channels;
        // The RIFF size is the data size plus 36, the 44 header bytes less the 8 of the tag and
        // the size itself. The byte rate is rate * channels * 2, so 44100 Hz stereo gives 176400.
        uint32_t riff, byte_rate;
        uint16_t align;
    };
    // In the last row the unknown size has to stay 0xFFFFFFFF in the RIFF field too, instead of
    // wrapping when 36 is added.
    const std::vector<row> rows = {
        {0, 24000, 1, 36, 48000, 2},
        {0, 44100, 2, 36, 176400, 4},
        {1000, 32000, 1, 1036, 64000, 2},
        {MTMD_WAV_SIZE_UNKNOWN, 48000, 2, 0xFFFFFFFFu, 192000, 4},
    };
    for (const row & r : rows) {
        std::vector<uint8_t> b = {0xAB};   // appended after what is there
        wav_write_header(b, r.data_size, r.rate, r.channels);
        ASSERT_EQ(b.size(), 45u);
        // Drops the leading byte so that the offsets below count from the RIFF tag.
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
    // No samples is a valid file: the call succeeds and writes the bare header.
    std::vector<uint8_t> empty;
    ASSERT_TRUE(wav_write_pcm16(empty, std::vector<float>(), 24000, 1));
    EXPECT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(u32_at(empty, 40), 0u);
}

// The table holds the writer and the model to the same hand-worked values, so the model can then
// stand as the expected result for random input and for the libsndfile test.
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
    // About one sample in six falls outside [-1, 1] and exercises the clamp.
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    std::vector<float> xs(4096);
    for (float & x : xs) {
        x = dist(rng);
    }
    std::vector<uint8_t> b;
    wav_append_pcm16(b, xs.data(), xs.size());
    ASSERT_EQ(b.size(), 2 * xs.size());
    for (size_t i = 0; i < xs.size(); i++) {
        // The cast to int16_t restores the sign, for example 0xC000 becomes -16384.
        const int16_t got = (int16_t) u16_at(b, 2 * i);
        ASSERT_EQ(got, pcm16_model(xs[i])) << xs[i];
        // Scaling by 32767 on both sides leaves the lowest 16-bit value unused.
        ASSERT_NE(got, -32768);
    }
}

TEST(WaveWriter, SizeLimitRefusesWithoutTouching) {
    std::vector<uint8_t> b = {1, 2, 3};
    // the count is checked before any sample is read
    EXPECT_FALSE(wav_write_pcm16(b, nullptr, MTMD_WAV_MAX_SAMPLES + 1, 24000, 1));
    // Twice this count is 2^32, which would wrap to a data size of 0 in 32 bits.
    EXPECT_FALSE(wav_write_pcm16(b, nullptr, (size_t) 0x80000000u, 24000, 1));
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3}));
    // Shows the limit is exact: one more sample adds 2 bytes and takes the RIFF size to 2^32, past
    // its 32-bit field. The widening to 64 bits keeps this sum itself from wrapping.
    EXPECT_EQ(2 * (uint64_t) MTMD_WAV_MAX_SAMPLES + 36, 0xFFFFFFFEull);
}

// Streams under a header of unknown size, then fills in the two size fields and expects the bytes
// of the one-shot file.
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
    // These are chunk ends, giving 1, 299, 0, 2 and 698 samples. The repeated 300 makes an empty
    // chunk, and the first chunk splits a stereo frame.
    for (size_t to : {(size_t) 1, (size_t) 300, (size_t) 300, (size_t) 302, (size_t) 1000}) {
        std::vector<uint8_t> chunk;
        wav_append_pcm16(chunk, xs.data() + from, to - from);
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        from = to;
    }
    ASSERT_EQ(stream.size(), whole.size());
    EXPECT_EQ(u32_at(stream, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(stream, 40), 0xFFFFFFFFu);
    const uint32_t data = (uint32_t) (stream.size() - 44);
    // Both sizes are stored low byte first. Here data is 2000, so the RIFF size is 2036, or 0x7F4,
    // written as F4 07 00 00.
    for (int i = 0; i < 4; i++) {
        stream[4 + i] = (uint8_t) ((data + 36) >> (8 * i));
        stream[40 + i] = (uint8_t) (data >> (8 * i));
    }
    EXPECT_EQ(stream, whole);
}

#ifdef TARN_TEST_HAVE_SNDFILE
TEST(WaveWriter, LibsndfileReadsItBack) {
    struct row {
        int32_t rate;
        uint16_t channels;
        // Counts samples over all channels, so 882 in stereo is 441 frames.
        size_t n;
    };
    for (const row & r : {row{24000, 1, 480}, row{44100, 2, 882}, row{32000, 1, 0}}) {
        std::vector<float> xs(r.n);
        for (size_t i = 0; i < r.n; i++) {
            xs[i] = (float) std::cos(0.05 * (double) i) * 0.9f;
        }
        std::vector<uint8_t> b;
        ASSERT_TRUE(wav_write_pcm16(b, xs, r.rate, r.channels));
        // A writable array, because mkstemp replaces the X characters in place.
        char path[] = "/tmp/tarn-wav-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        FILE * f = fdopen(fd, "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
        // Flushes the data before libsndfile opens the path, and closes fd along with the stream.
        fclose(f);
        SF_INFO info;
        // sf_open in read mode expects the format field to be zero on entry.
        std::memset(&info, 0, sizeof(info));
        SNDFILE * sf = sf_open(path, SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.samplerate, r.rate);
        EXPECT_EQ(info.channels, r.channels);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ((size_t) info.frames, r.n / r.channels);
        // Asking for an extra frame shows that the data ends where it should, and the size stays a
        // multiple of the channel count as sf_read_short requires.
        std::vector<short> got(r.n + r.channels);   // room for one frame more than there is
        EXPECT_EQ((size_t) sf_read_short(sf, got.data(), (sf_count_t) got.size()), r.n);
        for (size_t i = 0; i < r.n; i++) {
            ASSERT_EQ(got[i], pcm16_model(xs[i])) << i;
        }
        sf_close(sf);
        std::remove(path);
    }
}
#endif
