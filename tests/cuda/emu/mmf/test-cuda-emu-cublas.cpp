// The library products' arguments against the CPU's MUL_MAT. cuBLAS and cuBLASLt cannot run here:
// a host GEMM in this file reads their arguments as the libraries define them (column-major
// operands, op N or T, leading dimensions, strided and pointer-array batches, alpha and beta of
// the compute type, f32, f16, bf16 and e4m3 data), and each plan's arguments are fed to it over
// host buffers laid out as the backend lays them out: the operand conversions the plan asks for,
// the pointer kernel and the FP8 path's activation quantizers run on the emulator. Every element
// address the GEMM reads or writes must lie in its operand's buffer, so a wrong stride or batch
// step fails, named, instead of reading elsewhere.
#include "family-test.h"
#include "mm-test.h"
#include "mmf/cuda-cublas-plan.h"
#include "mmf/cuda-cublas-ptrs.h"
#include "mmf/cuda-fp8.h"
#include "ops/convert/cuda-convert.h"

#include <cublasLt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// ---- the host GEMM ----

// One operand's memory: a GEMM element outside it is a fault of the arguments.
struct span {
    const void * base = nullptr;
    size_t bytes = 0;
    const char * name = "";
};

size_t elem_size(cudaDataType_t t) {
    switch (t) {
        case CUDA_R_32F: return 4;
        case CUDA_R_16F:
        case CUDA_R_16BF: return 2;
        case CUDA_R_8F_E4M3: return 1;
        default: ADD_FAILURE() << "data type " << (int) t << " is not one the products pass"; return 1;
    }
}

// The element of type t at byte address p, when p lies in s.
bool in_span(const span & s, const void * p, size_t es) {
    const char * c = (const char *) p;
    return c >= (const char *) s.base && c + es <= (const char *) s.base + s.bytes;
}

double load(cudaDataType_t t, const void * p) {
    switch (t) {
        case CUDA_R_32F: return *(const float *) p;
        case CUDA_R_16F: return nabla_fp16_to_fp32(*(const nabla_fp16_t *) p);
        case CUDA_R_16BF: return nabla_bf16_to_fp32(*(const nabla_bf16_t *) p);
        case CUDA_R_8F_E4M3: {
            float v;
            nabla_get_type_traits(NABLA_TYPE_F8_E4M3)->to_float(p, &v, 1);
            return v;
        }
        default: return NAN;
    }
}

void store(cudaDataType_t t, void * p, double v) {
    switch (t) {
        case CUDA_R_32F: *(float *) p = (float) v; break;
        case CUDA_R_16F: *(nabla_fp16_t *) p = nabla_fp32_to_fp16((float) v); break;
        case CUDA_R_16BF: *(nabla_bf16_t *) p = nabla_fp32_to_bf16((float) v); break;
        default: ADD_FAILURE() << "result type " << (int) t; break;
    }
}

// alpha and beta are of the compute type's scale type: half for 16-bit compute, else float.
double scale_of(cublasComputeType_t compute, const void * p) {
    return compute == CUBLAS_COMPUTE_16F ? (double) nabla_fp16_to_fp32(*(const nabla_fp16_t *) p) : *(const float *) p;
}

// One GEMM, column-major: C (m x n, ldc) = alpha op(A) op(B) + beta C, op(A) m x k, op(B) k x n;
// A stored k x m (op T) or m x k (op N) with lda, B likewise. C is not read when beta is 0. Sums
// in double, rounded once to C's type (the libraries state no order).
struct gemm {
    cublasOperation_t ta, tb;
    int64_t m, n, k;
    double alpha, beta;
    cudaDataType_t a_type, b_type, c_type;
    int64_t lda, ldb, ldc;
    span a_mem, b_mem, c_mem;
    double a_scale = 1.0, b_scale = 1.0;   // cuBLASLt's scale pointers
};

