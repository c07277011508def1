#pragma once
// The convolutions' f16 implicit GEMM: one block of 128 threads (four warps) computes a 64 × 64
// tile of output channels × positions of one image over one slice of the reduction, gathering the
// patch columns from the padded f16 input as it goes. The tensor-core form multiplies with
// mma.sync m16n8k16 on ldmatrix fragments; the scalar form with four × eight fused multiply-adds
// per thread. Two and three dimensions differ only in their geometry records below.
#include "ptx/cuda-ptx-ldmatrix.cuh"
#include "ptx/cuda-ptx-mma.cuh"
#include "cuda-conv.h"

#include <cstdint>

// Rows of 72 halves: 64 used, the rest keeps ldmatrix's eight row addresses off one bank.
constexpr int NABLA_CUDA_CONV_SMEM_ROW = 72;

template <bool tensor_cores, typename geom>
static __device__ __forceinline__ void conv_igemm_tile(const half * __restrict__ input,
                                                       const half * __restrict__ kernel, float * __restrict__ out,
                                                       const geom & g, const int OC, const int S, const bool vec) {
    constexpr int T = NABLA_CUDA_CONV_TILE;
    __shared__ __align__(16) half a_s[T][NABLA_CUDA_CONV_SMEM_ROW];
    __shared__ __align__(16) half b_s[T][NABLA_CUDA_CONV_SMEM_ROW];

    const int tx = threadIdx.x, ty = threadIdx.y, t = ty * 32 + tx;
    const int oc0 = blockIdx.y * T, pos0 = blockIdx.x * T;
    const int z = blockIdx.z, s = z % S, n = z / S;
    const int P = g.positions(), K = g.k_len();
    int64_t kt_begin, kt_end;
    nabla_cuda_conv_k_slice((K + T - 1) / T, s, S, &kt_begin, &kt_end);

    int base[2];
    for (int j = 0; j < 2; ++j) {
        const int p = pos0 + 2 * tx + j;
        base[j] = g.base(p < P ? p : P - 1);
    }

    float acc_tc[2][4][4] = {};
    float acc_sc[4][8] = {};
    const half zero = __float2half_rn(0.0f);

    for (int64_t kt = kt_begin; kt < kt_end; ++kt) {
        const int k0 = (int) kt * T;
        if (vec) {
            for (int i = t; i < T * T / 8; i += 128) {
                const int r = i / 8, c = 8 * (i % 8), oc = oc0 + r, k = k0 + c;
                uint4 v = make_uint4(0, 0, 0, 0);
                if (oc < OC && k < K) {
                    v = *(const uint4 *) (kernel + oc * K + k);
                }
                *(uint4 *) &a_s[r][c] = v;
            }
        } else {
            for (int i = t; i < T * T / 2; i += 128) {
                const int r = i / 32, c = 2 * (i % 32), oc = oc0 + r;
                for (int j = 0; j < 2; ++j) {
                    const int k = k0 + c + j;
                    a_s[r][c + j] = oc < OC && k < K ? kernel[oc * K + k] : zero;
                }
            }
        }
        for (int r = ty; r < T; r += 4) {
            const int k = k0 + r;
            const int off = k < K ? g.off(n, k) : 0;
            for (int j = 0; j < 2; ++j) {
                const int p = pos0 + 2 * tx + j;
                b_s[r][2 * tx + j] = k < K && p < P ? input[base[j] + off] : zero;
            }
        }
        __syncthreads();
        if constexpr (tensor_cores) {
            const int lane = tx, wm = 32 * (ty / 2), wn = 32 * (ty % 2);
            for (int kk = 0; kk < T; kk += 16) {
                uint32_t a[2][4], b[2][4];
                for (int i = 0; i < 2; ++i) {
                    nabla_cuda_ldmatrix_x4(a[i], &a_s[wm + 16 * i + lane % 16][kk + 8 * (lane / 16)], false);
                }
                for (int jj = 0; jj < 2; ++jj) {
                    nabla_cuda_ldmatrix_x4(b[jj], &b_s[kk + lane % 16][wn + 16 * jj + 8 * (lane / 16)], true);
                }
                for (int i = 0; i < 2; ++i) {
                    for (int j = 0; j < 4; ++j) {
                        nabla_cuda_mma_f16_f32(acc_tc[i][j], a[i], b[j / 2][2 * (j % 2)], b[j / 2][2 * (j % 2) + 1]);
                    }
                }
            }
        } else {
            const int r0 = 4 * (t / 8), c0 = 8 * (t % 8);
            for (int kk = 0; kk < T; ++kk) {
                float a[4], b[8];
                for (int i = 0; i < 4; ++i) {
                    a[i] = __half2float(a_s[r0 + i][kk]);
                }
                for (int j = 0; j < 8; ++j) {
                    b[j] = __half2float(b_s[kk][c0 + j]);
                }
                for (int i = 0; i < 4; ++i) {
                    for (int j = 0; j < 8; ++j) {
                        acc_sc[i][j] = fmaf(a[i], b[j], acc_sc[i][j]);
                    }
                }
            }
        }
        __syncthreads();
    }

    if constexpr (tensor_cores) {
        const int lane = tx, wm = 32 * (ty / 2), wn = 32 * (ty % 2);
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 4; ++j) {
                for (int e = 0; e < 4; ++e) {
                    const int oc = oc0 + wm + 16 * i + lane / 4 + 8 * (e / 2);
                    const int p = pos0 + wn + 8 * j + 2 * (lane % 4) + e % 2;
                    if (oc < OC && p < P) {
                        out[((int64_t) z * OC + oc) * P + p] = acc_tc[i][j][e];
                    }
                }
            }
        }
    } else {
        const int r0 = 4 * (t / 8), c0 = 8 * (t % 8);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 8; ++j) {
                const int oc = oc0 + r0 + i, p = pos0 + c0 + j;
                if (oc < OC && p < P) {
                    out[((int64_t) z * OC + oc) * P + p] = acc_sc[i][j];
                }
            }
        }
    }
}

