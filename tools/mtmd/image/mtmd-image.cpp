// Image records and the pixel operations shared by the image preprocessors.
#include "mtmd-image.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// An empty buffer is the mark of a placeholder, a record that has a size but no pixels. Going
// through data() turns an attempt to read pixels from one into an exception, while code that
// accepts placeholders tests buf directly.
const std::vector<uint8_t> & mtmd_image_u8::data() const {
    if (buf.empty()) {
        throw std::runtime_error("this mtmd_image_u8 is a placeholder");
    }
    return buf;
}

std::vector<uint8_t> & mtmd_image_u8::data() {
    if (buf.empty()) {
        throw std::runtime_error("this mtmd_image_u8 is a placeholder");
    }
    return buf;
}

// Same rule as for the byte image: the size fields may be set while there are no samples, and then
// this throws.
const std::vector<float> & mtmd_image_f32::data() const {
    if (buf.empty()) {
        throw std::runtime_error("this mtmd_image_f32 is a placeholder");
    }
    return buf;
}

// A placeholder keeps its sides and drops its pixels. Otherwise the buffer becomes width * height
// * 3 bytes, and a side of 0 or less leaves it empty, which the rest of the code cannot tell from
// a placeholder.
void mtmd_image_u8_set_size(mtmd_image_u8 & img, mtmd_image_size size, bool placeholder) {
    img.nx = size.width;
    img.ny = size.height;
    if (placeholder) {
        img.buf.clear();
        return;
    }
    // a negative side would otherwise become an enormous unsigned size
    const int64_t n = (int64_t) std::max(0, size.width) * (int64_t) std::max(0, size.height) * 3;
    // Only bytes added by the resize become 0; a buffer that already held pixels keeps its old
    // bytes. Code that relies on a black background therefore has to start from a fresh record.
    img.buf.resize((size_t) n, 0);
}

// The stored setting packs two things into one integer: a torchvision flag bit and the algorithm
// number. The flag is masked out so that algo can be compared with the plain algorithm constants.
mtmd_resize_opts mtmd_resize_opts_from(int32_t stored) {
    mtmd_resize_opts o;
    o.torch = (stored & RESIZE_ALGO_TORCHVISION) != 0;
    o.algo = stored & ~RESIZE_ALGO_TORCHVISION;
    return o;
}

