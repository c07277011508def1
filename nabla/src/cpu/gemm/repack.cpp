// Repacked weights: the "CPU_REPACK" buffer type, the layout writers that interleave C weight rows
// into one record at upload, the four-row activation packers, the portable gemv/gemm kernels and
// the matrix products that drive them.
#include "repack.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "base/nabla-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

// Turns quantized weight matrices into interleaved records once, at upload, and then multiplies
// them with activation rows quantized per product. repack_buffer_init_tensor stores a traits
// instance in tensor->extra, and repack_buffer_set_tensor calls that instance's writer, so init
// must run before upload and upload before any product. At compute time get_tensor_traits hands
// the stored instance back, its forward methods quantize the activations into the work buffer, and
// threads multiply ranges of output columns. The writer, packer and kernels bound to one instance
// must agree on the column count C and the chunk size I, because the records carry no description
// of their own layout.
static inline float repack_fp16(nabla_half h) {
    return nabla_table_f32_f16[h];
}

//
// Layout writers
//

// Chunk rule: the N = C*S bytes of dst take I bytes from each of the C sources in turn.
static inline void interleave_chunks(uint8_t * dst, const uint8_t * const * src, int C, int S, int I, uint8_t xor_mask) {
    // With C=4, S=16 and I=4 there are 16 chunks. Chunk 5 comes from source 1 at offset 4 and
    // lands at dst byte 20. C*S must be a multiple of I, or the division would leave tail bytes of
    // dst unwritten.
    const int nchunks = C * S / I;
    for (int c = 0; c < nchunks; ++c) {
        // c % C picks the source and c / C counts the full rounds already made, so each source is
        // read front to back in steps of I.
        const uint8_t * from = src[c % C] + (c / C) * I;
        for (int t = 0; t < I; ++t) {
            dst[c * I + t] = from[t] ^ xor_mask;
        }
    }
}

// Walks the groups of C rows and their block columns in order, building each record in a local
// and appending it to the tensor's memory.
template <typename SRC, typename DST, int C, typename BUILD>
static void write_records(struct nabla_tensor * t, const void * data, int64_t nrow, int64_t nblocks, BUILD build) {
    // Record x of group g lands at index g * nblocks + x, which is the order the kernels index by.
    // Rows past the last full group of C are not visited, so the writers refuse row counts that do
    // not divide. data must not overlap t->data: a record mixes blocks of C rows, and writing it
    // in place would overwrite blocks still to be read.
    DST * out = (DST *) t->data;
    const SRC * src = (const SRC *) data;
    for (int64_t g = 0; g < nrow / C; ++g) {
        for (int64_t x = 0; x < nblocks; ++x) {
            const SRC * rows[C];
            for (int r = 0; r < C; ++r) {
                // The source is plain row-major blocks. With C=4 and nblocks=3, group 1, row 2,
                // column 1 is row 6, so block 6 * 3 + 1 = 19.
                rows[r] = src + (g * C + r) * nblocks + x;
            }
            DST rec;
            build(rec, rows);
            memcpy(out++, &rec, sizeof(DST));
        }
    }
}

// The 4-bit and q8_0 records: scales side by side, quants by the chunk rule.
template <typename SRC, typename DST, int C>
static void write_simple(struct nabla_tensor * t, const void * data, int64_t nrow, int64_t nblocks, int I, uint8_t xor_mask) {
    write_records<SRC, DST, C>(t, data, nrow, nblocks, [&](DST & rec, const SRC * const * rows) {
        const uint8_t * q[C];
        for (int r = 0; r < C; ++r) {
            rec.d[r] = rows[r]->d;
            q[r] = (const uint8_t *) rows[r]->qs;
        }
        // S is taken from the source's own qs array, so one writer serves both the 16-byte 4-bit
        // blocks and the 32-byte q8_0 blocks. The totals must match q80_rec::qsz, which the
        // kernels use to step over the record.
        interleave_chunks((uint8_t *) rec.qs, q, C, (int) sizeof(rows[0]->qs), I, xor_mask);
    });
}

// Differs from write_simple in the header: the scale is the single byte e, not a two-byte half, so
// the quants start C bytes into the record. The nibbles are copied unmasked because the kernel
// uses them as indices into kvalues_fp4.
template <typename DST, int C>
static void write_mxfp4(struct nabla_tensor * t, const void * data, int64_t nrow, int64_t nblocks, int I) {
    write_records<block_mxfp4, DST, C>(t, data, nrow, nblocks, [&](DST & rec, const block_mxfp4 * const * rows) {
        const uint8_t * q[C];
        for (int r = 0; r < C; ++r) {
            rec.e[r] = rows[r]->e;
            q[r] = rows[r]->qs;
        }
        interleave_chunks(rec.qs, q, C, 16, I, 0);
    });
}

// The writers share this contract: a wrong type, chunk size or data size trips an assertion, while
// a shape that does not divide returns -1 before anything is written. repack_buffer_set_tensor
// asserts that the result is 0, so it does not tolerate a refusal.
int repack_q4_0x4(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q4_0);
    NABLA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK4_0;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    // Rows must fill whole groups: with 6 rows write_records would emit one group and drop rows 4
    // and 5. Testing ne[1] rather than the total row count also keeps a group from straddling two
    // slices of a 3-D tensor.
    if (t->ne[1] % 4 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    // The mask 0x88 flips the top bit of both nibbles, which turns a code stored with an offset of
    // 8 into two's complement: 3 becomes 11, and 11 read as a signed nibble is -5, that is 3 - 8.
    // The q4_0 branch of q80_chunk_sum depends on this, so mask and kernel must change together.
    write_simple<block_q4_0, block_q4_0x4, 4>(t, data, nrow, nblocks, interleave_block, 0x88);
    return 0;
}

// Eight rows with 8-byte chunks: quant bytes 0-7 come from row 0, 8-15 from row 1 and so on to row
// 7, then bytes 64-71 return to the second half of row 0.
int repack_q4_0x8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q4_0);
    NABLA_ASSERT(interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK4_0;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    write_simple<block_q4_0, block_q4_0x8, 8>(t, data, nrow, nblocks, interleave_block, 0x88);
    return 0;
}

int repack_iq4_nlx4(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_IQ4_NL);
    NABLA_ASSERT(interleave_block == 4);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK4_NL;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_iq4_nl));
    if (t->ne[1] % 4 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    // No mask here: the nibbles are indices into kvalues_iq4nl, and flipping a bit would select a
    // different table entry.
    write_simple<block_iq4_nl, block_iq4_nlx4, 4>(t, data, nrow, nblocks, interleave_block, 0);
    return 0;
}

int repack_iq4_nlx8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_IQ4_NL);
    NABLA_ASSERT(interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK4_NL;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_iq4_nl));
    if (t->ne[1] % 8 != 0) {
        return -1;
    }
    write_simple<block_iq4_nl, block_iq4_nlx8, 8>(t, data, nrow, nblocks, interleave_block, 0);
    return 0;
}

int repack_mxfp4x4(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_MXFP4);
    NABLA_ASSERT(interleave_block == 4);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK_MXFP4;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_mxfp4));
    if (t->ne[1] % 4 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    write_mxfp4<block_mxfp4x4, 4>(t, data, nrow, nblocks, interleave_block);
    return 0;
}

int repack_mxfp4x8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_MXFP4);
    NABLA_ASSERT(interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK_MXFP4;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_mxfp4));
    if (t->ne[1] % 8 != 0) {
        return -1;
    }
    write_mxfp4<block_mxfp4x8, 8>(t, data, nrow, nblocks, interleave_block);
    return 0;
}

int repack_q8_0x4(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q8_0);
    NABLA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK8_0;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q8_0));
    if (t->ne[1] % 4 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    // q8_0 quants are already signed bytes, so they are only moved. Four rows of 32 bytes in
    // chunks of 8 make 16 chunks, 128 bytes in all.
    write_simple<block_q8_0, block_q8_0x4, 4>(t, data, nrow, nblocks, interleave_block, 0);
    return 0;
}

int repack_q8_0x8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q8_0);
    NABLA_ASSERT(interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK8_0;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q8_0));
    if (t->ne[1] % 8 != 0) {
        return -1;
    }
    write_simple<block_q8_0, block_q8_0x8, 8>(t, data, nrow, nblocks, interleave_block, 0);
    return 0;
}

static block_q1_0x4 interleave_q1_0x4(const block_q1_0 * const * in, int blck_size_interleave) {
    NABLA_ASSERT(blck_size_interleave == 4 || blck_size_interleave == 8);
    const int I = blck_size_interleave;
    block_q1_0x4 out;
    // The bits are ORed in below, so the record must start at zero or stack garbage would show up
    // as set weights.
    memset(&out, 0, sizeof(out));
    for (int r = 0; r < 4; ++r) {
        out.d[r] = in[r]->d;
    }
    for (int c = 0; c < 4 * QK1_0 / I; ++c) {   // 4 rows of 128 one-bit weights
        const int row = c % 4;
        const int w0  = (c / 4) * I;
        for (int k = 0; k < I; ++k) {
            const int w   = w0 + k;
            // Weight w sits in byte w / 8 at bit w % 8, lowest bit first. For I=4 and c=5 this
            // reads weights 4-7 of row 1 and places them at bit positions 20-23, the high nibble
            // of output byte 2.
            const int bit = (in[row]->qs[w / 8] >> (w % 8)) & 1;
            const int pos = c * I + k;
            out.qs[pos / 8] |= (uint8_t) (bit << (pos % 8));
        }
    }
    return out;
}

int repack_q1_0x4(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q1_0);
    NABLA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK1_0;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q1_0));
    if (t->ne[1] % 4 != 0) {
        return -1;
    }
    write_records<block_q1_0, block_q1_0x4, 4>(t, data, nrow, nblocks, [&](block_q1_0x4 & rec, const block_q1_0 * const * rows) {
        rec = interleave_q1_0x4(rows, interleave_block);
    });
    return 0;
}

// Six-bit scale and min of sub-block s from the 12-byte packing of a q4_K/q5_K block.
static inline void k_scale_min(const uint8_t * q, int s, uint8_t & sc, uint8_t & m) {
    // Bytes 0-3 hold scales 0-3 and bytes 4-7 hold mins 0-3 in their low six bits. The two spare
    // top bits of each carry the high bits of entries 4-7, whose low nibbles share bytes 8-11,
    // scale low and min high.
    if (s < 4) {
        sc = q[s] & 63;
        m  = q[s + 4] & 63;
    } else {
        // For s=5 the scale is the low nibble of q[9] plus the top two bits of q[1] shifted to
        // bits 4-5. The min is the high nibble of q[9] plus the top two bits of q[5].
        sc = (uint8_t) ((q[s + 4] & 15) | ((q[s - 4] >> 6) << 4));
        m  = (uint8_t) ((q[s + 4] >> 4) | ((q[s] >> 6) << 4));
    }
}

