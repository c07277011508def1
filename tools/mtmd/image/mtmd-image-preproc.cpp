// The image preprocessor base and the aligned single-image preprocessors: each gives exactly one
// float image per picture, sized to its encoder's patch grid (the token-budget classes sized so the
// picture's token count stays within the projector's budget).
#include "mtmd-image-preproc.h"

#include "mtmd-image-sizing.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace {

// src at (0, 0) on a black canvas of the given size (a placeholder canvas for a placeholder).
mtmd_image_u8 pad_right_bottom(const mtmd_image_u8 & src, mtmd_image_size size) {
    mtmd_image_u8 canvas;
    mtmd_image_u8_set_size(canvas, size, src.buf.empty());
    mtmd_image_paste(canvas, src, 0, 0);
    return canvas;
}

// Rounds x up to a multiple of u by integer division: ceil_to(1000, 28) is 36 * 28 = 1008. It
// needs x not negative and u above zero.
int64_t ceil_to(int64_t x, int64_t u) { return (x + u - 1) / u * u; }

}   // namespace

// False means that the class has no frame size of its own to offer, and the output size is left
// untouched. The qwen3vl class answers true.
bool mtmd_image_preprocessor::video_frame_size(int32_t, int32_t, int32_t, mtmd_image_size &) const { return false; }

// The shared last step of the single-image classes: they work out a target size, and the resizing,
// padding and storing happen here.
void mtmd_image_preprocessor::push_fitted(mtmd_image_preproc_out & out, const mtmd_image_u8 & img,
                                          mtmd_image_size target, mtmd_pad_mode mode, mtmd_pad_colour colour) const {
    mtmd_image_u8 fitted;
    mtmd_image_resize_fit(img, fitted, target, mtmd_resize_opts_from(hparams.image_resize_algo), mode, colour);
    // Clearing first keeps the result at exactly one entry, whatever the output held before.
    out.entries.clear();
    push_image(out, hparams, fitted, true);
}

mtmd_image_preproc_out mtmd_image_preprocessor_fixed_size::preprocess(const mtmd_image_u8 & img) const {
    mtmd_image_preproc_out out;
    push_fitted(out, img, {hparams.image_size, hparams.image_size}, (mtmd_pad_mode) hparams.image_resize_pad,
                hparams.image_pad_color);
    return out;
}

mtmd_image_size mtmd_image_preprocessor_dyn_size::target_size(mtmd_image_size size) const {
    // Both ends of the pixel range are required here; other classes in this code treat a missing
    // bound as no bound.
    NABLA_ASSERT(hparams.image_min_pixels > 0 && hparams.image_max_pixels > 0);
    mtmd_align_opts opts;
    opts.align_size = unit();
    opts.min_pixels = hparams.image_min_pixels;
    opts.max_pixels = hparams.image_max_pixels;
    opts.round_half_even = hparams.smart_resize_round_half_even != 0;
    return aligned_size(size, opts);
}

mtmd_image_preproc_out mtmd_image_preprocessor_dyn_size::preprocess(const mtmd_image_u8 & img) const {
    mtmd_image_preproc_out out;
    push_fitted(out, img, target_size(img.get_size()), (mtmd_pad_mode) hparams.image_resize_pad,
                hparams.image_pad_color);
    return out;
}

// Rounds each side to the nearest unit and applies no pixel budget, so any bound on the frame's
// size must be applied before the call.
mtmd_image_preproc_out mtmd_image_preprocessor_qwen3vl::preprocess_frame(const mtmd_image_u8 & img) const {
    const double u = unit();
    NABLA_ASSERT(u > 0);
    // rint sends halves to the even multiple: with u = 32, a side of 80 is 2.5 units and becomes
    // 64, while 112 is 3.5 units and becomes 128. The max lifts a side of 10 to one full unit.
    const mtmd_image_size target = {(int32_t) std::max(u, u * std::rint((double) img.nx / u)),
                                    (int32_t) std::max(u, u * std::rint((double) img.ny / u))};
    mtmd_image_preproc_out out;
    push_fitted(out, img, target, (mtmd_pad_mode) hparams.image_resize_pad, hparams.image_pad_color);
    return out;
}

