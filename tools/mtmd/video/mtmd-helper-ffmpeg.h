// The built-in video decoder: ffprobe describes the first video stream and ffmpeg decodes its
// frames to raw RGB and its soundtrack to mono floats, both run as child processes on a file path
// or on a buffer fed to their standard input.
#pragma once

#include "mtmd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ffmpeg_decoder;

// The decoder table: open, start, read_frame, get_soundtrack and close; open takes the ffmpeg
// directory (a C string, null for the search path) as its user data.
const mtmd_helper_video_decoder & ffmpeg_decoder_table();

// The directory, "/" unless it ends with one, and the name; the bare name for a null or empty
// directory.
std::string ffmpeg_program_path(const char * dir, const char * name);

// Argument lists of the three children; an empty path selects the buffer input on standard input.
std::vector<std::string> ffmpeg_probe_args(const std::string & ffprobe_path, const std::string & input_path);
// pix_fmt is what ffmpeg writes: rgb24, or the source's own 4:2:0 format, converted here.
std::vector<std::string> ffmpeg_frame_args(const std::string & ffmpeg_path, const std::string & input_path,
                                           const std::string & filter, const std::string & pix_fmt = "rgb24");
std::vector<std::string> ffmpeg_soundtrack_args(const std::string & ffmpeg_path, const std::string & input_path,
                                                int32_t sample_rate);
// The "-vf" filter for a request of width x height at fps (not above 0: the source rate) from a
// stream of raw_width x raw_height; empty when none is needed.
std::string ffmpeg_frame_filter(uint32_t width, uint32_t height, float fps, uint32_t raw_width, uint32_t raw_height);

// What ffprobe's key=value lines say of the stream, and the sizes derived from them.
struct ffmpeg_probe_result {
    mtmd_helper_video_info info;   // width corrected for the pixel aspect ratio, sides rotated
    uint32_t raw_width = 0;        // coded size, rotated, before the aspect correction
    uint32_t raw_height = 0;
    double start_time = 0.0;
    std::string pix_fmt;   // as ffprobe names them; empty when not reported
    std::string color_space;
    std::string color_range;
};
// False when the output names no usable stream (a side or the frame rate 0).
bool ffmpeg_parse_probe(const std::string & output, ffmpeg_probe_result & out);
// The pixel format the frame child is asked for to give width x height frames of this stream:
// the stream's own "yuv420p" or "yuvj420p" for 8-bit 4:2:0 in a known matrix at its coded size
// with even sides (half the bytes of rgb24 cross the pipe, and the conversion here matches
// ffmpeg's), else "rgb24".
std::string ffmpeg_frame_pix_fmt_for(const ffmpeg_probe_result & probe, uint32_t width, uint32_t height);

// Bounds of one decoder; 0 leaves a bound off.
struct ffmpeg_limits {
    int32_t timeout_ms = 0;          // wall-clock time of each child, after which its group is killed
    int32_t max_audio_seconds = 0;   // soundtrack samples that belong to the video, in seconds
    int32_t max_audio_mib = 0;       // the same in MiB of float samples
};

// What a decoder answers when a child ran out of time.
extern const char * const FFMPEG_TIMEOUT_ERROR;

// ffmpeg_open with bounds; when it fails for a bound, error names it (else error is empty).
void * ffmpeg_open_limited(const char * dir, const ffmpeg_limits & limits, const char * path, const unsigned char * buf,
                           size_t len, mtmd_helper_video_info * info, std::string & error);
// Without bounds: the table's open.
void * ffmpeg_open(void * ffmpeg_dir, const char * path, const unsigned char * buf, size_t len,
                   mtmd_helper_video_info * info);
// The bound a decoder went over or FFMPEG_TIMEOUT_ERROR, once a read or the soundtrack failed for
// it; empty otherwise (also for a null decoder).
const std::string & ffmpeg_error(void * decoder);
// The pixel format the running frame child was asked for; empty before a start.
const std::string & ffmpeg_frame_pix_fmt(void * decoder);
bool ffmpeg_start_op(void * decoder, uint32_t width, uint32_t height, float fps, bool * resamples);
bool ffmpeg_read_frame(void * decoder, unsigned char * dst, uint32_t width, uint32_t height);
const float * ffmpeg_get_soundtrack(void * decoder, int32_t sample_rate, size_t * n_samples);
void ffmpeg_close(void * decoder);
