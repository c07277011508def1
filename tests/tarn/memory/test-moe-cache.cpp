// The device cache of host-resident experts: which layers it serves, how the budget becomes slots
// per pool and per device, its tensors and buffers, its construction errors and its trace header.
#include "fake-accel.h"
#include "nabla-alloc.h"
#include "tarn-log-capture.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"
#include "memory/tarn-moe-cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// With these dimensions one expert takes 16 * 4 * 4 = 256 bytes in each tensor, so kRowBytes is 3
// * 256 = 768. The budgets below are mostly written as multiples of kRowBytes, which makes the
// expected slot counts easy to check by hand.
constexpr int64_t kNe0 = 16;
constexpr int64_t kNe1 = 4;
constexpr size_t kRowBytes = 3 * kNe0 * kNe1 * sizeof(float);   // one expert of the three tensors

// A MoE model whose gate, up and down experts ([16, 4, n_expert] f32, one expert = 256 bytes, a
// multiple of the fake device's alignment) live in one host weight buffer; layer il runs on
// layer_dev[il].
struct moe_model {
    // Members are destroyed in reverse order: the weight buffer first, then the context holding
    // the tensor metadata, then the model, whose layers keep plain pointers to those tensors. A
    // cache built on this model reads it by reference, so declare the model first.
    std::unique_ptr<tarn_model> m;
    tarn_nabla_context_ptr ctx;
    nabla_backend_buffer_holder buf;

    // n_expert = 0 gives a model with no expert tensors and no buffer. With host_weights = false
    // the tensors still live in CPU memory, but their buffer is not marked as weights, and the
    // cache then serves none of the layers.
    moe_model(const std::vector<nabla_backend_dev_t> & layer_dev, int n_expert, int n_used,
              const std::vector<nabla_backend_dev_t> & devices, bool host_weights = true) {
        m = stand_in_arch_model::make(tarn_model_default_params());
        const uint32_t n_layer = (uint32_t) layer_dev.size();
        m->hparams.n_layer_all = n_layer;
        m->hparams.n_expert = (uint32_t) n_expert;
        for (uint32_t il = 0; il < n_layer; il++) {
            m->hparams.n_expert_used_arr[il] = (uint32_t) n_used;
        }
        m->layers.resize(n_layer);
        // The layer placement is replaced as a whole, so that entry il is exactly layer_dev[il].
        // The model's device list is filled separately from devices, which lets a test list a GPU
        // that runs no layer.
        m->pimpl->dev_layer.clear();
        for (nabla_backend_dev_t d : layer_dev) {
            m->pimpl->dev_layer.push_back({d, nullptr});
        }
        for (nabla_backend_dev_t d : devices) {
            m->devices.push_back({false, d});
        }
        nabla_init_params p = {};
        // Room for the metadata of three tensors per layer plus one spare. With no_alloc set the
        // context holds no tensor data; the data comes from the buffer allocated after the loop.
        p.mem_size = (3 * n_layer + 1) * nabla_tensor_overhead();
        p.no_alloc = true;
        ctx.reset(nabla_init(p));
        for (uint32_t il = 0; il < n_layer && n_expert > 0; il++) {
            tarn_layer & l = m->layers[il];
            l.ffn_gate_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, kNe0, kNe1, n_expert);
            l.ffn_up_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, kNe0, kNe1, n_expert);
            // The down tensor swaps the first two dimensions, as the projection back would, yet an
            // expert still takes 256 bytes, so one row size fits all three tensors.
            l.ffn_down_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, kNe1, kNe0, n_expert);
            nabla_format_name(l.ffn_gate_exps, "blk.%u.ffn_gate_exps", il);
            nabla_format_name(l.ffn_up_exps, "blk.%u.ffn_up_exps", il);
            nabla_format_name(l.ffn_down_exps, "blk.%u.ffn_down_exps", il);
        }
        if (n_expert > 0) {
            // Must follow the creation of every tensor, since the call places the tensors that
            // exist in the context at that moment.
            buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type()));
            if (host_weights) {
                nabla_backend_buffer_set_usage(buf.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
            }
        }
    }
};

std::vector<nabla_backend_dev_t> on(nabla_backend_dev_t d, int n) {
    return std::vector<nabla_backend_dev_t>((size_t) n, d);
}

