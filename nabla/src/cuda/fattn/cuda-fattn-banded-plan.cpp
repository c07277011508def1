/*
 * Chooses the road of a banded attention node and works out grids, tiles and buffer sizes before
 * anything is launched. The support answer comes first, because the road choice falls back to the
 * f32 kernels without checking that they can read K and V. The f32 plan is complete in one call.
 * The tensor-core plan takes two: the first names the instance, and once that instance's occupancy
 * is known, the second fills in the splits and the launch grid. The decisions ending in _on take
 * the device record and architecture list as arguments, so they can be evaluated for a device that
 * is not present.
 */
#include "cuda-fattn-banded-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-env.h"
#include "core/cuda-error.h"
#include "cuda-fattn-banded-support.h"
#include "cuda-fattn-select.h"

#include <algorithm>

namespace {

// Rounds up for a >= 0 and b > 0: 130 keys in tiles of 64 give 3, and 0 gives 0.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

bool plain_float(nabla_type t) { return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16; }

// Tests the address and the row, head and sequence strides, so a view starting 8 bytes into an
// aligned buffer fails even if its strides fit.
bool f16_aligned(const nabla_tensor * t) {
    return (uintptr_t) t->data % 16 == 0 && t->nb[1] % 16 == 0 && t->nb[2] % 16 == 0 && t->nb[3] % 16 == 0;
}

// Only F16 needs the alignment, as it is read in place. BF16 becomes a dense F16 copy, and
// quantized data is either converted too or read as quantized tiles. F32 is not accepted.
bool mma_reads(const nabla_tensor * t) {
    return (t->type == NABLA_TYPE_F16 && f16_aligned(t)) || t->type == NABLA_TYPE_BF16 || nabla_is_quantized(t->type);
}

nabla_cuda_banded_copy copy_of(const nabla_tensor * t, bool convert) {
    return {convert, convert ? 2 * (size_t) nabla_nelements(t) : 0};
}

const nabla_cuda_device_entry & device_entry(int device) {
    NABLA_ASSERT(device >= 0 && device < NABLA_CUDA_MAX_DEVICES);
    return nabla_cuda_info().devices[device];
}

}   // namespace

// The minimum of 16 queries is one full query tile of a single warp. Sinks are not tested here;
// the road choice does that.
bool nabla_cuda_fattn_banded_mma_available_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                              const nabla_tensor * dst, bool disabled) {
    if (disabled || !turing_mma_available_in(dev.cc, archs)) {
        return false;
    }
    const nabla_tensor * Q = dst->src[0];
    return Q->ne[1] >= 16 && mma_reads(dst->src[1]) && mma_reads(dst->src[2]);
}

bool fattn_banded_mma_available(int device, const nabla_tensor * dst) {
    return nabla_cuda_fattn_banded_mma_available_on(device_entry(device), nabla_cuda_compiled_archs(), dst,
                                                    nabla_cuda_env_disable_banded_mma());
}

bool nabla_cuda_fattn_banded_ordinary_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                         const nabla_tensor * dst) {
    return nabla_cuda_fattn_banded_mma_applies_on(dev, archs, dst) &&
           nabla_cuda_fattn_select_linked_on(dev, archs, dst) != NABLA_CUDA_FATTN_KERNEL_NONE;
}

// The order matters: the ordinary entry wins whenever it can run the node. A node without sinks
// that it cannot run goes to f32 even where tensor cores are available.
nabla_cuda_banded_road nabla_cuda_fattn_banded_road_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                                       const nabla_tensor * dst, bool mma_disabled) {
    if (nabla_cuda_fattn_banded_ordinary_on(dev, archs, dst)) {
        return nabla_cuda_banded_road::ordinary;
    }
    if (dst->src[4] != nullptr && nabla_cuda_fattn_banded_mma_available_on(dev, archs, dst, mma_disabled)) {
        return nabla_cuda_banded_road::mma;
    }
    return nabla_cuda_banded_road::f32;
}

