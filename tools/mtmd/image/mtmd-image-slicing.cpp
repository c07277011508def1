// Resolution selection and slicing: the shared helpers and the four slicing bodies of the
// llava-uhd family (base, minicpmv, lfm2, cohere2v).
#include "mtmd-image-slicing.h"

#include "mtmd-image-preproc.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace {

void log_slice(int idx, const mtmd_slice & s, bool spaced) {
    if (spaced) {
        MTMD_LOG_DEBUG("%s: slice %d: x=%d, y=%d, size=%d x %d\n", "get_slice_instructions", idx, s.x, s.y, s.w, s.h);
    } else {
        MTMD_LOG_DEBUG("%s: slice %d: x=%d, y=%d, size=%dx%d\n", "get_slice_instructions", idx, s.x, s.y, s.w, s.h);
    }
}

void log_sizes(mtmd_image_size orig, const mtmd_slice_instructions & r) {
    MTMD_LOG_DEBUG("%s: original size: %d x %d, overview size: %d x %d, refined size: %d x %d, grid size: %d x %d\n",
                   "get_slice_instructions", orig.width, orig.height, r.overview_size.width, r.overview_size.height,
                   r.refined_size.width, r.refined_size.height, r.grid_size.width, r.grid_size.height);
}

// Square tiles of side t over the grid, row-major.
void tile_slices(mtmd_slice_instructions & r, int32_t t, bool log) {
    for (int32_t i = 0; i < r.grid_size.height; ++i) {
        for (int32_t j = 0; j < r.grid_size.width; ++j) {
            // The column sets x and the row sets y. Callers set refined_size to the grid times t,
            // so the tiles cover it exactly; with three columns of 512, slice 4 starts at 512,
            // 512.
            r.slices.push_back({j * t, i * t, t, t});
            if (log) {
                log_slice((int) r.slices.size() - 1, r.slices.back(), true);
            }
        }
    }
}

}   // namespace

// Called before the sides are used as divisors or in a logarithm, so a zero side ends in an
// exception rather than a non-finite size.
void check_positive(mtmd_image_size size) {
    if (size.width <= 0 || size.height <= 0) {
        throw std::runtime_error("image dimensions must be positive");
    }
}

// Picks the candidate that keeps the most real pixels, then the one with the least unused area; a
// full tie stays with the earlier candidate. For 800 x 400, 400 x 400 keeps 80000 pixels, while
// 800 x 800 and 800 x 400 both keep 320000, and 800 x 400 wins because it wastes none.
mtmd_image_size select_best_resolution(mtmd_image_size size, const std::vector<mtmd_image_size> & candidates) {
    check_positive(size);
    const int64_t W = size.width, H = size.height;
    mtmd_image_size best;
    int64_t best_effective = 0, best_wasted = INT64_MAX;
    for (const mtmd_image_size & c : candidates) {
        const float scale = std::min((float) c.height / (float) H, (float) c.width / (float) W);
        const int64_t th = (int64_t) ((float) H * scale);
        const int64_t tw = (int64_t) ((float) W * scale);
        // 64-bit areas: the same values as 32 bits for every picture the resizer accepts, no overflow
        const int64_t effective = std::min(W * H, tw * th);
        const int64_t wasted = (int64_t) c.width * c.height - effective;
        MTMD_LOG_DEBUG("%s: candidate: %d x %d, target: %d x %d, wasted: %lld, effective: %lld\n",
                       "select_best_resolution", c.width, c.height, (int) tw, (int) th, (long long) wasted,
                       (long long) effective);
        if (effective > best_effective || (effective == best_effective && wasted < best_wasted)) {
            best_effective = effective;
            best_wasted = wasted;
            best = c;
        }
    }
    return best;
}

