// The expert cache in the graph and during computation: which micro-batches get a slot lookup,
// the placement and upload of selected experts when the scheduler copies a slot map, the CPU map,
// copies of held experts into the weights a large batch computes from, and MoE blocks computed
// through the cache against the same blocks computed from the host weights.
#include "abort-capture.h"
#include "fake-accel.h"
#include "graph-builder-env.h"
#include "nabla-alloc.h"
#include "nabla-cpu.h"
#include "nabla-sched.h"
#include "loader/tarn-model.h"
#include "memory/tarn-moe-cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int kExperts = 64;
// Each token selects 8 experts, so a micro-batch of n tokens can name up to 8n distinct ones. That
// product, held against the number of slots, decides whether a lookup is built.
constexpr int kUsed = 8;
constexpr int64_t kEmbd = 16;
constexpr int64_t kFf = 4;
constexpr int64_t kExpertFloats = kEmbd * kFf;
constexpr size_t kExpertBytes = kExpertFloats * sizeof(float);   // one expert of one tensor: 256 bytes

// The budget that gives a pool of n slots (each bank has n + CPU columns + 1 rows).
uint64_t budget_for(int n_slots, float share) {
    // CPU columns take up bank rows only when the CPU may get a share of the misses.
    const int cpu = share > 0.0f ? kUsed : 0;
    // The factor 3 stands for the gate, up and down banks. For 30 slots this is 3 * 31 * 256 =
    // 23808 bytes without a CPU share and 3 * 39 * 256 = 29952 bytes with one.
    return 3 * (uint64_t) (n_slots + cpu + 1) * kExpertBytes;
}

// A two-layer MoE model on the fake GPU whose gate, up and down experts ([16, 4, 64] and
// [4, 16, 64] f32) stay in host memory; expert e of every tensor holds values around e. The router
// weights live on the GPU, so that the experts are selected there.
struct cpu_backend_holder {
    nabla_backend_t backend = nabla_backend_cpu_init();
    ~cpu_backend_holder() { nabla_backend_free(backend); }
};

// The member order matters because members are destroyed in reverse. The fake device is built from
// the kernels' backend and must go before it, and the buffers and contexts are declared after the
// device so that they are released while it still exists.
struct moe_layers {
    cpu_backend_holder kernels;   // the fake device computes with the CPU's kernels
    fake_accel gpu;
    graph_builder_env env{kEmbd};
    tarn_nabla_context_ptr ctx;
    nabla_backend_buffer_holder host_buf;
    nabla_backend_buffer_holder gpu_buf;
    std::vector<struct nabla_tensor *> gate_inp;

    static fake_accel_config gpu_config() {
        fake_accel_config c;
        c.all_ops = true;
        return c;
    }

    moe_layers() : gpu(gpu_config(), kernels.backend) {
        tarn_model & m = env.tm.model();
        tarn_hparams & hp = env.tm.hp();
        hp.n_expert = kExperts;
        hp.n_expert_used_arr.fill(kUsed);
        // Both layers are assigned to the fake GPU although their expert weights stay in host
        // memory, which is the situation the cache serves.
        m.pimpl->dev_layer.assign(2, {gpu.device(), nullptr});
        m.devices.push_back({false, gpu.device()});
        nabla_init_params p = {};
        p.mem_size = 16 * nabla_tensor_overhead();
        p.no_alloc = true;
        ctx.reset(nabla_init(p));
        for (int il = 0; il < 2; il++) {
            tarn_layer & l = m.layers[il];
            l.ffn_gate_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, kEmbd, kFf, kExperts);
            l.ffn_up_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, kEmbd, kFf, kExperts);
            l.ffn_down_exps = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, kFf, kEmbd, kExperts);
            nabla_format_name(l.ffn_gate_exps, "blk.%d.ffn_gate_exps", il);
            nabla_format_name(l.ffn_up_exps, "blk.%d.ffn_up_exps", il);
            nabla_format_name(l.ffn_down_exps, "blk.%d.ffn_down_exps", il);
        }
        // The tensors get their data pointers only here, so the loop that fills them has to come
        // after this call.
        host_buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type()));
        nabla_backend_buffer_set_usage(host_buf.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        // The fixed seed gives every instance the same weights, so tests that build a new model
        // per case compare like with like.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        for (int il = 0; il < 2; il++) {
            for (struct nabla_tensor * t : tensors(il)) {
                float * v = (float *) t->data;
                for (int64_t i = 0; i < nabla_nelements(t); i++) {
                    // The integer division gives the expert index, since each expert takes 64
                    // consecutive floats in all three shapes. Elements 640 to 703 belong to expert
                    // 10 and lie within 0.5 of 0.1.
                    v[i] = (float) (i / kExpertFloats) * 0.01f + d(rng);
                }
            }
        }

        // router weights on the device
        nabla_init_params q = {};
        q.mem_size = 4 * nabla_tensor_overhead();
        q.no_alloc = true;
        gpu_ctx.reset(nabla_init(q));
        for (int il = 0; il < 2; il++) {
            gate_inp.push_back(nabla_new_tensor_2d(gpu_ctx.get(), NABLA_TYPE_F32, kEmbd, kExperts));
        }
        gpu_buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(gpu_ctx.get(), gpu.buft()));
        nabla_backend_buffer_set_usage(gpu_buf.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (struct nabla_tensor * t : gate_inp) {
            std::vector<float> v((size_t) nabla_nelements(t));
            for (float & f : v) {
                f = 2.0f * d(rng);
            }
            // These weights are in device memory, so they are written through the backend call
            // instead of through the data pointer as the host weights are.
            nabla_backend_tensor_set(t, v.data(), 0, nabla_nbytes(t));
        }
    }

    tarn_model & model() { return env.tm.model(); }
    std::vector<struct nabla_tensor *> tensors(int il) {
        const tarn_layer & l = model().layers[il];
        return {l.ffn_gate_exps, l.ffn_up_exps, l.ffn_down_exps};
    }
    // Describes a layer's weights the way the graph builder passes them to the cache. The caller
    // gets a copy and may change a field to set up a special case.
    moe_cache_block block(int il) {
        const tarn_layer & l = model().layers[il];
        moe_cache_block b;
        b.il = il;
        b.up = l.ffn_up_exps;
        b.gate = l.ffn_gate_exps;
        b.down = l.ffn_down_exps;
        return b;
    }
    // Builds a cache for the one fake device. The check on n_slots ties budget_for to the cache's
    // own arithmetic: if the two drift apart, slot numbers expected in the tests no longer hold.
    std::unique_ptr<tarn_moe_cache> cache(int n_slots, float share) {
        auto c = std::make_unique<tarn_moe_cache>(model(), false, std::vector<nabla_backend_t>{gpu.backend()},
                                                  std::vector<nabla_backend_buffer_type_t>{gpu.buft()},
                                                  budget_for(n_slots, share), share);
        EXPECT_EQ(c->pimpl->groups.at(0).n_slots, n_slots);
        return c;
    }

    tarn_nabla_context_ptr gpu_ctx;
};

