/*
 * Turns a row gather into a call record, plans it on the host and enqueues the launcher found for
 * its type pair. The node entry unpacks its tensor and goes through the raw-pointer entry, so both
 * share one planning path.
 */
#include "cuda-getrows.h"

#include "cuda-getrows-kernels.h"

void get_rows_cuda(const void * src0_d, nabla_type src0_type, const int32_t * src1_d, void * dst_d, nabla_type dst_type,
                   int64_t ne00, size_t nb01, size_t nb02, size_t nb03, int64_t ne10, int64_t ne11, int64_t ne12,
                   size_t nb10, size_t nb11, size_t nb12, size_t nb1, size_t nb2, size_t nb3, cudaStream_t stream) {
    // Initialised by position: neighbouring sizes share a type, so a swapped pair would still
    // compile.
    const nabla_cuda_get_rows_call call = {src0_d, src0_type, src1_d, dst_d, dst_type, ne00, nb01, nb02, nb03,
                                           ne10,   ne11,      ne12,   nb10,  nb11,     nb12, nb1,  nb2,  nb3};
    const nabla_cuda_get_rows_plan plan = nabla_cuda_plan_get_rows(call);
    nabla_cuda_get_rows_launcher(src0_type, dst_type)(plan, stream);
}

void nabla_cuda_op_get_rows(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_get_rows_call c = nabla_cuda_get_rows_node_call(dst);
    get_rows_cuda(c.src0, c.src0_type, (const int32_t *) c.src1, c.dst, c.dst_type, c.ne00, c.nb01, c.nb02, c.nb03,
                  c.ne10, c.ne11, c.ne12, c.nb10, c.nb11, c.nb12, c.nb1, c.nb2, c.nb3, stream_current(ctx));
}
