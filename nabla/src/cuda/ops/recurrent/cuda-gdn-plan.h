#pragma once
// GATED_DELTA_NET's decisions as plain host functions: the node's checks and the argument records
// of both kernels (the plain per-token kernel and the chunked tensor-core one), the plain kernel's
// warps per block, grid and instance, and the tensor-core selection over a device entry and a
// per-device table of the instances whose shared-memory opt-in succeeded.
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <vector_types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

// Where the fused entry writes the snapshots: the first float of the recurrent-cache view and the
// slot stride in floats (0 with one snapshot).
struct nabla_cuda_gdn_state_dst {
    float * data;
    int64_t slot_stride;
};

// The tensor-core kernel's argument record, passed by value (head size 128 on both sides).
struct nabla_cuda_gdn_mma_args {
    const float * q;
    const float * k;
    const float * v;
    const float * g;
    const float * beta;
    const float * state;
    float * output;
    float * state_target;   // slot 0
    int64_t H;
    int64_t H_k;
    int64_t n_tokens;
    int64_t n_seqs;
    int64_t seq_ratio;          // n_seqs / n_seqs_q
    int64_t sq_h, sq_t, sq_s;   // q (and k) element strides: head, token, sequence
    int64_t sv_h, sv_t, sv_s;   // v
    int64_t sb_h, sb_t, sb_s;   // beta (and the scalar gate)
    float scale;
    bool eligible;   // read on the host only
};

// The plain kernel's arguments after the node's checks.
struct nabla_cuda_gdn_params {
    int64_t S_v;
    int64_t H, H_k, n_tokens, n_seqs, seq_ratio;
    int32_t K;
    bool kda;    // a gate per key channel
    bool keep;   // K > 1: a snapshot slot per kept token
    int64_t sq_h, sq_t, sq_s, sv_h, sv_t, sv_s, sb_h, sb_t, sb_s;
    float scale;   // 1 / sqrt(S_v)
    float * state_target;
    int64_t slot_stride;   // floats between snapshot slots
    nabla_cuda_gdn_mma_args mma;
};

// The checks of a GATED_DELTA_NET node (fatal, in order) and its records; with state_dst the
// snapshots go to the cache view, else into the node's state region.
nabla_cuda_gdn_params nabla_cuda_gdn_params_of(const nabla_tensor * dst, const nabla_cuda_gdn_state_dst * state_dst);

// Whether the plain kernels take a node the support answer lets through: a head size with an
// instance, and what the checks above require beyond the graph constructor.
bool nabla_cuda_gdn_supported(const nabla_tensor * dst);
// Whether the plain kernel's grid (heads, sequences, row slices) can be launched.
bool nabla_cuda_gdn_grid_fits(const nabla_cuda_gdn_params & p);

// The plain kernel's launch: 4 state rows per warp, a warp of min(S_v, warp size) threads.
struct nabla_cuda_gdn_plan {
    int warps;   // 4, 2 or 1
    dim3 grid;   // (H, n_seqs, row slices)
    dim3 block;
    int instance;   // index into the 16 plain instances
};

// Fatal for a head size other than 16, 32, 64 or 128.
nabla_cuda_gdn_plan nabla_cuda_plan_gdn(const nabla_cuda_gdn_params & p, int warp_size, int nsm);

// Instance index of (S_v, kda, keep): 4 * log2(S_v / 16) + 2 * kda + keep; -1 for other head sizes.
int nabla_cuda_gdn_instance(int64_t S_v, bool kda, bool keep);
constexpr int NABLA_CUDA_GDN_INSTANCES = 16;

// ---------------------------------------------------------------------------------------------
// the tensor-core path
// ---------------------------------------------------------------------------------------------

// Selection codes: 0 none, 1 (32 columns, one resident block), 2 (32 columns, two), 4 (128 columns).
constexpr int NABLA_CUDA_GDN_MMA_CODES[] = {1, 2, 4};
// Slot of a code in the per-device tables (0, 1, 2), -1 for 0.
int nabla_cuda_gdn_mma_slot(int code);
// Value columns per block and dynamic shared memory of a code's instance.
int nabla_cuda_gdn_mma_columns(int code);
size_t nabla_cuda_gdn_mma_smem(int code);

// The variant of a number of (sequence, head) pairs on nsm multiprocessors: 4 when 2 pairs > nsm,
// else 2 when 4 pairs > nsm, else 1.
int nabla_cuda_gdn_mma_variant(int64_t pairs, int nsm);

// The code a record asks for on a device, before the shared-memory opt-in.
int nabla_cuda_gdn_mma_candidate(const nabla_cuda_gdn_mma_args & a, const nabla_cuda_device_entry & dev);

// The once-per-device, once-per-instance shared-memory opt-in. `opt_in` makes the device current
// and sets the instance's attribute, answering whether the call succeeded; it runs only where the
// device's opt-in limit covers the instance, once per (device, instance) even for concurrent callers.
struct nabla_cuda_gdn_mma_optin {
    using opt_in_fn = bool (*)(int device, int code, size_t bytes);
    std::once_flag once[NABLA_CUDA_MAX_DEVICES][3];
    bool usable[NABLA_CUDA_MAX_DEVICES][3] = {};
    bool usable_on(int device, int code, const nabla_cuda_device_entry & dev, opt_in_fn opt_in);
};

// The selection: fatal for a device outside 0 .. 15; 0 when the candidate's instance is not usable.
int nabla_cuda_gdn_mma_select_with(int device, const nabla_cuda_gdn_mma_args & a, const nabla_cuda_device_entry & dev,
                                   nabla_cuda_gdn_mma_optin & table, nabla_cuda_gdn_mma_optin::opt_in_fn opt_in);

// The selection on this process's devices with the kernels' own opt-in.
int nabla_cuda_gdn_mma_select(int device, const nabla_cuda_gdn_mma_args & a);

// Launch geometry of a code's instance: blocks of (32, 8, 1).
dim3 nabla_cuda_gdn_mma_grid(int code, const nabla_cuda_gdn_mma_args & a);

// Queues the tensor-core kernel and answers true, or answers false when the path does not apply
// (no state target, selection 0): the caller then runs the plain kernel.
bool nabla_cuda_gdn_mma_launch(int device, const nabla_cuda_gdn_mma_args & a, cudaStream_t stream);
