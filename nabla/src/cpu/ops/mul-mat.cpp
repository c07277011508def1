// CPU matrix product driver for MUL_MAT and MUL_MAT_ID.
//
// Order of attempts: the tiled kernels, the blocked sgemm on the operands as they are, then the
// activations are converted once into the weight type's vec_dot_type, the blocked sgemm is offered
// those, and finally the output is cut into chunks that the threads take from the shared counter
// and compute with the type's vec_dot kernel in 16 x 16 blocks.
#include "mul-mat.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "ops.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Block size of the cache-friendly inner loops (weight rows and columns per block).
constexpr int64_t kBlck = 16;

inline char * align_up(char * p, uintptr_t a) { return (char *) (((uintptr_t) p + a - 1) & ~(a - 1)); }

// How a product of nr0 rows by nr1 columns is cut into chunks for nth threads.
struct chunk_plan {
    int64_t nchunk0, nchunk1;   // chunks along rows and along columns
    int64_t dr0, dr1;           // rows and columns per chunk
};

chunk_plan plan_chunks(int64_t nr0, int64_t nr1, int nth) {
    // A matrix-vector product streams its weights once and is bound by memory. Fixed slices would
    // make the team wait at the node's end for a thread that started late (woken from the barrier,
    // preempted), and the lateness would carry into the next node; rows are taken from the shared
    // counter instead: chunks of 16 to 64 rows, about four per thread where the rows allow.
    if (nr1 == 1 && nth > 1 && !nabla_is_numa()) {
        const int64_t per_thread4 = (nr0 + 4 * (int64_t) nth - 1) / (4 * (int64_t) nth);
        const int64_t rows = std::min<int64_t>(64, std::max<int64_t>(16, per_thread4));
        chunk_plan p;
        p.nchunk0 = (nr0 + rows - 1) / rows;
        p.nchunk1 = 1;
        p.dr0 = rows;
        p.dr1 = 1;
        return p;
    }

    // matrix-vector shapes get longer chunks: per-chunk overhead would dominate otherwise
    const int64_t chunk_size = (nr0 == 1 || nr1 == 1) ? 64 : 16;

    int64_t nchunk0 = (nr0 + chunk_size - 1) / chunk_size;
    int64_t nchunk1 = (nr1 + chunk_size - 1) / chunk_size;

    // too few chunks to balance dynamically (or memory placement matters): one slice per thread
    // along the longer side
    if (nchunk0 * nchunk1 < 4 * (int64_t) nth || nabla_is_numa()) {
        nchunk0 = nr0 > nr1 ? nth : 1;
        nchunk1 = nr0 > nr1 ? 1 : nth;
    }

    chunk_plan p;
    p.nchunk0 = nchunk0;
    p.nchunk1 = nchunk1;
    p.dr0 = (nr0 + nchunk0 - 1) / nchunk0;
    p.dr1 = (nr1 + nchunk1 - 1) / nchunk1;
    return p;
}

// Blocks [*ib0, *ib1) of a row of ne10 values in blocks of bs: thread ith's slice among nth.
void src1_slice_blocks(int ith, int nth, int64_t ne10, int64_t bs, int64_t * ib0, int64_t * ib1) {
    *ib0 = ((int64_t) ith * ne10 / bs) / nth;
    *ib1 = ((int64_t) (ith + 1) * ne10 / bs) / nth;
}

// Converts this thread's column slice [ib0, ib1) (in blocks of vec_dot_type) of every src1 row
// into the dense layout at wdata. Slices of different threads are disjoint.
void convert_src1_slice(int ith, int nth, const struct nabla_tensor * src1, enum nabla_type vec_dot_type,
                        nabla_from_float_t from_float, char * wdata) {
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];

    const size_t nbw1 = nabla_row_size(vec_dot_type, ne10);
    const size_t nbw2 = nbw1 * ne11;
    const size_t nbw3 = nbw2 * ne12;

    const int64_t bs = nabla_blck_size(vec_dot_type);
    const size_t tsz = nabla_type_size(vec_dot_type);

    int64_t ib0 = 0, ib1 = 0;
    src1_slice_blocks(ith, nth, ne10, bs, &ib0, &ib1);
    if (ib1 <= ib0) {
        return;
    }
    const int64_t n = (ib1 - ib0) * bs;

    for (int64_t i13 = 0; i13 < ne13; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                const char * src = (const char *) src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13;
                char * out = wdata + i11 * nbw1 + i12 * nbw2 + i13 * nbw3 + ib0 * tsz;
                switch (src1->type) {
                    case NABLA_TYPE_F16:
                        nabla_cpu_fp16_to_fp32_row((const nabla_fp16_t *) src + ib0 * bs, (float *) out, n);
                        break;
                    case NABLA_TYPE_BF16:
                        nabla_cpu_bf16_to_fp32_row((const nabla_bf16_t *) src + ib0 * bs, (float *) out, n);
                        break;
                    default: from_float((const float *) src + ib0 * bs, out, n); break;
                }
            }
        }
    }
}

