// Row data validation: the verdict and the one diagnostic line for every kind of check.

#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks nabla_validate_row_data by comparing both its return value and the exact text it prints
// to stderr. Small builders lay out raw bytes for a row, and run() captures stderr around one call
// and returns both results as a pair. One test walks a table of hand-made rows with their expected
// line. The other takes a list of block types with their sizes and scale offsets, and plants an
// infinity in the last of three blocks.
struct verdict {
    bool ok;
    std::string err;
};

// Takes the type as a plain int so that codes with no enum name, such as -1 or 67, can sit in the
// tables; the cast happens here only. The call must finish before GetCapturedStderr, which ends
// the capture and hands back the text.
verdict run(int type, const void * data, size_t nbytes) {
    testing::internal::CaptureStderr();
    const bool ok = nabla_validate_row_data((enum nabla_type) type, data, nbytes);
    return {ok, testing::internal::GetCapturedStderr()};
}

// Copies through memcpy because the target may be any byte offset in a buffer, with no alignment
// promised. The value lands in the byte order of the host.
void put16(uint8_t * p, uint16_t v) { memcpy(p, &v, 2); }

// One table row. err is the complete expected stderr text including the newline, so an empty
// string also demands that nothing is printed.
struct vcase {
    const char * what;
    int type;
    std::vector<uint8_t> data;
    bool ok;
    std::string err;
};

std::vector<uint8_t> halves(std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> out(2 * v.size());
    size_t i = 0;
    for (uint16_t h : v) put16(out.data() + 2 * i++, h);
    return out;
}

// Each block first gets 0x3C00 (1.0 as a half float) at off, then the chosen block is overwritten
// with h; all other bytes stay zero. For (18, 3, 2, 0, h) the writes go to bytes 0, 18 and 36, and
// h replaces the one at 36. bad_block must be below nblocks and off + 2 within the block, as
// nothing here checks the bounds.
std::vector<uint8_t> block_with_half(size_t block_bytes, size_t nblocks, size_t bad_block, size_t off, uint16_t h) {
    std::vector<uint8_t> out(block_bytes * nblocks, 0);
    for (size_t b = 0; b < nblocks; ++b) put16(out.data() + b * block_bytes + off, 0x3C00);
    put16(out.data() + bad_block * block_bytes + off, h);
    return out;
}

// T is spelled out at the call sites, so the element width follows the nabla type under test
// rather than the type of the literal.
template <typename T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> v) {
    std::vector<uint8_t> out(sizeof(T) * v.size());
    size_t i = 0;
    for (T x : v) memcpy(out.data() + sizeof(T) * i++, &x, sizeof(T));
    return out;
}

const std::string P = "nabla_validate_row_data: ";

