// Quantization driver: one entry that turns a chunk of float rows into any stored element type,
// building the lattice grids the type needs on first use, and the per-type entry points that
// choose between the importance-weighted and the reference quantizer.

#include "nabla-quants.h"
#include "base/nabla-impl.h"

#include <string.h>

extern "C" {

// Turns rows of floats into blocks of a chosen element type and returns the number of bytes
// written. nabla_quantize_chunk is the way in: it validates its arguments, calls
// nabla_quantize_init so that any grid the type needs exists, finds the chunk's place in source
// and destination, and dispatches to one nabla_quantize_* function. Those functions work out the
// row size from the block structs or nabla_row_size, and the driver checks their result against
// its own figure. The grids are the state shared between calls; a critical section guards their
// setup and release, but not the quantizing itself.
void nabla_quantize_init(enum nabla_type type) {
    nabla_critical_section_start();
    switch (type) {
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS: nabla_iq2_grid_init(type); break;
        case NABLA_TYPE_IQ3_XXS:  nabla_iq3_grid_init(256); break;
        case NABLA_TYPE_IQ3_S:    nabla_iq3_grid_init(512); break;
        // The remaining types use no grid, so calling this for them does nothing beyond entering
        // and leaving the critical section.
        default: break;
    }
    nabla_critical_section_end();
}

// Releases each grid that nabla_quantize_init can build, so a type added there needs a matching
// line here. The critical section does not cover running quantizers, so call this only when no
// chunk is being quantized. Later chunks are still possible, because nabla_quantize_chunk runs the
// init step again on each call.
void nabla_quantize_free(void) {
    nabla_critical_section_start();
    nabla_iq2_grid_free(NABLA_TYPE_IQ2_XXS);
    nabla_iq2_grid_free(NABLA_TYPE_IQ2_XS);
    nabla_iq2_grid_free(NABLA_TYPE_IQ2_S);
    nabla_iq2_grid_free(NABLA_TYPE_IQ1_S);
    nabla_iq2_grid_free(NABLA_TYPE_IQ1_M);
    nabla_iq2_grid_free(NABLA_TYPE_IQ1_XS);
    nabla_iq2_grid_free(NABLA_TYPE_IQ1_XXS);
    nabla_iq2_grid_free(NABLA_TYPE_IQ1_XXXS);
    nabla_iq3_grid_free(256);
    nabla_iq3_grid_free(512);
    nabla_critical_section_end();
}

// ---------------------------------------------------------------------------------------------
// per-type entry points
// ---------------------------------------------------------------------------------------------

typedef void (*quantize_row_impl_fn)(const float * x, void * y, int64_t n_per_row, const float * quant_weights);

// Quantizes nrows rows one after the other with the row quantizer; returns the bytes written.
static size_t quantize_rows(quantize_row_impl_fn quantize_row, const float * src, void * dst, int64_t nrows,
                            int64_t n_per_row, size_t row_size, const float * imatrix) {
    // The output is stepped in bytes, because a quantized row has no whole number of bytes per
    // element in general.
    char * qrow = (char *) dst;
    for (int64_t row = 0; row < nrows; ++row) {
        // imatrix is not advanced along with src, so every row is weighted by the same n_per_row
        // values, one for each column.
        quantize_row(src, qrow, n_per_row, imatrix);
        src += n_per_row;
        qrow += row_size;
    }
    return (size_t) nrows * row_size;
}

// importance values used when given: the weighted quantizer row by row, else the reference
// quantizer over the whole chunk as one long row
#define QUANTIZE_WEIGHTED(type, blck, bytes)                                                                   \
    size_t nabla_quantize_##type(const float * src, void * dst, int64_t nrows, int64_t n_per_row,              \
                                 const float * imatrix) {                                                      \
        const size_t row_size = (size_t) (n_per_row / (blck)) * (bytes);                                       \
        if (!imatrix) {                                                                                        \
            nabla_quantize_row_##type##_ref(src, dst, nrows * n_per_row);                                      \
            return (size_t) nrows * row_size;                                                                  \
        }                                                                                                      \
        return quantize_rows(nabla_quantize_row_##type##_impl, src, dst, nrows, n_per_row, row_size, imatrix); \
    }

// The first argument is pasted into three names: the function defined here, its _ref quantizer and
// its _impl quantizer. The division into blocks truncates and is not asserted, so n_per_row must
// be a multiple of the block length. Otherwise the row size comes out too small, and the path
// without weights, which treats the chunk as one long row, would let blocks straddle two rows.
QUANTIZE_WEIGHTED(q4_0, QK4_0, sizeof(block_q4_0))
QUANTIZE_WEIGHTED(q4_1, QK4_1, sizeof(block_q4_1))
QUANTIZE_WEIGHTED(q5_0, QK5_0, sizeof(block_q5_0))
QUANTIZE_WEIGHTED(q5_1, QK5_1, sizeof(block_q5_1))
QUANTIZE_WEIGHTED(q2_K, QK_K, sizeof(block_q2_K))
QUANTIZE_WEIGHTED(q3_K, QK_K, sizeof(block_q3_K))
QUANTIZE_WEIGHTED(q4_K, QK_K, sizeof(block_q4_K))
QUANTIZE_WEIGHTED(q5_K, QK_K, sizeof(block_q5_K))
QUANTIZE_WEIGHTED(q6_K, QK_K, sizeof(block_q6_K))

// importance values not used: the reference quantizer over the whole chunk
#define QUANTIZE_PLAIN(type, ttype)                                                                      \
    size_t nabla_quantize_##type(const float * src, void * dst, int64_t nrows, int64_t n_per_row,        \
                                 const float * imatrix) {                                                \
        (void) imatrix;                                                                                  \
        nabla_quantize_row_##type##_ref(src, dst, nrows * n_per_row);                                    \
        return (size_t) nrows * nabla_row_size(ttype, n_per_row);                                        \
    }

