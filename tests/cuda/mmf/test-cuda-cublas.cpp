// The cuBLAS product's decisions without a GPU, on unallocated nodes and fake device entries: the
// compute type by weight type, device, precision and override (with the warning of an unknown
// value), the instance, the 512 MiB row blocks, the GEMM form with its strides, conversions and
// cuBLAS constants, the layout checks, and the pointer kernel's address rule run on the host
// against a plain loop over the matrix pairs.
#include "core/cuda-device-info.h"
#include "cuda-test-support.h"
#include "mmf/cuda-cublas-plan.h"
#include "mmf/cuda-cublas-ptrs.h"
#include "ops/convert/cuda-convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Value-initialised entry in which only the architecture, the warp size and the BF16 preference
// are set. Every other field stays zero, so a decision that starts reading another field needs it
// set here before the tables below mean anything.
nabla_cuda_device_entry device(int cc, bool prefer_bf16 = false) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.warp_size = 32;
    d.prefer_bf16_cublas = prefer_bf16;
    return d;
}

// Owns the context that all tensors of a test live in, so the returned pointers stay valid only
// while this object does. The tests use the tensors for shapes, strides, types and addresses and
// do not read elements through them.
struct nodes {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16, true);

    // dst = mul_mat(src0 [k, m] of type, src1 f32 [k, n]) at precision prec
    nabla_tensor * product(nabla_type type, int64_t k, int64_t m, int64_t n, int32_t prec = 0) {
        // Weights and activations share dimension 0 (k), the length the product sums over. The
        // result is therefore [m, n]: one row per weight row and one column per activation column.
        nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), type, k, m);
        nabla_tensor * b = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, k, n);
        nabla_tensor * d = nabla_mul_mat(ctx.get(), a, b);
        // The precision is a parameter of the finished node, which is why the decision functions
        // under test take dst beside the two sources.
        nabla_set_op_prec(d, prec);
        return d;
    }
    // Weight matrices of 64 x 16 and activation matrices of 64 x 8, giving results of [16, 8,
    // ne12, ne13]. Callers choose ne12 and ne13 as multiples of ne02 and ne03, because the ratios
    // become the broadcast factors r2 and r3.
    nabla_tensor * batched(nabla_type type, nabla_type src1_type, int64_t ne02, int64_t ne03, int64_t ne12,
                           int64_t ne13) {
        nabla_tensor * a = nabla_new_tensor_4d(ctx.get(), type, 64, 16, ne02, ne03);
        nabla_tensor * b = nabla_new_tensor_4d(ctx.get(), src1_type, 64, 8, ne12, ne13);
        return nabla_mul_mat(ctx.get(), a, b);
    }
};