// The largest n whose n + 1 + n_cpu rows of the three tensors fit the budget, capped.
int32_t expected_slots(double budget, int n_cpu, int64_t cap) {
    // One row is always set aside beyond the slots and the CPU columns. For 100 rows of budget and
    // 8 columns this gives 100 - 1 - 8 = 91 slots; without columns, 99. A budget too small for the
    // reserved rows goes negative here and is clamped to 0 below.
    int64_t n = (int64_t) std::floor(budget / (double) kRowBytes) - 1 - n_cpu;
    return (int32_t) std::max<int64_t>(0, std::min(n, cap));
}

// Each test gets two fresh fake GPUs. They are fixture members, so they outlive the models and
// caches that a test body creates on them. backends() and bufts() list the devices in the same
// order, because the cache takes them as parallel lists.
class MoeCache : public ::testing::Test {
protected:
    fake_accel gpu0{fake_accel_config{}};
    fake_accel gpu1{fake_accel_config{}};
    std::vector<nabla_backend_t> backends() { return {gpu0.backend(), gpu1.backend()}; }
    std::vector<nabla_backend_buffer_type_t> bufts() { return {gpu0.buft(), gpu1.buft()}; }
};

}   // namespace

TEST_F(MoeCache, PoolIsCappedAtEveryExpertOfItsLayers) {
    moe_model mm(on(gpu0.device(), 40), 128, 8, {gpu0.device()});
    // A budget of 1 TiB would hold far more rows than there are experts, so the cap decides: 40
    // layers * 128 experts = 5120 slots, and the bank has one more row, 5121.
    tarn_moe_cache c(*mm.m, false, {gpu0.backend()}, {gpu0.buft()}, uint64_t(1) << 40, 0.0f);
    const auto & im = *c.pimpl;
    ASSERT_EQ(im.groups.size(), 1u);
    EXPECT_EQ(im.groups[0].n_slots, 5120);
    EXPECT_EQ(im.groups[0].layers.size(), 40u);
    EXPECT_EQ(im.groups[0].banks[0]->ne[2], 5121);
}

TEST_F(MoeCache, CpuShareAddsColumnsAndMaps) {
    struct row {
        float share;
        int n_cpu;
        int32_t rate;
    };
    // A share of 0.25 becomes the fixed-point rate 0.25 * 65536 = 16384 and brings 8 CPU columns,
    // one for each expert a token uses. A share of 0 must leave out the columns and both extra
    // maps.
    for (const row & r : {row{0.25f, 8, 16384}, row{0.0f, 0, 0}}) {
        SCOPED_TRACE(r.share);
        moe_model mm(on(gpu0.device(), 4), 64, 8, {gpu0.device()});
        const double budget = 100.0 * kRowBytes;
        tarn_moe_cache c(*mm.m, false, {gpu0.backend()}, {gpu0.buft()}, (uint64_t) budget, r.share);
        const auto & im = *c.pimpl;
        EXPECT_EQ(im.n_cpu_slots, r.n_cpu);
        EXPECT_EQ(im.cpu_rate, r.rate);
        ASSERT_EQ(im.groups.size(), 1u);
        const moe_cache_group & g = im.groups[0];
        // Both cases fill the same 100 rows: 91 slots + 8 columns + 1, or 99 slots + 1. The cap of
        // 4 * 64 = 256 experts is not reached.
        EXPECT_EQ(g.n_slots, expected_slots(budget, r.n_cpu, 4 * 64));
        ASSERT_EQ(g.banks.size(), 3u);
        for (const nabla_tensor * b : g.banks) {
            EXPECT_EQ(b->ne[2], g.n_slots + r.n_cpu + 1);
        }
        EXPECT_STREQ(nabla_get_name(g.banks[0]), "moe_cache.0.blk.0.ffn_gate_exps");
        EXPECT_EQ(im.slot_map_owners.size(), (size_t) (r.n_cpu > 0 ? 8 : 4));
        // One view for each expert tensor of each layer, 4 * 3 = 12, although the four layers
        // share the three banks of one group.
        EXPECT_EQ(im.bank_views.size(), 12u);
        for (int il = 0; il < 4; il++) {
            const moe_cache_layer & l = im.layers[il];
            EXPECT_EQ(l.group, 0);
            ASSERT_NE(l.slot_map, nullptr);
            EXPECT_EQ(l.slot_map_cpu != nullptr, r.n_cpu > 0);
            EXPECT_EQ(l.cpu_map != nullptr, r.n_cpu > 0);
            EXPECT_EQ(std::string(nabla_get_name(l.slot_map)), "moe_cache.slot_map-" + std::to_string(il));
            const int32_t * sm = (const int32_t *) l.slot_map->data;
            for (int e = 0; e < 64; e++) {
                // n_slots is one past the last slot and means not cached, so a new map sends every
                // expert to a miss.
                ASSERT_EQ(sm[e], g.n_slots);
            }
            // The policy writes straight into the tensor's data, so a placement it makes is
            // visible in the slot map without a copy.
            EXPECT_EQ(g.policy.slot_arrays[il], sm);
            // Views are looked up by the model's own tensor. Index 2 follows the bank order gate,
            // up, down, and the view stops one row short of the bank.
            const auto & v = im.bank_views.at(mm.m->layers[il].ffn_down_exps);
            EXPECT_EQ(v.layer, il);
            EXPECT_EQ(v.index, 2);
            EXPECT_EQ(v.view->ne[2], g.n_slots + r.n_cpu);
            EXPECT_EQ(v.view->view_src, g.banks[2]);
        }
        // the banks start zeroed, the device buffer and the slot maps are reported by type
        std::vector<char> zeros(256, 1);
        // Reads 256 bytes at row n_slots, the first row after the slots: a CPU column in the first
        // case, the extra row in the second. The array is filled with ones beforehand, so a read
        // that copied nothing would fail the count.
        nabla_backend_tensor_get(g.banks[1], zeros.data(), (size_t) g.n_slots * 256, 256);
        EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 256);
        auto mb = c.memory_breakdown();
        EXPECT_EQ(mb.at(gpu0.buft()), 3 * (size_t) (g.n_slots + r.n_cpu + 1) * 256);
        EXPECT_EQ(mb.at(nabla_backend_cpu_buffer_type()), im.slot_map_bytes);
        EXPECT_GT(im.slot_map_bytes, 0u);
    }
}

