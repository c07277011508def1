#pragma once
// Every kernel an unfused MUL_MAT or MUL_MAT_ID node would launch on a device, planned by the
// product families' own plan functions in the order their entries call them, without a CUDA call:
// so that supports-op can ask the planners themselves whether a node plans, and tests can check
// the launches against the device's limits.
#include "core/cuda-device-info.h"
#include "cuda-mul-mat.h"
#include "nabla.h"

#include <vector_types.h>

#include <cstddef>
#include <vector>

// One launch: grid, block and dynamic shared bytes.
struct nabla_cuda_mm_launch {
    dim3 grid;
    dim3 block;
    size_t shared = 0;
};

// The path tests answered for dev rather than for the current device (its multiprocessors and
// opt-in shared memory); the table stays valid until the next call on this thread.
const nabla_cuda_mm_family_tests & nabla_cuda_mm_family_tests_for(const nabla_cuda_device_entry & dev);

// The launches of the node on dev, through the path the selector picks there. The expert-gather
// fallback's split of pairs among experts is the ids' (data): it is planned for every pair on one
// expert and for one pair on each. A planner's fatal check stops the process, as in the entry.
std::vector<nabla_cuda_mm_launch> nabla_cuda_mm_plan_launches(const nabla_tensor * dst,
                                                              const nabla_cuda_device_entry & dev);

// Whether the node plans on dev without a fatal check, into launches within the device's grid,
// block and opt-in shared-memory limits: the planners' own checks, asked without stopping.
bool nabla_cuda_mm_plans_on(const nabla_tensor * dst, const nabla_cuda_device_entry & dev);
