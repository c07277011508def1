#pragma once
// What the emulated flash-attention programs share: the attention node of a table row with its
// data (queries, keys and values of the row's types, the masks, sinks, ALiBi and soft-cap), the
// environment a run takes (the occupancy the planner is told), and the run on the emulator under
// every schedule against the CPU backend's FLASH_ATTN_EXT on the same inputs.
#include "core/cuda-device-info.h"
#include "cuda-test-support.h"
#include "emu-runtime.h"
#include "fattn/cuda-fattn-mma-pick.h"
#include "fattn/cuda-fattn-plan.h"
#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fattn_emu {

// The architectures the emulated code stands for: those the CI build compiles.
inline nabla_cuda_arch_list archs() {
    static const int list[] = {890, 1200};
    return {list, 2};
}

struct run_env;
using shape_runner = nabla_cuda_fattn_plan (*)(nabla_tensor *, const run_env &);

// The emulated units of the tensor-core shapes (each unit adds its own at start-up) and the one
// of a shape, null when no unit of the program holds it.
struct shape_unit {
    nabla_cuda_fattn_mma_shape shape;
    shape_runner run;
};
inline std::vector<shape_unit> & shape_units() {
    static std::vector<shape_unit> units;
    return units;
}
inline bool add_shape_unit(nabla_cuda_fattn_mma_shape s, shape_runner run) {
    shape_units().push_back({s, run});
    return true;
}
inline shape_runner shape_unit_of(nabla_cuda_fattn_mma_shape s) {
    for (const shape_unit & u : shape_units()) {
        if (u.shape.dkq == s.dkq && u.shape.dv == s.dv && u.shape.ncols1 == s.ncols1 && u.shape.ncols2 == s.ncols2) {
            return u.run;
        }
    }
    return nullptr;
}

struct run_env {
    int max_blocks_per_sm = 0;   // 0: the occupancy below
    std::function<void(const nabla_cuda_fattn_plan &)> plan_seen;
};

// Resident blocks of a kernel on the device by threads (1536 a multiprocessor on 8.9) and shared
// memory (the opt-in limit plus 1 KiB a multiprocessor), at most 24: the query the launcher makes.
inline int occupancy(int threads, size_t shared, const nabla_cuda_device_entry & dev) {
    int by_threads = 1536 / threads;
    int by_shared = shared == 0 ? 24 : (int) ((size_t) (dev.smpbo + 1024) / (shared + 1024));
    return std::max(1, std::min(24, std::min(by_threads, by_shared)));
}

enum class mask_kind {
    none,
    causal,     // query i sees keys up to n_kv - rows + i
    padded,     // every query row blind to the last keys (a padded cache), the mask rows padded too
    full_row,   // causal, with query row 0 seeing no key at all
    random,     // finite values in [-1, 0] with scattered -inf
    bounded,    // finite values at every 64th key only (from a per-row offset): n_kv / 64 keys a row
};

// Logits as real models' attention has them: tens apart within one row. The spread rides on a
// direction every query shares (the last `spread_lanes` elements of its rows set to 1) and the
// keys carry their offset on it (those elements of key j at offset_j / (lanes * scale)), so key
// j's logit is offset_j plus the [-1, 1] terms of the other elements. The last elements, so that
// V taken from K's first rows (576/512) stays in [-1, 1]. Sinks lie at sink_level on the same
// scale: a spread row's largest logit stands about spread_by - sink_level above its head's sink.
enum class spread_kind {
    none,
    late,     // offsets rising with the key: a row's largest logit is the last key it sees
    early,    // falling: the first key is every row's largest
    peaked,   // one key (peak_key) spread_by above all the others, which are level
};

inline constexpr int64_t spread_lanes = 16;

// One node of a table: head sizes, query rows, keys, K/V heads and the query heads on each (GQA),
// sequences, types and the terms of the softmax.
struct attn_case {
    std::string name;
    int64_t dkq = 128;
    int64_t dv = 0;   // 0: dkq
    int64_t rows = 1;
    int64_t n_kv = 256;
    int64_t kv_heads = 1;
    int64_t gqa = 1;
    int64_t seqs = 1;
    nabla_type k = NABLA_TYPE_F16;
    nabla_type v = NABLA_TYPE_COUNT;   // COUNT: K's type
    bool v_view_of_k = false;          // V the first dv elements of K's rows (576/512)
    mask_kind mask = mask_kind::none;
    bool mask_per_head = false;
    bool sinks = false;
    float sink_level = 0.0f;   // sinks drawn in [-1, 2] plus this (a spread row's level keys at 0)
    float max_bias = 0.0f;
    float softcap = 0.0f;
    int32_t n_kv_max = 0;
    int64_t rel_extent = 0;   // > 0: a banded node with relative logits over that many positions
    float rel_hi = 1.0f;      // relative logits uniform in [-1, rel_hi)
    spread_kind spread = spread_kind::none;
    float spread_by = 48.0f;   // the largest offset of a key's logit over the smallest
    int64_t peak_key = -1;     // peaked: the key; -1: two thirds of the keys every row sees
    int max_blocks_per_sm = 0;
    float tol = 0.0f;   // 0: by K/V type
};

