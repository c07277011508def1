/*
 * Runs a concatenation as its plan says, either as two device copies or through the kernels for
 * the plan's carrier width, all on the context's current stream.
 */
#include "cuda-concat.h"

#include <cstdint>

void nabla_cuda_op_concat(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_concat_plan p = nabla_cuda_plan_concat(dst);
    cudaStream_t stream = stream_current(ctx);
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    if (p.path == nabla_cuda_concat_path::copies) {
        const size_t size0 = p.size0, size1 = p.size1;
        CUDA_CHECK(cudaMemcpyAsync((char *) dst->data, src0->data, size0, cudaMemcpyDeviceToDevice, stream));
        // Starts right where the bytes of src0 end, which relies on dst being contiguous.
        CUDA_CHECK(cudaMemcpyAsync((char *) dst->data + size0, src1->data, size1, cudaMemcpyDeviceToDevice, stream));
        return;
    }
    const char * a = (const char *) src0->data;
    const char * b = (const char *) src1->data;
    char * d = (char *) dst->data;
    // Unsigned integers carry the bits unchanged whatever the tensor type; the default case is 8,
    // the one other width carrier_of returns.
    switch (p.carrier) {
        case 1: concat_cuda<uint8_t>(p, a, b, d, stream); break;
        case 2: concat_cuda<uint16_t>(p, a, b, d, stream); break;
        case 4: concat_cuda<uint32_t>(p, a, b, d, stream); break;
        default: concat_cuda<uint64_t>(p, a, b, d, stream); break;
    }
}
