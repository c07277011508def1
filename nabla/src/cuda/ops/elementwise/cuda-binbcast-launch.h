#pragma once
// The broadcast launcher (one template, its instances in binbcast-*.cu) and the table of the
// instances this build has: per element function, second-operand count n and type triple.
#include "cuda-binbcast-threads.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstddef>

// Queues dst = op(src0, src1 repeated over dst's shape) on stream: n = 0 reads src1_dd (repeat,
// with a null src0_dd), otherwise the data of dst's sources 1 to n, each described by src1's
// extents and strides and applied in that order. Fatal on input the kernels cannot take.
template <typename op, typename src0_t, typename src1_t, typename dst_t, int n>
void nabla_cuda_bin_bcast_launch(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                                 const src0_t * src0_dd, const src1_t * src1_dd, dst_t * dst_dd, cudaStream_t stream);

using nabla_cuda_bcast_launch_fn = void (*)(const nabla_tensor * src0, const nabla_tensor * src1,
                                            const nabla_tensor * dst, const void * src0_dd, const void * src1_dd,
                                            void * dst_dd, cudaStream_t stream);

// The launcher instance behind an untyped row of the table.
template <typename op, typename src0_t, typename src1_t, typename dst_t, int n>
void nabla_cuda_bin_bcast_launch_untyped(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                                         const void * src0_dd, const void * src1_dd, void * dst_dd,
                                         cudaStream_t stream) {
    nabla_cuda_bin_bcast_launch<op, src0_t, src1_t, dst_t, n>(src0, src1, dst, (const src0_t *) src0_dd,
                                                              (const src1_t *) src1_dd, (dst_t *) dst_dd, stream);
}

struct nabla_cuda_bcast_instance {
    nabla_cuda_bcast::op_code op;
    int n;
    nabla_type src0, src1, dst;
    nabla_cuda_bcast_launch_fn launch;
};

// Every instance: each of the six triples (f32 f32 f32, f16 f32 f32, f16 f32 f16, f16 f16 f16,
// bf16 f32 bf16, bf16 bf16 bf16) with add, sub, mul and div at n = 1, repeat at n = 0, and add
// and mul at n = 2 to 8.
const nabla_cuda_bcast_instance * nabla_cuda_bcast_instances(size_t * count);
// The instance of (op, n, triple), or null.
nabla_cuda_bcast_launch_fn nabla_cuda_bcast_find(nabla_cuda_bcast::op_code op, int n, nabla_type src0, nabla_type src1,
                                                 nabla_type dst);

// The repeat-back kernel's launcher (binbcast-repeat-back.cu): a grid of blocks of 32 threads.
void nabla_cuda_repeat_back_launch(const float * src, float * dst, const nabla_cuda_repeat_back_args & args, dim3 grid,
                                   cudaStream_t stream);
