// The fused concatenation and window store without a GPU: the window taken from the VIEW, the
// element strides and grid, the window map into the target, and every thread of the grid run on
// the host against CONCAT, VIEW and CPY on the CPU backend (bit-exact: the values are copied).
#include "cuda-test-support.h"
#include "ops/elementwise/cuda-concat-store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// With the defaults the concatenation has 5 + 7 = 12 columns and the window covers columns 2 to 7,
// three from either source. start + count must not exceed ne00 + ne01.
struct sizes {
    int64_t ne00 = 5, ne01 = 7, ne1 = 3, ne2 = 2;   // src0 (ne00), src1 (ne01) columns
    int64_t start = 2, count = 6;
    int store_shape = 0;       // 0: (count, ne1, ne2); 1: (count·ne1, 1, ne2); 2: padded rows
    bool transposed = false;   // src0 and src1 as transposed views
};

struct run {
    nabla_tensor *src0, *src1, *cat, *view, *store, *target;
};

nabla_tensor * input(nabla_context * c, int64_t ne0, const sizes & s) {
    if (!s.transposed) {
        return nabla_new_tensor_3d(c, NABLA_TYPE_F32, ne0, s.ne1, s.ne2);
    }
    // Allocates (ne1, ne0, ne2) and swaps the first two axes. The extents match the plain case,
    // but neighbouring columns are ne1 floats apart and neighbouring rows one float.
    return nabla_permute(c, nabla_new_tensor_3d(c, NABLA_TYPE_F32, s.ne1, ne0, s.ne2), 1, 0, 2, 3);
}

run build(nabla_context * c, const sizes & s) {
    run r;
    r.src0 = input(c, s.ne00, s);
    r.src1 = input(c, s.ne01, s);
    r.cat = nabla_concat(c, r.src0, r.src1, 0);
    // The view keeps the concatenation's row and plane strides and shifts the start by whole
    // floats, so it selects the same column range in each row.
    r.view = nabla_view_3d(c, r.cat, s.count, s.ne1, s.ne2, r.cat->nb[1], r.cat->nb[2], (size_t) s.start * 4);
    switch (s.store_shape) {
        case 0: r.target = nabla_new_tensor_3d(c, NABLA_TYPE_F32, s.count, s.ne1, s.ne2); break;
        case 1: r.target = nabla_new_tensor_3d(c, NABLA_TYPE_F32, s.count * s.ne1, 1, s.ne2); break;
        default: {
            nabla_tensor * wide = nabla_new_tensor_3d(c, NABLA_TYPE_F32, s.count + 3, s.ne1, s.ne2);
            // The rows are three floats wider than the window and the view starts one float in,
            // leaving one float of padding before a row and two after it.
            r.target = nabla_view_3d(c, wide, s.count, s.ne1, s.ne2, wide->nb[1], wide->nb[2], 4);
        }
    }
    r.store = nabla_cpy(c, r.view, r.target);
    return r;
}

TEST(CudaConcatStore, WindowStridesAndGrid) {
    auto ctx = tarn_test::make_ctx(1, true);
    sizes s;
    s.ne00 = 300, s.ne01 = 213, s.ne1 = 2, s.ne2 = 1, s.start = 290, s.count = 20;
    s.transposed = true;
    const run r = build(ctx.get(), s);
    const nabla_cuda_concat_store_window w = nabla_cuda_concat_store_window_of(r.view);
    EXPECT_EQ(w.start, 290);
    EXPECT_EQ(w.count, 20);
    const nabla_cuda_concat_store_plan p = nabla_cuda_plan_concat_store(r.cat, w.start, w.count, r.store);
    const nabla_cuda_concat_store_args & a = p.args;
    // n counts elements of the whole concatenation, not of the window: (300 + 213) * 2 * 1 = 1026.
    // Four blocks cover 1024 of them, so a fifth is needed for the last two.
    EXPECT_EQ(a.n, 513 * 2);
    EXPECT_EQ(p.grid.x, 5u);   // ceil(1026 / 256)
    EXPECT_EQ(p.block.x, 256u);
    EXPECT_EQ(a.ne00, 300);
    EXPECT_EQ(a.ne0, 513);
    EXPECT_EQ(a.ne1, 2);
    EXPECT_EQ(a.s00, 2);   // transposed: columns 2 floats apart
    EXPECT_EQ(a.s01, 1);
    // Strides are in floats: a plane of src0 holds 300 * 2 = 600 and one of src1 213 * 2 = 426.
    EXPECT_EQ(a.s02, 600);
    EXPECT_EQ(a.s10, 2);
    EXPECT_EQ(a.s12, 426);
    EXPECT_EQ(a.c0, 20);
    EXPECT_EQ(a.c1, 2);
    EXPECT_EQ(a.t0, 1);
    EXPECT_EQ(a.t1, 20);
}

