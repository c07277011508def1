#pragma once
// Tiled matrix product for weights in 256-value super-block types against q8_K activations.
//
// Each thread owns a 512 KiB scratch slot of the node's work buffer:
//   [0, 100352)       packed weight tile: one byte per value (value + type bias), float row
//                     scales, int32 sub-block scales and minima (or the bias-sum correction)
//   [100352, 183296)  packed activation tile: the q8_K quants, sixteen int32 partial sums, float d
//   [183296, 445440)  accumulator: 256 x 256 floats, weight row r at 1024 * r bytes
// Micro-kernels add the exact integer contribution of one super-block to a 16 x 16 sub-tile.
#include "nabla.h"

#include <cstddef>
#include <cstdint>

struct nabla_compute_params;
struct mmid_row_mapping;

#define TILED_TILE_ROWS 256

// scratch layout (bytes)
constexpr size_t TILED_SCRATCH_SIZE = 524288;
constexpr size_t TILED_W_VALUES     = 0;
constexpr size_t TILED_W_D          = 65536;
constexpr size_t TILED_W_DMIN       = 66560;
constexpr size_t TILED_W_SCALES     = 67584;
constexpr size_t TILED_W_MINS       = 83968;
constexpr size_t TILED_A_OFFSET     = 100352;   // activation tile, from the scratch start
constexpr size_t TILED_A_VALUES     = 0;        // within the activation tile
constexpr size_t TILED_A_SUMS       = 65536;
constexpr size_t TILED_A_D          = 81920;
constexpr size_t TILED_ACC_OFFSET   = 183296;   // accumulator, from the scratch start

//
// entry points used by the matrix-product driver and the graph planner
//

bool   nabla_cpu_tiled_mm_enabled(void);
bool   nabla_cpu_tiled_mm_force(int64_t n);
bool   nabla_cpu_tiled_supported(const struct nabla_tensor * src0, const struct nabla_tensor * src1);
size_t nabla_cpu_tiled_work_size(int n_threads, const struct nabla_tensor * node);
bool   nabla_cpu_tiled_mul_mat(const struct nabla_compute_params * params, struct nabla_tensor * dst);
bool   nabla_cpu_tiled_mul_mat_id(const struct nabla_compute_params * params, struct nabla_tensor * dst, int expert,
                                  int64_t n_rows, const struct mmid_row_mapping * rows, void * wdata_cur);

// dst[j * ld_dst + r] = acc[r * ld_acc + j]
void nabla_cpu_tiled_store(const float * acc, int n_wrows, int n_arows, int ld_acc, float * dst, int64_t ld_dst);
// out[k][r] = acc[r * ld_acc + k]
void nabla_cpu_tiled_store_rows(const float * acc, int n_wrows, int n_arows, int ld_acc, float * const * out);

//
// packers: src is the first row's first block, stride the row distance in blocks
//

// Packs nb blocks of n_rows weight rows of the given type into the weight tile.
void nabla_cpu_tiled_pack(enum nabla_type type, const void * src, int64_t stride, int n_rows, uint8_t * tile, int nb);
// Packs blocks first .. first+nb-1 of n_rows q8_K rows; rows up to the next multiple of 16 are zero.
void nabla_cpu_tiled_pack_q8_K(const void * const * rows, int n_rows, uint8_t * tile, int first, int nb);

//
// preparation steps and micro-kernels (W: weight tile, A: activation tile)
//

void nabla_cpu_tiled_shift_correction_16(uint8_t * W, int rows, int count, int offset, bool enabled);
void nabla_cpu_tiled_shift_correction_32(uint8_t * W, int rows, int count, int offset, bool enabled);
void nabla_cpu_tiled_flip_activations(uint8_t * A, int a0, int count, bool enabled);

typedef void (*nabla_cpu_tiled_kernel_t)(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index,
                                         float * out, int ld);

void nabla_cpu_tiled_kernel_q2_K(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld);
void nabla_cpu_tiled_kernel_q3_K(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld);
void nabla_cpu_tiled_kernel_q6_K(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld);
void nabla_cpu_tiled_kernel_iq2_xs(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld);
void nabla_cpu_tiled_kernel_q4_K(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld);
void nabla_cpu_tiled_kernel_iq2_xxs(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld);
void nabla_cpu_tiled_kernel_iq4_xs(const uint8_t * W, const uint8_t * A, int w0, int a0, int count, int index, float * out, int ld);

// How one weight type goes through the tiles.
struct nabla_cpu_tiled_traits {
    enum nabla_type          type;
    int                      groups;      // sub-blocks per super-block: 16 or 8
    int                      bias;        // added to every stored value
    bool                     has_mins;    // q2_K, q4_K, q5_K
    bool                     correction;  // bias-sum step and flipped activations
    nabla_cpu_tiled_kernel_t kernel;
};

// null for a type the tiled path does not take
const struct nabla_cpu_tiled_traits * nabla_cpu_tiled_get_traits(enum nabla_type type);