// Runs the blocked sgemm once per (i13, i12) slice; true when every call accepted.
bool try_quarrow(const struct nabla_compute_params * params, const struct nabla_tensor * dst, const void * b_data,
                 enum nabla_type b_type, size_t b_nb1, size_t b_nb2, size_t b_nb3) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    const int64_t r2 = src1->ne[2] / src0->ne[2];
    const int64_t r3 = src1->ne[3] / src0->ne[3];

    for (int64_t i13 = 0; i13 < src1->ne[3]; ++i13) {
        for (int64_t i12 = 0; i12 < src1->ne[2]; ++i12) {
            const char * a = (const char *) src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3];
            const char * b = (const char *) b_data + i12 * b_nb2 + i13 * b_nb3;
            char * c = (char *) dst->data + i12 * dst->nb[2] + i13 * dst->nb[3];
            if (!quarrow_sgemm(params, src0->ne[1], src1->ne[1], src0->ne[0] / nabla_blck_size(src0->type), a,
                               (int64_t) (src0->nb[1] / nabla_type_size(src0->type)), b,
                               (int64_t) (b_nb1 / nabla_type_size(b_type)), c,
                               (int64_t) (dst->nb[1] / nabla_type_size(dst->type)), (int) src0->type, (int) b_type,
                               (int) dst->type)) {
                return false;
            }
        }
    }
    return true;
}

// The most activation columns a product takes through the chunks' one-pass kernel rather than the
// blocked or tiled kernels: a step of that many sequences, bound by reading the weights, not by
// arithmetic.
constexpr int64_t kFewColumnsMax = 16;

// Whether a product is one of 2 to kFewColumnsMax f32 columns of one slice against weights whose
// type has a one-pass kernel for several columns (nabla_vec_dot_cols_t).
bool few_columns(const struct nabla_tensor * src0, const struct nabla_tensor * src1) {
    return nabla_get_type_traits_cpu(src0->type)->vec_dot_cols != nullptr && src1->type == NABLA_TYPE_F32 &&
           src1->ne[1] >= 2 && src1->ne[1] <= kFewColumnsMax && src1->ne[2] == 1 && src1->ne[3] == 1 &&
           nabla_is_contiguous(src1);
}

[[noreturn]] void assert_text_failed(const char * file, int line, const char * text) {
    nabla_abort(file, line, "NABLA_ASSERT(%s) failed", text);
}

}   // namespace

void nabla_compute_forward_mul_mat_one_chunk(const struct nabla_compute_params * params, struct nabla_tensor * dst,
                                             enum nabla_type type, int64_t nrc, int64_t ir0_start, int64_t ir0_end,
                                             int64_t ir1_start, int64_t ir1_end, float * rows_out) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    if (ir0_start >= ir0_end || ir1_start >= ir1_end) {
        return;
    }

    const int64_t ne00 = src0->ne[0];
    const int64_t ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t ne1 = dst->ne[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const struct nabla_type_traits_cpu * tr = nabla_get_type_traits_cpu(type);
    const enum nabla_type vec_dot_type = tr->vec_dot_type;
    const nabla_vec_dot_t vec_dot = tr->vec_dot;
    // one call per block of rows; a row's result is the same either way
    const nabla_vec_dot_rows_t vec_dot_rows = tr->vec_dot_rows;

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    const bool converted = src1->type != vec_dot_type;
    const char * wdata = converted ? (const char *) params->wdata : (const char *) src1->data;
    const size_t row_size = nabla_row_size(vec_dot_type, src1->ne[0]);
    const bool src1_cont = nabla_is_contiguous(src1);
    const bool dense = src1_cont || converted;
    const size_t col_step = dense ? row_size : nb11;

    // with two rows per call, each call also covers the row `half` further on
    const int64_t half = (ir0_end - ir0_start) / nrc;
    const int64_t rblk = kBlck / nrc;

    // weight matrix, activation row and output row of column ir1
    struct column {
        const char * x;
        const char * y;
        float * out;
    };
    auto column_at = [&](int64_t ir1) {
        const int64_t i13 = ir1 / (ne12 * ne1);
        const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
        const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
        column c;
        c.x = (const char *) src0->data + (i12 / r2) * nb02 + (i13 / r3) * nb03;
        c.y = dense ? wdata + (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size
                    : (const char *) src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13;
        c.out = (float *) ((char *) dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3);
        return c;
    };
    NABLA_ASSERT(rows_out == nullptr || ir1_end - ir1_start == 1);
    // where output row ir0 of column c goes
    auto row_at = [&](const column & c, int64_t ir0) {
        return rows_out != nullptr ? rows_out + (ir0 - ir0_start) : c.out + ir0;
    };

    // one column (decode): the chunk's rows in one call, one contiguous stream of weights with
    // no blocks to keep in cache for other columns
    if (nrc == 1 && vec_dot_rows != nullptr && ir1_end - ir1_start == 1) {
        const column c = column_at(ir1_start);
        vec_dot_rows((int) ne00, row_at(c, ir0_start), c.x + ir0_start * nb01, nb01, c.y, (int) (ir0_end - ir0_start));
        return;
    }

    // a few columns of one slice (a step of several sequences): every weight block is read and
    // decoded once for all the columns, each output the one-column product's
    if (tr->vec_dot_cols != nullptr && nrc == 1 && rows_out == nullptr && dense && ir1_end - ir1_start >= 2 &&
        ne12 == 1 && ne13 == 1) {
        const column c = column_at(ir1_start);
        tr->vec_dot_cols((int) ne00, c.out + ir0_start, nb1 / sizeof(float), c.x + ir0_start * nb01, nb01, c.y,
                         col_step, (int) (ir0_end - ir0_start), (int) (ir1_end - ir1_start));
        return;
    }

    float tmp[32];

    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += kBlck) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_start + half; iir0 += rblk) {
            const int64_t ir0_lim = std::min(iir0 + rblk, ir0_start + half);
            for (int64_t ir1 = iir1; ir1 < iir1 + kBlck && ir1 < ir1_end; ir1 += nrc) {
                const column c = column_at(ir1);
                const char * x = c.x;
                const char * y = c.y;

                if (nrc == 1 && vec_dot_rows != nullptr) {
                    vec_dot_rows((int) ne00, tmp, x + iir0 * nb01, nb01, y, (int) (ir0_lim - iir0));
                } else {
                    for (int64_t ir0 = iir0; ir0 < ir0_lim; ++ir0) {
                        vec_dot((int) ne00, tmp + (ir0 - iir0) * nrc, nrc == 2 ? 16 : 0, x + ir0 * nb01,
                                nrc == 2 ? half * nb01 : 0, y, nrc == 2 ? col_step : 0, (int) nrc);
                    }
                }

                NABLA_ASSERT(nrc >= 1 && nrc <= 2);
                const int64_t count = ir0_lim - iir0;
                if (nrc == 1) {
                    memcpy(row_at(c, iir0), tmp, count * sizeof(float));
                } else {
                    float * out = c.out;
                    const int64_t G = (int64_t) (nb1 / nb0);
                    for (int64_t j = 0; j < count; ++j) {
                        out[iir0 + j] = tmp[2 * j];
                        out[iir0 + j + half] = tmp[2 * j + 1];
                        out[iir0 + j + G] = tmp[2 * j + 16];
                        out[iir0 + j + half + G] = tmp[2 * j + 17];
                    }
                }
            }
        }
    }
}

