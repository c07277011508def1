// Repacked weights: layout writers (round trip through an inverse written here, golden bytes),
// activation packers against scalar models, vectorised kernels against the portable twins,
// work sizes and chunk lists, the buffer type, and repacked MUL_MAT / MUL_MAT_ID against the
// plain CPU path for every instance (forced through the test seam) and 1..16 threads.
#include "nabla.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "abort-capture.h"
#include "test-support.h"

#include "cpu/gemm/repack.h"
#include "cpu/ops/ops.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs nabla_cpu_init ahead of the first test, because many tests here call kernels, packers and
// conversion helpers directly, with no graph compute before them.
struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
// Registration has to happen before RUN_ALL_TESTS, and a namespace-scope initializer does that
// without a main here. The variable exists for its initializer; googletest takes ownership of the
// environment and deletes it.
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

using traits_base = nabla::cpu::repack::tensor_traits_base;

// What an instance name encodes, split up so that tests can compute record offsets themselves
// instead of asking the code under test.
struct inst_info {
    std::string name;
    nabla_type  type;
    // Weight rows joined in one record. A weight row is an output column of the product, so this
    // is also the width of a column group.
    int         C;
    // Length of the run taken from one row before the next row's run follows: bytes for most
    // types, single weights (bits) for q1_0.
    int         I;
};

// Walks the whole enum because the library is asked only for names here. Values without a name are
// skipped before the comparison, and NABLA_TYPE_COUNT comes back for an unknown name, so callers
// must pass names that exist.
nabla_type type_by_name(const std::string & s) {
    for (int t = 0; t < NABLA_TYPE_COUNT; ++t) {
        const char * n = nabla_type_name((nabla_type) t);
        if (n != nullptr && s == n) return (nabla_type) t;
    }
    return NABLA_TYPE_COUNT;
}

// Splits at the last underscore, since type names contain underscores too. For "q4_0_8x8" that is
// index 4: the type is "q4_0", name[5] gives C = 8 and name[7] gives I = 8. Both numbers must be
// single digits.
inst_info parse_instance(const std::string & name) {
    const size_t us = name.rfind('_');
    inst_info r;
    r.name = name;
    r.type = type_by_name(name.substr(0, us));
    r.C    = name[us + 1] - '0';
    r.I    = name[us + 3] - '0';
    return r;
}

// Takes the list from the library, so a newly added instance joins the round-trip and product
// tests by itself. Its type then needs a case in unrecord.
std::vector<inst_info> all_instances() {
    std::vector<inst_info> v;
    for (const char * n : nabla_repack_instance_names()) v.push_back(parse_instance(n));
    return v;
}

// A context-free tensor header for calling writers directly.
struct raw_tensor {
    nabla_tensor t;
    std::vector<uint8_t> mem;
    // Strides describe densely packed rows. Block types need nabla_row_size for nb[1]: a q4_0
    // tensor of 64 x 8 gets nb[0] = 18, nb[1] = 36 and nb[2] = 288. Type, extents and strides must
    // be set before nabla_nbytes reads them.
    raw_tensor(nabla_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
        memset(&t, 0, sizeof(t));
        t.type = type;
        t.ne[0] = ne0; t.ne[1] = ne1; t.ne[2] = ne2; t.ne[3] = 1;
        t.nb[0] = nabla_type_size(type);
        t.nb[1] = nabla_row_size(type, ne0);
        t.nb[2] = t.nb[1] * ne1;
        t.nb[3] = t.nb[2] * ne2;
        // A recognisable fill, so that a test can compare the buffer before and after a refused
        // call and see whether a byte was written.
        mem.assign(nabla_nbytes(&t), 0xCD);
        // The header points into this object's own vector. A copied raw_tensor would still point
        // at the original's memory, so pass it by reference or address.
        t.data = mem.data();
        snprintf(t.name, sizeof(t.name), "w");
    }
};

// Valid blocks: random floats through the reference quantizer.
std::vector<uint8_t> quantized_rows(nabla_type type, int64_t ne0, int64_t nrows, uint64_t seed) {
    // The values depend on the seed alone, and GraphComputeUsesRepackedWeights relies on that: it
    // quantizes with seed 3 and has mm_case::build repeat the same weights from seed 3.
    const std::vector<float> f = tarn_test::random_uniform(ne0 * nrows, -1.0f, 1.0f, seed);
    std::vector<uint8_t> q(nabla_row_size(type, ne0) * nrows);
    const auto * tr = nabla_get_type_traits(type);
    for (int64_t r = 0; r < nrows; ++r) {
        // Rows are quantized one at a time so that each starts at its own multiple of the row
        // size, which is where the writers and the dequantizing reference look for it.
        tr->from_float_ref(f.data() + r * ne0, q.data() + r * nabla_row_size(type, ne0), ne0);
    }
    return q;
}

// Arbitrary bit patterns suit the round trip better than quantized floats: a layout writer just
// moves bits, so fields that a quantizer would seldom fill completely get exercised as well.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(n);
    for (auto & b : v) b = (uint8_t) g();
    return v;
}

//
// Test-only inverse of the layout writers
//

// Row `row`'s S bytes back out of a field interleaved C rows at a time in chunks of I bytes.
void unchunk(const uint8_t * field, int C, int S, int I, int row, uint8_t * out, uint8_t xr = 0) {
    for (int j = 0; j < S; ++j) {
        out[j] = field[(j / I) * C * I + row * I + (j % I)] ^ xr;
    }
}

// Reads entry s (0..7) from a 12-byte group of eight 6-bit scales and eight 6-bit mins. Entries
// 0..3 sit in the low six bits of bytes 0..3 and 4..7. Entries 4..7 keep their low four bits in
// bytes 8..11 and borrow the top two bits of the first eight bytes: for s = 5 the scale is q[9] &
// 15 plus the top bits of q[1], the min q[9] >> 4 plus those of q[5].
void k_scale_min(const uint8_t * q, int s, uint8_t & sc, uint8_t & m) {
    if (s < 4) { sc = q[s] & 63; m = q[s + 4] & 63; }
    else { sc = (q[s + 4] & 15) | ((q[s - 4] >> 6) << 4); m = (q[s + 4] >> 4) | ((q[s] >> 6) << 4); }
}

// Inverse of k_scale_min for values 0..63. With sc[4] = 37, 37 >> 4 = 2 goes to the top bits of
// out[0] and 37 & 15 = 5 to the low half of out[8]; reading back gives 5 | (2 << 4) = 37.
void k_pack(uint8_t * out, const uint8_t * sc, const uint8_t * m) {
    for (int j = 0; j < 4; ++j) {
        out[j]     = (sc[j] & 63) | ((sc[j + 4] >> 4) << 6);
        out[4 + j] = (m[j] & 63) | ((m[j + 4] >> 4) << 6);
        out[8 + j] = (sc[j + 4] & 15) | ((m[j + 4] & 15) << 4);
    }
}

// One record back into the C plain blocks it was built from.
void unrecord(nabla_type type, int C, int I, const uint8_t * rec, std::vector<std::vector<uint8_t>> & blocks) {
    const size_t bsz = nabla_type_size(type);
    // Blocks are rebuilt from zeros for each record because the q1_0 and iq4_xs cases assemble
    // their bytes with OR. Bits left over from the record before would survive otherwise.
    blocks.assign(C, std::vector<uint8_t>(bsz, 0));
    for (int r = 0; r < C; ++r) {
        uint8_t * b = blocks[r].data();
        switch (type) {
            // The C two-byte scales come first, then 16 code bytes a row. Both types share this
            // layout and differ in the mask below.
            case NABLA_TYPE_Q4_0: case NABLA_TYPE_IQ4_NL:
                memcpy(b, rec + 2 * r, 2);
                // The q4_0 writer flips the top bit of both nibbles, which turns codes with an
                // offset of 8 into two's complement; XOR with 0x88 is its own inverse. The iq4_nl
                // codes are table indices and stay as they are.
                unchunk(rec + 2 * C, C, 16, I, r, b + 2, type == NABLA_TYPE_Q4_0 ? 0x88 : 0);
                break;
            case NABLA_TYPE_Q8_0:
                memcpy(b, rec + 2 * r, 2);
                unchunk(rec + 2 * C, C, 32, I, r, b + 2);
                break;
            // The scale is a single byte here, so the codes begin after C bytes rather than 2 * C.
            case NABLA_TYPE_MXFP4:
                b[0] = rec[r];
                unchunk(rec + C, C, 16, I, r, b + 1);
                break;
            case NABLA_TYPE_Q1_0:
                memcpy(b, rec + 2 * r, 2);
                // This layout interleaves single bits, so it is undone weight by weight instead of
                // through unchunk.
                for (int w = 0; w < 128; ++w) {
                    // c numbers the chunk among those of all four rows, and pos is the bit offset
                    // after the four two-byte scales. With I = 4, row 1 and weight 0, c = 1 and
                    // pos = 4: bit 4 of the first code byte, the 0x10 that GoldenQ1_0AndKScales
                    // expects.
                    const int c = 4 * (w / I) + r, pos = c * I + w % I;
                    b[2 + w / 8] |= ((rec[8 + pos / 8] >> (pos % 8)) & 1) << (w % 8);
                }
                break;
            // The record opens with eight two-byte scales and eight two-byte min scales (32
            // bytes), followed by eight 12-byte scale groups, which puts the first code field at
            // 32 + 96 = 128.
            case NABLA_TYPE_Q4_K: case NABLA_TYPE_Q5_K: {
                memcpy(b, rec + 2 * r, 2);
                memcpy(b + 2, rec + 16 + 2 * r, 2);
                uint8_t sc[8], m[8];
                // The packing is transposed. A group in the record holds one sub-block for all
                // eight rows, while a group in a plain block holds all eight sub-blocks of one
                // row, so one entry is picked from every group and the set is packed again.
                for (int s = 0; s < 8; ++s) k_scale_min(rec + 32 + 12 * s, r, sc[s], m[s]);
                k_pack(b + 4, sc, m);
                if (type == NABLA_TYPE_Q4_K) {
                    unchunk(rec + 128, 8, 128, I, r, b + 16);
                } else {
                    // q5_K carries an extra 32-byte field per row ahead of the nibbles. Eight rows
                    // of it take 256 bytes, which moves the nibble field to 128 + 256 = 384 in the
                    // record and to 16 + 32 = 48 in the block.
                    unchunk(rec + 128, 8, 32, I, r, b + 16);
                    unchunk(rec + 384, 8, 128, I, r, b + 48);
                }
                break;
            }
            // The record keeps its scales in front (16 bytes of d, then 128 of sub-block scales,
            // so codes start at 144), whereas the plain block has them behind its 128 + 64 code
            // bytes. The second code field starts at 144 + 8 * 128 = 1168.
            case NABLA_TYPE_Q6_K:
                unchunk(rec + 144, 8, 128, I, r, b);
                unchunk(rec + 1168, 8, 64, I, r, b + 128);
                // Sub-block scales are stored sub-block first: the eight rows' bytes for sub-block
                // j lie next to each other.
                for (int j = 0; j < 16; ++j) b[192 + j] = rec[16 + 8 * j + r];
                memcpy(b + 208, rec + 2 * r, 2);
                break;
            case NABLA_TYPE_Q2_K:
                // Scale bytes travel in pairs: a run of 16 bytes holds pair t of all eight rows.
                // For row 3, t = 1 and u = 1, record byte 32 + 16 + 6 + 1 = 55 returns to block
                // byte 3.
                for (int t = 0; t < 8; ++t) for (int u = 0; u < 2; ++u) b[2 * t + u] = rec[32 + 16 * t + 2 * r + u];
                unchunk(rec + 160, 8, 64, I, r, b + 16);
                memcpy(b + 80, rec + 2 * r, 2);
                memcpy(b + 82, rec + 16 + 2 * r, 2);
                break;
            case NABLA_TYPE_IQ4_XS: {
                memcpy(b, rec + 2 * r, 2);
                uint16_t h = 0;
                for (int ib = 0; ib < 8; ++ib) {
                    // The 6-bit sub-block scales are split into 64 low nibbles in 32 bytes and 64
                    // two-bit tops in 16 bytes, both indexed by idx. For sub-block 5 of row 2, idx
                    // = 42: the nibble is the upper half of rec[26] and the top is bits 4..5 of
                    // rec[58].
                    const int idx = 8 * ib + r;
                    const int lo = (rec[16 + idx % 32] >> (4 * (idx / 32))) & 15;
                    const int hi = (rec[48 + idx % 16] >> (2 * (idx / 16))) & 3;
                    // The plain block gathers the tops of all eight sub-blocks in one 16-bit word,
                    // two bits each, and the nibbles in four bytes with the even sub-block in the
                    // low half.
                    h |= (uint16_t) (hi << (2 * ib));
                    b[4 + ib / 2] |= (uint8_t) (lo << (4 * (ib % 2)));
                }
                memcpy(b + 2, &h, 2);
                unchunk(rec + 64, 8, 128, I, r, b + 8);
                break;
            }
            default:
                // FAIL returns from this function alone. unrepack carries on with zeroed blocks,
                // so the comparison in the test fails as well instead of reading uninitialised
                // data.
                FAIL() << "no inverse for " << nabla_type_name(type);
        }
    }
}

// Walks the records in storage order: the groups of C rows one after another, and inside a group
// the blocks from left to right. nrow counts the rows of every slice together and must be a
// multiple of C, otherwise the rows after the last whole group stay zero in the result.
std::vector<uint8_t> unrepack(nabla_type type, int C, int I, const uint8_t * mem, int64_t nrow, int64_t nblocks) {
    const size_t bsz = nabla_type_size(type);
    std::vector<uint8_t> out(nrow * nblocks * bsz);
    std::vector<std::vector<uint8_t>> blocks;
    for (int64_t g = 0; g < nrow / C; ++g) {
        for (int64_t x = 0; x < nblocks; ++x) {
            // A record is exactly as large as the C blocks it replaces (q4_0 with C = 8: 8 * 18 =
            // 144 bytes), so the offset needs no per-type record size.
            unrecord(type, C, I, mem + (g * nblocks + x) * C * bsz, blocks);
            for (int r = 0; r < C; ++r) {
                // The inverse mapping for one block: with two blocks a row, record 3 at C = 8 is
                // group 1, block 1, and its row r returns to block (8 + r) * 2 + 1.
                memcpy(out.data() + ((g * C + r) * nblocks + x) * bsz, blocks[r].data(), bsz);
            }
        }
    }
    return out;
}

