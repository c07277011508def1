// The expert cache's slot replacement policy.
#include "tarn-moe-cache.h"

#include "nabla.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int DECAY_TABLE = 4096;

std::array<float, DECAY_TABLE> make_decay_table() {
    std::array<float, DECAY_TABLE> t{};
    for (int i = 0; i < DECAY_TABLE; i++) {
        t[(size_t) i] = exp2f(((float) -i) * 0.0078125f);
    }
    return t;
}

const std::array<float, DECAY_TABLE> decay_table = make_decay_table();

// exp2f(d / 128) for an idle time of d tokens (d <= 0), from the table for recent uses.
float decay(int64_t d) {
    return d <= 0 && d > -DECAY_TABLE ? decay_table[(size_t) -d] : exp2f(((float) d) * 0.0078125f);
}

// floor[k]: the smallest float whose log2f is at least k (log2f may round up just below 2^k).
std::array<float, slot_policy::n_class> make_class_floor() {
    std::array<float, slot_policy::n_class> f{};
    for (int k = 1; k < slot_policy::n_class; k++) {
        float v = std::ldexp(1.0f, k);
        while (log2f(std::nextafter(v, 0.0f)) >= (float) k) {
            v = std::nextafter(v, 0.0f);
        }
        f[(size_t) k] = v;
    }
    return f;
}

const std::array<float, slot_policy::n_class> class_floor = make_class_floor();

}   // namespace

int slot_policy::class_of(float x) {
    // scores below 1 only exist before a first selection; they belong to the lowest class
    if (!(x >= 1.0f)) {
        return 0;
    }
    // the exponent is floor(log2(x)); log2f rounds up to the next class only just below a power of two
    uint32_t bits;
    memcpy(&bits, &x, sizeof(bits));
    int k = std::min((int) ((bits >> 23) & 0xff) - 127, n_class - 1);
    if (k + 1 < n_class && x >= class_floor[(size_t) k + 1]) {
        k++;
    }
    return k;
}

void slot_policy::init(int32_t n_layers, int32_t n_expert_in, int32_t n_slots_in) {
    NABLA_ASSERT(n_class == (int) std::log2(1.0f / (1.0f - std::exp2(-1.0f / crf_half_life))) + 1);
    n_expert = n_expert_in;
    n_slots = n_slots_in;
    not_cached = n_slots;
    slot_arrays.assign((size_t) n_layers, nullptr);

    owner.assign((size_t) n_slots, -1);
    owner_layer.assign((size_t) n_slots, -1);
    prev.resize((size_t) n_slots);
    next.resize((size_t) n_slots);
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

void slot_policy::sort_ascending(std::vector<int32_t> & v) {
    if (v.size() < 2) {
        return;
    }
    // distinct experts below n_expert: a bit per expert gives the order without comparisons
    const size_t n_words = ((size_t) n_expert + 63) / 64;
    expert_bits.assign(n_words, 0);
    for (int32_t e : v) {
        expert_bits[(size_t) e / 64] |= (uint64_t) 1 << (e % 64);
    }
    size_t i = 0;
    for (size_t w = 0; w < n_words; w++) {
        for (uint64_t b = expert_bits[w]; b != 0; b &= b - 1) {
            v[i++] = (int32_t) (w * 64 + (size_t) __builtin_ctzll(b));
        }
    }
}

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

    // distinct ids in order of first appearance, without a branch per id
    selected.resize(n_ids);
    size_t n_selected = 0;
    for (size_t i = 0; i < n_ids; i++) {
        const int32_t id = ids[i];
        NABLA_ASSERT(ids[i] >= 0 && ids[i] < n_expert);
        const bool fresh = seen[id] != stamp;
        seen[id] = stamp;
        selected[n_selected] = id;
        n_selected += fresh ? 1 : 0;
    }
    selected.resize(n_selected);
    if ((int64_t) selected.size() > n_slots) {
        return false;
    }

    int32_t * slots = slot_arrays[il];
    const size_t base = (size_t) il * n_expert;
    missing.clear();
    for (int32_t e : selected) {
        const size_t x = base + e;
        crf[x] = decay(last_use[x] - now[il]) * crf[x] + 1.0f;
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
    size_t k_cpu = std::min<size_t>(missing.size(), (size_t) (v / 65536));

    if (k_cpu > 0) {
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
                std::swap(missing[i], missing[k_cpu - 1]);
                k_cpu -= 1;
            }
        }
        missing.erase(missing.begin(), missing.begin() + (ptrdiff_t) k_cpu);
    }

    sort_ascending(missing);
    // class weights 2^-k, and the owners of this layer as a range (no division per slot)
    static constexpr double class_weight[n_class] = {1.0, 0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125};
    const int32_t lo = il * n_expert;
    const int32_t hi = lo + n_expert;
    // A slot skipped once stays skipped for the rest of the call (its owner is an expert of this
    // layer selected in it), and so does every victim; clocks and last uses of other owners do
    // not move during the call. So each class's candidate and its score are found once and again
    // only after that class gave the victim.
    int32_t start[n_class];
    double score[n_class];
    bool stale[n_class];
    for (int k = 0; k < n_class; k++) {
        start[k] = head[k];
        stale[k] = true;
    }
    for (int32_t e : missing) {
        double best = -1.0;
        int32_t victim = -1;
        int victim_class = -1;
        for (int k = 0; k < n_class; k++) {
            if (stale[k]) {
                int32_t s = start[k];
                while (s >= 0 && owner[s] >= lo && owner[s] < hi && seen[owner[s] - lo] == stamp) {
                    s = next[s];
                }
                start[k] = s;
                stale[k] = false;
                if (s >= 0 && owner[s] >= 0) {
                    score[k] = (double) (now[owner_layer[s]] - last_use[owner[s]]) * class_weight[k];
                }
            }
            const int32_t s = start[k];
            if (s < 0) {
                continue;   // every slot of the class is skipped
            }
            if (owner[s] < 0) {
                victim = s;   // empty slots are used first, in index order
                victim_class = k;
                break;
            }
            if (score[k] > best) {
                best = score[k];
                victim = s;
                victim_class = k;
            }
        }
        if (victim < 0) {
            NABLA_ABORT("no MoE cache victim");
        }
        start[victim_class] = next[victim];
        stale[victim_class] = true;
        const int32_t o = owner[victim];
        if (o >= 0) {
            slot_arrays[owner_layer[victim]][o - owner_layer[victim] * n_expert] = not_cached;
        } else {
            filled += 1;
        }
        owner[victim] = lo + e;
        owner_layer[victim] = il;
        slots[e] = victim;
        touch(victim, class_of(crf[base + e]));
        uploads.emplace_back(e, victim);
    }

    now[il] += n_tokens;
    return true;
}
