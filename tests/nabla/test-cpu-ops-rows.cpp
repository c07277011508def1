// GET_ROWS, GET_ROWS_BACK and SET_ROWS: gathers and scatters against plain references, the
// quantize-then-dequantize round trip, broadcasting of row numbers, and the refusals.
#include "op-harness.h"

#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using namespace tarn_test;

namespace {

// Writes row numbers one by one through the byte strides, so it also works on views with gaps
// between the numbers. Values are taken with dimension 0 running fastest, over at most three
// dimensions.
void set_ids(nabla_tensor * ids, const std::vector<int64_t> & v) {
    // The count must match exactly because the loops below read v without checking its end.
    ASSERT_EQ((int64_t) v.size(), nabla_nelements(ids));
    size_t k = 0;
    const size_t ts = nabla_type_size(ids->type);
    for (int64_t i2 = 0; i2 < ids->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < ids->ne[1]; ++i1)
    for (int64_t i0 = 0; i0 < ids->ne[0]; ++i0) {
        char * p = (char *) ids->data + i0 * ids->nb[0] + i1 * ids->nb[1] + i2 * ids->nb[2];
        // Any type that is not 4 bytes wide is written as 8 bytes, so ids must be i32 or i64; a
        // narrower type would be overrun.
        if (ts == 4) {
            const int32_t x = (int32_t) v[k++];
            memcpy(p, &x, 4);
        } else {
            memcpy(p, &v[k++], 8);
        }
    }
}

TEST(CpuOpsRows, GetRowsEveryTableType) {
    const nabla_type types[] = {NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_Q4_0,
                                NABLA_TYPE_Q8_0, NABLA_TYPE_Q4_K, NABLA_TYPE_Q6_K, NABLA_TYPE_IQ4_NL, NABLA_TYPE_F8_E4M3,
                                NABLA_TYPE_MXFP4};
    for (nabla_type t : types) {
        SCOPED_TRACE(nabla_type_name(t));
        op_ctx oc(2 << 20);
        // Rows of block-quantized types must hold whole blocks, and 256 is a multiple of the block
        // size of every type in the list.
        const int64_t nc = 256;
        // table [nc, 5 rows, 2 planes, 2 batches]; row numbers [3, 2, 2] address planes and batches
        nabla_tensor * table = oc.padded(t, {nc, 5, 2, 2}, nabla_blck_size(t) > 1 ? nabla_blck_size(t) : 3);
        fill_random(table, 4, -2.0f, 2.0f);
        // The 4-byte numbers lie 8 bytes apart and each group of three takes 32 bytes, so a kernel
        // that ignores the strides would read the gaps.
        nabla_tensor * ids = oc.view(NABLA_TYPE_I32, {3, 2, 2}, {8, 32, 64, 128});   // spread row numbers
        // Numbers repeat and run backwards, since a gather may read a row several times and in any
        // order.
        set_ids(ids, {4, 0, 4, 1, 1, 2, 3, 0, 4, 2, 2, 2});
        // An i32 table is gathered as i32, while every other table type comes out as f32.
        nabla_tensor * out = oc.padded(t == NABLA_TYPE_I32 ? NABLA_TYPE_I32 : NABLA_TYPE_F32, {nc, 3, 2, 2}, 1);
        oc.node(out, NABLA_OP_GET_ROWS, {table, ids});
        expect_thread_invariant(oc, [&](int n) { run_direct(nabla_compute_forward_get_rows, out, n, 0); });

        const std::vector<float> tv = read_f32(table), ov = read_f32(out);
        const std::vector<uint8_t> tb = read_bytes(table), ob = read_bytes(out);
        size_t k = 0;
        const std::vector<int64_t> idv = {4, 0, 4, 1, 1, 2, 3, 0, 4, 2, 2, 2};
        for (int64_t i12 = 0; i12 < 2; ++i12)
        for (int64_t i11 = 0; i11 < 2; ++i11)
        for (int64_t i10 = 0; i10 < 3; ++i10) {
            const int64_t r = idv[(size_t) (i10 + 3 * (i11 + 2 * i12))];
            // A row number counts only within its own plane and batch. For i10 = 1, i11 = 1, i12 =
            // 0 the number is idv[4] = 1, so the source is row 1 + 5 = 6 of the flattened table
            // and the destination is row 4.
            const size_t src_row = (size_t) (r + 5 * (i11 + 2 * i12));
            const size_t dst_row = (size_t) (i10 + 3 * (i11 + 2 * i12));
            if (t == NABLA_TYPE_I32 || t == NABLA_TYPE_F32) {
                // These two types need no conversion, so the rows are compared as raw bytes.
                ASSERT_EQ(0, memcmp(&ob[dst_row * nc * 4], &tb[src_row * nc * 4], nc * 4)) << "row " << dst_row;
            } else {
                for (int64_t j = 0; j < nc; ++j) {
                    ASSERT_EQ(f32_bits(ov[dst_row * nc + j]), f32_bits(tv[src_row * nc + j])) << dst_row << "," << j;
                }
            }
            ++k;
        }
        EXPECT_TRUE(gaps_untouched(out));
    }
}

// Fewer rows than threads: long float rows are copied in column pieces by the whole team (a
// recurrent state gathered per sequence); the last piece is short, quantised rows stay whole.
TEST(CpuOpsRows, GetRowsFewLongRowsSplitAcrossThreads) {
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_Q8_0}) {
        for (int64_t n_rows : {1, 3}) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + " rows " + std::to_string(n_rows));
            op_ctx oc(4 << 20);
            // 5003 is odd, so cutting a row into equal vector-sized pieces leaves a rest. The q8_0
            // row has to be whole blocks of 32, and 5024 is 157 of them.
            const int64_t nc = t == NABLA_TYPE_Q8_0 ? 5024 : 5003;
            nabla_tensor * table = oc.padded(t, {nc, 4}, 1);
            fill_random(table, 9, -3.0f, 3.0f);
            nabla_tensor * ids = oc.padded(NABLA_TYPE_I32, {n_rows}, 1);
            const std::vector<int64_t> idv = {2, 0, 3};
            // A single row uses number 2 alone and three rows use 2, 0 and 3, so table row and
            // output row never coincide at position 0.
            set_ids(ids, std::vector<int64_t>(idv.begin(), idv.begin() + n_rows));
            nabla_tensor * out = oc.padded(NABLA_TYPE_F32, {nc, n_rows}, 1);
            oc.node(out, NABLA_OP_GET_ROWS, {table, ids});
            expect_thread_invariant(oc, [&](int n) { run_direct(nabla_compute_forward_get_rows, out, n, 0); });
            const std::vector<float> tv = read_f32(table), ov = read_f32(out);
            for (int64_t r = 0; r < n_rows; ++r) {
                for (int64_t j = 0; j < nc; ++j) {
                    ASSERT_EQ(f32_bits(ov[(size_t) (r * nc + j)]), f32_bits(tv[(size_t) (idv[(size_t) r] * nc + j)]))
                        << r << "," << j;
                }
            }
            EXPECT_TRUE(gaps_untouched(out));
        }
    }
}