TEST(RepackLayout, EveryWriterRoundTrips) {
    for (const inst_info & in : all_instances()) {
        SCOPED_TRACE(in.name);
        // 512 values are whole blocks for each type handled (16 of 32, 4 of 128 or 2 of 256), 16
        // rows divide by 4 and by 8, and the second slice shows that the writer goes on past
        // ne[1].
        raw_tensor w(in.type, 512, 16, 2);
        const std::vector<uint8_t> src = random_bytes(w.mem.size(), 11);
        traits_base * tr = nabla_repack_traits_by_name(in.name.c_str());
        ASSERT_NE(tr, nullptr);
        ASSERT_EQ(tr->repack(&w.t, src.data(), src.size()), 0);
        // A writer that merely copied the rows would leave the two buffers equal.
        EXPECT_NE(w.mem, src);
        const int64_t nblocks = 512 / nabla_blck_size(in.type);
        // 32 rows are the 16 of both slices, which follow each other without a gap.
        EXPECT_EQ(unrepack(in.type, in.C, in.I, w.mem.data(), 32, nblocks), src);
    }
}

// Fixed byte positions, checked without the inverse: a writer and an inverse that shared the same
// mistake would still round trip.
TEST(RepackLayout, GoldenQ4_0x8) {
    // 8 rows of 64 values: two records of 144 bytes, record 1 holding block 1 of every row
    raw_tensor w(NABLA_TYPE_Q4_0, 64, 8);
    ASSERT_EQ(w.mem.size(), 288u);
    std::vector<uint8_t> src(288);
    for (int r = 0; r < 8; ++r) {
        for (int x = 0; x < 2; ++x) {
            block_q4_0 * b = (block_q4_0 *) src.data() + r * 2 + x;
            // Each block gets its own scale, from 0x3C00 for row 0, block 0 to 0x3C71 for row 7,
            // block 1, so a scale in the wrong slot cannot match by accident.
            b->d = (nabla_half) (0x3C00 + 16 * r + x);
            // Bytes 0 and 1 carry patterns whose XOR with 0x88 is easy to read. The others
            // identify row and block, and byte 8, the first of a row's second chunk, is one of
            // those.
            for (int j = 0; j < 16; ++j) b->qs[j] = (uint8_t) (j == 0 ? 0x0F : j == 1 ? 0x88 : 16 * r + x);
        }
    }
    ASSERT_EQ(repack_q4_0x8(&w.t, 8, src.data(), src.size()), 0);
    const block_q4_0x8 * rec = (const block_q4_0x8 *) w.mem.data();
    for (int x = 0; x < 2; ++x) {
        for (int r = 0; r < 8; ++r) {
            EXPECT_EQ(rec[x].d[r], 0x3C00 + 16 * r + x);
            EXPECT_EQ(rec[x].qs[8 * r + 0], 0x87);   // 0x0F ^ 0x88
            EXPECT_EQ(rec[x].qs[8 * r + 1], 0x00);   // 0x88 ^ 0x88
            // Offset 64 is the second stripe, after eight rows of 8 bytes. For row 3 of record 1
            // the source byte 49 (0x31) must appear at qs[88] as 0xB9.
            EXPECT_EQ(rec[x].qs[64 + 8 * r], (uint8_t) ((16 * r + x) ^ 0x88));
        }
    }
}

TEST(RepackLayout, GoldenQ4_0x4Chunks) {
    std::vector<uint8_t> src(4 * sizeof(block_q4_0));
    for (int r = 0; r < 4; ++r) {
        block_q4_0 * b = (block_q4_0 *) src.data() + r;
        b->d = 0;
        // The high nibble names the row and the low nibble the byte position, so 0x14 is byte 4 of
        // row 1 wherever it turns up.
        for (int j = 0; j < 16; ++j) b->qs[j] = (uint8_t) (16 * r + j);
    }
    // The four-row writer accepts both chunk lengths for the same source, and the difference is
    // purely in where the bytes land.
    for (int I : { 4, 8 }) {
        raw_tensor w(NABLA_TYPE_Q4_0, 32, 4);
        ASSERT_EQ(repack_q4_0x4(&w.t, I, src.data(), src.size()), 0);
        const block_q4_0x4 * rec = (const block_q4_0x4 *) w.mem.data();
        // Undoes the writer's sign flip, so that the expectations can be given in source values.
        auto plain = [&](int n) { return rec->qs[n] ^ 0x88; };
        if (I == 4) {
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(plain(j), j);             // row 0 bytes 0..3
                EXPECT_EQ(plain(4 + j), 16 + j);    // row 1 bytes 0..3
                EXPECT_EQ(plain(16 + j), 4 + j);    // row 0 bytes 4..7
            }
        } else {
            // With 8-byte chunks row 0 fills the first eight bytes and row 1 starts at 8, where
            // with 4-byte chunks it started at 4.
            for (int j = 0; j < 8; ++j) {
                EXPECT_EQ(plain(j), j);
                EXPECT_EQ(plain(8 + j), 16 + j);
            }
        }
    }
}

TEST(RepackLayout, GoldenQ1_0AndKScales) {
    std::vector<uint8_t> src(4 * sizeof(block_q1_0), 0);
    ((block_q1_0 *) src.data() + 1)->qs[0] = 1;   // row 1, weight 0
    raw_tensor w(NABLA_TYPE_Q1_0, 128, 4);
    ASSERT_EQ(repack_q1_0x4(&w.t, 4, src.data(), src.size()), 0);
    // Row 1 owns the second chunk of four bits, so its weight 0 is bit 4 of the first byte: 1 << 4
    // = 0x10.
    EXPECT_EQ(((const block_q1_0x4 *) w.mem.data())->qs[0], 0x10);

    // every sub-block scale and min 63 -> every record scale byte 0xFF
    std::vector<uint8_t> k(8 * sizeof(block_q4_K), 0);
    for (int r = 0; r < 8; ++r) {
        uint8_t sc[8], m[8];
        // 63 is the largest 6-bit value. Both k_pack and the writer's repacking must set the split
        // top bits too for all bytes to read 0xFF.
        for (int s = 0; s < 8; ++s) sc[s] = m[s] = 63;
        k_pack(((block_q4_K *) k.data() + r)->scales, sc, m);
    }
    raw_tensor wk(NABLA_TYPE_Q4_K, 256, 8);
    ASSERT_EQ(repack_q4_Kx8(&wk.t, 8, k.data(), k.size()), 0);
    const block_q4_Kx8 * rk = (const block_q4_Kx8 *) wk.mem.data();
    // 96 bytes are the eight sub-blocks at 12 bytes each.
    for (int i = 0; i < 96; ++i) EXPECT_EQ(rk->scales[i], 0xFF);
}

TEST(RepackLayout, ShapeRefusals) {
    // 4100 rows are 512 groups of eight and 4 left over. A shape that does not fit is reported as
    // -1, not by an abort, so a caller can fall back.
    raw_tensor w(NABLA_TYPE_Q4_0, 32, 4100);
    std::vector<uint8_t> src(w.mem.size(), 0);
    // Snapshot of the 0xCD fill. The source is all zeros, which a q4_0 writer would store as zeros
    // or 0x88, so even a partial write before the refusal would show.
    const std::vector<uint8_t> before = w.mem;
    EXPECT_EQ(repack_q4_0x8(&w.t, 8, src.data(), src.size()), -1);
    EXPECT_EQ(w.mem, before);   // nothing written
    // Six rows leave two over for the four-row writer.
    raw_tensor w1(NABLA_TYPE_Q1_0, 128, 6);
    std::vector<uint8_t> s1(w1.mem.size(), 0);
    EXPECT_EQ(repack_q1_0x4(&w1.t, 8, s1.data(), s1.size()), -1);
    // q8_0 rows that do not fill the last 8-row record
    raw_tensor w8(NABLA_TYPE_Q8_0, 64, 36);
    std::vector<uint8_t> s8(w8.mem.size(), 0);
    const std::vector<uint8_t> before8 = w8.mem;
    EXPECT_EQ(repack_q8_0x8(&w8.t, 8, s8.data(), s8.size()), -1);
    EXPECT_EQ(w8.mem, before8);
}

