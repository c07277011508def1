// The segmented radix sort of several rows (all 32 key bits), the one used during stream capture.
#include "cuda-argsort-cub.h"

#include <cub/cub.cuh>

cudaError_t nabla_cuda_cub_segmented_radix_sort(void * temp_storage, size_t & temp_storage_bytes,
                                                const nabla_cuda_cub_sort_args & a) {
    if (a.descending) {
        return cub::DeviceSegmentedRadixSort::SortPairsDescending(
            temp_storage, temp_storage_bytes, a.keys_in, a.keys_out, a.values_in, a.values_out, a.n_items, a.n_segments,
            a.offsets, a.offsets + 1, 0, sizeof(float) * 8, a.stream);
    }
    return cub::DeviceSegmentedRadixSort::SortPairs(temp_storage, temp_storage_bytes, a.keys_in, a.keys_out,
                                                    a.values_in, a.values_out, a.n_items, a.n_segments, a.offsets,
                                                    a.offsets + 1, 0, sizeof(float) * 8, a.stream);
}
