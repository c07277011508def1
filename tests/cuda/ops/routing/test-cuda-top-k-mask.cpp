// TOP_K_MASK without a GPU: the selection limit and the absent sources' counts, the 16-byte fill
// flag, grid and block, no launch for an empty node, the fatal checks, and the per-row fill and
// selection rule run on the host (every thread of every row's block) against the CPU backend's
// TOP_K_MASK.
#include "cuda-test-support.h"
#include "ops/routing/cuda-top-k-mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// The defaults describe R1 * R2 = 8 destination rows of 10 elements. The mask has M1 = 4 rows in a
// single plane, so that plane serves both planes of top_k. A size of 0 in S, NB or E leaves the
// source out altogether, whereas K = 0 still passes a top_k tensor that has no entries.
struct sources {
    int64_t N = 10, M1 = 4, R1 = 4, R2 = 2, K = 3;
    int64_t S = 0;    // score entries per row (0: no score)
    int64_t NB = 0;   // blocks (0: no blocks)
    int64_t P = 2;    // positions per block
    int64_t E = 0;    // extra entries per row (0: no extra)
    nabla_type type = NABLA_TYPE_F32;
};

// The arguments end up as src[0] to src[4] in the order mask, top_k, score, blocks, extra. The
// other tests reach into y->src by these numbers, and an absent source is a null pointer there.
nabla_tensor * top_k_mask_node(nabla_context * c, const sources & s) {
    nabla_tensor * mask = nabla_new_tensor_4d(c, s.type, s.N, s.M1, 1, 1);
    nabla_tensor * top_k = nabla_new_tensor_4d(c, NABLA_TYPE_I32, s.K, s.R1, s.R2, 1);
    nabla_tensor * score = s.S ? nabla_new_tensor_4d(c, NABLA_TYPE_F32, s.S, s.R1, s.R2, 1) : nullptr;
    nabla_tensor * blocks = s.NB ? nabla_new_tensor_2d(c, NABLA_TYPE_I32, s.P, s.NB) : nullptr;
    nabla_tensor * extra = s.E ? nabla_new_tensor_4d(c, NABLA_TYPE_I32, s.E, s.R1, s.R2, 1) : nullptr;
    return nabla_top_k_mask(c, mask, top_k, score, blocks, extra);
}

// A plan depends on shapes, strides and addresses, not on contents, so made-up addresses are
// enough as long as nobody follows them.
template <typename T> nabla_cuda_top_k_mask_plan plan_of(nabla_tensor * y) {
    return nabla_cuda_plan_top_k_mask<T>(tarn_test::fake_data(y));
}

TEST(CudaTopKMask, LimitCountsAndGeometry) {
    struct row {
        const char * name;
        sources s;
        int64_t L, P, E;
    };
    sources with_blocks;
    with_blocks.S = 6, with_blocks.NB = 6, with_blocks.P = 3;
    sources with_score;
    with_score.S = 12;
    sources with_extra;
    with_extra.E = 5;
    // L is the bound a top_k entry must stay below. Blocks set it first, then the score, then the
    // row length. With a score of 12 on rows of 10, L exceeds N, so an entry can pass the limit
    // and still point outside the row. Without blocks an entry stands for a single position, hence
    // P = 1.
    const row rows[] = {
        {"blocks: L is their count", with_blocks, 6, 3, 0},
        {"score alone: L is its length", with_score, 12, 1, 0},
        {"neither: L is the row length", sources(), 10, 1, 0},
        {"extra: E is its length", with_extra, 10, 1, 5},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        const nabla_cuda_top_k_mask_plan p = plan_of<float>(top_k_mask_node(ctx.get(), r.s));
        EXPECT_EQ(p.args.L, r.L);
        EXPECT_EQ(p.args.P, r.P);
        EXPECT_EQ(p.args.E, r.E);
        EXPECT_EQ(p.args.K, 3);
        EXPECT_EQ(p.args.N, 10);
        EXPECT_EQ(p.args.M1, 4);
        EXPECT_EQ(p.grid.x, 8u);   // one block per destination row
        EXPECT_EQ(p.block.x, 512u);
        // The strides in the arguments count elements, not bytes: top_k rows are K = 3 entries
        // apart and destination rows N = 10 elements apart.
        EXPECT_EQ(p.args.st1, 3);
        EXPECT_EQ(p.args.sd1, 10);
    }
}

