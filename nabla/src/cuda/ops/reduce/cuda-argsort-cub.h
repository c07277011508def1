#pragma once
// The three library sorts of the argsort, each of keys (floats) carrying values (column indices):
// the radix sort of one row, the segmented radix sort (usable while the stream is captured) and
// the segmented sort of several rows, whose segment i spans [offsets[i], offsets[i + 1]). Called
// first with null storage to learn the scratch size, then with that much storage.
#include <cuda_runtime_api.h>

#include <cstddef>

struct nabla_cuda_cub_sort_args {
    const float * keys_in;
    float * keys_out;
    const int * values_in;
    int * values_out;
    int n_items;
    int n_segments;
    const int * offsets;
    bool descending;
    cudaStream_t stream;
};

cudaError_t nabla_cuda_cub_radix_sort(void * temp_storage, size_t & temp_storage_bytes,
                                      const nabla_cuda_cub_sort_args & a);
cudaError_t nabla_cuda_cub_segmented_radix_sort(void * temp_storage, size_t & temp_storage_bytes,
                                                const nabla_cuda_cub_sort_args & a);
// The segmented sort, one order per file (the largest instances).
cudaError_t nabla_cuda_cub_segmented_sort_ascending(void * temp_storage, size_t & temp_storage_bytes,
                                                    const nabla_cuda_cub_sort_args & a);
cudaError_t nabla_cuda_cub_segmented_sort_descending(void * temp_storage, size_t & temp_storage_bytes,
                                                     const nabla_cuda_cub_sort_args & a);
