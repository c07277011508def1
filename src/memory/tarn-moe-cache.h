// The device cache of mixture-of-experts weights that stay in host memory: pools of expert slots
// and the policy that chooses which experts to keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Slot replacement for one pool: every (layer, expert) pair has a combined recency and frequency
// score that halves every 128 tokens of its layer; slots sit in 8 classes by the base-2 logarithm
// of their occupant's score, each class a list in order of last use; the victim is the class head
// whose idle time, weighted down by its class, is largest.
struct slot_policy {
    static constexpr int crf_half_life = 128;
    static constexpr int n_class = 8;

    int32_t n_expert = 0;
    int32_t n_slots = 0;
    int32_t not_cached = 0;

    std::vector<int32_t *> slot_arrays;   // per model layer: expert -> slot, or null

    std::vector<int32_t> owner;         // per slot: layer * n_expert + expert, -1 when empty
    std::vector<int32_t> owner_layer;   // per slot: the owner's layer, so that searches need no division
    std::vector<int32_t> prev;
    std::vector<int32_t> next;
    int32_t head[n_class] = {};
    int32_t tail[n_class] = {};
    std::vector<int8_t> slot_class;
    int32_t filled = 0;

    std::vector<float> crf;          // per (layer, expert)
    std::vector<int64_t> last_use;   // per (layer, expert); -1 never selected
    std::vector<int64_t> now;        // per layer, in tokens
    std::vector<int32_t> seen;       // per expert: stamp of the last call that selected it
    int32_t stamp = 0;

    std::vector<int32_t> selected;
    std::vector<int32_t> missing;
    std::vector<uint64_t> token_cpu_mask;
    std::vector<uint64_t> expert_bits;

    void init(int32_t n_layers, int32_t n_expert, int32_t n_slots);

    // Places the experts that ids select for layer il; false (nothing placed) when they are more
    // than the slots. cpu = (share of the misses in 16.16 fixed point, the layer's carry).
    bool update(int32_t il, const int32_t * ids, size_t n_ids, int32_t n_tokens, int32_t n_used, int32_t n_cpu_slots,
                std::pair<int32_t, uint32_t *> cpu, std::vector<std::pair<int32_t, int32_t>> & uploads,
                std::vector<std::pair<int32_t, int32_t>> & cpu_assignments, int32_t & hits);

    // min((int) log2f(x), 7), by comparison with the smallest score of each class.
    static int class_of(float x);

private:
    void touch(int32_t s, int k);
    void sort_ascending(std::vector<int32_t> & v);   // distinct experts, ascending
};

// ---- the cache ----

#include "nabla-backend.h"
#include "nabla.h"

#include <cstdio>
#include <map>
#include <memory>
#include <unordered_map>

struct tarn_model;
struct llm_graph_context;

// The cache's answer for one MoE block of a graph.
struct moe_cache_lookup {
    int32_t il = -1;                    // -1: no lookup, the block computes from the host weights
    nabla_tensor * slots = nullptr;     // I32 [n_used, n_tokens]: the cache slot of every selected id
    nabla_tensor * cpu_ids = nullptr;   // I32 [n_used, n_tokens]: the id when the CPU computes it, else -1
};

// The MoE block a lookup is asked for.
struct moe_cache_block {
    int32_t il = -1;
    nabla_tensor * up = nullptr;
    nabla_tensor * gate = nullptr;
    nabla_tensor * down = nullptr;
    nabla_tensor * gate_up = nullptr;
    bool weights_on_input = false;   // routing weights scale the experts' input, not their output
};

// Builds a block's expert products for the given ids (slots into the cache's views when use_cache).
typedef nabla_tensor * (*moe_cache_product_fn)(nabla_tensor * input, nabla_tensor * extra, nabla_tensor * ids,
                                               bool use_cache, void * user_data);

struct moe_cache_stats {
    uint64_t hits = 0;
    uint64_t misses = 0;   // uploads plus CPU assignments
    uint64_t misses_cpu = 0;
    uint64_t uploaded_bytes = 0;
};

struct moe_cache_device {
    nabla_backend_t backend = nullptr;
    nabla_backend_buffer_type_t buft = nullptr;
    uint64_t host_bytes = 0;
    double weight = 0.0;
    nabla_context * ctx = nullptr;
    nabla_backend_buffer_t buf = nullptr;
    uint64_t size = 0;
};

// One pool of slots shared by the layers of one device whose expert tensors look alike.
struct moe_cache_group {
    int32_t id = 0;
    std::vector<nabla_tensor *> signature;
    std::vector<int32_t> layers;
    std::vector<nabla_tensor *> banks;
    uint64_t host_bytes = 0;
    int32_t n_slots = 0;
    slot_policy policy;
};

