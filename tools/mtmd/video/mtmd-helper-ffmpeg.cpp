// ffprobe and ffmpeg as child processes. Inputs are restricted by a protocol whitelist so that a
// playlist inside an upload (HLS, ffconcat) cannot make the programs open local files or URLs.
// Each child leads a process group of its own and is killed, group and all, at its wall-clock
// limit; what is read from it is bounded (the probe's text, the soundtrack's samples).
#include "mtmd-helper-ffmpeg.h"
#include "mtmd-helper-pipe-reader.h"
#include "mtmd-helper-yuv420.h"

#include "base/mtmd-helper-log.h"
#include "base/mtmd-log.h"

#include "base/subprocess.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

const char * const k_buffer_input = "cache:pipe:0";
// ffprobe's key=value lines take a few hundred bytes; more is not read.
const size_t k_probe_output_max = 64 * 1024;
// Frames read ahead of the caller: three, so that ffmpeg decodes on while a frame is encoded,
// within bounds that keep small frames in big pipe reads and huge ones from holding too much.
const size_t k_read_ahead_frames = 3;
const size_t k_read_ahead_min = 4u << 20;
const size_t k_read_ahead_max = 64u << 20;

// One running child: its pipes, the thread feeding a buffer to its standard input and the thread
// that reads and drops its standard error (a full error pipe would stall the child, and with it
// the frame read).
struct ffmpeg_child {
    subprocess proc;
    bool alive = false;
    bool running = false;
    std::thread feeder;
    std::thread drain;
    // the wall-clock limit: a thread that kills the group unless the child is stopped first
    std::thread watchdog;
    std::mutex watch_mutex;
    std::condition_variable watch_cv;
    bool stopping = false;
    std::atomic<bool> timed_out{false};
    // the frame child's output, read ahead; unused by the children read to their end at once
    pipe_reader frames;

    ffmpeg_child() = default;
    ffmpeg_child(const ffmpeg_child &) = delete;
    ffmpeg_child & operator=(const ffmpeg_child &) = delete;
    ~ffmpeg_child() { stop(); }

    // Starts the program; a non-empty buffer is written to its standard input, which is then
    // closed. The buffer must outlive the child.
    // The child is killed with its process group after timeout_ms (0: no limit), which ends every
    // read of its output.
    bool launch(const std::vector<std::string> & args, const std::vector<uint8_t> & buffer, int32_t timeout_ms) {
        if (!subprocess_create(proc, args,
                               SUBPROCESS_OPTION_INHERIT_ENVIRONMENT | SUBPROCESS_OPTION_SEARCH_USER_PATH |
                                   SUBPROCESS_OPTION_NEW_PROCESS_GROUP)) {
            return false;
        }
        alive = true;
        running = true;
        timed_out = false;
        stopping = false;
        if (timeout_ms > 0) {
            watchdog = std::thread([this, timeout_ms] {
                std::unique_lock<std::mutex> lock(watch_mutex);
                if (!watch_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return stopping; })) {
                    timed_out = true;
                    subprocess_terminate(proc);
                }
            });
        }
        if (FILE * err = subprocess_stderr(proc)) {
            drain = std::thread([err] {
                char sink[4096];
                while (std::fread(sink, 1, sizeof(sink), err) > 0) {
                }
            });
        }
        if (buffer.empty()) {
            subprocess_close_stdin(proc);
        } else if (subprocess_stdin(proc) != nullptr) {
            // the reader sees the end of the media when the feeder closes the input
            feeder = std::thread([this, &buffer] {
                feed(fileno(subprocess_stdin(proc)), buffer);
                subprocess_close_stdin(proc);
            });
        }
        return true;
    }

    // A child that exits before reading everything ends the feed with EPIPE, never a SIGPIPE.
    static void feed(int fd, const std::vector<uint8_t> & buffer) {
        size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = write_fd_no_sigpipe(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            done += (size_t) n;
        }
    }

    void stop() {
        if (!alive) {
            return;
        }
        if (watchdog.joinable()) {
            {
                std::lock_guard<std::mutex> lock(watch_mutex);
                stopping = true;
            }
            watch_cv.notify_all();
            watchdog.join();
        }
        subprocess_terminate(proc);
        // the killed child's output ends, which ends the read-ahead
        frames.stop();
        // the child's end of the input pipe is already closed, so a blocked write fails once the
        // child has gone
        if (feeder.joinable()) {
            feeder.join();
        }
        subprocess_close_stdin(proc);
        if (drain.joinable()) {
            drain.join();
        }
        subprocess_join(proc);
        alive = false;
        running = false;
    }

    // Reads the output ahead of the frame reads, for frames of frame_size bytes.
    bool read_ahead(size_t frame_size) {
        FILE * out = subprocess_stdout(proc);
        size_t capacity = std::min(std::max(frame_size * k_read_ahead_frames, k_read_ahead_min), k_read_ahead_max);
        // whole frames only, so that every frame lies in one piece in the ring
        if (frame_size > 0 && frame_size <= capacity) {
            capacity -= capacity % frame_size;
        }
        return out != nullptr && frames.start(fileno(out), capacity);
    }

    // Fills dst, or drops the bytes for a null dst; false when the stream ends first.
    bool read_exact(uint8_t * dst, size_t size, const char * tag) {
        size_t got = 0;
        if (frames.read(dst, size, got)) {
            return true;
        }
        MTMD_HELPER_LOG_DEBUG("%s: fread returned 0 after %zu/%zu bytes (ferror=%d)\n", tag, got, size,
                              frames.failed() ? 1 : 0);
        return false;
    }

    // Takes one 4:2:0 frame of width x height and converts it to rgb24 in dst, or drops it for a
    // null dst; false when the stream ends first.
    bool read_converted(uint8_t * dst, uint32_t width, uint32_t height, const yuv420_coefs & coefs, const char * tag) {
        const size_t size = yuv420_frame_size(width, height);
        size_t got = 0;
        const bool ok = frames.take(
            size,
            [&](const uint8_t * src) {
                if (dst != nullptr) {
                    yuv420_to_rgb24_rows(src, width, height, coefs, dst, 0, height);
                }
            },
            got);
        if (!ok) {
            MTMD_HELPER_LOG_DEBUG("%s: fread returned 0 after %zu/%zu bytes (ferror=%d)\n", tag, got, size,
                                  frames.failed() ? 1 : 0);
        }
        return ok;
    }
};

