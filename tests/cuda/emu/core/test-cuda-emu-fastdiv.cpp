// Fast division on the emulator: the device's multiply-high form of nabla_cuda_fastdiv and
// nabla_cuda_fastmodulo, with the host's triples, against exact division for divisors from 1 to
// 2^31 and dividends over the whole 32-bit range (both ends, around multiples of the divisor).
#include "emu-device.h"

#include "core/cuda-fastdiv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

__global__ void divide(const uint32_t * n, uint3 fd, uint32_t * q, uint32_t * r, int count) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) {
        q[i] = nabla_cuda_fastdiv(n[i], fd);
        r[i] = nabla_cuda_fastmodulo(n[i], fd);
    }
}

TEST(CudaEmuFastdiv, EqualsExactDivision) {
    std::mt19937_64 rng(51);
    std::vector<uint64_t> divisors = {
        1, 2, 3, 5, 7, 31, 32, 33, 255, 256, 1000, 65535, 65536, 65537, 1u << 20, (1u << 31) - 1, 1u << 31};
    for (int i = 0; i < 16; ++i) {
        divisors.push_back(1 + rng() % (1u << 31));
    }
    for (uint64_t d : divisors) {
        SCOPED_TRACE(d);
        std::vector<uint32_t> n = {0, 1, UINT32_MAX, UINT32_MAX - 1, 1u << 31, (1u << 31) - 1};
        for (uint64_t m : {d, 2 * d, d * (UINT32_MAX / d)}) {
            for (int64_t k = -1; k <= 1; ++k) {
                const int64_t v = (int64_t) m + k;
                if (v >= 0 && v <= UINT32_MAX) {
                    n.push_back((uint32_t) v);
                }
            }
        }
        for (int i = 0; i < 100; ++i) {
            n.push_back((uint32_t) rng());
        }
        std::vector<uint32_t> q(n.size()), r(n.size());
        ASSERT_TRUE(nabla_emu::launch(divide, dim3((unsigned) (n.size() + 63) / 64), dim3(64), 0, n.data(),
                                      nabla_cuda_fastdiv_init(d), q.data(), r.data(), (int) n.size()));
        for (size_t i = 0; i < n.size(); ++i) {
            EXPECT_EQ(q[i], n[i] / d) << n[i];
            EXPECT_EQ(r[i], n[i] % d) << n[i];
        }
    }
}

}   // namespace