// A lookup node as the scheduler hands it over: ids computed on the device, the device copy of a
// slot map and the gather of the copy by the flattened ids; the split holds the gather alone, or
// the flattening too.
struct lookup_split {
    tarn_nabla_context_ptr ctx;
    nabla_backend_buffer_holder buf;
    struct nabla_tensor * ids = nullptr;
    struct nabla_tensor * dst = nullptr;
    struct nabla_cgraph * gf = nullptr;
    struct nabla_cgraph split;

    lookup_split(fake_accel & gpu, int n_used, const std::vector<int32_t> & values, bool with_selection = false) {
        nabla_init_params p = {};
        p.mem_size = 8 * nabla_tensor_overhead() + nabla_graph_overhead();
        p.no_alloc = true;
        ctx.reset(nabla_init(p));
        // The number of values must be a multiple of n_used. The division drops a remainder, and
        // the reshape below needs exactly as many elements as there are values.
        const int n_tok = (int) values.size() / n_used;
        ids = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, n_used, n_tok);
        // One row of one element per expert, so gathering rows by expert id yields one slot number
        // per id.
        dst = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, 1, kExperts);
        struct nabla_tensor * flat = nabla_reshape_1d(ctx.get(), ids, (int64_t) values.size());
        struct nabla_tensor * node = nabla_get_rows(ctx.get(), dst, flat);
        gf = nabla_new_graph(ctx.get());
        nabla_graph_expand(gf, node);
        buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), gpu.buft()));
        // Only the ids are filled in; the device copy of the slot map stays unset until the cache
        // handles the copy.
        nabla_backend_tensor_set(ids, values.data(), 0, nabla_nbytes(ids));
        const int n = nabla_graph_n_nodes(gf);
        // The graph ends with the gather, and the flattening comes before it. Starting at n - 1
        // leaves the gather alone in the split, while starting at 0 puts the flattening in with
        // it.
        split = nabla_graph_view(gf, with_selection ? 0 : n - 1, n);
    }
    std::vector<int32_t> slot_map() const {
        std::vector<int32_t> v(kExperts);
        nabla_backend_tensor_get(dst, v.data(), 0, nabla_nbytes(dst));
        return v;
    }
};

// Plays the scheduler's part for one slot map and passes on whether the cache took the copy. The
// synchronize makes the uploads and the map readable for the checks that follow.
bool copy_slot_map(tarn_moe_cache & c, fake_accel & gpu, const moe_cache_layer & l, bool cpu, lookup_split & s) {
    const bool done = c.handle_input_copy(gpu.backend(), cpu ? l.slot_map_cpu : l.slot_map, s.dst, &s.split);
    nabla_backend_synchronize(gpu.backend());
    return done;
}

}   // namespace

