#pragma once
// The architecture a kernel's device pass is compiled for, the stop of a kernel entry that has no
// device code there, and the launch's dynamic shared memory.

#include <cstdio>

#if defined(__CUDA_ARCH__)
#define NABLA_CUDA_DEVICE_ARCH __CUDA_ARCH__
#ifndef NABLA_CUDA_ARCH_TEXT
#error "the build passes its architectures as NABLA_CUDA_ARCH_TEXT (\"890,1200\")"
#endif
#else
#define NABLA_CUDA_DEVICE_ARCH 0   // the host pass never runs kernel bodies
#endif

// An entry the selection keeps nodes away from on this architecture: a node that reaches it
// anyway stops loudly, naming the kernel, the architecture and the build's list.
#define NABLA_CUDA_NO_DEVICE_CODE(name)                                                                        \
    do {                                                                                                       \
        printf("%s:%d: ERROR: CUDA kernel %s has no device code compatible with CUDA arch %d. nabla-cuda was " \
               "compiled for: %s\n",                                                                           \
               __FILE__, __LINE__, name, NABLA_CUDA_DEVICE_ARCH, NABLA_CUDA_ARCH_TEXT);                        \
        __trap();                                                                                              \
    } while (0)

// The launch's dynamic shared memory as an array of T. The tests' host emulator gives every launch
// an allocation of exactly its bytes instead.
// The aligned form states an alignment the kernel's matrix loads need (the emulator's allocation
// is aligned for any of them).
#if defined(NABLA_CUDA_EMU)
#define NABLA_CUDA_DYNAMIC_SHARED(T, name)                NABLA_EMU_DYNAMIC_SHARED(T, name)
#define NABLA_CUDA_DYNAMIC_SHARED_ALIGNED(T, name, align) NABLA_EMU_DYNAMIC_SHARED(T, name)
#else
#define NABLA_CUDA_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#define NABLA_CUDA_DYNAMIC_SHARED_ALIGNED(T, name, align) \
    extern __shared__ __align__(align)                    \
    T name[]
#endif
