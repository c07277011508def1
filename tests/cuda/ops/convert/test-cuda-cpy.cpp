// The CUDA copy without a GPU: the copy planner on tensors built with the tensor library, the
// element conversions and block quantizers against the CPU's, and the planned kernels' threads
// run on host memory against the CPU backend's copy of the same tensors.
#include "cuda-test-support.h"
#include "ops/convert/cuda-cpy-plan.h"
#include "ops/convert/cuda-cpy-threads.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::expect_fatal;
using tarn_test::make_ctx;

using path = nabla_cuda_cpy_path;

// Compares floats by bit pattern, so that -0.0 and 0.0 count as different and a NaN can equal
// itself, neither of which == gives. The memcpy is the well-defined way to read the bits; a
// pointer cast would break the aliasing rules.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A tensor record with the given type, extents and strides (no data): for layouts the graph
// constructors do not make.
nabla_tensor record(nabla_type type, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb) {
    // Zeroing first leaves the fields not set below, the data pointer among them, at null or zero.
    // The strides are taken as given and not checked against the extents, so a caller can describe
    // gaps, overlaps or folded layouts. Pass four values in each list: a shorter list would leave
    // an extent of 0, which makes the tensor empty.
    nabla_tensor t;
    std::memset(&t, 0, sizeof(t));
    t.type = type;
    int i = 0;
    for (int64_t e : ne)
        t.ne[i++] = e;
    i = 0;
    for (size_t b : nb)
        t.nb[i++] = b;
    return t;
}

// Checks that the predicate and the planner agree: the first must return false and the second must
// abort with the exact report. from and to go into that message word for word, so they have to be
// the names the planner prints, such as "q6_K" with its capital K.
void expect_unsupported(const nabla_tensor * src0, const nabla_tensor * src1, const char * from, const char * to) {
    EXPECT_FALSE(nabla_cuda_cpy_supported(src0, src1)) << from << " to " << to;
    const auto res = tarn_test::run_expect_abort([&] { (void) nabla_cuda_plan_cpy(src0, src1); });
    EXPECT_TRUE(res.aborted);
    const std::string msg = std::string("nabla_cuda_cpy: unsupported type combination (") + from + " to " + to + ")\n";
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, msg)) << res.err;
}

// ---------------------------------------------------------------------------------------------
// planner
// ---------------------------------------------------------------------------------------------

TEST(CudaCpyPlan, SameTypeCopies) {
    ctx_ptr ctx = make_ctx(4, true);
    nabla_context * c = ctx.get();

    // a contiguous q4_0 tensor into one of another shape and the same byte size: one device copy
    nabla_tensor * q_a = nabla_new_tensor_2d(c, NABLA_TYPE_Q4_0, 64, 4);
    nabla_tensor * q_b = nabla_new_tensor_2d(c, NABLA_TYPE_Q4_0, 128, 2);
    // 64 x 4 and 128 x 2 are both 256 values in 8 blocks, so the bytes match although the shapes
    // do not, and nbytes can be taken from either side.
    const nabla_cuda_cpy_plan whole = nabla_cuda_plan_cpy(q_a, q_b);
    EXPECT_EQ(whole.path, path::memcpy);
    EXPECT_EQ(whole.nbytes, nabla_nbytes(q_a));
    // ... but from a non-contiguous view there is no kernel for it
    nabla_tensor * q_big = nabla_new_tensor_2d(c, NABLA_TYPE_Q4_0, 128, 4);
    // Takes 64 of the 128 values in each row but keeps the full row stride, so half a row is
    // skipped between rows. The element count still equals q_a's, which leaves the layout as the
    // reason for the refusal.
    nabla_tensor * q_view = nabla_view_2d(c, q_big, 64, 4, q_big->nb[1], 0);
    expect_unsupported(q_view, q_a, "q4_0", "q4_0");

    // f32 views of one shape with dense rows and different pitches: one 2-D copy
    nabla_tensor * big = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 128, 5);
    nabla_tensor * mid = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 5);
    nabla_tensor * src = nabla_view_2d(c, big, 32, 5, big->nb[1], 0);
    nabla_tensor * dst = nabla_view_2d(c, mid, 32, 5, mid->nb[1], 16);
    const nabla_cuda_cpy_plan two_d = nabla_cuda_plan_cpy(src, dst);
    EXPECT_EQ(two_d.path, path::memcpy_2d);
    // The width is in bytes: 32 floats of 4 bytes are 128. The pitches are those of the parent
    // tensors, 128 * 4 = 512 and 64 * 4 = 256. The destination view's 16-byte offset moves its
    // start and changes none of these numbers.
    EXPECT_EQ(two_d.width, 32u * 4);
    EXPECT_EQ(two_d.height, 5u);
    EXPECT_EQ(two_d.src_pitch, 512u);
    EXPECT_EQ(two_d.dst_pitch, 256u);

    // byte sizes of two contiguous tensors of one type must agree
    nabla_tensor f_a = record(NABLA_TYPE_F32, {8, 1, 1, 1}, {4, 32, 32, 32});
    nabla_tensor f_b = record(NABLA_TYPE_F32, {8, 1, 1, 1}, {4, 32, 32, 32});
    // Reshapes the record to 4 x 2, still 8 floats. nb[2] and nb[3] become 64 where a packed 4 x 2
    // tensor would have 32; those dimensions have extent 1, so their strides are never stepped and
    // the plan must still be one memcpy.
    f_b.ne[0] = 4;
    f_b.ne[1] = 2;
    f_b.nb[2] = f_b.nb[3] = 64;
    f_b.nb[1] = 16;
    EXPECT_EQ(nabla_cuda_plan_cpy(&f_a, &f_b).path, path::memcpy);
    nabla_tensor f_c = record(NABLA_TYPE_F32, {4, 2, 1, 1}, {4, 16, 32, 32});
    nabla_tensor f_d = f_c;
    // Now 8 elements face 12. The mismatch has to stop at the assertion, since a copy sized by one
    // side would overrun or leave part of the other.
    f_d.ne[1] = 3;
    expect_fatal([&] { (void) nabla_cuda_plan_cpy(&f_c, &f_d); }, "NABLA_ASSERT(ne == nabla_nelements(src1)) failed");
}

