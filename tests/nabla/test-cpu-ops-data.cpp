// ACC / SET / CONCAT, quantized ADD and ADD_ID, ADD_REL_POS / GET_REL_POS, the reductions, REPEAT
// and the generators, ARGSORT / TOP_K / TOP_K_MASK: the documented examples, with the oddities
// kept, on several thread counts.
#include "op-harness.h"
#include "test-support.h"

#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>

using namespace tarn_test;

namespace {

// Copies through raw bytes, so the tensor must hold 4-byte elements: v is sized from the element
// count, b from the byte read, and memcpy takes v.size() * 4 bytes from b. The ints come out in
// the order read_bytes delivers them.
std::vector<int32_t> read_i32(const nabla_tensor * t) {
    std::vector<int32_t> v((size_t) nabla_nelements(t));
    std::vector<uint8_t> b = read_bytes(t);
    if (!v.empty()) {   // an empty vector's data may be null, which memcpy must not get
        memcpy(v.data(), b.data(), v.size() * 4);
    }
    return v;
}

// The inverse of read_i32. Values are listed with the first dimension running fastest, so a {3, 2}
// tensor takes row 0 as the first three entries and row 1 as the next three.
void write_i32(nabla_tensor * t, const std::vector<int32_t> & v) {
    std::vector<uint8_t> b(v.size() * 4);
    if (!v.empty()) {
        memcpy(b.data(), v.data(), b.size());
    }
    write_bytes(t, b);
}

// The pool's bytes with the tensor records zeroed: the data alone (graph building flags records).
std::vector<uint8_t> pool_data(const op_ctx & oc) {
    // save() hands back a separate vector, so zeroing the records below alters only this copy. The
    // live tensors, which the loop is still walking, stay intact.
    std::vector<uint8_t> m = oc.save();
    const uint8_t * base = (const uint8_t *) oc.mem();
    for (nabla_tensor * t = nabla_get_first_tensor(oc.ctx()); t != nullptr; t = nabla_get_next_tensor(oc.ctx(), t)) {
        // Tensor records sit in the same pool as the data, so a record's distance from the pool's
        // start is also its position in the saved copy.
        const size_t off = (size_t) ((const uint8_t *) t - base);
        // The end is clamped to the copy's size, so a record that reaches past the saved bytes is
        // cleared only as far as they go.
        std::fill(m.begin() + (ptrdiff_t) off, m.begin() + (ptrdiff_t) std::min(m.size(), off + sizeof(nabla_tensor)),
                  0);
    }
    return m;
}

// Packs the parameters SET and ACC read: three strides and an offset, in bytes and not elements,
// then the in-place flag. The order is fixed, and each size must fit in an int32_t because the
// cast does not check it.
std::vector<int32_t> view_params(size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    return {(int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0};
}

// ---------------------------------------------------------------------------------------------
// SET, ACC, CONCAT
// ---------------------------------------------------------------------------------------------

TEST(SetAcc, ViewsOfCopiesAndInPlace) {
    op_ctx oc(1u << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {10});
    nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, {3});
    nabla_tensor * s = oc.tensor(NABLA_TYPE_F32, {10});
    write_f32(a, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    write_f32(b, {-1, -2, -3});
    // The offset of 8 bytes is element 2 of the F32 node, so the three values of b replace
    // elements 2 to 4. The stride of 12 is one row of b, and with a single row it moves nothing.
    oc.node(s, NABLA_OP_SET, {a, b}, view_params(12, 12, 12, 8, false));
    expect_thread_invariant(oc, [&](int n) { run_graph(s, n); });
    EXPECT_EQ(read_f32(s), (std::vector<float>{0, 1, -1, -2, -3, 5, 6, 7, 8, 9}));
    EXPECT_EQ(read_f32(a)[2], 2.0f);   // the source is untouched

    // ACC with a view stride of two node rows: src[1]'s rows land in every second row
    nabla_tensor * m  = oc.tensor(NABLA_TYPE_F32, {4, 6});
    // r has half the rows of m. With a stride of 32 bytes against m's 16-byte rows, row 1 of r
    // lands at byte 32, which is row 2 of m.
    nabla_tensor * r  = oc.tensor(NABLA_TYPE_F32, {4, 3});
    nabla_tensor * ac = oc.tensor(NABLA_TYPE_F32, {4, 6});
    fill_random(m, 1, -1, 1);
    fill_random(r, 2, -1, 1);
    // The higher strides are 96 bytes, the whole 6 x 16 byte tensor, since three rows at 32 bytes
    // apart span exactly that.
    oc.node(ac, NABLA_OP_ACC, {m, r}, view_params(32, 96, 96, 0, false));
    run_graph(ac, 3);
    const std::vector<float> mv = read_f32(m), rv = read_f32(r), out = read_f32(ac);
    for (int row = 0; row < 6; ++row) {
        for (int i = 0; i < 4; ++i) {
            // Even rows get the sum, for example row 4 adds row 2 of r. Odd rows fall between the
            // view's rows and must come through as plain copies of m.
            const float expect = row % 2 == 0 ? mv[row * 4 + i] + rv[(row / 2) * 4 + i] : mv[row * 4 + i];
            EXPECT_EQ(out[row * 4 + i], expect);
        }
    }

    // in place: the node is a view of src[0]
    nabla_tensor * ip = oc.tensor(NABLA_TYPE_I32, {6});
    nabla_tensor * iv = oc.tensor(NABLA_TYPE_I32, {2});
    write_i32(ip, {1, 2, 3, 4, 5, 6});
    write_i32(iv, {70, 80});
    // The view starts at byte 0 of ip and shares its storage, so the result is read back through
    // ip below.
    nabla_tensor * node = nabla_view_1d(oc.ctx(), ip, 6, 0);
    // Offset 16 is element 4 of the I32 data, so 70 and 80 replace the last two entries, and the
    // flag is set so that src[0] is not copied first.
    oc.node(node, NABLA_OP_SET, {ip, iv}, view_params(8, 8, 8, 16, true));
    // run_direct is given the operation's own function and calls it for this node, where run_graph
    // goes through a graph.
    run_direct(nabla_compute_forward_set, node, 1);
    EXPECT_EQ(read_i32(ip), (std::vector<int32_t>{1, 2, 3, 4, 70, 80}));
}

TEST(SetAcc, LastElementMustFitWholly) {
    // a view whose last element starts at the end of the buffer (SET) or runs past it (ACC)
    struct c { nabla_op op; size_t offset; bool ok; };
    // The destination is 40 bytes and b has one 4-byte element, so that element starts at the
    // offset itself. Offset 36 ends at exactly 40 and fits, 38 would end at 42 and 40 at 44.
    const c cases[] = {
        {NABLA_OP_SET, 40, false}, {NABLA_OP_SET, 38, false}, {NABLA_OP_SET, 36, true},
        {NABLA_OP_ACC, 38, false}, {NABLA_OP_ACC, 36, true},
    };
    for (const c & x : cases) {
        // The case builds its own context inside the lambda, so the same code can run normally or
        // be handed to aborts_with, and no state carries over between cases.
        auto run = [x] {
            op_ctx oc(1u << 20);
            nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, {10});
            nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, {1});
            nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {10});
            oc.node(d, x.op, {a, b}, view_params(4, 4, 4, x.offset, false));
            run_graph(d, 1);
        };
        if (x.ok) {
            run();
        } else {
            // The offset is streamed because several cases share this message, and it tells which
            // one failed.
            EXPECT_TRUE(aborts_with(run, "NABLA_ASSERT(last + nb0 <= nabla_nbytes(dst)) failed")) << x.offset;
        }
    }
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc(1u << 20);
            nabla_tensor * a = oc.tensor(NABLA_TYPE_F16, {10});
            nabla_tensor * b = oc.tensor(NABLA_TYPE_F16, {1});
            nabla_tensor * d = oc.tensor(NABLA_TYPE_F16, {10});
            // The view is in bounds at offset 0, so the F16 type is the only thing left for SET to
            // refuse.
            oc.node(d, NABLA_OP_SET, {a, b}, view_params(2, 2, 2, 0, false));
            run_graph(d, 1);
        },
        "fatal error"));
}