// The argument rules the libraries refuse a call for (an invalid value).
bool arguments_valid(const gemm & g) {
    const int64_t a_rows = g.ta == CUBLAS_OP_N ? g.m : g.k;
    const int64_t b_rows = g.tb == CUBLAS_OP_N ? g.k : g.n;
    bool ok = true;
    if (g.m < 0 || g.n < 0 || g.k < 0) {
        ADD_FAILURE() << "negative extent m " << g.m << " n " << g.n << " k " << g.k;
        ok = false;
    }
    if (g.lda < std::max<int64_t>(1, a_rows) || g.ldb < std::max<int64_t>(1, b_rows) ||
        g.ldc < std::max<int64_t>(1, g.m)) {
        ADD_FAILURE() << "leading dimension below the rows: lda " << g.lda << " of " << a_rows << ", ldb " << g.ldb
                      << " of " << b_rows << ", ldc " << g.ldc << " of " << g.m;
        ok = false;
    }
    return ok;
}

// One matrix of a (batched) GEMM at its own A, B and C.
void run_one(const gemm & g, const void * A, const void * B, void * C, int64_t entry) {
    const size_t ea = elem_size(g.a_type), eb = elem_size(g.b_type), ec = elem_size(g.c_type);
    int faults = 0;
    auto fault = [&](const span & s, int64_t i, int64_t j) {
        if (faults++ == 0) {
            ADD_FAILURE() << "batch entry " << entry << ": element (" << i << ", " << j << ") of " << s.name
                          << " lies outside its buffer";
        }
    };
    for (int64_t j = 0; j < g.n; ++j) {
        for (int64_t i = 0; i < g.m; ++i) {
            double acc = 0.0;
            for (int64_t l = 0; l < g.k; ++l) {
                const int64_t ai = g.ta == CUBLAS_OP_N ? i + l * g.lda : l + i * g.lda;
                const int64_t bi = g.tb == CUBLAS_OP_N ? l + j * g.ldb : j + l * g.ldb;
                const char * pa = (const char *) A + ai * (int64_t) ea;
                const char * pb = (const char *) B + bi * (int64_t) eb;
                if (!in_span(g.a_mem, pa, ea)) {
                    fault(g.a_mem, i, l);
                    return;
                }
                if (!in_span(g.b_mem, pb, eb)) {
                    fault(g.b_mem, l, j);
                    return;
                }
                acc += load(g.a_type, pa) * load(g.b_type, pb);
            }
            char * pc = (char *) C + (i + j * g.ldc) * (int64_t) ec;
            if (!in_span(g.c_mem, pc, ec)) {
                fault(g.c_mem, i, j);
                return;
            }
            double v = g.alpha * g.a_scale * g.b_scale * acc;
            if (g.beta != 0.0) {
                v += g.beta * load(g.c_type, pc);
            }
            store(g.c_type, pc, v);
        }
    }
}

// cublasGemmEx, cublasSgemm: one matrix.
void host_gemm(const gemm & g, const void * A, const void * B, void * C) {
    if (arguments_valid(g)) {
        run_one(g, A, B, C, 0);
    }
}

// cublasGemmStridedBatchedEx (and a cuBLASLt layout's strided batch): entry b at A + b sa, B + b sb,
// C + b sc, strides in elements.
void host_gemm_strided(const gemm & g, const void * A, int64_t sa, const void * B, int64_t sb, void * C, int64_t sc,
                       int64_t batch) {
    if (!arguments_valid(g)) {
        return;
    }
    const int64_t ea = (int64_t) elem_size(g.a_type), eb = (int64_t) elem_size(g.b_type);
    const int64_t ec = (int64_t) elem_size(g.c_type);
    for (int64_t b = 0; b < batch; ++b) {
        run_one(g, (const char *) A + b * sa * ea, (const char *) B + b * sb * eb, (char *) C + b * sc * ec, b);
    }
}

// cublasGemmBatchedEx: entry b at the pointers Aarray[b], Barray[b], Carray[b].
void host_gemm_batched(const gemm & g, const void * const * As, const void * const * Bs, void * const * Cs,
                       int64_t batch) {
    if (!arguments_valid(g)) {
        return;
    }
    for (int64_t b = 0; b < batch; ++b) {
        if (As[b] == nullptr || Bs[b] == nullptr || Cs[b] == nullptr) {
            ADD_FAILURE() << "batch entry " << b << " has no pointer";
            continue;
        }
        run_one(g, As[b], Bs[b], Cs[b], b);
    }
}

