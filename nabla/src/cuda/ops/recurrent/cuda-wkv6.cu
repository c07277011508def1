// RWKV_WKV6: the per-head kernel for head sizes 64 and 128.
#include "cuda-wkv-kernels.cuh"

template <int N>
static __global__ void rwkv_wkv_f32(const int B, const int T, const int C, const int H, const float * k,
                                    const float * v, const float * r, const float * tf, const float * td,
                                    const float * s, float * dst) {
    const int j = (int) threadIdx.x;
    const int b = (int) blockIdx.x / H, h = (int) blockIdx.x % H;
    __shared__ __align__(16) float k_s[N], r_s[N], tf_s[N], td_s[N];
    const int64_t s0 = wkv_block(b, h, H, N);
    float state[N];
#pragma unroll
    for (int i = 0; i < N; ++i) {
        state[i] = s[s0 + (int64_t) i * N + j];
    }
    tf_s[j] = tf[h * N + j];
    __syncthreads();
    int t0, t1;
    wkv_tokens(B, T, b, &t0, &t1);
    for (int t = t0; t < t1; ++t) {
        const int64_t e = (int64_t) t * C + h * N + j;
        __syncthreads();
        k_s[j] = k[e];
        r_s[j] = r[e];
        td_s[j] = td[e];
        __syncthreads();
        dst[e] = nabla_cuda_wkv6_step<N>(state, k_s, r_s, tf_s, td_s, v[e]);
    }
#pragma unroll
    for (int i = 0; i < N; ++i) {
        dst[(int64_t) T * C + s0 + (int64_t) i * N + j] = state[i];
    }
}

const void * nabla_cuda_rwkv_wkv6_kernel(int N) {
    return N == 64 ? (const void *) rwkv_wkv_f32<64> : N == 128 ? (const void *) rwkv_wkv_f32<128> : nullptr;
}

void nabla_cuda_rwkv_wkv6_launch(const nabla_cuda_wkv_call & c, const nabla_cuda_wkv_plan & p, cudaStream_t stream) {
    auto kernel = p.N == 64 ? rwkv_wkv_f32<64> : rwkv_wkv_f32<128>;
    kernel<<<p.grid, p.block, 0, stream>>>(p.B, p.T, p.C, p.H, c.src[0], c.src[1], c.src[2], c.src[3], c.src[4],
                                           c.src[5], c.dst);
}
