#pragma once
// The tile flash-attention kernel and its launch: a block takes ncols1 query rows of ncols2 heads
// sharing a K/V head and walks its steps of kv_step K/V rows (the steps dealt out in turn to the
// splits of the range). Per step, K is staged slice by slice into shared memory and every lane
// scores its rows whole (half-pair products summed in f32); the numerators go to shared memory in
// half and weight V, staged chunk by chunk, into half-precision accumulators. No tensor cores: the
// family serves the devices without them. Built with the configuration of 750 and above.
#include "cuda-fattn-aux.cuh"
#include "cuda-fattn-kernel-args.h"
#include "cuda-fattn-launch.cuh"
#include "cuda-fattn-tile-config.h"
#include "cuda-fattn-tile-elem.h"
#include "cuda-fattn-tile-shape.h"
#include "ops/softmax/cuda-softmax-threads.h"

#include <float.h>

#include <type_traits>
#include <utility>

// Copies rows [r0, r0 + nrows) x halves [e0, e0 + width) of a strided f16 source into shared
// memory of the given pitch in 16-byte pieces spread over the block; rows at or beyond n become
// zeros when oob_check.
template <int nrows, int width, int pitch, int nthreads, bool oob_check>
__device__ __forceinline__ void nabla_cuda_fattn_tile_stage(half * __restrict__ tmp, const char * __restrict__ src,
                                                            int stride, int r0, int e0, int n, int tid) {
    constexpr int pieces_per_row = width / 8;
    constexpr int pieces = nrows * pieces_per_row;
#pragma unroll
    for (int i0 = 0; i0 < pieces; i0 += nthreads) {
        const int i = i0 + tid;
        if (i0 + nthreads > pieces && i >= pieces) {
            break;
        }
        const int r = i / pieces_per_row;
        const int p = i % pieces_per_row;
        uint4 v = make_uint4(0, 0, 0, 0);
        if (!oob_check || r0 + r < n) {
            v = __ldg(reinterpret_cast<const uint4 *>(src + (int64_t) (r0 + r) * stride) + (e0 / 8 + p));
        }
        *reinterpret_cast<uint4 *>(tmp + r * pitch + p * 8) = v;
    }
}

__device__ __forceinline__ float nabla_cuda_fattn_tile_warp_max(float v) {
#pragma unroll
    for (int o = 16; o > 0; o >>= 1) {
        v = fmaxf(v, __shfl_xor_sync(0xFFFFFFFFu, v, o, 32));
    }
    return v;
}