// ---- the cuBLAS plan ----

cudaDataType_t data_type_of(nabla_type t) {
    return t == NABLA_TYPE_F16 ? CUDA_R_16F : t == NABLA_TYPE_BF16 ? CUDA_R_16BF : CUDA_R_32F;
}

// t into out by the contiguous converter, or packed by the strided one (strides in source blocks).
template <typename T>
void convert_into(nabla_cuda_convert_fn<T> cont, nabla_cuda_convert_nc_fn<T> strided, const nabla_tensor * t,
                  bool packed, T * out) {
    ASSERT_TRUE(packed ? strided != nullptr : cont != nullptr) << "no converter from " << nabla_type_name(t->type);
    if (!packed) {
        cont(t->data, out, nabla_nelements(t), nullptr);
        return;
    }
    const size_t ts = nabla_type_size(t->type);
    strided(t->data, out, t->ne[0], t->ne[1], t->ne[2], t->ne[3], (int64_t) (t->nb[1] / ts), (int64_t) (t->nb[2] / ts),
            (int64_t) (t->nb[3] / ts), nullptr);
}

// The operand as the GEMM reads it, as the entry makes it: in place, or converted into buf by the
// instance type's contiguous or strided converter (emulated).
const void * operand_data(const nabla_tensor * t, const nabla_cuda_cublas_operand & op, nabla_type instance,
                          std::vector<uint8_t> & buf, span & mem, const char * name) {
    mem.name = name;
    if (!op.convert) {
        mem.base = t->data;
        mem.bytes = nabla_nbytes(t);
        return t->data;
    }
    const int64_t n = nabla_nelements(t);
    buf.assign((size_t) n * nabla_type_size(instance) + 1, 0xff);
    void * out = buf.data();
    nabla_emu::take_launch_count();
    switch (instance) {
        case NABLA_TYPE_F16:
            convert_into(nabla_cuda_get_to_fp16(t->type), nabla_cuda_get_to_fp16_nc(t->type), t, op.convert_strided,
                         (half *) out);
            break;
        case NABLA_TYPE_BF16:
            convert_into(nabla_cuda_get_to_bf16(t->type), nabla_cuda_get_to_bf16_nc(t->type), t, op.convert_strided,
                         (nv_bfloat16 *) out);
            break;
        default:
            convert_into(nabla_cuda_get_to_fp32(t->type), nabla_cuda_get_to_fp32_nc(t->type), t, op.convert_strided,
                         (float *) out);
            break;
    }
    EXPECT_GT(nabla_emu::take_launch_count(), 0) << name << ": the conversion launched nothing";
    for (const std::string & f : nabla_emu::take_failures()) {
        ADD_FAILURE() << name << " conversion: " << f;
    }
    mem.base = out;
    mem.bytes = (size_t) n * nabla_type_size(instance);
    return out;
}

struct cublas_reached {
    nabla_type instance;
    nabla_cuda_cublas_form form;
    bool f16_result;
    bool a_convert;
};

