/*
 * Decides how one matrix product runs through cuBLAS, without making a CUDA call itself. A compute
 * type comes from the weights and device, is adjusted for the node's precision and may be replaced
 * by the override; the instance check then accepts F32, F16 or BF16. That instance decides whether
 * large 16-bit weights are cut into row blocks, and it is the type both operands are planned
 * against. The GEMM plan first settles operand strides and conversions, then takes leading
 * dimensions, data types and batching form from them. State passes through arguments and returned
 * records.
 */
#include "cuda-cublas-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-arch.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// Step 1: by weight type.
nabla_type by_weight_type(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_cuda_device_entry & dev) {
    const int cc = dev.cc;
    const bool fast_fp16 = nabla_cuda_fast_fp16_available(cc);
    if (nabla_is_quantized(src0->type) || src0->type == NABLA_TYPE_F8_E4M3) {
        if (dev.prefer_bf16_cublas) {
            return NABLA_TYPE_BF16;
        }
        return fast_fp16 ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    }
    if (src0->type == NABLA_TYPE_F16) {
        return fast_fp16 ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    }
    // With BF16 units the column count doesn't matter. Without them, at cc 750 a product with 8
    // columns stays BF16 and one with 9 goes to F32.
    if (src0->type == NABLA_TYPE_BF16) {
        // without bf16 units the conversion pays only for few columns
        const int64_t max_cols = cc < 700 ? 128 : 8;
        if (!nabla_cuda_bf16_available(cc) && src1->ne[1] > max_cols) {
            return NABLA_TYPE_F32;
        }
        return NABLA_TYPE_BF16;
    }
    return src0->type;
}

// Step 2: by the node's precision.
nabla_type by_precision(nabla_type t, int32_t prec, int cc) {
    // Precision 15 rules out F16 and leaves other types alone. Below, a nonzero value up to 10
    // forces F32, while 0 and the remaining values keep the type from step 1.
    if (prec == 15) {
        if (t == NABLA_TYPE_F16) {
            return nabla_cuda_bf16_available(cc) ? NABLA_TYPE_BF16 : NABLA_TYPE_F32;
        }
        return t;
    }
    if (prec != 0 && prec <= 10) {
        return NABLA_TYPE_F32;
    }
    return t;
}

// Step 3: the override.
nabla_type by_override(nabla_type t, const char * value) {
    if (value == nullptr) {
        return t;
    }
    std::string v(value);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    if (v == "f32" || v == "fp32") {
        return NABLA_TYPE_F32;
    }
    if (v == "f16" || v == "fp16") {
        return NABLA_TYPE_F16;
    }
    if (v == "bf16") {
        return NABLA_TYPE_BF16;
    }
    if (v != "auto") {
        NABLA_LOG_WARN("%s: unknown value for NABLA_CUDA_CUBLAS_COMPUTE_TYPE: %s", "nabla_cuda_mul_mat_cublas",
                       v.c_str());
    }
    return t;
}

bool f32_exact(const nabla_tensor * src0, const nabla_tensor * dst) {
    return src0->type == NABLA_TYPE_F32 && nabla_get_op_prec(dst) == 5;
}

// Element strides of one operand and how it reaches the compute type.
nabla_cuda_cublas_operand plan_operand(const nabla_tensor * t, nabla_type compute_type) {
    // For a block type this is the size of a whole block, so the quotients below count blocks, not
    // values.
    const size_t ts = nabla_type_size(t->type);
    nabla_cuda_cublas_operand op;
    op.s1 = (int64_t) (t->nb[1] / ts);
    op.s2 = (int64_t) (t->nb[2] / ts);
    op.s3 = (int64_t) (t->nb[3] / ts);
    op.contiguous = nabla_is_contiguous_2(t);
    if (t->type == compute_type) {
        return op;
    }
    // A row of 256 values in blocks of 32 has s1 = 8 here; the factor 32 turns it into 256, the
    // step in the converted copy. Plain types have a factor of 1.
    op.convert = true;
    if (nabla_is_contiguously_allocated(t)) {
        // the copy keeps the layout; strides in blocks become strides in values
        const int64_t bs = nabla_blck_size(t->type);
        op.s1 *= bs;
        op.s2 *= bs;
        op.s3 *= bs;
    } else {
        // the strided converter packs it: the source strides go to the converter
        op.convert_strided = true;
        op.contiguous = true;
    }
    return op;
}