namespace {

// Fraction bits of the fixed-point weights. A full-white pixel at weight 1 gives 255 * 2^22 =
// 1069547520, about half of the int32_t range, and the other half leaves room for sums that
// overshoot when some weights are negative.
constexpr int32_t k_coef_bits = 22;
constexpr int32_t k_max_side = 65536;

// Half-width of the filter in source pixels, before any widening for downscaling. The default
// branch is Lanczos, since check_algo has already refused other values.
double filter_support(int32_t algo) {
    switch (algo) {
        case RESIZE_ALGO_BILINEAR: return 1.0;
        case RESIZE_ALGO_BICUBIC: return 2.0;
        default: return 3.0;
    }
}

// The value at 0 is the limit of sin(px) / px; computing it directly would give 0 / 0, a NaN that
// would spread through the normalised row.
double sinc(double x) {
    if (x == 0.0) {
        return 1.0;
    }
    const double px = x * 3.141592653589793;
    return std::sin(px) / px;
}

// The bicubic branches are the cubic convolution kernel with a = -0.5. For a sample halfway
// between pixels the distances 0.5 and 1.5 give 0.5625 and -0.0625, and two of each add up to 1.
// The negative lobes are why results can leave 0 ... 255 and need clamping.
double filter_weight(int32_t algo, double x) {
    const double t = std::fabs(x);
    switch (algo) {
        case RESIZE_ALGO_BILINEAR: return t < 1.0 ? 1.0 - t : 0.0;
        case RESIZE_ALGO_BICUBIC:
            if (t < 1.0) {
                return (1.5 * t - 2.5) * t * t + 1.0;
            }
            if (t < 2.0) {
                return -0.5 * (((t - 5.0) * t + 8.0) * t - 4.0);
            }
            return 0.0;
        default: return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
    }
}

// Aborts instead of throwing, so a bad algorithm setting ends the process, whereas a bad target
// size in mtmd_image_resize can be caught. The filter functions rely on this check because their
// default branches accept any number.
void check_algo(mtmd_resize_opts opts) {
    if (opts.torch && opts.algo == RESIZE_ALGO_LANCZOS) {
        NABLA_ABORT("unsupported resize algo: torchvision has no lanczos");
    }
    if (opts.algo < RESIZE_ALGO_BILINEAR || opts.algo > RESIZE_ALGO_LANCZOS) {
        NABLA_ABORT("unsupported resize algo: %d", opts.algo);
    }
}

// Pixel loops index by the size, so a buffer of another length would be read past its end.
void check_pixels(const mtmd_image_u8 & img) {
    // An empty buffer passes whatever the sides say, because placeholders are legitimate here;
    // callers handle them separately.
    NABLA_ASSERT(img.buf.empty() || img.buf.size() == (size_t) std::max(0, img.nx) * (size_t) std::max(0, img.ny) * 3);
}

// Expects the rounding half to be in acc already, so the shift rounds to nearest. Negative sums
// end at 0 and overshoots at 255.
uint8_t clamp_byte(int32_t acc) { return (uint8_t) std::min(255, std::max(0, acc >> k_coef_bits)); }

// Runs fn(begin, end) over [0, n) in contiguous ranges, on several threads when the work is large
// enough to pay for them.
template <typename F> void parallel_ranges(int64_t n, int64_t work_per_item, F fn) {
    // One thread is allowed per 2^20 units of work, up to 8 and never more than there are items.
    // For example 1024 rows of 7680 units are 7.5 times 2^20, so at most 7 threads run. The
    // standard library may report 0 hardware threads, which counts as 1.
    const int64_t min_work = 1 << 20;
    const int64_t hw = std::max(1u, std::thread::hardware_concurrency());
    const int64_t by_work = std::max<int64_t>(1, n * work_per_item / min_work);
    const int64_t nt = std::min({hw, by_work, n, (int64_t) 8});
    if (nt <= 1) {
        fn((int64_t) 0, n);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve((size_t) nt - 1);
    for (int64_t t = 1; t < nt; ++t) {
        // Neighbouring ranges compute their common bound with the same expression, so they neither
        // overlap nor leave gaps: 10 items on 4 threads split into 0-2, 2-5, 5-7 and 7-10. The
        // calling thread takes the first range itself. What fn captured by reference stays valid
        // because the workers are joined before returning.
        workers.emplace_back([=] { fn(n * t / nt, n * (t + 1) / nt); });
    }
    fn((int64_t) 0, n / nt);
    for (std::thread & w : workers) {
        w.join();
    }
}

// One output pixel of the horizontal pass; p points at the first source pixel of the row's window.
void horizontal_pixel_scalar(const uint8_t * p, const int32_t * c, int32_t n, uint8_t * out) {
    // Starting at half a unit, 2^21, makes the truncating shift in clamp_byte round to nearest.
    int32_t acc[3] = {1 << (k_coef_bits - 1), 1 << (k_coef_bits - 1), 1 << (k_coef_bits - 1)};
    for (int32_t j = 0; j < n; ++j) {
        for (int ch = 0; ch < 3; ++ch) {
            acc[ch] += c[j] * (int32_t) p[j * 3 + ch];
        }
    }
    for (int ch = 0; ch < 3; ++ch) {
        out[ch] = clamp_byte(acc[ch]);
    }
}

}   // namespace

// Builds, for each output position, the first source index (xmin), the number of taps (n) and a
// row of k fixed-point weights. The same table form serves both axes. Taps beyond n stay 0, which
// the AVX2 path of the horizontal pass depends on.
mtmd_resample_table mtmd_resample_coeffs(int32_t in, int32_t out, mtmd_resize_opts opts) {
    const int32_t inSize = in;
    const int32_t outSize = out;
    NABLA_ASSERT(inSize > 0 && outSize > 0);
    check_algo(opts);
    const double scale = (double) in / (double) out;
    // Downscaling stretches the filter by the scale so that every source pixel contributes;
    // upscaling keeps its natural width. Going from 8 to 4 with bilinear gives scale 2, support 2
    // and k = 5.
    const double fscale = std::max(scale, 1.0);
    const double support = filter_support(opts.algo) * fscale;
    const double inv = 1.0 / fscale;

    mtmd_resample_table t;
    t.k = 2 * (int32_t) std::ceil(support) + 1;
    t.xmin.resize((size_t) out);
    t.n.resize((size_t) out);
    std::vector<double> w((size_t) out * (size_t) t.k, 0.0);
    double largest = 0.0;
    for (int32_t i = 0; i < out; ++i) {
        // Pixel centres lie at half positions. In the 8 to 4 case, output 1 has center 3, xmin 1
        // and xmax 5, so four taps with raw weights 0.25, 0.75, 0.75 and 0.25.
        const double center = (i + 0.5) * scale;
        const int32_t xmin = std::max(0, (int32_t) std::trunc(center - support + 0.5));
        const int32_t xmax = std::min(in, (int32_t) std::trunc(center + support + 0.5));
        const int32_t n = std::min(xmax - xmin, t.k);
        double * row = &w[(size_t) i * (size_t) t.k];
        double sum = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            row[j] = filter_weight(opts.algo, (xmin + j - center + 0.5) * inv);
            sum += row[j];
        }
        // Dividing by the sum keeps flat areas at their brightness, also where the window is cut
        // at a border. In the 8 to 4 case output 0 has only three taps, 0.75, 0.75 and 0.25, which
        // become 3/7, 3/7 and 1/7.
        if (sum != 0.0) {
            for (int32_t j = 0; j < n; ++j) {
                row[j] /= sum;
            }
        }
        for (int32_t j = 0; j < n; ++j) {
            largest = std::max(largest, row[j]);
        }
        t.xmin[(size_t) i] = xmin;
        t.n[(size_t) i] = std::max(0, n);
    }