// The traits of the extra buffer type that holds an operand of the product, if any.
static nabla::cpu::tensor_traits * mul_mat_extra(const struct nabla_tensor * dst) {
    nabla::cpu::tensor_traits * extra = nullptr;
    nabla_cpu_extra_any(dst, [&](nabla::cpu::tensor_traits * t) {
        extra = t;
        return true;
    });
    return extra;
}

// The rest of nabla_cpu_mul_mat_alone for such a product, with its operand's extra traits (or null)
// already looked up.
static bool mul_mat_alone_with(const struct nabla_tensor * dst, nabla::cpu::tensor_traits * extra, int nth,
                               size_t wsize, enum nabla_type * src1_type) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    if (extra != nullptr) {
        return extra->runs_alone(nth, wsize, dst, src1_type);
    }
    // the fast transform and the tiled kernels have barriers and shared buffers of their own
    if (dst->op_params[1] == 1 || (nabla_cpu_tiled_supported(src0, src1) && nabla_cpu_tiled_mm_force(src1->ne[1]))) {
        return false;
    }
    const enum nabla_type vec_dot_type = nabla_get_type_traits_cpu(src0->type)->vec_dot_type;
    if (src1->type == vec_dot_type) {
        *src1_type = NABLA_TYPE_COUNT;
        return true;
    }
    if (!nabla_cpu_mul_mat_own_fits(nth, wsize, src1, vec_dot_type)) {
        return false;
    }
    *src1_type = vec_dot_type;
    return true;
}

// Whether a team may compute the product without the reference paths, of one activation row or
// of a few where an extra buffer type holds an operand (it then says which); gives those traits.
static bool mul_mat_few_rows(const struct nabla_tensor * dst, int nth, bool use_ref,
                             nabla::cpu::tensor_traits ** extra) {
    if (dst->op != NABLA_OP_MUL_MAT || use_ref || nth < 2) {
        return false;
    }
    *extra = mul_mat_extra(dst);
    return nabla_nrows(dst->src[1]) == 1 || *extra != nullptr;
}

bool nabla_cpu_mul_mat_alone(const struct nabla_tensor * dst, int nth, size_t wsize, bool use_ref,
                             enum nabla_type * src1_type) {
    // an extra buffer type may take a few rows that way too (a step of several sequences)
    nabla::cpu::tensor_traits * extra = nullptr;
    return mul_mat_few_rows(dst, nth, use_ref, &extra) && mul_mat_alone_with(dst, extra, nth, wsize, src1_type);
}

