// What the decode step's entries and the device's support answer name beside the families its
// program compiles, in a build without the CUDA backend: the product paths its nodes never take
// (the path choice picks the matrix-vector products for every product of a one-token step before it
// asks these), the fused launches and support conditions of the families the steps do not hold and
// the cuBLAS calls of the chunked scan. Each stops the program, naming itself. No buffer of this
// process is a CUDA one.
#include "backend/cuda-mul-mat.h"
#include "backend/cuda-op-switch.h"
#include "core/cuda-buffer.h"
#include "core/cuda-host-buffer.h"
#include "fattn/cuda-fattn-banded-plan.h"
#include "fattn/cuda-fattn-select.h"
#include "ops/conv/cuda-conv-dw-transpose.h"
#include "ops/conv/cuda-conv.h"
#include "ops/conv/cuda-im2col.h"
#include "ops/conv/cuda-pad-roll.h"
#include "ops/conv/cuda-pool-pad.h"
#include "ops/conv/cuda-upscale.h"
#include "ops/model/cuda-depth-mix.h"
#include "ops/model/cuda-rel-bias-mask.h"
#include "ops/model/cuda-tsembd.h"
#include "ops/recurrent/cuda-tri-fill.h"
#include "ops/routing/cuda-lightning-indexer.h"
#include "ops/routing/cuda-top-k-mask.h"
#include "ops/rows/cuda-getrows-back.h"
#include "ops/training/cuda-out-prod.h"
#include "ops/training/cuda-training.h"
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
    // Abort ends the whole test process, so no caller goes on with a made-up answer and the cases
    // after this one do not run.
    std::abort();
}

}   // namespace

// This and the next are real answers rather than stops: the argument is ignored, so even a null
// type gets false.
bool nabla_backend_buft_is_cuda(nabla_backend_buffer_type_t) { return false; }
bool nabla_backend_buft_is_cuda_host(nabla_backend_buffer_type_t) { return false; }
// The result is a reference, so there is no empty value to hand back. The step test passes its own
// step_table() to the support answer and to the operation switch instead of asking for this one.
const nabla_cuda_op_table & nabla_cuda_op_table_get() { not_in_program("table of the whole build"); }

// The support conditions of the operations no step holds.
#define NABLA_EMU_STEP_ABSENT(name) \
    bool name(const nabla_tensor *) { not_in_program(#name); }
// Each use expands to a complete function definition, so it takes no semicolon, and #name puts the
// function's own name in the message. A node that reaches one of these ends the program instead of
// being listed among the nodes the CPU kept.
NABLA_EMU_STEP_ABSENT(nabla_cuda_conv_3d_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_conv_dw_transpose_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_diag_grid_fits)
NABLA_EMU_STEP_ABSENT(nabla_cuda_dsv4_hc_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_fill_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_get_rows_back_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_im2col_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_is_depth_mix)
NABLA_EMU_STEP_ABSENT(nabla_cuda_is_rel_bias_mask)
NABLA_EMU_STEP_ABSENT(nabla_cuda_out_prod_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_pad_roll_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_pool_pad_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_timestep_embedding_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_top_k_mask_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_training_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_tri_supported)
NABLA_EMU_STEP_ABSENT(nabla_cuda_upscale_supported)
#undef NABLA_EMU_STEP_ABSENT
int nabla_cuda_fattn_select_linked_on(const nabla_cuda_device_entry &, nabla_cuda_arch_list, const nabla_tensor *) {
    not_in_program("flash attention");
}
// Written out by hand, like its neighbours, because the macro above only fits conditions that take
// a single tensor.
bool nabla_cuda_flash_attn_ext_banded_linked_on(const nabla_cuda_device_entry &, nabla_cuda_arch_list,
                                                const nabla_tensor *) {
    not_in_program("banded flash attention");
}
bool nabla_cuda_lightning_indexer_supported(const nabla_cuda_device_entry &, const nabla_tensor *) {
    not_in_program("lightning indexer");
}

// Answers no instead of stopping, so it can be asked about any product. A caller that heeds the
// answer never gets to the launch below, which does stop.
bool nabla_cuda_mul_mat_fwht_applies(const nabla_tensor *) { return false; }
bool nabla_cuda_mul_mat_fwht(nabla_backend_cuda_context &, const nabla_tensor *, nabla_tensor *) {
    not_in_program("Hadamard product");
}
// The step test builds a node's key, with its path name, only after the node has run, so a product
// that lands here is known from the message alone.
bool nabla_cuda_mul_mat_fp8(nabla_backend_cuda_context &, const nabla_tensor *, const nabla_tensor *, nabla_tensor *,
                            const nabla_tensor *) {
    not_in_program("FP8 product");
}
// With no return value, a silent return would look like a finished product: the destination would
// still hold the bytes the test restored before the launch, and only the comparison could show it.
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
// The same holds for a fused launch, whose run has its earlier memory put back before the matcher
// is called.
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
// C linkage gives these the plain symbol names that callers of the CUDA and cuBLAS headers link
// against.
cudaError_t cudaStreamSynchronize(cudaStream_t) { not_in_program("stream synchronisation"); }
// The header maps cublasSgemm to this suffixed name, so the definition has to carry the suffix.
cublasStatus_t cublasSgemm_v2(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int, const float *,
                              const float *, int, const float *, int, const float *, float *, int) {
    not_in_program("cuBLAS product");
}
cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t, cublasOperation_t, cublasOperation_t, int, int, int,
                                          const void *, const void *, cudaDataType, int, long long int, const void *,
                                          cudaDataType, int, long long int, const void *, void *, cudaDataType, int,
                                          long long int, int, cublasComputeType_t, cublasGemmAlgo_t) {
    // Three functions print this same text, so a stack trace is needed to tell which of them was
    // called.
    not_in_program("cuBLAS product");
}
}
