// The lightning indexer without a GPU: the support answer (head size, head counts, 16-byte row
// strides of non-quantized q and k, key types, grid limits), the family choice and geometry on fake
// device entries, the launcher's ten checks in order, the key decoding of every key type bit for bit
// against the CPU's row converters, and every instance a choice can name resolved to a built kernel.
#include "cuda-test-support.h"
#include "backend/cuda-support.h"
#include "ops/routing/cuda-lightning-indexer-threads.h"
#include "ops/routing/cuda-lightning-indexer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// Every field not set here stays zero, so a test that comes to depend on another device property
// must set it in this helper. The warp size defaults to 32, which is where the 32 in the expected
// block widths comes from.
nabla_cuda_device_entry device_at(int cc, int warp_size = 32) {
    nabla_cuda_device_entry e = {};
    e.cc = cc;
    e.nsm = 46;
    e.warp_size = warp_size;
    return e;
}

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
// The list carries its length separately, so the 7 must change together with the entries of
// all_archs.
const nabla_cuda_arch_list archs = {all_archs, 7};

// An indexer node over records: q (D, H, T, B), k (D, 1, N, B) of key_type, weights (H, T, 1, B),
// mask (N, T, 1, Bm).
struct indexer {
    // The context owns every tensor that node() makes, so a node is usable only while its indexer
    // is alive. This is why the tests below build the indexer in the same scope that uses the
    // node.
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(8, true);
    // D is the first dimension of both q and k, and k has a single row per key where q has H. B
    // and Bm are separate so that a mask of one batch can be combined with several batches of q, k
    // and weights.
    nabla_tensor * node(int64_t D, int64_t H, int64_t T, int64_t N, nabla_type key_type = NABLA_TYPE_F16, int64_t B = 1,
                        int64_t Bm = 1) {
        nabla_context * c = ctx.get();
        nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, D, H, T, B);
        nabla_tensor * k = nabla_new_tensor_4d(c, key_type, D, 1, N, B);
        nabla_tensor * w = nabla_new_tensor_4d(c, NABLA_TYPE_F32, H, T, 1, B);
        nabla_tensor * m = nabla_new_tensor_4d(c, NABLA_TYPE_F16, N, T, 1, Bm);
        return nabla_lightning_indexer(c, q, k, w, m);
    }
};

// The builder receives the indexer rather than a finished node, so a row can allocate a
// replacement source in the same context and swap it in after the node is built.
struct support_row {
    const char * name;
    std::function<nabla_tensor *(indexer &)> make;
    bool supported;
};