TEST(CudaCpyPlan, TransposedSources) {
    ctx_ptr ctx = make_ctx(64, true);
    nabla_context * c = ctx.get();
    // a transposed f32 view (nb[1] = 4, nb[0] = 4 ne01) into a contiguous tensor: the tile kernel
    nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 40, 33);
    nabla_tensor * t = nabla_transpose(c, a);   // ne 33 x 40
    nabla_tensor * d = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 33, 40);
    // The transpose has strides 160 and 4, since one row of a is 40 * 4 bytes. The extents 33 and
    // 40 each take two 32-wide tiles, the second only partly filled, hence a 2 x 2 grid; depth 1
    // covers the single matrix.
    const nabla_cuda_cpy_plan tile = nabla_cuda_plan_cpy(t, d);
    EXPECT_EQ(tile.path, path::tile);
    EXPECT_EQ(tile.args.ne00, 33);   // A
    EXPECT_EQ(tile.args.ne01, 40);   // B
    EXPECT_EQ(tile.args.ne02, 1);    // M
    EXPECT_EQ(tile.grid.x, 2u);
    EXPECT_EQ(tile.grid.y, 2u);
    EXPECT_EQ(tile.grid.z, 1u);

    // more than 65535 tile rows: the strided kernel
    nabla_tensor * tall = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2, 2097153);
    nabla_tensor * tall_t = nabla_transpose(c, tall);
    nabla_tensor * tall_d = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2097153, 2);
    // The layout itself still qualifies for the tile kernel; it is the grid limit alone that sends
    // this copy to the strided one. The two conditions are separate, so both are checked.
    EXPECT_TRUE(nabla_cuda_cpy_transposable(tall_t, tall_d));
    EXPECT_EQ(nabla_cuda_plan_cpy(tall_t, tall_d).path, path::strided);

    // i16 has the tile kernel too; a dense destination of another shape is fine
    nabla_tensor * s = nabla_new_tensor_3d(c, NABLA_TYPE_I16, 7, 9, 3);
    nabla_tensor * st = nabla_permute(c, s, 1, 0, 2, 3);   // ne 9 x 7 x 3, nb 14, 2, 126
    // 9 * 7 * 3 = 189, so the flat destination holds exactly the source's elements. The tile
    // kernel needs a packed destination, not one of the same shape.
    nabla_tensor * sd = nabla_new_tensor_1d(c, NABLA_TYPE_I16, 189);
    EXPECT_EQ(nabla_cuda_plan_cpy(st, sd).path, path::tile);

    // a stack whose dimension 0 is not dense across the columns reads wrong through the tile:
    // strided instead
    nabla_tensor gap = record(NABLA_TYPE_F32, {3, 4, 2, 1}, {32, 4, 48, 96});
    nabla_tensor dense = record(NABLA_TYPE_F32, {24, 1, 1, 1}, {4, 96, 96, 96});
    EXPECT_FALSE(nabla_cuda_cpy_transposable(&gap, &dense));
    EXPECT_EQ(nabla_cuda_plan_cpy(&gap, &dense).path, path::strided);
    // Three columns of 16 bytes now fill 48 bytes, which is nb[2], so each matrix is packed and
    // the next begins right behind it.
    gap.nb[0] = 16;   // = ne01 * 4
    EXPECT_TRUE(nabla_cuda_cpy_transposable(&gap, &dense));
    // folded (nb[0] > nb[2]): only a single row reads right
    nabla_tensor fold = record(NABLA_TYPE_F32, {2, 4, 3, 1}, {400, 4, 32, 96});
    EXPECT_FALSE(nabla_cuda_cpy_transposable(&fold, &dense));
    // With extent 1 in dimension 0 the 400-byte stride is never stepped. What remains is packed: 4
    // floats make 16 bytes, which is nb[2], and 3 of those make 48.
    nabla_tensor fold1 = record(NABLA_TYPE_F32, {1, 4, 3, 1}, {400, 4, 16, 48});
    nabla_tensor dense12 = record(NABLA_TYPE_F32, {12, 1, 1, 1}, {4, 48, 48, 48});
    EXPECT_TRUE(nabla_cuda_cpy_transposable(&fold1, &dense12));
}

