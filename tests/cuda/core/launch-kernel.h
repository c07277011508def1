#pragma once
// A kernel of the launch test, built by nvcc for every listed architecture and launched through
// the backend's launch helper.
#include <cuda_runtime_api.h>

#include <cstdint>

cudaError_t tarn_test_launch_scale(const float * src, float * dst, int64_t n, float scale, cudaStream_t stream);
const void * tarn_test_scale_kernel();
