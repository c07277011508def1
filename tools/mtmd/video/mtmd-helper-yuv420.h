// Planar 8-bit 4:2:0 frames (a Y plane, then U and V at half width and height) converted to
// rgb24 as ffmpeg's own rgb24 output of the same source has them: BT.601 or BT.709, limited or
// full range, each chroma sample repeated over its 2 x 2 pixels, levels truncated. Measured
// against ffmpeg 5.1 over every Y and a 4-step grid of U and V: at most 1 level off for red and
// blue and 2 for green in limited range, at most 1 (green only) in full range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct yuv420_format {
    bool bt709 = false;        // the BT.709 matrix; BT.601 otherwise
    bool full_range = false;   // Y and chroma over 0..255; 16..235 and 16..240 otherwise
};

// The conversion that matches ffmpeg's rgb24 output for a stream of this pixel format, colour
// space and range, as ffprobe names them ("yuv420p", "bt709", "tv", ...); false for any other
// source (another chroma layout or depth, another matrix), which keeps ffmpeg's own rgb24.
bool yuv420_source_format(const std::string & pix_fmt, const std::string & color_space, const std::string & color_range,
                          yuv420_format & out);

// Bytes of one frame of even width x height.
inline size_t yuv420_frame_size(uint32_t width, uint32_t height) {
    return (size_t) width * height + 2 * ((size_t) (width / 2) * (height / 2));
}

// The constants of one conversion: a level is the truncation of
// y_scale * Y + y_bias + (chroma terms on U - 128 and V - 128) + the channel's offset, clamped
// to 0..255.
struct yuv420_coefs {
    float y_scale, y_bias;
    float r_v, g_u, g_v, b_u;
    float r_off, g_off, b_off;
};
yuv420_coefs yuv420_coefs_for(const yuv420_format & format);

// Converts rows [row_begin, row_end) of a frame of even width and height (both row bounds even)
// to rgb24 rows at the same place in dst (width * 3 bytes a row).
void yuv420_to_rgb24_rows(const uint8_t * src, uint32_t width, uint32_t height, const yuv420_coefs & coefs,
                          uint8_t * dst, uint32_t row_begin, uint32_t row_end);
