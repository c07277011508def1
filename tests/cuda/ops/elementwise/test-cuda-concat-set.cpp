// CONCAT and SET without a GPU: the concatenation planner on nodes built with the tensor library
// (which path, the carrier, rows in carriers, capped grids) with its kernels' threads run on host
// memory against the CPU backend's concatenation, and the region a SET node writes.
#include "cuda-test-support.h"
#include "ops/elementwise/cuda-concat-plan.h"
#include "ops/convert/cuda-set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::cpu_compute;
using tarn_test::ctx_ptr;
using tarn_test::expect_fatal;
using tarn_test::make_ctx;

using path = nabla_cuda_concat_path;
// Writes the low byte of successive draws over the whole tensor, so a float tensor can hold NaN
// bit patterns. Results made from such data must be compared as bytes, because a NaN is unequal to
// itself even after a correct copy.
void fill_bytes(nabla_tensor * t, std::mt19937 & rng) {
    uint8_t * p = (uint8_t *) t->data;
    for (size_t i = 0; i < nabla_nbytes(t); ++i) {
        p[i] = (uint8_t) rng();
    }
}

// Runs every thread of a dense plan's launches (one per slice) into dst.
template <typename T> void host_dense(const nabla_cuda_concat_plan & p, const nabla_tensor * dst) {
    // T has to be as wide as the plan's carrier: ne00c and ne0c count carriers along dimension 0,
    // not tensor elements.
    const nabla_tensor * s0 = dst->src[0];
    const nabla_tensor * s1 = dst->src[1];
    // One launch covers a three-dimensional slice. For f16 rows of 3 and 5 with two rows that is 8
    // * 2 * 1 = 16 indices; for q8_0 rows of 102 bytes with three rows it is 306.
    const int64_t n = p.ne0c * p.ne1 * p.ne2;
    for (int64_t i3 = 0; i3 < p.ne3; ++i3) {
        // Slices are found through separate byte strides, since a source and the destination
        // differ in size along the joined dimension. The element function then works with
        // slice-local pointers and a slice-local index.
        const T * x = (const T *) ((const char *) s0->data + i3 * p.nb03);
        const T * y = (const T *) ((const char *) s1->data + i3 * p.nb13);
        T * d = (T *) ((char *) dst->data + i3 * p.nb3);
        for (int64_t i = 0; i < n; ++i) {
            nabla_cuda_concat_cont_elem<T>(p.dim, i, x, y, d, p.ne00c, p.ne01, p.ne02, p.ne0c, p.ne1, p.ne2);
        }
    }
}

// Runs every block of a strided plan's grid, each walking its rows as the kernel's loops do.
template <typename T> void host_strided(const nabla_cuda_concat_plan & p, const nabla_tensor * dst) {
    const nabla_cuda_concat_strided_args & a = p.strided;
    // A block starts at its own (bx, by, bz) and steps by the grid size, so the blocks share out
    // the rows without overlap even when the grid is smaller than the extents. With 70000 planes
    // and grid.y 65535, block 4464 handles planes 4464 and 69999, while block 4465 handles plane
    // 4465 alone. Without the step the last 4465 planes would stay unwritten.
    for (uint32_t bz = 0; bz < p.grid.z; ++bz)
        for (uint32_t by = 0; by < p.grid.y; ++by)
            for (uint32_t bx = 0; bx < p.grid.x; ++bx)
                for (int64_t i3 = bz; i3 < a.ne3; i3 += p.grid.z)
                    for (int64_t i2 = by; i2 < a.ne2; i2 += p.grid.y)
                        for (int64_t i1 = bx; i1 < a.ne1; i1 += p.grid.x)
                            for (uint32_t t = 0; t < 256; ++t)
                                nabla_cuda_concat_strided_row<T>(
                                    p.dim, i1, i2, i3, t, 256, (const char *) dst->src[0]->data,
                                    (const char *) dst->src[1]->data, (char *) dst->data, a);
}

