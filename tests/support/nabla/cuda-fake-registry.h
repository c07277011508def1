#pragma once
// A CUDA registry built over fake GPUs (the probe of cuda-fake-probe.h), so that device objects and
// their slots run on a machine without a GPU.
#include "cuda-fake-probe.h"
#include "backend/cuda-reg.h"

namespace tarn_test {

struct fake_cuda_registry {
    fake_probe probe;
    nabla_cuda_device_info info{};
    nabla_backend_reg reg{};
    nabla_backend_cuda_reg_context ctx;

    void build(const char * devices_env, int min_batch = 32) {
        info = nabla_cuda_discover(probe, devices_env, false);
        nabla_backend_cuda_reg_build(reg, ctx, info, probe, min_batch);
    }
    // The same over a build for the architectures `archs` instead of this one's.
    void build_for(nabla_cuda_arch_list archs, const char * devices_env = nullptr, int min_batch = 32) {
        info = nabla_cuda_discover_for(probe, devices_env, false, archs);
        nabla_backend_cuda_reg_build(reg, ctx, info, probe, min_batch);
    }
    nabla_backend_dev_t dev(size_t i) { return nabla_backend_reg_dev_get(&reg, i); }
};

}   // namespace tarn_test
