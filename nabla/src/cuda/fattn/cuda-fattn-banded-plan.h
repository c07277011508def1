#pragma once
// The host decisions of the banded attention entry, as plain functions of the node and the device
// record: which road a FLASH_ATTN_EXT_BANDED node takes (the ordinary attention entry, the banded
// tensor-core kernels or the banded f32 kernels), and the launch plans of the two banded roads
// (parts, grids, tiles, splits, element type, copies and buffer sizes).
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>

enum class nabla_cuda_banded_road {
    ordinary,   // the flash-attention entry, under the banded rule
    mma,        // the banded tensor-core kernels (nodes with sinks)
    f32,        // the banded f32 kernels
};

// Whether the banded tensor-core kernels may take the node: not disabled, Turing tensor cores, at
// least 16 queries, and K and V each F16 at 16-byte aligned data and row strides, BF16 or quantized.
bool nabla_cuda_fattn_banded_mma_available_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                              const nabla_tensor * dst, bool disabled);
// The same on device `device`, disabled by NABLA_CUDA_DISABLE_BANDED_MMA (read once).
bool fattn_banded_mma_available(int device, const nabla_tensor * dst);

// The ordinary entry computes the node: the banded rule holds and this build links the kernels the
// ordinary selection names for it.
bool nabla_cuda_fattn_banded_ordinary_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                         const nabla_tensor * dst);

// The road of a supported node.
nabla_cuda_banded_road nabla_cuda_fattn_banded_road_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                                       const nabla_tensor * dst, bool mma_disabled);

// The supports-op answer of what this build computes: the banded support test, and where the node
// meets the banded rule but the ordinary road has no linked kernel for it, K and V the banded f32
// kernels can read (plain floats or a type with a strided half-precision converter).
bool nabla_cuda_flash_attn_ext_banded_linked_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                                const nabla_tensor * dst);

// A K or V the banded kernels do not read in place is converted into a dense F16 copy.
struct nabla_cuda_banded_copy {
    bool convert;
    size_t bytes;   // 2 * elements when converted
};

// The f32 road.
struct nabla_cuda_banded_f32_plan {
    nabla_cuda_banded_copy k, v;
    int64_t rows;             // n_seq * n_head * n_q
    bool split;               // split over the keys, then a merge
    int64_t chunks;           // parts of the split form
    int64_t keys_per_chunk;   // of the split form
    int64_t grid[3];          // of the single-pass or the split kernel
    int64_t merge_grid[3];    // split form only
    size_t partial_bytes;     // 4 * (D + 2) * rows * chunks, split form only
};
nabla_cuda_banded_f32_plan nabla_cuda_fattn_banded_f32_plan_of(const nabla_tensor * dst, int nsm);

// The tensor-core road: the instance (D, N, T), the tiles, the copies, the tile flags and, once the
// occupancy of the instance is known, the KV split.
struct nabla_cuda_banded_mma_plan {
    int d;
    int nwarps;        // N: 4 from 64 queries, 2 from 32, else 1
    nabla_type type;   // T: F16, Q4_0 or Q8_0
    nabla_cuda_banded_copy k, v;
    int64_t q_tiles;    // ceil(n_q / (16 N))
    int64_t kv_tiles;   // ceil(n_kv / 64)
    int64_t rows;       // n_seq * n_head * n_q
    bool tile_flags;    // with a mask
    int64_t flag_grid[3];
    size_t flag_bytes;   // one per (KV tile, query tile, mask slice)
    // from nabla_cuda_fattn_banded_mma_split
    int64_t splits;
    int64_t tiles_per_split;
    int64_t grid[3];
    size_t partial_bytes;   // 4 * (D + 2) * rows * splits when splits > 1
};
// no_quant_tiles: NABLA_CUDA_BANDED_NO_QUANT_TILES (asked only when K and V have the same type).
nabla_cuda_banded_mma_plan nabla_cuda_fattn_banded_mma_plan_of(const nabla_tensor * dst, bool no_quant_tiles);
int nabla_cuda_fattn_banded_mma_warps(int64_t n_q);
// The split count for cap resident blocks, base blocks of one pass and kv_tiles KV tiles: the
// smallest count whose wave efficiency no larger count beats by more than 0.001.
int64_t nabla_cuda_fattn_banded_split_count(int64_t cap, int64_t base, int64_t kv_tiles);
void nabla_cuda_fattn_banded_mma_split(nabla_cuda_banded_mma_plan & p, const nabla_tensor * dst, int nsm, int occ);