// The entry's steps on the plan: instance, operands, the GEMM of the plan's form, the 16-bit
// result's conversion into dst.
cublas_reached run_cublas(const nabla_tensor * src0, const nabla_tensor * src1, nabla_tensor * dst,
                          const nabla_cuda_device_entry & dev) {
    const nabla_type instance = nabla_cuda_cublas_instance(src0, src1, dst, dev, nullptr);
    EXPECT_TRUE(nabla_cuda_cublas_row_blocks(src0, dst, instance).empty());
    const nabla_cuda_cublas_gemm_plan p = nabla_cuda_plan_cublas_gemm(src0, src1, dst, instance, dev.cc);
    std::vector<uint8_t> a_buf, b_buf, d_buf;
    gemm g = {};
    const void * A = operand_data(src0, p.a, instance, a_buf, g.a_mem, "src0");
    const void * B = operand_data(src1, p.b, instance, b_buf, g.b_mem, "src1");
    void * D = dst->data;
    g.c_mem = {dst->data, nabla_nbytes(dst), "dst"};
    if (p.f16_result) {
        d_buf.assign((size_t) nabla_nelements(dst) * 2, 0xff);
        D = d_buf.data();
        g.c_mem = {D, d_buf.size(), "the 16-bit result"};
    }
    const nabla_fp16_t alpha_h = nabla_fp32_to_fp16(1.0f), beta_h = nabla_fp32_to_fp16(0.0f);
    const float alpha_f = 1.0f, beta_f = 0.0f;
    const void * alpha = p.half_scale ? (const void *) &alpha_h : (const void *) &alpha_f;
    const void * beta = p.half_scale ? (const void *) &beta_h : (const void *) &beta_f;

    // the entry's calls: op T on the weights, op N on the activations
    g.ta = CUBLAS_OP_T;
    g.tb = CUBLAS_OP_N;
    g.m = (int) p.m, g.n = (int) p.n, g.k = (int) p.k;
    g.lda = (int) p.lda, g.ldb = (int) p.ldb, g.ldc = (int) p.ldc;
    g.a_type = g.b_type = p.ab_type;
    g.c_type = p.c_type;
    g.alpha = scale_of(p.compute, alpha);
    g.beta = scale_of(p.compute, beta);
    EXPECT_EQ(p.ab_type, data_type_of(instance));
    switch (p.form) {
        case nabla_cuda_cublas_form::single:
            if (instance == NABLA_TYPE_F32) {
                // cublasSgemm (and the exact form's GemmEx): f32 operands and result, float scales
                EXPECT_EQ(p.ab_type, CUDA_R_32F);
                g.alpha = alpha_f, g.beta = beta_f;
                g.a_type = g.b_type = g.c_type = CUDA_R_32F;
            }
            host_gemm(g, A, B, D);
            break;
        case nabla_cuda_cublas_form::strided_batched:
            host_gemm_strided(g, A, p.sma, B, p.smb, D, p.smc, (int) p.batch);
            break;
        case nabla_cuda_cublas_form::pointer_array: {
            const int64_t ne23 = p.batch;
            std::vector<const void *> ptrs_src(2 * (size_t) ne23, nullptr);
            std::vector<void *> ptrs_dst((size_t) ne23, nullptr);
            nabla_emu::take_launch_count();
            nabla_cuda_compute_batched_ptrs(A, B, D, ptrs_src.data(), ptrs_dst.data(), src1->ne[2], src1->ne[3], ne23,
                                            p.nb02, p.nb03, p.nb12, p.nb13, p.nbd2, p.nbd3, p.r2, p.r3, p.ptrs_grid,
                                            p.ptrs_block, nullptr);
            EXPECT_EQ(nabla_emu::take_launch_count(), 1);
            for (const std::string & f : nabla_emu::take_failures()) {
                ADD_FAILURE() << "pointer kernel: " << f;
            }
            host_gemm_batched(g, ptrs_src.data(), ptrs_src.data() + ne23, ptrs_dst.data(), (int) ne23);
            break;
        }
    }
    if (p.f16_result) {
        nabla_cuda_get_to_fp32(NABLA_TYPE_F16)(D, (float *) dst->data, nabla_nelements(dst), nullptr);
    }
    return {instance, p.form, p.f16_result, p.a.convert};
}

// How a case lays out its activations.
enum class layout {
    packed,
    gapped,     // a view of a tensor three floats wider
    permuted,   // columns and matrices swapped: [k, n, ch] read from a packed [k, ch, n]
};

struct cublas_case {
    const char * name;
    nabla_type type;
    int64_t k, m, n;
    int64_t ne02, ne03, ne12, ne13;
    layout y_layout;
    bool w_gapped;   // weights as a view with gapped rows
    int32_t prec;
    int cc;
    nabla_type instance;
    nabla_cuda_cublas_form form;
    float tol;   // relative to the product over the terms' magnitudes
};