// Looks at plan fields alone: no kernel thread runs and no tensor value is read, so the sources
// are not filled.
TEST(CudaConcatPlan, Paths) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    // dim 3, both contiguous: two copies of 96 and 480 bytes
    nabla_tensor * a = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 4, 3, 2, 1);
    nabla_tensor * b = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 4, 3, 2, 5);
    const nabla_cuda_concat_plan copies = nabla_cuda_plan_concat(nabla_concat(c, a, b, 3));
    EXPECT_EQ(copies.path, path::copies);
    // 4 * 3 * 2 floats take 96 bytes, and the second source has five such slices, 480 bytes. Along
    // the outermost dimension two contiguous sources simply follow one another, which is why plain
    // copies are enough.
    EXPECT_EQ(copies.size0, 96u);
    EXPECT_EQ(copies.size1, 480u);
    // f16 rows of 3 and 5 along dim 0: destination rows of 8 two-byte carriers
    const nabla_cuda_concat_plan f16 = nabla_cuda_plan_concat(
        nabla_concat(c, nabla_new_tensor_2d(c, NABLA_TYPE_F16, 3, 2), nabla_new_tensor_2d(c, NABLA_TYPE_F16, 5, 2), 0));
    EXPECT_EQ(f16.path, path::dense);
    EXPECT_EQ(f16.carrier, 2u);
    EXPECT_EQ(f16.ne00c, 3);
    EXPECT_EQ(f16.ne0c, 8);
    EXPECT_EQ(f16.grid.x, 1u);
    // q8_0 rows of 64 and 32 values move as bytes: 68 then 34 of each 102-byte row
    const nabla_cuda_concat_plan q = nabla_cuda_plan_concat(nabla_concat(
        c, nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 64, 3), nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 32, 3), 0));
    EXPECT_EQ(q.path, path::dense);
    EXPECT_EQ(q.carrier, 1u);
    // A q8_0 block packs 32 values into 34 bytes, so 64 values are two blocks, 68 bytes. Single
    // values have no byte position of their own, hence extents in bytes.
    EXPECT_EQ(q.ne00c, 68);
    EXPECT_EQ(q.ne0c, 102);
    // a permuted i32 source takes the strided kernel
    nabla_tensor * base = nabla_new_tensor_3d(c, NABLA_TYPE_I32, 4, 5, 6);
    nabla_tensor * perm = nabla_permute(c, base, 1, 0, 2, 3);   // extents 5, 4, 6
    const nabla_cuda_concat_plan s =
        nabla_cuda_plan_concat(nabla_concat(c, perm, nabla_new_tensor_3d(c, NABLA_TYPE_I32, 5, 4, 2), 2));
    EXPECT_EQ(s.path, path::strided);
    // The grid follows the destination's outer extents: ne1 = 4, ne2 = 6 + 2 = 8 after joining
    // along dimension 2, and ne3 = 1. Dimension 0 is left to the threads inside a block.
    EXPECT_EQ(s.grid.x, 4u);
    EXPECT_EQ(s.grid.y, 8u);
    EXPECT_EQ(s.grid.z, 1u);
    // grid y and z are capped at 65535; the kernel walks the rest
    nabla_tensor * tall = nabla_permute(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 70000, 2, 1), 2, 0, 1, 3);
    // The permutation turns extents (70000, 2, 1) into (2, 1, 70000). If the long axis were not in
    // dimension 2, the cap checked below would not be reached, so the test stops here.
    ASSERT_EQ(tall->ne[2], 70000);
    const nabla_cuda_concat_plan capped =
        nabla_cuda_plan_concat(nabla_concat(c, tall, nabla_new_tensor_3d(c, NABLA_TYPE_F32, 3, 1, 70000), 0));
    EXPECT_EQ(capped.path, path::strided);
    EXPECT_EQ(capped.grid.x, 1u);
    EXPECT_EQ(capped.grid.y, 65535u);
    EXPECT_EQ(capped.grid.z, 1u);
}

// Concatenation moves bits without interpreting them, so types of equal size share a carrier and a
// quantized type falls back to single bytes. Rows of 64 values are whole blocks for Q4_0 too.
TEST(CudaConcatPlan, CarrierByTypeSize) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    const struct {
        nabla_type type;
        size_t carrier;
    } rows[] = {{NABLA_TYPE_I64, 8}, {NABLA_TYPE_F64, 8},  {NABLA_TYPE_I8, 1},  {NABLA_TYPE_F8_E4M3, 1},
                {NABLA_TYPE_F16, 2}, {NABLA_TYPE_BF16, 2}, {NABLA_TYPE_I16, 2}, {NABLA_TYPE_F32, 4},
                {NABLA_TYPE_I32, 4}, {NABLA_TYPE_Q4_0, 1}};
    for (const auto & r : rows) {
        SCOPED_TRACE(nabla_type_name(r.type));
        nabla_tensor * x = nabla_new_tensor_2d(c, r.type, 64, 2);
        nabla_tensor * node = tarn_test::dup_node(c, NABLA_OP_CONCAT, x, nabla_new_tensor_2d(c, r.type, 64, 2));
        // dup_node is given no dimension, so the word from which the planner takes it is written
        // by hand.
        node->op_params[0] = 1;
        EXPECT_EQ(nabla_cuda_plan_concat(node).carrier, r.carrier);
    }
}

