// The four kernels of the chunked scan: softplus and running sums of the time steps, the start
// state, the operands of a chunk's matrix products, and the chunk's decay of the state.
#include "cuda-ssm-kernels.h"
#include "cuda-ssm-threads.h"

template <int block, int chunks>
static __global__ void ssm_ssd_prepare_dt_kernel(const float * __restrict__ dt, float * __restrict__ dt_soft,
                                                 float * __restrict__ dt_cumsum, const int n_head, const int n_t,
                                                 const int dt_token_stride, const int dt_seq_stride) {
    static_assert(block == 256, "warp 0 scans 8 values per lane");
    __shared__ float scan_temp[block];
    __shared__ float step_total;
    const int h = blockIdx.x;
    const int seq = blockIdx.y;
    const int i = threadIdx.x;
    const int n_chunks = (n_t + block - 1) / block;

    float kept[chunks];
#pragma unroll
    for (int k = 0; k < chunks; ++k) {
        kept[k] = 0.0f;
        const int t = k * block + i;
        if (k < n_chunks && t < n_t) {
            const float v =
                nabla_cuda_ssm_softplus(dt[(int64_t) seq * dt_seq_stride + (int64_t) t * dt_token_stride + h]);
            kept[k] = v;
            dt_soft[nabla_cuda_ssd_dt_index(seq, t, h, n_head, n_t)] = v;
        }
    }

    float carry = 0.0f;
#pragma unroll
    for (int k = 0; k < chunks; ++k) {
        if (k >= n_chunks) {
            break;
        }
        scan_temp[i] = kept[k];
        __syncthreads();
        if (i < 32) {
            float run[8];
            float total = 0.0f;
#pragma unroll
            for (int e = 0; e < 8; ++e) {
                total += scan_temp[i * 8 + e];
                run[e] = total;
            }
            float incl = total;
#pragma unroll
            for (int offset = 1; offset < 32; offset <<= 1) {
                const float other = __shfl_up_sync(0xffffffff, incl, offset, 32);
                if (i >= offset) {
                    incl += other;
                }
            }
            const float before = incl - total;
#pragma unroll
            for (int e = 0; e < 8; ++e) {
                scan_temp[i * 8 + e] = before + run[e];
            }
        }
        __syncthreads();
        const float prefix = scan_temp[i];
        const int t = k * block + i;
        if (t < n_t) {
            dt_cumsum[nabla_cuda_ssd_dt_index(seq, t, h, n_head, n_t)] = carry + prefix;
        }
        if (i == block - 1) {
            step_total = prefix;
        }
        __syncthreads();
        carry += step_total;
        __syncthreads();
    }
}

template <int block>
static __global__ void ssm_ssd_init_state_kernel(const float * __restrict__ s, const int32_t * __restrict__ ids,
                                                 float * __restrict__ state, const int block_elems,
                                                 const int64_t s_slot_stride) {
    const int64_t e = (int64_t) blockIdx.x * block + threadIdx.x;
    const int64_t seq = blockIdx.y;
    if (e < block_elems) {
        state[seq * block_elems + e] = s[(int64_t) ids[seq] * s_slot_stride + e];
    }
}

template <int block, typename T>
static __global__ void ssm_ssd_pre_matmul_kernel(
    const float * __restrict__ dt_cumsum, const float * __restrict__ dt_soft, const float * __restrict__ A,
    const float * __restrict__ x, const float * __restrict__ B, const float * __restrict__ C, T * __restrict__ X_dt,
    T * __restrict__ B_weighted, float * __restrict__ C_scaled, const float * __restrict__ CB_s, T * __restrict__ M_mat,
    const int L, const int head_dim, const int n_head, const int n_group, const int d_state, const int a_head_stride,
    const int x_token_stride, const int x_seq_stride, const int b_token_stride, const int b_seq_stride,
    const int c_token_stride, const int c_seq_stride, const int t0, const int n_t) {
    const int64_t e = (int64_t) blockIdx.x * block + threadIdx.x;
    const int h = blockIdx.y;
    const int seq = blockIdx.z;
    const int g = h / (n_head / n_group);
    const float a = A[(int64_t) h * a_head_stride];
    const nabla_cuda_ssd_bounds<float> b = nabla_cuda_ssd_chunk_bounds(dt_cumsum, seq, h, n_head, n_t, t0, L);
    const int64_t sh = (int64_t) seq * n_head + h;
    auto cs = [&](int64_t i) { return dt_cumsum[nabla_cuda_ssd_dt_index(seq, t0 + i, h, n_head, n_t)] - b.prev; };

    if (e < (int64_t) L * head_dim) {
        const int64_t j = e / head_dim;
        const int64_t p = e % head_dim;
        const float xv = x[(int64_t) seq * x_seq_stride + (t0 + j) * x_token_stride + (int64_t) h * head_dim + p];
        const float d = dt_soft[nabla_cuda_ssd_dt_index(seq, t0 + j, h, n_head, n_t)];
        X_dt[(sh * L + j) * head_dim + p] = __float2half_rn(xv * d);
    }
    if (e < (int64_t) L * d_state) {
        const int64_t j = e / d_state;
        const int64_t n = e % d_state;
        const float csj = cs(j);
        const float bv = B[(int64_t) seq * b_seq_stride + (t0 + j) * b_token_stride + (int64_t) g * d_state + n];
        const float cv = C[(int64_t) seq * c_seq_stride + (t0 + j) * c_token_stride + (int64_t) g * d_state + n];
        B_weighted[(sh * L + j) * d_state + n] =
            __float2half_rn(bv * nabla_cuda_exp_fast(a * ((b.end - b.prev) - csj)));
        C_scaled[(sh * L + j) * d_state + n] = cv * nabla_cuda_exp_fast(a * csj);
    }
    if (e < (int64_t) L * L) {
        const int64_t j = e / L;
        const int64_t i = e % L;
        float m = 0.0f;
        if (j <= i) {
            const float cb = CB_s[(((int64_t) seq * n_group + g) * L + j) * L + i];
            m = nabla_cuda_exp_fast(a * (cs(i) - cs(j))) * cb;
        }
        M_mat[(sh * L + j) * L + i] = __float2half_rn(m);
    }
}

