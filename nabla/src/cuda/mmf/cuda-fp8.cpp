// nabla_cuda_mul_mat_fp8: quantize the activations on the device, then one cuBLASLt FP8 product
// per call of the batching plan, all on the context's current stream.
#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "cuda-fp8.h"
#include "mmv/cuda-mm-paths.h"

namespace {

// cuBLASLt checks the size passed with an attribute, so the count must remain a 32-bit and the
// stride a 64-bit integer.
void fp8_set_batch(cublasLtMatrixLayout_t desc, int32_t count, int64_t stride) {
    CUBLAS_CHECK(cublasLtMatrixLayoutSetAttribute(desc, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &count, sizeof(count)));
    CUBLAS_CHECK(
        cublasLtMatrixLayoutSetAttribute(desc, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride, sizeof(stride)));
}

// Both exits taken after the descriptors exist release them through this function.
void fp8_destroy_matmul(cublasLtMatmulDesc_t op_desc, cublasLtMatrixLayout_t a_desc, cublasLtMatrixLayout_t b_desc,
                        cublasLtMatrixLayout_t d_desc) {
    CUBLAS_CHECK(cublasLtMatrixLayoutDestroy(d_desc));
    CUBLAS_CHECK(cublasLtMatrixLayoutDestroy(b_desc));
    CUBLAS_CHECK(cublasLtMatrixLayoutDestroy(a_desc));
    CUBLAS_CHECK(cublasLtMatmulDescDestroy(op_desc));
}

}   // namespace

// Keeps one handle per device in the context and returns the same one on later calls. The device
// is made current first because cublasLtCreate binds the handle to the current device.
cublasLtHandle_t cublaslt_handle(nabla_backend_cuda_context & ctx) {
    const int device = ctx.device;
    cublasLtHandle_t * cublaslt_handles = ctx.cublaslt_handles;
    if (cublaslt_handles[device] == nullptr) {
        nabla_cuda_set_device(device);
        CUBLAS_CHECK(cublasLtCreate(&cublaslt_handles[device]));
    }
    return cublaslt_handles[device];
}