// Wrong arguments, unlike shapes that do not fit, are fatal. The expectations match the text of
// the failed condition, so rewording an assertion in a writer means editing it here too.
TEST(RepackLayout, WriterAssertions) {
    raw_tensor w(NABLA_TYPE_Q4_0, 32, 8);
    std::vector<uint8_t> src(w.mem.size());
    // The eight-row q4_0 writer handles chunks of 8 and nothing else.
    auto r = tarn_test::run_expect_abort([&] { repack_q4_0x8(&w.t, 4, src.data(), src.size()); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(interleave_block == 8) failed"), std::string::npos) << r.err;
    // One byte short: the size must match the tensor exactly, not just be large enough.
    r = tarn_test::run_expect_abort([&] { repack_q4_0x8(&w.t, 8, src.data(), src.size() - 1); });
    EXPECT_NE(r.err.find("data_size == nrow * nblocks * sizeof(block_q4_0)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("repack"), std::string::npos);
    // Hands a q4_0 tensor to the q4_K writer. The message expected is the one about the type, so
    // that check must run before any other that these arguments would fail.
    r = tarn_test::run_expect_abort([&] { repack_q4_Kx8(&w.t, 8, src.data(), src.size()); });
    EXPECT_NE(r.err.find("t->type == NABLA_TYPE_Q4_K"), std::string::npos) << r.err;
}

//
// Activation packers against scalar models
//

void model_q8_0(const float * x, int64_t k, int I, bool ties_even, block_q8_0x4 * y) {
    // Whole blocks only: for k = 296 the model fills 9 blocks and ignores the last 8 values of
    // each row, as the packers must.
    for (int64_t b = 0; b < k / 32; ++b) {
        for (int r = 0; r < 4; ++r) {
            const float * v = x + r * k + 32 * b;
            float amax = 0;
            for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[i]));
            const float d = amax / 127.0f;
            // The stored scale is rounded to half precision, while the codes below are computed
            // from the full float. Deriving id from the stored value would give different codes.
            y[b].d[r] = nabla_fp32_to_fp16(d);
            // The two packers reach the inverse scale by different routes, 127 / amax and 1 /
            // (amax / 127), which can differ in the last bit. A bit-exact model has to follow the
            // matching one. An all-zero block gets id = 0 instead of a division by zero.
            const float id = ties_even ? (amax != 0 ? 127.0f / amax : 0.0f) : (d != 0 ? 1.0f / d : 0.0f);
            for (int i = 0; i < 32; ++i) {
                const float p = v[i] * id;
                // nearbyint follows the current rounding mode, by default ties to even, while
                // round sends halves away from zero: 2.5 becomes 2 or 3.
                const int q = ties_even ? (int) std::nearbyint(p) : (int) std::round(p);
                // Same striping as the weights, with four rows: for I = 8, row 2 and i = 9 the
                // code goes to 32 + 16 + 1 = 49.
                y[b].qs[(i / I) * 4 * I + r * I + i % I] = (int8_t) q;
            }
        }
    }
}

// Scales so that the largest magnitude lands on -127 or 127, and the sign convention depends on I.
// The two agree unless a block holds both +amax and -amax with the negative one first: for -9
// followed by +9, I = 4 scales by 127 / 9 and I = 8 by -127 / 9.
void model_q8_K(const float * x, int64_t k, int I, block_q8_Kx4 * y) {
    for (int64_t b = 0; b < k / 256; ++b) {
        // The sums are accumulated below, so they have to start from zero whatever the caller's
        // memory held.
        memset(y[b].bsums, 0, sizeof(y[b].bsums));
        for (int r = 0; r < 4; ++r) {
            const float * v = x + r * k + 256 * b;
            float amax = 0, maxv = 0;
            bool pos = false;
            // The strict comparison keeps the first of several equal magnitudes, and maxv keeps
            // its sign. The I = 4 rule depends on which one came first.
            for (int i = 0; i < 256; ++i) if (std::fabs(v[i]) > amax) { amax = std::fabs(v[i]); maxv = v[i]; }
            for (int i = 0; i < 256; ++i) if (v[i] == amax) pos = true;
            float iscale = 0;
            if (amax != 0) iscale = I == 4 ? -127.0f / maxv : (pos ? -127.0f / amax : 127.0f / amax);
            // The reciprocal of the signed factor, so d is negative whenever the block was scaled
            // by a negative one. A zero block stores d = 0 and zero codes.
            y[b].d[r] = amax != 0 ? 1.0f / iscale : 0.0f;
            for (int i = 0; i < 256; ++i) {
                const int q = (int) std::nearbyint(v[i] * iscale);
                y[b].qs[(i / I) * 4 * I + r * I + i % I] = (int8_t) q;
                // One sum per 16 values, grouped by quarters of the block and then by row: value
                // 100 of row 2 belongs to 16 * 1 + 4 * 2 + 2 = 26. Sixteen codes of at most 127 in
                // magnitude stay within 2032, well inside 16 bits.
                y[b].bsums[16 * (i / 64) + 4 * r + (i / 16) % 4] += (int16_t) q;
            }
        }
    }
}

// Four rows of k values laid end to end, seeded normal noise with a few places overwritten where
// rounding, sign choice or the zero case matters.
std::vector<float> packer_input(int64_t k, uint64_t seed) {
    std::vector<float> x = tarn_test::random_normal(4 * k, 0, 1, seed);
    // exact halfway products and special rows
    for (int i = 0; i < 32; ++i) x[i] = 0.0f;                      // a zero block in row 0
    x[k + 0] = 127.0f; x[k + 1] = 2.5f; x[k + 2] = -2.5f; x[k + 3] = 3.5f;   // row 1: id = 1
    // Keeps the maximum of this block at 127, so id stays 1, and adds more halves: 0.5 rounds to 1
    // away from zero and to 0 with ties to even.
    for (int i = 4; i < 32; ++i) x[k + i] = 0.5f;
    // Nine is far outside what unit normal draws reach, so this value decides the scale of its
    // block.
    x[2 * k + 5] = -9.0f;                                          // row 2: negative extreme
    x[3 * k + 7] = 9.0f; x[3 * k + 8] = -9.0f;                     // row 3: both extremes
    return x;
}

TEST(RepackPackers, BitExactAgainstModels) {
    // 296 is 9 * 32 + 8 and also 256 + 40, so the last length leaves a remainder for both block
    // sizes.
    for (int64_t k : { 256, 512, 296 }) {
        const std::vector<float> x = packer_input(k, 5 + k);
        const int64_t nb0 = k / 32, nbk = k / 256;
        // One block more than needed. It is zeroed on both sides and included in the comparison,
        // so a packer that wrote into the remainder's block would be noticed.
        std::vector<block_q8_0x4> a(nb0 + 1), m(nb0 + 1);
        std::vector<block_q8_Kx4> ak(nbk + 1), mk(nbk + 1);
        for (int I : { 4, 8 }) {
            SCOPED_TRACE(I);
            // Clearing both arrays for each chunk length removes the previous pass's codes and
            // makes any byte neither side writes compare equal.
            memset(a.data(), 0, a.size() * sizeof(a[0])); memset(m.data(), 0, m.size() * sizeof(m[0]));
            (I == 4 ? nabla_quantize_mat_q8_0_4x4 : nabla_quantize_mat_q8_0_4x8)(x.data(), a.data(), k);
            // The packer with chunks of 4 rounds halves away from zero and the one with chunks of
            // 8 rounds ties to even, hence I == 8 as the flag.
            model_q8_0(x.data(), k, I, I == 8, m.data());
            EXPECT_EQ(memcmp(a.data(), m.data(), a.size() * sizeof(a[0])), 0);
            memset(ak.data(), 0, ak.size() * sizeof(ak[0])); memset(mk.data(), 0, mk.size() * sizeof(mk[0]));
            (I == 4 ? nabla_quantize_mat_q8_K_4x4 : nabla_quantize_mat_q8_K_4x8)(x.data(), ak.data(), k);
            model_q8_K(x.data(), k, I, mk.data());
            EXPECT_EQ(memcmp(ak.data(), mk.data(), ak.size() * sizeof(ak[0])), 0);
        }
    }
}

TEST(RepackPackers, RoundingRules) {
    std::vector<float> x(4 * 32, 0.0f);
    // A maximum of 127 makes the factor exactly 1, so 2.5 and -2.5 reach the rounding step
    // unchanged.
    x[0] = 127.0f; x[1] = 2.5f; x[2] = -2.5f;
    block_q8_0x4 a4, a8;
    nabla_quantize_mat_q8_0_4x4(x.data(), &a4, 32);
    nabla_quantize_mat_q8_0_4x8(x.data(), &a8, 32);
    EXPECT_EQ(a4.qs[1], 3);  EXPECT_EQ(a4.qs[2], -3);   // halves away from zero
    EXPECT_EQ(a8.qs[1], 2);  EXPECT_EQ(a8.qs[2], -2);   // ties to even
    // With chunks of 4, qs[4] is the first value of row 1, which is entirely zero.
    EXPECT_EQ(a4.d[1], 0); EXPECT_EQ(a4.qs[4], 0);       // zero row: d = 0, no division by zero

    std::vector<float> xk(4 * 256, 0.0f);
    xk[0] = 2.0f;                 // row 0: +2 largest
    xk[256] = -2.0f;              // row 1: -2 largest
    xk[512] = 3.0f; xk[513] = -3.0f;   // row 2: both
    block_q8_Kx4 k4, k8;
    nabla_quantize_mat_q8_K_4x4(xk.data(), &k4, 256);
    nabla_quantize_mat_q8_K_4x8(xk.data(), &k8, 256);
    // Row 0 is scaled by -127 / 2 = -63.5 and row 1 by -127 / -2 = 63.5. Both extremes therefore
    // become -127, and the difference survives in the sign of d.
    EXPECT_FLOAT_EQ(k4.d[0], -1.0f / 63.5f);
    EXPECT_FLOAT_EQ(k4.d[1], 1.0f / 63.5f);
    EXPECT_EQ(k4.qs[0], -127); EXPECT_EQ(k4.qs[4], -127);
    // Row 2 holds +3 and -3. The packer with chunks of 8 goes by the presence of the positive
    // extreme and scales by -127 / 3, which makes d negative.
    EXPECT_LT(k8.d[2], 0.0f);
    // Row 2 starts at 2 * 8 = 16 in the first stripe: 3 becomes -127 and -3 becomes 127.
    EXPECT_EQ(k8.qs[16], -127); EXPECT_EQ(k8.qs[17], 127);
    EXPECT_EQ(k4.d[3], 0.0f);
    // The first four sums belong to row 0 and the next four to row 1. Each row has one nonzero
    // code, so the first sum of each is that code.
    EXPECT_EQ(k4.bsums[0], -127); EXPECT_EQ(k4.bsums[4], -127);
}

//
// Vectorised kernels against the portable twins and the exact fold model
//

struct vec_pair {
    // Must be a name that parse_instance can split and nabla_repack_traits_by_name knows, since
    // the weights for the pair are built from it.
    const char * inst;
    // The four functions share one argument order: values per row, output, distance between output
    // rows in floats, weight records, quantized activations, activation rows, output columns. The
    // gemv takes a plain activation row, the gemm groups of four packed ones.
    void (*gemv)(int, float *, size_t, const void *, const void *, int, int);
    void (*gemm)(int, float *, size_t, const void *, const void *, int, int);
    void (*gemv_ref)(int, float *, size_t, const void *, const void *, int, int);
    void (*gemm_ref)(int, float *, size_t, const void *, const void *, int, int);
};

// Instances compared with their portable twins. The suffix of a kernel name gives the activation
// format it reads, which make_kernel_data picks independently from the weight type, so a new type
// must be added there as well if it reads q8_K.
const vec_pair kVecPairs[] = {
    {"q8_0_8x8", nabla_gemv_q8_0_8x8_q8_0, nabla_gemm_q8_0_8x8_q8_0, nabla_gemv_q8_0_8x8_q8_0_generic,
     nabla_gemm_q8_0_8x8_q8_0_generic},
    {"q4_0_8x8", nabla_gemv_q4_0_8x8_q8_0, nabla_gemm_q4_0_8x8_q8_0, nabla_gemv_q4_0_8x8_q8_0_generic,
     nabla_gemm_q4_0_8x8_q8_0_generic},
    {"iq4_nl_8x8", nabla_gemv_iq4_nl_8x8_q8_0, nabla_gemm_iq4_nl_8x8_q8_0, nabla_gemv_iq4_nl_8x8_q8_0_generic,
     nabla_gemm_iq4_nl_8x8_q8_0_generic},
    {"mxfp4_8x8", nabla_gemv_mxfp4_8x8_q8_0, nabla_gemm_mxfp4_8x8_q8_0, nabla_gemv_mxfp4_8x8_q8_0_generic,
     nabla_gemm_mxfp4_8x8_q8_0_generic},
    {"q4_K_8x8", nabla_gemv_q4_K_8x8_q8_K, nabla_gemm_q4_K_8x8_q8_K, nabla_gemv_q4_K_8x8_q8_K_generic,
     nabla_gemm_q4_K_8x8_q8_K_generic},
    {"q2_K_8x8", nabla_gemv_q2_K_8x8_q8_K, nabla_gemm_q2_K_8x8_q8_K, nabla_gemv_q2_K_8x8_q8_K_generic,
     nabla_gemm_q2_K_8x8_q8_K_generic},
    {"iq4_xs_8x8", nabla_gemv_iq4_xs_8x8_q8_K, nabla_gemm_iq4_xs_8x8_q8_K, nabla_gemv_iq4_xs_8x8_q8_K_generic,
     nabla_gemm_iq4_xs_8x8_q8_K_generic},
};

// Weight records, plain activation rows and packed activation groups for a kernel test.
struct kernel_data {
    // plain and packed are quantized from the same floats: plain one row after another for the
    // gemv, packed in interleaved groups of four for the gemm.
    std::vector<uint8_t> w, plain, packed;
    nabla_type atype;
};

// n is the row length, nc the number of weight rows (output columns) and nr the number of
// activation rows. nc must be a multiple of the instance's C, or the writer refuses the shape.
kernel_data make_kernel_data(const inst_info & in, int n, int nc, int nr, uint64_t seed) {
    kernel_data kd;
    raw_tensor w(in.type, n, nc);
    const std::vector<uint8_t> q = quantized_rows(in.type, n, nc, seed);
    traits_base * tr = nabla_repack_traits_by_name(in.name.c_str());
    // A non-fatal check, because googletest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(tr->repack(&w.t, q.data(), q.size()), 0);
    kd.w = w.mem;
    // These types work on super-blocks of 256 values and read q8_K activations; the remaining ones
    // read q8_0.
    const bool k_act = in.type == NABLA_TYPE_Q4_K || in.type == NABLA_TYPE_Q5_K || in.type == NABLA_TYPE_Q6_K ||
                       in.type == NABLA_TYPE_Q2_K || in.type == NABLA_TYPE_IQ4_XS;
    kd.atype = k_act ? NABLA_TYPE_Q8_K : NABLA_TYPE_Q8_0;
    const std::vector<float> x = tarn_test::random_uniform((size_t) n * nr, -1, 1, seed + 1);
    const size_t rs = nabla_row_size(kd.atype, n);
    kd.plain.resize(rs * nr);
    kd.packed.resize(rs * nr);
    for (int r = 0; r < nr; ++r) nabla_get_type_traits_cpu(kd.atype)->from_float(x.data() + (size_t) r * n, kd.plain.data() + rs * r, n);
    // Packs full groups of four only. Rows after the last full group keep zeros in packed and can
    // be used through plain. The offset rs * r holds because a packed group takes as much room as
    // its four plain rows.
    for (int r = 0; r + 4 <= nr; r += 4) {
        if (k_act) (in.I == 4 ? nabla_quantize_mat_q8_K_4x4 : nabla_quantize_mat_q8_K_4x8)(x.data() + (size_t) r * n, kd.packed.data() + rs * r, n);
        else       (in.I == 4 ? nabla_quantize_mat_q8_0_4x4 : nabla_quantize_mat_q8_0_4x8)(x.data() + (size_t) r * n, kd.packed.data() + rs * r, n);
    }
    return kd;
}

TEST(RepackKernels, VectorisedMatchPortable) {
    for (const vec_pair & vp : kVecPairs) {
        SCOPED_TRACE(vp.inst);
        const inst_info in = parse_instance(vp.inst);
        // 24 and 40 columns: three and five column groups
        for (int n : { 256, 1024 }) {
            // One group of four rows, four groups, and five, so that a kernel which takes 16 rows
            // in one step is also run with a 4-row step after it.
            for (int nr : { 4, 16, 20 }) {
                const int nc = nr == 16 ? 40 : 24;
                kernel_data kd = make_kernel_data(in, n, nc, nr, 100 + n + nr);
                // Different fills, so an output that neither kernel writes shows up as a
                // difference between -1 and -2.
                std::vector<float> a(nr * nc, -1.0f), b(nr * nc, -2.0f);
                vp.gemm(n, a.data(), nc, kd.w.data(), kd.packed.data(), nr, nc);
                vp.gemm_ref(n, b.data(), nc, kd.w.data(), kd.packed.data(), nr, nc);
                // A tolerance near float rounding rather than equality, which leaves a vector
                // kernel free to add the same terms in another order. The kernels expected to
                // agree bit for bit have tests of their own below.
                EXPECT_LT(tarn_test::rel_rms_error(a.data(), b.data(), a.size()), 2e-6);
                // The single-row kernel is checked on every activation row, using the plain rows
                // instead of the packed groups.
                for (int r = 0; r < nr; ++r) {
                    std::vector<float> v(nc, -1.0f), vr(nc, -2.0f);
                    const uint8_t * act = kd.plain.data() + nabla_row_size(kd.atype, n) * r;
                    vp.gemv(n, v.data(), nc, kd.w.data(), act, 1, nc);
                    vp.gemv_ref(n, vr.data(), nc, kd.w.data(), act, 1, nc);
                    EXPECT_LT(tarn_test::rel_rms_error(v.data(), vr.data(), nc), 2e-6);
                }
            }
        }
    }
}

// The 4-bit vector GEMMs fold each record as fma(isum, fl(d_act * d_col), acc): exact model. mxfp4
// with extreme column scales; q4_0, whose codes go in without a lookup, and iq4_nl on 16-row and
// 4-row steps over two column groups.
TEST(RepackKernels, Lut4FoldIsExact) {
    for (const char * name : {"mxfp4_8x8", "q4_0_8x8", "iq4_nl_8x8"}) {
        SCOPED_TRACE(name);
        const inst_info in = parse_instance(name);
        const bool fp4 = in.type == NABLA_TYPE_MXFP4;
        // Four blocks a row, enough for the three records edited below, and 20 activation rows so
        // that a 16-row step is followed by a 4-row one.
        const int n = 128, nc = fp4 ? 8 : 16, nr = 20;
        kernel_data kd = make_kernel_data(in, n, nc, nr, 77);
        const int nb = n / 32;
        const size_t rec_size = fp4 ? sizeof(block_mxfp4x8) : sizeof(block_q4_0x8);
        if (fp4) {
            // extreme exponents: subnormal column scales 2^-128, 2^-127 and the largest, 2^127
            block_mxfp4x8 * r0 = (block_mxfp4x8 *) kd.w.data();
            // The edits go into the finished records after repacking. The kernel and the model
            // read the same bytes, so these scales need not come from any real weights.
            r0[0].e[0] = 0;
            r0[0].e[1] = 1;
            r0[1].e[2] = 255;
            // One step above the subnormal pair: the exponent rises by one per code, so 2 stands
            // for 2^-126, the smallest normal float.
            r0[2].e[3] = 2;
        }
        std::vector<float> out(nr * nc);
        const auto gemm = fp4                          ? nabla_gemm_mxfp4_8x8_q8_0
                          : in.type == NABLA_TYPE_Q4_0 ? nabla_gemm_q4_0_8x8_q8_0
                                                       : nabla_gemm_iq4_nl_8x8_q8_0;
        gemm(n, out.data(), nc, kd.w.data(), kd.packed.data(), nr, nc);
        for (int r = 0; r < nr; ++r) {
            for (int c = 0; c < nc; ++c) {
                float acc = 0.0f;
                for (int b = 0; b < nb; ++b) {
                    // All nb records of one column group come before those of the next, so column
                    // 9 in block 2 is in record nb + 2.
                    const uint8_t * rec = kd.w.data() + ((c / 8) * nb + b) * rec_size;
                    // iq4_nl records are laid out as q4_0 ones
                    const uint8_t * qs = fp4 ? ((const block_mxfp4x8 *) rec)->qs : ((const block_q4_0x8 *) rec)->qs;
                    // Activation groups are ordered the same way: nb packed blocks for rows 0..3,
                    // then nb for rows 4..7.
                    const block_q8_0x4 * ar = (const block_q8_0x4 *) kd.packed.data() + (r / 4) * nb + b;
                    int32_t isum = 0;
                    for (int i = 0; i < 32; ++i) {
                        const int j = i % 16;
                        // Byte j of column c % 8: stripes of 64 bytes with 8 bytes per column. A
                        // byte carries values j and j + 16, so value 20 is the high nibble of byte
                        // 4.
                        const uint8_t byte = qs[(j / 8) * 64 + (c % 8) * 8 + j % 8];
                        const int code = i < 16 ? (byte & 15) : (byte >> 4);
                        // Repacked q4_0 codes are two's complement nibbles, and (code ^ 8) - 8
                        // extends the sign: 7 stays 7, 8 becomes -8 and 15 becomes -1. The other
                        // two types look their value up by code.
                        const int wv = fp4                          ? kvalues_fp4[code]
                                       : in.type == NABLA_TYPE_Q4_0 ? (code ^ 8) - 8
                                                                    : kvalues_iq4nl[code];
                        isum += wv * ar->qs[32 * (i / 8) + 8 * (r % 4) + i % 8];
                    }
                    const float dcol = fp4 ? nabla_table_e8m0_half[((const block_mxfp4x8 *) rec)->e[c % 8]]
                                           : nabla_fp16_to_fp32(((const block_q4_0x8 *) rec)->d[c % 8]);
                    // The two scales are multiplied and rounded to float first, then the fused
                    // step rounds once more. Splitting the fma or multiplying isum by one scale at
                    // a time would change last bits and fail the equality below, as would another
                    // block order.
                    acc = std::fma((float) isum, nabla_fp16_to_fp32(ar->d[r % 4]) * dcol, acc);
                }
                EXPECT_EQ(out[r * nc + c], acc) << r << "," << c;
            }
        }
    }
}

// The gemv bodies (q4_0 without a lookup, iq4_nl signed, q8_0's bytes as they are) fold the same
// way, with the 4-bit kinds' activation scalars taken up front (short rows) or per record (rows past
// 1024 blocks); five column groups read as one run, so a group's first records come after the
// previous group's last.
TEST(RepackKernels, GemvFoldIsExact) {
    // A kernel name and a row length. 256 values are 8 blocks, and 32 * 1025 values are 1025
    // blocks, one beyond the limit named above.
    struct row {
        const char * name;
        int n;
    };
    for (const row & rw : {row{"q4_0_8x8", 256}, row{"iq4_nl_8x8", 256}, row{"q4_0_8x8", 32 * 1025},
                           row{"iq4_nl_8x8", 32 * 1025}, row{"q8_0_8x8", 256}, row{"q8_0_8x8", 32 * 1025}}) {
        SCOPED_TRACE(std::string(rw.name) + " n " + std::to_string(rw.n));
        const inst_info in = parse_instance(rw.name);
        const int n = rw.n, nc = 40;
        // A single activation row, so no packed group is built and the test works on plain alone.
        kernel_data kd = make_kernel_data(in, n, nc, 1, 91);
        std::vector<float> out(nc);
        const auto gemv = in.type == NABLA_TYPE_Q4_0   ? nabla_gemv_q4_0_8x8_q8_0
                          : in.type == NABLA_TYPE_Q8_0 ? nabla_gemv_q8_0_8x8_q8_0
                                                       : nabla_gemv_iq4_nl_8x8_q8_0;
        gemv(n, out.data(), nc, kd.w.data(), kd.plain.data(), 1, nc);
        const int nb = n / 32;
        const block_q8_0 * a = (const block_q8_0 *) kd.plain.data();
        // weight i of column c in block b, and that column's scale
        const auto weight = [&](int c, int b, int i) {
            if (in.type == NABLA_TYPE_Q8_0) {
                const block_q8_0x8 * rec = (const block_q8_0x8 *) kd.w.data() + (c / 8) * nb + b;
                // Full bytes need no nibble step: 32 values per column in four stripes of 64
                // bytes.
                return (int) rec->qs[(i / 8) * 64 + (c % 8) * 8 + i % 8];
            }
            const block_q4_0x8 * rec = (const block_q4_0x8 *) kd.w.data() + (c / 8) * nb + b;
            const int j = i % 16;
            // The iq4_nl records are read through the q4_0 record type as well, since the two have
            // the same fields and differ only in what a code means.
            const uint8_t byte = rec->qs[(j / 8) * 64 + (c % 8) * 8 + j % 8];
            const int code = i < 16 ? (byte & 15) : (byte >> 4);
            return in.type == NABLA_TYPE_Q4_0 ? ((code ^ 8) - 8) : (int) kvalues_iq4nl[code];
        };
        const auto col_scale = [&](int c, int b) {
            const nabla_half * d = in.type == NABLA_TYPE_Q8_0
                                       ? ((const block_q8_0x8 *) kd.w.data() + (c / 8) * nb + b)->d
                                       : ((const block_q4_0x8 *) kd.w.data() + (c / 8) * nb + b)->d;
            return nabla_fp16_to_fp32(d[c % 8]);
        };
        for (int c = 0; c < nc; ++c) {
            float acc = 0.0f;
            for (int b = 0; b < nb; ++b) {
                int32_t isum = 0;
                for (int i = 0; i < 32; ++i) {
                    isum += weight(c, b, i) * a[b].qs[i];
                }
                // Blocks must be folded in ascending order from zero with one fused step each,
                // because float accumulation depends on the order.
                acc = std::fma((float) isum, nabla_fp16_to_fp32(a[b].d) * col_scale(c, b), acc);
            }
            EXPECT_EQ(out[c], acc) << c;
        }
    }
}

// The iq4_xs kernels form the same exact integer sum per column and super-block as their portable
// twins and fold it the same way, so they give the same bits: with the activation magnitudes
// formed up front (rows up to 16384 values) and per record (longer rows).
TEST(RepackKernels, Iq4XsMatchesPortableBitForBit) {
    const inst_info in = parse_instance("iq4_xs_8x8");
    // 1, 16 and 65 super-blocks. The last length is the first whole super-block past 16384 values,
    // so it takes the per-record path.
    for (int n : {256, 4096, 16384 + 256}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const int nc = 24, nr = 8;
        kernel_data kd = make_kernel_data(in, n, nc, nr, 700 + n);
        std::vector<float> a(nr * nc, -1.0f), b(nr * nc, -2.0f);
        nabla_gemm_iq4_xs_8x8_q8_K(n, a.data(), nc, kd.w.data(), kd.packed.data(), nr, nc);
        nabla_gemm_iq4_xs_8x8_q8_K_generic(n, b.data(), nc, kd.w.data(), kd.packed.data(), nr, nc);
        // Compares bytes instead of using a tolerance: the integer sums are exact and the float
        // folds are meant to be the same operations in the same order.
        EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        for (int r = 0; r < nr; ++r) {
            std::vector<float> v(nc, -1.0f), vr(nc, -2.0f);
            const uint8_t * act = kd.plain.data() + nabla_row_size(kd.atype, n) * r;
            nabla_gemv_iq4_xs_8x8_q8_K(n, v.data(), nc, kd.w.data(), act, 1, nc);
            nabla_gemv_iq4_xs_8x8_q8_K_generic(n, vr.data(), nc, kd.w.data(), act, 1, nc);
            EXPECT_EQ(memcmp(v.data(), vr.data(), nc * sizeof(float)), 0) << "row " << r;
        }
    }
}

TEST(RepackKernels, EdgeCounts) {
    // nb = 0 writes zeros; nc = 6 with C = 4 writes one group; gemm nr = 5 writes rows 0..3
    const inst_info in = parse_instance("q4_0_4x4");
    // Built once with 64 values (two blocks), 8 columns and 8 rows. The calls below pass smaller
    // or uneven counts over this data, so they never need more than it holds.
    kernel_data kd = make_kernel_data(in, 64, 8, 8, 3);
    std::vector<float> s(16, 7.0f);
    // 16 values are less than one block of 32. The kernel must still overwrite its outputs with
    // the empty sum rather than leave the 7s.
    nabla_gemv_q4_0_4x4_q8_0(16, s.data(), 8, kd.w.data(), kd.plain.data(), 1, 8);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(s[c], 0.0f);
    std::fill(s.begin(), s.end(), 7.0f);
    // Six columns contain one whole group of four. Columns 4 and 5 must stay untouched, which is
    // why the weight's row count has to be a multiple of C.
    nabla_gemv_q4_0_4x4_q8_0(64, s.data(), 8, kd.w.data(), kd.plain.data(), 1, 6);
    EXPECT_NE(s[3], 7.0f); EXPECT_EQ(s[4], 7.0f); EXPECT_EQ(s[5], 7.0f);
    std::vector<float> g(5 * 4, 7.0f);
    // The fifth row has no full group and must be left to a gemv call. With four columns g[12] is
    // the start of row 3 and g[16] the start of row 4.
    nabla_gemm_q4_0_4x4_q8_0(64, g.data(), 4, kd.w.data(), kd.packed.data(), 5, 4);
    EXPECT_NE(g[12], 7.0f);
    EXPECT_EQ(g[16], 7.0f);
}

//
// Work sizes, chunk lists, selection, buffer type
//

TEST(RepackPlan, WorkSizesOfTheExamples) {
    // No tensor data is allocated: work_size must get by with shapes and types.
    nabla_init_params ip = { 1 << 20, nullptr, true };
    nabla_context * ctx = nabla_init(ip);
    nabla_tensor * w = nabla_new_tensor_2d(ctx, NABLA_TYPE_Q4_0, 4096, 64);
    nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 4096, 7);
    nabla_tensor * mm = nabla_mul_mat(ctx, w, x);
    size_t size = 0;
    ASSERT_TRUE(nabla_repack_traits_by_name("q4_0_8x8")->work_size(4, mm, size));
    // Seven activation rows as q8_0: 4096 / 32 = 128 blocks of 34 bytes make 4352 bytes a row, and
    // 7 * 4352 = 30464, independent of the thread count.
    EXPECT_EQ(size, 30464u);
    // one column: a q8_0 row of its own for each of the 4 threads
    nabla_tensor * mm1 = nabla_mul_mat(ctx, w, nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 4096, 1));
    ASSERT_TRUE(nabla_repack_traits_by_name("q4_0_8x8")->work_size(4, mm1, size));
    EXPECT_EQ(size, 4u * 4352u);

    nabla_tensor * wk  = nabla_new_tensor_3d(ctx, NABLA_TYPE_Q4_K, 4096, 64, 8);
    nabla_tensor * xk  = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, 4096, 1, 4);
    nabla_tensor * ids = nabla_new_tensor_2d(ctx, NABLA_TYPE_I32, 1, 4);
    nabla_tensor * mid = nabla_mul_mat_id(ctx, wk, xk, ids);
    ASSERT_TRUE(nabla_repack_traits_by_name("q4_K_8x8")->work_size(4, mid, size));
    // Four q8_K rows of 16 * 292 = 4672 bytes make 18688. Eight experts add an 8-byte count each
    // (64) and a list of four 8-byte entries each (256): 18688 + 64 + 256 = 19008.
    EXPECT_EQ(size, 19008u);

    // two slots per token: each expert's list has room for both (duplicate ids)
    nabla_tensor * x2   = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, 4096, 1, 4);
    nabla_tensor * ids2 = nabla_new_tensor_2d(ctx, NABLA_TYPE_I32, 2, 4);
    nabla_tensor * mid2 = nabla_mul_mat_id(ctx, wk, x2, ids2);
    ASSERT_TRUE(nabla_repack_traits_by_name("q4_K_8x8")->work_size(4, mid2, size));
    // Two slots for each of four tokens could all name the same expert, so every list has 2 * 4 =
    // 8 entries and the lists take 8 * 8 * 8 = 512 bytes.
    EXPECT_EQ(size, 18688u + 8 * 8 + 8 * 8 * 8);

    nabla_tensor * add = nabla_add(ctx, x, x);
    // A marker value: an op the traits do not handle must leave the caller's size alone, so that
    // the caller can go on with its own estimate.
    size = 123;
    EXPECT_FALSE(nabla_repack_traits_by_name("q4_0_8x8")->work_size(4, add, size));
    EXPECT_EQ(size, 123u);
    // No work buffer and no thread pool: compute_forward has to decline the ADD before it touches
    // either.
    nabla_compute_params p = { 0, 1, 0, nullptr, nullptr, false };
    EXPECT_FALSE(nabla_repack_traits_by_name("q4_0_8x8")->compute_forward(&p, add));
    nabla_free(ctx);
}

