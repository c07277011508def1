// Media bytes into bitmaps: pictures of every format stb_image reads against the pixels they were
// made from, audio files against the signal they were made from (a least-squares tone fit in
// double precision), ids against the sha256sum program, the audio test's edge bytes, the probe,
// and the helper log. The media are made at run time with ffmpeg, sox and espeak-ng; a case whose
// program is missing fails naming it under CI or when scripts/setup.sh installs it (outside-programs.h).
#include "image/mtmd-bitmap.h"
#include "context/mtmd-context.h"
#include "speech/pipelines/mtmd-helper-gen-wav.h"
#include "base/mtmd-helper-log.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "mtmd.h"

#include "child-run.h"
#include "mtmd-media-support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarn_test::find_program;
using tarn_test::helper_log;

#define REQUIRE_PROGRAM(name) TARN_REQUIRE_PROGRAM(name)

// The name carries no process id, so a rerun finds the earlier files in place; the ffmpeg calls
// pass -y so that an existing output is replaced instead of refused.
std::string temp_path(const std::string & name) { return testing::TempDir() + "mtmd-decode-" + name; }

void write_bytes(const std::string & path, const std::vector<unsigned char> & bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize) bytes.size());
}

// A file that cannot be opened gives an empty vector, not an error. The stream buffer iterators
// hand over raw bytes, whitespace included.
std::vector<unsigned char> read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The floats are written in the machine's own byte order, which on a little-endian host is the
// f32le that ffmpeg is told to read.
void write_floats(const std::string & path, const std::vector<float> & v) {
    std::vector<unsigned char> bytes(v.size() * sizeof(float));
    memcpy(bytes.data(), v.data(), bytes.size());
    write_bytes(path, bytes);
}

// Runs a program found in the search path; fails the test when it does not end with 0.
void run_ok(const std::string & name, const std::vector<std::string> & args) {
    // ASSERT_EQ needs a function returning void and leaves only this one: the test is marked
    // failed, but its body runs on after the call.
    const tarn_test::child_result r = tarn_test::run_child(find_program(name), args);
    ASSERT_EQ(r.exit_code, 0) << name << " failed: " << r.err;
}

// The exit code is not looked at. A program that prints nothing gives an empty string, which the
// callers' checks turn down: atoll reads it as 0 frames, and it equals no digest.
std::string run_out(const std::string & name, const std::vector<std::string> & args) {
    return tarn_test::run_child(find_program(name), args).out;
}

// A context whose audio encoder takes `rate` (no encoder when negative).
struct audio_ctx {
    mtmd_context ctx;
    explicit audio_ctx(int32_t rate) {
        // Zero counts as no encoder too. In that case model_a stays null, which is how a context
        // without audio support looks to the decoder.
        if (rate > 0) {
            ctx.model_a = std::make_unique<mtmd_model>();
            ctx.model_a->hparams.audio_sample_rate = rate;
        }
    }
};

struct bitmap_deleter {
    void operator()(mtmd_bitmap * b) const { mtmd_bitmap_free(b); }
};
using bitmap_ptr = std::unique_ptr<mtmd_bitmap, bitmap_deleter>;

// Ownership of the bitmap passes to the returned pointer, which is null when decoding failed, so
// callers test it before use. Only pictures and audio go through here, hence the check that no
// video came back. That check is an EXPECT because ASSERT cannot be used in a function that
// returns a value.
bitmap_ptr decode(mtmd_context * ctx, const std::vector<unsigned char> & bytes, bool sizes_only = false) {
    mtmd_helper_bitmap_result r =
        mtmd_helper_bitmap_init_from_buf(ctx, bytes.data(), bytes.size(), sizes_only, nullptr);
    EXPECT_EQ(r.video, nullptr);
    return bitmap_ptr(r.bitmap);
}

