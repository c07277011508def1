#pragma once
// Where the half-precision copies of K and V go: in the attention node's own allocation, behind
// its output, each copy at the next multiple of 128 bytes. The buffer type reserves the room with
// the allocation size below and the launcher writes the copies where the layout puts them, so
// both come from the same rule.
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>

// Device addresses (offsets from 0 while the node has no data yet); K and V are 0 when not copied.
struct fattn_f16_extra {
    uint64_t K;     // the copy of K
    uint64_t V;     // the copy of V, K's when V shares K's storage
    uint64_t end;   // the first byte after the output and the copies
};

// V reads exactly K's bytes: it starts at K's first byte (same tensor or view source, same offset)
// with K's type and K's row, head and sequence strides, and spans no more rows, heads or sequences,
// so one copy serves both. Any other view of K needs its own copy.
bool nabla_cuda_fattn_v_shares_k(const nabla_tensor * K, const nabla_tensor * V);

// The copies a node gets when the kernels ask for half-precision K (need_f16_K) and V; a source
// already F16 is not copied.
fattn_f16_extra nabla_cuda_fattn_kv_conv_layout(const nabla_tensor * dst, bool need_f16_K, bool need_f16_V);

// Bytes the node's allocation takes, output and copies, for the copies the family the selection
// chooses on the device asks for. The form over a device index is the buffer type's
// (core/cuda-fattn-alloc-size.h).
size_t nabla_cuda_flash_attn_ext_alloc_size_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                               const nabla_tensor * dst);