TEST(MoeCacheLookup, LookupsOnlyWhereOneMicroBatchFitsThePool) {
    moe_layers ml;
    auto c = ml.cache(30, 0.0f);
    struct row {
        int n_tokens;
        int il;
        bool lookup;
    };
    // 3 tokens need at most 24 of the 30 slots, 4 tokens up to 32; 64 tokens use the host weights
    for (const row & r :
         {row{1, 0, true}, row{3, 1, true}, row{4, 0, false}, row{64, 0, false}, row{3, 2, false}, row{3, -1, false}}) {
        // The recorded names would otherwise pile up over the rows, and the comparison below
        // expects exactly one.
        ml.env.names.clear();
        ml.env.params.ubatch = make_kv_ubatch(kv_run(0, 0, r.n_tokens));
        llm_graph_result res(8192);
        // Each row builds into its own result. The pointer is set back at the end of the body
        // because res is destroyed there and params would be left dangling.
        ml.env.params.res = &res;
        llm_graph_context g(ml.env.params);
        struct nabla_tensor * ids = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_I32, kUsed, r.n_tokens);
        // a layer the model does not have borrows layer 0's weights: only its index is looked up
        const int n_layer = (int) ml.model().layers.size();
        moe_cache_block b = ml.block(r.il >= 0 && r.il < n_layer ? r.il : 0);
        b.il = r.il;
        const moe_cache_lookup lk = c->build_lookup(g, b, ids);
        // A refused lookup is reported by a layer index of -1 together with null slots, so a
        // caller can test either.
        EXPECT_EQ(lk.il, r.lookup ? r.il : -1) << r.n_tokens;
        EXPECT_EQ(lk.slots != nullptr, r.lookup) << r.n_tokens;
        EXPECT_EQ(lk.cpu_ids, nullptr);
        if (r.lookup) {
            EXPECT_EQ(lk.slots->ne[0], kUsed);
            EXPECT_EQ(lk.slots->ne[1], r.n_tokens);
            // The slots have the shape of the ids, 8 per token, while the gather works on
            // flattened ids; the gather is therefore the source of the returned tensor.
            const struct nabla_tensor * gather = lk.slots->src[0];
            EXPECT_EQ(gather->op, NABLA_OP_GET_ROWS);
            EXPECT_EQ(gather->src[0], c->pimpl->layers[r.il].slot_map);
            EXPECT_EQ(ml.env.names, std::vector<std::string>{"ffn_moe_slots-" + std::to_string(r.il)});
        }
        ml.env.params.res = &ml.env.res;
    }

    // a block with a weight the cache does not hold computes from the host weights
    llm_graph_result res(8192);
    ml.env.params.ubatch = make_kv_ubatch(kv_run(0, 0, 2));
    ml.env.params.res = &res;
    llm_graph_context g(ml.env.params);
    struct nabla_tensor * ids = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_I32, kUsed, 2);
    moe_cache_block b = ml.block(0);
    // The router weight is not one of the cached tensors. One unknown weight is enough to refuse
    // the block, even though its gate and down tensors are in the cache.
    b.up = ml.gate_inp[0];
    EXPECT_EQ(c->build_lookup(g, b, ids).il, -1);
    ml.env.params.res = &ml.env.res;
}

TEST(MoeCacheLookup, CpuPartOnlyWhenTheCpuMayShare) {
    moe_layers ml;
    auto c = ml.cache(30, 0.5f);
    struct row {
        const char * what;
        bool on_input;
        bool offload;
        bool cpu;
    };
    for (const row & r : {row{"plain", false, false, true}, row{"weights on the input", true, false, false},
                          row{"device offloads", false, true, false}}) {
        // The cache outlives all rows, so a changed result shows that the device's offload setting
        // is looked at when the lookup is built, not just when the cache is made.
        ml.gpu.config_.offload = r.offload;
        llm_graph_result res(8192);
        ml.env.params.ubatch = make_kv_ubatch(kv_run(0, 0, 2));
        ml.env.params.res = &res;
        llm_graph_context g(ml.env.params);
        // a non-contiguous selection, as the top-k of a sort gives it
        struct nabla_tensor * sorted = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_I32, kExperts, 2);
        // The view keeps the first 8 of 64 entries per token but steps by the full row, which
        // leaves gaps between the rows.
        struct nabla_tensor * ids = nabla_view_2d(g.ctx0, sorted, kUsed, 2, sorted->nb[1], 0);
        moe_cache_block b = ml.block(0);
        b.weights_on_input = r.on_input;
        const moe_cache_lookup lk = c->build_lookup(g, b, ids);
        ASSERT_EQ(lk.il, 0) << r.what;
        EXPECT_EQ(lk.cpu_ids != nullptr, r.cpu) << r.what;
        // The two maps are separate tensors, and the copy handler is later given whichever one was
        // gathered from. Without a CPU part there is still a lookup, but through the plain map.
        EXPECT_EQ(lk.slots->src[0]->src[0], r.cpu ? c->pimpl->layers[0].slot_map_cpu : c->pimpl->layers[0].slot_map);
        const struct nabla_tensor * flat = lk.slots->src[0]->src[1];
        EXPECT_EQ(flat->op, NABLA_OP_RESHAPE);
        // Flattening needs contiguous memory, so the ids have to be copied into a dense tensor
        // before the reshape.
        EXPECT_EQ(flat->src[0]->op, NABLA_OP_CONT);
        if (r.cpu) {
            EXPECT_EQ(lk.cpu_ids->src[0]->src[0], c->pimpl->layers[0].cpu_map);
        }
        ml.env.params.res = &ml.env.res;
    }
}

