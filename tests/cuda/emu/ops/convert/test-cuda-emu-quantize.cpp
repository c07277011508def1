// The activation quantizers on the emulator: q8_1 rows (padded, strided source, planes) bit for bit
// against the CPU's reference q8_1 quantizer, and the 144-byte tile blocks of the three scale
// layouts (plain and gathered by row ids) against the host block functions the kernels' thread
// groups share (themselves checked against the CPU's quantizers in test-cuda-quantize).
#include "family-test.h"
#include "ops/convert/cuda-quantize-threads.h"
#include "ops/convert/cuda-quantize.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Source rows of ne00 values with row stride s01 (s01 >= ne00), planes ne2 x ne3 packed after.
struct source {
    int64_t ne00, s01, ne1, ne2, ne3;
    std::vector<float> x;
    source(int64_t ne00_, int64_t s01_, int64_t ne1_, int64_t ne2_, int64_t ne3_, uint32_t seed) :
        ne00(ne00_), s01(s01_), ne1(ne1_), ne2(ne2_), ne3(ne3_), x((size_t) (s01_ * ne1_ * ne2_ * ne3_)) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        for (float & v : x) {
            v = u(rng);
        }
    }
    // Row i1 of plane (i2, i3) padded with zeros to ne0.
    std::vector<float> row(int64_t i1, int64_t i2, int64_t i3, int64_t ne0) const {
        std::vector<float> r((size_t) ne0, 0.0f);
        const float * p = x.data() + ((i3 * ne2 + i2) * ne1 + i1) * s01;
        std::memcpy(r.data(), p, (size_t) ne00 * sizeof(float));
        return r;
    }
};

void expect_same_bytes(const std::vector<uint8_t> & got, const std::vector<uint8_t> & want) {
    ASSERT_EQ(got.size(), want.size());
    size_t first = got.size();
    for (size_t i = 0; i < got.size() && first == got.size(); ++i) {
        if (got[i] != want[i]) {
            first = i;
        }
    }
    EXPECT_EQ(first, got.size()) << "first differing byte of " << got.size();
}

TEST(CudaEmuQuantize, Q8_1RowsMatchTheCpu) {
    struct row {
        const char * name;
        int64_t ne00, s01, ne1, ne2, ne3;
    };
    const row rows[] = {
        {"one short row", 32, 32, 1, 1, 1},
        {"padded rows, strided source", 100, 128, 3, 1, 1},
        {"planes over channels and samples", 600, 600, 2, 3, 2},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const source s(r.ne00, r.s01, r.ne1, r.ne2, r.ne3, 7);
        const int64_t ne0 = (r.ne00 + 511) / 512 * 512, nb = ne0 / QK8_1;
        std::vector<uint8_t> out((size_t) (nb * r.ne1 * r.ne2 * r.ne3) * sizeof(block_q8_1));
        std::vector<uint8_t> want(out.size());
        for (int64_t i3 = 0; i3 < r.ne3; ++i3) {
            for (int64_t i2 = 0; i2 < r.ne2; ++i2) {
                for (int64_t i1 = 0; i1 < r.ne1; ++i1) {
                    const std::vector<float> v = s.row(i1, i2, i3, ne0);
                    block_q8_1 * dst = (block_q8_1 *) want.data() + ((i3 * r.ne2 + i2) * r.ne1 + i1) * nb;
                    nabla_quantize_row_q8_1_ref(v.data(), dst, ne0);
                }
            }
        }
        const auto runs = emu_test::emulate(out.data(), out.size(), [&] {
            nabla_cuda_quantize_q8_1(s.x.data(), out.data(), r.ne00, r.s01, r.s01 * r.ne1, r.s01 * r.ne1 * r.ne2, ne0,
                                     r.ne1, r.ne2, r.ne3, nullptr);
        });
        for (const auto & got : runs) {
            expect_same_bytes(got, want);
        }
    }
}

template <int layout> void chunk_of(const float * v, uint8_t * block) { nabla_cuda_mmq_q8_1_chunk<layout>(v, block); }

TEST(CudaEmuQuantize, TileBlocksOfEveryLayout) {
    struct row {
        const char * name;
        nabla_type type;   // names the layout
        int64_t ne00, s01, ne1, ne2, ne3;
        bool gathered;   // output column i1 takes source row ids[i1]
    };
    const row rows[] = {
        {"d4, padded rows over planes", NABLA_TYPE_Q8_0, 200, 204, 3, 2, 1, false},
        {"ds4, several 512-value chunks", NABLA_TYPE_Q4_K, 1100, 1100, 2, 1, 2, false},
        {"d2s6, strided source", NABLA_TYPE_Q2_K, 256, 300, 5, 1, 1, false},
        {"ds4 gathered by row ids, a row twice", NABLA_TYPE_Q4_0, 128, 128, 4, 1, 1, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const int layout = nabla_cuda_mmq_q8_1_layout(r.type);
        const source s(r.ne00, r.s01, r.gathered ? 3 : r.ne1, r.ne2, r.ne3, 11);
        const int64_t ne0 = (r.ne00 + 127) / 128 * 128;
        const int64_t chunks = 4 * ((ne0 + 511) / 512);
        std::vector<uint8_t> out((size_t) (chunks * r.ne1 * r.ne2 * r.ne3 * 144));
        std::vector<uint8_t> want(out.size(), 0xff);
        const std::vector<int32_t> ids = {2, 0, 2, 1};
        for (int64_t i3 = 0; i3 < r.ne3; ++i3) {
            for (int64_t i2 = 0; i2 < r.ne2; ++i2) {
                for (int64_t i1 = 0; i1 < r.ne1; ++i1) {
                    const std::vector<float> v = s.row(r.gathered ? ids[(size_t) i1] : i1, i2, i3, ne0);
                    for (int64_t c = 0; c < ne0 / 128; ++c) {
                        uint8_t * b =
                            want.data() + 144 * nabla_cuda_mmq_q8_1_block_index(i3 * r.ne2 + i2, c, i1, ne0, r.ne1);
                        switch (layout) {
                            case MMQ_Q8_1_DS_LAYOUT_D4: chunk_of<MMQ_Q8_1_DS_LAYOUT_D4>(v.data() + 128 * c, b); break;
                            case MMQ_Q8_1_DS_LAYOUT_DS4: chunk_of<MMQ_Q8_1_DS_LAYOUT_DS4>(v.data() + 128 * c, b); break;
                            default: chunk_of<MMQ_Q8_1_DS_LAYOUT_D2S6>(v.data() + 128 * c, b); break;
                        }
                    }
                }
            }
        }
        const auto runs = emu_test::emulate(out.data(), out.size(), [&] {
            nabla_cuda_quantize_mmq_q8_1(s.x.data(), r.gathered ? ids.data() : nullptr, out.data(), r.type, r.ne00,
                                         r.s01, r.s01 * s.ne1, r.s01 * s.ne1 * r.ne2, ne0, r.ne1, r.ne2, r.ne3,
                                         nullptr);
        });
        for (const auto & got : runs) {
            expect_same_bytes(got, want);
        }
    }
}

}   // namespace
