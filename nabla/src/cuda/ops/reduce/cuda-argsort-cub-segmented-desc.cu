// The segmented sort of several rows, descending. The stable form: equal keys keep their index order, as
// the CPU backend, the in-block sort and the radix sorts (the path taken under capture) keep them,
// so a row's ties and the top-k choice at its k-th value do not depend on the path.
#include "cuda-argsort-cub.h"

#include <cub/cub.cuh>

cudaError_t nabla_cuda_cub_segmented_sort_descending(void * temp_storage, size_t & temp_storage_bytes,
                                                     const nabla_cuda_cub_sort_args & a) {
    return cub::DeviceSegmentedSort::StableSortPairsDescending(temp_storage, temp_storage_bytes, a.keys_in, a.keys_out,
                                                               a.values_in, a.values_out, a.n_items, a.n_segments,
                                                               a.offsets, a.offsets + 1, a.stream);
}
