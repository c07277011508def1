#pragma once
// Products with the normalised Hadamard matrix, computed as a fast Walsh-Hadamard transform.
#include "core/cuda-context.h"
#include "nabla.h"

bool nabla_cuda_mul_mat_fwht_applies(const nabla_tensor * dst);
bool nabla_cuda_mul_mat_fwht(nabla_backend_cuda_context & ctx, const nabla_tensor * src, nabla_tensor * dst);