TEST(MoeCacheLookup, UploadsMergeRunsOfNeighbours) {
    moe_layers ml;
    auto c = ml.cache(30, 0.0f);
    auto & im = *c->pimpl;
    // layer 1 takes slots 0 to 9
    lookup_split fill(ml.gpu, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_TRUE(copy_slot_map(*c, ml.gpu, im.layers[1], false, fill));

    lookup_split s(ml.gpu, 2, {3, 9, 4, 5});
    ml.gpu.stats.writes.clear();
    ASSERT_TRUE(copy_slot_map(*c, ml.gpu, im.layers[0], false, s));
    ASSERT_EQ(im.uploads.size(), 4u);
    // Uploads are ordered by expert id, not by the order of selection: 3, 9, 4, 5 becomes 3, 4, 5,
    // 9 and takes the next free slots 10 to 13. The order is what puts neighbouring experts into
    // neighbouring slots.
    const std::pair<int32_t, int32_t> expect[] = {{3, 10}, {4, 11}, {5, 12}, {9, 13}};
    EXPECT_TRUE(std::equal(im.uploads.begin(), im.uploads.end(), expect));

    const moe_cache_group & g = im.groups[0];
    for (size_t k = 0; k < g.banks.size(); k++) {
        std::vector<std::pair<size_t, size_t>> copies;
        for (const auto & w : ml.gpu.stats.writes) {
            // The device logs writes to all its tensors, the slot map included, so those of one
            // bank are picked out by name.
            if (w.tensor == nabla_get_name(g.banks[k])) {
                copies.emplace_back(w.offset, w.size);
            }
        }
        // Experts 3 to 5 are adjacent both in host memory and in slots 10 to 12, so they go in one
        // write of 768 bytes at offset 2560. Expert 9 follows slot 12 but not expert 5, so it
        // needs its own write at offset 3328.
        const std::vector<std::pair<size_t, size_t>> want = {{10 * kExpertBytes, 3 * kExpertBytes},
                                                             {13 * kExpertBytes, kExpertBytes}};
        EXPECT_EQ(copies, want) << k;
        // the bank rows hold the host experts
        const struct nabla_tensor * t = im.layers[0].tensors[k];
        std::vector<float> rows(4 * kExpertFloats);
        nabla_backend_tensor_get(g.banks[k], rows.data(), 10 * kExpertBytes, rows.size() * sizeof(float));
        const int experts[] = {3, 4, 5, 9};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(memcmp(&rows[(size_t) i * kExpertFloats], (const uint8_t *) t->data + experts[i] * kExpertBytes,
                             kExpertBytes),
                      0)
                << k << " " << i;
        }
    }
    // the device slot map follows the host one
    const std::vector<int32_t> map = s.slot_map();
    EXPECT_EQ(map[3], 10);
    EXPECT_EQ(map[9], 13);
    // Expert 0 is in slot 0, but for layer 1. Each layer has its own map, and here 30, one past
    // the last slot, marks an expert that is absent.
    EXPECT_EQ(map[0], 30);   // not cached for this layer
    // The first lookup missed 10 experts and the second 4. Each miss uploads one expert of three
    // tensors, which makes 14 * 768 = 10752 bytes.
    EXPECT_EQ(im.stats_small.misses, 14u);
    EXPECT_EQ(im.stats_small.uploaded_bytes, 14u * 3 * kExpertBytes);

    // the same experts again: hits, nothing uploaded
    lookup_split again(ml.gpu, 2, {9, 3, 5, 4});
    ml.gpu.stats.writes.clear();
    ASSERT_TRUE(copy_slot_map(*c, ml.gpu, im.layers[0], false, again));
    EXPECT_TRUE(im.uploads.empty());
    EXPECT_EQ(ml.gpu.stats.writes.size(), 1u);   // the slot map alone
    EXPECT_EQ(im.stats_small.hits, 4u);

    // tensors that are no slot map are left to the caller
    EXPECT_FALSE(c->handle_input_copy(ml.gpu.backend(), ml.model().layers[0].ffn_up_exps, s.dst, &s.split));
}

TEST(MoeCacheLookup, TraceRecordsEveryLookup) {
    moe_layers ml;
    const std::string path = testing::TempDir() + "moe-cache-lookup.trace";
    // The variable is needed only while the cache is constructed, since the trace is opened there.
    // It is removed right after so that later caches in this process do not trace.
    setenv("TARN_MOE_CACHE_TRACE", path.c_str(), 1);
    auto c = ml.cache(30, 0.0f);
    unsetenv("TARN_MOE_CACHE_TRACE");
    ASSERT_NE(c->pimpl->trace, nullptr);
    // Nothing has been looked up yet, so the current position is the length of the header and the
    // place where the first record starts.
    const long header = ftell(c->pimpl->trace);
    lookup_split s(ml.gpu, 2, {7, 1, 7, 4, 2, 9});
    ASSERT_TRUE(copy_slot_map(*c, ml.gpu, c->pimpl->layers[1], false, s));
    // The file is read through a second handle, which sees the record only once the buffered data
    // has been written out.
    fflush(c->pimpl->trace);
    FILE * f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fseek(f, header, SEEK_SET);
    // One element more than the record is requested, so a read of 9 shows that nothing follows it,
    // and the last -100 shows that it was left alone.
    std::vector<int32_t> rec(10, -100);
    EXPECT_EQ(fread(rec.data(), sizeof(int32_t), rec.size(), f), 9u);
    fclose(f);
    // The record is the layer 1, then 2 and 6, which match the ids per token and the number of
    // ids, then the ids themselves in selection order. The second 7 is kept, so the trace holds
    // the raw selection and not the distinct experts.
    EXPECT_EQ(rec, (std::vector<int32_t>{1, 2, 6, 7, 1, 7, 4, 2, 9, -100}));
    // The cache holds the trace open, so it is destroyed before the file is removed.
    c.reset();
    remove(path.c_str());
}

