// ssm_scan_f32_group: the grouped scan with one A value per head, one warp per head row, for
// d_state 64, 96, 128 and 256, with snapshot slots.
#include "core/cuda-launch.cuh"
#include "cuda-ssm-kernels.h"
#include "cuda-ssm-threads.h"

template <int c, int d_state>
static __global__ void __launch_bounds__(d_state, 1)
    ssm_scan_f32_group(const float * __restrict__ src0, const float * __restrict__ src1,
                       const float * __restrict__ src2, const float * __restrict__ src3,
                       const float * __restrict__ src4, const float * __restrict__ src5,
                       const int32_t * __restrict__ src6, float * __restrict__ dst, const int src0_nb2,
                       const int src0_nb3, const int src1_nb2, const int src1_nb3, const int src2_nb1,
                       const int src2_nb2, const int src3_nb1, const int src4_nb2, const int src4_nb3,
                       const int src5_nb2, const int src5_nb3, char * __restrict__ state_dst, const int64_t slot_stride,
                       const int64_t n_head, const int64_t head_dim, const int64_t n_group, const int64_t n_t,
                       const int64_t K) {
    static_assert(c * 32 == d_state, "one warp per head row, c entries per lane");
    const int lane = threadIdx.x % 32;
    const int64_t row = (int64_t) blockIdx.x * c + threadIdx.x / 32;
    if (row >= head_dim * n_head) {
        return;
    }
    const int64_t h = row / head_dim;
    const int64_t p = row % head_dim;
    const int64_t g = h / (n_head / n_group);
    const int64_t seq = blockIdx.y;

    const float * s_in =
        (const float *) ((const char *) src0 + (int64_t) src6[seq] * src0_nb3 + h * src0_nb2) + p * d_state;
    float state[c];
#pragma unroll
    for (int k = 0; k < c; ++k) {
        state[k] = s_in[lane + 32 * k];
    }
    const float a = __ldg((const float *) ((const char *) src3 + h * src3_nb1));
    const int64_t state_at = seq * src0_nb3 + h * src0_nb2 + p * d_state * (int64_t) sizeof(float);

    for (int64_t t = 0; t < n_t; ++t) {
        const float dt = __ldg((const float *) ((const char *) src2 + t * src2_nb1 + seq * src2_nb2) + h);
        const float d = nabla_cuda_ssm_softplus(dt);
        const float decay = nabla_cuda_exp_fast(d * a);
        const float x = __ldg((const float *) ((const char *) src1 + t * src1_nb2 + seq * src1_nb3) + h * head_dim + p);
        const float * B = (const float *) ((const char *) src4 + t * src4_nb2 + seq * src4_nb3) + g * d_state;
        const float * C = (const float *) ((const char *) src5 + t * src5_nb2 + seq * src5_nb3) + g * d_state;
        float y = nabla_cuda_ssm_group_step<c>(state, decay, x * d, B, C, lane);
#pragma unroll
        for (int offset = 16; offset > 0; offset >>= 1) {
            y += __shfl_xor_sync(0xffffffff, y, offset, 32);
        }
        if (lane == 0) {
            dst[((seq * n_t + t) * n_head + h) * head_dim + p] = y;
        }
        const int64_t slot = nabla_cuda_ssm_snapshot_slot(t, n_t, K);
        if (slot > 0) {
            float * out = (float *) (state_dst + slot * slot_stride + state_at);
#pragma unroll
            for (int k = 0; k < c; ++k) {
                out[lane + 32 * k] = state[k];
            }
        }
    }
    float * out = (float *) (state_dst + state_at);
#pragma unroll
    for (int k = 0; k < c; ++k) {
        out[lane + 32 * k] = state[k];
    }
}

#define NABLA_CUDA_SSM_SCAN_GROUPS(X) X(2, 64) X(3, 96) X(4, 128) X(8, 256)

const void * nabla_cuda_ssm_scan_group_kernel_of(int64_t d_state) {
    switch (d_state) {
#define NABLA_CUDA_SSM_GROUP_CASE(c, n) \
    case n: return (const void *) ssm_scan_f32_group<c, n>;
        NABLA_CUDA_SSM_SCAN_GROUPS(NABLA_CUDA_SSM_GROUP_CASE)
#undef NABLA_CUDA_SSM_GROUP_CASE
        default: return nullptr;
    }
}

template <int c, int d_state>
static void ssm_scan_group_launch(const nabla_cuda_ssm_scan_plan & p, const float * s, const float * x,
                                  const float * dt, const float * A, const float * B, const float * C,
                                  const int32_t * ids, float * dst, char * state, cudaStream_t stream) {
    const int32_t * st = p.strides;
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(ssm_scan_f32_group<c, d_state>, params, s, x, dt, A, B, C, ids, dst, st[0], st[1], st[2],
                             st[3], st[4], st[5], st[6], st[7], st[8], st[9], st[10], state, p.slot_stride, p.nh, p.nr,
                             p.ng, p.n_t, p.K);
}

void ssm_scan_f32_group_cuda(const nabla_cuda_ssm_scan_plan & p, const float * s, const float * x, const float * dt,
                             const float * A, const float * B, const float * C, const int32_t * ids, float * dst,
                             char * state, cudaStream_t stream) {
    switch (p.nc) {
#define NABLA_CUDA_SSM_GROUP_CASE(c, n) \
    case n: ssm_scan_group_launch<c, n>(p, s, x, dt, A, B, C, ids, dst, state, stream); return;
        NABLA_CUDA_SSM_SCAN_GROUPS(NABLA_CUDA_SSM_GROUP_CASE)
#undef NABLA_CUDA_SSM_GROUP_CASE
        default: NABLA_ABORT("fatal error");
    }
}