TEST(CudaCublas, ComputeTypeByWeightsDevicePrecisionAndOverride) {
    nodes g;
    struct row {
        const char * name;
        nabla_type type;
        // Number of activation columns. The pairs 8/9 and 128/129 in the table sit on both sides
        // of the limit up to which bf16 weights keep BF16 on 750 and 610.
        int64_t ne11;
        int32_t prec;
        nabla_cuda_device_entry dev;
        // Null stands for an override that is not set.
        const char * override_value;
        nabla_type expect;
    };
    // The rows show an order of decisions. Weight type and device give a first choice, the
    // precision may change it, and a recognised override has the last word: f16 at precision 10
    // goes to F32, yet with "BF16" it ends at BF16. Letter case does not matter, and "AUTO" leaves
    // the choice as it was. Precisions 5, 10 and 15 have an effect here, while 12 has none.
    const row rows[] = {
        {"q4_0 on a GeForce 890", NABLA_TYPE_Q4_0, 16, 0, device(890), nullptr, NABLA_TYPE_F16},
        {"q4_0 on 1210", NABLA_TYPE_Q4_0, 16, 0, device(1210, true), nullptr, NABLA_TYPE_BF16},
        {"q4_0 on 610", NABLA_TYPE_Q4_0, 16, 0, device(610), nullptr, NABLA_TYPE_F32},
        {"fp8 on 890", NABLA_TYPE_F8_E4M3, 16, 0, device(890), nullptr, NABLA_TYPE_F16},
        {"bf16 on 750, 8 columns", NABLA_TYPE_BF16, 8, 0, device(750), nullptr, NABLA_TYPE_BF16},
        {"bf16 on 750, 9 columns", NABLA_TYPE_BF16, 9, 0, device(750), nullptr, NABLA_TYPE_F32},
        {"bf16 on 610, 128 columns", NABLA_TYPE_BF16, 128, 0, device(610), nullptr, NABLA_TYPE_BF16},
        {"bf16 on 610, 129 columns", NABLA_TYPE_BF16, 129, 0, device(610), nullptr, NABLA_TYPE_F32},
        {"bf16 on 860, many columns", NABLA_TYPE_BF16, 512, 0, device(860), nullptr, NABLA_TYPE_BF16},
        {"f16 on 750", NABLA_TYPE_F16, 16, 0, device(750), nullptr, NABLA_TYPE_F16},
        {"f16 on 610", NABLA_TYPE_F16, 16, 0, device(610), nullptr, NABLA_TYPE_F32},
        {"f16 precision 15 on 860", NABLA_TYPE_F16, 16, 15, device(860), nullptr, NABLA_TYPE_BF16},
        {"f16 precision 15 on 750", NABLA_TYPE_F16, 16, 15, device(750), nullptr, NABLA_TYPE_F32},
        {"bf16 precision 15 stays", NABLA_TYPE_BF16, 4, 15, device(750), nullptr, NABLA_TYPE_BF16},
        {"f16 precision 10", NABLA_TYPE_F16, 16, 10, device(890), nullptr, NABLA_TYPE_F32},
        {"q4_0 precision 5", NABLA_TYPE_Q4_0, 16, 5, device(890), nullptr, NABLA_TYPE_F32},
        {"f16 precision 12 changes nothing", NABLA_TYPE_F16, 16, 12, device(890), nullptr, NABLA_TYPE_F16},
        {"f32 stays", NABLA_TYPE_F32, 16, 0, device(890), nullptr, NABLA_TYPE_F32},
        {"override FP16 on f32", NABLA_TYPE_F32, 16, 0, device(890), "FP16", NABLA_TYPE_F16},
        {"override f16", NABLA_TYPE_F32, 16, 0, device(890), "f16", NABLA_TYPE_F16},
        {"override Fp32 on q4_0", NABLA_TYPE_Q4_0, 16, 0, device(890), "Fp32", NABLA_TYPE_F32},
        {"override f32", NABLA_TYPE_F16, 16, 0, device(890), "f32", NABLA_TYPE_F32},
        {"override BF16 after precision 10", NABLA_TYPE_F16, 16, 10, device(890), "BF16", NABLA_TYPE_BF16},
        {"override auto", NABLA_TYPE_Q4_0, 16, 0, device(890), "AUTO", NABLA_TYPE_F16},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_tensor * d = g.product(r.type, 256, 32, r.ne11, r.prec);
        // Created anew for each row and after the node is built, so the text holds only what this
        // one call logs. An empty text proves that null and every recognised spelling pass without
        // a warning.
        tarn_test::log_text_capture log;
        EXPECT_EQ(nabla_cuda_cublas_compute_type(d->src[0], d->src[1], d, r.dev, r.override_value), r.expect);
        EXPECT_EQ(log.text, "");
    }
}

TEST(CudaCublas, UnknownOverrideWarnsAndKeepsTheChoice) {
    nodes g;
    // Without an override this product computes in F16 on 890, as the first row of the table above
    // shows, so the same answer below means that the unknown value was ignored.
    const nabla_tensor * d = g.product(NABLA_TYPE_Q4_0, 256, 32, 16);
    tarn_test::log_text_capture log;
    EXPECT_EQ(nabla_cuda_cublas_compute_type(d->src[0], d->src[1], d, device(890), "Half"), NABLA_TYPE_F16);
    // The value is passed as "Half" and reported as "half": it is lowered before it is compared,
    // and the warning prints the lowered text.
    EXPECT_EQ(log.text, "nabla_cuda_mul_mat_cublas: unknown value for NABLA_CUDA_CUBLAS_COMPUTE_TYPE: half");
}

TEST(CudaCublas, InstanceOfExactF32AndOfOtherTypes) {
    nodes g;
    // F32 weights at precision 5 are the exact case. The instance is F32 whatever the override
    // says, whereas the compute type of an f32 product at precision 0 does follow "FP16".
    const nabla_tensor * exact = g.product(NABLA_TYPE_F32, 256, 32, 16, 5);
    tarn_test::log_text_capture log;
    EXPECT_EQ(nabla_cuda_cublas_instance(exact->src[0], exact->src[1], exact, device(890), "FP16"), NABLA_TYPE_F32);
    // An unknown value would leave a warning if it were looked at, so this call together with the
    // empty log shows that the exact case returns before the override is handled.
    EXPECT_EQ(nabla_cuda_cublas_instance(exact->src[0], exact->src[1], exact, device(890), "half"), NABLA_TYPE_F32);
    EXPECT_EQ(log.text, "");   // the override is not even read
    const nabla_tensor * f16 = g.product(NABLA_TYPE_F16, 256, 32, 16);
    // Outside the exact case the instance is the compute type: F16 by default for f16 weights on
    // 890, and whatever a valid override names.
    EXPECT_EQ(nabla_cuda_cublas_instance(f16->src[0], f16->src[1], f16, device(890), nullptr), NABLA_TYPE_F16);
    EXPECT_EQ(nabla_cuda_cublas_instance(f16->src[0], f16->src[1], f16, device(890), "bf16"), NABLA_TYPE_BF16);
    // a weight type no instance computes in
    nabla_tensor * i32 = g.product(NABLA_TYPE_F32, 256, 32, 16);
    // A shallow copy, so that only the argument carries the I32 type while the node keeps its
    // valid f32 source and the shapes still match.
    nabla_tensor w = *i32->src[0];
    w.type = NABLA_TYPE_I32;
    // With no override to turn the type into a supported one, I32 reaches the choice of instance
    // itself, which has to stop there.
    tarn_test::expect_fatal([&] { nabla_cuda_cublas_instance(&w, i32->src[1], i32, device(890), nullptr); },
                            "fatal error");
}

