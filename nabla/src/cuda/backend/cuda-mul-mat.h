#pragma once
// The matrix-product front: every unfused MUL_MAT and MUL_MAT_ID node arrives here from the
// operation switch and goes to the first product family that takes it, in a fixed order that ends
// in cuBLAS. An indexed product that no family takes whole is run as one product per expert over
// gathered activation rows (the expert-gather fallback), which reads the ids on the host. The
// choices are plain functions of the tensors and a device entry, asked of the families through a
// table of their tests, so they are testable with fake devices and fake families.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "nabla.h"
#include "ops/rows/cuda-getrows-plan.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The applicability tests of the families, as the path choice asks them.
struct nabla_cuda_mm_family_tests {
    bool (*mmvf)(const nabla_tensor * src0, int cc, int warp_size, int64_t ncols);
    bool (*mmf)(nabla_type type, int cc, int warp_size, const int64_t * ne, const size_t * nb, const size_t * nb_y,
                int64_t ncols, bool mul_mat_id);
    bool (*mmq_few)(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids, int cc);
    bool (*mmvq)(nabla_type type, int cc, int64_t ncols);
    int (*mmvq_mmid_max_batch)(nabla_type type, int cc);
    bool (*mmq)(nabla_type type, int cc, int64_t ncols, int64_t n_experts);
};

// The tests of this build's families.
const nabla_cuda_mm_family_tests & nabla_cuda_mm_family_tests_get();

enum class nabla_cuda_mm_path {
    mmvf,           // float matrix-vector
    mmvf_swapped,   // a single weight row: the activations as the matrix, the weights as the vector
    mmf,            // float tensor-core
    mmq_few,        // few-column quantized
    mmvq,           // quantized matrix-vector
    mmq,            // quantized tiles
    fp8,            // FP8 through cuBLASLt, cuBLAS when it declines
    cublas,
};

enum class nabla_cuda_mm_id_path {
    mmq_few,
    mmvq,
    mmvf,
    mmq,
    mmf,
    gather,   // the expert-gather fallback
};

// src0 is a view inside a compute buffer whose room there differs from its size (padded rows):
// the own kernels would read the padding as data.
bool nabla_cuda_mm_src0_padded_view(const nabla_tensor * src0);

// The path of MUL_MAT dst = src0^T * src1 on dev (the Hadamard transform is tried before it).
nabla_cuda_mm_path nabla_cuda_mul_mat_path(const nabla_tensor * src0, const nabla_tensor * src1,
                                           const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                           const nabla_cuda_mm_family_tests & tests = nabla_cuda_mm_family_tests_get());

// The single output row of a one-row product run as a matrix-vector product with the roles
// swapped (mmvf_swapped): dst's record with ne11 values in one row (same data).
nabla_tensor nabla_cuda_mm_swapped_dst(const nabla_tensor * dst, int64_t ne11);

// The path of a MUL_MAT_ID node on dev.
nabla_cuda_mm_id_path nabla_cuda_mul_mat_id_path(
    const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
    const nabla_cuda_mm_family_tests & tests = nabla_cuda_mm_family_tests_get());

// True when the node would run the expert-gather fallback (or its activations or result are not
// F32), which synchronises with the host and so cannot be captured in a CUDA graph.
bool nabla_cuda_mul_mat_id_needs_sync_on(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                         const nabla_cuda_mm_family_tests & tests = nabla_cuda_mm_family_tests_get());
// The same for compute capability cc with the current device's warp size.
bool nabla_cuda_mul_mat_id_needs_sync(const nabla_tensor * dst, int cc);

// The element type the fallback gathers the activations in: the weights' own for F32, BF16 and
// (on a fast-f16 device) F16 weights, F32 otherwise.
nabla_type nabla_cuda_mm_id_gather_type(nabla_type src0_type, int cc);

// The fallback's order of (token, slot) pairs, by expert: ids_to_sorted lists the activation row
// of each sorted pair (row r at src1 data + r * nb11), ids_from_sorted gives for pair
// i12 * n_expert_used + iex its position in that order, tokens_per_expert the pairs of each
// expert. ids_host holds the ids tensor (I32 [n_expert_used, n_tokens] with byte strides nb0,
// nb1); sis1 = src1 nb[2] / nb[1]. An id outside [0, n_experts) is fatal.
struct nabla_cuda_mm_ids_sorted {
    std::vector<int32_t> ids_to_sorted;
    std::vector<int32_t> ids_from_sorted;
    std::vector<int32_t> tokens_per_expert;
};
nabla_cuda_mm_ids_sorted nabla_cuda_mm_ids_sort_host(const void * ids_host, size_t nb0, size_t nb1, int64_t n_experts,
                                                     int64_t n_tokens, int64_t n_expert_used, int64_t ne11,
                                                     int64_t sis1);

// One expert's product of the fallback: its weight matrix (a view of src0), its gathered
// activations and its sorted results, as records for nabla_cuda_mul_mat.
struct nabla_cuda_mm_id_slice {
    int64_t expert;
    nabla_tensor src0;
    nabla_tensor src1;
    nabla_tensor dst;
};
// The products of the experts that have pairs, in expert order, over the sorted buffers.
std::vector<nabla_cuda_mm_id_slice> nabla_cuda_mm_id_slices(const nabla_tensor * dst, nabla_type t,
                                                            const std::vector<int32_t> & tokens_per_expert,
                                                            void * src1_sorted, void * dst_sorted);

void nabla_cuda_mul_mat(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                        nabla_tensor * dst);
void nabla_cuda_mul_mat_id(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