// The bitmap keeps audio as plain bytes. Copying them with memcpy reads the floats without
// assuming anything about the alignment of that storage.
std::vector<float> samples_of(const mtmd_bitmap & b) {
    std::vector<float> v(b.data.size() / sizeof(float));
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!v.empty()) {
        memcpy(v.data(), b.data.data(), v.size() * sizeof(float));
    }
    return v;
}

// Amplitude of the tone of frequency f (Hz) in x at rate sr, by a least-squares fit of a sine and
// a cosine over x[skip, size - skip), in double precision.
double tone_amplitude(const std::vector<float> & x, double f, double sr, size_t skip) {
    // Sums for the normal equations of x = a * sin + b * cos: the products of the two basis waves
    // with each other, and of each with the signal.
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    // Written as i + skip < size because size - skip would wrap round for a signal shorter than
    // skip. For 16000 samples and a skip of 2000 it covers 2000 to 13999, which at 440 Hz and 16
    // kHz is 330 whole periods.
    for (size_t i = skip; i + skip < x.size(); ++i) {
        const double w = 2.0 * M_PI * f * (double) i / sr;
        const double s = std::sin(w);
        const double c = std::cos(w);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    // The 2 x 2 system is solved by Cramer's rule. With an empty window det is 0 and the result is
    // NaN, which fails the caller's EXPECT_NEAR.
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    // Joining both parts makes the result independent of phase, so a delay added by a coder or
    // resampler does not change the amplitude.
    return std::sqrt(a * a + b * b);
}

std::vector<float> tone(size_t n, double f, double sr, double amp) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (float) (amp * std::sin(2.0 * M_PI * f * (double) i / sr));
    }
    return v;
}

// A 16 x 12 picture: smooth ramps, so that lossy coding keeps it close.
std::vector<unsigned char> test_picture(uint32_t nx, uint32_t ny, bool with_alpha) {
    // Both sides must be at least 2, since each side less one is a divisor. At 16 x 12 the red of
    // column 5 is 5 * 255 / 15 = 85, and the last pixel is 255 in all three colours.
    std::vector<unsigned char> px;
    for (uint32_t y = 0; y < ny; ++y) {
        for (uint32_t x = 0; x < nx; ++x) {
            px.push_back((unsigned char) (x * 255 / (nx - 1)));
            px.push_back((unsigned char) (y * 255 / (ny - 1)));
            px.push_back((unsigned char) ((x + y) * 255 / (nx + ny - 2)));
            if (with_alpha) {
                // Alpha falls from 255 to 135 over 16 columns. As it is mostly below 255, a
                // decoder that blended or premultiplied the colours would miss the exact match
                // asked of the RGBA row. Beyond 32 columns the subtraction would wrap.
                px.push_back((unsigned char) (255 - x * 8));
            }
        }
    }
    return px;
}

// Colours of one bit per channel: exact in any palette ffmpeg makes for GIF.
std::vector<unsigned char> palette_picture(uint32_t nx, uint32_t ny) {
    std::vector<unsigned char> px;
    for (uint32_t y = 0; y < ny; ++y) {
        for (uint32_t x = 0; x < nx; ++x) {
            // Blocks of 4 x 3 pixels share a colour, and the three bits of k switch red, green and
            // blue. The corner pixel x = 15, y = 11 has k = 3 + 3 = 6, so it is 0, 255, 255. At 16
            // x 12 k stops at 6, so white does not occur.
            const uint32_t k = (x / 4 + y / 3) % 8;
            px.push_back(k & 1 ? 255 : 0);
            px.push_back(k & 2 ? 255 : 0);
            px.push_back(k & 4 ? 255 : 0);
        }
    }
    return px;
}

}   // namespace

