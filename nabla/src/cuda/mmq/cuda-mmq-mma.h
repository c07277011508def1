#pragma once
// The fragment layouts of the signed 8-bit tensor-core product of the quantized tile kernels, as
// host-device functions: which lane, register and byte hold which element of the 16x32 weight
// operand (A), the 32x8 activation operand (B) and the 16x8 int32 sums (C), and where each lane
// reads its operands in the shared tiles. The kernel takes its addresses from these functions;
// the tests run the same layouts on the host against the tile model's exact sums.
//
// One 16x8x32 product per (sub-block, row sub-tile, column sub-tile). From 8.0 it is one m16n8k32
// instruction; on 7.5 four m8n8k16 products, each on one register of A, one of B and a pair of C.
// The 8x8 matrix loads (device code, under nvcc) serve the float tile products as well.
#include "base/nabla-host-device.h"
#include "cuda-mmq-tile.h"

// m16n8k32, A (row-major, 4 registers of 4 bytes): register i, byte j of lane l holds row
// l / 4 + 8 (i mod 2) and value 4 (l mod 4) + j + 16 (i / 2) of the sub-block.
NABLA_HOST_DEVICE constexpr int mmq_frag_a_row(int lane, int i) { return lane / 4 + 8 * (i % 2); }
NABLA_HOST_DEVICE constexpr int mmq_frag_a_k(int lane, int i, int j) { return 4 * (lane % 4) + j + 16 * (i / 2); }

// m16n8k32, B (column-major, 2 registers of 4 bytes): register i, byte j of lane l holds value
// 4 (l mod 4) + j + 16 i of column l / 4.
NABLA_HOST_DEVICE constexpr int mmq_frag_b_k(int lane, int i, int j) { return 4 * (lane % 4) + j + 16 * i; }
NABLA_HOST_DEVICE constexpr int mmq_frag_b_col(int lane) { return lane / 4; }

// m16n8k32, C (4 int32 registers): register i of lane l holds row l / 4 + 8 (i / 2), column
// 2 (l mod 4) + i mod 2, the float accumulators' layout.
NABLA_HOST_DEVICE constexpr int mmq_frag_c_row(int lane, int i) { return mmq_acc_row(lane, i); }
NABLA_HOST_DEVICE constexpr int mmq_frag_c_col(int lane, int i) { return mmq_acc_col(lane, i); }

// m8n8k16 (A: 1 register, row l / 4, value 4 (l mod 4) + j; B: 1 register, value 4 (l mod 4) + j,
// column l / 4; C: 2 registers, row l / 4, column 2 (l mod 4) + i). Product q (0..3) of the
// four-product form covers rows 8 (q mod 2) .. + 7 and values 16 (q / 2) .. + 15: register q of
// the m16n8k32 A fragment, register q / 2 of B, registers 2 (q mod 2) and the next of C (the split
// nabla_cuda_mma_s8_m16n8k32 issues on 7.5).
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_a_row(int lane) { return lane / 4; }
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_a_k(int lane, int j) { return 4 * (lane % 4) + j; }
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_b_k(int lane, int j) { return 4 * (lane % 4) + j; }
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_b_col(int lane) { return lane / 4; }
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_c_row(int lane) { return lane / 4; }
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_c_col(int lane, int i) { return 2 * (lane % 4) + i; }
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_a_reg(int q) { return q; }
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_b_reg(int q) { return q / 2; }
NABLA_HOST_DEVICE constexpr int mmq_m8n8k16_c_reg(int q, int i) { return 2 * (q % 2) + i; }

// The four-matrix 8x8 load of 16-bit elements: lane l supplies the address of row l mod 8 of
// matrix l / 8 and receives in register m the 32-bit word l mod 4 of row l / 4 of matrix m.
NABLA_HOST_DEVICE constexpr int mmq_ldmatrix_source_lane(int lane, int m) { return 8 * m + lane / 4; }
NABLA_HOST_DEVICE constexpr int mmq_ldmatrix_word(int lane) { return lane % 4; }

// The A address of lane l for sub-block k of a 16-row sub-tile: tile row (base + l mod 16), word
// 8 k + 4 (l / 16). Matrices 0..3 are rows 0-7 and 8-15 of values 0-15, then of values 16-31.
NABLA_HOST_DEVICE constexpr int mmq_a_load_row(int lane) { return lane % 16; }
NABLA_HOST_DEVICE constexpr int mmq_a_load_word(int lane, int k) { return 8 * k + 4 * (lane / 16); }

// The B words of lane l for activation group g: column (base + l / 4), register i at word
// 4 + 8 g + 4 i + l mod 4 of the column's activation block.
NABLA_HOST_DEVICE constexpr int mmq_b_load_col(int lane) { return lane / 4; }
NABLA_HOST_DEVICE constexpr int mmq_b_load_word(int lane, int g, int i) { return 4 + 8 * g + 4 * i + lane % 4; }

#if defined(__CUDACC__) || defined(NABLA_CUDA_EMU)
#include "ptx/cuda-ptx-ldmatrix.cuh"
#include "ptx/cuda-ptx-mma.cuh"

// The matrix loads themselves over words of 8-bit values: four (or two) 8x8 matrices of 16-bit
// elements from shared memory; p is this lane's row address (lanes 16..31 are not used by the
// two-matrix form).
static __device__ __forceinline__ void mmq_ldmatrix_x4(int (&a)[4], const int * p) {
    nabla_cuda_ldmatrix_x4(reinterpret_cast<uint32_t(&)[4]>(a), reinterpret_cast<const half *>(p), false);
}

static __device__ __forceinline__ void mmq_ldmatrix_x2(int (&a)[2], const int * p) {
    nabla_cuda_ldmatrix_x2(reinterpret_cast<uint32_t(&)[2]>(a), reinterpret_cast<const half *>(p));
}
#endif