TEST(Concat, EveryDimension) {
    for (int dim = 0; dim < 4; ++dim) {
        op_ctx oc(1u << 20);
        // b copies a's extents and differs only along dim, as concatenation needs. For dim 0 that
        // is 3 + 2 columns, a result of {5, 4, 2, 2}. For dims 2 and 3 the extent was already 2,
        // so the shapes are equal.
        std::vector<int64_t> na = {3, 4, 2, 2}, nb = na;
        nb[dim] = 2;
        nabla_tensor * a = oc.tensor(NABLA_TYPE_F32, na);
        nabla_tensor * b = oc.tensor(NABLA_TYPE_F32, nb);
        fill_random(a, 1 + dim, -1, 1);
        fill_random(b, 5 + dim, -1, 1);
        nabla_tensor * c = nabla_concat(oc.ctx(), a, b, dim);
        expect_thread_invariant(oc, [&](int n) { run_graph(c, n); });
        const std::vector<float> av = read_f32(a), bv = read_f32(b), cv = read_f32(c);
        // i counts output elements in storage order, first dimension fastest, in step with the
        // four nested loops.
        int64_t i = 0;
        for (int64_t i3 = 0; i3 < c->ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < c->ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < c->ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < c->ne[0]; ++i0, ++i) {
                        int64_t idx[4] = {i0, i1, i2, i3};
                        // The coordinate along dim decides the source. With dim 1 and i1 = 5, a
                        // has only 4 rows, so the value comes from b at row 1 after the
                        // subtraction.
                        const bool from_a = idx[dim] < na[dim];
                        if (!from_a) idx[dim] -= na[dim];
                        const std::vector<int64_t> & ne = from_a ? na : nb;
                        // The flat index must use the extents of the chosen source. Using a's
                        // extents for b would go wrong wherever dim is not the outermost
                        // dimension.
                        const float expect = (from_a ? av : bv)[((idx[3] * ne[2] + idx[2]) * ne[1] + idx[1]) * ne[0] + idx[0]];
                        EXPECT_EQ(cv[i], expect) << dim;
                    }
    }
}

