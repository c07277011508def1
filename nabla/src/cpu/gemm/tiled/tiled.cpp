// Tiled matrix product (MUL_MAT and the per-expert rows of MUL_MAT_ID) for the thirteen weight
// types with 256-value super-blocks, against activations quantized to q8_K.
//
// A tile of up to 256 weight rows by up to 256 activation rows is accumulated in single precision
// in the thread's scratch, one super-block of K at a time, and stored once at the end. Every
// super-block is repacked first (one byte per value, widened scales), so the micro-kernels stream
// plain bytes. Blocks are always added in increasing order, so the result of an element does not
// depend on the tile geometry, the path (big or small tile) or the thread count.
#include "tiled.h"

#include "base/nabla-quant-blocks.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

// ---------------------------------------------------------------------------------------------
// switches and acceptance
// ---------------------------------------------------------------------------------------------

bool nabla_cpu_tiled_mm_enabled(void) {
    static bool enabled;
    static std::once_flag once;
    // The environment is read once per process, so later changes to the variable have no effect.
    // An unset variable means enabled; text that atoi reads as 0, such as "0" or "off", disables
    // the path.
    std::call_once(once, [] {
        const char * s = getenv("NABLA_CPU_TILED_MM");
        enabled = s == nullptr || atoi(s) != 0;
    });
    return enabled;
}

bool nabla_cpu_tiled_mm_force(int64_t n) {
    // Eight rows or more qualify without looking at the environment. Below that the variable must
    // parse to exactly 1, so unlike the switch above, a value of 2 counts as off.
    if (n >= 8) {
        return true;
    }
    static bool forced;
    static std::once_flag once;
    std::call_once(once, [] {
        const char * s = getenv("NABLA_CPU_TILED_MM_FORCE");
        forced = s != nullptr && atoi(s) == 1;
    });
    return forced;
}

namespace {

// The second number has to equal the count of scales the type's packer writes, because
// nabla_cpu_tiled_pack spaces records by it. The 128 entries match the offset that signed_biased,
// iq1_part and pack_iq4_xs add to stored bytes. Types share a kernel when their packed form
// agrees: Q5_K only differs from Q4_K in holding values up to 31 instead of 15.
const nabla_cpu_tiled_traits k_types[] = {
    { NABLA_TYPE_Q2_K,    16, 0,   true,  false, nabla_cpu_tiled_kernel_q2_K },
    { NABLA_TYPE_Q3_K,    16, 4,   false, true,  nabla_cpu_tiled_kernel_q3_K },
    { NABLA_TYPE_Q4_K,    8,  0,   true,  false, nabla_cpu_tiled_kernel_q4_K },
    { NABLA_TYPE_Q5_K,    8,  0,   true,  false, nabla_cpu_tiled_kernel_q4_K },
    { NABLA_TYPE_Q6_K,    16, 32,  false, true,  nabla_cpu_tiled_kernel_q6_K },
    { NABLA_TYPE_IQ2_XXS, 8,  128, false, true,  nabla_cpu_tiled_kernel_iq2_xxs },
    { NABLA_TYPE_IQ2_XS,  16, 128, false, true,  nabla_cpu_tiled_kernel_iq2_xs },
    { NABLA_TYPE_IQ2_S,   16, 128, false, true,  nabla_cpu_tiled_kernel_iq2_xs },
    { NABLA_TYPE_IQ3_XXS, 8,  128, false, true,  nabla_cpu_tiled_kernel_iq2_xxs },
    { NABLA_TYPE_IQ3_S,   8,  128, false, true,  nabla_cpu_tiled_kernel_iq2_xxs },
    { NABLA_TYPE_IQ1_S,   8,  128, false, true,  nabla_cpu_tiled_kernel_iq2_xxs },
    { NABLA_TYPE_IQ1_M,   16, 128, false, true,  nabla_cpu_tiled_kernel_iq2_xs },
    { NABLA_TYPE_IQ4_XS,  8,  128, false, false, nabla_cpu_tiled_kernel_iq4_xs },
};

}  // namespace

