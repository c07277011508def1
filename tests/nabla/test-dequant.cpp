// Row dequantizers against an element-by-element reading of the block layouts: every block type
// gets random code bytes plus chosen finite scales, and each element's expected value is
// computed from its own bit positions (not by walking the block as the decoders do).

#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

uint16_t h16(float v) { return nabla_fp32_to_fp16(v); }

// Fields are addressed by byte offset and may be unaligned, such as the 32-bit word at offset 6 of
// iq2_xxs, so memcpy replaces a pointer cast. Words are read in the byte order of the host.
void put16(uint8_t * p, uint16_t v) { memcpy(p, &v, 2); }
uint16_t get16(const uint8_t * p) { uint16_t v; memcpy(&v, p, 2); return v; }
uint32_t get32(const uint8_t * p) { uint32_t v; memcpy(&v, p, 4); return v; }

// Any two NaNs count as equal, whatever their payload. Other values must match bit for bit, so -0
// differs from +0, and the expected values below have to round in the same places as the decoders.
bool same_float(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return memcmp(&a, &b, 4) == 0;
}

// A block type: size, element count, decoder, and how to prepare and read one block.
struct dq_case {
    // Becomes part of the GoogleTest name, so it must be unique and consist of letters, digits and
    // underscores.
    std::string name;
    size_t bytes;
    // Elements per block. The value 1 marks a plain byte format, for which the tests choose
    // another row length and skip the split-block check.
    int qk;
    nabla_to_float_t dequant;
    // overwrite the scale fields of a random block with finite values
    std::function<void(uint8_t *, std::mt19937 &)> fix_scales;
    // expected value of element e of the block
    std::function<float(const uint8_t *, int)> value;
};

// Stays between -2 and 2, which is finite in f16 and includes negative scales. Purely random bits
// could form an infinity or a NaN and hide errors in the codes.
float rand_scale(std::mt19937 & g) {
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    return d(g);
}

void fix_d_at(uint8_t * b, size_t off, std::mt19937 & g) { put16(b + off, h16(rand_scale(g))); }

float hf(const uint8_t * b, size_t off) { return nabla_fp16_to_fp32(get16(b + off)); }

// With half = 16, element 3 is the low nibble of byte 3 and element 19 is the high nibble of that
// same byte.
int nib(const uint8_t * qs, int e, int half) {  // legacy nibble order: byte e % half, high for e >= half
    const uint8_t byte = qs[e % half];
    return e < half ? (byte & 15) : (byte >> 4);
}

// Unpacks one of sixteen 6-bit scales from 12 bytes. Bytes 0 to 7 hold the low four bits, bytes 8
// to 11 the upper two. For i = 13 the low part is the high nibble of byte 5 and the upper part is
// bits 6 and 7 of byte 9. The result is 0 to 63, and the caller subtracts 32.
int q3k_scale(const uint8_t * s, int i) {
    const int low = i < 8 ? (s[i] & 15) : (s[i - 8] >> 4);
    const int high = (s[8 + i % 4] >> (2 * (i / 4))) & 3;
    return low | high << 4;
}

// Unpacks pair j of eight 6-bit scales and minimums from 12 bytes. Pairs 0 to 3 sit in the low six
// bits of bytes 0 to 7. Later pairs take four bits from bytes 8 to 11 and two from the spare top
// bits: for j = 5 the scale is the low nibble of byte 9 plus the top of byte 1, the minimum the
// high nibble of byte 9 plus the top of byte 5.
void k4_pair(const uint8_t * s, int j, int & sc, int & mn) {
    if (j < 4) {
        sc = s[j] & 63;
        mn = s[j + 4] & 63;
    } else {
        sc = (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4);
        mn = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
    }
}

// Entry j of a grid row is byte j counted from the least significant end, read as unsigned.
float grid8(uint64_t row, int j) { return (float) (uint8_t) (row >> (8 * j)); }
// The one-bit grids hold negative entries, so the byte is read as signed: 0xFF is -1 here but
// would be 255 in grid8.
float grid8s(uint64_t row, int j) { return (float) (int8_t) (row >> (8 * j)); }
float grid4(uint32_t row, int j) { return (float) (uint8_t) (row >> (8 * j)); }

float signed_by(bool neg, float v) { return neg ? -v : v; }

// Reads one sign bit, four exponent bits with bias 7 and three mantissa bits. Code 0x45 has E = 8
// and M = 5, so it is 1.625 * 2 = 3.25. With E = 0 the mantissa counts steps of 2^-9. There is no
// infinity, and 0x80 gives -0.
float e4m3_value(uint8_t b) {
    const int E = (b >> 3) & 15, M = b & 7;
    if (E == 15 && M == 7) return NAN;
    const float v = E == 0 ? M * std::ldexp(1.0f, -9) : (1.0f + M / 8.0f) * std::ldexp(1.0f, E - 7);
    return (b & 0x80) ? -v : v;
}

