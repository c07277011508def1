#include "cuda-fattn-alloc-size.h"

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