// Tries the factor pairs of the three slice counts around multiple and returns columns x rows.
// Logarithms make twice too wide and twice too tall equal errors. For a 2:1 picture and multiple
// 4, 3 x 1 is off by 0.41, against 0.69 for 2 x 2 and 4 x 1, so three slices are used.
mtmd_image_size slice_grid_by_log_ratio(int32_t max_slices, int32_t multiple, float log_ratio) {
    mtmd_image_size best = {1, 1};
    float best_err = FLT_MAX;
    for (const int64_t n : {(int64_t) multiple - 1, (int64_t) multiple, (int64_t) multiple + 1}) {
        // One slice needs no trial, since 1 x 1 is already the starting value, and a count of zero
        // simply skips the inner loop.
        if (n == 1 || n > max_slices) {
            continue;
        }
        for (int64_t i = 1; i <= n; ++i) {
            if (n % i != 0) {
                continue;
            }
            const float err = (float) std::fabs((double) log_ratio - std::log((double) i / (double) (n / i)));
            if (err < best_err) {
                best_err = err;
                best = {(int32_t) i, (int32_t) (n / i)};
            }
        }
    }
    return best;
}

std::vector<std::pair<int32_t, int32_t>> tile_grid_candidates(int32_t lo, int32_t hi) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t n = lo; n <= hi; ++n) {
        for (int32_t i = 1; i <= n; ++i) {
            for (int32_t j = 1; j <= n; ++j) {
                const int64_t p = (int64_t) i * j;
                // The same pair comes up again for each larger n, so the search of out is what
                // keeps the list free of duplicates.
                if (p >= lo && p <= hi && std::find(out.begin(), out.end(), std::make_pair(i, j)) == out.end()) {
                    out.emplace_back(i, j);
                }
            }
        }
    }
    // The lfm2 tie rule depends on candidates arriving by growing tile count, and the stable sort
    // fixes the order among equal counts. For 1 to 4 tiles the list ends with 2 x 2, 1 x 4, 4 x 1.
    std::stable_sort(out.begin(), out.end(),
                     [](const std::pair<int32_t, int32_t> & a, const std::pair<int32_t, int32_t> & b) {
                         return (int64_t) a.first * a.second < (int64_t) b.first * b.second;
                     });
    return out;
}

// The overview and the refined copy are both resized from the original picture, each with its own
// algorithm, padding and colour, so slices keep detail that the overview has lost. Slice
// coordinates refer to the refined copy, not to the picture.
mtmd_sliced_images apply_slice_instructions(const mtmd_hparams & hparams, const mtmd_image_u8 & picture,
                                            const mtmd_slice_instructions & instructions) {
    mtmd_sliced_images out;
    mtmd_image_resize_fit(picture, out.overview, instructions.overview_size,
                          mtmd_resize_opts_from(hparams.overview_resize_algo),
                          (mtmd_pad_mode) hparams.overview_resize_pad, hparams.overview_pad_color);
    // Without slices the refined size is not read, so instructions for an unsliced picture may
    // leave it unset.
    if (instructions.slices.empty()) {
        return out;
    }
    mtmd_image_u8 refined;
    mtmd_image_resize_fit(picture, refined, instructions.refined_size, mtmd_resize_opts_from(hparams.slice_resize_algo),
                          (mtmd_pad_mode) hparams.slice_resize_pad, hparams.slice_pad_color);
    out.slices.reserve(instructions.slices.size());
    for (const mtmd_slice & s : instructions.slices) {
        out.slices.push_back(mtmd_image_crop(refined, s.x, s.y, s.w, s.h));
    }
    return out;
}

// ---- the llava-uhd family ----

int32_t mtmd_image_preprocessor_llava_uhd::slice_patch_unit() const {
    return hparams.patch_size * (hparams.n_merge > 0 ? hparams.n_merge : 1);
}

int32_t mtmd_image_preprocessor_llava_uhd::slice_round(double x) const { return (int32_t) std::round(x); }

int32_t mtmd_image_preprocessor_minicpmv::slice_patch_unit() const { return hparams.patch_size * 4; }

