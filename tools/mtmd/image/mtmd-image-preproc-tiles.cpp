// The tiling preprocessors (internvl, idefics3, granite) and those that lay out a picture in windows
// or patches of their own (step3vl, deepseekocr, inkling).
#include "mtmd-image-preproc.h"
#include "mtmd-image-sizing.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace {

// Works on a fresh float image, so the byte image stays usable for further crops by the caller.
mtmd_image_f32 normalised(const mtmd_image_u8 & img, const mtmd_hparams & hparams) {
    mtmd_image_f32 f;
    mtmd_image_to_f32(img, f);
    mtmd_image_normalize(f, hparams.image_mean, hparams.image_std);
    return f;
}

// Fills the output the way every overview-and-slices class does.
void set_overview_and_slices(mtmd_image_preproc_out & out, const mtmd_hparams & hparams, const mtmd_image_u8 & overview,
                             const std::vector<mtmd_image_u8> & slices, int32_t gx, int32_t gy) {
    out.overview = normalised(overview, hparams);
    // The slices go in as given, so callers must build them row by row, gx to a row, for the grid
    // stored below to describe them.
    push_images(out, hparams, slices, true);
    out.grid_x = gx;
    out.grid_y = gy;
}

// Fixed resampling choices for the classes that do not read theirs from hparams: bilinear for
// step3vl, bicubic for deepseekocr and lanczos for inkling.
constexpr mtmd_resize_opts k_bilinear = {RESIZE_ALGO_BILINEAR, false};
constexpr mtmd_resize_opts k_bicubic = {RESIZE_ALGO_BICUBIC, false};
constexpr mtmd_resize_opts k_lanczos = {RESIZE_ALGO_LANCZOS, false};

}   // namespace

// ---- tiling ----

mtmd_image_preproc_out mtmd_image_preprocessor_internvl::preprocess(const mtmd_image_u8 & img) const {
    // The parent does all the work; this override only insists on a list of resolutions to choose
    // from.
    NABLA_ASSERT(!hparams.image_res_candidates.empty());
    return mtmd_image_preprocessor_llava_uhd::preprocess(img);
}

// Takes one of two paths. With pixel bounds, or without a longest edge, the picture is sized by
// aligned_size and sliced by a plan. Otherwise its longer side is set to the longest edge and the
// result is stretched onto whole tiles.
mtmd_image_preproc_out mtmd_image_preprocessor_idefics3::preprocess(const mtmd_image_u8 & img) const {
    const int32_t s = hparams.image_size;
    NABLA_ASSERT(s > 0);
    check_positive(img.get_size());
    mtmd_image_preproc_out out;
    const mtmd_resize_opts opts = mtmd_resize_opts_from(hparams.image_resize_algo);
    if (hparams.image_longest_edge < 1 || hparams.image_min_pixels > 0 || hparams.image_max_pixels > 0) {
        mtmd_align_opts a;
        a.align_size = s;
        // Negative settings are raised to 0 before they reach the sizing options.
        a.min_pixels = std::max(0, hparams.image_min_pixels);
        a.max_pixels = std::max(0, hparams.image_max_pixels);
        a.longest_edge = std::max(0, hparams.image_longest_edge);
        const mtmd_image_size target = aligned_size(img.get_size(), a);
        check_positive(target);
        mtmd_slice_instructions inst;
        inst.overview_size = {s, s};
        inst.refined_size = target;
        // Rounding up gives the same counts as the loops below, which step by s: with s = 512, a
        // 1024 x 512 target has a 2 x 1 grid and two slices.
        inst.grid_size = {(int32_t) std::ceil((float) target.width / (float) s),
                          (int32_t) std::ceil((float) target.height / (float) s)};
        for (int32_t y = 0; y < target.height; y += s) {
            for (int32_t x = 0; x < target.width; x += s) {
                // Slices are clipped at the right and bottom edges, so none reaches outside the
                // target.
                inst.slices.push_back({x, y, std::min(s, target.width - x), std::min(s, target.height - y)});
            }
        }
        const mtmd_sliced_images sliced = apply_slice_instructions(hparams, img, inst);
        set_overview_and_slices(out, hparams, sliced.overview, sliced.slices, inst.grid_size.width,
                                inst.grid_size.height);
        return out;
    }
    const int64_t L = hparams.image_longest_edge;
    const int64_t W = img.nx, H = img.ny;
    int64_t width, height;
    if (W < H) {
        height = L;
        // The short side follows the aspect ratio, is cut to a whole number and then raised to an
        // even one. With L = 2048, a 1000 x 1500 picture gives 1365.33, then 1365, then 1366.
        width = (int64_t) std::trunc((double) L * (double) W / (double) H);
        width += width % 2;
    } else {
        width = L;
        height = (int64_t) std::trunc((double) L / ((double) W / (double) H));
        height += height % 2;
    }
    // a picture so elongated that its short side vanishes has nothing left to tile
    if (width < 1 || height < 1) {
        throw std::runtime_error("image dimensions must be positive after resizing");
    }
    // Division rounded up: with s = 512, a size of 1366 x 2048 needs 3 columns and 4 rows.
    const int32_t cols = (int32_t) ((width + s - 1) / s), rows = (int32_t) ((height + s - 1) / s);
    mtmd_image_u8 refined;
    // Resized twice. The first pass keeps the aspect ratio, the second stretches to whole tiles,
    // for example from 1366 x 2048 to 1536 x 2048, so that every crop below is a full square.
    mtmd_image_resize_fit(mtmd_image_resized(img, {(int32_t) width, (int32_t) height}, opts), refined,
                          {s * cols, s * rows}, opts, PAD_MODE_STRETCH, {0, 0, 0});
    // Made from the stretched picture, not from the original, so the overview and the tiles come
    // from the same pixels.
    const mtmd_image_u8 overview = mtmd_image_resized(refined, {s, s}, opts);
    std::vector<mtmd_image_u8> tiles;
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            tiles.push_back(mtmd_image_crop(refined, j * s, i * s, s, s));
        }
    }
    MTMD_LOG_DEBUG("%s: grid size: %d x %d (%d tiles) + overview\n", "preprocess", cols, rows, cols * rows);
    set_overview_and_slices(out, hparams, overview, tiles, cols, rows);
    return out;
}