// The result points into the constant table, so callers must not free it. Null means the type has
// no tiled path, and nabla_cpu_tiled_supported relies on that.
const struct nabla_cpu_tiled_traits * nabla_cpu_tiled_get_traits(enum nabla_type type) {
    for (const auto & t : k_types) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

bool nabla_cpu_tiled_supported(const struct nabla_tensor * src0, const struct nabla_tensor * src1) {
    NABLA_UNUSED(src1);
    // Only the weights decide. The activation type is not tested here; tiled_compute asserts later
    // that it is either q8_K or F32.
    return nabla_cpu_tiled_mm_enabled() && src0->extra == nullptr && nabla_cpu_tiled_get_traits(src0->type) != nullptr;
}

size_t nabla_cpu_tiled_work_size(int n_threads, const struct nabla_tensor * node) {
    if (!nabla_cpu_tiled_supported(node->src[0], node->src[1])) {
        return 0;
    }
    // One scratch area per thread, plus slack for rounding the start up to a 64-byte boundary. The
    // space for converted q8_K rows is not part of this number, and the row-count test is not
    // applied, so a node may reserve scratch and still be declined later.
    return (size_t) n_threads * TILED_SCRATCH_SIZE + 64;
}

// ---------------------------------------------------------------------------------------------
// weight packers
// ---------------------------------------------------------------------------------------------

namespace {

inline float h2f(uint16_t h) {
    // The F16C conversion is exact, as single precision can represent any half-precision value.
    return _cvtsh_ss(h);
}

// Where one (row, block) of the weight tile goes.
struct wslot {
    uint8_t * v;      // 256 stored values
    // Holds 16 or 8 entries, matching the groups value of the type.
    int32_t * sc;     // sub-block scales
    // Only the Q2_K, Q4_K and Q5_K packers write mn and dmin. For the other types these slots keep
    // whatever the scratch held before, so nothing may read them there.
    int32_t * mn;     // sub-block minima
    float *   d;      // row scale
    float *   dmin;   // row minimum scale
};

// signed grid value plus 128, negated by sign bit b
inline uint8_t signed_biased(int value, uint8_t signs, int b) {
    // The value must lie in -128..127 after negation to fit the byte. For example 25 is stored as
    // 153, and as 103 when its sign bit is set.
    return (uint8_t) (((signs >> b) & 1 ? -value : value) + 128);
}

// 16-bit shifts move bits between neighbouring bytes; every shifted value is masked per byte
// before it can reach a bit that belongs to the other byte.
inline __m256i bits_at(__m256i x, int shift, int mask) {
    // AVX2 has no per-byte shift, hence the 16-bit one. The mask may use at most 8 - shift bits,
    // otherwise bits of the upper neighbour survive. Shift 4 with mask 15 turns 0xA7 into 0x0A.
    return _mm256_and_si256(_mm256_srli_epi16(x, shift), _mm256_set1_epi8((char) mask));
}

void pack_q2_K(const uint8_t * b, const wslot & w) {
    const uint8_t * qs = b + 16;
    for (int h = 0; h < 2; ++h) {
        const __m256i q = _mm256_loadu_si256((const __m256i *) (qs + 32 * h));
        // Bit pairs are interleaved at a distance of 32 values: byte j of a half holds values j, j
        // + 32, j + 64 and j + 96, lowest pair first. A byte 0xE4 at j = 5 therefore gives v[5] =
        // 0, v[37] = 1, v[69] = 2 and v[101] = 3.
        for (int t = 0; t < 4; ++t) {
            _mm256_storeu_si256((__m256i *) (w.v + 128 * h + 32 * t), bits_at(q, 2 * t, 3));
        }
    }
    for (int s = 0; s < 16; ++s) {
        // One byte carries both factors of a 16-value group: 0x53 gives scale 3 and minimum 5.
        w.sc[s] = b[s] & 15;
        w.mn[s] = b[s] >> 4;
    }
    *w.d = h2f(nabla_load_u16(b + 80));
    *w.dmin = h2f(nabla_load_u16(b + 82));
}

void pack_q3_K(const uint8_t * b, const wslot & w) {
    const uint8_t * scales = b + 96;
    const __m256i   hm     = _mm256_loadu_si256((const __m256i *) b);
    for (int h = 0; h < 2; ++h) {
        const __m256i q = _mm256_loadu_si256((const __m256i *) (b + 32 + 32 * h));
        for (int t = 0; t < 4; ++t) {
            // The first 32 bytes hold eight bit planes, one per run of 32 values, and plane 4 * h
            // + t supplies the third bit. The stored value stays unsigned in 0..7; its offset of 4
            // is left to the bias in k_types. Shifting a byte of 0 or 1 left by 2 cannot spill
            // into its neighbour.
            const __m256i hi = _mm256_slli_epi16(bits_at(hm, 4 * h + t, 1), 2);
            _mm256_storeu_si256((__m256i *) (w.v + 128 * h + 32 * t), _mm256_or_si256(bits_at(q, 2 * t, 3), hi));
        }
    }
    for (int s = 0; s < 16; ++s) {
        // A 6-bit scale is split into a nibble in the first eight bytes and a bit pair in the last
        // four. For s = 9 the nibble is the high half of scales[1] and the pair is bits 4-5 of
        // scales[9]. Nibble 5 with pair 1 gives 21 - 32 = -11; the range is -32..31.
        const int low  = s < 8 ? (scales[s] & 15) : (scales[s - 8] >> 4);
        const int high = (scales[8 + (s % 4)] >> (2 * (s / 4))) & 3;
        w.sc[s] = (low | (high << 4)) - 32;
    }
    *w.d = h2f(nabla_load_u16(b + 108));
}

// Unpacks eight 6-bit scales and eight 6-bit minima from 12 bytes. The first four of each sit
// whole in the low bits of bytes 0-7, and the top two bits of those same bytes complete the last
// four.
void k_scales(const uint8_t * sc, const wslot & w) {
    for (int k = 0; k < 8; ++k) {
        if (k < 4) {
            w.sc[k] = sc[k] & 63;
            w.mn[k] = sc[k + 4] & 63;
        } else {
            // Worked case k = 5: sc[9] = 0x7A, sc[1] = 0xC0 and sc[5] = 0x40 give scale 10 + 48 =
            // 58 and minimum 7 + 16 = 23.
            w.sc[k] = (sc[k + 4] & 15) | ((sc[k - 4] >> 6) << 4);
            w.mn[k] = (sc[k + 4] >> 4) | ((sc[k] >> 6) << 4);
        }
    }
}

void pack_q4_K(const uint8_t * b, const wslot & w) {
    const uint8_t * qs = b + 16;
    const __m256i   m4 = _mm256_set1_epi8(0x0F);
    // Each 32 source bytes expand to 64 values: the low nibbles are the first 32 and the high
    // nibbles the next 32, not alternating pairs.
    for (int p = 0; p < 4; ++p) {
        const __m256i q = _mm256_loadu_si256((const __m256i *) (qs + 32 * p));
        _mm256_storeu_si256((__m256i *) (w.v + 64 * p), _mm256_and_si256(q, m4));
        _mm256_storeu_si256((__m256i *) (w.v + 64 * p + 32), _mm256_and_si256(_mm256_srli_epi16(q, 4), m4));
    }
    k_scales(b + 4, w);
    *w.d = h2f(nabla_load_u16(b));
    *w.dmin = h2f(nabla_load_u16(b + 2));
}

void pack_q5_K(const uint8_t * b, const wslot & w) {
    const __m256i qh = _mm256_loadu_si256((const __m256i *) (b + 16));
    for (int p = 0; p < 4; ++p) {
        const __m256i q  = _mm256_loadu_si256((const __m256i *) (b + 48 + 32 * p));
        // The fifth bits live in a separate 32-byte area as eight planes. Plane 2 * p belongs to
        // the low-nibble run and plane 2 * p + 1 to the high-nibble run, so nibble 9 with its bit
        // set becomes 25.
        const __m256i h0 = _mm256_slli_epi16(bits_at(qh, 2 * p, 1), 4);
        const __m256i h1 = _mm256_slli_epi16(bits_at(qh, 2 * p + 1, 1), 4);
        _mm256_storeu_si256((__m256i *) (w.v + 64 * p), _mm256_or_si256(bits_at(q, 0, 15), h0));
        _mm256_storeu_si256((__m256i *) (w.v + 64 * p + 32), _mm256_or_si256(bits_at(q, 4, 15), h1));
    }
    k_scales(b + 4, w);
    *w.d = h2f(nabla_load_u16(b));
    *w.dmin = h2f(nabla_load_u16(b + 2));
}

void pack_q6_K(const uint8_t * b, const wslot & w) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m3 = _mm256_set1_epi8(0x03);
    for (int h = 0; h < 2; ++h) {
        const __m256i L0 = _mm256_loadu_si256((const __m256i *) (b + 64 * h));
        const __m256i L1 = _mm256_loadu_si256((const __m256i *) (b + 64 * h + 32));
        const __m256i H  = _mm256_loadu_si256((const __m256i *) (b + 128 + 32 * h));
        // the high bits are masked to at most 2 bits per byte before every 16-bit shift, so no bit
        // crosses into the neighbouring byte
        const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(H, m3), 4);
        const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(H, 2), m3), 4);
        const __m256i h2 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(H, 4), m3), 4);
        // The last pair already sits in bits 6-7, so it moves down by 2 to reach bits 4-5, where
        // the other three pairs are moved up to.
        const __m256i h3 = _mm256_srli_epi16(_mm256_and_si256(H, _mm256_set1_epi8((char) 0xC0)), 2);
        uint8_t * v = w.v + 128 * h;
        // The order of values within a half is low nibbles of L0, low nibbles of L1, high nibbles
        // of L0, high nibbles of L1. Results are 0..63 and remain unsigned; the offset of 32 is
        // carried as the bias in k_types.
        _mm256_storeu_si256((__m256i *) (v), _mm256_or_si256(_mm256_and_si256(L0, m4), h0));
        _mm256_storeu_si256((__m256i *) (v + 32), _mm256_or_si256(_mm256_and_si256(L1, m4), h1));
        _mm256_storeu_si256((__m256i *) (v + 64), _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(L0, 4), m4), h2));
        _mm256_storeu_si256((__m256i *) (v + 96), _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(L1, 4), m4), h3));
    }
    for (int s = 0; s < 16; ++s) {
        // Scales are full signed bytes here, so the cast must come before widening: 0xFE has to
        // become -2, not 254.
        w.sc[s] = (int8_t) b[192 + s];
    }
    *w.d = h2f(nabla_load_u16(b + 208));
}