TEST(CudaCublas, RowBlocksKeepF32CopiesWithin512MiB) {
    nodes g;
    struct row {
        const char * name;
        nabla_type type;
        // k is the row length and m the number of rows. A block takes whole rows, so the bytes of
        // one f32 row, k * 4, decide how many fit.
        int64_t k, m;
        nabla_type instance;
        std::vector<int64_t> counts;   // rows per block; empty: whole
    };
    // 300,000,000 f16 values are 1,200,000,000 bytes as f32: 536870912 / 12000 = 44739 rows a block
    const row rows[] = {
        {"300M f16 at f32", NABLA_TYPE_F16, 3000, 100000, NABLA_TYPE_F32, {44739, 44739, 10522}},
        {"300M bf16 at f32", NABLA_TYPE_BF16, 3000, 100000, NABLA_TYPE_F32, {44739, 44739, 10522}},
        {"100M f16 at f32", NABLA_TYPE_F16, 1000, 100000, NABLA_TYPE_F32, {}},
        {"300M f16 at f16", NABLA_TYPE_F16, 3000, 100000, NABLA_TYPE_F16, {}},
        {"300M q8_0 at f32", NABLA_TYPE_Q8_0, 3008, 100000, NABLA_TYPE_F32, {}},
        {"one huge row", NABLA_TYPE_F16, 200000000, 1, NABLA_TYPE_F32, {}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        nabla_tensor * d = g.product(r.type, r.k, r.m, 4, 10);
        // The nodes have no memory, so made-up base addresses are needed for the offsets of the
        // blocks to be compared. They only take part in arithmetic.
        nabla_tensor * w = tarn_test::fake_data(d->src[0], 0x10000000);
        tarn_test::fake_data(d, 0x20000000);
        const std::vector<nabla_cuda_cublas_row_block> blocks = nabla_cuda_cublas_row_blocks(w, d, r.instance);
        // Has to stop the test on a mismatch, because the loop below indexes counts by the number
        // of blocks.
        ASSERT_EQ(blocks.size(), r.counts.size());
        int64_t start = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const nabla_cuda_cublas_row_block & b = blocks[i];
            EXPECT_EQ(b.src0.ne[1], r.counts[i]);
            EXPECT_EQ(b.src0.ne[0], r.k);
            // Weight rows lie nb[1] apart in the source type, not in f32. For 3000 f16 values that
            // is 6000 bytes, so the second block begins 44739 * 6000 = 268,434,000 bytes in.
            EXPECT_EQ(b.src0.data, (char *) w->data + start * (int64_t) w->nb[1]);
            EXPECT_EQ(b.src0.nb[1], w->nb[1]);
            EXPECT_EQ(b.dst.ne[0], r.counts[i]);
            EXPECT_EQ(b.dst.ne[1], 4);
            // A weight row yields one element in every result column, so the result of a block
            // moves along dimension 0 by 4 bytes a row: 44739 * 4 = 178,956 bytes for the second
            // block. The column stride stays that of the full result.
            EXPECT_EQ(b.dst.data, (char *) d->data + start * (int64_t) sizeof(float));
            EXPECT_EQ(b.dst.nb[1], d->nb[1]);
            // each block's result rows are strided: the F32 instance takes them
            const nabla_cuda_cublas_gemm_plan p =
                nabla_cuda_plan_cublas_gemm(&b.src0, d->src[1], &b.dst, NABLA_TYPE_F32, 890);
            EXPECT_EQ(p.m, r.counts[i]);
            // The GEMM computes only the rows of its block but still steps over full columns of
            // r.m elements. That is how the blocks fill their slices of one result without
            // overwriting each other.
            EXPECT_EQ(p.ldc, r.m);
            start += r.counts[i];
        }
        // The blocks follow each other without a gap and end at the last row. An empty list means
        // that the product runs in one piece.
        EXPECT_TRUE(blocks.empty() || start == r.m);
    }
    // Weights within the limit report all of their rows as one block.
    EXPECT_EQ(nabla_cuda_cublas_rows_per_block(g.product(NABLA_TYPE_F16, 1000, 100000, 4)->src[0]), 100000);
}

