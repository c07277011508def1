#pragma once
// Quantized block formats: block records, block-size constants, the shared value tables, the
// lattice grids of the i-quant types and the small 8-bit float scale decoders.
//
// The records are the storage format of tensor data in memory and in model files, so their
// sizes are fixed: every record is checked against its byte size below. Multi-byte fields are
// little-endian (the only byte order this library runs on). f16 fields hold binary16 bit
// patterns.

#include "nabla-host-device.h"

#include <stdint.h>
#include <string.h>
#include <math.h>

// ---------------------------------------------------------------------------------------------
// block sizes
// ---------------------------------------------------------------------------------------------

#define QK4_0    32
#define QK4_1    32
#define QK5_0    32
#define QK5_1    32
#define QK8_0    32
#define QK8_1    32
#define QK4_NL   32
#define QK_MXFP4 32
#define QK_MXFP8 32
#define QK_NVFP4 64
#define QK2_0    64
#define QK1_0    128
#define QK_K     256

// offset added to the ternary rows of the iq1 family, with the sign stored per (sub-)group
#define IQ1_DELTA 0.125f

typedef uint16_t nabla_half;   // binary16 bit pattern (same type as nabla_fp16_t)

// ---------------------------------------------------------------------------------------------
// legacy 32-element types: byte j of qs holds element j (low nibble) and j + 16 (high nibble)
// ---------------------------------------------------------------------------------------------

typedef struct {
    nabla_half d;
    uint8_t    qs[QK4_0 / 2];
} block_q4_0;

typedef struct {
    nabla_half d;
    nabla_half m;
    uint8_t    qs[QK4_1 / 2];
} block_q4_1;

typedef struct {
    nabla_half d;
    uint8_t    qh[4];          // bit e = fifth bit of element e (u32, little-endian)
    uint8_t    qs[QK5_0 / 2];
} block_q5_0;

typedef struct {
    nabla_half d;
    nabla_half m;
    uint8_t    qh[4];
    uint8_t    qs[QK5_1 / 2];
} block_q5_1;

typedef struct {
    nabla_half d;
    int8_t     qs[QK8_0];
} block_q8_0;

typedef struct {
    nabla_half d;
    nabla_half s;              // d times the sum of the codes
    int8_t     qs[QK8_1];
} block_q8_1;

// ---------------------------------------------------------------------------------------------
// k-quants (256 elements)
// ---------------------------------------------------------------------------------------------

typedef struct {
    uint8_t    scales[QK_K / 16];   // low nibble scale, high nibble minimum, per 16 elements
    uint8_t    qs[QK_K / 4];
    nabla_half d;
    nabla_half dmin;
} block_q2_K;

typedef struct {
    uint8_t    hmask[QK_K / 8];
    uint8_t    qs[QK_K / 4];
    uint8_t    scales[12];          // sixteen 6-bit scales
    nabla_half d;
} block_q3_K;

typedef struct {
    nabla_half d;
    nabla_half dmin;
    uint8_t    scales[12];          // eight 6-bit scales and eight 6-bit minimums
    uint8_t    qs[QK_K / 2];
} block_q4_K;

typedef struct {
    nabla_half d;
    nabla_half dmin;
    uint8_t    scales[12];
    uint8_t    qh[QK_K / 8];
    uint8_t    qs[QK_K / 2];
} block_q5_K;

typedef struct {
    uint8_t    ql[QK_K / 2];
    uint8_t    qh[QK_K / 4];
    int8_t     scales[QK_K / 16];
    nabla_half d;
} block_q6_K;

typedef struct {
    float   d;
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16];
} block_q8_K;

// ---------------------------------------------------------------------------------------------
// i-quants
// ---------------------------------------------------------------------------------------------

typedef struct {
    nabla_half d;
    uint16_t   qs[QK_K / 8];        // per sub-block: 4 grid bytes, then a u32 of signs and scale
} block_iq2_xxs;

typedef struct {
    nabla_half d;
    uint16_t   qs[QK_K / 8];        // 9-bit grid index | 7-bit sign index << 9
    uint8_t    scales[QK_K / 32];
} block_iq2_xs;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK_K / 4];        // 32 low index bytes, then 32 sign bytes
    uint8_t    qh[QK_K / 32];
    uint8_t    scales[QK_K / 32];
} block_iq2_s;