TEST(RepackPlan, ChunkListsOfTheExamples) {
    using V = std::vector<std::pair<int64_t, int64_t>>;
    using P = std::pair<int64_t, int64_t>;
    // Arguments are rows, threads, C, a numa flag and a flag for a single activation column. Four
    // chunks a thread make 32, each 4096 / 32 = 128 rows wide.
    EXPECT_EQ(nabla_repack_column_chunks(4096, 8, 4, false, false).size(), 32u);
    EXPECT_EQ(nabla_repack_column_chunks(4096, 8, 4, false, false)[1], P(128, 256));
    // With the numa flag each thread gets one chunk: 4096 / 8 = 512 rows.
    EXPECT_EQ(nabla_repack_column_chunks(4096, 8, 4, true, false).size(), 8u);
    EXPECT_EQ(nabla_repack_column_chunks(4096, 8, 4, true, false)[7], P(3584, 4096));
    V r40;
    // Forty rows among eight threads would give chunks narrower than a record, so the list falls
    // back to one four-row record per chunk.
    for (int i = 0; i < 10; ++i) r40.emplace_back(4 * i, 4 * i + 4);
    EXPECT_EQ(nabla_repack_column_chunks(40, 8, 4, false, false), r40);
    // Five rows a thread, with the bounds rounded up to whole records: 5, 10, 15, 20, 25, 30, 35,
    // 40 become 8, 12, 16, 20, 28, 32, 36, 40. Neighbouring chunks round the same bound the same
    // way, so there is no gap or overlap.
    EXPECT_EQ(nabla_repack_column_chunks(40, 8, 4, true, false),
              (V{{0, 8}, {8, 12}, {12, 16}, {16, 20}, {20, 28}, {28, 32}, {32, 36}, {36, 40}}));
    // Eight chunks over 36 rows are 5 wide before rounding: [30, 35) becomes [32, 36), after which
    // nothing is left for the last one. Empty ranges stay in the list, so code that walks it has
    // to skip them.
    const V r36 = nabla_repack_column_chunks(36, 2, 4, false, false);
    ASSERT_EQ(r36.size(), 8u);
    EXPECT_EQ(r36[0], P(0, 8));
    EXPECT_EQ(r36[6], P(32, 36));
    EXPECT_EQ(r36[7].first, r36[7].second);   // [35, 36) rounds to empty
    // One record cannot be split, so four threads share a single chunk.
    EXPECT_EQ(nabla_repack_column_chunks(8, 4, 8, false, false), (V{{0, 8}}));
    EXPECT_EQ(nabla_repack_column_chunks(100 * 8, 1, 8, false, false), (V{{0, 800}}));
}

