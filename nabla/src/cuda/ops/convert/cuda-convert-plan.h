#pragma once
// The launch decisions of the conversions as plain host functions: which kernel family serves a
// (source, destination) pair, and the grid each family launches.
#include "cuda-convert-threads.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>

// V contiguous plain, S strided plain, G strided generic dequantizer, C contiguous generic,
// D dedicated dequantizer of the type, H shared-memory q8_0 to f16.
enum class nabla_cuda_convert_family {
    none,
    V,
    S,
    G,
    C,
    D,
    H
};

// The family the getter of `dst` (f16, bf16 or f32; strided or not) hands out for `src` on a
// device of compute capability cc (cc matters for q8_0 to f16 only).
nabla_cuda_convert_family nabla_cuda_convert_choice(nabla_type src, nabla_type dst, bool strided, int cc);

// Whether the shared-memory q8_0 to f16 kernel may run on a device of compute capability cc:
// the highest compiled architecture not above cc is 600 or more, or cc is of the second device
// family (0x100000 .. 0xFFFFFF) and at least 1049360.
bool nabla_cuda_q8_0_f16_fast(int cc);

// Vector path of family V: k a multiple of 4 and both addresses aligned to four elements.
bool nabla_cuda_convert_vec4_applies(int64_t k, const void * x, size_t src_size, const void * y, size_t dst_size);
// Grid of families S (values_per_thread 1) and G (2): 256 threads, y and z capped at 65535.
nabla_cuda_grid nabla_cuda_strided_grid(int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne03, int values_per_thread);

// Family H for k values: 32 threads per CUDA block of 2048 values; unchecked when k is a
// multiple of 2048. At 2^32 values or more (its indices are 32-bit), or when the source or the
// destination is not 4-byte aligned (it moves 4-byte words), the conversion runs as family C.
struct nabla_cuda_q8_0_f16_plan {
    bool generic;
    bool checked;
    int64_t blocks;
};
nabla_cuda_q8_0_f16_plan nabla_cuda_plan_q8_0_f16(int64_t k, const void * x, const void * y);

// Launch shape of the dedicated dequantizer of a type (family D); {0, 0} for a type without one.
nabla_cuda_dequant_shape nabla_cuda_dequant_shape_of(nabla_type type, int64_t k);
