#pragma once
// The snake activation y = x + gain * sin^2(freq * x), freq and gain one value per channel, as one
// kernel in place of the five nodes MUL, SIN, SQR, MUL, ADD the audio decoders build. x is [T, C]
// (C channels of T samples) in F32, F16 or BF16; each element is computed in float and rounded
// once. The operand test and the plan are host functions; what one thread computes is written once
// for the device and the host.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-cpy-elem.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "cuda-unary-elem.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <stdint.h>

struct nabla_cuda_snake_operands {
    const nabla_tensor * x;
    const nabla_tensor * freq;
    const nabla_tensor * gain;
};

// Whether the five nodes (MUL, SIN, SQR, MUL, ADD, in order) compute the snake activation of one x
// with per-channel F32 freq and gain, and if so which tensors those are. What the graph around the
// run must also hold (one consumer each, no view, no graph output inside) the caller tests.
bool nabla_cuda_snake_match(const nabla_tensor * const nodes[5], nabla_cuda_snake_operands * out);

struct nabla_cuda_snake_plan {
    nabla_type type;   // x's, which names the kernel instance
    int T, C;
    int total;    // T * C
    uint3 T_fd;   // fast-division triple of T: element i is in channel i / T
    dim3 grid;    // ceil(total / 256) blocks of 256 threads
};

// Fatal when T is 0 ("d_64 != 0") or does not fit 31 bits ("d_64 <= ..."), when T * C does not fit
// an int ("total <= INT32_MAX"), and on an element type without a kernel ("snake: unsupported
// type").
nabla_cuda_snake_plan nabla_cuda_plan_snake(const nabla_tensor * x);

// One element: the sine, its square times the gain added to x by one fused multiply-add, the
// result rounded once to the element type.
template <int type>
NABLA_HOST_DEVICE inline typename nabla_cuda_elem<type>::storage nabla_cuda_snake_elem(
    typename nabla_cuda_elem<type>::storage x, float freq, float gain) {
    const float v = nabla_cuda_elem_to_f32<type>(x);
    const float s = nabla_cuda_fsin(v * freq);
    return nabla_cuda_elem_from_f32<type>(nabla_cuda_fma(nabla_cuda_mul_rn(s, s), gain, v));
}

// What the thread of element i does; nothing at i >= total. The index arrives in 64 bits: the last
// block of a total just below 2^31 reaches past the int range.
template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_snake_thread(const typename nabla_cuda_elem<type>::storage * x,
                                                      const float * freq, const float * gain,
                                                      typename nabla_cuda_elem<type>::storage * dst, int total,
                                                      uint3 T_fd, int64_t i) {
    if (i >= total) {
        return;
    }
    const uint32_t c = nabla_cuda_fastdiv((uint32_t) i, T_fd);
#if defined(__CUDA_ARCH__)
    dst[i] = nabla_cuda_snake_elem<type>(__ldg(x + i), __ldg(freq + c), __ldg(gain + c));
#else
    dst[i] = nabla_cuda_snake_elem<type>(x[i], freq[c], gain[c]);
#endif
}

// The instances (snake-f32.cu, snake-f16.cu, snake-bf16.cu), by element type.
template <int type>
void snake_cuda(const void * x, const float * freq, const float * gain, void * dst, const nabla_cuda_snake_plan & p,
                cudaStream_t stream);
template <int type> const void * nabla_cuda_snake_kernel();

// The fused run's entry: freq and gain from the run's MUL nodes, dst the ADD node.
void nabla_cuda_op_snake(nabla_backend_cuda_context & ctx, const nabla_tensor * x, const nabla_tensor * freq,
                         const nabla_tensor * gain, nabla_tensor * dst);