    // torch quantises to what fits in 16 bits, then brings the weights back to the common scale
    int32_t precision = k_coef_bits;
    if (opts.torch) {
        // Finds the highest precision at which the largest weight still stays below 32768. With a
        // largest weight of 0.375, 17 bits would give 49152, so precision becomes 16 and the
        // weight is stored as 24576.
        for (int32_t p = 0; p < k_coef_bits; ++p) {
            if (std::trunc(largest * std::ldexp(1.0, p + 1) + 0.5) >= 32768.0) {
                precision = p;
                break;
            }
        }
    }
    const double unit = std::ldexp(1.0, precision);
    const int32_t back = 1 << (k_coef_bits - precision);
    t.coef.resize(w.size());
    // Adding 0.5 with the sign of the weight before truncating rounds to nearest for negative
    // weights too. The factor back restores the 22-bit scale, so both passes can shift by
    // k_coef_bits in either mode: 0.125 at 16 bits is 8192, times 64 is 524288, which is 0.125 *
    // 2^22.
    for (size_t i = 0; i < w.size(); ++i) {
        t.coef[i] = (int32_t) std::trunc(w[i] * unit + (w[i] < 0.0 ? -0.5 : 0.5)) * back;
    }
    return t;
}

// The table must have been built for src.nx, and dst must already be sized to the table's width
// and src.ny rows, since neither is checked here. Rows are independent, so the threads split the
// image by rows.
void mtmd_resample_horizontal(const mtmd_image_u8 & src, mtmd_image_u8 & dst, const mtmd_resample_table & t) {
    const int32_t out_w = (int32_t) t.xmin.size();
    const uint8_t * s = src.data().data();
    const uint8_t * s_end = s + src.buf.size();
    uint8_t * d = dst.data().data();
    const size_t src_row = (size_t) src.nx * 3;
    const size_t dst_row = (size_t) out_w * 3;
#if defined(__AVX2__)
    // coefficient rows padded to an even length so that taps go in pairs, the odd one with weight 0
    const int32_t kp = (t.k + 1) & ~1;
    std::vector<int32_t> coef((size_t) out_w * (size_t) kp, 0);
    // Since k is odd, each padded row gains exactly one trailing zero. The scalar path goes on
    // using the unpadded table with stride k.
    for (int32_t i = 0; i < out_w; ++i) {
        std::copy_n(&t.coef[(size_t) i * t.k], t.k, &coef[(size_t) i * kp]);
    }
#endif
    parallel_ranges(src.ny, (int64_t) out_w * t.k * 3, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
            const uint8_t * row = s + (size_t) y * src_row;
            uint8_t * o = d + (size_t) y * dst_row;
            for (int32_t i = 0; i < out_w; ++i) {
                const uint8_t * p = row + (size_t) t.xmin[(size_t) i] * 3;
                const int32_t n = t.n[(size_t) i];
#if defined(__AVX2__)
                // An odd tap count is rounded up, and the extra pixel, which may belong to the
                // next row, is multiplied by a weight of 0. With n = 3, np is 4 and the last load
                // starts at byte 6, so 14 bytes must remain after p.
                const int32_t np = (n + 1) & ~1;
                // the pair loads read 8 bytes for 6; near the buffer's end the scalar form runs
                if (np > 0 && (size_t) (s_end - p) >= (size_t) (np - 2) * 3 + 8) {
                    const int32_t * c = &coef[(size_t) i * kp];
                    // Spreads two packed RGB pixels into two groups of four bytes with a zero
                    // fourth byte. After widening, pixel j fills the low half of the register and
                    // pixel j + 1 the high half, and pair repeats their two weights to match.
                    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1);
                    const __m256i pair = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
                    __m256i acc = _mm256_setzero_si256();
                    for (int32_t j = 0; j < np; j += 2) {
                        const __m128i b = _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i *) (p + j * 3)), spread);
                        const __m256i cc = _mm256_permutevar8x32_epi32(
                            _mm256_castsi128_si256(_mm_loadl_epi64((const __m128i *) (c + j))), pair);
                        acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(b), cc));
                    }
                    // Adding the halves joins the even and odd taps. The rounding half comes last
                    // here, but integer sums do not depend on order, so the result equals the
                    // scalar one. The saturating packs do the clamping to 0 ... 255.
                    __m128i v = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
                    v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(1 << (k_coef_bits - 1))), k_coef_bits);
                    v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
                    const int32_t px = _mm_cvtsi128_si32(v);
                    // Copies just three bytes: a four-byte store would touch the next pixel and,
                    // for the last pixel, run past the row.
                    memcpy(o + (size_t) i * 3, &px, 3);
                    continue;
                }