using form = nabla_cuda_cublas_form;
constexpr nabla_type F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16, BF16 = NABLA_TYPE_BF16, Q4_0 = NABLA_TYPE_Q4_0;
constexpr form SINGLE = form::single, STRIDED = form::strided_batched, PTRS = form::pointer_array;

// A weight tensor of the case's type and shape (a view with gapped rows if asked), seeded.
nabla_tensor * make_weights(nabla_context * c, const cublas_case & r, emu_mm::weights & held, std::mt19937 & rng) {
    if (nabla_is_quantized(r.type)) {
        return held.seeded(c, r.type, r.k, r.m, r.ne02, r.ne03, rng);
    }
    const int64_t gap = r.w_gapped ? 8 : 0;
    nabla_tensor * base = nabla_new_tensor_4d(c, r.type, r.k + gap, r.m, r.ne02, r.ne03);
    tarn_test::fill_uniform(base, rng, -1.0f, 1.0f);
    if (gap == 0) {
        return base;
    }
    return nabla_view_4d(c, base, r.k, r.m, r.ne02, r.ne03, base->nb[1], base->nb[2], base->nb[3], 0);
}

nabla_tensor * make_activations(nabla_context * c, const cublas_case & r, std::mt19937 & rng) {
    switch (r.y_layout) {
        case layout::packed: {
            nabla_tensor * y = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.n, r.ne12, r.ne13);
            tarn_test::fill_uniform(y, rng, -1.0f, 1.0f);
            return y;
        }
        case layout::gapped: {
            nabla_tensor * base = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k + 3, r.n, r.ne12, r.ne13);
            tarn_test::fill_uniform(base, rng, -1.0f, 1.0f);
            return nabla_view_4d(c, base, r.k, r.n, r.ne12, r.ne13, base->nb[1], base->nb[2], base->nb[3], 0);
        }
        case layout::permuted: {
            nabla_tensor * base = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.ne12, r.n, r.ne13);
            tarn_test::fill_uniform(base, rng, -1.0f, 1.0f);
            return nabla_permute(c, base, 0, 2, 1, 3);
        }
    }
    return nullptr;
}

// |w| as f32 through the CPU's own conversion.
nabla_tensor * abs_weights(nabla_context * c, nabla_tensor * w) {
    nabla_tensor * f = nabla_new_tensor(c, NABLA_TYPE_F32, 4, w->ne);
    return nabla_abs(c, nabla_cpy(c, w, f));
}

void run_cublas_case(const cublas_case & r) {
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();
    std::mt19937 rng(5u + (unsigned) (r.k * 3 + r.n));
    emu_mm::weights held;
    nabla_tensor * w = make_weights(c, r, held, rng);
    nabla_tensor * y = make_activations(c, r, rng);
    nabla_tensor * want = nabla_mul_mat(c, w, y);
    nabla_set_op_prec(want, r.prec);
    nabla_tensor * mag = nabla_mul_mat(c, abs_weights(c, w), nabla_abs(c, nabla_cont(c, y)));
    nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, want->ne);
    // the plan reads the node's precision
    out->op = NABLA_OP_MUL_MAT;
    nabla_set_op_prec(out, r.prec);
    const nabla_cuda_device_entry dev = emu_mm::device(r.cc);
    // a destination element the GEMM does not write stays NaN
    std::memset(out->data, 0xff, nabla_nbytes(out));
    nabla_emu::take_failures();
    const cublas_reached got = run_cublas(w, y, out, dev);
    EXPECT_EQ(got.instance, r.instance);
    EXPECT_EQ((int) got.form, (int) r.form);
    EXPECT_EQ(got.f16_result, r.instance == NABLA_TYPE_F16 && r.cc != 700);
    EXPECT_EQ(got.a_convert, r.type != r.instance);
    tarn_test::cpu_compute(c, want);
    tarn_test::cpu_compute(c, mag);
    emu_mm::expect_near_cpu(want, mag, out->data, r.tol);
}

// f32 sums in another order; the 16-bit instances round the activations (and f16 the result)
constexpr float EXACT = 1e-5f, HALF = 1e-3f, BFLOAT = 8e-3f, QUANT = 5e-3f;