bool nabla_cuda_flash_attn_ext_banded_linked_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                                const nabla_tensor * dst) {
    if (!nabla_cuda_flash_attn_ext_banded_supported_on(dev, archs, dst)) {
        return false;
    }
    // Outside the banded rule the support test has already settled the answer, and inside it a
    // linked ordinary kernel is enough.
    if (!nabla_cuda_fattn_banded_mma_applies_on(dev, archs, dst) ||
        nabla_cuda_fattn_banded_ordinary_on(dev, archs, dst)) {
        return true;
    }
    // the banded rule holds (so no sinks) but the ordinary road links nothing: the f32 kernels take it
    const auto readable = [](nabla_type t) { return plain_float(t) || nabla_cuda_fattn_banded_f16_convertible(t); };
    return readable(dst->src[1]->type) && readable(dst->src[2]->type);
}

nabla_cuda_banded_f32_plan nabla_cuda_fattn_banded_f32_plan_of(const nabla_tensor * dst, int nsm) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const int64_t d = Q->ne[0], n_q = Q->ne[1], n_head = Q->ne[2], n_seq = Q->ne[3], n_kv = K->ne[1];

    nabla_cuda_banded_f32_plan p = {};
    p.k = copy_of(K, !plain_float(K->type));
    p.v = copy_of(V, !plain_float(V->type));
    p.rows = n_head * n_seq * n_q;
    const int64_t target = 16 * (int64_t) nsm;
    // Splitting is for nodes with too few output rows to fill the device. With 20 multiprocessors
    // the target is 320, so 32 rows ask for 10 parts; 1000 keys allow 16, and 10 stands. The test
    // for zero rows also keeps the division valid.
    const int64_t max_parts = p.rows > 0 && p.rows < target ? ceil_div(target, p.rows) : 1;
    const int64_t parts = std::min(max_parts, ceil_div(n_kv, 64));
    // The split grid puts n_q * n_seq in z, where CUDA allows at most 65535 blocks; beyond that
    // the single pass is used.
    p.split = parts > 1 && n_seq * n_q <= 65535;
    if (!p.split) {
        p.chunks = 1;
        p.keys_per_chunk = n_kv;
        p.grid[0] = (n_q + 3) / 4;
        p.grid[1] = n_head;
        p.grid[2] = n_seq;
        return p;
    }
    p.keys_per_chunk = ceil_div(n_kv, parts);
    // Counted again because rounding up the keys can make the last parts needless: 6501 keys in
    // 100 parts give 66 keys each, which fill only 99 chunks.
    p.chunks = ceil_div(n_kv, p.keys_per_chunk);
    p.grid[0] = p.chunks;
    p.grid[1] = n_head;
    p.grid[2] = n_q * n_seq;
    p.merge_grid[0] = (p.rows + 3) / 4;
    p.merge_grid[1] = 1;
    p.merge_grid[2] = 1;
    p.partial_bytes = 4 * (size_t) (d + 2) * (size_t) p.rows * (size_t) p.chunks;
    return p;
}

// The widest tile, 16 queries per warp, that n_q can fill at least once: 100 queries take 4 warps
// and 2 tiles, the second partly filled.
int nabla_cuda_fattn_banded_mma_warps(int64_t n_q) { return n_q >= 64 ? 4 : n_q >= 32 ? 2 : 1; }