bool nabla_cpu_mul_mat_row_chunks(const struct nabla_tensor * dst, int nth, size_t wsize, bool use_ref,
                                  struct nabla_cpu_row_chunks * rc) {
    nabla::cpu::tensor_traits * extra = nullptr;
    enum nabla_type src1_type;
    if (!mul_mat_few_rows(dst, nth, use_ref, &extra) || !mul_mat_alone_with(dst, extra, nth, wsize, &src1_type)) {
        return false;
    }
    rc->extra = extra;
    if (extra != nullptr) {
        return extra->row_chunks(nth, dst, rc);
    }
    const chunk_plan cp = plan_chunks(dst->ne[0], 1, nth);
    rc->n = cp.nchunk0;
    rc->n_wide = rc->n;
    rc->max_len = cp.dr0;
    rc->n_rows = 1;
    rc->row_bytes = nabla_row_size(src1_type == NABLA_TYPE_COUNT ? dst->src[1]->type : src1_type, dst->src[1]->ne[0]);
    const enum nabla_type vec_dot_type = nabla_get_type_traits_cpu(dst->src[0]->type)->vec_dot_type;
    rc->row_type = dst->src[1]->type == vec_dot_type ? NABLA_TYPE_COUNT : vec_dot_type;
    rc->rows = dst->ne[0];
    rc->wide = cp.dr0;
    rc->narrow = cp.dr0;
    return true;
}

const char * nabla_cpu_mul_mat_row_convert(const struct nabla_tensor * dst, const struct nabla_cpu_row_chunks & rc,
                                           char * buf) {
    if (rc.extra != nullptr) {
        return rc.extra->row_convert(dst, buf);
    }
    const struct nabla_tensor * src1 = dst->src[1];
    const enum nabla_type vec_dot_type = nabla_get_type_traits_cpu(dst->src[0]->type)->vec_dot_type;
    if (src1->type == vec_dot_type) {
        // a copy of its own even so: a thread that comes back late to a phase that has ended may
        // still compute a chunk, and by then a later node may be writing over src1's memory
        memcpy(buf, src1->data, rc.row_bytes);
        return buf;
    }
    // what every thread converts into its own slice in nabla_compute_forward_mul_mat
    convert_src1_slice(0, 1, src1, vec_dot_type, nabla_get_type_traits_cpu(vec_dot_type)->from_float, buf);
    return buf;
}

bool nabla_cpu_mul_mat_row_part(const struct nabla_tensor * dst, const struct nabla_cpu_row_chunks & rc, int part,
                                int parts, char * buf, size_t * off, size_t * len) {
    const struct nabla_tensor * src1 = dst->src[1];
    const int64_t bs = rc.row_type == NABLA_TYPE_COUNT ? 1 : nabla_blck_size(rc.row_type);
    if (rc.row_type == NABLA_TYPE_COUNT || nabla_nrows(src1) != rc.n_rows || src1->ne[1] != rc.n_rows ||
        src1->nb[0] != nabla_type_size(src1->type) || src1->nb[1] != src1->ne[0] * src1->nb[0] ||
        src1->ne[0] % bs != 0) {
        return false;
    }
    // whole rows of whole blocks, one after another both as they are and converted: the rows read
    // as one long row, whose blocks convert as the rows' own
    struct nabla_tensor whole = *src1;
    whole.ne[0] = src1->ne[0] * rc.n_rows;
    whole.ne[1] = 1;
    whole.nb[2] = whole.nb[1] = (size_t) whole.ne[0] * src1->nb[0];
    whole.nb[3] = whole.nb[2];
    // the blocks of the slice convert_src1_slice gives a thread of `parts`
    int64_t ib0 = 0, ib1 = 0;
    src1_slice_blocks(part, parts, whole.ne[0], bs, &ib0, &ib1);
    *off = (size_t) ib0 * nabla_type_size(rc.row_type);
    *len = ib1 > ib0 ? (size_t) (ib1 - ib0) * nabla_type_size(rc.row_type) : 0;
    if (buf != nullptr) {
        convert_src1_slice(part, parts, &whole, rc.row_type, nabla_get_type_traits_cpu(rc.row_type)->from_float, buf);
    }
    return true;
}

// Chunk c's output elements, as the plan of its chunks lays them out.
void nabla_cpu_mul_mat_row_range(const struct nabla_cpu_row_chunks & rc, int64_t c, int64_t * e0, int64_t * e1) {
    nabla_cpu_chunk_range(c, rc.n_wide, rc.wide, rc.narrow, rc.rows, rc.align, e0, e1);
}

bool nabla_cpu_mul_mat_first_weights(const struct nabla_tensor * dst, int ith, int nth, size_t wsize, bool use_ref,
                                     const char ** p, size_t * n) {
    // thread ith starts at chunk ith (see the chunk loops)
    nabla_cpu_row_chunks rc;
    if (!nabla_cpu_mul_mat_row_chunks(dst, nth, wsize, use_ref, &rc) || ith >= rc.n) {
        return false;
    }
    int64_t e0 = 0, e1 = 0;
    nabla_cpu_mul_mat_row_range(rc, ith, &e0, &e1);
    if (e0 >= e1) {
        return false;
    }
    const struct nabla_tensor * src0 = dst->src[0];
    *p = (const char *) src0->data + e0 * src0->nb[1];
    *n = (size_t) (e1 - e0) * src0->nb[1];
    return true;
}

