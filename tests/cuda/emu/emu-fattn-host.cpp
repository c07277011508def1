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
