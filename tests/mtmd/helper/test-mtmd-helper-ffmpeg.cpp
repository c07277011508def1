// The built-in video decoder. Fake ffprobe and ffmpeg scripts record their arguments and print
// canned output: the three command lines in buffer and path mode, probe parsing, an error pipe
// that is never read by the program's reader, and a child that leaves while it is fed. Then the
// real programs on clips made with lavfi: frames against ffmpeg's own rgb24 dump of the same
// command, frame plans and labels, soundtracks, WebP pictures, and playlists that must not reach
// files or URLs. A case whose program is missing fails naming it under CI or when
// scripts/setup.sh installs it (outside-programs.h).
#include "image/mtmd-bitmap.h"
#include "context/mtmd-context.h"
#include "video/mtmd-helper-ffmpeg.h"
#include "base/mtmd-helper-log.h"
#include "video/mtmd-helper-video.h"
#include "image/mtmd-image-preproc.h"
#include "loader/mtmd-model.h"
#include "loader/mtmd-projector-types.h"
#include "mtmd.h"

#include "child-run.h"
#include "mtmd-media-support.h"
#include "poll-until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
using tarn_test::pairing_ctx;

#define REQUIRE_FFMPEG()                 \
    do {                                 \
        TARN_REQUIRE_PROGRAM("ffmpeg");  \
        TARN_REQUIRE_PROGRAM("ffprobe"); \
    } while (0)

void write_bytes(const std::string & path, const std::string & bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), (std::streamsize) bytes.size());
}

std::string read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const std::string & path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        out.push_back(line);
    }
    return out;
}