TEST(CudaCublas, GemmFormsStridesAndConversions) {
    nodes g;
    struct row {
        const char * name;
        // The destination node carries both sources, so a case can swap in a view as src[1] and
        // still describe the whole product by one pointer.
        nabla_tensor * dst;
        nabla_type instance;
        nabla_cuda_cublas_form form;
        // convert means that the operand is first copied into the compute type. The strided flag
        // belongs to that copy: its source has gaps or reordered strides, and the copy comes out
        // packed.
        bool convert_a, strided_a, convert_b, strided_b;
        // Leading dimensions count elements, not bytes, as cuBLAS expects them.
        int64_t lda, ldb;
        // Broadcast factors ne12 / ne02 and ne13 / ne03. Any factor above 1 repeats weight
        // matrices, which a constant stride between matrices cannot express.
        int64_t r2, r3;
        // Elements from one matrix to the next. The other forms leave them at 0 in the table, and
        // they are not compared there.
        int64_t sma, smb;   // strided form
    };
    // activations [64, 8, 3, 2] inside [64, 8, 4, 2]: a gap between the batches of dimension 3
    nabla_tensor * whole = nabla_new_tensor_4d(g.ctx.get(), NABLA_TYPE_F32, 64, 8, 4, 2);
    // The view keeps the parent's nb[3], which spans four matrices, but has only three in
    // dimension 2. Counted in matrices, the batches start at 0, 1, 2, 4, 5, 6, and no single
    // stride visits them.
    nabla_tensor * gap = nabla_view_4d(g.ctx.get(), whole, 64, 8, 3, 2, whole->nb[1], whole->nb[2], whole->nb[3], 0);
    nabla_tensor * gap_f32 = g.batched(NABLA_TYPE_F32, NABLA_TYPE_F32, 3, 2, 3, 2);
    // The node is built from packed activations of the same shape and the source is exchanged
    // afterwards, so only the strides differ from an ordinary product.
    gap_f32->src[1] = gap;
    nabla_tensor * gap_f16 = g.batched(NABLA_TYPE_F16, NABLA_TYPE_F32, 3, 2, 3, 2);
    // The same view, but an F16 product copies the f32 activations. The copy is packed, the gap
    // disappears, and one stride is enough again.
    gap_f16->src[1] = gap;
    // activations [64, 8, 3] as a permutation of [64, 3, 8]: columns 3 rows apart
    nabla_tensor * permuted = g.batched(NABLA_TYPE_F32, NABLA_TYPE_F32, 3, 1, 3, 1);
    // After the permutation the columns of one matrix lie 3 * 64 = 192 elements apart, while the
    // next matrix starts only 64 elements on. The matrices interleave, which a GEMM accepts as
    // long as ldb is 192 and smb is 64, so f32 data needs no copy.
    permuted->src[1] =
        nabla_permute(g.ctx.get(), nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F32, 64, 3, 8), 0, 2, 1, 3);
    // One matrix pair takes the single form. Batches take the strided form when both operands can
    // be walked with one stride and nothing is broadcast, and the pointer array otherwise. The
    // stride may come from dimension 3, as in the case where dimension 2 has length 1.
    const row rows[] = {
        {"one matrix, f32", g.product(NABLA_TYPE_F32, 64, 16, 8), NABLA_TYPE_F32, nabla_cuda_cublas_form::single, false,
         false, false, false, 64, 64, 1, 1, 0, 0},
        {"one matrix, q4_0 at f16", g.product(NABLA_TYPE_Q4_0, 256, 16, 8), NABLA_TYPE_F16,
         nabla_cuda_cublas_form::single, true, false, true, false, 256, 256, 1, 1, 0, 0},
        {"ne12 4 over ne02 2", g.batched(NABLA_TYPE_F16, NABLA_TYPE_F32, 2, 1, 4, 1), NABLA_TYPE_F16,
         nabla_cuda_cublas_form::pointer_array, false, false, true, false, 64, 64, 2, 1, 0, 0},
        {"ne13 2 over ne03 1", g.batched(NABLA_TYPE_F32, NABLA_TYPE_F32, 3, 1, 3, 2), NABLA_TYPE_F32,
         nabla_cuda_cublas_form::pointer_array, false, false, false, false, 64, 64, 1, 2, 0, 0},
        {"unbroadcast contiguous", g.batched(NABLA_TYPE_F16, NABLA_TYPE_F32, 3, 2, 3, 2), NABLA_TYPE_F16,
         nabla_cuda_cublas_form::strided_batched, false, false, true, false, 64, 64, 1, 1, 64 * 16, 64 * 8},
        {"batches over dimension 3", g.batched(NABLA_TYPE_F32, NABLA_TYPE_F32, 1, 3, 1, 3), NABLA_TYPE_F32,
         nabla_cuda_cublas_form::strided_batched, false, false, false, false, 64, 64, 1, 1, 64 * 16, 64 * 8},
        {"gap between f32 batches", gap_f32, NABLA_TYPE_F32, nabla_cuda_cublas_form::pointer_array, false, false, false,
         false, 64, 64, 1, 1, 0, 0},
        {"gap between batches packed at f16", gap_f16, NABLA_TYPE_F16, nabla_cuda_cublas_form::strided_batched, false,
         false, true, true, 64, 64, 1, 1, 64 * 16, 64 * 8},
        {"permuted activations read in place", permuted, NABLA_TYPE_F32, nabla_cuda_cublas_form::strided_batched, false,
         false, false, false, 64, 64 * 3, 1, 1, 64 * 16, 64},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_cublas_gemm_plan p =
            nabla_cuda_plan_cublas_gemm(r.dst->src[0], r.dst->src[1], r.dst, r.instance, 890);
        EXPECT_EQ(p.form, r.form);
        EXPECT_EQ(p.a.convert, r.convert_a);
        EXPECT_EQ(p.a.convert_strided, r.strided_a);
        EXPECT_EQ(p.b.convert, r.convert_b);
        EXPECT_EQ(p.b.convert_strided, r.strided_b);
        // The weights are the first operand: their rows give m, the activation columns give n, and
        // k is the row length that both share.
        EXPECT_EQ(p.m, r.dst->src[0]->ne[1]);
        EXPECT_EQ(p.n, r.dst->src[1]->ne[1]);
        EXPECT_EQ(p.k, r.dst->src[1]->ne[0]);
        EXPECT_EQ(p.lda, r.lda);
        EXPECT_EQ(p.ldb, r.ldb);
        EXPECT_EQ(p.ldc, r.dst->ne[0]);
        EXPECT_EQ(p.r2, r.r2);
        EXPECT_EQ(p.r3, r.r3);
        // Counts activation matrices, not weight matrices: 4 activation matrices over 2 weight
        // matrices are a batch of 4.
        EXPECT_EQ(p.batch, r.dst->src[1]->ne[2] * r.dst->src[1]->ne[3]);
        if (r.form == nabla_cuda_cublas_form::strided_batched) {
            EXPECT_EQ(p.sma, r.sma);
            EXPECT_EQ(p.smb, r.smb);
            // The result is packed, so its matrices are 16 * 8 = 128 elements apart in every
            // strided case here.
            EXPECT_EQ(p.smc, r.dst->ne[1] * r.dst->ne[0]);
        }
        if (r.form == nabla_cuda_cublas_form::pointer_array) {
            // byte strides of what the GEMM reads, in the compute type
            const size_t ts = nabla_type_size(r.instance);
            // The type size is that of the compute type, since converted operands are read from
            // the copy. An activation matrix of 64 * 8 values takes 1024 bytes at f16, although
            // its f32 source takes 2048.
            EXPECT_EQ(p.nb02, (size_t) p.a.s2 * ts);
            EXPECT_EQ(p.nb12, (size_t) p.b.s2 * ts);
            EXPECT_EQ(p.nb13, (size_t) p.b.s3 * ts);
            // The grid rounds up to whole blocks of 16 threads, x over ne13 and y over ne12. Four
            // activation matrices give (4 + 15) / 16 = 1 block, whose surplus threads have no
            // matrix to handle.
            EXPECT_EQ(p.ptrs_grid.x, (unsigned) ((r.dst->src[1]->ne[3] + 15) / 16));
            EXPECT_EQ(p.ptrs_grid.y, (unsigned) ((r.dst->src[1]->ne[2] + 15) / 16));
            EXPECT_EQ(p.ptrs_block.x, 16u);
            EXPECT_EQ(p.ptrs_block.y, 16u);
            EXPECT_EQ(p.ptrs_block.z, 1u);
        }
    }
}

