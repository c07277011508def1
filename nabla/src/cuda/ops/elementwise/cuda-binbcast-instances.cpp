/*
 * Instantiates the broadcast launcher for each supported op, operand count and type triple, and
 * finds an instance from run-time values. A row takes its key and its function pointer from the
 * same template arguments, so the two cannot disagree.
 */
#include "cuda-binbcast-launch.h"

namespace {

using namespace nabla_cuda_bcast;

// Left without a general body, so a row with an unlisted element type fails to build.
template <typename T> constexpr nabla_type type_of();
template <> constexpr nabla_type type_of<float>() { return NABLA_TYPE_F32; }
template <> constexpr nabla_type type_of<half>() { return NABLA_TYPE_F16; }
template <> constexpr nabla_type type_of<nv_bfloat16>() { return NABLA_TYPE_BF16; }

template <typename op, typename s0, typename s1, typename d, int n> constexpr nabla_cuda_bcast_instance row() {
    return {
        op::code, n, type_of<s0>(), type_of<s1>(), type_of<d>(), nabla_cuda_bin_bcast_launch_untyped<op, s0, s1, d, n>};
}

// The 19 rows of one triple.
#define BCAST_ROWS(s0, s1, d)                                                                     \
    row<op_add, s0, s1, d, 1>(), row<op_sub, s0, s1, d, 1>(), row<op_mul, s0, s1, d, 1>(),        \
        row<op_div, s0, s1, d, 1>(), row<op_repeat, s0, s1, d, 0>(), row<op_add, s0, s1, d, 2>(), \
        row<op_add, s0, s1, d, 3>(), row<op_add, s0, s1, d, 4>(), row<op_add, s0, s1, d, 5>(),    \
        row<op_add, s0, s1, d, 6>(), row<op_add, s0, s1, d, 7>(), row<op_add, s0, s1, d, 8>(),    \
        row<op_mul, s0, s1, d, 2>(), row<op_mul, s0, s1, d, 3>(), row<op_mul, s0, s1, d, 4>(),    \
        row<op_mul, s0, s1, d, 5>(), row<op_mul, s0, s1, d, 6>(), row<op_mul, s0, s1, d, 7>(),    \
        row<op_mul, s0, s1, d, 8>()

// Six triples of 19 rows make 114 instances; a new triple added here is found by the lookup
// without further change.
const nabla_cuda_bcast_instance instances[] = {
    BCAST_ROWS(float, float, float),
    BCAST_ROWS(half, float, float),
    BCAST_ROWS(half, float, half),
    BCAST_ROWS(half, half, half),
    BCAST_ROWS(nv_bfloat16, float, nv_bfloat16),
    BCAST_ROWS(nv_bfloat16, nv_bfloat16, nv_bfloat16),
};

}   // namespace

const nabla_cuda_bcast_instance * nabla_cuda_bcast_instances(size_t * count) {
    *count = sizeof(instances) / sizeof(instances[0]);
    return instances;
}

// A linear search over the whole key. No key occurs twice, so the order of rows does not matter.
// Types must match exactly: f32, f16, f32 has no row and gives null.
nabla_cuda_bcast_launch_fn nabla_cuda_bcast_find(nabla_cuda_bcast::op_code op, int n, nabla_type src0, nabla_type src1,
                                                 nabla_type dst) {
    for (const nabla_cuda_bcast_instance & r : instances) {
        if (r.op == op && r.n == n && r.src0 == src0 && r.src1 == src1 && r.dst == dst) {
            return r.launch;
        }
    }
    return nullptr;
}