void pack_iq2_xxs(const uint8_t * b, const wslot & w) {
    for (int k = 0; k < 8; ++k) {
        const uint8_t * g   = b + 2 + 8 * k;
        // Each 32 values take 8 bytes: four grid indices, then a word with four 7-bit sign codes
        // in bits 0-27 and the scale in bits 28-31.
        const uint32_t wd = nabla_load_u32(g + 4);
        for (int p = 0; p < 4; ++p) {
            const uint64_t grid  = iq2xxs_grid[g[p]];
            const uint8_t  signs = ksigns_iq2xs[(wd >> (7 * p)) & 127];
            for (int e = 0; e < 8; ++e) {
                w.v[32 * k + 8 * p + e] = signed_biased(nabla_grid_byte(grid, e), signs, e);
            }
        }
        // Scales are coded as odd numbers from 1 to 31, so a stored 5 gives 11 and a stored 0
        // still gives a nonzero scale.
        w.sc[k] = 2 * (int) (wd >> 28) + 1;
    }
    *w.d = h2f(nabla_load_u16(b)) * 0.125f;
}

void pack_iq2_xs(const uint8_t * b, const wslot & w) {
    for (int q = 0; q < 32; ++q) {
        const uint16_t word = nabla_load_u16(b + 2 + 2 * q);
        // Nine bits select eight magnitudes and the remaining seven select the sign pattern, so
        // word >> 9 stays within 0..127.
        const uint64_t grid  = iq2xs_grid[word & 511];
        const uint8_t  signs = ksigns_iq2xs[word >> 9];
        for (int e = 0; e < 8; ++e) {
            w.v[8 * q + e] = signed_biased(nabla_grid_byte(grid, e), signs, e);
        }
    }
    for (int k = 0; k < 8; ++k) {
        // Each scale covers 16 values, that is two grid entries. Byte 0x94 yields 9 for the first
        // group and 19 for the second.
        w.sc[2 * k]     = 2 * (b[66 + k] & 15) + 1;
        w.sc[2 * k + 1] = 2 * (b[66 + k] >> 4) + 1;
    }
    *w.d = h2f(nabla_load_u16(b)) * 0.125f;
}

void pack_iq2_s(const uint8_t * b, const wslot & w) {
    const uint8_t * qs = b + 2;
    const uint8_t * qh = b + 66;
    for (int k = 0; k < 8; ++k) {
        for (int p = 0; p < 4; ++p) {
            // The grid index has 10 bits, with the upper two taken from qh: a low byte of 0x12
            // with pair 3 selects entry 0x312. Unlike the two packers above, the sign byte is
            // stored directly and needs no table.
            const uint64_t grid  = iq2s_grid[qs[4 * k + p] | (((qh[k] >> (2 * p)) & 3) << 8)];
            const uint8_t  signs = qs[32 + 4 * k + p];
            for (int e = 0; e < 8; ++e) {
                w.v[32 * k + 8 * p + e] = signed_biased(nabla_grid_byte(grid, e), signs, e);
            }
        }
        w.sc[2 * k]     = 2 * (b[74 + k] & 15) + 1;
        w.sc[2 * k + 1] = 2 * (b[74 + k] >> 4) + 1;
    }
    *w.d = h2f(nabla_load_u16(b)) * 0.125f;
}