// Gives one entry instead of separate images: the overview and the tiles stand on top of each
// other in a strip one tile wide. The entry carries the grid and the original size, which the
// strip alone does not reveal.
mtmd_image_preproc_out mtmd_image_preprocessor_granite::preprocess(const mtmd_image_u8 & img) const {
    NABLA_ASSERT(!hparams.image_res_candidates.empty());
    const int32_t tile_size = hparams.image_size;
    NABLA_ASSERT(tile_size > 0);
    const int32_t t = tile_size;
    const mtmd_image_size best = select_best_resolution(img.get_size(), hparams.image_res_candidates);
    // Integer division drops any remainder, so a candidate resolution has to be a multiple of the
    // tile size for the tiles to cover all of it.
    const int32_t grid_x = best.width / t, grid_y = best.height / t;
    NABLA_ASSERT(grid_x >= 0 && grid_x <= 1024 && grid_y >= 0 && grid_y <= 1024);
    mtmd_image_u8 overview, refined;
    mtmd_image_resize_fit(img, overview, {t, t}, mtmd_resize_opts_from(hparams.overview_resize_algo),
                          (mtmd_pad_mode) hparams.overview_resize_pad, hparams.overview_pad_color);
    mtmd_image_resize_fit(img, refined, best, mtmd_resize_opts_from(hparams.slice_resize_algo),
                          (mtmd_pad_mode) hparams.slice_resize_pad, hparams.slice_pad_color);
    // One slot for the overview plus one for each tile, counted in 64 bits: tiles of 384 in a 2 x
    // 3 grid give 7 * 384 = 2688. The limit below also keeps the 32-bit paste offsets in range.
    const int64_t strip_height = (int64_t) t * ((int64_t) grid_x * grid_y + 1);
    // a huge tile size with a large grid would wrap the strip's height
    if (strip_height > INT32_MAX) {
        throw std::runtime_error("the tile strip of this image is too large");
    }
    mtmd_image_u8 strip;
    mtmd_image_u8_set_size(strip, {t, (int32_t) strip_height}, false);
    // The overview takes slot 0, which is why the tile offsets below start with 1.
    mtmd_image_paste(strip, overview, 0, 0);
    for (int32_t i = 0; i < grid_y; ++i) {
        for (int32_t j = 0; j < grid_x; ++j) {
            // Tiles follow row by row: in a grid 3 wide, the tile at row 1, column 2 lands in slot
            // 1 + 3 + 2 = 6.
            mtmd_image_paste(strip, mtmd_image_crop(refined, j * t, i * t, t, t), 0, (1 + i * grid_x + j) * t);
        }
    }
    MTMD_LOG_DEBUG("%s: grid size: %d x %d (%d tiles) + overview\n", "preprocess", grid_x, grid_y, grid_x * grid_y);
    mtmd_image_preproc_out out;
    push_image(out, hparams, strip, true);
    // A reference into the vector, so it must be taken after the push, and nothing may be pushed
    // while it is in use.
    mtmd_image_f32 & e = out.entries.back();
    e.tile_grid_x = grid_x;
    e.tile_grid_y = grid_y;
    e.orig_nx = img.nx;
    e.orig_ny = img.ny;
    return out;
}

