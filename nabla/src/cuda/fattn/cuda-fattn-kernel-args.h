/*
 * Fixes one parameter list as a macro and derives the kernel pointer type from it, so a kernel
 * declared with the macro converts to that type without a cast.
 */
#pragma once
// The parameter list every flash-attention kernel takes (vector, tile and tensor-core families),
// in the order the common launcher passes it.
#include <vector_types.h>

#include <cstdint>

// The tensors come in as char pointers because the nb values are byte strides. Only nb13, nb23,
// nb32 and nb33 are 64-bit; the other strides are int, so they must stay below 2^31 bytes.
#define NABLA_CUDA_FATTN_PARAMS                                                                                        \
    const char *__restrict__ Q, const char *__restrict__ K, const char *__restrict__ V, const char *__restrict__ mask, \
        const char *__restrict__ sinks, const int *__restrict__ KV_max, const int *__restrict__ kv_rows,               \
        float *__restrict__ dst, float2 *__restrict__ dst_meta, const float scale, const float max_bias,               \
        const float m0, const float m1, const uint32_t n_head_log2, const float logit_softcap, const int ne00,         \
        const uint3 ne01, const int ne02, const int ne03, const int nb01, const int nb02, const int nb03,              \
        const int ne10, const int ne11, const int ne12, const int ne13, const int nb11, const int nb12,                \
        const long long nb13, const int nb21, const int nb22, const long long nb23, const int ne31, const int ne32,    \
        const int ne33, const int nb31, const long long nb32, const long long nb33

using nabla_cuda_fattn_kernel_t = void (*)(NABLA_CUDA_FATTN_PARAMS);