TEST(CudaLightningIndexer, SupportAnswer) {
    // The two rows with 65536 tokens sit one past CUDA's limit of 65535 blocks in the y dimension.
    // With 16 heads each token needs its own grid row, so the node is refused. With 4 heads the
    // tile kernel takes 8 tokens per grid row, and 65536 / 8 = 8192 fits.
    const support_row rows[] = {
        {"head size 128, 4 heads", [](indexer & g) { return g.node(128, 4, 3, 100); }, true},
        {"16 heads", [](indexer & g) { return g.node(128, 16, 3, 100); }, true},
        {"32 heads", [](indexer & g) { return g.node(128, 32, 3, 100); }, true},
        {"64 heads", [](indexer & g) { return g.node(128, 64, 3, 100); }, true},
        {"8 heads", [](indexer & g) { return g.node(128, 8, 3, 100); }, false},
        {"head size 64", [](indexer & g) { return g.node(64, 16, 3, 100); }, false},
        {"q rows of 516 bytes",
         [](indexer & g) {
             nabla_tensor * y = g.node(128, 16, 3, 100);
             nabla_tensor * q = y->src[0];
             // A view 128 wide over rows of 129 floats keeps the head size valid and spoils only
             // the stride: 129 * 4 = 516 = 32 * 16 + 4, which is no multiple of 16. The higher
             // strides, 8256 and 24768 bytes, are still multiples of 16, so the row stride alone
             // decides the answer.
             y->src[0] = nabla_view_4d(g.ctx.get(), nabla_new_tensor_4d(g.ctx.get(), NABLA_TYPE_F32, 129, 16, 3, 1),
                                       128, 16, 3, 1, 129 * 4, 129 * 16 * 4, 129 * 48 * 4, 0);
             (void) q;
             return y;
         },
         false},
        {"f16 key rows of 258 bytes",
         [](indexer & g) {
             nabla_tensor * y = g.node(128, 16, 3, 100);
             // The same idea for the keys: 129 halves are 258 = 16 * 16 + 2 bytes. The second and
             // third strides are equal because k has one head row per key.
             y->src[1] = nabla_view_4d(g.ctx.get(), nabla_new_tensor_4d(g.ctx.get(), NABLA_TYPE_F16, 129, 1, 100, 1),
                                       128, 1, 100, 1, 258, 258, 258 * 100, 0);
             return y;
         },
         false},
        {"q8_0 key rows of 136 bytes: quantized strides are not asked",
         [](indexer & g) { return g.node(128, 16, 3, 100, NABLA_TYPE_Q8_0); }, true},
        {"q4_1 keys", [](indexer & g) { return g.node(128, 32, 3, 100, NABLA_TYPE_Q4_1); }, true},
        {"bf16 keys", [](indexer & g) { return g.node(128, 4, 3, 100, NABLA_TYPE_BF16); }, true},
        {"f32 keys", [](indexer & g) { return g.node(128, 4, 3, 100, NABLA_TYPE_F32); }, true},
        {"q4_K keys", [](indexer & g) { return g.node(256, 4, 3, 100, NABLA_TYPE_Q4_K); }, false},
        {"65536 tokens of 16 heads: no grid row for each", [](indexer & g) { return g.node(128, 16, 65536, 8); },
         false},
        {"65536 tokens of 4 heads: 8192 tile rows", [](indexer & g) { return g.node(128, 4, 65536, 8); }, true},
        {"no mask",
         [](indexer & g) {
             nabla_tensor * y = g.node(128, 16, 3, 100);
             // The source is removed after building, so the support check must cope with a null
             // mask and answer false instead of reading its type or shape.
             y->src[3] = nullptr;
             return y;
         },
         false},
    };
    for (const support_row & r : rows) {
        SCOPED_TRACE(r.name);
        indexer g;
        nabla_tensor * y = r.make(g);
        // The table has no column for the architecture: the answer has to be the same on all three
        // devices, even where the kernel family chosen later differs.
        for (int cc : {750, 890, 1200}) {
            EXPECT_EQ(nabla_cuda_lightning_indexer_supported(device_at(cc), y), r.supported) << cc;
            // the device's answer through the support table and the switch row
            EXPECT_EQ(nabla_cuda_supports_op(device_at(cc), 0, y), r.supported) << cc;
        }
    }
}

// H, T and N are heads, tokens and keys. The head size is fixed at 128 and the batch count at 2 by
// the test that reads the rows.
struct choice_row {
    const char * name;
    int64_t H, T, N;
    nabla_type key;
    int cc;
    nabla_cuda_li_family family;
    dim3 grid, block;
};