void log_launch(const char * tag, const std::vector<std::string> & args) {
    std::string line;
    for (const auto & a : args) {
        line += " " + a;
    }
    MTMD_HELPER_LOG_DEBUG("%s: launching:%s\n", tag, line.c_str());
}

// The input options shared by the three command lines: the read-ahead limit of the cache
// protocol for a buffer, and the protocols the input may use.
void push_input(std::vector<std::string> & args, const std::string & input_path, bool with_i) {
    const bool buffer = input_path.empty();
    if (buffer) {
        args.insert(args.end(), {"-read_ahead_limit", "-1"});
    }
    args.insert(args.end(), {"-protocol_whitelist", buffer ? "cache,pipe" : "file"});
    if (with_i) {
        args.emplace_back("-i");
    }
    args.push_back(buffer ? std::string(k_buffer_input) : input_path);
}

int32_t parse_int(const std::string & v) { return (int32_t) std::strtol(v.c_str(), nullptr, 10); }

}   // namespace

struct ffmpeg_decoder {
    ffmpeg_limits limits;
    std::string error;   // the limit it went over or the time-out; empty while none
    std::string input_path;
    std::vector<uint8_t> input_buffer;
    std::string ffmpeg_path;
    std::string ffprobe_path;
    uint32_t raw_width = 0;
    uint32_t raw_height = 0;
    double start_time = 0.0;
    ffmpeg_probe_result probe;
    // the frame child's pixel format and, for a 4:2:0 one, the conversion and the size it runs at
    std::string frame_pix_fmt;
    bool yuv = false;
    yuv420_coefs coefs{};
    uint32_t frame_width = 0;
    uint32_t frame_height = 0;
    std::vector<float> soundtrack;
    size_t soundtrack_offset = 0;
    ffmpeg_child child;
};

std::string ffmpeg_program_path(const char * dir, const char * name) {
    if (dir == nullptr || dir[0] == '\0') {
        return name;
    }
    std::string out = dir;
    if (out.back() != '/') {
        out += '/';
    }
    return out + name;
}