void pack_iq3_xxs(const uint8_t * b, const wslot & w) {
    const uint8_t * qs = b + 2;
    for (int k = 0; k < 8; ++k) {
        const uint32_t wd = nabla_load_u32(b + 66 + 4 * k);
        for (int p = 0; p < 4; ++p) {
            const uint8_t  signs = ksigns_iq2xs[(wd >> (7 * p)) & 127];
            const uint32_t g0    = iq3xxs_grid[qs[8 * k + 2 * p]];
            // Grid entries hold four values here, so two of them share one sign byte: the first
            // uses bits 0-3 and the second bits 4-7.
            const uint32_t g1    = iq3xxs_grid[qs[8 * k + 2 * p + 1]];
            for (int e = 0; e < 4; ++e) {
                w.v[32 * k + 8 * p + e]     = signed_biased((uint8_t) (g0 >> (8 * e)), signs, e);
                w.v[32 * k + 8 * p + 4 + e] = signed_biased((uint8_t) (g1 >> (8 * e)), signs, e + 4);
            }
        }
        w.sc[k] = 2 * (int) (wd >> 28) + 1;
    }
    *w.d = h2f(nabla_load_u16(b)) * 0.25f;
}

void pack_iq3_s(const uint8_t * b, const wslot & w) {
    const uint8_t * qs    = b + 2;
    const uint8_t * qh    = b + 66;
    const uint8_t * signs = b + 74;
    for (int k = 0; k < 8; ++k) {
        for (int m = 0; m < 8; ++m) {
            // The ninth index bit comes from qh, one bit per group of four values.
            const uint32_t grid = iq3s_grid[qs[8 * k + m] | (((qh[k] >> m) & 1) << 8)];
            const uint8_t  sb   = signs[4 * k + m / 2];
            for (int e = 0; e < 4; ++e) {
                // Signs are stored one bit per value. Even m reads the low nibble of the sign byte
                // and odd m the high nibble.
                w.v[32 * k + 4 * m + e] = signed_biased((uint8_t) (grid >> (8 * e)), sb, 4 * (m % 2) + e);
            }
        }
        // One nibble per 32 values. For k = 5 it is the high half of byte 108.
        w.sc[k] = 2 * ((b[106 + k / 2] >> (4 * (k % 2))) & 15) + 1;
    }
    *w.d = h2f(nabla_load_u16(b));
}

void iq1_part(uint8_t * v, uint64_t grid, bool minus) {
    for (int e = 0; e < 8; ++e) {
        // Grid bytes are signed, so the cast is needed before the multiplication; without it -1
        // would be taken as 255.
        const int g = (int8_t) nabla_grid_byte(grid, e);
        // Keeps the fractional offset in integers: 8 * g plus or minus 1, combined with the 0.125
        // applied to the row scale by both callers, stands for g plus or minus 0.125. With g = 1
        // the stored byte is 137, or 135 with minus.
        v[e]        = (uint8_t) (8 * g + (minus ? -1 : 1) + 128);
    }
}

void pack_iq1_s(const uint8_t * b, const wslot & w) {
    const uint8_t * qs = b + 2;
    for (int k = 0; k < 8; ++k) {
        // Bits 0-11 are four 3-bit index extensions, bits 12-14 the scale and bit 15 the direction
        // of the offset. The index is therefore 11 bits wide, and one offset direction covers all
        // 32 values.
        const uint16_t qh = nabla_load_u16(b + 34 + 2 * k);
        for (int p = 0; p < 4; ++p) {
            iq1_part(w.v + 32 * k + 8 * p, iq1s_grid[qs[4 * k + p] | (((qh >> (3 * p)) & 7) << 8)], (qh >> 15) & 1);
        }
        w.sc[k] = 2 * ((qh >> 12) & 7) + 1;
    }
    *w.d = h2f(nabla_load_u16(b)) * 0.125f;
}

void pack_iq1_m(const uint8_t * b, const wslot & w) {
    const uint8_t * qs = b;
    const uint8_t * qh = b + 32;
    uint16_t        sc[4];
    for (int i = 0; i < 4; ++i) {
        sc[i] = nabla_load_u16(b + 48 + 2 * i);
    }
    for (int k = 0; k < 8; ++k) {
        for (int p = 0; p < 4; ++p) {
            // Each nibble supplies three upper index bits and, in its top bit, the offset
            // direction, so here the direction can change every 8 values.
            const int n = (qh[2 * k + p / 2] >> (4 * (p % 2))) & 15;
            iq1_part(w.v + 32 * k + 8 * p, iq1s_grid[qs[4 * k + p] | ((n & 7) << 8)], (n & 8) != 0);
        }
        // Each 16-bit word carries four 3-bit scales in its low 12 bits. For k = 3 the two scales
        // are read from word 1 at bits 6-8 and 9-11.
        w.sc[2 * k]     = 2 * ((sc[k / 2] >> (6 * (k % 2))) & 7) + 1;
        w.sc[2 * k + 1] = 2 * ((sc[k / 2] >> (6 * (k % 2) + 3)) & 7) + 1;
    }
    // This block has no separate field for the row scale: its half-float is spread over the top
    // nibbles of the four scale words, lowest nibble first. Top nibbles 1, 2, 3 and 4 assemble to
    // 0x4321.
    const uint16_t dh = (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
    *w.d = h2f(dh) * 0.125f;
}

void pack_iq4_xs(const uint8_t * b, const wslot & w) {
    const uint16_t sh = nabla_load_u16(b + 2);
    const uint8_t * sl = b + 4;
    const uint8_t * qs = b + 8;
    for (int k = 0; k < 8; ++k) {
        for (int l = 0; l < 16; ++l) {
            // Nibbles are codes, not values, so they are looked up before the offset of 128 makes
            // them unsigned. Within each 16 bytes the low nibbles give the first 16 values and the
            // high nibbles the next 16.
            w.v[32 * k + l]      = (uint8_t) (kvalues_iq4nl[qs[16 * k + l] & 15] + 128);
            w.v[32 * k + 16 + l] = (uint8_t) (kvalues_iq4nl[qs[16 * k + l] >> 4] + 128);
        }
        // The 6-bit scale joins a nibble from sl with two bits from sh. Nibble 7 with pair 1 gives
        // 23 - 32 = -9.
        w.sc[k] = ((((sl[k / 2] >> (4 * (k % 2))) & 15) | (((sh >> (2 * k)) & 3) << 4))) - 32;
    }
    *w.d = h2f(nabla_load_u16(b));
}

typedef void (*pack_block_fn)(const uint8_t * b, const wslot & w);

// The cases have to cover the same types as k_types; a type listed there but missing here would
// stop at the assertion in nabla_cpu_tiled_pack.
pack_block_fn pack_fn(enum nabla_type type) {
    switch (type) {
        case NABLA_TYPE_Q2_K:    return pack_q2_K;
        case NABLA_TYPE_Q3_K:    return pack_q3_K;
        case NABLA_TYPE_Q4_K:    return pack_q4_K;
        case NABLA_TYPE_Q5_K:    return pack_q5_K;
        case NABLA_TYPE_Q6_K:    return pack_q6_K;
        case NABLA_TYPE_IQ2_XXS: return pack_iq2_xxs;
        case NABLA_TYPE_IQ2_XS:  return pack_iq2_xs;
        case NABLA_TYPE_IQ2_S:   return pack_iq2_s;
        case NABLA_TYPE_IQ3_XXS: return pack_iq3_xxs;
        case NABLA_TYPE_IQ3_S:   return pack_iq3_s;
        case NABLA_TYPE_IQ1_S:   return pack_iq1_s;
        case NABLA_TYPE_IQ1_M:   return pack_iq1_m;
        case NABLA_TYPE_IQ4_XS:  return pack_iq4_xs;
        default:                 return nullptr;
    }
}

}  // namespace