// Runs each type pair through a contiguous or a strided source and checks the chosen path, the
// table entry behind it and the grid. After the loop come pairs the table lacks, byte copies that
// need a kernel, and a census of the table itself.
TEST(CudaCpyPlan, PairTable) {
    ctx_ptr ctx = make_ctx(4, true);
    nabla_context * c = ctx.get();
    struct row {
        const char * name;
        nabla_type src, dst;
        bool strided_src;
        path expect;
    };
    const row rows[] = {
        {"f32 to f16 contiguous", NABLA_TYPE_F32, NABLA_TYPE_F16, false, path::contiguous},
        {"f32 to f16 strided", NABLA_TYPE_F32, NABLA_TYPE_F16, true, path::strided},
        {"bf16 to f32", NABLA_TYPE_BF16, NABLA_TYPE_F32, false, path::contiguous},
        {"f16 to f8_e4m3", NABLA_TYPE_F16, NABLA_TYPE_F8_E4M3, true, path::strided},
        {"f8_e4m3 to f32", NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32, false, path::contiguous},
        {"f8_e4m3 rows: a 2-D copy", NABLA_TYPE_F8_E4M3, NABLA_TYPE_F8_E4M3, true, path::memcpy_2d},
        {"f32 to i32", NABLA_TYPE_F32, NABLA_TYPE_I32, false, path::contiguous},
        {"i32 to f32", NABLA_TYPE_I32, NABLA_TYPE_F32, true, path::strided},
        {"i32 rows: a 2-D copy", NABLA_TYPE_I32, NABLA_TYPE_I32, true, path::memcpy_2d},
        {"f32 to q8_0", NABLA_TYPE_F32, NABLA_TYPE_Q8_0, false, path::quantize},
        {"f32 to iq4_nl, rows apart", NABLA_TYPE_F32, NABLA_TYPE_IQ4_NL, true, path::quantize},
        {"q5_1 to f32", NABLA_TYPE_Q5_1, NABLA_TYPE_F32, false, path::dequantize},
    };
    for (const row & r : rows) {
        // Both kinds of source come from a 64 x 6 base and hold 192 values. The strided one takes
        // the left half of each of 6 rows, leaving gaps; the other takes the first 3 whole rows,
        // which lie back to back and count as contiguous although it is a view.
        nabla_tensor * base = nabla_new_tensor_2d(c, r.src, 64, 6);
        nabla_tensor * src = r.strided_src ? nabla_view_2d(c, base, 32, 6, base->nb[1], 0)
                                           : nabla_view_2d(c, base, 64, 3, base->nb[1], 0);
        nabla_tensor * dst = nabla_new_tensor_2d(c, r.dst, r.strided_src ? 32 : 64, r.strided_src ? 6 : 3);
        EXPECT_TRUE(nabla_cuda_cpy_supported(src, dst)) << r.name;
        const nabla_cuda_cpy_plan plan = nabla_cuda_plan_cpy(src, dst);
        EXPECT_EQ(plan.path, r.expect) << r.name;
        // A 2-D device copy runs no kernel, so the plan names no pair, and the checks below would
        // dereference null.
        if (r.expect == path::memcpy_2d) {
            EXPECT_EQ(plan.pair, nullptr) << r.name;
            continue;
        }
        ASSERT_NE(plan.pair, nullptr) << r.name;
        EXPECT_EQ(plan.pair->src, r.src);
        EXPECT_EQ(plan.pair->dst, r.dst);
        // Element kernels use one thread per value in groups of 64, so 192 values make 3 groups.
        // The same 192 values are only 6 blocks of 32, which fit in a single group for the block
        // kernels.
        EXPECT_EQ(plan.grid.x, r.expect == path::quantize || r.expect == path::dequantize ? 1u : 3u) << r.name;
    }
    // The sources and destinations here are contiguous and equal in count, so only the missing
    // type pair can cause the refusal. The table is not symmetric: f16 to f8_e4m3 is in the rows
    // above, while the reverse is refused.
    nabla_tensor * e4 = nabla_new_tensor_1d(c, NABLA_TYPE_F8_E4M3, 64);
    nabla_tensor * h = nabla_new_tensor_1d(c, NABLA_TYPE_F16, 64);
    expect_unsupported(e4, h, "f8_e4m3", "f16");
    nabla_tensor * i16 = nabla_new_tensor_1d(c, NABLA_TYPE_I16, 64);
    nabla_tensor * f = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
    expect_unsupported(i16, f, "i16", "f32");
    nabla_tensor * q6 = nabla_new_tensor_1d(c, NABLA_TYPE_Q6_K, 256);
    nabla_tensor * f256 = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 256);
    expect_unsupported(q6, f256, "q6_K", "f32");
    // a byte copy of f8_e4m3 that no memory copy does: the strided kernel
    nabla_tensor * e4m = nabla_new_tensor_2d(c, NABLA_TYPE_F8_E4M3, 8, 8);
    nabla_tensor * e4d = nabla_new_tensor_2d(c, NABLA_TYPE_F8_E4M3, 8, 8);
    // Transposing swaps the strides to 8 and 1, so the rows are no longer dense and neither memory
    // copy applies. A byte_copy pair goes to the strided kernel in a layout where a transposable
    // pair, such as i32 below, gets the tile kernel.
    const nabla_cuda_cpy_plan bytes = nabla_cuda_plan_cpy(nabla_transpose(c, e4m), e4d);
    EXPECT_EQ(bytes.path, path::strided);
    EXPECT_EQ(bytes.pair->kind, nabla_cuda_cpy_kind::byte_copy);
    // same for i32 through a transposed view: the tile kernel
    nabla_tensor * im = nabla_new_tensor_2d(c, NABLA_TYPE_I32, 8, 8);
    nabla_tensor * id = nabla_new_tensor_2d(c, NABLA_TYPE_I32, 8, 8);
    EXPECT_EQ(nabla_cuda_plan_cpy(nabla_transpose(c, im), id).path, path::tile);

    // every launcher the table names links, and each kind has the ones it uses
    size_t n = 0;
    const nabla_cuda_cpy_pair * pairs = nabla_cuda_cpy_pairs(&n);
    EXPECT_EQ(n, 29u);
    int strided = 0, contiguous = 0;
    for (size_t i = 0; i < n; ++i) {
        const nabla_cuda_cpy_pair & p = pairs[i];
        // Checks the launchers that each kind may be planned onto, because a plan that chose a
        // null launcher would only fail when launched.
        switch (p.kind) {
            case nabla_cuda_cpy_kind::element: EXPECT_TRUE(p.contiguous && p.strided); break;
            case nabla_cuda_cpy_kind::transposable: EXPECT_TRUE(p.tile && p.strided); break;
            case nabla_cuda_cpy_kind::byte_copy: EXPECT_TRUE(p.strided); break;
            default: EXPECT_TRUE(p.blocks); break;
        }
        strided += p.strided != nullptr;
        contiguous += p.contiguous != nullptr;
    }
    // The first three kinds must each have a strided launcher, so of the 29 pairs the 11 without
    // one have to be block pairs. Adding a pair to the table means updating the total and
    // whichever of these counts it touches.
    EXPECT_EQ(strided, 18);
    EXPECT_EQ(contiguous, 12);
}