// The nodes are built outside the lambdas, with just the planner call inside, so the fatal report
// being matched comes from the planner and not from a constructor.
TEST(CudaConcatPlan, RefusedInputs) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    // a q8_0 source not dense in dimensions 0 to 2 (dimensions 1 and 2 exchanged)
    nabla_tensor * q = nabla_permute(c, nabla_new_tensor_3d(c, NABLA_TYPE_Q8_0, 64, 3, 4), 0, 2, 1, 3);
    nabla_tensor * q_node = nabla_concat(c, q, nabla_new_tensor_3d(c, NABLA_TYPE_Q8_0, 64, 2, 3), 1);
    expect_fatal([&] { (void) nabla_cuda_plan_concat(q_node); }, assert_text("nabla_is_contiguous_to_3(src0)"));
    // a quantized concatenation along dim 3 needs contiguous sources
    nabla_tensor * q3 = nabla_permute(c, nabla_new_tensor_4d(c, NABLA_TYPE_Q8_0, 64, 3, 4, 1), 0, 2, 1, 3);
    nabla_tensor * q3_node = nabla_concat(c, q3, nabla_new_tensor_4d(c, NABLA_TYPE_Q8_0, 64, 4, 3, 2), 3);
    // Along dimension 3 the requirement covers the whole source instead of its first three
    // dimensions, hence a different condition in the expected text.
    expect_fatal([&] { (void) nabla_cuda_plan_concat(q3_node); }, assert_text("nabla_is_contiguous(src0)"));
    nabla_tensor * mixed = tarn_test::dup_node(c, NABLA_OP_CONCAT, nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4),
                                               nabla_new_tensor_1d(c, NABLA_TYPE_F16, 4));
    expect_fatal([&] { (void) nabla_cuda_plan_concat(mixed); }, assert_text("src0->type == src1->type"));
    nabla_tensor * dim = tarn_test::dup_node(c, NABLA_OP_CONCAT, nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4),
                                             nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4));
    // Valid dimensions are 0 to 3, so 4 is the first one out of range. Its report is a message,
    // not a failed condition, and is passed without assert_text.
    dim->op_params[0] = 4;
    expect_fatal([&] { (void) nabla_cuda_plan_concat(dim); }, "Invalid dim: 4");
}

