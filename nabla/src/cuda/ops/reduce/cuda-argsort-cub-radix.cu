// The device radix sort of one row (all 32 key bits).
#include "cuda-argsort-cub.h"

#include <cub/cub.cuh>

cudaError_t nabla_cuda_cub_radix_sort(void * temp_storage, size_t & temp_storage_bytes,
                                      const nabla_cuda_cub_sort_args & a) {
    if (a.descending) {
        return cub::DeviceRadixSort::SortPairsDescending(temp_storage, temp_storage_bytes, a.keys_in, a.keys_out,
                                                         a.values_in, a.values_out, a.n_items, 0, sizeof(float) * 8,
                                                         a.stream);
    }
    return cub::DeviceRadixSort::SortPairs(temp_storage, temp_storage_bytes, a.keys_in, a.keys_out, a.values_in,
                                           a.values_out, a.n_items, 0, sizeof(float) * 8, a.stream);
}