// A single activation column: each thread's first chunk its share of three quarters of the rows,
// or of seven eighths where a thread's share is long, the rest in chunks half as wide as four a
// thread; the ranges in order, whole records, covering every row once.
TEST(RepackPlan, OneColumnEndsInNarrowChunks) {
    using V = std::vector<std::pair<int64_t, int64_t>>;
    // Three quarters of 8192 rows are 6144, or 384 for each of 16 threads. The other 2048 go out
    // in chunks of 64, half of the usual 8192 / 64 = 128, which makes 32 of them.
    const V d = nabla_repack_column_chunks(8192, 16, 8, false, true);
    ASSERT_EQ(d.size(), 16u + 32u);
    for (size_t j = 0; j < d.size(); ++j) {
        EXPECT_EQ(d[j].second - d[j].first, j < 16 ? 384 : 64) << j;
    }
    // With seven eighths the first chunks are 7168 / 16 = 448 wide and 1024 rows remain: 16 chunks
    // of 64.
    const V l = nabla_repack_column_chunks(8192, 16, 8, false, true, true);
    ASSERT_EQ(l.size(), 16u + 16u);
    for (size_t j = 0; j < l.size(); ++j) {
        EXPECT_EQ(l[j].second - l[j].first, j < 16 ? 448 : 64) << j;
    }
    struct row {
        int64_t R;
        int nth, C;
        bool numa, long_shares;
        int64_t n_first, first, narrow;   // the chunks before the narrow ones and the two widths; 0: none narrow
    };
    // Widths are given after rounding up to whole records. For 1000 rows, 3 threads and C = 8,
    // three quarters give 250 a thread, rounded to 256, and half of 1000 / 12 is about 41.7,
    // rounded to 48. In the rows with zeros the list must not change, as for 512 rows and 16
    // threads, where a normal chunk is already one record of 8.
    const row rows[] = {
        {8192, 16, 8, false, false, 16, 384, 64}, {2048, 16, 8, false, false, 16, 96, 16},
        {1000, 3, 8, false, false, 3, 256, 48},   {1000, 16, 4, false, false, 16, 48, 8},
        {8192, 16, 8, false, true, 16, 448, 64},  {2048, 16, 8, false, true, 16, 112, 16},
        {1000, 3, 8, false, true, 3, 296, 48},    {1000, 16, 4, false, true, 16, 56, 8},
        {512, 16, 8, false, false, 0, 0, 0},      {512, 16, 8, false, true, 0, 0, 0},
        {40, 3, 8, false, true, 0, 0, 0},         {4096, 8, 4, true, true, 0, 0, 0},
        {800, 1, 8, false, true, 0, 0, 0},
    };
    for (const row & r : rows) {
        SCOPED_TRACE("R " + std::to_string(r.R) + " nth " + std::to_string(r.nth) + " C " + std::to_string(r.C) +
                     (r.long_shares ? " long shares" : ""));
        const V one = nabla_repack_column_chunks(r.R, r.nth, r.C, r.numa, true, r.long_shares);
        // The same shape with several activation columns serves as the yardstick: equal where no
        // narrow chunks are expected, and wider than the narrow ones elsewhere.
        const V many = nabla_repack_column_chunks(r.R, r.nth, r.C, r.numa, false, r.long_shares);
        int64_t next = 0;
        for (const auto & c : one) {
            // Rounding can leave empty ranges, and these carry no position worth checking.
            if (c.first == c.second)
                continue;
            EXPECT_EQ(c.first, next);
            EXPECT_EQ(c.first % r.C, 0);
            EXPECT_TRUE(c.second % r.C == 0 || c.second == r.R);
            next = c.second;
        }
        // Together with the check that each range starts where the last one ended, this proves
        // that all rows are covered once.
        EXPECT_EQ(next, r.R);
        if (r.narrow == 0) {
            EXPECT_EQ(one, many);
            continue;
        }
        ASSERT_GT(one.size(), (size_t) r.n_first);
        for (size_t j = 0; j < one.size(); ++j) {
            // ends rounded up to whole records move a width by less than a record
            const int64_t w = one[j].second - one[j].first;
            const int64_t want = j < (size_t) r.n_first ? r.first : r.narrow;
            if (j + 1 < one.size()) {
                EXPECT_LT(std::abs(w - want), r.C) << "chunk " << j;
            } else {
                // The last chunk is cut off at the row count, so it may be narrower than the
                // others by any amount.
                EXPECT_LE(w, want) << "the last chunk";
            }
        }
        // Ending in narrow chunks has a point only if they are narrower than the ordinary ones.
        EXPECT_LT(r.narrow, many[0].second - many[0].first);
    }
}

// Pins which instance the selection takes on the machine the tests are built for. A target with
// other vector kernels would need other expectations.
TEST(RepackSelect, TargetConfiguration) {
    raw_tensor q40(NABLA_TYPE_Q4_0, 32, 4096);
    EXPECT_STREQ(nabla_repack_traits_name(nabla_repack_select_traits(&q40.t)), "q4_0_8x8");
    // The row count decides as well as the type: 4100 is not a multiple of 8, so no instance is
    // offered and the weight stays plain.
    raw_tensor q40b(NABLA_TYPE_Q4_0, 32, 4100);
    EXPECT_EQ(nabla_repack_select_traits(&q40b.t), nullptr);
    // A null entry means that nothing is selected by default. For q2_K, q5_K, q6_K and q1_0
    // instances do exist, and the product tests reach them by forcing the traits.
    const std::pair<nabla_type, const char *> chosen[] = {
        {NABLA_TYPE_Q4_K, "q4_K_8x8"}, {NABLA_TYPE_IQ4_NL, "iq4_nl_8x8"}, {NABLA_TYPE_MXFP4, "mxfp4_8x8"},
        {NABLA_TYPE_Q8_0, "q8_0_8x8"}, {NABLA_TYPE_IQ4_XS, "iq4_xs_8x8"}, {NABLA_TYPE_Q2_K, nullptr},
        {NABLA_TYPE_Q5_K, nullptr},    {NABLA_TYPE_Q6_K, nullptr},        {NABLA_TYPE_Q1_0, nullptr},
        {NABLA_TYPE_F16, nullptr},
    };
    for (const auto & c : chosen) {
        raw_tensor t(c.first, 256, 16);
        const char * got = nabla_repack_traits_name(nabla_repack_select_traits(&t.t));
        if (c.second) EXPECT_STREQ(got, c.second); else EXPECT_EQ(nabla_repack_select_traits(&t.t), nullptr);
    }
    // A deliberate count: adding or removing an instance must be matched here, which also guards
    // the loops over all_instances against running on a shortened list.
    EXPECT_EQ(nabla_repack_instance_names().size(), 20u);
}

TEST(RepackBuffer, TypeAndSlots) {
    nabla_backend_buffer_type_t buft = nabla_repack_buffer_type();
    EXPECT_STREQ(nabla_backend_buft_name(buft), "CPU_REPACK");
    EXPECT_EQ(nabla_backend_buft_get_alignment(buft), 32u);
    // The buffer holds weights in record order, so other code must not treat its memory as an
    // ordinary tensor it can read.
    EXPECT_FALSE(nabla_backend_buft_is_host(buft));
    // Repeated calls must give the same object, since buffer types are compared by pointer.
    EXPECT_EQ(buft, nabla_repack_buffer_type());
    // A request for zero bytes still yields a buffer object that can be queried and freed.
    nabla_backend_buffer_t empty = nabla_backend_buft_alloc_buffer(buft, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(nabla_backend_buffer_get_type(empty), buft);
    nabla_backend_buffer_free(empty);
}

//
// Matrix products: repacked against the plain CPU path
//

struct team {
    // Runs one node directly on nth OpenMP threads, without graph planning. wsize_adjust takes
    // bytes off the work size reported to the traits, which lets a test trigger their size check.
    static void run(nabla::cpu::tensor_traits * tr, nabla_tensor * node, int nth, size_t wsize_adjust = 0) {
        // Asked with the same thread count the team will have, since the size can depend on it, as
        // it does for a single activation column.
        size_t ws = 0;
        ASSERT_TRUE(tr->work_size(nth, node, ws));
        ws -= wsize_adjust;
        // The extra byte keeps data() a usable pointer when the work size is zero.
        std::vector<uint8_t> wdata(ws + 1);
        nabla_threadpool_params tpp = nabla_threadpool_params_default(nth);
        nabla_threadpool * tp = nabla_threadpool_new(&tpp);
        ASSERT_NE(tp, nullptr);
        // No graph compute runs on this pool to set the current thread count, so it is set by hand
        // before the threads start using the pool.
        tp->n_threads_cur = nth;
        // Forbids the runtime to shrink the team on its own, for instance for a count above the
        // number of cores.
        omp_set_dynamic(0);
        int seen = 0;
#pragma omp parallel num_threads(nth)
        {
#pragma omp single
            // One thread records the team size, and the barrier at the end of the single construct
            // makes it visible to the rest before they test it.
            seen = omp_get_num_threads();
            nabla_compute_params p = { omp_get_thread_num(), nth, ws, wdata.data(), tp, false };
            // With a smaller team than nth the kernel code could wait for threads that do not
            // exist, so the computation is skipped and the assertion below reports it.
            if (seen == nth) tr->compute_forward(&p, node);
        }
        nabla_threadpool_free(tp);
        ASSERT_EQ(seen, nth);
    }
};

// One product with a repacked weight, along with the plain data it was made from, so that the same
// product can be recomputed on the ordinary path or in double precision.
struct mm_case {
    nabla_context * ctx = nullptr;
    nabla_backend_buffer_t buf = nullptr;
    nabla_tensor * w = nullptr, * x = nullptr, * ids = nullptr, * node = nullptr;
    // The weights in plain row order. They are kept because the repacked buffer cannot be read
    // back.
    std::vector<uint8_t> wq;
    // The tensors point straight into these vectors. After a test replaces one of them it must set
    // the tensor's data pointer again.
    std::vector<float> xf, out;
    std::vector<int32_t> idv;

    // Either pointer may be null, as when build stopped at an assertion or a test filled in just
    // the context. The buffer goes before the context that holds the headers of the tensors placed
    // in it.
    ~mm_case() {
        if (buf) nabla_backend_buffer_free(buf);
        if (ctx) nabla_free(ctx);
    }

    // weight [ne00, ne01, n_as] (n_as 0: 2-D MUL_MAT), activations [ne00, ne11, ne12]
    void build(const inst_info & in, int64_t ne00, int64_t ne01, int64_t n_as, int64_t ne11, int64_t ne12,
               int64_t n_ids, uint64_t seed, bool force = true) {
        // Headers only: the weight's memory comes from the repack buffer and the rest from the
        // vectors.
        nabla_init_params ip = { 1 << 20, nullptr, true };
        ctx = nabla_init(ip);
        w = n_as ? nabla_new_tensor_3d(ctx, in.type, ne00, ne01, n_as) : nabla_new_tensor_2d(ctx, in.type, ne00, ne01);
        x = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, ne00, ne11, ne12);
        if (n_as) {
            ids = nabla_new_tensor_2d(ctx, NABLA_TYPE_I32, n_ids, ne12);
            node = nabla_mul_mat_id(ctx, w, x, ids);
        } else {
            node = nabla_mul_mat(ctx, w, x);
        }
        wq = quantized_rows(in.type, ne00, nabla_nrows(w), seed);
        xf = tarn_test::random_uniform(nabla_nelements(x), -1, 1, seed + 1);
        x->data = xf.data();
        // NaN marks outputs the product has not written: any that remain make the error measure or
        // the bit comparison fail.
        out.assign(nabla_nelements(node), NAN);
        node->data = out.data();
        if (ids) {
            std::mt19937 g((uint32_t) seed);
            idv.resize(n_ids * ne12);
            for (int64_t t = 0; t < ne12; ++t) {
                // distinct experts per token (the plain path needs no duplicates)
                std::vector<int32_t> e(n_as);
                for (int i = 0; i < n_as; ++i) e[i] = i;
                std::shuffle(e.begin(), e.end(), g);
                // Takes the first n_ids entries of a shuffled list of all experts, so n_ids must
                // not exceed n_as.
                for (int64_t s = 0; s < n_ids; ++s) idv[t * n_ids + s] = e[s];
            }
            ids->data = idv.data();
        }
        buf = nabla_backend_buft_alloc_buffer(nabla_repack_buffer_type(), nabla_nbytes(w));
        ASSERT_NE(buf, nullptr);
        // Placing the tensor in the buffer is also the point at which the buffer picks an instance
        // for it and stores that in extra.
        ASSERT_EQ(nabla_backend_tensor_alloc(buf, w, nabla_backend_buffer_get_base(buf)), NABLA_STATUS_SUCCESS);
        // Must come between the allocation, which sets extra, and the upload, which uses it to
        // choose the layout writer. Set later, the weight would lie in one layout and be read as
        // another.
        if (force) w->extra = nabla_repack_traits_by_name(in.name.c_str());
        // The upload is where repacking happens, and it takes the whole tensor in one call.
        nabla_backend_tensor_set(w, wq.data(), 0, wq.size());
    }

    // Goes through the buffer type's lookup for the node instead of reading extra directly, so the
    // tests cover the step that connects a node with its weight's traits.
    nabla::cpu::tensor_traits * traits() {
        nabla::cpu::extra_buffer_type * eb = (nabla::cpu::extra_buffer_type *) nabla_repack_buffer_type()->context;
        return eb->get_tensor_traits(node);
    }

    // Same node on a plain weight through the CPU graph compute.
    std::vector<float> plain() const {
        // A separate context that allocates its data, sized for the largest shapes used with it.
        // The weight copied into it has no repacked layout, so the ordinary kernels compute the
        // product.
        nabla_init_params ip = { 64u << 20, nullptr, false };
        nabla_context * c = nabla_init(ip);
        nabla_tensor * w2 = nabla_new_tensor(c, w->type, 4, w->ne);
        memcpy(w2->data, wq.data(), wq.size());
        nabla_tensor * x2 = nabla_new_tensor(c, NABLA_TYPE_F32, 4, x->ne);
        memcpy(x2->data, xf.data(), xf.size() * 4);
        nabla_tensor * n2;
        if (ids) {
            nabla_tensor * i2 = nabla_new_tensor(c, NABLA_TYPE_I32, 2, ids->ne);
            memcpy(i2->data, idv.data(), idv.size() * 4);
            n2 = nabla_mul_mat_id(c, w2, x2, i2);
        } else {
            n2 = nabla_mul_mat(c, w2, x2);
        }
        nabla_cgraph * gf = nabla_new_graph(c);
        nabla_graph_expand(gf, n2);
        nabla_cplan plan = nabla_graph_plan(gf, 2, nullptr);
        std::vector<uint8_t> work(plan.work_size + 1);
        plan.work_data = work.data();
        EXPECT_EQ(nabla_graph_compute(gf, &plan), 0);
        // The result is copied out because its tensor lives in the context freed next.
        std::vector<float> r((float *) n2->data, (float *) n2->data + nabla_nelements(n2));
        nabla_free(c);
        return r;
    }

    // Double-precision reference from the dequantized weight and the f32 activations.
    std::vector<float> exact() const {
        const int64_t ne00 = w->ne[0], ne01 = w->ne[1];
        std::vector<float> row(ne00);
        std::vector<float> r(nabla_nelements(node), 0.0f);
        const size_t rs = nabla_row_size(w->type, ne00);
        // Dot product of an activation row with weight row c of matrix e, dequantized on demand.
        // It includes neither activation quantization nor float accumulation error, so it measures
        // the total error of a kernel rather than its agreement with another one.
        auto dot = [&](int64_t e, int64_t c, const float * a) {
            nabla_get_type_traits(w->type)->to_float(wq.data() + (e * ne01 + c) * rs, row.data(), ne00);
            double s = 0;
            for (int64_t i = 0; i < ne00; ++i) s += (double) row[i] * a[i];
            return (float) s;
        };
        if (!ids) {
            for (int64_t i12 = 0; i12 < x->ne[2]; ++i12)
                for (int64_t i11 = 0; i11 < x->ne[1]; ++i11)
                    for (int64_t c = 0; c < ne01; ++c)
                        r[(i12 * x->ne[1] + i11) * ne01 + c] = dot(0, c, xf.data() + (i12 * x->ne[1] + i11) * ne00);
        } else {
            const int64_t n_ids = ids->ne[0];
            for (int64_t t = 0; t < ids->ne[1]; ++t)
                for (int64_t s = 0; s < n_ids; ++s) {
                    // A negative id means that the slot has no expert, and its output row must be
                    // zero. Activation rows repeat over the slots through s % ne[1]: with one row
                    // per token every slot reads that row.
                    const int32_t e = idv[t * n_ids + s];
                    for (int64_t c = 0; c < ne01; ++c)
                        r[(t * n_ids + s) * ne01 + c] = e < 0 ? 0.0f : dot(e, c, xf.data() + (t * x->ne[1] + s % x->ne[1]) * ne00);
                }
        }
        return r;
    }
};

