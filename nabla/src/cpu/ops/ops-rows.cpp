// GET_ROWS, GET_ROWS_BACK and SET_ROWS: whole rows moved between tensors under the control of a
// tensor of row numbers. Every row number is checked against the table before its row is touched.
#include "ops.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies n 32-bit words; word by word in ascending order when the ranges overlap.
void copy_words(int64_t n, void * y, const void * x) {
    const size_t bytes = (size_t) n * 4;
    const char * xb = (const char *) x;
    char * yb = (char *) y;
    // memcpy is defined only for ranges that do not overlap, so one range has to end at or before
    // the start of the other to take this path.
    if (xb + bytes <= yb || yb + bytes <= xb) {
        memcpy(y, x, bytes);
        return;
    }
    uint32_t * yw = (uint32_t *) y;
    const uint32_t * xw = (const uint32_t *) x;
    for (int64_t i = 0; i < n; ++i) {
        yw[i] = xw[i];
    }
}

// The element handling, fixed at compile time. copy32 moves bits unchanged and so serves both F32
// and I32; f16 and bf16 widen to float and can start at any column; dequant decodes block-packed
// rows and so always starts at column 0.
enum class get_rows_kind { copy32, f16, bf16, dequant };

// Each thread walks a range of units, a unit being one column piece of one output row, numbered
// row first and piece second. to_float is used by the dequant kind only; the other kinds are
// called with nullptr.
template <get_rows_kind kind>
void get_rows_impl(const nabla_compute_params * params, nabla_tensor * dst, nabla_to_float_t to_float) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];

    const int64_t nc   = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];

    const int64_t nr = nabla_nelements(src1);

    // Few long rows (a recurrent state per sequence) are cut into column pieces so the whole team
    // copies; not for block-quantised rows, nor where source and destination share memory.
    int64_t n_pieces = 1;
    // With at least as many rows as threads, whole rows already occupy the team, so cutting is
    // limited to nr < nth.
    if (kind != get_rows_kind::dequant && nr < params->nth && nc >= 2048) {
        const char * s_lo = (const char *) src0->data;
        const char * s_hi = s_lo + nabla_nbytes(src0);
        const char * d_lo = (const char *) dst->data;
        const char * d_hi = d_lo + nabla_nbytes(dst);
        if (s_hi <= d_lo || d_hi <= s_lo) {
            // Enough pieces to give each thread a unit, but none planned below 1024 elements. With
            // 5 threads, 2 rows and nc = 5000 this is min(6 / 2, 4) = 3 pieces per row, 6 units in
            // all.
            n_pieces = std::min<int64_t>((params->nth + nr - 1) / nr, nc / 1024);
        }
    }
    // Rounded up to 16 elements, which is 64 bytes of output. For nc = 5000 in 3 pieces, 1667
    // becomes 1680 and the pieces are 0-1680, 1680-3360 and 3360-5000. With one piece the value is
    // at least nc, and c1 is clamped to nc.
    const int64_t piece = ((nc + n_pieces - 1) / n_pieces + 15) / 16 * 16;

    const nabla_cpu_row_range r = nabla_cpu_split_rows(nr * n_pieces, params->ith, params->nth);

    for (int64_t u = r.ir0; u < r.ir1; ++u) {
        const int64_t i = u / n_pieces;
        const int64_t c0 = std::min(nc, (u % n_pieces) * piece);
        const int64_t c1 = std::min(nc, c0 + piece);
        // The rounding can use up the row early: nc = 102500 in 100 pieces gives pieces of 1040,
        // so piece 98 ends the row and piece 99 is empty.
        if (c0 >= c1) {
            continue;
        }
        // Unfolds the flat number i into coordinates of src1. With ne10 = 3 and ne11 = 2, i = 10
        // gives i12 = 1, i11 = 1, i10 = 1.
        const int64_t i12 = i / (ne11 * ne10);
        const int64_t i11 = (i - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = i - i12 * ne11 * ne10 - i11 * ne10;

        int32_t idx;
        // Addressed through the byte strides, so src1 may be a view whose row numbers are not
        // adjacent.
        memcpy(&idx, (const char *) src1->data + i10 * nb10 + i11 * nb11 + i12 * nb12, sizeof(idx));
        const int64_t i01 = idx;
        NABLA_ASSERT(i01 >= 0 && i01 < ne01);

        // i11 and i12 select the slice in the source as well as in the result, so a row number
        // counts within its own slice. The output offset is c0 * 4 bytes for all kinds, while the
        // source offset depends on the element size and is added in the switch.
        const char * x = (const char *) src0->data + i01 * nb01 + i11 * nb02 + i12 * nb03;
        char * y = (char *) dst->data + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3] + c0 * sizeof(float);
        const int64_t n = c1 - c0;

        switch (kind) {
            case get_rows_kind::copy32: copy_words(n, y, x + c0 * 4); break;
            case get_rows_kind::f16: nabla_cpu_fp16_to_fp32_row((const nabla_fp16_t *) x + c0, (float *) y, n); break;
            case get_rows_kind::bf16: nabla_cpu_bf16_to_fp32_row((const nabla_bf16_t *) x + c0, (float *) y, n); break;
            // x carries no column offset here: n_pieces stays 1 for this kind, so c0 is 0 and n is
            // the full row.
            case get_rows_kind::dequant: to_float(x, (float *) y, n); break;
        }
    }
}