// ---- step3vl windows ----

int32_t round_to_window(int32_t n, int32_t b) {
    NABLA_ASSERT(b > 0);
    const float r = (float) n / (float) b;
    // A side shorter than the window is left alone; the single window laid over it then reaches
    // past the edge and is padded when cropped.
    if (r < 1.0f) {
        return n;
    }
    const float f = std::floor(r);
    // Rounds up only when the remainder is more than a fifth of a window. With b = 504, 1200 is
    // 2.38 windows and becomes 1512, while 1100 is 2.18 windows and becomes 1008.
    return r - f > 0.2f ? b * ((int32_t) f + 1) : b * (int32_t) f;
}

std::vector<int32_t> window_offsets(int32_t n, int32_t b) {
    NABLA_ASSERT(b > 0);
    // Counts the windows needed to cover n, with one when n is not larger than b. For n = 1512 and
    // b = 504 that is 1008 / 504 + 1 = 3, at 0, 504 and 1008.
    const int32_t k = b < n ? (int32_t) std::trunc(std::ceil((float) (n - b) / (float) b + 1.0f)) : 1;
    std::vector<int32_t> out;
    for (int32_t i = 0; i < k; ++i) {
        out.push_back(i * b);
    }
    // Pulls the last window back inside, overlapping its neighbour: n = 1200 with b = 504 gives 0,
    // 504 and 696. Multiples of b, as round_to_window makes them, already fit.
    if (k > 1 && out.back() + b > n) {
        out.back() = n - b;
    }
    return out;
}

mtmd_image_u8 step3vl_prepare(const mtmd_image_u8 & img, const mtmd_hparams & hparams) {
    check_positive(img.get_size());
    mtmd_image_u8 work = img;
    const float ratio = img.ny < 1 ? 1.0f : (float) img.nx / (float) img.ny;
    // Only pictures both thin and elongated are squared. One of 300 x 20 has a ratio of 15 and
    // goes to the top left of a 300 x 300 canvas; one of 30 x 30 stays as it is.
    if (std::min(img.nx, img.ny) < 32 && (ratio > 4.0f || ratio < 0.25f)) {
        const int32_t side = std::max(img.nx, img.ny);
        mtmd_image_u8 canvas;
        mtmd_image_u8_set_size(canvas, {side, side}, img.buf.empty());
        mtmd_image_paste(canvas, img, 0, 0);
        work = std::move(canvas);
    }
    // A limit of 3024 applies when hparams give no longest edge.
    const int32_t L = hparams.image_longest_edge < 1 ? 3024 : hparams.image_longest_edge;
    const int32_t m = std::max(work.nx, work.ny);
    if (m > L) {
        const float k = (float) L / (float) m;
        // Both sides shrink by the same factor and stay at least one pixel: 4032 x 3000 under a
        // limit of 3024 becomes 3024 x 2250.
        const int32_t w = std::max(1, (int32_t) std::floor((float) work.nx * k));
        const int32_t h = std::max(1, (int32_t) std::floor(k * (float) work.ny));
        work = mtmd_image_resized(work, {w, h}, k_bilinear);
    }
    return work;
}

// Decides the window side b, rounds the picture to it and lists the windows. It works on sizes
// only; the caller does the resizing and cropping.
mtmd_slice_instructions step3vl_crop_plan(mtmd_image_size size, const mtmd_hparams & hparams) {
    check_positive(size);
    const int32_t S = hparams.image_size;
    const int32_t lo = std::max(size.width, size.height), sh = std::min(size.width, size.height);
    const float q = (float) lo / (float) sh;
    int32_t b = 0;
    if (lo > S) {
        // With S = 728, a 1200 x 800 picture gets windows of 504, and a 2000 x 400 one, at a ratio
        // of 5, gets windows of its short side, 400. In the branch below, 700 x 400 also gets 400,
        // while 700 x 600 gets no windows.
        b = q > 4.0f && sh <= 504 ? sh : 504;
    } else if (q > 1.5f) {
        b = sh;
    }
    mtmd_slice_instructions plan;
    plan.overview_size = size;
    // No slices means the overview alone stands for the picture; preprocess tests for the empty
    // list.
    if (b == 0) {
        return plan;
    }
    // For 700 x 400 with b = 400, the width of 1.75 windows rounds up to 800 and the height stays
    // 400, which gives windows at 0 and 400 and a 2 x 1 grid.
    plan.refined_size = {round_to_window(size.width, b), round_to_window(size.height, b)};
    const std::vector<int32_t> xs = window_offsets(plan.refined_size.width, b);
    const std::vector<int32_t> ys = window_offsets(plan.refined_size.height, b);
    plan.grid_size = {(int32_t) xs.size(), (int32_t) ys.size()};
    for (int32_t y : ys) {
        for (int32_t x : xs) {
            plan.slices.push_back({x, y, b, b});
        }
    }
    return plan;
}

