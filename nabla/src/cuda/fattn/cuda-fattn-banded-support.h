#pragma once
// Whether the CUDA backend computes a FLASH_ATTN_EXT_BANDED node: on the ordinary attention road
// with tensor cores (the banded rule of the selection), or with the banded kernels, which read
// F32, F16 and BF16 keys and values and half-precision copies of the quantized types that have a
// strided converter.
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "nabla.h"

// A quantized type with a strided half-precision converter.
bool nabla_cuda_fattn_banded_f16_convertible(nabla_type type);

bool nabla_cuda_flash_attn_ext_banded_supported_on(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                                   const nabla_tensor * dst);
// On device `device`, what this build computes (nabla_cuda_flash_attn_ext_banded_linked_on): what the
// device's supports-op answers and the entry requires.
bool nabla_cuda_flash_attn_ext_banded_supported(int device, const nabla_tensor * dst);