TEST_F(MoeCache, TensorSplitDividesTheBudgetBetweenDevices) {
    std::vector<nabla_backend_dev_t> ld = on(gpu0.device(), 4);
    for (int i = 0; i < 4; i++) {
        ld.push_back(gpu1.device());
    }
    moe_model mm(ld, 256, 8, {gpu0.device(), gpu1.device()});
    // Weights 3 and 1 give the devices 750 and 250 of the 1000 rows, hence 749 and 249 slots. Both
    // stay below the cap of 4 * 256 = 1024, so the split alone decides the sizes.
    mm.m->pimpl->tensor_split = {3.0f, 1.0f};
    const double budget = 1000.0 * kRowBytes;
    tarn_moe_cache c(*mm.m, false, backends(), bufts(), (uint64_t) budget, 0.0f);
    const auto & im = *c.pimpl;
    ASSERT_EQ(im.groups.size(), 2u);
    EXPECT_EQ(im.groups[0].id, 0);
    EXPECT_EQ(im.groups[1].id, 1);
    EXPECT_EQ(im.groups[0].n_slots, expected_slots(budget * 0.75, 0, 1024));
    EXPECT_EQ(im.groups[1].n_slots, expected_slots(budget * 0.25, 0, 1024));
    EXPECT_EQ(im.devices[0].weight, 3.0);
    EXPECT_EQ(im.devices[1].weight, 1.0);
    EXPECT_EQ(im.devices[0].size, 3u * 256 * (size_t) (im.groups[0].n_slots + 1));
}

TEST_F(MoeCache, GroupsTooSmallAreLeftInHostMemory) {
    // Two layers differ in expert count: two pools on one device, each with half the budget
    // weighted by host bytes; the smaller one cannot hold 8 experts.
    moe_model mm(on(gpu0.device(), 3), 64, 8, {gpu0.device()});
    tarn_layer & l2 = mm.m->layers[2];
    // Only the layer's pointer is cleared; the tensor stays in the context. Layer 2 now has rows
    // of 512 bytes instead of 768 and cannot share banks with the other two layers, which puts it
    // in a second group.
    l2.ffn_gate_exps = nullptr;   // a different signature: up and down only
    tarn_log_capture log;
    const double budget = 20.0 * kRowBytes;
    tarn_moe_cache c(*mm.m, false, {gpu0.backend()}, {gpu0.buft()}, (uint64_t) budget, 0.0f);
    const auto & im = *c.pimpl;
    ASSERT_EQ(im.groups.size(), 2u);
    EXPECT_GE(im.groups[0].n_slots, 8);
    // By host bytes the groups weigh 2 * 64 * 768 to 64 * 512, or 3 to 1. A quarter of 20 * 768 is
    // 3840 bytes, 7 whole rows of 512, and one is reserved: 6 slots, fewer than the 8 experts of a
    // token. The group stays listed with 0 slots, and its layer is detached from it.
    EXPECT_EQ(im.groups[1].n_slots, 0);
    EXPECT_EQ(im.layers[2].group, -1);
    EXPECT_EQ(im.layers[2].slot_map, nullptr);
    bool warned = false;
    for (const std::string & w : log.warnings()) {
        warned = warned || w == "impl: MoE cache budget is too small for 1 layers, they are not cached\n";
    }
    EXPECT_TRUE(warned);
}

