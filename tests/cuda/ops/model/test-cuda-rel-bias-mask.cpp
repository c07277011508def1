// The relative-position bias mask without a GPU, on CUSTOM nodes made by nabla_kq_mask_rel_pos: the
// predicate (and the device's support answer), the instance by mask type and bias width, the grid
// and element strides, and the kernel's value of every element run on the host against the CPU
// backend, bit-exact on values whose products are exact.
#include "cuda-test-support.h"
#include "nabla-custom.h"
#include "backend/cuda-support.h"
#include "ops/model/cuda-rel-bias-mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

// A fixed device with 32-lane warps, used for the support answer. The plan function in these tests
// takes no device.
nabla_cuda_device_entry device() {
    nabla_cuda_device_entry d = {};
    d.cc = 890;
    d.nsm = 64;
    d.warp_size = 32;
    return d;
}

// The defaults describe a small valid node, and each test overrides just the fields it varies. The
// default sizes differ from each other, so a stride built from the wrong dimension gives a wrong
// number.
struct shape {
    int64_t D = 16, n_buckets = 5, n_head = 3, nr = 4, n_stream = 2, n_kv = 40;
    nabla_type mask_type = NABLA_TYPE_F16;
};

nabla_tensor * rel_bias_node(nabla_context * c, const shape & s) {
    // R, sinks and rel_pos are indexed by one row number that runs over all streams: 4 rows in
    // each of 2 streams make 8.
    const int64_t n_rows = s.nr * s.n_stream;
    nabla_tensor * W = nabla_new_tensor_2d(c, NABLA_TYPE_F32, s.D, s.n_buckets);
    nabla_tensor * R = nabla_new_tensor_3d(c, NABLA_TYPE_F32, s.D, s.n_head, n_rows);
    nabla_tensor * sinks = nabla_new_tensor_2d(c, NABLA_TYPE_F32, s.n_head, n_rows);
    nabla_tensor * rel_pos = nabla_new_tensor_2d(c, NABLA_TYPE_I32, s.n_kv, n_rows);
    // The mask keeps its streams in a dimension of their own and has nr + 1 rows in each, one more
    // than the output uses. Its stream stride is therefore n_kv * (nr + 1), while that of the
    // other inputs follows from nr alone.
    nabla_tensor * mask = nabla_new_tensor_4d(c, s.mask_type, s.n_kv, s.nr + 1, 1, s.n_stream);
    return nabla_kq_mask_rel_pos(c, W, R, sinks, rel_pos, mask);
}

