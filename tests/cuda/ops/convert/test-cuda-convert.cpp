// The CUDA conversions without a GPU: the fast division, the block decoders and the per-thread
// value maps of the kernels run on the host against the CPU dequantizers, the device tables
// against the host tables, and the getters against the family table.
#include "abort-capture.h"
#include "core/cuda-arch.h"
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-convert-plan.h"
#include "ops/convert/cuda-convert-threads.h"
#include "ops/convert/cuda-convert.h"
#include "quant/nabla-quants.h"
#include "seeded-quant-blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Copies the bytes instead of casting the pointer, which strict aliasing would not allow.
// Comparing the results tells +0 from -0 and compares NaNs by payload, neither of which == on
// floats can do.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Distance in units in the last place between two finite floats of the same sign (or zeros).
int64_t ulp_distance(float a, float b) {
    if (a == b) {
        return 0;
    }
    // Maps a float to an integer that grows by one with each representable value, across zero as
    // well. Raw negative floats count away from INT32_MIN, so the key flips them: -0.0
    // (0x80000000) gives 0 and the smallest negative subnormal (0x80000001) gives -1. The keys are
    // 64 bits wide because two of opposite sign can differ by nearly 2^32.
    auto key = [](float f) {
        const int32_t i = (int32_t) bits_of(f);
        return i < 0 ? (int64_t) INT32_MIN - i : (int64_t) i;
    };
    return std::llabs(key(a) - key(b));
}

// Runs every thread of a launch on the host (the kernels' positions, in launch order).
template <typename F> void for_each_thread(uint3 grid, uint3 block, F && f) {
    // Blocks form the outer loops and threads the inner ones, with x fastest in both. Each call of
    // f runs to its end before the next starts, so this suits only kernels whose threads do not
    // wait for each other. A kernel with a staging phase needs one loop per phase, as in
    // run_q8_0_f16.
    for (uint32_t bz = 0; bz < grid.z; ++bz)
        for (uint32_t by = 0; by < grid.y; ++by)
            for (uint32_t bx = 0; bx < grid.x; ++bx)
                for (uint32_t tz = 0; tz < block.z; ++tz)
                    for (uint32_t ty = 0; ty < block.y; ++ty)
                        for (uint32_t tx = 0; tx < block.x; ++tx) {
                            f(nabla_cuda_pos{{bx, by, bz}, {tx, ty, tz}, grid, block});
                        }
}

