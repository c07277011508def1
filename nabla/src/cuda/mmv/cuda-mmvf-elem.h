#pragma once
// What one thread of the float matrix-vector kernel computes, written once for the device and the
// host: the weight pair loads, the per-thread row sums, the block's coordinates and the fused
// epilogue. The kernel (cuda-mmvf-kernel.cuh) adds the warp and block reductions; tests run these
// on host memory against the CPU backend.
#include "base/nabla-quant-blocks.h"
#include "core/cuda-fastdiv.h"
#include "cuda-mm-fusion-args.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "ops/elementwise/cuda-unary-elem.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <vector_functions.h>
#include <vector_types.h>

#include <stdint.h>
#include <string.h>

// One OCP E4M3 byte: the weight element type of f8_e4m3 products.
struct nabla_fp8_e4m3_t {
    uint8_t bits;
};

// the row loop is unrolled four times on the device
#if defined(__CUDA_ARCH__)
#define NABLA_CUDA_MMVF_UNROLL _Pragma("unroll 4")
#else
#define NABLA_CUDA_MMVF_UNROLL
#endif

// Loads through the read-only data cache on the device.
template <typename V> NABLA_HOST_DEVICE inline V nabla_cuda_mmvf_ldg(const V * p) {
#if defined(__CUDA_ARCH__)
    return __ldg(p);
#else
    return *p;
#endif
}

// ---------------------------------------------------------------------------------------------
// pair loads: elements 2p and 2p + 1 of a row as two floats
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE inline float2 nabla_cuda_mmvf_load_pair(const float * row, int p) {
    return nabla_cuda_mmvf_ldg((const float2 *) row + p);
}

NABLA_HOST_DEVICE inline half2 nabla_cuda_mmvf_load_half2(const half * row, int p) {
    const unsigned int u = nabla_cuda_mmvf_ldg((const unsigned int *) row + p);
    __half2_raw r;
    r.x = (unsigned short) (u & 0xFFFFu);
    r.y = (unsigned short) (u >> 16);
    return half2(r);
}

NABLA_HOST_DEVICE inline float2 nabla_cuda_mmvf_load_pair(const half * row, int p) {
    return __half22float2(nabla_cuda_mmvf_load_half2(row, p));
}

// a bf16 is the upper half of the float it widens to
NABLA_HOST_DEVICE inline float2 nabla_cuda_mmvf_load_pair(const nv_bfloat16 * row, int p) {
    const unsigned int u = nabla_cuda_mmvf_ldg((const unsigned int *) row + p);
    return make_float2(nabla_bits_to_fp32(u << 16), nabla_bits_to_fp32(u & 0xFFFF0000u));
}

// both bytes through half precision, which holds every E4M3 value exactly (0x7F and 0xFF are NaN)
NABLA_HOST_DEVICE inline float2 nabla_cuda_mmvf_load_pair(const nabla_fp8_e4m3_t * row, int p) {
    const unsigned short u = nabla_cuda_mmvf_ldg((const unsigned short *) row + p);
    const __half2_raw r = __nv_cvt_fp8x2_to_halfraw2((__nv_fp8x2_storage_t) u, __NV_E4M3);
    return __half22float2(half2(r));
}

// ---------------------------------------------------------------------------------------------
// the block's place in the product
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_mmvf_coords {
    int row;
    int channel_dst;
    int channel_x;   // the expert with ids
    int channel_y;
    int sample_dst;
    int sample_x;
    int token;   // multi-token expert products only
};

struct nabla_cuda_mmvf_block_pos {
    uint32_t bx, by, bz;   // block index
    uint32_t rows_per_block;
    uint32_t tid_y;
};

