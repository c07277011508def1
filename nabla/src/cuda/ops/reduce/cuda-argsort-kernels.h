#pragma once
// The sort, argmax and equality-count launchers (argsort.cu, argsort-cub.cu, argmax.cu,
// count-equal.cu). The two sort launchers are what top-k calls on rows of its own.
#include "core/cuda-pool.h"
#include "cuda-argsort-plan.h"

#include <cuda_runtime_api.h>

// nrows contiguous rows of ncols floats at x into their index orders at dst, one block per row in
// shared memory (ncols padded to a power of two; its ints must fit the device's shared memory).
// Rows are launched in chunks that keep row * ncols below 2^31.
void argsort_f32_i32_cuda_bitonic(const float * x, int * dst, int ncols, int nrows, nabla_sort_order order,
                                  cudaStream_t stream);
// The same through the library sorts, with scratch from pool; ncols * nrows must stay below 2^31
// (callers step through their rows by argsort_max_iter_nrows). Any order but 0 is descending.
void argsort_f32_i32_cuda_cub(nabla_cuda_pool * pool, const float * x, int * dst, int ncols, int nrows,
                              nabla_sort_order order, cudaStream_t stream);

// Launchers of argmax.cu and count-equal.cu.
void argmax_f32_cuda(const float * x, int32_t * dst, int64_t ncols, int64_t nrows, cudaStream_t stream);
void count_equal_i32_cuda(const int * x, const int * y, int64_t * dst, const nabla_cuda_count_equal_plan & p,
                          cudaStream_t stream);
