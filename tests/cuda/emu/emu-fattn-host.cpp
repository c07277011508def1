// What the flash-attention selection reaches beside its planners in a build without the CUDA
// backend: the tensor-core case table names every shape's case, whose kernels that build does not
// have. The cases here only stop; the tests read the table's shapes and choices, and run the
// kernels through their own emulated units.
#include "cuda/fattn/cuda-fattn-mma-cases.cpp"

#include <cstdlib>

// (the table above instantiates it for its shapes)
template <int DKQ, int DV, int ncols1, int ncols2>
void nabla_cuda_flash_attn_ext_mma_f16_case(nabla_backend_cuda_context &, nabla_tensor *) {
    std::abort();
}

// The banded kernels' occupancy queries are compiled with their units but never asked here (the
// tests give the planners resident counts).
extern "C" __attribute__((weak)) cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int *, const void *,
                                                                                                    int, size_t,
                                                                                                    unsigned) {
    std::abort();
}

// The converters' table (ops/convert/cuda-convert.cpp) is not in these programs: no strided half copy is
// made on the device, so the banded support takes only plain float and half K and V.
#include "ops/convert/cuda-convert.h"

__attribute__((weak)) nabla_cuda_to_fp16_nc_fn nabla_cuda_get_to_fp16_nc(nabla_type) { return nullptr; }