std::vector<std::string> ffmpeg_probe_args(const std::string & ffprobe_path, const std::string & input_path) {
    std::vector<std::string> args = {ffprobe_path,
                                     "-v",
                                     "quiet",
                                     "-show_entries",
                                     "stream=width,height,sample_aspect_ratio,r_frame_rate,nb_frames,duration,"
                                     "start_time,pix_fmt,color_space,color_range:stream_side_data=rotation",
                                     "-select_streams",
                                     "v:0",
                                     "-of",
                                     "default=noprint_wrappers=1"};
    push_input(args, input_path, false);
    return args;
}

std::vector<std::string> ffmpeg_frame_args(const std::string & ffmpeg_path, const std::string & input_path,
                                           const std::string & filter, const std::string & pix_fmt) {
    std::vector<std::string> args = {ffmpeg_path, "-nostdin"};
    push_input(args, input_path, true);
    if (!filter.empty()) {
        args.insert(args.end(), {"-vf", filter});
    }
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1", "-loglevel", "error"});
    return args;
}

std::vector<std::string> ffmpeg_soundtrack_args(const std::string & ffmpeg_path, const std::string & input_path,
                                                int32_t sample_rate) {
    std::vector<std::string> args = {ffmpeg_path, "-nostdin"};
    push_input(args, input_path, true);
    args.insert(args.end(), {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", std::to_string(sample_rate), "-f", "f32le",
                             "pipe:1", "-loglevel", "error"});
    return args;
}

std::string ffmpeg_frame_filter(uint32_t width, uint32_t height, float fps, uint32_t raw_width, uint32_t raw_height) {
    const bool scale = width != raw_width || height != raw_height;
    char filter[160];
    if (fps > 0.0f && scale) {
        snprintf(filter, sizeof(filter), "fps=%.6f,scale=%u:%u", (double) fps, width, height);
    } else if (fps > 0.0f) {
        snprintf(filter, sizeof(filter), "fps=%.6f", (double) fps);
    } else if (scale) {
        snprintf(filter, sizeof(filter),
                 "format=rgb24,scale=%u:%u:flags=bicubic+accurate_rnd+full_chroma_int:param0=0:param1=0.5", width,
                 height);
    } else {
        return std::string();
    }
    return filter;
}

bool ffmpeg_parse_probe(const std::string & output, ffmpeg_probe_result & out) {
    int32_t width = 0;
    int32_t height = 0;
    int32_t sar_num = 1;
    int32_t sar_den = 1;
    int32_t rotation = 0;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (!value.empty() && value.back() == '\r') {
            value.pop_back();
        }
        if (key == "width") {
            width = parse_int(value);
        } else if (key == "height") {
            height = parse_int(value);
        } else if (key == "r_frame_rate") {
            int num = 0;
            int den = 0;
            float f = 0.0f;
            if (sscanf(value.c_str(), "%d/%d", &num, &den) == 2 && den > 0) {
                out.info.fps = (float) num / (float) den;
            } else if (sscanf(value.c_str(), "%f", &f) == 1) {
                out.info.fps = f;
            } else {
                out.info.fps = 0.0f;
            }
        } else if (key == "nb_frames") {
            if (value != "N/A") {
                out.info.n_frames = parse_int(value);
            }
        } else if (key == "duration") {
            if (value != "N/A") {
                out.info.duration = (float) std::strtod(value.c_str(), nullptr);
            }
        } else if (key == "start_time") {
            if (value != "N/A") {
                out.start_time = std::strtod(value.c_str(), nullptr);
            }
        } else if (key == "sample_aspect_ratio") {
            if (sscanf(value.c_str(), "%d:%d", &sar_num, &sar_den) != 2) {
                sar_num = 1;
                sar_den = 1;
            }
        } else if (key == "rotation") {
            rotation = parse_int(value);
        } else if (key == "pix_fmt") {
            out.pix_fmt = value;
        } else if (key == "color_space") {
            out.color_space = value;
        } else if (key == "color_range") {
            out.color_range = value;
        }
    }
    // negative sides read from a broken output count as none
    const uint32_t w = width > 0 ? (uint32_t) width : 0;
    const uint32_t h = height > 0 ? (uint32_t) height : 0;
    out.raw_width = w;
    out.raw_height = h;
    uint32_t shown_w = w;
    uint32_t shown_h = h;
    if (sar_den > 0) {
        const double ratio = (double) sar_num / (double) sar_den;
        if (ratio >= 0.1 && ratio <= 10.0) {
            shown_w = (uint32_t) std::nearbyint((double) w * ratio);
        }
    }
    if (rotation % 180 == 90 || rotation % 180 == -90) {
        std::swap(out.raw_width, out.raw_height);
        std::swap(shown_w, shown_h);
    }
    out.info.width = shown_w;
    out.info.height = shown_h;
    return out.info.width != 0 && out.info.height != 0 && out.info.fps > 0.0f;
}

