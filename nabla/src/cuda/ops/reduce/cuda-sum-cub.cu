// The device-wide sum of the library, alone in its unit: the one call that takes CUB, so that
// sum.cu compiles for the tests' host emulator.
#include "cuda-sum.h"

#include <cub/cub.cuh>

cudaError_t nabla_cuda_cub_sum(void * temp_storage, size_t & temp_storage_bytes, const float * x, float * dst,
                               int64_t ne, cudaStream_t stream) {
    return cub::DeviceReduce::Sum(temp_storage, temp_storage_bytes, x, dst, ne, stream);
}