TEST(MoeCacheLookup, StatisticsBySizeOfTheLookup) {
    struct row {
        int n_tokens;
        bool large;
    };
    for (const row & r : {row{2, false}, row{9, true}}) {   // 16 and 72 ids with 8 used
        // A new model and cache per row start both sets of counters at zero.
        moe_layers ml;
        auto c = ml.cache(30, 0.0f);
        std::vector<int32_t> ids;
        for (int i = 0; i < r.n_tokens * kUsed; i++) {
            // The ids repeat after 20, so even 72 of them name only 20 experts and fit the 30
            // slots.
            ids.push_back(i % 20);
        }
        lookup_split s(ml.gpu, kUsed, ids);
        ASSERT_TRUE(copy_slot_map(*c, ml.gpu, c->pimpl->layers[0], false, s));
        const moe_cache_stats & hit = r.large ? c->pimpl->stats_large : c->pimpl->stats_small;
        const moe_cache_stats & other = r.large ? c->pimpl->stats_small : c->pimpl->stats_large;
        // Misses count distinct experts, not ids: 16 ids give 16 misses, while 72 ids give 20.
        EXPECT_EQ(hit.misses, std::min<uint64_t>(ids.size(), 20)) << r.n_tokens;
        EXPECT_EQ(other.hits + other.misses, 0u) << r.n_tokens;
    }
}

TEST(MoeCacheLookup, CpuMapMarksTheExpertsOfTheLastLookup) {
    moe_layers ml;
    auto c = ml.cache(30, 1.0f);   // every miss of a full pool goes to the CPU
    auto & im = *c->pimpl;
    const moe_cache_layer & l0 = im.layers[0];
    std::vector<int32_t> fill;
    for (int e = 0; e < 30; e++) {
        // Layer 1 takes experts 30 to 59, which fills all 30 slots and leaves none free for layer
        // 0.
        fill.push_back(e + 30);
    }
    lookup_split full(ml.gpu, 2, fill);
    ASSERT_TRUE(copy_slot_map(*c, ml.gpu, im.layers[1], true, full));   // the pool was not full: uploads
    EXPECT_EQ(im.uploads.size(), 30u);
    EXPECT_EQ(im.groups[0].policy.filled, 30);

    auto cpu_map = [&] {
        // The CPU map is in host memory and can be read directly, unlike the slot map, which is
        // read back from the device.
        return std::vector<int32_t>((int32_t *) l0.cpu_map->data, (int32_t *) l0.cpu_map->data + kExperts);
    };
    lookup_split s(ml.gpu, 2, {2, 7});
    ASSERT_TRUE(copy_slot_map(*c, ml.gpu, l0, true, s));
    // An expert computed on the CPU maps to its own id, every other one to -1.
    std::vector<int32_t> want(kExperts, -1);
    want[2] = 2;
    want[7] = 7;
    EXPECT_EQ(cpu_map(), want);
    // Neither expert of layer 0 is cached, yet nothing is uploaded: with a full pool and a share
    // of 1, both misses go to the CPU.
    EXPECT_TRUE(im.uploads.empty());
    const std::vector<int32_t> map = s.slot_map();
    EXPECT_EQ(map[2], 30);   // CPU columns 0 and 1
    EXPECT_EQ(map[7], 31);
    EXPECT_EQ(im.stats_small.misses_cpu, 2u);

    // the next CPU lookup of the layer starts from a clean map
    lookup_split next(ml.gpu, 2, {4, 5});
    ASSERT_TRUE(copy_slot_map(*c, ml.gpu, l0, true, next));
    want.assign(kExperts, -1);
    // The entries for experts 2 and 7 must be back at -1, otherwise the CPU would still see the
    // experts of the lookup before.
    want[4] = 4;
    want[5] = 5;
    EXPECT_EQ(cpu_map(), want);
    // The list names exactly the entries now set in the map, so it has to be replaced together
    // with them.
    EXPECT_EQ(l0.cpu_marked, (std::vector<int32_t>{4, 5}));
}

TEST(MoeCacheLookup, InconsistentLookupsAreFatal) {
    std::vector<int32_t> too_many;   // 31 distinct experts for 30 slots
    for (int e = 0; e < 31; e++) {
        too_many.push_back(e);
    }
    // The 32nd id repeats expert 0. It makes the count even, as two ids per token require, without
    // adding a distinct expert.
    too_many.push_back(0);
    struct row {
        std::vector<int32_t> ids;
        bool with_selection;
        const char * message;
    };
    // The first case has only two experts and would fit, so the split that includes the flattened
    // selection is what aborts. The second has a proper split but needs 31 slots where 30 exist.
    for (const row & r :
         {row{{1, 2}, true, "the experts of layer 0 are selected in the same split as their MoE cache lookup"},
          row{too_many, false, "the MoE cache is too small for the experts selected in layer 0"}}) {
        // Each case gets its own model and cache, so no state from the first abort reaches the
        // second.
        moe_layers ml;
        auto c = ml.cache(30, 0.0f);
        lookup_split s(ml.gpu, 2, r.ids, r.with_selection);
        // The lookup runs inside the capture, which returns whether it aborted and what it
        // printed, so that the message can be checked as well.
        const abort_result res = run_expect_abort([&] { copy_slot_map(*c, ml.gpu, c->pimpl->layers[0], false, s); });
        EXPECT_TRUE(res.aborted) << r.message;
        EXPECT_TRUE(is_fatal_report(res.err, r.message)) << res.err;
    }
}

