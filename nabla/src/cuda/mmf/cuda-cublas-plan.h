#pragma once
// The cuBLAS product's decisions, apart from the CUDA calls: the compute type of a product (F32,
// F16 or BF16 by weight type, device, precision and NABLA_CUDA_CUBLAS_COMPUTE_TYPE), the instance
// that runs it, the row blocks that keep an F32 copy of large 16-bit weights within 512 MiB, and
// the GEMM (operand conversion, element strides, single, strided-batched or pointer-array form
// with the pointer kernel's launch). All are plain functions of tensor records and a device entry.
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <cublas_v2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Bytes an F32 copy of one weight block may take.
constexpr int64_t NABLA_CUDA_CUBLAS_F32_BLOCK_BYTES = 536870912;

// Compute type after the weight type, the precision and the override (value of
// NABLA_CUDA_CUBLAS_COMPUTE_TYPE, null when unset; an unknown value logs a warning and changes
// nothing). F32 weights stay F32; other plain types stay what they are.
nabla_type nabla_cuda_cublas_compute_type(const nabla_tensor * src0, const nabla_tensor * src1,
                                          const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                          const char * override_value);

// The instance that runs the product: F32 for F32 weights at precision 5 whatever the choice,
// otherwise the compute type; any other type than F32, F16 and BF16 is fatal.
nabla_type nabla_cuda_cublas_instance(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                                      const nabla_cuda_device_entry & dev, const char * override_value);

// Rows of src0 whose F32 copy stays within 512 MiB; ne01 when the whole matrix does.
int64_t nabla_cuda_cublas_rows_per_block(const nabla_tensor * src0);

// One block of rows of an F32 product of 16-bit weights: src0's rows [r, r + count) and the same
// rows of dst (dst's dimension 0), as records over the same data.
struct nabla_cuda_cublas_row_block {
    nabla_tensor src0;
    nabla_tensor dst;
};

// The blocks of rows the F32 instance runs over when an F32 product of F16 or BF16 weights would
// convert more than 512 MiB at once; empty when the product runs whole.
std::vector<nabla_cuda_cublas_row_block> nabla_cuda_cublas_row_blocks(const nabla_tensor * src0,
                                                                      const nabla_tensor * dst, nabla_type instance);

enum class nabla_cuda_cublas_form {
    single,            // one GEMM
    strided_batched,   // weights not broadcast, both operands contiguous
    pointer_array,     // pointer arrays filled on the device by k_compute_batched_ptrs
};

// What the GEMM reads of one operand.
struct nabla_cuda_cublas_operand {
    bool convert = false;             // not in the compute type: converted into a pool temporary
    bool convert_strided = false;     // through the strided converter (not contiguously allocated)
    int64_t s1 = 0, s2 = 0, s3 = 0;   // element strides of what the GEMM reads (before a strided
                                      // conversion: the source's, in blocks)
    bool contiguous = false;          // counts as contiguous for the batching decision
};

struct nabla_cuda_cublas_gemm_plan {
    nabla_type instance;
    nabla_cuda_cublas_operand a, b;   // src0, src1
    int64_t m, n, k;
    int64_t lda, ldb, ldc;
    int64_t r2, r3;
    nabla_cuda_cublas_form form;
    int64_t batch;           // ne12 * ne13
    int64_t sma, smb, smc;   // element strides between batch entries (strided form)
    size_t nb02, nb03;       // byte strides of the pointer kernel: converted src0,
    size_t nb12, nb13;       // converted src1,
    size_t nbd2, nbd3;       // result (halved with a 16-bit result buffer)
    dim3 ptrs_grid, ptrs_block;
    bool f16_result;          // the result goes to a 16-bit buffer converted into dst afterwards
    bool pedantic;            // F32 weights at precision 5: exact F32, default algorithm
    cudaDataType_t ab_type;   // operand data type
    cudaDataType_t c_type;
    cublasComputeType_t compute;
    cublasGemmAlgo_t algo;
    bool half_scale;   // scale factors are half values (F16 accumulation)
};

// The GEMM of one product on the instance of that type, for a device of compute capability cc.
// Fatal on the layout assertions (dst layout, packed rows, broadcast ratios).
nabla_cuda_cublas_gemm_plan nabla_cuda_plan_cublas_gemm(const nabla_tensor * src0, const nabla_tensor * src1,
                                                        const nabla_tensor * dst, nabla_type instance, int cc);