mtmd_image_preproc_out mtmd_image_preprocessor_step3vl::preprocess(const mtmd_image_u8 & img) const {
    const mtmd_image_u8 prepared = step3vl_prepare(img, hparams);
    const mtmd_slice_instructions plan = step3vl_crop_plan(prepared.get_size(), hparams);
    mtmd_image_preproc_out out;
    // The overview comes from the prepared picture, before any rounding to windows, and is made
    // square whatever the aspect ratio.
    mtmd_image_resize_bilinear_f32(prepared, out.overview, hparams.image_size, hparams.image_size, hparams.image_mean,
                                   hparams.image_std);
    if (plan.slices.empty()) {
        return out;
    }
    const mtmd_image_u8 work =
        prepared.get_size().width == plan.refined_size.width && prepared.get_size().height == plan.refined_size.height
            ? prepared
            : mtmd_image_resized(prepared, plan.refined_size, k_bilinear);
    for (const mtmd_slice & w : plan.slices) {
        mtmd_image_f32 f;
        // A window can hang over the edge: 1200 x 400 is planned as 1512 x 400 with windows 504
        // high, so the crop has to pad. Each window ends at 504 x 504, even when b is smaller.
        mtmd_image_resize_bilinear_f32(mtmd_image_crop_padded(work, w.x, w.y, w.w, w.h), f, 504, 504,
                                       hparams.image_mean, hparams.image_std);
        out.entries.push_back(std::move(f));
    }
    out.grid_x = plan.grid_size.width;
    out.grid_y = plan.grid_size.height;
    return out;
}

// ---- deepseekocr views ----

mtmd_image_preprocessor_deepseekocr::mtmd_image_preprocessor_deepseekocr(const mtmd_hparams & hparams, bool crop_mode) :
    mtmd_image_preprocessor(hparams), crop(crop_mode), base_size(hparams.image_size),
    tile_size(hparams.preproc_tile_size), min_tiles(hparams.preproc_min_tiles), max_tiles(hparams.preproc_max_tiles) {}

mtmd_image_preproc_out mtmd_image_preprocessor_deepseekocr::preprocess(const mtmd_image_u8 & img) const {
    check_positive(img.get_size());
    const int32_t c = base_size, t = tile_size;
    NABLA_ASSERT(c > 0 && t > 0);
    mtmd_image_preproc_out out;
    mtmd_image_u8 global;
    mtmd_image_resize_fit(img, global, {c, c}, k_bicubic, PAD_MODE_FIT_ROUND, hparams.image_pad_color);
    out.overview = normalised(global, hparams);
    out.overview.is_overview = 1;
    const int32_t W = img.nx, H = img.ny;
    // The global view above is made for every picture; tiles are added only when a side exceeds
    // the tile size.
    if (W > t || H > t) {
        int32_t cols = 1, rows = 1;
        float best_diff = FLT_MAX;
        const float aspect = (float) W / (float) H;
        for (const auto & g : tile_grid_candidates(min_tiles, max_tiles)) {
            const float diff = std::fabs(aspect - (float) g.first / (float) g.second);
            // The closest aspect ratio wins. On a tie, a later grid replaces the current one if
            // the picture has more than half the grid's pixels. With t = 640, a 1000 x 1000
            // picture moves to 2 x 2, as 1000000 exceeds 819200, but not on to 3 x 3, which needs
            // over 1843200. The order of the candidates therefore matters.
            if (diff < best_diff ||
                (diff == best_diff &&
                 (float) ((int64_t) W * H) > (float) g.second * (float) g.first * (float) t * (float) t * 0.5f)) {
                best_diff = diff;
                cols = g.first;
                rows = g.second;
            }
        }
        mtmd_image_u8 refined;
        // Stretched to the exact size of the grid, so each crop below is a full tile.
        mtmd_image_resize_fit(img, refined, {cols * t, rows * t}, k_bicubic, PAD_MODE_STRETCH, {0, 0, 0});
        if (crop) {
            for (int32_t o = 0; o < rows; ++o) {
                mtmd_image_u8 stacked;
                // The tiles of one row are placed under each other: three columns of 640 become
                // one image of 640 x 1920.
                mtmd_image_u8_set_size(stacked, {t, cols * t}, false);
                for (int32_t i = 0; i < cols; ++i) {
                    mtmd_image_paste(stacked, mtmd_image_crop(refined, i * t, o * t, t, t), 0, i * t);
                }
                push_image(out, hparams, stacked, true);
            }
            // One entry per row was pushed, so the grid is reported as one column; the other
            // branch pushes each tile and reports the real columns.
            out.grid_x = 1;
            out.grid_y = rows;
        } else {
            for (int32_t o = 0; o < rows; ++o) {
                for (int32_t i = 0; i < cols; ++i) {
                    push_image(out, hparams, mtmd_image_crop(refined, i * t, o * t, t, t), true);
                }
            }
            out.grid_x = cols;
            out.grid_y = rows;
        }
    }
    MTMD_LOG_DEBUG("%s: grid size: %d x %d (%d tiles) + global view\n", "preprocess", out.grid_x, out.grid_y,
                   out.grid_x * out.grid_y);
    MTMD_LOG_DEBUG("%s: overview size: %d x %d\n", "preprocess", global.nx, global.ny);
    return out;
}

