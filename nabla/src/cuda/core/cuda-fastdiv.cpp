/*
 * Turns a divisor into the multiplier and shift that kernels divide with.
 */
#include "cuda-fastdiv.h"

#include "nabla.h"

#include <limits>

uint3 nabla_cuda_fastdiv_init(uint64_t d_64) {
    NABLA_ASSERT(d_64 != 0);
    NABLA_ASSERT(d_64 <= std::numeric_limits<uint32_t>::max());
    const uint32_t d = (uint32_t) d_64;
    uint32_t L = 0;
    while (L < 32 && (uint64_t(1) << L) < d) {
        L++;
    }
    if (L == 32) {
        NABLA_ABORT("undefined behavior in fastdiv");
    }
    // For d = 7, L is 3 and mp is floor(2^32 / 7) + 1 = 613566757.
    const uint32_t mp = (uint32_t) ((((uint64_t(1) << L) - d) << 32) / d + 1);
    uint3 t;
    t.x = mp;
    t.y = L;
    t.z = d;
    return t;
}