TEST(CudaCpyPlan, BlockCopies) {
    ctx_ptr ctx = make_ctx(4, true);
    nabla_context * c = ctx.get();
    // a count that is not a whole number of blocks
    nabla_tensor f48 = record(NABLA_TYPE_F32, {48, 1, 1, 1}, {4, 192, 192, 192});
    // 48 values are one and a half blocks of 32, and 51 bytes are one and a half times the 34-byte
    // block. The predicate returns false here, but the planner stops at the count assertion and
    // not at the unsupported-pair report, so expect_unsupported does not fit.
    nabla_tensor q48 = record(NABLA_TYPE_Q8_0, {48, 1, 1, 1}, {34, 51, 51, 51});
    EXPECT_FALSE(nabla_cuda_cpy_supported(&f48, &q48));
    expect_fatal([&] { (void) nabla_cuda_plan_cpy(&f48, &q48); }, "NABLA_ASSERT(ne % QK8_0 == 0) failed");
    // Only the type changes; the strides keep their q8_0 values. The expected message now names
    // QK5_1, which shows that the assertion is made per destination type.
    q48.type = NABLA_TYPE_Q5_1;
    expect_fatal([&] { (void) nabla_cuda_plan_cpy(&f48, &q48); }, "NABLA_ASSERT(ne % QK5_1 == 0) failed");
    // the dequantizing copy has no such check (its count is whole blocks of the source)
    nabla_tensor * q = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 64, 2);
    nabla_tensor * f = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 2);
    EXPECT_EQ(nabla_cuda_plan_cpy(q, f).path, path::dequantize);
    // the f32 side must hold each block as 32 consecutive floats
    nabla_tensor * ft = nabla_transpose(c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2, 64));   // nb[0] = 8
    expect_unsupported(ft, q, "f32", "q8_0");
    expect_unsupported(q, ft, "q8_0", "f32");
    // rows of 16 floats padded apart cannot hold 32-value blocks; packed ones can
    nabla_tensor * f16w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 24, 8);
    // A block of 32 would need two of these 16-float rows, but 8 floats of padding lie between
    // them. Without the padding, 16 x 8 is one run of 128 floats, or 4 blocks.
    nabla_tensor * rows16 = nabla_view_2d(c, f16w, 16, 8, f16w->nb[1], 0);
    nabla_tensor * q128 = nabla_new_tensor_1d(c, NABLA_TYPE_Q8_0, 128);
    expect_unsupported(rows16, q128, "f32", "q8_0");
    nabla_tensor * packed16 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 16, 8);
    EXPECT_EQ(nabla_cuda_plan_cpy(packed16, q128).path, path::quantize);
}

// ---------------------------------------------------------------------------------------------
// element conversions and block quantizers
// ---------------------------------------------------------------------------------------------

TEST(CudaCpyElem, E4m3Encoder) {
    struct row {
        float x;
        uint8_t code;
    };
    // Finite overflow and infinity both give the largest code, 0x7E, which is 448, and NaN gives
    // 0x7F. Ties go to the even code: 1.0625 lies midway between 1.0 (0x38) and 1.125 (0x39) and
    // gives 0x38, while 1.1875 goes up to 0x3A. 0x1p-10 is half the smallest subnormal and gives
    // 0. 0x1.ep-7 is 7.5 subnormal steps and rounds up to 8, the first normal code.
    const row rows[] = {
        {500.0f, 0x7E},   {-500.0f, 0xFE},   {INFINITY, 0x7E}, {-INFINITY, 0xFE}, {NAN, 0x7F},
        {0x1p-10f, 0x00}, {-0x1p-10f, 0x80}, {0x1p-9f, 0x01},  {1.0625f, 0x38},   {1.1875f, 0x3A},
        {448.0f, 0x7E},   {0.0f, 0x00},      {-0.0f, 0x80},    {0x1.ep-7f, 0x08}, {240.0f, 0x77},
    };
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_fp32_to_e4m3(r.x), r.code) << r.x;
    }
    // every class of input the rounding can tell apart: each sign, each exponent up to 448's, the
    // top 12 mantissa bits and the low 11 bits at none, the least, the half-way and all of them
    int checked = 0;
    // Exponent field 135 means 2^8, the range 256 to 512 that contains 448. hi fills the upper 12
    // of the 23 mantissa bits and lo the lower 11, so the lo values 0, 1, 0x400 and 0x7FF stand
    // for an exact value, just above it, half-way and just below the next.
    for (uint32_t sign = 0; sign < 2; ++sign) {
        for (uint32_t e = 0; e <= 135; ++e) {
            for (uint32_t hi = 0; hi < 4096; ++hi) {
                for (uint32_t lo : {0u, 1u, 0x400u, 0x7FFu}) {
                    const uint32_t u = sign << 31 | e << 23 | hi << 11 | lo;
                    float x;
                    std::memcpy(&x, &u, 4);
                    // The comparison with the CPU encoder stops at 448; what happens beyond it is
                    // pinned by the table above.
                    if (std::fabs(x) > 448.0f) {
                        continue;
                    }
                    ASSERT_EQ(nabla_cuda_fp32_to_e4m3(x), nabla_fp32_to_fp8_e4m3(x)) << std::hexfloat << x;
                    checked++;
                }
            }
        }
    }
    // The loops form 2 * 136 * 4096 * 4 = 4456448 inputs and skip 8190 of them as above 448. The
    // bound catches a change to the loops or the filter that would leave the comparison nearly
    // empty.
    EXPECT_GT(checked, 4000000);
}

