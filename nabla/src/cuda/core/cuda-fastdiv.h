#pragma once
// Division by a divisor known at launch: the host makes one (multiplier, shift, divisor) triple
// per divisor and launch (Granlund and Montgomery's round-up multiplier 2^32 + x), and kernels
// split flat indices with a multiply-high, an add and a shift instead of an integer division.
#include "base/nabla-host-device.h"

#include <vector_types.h>

#include <cstdint>

// x the multiplier, y the shift L = ceil(log2 d), z the divisor. d must lie in 1 .. 2^31: a larger
// divisor has no 32-bit multiplier, and both that and 0 are fatal.
uint3 nabla_cuda_fastdiv_init(uint64_t d_64);

// floor(n / d) for every 32-bit n. The sum of the high product and n needs 33 bits once n
// passes 2^31 (launchers hand kernels indices up to 2^32 - 1), so it is formed in 64 bits.
NABLA_HOST_DEVICE inline uint32_t nabla_cuda_fastdiv(uint32_t n, const uint3 fd) {
#if defined(__CUDA_ARCH__)
    const uint64_t hi = __umulhi(n, fd.x);
#else
    const uint64_t hi = ((uint64_t) n * fd.x) >> 32;
#endif
    return (uint32_t) ((hi + n) >> fd.y);
}

NABLA_HOST_DEVICE inline uint32_t nabla_cuda_fastmodulo(uint32_t n, const uint3 fd) {
    return n - nabla_cuda_fastdiv(n, fd) * fd.z;
}
