// What the decode step's entries name beside the families its program compiles, in a build without
// the CUDA backend: the product paths its nodes never take (the path choice picks the float
// matrix-vector product for every product of a one-token step, before it asks these), the fused
// launches of the model-specific families the steps do not hold and the cuBLAS calls of the chunked
// scan. Each stops the program, naming itself.
#include "backend/cuda-mul-mat.h"
#include "mmf/cuda-cublas.h"
#include "mmv/cuda-mm-paths.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/model/cuda-loop-ctrl.h"
#include "ops/norm-rope/cuda-fwht.h"
#include "ops/reduce/cuda-index-ops.h"
#include "ops/routing/cuda-topk-moe.h"

#include <cublas_v2.h>
#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void not_in_program(const char * what) {
    std::fprintf(stderr, "the decode step's program has no %s\n", what);
    std::abort();
}

}   // namespace

bool nabla_cuda_mul_mat_fwht_applies(const nabla_tensor *) { return false; }
bool nabla_cuda_mul_mat_fwht(nabla_backend_cuda_context &, const nabla_tensor *, nabla_tensor *) {
    not_in_program("Hadamard product");
}
bool nabla_cuda_mul_mat_fp8(nabla_backend_cuda_context &, const nabla_tensor *, const nabla_tensor *, nabla_tensor *,
                            const nabla_tensor *) {
    not_in_program("FP8 product");
}
void nabla_cuda_mul_mat_cublas(nabla_backend_cuda_context &, const nabla_tensor *, const nabla_tensor *,
                               nabla_tensor *) {
    not_in_program("cuBLAS product");
}
void nabla_cuda_op_dsv4_hc_post(nabla_backend_cuda_context &, nabla_tensor *, const nabla_tensor *,
                                const nabla_tensor *) {
    not_in_program("hyper-connection kernels");
}
void nabla_cuda_op_loop_ctrl(nabla_backend_cuda_context &, const nabla_tensor *, const nabla_tensor *,
                             const nabla_tensor *, const nabla_tensor *, const nabla_tensor *, const nabla_tensor *,
                             const nabla_tensor *, nabla_tensor *) {
    not_in_program("loop-control kernels");
}
void nabla_cuda_op_moe_weighted_reduction(nabla_backend_cuda_context &, nabla_tensor *, nabla_tensor *, nabla_tensor *,
                                          nabla_tensor *) {
    not_in_program("expert-weighted sum");
}
void nabla_cuda_op_topk_moe(nabla_backend_cuda_context &, const nabla_tensor *, nabla_tensor *, nabla_tensor *,
                            const nabla_tensor *, const nabla_tensor *, const nabla_tensor *,
                            const nabla_cuda_topk_moe_pattern &) {
    not_in_program("expert routing");
}

extern "C" {
cudaError_t cudaStreamSynchronize(cudaStream_t) { not_in_program("stream synchronisation"); }
cublasStatus_t cublasSgemm_v2(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int, const float *,
                              const float *, int, const float *, int, const float *, float *, int) {
    not_in_program("cuBLAS product");
}
cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int,
                                          const void *, const void *, cudaDataType, int, long long int, const void *,
                                          cudaDataType, int, long long int, const void *, void *, cudaDataType, int,
                                          long long int, int, cublasComputeType_t, cublasGemmAlgo_t) {
    not_in_program("cuBLAS product");
}
}