#endif
                horizontal_pixel_scalar(p, &t.coef[(size_t) i * t.k], n, o + (size_t) i * 3);
            }
        }
    });
}

// Expects a table built for src.ny and a dst of the same width with one row per table entry. Each
// output row is a weighted sum of whole source rows, so bytes are treated alike whatever their
// channel. Threads split the output rows; they may read the same source rows but write separate
// ones.
void mtmd_resample_vertical(const mtmd_image_u8 & src, mtmd_image_u8 & dst, const mtmd_resample_table & t) {
    const int32_t out_h = (int32_t) t.xmin.size();
    const uint8_t * s = src.data().data();
    uint8_t * d = dst.data().data();
    const size_t row_bytes = (size_t) src.nx * 3;
    parallel_ranges(out_h, (int64_t) row_bytes * t.k, [&](int64_t i0, int64_t i1) {
        // Allocated inside the range function so that each thread has its own accumulator.
        std::vector<int32_t> acc(row_bytes);
        for (int64_t i = i0; i < i1; ++i) {
            const int32_t ymin = t.xmin[(size_t) i];
            const int32_t n = t.n[(size_t) i];
            const int32_t * c = &t.coef[(size_t) i * t.k];
            const uint8_t * base = s + (size_t) ymin * row_bytes;
            uint8_t * o = d + (size_t) i * row_bytes;
            size_t x = 0;
#if defined(__AVX2__)
            const __m256i half = _mm256_set1_epi32(1 << (k_coef_bits - 1));
            // The pack instructions work within 128-bit halves, which leaves the 4-byte groups
            // interleaved as first halves, then second halves. This permutation puts the 32 bytes
            // back in pixel order.
            const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
            // Only full blocks of 32 bytes are handled here, and x carries on into the scalar
            // loops below. A row of 100 pixels has 300 bytes: nine blocks cover 288 and the scalar
            // code does the last 12. Without AVX2, x stays 0 and the scalar code does the whole
            // row.
            for (; x + 32 <= row_bytes; x += 32) {
                __m256i a0 = half, a1 = half, a2 = half, a3 = half;
                for (int32_t j = 0; j < n; ++j) {
                    const uint8_t * r = base + (size_t) j * row_bytes + x;
                    const __m256i cc = _mm256_set1_epi32(c[j]);
                    const __m128i lo = _mm_loadu_si128((const __m128i *) r);
                    const __m128i hi = _mm_loadu_si128((const __m128i *) (r + 16));
                    a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(lo), cc));
                    // The widening reads only the low 8 bytes, hence the shift to bring the upper
                    // 8 down.
                    a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)), cc));
                    a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(hi), cc));
                    a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)), cc));
                }
                const __m256i p01 =
                    _mm256_packs_epi32(_mm256_srai_epi32(a0, k_coef_bits), _mm256_srai_epi32(a1, k_coef_bits));
                const __m256i p23 =
                    _mm256_packs_epi32(_mm256_srai_epi32(a2, k_coef_bits), _mm256_srai_epi32(a3, k_coef_bits));
                const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p01, p23), order);
                _mm256_storeu_si256((__m256i *) (o + x), b);
            }
