// The hyper-connection kernels: comb (one thread per token), pre by full mode, post by comb and
// logits form.
#include "core/cuda-launch.cuh"
#include "ptx/cuda-ptx-pdl.cuh"
#include "cuda-dsv4-hc.h"

static __global__ void dsv4_hc_comb_f32(const nabla_cuda_hc_comb_args a) {
    nabla_cuda_wait_previous_kernel();
    nabla_cuda_hc_comb_token(a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

template <bool full> static __global__ void dsv4_hc_pre_f32(const nabla_cuda_hc_pre_args a) {
    nabla_cuda_wait_previous_kernel();
    nabla_cuda_hc_pre_elem<full>(a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

template <bool has_comb, bool post_from_logits>
static __global__ void dsv4_hc_post_f32(const nabla_cuda_hc_post_args a) {
    nabla_cuda_wait_previous_kernel();
    nabla_cuda_hc_post_elem<has_comb, post_from_logits>(a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

void dsv4_hc_comb_launch(const nabla_cuda_hc_plan<nabla_cuda_hc_comb_args> & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(dsv4_hc_comb_f32, params, p.args);
}

template <bool full>
void dsv4_hc_pre_launch(const nabla_cuda_hc_plan<nabla_cuda_hc_pre_args> & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(dsv4_hc_pre_f32<full>, params, p.args);
}

template <bool has_comb, bool post_from_logits>
void dsv4_hc_post_launch(const nabla_cuda_hc_post_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(dsv4_hc_post_f32<has_comb, post_from_logits>, params, p.args);
}

template void dsv4_hc_pre_launch<false>(const nabla_cuda_hc_plan<nabla_cuda_hc_pre_args> &, cudaStream_t);
template void dsv4_hc_pre_launch<true>(const nabla_cuda_hc_plan<nabla_cuda_hc_pre_args> &, cudaStream_t);
template void dsv4_hc_post_launch<false, false>(const nabla_cuda_hc_post_plan &, cudaStream_t);
template void dsv4_hc_post_launch<false, true>(const nabla_cuda_hc_post_plan &, cudaStream_t);
template void dsv4_hc_post_launch<true, false>(const nabla_cuda_hc_post_plan &, cudaStream_t);
template void dsv4_hc_post_launch<true, true>(const nabla_cuda_hc_post_plan &, cudaStream_t);
