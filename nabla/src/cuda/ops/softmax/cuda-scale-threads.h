#pragma once
// What one thread of the SCALE kernel does, written once for the device and the host: element i
// of x (unravelled through the fast-division triples) into the same place of dst.
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-cpy-elem.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "cuda-scale.h"

template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_scale_thread(uint32_t i, const typename nabla_cuda_elem<type>::storage * x,
                                                      typename nabla_cuda_elem<type>::storage * dst, float scale,
                                                      float bias, uint32_t k, uint3 ne0_fd, uint3 ne1_fd, uint3 ne2_fd,
                                                      uint32_t s01, uint32_t s02, uint32_t s03, uint32_t s1,
                                                      uint32_t s2, uint32_t s3) {
    if (i >= k) {
        return;
    }
    const uint32_t t = nabla_cuda_fastdiv(i, ne0_fd);
    const uint32_t i0 = i - t * ne0_fd.z;
    const uint32_t u = nabla_cuda_fastdiv(t, ne1_fd);
    const uint32_t i1 = t - u * ne1_fd.z;
    const uint32_t i3 = nabla_cuda_fastdiv(u, ne2_fd);
    const uint32_t i2 = u - i3 * ne2_fd.z;
    const uint64_t src = (uint64_t) i0 + (uint64_t) i1 * s01 + (uint64_t) i2 * s02 + (uint64_t) i3 * s03;
    const uint64_t out = (uint64_t) i0 + (uint64_t) i1 * s1 + (uint64_t) i2 * s2 + (uint64_t) i3 * s3;
    const float v = nabla_cuda_elem_to_f32<type>(x[src]);
    dst[out] = nabla_cuda_elem_from_f32<type>(nabla_cuda_fma(v, scale, bias));
}