struct moe_cache_layer {
    int32_t group = -1;
    nabla_tensor * slot_map = nullptr;
    nabla_tensor * slot_map_cpu = nullptr;
    nabla_tensor * cpu_map = nullptr;
    std::vector<int32_t> cpu_marked;
    uint32_t cpu_carry = 0;
    std::vector<nabla_tensor *> tensors;
};

// The expert tensors of layer il in cache order (fused gate-up, gate, up, down), absent ones left out.
std::vector<nabla_tensor *> tarn_moe_cache_signature(const tarn_model & model, int il);

// The smallest budget in bytes worth giving the cache of a single-GPU model; 0 when none applies.
uint64_t tarn_moe_cache_min_size(const tarn_model & model);

struct tarn_moe_cache {
    struct bank_view {
        int32_t layer = -1;
        int32_t index = -1;
        nabla_tensor * view = nullptr;
    };
    struct slot_map_owner {
        int32_t layer = -1;
        bool is_cpu = false;
    };

    struct impl {
        int32_t n_expert_used = 0;
        moe_cache_stats stats_small;
        moe_cache_stats stats_large;
        uint64_t large_batch_experts = 0;
        uint64_t large_batch_bytes = 0;
        std::vector<moe_cache_device> devices;
        std::vector<moe_cache_group> groups;
        std::vector<moe_cache_layer> layers;
        std::unordered_map<const nabla_tensor *, bank_view> bank_views;
        std::unordered_map<const nabla_tensor *, slot_map_owner> slot_map_owners;
        std::vector<int32_t> ids;
        std::vector<std::pair<int32_t, int32_t>> uploads;
        std::vector<std::pair<int32_t, int32_t>> cpu_assignments;
        int32_t cpu_rate = 0;
        int32_t n_cpu_slots = 0;
        FILE * trace = nullptr;
        nabla_context * slot_map_ctx = nullptr;
        nabla_backend_buffer_t slot_map_buffer = nullptr;
        uint64_t slot_map_bytes = 0;
        nabla_context * view_ctx = nullptr;

        impl(const tarn_model & model, bool no_alloc, const std::vector<nabla_backend_t> & backends,
             const std::vector<nabla_backend_buffer_type_t> & bufts, uint64_t budget, float cpu_share);
        ~impl();
        impl(const impl &) = delete;
        impl & operator=(const impl &) = delete;

        void release();
        std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const;
    };

    std::unique_ptr<impl> pimpl;

    // Throws std::runtime_error when the cache cannot be built (see the messages in the source).
    tarn_moe_cache(const tarn_model & model, bool no_alloc, const std::vector<nabla_backend_t> & backends,
                   const std::vector<nabla_backend_buffer_type_t> & bufts, uint64_t budget, float cpu_share);
    ~tarn_moe_cache();

    std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const { return pimpl->memory_breakdown(); }

    // The slot lookup of one MoE block, or il -1 when this micro-batch or block cannot use the cache.
    moe_cache_lookup build_lookup(const llm_graph_context & g, const moe_cache_block & block, nabla_tensor * ids);

    // The block's expert outputs from the cache, plus the CPU's share from the host weights.
    nabla_tensor * build_merged(const llm_graph_context & g, const moe_cache_lookup & lookup, nabla_tensor * input,
                                nabla_tensor * extra, moe_cache_product_fn build_product, void * user_data);

    // The scheduler's copy of split input src into dst: when src is a slot map of this cache, places
    // the experts the split's lookup selects, uploads the missing ones and the slot map; true then.
    bool handle_input_copy(nabla_backend_t backend, const nabla_tensor * src, nabla_tensor * dst, nabla_cgraph * split);

    // The view of a host expert tensor into its bank, or null when the tensor is not cached.
    nabla_tensor * cache_view(const nabla_tensor * t) const;

    // Copies the experts from first on (up to last) that sit in consecutive cache slots from the
    // bank of src into dst on backend; returns how many (0 when the cache cannot provide first).
    int32_t copy_from_cache(nabla_backend_t backend, const nabla_tensor * src, nabla_tensor * dst, int32_t first,
                            int32_t last);
};

// Copies experts first..last of the host expert tensor src into its device copy dst: from the
// cache's slots where it holds them (cache may be null), from host memory for the rest. When the
// run stops before the tensor's last expert, the next min(stride, 512) bytes come along.
void tarn_moe_copy_expert_run(tarn_moe_cache * cache, nabla_backend_t backend, const nabla_tensor * src,
                              nabla_tensor * dst, int32_t first, int32_t last);
