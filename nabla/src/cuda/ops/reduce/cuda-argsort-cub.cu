// The library argsort: rows copied as keys and sorted with their column indices by one of the
// library sorts (argsort-cub-*.cu, one per facility so that they compile in parallel).
#include "cuda-argsort-cub.h"
#include "cuda-argsort-kernels.h"

#include <algorithm>

static __global__ void init_indices(int * indices, const int ncols, const int nrows) {
    const int col = blockIdx.x * blockDim.x + threadIdx.x;
    const int row = blockIdx.y;
    if (col < ncols && row < nrows) {
        indices[row * ncols + col] = col;
    }
}

// Segment i of the segmented sorts spans [i ncols, (i + 1) ncols).
static __global__ void init_offsets(int * offsets, const int ncols, const int nrows) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i <= nrows) {
        offsets[i] = i * ncols;
    }
}

void argsort_f32_i32_cuda_cub(nabla_cuda_pool * pool, const float * x, int * dst, int ncols, int nrows,
                              nabla_sort_order order, cudaStream_t stream) {
    NABLA_ASSERT(pool != nullptr);
    nabla_cuda_pool_alloc<int> temp_indices_alloc(*pool, (size_t) ncols * nrows);
    nabla_cuda_pool_alloc<float> temp_keys_alloc(*pool, (size_t) ncols * nrows);
    nabla_cuda_pool_alloc<float> temp_keys_out_alloc(*pool, (size_t) ncols * nrows);
    nabla_cuda_pool_alloc<int> offsets_alloc(*pool, (size_t) nrows + 1);
    int * temp_indices = temp_indices_alloc.get();
    float * temp_keys = temp_keys_alloc.get();
    float * temp_keys_out = temp_keys_out_alloc.get();
    int * offset_iterator = offsets_alloc.get();

    init_indices<<<dim3((ncols + 255) / 256, nrows, 1), dim3(256, 1, 1), 0, stream>>>(temp_indices, ncols, nrows);
    init_offsets<<<(nrows + 1 + 255) / 256, 256, 0, stream>>>(offset_iterator, ncols, nrows);
    CUDA_CHECK(cudaMemcpyAsync(temp_keys, x, ncols * nrows * sizeof(float), cudaMemcpyDeviceToDevice, stream));

    cudaStreamCaptureStatus capture_status = cudaStreamCaptureStatusNone;
    CUDA_CHECK(cudaStreamIsCapturing(stream, &capture_status));
    const nabla_cuda_sort_facility facility = nabla_cuda_argsort_facility(nrows, capture_status);
    const nabla_cuda_cub_sort_args args = {temp_keys,     temp_keys_out, temp_indices,    dst,
                                           ncols * nrows, nrows,         offset_iterator, order != NABLA_SORT_ORDER_ASC,
                                           stream};

    // each facility is asked for its scratch size first (null storage), then run
    size_t temp_storage_bytes = 0;
    nabla_cuda_pool_alloc<uint8_t> temp_storage_alloc(*pool);
    for (int pass = 0; pass < 2; ++pass) {
        void * d_temp_storage = pass == 0 ? nullptr : temp_storage_alloc.alloc(std::max<size_t>(temp_storage_bytes, 1));
        switch (facility) {
            case nabla_cuda_sort_facility::radix:
                CUDA_CHECK(nabla_cuda_cub_radix_sort(d_temp_storage, temp_storage_bytes, args));
                break;
            case nabla_cuda_sort_facility::segmented_radix:
                CUDA_CHECK(nabla_cuda_cub_segmented_radix_sort(d_temp_storage, temp_storage_bytes, args));
                break;
            case nabla_cuda_sort_facility::segmented:
                if (args.descending) {
                    CUDA_CHECK(nabla_cuda_cub_segmented_sort_descending(d_temp_storage, temp_storage_bytes, args));
                } else {
                    CUDA_CHECK(nabla_cuda_cub_segmented_sort_ascending(d_temp_storage, temp_storage_bytes, args));
                }
                break;
        }
    }
}
