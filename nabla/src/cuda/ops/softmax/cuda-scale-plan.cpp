// SCALE's plan and support answer as plain host functions (the entry is cuda-scale.cpp).
#include "core/cuda-fastdiv.h"
#include "cuda-scale.h"

#include <limits>

namespace {

// Turns a byte stride into an element stride, so 4096 bytes of 4-byte floats become 1024. The
// kernel's strides are 32-bit, so a larger one is fatal here and never gets truncated by the cast.
uint32_t element_stride(size_t nb, size_t elem) {
    const size_t s = nb / elem;
    NABLA_ASSERT(s <= std::numeric_limits<uint32_t>::max());
    return (uint32_t) s;
}

}   // namespace

nabla_cuda_scale_args nabla_cuda_plan_scale(const nabla_tensor * src0, const nabla_tensor * dst, float scale,
                                            float bias) {
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(dst->type == src0->type);
    // No stride for dimension 0 is passed on: the thread adds i0 directly to both offsets, which
    // is right only for packed rows.
    NABLA_ASSERT(nabla_is_contiguous_rows(src0) && nabla_is_contiguous_rows(dst));
    const int64_t k = nabla_nelements(src0);
    // The thread numbers elements with a 32-bit index.
    NABLA_ASSERT(k <= std::numeric_limits<uint32_t>::max());

    const size_t es = nabla_type_size(src0->type);
    nabla_cuda_scale_args a = {};
    a.scale = scale;
    a.bias = bias;
    a.k = (uint32_t) k;
    a.ne0_fd = nabla_cuda_fastdiv_init((uint64_t) src0->ne[0]);
    a.ne1_fd = nabla_cuda_fastdiv_init((uint64_t) src0->ne[1]);
    a.ne2_fd = nabla_cuda_fastdiv_init((uint64_t) src0->ne[2]);
    a.s01 = element_stride(src0->nb[1], es);
    a.s02 = element_stride(src0->nb[2], es);
    a.s03 = element_stride(src0->nb[3], es);
    a.s1 = element_stride(dst->nb[1], es);
    a.s2 = element_stride(dst->nb[2], es);
    a.s3 = element_stride(dst->nb[3], es);
    // Rounds up to whole blocks of 256 threads: 1000 elements give 4 blocks, and the 24 threads
    // beyond the last element return at once.
    const int64_t blocks = (k + 255) / 256;
    a.grid = dim3((unsigned) (blocks < 2147483647 ? blocks : 2147483647), 1, 1);
    return a;
}

// Answers false where the planner would assert, so the two sets of conditions must change
// together.
bool nabla_cuda_scale_supported(const nabla_tensor * node) {
    const nabla_tensor * src0 = node->src[0];
    if (src0 == nullptr || (src0->type != NABLA_TYPE_F32 && src0->type != NABLA_TYPE_BF16) ||
        node->type != src0->type || !nabla_is_contiguous_rows(src0) || !nabla_is_contiguous_rows(node)) {
        return false;
    }
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    const size_t es = nabla_type_size(src0->type);
    bool fits = (uint64_t) nabla_nelements(src0) <= limit;
    // Dimension 0 is left out because packed rows already fix its stride.
    for (int d = 1; d < 4; ++d) {
        fits = fits && src0->nb[d] / es <= limit && node->nb[d] / es <= limit;
    }
    return fits;
}
