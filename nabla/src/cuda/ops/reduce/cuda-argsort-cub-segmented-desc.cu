// The segmented sort of several rows, descending.
#include "cuda-argsort-cub.h"

#include <cub/cub.cuh>

cudaError_t nabla_cuda_cub_segmented_sort_descending(void * temp_storage, size_t & temp_storage_bytes,
                                                     const nabla_cuda_cub_sort_args & a) {
    return cub::DeviceSegmentedSort::SortPairsDescending(temp_storage, temp_storage_bytes, a.keys_in, a.keys_out,
                                                         a.values_in, a.values_out, a.n_items, a.n_segments, a.offsets,
                                                         a.offsets + 1, a.stream);
}