std::vector<vcase> cases() {
    std::vector<vcase> c;
    // type codes without an element layout
    for (int t : {-1, 67, 4, 5, 31, 36, 44, 62}) {
        c.push_back({"invalid type", t, {0, 0}, false, P + "invalid type " + std::to_string(t) + "\n"});
    }
    c.push_back({"q8_1 is not checkable", NABLA_TYPE_Q8_1, std::vector<uint8_t>(36, 0), false, P + "invalid type 9\n"});
    // 17 bytes is one short of a single 18-byte q4_0 block.
    c.push_back({"size not a multiple", NABLA_TYPE_Q4_0, std::vector<uint8_t>(17, 0), false,
                 P + "invalid size 17 for type q4_0 (type size = 18)\n"});

    // empty data passes for every valid type
    for (int t : {NABLA_TYPE_F32, NABLA_TYPE_BF16, NABLA_TYPE_Q4_0, NABLA_TYPE_MXFP8, NABLA_TYPE_F8_E4M3}) {
        // The data pointer of an empty vector may be null, so these rows also cover a null pointer
        // with size 0.
        c.push_back({"empty", t, {}, true, ""});
    }

    // f32 / f64 / f16
    c.push_back({"f32 inf", NABLA_TYPE_F32, bytes_of<float>({1.0f, INFINITY}), false, P + "found inf value at block 1\n"});
    c.push_back({"f32 nan", NABLA_TYPE_F32, bytes_of<float>({NAN}), false, P + "found nan value at block 0\n"});
    c.push_back({"f32 ok", NABLA_TYPE_F32, bytes_of<float>({1.0f, -3e38f}), true, ""});
    // 1e300 is finite as a double but beyond the float range, so a check that narrowed to float
    // first would wrongly report inf.
    c.push_back({"f64 big ok", NABLA_TYPE_F64, bytes_of<double>({1e300}), true, ""});
    c.push_back({"f64 inf", NABLA_TYPE_F64, bytes_of<double>({0.0, -INFINITY}), false, P + "found inf value at block 1\n"});
    c.push_back({"f64 nan", NABLA_TYPE_F64, bytes_of<double>({NAN}), false, P + "found nan value at block 0\n"});
    // For plain element types the reported block number is the element index, here 2. The message
    // does not show the sign of the infinity.
    c.push_back({"f16 -inf", NABLA_TYPE_F16, halves({0x3C00, 0x3C00, 0xFC00}), false, P + "found inf value at block 2\n"});
    // 0x7BFF is 65504, the largest finite half; the next pattern, 0x7C00, is already infinity.
    c.push_back({"f16 max ok", NABLA_TYPE_F16, halves({0x7BFF}), true, ""});
    c.push_back({"f16 nan", NABLA_TYPE_F16, halves({0x7E00}), false, P + "found nan value at block 0\n"});

    // bf16 counts, NaNs first
    c.push_back({"bf16 nans and inf", NABLA_TYPE_BF16, halves({0x7FC0, 0x7F80, 0xFF81, 0x3F80}), false,
                 P + "found 2 NaNs in row of 4 BF16 values\n"});
    // With no NaN in the row the infinities are counted, both signs together. The row above holds
    // one infinity too, yet only its NaNs are reported.
    c.push_back({"bf16 infs", NABLA_TYPE_BF16, halves({0x7F80, 0xFF80, 0x3F80}), false,
                 P + "found 2 infinities in row of 3 BF16 values\n"});
    c.push_back({"bf16 ok", NABLA_TYPE_BF16, halves({0x7F7F, 0x0000}), true, ""});

    // scale fields of the block types, at their offsets
    c.push_back({"q4_1 m inf", NABLA_TYPE_Q4_1, block_with_half(20, 1, 0, 2, 0x7C00), false, P + "found inf value at block 0\n"});
    c.push_back({"q4_1 m nan", NABLA_TYPE_Q4_1, block_with_half(20, 1, 0, 2, 0x7E00), false, P + "found nan value at block 0\n"});
    c.push_back({"q4_0 d nan block 2", NABLA_TYPE_Q4_0, block_with_half(18, 3, 2, 0, 0xFE00), false, P + "found nan value at block 2\n"});
    // Offset 82 is the last half of the 84-byte block, so the second scale field is checked as
    // well as the one at 80.
    c.push_back({"q2_K dmin", NABLA_TYPE_Q2_K, block_with_half(84, 2, 1, 82, 0x7C00), false, P + "found inf value at block 1\n"});
    // 0x7C01 differs from infinity by one mantissa bit, which makes it a NaN.
    c.push_back({"q3_K d", NABLA_TYPE_Q3_K, block_with_half(110, 1, 0, 108, 0x7C01), false, P + "found nan value at block 0\n"});
    c.push_back({"q6_K d", NABLA_TYPE_Q6_K, block_with_half(210, 1, 0, 208, 0x7C00), false, P + "found inf value at block 0\n"});
    c.push_back({"tq1_0 d", NABLA_TYPE_TQ1_0, block_with_half(54, 1, 0, 52, 0x7C00), false, P + "found inf value at block 0\n"});
    c.push_back({"tq2_0 d", NABLA_TYPE_TQ2_0, block_with_half(66, 1, 0, 64, 0x7C00), false, P + "found inf value at block 0\n"});
    c.push_back({"q5_K dmin", NABLA_TYPE_Q5_K, block_with_half(176, 1, 0, 2, 0x7D00), false, P + "found nan value at block 0\n"});
    c.push_back({"iq1_xxxs d", NABLA_TYPE_IQ1_XXXS, block_with_half(38, 1, 0, 0, 0x7C00), false, P + "found inf value at block 0\n"});
    // The "bad" value is 0x3C00 again, so all three blocks are good.
    c.push_back({"q4_K ok", NABLA_TYPE_Q4_K, block_with_half(144, 3, 0, 0, 0x3C00), true, ""});
    // packed codes are never inspected
    c.push_back({"q4_0 codes of 0xFF", NABLA_TYPE_Q4_0, [] { std::vector<uint8_t> v(18, 0xFF); put16(v.data(), 0x3C00); return v; }(), true, ""});

    {
        std::vector<uint8_t> q8k(292, 0);
        const float inf = INFINITY;
        // This scale is a 4-byte float at the start of the block, so put16 would not do.
        memcpy(q8k.data(), &inf, 4);
        c.push_back({"q8_K d inf", NABLA_TYPE_Q8_K, q8k, false, P + "found inf value at block 0\n"});
    }
    {
        // iq1_m: the f16 0x7C00 spread over the top nibbles of the four scale words
        std::vector<uint8_t> b(56, 0);
        put16(b.data() + 48, 0x0000);
        put16(b.data() + 50, 0x0000);
        // The first word supplies the lowest nibble: 0, 0, C and 7 assemble to 0x7C00.
        put16(b.data() + 52, 0xC000);
        put16(b.data() + 54, 0x7000);
        c.push_back({"iq1_m assembled inf", NABLA_TYPE_IQ1_M, b, false, P + "found inf value at block 0\n"});
        // Now the nibbles give 0x7800, which is finite. The previous row keeps its own copy of b,
        // so changing it here is harmless.
        put16(b.data() + 52, 0x8000);
        c.push_back({"iq1_m assembled ok", NABLA_TYPE_IQ1_M, b, true, ""});
    }

    // exponent bytes: every mxfp4 exponent is a finite scale, only mxfp8 reserves 255
    c.push_back({"mxfp4 e 254", NABLA_TYPE_MXFP4, [] { std::vector<uint8_t> v(17, 0); v[0] = 254; return v; }(), true, ""});
    c.push_back({"mxfp4 e 255", NABLA_TYPE_MXFP4, [] { std::vector<uint8_t> v(34, 0); v[17] = 255; return v; }(), true, ""});
    // 66 bytes are two blocks of 33, so byte 33 is the exponent of block 1.
    c.push_back({"mxfp8 e 255", NABLA_TYPE_MXFP8, [] { std::vector<uint8_t> v(66, 0); v[33] = 255; return v; }(), false,
                 "nabla_validate_row_data: found invalid e value 255 at block 1\n"});
    c.push_back({"mxfp8 e 254", NABLA_TYPE_MXFP8, [] { std::vector<uint8_t> v(33, 0x7F); v[0] = 254; return v; }(), true, ""});

    // f8_e4m3 NaN bytes
    c.push_back({"f8 0xFF", NABLA_TYPE_F8_E4M3, {0x00, 0x7E, 0xFE, 0xFF}, false,
                 P + "found NaN at index 3 in row of 4 F8_E4M3 values\n"});
    c.push_back({"f8 0x7F", NABLA_TYPE_F8_E4M3, {0x7F}, false, P + "found NaN at index 0 in row of 1 F8_E4M3 values\n"});
    // 0x7E and 0xFE sit one below the two NaN bytes, and 0x80 is negative zero.
    c.push_back({"f8 ok", NABLA_TYPE_F8_E4M3, {0x7E, 0xFE, 0x80}, true, ""});

    // always passing
    c.push_back({"nvfp4 any scale", NABLA_TYPE_NVFP4, std::vector<uint8_t>(36, 0xFF), true, ""});
    c.push_back({"i32", NABLA_TYPE_I32, std::vector<uint8_t>(8, 0xFF), true, ""});
    return c;
}