TEST(Concat, Q8_0RowsAndBlockAssertion) {
    op_ctx oc(1u << 20);
    nabla_tensor * a = oc.tensor(NABLA_TYPE_Q8_0, {64, 3});
    nabla_tensor * b = oc.tensor(NABLA_TYPE_Q8_0, {32, 3});
    fill_random(a, 1);
    fill_random(b, 2);
    nabla_tensor * c = nabla_concat(oc.ctx(), a, b, 0);
    run_graph(c, 3);
    const std::vector<uint8_t> ab = read_bytes(a), bb = read_bytes(b), cb = read_bytes(c);
    // Row sizes are in bytes, because a quantized row is a sequence of packed blocks and has no
    // addressable elements. Joined along dim 0, an output row is a's ra bytes followed by b's rb
    // bytes.
    const size_t ra = nabla_row_size(NABLA_TYPE_Q8_0, 64), rb = nabla_row_size(NABLA_TYPE_Q8_0, 32);
    for (int r = 0; r < 3; ++r) {
        // Comparing raw bytes demands that the blocks are moved unchanged. Dequantizing and
        // requantizing could give close values and still fail here.
        EXPECT_EQ(0, memcmp(&cb[r * (ra + rb)], &ab[r * ra], ra));
        EXPECT_EQ(0, memcmp(&cb[r * (ra + rb) + ra], &bb[r * rb], rb));
    }
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx o(1u << 20);
            nabla_tensor * x = o.tensor(NABLA_TYPE_F32, {3});
            nabla_tensor * y = o.tensor(NABLA_TYPE_F32, {3});
            nabla_tensor * z = o.tensor(NABLA_TYPE_F32, {6});
            // The node is assembled by hand with the dimension as its parameter. The shapes are
            // valid for a join along dim 0, so only the value 4, one past the last dimension, is
            // wrong.
            o.node(z, NABLA_OP_CONCAT, {x, y}, {4});
            run_graph(z, 1);
        },
        "NABLA_ASSERT(dim >= 0 && dim < 4) failed"));
}

TEST(Concat, TransposedHalfSourceElementByElement) {
    op_ctx oc(1u << 20);
    nabla_tensor * base = oc.tensor(NABLA_TYPE_F16, {3, 4});
    nabla_tensor * a    = nabla_transpose(oc.ctx(), base);   // [4, 3], nb[0] = 6
    // b is an ordinary contiguous tensor, so one operation has to handle both a strided and a
    // packed source.
    nabla_tensor * b    = oc.tensor(NABLA_TYPE_F16, {4, 2});
    fill_random(base, 3);
    fill_random(b, 4);
    nabla_tensor * c = oc.tensor(NABLA_TYPE_F16, {4, 5});
    oc.node(c, NABLA_OP_CONCAT, {a, b}, {1});
    run_graph(c, 3);
    // This relies on read_f32 following the view's strides and returning a's elements in logical
    // order. Dim 1 is the outermost one in use, so appending b's values to a's gives the whole
    // result.
    std::vector<float> expect = read_f32(a);
    const std::vector<float> bv = read_f32(b);
    expect.insert(expect.end(), bv.begin(), bv.end());
    EXPECT_EQ(read_f32(c), expect);
}

// ---------------------------------------------------------------------------------------------
// ADD (quantized), ADD_ID, ADD_REL_POS, GET_REL_POS
// ---------------------------------------------------------------------------------------------

TEST(AddQuantized, RequantizedSumPerRow) {
    for (nabla_type t : {NABLA_TYPE_Q8_0, NABLA_TYPE_Q4_K, NABLA_TYPE_F8_E4M3}) {
        // A larger pool than the other tests use, since it has to hold five tensors of 256 x 5,
        // some of them F32.
        op_ctx oc(4u << 20);
        nabla_tensor * a  = oc.tensor(t, {256, 5});
        nabla_tensor * b  = oc.tensor(NABLA_TYPE_F32, {256, 5});
        nabla_tensor * dq = oc.tensor(t, {256, 5});
        nabla_tensor * df = oc.tensor(NABLA_TYPE_F32, {256, 5});
        fill_random(a, 1);
        fill_random(b, 2);
        // The same two inputs feed a quantized and an F32 destination. The F32 one shows the sum
        // before requantization, so a failure can be placed in the addition or in the quantizer.
        oc.node(dq, NABLA_OP_ADD, {a, b});
        oc.node(df, NABLA_OP_ADD, {a, b});
        expect_thread_invariant(oc, [&](int n) { run_graph(dq, n); run_graph(df, n); });
        const std::vector<float> av = read_f32(a), bv = read_f32(b);
        std::vector<float> sum(av.size());
        // a's values are read back dequantized, so the sum starts from what the blocks really hold
        // and not from the random numbers first written.
        for (size_t i = 0; i < sum.size(); ++i) sum[i] = av[i] + bv[i];
        EXPECT_EQ(read_f32(df), sum) << nabla_type_name(t);
        // requantize(dequantize(a) + b) with the type's own quantizer
        nabla_tensor * expect = oc.tensor(t, {256, 5});
        std::vector<uint8_t> row(nabla_row_size(t, 256));
        std::vector<uint8_t> all;
        for (int r = 0; r < 5; ++r) {
            // Quantizes one row of 256 at a time, because the operation works by row and the
            // blocks of a row depend on that row's values alone.
            nabla_get_type_traits_cpu(t)->from_float(&sum[r * 256], row.data(), 256);
            all.insert(all.end(), row.begin(), row.end());
        }
        write_bytes(expect, all);
        // Both sides go through read_bytes on tensors of the same type and shape, so the
        // comparison is bit for bit over the stored blocks.
        EXPECT_EQ(read_bytes(dq), read_bytes(expect)) << nabla_type_name(t);
    }
}