template <int DKQ, int DV, int ncols1, int ncols2, bool use_logit_softcap>
__launch_bounds__(nabla_cuda_fattn_tile_instance<DKQ, DV, ncols1, ncols2>::threads,
                  nabla_cuda_fattn_tile_instance<DKQ, DV, ncols1, ncols2>::min_blocks) __global__
    void flash_attn_tile(NABLA_CUDA_FATTN_PARAMS) {
    using I = nabla_cuda_fattn_tile_instance<DKQ, DV, ncols1, ncols2>;
    if constexpr (use_logit_softcap && !I::softcap_has_body) {
        // the selection keeps soft-capped nodes of these head sizes away from the tile family
        nabla_cuda_wait_previous_kernel();
        __trap();
    } else {
        constexpr int ncols = I::ncols;
        constexpr int warps = I::warps;
        constexpr int kv_step = I::kv_step;
        constexpr int k_slice = I::k_slice;
        constexpr int cpw = I::cols_per_warp;
        constexpr int wpc = I::warps_per_col;
        constexpr int rpl = I::rows_per_lane;
        constexpr int g = I::group;
        constexpr int ngr = I::groups_per_lane;
        constexpr int nacc = ngr * g / 2;   // half2 accumulators per column
        nabla_cuda_wait_previous_kernel();
        (void) kv_rows;
        (void) ne00;
        (void) ne03;
        (void) ne10;
        (void) ne13;
        (void) ne31;

        __shared__ half2 Q_tmp[I::q_halves / 2];
        __shared__ __align__(16) half KV_tmp[I::kv_halves];
        __shared__ half KQ[I::kq_halves];
        __shared__ float KQ_max_new_shared[wpc == 2 ? warps : 1];

        const int lane = threadIdx.x;
        const int warp = threadIdx.y;
        const int tid = warp * 32 + lane;
        const int n01 = (int) ne01.z;
        const int head_groups = ne02 / ncols2;
        const int s = blockIdx.z / head_groups;
        const int h0 = ncols2 * (blockIdx.z % head_groups);
        const int gqa_ratio = ne02 / ne12;
        const int hk = h0 / gqa_ratio;
        const int j0 = blockIdx.x * ncols1;

        const char * K_h = K + (int64_t) s * nb13 + (int64_t) hk * nb12;
        const char * V_h = V + (int64_t) s * nb23 + (int64_t) hk * nb22;
        const half * mask_h =
            mask ? (const half *) (mask + (int64_t) (s % ne33) * nb33 + (int64_t) (h0 % ne32) * nb32) : nullptr;
        const float slope = ncols2 == 1 ? nabla_cuda_alibi_slope(max_bias, (uint32_t) h0, n_head_log2, m0, m1) : 1.0f;

        // staged Q: column c is query row j0 + c / ncols2 (modulo the row count) of head h0 + c % ncols2
        for (int i = tid; i < ncols * (DKQ / 2); i += warps * 32) {
            const int c = i / (DKQ / 2);
            const int e2 = i % (DKQ / 2);
            const int row = (int) nabla_cuda_fastmodulo((uint32_t) (j0 + c / ncols2), ne01);
            const float * q =
                (const float *) (Q + (int64_t) s * nb03 + (int64_t) (h0 + c % ncols2) * nb02 + (int64_t) row * nb01);
            Q_tmp[i] = nabla_cuda_fattn_tile_q_pair(q[2 * e2], q[2 * e2 + 1], scale);
        }
        __syncthreads();

        const int n = KV_max ? KV_max[s * gridDim.x + blockIdx.x] : ne11;

        // the columns of this warp: cpw of them, or one shared by wpc warps as parts
        const int col0 = wpc == 1 ? warp * cpw : warp / wpc;
        const int part = wpc == 1 ? 0 : warp % wpc;
        float m[cpw];
        float l[cpw];
        half2 acc[cpw][nacc];
#pragma unroll
        for (int ci = 0; ci < cpw; ++ci) {
            m[ci] = NABLA_CUDA_FATTN_MAX_START;
            l[ci] = 0.0f;
#pragma unroll
            for (int a = 0; a < nacc; ++a) {
                acc[ci][a] = __float2half2_rn(0.0f);
            }
        }

        // the row (within a step) of a lane's r-th score
        const auto score_row = [&](int r) { return wpc == 1 ? lane + 32 * r : 32 * part + lane + 64 * r; };
        const auto kq_index = [&](int ci, int rr) {
            return wpc == 1 ? warp * kv_step * cpw + rr * cpw + ci : (col0 + ci) * kv_step + rr;
        };

        const auto step = [&](int k0, auto oob_tag) {
            constexpr bool oob = decltype(oob_tag)::value;
            float sc[cpw][rpl];
#pragma unroll
            for (int ci = 0; ci < cpw; ++ci) {
#pragma unroll
                for (int r = 0; r < rpl; ++r) {
                    sc[ci][r] = 0.0f;
                }
            }
#pragma unroll
            for (int ks = 0; ks < I::k_slices; ++ks) {
                nabla_cuda_fattn_tile_stage<kv_step, k_slice, I::k_pitch, warps * 32, oob>(KV_tmp, K_h, nb11, k0,
                                                                                           ks * k_slice, n, tid);
                __syncthreads();
#pragma unroll
                for (int ci = 0; ci < cpw; ++ci) {
                    const half2 * q = Q_tmp + ((col0 + ci) * DKQ + ks * k_slice) / 2;
#pragma unroll
                    for (int r = 0; r < rpl; ++r) {
                        const half2 * k = reinterpret_cast<const half2 *>(KV_tmp + score_row(r) * I::k_pitch);
                        sc[ci][r] = nabla_cuda_fattn_tile_dot(sc[ci][r], k, q, k_slice / 2);
                    }
                }
                __syncthreads();
            }

            float m_new[cpw];
#pragma unroll
            for (int ci = 0; ci < cpw; ++ci) {
                const int c = col0 + ci;
                const int jrow = (int) nabla_cuda_fastmodulo((uint32_t) (j0 + c / ncols2), ne01);
                float mx = m[ci];
#pragma unroll
                for (int r = 0; r < rpl; ++r) {
                    const int k = k0 + score_row(r);
                    if (oob && k >= n) {
                        continue;
                    }
                    const half * mk = mask_h ? mask_h + (int64_t) jrow * (nb31 / 2) + k : nullptr;
                    sc[ci][r] = nabla_cuda_fattn_tile_logit(sc[ci][r], use_logit_softcap, logit_softcap, mk, slope);
                    mx = fmaxf(mx, sc[ci][r] + NABLA_CUDA_FATTN_TILE_OFFSET);
                }
                m_new[ci] = nabla_cuda_fattn_tile_warp_max(mx);
            }
            if constexpr (wpc == 2) {
                if (lane == 0) {
                    KQ_max_new_shared[warp] = m_new[0];
                }
                __syncthreads();
                const float mine = KQ_max_new_shared[2 * col0 + (lane % 2)];
                m_new[0] = fmaxf(mine, __shfl_xor_sync(0xFFFFFFFFu, mine, 1, 32));
            }
            __syncthreads();   // every lane is done with the K slice and the maxima

#pragma unroll
            for (int ci = 0; ci < cpw; ++ci) {
                const float f = nabla_cuda_fattn_tile_exp(m[ci] - m_new[ci]);
                float sum = 0.0f;
#pragma unroll
                for (int r = 0; r < rpl; ++r) {
                    const int rr = score_row(r);
                    const float p = oob && k0 + rr >= n ? 0.0f : nabla_cuda_fattn_tile_numerator(sc[ci][r], m_new[ci]);
                    sum += p;
                    KQ[kq_index(ci, rr)] = __float2half(p);
                }
                l[ci] = f * l[ci] + sum;
#pragma unroll
                for (int a = 0; a < nacc; ++a) {
                    acc[ci][a] = nabla_cuda_fattn_tile_rescale(acc[ci][a], f);
                }
                m[ci] = m_new[ci];
            }

#pragma unroll
            for (int vq = 0; vq < I::v_chunks; ++vq) {
                nabla_cuda_fattn_tile_stage<I::v_rows, DV, DV, warps * 32, oob>(KV_tmp, V_h, nb21, k0 + vq * I::v_rows,
                                                                                0, n, tid);
                __syncthreads();
#pragma unroll
                for (int r = part; r < I::v_rows; r += wpc) {
                    const int rr = vq * I::v_rows + r;
#pragma unroll
                    for (int ci = 0; ci < cpw; ++ci) {
                        const half p = KQ[kq_index(ci, rr)];
#pragma unroll
                        for (int gi = 0; gi < ngr; ++gi) {
                            const int e = (32 * gi + lane) * g;
                            if (e < DV) {
#pragma unroll
                                for (int a = 0; a < g / 2; ++a) {
                                    const half2 v = *reinterpret_cast<const half2 *>(KV_tmp + r * DV + e + 2 * a);
                                    acc[ci][gi * g / 2 + a] =
                                        nabla_cuda_fattn_tile_accumulate(acc[ci][gi * g / 2 + a], v, p);
                                }
                            }
                        }
                    }
                }
                __syncthreads();
            }
        };

        int k0 = blockIdx.y * kv_step;
        if constexpr (ncols2 == 1) {
            for (; k0 + kv_step <= n; k0 += gridDim.y * kv_step) {
                step(k0, std::false_type());
            }
            if (k0 < n) {
                step(k0, std::true_type());
            }
        } else {
            for (; k0 < n; k0 += gridDim.y * kv_step) {
                step(k0, std::false_type());
            }
        }

#pragma unroll
        for (int ci = 0; ci < cpw; ++ci) {
#pragma unroll
            for (int o = 16; o > 0; o >>= 1) {
                l[ci] += __shfl_xor_sync(0xFFFFFFFFu, l[ci], o, 32);
            }
        }

        if constexpr (wpc == 2) {
            // part 1 hands its accumulators and row sum to part 0 through the staging buffers
            __syncthreads();
            half2 * acc_tmp = reinterpret_cast<half2 *>(KV_tmp) + col0 * 32 * nacc;
            float * l_tmp = reinterpret_cast<float *>(Q_tmp);
            if (part == 1) {
#pragma unroll
                for (int a = 0; a < nacc; ++a) {
                    acc_tmp[a * 32 + lane] = acc[0][a];
                }
                if (lane == 0) {
                    l_tmp[warp] = l[0];
                }
            }
            __syncthreads();
            if (part == 1) {
                return;
            }
#pragma unroll
            for (int a = 0; a < nacc; ++a) {
                acc[0][a] = __hadd2(acc[0][a], acc_tmp[a * 32 + lane]);
            }
            l[0] += l_tmp[warp + 1];
        }

#pragma unroll
        for (int ci = 0; ci < cpw; ++ci) {
            const int c = col0 + ci;
            const int j = j0 + c / ncols2;
            const int h = h0 + c % ncols2;
            if (sinks != nullptr && blockIdx.y == 0) {
                const float sigma = ((const float *) sinks)[h];
                const float m_new = fmaxf(m[ci], sigma);
                const float f = nabla_cuda_fattn_tile_exp(m[ci] - m_new);
                l[ci] = f * l[ci] + nabla_cuda_fattn_tile_exp(sigma - m_new);
#pragma unroll
                for (int a = 0; a < nacc; ++a) {
                    acc[ci][a] = nabla_cuda_fattn_tile_rescale(acc[ci][a], f);
                }
                m[ci] = m_new;
            }
            if (j >= n01) {
                continue;
            }
            const int64_t row = nabla_cuda_fattn_tile_out_row(s, j, h, n01, ne02);
            // a row without any weight (every key masked, or none) is 0, as on the CPU
            const float inv = gridDim.y == 1 ? (l[ci] > 0.0f ? nabla_cuda_rcp_fast(l[ci]) : 0.0f) : 1.0f;
            float * out = dst + (gridDim.y == 1 ? row : row * gridDim.y + blockIdx.y) * DV;
#pragma unroll
            for (int gi = 0; gi < ngr; ++gi) {
                const int e = (32 * gi + lane) * g;
                if (e < DV) {
                    float v[g];
#pragma unroll
                    for (int a = 0; a < g / 2; ++a) {
                        const float2 f2 = __half22float2(acc[ci][gi * g / 2 + a]);
                        v[2 * a] = f2.x * inv;
                        v[2 * a + 1] = f2.y * inv;
                    }
                    if constexpr (g == 2) {
                        *reinterpret_cast<float2 *>(out + e) = make_float2(v[0], v[1]);
                    } else {
                        *reinterpret_cast<float4 *>(out + e) = make_float4(v[0], v[1], v[2], v[3]);
                    }
                }
            }
            if (gridDim.y > 1 && lane == 0) {
                dst_meta[row * gridDim.y + blockIdx.y] = make_float2(m[ci], l[ci]);
            }
        }
    }
}

