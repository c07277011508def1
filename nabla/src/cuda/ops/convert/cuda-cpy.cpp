/*
 * Carries out the planner's decision as one asynchronous device copy or kernel launch on the
 * context's current stream, with duplication being the same copy from the destination's first
 * source.
 */
#include "cuda-cpy.h"

#include "cuda-cpy-plan.h"

void nabla_cuda_cpy(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, nabla_tensor * src1) {
    const nabla_cuda_cpy_plan plan = nabla_cuda_plan_cpy(src0, src1);
    cudaStream_t main_stream = stream_current(ctx);
    const char * src0_ddc = (const char *) src0->data;
    char * src1_ddc = (char *) src1->data;
    // The plan's pair is null for the two memory copies, so only the kernel paths may dereference
    // it.
    switch (plan.path) {
        case nabla_cuda_cpy_path::memcpy:
            CUDA_CHECK(cudaMemcpyAsync(src1_ddc, src0_ddc, nabla_nbytes(src0), cudaMemcpyDeviceToDevice, main_stream));
            return;
        case nabla_cuda_cpy_path::memcpy_2d: {
            const size_t mc_dpitch = plan.dst_pitch, mc_spitch = plan.src_pitch;
            const size_t mc_width = plan.width, mc_height = plan.height;
            // The default kind lets CUDA infer the direction from the pointers.
            CUDA_CHECK(cudaMemcpy2DAsync(src1_ddc, mc_dpitch, src0_ddc, mc_spitch, mc_width, mc_height,
                                         cudaMemcpyDefault, main_stream));
            return;
        }
        case nabla_cuda_cpy_path::contiguous: plan.pair->contiguous(src0_ddc, src1_ddc, plan.args, main_stream); return;
        case nabla_cuda_cpy_path::strided: plan.pair->strided(src0_ddc, src1_ddc, plan.args, main_stream); return;
        case nabla_cuda_cpy_path::tile: plan.pair->tile(src0_ddc, src1_ddc, plan.args, main_stream); return;
        // Both directions share one entry, since the pair found for the two types already fixes
        // which way the blocks are converted.
        case nabla_cuda_cpy_path::quantize:
        case nabla_cuda_cpy_path::dequantize: plan.pair->blocks(src0_ddc, src1_ddc, plan.args, main_stream); return;
    }
}

void nabla_cuda_dup(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { nabla_cuda_cpy(ctx, dst->src[0], dst); }