#endif
            // the accumulator row takes a whole source row at a time
            std::fill(acc.begin() + (ptrdiff_t) x, acc.end(), 1 << (k_coef_bits - 1));
            for (int32_t j = 0; j < n; ++j) {
                const uint8_t * r = base + (size_t) j * row_bytes;
                for (size_t b = x; b < row_bytes; ++b) {
                    acc[b] += c[j] * (int32_t) r[b];
                }
            }
            for (size_t b = x; b < row_bytes; ++b) {
                o[b] = clamp_byte(acc[b]);
            }
        }
    });
}

// Works on whole pixels and does nothing for a placeholder.
void mtmd_image_fill(mtmd_image_u8 & img, mtmd_pad_colour colour) {
    for (size_t i = 0; i + 3 <= img.buf.size(); i += 3) {
        img.buf[i] = colour[0];
        img.buf[i + 1] = colour[1];
        img.buf[i + 2] = colour[2];
    }
}

// The rectangle must lie entirely inside the picture, otherwise the assertion fails;
// mtmd_image_crop_padded accepts rectangles that stick out. A placeholder yields a placeholder of
// the cropped size, after the same bounds check.
mtmd_image_u8 mtmd_image_crop(const mtmd_image_u8 & src, int32_t px, int32_t py, int32_t pw, int32_t ph) {
    const mtmd_image_u8 & image = src;
    // widened so that the bounds check itself cannot overflow
    const int64_t x = px, y = py, w = pw, h = ph;
    NABLA_ASSERT(x >= 0 && y >= 0 && w > 0 && h > 0);
    NABLA_ASSERT(x + w <= image.get_size().width && y + h <= image.get_size().height);
    check_pixels(src);
    mtmd_image_u8 out;
    mtmd_image_u8_set_size(out, {pw, ph}, src.buf.empty());
    if (src.buf.empty()) {
        return out;
    }
    for (int64_t j = 0; j < h; ++j) {
        memcpy(&out.buf[(size_t) (j * w * 3)], &src.buf[(size_t) (((y + j) * src.nx + x) * 3)], (size_t) w * 3);
    }
    return out;
}

