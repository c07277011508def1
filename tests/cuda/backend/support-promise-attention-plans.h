// The attention entries' planners, behind a function of their own: their family's headers cannot
// share a translation unit with the element-wise families'.
#pragma once

#include "core/cuda-device-info.h"
#include "nabla.h"
#include "support-promise-norm-rope-plans.h"

#include <vector>

// Plans a FLASH_ATTN_EXT or FLASH_ATTN_EXT_BANDED node on dev as its entry does (the family the
// selection names, its checks and every kernel it queues), adding each launch to out; false for
// any other operation. A planner's fatal check stops the process.
bool support_promise_plan_attention(const nabla_tensor * node, const nabla_cuda_device_entry & dev,
                                    std::vector<support_promise_launch> & out);