// The base class calls this through its virtual hook while sizing, so changing it moves both
// overview and slice sizes. Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int32_t mtmd_image_preprocessor_minicpmv::slice_round(double x) const {
    const double f = std::floor(x);
    const double d = x - f;
    if (d > 0.5) {
        return (int32_t) f + 1;
    }
    if (d < 0.5) {
        return (int32_t) f;
    }
    return std::fmod(f, 2.0) == 0.0 ? (int32_t) f : (int32_t) f + 1;
}

int32_t mtmd_image_preprocessor_minicpm_ocr_1_0::slice_patch_unit() const {
    return hparams.patch_size * (hparams.n_merge > 0 ? hparams.n_merge : 2);
}

// Height comes first from resolution / sqrt(r), and width from the truncated height, so the order
// affects the result. For 900 x 400 at resolution 448 and unit 28, r is 2.25, h 298 and w 670,
// which round to 672 x 308. A side never falls below one unit.
mtmd_image_size mtmd_image_preprocessor_llava_uhd::slice_fit_size(mtmd_image_size size, int32_t resolution,
                                                                  int32_t unit, bool allow_upscale) const {
    NABLA_ASSERT(unit > 0);
    check_positive(size);
    int64_t w = size.width, h = size.height;
    if ((int64_t) resolution * resolution < w * h || allow_upscale) {
        const float r = (float) size.width / (float) size.height;
        h = (int64_t) ((float) resolution / std::sqrt(r));
        w = (int64_t) ((float) h * r);
    }
    const int32_t sw = std::max(unit, unit * slice_round((double) w / unit));
    const int32_t sh = std::max(unit, unit * slice_round((double) h / unit));
    return {sw, sh};
}

// Sizes one grid cell and multiplies back, so the result always divides evenly by the grid. For
// 1000 x 600 on a 2 x 1 grid, image_size 448 and unit 28, a cell of 500 x 600 is fitted to 420 x
// 504, giving 840 x 504. Cells may be enlarged to reach the encoder's area.
mtmd_image_size mtmd_image_preprocessor_llava_uhd::refined_size(mtmd_image_size size, mtmd_image_size grid) const {
    const int32_t gc = grid.width, gr = grid.height;
    const int32_t cw = std::max(gc, gc * slice_round((double) size.width / gc));
    const int32_t ch = std::max(gr, gr * slice_round((double) size.height / gr));
    const mtmd_image_size per = slice_fit_size({cw / gc, ch / gr}, hparams.image_size, slice_patch_unit(), true);
    return {per.width * gc, per.height * gr};
}