std::string ffmpeg_frame_pix_fmt_for(const ffmpeg_probe_result & probe, uint32_t width, uint32_t height) {
    yuv420_format format;
    // scaled frames stay rgb24: ffmpeg scales those after converting, and 4:2:0 scaled first
    // would lose chroma detail at every colour edge
    if (width != probe.raw_width || height != probe.raw_height || width % 2 != 0 || height % 2 != 0 ||
        !yuv420_source_format(probe.pix_fmt, probe.color_space, probe.color_range, format)) {
        return "rgb24";
    }
    // one of two fixed names, never the probe's text itself, goes on the command line
    return probe.pix_fmt == "yuvj420p" ? "yuvj420p" : "yuv420p";
}

namespace {

bool ffmpeg_probe(ffmpeg_decoder & d, mtmd_helper_video_info & info) {
    const auto args = ffmpeg_probe_args(d.ffprobe_path, d.input_path);
    log_launch("probe", args);
    ffmpeg_child child;
    if (!child.launch(args, d.input_buffer, d.limits.timeout_ms)) {
        MTMD_HELPER_LOG_ERROR("%s: failed to launch ffprobe\n", "probe");
        return false;
    }
    std::string output;
    FILE * out = subprocess_stdout(child.proc);
    char block[256];
    size_t n = 0;
    while (out != nullptr && output.size() < k_probe_output_max &&
           (n = std::fread(block, 1, std::min(sizeof(block), k_probe_output_max - output.size()), out)) > 0) {
        output.append(block, n);
    }
    child.stop();
    if (child.timed_out) {
        d.error = FFMPEG_TIMEOUT_ERROR;
        return false;
    }
    ffmpeg_probe_result r;
    r.info = info;
    const bool ok = ffmpeg_parse_probe(output, r);
    info = r.info;
    d.raw_width = r.raw_width;
    d.raw_height = r.raw_height;
    d.start_time = r.start_time;
    d.probe = r;
    return ok;
}

bool ffmpeg_start(ffmpeg_decoder & d, uint32_t width, uint32_t height, float fps) {
    d.frame_pix_fmt = ffmpeg_frame_pix_fmt_for(d.probe, width, height);
    yuv420_format format;
    d.yuv = d.frame_pix_fmt != "rgb24" &&
            yuv420_source_format(d.probe.pix_fmt, d.probe.color_space, d.probe.color_range, format);
    d.coefs = yuv420_coefs_for(format);
    d.frame_width = width;
    d.frame_height = height;
    const auto args =
        ffmpeg_frame_args(d.ffmpeg_path, d.input_path,
                          ffmpeg_frame_filter(width, height, fps, d.raw_width, d.raw_height), d.frame_pix_fmt);
    log_launch("start", args);
    d.child.stop();
    const bool ok = d.child.launch(args, d.input_buffer, d.limits.timeout_ms);
    MTMD_HELPER_LOG_DEBUG("%s: subprocess_create ret=%d proc_alive=%d\n", "start", ok ? 0 : -1, (int) d.child.alive);
    if (!ok) {
        MTMD_HELPER_LOG_ERROR("%s: failed to start ffmpeg (is ffmpeg in PATH?)\n", "start");
        return false;
    }
    if (!d.input_buffer.empty()) {
        MTMD_HELPER_LOG_DEBUG("%s: starting feeder thread for %zu-byte buffer\n", "start", d.input_buffer.size());
    }
    if (!d.child.read_ahead(d.yuv ? yuv420_frame_size(width, height) : (size_t) width * height * 3)) {
        MTMD_HELPER_LOG_ERROR("%s: out of memory for the frames read ahead\n", "start");
        d.child.stop();
        return false;
    }
    return true;
}

// The most samples a soundtrack at sample_rate may have and the text naming the tighter bound;
// 0 when neither bound is set.
uint64_t soundtrack_sample_cap(const ffmpeg_limits & limits, int32_t sample_rate, std::string & text) {
    uint64_t cap = 0;
    if (limits.max_audio_seconds > 0) {
        cap = (uint64_t) limits.max_audio_seconds * (uint64_t) sample_rate;
        text = mtmd_string_format("video soundtrack longer than the limit of %d seconds (--video-max-audio-seconds)",
                                  limits.max_audio_seconds);
    }
    if (limits.max_audio_mib > 0) {
        const uint64_t by_bytes = ((uint64_t) limits.max_audio_mib << 20) / sizeof(float);
        if (cap == 0 || by_bytes < cap) {
            cap = by_bytes;
            text = mtmd_string_format("video soundtrack larger than the limit of %d MiB of samples "
                                      "(--video-max-audio-mib)",
                                      limits.max_audio_mib);
        }
    }
    return cap;
}

// Decodes the soundtrack straight into its float array, stopping the child as soon as the samples
// that belong to the video pass the cap: nothing beyond the cap and one block is ever held.
void load_soundtrack(ffmpeg_decoder & d, int32_t sample_rate) {
    ffmpeg_child child;
    if (!child.launch(ffmpeg_soundtrack_args(d.ffmpeg_path, d.input_path, sample_rate), d.input_buffer,
                      d.limits.timeout_ms)) {
        MTMD_HELPER_LOG_WARN("%s: failed to launch ffmpeg for the soundtrack\n", "load_soundtrack");
        return;
    }
    const double first = std::nearbyint((double) sample_rate * d.start_time);
    const uint64_t skipped = first <= 0.0 ? 0 : (uint64_t) first;
    std::string over_text;
    const uint64_t cap = soundtrack_sample_cap(d.limits, sample_rate, over_text);
    const size_t block = 4096;
    if (cap > 0) {
        // room for the whole allowance at once: growing by doubling would touch twice the cap
        d.soundtrack.reserve((size_t) std::min<uint64_t>(skipped + cap + block, (uint64_t) 1 << 28));
    }
    FILE * out = subprocess_stdout(child.proc);
    // bytes land in the float array itself; a sample split across two reads is completed by the next
    size_t filled = 0;
    bool over = false;
    while (out != nullptr) {
        d.soundtrack.resize(filled / sizeof(float) + block + 1);
        const size_t n =
            std::fread(reinterpret_cast<uint8_t *>(d.soundtrack.data()) + filled, 1, block * sizeof(float), out);
        if (n == 0) {
            break;
        }
        filled += n;
        if (cap > 0 && filled / sizeof(float) > skipped + cap) {
            over = true;
            break;
        }
    }
    // little-endian floats, as the host's; a trailing partial sample is dropped
    d.soundtrack.resize(filled / sizeof(float));
    child.stop();
    if (child.timed_out) {
        d.error = FFMPEG_TIMEOUT_ERROR;
    } else if (over) {
        d.error = over_text;
    }
    if (!d.error.empty()) {
        std::vector<float>().swap(d.soundtrack);
        d.soundtrack_offset = 0;
        return;
    }
    d.soundtrack_offset = (size_t) std::min<uint64_t>(skipped, d.soundtrack.size());
}

}   // namespace