TEST(MtmdHelperDecode, PicturesBecomeRgb) {
    REQUIRE_PROGRAM("ffmpeg");
    const uint32_t nx = 16, ny = 12;
    struct row {
        const char * name;
        const char * in_fmt;   // raw input pixel format
        const char * out_ext;
        const char * out_fmt;   // pixel format written
        bool palette;           // the reference is ffmpeg's own reading of the file (its palette)
        int max_err;            // largest per-channel difference allowed
    };
    // Lossless files must match exactly. The 16-bit PNG is compared after its samples are brought
    // back to 8 bits, so one level of rounding is allowed, and JPEG gets a wide bound because its
    // coding is lossy.
    const std::vector<row> rows = {
        {"png-rgb", "rgb24", "png", "rgb24", false, 0},     {"png-rgba", "rgba", "png", "rgba", false, 0},
        {"png-16bit", "rgb24", "png", "rgb48be", false, 1}, {"jpeg", "rgb24", "jpg", "yuvj444p", false, 24},
        {"bmp", "rgb24", "bmp", "bgr24", false, 0},         {"gif", "rgb24", "gif", "rgb8", true, 0},
    };
    // The context does have an audio encoder, so the is_audio check below shows that pictures are
    // told apart by their bytes and not by a lack of audio support.
    audio_ctx actx(16000);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const bool alpha = std::string(r.in_fmt) == "rgba";
        const std::vector<unsigned char> src = r.palette ? palette_picture(nx, ny) : test_picture(nx, ny, alpha);
        const std::string raw = temp_path(std::string(r.name) + ".raw");
        const std::string out = temp_path(std::string(r.name) + "." + r.out_ext);
        write_bytes(raw, src);
        run_ok("ffmpeg", {"-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", r.in_fmt, "-s",
                          std::to_string(nx) + "x" + std::to_string(ny), "-i", raw, "-frames:v", "1", "-pix_fmt",
                          r.out_fmt, out});
        const std::vector<unsigned char> bytes = read_bytes(out);
        std::vector<unsigned char> ref = src;
        // rgb8 has too few levels to be sure of keeping the source colours, so the GIF is read
        // back through ffmpeg. This leaves the encoder's choice of palette out of the comparison.
        if (r.palette) {
            const std::string back = temp_path(std::string(r.name) + ".back.raw");
            run_ok("ffmpeg", {"-y", "-loglevel", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "rgb24", back});
            ref = read_bytes(back);
            // The pixel loop indexes ref without further checks, so a short read has to stop the
            // test here.
            ASSERT_EQ(ref.size(), (size_t) nx * ny * 3);
        }
        bitmap_ptr b = decode(&actx.ctx, bytes);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->nx, nx);
        EXPECT_EQ(b->ny, ny);
        EXPECT_FALSE(b->is_audio);
        ASSERT_EQ(b->data.size(), (size_t) nx * ny * 3);
        // The bitmap has three channels whatever the file holds, while the RGBA source has four.
        // Pixel 1 is therefore at bytes 3 to 5 of the bitmap and at 4 to 6 of the source.
        const size_t stride = alpha ? 4 : 3;
        int worst = 0;
        for (size_t p = 0; p < (size_t) nx * ny; ++p) {
            for (size_t c = 0; c < 3; ++c) {
                worst = std::max(worst, std::abs((int) b->data[p * 3 + c] - (int) ref[p * stride + c]));
            }
        }
        EXPECT_LE(worst, r.max_err);

        // the id is the digest of the whole file, as sha256sum gives it
        const std::string sum = run_out("sha256sum", {out}).substr(0, 64);
        // sha256sum prints the digest as 64 hex digits followed by the file name, hence the cut at
        // 64.
        EXPECT_EQ(std::string(mtmd_bitmap_get_id(b.get())), sum);

        // A sizes-only decode reports the dimensions but leaves both the pixels and the id empty,
        // so such a bitmap cannot be identified by its id.
        bitmap_ptr sized = decode(&actx.ctx, bytes, true);
        ASSERT_NE(sized, nullptr);
        EXPECT_EQ(sized->nx, nx);
        EXPECT_EQ(sized->ny, ny);
        EXPECT_TRUE(sized->data.empty());
        EXPECT_STREQ(mtmd_bitmap_get_id(sized.get()), "");

        mtmd_helper_media_info info;
        ASSERT_EQ(mtmd_helper_probe_media(bytes.data(), bytes.size(), nullptr, &info), 0);
        // The kinds seen in these tests are 1 for a picture, 2 for audio and 0 when the probe
        // recognised nothing.
        EXPECT_EQ(info.kind, 1);
        EXPECT_EQ(info.width, (int32_t) nx);
        EXPECT_EQ(info.height, (int32_t) ny);
        // For a picture, duration and frame count are -1, meaning not applicable, rather than 0.
        EXPECT_EQ(info.duration, -1.0f);
        EXPECT_EQ(info.n_frames, -1);
    }
}

