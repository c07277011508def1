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

    std::vector<int32_t> owner;   // per slot: layer * n_expert + expert, -1 when empty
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

    void init(int32_t n_layers, int32_t n_expert, int32_t n_slots);

    // Places the experts that ids select for layer il; false (nothing placed) when they are more
    // than the slots. cpu = (share of the misses in 16.16 fixed point, the layer's carry).
    bool update(int32_t il, const int32_t * ids, size_t n_ids, int32_t n_tokens, int32_t n_used, int32_t n_cpu_slots,
                std::pair<int32_t, uint32_t *> cpu, std::vector<std::pair<int32_t, int32_t>> & uploads,
                std::vector<std::pair<int32_t, int32_t>> & cpu_assignments, int32_t & hits);

    static int class_of(float x) {
        const int k = (int) log2_of(x);
        return k < n_class - 1 ? k : n_class - 1;
    }

private:
    static float log2_of(float x);
    void touch(int32_t s, int k);
};