const char * const FFMPEG_TIMEOUT_ERROR = "media decoding timed out";

void * ffmpeg_open_limited(const char * dir, const ffmpeg_limits & limits, const char * path, const unsigned char * buf,
                           size_t len, mtmd_helper_video_info * info, std::string & error) {
    error.clear();
    try {
        std::unique_ptr<ffmpeg_decoder> d(new ffmpeg_decoder());
        d->limits = limits;
        d->ffmpeg_path = ffmpeg_program_path(dir, "ffmpeg");
        d->ffprobe_path = ffmpeg_program_path(dir, "ffprobe");
        if (buf != nullptr && len > 0) {
            d->input_buffer.assign(buf, buf + len);
        } else if (path != nullptr) {
            d->input_path = path;
        }
        mtmd_helper_video_info local;
        mtmd_helper_video_info & out = info != nullptr ? *info : local;
        // neither a buffer nor a path: nothing to probe, and an empty path would mean the buffer
        if ((d->input_buffer.empty() && d->input_path.empty()) || !ffmpeg_probe(*d, out)) {
            error = d->error;
            if (!error.empty()) {
                MTMD_HELPER_LOG_ERROR("%s: %s\n", "ffmpeg_open", error.c_str());
            } else {
                MTMD_HELPER_LOG_ERROR("%s: ffprobe failed for '%s' (is ffprobe in PATH?)\n", "ffmpeg_open",
                                      d->input_buffer.empty() ? d->input_path.c_str() : "<buffer>");
            }
            return nullptr;
        }
        return d.release();
    } catch (const std::exception & e) {
        MTMD_HELPER_LOG_ERROR("%s: error: %s\n", "ffmpeg_open", e.what());
        return nullptr;
    }
}