// Packs eight (scale, min) pairs into the 12-byte layout, pair j at position j.
static inline void k_pack_scales(uint8_t * out, const uint8_t * sc, const uint8_t * m) {
    // The exact inverse of k_scale_min. A scale of 45 at position 4 is 101101 in binary: the top
    // bits, 2, go to bits 6-7 of out[0] and the low nibble, 13, goes to out[8]. Reading back gives
    // 13 + 2 * 16 = 45. Inputs must fit six bits, as higher bits would not survive.
    for (int j = 0; j < 4; ++j) {
        out[j]     = (uint8_t) ((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
        out[4 + j] = (uint8_t) ((m[j] & 63) | ((m[j + 4] >> 4) << 6));
        out[8 + j] = (uint8_t) ((sc[j + 4] & 15) | ((m[j + 4] & 15) << 4));
    }
}

template <typename SRC>
static void interleave_k_scales(uint8_t * out, const SRC * const * in) {
    // Transposes the scales. A source block packs the eight sub-blocks of one row, while output
    // pack s holds sub-block s of all eight rows, 12 bytes each and 96 in total. A kernel can then
    // fetch one scale per column from a single pack, as kq_record does with w->scales + 12 * sb.
    for (int s = 0; s < 8; ++s) {
        uint8_t sc[8], m[8];
        for (int r = 0; r < 8; ++r) {
            k_scale_min(in[r]->scales, s, sc[r], m[r]);
        }
        k_pack_scales(out + 12 * s, sc, m);
    }
}

// Builds one record from the same block column of eight rows. Only the scales are decoded and
// packed again; the quant bytes are moved as they are, so repacking loses no precision.
static block_q4_Kx8 interleave_q4_Kx8(const block_q4_K * const * in, int I) {
    block_q4_Kx8 out;
    const uint8_t * q[8];
    for (int r = 0; r < 8; ++r) {
        out.d[r]    = in[r]->d;
        out.dmin[r] = in[r]->dmin;
        q[r]        = in[r]->qs;
    }
    interleave_chunks(out.qs, q, 8, 128, I, 0);
    interleave_k_scales(out.scales, in);
    return out;
}

static block_q5_Kx8 interleave_q5_Kx8(const block_q5_K * const * in, int I) {
    block_q5_Kx8 out;
    const uint8_t * q[8];
    const uint8_t * h[8];
    for (int r = 0; r < 8; ++r) {
        out.d[r]    = in[r]->d;
        out.dmin[r] = in[r]->dmin;
        q[r]        = in[r]->qs;
        h[r]        = in[r]->qh;
    }
    interleave_chunks(out.qs, q, 8, 128, I, 0);
    interleave_chunks(out.qh, h, 8, 32, I, 0);
    interleave_k_scales(out.scales, in);
    return out;
}

static block_q6_Kx8 interleave_q6_Kx8(const block_q6_K * const * in, int I) {
    block_q6_Kx8 out;
    const uint8_t * l[8];
    const uint8_t * h[8];
    for (int r = 0; r < 8; ++r) {
        out.d[r] = in[r]->d;
        l[r]     = in[r]->ql;
        h[r]     = in[r]->qh;
        for (int j = 0; j < 16; ++j) {
            // Scales are stored sub-block first, then row, so eight columns' scales for one
            // sub-block lie side by side. Sub-block 3 of row 2 is entry 8 * 3 + 2 = 26, which
            // kq_record finds as 8 * (p0 / 16) + c.
            out.scales[8 * j + r] = in[r]->scales[j];
        }
    }
    interleave_chunks(out.ql, l, 8, 128, I, 0);
    interleave_chunks(out.qh, h, 8, 64, I, 0);
    return out;
}

static block_q2_Kx8 interleave_q2_Kx8(const block_q2_K * const * in, int I) {
    block_q2_Kx8 out;
    const uint8_t * q[8];
    for (int r = 0; r < 8; ++r) {
        out.d[r]    = in[r]->d;
        out.dmin[r] = in[r]->dmin;
        q[r]        = in[r]->qs;
        for (int tt = 0; tt < 8; ++tt) {
            // Each byte holds a 4-bit scale and a 4-bit min, so it moves whole. The bytes of an
            // even and the following odd sub-block stay adjacent per row: sub-block 5 of row 3 has
            // tt=2 and lands at 16 * 2 + 2 * 3 + 1 = 39.
            out.scales[16 * tt + 2 * r]     = in[r]->scales[2 * tt];
            out.scales[16 * tt + 2 * r + 1] = in[r]->scales[2 * tt + 1];
        }
    }
    interleave_chunks(out.qs, q, 8, 64, I, 0);
    return out;
}

int repack_q4_Kx8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q4_K);
    NABLA_ASSERT(interleave_block == 8 || interleave_block == 4);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK_K;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_K));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    write_records<block_q4_K, block_q4_Kx8, 8>(t, data, nrow, nblocks, [&](block_q4_Kx8 & rec, const block_q4_K * const * rows) {
        rec = interleave_q4_Kx8(rows, interleave_block);
    });
    return 0;
}

int repack_q5_Kx8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q5_K);
    NABLA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK_K;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q5_K));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    write_records<block_q5_K, block_q5_Kx8, 8>(t, data, nrow, nblocks, [&](block_q5_Kx8 & rec, const block_q5_K * const * rows) {
        rec = interleave_q5_Kx8(rows, interleave_block);
    });
    return 0;
}

int repack_q6_Kx8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q6_K);
    NABLA_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK_K;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q6_K));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    write_records<block_q6_K, block_q6_Kx8, 8>(t, data, nrow, nblocks, [&](block_q6_Kx8 & rec, const block_q6_K * const * rows) {
        rec = interleave_q6_Kx8(rows, interleave_block);
    });
    return 0;
}

// The 6-bit scale of sub-block ib of an iq4_xs block.
static inline int iq4_xs_block_scale(const block_iq4_xs & b, int ib) {
    // The low nibbles are packed two to a byte and the high two bits are packed into scales_h. For
    // ib=5 that means the high nibble of scales_l[2] and bits 10-11 of scales_h.
    return ((b.scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((b.scales_h >> (2 * ib)) & 3) << 4);
}

int repack_iq4_xsx8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_IQ4_XS);
    NABLA_ASSERT(interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK_K;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_iq4_xs));
    if (t->ne[1] % 8 != 0) {
        return -1;
    }
    write_records<block_iq4_xs, block_iq4_xsx8, 8>(
        t, data, nrow, nblocks, [&](block_iq4_xsx8 & rec, const block_iq4_xs * const * rows) {
            const uint8_t * q[8];
            // Both scale arrays are filled by OR from several rows and sub-blocks, so they have to
            // be cleared first.
            memset(rec.scales_l, 0, sizeof(rec.scales_l));
            memset(rec.scales_h, 0, sizeof(rec.scales_h));
            for (int r = 0; r < 8; ++r) {
                rec.d[r] = rows[r]->d;
                q[r] = rows[r]->qs;
                for (int ib = 0; ib < QK_K / 32; ++ib) {
                    // idx numbers the 64 scales sub-block first, then row. Sub-block 5 of row 2
                    // gives idx 42: its low nibble goes to the high half of scales_l[10], and its
                    // top two bits go to bits 4-5 of scales_h[10]. iq4_xsx8_scale reads by the
                    // same arithmetic.
                    const int idx = 8 * ib + r;
                    const int ls = iq4_xs_block_scale(*rows[r], ib);
                    rec.scales_l[idx % 32] |= (uint8_t) ((ls & 15) << (4 * (idx / 32)));
                    rec.scales_h[idx % 16] |= (uint8_t) ((ls >> 4) << (2 * (idx / 16)));
                }
            }
            interleave_chunks(rec.qs, q, 8, 128, interleave_block, 0);
        });
    return 0;
}

int repack_q2_Kx8(struct nabla_tensor * t, int interleave_block, const void * data, size_t data_size) {
    NABLA_ASSERT(t->type == NABLA_TYPE_Q2_K);
    NABLA_ASSERT(interleave_block == 8);
    const int64_t nrow = nabla_nrows(t), nblocks = t->ne[0] / QK_K;
    NABLA_ASSERT(data_size == nrow * nblocks * sizeof(block_q2_K));
    if (t->ne[1] % 8 != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }
    write_records<block_q2_K, block_q2_Kx8, 8>(t, data, nrow, nblocks, [&](block_q2_Kx8 & rec, const block_q2_K * const * rows) {
        rec = interleave_q2_Kx8(rows, interleave_block);
    });
    return 0;
}

//
// Interleave-4 activation packers
//

void nabla_quantize_mat_q8_0_4x4(const float * x, void * vy, int64_t k) {
    // Quantizes four rows of k floats that must lie back to back at x, since row r is found at x +
    // r * k. Each row gets its own scale per block of 32. k should be a multiple of QK8_0, because
    // a shorter tail is not converted.
    const int64_t nb = k / QK8_0;
    block_q8_0x4 * y = (block_q8_0x4 *) vy;
    for (int64_t b = 0; b < nb; ++b) {
        float id[4];
        for (int r = 0; r < 4; ++r) {
            const float * v = x + r * k + b * QK8_0;
            float amax = 0.0f;
            for (int i = 0; i < QK8_0; ++i) {
                amax = std::max(amax, fabsf(v[i]));
            }
            // The largest magnitude maps to 127, so quants stay within -127 to 127. With amax =
            // 254, d is 2 and id is 0.5: -254 becomes -127, and 3 becomes 1.5, which roundf takes
            // to 2.
            const float d = amax / 127.0f;
            // An all-zero block would divide by zero here. An inverse of 0 makes its quants 0
            // instead, and the stored scale is 0 as well.
            id[r] = d != 0.0f ? 1.0f / d : 0.0f;
            y[b].d[r] = nabla_compute_fp32_to_fp16(d);
        }
        for (int n = 0; n < 4 * QK8_0; ++n) {
            // Maps output position n back to a row and an element: n=22 is row 1, element 6. The
            // kernels go the other way with (p / I) * 4 * I + m * I + p % I, which for p=6, m=1,
            // I=4 gives 22 again.
            const int r = (n / 4) % 4;
            const int l = 4 * (n / 16) + n % 4;
            // The quant uses the full-precision inverse, while the stored d is rounded to fp16, so
            // the product of the two only approximates the input.
            y[b].qs[n] = (int8_t) roundf(x[r * k + b * QK8_0 + l] * id[r]);
        }
    }
}

void nabla_quantize_mat_q8_K_4x4(const float * x, void * vy, int64_t k) {
    // The q8_K counterpart: blocks of QK_K values, a float scale kept at full precision, and sums
    // of 16 quants stored beside the data so the kernels can apply a weight block's mins without
    // rereading it.
    const int64_t nb = k / QK_K;
    block_q8_Kx4 * y = (block_q8_Kx4 *) vy;
    for (int64_t b = 0; b < nb; ++b) {
        float iscale[4];
        for (int r = 0; r < 4; ++r) {
            const float * v = x + r * k + b * QK_K;
            float amax = 0.0f, max = 0.0f;
            for (int i = 0; i < QK_K; ++i) {
                // Keeps the signed value along with its magnitude. The strict comparison keeps the
                // first of equal magnitudes, so for 3 and -3 in that order max is 3, and that
                // choice decides the sign of the scale.
                if (fabsf(v[i]) > amax) {
                    amax = fabsf(v[i]);
                    max  = v[i];
                }
            }
            if (amax == 0.0f) {
                iscale[r] = 0.0f;
                y[b].d[r] = 0.0f;
            } else {
                // The value with the largest magnitude always becomes -127, whatever its sign, so
                // the scale is negative when that value is positive. With max = 4, iscale is
                // -31.75, 4 maps to -127 and -4 would map to 127.
                iscale[r] = -127.0f / max;
                y[b].d[r] = 1.0f / iscale[r];
            }
        }
        // The sums are built with += while the quants are written, so they have to start at zero.
        memset(y[b].bsums, 0, sizeof(y[b].bsums));
        for (int n = 0; n < 4 * QK_K; ++n) {
            const int r = (n / 4) % 4;
            const int l = 4 * (n / 16) + n % 4;
            const float prod = x[r * k + b * QK_K + l] * iscale[r];
            // 12582912 is 1.5 * 2^23, where neighbouring floats are 1 apart, so the addition
            // itself rounds to an integer under the default rounding mode. The low mantissa byte
            // then holds that integer in two's complement: -3 leaves 0xFD, and 2.5 rounds to 2.
            const float sum  = prod + 12582912.0f;   // round to nearest even through the mantissa
            uint32_t bits;
            memcpy(&bits, &sum, sizeof(bits));
            const int8_t q = (int8_t) (uint8_t) (bits & 0xFF);
            y[b].qs[n] = q;
            // Groups of 16 values are laid out four per row and then by row, in steps of 64 values
            // per row. Value 70 of row 2 is at n=282 and belongs to group 4, so it adds to entry
            // 16 * 1 + 4 * 2 + 0 = 24. q8k_group_row::bsum(4) reads the same entry for m=2.
            y[b].bsums[16 * (n / 256) + 4 * r + (n / 64) % 4] += q;
        }
    }
}

//
// Portable kernels
//

