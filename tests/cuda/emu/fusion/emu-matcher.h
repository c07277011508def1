#pragma once
// The fusion matcher's match step as the emulator programs run it: the emulated device in the
// matcher's environment, and product-family decisions that take no product (the programs run the
// model-level patterns, whose kernels they link; a product pattern would need the product's).
#include "emu-runtime.h"
#include "family-test.h"
#include "fusion/cuda-fusion.h"
#include "fusion/cuda-mm-fusion.h"

namespace emu_test {

inline const nabla_cuda_mm_fusion_decisions & no_products() {
    static const nabla_cuda_mm_fusion_decisions d = {
        {[](const nabla_tensor *, int, int, int64_t) { return false; },
         [](nabla_type, int, int, const int64_t *, const size_t *, const size_t *, int64_t, bool) { return false; },
         [](const nabla_tensor *, const nabla_tensor *, const nabla_tensor *, int) { return false; },
         [](nabla_type, int, int64_t) { return false; }, [](nabla_type, int) { return 0; },
         [](nabla_type, int, int64_t, int64_t) { return false; }},
        [](nabla_type, int32_t, int64_t, int64_t, int64_t, const nabla_cuda_device_entry &) { return false; },
        [](int) { return false; },
    };
    return d;
}

// The match step at node t of g on the emulated device.
inline nabla_cuda_fusion_match match_on_emulated_device(const nabla_cgraph * g, const nabla_tensor * t) {
    static const nabla_cuda_device_entry dev = nabla_emu_device();
    nabla_cuda_fusion_env env;
    env.dev = &dev;
    env.decisions = &no_products();
    return nabla_cuda_fusion_match_at(g, at(g, t), env);
}

}   // namespace emu_test
