// The attention masks of the diffusion inputs: prompt rows attend causally, canvas or block rows
// see the whole canvas, and the sliding-window masks restrict both to the model's window.
#include "diffusion.h"

#include <cmath>

namespace {

// Whether a key at position k lies outside the window of a query at position q.
bool window_hides(int32_t q, int32_t k, uint32_t n_swa, uint32_t swa_type) {
    const int32_t w = (int32_t) n_swa;
    switch (swa_type) {
        case TARN_SWA_TYPE_STANDARD: return q - k >= w;
        case TARN_SWA_TYPE_CHUNKED:
            // a zero chunk length has no chunks to cut at
            return n_swa != 0 && (int64_t) k < (int64_t) n_swa * (int64_t) ((uint32_t) q / n_swa);
        case TARN_SWA_TYPE_SYMMETRIC: {
            const int32_t d = q - k;
            return d < -(w / 2) || d > w / 2;
        }
        default: return false;
    }
}

// First key a canvas row sees in a window mask: the last W - 1 prefix positions onwards, never
// past the canvas start (so a zero window still leaves the whole canvas).
int64_t canvas_window_start(int64_t n_prompt, uint32_t n_swa) {
    const int64_t c0 = n_prompt - (int64_t) n_swa + 1;
    return c0 < n_prompt ? c0 : n_prompt;
}

bool visible(tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t r, int64_t c, uint32_t n_swa,
             uint32_t swa_type) {
    switch (kind) {
        case TARN_DIFFUSION_MASK_FULL:
            if (!swa) {
                return r >= n_prompt || (c < n_prompt && c <= r);
            }
            if (r < n_prompt) {
                return c < n_prompt && c <= r && !window_hides((int32_t) r, (int32_t) c, n_swa, swa_type);
            }
            return c >= canvas_window_start(n_prompt, n_swa);
        case TARN_DIFFUSION_MASK_DECODE: return !swa || c >= canvas_window_start(n_prompt, n_swa);
        case TARN_DIFFUSION_MASK_PREFILL: {
            const int64_t q = n_prompt + r;
            return c <= q && (!swa || !window_hides((int32_t) q, (int32_t) c, n_swa, swa_type));
        }
    }
    return false;
}

template <typename T>
void fill(T * dst, T hidden, T shown, tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n,
          uint32_t n_swa, uint32_t swa_type) {
    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prompt, n);
    for (int64_t i = 0; i < d.n_kv * d.n_rows; i++) {
        dst[i] = hidden;
    }
    for (int64_t r = 0; r < d.n_rows; r++) {
        for (int64_t c = 0; c < d.n_kv; c++) {
            if (visible(kind, swa, n_prompt, r, c, n_swa, swa_type)) {
                dst[r * d.n_kv + c] = shown;
            }
        }
    }
}

}   // namespace

tarn_diffusion_mask_dims tarn_diffusion_mask_size(tarn_diffusion_mask_kind kind, int64_t n_prompt, int64_t n) {
    if (kind == TARN_DIFFUSION_MASK_FULL) {
        return {n, n};
    }
    return {n_prompt + n, n};
}

void diffusion_mask_fill(float * dst, tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n,
                         uint32_t n_swa, uint32_t swa_type) {
    fill<float>(dst, -INFINITY, 0.0f, kind, swa, n_prompt, n, n_swa, swa_type);
}

void diffusion_mask_fill(nabla_fp16_t * dst, tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n,
                         uint32_t n_swa, uint32_t swa_type) {
    fill<nabla_fp16_t>(dst, nabla_fp32_to_fp16(-INFINITY), nabla_fp32_to_fp16(0.0f), kind, swa, n_prompt, n, n_swa,
                       swa_type);
}