// Lists one entry per format, in the field order of dq_case. Sizes and offsets are written as
// plain numbers instead of being taken from the block structs, so a changed struct layout shows up
// as a mismatch.
std::vector<dq_case> cases() {
    std::vector<dq_case> c;
    // A 2-byte scale is followed by 16 bytes of nibbles. Codes 0 to 15 are centred by subtracting
    // 8.
    c.push_back({"q4_0", 18, 32, nabla_dequantize_row_q4_0,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) { return (float) (nib(b + 2, e, 16) - 8) * hf(b, 0); }});
    // Two f16 fields come first, the scale and then the minimum. The code stays unsigned and the
    // minimum is added.
    c.push_back({"q4_1", 20, 32, nabla_dequantize_row_q4_1,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); fix_d_at(b, 2, g); },
                 [](const uint8_t * b, int e) { return (float) nib(b + 4, e, 16) * hf(b, 0) + hf(b, 2); }});
    c.push_back({"q5_0", 22, 32, nabla_dequantize_row_q5_0,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     // The fifth bit of element e is bit e of the 32-bit word after the scale. A
                     // nibble of 5 with that bit set is code 21, which becomes 5 once 16 is
                     // subtracted.
                     const int code = nib(b + 6, e, 16) + 16 * ((get32(b + 2) >> e) & 1);
                     return (float) (code - 16) * hf(b, 0);
                 }});
    c.push_back({"q5_1", 24, 32, nabla_dequantize_row_q5_1,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); fix_d_at(b, 2, g); },
                 [](const uint8_t * b, int e) {
                     // Same bit layout as q5_0, moved by two bytes for the minimum, and the code
                     // is not centred.
                     const int code = nib(b + 8, e, 16) + 16 * ((get32(b + 4) >> e) & 1);
                     return (float) code * hf(b, 0) + hf(b, 2);
                 }});
    c.push_back({"q8_0", 34, 32, nabla_dequantize_row_q8_0,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) { return (float) (int8_t) b[2 + e] * hf(b, 0); }});
    // Sixteen scale bytes come first, then 64 code bytes, and the two f16 factors stand at the
    // end, at offsets 80 and 82.
    c.push_back({"q2_K", 84, 256, nabla_dequantize_row_q2_K,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 80, g); fix_d_at(b, 82, g); },
                 [](const uint8_t * b, int e) {
                     // Four elements that lie 32 apart share a byte. Element 200 gives h = 1, p =
                     // 2 and l = 8, so it is bits 4 and 5 of byte 56, scaled by byte 12.
                     const int h = e / 128, p = (e % 128) / 32, l = e % 32;
                     const int code = (b[16 + 32 * h + l] >> (2 * p)) & 3;
                     const uint8_t sc = b[e / 16];
                     // The low nibble scales the code and the high nibble scales the minimum,
                     // which is subtracted here, whereas q4_1 adds its minimum.
                     return (float) code * (hf(b, 80) * (float) (sc & 15)) - hf(b, 82) * (float) (sc >> 4);
                 }});
    c.push_back({"q3_K", 110, 256, nabla_dequantize_row_q3_K,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 108, g); },
                 [](const uint8_t * b, int e) {
                     const int h = e / 128, p = (e % 128) / 32, l = e % 32;
                     const int low = (b[32 + 32 * h + l] >> (2 * p)) & 3;
                     // The third bit lives in a separate 32-byte mask at the start of the block.
                     // For element 200 it is bit 6 of byte 8. A set bit keeps the low bits as 0 to
                     // 3, a clear one shifts them to -4 to -1.
                     const bool set = (b[l] >> (4 * h + p)) & 1;
                     const int code = set ? low : low - 4;
                     return (float) code * (hf(b, 108) * (float) (q3k_scale(b + 96, e / 16) - 32));
                 }});
    c.push_back({"q4_K", 144, 256, nabla_dequantize_row_q4_K,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); fix_d_at(b, 2, g); },
                 [](const uint8_t * b, int e) {
                     // Each run of 32 bytes holds 64 elements, the first 32 in the low nibbles and
                     // the next 32 in the high ones. Element 100 has cc = 1 and l = 4, so it is
                     // the high nibble of byte 52 and uses pair 3.
                     const int cc = e / 64, l = e % 32;
                     const bool low = e % 64 < 32;
                     const uint8_t q = b[16 + 32 * cc + l];
                     const int code = low ? (q & 15) : (q >> 4);
                     int sc, mn;
                     k4_pair(b + 4, low ? 2 * cc : 2 * cc + 1, sc, mn);
                     return (float) code * (hf(b, 0) * (float) sc) - hf(b, 2) * (float) mn;
                 }});
    c.push_back({"q5_K", 176, 256, nabla_dequantize_row_q5_K,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); fix_d_at(b, 2, g); },
                 [](const uint8_t * b, int e) {
                     const int cc = e / 64, l = e % 32;
                     const bool low = e % 64 < 32;
                     const uint8_t q = b[48 + 32 * cc + l];
                     int code = low ? (q & 15) : (q >> 4);
                     // Each of the 32 bytes at offset 16 holds the fifth bits of eight elements,
                     // one from each sub-block of 32. For element 100 that is bit 3 of byte 20.
                     if ((b[16 + l] >> (low ? 2 * cc : 2 * cc + 1)) & 1) code += 16;
                     int sc, mn;
                     k4_pair(b + 4, low ? 2 * cc : 2 * cc + 1, sc, mn);
                     return (float) code * (hf(b, 0) * (float) sc) - hf(b, 2) * (float) mn;
                 }});
    c.push_back({"q6_K", 210, 256, nabla_dequantize_row_q6_K,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 208, g); },
                 [](const uint8_t * b, int e) {
                     const int h = e / 128, r = (e % 128) / 32, l = e % 32;
                     // Runs 0 and 2 share the first 32 bytes of a half and runs 1 and 3 the next
                     // 32, where the earlier run of each pair uses the low nibble. Element 200 has
                     // r = 2 and is the high nibble of byte 72.
                     const uint8_t qlb = (r == 0 || r == 2) ? b[64 * h + l] : b[64 * h + 32 + l];
                     const int low = r < 2 ? (qlb & 15) : (qlb >> 4);
                     const int high = (b[128 + 32 * h + l] >> (2 * r)) & 3;
                     const int code = low | high << 4;
                     // The scale is multiplied by the block factor before the code. Another
                     // grouping could round differently and fail the bitwise comparison.
                     return ((float) (int8_t) b[192 + e / 16] * hf(b, 208)) * (float) (code - 32);
                 }});
    c.push_back({"iq2_xxs", 66, 256, nabla_dequantize_row_iq2_xxs,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     // A block is eight groups of 32 elements, each split into four rows of eight.
                     // The eight bytes of a group are four grid indices and a word with four 7-bit
                     // sign indices and a 4-bit scale. Element 45 is group 1, row 1, entry 5.
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
                     const uint8_t * q = b + 2 + 8 * ib;
                     const uint32_t w = get32(q + 4);
                     const float s = (float) (w >> 28);
                     // A stored scale of 3 multiplies the grid value by 3.5 * 0.25 = 0.875 times
                     // the block factor. The added half keeps a stored 0 from erasing the group.
                     const float v = grid8(iq2xxs_grid[q[l]], j) * ((s + 0.5f) * hf(b, 0) * 0.25f);
                     // Seven stored bits select a table byte that supplies all eight signs of the
                     // row, one bit per element.
                     return signed_by((ksigns_iq2xs[(w >> (7 * l)) & 127] >> j) & 1, v);
                 }});
    c.push_back({"iq2_xs", 74, 256, nabla_dequantize_row_iq2_xs,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
                     // Each 16-bit word describes eight elements: nine bits of grid index and
                     // seven bits of sign index. The scales follow the 32 words, one nibble for
                     // every 16 elements.
                     const uint16_t q = get16(b + 2 + 2 * (4 * ib + l));
                     const uint8_t sb = b[66 + ib];
                     const float s = (float) (l < 2 ? (sb & 15) : (sb >> 4));
                     const float v = grid8(iq2xs_grid[q & 511], j) * ((s + 0.5f) * hf(b, 0) * 0.25f);
                     return signed_by((ksigns_iq2xs[q >> 9] >> j) & 1, v);
                 }});
    c.push_back({"iq2_s", 82, 256, nabla_dequantize_row_iq2_s,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8, grp = 4 * ib + l;
                     // The index has ten bits, eight from the row's own byte and two from a byte
                     // shared by the four rows of the group.
                     const int idx = b[2 + grp] | (((b[66 + ib] >> (2 * l)) & 3) << 8);
                     const uint8_t sb = b[74 + ib];
                     const float s = (float) (l < 2 ? (sb & 15) : (sb >> 4));
                     const float v = grid8(iq2s_grid[idx], j) * ((s + 0.5f) * hf(b, 0) * 0.25f);
                     // Signs are stored directly, one bit per element, so no sign table is
                     // involved.
                     return signed_by((b[2 + 32 + grp] >> j) & 1, v);
                 }});
    c.push_back({"iq3_xxs", 98, 256, nabla_dequantize_row_iq3_xxs,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
                     // A grid entry covers four elements here, so a row of eight needs two
                     // indices. Element 45 has ib = 1, l = 1 and j = 5, which leads to byte 2 + 8
                     // + 2 + 1 = 13.
                     const uint8_t idx = b[2 + 8 * ib + 2 * l + j / 4];
                     const uint32_t w = get32(b + 2 + 64 + 4 * ib);
                     const float s = (float) (w >> 28);
                     // The final factor is 0.5 here, against 0.25 in the iq2 formats.
                     const float v = grid4(iq3xxs_grid[idx], j % 4) * ((s + 0.5f) * hf(b, 0) * 0.5f);
                     return signed_by((ksigns_iq2xs[(w >> (7 * l)) & 127] >> j) & 1, v);
                 }});
    c.push_back({"iq3_s", 110, 256, nabla_dequantize_row_iq3_s,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8, half = j / 4;
                     // The ninth index bit comes from one byte per group of 32, whose eight bits
                     // serve its eight half rows in order.
                     const int idx = b[2 + 8 * ib + 2 * l + half] | (((b[66 + ib] >> (2 * l + half)) & 1) << 8);
                     // Two neighbouring groups share a scale byte, the even one in the low nibble.
                     // The nibble acts as 2s + 1, so the multiplier is odd, from 1 to 31.
                     const int s = (b[106 + ib / 2] >> (4 * (ib % 2))) & 15;
                     const float v = grid4(iq3s_grid[idx], j % 4) * ((float) (2 * s + 1) * hf(b, 0));
                     return signed_by((b[74 + 4 * ib + l] >> j) & 1, v);
                 }});
    c.push_back({"iq1_s", 50, 256, nabla_dequantize_row_iq1_s,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
                     // One word per group of 32 packs four 3-bit index extensions in bits 0 to 11,
                     // the scale in bits 12 to 14 and the sign of the offset in bit 15. With the
                     // extension an index can reach 2047.
                     const uint16_t qh = get16(b + 34 + 2 * ib);
                     const int idx = b[2 + 4 * ib + l] + 256 * ((qh >> (3 * l)) & 7);
                     const int s = (qh >> 12) & 7;
                     const float delta = (qh & 0x8000) ? -0.125f : 0.125f;
                     // The offset of an eighth is added to the grid entry before scaling, so it
                     // grows with the scale.
                     return (grid8s(iq1s_grid[idx], j) + delta) * ((float) (2 * s + 1) * hf(b, 0));
                 }});
    c.push_back({"iq1_xs", 46, 256, nabla_dequantize_row_iq1_xs,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
                     // Two extension bits per row limit the index to 1023. Scale and offset sign
                     // move to a nibble of their own, three bits and one bit.
                     const int idx = b[2 + 4 * ib + l] + 256 * ((b[34 + ib] >> (2 * l)) & 3);
                     const int n = (b[42 + ib / 2] >> (4 * (ib % 2))) & 15;
                     const float delta = (n & 8) ? -0.125f : 0.125f;
                     return (grid8s(iq1_xs_grid[idx], j) + delta) * ((float) (2 * (n & 7) + 1) * hf(b, 0));
                 }});
    c.push_back({"iq1_xxs", 42, 256, nabla_dequantize_row_iq1_xxs,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
                     // A single byte serves the whole group: bits 0 to 3 extend the four row
                     // indices by one bit each, bits 4 to 6 are the scale and bit 7 is the offset
                     // sign.
                     const uint8_t qh = b[34 + ib];
                     const int idx = b[2 + 4 * ib + l] + 256 * ((qh >> l) & 1);
                     const float delta = (qh & 0x80) ? -0.125f : 0.125f;
                     return (grid8s(iq1_xxs_grid[idx], j) + delta) * ((float) (2 * ((qh >> 4) & 7) + 1) * hf(b, 0));
                 }});
    c.push_back({"iq1_xxxs", 38, 256, nabla_dequantize_row_iq1_xxxs,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
                     // There are no extension bits, so the index byte alone selects one of 256
                     // rows. The nibble holds the scale and the offset sign as in iq1_xs.
                     const int n = (b[34 + ib / 2] >> (4 * (ib % 2))) & 15;
                     const float delta = (n & 8) ? -0.125f : 0.125f;
                     return (grid8s(iq1_xxxs_grid[b[2 + 4 * ib + l]], j) + delta) *
                            ((float) (2 * (n & 7) + 1) * hf(b, 0));
                 }});
    c.push_back({"iq1_m", 56, 256, nabla_dequantize_row_iq1_m,
                 [](uint8_t * b, std::mt19937 & g) {
                     // spread a finite f16 over the top nibbles of the four scale words
                     const uint16_t d = h16(rand_scale(g));
                     // Nibble w of the factor goes into bits 12 to 15 of word w. The lower twelve
                     // bits keep their random content, because they hold the four 3-bit scales of
                     // that word.
                     for (int w = 0; w < 4; ++w) {
                         uint16_t sc = get16(b + 48 + 2 * w);
                         sc = (uint16_t) ((sc & 0x0FFF) | (((d >> (4 * w)) & 15) << 12));
                         put16(b + 48 + 2 * w, sc);
                     }
                 },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
                     uint16_t sc[4];
                     for (int w = 0; w < 4; ++w) sc[w] = get16(b + 48 + 2 * w);
                     // Puts the block factor together again, lowest nibble first. For 1.0, which
                     // is 0x3C00, the four words carry 0, 0, 12 and 3.
                     const uint16_t dh = (uint16_t) ((sc[0] >> 12) | (sc[1] >> 12) << 4 | (sc[2] >> 12) << 8 | (sc[3] >> 12) << 12);
                     const uint8_t qh = b[32 + 2 * ib + l / 2];
                     // One byte serves two rows, the even one through its low nibble. Three bits
                     // extend the index and the fourth is the offset sign, so this format has a
                     // sign per row and not one per group.
                     const int hi = l % 2 == 0 ? (qh & 7) : ((qh >> 4) & 7);
                     const int idx = b[4 * ib + l] + 256 * hi;
                     // Each scale covers 16 elements, and a word holds the four scales of two
                     // groups. Element 45 has ib = 1 and l = 1, so its scale is at bit 6 of word
                     // 0.
                     const int shift = 6 * (ib % 2) + (l < 2 ? 0 : 3);
                     const int s = (sc[ib / 2] >> shift) & 7;
                     const bool neg = l % 2 == 0 ? (qh & 8) : (qh & 0x80);
                     const float delta = neg ? -0.125f : 0.125f;
                     return (grid8s(iq1s_grid[idx], j) + delta) * ((float) (2 * s + 1) * nabla_fp16_to_fp32(dh));
                 }});
    // Laid out like q4_0, but the nibble selects a value from a table instead of being centred.
    c.push_back({"iq4_nl", 18, 32, nabla_dequantize_row_iq4_nl,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) { return (float) kvalues_iq4nl[nib(b + 2, e, 16)] * hf(b, 0); }});
    c.push_back({"iq4_xs", 136, 256, nabla_dequantize_row_iq4_xs,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) {
                     const int ib = e / 32;
                     // The 6-bit scale of a group is split: four bits from a nibble in bytes 4 to
                     // 7, two from the 16-bit word at offset 2. Subtracting 32 below makes it
                     // signed, so a group can also be negated.
                     const int ls = ((b[4 + ib / 2] >> (4 * (ib % 2))) & 15) | (((get16(b + 2) >> (2 * ib)) & 3) << 4);
                     // The nibble order restarts in each group: 16 bytes per 32 elements, low
                     // nibbles first.
                     const int code = nib(b + 8 + 16 * ib, e % 32, 16);
                     return (float) kvalues_iq4nl[code] * ((float) (ls - 32) * hf(b, 0));
                 }});
    c.push_back({"tq1_0", 54, 256, nabla_dequantize_row_tq1_0,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 52, g); },
                 [](const uint8_t * b, int e) {
                     uint8_t byte;
                     int n;
                     // The first 32 bytes hold five ternary digits each, the next 16 also five,
                     // and the last four hold four: 160 + 80 + 16 = 256 elements. Digit n of all
                     // bytes in a section is laid out before digit n + 1.
                     if (e < 160) { byte = b[e % 32]; n = e / 32; }
                     else if (e < 240) { byte = b[32 + (e - 160) % 16]; n = (e - 160) / 16; }
                     else { byte = b[48 + (e - 240) % 4]; n = (e - 240) / 4; }
                     int p3 = 1;
                     for (int i = 0; i < n; ++i) p3 *= 3;
                     // Multiplying by 3^n modulo 256 drops the first n digits, and the final
                     // multiplication by 3 moves the next one above bit 7. Byte 128 gives 384 >> 8
                     // = 1 for n = 0, which decodes to 0 after the subtraction.
                     const int t = (((byte * p3) % 256) * 3) >> 8;
                     return (float) (t - 1) * hf(b, 52);
                 }});
    c.push_back({"tq2_0", 66, 256, nabla_dequantize_row_tq2_0,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 64, g); },
                 [](const uint8_t * b, int e) {
                     const int h = e / 128, p = (e % 128) / 32, l = e % 32;
                     // Two-bit codes become -1 to 2, so random bytes also exercise code 3, which a
                     // ternary value does not need.
                     return (float) (((b[32 * h + l] >> (2 * p)) & 3) - 1) * hf(b, 64);
                 }});
    c.push_back({"mxfp4", 17, 32, nabla_dequantize_row_mxfp4,
                 [](uint8_t *, std::mt19937 &) {},
                 [](const uint8_t * b, int e) {
                     // The table holds doubled values, so the exponent is lowered by 128 and not
                     // by 127 to halve them again.
                     return (float) kvalues_fp4[nib(b + 1, e, 16)] * std::ldexp(1.0f, (int) b[0] - 128);
                 }});
    c.push_back({"nvfp4", 36, 64, nabla_dequantize_row_nvfp4,
                 [](uint8_t * b, std::mt19937 &) { for (int k = 0; k < 4; ++k) b[k] &= 0x7F; },
                 [](const uint8_t * b, int e) {
                     const int k = e / 16, r = e % 16;
                     // Each of the four sub-blocks has eight bytes of its own, with elements 0 to
                     // 7 in the low nibbles and 8 to 15 in the high ones.
                     const uint8_t byte = b[4 + 8 * k + r % 8];
                     const int code = r < 8 ? (byte & 15) : (byte >> 4);
                     const uint8_t s = b[k];
                     // A scale byte of 0x7F means zero in the unsigned format, so it is caught
                     // before e4m3_value would return NaN.
                     const float sc = (s == 0 || s == 0x7F) ? 0.0f : e4m3_value(s);
                     return (float) kvalues_fp4[code] * (sc * 0.5f);
                 }});
    c.push_back({"mxfp8", 33, 32, nabla_dequantize_row_mxfp8,
                 [](uint8_t * b, std::mt19937 & g) { b[0] = (uint8_t) (100 + g() % 50); },
                 [](const uint8_t * b, int e) { return e4m3_value(b[1 + e]) * std::ldexp(1.0f, (int) b[0] - 127); }});
    c.push_back({"q1_0", 18, 128, nabla_dequantize_row_q1_0,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) { return ((b[2 + e / 8] >> (e % 8)) & 1) ? hf(b, 0) : -hf(b, 0); }});
    c.push_back({"q2_0", 18, 64, nabla_dequantize_row_q2_0,
                 [](uint8_t * b, std::mt19937 & g) { fix_d_at(b, 0, g); },
                 [](const uint8_t * b, int e) { return (float) (((b[2 + e / 4] >> (2 * (e % 4))) & 3) - 1) * hf(b, 0); }});
    c.push_back({"f8_e4m3", 1, 1, nabla_dequantize_row_f8_e4m3,
                 [](uint8_t *, std::mt19937 &) {},
                 [](const uint8_t * b, int) { return e4m3_value(b[0]); }});
    return c;
}

