#pragma once
// What the common flash-attention launcher does for a node, as a plain function of the node, the
// kernel's launch needs and the device (multiprocessors, resident blocks, compute capability): the
// K/V conversions, the mask pass, the grid (parallel blocks or stream-k), the temporary buffers,
// the merge kernel and the constants. The launcher (cuda-fattn-launch.cuh) queries the occupancy,
// asks this plan and queues what it says; tests drive it with made-up devices.
#include "nabla.h"

#include <vector_types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// The launch needs a kernel family's case hands the launcher.
struct nabla_cuda_fattn_launch_needs {
    int nwarps = 4;
    size_t nbytes_shared = 0;
    int nbatch_fa = 0;   // key positions per step; the unit of the key split among blocks
    bool need_f16_K = false;
    bool need_f16_V = false;
    bool stream_k = false;
    bool use_sparse = false;
    int warp_size = 32;
    bool two_stage = false;
};

// The launcher instance: V head size and the query rows (ncols1) and heads (ncols2) of a tile.
struct nabla_cuda_fattn_shape {
    int DV;
    int ncols1;
    int ncols2;
};

enum class nabla_cuda_fattn_conv {
    none,         // the kernel reads the source as it is
    contiguous,   // the dense converter over all elements, strides rescaled to 2 bytes an element
    strided,      // the strided converter into a dense copy in logical order
    shared,       // V takes K's copy and strides
};

enum class nabla_cuda_fattn_mask_pass {
    none,
    kv_max,
    sparse
};

enum class nabla_cuda_fattn_merge {
    none,
    combine,
    fixup_uniform,
    fixup_general
};

// One source's conversion: the address the kernel reads and the byte strides it is given.
struct nabla_cuda_fattn_src_plan {
    nabla_cuda_fattn_conv conv;
    uint64_t data;   // the half copy when converted, else the source's data
    int64_t nb1, nb2, nb3;
    int64_t src_s1, src_s2, src_s3;   // the strided converter's source strides, in blocks of the type
};

struct nabla_cuda_fattn_constants {
    float scale;      // already divided by a non-zero softcap
    float max_bias;   // -rel_logits->ne[0] for a banded node that passes its relative logits
    float m0;
    float m1;
    uint32_t n_head_log2;
    float logit_softcap;
};

struct nabla_cuda_fattn_plan {
    nabla_cuda_fattn_src_plan K;
    nabla_cuda_fattn_src_plan V;

    // the fifth kernel pointer: relative logits of a banded node, else the sinks (may be null)
    const nabla_tensor * extra_src;
    bool rel_logits;

    int ntiles_x;
    int gqa_ratio;
    int ntiles_z_gqa;
    int ntiles_total;
    int64_t n_kv;
    int64_t ne11;        // the key length the kernel iterates
    int64_t ntiles_KQ;   // key steps of nbatch_fa

    nabla_cuda_fattn_mask_pass mask_pass;
    size_t mask_ints;       // ints of the KV_max or sparse-list buffer (0 without a pass)
    int64_t sparse_D;       // sparse path: list capacity of a query tile, min(bound * ncols1, K->ne[1])
    int64_t sparse_lists;   // sparse path: one list per query tile and mask sequence
    dim3 kv_max_grid;
    int kv_blocks;   // key-bound scan: blocks of 256 keys it scans

    int max_blocks_per_sm;
    bool use_stream_k;     // stream-k division (whole tiles included when nblocks == ntiles_total)
    int parallel_blocks;   // 1 under stream-k
    int nblocks;           // attention blocks under stream-k
    dim3 grid;
    dim3 block;

    size_t dst_tmp_floats;         // parallel-block partial rows
    size_t dst_tmp_meta_float2s;   // parallel-block records or stream-k fix-up records

    nabla_cuda_fattn_merge merge;
    dim3 merge_grid;
    dim3 merge_block;
    size_t merge_nbytes_shared;
    int blocks_per_tile;          // uniform fix-up
    int iter_total;               // general fix-up
    uint64_t fixup_divisors[4];   // the fast-division divisors the fix-up kernel takes, in order

    nabla_cuda_fattn_constants constants;
};

// Whether a node gives the launcher anything to schedule: without output elements there is
// nothing to do, without keys (K->ne[1] or kv_rows->ne[0] of 0) the output is the CPU backend's,
// zero rows (with or without sinks); both would divide by zero in the schedule.
enum class nabla_cuda_fattn_work {
    launch,
    nothing,
    zero_fill
};
nabla_cuda_fattn_work nabla_cuda_fattn_work_of(const nabla_tensor * dst);