TEST(CudaCpyElem, IntegerConversions) {
    struct row {
        float x;
        int32_t i;
    };
    // Conversion truncates toward zero, clamps to the int32 range and maps NaN to 0. A plain C++
    // cast is undefined for NaN and for values out of range, so these results have to be made
    // explicitly. The minimum is written as a subtraction because 2147483648 does not fit an int.
    const row rows[] = {
        {2.9f, 2}, {-2.9f, -2}, {NAN, 0}, {3e9f, 2147483647}, {-3e9f, (-2147483647 - 1)}, {INFINITY, 2147483647},
    };
    for (const row & r : rows) {
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((nabla_cuda_cpy_convert<NABLA_TYPE_F32, NABLA_TYPE_I32>(r.x)), r.i) << r.x;
    }
    // Above 2^24 floats are 2 apart. 16777217 is midway between 16777216 and 16777218, and
    // 16777219 between 16777218 and 16777220; both ties go to the even mantissa, once down and
    // once up.
    EXPECT_EQ((nabla_cuda_cpy_convert<NABLA_TYPE_I32, NABLA_TYPE_F32>(16777217)), 16777216.0f);
    EXPECT_EQ((nabla_cuda_cpy_convert<NABLA_TYPE_I32, NABLA_TYPE_F32>(16777219)), 16777220.0f);
}

TEST(CudaCpyElem, QuantizerEdgeBlocks) {
    float zeros[32] = {};
    float ints[32];
    // The values run from -127 in steps of 8. The last would be 121, and the added 6 makes it 127,
    // so the scale is 127 / 127 = 1 and each code must equal its input.
    for (int j = 0; j < 32; ++j)
        ints[j] = (float) (j * 8 - 127 + (j == 31 ? 6 : 0));   // largest magnitude 127
    block_q8_0 q8;
    // A zero block has no largest magnitude to divide by. The scale and the codes must come out as
    // 0, not as the result of a division by zero.
    nabla_cuda_quantize_q8_0_block(zeros, &q8);
    EXPECT_EQ(q8.d, 0u);
    for (int j = 0; j < 32; ++j)
        EXPECT_EQ(q8.qs[j], 0) << j;
    nabla_cuda_quantize_q8_0_block(ints, &q8);
    EXPECT_EQ(q8.d, 0x3C00u);   // 1.0
    for (int j = 0; j < 32; ++j)
        EXPECT_EQ(q8.qs[j], (int) ints[j]) << j;

    // Two values share the largest magnitude, and the first one met sets the scale: 8 / -8 = -1.
    // Codes are x / d + 8, so 8 gives 0 and 3 gives 5, while -8 gives 16, which does not fit 4
    // bits and is capped at 15. Had the second value won, d would be +1.
    float eights[32] = {};
    eights[0] = 8.0f;
    eights[5] = -8.0f;
    eights[7] = 3.0f;
    block_q4_0 q4;
    nabla_cuda_quantize_q4_0_block(eights, &q4);
    EXPECT_EQ(q4.d, 0xBC00u);   // -1.0
    EXPECT_EQ(q4.qs[0] & 15, 0);
    EXPECT_EQ(q4.qs[5] & 15, 15);   // 16, capped
    EXPECT_EQ(q4.qs[7] & 15, 5);
    nabla_cuda_quantize_q4_0_block(zeros, &q4);
    // 0 / -8 is negative zero, whose half has just the sign bit set. Both nibbles hold 8, the code
    // for zero, which gives 0x88.
    EXPECT_EQ(q4.d, 0x8000u);   // -0.0
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(q4.qs[j], 0x88) << j;

    block_iq4_nl nl;
    nabla_cuda_quantize_iq4_nl_block(zeros, &nl);
    EXPECT_EQ(nl.d, 0x8000u);
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(nl.qs[j], 0x88) << j;   // index 8: table value 1
}

// decoded block values of a record of the type (CPU dequantizer)
std::vector<float> decode(nabla_type t, const void * block) {
    std::vector<float> y(32);
    nabla_get_type_traits(t)->to_float(block, y.data(), 32);
    return y;
}