TEST(MoeCacheLookup, CopyFromCacheFollowsRunsOfSlots) {
    moe_layers ml;
    // A second device that the cache was not built for, used below to show that it gets nothing
    // from the banks.
    fake_accel other{fake_accel_config{}};
    auto c = ml.cache(60, 0.25f);
    auto & im = *c->pimpl;
    const moe_cache_group & g = im.groups[0];

    const nabla_tensor * down = ml.model().layers[0].ffn_down_exps;
    // A cached weight has a view of its bank, and any other tensor gives null.
    EXPECT_EQ(c->cache_view(down), im.bank_views.at(down).view);
    EXPECT_EQ(c->cache_view(ml.gate_inp[0]), nullptr);

    // bank row r holds the value r everywhere
    nabla_tensor * bank = g.banks[2];
    std::vector<float> rows((size_t) g.n_slots * kExpertFloats);
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i] = (float) (i / kExpertFloats);
    }
    nabla_backend_tensor_set(bank, rows.data(), 0, rows.size() * sizeof(float));

    // The slots of layer 0 are written by hand, past the policy, to get a layout with known runs
    // and gaps: experts 5 to 7 in a row, then jumps to 40 and 50.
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
    nabla_tensor * dst = nabla_new_tensor_3d(dctx.get(), NABLA_TYPE_F32, kFf, kEmbd, kExperts);
    nabla_backend_buffer_holder dbuf(nabla_backend_alloc_ctx_tensors_from_buft(dctx.get(), ml.gpu.buft()));
    // Four bytes of 0xFF read as a NaN float, so an expert that no copy touched can be told from
    // one that was written.
    nabla_backend_buffer_clear(dbuf.get(), 0xFF);

    struct row {
        int32_t first, last, copied;
    };
    // The return value counts the experts copied from the first one on, and a run ends where the
    // slots stop being consecutive. From expert 5 it covers slots 20 to 22 and stops before 40,
    // giving 3; from expert 8 it stops before 50, giving 1. An expert that is not cached or is in
    // a CPU column gives 0.
    for (const row & r : {row{5, 9, 3}, row{8, 9, 1}, row{10, 10, 0}, row{11, 11, 0}}) {
        EXPECT_EQ(c->copy_from_cache(ml.gpu.backend(), down, dst, r.first, r.last), r.copied) << r.first;
    }
    // On a device without a bank of this cache the result is 0, the same as for an expert that is
    // not held.
    EXPECT_EQ(c->copy_from_cache(other.backend(), down, dst, 5, 9), 0);
    nabla_backend_synchronize(ml.gpu.backend());
    std::vector<float> got((size_t) kExperts * kExpertFloats);
    nabla_backend_tensor_get(dst, got.data(), 0, got.size() * sizeof(float));
    const int expect_row[] = {20, 21, 22, 40};
    for (int e = 5; e <= 8; e++) {
        for (int64_t i = 0; i < kExpertFloats; i++) {
            ASSERT_EQ(got[(size_t) e * kExpertFloats + i], (float) expect_row[e - 5]) << e;
        }
    }
    // The run from expert 8 ended before this one, so although expert 9 is held, nobody has asked
    // for a copy that starts at it.
    EXPECT_TRUE(std::isnan(got[(size_t) 9 * kExpertFloats]));   // untouched
    // Three experts from the first call and one from the second; the calls that returned 0 add
    // nothing.
    EXPECT_EQ(im.large_batch_experts, 4u);
    EXPECT_EQ(im.large_batch_bytes, 4u * kExpertBytes);

    // a run: held experts from their slots, the rest from host memory, merged where they neighbour
    nabla_backend_buffer_clear(dbuf.get(), 0xFF);
    other.stats.writes.clear();
    ml.gpu.stats.writes.clear();
    tarn_moe_copy_expert_run(c.get(), ml.gpu.backend(), down, dst, 4, 11);
    nabla_backend_synchronize(ml.gpu.backend());
    nabla_backend_tensor_get(dst, got.data(), 0, got.size() * sizeof(float));
    const float * host = (const float *) down->data;
    for (int e = 4; e <= 11; e++) {
        const bool held = e >= 5 && e <= 9;
        // Held experts carry their bank row as value, which differs from the host weights: 15 + e
        // gives rows 20 to 22 for experts 5 to 7, and experts 8 and 9 come from rows 40 and 50.
        // The other experts must start with the host value.
        const float want0 = held ? (float) (e <= 7 ? 15 + e : e == 8 ? 40 : 50) : host[e * kExpertFloats];
        EXPECT_EQ(got[(size_t) e * kExpertFloats], want0) << e;
    }
    std::vector<std::pair<size_t, size_t>> host_copies;
    // Only copies from the host appear in this log; the five held experts, moved within the
    // device, leave no entry.
    for (const auto & w : ml.gpu.stats.writes) {
        host_copies.emplace_back(w.offset, w.size);
    }
    // Expert 4 is one write of 256 bytes at offset 1024. Experts 10 and 11 are merged into one
    // write at offset 2560, which runs 256 bytes on into expert 12, outside the requested range.
    // The first write does not run on, because the expert after it comes from the cache.
    const std::vector<std::pair<size_t, size_t>> want = {{4 * kExpertBytes, kExpertBytes},
                                                         {10 * kExpertBytes, 2 * kExpertBytes + 256}};
    EXPECT_EQ(host_copies, want);
}