// The launch of one (pair, ncols2, soft cap): ncols1 from the node's query count, the word of the
// device for (DKQ, DV, ncols), and the common launcher with that word's needs.
template <int DKQ, int DV, int ncols1, int ncols2, bool use_logit_softcap>
void nabla_cuda_fattn_tile_launch_one(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const int cc = nabla_cuda_info().devices[nabla_cuda_get_device()].cc;
    const nabla_cuda_fattn_launch_needs needs =
        nabla_cuda_fattn_tile_needs(nabla_cuda_fattn_tile_config(DKQ, DV, ncols1 * ncols2, cc));
    launch_fattn<DV, ncols1, ncols2>(ctx, dst, flash_attn_tile<DKQ, DV, ncols1, ncols2, use_logit_softcap>, needs);
}

// The launcher of a (pair, ncols2, soft cap): the switch over the built ncols1 values.
template <int DKQ, int DV, int ncols2, bool use_logit_softcap, size_t... i>
void nabla_cuda_fattn_tile_launch_built(nabla_backend_cuda_context & ctx, nabla_tensor * dst, int ncols1,
                                        std::index_sequence<i...>) {
    bool launched = false;
    const auto one = [&](auto index) {
        constexpr int c = nabla_cuda_fattn_tile_built_ncols1(DKQ, DV, ncols2, decltype(index)::value);
        if constexpr (c != 0) {
            if (!launched && ncols1 == c) {
                nabla_cuda_fattn_tile_launch_one<DKQ, DV, c, ncols2, use_logit_softcap>(ctx, dst);
                launched = true;
            }
        }
    };
    (one(std::integral_constant<size_t, i>()), ...);
    if (!launched) {
        NABLA_ABORT("fatal error");
    }
}