TEST(MtmdHelperDecode, IdFollowsEveryByte) {
    REQUIRE_PROGRAM("ffmpeg");
    const std::string raw = temp_path("id.raw");
    const std::string png = temp_path("id.png");
    write_bytes(raw, test_picture(4, 4, false));
    run_ok("ffmpeg", {"-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "4x4", "-i", raw,
                      "-frames:v", "1", png});
    std::vector<unsigned char> a = read_bytes(png);
    // No audio encoder is needed to decode a picture.
    audio_ctx actx(-1);
    bitmap_ptr first = decode(&actx.ctx, a);
    bitmap_ptr second = decode(&actx.ctx, a);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(strlen(mtmd_bitmap_get_id(first.get())), 64u);
    EXPECT_STREQ(mtmd_bitmap_get_id(first.get()), mtmd_bitmap_get_id(second.get()));
    a.push_back(0);   // trailing bytes after the picture's end are ignored by the decoder, not by the id
    bitmap_ptr changed = decode(&actx.ctx, a);
    ASSERT_NE(changed, nullptr);
    EXPECT_STRNE(mtmd_bitmap_get_id(first.get()), mtmd_bitmap_get_id(changed.get()));
}

TEST(MtmdHelperDecode, AudioFilesBecomeMonoAtTheEncoderRate) {
    REQUIRE_PROGRAM("ffmpeg");
    REQUIRE_PROGRAM("sox");
    struct row {
        const char * name;
        int32_t rate;
        int channels;
        std::vector<std::string> encode;   // ffmpeg output options
        const char * ext;
        double tol_db;                 // amplitude of the fitted tone against the made one
        int first_byte, second_byte;   // the file's first two bytes
        // This also chooses where the expected length comes from: above 1 the test uses the count
        // it generated, otherwise the count soxi reads from the file.
        double count_tol;              // samples; MP3 adds the coder's delay and frame padding
    };
    // ffmpeg starts an MP3 with an ID3v2 tag by default. The last row turns off both the tag and
    // the Xing frame, so the file opens directly with a frame sync and the other way of
    // recognising MP3 is covered.
    const std::vector<row> rows = {
        {"wav-16k", 16000, 1, {"-c:a", "pcm_f32le"}, "wav", 0.01, 'R', 'I', 1},
        {"wav-stereo-44k", 44100, 2, {"-c:a", "pcm_s16le"}, "wav", 0.1, 'R', 'I', 1},
        {"flac-48k-stereo", 48000, 2, {"-c:a", "flac"}, "flac", 0.1, 'f', 'L', 1},
        {"mp3-id3", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "192k"}, "mp3", 0.5, 'I', 'D', 1000},
        {"mp3-frame-sync",
         48000,
         1,
         {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_xing", "0"},
         "mp3",
         0.5,
         0xFF,
         0xFB,
         1000},
    };
    audio_ctx actx(16000);
    const double f = 440.0;
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // the left channel at 0.5, the right at 0.3: the mono average is a 0.4 tone
        const size_t n = (size_t) r.rate;   // one second
        std::vector<float> interleaved;
        const std::vector<float> left = tone(n, f, r.rate, 0.5);
        const std::vector<float> right = tone(n, f, r.rate, 0.3);
        for (size_t i = 0; i < n; ++i) {
            // A mono file gets the average already made, (0.5 + 0.3) / 2 = 0.4, so one expected
            // amplitude serves every row.
            interleaved.push_back(r.channels == 1 ? (left[i] + right[i]) * 0.5f : left[i]);
            if (r.channels == 2) {
                interleaved.push_back(right[i]);
            }
        }
        const std::string raw = temp_path(std::string(r.name) + ".f32");
        const std::string out = temp_path(std::string(r.name) + "." + r.ext);
        write_floats(raw, interleaved);
        std::vector<std::string> args = {
            "-y", "-loglevel", "error", "-f", "f32le", "-ar", std::to_string(r.rate), "-ac", std::to_string(r.channels),
            "-i", raw};
        // ffmpeg applies options to the next file named, so the encoder options must stand after
        // the input and before the output path.
        args.insert(args.end(), r.encode.begin(), r.encode.end());
        args.push_back(out);
        run_ok("ffmpeg", args);
        const std::vector<unsigned char> bytes = read_bytes(out);
        ASSERT_GE(bytes.size(), 12u);
        EXPECT_EQ(bytes[0], r.first_byte);
        EXPECT_EQ(bytes[1], r.second_byte);

        bitmap_ptr b = decode(&actx.ctx, bytes);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->is_audio);
        EXPECT_EQ(b->ny, 1u);
        ASSERT_EQ(b->data.size(), (size_t) b->nx * sizeof(float));
        // sox reads the file's own sample count (one second made): the bitmap holds that many at 16 kHz
        const long long frames = r.count_tol > 1 ? (long long) n : std::atoll(run_out("soxi", {"-s", out}).c_str());
        ASSERT_GT(frames, 0);
        // The length at 16 kHz is rounded up, so a leftover fraction of a sample still counts as
        // one.
        const long long want = (frames * 16000 + r.rate - 1) / r.rate;
        EXPECT_NEAR((double) b->nx, (double) want, r.count_tol);
        const std::vector<float> mono = samples_of(*b);
        // Leaving out 2000 samples at each end keeps the resampler's edges and the silence MP3
        // coding adds out of the fit.
        const double amp = tone_amplitude(mono, f, 16000.0, 2000);
        // The error is in decibels. Taking the left channel alone would give 0.5, about 1.9 dB too
        // loud, and the right alone about 2.5 dB too quiet, both well outside the widest tolerance
        // of 0.5.
        EXPECT_NEAR(20.0 * std::log10(amp / 0.4), 0.0, r.tol_db) << "amplitude " << amp;
        EXPECT_EQ(std::string(mtmd_bitmap_get_id(b.get())), run_out("sha256sum", {out}).substr(0, 64));

        bitmap_ptr sized = decode(&actx.ctx, bytes, true);
        ASSERT_NE(sized, nullptr);
        EXPECT_EQ(sized->nx, b->nx);
        EXPECT_TRUE(sized->data.empty());
        EXPECT_STREQ(mtmd_bitmap_get_id(sized.get()), "");
    }
}

