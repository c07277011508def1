#pragma once
// Which flash-attention kernel family computes a node on a device, and the device predicates the
// tensor-core cases share. All are pure functions of the node and the device: supports-op, the
// entry and the buffer type's allocation size ask the same question and get the same answer.
//
// Each decision has a form over an explicit device entry and architecture list (`_on`, `_in`),
// which tests drive with made-up devices, and the form over a device index or code that reads the
// process's device record and the compiled architectures.
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "nabla.h"

// The family code; the numbers are part of the interface (the allocation size switches on them).
enum nabla_cuda_fattn_kernel {
    NABLA_CUDA_FATTN_KERNEL_NONE = 0,        // not supported: the CPU computes the node
    NABLA_CUDA_FATTN_KERNEL_VEC = 100,       // vector kernels, one or two query columns
    NABLA_CUDA_FATTN_KERNEL_TILE = 200,      // tile kernels, devices without Turing tensor cores
    NABLA_CUDA_FATTN_KERNEL_MMA_F16 = 400,   // tensor-core kernels
};

// The family for a FLASH_ATTN_EXT or FLASH_ATTN_EXT_BANDED node. Beyond the family rules it
// answers NONE where the family would have to run a kernel variant that has no body or cannot
// start: a logit softcap on tensor cores other than DKQ = DV of 128, 256 or 512, a softcap on tile
// kernels with DV below 128, a 512/512 or 576/512 node whose GQA ratio has no tile configuration,
// and a tile launch whose block on a device below 750 exceeds the block its kernel is built for.
int nabla_cuda_fattn_select_kernel_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                      const nabla_tensor * dst);
// The same answer, NONE where the family's kernels for the node are not linked into this build:
// a tensor-core shape without its case, a tile head-size pair without its unit. What the device
// index form, supports-op and the entry answer, so a node never reaches a kernel the build lacks.
int nabla_cuda_fattn_select_linked_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                      const nabla_tensor * dst);
int nabla_cuda_fattn_select_kernel(int device, const nabla_tensor * dst);

// Supports-op for FLASH_ATTN_EXT nodes: the selection names a family.
bool nabla_cuda_flash_attn_ext_supported(int device, const nabla_tensor * dst);

// A FLASH_ATTN_EXT_BANDED node runs on the ordinary path with tensor cores: contiguous F32
// relative logits of at most 2^20 per row and one slice per sequence, no sinks, K and V not F32,
// DKQ = DV of 64 or 128, a device with Turing tensor cores.
bool nabla_cuda_fattn_banded_mma_applies_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                            const nabla_tensor * dst);
bool nabla_cuda_fattn_banded_mma_applies(int device, const nabla_tensor * dst);

// The long-KV rule of the tensor-core cases for a kernel of ncols1 x ncols2 columns: a mask over
// the whole of K, a bound n_kv_max on the positions a query visits, and a K long enough
// (at least max(4096, 2 * n_kv_max * cols)) for the sparse kernels to pay.
bool nabla_cuda_fattn_long_kv_applies_in(int cc, nabla_cuda_arch_list archs, const nabla_tensor * dst, int ncols1,
                                         int ncols2);
bool nabla_cuda_fattn_long_kv_applies(int cc, const nabla_tensor * dst, int ncols1, int ncols2);

// Column granularity of the tensor-core tile: 16 with Turing tensor cores, 32 without.
int nabla_cuda_fattn_mma_cols_granularity_in(int cc, nabla_cuda_arch_list archs);
int nabla_cuda_fattn_mma_cols_granularity(int cc);