// Each entry of cases() is run through both parameterised tests below, so a new format is covered
// by adding one entry there.
class Dequant : public ::testing::TestWithParam<dq_case> {};

TEST_P(Dequant, RandomBlocksDecodeElementByElement) {
    const dq_case & tc = GetParam();
    std::mt19937 g(1234);
    const int nblocks = tc.qk == 1 ? 67 : 5;   // f8_e4m3 row with a remainder after groups of 4
    std::vector<uint8_t> data(tc.bytes * nblocks);
    // The random fill has to come before the scales are fixed, or it would overwrite them. The
    // constant seed keeps a failing block reproducible.
    for (auto & b : data) b = (uint8_t) g();
    for (int i = 0; i < nblocks; ++i) tc.fix_scales(data.data() + i * tc.bytes, g);

    const int64_t n = (int64_t) tc.qk * nblocks;
    // One extra float behind the row serves as a sentinel against a decoder that writes too far.
    std::vector<float> y(n + 1, 12345.0f);
    tc.dequant(data.data(), y.data(), n);
    for (int i = 0; i < nblocks; ++i) {
        for (int e = 0; e < tc.qk; ++e) {
            const float want = tc.value(data.data() + i * tc.bytes, e);
            ASSERT_TRUE(same_float(y[(size_t) i * tc.qk + e], want))
                << tc.name << " block " << i << " element " << e << ": got " << y[(size_t) i * tc.qk + e]
                << " want " << want;
        }
    }
    EXPECT_EQ(y[n], 12345.0f) << "wrote past the end";
}

