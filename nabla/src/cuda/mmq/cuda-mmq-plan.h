#pragma once
// The host decisions of one quantized tile launch, as plain functions of the argument record and
// the device: the bounds-checked variant, the width dispatch's checks, the launch geometry of the
// plain or stream-k form with its fix-up, and the once-per-device raise of the shared-memory
// limit. The instance launchers (cuda-mmq-launch.cuh) only queue what the plan says.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "core/cuda-pool.h"
#include "cuda-mmq-args.h"
#include "cuda-mmq-config.h"

#include <vector_types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// Weight rows not a multiple of 128 need the bounds-checked kernels, whatever the tile height.
bool nabla_cuda_mmq_use_fallback(int64_t nrows_x);

// The width dispatch's checks: no instance fuses a gate, and J_best must be a multiple of 8 in
// 8..128 ("J_best=%d\n" on stderr, then fatal).
void nabla_cuda_mmq_check_case(const mmq_launch_args & args);
// The same with gated launchers allowed: a gate is checked first and only where none is allowed.
void nabla_cuda_mmq_check_case(const mmq_launch_args & args, bool gate_allowed);

// The launcher instance a record reaches: (type, width, variant, activation precision, gated).
struct nabla_cuda_mmq_launch_key {
    nabla_type type = NABLA_TYPE_COUNT;
    int J = 0;
    bool fallback = false;
    nabla_prec prec = NABLA_PREC_Q8;
    bool has_fusion = false;
};

// The width dispatch of the unit (type, fallback, prec): its checks, then the key.
nabla_cuda_mmq_launch_key nabla_cuda_mmq_case_key(nabla_type type, bool fallback, nabla_prec prec,
                                                  const mmq_launch_args & args);
// The whole selection from the type switch's precision: the instance entry (4-bit activations
// for mxfp4 and nvfp4 at precision 40, 8-bit otherwise), the variant by weight rows, the width.
nabla_cuda_mmq_launch_key nabla_cuda_mmq_select(nabla_type type, nabla_prec prec, const mmq_launch_args & args);

struct nabla_cuda_mmq_launch_plan {
    nabla_cuda_mmq_config config;
    int nwarps = 0;
    size_t nbytes_shared = 0;
    int nti = 0;   // row tiles
    int nz = 0;    // channels times samples
    uint3 blocks_per_ne00_fd = {0, 0, 0};
    uint3 ntj_fd = {0, 0, 0};
    uint3 nchannels_y_fd = {0, 0, 0};
    uint3 nsamples_y_fd = {0, 0, 0};
    uint3 channel_ratio_fd = {0, 0, 0};
    uint3 sample_ratio_fd = {0, 0, 0};
    bool stream_k = false;
    int64_t ntiles_dst = 0;
    int efficiency = 0;   // last-wave fill in percent (stream-k)
    int nblocks = 0;      // stream-k blocks
    bool fixup = false;
    size_t fixup_floats = 0;   // mmq_x * nblocks * mmq_y when fixup
    dim3 grid;
    dim3 block;
    dim3 fixup_grid;
    dim3 fixup_block;
};

// The plan of launch_mul_mat_q<type, J, fallback, precision> (qk values per weight block) on dev;
// precision is the activations' (8 bits unless given). Fatal checks, in order: block size a
// multiple of the warp, non-empty counts, channel and sample ratios, then the plain grid's
// row-tile bound or the stream-k unit bound.
nabla_cuda_mmq_launch_plan nabla_cuda_mmq_plan_launch(nabla_type type, int qk, int J, bool fallback,
                                                      const mmq_launch_args & args, const nabla_cuda_device_entry & dev,
                                                      nabla_cuda_arch_list archs, int precision = NABLA_PREC_Q8);
nabla_cuda_mmq_launch_plan nabla_cuda_mmq_plan_launch(nabla_type type, int qk, int J, bool fallback,
                                                      const mmq_launch_args & args, const nabla_cuda_device_entry & dev,
                                                      int precision = NABLA_PREC_Q8);

// The plan of the gate-fused launch of (type, J) with whole 128-row tiles: the shared checks and
// triples of the plain plan (configuration and shared memory of the activations' precision, 8 bits
// unless given), row tiles of half the tile height (64 output rows of both matrices), one block
// per tile on the grid (ntj, nti, channels * samples), no stream-k and no fix-up.
nabla_cuda_mmq_launch_plan nabla_cuda_mmq_plan_gated(nabla_type type, int qk, int J, const mmq_launch_args & args,
                                                     const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                                     int precision = NABLA_PREC_Q8);
nabla_cuda_mmq_launch_plan nabla_cuda_mmq_plan_gated(nabla_type type, int qk, int J, const mmq_launch_args & args,
                                                     const nabla_cuda_device_entry & dev);

// The fix-up buffer of a stream-k launch planned as p: holder takes ctx's pool of device for
// every stream-k launch (the buffer lives as long as holder), memory only when p has a fix-up;
// null otherwise.
float * nabla_cuda_mmq_fixup_buffer(nabla_backend_cuda_context & ctx, int device, const nabla_cuda_mmq_launch_plan & p,
                                    nabla_cuda_pool_alloc<float> & holder);

// Warps of the fix-up block for a main block of nwarps: half of them, truncated.
int nabla_cuda_mmq_fixup_nwarps(int nwarps);

// One flag per device index for one kernel instance: set once its shared-memory limit is raised.
using nabla_cuda_mmq_raise_flags = std::atomic<bool>[NABLA_CUDA_MAX_DEVICES];

// Raises through set_limit unless flags[device] is set; a failure is reported as the launcher's
// (statement text, "launch_mul_mat_q") and ends the process with the flag still clear.
void nabla_cuda_mmq_raise_once(nabla_cuda_mmq_raise_flags & flags, int device,
                               const std::function<cudaError_t()> & set_limit);

// Slack the producers leave after their buffers for the kernels' unchecked reads: bytes after the
// quantized activations (whole activation tiles copied from a tile's first column) and entries of
// ids_dst (J read from every tile record's first position).
size_t nabla_cuda_mmq_y_slack_bytes(int J);
int64_t nabla_cuda_mmq_ids_dst_entries(int64_t ncols_dst, int J);
