#pragma once
// The extra room a flash-attention result takes in its buffer, which the buffers size tensors by.
// Until the flash-attention kernels are built this is the plain answer the contract allows.
#include "nabla.h"

#include <cstddef>

// Bytes a flash-attention result needs in its buffer: its own data plus room for f16 copies of K
// and V behind it.
size_t nabla_cuda_flash_attn_ext_alloc_size(int device, const nabla_tensor * node);