void nabla_cpu_mul_mat_row_chunk(const struct nabla_tensor * dst, const struct nabla_cpu_row_chunks & rc, int64_t c,
                                 const char * row, float * out, int64_t * e0, int64_t * e1) {
    nabla_cpu_mul_mat_row_range(rc, c, e0, e1);
    if (rc.extra != nullptr) {
        rc.extra->row_chunk(dst, *e0, *e1, row, out, rc.max_len);
        return;
    }
    // as the chunk loop of nabla_compute_forward_mul_mat calls it for one column (one row a call)
    struct nabla_compute_params p = {};
    p.wdata = (void *) row;
    // a row read as it is is read from src1: point that at the copy, which stays the caller's own
    // when a later node writes over src1's memory
    struct nabla_tensor src1 = *dst->src[1];
    struct nabla_tensor op = *dst;
    src1.data = (void *) row;
    op.src[1] = &src1;
    nabla_compute_forward_mul_mat_one_chunk(&p, &op, dst->src[0]->type, 1, *e0, *e1, 0, 1, out);
}

void nabla_compute_forward_mul_mat(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    // a product with the normalised Hadamard matrix has a fast transform of its own
    if (dst->op_params[1] == 1 && !params->use_ref) {
        nabla_compute_forward_mul_mat_fwht(params, dst);
        return;
    }

    // a few columns go through the chunks' one-pass kernel: the tiled kernels pack every weight
    // tile for a handful of columns, which costs more than the weights' one streaming pass
    if (!few_columns(src0, src1) && nabla_cpu_tiled_mul_mat(params, dst)) {
        return;
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    NABLA_UNUSED(ne00);
    NABLA_UNUSED(ne02);
    NABLA_UNUSED(ne03);

    const int ith = params->ith;
    const int nth = params->nth;

    const enum nabla_type type = src0->type;
    const struct nabla_type_traits_cpu * tr = nabla_get_type_traits_cpu(type);
    const enum nabla_type vec_dot_type = tr->vec_dot_type;
    const nabla_from_float_t from_float = nabla_get_type_traits_cpu(vec_dot_type)->from_float;
    const int64_t vec_dot_num_rows = tr->nrows;

    NABLA_ASSERT(ne0 == ne01);
    NABLA_ASSERT(ne1 == ne11);
    NABLA_ASSERT(ne2 == ne12);
    NABLA_ASSERT(ne3 == ne13);

    NABLA_ASSERT(nb00 == nabla_type_size(src0->type));
    NABLA_ASSERT(nb10 == nabla_type_size(src1->type));

    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(nb0 <= nb1);
    NABLA_ASSERT(nb1 <= nb2);
    NABLA_ASSERT(nb2 <= nb3);

    // a weight type without a kernel would otherwise jump through a null pointer
    NABLA_ASSERT(tr->vec_dot != nullptr);

    // blocked kernels on the operands as they are: any row strides of src1 will do (rows that
    // overlap, as a convolution's windows over its input, included) as long as each row is dense;
    // not for a few columns, which the chunks below read once for all columns
    if (!params->use_ref && (nabla_is_contiguous(src1) || src1->type == vec_dot_type) && !few_columns(src0, src1)) {
        if (try_quarrow(params, dst, src1->data, src1->type, src1->nb[1], src1->nb[2], src1->nb[3])) {
            return;
        }
    }

    const size_t nbw1 = nabla_row_size(vec_dot_type, ne10);
    const size_t nbw2 = nbw1 * ne11;
    const size_t nbw3 = nbw2 * ne12;

    // every thread's own copy of the converted activations, when the plan left room for them
    struct nabla_compute_params own;
    const bool own_src1 = nabla_cpu_mul_mat_own_params(params, src1, vec_dot_type, &own);

    if (src1->type != vec_dot_type) {
        const bool widen = src1->type != NABLA_TYPE_F32;
        NABLA_ASSERT(!widen || vec_dot_type == NABLA_TYPE_F32);
        NABLA_ASSERT(!widen || src1->type == NABLA_TYPE_F16 || src1->type == NABLA_TYPE_BF16);
        NABLA_ASSERT(widen || from_float != nullptr);
        // the converted rows must fit in the work buffer the plan provided
        NABLA_ASSERT(params->wsize >= nbw3 * ne13);

        if (own_src1) {
            if (!params->src1_converted) {
                convert_src1_slice(0, 1, src1, vec_dot_type, from_float, (char *) own.wdata);
            }
        } else {
            convert_src1_slice(ith, nth, src1, vec_dot_type, from_float, (char *) params->wdata);
        }
    }

    // a shared conversion must be complete before any thread reads it; otherwise the barrier
    // only serves the chunk counter, which the node loop may have preset
    if (!params->chunk_preset || (src1->type != vec_dot_type && !own_src1)) {
        if (ith == 0) {
            nabla_threadpool_chunk_set(params->threadpool, nth);
        }
        nabla_barrier(params->threadpool);
    }
    params = &own;

    // blocked kernels on the converted activations (not for a few columns, as above)
    if (!params->use_ref && src1->type != vec_dot_type && !few_columns(src0, src1)) {
        if (try_quarrow(params, dst, params->wdata, vec_dot_type, nbw1, nbw2, nbw3)) {
            return;
        }
    }

    const int64_t nr0 = ne0;
    const int64_t nr1 = ne1 * ne2 * ne3;

    const chunk_plan cp = plan_chunks(nr0, nr1, nth);
    const int64_t nchunks = cp.nchunk0 * cp.nchunk1;

    int64_t current_chunk = ith;
    while (current_chunk < nchunks) {
        const int64_t ith0 = current_chunk % cp.nchunk0;
        const int64_t ith1 = current_chunk / cp.nchunk0;

        const int64_t ir0_start = cp.dr0 * ith0;
        const int64_t ir0_end = std::min(ir0_start + cp.dr0, nr0);
        const int64_t ir1_start = cp.dr1 * ith1;
        const int64_t ir1_end = std::min(ir1_start + cp.dr1, nr1);

        // two rows per call need even counts everywhere
        int64_t nrc = vec_dot_num_rows;
        if ((nr0 % 2 != 0) || (ne11 % 2 != 0) || ((ir0_end - ir0_start) % 2 != 0) || ((ir1_end - ir1_start) % 2 != 0)) {
            nrc = 1;
        }

        nabla_compute_forward_mul_mat_one_chunk(params, dst, type, nrc, ir0_start, ir0_end, ir1_start, ir1_end);

        if (nth >= nchunks) {
            break;
        }
        current_chunk = nabla_threadpool_chunk_add(params->threadpool, 1);
    }
}

void nabla_compute_forward_mul_mat_id_one_chunk(struct nabla_tensor * dst, const struct nabla_tensor * src0,
                                                const struct nabla_tensor * src1, int64_t ir0_start, int64_t ir0_end,
                                                int64_t ir1_start, int64_t ir1_end, const char * src0_cur,
                                                const struct mmid_row_mapping * rows, size_t row_size, bool src1_cont,
                                                const void * wdata) {
    const int64_t ne00 = src0->ne[0];
    const size_t nb01 = src0->nb[1];
    const int64_t ne11 = src1->ne[1];
    const size_t nb11 = src1->nb[1], nb12 = src1->nb[2];
    const size_t nb1 = dst->nb[1], nb2 = dst->nb[2];

    const enum nabla_type vec_dot_type = nabla_get_type_traits_cpu(src0->type)->vec_dot_type;
    const nabla_vec_dot_t vec_dot = nabla_get_type_traits_cpu(src0->type)->vec_dot;
    // one call per block of rows; a row's result is the same either way
    const nabla_vec_dot_rows_t vec_dot_rows = nabla_get_type_traits_cpu(src0->type)->vec_dot_rows;
    const bool dense = src1_cont || src1->type != vec_dot_type;

    float tmp[kBlck];

    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += kBlck) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += kBlck) {
            const int64_t ir0_lim = std::min(iir0 + kBlck, ir0_end);
            for (int64_t ir1 = iir1; ir1 < iir1 + kBlck && ir1 < ir1_end; ++ir1) {
                const struct mmid_row_mapping row = rows[ir1];

                const int64_t id = row.i1;   // slot of the expert in the token's list
                const int64_t i11 = id % ne11;
                const int64_t i12 = row.i2;   // token

                const char * y = dense ? (const char *) wdata + (i11 + i12 * ne11) * row_size
                                       : (const char *) src1->data + i11 * nb11 + i12 * nb12;
                float * out = (float *) ((char *) dst->data + id * nb1 + i12 * nb2);

                if (vec_dot_rows != nullptr) {
                    vec_dot_rows((int) ne00, tmp, src0_cur + iir0 * nb01, nb01, y, (int) (ir0_lim - iir0));
                } else {
                    for (int64_t ir0 = iir0; ir0 < ir0_lim; ++ir0) {
                        vec_dot((int) ne00, tmp + (ir0 - iir0), 0, src0_cur + ir0 * nb01, 0, y, 0, 1);
                    }
                }
                memcpy(out + iir0, tmp, (ir0_lim - iir0) * sizeof(float));
            }
        }
    }
}