template <bool multi_token_ids>
NABLA_HOST_DEVICE inline nabla_cuda_mmvf_coords nabla_cuda_mmvf_coords_of(const nabla_cuda_mmvf_block_pos & b,
                                                                          const int32_t * ids, int ids_stride,
                                                                          uint3 nchannels_y_fd, uint3 channel_ratio_fd,
                                                                          uint3 sample_ratio_fd) {
    nabla_cuda_mmvf_coords c;
    c.row = (int) (b.bx * b.rows_per_block + b.tid_y);
    c.channel_dst = (int) b.by;
    c.token = 0;
    if constexpr (multi_token_ids) {
        c.token = (int) b.bz;
        c.channel_x = nabla_cuda_mmvf_ldg(ids + c.token * ids_stride + c.channel_dst);
        c.channel_y = (int) nabla_cuda_fastmodulo((uint32_t) c.channel_dst, nchannels_y_fd);
        c.sample_dst = 0;
    } else if (ids != nullptr) {
        c.channel_x = nabla_cuda_mmvf_ldg(ids + (int) b.bz * ids_stride + c.channel_dst);
        c.channel_y = (int) nabla_cuda_fastmodulo((uint32_t) c.channel_dst, nchannels_y_fd);
        c.sample_dst = 0;
    } else {
        c.channel_x = (int) nabla_cuda_fastdiv((uint32_t) c.channel_dst, channel_ratio_fd);
        c.channel_y = c.channel_dst;
        c.sample_dst = (int) b.bz;
    }
    c.sample_x = (int) nabla_cuda_fastdiv((uint32_t) c.sample_dst, sample_ratio_fd);
    return c;
}

// ---------------------------------------------------------------------------------------------
// per-thread row sums: pairs tid, tid + block_size, ... of the row, for every column
// ---------------------------------------------------------------------------------------------