namespace {

// Selects at compile time the header width, the quant size per column and the way a quant byte
// turns into weights, so one kernel body covers four formats.
enum class lut_kind { q4_0, iq4_nl, mxfp4, q8_0 };

// Records of the q8_0-activation family: a scale per column, then C*S quant bytes.
template <lut_kind K, int C>
struct q80_rec {
    static constexpr int hdr  = (K == lut_kind::mxfp4) ? C : 2 * C;
    static constexpr int qsz  = (K == lut_kind::q8_0) ? 32 * C : 16 * C;
    // For C=8 this gives 16 + 128 = 144 bytes for the 4-bit formats with half scales, 8 + 128 =
    // 136 for mxfp4 and 16 + 256 = 272 for q8_0. The kernels step through raw bytes by this size,
    // so it must equal the size of the struct the writer stored.
    static constexpr int size = hdr + qsz;
    static float scale(const uint8_t * rec, int c) {
        if (K == lut_kind::mxfp4) {
            return nabla_table_e8m0_half[rec[c]];
        }
        // The record is addressed as bytes, so the half is copied out instead of being read
        // through a cast pointer, which would assume alignment and type.
        nabla_half h;
        memcpy(&h, rec + 2 * c, 2);
        return repack_fp16(h);
    }
};

// Integer sum of one chunk (I bytes of column c) against activation values a(p).
template <lut_kind K, int C, int I, typename ACT>
static inline int32_t q80_chunk_sum(const uint8_t * qs, int k, int c, ACT a) {
    // k is the chunk's number within the column and c the column. The activation comes in as a
    // callable, so gemv can read a plain row and gemm an interleaved one through the same code.
    int32_t sumi = 0;
    for (int t = 0; t < I; ++t) {
        const int j = k * I + t;
        // j is the byte's index in the column's plain block, and the expression undoes
        // interleave_chunks. With C=8, I=8, k=1, c=3, t=2, j is 10 and the byte is 64 + 24 + 2 =
        // 90. In the 4-bit formats its low nibble is value j and its high nibble value j + 16.
        const uint8_t w = qs[(j / I) * C * I + c * I + (j % I)];
        if (K == lut_kind::q8_0) {
            sumi += (int8_t) w * a(j);
        } else if (K == lut_kind::q4_0) {
            // Each nibble is moved to the top of a signed byte, which sign-extends it and scales
            // it by 16. For w = 0xB3 that gives 48 and -80, so the sum is 16 * (3 * a(j) - 5 * a(j
            // + 16)). Every term is a multiple of 16, so the shift by 4 loses nothing.
            const int v0 = (int8_t) (uint8_t) (w << 4);
            const int v1 = (int8_t) (uint8_t) (w & 0xF0);
            sumi += (v0 * a(j) + v1 * a(j + 16)) >> 4;
        } else if (K == lut_kind::iq4_nl) {
            sumi += kvalues_iq4nl[w & 15] * a(j) + kvalues_iq4nl[w >> 4] * a(j + 16);
        } else {
            sumi += kvalues_fp4[w & 15] * a(j) + kvalues_fp4[w >> 4] * a(j + 16);
        }
    }
    return sumi;
}

// One plain activation row against nc columns. Columns are taken in whole records, so a remainder
// of nc / C is not computed and callers pass multiples of C. Output is assigned, not added to what
// s held.
template <lut_kind K, int C, int I>
static void gemv_q80(int n, float * s, const void * vx, const void * vy, int nc) {
    using R = q80_rec<K, C>;
    // Chunks per column in one block: the 4-bit formats keep 32 values in 16 bytes, while q8_0
    // needs all 32. With I=8 that is 2 and 4.
    constexpr int nchunks = (K == lut_kind::q8_0 ? 32 : 16) / I;
    const int nb  = n / QK8_0;
    const int ncg = nc / C;
    const block_q8_0 * a = (const block_q8_0 *) vy;
    for (int g = 0; g < ncg; ++g) {
        float acc[C] = {};
        for (int i = 0; i < nb; ++i) {
            const uint8_t * rec = (const uint8_t *) vx + ((size_t) g * nb + i) * R::size;
            const uint8_t * qs  = rec + R::hdr;
            const float da = repack_fp16(a[i].d);
            const int8_t * aq = a[i].qs;
            for (int k = 0; k < nchunks; ++k) {
                for (int c = 0; c < C; ++c) {
                    const int32_t sumi = q80_chunk_sum<K, C, I>(qs, k, c, [&](int p) { return (int) aq[p]; });
                    // The integer sum is exact and rounding happens only in this float step, once
                    // per chunk. gemm_q80 uses the same expression in the same block and chunk
                    // order, so changing the grouping in one alone would let a row's result depend
                    // on which kernel computed it.
                    acc[c] = acc[c] + ((float) sumi * R::scale(rec, c)) * da;
                }
            }
        }
        for (int c = 0; c < C; ++c) {
            s[g * C + c] = acc[c];
        }
    }
}

// Handles rows in fours and ignores a remainder of nr / 4, so the caller sends leftover rows to
// gemv. bs is the distance between output rows in floats, not bytes.
template <lut_kind K, int C, int I>
static void gemm_q80(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    using R = q80_rec<K, C>;
    constexpr int nchunks = (K == lut_kind::q8_0 ? 32 : 16) / I;
    const int nb  = n / QK8_0;
    const int ncg = nc / C;
    const int nrg = nr / 4;
    for (int h = 0; h < nrg; ++h) {
        for (int g = 0; g < ncg; ++g) {
            float acc[4][C] = {};
            for (int i = 0; i < nb; ++i) {
                const uint8_t * rec = (const uint8_t *) vx + ((size_t) g * nb + i) * R::size;
                const uint8_t * qs  = rec + R::hdr;
                // Activation records are ordered by group of four rows, then by block: group h
                // starts at h * nb. This is where the packer leaves them when groups are written
                // at four plain rows' worth of bytes apart.
                const block_q8_0x4 * ar = (const block_q8_0x4 *) vy + (size_t) h * nb + i;
                for (int k = 0; k < nchunks; ++k) {
                    for (int m = 0; m < 4; ++m) {
                        const float da = repack_fp16(ar->d[m]);
                        for (int c = 0; c < C; ++c) {
                            const int32_t sumi = q80_chunk_sum<K, C, I>(qs, k, c, [&](int p) {
                                return (int) ar->qs[(p / I) * 4 * I + m * I + (p % I)];
                            });
                            acc[m][c] = acc[m][c] + ((float) sumi * R::scale(rec, c)) * da;
                        }
                    }
                }
            }
            for (int m = 0; m < 4; ++m) {
                for (int c = 0; c < C; ++c) {
                    s[(size_t) (4 * h + m) * bs + g * C + c] = acc[m][c];
                }
            }
        }
    }
}

// Finds weight p of column c in the layout of interleave_q1_0x4. With I=8, p=13 and c=2 it is bit
// 5 of byte 4 * 1 + 2 = 6. With I=4, p=4 and c=1 it is bit 4 of byte 2.
template <int I>
static inline int q1_bit(const uint8_t * qs, int p, int c) {
    if (I == 4) {
        return (qs[2 * (p / 4) + c / 2] >> (4 * (c % 2) + (p % 4))) & 1;
    }
    return (qs[4 * (p / 8) + c] >> (p % 8)) & 1;
}

// A weight block covers 128 values while a q8_0 activation block covers 32, so each weight record
// is matched with four consecutive activation blocks, each with its own scale.
template <int I>
static void gemv_q1_0(int n, float * s, const void * vx, const void * vy, int nc) {
    const int nb  = n / QK1_0;
    const int ncg = nc / 4;
    const block_q8_0 * a = (const block_q8_0 *) vy;
    for (int g = 0; g < ncg; ++g) {
        float acc[4] = {};
        for (int i = 0; i < nb; ++i) {
            const block_q1_0x4 * w = (const block_q1_0x4 *) vx + (size_t) g * nb + i;
            for (int b = 0; b < 4; ++b) {
                const block_q8_0 & ab = a[4 * i + b];
                const float da = repack_fp16(ab.d);
                float scale[4];
                for (int c = 0; c < 4; ++c) {
                    scale[c] = da * repack_fp16(w->d[c]);
                }
                for (int p = 32 * b; p < 32 * b + 32; ++p) {
                    for (int c = 0; c < 4; ++c) {
                        // A set bit stands for plus the scale and a clear bit for minus it; there
                        // is no zero weight. The activation is therefore only added or subtracted
                        // after scaling.
                        const float sc = q1_bit<I>(w->qs, p, c) ? scale[c] : -scale[c];
                        acc[c] = acc[c] + sc * (float) ab.qs[p - 32 * b];
                    }
                }
            }
        }
        for (int c = 0; c < 4; ++c) {
            s[g * 4 + c] = acc[c];
        }
    }
}

template <int I>
static void gemm_q1_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb  = n / QK1_0;
    const int ncg = nc / 4;
    const int nrg = nr / 4;
    for (int h = 0; h < nrg; ++h) {
        for (int g = 0; g < ncg; ++g) {
            float acc[4][4] = {};
            for (int i = 0; i < nb; ++i) {
                const block_q1_0x4 * w = (const block_q1_0x4 *) vx + (size_t) g * nb + i;
                float dw[4];
                for (int c = 0; c < 4; ++c) {
                    dw[c] = repack_fp16(w->d[c]);
                }
                for (int b = 0; b < 4; ++b) {
                    // nb counts weight blocks of 128, so a row group owns 4 * nb activation
                    // records. With nb=2, group 1, weight block 1 and part 3 use record (2 + 1) *
                    // 4 + 3 = 15.
                    const block_q8_0x4 * ar = (const block_q8_0x4 *) vy + ((size_t) h * nb + i) * 4 + b;
                    for (int p = 0; p < 32; ++p) {
                        for (int m = 0; m < 4; ++m) {
                            const int av = ar->qs[(p / I) * 4 * I + m * I + (p % I)];
                            const float da = repack_fp16(ar->d[m]);
                            for (int c = 0; c < 4; ++c) {
                                const int sv = q1_bit<I>(w->qs, 32 * b + p, c) ? av : -av;
                                acc[m][c] = acc[m][c] + ((float) sv * dw[c]) * da;
                            }
                        }
                    }
                }
            }
            for (int m = 0; m < 4; ++m) {
                for (int c = 0; c < 4; ++c) {
                    s[(size_t) (4 * h + m) * bs + g * 4 + c] = acc[m][c];
                }
            }
        }
    }
}

// Activation access of the q8_K family: value p, the sum of the 16 values 16q.., and the scale.
struct q8k_row {
    // A plain row needs no index mapping. q8k_group_row offers the same three accessors over a
    // packed group, so kq_record and iq4_xs_record are written once for gemv and gemm.
    const block_q8_K * b;
    int   val(int p) const { return b->qs[p]; }
    int   bsum(int q) const { return b->bsums[q]; }
    float d() const { return b->d; }
};

template <int I>
struct q8k_group_row {
    const block_q8_Kx4 * b;
    int m;
    int   val(int p) const { return b->qs[(p / I) * 4 * I + m * I + (p % I)]; }
    int   bsum(int q) const { return b->bsums[16 * (q / 4) + 4 * m + (q % 4)]; }
    float d() const { return b->d[m]; }
};

enum class kq_kind { q4_K, q5_K, q6_K, q2_K };

// Maps each kind to its eight-column record. The primary template has no definition, so a kind
// without a specialization fails to compile.
template <kq_kind K> struct kq_rec;
template <> struct kq_rec<kq_kind::q4_K> { using T = block_q4_Kx8; };
template <> struct kq_rec<kq_kind::q5_K> { using T = block_q5_Kx8; };
template <> struct kq_rec<kq_kind::q6_K> { using T = block_q6_Kx8; };
template <> struct kq_rec<kq_kind::q2_K> { using T = block_q2_Kx8; };

// Byte j of column c's plain field, in a field interleaved 8 rows at a time in chunks of I.
template <int I>
static inline uint8_t kq_byte(const uint8_t * field, int j, int c) {
    // The inverse of interleave_chunks for eight rows. With I=4, byte 9 of column 5 is at 2 * 32 +
    // 5 * 4 + 1 = 85. The same formula works for nibble, high-bit and 2-bit fields.
    return field[(j / I) * 8 * I + c * I + (j % I)];
}

