#pragma once
// The per-column-count units of the float tensor-core products (template-instances/mmf-c<n>.cu):
// each holds the 32-row case of f32, f16 and bf16 weights for its column count, and reports its
// kernels by name for the link table.
#include "cuda-mmf.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <string>
#include <vector>

// The element type of the weights' tiles: one float, or a pair of half or bfloat16 values.
template <typename T> struct nabla_cuda_mmf_type_of;
template <> struct nabla_cuda_mmf_type_of<float> { static constexpr nabla_type value = NABLA_TYPE_F32; };
template <> struct nabla_cuda_mmf_type_of<__half2> { static constexpr nabla_type value = NABLA_TYPE_F16; };
template <> struct nabla_cuda_mmf_type_of<__nv_bfloat162> { static constexpr nabla_type value = NABLA_TYPE_BF16; };

// The unit of `cols` columns for weights of T (the type case's entry).
template <typename T, int cols> void nabla_cuda_mmf_unit(const nabla_cuda_mmf_args & a);

// A kernel of a unit: its name ("mul_mat_f<__half2, 32, 14, 4>") and host entry.
struct nabla_cuda_mmf_kernel_entry {
    std::string name;
    const void * fn;
};
template <int cols> void nabla_cuda_mmf_unit_kernels(std::vector<nabla_cuda_mmf_kernel_entry> & out);

// Every kernel of the 16 units, unit by unit.
const std::vector<nabla_cuda_mmf_kernel_entry> & nabla_cuda_mmf_kernels();

// The name of a kernel instance.
std::string nabla_cuda_mmf_kernel_label(bool ids, nabla_type type, int rows_per_block, int cols_per_block, int nwarps);