TEST(CudaLightningIndexer, ChoiceAndGeometry) {
    using F = nabla_cuda_li_family;
    // The expected grids follow a pattern. In x, the vector and tile rows hold N / 64 rounded up
    // (100 keys give 2, 65 give 2), the tensor-core rows N / 32 rounded up (100 give 4, 33 give
    // 2). In y there is one row per token, except for tile, which has T / 8 rounded up: 8 tokens
    // give 1 and 9 give 2. That step at 8 tokens is also where 4 heads change from vector to tile.
    const choice_row rows[] = {
        {"4 heads, 7 tokens: vector", 4, 7, 100, NABLA_TYPE_F16, 890, F::vec, {2, 7, 2}, {32, 8, 1}},
        {"4 heads, 8 tokens: one tile row", 4, 8, 100, NABLA_TYPE_F16, 890, F::tile, {2, 1, 2}, {32, 8, 1}},
        {"4 heads, 9 tokens: two tile rows", 4, 9, 100, NABLA_TYPE_Q8_0, 890, F::tile, {2, 2, 2}, {32, 8, 1}},
        {"16 heads, f16 keys", 16, 5, 100, NABLA_TYPE_F16, 890, F::mma, {4, 5, 2}, {32, 4, 1}},
        {"32 heads, q4_0 keys", 32, 5, 64, NABLA_TYPE_Q4_0, 1200, F::mma, {2, 5, 2}, {32, 4, 1}},
        {"64 heads, q5_1 keys", 64, 1, 33, NABLA_TYPE_Q5_1, 750, F::mma, {2, 1, 2}, {32, 4, 1}},
        {"64 heads, f32 keys: vector", 64, 5, 100, NABLA_TYPE_F32, 890, F::vec, {2, 5, 2}, {32, 8, 1}},
        {"16 heads, bf16 keys: vector", 16, 5, 65, NABLA_TYPE_BF16, 1200, F::vec, {2, 5, 2}, {32, 8, 1}},
        {"16 heads, f16 keys before Turing: vector", 16, 5, 100, NABLA_TYPE_F16, 700, F::vec, {2, 5, 2}, {32, 8, 1}},
        {"16 heads, f16 keys on another vendor's code: vector",
         16,
         5,
         100,
         NABLA_TYPE_F16,
         0x1000000 + 1100,
         F::vec,
         {2, 5, 2},
         {32, 8, 1}},
    };
    for (const choice_row & r : rows) {
        SCOPED_TRACE(r.name);
        indexer g;
        // Two batches of q share one mask batch, so the expected grid z of 2 shows that the depth
        // follows q and not the mask.
        nabla_tensor * y = g.node(128, r.H, r.T, r.N, r.key, 2, 1);
        const nabla_cuda_li_choice c = nabla_cuda_li_choose(device_at(r.cc), archs, y);
        EXPECT_EQ(c.family, r.family);
        EXPECT_EQ(c.heads, r.H);
        EXPECT_EQ(c.key_type, r.key);
        EXPECT_EQ(c.grid.x, r.grid.x);
        EXPECT_EQ(c.grid.y, r.grid.y);
        EXPECT_EQ(c.grid.z, r.grid.z);
        EXPECT_EQ(c.block.x, r.block.x);
        EXPECT_EQ(c.block.y, r.block.y);
        EXPECT_EQ(c.block.z, r.block.z);
    }
    // many heads: tensor cores for f16 and quantized keys, the vector kernel for f32 and bf16 keys
    for (int64_t H : {16, 32, 64}) {
        for (nabla_type key : nabla_cuda_li_key_types) {
            indexer h;
            // f16 is left out on purpose: although it is a float type, it goes to the tensor cores
            // together with the quantized keys.
            const bool float_keys = key == NABLA_TYPE_F32 || key == NABLA_TYPE_BF16;
            EXPECT_EQ(nabla_cuda_li_choose(device_at(890), archs, h.node(128, H, 3, 10, key)).family,
                      float_keys ? F::vec : F::mma)
                << H << " " << nabla_type_name(key);
        }
    }
    // the tensor-core block is one device warp wide
    indexer g;
    EXPECT_EQ(nabla_cuda_li_choose(device_at(890, 64), archs, g.node(128, 16, 2, 10)).block.x, 64u);
    // no family for these
    expect_fatal(
        [] {
            indexer h;
            // Choosing is fatal for a shape that the support check answers with false, here 8
            // heads and below a head size of 64. A caller therefore has to ask for support before
            // it chooses.
            nabla_cuda_li_choose(device_at(890), archs, h.node(128, 8, 2, 10));
        },
        "fatal error");
    expect_fatal(
        [] {
            indexer h;
            nabla_cuda_li_choose(device_at(890), archs, h.node(64, 16, 2, 10));
        },
        "fatal error");
}

// spoil damages a well-formed node in place, and expr is the text of the condition that must then
// be reported as the failing one.
struct check_row {
    const char * name;
    std::function<void(nabla_tensor *)> spoil;
    const char * expr;
};

// The checks stop at the first that fails, in their order.
TEST(CudaLightningIndexer, ChecksInOrder) {
    // Order is tested by the rows that break two conditions at once: with dst and q both f16, the
    // message has to name dst, because its check comes first. Moving a check in the launcher can
    // therefore fail a row even if every condition is still there. The three last rows lower one
    // stride just under its neighbour, which leaves the other comparisons true.
    const check_row rows[] = {
        {"dst f16, q f16 too", [](nabla_tensor * y) { y->type = NABLA_TYPE_F16, y->src[0]->type = NABLA_TYPE_F16; },
         "dst->type == NABLA_TYPE_F32"},
        {"q f16, weights f16 too",
         [](nabla_tensor * y) { y->src[0]->type = NABLA_TYPE_F16, y->src[2]->type = NABLA_TYPE_F16; },
         "q->type == NABLA_TYPE_F32"},
        {"weights f16", [](nabla_tensor * y) { y->src[2]->type = NABLA_TYPE_F16; }, "w->type == NABLA_TYPE_F32"},
        {"mask f32, q strided too", [](nabla_tensor * y) { y->src[3]->type = NABLA_TYPE_F32, y->src[0]->nb[0] = 8; },
         "m->type == NABLA_TYPE_F16"},
        {"q elements strided", [](nabla_tensor * y) { y->src[0]->nb[0] = 8; }, "nbq0 == nabla_type_size(q->type)"},
        {"k elements strided", [](nabla_tensor * y) { y->src[1]->nb[0] = 4; }, "nbk0 == nabla_type_size(k->type)"},
        {"weights strided", [](nabla_tensor * y) { y->src[2]->nb[0] = 8; }, "nbw0 == nabla_type_size(w->type)"},
        {"mask strided, dst too", [](nabla_tensor * y) { y->src[3]->nb[0] = 4, y->nb[0] = 8; },
         "nbm0 == nabla_type_size(m->type)"},
        {"dst elements strided", [](nabla_tensor * y) { y->nb[0] = 8; }, "nb0 == sizeof(float)"},
        {"dst nb1 below 4", [](nabla_tensor * y) { y->nb[1] = 2; }, "nb0 <= nb1"},
        {"dst nb2 below nb1", [](nabla_tensor * y) { y->nb[2] = y->nb[1] - 4; }, "nb1 <= nb2"},
        {"dst nb3 below nb2", [](nabla_tensor * y) { y->nb[3] = y->nb[2] - 4; }, "nb2 <= nb3"},
    };
    for (const check_row & r : rows) {
        SCOPED_TRACE(r.name);
        expect_fatal(
            [&] {
                // Each row gets a fresh node, since spoil changes it for good and earlier damage
                // would otherwise trigger the wrong check.
                indexer g;
                nabla_tensor * y = g.node(128, 16, 3, 40);
                r.spoil(y);
                nabla_cuda_li_check(y);
            },
            assert_text(r.expr));
    }
    indexer g;
    nabla_cuda_li_check(g.node(128, 16, 3, 40));   // a node as built passes
}