namespace {

// Routed rows (tokens x slots) that a thread lists by expert on its own.
constexpr int64_t kOwnRoutedRowsMax = 64;

// MUL_MAT_ID over a decode step's few routed rows without a barrier: every thread converts the
// activations into a slice of its own and lists the rows by expert itself, and the (expert, chunk)
// pairs of all used experts are taken from the node's preset counter. False when the node is not
// of that kind (or the plan left no room for the slices); nothing has been written then.
bool mul_mat_id_own_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const struct nabla_tensor * ids = dst->src[2];

    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t n_as = src0->ne[2];
    const int64_t n_ids = ids->ne[0];
    const int64_t n_tokens = ids->ne[1];

    const enum nabla_type vec_dot_type = nabla_get_type_traits_cpu(src0->type)->vec_dot_type;
    const nabla_from_float_t from_float = nabla_get_type_traits_cpu(vec_dot_type)->from_float;
    const bool converted = src1->type != vec_dot_type;

    if (!params->chunk_preset || nth < 2 || n_ids * n_tokens > kOwnRoutedRowsMax) {
        return false;
    }
    // the tiled kernels take an expert's rows from a count on
    if (!params->use_ref && nabla_cpu_tiled_supported(src0, src1) && nabla_cpu_tiled_mm_force(n_tokens)) {
        return false;
    }
    const size_t row_size = nabla_row_size(vec_dot_type, src1->ne[0]);
    const size_t stride = nabla_cpu_mul_mat_own_src1_stride(src1, vec_dot_type);
    if (converted && (src1->type != NABLA_TYPE_F32 || from_float == nullptr ||
                      !nabla_cpu_mul_mat_own_src1(src1, vec_dot_type) || params->wsize < stride * (size_t) nth)) {
        return false;
    }