TEST(CudaTopKMask, FillFlag) {
    struct row {
        const char * name;
        nabla_type type;
        int64_t N;
        uintptr_t at;
        bool fill16;
    };
    // The wide store needs both a row length and a start address that are multiples of 16 bytes. 8
    // halves make 16 bytes and 12 floats make 48, while 6 floats and 12 halves both make 24 and
    // would leave 8 bytes over. At 0x100008 the length fits but the address does not.
    const row rows[] = {
        {"6 floats a row: single stores", NABLA_TYPE_F32, 6, 0x100000, false},
        {"8 halves a row, aligned: 16-byte stores", NABLA_TYPE_F16, 8, 0x100000, true},
        {"8 halves a row, destination at 8 bytes past: single stores", NABLA_TYPE_F16, 8, 0x100008, false},
        {"12 floats a row: 48 bytes", NABLA_TYPE_F32, 12, 0x100000, true},
        {"12 halves a row: 24 bytes", NABLA_TYPE_F16, 12, 0x100000, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        sources s;
        s.type = r.type;
        s.N = r.N;
        nabla_tensor * y = tarn_test::fake_data(top_k_mask_node(ctx.get(), s), r.at);
        const nabla_cuda_top_k_mask_plan p =
            r.type == NABLA_TYPE_F32 ? nabla_cuda_plan_top_k_mask<float>(y) : nabla_cuda_plan_top_k_mask<half>(y);
        EXPECT_EQ(p.args.fill16, r.fill16);
    }
    // aligned rows in a destination whose row stride is not a multiple of 16: single stores
    auto ctx = tarn_test::make_ctx(1, true);
    sources s;
    s.type = NABLA_TYPE_F16, s.N = 8;
    nabla_tensor * y = top_k_mask_node(ctx.get(), s);
    // The row length is still 16 bytes, but row 1 now starts at byte 24, which is not 16-byte
    // aligned. The plane strides 96 and 192 are multiples of 16, so the row stride alone decides
    // the result.
    y->nb[1] = 24, y->nb[2] = 24 * 4, y->nb[3] = 24 * 8;
    EXPECT_FALSE(plan_of<half>(y).args.fill16);
}

// An empty node (a mask of no rows, no planes, or rows of no columns) is one the device takes and
// whose plan launches nothing; k 0 alone leaves rows to fill with minus infinity.
TEST(CudaTopKMask, EmptyNodeLaunchesNothing) {
    struct row {
        const char * name;
        sources s;
        bool launch;
    };
    sources no_rows;
    no_rows.M1 = 0, no_rows.R1 = 0;
    sources no_planes;
    no_planes.R2 = 0;
    sources no_columns;
    no_columns.N = 0;
    sources no_columns_every_source;
    // Score, blocks and extra all hold entries here, yet there is no element to write. The launch
    // has to follow the size of the destination and not the number of selection entries.
    no_columns_every_source.N = 0, no_columns_every_source.S = 6, no_columns_every_source.NB = 6;
    no_columns_every_source.E = 2;
    sources no_k;
    no_k.K = 0;
    const row rows[] = {
        {"a mask of no rows", no_rows, false},
        {"no planes", no_planes, false},
        {"rows of no columns", no_columns, false},
        {"rows of no columns, every source", no_columns_every_source, false},
        {"k 0: rows of minus infinity", no_k, true},
    };
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(r.name) + " " + nabla_type_name(type));
            auto ctx = tarn_test::make_ctx(1, true);
            sources s = r.s;
            s.type = type;
            nabla_tensor * y = top_k_mask_node(ctx.get(), s);
            // The three answers belong together. The node is empty exactly when the plan does not
            // launch, yet it counts as supported in both cases, so an empty node is accepted and
            // then costs nothing. With k 0 the destination still has elements, and skipping the
            // launch would leave them unwritten.
            EXPECT_EQ(nabla_is_empty(y), !r.launch);
            EXPECT_TRUE(nabla_cuda_top_k_mask_supported(y));
            const nabla_cuda_top_k_mask_plan p = type == NABLA_TYPE_F32 ? plan_of<float>(y) : plan_of<half>(y);
            EXPECT_EQ(p.launch, r.launch);
        }
    }
}

// Both instances are built.
TEST(CudaTopKMask, Instances) {
    ASSERT_NE(nabla_cuda_top_k_mask_kernel<float>(), nullptr);
    ASSERT_NE(nabla_cuda_top_k_mask_kernel<half>(), nullptr);
    // The pointers must differ, since a table that returned one kernel for both types would write
    // elements of the wrong size for one of them.
    EXPECT_NE(nabla_cuda_top_k_mask_kernel<float>(), nabla_cuda_top_k_mask_kernel<half>());
}