std::string fresh_dir(const std::string & name) {
    const std::string dir = testing::TempDir() + "mtmd-ffmpeg-" + name + "-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

// ffprobe prints probe.txt, ffmpeg frames.bin or, for the soundtrack, sound.bin; both first write
// stderr.bin to their error output, and ffprobe reads only 1 KiB of its input when short-read
// exists.
std::string make_fakes(const std::string & name) {
    const std::string dir = fresh_dir(name);
    const std::string probe = "#!/bin/sh\n"
                              "d=$(dirname \"$0\")\n"
                              "printf '%s\\n' \"$0\" \"$@\" > \"$d/ffprobe.args\"\n"
                              "[ -f \"$d/stderr.bin\" ] && cat \"$d/stderr.bin\" >&2\n"
                              "[ -f \"$d/short-read\" ] && head -c 1024 > /dev/null\n"
                              "cat \"$d/probe.txt\"\n";
    const std::string ffmpeg = "#!/bin/sh\n"
                               "d=$(dirname \"$0\")\n"
                               "n=frames\n"
                               "for a in \"$@\"; do [ \"$a\" = f32le ] && n=sound; done\n"
                               "printf '%s\\n' \"$0\" \"$@\" > \"$d/ffmpeg-$n.args\"\n"
                               "[ -f \"$d/stderr.bin\" ] && cat \"$d/stderr.bin\" >&2\n"
                               "cat \"$d/$n.bin\"\n";
    write_bytes(dir + "/ffprobe", probe);
    write_bytes(dir + "/ffmpeg", ffmpeg);
    chmod((dir + "/ffprobe").c_str(), 0755);
    chmod((dir + "/ffmpeg").c_str(), 0755);
    write_bytes(dir + "/frames.bin", "");
    write_bytes(dir + "/sound.bin", "");
    return dir;
}

const std::string k_probe_1080 = "width=1920\nheight=1080\nsample_aspect_ratio=1:1\nr_frame_rate=30/1\n"
                                 "nb_frames=300\nduration=10.000000\nstart_time=0.000000\n";

struct decoder_ptr {
    void * d = nullptr;
    ~decoder_ptr() { ffmpeg_close(d); }
};

// The clip opened from its path, or from its bytes in memory.
void * open_clip(bool buffer, const std::string & clip, const std::string & bytes, mtmd_helper_video_info & info) {
    return ffmpeg_open(nullptr, buffer ? nullptr : clip.c_str(),
                       buffer ? (const unsigned char *) bytes.data() : nullptr, buffer ? bytes.size() : 0, &info);
}

// Every frame the started decoder gives, one after another.
std::string read_all_frames(void * d, uint32_t w, uint32_t h) {
    std::string got;
    std::vector<unsigned char> frame((size_t) w * h * 3);
    while (ffmpeg_read_frame(d, frame.data(), w, h)) {
        got.append((const char *) frame.data(), frame.size());
    }
    return got;
}

std::vector<std::string> input_part(bool buffer, const std::string & path, bool with_i) {
    std::vector<std::string> v;
    if (buffer) {
        v = {"-read_ahead_limit", "-1", "-protocol_whitelist", "cache,pipe"};
    } else {
        v = {"-protocol_whitelist", "file"};
    }
    if (with_i) {
        v.push_back("-i");
    }
    v.push_back(buffer ? "cache:pipe:0" : path);
    return v;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Debug lines of the helper channel dropped while it lives.
struct quiet_log {
    quiet_log() { mtmd_helper_log_set(callback, nullptr); }
    ~quiet_log() { mtmd_helper_log_set(nullptr, nullptr); }
    static void callback(nabla_log_level level, const char * text, void *) {
        if (level != NABLA_LOG_LEVEL_DEBUG) {
            fputs(text, stderr);
        }
    }
};

}   // namespace

TEST(MtmdHelperFfmpeg, ProgramPaths) {
    struct row {
        const char * dir;
        const char * want;
    };
    for (const row & r : std::vector<row>{{nullptr, "ffmpeg"},
                                          {"", "ffmpeg"},
                                          {"/opt/ff", "/opt/ff/ffmpeg"},
                                          {"/opt/ff/", "/opt/ff/ffmpeg"},
                                          {"bin", "bin/ffmpeg"}}) {
        EXPECT_EQ(ffmpeg_program_path(r.dir, "ffmpeg"), r.want) << (r.dir ? r.dir : "null");
    }
    EXPECT_EQ(ffmpeg_program_path("/x", "ffprobe"), "/x/ffprobe");
}

TEST(MtmdHelperFfmpeg, CommandLinesInBufferAndPathMode) {
    quiet_log quiet;
    const std::string dir = make_fakes("args");
    // a 4:2:0 stream: frames at its own size come as yuv420p, scaled ones as rgb24
    write_bytes(dir + "/probe.txt", k_probe_1080 + "pix_fmt=yuv420p\ncolor_space=unknown\ncolor_range=tv\n");
    write_bytes(dir + "/sound.bin", std::string(64, '\0'));
    const std::string media = dir + "/clip.mkv";
    write_bytes(media, "not really a clip");
    struct frames_row {
        uint32_t w, h;
        float fps;
        std::vector<std::string> filter;
        const char * pix_fmt;
    };
    const std::string bicubic =
        "format=rgb24,scale=448:252:flags=bicubic+accurate_rnd+full_chroma_int:param0=0:param1=0.5";
    const std::vector<frames_row> frames_rows = {
        {1920, 1080, 2.0f, {"-vf", "fps=2.000000"}, "yuv420p"},
        {960, 540, 2.0f, {"-vf", "fps=2.000000,scale=960:540"}, "rgb24"},
        {448, 252, 0.0f, {"-vf", bicubic}, "rgb24"},
        {1920, 1080, 0.0f, {}, "yuv420p"},
    };
    const std::vector<std::string> probe_head = {
        dir + "/ffprobe",
        "-v",
        "quiet",
        "-show_entries",
        "stream=width,height,sample_aspect_ratio,r_frame_rate,nb_frames,duration,start_time,pix_fmt,color_space,"
        "color_range:stream_side_data=rotation",
        "-select_streams",
        "v:0",
        "-of",
        "default=noprint_wrappers=1"};
    for (const bool buffer : {true, false}) {
        for (const frames_row & r : frames_rows) {
            SCOPED_TRACE((buffer ? "buffer " : "path ") + std::to_string(r.w) + "x" + std::to_string(r.h));
            const std::string bytes = "some media bytes";
            decoder_ptr d;
            mtmd_helper_video_info info;
            d.d =
                ffmpeg_open((void *) dir.c_str(), buffer ? nullptr : media.c_str(),
                            buffer ? (const unsigned char *) bytes.data() : nullptr, buffer ? bytes.size() : 0, &info);
            ASSERT_NE(d.d, nullptr);
            EXPECT_EQ(read_lines(dir + "/ffprobe.args"), cat(probe_head, input_part(buffer, media, false)));
            bool resamples = !(r.fps > 0);
            ASSERT_TRUE(ffmpeg_start_op(d.d, r.w, r.h, r.fps, &resamples));
            EXPECT_EQ(resamples, r.fps > 0);
            size_t n = 0;
            ASSERT_NE(ffmpeg_get_soundtrack(d.d, 16000, &n), nullptr);
            EXPECT_EQ(n, 16u);
            EXPECT_EQ(ffmpeg_frame_pix_fmt(d.d), r.pix_fmt);
            // the fake prints no frames: the end of its output means that it has run
            std::vector<unsigned char> px((size_t) r.w * r.h * 3);
            EXPECT_FALSE(ffmpeg_read_frame(d.d, px.data(), r.w, r.h));
            ffmpeg_close(d.d);
            d.d = nullptr;
            EXPECT_EQ(read_lines(dir + "/ffmpeg-frames.args"),
                      cat(cat(cat({dir + "/ffmpeg", "-nostdin"}, input_part(buffer, media, true)), r.filter),
                          {"-f", "rawvideo", "-pix_fmt", r.pix_fmt, "pipe:1", "-loglevel", "error"}));
            EXPECT_EQ(read_lines(dir + "/ffmpeg-sound.args"),
                      cat(cat({dir + "/ffmpeg", "-nostdin"}, input_part(buffer, media, true)),
                          {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-f", "f32le", "pipe:1", "-loglevel",
                           "error"}));
        }
    }
}

TEST(MtmdHelperFfmpeg, ProbeParsing) {
    quiet_log quiet;
    const std::string dir = make_fakes("probe");
    struct row {
        const char * name;
        std::string text;
        bool ok;
        uint32_t width, height, raw_width, raw_height;
        float fps;
        int32_t n_frames;
        float duration;
    };
    const std::string base = "r_frame_rate=25/1\nnb_frames=50\nduration=2.000000\n";
    const std::vector<row> rows = {
        {"4:3 pixels", "width=720\nheight=480\nsample_aspect_ratio=4:3\n" + base, true, 960, 480, 720, 480, 25.0f, 50,
         2.0f},
        {"0:1 keeps", "width=720\nheight=480\nsample_aspect_ratio=0:1\n" + base, true, 720, 480, 720, 480, 25.0f, 50,
         2.0f},
        {"N/A keeps", "width=720\nheight=480\nsample_aspect_ratio=N/A\n" + base, true, 720, 480, 720, 480, 25.0f, 50,
         2.0f},
        {"rotation -90", "width=640\nheight=360\nrotation=-90\n" + base, true, 360, 640, 360, 640, 25.0f, 50, 2.0f},
        {"rotation 270", "width=640\nheight=360\nrotation=270\n" + base, true, 360, 640, 360, 640, 25.0f, 50, 2.0f},
        {"rotation 180", "width=640\nheight=360\nrotation=180\n" + base, true, 640, 360, 640, 360, 25.0f, 50, 2.0f},
        {"NTSC rate", "width=64\nheight=48\nr_frame_rate=30000/1001\n", true, 64, 48, 64, 48, 30000.0f / 1001.0f, -1,
         -1.0f},
        {"0/0 rate", "width=64\nheight=48\nr_frame_rate=0/0\n", false, 64, 48, 64, 48, 0.0f, -1, -1.0f},
        {"width 0", "width=0\nheight=48\nr_frame_rate=25/1\n", false, 0, 48, 0, 48, 25.0f, -1, -1.0f},
        {"N/A counts", "width=64\nheight=48\nr_frame_rate=25/1\nnb_frames=N/A\nduration=N/A\n", true, 64, 48, 64, 48,
         25.0f, -1, -1.0f},
        {"nothing", "garbage\n", false, 0, 0, 0, 0, 0.0f, -1, -1.0f},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ffmpeg_probe_result p;
        EXPECT_EQ(ffmpeg_parse_probe(r.text, p), r.ok);
        EXPECT_EQ(p.info.width, r.width);
        EXPECT_EQ(p.info.height, r.height);
        EXPECT_EQ(p.raw_width, r.raw_width);
        EXPECT_EQ(p.raw_height, r.raw_height);
        EXPECT_FLOAT_EQ(p.info.fps, r.fps);
        EXPECT_EQ(p.info.n_frames, r.n_frames);
        EXPECT_EQ(p.info.duration, r.duration);
        // the same through the program
        write_bytes(dir + "/probe.txt", r.text);
        mtmd_helper_video_info info;
        decoder_ptr d;
        d.d = ffmpeg_open((void *) dir.c_str(), nullptr, (const unsigned char *) "xx", 2, &info);
        EXPECT_EQ(d.d != nullptr, r.ok);
        if (d.d != nullptr) {
            EXPECT_EQ(info.width, r.width);
            EXPECT_EQ(info.height, r.height);
            EXPECT_EQ(info.n_frames, r.n_frames);
        }
    }
    EXPECT_NEAR(30000.0 / 1001.0, 29.97, 0.001);
    // a request for the shown size of a 4:3-pixel stream scales from the coded size
    EXPECT_EQ(ffmpeg_frame_filter(960, 480, 2.0f, 720, 480), "fps=2.000000,scale=960:480");
    EXPECT_EQ(ffmpeg_frame_filter(720, 480, 2.0f, 720, 480), "fps=2.000000");
}

// What the frame child is asked to write: the stream's own 4:2:0 format only for a known matrix at
// the coded size with even sides; rgb24 for anything else.
TEST(MtmdHelperFfmpeg, FramePixelFormatFollowsTheStream) {
    struct row {
        const char * name;
        std::string probe;
        uint32_t w, h;
        const char * want;
    };
    const std::string size = "width=640\nheight=360\nr_frame_rate=25/1\n";
    const std::vector<row> rows = {
        {"untagged 4:2:0", size + "pix_fmt=yuv420p\ncolor_space=unknown\ncolor_range=unknown\n", 640, 360, "yuv420p"},
        {"bt709 4:2:0", size + "pix_fmt=yuv420p\ncolor_space=bt709\ncolor_range=tv\n", 640, 360, "yuv420p"},
        {"full range", size + "pix_fmt=yuvj420p\ncolor_space=bt470bg\ncolor_range=pc\n", 640, 360, "yuvj420p"},
        {"scaled", size + "pix_fmt=yuv420p\n", 320, 180, "rgb24"},
        {"bt2020", size + "pix_fmt=yuv420p\ncolor_space=bt2020nc\n", 640, 360, "rgb24"},
        {"4:4:4", size + "pix_fmt=yuv444p\n", 640, 360, "rgb24"},
        {"10 bits", size + "pix_fmt=yuv420p10le\n", 640, 360, "rgb24"},
        {"no pixel format", size, 640, 360, "rgb24"},
        {"odd sides", "width=641\nheight=361\nr_frame_rate=25/1\npix_fmt=yuv420p\n", 641, 361, "rgb24"},
        {"rotated", size + "pix_fmt=yuv420p\nrotation=90\n", 360, 640, "yuv420p"},
        {"4:3 pixels shown wider",
         "width=720\nheight=480\nsample_aspect_ratio=4:3\nr_frame_rate=25/1\npix_fmt=yuv420p\n", 960, 480, "rgb24"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ffmpeg_probe_result p;
        ASSERT_TRUE(ffmpeg_parse_probe(r.probe, p));
        EXPECT_EQ(ffmpeg_frame_pix_fmt_for(p, r.w, r.h), r.want);
    }
}

TEST(MtmdHelperFfmpeg, ErrorOutputAndEarlyExitDoNotStall) {
    quiet_log quiet;
    const std::string dir = make_fakes("stall");
    write_bytes(dir + "/probe.txt", "width=4\nheight=2\nr_frame_rate=25/1\nstart_time=0.5\n");
    write_bytes(dir + "/stderr.bin", std::string(1 << 20, 'e'));
    write_bytes(dir + "/short-read", "");
    std::string frames;
    for (int f = 0; f < 3; f++) {
        frames += std::string(4 * 2 * 3, (char) ('A' + f));
    }
    frames += std::string(5, 'Z');   // a truncated last frame
    write_bytes(dir + "/frames.bin", frames);
    std::string sound;
    for (int i = 0; i < 16000; i++) {
        const float v = (float) i;
        sound.append((const char *) &v, sizeof(v));
    }
    write_bytes(dir + "/sound.bin", sound);
    // 5 MiB fed to an ffprobe that reads 1 KiB and leaves: the feed ends, the process lives on
    const std::string big(5 << 20, 'x');
    mtmd_helper_video_info info;
    decoder_ptr d;
    d.d = ffmpeg_open((void *) dir.c_str(), nullptr, (const unsigned char *) big.data(), big.size(), &info);
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(info.width, 4u);
    size_t n = 0;
    const float * s = ffmpeg_get_soundtrack(d.d, 16000, &n);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(n, 8000u);   // the samples before the video's start are skipped
    EXPECT_EQ(s[0], 8000.0f);
    EXPECT_EQ(s[n - 1], 15999.0f);
    ASSERT_TRUE(ffmpeg_start_op(d.d, 4, 2, 0.0f, nullptr));
    std::vector<unsigned char> frame(4 * 2 * 3);
    ASSERT_TRUE(ffmpeg_read_frame(d.d, frame.data(), 4, 2));
    EXPECT_EQ(frame[0], 'A');
    ASSERT_TRUE(ffmpeg_read_frame(d.d, nullptr, 4, 2));   // skipped
    ASSERT_TRUE(ffmpeg_read_frame(d.d, frame.data(), 4, 2));
    EXPECT_EQ(frame[23], 'C');
    EXPECT_FALSE(ffmpeg_read_frame(d.d, frame.data(), 4, 2));
    EXPECT_FALSE(ffmpeg_read_frame(d.d, frame.data(), 4, 2));
}

namespace {

void run_ffmpeg(const std::vector<std::string> & args) {
    std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    const tarn_test::child_result r = tarn_test::run_child(find_program("ffmpeg"), full);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A lossless lavfi test pattern at fps, size w x h, in an AVI file (which records its frame count).
std::string make_clip(const std::string & name, int w, int h, int fps, double seconds) {
    const std::string path = fresh_dir("clips") + "/" + name + ".avi";
    char src[128];
    snprintf(src, sizeof(src), "testsrc2=size=%dx%d:rate=%d:duration=%g", w, h, fps, seconds);
    run_ffmpeg({"-f", "lavfi", "-i", src, "-c:v", "ffv1", path});
    return path;
}

struct item {
    char kind;
    std::string text;
    std::vector<uint8_t> pixels;
    uint32_t nx = 0, ny = 0;
    std::string id;
    size_t n_samples = 0;
};

std::vector<item> drain_lazy(mtmd_bitmap * lazy) {
    std::vector<item> out;
    for (int i = 0; i < 100000; i++) {
        mtmd_bitmap * b = nullptr;
        char * t = nullptr;
        const int32_t r = lazy->lazy_callback(i, lazy->lazy_user_data, &b, &t);
        if (r != 0) {
            EXPECT_EQ(r, -1);
            break;
        }
        item it;
        if (t != nullptr) {
            it.kind = 't';
            it.text = t;
            free(t);
        } else {
            it.kind = b->is_audio ? 'a' : 'f';
            it.pixels = b->data;
            it.nx = b->nx;
            it.ny = b->ny;
            it.id = b->id;
            it.n_samples = b->is_audio ? b->nx : 0;
            mtmd_bitmap_free(b);
        }
        out.push_back(it);
    }
    return out;
}

}   // namespace

namespace {

// Per channel, the largest and the mean absolute difference of two rgb24 runs.
struct rgb_diff {
    int max[3] = {0, 0, 0};
    double mean[3] = {0.0, 0.0, 0.0};
};

rgb_diff diff_rgb(const uint8_t * a, const uint8_t * b, size_t n_bytes) {
    rgb_diff d;
    double sum[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < n_bytes; i++) {
        const int e = std::abs((int) a[i] - (int) b[i]);
        d.max[i % 3] = std::max(d.max[i % 3], e);
        sum[i % 3] += e;
    }
    for (int c = 0; c < 3; c++) {
        d.mean[c] = n_bytes > 0 ? sum[c] / (double) (n_bytes / 3) : 0.0;
    }
    return d;
}

// Frames ffmpeg wrote as rgb24 are its own dump to the byte; frames converted here from the
// stream's 4:2:0 are within 2 levels of it, and within 0.75 of a level on average, per channel (a
// wrong matrix or range is off by tens of levels).
::testing::AssertionResult close_to_dump(const uint8_t * got, const uint8_t * want, size_t n_bytes,
                                         const std::string & pix_fmt) {
    if (pix_fmt == "rgb24") {
        return memcmp(got, want, n_bytes) == 0 ? ::testing::AssertionSuccess()
                                               : ::testing::AssertionFailure() << "rgb24 frames differ";
    }
    const rgb_diff d = diff_rgb(got, want, n_bytes);
    for (int c = 0; c < 3; c++) {
        if (d.max[c] > 2 || d.mean[c] > 0.75) {
            return ::testing::AssertionFailure() << "channel " << c << ": max " << d.max[c] << ", mean " << d.mean[c];
        }
    }
    return ::testing::AssertionSuccess();
}

}   // namespace

TEST(MtmdHelperFfmpegReal, FramesEqualFfmpegsOwnDump) {
    REQUIRE_FFMPEG();
    quiet_log quiet;
    const std::string clip = make_clip("dump", 64, 48, 30, 2.0);
    const std::string bytes = read_bytes(clip);
    struct row {
        uint32_t w, h;
        float fps;
        const char * pix_fmt;   // what the frame child is asked for
    };
    for (const row & r : std::vector<row>{
             {64, 48, 4.0f, "yuv420p"}, {32, 24, 2.0f, "rgb24"}, {40, 30, 0.0f, "rgb24"}, {64, 48, 0.0f, "yuv420p"}}) {
        for (const bool buffer : {true, false}) {
            SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " at " + std::to_string(r.fps) +
                         (buffer ? " buffer" : " path"));
            const std::string filter = ffmpeg_frame_filter(r.w, r.h, r.fps, 64, 48);
            const std::string dump = clip + ".rgb";
            std::vector<std::string> args = {"-i", clip};
            if (!filter.empty()) {
                args.insert(args.end(), {"-vf", filter});
            }
            args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", dump});
            run_ffmpeg(args);
            const std::string want = read_bytes(dump);
            const size_t frame_size = (size_t) r.w * r.h * 3;
            ASSERT_GT(want.size(), 0u);
            ASSERT_EQ(want.size() % frame_size, 0u);
            decoder_ptr d;
            mtmd_helper_video_info info;
            d.d = open_clip(buffer, clip, bytes, info);
            ASSERT_NE(d.d, nullptr);
            EXPECT_EQ(info.width, 64u);
            EXPECT_EQ(info.height, 48u);
            EXPECT_FLOAT_EQ(info.fps, 30.0f);
            ASSERT_TRUE(ffmpeg_start_op(d.d, r.w, r.h, r.fps, nullptr));
            EXPECT_EQ(ffmpeg_frame_pix_fmt(d.d), r.pix_fmt);
            const std::string got = read_all_frames(d.d, r.w, r.h);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(close_to_dump((const uint8_t *) got.data(), (const uint8_t *) want.data(), got.size(),
                                      ffmpeg_frame_pix_fmt(d.d)));
        }
    }
}

// A clip many times the frames read ahead, so that the read-ahead goes round its ring again and again: every
// frame taken equals ffmpeg's dump at its place whichever frames are skipped in between, and a
// decoder closed while ffmpeg is still ahead of it ends at once.
TEST(MtmdHelperFfmpegReal, FramesPastTheReadAheadEqualTheDump) {
    REQUIRE_FFMPEG();
    quiet_log quiet;
    const std::string clip = make_clip("long", 160, 120, 30, 10.0);
    const std::string bytes = read_bytes(clip);
    const std::string dump = clip + ".rgb";
    run_ffmpeg({"-i", clip, "-f", "rawvideo", "-pix_fmt", "rgb24", dump});
    const std::string all = read_bytes(dump);
    const size_t frame_size = (size_t) 160 * 120 * 3;
    ASSERT_EQ(all.size(), 300 * frame_size);
    struct row {
        const char * name;
        bool buffer;
        int keep_every;   // frames not at a multiple of it are skipped
        int stop_after;   // frames read before closing; 0: to the end
    };
    for (const row & r : std::vector<row>{{"every frame, path", false, 1, 0},
                                          {"every frame, buffer", true, 1, 0},
                                          {"one in seven, path", false, 7, 0},
                                          {"closed after ten, buffer", true, 1, 10}}) {
        SCOPED_TRACE(r.name);
        decoder_ptr d;
        mtmd_helper_video_info info;
        d.d = open_clip(r.buffer, clip, bytes, info);
        ASSERT_NE(d.d, nullptr);
        ASSERT_TRUE(ffmpeg_start_op(d.d, 160, 120, 0.0f, nullptr));
        // the clip is 4:2:0: its frames cross the pipe as yuv420p and are converted here
        EXPECT_EQ(ffmpeg_frame_pix_fmt(d.d), "yuv420p");
        std::vector<unsigned char> frame(frame_size);
        int n = 0;
        size_t wrong = 0;
        for (; r.stop_after == 0 || n < r.stop_after; n++) {
            const bool keep = n % r.keep_every == 0;
            if (!ffmpeg_read_frame(d.d, keep ? frame.data() : nullptr, 160, 120)) {
                break;
            }
            wrong += keep && !close_to_dump(frame.data(), (const uint8_t *) all.data() + (size_t) n * frame_size,
                                            frame_size, ffmpeg_frame_pix_fmt(d.d));
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(n, r.stop_after > 0 ? r.stop_after : 300);
        ffmpeg_close(d.d);
        d.d = nullptr;
    }
    // 17 MB of frames: not left behind
    std::remove(dump.c_str());
    std::remove(clip.c_str());
}

// Sources of each matrix and range against ffmpeg's own rgb24 dump, through the path and the
// buffer: 4:2:0 in BT.601 (untagged or tagged), BT.709 and full range cross the pipe in their
// own format and are converted here; odd sides, 4:4:4 and an unknown matrix keep rgb24.
TEST(MtmdHelperFfmpegReal, FramesOfEachSourceFormatMatchTheRgbDump) {
    REQUIRE_FFMPEG();
    quiet_log quiet;
    struct row {
        const char * name;
        const char * file;
        int w, h;
        std::vector<std::string> encode;
        const char * pix_fmt;
    };
    const std::vector<std::string> ffv1_420 = {"-c:v", "ffv1", "-pix_fmt", "yuv420p"};
    const std::vector<row> rows = {
        {"untagged 4:2:0", "untagged.avi", 96, 64, ffv1_420, "yuv420p"},
        {"bt601 tagged", "bt601.mkv", 96, 64, cat(ffv1_420, {"-colorspace", "smpte170m", "-color_range", "tv"}),
         "yuv420p"},
        {"bt470bg tagged", "bt470bg.mkv", 96, 64, cat(ffv1_420, {"-colorspace", "bt470bg"}), "yuv420p"},
        {"bt709 tagged", "bt709.mkv", 96, 64, cat(ffv1_420, {"-colorspace", "bt709", "-color_range", "tv"}), "yuv420p"},
        {"bt709 full range", "bt709-pc.mkv", 96, 64, cat(ffv1_420, {"-colorspace", "bt709", "-color_range", "pc"}),
         "yuv420p"},
        {"full range yuvj420p", "full.avi", 96, 64, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "2"}, "yuvj420p"},
        {"odd sides", "odd.avi", 95, 63, cat({"-vf", "scale=95:63,setsar=1"}, ffv1_420), "rgb24"},
        {"4:4:4", "444.avi", 96, 64, {"-c:v", "ffv1", "-pix_fmt", "yuv444p"}, "rgb24"},
        {"bt2020 tagged", "bt2020.mkv", 96, 64, cat(ffv1_420, {"-colorspace", "bt2020nc"}), "rgb24"},
    };
    const std::string dir = fresh_dir("formats");
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string clip = dir + "/" + r.file;
        char src[96];
        // the pattern itself comes at even sides; an odd size is scaled from it
        snprintf(src, sizeof(src), "testsrc2=size=%dx%d:rate=10:duration=1", r.w + r.w % 2, r.h + r.h % 2);
        run_ffmpeg(cat(cat({"-f", "lavfi", "-i", src}, r.encode), {clip}));
        run_ffmpeg({"-i", clip, "-f", "rawvideo", "-pix_fmt", "rgb24", clip + ".rgb"});
        const std::string want = read_bytes(clip + ".rgb");
        const size_t frame_size = (size_t) r.w * r.h * 3;
        ASSERT_EQ(want.size(), 10 * frame_size);
        const std::string bytes = read_bytes(clip);
        for (const bool buffer : {true, false}) {
            SCOPED_TRACE(buffer ? "buffer" : "path");
            decoder_ptr d;
            mtmd_helper_video_info info;
            d.d = open_clip(buffer, clip, bytes, info);
            ASSERT_NE(d.d, nullptr);
            ASSERT_EQ(info.width, (uint32_t) r.w);
            ASSERT_TRUE(ffmpeg_start_op(d.d, info.width, info.height, 0.0f, nullptr));
            EXPECT_EQ(ffmpeg_frame_pix_fmt(d.d), r.pix_fmt);
            const std::string got = read_all_frames(d.d, info.width, info.height);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(
                close_to_dump((const uint8_t *) got.data(), (const uint8_t *) want.data(), got.size(), r.pix_fmt));
        }
    }
}

TEST(MtmdHelperFfmpegReal, QwenPlanOnATenSecondClip) {
    REQUIRE_FFMPEG();
    quiet_log quiet;
    const std::string clip = make_clip("qwen", 64, 48, 30, 10.0);
    const std::string bytes = read_bytes(clip);
    pairing_ctx c("qwen3vl_merger", nullptr);
    mtmd_helper_bitmap_result r =
        mtmd_helper_bitmap_init_from_buf(&c.ctx, (const unsigned char *) bytes.data(), bytes.size(), false, nullptr);
    ASSERT_NE(r.bitmap, nullptr);
    ASSERT_NE(r.video, nullptr);
    EXPECT_TRUE(r.bitmap->is_video);
    const std::string id = r.bitmap->id;
    ASSERT_EQ(id.size(), 64u);
    const std::vector<item> items = drain_lazy(r.bitmap);
    mtmd_bitmap_free(r.bitmap);
    // every frame scaled as planned, taken from ffmpeg's dump of all frames at that size
    mtmd_image_size size;
    ASSERT_TRUE(c.ctx.image_preproc->video_frame_size(20, 64, 48, size));
    const std::string dump = clip + ".all.rgb";
    run_ffmpeg({"-i", clip, "-vf", ffmpeg_frame_filter((uint32_t) size.width, (uint32_t) size.height, 0.0f, 64, 48),
                "-f", "rawvideo", "-pix_fmt", "rgb24", dump});
    const std::string all = read_bytes(dump);
    const size_t frame_size = (size_t) size.width * size.height * 3;
    ASSERT_EQ(all.size(), 300 * frame_size);
    ASSERT_EQ(items.size(), 30u);
    std::vector<int32_t> idx;
    for (int i = 0; i < 20; i++) {
        idx.push_back((int32_t) std::nearbyint(i * 299.0 / 19.0));
    }
    EXPECT_EQ(std::vector<int32_t>(idx.begin(), idx.begin() + 4), (std::vector<int32_t>{0, 16, 31, 47}));
    EXPECT_EQ(items[0].text, "<0.3 seconds>");
    for (size_t j = 0; j < 10; j++) {
        EXPECT_EQ(items[3 * j].kind, 't');
        for (size_t f = 0; f < 2; f++) {
            const item & it = items[3 * j + 1 + f];
            const size_t k = 2 * j + f;
            ASSERT_EQ(it.kind, 'f');
            EXPECT_EQ(it.nx, (uint32_t) size.width);
            EXPECT_EQ(it.id, id + "+" + std::to_string(k));
            EXPECT_TRUE(std::string(it.pixels.begin(), it.pixels.end()) == all.substr(idx[k] * frame_size, frame_size))
                << "frame " << k;
        }
    }
}

TEST(MtmdHelperFfmpegReal, PlainTimestampsAtFourFramesPerSecond) {
    REQUIRE_FFMPEG();
    quiet_log quiet;
    const std::string clip = make_clip("plain", 32, 24, 25, 6.0);
    const std::string bytes = read_bytes(clip);
    for (const int64_t interval : {5000, 0}) {
        SCOPED_TRACE(interval);
        mtmd_helper_params p = mtmd_helper_params_default();
        p.video_timestamp_interval = interval;
        mtmd_helper_bitmap_result r =
            mtmd_helper_bitmap_init_from_buf(nullptr, (const unsigned char *) bytes.data(), bytes.size(), false, &p);
        ASSERT_NE(r.bitmap, nullptr);
        const std::vector<item> items = drain_lazy(r.bitmap);
        mtmd_bitmap_free(r.bitmap);
        std::vector<std::string> want = {"Video:"};
        for (int i = 0; i < 24; i++) {
            want.push_back("frame");
            if (interval > 0 && i % 20 == 0) {
                want.push_back(i == 0 ? "[0m0.00s]" : "[0m5.00s]");
            }
        }
        std::vector<std::string> got;
        for (const item & it : items) {
            got.push_back(it.kind == 'f' ? "frame" : it.text);
        }
        EXPECT_EQ(got, want);
    }
}

TEST(MtmdHelperFfmpegReal, SoundtrackFromTheVideosStart) {
    REQUIRE_FFMPEG();
    quiet_log quiet;
    // the picture starts 0.5 s into a 3 s tone
    const std::string dir = fresh_dir("sound");
    const std::string clip = dir + "/late.mkv";
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=3", "-itsoffset", "0.5", "-f",
                "lavfi", "-i", "testsrc2=size=32x24:rate=10:duration=2.5", "-map", "1:v", "-map", "0:a", "-c:v", "ffv1",
                "-c:a", "pcm_f32le", clip});
    const std::string full_path = dir + "/full.f32";
    run_ffmpeg({"-i", clip, "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-f", "f32le", full_path});
    const std::string full = read_bytes(full_path);
    const std::string bytes = read_bytes(clip);
    decoder_ptr d;
    mtmd_helper_video_info info;
    d.d = ffmpeg_open(nullptr, nullptr, (const unsigned char *) bytes.data(), bytes.size(), &info);
    ASSERT_NE(d.d, nullptr);
    size_t n = 0;
    const float * s = ffmpeg_get_soundtrack(d.d, 16000, &n);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(full.size() / 4, n + 8000);
    EXPECT_EQ(memcmp(s, full.data() + 8000 * 4, n * 4), 0);

    // through the lfm3vl and lfm3a pairing the pieces cover the track once
    const std::string both = dir + "/both.avi";
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=3", "-f", "lavfi", "-i",
                "testsrc2=size=32x24:rate=10:duration=2.5", "-map", "1:v", "-map", "0:a", "-c:v", "ffv1", "-c:a",
                "pcm_s16le", both});
    const std::string both_bytes = read_bytes(both);
    pairing_ctx c("lfm3vl", "lfm3a");
    mtmd_helper_bitmap_result r = mtmd_helper_bitmap_init_from_buf(&c.ctx, (const unsigned char *) both_bytes.data(),
                                                                   both_bytes.size(), false, nullptr);
    ASSERT_NE(r.bitmap, nullptr);
    const std::string id = r.bitmap->id;
    const std::vector<item> items = drain_lazy(r.bitmap);
    mtmd_bitmap_free(r.bitmap);
    size_t total = 0;
    size_t j = 0;
    std::string shape;
    for (const item & it : items) {
        shape += it.kind;
        if (it.kind == 'a') {
            EXPECT_EQ(it.id, id + "+audio" + std::to_string(j++));
            total += it.n_samples;
        }
    }
    // 25 frames at 10 fps plan 5: two pairs and a last single frame, each with its piece
    EXPECT_EQ(shape, "tffatffatfa");
    EXPECT_EQ(total, (size_t) 40000);
}

