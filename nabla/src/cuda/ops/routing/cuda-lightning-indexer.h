#pragma once
// The CUDA backend's LIGHTNING_INDEXER: per query token and key position, the weighted sum over the
// indexer heads of the rectified query-key dot products (head size 128) plus an additive f16 mask.
// Three kernel families: a vector kernel (the general path), a tile kernel (4 heads, 8 tokens or
// more) and a tensor-core kernel (16, 32 or 64 heads with f16 or quantized keys). The support
// answer, the checks, the choice and the geometry are host functions of the node and a device entry.
#include "core/cuda-arch.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

enum class nabla_cuda_li_family {
    vec,
    tile,
    mma
};

// The kernels' arguments: sources and destination, B, T, N, the byte strides nb1 to nb3 of dst, q,
// k, weights and mask (in that order), and the mask's outer size Bm.
struct nabla_cuda_li_args {
    const float * q;
    const char * k;
    const float * w;
    const uint16_t * m;   // binary16
    float * dst;
    int64_t B, T, N;
    uint64_t nb1_d, nb2_d, nb3_d;
    uint64_t nb1_q, nb2_q, nb3_q;
    uint64_t nb1_k, nb2_k, nb3_k;
    uint64_t nb1_w, nb2_w, nb3_w;
    uint64_t nb1_m, nb2_m, nb3_m;
    int64_t Bm;
};

struct nabla_cuda_li_choice {
    nabla_cuda_li_family family;
    int heads;
    nabla_type key_type;
    dim3 grid, block;
};

// The eight key types, in the order of the instance tables.
inline constexpr nabla_type nabla_cuda_li_key_types[] = {NABLA_TYPE_F32,  NABLA_TYPE_F16,  NABLA_TYPE_BF16,
                                                         NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1, NABLA_TYPE_Q5_0,
                                                         NABLA_TYPE_Q5_1, NABLA_TYPE_Q8_0};

// The supports-op answer (the device is not read): q present with head size 128 and 4, 16, 32 or
// 64 heads, the row strides of a non-quantized q or k multiples of 16 bytes, k of one of the eight
// key types. Also declined: a grid the launch cannot have (T, or (T + 7) / 8 on the tile path, and
// B above 65535) and a missing key, weights or mask source.
bool nabla_cuda_lightning_indexer_supported(const nabla_cuda_device_entry & dev, const nabla_tensor * op);

// The launcher's checks, in order; each failure is fatal with its expression.
void nabla_cuda_li_check(const nabla_tensor * dst);

// Whether the tensor-core family may run on a device of compute capability cc with device code of
// archs.
bool nabla_cuda_li_tensor_cores(int cc, nabla_cuda_arch_list archs);

// The family, instance and geometry for dst on a device; "fatal error" for a head size other than
// 128 or a head count other than 4, 16, 32 or 64.
nabla_cuda_li_choice nabla_cuda_li_choose(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                          const nabla_tensor * dst);

nabla_cuda_li_args nabla_cuda_li_args_of(const nabla_tensor * dst);

using nabla_cuda_li_launch_fn = void (*)(const nabla_cuda_li_args & args, dim3 grid, dim3 block, cudaStream_t stream);

// The instance of (family, heads, key type): its launcher and kernel, or null when none is built.
struct nabla_cuda_li_instance {
    nabla_cuda_li_launch_fn launch;
    const void * kernel;
};
nabla_cuda_li_instance nabla_cuda_li_instance_of(nabla_cuda_li_family family, int heads, nabla_type key_type);

// The instance files' parts of that table (lightning-indexer-*.cu).
nabla_cuda_li_instance nabla_cuda_li_vec_float_instance(int heads, nabla_type key_type);
nabla_cuda_li_instance nabla_cuda_li_vec_q4_instance(int heads, nabla_type key_type);
nabla_cuda_li_instance nabla_cuda_li_vec_q5_q8_instance(int heads, nabla_type key_type);
nabla_cuda_li_instance nabla_cuda_li_tile_instance(int heads, nabla_type key_type);
nabla_cuda_li_instance nabla_cuda_li_mma_instance(int heads, nabla_type key_type);

void nabla_cuda_op_lightning_indexer(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