template <typename F> attn_case row(const char * name, F change) {
    attn_case a;
    a.name = name;
    change(a);
    return a;
}

// The tolerance of f16 attention (half-precision keys and values against the CPU's rounding of
// the queries), wider for the types with fewer mantissa bits or 8-bit blocks.
inline float tol_of(const attn_case & a) {
    if (a.tol > 0.0f) {
        return a.tol;
    }
    switch (a.k) {
        case NABLA_TYPE_F16:
        case NABLA_TYPE_F32: return 4e-3f;
        case NABLA_TYPE_BF16: return 2e-2f;
        default: return 3e-2f;
    }
}

// Host memory for the output and, behind it, the half-precision copies the launcher plans there.
struct node_memory {
    std::unique_ptr<uint8_t[]> bytes;
};

// lay, when given, changes the drawn values (rows of t->ne[0]) before they are stored.
inline void fill_source(nabla_tensor * t, std::mt19937 & rng, float lo, float hi,
                        const std::function<void(std::vector<float> &)> & lay = nullptr) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> f(nabla_nelements(t));
    for (float & x : f) {
        x = u(rng);
    }
    if (lay) {
        lay(f);
    }
    const nabla_type_traits * tt = nabla_get_type_traits(t->type);
    if (t->type == NABLA_TYPE_F32) {
        std::copy(f.begin(), f.end(), (float *) t->data);
    } else {
        tt->from_float_ref(f.data(), t->data, (int64_t) f.size());
    }
}

inline nabla_fp16_t mask_value(const attn_case & a, int64_t row, int64_t key, std::mt19937 & rng) {
    const int64_t last = a.n_kv - a.rows + row;   // causal horizon of the row
    bool open = true;
    float v = 0.0f;
    switch (a.mask) {
        case mask_kind::none: break;
        case mask_kind::causal: open = key <= last; break;
        case mask_kind::padded: open = key < a.n_kv - 3; break;
        case mask_kind::full_row: open = row != 0 && key <= last; break;
        case mask_kind::bounded: {
            std::uniform_real_distribution<float> u(-1.0f, 0.0f);
            v = u(rng);
            open = (key + 13 * row) % 64 == 0;
            break;
        }
        case mask_kind::random: {
            std::uniform_real_distribution<float> u(-1.0f, 0.0f);
            v = u(rng);
            open = (key * 7 + row * 3) % 11 != 0;
            break;
        }
    }
    return nabla_fp32_to_fp16(open ? v : -INFINITY);
}

// The key a peaked row's logit stands out at.
inline int64_t peak_of(const attn_case & a) {
    return a.peak_key >= 0 ? a.peak_key : std::max<int64_t>(0, (a.n_kv - a.rows) * 2 / 3);
}

// The key of a spread row's largest logit (early: the first).
inline int64_t top_key(const attn_case & a) {
    switch (a.spread) {
        case spread_kind::late: return a.n_kv - 1;
        case spread_kind::peaked: return peak_of(a);
        default: return 0;
    }
}

// The offset of key j's logit in a row of a spread.
inline float spread_offset(const attn_case & a, int64_t j) {
    const float at = a.n_kv > 1 ? (float) j / (float) (a.n_kv - 1) : 1.0f;
    switch (a.spread) {
        case spread_kind::none: return 0.0f;
        case spread_kind::late: return a.spread_by * at;
        case spread_kind::early: return a.spread_by * (1.0f - at);
        case spread_kind::peaked: return j == peak_of(a) ? a.spread_by : 0.0f;
    }
    return 0.0f;
}