TEST_P(Dequant, PartialBlocksAreNeitherReadNorWritten) {
    const dq_case & tc = GetParam();
    std::vector<uint8_t> data(tc.bytes * 2, 0);
    std::mt19937 g(7);
    tc.fix_scales(data.data(), g);
    std::vector<float> y(2 * tc.qk, 777.0f);
    tc.dequant(data.data(), y.data(), 0);
    // One element short of a block must count as no block at all. For the byte format this is
    // again a length of 0.
    tc.dequant(data.data(), y.data(), tc.qk - 1);
    for (float v : y) ASSERT_EQ(v, 777.0f);
    if (tc.qk == 1) return;   // f8_e4m3 has no blocks to split
    // one and a half blocks: exactly one block written
    tc.dequant(data.data(), y.data(), tc.qk + tc.qk / 2);
    // For a block of 32 the call above asks for 48 elements. The decoder has to round that down
    // and leave elements 32 to 63 alone.
    for (int e = tc.qk; e < 2 * tc.qk; ++e) ASSERT_EQ(y[e], 777.0f);
}

INSTANTIATE_TEST_SUITE_P(AllBlockTypes, Dequant, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<dq_case> & i) { return i.param.name; });

// ---------------------------------------------------------------------------------------------
// hand-made blocks with known values
// ---------------------------------------------------------------------------------------------