// What the kernel indexes in elements must be whole elements; the mask has the node's type.
TEST(CudaTopKMask, SupportAnswer) {
    struct row {
        const char * name;
        std::function<void(nabla_tensor *)> spoil;
        bool supported;
    };
    // The node is built as F16, so an element has 2 bytes and the strides 21 and 333 are not whole
    // elements. They are refused even though the mask has one plane and the fourth dimension has
    // size 1. top_k holds 4-byte integers: 8 bytes apart is a stride of two entries, 6 bytes apart
    // is none. The bf16 row changes node and mask together, so the refusal is about the type and
    // not about a mismatch.
    const row rows[] = {
        {"as built", [](nabla_tensor *) {}, true},
        {"bf16", [](nabla_tensor * y) { y->type = y->src[0]->type = NABLA_TYPE_BF16; }, false},
        {"an f32 mask", [](nabla_tensor * y) { y->src[0]->type = NABLA_TYPE_F32; }, false},
        {"mask elements apart", [](nabla_tensor * y) { y->src[0]->nb[0] = 4; }, false},
        {"a mask plane stride of odd bytes", [](nabla_tensor * y) { y->src[0]->nb[2] = 21; }, false},
        {"a destination plane stride of odd bytes", [](nabla_tensor * y) { y->nb[3] = 333; }, false},
        {"top_k entries 8 bytes apart", [](nabla_tensor * y) { y->src[1]->nb[0] = 8; }, true},
        {"top_k entries 6 bytes apart", [](nabla_tensor * y) { y->src[1]->nb[0] = 6; }, false},
        {"no top_k", [](nabla_tensor * y) { y->src[1] = nullptr; }, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        sources s;
        s.type = NABLA_TYPE_F16;
        nabla_tensor * y = top_k_mask_node(ctx.get(), s);
        r.spoil(y);
        EXPECT_EQ(nabla_cuda_top_k_mask_supported(y), r.supported);
    }
}

TEST(CudaTopKMask, FatalChecks) {
    // Three stages refuse a bad node: the op itself for a type without a kernel, then the plan for
    // elements that are not adjacent (8 bytes apart for a 4-byte float) and for a row stride that
    // is no whole number of elements (21 bytes for halves).
    expect_fatal(
        [] {
            auto ctx = tarn_test::make_ctx(1, true);
            sources s;
            s.type = NABLA_TYPE_F16;
            nabla_tensor * y = top_k_mask_node(ctx.get(), s);
            y->type = NABLA_TYPE_BF16;
            y->src[0]->type = NABLA_TYPE_BF16;
            nabla_backend_cuda_context cuda(0);
            nabla_cuda_op_top_k_mask(cuda, y);
        },
        "unsupported type");
    expect_fatal(
        [] {
            auto ctx = tarn_test::make_ctx(1, true);
            nabla_tensor * y = top_k_mask_node(ctx.get(), sources());
            y->src[0]->nb[0] = 8;
            plan_of<float>(y);
        },
        assert_text("dst->nb[0] == sizeof(T) && mask->nb[0] == sizeof(T)"));
    expect_fatal(
        [] {
            auto ctx = tarn_test::make_ctx(1, true);
            sources s;
            s.type = NABLA_TYPE_F16;
            nabla_tensor * y = top_k_mask_node(ctx.get(), s);
            y->nb[1] = 21;
            plan_of<half>(y);
        },
        assert_text("dst->nb[1] % sizeof(T) == 0 && mask->nb[1] % sizeof(T) == 0"));
}

// The kernel's rows on the host: every one of the block's 512 threads fills, then every thread walks
// its selection entries.
template <typename T> void run_rows(const nabla_cuda_top_k_mask_plan & p, T ninf) {
    const nabla_cuda_top_k_mask_args & a = p.args;
    for (int64_t r = 0; r < (int64_t) p.grid.x; ++r) {
        const nabla_cuda_top_k_mask_row row = nabla_cuda_top_k_mask_row_of(a, r);
        // The modulo repeats the mask along a dimension where it is smaller than the destination:
        // with M1 = 1 every i1 reads mask row 0. The pointers are typed, so the strides have to be
        // in elements.
        const T * mask_row =
            (const T *) a.mask + (row.i1 % a.M1) * a.sm1 + (row.i2 % a.M2) * a.sm2 + (row.i3 % a.M3) * a.sm3;
        T * dst_row = (T *) a.dst + row.i1 * a.sd1 + row.i2 * a.sd2 + row.i3 * a.sd3;
        // All threads must finish the fill before the first one selects. Otherwise a thread that
        // fills late would overwrite a value already copied from the mask with minus infinity.
        for (int tid = 0; tid < 512; ++tid) {
            nabla_cuda_top_k_mask_fill_thread<T>(dst_row, a.N, a.fill16, tid, 512, ninf);
        }
        for (int tid = 0; tid < 512; ++tid) {
            // The entries of top_k and extra form one list of K + E, dealt out in steps of 512.
            // With 700 + 20 = 720 entries threads 0 to 207 take two each and the others one. The
            // order does not matter, because two entries that name the same position copy the same
            // mask value.
            for (int64_t j = tid; j < a.K + a.E; j += 512) {
                nabla_cuda_top_k_mask_entry(a, row, j, [&](int64_t v) { dst_row[v] = mask_row[v]; });
            }
        }
    }
}

// fill receives one vector per source, already sized for all rows of the node and empty when the
// source is absent. It has to write the pattern for each row, since the loop compares the whole
// tensor with the CPU backend. kept_row0 is looked at only for rows of at most 16 elements.
struct rule_row {
    const char * name;
    sources s;
    std::function<void(std::vector<int32_t> & top_k, std::vector<float> & score, std::vector<int32_t> & blocks,
                       std::vector<int32_t> & extra)>
        fill;
    // what row 0 must hold beside minus infinity (positions), checked besides the CPU comparison
    std::vector<int> kept_row0;
};

TEST(CudaTopKMask, HostRunsMatchTheCpuBackend) {
    sources none;
    none.K = 0;
    sources plain;
    plain.K = 4;
    sources scored;
    scored.K = 4, scored.S = 14;
    sources blocked;
    blocked.K = 3, blocked.S = 5, blocked.NB = 5, blocked.P = 3;
    sources extras;
    extras.K = 2, extras.E = 3;
    sources broadcast;
    broadcast.M1 = 1, broadcast.R1 = 4, broadcast.K = 2;
    sources wide;
    wide.N = 1000, wide.K = 700, wide.E = 20;   // more entries than threads
    const rule_row rows[] = {
        {"K 0 and E 0: all minus infinity", none, [](auto &, auto &, auto &, auto &) {}, {}},
        {"-1 and L ignored",
         plain,
         [](auto & t, auto &, auto &, auto &) {
             // L is 10 here, so 10 is the first entry that is too large and 9 the last that
             // counts. The -1 in front shows that an ignored entry does not stop the ones after
             // it.
             for (size_t i = 0; i < t.size(); i += 4) {
                 t[i] = -1, t[i + 1] = 10, t[i + 2] = 3, t[i + 3] = 9;
             }
         },
         {3, 9}},
        {"score: minus infinity and NaN ignored; S > t >= N ignored",
         scored,
         [](auto & t, auto & s, auto &, auto &) {
             // The score has 14 entries over rows of 10. Entry 12 has a finite score but lies
             // outside the row, 1 and 2 are ruled out by the scores set below, and only 5 remains.
             for (size_t i = 0; i < t.size(); i += 4) {
                 t[i] = 1, t[i + 1] = 2, t[i + 2] = 12, t[i + 3] = 5;
             }
             for (size_t i = 0; i < s.size(); ++i) {
                 s[i] = (float) i;
             }
             for (size_t i = 0; i < s.size(); i += 14) {
                 s[i + 1] = -INFINITY, s[i + 2] = NAN;
             }
         },
         {5}},
        {"blocks: entries outside 0 .. N-1 skipped",
         blocked,
         [](auto & t, auto & s, auto & b, auto &) {
             // The selected blocks are 0, 4 and 2, and the score rules out block 2. Block 0 is {0,
             // 1, -1} and block 4 is {6, 100, -5}, so one bad position drops only itself and the
             // row keeps 0, 1 and 6.
             for (size_t i = 0; i < t.size(); i += 3) {
                 t[i] = 0, t[i + 1] = 4, t[i + 2] = 2;
             }
             for (size_t i = 0; i < s.size(); ++i) {
                 s[i] = i % 5 == 2 ? -INFINITY : 1.0f;
             }
             const int32_t tab[15] = {0, 1, -1, 3, 4, 5, 7, 8, 9, 9, 10, 2, 6, 100, -5};
             std::memcpy(b.data(), tab, sizeof(tab));
         },
         {0, 1, 6}},
        {"extra positions kept, out of range skipped",
         extras,
         [](auto & t, auto &, auto &, auto & e) {
             // The same entry twice is allowed and keeps position 4 once. The extra positions are
             // checked against the row as well: 7 is kept, 10 is just past the end and -2 is
             // negative.
             for (size_t i = 0; i < t.size(); i += 2) {
                 t[i] = 4, t[i + 1] = 4;
             }
             for (size_t i = 0; i < e.size(); i += 3) {
                 e[i] = 7, e[i + 1] = 10, e[i + 2] = -2;
             }
         },
         {4, 7}},
        {"mask row broadcast, M1 1 over R1 4",
         broadcast,
         [](auto & t, auto &, auto &, auto &) {
             for (size_t i = 0; i < t.size(); ++i) {
                 t[i] = (int32_t) (i % 10);
             }
         },
         {0, 1}},
        {"more entries than threads",
         wide,
         [](auto & t, auto &, auto &, auto & e) {
             // The values run from -1 to 1001, so the list contains ignored entries at both ends
             // of a row of 1000. The extra entries count down from 999.
             for (size_t i = 0; i < t.size(); ++i) {
                 t[i] = (int32_t) ((i * 7) % 1003) - 1;
             }
             for (size_t i = 0; i < e.size(); ++i) {
                 e[i] = (int32_t) (999 - i);
             }
         },
         {}},
    };
    std::mt19937 rng(231);
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        for (const rule_row & r : rows) {
            SCOPED_TRACE(std::string(r.name) + " " + nabla_type_name(type));
            auto ctx = tarn_test::make_ctx(16);
            sources s = r.s;
            s.type = type;
            nabla_tensor * y = top_k_mask_node(ctx.get(), s);
            // The mask values are finite, between -1 and 1, so an infinite element in the result
            // can only come from the fill. The check of row 0 below relies on this.
            tarn_test::fill_uniform(y->src[0], rng, -1.0f, 1.0f);
            std::vector<int32_t> top_k((size_t) nabla_nelements(y->src[1]));
            std::vector<float> score(y->src[2] ? (size_t) nabla_nelements(y->src[2]) : 0);
            std::vector<int32_t> blocks(y->src[3] ? (size_t) nabla_nelements(y->src[3]) : 0);
            std::vector<int32_t> extra(y->src[4] ? (size_t) nabla_nelements(y->src[4]) : 0);
            r.fill(top_k, score, blocks, extra);
            std::memcpy(y->src[1]->data, top_k.data(), top_k.size() * 4);
            if (y->src[2]) {
                std::memcpy(y->src[2]->data, score.data(), score.size() * 4);
            }
            if (y->src[3]) {
                std::memcpy(y->src[3]->data, blocks.data(), blocks.size() * 4);
            }
            if (y->src[4]) {
                std::memcpy(y->src[4]->data, extra.data(), extra.size() * 4);
            }
            tarn_test::cpu_compute(ctx.get(), y);
            std::vector<uint8_t> want((const uint8_t *) y->data, (const uint8_t *) y->data + nabla_nbytes(y));
            // The CPU result is saved first because both runs write to the same tensor. The 0x5A
            // pattern then replaces it, so an element the host run fails to write cannot match by
            // accident.
            std::memset(y->data, 0x5A, nabla_nbytes(y));
            if (type == NABLA_TYPE_F32) {
                run_rows<float>(nabla_cuda_plan_top_k_mask<float>(y), -INFINITY);
            } else {
                __half_raw raw;
                // 0xFC00 is the bit pattern of minus infinity in half precision: sign set,
                // exponent all ones, mantissa zero.
                raw.x = 0xFC00;
                run_rows<half>(nabla_cuda_plan_top_k_mask<half>(y), half(raw));
            }
            // The comparison is of bits. That is possible because the rule only copies mask values
            // and stores one constant, so there is no rounding in which the two could differ.
            EXPECT_EQ(std::memcmp(want.data(), y->data, want.size()), 0);
            // row 0 against the expected positions
            if (s.N <= 16) {
                // Matching the CPU backend would not expose an error that both sides share, so row
                // 0 is also held against positions written down by hand.
                std::vector<int> kept;
                for (int v = 0; v < s.N; ++v) {
                    if (!std::isinf(tarn_test::value_at(type, y->data, v))) {
                        kept.push_back(v);
                    }
                }
                EXPECT_EQ(kept, r.kept_row0);
            }
        }
    }
}

}   // namespace