TEST(MtmdHelperDecode, SpeechFromEspeak) {
    REQUIRE_PROGRAM("espeak-ng");
    REQUIRE_PROGRAM("sox");
    const std::string wav = temp_path("speech.wav");
    run_ok("espeak-ng", {"-w", wav, "media decoding"});
    const std::vector<unsigned char> bytes = read_bytes(wav);
    const long long frames = std::atoll(run_out("soxi", {"-s", wav}).c_str());
    // The rate is read from the file instead of being assumed, because the synthesiser chooses it.
    const long long rate = std::atoll(run_out("soxi", {"-r", wav}).c_str());
    ASSERT_GT(frames, 0);
    ASSERT_GT(rate, 0);
    audio_ctx actx(16000);
    bitmap_ptr b = decode(&actx.ctx, bytes);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((long long) b->nx, (frames * 16000 + rate - 1) / rate);
    double energy = 0;
    for (float v : samples_of(*b)) {
        energy += (double) v * v;
    }
    EXPECT_GT(energy, 1.0);   // speech, not silence

    mtmd_helper_media_info info;
    ASSERT_EQ(mtmd_helper_probe_media(bytes.data(), bytes.size(), nullptr, &info), 0);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.sample_rate, rate);
    EXPECT_NEAR(info.duration, (double) frames / (double) rate, 1e-4);
}