// The planned kernels' threads give the CPU's concatenation byte for byte.
TEST(CudaConcatRun, ThreadsAsTheCpu) {
    ctx_ptr ctx = make_ctx(16);
    nabla_context * c = ctx.get();
    std::mt19937 rng(4);
    // Extents left out become 1, so {3, 2} gives 3 x 2 x 1 x 1. The tensor is filled at once, and
    // permuted views made from it later see the same bytes.
    auto t = [&](nabla_type type, std::initializer_list<int64_t> ne) {
        std::vector<int64_t> e(ne);
        e.resize(4, 1);
        nabla_tensor * x = nabla_new_tensor_4d(c, type, e[0], e[1], e[2], e[3]);
        fill_bytes(x, rng);
        return x;
    };
    nabla_tensor * base = t(NABLA_TYPE_I32, {4, 5, 6});
    // Permuted to (1, 2, 70000) and joined with (1, 3, 70000) along dimension 1, this gives 70000
    // planes of 5 rows, so the blocks really have to take a second step in dimension 2.
    nabla_tensor * tall = t(NABLA_TYPE_I32, {70000, 1, 2});
    const struct {
        const char * name;
        nabla_tensor * node;
        path expect;
    } rows[] = {
        {"f16 dim 0", nabla_concat(c, t(NABLA_TYPE_F16, {3, 2}), t(NABLA_TYPE_F16, {5, 2}), 0), path::dense},
        {"f32 dim 1 of 3 slices", nabla_concat(c, t(NABLA_TYPE_F32, {6, 2, 2, 3}), t(NABLA_TYPE_F32, {6, 3, 2, 3}), 1),
         path::dense},
        {"bf16 dim 2", nabla_concat(c, t(NABLA_TYPE_BF16, {5, 2, 1, 2}), t(NABLA_TYPE_BF16, {5, 2, 4, 2}), 2),
         path::dense},
        {"i32 permuted dim 2", nabla_concat(c, nabla_permute(c, base, 1, 0, 2, 3), t(NABLA_TYPE_I32, {5, 4, 2}), 2),
         path::strided},
        {"i32 permuted dim 0", nabla_concat(c, nabla_permute(c, base, 1, 0, 2, 3), t(NABLA_TYPE_I32, {3, 4, 6}), 0),
         path::strided},
        {"i32 more than 65535 planes",
         nabla_concat(c, nabla_permute(c, tall, 2, 0, 1, 3), t(NABLA_TYPE_I32, {1, 3, 70000}), 1), path::strided},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_concat_plan p = nabla_cuda_plan_concat(r.node);
        // The path selects the host runner below, and the plan's fields are read according to it,
        // so a wrong path ends the test instead of being run.
        ASSERT_EQ(p.path, r.expect);
        cpu_compute(c, r.node);
        const std::vector<uint8_t> want((const uint8_t *) r.node->data,
                                        (const uint8_t *) r.node->data + nabla_nbytes(r.node));
        // Both runs write to the node's own memory. The CPU's result is saved first and the memory
        // cleared, so bytes the kernel threads fail to write cannot pass as leftovers of the
        // reference.
        std::memset(r.node->data, 0, nabla_nbytes(r.node));
        if (p.path == path::dense) {
            // The dense rows of the table are f16, f32 and bf16, so the carrier is 2 or 4 bytes. A
            // row with another carrier would need its own branch here.
            p.carrier == 2 ? host_dense<uint16_t>(p, r.node) : host_dense<uint32_t>(p, r.node);
        } else {
            host_strided<uint32_t>(p, r.node);
        }
        EXPECT_EQ(std::memcmp(r.node->data, want.data(), want.size()), 0);
    }
}

TEST(CudaConcatRun, QuantizedRowsMoveAsBytes) {
    ctx_ptr ctx = make_ctx(4);
    nabla_context * c = ctx.get();
    std::mt19937 rng(6);
    nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 64, 3);
    nabla_tensor * b = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 32, 3);
    fill_bytes(a, rng);
    fill_bytes(b, rng);
    nabla_tensor * node = nabla_concat(c, a, b, 0);
    const nabla_cuda_concat_plan p = nabla_cuda_plan_concat(node);
    host_dense<uint8_t>(p, node);
    for (int r = 0; r < 3; ++r) {
        // The expected bytes come straight from the sources. For r = 1 the destination row starts
        // at byte 102, a's row at byte 68 and b's row at byte 34.
        const uint8_t * row = (const uint8_t *) node->data + r * 102;
        EXPECT_EQ(std::memcmp(row, (const uint8_t *) a->data + r * 68, 68), 0) << r;
        EXPECT_EQ(std::memcmp(row + 68, (const uint8_t *) b->data + r * 34, 34), 0) << r;
    }
}

// ---------------------------------------------------------------------------------------------
// SET
// ---------------------------------------------------------------------------------------------

// A SET node writing b into a at byte strides nb1..nb3 and offset (not in place).
nabla_tensor * set_node(nabla_context * c, nabla_tensor * a, nabla_tensor * b, int32_t nb1, int32_t nb2, int32_t nb3,
                        int32_t offset) {
    nabla_tensor * node = tarn_test::dup_node(c, NABLA_OP_SET, a, b);
    // The order is fixed: three strides, the offset, then the in-place flag. They are 32-bit
    // words, so callers narrow their size_t strides before passing them.
    const int32_t params[] = {nb1, nb2, nb3, offset, 0};
    std::memcpy(node->op_params, params, sizeof(params));
    return node;
}