TEST(AddQuantized, Refusals) {
    // Returns a closure that builds and runs the graph only when called, so nothing can abort
    // before aborts_with is in control. Capturing by value keeps the arguments alive after add
    // returns.
    auto add = [](nabla_type ta, nabla_type tb, int64_t ne0) {
        return [=] {
            op_ctx oc(1u << 20);
            nabla_tensor * a = oc.tensor(ta, {ne0, 2});
            nabla_tensor * b = oc.tensor(tb, {ne0, 2});
            nabla_tensor * d = oc.tensor(ta, {ne0, 2});
            oc.node(d, NABLA_OP_ADD, {a, b});
            run_graph(d, 1);
        };
    };
    // The F16 second source has 2-byte elements, so its first stride is 2 and not sizeof(float).
    EXPECT_TRUE(aborts_with(add(NABLA_TYPE_Q8_0, NABLA_TYPE_F16, 32), "NABLA_ASSERT(nb10 == sizeof(float)) failed"));
    EXPECT_TRUE(aborts_with(add(NABLA_TYPE_Q8_1, NABLA_TYPE_F32, 32), "fatal error"));
    // Only part of the message is given, hence the containing form. The row is 256 wide here,
    // unlike the 32 used for the other types.
    EXPECT_TRUE(aborts_containing(add(NABLA_TYPE_IQ2_XXS, NABLA_TYPE_F32, 256), "no conversion from f32 to"));
}

TEST(AddId, BiasRowsByIdAndBadIds) {
    op_ctx oc(1u << 20);
    // The last dimension of a has no counterpart in ids, so one table of ids serves both values of
    // i3.
    nabla_tensor * a   = oc.tensor(NABLA_TYPE_F32, {5, 2, 2, 2});
    nabla_tensor * bias = oc.tensor(NABLA_TYPE_F32, {5, 2});
    nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {2, 2});
    fill_random(a, 1);
    fill_random(bias, 2);
    write_i32(ids, {0, -1, 1, 0});   // (i1, i2): (0,0) 0, (1,0) -1, (0,1) 1, (1,1) 0
    nabla_tensor * d = nabla_add_id(oc.ctx(), a, bias, ids);
    expect_thread_invariant(oc, [&](int n) { run_graph(d, n); });
    const std::vector<float> av = read_f32(a), bv = read_f32(bias), out = read_f32(d);
    // The same table as ids but indexed [i1][i2], so it looks transposed next to the flat list,
    // where i1 runs fastest.
    const int id[2][2] = {{0, 1}, {-1, 0}};   // [i1][i2]
    for (int i3 = 0; i3 < 2; ++i3)
        for (int i2 = 0; i2 < 2; ++i2)
            for (int i1 = 0; i1 < 2; ++i1)
                for (int e = 0; e < 5; ++e) {
                    const size_t ix = (((size_t) i3 * 2 + i2) * 2 + i1) * 5 + e;
                    const int b = id[i1][i2];
                    // An id of -1 leaves the row as it was. Row i1 = 0, i2 = 1 has id 1 and gets
                    // the second bias row, for both values of i3.
                    EXPECT_EQ(out[ix], b < 0 ? av[ix] : av[ix] + bv[b * 5 + e]);
                }
    // With two bias rows the accepted ids are -1, 0 and 1, so -2 and 2 are the nearest values
    // outside on either side.
    for (int32_t bad : {-2, 2}) {
        EXPECT_TRUE(aborts_with(
            [bad] {
                op_ctx o(1u << 20);
                nabla_tensor * x = o.tensor(NABLA_TYPE_F32, {4, 1});
                nabla_tensor * b = o.tensor(NABLA_TYPE_F32, {4, 2});
                nabla_tensor * i = o.tensor(NABLA_TYPE_I32, {1, 1});
                write_i32(i, {bad});
                run_graph(nabla_add_id(o.ctx(), x, b, i), 1);
            },
            "NABLA_ASSERT(i11 == -1 || (i11 >= 0 && i11 < ne11)) failed"));
    }
}