TEST(MtmdHelperDecode, AudioTestAndFailures) {
    // A bare header whose length field, 4, covers just the word WAVE. It is enough to be taken for
    // audio, but there is no format or data chunk to read.
    std::vector<unsigned char> riff12 = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    std::vector<unsigned char> riff11(riff12.begin(), riff12.end() - 1);
    // An MPEG frame sync needs the top three bits of the second byte set. 0xDF & 0xE0 is 0xC0, so
    // this fails, while 0xFB & 0xE0 is 0xE0 and passes.
    std::vector<unsigned char> not_sync = {0xFF, 0xDF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // WebP is a RIFF file as well, so only bytes 8 to 11 tell it from a WAVE.
    std::vector<unsigned char> webp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
    const std::string no_audio = "This model does not support audio input\n";
    const std::string bad_wav = "Unable to read WAV audio file from buffer\n";
    const std::string no_kind = "mtmd_helper_bitmap_init_impl: failed to decode buffer as either image/audio/video\n";
    const std::string no_webp = "mtmd_helper_bitmap_init_impl: failed to decode webp buffer\n";
    struct row {
        const char * name;
        std::vector<unsigned char> bytes;
        int32_t rate;
        std::string message;
        bool to_video_decoder = false;   // goes to the video decoder, whose messages come first
    };
    // The rows with rate -1 expect the message about missing audio support even though their bytes
    // hold no playable sound: the missing encoder is reported before any decoding is tried.
    const std::vector<row> rows = {
        {"12-byte RIFF/WAVE", riff12, 16000, bad_wav},
        {"11 bytes are never audio", riff11, 16000, no_kind, true},
        {"0xFF 0xDF is no frame sync", not_sync, 16000, no_kind, true},
        {"frame sync without an audio encoder", {0xFF, 0xFB, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, no_audio},
        {"ID3 without an audio encoder", {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0, 0, 0}, -1, no_audio},
        {"fLaC without an audio encoder", {'f', 'L', 'a', 'C', 0, 0, 0, 0x22, 0, 0, 0, 0}, -1, no_audio},
        {"WAVE without an audio encoder", riff12, -1, no_audio},
        {"WebP without a video decoder", webp, 16000, no_webp, true},
        {"empty buffer", {}, 16000, no_kind, true},
    };
    // the built-in video decoder pointed at a directory without its programs
    const std::string no_programs = temp_path("no-programs");
    mkdir(no_programs.c_str(), 0700);
    mtmd_helper_params params = mtmd_helper_params_default();
    // params keeps only the pointer, so no_programs must live as long as the calls that use it.
    params.video_ffmpeg_dir = no_programs.c_str();
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        audio_ctx actx(r.rate);
        helper_log log;
        mtmd_helper_bitmap_result res =
            mtmd_helper_bitmap_init_from_buf(&actx.ctx, r.bytes.data(), r.bytes.size(), false, &params);
        EXPECT_EQ(res.bitmap, nullptr);
        EXPECT_EQ(res.video, nullptr);
        if (r.to_video_decoder) {
            std::vector<std::string> want;
            // With no bytes there is nothing to hand to ffprobe, so the launch message is absent
            // and the name in the next message is empty.
            if (!r.bytes.empty()) {
                want.push_back("probe: failed to launch ffprobe\n");
            }
            want.push_back(std::string("ffmpeg_open: ffprobe failed for '") + (r.bytes.empty() ? "" : "<buffer>") +
                           "' (is ffprobe in PATH?)\n");
            want.push_back("video_open: the video decoder failed to open the video\n");
            want.push_back(r.message);
            // The whole list is compared, so the order counts: the video decoder's messages first,
            // then the caller's summary.
            EXPECT_EQ(log.errors, want);
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], r.message);
        }
        mtmd_bitmap_free(res.bitmap);
    }
}

