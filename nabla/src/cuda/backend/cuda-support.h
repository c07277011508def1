#pragma once
// What a CUDA device answers the scheduler: whether it computes a node, whether it uses tensors of
// a buffer type directly, and whether moving a node to it pays when its weights sit in host memory.
// Each answer is a pure function of the device's entry and index, the node and the switches passed
// in; the device slots call them with the real entry. A node is supported only when its operation's
// conditions hold, the kernels of this build take its types and layout (their planners stop on
// anything else), and the operation switch has a row that takes it to its entry.
#include "core/cuda-device-info.h"
#include "cuda-op-switch.h"
#include "backend/nabla-backend-impl.h"
#include "nabla.h"

// The operation's own conditions and what its kernels take (sources on other devices and the switch
// rows aside).
bool nabla_cuda_op_conditions_hold(const nabla_cuda_device_entry & entry, const nabla_tensor * node);

// No source in a CUDA buffer of another device, an operation code in range, its conditions, and a
// row of table t.
bool nabla_cuda_supports_op_with(const nabla_cuda_op_table & t, const nabla_cuda_device_entry & entry, int device,
                                 const nabla_tensor * node);
// The same over this build's operation switch.
bool nabla_cuda_supports_op(const nabla_cuda_device_entry & entry, int device, const nabla_tensor * node);

// The device's own buffer type; also the pinned host buffer type on an integrated device while
// pinning is on (no_pinned: NABLA_CUDA_NO_PINNED).
bool nabla_cuda_supports_buft(const nabla_cuda_device_entry & entry, int device, nabla_backend_buffer_type_t buft,
                              bool no_pinned);

// Whether a node whose weights are in host memory is worth computing here, with min the device's
// minimum batch (NABLA_OP_OFFLOAD_MIN_BATCH, 32 when unset): products by their batch columns, GET_ROWS
// never unless min is below 1, the rest by their row count.
bool nabla_cuda_offload_op(int min_batch, const nabla_tensor * node);
