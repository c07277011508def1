// RWKV_WKV7: the per-head kernel for head sizes 64 and 128 and the one-token kernel that gives
// each state row of a head-size-64 head its own warp.
#include "cuda-wkv-kernels.cuh"

template <int N>
static __global__ void rwkv_wkv7_f32(const int B, const int T, const int C, const int H, const float * r,
                                     const float * w, const float * k, const float * v, const float * a,
                                     const float * b_in, const float * s, float * dst) {
    const int j = (int) threadIdx.x;
    const int b = (int) blockIdx.x / H, h = (int) blockIdx.x % H;
    __shared__ __align__(16) float r_s[N], w_s[N], k_s[N], a_s[N], b_s[N];
    const int64_t s0 = wkv_block(b, h, H, N);
    float state[N];
#pragma unroll
    for (int i = 0; i < N; ++i) {
        state[i] = s[s0 + (int64_t) j * N + i];
    }
    int t0, t1;
    wkv_tokens(B, T, b, &t0, &t1);
    for (int t = t0; t < t1; ++t) {
        const int64_t e = (int64_t) t * C + h * N + j;
        __syncthreads();
        r_s[j] = r[e];
        w_s[j] = w[e];
        k_s[j] = k[e];
        a_s[j] = a[e];
        b_s[j] = b_in[e];
        __syncthreads();
        dst[e] = nabla_cuda_wkv7_step<N>(state, r_s, w_s, k_s, a_s, b_s, v[e]);
    }
#pragma unroll
    for (int i = 0; i < N; ++i) {
        dst[(int64_t) T * C + s0 + (int64_t) j * N + i] = state[i];
    }
}

static __device__ __forceinline__ float warp_sum(float x) {
#pragma unroll
    for (int off = 16; off > 0; off >>= 1) {
        x += __shfl_xor_sync(0xFFFFFFFFu, x, off, 32);
    }
    return x;
}

// Sequence b's token is token b; row i = 4 * block y + warp.
template <int rows_per_block>
static __global__ void __launch_bounds__(32 * rows_per_block, 2)
    rwkv_wkv7_f32_t1_warp_row(const int T, const int C, const int H, const float * r, const float * w, const float * k,
                              const float * v, const float * a, const float * b_in, const float * s, float * dst) {
    constexpr int N = 64;
    const int b = (int) blockIdx.x / H, h = (int) blockIdx.x % H;
    const int l = (int) threadIdx.x;
    const int i = rows_per_block * (int) blockIdx.y + (int) threadIdx.y;
    __shared__ __align__(16) float r_s[N], w_s[N], k_s[N], a_s[N], b_s[N];
    const int64_t e0 = (int64_t) b * C + h * N;
    if (threadIdx.y == 0) {
        for (int c = l; c < N; c += 32) {
            r_s[c] = r[e0 + c];
            w_s[c] = w[e0 + c];
            k_s[c] = k[e0 + c];
            a_s[c] = a[e0 + c];
            b_s[c] = b_in[e0 + c];
        }
    }
    __syncthreads();
    const int64_t row = wkv_block(b, h, H, N) + (int64_t) i * N;
    float st[2] = {s[row + l], s[row + l + 32]};
    const float sa = warp_sum(nabla_cuda_wkv7_lane_sa(st, a_s, l));
    const float y = warp_sum(nabla_cuda_wkv7_lane_update(st, r_s, w_s, k_s, b_s, v[e0 + i], sa, l));
    if (l == 0) {
        dst[e0 + i] = y;
    }
    dst[(int64_t) T * C + row + l] = st[0];
    dst[(int64_t) T * C + row + l + 32] = st[1];
}

const void * nabla_cuda_rwkv_wkv7_kernel(int N, bool warp_row) {
    if (warp_row) {
        return N == 64 ? (const void *) rwkv_wkv7_f32_t1_warp_row<4> : nullptr;
    }
    return N == 64 ? (const void *) rwkv_wkv7_f32<64> : N == 128 ? (const void *) rwkv_wkv7_f32<128> : nullptr;
}

void nabla_cuda_rwkv_wkv7_launch(const nabla_cuda_wkv_call & c, const nabla_cuda_wkv_plan & p, cudaStream_t stream) {
    if (p.kernel == nabla_cuda_wkv_kernel::warp_row) {
        rwkv_wkv7_f32_t1_warp_row<4><<<p.grid, p.block, 0, stream>>>(p.T, p.C, p.H, c.src[0], c.src[1], c.src[2],
                                                                     c.src[3], c.src[4], c.src[5], c.src[6], c.dst);
        return;
    }
    auto kernel = p.N == 64 ? rwkv_wkv7_f32<64> : rwkv_wkv7_f32<128>;
    kernel<<<p.grid, p.block, 0, stream>>>(p.B, p.T, p.C, p.H, c.src[0], c.src[1], c.src[2], c.src[3], c.src[4],
                                           c.src[5], c.src[6], c.dst);
}