// Builds a half from its bit fields: a random sign, an exponent field of 8 to 19 and ten random
// mantissa bits. With the bias of 15, field 8 gives 2^-7 and field 19 gives 2^4, so magnitudes
// stay below 32. Fields 0 and 31 cannot occur, so the result is never zero, subnormal, infinite or
// NaN.
uint16_t moderate_half(std::mt19937 & rng) {
    const uint16_t sign = (uint16_t) ((rng() & 1) << 15);
    return (uint16_t) (sign | (8 + rng() % 12) << 10 | (rng() & 0x3FF));   // 2^-7 .. 2^4
}

// Fills rows of 128 elements with random bytes, decodes them once with the CPU converter and once
// element by element with the kernels' decoder, and compares the bits. The seed is fixed per call,
// so a failure can be repeated. A failing ASSERT leaves only this function; the calling test goes
// on with the next key type.
template <int type> void expect_rows_decode_as_the_cpu(uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t row_bytes = nabla_row_size((nabla_type) type, 128);
    for (int rep = 0; rep < 64; ++rep) {
        std::vector<uint8_t> row(row_bytes);
        for (uint8_t & b : row) {
            b = (uint8_t) rng();
        }
        const size_t bs = nabla_type_size((nabla_type) type);
        // For quantized types the type size is the size of one block, so this steps from block to
        // block: a q8_0 row of 136 bytes has four blocks of 34. Each block starts with its
        // half-precision scale, which is replaced by a moderate value; the random bytes behind it
        // remain as the quantized digits.
        for (size_t off = 0; off < row_bytes; off += bs) {
            if (type == NABLA_TYPE_F32 || type == NABLA_TYPE_F16 || type == NABLA_TYPE_BF16) {
                // Plain float elements have no scale to tame. Their raw random bits are kept so
                // that infinities, NaN and subnormals are compared too.
                break;   // random element bits
            }
            const uint16_t d = moderate_half(rng), m = moderate_half(rng);
            std::memcpy(row.data() + off, &d, 2);
            // Only the _1 formats store a second half, the offset, right after the scale. In the
            // other formats those bytes already belong to the quantized data and must stay random.
            if (type == NABLA_TYPE_Q4_1 || type == NABLA_TYPE_Q5_1) {
                std::memcpy(row.data() + off + 2, &m, 2);
            }
        }
        float ref[128];
        if (type == NABLA_TYPE_F32) {
            std::memcpy(ref, row.data(), sizeof(ref));   // f32 rows have no converter
        } else {
            nabla_get_type_traits((nabla_type) type)->to_float(row.data(), ref, 128);
        }
        for (int d = 0; d < 128; ++d) {
            const float got = nabla_cuda_li_key_value<type>((const char *) row.data(), d);
            uint32_t a, b;
            // Comparing bit patterns is stricter than comparing floats: it tells -0 from +0, which
            // == would accept as equal.
            std::memcpy(&a, &got, 4);
            std::memcpy(&b, &ref[d], 4);
            if (ref[d] != ref[d]) {
                // Only being NaN is required here, because the two conversions may yield different
                // NaN payloads.
                ASSERT_NE(got, got) << d;   // NaN stays NaN
                continue;
            }
            ASSERT_EQ(a, b) << nabla_type_name((nabla_type) type) << " element " << d << ": " << got << " vs "
                            << ref[d];
        }
    }
}

