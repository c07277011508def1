// SLEEP: a timed busy wait on thread 0 (the other threads return at once).
#include "ops.h"

void nabla_compute_forward_sleep(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    // a busy wait: the node measures the clock, it does not give the core away
    const int64_t t0 = nabla_time_us();
    const int64_t us = (int64_t) dst->op_params[0];
    while (nabla_time_us() < t0 + us) {
    }
}
