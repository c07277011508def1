// The rotary embedding's launcher table: every (kernel, source type, destination type) the planner
// accepts.
#include "cuda-rope-plan.h"

namespace {

struct launcher_row {
    int kernel;
    nabla_type src, dst;
    nabla_cuda_rope_launch_fn fn;
};

// Taking the launcher's address makes each row depend on an instance defined in the kernel
// sources, so a row without one fails at link time.
template <int K, int T, int D> constexpr launcher_row row() {
    return {K, (nabla_type) T, (nabla_type) D, &nabla_cuda_rope_launch<K, T, D>};
}

// The planner's type checks let BF16 to F16 through only when a SET_ROWS destination supplies the
// F16.
#define NABLA_ROPE_ROWS(K)                                                                    \
    row<K, NABLA_TYPE_F32, NABLA_TYPE_F32>(), row<K, NABLA_TYPE_F32, NABLA_TYPE_F16>(),       \
        row<K, NABLA_TYPE_F16, NABLA_TYPE_F16>(), row<K, NABLA_TYPE_BF16, NABLA_TYPE_BF16>(), \
        row<K, NABLA_TYPE_BF16, NABLA_TYPE_F16>()

const launcher_row rows[] = {
    NABLA_ROPE_ROWS(NABLA_CUDA_ROPE_NORM),
    NABLA_ROPE_ROWS(NABLA_CUDA_ROPE_NEOX),
    NABLA_ROPE_ROWS(NABLA_CUDA_ROPE_MULTI),
    row<NABLA_CUDA_ROPE_VISION, NABLA_TYPE_F32, NABLA_TYPE_F32>(),
    row<NABLA_CUDA_ROPE_VISION, NABLA_TYPE_F16, NABLA_TYPE_F16>(),
    row<NABLA_CUDA_ROPE_VISION, NABLA_TYPE_BF16, NABLA_TYPE_BF16>(),
};
#undef NABLA_ROPE_ROWS

}   // namespace

// Null is an ordinary answer for a combination not listed: the planner aborts on it, while the
// support query reports false. Each combination appears once, so the order of the rows does not
// matter.
nabla_cuda_rope_launch_fn nabla_cuda_rope_launcher(int kernel, nabla_type src, nabla_type dst) {
    for (const launcher_row & r : rows) {
        if (r.kernel == kernel && r.src == src && r.dst == dst) {
            return r.fn;
        }
    }
    return nullptr;
}