QUANTIZE_PLAIN(q8_0, NABLA_TYPE_Q8_0)
QUANTIZE_PLAIN(tq1_0, NABLA_TYPE_TQ1_0)
QUANTIZE_PLAIN(tq2_0, NABLA_TYPE_TQ2_0)
QUANTIZE_PLAIN(mxfp4, NABLA_TYPE_MXFP4)
QUANTIZE_PLAIN(mxfp8, NABLA_TYPE_MXFP8)
QUANTIZE_PLAIN(nvfp4, NABLA_TYPE_NVFP4)
QUANTIZE_PLAIN(f8_e4m3, NABLA_TYPE_F8_E4M3)

// q1_0 and q2_0 blocks depend only on their own values, so row by row and all at once give the
// same bytes; the whole chunk is done in one call either way.
QUANTIZE_PLAIN(q1_0, NABLA_TYPE_Q1_0)
QUANTIZE_PLAIN(q2_0, NABLA_TYPE_Q2_0)

// The assertion reports its text as written.
// clang-format off
#define QUANTIZE_GRID(type, bytes)                                                                       \
    size_t nabla_quantize_##type(const float * src, void * dst, int64_t nrows, int64_t n_per_row,        \
                                 const float * imatrix) {                                                \
        NABLA_ASSERT(n_per_row%QK_K == 0);                                                               \
        const size_t row_size = (size_t) (n_per_row / QK_K) * (bytes);                                    \
        return quantize_rows(nabla_quantize_row_##type##_impl, src, dst, nrows, n_per_row, row_size,     \
                             imatrix);                                                                   \
    }
// clang-format on

QUANTIZE_GRID(iq2_xxs, sizeof(block_iq2_xxs))
QUANTIZE_GRID(iq2_xs, sizeof(block_iq2_xs))
QUANTIZE_GRID(iq2_s, sizeof(block_iq2_s))
QUANTIZE_GRID(iq1_s, sizeof(block_iq1_s))
QUANTIZE_GRID(iq1_m, sizeof(block_iq1_m))
QUANTIZE_GRID(iq3_xxs, sizeof(block_iq3_xxs))
QUANTIZE_GRID(iq3_s, sizeof(block_iq3_s))