TEST(RelPos, AddAndGetExamples) {
    op_ctx oc(1u << 20);
    // s is never written, and the expected values are sums of w and h alone, so the test counts on
    // new tensor data starting as zeros.
    nabla_tensor * s  = oc.tensor(NABLA_TYPE_F32, {4});
    nabla_tensor * w  = oc.tensor(NABLA_TYPE_F32, {2, 1, 1, 1});
    nabla_tensor * h  = oc.tensor(NABLA_TYPE_F32, {2, 1, 1, 1});
    nabla_tensor * d  = oc.tensor(NABLA_TYPE_F32, {4});
    write_f32(w, {10, 20});
    write_f32(h, {1, 2});
    oc.node(d, NABLA_OP_ADD_REL_POS, {s, w, h}, {0});
    run_graph(d, 3);
    // w varies along the fast axis and h along the slow one: 10 + 1, 20 + 1, then 10 + 2, 20 + 2.
    EXPECT_EQ(read_f32(d), (std::vector<float>{11, 21, 12, 22}));

    nabla_tensor * src = oc.tensor(NABLA_TYPE_F16, {2, 4});
    write_f32(src, {0, 0, 1, 1, 2, 2, 3, 3});
    // Extents 3 and 2 need 3 + 2 - 1 = 4 relative positions, which is the number of rows in src.
    nabla_tensor * g = oc.tensor(NABLA_TYPE_F16, {2, 3, 2});
    oc.node(g, NABLA_OP_GET_REL_POS, {src});
    run_graph(g, 2);
    // Row i1 of plane i2 takes source row 2 - i1 + i2. Plane 0 reads rows 2, 1, 0 and plane 1
    // reads 3, 2, 1. Both columns of a source row hold its index, so the output shows the row
    // chosen.
    EXPECT_EQ(read_f32(g), (std::vector<float>{2, 2, 1, 1, 0, 0, 3, 3, 2, 2, 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// reductions
// ---------------------------------------------------------------------------------------------

TEST(Reduce, SumMeanArgmaxCumsumCountEqual) {
    op_ctx oc(1u << 20);
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {3});
    // Neighbouring floats near 1e8 are 8 apart, so a float accumulator would drop the 1 and end at
    // 0.
    write_f32(x, {1e8f, 1.0f, -1e8f});
    nabla_tensor * s = nabla_sum(oc.ctx(), x);
    run_graph(s, 3);
    EXPECT_EQ(read_f32(s)[0], 1.0f);   // double accumulation

    // the strided path of a transposed view gives the same total
    nabla_tensor * m = oc.tensor(NABLA_TYPE_F32, {3, 4});
    write_f32(m, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    nabla_tensor * st = nabla_sum(oc.ctx(), nabla_transpose(oc.ctx(), m));
    run_graph(st, 2);
    EXPECT_EQ(read_f32(st)[0], 78.0f);

    nabla_tensor * hx = oc.tensor(NABLA_TYPE_F16, {5, 2});
    // The values are exact in F16 and so is their total, 6.75 + 5, which allows an exact
    // comparison.
    write_f32(hx, {0.5f, 0.25f, 1, 2, 3, 1, 1, 1, 1, 1});
    nabla_tensor * hs = nabla_sum(oc.ctx(), hx);
    run_graph(hs, 2);
    EXPECT_EQ(read_f32(hs)[0], 11.75f);

    nabla_tensor * r  = oc.tensor(NABLA_TYPE_F32, {3, 2});
    // The second row {1, 0, 0} shows that rows are independent: its running sum starts again at 1
    // and does not carry the 6 of the first row.
    write_f32(r, {1, 2, 3, 1, 0, 0});
    nabla_tensor * mean = nabla_mean(oc.ctx(), r);
    nabla_tensor * rows = nabla_sum_rows(oc.ctx(), r);
    nabla_tensor * cs   = nabla_cumsum(oc.ctx(), r);
    run_graph(mean, 3);
    run_graph(rows, 3);
    run_graph(cs, 3);
    EXPECT_EQ(read_f32(mean), (std::vector<float>{2.0f, 1.0f / 3.0f}));
    EXPECT_EQ(read_f32(rows), (std::vector<float>{6, 1}));
    EXPECT_EQ(read_f32(cs), (std::vector<float>{1, 3, 6, 1, 1, 1}));

    // MEAN of empty rows: 0, not 0/0
    nabla_tensor * e  = oc.tensor(NABLA_TYPE_F32, {0, 2});
    // Two rows of no columns still give two results, so the output is not empty and has to be
    // written.
    nabla_tensor * em = oc.tensor(NABLA_TYPE_F32, {1, 2});
    oc.node(em, NABLA_OP_MEAN, {e});
    run_direct(nabla_compute_forward_mean, em, 1);
    EXPECT_EQ(read_f32(em), (std::vector<float>{0, 0}));

    // ARGMAX: last maximum wins, a NaN restarts the running maximum
    nabla_tensor * am = oc.tensor(NABLA_TYPE_F32, {4, 5});
    // The third row {5, NaN, 1, -1} gives 2: the NaN makes the earlier 5 forgotten, and 1 then
    // beats -1. A row of only -inf still yields an index, the last one by the tie rule.
    write_f32(am, {1, 3, 3, 2, -INFINITY, -INFINITY, -INFINITY, -INFINITY, 5, NAN, 1, -1, NAN, NAN, -9, -9, 0, 0, 0, 7});
    nabla_tensor * ai = nabla_argmax(oc.ctx(), am);
    run_graph(ai, 3);
    EXPECT_EQ(read_i32(ai), (std::vector<int32_t>{2, 3, 2, 3, 3}));

    nabla_tensor * p = oc.tensor(NABLA_TYPE_I32, {4, 3, 2, 2});
    nabla_tensor * q = oc.tensor(NABLA_TYPE_I32, {4, 3, 2, 2});
    std::vector<int32_t> pv(48), qv(48);
    int64_t expect = 0;
    for (int i = 0; i < 48; ++i) {
        pv[i] = i % 5;
        qv[i] = (i * 3) % 5;
        // i % 5 equals 3i % 5 only when 2i is a multiple of 5, so just the indices 0, 5, ... 45
        // match and the count is 10.
        expect += pv[i] == qv[i];
    }
    write_i32(p, pv);
    write_i32(q, qv);
    nabla_tensor * ce = oc.tensor(NABLA_TYPE_I64, {1});
    oc.node(ce, NABLA_OP_COUNT_EQUAL, {p, q});
    // 16 is more than the 12 rows of p, so a split by rows leaves some threads with nothing to
    // count, and the total must not change.
    for (int n : {1, 3, 16}) {
        run_graph(ce, n);
        int64_t got;
        // The result is a single I64, copied out as 8 bytes because the other readers here handle
        // floats and 32-bit ints.
        memcpy(&got, ce->data, 8);
        EXPECT_EQ(got, expect) << n;
    }
}

TEST(Reduce, SumRowsShapeCheck) {
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx oc(1u << 20);
            nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {4, 2});
            // A sum over rows leaves one column, so a destination two columns wide has to be
            // refused.
            nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {2, 2});
            oc.node(d, NABLA_OP_SUM_ROWS, {x});
            run_graph(d, 1);
        },
        "NABLA_ASSERT(ne0 == 1) failed"));
}

// ---------------------------------------------------------------------------------------------
// repeat and generators
// ---------------------------------------------------------------------------------------------