// Adds one weight record's contributions for one activation row into acc/mins (8 columns).
template <kq_kind K, int I, typename ROW>
static inline void kq_record(const typename kq_rec<K>::T * w, const ROW & a, float * acc, float * mins) {
    // Scaled products go to acc and min corrections to mins, and the caller subtracts one from the
    // other at the end. Both are accumulated into, so the caller zeroes them before the first
    // record.
    const float da = a.d();
    if constexpr (K == kq_kind::q4_K || K == kq_kind::q5_K) {
        uint8_t sc[8][8], mn[8][8];
        for (int sb = 0; sb < 8; ++sb) {
            for (int c = 0; c < 8; ++c) {
                // Position c in pack sb is a column, not a sub-block: interleave_k_scales
                // transposed them at upload. Unpacking all 64 pairs first keeps the bit work out
                // of the inner loops.
                k_scale_min(w->scales + 12 * sb, c, sc[sb][c], mn[sb][c]);
            }
        }
        const uint8_t * qs = (const uint8_t *) w->qs;
        for (int sp = 0; sp < 4; ++sp) {
            for (int kk = 0; kk < 32 / I; ++kk) {
                for (int c = 0; c < 8; ++c) {
                    int32_t lo = 0, hi = 0;
                    for (int t = 0; t < I; ++t) {
                        // Each 32-byte part holds 64 values, the low nibbles being the first 32
                        // and the high nibbles the next 32. With sp=1, I=8, kk=2, t=3, byte 51
                        // holds values 83 and 115, which lie in sub-blocks 2 and 3. That is why lo
                        // and hi take different scales.
                        const int j = 32 * sp + I * kk + t;
                        const int p = 64 * sp + I * kk + t;
                        const uint8_t byte = kq_byte<I>(qs, j, c);
                        int vl = byte & 15, vh = byte >> 4;
                        if constexpr (K == kq_kind::q5_K) {
                            // One high-bit byte serves eight values: bits 2 * sp and 2 * sp + 1
                            // extend the low and high nibble of part sp. In part 1, byte 19
                            // supplies bit 2 to value 83 and bit 3 to value 115.
                            const uint8_t qh = kq_byte<I>(((const block_q5_Kx8 *) w)->qh, I * kk + t, c);
                            vl |= ((qh >> (2 * sp)) & 1) << 4;
                            vh |= ((qh >> (2 * sp + 1)) & 1) << 4;
                        }
                        lo += vl * a.val(p);
                        hi += vh * a.val(p + 32);
                    }
                    // Stays exact as an integer and as a float. With I=8, 5-bit codes, activations
                    // within 127 and scales up to 63, each half is at most 8 * 31 * 127 * 63 =
                    // 1984248, so the sum stays below 2^24.
                    const int32_t sumi = lo * sc[2 * sp][c] + hi * sc[2 * sp + 1][c];
                    acc[c] = acc[c] + ((float) sumi * repack_fp16(w->d[c])) * da;
                }
            }
        }
        for (int sb = 0; sb < 8; ++sb) {
            // The codes are unsigned and each sub-block has a min to subtract from all its 32
            // weights. Its effect on the dot product is the min times the sum of the 32
            // activations, which are two stored sums of 16.
            const int32_t bsum = a.bsum(2 * sb) + a.bsum(2 * sb + 1);
            for (int c = 0; c < 8; ++c) {
                // dmin is read through the q4_K record type for both kinds, so the q5_K record has
                // to keep dmin at the same offset.
                mins[c] = mins[c] + ((float) (bsum * mn[sb][c]) * repack_fp16(((const block_q4_Kx8 *) w)->dmin[c])) * da;
            }
        }
    } else if constexpr (K == kq_kind::q6_K) {
        // q6_K has a scale per 16 values and no mins, so mins is left untouched here and stays at
        // the caller's zero. The block splits into two halves of 128 values, each with 64 low-bit
        // bytes and 32 high-bit bytes.
        const block_q6_Kx8 * w6 = (const block_q6_Kx8 *) w;
        for (int hf = 0; hf < 2; ++hf) {
            for (int jj = 0; jj < 64 / I; ++jj) {
                for (int c = 0; c < 8; ++c) {
                    int32_t lo = 0, hi = 0;
                    for (int t = 0; t < I; ++t) {
                        const int r = I * jj + t;
                        const int p = 128 * hf + r;
                        const uint8_t l = kq_byte<I>(w6->ql, 64 * hf + r, c);
                        const uint8_t h = kq_byte<I>(w6->qh, 32 * hf + (r % 32), c);
                        // Four low bits and two high bits form a code from 0 to 63, and
                        // subtracting 32 centres it on -32 to 31. For r=40 the high-bit byte is
                        // number 8 of the half: bits 2-3 complete the low nibble's value and bits
                        // 6-7 the high nibble's.
                        const int vl = ((l & 15) | (((h >> (2 * (r / 32))) & 3) << 4)) - 32;
                        const int vh = ((l >> 4) | (((h >> (4 + 2 * (r / 32))) & 3) << 4)) - 32;
                        lo += vl * a.val(p);
                        hi += vh * a.val(p + 64);
                    }
                    const int p0 = 128 * hf + I * jj;
                    const int32_t sumi = lo * w6->scales[8 * (p0 / 16) + c] + hi * w6->scales[8 * ((p0 + 64) / 16) + c];
                    acc[c] = acc[c] + ((float) sumi * repack_fp16(w6->d[c])) * da;
                }
            }
        }
    } else {
        // q2_K: one float step per 16-value sub-block
        const block_q2_Kx8 * w2 = (const block_q2_Kx8 *) w;
        for (int sb = 0; sb < 16; ++sb) {
            for (int c = 0; c < 8; ++c) {
                const uint8_t scb = w2->scales[16 * (sb / 2) + 2 * c + (sb % 2)];
                int32_t sumi = 0;
                for (int e = 0; e < 16; ++e) {
                    // Four 2-bit fields share a byte, and the values in it are 32 apart. For sb=11
                    // and e=5, p is 181: half 1, field 1, byte 32 + 21 = 53, so the code is in
                    // bits 2-3 of that byte.
                    const int p  = 16 * sb + e;          // element of the column's block
                    const int hb = p / 128;              // half
                    const int sh = (p % 128) / 32;       // 2-bit field
                    const int t  = 32 * hb + (p % 32);   // code byte
                    const int code = (kq_byte<I>(w2->qs, t, c) >> (2 * sh)) & 3;
                    sumi += code * a.val(p);
                }
                // The low nibble of the scale byte multiplies the codes and the high nibble
                // multiplies the activation sum. Sub-blocks here are 16 values long, so one stored
                // sum fits each exactly.
                acc[c]  = acc[c] + ((float) (sumi * (scb & 15)) * repack_fp16(w2->d[c])) * da;
                mins[c] = mins[c] + ((float) (a.bsum(sb) * (scb >> 4)) * repack_fp16(w2->dmin[c])) * da;
            }
        }
    }
}

// Runs kq_record over the nb records of each group of eight columns, pairing weight block i with
// activation block i. nc must be a multiple of 8, or the remaining columns get no output.
template <kq_kind K, int I>
static void gemv_kq(int n, float * s, const void * vx, const void * vy, int nc) {
    using T = typename kq_rec<K>::T;
    const int nb  = n / QK_K;
    const int ncg = nc / 8;
    for (int g = 0; g < ncg; ++g) {
        float acc[8] = {}, mins[8] = {};
        for (int i = 0; i < nb; ++i) {
            const T * w = (const T *) vx + (size_t) g * nb + i;
            kq_record<K, I>(w, q8k_row{ (const block_q8_K *) vy + i }, acc, mins);
        }
        for (int c = 0; c < 8; ++c) {
            // Products and min corrections are kept apart until all blocks are summed, so a single
            // subtraction per column joins them.
            s[g * 8 + c] = acc[c] - mins[c];
        }
    }
}

template <kq_kind K, int I>
static void gemm_kq(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    using T = typename kq_rec<K>::T;
    const int nb  = n / QK_K;
    const int ncg = nc / 8;
    const int nrg = nr / 4;
    for (int h = 0; h < nrg; ++h) {
        for (int g = 0; g < ncg; ++g) {
            float acc[4][8] = {}, mins[4][8] = {};
            for (int i = 0; i < nb; ++i) {
                const T * w = (const T *) vx + (size_t) g * nb + i;
                const block_q8_Kx4 * ar = (const block_q8_Kx4 *) vy + (size_t) h * nb + i;
                for (int m = 0; m < 4; ++m) {
                    // Each of the four rows goes through the same kq_record as in gemv_kq, only
                    // with a different accessor. The float steps per row are therefore the same
                    // ones in the same order.
                    kq_record<K, I>(w, q8k_group_row<I>{ ar, m }, acc[m], mins[m]);
                }
            }
            for (int m = 0; m < 4; ++m) {
                for (int c = 0; c < 8; ++c) {
                    s[(size_t) (4 * h + m) * bs + g * 8 + c] = acc[m][c] - mins[m][c];
                }
            }
        }
    }
}

// Scale of sub-block ib of column c of an iq4_xsx8 record, minus 32.
static inline int iq4_xsx8_scale(const block_iq4_xsx8 * w, int ib, int c) {
    // Reads what repack_iq4_xsx8 wrote: idx 42 takes the high nibble of scales_l[10] and bits 4-5
    // of scales_h[10]. The stored six bits run from 0 to 63, so the result lies between -32 and 31
    // and a sub-block can be scaled negatively.
    const int idx = 8 * ib + c;
    return (((w->scales_l[idx % 32] >> (4 * (idx / 32))) & 15) |
            (((w->scales_h[idx % 16] >> (2 * (idx / 16))) & 3) << 4)) -
           32;
}

// One iq4_xsx8 record against one activation row: per column the exact integer sum of the
// super-block, folded as fma(sum, d_x * d_y, acc).
template <typename ROW> static inline void iq4_xs_record(const block_iq4_xsx8 * w, const ROW & a, float * acc) {
    for (int c = 0; c < 8; ++c) {
        int32_t isum = 0;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            int32_t sb = 0;
            for (int t = 0; t < 16; ++t) {
                // The low nibbles of a sub-block's 16 bytes are its first 16 values and the high
                // nibbles the next 16. The chunk size is fixed at 8, the only one the writer
                // accepts for this type.
                const uint8_t byte = kq_byte<8>(w->qs, 16 * ib + t, c);
                sb +=
                    kvalues_iq4nl[byte & 15] * a.val(32 * ib + t) + kvalues_iq4nl[byte >> 4] * a.val(32 * ib + 16 + t);
            }
            isum += iq4_xsx8_scale(w, ib, c) * sb;
        }
        // Sub-block sums are weighted as integers, so rounding occurs here once per block in the
        // fused step and once in forming the product of the scales. kq_record adds a float per
        // chunk instead.
        acc[c] = std::fma((float) isum, repack_fp16(w->d[c]) * a.d(), acc[c]);
    }
}

static void gemv_iq4_xs(int n, float * s, const void * vx, const void * vy, int nc) {
    const int nb = n / QK_K;
    for (int g = 0; g < nc / 8; ++g) {
        float acc[8] = {};
        for (int i = 0; i < nb; ++i) {
            iq4_xs_record((const block_iq4_xsx8 *) vx + (size_t) g * nb + i, q8k_row{(const block_q8_K *) vy + i}, acc);
        }
        for (int c = 0; c < 8; ++c) {
            s[g * 8 + c] = acc[c];
        }
    }
}

static void gemm_iq4_xs(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    const int nb = n / QK_K;
    for (int h = 0; h < nr / 4; ++h) {
        for (int g = 0; g < nc / 8; ++g) {
            float acc[4][8] = {};
            for (int i = 0; i < nb; ++i) {
                const block_iq4_xsx8 * w = (const block_iq4_xsx8 *) vx + (size_t) g * nb + i;
                const block_q8_Kx4 * ar = (const block_q8_Kx4 *) vy + (size_t) h * nb + i;
                for (int m = 0; m < 4; ++m) {
                    // The accessor is fixed at chunk size 8, so the rows must come from the 4x8
                    // packer, which the instance table pairs with this kernel.
                    iq4_xs_record(w, q8k_group_row<8>{ar, m}, acc[m]);
                }
            }
            for (int m = 0; m < 4; ++m) {
                for (int c = 0; c < 8; ++c) {
                    s[(size_t) (4 * h + m) * bs + g * 8 + c] = acc[m][c];
                }
            }
        }
    }
}

}  // namespace