TEST(CpuOpsRows, GetRowsRefusals) {
    // The table is left unfilled because its type alone has to cause the refusal.
    for (nabla_type t : {NABLA_TYPE_Q8_K, NABLA_TYPE_I8, NABLA_TYPE_I16, NABLA_TYPE_I64, NABLA_TYPE_F64, NABLA_TYPE_Q8_1}) {
        EXPECT_TRUE(aborts_with(
            [t] {
                op_ctx oc(1 << 20);
                nabla_tensor * table = oc.tensor(t, {256, 2});
                nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {1});
                nabla_tensor * out = oc.tensor(NABLA_TYPE_F32, {256, 1});
                oc.node(out, NABLA_OP_GET_ROWS, {table, ids});
                run_direct(nabla_compute_forward_get_rows, out, 1, 0);
            },
            "fatal error"))
            << nabla_type_name(t);
    }
    // The table has 5 rows, so 5 and -1 are the first numbers outside it at either end.
    for (int32_t bad : {5, -1}) {
        // rows before the bad number in the same thread's range are already written
        op_ctx oc(1 << 20);
        nabla_tensor * table = oc.tensor(NABLA_TYPE_F32, {4, 5});
        fill_random(table, 1);
        nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {3});
        set_ids(ids, {2, 1, bad});
        nabla_tensor * out = oc.tensor(NABLA_TYPE_F32, {4, 3});
        oc.node(out, NABLA_OP_GET_ROWS, {table, ids});
        EXPECT_TRUE(aborts_with([&] { run_direct(nabla_compute_forward_get_rows, out, 1, 0); },
                                "NABLA_ASSERT(i01 >= 0 && i01 < ne01) failed"));
    }
}

