// The expert cache's slot replacement policy.
#include "tarn-moe-cache.h"

#include "nabla.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

// Decides which experts occupy the slots of a pool, keeping scores per layer and expert and one
// linked list of slots per score class. After init, the slot_arrays entry of a layer must be set
// before update is called for it. Each update scores the selected experts, hands part of the
// misses to CPU columns, gives the rest a slot by eviction, and then advances the layer's clock.
// It moves no weights itself but lists the needed copies in uploads.
float slot_policy::log2_of(float x) {
    // scores below 1 only exist before a first selection; they belong to the lowest class
    return x < 1.0f ? 0.0f : log2f(x);
}

void slot_policy::init(int32_t n_layers, int32_t n_expert_in, int32_t n_slots_in) {
    // An expert selected at every token approaches the score 1 / (1 - 2^(-1/128)), about 185.2.
    // Its base-2 logarithm is about 7.53, so classes 0 to 7 suffice. Changing the half-life means
    // changing n_class too.
    NABLA_ASSERT(n_class == (int) std::log2(1.0f / (1.0f - std::exp2(-1.0f / crf_half_life))) + 1);
    n_expert = n_expert_in;
    n_slots = n_slots_in;
    // Any slot value from n_slots up means the expert is not in the pool, so plain comparisons
    // with n_slots suffice.
    not_cached = n_slots;
    slot_arrays.assign((size_t) n_layers, nullptr);

    owner.assign((size_t) n_slots, -1);
    prev.resize((size_t) n_slots);
    next.resize((size_t) n_slots);
    // The empty slots form one chain in class 0, in index order, which is the order in which they
    // are first filled.
    for (int32_t s = 0; s < n_slots; s++) {
        prev[s] = s - 1;
        next[s] = s + 1;
    }
    if (n_slots > 0) {
        next[n_slots - 1] = -1;
    }
    for (int k = 0; k < n_class; k++) {
        head[k] = -1;
        tail[k] = -1;
    }
    if (n_slots > 0) {
        head[0] = 0;
        tail[0] = n_slots - 1;
    }
    slot_class.assign((size_t) n_slots, 0);
    filled = 0;

    crf.assign((size_t) n_layers * n_expert, 0.0f);
    last_use.assign((size_t) n_layers * n_expert, -1);
    now.assign((size_t) n_layers, 0);
    seen.assign((size_t) n_expert, 0);
    stamp = 0;
}

// Moves slot s to the tail, the most recently used end, of class k. Unlinking must finish before
// the append, since both may concern the same list: touching 3 in 3, 5, 7 gives 5, 7, 3.
void slot_policy::touch(int32_t s, int k) {
    const int old = slot_class[s];
    if (old == k && tail[k] == s) {
        return;
    }
    // unlink
    if (prev[s] >= 0) {
        next[prev[s]] = next[s];
    } else {
        head[old] = next[s];
    }
    if (next[s] >= 0) {
        prev[next[s]] = prev[s];
    } else {
        tail[old] = prev[s];
    }
    // append at the tail of k
    prev[s] = tail[k];
    next[s] = -1;
    if (tail[k] >= 0) {
        next[tail[k]] = s;
    } else {
        head[k] = s;
    }
    tail[k] = s;
    slot_class[s] = (int8_t) k;
}

