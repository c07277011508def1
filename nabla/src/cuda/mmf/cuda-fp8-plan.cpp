// The FP8 product's decisions: whether it applies, its invariants, the quantization blocks and
// how the batches fold into strided-batched cuBLASLt calls.
#include "base/nabla-impl.h"
#include "cuda-fp8.h"

#include <algorithm>

namespace {

bool aligned16(uint64_t v) { return v % 16 == 0; }

}   // namespace

// Looks only at types, shapes, strides and addresses, and answers false instead of asserting, so a
// refusal leaves the caller free to go on.
bool nabla_cuda_fp8_supported(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst, int cc) {
    // The range is half-open: 890 passes and 1300 does not. Codes such as 0x1000908 lie far above
    // it and are refused.
    if (cc < 890 || cc >= 1300) {
        return false;
    }
    if (src0->type != NABLA_TYPE_F8_E4M3 || src1->type != NABLA_TYPE_F32 || dst->type != NABLA_TYPE_F32 ||
        !nabla_is_contiguous(dst)) {
        return false;
    }
    if (src0->ne[0] % 16 != 0 || src0->ne[1] % 16 != 0) {
        return false;
    }
    // Weight rows must touch, since the cuBLASLt layout uses ne00 as the leading dimension. src1
    // needs only adjacent floats within a row, because its outer strides are passed to the
    // quantizer.
    if (src0->nb[0] != 1 || src0->nb[1] != (size_t) src0->ne[0] || src1->nb[0] != 4) {
        return false;
    }
    // Checking the strides as well as the base address keeps the start of each later row and
    // matrix aligned, not just the first.
    if (!aligned16((uintptr_t) src0->data) || !aligned16(src0->nb[1]) || !aligned16(src0->nb[2]) ||
        !aligned16(src0->nb[3])) {
        return false;
    }
    return aligned16((uintptr_t) dst->data) && aligned16(dst->nb[1]) && aligned16(dst->nb[2]) && aligned16(dst->nb[3]);
}

// A violation here ends the program. The exact divisions are what make the planner's ratios r2 and
// r3 whole numbers.
void nabla_cuda_fp8_check(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                          const nabla_tensor * weight_scale) {
    NABLA_ASSERT(!weight_scale || (weight_scale->type == NABLA_TYPE_F32 && nabla_is_contiguous(weight_scale) &&
                                   nabla_nelements(weight_scale) == 1));
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0];
    NABLA_ASSERT(ne10 == ne00);
    NABLA_ASSERT(ne0 == ne01);
    NABLA_ASSERT(ne12 % ne02 == 0);
    NABLA_ASSERT(ne13 % ne03 == 0);
}

nabla_cuda_fp8_plan nabla_cuda_plan_fp8(const nabla_tensor * src0, const nabla_tensor * src1,
                                        const nabla_tensor * dst) {
    const int64_t ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t nb02 = (int64_t) src0->nb[2], nb03 = (int64_t) src0->nb[3];
    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    nabla_cuda_fp8_plan p = {};
    p.nelements = nabla_nelements(src1);
    // Rounds up, so 1000 elements give 4 blocks and 4 parts, while 1000000 give 3907 blocks but
    // only 1024 parts.
    p.nblocks = (p.nelements + 255) / 256;
    p.nparts = std::min<int64_t>(p.nblocks, 1024);
    p.r3 = r3;
    p.ncalls = 1;
    // One weight matrix serves all ne12 activation matrices, so their columns join into one wide
    // matrix: ne11 = 10, ne12 = 4 and r3 = 3 give n = 120.
    if (ne02 == 1) {
        p.batch_count = ne03;
        p.n = ne11 * ne12 * r3;
        p.a_stride = nb03;
    } else if (r3 == 1 && (ne03 == 1 || nb03 == ne02 * nb02)) {
        // The weights are evenly spaced across both outer dimensions, so a single batch covers
        // them. Each takes r2 neighbouring activation matrices as extra columns.
        p.batch_count = ne02 * ne03;
        p.n = ne11 * r2;
        p.a_stride = nb02;
    } else {
        // Otherwise one call is made per i13. The call strides are set only here; in the
        // single-call cases they stay zero.
        p.ncalls = ne13;
        p.batch_count = ne02;
        p.n = ne11 * r2;
        p.a_stride = nb02;
        p.a_call_stride = nb03;
        p.b_call_stride = ne10 * ne11 * ne12;
        p.d_call_stride = (int64_t) dst->nb[3];
    }
    return p;
}