TEST(CpuOpsRows, GetRowsBackSumsRepeatedRows) {
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        op_ctx oc(1 << 20);
        nabla_tensor * grad = oc.tensor(t, {7, 3});
        fill_random(grad, 2);
        nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {3});
        // Output row 2 collects gradient rows 0 and 2, output row 0 gets gradient row 1, and
        // output rows 1 and 3 are named by no number and must end as zero.
        set_ids(ids, {2, 0, 2});
        nabla_tensor * out = oc.tensor(NABLA_TYPE_F32, {7, 4});
        fill_random(out, 9);   // stale contents must be cleared
        oc.node(out, NABLA_OP_GET_ROWS_BACK, {grad, ids});
        expect_thread_invariant(oc, [&](int n) { run_direct(nabla_compute_forward_get_rows_back, out, n, 0); });
        const std::vector<float> g = read_f32(grad), o = read_f32(out);
        for (int j = 0; j < 7; ++j) {
            EXPECT_EQ(o[0 * 7 + j], g[1 * 7 + j]);
            EXPECT_EQ(o[1 * 7 + j], 0.0f);
            // The expected sum starts at zero and adds the rows in their order, as the bit
            // comparison also fixes how it is rounded.
            EXPECT_EQ(f32_bits(o[2 * 7 + j]), f32_bits(0.0f + g[0 * 7 + j] + g[2 * 7 + j]));
            EXPECT_EQ(o[3 * 7 + j], 0.0f);
        }
    }
    // threads other than 0 leave the node alone
    op_ctx oc(1 << 20);
    nabla_tensor * grad = oc.tensor(NABLA_TYPE_F32, {2, 1});
    nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {1});
    nabla_tensor * out = oc.tensor(NABLA_TYPE_F32, {2, 2});
    fill_random(out, 3);
    const std::vector<uint8_t> before = read_bytes(out);
    oc.node(out, NABLA_OP_GET_ROWS_BACK, {grad, ids});
    // The kernel is called by hand as thread 1 of 2, without the runner, so that nothing thread 0
    // would write can hide a change.
    nabla_compute_params p = {1, 2, 0, nullptr, nullptr, false};
    nabla_compute_forward_get_rows_back(&p, out);
    EXPECT_EQ(read_bytes(out), before);
}