TEST(CudaCpyElem, QuantizersDecodeWithinTheirBounds) {
    struct row {
        const char * name;
        nabla_type type;
        void (*quantize)(const float *, void *);
        float bound;   // in units of |d|, or of the block's largest magnitude for iq4_nl
    };
    // Rounding to the nearest code is off by at most half a step, and 0.6 leaves room for the
    // scale's own rounding to a half. q4_0 and q5_0 get 1.1 because their capped top code can be
    // off by a full step, as when -8 becomes -7 at scale -1. The steps of iq4_nl are uneven, so
    // its bound is relative to the block's largest magnitude.
    const row rows[] = {
        {"q8_0", NABLA_TYPE_Q8_0, &nabla_cuda_cpy_block<NABLA_TYPE_Q8_0>::from_f32, 0.6f},
        {"q4_0", NABLA_TYPE_Q4_0, &nabla_cuda_cpy_block<NABLA_TYPE_Q4_0>::from_f32, 1.1f},
        {"q4_1", NABLA_TYPE_Q4_1, &nabla_cuda_cpy_block<NABLA_TYPE_Q4_1>::from_f32, 0.6f},
        {"q5_0", NABLA_TYPE_Q5_0, &nabla_cuda_cpy_block<NABLA_TYPE_Q5_0>::from_f32, 1.1f},
        {"q5_1", NABLA_TYPE_Q5_1, &nabla_cuda_cpy_block<NABLA_TYPE_Q5_1>::from_f32, 0.6f},
        {"iq4_nl", NABLA_TYPE_IQ4_NL, &nabla_cuda_cpy_block<NABLA_TYPE_IQ4_NL>::from_f32, 0.15f},
    };
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const row & r : rows) {
        for (int b = 0; b < 500; ++b) {
            float x[32];
            // Scales from 2^-6 to 2^5, one per block, keep the bounds from being tested at a
            // single magnitude.
            const float scale = std::ldexp(1.0f, (int) (rng() % 12) - 6);
            float amax = 0.0f;
            for (float & v : x) {
                v = u(rng) * scale;
                amax = std::max(amax, std::fabs(v));
            }
            uint8_t block[64] = {};
            r.quantize(x, block);
            // These formats start with the scale as a half. q4_1 and q5_1 store a second half
            // behind it, the minimum that is added back on decoding.
            uint16_t dh;
            std::memcpy(&dh, block, 2);
            const float d = std::fabs(nabla_fp16_to_fp32(dh));
            const float m = r.type == NABLA_TYPE_Q4_1 || r.type == NABLA_TYPE_Q5_1
                                ? std::fabs(nabla_fp16_to_fp32(*(uint16_t *) (block + 2)))
                                : 0.0f;
            // The minimum is itself rounded to a half, with a relative error of up to 2^-11, so
            // the tolerance grows by m * 2^-10. The 1e-30 keeps it above zero when the scale is
            // zero.
            const float tol = r.type == NABLA_TYPE_IQ4_NL ? r.bound * amax : r.bound * d + m * 0x1p-10f + 1e-30f;
            const std::vector<float> y = decode(r.type, block);
            for (int j = 0; j < 32; ++j) {
                ASSERT_LE(std::fabs(y[j] - x[j]), tol) << r.name << " block " << b << " value " << j;
            }
        }
    }
    // q8_0 equals the CPU's reference quantizer code for code
    for (int b = 0; b < 2000; ++b) {
        // Here each value gets its own scale, from 2^-10 to 2^9, so a block mixes large values
        // with ones that round to 0.
        float x[32];
        for (float & v : x)
            v = u(rng) * std::ldexp(1.0f, (int) (rng() % 20) - 10);
        // Plants 127 or -127 in some blocks. Where it is the largest magnitude the scale is
        // exactly 1 and the codes are the plainly rounded inputs.
        if (b % 7 == 0)
            x[rng() % 32] = 127.0f * (b % 2 ? 1 : -1);
        block_q8_0 got, ref;
        nabla_cuda_quantize_q8_0_block(x, &got);
        nabla_quantize_row_q8_0_ref(x, &ref, 32);
        ASSERT_EQ(std::memcmp(&got, &ref, sizeof(got)), 0) << "block " << b;
    }
}

// ---------------------------------------------------------------------------------------------
// planned copies run on host memory against the CPU backend
// ---------------------------------------------------------------------------------------------

template <int S, int D> void host_element(const nabla_cuda_cpy_plan & p, const char * src, char * dst) {
    for (int64_t i = 0; i < (int64_t) p.grid.x * 64; ++i) {
        if (p.path == path::contiguous) {
            nabla_cuda_cpy_contiguous_thread<S, D>(i, src, dst, p.args.ne);
        } else {
            nabla_cuda_cpy_scalar_thread<S, D>(i, src, dst, p.args);
        }
    }
}

// the tile kernel's blocks, with its barrier between the read and the write of each matrix
template <int T> void host_tile(const nabla_cuda_cpy_plan & p, const char * src, char * dst) {
    using E = typename nabla_cuda_elem<T>::storage;
    const uint3 grid = {p.grid.x, p.grid.y, p.grid.z}, block = {32, 8, 1};
    for (uint32_t bz = 0; bz < grid.z; ++bz)
        for (uint32_t by = 0; by < grid.y; ++by)
            for (uint32_t bx = 0; bx < grid.x; ++bx) {
                // The two buffers are used in turn, so the write of one matrix and the read of the
                // next never touch the same tile.
                nabla_cuda_tile<E> tiles[2];
                for (int m = 0; m < 8; ++m) {
                    // One block handles up to 8 matrices in turn. For a stack of 11, bz 0 takes
                    // matrices 0 to 7 and bz 1 takes 8 to 10, then leaves the loop.
                    const int64_t k = 8 * (int64_t) bz + m;
                    if (k >= p.args.ne02)
                        break;
                    // The 256 threads of the block all finish reading before the first one writes.
                    // Merging the two loop pairs would let a thread write out tile entries that a
                    // later thread has yet to fill.
                    for (uint32_t ty = 0; ty < 8; ++ty)
                        for (uint32_t tx = 0; tx < 32; ++tx)
                            nabla_cuda_tile_read(nabla_cuda_pos{{bx, by, bz}, {tx, ty, 0}, grid, block}, k,
                                                 (const E *) src, p.args, tiles[m % 2]);
                    for (uint32_t ty = 0; ty < 8; ++ty)
                        for (uint32_t tx = 0; tx < 32; ++tx)
                            nabla_cuda_tile_write(nabla_cuda_pos{{bx, by, bz}, {tx, ty, 0}, grid, block}, k, (E *) dst,
                                                  p.args, tiles[m % 2]);
                }
            }
}

// Work is counted in blocks, not values: 640 floats are 20 blocks, so one group of 64 threads runs
// and the spare indices must do nothing.
template <int T> void host_quantize(const nabla_cuda_cpy_plan & p, const char * src, char * dst) {
    for (int64_t t = 0; t < (int64_t) p.grid.x * 64; ++t)
        nabla_cuda_cpy_f32_q_thread<T>(t, src, dst, p.args);
}

template <int T> void host_dequantize(const nabla_cuda_cpy_plan & p, const char * src, char * dst) {
    for (int64_t t = 0; t < (int64_t) p.grid.x * 64; ++t)
        nabla_cuda_cpy_q_f32_thread<T>(t, src, dst, p.args);
}

using host_run = void (*)(const nabla_cuda_cpy_plan &, const char *, char *);