size_t nabla_quantize_iq1_x(enum nabla_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                            const float * imatrix) {
    // A partial block cannot be stored, and the division below would silently drop the remainder.
    NABLA_ASSERT(n_per_row%QK_K == 0);
    size_t bytes;
    // Picks the block size for the three types that share one quantizer. The default branch
    // aborts, so bytes is set whenever the code below runs.
    switch (type) {
        case NABLA_TYPE_IQ1_XS:   bytes = sizeof(block_iq1_xs); break;
        case NABLA_TYPE_IQ1_XXS:  bytes = sizeof(block_iq1_xxs); break;
        case NABLA_TYPE_IQ1_XXXS: bytes = sizeof(block_iq1_xxxs); break;
        default: NABLA_ABORT("fatal error");
    }
    const size_t row_size = (size_t) (n_per_row / QK_K) * bytes;
    char * qrow = (char *) dst;
    // The same walk as quantize_rows, written out because this quantizer takes the type as an
    // extra first argument and so does not fit quantize_row_impl_fn.
    for (int64_t row = 0; row < nrows; ++row) {
        nabla_quantize_row_iq1_x_impl(type, src, qrow, n_per_row, imatrix);
        src += n_per_row;
        qrow += row_size;
    }
    return (size_t) nrows * row_size;
}

// This wrapper and the two after it fix the type, which gives them the same signature as the other
// per-type functions called from the switch in nabla_quantize_chunk.
size_t nabla_quantize_iq1_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return nabla_quantize_iq1_x(NABLA_TYPE_IQ1_XS, src, dst, nrows, n_per_row, imatrix);
}

size_t nabla_quantize_iq1_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return nabla_quantize_iq1_x(NABLA_TYPE_IQ1_XXS, src, dst, nrows, n_per_row, imatrix);
}

size_t nabla_quantize_iq1_xxxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return nabla_quantize_iq1_x(NABLA_TYPE_IQ1_XXXS, src, dst, nrows, n_per_row, imatrix);
}

// Quantizes each group of QK4_NL values by its own call, so every block gets its own scale in d.
// It shares its block quantizer with nabla_quantize_iq4_xs, which passes larger blocks.
size_t nabla_quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    NABLA_ASSERT(n_per_row%QK4_NL == 0);
    const int64_t nblock = n_per_row / QK4_NL;
    const size_t row_size = (size_t) nblock * sizeof(block_iq4_nl);
    char * qrow = (char *) dst;
    // Work buffers reused for every block. They live on the stack, so concurrent calls on
    // different chunks do not share them.
    uint8_t L[QK4_NL];
    float weight[QK4_NL];
    // The shared quantizer takes a pointer for high scale bits, which this block layout has no
    // field for. The variable only gives it somewhere to point, and the low bits get a null
    // pointer.
    uint16_t unused_h;
    float scale;
    for (int64_t row = 0; row < nrows; ++row) {
        block_iq4_nl * iq4 = (block_iq4_nl *) qrow;
        for (int64_t ibl = 0; ibl < nblock; ++ibl) {
            // The offset depends on the block but not on the row: block 2 reads weights from 2 *
            // QK4_NL onwards in every row. Without importance values the quantizer receives null.
            const float * qw = imatrix ? imatrix + QK4_NL * ibl : nullptr;
            nabla_quantize_row_iq4_nl_impl(QK4_NL, 32, src + QK4_NL * ibl, &iq4[ibl].d, iq4[ibl].qs, &unused_h,
                                           nullptr, &scale, weight, L, kvalues_iq4nl, qw, 7);
        }
        // src moves by elements and qrow by bytes, since a row of n_per_row floats shrinks to
        // row_size bytes.
        src += n_per_row;
        qrow += row_size;
    }
    return (size_t) nrows * row_size;
}