TEST(CudaConcatStore, WindowMap) {
    nabla_cuda_concat_store_args a = {};
    a.c0 = 4, a.c1 = 3, a.t0 = 1, a.t1 = 10, a.t2 = 100;
    struct row {
        int64_t j, want;
    };
    // The cases sit on both sides of row and plane ends. For j = 23, a plane holds 4 * 3 = 12
    // elements, leaving plane 1 and remainder 11, which is row 2, column 3: 100 + 2 * 10 + 3 =
    // 123.
    const row rows[] = {{0, 0}, {3, 3}, {4, 10}, {11, 23}, {12, 100}, {23, 123}};
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_concat_store_offset(a, r.j), r.want) << r.j;
    }
    EXPECT_EQ(nabla_cuda_concat_store_div(7, 2), 3);
    // 2^40 does not fit 32 bits, so a helper that narrowed its operand would fail here.
    EXPECT_EQ(nabla_cuda_concat_store_div((int64_t) 1 << 40, 3), ((int64_t) 1 << 40) / 3);
}

TEST(CudaConcatStore, HostThreadsMatchCpu) {
    struct row {
        const char * name;
        sizes s;
    };
    auto with = [](auto edit) {
        sizes s;
        edit(s);
        return s;
    };
    const row rows[] = {
        {"a window across both inputs", sizes()},
        {"start 0, count ne0: all of the concatenation", with([](sizes & s) { s.start = 0, s.count = 12; })},
        {"a window inside src1", with([](sizes & s) { s.start = 6, s.count = 4; })},
        {"a window inside src0", with([](sizes & s) { s.start = 1, s.count = 3; })},
        {"a store of shape (count·ne1, 1, ne2)", with([](sizes & s) { s.store_shape = 1; })},
        {"a store with padded rows", with([](sizes & s) { s.store_shape = 2; })},
        {"transposed inputs", with([](sizes & s) { s.transposed = true; })},
        {"n not a multiple of 256", with([](sizes & s) { s.ne00 = 100, s.ne01 = 61, s.ne1 = 3, s.start = 90; })},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(8);
        nabla_context * c = ctx.get();
        const run x = build(c, r.s);
        std::mt19937 rng(3);
        for (nabla_tensor * t :
             {x.src0->view_src ? x.src0->view_src : x.src0, x.src1->view_src ? x.src1->view_src : x.src1}) {
            tarn_test::fill_uniform(t, rng);
        }
        // With padded rows the target is a view. Clearing and comparing the whole underlying
        // tensor also covers the padding, where a stray write would show up.
        nabla_tensor * target_base = x.target->view_src ? x.target->view_src : x.target;
        memset(target_base->data, 0, nabla_nbytes(target_base));
        tarn_test::cpu_compute(c, x.store);
        const std::vector<char> want_store((char *) target_base->data,
                                           (char *) target_base->data + nabla_nbytes(target_base));

        // the same on the host, every thread of the grid, into fresh memory
        std::vector<float> cat((size_t) nabla_nelements(x.cat), -1.0f);
        std::vector<char> store(want_store.size(), 0);
        nabla_cuda_concat_store_plan p = nabla_cuda_plan_concat_store(x.cat, (int) r.s.start, (int) r.s.count, x.store);
        p.args.cat = cat.data();
        // Moves the store pointer to the fresh buffer but keeps its distance from the start of the
        // underlying tensor, 4 bytes for padded rows, so both buffers can be compared from their
        // first byte.
        p.args.store = (float *) (store.data() + ((char *) x.store->data - (char *) target_base->data));
        // The last block is run in full. For 161 * 3 * 2 = 966 elements the grid has 4 blocks, so
        // 58 of the 1024 indices lie past n.
        for (int64_t i = 0; i < (int64_t) p.grid.x * p.block.x; ++i) {
            nabla_cuda_concat_store_thread(p.args, i);   // threads past n write nothing
        }
        EXPECT_EQ(memcmp(cat.data(), x.cat->data, cat.size() * 4), 0);
        EXPECT_EQ(memcmp(store.data(), want_store.data(), store.size()), 0);
    }
}

}   // namespace