// ---- inkling patches ----

mtmd_image_preproc_out mtmd_image_preprocessor_inkling::preprocess(const mtmd_image_u8 & img) const {
    // The patch side is a constant below, so the hparams have to agree;
    // mtmd_check_image_preprocessor_file makes the same test with an exception.
    NABLA_ASSERT(hparams.patch_size == 40);
    check_positive(img.get_size());
    constexpr int32_t P = 40;
    const float m = (float) std::max(img.nx, img.ny);
    // enlarged towards a longer side of 2048, at most doubled, never shrunk
    const float k = std::min(std::max(m, 2048.0f), 2.0f * m) / m;
    // Rounds halves up. A 1000 x 600 picture hits the doubling limit and becomes 2000 x 1200; a
    // 1500 x 900 one is scaled by 2048 / 1500 to 2048 x 1229.
    const int32_t w = std::max(1, (int32_t) std::trunc(std::floor((float) img.nx * k + 0.5f)));
    const int32_t h = std::max(1, (int32_t) std::trunc(std::floor((float) img.ny * k + 0.5f)));
    mtmd_image_u8 resized;
    mtmd_image_resize_fit(img, resized, {w, h}, k_lanczos, PAD_MODE_STRETCH, {0, 0, 0});
    const mtmd_image_f32 values = normalised(resized, hparams);
    // A placeholder has no pixel buffer to read, so its patches are filled with the padding value,
    // and their number still follows from the size.
    const bool have_pixels = !values.buf.empty();
    // the normalised value of a pixel of -1 / 255
    float pad[3];
    for (size_t c = 0; c < 3; ++c) {
        pad[c] = (-0.003921569f - hparams.image_mean[c]) / hparams.image_std[c];
    }
    // Rows round up, but columns get one extra even when the width divides evenly: 2000 x 1200
    // gives 30 rows and 51 columns, the last one all padding.
    const int32_t rows = (h + P - 1) / P, cols = w / P + 1;
    mtmd_image_preproc_out out;
    out.entries.reserve((size_t) rows * (size_t) cols * 2);
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            mtmd_image_f32 patch;
            patch.size_x = P;
            patch.size_y = P;
            patch.buf.resize((size_t) P * P * 3);
            for (int32_t y = 0; y < P; ++y) {
                for (int32_t x = 0; x < P; ++x) {
                    const int32_t sx = j * P + x, sy = i * P + y;
                    // Patches at the right and bottom run past the picture; the bounds test must
                    // come before the buffer is indexed.
                    const bool inside = have_pixels && sx < w && sy < h;
                    for (size_t c = 0; c < 3; ++c) {
                        patch.buf[((size_t) y * P + (size_t) x) * 3 + c] =
                            inside ? values.buf[((size_t) sy * (size_t) w + (size_t) sx) * 3 + c] : pad[c];
                    }
                }
            }
            // Rounded before the two pushes so that both copies hold the same values.
            mtmd_image_round_bf16(patch);
            // Every patch is entered twice in a row, hence the doubled reserve above. The copy has
            // to come first, since the move empties the patch.
            out.entries.push_back(patch);
            out.entries.push_back(std::move(patch));
        }
    }
    return out;
}
