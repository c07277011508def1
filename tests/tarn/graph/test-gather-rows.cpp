// Shared graph routines: the host row gather against the type's row converter, its thread
// count, the host-gather predicate, relative-position buckets, token-entry counts and the block
// transform.
#include "fake-buft.h"
#include "graph/tarn-graph.h"

#include "nabla-alloc.h"
#include "nabla-cpu.h"
#include "nabla.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Checks shared graph helpers against results the tests work out on their own: gathered rows
// against the type's own converter, the block transform against a direct matrix product, and the
// small functions against fixed cases. host_table provides the tensors for the gather tests; its
// constructor creates the tensor without data, then allocates a buffer of the wanted type, then
// fills it, and each step depends on the one before. Contexts are held by ctx_holder, so they are
// released when a test ends or an assert leaves it early.
struct ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};
using ctx_holder = std::unique_ptr<nabla_context, ctx_deleter>;

// A host table of rows x w values of the type, filled from seeded floats.
struct host_table {
    // Declared before the buffer so that it is destroyed after it. The tensor pointer belongs to
    // this context and must not outlive the table.
    ctx_holder ctx;
    nabla_backend_buffer_holder buf;
    nabla_tensor * t = nullptr;

    host_table(nabla_type type, int64_t w, int64_t rows, nabla_backend_buffer_type_t buft = nullptr) {
        // The last value keeps tensor data out of the context, since the buffer allocated below
        // supplies it. Room for four tensors leaves space for the view that a test adds to a
        // table's context.
        nabla_init_params ip = {nabla_tensor_overhead() * 4, nullptr, true};
        ctx.reset(nabla_init(ip));
        t = nabla_new_tensor_2d(ctx.get(), type, w, rows);
        buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft ? buft : nabla_backend_cpu_buffer_type()));
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
        std::vector<float> f((size_t) (w * rows));
        for (float & x : f) {
            x = dist(rng);
        }
        std::vector<uint8_t> bytes(nabla_nbytes(t));
        if (type == NABLA_TYPE_F32) {
            memcpy(bytes.data(), f.data(), bytes.size());
        } else {
            // A converted row can be smaller than w floats, so the target offset uses the type's
            // row size while the source still steps by w floats.
            const size_t row = nabla_row_size(type, w);
            for (int64_t r = 0; r < rows; r++) {
                nabla_get_type_traits(type)->from_float_ref(f.data() + r * w, bytes.data() + r * row, w);
            }
        }
        // Written through the backend call and not through the data pointer, because the buffer
        // type passed in may not be host memory.
        nabla_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
};

}   // namespace

TEST(GatherRowsHost, EqualsRowConverterAtOneAndEightThreads) {
    const int64_t w = 4096;
    const int64_t rows = 100;
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_Q8_0}) {
        host_table tab(type, w, rows);
        for (int64_t n : {64, 512}) {
            const int32_t threads = gather_rows_host_threads(w, n);
            // The two sizes are chosen to take both paths, a single thread and a split over eight.
            EXPECT_EQ(threads, n == 64 ? 1 : 8);
            std::vector<int32_t> ids((size_t) n);
            for (int64_t a = 0; a < n; a++) {
                // 37 shares no factor with 100, so the ids start 5, 42, 79, 16 and visit each row
                // once before repeating. With 64 ids all rows differ; with 512 rows come up again.
                ids[a] = (int32_t) ((a * 37 + 5) % rows);
            }
            // Prefilled so that a row the gather leaves out shows up as a mismatch.
            std::vector<float> got((size_t) (n * w), -1.0f);
            gather_rows_host(tab.t, ids.data(), n, got.data());
            std::vector<float> want((size_t) w);
            for (int64_t a = 0; a < n; a++) {
                const uint8_t * src = (const uint8_t *) tab.t->data + (size_t) ids[a] * tab.t->nb[1];
                if (type == NABLA_TYPE_F32) {
                    memcpy(want.data(), src, (size_t) w * sizeof(float));
                } else {
                    nabla_get_type_traits(type)->to_float(src, want.data(), w);
                }
                // Compared byte for byte and without a tolerance: splitting the work over threads
                // must not change a single bit.
                ASSERT_EQ(memcmp(got.data() + a * w, want.data(), (size_t) w * sizeof(float)), 0)
                    << nabla_type_name(type) << " n " << n << " row " << a;
            }
        }
    }
}

// The expected counts fit one thread per 262144 values, rounded down: 4096 x 127 is just under two
// shares and stays at 1, 4096 x 128 is exactly two. A tiny gather still gets one thread.
TEST(GatherRowsHost, ThreadCountFollowsTheData) {
    EXPECT_EQ(gather_rows_host_threads(4096, 512), 8);
    EXPECT_EQ(gather_rows_host_threads(4096, 64), 1);
    EXPECT_EQ(gather_rows_host_threads(4096, 127), 1);
    EXPECT_EQ(gather_rows_host_threads(4096, 128), 2);
    EXPECT_EQ(gather_rows_host_threads(1, 1), 1);
}