TEST(Generators, RepeatTriDiagArangeTimestepFill) {
    op_ctx oc(1u << 20);
    nabla_tensor * t  = oc.tensor(NABLA_TYPE_F32, {2, 1});
    write_f32(t, {1, 2});
    // The {2, 1} pattern is tiled twice across and three times down to fill {4, 3}.
    nabla_tensor * rp = nabla_repeat_4d(oc.ctx(), t, 4, 3, 1, 1);
    run_graph(rp, 3);
    EXPECT_EQ(read_f32(rp), (std::vector<float>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));

    nabla_tensor * big = oc.tensor(NABLA_TYPE_F32, {4, 3});
    write_f32(big, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    nabla_tensor * rb = oc.tensor(NABLA_TYPE_F32, {2, 1});
    // The reverse of REPEAT: the {4, 3} source is cut into {2, 1} tiles and these are added
    // together. Columns 0 and 2 of the three rows fold into the first output, 36, and columns 1
    // and 3 into the second, 42.
    oc.node(rb, NABLA_OP_REPEAT_BACK, {big});
    run_graph(rb, 3);
    EXPECT_EQ(read_f32(rb), (std::vector<float>{1 + 3 + 5 + 7 + 9 + 11, 2 + 4 + 6 + 8 + 10 + 12}));

    nabla_tensor * sq = oc.tensor(NABLA_TYPE_F32, {3, 3});
    write_f32(sq, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    nabla_tensor * t0 = nabla_tri(oc.ctx(), sq, 0);
    // Type 0 keeps the diagonal and what lies above it, while type 3 keeps only what lies strictly
    // below, so the two results together make up sq again.
    nabla_tensor * t3 = nabla_tri(oc.ctx(), sq, 3);
    run_graph(t0, 3);
    run_graph(t3, 3);
    EXPECT_EQ(read_f32(t0), (std::vector<float>{1, 2, 3, 0, 5, 6, 0, 0, 9}));
    EXPECT_EQ(read_f32(t3), (std::vector<float>{0, 0, 0, 4, 0, 0, 7, 8, 0}));

    nabla_tensor * dv = oc.tensor(NABLA_TYPE_F32, {3, 1});
    write_f32(dv, {1, 2, 3});
    nabla_tensor * dg = oc.tensor(NABLA_TYPE_F32, {3, 3});
    oc.node(dg, NABLA_OP_DIAG, {dv});
    run_graph(dg, 2);
    EXPECT_EQ(read_f32(dg), (std::vector<float>{1, 0, 0, 0, 2, 0, 0, 0, 3}));

    nabla_tensor * ar = nabla_arange(oc.ctx(), 0.0f, 1.0f, 0.3f);
    run_graph(ar, 3);
    const std::vector<float> av = read_f32(ar);
    // ASSERT and not EXPECT, because the loop below indexes four elements. The steps are 0, 0.3,
    // 0.6 and 0.9, as 1.2 would pass the end.
    ASSERT_EQ(av.size(), 4u);
    // The comparison is exact, so a value must be computed as start plus i times step. Adding the
    // step repeatedly could round differently.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(av[i], (float) i * 0.3f);

    nabla_tensor * ts = oc.tensor(NABLA_TYPE_F32, {2});
    write_f32(ts, {0.0f, 3.0f});
    nabla_tensor * te = oc.tensor(NABLA_TYPE_F32, {5, 2});
    // The parameters are the embedding size and the maximum period. Size 5 is odd: two cosines,
    // two sines, and one trailing zero.
    oc.node(te, NABLA_OP_TIMESTEP_EMBEDDING, {ts}, {5, 10000});
    run_graph(te, 3);
    const std::vector<float> tv = read_f32(te);
    EXPECT_EQ(std::vector<float>(tv.begin(), tv.begin() + 5), (std::vector<float>{1, 1, 0, 0, 0}));
    // The second frequency: exp(-ln(10000) / 2) is 0.01, so timestep 3 gives an angle of 0.03. The
    // first frequency is 1.
    const float f1 = expf((1.0f * -logf(10000.0f)) / 2.0f);
    // Row 1 starts at index 5, so 6 is its second cosine, 8 its second sine and 9 the padding.
    EXPECT_FLOAT_EQ(tv[6], cosf(f1 * 3.0f));
    EXPECT_FLOAT_EQ(tv[8], sinf(f1 * 3.0f));
    EXPECT_EQ(tv[9], 0.0f);

    nabla_tensor * fh = oc.tensor(NABLA_TYPE_F16, {3, 2});
    nabla_tensor * fl = nabla_fill(oc.ctx(), fh, 0.1f);
    run_graph(fl, 3);
    // 0.1 has no exact F16 form, so the expected value goes through the same rounding as the
    // stored one.
    for (float v : read_f32(fl)) EXPECT_EQ(v, nabla_fp16_to_fp32(nabla_fp32_to_fp16(0.1f)));

    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx o(1u << 20);
            nabla_tensor * x = o.tensor(NABLA_TYPE_F32, {3, 3});
            nabla_tensor * y = o.tensor(NABLA_TYPE_F32, {3, 3});
            o.node(y, NABLA_OP_TRI, {x}, {4});
            run_graph(y, 1);
        },
        "invalid tri type"));
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx o(1u << 20);
            nabla_tensor * x = o.tensor(NABLA_TYPE_BF16, {3});
            nabla_tensor * y = o.tensor(NABLA_TYPE_BF16, {3});
            o.node(y, NABLA_OP_FILL, {x}, {0});
            run_graph(y, 1);
        },
        "unsupported type for nabla_compute_forward_fill: bf16"));
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx o(1u << 20);
            nabla_tensor * y = o.tensor(NABLA_TYPE_F32, {3});
            // Float parameters travel as their bit patterns in int32 slots. The range needs four
            // steps but y has three elements, so the size check must fire.
            o.node(y, NABLA_OP_ARANGE, {}, {(int32_t) f32_bits(0.0f), (int32_t) f32_bits(1.0f), (int32_t) f32_bits(0.3f)});
            run_graph(y, 1);
        },
        "NABLA_ASSERT(nabla_nelements(dst) == steps) failed"));
}