// Takes one of three paths: a lone square overview when both sides fit image_size, a cut along the
// best candidate resolution when candidates exist, or a grid computed from area and aspect ratio.
// Rounding and unit come from the virtual hooks, so derived classes that reuse this body get their
// own sizes.
mtmd_slice_instructions mtmd_image_preprocessor_llava_uhd::get_slice_instructions(mtmd_image_size size) const {
    const int32_t s = hparams.image_size;
    const int32_t W = size.width, H = size.height;
    check_positive(size);
    mtmd_slice_instructions r;
    if (W <= s && H <= s) {
        r.overview_size = {s, s};
        return r;
    }
    NABLA_ASSERT(s > 0);
    if (!hparams.image_res_candidates.empty()) {
        r.overview_size = {s, s};
        r.refined_size = select_best_resolution(size, hparams.image_res_candidates);
        MTMD_LOG_DEBUG("%s: using pinpoints for slicing\n", "get_slice_instructions");
        MTMD_LOG_DEBUG("%s: original size: %d x %d, overview size: %d x %d, refined size: %d x %d\n",
                       "get_slice_instructions", W, H, s, s, r.refined_size.width, r.refined_size.height);
        for (int32_t y = 0; y < r.refined_size.height; y += s) {
            for (int32_t x = 0; x < r.refined_size.width; x += s) {
                r.slices.push_back(
                    {x, y, std::min(s, r.refined_size.width - x), std::min(s, r.refined_size.height - y)});
                log_slice((int) r.slices.size() - 1, r.slices.back(), false);
            }
        }
        // The grid counts whole squares, so it agrees with the slices when the candidate's sides
        // are multiples of s: 672 x 336 with s 336 gives 2 x 1.
        r.grid_size = {r.refined_size.width / s, r.refined_size.height / s};
        MTMD_LOG_DEBUG("%s: grid size: %d x %d\n", "get_slice_instructions", r.grid_size.width, r.grid_size.height);
        return r;
    }
    const int32_t u = slice_patch_unit();
    // No enlargement here: a 1000 x 100 picture has less area than a 448 square, so with a unit of
    // 28 it is merely rounded, to 1008 x 112.
    r.overview_size = slice_fit_size(size, s, u, false);
    const int32_t m = hparams.max_slice_nums > 0 ? hparams.max_slice_nums : 9;
    const float log_ratio = std::log((float) W / (float) H);
    const float area_ratio = (float) ((int64_t) W * H) / (float) ((int64_t) s * s);
    // The slice count is the area in encoder squares, rounded up and capped at m, which is 9 when
    // no maximum is set. A 1000 x 600 picture at s 448 covers 2.99 squares, so multiple is 3, and
    // the nearest grid among 2, 3 and 4 slices is 2 x 1.
    const int32_t multiple = (int32_t) std::trunc(std::min(std::ceil(area_ratio), (float) m));
    r.grid_size = slice_grid_by_log_ratio(m, multiple, log_ratio);
    r.refined_size = refined_size(size, r.grid_size);
    log_sizes(size, r);
    // Both divisions are exact because refined_size built each side as a multiple of the grid.
    const int32_t sw = r.refined_size.width / r.grid_size.width;
    const int32_t sh = r.refined_size.height / r.grid_size.height;
    for (int32_t row = 0; row < r.grid_size.height && row * sh < r.refined_size.height; ++row) {
        for (int32_t col = 0; col < r.grid_size.width && col * sw < r.refined_size.width; ++col) {
            r.slices.push_back({col * sw, row * sh, sw, sh});
            log_slice((int) r.slices.size() - 1, r.slices.back(), false);
        }
    }
    return r;
}

mtmd_slice_instructions mtmd_image_preprocessor_minicpmv::get_slice_instructions(mtmd_image_size size) const {
    const int32_t s = hparams.image_size;
    check_positive(size);
    const float area_ratio = (float) ((int64_t) size.width * size.height) / (float) ((int64_t) s * s);
    // Area decides here, not the sides: 800 x 200 at image_size 448 stays whole, although the base
    // class would slice it for its width. The overview may be enlarged, unlike in the base.
    // Anything passed on has a side above image_size, so the base's small-picture return is not
    // taken from here.
    if (area_ratio <= 1.0f) {
        mtmd_slice_instructions r;
        r.overview_size = slice_fit_size(size, s, slice_patch_unit(), true);
        return r;
    }
    return mtmd_image_preprocessor_llava_uhd::get_slice_instructions(size);
}

