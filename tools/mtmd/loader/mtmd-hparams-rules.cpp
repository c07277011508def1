// Helpers the per-type hyper-parameter rules share: resize algorithm, candidate resolutions and the
// pixel budgets derived from token limits.
#include "base/mtmd-log.h"
#include "mtmd-model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace {

// A double holds 53 bits of precision, so the rounded root may be off for large n; the loops move
// r until r * r <= n < (r + 1) * (r + 1). Zero or negative input gives 0.
int64_t isqrt(int64_t n) {
    if (n <= 0) {
        return 0;
    }
    int64_t r = (int64_t) std::sqrt((double) n);
    while (r * r > n) {
        --r;
    }
    while ((r + 1) * (r + 1) <= n) {
        ++r;
    }
    return r;
}

// A size formed in 64 bits that the 32-bit fields must hold; the file's values decide it, so one
// that does not fit refuses the file.
int32_t checked_i32(int64_t v, const char * what) {
    if (v > INT32_MAX || v < INT32_MIN) {
        throw std::runtime_error(
            mtmd_string_format("%s: %s %lld exceeds INT32_MAX\n", "load_hparams", what, (long long) v));
    }
    return (int32_t) v;
}

}   // namespace

// The square of the merged patch side: patch_size 14 with n_merge 2 gives 28 * 28 = 784.
// 3037000499 is the largest side whose square fits in int64_t; outside the range, INT64_MAX makes
// mtmd_token_pixels refuse any positive token count.
int64_t mtmd_pixels_per_token(const mtmd_hparams & hp) {
    const int64_t side = (int64_t) hp.n_merge * hp.patch_size;
    // the rules run before the final checks, so the file's values may be far out of range
    if (side < 0 || side > 3037000499) {
        return INT64_MAX;
    }
    return side * side;
}

int32_t mtmd_token_pixels(const mtmd_hparams & hparams, int64_t n_tokens, const char * what) {
    const int64_t q = mtmd_pixels_per_token(hparams);
    // Dividing the limit keeps the test itself from overflowing. For 4096 tokens the quotient is
    // 524287, so 784 pixels per token pass and give 3211264.
    if (n_tokens > 0 && q > INT32_MAX / n_tokens) {
        throw std::runtime_error(mtmd_string_format("%s: %s of %lld tokens exceeds INT32_MAX\n", "load_hparams", what,
                                                    (long long) n_tokens));
    }
    return checked_i32(q * n_tokens, what);
}

void mtmd_set_resize_algo(mtmd_hparams & hparams, int32_t algo, bool torch) {
    NABLA_ASSERT(!(torch && algo == RESIZE_ALGO_LANCZOS) && "torchvision has no lanczos");
    // The torchvision variant is coded as an offset on the base algorithm.
    hparams.image_resize_algo = algo + (torch ? RESIZE_ALGO_TORCHVISION : 0);
}

void mtmd_add_res_candidates_tiles(mtmd_model & model) {
    mtmd_hparams & hp = model.hparams;
    const int32_t lo = hp.preproc_min_tiles;
    const int32_t hi = hp.preproc_max_tiles;
    if (lo < 1) {
        return;
    }
    // a count from the file: far more grids than any image could use would only exhaust memory
    if (hi > 65536) {
        throw std::runtime_error(
            mtmd_string_format("%s: preproc_max_tiles (%d) is too large (max 65536)\n", "load_hparams", hi));
    }
    const int64_t s = hp.image_size;
    // i is the column count and j the row count, with i * j at most hi. For lo 1 and hi 12 this
    // adds 35 grids, from 1x1 up to 12x1.
    for (int32_t i = lo; i <= hi; ++i) {
        const int32_t j0 = std::max((lo + i - 1) / i, lo);
        const int32_t j1 = std::min(hi, hi / i);
        for (int32_t j = j0; j <= j1; ++j) {
            hp.image_res_candidates.push_back(
                {checked_i32(i * s, "candidate width"), checked_i32(j * s, "candidate height")});
        }
    }
}