bool mtmd_image_preprocessor_qwen3vl::video_frame_size(int32_t n_frames, int32_t width, int32_t height,
                                                       mtmd_image_size & out) const {
    // The pixel bounds are constants here, not taken from hparams, and the number of frames enters
    // the sizing.
    out = aligned_size_temporal(width, height, unit(), 4096, 25165824, n_frames, 2);
    return true;
}

mtmd_image_size mtmd_image_preprocessor_lfm3vl::target_size(mtmd_image_size size) const {
    // Uses the same sizing as video frames, but with a single frame and a last argument of 1 where
    // the qwen3vl video sizing passes 2.
    return aligned_size_temporal(size.width, size.height, unit(), hparams.image_min_pixels, hparams.image_max_pixels, 1,
                                 1);
}

mtmd_image_preproc_out mtmd_image_preprocessor_longest_edge::preprocess(const mtmd_image_u8 & img) const {
    NABLA_ASSERT(hparams.image_longest_edge > 0);
    const int32_t L = hparams.image_longest_edge;
    int32_t W = img.nx, H = img.ny;
    if (hparams.image_limit_longest_edge) {
        // Shrinks the size to the limit before aligning: 3000 x 2000 under 1500 gives x = 2 and
        // 1500 x 1000. A 4000 x 1 picture would lose its height to the floor, hence the check.
        const double x = (double) std::max(W, H) / (double) L;
        if (x > 1.0) {
            W = (int32_t) std::floor(W / x);
            H = (int32_t) std::floor(H / x);
            if (W <= 0 || H <= 0) {
                throw std::runtime_error("image dimensions must be positive after resizing");
            }
        }
    }
    mtmd_align_opts opts;
    // A merge factor of 0 counts as 1, since a zero align size would make no sense as a step.
    opts.align_size = hparams.patch_size * (hparams.n_merge != 0 ? hparams.n_merge : 1);
    opts.min_pixels = std::max(0, hparams.image_min_pixels);
    opts.max_pixels = std::max(0, hparams.image_max_pixels);
    // Hands over the picture's own longer side when that is below L: 800 x 600 with L = 1540
    // passes 800, not 1540.
    opts.longest_edge = std::min(std::max(W, H), L);
    mtmd_image_preproc_out out;
    // W and H only steer the target size; the pixels are resampled once, from the original
    // picture.
    push_fitted(out, img, aligned_size({W, H}, opts), (mtmd_pad_mode) hparams.image_resize_pad,
                hparams.image_pad_color);
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_youtuvl::preprocess(const mtmd_image_u8 & img) const {
    const int32_t p = hparams.patch_size;
    const int32_t u = unit();
    NABLA_ASSERT(p > 0 && u > 0);
    // The budget counts patches, not pixels: 262144 pixels with p = 16 allow 1024 patches. Without
    // a pixel limit it is 256.
    const int64_t budget = hparams.image_max_pixels > 0 ? hparams.image_max_pixels / (p * p) : 256;
    const float fu = (float) u;
    float s = 1.0f;
    int32_t w = u, h = u;
    // Shrinks the scale in steps of 0.02 until the rounded-up size fits. With p = 16, u = 32 and
    // 1024 patches, 610 x 410 starts at 640 x 416, or 1040 patches; at 0.98 it is 608 x 416, or
    // 988, and stops.
    for (;;) {
        h = (int32_t) std::max(fu, fu * std::ceil((float) img.ny * s / fu));
        w = (int32_t) std::max(fu, fu * std::ceil((float) img.nx * s / fu));
        if ((int64_t) (w / p) * (h / p) <= budget) {
            break;
        }
        s -= 0.02f;
        // Ends the search even if a single unit is over the budget; the last size tried is then
        // used.
        if (!(s > 0.0f)) {
            break;
        }
    }
    mtmd_image_preproc_out out;
    push_fitted(out, img, {w, h}, (mtmd_pad_mode) hparams.image_resize_pad, {0, 0, 0});
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_muse_glimmer::preprocess(const mtmd_image_u8 & img) const {
    // The pixels behind one merged patch, so the division below turns the pixel budget into a
    // number of merged patches.
    const int64_t patch_area = (int64_t) hparams.n_merge * hparams.n_merge * hparams.patch_size * hparams.patch_size;
    NABLA_ASSERT(patch_area > 0 && hparams.image_max_pixels > 0);
    const mtmd_image_size target =
        grid_size_by_aspect(img.nx, img.ny, unit(), (int32_t) (hparams.image_max_pixels / patch_area));
    mtmd_image_preproc_out out;
    // Resized straight to the target without push_fitted, so the pad mode and colour in hparams
    // play no part.
    push_image(out, hparams, mtmd_image_resized(img, target, mtmd_resize_opts_from(hparams.image_resize_algo)), true);
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_kimik25::preprocess(const mtmd_image_u8 & img) const {
    NABLA_ASSERT(hparams.image_max_pixels > 0);
    const int64_t p = hparams.patch_size;
    NABLA_ASSERT(p > 0 && hparams.n_merge > 0);
    const int64_t W = img.nx, H = img.ny;
    if (W <= 0 || H <= 0) {
        throw std::runtime_error("image dimensions must be positive");
    }
    // Counted in whole patches; the integer division drops a partial one before the conversion to
    // double.
    const double budget = (double) (hparams.image_max_pixels / (p * p));
    // Each side counts as at least one patch, which keeps the division below away from zero for
    // pictures smaller than a patch.
    const double patches = (double) std::max<int64_t>(H / p, 1) * (double) std::max<int64_t>(W / p, 1);
    const double cap = 512.0 * (double) p;
    // The 1.0 means pictures are only ever shrunk, and the cap holds each side to 512 patches.
    // With p = 14 and a budget of 4096 patches, 2800 x 1400 has 20000, so s is about 0.4525 and
    // the size 1267 x 633.
    const double s = std::min({1.0, std::sqrt(budget / patches), cap / (double) W, cap / (double) H});
    const int64_t w = std::min(std::max<int64_t>(1, (int64_t) std::trunc(s * (double) W)), 512 * p);
    const int64_t h = std::min(std::max<int64_t>(1, (int64_t) std::trunc(s * (double) H)), 512 * p);
    // A picture that already has the right size skips the resampling and keeps its pixels.
    const mtmd_image_u8 resized =
        w == W && h == H
            ? img
            : mtmd_image_resized(img, {(int32_t) w, (int32_t) h}, mtmd_resize_opts_from(hparams.image_resize_algo));
    const int64_t m = p * hparams.n_merge;
    mtmd_image_preproc_out out;
    // Padded, not stretched, up to whole merge units: with p = 14 and a merge of 2, 1267 x 633
    // sits at the top left of a black 1288 x 644 canvas.
    push_image(out, hparams, pad_right_bottom(resized, {(int32_t) ceil_to(w, m), (int32_t) ceil_to(h, m)}), true);
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_glm5v::preprocess(const mtmd_image_u8 & img) const {
    NABLA_ASSERT(hparams.image_min_pixels > 0 && hparams.image_max_pixels > 0);
    const int64_t u = unit();
    NABLA_ASSERT(u > 0);
    const int64_t W = img.nx, H = img.ny;
    if (W <= 0 || H <= 0) {
        throw std::runtime_error("image dimensions must be positive");
    }
    const int64_t min_px = hparams.image_min_pixels, max_px = hparams.image_max_pixels;
    // F is the canvas height and G its width. They are settled first, and the picture is scaled
    // into them afterwards.
    int64_t F = ceil_to(H, u), G = ceil_to(W, u);
    // A canvas below the minimum grows by the square root of the missing area. With u = 28 and a
    // minimum of 10000, a 60 x 60 picture starts at 84 x 84 and ends at 112 x 112.
    if (F * G < min_px) {
        const double m = std::sqrt((double) min_px / (double) (H * W));
        F = ceil_to(std::max<int64_t>(1, (int64_t) std::ceil((double) H * m)), u);
        G = ceil_to(std::max<int64_t>(1, (int64_t) std::ceil((double) W * m)), u);
    }
    // Binary search for the tallest height whose aligned canvas fits. This works because both
    // aligned sides only grow with mid. With u = 28 and a maximum of 500000, 1000 x 1000 ends at
    // 700 x 700, since 728 x 728 is already too large.
    if (F * G > max_px) {
        int64_t lo = 1, hi = H;
        // One unit square is the answer if no height in the search fits.
        F = G = u;
        while (lo <= hi) {
            const int64_t mid = (lo + hi) / 2;
            const int64_t hh = ceil_to(mid, u);
            // The width follows from the height at the original aspect ratio, held to at least one
            // pixel for very tall pictures.
            const int64_t ww = ceil_to(std::max<int64_t>(1, W * mid / H), u);
            if (hh * ww > max_px) {
                hi = mid - 1;
            } else {
                F = hh;
                G = ww;
                lo = mid + 1;
            }
        }
    }
    // The largest scale at which the whole picture fits on the canvas.
    double k = std::min((double) G / (double) W, (double) F / (double) H);
    // A picture that meets the minimum is not enlarged to fill the canvas: 990 x 990 on a 1008 x
    // 1008 canvas keeps its size and gets 18 pixels of padding at the right and bottom.
    if (H * W >= min_px) {
        k = std::min(k, 1.0);
    }
    const int64_t rw = std::max<int64_t>(1, std::min((int64_t) std::floor(k * (double) W), G));
    const int64_t rh = std::max<int64_t>(1, std::min((int64_t) std::floor(k * (double) H), F));
    const mtmd_image_u8 resized =
        mtmd_image_resized(img, {(int32_t) rw, (int32_t) rh}, mtmd_resize_opts_from(hparams.image_resize_algo));
    mtmd_image_preproc_out out;
    push_image(out, hparams, pad_right_bottom(resized, {(int32_t) G, (int32_t) F}), true);
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_inkling2v::preprocess(const mtmd_image_u8 & img) const {
    const int64_t u = unit();
    NABLA_ASSERT(u > 0);
    const int64_t m = hparams.image_max_pixels;
    mtmd_image_u8 scaled;
    // Points at the caller's picture unless a resize is needed, which saves a copy. scaled is
    // declared in the same scope so that the pointer stays valid.
    const mtmd_image_u8 * work = &img;
    // The budget is compared with the padded size, not the raw one, because the padded size is
    // what is handed on. A limit of 0 or less switches the budget off.
    if (m > 0 && m < ceil_to(img.ny, u) * ceil_to(img.nx, u)) {
        mtmd_align_opts opts;
        opts.align_size = (int32_t) u;
        opts.max_pixels = (int32_t) m;
        mtmd_image_resize_fit(img, scaled, aligned_size(img.get_size(), opts),
                              mtmd_resize_opts_from(hparams.image_resize_algo), PAD_MODE_STRETCH,
                              hparams.image_pad_color);
        work = &scaled;
    }
    mtmd_image_f32 f;
    f.size_x = (int32_t) ceil_to(work->nx, u);
    f.size_y = (int32_t) ceil_to(work->ny, u);
    // A placeholder keeps its size and an empty buffer, so size calculations work without pixels.
    if (!work->buf.empty()) {
        const size_t fw = (size_t) f.size_x;
        // Padding is written as -1 on the byte scale, one step below black, before normalising.
        // With a mean and std of 0.5 it ends near -1.0078, while black ends at -1.
        f.buf.assign(fw * (size_t) f.size_y * 3, -1.0f);
        for (size_t y = 0; y < (size_t) work->ny; ++y) {
            for (size_t x = 0; x < (size_t) work->nx * 3; ++x) {
                // The two row strides differ when the width was padded: fw for the target, nx for
                // the source.
                f.buf[y * fw * 3 + x] = (float) work->buf[y * (size_t) work->nx * 3 + x];
            }
        }
        for (size_t i = 0; i < f.buf.size(); i += 3) {
            for (size_t c = 0; c < 3; ++c) {
                // The pixels stay on the 0 to 255 scale, so the mean and std are scaled up
                // instead.
                f.buf[i + c] = (f.buf[i + c] - hparams.image_mean[c] * 255.0f) / (hparams.image_std[c] * 255.0f);
            }
        }
    }
    mtmd_image_preproc_out out;
    // Pushed directly, since the values are already normalised and must not go through that step
    // again.
    out.entries.push_back(std::move(f));
    return out;
}

// ---- the llava-uhd family: an overview plus slices ----

mtmd_image_preproc_out mtmd_image_preprocessor_llava_uhd::preprocess(const mtmd_image_u8 & img) const {
    // The plan depends on the size alone and is made before any pixels are touched; the grid
    // stored at the end comes from the same plan, so it matches the slices.
    const mtmd_slice_instructions inst = get_slice_instructions(img.get_size());
    const mtmd_sliced_images sliced = apply_slice_instructions(hparams, img, inst);
    mtmd_image_preproc_out out;
    mtmd_image_to_f32(sliced.overview, out.overview);
    mtmd_image_normalize(out.overview, hparams.image_mean, hparams.image_std);
    push_images(out, hparams, sliced.slices, true);
    out.grid_x = inst.grid_size.width;
    out.grid_y = inst.grid_size.height;
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_lfm2::preprocess(const mtmd_image_u8 & img) const {
    const mtmd_slice_instructions inst = get_slice_instructions(img.get_size());
    // When slices are planned, the base method does the whole job and works out the plan again
    // from the same size.
    if (!inst.slices.empty()) {
        return mtmd_image_preprocessor_llava_uhd::preprocess(img);
    }
    mtmd_image_preproc_out out;
    // An unsliced picture goes in as an ordinary entry, and the overview slot stays unset, unlike
    // in the base method.
    push_image(out, hparams, apply_slice_instructions(hparams, img, inst).overview, true);
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_cohere2v::preprocess(const mtmd_image_u8 & img) const {
    mtmd_image_preproc_out out = mtmd_image_preprocessor_llava_uhd::preprocess(img);
    // With no slices the grid is forced to 0 x 0, whatever grid the plan carried.
    if (out.entries.empty()) {
        out.grid_x = 0;
        out.grid_y = 0;
    }
    return out;
}

// ---- token budgets ----

int64_t token_count_t3(int64_t h, int64_t w, int64_t p, int64_t d) {
    // Both sides round up to merge units, each row costs one extra token, and two more are added
    // at the end. With p = 14 and d = 2, 28 x 28 costs 1 * 2 + 2 = 4, and a height of 56 with a
    // width of 84 costs 2 * 4 + 2 = 10.
    const int64_t rows = (h / p + d - 1) / d;
    const int64_t cols = (w / p + d - 1) / d + 1;
    return rows * cols + 2;
}

int64_t token_count_t4(int64_t h, int64_t w, int64_t p, int64_t d) {
    int64_t R = (h / p + d - 1) / d;
    // The row count is made even, and two tokens are added when C * (R / 2) is odd. With p = 14
    // and d = 2, 28 x 28 has R = 2 and C = 2 and costs 6; 56 x 56 has R = 2 and C = 3 and costs 6
    // + 2 + 2 = 10.
    R += R % 2;
    const int64_t C = (w / p + d - 1) / d + 1;
    return R * C + 2 * ((C * (R / 2)) % 2) + 2;
}

mtmd_image_size token_budget_size(int64_t W, int64_t H, int64_t p, int64_t d, int64_t budget, int64_t min_pixels) {
    NABLA_ASSERT(p > 0 && d > 0);
    // Clamped before the cast so that a side beyond 32 bits is not wrapped into a negative one.
    check_positive({(int32_t) std::min<int64_t>(W, INT32_MAX), (int32_t) std::min<int64_t>(H, INT32_MAX)});
    const int64_t U = p * d;
    // one unit square already costs four tokens
    if (budget < 4) {
        throw std::runtime_error(mtmd_string_format("image token budget %lld is too small", (long long) budget));
    }
    if (min_pixels > 0 && W * H < min_pixels) {
        // Enlarges both sides by one factor to reach the minimum area; the token check below may
        // still shrink the result.
        const double s = std::sqrt((double) min_pixels / (double) (W * H));
        W = (int64_t) std::trunc((double) W * s);
        H = (int64_t) std::trunc((double) H * s);
    }
    int64_t w = ceil_to(W, p), h = ceil_to(H, p);
    if (token_count_t3(h, w, p, d) > budget) {
        const double q = (double) H / (double) W;
        // Solves q * c * (c + 1) = budget - 2 for the columns c, where the + 1 is the extra token
        // in each row; c is o - 0.5, and q * c gives the rows.
        const double o = std::sqrt((double) (budget - 2) / q + 0.25);
        if (o - 0.5 < 1.0) {
            // Less than one column fits, so the width is one unit and each row costs two tokens: a
            // budget of 100 allows 49 rows, or 49 * 2 + 2 = 100.
            h = U * ((budget - 2) / 2);
            w = U;
        } else if (q * (o - 0.5) < 1.0) {
            // Less than one row fits, so a single row takes the rest: a budget of 100 allows 97
            // columns, or 98 + 2 = 100.
            h = U;
            w = U * (budget - 3);
        } else {
            const double rows = std::floor(q * (o - 0.5)), cols = std::floor(o - 0.5);
            // The smaller of the two scales keeps both sides within the whole rows and columns;
            // rounding down to patches then cannot add a unit.
            const double s = std::min(rows * (double) U / (double) H, cols * (double) U / (double) W);
            w = p * (int64_t) std::floor(s * (double) W / (double) p);
            h = p * (int64_t) std::floor(s * (double) H / (double) p);
        }
    }
    const int64_t best_height = h, best_width = w, max_n_token = budget;
    if (token_count_t3(best_height, best_width, p, d) > max_n_token) {
        NABLA_ABORT("n_tokens(best_height, best_width) <= max_n_token");
    }
    // a patch size not below the merge unit can floor a thin side to nothing
    if (w < 1 || h < 1 || w > 65536 || h > 65536) {
        throw std::runtime_error("image dimensions must be positive after resizing");
    }
    return {(int32_t) w, (int32_t) h};
}

void token_budget_fit(double Hp, double Wp, int64_t & height, int64_t & width, int64_t p, int64_t d, int64_t budget) {
    NABLA_ASSERT(p > 0 && d > 0 && Hp > 0 && Wp > 0);
    const int64_t U = p * d;
    // Three tokens of the budget are held back. The lambda captures by reference, so it sees each
    // new height and width, and a size that fits on entry is returned unchanged.
    const auto accepted = [&] { return token_count_t4(height, width, p, d) <= budget - 3; };
    const auto even_down = [](int64_t x) { return x - x % 2; };
    // the search stops at the smallest size: n never below 1, no side below one unit
    for (int64_t n = budget - 5; !accepted(); --n) {
        if (n < 1) {
            height = U;
            width = U;
            return;
        }
        // The real-valued column count v solves v * (v + 1) * Hp / Wp = n, with n the tokens
        // available to the rows. Each rejected size lowers n by one and tries again.
        const double v = std::sqrt((double) n * Wp / Hp + 0.25) - 0.5;
        const double r = v * Hp / Wp;
        if (v < 1.0) {
            // One column costs two tokens a row, so n / 2 rows fit, made even because the token
            // count rounds rows up to even.
            height = U * even_down(n / 2);
            width = U;
        } else if (r < 2.0) {
            height = 2 * U;
            // Two rows share n tokens, and each gives one to the extra column, which leaves n / 2
            // - 1 columns: n = 40 gives 19.
            width = U * std::max<int64_t>(n / 2 - 1, 2);
        } else {
            // Rows are rounded down to an even number before scaling, so that the counting does
            // not add a row back.
            const double s = std::min((double) even_down((int64_t) std::floor(r)) * (double) U / Hp,
                                      std::floor(v) * (double) U / Wp);
            height = p * (int64_t) std::floor(s * Hp / (double) p);
            width = p * (int64_t) std::floor(s * Wp / (double) p);
        }
        // Rounding down to patches can leave a side shorter than one unit, so both are lifted to
        // it before the next check.
        height = std::max(height, U);
        width = std::max(width, U);
    }
}

mtmd_image_preproc_out mtmd_image_preprocessor_deepseek41v::preprocess(const mtmd_image_u8 & img) const {
    // best is the canvas size that fits the token budget; the picture is placed inside it with its
    // own aspect ratio.
    const mtmd_image_size best = token_budget_size(img.nx, img.ny, hparams.patch_size, hparams.n_merge,
                                                   hparams.image_max_tokens, hparams.image_min_pixels);
    const double bw = best.width, bh = best.height;
    const double a = (double) img.nx / (double) img.ny, b = bw / bh;
    mtmd_image_size inner = best;
    // The side that limits the picture fills the canvas. With p = 14 and enough budget, 1000 x 450
    // has a 1008 x 462 canvas; its ratio is the larger one, so it becomes 1008 x 454 and leaves 8
    // rows to share above and below.
    if (a > b) {
        inner = {best.width, (int32_t) std::rint((double) img.ny / (double) img.nx * bw)};
    } else if (a < b) {
        inner = {(int32_t) std::rint(a * bh), best.height};
    }
    const mtmd_image_u8 resized =
        inner.width == img.nx && inner.height == img.ny
            ? img
            : mtmd_image_resized(img, inner, mtmd_resize_opts_from(hparams.image_resize_algo));
    mtmd_image_preproc_out out;
    // Without a gap no canvas is needed, and the resized picture is used directly.
    if (inner.width == best.width && inner.height == best.height) {
        push_image(out, hparams, resized, true);
    } else {
        mtmd_image_u8 canvas;
        mtmd_image_u8_set_size(canvas, best, img.buf.empty());
        mtmd_image_fill(canvas, hparams.image_pad_color);
        // halves round to even: a gap of 5 puts 2 pixels before the picture
        mtmd_image_paste(canvas, resized, (int32_t) std::rint((bw - inner.width) * 0.5),
                         (int32_t) std::rint((bh - inner.height) * 0.5));
        push_image(out, hparams, canvas, true);
    }
    for (mtmd_image_f32 & e : out.entries) {
        // Applied last, to the finished float values, so nothing after it brings back finer
        // precision.
        mtmd_image_round_bf16(e);
    }
    return out;
}

mtmd_image_preproc_out mtmd_image_preprocessor_deepseek4v::preprocess(const mtmd_image_u8 & img) const {
    const int64_t p = hparams.patch_size, d = hparams.n_merge;
    NABLA_ASSERT(p > 0 && d > 0);
    check_positive(img.get_size());
    const int64_t A = hparams.image_max_aspect_ratio;
    const int64_t W = img.nx, H = img.ny;
    // Only the width is capped for the size calculation: with A = 8, a 5000 x 100 picture counts
    // as 800 x 100. A limit of 0 or less means no cap.
    double Wp = A > 0 && A * H < W ? (double) (A * H) : (double) W;
    double Hp = (double) H;
    if (hparams.image_min_pixels > 0 && Hp * Wp < hparams.image_min_pixels) {
        // Tested and scaled with the capped width, so an extreme picture is not taken for a large
        // one.
        const double s = std::sqrt((double) hparams.image_min_pixels / (Hp * Wp));
        Wp = std::trunc(Wp * s);
        Hp = std::trunc(s * Hp);
    }
    int64_t width = ceil_to((int64_t) Wp, p), height = ceil_to((int64_t) Hp, p);
    // Height and width are passed by reference: the patch-aligned size is kept if it fits the
    // budget and replaced otherwise.
    token_budget_fit(Hp, Wp, height, width, p, d, hparams.image_max_tokens);
    const mtmd_image_size target = {(int32_t) width, (int32_t) height};
    const mtmd_resize_opts opts = mtmd_resize_opts_from(hparams.image_resize_algo);
    mtmd_image_preproc_out out;
    // A picture within the limit keeps its proportions inside the target. One exactly at the limit
    // takes the other branch.
    if (A <= 0 || W < A * H) {
        mtmd_image_u8 fitted;
        mtmd_image_resize_fit(img, fitted, target, opts, PAD_MODE_FIT_ROUND, hparams.image_pad_color);
        push_image(out, hparams, fitted, true);
    } else {
        // wider than the limit: stretched, not padded
        push_image(out, hparams, mtmd_image_resized(img, target, opts), true);
    }
    return out;
}