TEST(CudaCublas, InstancesTypesComputeAndResult) {
    // Checked while compiling, so a header with other values stops the build before any test runs.
    static_assert(CUDA_R_32F == 0 && CUDA_R_16F == 2 && CUDA_R_16BF == 14, "cuBLAS data types");
    static_assert(CUBLAS_COMPUTE_16F == 64 && CUBLAS_COMPUTE_32F == 68 && CUBLAS_COMPUTE_32F_PEDANTIC == 69,
                  "cuBLAS compute types");
    static_assert(CUBLAS_GEMM_DEFAULT == -1 && CUBLAS_GEMM_DEFAULT_TENSOR_OP == 99, "cuBLAS algorithms");
    nodes g;
    struct row {
        const char * name;
        nabla_tensor * dst;
        nabla_type instance;
        int cc;
        cudaDataType_t ab, c;
        cublasComputeType_t compute;
        cublasGemmAlgo_t algo;
        bool f16_result, half_scale, pedantic;
    };
    // Weights broadcast 2 over 4 put this product in the pointer array form, which makes the check
    // of the result strides at the end of the loop run for the f16 rows.
    nabla_tensor * batched = g.batched(NABLA_TYPE_F16, NABLA_TYPE_F32, 2, 1, 4, 1);
    // The two f16 rows share one node and differ only in the architecture: 890 computes and stores
    // in 16 bits, while 700 reads 16-bit operands but computes and stores in 32. The scale factors
    // have to follow the compute type, hence half_scale only beside CUBLAS_COMPUTE_16F. Precision
    // 5 on f32 changes both the compute type to pedantic and the algorithm to the default one.
    const row rows[] = {
        {"f32", g.product(NABLA_TYPE_F32, 64, 16, 8), NABLA_TYPE_F32, 890, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
         CUBLAS_GEMM_DEFAULT_TENSOR_OP, false, false, false},
        {"f32 precision 5", g.product(NABLA_TYPE_F32, 64, 16, 8, 5), NABLA_TYPE_F32, 890, CUDA_R_32F, CUDA_R_32F,
         CUBLAS_COMPUTE_32F_PEDANTIC, CUBLAS_GEMM_DEFAULT, false, false, true},
        {"f16 on 890", batched, NABLA_TYPE_F16, 890, CUDA_R_16F, CUDA_R_16F, CUBLAS_COMPUTE_16F,
         CUBLAS_GEMM_DEFAULT_TENSOR_OP, true, true, false},
        {"f16 on 700", batched, NABLA_TYPE_F16, 700, CUDA_R_16F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
         CUBLAS_GEMM_DEFAULT_TENSOR_OP, false, false, false},
        {"bf16", g.product(NABLA_TYPE_BF16, 64, 16, 8), NABLA_TYPE_BF16, 890, CUDA_R_16BF, CUDA_R_32F,
         CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP, false, false, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_cublas_gemm_plan p =
            nabla_cuda_plan_cublas_gemm(r.dst->src[0], r.dst->src[1], r.dst, r.instance, r.cc);
        EXPECT_EQ(p.ab_type, r.ab);
        EXPECT_EQ(p.c_type, r.c);
        EXPECT_EQ(p.compute, r.compute);
        EXPECT_EQ(p.algo, r.algo);
        EXPECT_EQ(p.f16_result, r.f16_result);
        EXPECT_EQ(p.half_scale, r.half_scale);
        EXPECT_EQ(p.pedantic, r.pedantic);
        if (p.form == nabla_cuda_cublas_form::pointer_array) {
            // a 16-bit result buffer has half the bytes between matrices
            const size_t div = r.f16_result ? 2 : 1;
            // For the f16 node dst->nb[2] is 16 * 8 * 4 = 512 bytes, so matrices in the 16-bit
            // buffer are 256 bytes apart on 890 and 512 on 700.
            EXPECT_EQ(p.nbd2, r.dst->nb[2] / div);
            EXPECT_EQ(p.nbd3, r.dst->nb[3] / div);
        }
    }
}

TEST(CudaCublas, LayoutChecksAreFatal) {
    nodes g;
    nabla_tensor * d = g.product(NABLA_TYPE_F16, 64, 16, 8);
    nabla_tensor rows_strided = *d;
    rows_strided.ne[0] = 8;   // the first 8 rows of each column, as a row block
    // The leading dimension comes from the column stride, not from ne[0]: nb[1] is still 64 bytes,
    // which is 16 floats. Row blocks rely on the F32 instance accepting this.
    EXPECT_EQ(nabla_cuda_plan_cublas_gemm(d->src[0], d->src[1], &rows_strided, NABLA_TYPE_F32, 890).ldc, 16);
    // The same destination is refused for F16, which demands full contiguity. Row blocks therefore
    // work only with the F32 instance.
    tarn_test::expect_fatal(
        [&] { nabla_cuda_plan_cublas_gemm(d->src[0], d->src[1], &rows_strided, NABLA_TYPE_F16, 890); },
        tarn_test::assert_text(
            "nabla_is_contiguous(dst) || (compute_type == NABLA_TYPE_F32 && nabla_is_contiguous_1(dst))"));
    // The transposed tensor has the expected shape [64, 16], but neighbouring elements are 16 * 4
    // = 64 bytes apart. Only the check of the element stride can object to it.
    nabla_tensor * t = nabla_transpose(g.ctx.get(), nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 16, 64));
    tarn_test::expect_fatal([&] { nabla_cuda_plan_cublas_gemm(t, d->src[1], d, NABLA_TYPE_F32, 890); },
                            tarn_test::assert_text("nb00 == src0_ts"));
    nabla_tensor * b3 = g.batched(NABLA_TYPE_F32, NABLA_TYPE_F32, 3, 1, 3, 1);
    nabla_tensor a2 = *b3->src[0];
    // Changed on a copy of valid weights: 3 activation matrices over 2 weight matrices leave a
    // remainder of 1.
    a2.ne[2] = 2;
    tarn_test::expect_fatal([&] { nabla_cuda_plan_cublas_gemm(&a2, b3->src[1], b3, NABLA_TYPE_F32, 890); },
                            tarn_test::assert_text("ne12 % ne02 == 0"));
}