// Expands to a gemv and a gemm entry point that forward to the templates. The bodies name the
// parameters n, s, bs, vx, vy, nr and nc directly, so NABLA_REPACK_KERNEL has to declare them
// under those names. In the generated names columns come first: 4x8 is C=4, I=8.
#define NABLA_REPACK_Q80(TYPE, KIND, C, I)                                                              \
    NABLA_REPACK_KERNEL(nabla_gemv_##TYPE##_##C##x##I##_q8_0) {                                         \
        NABLA_UNUSED(bs); NABLA_UNUSED(nr);                                                             \
        gemv_q80<lut_kind::KIND, C, I>(n, s, vx, vy, nc);                                               \
    }                                                                                                   \
    NABLA_REPACK_KERNEL(nabla_gemm_##TYPE##_##C##x##I##_q8_0) { gemm_q80<lut_kind::KIND, C, I>(n, s, bs, vx, vy, nr, nc); }

// These shapes take the plain kernel names that the instance table binds. The 8x8 shapes further
// down carry a _generic suffix, so the portable versions can exist beside kernels with the
// unsuffixed names.
NABLA_REPACK_Q80(q8_0, q8_0, 4, 4)
NABLA_REPACK_Q80(q8_0, q8_0, 4, 8)
NABLA_REPACK_Q80(q4_0, q4_0, 4, 4)
NABLA_REPACK_Q80(q4_0, q4_0, 4, 8)
NABLA_REPACK_Q80(iq4_nl, iq4_nl, 4, 4)
NABLA_REPACK_Q80(mxfp4, mxfp4, 4, 4)

#define NABLA_REPACK_Q80_GENERIC(TYPE, KIND)                                                           \
    NABLA_REPACK_KERNEL(nabla_gemv_##TYPE##_8x8_q8_0_generic) {                                        \
        NABLA_UNUSED(bs); NABLA_UNUSED(nr);                                                            \
        gemv_q80<lut_kind::KIND, 8, 8>(n, s, vx, vy, nc);                                              \
    }                                                                                                  \
    NABLA_REPACK_KERNEL(nabla_gemm_##TYPE##_8x8_q8_0_generic) { gemm_q80<lut_kind::KIND, 8, 8>(n, s, bs, vx, vy, nr, nc); }

NABLA_REPACK_Q80_GENERIC(q8_0, q8_0)
NABLA_REPACK_Q80_GENERIC(q4_0, q4_0)
NABLA_REPACK_Q80_GENERIC(iq4_nl, iq4_nl)
NABLA_REPACK_Q80_GENERIC(mxfp4, mxfp4)

NABLA_REPACK_KERNEL(nabla_gemv_q1_0_4x4_q8_0) { NABLA_UNUSED(bs); NABLA_UNUSED(nr); gemv_q1_0<4>(n, s, vx, vy, nc); }
NABLA_REPACK_KERNEL(nabla_gemm_q1_0_4x4_q8_0) { gemm_q1_0<4>(n, s, bs, vx, vy, nr, nc); }
NABLA_REPACK_KERNEL(nabla_gemv_q1_0_4x8_q8_0) { NABLA_UNUSED(bs); NABLA_UNUSED(nr); gemv_q1_0<8>(n, s, vx, vy, nc); }
NABLA_REPACK_KERNEL(nabla_gemm_q1_0_4x8_q8_0) { gemm_q1_0<8>(n, s, bs, vx, vy, nr, nc); }

#define NABLA_REPACK_KQ(NAME, KIND, I)                                                                  \
    NABLA_REPACK_KERNEL(nabla_gemv_##NAME) { NABLA_UNUSED(bs); NABLA_UNUSED(nr); gemv_kq<kq_kind::KIND, I>(n, s, vx, vy, nc); } \
    NABLA_REPACK_KERNEL(nabla_gemm_##NAME) { gemm_kq<kq_kind::KIND, I>(n, s, bs, vx, vy, nr, nc); }

NABLA_REPACK_KQ(q4_K_8x4_q8_K, q4_K, 4)
NABLA_REPACK_KQ(q5_K_8x4_q8_K, q5_K, 4)
NABLA_REPACK_KQ(q5_K_8x8_q8_K, q5_K, 8)
NABLA_REPACK_KQ(q6_K_8x4_q8_K, q6_K, 4)
NABLA_REPACK_KQ(q6_K_8x8_q8_K, q6_K, 8)
NABLA_REPACK_KQ(q4_K_8x8_q8_K_generic, q4_K, 8)
NABLA_REPACK_KQ(q2_K_8x8_q8_K_generic, q2_K, 8)

NABLA_REPACK_KERNEL(nabla_gemv_iq4_xs_8x8_q8_K_generic) {
    NABLA_UNUSED(bs);
    NABLA_UNUSED(nr);
    gemv_iq4_xs(n, s, vx, vy, nc);
}
NABLA_REPACK_KERNEL(nabla_gemm_iq4_xs_8x8_q8_K_generic) { gemm_iq4_xs(n, s, bs, vx, vy, nr, nc); }

//
// Column chunks of forward_mul_mat
//

struct repack_chunking {
    int64_t K;    // column chunks per slice
    int64_t W;    // columns per chunk before rounding
    int64_t K1;   // chunks of W columns; the rest are narrower tail chunks of W2
    int64_t W2;
};

// For v >= 0 and m > 0: round_up(13, 8) is 16 and round_up(16, 8) stays 16.
static inline int64_t round_up(int64_t v, int64_t m) { return ((v + m - 1) / m) * m; }

// A thread's share of a one-column product's weights from which only its last eighth goes in
// narrow chunks: at a thread's ~7 GB/s that eighth streams for longer than the tail of a decode
// phase takes the thread that runs it.
static constexpr size_t kRepackLongShareBytes = 512 * 1024;

// A one-column product whose even share per thread is below this takes whole shares.
static constexpr size_t kRepackShortShareBytes = 64 * 1024;

static repack_chunking repack_plan_chunks(int64_t R, int nth, int C, bool whole_shares, bool one_column,
                                          bool long_shares) {
    // Starts from about four chunks per thread. For R=4096 and nth=8, S is 128, K is 32 and W
    // becomes 128. R=0 gives S=0, and the guards on S and K then avoid dividing by zero.
    const int64_t S = (R + 4 * nth - 1) / (4 * nth);
    int64_t K = S > 0 ? (R + S - 1) / S : 0;
    // Chunks narrower than a record cannot be computed, so here K falls to one chunk per record.
    // For R=64, nth=8, C=8, the first estimate of 32 chunks of 2 rows becomes 8 chunks of 8.
    if (K > 0 && R / K < C && R >= C) {
        K = (R + C - 1) / C;
    }
    int64_t W = K > 0 ? (R + K - 1) / K : 0;
    // One chunk per thread is used with a single thread, or when there are fewer chunks than
    // threads or whole shares are asked for, provided that a share covers at least one record.
    const bool one_per_thread = nth == 1 || ((K < nth || whole_shares) && (R + nth - 1) / nth >= C);
    if (one_per_thread) {
        K = nth;
        W = (R + nth - 1) / nth;
    }
    // No more chunks than records. For R=64, nth=9, C=8, the share is 8 rows, so K was set to 9,
    // yet there are only 8 records to hand out.
    K = std::min<int64_t>(K, (R + C - 1) / C);
    // By default all chunks have one width: K1 equals K and W2 equals W, which means there is no
    // narrow tail.
    repack_chunking ch = {K, W, K, W};
    // One activation column: a chunk is a few tens of microseconds of streaming, and the last one
    // taken decides when the node ends, so the last rows go in chunks half as wide as four a thread
    // would be, and threads finish within a short chunk of each other (a quarter as wide was 1-1.7%
    // slower for a 4-bit decode step: more chunks, each a fresh stream that starts cold). Every chunk also
    // costs its thread exchanges of words across the chip (taking, marking, counting it) that stall
    // its stream, so each thread's first chunk (its own, taken without an exchange) is its share of
    // all the rows but the narrow chunks': the last quarter, or the last eighth where a thread's
    // share is long. A thread that starts late (the one that ran the tail of the phase before)
    // then finishes its own chunk while the others take the narrow ones.
    const int64_t W2 = round_up(std::max<int64_t>(C, W / 2), C);
    // The split is skipped when halving gives no narrower chunk, as when W is already a single
    // record. Continuing R=4096, nth=8, C=8: W is 128 and W2 is 64.
    if (one_column && !one_per_thread && W2 < W) {
        const int64_t own_eighths = long_shares ? 7 : 6;
        ch.K1 = nth;
        // Six eighths of 4096 rows over 8 threads are 384 each, leaving 1024 rows for 16 narrow
        // chunks, 24 in total. With long shares, seven eighths give 448 each, 512 rows are left
        // and the total is 16.
        ch.W = round_up((R * own_eighths / 8 + nth - 1) / nth, C);
        ch.W2 = W2;
        // Rounding each thread's chunk up to whole records can push the wide chunks past R. The
        // clamp then leaves zero narrow chunks instead of a negative count.
        const int64_t rest = std::max<int64_t>(0, R - ch.K1 * ch.W);
        ch.K = ch.K1 + (rest + W2 - 1) / W2;
    }
    return ch;
}

// The column chunks of a product of src0 with ne11 activation rows per slice.
static repack_chunking repack_plan_product(const struct nabla_tensor * src0, int64_t ne11, int nth, int C) {
    // one column of a small matrix: a thread's even share streams in a few microseconds, less than
    // what several chunks cost in fetch-adds across the chip and fresh prefetch streams
    const bool whole_shares =
        nabla_is_numa() || (ne11 == 1 && nabla_nbytes(src0) < (size_t) nth * kRepackShortShareBytes);
    // Both limits grow with the thread count. At 8 threads a one-column product takes whole shares
    // below 512 KiB of weights, and shares count as long from 4 MiB on.
    const bool long_shares = nabla_nbytes(src0) >= (size_t) nth * kRepackLongShareBytes;
    return repack_plan_chunks(nabla_nrows(src0), nth, C, whole_shares, ne11 == 1, long_shares);
}

// Columns [c0, c1) of chunk j, rounded to whole records of C; empty past the end.
static std::pair<int64_t, int64_t> repack_chunk_range(const repack_chunking & ch, int64_t j, int64_t R, int C) {
    int64_t c0 = 0, c1 = 0;
    nabla_cpu_chunk_range(j, ch.K1, ch.W, ch.W2, R, C, &c0, &c1);
    return {c0, c1};
}

// Lists the column ranges of a plan. It goes through the same planner and range function as the
// product itself, so the list cannot drift from what the threads take.
std::vector<std::pair<int64_t, int64_t>> nabla_repack_column_chunks(int64_t R, int nth, int C, bool whole_shares,
                                                                    bool one_column, bool long_shares) {
    const repack_chunking ch = repack_plan_chunks(R, nth, C, whole_shares, one_column, long_shares);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int64_t j = 0; j < ch.K; ++j) {
        out.push_back(repack_chunk_range(ch, j, R, C));
    }
    return out;
}

//
// Instances: tensor traits templated over the weight block, I, C and the activation type
//

namespace nabla {
namespace cpu {
namespace repack {

// A writer gets the tensor, the chunk size I, the source and its byte size, and returns 0 or -1. A
// kernel gets the values per row, the output, the output stride in floats, the weights, the
// activations, the row count and the column count.
typedef int  (*writer_fn)(struct nabla_tensor *, int, const void *, size_t);
typedef void (*packer_fn)(const float *, void *, int64_t);
typedef void (*kernel_fn)(int, float *, size_t, const void *, const void *, int, int);

template <typename BLOCK, int I, int C> struct instance_fns;

#define NABLA_REPACK_FNS(BLOCK, I, C, WRITER, PACKER, GEMV, GEMM)            \
    template <> struct instance_fns<BLOCK, I, C> {                             \
        static constexpr writer_fn writer = WRITER;                            \
        static constexpr packer_fn packer = PACKER;                            \
        static constexpr kernel_fn gemv   = GEMV;                              \
        static constexpr kernel_fn gemm   = GEMM;                              \
    };

// Each line ties together functions that must share one layout. The packer's second number has to
// equal I, and the activation type it produces has to match the one given to tensor_traits for
// this block. A wrong pairing compiles, since all kernels have the same signature, and yields
// wrong numbers.
NABLA_REPACK_FNS(block_q1_0,   4, 4, repack_q1_0x4,   nabla_quantize_mat_q8_0_4x4, nabla_gemv_q1_0_4x4_q8_0,   nabla_gemm_q1_0_4x4_q8_0)
NABLA_REPACK_FNS(block_q1_0,   8, 4, repack_q1_0x4,   nabla_quantize_mat_q8_0_4x8, nabla_gemv_q1_0_4x8_q8_0,   nabla_gemm_q1_0_4x8_q8_0)
NABLA_REPACK_FNS(block_q4_0,   4, 4, repack_q4_0x4,   nabla_quantize_mat_q8_0_4x4, nabla_gemv_q4_0_4x4_q8_0,   nabla_gemm_q4_0_4x4_q8_0)
NABLA_REPACK_FNS(block_q4_0,   8, 4, repack_q4_0x4,   nabla_quantize_mat_q8_0_4x8, nabla_gemv_q4_0_4x8_q8_0,   nabla_gemm_q4_0_4x8_q8_0)
NABLA_REPACK_FNS(block_q4_0,   8, 8, repack_q4_0x8,   nabla_quantize_mat_q8_0_4x8, nabla_gemv_q4_0_8x8_q8_0,   nabla_gemm_q4_0_8x8_q8_0)
NABLA_REPACK_FNS(block_q4_K,   4, 8, repack_q4_Kx8,   nabla_quantize_mat_q8_K_4x4, nabla_gemv_q4_K_8x4_q8_K,   nabla_gemm_q4_K_8x4_q8_K)
NABLA_REPACK_FNS(block_q4_K,   8, 8, repack_q4_Kx8,   nabla_quantize_mat_q8_K_4x8, nabla_gemv_q4_K_8x8_q8_K,   nabla_gemm_q4_K_8x8_q8_K)
NABLA_REPACK_FNS(block_q5_K,   4, 8, repack_q5_Kx8,   nabla_quantize_mat_q8_K_4x4, nabla_gemv_q5_K_8x4_q8_K,   nabla_gemm_q5_K_8x4_q8_K)
NABLA_REPACK_FNS(block_q5_K,   8, 8, repack_q5_Kx8,   nabla_quantize_mat_q8_K_4x8, nabla_gemv_q5_K_8x8_q8_K,   nabla_gemm_q5_K_8x8_q8_K)
NABLA_REPACK_FNS(block_q6_K,   4, 8, repack_q6_Kx8,   nabla_quantize_mat_q8_K_4x4, nabla_gemv_q6_K_8x4_q8_K,   nabla_gemm_q6_K_8x4_q8_K)
NABLA_REPACK_FNS(block_q6_K,   8, 8, repack_q6_Kx8,   nabla_quantize_mat_q8_K_4x8, nabla_gemv_q6_K_8x8_q8_K,   nabla_gemm_q6_K_8x8_q8_K)
NABLA_REPACK_FNS(block_q2_K,   8, 8, repack_q2_Kx8,   nabla_quantize_mat_q8_K_4x8, nabla_gemv_q2_K_8x8_q8_K,   nabla_gemm_q2_K_8x8_q8_K)
NABLA_REPACK_FNS(block_iq4_nl, 4, 4, repack_iq4_nlx4, nabla_quantize_mat_q8_0_4x4, nabla_gemv_iq4_nl_4x4_q8_0, nabla_gemm_iq4_nl_4x4_q8_0)
NABLA_REPACK_FNS(block_iq4_nl, 8, 8, repack_iq4_nlx8, nabla_quantize_mat_q8_0_4x8, nabla_gemv_iq4_nl_8x8_q8_0, nabla_gemm_iq4_nl_8x8_q8_0)
NABLA_REPACK_FNS(block_mxfp4,  4, 4, repack_mxfp4x4,  nabla_quantize_mat_q8_0_4x4, nabla_gemv_mxfp4_4x4_q8_0,  nabla_gemm_mxfp4_4x4_q8_0)
NABLA_REPACK_FNS(block_mxfp4,  8, 8, repack_mxfp4x8,  nabla_quantize_mat_q8_0_4x8, nabla_gemv_mxfp4_8x8_q8_0,  nabla_gemm_mxfp4_8x8_q8_0)
NABLA_REPACK_FNS(block_q8_0,   4, 4, repack_q8_0x4,   nabla_quantize_mat_q8_0_4x4, nabla_gemv_q8_0_4x4_q8_0,   nabla_gemm_q8_0_4x4_q8_0)
NABLA_REPACK_FNS(block_q8_0,   8, 4, repack_q8_0x4,   nabla_quantize_mat_q8_0_4x8, nabla_gemv_q8_0_4x8_q8_0,   nabla_gemm_q8_0_4x8_q8_0)
NABLA_REPACK_FNS(block_q8_0, 8, 8, repack_q8_0x8, nabla_quantize_mat_q8_0_4x8, nabla_gemv_q8_0_8x8_q8_0,
                 nabla_gemm_q8_0_8x8_q8_0)
NABLA_REPACK_FNS(block_iq4_xs, 8, 8, repack_iq4_xsx8, nabla_quantize_mat_q8_K_4x8, nabla_gemv_iq4_xs_8x8_q8_K,
                 nabla_gemm_iq4_xs_8x8_q8_K)

// The kernel that multiplies several plain activation rows in one pass over the weights, bit for
// bit as the one-row gemv does each row; null where an instance has none (its rows then go to
// the gemm in fours and the gemv for the rest).
template <typename BLOCK, int I, int C> struct instance_cols { static constexpr kernel_fn cols = nullptr; };
template <> struct instance_cols<block_q4_K, 8, 8> { static constexpr kernel_fn cols = nabla_gemv_cols_q4_K_8x8_q8_K; };
template <> struct instance_cols<block_q4_0, 8, 8> { static constexpr kernel_fn cols = nabla_gemv_cols_q4_0_8x8_q8_0; };
template <> struct instance_cols<block_q8_0, 8, 8> { static constexpr kernel_fn cols = nabla_gemv_cols_q8_0_8x8_q8_0; };
template <> struct instance_cols<block_iq4_xs, 8, 8> {
    static constexpr kernel_fn cols = nabla_gemv_cols_iq4_xs_8x8_q8_K;
};

// The most activation rows a slice may have for the one-pass kernel: a step of that many
// sequences; more rows are a prompt, where the gemm's four-row records compute faster.
static constexpr int64_t kRepackColsMax = 16;

template <typename BLOCK, int I, int C, enum nabla_type A>
class tensor_traits final : public tensor_traits_base {
    using fns = instance_fns<BLOCK, I, C>;
    static constexpr kernel_fn cols_kernel = instance_cols<BLOCK, I, C>::cols;

    // Whether the activation rows of a slice go to the one-pass kernel, as plain rows.
    static bool by_cols(int64_t ne11) { return cols_kernel != nullptr && ne11 >= 2 && ne11 <= kRepackColsMax; }

    // Whether a product's activation rows run without a barrier and in the node loop's chunks: one
    // row, or the few rows of one slice that go to the one-pass kernel as plain rows.
    static bool takes_rows(const struct nabla_tensor * x) {
        // The total row count equals ne[1] only if there is a single slice, so a batch of several
        // slices with few rows each is turned down.
        const int64_t n_rows = nabla_nrows(x);
        return n_rows == 1 || (n_rows == x->ne[1] && by_cols(n_rows));
    }

    // The column chunks for ne11 rows a slice: rows the one-pass kernel takes stream the weights
    // once, as one row does, so they take one row's chunks.
    static repack_chunking plan_product(const struct nabla_tensor * src0, int64_t ne11, int nth) {
        return repack_plan_product(src0, by_cols(ne11) ? 1 : ne11, nth, C);
    }

public:
    ~tensor_traits() override = default;

    bool work_size(int n_threads, const struct nabla_tensor * op, size_t & size) override {
        const struct nabla_tensor * x = op->src[1];
        switch (op->op) {
            case NABLA_OP_MUL_MAT:
                // Room for all activation rows in quantized form. A packed group of four takes as
                // many bytes as four plain rows, so the size is the same for either layout.
                size = nabla_row_size(A, nabla_nelements(x));
                if (nabla_cpu_mul_mat_own_src1(x, A)) {
                    // If the threads may pack privately, each needs a full slice, so the buffer
                    // takes the larger of the shared and the per-thread total.
                    size = std::max(size, nabla_cpu_mul_mat_own_src1_stride(x, A) * (size_t) n_threads);
                }
                return true;
            case NABLA_OP_MUL_MAT_ID: {
                // one counter per expert, and room in each expert's list for every (slot, token)
                // pair: an ids column may name the same expert in several slots
                const int64_t n_as = op->src[0]->ne[2];
                const int64_t n_ids_total = op->src[2]->ne[0] * op->src[2]->ne[1];
                // Quantized rows come first, padded so the counters after them are aligned, then
                // the counters, then the lists. With 8 experts, 2 slots and 16 tokens that adds 8
                // counters and 8 * 32 = 256 list entries. forward_mul_mat_id computes the same
                // layout and asserts this size.
                size = NABLA_PAD(nabla_row_size(A, nabla_nelements(x)), sizeof(int64_t)) +
                       (size_t) n_as * sizeof(int64_t) + (size_t) n_as * n_ids_total * sizeof(mmid_row_mapping);
                return true;
            }
            default:
                return false;
        }
    }

    // One activation row, or the few rows of one slice that go to the one-pass kernel as plain
    // rows, that every thread converts into its own slice: forward_mul_mat then waits at no
    // barrier under a preset counter.
    bool runs_alone(int nth, size_t wsize, const struct nabla_tensor * op, enum nabla_type * src1_type) override {
        const struct nabla_tensor * x = op->src[1];
        // src1_type is written only on success, so a caller must not read it after a false result.
        if (op->op != NABLA_OP_MUL_MAT || x->type != NABLA_TYPE_F32 || !takes_rows(x) ||
            !nabla_cpu_mul_mat_own_fits(nth, wsize, x, A)) {
            return false;
        }
        *src1_type = A;
        return true;
    }

    bool compute_forward(const struct nabla_compute_params * params, struct nabla_tensor * op) override {
        switch (op->op) {
            case NABLA_OP_MUL_MAT:
                forward_mul_mat(params, op);
                return true;
            case NABLA_OP_MUL_MAT_ID:
                forward_mul_mat_id(params, op);
                return true;
            default:
                return false;
        }
    }

    int repack(struct nabla_tensor * t, const void * data, size_t data_size) override {
        NABLA_LOG_DEBUG("%s: repack tensor %s with %s_%dx%d\n", "repack", t->name, nabla_type_name(t->type), C, I);
        // Passes the writer's result through: 0 when the records are in place, -1 when the shape
        // does not divide and nothing was written.
        return fns::writer(t, I, data, data_size);
    }

    // The column chunks of forward_mul_mat for one activation row, or for the few of one slice
    // that go to the one-pass kernel.
    bool row_chunks(int nth, const struct nabla_tensor * op, struct nabla_cpu_row_chunks * rc) override {
        const struct nabla_tensor * src0 = op->src[0];
        const struct nabla_tensor * x = op->src[1];
        const int64_t n_rows = nabla_nrows(x);
        if (op->op != NABLA_OP_MUL_MAT || !takes_rows(x)) {
            return false;
        }
        // Uses the same plan as forward_mul_mat, so a node gets the same column chunks whether the
        // node loop hands them out or the product does.
        const repack_chunking ch = plan_product(src0, n_rows, nth);
        rc->n = ch.K;
        rc->n_wide = ch.K1;
        // a chunk's ends are rounded up to whole records
        rc->max_len = std::max(ch.W, ch.W2) + C;
        rc->n_rows = n_rows;
        rc->row_bytes = nabla_row_size(A, x->ne[0]) * (size_t) n_rows;
        rc->row_type = op->src[1]->type == NABLA_TYPE_F32 ? A : NABLA_TYPE_COUNT;
        rc->rows = nabla_nrows(src0);
        rc->wide = ch.W;
        rc->narrow = ch.W2;
        rc->align = C;
        return true;
    }

    // What forward_mul_mat packs for those rows: each plain, one after another.
    const char * row_convert(const struct nabla_tensor * op, char * buf) override {
        const struct nabla_tensor * src1 = op->src[1];
        const size_t nbw1 = nabla_row_size(A, src1->ne[0]);
        // Writes ne[1] rows of nbw1 bytes back to back, so buf must hold the row_bytes that
        // row_chunks reported. Source rows are found through nb[1] and need not be adjacent.
        for (int64_t r = 0; r < src1->ne[1]; ++r) {
            nabla_get_type_traits_cpu(A)->from_float((const float *) ((const char *) src1->data + r * src1->nb[1]),
                                                     buf + r * nbw1, src1->ne[0]);
        }
        return buf;
    }

    // mul_mat_chunk's one gemv, or its one-pass kernel over every row, for those columns.
    void row_chunk(const struct nabla_tensor * op, int64_t e0, int64_t e1, const char * row, float * out, int64_t ld)
        override {
        const struct nabla_tensor * src0 = op->src[0];
        const int64_t n_rows = op->src[1]->ne[1];
        if (e0 >= e1) {
            return;
        }
        // The plain row stride still finds a record, because a record of C rows fills exactly the
        // bytes of C plain rows: a q4_0 record of 144 bytes is 8 rows of 18. This holds only when
        // e0 is a multiple of C. out is not offset here, so it must already point at column e0.
        const char * w = (const char *) src0->data + e0 * src0->nb[1];
        if (n_rows == 1) {
            fns::gemv((int) src0->ne[0], out, (size_t) src0->ne[1], w, row, 1, (int) (e1 - e0));
        } else {
            // ld is the distance between output rows in floats. The rows in row must be plain and
            // consecutive, as row_convert leaves them.
            cols_kernel((int) src0->ne[0], out, (size_t) ld, w, row, (int) n_rows, (int) (e1 - e0));
        }
    }

  private:
    // Output columns c0..c1-1 of the activation rows r0..r1-1 (one slice).
    static void mul_mat_chunk(const struct nabla_compute_params * params, struct nabla_tensor * op,
                              int64_t c0, int64_t c1, int64_t r0, int64_t r1) {
        const struct nabla_tensor * src0 = op->src[0];
        const struct nabla_tensor * src1 = op->src[1];
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
        const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne1 = op->ne[1];
        const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2];
        const size_t  nb0 = op->nb[0], nb1 = op->nb[1], nb2 = op->nb[2];

        NABLA_ASSERT(ne03 == 1 && ne13 == 1);
        NABLA_ASSERT(ne12 % ne02 == 0);

        // Rows are numbered through all slices: with 5 rows per slice, row 12 is row 2 of slice 2.
        // The range must stay inside one slice, since a single output and input pointer is derived
        // from its first row.
        const int64_t i12   = r0 / ne1;
        const int64_t i11   = r0 % ne1;
        const int64_t nrows = r1 - r0;

        const size_t src1_col_stride = nabla_row_size(A, ne00);
        // One stride addresses both kinds of row, as a packed group of four occupies the space of
        // four plain rows. r0 must start at a group boundary when groups are packed, which the
        // caller meets by passing whole slices.
        const char * src1_ptr = (const char *) params->wdata + (ne11 * i12 + i11) * src1_col_stride;
        NABLA_ASSERT(src1_ptr + src1_col_stride * nrows <= (const char *) params->wdata + params->wsize);

        float * out = (float *) ((char *) op->data + i12 * nb2 + i11 * nb1 + sizeof(float) * c0);
        // Repeats weight slices over activation slices. forward_mul_mat admits only 2-D weights,
        // so ne02 is 1 and each activation slice uses weight slice 0.
        const char * w = (const char *) src0->data + (i12 / (ne12 / ne02)) * nb02 + c0 * nb01;
        const int m = (int) (c1 - c0);

        // Has to make the same decision as the packing step in forward_mul_mat, which leaves such
        // rows plain. If the two differed, the kernel would read interleaved records as plain rows
        // or the other way round.
        if (by_cols(ne11)) {
            cols_kernel((int) ne00, out, nb1 / nb0, w, src1_ptr, (int) nrows, m);
            return;
        }
        // For 18 rows this is 16: four groups go to gemm and rows 16 and 17 go one by one to gemv.
        const int64_t ngemm = nrows - nrows % 4;
        if (nrows >= 4) {
            fns::gemm((int) ne00, out, nb1 / nb0, w, src1_ptr, (int) ngemm, m);
        }
        for (int64_t i = ngemm; i < nrows; ++i) {
            fns::gemv((int) ne00, (float *) ((char *) out + i * nb1), (size_t) ne01, w, src1_ptr + i * src1_col_stride, 1, m);
        }
    }

    static void forward_mul_mat(const struct nabla_compute_params * params, struct nabla_tensor * op) {
        const struct nabla_tensor * src0 = op->src[0];
        const struct nabla_tensor * src1 = op->src[1];
        const int64_t ne01 = src0->ne[1], ne03 = src0->ne[3];
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne0 = op->ne[0], ne1 = op->ne[1], ne2 = op->ne[2], ne3 = op->ne[3];
        const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
        const size_t  nb0 = op->nb[0], nb1 = op->nb[1], nb2 = op->nb[2], nb3 = op->nb[3];
        const int ith = params->ith, nth = params->nth;

        NABLA_ASSERT(ne0 == ne01);
        NABLA_ASSERT(ne1 == ne11);
        NABLA_ASSERT(ne2 == ne12);
        NABLA_ASSERT(ne3 == ne13);
        NABLA_ASSERT(nb0 == sizeof(float));
        NABLA_ASSERT(nb0 <= nb1);
        NABLA_ASSERT(nb1 <= nb2);
        NABLA_ASSERT(nb2 <= nb3);
        NABLA_ASSERT(ne03 == 1);
        NABLA_ASSERT(ne13 == 1);
        NABLA_ASSERT(ne3 == 1);
        NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
        NABLA_ASSERT(nabla_n_dims(op->src[0]) == 2);
        // the packers read four activation rows as one run
        NABLA_ASSERT(nb10 == sizeof(float) && nb11 == ne10 * sizeof(float));

        const size_t nbw1 = nabla_row_size(A, ne10);
        const size_t nbw2 = nbw1 * ne11;
        // rows of the one-pass kernel stay plain, one quantized row each
        const int64_t G = by_cols(ne11) ? 0 : ne11 - ne11 % 4;
        const nabla_from_float_t from_float = nabla_get_type_traits_cpu(A)->from_float;

        // few activation rows (decode): every thread packs all of them into its own slice, in the
        // same layout, instead of sharing one packing behind a barrier
        struct nabla_compute_params own;
        const bool own_src1 = nabla_cpu_mul_mat_own_params(params, src1, A, &own);
        // With a private slice a thread packs every row itself, as if it were the only one. With
        // the shared buffer the rows are divided by thread number.
        const int pack_ith = own_src1 ? 0 : ith, pack_nth = own_src1 ? 1 : nth;
        char * wdata = (char *) own.wdata;

        // a product before this one in the node loop's phase left the same packing in the slice
        const int64_t n_pack = own_src1 && params->src1_converted ? 0 : ne12;
        for (int64_t i12 = 0; i12 < n_pack; ++i12) {
            const char * x = (const char *) src1->data + i12 * nb12;
            // Threads take every pack_nth-th group of four, so no two write the same bytes. In a
            // shared packing with 4 threads, thread 1 packs rows 4-7, then 20-23. For the one-pass
            // kernel G is 0, and this loop does nothing.
            for (int64_t i11 = 4 * pack_ith; i11 < G; i11 += 4 * pack_nth) {
                fns::packer((const float *) (x + i11 * nb11), wdata + i12 * nbw2 + i11 * nbw1, ne10);
            }
            // Rows left over from the groups of four, or all rows when G is 0, are quantized
            // singly, because gemv and the one-pass kernel read plain blocks.
            for (int64_t i11 = G + pack_ith; i11 < ne11; i11 += pack_nth) {
                from_float((const float *) (x + i11 * nb11), wdata + i12 * nbw2 + i11 * nbw1, ne10);
            }
        }

        const int64_t R = nabla_nrows(src0);
        const repack_chunking ch = plan_product(src0, ne11, nth);

        // a shared packing must be complete before any thread reads it; otherwise the barrier
        // only serves the chunk counter, which the node loop may have preset
        if (!own_src1 || !params->chunk_preset) {
            // Each thread starts with the chunk of its own number, so the counter has to begin at
            // nth or those chunks would be computed twice. It is set before the barrier so that no
            // thread can draw a number from an old value.
            if (ith == 0) {
                nabla_threadpool_chunk_set(params->threadpool, nth);
            }
            nabla_barrier(params->threadpool);
        }

        // Chunks are numbered across all slices. With 24 chunks per slice, number 30 is chunk 6 of
        // slice 1. A thread whose number is past the end does no work, which happens when there
        // are more threads than chunks.
        int64_t current = ith;
        while (current < ch.K * ne12) {
            const int64_t i12 = current / ch.K;
            const std::pair<int64_t, int64_t> c = repack_chunk_range(ch, current % ch.K, R, C);
            // Rounding to whole records can leave a chunk without columns, and such a chunk is
            // passed over.
            if (c.first < c.second) {
                // Receives the private parameters, because wdata must be the buffer this thread
                // packed into. The whole slice of rows goes in one call, so the groups of four
                // start at row 0 as they were packed.
                mul_mat_chunk(&own, op, c.first, c.second, i12 * ne11, (i12 + 1) * ne11);
            }
            current = nabla_threadpool_chunk_add(params->threadpool, 1);
        }
    }

    static void forward_mul_mat_id(const struct nabla_compute_params * params, struct nabla_tensor * op) {
        const struct nabla_tensor * src0 = op->src[0];
        const struct nabla_tensor * src1 = op->src[1];
        const struct nabla_tensor * ids  = op->src[2];
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne03 = src0->ne[3];
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne0 = op->ne[0], ne3 = op->ne[3];
        const size_t  nb00 = src0->nb[0], nb02 = src0->nb[2];
        const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
        const size_t  nb0 = op->nb[0], nb1 = op->nb[1], nb2 = op->nb[2], nb3 = op->nb[3];
        const int ith = params->ith, nth = params->nth;
        const int64_t n_as  = src0->ne[2];
        const int64_t n_ids = ids->ne[0];
        const int64_t n_tok = ids->ne[1];

        const size_t nbw1 = nabla_row_size(A, ne10);
        const size_t nbw2 = nbw1 * ne11;
        const size_t nbw3 = nbw2 * ne12;
        // each expert's list can hold every (slot, token) pair of the node
        const int64_t list_cap = n_ids * n_tok;

        NABLA_ASSERT(nb00 == nabla_type_size(src0->type));
        NABLA_ASSERT(nb10 == nabla_type_size(src1->type));
        NABLA_ASSERT(nb0 == sizeof(float));
        NABLA_ASSERT(nb0 <= nb1);
        NABLA_ASSERT(nb1 <= nb2);
        NABLA_ASSERT(nb2 <= nb3);
        NABLA_ASSERT(ne03 == 1);
        NABLA_ASSERT(ne13 == 1);
        NABLA_ASSERT(ne3 == 1);
        NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
        NABLA_ASSERT(params->wsize >= (NABLA_PAD(nbw3, sizeof(int64_t)) + n_as*sizeof(int64_t) + n_as*list_cap*sizeof(mmid_row_mapping)));

        char * wdata = (char *) params->wdata;
        const nabla_from_float_t from_float = nabla_get_type_traits_cpu(A)->from_float;
        // Rows are quantized singly and never grouped, because the rows for one expert can be
        // scattered over slots and tokens and are multiplied one at a time by gemv.
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = ith; i11 < ne11; i11 += nth) {
                from_float((const float *) ((const char *) src1->data + i11 * nb11 + i12 * nb12),
                           wdata + i11 * nbw1 + i12 * nbw2, ne10);
            }
        }

        // Counters follow the quantized rows, aligned for int64_t, and the lists follow the
        // counters. Both lie in the buffer shared by all threads.
        int64_t * expert_row_counts = (int64_t *) (wdata + NABLA_PAD(nbw3, sizeof(int64_t)));
        mmid_row_mapping * expert_rows = (mmid_row_mapping *) (expert_row_counts + n_as);

        // Thread 0 alone fills the counters and lists, so appending needs no atomics. The other
        // threads must not look at them before the barrier below.
        if (ith == 0) {
            memset(expert_row_counts, 0, n_as * sizeof(int64_t));
            for (int64_t token = 0; token < n_tok; ++token) {
                for (int64_t slot = 0; slot < n_ids; ++slot) {
                    const int32_t i02 = *(const int32_t *) ((const char *) ids->data + slot * ids->nb[0] + token * ids->nb[1]);
                    // An id of -1 means that no expert serves this slot. Its output row is zeroed
                    // here because it enters no list, and nothing else would write it.
                    if (i02 == -1) {
                        memset((char *) op->data + slot * nb1 + token * nb2, 0, ne0 * sizeof(float));
                        continue;
                    }
                    NABLA_ASSERT(i02 == -1 || (i02 >= 0 && i02 < n_as));
                    // Each expert owns a fixed stretch of list_cap entries. With list_cap 32, the
                    // sixth row for expert 3 goes to entry 3 * 32 + 5 = 101. A list cannot
                    // overflow, since each pair is visited once.
                    expert_rows[i02 * list_cap + expert_row_counts[i02]] = { (int32_t) slot, (int32_t) token };
                    expert_row_counts[i02]++;
                }
            }
        }
        // Waits for both the quantized rows of all threads and the lists of thread 0, since the
        // products below read all of them.
        nabla_barrier(params->threadpool);

        // The columns are split evenly and both ends are rounded up to whole records. For 64
        // columns, 3 threads and C=8 the ranges are 0-24, 24-48 and 48-64. Neighbours round the
        // same number, so there is neither a gap nor an overlap.
        int64_t c0 = (ith * ne01) / nth;
        int64_t c1 = ((ith + 1) * ne01) / nth;
        c0 = round_up(c0, C);
        c1 = std::min(round_up(c1, C), ne01);
        // With more threads than records some ranges collapse to nothing. Leaving here is fine
        // because the only barrier has already been passed.
        if (c0 >= c1) {
            return;
        }

        for (int64_t a = 0; a < n_as; ++a) {
            // Every thread walks all lists but computes only its own columns, so output writes do
            // not collide. Going expert by expert reuses the same weights for consecutive rows.
            const int64_t cnt = expert_row_counts[a];
            for (int64_t k = 0; k < cnt; ++k) {
                const mmid_row_mapping rm = expert_rows[a * list_cap + k];
                // i1 is the slot and i2 the token of the output row. The activation row is the
                // slot modulo ne11, so with ne11 = 1 all slots of a token share one input row.
                fns::gemv((int) ne00, (float *) ((char *) op->data + rm.i1 * nb1 + rm.i2 * nb2 + sizeof(float) * c0), (size_t) ne01,
                          (const char *) src0->data + a * nb02 + c0 * src0->nb[1],
                          wdata + (rm.i1 % ne11) * nbw1 + rm.i2 * nbw2, 1, (int) (c1 - c0));
            }
        }
    }
};

}  // namespace repack
}  // namespace cpu
}  // namespace nabla

