/*
 * Converts planar 4:2:0 frames to rgb24 in float arithmetic, 16 pixels at a time with AVX2 and FMA
 * instructions and the rest of each row with a scalar loop. A caller turns the stream's tags into
 * a yuv420_format, derives the coefficients from it once, then converts ranges of rows. Both loops
 * do the same fused operations in the same order, so a pixel's value does not depend on which loop
 * handled it. The conversion keeps no state between calls beyond a constant table of shuffle
 * masks, and a call writes only the rows of its range.
 */
#include "mtmd-helper-yuv420.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// Every refusal returns before out is written, so out keeps its old values when the result is
// false.
bool yuv420_source_format(const std::string & pix_fmt, const std::string & color_space, const std::string & color_range,
                          yuv420_format & out) {
    // This pixel format means full range by its name, so the range tag cannot turn it back to
    // limited.
    const bool full_pix = pix_fmt == "yuvj420p";
    if (pix_fmt != "yuv420p" && !full_pix) {
        return false;
    }
    // an untagged stream is converted as BT.601, as ffmpeg does
    if (color_space.empty() || color_space == "unknown" || color_space == "smpte170m" || color_space == "bt470bg") {
        out.bt709 = false;
    } else if (color_space == "bt709") {
        out.bt709 = true;
    } else {
        return false;
    }
    // Only "pc" selects full range; "tv", an empty tag or any other text gives limited range.
    out.full_range = full_pix || color_range == "pc";
    return true;
}

// Limited-range BT.601 gives y_scale 1.164, y_bias -18.63, r_v 1.596, b_u 2.017, g_u -0.392 and
// g_v -0.813. Y = 16 then maps to 0 and Y = 235 to 255 before the channel offsets.
yuv420_coefs yuv420_coefs_for(const yuv420_format & format) {
    const double kr = format.bt709 ? 0.2126 : 0.299;
    const double kb = format.bt709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    const double ky = format.full_range ? 1.0 : 255.0 / 219.0;
    const double kc = format.full_range ? 1.0 : 255.0 / 224.0;
    yuv420_coefs c;
    c.y_scale = (float) ky;
    // ky * (Y - 16) is expanded to ky * Y - 16 * ky, so each pixel needs one multiply-add.
    c.y_bias = (float) (format.full_range ? 0.0 : -16.0 * ky);
    c.r_v = (float) (kc * 2.0 * (1.0 - kr));
    c.b_u = (float) (kc * 2.0 * (1.0 - kb));
    // Green comes from solving Y = kr * R + kg * G + kb * B for G, hence the division by kg and
    // the negative signs.
    c.g_u = (float) (-kc * 2.0 * kb * (1.0 - kb) / kg);
    c.g_v = (float) (-kc * 2.0 * kr * (1.0 - kr) / kg);
    // ffmpeg's fixed-point conversion lands a little below the exact levels, green most; these
    // offsets, fitted over all inputs, halve the mean difference and leave the largest one as it is
    c.r_off = format.full_range ? 0.0f : -0.3f;
    c.g_off = format.full_range ? -0.5f : -0.8f;
    c.b_off = c.r_off;
    return c;
}

namespace {

// One level: the same operations, in the same order, as a lane of the vector loop.
inline uint8_t level(float y, float chroma) {
    // Clamping comes before the cast, because a level such as 260 would otherwise wrap to 4. The
    // cast then drops the fraction: 254.9 becomes 254.
    const float v = std::min(std::max(y + chroma, 0.0f), 255.0f);
    return (uint8_t) (int32_t) v;
}

void pixels_scalar(const uint8_t * y_row, const uint8_t * u_row, const uint8_t * v_row, const yuv420_coefs & c,
                   uint8_t * out, uint32_t x_begin, uint32_t x_end) {
    for (uint32_t x = x_begin; x < x_end; x++) {
        // Pixels 6 and 7 both read chroma sample 3.
        const float u = (float) u_row[x / 2] - 128.0f;
        const float v = (float) v_row[x / 2] - 128.0f;
        const float dr = std::fma(v, c.r_v, c.r_off);
        // The nesting matches the vector loop's. Separate multiplications and additions would
        // round more often and could move a level across a truncation boundary.
        const float dg = std::fma(u, c.g_u, std::fma(v, c.g_v, c.g_off));
        const float db = std::fma(u, c.b_u, c.b_off);
        const float y = std::fma((float) y_row[x], c.y_scale, c.y_bias);
        out[3 * x + 0] = level(y, dr);
        out[3 * x + 1] = level(y, dg);
        out[3 * x + 2] = level(y, db);
    }
}

// pshufb masks that spread 16 R, 16 G and 16 B bytes over three 16-byte blocks of rgb24.
struct interleave_masks {
    alignas(16) uint8_t m[3][3][16];   // [output block][channel][byte]
    interleave_masks() {
        for (int b = 0; b < 3; b++) {
            for (int ch = 0; ch < 3; ch++) {
                for (int k = 0; k < 16; k++) {
                    // Byte n of the 48 output bytes belongs to channel n % 3 of pixel n / 3: block
                    // 1, byte 0 is n = 16, so it takes G of pixel 5. The other two channels get
                    // 0x80, for which pshufb writes zero, so OR-ing the three shuffles keeps one
                    // channel per byte.
                    const int n = 16 * b + k;
                    m[b][ch][k] = n % 3 == ch ? (uint8_t) (n / 3) : 0x80;
                }
            }
        }
    }
};

const interleave_masks k_masks;

// 16 float levels (two vectors of 8) clamped, truncated and packed to 16 bytes in order.
inline __m128i pack_levels(__m256 lo, __m256 hi) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 top = _mm256_set1_ps(255.0f);
    const __m256i a = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(lo, zero), top));
    const __m256i b = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(hi, zero), top));
    // The pack works within 128-bit halves and leaves the quarters as a0-3, b0-3, a4-7, b4-7; 0xD8
    // swaps the middle two to restore pixel order.
    const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// Writes exactly 48 bytes, 16 pixels, at any alignment.