typedef struct {
    nabla_half d;
    uint8_t    qs[3 * QK_K / 8];    // 64 grid bytes, then 8 u32 of signs and scale
} block_iq3_xxs;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK_K / 4];
    uint8_t    qh[QK_K / 32];
    uint8_t    signs[QK_K / 8];
    uint8_t    scales[QK_K / 64];
} block_iq3_s;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK_K / 8];
    uint16_t   qh[QK_K / 32];
} block_iq1_s;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK_K / 8];
    uint8_t    qh[QK_K / 32];
    uint8_t    scales[QK_K / 64];
} block_iq1_xs;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK_K / 8];
    uint8_t    qh[QK_K / 32];
} block_iq1_xxs;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK_K / 8];
    uint8_t    scales[QK_K / 64];
} block_iq1_xxxs;

// The f16 scale of iq1_m has no field: its 16 bits are the top nibbles of the four scale words.
typedef struct {
    uint8_t qs[QK_K / 8];
    uint8_t qh[QK_K / 16];
    uint8_t scales[QK_K / 32];      // four u16 words sc0..sc3
} block_iq1_m;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK4_NL / 2];
} block_iq4_nl;

typedef struct {
    nabla_half d;
    uint16_t   scales_h;
    uint8_t    scales_l[QK_K / 64];
    uint8_t    qs[QK_K / 2];
} block_iq4_xs;

// ---------------------------------------------------------------------------------------------
// ternary types
// ---------------------------------------------------------------------------------------------

typedef struct {
    uint8_t    qs[(QK_K - 4 * QK_K / 64) / 5];   // 48 bytes of 5 base-3 digits
    uint8_t    qh[QK_K / 64];                    // 4 bytes of 4 base-3 digits
    nabla_half d;
} block_tq1_0;

typedef struct {
    uint8_t    qs[QK_K / 4];
    nabla_half d;
} block_tq2_0;

// ---------------------------------------------------------------------------------------------
// floating-point micro-block types and low-bit symmetric types
// ---------------------------------------------------------------------------------------------

typedef struct {
    uint8_t e;                      // E8M0 exponent
    uint8_t qs[QK_MXFP4 / 2];
} block_mxfp4;

typedef struct {
    uint8_t d[QK_NVFP4 / 16];       // unsigned E4M3 scale per 16 elements
    uint8_t qs[QK_NVFP4 / 2];
} block_nvfp4;

typedef struct {
    uint8_t e;                      // E8M0 exponent
    uint8_t qs[QK_MXFP8];           // E4M3 values
} block_mxfp8;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK1_0 / 8];
} block_q1_0;

typedef struct {
    nabla_half d;
    uint8_t    qs[QK2_0 / 4];
} block_q2_0;

#ifdef __cplusplus
#define NABLA_BLOCK_SIZE_CHECK(type, bytes) static_assert(sizeof(type) == (bytes), "wrong size of " #type)
#else
#define NABLA_BLOCK_SIZE_CHECK(type, bytes) _Static_assert(sizeof(type) == (bytes), "wrong size of " #type)
#endif

NABLA_BLOCK_SIZE_CHECK(block_q4_0, 18);
NABLA_BLOCK_SIZE_CHECK(block_q4_1, 20);
NABLA_BLOCK_SIZE_CHECK(block_q5_0, 22);
NABLA_BLOCK_SIZE_CHECK(block_q5_1, 24);
NABLA_BLOCK_SIZE_CHECK(block_q8_0, 34);
NABLA_BLOCK_SIZE_CHECK(block_q8_1, 36);
NABLA_BLOCK_SIZE_CHECK(block_q2_K, 84);
NABLA_BLOCK_SIZE_CHECK(block_q3_K, 110);
NABLA_BLOCK_SIZE_CHECK(block_q4_K, 144);
NABLA_BLOCK_SIZE_CHECK(block_q5_K, 176);
NABLA_BLOCK_SIZE_CHECK(block_q6_K, 210);
NABLA_BLOCK_SIZE_CHECK(block_q8_K, 292);
NABLA_BLOCK_SIZE_CHECK(block_iq2_xxs, 66);
NABLA_BLOCK_SIZE_CHECK(block_iq2_xs, 74);
NABLA_BLOCK_SIZE_CHECK(block_iq2_s, 82);
NABLA_BLOCK_SIZE_CHECK(block_iq3_xxs, 98);
NABLA_BLOCK_SIZE_CHECK(block_iq3_s, 110);
NABLA_BLOCK_SIZE_CHECK(block_iq1_s, 50);
NABLA_BLOCK_SIZE_CHECK(block_iq1_xs, 46);
NABLA_BLOCK_SIZE_CHECK(block_iq1_xxs, 42);
NABLA_BLOCK_SIZE_CHECK(block_iq1_xxxs, 38);
NABLA_BLOCK_SIZE_CHECK(block_iq1_m, 56);
NABLA_BLOCK_SIZE_CHECK(block_iq4_nl, 18);
NABLA_BLOCK_SIZE_CHECK(block_iq4_xs, 136);
NABLA_BLOCK_SIZE_CHECK(block_tq1_0, 54);
NABLA_BLOCK_SIZE_CHECK(block_tq2_0, 66);
NABLA_BLOCK_SIZE_CHECK(block_mxfp4, 17);
NABLA_BLOCK_SIZE_CHECK(block_nvfp4, 36);
NABLA_BLOCK_SIZE_CHECK(block_mxfp8, 33);
NABLA_BLOCK_SIZE_CHECK(block_q1_0, 18);
NABLA_BLOCK_SIZE_CHECK(block_q2_0, 18);