TEST(MtmdHelperFfmpegReal, WebpStill) {
    REQUIRE_FFMPEG();
    quiet_log quiet;
    const std::string dir = fresh_dir("webp");
    const std::string pic = dir + "/still.webp";
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=20x14:rate=1:duration=1", "-frames:v", "1", "-c:v", "libwebp",
                "-lossless", "1", pic});
    run_ffmpeg({"-i", pic, "-f", "rawvideo", "-pix_fmt", "rgb24", pic + ".rgb"});
    const std::string bytes = read_bytes(pic);
    const std::string want = read_bytes(pic + ".rgb");
    mtmd_helper_bitmap_result r =
        mtmd_helper_bitmap_init_from_buf(nullptr, (const unsigned char *) bytes.data(), bytes.size(), false, nullptr);
    ASSERT_NE(r.bitmap, nullptr);
    EXPECT_EQ(r.video, nullptr);
    EXPECT_EQ(r.bitmap->nx, 20u);
    EXPECT_EQ(r.bitmap->ny, 14u);
    EXPECT_FALSE(r.bitmap->mergeable);
    EXPECT_FALSE(r.bitmap->is_video);
    EXPECT_EQ(r.bitmap->id.size(), 64u);
    EXPECT_TRUE(std::string(r.bitmap->data.begin(), r.bitmap->data.end()) == want);
    mtmd_bitmap_free(r.bitmap);
    mtmd_helper_media_info mi;
    ASSERT_EQ(mtmd_helper_probe_media((const unsigned char *) bytes.data(), bytes.size(), nullptr, &mi), 0);
    EXPECT_EQ(mi.kind, 1);
    EXPECT_EQ(mi.width, 20);
    EXPECT_EQ(mi.n_frames, -1);
    // without programs to decode it
    const std::string empty = fresh_dir("no-programs");
    mtmd_helper_params p = mtmd_helper_params_default();
    p.video_ffmpeg_dir = empty.c_str();
    helper_log log;
    r = mtmd_helper_bitmap_init_from_buf(nullptr, (const unsigned char *) bytes.data(), bytes.size(), false, &p);
    EXPECT_EQ(r.bitmap, nullptr);
    ASSERT_FALSE(log.errors.empty());
    EXPECT_EQ(log.errors.back(), "mtmd_helper_bitmap_init_impl: failed to decode webp buffer\n");
}