    // the routed rows in (token, slot) order, then grouped by expert with that order kept
    struct routed {
        int32_t expert;
        struct mmid_row_mapping row;
    };
    routed list[kOwnRoutedRowsMax];
    int64_t n_list = 0;
    for (int64_t iid1 = 0; iid1 < n_tokens; ++iid1) {
        for (int64_t id = 0; id < n_ids; ++id) {
            const int32_t i02 = *(const int32_t *) ((const char *) ids->data + iid1 * ids->nb[1] + id * ids->nb[0]);
            if (i02 == -1) {
                if (ith == 0) {
                    // unused slot: a defined (zero) result instead of stale memory
                    memset((char *) dst->data + id * dst->nb[1] + iid1 * dst->nb[2], 0, dst->ne[0] * sizeof(float));
                }
                continue;
            }
            NABLA_ASSERT(i02 >= 0 && i02 < n_as);
            list[n_list++] = {i02, {(int32_t) id, (int32_t) iid1}};
        }
    }
    std::stable_sort(list, list + n_list, [](const routed & a, const routed & b) { return a.expert < b.expert; });
    struct mmid_row_mapping rows[kOwnRoutedRowsMax];
    for (int64_t i = 0; i < n_list; ++i) {
        rows[i] = list[i].row;
    }

    const char * wdata_vec = (const char *) src1->data;
    if (converted) {
        char * own = (char *) params->wdata + stride * (size_t) ith;
        convert_src1_slice(0, 1, src1, vec_dot_type, from_float, own);
        wdata_vec = own;
    }
    const bool src1_cont = nabla_is_contiguous(src1);

    // runs of one expert, and the first chunk of each in the flattened chunk numbers
    int64_t run_begin[kOwnRoutedRowsMax + 1];
    int64_t run_chunk[kOwnRoutedRowsMax + 1];
    chunk_plan run_plan[kOwnRoutedRowsMax];
    int64_t n_runs = 0;
    int64_t total = 0;
    for (int64_t i = 0; i < n_list;) {
        int64_t e = i + 1;
        while (e < n_list && list[e].expert == list[i].expert) {
            ++e;
        }
        run_begin[n_runs] = i;
        run_chunk[n_runs] = total;
        run_plan[n_runs] = plan_chunks(src0->ne[1], e - i, nth);
        total += run_plan[n_runs].nchunk0 * run_plan[n_runs].nchunk1;
        ++n_runs;
        i = e;
    }
    run_begin[n_runs] = n_list;
    run_chunk[n_runs] = total;

    // a thread's chunk numbers only grow, so its run only moves forward
    int64_t r = 0;
    for (int64_t c = ith; c < total; c = nabla_threadpool_chunk_add(params->threadpool, 1)) {
        while (run_chunk[r + 1] <= c) {
            ++r;
        }
        const chunk_plan & cp = run_plan[r];
        const int64_t k = c - run_chunk[r];
        const int64_t nr1 = run_begin[r + 1] - run_begin[r];

        const int64_t ir0_start = cp.dr0 * (k % cp.nchunk0);
        const int64_t ir0_end = std::min(ir0_start + cp.dr0, src0->ne[1]);
        const int64_t ir1_start = cp.dr1 * (k / cp.nchunk0);
        const int64_t ir1_end = std::min(ir1_start + cp.dr1, nr1);

        const char * src0_cur = (const char *) src0->data + list[run_begin[r]].expert * src0->nb[2];
        nabla_compute_forward_mul_mat_id_one_chunk(dst, src0, src1, ir0_start, ir0_end, ir1_start, ir1_end, src0_cur,
                                                   rows + run_begin[r], row_size, src1_cont, wdata_vec);
    }
    return true;
}

}   // namespace