namespace {

// Runs two MoE layers over n_tok tokens through a scheduler of the fake GPU and the CPU, with the
// cache (which the copy callback serves) or from the host weights.
struct block_runner {
    moe_layers & ml;
    // Borrowed from the caller and not freed here, so it has to outlive the scheduler that uses
    // it.
    nabla_backend_t cpu;
    nabla_backend_sched_t sched = nullptr;
    tarn_moe_cache * cache = nullptr;
    bool large_batch_from_cache = false;

    block_runner(moe_layers & m, nabla_backend_t cpu_backend) : ml(m), cpu(cpu_backend) {
        nabla_backend_t backends[2] = {ml.gpu.backend(), cpu};
        sched = nabla_backend_sched_new(backends, nullptr, 2, 8192, false, true);
        // The scheduler keeps a pointer to this object for its callback. A copied runner would
        // share the scheduler and free it twice, which is why copying is deleted below.
        nabla_backend_sched_set_copy_callback(sched, copy_cb, this);
    }
    ~block_runner() { nabla_backend_sched_free(sched); }
    block_runner(const block_runner &) = delete;
    block_runner & operator=(const block_runner &) = delete;

    // Slot maps go to the cache; a large batch copies every expert, the held ones from the cache.
    static bool copy_cb(nabla_backend_t backend, struct nabla_tensor * input, struct nabla_tensor * input_copy,
                        struct nabla_cgraph * split, void * ud) {
        auto * self = (block_runner *) ud;
        // Without a cache this is a reference run, and returning false leaves each copy to the
        // scheduler.
        if (self->cache == nullptr) {
            return false;
        }
        // The cache is asked first and recognizes its own slot maps; any other tensor falls
        // through to the checks below.
        if (self->cache->handle_input_copy(backend, input, input_copy, split)) {
            return true;
        }
        // The third dimension tells expert weights from the other inputs: the weights have 64
        // experts there, while a two-dimensional input has 1.
        if (self->large_batch_from_cache && input->ne[2] == kExperts) {
            tarn_moe_copy_expert_run(self->cache, backend, input, input_copy, 0, kExperts - 1);
            return true;
        }
        return false;
    }