// The node of a row, its sources filled from a seeded generator.
inline nabla_tensor * build(nabla_context * c, const attn_case & a, node_memory & mem) {
    std::mt19937 rng(0x5a17 + (uint32_t) a.name.size());
    const int64_t dv = a.dv != 0 ? a.dv : a.dkq;
    const nabla_type vt = a.v == NABLA_TYPE_COUNT ? a.k : a.v;
    const int64_t heads = a.gqa * a.kv_heads;
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, a.dkq, a.rows, heads, a.seqs);
    nabla_tensor * k = nabla_new_tensor_4d(c, a.k, a.dkq, a.n_kv, a.kv_heads, a.seqs);
    const float scale = 1.0f / std::sqrt((float) a.dkq);
    const int64_t lanes = std::min<int64_t>(spread_lanes, a.dkq);
    const auto lay_rows = [&](std::vector<float> & f, const std::function<float(int64_t)> & value_of_row) {
        for (size_t at = 0; at < f.size(); at += (size_t) a.dkq) {
            const float v = value_of_row((int64_t) (at / (size_t) a.dkq) % a.n_kv);
            std::fill(f.begin() + (std::ptrdiff_t)(at + a.dkq - lanes), f.begin() + (std::ptrdiff_t)(at + a.dkq), v);
        }
    };
    const bool spread = a.spread != spread_kind::none;
    fill_source(q, rng, -1.0f, 1.0f, [&](std::vector<float> & f) {
        if (spread) {
            lay_rows(f, [](int64_t) { return 1.0f; });
        }
    });
    fill_source(k, rng, -1.0f, 1.0f, [&](std::vector<float> & f) {
        if (spread) {
            lay_rows(f, [&](int64_t j) { return spread_offset(a, j) / ((float) lanes * scale); });
        }
    });
    nabla_tensor * v = nullptr;
    if (a.v_view_of_k) {
        v = nabla_view_4d(c, k, dv, a.n_kv, a.kv_heads, a.seqs, k->nb[1], k->nb[2], k->nb[3], 0);
    } else {
        v = nabla_new_tensor_4d(c, vt, dv, a.n_kv, a.kv_heads, a.seqs);
        fill_source(v, rng, -1.0f, 1.0f);
    }
    nabla_tensor * mask = nullptr;
    if (a.mask != mask_kind::none) {
        // padded: mask rows beyond the queries, as a cache padded to a multiple of 8 lays them out
        const int64_t mrows = a.mask == mask_kind::padded ? (a.rows + 8) / 8 * 8 : a.rows;
        const int64_t mheads = a.mask_per_head ? heads : 1;
        mask = nabla_new_tensor_4d(c, NABLA_TYPE_F16, a.n_kv, mrows, mheads, 1);
        nabla_fp16_t * m = (nabla_fp16_t *) mask->data;
        for (int64_t h = 0; h < mheads; ++h) {
            for (int64_t r = 0; r < mrows; ++r) {
                for (int64_t key = 0; key < a.n_kv; ++key) {
                    m[(h * mrows + r) * a.n_kv + key] = mask_value(a, r, key, rng);
                }
            }
        }
    }
    nabla_tensor * dst = nullptr;
    if (a.rel_extent > 0) {
        nabla_tensor * rel = nabla_new_tensor_4d(c, NABLA_TYPE_F32, a.rel_extent, heads, a.rows, a.seqs);
        fill_source(rel, rng, -1.0f, a.rel_hi);
        dst = nabla_flash_attn_ext_banded(c, q, k, v, mask, rel, scale, a.rel_extent);
    } else {
        dst = nabla_flash_attn_ext(c, q, k, v, mask, scale, a.max_bias, a.softcap);
    }
    if (a.sinks) {
        nabla_tensor * s = nabla_new_tensor_1d(c, NABLA_TYPE_F32, heads);
        fill_source(s, rng, -1.0f, 2.0f, [&](std::vector<float> & f) {
            for (float & x : f) {
                x += a.sink_level;
            }
        });
        nabla_flash_attn_ext_add_sinks(dst, s);
    }
    if (a.n_kv_max != 0) {
        nabla_flash_attn_ext_set_kv_max(dst, a.n_kv_max);
    }
    // the output and room for half copies of K and V behind it, each at a multiple of 128 bytes
    const size_t room = nabla_nbytes(dst) + 2 * (size_t) (nabla_nelements(k) + nabla_nelements(v)) + 1024;
    mem.bytes.reset(new uint8_t[room]);
    dst->data = (void *) (((uintptr_t) mem.bytes.get() + 127) / 128 * 128);
    return dst;
}

}   // namespace fattn_emu
