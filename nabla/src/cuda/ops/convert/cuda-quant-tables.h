#pragma once
// The value tables of the block decoders as the CUDA kernels read them: constant device memory in
// every .cu file that decodes (nvcc cannot read the host tables), plain constants for the host
// compiler, so that the decoders run on the host over the very same data. All are made from the
// host's definitions: the small tables from nabla-quant-blocks.h's initializers, the grids from
// the generated cuda-quant-grids.h.
#include "base/nabla-quant-blocks.h"
#include "cuda-quant-grids.h"

#include <stdint.h>

#if defined(__CUDACC__)
#define NABLA_CUDA_TABLE [[maybe_unused]] static __constant__ const
#else
#define NABLA_CUDA_TABLE inline constexpr
#endif

NABLA_CUDA_TABLE int8_t nabla_cuda_kvalues_iq4nl[16] = NABLA_KVALUES_IQ4NL_INIT;
NABLA_CUDA_TABLE int8_t nabla_cuda_kvalues_fp4[16] = NABLA_KVALUES_FP4_INIT;
NABLA_CUDA_TABLE uint8_t nabla_cuda_ksigns_iq2xs[128] = NABLA_KSIGNS_IQ2XS_INIT;
NABLA_CUDA_TABLE uint64_t nabla_cuda_iq2xxs_grid[256] = NABLA_CUDA_IQ2XXS_GRID;
NABLA_CUDA_TABLE uint64_t nabla_cuda_iq2xs_grid[512] = NABLA_CUDA_IQ2XS_GRID;
NABLA_CUDA_TABLE uint64_t nabla_cuda_iq2s_grid[1024] = NABLA_CUDA_IQ2S_GRID;
NABLA_CUDA_TABLE uint32_t nabla_cuda_iq3xxs_grid[256] = NABLA_CUDA_IQ3XXS_GRID;
NABLA_CUDA_TABLE uint32_t nabla_cuda_iq3s_grid[512] = NABLA_CUDA_IQ3S_GRID;
NABLA_CUDA_TABLE uint32_t nabla_cuda_iq1s_grid[2048] = NABLA_CUDA_IQ1S_GRID;
NABLA_CUDA_TABLE uint32_t nabla_cuda_iq1_xs_grid[1024] = NABLA_CUDA_IQ1XS_GRID;
NABLA_CUDA_TABLE uint32_t nabla_cuda_iq1_xxs_grid[512] = NABLA_CUDA_IQ1XXS_GRID;
NABLA_CUDA_TABLE uint32_t nabla_cuda_iq1_xxxs_grid[256] = NABLA_CUDA_IQ1XXXS_GRID;

// Entry i of a table inside a host-device decoder. nvcc's host pass of a .cu file never runs the
// decoders (only kernels call them there) and may not read constant memory, so it reads nothing.
#if defined(__CUDA_ARCH__) || !defined(__CUDACC__)
#define NABLA_CUDA_TAB(table, i) (table[i])
#else
#define NABLA_CUDA_TAB(table, i) ((void) (i), (decltype(+table[0])) 0)
#endif
