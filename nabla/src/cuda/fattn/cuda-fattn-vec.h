#pragma once
// The vector flash-attention cases: one per (head size, K/V unit), each picking the kernel of its
// unit by query columns and softcap and handing it to the common launcher. The cases are built in
// one unit per K/V type pair (template-instances/fattn-vec-*.cu).
#include "core/cuda-context.h"
#include "cuda-fattn-vec-cases.h"
#include "nabla.h"

using nabla_cuda_fattn_vec_case_fn = void (*)(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// The case of head size D for K = V = type (F16 for the unit that reads half-precision copies).
template <int D, int type>
void nabla_cuda_flash_attn_ext_vec_case(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// The function of a case of the table; null for a record the table does not hold.
nabla_cuda_fattn_vec_case_fn nabla_cuda_fattn_vec_case_fn_of(const nabla_cuda_fattn_vec_case * c);

// Computes a node the selection gave to the vector family through its case; a node whose head
// size and types have no case is fatal.
void nabla_cuda_flash_attn_ext_vec(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
