// Frames of a 720p clip read through the built-in video decoder (ffmpeg_read_frame over the frame
// child's pipe) against the same ffmpeg command writing its frames to /dev/null. The two run in
// alternation (decoder, ffmpeg, decoder, ffmpeg, ...) so that both see the same machine load; the
// figure is the median of the per-pair ratios decoder frames/s over ffmpeg frames/s (goal: at
// least 0.85), with the spread, beside the absolute rates of both: each pair's on standard error,
// their medians and ranges as counters. The goal row reads the frames at the clip's own size; a
// second row asks both commands for frames scaled to an encoder's size (448 x 252), where far fewer
// bytes cross the pipe. Each row names the pixel format the decoder asked ffmpeg for: the clip's
// own yuv420p at its own size (converted to rgb24 here), rgb24 for scaled frames; the peer always
// writes rgb24.
#include "bench-interleave.h"
#include "video/mtmd-helper-ffmpeg.h"

#include "base/subprocess.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t W = 1280;
constexpr uint32_t H = 720;
constexpr int N_FRAMES = 300;

int run(const std::vector<std::string> & args) {
    subprocess p;
    if (!subprocess_create(p, args, SUBPROCESS_OPTION_INHERIT_ENVIRONMENT)) {
        return -1;
    }
    return subprocess_join(p);
}

std::string make_clip() {
    const std::string path = "/tmp/bench-video-frames-" + std::to_string(getpid()) + ".avi";
    const int rc = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30:duration=10", "-c:v", "mpeg4", "-q:v", "3", path});
    if (rc != 0) {
        throw std::runtime_error("ffmpeg could not make the clip");
    }
    return path;
}

using bench_interleave::seconds_since;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The frames asked for: w wide at the clip's aspect, scaled by ffmpeg unless at the clip's size.
struct request {
    uint32_t w, h;
    explicit request(int64_t width) : w((uint32_t) width), h((uint32_t) (width * H / W)) {}
};

// Frames per second from the start of the frame child to the last frame.
double decoder_fps(const std::string & clip, const request & r, std::string & pix_fmt) {
    mtmd_helper_video_info info;
    void * d = ffmpeg_open(nullptr, clip.c_str(), nullptr, 0, &info);
    if (d == nullptr) {
        throw std::runtime_error("the decoder could not open the clip");
    }
    std::vector<unsigned char> frame((size_t) r.w * r.h * 3);
    const auto t0 = std::chrono::steady_clock::now();
    int n = 0;
    if (ffmpeg_start_op(d, r.w, r.h, 0.0f, nullptr)) {
        pix_fmt = ffmpeg_frame_pix_fmt(d);
        while (ffmpeg_read_frame(d, frame.data(), r.w, r.h)) {
            n++;
        }
    }
    const double t = seconds_since(t0);
    ffmpeg_close(d);
    if (n != N_FRAMES) {
        throw std::runtime_error("the decoder read " + std::to_string(n) + " frames");
    }
    return n / t;
}

double ffmpeg_fps(const std::string & clip, const request & r) {
    std::vector<std::string> args = ffmpeg_frame_args("ffmpeg", clip, ffmpeg_frame_filter(r.w, r.h, 0.0f, W, H));
    // the same command with /dev/null for the pipe
    std::replace(args.begin(), args.end(), std::string("pipe:1"), std::string("/dev/null"));
    args.insert(args.end() - 2, "-y");
    const auto t0 = std::chrono::steady_clock::now();
    if (run(args) != 0) {
        throw std::runtime_error("ffmpeg failed");
    }
    return N_FRAMES / seconds_since(t0);
}

// Debug lines dropped, as the server's log does.
void errors_only(nabla_log_level level, const char * text, void *) {
    if (level != NABLA_LOG_LEVEL_DEBUG) {
        fputs(text, stderr);
    }
}

void BM_decoder_vs_ffmpeg(benchmark::State & state) {
    mtmd_helper_log_set(errors_only, nullptr);
    const std::string clip = make_clip();
    const request r(state.range(1));
    std::string pix_fmt;
    decoder_fps(clip, r, pix_fmt);   // warm the page cache and the programs
    ffmpeg_fps(clip, r);
    std::vector<double> a_fps, b_fps, ratios;
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); i++) {
            const double a = decoder_fps(clip, r, pix_fmt);
            const double b = ffmpeg_fps(clip, r);
            a_fps.push_back(a);
            b_fps.push_back(b);
            ratios.push_back(a / b);
            fprintf(stderr, "pair %zu: decoder (%s) %.1f fps, ffmpeg (rgb24) %.1f fps, ratio %.3f\n", ratios.size(),
                    pix_fmt.c_str(), a, b, a / b);
        }
    }
    std::remove(clip.c_str());
    state.SetLabel("decoder asks for " + pix_fmt);
    state.counters["decoder fps"] = median(a_fps);
    state.counters["decoder fps min"] = *std::min_element(a_fps.begin(), a_fps.end());
    state.counters["decoder fps max"] = *std::max_element(a_fps.begin(), a_fps.end());
    state.counters["ffmpeg fps"] = median(b_fps);
    state.counters["ffmpeg fps min"] = *std::min_element(b_fps.begin(), b_fps.end());
    state.counters["ffmpeg fps max"] = *std::max_element(b_fps.begin(), b_fps.end());
    state.counters["ratio median"] = median(ratios);
    state.counters["ratio min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["pairs"] = (double) ratios.size();
}

}   // namespace

// pairs, frame width
BENCHMARK(BM_decoder_vs_ffmpeg)
    ->Args({9, W})
    ->Args({9, 448})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