// What the GEMM reads after a strided conversion: the operand packed.
void packed_strides(const nabla_tensor * t, int64_t & s1, int64_t & s2, int64_t & s3) {
    s1 = t->ne[0];
    s2 = t->ne[0] * t->ne[1];
    s3 = s2 * t->ne[2];
}

}   // namespace

// The override comes last and therefore wins: "f16" replaces even an F32 that the precision step
// asked for.
nabla_type nabla_cuda_cublas_compute_type(const nabla_tensor * src0, const nabla_tensor * src1,
                                          const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                          const char * override_value) {
    nabla_type t = by_weight_type(src0, src1, dev);
    t = by_precision(t, nabla_get_op_prec(dst), dev.cc);
    return by_override(t, override_value);
}

nabla_type nabla_cuda_cublas_instance(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                                      const nabla_cuda_device_entry & dev, const char * override_value) {
    // Tested before the compute type is worked out, so an override such as "bf16" can't reach F32
    // weights at precision 5.
    if (f32_exact(src0, dst)) {
        return NABLA_TYPE_F32;
    }
    const nabla_type t = nabla_cuda_cublas_compute_type(src0, src1, dst, dev, override_value);
    if (t != NABLA_TYPE_F32 && t != NABLA_TYPE_F16 && t != NABLA_TYPE_BF16) {
        NABLA_ABORT("fatal error");
    }
    return t;
}

int64_t nabla_cuda_cublas_rows_per_block(const nabla_tensor * src0) {
    const int64_t ne01 = src0->ne[1];
    const int64_t f32_bytes = nabla_nelements(src0) * 4;
    if (f32_bytes <= NABLA_CUDA_CUBLAS_F32_BLOCK_BYTES || ne01 == 0) {
        return ne01;
    }
    // The inner quotient is the F32 size of one row index across dimensions 2 and 3. For 4096 x
    // 65536 weights the copy is 1 GiB and a row 16384 bytes, giving 32768 rows. The minimum of 1
    // lets a row larger than the limit run alone and keeps the loop in
    // nabla_cuda_cublas_row_blocks advancing.
    return std::max<int64_t>(1, NABLA_CUDA_CUBLAS_F32_BLOCK_BYTES / (f32_bytes / ne01));
}

std::vector<nabla_cuda_cublas_row_block> nabla_cuda_cublas_row_blocks(const nabla_tensor * src0,
                                                                      const nabla_tensor * dst, nabla_type instance) {
    std::vector<nabla_cuda_cublas_row_block> blocks;
    if (instance != NABLA_TYPE_F32 || (src0->type != NABLA_TYPE_F16 && src0->type != NABLA_TYPE_BF16)) {
        return blocks;
    }
    const int64_t ne01 = src0->ne[1];
    const int64_t rows = nabla_cuda_cublas_rows_per_block(src0);
    if (rows >= ne01) {
        return blocks;
    }
    // The last block takes the remainder: 70000 rows in steps of 32768 give 32768, 32768 and 4464.
    // The copied records keep the full tensors' byte strides, so higher dimensions still step
    // correctly.
    for (int64_t r = 0; r < ne01; r += rows) {
        const int64_t count = std::min(rows, ne01 - r);
        nabla_cuda_cublas_row_block b;
        b.src0 = *src0;
        b.src0.ne[1] = count;
        b.src0.data = (char *) src0->data + r * src0->nb[1];
        b.dst = *dst;
        b.dst.ne[0] = count;
        b.dst.data = (char *) dst->data + r * dst->nb[0];
        blocks.push_back(b);
    }
    return blocks;
}