// SET_ROWS into q8_0 and f16 with i32 and i64 row numbers, read back with GET_ROWS, equals
// quantizing and dequantizing the rows; rows no number names keep their contents.
TEST(CpuOpsRows, SetRowsThenGetRowsRoundTrip) {
    for (nabla_type target : {NABLA_TYPE_Q8_0, NABLA_TYPE_F16}) {
        for (nabla_type idt : {NABLA_TYPE_I32, NABLA_TYPE_I64}) {
            for (nabla_type st : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
                SCOPED_TRACE(std::string(nabla_type_name(st)) + " into " + nabla_type_name(target) + " by " +
                             nabla_type_name(idt));
                op_ctx oc(2 << 20);
                // 64 columns are two q8_0 blocks of 32, so the same shape serves both target
                // types.
                const int64_t nc = 64, n_rows = 9;
                // source rows [nc, 3 rows, 4 planes]; row numbers [3, 2] broadcast over the planes
                nabla_tensor * src = oc.padded(st, {nc, 3, 4}, 5);
                fill_random(src, 12, -3.0f, 3.0f);
                nabla_tensor * ids = oc.tensor(idt, {3, 2});
                // Planes 0 and 2 use 7, 0, 4 and planes 1 and 3 use 2, 8, 5. No number repeats
                // within a plane, so no two threads write the same row and the result cannot
                // depend on their order.
                const std::vector<int64_t> idv = {7, 0, 4, 2, 8, 5};
                set_ids(ids, idv);
                nabla_tensor * target_t = oc.tensor(target, {nc, n_rows, 4});
                fill_random(target_t, 13);
                // This copy has to be taken before the first run; it is the yardstick for the rows
                // that must not change.
                const std::vector<uint8_t> untouched = read_bytes(target_t);
                // The node is a view of the target, so the scatter writes straight into target_t
                // and the gather below sees it.
                nabla_tensor * node = nabla_view_tensor(oc.ctx(), target_t);
                oc.node(node, NABLA_OP_SET_ROWS, {src, ids, target_t});
                nabla_tensor * back_ids = oc.tensor(NABLA_TYPE_I32, {n_rows, 4});
                std::vector<int64_t> all(n_rows * 4);
                for (size_t i = 0; i < all.size(); ++i) {
                    all[i] = (int64_t) (i % n_rows);
                }
                set_ids(back_ids, all);
                nabla_tensor * back = oc.tensor(NABLA_TYPE_F32, {nc, n_rows, 4});
                oc.node(back, NABLA_OP_GET_ROWS, {target_t, back_ids});

                expect_thread_invariant(oc, [&](int n) {
                    // The scatter must come before the gather that reads the same target. Its work
                    // size grows with the thread count, one row of nc floats plus 16 spare floats
                    // each. Running it again for another count is harmless, since it rewrites the
                    // same rows with the same values.
                    run_direct(nabla_compute_forward_set_rows, node, n, (size_t) n * (nc + 16) * 4);
                    run_direct(nabla_compute_forward_get_rows, back, n, 0);
                });

                const std::vector<float> sv = read_f32(src), bv = read_f32(back);
                const std::vector<uint8_t> tb = read_bytes(target_t);
                const size_t row_bytes = nabla_row_size(target, nc);
                std::vector<float> q(nc);
                std::vector<uint8_t> qb(row_bytes);
                for (int64_t p = 0; p < 4; ++p) {
                    std::vector<bool> named(n_rows, false);
                    for (int64_t i = 0; i < 3; ++i) {
                        // There are two groups of numbers for four planes, so plane p uses group p
                        // % 2: in plane 3, source row 1 goes to target row 8.
                        const int64_t r = idv[(size_t) (i + 3 * (p % 2))];
                        named[r] = true;
                        // expected: the source row through the target's converter and back
                        nabla_get_type_traits_cpu(target)->from_float(sv.data() + (i + 3 * p) * nc, qb.data(), nc);
                        nabla_get_type_traits(target)->to_float(qb.data(), q.data(), nc);
                        for (int64_t j = 0; j < nc; ++j) {
                            ASSERT_EQ(f32_bits(bv[(r + n_rows * p) * nc + j]), f32_bits(q[j])) << p << " " << r << " " << j;
                        }
                    }
                    for (int64_t r = 0; r < n_rows; ++r) {
                        if (!named[r]) {
                            const size_t off = (size_t) (r + n_rows * p) * row_bytes;
                            // Unnamed rows are compared as stored bytes, because a round trip
                            // through floats could hide a changed block.
                            ASSERT_EQ(0, memcmp(&tb[off], &untouched[off], row_bytes)) << "row " << r;
                        }
                    }
                }
            }
        }
    }
}

TEST(CpuOpsRows, SetRowsConversions) {
    // f16 into f16 is bit-exact, f32 into i32 truncates, i64 numbers beyond 2^31 are honoured
    op_ctx oc(1 << 20);
    nabla_tensor * src = oc.tensor(NABLA_TYPE_F16, {8, 2});
    fill_random(src, 4);
    nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {2});
    set_ids(ids, {1, 0});
    nabla_tensor * tgt = oc.tensor(NABLA_TYPE_F16, {8, 2});
    nabla_tensor * node = nabla_view_tensor(oc.ctx(), tgt);
    oc.node(node, NABLA_OP_SET_ROWS, {src, ids, tgt});
    run_direct(nabla_compute_forward_set_rows, node, 3, 0);
    const std::vector<uint8_t> s = read_bytes(src), t = read_bytes(tgt);
    // A row of 8 half floats is 16 bytes, and the numbers {1, 0} swap the two rows.
    EXPECT_EQ(0, memcmp(&t[16], &s[0], 16));
    EXPECT_EQ(0, memcmp(&t[0], &s[16], 16));

    nabla_tensor * fsrc = oc.tensor(NABLA_TYPE_F32, {4, 1});
    write_f32(fsrc, {-2.7f, 2.7f, 3.0e9f, -0.5f});
    nabla_tensor * ids1 = oc.tensor(NABLA_TYPE_I32, {1});
    set_ids(ids1, {0});
    nabla_tensor * itgt = oc.tensor(NABLA_TYPE_I32, {4, 1});
    nabla_tensor * inode = nabla_view_tensor(oc.ctx(), itgt);
    oc.node(inode, NABLA_OP_SET_ROWS, {fsrc, ids1, itgt});
    run_direct(nabla_compute_forward_set_rows, inode, 1, 0);
    const int32_t * iv = (const int32_t *) itgt->data;
    EXPECT_EQ(iv[0], -2);
    EXPECT_EQ(iv[1], 2);
    // 3.0e9 lies above the int32 maximum of 2147483647; the test pins INT32_MIN, the value x86
    // float-to-integer conversion gives for input out of range.
    EXPECT_EQ(iv[2], INT32_MIN);
    EXPECT_EQ(iv[3], 0);

    // a target taller than 2^31 rows exists only as a view over a tiny buffer with zero row stride
    nabla_tensor * big_ids = oc.tensor(NABLA_TYPE_I64, {1});
    // The number is 2147483653, which cut down to 32 bits would turn negative and fail the range
    // check.
    set_ids(big_ids, {(int64_t(1) << 31) + 5});
    nabla_tensor * tall_base = oc.tensor(NABLA_TYPE_F32, {4});
    nabla_tensor * tall = nabla_view_tensor(oc.ctx(), tall_base);
    tall->ne[1] = (int64_t(1) << 31) + 6;
    // With a zero stride every row lies on the same 16 bytes, so writing to row 2^31 + 5 lands in
    // the four floats of tall_base, where the last check finds it. The height of 2^31 + 6 makes
    // that row the last valid one.
    tall->nb[1] = 0;
    tall->nb[2] = tall->nb[3] = 16;
    oc.node(tall, NABLA_OP_SET_ROWS, {fsrc, big_ids, tall_base});
    run_direct(nabla_compute_forward_set_rows, tall, 1, 0);
    EXPECT_EQ(read_f32(tall_base)[0], -2.7f);
}

