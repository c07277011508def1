/*
 * Computes a matrix product with cuBLAS in one of three element types, chosen per call from the
 * tensors, the device entry and an environment variable. A template instance takes its sizes,
 * strides and call form from the plan, brings both operands to its element type, issues the GEMM,
 * and widens a half result into dst when the plan asks for one. The steps depend on each other
 * only through stream order: conversions, pointer arrays, GEMM, then widening. An F32 product may
 * also be cut into row blocks, each of which goes through the whole instance separately.
 */
#include "cuda-cublas.h"

#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "cuda-cublas-plan.h"
#include "cuda-cublas-ptrs.h"
#include "ops/convert/cuda-convert.h"

#include <cstdlib>

namespace {

// Ties a compute type to its C++ element and to two converter lookups, one for contiguous sources
// and one that takes strides. The primary template has no definition, so an instance for another
// type fails to compile.
template <int compute_type> struct cublas_elem;
template <> struct cublas_elem<NABLA_TYPE_F32> {
    using type = float;
    static nabla_cuda_to_fp32_fn cont(nabla_type t) { return nabla_cuda_get_to_fp32(t); }
    static nabla_cuda_to_fp32_nc_fn strided(nabla_type t) { return nabla_cuda_get_to_fp32_nc(t); }
};
template <> struct cublas_elem<NABLA_TYPE_F16> {
    using type = half;
    static nabla_cuda_to_fp16_fn cont(nabla_type t) { return nabla_cuda_get_to_fp16(t); }
    static nabla_cuda_to_fp16_nc_fn strided(nabla_type t) { return nabla_cuda_get_to_fp16_nc(t); }
};
template <> struct cublas_elem<NABLA_TYPE_BF16> {
    using type = nv_bfloat16;
    static nabla_cuda_to_bf16_fn cont(nabla_type t) { return nabla_cuda_get_to_bf16(t); }
    static nabla_cuda_to_bf16_nc_fn strided(nabla_type t) { return nabla_cuda_get_to_bf16_nc(t); }
};

// The operand as the GEMM reads it: in place when already in the compute type, else converted
// into buf (contiguously, or packed by the strided converter).
template <int compute_type>
const typename cublas_elem<compute_type>::type * operand_data(
    const nabla_tensor * t, const nabla_cuda_cublas_operand & op,
    nabla_cuda_pool_alloc<typename cublas_elem<compute_type>::type> & buf, cudaStream_t stream) {
    using elem = cublas_elem<compute_type>;
    // Without a conversion buf stays unallocated and the result points into the tensor itself.
    // Otherwise it points into buf, which the caller has to keep for as long as the pointer is
    // used.
    if (!op.convert) {
        return (const typename elem::type *) t->data;
    }
    // A converted copy has no gaps, so the element count over all four dimensions is enough even
    // when the source is strided.
    buf.alloc((size_t) nabla_nelements(t));
    if (!op.convert_strided) {
        const auto convert_func = elem::cont(t->type);
        // A source type with no converter to this compute type stops here, before the null
        // function pointer could be called.
        NABLA_ASSERT(convert_func != nullptr);
        convert_func(t->data, buf.ptr, nabla_nelements(t), stream);
    } else {
        const auto convert_func = elem::strided(t->type);
        NABLA_ASSERT(convert_func != nullptr);
        const size_t ts = nabla_type_size(t->type);
        // The converter wants strides in elements: an F32 source with nb[1] = 4096 passes 1024.
        // nb[0] is not handed over, so the elements inside a row have to be adjacent.
        convert_func(t->data, buf.ptr, t->ne[0], t->ne[1], t->ne[2], t->ne[3], (int64_t) (t->nb[1] / ts),
                     (int64_t) (t->nb[2] / ts), (int64_t) (t->nb[3] / ts), stream);
    }
    return buf.ptr;
}

}   // namespace

