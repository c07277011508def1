// The triangular-solve kernels: the shared-memory solve (ten unrolled column counts at n = 64 and
// one run-time instance) and the pointer arrays of the cuBLAS batched solve.
#include "core/cuda-fastdiv.h"
#include "core/cuda-launch.cuh"
#include "core/cuda-block-reduce.cuh"
#include "ptx/cuda-ptx-fast-math.h"
#include "cuda-solve-tri.h"

// One block per batch, warp y solves column y by forward substitution; lane l holds rows l and
// l + 32. n_template 0 and k_template 0: the run-time sizes n_arg and k_arg.
template <int n_template, int k_template>
static __global__ void solve_tri_f32_fast(const float * __restrict__ A, const float * __restrict__ B,
                                          float * __restrict__ X, const uint3 ne02_fd, const uint64_t nbA2,
                                          const uint64_t nbA3, const uint64_t nbB2, const uint64_t nbB3,
                                          const uint64_t nbX2, const uint64_t nbX3, const int n_arg, const int k_arg) {
    const int n = n_template == 0 ? n_arg : n_template;
    const int k = k_template == 0 ? k_arg : k_template;
    const int lane = threadIdx.x;
    const int col = threadIdx.y;
    if (col >= k) {
        return;
    }
    const uint32_t batch = blockIdx.x;
    const uint32_t i03 = nabla_cuda_fastdiv(batch, ne02_fd);
    const uint32_t i02 = batch - i03 * ne02_fd.z;
    const float * A_b = A + i02 * nbA2 + i03 * nbA3;
    const float * B_b = B + i02 * nbB2 + i03 * nbB3;
    float * X_b = X + i02 * nbX2 + i03 * nbX3;

    __shared__ float sA[64 * 64];
    const int tid = col * 32 + lane;
    for (int i = tid; i < n * n; i += k * 32) {
        sA[i] = __ldg(A_b + i);
    }
    __syncthreads();

    float x_low = lane < n ? B_b[lane * k + col] : 0.0f;
    float x_high = lane + 32 < n ? B_b[(lane + 32) * k + col] : 0.0f;
#pragma unroll
    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        if (lane < i) {
            sum = nabla_cuda_fma(sA[i * n + lane], x_low, sum);
        }
        if (lane + 32 < i) {
            sum = nabla_cuda_fma(sA[i * n + lane + 32], x_high, sum);
        }
        sum = nabla_cuda_warp_sum(sum);
        if (i < 32) {
            if (lane == i) {
                x_low = nabla_cuda_div_fast(x_low - sum, sA[i * n + i]);
            }
        } else if (lane == i - 32) {
            x_high = nabla_cuda_div_fast(x_high - sum, sA[i * n + i]);
        }
    }
    if (lane < n) {
        X_b[lane * k + col] = x_low;
    }
    if (lane + 32 < n) {
        X_b[(lane + 32) * k + col] = x_high;
    }
}

using solve_tri_fast_kernel_t = void (*)(const float *, const float *, float *, uint3, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t, uint64_t, int, int);

// In the order of nabla_cuda_solve_tri_fixed_k.
static const solve_tri_fast_kernel_t solve_tri_fixed_kernels[nabla_cuda_solve_tri_n_fixed] = {
    solve_tri_f32_fast<64, 1>,  solve_tri_f32_fast<64, 2>,  solve_tri_f32_fast<64, 4>,  solve_tri_f32_fast<64, 6>,
    solve_tri_f32_fast<64, 8>,  solve_tri_f32_fast<64, 10>, solve_tri_f32_fast<64, 12>, solve_tri_f32_fast<64, 14>,
    solve_tri_f32_fast<64, 16>, solve_tri_f32_fast<64, 32>,
};

static solve_tri_fast_kernel_t solve_tri_kernel_of(int instance) {
    return instance >= 0 && instance < nabla_cuda_solve_tri_n_fixed ? solve_tri_fixed_kernels[instance]
                                                                    : solve_tri_f32_fast<0, 0>;
}

const void * nabla_cuda_solve_tri_kernel(int instance) { return (const void *) solve_tri_kernel_of(instance); }

void solve_tri_f32_fast_cuda(const float * A, const float * B, float * X, int n, int k, int64_t ne02, int64_t ne03,
                             const nabla_cuda_solve_tri_strides & s, cudaStream_t stream) {
    const uint3 ne02_fd = nabla_cuda_fastdiv_init((uint64_t) ne02);
    const int instance = nabla_cuda_solve_tri_instance(n, k);
    const nabla_cuda_launch_params params = {dim3((unsigned) (ne02 * ne03), 1, 1), dim3(32, (unsigned) k, 1), 0,
                                             stream};
    const int n_arg = instance >= 0 ? 0 : n;
    const int k_arg = instance >= 0 ? 0 : k;
    nabla_cuda_kernel_launch(solve_tri_kernel_of(instance), params, A, B, X, ne02_fd, s.a2, s.a3, s.b2, s.b3, s.x2,
                             s.x3, n_arg, k_arg);
}

static __global__ void get_batch_pointers(const float * A, float * X, const float ** A_ptrs, float ** X_ptrs,
                                          const int64_t ne02, const int64_t count, const uint64_t nbA2,
                                          const uint64_t nbA3, const uint64_t nbX2, const uint64_t nbX3) {
    const int64_t t = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    nabla_cuda_solve_tri_batch_ptrs_thread(t, A, X, A_ptrs, X_ptrs, ne02, count, nbA2, nbA3, nbX2, nbX3);
}

const void * nabla_cuda_solve_tri_batch_ptrs_kernel() { return (const void *) get_batch_pointers; }

int nabla_cuda_solve_tri_launch_batch_ptrs(const float * A, float * X, const float ** A_ptrs, float ** X_ptrs,
                                           int64_t ne02, int64_t count, uint64_t nbA2, uint64_t nbA3, uint64_t nbX2,
                                           uint64_t nbX3, unsigned blocks, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3(blocks, 1, 1), dim3(256, 1, 1), 0, stream};
    return (int) nabla_cuda_kernel_launch(get_batch_pointers, params, A, X, A_ptrs, X_ptrs, ne02, count, nbA2, nbA3,
                                          nbX2, nbX3);
}