// Every thread of the rounded-up grid, run on the host, against a loop over the matrix pairs.
TEST(CudaCublas, PointerKernelAddressRule) {
    struct row {
        const char * name;
        int64_t ne02, ne03, ne12, ne13;
        // Byte strides of the result are passed straight to the kernel function, so they need not
        // match the node that is built below for the grid.
        size_t nbd2, nbd3;
    };
    // Each case broadcasts in dimension 2 or 3, since otherwise the plan would not choose the
    // pointer array. With ne12 = 40 the grid has (40 + 15) / 16 = 3 blocks in y, so 48 threads
    // cover 40 matrices; with ne13 = 18 it has 2 blocks in x, so 32 threads cover 18.
    const row rows[] = {
        {"r2 3, r3 2", 2, 2, 6, 4, 4096, 4096 * 6},
        {"r2 2 over a grid of three rows of blocks", 20, 1, 40, 1, 512, 512 * 40},
        {"r3 3 over two columns of blocks", 1, 6, 2, 18, 256, 512},
        {"halved result strides", 2, 1, 4, 3, 2048, 8192},
    };
    nodes g;
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const int64_t r2 = r.ne12 / r.ne02;
        const int64_t r3 = r.ne13 / r.ne03;
        const int64_t ne23 = r.ne12 * r.ne13;
        // The extra 8 and 4 bytes keep the dimension 3 strides from being a multiple of the
        // dimension 2 ones. An address rule that took the matrices for packed would miss the
        // expected pointers.
        const size_t nb02 = 1000, nb03 = 1000 * (size_t) r.ne02 + 8, nb12 = 700, nb13 = 700 * (size_t) r.ne12 + 4;
        const char * src0 = (const char *) 0x10000000;
        const char * src1 = (const char *) 0x20000000;
        char * dst = (char *) 0x30000000;
        // the plan's grid for these sizes
        nabla_tensor * d = g.batched(NABLA_TYPE_F32, NABLA_TYPE_F32, r.ne02, r.ne03, r.ne12, r.ne13);
        const nabla_cuda_cublas_gemm_plan p = nabla_cuda_plan_cublas_gemm(d->src[0], d->src[1], d, NABLA_TYPE_F32, 890);
        // Must hold before the loops, which take the grid and block sizes from the plan.
        ASSERT_EQ(p.form, nabla_cuda_cublas_form::pointer_array);
        EXPECT_EQ(p.r2, r2);
        EXPECT_EQ(p.r3, r3);
        // The first ne23 entries are for the weights and the next ne23 for the activations. Each
        // vector has one more slot that starts as null and has to stay so.
        std::vector<const void *> ptrs_src((size_t) (2 * ne23 + 1), nullptr);
        std::vector<void *> ptrs_dst((size_t) (ne23 + 1), nullptr);
        for (unsigned bx = 0; bx < p.ptrs_grid.x; ++bx) {
            for (unsigned by = 0; by < p.ptrs_grid.y; ++by) {
                for (unsigned tx = 0; tx < p.ptrs_block.x; ++tx) {
                    for (unsigned ty = 0; ty < p.ptrs_block.y; ++ty) {
                        // The block index times the block size plus the thread index gives the
                        // matrix numbers, x for i13 and y for i12. Threads beyond ne13 or ne12
                        // must return without writing: in the case of 40 matrices, thread y = 40
                        // would otherwise hit slot 40, the extra slot of ptrs_dst.
                        nabla_cuda_batched_ptrs_thread(bx * p.ptrs_block.x + tx, by * p.ptrs_block.y + ty, src0, src1,
                                                       dst, ptrs_src.data(), ptrs_dst.data(), r.ne12, r.ne13, ne23,
                                                       nb02, nb03, nb12, nb13, r.nbd2, r.nbd3, r2, r3);
                    }
                }
            }
        }
        EXPECT_EQ(ptrs_src[(size_t) (2 * ne23)], nullptr);   // nothing past the arrays
        EXPECT_EQ(ptrs_dst[(size_t) ne23], nullptr);
        // Runs with i12 fastest, so it equals i13 * ne12 + i12, the slot that the kernel must use
        // for this pair.
        int64_t n = 0;
        for (int64_t i13 = 0; i13 < r.ne13; ++i13) {
            for (int64_t i12 = 0; i12 < r.ne12; ++i12, ++n) {
                // the weight matrix that activation matrix (i12, i13) is multiplied with
                const int64_t w2 = i12 * r.ne02 / r.ne12;
                // Computed from the sizes and not from r2 and r3, as a second way to the same
                // index. With 2 weight matrices over 6, i12 = 0 to 2 use matrix 0 and 3 to 5 use
                // matrix 1, so neighbours share a matrix and do not alternate.
                const int64_t w3 = i13 * r.ne03 / r.ne13;
                EXPECT_EQ(ptrs_src[(size_t) n], src0 + w2 * nb02 + w3 * nb03) << i12 << " " << i13;
                EXPECT_EQ(ptrs_src[(size_t) (ne23 + n)], src1 + i12 * nb12 + i13 * nb13) << i12 << " " << i13;
                EXPECT_EQ(ptrs_dst[(size_t) n], dst + i12 * r.nbd2 + i13 * r.nbd3) << i12 << " " << i13;
            }
        }
    }
    // the kernel's launcher links for the build's architectures
    EXPECT_NE((void *) &nabla_cuda_compute_batched_ptrs, nullptr);
}

}   // namespace