bool slot_policy::update(int32_t il, const int32_t * ids, size_t n_ids, int32_t n_tokens, int32_t n_used,
                         int32_t n_cpu_slots, std::pair<int32_t, uint32_t *> cpu,
                         std::vector<std::pair<int32_t, int32_t>> & uploads,
                         std::vector<std::pair<int32_t, int32_t>> & cpu_assignments, int32_t & hits) {
    uploads.clear();
    cpu_assignments.clear();
    hits = 0;

    // The counter restarts before it would overflow; old stamps are forgotten with it.
    if (stamp == INT32_MAX) {
        std::fill(seen.begin(), seen.end(), 0);
        stamp = 1;
    } else {
        stamp += 1;
    }

    selected.clear();
    for (size_t i = 0; i < n_ids; i++) {
        NABLA_ASSERT(ids[i] >= 0 && ids[i] < n_expert);
        // The stamp marks experts seen in this call without clearing the array each time, and it
        // later protects them from eviction.
        if (seen[ids[i]] != stamp) {
            seen[ids[i]] = stamp;
            selected.push_back(ids[i]);
        }
    }
    // Leaves before any score, slot or clock changes; only the stamps have moved on.
    if ((int64_t) selected.size() > n_slots) {
        return false;
    }

    int32_t * slots = slot_arrays[il];
    const size_t base = (size_t) il * n_expert;
    missing.clear();
    for (int32_t e : selected) {
        const size_t x = base + e;
        // The factor is 1/128, so a score of 2 last used 128 tokens ago becomes 2 * 0.5 + 1 = 2.
        // An expert picked by several tokens of one call still gains only 1.
        crf[x] = exp2f(((float) (last_use[x] - now[il])) * 0.0078125f) * crf[x] + 1.0f;
        last_use[x] = now[il];
        const int32_t s = slots[e];
        if (s < n_slots) {
            touch(s, class_of(crf[x]));
            hits += 1;
        } else {
            missing.push_back(e);
        }
    }

    // CPU share of the misses, with the remainder carried to the layer's next call
    const uint64_t v = (uint64_t) (uint32_t) cpu.first * missing.size() + (cpu.second != nullptr ? *cpu.second : 0);
    if (cpu.second != nullptr) {
        *cpu.second = (uint32_t) (v % 65536);
    }
    // With a share of 32768 (one half), 3 misses give 98304, so 1 goes to the CPU and 32768 is
    // carried; the next 3 misses give 131072, so 2 go.
    size_t k_cpu = std::min<size_t>(missing.size(), (size_t) (v / 65536));

    if (k_cpu > 0) {
        // The lowest scores go to the CPU first, and ties are broken by id to keep the order
        // deterministic.
        std::sort(missing.begin(), missing.end(), [&](int32_t a, int32_t b) {
            const float ca = crf[base + a];
            const float cb = crf[base + b];
            return ca != cb ? ca < cb : a < b;
        });
        NABLA_ASSERT((size_t) n_tokens * n_used == n_ids);
        token_cpu_mask.assign((size_t) n_tokens, 0);
        size_t i = 0;
        while (i < k_cpu) {
            const int32_t e = missing[i];
            // Collects the columns already taken in any token that uses e. Experts of one token
            // must not share a column, so e gets the lowest one free in all its tokens: m = 0b011
            // gives c = 2.
            uint64_t m = 0;
            for (size_t j = 0; j < n_ids; j++) {
                if (ids[j] == e) {
                    m |= token_cpu_mask[j / n_used];
                }
            }
            int c = 0;
            while (c < 64 && (m >> c) & 1u) {
                c++;
            }
            if (c < n_cpu_slots) {
                for (size_t j = 0; j < n_ids; j++) {
                    if (ids[j] == e) {
                        token_cpu_mask[j / n_used] |= (uint64_t) 1 << c;
                    }
                }
                slots[e] = n_slots + c;
                cpu_assignments.emplace_back(e, n_slots + c);
                i += 1;
            } else {
                // No column is free, so e moves behind the CPU part and will get a pool slot
                // instead. i stays put to try the expert swapped in.
                std::swap(missing[i], missing[k_cpu - 1]);
                k_cpu -= 1;
            }
        }
        missing.erase(missing.begin(), missing.begin() + (ptrdiff_t) k_cpu);
    }

    std::sort(missing.begin(), missing.end());
    for (int32_t e : missing) {
        double best = -1.0;
        int32_t victim = -1;
        bool found_empty = false;
        for (int k = 0; k < n_class && !found_empty; k++) {
            for (int32_t s = head[k]; s >= 0; s = next[s]) {
                const int32_t o = owner[s];
                // The layer has to match too, because seen is indexed by expert alone. This also
                // protects slots assigned earlier in this loop.
                if (o >= 0 && o / n_expert == il && seen[o % n_expert] == stamp) {
                    continue;
                }
                if (o < 0) {
                    victim = s;
                    found_empty = true;
                } else {
                    // Idle time is measured on the owner's layer clock and halved per class: 600
                    // tokens in class 3 score 75 and lose to 100 tokens in class 0.
                    const double score = (double) (now[o / n_expert] - last_use[o]) * std::ldexp(1.0, -k);
                    if (score > best) {
                        best = score;
                        victim = s;
                    }
                }
                // Lists are in order of use, so the first eligible slot stands for its class.
                break;
            }
        }
        // The size check above leaves an eligible slot for each miss, since protected slots belong
        // to other selected experts.
        if (victim < 0) {
            NABLA_ABORT("no MoE cache victim");
        }
        const int32_t o = owner[victim];
        if (o >= 0) {
            // The evicted expert may belong to another layer, whose array must be corrected before
            // owner is overwritten.
            slot_arrays[o / n_expert][o % n_expert] = not_cached;
        } else {
            filled += 1;
        }
        owner[victim] = il * n_expert + e;
        slots[e] = victim;
        touch(victim, class_of(crf[base + e]));
        uploads.emplace_back(e, victim);
    }

    // Advancing last gives the whole call one time, the layer's clock at its start.
    now[il] += n_tokens;
    return true;
}
