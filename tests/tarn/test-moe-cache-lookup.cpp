// The expert cache at computation time: views of cached tensors and copies of held experts into
// the weights a large batch computes from.
#include "fake-accel.h"
#include "nabla-alloc.h"
#include "tarn-model-stand-in.h"
#include "tarn-model.h"
#include "tarn-moe-cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace tarn_test;

namespace {

// Builds a small model with its expert tensors in host memory and its layers assigned to a fake
// device, puts an expert cache on top and checks what is copied out of the cache's banks. The test
// fills a bank and the slot table by hand, so the expected rows do not depend on any caching
// policy. Copies, refusals and the byte counters are then compared with that hand-made layout.
constexpr int kExperts = 64;
constexpr int64_t kExpertFloats = 16 * 4;

// Two layers of host-resident gate, up and down experts ([16, 4, 64] and [4, 16, 64] f32) on gpu.
struct host_experts {
    // Members are destroyed in reverse order: buffer, tensor context, model. The model's layers
    // hold plain pointers to tensors of ctx.
    std::unique_ptr<tarn_model> m;
    tarn_nabla_context_ptr ctx;
    nabla_backend_buffer_holder buf;

    explicit host_experts(nabla_backend_dev_t gpu) {
        m = stand_in_arch_model::make(tarn_model_default_params());
        m->hparams.n_layer_all = 2;
        m->hparams.n_expert = kExperts;
        m->hparams.n_expert_used_arr[0] = m->hparams.n_expert_used_arr[1] = 8;
        m->layers.resize(2);
        m->pimpl->dev_layer.assign(2, {gpu, nullptr});
        m->devices.push_back({false, gpu});
        nabla_init_params p = {};
        // no_alloc makes this room for tensor descriptions only, six of them here; the data lives
        // in buf.
        p.mem_size = 8 * nabla_tensor_overhead();
        p.no_alloc = true;
        ctx.reset(nabla_init(p));
        for (int il = 0; il < 2; il++) {
            tarn_layer & l = m->layers[il];
            l.ffn_gate_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 16, 4, kExperts);
            l.ffn_up_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 16, 4, kExperts);
            l.ffn_down_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 4, 16, kExperts);
        }
        buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type()));
        nabla_backend_buffer_set_usage(buf.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
};

}   // namespace

TEST(MoeCacheLookup, CopyFromCacheFollowsRunsOfSlots) {
    fake_accel gpu{fake_accel_config{}};
    fake_accel other{fake_accel_config{}};
    host_experts hx(gpu.device());
    // The budget fits 100 experts with three tensors of 64 floats each: 100 * 3 * 64 * 4 = 76800
    // bytes.
    tarn_moe_cache c(*hx.m, false, {gpu.backend()}, {gpu.buft()}, 100 * 3 * kExpertFloats * sizeof(float), 0.25f);
    auto & im = *c.pimpl;
    ASSERT_EQ(im.groups.size(), 1u);
    const moe_cache_group & g = im.groups[0];
    ASSERT_GT(g.n_slots, 41);

    const nabla_tensor * down = hx.m->layers[0].ffn_down_exps;
    EXPECT_EQ(c.cache_view(down), im.bank_views.at(down).view);
    EXPECT_EQ(c.cache_view(hx.m->layers[0].ffn_norm), nullptr);

    // bank row r holds the value r everywhere
    nabla_tensor * bank = g.banks[2];
    std::vector<float> rows((size_t) g.n_slots * kExpertFloats);
    for (size_t i = 0; i < rows.size(); i++) {
        // Integer division gives each row its own number: floats 1280 to 1343 all hold 20.
        rows[i] = (float) (i / kExpertFloats);
    }
    nabla_backend_tensor_set(bank, rows.data(), 0, rows.size() * sizeof(float));

    int32_t * slots = g.policy.slot_arrays[0];
    slots[5] = 20;
    slots[6] = 21;
    slots[7] = 22;
    slots[8] = 40;
    slots[9] = 50;
    slots[11] = g.n_slots + 1;   // a CPU column; expert 10 keeps not_cached

    nabla_init_params p = {};
    p.mem_size = nabla_tensor_overhead();
    p.no_alloc = true;
    tarn_nabla_context_ptr dctx(nabla_init(p));
    nabla_tensor * dst = nabla_new_tensor_3d(dctx.get(), NABLA_TYPE_F32, 4, 16, kExperts);
    nabla_backend_buffer_holder dbuf(nabla_backend_alloc_ctx_tensors_from_buft(dctx.get(), gpu.buft()));
    // Bytes of 0xFF make every float a NaN, so an expert that was not copied cannot pass for a
    // bank row.
    nabla_backend_buffer_clear(dbuf.get(), 0xFF);

    struct row {
        int32_t first, last, copied;
    };
    // A copy starts at first and ends where the slots stop being consecutive. Experts 5 to 9 sit
    // in 20, 21, 22, 40, 50, so the first call copies three; starting at 8 copies one, because 50
    // does not follow 40.
    for (const row & r : {row{5, 9, 3}, row{8, 9, 1}, row{10, 10, 0}, row{11, 11, 0}}) {
        EXPECT_EQ(c.copy_from_cache(gpu.backend(), down, dst, r.first, r.last), r.copied) << r.first;
    }
    // A backend the cache has no bank on gets nothing.
    EXPECT_EQ(c.copy_from_cache(other.backend(), down, dst, 5, 9), 0);
    nabla_backend_synchronize(gpu.backend());
    std::vector<float> got((size_t) kExperts * kExpertFloats);
    nabla_backend_tensor_get(dst, got.data(), 0, got.size() * sizeof(float));
    const int expect_row[] = {20, 21, 22, 40};
    for (int e = 5; e <= 8; e++) {
        for (int64_t i = 0; i < kExpertFloats; i++) {
            ASSERT_EQ(got[(size_t) e * kExpertFloats + i], (float) expect_row[e - 5]) << e;
        }
    }
    EXPECT_TRUE(std::isnan(got[(size_t) 9 * kExpertFloats]));   // untouched
    // Three plus one experts, 4 * 64 * 4 = 1024 bytes; calls that returned 0 add nothing.
    EXPECT_EQ(im.large_batch_experts, 4u);
    EXPECT_EQ(im.large_batch_bytes, 4u * kExpertFloats * sizeof(float));
}
