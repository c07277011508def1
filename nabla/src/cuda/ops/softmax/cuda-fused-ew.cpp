/*
 * Host entries of the fused element-wise runs: each gathers pointers, sizes and constants from the
 * run's tensors, then calls one launcher on the current stream. Only the final result is passed as
 * an output, so intermediate nodes get no data.
 */
#include "cuda-fused-ew.h"

#include "core/cuda-device-info.h"

#include <cstring>
#include <limits>

namespace {

// Reads the i-th 4-byte slot of the op parameters as a float by copying its bits, without
// converting the value.
float slot_f32(const nabla_tensor * t, int i) {
    float v;
    std::memcpy(&v, (const float *) t->op_params + i, sizeof(float));
    return v;
}

}   // namespace

void nabla_cuda_op_softcap(nabla_backend_cuda_context & ctx, nabla_tensor * dst, nabla_tensor * src) {
    const nabla_tensor * src0 = src->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const int64_t k = nabla_nelements(src0);
    // the kernel indexes in signed 32 bits
    NABLA_ASSERT(k <= std::numeric_limits<int32_t>::max());
    // The inner scale comes from the first SCALE node and the outer factor from the last.
    softcap_f32_cuda((const float *) src0->data, (float *) dst->data, slot_f32(src, 0), slot_f32(dst, 0), (int) k,
                     stream_current(ctx));
}

void nabla_cuda_op_clip_rows(nabla_backend_cuda_context & ctx, const nabla_tensor * x, const nabla_tensor * w,
                             const nabla_tensor * t, float c, float b, float lo, float hi, nabla_tensor * dst) {
    const int64_t ncols = x->ne[0];
    const int64_t nrows = nabla_nrows(x);
    // The threads per row depend on how many rows each multiprocessor of the current device gets.
    const int nsm = nabla_cuda_info().devices[nabla_cuda_get_device()].nsm;
    const int block = nabla_cuda_clip_rows_block(nrows, ncols, nsm);
    const float * td = t ? (const float *) t->data : nullptr;
    cudaStream_t stream = stream_current(ctx);
    if (w) {
        // Weight rows repeat over x: with 2 weight rows, row 5 uses weight row 1.
        clip_rows_f32_cuda<true>((const float *) x->data, (const float *) w->data, td, (float *) dst->data, (int) ncols,
                                 nrows, (int) nabla_nrows(w), c, b, lo, hi, block, stream);
    } else {
        // Without a weight the value function reads neither the null pointer nor the row count of
        // 1.
        clip_rows_f32_cuda<false>((const float *) x->data, nullptr, td, (float *) dst->data, (int) ncols, nrows, 1, c,
                                  b, lo, hi, block, stream);
    }
}

void nabla_cuda_op_situ(nabla_backend_cuda_context & ctx, const nabla_tensor * g, const nabla_tensor * u, float s0,
                        float b0, float s2, float b2, float s6, float b6, float s8, float b8, nabla_tensor * dst) {
    const int64_t k = nabla_nelements(dst);
    // the grid counts blocks in 32 bits
    NABLA_ASSERT((k + 255) / 256 <= std::numeric_limits<int32_t>::max());
    // Row length and stride are taken from g alone and serve u as well, so both must share one row
    // layout.
    situ_f32_cuda((const float *) g->data, (const float *) u->data, (float *) dst->data, k, g->ne[0],
                  (int64_t) (g->nb[1] / sizeof(float)), s0, b0, s2, b2, s6, b6, s8, b8, stream_current(ctx));
}