// The reverse direction: source row i lands in the target row that src1 names for it. Threads
// divide the source rows, so the numbers within a slice should be distinct; a repeated one held by
// two threads has both writing the same target row in no fixed order.
template <typename idx_t>
void set_rows_impl(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];

    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
    const int64_t ne1  = dst->ne[1];

    const nabla_from_float_t from_float = nabla_get_type_traits_cpu(dst->type)->from_float;
    const bool same_type = src0->type == dst->type;
    const size_t rs = nabla_row_size(src0->type, ne00);

    // The target type must be writable from floats; refuse before anything is written.
    if (!same_type || src0->type == NABLA_TYPE_F32) {
        if (from_float == nullptr) {
            NABLA_ABORT("set_rows: no conversion from f32 to %s", nabla_type_name(dst->type));
        }
    }

    float * scratch = nullptr;
    // Only a half-precision source going to another type needs a float row in between. Each thread
    // owns ne00 + 16 floats, the extra 16 keeping neighbours 64 bytes apart: for ne00 = 100 and 4
    // threads the total is 1856 bytes, and thread 2 starts at float 232.
    if (src0->type != NABLA_TYPE_F32 && !same_type) {
        const size_t need = (size_t) params->nth * ((size_t) ne00 + 16) * sizeof(float);
        NABLA_ASSERT(params->wdata != nullptr && params->wsize >= need);
        scratch = (float *) params->wdata + (size_t) params->ith * ((size_t) ne00 + 16);
    }

    const nabla_cpu_row_range r = nabla_cpu_split_rows(ne01, params->ith, params->nth);

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i = r.ir0; i < r.ir1; ++i) {
                idx_t v;
                // The modulo repeats the lists of row numbers over the slices: with ne11 = 2 and
                // ne02 = 4, slices 0 and 2 use list 0, slices 1 and 3 use list 1.
                memcpy(&v, (const char *) src1->data + i * nb10 + (i02 % ne11) * nb11 + (i03 % ne12) * nb12, sizeof(v));
                const int64_t i1 = (int64_t) v;
                NABLA_ASSERT(i1 >= 0 && i1 < ne1);

                const char * x = (const char *) src0->data + i * nb01 + i02 * nb02 + i03 * nb03;
                char * y = (char *) dst->data + i1 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3];

                // Tested before same_type, so F32 to F32 also goes through from_float; that is why
                // the null check above covers every F32 source.
                if (src0->type == NABLA_TYPE_F32) {
                    from_float((const float *) x, y, ne00);
                } else if (same_type) {
                    memcpy(y, x, rs);
                } else {
                    if (src0->type == NABLA_TYPE_F16) {
                        nabla_cpu_fp16_to_fp32_row((const nabla_fp16_t *) x, scratch, ne00);
                    } else {
                        nabla_cpu_bf16_to_fp32_row((const nabla_bf16_t *) x, scratch, ne00);
                    }
                    from_float(scratch, y, ne00);
                }
            }
        }
    }
}

} // namespace