// Copies the overlap of src, placed at (ox, oy), with dst and ignores the rest, so offsets may be
// negative. With ox = -2, a 5 wide src and a 4 wide dst, x0 is 0 and x1 is 3: three pixels are
// copied, starting at source column 2.
void mtmd_image_paste(mtmd_image_u8 & dst, const mtmd_image_u8 & src, int32_t ox, int32_t oy) {
    if (dst.buf.empty() || src.buf.empty()) {
        return;
    }
    check_pixels(dst);
    check_pixels(src);
    const int64_t x0 = std::max<int64_t>(0, ox), x1 = std::min<int64_t>(dst.nx, (int64_t) ox + src.nx);
    const int64_t y0 = std::max<int64_t>(0, oy), y1 = std::min<int64_t>(dst.ny, (int64_t) oy + src.ny);
    // Without an overlap x1 - x0 could be negative and turn into a huge copy length. The rows need
    // no such test, as their loop simply does not run.
    if (x0 >= x1) {
        return;
    }
    for (int64_t y = y0; y < y1; ++y) {
        memcpy(&dst.buf[(size_t) ((y * dst.nx + x0) * 3)], &src.buf[(size_t) (((y - oy) * src.nx + (x0 - ox)) * 3)],
               (size_t) (x1 - x0) * 3);
    }
}

// Parts of the rectangle outside src stay black, because the fresh buffer is zero-filled. With x =
// -2 the source is pasted at column 2, leaving two black columns on the left. The offsets are
// limited to INT32_MAX since negating the smallest int32_t does not fit back into the type.
mtmd_image_u8 mtmd_image_crop_padded(const mtmd_image_u8 & src, int32_t x, int32_t y, int32_t w, int32_t h) {
    NABLA_ASSERT(w > 0 && h > 0);
    mtmd_image_u8 out;
    mtmd_image_u8_set_size(out, {w, h}, src.buf.empty());
    // the part inside src lands at its place: a paste of src shifted by (-x, -y)
    mtmd_image_paste(out, src, (int32_t) std::min<int64_t>(INT32_MAX, -(int64_t) x),
                     (int32_t) std::min<int64_t>(INT32_MAX, -(int64_t) y));
    return out;
}

// Resamples in two separable passes, horizontal then vertical, and skips the pass of an axis that
// does not change. The intermediate image holds bytes, so each pass rounds and clamps on its own.
// dst is assigned only at the end and keeps its content if an exception is thrown.
void mtmd_image_resize(const mtmd_image_u8 & src, mtmd_image_u8 & dst, int32_t w, int32_t h, mtmd_resize_opts opts) {
    check_algo(opts);
    if (w < 1 || w > k_max_side || h < 1 || h > k_max_side) {
        throw std::runtime_error("resize target " + std::to_string(w) + "x" + std::to_string(h) +
                                 " is out of range (max 65536)");
    }
    // a placeholder (possibly of size 0) is refused before its sides reach the tables' checks
    src.data();
    check_pixels(src);
    const bool change_w = w != src.nx;
    const bool change_h = h != src.ny;
    mtmd_resample_table tw, th;
    if (change_w) {
        tw = mtmd_resample_coeffs(src.nx, w, opts);
    }
    if (change_h) {
        th = mtmd_resample_coeffs(src.ny, h, opts);
    }
    // built aside so that dst may be src itself
    mtmd_image_u8 out;
    if (!change_w && !change_h) {
        out = src;
    } else if (!change_w) {
        mtmd_image_u8_set_size(out, {src.nx, h}, false);
        mtmd_resample_vertical(src, out, th);
    } else if (!change_h) {
        mtmd_image_u8_set_size(out, {w, src.ny}, false);
        mtmd_resample_horizontal(src, out, tw);
    } else {
        // The intermediate has the new width and the old height, which is why the vertical table
        // built from src.ny fits it.
        mtmd_image_u8 mid;
        mtmd_image_u8_set_size(mid, {w, src.ny}, false);
        mtmd_resample_horizontal(src, mid, tw);
        mtmd_image_u8_set_size(out, {w, h}, false);
        mtmd_resample_vertical(mid, out, th);
    }
    dst = std::move(out);
}

// Unlike mtmd_image_resize, which throws for a placeholder, this passes one on with the new size,
// so layouts can be worked out without pixels.
mtmd_image_u8 mtmd_image_resized(const mtmd_image_u8 & src, mtmd_image_size size, mtmd_resize_opts opts) {
    mtmd_image_u8 out;
    if (src.buf.empty()) {
        mtmd_image_u8_set_size(out, size, true);
    } else {
        mtmd_image_resize(src, out, size.width, size.height, opts);
    }
    return out;
}