TEST(CpuOpsRows, SetRowsRefusals) {
    auto build = [](op_ctx & oc, nabla_type st, nabla_type idt, nabla_type tt, int64_t id) {
        nabla_tensor * src = oc.tensor(st, {32, 1});
        nabla_tensor * ids = oc.tensor(idt, {1});
        // An i16 tensor is skipped because set_ids would write 8 bytes per number; the kernel has
        // to refuse its type before reading it.
        if (idt == NABLA_TYPE_I32 || idt == NABLA_TYPE_I64) {
            set_ids(ids, {id});
        }
        nabla_tensor * tgt = oc.tensor(tt, {32, 2});
        nabla_tensor * node = nabla_view_tensor(oc.ctx(), tgt);
        return oc.node(node, NABLA_OP_SET_ROWS, {src, ids, tgt});
    };
    EXPECT_TRUE(aborts_with([&] {
        op_ctx oc(1 << 20);
        // The expected text contains the number of the type in the enum, so reordering the enum
        // means changing this string as well.
        run_direct(nabla_compute_forward_set_rows, build(oc, NABLA_TYPE_F32, NABLA_TYPE_I16, NABLA_TYPE_F32, 0), 1, 0);
    }, "src1->type = 25 (i16) not supported"));
    EXPECT_TRUE(aborts_with([&] {
        op_ctx oc(1 << 20);
        run_direct(nabla_compute_forward_set_rows, build(oc, NABLA_TYPE_F64, NABLA_TYPE_I32, NABLA_TYPE_F32, 0), 1, 0);
    }, "src0->type = 28 (f64) not supported"));
    EXPECT_TRUE(aborts_with([&] {
        op_ctx oc(1 << 20);
        run_direct(nabla_compute_forward_set_rows, build(oc, NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_F32, -1), 1, 0);
    }, "NABLA_ASSERT(i1 >= 0 && i1 < ne1) failed"));
    EXPECT_TRUE(aborts_with([&] {
        op_ctx oc(1 << 20);
        // The target has two rows, so 2 is the first number past its end.
        run_direct(nabla_compute_forward_set_rows, build(oc, NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_F32, 2), 1, 0);
    }, "NABLA_ASSERT(i1 >= 0 && i1 < ne1) failed"));
    // a target type with no conversion from floats
    EXPECT_TRUE(aborts_with([&] {
        op_ctx oc(1 << 20);
        nabla_tensor * src = oc.tensor(NABLA_TYPE_F32, {256, 1});
        nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {1});
        nabla_tensor * tgt = oc.tensor(NABLA_TYPE_IQ2_XXS, {256, 2});
        nabla_tensor * node = nabla_view_tensor(oc.ctx(), tgt);
        oc.node(node, NABLA_OP_SET_ROWS, {src, ids, tgt});
        run_direct(nabla_compute_forward_set_rows, node, 1, 0);
    }, "set_rows: no conversion from f32 to iq2_xxs"));
}

} // namespace
