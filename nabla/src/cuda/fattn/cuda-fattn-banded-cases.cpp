/*
 * Holds a constant table that maps head size, warp count and tile type to the functions that query
 * and start one tensor-core kernel. Naming a template instance in the table makes the program need
 * it at link time, so a new row also needs its instance file. Lookups return pointers or
 * references into the table, which stay valid for the whole run.
 */
#include "cuda-fattn-banded-launch.h"

#include "base/nabla-impl.h"

namespace {

// The # operators spell the arguments into the error text, so D = 64, N = 2 and F16 read
// flash_attn_ext_banded_mma<64, 2, NABLA_TYPE_F16>, 2*32, 0.
#define NABLA_CUDA_BANDED_MMA_ROW(D, N, T)                                                                      \
    {                                                                                                           \
        D, N, T, nabla_cuda_banded_mma_occupancy<D, N, T>, nabla_cuda_banded_mma_start<D, N, T>,                \
            "cudaOccupancyMaxActiveBlocksPerMultiprocessor(&occ, flash_attn_ext_banded_mma<" #D ", " #N ", " #T \
            ">, " #N "*32, 0)"                                                                                  \
    }
#define NABLA_CUDA_BANDED_MMA_ROWS(D, T) \
    NABLA_CUDA_BANDED_MMA_ROW(D, 1, T), NABLA_CUDA_BANDED_MMA_ROW(D, 2, T), NABLA_CUDA_BANDED_MMA_ROW(D, 4, T)

// Every (head size, warps, tile type) the tensor-core plan can name.
const nabla_cuda_banded_mma_instance k_instances[] = {
    NABLA_CUDA_BANDED_MMA_ROWS(64, NABLA_TYPE_F16),   NABLA_CUDA_BANDED_MMA_ROWS(64, NABLA_TYPE_Q4_0),
    NABLA_CUDA_BANDED_MMA_ROWS(64, NABLA_TYPE_Q8_0),  NABLA_CUDA_BANDED_MMA_ROWS(128, NABLA_TYPE_F16),
    NABLA_CUDA_BANDED_MMA_ROWS(128, NABLA_TYPE_Q4_0), NABLA_CUDA_BANDED_MMA_ROWS(128, NABLA_TYPE_Q8_0),
};
// Two head sizes, three warp counts and three types make 18.
constexpr int n_instances = (int) (sizeof(k_instances) / sizeof(k_instances[0]));

}   // namespace

// A triple outside the table, such as head size 256, gives null, which the caller must test before
// using the result.
const nabla_cuda_banded_mma_instance * nabla_cuda_banded_mma_instance_of(int d, int nwarps, nabla_type type) {
    for (const nabla_cuda_banded_mma_instance & i : k_instances) {
        if (i.d == d && i.nwarps == nwarps && i.type == type) {
            return &i;
        }
    }
    return nullptr;
}

int nabla_cuda_banded_mma_instance_count() { return n_instances; }

const nabla_cuda_banded_mma_instance & nabla_cuda_banded_mma_instance_at(int i) {
    NABLA_ASSERT(i >= 0 && i < n_instances);
    return k_instances[i];
}
