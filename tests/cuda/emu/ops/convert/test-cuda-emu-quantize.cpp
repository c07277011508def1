// The activation quantizers on the emulator: q8_1 rows (padded, strided source, planes) bit for bit
// against the CPU's reference q8_1 quantizer; the 144-byte tile blocks of the three scale layouts
// (plain and gathered by row ids), the 4-bit blocks of both fp4 styles with nvfp4's row scales
// (plain, gathered, broadcast to expert slots) and the few-column groups (plain and in expert
// tiles with their descriptors) against the host block functions the kernels' thread groups share
// (themselves checked against the CPU's quantizers, the library's fp4 tables and double-precision
// models in test-cuda-quantize: the CPU has no 4-bit activation quantizer of its own, it multiplies
// fp4 weights with q8_0 activations).
#include "core/cuda-device-info.h"
#include "emu-runtime.h"
#include "family-test.h"
#include "ops/convert/cuda-quantize-threads.h"
#include "ops/convert/cuda-quantize.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// The 4-bit blocks: every output column's 256-value records from its source row, nvfp4's row scale
// among them. The scales follow the blocks in the same buffer, so that one region shows every
// byte either quantizer writes or leaves.
TEST(CudaEmuQuantize, Fp4BlocksAndRowScales) {
    enum class form {
        plain,
        gathered,
        bcast
    };
    struct row {
        const char * name;
        nabla_type type;
        bool aligned;   // nvfp4: the instance for 16-byte aligned rows
        int64_t ne00, s01, ne1, ne2, ne3;
        form f;
    };
    const row rows[] = {
        {"mxfp4, padded rows over planes", NABLA_TYPE_MXFP4, false, 200, 204, 3, 2, 1, form::plain},
        {"mxfp4, several 512-value blocks, strided source", NABLA_TYPE_MXFP4, false, 1100, 1120, 2, 1, 2, form::plain},
        {"mxfp4 gathered by row ids, a row twice", NABLA_TYPE_MXFP4, false, 256, 256, 4, 1, 1, form::gathered},
        {"mxfp4 broadcast to expert slots", NABLA_TYPE_MXFP4, false, 320, 320, 6, 1, 1, form::bcast},
        {"nvfp4, strided source over planes", NABLA_TYPE_NVFP4, false, 320, 330, 3, 2, 1, form::plain},
        {"nvfp4, aligned rows, several 512-value blocks", NABLA_TYPE_NVFP4, true, 1088, 1088, 2, 1, 2, form::plain},
        {"nvfp4 gathered by row ids, a row twice", NABLA_TYPE_NVFP4, true, 512, 512, 4, 1, 1, form::gathered},
        {"nvfp4 broadcast to expert slots", NABLA_TYPE_NVFP4, false, 192, 192, 6, 1, 1, form::bcast},
    };
    const int64_t n_used = 2;   // broadcast: slots a token
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const bool nv = r.type == NABLA_TYPE_NVFP4;
        // gathered: 3 source rows; broadcast: ne1 / n_used tokens of one row each (s02 apart)
        const int64_t nsrc = r.f == form::gathered ? 3 : r.f == form::bcast ? r.ne1 / n_used : r.ne1;
        const source s(r.ne00, r.s01, nsrc, r.ne2, r.ne3, 13);
        const int64_t ne0 = (r.ne00 + 511) / 512 * 512;
        const int64_t nplanes = r.ne2 * r.ne3;
        const size_t blocks_bytes = (size_t) (144 * 2 * (ne0 / 512) * r.ne1 * nplanes);
        const size_t scale_floats = nv ? (size_t) (r.ne1 * nplanes) : 0;
        std::vector<uint8_t> out(blocks_bytes + 4 * scale_floats);
        std::vector<uint8_t> want(out.size(), 0xff);
        // gathered: output column i1 takes source row ids[i1]; broadcast: token t's row lands in
        // the sorted positions ids[t * n_used + k], a permutation of the columns
        const std::vector<int32_t> ids =
            r.f == form::gathered ? std::vector<int32_t>{2, 0, 2, 1} : std::vector<int32_t>{4, 1, 0, 5, 3, 2};
        for (int64_t p = 0; p < nplanes; ++p) {
            for (int64_t i1 = 0; i1 < r.ne1; ++i1) {
                int64_t src = i1;
                if (r.f == form::gathered) {
                    src = ids[(size_t) i1];
                } else if (r.f == form::bcast) {
                    for (size_t j = 0; j < ids.size(); ++j) {
                        src = ids[j] == i1 ? (int64_t) j / n_used : src;
                    }
                }
                const std::vector<float> v = s.row(src, p % r.ne2, p / r.ne2, ne0);
                float amax = 0.0f;
                for (int64_t i = 0; i < r.ne00; ++i) {
                    amax = std::fmax(amax, std::fabs(v[(size_t) i]));
                }
                const float row_scale = nabla_cuda_nvfp4_row_scale(amax);
                for (int64_t c = 0; c < ne0 / 256; ++c) {
                    uint8_t * b = want.data() + 144 * nabla_cuda_mmq_fp4_block_index(p, c, i1, ne0, r.ne1);
                    if (nv) {
                        nabla_cuda_mmq_nvfp4_block(v.data() + 256 * c, row_scale, b);
                    } else {
                        nabla_cuda_mmq_mxfp4_block(v.data() + 256 * c, b);
                    }
                }
                if (nv) {
                    std::memcpy(want.data() + blocks_bytes + 4 * (p * r.ne1 + i1), &row_scale, 4);
                }
            }
        }
        const auto runs = emu_test::emulate(out.data(), out.size(), [&] {
            float * scale = nv ? (float *) (out.data() + blocks_bytes) : nullptr;
            if (r.f == form::bcast) {
                nabla_cuda_quantize_mmq_fp4_bcast(s.x.data(), ids.data(), out.data(), scale, r.type, r.aligned, r.ne00,
                                                  r.s01, ne0, nsrc, r.ne1, n_used, nullptr);
            } else {
                nabla_cuda_quantize_mmq_fp4(s.x.data(), r.f == form::gathered ? ids.data() : nullptr, out.data(), scale,
                                            r.type, r.aligned, r.ne00, r.s01, r.s01 * nsrc, r.s01 * nsrc * r.ne2, ne0,
                                            r.ne1, r.ne2, r.ne3, nullptr);
            }
        });
        for (const auto & got : runs) {
            expect_same_bytes(got, want);
        }
    }
}

