// The convolution, sequence-state, selection, training, gradient and library-node families'
// planners, behind a function of their own: their headers cannot share a translation unit with the
// element-wise ones'.
#pragma once

#include "core/cuda-device-info.h"
#include "nabla.h"
#include "support-promise-norm-rope-plans.h"

#include <vector>

// Plans a node of those families on dev as its entry does, adding each launch to out; false for
// an operation of another family. A planner's fatal check stops the process.
bool support_promise_plan_sequence(const nabla_tensor * node, const nabla_cuda_device_entry & dev,
                                   std::vector<support_promise_launch> & out);