// Same scheme as nabla_quantize_iq4_nl, but each call covers QK_K values and also fills the
// scales_h and scales_l fields of the block.
size_t nabla_quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    NABLA_ASSERT(n_per_row%QK_K == 0);
    const int64_t nblock = n_per_row / QK_K;
    const size_t row_size = (size_t) nblock * sizeof(block_iq4_xs);
    char * qrow = (char *) dst;
    uint8_t L[QK_K];
    float weight[32];
    // One slot for each 32 values of a block, in step with the 32 passed to the quantizer below.
    // Change them together, or the scales would no longer fit.
    float scales[QK_K / 32];
    for (int64_t row = 0; row < nrows; ++row) {
        block_iq4_xs * iq4 = (block_iq4_xs *) qrow;
        for (int64_t ibl = 0; ibl < nblock; ++ibl) {
            const float * qw = imatrix ? imatrix + QK_K * ibl : nullptr;
            nabla_quantize_row_iq4_nl_impl(QK_K, 32, src + QK_K * ibl, &iq4[ibl].d, iq4[ibl].qs, &iq4[ibl].scales_h,
                                           iq4[ibl].scales_l, scales, weight, L, kvalues_iq4nl, qw, 7);
        }
        src += n_per_row;
        qrow += row_size;
    }
    return (size_t) nrows * row_size;
}

// ---------------------------------------------------------------------------------------------
// driver
// ---------------------------------------------------------------------------------------------

static bool requires_imatrix(enum nabla_type type) {
    // Types for which nabla_quantize_chunk insists on importance values. This is not the same set
    // as the grid types: IQ2_S and IQ1_M also go through nabla_iq2_grid_init but are accepted
    // without weights.
    return type == NABLA_TYPE_IQ2_XXS || type == NABLA_TYPE_IQ2_XS || type == NABLA_TYPE_IQ1_S ||
           type == NABLA_TYPE_IQ1_XS || type == NABLA_TYPE_IQ1_XXS || type == NABLA_TYPE_IQ1_XXXS;
}