// y2 points at column 0's pairs; column j starts j * stride_col_y2 pairs further. gate_row is null
// without a fused gate.
template <typename T, typename acc_t, int ncols_dst, int block_size>
NABLA_HOST_DEVICE inline void nabla_cuda_mmvf_thread_sums(int tid, const T * x_row, const T * gate_row,
                                                          const float2 * y2, int stride_col_y2, int ncols2,
                                                          float * sums, float * gate_sums) {
    if constexpr (sizeof(acc_t) == 2) {
        static_assert(sizeof(T) == 2 && sizeof(acc_t) == 2, "the half accumulator takes half weights");
        half2 acc[ncols_dst];
        half2 acc_gate[ncols_dst];
        for (int j = 0; j < ncols_dst; ++j) {
            acc[j] = __float2half2_rn(0.0f);
            acc_gate[j] = __float2half2_rn(0.0f);
        }
        NABLA_CUDA_MMVF_UNROLL
        for (int p = tid; p < ncols2; p += block_size) {
            const half2 w = nabla_cuda_mmvf_load_half2((const half *) x_row, p);
            const half2 wg = gate_row ? nabla_cuda_mmvf_load_half2((const half *) gate_row, p) : w;
            for (int j = 0; j < ncols_dst; ++j) {
                const half2 a = __float22half2_rn(nabla_cuda_mmvf_ldg(y2 + j * stride_col_y2 + p));
                acc[j] = __hadd2(acc[j], __hmul2_rn(w, a));
                if (gate_row) {
                    acc_gate[j] = __hadd2(acc_gate[j], __hmul2_rn(wg, a));
                }
            }
        }
        for (int j = 0; j < ncols_dst; ++j) {
            const float2 s = __half22float2(acc[j]);
            const float2 g = __half22float2(acc_gate[j]);
            sums[j] = s.x + s.y;
            gate_sums[j] = g.x + g.y;
        }
    } else {
        for (int j = 0; j < ncols_dst; ++j) {
            sums[j] = 0.0f;
            gate_sums[j] = 0.0f;
        }
        NABLA_CUDA_MMVF_UNROLL
        for (int p = tid; p < ncols2; p += block_size) {
            const float2 w = nabla_cuda_mmvf_load_pair(x_row, p);
            const float2 wg = gate_row ? nabla_cuda_mmvf_load_pair(gate_row, p) : w;
            for (int j = 0; j < ncols_dst; ++j) {
                const float2 a = nabla_cuda_mmvf_ldg(y2 + j * stride_col_y2 + p);
                sums[j] = nabla_cuda_fma(w.x, a.x, sums[j]);
                sums[j] = nabla_cuda_fma(w.y, a.y, sums[j]);
                if (gate_row) {
                    gate_sums[j] = nabla_cuda_fma(wg.x, a.x, gate_sums[j]);
                    gate_sums[j] = nabla_cuda_fma(wg.y, a.y, gate_sums[j]);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// epilogue
// ---------------------------------------------------------------------------------------------

// The gated unit joining the main total v and the gate total g: the activation applies to g, as
// a GLU node's first operand. SWIGLU_OAI keeps its own constants; glu_param is SWIGLU_CLAMP's limit.
NABLA_HOST_DEVICE inline float nabla_cuda_mmvf_glu(int32_t glu_op, float v, float g, float glu_param) {
    switch (glu_op) {
        case NABLA_GLU_OP_GEGLU: return op_gelu::f(g) * v;
        case NABLA_GLU_OP_SWIGLU: return op_silu::f(g) * v;
        case NABLA_GLU_OP_SWIGLU_OAI: return nabla_cuda_swiglu_oai(g, v, 1.702f, 7.0f);
        case NABLA_GLU_OP_SWIGLU_CLAMP: return nabla_cuda_swiglu_clamp(g, v, glu_param);
        default: return v;   // never fused
    }
}

// The fused scales (f8_e4m3 weights only), biases and gated unit of a one-column total v with gate
// total g. expert indexes the scales; bias_at is the bias element of this result.
template <bool scaled>
NABLA_HOST_DEVICE inline float nabla_cuda_mmvf_epilogue(const nabla_cuda_mm_fusion_args_device & f, float v, float g,
                                                        int expert, int64_t bias_at) {
    if (scaled && f.x_scale != nullptr) {
        v = v * nabla_cuda_mmvf_ldg(f.x_scale + expert);
    }
    if (f.x_bias != nullptr) {
        v = v + nabla_cuda_mmvf_ldg(f.x_bias + bias_at);
    }
    if (f.gate != nullptr) {
        if (scaled && f.gate_scale != nullptr) {
            g = g * nabla_cuda_mmvf_ldg(f.gate_scale + expert);
        }
        if (f.gate_bias != nullptr) {
            g = g + nabla_cuda_mmvf_ldg(f.gate_bias + bias_at);
        }
        v = nabla_cuda_mmvf_glu(f.glu_op, v, g, f.glu_param);
    }
    return v;
}

// Where a block's operands start and its results go, in elements: weight offsets and the sample
// terms in 64 bits, the channel and column terms as 32-bit products.
struct nabla_cuda_mmvf_offsets {
    int64_t x;      // the weight row (the gate row too)
    int64_t y;      // column 0 of the activations
    int64_t dst;    // column 0 of the results
    int64_t bias;   // column 0 of the bias rows
};

template <bool multi_token_ids>
NABLA_HOST_DEVICE inline nabla_cuda_mmvf_offsets nabla_cuda_mmvf_offsets_of(
    const nabla_cuda_mmvf_coords & c, bool has_ids, int stride_row, int stride_col_y2, int stride_col_dst,
    int stride_channel_x, int stride_channel_y, int stride_channel_dst, int stride_sample_x, int stride_sample_y,
    int stride_sample_dst) {
    nabla_cuda_mmvf_offsets o;
    o.x = (int64_t) c.sample_x * stride_sample_x + (int64_t) c.channel_x * stride_channel_x +
          (int64_t) c.row * stride_row;
    const int bias_channel = has_ids ? c.channel_x : c.channel_dst;
    if constexpr (multi_token_ids) {
        o.y = (int64_t) (c.channel_y * stride_channel_y) + (int64_t) (c.token * 2 * stride_col_y2);
        o.dst = (int64_t) (c.channel_dst * stride_channel_dst) + (int64_t) (c.token * stride_col_dst) + c.row;
    } else {
        o.y = (int64_t) c.sample_dst * stride_sample_y + (int64_t) (c.channel_y * stride_channel_y);
        o.dst = (int64_t) c.sample_dst * stride_sample_dst + (int64_t) (c.channel_dst * stride_channel_dst) + c.row;
    }
    o.bias = (int64_t) c.sample_dst * stride_sample_dst + (int64_t) (bias_channel * stride_channel_dst) + c.row;
    return o;
}