// Runs one product in a fixed compute type. The plan is made first and settles every size, so the
// rest only turns it into buffers and library calls.
template <int compute_type>
void nabla_cuda_mul_mat_cublas_impl(nabla_backend_cuda_context & ctx, const nabla_tensor * src0,
                                    const nabla_tensor * src1, nabla_tensor * dst) {
    using T = typename cublas_elem<compute_type>::type;
    const int cc = nabla_cuda_info().devices[ctx.device].cc;
    const nabla_cuda_cublas_gemm_plan p = nabla_cuda_plan_cublas_gemm(src0, src1, dst, (nabla_type) compute_type, cc);

    cudaStream_t stream = ctx.stream();
    cublasHandle_t handle = ctx.cublas_handle();
    nabla_cuda_pool & pool = ctx.pool();

    // Both buffers live at function scope because the operand pointers may refer to them until the
    // GEMM has been issued.
    nabla_cuda_pool_alloc<T> src0_conv(pool);
    nabla_cuda_pool_alloc<T> src1_conv(pool);
    const T * src0_ptr = operand_data<compute_type>(src0, p.a, src0_conv, stream);
    const T * src1_ptr = operand_data<compute_type>(src1, p.b, src1_conv, stream);

    nabla_cuda_pool_alloc<half> dst_f16(pool);
    // With a half result the GEMM writes to a pool buffer and dst is filled only by the widening
    // at the end; otherwise the GEMM writes straight into dst.
    void * dst_ptr = p.f16_result ? (void *) dst_f16.alloc((size_t) nabla_nelements(dst)) : dst->data;

    // cuBLAS takes the scales through untyped pointers and reads them in the width the compute
    // type implies, so both widths are kept and p.half_scale picks one. A beta of zero means the
    // old contents of the output are not used, which is why dst_f16 needs no clearing.
    const half alpha_h = 1.0f;
    const half beta_h = 0.0f;
    const float alpha_f = 1.0f;
    const float beta_f = 0.0f;
    const void * alpha = p.half_scale ? (const void *) &alpha_h : (const void *) &alpha_f;
    const void * beta = p.half_scale ? (const void *) &beta_h : (const void *) &beta_f;

    // These cuBLAS entry points take int dimensions, so the planned sizes have to fit in 32 bits.
    const int m = (int) p.m;
    const int n = (int) p.n;
    const int k = (int) p.k;
    const int lda = (int) p.lda;
    const int ldb = (int) p.ldb;
    const int ldc = (int) p.ldc;

    // cuBLAS is column-major while a tensor row (ne[0]) is contiguous, so a row of src0 is a
    // column of A. CUBLAS_OP_T in each form makes a result element the dot product of a src0 row
    // and a src1 row.
    switch (p.form) {
        case nabla_cuda_cublas_form::single:
            if (compute_type == NABLA_TYPE_F32 && p.pedantic) {
                // The pedantic mode keeps cuBLAS from using algorithmic shortcuts that change
                // rounding, at some cost in speed.
                CUBLAS_CHECK(cublasGemmEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha_f, src0_ptr, CUDA_R_32F,
                                          lda, src1_ptr, CUDA_R_32F, ldb, &beta_f, dst_ptr, CUDA_R_32F, ldc,
                                          CUBLAS_COMPUTE_32F_PEDANTIC, CUBLAS_GEMM_DEFAULT));
            } else if (compute_type == NABLA_TYPE_F32) {
                // The compute type is tested with an ordinary if, so this call is compiled for the
                // half and bfloat instances too; the casts are what let it compile there.
                CUBLAS_CHECK(cublasSgemm_v2(handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha_f,
                                            (const float *) src0_ptr, lda, (const float *) src1_ptr, ldb, &beta_f,
                                            (float *) dst_ptr, ldc));
            } else {
                CUBLAS_CHECK(cublasGemmEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, alpha, src0_ptr, p.ab_type, lda,
                                          src1_ptr, p.ab_type, ldb, beta, dst_ptr, p.c_type, ldc, p.compute, p.algo));
            }
            break;
        case nabla_cuda_cublas_form::strided_batched:
            // Matrix i of an operand starts i strides after the first, counted in elements: with
            // p.sma = 4096 the weights begin at 0, 4096, 8192. This form therefore needs evenly
            // spaced matrices.
            CUBLAS_CHECK(cublasGemmStridedBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, alpha, src0_ptr,
                                                    p.ab_type, lda, p.sma, src1_ptr, p.ab_type, ldb, p.smb, beta,
                                                    dst_ptr, p.c_type, ldc, p.smc, (int) p.batch, p.compute, p.algo));
            break;
        case nabla_cuda_cublas_form::pointer_array: {
            // ptrs_src holds the weight pointers in its first ne23 slots and the activation
            // pointers in the next ne23. With ne12 = 2, ne13 = 3 and ne23 = 6, pair i12 = 1, i13 =
            // 2 is entry 5, so its pointers sit in slots 5 and 11.
            const int64_t ne23 = p.batch;
            nabla_cuda_pool_alloc<const void *> ptrs_src(pool, 2 * (size_t) ne23);
            nabla_cuda_pool_alloc<void *> ptrs_dst(pool, (size_t) ne23);
            // The byte strides come from the plan and not from the tensors, because src0_ptr and
            // src1_ptr may refer to packed copies of another element size. The arrays are filled
            // on the device, so this has to be queued before the GEMM that reads them.
            nabla_cuda_compute_batched_ptrs(src0_ptr, src1_ptr, dst_ptr, ptrs_src.ptr, ptrs_dst.ptr, src1->ne[2],
                                            src1->ne[3], ne23, p.nb02, p.nb03, p.nb12, p.nb13, p.nbd2, p.nbd3, p.r2,
                                            p.r3, p.ptrs_grid, p.ptrs_block, stream);
            // The launcher returns nothing, so a failed launch is picked up here, before the GEMM
            // is given the arrays.
            CUDA_CHECK(cudaGetLastError());
            CUBLAS_CHECK(cublasGemmBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, alpha, ptrs_src.ptr, p.ab_type,
                                             lda, ptrs_src.ptr + ne23, p.ab_type, ldb, beta, ptrs_dst.ptr, p.c_type,
                                             ldc, (int) ne23, p.compute, p.algo));
            break;
        }
    }

    // Converts the elements as one unbroken run, which requires dst to be contiguous.
    if (p.f16_result) {
        const nabla_cuda_to_fp32_fn to_fp32 = nabla_cuda_get_to_fp32(NABLA_TYPE_F16);
        to_fp32(dst_f16.ptr, (float *) dst->data, nabla_nelements(dst), stream);
    }
}