TEST(CudaEmuCublas, PlansOnTheHostGemm) {
    const cublas_case cases[] = {
        {"f32 exact (precision 5), one column", F32, 37, 5, 1, 1, 1, 1, 1, layout::packed, false, 5, 890, F32, SINGLE,
         EXACT},
        {"f32, K of no tile's multiple, gapped activation columns", F32, 77, 19, 3, 1, 1, 1, 1, layout::gapped, false,
         0, 890, F32, SINGLE, EXACT},
        {"f16: f16 compute and result, strided batches over channels", F16, 64, 17, 5, 3, 1, 3, 1, layout::packed,
         false, 0, 890, F16, STRIDED, HALF},
        {"f16 at 7.0: f32 compute and result, strided batches over samples", F16, 40, 8, 2, 1, 2, 1, 2, layout::packed,
         false, 0, 700, F16, STRIDED, HALF},
        {"bf16, channels and samples broadcast: pointer arrays", BF16, 48, 9, 4, 2, 1, 6, 2, layout::packed, false, 0,
         890, BF16, PTRS, BFLOAT},
        {"f16, samples broadcast, one column: pointer arrays into the 16-bit result", F16, 32, 6, 1, 2, 1, 2, 3,
         layout::packed, false, 0, 890, F16, PTRS, HALF},
        {"f16, permuted activations converted in their layout: pointer arrays", F16, 64, 7, 3, 1, 1, 4, 1,
         layout::permuted, false, 0, 890, F16, PTRS, HALF},
        {"f16, gapped activations packed by the strided converter: strided batches", F16, 64, 7, 3, 2, 1, 2, 1,
         layout::gapped, false, 0, 890, F16, STRIDED, HALF},
        {"f32, permuted activations read in place: pointer arrays", F32, 24, 5, 3, 1, 1, 4, 2, layout::permuted, false,
         0, 890, F32, PTRS, EXACT},
        {"f16 weights at precision 10: f32 instance, gapped weight rows converted strided", F16, 64, 6, 3, 2, 1, 2, 1,
         layout::packed, true, 10, 890, F32, STRIDED, EXACT},
        {"f16 weights at precision 15: bf16 instance", F16, 32, 4, 2, 1, 1, 1, 1, layout::packed, false, 15, 890, BF16,
         SINGLE, BFLOAT},
        {"q4_0 weights converted to f16, batches broadcast", Q4_0, 64, 8, 3, 2, 1, 4, 1, layout::packed, false, 0, 890,
         F16, PTRS, QUANT},
    };
    for (const cublas_case & r : cases) {
        SCOPED_TRACE(r.name);
        run_cublas_case(r);
    }
}

// ---- the FP8 path: the activation quantizers on the emulator, cuBLASLt's arguments ----

// A cuBLASLt matrix layout as the entry creates it.
struct lt_layout {
    cudaDataType_t type;
    int64_t rows, cols, ld;
    int32_t batch = 1;
    int64_t batch_stride = 0;   // elements
};

// cublasLtMatmul with D = alpha a_scale b_scale op(A) op(B) + beta C (C = D, beta 0): op(A) from
// the descriptor's TRANSA, op(B) N. Each layout's batch count must agree.
void host_lt_matmul(cublasOperation_t ta, const float * a_scale, const float * b_scale, float alpha, const void * A,
                    const lt_layout & a, const void * B, const lt_layout & b, float beta, void * D, const lt_layout & d,
                    const span & a_mem, const span & b_mem, const span & d_mem) {
    gemm g = {};
    g.ta = ta;
    g.tb = CUBLAS_OP_N;
    g.m = ta == CUBLAS_OP_T ? a.cols : a.rows;
    g.k = ta == CUBLAS_OP_T ? a.rows : a.cols;
    g.n = b.cols;
    if (b.rows != g.k || d.rows != g.m || d.cols != g.n) {
        ADD_FAILURE() << "layouts do not chain: op(A) " << g.m << " x " << g.k << ", B " << b.rows << " x " << b.cols
                      << ", D " << d.rows << " x " << d.cols;
        return;
    }
    if (a.batch != b.batch || a.batch != d.batch) {
        ADD_FAILURE() << "batch counts " << a.batch << ", " << b.batch << ", " << d.batch;
        return;
    }
    g.alpha = alpha, g.beta = beta;
    g.a_type = a.type, g.b_type = b.type, g.c_type = d.type;
    g.lda = a.ld, g.ldb = b.ld, g.ldc = d.ld;
    g.a_mem = a_mem, g.b_mem = b_mem, g.c_mem = d_mem;
    g.a_scale = a_scale ? *a_scale : 1.0;
    g.b_scale = b_scale ? *b_scale : 1.0;
    host_gemm_strided(g, A, a.batch_stride, B, b.batch_stride, D, d.batch_stride, a.batch);
}

