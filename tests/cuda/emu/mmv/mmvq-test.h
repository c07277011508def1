#pragma once
// The quantized matrix-vector entry's device services on the emulator, for the programs that run
// the entry's own steps: the same quantizer and launcher table the runtime uses, the kernels run by
// the emulator; the queued instances are recorded.
#include "mm-test.h"
#include "mmv/cuda-mmvq-entry.h"
#include "mmv/cuda-mmvq-kernels.h"
#include "ops/convert/cuda-quantize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace emu_mmvq {

struct device_ops : nabla_cuda_mmvq_device_ops {
    emu_mm::host_pool scratch;
    std::vector<nabla_cuda_mmvq_key> keys;
    cudaStream_t stream() override { return nullptr; }
    nabla_cuda_pool & pool() override { return scratch; }
    void clear(void * at, size_t n, cudaStream_t) override { std::memset(at, 0, n); }
    void quantize_q8_1(const nabla_cuda_q8_1_request & q, void * vy, cudaStream_t s) override {
        nabla_cuda_quantize_q8_1(q.x, vy, q.ne00, q.s01, q.s02, q.s03, q.ne0, q.ne1, q.ne2, q.ne3, s);
    }
    void queue(const nabla_cuda_mmvq_launch_plan & plan, cudaStream_t s) override {
        keys.push_back(plan.key);
        const nabla_cuda_mmvq_launch_fn fn = nabla_cuda_mmvq_launcher(plan.key);
        ASSERT_NE(fn, nullptr);
        fn(plan, s);
    }
};

}   // namespace emu_mmvq