TEST(MtmdHelperDecode, ShortWaves) {
    // a one-frame file makes a one-sample bitmap; a file without frames an empty one
    struct row {
        size_t frames;
        int32_t rate;
        uint32_t want;
    };
    // The wanted sizes follow the same rounding up: 3 frames at 48 kHz are exactly 1 sample, 4 are
    // 1.33 and become 2, and 1 is a third and becomes 1.
    const std::vector<row> rows = {{1, 16000, 1}, {1, 48000, 1}, {0, 16000, 0}, {3, 48000, 1}, {4, 48000, 2}};
    audio_ctx actx(16000);
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.frames) + " at " + std::to_string(r.rate));
        std::vector<uint8_t> wav;
        const std::vector<float> s(r.frames, 0.25f);
        ASSERT_TRUE(wav_write_pcm16(wav, s, r.rate, 1));
        bitmap_ptr b = decode(&actx.ctx, std::vector<unsigned char>(wav.begin(), wav.end()));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->nx, r.want);
        const std::vector<float> got = samples_of(*b);
        ASSERT_EQ(got.size(), (size_t) r.want);
        // Values are compared only where no resampling took place; the tolerance is one step of
        // 16-bit PCM.
        if (r.rate == 16000) {
            for (float v : got) {
                EXPECT_NEAR(v, 0.25f, 1.0f / 32768.0f);
            }
        }
    }
}

TEST(MtmdHelperDecode, ProbeOfAudio) {
    struct row {
        size_t frames;
        int32_t rate;
        uint16_t channels;
    };
    const std::vector<row> rows = {{48000, 48000, 2}, {48000, 48000, 1}, {8000, 16000, 1}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.frames) + " at " + std::to_string(r.rate));
        std::vector<uint8_t> wav;
        // The header needs the size of the data in bytes before any sample is appended: frames
        // times channels times 2, so 192000 for the stereo row.
        wav_write_header(wav, (uint32_t) (r.frames * r.channels * 2), r.rate, r.channels);
        const std::vector<float> s(r.frames * r.channels, 0.0f);
        wav_append_pcm16(wav, s.data(), s.size());
        mtmd_helper_media_info info;
        ASSERT_EQ(mtmd_helper_probe_media(wav.data(), wav.size(), nullptr, &info), 0);
        EXPECT_EQ(info.kind, 2);
        EXPECT_EQ(info.sample_rate, r.rate);
        // Duration counts frames, not single samples, so the stereo and the mono row at 48 kHz
        // both last one second.
        EXPECT_FLOAT_EQ(info.duration, (float) r.frames / (float) r.rate);
        EXPECT_EQ(info.width, 0);
        EXPECT_EQ(info.n_frames, -1);
    }
    const unsigned char junk[] = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    mtmd_helper_media_info info;
    // A value the probe would not return is planted first, so that the 0 below proves the struct
    // is reset on failure too.
    info.kind = 7;
    EXPECT_EQ(mtmd_helper_probe_media(junk, sizeof(junk), nullptr, &info), 1);
    EXPECT_EQ(info.kind, 0);
    EXPECT_EQ(info.duration, -1.0f);
    EXPECT_EQ(mtmd_helper_probe_media(junk, 5, nullptr, &info), 1);
}