//
// Instance selection
//

namespace {

using nabla::cpu::repack::tensor_traits_base;

struct repack_instances {
    nabla::cpu::repack::tensor_traits<block_q1_0,   4, 4, NABLA_TYPE_Q8_0> q1_0_4x4;
    nabla::cpu::repack::tensor_traits<block_q1_0,   8, 4, NABLA_TYPE_Q8_0> q1_0_4x8;
    nabla::cpu::repack::tensor_traits<block_q4_0,   4, 4, NABLA_TYPE_Q8_0> q4_0_4x4;
    nabla::cpu::repack::tensor_traits<block_q4_0,   8, 4, NABLA_TYPE_Q8_0> q4_0_4x8;
    nabla::cpu::repack::tensor_traits<block_q4_0,   8, 8, NABLA_TYPE_Q8_0> q4_0_8x8;
    nabla::cpu::repack::tensor_traits<block_q4_K,   4, 8, NABLA_TYPE_Q8_K> q4_K_8x4;
    nabla::cpu::repack::tensor_traits<block_q4_K,   8, 8, NABLA_TYPE_Q8_K> q4_K_8x8;
    nabla::cpu::repack::tensor_traits<block_q5_K,   4, 8, NABLA_TYPE_Q8_K> q5_K_8x4;
    nabla::cpu::repack::tensor_traits<block_q5_K,   8, 8, NABLA_TYPE_Q8_K> q5_K_8x8;
    nabla::cpu::repack::tensor_traits<block_q6_K,   4, 8, NABLA_TYPE_Q8_K> q6_K_8x4;
    nabla::cpu::repack::tensor_traits<block_q6_K,   8, 8, NABLA_TYPE_Q8_K> q6_K_8x8;
    nabla::cpu::repack::tensor_traits<block_q2_K,   8, 8, NABLA_TYPE_Q8_K> q2_K_8x8;
    nabla::cpu::repack::tensor_traits<block_iq4_nl, 4, 4, NABLA_TYPE_Q8_0> iq4_nl_4x4;
    nabla::cpu::repack::tensor_traits<block_iq4_nl, 8, 8, NABLA_TYPE_Q8_0> iq4_nl_8x8;
    nabla::cpu::repack::tensor_traits<block_mxfp4,  4, 4, NABLA_TYPE_Q8_0> mxfp4_4x4;
    nabla::cpu::repack::tensor_traits<block_mxfp4,  8, 8, NABLA_TYPE_Q8_0> mxfp4_8x8;
    nabla::cpu::repack::tensor_traits<block_q8_0,   4, 4, NABLA_TYPE_Q8_0> q8_0_4x4;
    nabla::cpu::repack::tensor_traits<block_q8_0,   8, 4, NABLA_TYPE_Q8_0> q8_0_4x8;
    nabla::cpu::repack::tensor_traits<block_q8_0, 8, 8, NABLA_TYPE_Q8_0> q8_0_8x8;
    nabla::cpu::repack::tensor_traits<block_iq4_xs, 8, 8, NABLA_TYPE_Q8_K> iq4_xs_8x8;