void mtmd_add_res_candidates_grid(mtmd_model & model, int32_t n) {
    mtmd_hparams & hp = model.hparams;
    const int64_t s = hp.image_size;
    for (int32_t i = 1; i <= n; ++i) {
        for (int32_t j = 1; j <= n; ++j) {
            // The single tile is left out, so n = 3 adds eight candidates.
            if (i == 1 && j == 1) {
                continue;
            }
            hp.image_res_candidates.push_back(
                {checked_i32(i * s, "candidate width"), checked_i32(j * s, "candidate height")});
        }
    }
}

// Positive user limits replace the rule's own. n_merge and patch_size must be final before the
// call, because both budgets scale with them. The warm-up side is the root of the maximum: 4096
// tokens of 784 pixels give 1792.
void mtmd_set_pixel_limits_from_tokens(mtmd_hparams & hparams, int32_t min_tokens, int32_t max_tokens) {
    const int64_t lo = hparams.custom_image_min_tokens > 0 ? hparams.custom_image_min_tokens : min_tokens;
    const int64_t hi = hparams.custom_image_max_tokens > 0 ? hparams.custom_image_max_tokens : max_tokens;
    hparams.image_min_pixels = mtmd_token_pixels(hparams, lo, "image_min_pixels");
    hparams.image_max_pixels = mtmd_token_pixels(hparams, hi, "image_max_pixels");
    hparams.warmup_image_size = (int32_t) isqrt(hparams.image_max_pixels);
}

// Unlike mtmd_set_pixel_limits_from_tokens, a budget without a user limit keeps its value, and the
// warm-up size is not touched.
void mtmd_apply_custom_token_limits(mtmd_hparams & hparams) {
    if (hparams.custom_image_min_tokens > 0) {
        hparams.image_min_pixels = mtmd_token_pixels(hparams, hparams.custom_image_min_tokens, "image_min_pixels");
    }
    if (hparams.custom_image_max_tokens > 0) {
        hparams.image_max_pixels = mtmd_token_pixels(hparams, hparams.custom_image_max_tokens, "image_max_pixels");
    }
}

void mtmd_set_warmup_side_square(mtmd_hparams & hparams, int32_t n_tokens) {
    const int64_t n_tok_per_side = isqrt(n_tokens);
    NABLA_ASSERT(n_tok_per_side * n_tok_per_side == n_tokens && "n_tokens must be n*n");
    int64_t side = n_tok_per_side;
    // A lower user limit shrinks the square to the largest one that fits. With 28-pixel merged
    // patches, 2116 tokens give 46 * 28 = 1288; a limit of 1000 gives 31 * 28 = 868.
    if (hparams.custom_image_max_tokens > 0 && hparams.custom_image_max_tokens < n_tokens) {
        side = std::max<int64_t>(1, isqrt(hparams.custom_image_max_tokens));
    }
    // merge and patch come from the file and are checked only after the rules
    const int64_t merged = (int64_t) hparams.patch_size * hparams.n_merge;
    hparams.warmup_image_size = checked_i32(checked_i32(merged, "warmup_image_size") * side, "warmup_image_size");
}

// These two types keep their limit in tokens; for the others the pixel budget is turned back into
// tokens, rounded down. -1 means no pixel budget is set.
int32_t mtmd_model_max_image_tokens(const mtmd_model & model) {
    const mtmd_hparams & hp = model.hparams;
    if (model.proj_type == PROJECTOR_TYPE_DEEPSEEK4V || model.proj_type == PROJECTOR_TYPE_DEEPSEEK41V) {
        return hp.image_max_tokens;
    }
    if (hp.image_max_pixels <= 0) {
        return -1;
    }
    return (int32_t) (hp.image_max_pixels / mtmd_pixels_per_token(hp));
}