TEST(MtmdHelperDecode, DefaultParams) {
    const mtmd_helper_params p = mtmd_helper_params_default();
    EXPECT_EQ(p.video_fps, 4.0f);
    EXPECT_EQ(p.video_ffmpeg_dir, nullptr);
    // The interval is in milliseconds: at 4 frames per second, 5000 puts a timestamp on every 20th
    // frame.
    EXPECT_EQ(p.video_timestamp_interval, 5000);
    EXPECT_FALSE(p.video_no_soundtrack);
    EXPECT_EQ(p.video_decoder, nullptr);
}

TEST(MtmdHelperLog, LongMessagesArriveWholeOnBothChannels) {
    helper_log log;
    // The lengths lie on both sides of 128 and far beyond it, so a formatter that cut text at a
    // fixed buffer or lost the last character would show.
    for (size_t n : {1u, 127u, 128u, 129u, 5000u}) {
        const std::string text(n, 'x');
        log.lines.clear();
        mtmd_helper_log(NABLA_LOG_LEVEL_WARN, "%s", text.c_str());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], text);
        // one setter redirects the library's channel too
        MTMD_LOG_WARN("%s", text.c_str());
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[1], text);
    }
    log.lines.clear();
    // A null format must be dropped without a line being logged.
    mtmd_helper_log(NABLA_LOG_LEVEL_WARN, nullptr);
    EXPECT_TRUE(log.lines.empty());
}

TEST(MtmdBitmap, Constructors) {
    const unsigned char px[6] = {1, 2, 3, 4, 5, 6};
    bitmap_ptr img(mtmd_bitmap_init(2, 1, px));
    EXPECT_EQ(img->data, std::vector<unsigned char>(px, px + 6));
    EXPECT_FALSE(img->is_audio);
    // Null pixels give a bitmap that has a size but no storage, the same shape a sizes-only decode
    // returns.
    bitmap_ptr bare(mtmd_bitmap_init(640, 480, nullptr));
    EXPECT_TRUE(bare->data.empty());
    EXPECT_EQ(bare->nx, 640u);

    const float s[3] = {0.5f, -1.0f, 0.25f};
    // Audio uses the picture fields: nx holds the sample count and ny is 1.
    bitmap_ptr audio(mtmd_bitmap_init_from_audio(3, s));
    EXPECT_TRUE(audio->is_audio);
    EXPECT_EQ(audio->ny, 1u);
    EXPECT_EQ(samples_of(*audio), std::vector<float>(s, s + 3));

    bitmap_ptr lazy(mtmd_bitmap_init_lazy(nullptr, nullptr, nullptr));
    EXPECT_STREQ(mtmd_bitmap_get_id(lazy.get()), "");
    mtmd_bitmap_set_id(lazy.get(), "abc");
    EXPECT_STREQ(mtmd_bitmap_get_id(lazy.get()), "abc");
    // Null clears the id, and likewise the text further down, so neither getter nor field is left
    // pointing at nothing.
    mtmd_bitmap_set_id(lazy.get(), nullptr);
    EXPECT_STREQ(mtmd_bitmap_get_id(lazy.get()), "");
    mtmd_bitmap_set_text(audio.get(), "hello");
    EXPECT_EQ(audio->text, "hello");
    mtmd_bitmap_set_text(audio.get(), nullptr);
    EXPECT_EQ(audio->text, "");
    mtmd_bitmap_set_mergeable(img.get(), true);
    mtmd_bitmap_set_is_video(img.get(), true);
    EXPECT_TRUE(img->mergeable);
    EXPECT_TRUE(img->is_video);
    EXPECT_FALSE(mtmd_bitmap_is_precomputed(img.get()));
    // Freeing null has to be harmless, because AudioTestAndFailures passes its null results
    // straight to this function.
    mtmd_bitmap_free(nullptr);
}
