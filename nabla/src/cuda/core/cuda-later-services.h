#pragma once
// Services that the buffers take from operation families built later, in the form those families
// keep: the extra room of a flash-attention result. Until the families are built these give the
// plain answers their contracts allow.
#include "nabla.h"

#include <cstddef>

// Bytes a flash-attention result needs in its buffer: its own data plus room for f16 copies of K
// and V behind it.
size_t nabla_cuda_flash_attn_ext_alloc_size(int device, const nabla_tensor * node);