TEST(CudaRelBiasMask, Predicate) {
    struct row {
        const char * name;
        int64_t D;
        nabla_type mask_type;
        bool retype_bf16;
        bool accepted;
    };
    // Only the widths 8, 16 and 32 are accepted, with an f16 or f32 mask. The last row keeps an
    // accepted width, so its refusal comes from the mask type alone.
    const row rows[] = {
        {"D 8, f16 mask", 8, NABLA_TYPE_F16, false, true},   {"D 16, f32 mask", 16, NABLA_TYPE_F32, false, true},
        {"D 32, f16 mask", 32, NABLA_TYPE_F16, false, true}, {"D 24", 24, NABLA_TYPE_F16, false, false},
        {"D 64", 64, NABLA_TYPE_F32, false, false},          {"a bf16 mask", 16, NABLA_TYPE_F16, true, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        shape s;
        s.D = r.D;
        s.mask_type = r.mask_type;
        nabla_tensor * node = rel_bias_node(ctx.get(), s);
        if (r.retype_bf16) {
            // The type is changed on the finished node, so the builder itself is not handed a bf16
            // mask.
            node->src[4]->type = NABLA_TYPE_BF16;
        }
        EXPECT_EQ(nabla_cuda_is_rel_bias_mask(node), r.accepted);
        // The support answer has to agree with the predicate. If it accepted more, nodes without a
        // fitting kernel would be sent to the device.
        EXPECT_EQ(nabla_cuda_supports_op(device(), 0, node), r.accepted);
    }
}

TEST(CudaRelBiasMask, InstanceGridAndStrides) {
    struct row {
        const char * name;
        int64_t D, n_kv;
        nabla_type mask_type;
        int want_D;
        unsigned chunks;
    };
    // The chunk count is n_kv / 1024 rounded up: 1000 and 1024 give one, 1025 gives two. The width
    // 24 shows that the plan does not check D, so the predicate has to be asked first.
    const row rows[] = {
        {"D 8, n_kv 1000: one chunk", 8, 1000, NABLA_TYPE_F16, 8, 1},
        {"D 16, n_kv 1025: two chunks", 16, 1025, NABLA_TYPE_F32, 16, 2},
        {"D 32", 32, 1024, NABLA_TYPE_F16, 32, 1},
        {"another D takes the 32 instance", 24, 7, NABLA_TYPE_F32, 32, 1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(1, true);
        shape s;
        s.D = r.D, s.n_kv = r.n_kv, s.mask_type = r.mask_type;
        const nabla_cuda_rel_bias_mask_plan p = nabla_cuda_plan_rel_bias_mask(rel_bias_node(ctx.get(), s));
        EXPECT_EQ(p.D, r.want_D);
        EXPECT_EQ(p.half_mask, r.mask_type == NABLA_TYPE_F16);
        // A block handles one head, one row and one chunk of positions, so the three grid axes are
        // independent.
        EXPECT_EQ(p.grid.x, 3u);        // heads
        EXPECT_EQ(p.grid.y, 4u * 2u);   // rows over all streams
        EXPECT_EQ(p.grid.z, r.chunks);
        EXPECT_EQ(p.block.x, 128u);
        EXPECT_EQ(p.args.chunk, 1024);
        const nabla_cuda_rel_bias_mask_args & a = p.args;
        EXPECT_EQ(a.n_buckets, 5);
        EXPECT_EQ(a.nr, 4);
        // Strides count elements, not bytes. R is [D, 3 heads, 8 rows], so the next head is D
        // floats on and the next row is 3 * D floats on.
        EXPECT_EQ(a.R_head, r.D);
        EXPECT_EQ(a.R_row, r.D * 3);
        EXPECT_EQ(a.sinks_row, 3);
        EXPECT_EQ(a.rel_pos_row, r.n_kv);
        EXPECT_EQ(a.mask_row, r.n_kv);   // in mask elements, whatever their size
        // The factor is 5 and not 4 because of the extra mask row in each stream.
        EXPECT_EQ(a.mask_stream, r.n_kv * 5);
        EXPECT_EQ(a.dst_row, r.n_kv);
        // The output order is position, row, head, stream. A head therefore spans 4 rows of n_kv,
        // and a stream spans 3 such heads.
        EXPECT_EQ(a.dst_head, r.n_kv * 4);
        EXPECT_EQ(a.dst_stream, r.n_kv * 4 * 3);
    }
    // Two mask types times three widths give six launch functions. A repeated one would make the
    // set smaller.
    std::set<nabla_cuda_rel_bias_mask_launch_fn> seen;
    for (bool half_mask : {false, true}) {
        for (int D : {8, 16, 32}) {
            seen.insert(nabla_cuda_rel_bias_mask_instance(half_mask, D));
        }
    }
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen.count(nullptr), 0u);
    // The lookup is stricter than the plan: the plan turns a width of 24 into 32, but 24 passed
    // here directly is fatal.
    tarn_test::expect_fatal([] { nabla_cuda_rel_bias_mask_instance(true, 24); }, "fatal error");
}

// Threads of the chunk of 1024 positions that the element (h, l, j) falls in write at most
// ceil(1024 / 128) positions each, none at or past n_kv.
TEST(CudaRelBiasMask, ChunkPositions) {
    // With 1000 the only chunk ends early, so threads 104 to 127 write 7 positions and the others
    // 8. With 1025 the second chunk holds a single position, which thread 0 writes.
    for (int n_kv : {1000, 1025}) {
        SCOPED_TRACE(n_kv);
        std::vector<int> writes((size_t) n_kv);
        const unsigned chunks = (unsigned) ((n_kv + 1023) / 1024);
        for (unsigned z = 0; z < chunks; ++z) {
            for (int tid = 0; tid < 128; ++tid) {
                int per_thread = 0;
                const int j0 = (int) z * 1024, j1 = std::min(j0 + 1024, n_kv);
                // Starting at the thread's own index and stepping by the block size gives each
                // thread its own positions. Thread 5 of the first chunk takes 5, 133 and so on up
                // to 901.
                for (int j = j0 + tid; j < j1; j += 128) {
                    ++writes[(size_t) j];
                    ++per_thread;
                }
                EXPECT_LE(per_thread, 8);
            }
        }
        // Exactly one write per position means that the chunks and threads neither overlap nor
        // leave gaps.
        for (int w : writes) {
            EXPECT_EQ(w, 1);
        }
    }
}

TEST(CudaRelBiasMask, ValueRules) {
    const float W[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 30, 40, 50, 60, 70, 80};   // two buckets of 8
    // The ones at both ends pick the first and last value of a bucket: 1 + 8 = 9 for bucket 0 and
    // 10 + 80 = 90 for bucket 1. A dot product that stops short gives another sum.
    const float r[] = {1, 0, 0, 0, 0, 0, 0, 1};
    struct row {
        const char * name;
        int32_t bucket;
        float sink, m, want;
    };
    // Inside the table the value is the dot product minus sink plus mask, so bucket 1 gives 90 - 2
    // + 0.5 = 88.5. At n_buckets and above the dot product is left out: 0.5 - 2 = -1.5.
    const row rows[] = {
        {"bucket 1", 1, 2.0f, 0.5f, (90.0f - 2.0f) + 0.5f},
        {"a negative bucket is bucket 0", -7, 2.0f, 0.5f, (9.0f - 2.0f) + 0.5f},
        {"bucket n_buckets: mask - offset", 2, 2.0f, 0.5f, -1.5f},
        {"a bucket past the table: mask - offset", 99, 3.0f, 1.0f, -2.0f},
        {"a masked position stays masked", 1, 2.0f, -INFINITY, -INFINITY},
    };
    for (const row & x : rows) {
        SCOPED_TRACE(x.name);
        EXPECT_EQ(nabla_cuda_rel_bias_value<8>(W, r, 2, x.bucket, x.sink, x.m), x.want);
    }
    // the store rounds to the nearest half, ties to even
    const float tie_down = 1.0f + std::ldexp(1.0f, -11), tie_up = 1.0f + 3.0f * std::ldexp(1.0f, -11);
    // Bucket 5 is past the table and the mask is 0, so the value is exactly the negated sink. This
    // one lies midway between 1 and 1 + 2^-10, the next half, and the tie goes to 1, whose last
    // bit is even.
    EXPECT_EQ(__half2float(__float2half_rn(nabla_cuda_rel_bias_value<8>(W, r, 2, 5, -tie_down, 0.0f))), 1.0f);
    // The second tie lies midway between 1 + 2^-10 and 1 + 2^-9. The even neighbour is now the
    // upper one, so truncation would fail here where it passes above.
    EXPECT_EQ(__half2float(__float2half_rn(nabla_cuda_rel_bias_value<8>(W, r, 2, 5, -tie_up, 0.0f))),
              1.0f + std::ldexp(1.0f, -9));
}

// Every element as the kernel computes it, from the plan's pointers and strides.
std::vector<nabla_fp16_t> host_rel_bias(const nabla_tensor * node) {
    const nabla_cuda_rel_bias_mask_plan p = nabla_cuda_plan_rel_bias_mask(node);
    const nabla_cuda_rel_bias_mask_args & a = p.args;
    // The output elements are halves whatever the mask type is.
    std::vector<nabla_fp16_t> out((size_t) nabla_nelements(node));
    for (unsigned h = 0; h < p.grid.x; ++h) {
        for (unsigned l = 0; l < p.grid.y; ++l) {
            const float sink = a.sinks[l * a.sinks_row + h];
            const float * r = a.R + h * a.R_head + l * a.R_row;
            // The row l counts over all streams. With nr 4, l = 6 is row 2 of stream 1. The mask
            // and the output need this split, while R, sinks and rel_pos use l as it is.
            const int s = (int) l / a.nr, row = (int) l - s * a.nr;
            for (int j = 0; j < a.n_kv; ++j) {
                const int64_t mi = s * a.mask_stream + row * a.mask_row + j;
                const float m = p.half_mask ? nabla_fp16_to_fp32(((const nabla_fp16_t *) a.mask)[mi])
                                            : ((const float *) a.mask)[mi];
                const int32_t b = a.rel_pos[l * a.rel_pos_row + j];
                float v = 0.0f;
                // The width is a template argument, so the planned D has to be turned into a
                // constant. The default case takes 32, the one width left.
                switch (p.D) {
                    case 8: v = nabla_cuda_rel_bias_value<8>(a.W, r, a.n_buckets, b, sink, m); break;
                    case 16: v = nabla_cuda_rel_bias_value<16>(a.W, r, a.n_buckets, b, sink, m); break;
                    default: v = nabla_cuda_rel_bias_value<32>(a.W, r, a.n_buckets, b, sink, m); break;
                }
                // The value stays a float until this single rounding. Rounding any earlier could
                // change the last bit and break the byte comparison.
                const __half_raw hv = __float2half_rn(v);
                out[(size_t) (row * a.dst_row + h * a.dst_head + s * a.dst_stream + j)] = hv.x;
            }
        }
    }
    return out;
}

TEST(CudaRelBiasMask, HostValuesMatchCpu) {
    struct row {
        const char * name;
        int64_t D;
        nabla_type mask_type;
    };
    const row rows[] = {
        {"D 8, f16 mask", 8, NABLA_TYPE_F16},
        {"D 16, f32 mask", 16, NABLA_TYPE_F32},
        {"D 32, f16 mask", 32, NABLA_TYPE_F16},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = tarn_test::make_ctx(4);
        shape s;
        s.D = r.D, s.mask_type = r.mask_type;
        nabla_tensor * node = rel_bias_node(ctx.get(), s);
        // multiples of 1/8 and 1/4: every product and sum is exact, so the result is the same in
        // any order of the dot product
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> small(-8, 8);
        // The sources are W, R and sinks in this order. W and R are multiples of 1/8, so at D 32
        // the sum stays within 32 in steps of 1/64, which needs 12 bits of the 24 a float has.
        for (int i = 0; i < 3; ++i) {
            nabla_tensor * t = node->src[i];
            for (int64_t k = 0; k < nabla_nelements(t); ++k) {
                ((float *) t->data)[k] = (float) small(rng) / (i == 2 ? 4.0f : 8.0f);
            }
        }
        // The range is -3 to 7 for 5 buckets, so the data holds negative buckets and buckets past
        // the table as well as valid ones.
        std::uniform_int_distribution<int> bucket(-3, (int) s.n_buckets + 2);
        for (int64_t k = 0; k < nabla_nelements(node->src[3]); ++k) {
            ((int32_t *) node->src[3]->data)[k] = bucket(rng);
        }
        nabla_tensor * mask = node->src[4];
        for (int64_t k = 0; k < nabla_nelements(mask); ++k) {
            // One element in seven is masked out. As 7 does not divide the row length of 40, the
            // masked positions shift from row to row.
            const float m = k % 7 == 3 ? -INFINITY : (float) small(rng) / 16.0f;
            if (mask->type == NABLA_TYPE_F16) {
                ((nabla_fp16_t *) mask->data)[k] = nabla_fp32_to_fp16(m);
            } else {
                ((float *) mask->data)[k] = m;
            }
        }
        tarn_test::cpu_compute(ctx.get(), node);
        const std::vector<nabla_fp16_t> got = host_rel_bias(node);
        // Comparing bytes is stricter than comparing floats: it also tells 0 from -0.
        EXPECT_EQ(memcmp(got.data(), node->data, got.size() * sizeof(nabla_fp16_t)), 0);
    }
}

}   // namespace
