#pragma once
// The room a flash-attention result takes in its buffer, which the buffers size tensors by. It
// depends on the kernel family that will compute the node, so it is defined with the
// flash-attention decisions (fattn/cuda-fattn-layout.cpp).
#include "nabla.h"

#include <cstddef>

// Bytes a flash-attention result needs in its buffer on a device: its own data plus room for the
// half-precision copies of K and V its kernels read.
size_t nabla_cuda_flash_attn_ext_alloc_size(int device, const nabla_tensor * node);