// ---------------------------------------------------------------------------------------------
// shared value tables
// ---------------------------------------------------------------------------------------------

#ifdef __cplusplus
#define NABLA_TABLE inline constexpr
#else
#define NABLA_TABLE static const
#endif

// The initializers are macros so that the CUDA kernels' constant copies (nvcc cannot read host
// tables from device code) are made from the same text.

// clang-format off
// levels of iq4_nl and iq4_xs
#define NABLA_KVALUES_IQ4NL_INIT { \
    -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113, \
}
NABLA_TABLE int8_t kvalues_iq4nl[16] = NABLA_KVALUES_IQ4NL_INIT;

// doubled E2M1 values; bit 3 of the code is the sign
#define NABLA_KVALUES_FP4_INIT { \
    0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12, \
}
NABLA_TABLE int8_t kvalues_fp4[16] = NABLA_KVALUES_FP4_INIT;

// entry i = i | parity(i) << 7: 7 stored bits give 8 signs with an even number of negatives
#define NABLA_KSIGNS_IQ2XS_INIT { \
      0, 129, 130,   3, 132,   5,   6, 135, 136,   9,  10, 139,  12, 141, 142,  15, \
    144,  17,  18, 147,  20, 149, 150,  23,  24, 153, 154,  27, 156,  29,  30, 159, \
    160,  33,  34, 163,  36, 165, 166,  39,  40, 169, 170,  43, 172,  45,  46, 175, \
     48, 177, 178,  51, 180,  53,  54, 183, 184,  57,  58, 187,  60, 189, 190,  63, \
    192,  65,  66, 195,  68, 197, 198,  71,  72, 201, 202,  75, 204,  77,  78, 207, \
     80, 209, 210,  83, 212,  85,  86, 215, 216,  89,  90, 219,  92, 221, 222,  95, \
     96, 225, 226,  99, 228, 101, 102, 231, 232, 105, 106, 235, 108, 237, 238, 111, \
    240, 113, 114, 243, 116, 245, 246, 119, 120, 249, 250, 123, 252, 125, 126, 255, \
}
// clang-format on
NABLA_TABLE uint8_t ksigns_iq2xs[128] = NABLA_KSIGNS_IQ2XS_INIT;

NABLA_TABLE uint8_t kmask_iq2xs[8] = { 1, 2, 4, 8, 16, 32, 64, 128 };

// byte j of entry i is 0xFF when bit j of ksigns_iq2xs[i] is set: sign masks for vector code
extern const uint64_t ksigns64[128];

// ---------------------------------------------------------------------------------------------
// lattice grids (generated into nabla-quant-grid-tables.cpp by scripts/gen-quant-grids.py)
// ---------------------------------------------------------------------------------------------
//
// Byte j of a row is the value of field j of the row's code. The iq2 rows hold 8, 25 or 43;
// the iq1 rows hold the signed bytes -1, 0, +1; the iq3 rows hold 4 bytes.

extern const uint16_t iq2xxs_grid_codes[256];
extern const uint16_t iq2xs_grid_codes[512];
extern const uint16_t iq2s_grid_codes[1024];
extern const uint16_t iq1s_grid_codes[2048];
extern const uint16_t iq3xxs_grid_codes[256];
extern const uint16_t iq3s_grid_codes[512];

extern const uint64_t iq2xxs_grid[256];
extern const uint64_t iq2xs_grid[512];
extern const uint64_t iq2s_grid[1024];
extern const uint64_t iq1s_grid[2048];
extern const uint32_t iq3xxs_grid[256];
extern const uint32_t iq3s_grid[512];