// ---------------------------------------------------------------------------------------------
// sorting and top-k
// ---------------------------------------------------------------------------------------------

TEST(Sort, ArgsortStableTopKSwapAndMask) {
    op_ctx oc(1u << 20);
    nabla_tensor * x = oc.tensor(NABLA_TYPE_F32, {3, 2});
    // The second row is all ties. Both sort orders must return 0, 1, 2 for it, so descending order
    // cannot be the ascending result reversed.
    write_f32(x, {3, 1, 2, 7, 7, 7});
    nabla_tensor * asc  = nabla_argsort(oc.ctx(), x, NABLA_SORT_ORDER_ASC);
    nabla_tensor * desc = nabla_argsort(oc.ctx(), x, NABLA_SORT_ORDER_DESC);
    run_graph(asc, 3);
    run_graph(desc, 3);
    EXPECT_EQ(read_i32(asc), (std::vector<int32_t>{1, 2, 0, 0, 1, 2}));
    EXPECT_EQ(read_i32(desc), (std::vector<int32_t>{0, 2, 1, 0, 1, 2}));

    nabla_tensor * y = oc.tensor(NABLA_TYPE_F32, {4, 3});
    write_f32(y, {5, 9, 7, 1, 4, 4, 1, 4, 0, 2, 8, 8});
    nabla_tensor * k1 = nabla_top_k(oc.ctx(), y, 1);
    nabla_tensor * k2 = nabla_top_k(oc.ctx(), y, 2);
    nabla_tensor * k3 = nabla_top_k(oc.ctx(), y, 3);
    for (nabla_tensor * k : {k1, k2, k3}) run_graph(k, 3);
    // With k = 1 there is no second entry to swap. For the tie in {4, 4, 1, 4} the lowest index
    // wins.
    EXPECT_EQ(read_i32(k1), (std::vector<int32_t>{1, 0, 2}));
    // Row {5, 9, 7, 1} sorts to 1, 2 and is returned as 2, 1. Callers may rely on the set of
    // indices, but not on the first being the largest.
    EXPECT_EQ(read_i32(k2), (std::vector<int32_t>{2, 1, 1, 0, 3, 2}));            // entries 0 and 1 swapped
    EXPECT_EQ(read_i32(k3), (std::vector<int32_t>{2, 1, 0, 1, 0, 3, 3, 2, 1}));   // [5 9 7 1] -> [2 1 0]

    // a larger row against a stable full sort, all thread counts
    nabla_tensor * big = oc.tensor(NABLA_TYPE_F32, {300, 7});
    fill_random(big, 9, -4, 4);
    std::vector<float> bv = read_f32(big);
    // Rounding puts 100 values of each row on the integers from -4 to 4, so duplicates are certain
    // and the tie order is really tested.
    for (size_t i = 0; i < bv.size(); i += 3) bv[i] = std::round(bv[i]);   // ties
    // The rounded values go back into the tensor, so the operation and the comparator below see
    // the same numbers.
    write_f32(big, bv);
    nabla_tensor * kb = nabla_top_k(oc.ctx(), big, 20);
    nabla_tensor * sb = nabla_argsort(oc.ctx(), big, NABLA_SORT_ORDER_DESC);
    expect_thread_invariant(oc, [&](int n) { run_graph(kb, n); run_graph(sb, n); });
    const std::vector<int32_t> kv = read_i32(kb), sv = read_i32(sb);
    for (int r = 0; r < 7; ++r) {
        std::vector<int32_t> ord(300);
        for (int i = 0; i < 300; ++i) ord[i] = i;
        // The strict > treats equal values as equivalent, and stable_sort then keeps them in
        // ascending index order.
        std::stable_sort(ord.begin(), ord.end(), [&](int a, int b) { return bv[r * 300 + a] > bv[r * 300 + b]; });
        for (int i = 0; i < 300; ++i) EXPECT_EQ(sv[r * 300 + i], ord[i]);
        // The swap must come after the argsort check, which expects the plain order. From here on
        // ord models top-k, with its first two entries exchanged.
        std::swap(ord[0], ord[1]);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(kv[r * 20 + i], ord[i]);
    }
}