void * ffmpeg_open(void * ffmpeg_dir, const char * path, const unsigned char * buf, size_t len,
                   mtmd_helper_video_info * info) {
    std::string error;
    return ffmpeg_open_limited(static_cast<const char *>(ffmpeg_dir), ffmpeg_limits(), path, buf, len, info, error);
}

const std::string & ffmpeg_frame_pix_fmt(void * decoder) {
    static const std::string none;
    return decoder != nullptr ? static_cast<ffmpeg_decoder *>(decoder)->frame_pix_fmt : none;
}

const std::string & ffmpeg_error(void * decoder) {
    static const std::string none;
    return decoder != nullptr ? static_cast<ffmpeg_decoder *>(decoder)->error : none;
}

bool ffmpeg_start_op(void * decoder, uint32_t width, uint32_t height, float fps, bool * resamples) {
    if (decoder == nullptr) {
        return false;
    }
    if (resamples != nullptr) {
        *resamples = fps > 0.0f;
    }
    try {
        return ffmpeg_start(*static_cast<ffmpeg_decoder *>(decoder), width, height, fps);
    } catch (const std::exception & e) {
        MTMD_HELPER_LOG_ERROR("%s: error: %s\n", "start", e.what());
        return false;
    }
}

bool ffmpeg_read_frame(void * decoder, unsigned char * dst, uint32_t width, uint32_t height) {
    auto * d = static_cast<ffmpeg_decoder *>(decoder);
    if (d == nullptr || !d->child.running) {
        return false;
    }
    std::vector<float>().swap(d->soundtrack);
    d->soundtrack_offset = 0;
    const uint64_t size = (uint64_t) width * height * 3;
    MTMD_HELPER_LOG_DEBUG("%s: reading a frame, expecting %zu bytes (%ux%u)\n", "ffmpeg_read_frame", (size_t) size,
                          width, height);
    // a null dst skips the frame: its bytes are dropped from the read-ahead
    if (d->yuv) {
        // the child writes frames of the size it was started with, and only those convert
        if (width != d->frame_width || height != d->frame_height) {
            return false;
        }
        if (d->child.read_converted(dst, width, height, d->coefs, "read")) {
            return true;
        }
    } else if (d->child.read_exact(dst, (size_t) size, "read")) {
        return true;
    }
    if (d->child.timed_out) {
        d->error = FFMPEG_TIMEOUT_ERROR;
    }
    return false;
}

const float * ffmpeg_get_soundtrack(void * decoder, int32_t sample_rate, size_t * n_samples) {
    auto * d = static_cast<ffmpeg_decoder *>(decoder);
    if (n_samples != nullptr) {
        *n_samples = 0;
    }
    if (d == nullptr || sample_rate < 1) {
        return nullptr;
    }
    d->soundtrack.clear();
    d->soundtrack_offset = 0;
    try {
        load_soundtrack(*d, sample_rate);
    } catch (const std::exception & e) {
        MTMD_HELPER_LOG_WARN("%s: error: %s\n", "load_soundtrack", e.what());
        d->soundtrack.clear();
        return nullptr;
    }
    if (d->soundtrack.size() <= d->soundtrack_offset) {
        return nullptr;
    }
    if (n_samples != nullptr) {
        *n_samples = d->soundtrack.size() - d->soundtrack_offset;
    }
    return d->soundtrack.data() + d->soundtrack_offset;
}

void ffmpeg_close(void * decoder) { delete static_cast<ffmpeg_decoder *>(decoder); }

const mtmd_helper_video_decoder & ffmpeg_decoder_table() {
    static const mtmd_helper_video_decoder table = {ffmpeg_open,           ffmpeg_start_op, ffmpeg_read_frame,
                                                    ffmpeg_get_soundtrack, ffmpeg_close,    nullptr};
    return table;
}