    // Builds and computes the graph once and returns the output. The same x_values can be run with
    // a cache and with null, and the two results compared, because the weights do not change
    // between the calls.
    std::vector<float> run(tarn_moe_cache * c, const std::vector<float> & x_values, int n_tok) {
        cache = c;
        nabla_init_params p = {};
        p.mem_size = 2 * nabla_tensor_overhead();
        p.no_alloc = true;
        tarn_nabla_context_ptr xctx(nabla_init(p));
        struct nabla_tensor * x = nabla_new_tensor_2d(xctx.get(), NABLA_TYPE_F32, kEmbd, n_tok);
        nabla_backend_buffer_holder xbuf(nabla_backend_alloc_ctx_tensors_from_buft(xctx.get(), ml.gpu.buft()));
        nabla_backend_buffer_set_usage(xbuf.get(), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        nabla_backend_tensor_set(x, x_values.data(), 0, nabla_nbytes(x));

        nabla_backend_sched_reset(sched);
        llm_graph_result res(8192);
        ml.env.params.ubatch = make_kv_ubatch(kv_run(0, 0, n_tok));
        ml.env.params.res = &res;
        ml.env.params.sched = sched;
        // This pointer alone decides whether build_moe_ffn can ask for a lookup; null gives the
        // plain path over the host weights.
        ml.env.params.moe_cache = c;
        struct nabla_tensor * out = nullptr;
        {
            llm_graph_context g(ml.env.params);
            struct nabla_tensor * cur = x;
            for (int il = 0; il < 2; il++) {
                const tarn_layer & l = ml.model().layers[il];
                // The output of layer 0 is the input of layer 1, so a wrong expert in the first
                // layer also changes what the second selects.
                cur = g.build_moe_ffn(cur, ml.gate_inp[il], l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                                      kExperts, kUsed, LLM_FFN_SILU, true, 1.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
            }
            out = cur;
            // Marked as an output so that the allocator does not reuse its memory before it is
            // read back.
            nabla_set_output(out);
            nabla_graph_expand(g.gf, out);
        }
        std::vector<float> got((size_t) nabla_nelements(out));
        EXPECT_TRUE(nabla_backend_sched_alloc_graph(sched, res.get_gf()));
        EXPECT_EQ(nabla_backend_sched_graph_compute(sched, res.get_gf()), NABLA_STATUS_SUCCESS);
        // The output has to be read before the reset, which gives up the scheduler's allocation.
        nabla_backend_tensor_get(out, got.data(), 0, nabla_nbytes(out));
        nabla_backend_sched_reset(sched);
        // The result and the graph in it end with this call, so params must not keep pointing to
        // them. The scheduler and the cache are cleared too, so that a later graph has to set them
        // itself.
        ml.env.params.res = &ml.env.res;
        ml.env.params.sched = nullptr;
        ml.env.params.moe_cache = nullptr;
        return got;
    }
};

std::vector<float> random_input(std::mt19937 & rng, int n_tok) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v((size_t) (kEmbd * n_tok));
    for (float & f : v) {
        f = d(rng);
    }
    return v;
}

}   // namespace

TEST(MoeCacheLookup, BlocksThroughTheCacheMatchTheHostWeights) {
    struct row {
        float share;
    };
    for (const row & r : {row{0.0f}, row{0.5f}}) {
        // Declared outside the inner scope so that the runner and its scheduler are destroyed
        // before the backend they use.
        cpu_backend_holder cpu;
        {
            moe_layers ml;
            auto c = ml.cache(30, r.share);
            block_runner run(ml, cpu.backend);
            std::mt19937 rng(3);
            for (int round = 0; round < 12; round++) {
                // The rounds use 1, 2 and 3 tokens in turn. That is at most 24 experts per layer,
                // so each round fits the 30 slots and builds a lookup.
                const int n_tok = 1 + round % 3;
                const std::vector<float> x = random_input(rng, n_tok);
                // The reference runs first and the names are cleared after it, so the counts below
                // cover the cached run alone.
                const std::vector<float> want = run.run(nullptr, x, n_tok);
                ml.env.names.clear();
                const std::vector<float> got = run.run(c.get(), x, n_tok);
                ASSERT_EQ(got.size(), want.size());
                for (int il = 0; il < 2; il++) {
                    const auto has = [&](const std::string & n) {
                        return std::count(ml.env.names.begin(), ml.env.names.end(), n + "-" + std::to_string(il));
                    };
                    EXPECT_EQ(has("ffn_moe_slots"), 1);
                    // The merge of device and CPU results is in the graph only if the CPU may take
                    // a share.
                    EXPECT_EQ(has("ffn_moe_down_merged"), r.share > 0.0f ? 1 : 0);
                }
                if (r.share == 0.0f) {
                    // Without a CPU share the same kernels work on the same weight bytes, only
                    // from other addresses, so the results must agree bit for bit.
                    ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << round;
                } else {
                    // With a share, part of the experts is computed on the CPU and merged in, and
                    // floating-point sums taken in another order can round differently. The
                    // tolerance is relative to the largest output, so it does not depend on the
                    // scale of the values.
                    float largest = 0.0f;
                    for (float v : want) {
                        largest = std::max(largest, std::fabs(v));
                    }
                    for (size_t i = 0; i < got.size(); i++) {
                        ASSERT_NEAR(got[i], want[i], 1e-5f * largest) << round << " " << i;
                    }
                }
            }
            const moe_cache_stats & st = c->pimpl->stats_small;
            EXPECT_GT(st.hits, 0u);
            // Compares two truth values: there are CPU misses if and only if a share was given.
            EXPECT_EQ(st.misses_cpu > 0, r.share > 0.0f);
            EXPECT_EQ(c->pimpl->groups[0].policy.filled, 30);

            // 64 tokens build no lookup: the device computes from the host weights, the held
            // experts copied from their slots
            ml.gpu.config_.offload = true;
            run.large_batch_from_cache = true;
            const std::vector<float> x = random_input(rng, 64);
            const std::vector<float> want = run.run(nullptr, x, 64);
            const uint64_t before = c->pimpl->large_batch_experts;
            ml.env.names.clear();
            const std::vector<float> got = run.run(c.get(), x, 64);
            EXPECT_EQ(std::count(ml.env.names.begin(), ml.env.names.end(), "ffn_moe_slots-0"), 0);
            // Equal output alone would not show where the weights came from, since copying
            // everything from the host gives it too. The counter proves that some experts were
            // taken from their slots.
            EXPECT_GT(c->pimpl->large_batch_experts, before);
            // Exact in both rows, so the rows held in the slots are byte copies of the host
            // experts.
            ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        }
    }
}

// The policy's score classes, found by comparison, agree with min((int) log2f(x), 7) where log2f
// rounds: just below and above every power of two.
TEST(MoeCacheLookup, ScoreClassesAgreeWithTheLogarithm) {
    // The last power, 256, checks the upper limit: its logarithm is 8, but the class stays at 7.
    for (int k = 0; k <= 8; k++) {
        float below = std::ldexp(1.0f, k);
        float above = below;
        for (int i = 0; i < 4096; i++) {
            for (float x : {below, above}) {
                // Around 2^0 the lower value drops under 1 at once. The comparison covers only
                // values from 1 up, where the logarithm is not negative.
                if (x >= 1.0f) {
                    // The largest float below 8 shows why the neighbours matter: its logarithm is
                    // about 8.6e-8 under 3, which is nearer to 3 than to the next smaller float. A
                    // correctly rounded log2f returns 3, so a plain comparison with 8 would put it
                    // one class too low.
                    ASSERT_EQ(slot_policy::class_of(x), std::min((int) log2f(x), 7)) << x;
                }
            }
            // Each pass moves both values one representable float away from the power, so 4096
            // neighbours are tested on either side.
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, INFINITY);
        }
    }
}