// Brings src to exactly the target size. Stretch mode ignores the aspect ratio; the other modes
// scale by the smaller ratio and centre the result on a background of the given colour. The colour
// plays no part when stretching or when the size already matches.
void mtmd_image_resize_fit(const mtmd_image_u8 & src, mtmd_image_u8 & dst, mtmd_image_size target,
                           mtmd_resize_opts opts, mtmd_pad_mode mode, mtmd_pad_colour colour) {
    const bool placeholder = src.buf.empty();
    if (placeholder) {
        mtmd_image_u8_set_size(dst, target, true);
        return;
    }
    if (src.nx == target.width && src.ny == target.height) {
        dst = src;
        return;
    }
    if (mode == PAD_MODE_STRETCH) {
        mtmd_image_resize(src, dst, target.width, target.height, opts);
        return;
    }
    const float r = std::min((float) target.height / (float) src.ny, (float) target.width / (float) src.nx);
    const bool round = mode == PAD_MODE_FIT_ROUND;
    const auto R = [round](float v) { return round ? std::round(v) : std::ceil(v); };
    // The two fit modes differ in rounding. For 800x401 into 200x200, r is 0.25 and the height
    // 100.25 becomes 101 with ceil but 100 with round. The min stops a rounded-up side from
    // exceeding the target.
    const int32_t iw = std::min(target.width, (int32_t) R((float) src.nx * r));
    const int32_t ih = std::min(target.height, (int32_t) R((float) src.ny * r));
    mtmd_image_u8 inner;
    mtmd_image_resize(src, inner, iw, ih, opts);
    int32_t ox, oy;
    // An odd gap is also split differently: 99 spare rows put the picture at row 50 when rounding
    // and at row 49 with integer division.
    if (round) {
        ox = (int32_t) std::round((float) (target.width - iw) * 0.5f);
        oy = (int32_t) std::round((float) (target.height - ih) * 0.5f);
    } else {
        ox = (target.width - iw) / 2;
        oy = (target.height - ih) / 2;
    }
    // Composed in a separate image, so dst may be the same object as src.
    mtmd_image_u8 out;
    mtmd_image_u8_set_size(out, target, false);
    mtmd_image_fill(out, colour);
    mtmd_image_paste(out, inner, ox, oy);
    dst = std::move(out);
}

// Maps bytes to 0 ... 1 without normalising. A placeholder carries over as a size with no samples.
void mtmd_image_to_f32(const mtmd_image_u8 & src, mtmd_image_f32 & dst) {
    dst.size_x = src.nx;
    dst.size_y = src.ny;
    dst.buf.resize(src.buf.size());
    for (size_t i = 0; i < src.buf.size(); ++i) {
        dst.buf[i] = (float) src.buf[i] / 255.0f;
    }
}

// Expects samples in 0 ... 1 and works in place, so a second call would shift and scale them
// again. With mean and std of 0.5, 0 becomes -1 and 1 stays 1.
void mtmd_image_normalize(mtmd_image_f32 & img, const std::array<float, 3> & mean, const std::array<float, 3> & std) {
    for (size_t i = 0; i + 3 <= img.buf.size(); i += 3) {
        for (size_t c = 0; c < 3; ++c) {
            img.buf[i + c] = (img.buf[i + c] - mean[c]) / std[c];
        }
    }
}