template <int block>
static __global__ void ssm_ssd_scale_state_kernel(float * __restrict__ state, const float * __restrict__ dt_cumsum,
                                                  const float * __restrict__ A, const int d_state, const int head_dim,
                                                  const int n_head, const int t0, const int L, const int n_t,
                                                  const int a_head_stride) {
    const int64_t e = (int64_t) blockIdx.x * block + threadIdx.x;
    const int h = blockIdx.y;
    const int seq = blockIdx.z;
    const int64_t n = (int64_t) d_state * head_dim;
    if (e >= n) {
        return;
    }
    const float a = A[(int64_t) h * a_head_stride];
    const nabla_cuda_ssd_bounds<float> b = nabla_cuda_ssd_chunk_bounds(dt_cumsum, seq, h, n_head, n_t, t0, L);
    state[((int64_t) seq * n_head + h) * n + e] *= nabla_cuda_exp_fast(a * (b.end - b.prev));
}

void ssm_ssd_prepare_dt_launch(dim3 grid, cudaStream_t stream, const float * dt, float * dt_soft, float * dt_cumsum,
                               int n_head, int n_t, int dt_token_stride, int dt_seq_stride) {
    ssm_ssd_prepare_dt_kernel<256, NABLA_CUDA_SSD_MAX_CHUNKS>
        <<<grid, 256, 0, stream>>>(dt, dt_soft, dt_cumsum, n_head, n_t, dt_token_stride, dt_seq_stride);
}

void ssm_ssd_init_state_launch(dim3 grid, cudaStream_t stream, const float * s, const int32_t * ids, float * state,
                               int block_elems, int64_t s_slot_stride) {
    ssm_ssd_init_state_kernel<256><<<grid, 256, 0, stream>>>(s, ids, state, block_elems, s_slot_stride);
}

void ssm_ssd_pre_matmul_launch(dim3 grid, cudaStream_t stream, const float * dt_cumsum, const float * dt_soft,
                               const float * A, const float * x, const float * B, const float * C, half * X_dt,
                               half * B_weighted, float * C_scaled, const float * CB_s, half * M_mat, int L,
                               int head_dim, int n_head, int n_group, int d_state, int a_head_stride,
                               int x_token_stride, int x_seq_stride, int b_token_stride, int b_seq_stride,
                               int c_token_stride, int c_seq_stride, int t0, int n_t) {
    ssm_ssd_pre_matmul_kernel<256, half>
        <<<grid, 256, 0, stream>>>(dt_cumsum, dt_soft, A, x, B, C, X_dt, B_weighted, C_scaled, CB_s, M_mat, L, head_dim,
                                   n_head, n_group, d_state, a_head_stride, x_token_stride, x_seq_stride,
                                   b_token_stride, b_seq_stride, c_token_stride, c_seq_stride, t0, n_t);
}

void ssm_ssd_scale_state_launch(dim3 grid, cudaStream_t stream, float * state, const float * dt_cumsum, const float * A,
                                int d_state, int head_dim, int n_head, int t0, int L, int n_t, int a_head_stride) {
    ssm_ssd_scale_state_kernel<256>
        <<<grid, 256, 0, stream>>>(state, dt_cumsum, A, d_state, head_dim, n_head, t0, L, n_t, a_head_stride);
}

const void * nabla_cuda_ssd_kernel_of(int i) {
    switch (i) {
        case 0: return (const void *) ssm_ssd_prepare_dt_kernel<256, NABLA_CUDA_SSD_MAX_CHUNKS>;
        case 1: return (const void *) ssm_ssd_init_state_kernel<256>;
        case 2: return (const void *) ssm_ssd_pre_matmul_kernel<256, half>;
        case 3: return (const void *) ssm_ssd_scale_state_kernel<256>;
        default: return nullptr;
    }
}