TEST(Sort, TopKMaskSelectsColumns) {
    op_ctx oc(1u << 20);
    const float ninf = -INFINITY;
    nabla_tensor * mask = oc.tensor(NABLA_TYPE_F32, {8, 1});
    // Kept columns carry their own mask value and the rest become -inf. Column 3 is already -inf,
    // so selecting it makes no visible difference. The single mask row serves both rows of top.
    write_f32(mask, {0, 1, 2, ninf, 4, 5, 6, 7});
    nabla_tensor * top = oc.tensor(NABLA_TYPE_I32, {3, 2});
    // Row 0 is {1, 3, -1} and row 1 is {9, 2, 0}, which puts a negative and a too large index
    // among valid ones.
    write_i32(top, {1, 3, -1, 9, 2, 0});
    nabla_tensor * score = oc.tensor(NABLA_TYPE_F32, {4, 2});
    write_f32(score, {0, 0, 0, 0, 0, 0, ninf, 0});
    nabla_tensor * blocks = oc.tensor(NABLA_TYPE_I32, {2, 4});
    // Four blocks of two columns. The 99 in the last one lies outside the mask's 8 columns and
    // must be dropped while its neighbour 6 is still used.
    write_i32(blocks, {0, 1, 2, 3, 4, 5, 6, 99});
    nabla_tensor * extra = oc.tensor(NABLA_TYPE_I32, {1, 2});
    // One extra column per row. The -3 in row 1 selects nothing.
    write_i32(extra, {7, -3});

    nabla_tensor * plain = nabla_top_k_mask(oc.ctx(), mask, top, nullptr, nullptr, nullptr);
    // With blocks given, the entries of top are block numbers and no longer columns, so the same
    // top tensor gives a different selection than in plain.
    nabla_tensor * full  = nabla_top_k_mask(oc.ctx(), mask, top, score, blocks, extra);
    run_graph(plain, 3);
    run_graph(full, 3);
    EXPECT_EQ(read_f32(plain), (std::vector<float>{ninf, 1, ninf, ninf, ninf, ninf, ninf, ninf,   // 1, 3 (-inf kept), -1 skipped
                                                   0, ninf, 2, ninf, ninf, ninf, ninf, ninf}));   // 9 ignored
    // row 0: block 1 -> cols 2, 3; block 3 -> 6, (99 ignored); extra col 7
    // row 1: block 2 has score -inf (skipped); block 0 -> cols 0, 1
    EXPECT_EQ(read_f32(full), (std::vector<float>{ninf, ninf, 2, ninf, ninf, ninf, 6, 7,
                                                  0, 1, ninf, ninf, ninf, ninf, ninf, ninf}));
}

// An empty mask (no rows in one of its dimensions, or rows of no columns) gives an empty result:
// the builder shapes it without dividing by the mask's extents, and neither the backend nor the
// operation itself, on any thread count, writes a byte anywhere.
TEST(Sort, TopKMaskOfAnEmptyMaskIsEmpty) {
    // want takes its column count from the mask and its other extents from top_k. For example {8,
    // 2, 0} with {3, 4, 0} gives {8, 4, 0, 1}.
    struct row {
        const char * name;
        std::vector<int64_t> mask, top_k, want;
        bool every_source;   // score, blocks and extra besides
    };
    const row rows[] = {
        {"no rows", {8, 0}, {3, 0}, {8, 0, 1, 1}, false},
        {"no rows, every source", {8, 0}, {3, 0}, {8, 0, 1, 1}, true},
        {"no planes", {8, 2, 0}, {3, 4, 0}, {8, 4, 0, 1}, false},
        {"no samples", {8, 1, 1, 0}, {3, 2, 3, 0}, {8, 2, 3, 0}, false},
        {"rows of no columns", {0, 2}, {3, 4}, {0, 4, 1, 1}, false},
        {"rows of no columns, every source", {0, 2, 3}, {3, 4, 3}, {0, 4, 3, 1}, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        op_ctx oc(1u << 20);
        nabla_tensor * mask = oc.tensor(NABLA_TYPE_F32, r.mask);
        nabla_tensor * top = oc.tensor(NABLA_TYPE_I32, r.top_k);
        nabla_tensor * score = nullptr;
        nabla_tensor * blocks = nullptr;
        nabla_tensor * extra = nullptr;
        if (r.every_source) {
            // score and extra follow top_k in the outer dimensions and differ in the first: four
            // scores per row, one for each block, and then one extra column.
            std::vector<int64_t> per_row = r.top_k;
            per_row[0] = 4;
            score = oc.tensor(NABLA_TYPE_F32, per_row);
            blocks = oc.tensor(NABLA_TYPE_I32, {2, 4});
            per_row[0] = 1;
            extra = oc.tensor(NABLA_TYPE_I32, per_row);
        }
        nabla_tensor * y = nabla_top_k_mask(oc.ctx(), mask, top, score, blocks, extra);
        EXPECT_EQ(std::vector<int64_t>(y->ne, y->ne + 4), r.want);
        EXPECT_TRUE(nabla_is_empty(y));
        // indices that a row with columns would select
        write_i32(top, std::vector<int32_t>((size_t) nabla_nelements(top), 0));
        // The snapshot has to follow the last input write, or that write would show up as a change
        // made by the operation.
        const std::vector<uint8_t> before = pool_data(oc);
        run_graph(y, 3);
        EXPECT_TRUE(pool_data(oc) == before);
        for (int n : {1, 3, 16}) {
            // Calling the operation itself takes the backend out of the path, so the operation's
            // own handling of empty extents is what gets tested.
            run_direct(nabla_compute_forward_top_k_mask, y, n);
            EXPECT_TRUE(pool_data(oc) == before) << n << " threads";
        }
    }
}

TEST(Sort, Refusals) {
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx o(1u << 20);
            nabla_tensor * x = o.tensor(NABLA_TYPE_F32, {3});
            nabla_tensor * y = o.tensor(NABLA_TYPE_I32, {3});
            // The sort order is passed as a raw number, which lets the node carry a value that is
            // neither ascending nor descending.
            o.node(y, NABLA_OP_ARGSORT, {x}, {2});
            run_graph(y, 1);
        },
        "invalid sort order"));
    EXPECT_TRUE(aborts_with(
        [] {
            op_ctx o(1u << 20);
            nabla_tensor * x = o.tensor(NABLA_TYPE_F16, {3});
            nabla_tensor * y = o.tensor(NABLA_TYPE_I32, {3});
            // Order 0 is a valid one, so the F16 source is what gets refused here.
            o.node(y, NABLA_OP_ARGSORT, {x}, {0});
            run_graph(y, 1);
        },
        "fatal error"));
}

} // namespace
