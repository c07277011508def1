// The norm and rotation families' planners, behind a function of their own: the norm thread
// headers and the broadcast family's name a record alike, so they cannot share one translation unit.
#pragma once

#include "nabla.h"

#include <cstddef>
#include <cstdint>

struct support_promise_launch {
    uint64_t grid[3];
    uint64_t block[3];
    size_t shared = 0;   // dynamic shared bytes
};

// Plans a NORM, RMS_NORM, RMS_NORM_BACK, L2_NORM, GROUP_NORM, ROPE or ROPE_BACK node as its entry
// does; false for any other.
bool support_promise_plan_norm_rope(const nabla_tensor * node, support_promise_launch & out);