// Every count 1..16 for the instances this target selects; a spread for the others (the split
// logic is shared, only the kernels differ).
std::vector<int> thread_counts(const inst_info & in, bool mul_mat_id = false) {
    static const char * chosen[] = {"q4_0_8x8", "q4_K_8x8", "iq4_nl_8x8", "mxfp4_8x8", "q8_0_8x8", "iq4_xs_8x8"};
    for (const char * c : chosen) {
        // For MUL_MAT_ID the iq4_nl and mxfp4 instances take the short list below, although they
        // are selected by default.
        if (in.name == c && !(mul_mat_id && (in.name == "iq4_nl_8x8" || in.name == "mxfp4_8x8"))) {
            std::vector<int> v;
            for (int i = 1; i <= 16; ++i) v.push_back(i);
            return v;
        }
    }
    // Starts with 1, as the full list does: the callers take the single-threaded result as the
    // reference for the later counts.
    return { 1, 3, 16 };
}

// Weight rows of 32 and of 40 or 24 (a multiple of the 8-column records but not of 16 or 64), odd
// column counts up to 513 (past a 512-column tile, the four-row activation groups leaving 1 to 3
// rows to the gemv), a 3-D case whose second slice re-enters the packers, and one column of a
// matrix large enough that the threads take chunks of it rather than one whole share each.
struct mm_shape {
    // k is the row length, rows the weight rows (output columns), cols the activation rows of one
    // slice.
    int64_t k, rows, cols, slices;
    bool chosen_only;   // the long cases run on the instances this target selects
    bool every_count;   // thread counts as thread_counts() gives them, else 1, 3 and 16
};

// 17 and 513 columns leave one row after the groups of four, 6 leaves two, and 513 is one more
// than a tile. A row count must divide by an instance's C for that instance to run.
const mm_shape kMulMatShapes[] = {
    {256, 32, 1, 1, false, true},    {256, 32, 4, 1, false, true},   {256, 32, 6, 2, false, true},
    {256, 32, 20, 1, false, true},   {512, 40, 1, 1, false, false},  {256, 24, 17, 1, false, false},
    {512, 40, 17, 1, false, false},  {256, 40, 513, 1, true, false}, {256, 1000, 1, 1, true, false},
    {4096, 1000, 1, 1, true, false},
};

// The same six names as in thread_counts and TargetConfiguration. A change in the default
// selection has to be made in all of them.
bool is_chosen(const inst_info & in) {
    return in.name == "q4_0_8x8" || in.name == "q4_K_8x8" || in.name == "iq4_nl_8x8" || in.name == "mxfp4_8x8" ||
           in.name == "q8_0_8x8" || in.name == "iq4_xs_8x8";
}

TEST(RepackMulMat, EveryInstanceMatchesPlainPath) {
    for (const mm_shape & sh : kMulMatShapes) {
        for (const inst_info & in : all_instances()) {
            if ((sh.chosen_only && !is_chosen(in)) || sh.rows % in.C != 0) {
                continue;
            }
            SCOPED_TRACE(in.name + " k " + std::to_string(sh.k) + " rows " + std::to_string(sh.rows) + " cols " +
                         std::to_string(sh.cols) + " slices " + std::to_string(sh.slices));
            mm_case mc;
            mc.build(in, sh.k, sh.rows, 0, sh.cols, sh.slices, 0, 1000 + sh.cols + sh.rows);
            // Makes sure that the forced instance is the one about to run. Otherwise a selection
            // that ignored the override would test one instance many times over.
            ASSERT_EQ(mc.traits(), (nabla::cpu::tensor_traits *) nabla_repack_traits_by_name(in.name.c_str()));
            const std::vector<float> ref = mc.plain();
            const std::vector<float> ex  = mc.exact();
            std::vector<float> first;
            const std::vector<int> counts = sh.every_count ? thread_counts(in) : std::vector<int>{1, 3, 16};
            for (int nth : counts) {
                // Back to NaN before each team, so that outputs of the previous count cannot pass
                // for fresh ones.
                std::fill(mc.out.begin(), mc.out.end(), NAN);
                team::run(mc.traits(), mc.node, nth);
                if (nth == 1) {
                    first = mc.out;
                    // The plain path quantizes the activations too, so agreement is close. The
                    // comparison with the exact product below includes all quantization error and
                    // gets ten times the room.
                    EXPECT_LT(tarn_test::rel_rms_error(mc.out.data(), ref.data(), ref.size()), 3e-3);
                    EXPECT_LT(tarn_test::rel_rms_error(mc.out.data(), ex.data(), ex.size()), 3e-2);
                } else {
                    // every output is computed by the same kernel call shape: identical bits
                    ASSERT_EQ(memcmp(first.data(), mc.out.data(), first.size() * 4), 0) << "nth " << nth;
                }
            }
        }
    }
}

// The chunks the node loop computes a product of one activation row, or of a step's few rows, in
// (each from its own copy of the converted rows, see phase-rescue.cpp) lie where the product's own
// chunk loop puts them: in order, every output once, each chunk the bytes of the whole product's
// for every row, wide chunks then narrow ones; the rows converted a part a thread join to the
// bytes of their whole conversion. Repacked weights against the traits' forward, plain ones
// against the graph on one thread.
TEST(RepackPlan, RowChunksOfTheNodeLoopAreTheProductsOwn) {
    struct row {
        // Also selects the reference: a named instance is compared with its traits' own run, null
        // with a single-threaded graph compute.
        const char * inst;   // null: plain q4_0 weights
        int64_t k, rows;
        int nth;
        int64_t cols = 1;   // activation rows
    };
    const row rows[] = {
        {"q4_0_8x8", 256, 8192, 16},
        {"q4_0_8x8", 512, 1000, 3},
        {"q4_K_8x8", 256, 2048, 16},
        {"iq4_xs_8x8", 256, 1016, 7},
        {"q8_0_8x8", 256, 40, 2},
        {nullptr, 256, 1000, 16},
        {nullptr, 64, 37, 3},
        // shares long enough that each thread's first chunk is its share of seven eighths
        {"q4_0_8x8", 2048, 8192, 16},
        {"q4_K_8x8", 2048, 4096, 7},
        // a step of several sequences: every row of a chunk at once, through the one-pass kernel
        {"q4_K_8x8", 2048, 2048, 16, 2},
        {"q4_K_8x8", 512, 1000, 3, 3},
        {"q4_0_8x8", 512, 1000, 7, 5},
        {"iq4_xs_8x8", 256, 1016, 2, 8},
        {"q8_0_8x8", 256, 256, 16, 16},
        // the most values a product converts on every thread: 16384, the rows converted a part a thread
        {"q4_K_8x8", 8192, 512, 16, 2},
        {"q4_0_8x8", 2048, 1024, 16, 8},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.inst ? r.inst : "plain") + " rows " + std::to_string(r.rows) + " nth " +
                     std::to_string(r.nth) + " activation rows " + std::to_string(r.cols));
        mm_case mc;
        std::vector<float> whole;
        // A generous 16 MiB for the plain branch, which does not ask any traits. The repacked
        // branch overwrites it with the size its traits report.
        size_t ws = 1u << 24;
        if (r.inst != nullptr) {
            mc.build(parse_instance(r.inst), r.k, r.rows, 0, r.cols, 1, 0, 7 + r.rows);
            ASSERT_TRUE(mc.traits()->work_size(r.nth, mc.node, ws));
            team::run(mc.traits(), mc.node, r.nth);
            whole = mc.out;
        } else {
            nabla_init_params ip = {64u << 20, nullptr, false};
            mc.ctx = nabla_init(ip);
            mc.w = nabla_new_tensor_2d(mc.ctx, NABLA_TYPE_Q4_0, r.k, r.rows);
            // The plain branch handles one activation row, matching the default of cols, so an
            // entry with a null name must leave cols alone.
            mc.x = nabla_new_tensor_1d(mc.ctx, NABLA_TYPE_F32, r.k);
            mc.node = nabla_mul_mat(mc.ctx, mc.w, mc.x);
            mc.wq = quantized_rows(NABLA_TYPE_Q4_0, r.k, r.rows, 7 + r.rows);
            memcpy(mc.w->data, mc.wq.data(), mc.wq.size());
            mc.xf = tarn_test::random_uniform(r.k, -1, 1, 8 + r.rows);
            memcpy(mc.x->data, mc.xf.data(), mc.xf.size() * 4);
            nabla_cgraph * gf = nabla_new_graph(mc.ctx);
            nabla_graph_expand(gf, mc.node);
            nabla_cplan plan = nabla_graph_plan(gf, 1, nullptr);
            std::vector<uint8_t> work(plan.work_size + 1);
            plan.work_data = work.data();
            ASSERT_EQ(nabla_graph_compute(gf, &plan), 0);
            whole.assign((float *) mc.node->data, (float *) mc.node->data + r.rows);
        }
        nabla_cpu_row_chunks rc;
        // Describes how the node loop would split this product: the number of chunks, how many of
        // them are wide, the longest chunk and the bytes of the converted rows.
        ASSERT_TRUE(nabla_cpu_mul_mat_row_chunks(mc.node, r.nth, ws, false, &rc));
        ASSERT_GE(rc.n, r.nth);
        ASSERT_EQ(rc.n_rows, r.cols);
        std::vector<char> conv(rc.row_bytes);
        // Use the returned pointer, not conv: the function decides where the converted rows are to
        // be read from.
        const char * rowp = nabla_cpu_mul_mat_row_convert(mc.node, rc, conv.data());
        size_t off = 0, len = 0;
        // With a null destination this only asks whether the product's rows can be converted in
        // parts; if not, the whole conversion above is all there is to check.
        if (nabla_cpu_mul_mat_row_part(mc.node, rc, 0, r.nth, nullptr, &off, &len)) {
            std::vector<char> parts(rc.row_bytes, 0x55);
            size_t covered = 0;
            for (int j = 0; j < r.nth; j++) {
                // Each part is written to a buffer of its own and just its reported range is
                // copied over. A part that wrote elsewhere would leave 0x55 in its own range,
                // which the comparison then finds.
                std::vector<char> one(rc.row_bytes, 0x55);
                ASSERT_TRUE(nabla_cpu_mul_mat_row_part(mc.node, rc, j, r.nth, one.data(), &off, &len));
                ASSERT_LE(off + len, rc.row_bytes) << "part " << j;
                memcpy(parts.data() + off, one.data() + off, len);
                covered += len;
            }
            // The lengths must add up to the whole, so parts that overlap are caught even where
            // they wrote equal bytes.
            EXPECT_EQ(covered, rc.row_bytes);
            EXPECT_EQ(memcmp(parts.data(), rowp, rc.row_bytes), 0) << "the parts differ from the whole conversion";
        }
        // buf holds one chunk for every activation row, max_len floats apart. joined has the shape
        // of the product and starts as NaN, so uncovered outputs cannot compare equal.
        std::vector<float> buf(rc.max_len * rc.n_rows), joined(r.rows * r.cols, NAN);
        int64_t next = 0, wide = 0;
        for (int64_t c = 0; c < rc.n; c++) {
            int64_t e0 = -1, e1 = -1;
            nabla_cpu_mul_mat_row_chunk(mc.node, rc, c, rowp, buf.data(), &e0, &e1);
            if (e1 == e0) {
                continue;
            }
            // A chunk must begin where the previous one that was not empty ended, which rules out
            // gaps and overlaps.
            ASSERT_EQ(e0, next) << "chunk " << c;
            ASSERT_LE(e1 - e0, rc.max_len) << "chunk " << c;
            if (c < rc.n_wide) {
                // The widest of the leading chunks bounds the later ones. Comparing with the
                // maximum tolerates rounding to whole records.
                wide = std::max(wide, e1 - e0);
            } else {
                EXPECT_LE(e1 - e0, wide) << "chunk " << c;
            }
            for (int64_t i = 0; i < r.cols; i++) {
                // Moves the chunk from rows max_len apart to rows r.rows apart. A chunk computed
                // for the first activation row alone would leave wrong bytes in the others.
                memcpy(joined.data() + i * r.rows + e0, buf.data() + i * rc.max_len, (size_t) (e1 - e0) * 4);
            }
            next = e1;
        }
        EXPECT_EQ(next, r.rows);
        ASSERT_EQ(whole.size(), joined.size());
        EXPECT_EQ(memcmp(joined.data(), whole.data(), whole.size() * 4), 0);
    }
}