TEST(DequantKnown, Q4_0MidNibbles) {
    block_q4_0 b;
    b.d = h16(1.0f);
    // The low nibbles are 0 and the high ones 8. After the subtraction of 8 the first sixteen
    // elements are -8 and the last sixteen 0.
    memset(b.qs, 0x80, sizeof(b.qs));
    float y[32];
    nabla_dequantize_row_q4_0(&b, y, 32);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(y[i], -8.0f);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(y[i], 0.0f);
}

TEST(DequantKnown, Q4_1ZeroScaleGivesMinimum) {
    block_q4_1 b;
    // The raw bits 0 are the half float 0.0, so codes 7 and 10 both vanish and only the minimum
    // remains.
    b.d = 0;
    b.m = h16(-1.5f);
    memset(b.qs, 0xA7, sizeof(b.qs));
    float y[32];
    nabla_dequantize_row_q4_1(&b, y, 32);
    for (float v : y) EXPECT_EQ(v, -1.5f);
}

TEST(DequantKnown, Q1_0AndQ2_0) {
    block_q1_0 b1;
    b1.d = h16(0.75f);
    memset(b1.qs, 0, sizeof(b1.qs));
    b1.qs[3] = 0x01;   // element 24 positive
    float y[128];
    nabla_dequantize_row_q1_0(&b1, y, 128);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(y[i], i == 24 ? 0.75f : -0.75f);

    block_q2_0 b2;
    b2.d = h16(0.5f);
    // Code 3 decodes to 3 - 1 = 2, and 2 * 0.5 = 1.0.
    memset(b2.qs, 0xFF, sizeof(b2.qs));   // every code 3
    nabla_dequantize_row_q2_0(&b2, y, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(y[i], 1.0f);
}

TEST(DequantKnown, Q3_KClearMaskCodeZero) {
    block_q3_K b;
    memset(&b, 0, sizeof(b));
    b.d = h16(0.25f);
    // scale 0 of sub-block 0 = 40 (low nibble 8 in byte 0, high bits 2 in byte 8 bits 0-1)
    b.scales[0] = 8;
    b.scales[8] = 2;
    float y[256];
    nabla_dequantize_row_q3_K(&b, y, 256);
    // With the mask bit clear, code 0 means -4. The stored scale 40 becomes 40 - 32 = 8, so the
    // result is -4 * 2 = -8.
    EXPECT_EQ(y[0], -4.0f * (0.25f * 8.0f));
}

TEST(DequantKnown, Iq1_sNegativeDeltaOnRowZero) {
    block_iq1_s b;
    memset(&b, 0, sizeof(b));
    b.d = h16(2.0f);
    b.qh[0] = 0x8000;   // delta -0.125, s = 0, row index 0 (eight -1)
    float y[256];
    nabla_dequantize_row_iq1_s(&b, y, 256);
    // The word qh[0] governs the first 32 elements alone. The other words are zero and select a
    // positive offset, so the loop stops here. The value is (-1 - 0.125) * 2 = -2.25.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(y[i], -1.125f * 2.0f);
}

TEST(DequantKnown, Mxfp4ExponentExtremes) {
    block_mxfp4 b;
    memset(b.qs, 0x22, sizeof(b.qs));   // code 2 = doubled value 2, i.e. 1.0 in E2M1
    float y[32];
    b.e = 0;
    nabla_dequantize_row_mxfp4(&b, y, 32);
    // The result is 2^-127, a subnormal float, so a decoder that flushes small scales to zero
    // would fail.
    EXPECT_EQ(y[0], 2.0f * std::ldexp(1.0f, -128));
    b.e = 255;
    nabla_dequantize_row_mxfp4(&b, y, 32);
    EXPECT_FALSE(std::isnan(y[0]));
    // Twice 2^127 exceeds the float range, so both sides are infinity. Exponent 255 thus acts as
    // an ordinary power of two here and not as a NaN marker.
    EXPECT_EQ(y[0], 2.0f * std::ldexp(1.0f, 127));
}

TEST(DequantKnown, Mxfp8ExponentExtremes) {
    block_mxfp8 b;
    memset(b.qs, 0x38, sizeof(b.qs));   // 1.0
    float y[32];
    b.e = 255;
    nabla_dequantize_row_mxfp8(&b, y, 32);
    // In this format exponent 255 does mean NaN, and it applies to the whole block whatever the
    // codes are.
    for (float v : y) EXPECT_TRUE(std::isnan(v));
    b.e = 0;
    nabla_dequantize_row_mxfp8(&b, y, 32);
    for (float v : y) EXPECT_EQ(v, std::ldexp(1.0f, -127));
}

TEST(DequantKnown, Nvfp4ScaleBytes) {
    block_nvfp4 b;
    // Each byte carries code i % 8 in its low nibble and the same code plus 8 in the high one, so
    // byte 3 is 0xB3. Every sub-block then holds codes 0 to 15 in order.
    for (int i = 0; i < 32; ++i) b.qs[i] = (uint8_t) (i % 8 | ((i % 8 + 8) << 4));
    // Both 0x7F and 0x00 stand for a zero scale, which clears the first two sub-blocks. The value
    // 0x38 is 1.0 and leaves the codes unscaled.
    b.d[0] = 0x7F;
    b.d[1] = 0x00;
    b.d[2] = 0x38;
    b.d[3] = 0x38;
    float y[64];
    nabla_dequantize_row_nvfp4(&b, y, 64);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(y[i], 0.0f);
    const float e2m1[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(y[32 + j], e2m1[j]);
        // Codes 8 to 15 mirror 0 to 7 with the sign flipped. For j = 0 the comparison accepts a
        // zero of either sign.
        EXPECT_EQ(y[32 + j + 8], -e2m1[j]);
    }
}

TEST(DequantKnown, Tq1_0ZeroByteIsFiveMinusOnes) {
    block_tq1_0 b;
    memset(&b, 0, sizeof(b));
    b.d = h16(3.0f);
    float y[256];
    nabla_dequantize_row_tq1_0(&b, y, 256);
    for (float v : y) EXPECT_EQ(v, -3.0f);
    // every byte yields digits 0..2
    for (int byte = 0; byte < 256; ++byte) {
        // Only the code bytes are replaced, so the scale of 3 set above stays valid for all 256
        // passes.
        memset(b.qs, byte, sizeof(b.qs));
        nabla_dequantize_row_tq1_0(&b, y, 256);
        for (float v : y) ASSERT_TRUE(v == -3.0f || v == 0.0f || v == 3.0f) << byte;
    }
}

TEST(DequantKnown, F8E4M3Bytes) {
    const uint8_t in[6] = {0x7E, 0xFE, 0x01, 0x80, 0x7F, 0xFF};
    float y[6];
    nabla_dequantize_row_f8_e4m3(in, y, 6);
    EXPECT_EQ(y[0], 448.0f);
    EXPECT_EQ(y[1], -448.0f);
    EXPECT_EQ(y[2], std::ldexp(1.0f, -9));
    EXPECT_EQ(y[3], 0.0f);
    // The equality above cannot tell -0 from +0, so the sign is checked separately.
    EXPECT_TRUE(std::signbit(y[3]));
    for (int i = 4; i < 6; ++i) {
        uint32_t bits;
        memcpy(&bits, &y[i], 4);
        // Both NaN codes must give exactly this positive quiet NaN, although 0xFF has its sign bit
        // set. The parameterised test accepts any NaN, so this is the stricter check.
        EXPECT_EQ(bits, 0x7FC00000u);
    }
}

TEST(DequantKnown, ScaleDecoders) {
    EXPECT_EQ(nabla_e8m0_to_fp32(127), 1.0f);
    EXPECT_EQ(nabla_e8m0_to_fp32(0), std::ldexp(1.0f, -127));
    // The full scale reserves 255 for NaN. The halved scale in the loop below has no such
    // exception: its entry 255 is 2^127.
    EXPECT_TRUE(std::isnan(nabla_e8m0_to_fp32(255)));
    for (int x = 0; x < 256; ++x) {
        EXPECT_EQ(nabla_e8m0_to_fp32_half((uint8_t) x), std::ldexp(1.0f, x - 128)) << x;
    }
    EXPECT_EQ(nabla_ue4m3_to_fp32(0x38), 1.0f);
    EXPECT_EQ(nabla_ue4m3_to_fp32(0x7F), 0.0f);
    EXPECT_EQ(nabla_ue4m3_to_fp32(0x00), 0.0f);
    EXPECT_EQ(nabla_ue4m3_to_fp32(0xB8), 1.0f);   // bit 7 ignored
}

TEST(DequantKnown, E4M3EncodeDecodeRoundTrip) {
    // Values beyond 448, infinity included, saturate to the largest finite code, while NaN keeps a
    // code of its own. The smallest step is 2^-9, so 2^-10 is half a step and ties to the even
    // code 0, and 3 * 2^-10 is one and a half steps and ties to 2.
    struct { float in; uint8_t out; } enc[] = {
        {1.0f, 0x38}, {500.0f, 0x7E}, {-0.0f, 0x80}, {std::ldexp(1.0f, -10), 0x00},
        {3 * std::ldexp(1.0f, -10), 0x02}, {448.0f, 0x7E}, {-1000.0f, 0xFE}, {NAN, 0x7F},
        {INFINITY, 0x7E}, {-INFINITY, 0xFE},
    };
    for (auto & c : enc) EXPECT_EQ(nabla_fp32_to_fp8_e4m3(c.in), c.out) << c.in;
    // every finite code survives decode then encode
    for (int b = 0; b < 256; ++b) {
        // Both NaN codes decode to the same NaN, so 0xFF could not come back with its sign. Code
        // 0x80 is included, because -0 keeps its sign.
        if ((b & 0x7F) == 0x7F) continue;
        EXPECT_EQ(nabla_fp32_to_fp8_e4m3(nabla_fp8_e4m3_to_fp32((uint8_t) b)), b) << b;
    }
}

TEST(DequantKnown, RoundHalfEven) {
    // Ties go to the even neighbour, so 2.5 rounds down and 3.5 rounds up. The other inputs are
    // not ties and go to the nearest integer.
    EXPECT_EQ(nabla_round_half_even(2.5f), 2);
    EXPECT_EQ(nabla_round_half_even(3.5f), 4);
    EXPECT_EQ(nabla_round_half_even(-2.5f), -2);
    EXPECT_EQ(nabla_round_half_even(2.4f), 2);
    EXPECT_EQ(nabla_round_half_even(-0.6f), -1);
}

}  // namespace

