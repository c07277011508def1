/*
 * Converts rows of floats to quantized blocks and back, in layers. nabla_quantize_chunk and the
 * per-type entry points take many rows of a matrix, while the row quantizers beneath them take one
 * run of floats, either from the values alone (_ref) or weighted by quant_weights (_impl). The
 * grid-search quantizers also depend on process-wide lattice grids, which must exist before such a
 * row function is called directly; nabla_quantize_chunk builds them itself on first use.
 * Dequantizers and row validation start from finished blocks and take no weights. The C linkage
 * lets C and C++ units share these declarations.
 */
#pragma once
// Row dequantizers, reference and importance-weighted row quantizers, the scale searches they
// share, and row data validation for the quantized block formats of nabla-quant-blocks.h.

#include "base/nabla-quant-blocks.h"
#include "nabla.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// row dequantization: k elements (whole blocks only) of x to k floats in y
// ---------------------------------------------------------------------------------------------

void nabla_dequantize_row_q4_0    (const void * x, float * y, int64_t k);
// The row dequantizers share one signature, so they can be selected through a single function
// pointer type. The price is that x is untyped: the compiler cannot notice blocks of one format
// being passed to the function of another, so the caller has to keep the tensor type and the
// function in step.
void nabla_dequantize_row_q4_1    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q5_0    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q5_1    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q8_0    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q2_K    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q3_K    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q4_K    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q5_K    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q6_K    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq2_xxs (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq2_xs  (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq2_s   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq3_xxs (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq3_s   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq1_s   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq1_m   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq1_xs  (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq1_xxs (const void * x, float * y, int64_t k);
void nabla_dequantize_row_iq1_xxxs(const void * x, float * y, int64_t k);
// One block covers 32 elements, so k = 32 is the smallest non-empty row and k = 96 means three
// blocks.
void nabla_dequantize_row_iq4_nl  (const void * x, float * y, int64_t k);
// The unit here is the super-block of 256 elements, although the level scheme is shared with
// iq4_nl. A k of 512 is two super-blocks; a k of 288 would be valid for iq4_nl but not here.
void nabla_dequantize_row_iq4_xs  (const void * x, float * y, int64_t k);
void nabla_dequantize_row_tq1_0   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_tq2_0   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_mxfp4   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_nvfp4   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_mxfp8   (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q1_0    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_q2_0    (const void * x, float * y, int64_t k);
void nabla_dequantize_row_f8_e4m3 (const void * x, float * y, int64_t k);

// ---------------------------------------------------------------------------------------------
// row data validation: false (after one line on stderr) for inf/NaN scales or reserved bytes
// ---------------------------------------------------------------------------------------------

bool nabla_validate_row_data(enum nabla_type type, const void * data, size_t nbytes);

// ---------------------------------------------------------------------------------------------
// scale search
// ---------------------------------------------------------------------------------------------

// Nearest integer, ties to even, for |v| <= 4194303.
static inline int nabla_round_int(float v) {
    // The constant is 1.5 * 2^23. For v in the stated range the sum stays between 2^23 and 2^24,
    // where neighbouring floats are exactly 1 apart, so the addition itself does the rounding
    // under the default rounding mode. With v = 2.5 the exact sum 12582914.5 is a tie and becomes
    // the even 12582914.
    float val = v + 12582912.0f;
    int i;
    // Copying the bytes reads the float's bit pattern without the aliasing violation a pointer
    // cast would cause.
    memcpy(&i, &val, sizeof(int));
    // The low 23 bits now hold 0x400000 plus the rounded value, so subtracting that bias restores
    // the sign: 12582914 gives 0x400002 and returns 2, while v = -3 gives 0x3ffffd and returns -3.
    // At v = 4194304 the sum reaches 2^24, the mantissa bits wrap to 0 and the result would be
    // -4194304, which is why the range limit matters.
    return (i & 0x007fffff) - 0x00400000;
}

// Expects lo <= hi. The lower bound is tested first, so with -8 and 7 as bounds, 9 becomes 7 and
// -20 becomes -8. Rounding comes before clamping when the two helpers are combined, and the input
// of the rounding must already be within its own range.
static inline int nabla_clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Levels go out through L as unsigned bytes, so a negative level cannot be stored there as it is.
// x and weights are read only.
float nabla_quant_search_symmetric(int n, int nmax, const float * x, uint8_t * L, const float * weights);
float nabla_quant_refine_symmetric(int n, int nmax, const float * x, uint8_t * L);
// An affine fit has two results: one is the return value and the other comes back through the_min,
// so a caller has to keep both. Laux is a second writable level buffer supplied by the caller next
// to L.
float nabla_quant_search_affine(int n, int nmax, const float * x, const float * weights, uint8_t * L,
                                float * the_min, uint8_t * Laux, float rmin, float rdelta, int nstep,
                                bool use_mad);
float nabla_quant_search_positive(int n, int nmax, const float * x, uint8_t * L, const float * weights);

// Non-linear 4-bit quantizer of one iq4_nl block (super_block_size 32) or iq4_xs super-block (256).
void nabla_quantize_row_iq4_nl_impl(int super_block_size, int block_size, const float * x,
                                    nabla_fp16_t * dh, uint8_t * q4, uint16_t * scales_h,
                                    uint8_t * scales_l, float * scales, float * weight, uint8_t * L,
                                    const int8_t * values, const float * quant_weights, int ntry);

// ---------------------------------------------------------------------------------------------
// reference row quantizers: k floats of x into k / B blocks at y
// ---------------------------------------------------------------------------------------------

void nabla_quantize_row_q4_0_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q4_1_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q5_0_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q5_1_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q8_0_ref   (const float * x, void * y, int64_t k);
// q8_1 has a reference quantizer here but neither a row dequantizer nor a per-type entry point;
// the same holds for q8_K below. Code that loops over formats cannot assume that the three lists
// match.
void nabla_quantize_row_q8_1_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q2_K_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q3_K_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q4_K_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q5_K_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q6_K_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q8_K_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_iq4_nl_ref (const float * x, void * y, int64_t k);
// As with the dequantizer, k counts floats in whole super-blocks of 256.
void nabla_quantize_row_iq4_xs_ref (const float * x, void * y, int64_t k);
void nabla_quantize_row_tq1_0_ref  (const float * x, void * y, int64_t k);
void nabla_quantize_row_tq2_0_ref  (const float * x, void * y, int64_t k);
void nabla_quantize_row_mxfp4_ref  (const float * x, void * y, int64_t k);
void nabla_quantize_row_nvfp4_ref  (const float * x, void * y, int64_t k);
void nabla_quantize_row_mxfp8_ref  (const float * x, void * y, int64_t k);
void nabla_quantize_row_q1_0_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_q2_0_ref   (const float * x, void * y, int64_t k);
void nabla_quantize_row_f8_e4m3_ref(const float * x, void * y, int64_t k);

// ---------------------------------------------------------------------------------------------
// importance-weighted row quantizers: one row of n_per_row floats, one importance per column
// ---------------------------------------------------------------------------------------------

void nabla_quantize_row_q2_K_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
// quant_weights is indexed by column, so one array of n_per_row values serves each row of a
// matrix. For 4 rows of 256 floats it holds 256 values, not 1024.
void nabla_quantize_row_q3_K_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
// The _ref and _impl variants of a type write the same block format, so one dequantizer reads the
// output of both.
void nabla_quantize_row_q4_0_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void nabla_quantize_row_q4_1_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void nabla_quantize_row_q4_K_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void nabla_quantize_row_q5_0_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void nabla_quantize_row_q5_1_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void nabla_quantize_row_q5_K_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void nabla_quantize_row_q6_K_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights);

// ---------------------------------------------------------------------------------------------
// lattice grids of the i-quant types (built once per process, read-only afterwards)
// ---------------------------------------------------------------------------------------------

// Rows in level coordinates (byte j = 2 * field + 1), the key map (row index, or -(offset + 1)
// of the key's neighbour list) and the neighbour lists (count, then rows).
struct nabla_iq2_lattice {
    // A row packs eight one-byte coordinates into 64 bits. Fields 0, 1, 2 and 3 become the odd
    // levels 1, 3, 5 and 7.
    const uint64_t * kgrid_q2xs;
    // A value of 0 or more is the row itself and needs no search. A negative value v leads to a
    // list at offset -v - 1: -58 means offset 57. The extra 1 keeps offset 0 (stored as -1)
    // distinct from row 0.
    const int *      kmap_q2xs;
    const uint16_t * kneighbors_q2xs;
};

struct nabla_iq3_lattice {
    // Rows are 32 bits wide here, which makes four coordinates per row instead of eight. The key
    // map and neighbour lists are encoded as in the iq2 struct.
    const uint32_t * kgrid_q3xs;
    const int *      kmap_q3xs;
    const uint16_t * kneighbors_q3xs;
};

int  nabla_iq2_grid_slot(enum nabla_type type);
int  nabla_iq2_grid_size(enum nabla_type type);
// The order for direct use is init, then get, then the searches or row quantizers, and free only
// when no user of the grid is left.
void nabla_iq2_grid_init(enum nabla_type type);
void nabla_iq2_grid_free(enum nabla_type type);
// iq3 grids are identified by their size and not by a type, so the same grid_size has to be passed
// to init, get and free.
void nabla_iq3_grid_init(int grid_size);
void nabla_iq3_grid_free(int grid_size);
// The struct comes back by value but holds only pointers into the shared grid. Callers must not
// release them.
struct nabla_iq2_lattice nabla_iq2_grid_get(enum nabla_type type);
struct nabla_iq3_lattice nabla_iq3_grid_get(int grid_size);

// neighbours points at the count that starts a list, not at its first row: for a map value of -58
// that is kneighbors_q2xs + 57. L holds signed bytes here, unlike the uint8_t levels of the scale
// searches.
int nabla_iq2_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                                  const float * weight, float scale, int8_t * L);
int nabla_iq3_find_best_neighbour(const uint16_t * neighbours, const uint32_t * grid, const float * xval,
                                  const float * weight, float scale, int8_t * L);
int nabla_iq1_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                                  const float * weight, float scale, const float * levels, int8_t * L, int ngrid);

// Both comparators have the signature that the C library's qsort expects.
int nabla_compare_float_ascending(const void * a, const void * b);
int nabla_compare_int_pairs(const void * a, const void * b);

// Per-group cache of the iq2 neighbour search: candidate sums of one neighbour list, ranked per
// scale in double precision; falls back to the exact search when the ranking is ambiguous.
struct nabla_iq2_neighbour_cache {
    // All members of the cache are stored inline, so it owns no other memory and needs no release
    // call. At roughly 9 KB it is better reused from group to group through init than kept once
    // per group.
    int32_t key;
    int32_t best;
    double  S1, S2, S3, S4, S5, S6;
    double  A[8][8];
    double  B[8][8];
    double  QX[512];
    double  Q2[512];
};

void nabla_iq2_neighbour_cache_init(struct nabla_iq2_neighbour_cache * cache, const float * x, const float * w);
// The cache keeps no pointer to the group's data, so x and w are passed again for the exact
// search. They must be the arrays given to init, because the cached sums belong to that group.
int  nabla_iq2_neighbour_cache_find(struct nabla_iq2_neighbour_cache * cache, int key, const uint16_t * neighbours,
                                    const uint64_t * grid, const float * x, const float * w, float scale, int8_t * L);

// ---------------------------------------------------------------------------------------------
// grid-search quantizers (the grid of the type must have been built)
// ---------------------------------------------------------------------------------------------

void nabla_quantize_row_iq2_xxs_impl(const float * x, void * y, int64_t n, const float * quant_weights);
void nabla_quantize_row_iq2_xs_impl (const float * x, void * y, int64_t n, const float * quant_weights);
void nabla_quantize_row_iq2_s_impl  (const float * x, void * y, int64_t n, const float * quant_weights);
// Although it is a reference quantizer, this one belongs to the grid-search group, so the grid of
// its type must be built before the call. The iq3 reference quantizers below share that
// precondition.
void nabla_quantize_row_iq2_s_ref   (const float * x, void * y, int64_t k);

void nabla_quantize_row_iq3_xxs_impl(const float * x, void * y, int64_t n, const float * quant_weights);
void nabla_quantize_row_iq3_s_impl  (const float * x, void * y, int64_t n, const float * quant_weights);
void nabla_quantize_row_iq3_xxs_ref (const float * x, void * y, int64_t k);
void nabla_quantize_row_iq3_s_ref   (const float * x, void * y, int64_t n_per_row);

void nabla_quantize_row_iq1_s_impl(const float * x, void * y, int64_t n, const float * quant_weights);
void nabla_quantize_row_iq1_m_impl(const float * x, void * y, int64_t n, const float * quant_weights);
// Takes the type as an argument where iq1_s and iq1_m have functions of their own; the type must
// match the block format expected at y.
void nabla_quantize_row_iq1_x_impl(enum nabla_type type, const float * x, void * y, int64_t n,
                                   const float * quant_weights);

// ---------------------------------------------------------------------------------------------
// quantization driver and per-type entry points
// ---------------------------------------------------------------------------------------------

// Quantizes nrows rows of n_per_row floats starting at element `start` of src into dst; returns
// the bytes written. Builds the grids the type needs on first use.
size_t nabla_quantize_chunk(enum nabla_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                            int64_t n_per_row, const float * imatrix);
// Calling this up front is needed only before direct use of the grid-search row quantizers, since
// nabla_quantize_chunk builds missing grids itself.
void   nabla_quantize_init(enum nabla_type type);
// Takes no type, unlike the per-grid free functions, so it must not run while another thread is
// still quantizing.
void   nabla_quantize_free(void);

// Pastes the type suffix into the function name: NABLA_QUANTIZE_DECL(q4_0) declares
// nabla_quantize_q4_0. The macro has no trailing semicolon, so it can also head a definition,
// whose body then uses the parameter names given here.
#define NABLA_QUANTIZE_DECL(type) \
    size_t nabla_quantize_##type(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix)

NABLA_QUANTIZE_DECL(q4_0);
NABLA_QUANTIZE_DECL(q4_1);
NABLA_QUANTIZE_DECL(q5_0);
NABLA_QUANTIZE_DECL(q5_1);
// The common signature carries imatrix even for types such as q8_0 that have no weighted row
// quantizer above.
NABLA_QUANTIZE_DECL(q8_0);
NABLA_QUANTIZE_DECL(q2_K);
NABLA_QUANTIZE_DECL(q3_K);
NABLA_QUANTIZE_DECL(q4_K);
NABLA_QUANTIZE_DECL(q5_K);
NABLA_QUANTIZE_DECL(q6_K);
NABLA_QUANTIZE_DECL(tq1_0);
NABLA_QUANTIZE_DECL(tq2_0);
NABLA_QUANTIZE_DECL(mxfp4);
NABLA_QUANTIZE_DECL(mxfp8);
NABLA_QUANTIZE_DECL(nvfp4);
NABLA_QUANTIZE_DECL(q1_0);
NABLA_QUANTIZE_DECL(q2_0);
NABLA_QUANTIZE_DECL(f8_e4m3);
NABLA_QUANTIZE_DECL(iq2_xxs);
NABLA_QUANTIZE_DECL(iq2_xs);
NABLA_QUANTIZE_DECL(iq2_s);
NABLA_QUANTIZE_DECL(iq1_s);
NABLA_QUANTIZE_DECL(iq1_m);
NABLA_QUANTIZE_DECL(iq1_xs);
NABLA_QUANTIZE_DECL(iq1_xxs);
NABLA_QUANTIZE_DECL(iq1_xxxs);
NABLA_QUANTIZE_DECL(iq3_xxs);
NABLA_QUANTIZE_DECL(iq3_s);
NABLA_QUANTIZE_DECL(iq4_nl);
NABLA_QUANTIZE_DECL(iq4_xs);

// The leading type argument does not fit the macro's signature, so this entry point is declared by
// hand.
size_t nabla_quantize_iq1_x(enum nabla_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                            const float * imatrix);

#ifdef __cplusplus
}
#endif
