#include "cuda-later-services.h"

size_t nabla_cuda_flash_attn_ext_alloc_size(int device, const nabla_tensor * node) {
    (void) device;
    size_t size = nabla_nbytes(node);
    // room for K (src[1]) and V (src[2]) converted to f16 where they are of another type
    for (int i = 1; i <= 2; ++i) {
        const nabla_tensor * kv = node->src[i];
        if (kv != nullptr && kv->type != NABLA_TYPE_F16) {
            size += (size_t) nabla_nelements(kv) * sizeof(nabla_fp16_t);
        }
    }
    return size;
}

// Declining is always allowed; the buffers then copy piece by piece.
bool nabla_cuda_batch_copy_to_device(int device, nabla_tensor * const * tensors, const void * const * data,
                                     const size_t * offsets, const size_t * sizes, size_t n) {
    (void) device, (void) tensors, (void) data, (void) offsets, (void) sizes, (void) n;
    return false;
}

bool nabla_cuda_batch_copy_to_host(int device, nabla_tensor * const * tensors, void * const * data,
                                   const size_t * offsets, const size_t * sizes, size_t n) {
    (void) device, (void) tensors, (void) data, (void) offsets, (void) sizes, (void) n;
    return false;
}