TEST(CudaLightningIndexer, KeyDecodingMatchesTheCpuConverters) {
    // The decoder takes the key type as a template argument, so each type needs its own call; a
    // loop over the type list would not compile.
    expect_rows_decode_as_the_cpu<NABLA_TYPE_Q4_0>(1);
    expect_rows_decode_as_the_cpu<NABLA_TYPE_Q4_1>(2);
    expect_rows_decode_as_the_cpu<NABLA_TYPE_Q5_0>(3);
    expect_rows_decode_as_the_cpu<NABLA_TYPE_Q5_1>(4);
    expect_rows_decode_as_the_cpu<NABLA_TYPE_Q8_0>(5);
    expect_rows_decode_as_the_cpu<NABLA_TYPE_F16>(6);
    expect_rows_decode_as_the_cpu<NABLA_TYPE_BF16>(7);
    expect_rows_decode_as_the_cpu<NABLA_TYPE_F32>(8);
}

// Every (family, heads, key type) a choice returns has a built instance; the three families hold
// 32 + 8 + 18 distinct kernels.
TEST(CudaLightningIndexer, EveryChoiceResolves) {
    // Kernels are collected as addresses in sets, so the same instance reached from several
    // devices or token counts is counted once.
    std::set<const void *> kernels, by_family[3];
    // The 700 entry is needed for the vector count: there 16 and more heads fall back to the
    // vector kernel even for f16 and quantized keys, which the later devices send to the tensor
    // cores. The token counts 7 and 8 lie on both sides of the change to tile for 4 heads.
    for (int cc : {700, 750, 890, 1200}) {
        for (int64_t H : {4, 16, 32, 64}) {
            for (nabla_type key : nabla_cuda_li_key_types) {
                for (int64_t T : {1, 7, 8, 20}) {
                    indexer g;
                    const nabla_cuda_li_choice c =
                        nabla_cuda_li_choose(device_at(cc), archs, g.node(128, H, T, 50, key));
                    const nabla_cuda_li_instance inst = nabla_cuda_li_instance_of(c.family, c.heads, c.key_type);
                    ASSERT_NE(inst.launch, nullptr) << cc << " " << H << " " << nabla_type_name(key) << " " << T;
                    ASSERT_NE(inst.kernel, nullptr);
                    kernels.insert(inst.kernel);
                    // The enumerator serves as the array index, so the three families must keep
                    // the values 0 to 2.
                    by_family[(int) c.family].insert(inst.kernel);
                }
            }
        }
    }
    // 32 is four head counts times eight key types. Tile has 8, one per key type, for 4 heads
    // only. The tensor cores have 18: three head counts times the six types other than f32 and
    // bf16.
    EXPECT_EQ(by_family[(int) nabla_cuda_li_family::vec].size(), 32u);
    EXPECT_EQ(by_family[(int) nabla_cuda_li_family::tile].size(), 8u);
    EXPECT_EQ(by_family[(int) nabla_cuda_li_family::mma].size(), 18u);
    // 32 + 8 + 18 = 58 holds only if no kernel address appears in two families.
    EXPECT_EQ(kernels.size(), 58u);
    // nothing outside the families' sets
    EXPECT_EQ(nabla_cuda_li_instance_of(nabla_cuda_li_family::tile, 16, NABLA_TYPE_F16).launch, nullptr);
    // Unlike the choice, the lookup does not stop on an unknown combination but returns an
    // instance with a null launch, so its caller has to test for that.
    EXPECT_EQ(nabla_cuda_li_instance_of(nabla_cuda_li_family::mma, 4, NABLA_TYPE_F16).launch, nullptr);
    EXPECT_EQ(nabla_cuda_li_instance_of(nabla_cuda_li_family::mma, 16, NABLA_TYPE_F32).launch, nullptr);
    EXPECT_EQ(nabla_cuda_li_instance_of(nabla_cuda_li_family::mma, 16, NABLA_TYPE_BF16).launch, nullptr);
    EXPECT_EQ(nabla_cuda_li_instance_of(nabla_cuda_li_family::vec, 8, NABLA_TYPE_F16).launch, nullptr);
    EXPECT_EQ(nabla_cuda_li_instance_of(nabla_cuda_li_family::vec, 16, NABLA_TYPE_Q4_K).launch, nullptr);
}

}   // namespace