void nabla_compute_forward_mul_mat_id(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const struct nabla_tensor * ids = dst->src[2];

    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t ne0 = dst->ne[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    NABLA_UNUSED(nb01);

    const int ith = params->ith;
    const int nth = params->nth;

    const enum nabla_type type = src0->type;
    const struct nabla_type_traits_cpu * tr = nabla_get_type_traits_cpu(type);
    const enum nabla_type vec_dot_type = tr->vec_dot_type;
    const nabla_from_float_t from_float = nabla_get_type_traits_cpu(vec_dot_type)->from_float;

    NABLA_ASSERT(nb00 == nabla_type_size(type));
    NABLA_ASSERT(nb10 == nabla_type_size(src1->type));

    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(nb0 <= nb1);
    NABLA_ASSERT(nb1 <= nb2);
    NABLA_ASSERT(nb2 <= nb3);

    NABLA_ASSERT(tr->vec_dot != nullptr);

    if (mul_mat_id_own_rows(params, dst)) {
        return;
    }

    const int64_t n_as = src0->ne[2];   // experts
    const int64_t n_ids = ids->ne[0];   // slots per token
    const int64_t n_tokens = ids->ne[1];
    const int64_t per_expert = n_ids * n_tokens;

    const bool converted = src1->type != vec_dot_type;
    const size_t row_size = nabla_row_size(vec_dot_type, ne10);

    // work buffer: converted activations, per-expert row counts, per-expert row lists, one
    // cache line per expert for its chunk counter, then the tiled kernels' scratch
    char * wdata = (char *) params->wdata;
    char * wdata_src1_end =
        converted ? align_up(wdata, 8) + nabla_row_size(vec_dot_type, nabla_nelements(src1)) : wdata;

    int64_t * matrix_row_counts = (int64_t *) align_up(wdata_src1_end, 8);
    struct mmid_row_mapping * matrix_rows = (struct mmid_row_mapping *) (matrix_row_counts + n_as);
    char * chunk_counters = align_up((char *) (matrix_rows + n_as * per_expert), 64);
    char * wdata_cur = chunk_counters + n_as * 64;

    {
        const size_t need = (size_t) (wdata_cur - wdata) + nabla_cpu_tiled_work_size(nth, dst);
        if (!(params->wsize >= need)) {
            assert_text_failed(__FILE__, __LINE__,
                               "params->wsize >= (size_t)((char *) wdata_cur - (char *) params->wdata)");
        }
    }

    if (converted) {
        NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
        NABLA_ASSERT(from_float != nullptr);
        const size_t nbw1 = row_size;
        const size_t nbw2 = nbw1 * ne11;
        const size_t nbw3 = nbw2 * ne12;
        const int64_t bs = nabla_blck_size(vec_dot_type);
        const size_t tsz = nabla_type_size(vec_dot_type);
        int64_t ib0 = 0, ib1 = 0;
        src1_slice_blocks(ith, nth, ne10, bs, &ib0, &ib1);
        if (ib1 > ib0) {
            for (int64_t i13 = 0; i13 < ne13; ++i13) {
                for (int64_t i12 = 0; i12 < ne12; ++i12) {
                    for (int64_t i11 = 0; i11 < ne11; ++i11) {
                        const float * src =
                            (const float *) ((const char *) src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13);
                        from_float(src + ib0 * bs, wdata + i11 * nbw1 + i12 * nbw2 + i13 * nbw3 + ib0 * tsz,
                                   (ib1 - ib0) * bs);
                    }
                }
            }
        }
    }

    if (ith == 0) {
        memset(matrix_row_counts, 0, n_as * sizeof(int64_t));

        for (int64_t iid1 = 0; iid1 < n_tokens; ++iid1) {
            for (int64_t id = 0; id < n_ids; ++id) {
                const int32_t i02 = *(const int32_t *) ((const char *) ids->data + iid1 * ids->nb[1] + id * ids->nb[0]);

                if (i02 == -1) {
                    // unused slot: a defined (zero) result instead of stale memory
                    memset((char *) dst->data + id * nb1 + iid1 * nb2, 0, ne0 * sizeof(float));
                    continue;
                }
                // any other id outside the expert range would index past the row lists
                NABLA_ASSERT(i02 >= 0 && i02 < n_as);

                matrix_rows[i02 * per_expert + matrix_row_counts[i02]] = {(int32_t) id, (int32_t) iid1};
                matrix_row_counts[i02] += 1;
            }
        }
    }

    // each expert's counter is reset by exactly one thread, before the barrier
    for (int64_t a = ith; a < n_as; a += nth) {
        __atomic_store_n((int32_t *) (chunk_counters + a * 64), (int32_t) nth, __ATOMIC_SEQ_CST);
    }

    nabla_barrier(params->threadpool);

    const char * wdata_vec = converted ? (const char *) wdata : (const char *) src1->data;
    const bool src1_cont = nabla_is_contiguous(src1);

    for (int64_t cur_a = 0; cur_a < n_as; ++cur_a) {
        const int64_t cne1 = matrix_row_counts[cur_a];
        if (cne1 == 0) {
            continue;
        }

        const struct mmid_row_mapping * rows = matrix_rows + cur_a * per_expert;
        if (nabla_cpu_tiled_mul_mat_id(params, dst, (int) cur_a, cne1, rows, wdata_cur)) {
            continue;
        }

        const char * src0_cur = (const char *) src0->data + cur_a * nb02;

        const int64_t nr0 = ne01;
        const int64_t nr1 = cne1;
        const chunk_plan cp = plan_chunks(nr0, nr1, nth);
        const int64_t nchunks = cp.nchunk0 * cp.nchunk1;

        int32_t * counter = (int32_t *) (chunk_counters + cur_a * 64);

        int64_t current_chunk = ith;
        while (current_chunk < nchunks) {
            const int64_t ith0 = current_chunk % cp.nchunk0;
            const int64_t ith1 = current_chunk / cp.nchunk0;

            const int64_t ir0_start = cp.dr0 * ith0;
            const int64_t ir0_end = std::min(ir0_start + cp.dr0, nr0);
            const int64_t ir1_start = cp.dr1 * ith1;
            const int64_t ir1_end = std::min(ir1_start + cp.dr1, nr1);

            nabla_compute_forward_mul_mat_id_one_chunk(dst, src0, src1, ir0_start, ir0_end, ir1_start, ir1_end,
                                                       src0_cur, rows, row_size, src1_cont, wdata_vec);

            if (nchunks <= nth) {
                break;
            }
            current_chunk = __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST);
        }
    }
}
