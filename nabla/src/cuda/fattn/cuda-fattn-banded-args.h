#pragma once
// The argument records of the banded attention kernels, made from a node, its plan and the keys and
// values the kernels read (the node's own or their half copies): one place for the entry and for
// anything else that launches these kernels.
#include "cuda-fattn-banded-launch.h"
#include "cuda-fattn-banded-plan.h"
#include "nabla.h"

#include <cstdint>

nabla_cuda_banded_dim nabla_cuda_banded_dim_of(const int64_t (&grid)[3]);

// The f32 kernels write `out`: the result in one pass, the partial results when split (the sinks
// then wait for the merge).
nabla_cuda_banded_f32_args nabla_cuda_fattn_banded_f32_args_of(const nabla_tensor * dst, const nabla_tensor * K,
                                                               const nabla_tensor * V,
                                                               const nabla_cuda_banded_f32_plan & plan, float * out);

// The tensor-core kernels, with the tile flags (null without a mask) and, when split, the partials.
nabla_cuda_banded_mma_args nabla_cuda_fattn_banded_mma_args_of(const nabla_tensor * dst, const nabla_tensor * K,
                                                               const nabla_tensor * V,
                                                               const nabla_cuda_banded_mma_plan & plan,
                                                               const uint8_t * tile_flags, float * partial);

// The tile flags of the tensor-core road's mask.
nabla_cuda_banded_flag_args nabla_cuda_fattn_banded_flag_args_of(const nabla_tensor * dst, const nabla_tensor * K,
                                                                 const nabla_cuda_banded_mma_plan & plan,
                                                                 uint8_t * flags);

// The merge of `parts` partial results into the node's output, with the node's sinks.
nabla_cuda_banded_merge_args nabla_cuda_fattn_banded_merge_args_of(const nabla_tensor * dst, const float * partial,
                                                                   int64_t rows, int64_t parts);
