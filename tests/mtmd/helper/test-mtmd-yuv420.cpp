// The 4:2:0 to rgb24 conversion against a double-precision reference written from the matrix
// definitions (R = Y' + 2 (1 - Kr) Pr, B = Y' + 2 (1 - Kb) Pb, G from Y' = Kr R + Kg G + Kb B),
// on frames whose Y values run through 0..255 and whose 2 x 2 blocks take every pair of U and V in
// steps of 4, in widths that take the vector loop alone, the vector loop with a scalar tail and the
// scalar tail alone; and the choice of conversion from what ffprobe names.
#include "video/mtmd-helper-yuv420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Y values cycling through 0..255 over the pixels and U, V stepping through 0..252 by 4 between the
// 2 x 2 blocks: a frame of 4096 blocks or more holds every such chroma pair.
std::vector<uint8_t> grid_frame(uint32_t w, uint32_t h, uint32_t salt) {
    std::vector<uint8_t> f(yuv420_frame_size(w, h));
    const uint32_t cw = w / 2;
    const uint32_t ch = h / 2;
    uint8_t * u = f.data() + (size_t) w * h;
    uint8_t * v = u + (size_t) cw * ch;
    for (uint32_t i = 0; i < cw * ch; i++) {
        const uint32_t b = i + salt;
        u[i] = (uint8_t) ((b / 64 % 64) * 4);
        v[i] = (uint8_t) ((b % 64) * 4);
    }
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            f[(size_t) y * w + x] = (uint8_t) ((x * 7 + y * 13 + salt * 29) & 255);
        }
    }
    return f;
}

struct matrix_row {
    const char * name;
    bool bt709;
    bool full;
    double kr, kb;
    double off_rb, off_g;   // the offsets the conversion is fitted with
};

uint8_t ref_level(double v) { return (uint8_t) std::floor(std::min(std::max(v, 0.0), 255.0)); }

void reference(const std::vector<uint8_t> & src, uint32_t w, uint32_t h, const matrix_row & m,
               std::vector<uint8_t> & out) {
    out.assign((size_t) w * h * 3, 0);
    const uint8_t * U = src.data() + (size_t) w * h;
    const uint8_t * V = U + (size_t) (w / 2) * (h / 2);
    const double kg = 1.0 - m.kr - m.kb;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            const size_t c = (size_t) (y / 2) * (w / 2) + x / 2;
            double yn, pb, pr;
            if (m.full) {
                yn = src[(size_t) y * w + x] / 255.0;
                pb = (U[c] - 128.0) / 255.0;
                pr = (V[c] - 128.0) / 255.0;
            } else {
                yn = (src[(size_t) y * w + x] - 16.0) / 219.0;
                pb = (U[c] - 128.0) / 224.0;
                pr = (V[c] - 128.0) / 224.0;
            }
            const double r = yn + 2.0 * (1.0 - m.kr) * pr;
            const double b = yn + 2.0 * (1.0 - m.kb) * pb;
            const double g = (yn - m.kr * r - m.kb * b) / kg;
            uint8_t * px = out.data() + ((size_t) y * w + x) * 3;
            px[0] = ref_level(255.0 * r + m.off_rb);
            px[1] = ref_level(255.0 * g + m.off_g);
            px[2] = ref_level(255.0 * b + m.off_rb);
        }
    }
}

}   // namespace

TEST(MtmdYuv420, ConversionMatchesTheDoubleReference) {
    const std::vector<matrix_row> matrices = {
        {"bt601 limited", false, false, 0.299, 0.114, -0.3, -0.8},
        {"bt709 limited", true, false, 0.2126, 0.0722, -0.3, -0.8},
        {"bt601 full", false, true, 0.299, 0.114, 0.0, -0.5},
        {"bt709 full", true, true, 0.2126, 0.0722, 0.0, -0.5},
    };
    struct size_row {
        uint32_t w, h;
    };
    // 512 x 512: 65536 chroma blocks, every U and V pair; 38: 32 by vectors and a tail of 6; 6: tail only
    const std::vector<size_row> sizes = {{512, 512}, {38, 30}, {6, 4}, {2, 2}};
    for (const matrix_row & m : matrices) {
        yuv420_format format;
        format.bt709 = m.bt709;
        format.full_range = m.full;
        const yuv420_coefs coefs = yuv420_coefs_for(format);
        for (const size_row & s : sizes) {
            SCOPED_TRACE(std::string(m.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            const std::vector<uint8_t> src = grid_frame(s.w, s.h, s.w);
            std::vector<uint8_t> want;
            reference(src, s.w, s.h, m, want);
            // the rows converted in two bands land where the whole frame's would
            std::vector<uint8_t> got((size_t) s.w * s.h * 3, 0xAB);
            const uint32_t split = s.h / 4 * 2;
            yuv420_to_rgb24_rows(src.data(), s.w, s.h, coefs, got.data(), 0, split);
            yuv420_to_rgb24_rows(src.data(), s.w, s.h, coefs, got.data(), split, s.h);
            size_t off_by_one = 0;
            int worst = 0;
            for (size_t i = 0; i < got.size(); i++) {
                const int d = std::abs((int) got[i] - (int) want[i]);
                worst = std::max(worst, d);
                off_by_one += d != 0;
            }
            // single precision meets the reference except where a level lies within a rounding
            // error of a whole number
            EXPECT_LE(worst, 1);
            EXPECT_LE(off_by_one, got.size() / 10000 + 1) << "of " << got.size();
        }
    }
}

TEST(MtmdYuv420, SourceFormats) {
    struct row {
        const char * pix_fmt;
        const char * space;
        const char * range;
        bool ok;
        bool bt709;
        bool full;
    };
    const std::vector<row> rows = {
        {"yuv420p", "unknown", "unknown", true, false, false}, {"yuv420p", "", "", true, false, false},
        {"yuv420p", "smpte170m", "tv", true, false, false},    {"yuv420p", "bt470bg", "tv", true, false, false},
        {"yuv420p", "bt709", "tv", true, true, false},         {"yuv420p", "bt709", "pc", true, true, true},
        {"yuvj420p", "unknown", "unknown", true, false, true}, {"yuvj420p", "bt470bg", "pc", true, false, true},
        {"yuv420p", "bt2020nc", "tv", false, false, false},    {"yuv420p", "smpte240m", "tv", false, false, false},
        {"yuv444p", "unknown", "tv", false, false, false},     {"yuv422p", "unknown", "tv", false, false, false},
        {"yuv420p10le", "unknown", "tv", false, false, false}, {"nv12", "unknown", "tv", false, false, false},
        {"rgb24", "gbr", "pc", false, false, false},           {"", "", "", false, false, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.pix_fmt) + " " + r.space + " " + r.range);
        yuv420_format f;
        ASSERT_EQ(yuv420_source_format(r.pix_fmt, r.space, r.range, f), r.ok);
        if (r.ok) {
            EXPECT_EQ(f.bt709, r.bt709);
            EXPECT_EQ(f.full_range, r.full);
        }
    }
}
