// Size rules of the single-image preprocessors.
#include "mtmd-image-sizing.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// A set longest_edge replaces plain rounding, but the pixel bounds still apply afterwards. Each
// bound is tried once, starting again from the original W and H rather than from the sides already
// rounded, so the aspect error of the first rounding is not carried on.
mtmd_image_size aligned_size(mtmd_image_size size, const mtmd_align_opts & opts) {
    NABLA_ASSERT(opts.align_size > 0);
    if (size.width <= 0 || size.height <= 0) {
        return {0, 0};
    }
    const float a = (float) opts.align_size;
    const float W = (float) size.width;
    const float H = (float) size.height;
    float w, h;
    if (opts.longest_edge > 0) {
        const float L = (float) opts.longest_edge;
        // The smaller ratio keeps both scaled sides within L, but rounding up can then pass it:
        // 1000 x 400 with L 500 and units of 16 has s 0.5 and becomes 512 x 208.
        const float s = std::min(L / H, L / W);
        w = a * std::ceil(s * W / a);
        h = a * std::ceil(s * H / a);
    } else {
        // The two modes differ just on exact halves: a side of 80 with units of 32 is 2.5 units,
        // giving 64 half to even and 96 half away from zero.
        const auto R = [&](float v) { return opts.round_half_even ? std::nearbyint(v) : std::round(v); };
        w = std::max(a, a * R(W / a));
        h = std::max(a, a * R(H / a));
    }
    // the area in 64 bits: two sides near the resizer's limit overflow 32
    const int64_t area = (int64_t) w * (int64_t) h;
    if (opts.max_pixels > 0 && area > opts.max_pixels) {
        // Rounding down keeps the area under the bound: 1000 x 1000 with a bound of 250000 has
        // beta 2, and 500 / 32 floors to 15 units, so 480 x 480. The max keeps a thin side at one
        // unit instead of zero.
        const float beta = std::sqrt(W * H / (float) opts.max_pixels);
        w = std::max(a, a * std::floor(W / beta / a));
        h = std::max(a, a * std::floor(H / beta / a));
    } else if (opts.min_pixels > 0 && area < opts.min_pixels) {
        const float beta = std::sqrt((float) opts.min_pixels / (W * H));
        w = a * std::ceil(beta * W / a);
        h = a * std::ceil(beta * H / a);
    }
    return {(int32_t) w, (int32_t) h};
}

mtmd_image_size aligned_size_temporal(int32_t width, int32_t height, int32_t unit, int64_t min_pixels,
                                      int64_t max_pixels, int32_t n_frames, int32_t temporal) {
    NABLA_ASSERT(unit > 0 && temporal > 0);
    if (width <= 0 || height <= 0 || n_frames <= 0) {
        return {0, 0};
    }
    const double f = unit;
    double W = width, H = height;
    // With a temporal factor, a side shorter than the unit enlarges the whole picture, aspect
    // kept, before anything is rounded: 16 x 100 with a unit of 32 becomes 32 x 200.
    if (temporal > 1 && (f > H || f > W)) {
        const double s = std::max(f / W, f / H);
        W = std::trunc(s * W);
        H = std::trunc(s * H);
    }
    const double frames = n_frames;
    const double t_bar = std::rint(frames / temporal);
    double h_bar = f * std::rint(H / f);
    double w_bar = f * std::rint(W / f);
    const int64_t area = (int64_t) temporal * (int64_t) t_bar * (int64_t) h_bar * (int64_t) w_bar;
    if (area > max_pixels) {
        // The scale uses the real frame count, while the area test counts whole temporal groups.
        // Ten 640 x 640 frames against 1024000 pixels give beta 2, so 320 x 320. A side floored to
        // zero is lifted to one unit in the return.
        const double beta = std::sqrt(frames * H * W / (double) max_pixels);
        h_bar = f * std::floor(H / beta / f);
        w_bar = f * std::floor(W / beta / f);
    } else if (area < min_pixels) {
        const double beta = std::sqrt((double) min_pixels / (frames * H * W));
        h_bar = f * std::ceil(H * beta / f);
        w_bar = f * std::ceil(W * beta / f);
    }
    return {(int32_t) std::max(f, w_bar), (int32_t) std::max(f, h_bar)};
}

mtmd_image_size grid_size_by_aspect(int32_t width, int32_t height, int32_t unit, int32_t max_units) {
    NABLA_ASSERT(unit > 0);
    // a negative budget would take the square root of a negative number below
    const double N = std::max(0, max_units);
    double r = (double) height / unit;
    double c = (double) width / unit;
    const double q = r <= 0 ? 1.0 : c / r;
    // Over budget, the fractional grid shrinks to an area of N at the same ratio. For 1000 x 500
    // with units of 50 and N 40, r is 4.47 and c 8.94; of the roundings that fit, 4 rows by 8
    // columns matches 0.5 exactly and gives 400 x 200.
    if (c * r > N) {
        r = std::sqrt(N / q);
        c = r * q;
    }
    const double target = width > 0 ? (double) height / (double) width : 0.0;
    bool found = false;
    int64_t best_rows = 0, best_cols = 0;
    double best_err = 0.0;
    for (const double rows_d : {std::floor(r), std::ceil(r)}) {
        for (const double cols_d : {std::floor(c), std::ceil(c)}) {
            // checked before the conversion, which a non-finite value would make undefined
            if (!(rows_d >= 1 && cols_d >= 1 && rows_d * cols_d <= N)) {
                continue;
            }
            const int64_t rows = (int64_t) rows_d, cols = (int64_t) cols_d;
            const double err = std::fabs((double) rows / (double) cols - target);
            // Equal errors go to the larger grid, so a square of 2.5 units a side becomes 3 x 3
            // when the budget allows nine.
            if (!found || err < best_err || (err == best_err && rows * cols > best_rows * best_cols)) {
                found = true;
                best_err = err;
                best_rows = rows;
                best_cols = cols;
            }
        }
    }
    // Reached when no rounding has at least one row and column within N; a budget of 0, for
    // instance, ends at a single unit.
    if (!found) {
        best_rows = std::max<int64_t>(1, std::lround(r));
        best_cols = std::max<int64_t>(1, std::lround(c));
    }
    return {(int32_t) (unit * best_cols), (int32_t) (unit * best_rows)};
}
