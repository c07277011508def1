// Output instances for token counts 1 to 8.
#include "cuda-loop-ctrl-kernels.cuh"

template void loop_ctrl_out_launch<1>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
template void loop_ctrl_out_launch<2>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
template void loop_ctrl_out_launch<3>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
template void loop_ctrl_out_launch<4>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
template void loop_ctrl_out_launch<5>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
template void loop_ctrl_out_launch<6>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
template void loop_ctrl_out_launch<7>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
template void loop_ctrl_out_launch<8>(const nabla_cuda_loop_ctrl_args &, dim3, dim3, cudaStream_t);