nabla_cuda_banded_mma_plan nabla_cuda_fattn_banded_mma_plan_of(const nabla_tensor * dst, bool no_quant_tiles) {
    const nabla_tensor * Q = dst->src[0];
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    const nabla_tensor * mask = dst->src[3];
    const int64_t n_q = Q->ne[1], n_kv = K->ne[1];

    nabla_cuda_banded_mma_plan p = {};
    p.d = (int) Q->ne[0];
    // An instance has one tile type for both K and V, so a Q4_0 K with a Q8_0 V is converted to
    // F16 on both sides.
    const bool same_quant = K->type == V->type && (K->type == NABLA_TYPE_Q4_0 || K->type == NABLA_TYPE_Q8_0);
    if (same_quant && !no_quant_tiles) {
        p.type = K->type;
        p.k = copy_of(K, false);
        p.v = copy_of(V, false);
    } else {
        p.type = NABLA_TYPE_F16;
        p.k = copy_of(K, K->type != NABLA_TYPE_F16);
        p.v = copy_of(V, V->type != NABLA_TYPE_F16);
    }
    p.nwarps = nabla_cuda_fattn_banded_mma_warps(n_q);
    p.q_tiles = ceil_div(n_q, 16 * (int64_t) p.nwarps);
    p.kv_tiles = ceil_div(n_kv, 64);
    p.rows = Q->ne[3] * Q->ne[2] * n_q;
    p.tile_flags = mask != nullptr;
    if (p.tile_flags) {
        p.flag_grid[0] = p.kv_tiles;
        p.flag_grid[1] = p.q_tiles;
        p.flag_grid[2] = mask->ne[2] * mask->ne[3];
        p.flag_bytes = (size_t) (mask->ne[2] * mask->ne[3] * p.kv_tiles * p.q_tiles);
    }
    // Provisional values: the launch grid is still zero until nabla_cuda_fattn_banded_mma_split
    // has run.
    p.splits = 1;
    p.tiles_per_split = p.kv_tiles;
    return p;
}

int64_t nabla_cuda_fattn_banded_split_count(int64_t cap, int64_t base, int64_t kv_tiles) {
    base = std::max<int64_t>(base, 1);
    // Allows about four waves of blocks and keeps at least 4 KV tiles in each split, so fewer than
    // 8 tiles are never split.
    const int64_t max_split = std::max<int64_t>(1, std::min(ceil_div(4 * cap, base), kv_tiles / 4));
    double best = 0.0;
    int64_t s_best = 1;
    for (int64_t s = 1; s <= max_split; ++s) {
        // Share of block slots used over all waves. With cap 100, base 32 and 64 tiles, counts 1,
        // 2 and 3 give 0.32, 0.64 and 0.96; 6, 9 and 12 only equal 0.96, so 3 stays. The 0.001
        // margin keeps rounding noise from choosing a larger count.
        const double eff = (double) (s * base) / (double) (ceil_div(s * base, cap) * cap);
        if (eff > best + 0.001) {
            best = eff;
            s_best = s;
        }
    }
    return s_best;
}

// Needs a plan already filled by nabla_cuda_fattn_banded_mma_plan_of, and occ must belong to the
// instance that plan names.
void nabla_cuda_fattn_banded_mma_split(nabla_cuda_banded_mma_plan & p, const nabla_tensor * dst, int nsm, int occ) {
    const nabla_tensor * Q = dst->src[0];
    // (a record without multiprocessors still plans one wave)
    const int64_t cap = std::max<int64_t>(1, (int64_t) nsm * std::max(occ, 1));
    const int64_t base = Q->ne[3] * Q->ne[2] * p.q_tiles;
    const int64_t s = nabla_cuda_fattn_banded_split_count(cap, base, p.kv_tiles);
    p.tiles_per_split = ceil_div(p.kv_tiles, s);
    // May end below the chosen count: 41 tiles in 10 splits give 5 tiles each, which 9 splits
    // cover. Grid and partial buffer use this final number, so no split is empty.
    p.splits = ceil_div(p.kv_tiles, p.tiles_per_split);
    p.grid[0] = p.q_tiles * p.splits;
    p.grid[1] = Q->ne[2];
    p.grid[2] = Q->ne[3];
    p.partial_bytes = p.splits > 1 ? 4 * (size_t) (p.d + 2) * (size_t) p.rows * (size_t) p.splits : 0;
}
