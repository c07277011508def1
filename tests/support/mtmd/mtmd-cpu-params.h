#pragma once
// The projector load parameters the multimodal tests start from: the CPU backend, one thread, no
// warmup run (a test changes what it checks on top of these).
#include "mtmd.h"

namespace tarn_test {

inline mtmd_context_params mtmd_cpu_test_params() {
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.warmup = false;
    p.n_threads = 1;
    return p;
}

}   // namespace tarn_test