namespace {

// The type table reaches the row converters of every stored type.
TEST(DequantTraits, TableEntriesPointAtTheRowConverters) {
    // A null pointer states that the table offers no converter in that direction. Q8_1 has no
    // decoder in the table, and IQ2_XXS, for example, no reference quantizer.
    struct { nabla_type type; nabla_to_float_t to; nabla_from_float_t from; } rows[] = {
        {NABLA_TYPE_Q4_0, nabla_dequantize_row_q4_0, nabla_quantize_row_q4_0_ref},
        {NABLA_TYPE_Q8_1, nullptr, nabla_quantize_row_q8_1_ref},
        {NABLA_TYPE_Q8_K, nullptr, nullptr},
        {NABLA_TYPE_Q6_K, nabla_dequantize_row_q6_K, nabla_quantize_row_q6_K_ref},
        {NABLA_TYPE_IQ2_XXS, nabla_dequantize_row_iq2_xxs, nullptr},
        {NABLA_TYPE_IQ2_S, nabla_dequantize_row_iq2_s, nabla_quantize_row_iq2_s_ref},
        {NABLA_TYPE_IQ3_XXS, nabla_dequantize_row_iq3_xxs, nabla_quantize_row_iq3_xxs_ref},
        {NABLA_TYPE_IQ3_S, nabla_dequantize_row_iq3_s, nabla_quantize_row_iq3_s_ref},
        {NABLA_TYPE_IQ1_M, nabla_dequantize_row_iq1_m, nullptr},
        {NABLA_TYPE_IQ4_XS, nabla_dequantize_row_iq4_xs, nabla_quantize_row_iq4_xs_ref},
        {NABLA_TYPE_NVFP4, nabla_dequantize_row_nvfp4, nabla_quantize_row_nvfp4_ref},
        {NABLA_TYPE_F8_E4M3, nabla_dequantize_row_f8_e4m3, nabla_quantize_row_f8_e4m3_ref},
        {NABLA_TYPE_MXFP8, nabla_dequantize_row_mxfp8, nabla_quantize_row_mxfp8_ref},
        {NABLA_TYPE_IQ1_XXXS, nabla_dequantize_row_iq1_xxxs, nullptr},
    };
    for (auto & r : rows) {
        const nabla_type_traits * t = nabla_get_type_traits(r.type);
        EXPECT_EQ(t->to_float, r.to) << nabla_type_name(r.type);
        EXPECT_EQ(t->from_float_ref, r.from) << nabla_type_name(r.type);
    }
    // every quantized type with a layout decodes through the table except the two dot-product-only types
    for (int code = 0; code < NABLA_TYPE_COUNT; ++code) {
        // The result is dereferenced without a check, so the lookup has to return an entry for
        // each code below NABLA_TYPE_COUNT.
        const nabla_type_traits * t = nabla_get_type_traits((nabla_type) code);
        if (!t->is_quantized || code == NABLA_TYPE_Q8_1 || code == NABLA_TYPE_Q8_K) continue;
        EXPECT_NE(t->to_float, nullptr) << code;
    }
}

}  // namespace