// CPU backend copy of src into dst
void cpu_copy(nabla_context * c, nabla_tensor * src, nabla_tensor * dst) {
    nabla_cgraph * g = nabla_new_graph(c);
    nabla_graph_expand(g, nabla_cpy(c, src, dst));
    nabla_cplan plan = nabla_graph_plan(g, 1, nullptr);
    // The extra byte gives data() a real buffer even when the plan asks for no work space. The
    // vector has to outlive the compute call below.
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    ASSERT_EQ(nabla_graph_compute(g, &plan), 0);
}

// f32 and f16 get real numbers between -3 and 3, because random bytes would include NaNs, whose
// bits need not survive a conversion alike on both sides. Quantized tensors go through the
// reference quantizer so that their scales are sensible. The data is written as one packed run, so
// pass a contiguous tensor, not a view.
void fill(nabla_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    const size_t n = nabla_nbytes(t);
    uint8_t * p = (uint8_t *) t->data;
    if (t->type == NABLA_TYPE_F32) {
        for (size_t i = 0; i + 4 <= n; i += 4) {
            const float v = u(rng);
            std::memcpy(p + i, &v, 4);
        }
    } else if (t->type == NABLA_TYPE_F16) {
        for (size_t i = 0; i + 2 <= n; i += 2) {
            const nabla_fp16_t h = nabla_fp32_to_fp16(u(rng));
            std::memcpy(p + i, &h, 2);
        }
    } else if (nabla_is_quantized(t->type)) {
        std::vector<float> x(nabla_nelements(t));
        for (float & v : x)
            v = u(rng);
        nabla_get_type_traits(t->type)->from_float_ref(x.data(), t->data, (int64_t) x.size());
    } else {
        for (size_t i = 0; i < n; ++i)
            p[i] = (uint8_t) rng();
    }
}

TEST(CudaCpyRun, PlannedKernelsCopyAsTheCpu) {
    struct row {
        const char * name;
        nabla_type src, dst;
        // the source: a view of a base tensor of extents ne, permuted by perm
        std::vector<int64_t> ne;
        std::vector<int> perm;
        path expect;
        host_run run;
        // 0 demands equal bits. Another value selects the relative tolerance used below; the rows
        // that set it are q4_1 and q5_1, whose decoding multiplies by the scale and adds a
        // minimum, so the two sides may round differently.
        int64_t max_ulp;
    };
    // The shapes are picked for their edges: 40 x 33 leaves partial tiles on both sides, a stack
    // of 11 needs a second layer of blocks, and counts such as 210 do not fill the last thread
    // group. The block rows only permute dimensions above 0, which keeps each block's 32 values
    // together.
    const row rows[] = {
        {"f32 to f16, permuted",
         NABLA_TYPE_F32,
         NABLA_TYPE_F16,
         {5, 7, 3, 2},
         {2, 0, 1, 3},
         path::strided,
         &host_element<NABLA_TYPE_F32, NABLA_TYPE_F16>,
         0},
        {"f16 to f32",
         NABLA_TYPE_F16,
         NABLA_TYPE_F32,
         {64, 3, 1, 1},
         {0, 1, 2, 3},
         path::contiguous,
         &host_element<NABLA_TYPE_F16, NABLA_TYPE_F32>,
         0},
        {"f32 to bf16, permuted",
         NABLA_TYPE_F32,
         NABLA_TYPE_BF16,
         {6, 4, 5, 1},
         {1, 2, 0, 3},
         path::strided,
         &host_element<NABLA_TYPE_F32, NABLA_TYPE_BF16>,
         0},
        {"f32 transposed, partial tiles",
         NABLA_TYPE_F32,
         NABLA_TYPE_F32,
         {40, 33, 1, 1},
         {1, 0, 2, 3},
         path::tile,
         &host_tile<NABLA_TYPE_F32>,
         0},
        {"f32 stack of 11 transposed",
         NABLA_TYPE_F32,
         NABLA_TYPE_F32,
         {9, 70, 11, 1},
         {1, 0, 2, 3},
         path::tile,
         &host_tile<NABLA_TYPE_F32>,
         0},
        {"f16 transposed",
         NABLA_TYPE_F16,
         NABLA_TYPE_F16,
         {33, 65, 2, 1},
         {1, 0, 2, 3},
         path::tile,
         &host_tile<NABLA_TYPE_F16>,
         0},
        {"f32 permuted, strided",
         NABLA_TYPE_F32,
         NABLA_TYPE_F32,
         {4, 6, 5, 1},
         {2, 0, 1, 3},
         path::strided,
         &host_element<NABLA_TYPE_F32, NABLA_TYPE_F32>,
         0},
        {"f32 to q8_0",
         NABLA_TYPE_F32,
         NABLA_TYPE_Q8_0,
         {64, 5, 2, 1},
         {0, 1, 2, 3},
         path::quantize,
         &host_quantize<NABLA_TYPE_Q8_0>,
         0},
        {"f32 rows apart to q8_0",
         NABLA_TYPE_F32,
         NABLA_TYPE_Q8_0,
         {64, 5, 2, 1},
         {0, 2, 1, 3},
         path::quantize,
         &host_quantize<NABLA_TYPE_Q8_0>,
         0},
        {"q8_0 to f32",
         NABLA_TYPE_Q8_0,
         NABLA_TYPE_F32,
         {64, 5, 2, 1},
         {0, 1, 2, 3},
         path::dequantize,
         &host_dequantize<NABLA_TYPE_Q8_0>,
         0},
        {"q4_0 to f32, planes swapped",
         NABLA_TYPE_Q4_0,
         NABLA_TYPE_F32,
         {96, 3, 4, 1},
         {0, 2, 1, 3},
         path::dequantize,
         &host_dequantize<NABLA_TYPE_Q4_0>,
         0},
        {"q4_1 to f32",
         NABLA_TYPE_Q4_1,
         NABLA_TYPE_F32,
         {64, 4, 1, 1},
         {0, 1, 2, 3},
         path::dequantize,
         &host_dequantize<NABLA_TYPE_Q4_1>,
         1},
        {"q5_0 to f32",
         NABLA_TYPE_Q5_0,
         NABLA_TYPE_F32,
         {64, 4, 1, 1},
         {0, 1, 2, 3},
         path::dequantize,
         &host_dequantize<NABLA_TYPE_Q5_0>,
         0},
        {"q5_1 to f32",
         NABLA_TYPE_Q5_1,
         NABLA_TYPE_F32,
         {64, 4, 1, 1},
         {0, 1, 2, 3},
         path::dequantize,
         &host_dequantize<NABLA_TYPE_Q5_1>,
         1},
    };
    std::mt19937 rng(7);
    for (const row & r : rows) {
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        nabla_tensor * base = nabla_new_tensor_4d(c, r.src, r.ne[0], r.ne[1], r.ne[2], r.ne[3]);
        fill(base, rng);
        nabla_tensor * src = nabla_permute(c, base, r.perm[0], r.perm[1], r.perm[2], r.perm[3]);
        // Takes the permuted extents but packed strides, so the copy has to reorder the elements
        // and not merely move bytes.
        nabla_tensor * dst = nabla_new_tensor_4d(c, r.dst, src->ne[0], src->ne[1], src->ne[2], src->ne[3]);
        nabla_tensor * ref = nabla_new_tensor_4d(c, r.dst, src->ne[0], src->ne[1], src->ne[2], src->ne[3]);
        std::memset(dst->data, 0, nabla_nbytes(dst));
        const nabla_cuda_cpy_plan plan = nabla_cuda_plan_cpy(src, dst);
        // Must stop the test on a mismatch, because the runner is chosen for the expected path and
        // would misread the grid and arguments of another plan.
        ASSERT_EQ(plan.path, r.expect) << r.name;
        r.run(plan, (const char *) src->data, (char *) dst->data);
        // dst starts as zeros and ref as 0xA5, so bytes that neither copy writes show up as a
        // difference instead of matching by accident.
        std::memset(ref->data, 0xA5, nabla_nbytes(ref));
        cpu_copy(c, src, ref);
        int64_t nonzero = 0;
        for (size_t i = 0; i < nabla_nbytes(dst); ++i)
            nonzero += ((const uint8_t *) dst->data)[i] != 0;
        // The inputs are random and rarely zero, so a mostly zero result means that the threads
        // skipped their work.
        EXPECT_GT(nonzero, (int64_t) nabla_nbytes(dst) / 2) << r.name << ": the planned copy wrote nothing";
        if (r.dst == NABLA_TYPE_F32) {
            const float * a = (const float *) dst->data;
            const float * b = (const float *) ref->data;
            for (int64_t i = 0; i < nabla_nelements(dst); ++i) {
                if (r.max_ulp == 0) {
                    ASSERT_EQ(bits_of(a[i]), bits_of(b[i])) << r.name << " " << i;
                } else {
                    // 2.5e-7 is about two float epsilons, relative to the reference value. Where
                    // that value is 0, the result must be exactly 0 too.
                    ASSERT_LE(std::fabs(a[i] - b[i]), std::fabs(b[i]) * 2.5e-7f) << r.name << " " << i;
                }
            }
        } else {
            ASSERT_EQ(std::memcmp(dst->data, ref->data, nabla_nbytes(dst)), 0) << r.name;
        }
    }
}

