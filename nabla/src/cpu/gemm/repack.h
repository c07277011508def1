#pragma once
// Repacked weights: the "CPU_REPACK" buffer type rewrites quantized weight matrices at upload
// into records that hold the same block of C consecutive rows side by side, so that the kernels
// below produce C output columns per pass. Activations are quantized into matching records of
// four rows.
#include "cpu/vec/nabla-cpu-impl.h"
#include "base/nabla-quant-blocks.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

//
// Interleaved weight records (C rows each; qs fields interleave the rows I bytes at a time)
//

struct block_q4_0x4   { nabla_half d[4]; uint8_t qs[64]; };     // nibbles stored as signed (code ^ 8)
struct block_q4_0x8   { nabla_half d[8]; uint8_t qs[128]; };
struct block_iq4_nlx4 { nabla_half d[4]; uint8_t qs[64]; };
struct block_iq4_nlx8 { nabla_half d[8]; uint8_t qs[128]; };
struct block_mxfp4x4  { uint8_t e[4]; uint8_t qs[64]; };
struct block_mxfp4x8  { uint8_t e[8]; uint8_t qs[128]; };
struct block_q8_0x4   { nabla_half d[4]; int8_t qs[128]; };     // also the q8_0 activation group
struct block_q8_0x8 {
    nabla_half d[8];
    int8_t qs[256];
};
struct block_q1_0x4   { nabla_half d[4]; uint8_t qs[64]; };
struct block_q2_Kx8   { nabla_half d[8]; nabla_half dmin[8]; uint8_t scales[128]; uint8_t qs[512]; };
struct block_q4_Kx8   { nabla_half d[8]; nabla_half dmin[8]; uint8_t scales[96]; uint8_t qs[1024]; };
struct block_q5_Kx8   { nabla_half d[8]; nabla_half dmin[8]; uint8_t scales[96]; uint8_t qh[256]; uint8_t qs[1024]; };
struct block_q6_Kx8   { nabla_half d[8]; int8_t scales[128]; uint8_t ql[1024]; uint8_t qh[512]; };
// iq4_xs: the eight rows' codes interleaved 8 bytes at a time as in q4_Kx8; the 64 block scales
// (6 bits, unsigned, scale index 8 * sub-block + row) split into low nibbles (byte k: index k,
// and index k + 32 above it) and high bit pairs (byte k: indices k, k + 16, k + 32, k + 48 from
// bit 0 up), so that two loads and a few whole-vector steps give all 64.
struct block_iq4_xsx8 {
    nabla_half d[8];
    uint8_t scales_l[32];
    uint8_t scales_h[16];
    uint8_t qs[1024];
};
// q8_K activation group of four rows
struct block_q8_Kx4   { float d[4]; int8_t qs[1024]; int16_t bsums[64]; };

static_assert(sizeof(block_q4_0x4) == 72, "record size");
static_assert(sizeof(block_q4_0x8) == 144, "record size");
static_assert(sizeof(block_iq4_nlx4) == 72, "record size");
static_assert(sizeof(block_iq4_nlx8) == 144, "record size");
static_assert(sizeof(block_mxfp4x4) == 68, "record size");
static_assert(sizeof(block_mxfp4x8) == 136, "record size");
static_assert(sizeof(block_q8_0x4) == 136, "record size");
static_assert(sizeof(block_q8_0x8) == 272, "record size");
static_assert(sizeof(block_q1_0x4) == 72, "record size");
static_assert(sizeof(block_q2_Kx8) == 672, "record size");
static_assert(sizeof(block_q4_Kx8) == 1152, "record size");
static_assert(sizeof(block_q5_Kx8) == 1408, "record size");
static_assert(sizeof(block_q6_Kx8) == 1680, "record size");
static_assert(sizeof(block_iq4_xsx8) == 8 * sizeof(block_iq4_xs), "record size");
static_assert(sizeof(block_q8_Kx4) == 1168, "record size");

//
// Layout writers: data is the whole tensor in the ordinary block layout; the records go to the
// tensor's own memory. 0 when written, -1 when the shape does not fit (nothing written).
//

