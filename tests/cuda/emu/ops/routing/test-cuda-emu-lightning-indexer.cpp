// LIGHTNING_INDEXER on the emulator against the CPU backend: the vector kernel (every head count
// with float keys, four heads with each quantized key type), the tile kernel (four heads, eight
// tokens or more, a partial token block; its keys staged in half precision) and the tensor-core kernel (16, 32 and 64 heads, half and
// quantized keys), each over key positions that leave a partial block, several outer indices and
// a mask broadcast over them with minus infinities in it. The family, instance and grid are the
// planner's; each case runs under one of the shared schedules in turn and the warps one, as the
// vector and tensor-core kernels take the heads chunk after chunk through the same shared arrays.
#include "base/nabla-impl.h"
#include "family-test.h"
#include "mm-test.h"
#include "ops/routing/cuda-lightning-indexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;
using family = nabla_cuda_li_family;

// Keys of type from values in [-1, 1): float types directly, quantized ones through the type's
// reference quantizer (which the CPU's decoder and the kernels' read back).
void fill_keys(nabla_tensor * k, std::mt19937 & rng) {
    if (k->type == NABLA_TYPE_F32 || k->type == NABLA_TYPE_F16 || k->type == NABLA_TYPE_BF16) {
        tarn_test::fill_uniform(k, rng, -1.0f, 1.0f);
        return;
    }
    std::vector<float> v(nabla_nelements(k));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float & x : v) {
        x = u(rng);
    }
    nabla_get_type_traits(k->type)->from_float_ref(v.data(), k->data, (int64_t) v.size());
}

// A mask of values in [-1, 1) with every seventh one minus infinity.
void fill_mask(nabla_tensor * m, std::mt19937 & rng) {
    tarn_test::fill_uniform(m, rng, -1.0f, 1.0f);
    for (int64_t i = 0; i < nabla_nelements(m); i += 7) {
        ((nabla_fp16_t *) m->data)[i] = nabla_fp32_to_fp16(-INFINITY);
    }
}

struct li_case {
    const char * name;
    int heads;
    int64_t T, N, B, Bm;
    nabla_type key;
    family fam;   // what the planner must pick
};

TEST(CudaEmuLightningIndexer, Table) {
    constexpr auto VEC = family::vec, TILE = family::tile, MMA = family::mma;
    const li_case cases[] = {
        {"vector, f32 keys, 4 heads, 70 positions", 4, 3, 70, 2, 1, NABLA_TYPE_F32, VEC},
        {"vector, f16 keys, 4 heads", 4, 2, 65, 1, 1, NABLA_TYPE_F16, VEC},
        {"vector, bf16 keys, 16 heads", 16, 2, 40, 2, 2, NABLA_TYPE_BF16, VEC},
        {"vector, f32 keys, 32 heads", 32, 1, 70, 1, 1, NABLA_TYPE_F32, VEC},
        {"vector, bf16 keys, 64 heads", 64, 1, 20, 1, 1, NABLA_TYPE_BF16, VEC},
        {"vector, q4_0 keys", 4, 2, 70, 2, 1, NABLA_TYPE_Q4_0, VEC},
        {"vector, q4_1 keys", 4, 1, 33, 1, 1, NABLA_TYPE_Q4_1, VEC},
        {"vector, q5_0 keys", 4, 2, 66, 1, 1, NABLA_TYPE_Q5_0, VEC},
        {"vector, q5_1 keys", 4, 1, 20, 2, 2, NABLA_TYPE_Q5_1, VEC},
        {"vector, q8_0 keys", 4, 3, 64, 1, 1, NABLA_TYPE_Q8_0, VEC},
        {"tile, f32 keys, 9 tokens", 4, 9, 70, 2, 1, NABLA_TYPE_F32, TILE},
        {"tile, f16 keys", 4, 8, 130, 1, 1, NABLA_TYPE_F16, TILE},
        {"tile, bf16 keys", 4, 10, 40, 1, 1, NABLA_TYPE_BF16, TILE},
        {"tile, q4_0 keys", 4, 8, 65, 1, 1, NABLA_TYPE_Q4_0, TILE},
        {"tile, q4_1 keys", 4, 9, 30, 1, 1, NABLA_TYPE_Q4_1, TILE},
        {"tile, q5_0 keys", 4, 8, 64, 2, 1, NABLA_TYPE_Q5_0, TILE},
        {"tile, q5_1 keys", 4, 12, 33, 1, 1, NABLA_TYPE_Q5_1, TILE},
        {"tile, q8_0 keys", 4, 16, 70, 1, 1, NABLA_TYPE_Q8_0, TILE},
        {"tensor cores, f16 keys, 16 heads, 45 positions", 16, 1, 45, 2, 1, NABLA_TYPE_F16, MMA},
        {"tensor cores, q4_0 keys, 32 heads", 32, 1, 33, 1, 1, NABLA_TYPE_Q4_0, MMA},
        {"tensor cores, q8_0 keys, 64 heads", 64, 1, 20, 1, 1, NABLA_TYPE_Q8_0, MMA},
        {"tensor cores, q4_1 keys", 16, 3, 32, 1, 1, NABLA_TYPE_Q4_1, MMA},
        {"tensor cores, q5_0 keys", 16, 1, 70, 1, 1, NABLA_TYPE_Q5_0, MMA},
        {"tensor cores, q5_1 keys", 16, 2, 20, 1, 1, NABLA_TYPE_Q5_1, MMA},
    };
    int n = 0;
    for (const li_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(113 + n);
        nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 128, r.heads, r.T, r.B);
        nabla_tensor * k = nabla_new_tensor_4d(c, r.key, 128, 1, r.N, r.B);
        nabla_tensor * w = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.heads, r.T, 1, r.B);
        nabla_tensor * m = nabla_new_tensor_4d(c, NABLA_TYPE_F16, r.N, r.T, 1, r.Bm);
        tarn_test::fill_uniform(q, rng, -1.0f, 1.0f);
        fill_keys(k, rng);
        tarn_test::fill_uniform(w, rng, 0.0f, 1.0f);
        fill_mask(m, rng);
        nabla_tensor * node = nabla_lightning_indexer(c, q, k, w, m);
        ASSERT_TRUE(nabla_cuda_lightning_indexer_supported(nabla_emu_device(), node));
        nabla_cuda_li_check(node);
        const nabla_cuda_li_choice ch = nabla_cuda_li_choose(nabla_emu_device(), emu_mm::archs(), node);
        ASSERT_EQ((int) ch.family, (int) r.fam);
        const nabla_cuda_li_instance inst = nabla_cuda_li_instance_of(ch.family, ch.heads, ch.key_type);
        ASSERT_NE(inst.launch, nullptr);
        // the vector kernel forms the CPU's products in another order; the tile kernel stages the
        // keys in half precision (2^-11 relative, exact for half keys), the tensor cores the query
        // and the keys, over 128-term products
        const bool halved = r.fam == MMA || (r.fam == TILE && r.key != NABLA_TYPE_F16 && r.key != NABLA_TYPE_BF16);
        const float rel = halved ? 3e-3f : 1e-5f;
        emu_test::expect_emulated_equals_cpu(
            c, node, [&] { inst.launch(nabla_cuda_li_args_of(node), ch.grid, ch.block, nullptr); }, rel,
            emu_test::with_warps((size_t) n++));
    }
}

}   // namespace