// Column c of a few-column block from 256 values, at either scale layout.
void few_column(int layout, const float * v, int c, uint8_t * block) {
    if (layout == MMQ_Q8_1_DS_LAYOUT_D4) {
        nabla_cuda_few_column<MMQ_Q8_1_DS_LAYOUT_D4>(v, c, block);
    } else {
        nabla_cuda_few_column<MMQ_Q8_1_DS_LAYOUT_DS4>(v, c, block);
    }
}

// The few-column groups: 2304-byte blocks of 8 columns by 256 values; a partial column group's
// columns past the activations hold zero values, as the kernel's missing rows do.
TEST(CudaEmuQuantize, FewColumnGroups) {
    struct row {
        const char * name;
        int layout;
        int64_t ne00, s01, ne1, ne2, ne3;
    };
    const row rows[] = {
        {"d4, one partial column group", MMQ_Q8_1_DS_LAYOUT_D4, 256, 260, 5, 1, 1},
        {"ds4, three units, two column groups over planes", MMQ_Q8_1_DS_LAYOUT_DS4, 768, 768, 11, 2, 1},
        {"d4, whole groups over samples", MMQ_Q8_1_DS_LAYOUT_D4, 512, 512, 8, 1, 2},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const source s(r.ne00, r.s01, r.ne1, r.ne2, r.ne3, 17);
        const int64_t nunits = r.ne00 / QK_K, ncg = (r.ne1 + 7) / 8, nplanes = r.ne2 * r.ne3;
        std::vector<uint8_t> out((size_t) (2304 * nunits * ncg * nplanes));
        std::vector<uint8_t> want(out.size(), 0xff);
        const std::vector<float> zeros(QK_K, 0.0f);
        for (int64_t p = 0; p < nplanes; ++p) {
            for (int64_t i1 = 0; i1 < ncg * 8; ++i1) {
                const std::vector<float> v = i1 < r.ne1 ? s.row(i1, p % r.ne2, p / r.ne2, r.ne00) : zeros;
                for (int64_t u = 0; u < nunits; ++u) {
                    uint8_t * b = want.data() + 2304 * nabla_cuda_few_block_index(p, u, i1 / 8, nunits, ncg);
                    const float * vu = i1 < r.ne1 ? v.data() + QK_K * u : zeros.data();
                    few_column(r.layout, vu, (int) (i1 % 8), b);
                }
            }
        }
        const auto runs = emu_test::emulate(out.data(), out.size(), [&] {
            nabla_cuda_quantize_mmq_few_q8_1(s.x.data(), out.data(), r.layout, r.ne00, r.s01, r.s01 * r.ne1,
                                             r.s01 * r.ne1 * r.ne2, r.ne1, r.ne2, r.ne3, nullptr);
        });
        for (const auto & got : runs) {
            expect_same_bytes(got, want);
        }
    }
}

