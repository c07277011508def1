#pragma once
// Decisions of the state-space operations as plain host functions of the nodes: the checks in the
// order the entries make them, the kernel each launch takes and its geometry, the scan's path on a
// device, the chunked scan's buffers, chunks and matrix products, and the convolution-residual
// launch. Every failed check is fatal with the expression's text.
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

//
// SSM_CONV
//

#define NABLA_CUDA_SSM_CONV_THREADS 128
#define NABLA_CUDA_SSM_CONV_TOKENS  32   // token tile of the long-token kernel

// Whether a kernel of nc taps is built: 2, 3, 4, 5, 7, 9 or 15.
bool nabla_cuda_ssm_conv_kernel_size_ok(int64_t nc);

// Whether the built kernels take an SSM_CONV node: channels a multiple of 128 and a built kernel
// size (any other size would stop the process in the launcher).
bool nabla_cuda_ssm_conv_supported(const nabla_tensor * node);

struct nabla_cuda_ssm_conv_geometry {
    bool long_token;   // more than 32 tokens: one block per tile of 32 tokens
    dim3 grid;
    dim3 block;
    size_t shared_bytes;   // 128 * (32 + nc - 1) floats for the long-token kernel
};

// The launcher's checks ("nr % threads == 0", then the kernel size) and its kernel choice.
nabla_cuda_ssm_conv_geometry nabla_cuda_ssm_conv_plan_launch(int64_t nc, int64_t nr, int64_t n_t, int64_t n_s);

struct nabla_cuda_ssm_conv_plan {
    const nabla_tensor * sx;
    const nabla_tensor * c;
    const nabla_tensor * bias;   // null unless a bias addition is fused
    const nabla_tensor * out;    // the SiLU node when fused, else the convolution
    bool silu;
    int64_t nc, nr, n_t, n_s;
    nabla_cuda_ssm_conv_geometry geometry;
};

// The entry's checks and the launch of an SSM_CONV node dst with the fused ADD (bias) and UNARY
// SILU nodes, each null when not fused.
nabla_cuda_ssm_conv_plan nabla_cuda_plan_ssm_conv(const nabla_tensor * dst, const nabla_tensor * bias_add,
                                                  const nabla_tensor * silu);

//
// SSM_SCAN
//

// Where the fused scan writes its states: the first element of the recurrent cache's view and the
// distance of its snapshot slots in floats (0 with one slot).
struct nabla_cuda_ssm_state_dst {
    float * ptr;
    int64_t slot_stride;
};

enum nabla_cuda_ssm_scan_path {
    NABLA_CUDA_SSM_SCAN_PER_CHANNEL,   // ssm_scan_f32: one A per state entry
    NABLA_CUDA_SSM_SCAN_GROUP,         // ssm_scan_f32_group: one A per head
    NABLA_CUDA_SSM_SCAN_CHUNKED,       // ssm_scan_ssd_f32_cuda: chunks of 256 tokens through cuBLAS
};

struct nabla_cuda_ssm_scan_plan {
    nabla_cuda_ssm_scan_path path;
    int64_t nc, nr, nh, ng, n_t, n_s, K;   // d_state, head_dim, n_head, n_group, tokens, sequences, slots
    // byte strides: s nb2, s nb3, x nb2, x nb3, dt nb1, dt nb2, A nb1, B nb2, B nb3, C nb2, C nb3
    int32_t strides[11];
    int64_t state_offset;   // bytes of the output region, nelements(x) * 4
    // the state target: a byte offset from the destination's data, or the fused target's pointer
    bool fused_target;
    float * target_ptr;      // fused only
    int64_t target_offset;   // bytes from dst->data when not fused
    int64_t slot_stride;     // bytes between snapshot slots
    int L;                   // per-channel: the unrolled token count 1 to 8, or 0
    dim3 grid;               // per-channel and grouped kernels
    dim3 block;
};

// The entry's checks, the path on a device of compute capability code cc and, for the two scan
// kernels, the launcher's checks and geometry. target is null unless the states go into a cache.
// Whether the scan's launch takes the node: its strides as ints, at most 65535 sequences.
bool nabla_cuda_ssm_scan_launch_fits(const nabla_tensor * dst);
nabla_cuda_ssm_scan_plan nabla_cuda_plan_ssm_scan(const nabla_tensor * dst, const nabla_cuda_ssm_state_dst * target,
                                                  int cc);

//
// The chunked scan
//

#define NABLA_CUDA_SSD_CHUNK      256
#define NABLA_CUDA_SSD_MAX_CHUNKS 32   // per-thread slots of the time-step kernel

// One cuBLAS product of a chunk, column-major: C(m x n) = op(A) op(B) (+ C when beta is 1), batched
// over `batch` with the strides (a single product when not batched). Per sequence the operands
// advance by the seq_* element counts. half_operands: A and B are 16-bit floats.
struct nabla_cuda_ssd_product {
    bool batched;
    bool trans_a, trans_b;
    int m, n, k;
    int lda, ldb, ldc;
    long long stride_a, stride_b, stride_c;
    int batch;
    bool half_operands;
    float beta;
    int64_t seq_a, seq_b, seq_c;
    const char * call;   // the call's text in the report of a failed status
};

struct nabla_cuda_ssd_chunk {
    int64_t t0, L;
    nabla_cuda_ssd_product cb;      // CB_s = C^T B per group
    nabla_cuda_ssd_product inter;   // dst_chunk = S^T C_scaled per head
    nabla_cuda_ssd_product intra;   // dst_chunk += X_dt M^T per head
    nabla_cuda_ssd_product state;   // S += B_weighted X_dt^T per head
    dim3 pre_grid;                  // ssm_ssd_pre_matmul_kernel
    dim3 scale_grid;                // ssm_ssd_scale_state_kernel
    int64_t dst_offset;             // floats from the destination's data: t0 * d_inner
};

struct nabla_cuda_ssd_plan {
    int64_t d_state, head_dim, n_head, n_group, n_t, n_s, d_inner;
    // buffer sizes in elements, in the order they are taken from the pool
    size_t dt_soft, dt_cumsum, cb, x_dt, b_weighted, c_scaled, m_mat;
    dim3 prepare_grid;   // ssm_ssd_prepare_dt_kernel
    dim3 init_grid;      // ssm_ssd_init_state_kernel
    std::vector<nabla_cuda_ssd_chunk> chunks;
};

// The chunked scan's plan: C and B token strides in floats for the C^T B products.
nabla_cuda_ssd_plan nabla_cuda_plan_ssd(int64_t d_state, int64_t head_dim, int64_t n_head, int64_t n_group, int64_t n_t,
                                        int64_t n_s, int64_t c_token_stride, int64_t b_token_stride);

//
// SSM_CONV -> ADD -> SCALE
//

struct nabla_cuda_conv_res_plan {
    int K;   // 3 or 4
    int64_t d_inner, n_t, n_s;
    int64_t x_channel, x_seq, w_row, res_row, dst_row;   // strides in floats
    dim3 grid;
    dim3 block;
    size_t x_copy_bytes;   // nbytes(x) when dst overlaps x, else 0
};

nabla_cuda_conv_res_plan nabla_cuda_plan_conv_res(const nabla_tensor * conv, const nabla_tensor * res,
                                                  const nabla_tensor * dst, bool copy_x);
