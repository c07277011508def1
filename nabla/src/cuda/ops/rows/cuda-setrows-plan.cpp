/*
 * Decides on the host how a SET_ROWS node is scattered. A static table maps source, index and
 * destination types to a launcher; the support query and the planner both search it, so they agree
 * on types. The query answers false where the planner would stop the program, so it has to be
 * asked first for a node that may not qualify. The planner then converts byte strides to the
 * threads' units and prepares their division constants.
 */
#include "cuda-setrows-plan.h"

#include <climits>

namespace {

template <int S, int I, int D> constexpr nabla_cuda_set_rows_launch_fn element() {
    return &nabla_cuda_set_rows_launch<S, I, D>;
}
template <int S, int I, int D> constexpr nabla_cuda_set_rows_launch_fn quant() {
    return &nabla_cuda_set_rows_quant_launch<S, I, D>;
}

// One exact type combination; the lookup compares all three types and makes no fallback to a
// similar one.
struct launcher_row {
    nabla_type src, idx, dst;
    nabla_cuda_set_rows_launch_fn fn;
};

// Expands to the ten destinations of one source and index type: four stored by element, six
// quantized by block. It leaves off the trailing comma, which each use supplies.
#define NABLA_SET_ROWS_ROWS(S, I)                                                                                     \
    {S, I, NABLA_TYPE_F32, element<S, I, NABLA_TYPE_F32>()}, {S, I, NABLA_TYPE_F16, element<S, I, NABLA_TYPE_F16>()}, \
        {S, I, NABLA_TYPE_BF16, element<S, I, NABLA_TYPE_BF16>()},                                                    \
        {S, I, NABLA_TYPE_F8_E4M3, element<S, I, NABLA_TYPE_F8_E4M3>()},                                              \
        {S, I, NABLA_TYPE_Q4_0, quant<S, I, NABLA_TYPE_Q4_0>()},                                                      \
        {S, I, NABLA_TYPE_Q4_1, quant<S, I, NABLA_TYPE_Q4_1>()},                                                      \
        {S, I, NABLA_TYPE_Q5_0, quant<S, I, NABLA_TYPE_Q5_0>()},                                                      \
        {S, I, NABLA_TYPE_Q5_1, quant<S, I, NABLA_TYPE_Q5_1>()},                                                      \
        {S, I, NABLA_TYPE_Q8_0, quant<S, I, NABLA_TYPE_Q8_0>()}, {                                                    \
        S, I, NABLA_TYPE_IQ4_NL, quant<S, I, NABLA_TYPE_IQ4_NL>()                                                     \
    }

// F32 and BF16 sources reach every destination of the macro, while F16 is only copied to F16, with
// either index type.
const launcher_row rows[] = {
    NABLA_SET_ROWS_ROWS(NABLA_TYPE_F32, NABLA_TYPE_I32),
    NABLA_SET_ROWS_ROWS(NABLA_TYPE_F32, NABLA_TYPE_I64),
    NABLA_SET_ROWS_ROWS(NABLA_TYPE_BF16, NABLA_TYPE_I32),
    NABLA_SET_ROWS_ROWS(NABLA_TYPE_BF16, NABLA_TYPE_I64),
    {NABLA_TYPE_F16, NABLA_TYPE_I32, NABLA_TYPE_F16, element<NABLA_TYPE_F16, NABLA_TYPE_I32, NABLA_TYPE_F16>()},
    {NABLA_TYPE_F16, NABLA_TYPE_I64, NABLA_TYPE_F16, element<NABLA_TYPE_F16, NABLA_TYPE_I64, NABLA_TYPE_F16>()},
};
#undef NABLA_SET_ROWS_ROWS

}   // namespace

nabla_cuda_set_rows_launch_fn nabla_cuda_set_rows_launcher(nabla_type src, nabla_type idx, nabla_type dst) {
    for (const launcher_row & r : rows) {
        if (r.src == src && r.idx == idx && r.dst == dst) {
            return r.fn;
        }
    }
    return nullptr;
}