inline void store_rgb(uint8_t * out, __m128i r, __m128i g, __m128i b) {
    for (int k = 0; k < 3; k++) {
        const __m128i mr = _mm_load_si128((const __m128i *) k_masks.m[k][0]);
        const __m128i mg = _mm_load_si128((const __m128i *) k_masks.m[k][1]);
        const __m128i mb = _mm_load_si128((const __m128i *) k_masks.m[k][2]);
        const __m128i v =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mr), _mm_shuffle_epi8(g, mg)), _mm_shuffle_epi8(b, mb));
        _mm_storeu_si128((__m128i *) (out + 16 * k), v);
    }
}

}   // namespace

// The planes must follow each other without row padding. For 1920 x 1080, U starts at byte 2073600
// and V at 2592000.
void yuv420_to_rgb24_rows(const uint8_t * src, uint32_t width, uint32_t height, const yuv420_coefs & c, uint8_t * dst,
                          uint32_t row_begin, uint32_t row_end) {
    const size_t cw = width / 2;
    const uint8_t * y_plane = src;
    const uint8_t * u_plane = src + (size_t) width * height;
    const uint8_t * v_plane = u_plane + cw * (height / 2);
    const __m256 y_scale = _mm256_set1_ps(c.y_scale);
    const __m256 y_bias = _mm256_set1_ps(c.y_bias);
    const __m256 r_v = _mm256_set1_ps(c.r_v);
    const __m256 g_u = _mm256_set1_ps(c.g_u);
    const __m256 g_v = _mm256_set1_ps(c.g_v);
    const __m256 b_u = _mm256_set1_ps(c.b_u);
    const __m256 r_off = _mm256_set1_ps(c.r_off);
    const __m256 g_off = _mm256_set1_ps(c.g_off);
    const __m256 b_off = _mm256_set1_ps(c.b_off);
    const __m256 mid = _mm256_set1_ps(128.0f);
    // each chroma lane serves two neighbouring pixels
    const __m256i dup_lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i dup_hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    // A width of 1910 gives 1904 here, leaving 6 pixels to the scalar loop; this also keeps the
    // 16-byte loads and 48-byte stores inside the row.
    const uint32_t x_vec = width / 16 * 16;
    // Two rows share one chroma row, so an odd row_begin would pair the wrong rows and an odd
    // row_end would write one row too many.
    for (uint32_t row = row_begin; row < row_end; row += 2) {
        const uint8_t * u_row = u_plane + (size_t) (row / 2) * cw;
        const uint8_t * v_row = v_plane + (size_t) (row / 2) * cw;
        for (uint32_t x = 0; x < x_vec; x += 16) {
            const __m256 u = _mm256_sub_ps(
                _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) (u_row + x / 2)))), mid);
            const __m256 v = _mm256_sub_ps(
                _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) (v_row + x / 2)))), mid);
            // The chroma terms are computed once per 8 samples and reused for both rows.
            const __m256 dr = _mm256_fmadd_ps(v, r_v, r_off);
            const __m256 dg = _mm256_fmadd_ps(u, g_u, _mm256_fmadd_ps(v, g_v, g_off));
            const __m256 db = _mm256_fmadd_ps(u, b_u, b_off);
            const __m256 dr_lo = _mm256_permutevar8x32_ps(dr, dup_lo);
            const __m256 dr_hi = _mm256_permutevar8x32_ps(dr, dup_hi);
            const __m256 dg_lo = _mm256_permutevar8x32_ps(dg, dup_lo);
            const __m256 dg_hi = _mm256_permutevar8x32_ps(dg, dup_hi);
            const __m256 db_lo = _mm256_permutevar8x32_ps(db, dup_lo);
            const __m256 db_hi = _mm256_permutevar8x32_ps(db, dup_hi);
            for (uint32_t r = row; r < row + 2; r++) {
                const __m128i y8 = _mm_loadu_si128((const __m128i *) (y_plane + (size_t) r * width + x));
                const __m256 y_lo = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(y8)), y_scale, y_bias);
                const __m256 y_hi =
                    _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(y8, 8))), y_scale, y_bias);
                store_rgb(dst + ((size_t) r * width + x) * 3,
                          pack_levels(_mm256_add_ps(y_lo, dr_lo), _mm256_add_ps(y_hi, dr_hi)),
                          pack_levels(_mm256_add_ps(y_lo, dg_lo), _mm256_add_ps(y_hi, dg_hi)),
                          pack_levels(_mm256_add_ps(y_lo, db_lo), _mm256_add_ps(y_hi, db_hi)));
            }
        }
        // Covers the whole row when width is below 16 and nothing when it is a multiple of 16.
        for (uint32_t r = row; r < row + 2; r++) {
            pixels_scalar(y_plane + (size_t) r * width, u_row, v_row, c, dst + (size_t) r * width * 3, x_vec, width);
        }
    }
}