void nabla_cpu_tiled_pack(enum nabla_type type, const void * src, int64_t stride, int n_rows, uint8_t * tile, int nb) {
    NABLA_ASSERT(n_rows <= TILED_TILE_ROWS);
    const pack_block_fn fn = pack_fn(type);
    NABLA_ASSERT(fn != nullptr);
    const size_t    bs = nabla_type_size(type);
    const int       S  = nabla_cpu_tiled_get_traits(type)->groups;
    const uint8_t * s  = (const uint8_t *) src;
    for (int j = 0; j < n_rows; ++j) {
        for (int i = 0; i < nb; ++i) {
            // Values, scales and minima keep the blocks of one row together, while the row scales
            // keep the rows of one block together. With nb = 3, row 2 and block 1, the record is 7
            // but the row scale goes to index 18. For nb above 1 the row count must not exceed 16,
            // or row 16 of one block would land on row 0 of the next.
            const int rec = j * nb + i;
            wslot     w;
            w.v    = tile + TILED_W_VALUES + (size_t) 256 * rec;
            w.sc   = (int32_t *) (tile + TILED_W_SCALES) + S * rec;
            w.mn   = (int32_t *) (tile + TILED_W_MINS) + S * rec;
            w.d    = (float *) (tile + TILED_W_D) + 16 * i + j;
            w.dmin = (float *) (tile + TILED_W_DMIN) + 16 * i + j;
            // The stride counts blocks, not bytes, so the sum is formed in blocks and scaled to
            // bytes once.
            fn(s + ((size_t) j * stride + i) * bs, w);
        }
    }
}