struct fp8_case {
    const char * name;
    int64_t k, m, n;
    int64_t ne02, ne03, ne12, ne13;
    layout y_layout;
    int64_t ncalls, batch_count;   // the plan's folding
};

// Activations in [-1, 1) with one of magnitude 1.75 (448 / 256): the per-tensor scale is 2^-8
// exactly, so the dequantized activations are exact in every type the CPU may compute in.
void seed_activations(nabla_tensor * base, std::mt19937 & rng) {
    tarn_test::fill_uniform(base, rng, -1.0f, 1.0f);
    ((float *) base->data)[nabla_nelements(base) / 2] = -1.75f;
}

void run_fp8_case(const fp8_case & r) {
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();
    std::mt19937 rng(9u + (unsigned) (r.k + r.n));
    nabla_tensor * w = nabla_new_tensor_4d(c, NABLA_TYPE_F8_E4M3, r.k, r.m, r.ne02, r.ne03);
    emu_mm::fill_float_weights(w, rng);
    nabla_tensor * y = nullptr;
    if (r.y_layout == layout::gapped) {
        nabla_tensor * base = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k + 3, r.n, r.ne12, r.ne13);
        seed_activations(base, rng);
        y = nabla_view_4d(c, base, r.k, r.n, r.ne12, r.ne13, base->nb[1], base->nb[2], base->nb[3], 0);
    } else if (r.y_layout == layout::permuted) {
        nabla_tensor * base = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.ne12, r.n, r.ne13);
        seed_activations(base, rng);
        y = nabla_permute(c, base, 0, 2, 1, 3);
    } else {
        y = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.n, r.ne12, r.ne13);
        seed_activations(y, rng);
    }
    nabla_tensor * dst = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.m, r.n, r.ne12, r.ne13);
    ASSERT_TRUE(nabla_cuda_fp8_supported(w, y, dst, emu_mm::device().cc));
    nabla_cuda_fp8_check(w, y, dst, nullptr);
    const nabla_cuda_fp8_plan plan = nabla_cuda_plan_fp8(w, y, dst);
    EXPECT_EQ(plan.ncalls, r.ncalls);
    EXPECT_EQ(plan.batch_count, r.batch_count);

    // the quantizers, as the entry launches them
    std::vector<uint8_t> q((size_t) plan.nelements, 0xff);
    std::vector<float> partials((size_t) plan.nparts, NAN);
    float amax = NAN, scale = NAN;
    const fp8_abs_src src = {
        (const float *) y->data, y->ne[0], y->ne[1], y->ne[2], (int64_t) (y->nb[1] / 4), (int64_t) (y->nb[2] / 4),
        (int64_t) (y->nb[3] / 4)};
    emu_test::emulate(
        q.data(), q.size(),
        [&] { nabla_cuda_fp8_quantize_launch(src, plan, partials.data(), &amax, &scale, q.data(), nullptr); },
        {nabla_emu::schedule{}});
    // the codes and scale of a host quantization in src1's element order
    float host_amax = 0.0f;
    std::vector<float> yv;
    for (int64_t i3 = 0; i3 < y->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < y->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < y->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < y->ne[0]; ++i0) {
                    const float v = *(const float *) ((const char *) y->data + i0 * 4 + i1 * y->nb[1] + i2 * y->nb[2] +
                                                      i3 * y->nb[3]);
                    yv.push_back(v);
                    host_amax = std::max(host_amax, std::fabs(v));
                }
            }
        }
    }
    EXPECT_EQ(amax, host_amax);
    EXPECT_EQ(scale, nabla_cuda_fp8_scale(host_amax));
    EXPECT_EQ(scale, 1.0f / 256.0f);
    int bad = 0;
    for (size_t i = 0; i < yv.size(); ++i) {
        if (q[i] != nabla_cuda_fp8_quantize_elem(yv[i], scale) && bad++ < 3) {
            ADD_FAILURE() << "code " << i << ": " << (int) q[i];
        }
    }
    EXPECT_EQ(bad, 0);

    // the CPU's product over the dequantized activations
    nabla_tensor * yq = nabla_new_tensor_4d(c, NABLA_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3]);
    nabla_get_type_traits(NABLA_TYPE_F8_E4M3)->to_float(q.data(), (float *) yq->data, (int64_t) q.size());
    for (int64_t i = 0; i < nabla_nelements(yq); ++i) {
        ((float *) yq->data)[i] *= scale;
    }
    nabla_tensor * want = nabla_mul_mat(c, w, yq);
    nabla_tensor * mag = nabla_mul_mat(c, abs_weights(c, w), nabla_abs(c, yq));

    // the entry's layouts and calls
    const int64_t ne00 = w->ne[0], ne01 = w->ne[1], ne10 = y->ne[0], ne0 = dst->ne[0];
    const int64_t n = plan.n;
    lt_layout a = {CUDA_R_8F_E4M3, ne00, ne01, ne00};
    lt_layout b = {CUDA_R_8F_E4M3, ne10, n, ne10};
    lt_layout d = {CUDA_R_32F, ne0, n, ne0};
    if (plan.batch_count > 1) {
        a.batch = b.batch = d.batch = (int32_t) plan.batch_count;
        a.batch_stride = plan.a_stride;
        b.batch_stride = n * ne10;
        d.batch_stride = n * ne0;
    }
    const span a_mem = {w->data, nabla_nbytes(w), "the weights"};
    const span b_mem = {q.data(), q.size(), "the quantized activations"};
    const span d_mem = {dst->data, nabla_nbytes(dst), "dst"};
    std::memset(dst->data, 0xff, nabla_nbytes(dst));
    for (int64_t i = 0; i < plan.ncalls; ++i) {
        const char * A = (const char *) w->data + (i / plan.r3) * plan.a_call_stride;
        const uint8_t * B = q.data() + i * plan.b_call_stride;
        char * D = (char *) dst->data + i * plan.d_call_stride;
        host_lt_matmul(CUBLAS_OP_T, nullptr, &scale, 1.0f, A, a, B, b, 0.0f, D, d, a_mem, b_mem, d_mem);
    }
    tarn_test::cpu_compute(c, want);
    tarn_test::cpu_compute(c, mag);
    emu_mm::expect_near_cpu(want, mag, dst->data, EXACT);
}

TEST(CudaEmuCublas, Fp8QuantizersAndCublasLtArguments) {
    const fp8_case cases[] = {
        {"one matrix, one column", 32, 16, 1, 1, 1, 1, 1, layout::packed, 1, 1},
        {"channels folded into one batch, broadcast channels", 48, 16, 3, 2, 1, 4, 1, layout::packed, 1, 2},
        {"one weight matrix over samples: columns widened by the broadcast", 32, 32, 2, 1, 2, 3, 4, layout::packed, 1,
         2},
        {"channels and broadcast samples: a call per sample", 32, 16, 2, 2, 2, 2, 4, layout::gapped, 4, 2},
        {"permuted activations quantized in element order", 64, 16, 3, 2, 1, 2, 1, layout::permuted, 1, 2},
    };
    for (const fp8_case & r : cases) {
        SCOPED_TRACE(r.name);
        run_fp8_case(r);
    }
}

}   // namespace