// The overview is sized within the pixel bounds whether or not tiles follow, and it is the entire
// result when the picture is not tiled.
mtmd_slice_instructions mtmd_image_preprocessor_lfm2::get_slice_instructions(mtmd_image_size size) const {
    const double f = (double) hparams.patch_size * hparams.n_merge;
    NABLA_ASSERT(f > 0);
    check_positive(size);
    const double W = size.width, H = size.height;
    const double mn = hparams.image_min_pixels, mx = hparams.image_max_pixels;
    double w = std::max(f, f * std::rint(W / f));
    double h = std::max(f, f * std::rint(H / f));
    if (w * h > mx) {
        const double beta = std::sqrt(W * H / mx);
        w = std::max(f, f * std::floor(W / beta / f));
        h = std::max(f, f * std::floor(H / beta / f));
    } else if (w * h < mn) {
        const double beta = std::sqrt(mn / (W * H));
        w = f * std::ceil(W * beta / f);
        h = f * std::ceil(H * beta / f);
    }
    mtmd_slice_instructions r;
    r.overview_size = {(int32_t) w, (int32_t) h};
    const double p = hparams.patch_size;
    // Measures the picture at its own size, before the bounds shrank it. With units of 32, a
    // maximum of 262144 pixels and a tolerance of 2, 700 x 700 rounds to 495616 pixels and stays
    // whole, while 1024 x 1024 exceeds 524288 and is tiled.
    const double full = std::max(p, f * std::rint(H / f)) * std::max(p, f * std::rint(W / f));
    if (hparams.preproc_max_tiles <= 1 || !(full > (double) hparams.preproc_max_pixels_tolerance * mx)) {
        return r;
    }
    const int32_t t = hparams.preproc_tile_size;
    const double aspect = W / H;
    std::pair<int32_t, int32_t> best = {1, 1};
    double best_diff = DBL_MAX;
    for (const auto & c : tile_grid_candidates(hparams.preproc_min_tiles, hparams.preproc_max_tiles)) {
        const double diff = std::fabs(aspect - (double) c.first / (double) c.second);
        const double tiles_area = (double) ((int64_t) c.first * c.second * t * t);
        // On an equal aspect error the later, larger grid wins only if the picture covers more
        // than half of its tile area. With tiles of 512 and 2 to 10 tiles, 1000 x 1000 stays at 2
        // x 2, while 1200 x 1200 exceeds half of 3 x 3 and moves up.
        if (diff < best_diff || (diff == best_diff && W * H > 0.5 * tiles_area)) {
            best_diff = diff;
            best = c;
        }
    }
    r.grid_size = {best.first, best.second};
    r.refined_size = {t * best.first, t * best.second};
    log_sizes(size, r);
    tile_slices(r, t, true);
    return r;
}

// Scale is the factor that fits the picture inside a grid of t-sized tiles; from 1.0 up, the grid
// loses no resolution. The smallest such scale wins, and the largest one below 1.0 is used when no
// grid reaches it.
mtmd_slice_instructions mtmd_image_preprocessor_cohere2v::get_slice_instructions(mtmd_image_size size) const {
    const int32_t t = hparams.image_size;
    check_positive(size);
    const double W = size.width, H = size.height;
    std::pair<int32_t, int32_t> shrink = {1, 1}, enlarge = {0, 0};
    double shrink_scale = -1.0, enlarge_scale = DBL_MAX;
    bool have_enlarge = false;
    for (int32_t n = 1; n <= hparams.preproc_max_tiles; ++n) {
        for (int32_t c = 1; c <= n; ++c) {
            if (n % c != 0) {
                continue;
            }
            const int32_t rows = n / c;
            const double scale = std::min((double) t * rows / H, (double) t * c / W);
            if (scale < 1.0) {
                if (scale > shrink_scale) {
                    shrink_scale = scale;
                    shrink = {c, rows};
                }
            } else if (scale < enlarge_scale) {
                enlarge_scale = scale;
                enlarge = {c, rows};
                have_enlarge = true;
            }
        }
    }
    const std::pair<int32_t, int32_t> g = have_enlarge ? enlarge : shrink;
    mtmd_slice_instructions r;
    r.overview_size = {t, t};
    r.refined_size = {t * g.first, t * g.second};
    r.grid_size = {g.first, g.second};
    // A single tile would only repeat the t x t overview, so a 1 x 1 grid leaves the slices empty
    // and just the overview is produced.
    if (g.first != 1 || g.second != 1) {
        tile_slices(r, t, false);
    }
    return r;
}