// Records what a launch writes: every index once, and the value.
struct write_log {
    // The values start at 0.0, which is also a valid result, so a missing write can't be seen
    // here. The counts are what reveal it.
    std::vector<float> values;
    std::vector<int> count;
    explicit write_log(int64_t n) : values(n, 0.0f), count(n, 0) {}
    void put(int64_t i, float v) {
        // A failed ASSERT returns from put alone: the bad index is reported, nothing is stored
        // outside the vectors, and the launch goes on with its next thread. ASSERT macros compile
        // only in functions that return void, which is why put and expect_each_once do.
        ASSERT_GE(i, 0);
        ASSERT_LT(i, (int64_t) values.size());
        values[i] = v;
        count[i]++;
    }
    void expect_each_once(const std::string & what) const {
        // A count of 0 is a value no thread produced, and 2 or more means threads overlap, which
        // on a GPU would be a race even if both wrote the same number.
        for (size_t i = 0; i < count.size(); ++i) {
            ASSERT_EQ(count[i], 1) << what << ": index " << i;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// fast division
// ---------------------------------------------------------------------------------------------

TEST(CudaFastdiv, Triples) {
    struct row {
        uint64_t d;
        uint32_t x, y, z;
    };
    // The rows fit y = ceil(log2 d), x = floor(2^32 * (2^y - d) / d) + 1 and z = d. For d = 7, y
    // is 3 and x is floor(2^32 / 7) + 1 = 613566757. A power of two makes the product zero, so its
    // x is 1.
    const row rows[] = {
        {1, 1, 0, 1},
        {2, 1, 1, 2},
        {3, 1431655766u, 2, 3},
        {7, 613566757u, 3, 7},
        {10, 2576980378u, 4, 10},
        {4096, 1, 12, 4096},
        {4097, 4292870656u, 13, 4097},
        {2147483647u, 3, 31, 2147483647u},
        {2147483648u, 1, 31, 2147483648u},
    };
    for (const row & r : rows) {
        const uint3 t = nabla_cuda_fastdiv_init(r.d);
        EXPECT_EQ(t.x, r.x) << r.d;
        EXPECT_EQ(t.y, r.y) << r.d;
        EXPECT_EQ(t.z, r.z) << r.d;
    }
    // Worked through for 100 / 7: the high 32 bits of 100 * 613566757 are 14, (14 + 100) >> 3 is
    // 14, and the remainder is 100 - 14 * 7 = 2.
    const uint3 seven = nabla_cuda_fastdiv_init(7);
    EXPECT_EQ(nabla_cuda_fastdiv(100, seven), 14u);
    EXPECT_EQ(nabla_cuda_fastmodulo(100, seven), 2u);
    // the sum of the high product and n passes 32 bits here
    EXPECT_EQ(nabla_cuda_fastdiv(4294967295u, seven), 613566756u);
    EXPECT_EQ(nabla_cuda_fastdiv(2147483648u, nabla_cuda_fastdiv_init(3)), 715827882u);
}

TEST(CudaFastdiv, RandomDivisorsAndNumerators) {
    std::mt19937_64 rng(199);
    for (int i = 0; i < 200000; ++i) {
        // A third of the divisors are drawn from 1 to 64, which a uniform draw would almost never
        // hit. The others reach up to 2^31, the largest divisor that fastdiv_init accepts.
        const uint64_t d = i % 3 == 0 ? 1 + rng() % 64 : 1 + rng() % 2147483648ull;
        // Every fifth numerator lies within 1000 of the 32-bit maximum, where adding the high
        // product to n is most likely to need a 33rd bit.
        const uint32_t n = i % 5 == 0 ? 4294967295u - (uint32_t) (rng() % 1000) : (uint32_t) rng();
        const uint3 t = nabla_cuda_fastdiv_init(d);
        ASSERT_EQ(nabla_cuda_fastdiv(n, t), n / d) << "n " << n << " d " << d;
        ASSERT_EQ(nabla_cuda_fastmodulo(n, t), n % d) << "n " << n << " d " << d;
    }
}

TEST(CudaFastdiv, RejectedDivisors) {
    struct row {
        uint64_t d;
        const char * message;
    };
    // The three rows hit three different checks. 2^31 itself is valid (see Triples), so 2^31 + 1
    // is the first divisor past the limit, while 2^32 no longer fits 32 bits and has to be
    // reported by the range check instead.
    const row rows[] = {
        {0, "NABLA_ASSERT(d_64 != 0) failed"},
        {2147483649ull, "undefined behavior in fastdiv"},
        {4294967296ull, "NABLA_ASSERT(d_64 <= std::numeric_limits<uint32_t>::max()) failed"},
    };
    for (const row & r : rows) {
        // Checking the message as well as the abort makes sure that the intended check fired, and
        // not another one that also stops the process.
        const auto res = tarn_test::run_expect_abort([&] { (void) nabla_cuda_fastdiv_init(r.d); });
        EXPECT_TRUE(res.aborted) << r.d;
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, r.message)) << res.err;
    }
}

// ---------------------------------------------------------------------------------------------
// device tables
// ---------------------------------------------------------------------------------------------

TEST(CudaQuantTables, DeviceCopiesEqualTheHostTables) {
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(nabla_cuda_kvalues_iq4nl[i], kvalues_iq4nl[i]);
        EXPECT_EQ(nabla_cuda_kvalues_fp4[i], kvalues_fp4[i]);
    }
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(nabla_cuda_ksigns_iq2xs[i], ksigns_iq2xs[i]);
    }
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(nabla_cuda_iq2xxs_grid[i], iq2xxs_grid[i]) << i;
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ(nabla_cuda_iq2xs_grid[i], iq2xs_grid[i]) << i;
    for (int i = 0; i < 1024; ++i)
        EXPECT_EQ(nabla_cuda_iq2s_grid[i], iq2s_grid[i]) << i;
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(nabla_cuda_iq3xxs_grid[i], iq3xxs_grid[i]) << i;
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ(nabla_cuda_iq3s_grid[i], iq3s_grid[i]) << i;
    // These grids differ in layout between the two sides: the device packs eight values into 32
    // bits at four bits each, the host spends a byte on each value in 64 bits. They have to be
    // compared value by value.
    struct packed {
        const char * name;
        const uint32_t * gpu;
        const uint64_t * host;
        int n;
    };
    const packed grids[] = {
        {"iq1s", nabla_cuda_iq1s_grid, iq1s_grid, 2048},
        {"iq1_xs", nabla_cuda_iq1_xs_grid, iq1_xs_grid, 1024},
        {"iq1_xxs", nabla_cuda_iq1_xxs_grid, iq1_xxs_grid, 512},
        {"iq1_xxxs", nabla_cuda_iq1_xxxs_grid, iq1_xxxs_grid, 256},
    };
    for (const packed & g : grids) {
        for (int i = 0; i < g.n; ++i) {
            for (int j = 0; j < 8; ++j) {
                // Values 0 to 3 sit in the low nibbles of bytes 0 to 3 and values 4 to 7 in the
                // high nibbles of the same bytes, so j = 5 is read at bit 8 * 1 + 4 = 12. The
                // nibble holds the value plus one, which lets -1 be stored as 0.
                const int c = (g.gpu[i] >> (8 * (j % 4) + 4 * (j / 4))) & 15;
                ASSERT_EQ(c - 1, (int8_t) nabla_grid_byte(g.host[i], j)) << g.name << " row " << i << " value " << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// seeded blocks: random bytes with finite, moderate f16 scales
// ---------------------------------------------------------------------------------------------

// The blocks of k values of type t from seed, mxfp4 with every exponent byte.
std::vector<uint8_t> seeded_blocks(nabla_type t, int64_t k, uint32_t seed) {
    // k must be a multiple of the type's block size, since the division below would drop a partial
    // block without notice. The engine is created anew from the seed on each call, so a failing
    // case does not depend on which cases ran before it.
    std::mt19937 rng(seed);
    return tarn_test::seeded_blocks(t, k / nabla_blck_size(t), rng, false, true);
}

std::vector<float> cpu_reference(nabla_type t, const std::vector<uint8_t> & data, int64_t k) {
    std::vector<float> ref(k);
    nabla_get_type_traits(t)->to_float(data.data(), ref.data(), k);
    return ref;
}

void expect_values(const std::vector<float> & got, const std::vector<float> & ref, int64_t max_ulp,
                   const std::string & what) {
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        // Any NaN matches any NaN here, whatever its payload. With max_ulp 0 all other values must
        // agree bit for bit, so a zero of the wrong sign fails; with a tolerance, ulp_distance
        // treats both zeros as equal.
        if (std::isnan(ref[i])) {
            ASSERT_TRUE(std::isnan(got[i])) << what << " index " << i;
            continue;
        }
        if (max_ulp == 0) {
            ASSERT_EQ(bits_of(got[i]), bits_of(ref[i])) << what << " index " << i << ": " << got[i] << " vs " << ref[i];
        } else {
            ASSERT_LE(ulp_distance(got[i], ref[i]), max_ulp)
                << what << " index " << i << ": " << got[i] << " vs " << ref[i];
        }
    }
}

// ---------------------------------------------------------------------------------------------
// dedicated dequantizers (family D)
// ---------------------------------------------------------------------------------------------

template <int T> write_log run_dedicated(const std::vector<uint8_t> & data, int64_t k) {
    // The launch shape comes from the rule template, and the run-time lookup by type has to give
    // the same one. EXPECT is used because the function returns a value, so the ASSERT forms would
    // not compile.
    const nabla_cuda_dequant_shape shape = nabla_cuda_dequant_rule<T>::shape(k);
    EXPECT_EQ(shape.threads, nabla_cuda_dequant_shape_of((nabla_type) T, k).threads);
    EXPECT_EQ(shape.blocks, nabla_cuda_dequant_shape_of((nabla_type) T, k).blocks);
    write_log log(k);
    for (int64_t bx = 0; bx < shape.blocks; ++bx) {
        for (int t = 0; t < shape.threads; ++t) {
            // The rule gets the whole k and decides by itself which indices this thread owns. In
            // the last block some threads may own none, and the log shows whether they stayed
            // silent.
            nabla_cuda_dequant_rule<T>::run(data.data(), k, bx, t, [&](int64_t i, float v) { log.put(i, v); });
        }
    }
    return log;
}

// The function pointer hides the template argument, so one loop can go through rules that are
// separate instantiations.
struct dedicated_case {
    const char * name;
    nabla_type type;
    write_log (*run)(const std::vector<uint8_t> &, int64_t);
    // A fused multiply-add rounds once, a separate multiply and add round twice, so the two sides
    // may end on neighbouring floats.
    int64_t max_ulp;   // 1 for the fused d * q + m rule
};

// T is used three ways: as text for the name, as the enum value, and as the int template argument
// of run_dedicated.
#define NABLA_TEST_DEDICATED(T, ulp) \
    { #T, T, &run_dedicated < T>, ulp }

const dedicated_case dedicated_cases[] = {
    NABLA_TEST_DEDICATED(NABLA_TYPE_Q4_0, 0),     NABLA_TEST_DEDICATED(NABLA_TYPE_Q4_1, 1),
    NABLA_TEST_DEDICATED(NABLA_TYPE_Q2_K, 0),     NABLA_TEST_DEDICATED(NABLA_TYPE_Q3_K, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_Q4_K, 0),     NABLA_TEST_DEDICATED(NABLA_TYPE_Q5_K, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_Q6_K, 0),     NABLA_TEST_DEDICATED(NABLA_TYPE_IQ2_XXS, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_IQ2_XS, 0),   NABLA_TEST_DEDICATED(NABLA_TYPE_IQ2_S, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_IQ3_XXS, 0),  NABLA_TEST_DEDICATED(NABLA_TYPE_IQ3_S, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_IQ1_S, 0),    NABLA_TEST_DEDICATED(NABLA_TYPE_IQ1_M, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_IQ1_XS, 0),   NABLA_TEST_DEDICATED(NABLA_TYPE_IQ1_XXS, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_IQ1_XXXS, 0), NABLA_TEST_DEDICATED(NABLA_TYPE_IQ4_NL, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_IQ4_XS, 0),   NABLA_TEST_DEDICATED(NABLA_TYPE_MXFP4, 0),
    NABLA_TEST_DEDICATED(NABLA_TYPE_NVFP4, 0),
};

TEST(CudaDequant, DedicatedRulesMatchTheCpuAndWriteEachValueOnce) {
    // Counts the cases that were really run. Without it, a changed block size could make the skip
    // below drop cases while the test still passed.
    int ran = 0;
    for (const dedicated_case & c : dedicated_cases) {
        // 96 fills only part of one 256-value CUDA block, 512 fills two exactly, and 2880 is 11.25
        // of them, so the last block is partial. Types with 256 values per block can only run at
        // 512.
        for (int64_t k : {int64_t(96), int64_t(512), int64_t(2880)}) {
            if (k % nabla_blck_size(c.type) != 0) {
                continue;
            }
            // The three lengths never differ by a multiple of 1000, so each pair of type and
            // length gets a seed of its own.
            const auto data = seeded_blocks(c.type, k, (uint32_t) (1000 * c.type + k));
            const write_log log = c.run(data, k);
            const std::string what = std::string(c.name) + " k " + std::to_string(k);
            log.expect_each_once(what);
            expect_values(log.values, cpu_reference(c.type, data, k), c.max_ulp, what);
            ran++;
        }
    }
    EXPECT_EQ(ran, 21 + 4 + 4 + 1);   // every type at 512; the 32-value ones at 96 and 2880, nvfp4 at 2880
}

TEST(CudaDequant, DedicatedLaunchShapes) {
    struct row {
        const char * name;
        nabla_type type;
        int64_t k;
        int threads;
        int64_t blocks;
    };
    // Apart from nvfp4, the CUDA blocks here cover 256 values each, rounded up: 96 gives 1 and
    // 2880 gives 12. An nvfp4 CUDA block covers 64, so 128 values need 2. Zero threads and blocks
    // mean that the type has no dedicated rule.
    const row rows[] = {
        {"q4_0 of 96: one CUDA block", NABLA_TYPE_Q4_0, 96, 32, 1},
        {"mxfp4 of 2880: 12 CUDA blocks", NABLA_TYPE_MXFP4, 2880, 32, 12},
        {"iq4_xs of 512", NABLA_TYPE_IQ4_XS, 512, 32, 2},
        {"q2_K of 512", NABLA_TYPE_Q2_K, 512, 64, 2},
        {"q4_K of 512", NABLA_TYPE_Q4_K, 512, 32, 2},
        {"nvfp4 of 128", NABLA_TYPE_NVFP4, 128, 32, 2},
        {"q8_0 has none", NABLA_TYPE_Q8_0, 512, 0, 0},
    };
    for (const row & r : rows) {
        const nabla_cuda_dequant_shape s = nabla_cuda_dequant_shape_of(r.type, r.k);
        EXPECT_EQ(s.threads, r.threads) << r.name;
        EXPECT_EQ(s.blocks, r.blocks) << r.name;
    }
    // the last mxfp4 CUDA block writes only quant blocks 88 and 89
    const auto data = seeded_blocks(NABLA_TYPE_MXFP4, 2880, 5);
    int written = 0;
    for (int t = 0; t < 32; ++t) {
        // Block 11 starts at value 11 * 256 = 2816, which is quant block 88, and only 2880 - 2816
        // = 64 values remain. Threads whose share lies past k must not write at all.
        nabla_cuda_dequant_rule<NABLA_TYPE_MXFP4>::run(data.data(), 2880, 11, t, [&](int64_t i, float) {
            EXPECT_GE(i, 88 * 32);
            written++;
        });
    }
    EXPECT_EQ(written, 64);
}

TEST(CudaDequant, FloatScaleEdgeCases) {
    // mxfp4: scale byte 255 is 2^127 and 0 is 2^-128 (half the E8M0 value), as on the CPU
    block_mxfp4 mx[2] = {};
    mx[0].e = 255;
    mx[1].e = 0;
    for (int j = 0; j < 16; ++j) {
        mx[0].qs[j] = mx[1].qs[j] = 0x92;   // low nibble 2 (1.0), high nibble 9 (-0.5)
    }
    std::vector<float> got(64);
    for (int t = 0; t < 32; ++t) {
        nabla_cuda_dequant_rule<NABLA_TYPE_MXFP4>::run(mx, 64, 0, t, [&](int64_t i, float v) { got[i] = v; });
    }
    // The low nibbles give the first 16 values of a block and the high nibbles the last 16.
    // Because the scale is halved, the codes stand for doubled values: 2 for 1.0 and -1 for -0.5.
    // Twice 2^127 exceeds the float range, so the expected value here is infinity.
    EXPECT_EQ(got[0], std::ldexp(2.0f, 127));
    EXPECT_EQ(got[16], -std::ldexp(1.0f, 127));
    // 2^-127 and 2^-128 are below the smallest normal float, 2^-126. The test therefore also fails
    // if subnormal results are flushed to zero.
    EXPECT_EQ(got[32], std::ldexp(2.0f, -128));
    EXPECT_EQ(got[48], -std::ldexp(1.0f, -128));
    std::vector<float> ref(64);
    nabla_dequantize_row_mxfp4(mx, ref.data(), 64);
    expect_values(got, ref, 0, "mxfp4 scale edges");

    // nvfp4: the NaN codes of a scale byte make its 16 values zero
    block_nvfp4 nv = {};
    nv.d[0] = 0x7F;
    nv.d[1] = 0xFF;
    nv.d[2] = 0x38;   // 1.0
    nv.d[3] = 0xB8;   // bit 7 ignored: 1.0
    for (int j = 0; j < 32; ++j)
        nv.qs[j] = 0x77;   // 6.0 twice
    std::vector<float> v(64);
    for (int t = 0; t < 32; ++t) {
        nabla_cuda_dequant_rule<NABLA_TYPE_NVFP4>::run(&nv, 64, 0, t, [&](int64_t i, float x) { v[i] = x; });
    }
    // Each scale byte covers 16 values, so d[0] and d[1] govern 0 to 31. Comparing bits demands
    // +0; a -0 would pass an ordinary comparison with zero.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(bits_of(v[i]), 0u) << i;
    for (int i = 32; i < 64; ++i)
        EXPECT_EQ(v[i], 6.0f) << i;
}

TEST(CudaDequant, E4m3AllCodes) {
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i)
        codes[i] = (uint8_t) i;
    std::vector<float> ref(256);
    nabla_dequantize_row_f8_e4m3(codes.data(), ref.data(), 256);
    for (int i = 0; i < 256; ++i) {
        const float got = nabla_cuda_plain<NABLA_TYPE_F8_E4M3>::load(codes.data(), i);
        // Stricter than expect_values: the NaN codes must also give the same NaN bits as the CPU.
        EXPECT_EQ(bits_of(got), bits_of(ref[i])) << i;
    }
    EXPECT_TRUE(std::isnan(nabla_cuda_plain<NABLA_TYPE_F8_E4M3>::load(codes.data(), 0x7F)));
    EXPECT_TRUE(std::isnan(nabla_cuda_plain<NABLA_TYPE_F8_E4M3>::load(codes.data(), 0xFF)));
    // 0x80 is negative zero, checked by its bits because == would accept +0. The next two lines
    // pin the ends of the finite range: 0x01 is the smallest subnormal, 2^-6 / 8, and 0x7E the
    // largest finite value, 1.75 * 2^8 = 448.
    EXPECT_EQ(bits_of(nabla_cuda_plain<NABLA_TYPE_F8_E4M3>::load(codes.data(), 0x80)), 0x80000000u);
    EXPECT_EQ(nabla_cuda_plain<NABLA_TYPE_F8_E4M3>::load(codes.data(), 0x01), std::ldexp(1.0f, -9));
    EXPECT_EQ(nabla_cuda_plain<NABLA_TYPE_F8_E4M3>::load(codes.data(), 0x7E), 448.0f);
}

// ---------------------------------------------------------------------------------------------
// generic dequantizer (families G and C) and the q8_0 to f16 kernel (H)
// ---------------------------------------------------------------------------------------------

template <int T>
write_log run_generic(const std::vector<uint8_t> & data, int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne03,
                      int64_t s01, int64_t s02, int64_t s03) {
    // The 2 is the number of values that one thread decodes, so a CUDA block of 256 threads
    // handles up to 512 values of a row. The grid and the thread function must agree on it, or
    // values would be missed or written twice.
    const nabla_cuda_grid g = nabla_cuda_strided_grid(ne00, ne01, ne02, ne03, 2);
    // The last two dimensions are launched as one run of ne02 * ne03 planes. Dividing a plane
    // number by ne02 gives i03 and the remainder gives i02, hence the prepared divisor.
    const uint3 fd = nabla_cuda_fastdiv_init((uint64_t) ne02);
    write_log log(ne00 * ne01 * ne02 * ne03);
    for_each_thread(uint3{g.x, g.y, g.z}, uint3{256, 1, 1}, [&](const nabla_cuda_pos & pos) {
        // The strides s01 to s03 count quant blocks, not bytes or values. The output is dense
        // whatever the source strides are, which is why the log needs just the product of the
        // extents.
        nabla_cuda_dequantize_strided_thread<T>(pos, data.data(), ne00, ne01, ne02 * ne03, fd, s01, s02, s03,
                                                [&](int64_t i, float v) { log.put(i, v); });
    });
    return log;
}

struct generic_case {
    const char * name;
    nabla_type type;
    write_log (*run)(const std::vector<uint8_t> &, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
    int64_t max_ulp;
};

#define NABLA_TEST_GENERIC(T, ulp) \
    { #T, T, &run_generic < T>, ulp }

const generic_case generic_cases[] = {
    NABLA_TEST_GENERIC(NABLA_TYPE_Q4_0, 0), NABLA_TEST_GENERIC(NABLA_TYPE_Q4_1, 1),
    NABLA_TEST_GENERIC(NABLA_TYPE_Q5_0, 0), NABLA_TEST_GENERIC(NABLA_TYPE_Q5_1, 1),
    NABLA_TEST_GENERIC(NABLA_TYPE_Q8_0, 0), NABLA_TEST_GENERIC(NABLA_TYPE_Q1_0, 0),
    NABLA_TEST_GENERIC(NABLA_TYPE_Q2_0, 0),
};

TEST(CudaDequant, GenericPairDecodersMatchTheCpu) {
    for (const generic_case & c : generic_cases) {
        const int64_t qk = nabla_blck_size(c.type);
        // contiguous form (family C): one row, strides k / qk
        const int64_t k = 20 * 128;
        const auto data = seeded_blocks(c.type, k, 77 + c.type);
        const write_log cont = c.run(data, k, 1, 1, 1, k / qk, k / qk, k / qk);
        cont.expect_each_once(std::string(c.name) + " contiguous");
        expect_values(cont.values, cpu_reference(c.type, data, k), c.max_ulp, std::string(c.name) + " contiguous");
        // strided: 3 rows of 2 blocks, 3 blocks apart, in 2 x 2 planes (the planes 9 and 18 blocks apart)
        const int64_t ne00 = 2 * qk;
        const write_log nc = c.run(data, ne00, 3, 2, 1, 3, 9, 18);
        nc.expect_each_once(std::string(c.name) + " strided");
        const std::vector<float> all = cpu_reference(c.type, data, k);
        for (int64_t i02 = 0; i02 < 2; ++i02)
            for (int64_t i01 = 0; i01 < 3; ++i01)
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    // With 32-value blocks, i02 = 1, i01 = 2 and i00 = 5 read source value (9 + 6)
                    // * 32 + 5 = 485 and land at (3 + 2) * 64 + 5 = 325. The blocks skipped
                    // between rows hold other random data, so a wrong stride shows up as wrong
                    // values.
                    const int64_t src = (i02 * 9 + i01 * 3) * qk + i00;
                    const int64_t dst = (i02 * 3 + i01) * ne00 + i00;
                    ASSERT_LE(ulp_distance(nc.values[dst], all[src]), c.max_ulp) << c.name << " " << dst;
                }
    }
}

TEST(CudaDequant, StridedQ8_0RowsFourBlocksApart) {
    const auto data = seeded_blocks(NABLA_TYPE_Q8_0, 32 * 16, 9);
    const write_log log = run_generic<NABLA_TYPE_Q8_0>(data, 64, 4, 1, 1, 4, 16, 16);
    log.expect_each_once("q8_0 s01 = 4");
    const std::vector<float> all = cpu_reference(NABLA_TYPE_Q8_0, data, 32 * 16);
    // Row r consists of blocks 4r and 4r + 1, so the last row uses 12 and 13 and the two blocks
    // after each row must stay unread.
    const int blocks_read[] = {0, 1, 4, 5, 8, 9, 12, 13};
    for (int b = 0; b < 8; ++b) {
        for (int j = 0; j < 32; ++j) {
            EXPECT_EQ(log.values[32 * b + j], all[32 * blocks_read[b] + j]) << b << " " << j;
        }
    }
}

TEST(CudaDequant, GenericGridOfQ5_0Of96Values) {
    const nabla_cuda_grid g = nabla_cuda_strided_grid(96, 1, 1, 1, 2);
    EXPECT_EQ(g.x, 1u);
    EXPECT_EQ(g.y, 1u);
    EXPECT_EQ(g.z, 1u);
    const auto data = seeded_blocks(NABLA_TYPE_Q5_0, 96, 3);
    const uint3 fd = nabla_cuda_fastdiv_init(1);
    int writers = 0;
    // Goes through the threads by hand to see who writes, which the write log does not record. 96
    // values at two per thread need 48 threads, and the other 208 must do nothing.
    for (uint32_t t = 0; t < 256; ++t) {
        int wrote = 0;
        nabla_cuda_dequantize_strided_thread<NABLA_TYPE_Q5_0>(
            nabla_cuda_pos{{0, 0, 0}, {t, 0, 0}, {1, 1, 1}, {256, 1, 1}}, data.data(), 96, 1, 1, fd, 3, 3, 3,
            [&](int64_t, float) { wrote++; });
        writers += wrote > 0;
        EXPECT_EQ(wrote, t < 48 ? 2 : 0) << t;
    }
    EXPECT_EQ(writers, 48);
}

// Runs the q8_0 to f16 kernel's two phases on the host; returns the per-block value counts.
write_log run_q8_0_f16(const std::vector<uint8_t> & src, int64_t k, std::vector<int> * per_block) {
    // The two addresses are only numbers that are multiples of 64, not memory. The plan looks at
    // their alignment, and fixed values keep it independent of where the vectors happen to be
    // allocated.
    const nabla_cuda_q8_0_f16_plan plan = nabla_cuda_plan_q8_0_f16(k, (const void *) 64, (const void *) 64);
    write_log log(k);
    per_block->assign(plan.blocks, 0);
    for (int64_t bx = 0; bx < plan.blocks; ++bx) {
        // Stands in for the shared memory of one CUDA block. It is created anew for each block and
        // filled with 0xEE, so bytes that staging left alone can be recognised and nothing carries
        // over from the block before.
        std::vector<uint8_t> vals(NABLA_CUDA_Q8_0_F16_BYTES, 0xEE);
        for (uint32_t t = 0; t < 32; ++t) {
            const nabla_cuda_pos pos{{(uint32_t) bx, 0, 0}, {t, 0, 0}, {(uint32_t) plan.blocks, 1, 1}, {32, 1, 1}};
            plan.checked ? nabla_cuda_q8_0_f16_stage<true>(pos, src.data(), k, vals.data())
                         : nabla_cuda_q8_0_f16_stage<false>(pos, src.data(), k, vals.data());
        }
        // staging copies nothing from beyond the source's end
        const int64_t end = k / 32 * 34 - bx * NABLA_CUDA_Q8_0_F16_BYTES;
        for (int64_t b = std::max<int64_t>(end, 0); b < NABLA_CUDA_Q8_0_F16_BYTES; ++b) {
            EXPECT_EQ(vals[b], 0xEE) << "block " << bx << " byte " << b;
        }
        // This loop must stay separate from the staging loop: a thread may compute from bytes that
        // another thread staged, so all 32 have to finish the first phase before any starts the
        // second.
        for (uint32_t t = 0; t < 32; ++t) {
            const nabla_cuda_pos pos{{(uint32_t) bx, 0, 0}, {t, 0, 0}, {(uint32_t) plan.blocks, 1, 1}, {32, 1, 1}};
            // The kernel delivers values in pairs, for i and i + 1. Counting them per CUDA block
            // lets the test check how the work is split as well as the result.
            auto out2 = [&](int64_t i, float w0, float w1) {
                log.put(i, w0);
                log.put(i + 1, w1);
                (*per_block)[bx] += 2;
            };
            plan.checked ? nabla_cuda_q8_0_f16_compute<true>(pos, vals.data(), k, out2)
                         : nabla_cuda_q8_0_f16_compute<false>(pos, vals.data(), k, out2);
        }
    }
    return log;
}

TEST(CudaDequant, Q8_0ToF16SharedMemoryKernel) {
    struct row {
        const char * name;
        int64_t k;
        bool checked;
        std::vector<int> per_block;
    };
    // One CUDA block handles 2048 values. The checked variant is expected when k is not a multiple
    // of that, since the last block then has to stop early. A tail of 32 values leaves 34 bytes,
    // which is not a whole number of 4-byte words; 64 values leave 68, which is 17 words.
    const row rows[] = {
        {"4096 values: unchecked", 4096, false, {2048, 2048}},
        {"2080 values: checked, the second block writes 32 and stages a partial word", 2080, true, {2048, 32}},
        {"2112 values: checked, the last block ends on a whole word", 2112, true, {2048, 64}},
    };
    for (const row & r : rows) {
        const nabla_cuda_q8_0_f16_plan plan = nabla_cuda_plan_q8_0_f16(r.k, (const void *) 64, (const void *) 64);
        EXPECT_FALSE(plan.generic) << r.name;
        EXPECT_EQ(plan.checked, r.checked) << r.name;
        // the source ends exactly where the data does
        const auto src = seeded_blocks(NABLA_TYPE_Q8_0, r.k, 11);
        ASSERT_EQ((int64_t) src.size(), r.k / 32 * 34);
        std::vector<int> per_block;
        const write_log log = run_q8_0_f16(src, r.k, &per_block);
        log.expect_each_once(r.name);
        EXPECT_EQ(per_block, r.per_block) << r.name;
        // the same values as family C
        const write_log generic = run_generic<NABLA_TYPE_Q8_0>(src, r.k, 1, 1, 1, r.k / 32, r.k / 32, r.k / 32);
        expect_values(log.values, generic.values, 0, r.name);
    }
    // These lines pin when the plan falls back to the generic kernel: from 2^32 values on, though
    // 2048 fewer are still accepted, and when an address such as 66 is not a multiple of 4.
    EXPECT_TRUE(nabla_cuda_plan_q8_0_f16(int64_t(1) << 32, (const void *) 64, (const void *) 64).generic);
    EXPECT_TRUE(nabla_cuda_plan_q8_0_f16(4096, (const void *) 66, (const void *) 64).generic);
    EXPECT_FALSE(nabla_cuda_plan_q8_0_f16((int64_t(1) << 32) - 2048, (const void *) 64, (const void *) 64).generic);
}

// ---------------------------------------------------------------------------------------------
// plain conversions (families V and S)
// ---------------------------------------------------------------------------------------------

TEST(CudaConvert, VectorPathNeedsCountAndAlignment) {
    alignas(64) static float src[64];
    alignas(64) static uint16_t dst[64];
    // The count of 4096 is far larger than the arrays, so the check may only look at the count and
    // the addresses and must not touch the elements.
    EXPECT_TRUE(nabla_cuda_convert_vec4_applies(4096, src, 4, dst, 2));
    // Ten is not a multiple of four. The lines below move one pointer at a time: four floats need
    // 16-byte alignment and src + 1 is 4 bytes off; four 16-bit values need 8, so dst + 2 fails
    // and dst + 4 passes.
    EXPECT_FALSE(nabla_cuda_convert_vec4_applies(10, src, 4, dst, 2));
    EXPECT_FALSE(nabla_cuda_convert_vec4_applies(4096, src + 1, 4, dst, 2));
    EXPECT_FALSE(nabla_cuda_convert_vec4_applies(4096, src, 4, dst + 2, 2));
    EXPECT_TRUE(nabla_cuda_convert_vec4_applies(4096, src, 4, dst + 4, 2));
}

TEST(CudaConvert, StridedPlainCoversLargeExtents) {
    struct row {
        const char * name;
        int64_t ne00, ne01, ne02, ne03;
    };
    // CUDA allows at most 65535 blocks in y and z of a launch, so 70000 rows or planes cannot get
    // one block each along those axes. The second row reaches 70000 only as 350 * 200, which also
    // exercises the split of the plane number.
    const row rows[] = {
        {"70000 rows", 1, 70000, 1, 1},
        {"70000 planes", 1, 1, 350, 200},
        {"300 wide, 3 x 5 x 7", 300, 3, 5, 7},
    };
    for (const row & r : rows) {
        const int64_t n = r.ne00 * r.ne01 * r.ne02 * r.ne03;
        // source rows padded by 3 elements, planes by 1 row
        const int64_t s01 = r.ne00 + 3, s02 = s01 * (r.ne01 + 1), s03 = s02 * r.ne02;
        std::vector<uint16_t> src(s03 * r.ne03);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = (uint16_t) (0x3C00 + i % 1024);   // f16 1 .. 2
        const nabla_cuda_grid g = nabla_cuda_strided_grid(r.ne00, r.ne01, r.ne02, r.ne03, 1);
        EXPECT_LE(g.y, 65535u);
        EXPECT_LE(g.z, 65535u);
        const uint3 fd = nabla_cuda_fastdiv_init((uint64_t) r.ne02);
        write_log log(n);
        for_each_thread(uint3{g.x, g.y, g.z}, uint3{256, 1, 1}, [&](const nabla_cuda_pos & pos) {
            nabla_cuda_convert_strided_thread<NABLA_TYPE_F16>(pos, src.data(), r.ne00, r.ne01, r.ne02 * r.ne03, fd, s01,
                                                              s02, s03, [&](int64_t i, float v) { log.put(i, v); });
        });
        log.expect_each_once(r.name);
        int64_t i = 0;
        // i follows the dense output, while s is worked out from the padded strides without the
        // fast division, so the two paths to the source element are independent.
        for (int64_t i03 = 0; i03 < r.ne03; ++i03)
            for (int64_t i02 = 0; i02 < r.ne02; ++i02)
                for (int64_t i01 = 0; i01 < r.ne01; ++i01)
                    for (int64_t i00 = 0; i00 < r.ne00; ++i00, ++i) {
                        const int64_t s = i03 * s03 + i02 * s02 + i01 * s01 + i00;
                        ASSERT_EQ(log.values[i], nabla_fp16_to_fp32(src[s])) << r.name << " " << i;
                    }
    }
}

// ---------------------------------------------------------------------------------------------
// getters
// ---------------------------------------------------------------------------------------------

TEST(CudaConvert, GettersFollowTheFamilyTable) {
    using family = nabla_cuda_convert_family;
    // Each row holds the expected family per destination, first for a contiguous source and then,
    // in the _nc column, for a strided one. A type paired with itself has none, as with f16 to
    // f16.
    struct row {
        nabla_type type;
        family f16, f16_nc, bf16, bf16_nc, f32, f32_nc;
    };
    const family V = family::V, S = family::S, G = family::G, C = family::C, D = family::D, H = family::H,
                 N = family::none;
    const row rows[] = {
        {NABLA_TYPE_F32, V, S, V, S, N, N},    {NABLA_TYPE_F16, N, N, V, S, V, S},
        {NABLA_TYPE_BF16, V, S, N, N, V, S},   {NABLA_TYPE_F8_E4M3, V, S, V, S, V, S},
        {NABLA_TYPE_Q4_0, D, G, D, G, D, G},   {NABLA_TYPE_Q4_1, D, G, D, G, D, G},
        {NABLA_TYPE_Q5_0, C, G, C, G, C, G},   {NABLA_TYPE_Q5_1, C, G, C, G, C, G},
        {NABLA_TYPE_Q1_0, C, G, C, G, C, G},   {NABLA_TYPE_Q2_0, C, G, C, G, C, G},
        {NABLA_TYPE_Q8_0, H, G, C, G, C, G},   {NABLA_TYPE_Q2_K, D, N, D, N, D, N},
        {NABLA_TYPE_Q6_K, D, N, D, N, D, N},   {NABLA_TYPE_IQ1_XXXS, D, N, D, N, D, N},
        {NABLA_TYPE_IQ4_XS, D, N, D, N, D, N}, {NABLA_TYPE_MXFP4, D, N, D, N, D, N},
        {NABLA_TYPE_NVFP4, D, N, D, N, D, N},  {NABLA_TYPE_Q8_1, N, N, N, N, N, N},
        {NABLA_TYPE_Q8_K, N, N, N, N, N, N},   {NABLA_TYPE_TQ1_0, N, N, N, N, N, N},
        {NABLA_TYPE_TQ2_0, N, N, N, N, N, N},  {NABLA_TYPE_MXFP8, N, N, N, N, N, N},
        {NABLA_TYPE_I8, N, N, N, N, N, N},     {NABLA_TYPE_I16, N, N, N, N, N, N},
        {NABLA_TYPE_I32, N, N, N, N, N, N},    {NABLA_TYPE_I64, N, N, N, N, N, N},
        {NABLA_TYPE_F64, N, N, N, N, N, N},
    };
    for (const row & r : rows) {
        const char * name = nabla_type_name(r.type);
        // The last argument is the device's compute capability. Of the rows below, q8_0 to f16
        // depends on it: 890 is high enough for H, and the checks at the end of the test cover the
        // other outcome.
        EXPECT_EQ(nabla_cuda_convert_choice(r.type, NABLA_TYPE_F16, false, 890), r.f16) << name;
        EXPECT_EQ(nabla_cuda_convert_choice(r.type, NABLA_TYPE_F16, true, 890), r.f16_nc) << name;
        EXPECT_EQ(nabla_cuda_convert_choice(r.type, NABLA_TYPE_BF16, false, 890), r.bf16) << name;
        EXPECT_EQ(nabla_cuda_convert_choice(r.type, NABLA_TYPE_BF16, true, 890), r.bf16_nc) << name;
        EXPECT_EQ(nabla_cuda_convert_choice(r.type, NABLA_TYPE_F32, false, 890), r.f32) << name;
        EXPECT_EQ(nabla_cuda_convert_choice(r.type, NABLA_TYPE_F32, true, 890), r.f32_nc) << name;
    }
    // every type number: a getter hands out a converter exactly where the table has a family (and
    // every one it names links)
    int entries = 0;
    // Walks the plain numbers, so types that have no row above are covered too, along with any
    // gaps in the enum.
    for (int t = 0; t < NABLA_TYPE_COUNT; ++t) {
        const nabla_type type = (nabla_type) t;
        auto has = [&](nabla_type dst, bool nc) { return nabla_cuda_convert_choice(type, dst, nc, 890) != N; };
        EXPECT_EQ(nabla_cuda_get_to_fp16_for_cc(type, 890) != nullptr, has(NABLA_TYPE_F16, false)) << t;
        // A lower capability may change which converter is returned, but not whether there is one.
        EXPECT_EQ(nabla_cuda_get_to_fp16_for_cc(type, 610) != nullptr, has(NABLA_TYPE_F16, false)) << t;
        EXPECT_EQ(nabla_cuda_get_to_bf16(type) != nullptr, has(NABLA_TYPE_BF16, false)) << t;
        EXPECT_EQ(nabla_cuda_get_to_fp32(type) != nullptr, has(NABLA_TYPE_F32, false)) << t;
        EXPECT_EQ(nabla_cuda_get_to_fp16_nc(type) != nullptr, has(NABLA_TYPE_F16, true)) << t;
        EXPECT_EQ(nabla_cuda_get_to_bf16_nc(type) != nullptr, has(NABLA_TYPE_BF16, true)) << t;
        EXPECT_EQ(nabla_cuda_get_to_fp32_nc(type) != nullptr, has(NABLA_TYPE_F32, true)) << t;
        entries += has(NABLA_TYPE_F16, false) + has(NABLA_TYPE_BF16, false) + has(NABLA_TYPE_F32, false) +
                   has(NABLA_TYPE_F16, true) + has(NABLA_TYPE_BF16, true) + has(NABLA_TYPE_F32, true);
    }
    // plain: 9 pairs contiguous and strided; quantized: 26 types contiguous, 7 strided, 3 destinations each
    EXPECT_EQ(entries, 9 + 9 + 26 * 3 + 7 * 3);

    // q8_0 to f16: the shared-memory kernel on every device a compiled architecture serves, the
    // generic one below them
    const nabla_cuda_arch_list archs = nabla_cuda_compiled_archs();
    EXPECT_EQ(nabla_cuda_get_to_fp16_for_cc(NABLA_TYPE_Q8_0, archs.cc[0]), &nabla_cuda_dequantize_q8_0_half);
    // 100 above the highest entry checks that a device newer than all compiled architectures still
    // gets the shared-memory kernel.
    EXPECT_EQ(nabla_cuda_get_to_fp16_for_cc(NABLA_TYPE_Q8_0, archs.cc[archs.n - 1] + 100),
              &nabla_cuda_dequantize_q8_0_half);
    // The extra parentheses around the expected function are needed: the preprocessor would
    // otherwise take the comma between the template arguments as one between macro arguments.
    EXPECT_EQ(nabla_cuda_get_to_fp16_for_cc(NABLA_TYPE_Q8_0, 610),
              (&nabla_cuda_dequantize_cont<NABLA_TYPE_Q8_0, half>) );
    // This value and the one below are 10 apart and lie on either side of the point where the
    // getter switches kernels, so together they pin the boundary.
    EXPECT_EQ(nabla_cuda_get_to_fp16_for_cc(NABLA_TYPE_Q8_0, 1049360), &nabla_cuda_dequantize_q8_0_half);
    EXPECT_EQ(nabla_cuda_get_to_fp16_for_cc(NABLA_TYPE_Q8_0, 1049350),
              (&nabla_cuda_dequantize_cont<NABLA_TYPE_Q8_0, half>) );
    EXPECT_EQ(nabla_cuda_get_to_fp32(NABLA_TYPE_Q4_0), (&nabla_cuda_dequantize_typed<NABLA_TYPE_Q4_0, float>) );
    EXPECT_EQ(nabla_cuda_get_to_bf16_nc(NABLA_TYPE_Q4_0),
              (&nabla_cuda_dequantize_strided<NABLA_TYPE_Q4_0, nv_bfloat16>) );
}

TEST(CudaConvert, Nvfp4NeedsWholeBlocks) {
    // 96 values are one and a half nvfp4 blocks of 64. Null is passed for all the pointers, so the
    // length must be checked before any of them is used.
    const auto res = tarn_test::run_expect_abort(
        [] { nabla_cuda_dequantize_typed<NABLA_TYPE_NVFP4, float>(nullptr, nullptr, 96, nullptr); });
    EXPECT_TRUE(res.aborted);
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "NABLA_ASSERT(k % QK_NVFP4 == 0) failed")) << res.err;
}

}   // namespace