int repack_q4_0x4  (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q4_0x8  (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q4_Kx8  (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q5_Kx8  (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q6_Kx8  (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q2_Kx8  (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_iq4_nlx4(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_iq4_nlx8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_mxfp4x4 (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_mxfp4x8 (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q8_0x4  (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q8_0x8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q1_0x4  (struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_iq4_xsx8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size);

//
// Activation packers: four rows of k floats (row r at x + r*k) into k/QK interleaved records.
//

void nabla_quantize_mat_q8_0_4x4(const float * x, void * vy, int64_t k);
void nabla_quantize_mat_q8_0_4x8(const float * x, void * vy, int64_t k);   // vectorised
void nabla_quantize_mat_q8_K_4x4(const float * x, void * vy, int64_t k);
void nabla_quantize_mat_q8_K_4x8(const float * x, void * vy, int64_t k);   // vectorised

//
// Kernels (n, s, bs, vx, vy, nr, nc): row length, output, output row stride in floats, weight
// records, activations, activation rows, output columns.
//

#define NABLA_REPACK_KERNEL(name) \
    void name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc)

// portable
NABLA_REPACK_KERNEL(nabla_gemv_q8_0_4x4_q8_0);   NABLA_REPACK_KERNEL(nabla_gemm_q8_0_4x4_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_q8_0_4x8_q8_0);   NABLA_REPACK_KERNEL(nabla_gemm_q8_0_4x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_q4_0_4x4_q8_0);   NABLA_REPACK_KERNEL(nabla_gemm_q4_0_4x4_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_q4_0_4x8_q8_0);   NABLA_REPACK_KERNEL(nabla_gemm_q4_0_4x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_iq4_nl_4x4_q8_0); NABLA_REPACK_KERNEL(nabla_gemm_iq4_nl_4x4_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_mxfp4_4x4_q8_0);  NABLA_REPACK_KERNEL(nabla_gemm_mxfp4_4x4_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_q1_0_4x4_q8_0);   NABLA_REPACK_KERNEL(nabla_gemm_q1_0_4x4_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_q1_0_4x8_q8_0);   NABLA_REPACK_KERNEL(nabla_gemm_q1_0_4x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_q4_K_8x4_q8_K);   NABLA_REPACK_KERNEL(nabla_gemm_q4_K_8x4_q8_K);
NABLA_REPACK_KERNEL(nabla_gemv_q5_K_8x4_q8_K);   NABLA_REPACK_KERNEL(nabla_gemm_q5_K_8x4_q8_K);
NABLA_REPACK_KERNEL(nabla_gemv_q5_K_8x8_q8_K);   NABLA_REPACK_KERNEL(nabla_gemm_q5_K_8x8_q8_K);
NABLA_REPACK_KERNEL(nabla_gemv_q6_K_8x4_q8_K);   NABLA_REPACK_KERNEL(nabla_gemm_q6_K_8x4_q8_K);
NABLA_REPACK_KERNEL(nabla_gemv_q6_K_8x8_q8_K);   NABLA_REPACK_KERNEL(nabla_gemm_q6_K_8x8_q8_K);

// vectorised x86 (AVX2/FMA/F16C)
NABLA_REPACK_KERNEL(nabla_gemv_q8_0_8x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemm_q8_0_8x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_q4_0_8x8_q8_0);   NABLA_REPACK_KERNEL(nabla_gemm_q4_0_8x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_iq4_nl_8x8_q8_0); NABLA_REPACK_KERNEL(nabla_gemm_iq4_nl_8x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_mxfp4_8x8_q8_0);  NABLA_REPACK_KERNEL(nabla_gemm_mxfp4_8x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_q4_K_8x8_q8_K);   NABLA_REPACK_KERNEL(nabla_gemm_q4_K_8x8_q8_K);
// nr plain activation rows (not four-row records) in one pass over the weights, each output
// bit for bit the one-row gemv's
NABLA_REPACK_KERNEL(nabla_gemv_cols_q4_K_8x8_q8_K);
NABLA_REPACK_KERNEL(nabla_gemv_cols_q4_0_8x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_cols_q8_0_8x8_q8_0);
NABLA_REPACK_KERNEL(nabla_gemv_cols_iq4_xs_8x8_q8_K);
NABLA_REPACK_KERNEL(nabla_gemv_q2_K_8x8_q8_K);   NABLA_REPACK_KERNEL(nabla_gemm_q2_K_8x8_q8_K);
NABLA_REPACK_KERNEL(nabla_gemv_iq4_xs_8x8_q8_K);
NABLA_REPACK_KERNEL(nabla_gemm_iq4_xs_8x8_q8_K);

void nabla_gemv_lut4_f16_8x8_q8_0 (int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, const int8_t * lut);
void nabla_gemm_lut4_f16_8x8_q8_0 (int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, const int8_t * lut);
void nabla_gemv_lut4_e8m0_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, const int8_t * lut);
void nabla_gemm_lut4_e8m0_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, const int8_t * lut);

// Plain-loop twins of the vectorised kernels, same layouts, used as the reference they are
// checked against (their rounding order is that of the portable kernels).
NABLA_REPACK_KERNEL(nabla_gemv_q8_0_8x8_q8_0_generic);
NABLA_REPACK_KERNEL(nabla_gemm_q8_0_8x8_q8_0_generic);
NABLA_REPACK_KERNEL(nabla_gemv_q4_0_8x8_q8_0_generic);   NABLA_REPACK_KERNEL(nabla_gemm_q4_0_8x8_q8_0_generic);
NABLA_REPACK_KERNEL(nabla_gemv_iq4_nl_8x8_q8_0_generic); NABLA_REPACK_KERNEL(nabla_gemm_iq4_nl_8x8_q8_0_generic);
NABLA_REPACK_KERNEL(nabla_gemv_mxfp4_8x8_q8_0_generic);  NABLA_REPACK_KERNEL(nabla_gemm_mxfp4_8x8_q8_0_generic);
NABLA_REPACK_KERNEL(nabla_gemv_q4_K_8x8_q8_K_generic);   NABLA_REPACK_KERNEL(nabla_gemm_q4_K_8x8_q8_K_generic);
NABLA_REPACK_KERNEL(nabla_gemv_q2_K_8x8_q8_K_generic);   NABLA_REPACK_KERNEL(nabla_gemm_q2_K_8x8_q8_K_generic);
NABLA_REPACK_KERNEL(nabla_gemv_iq4_xs_8x8_q8_K_generic);
NABLA_REPACK_KERNEL(nabla_gemm_iq4_xs_8x8_q8_K_generic);

//
// Tensor traits and the extra buffer type
//

namespace nabla {
namespace cpu {
namespace repack {

class tensor_traits_base : public nabla::cpu::tensor_traits {
  public:
    virtual int repack(struct nabla_tensor * t, const void * data, size_t data_size) = 0;
};

class extra_buffer_type : public nabla::cpu::extra_buffer_type {
  public:
    bool            supports_op(nabla_backend_dev_t dev, const struct nabla_tensor * op) override;
    nabla::cpu::tensor_traits * get_tensor_traits(const struct nabla_tensor * op) override;
};

}  // namespace repack
}  // namespace cpu
}  // namespace nabla

// The "CPU_REPACK" buffer type (one for the process).
nabla_backend_buffer_type_t nabla_repack_buffer_type(void);

// Instance for a weight tensor in the build's target configuration, or null.
nabla::cpu::repack::tensor_traits_base * nabla_repack_select_traits(const struct nabla_tensor * t);

// Test seam: every instance by name ("q4_0_8x8", ...), including those the selection never picks
// on this target; null for an unknown name. The name of an instance, or null.
nabla::cpu::repack::tensor_traits_base * nabla_repack_traits_by_name(const char * name);
const char * nabla_repack_traits_name(const nabla::cpu::tensor_traits * traits);
// The instance names in table order.
const std::vector<const char *> & nabla_repack_instance_names(void);

// Output column ranges of one activation slice as forward_mul_mat splits them (after rounding
// to multiples of C; empty ranges included), for R weight rows on nth threads; whole_shares: one
// contiguous share per thread (a NUMA machine, or one column of a small matrix); one_column: the
// slice is a single activation column (decode): each thread's first chunk is its share of three
// quarters of the rows, or with long_shares (a thread's share of the weights is long) of seven
// eighths, and the rest goes in narrower chunks.
std::vector<std::pair<int64_t, int64_t>> nabla_repack_column_chunks(int64_t R, int nth, int C, bool whole_shares,
                                                                    bool one_column, bool long_shares = false);