nabla_cuda_cublas_gemm_plan nabla_cuda_plan_cublas_gemm(const nabla_tensor * src0, const nabla_tensor * src1,
                                                        const nabla_tensor * dst, nabla_type instance, int cc) {
    const nabla_type compute_type = instance;
    // The looser F32 case admits row blocks: their dst has a shortened dimension 0 but the full
    // nb[1], which leaves gaps between its rows.
    NABLA_ASSERT(nabla_is_contiguous(dst) || (compute_type == NABLA_TYPE_F32 && nabla_is_contiguous_1(dst)));

    const size_t src0_ts = nabla_type_size(src0->type);
    const size_t src1_ts = nabla_type_size(src1->type);
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    NABLA_ASSERT(nb00 == src0_ts);
    NABLA_ASSERT(nb10 == src1_ts);

    nabla_cuda_cublas_gemm_plan p = {};
    p.instance = instance;
    p.a = plan_operand(src0, compute_type);
    p.b = plan_operand(src1, compute_type);
    // Must precede lda, ldb and the batch strides below, which have to describe the packed copy
    // and not the source layout.
    if (p.a.convert_strided) {
        packed_strides(src0, p.a.s1, p.a.s2, p.a.s3);
    }
    if (p.b.convert_strided) {
        packed_strides(src1, p.b.s1, p.b.s2, p.b.s3);
    }

    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    // src0 may be repeated along dimensions 2 and 3, so src1's extents must be whole multiples of
    // it; r2 and r3 are the repeat counts.
    NABLA_ASSERT(ne12 % ne02 == 0);
    NABLA_ASSERT(ne13 % ne03 == 0);
    p.r2 = ne12 / ne02;
    p.r3 = ne13 / ne03;

    p.m = src0->ne[1];
    p.n = src1->ne[1];
    p.k = src1->ne[0];
    p.lda = p.a.s1;
    p.ldb = p.b.s1;
    // dst holds 4-byte floats, so this is a count of elements and also serves for a 16-bit result
    // buffer of the same shape.
    p.ldc = (int64_t) (dst->nb[1] / 4);
    p.batch = ne12 * ne13;

    p.pedantic = instance == NABLA_TYPE_F32 && f32_exact(src0, dst);
    // At cc 700, F16 operands are accumulated in F32 and written as F32, so no 16-bit result
    // buffer is needed.
    p.f16_result = instance == NABLA_TYPE_F16 && cc != 700;
    switch (instance) {
        case NABLA_TYPE_F16:
            p.ab_type = CUDA_R_16F;
            p.c_type = p.f16_result ? CUDA_R_16F : CUDA_R_32F;
            p.compute = cc == 700 ? CUBLAS_COMPUTE_32F : CUBLAS_COMPUTE_16F;
            p.algo = CUBLAS_GEMM_DEFAULT_TENSOR_OP;
            break;
        case NABLA_TYPE_BF16:
            p.ab_type = CUDA_R_16BF;
            p.c_type = CUDA_R_32F;
            p.compute = CUBLAS_COMPUTE_32F;
            p.algo = CUBLAS_GEMM_DEFAULT_TENSOR_OP;
            break;
        default:
            p.ab_type = CUDA_R_32F;
            p.c_type = CUDA_R_32F;
            p.compute = p.pedantic ? CUBLAS_COMPUTE_32F_PEDANTIC : CUBLAS_COMPUTE_32F;
            p.algo = p.pedantic ? CUBLAS_GEMM_DEFAULT : CUBLAS_GEMM_DEFAULT_TENSOR_OP;
            break;
    }
    p.half_scale = p.compute == CUBLAS_COMPUTE_16F;

    if (ne12 == 1 && ne13 == 1) {
        p.form = nabla_cuda_cublas_form::single;
    } else if (p.r2 == 1 && p.r3 == 1 && p.a.contiguous && p.b.contiguous) {
        p.form = nabla_cuda_cublas_form::strided_batched;
        // With a dimension 2 of 1 the batch runs along dimension 3, so its stride is the one to
        // use. Otherwise contiguity lets a single s2 step carry on across dimension 3.
        p.sma = ne02 == 1 ? p.a.s3 : p.a.s2;
        p.smb = ne12 == 1 ? p.b.s3 : p.b.s2;
        p.smc = dst->ne[1] * p.ldc;
    } else {
        p.form = nabla_cuda_cublas_form::pointer_array;
        // Strides are rebuilt in bytes of the compute type because the pointers address converted
        // operands.
        const size_t ts = nabla_type_size(compute_type);
        p.nb02 = (size_t) p.a.s2 * ts;
        p.nb03 = (size_t) p.a.s3 * ts;
        p.nb12 = (size_t) p.b.s2 * ts;
        p.nb13 = (size_t) p.b.s3 * ts;
        p.nbd2 = p.f16_result ? dst->nb[2] / 2 : dst->nb[2];
        p.nbd3 = p.f16_result ? dst->nb[3] / 2 : dst->nb[3];
        // Rounded up to cover a partial block: ne12 = 40 needs 3 blocks of 16.
        p.ptrs_grid = dim3((unsigned) ((ne13 + 15) / 16), (unsigned) ((ne12 + 15) / 16), 1);
        p.ptrs_block = dim3(16, 16, 1);
    }
    // cuBLAS takes extents, leading dimensions and the batch as ints (and the strided form's
    // element strides as 64-bit values): a larger one would be cut short
    for (const int64_t v : {p.m, p.n, p.k, p.lda, p.ldb, p.ldc, p.batch}) {
        NABLA_ASSERT(v <= INT32_MAX);
    }
    return p;
}