TEST_F(MoeCache, ConstructionErrors) {
    fake_accel_config cpu_like;
    cpu_like.type = NABLA_BACKEND_DEVICE_TYPE_ACCEL;
    fake_accel accel(cpu_like);
    struct row {
        const char * what;
        int n_expert;
        int32_t split_mode;
        bool gpu;
        uint64_t budget;
    };
    // Each row breaks one requirement and meets the others, so the message identifies the check.
    // In the last row 8 rows of budget leave 7 slots after the reserved one, one too few for 8
    // experts.
    const row rows[] = {
        {"MoE cache requires a GPU backend", 64, TARN_SPLIT_MODE_LAYER, false, 1u << 30},
        {"MoE cache does not support tensor parallelism", 64, TARN_SPLIT_MODE_TENSOR, true, 1u << 30},
        {"MoE cache requires a MoE model", 0, TARN_SPLIT_MODE_LAYER, true, 1u << 30},
        {"MoE cache is too small to hold the experts of one token", 64, TARN_SPLIT_MODE_LAYER, true, 8 * kRowBytes},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        moe_model mm(on(gpu0.device(), 2), r.n_expert, r.n_expert > 0 ? 8 : 0, {gpu0.device()});
        mm.m->params.split_mode = r.split_mode;
        // The model stays on gpu0 in every case; only the backend and buffer type handed to the
        // cache change to the non-GPU accelerator.
        std::vector<nabla_backend_t> b = {r.gpu ? gpu0.backend() : accel.backend()};
        std::vector<nabla_backend_buffer_type_t> t = {r.gpu ? gpu0.buft() : accel.buft()};
        try {
            tarn_moe_cache c(*mm.m, false, b, t, r.budget, 0.0f);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), r.what);
        }
    }
    // a failed device allocation names the cache
    fake_accel_config failing;
    failing.fail_alloc = true;
    fake_accel bad(failing);
    moe_model mm(on(bad.device(), 2), 64, 8, {bad.device()});
    try {
        // 1 MiB holds 1365 rows, more than the 128 experts need, so the size checks pass and
        // construction gets as far as the device allocation.
        tarn_moe_cache c(*mm.m, false, {bad.backend()}, {bad.buft()}, 1u << 20, 0.0f);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "failed to allocate buffer for MoE cache");
    }
}

TEST_F(MoeCache, NoHostExpertsCachesNothing) {
    moe_model mm(on(gpu0.device(), 2), 64, 8, {gpu0.device()}, /*host_weights=*/false);
    tarn_log_capture log;
    tarn_moe_cache c(*mm.m, false, {gpu0.backend()}, {gpu0.buft()}, 1u << 20, 0.0f);
    EXPECT_TRUE(c.pimpl->groups.empty());
    EXPECT_TRUE(c.memory_breakdown().empty());
    // The count matters as well as the text: having nothing to cache is reported by a single
    // warning and is not an error.
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_EQ(log.warnings()[0], "impl: no layer has all of its experts in host memory, MoE cache is disabled\n");
}

TEST_F(MoeCache, NoAllocReportsComputedSizes) {
    moe_model mm(on(gpu0.device(), 2), 64, 8, {gpu0.device()});
    // The second argument asks for sizes without device memory. The slot count must match a real
    // construction: 50 rows give 49 slots, and the reported size is again 50 rows.
    tarn_moe_cache c(*mm.m, true, {gpu0.backend()}, {gpu0.buft()}, 50 * kRowBytes, 0.0f);
    const auto & im = *c.pimpl;
    EXPECT_EQ(im.devices[0].size, kRowBytes * (size_t) (im.groups[0].n_slots + 1));
    EXPECT_EQ(im.groups[0].n_slots, expected_slots(50.0 * kRowBytes, 0, 128));
}