// src and dst are the beginnings of the whole tensor, while start is an element offset that
// applies to both. imatrix is not shifted, as it describes the columns of one row. Calls for
// separate row ranges write separate parts of dst. The return value is the byte count of this
// chunk, or 0 for a rejected type or row length.
size_t nabla_quantize_chunk(enum nabla_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                            int64_t n_per_row, const float * imatrix) {
    // the traits rows are one table indexed by type code
    const struct nabla_type_traits * type_traits = nabla_get_type_traits(NABLA_TYPE_F32);
    // Only compares the code against a fixed list, so it is harmless before the range check; an
    // out-of-range code passes through to the error below.
    if (requires_imatrix(type)) {
        NABLA_ASSERT(imatrix != NULL);
    }
    // codes without an element layout and empty rows cannot be divided into blocks
    if ((int) type < 0 || (int) type >= NABLA_TYPE_COUNT || type_traits[type].blck_size <= 0 || n_per_row <= 0) {
        // A bad type or length is logged and reported as 0 instead of stopping the program, so
        // callers have to look at the result. The range tests come first in the condition because
        // the code is then used to index type_traits.
        NABLA_LOG_ERROR("%s: invalid type %d or row length %lld\n", __func__, (int) type, (long long) n_per_row);
        return 0;
    }
    // The block length is known to be positive by now, so the remainder is defined.
    NABLA_ASSERT(start % type_traits[type].blck_size == 0);
    // The chunk must begin at a row. With n_per_row = 4096, a start of 6000 would round down to
    // row 1 for the output while the input pointer sat in the middle of that row.
    NABLA_ASSERT(start % n_per_row == 0);

    // Has to come before the switch, since the grid-based quantizers need their tables ready. It
    // comes after the validation, so a rejected type never gets this far.
    nabla_quantize_init(type);

    const size_t row_size = nabla_row_size(type, n_per_row);
    const size_t start_row = (size_t) (start / n_per_row);
    // With n_per_row = 4096 and start = 8192, start_row is 2: output begins 2 * row_size bytes
    // into dst, and input begins at src + 8192.
    char * out = (char *) dst + start_row * row_size;
    const float * in = src + start;
    size_t result = 0;

    switch (type) {
        case NABLA_TYPE_F32:
            // The three plain float types have a fixed size per element, so the byte offset comes
            // straight from start: 4 * start here and 2 * start for the 16-bit types.
            memcpy((char *) dst + 4 * start, in, sizeof(float) * (size_t) (nrows * n_per_row));
            result = sizeof(float) * (size_t) (nrows * n_per_row);
            break;
        case NABLA_TYPE_F16:
            nabla_fp32_to_fp16_row(in, (nabla_fp16_t *) ((char *) dst + 2 * start), nrows * n_per_row);
            result = 2 * (size_t) (nrows * n_per_row);
            break;
        case NABLA_TYPE_BF16:
            nabla_fp32_to_bf16_row(in, (nabla_bf16_t *) ((char *) dst + 2 * start), nrows * n_per_row);
            result = 2 * (size_t) (nrows * n_per_row);
            break;
        case NABLA_TYPE_Q4_0:     result = nabla_quantize_q4_0(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q4_1:     result = nabla_quantize_q4_1(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q5_0:     result = nabla_quantize_q5_0(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q5_1:     result = nabla_quantize_q5_1(in, out, nrows, n_per_row, imatrix); break;
        // Passes imatrix like its neighbours, but the functions made by QUANTIZE_PLAIN ignore it,
        // so weights make no difference to this type.
        case NABLA_TYPE_Q8_0:     result = nabla_quantize_q8_0(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q2_K:     result = nabla_quantize_q2_K(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q3_K:     result = nabla_quantize_q3_K(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q4_K:     result = nabla_quantize_q4_K(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q5_K:     result = nabla_quantize_q5_K(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q6_K:     result = nabla_quantize_q6_K(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_TQ1_0:    result = nabla_quantize_tq1_0(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_TQ2_0:    result = nabla_quantize_tq2_0(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_MXFP4:    result = nabla_quantize_mxfp4(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_MXFP8:    result = nabla_quantize_mxfp8(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_NVFP4:    result = nabla_quantize_nvfp4(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q1_0:     result = nabla_quantize_q1_0(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_Q2_0:     result = nabla_quantize_q2_0(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_F8_E4M3:  result = nabla_quantize_f8_e4m3(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ2_XXS:  result = nabla_quantize_iq2_xxs(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ2_XS:   result = nabla_quantize_iq2_xs(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ2_S:    result = nabla_quantize_iq2_s(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ1_S:    result = nabla_quantize_iq1_s(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ1_M:    result = nabla_quantize_iq1_m(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ1_XS:   result = nabla_quantize_iq1_xs(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ1_XXS:  result = nabla_quantize_iq1_xxs(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ1_XXXS: result = nabla_quantize_iq1_xxxs(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ3_XXS:  result = nabla_quantize_iq3_xxs(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ3_S:    result = nabla_quantize_iq3_s(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ4_NL:   result = nabla_quantize_iq4_nl(in, out, nrows, n_per_row, imatrix); break;
        case NABLA_TYPE_IQ4_XS:   result = nabla_quantize_iq4_xs(in, out, nrows, n_per_row, imatrix); break;
        // Reached by types that have an element layout but no quantizer here. The zero then fails
        // the assertion below unless the chunk has no rows.
        default:                  result = 0; break;
    }
    // Compares two separately derived sizes: the block struct sizes used by most per-type
    // functions and the figure from nabla_row_size. A type added with the wrong block struct is
    // caught here, though only after its data has been written.
    NABLA_ASSERT(result == nrows * row_size);
    return result;
}

}  // extern "C"