    // Builds a fresh list on each call, but the pointers in it refer to members of the static
    // object and stay valid. A new instance must be added here as well as above, or lookups by
    // name and by pointer will miss it.
    std::vector<std::pair<const char *, tensor_traits_base *>> by_name() {
        return {
            {"q1_0_4x4", &q1_0_4x4},     {"q1_0_4x8", &q1_0_4x8},     {"q4_0_4x4", &q4_0_4x4},
            {"q4_0_4x8", &q4_0_4x8},     {"q4_0_8x8", &q4_0_8x8},     {"q4_K_8x4", &q4_K_8x4},
            {"q4_K_8x8", &q4_K_8x8},     {"q5_K_8x4", &q5_K_8x4},     {"q5_K_8x8", &q5_K_8x8},
            {"q6_K_8x4", &q6_K_8x4},     {"q6_K_8x8", &q6_K_8x8},     {"q2_K_8x8", &q2_K_8x8},
            {"iq4_nl_4x4", &iq4_nl_4x4}, {"iq4_nl_8x8", &iq4_nl_8x8}, {"mxfp4_4x4", &mxfp4_4x4},
            {"mxfp4_8x8", &mxfp4_8x8},   {"q8_0_4x4", &q8_0_4x4},     {"q8_0_4x8", &q8_0_4x8},
            {"q8_0_8x8", &q8_0_8x8},     {"iq4_xs_8x8", &iq4_xs_8x8},
        };
    }
};

repack_instances & repack_get_instances() {
    static repack_instances instances;   // thread-safe one-time construction
    return instances;
}

}  // namespace

