#pragma once
// RWKV_WKV6, GATED_LINEAR_ATTN and RWKV_WKV7 as plain host decisions: the node's checks, sizes and
// which kernel runs with what geometry.
#include "nabla.h"

#include <vector_types.h>

#include <cstdint>

// Channels per block of the per-head kernels at the smaller head size.
#define CUDA_WKV_BLOCK_SIZE 64

enum class nabla_cuda_wkv_kernel {
    per_head,   // one block of N threads per (sequence, head)
    warp_row,   // RWKV_WKV7, one token per sequence, head size 64: a warp per state row
};

struct nabla_cuda_wkv_plan {
    int B, T, C, H;   // sequences, tokens, channels, heads
    int N;            // head size: 64 or 128
    nabla_cuda_wkv_kernel kernel;
    dim3 grid;
    dim3 block;
    float scale;   // GATED_LINEAR_ATTN only
};

// The plan of an RWKV_WKV6, GATED_LINEAR_ATTN or RWKV_WKV7 node; fatal on a state that is not F32,
// channels that do not split into heads, or a head size other than 64 and 128.
nabla_cuda_wkv_plan nabla_cuda_plan_wkv(const nabla_tensor * dst);

// Whether the kernels take a node the support answer lets through: F32 throughout and a head size
// of 64 or 128.
bool nabla_cuda_wkv_supported(const nabla_tensor * dst);