TEST(CudaCpyRun, E4m3RoundTrip) {
    ctx_ptr ctx = make_ctx(4);
    nabla_context * c = ctx.get();
    // 16 x 16 holds each of the 256 codes once, so the round trip covers the whole format, with
    // both zeros and both NaN codes.
    nabla_tensor * codes = nabla_new_tensor_2d(c, NABLA_TYPE_F8_E4M3, 16, 16);
    for (int i = 0; i < 256; ++i)
        ((uint8_t *) codes->data)[i] = (uint8_t) i;
    nabla_tensor * f = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 16, 16);
    nabla_tensor * back = nabla_new_tensor_2d(c, NABLA_TYPE_F8_E4M3, 16, 16);
    // the transposed view goes through the strided path both ways
    nabla_tensor * ct = nabla_transpose(c, codes);
    nabla_tensor * ft = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 16, 16);
    const nabla_cuda_cpy_plan to_f = nabla_cuda_plan_cpy(ct, ft);
    EXPECT_EQ(to_f.path, path::strided);
    host_element<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32>(to_f, (const char *) ct->data, (char *) ft->data);
    const nabla_cuda_cpy_plan to_f_plain = nabla_cuda_plan_cpy(codes, f);
    EXPECT_EQ(to_f_plain.path, path::contiguous);
    host_element<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32>(to_f_plain, (const char *) codes->data, (char *) f->data);
    // No path is asserted here; host_element picks the matching thread function from the plan.
    const nabla_cuda_cpy_plan to_e = nabla_cuda_plan_cpy(f, back);
    host_element<NABLA_TYPE_F32, NABLA_TYPE_F8_E4M3>(to_e, (const char *) f->data, (char *) back->data);
    for (int i = 0; i < 256; ++i) {
        const float v = ((const float *) f->data)[i];
        // Code i sits at column i % 16 and row i / 16, and the transposed copy has the two
        // swapped. For i = 35, column 3 and row 2 become index 3 * 16 + 2 = 50.
        const float vt = ((const float *) ft->data)[(i % 16) * 16 + i / 16];
        EXPECT_EQ(bits_of(v), bits_of(vt)) << i;
        // The encoder gives 0x7F for NaN whatever its sign, so 0xFF returns as 0x7F. The other
        // codes must return unchanged, among them 0x80, which is -0.0.
        const uint8_t expect = (i & 0x7F) == 0x7F ? 0x7F : (uint8_t) i;   // NaN codes come back positive
        EXPECT_EQ(((const uint8_t *) back->data)[i], expect) << i;
    }
}

}   // namespace