template <int DKQ, int DV, int ncols2, bool use_logit_softcap>
void nabla_cuda_fattn_tile_launch(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_fattn_tile_launch_built<DKQ, DV, ncols2, use_logit_softcap>(
        ctx, dst, nabla_cuda_fattn_tile_cols_of(dst).ncols1,
        std::make_index_sequence<NABLA_CUDA_FATTN_TILE_MAX_NCOLS1>());
}

// The kernel of (DKQ, DV, ncols1, ncols2, soft cap) for the link table; null for an ncols1 the
// pair does not build with this ncols2.
template <int DKQ, int DV, int ncols2, size_t... i>
nabla_cuda_fattn_kernel_t nabla_cuda_fattn_tile_kernel_built(int ncols1, bool use_logit_softcap,
                                                             std::index_sequence<i...>) {
    nabla_cuda_fattn_kernel_t k = nullptr;
    const auto one = [&](auto index) {
        constexpr int c = nabla_cuda_fattn_tile_built_ncols1(DKQ, DV, ncols2, decltype(index)::value);
        if constexpr (c != 0) {
            if (ncols1 == c) {
                k = use_logit_softcap ? flash_attn_tile<DKQ, DV, c, ncols2, true>
                                      : flash_attn_tile<DKQ, DV, c, ncols2, false>;
            }
        }
    };
    (one(std::integral_constant<size_t, i>()), ...);
    return k;
}

template <int DKQ, int DV, int ncols2>
nabla_cuda_fattn_kernel_t nabla_cuda_fattn_tile_kernel(int ncols1, bool use_logit_softcap) {
    return nabla_cuda_fattn_tile_kernel_built<DKQ, DV, ncols2>(
        ncols1, use_logit_softcap, std::make_index_sequence<NABLA_CUDA_FATTN_TILE_MAX_NCOLS1>());
}

// The launchers and kernel table of one (pair, ncols2), defined in its instance unit.
#define NABLA_CUDA_FATTN_TILE_UNIT(DKQ, DV, ncols2)                                                                   \
    template void nabla_cuda_fattn_tile_launch<DKQ, DV, ncols2, false>(nabla_backend_cuda_context &, nabla_tensor *); \
    template void nabla_cuda_fattn_tile_launch<DKQ, DV, ncols2, true>(nabla_backend_cuda_context &, nabla_tensor *);  \
    template nabla_cuda_fattn_kernel_t nabla_cuda_fattn_tile_kernel<DKQ, DV, ncols2>(int, bool)
