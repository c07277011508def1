#pragma once
// Called first by a kernel that may be launched programmatically dependent (nabla_cuda_kernel_launch):
// it may start before its predecessor on the stream has finished, so nothing is read before that
// one's results are visible. A no-op below compute capability 9.0, after an ordinary launch and on
// the host emulator (whose kernels run one after another).

__device__ __forceinline__ void nabla_cuda_wait_previous_kernel() {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900 && !defined(NABLA_CUDA_EMU)
    asm volatile("griddepcontrol.wait;" ::: "memory");
#endif
}
