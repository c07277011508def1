#pragma once
// Services that the buffers take from operation families built later, in the form those families
// keep: the extra room of a flash-attention result and the batched host copies. Until the
// families are built these give the plain answers their contracts allow.
#include "nabla.h"

#include <cstddef>

// Bytes a flash-attention result needs in its buffer: its own data plus room for f16 copies of K
// and V behind it.
size_t nabla_cuda_flash_attn_ext_alloc_size(int device, const nabla_tensor * node);

// True: every non-empty piece was copied and the per-thread default stream synchronised. False:
// nothing was copied and the caller copies piece by piece.
bool nabla_cuda_batch_copy_to_device(int device, nabla_tensor * const * tensors, const void * const * data,
                                     const size_t * offsets, const size_t * sizes, size_t n);
bool nabla_cuda_batch_copy_to_host(int device, nabla_tensor * const * tensors, void * const * data,
                                   const size_t * offsets, const size_t * sizes, size_t n);