void nabla_cpu_tiled_pack_q8_K(const void * const * rows, int n_rows, uint8_t * tile, int first, int nb) {
    NABLA_ASSERT(n_rows <= TILED_TILE_ROWS);
    // Rounds up to whole groups of 16 lanes, the unit in which tile_accumulate steps through
    // activations: 20 rows fill 32 lanes. The extra lanes are cleared below, so they do not carry
    // data left from an earlier tile.
    const int m_end = (n_rows + 15) & ~15;
    int32_t * sums  = (int32_t *) (tile + TILED_A_SUMS);
    float *   ad    = (float *) (tile + TILED_A_D);
    for (int i = 0; i < nb; ++i) {
        for (int m = 0; m < m_end; ++m) {
            uint8_t * q = tile + TILED_A_VALUES + (size_t) 256 * (m * nb + i);
            if (m < n_rows) {
                // The cast binds before the additions, so first and i advance by whole blocks.
                const block_q8_K * blk = (const block_q8_K *) rows[m] + first + i;
                memcpy(q, blk->qs, 256);
                for (int s = 0; s < 16; ++s) {
                    // The layout depends on nb. With one block, each sub-block has a line of 256
                    // lanes, so s = 4 and m = 5 go to 1029. With several, each block has its own
                    // table of 16 by 16, so i = 2 with the same s and m goes to 581.
                    sums[nb == 1 ? 256 * s + m : 256 * i + 16 * s + m] = blk->bsums[s];
                }
                ad[16 * i + m] = blk->d;
            } else {
                memset(q, 0, 256);
                for (int s = 0; s < 16; ++s) {
                    sums[nb == 1 ? 256 * s + m : 256 * i + 16 * s + m] = 0;
                }
                ad[16 * i + m] = 0.0f;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// stores
// ---------------------------------------------------------------------------------------------

void nabla_cpu_tiled_store(const float * acc, int n_wrows, int n_arows, int ld_acc, float * dst, int64_t ld_dst) {
    // Transposes on the way out: acc has one line per weight row, while dst has one line per
    // activation row. Results overwrite dst, and only the requested rows and lanes are copied, so
    // padding lanes never reach it. ld_dst is counted in floats.
    for (int j = 0; j < n_arows; ++j) {
        float * d = dst + j * ld_dst;
        for (int r = 0; r < n_wrows; ++r) {
            d[r] = acc[(size_t) r * ld_acc + j];
        }
    }
}

// Same transposition as nabla_cpu_tiled_store, but with one pointer per activation row, since the
// rows routed to an expert need not be evenly spaced in dst.
void nabla_cpu_tiled_store_rows(const float * acc, int n_wrows, int n_arows, int ld_acc, float * const * out) {
    for (int k = 0; k < n_arows; ++k) {
        float * d = out[k];
        for (int r = 0; r < n_wrows; ++r) {
            d[r] = acc[(size_t) r * ld_acc + k];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// tile driver shared by MUL_MAT and MUL_MAT_ID
// ---------------------------------------------------------------------------------------------

namespace {

// Largest k-chunk (in values) of the small-tile path that divides ne00.
int64_t small_tile_kc(int64_t ne00) {
    // Tries 768, 512, then 256 values: 2304 gives 768, 1024 gives 512 and 1280 gives 256. ne00
    // must be a multiple of 256; otherwise the result would be 0 and the caller's block loop could
    // not advance.
    int64_t kc = 768;
    while (kc >= 256 && ne00 % kc != 0) {
        kc -= 256;
    }
    return kc;
}

void prepare_weights(const nabla_cpu_tiled_traits * ti, uint8_t * W, int rows, int nb) {
    // Has to follow each nabla_cpu_tiled_pack and precede the kernel, because a repack overwrites
    // the tile. Types with the correction flag off need no such step.
    if (!ti->correction) {
        return;
    }
    if (ti->groups == 16) {
        nabla_cpu_tiled_shift_correction_16(W, rows, nb, ti->bias, true);
    } else {
        nabla_cpu_tiled_shift_correction_32(W, rows, nb, ti->bias, true);
    }
}

// Accumulates weight rows [0, n_wrows) (starting at wbase, row stride wstride blocks) against the
// n_arows activation rows of the table into acc (ld 256); acc must hold zeros (or the values to
// add to) in the stored part.
void tile_accumulate(const nabla_cpu_tiled_traits * ti, const uint8_t * wbase, int64_t wstride, int n_wrows,
                     const void * const * arows, int n_arows, int64_t ne00, uint8_t * scratch) {
    uint8_t *    W   = scratch;
    uint8_t *    A   = scratch + TILED_A_OFFSET;
    float *      acc = (float *) (scratch + TILED_ACC_OFFSET);
    const size_t bs  = nabla_type_size(ti->type);
    const int    nbk = (int) (ne00 / 256);

    // With more than 16 activation rows, one packed block of all the weight rows is reused by
    // several activation groups, so the tile is cut to a single block of K at a time.
    if (n_arows > 16) {
        for (int b = 0; b < nbk; ++b) {
            nabla_cpu_tiled_pack(ti->type, wbase + (size_t) b * bs, wstride, n_wrows, W, 1);
            prepare_weights(ti, W, n_wrows, 1);
            nabla_cpu_tiled_pack_q8_K(arows, n_arows, A, b, 1);
            for (int g = 0; g < n_arows; g += 16) {
                // Done once per group after each packing and before the weight loop, as all weight
                // groups read the same activation lanes.
                nabla_cpu_tiled_flip_activations(A, g, 1, ti->correction);
                // The kernel is given no row count. If n_wrows is not a multiple of 16, the last
                // call also covers acc lines past n_wrows; their content has no meaning and the
                // stores skip them.
                for (int w = 0; w < n_wrows; w += 16) {
                    ti->kernel(W, A, w, g, 1, 0, acc, 256);
                }
            }
        }
    } else {
        // With few activation rows the roles swap: up to three blocks of all activations stay
        // packed while the weights pass through in groups of 16.
        const int nb = (int) (small_tile_kc(ne00) / 256);
        for (int b = 0; b < nbk; b += nb) {
            nabla_cpu_tiled_pack_q8_K(arows, n_arows, A, b, nb);
            nabla_cpu_tiled_flip_activations(A, 0, nb, ti->correction);
            for (int w = 0; w < n_wrows; w += 16) {
                const int rows = std::min(16, n_wrows - w);
                // Skips w rows and b blocks in units of blocks. Each group overwrites the previous
                // one at the start of W.
                nabla_cpu_tiled_pack(ti->type, wbase + ((size_t) w * wstride + b) * bs, wstride, rows, W, nb);
                prepare_weights(ti, W, rows, nb);
                for (int i = 0; i < nb; ++i) {
                    // W holds just the current group, so the kernel's row index is 0 and acc is
                    // advanced to line w instead. Running i upwards keeps the order of additions
                    // the same as in the branch above.
                    ti->kernel(W, A, 0, 0, nb, i, acc + (size_t) w * 256, 256);
                }
            }
        }
    }
}

// One output chunk of MUL_MAT: weight rows [ir0_start, ir0_end) by flattened activation rows
// [ir1_start, ir1_end).
void tiled_tile(const nabla_cpu_tiled_traits * ti, const struct nabla_compute_params * params,
                const struct nabla_tensor * dst, int64_t ir0_start, int64_t ir0_end, int64_t ir1_start,
                int64_t ir1_end, uint8_t * scratch) {
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) {
        return;
    }
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    // One weight matrix serves r2 consecutive activation matrices: with 6 against 3, r2 is 2 and
    // activation matrix 5 uses weight matrix 2.
    const int64_t r2   = ne12 / src0->ne[2];
    const int64_t r3   = src1->ne[3] / src0->ne[3];

    const bool    in_place = src1->type == NABLA_TYPE_Q8_K;
    const size_t  row_size = nabla_row_size(NABLA_TYPE_Q8_K, src1->ne[0]);
    NABLA_ASSERT(ne00 % 256 == 0);
    // The packer steps in blocks, so the byte stride must be a whole multiple of the block size.
    const int64_t wstride = (int64_t) (src0->nb[1] / nabla_type_size(src0->type));
    const int64_t ld_dst  = (int64_t) (dst->nb[1] / dst->nb[0]);
    float *       acc     = (float *) (scratch + TILED_ACC_OFFSET);

    const void * arows[TILED_TILE_ROWS];

    int64_t h = ir1_start;
    while (h < ir1_end) {
        // A tile ends at 256 rows, at the end of the chunk or at the end of the current matrix,
        // since the next matrix may need other weights and lies elsewhere in dst. With ne11 = 100,
        // h = 130 and ir1_end = 500 it stops at 200.
        const int64_t e       = std::min({ h + 256, ir1_end, h + ne11 - (h % ne11) });
        const int     n_arows = (int) (e - h);
        // Splits the flat row number into indices. With ne11 = 100 and ne12 = 3, row 430 is i3 =
        // 1, i2 = 1, i1 = 30.
        const int64_t i3      = h / (ne12 * ne11);
        const int64_t i2      = (h - i3 * ne12 * ne11) / ne11;
        const int64_t i1      = h - (i3 * ne12 + i2) * ne11;

        const uint8_t * wmat = (const uint8_t *) src0->data + (i2 / r2) * src0->nb[2] + (i3 / r3) * src0->nb[3];
        char *          obase = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        for (int j = 0; j < n_arows; ++j) {
            if (in_place) {
                // rows of a q8_K input are addressed by its own strides, so they need not be consecutive
                arows[j] = (const char *) src1->data + (i1 + j) * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3];
            } else {
                // Converted rows are packed in flat order, matching the index c used by the
                // conversion loop in tiled_compute.
                arows[j] = (const char *) params->wdata + (h + j) * row_size;
            }
        }

        for (int64_t q = ir0_start; q < ir0_end; q += 256) {
            const int n_wrows = (int) (std::min(q + 256, ir0_end) - q);
            // The accumulation adds to acc, so leftovers from the previous tile must go first.
            memset(acc, 0, sizeof(float) * 256 * 256);
            tile_accumulate(ti, wmat + q * src0->nb[1], wstride, n_wrows, arows, n_arows, ne00, scratch);
            nabla_cpu_tiled_store(acc, n_wrows, n_arows, 256, (float *) (obase + q * dst->nb[0]), ld_dst);
        }
        h = e;
    }
}

uint8_t * scratch_base(const struct nabla_compute_params * params, size_t converted) {
    // All threads must pass the same converted size. Each then derives the same base, and the
    // per-thread offsets added by the caller keep the areas apart.
    const uintptr_t base = (uintptr_t) params->wdata + NABLA_PAD(converted, (size_t) 64);
    return (uint8_t *) NABLA_PAD(base, (uintptr_t) 64);
}

void tiled_compute(const nabla_cpu_tiled_traits * ti, const struct nabla_compute_params * params,
                   struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    const int ith = params->ith;
    const int nth = params->nth;

    const nabla_from_float_t from_float = nabla_get_type_traits_cpu(NABLA_TYPE_Q8_K)->from_float;

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb10 = src1->nb[0];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    NABLA_UNUSED(ne00);

    NABLA_ASSERT(ne0 == ne01);
    NABLA_ASSERT(ne1 == ne11);
    NABLA_ASSERT(ne2 == ne12);
    NABLA_ASSERT(ne3 == ne13);
    // Activation rows must be contiguous because from_float reads them as plain arrays. The checks
    // on dst exclude a transposed or permuted result, which the float stride used for storing
    // would not describe.
    NABLA_ASSERT(nb10 == nabla_type_size(src1->type));
    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(nb0 <= nb1);
    NABLA_ASSERT(nb1 <= nb2);
    NABLA_ASSERT(nb2 <= nb3);

    size_t converted = 0;
    if (src1->type != NABLA_TYPE_Q8_K) {
        NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
        const size_t   row_size = nabla_row_size(NABLA_TYPE_Q8_K, ne10);
        // Conversion is split along the row in whole blocks, so threads share the work even for a
        // single row. With ne10 = 4096 and 3 threads the block ranges are 0-5, 5-10 and 10-16,
        // ends excluded. If there are more threads than blocks, some ranges are empty.
        const uint64_t b0       = ((uint64_t) ith * (uint64_t) ne10) / 256 / (uint64_t) nth;
        const uint64_t b1       = ((uint64_t) (ith + 1) * (uint64_t) ne10) / 256 / (uint64_t) nth;
        if (b1 > b0) {
            for (int64_t i13 = 0; i13 < ne13; ++i13) {
                for (int64_t i12 = 0; i12 < ne12; ++i12) {
                    for (int64_t i11 = 0; i11 < ne11; ++i11) {
                        const int64_t c = i11 + ne11 * (i12 + ne12 * i13);
                        const char *  x = (const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                         i13 * src1->nb[3] + 256 * b0 * nb10;
                        // Each thread writes its own blocks of each row. The factor 292 is used as
                        // the byte size of one q8_K block and has to stay equal to it.
                        from_float((const float *) x, (char *) params->wdata + c * row_size + 292 * b0,
                                   (int64_t) (b1 - b0) * 256);
                    }
                }
            }
        }
        // Computed by every thread, also by one that converted nothing, because it fixes where the
        // scratch begins.
        converted = nabla_row_size(NABLA_TYPE_Q8_K, nabla_nelements(src1));
    }

    // The counter starts at nth because chunks 0 to nth - 1 are taken directly through ith.
    if (ith == 0) {
        nabla_threadpool_chunk_set(params->threadpool, nth);
    }
    // No thread may go on before this point: tiles read rows converted by other threads, and the
    // counter must be set before the first claim.
    nabla_barrier(params->threadpool);

    const int64_t nr0 = ne0;
    const int64_t nr1 = ne1 * ne2 * ne3;
    int64_t       s   = 256;
    int64_t       nchunk0 = (nr0 + s - 1) / s;
    int64_t       nchunk1 = (nr1 + s - 1) / s;
    // Halves the chunk side until there are at least four chunks per thread or the side reaches
    // 16. For 1024 by 256 rows and 8 threads the counts are 4, 16, then 64, so it stops at side
    // 64.
    while (nchunk0 * nchunk1 < 4 * nth && s > 16) {
        s /= 2;
        nchunk0 = (nr0 + s - 1) / s;
        nchunk1 = (nr1 + s - 1) / s;
    }
    // Spreads the rows evenly instead of leaving a small last chunk: 300 rows at side 256 become
    // two chunks of 150.
    const int64_t dr0 = (nr0 + nchunk0 - 1) / nchunk0;
    const int64_t dr1 = (nr1 + nchunk1 - 1) / nchunk1;

    uint8_t * scratch = scratch_base(params, converted) + (size_t) ith * TILED_SCRATCH_SIZE;

    int64_t current = ith;
    while (current < nchunk0 * nchunk1) {
        const int64_t i0c = current % nchunk0;
        const int64_t i1c = current / nchunk0;
        tiled_tile(ti, params, dst, dr0 * i0c, std::min(dr0 * i0c + dr0, nr0), dr1 * i1c,
                   std::min(dr1 * i1c + dr1, nr1), scratch);
        // With at least as many threads as chunks, each chunk already has its own thread and the
        // counter is not needed.
        if (nth >= nchunk0 * nchunk1) {
            break;
        }
        current = nabla_threadpool_chunk_add(params->threadpool, 1);
    }
}

}  // namespace

bool nabla_cpu_tiled_mul_mat(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    // False means that nothing was computed and the caller has to take another path. The tests
    // depend on the node and use_ref, not on the thread index; that matters because tiled_compute
    // waits on a barrier which all threads must reach.
    if (params->use_ref) {
        return false;
    }
    if (!nabla_cpu_tiled_supported(dst->src[0], dst->src[1])) {
        return false;
    }
    // Counts the rows of one activation matrix, not the total over the outer dimensions.
    if (!nabla_cpu_tiled_mm_force(dst->src[1]->ne[1])) {
        return false;
    }
    tiled_compute(nabla_cpu_tiled_get_traits(dst->src[0]->type), params, dst);
    return true;
}

// ---------------------------------------------------------------------------------------------
// expert-indexed rows (MUL_MAT_ID)
// ---------------------------------------------------------------------------------------------

namespace {

void tiled_tile_id(const nabla_cpu_tiled_traits * ti, const struct nabla_tensor * dst, const uint8_t * expert_weights,
                   int64_t row0, int64_t first, int n_arows, const struct mmid_row_mapping * rows,
                   const void * const * arows, uint8_t * scratch) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t ne01    = src0->ne[1];
    const int64_t row_end = std::min(row0 + 64, ne01);
    const int     n_wrows = (int) (row_end - row0);
    float *       acc     = (float *) (scratch + TILED_ACC_OFFSET);

    for (int r = 0; r < n_wrows; ++r) {
        // Clears just the lanes that will be stored. Padding lanes may keep old sums, which
        // nabla_cpu_tiled_store_rows does not copy.
        memset(acc + (size_t) r * 256, 0, sizeof(float) * n_arows);
    }
    float * out[TILED_TILE_ROWS];
    for (int k = 0; k < n_arows; ++k) {
        const struct mmid_row_mapping & mp = rows[first + k];
        // The destination uses i1 as it stands, while tiled_compute_id reduces it modulo ne11 to
        // find the activation row.
        out[k] = (float *) ((char *) dst->data + mp.i1 * dst->nb[1] + mp.i2 * dst->nb[2] + row0 * dst->nb[0]);
    }
    const int64_t wstride = (int64_t) (src0->nb[1] / nabla_type_size(src0->type));
    tile_accumulate(ti, expert_weights + row0 * src0->nb[1], wstride, n_wrows, arows, n_arows, src0->ne[0], scratch);
    nabla_cpu_tiled_store_rows(acc, n_wrows, n_arows, 256, out);
}

void tiled_compute_id(const nabla_cpu_tiled_traits * ti, const struct nabla_compute_params * params,
                      struct nabla_tensor * dst, int64_t expert, int64_t n_mapped, const struct mmid_row_mapping * rows,
                      void * tiled_area) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const int ith = params->ith;
    const int nth = params->nth;

    const bool    in_place = src1->type == NABLA_TYPE_Q8_K;
    const size_t  row_size = nabla_row_size(NABLA_TYPE_Q8_K, src1->ne[0]);
    const int64_t ne11     = src1->ne[1];

    const uint8_t * expert_weights = (const uint8_t *) src0->data + expert * src0->nb[2];
    uint8_t *       scratch        = (uint8_t *) tiled_area + (size_t) ith * TILED_SCRATCH_SIZE;

    // Weight rows are divided statically in blocks of 64, so threads write different elements of
    // dst and need no counter. With 200 rows and 3 threads there are 4 blocks, shared out as 0, 1
    // and 2-3.
    const int64_t nblk    = (src0->ne[1] + 63) / 64;
    const int64_t b_start = ith * nblk / nth;
    const int64_t b_end   = (ith + 1) * nblk / nth;
    if (b_start >= b_end || n_mapped <= 0) {
        return;
    }

    const void * arows[TILED_TILE_ROWS];
    for (int64_t first = 0; first < n_mapped; first += 256) {
        // The activation table is built once per batch of up to 256 mapped rows and reused for all
        // of this thread's weight blocks.
        const int n_arows = (int) std::min<int64_t>(256, n_mapped - first);
        for (int k = 0; k < n_arows; ++k) {
            const struct mmid_row_mapping & mp = rows[first + k];
            // The modulo lets several destination rows read one activation row: with ne11 = 1,
            // destination rows 0 and 1 both use row 0.
            const int64_t i1 = mp.i1 % ne11;
            if (in_place) {
                arows[k] = (const char *) src1->data + i1 * src1->nb[1] + mp.i2 * src1->nb[2];
            } else {
                // Nothing is converted here, so unless src1 is already q8_K, wdata must hold the
                // complete converted rows before the call.
                arows[k] = (const char *) params->wdata + (i1 + ne11 * mp.i2) * row_size;
            }
        }
        for (int64_t b = b_start; b < b_end; ++b) {
            tiled_tile_id(ti, dst, expert_weights, 64 * b, first, n_arows, rows, arows, scratch);
        }
    }
}

}  // namespace

bool nabla_cpu_tiled_mul_mat_id(const struct nabla_compute_params * params, struct nabla_tensor * dst, int expert,
                                int64_t n_rows, const struct mmid_row_mapping * rows, void * wdata_cur) {
    if (params->use_ref) {
        return false;
    }
    if (!nabla_cpu_tiled_supported(dst->src[0], dst->src[1])) {
        return false;
    }
    // The count is that of the rows routed to this expert, so within one node some experts may be
    // handled here and others declined.
    if (!nabla_cpu_tiled_mm_force(n_rows)) {
        return false;
    }
    tiled_compute_id(nabla_cpu_tiled_get_traits(dst->src[0]->type), params, dst, expert, n_rows, rows, wdata_cur);
    return true;
}