// Plain bilinear sampling that reads two source pixels per axis at any scale, so unlike
// mtmd_image_resize it does not average over a wider window when shrinking. It interpolates the
// already normalised floats, with no rounding to bytes in between.
void mtmd_image_resize_bilinear_f32(const mtmd_image_u8 & src, mtmd_image_f32 & dst, int32_t w, int32_t h,
                                    const std::array<float, 3> & mean, const std::array<float, 3> & std) {
    if (w == src.nx && h == src.ny) {
        mtmd_image_to_f32(src, dst);
        mtmd_image_normalize(dst, mean, std);
        return;
    }
    // a negative side would otherwise become an enormous unsigned size
    const size_t ow = (size_t) std::max(0, w), oh = (size_t) std::max(0, h);
    dst.size_x = w;
    dst.size_y = h;
    dst.buf.assign(ow * oh * 3, 0.0f);
    // The output has its size and zeros by now; going on would index a source without pixels.
    if (src.buf.empty() || src.nx <= 0 || src.ny <= 0) {
        return;
    }
    // every byte value normalised once per channel: the same expression as per sample
    float norm[256][3];
    for (int v = 0; v < 256; ++v) {
        for (int c = 0; c < 3; ++c) {
            norm[v][c] = ((float) v / 255.0f - mean[(size_t) c]) / std[(size_t) c];
        }
    }
    const auto axis = [](int32_t in, int32_t out, int32_t i, int32_t & i0, int32_t & i1, float & t) {
        // Maps the output pixel's centre to a source position. From 4 to 2, output 0 gives s =
        // 0.5, so pixels 0 and 1 are mixed equally. From 2 to 4, output 0 gives s = -0.25: both
        // indices clamp to 0, and t has no effect because the two samples are the same.
        const float s = ((float) in / (float) out) * ((float) i + 0.5f) - 0.5f;
        const float f = std::floor(s);
        i0 = std::min(in - 1, std::max(0, (int32_t) f));
        i1 = std::min(in - 1, std::max(0, (int32_t) f + 1));
        t = s - f;
    };
    // The column positions are the same for every row, so they are computed once; the row position
    // is computed per output row.
    std::vector<int32_t> xs0(ow), xs1(ow);
    std::vector<float> txs(ow);
    for (size_t i = 0; i < ow; ++i) {
        axis(src.nx, w, (int32_t) i, xs0[i], xs1[i], txs[i]);
    }
    const uint8_t * s = src.buf.data();
    for (size_t i = 0; i < oh; ++i) {
        int32_t y0, y1;
        float ty;
        axis(src.ny, h, (int32_t) i, y0, y1, ty);
        const uint8_t * r0 = s + (size_t) y0 * (size_t) src.nx * 3;
        const uint8_t * r1 = s + (size_t) y1 * (size_t) src.nx * 3;
        float * o = &dst.buf[i * ow * 3];
        for (size_t j = 0; j < ow; ++j) {
            const size_t a = (size_t) xs0[j] * 3, b = (size_t) xs1[j] * 3;
            const float tx = txs[j];
            for (size_t c = 0; c < 3; ++c) {
                const float n00 = norm[r0[a + c]][c], n10 = norm[r0[b + c]][c];
                const float n01 = norm[r1[a + c]][c], n11 = norm[r1[b + c]][c];
                // Blends along x in the two source rows first, then along y between the results.
                const float top = n00 + (n10 - n00) * tx;
                const float bottom = n01 + (n11 - n01) * tx;
                o[j * 3 + c] = top + (bottom - top) * ty;
            }
        }
    }
}

// Converts each sample to bf16 and back, so the buffer remains float but holds only values that
// bf16 can represent.
void mtmd_image_round_bf16(mtmd_image_f32 & img) {
    for (float & v : img.buf) {
        v = nabla_bf16_to_fp32(nabla_fp32_to_bf16(v));
    }
}

// Appends one entry to out. With normalize off the samples stay in 0 ... 1; a placeholder still
// adds an entry, with its size and no samples.
void push_image(mtmd_image_preproc_out & out, const mtmd_hparams & hparams, const mtmd_image_u8 & src, bool normalize) {
    mtmd_image_f32 f;
    mtmd_image_to_f32(src, f);
    if (normalize) {
        mtmd_image_normalize(f, hparams.image_mean, hparams.image_std);
    }
    out.entries.push_back(std::move(f));
}

// Entries are appended in list order after whatever out already holds.
void push_images(mtmd_image_preproc_out & out, const mtmd_hparams & hparams, const std::vector<mtmd_image_u8> & list,
                 bool normalize) {
    for (const mtmd_image_u8 & img : list) {
        push_image(out, hparams, img, normalize);
    }
}