bool nabla_cuda_set_rows_supported(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    if (nabla_cuda_set_rows_launcher(src0->type, src1->type, dst->type) == nullptr) {
        return false;
    }
    // A block is quantized from 32 consecutive source values, so it must not cross a row end. With
    // rows of 48, block 1 would start at value 32 and take 16 values from beyond its row.
    if (nabla_is_quantized(dst->type) && src0->ne[0] % 32 != 0) {
        return false;
    }
    return src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] <= INT32_MAX;
}

nabla_cuda_set_rows_plan nabla_cuda_plan_set_rows(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_BF16 ||
                 (src0->type == NABLA_TYPE_F16 && dst->type == NABLA_TYPE_F16));
    NABLA_ASSERT(src1->type == NABLA_TYPE_I64 || src1->type == NABLA_TYPE_I32);
    // Zeroed so that the early return below leaves the block count and the division triples at
    // zero.
    nabla_cuda_set_rows_plan p = {};
    p.fn = nabla_cuda_set_rows_launcher(src0->type, src1->type, dst->type);
    if (p.fn == nullptr) {
        NABLA_ABORT("unsupported type %s", nabla_type_name(dst->type));
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    p.quant = nabla_is_quantized(dst->type);
    if (p.quant) {
        const int64_t qk = 32;
        NABLA_ASSERT(ne00 % qk == 0);
    }
    // Thread positions are split with 32-bit divisions, exact only below 2^31: a larger source would
    // store rows at wrong places.
    const int64_t ne = ne00 * ne01 * ne02 * ne03;
    NABLA_ASSERT(ne <= INT32_MAX);
    nabla_cuda_set_rows_args & a = p.args;
    // Counts threads' work items: 1024 source values are 1024 elements, or 32 blocks when
    // quantized.
    a.n = p.quant ? ne / 32 : ne;
    const int64_t ts0 = (int64_t) nabla_type_size(src0->type), ts1 = (int64_t) nabla_type_size(src1->type);
    // A block destination keeps its strides in bytes, because the quantizing thread divides the
    // summed offset by the block size itself. For an F16 destination, a row stride of 4096 bytes
    // becomes 2048.
    const int64_t tsd = p.quant ? 1 : (int64_t) nabla_type_size(dst->type);
    a.s01 = (int64_t) src0->nb[1] / ts0;
    a.s02 = (int64_t) src0->nb[2] / ts0;
    a.s03 = (int64_t) src0->nb[3] / ts0;
    a.s10 = (int64_t) src1->nb[0] / ts1;
    a.s11 = (int64_t) src1->nb[1] / ts1;
    a.s12 = (int64_t) src1->nb[2] / ts1;
    a.s1 = (int64_t) dst->nb[1] / tsd;
    a.s2 = (int64_t) dst->nb[2] / tsd;
    a.s3 = (int64_t) dst->nb[3] / tsd;
    a.src0 = (const char *) src0->data;
    a.src1 = (const char *) src1->data;
    a.dst = (char *) dst->data;
    // Returns before the division constants are built, so no zero divisor reaches them. The index
    // dimensions are tested separately because they are not part of n; ne03 needs no test, since a
    // zero there makes n zero.
    if (a.n <= 0 || ne00 <= 0 || ne01 <= 0 || ne02 <= 0 || ne11 <= 0 || ne12 <= 0) {
        p.launch = false;
        return p;
    }
    p.launch = true;
    // A thread peels its flat position with ne00, ne01 and ne02; the last quotient is already i03,
    // so ne03 needs no triple. The index triples wrap i02 and i03 for broadcasting.
    a.ne00_fd = nabla_cuda_fastdiv_init((uint64_t) ne00);
    a.ne01_fd = nabla_cuda_fastdiv_init((uint64_t) ne01);
    a.ne02_fd = nabla_cuda_fastdiv_init((uint64_t) ne02);
    a.ne11_fd = nabla_cuda_fastdiv_init((uint64_t) ne11);
    a.ne12_fd = nabla_cuda_fastdiv_init((uint64_t) ne12);
    // Rounds up so a partial block still runs: 257 items take 2 blocks, and threads at or past n
    // return without storing.
    p.blocks = (uint32_t) ((a.n + 255) / 256);
    return p;
}