// subsets of iq1s_grid in its order: iq1_xxxs_grid ⊂ iq1_xxs_grid ⊂ iq1_xs_grid ⊂ iq1s_grid
extern const uint64_t iq1_xs_grid[1024];
extern const uint64_t iq1_xxs_grid[512];
extern const uint64_t iq1_xxxs_grid[256];

// ---------------------------------------------------------------------------------------------
// packed field readers: block fields at any alignment, bytes of a grid row
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE static inline uint16_t nabla_load_u16(const void * p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

NABLA_HOST_DEVICE static inline uint32_t nabla_load_u32(const void * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline int64_t nabla_load_i64(const void * p) {
    int64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// byte j of a packed grid row
NABLA_HOST_DEVICE static inline uint8_t nabla_grid_byte(uint64_t row, int j) { return (uint8_t) (row >> (8 * j)); }

// ---------------------------------------------------------------------------------------------
// scale and element encodings (the decoders are host-device: CUDA kernels decode with them)
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE static inline float nabla_bits_to_fp32(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

NABLA_HOST_DEVICE static inline uint32_t nabla_fp32_to_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// E8M0: 2^(x - 127); 0 gives the subnormal 2^-127 and 255 a quiet NaN.
NABLA_HOST_DEVICE static inline float nabla_e8m0_to_fp32(uint8_t x) {
    uint32_t bits = x == 0 ? 0x00400000u : x == 255 ? 0x7FC00000u : (uint32_t) x << 23;
    return nabla_bits_to_fp32(bits);
}

// Half of the E8M0 value, 2^(x - 128), finite for every byte (the mxfp4 scale).
NABLA_HOST_DEVICE static inline float nabla_e8m0_to_fp32_half(uint8_t x) {
    uint32_t bits = x < 2 ? (0x00200000u << x) : ((uint32_t) x - 1) << 23;
    return nabla_bits_to_fp32(bits);
}

// E4M3 with sign; 0x7F and 0xFF are NaN (returned as the positive quiet NaN).
NABLA_HOST_DEVICE static inline float nabla_fp8_e4m3_to_fp32(uint8_t x) {
    const uint32_t e = (x >> 3) & 15;
    const uint32_t m = x & 7;
    if (e == 15 && m == 7) {
        return nabla_bits_to_fp32(0x7FC00000u);
    }
    // exact in single precision: at most 4 significant bits times a power of two
    float v = e == 0 ? (float) m * (1.0f / 512.0f) : ldexpf((float) (m + 8), (int) e - 10);
    return (x & 0x80) ? -v : v;
}

// Unsigned E4M3 of the nvfp4 scales: bit 7 is ignored, 0x00 and 0x7F are 0.
NABLA_HOST_DEVICE static inline float nabla_ue4m3_to_fp32(uint8_t x) {
    x &= 0x7F;
    if (x == 0 || x == 0x7F) {
        return 0.0f;
    }
    return nabla_fp8_e4m3_to_fp32(x);
}

// Nearest integer with ties to even, for values whose floor fits an int.
static inline int nabla_round_half_even(float x) {
    const float fl = floorf(x);
    int r = (int) fl;
    const float frac = x - fl;
    if (frac > 0.5f || (frac == 0.5f && (r & 1))) {
        r++;
    }
    return r;
}

// E4M3 encoding of a float: NaN -> 0x7F, saturates at 448 (0x7E) with the sign kept.
static inline uint8_t nabla_fp32_to_fp8_e4m3(float a) {
    if (isnan(a)) {
        return 0x7F;
    }
    const uint8_t sign = signbit(a) ? 0x80 : 0x00;
    const float v = fabsf(a);
    if (v == 0.0f) {
        return sign;
    }
    if (v >= 448.0f) {
        return sign | 0x7E;
    }
    if (v < 0.015625f) {   // below 2^-6: subnormal, steps of 2^-9
        return sign | (uint8_t) nabla_round_half_even(v * 512.0f);
    }
    int x;
    const float f = frexpf(v, &x);    // v = f * 2^x, 0.5 <= f < 1
    int M = nabla_round_half_even((2.0f * f - 1.0f) * 8.0f);
    int E = x + 6;
    if (M == 8) {
        M = 0;
        E++;
    }
    if (E > 15 || (E == 15 && M > 6)) {
        return sign | 0x7E;
    }
    return sign | (uint8_t) (E << 3 | M);
}