namespace {

// Every weight type reaches an instance whose converters exist, on every kind of device, except
// these five, which have no converter at all: the support answer must keep their products (q8_K's
// above all, whose type the quantized kernels know) away from cuBLAS, which stops on them.
TEST(CudaCublas, EveryWeightTypeHasTheConvertersOfItsInstance) {
    nodes g;
    // These devices lead to different instances for the same weights: q4_0, for example, goes to
    // F32 on 610, F16 on 890 and BF16 on 1210, so each kind of converter is looked up.
    const nabla_cuda_device_entry devices[] = {device(610), device(750), device(890), device(1210, true)};
    std::vector<std::string> without;
    for (int ti = 0; ti < NABLA_TYPE_COUNT; ++ti) {
        const nabla_type type = (nabla_type) ti;
        // Types without a size cannot form a tensor, and types such as I32 would stop the test,
        // since choosing an instance for them is fatal.
        if (nabla_type_size(type) == 0 ||
            !(nabla_is_quantized(type) || type == NABLA_TYPE_F16 || type == NABLA_TYPE_BF16 || type == NABLA_TYPE_F32 ||
              type == NABLA_TYPE_F8_E4M3)) {
            continue;
        }
        // A multiple of the block size, so that a row of any quantized type consists of whole
        // blocks.
        const int64_t k = 256 * nabla_blck_size(type);
        const nabla_tensor * d = g.product(type, k, 4, 4);
        bool has_all = true;
        for (const nabla_cuda_device_entry & dev : devices) {
            const nabla_type instance = nabla_cuda_cublas_instance(d->src[0], d->src[1], d, dev, nullptr);
            // Weights already in the compute type are read in place and need no converter.
            if (instance == type) {
                continue;
            }
            // Only the lookup for f16 depends on the architecture; the other two go by the type
            // alone. One missing converter on one device is enough to put the type on the list.
            const bool has = instance == NABLA_TYPE_F16    ? nabla_cuda_get_to_fp16_for_cc(type, dev.cc) != nullptr
                             : instance == NABLA_TYPE_BF16 ? nabla_cuda_get_to_bf16(type) != nullptr
                                                           : nabla_cuda_get_to_fp32(type) != nullptr;
            has_all = has_all && has;
        }
        if (!has_all) {
            without.push_back(nabla_type_name(type));
        }
    }
    // The names are collected in enum order and compared as a whole. A new weight type without a
    // converter, or a converter added for one of these five, fails here, and the support answer
    // must then be changed along with the list.
    EXPECT_EQ(without, (std::vector<std::string>{"q8_1", "q8_K", "tq1_0", "tq2_0", "mxfp8"}));
}

}   // namespace