// The build targets x86-64 with AVX2, FMA and F16C; probes for features outside that set are
// constants false, so the instances they guard are never chosen here (but exist for tests).
tensor_traits_base * nabla_repack_select_traits(const struct nabla_tensor * t) {
    // Only 8x8 layouts are chosen, so the row count must be a multiple of 8. A null result means
    // that the type or shape has no layout: supports_op then declines the product, and an upload
    // into this buffer aborts.
    repack_instances & in = repack_get_instances();
    const int64_t rows = t->ne[1];
    switch (t->type) {
        case NABLA_TYPE_Q4_0:   return rows % 8 == 0 ? &in.q4_0_8x8 : nullptr;
        case NABLA_TYPE_Q4_K:   return rows % 8 == 0 ? &in.q4_K_8x8 : nullptr;
        case NABLA_TYPE_Q8_0: return rows % 8 == 0 ? &in.q8_0_8x8 : nullptr;
        case NABLA_TYPE_IQ4_NL: return rows % 8 == 0 ? &in.iq4_nl_8x8 : nullptr;
        case NABLA_TYPE_MXFP4:  return rows % 8 == 0 ? &in.mxfp4_8x8 : nullptr;
        case NABLA_TYPE_IQ4_XS: return rows % 8 == 0 ? &in.iq4_xs_8x8 : nullptr;
        // q1_0, q2_K, q5_K and q6_K end up here although instances exist for them; those are
        // reached through nabla_repack_traits_by_name.
        default:                return nullptr;
    }
}

// Finds any instance by its exact name, including those the selection above does not choose. Null
// or an unknown name gives null.
tensor_traits_base * nabla_repack_traits_by_name(const char * name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto & e : repack_get_instances().by_name()) {
        if (strcmp(e.first, name) == 0) {
            return e.second;
        }
    }
    return nullptr;
}

// The reverse lookup, by address: only pointers to the shared instances are recognised, and
// anything else, null included, gives null.
const char * nabla_repack_traits_name(const nabla::cpu::tensor_traits * traits) {
    for (const auto & e : repack_get_instances().by_name()) {
        if (e.second == traits) {
            return e.first;
        }
    }
    return nullptr;
}

// The list is built once and returned by reference. The entries point to string literals, so they
// stay valid after the temporary list from by_name is gone.
const std::vector<const char *> & nabla_repack_instance_names(void) {
    static const std::vector<const char *> names = [] {
        std::vector<const char *> v;
        for (const auto & e : repack_get_instances().by_name()) {
            v.push_back(e.first);
        }
        return v;
    }();
    return names;
}

//
// The CPU_REPACK buffer type
//

static nabla_backend_buffer_type_t repack_buft_instance(void);

namespace nabla {
namespace cpu {
namespace repack {

bool extra_buffer_type::supports_op(nabla_backend_dev_t dev, const struct nabla_tensor * op) {
    NABLA_UNUSED(dev);
    // MUL_MAT needs a plain matrix, while MUL_MAT_ID stacks one matrix per expert in a third
    // dimension. The dimension check rejects weights that do not fit the operation.
    int want_dims;
    if (op->op == NABLA_OP_MUL_MAT) {
        want_dims = 2;
    } else if (op->op == NABLA_OP_MUL_MAT_ID) {
        want_dims = 3;
    } else {
        return false;
    }
    const struct nabla_tensor * w = op->src[0];
    const struct nabla_tensor * x = op->src[1];
    // Ownership is decided by comparing the buffer type's address with the single instance here.
    // Since the weights must already live in such a buffer, a tensor without a buffer is refused.
    if (w == nullptr || x == nullptr || w->buffer == nullptr || nabla_n_dims(w) != want_dims ||
        w->buffer->buft != repack_buft_instance() || nabla_repack_select_traits(w) == nullptr) {
        return false;
    }
    // Activations with no buffer yet are accepted; only a known non-host buffer rules them out,
    // because the packers read the data directly.
    if (x->buffer != nullptr && !nabla_backend_buft_is_host(x->buffer->buft)) {
        return false;
    }
    if (x->type != NABLA_TYPE_F32) {
        return false;
    }
    // the products handle one activation batch of 3-D at most; 4-D goes to the plain path
    if (x->ne[3] != 1) {
        return false;
    }
    // the activation packers read rows as one contiguous run
    if (x->nb[0] != sizeof(float) || (op->op == NABLA_OP_MUL_MAT && x->nb[1] != x->ne[0] * sizeof(float))) {
        // MUL_MAT needs adjacent rows because a packer reads four as one run. MUL_MAT_ID converts
        // row by row through nb[1], so only the values within a row must be adjacent.
        return false;
    }
    return true;
}

// Returns what init_tensor stored, which may be null when no layout fits. Weights in any other
// buffer type give null too, because extra does not hold one of these instances there.
nabla::cpu::tensor_traits * extra_buffer_type::get_tensor_traits(const struct nabla_tensor * op) {
    if (op->op == NABLA_OP_MUL_MAT || op->op == NABLA_OP_MUL_MAT_ID) {
        const struct nabla_tensor * w = op->src[0];
        if (w != nullptr && w->buffer != nullptr && w->buffer->buft == repack_buft_instance()) {
            return (nabla::cpu::tensor_traits *) w->extra;
        }
    }
    return nullptr;
}

}  // namespace repack
}  // namespace cpu
}  // namespace nabla

static enum nabla_status repack_buffer_init_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor) {
    NABLA_UNUSED(buffer);
    // Reports success even when no layout fits and extra becomes null. The problem then surfaces
    // at upload, where the message can name the tensor and its type.
    tensor->extra = (void *) nabla_repack_select_traits(tensor);
    return NABLA_STATUS_SUCCESS;
}

static void repack_buffer_set_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, const void * data,
                                     size_t offset, size_t size) {
    NABLA_UNUSED(buffer);
    // Only whole-tensor uploads work: a record mixes blocks of C rows, so a partial byte range
    // does not correspond to a range of the stored data.
    NABLA_ASSERT(offset == 0);
    NABLA_ASSERT(size == nabla_nbytes(tensor));
    if (tensor->extra == nullptr) {
        nabla_abort(__FILE__, __LINE__, "%s: tensor '%s' of type %s has no repacked layout in a CPU_REPACK buffer",
                    "repack_buffer_set_tensor", tensor->name, nabla_type_name(tensor->type));
    }
    auto * traits = (nabla::cpu::repack::tensor_traits_base *) tensor->extra;
    // The writer reads plain blocks from data and writes records straight into tensor->data. Any
    // nonzero result means that nothing was stored, so it must not pass silently.
    const int OK = traits->repack(tensor, data, size);
    NABLA_ASSERT(OK == 0);
}

// Repacked bytes are not in the block layout any more; handing them out would hand out garbage.
static void repack_buffer_get_tensor(nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor, void * data,
                                     size_t offset, size_t size) {
    NABLA_UNUSED(buffer); NABLA_UNUSED(data); NABLA_UNUSED(offset); NABLA_UNUSED(size);
    nabla_abort(__FILE__, __LINE__, "%s: tensor '%s' lives in a CPU_REPACK buffer and cannot be read back",
                "repack_buffer_get_tensor", tensor->name);
}

static const char * repack_buft_get_name(nabla_backend_buffer_type_t buft) {
    NABLA_UNUSED(buft);
    return "CPU_REPACK";
}

static nabla_backend_buffer_t repack_buft_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size) {
    // Memory comes from the ordinary CPU buffer type; only the type pointer and a few callbacks
    // are replaced afterwards. The callbacks not assigned below remain those of the CPU buffer.
    nabla_backend_buffer_t buffer = nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), size);
    if (buffer == nullptr) {
        return nullptr;
    }
    // supports_op and get_tensor_traits recognise repacked weights by this pointer, so without the
    // assignment the records would pass for a plain CPU buffer's contents.
    buffer->buft = buft;
    buffer->iface.init_tensor = repack_buffer_init_tensor;
    buffer->iface.set_tensor  = repack_buffer_set_tensor;
    buffer->iface.get_tensor  = repack_buffer_get_tensor;
    // Cleared so that the CPU buffer's copy routine, which knows nothing of the record layout, is
    // not used on these tensors.
    buffer->iface.cpy_tensor  = nullptr;
    return buffer;
}

static size_t repack_buft_get_alignment(nabla_backend_buffer_type_t buft) {
    NABLA_UNUSED(buft);
    return TENSOR_ALIGNMENT;
}

static nabla_backend_buffer_type_t repack_buft_instance(void) {
    // A function-local static gives one fixed address for the whole process, which the ownership
    // checks compare against. The initializer is positional, so its entries must follow the field
    // order of the struct.
    static struct nabla_backend_buffer_type buft = {
        /* .iface = */ {
            /* .get_name         = */ repack_buft_get_name,
            /* .alloc_buffer     = */ repack_buft_alloc_buffer,
            /* .alloc_buffer_n   = */ nullptr,
            /* .get_alignment    = */ repack_buft_get_alignment,
            /* .get_max_size     = */ nullptr,
            /* .get_alloc_size   = */ nullptr,
            /* .get_alloc_size_n = */ nullptr,
            /* .is_host          = */ nullptr,
        },
        /* .device  = */ nullptr,
        /* .context = */ new nabla::cpu::repack::extra_buffer_type(),
    };
    return &buft;
}

nabla_backend_buffer_type_t nabla_repack_buffer_type(void) {
    // The device is filled in here and not in the static initializer, so code that only compares
    // addresses through repack_buft_instance does not touch the registry. The once flag keeps
    // concurrent first callers from writing the field at the same time.
    static std::once_flag once;
    nabla_backend_buffer_type_t buft = repack_buft_instance();
    std::call_once(once, [buft] {
        buft->device = nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0);
    });
    return buft;
}

// The CPU device's extra buffer type list holds this one.
nabla_backend_buffer_type_t nabla_backend_cpu_repack_buffer_type(void) {
    return nabla_repack_buffer_type();
}
