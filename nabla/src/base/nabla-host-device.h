#pragma once
// Marks small value functions that CUDA kernels call too: host-device under nvcc, nothing for the
// host compiler, so the CPU build compiles exactly the same code.
#if defined(__CUDACC__)
#define NABLA_HOST_DEVICE __host__ __device__
#else
#define NABLA_HOST_DEVICE
#endif
