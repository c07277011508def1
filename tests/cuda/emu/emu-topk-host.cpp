// What top-k's entry reaches beside its emulated kernels in a build without the CUDA backend: the
// device-wide sort of its single long rows, which takes CUB and cannot run here (no test selects
// that path). Weak, so that a fuller emulated runtime takes its place.
#include "ops/reduce/cuda-argsort-kernels.h"

#include <cstdlib>

__attribute__((weak)) void argsort_f32_i32_cuda_cub(nabla_cuda_pool *, const float *, int *, int, int, nabla_sort_order,
                                                    cudaStream_t) {
    std::abort();
}
