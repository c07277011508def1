#pragma once
// The fusion matcher's match step as the emulator programs run it: the emulated device in the
// matcher's environment, and product-family decisions the program states: none takes a product
// (the model-level patterns), or the quantized matrix-vector family takes the quantized ones.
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

// Decisions under which the quantized matrix-vector family takes a product of quantized weights
// over at most 8 columns (and 8 tokens of experts), and no other family one.
inline const nabla_cuda_mm_fusion_decisions & quantized_vector_products() {
    static const nabla_cuda_mm_fusion_decisions d = [] {
        nabla_cuda_mm_fusion_decisions r = no_products();
        r.families.mmvq = [](nabla_type type, int, int64_t ncols) { return nabla_is_quantized(type) && ncols <= 8; };
        r.families.mmvq_mmid_max_batch = [](nabla_type, int) { return 8; };
        return r;
    }();
    return d;
}

// The match step at node t of g on the emulated device.
inline nabla_cuda_fusion_match match_on_emulated_device(const nabla_cgraph * g, const nabla_tensor * t,
                                                        const nabla_cuda_mm_fusion_decisions & d = no_products()) {
    static const nabla_cuda_device_entry dev = nabla_emu_device();
    nabla_cuda_fusion_env env;
    env.dev = &dev;
    env.decisions = &d;
    return nabla_cuda_fusion_match_at(g, at(g, t), env);
}

}   // namespace emu_test