template <int kw_t, int kh_t, bool tensor_cores>
__global__ void __launch_bounds__(128)
    conv2d_implicit_gemm_f16(const half * input, const half * kernel, float * out, const conv_params p, const int S,
                             const uint3 fd_kw, const uint3 fd_khkw) {
    const conv2d_igemm_geom<kw_t, kh_t> g = {p, fd_kw, fd_khkw};
    const bool vec = nabla_cuda_conv_a_vector(kernel, p.IC * p.KH * p.KW);
    conv_igemm_tile<tensor_cores>(input, kernel, out, g, (int) p.OC, S, vec);
}

template <int kw_t, int kh_t, int kd_t, bool tensor_cores>
__global__ void __launch_bounds__(128) conv3d_implicit_gemm_f16(const half * input, const half * kernel, float * out,
                                                                const conv3d_params p, const int S, const bool vec) {
    const conv3d_igemm_geom<kw_t, kh_t, kd_t> g = {p};
    conv_igemm_tile<tensor_cores>(input, kernel, out, g, (int) p.OC, S, vec);
}

// One instance's launch and address, defined in its instance file.
template <int kw_t, int kh_t, bool tensor_cores>
void conv2d_igemm_instance_launch(const half * x_half, const half * kernel, float * out, const conv_params & p, int S,
                                  uint3 fd_kw, uint3 fd_khkw, dim3 grid, dim3 block, cudaStream_t stream);
template <int kw_t, int kh_t, bool tensor_cores> const void * conv2d_igemm_instance_kernel();
template <int kw_t, int kh_t, int kd_t, bool tensor_cores>
void conv3d_igemm_instance_launch(const half * x_half, const half * kernel, float * out, const conv3d_params & p, int S,
                                  bool vec, dim3 grid, dim3 block, cudaStream_t stream);
template <int kw_t, int kh_t, int kd_t, bool tensor_cores> const void * conv3d_igemm_instance_kernel();

#define NABLA_CUDA_CONV2D_IGEMM_INSTANCE(KW, KH, TC)                                                                   \
    template <>                                                                                                        \
    void conv2d_igemm_instance_launch<KW, KH, TC>(const half * x_half, const half * kernel, float * out,               \
                                                  const conv_params & p, int S, uint3 fd_kw, uint3 fd_khkw, dim3 grid, \
                                                  dim3 block, cudaStream_t stream) {                                   \
        conv2d_implicit_gemm_f16<KW, KH, TC><<<grid, block, 0, stream>>>(x_half, kernel, out, p, S, fd_kw, fd_khkw);   \
    }                                                                                                                  \
    template <> const void * conv2d_igemm_instance_kernel<KW, KH, TC>() {                                              \
        return (const void *) conv2d_implicit_gemm_f16<KW, KH, TC>;                                                    \
    }

#define NABLA_CUDA_CONV3D_IGEMM_INSTANCE(KW, KH, KD, TC)                                                               \
    template <>                                                                                                        \
    void conv3d_igemm_instance_launch<KW, KH, KD, TC>(const half * x_half, const half * kernel, float * out,           \
                                                      const conv3d_params & p, int S, bool vec, dim3 grid, dim3 block, \
                                                      cudaStream_t stream) {                                           \
        conv3d_implicit_gemm_f16<KW, KH, KD, TC><<<grid, block, 0, stream>>>(x_half, kernel, out, p, S, vec);          \
    }                                                                                                                  \
    template <> const void * conv3d_igemm_instance_kernel<KW, KH, KD, TC>() {                                          \
        return (const void *) conv3d_implicit_gemm_f16<KW, KH, KD, TC>;                                                \
    }