// The template body is visible only in this source file, so code that includes the header links
// against these three instances.
template void nabla_cuda_mul_mat_cublas_impl<NABLA_TYPE_F32>(nabla_backend_cuda_context &, const nabla_tensor *,
                                                             const nabla_tensor *, nabla_tensor *);
template void nabla_cuda_mul_mat_cublas_impl<NABLA_TYPE_F16>(nabla_backend_cuda_context &, const nabla_tensor *,
                                                             const nabla_tensor *, nabla_tensor *);
template void nabla_cuda_mul_mat_cublas_impl<NABLA_TYPE_BF16>(nabla_backend_cuda_context &, const nabla_tensor *,
                                                              const nabla_tensor *, nabla_tensor *);

// Chooses the instance and, for F32, whether the product is split.
void nabla_cuda_mul_mat_cublas(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                               nabla_tensor * dst) {
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[ctx.device];
    // read on every call, so a process can switch it between products
    const nabla_type instance =
        nabla_cuda_cublas_instance(src0, src1, dst, dev, std::getenv("NABLA_CUDA_CUBLAS_COMPUTE_TYPE"));
    switch (instance) {
        case NABLA_TYPE_F16: nabla_cuda_mul_mat_cublas_impl<NABLA_TYPE_F16>(ctx, src0, src1, dst); break;
        case NABLA_TYPE_BF16: nabla_cuda_mul_mat_cublas_impl<NABLA_TYPE_BF16>(ctx, src0, src1, dst); break;
        // Takes F32 and whatever else the selection returns. An empty list means the product runs
        // whole; otherwise only the blocks run, so together they have to cover all of dst.
        default: {
            const std::vector<nabla_cuda_cublas_row_block> blocks = nabla_cuda_cublas_row_blocks(src0, dst, instance);
            if (blocks.empty()) {
                nabla_cuda_mul_mat_cublas_impl<NABLA_TYPE_F32>(ctx, src0, src1, dst);
            }
            // Each block pairs its own src0 and dst with the full src1 and is planned afresh. The
            // cast drops the const of the loop variable; the instance writes through the tensor's
            // data pointer and leaves the record unchanged.
            for (const nabla_cuda_cublas_row_block & b : blocks) {
                nabla_cuda_mul_mat_cublas_impl<NABLA_TYPE_F32>(ctx, &b.src0, src1, (nabla_tensor *) &b.dst);
            }
            break;
        }
    }
}