TEST(ValidateRowData, Table) {
    for (const vcase & tc : cases()) {
        const verdict v = run(tc.type, tc.data.data(), tc.data.size());
        EXPECT_EQ(v.ok, tc.ok) << tc.what;
        EXPECT_EQ(v.err, tc.err) << tc.what;
    }
}

// The size assertion comes first because the offsets only make sense for that block size. The
// all-zero row must then pass, so the later failure can come only from the planted value.
TEST(ValidateRowData, EveryBlockTypeChecksItsFirstScale) {
    // a row of two good blocks and one block whose d (first checked field) is infinite
    struct { int type; size_t bytes; size_t off; } types[] = {
        {NABLA_TYPE_Q4_0, 18, 0}, {NABLA_TYPE_Q4_1, 20, 0}, {NABLA_TYPE_Q5_0, 22, 0}, {NABLA_TYPE_Q5_1, 24, 0},
        {NABLA_TYPE_Q8_0, 34, 0}, {NABLA_TYPE_Q2_K, 84, 80}, {NABLA_TYPE_Q3_K, 110, 108}, {NABLA_TYPE_Q4_K, 144, 0},
        {NABLA_TYPE_Q5_K, 176, 0}, {NABLA_TYPE_Q6_K, 210, 208}, {NABLA_TYPE_IQ2_XXS, 66, 0},
        {NABLA_TYPE_IQ2_XS, 74, 0}, {NABLA_TYPE_IQ2_S, 82, 0}, {NABLA_TYPE_IQ3_XXS, 98, 0}, {NABLA_TYPE_IQ3_S, 110, 0},
        {NABLA_TYPE_IQ1_S, 50, 0}, {NABLA_TYPE_IQ1_XS, 46, 0}, {NABLA_TYPE_IQ1_XXS, 42, 0},
        {NABLA_TYPE_IQ1_XXXS, 38, 0}, {NABLA_TYPE_IQ4_NL, 18, 0}, {NABLA_TYPE_IQ4_XS, 136, 0},
        {NABLA_TYPE_TQ1_0, 54, 52}, {NABLA_TYPE_TQ2_0, 66, 64}, {NABLA_TYPE_Q1_0, 18, 0}, {NABLA_TYPE_Q2_0, 18, 0},
    };
    for (auto & t : types) {
        ASSERT_EQ(nabla_type_size((enum nabla_type) t.type), t.bytes) << t.type;
        std::vector<uint8_t> data(3 * t.bytes, 0);
        EXPECT_TRUE(run(t.type, data.data(), data.size()).ok) << t.type;
        // For q2_K this is 2 * 84 + 80 = 248, inside the last block of the 252-byte row. 0xFC00 is
        // negative infinity.
        put16(data.data() + 2 * t.bytes + t.off, 0xFC00);
        const verdict v = run(t.type, data.data(), data.size());
        EXPECT_FALSE(v.ok) << t.type;
        EXPECT_EQ(v.err, P + "found inf value at block 2\n") << t.type;
    }
}

}  // namespace