TEST(MtmdHelperFfmpegReal, PlaylistsReachNoFileOrUrl) {
    REQUIRE_FFMPEG();
    quiet_log quiet;
    const std::string clip = make_clip("target", 32, 24, 10, 1.0);
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, (sockaddr *) &addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(server, 8), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(server, (sockaddr *) &addr, &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/clip.mkv";
    struct row {
        const char * name;
        std::string text;
    };
    const std::vector<row> rows = {
        {"HLS naming a file", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile:" + clip + "\n#EXT-X-ENDLIST\n"},
        {"HLS naming a path", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + clip + "\n#EXT-X-ENDLIST\n"},
        {"HLS naming a URL", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + url + "\n#EXT-X-ENDLIST\n"},
        {"ffconcat naming a file", "ffconcat version 1.0\nfile 'file:" + clip + "'\n"},
        {"ffconcat naming a URL", "ffconcat version 1.0\nfile '" + url + "'\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        mtmd_helper_bitmap_result res = mtmd_helper_bitmap_init_from_buf(nullptr, (const unsigned char *) r.text.data(),
                                                                         r.text.size(), false, nullptr);
        EXPECT_EQ(res.bitmap, nullptr);
        mtmd_bitmap_free(res.bitmap);
        // a path names the list itself; what it names is still refused when it is a URL
        const std::string list = clip + ".list";
        write_bytes(list, r.text);
        if (r.text.find("http:") != std::string::npos) {
            mtmd_helper_video_info info;
            decoder_ptr d;
            d.d = ffmpeg_open(nullptr, list.c_str(), nullptr, 0, &info);
            EXPECT_EQ(d.d, nullptr);
        }
    }
    pollfd pfd = {server, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 200), 0) << "the loopback server saw a connection";
    close(server);
}

namespace {

// A fake program that records its process id and that of a background child it leaves running,
// then sleeps well past any limit of the tests.
std::string hung_program(const std::string & dir, const std::string & name) {
    return "#!/bin/sh\n"
           "sleep 300 &\n"
           "echo $! > '" +
           dir + "/" + name +
           ".child'\n"
           "echo $$ > '" +
           dir + "/" + name +
           ".pid'\n"
           "exec sleep 300\n";
}

pid_t pid_in(const std::string & path) { return (pid_t) std::atoi(read_bytes(path).c_str()); }

// Ended: no such process, or one killed and not yet reaped by its parent.
bool gone(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

}   // namespace

// A child that hangs is killed with its process group at the limit, and the decoder says it timed
// out: the probe (ffmpeg_open fails) and the frame reader (the read fails).
TEST(MtmdHelperFfmpeg, HungChildrenAreKilledAtTheLimit) {
    quiet_log quiet;
    ffmpeg_limits limits;
    limits.timeout_ms = 500;
    for (const char * which : {"ffprobe", "ffmpeg"}) {
        SCOPED_TRACE(which);
        const std::string dir = make_fakes(std::string("hung-") + which);
        write_bytes(dir + "/probe.txt", "width=4\nheight=2\nr_frame_rate=25/1\n");
        write_bytes(dir + "/" + which, hung_program(dir, which));
        const std::string media(1000, 'm');
        mtmd_helper_video_info info;
        std::string error;
        const auto began = std::chrono::steady_clock::now();
        decoder_ptr d;
        d.d = ffmpeg_open_limited(dir.c_str(), limits, nullptr, (const unsigned char *) media.data(), media.size(),
                                  &info, error);
        if (std::string(which) == "ffprobe") {
            EXPECT_EQ(d.d, nullptr);
            EXPECT_EQ(error, "media decoding timed out");
        } else {
            ASSERT_NE(d.d, nullptr) << error;
            EXPECT_EQ(error, "");
            ASSERT_TRUE(ffmpeg_start_op(d.d, 4, 2, 0.0f, nullptr));
            std::vector<unsigned char> frame(4 * 2 * 3);
            EXPECT_FALSE(ffmpeg_read_frame(d.d, frame.data(), 4, 2));
            EXPECT_EQ(ffmpeg_error(d.d), "media decoding timed out");
        }
        // a hang of 300 s ends with the limit; the bound leaves room for a loaded machine
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
        const std::string base = dir + "/" + which;
        // a killed process takes a moment to end
        EXPECT_TRUE(tarn_test::poll_until([&] { return gone(pid_in(base + ".pid")); }, 5000));
        EXPECT_TRUE(tarn_test::poll_until([&] { return gone(pid_in(base + ".child")); }, 5000));   // the group too
    }
}

// The soundtrack is cut off while it is decoded: the samples that belong to the video (those
// before the picture's start are not counted) may not pass the tighter of the two bounds.
TEST(MtmdHelperFfmpeg, SoundtrackBounds) {
    quiet_log quiet;
    const std::string seconds_text = "video soundtrack longer than the limit of 2 seconds (--video-max-audio-seconds)";
    const std::string mib_text = "video soundtrack larger than the limit of 1 MiB of samples (--video-max-audio-mib)";
    struct row {
        const char * name;
        size_t n_samples;     // decoded at 1000 Hz
        const char * start;   // the picture's start time
        int32_t max_seconds;
        int32_t max_mib;
        std::string error;   // empty: the soundtrack comes back whole
    };
    const row rows[] = {
        {"under both", 1500, "0", 2, 1, ""},
        {"exactly the seconds", 2000, "0", 2, 1, ""},
        {"one sample over the seconds", 2001, "0", 2, 1, seconds_text},
        {"early samples are not counted", 2500, "0.5", 2, 1, ""},
        {"bytes tighter than seconds", 300000, "0", 600, 1, mib_text},
        {"no bounds", 300000, "0", 0, 0, ""},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string dir = make_fakes("sound-bounds");
        write_bytes(dir + "/probe.txt",
                    std::string("width=4\nheight=2\nr_frame_rate=25/1\nstart_time=") + r.start + "\n");
        std::string sound;
        for (size_t i = 0; i < r.n_samples; i++) {
            const float v = (float) i;
            sound.append((const char *) &v, sizeof(v));
        }
        write_bytes(dir + "/sound.bin", sound);
        ffmpeg_limits limits;
        limits.max_audio_seconds = r.max_seconds;
        limits.max_audio_mib = r.max_mib;
        std::string error;
        decoder_ptr d;
        d.d = ffmpeg_open_limited(dir.c_str(), limits, "/clip.avi", nullptr, 0, nullptr, error);
        ASSERT_NE(d.d, nullptr);
        size_t n = 0;
        const float * s = ffmpeg_get_soundtrack(d.d, 1000, &n);
        EXPECT_EQ(ffmpeg_error(d.d), r.error);
        if (!r.error.empty()) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(n, 0u);
            continue;
        }
        const size_t skipped = std::string(r.start) == "0" ? 0 : 500;
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(n, r.n_samples - skipped);
        EXPECT_EQ(s[0], (float) skipped);
        EXPECT_EQ(s[n - 1], (float) (r.n_samples - 1));
    }
}

namespace {

// A field of /proc/self/status in KiB.
long self_status_kib(const std::string & field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

}   // namespace

// A 3-minute upload whose silent soundtrack passes the bound is refused with the bound named, and
// resident memory never grows by more than the bound and a fixed margin: the track is cut off
// while it is decoded (read whole, its 11 MiB of floats would be held twice).
TEST(MtmdHelperFfmpegReal, SoundtrackOverItsBoundIsRefusedInBoundedMemory) {
    if (std::getenv("CI") != nullptr && (find_program("ffmpeg").empty() || find_program("ffprobe").empty())) {
        FAIL() << (find_program("ffmpeg").empty() ? "ffmpeg" : "ffprobe") << " is not installed";
    }
    REQUIRE_FFMPEG();
    quiet_log quiet;
    // AVI records the frame count the frame plan (and with it the soundtrack) needs
    const std::string clip = fresh_dir("long-silence") + "/long.avi";
    run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-f", "lavfi", "-i", "color=c=black:size=32x24:rate=1",
                "-t", "180", "-map", "1:v", "-map", "0:a", "-c:v", "ffv1", "-c:a", "adpcm_ima_wav", clip});
    const std::string bytes = read_bytes(clip);
    ASSERT_LT(bytes.size(), (size_t) 3 << 20);   // the upload is a quarter of its decoded track
    pairing_ctx c("lfm3vl", "lfm3a");            // the pairing that decodes the soundtrack, at 16 kHz
    mtmd_helper_params p = mtmd_helper_params_default();
    p.video_max_audio_seconds = 30;
    const long rss_before = self_status_kib("VmRSS");
    const long peak_before = self_status_kib("VmHWM");
    ASSERT_GT(rss_before, 0);
    mtmd_helper_bitmap_result r =
        mtmd_helper_bitmap_init_from_buf(&c.ctx, (const unsigned char *) bytes.data(), bytes.size(), false, &p);
    EXPECT_EQ(r.bitmap, nullptr);
    EXPECT_EQ(r.error, "video soundtrack longer than the limit of 30 seconds (--video-max-audio-seconds)");
    // 30 s at 16 kHz are under 2 MiB of floats. The margin covers the decoder's copy of the upload,
    // the frames and the pipes' threads (8.3 MiB measured, 10 under the address sanitizer, whose
    // quarantine keeps freed blocks resident); the whole track read would hold 22 MiB beyond it.
    const long cap_kib = 30 * 16000 * 4 / 1024;
    const long margin_kib = 12 * 1024;
    const long peak_after = self_status_kib("VmHWM");
    EXPECT_LE(peak_after, std::max(peak_before, rss_before + cap_kib + margin_kib))
        << "before " << rss_before << " KiB, peak " << peak_before << " KiB, after " << peak_after << " KiB";
}