// The plan of a FLASH_ATTN_EXT or FLASH_ATTN_EXT_BANDED node for the launcher instance `shape`
// with the case's `needs`, on a device of nsm multiprocessors and compute capability cc where the
// attention kernel keeps max_blocks_per_sm blocks resident. Every violated precondition is fatal
// with the launcher's assertion text.
nabla_cuda_fattn_plan nabla_cuda_fattn_plan_of(const nabla_tensor * dst, const nabla_cuda_fattn_launch_needs & needs,
                                               nabla_cuda_fattn_shape shape, int nsm, int max_blocks_per_sm, int cc);
// The same with the occupancy asked for only once the node has passed its checks (the launcher's
// form: the query is a CUDA call).
nabla_cuda_fattn_plan nabla_cuda_fattn_plan_of(const nabla_tensor * dst, const nabla_cuda_fattn_launch_needs & needs,
                                               nabla_cuda_fattn_shape shape, int nsm,
                                               const std::function<int()> & max_blocks_per_sm, int cc);

// Which kernel completes the attention kernel's output (none, combine, either stream-k fix-up),
// with its grid, block, shared memory and divisors, for the schedule already in p (use_stream_k,
// nblocks or parallel_blocks, the tile and key-step counts).
void nabla_cuda_fattn_plan_merge(nabla_cuda_fattn_plan & p, nabla_cuda_fattn_shape shape, const nabla_tensor * dst);

// The 38 arguments every attention kernel takes, in their order (cuda-fattn-kernel-args.h), for
// the planned node and the temporaries the launcher allocated (null where it allocated none).
struct nabla_cuda_fattn_kernel_args {
    const char * Q;
    const char * K;
    const char * V;
    const char * mask;
    const char * sinks;   // the relative logits of a banded node that passes them
    const int * KV_max;
    const int * kv_rows;
    float * dst;
    float2 * dst_meta;
    float scale, max_bias, m0, m1;
    uint32_t n_head_log2;
    float logit_softcap;
    int ne00;
    uint3 ne01;
    int ne02, ne03, nb01, nb02, nb03;
    int ne10, ne11, ne12, ne13, nb11, nb12;
    long long nb13;
    int nb21, nb22;
    long long nb23;
    int ne31, ne32, ne33, nb31;
    long long nb32, nb33;
};
nabla_cuda_fattn_kernel_args nabla_cuda_fattn_kernel_args_of(const nabla_tensor * dst, const nabla_cuda_fattn_plan & p,
                                                             const int * kv_max, float * dst_partial,
                                                             float2 * dst_meta);

// How the launcher hands one source (K when is_K, else V) to a kernel that wants half precision
// (need_f16) with the copy at copy_at: as it is when F16 or not wanted, else converted densely in memory
// order when its data is one gap-free block, else by the strided converter, which needs
// src->nb[0] to be the type size.
nabla_cuda_fattn_src_plan nabla_cuda_fattn_src_conv_of(const nabla_tensor * src, bool is_K, bool need_f16,
                                                       uint64_t copy_at);

// The scale, softcap and ALiBi constants the attention kernel gets.
nabla_cuda_fattn_constants nabla_cuda_fattn_constants_of(const nabla_tensor * dst);

// The mask compaction of the sparse path: one block and one list per tile of ncols1 rows and mask
// sequence; the checking kernel when the last tile of 8 rows is partial. ncols1 other than 1 or 8
// is fatal.
struct nabla_cuda_fattn_compact_plan {
    dim3 grid;
    bool need_check;
};
nabla_cuda_fattn_compact_plan nabla_cuda_fattn_compact_plan_of(const nabla_tensor * mask, int64_t ne01, int ncols1);

// The vector family's choice for a node its case table sent to head size D: one query column per
// block for a single column, else two, and the soft-cap kernel unless the softcap equals 0.
struct nabla_cuda_fattn_vec_choice {
    int D;
    int ncols;
    bool use_softcap;
};
nabla_cuda_fattn_vec_choice nabla_cuda_fattn_vec_choice_of(const nabla_tensor * dst);

// What a vector case passes the launcher for head size D; the f16 unit asks for half K and V.
nabla_cuda_fattn_launch_needs nabla_cuda_fattn_vec_needs(int D, bool f16_unit);
// What a tile launch passes the launcher for its configuration word: f16 K/V, no dynamic shared
// memory, no stream-k, no sparse path.
nabla_cuda_fattn_launch_needs nabla_cuda_fattn_tile_needs(uint32_t word);