TEST(CudaSet, RegionOfTwoRowsOfThreeInFourRowsOfFive) {
    ctx_ptr ctx = make_ctx(1);
    nabla_context * c = ctx.get();
    nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 5, 4);
    nabla_tensor * b = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 3, 2);
    for (int i = 0; i < 20; ++i) {
        ((float *) a->data)[i] = (float) i;
    }
    // The values 100 to 105 do not occur in a, which lets the count at the end tell replaced
    // elements from kept ones.
    for (int i = 0; i < 6; ++i) {
        ((float *) b->data)[i] = 100.0f + (float) i;
    }
    // One row of 20 bytes plus two floats: byte 28, which is row 1, column 2.
    const int32_t offset = (int32_t) (1 * a->nb[1] + 2 * sizeof(float));
    nabla_tensor * node = set_node(c, a, b, (int32_t) a->nb[1], (int32_t) a->nb[2], (int32_t) a->nb[3], offset);
    const nabla_tensor view = nabla_cuda_set_region(node);
    EXPECT_EQ(view.data, (char *) node->data + 28);
    // The region takes its extents from b and its row and plane strides from the node's
    // parameters, so its rows of 12 bytes lie 20 bytes apart.
    EXPECT_EQ(view.ne[0], 3);
    EXPECT_EQ(view.ne[1], 2);
    EXPECT_EQ(view.ne[2], 1);
    EXPECT_EQ(view.nb[0], 4u);
    EXPECT_EQ(view.nb[1], 20u);
    EXPECT_EQ(view.nb[2], 80u);
    EXPECT_EQ(view.type, NABLA_TYPE_F32);
    // what the two copies leave, against the CPU's SET: b in the region, a's values elsewhere
    cpu_compute(c, node);
    std::vector<float> got((const float *) a->data, (const float *) a->data + 20);
    for (int64_t i1 = 0; i1 < 2; ++i1) {
        for (int64_t i0 = 0; i0 < 3; ++i0) {
            // Byte position divided by the float size: for i1 = 1, i0 = 2 it is (28 + 20 + 8) / 4
            // = 14. The six writes land on elements 7 to 9 and 12 to 14.
            got[(size_t) ((28 + i1 * view.nb[1] + i0 * view.nb[0]) / 4)] = ((const float *) b->data)[i1 * 3 + i0];
        }
    }
    int kept = 0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(got[i], ((const float *) node->data)[i]) << i;
        kept += got[i] == (float) i;
    }
    // 20 elements less the 2 * 3 overwritten ones.
    EXPECT_EQ(kept, 14);
}

TEST(CudaSet, RefusedNodes) {
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 5, 4);
    nabla_tensor * b = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 3, 2);
    nabla_tensor * h = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 5, 4);
    // Has the extents of b, (3, 2), but swapped strides, so contiguity is what the planner can
    // object to.
    nabla_tensor * bt = nabla_transpose(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2, 3));
    // An empty fatal text marks an accepted node. The destination has 80 bytes: three floats at
    // offset 68 end exactly at 80, four end at 84. Two rows of three at offset 60 span 20 + 12
    // bytes and end at 92.
    const struct {
        const char * name;
        nabla_tensor * node;
        std::string fatal;
    } rows[] = {
        {"1-D region", nabla_set_1d(c, a, nabla_new_tensor_1d(c, NABLA_TYPE_F32, 20), 0), ""},
        {"last row, columns 2 to 4", set_node(c, a, nabla_new_tensor_1d(c, NABLA_TYPE_F32, 3), 20, 80, 80, 68), ""},
        {"rows 3 and 4 of four", set_node(c, a, b, 20, 80, 80, 3 * 20),
         assert_text("(size_t) offset + nabla_nbytes(&view) <= nabla_nbytes(dst)")},
        {"one value past the end", set_node(c, a, nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4), 20, 80, 80, 68),
         assert_text("(size_t) offset + nabla_nbytes(&view) <= nabla_nbytes(dst)")},
        {"f16", set_node(c, h, nabla_new_tensor_2d(c, NABLA_TYPE_F16, 3, 2), 10, 40, 40, 0),
         assert_text("(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_I32)")},
        {"non-contiguous src1", set_node(c, a, bt, 20, 80, 80, 0), assert_text("nabla_is_contiguous(src1)")},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const auto res = tarn_test::run_expect_abort([&] { (void) nabla_cuda_set_region(r.node); });
        if (r.fatal.empty()) {
            EXPECT_TRUE(res.exited) << res.err;
        } else {
            EXPECT_TRUE(res.aborted);
            // The report must carry the expected condition, so an abort for some other reason does
            // not count as the refusal.
            EXPECT_TRUE(tarn_test::is_fatal_report(res.err, r.fatal)) << res.err;
        }
    }
}

}   // namespace
