#pragma once
// The flash-attention entry the operation switch calls for FLASH_ATTN_EXT nodes: it makes the
// context's device current, asks the selection for the family on it and hands the node over.
#include "core/cuda-context.h"
#include "cuda-fattn-vec-cases.h"
#include "nabla.h"

// Where the entry sends a node for family code (the selection's answer): the vector case it runs
// for the vector family. A K/V pair without a vector case runs the f16 case on half-precision
// copies, with one warning per process naming the pair to compile. Code 0 is fatal.
struct nabla_cuda_fattn_entry_route {
    int family;
    const nabla_cuda_fattn_vec_case * vec;   // vector family only
};
nabla_cuda_fattn_entry_route nabla_cuda_fattn_entry_route_of(int code, const nabla_tensor * dst);

void nabla_cuda_flash_attn_ext(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