TEST(GatherRowsHost, PredicateCases) {
    host_table f32(NABLA_TYPE_F32, 8, 4);
    EXPECT_TRUE(can_gather_rows_host(f32.t));
    EXPECT_FALSE(can_gather_rows_host(nullptr));

    // The view lies in the same host memory as its table and has the same type, so being a view is
    // what sets it apart from the accepted tensor.
    nabla_tensor * view = nabla_view_2d(f32.ctx.get(), f32.t, 8, 2, f32.t->nb[1], 0);
    nabla_backend_view_init(view);
    EXPECT_FALSE(can_gather_rows_host(view));

    tarn_test::fake_buft_config dc;
    // Same type and shape as the accepted table; only the kind of buffer differs.
    dc.is_host = false;
    tarn_test::fake_buft device(dc);
    host_table dev(NABLA_TYPE_F32, 8, 4, device.get());
    EXPECT_FALSE(can_gather_rows_host(dev.t));

    nabla_init_params ip = {nabla_tensor_overhead() * 4, nullptr, true};
    ctx_holder ctx(nabla_init(ip));
    nabla_tensor * t3 = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 8, 4, 2);
    nabla_tensor * i32 = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, 8, 4);
    // Both tensors get ordinary host memory, so the refusals below come from the third dimension
    // and from the type.
    nabla_backend_buffer_holder buf(
        nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type()));
    EXPECT_FALSE(can_gather_rows_host(t3));
    EXPECT_FALSE(can_gather_rows_host(i32));   // no conversion to F32
}

TEST(RelativePositionBucket, Examples) {
    struct bucket_case {
        tarn_pos x, y;
        uint64_t n_buckets;
        bool bidirectional;
        int32_t want;
    };
    // In the one-way cases a y behind x falls into bucket 0. In the two-way cases the 32 buckets
    // are halved by direction, so a distance of 2 gives 2 one way and 16 + 2 = 18 the other. A
    // distance of 200 ends in the last bucket, 31.
    const bucket_case cases[] = {
        {5, 3, 32, false, 0},    {3, 5, 32, false, 2}, {3, 5, 32, true, 2},    {5, 3, 32, true, 18},
        {0, 200, 32, false, 31}, {0, 0, 32, true, 0},  {0, 16, 32, false, 16},
    };
    for (const bucket_case & c : cases) {
        EXPECT_EQ(tarn_relative_position_bucket(c.x, c.y, c.n_buckets, c.bidirectional), c.want)
            << c.x << " " << c.y << " " << c.n_buckets << " " << c.bidirectional;
    }
}

TEST(TokenEntries, CountsTokenEntriesOfMixedMicroBatch) {
    std::vector<int8_t> type = {0, 1, 1, 0, 0};
    tarn_ubatch u;
    u.n_tokens = 5;
    // Without a type array all entries count as tokens. With one, only the zeros do, here entries
    // 0, 3 and 4.
    EXPECT_EQ(n_token_entries(u), 5u);
    u.type = type.data();
    EXPECT_EQ(n_token_entries(u), 3u);
}

TEST(BlockTransform, MultipliesEveryRunByTheHadamardMatrix) {
    const int64_t B = 4;
    // Here the context holds the tensor data itself, so the values can be written straight through
    // the data pointers and no backend buffer is needed.
    nabla_init_params ip = {16 * 1024 * 1024, nullptr, false};
    ctx_holder ctx(nabla_init(ip));
    nabla_tensor * T = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, B, B);
    nabla_tensor * t = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 8, 3, 2);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto * Td = (float *) T->data;
    auto * td = (float *) t->data;
    // the transforms in use are normalised Hadamard matrices (the product flag asks for the fast form)
    for (int64_t r = 0; r < B; r++) {
        for (int64_t k = 0; k < B; k++) {
            // The sign follows the number of bits r and k have in common: row 3, column 1 shares
            // one bit and gives -0.5, row 3, column 3 shares two and gives 0.5. Dividing by
            // sqrt(4) = 2 normalises the rows.
            Td[r * B + k] = (__builtin_popcountll(r & k) % 2 ? -1.0f : 1.0f) / std::sqrt((float) B);
        }
    }
    for (int64_t i = 0; i < nabla_nelements(t); i++) {
        td[i] = dist(rng);
    }
    nabla_tensor * y = build_block_transform(ctx.get(), t, T);
    ASSERT_EQ(y->ne[0], 8);
    ASSERT_EQ(y->ne[1], 3);
    ASSERT_EQ(y->ne[2], 2);
    nabla_cgraph * gf = nabla_new_graph(ctx.get());
    nabla_graph_expand(gf, y);
    nabla_cplan plan = nabla_graph_plan(gf, 1, nullptr);
    // The extra byte keeps the vector from being empty, when data() might be null, if the plan
    // needs no work memory.
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    ASSERT_EQ(nabla_graph_compute(gf, &plan), 0);
    const auto * yd = (const float *) y->data;
    // Each row of 8 values holds two runs of 4, so the 48 values make 12 runs, and each is
    // multiplied by the matrix separately.
    for (int64_t run = 0; run < nabla_nelements(t) / B; run++) {
        for (int64_t r = 0; r < B; r++) {
            float want = 0.0f;
            for (int64_t k = 0; k < B; k++) {
                want += Td[r * B + k] * td[run * B + k];
            }
            // A small tolerance is needed because a fast transform adds the terms in another order
            // than this loop and rounds differently.
            EXPECT_NEAR(yd[run * B + r], want, 1e-5f) << "run " << run << " row " << r;
        }
    }
}