void nabla_compute_forward_get_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const nabla_type t = dst->src[0]->type;
    switch (t) {
        case NABLA_TYPE_F32:
        case NABLA_TYPE_I32:
            get_rows_impl<get_rows_kind::copy32>(params, dst, nullptr);
            return;
        case NABLA_TYPE_F16:
            get_rows_impl<get_rows_kind::f16>(params, dst, nullptr);
            return;
        case NABLA_TYPE_BF16:
            get_rows_impl<get_rows_kind::bf16>(params, dst, nullptr);
            return;
        case NABLA_TYPE_Q4_0:   case NABLA_TYPE_Q4_1:    case NABLA_TYPE_Q5_0:    case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0:   case NABLA_TYPE_Q2_K:    case NABLA_TYPE_Q3_K:    case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:   case NABLA_TYPE_Q6_K:    case NABLA_TYPE_IQ2_XXS: case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ3_XXS: case NABLA_TYPE_IQ1_S:  case NABLA_TYPE_IQ4_NL:  case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ2_S:  case NABLA_TYPE_IQ4_XS:  case NABLA_TYPE_IQ1_M:   case NABLA_TYPE_TQ1_0:
        case NABLA_TYPE_TQ2_0:  case NABLA_TYPE_MXFP4:   case NABLA_TYPE_NVFP4:   case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0:   case NABLA_TYPE_F8_E4M3: case NABLA_TYPE_MXFP8:   case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS: case NABLA_TYPE_IQ1_XXXS: {
            const nabla_to_float_t to_float = nabla_get_type_traits(t)->to_float;
            if (to_float == nullptr) {
                NABLA_ABORT("fatal error");
            }
            get_rows_impl<get_rows_kind::dequant>(params, dst, to_float);
            return;
        }
        default:
            NABLA_ABORT("fatal error");
    }
}

// Adds each source row into the target row its number names. Thread 0 does all the work, because
// repeated numbers add into the same row and would otherwise need locking.
void nabla_compute_forward_get_rows_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];

    if (src0->type != NABLA_TYPE_F32 && src0->type != NABLA_TYPE_F16) {
        NABLA_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }

    NABLA_ASSERT(nabla_is_contiguous(dst));
    // The rows below are accumulated, so the sums must start at zero; rows that no number names
    // stay zero. One memset covers the tensor only because it is contiguous.
    memset(dst->data, 0, nabla_nbytes(dst));

    const int64_t nc = src0->ne[0];
    const int64_t nr = nabla_nelements(src1);
    NABLA_ASSERT(dst->ne[0] == nc);
    if (src0->type == NABLA_TYPE_F32) {
        // The loops below walk a row as a packed array, so the element stride has to equal the
        // element size.
        NABLA_ASSERT(src0->nb[0] == sizeof(float));
    } else {
        NABLA_ASSERT(src0->nb[0] == sizeof(nabla_fp16_t));
    }

    const int32_t * ids = (const int32_t *) src1->data;
    for (int64_t i = 0; i < nr; ++i) {
        const int64_t r = ids[i];
        NABLA_ASSERT(r >= 0 && r < dst->ne[1]);
        // With ids {2, 0, 2}, target row 2 becomes source row 0 plus source row 2, row 0 becomes
        // source row 1, and row 1 stays zero.
        float * d = (float *) ((char *) dst->data + r * dst->nb[1]);
        const char * g = (const char *) src0->data + i * src0->nb[1];
        if (src0->type == NABLA_TYPE_F32) {
            // each row below 2^31 elements: the row primitive takes an int count
            for (int64_t j0 = 0; j0 < nc; j0 += INT32_MAX) {
                const int n = (int) std::min<int64_t>(nc - j0, INT32_MAX);
                nabla_vec_add_f32(n, d + j0, d + j0, (const float *) g + j0);
            }
        } else {
            const nabla_fp16_t * h = (const nabla_fp16_t *) g;
            int64_t j = 0;
            for (; j + 4 <= nc; j += 4) {
                // The table is indexed by the half's own 16-bit value, so widening is a single
                // lookup.
                d[j + 0] = nabla_table_f32_f16[h[j + 0]] + d[j + 0];
                d[j + 1] = nabla_table_f32_f16[h[j + 1]] + d[j + 1];
                d[j + 2] = nabla_table_f32_f16[h[j + 2]] + d[j + 2];
                d[j + 3] = nabla_table_f32_f16[h[j + 3]] + d[j + 3];
            }
            for (; j < nc; ++j) {
                d[j] = nabla_table_f32_f16[h[j]] + d[j];
            }
        }
    }
}

void nabla_compute_forward_set_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];

    if (src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16) {
        if (src1->type == NABLA_TYPE_I32) {
            set_rows_impl<int32_t>(params, dst);
        } else if (src1->type == NABLA_TYPE_I64) {
            set_rows_impl<int64_t>(params, dst);
        } else {
            NABLA_ABORT("src1->type = %d (%s) not supported", (int) src1->type, nabla_type_name(src1->type));
        }
        return;
    }
    NABLA_ABORT("src0->type = %d (%s) not supported", (int) src0->type, nabla_type_name(src0->type));
}