TEST(RepackMulMat, EveryInstanceMulMatIdMatchesPlainPath) {
    for (const inst_info & in : all_instances()) {
        for (int tokens : { 1, 4, 6, 20 }) {
            SCOPED_TRACE(in.name + " tokens " + std::to_string(tokens));
            mm_case mc;
            // Four experts of 16 rows and two slots a token. Even token counts give each slot its
            // own activation row, while for a single token both slots share one row.
            mc.build(in, 256, 16, 4, tokens % 2 == 0 ? 2 : 1, tokens, 2, 2000 + tokens);
            ASSERT_NE(mc.traits(), nullptr);
            const std::vector<float> ref = mc.plain();
            std::vector<float> first;
            for (int nth : thread_counts(in, true)) {
                std::fill(mc.out.begin(), mc.out.end(), NAN);
                team::run(mc.traits(), mc.node, nth);
                if (nth == 1) {
                    first = mc.out;
                    EXPECT_LT(tarn_test::rel_rms_error(mc.out.data(), ref.data(), ref.size()), 3e-3);
                } else {
                    ASSERT_EQ(memcmp(first.data(), mc.out.data(), first.size() * 4), 0) << "nth " << nth;
                }
            }
        }
    }
}

TEST(RepackMulMat, MulMatIdNegativeAndDuplicateIds) {
    const inst_info in = parse_instance("q4_0_8x8");
    mm_case mc;
    mc.build(in, 256, 16, 4, 1, 3, 4, 31);
    // token 0: the same expert in every slot; token 1: no expert in slot 2; token 2: mixed
    mc.idv = { 2, 2, 2, 2,   0, 1, -1, 3,   3, 3, 0, 0 };
    // Assigning to a vector may replace its storage, so the tensor is pointed at it again.
    mc.ids->data = mc.idv.data();
    for (int nth : { 1, 3, 8 }) {
        std::fill(mc.out.begin(), mc.out.end(), NAN);
        team::run(mc.traits(), mc.node, nth);
        // The double-precision reference is used because it covers negative and repeated ids,
        // which the plain path is not asked to handle here.
        const std::vector<float> ex = mc.exact();
        EXPECT_LT(tarn_test::rel_rms_error(mc.out.data(), ex.data(), ex.size()), 3e-2);
        // Slot 2 of token 1 is output row 1 * 4 + 2 = 6. The zeros have to be written, since the
        // row held NaN before.
        for (int c = 0; c < 16; ++c) EXPECT_EQ(mc.out[(1 * 4 + 2) * 16 + c], 0.0f);
        // duplicates compute the same row for every slot that names the expert
        for (int s = 1; s < 4; ++s) EXPECT_EQ(memcmp(&mc.out[s * 16], &mc.out[0], 16 * 4), 0);
    }
}

TEST(RepackMulMat, ThroughTheDefaultSelection) {
    // the instance the buffer picks by itself for each chosen type
    for (const char * name : {"q4_0_8x8", "q4_K_8x8", "iq4_nl_8x8", "mxfp4_8x8", "q8_0_8x8", "iq4_xs_8x8"}) {
        SCOPED_TRACE(name);
        mm_case mc;
        // 37 columns are nine groups of four and one row for the gemv. Nothing is forced, so the
        // upload uses whatever the buffer chose.
        mc.build(parse_instance(name), 512, 64, 0, 37, 1, 0, 9, /*force=*/false);
        ASSERT_STREQ(nabla_repack_traits_name(mc.traits()), name);
        team::run(mc.traits(), mc.node, 6);
        const std::vector<float> ref = mc.plain();
        EXPECT_LT(tarn_test::rel_rms_error(mc.out.data(), ref.data(), ref.size()), 3e-3);
    }
}

//
// supports_op, contiguity and read-back refusals
//

TEST(RepackSupports, Shapes) {
    const inst_info in = parse_instance("q4_0_8x8");
    nabla::cpu::extra_buffer_type * eb = (nabla::cpu::extra_buffer_type *) nabla_repack_buffer_type()->context;
    {
        mm_case mc;
        mc.build(in, 256, 16, 0, 4, 1, 0, 1);
        EXPECT_TRUE(eb->supports_op(nullptr, mc.node));
        // rows that are not back to back: the packers cannot read them
        mc.x->nb[1] = 2 * 256 * sizeof(float);
        EXPECT_FALSE(eb->supports_op(nullptr, mc.node));
        mc.x->nb[1] = 256 * sizeof(float);
        mc.x->type = NABLA_TYPE_F16;
        EXPECT_FALSE(eb->supports_op(nullptr, mc.node));
        mc.x->type = NABLA_TYPE_F32;
        mc.x->ne[3] = 2;   // 4-D activations would stop the product: left to the plain path
        EXPECT_FALSE(eb->supports_op(nullptr, mc.node));
        mc.x->ne[3] = 1;
        // Confirms that the restored node is accepted again; without this a forgotten restore
        // would make the refusals below pass for the wrong reason.
        EXPECT_TRUE(eb->supports_op(nullptr, mc.node));
        mc.node->op = NABLA_OP_MUL_MAT_ID;   // a 2-D weight is no MUL_MAT_ID weight
        EXPECT_FALSE(eb->supports_op(nullptr, mc.node));
        mc.node->op = NABLA_OP_ADD;
        EXPECT_FALSE(eb->supports_op(nullptr, mc.node));
        // The lookup must agree with supports_op: for an op the repacked path does not compute it
        // returns no traits.
        EXPECT_EQ(eb->get_tensor_traits(mc.node), nullptr);
    }
    {
        mm_case mc;
        mc.build(in, 256, 16, 2, 1, 3, 2, 1);
        EXPECT_TRUE(eb->supports_op(nullptr, mc.node));
        mc.node->op = NABLA_OP_MUL_MAT;   // a 3-D weight is no MUL_MAT weight
        EXPECT_FALSE(eb->supports_op(nullptr, mc.node));
    }
    {
        // rows not a multiple of 8: no instance, not supported
        mm_case mc;
        nabla_init_params ip = { 1 << 20, nullptr, true };
        // Set up by hand instead of with build, which would upload the weights, and an upload
        // without an instance is fatal (see RepackMends).
        mc.ctx = nabla_init(ip);
        mc.w = nabla_new_tensor_2d(mc.ctx, NABLA_TYPE_Q4_0, 256, 12);
        mc.x = nabla_new_tensor_2d(mc.ctx, NABLA_TYPE_F32, 256, 2);
        mc.node = nabla_mul_mat(mc.ctx, mc.w, mc.x);
        mc.buf = nabla_backend_buft_alloc_buffer(nabla_repack_buffer_type(), nabla_nbytes(mc.w));
        ASSERT_EQ(nabla_backend_tensor_alloc(mc.buf, mc.w, nabla_backend_buffer_get_base(mc.buf)), NABLA_STATUS_SUCCESS);
        // The allocation itself succeeds although the 12 rows fit no instance; the null extra is
        // what records that.
        EXPECT_EQ(mc.w->extra, nullptr);
        EXPECT_FALSE(eb->supports_op(nullptr, mc.node));
    }
}