// The few-column expert tiles: each expert's tokens (those of its slots that name it first) in
// ascending order, eight a tile, the tiles of lower experts first; a tile's descriptor (expert,
// columns in use, the pairs of its columns), the words past the formed tiles' column counts left
// alone and the count of every tile past them zero. Modelled here from the ids alone.
TEST(CudaEmuQuantize, FewColumnExpertTiles) {
    struct row {
        const char * name;
        int layout;
        int64_t ne00, n_experts, n_used, n_tokens, ne11;   // ne11: activation rows a token (1 or n_used)
        int64_t max_tiles;
    };
    const row rows[] = {
        {"d4, one row a token, a token repeating an expert, unnamed experts", MMQ_Q8_1_DS_LAYOUT_D4, 256, 6, 2, 5, 1,
         8},
        {"ds4, one row a slot, an expert of more than eight tokens", MMQ_Q8_1_DS_LAYOUT_DS4, 512, 3, 2, 11, 2, 12},
    };
    // the launcher sizes its shared memory against the emulated device's
    ASSERT_GT(nabla_emu_device_info().devices[0].smpb, 0u);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const source s(r.ne00, r.ne00, r.ne11, r.n_tokens, 1, 19);
        const int64_t s01 = r.ne00, s02 = r.ne00 * r.ne11, nunits = r.ne00 / QK_K;
        std::vector<int32_t> ids((size_t) (r.n_tokens * r.n_used));
        for (int64_t t = 0; t < r.n_tokens; ++t) {
            for (int64_t k = 0; k < r.n_used; ++k) {
                ids[(size_t) (t * r.n_used + k)] = (int32_t) ((2 * t + 3 * k) % r.n_experts);
            }
        }
        ids[1] = ids[0];   // token 0 names one expert twice
        if (r.n_experts > 3) {
            ids[3] = -1;   // and a slot that names no expert
        }
        const size_t blocks_bytes = (size_t) (2304 * nunits * r.max_tiles);
        std::vector<uint8_t> out(blocks_bytes + 40 * (size_t) r.max_tiles);
        std::vector<uint8_t> want(out.size(), 0xff);
        int32_t * want_tiles = (int32_t *) (want.data() + blocks_bytes);
        int64_t tile0 = 0;
        for (int32_t e = 0; e < (int32_t) r.n_experts; ++e) {
            std::vector<std::pair<int64_t, int64_t>> pairs;   // (token, first slot naming e)
            for (int64_t t = 0; t < r.n_tokens; ++t) {
                for (int64_t k = 0; k < r.n_used; ++k) {
                    if (ids[(size_t) (t * r.n_used + k)] == e) {
                        pairs.push_back({t, k});
                        break;
                    }
                }
            }
            for (size_t j = 0; j < pairs.size(); ++j) {
                const int64_t tile = tile0 + (int64_t) j / 8;
                const int col = (int) (j % 8);
                const int ncols = (int) std::min<size_t>(8, pairs.size() - 8 * (j / 8));
                const std::vector<float> v = s.row(pairs[j].second % r.ne11, pairs[j].first, 0, r.ne00);
                const std::vector<float> zeros(QK_K, 0.0f);
                for (int64_t u = 0; u < nunits; ++u) {
                    uint8_t * b = want.data() + 2304 * (tile * nunits + u);
                    for (int c = col; c < (col == 0 ? 8 : col + 1); ++c) {
                        const float * vu = c == col ? v.data() + QK_K * u : zeros.data();
                        if (c != col && c < ncols) {
                            continue;
                        }
                        few_column(r.layout, vu, c, b);
                    }
                }
                want_tiles[10 * tile + 2 + col] = (int32_t) (pairs[j].first * r.n_used + pairs[j].second);
                if (col == 0) {
                    want_tiles[10 * tile] = e;
                    want_tiles[10 * tile + 1] = ncols;
                }
            }
            tile0 += ((int64_t) pairs.size() + 7) / 8;
        }
        ASSERT_LE(tile0, r.max_tiles);
        for (int64_t t = tile0; t < r.max_tiles; ++t) {
            want_tiles[10 * t + 1] = 0;
        }
        const auto runs = emu_test::emulate(out.data(), out.size(), [&] {
            nabla_cuda_quantize_mmq_few_id_q8_1(
                s.x.data(), ids.data(), out.data(), (int32_t *) (out.data() + blocks_bytes), r.layout, r.ne00, s01, s02,
                r.ne11, r.n_experts, r.n_used, r.n_tokens, r.n_used, r.max_tiles, nullptr);
        });
        for (const auto & got : runs) {
            expect_same_bytes(got, want);
        }
    }
}

}   // namespace