TEST_F(MoeCache, SmallestUsefulBudget) {
    // one GPU: the bound covers n_used + 1 rows of the pool; that budget builds a cache
    moe_model mm(on(gpu0.device(), 4), 64, 8, {gpu0.device()});
    const uint64_t min = tarn_moe_cache_min_size(*mm.m);
    // Nine rows are 6912 bytes, so the bound is 6913. Dividing by 768 and rounding down still
    // gives 9 rows, which leaves exactly the 8 slots one token needs.
    EXPECT_EQ(min, 9 * kRowBytes + 1);
    tarn_moe_cache c(*mm.m, false, {gpu0.backend()}, {gpu0.buft()}, min, 0.0f);
    EXPECT_EQ(c.pimpl->groups[0].n_slots, 8);
    // two GPUs: no estimate
    moe_model two(on(gpu0.device(), 4), 64, 8, {gpu0.device(), gpu1.device()});
    EXPECT_EQ(tarn_moe_cache_min_size(*two.m), 0u);
}

TEST_F(MoeCache, TraceHeaderReadsBack) {
    std::vector<nabla_backend_dev_t> ld = on(gpu0.device(), 2);
    ld.push_back(gpu1.device());
    moe_model mm(ld, 32, 4, {gpu0.device(), gpu1.device()});
    mm.m->pimpl->tensor_split = {3.0f, 1.0f};
    const std::string path = ::testing::TempDir() + "moe-cache-trace.bin";
    setenv("TARN_MOE_CACHE_TRACE", path.c_str(), 1);
    { tarn_moe_cache c(*mm.m, false, backends(), bufts(), 200 * kRowBytes, 0.5f); }
    unsetenv("TARN_MOE_CACHE_TRACE");
    FILE * f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The readers take raw values in host byte order and advance the file, so the calls below must
    // follow the header's field order exactly. They use EXPECT because ASSERT cannot return from a
    // function that yields a value.
    auto i32 = [f] {
        int32_t v = 0;
        EXPECT_EQ(fread(&v, 4, 1, f), 1u);
        return v;
    };
    auto u64 = [f] {
        uint64_t v = 0;
        EXPECT_EQ(fread(&v, 8, 1, f), 1u);
        return v;
    };
    auto f64 = [f] {
        double v = 0;
        EXPECT_EQ(fread(&v, 8, 1, f), 1u);
        return v;
    };
    char magic[4] = {};
    ASSERT_EQ(fread(magic, 1, 4, f), 4u);
    EXPECT_EQ(std::string(magic, 4), "MCT1");
    EXPECT_EQ(i32(), 3);   // layers
    EXPECT_EQ(i32(), 4);   // experts used
    EXPECT_EQ(i32(), 2);   // groups
    const uint64_t layer_bytes = 32 * kRowBytes;
    const std::vector<std::vector<int32_t>> layers = {{0, 1}, {2}};
    const double weights[] = {3.0, 1.0};
    for (int g = 0; g < 2; g++) {
        SCOPED_TRACE(g);
        EXPECT_EQ(i32(), g);    // device
        EXPECT_EQ(i32(), 32);   // experts
        ASSERT_EQ(i32(), (int32_t) layers[g].size());
        for (int32_t il : layers[g]) {
            EXPECT_EQ(i32(), il);
        }
        EXPECT_EQ(f64(), weights[g]);
        EXPECT_EQ(f64(), 4.0);
        // Each device has a single group here, so the group and device totals agree: 2 * 24576 =
        // 49152 bytes for the first and 24576 for the second.
        EXPECT_EQ(u64(), layer_bytes * layers[g].size());   // group
        EXPECT_EQ(u64(), layer_bytes * layers[g].size());   // device
        EXPECT_EQ(u64(), 32u);                              // alignment
        ASSERT_EQ(i32(), 3);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(u64(), 256u);
        }
    }
    char extra = 0;
    // Reading nothing more proves that the header ends here and that a cache which never ran a
    // selection adds no records.
    EXPECT_EQ(fread(&extra, 1, 1, f), 0u);
    fclose(f);
    std::remove(path.c_str());

    // an empty path writes nothing
    setenv("TARN_MOE_CACHE_TRACE", "", 1);
    tarn_moe_cache c(*mm.m, false, backends(), bufts(), 200 * kRowBytes, 0.0f);
    EXPECT_EQ(c.pimpl->trace, nullptr);
    unsetenv("TARN_MOE_CACHE_TRACE");
}