// False means that dst has not been written, either because the product is not supported or
// because cuBLASLt offered no algorithm, so another path can still compute it.
bool nabla_cuda_mul_mat_fp8(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                            nabla_tensor * dst, const nabla_tensor * weight_scale) {
    const int cc = nabla_cuda_info().devices[ctx.device].cc;
    if (!nabla_cuda_fp8_supported(src0, src1, dst, cc)) {
        return false;
    }
    // Comes after the support test, so a product that is merely unsupported returns false before
    // any of these fatal checks.
    nabla_cuda_fp8_check(src0, src1, dst, weight_scale);
    const nabla_cuda_fp8_plan plan = nabla_cuda_plan_fp8(src0, src1, dst);
    cudaStream_t stream = ctx.stream();
    nabla_cuda_pool & pool = ctx.pool();
    // One byte per activation: the quantized copy is packed whatever the strides of src1.
    nabla_cuda_pool_alloc<uint8_t> q(pool, (size_t) plan.nelements);
    nabla_cuda_pool_alloc<float> scale(pool, 1);
    nabla_cuda_pool_alloc<float> amax(pool, 1);
    nabla_cuda_pool_alloc<float> partials(pool, (size_t) plan.nparts);

    const fp8_abs_src src = {(const float *) src1->data,
                             src1->ne[0],
                             src1->ne[1],
                             src1->ne[2],
                             (int64_t) (src1->nb[1] / 4),
                             (int64_t) (src1->nb[2] / 4),
                             (int64_t) (src1->nb[3] / 4)};
    // Fills q and scale on the device. It must be queued ahead of the products, which read both on
    // the same stream.
    nabla_cuda_fp8_quantize_launch(src, plan, partials.get(), amax.get(), scale.get(), q.get(), stream);
    CUDA_CHECK(cudaGetLastError());

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne10 = src1->ne[0], ne0 = dst->ne[0];
    const int64_t n = plan.n;
    cublasLtMatmulDesc_t op_desc = nullptr;
    // The last argument is the type in which alpha and beta are read, hence the float constants
    // below.
    CUBLAS_CHECK(cublasLtMatmulDescCreate(&op_desc, CUBLAS_COMPUTE_32F, CUDA_R_32F));
    const int32_t trans_a = CUBLAS_OP_T;
    CUBLAS_CHECK(cublasLtMatmulDescSetAttribute(op_desc, CUBLASLT_MATMUL_DESC_TRANSA, &trans_a, sizeof(trans_a)));
    // The attribute's value is itself a pointer, so the address of b_scale is passed. The scale
    // stays in device memory and the host never waits for it. With amax = 896 the scale is 2, an
    // activation of 896 is stored as 448, and the product multiplies it back.
    const float * b_scale = scale.get();
    CUBLAS_CHECK(
        cublasLtMatmulDescSetAttribute(op_desc, CUBLASLT_MATMUL_DESC_B_SCALE_POINTER, &b_scale, sizeof(b_scale)));
    // Without a weight scale the attribute is left unset and the e4m3 weights count at face value.
    if (weight_scale) {
        const float * a_scale = (const float *) weight_scale->data;
        CUBLAS_CHECK(
            cublasLtMatmulDescSetAttribute(op_desc, CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, &a_scale, sizeof(a_scale)));
    }
    cublasLtMatrixLayout_t a_desc = nullptr, b_desc = nullptr, d_desc = nullptr;
    // Arguments are rows, columns and leading dimension in column-major order. All three matrices
    // are declared without gaps, as the support test requires of src0 and dst.
    CUBLAS_CHECK(cublasLtMatrixLayoutCreate(&a_desc, CUDA_R_8F_E4M3, ne00, ne01, ne00));
    CUBLAS_CHECK(cublasLtMatrixLayoutCreate(&b_desc, CUDA_R_8F_E4M3, ne10, n, ne10));
    CUBLAS_CHECK(cublasLtMatrixLayoutCreate(&d_desc, CUDA_R_32F, ne0, n, ne0));
    // A new layout already describes a single matrix. For larger batches the activation and output
    // strides follow from n: n = 30 and ne10 = 64 put the activation matrices 1920 elements apart.
    if (plan.batch_count > 1) {
        fp8_set_batch(a_desc, (int32_t) plan.batch_count, plan.a_stride);
        fp8_set_batch(b_desc, (int32_t) plan.batch_count, n * ne10);
        fp8_set_batch(d_desc, (int32_t) plan.batch_count, n * ne0);
    }

    cublasLtHandle_t handle = cublaslt_handle(ctx);
    // Left at its defaults the preference permits no workspace, which agrees with the null buffer
    // and zero size given to cublasLtMatmul.
    cublasLtMatmulPreference_t preference = nullptr;
    CUBLAS_CHECK(cublasLtMatmulPreferenceCreate(&preference));
    cublasLtMatmulHeuristicResult_t heuristic = {};
    int found = 0;
    // The status is kept rather than checked fatally, because a failure here only means falling
    // back. The output layout appears twice since the product is written in place.
    const cublasStatus_t status = cublasLtMatmulAlgoGetHeuristic(handle, op_desc, a_desc, b_desc, d_desc, d_desc,
                                                                 preference, 1, &heuristic, &found);
    // Released before the status is examined, so the early return does not leak it.
    CUBLAS_CHECK(cublasLtMatmulPreferenceDestroy(preference));
    if (status != CUBLAS_STATUS_SUCCESS || found == 0) {
        fp8_destroy_matmul(op_desc, a_desc, b_desc, d_desc);
        return false;   // the quantization work is simply discarded
    }

    const float alpha = 1.0f, beta = 0.0f;
    // The calls differ only in their start addresses, so one algorithm and one set of descriptors
    // serve them all. With r3 = 3 and 6 calls, calls 0 to 2 use the first weight group and 3 to 5
    // the second, while activations and output advance on every call.
    for (int64_t i = 0; i < plan.ncalls; ++i) {
        const char * a = (const char *) src0->data + (i / plan.r3) * plan.a_call_stride;
        const uint8_t * b = q.get() + i * plan.b_call_stride;
        char * d = (char *) dst->data + i * plan.d_call_stride;
        CUBLAS_CHECK(cublasLtMatmul(handle, op_desc, &alpha, a, a_desc, b, b_desc, &beta, d, d_desc, d, d_desc,
                                    &heuristic.algo, nullptr, 0, stream));
    }
    fp8_destroy_matmul(op_desc, a_desc, b_desc, d_desc);
    return true;
}