TEST(RepackMends, ReadBackAndUploadWithoutInstanceAreFatal) {
    const inst_info in = parse_instance("q4_0_8x8");
    mm_case mc;
    mc.build(in, 256, 16, 0, 1, 1, 0, 1);
    std::vector<uint8_t> back(nabla_nbytes(mc.w));
    // The buffer holds records, and returning them as if they were plain rows would hand the
    // caller scrambled weights. The call is therefore fatal.
    auto r = tarn_test::run_expect_abort([&] { nabla_backend_tensor_get(mc.w, back.data(), 0, back.size()); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("cannot be read back"), std::string::npos) << r.err;

    mc.w->extra = nullptr;
    r = tarn_test::run_expect_abort([&] { nabla_backend_tensor_set(mc.w, mc.wq.data(), 0, mc.wq.size()); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("has no repacked layout"), std::string::npos) << r.err;

    // Restores the instance, otherwise the check for a missing layout would fire before the ones
    // on offset and size.
    mc.w->extra = nabla_repack_traits_by_name("q4_0_8x8");
    // 18 bytes are one q4_0 block. Even a block-aligned piece is rejected, because a record needs
    // blocks from eight rows at once.
    r = tarn_test::run_expect_abort([&] { nabla_backend_tensor_set(mc.w, mc.wq.data(), 18, 18); });
    EXPECT_NE(r.err.find("NABLA_ASSERT(offset == 0) failed"), std::string::npos) << r.err;
    r = tarn_test::run_expect_abort([&] { nabla_backend_tensor_set(mc.w, mc.wq.data(), 0, 18); });
    EXPECT_NE(r.err.find("size == nabla_nbytes(tensor)"), std::string::npos) << r.err;
}

TEST(RepackMends, WorkBufferTooSmallAndBadIds) {
    const inst_info in = parse_instance("q4_0_8x8");
    mm_case mc;
    mc.build(in, 256, 16, 4, 1, 2, 2, 5);
    // One byte less than work_size asked for must already be refused.
    auto r = tarn_test::run_expect_abort([&] { team::run(mc.traits(), mc.node, 1, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("params->wsize >="), std::string::npos) << r.err;
    // With four experts the valid ids are 0..3 and -1, so 4 is the first one out of range. The
    // write goes through idv, which the ids tensor points to.
    mc.idv[1] = 4;
    r = tarn_test::run_expect_abort([&] { team::run(mc.traits(), mc.node, 1); });
    EXPECT_NE(r.err.find("i02 == -1 || (i02 >= 0 && i02 < n_as)"), std::string::npos) << r.err;
}

}  // namespace

namespace {

//
// Through the CPU backend: the device lists CPU_REPACK, the planner asks the traits for the work
// size, and the op dispatch hands the node to them.
//

TEST(RepackBackend, GraphComputeUsesRepackedWeights) {
    const auto & extra = nabla_backend_cpu_get_extra_buffer_types();
    ASSERT_FALSE(extra.empty()) << "CPU_REPACK must be registered with the CPU device";
    // Taking the first entry means that the repack type must stay at the head of the device's list
    // of extra buffer types.
    ASSERT_EQ(extra[0], nabla_repack_buffer_type());
    for (const char * name : { "q4_0_8x8", "q4_K_8x8" }) {
        SCOPED_TRACE(name);
        const inst_info in = parse_instance(name);
        nabla_init_params wp = { 1 << 20, nullptr, true };
        nabla_context * cw = nabla_init(wp);
        nabla_tensor * w = nabla_new_tensor_2d(cw, in.type, 512, 64);
        // Allocates the context's tensors in the repack buffer and lets it pick their instances,
        // the way a model load would go, with nothing forced.
        nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(cw, nabla_repack_buffer_type());
        ASSERT_NE(buf, nullptr);
        ASSERT_STREQ(nabla_repack_traits_name((nabla::cpu::tensor_traits *) w->extra), name);
        // Seed 3 again in ref.build below. The two must stay equal, or the plain reference would
        // use other weights.
        const std::vector<uint8_t> wq = quantized_rows(in.type, 512, 64, 3);
        nabla_backend_tensor_set(w, wq.data(), 0, wq.size());

        // a decode step's one column and a short batch: both few enough that every thread packs
        // the activations itself, inside the node loop, which skips the barrier for them
        for (const int cols : {1, 9}) {
            SCOPED_TRACE(cols);
            nabla_init_params xp = {16 << 20, nullptr, false};
            nabla_context * cx = nabla_init(xp);
            nabla_tensor * x = nabla_new_tensor_2d(cx, NABLA_TYPE_F32, 512, cols);
            const std::vector<float> xf = tarn_test::random_uniform(512 * cols, -1, 1, 4);
            memcpy(x->data, xf.data(), xf.size() * 4);
            nabla_tensor * y = nabla_mul_mat(cx, w, x);
            nabla_backend_dev_t dev = nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0);
            EXPECT_TRUE(nabla_backend_dev_supports_op(dev, y));

            nabla_cgraph * gf = nabla_new_graph(cx);
            nabla_graph_expand(gf, y);
            std::vector<float> first;
            for (int nth : {1, 4, 16}) {
                nabla_cplan plan = nabla_graph_plan(gf, nth, nullptr);
                size_t ws = 0;
                ((nabla::cpu::tensor_traits *) w->extra)->work_size(nth, y, ws);
                // The planner may reserve more for its own use but never less than the traits ask
                // for, or their size check would abort the compute.
                EXPECT_GE(plan.work_size, ws);
                std::vector<uint8_t> work(plan.work_size + 1);
                plan.work_data = work.data();
                ASSERT_EQ(nabla_graph_compute(gf, &plan), 0);

                mm_case ref;
                ref.build(in, 512, 64, 0, cols, 1, 0, 3);
                // Replaces the generated activations with the ones the graph used and points the
                // tensor at the new storage. plain() reads xf, so this makes the two products
                // comparable.
                ref.xf = xf;
                ref.x->data = ref.xf.data();
                const std::vector<float> plain = ref.plain();
                const float * out = (const float *) y->data;
                EXPECT_LT(tarn_test::rel_rms_error(out, plain.data(), plain.size()), 3e-3);
                if (nth == 1) {
                    first.assign(out, out + plain.size());
                } else {
                    EXPECT_EQ(memcmp(first.data(), out, first.size() * 4), 0) << "nth " << nth;
                }
            }
            nabla_free(cx);
        }
        nabla_backend_buffer_free(buf);
        nabla_free(cw);
    }
}

}   // namespace

namespace {

// Products of a decode step's rows run back to back: the node loop lets those that convert the
// rows the same way follow each other with no barrier between them, each thread converting the
// rows once. Two graph orders of the same nodes (the f16 product, which reads the rows as they are,
// in between or after) give the same bits as each product computed alone, one barrier apart.
void products_of_the_same_rows(int64_t cols) {
    const inst_info in = parse_instance("q4_K_8x8");
    const int64_t k = 512;
    nabla_init_params wp = {1 << 20, nullptr, true};
    nabla_context * cw = nabla_init(wp);
    // Two repacked weights with different row counts. They share the input rows, not the output
    // shape.
    nabla_tensor * wq = nabla_new_tensor_2d(cw, in.type, k, 64);
    nabla_tensor * wk = nabla_new_tensor_2d(cw, in.type, k, 32);
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(cw, nabla_repack_buffer_type());
    ASSERT_NE(buf, nullptr);
    ASSERT_NE(wq->extra, nullptr);
    const std::vector<uint8_t> bq = quantized_rows(in.type, k, 64, 11), bk = quantized_rows(in.type, k, 32, 12);
    nabla_backend_tensor_set(wq, bq.data(), 0, bq.size());
    nabla_backend_tensor_set(wk, bk.data(), 0, bk.size());

    // a plain q4_K weight converts the row to the same q8_K as the repacked ones; f16 does not
    const std::vector<uint8_t> bv = quantized_rows(in.type, k, 64, 13);
    const std::vector<float> f16_src = tarn_test::random_uniform(k * 64, -1, 1, 14);
    const std::vector<float> xf = tarn_test::random_uniform(k * cols, -1, 1, 15);

    // One freshly built graph with its own context, so that no result is carried over between
    // runs. The repacked weights stay outside in cw.
    struct built {
        nabla_context * ctx;
        nabla_cgraph * gf;
        std::vector<nabla_tensor *> outs;   // q, k, v, f16, sum
    };
    // With only set, the graph contains the single product named by which; otherwise all five
    // nodes in one of two orders.
    auto build = [&](bool f16_between, bool only, int which) {
        nabla_init_params xp = {16 << 20, nullptr, false};
        built b = {nabla_init(xp), nullptr, {}};
        // Allocated in the ordinary context, so this weight has no extra and goes through the
        // plain q4_K path.
        nabla_tensor * wv = nabla_new_tensor_2d(b.ctx, in.type, k, 64);
        memcpy(wv->data, bv.data(), bv.size());
        nabla_tensor * wf = nabla_new_tensor_2d(b.ctx, NABLA_TYPE_F16, k, 64);
        for (int64_t i = 0; i < k * 64; ++i) {
            ((nabla_fp16_t *) wf->data)[i] = nabla_fp32_to_fp16(f16_src[i]);
        }
        nabla_tensor * x = nabla_new_tensor_2d(b.ctx, NABLA_TYPE_F32, k, cols);
        memcpy(x->data, xf.data(), xf.size() * 4);
        nabla_tensor * yq = nabla_mul_mat(b.ctx, wq, x);
        nabla_tensor * yk = nabla_mul_mat(b.ctx, wk, x);
        nabla_tensor * yv = nabla_mul_mat(b.ctx, wv, x);
        nabla_tensor * yf = nabla_mul_mat(b.ctx, wf, x);
        // Reads one repacked and one plain product, so it would also reveal a node that started
        // before either of them was finished.
        nabla_tensor * sum = nabla_add(b.ctx, yq, yf);
        b.outs = {yq, yk, yv, yf, sum};
        b.gf = nabla_new_graph(b.ctx);
        if (only) {
            nabla_graph_expand(b.gf, b.outs[which]);
            return b;
        }
        const std::vector<nabla_tensor *> order = f16_between ? std::vector<nabla_tensor *>{yq, yf, yk, yv, sum}
                                                              : std::vector<nabla_tensor *>{yq, yk, yv, yf, sum};
        for (nabla_tensor * t : order) {
            // Each expansion appends the nodes that are not in the graph yet, so the order of
            // these calls is the order in which the node loop meets the products.
            nabla_graph_expand(b.gf, t);
        }
        return b;
    };
    auto bits = [](const nabla_tensor * t) {
        return std::vector<float>((const float *) t->data, (const float *) t->data + nabla_nelements(t));
    };
    auto compute = [](built & b, int nth, nabla_threadpool * tp) {
        for (nabla_tensor * t : b.outs) {   // nothing left from a context that held the same bytes
            // Every float becomes a NaN, which never compares equal, so a product left uncomputed
            // cannot pass.
            memset(t->data, 0xff, nabla_nbytes(t));
        }
        nabla_cplan plan = nabla_graph_plan(b.gf, nth, tp);
        std::vector<uint8_t> work(plan.work_size + 64);
        plan.work_data = work.data();
        EXPECT_EQ(nabla_graph_compute(b.gf, &plan), 0);
    };

    // each product alone, on one thread
    std::vector<std::vector<float>> alone;
    // The fifth output, the sum, is left out here. It is checked further down against the two
    // products it adds.
    for (int which = 0; which < 4; ++which) {
        built b = build(false, true, which);
        compute(b, 1, nullptr);
        alone.push_back(bits(b.outs[which]));
        nabla_free(b.ctx);
    }
    mm_case ref;
    // Seed 11 repeats the weights of wq, the repacked weight behind product 0.
    ref.build(in, k, 64, 0, 1, 1, 0, 11);
    ref.xf.assign(xf.begin(), xf.begin() + k);   // the first row
    ref.x->data = ref.xf.data();
    EXPECT_LT(tarn_test::rel_rms_error(alone[0].data(), ref.exact().data(), 64), 3e-2);

    for (int nth : {1, 2, 3, 7, 16}) {
        SCOPED_TRACE("nth " + std::to_string(nth));
        nabla_threadpool_params pp = nabla_threadpool_params_default(nth);
        nabla_threadpool * tp = nabla_threadpool_new(&pp);
        int64_t barriers[2] = {0, 0};
        for (int f16_between = 0; f16_between < 2; ++f16_between) {
            SCOPED_TRACE(f16_between ? "f16 product between" : "f16 product after");
            built b = build(f16_between != 0, false, 0);
            // The counter belongs to the pool and keeps growing, so the barriers of one compute
            // are a difference taken around it.
            const int64_t before = tp->workers[0].n_barriers.load();
            compute(b, nth, tp);
            barriers[f16_between] = tp->workers[0].n_barriers.load() - before;
            for (int which = 0; which < 4; ++which) {
                EXPECT_EQ(bits(b.outs[which]), alone[which]) << "product " << which;
            }
            const std::vector<float> sum = bits(b.outs[4]);
            for (int64_t r = 0; r < 64 * cols; ++r) {
                // Equality holds because the sum is a single float addition of two values already
                // known bit for bit.
                ASSERT_EQ(sum[r], alone[0][r] + alone[3][r]) << "row " << r;
            }
            nabla_free(b.ctx);
        }
        // q, k and v in a row save two barriers; split by the f16 product, only k and v save one
        EXPECT_EQ(barriers[1] - barriers[0], nth == 1 ? 0 : 1);
        nabla_threadpool_free(tp);
    }
    nabla_backend_buffer_free(buf);
    nabla_free(cw);
}

// One row (a step of one sequence), and 2, 3, 5, 8 and 16 (a step of that many sequences: the
// repacked products, which the one-pass kernel computes, join; the plain q4_K one does not, and
// the f16 product's place saves the same barrier).
TEST(RepackBackend, ProductsOfTheSameRowsRunWithoutBarriersBetween) {
    for (const int64_t cols : {1, 2, 3, 5, 8, 16}) {
        SCOPED_TRACE(std::to_string(cols) + " rows");
        products_of_the_same_rows(cols);
    }
}

// A decode step's FFN with repacked weights as the node loop runs it, for one sequence or several:
// gate and up in one phase with their GLU computed inside it chunk by chunk over every row, then
// the down product with the residual ADD and the next RMS norm as its tail, so two phase ends in
// all. Every output has the bits of one thread, which computes each node on its own; a chunk
// written for one row only, or a GLU over one row, leaves the others' bytes wrong.
TEST(RepackBackend, FewRowProductPhasesComputeTheirGluAndTailInside) {
    constexpr int64_t k = 256, ffn = 512;
    // Starts with one thread, whose outputs become the reference for the larger teams.
    const int teams[] = {1, 2, 3, 7, 16};
    const int64_t steps[] = {1, 2, 3, 5, 8, 16};
    setenv("NABLA_CPU_FIT_TEAM", "0", 1);   // every thread asked for passes every phase end
    for (const char * type : {"q4_K", "q4_0", "iq4_xs", "q8_0"}) {
        SCOPED_TRACE(type);
        const nabla_type t = type_by_name(type);
        nabla_init_params wp = {1 << 20, nullptr, true};
        nabla_context * cw = nabla_init(wp);
        nabla_tensor * wg = nabla_new_tensor_2d(cw, t, k, ffn);
        nabla_tensor * wu = nabla_new_tensor_2d(cw, t, k, ffn);
        // The shape is transposed: gate and up expand from 256 to 512 values, and down brings them
        // back to 256, so that x can be added to its result.
        nabla_tensor * wd = nabla_new_tensor_2d(cw, t, ffn, k);
        nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(cw, nabla_repack_buffer_type());
        ASSERT_NE(buf, nullptr);
        uint64_t seed = 31;
        for (nabla_tensor * w : {wg, wu, wd}) {
            ASSERT_NE(w->extra, nullptr);
            const std::vector<uint8_t> b = quantized_rows(t, w->ne[0], w->ne[1], seed++);
            nabla_backend_tensor_set(w, b.data(), 0, b.size());
        }
        for (const int64_t cols : steps) {
            SCOPED_TRACE(std::to_string(cols) + " rows");
            nabla_init_params xp = {8 << 20, nullptr, false};
            nabla_context * c = nabla_init(xp);
            nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, k, cols);
            nabla_tensor * nw = nabla_new_tensor_1d(c, NABLA_TYPE_F32, k);
            const std::vector<float> xf = tarn_test::random_uniform(k * cols, -1, 1, 40 + cols);
            const std::vector<float> nf = tarn_test::random_uniform(k, 0.5, 1.5, 41);
            memcpy(x->data, xf.data(), xf.size() * 4);
            memcpy(nw->data, nf.data(), nf.size() * 4);
            nabla_tensor * gate = nabla_mul_mat(c, wg, x);
            nabla_tensor * up = nabla_mul_mat(c, wu, x);
            nabla_tensor * act = nabla_swiglu_split(c, gate, up);
            nabla_tensor * down = nabla_mul_mat(c, wd, act);
            nabla_tensor * sum = nabla_add(c, down, x);
            // The norm is multiplied by nw, one row of weights that repeats over all activation
            // rows, so the tail has to apply it to each row and not just the first.
            nabla_tensor * norm = nabla_mul(c, nabla_rms_norm(c, sum, 1e-5f), nw);
            const std::vector<nabla_tensor *> outs = {gate, up, act, down, sum, norm};
            nabla_cgraph * gf = nabla_new_graph(c);
            nabla_graph_expand(gf, norm);
            // One pool with 16 workers serves all the team sizes, each plan using as many of them
            // as it asks for.
            nabla_threadpool_params pp = nabla_threadpool_params_default(16);
            nabla_threadpool * tp = nabla_threadpool_new(&pp);
            std::vector<std::vector<uint8_t>> want;
            for (const int nth : teams) {
                SCOPED_TRACE("nth " + std::to_string(nth));
                for (nabla_tensor * o : outs) {   // nothing left from the computation before
                    memset(o->data, 0xff, nabla_nbytes(o));
                }
                nabla_cplan plan = nabla_graph_plan(gf, nth, tp);
                // The barrier counts below are expected for exactly nth threads, so a plan that
                // settled for fewer would make them meaningless.
                ASSERT_EQ(plan.n_threads, nth);
                std::vector<uint8_t> work(plan.work_size + 64);
                plan.work_data = work.data();
                std::vector<int64_t> before(nth);
                for (int j = 0; j < nth; j++) {
                    before[j] = tp->workers[j].n_barriers.load();
                }
                ASSERT_EQ(nabla_graph_compute(gf, &plan), 0);
                // The single-threaded run is left out of the count. In a team each member is
                // checked, since one thread passing a different number of phase ends than the
                // others would break the synchronisation.
                for (int j = 0; j < nth && nth > 1; j++) {
                    EXPECT_EQ(tp->workers[j].n_barriers.load() - before[j], 2) << "thread " << j;
                }
                for (size_t o = 0; o < outs.size(); o++) {
                    const uint8_t * d = (const uint8_t *) outs[o]->data;
                    std::vector<uint8_t> got(d, d + nabla_nbytes(outs[o]));
                    // The first team fills want in output order, and from the second on it has an
                    // entry for each output to compare with.
                    if (want.size() <= o) {
                        want.push_back(got);
                    } else {
                        // Compares with a plain boolean, so a mismatch prints the output and its
                        // op instead of dumping kilobytes of bytes.
                        EXPECT_TRUE(got == want[o]) << "output " << o << " (" << nabla_op_name(outs[o]->op) << ")";
                    }
                }
            }
            nabla_threadpool_free(tp);
            nabla_free(c);
        }
        nabla_backend_buffer_free(buf);
        nabla_free(cw);
    }
    // The variable applies to the whole process, so it is removed for the tests that run
    // afterwards.
    unsetenv("NABLA_CPU_FIT_TEAM");
}

}   // namespace
