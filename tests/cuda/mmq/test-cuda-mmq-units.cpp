// The q5_0, q5_1 and q8_0 quantized tile units and the gate-fused form without a GPU: the width
// dispatch with and without a gate, the stream-k plans of 32-value blocks and the split of a row
// of 125 blocks, the fused plan, the tile rows each unit's loader makes against the CPU
// dequantizers, a scalar k-step model over activation blocks from the front's quantizer against
// the double-precision dot, the fused tile's row map and write-back, the gated epilogue against
// the CPU backend's GLU operations, and the instance tables: every launcher and kernel a selector
// can name links, and the widths with a kernel body are the configured ones.
#include "mmq-test-kernels.h"
#include "mmq-test-records.h"
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-gated.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-q5_0.h"
#include "mmq/cuda-mmq-q5_1.h"
#include "mmq/cuda-mmq-q8_0.h"
#include "mmq/cuda-mmq-stream-k.h"
#include "mmq/cuda-mmq-tile.h"
#include "ops/convert/cuda-quantize-threads.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "core/cuda-fastdiv.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::mmq_device;
using tarn_test::mmq_plain_args;

using tarn_test::assert_text;
using tarn_test::expect_fatal;

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

const nabla_type unit_types[] = {NABLA_TYPE_Q5_0, NABLA_TYPE_Q5_1, NABLA_TYPE_Q8_0};

bool same(dim3 a, unsigned x, unsigned y, unsigned z) { return a.x == x && a.y == y && a.z == z; }

size_t plain_nbytes(nabla_type t, int J, bool fallback, int cc, int prec = NABLA_PREC_Q8) {
    return mmq_get_nbytes_shared_in(mmq_get_config_in(t, J, fallback, cc, prec, seven), cc, seven);
}

// ---------------------------------------------------------------------------------------------
// selection
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqUnits, EntriesAreInTheFrontsTable) {
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q5_0, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_Q5_0>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q5_1, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_Q5_1>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q8_0, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_Q8_0>);
    EXPECT_TRUE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_Q8_0));
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_Q5_0));
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_Q5_1));
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_Q4_0));
    // With their entries in the build the three types take the tiles wherever the rule says so.
    for (nabla_type t : unit_types) {
        SCOPED_TRACE(nabla_type_name(t));
        for (int64_t ne11 : {9, 64, 512}) {
            for (int64_t n_experts : {0, 8}) {
                EXPECT_EQ(nabla_cuda_should_use_mmq_on(t, 890, ne11, n_experts, 99 * 1024),
                          nabla_cuda_mmq_rule_in(t, 890, ne11, n_experts, 99 * 1024, nabla_cuda_compiled_archs()));
            }
        }
        EXPECT_TRUE(nabla_cuda_should_use_mmq_on(t, 890, 64, 0, 99 * 1024));
    }
}

TEST(CudaMmqUnits, SelectionByRowsWidthAndGate) {
    const std::string gate_refused = assert_text("!args.fusion.gate");
    using row = tarn_test::mmq_selection_row;
    const row rows[] = {
        {"q5_0 whole tiles", NABLA_TYPE_Q5_0, 4096, false, 8, &launch_mul_mat_q<NABLA_TYPE_Q5_0, 8, false>},
        {"q5_0 checked rows", NABLA_TYPE_Q5_0, 4095, false, 128, &launch_mul_mat_q<NABLA_TYPE_Q5_0, 128, true>},
        {"q5_1 whole tiles", NABLA_TYPE_Q5_1, 0, false, 72, &launch_mul_mat_q<NABLA_TYPE_Q5_1, 72, false>},
        {"q5_1 checked rows", NABLA_TYPE_Q5_1, 129, false, 16, &launch_mul_mat_q<NABLA_TYPE_Q5_1, 16, true>},
        {"q8_0 plain", NABLA_TYPE_Q8_0, 4096, false, 64, &launch_mul_mat_q<NABLA_TYPE_Q8_0, 64, false>},
        {"q8_0 negative multiple", NABLA_TYPE_Q8_0, -128, false, 8, &launch_mul_mat_q<NABLA_TYPE_Q8_0, 8, false>},
        {"q8_0 checked rows", NABLA_TYPE_Q8_0, 1, false, 32, &launch_mul_mat_q<NABLA_TYPE_Q8_0, 32, true>},
        {"q8_0 gate, 4096 rows", NABLA_TYPE_Q8_0, 4096, true, 8, &launch_mul_mat_q_gated<NABLA_TYPE_Q8_0, 8>},
        {"q8_0 gate, J 128", NABLA_TYPE_Q8_0, 256, true, 128, &launch_mul_mat_q_gated<NABLA_TYPE_Q8_0, 128>},
        {"q8_0 gate, J 56", NABLA_TYPE_Q8_0, 128, true, 56, &launch_mul_mat_q_gated<NABLA_TYPE_Q8_0, 56>},
        {"q5_0 gate, invalid width", NABLA_TYPE_Q5_0, 4096, true, 12, nullptr, gate_refused.c_str(), false},
        {"q5_1 gate", NABLA_TYPE_Q5_1, 4096, true, 8, nullptr, gate_refused.c_str(), false},
        {"q5_1 gate, checked rows", NABLA_TYPE_Q5_1, 100, true, 8, nullptr, gate_refused.c_str(), false},
        {"q8_0 gate, 4100 rows", NABLA_TYPE_Q8_0, 4100, true, 8, nullptr, gate_refused.c_str(), false},
        {"q8_0 gate, 4100 rows, invalid width", NABLA_TYPE_Q8_0, 4100, true, 0, nullptr, gate_refused.c_str(), false},
        {"q8_0 gate, invalid width", NABLA_TYPE_Q8_0, 4096, true, 12, nullptr, "fatal error", true},
        {"q8_0 no gate, invalid width", NABLA_TYPE_Q8_0, 4096, false, 136, nullptr, "fatal error", true},
        {"q5_0 width -8", NABLA_TYPE_Q5_0, 4096, false, -8, nullptr, "fatal error", true},
        {"q5_1 width 127", NABLA_TYPE_Q5_1, 4095, false, 127, nullptr, "fatal error", true},
    };
    tarn_test::expect_mmq_selection(rows, 256);
}

// ---------------------------------------------------------------------------------------------
// stream-k plans and split
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqUnits, StreamKPlansOf32ValueBlocks) {
    struct row {
        const char * name;
        int64_t row_tiles;
        int nsm;
        int nblocks;
        int64_t split;
    };
    const row rows[] = {
        {"32 tiles on 46 SMs", 32, 46, 46, 32}, {"92 row tiles on 46 SMs", 92, 46, 92, 0},
        {"9 tiles on 10 SMs", 9, 10, 9, 0},     {"8 tiles on 10 SMs", 8, 10, 10, 8},
        {"47 tiles on 46 SMs", 47, 46, 46, 1},
    };
    for (nabla_type t : unit_types) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + ": " + r.name);
            const mmq_launch_args a = mmq_plain_args(t, 128 * r.row_tiles, 4096, 1, 8);
            const nabla_cuda_mmq_launch_plan p =
                nabla_cuda_mmq_plan_launch(t, 32, 8, false, a, mmq_device(890, r.nsm), seven);
            EXPECT_EQ(p.config.nthreads, 256);
            EXPECT_EQ(p.config.mmq_y, 128);
            EXPECT_EQ(p.config.mmq_x, 8);
            EXPECT_TRUE(p.stream_k);
            EXPECT_EQ(p.ntiles_dst, r.row_tiles);
            EXPECT_EQ(p.nblocks, r.nblocks);
            EXPECT_TRUE(same(p.grid, r.nblocks, 1, 1));
            EXPECT_TRUE(same(p.block, 32, 8, 1));
            EXPECT_EQ(p.ntiles_dst % p.nblocks, r.split);
            // A split means a fix-up over a buffer of one 128 x 8 slot per block; else a null
            // buffer and no fix-up launch (nor the error query before it).
            EXPECT_EQ(p.fixup, r.split != 0);
            EXPECT_EQ(p.fixup_floats, r.split != 0 ? (size_t) r.nblocks * 128 * 8 : 0u);
            EXPECT_EQ(p.blocks_per_ne00_fd.z, 128u);
        }
        // A row shorter than one block ends in the fast-division triple's own check.
        const mmq_launch_args a = mmq_plain_args(t, 128, 31, 1, 8);
        expect_fatal([&] { nabla_cuda_mmq_plan_launch(t, 32, 8, false, a, mmq_device(890), seven); },
                     assert_text("d_64 != 0"));
    }
}

// ncols 4000: 125 blocks per row, 15 whole k-steps and a short one. Every share begins on a k-step
// of its row and the shares walk every weight block of every tile exactly once.
TEST(CudaMmqUnits, StreamKSplitOf125BlockRows) {
    const uint32_t bpr = 125, s = 8;
    const uint3 fd = nabla_cuda_fastdiv_init(bpr);
    for (uint32_t ntiles : {1u, 3u, 7u, 32u}) {
        for (int nblocks : {1, 2, 5, 10, 46, 80, 132}) {
            SCOPED_TRACE(std::to_string(ntiles) + " tiles on " + std::to_string(nblocks) + " blocks");
            const uint32_t units = ntiles * bpr;
            std::vector<int> counted(units, 0);
            for (int b = 0; b < nblocks; ++b) {
                const uint32_t start = mmq_stream_k_start(b, units, nblocks, fd, s);
                const uint32_t stop = mmq_stream_k_start(b + 1, units, nblocks, fd, s);
                ASSERT_EQ(start % bpr % s, 0u);
                ASSERT_LE(start, stop);
                mmq_stream_k_cursor c = mmq_stream_k_begin(start, stop, fd);
                const auto count = [&] {
                    const uint32_t T = mmq_stream_k_tile(c, fd);
                    for (uint32_t kb = c.kb_start; kb < c.kb_stop; kb += s) {
                        for (uint32_t k = kb; k < std::min(kb + s, bpr); ++k) {
                            counted[T * bpr + k]++;
                        }
                    }
                };
                while (mmq_stream_k_finishes(c, fd)) {
                    count();
                    mmq_stream_k_next(c, fd);
                }
                if (c.u < c.e) {
                    count();
                }
            }
            for (uint32_t u = 0; u < units; ++u) {
                ASSERT_EQ(counted[u], 1) << "tile " << u / bpr << " block " << u % bpr;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the gate-fused plan
// ---------------------------------------------------------------------------------------------

// Every fused type at every activation precision it has gated launchers for, on a device of each
// precision's tile class (4-bit activations: 12.0).
TEST(CudaMmqUnits, GatedPlanOfEveryFusedType) {
    const std::string row_bound = assert_text("(rows_innermost ? args.ntj : nti) <= 65535");
    int gated_types = 0;
    for (int ti = 0; ti < NABLA_TYPE_COUNT; ++ti) {
        const nabla_type t = (nabla_type) ti;
        if (!nabla_cuda_mmq_fuses_gate(t)) {
            continue;
        }
        ++gated_types;
        for (nabla_prec prec : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
            if (nabla_cuda_mmq_gated_launcher(t, 8, prec) == nullptr) {
                continue;
            }
            const int cc = prec == NABLA_PREC_Q4 ? 1200 : 890;
            SCOPED_TRACE(std::string(nabla_type_name(t)) + " precision " + std::to_string(prec));
            struct row {
                const char * name;
                int64_t nrows;
                int64_t ntj;
                int64_t nchannels, nsamples;
                int J;
                unsigned nti;   // 0: the row-tile bound fails
            };
            const row rows[] = {
                {"128 rows", 128, 1, 1, 1, 8, 2},
                {"4096 rows, 5 column tiles, 3 x 2 planes", 4096, 5, 3, 2, 40, 64},
                {"65535 x 64 rows", 65535LL * 64, 2, 1, 1, 128, 65535},
                {"65536 x 64 rows", 65536LL * 64, 1, 1, 1, 8, 0},
            };
            for (const row & r : rows) {
                SCOPED_TRACE(r.name);
                mmq_launch_args a = mmq_plain_args(t, r.nrows, 4096, r.ntj, r.J);
                a.nchannels_x = a.nchannels_y = r.nchannels;
                a.nsamples_x = a.nsamples_y = r.nsamples;
                int gate = 0;
                a.fusion.gate = &gate;
                if (r.nti == 0) {
                    expect_fatal([&] { nabla_cuda_mmq_plan_gated(t, 32, r.J, a, mmq_device(cc), seven, prec); },
                                 row_bound);
                    continue;
                }
                const nabla_cuda_mmq_launch_plan p =
                    nabla_cuda_mmq_plan_gated(t, 32, r.J, a, mmq_device(cc), seven, prec);
                EXPECT_EQ(p.nti, (int) r.nti);
                EXPECT_TRUE(same(p.grid, (unsigned) r.ntj, r.nti, (unsigned) (r.nchannels * r.nsamples)));
                EXPECT_TRUE(same(p.block, 32, 8, 1));
                EXPECT_EQ(p.nbytes_shared, plain_nbytes(t, r.J, false, cc, prec));
                EXPECT_FALSE(p.stream_k);
                EXPECT_FALSE(p.fixup);
                EXPECT_EQ(p.fixup_floats, 0u);
                // The plain launch of the same matrix (whole 128-row tiles) has half the row tiles.
                if (r.nrows % 128 == 0) {
                    EXPECT_EQ(nabla_cuda_mmq_plan_launch(t, 32, r.J, false, a, mmq_device(cc), seven, prec).nti * 2,
                              p.nti);
                }
            }
            // The fused kernel of each width is its own instance, so its shared-memory limit has its
            // own flags.
            for (int J = 8; J <= 128; J += 8) {
                ASSERT_NE(nabla_cuda_mmq_gated_kernel_of(t, J, prec), nullptr);
                EXPECT_NE(nabla_cuda_mmq_gated_kernel_of(t, J, prec),
                          nabla_cuda_mmq_kernels_of(t, J, false, prec).main);
            }
        }
    }
    EXPECT_GE(gated_types, 2);
}

// ---------------------------------------------------------------------------------------------
// tile rows and the k-step model
// ---------------------------------------------------------------------------------------------

struct unit_codec {
    const char * name;
    nabla_type type;
    size_t block_bytes;
    void (*unpack)(const uint8_t *, int, uint32_t &, uint32_t &);
    uint32_t (*scale_word)(const uint8_t *);
    float (*fold)(float, int32_t, uint32_t, uint32_t);
    bool has_min;   // q5_1: (d, m) in the scale word
    void (*dequantize)(const void *, float *, int64_t);
    void (*quantize)(const float *, void *, int64_t);
};

const unit_codec codecs[] = {
    {"q5_0", NABLA_TYPE_Q5_0, sizeof(block_q5_0), mmq_q5_0_unpack, mmq_f16_scale_word, mmq_d4_fold, false,
     nabla_dequantize_row_q5_0, nabla_quantize_row_q5_0_ref},
    {"q5_1", NABLA_TYPE_Q5_1, sizeof(block_q5_1), mmq_q5_1_unpack, mmq_q5_1_scale_word, mmq_q5_1_fold, true,
     nabla_dequantize_row_q5_1, nabla_quantize_row_q5_1_ref},
    {"q8_0", NABLA_TYPE_Q8_0, sizeof(block_q8_0), mmq_q8_0_unpack, mmq_f16_scale_word, mmq_d4_fold, false,
     nabla_dequantize_row_q8_0, nabla_quantize_row_q8_0_ref},
};

// A finite normal f16 of magnitude 2^-10 .. 2^3, either sign.
nabla_fp16_t normal_half(std::mt19937 & rng) {
    std::uniform_int_distribution<int> e(5, 18), m(0, 1023), sg(0, 1);
    return (nabla_fp16_t) ((sg(rng) << 15) | (e(rng) << 10) | m(rng));
}

TEST(CudaMmqUnits, TileRowsDecodeLikeTheDequantizer) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    const int nblocks = 64;
    for (const unit_codec & u : codecs) {
        SCOPED_TRACE(u.name);
        ASSERT_EQ(u.block_bytes, nabla_type_size(u.type));
        std::vector<uint8_t> data(nblocks * u.block_bytes);
        for (uint8_t & b : data) {
            b = (uint8_t) byte(rng);
        }
        for (int i = 0; i < nblocks; ++i) {
            uint8_t * blk = data.data() + i * u.block_bytes;
            const nabla_fp16_t d = normal_half(rng), m = normal_half(rng);
            std::memcpy(blk, &d, 2);
            if (u.has_min) {
                std::memcpy(blk + 2, &m, 2);
            }
        }
        std::vector<float> deq(nblocks * 32);
        u.dequantize(data.data(), deq.data(), nblocks * 32);
        for (int i = 0; i < nblocks; ++i) {
            const uint8_t * blk = data.data() + i * u.block_bytes;
            const uint32_t sw = u.scale_word(blk);
            float d, m = 0.0f;
            if (u.has_min) {
                d = mmq_half_lo(sw);
                m = mmq_half_hi(sw);
            } else {
                std::memcpy(&d, &sw, 4);
            }
            for (int k = 0; k < 4; ++k) {
                uint32_t lo, hi;
                u.unpack(blk, k, lo, hi);
                for (int t = 0; t < 4; ++t) {
                    for (int half = 0; half < 2; ++half) {
                        const int j = 4 * k + t + 16 * half;
                        const int8_t code = (int8_t) ((half ? hi : lo) >> 8 * t);
                        if (u.type != NABLA_TYPE_Q8_0) {
                            ASSERT_TRUE(u.has_min ? (code >= 0 && code < 32) : (code >= -16 && code < 16))
                                << (int) code;
                        }
                        const float v = u.has_min ? (float) code * d + m : (float) code * d;
                        ASSERT_EQ(std::memcmp(&v, &deq[32 * i + j], 4), 0)
                            << "block " << i << " value " << j << ": " << v << " vs " << deq[32 * i + j];
                    }
                }
            }
        }
    }
}

// One column of activations, quantized by the front's block function in the unit's layout, and a
// row of weights: the k-step model (blocks in the kernel's order, each block's exact sum folded in
// f32) against the double-precision dot of the same records.
TEST(CudaMmqUnits, KStepModelMatchesTheDoubleDot) {
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const unit_codec & u : codecs) {
        SCOPED_TRACE(u.name);
        const int layout = nabla_cuda_mmq_q8_1_layout(u.type);
        ASSERT_EQ(layout, u.has_min ? MMQ_Q8_1_DS_LAYOUT_DS4 : MMQ_Q8_1_DS_LAYOUT_D4);
        for (int64_t ncols : {256, 512, 4096}) {
            for (int trial = 0; trial < 8; ++trial) {
                const int64_t nb = ncols / 32;
                std::vector<float> w(ncols), act(ncols);
                for (float & v : w) {
                    v = nd(rng) + (u.has_min ? 0.75f : 0.0f);
                }
                for (float & v : act) {
                    v = nd(rng);
                }
                std::vector<uint8_t> wq(nb * u.block_bytes);
                u.quantize(w.data(), wq.data(), ncols);
                std::vector<uint8_t> yq(ncols / 128 * 144);
                for (int64_t c = 0; c < ncols / 128; ++c) {
                    if (layout == MMQ_Q8_1_DS_LAYOUT_D4) {
                        nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_D4>(act.data() + 128 * c, yq.data() + 144 * c);
                    } else {
                        nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_DS4>(act.data() + 128 * c, yq.data() + 144 * c);
                    }
                }
                float acc = 0.0f;
                double want = 0.0, mag = 0.0;
                for (int64_t kb0 = 0; kb0 < nb; kb0 += 8) {
                    for (int64_t b = kb0; b < kb0 + 8 && b < nb; ++b) {
                        const uint8_t * blk = wq.data() + b * u.block_bytes;
                        const uint8_t * chunk = yq.data() + 144 * (b / 4);
                        uint32_t yw;
                        std::memcpy(&yw, chunk + 4 * (b % 4), 4);
                        const int8_t * ycodes = (const int8_t *) chunk + 16 + 32 * (b % 4);
                        int32_t S = 0;
                        for (int k = 0; k < 4; ++k) {
                            uint32_t lo, hi;
                            u.unpack(blk, k, lo, hi);
                            for (int t = 0; t < 4; ++t) {
                                S += (int8_t) (lo >> 8 * t) * ycodes[4 * k + t];
                                S += (int8_t) (hi >> 8 * t) * ycodes[16 + 4 * k + t];
                            }
                        }
                        const uint32_t xw = u.scale_word(blk);
                        acc = u.fold(acc, S, xw, yw);
                        double term = 0.0;
                        if (u.has_min) {
                            term = (double) mmq_half_lo(xw) * mmq_half_lo(yw) * S +
                                   (double) mmq_half_hi(xw) * mmq_half_hi(yw);
                            mag += std::fabs((double) mmq_half_lo(xw) * mmq_half_lo(yw) * S) +
                                   std::fabs((double) mmq_half_hi(xw) * mmq_half_hi(yw));
                        } else {
                            float dx, dy;
                            std::memcpy(&dx, &xw, 4);
                            std::memcpy(&dy, &yw, 4);
                            term = (double) dx * dy * S;
                            mag += std::fabs(term);
                        }
                        want += term;
                    }
                }
                // f32 rounding: a few ulps of the magnitude per block fold.
                const double tol = 4.0 * nb * std::numeric_limits<float>::epsilon() * std::max(mag, 1e-6);
                ASSERT_NEAR(acc, want, tol) << ncols << " values, trial " << trial;
                // And the dequantized values' dot agrees up to the activations' 8-bit rounding.
                std::vector<float> deq(ncols);
                u.dequantize(wq.data(), deq.data(), ncols);
                double exact = 0.0, emag = 0.0;
                for (int64_t v = 0; v < ncols; ++v) {
                    exact += (double) deq[v] * act[v];
                    emag += std::fabs((double) deq[v] * act[v]);
                }
                ASSERT_NEAR(acc, exact, 0.02 * emag) << ncols << " values, trial " << trial;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the fused tile: row map, write-back, epilogue
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqUnits, GatedRowMapPairsUpAndGateRows) {
    std::set<std::pair<bool, int>> seen;
    for (int r = 0; r < MMQ_TILE_ROWS; ++r) {
        const bool g = mmq_gated_row_is_gate(r);
        const int src = mmq_gated_source_row(r);
        EXPECT_EQ(g, (r / 8) % 2 == 1) << r;
        EXPECT_EQ(src, (r / 16) * 8 + r % 8) << r;
        ASSERT_GE(src, 0);
        ASSERT_LT(src, MMQ_GATED_TILE_ROWS);
        seen.insert({g, src});
        // Rows r and r + 8 of a 16-row tensor-core sub-tile: the same output row of x and gate.
        if (r % 16 < 8) {
            EXPECT_FALSE(g);
            EXPECT_TRUE(mmq_gated_row_is_gate(r + 8));
            EXPECT_EQ(mmq_gated_source_row(r + 8), src);
        }
    }
    EXPECT_EQ(seen.size(), 2u * MMQ_GATED_TILE_ROWS);   // a bijection onto 64 up and 64 gate rows
}

TEST(CudaMmqUnits, GatedWriteBackCoversTheTileOnce) {
    for (int J : {8, 40, 48, 128}) {
        SCOPED_TRACE("J " + std::to_string(J));
        std::vector<int> stores(MMQ_GATED_TILE_ROWS * J, 0);
        for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
            for (int lane = 0; lane < 32; ++lane) {
                for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
                    for (int r = 0; r < mmq_warp_row_tiles(J); ++r) {
                        const int i = mmq_gated_out_row(J, warp, r, lane);
                        for (int e = 0; e < 2; ++e) {
                            const int c = mmq_warp_col0(J, warp, n) + mmq_acc_col(lane, e);
                            // Sums e (up) and e + 2 (gate) of the lane lie on tile rows holding
                            // output row i of x and of the gate, in the same column.
                            const int tr_up = mmq_warp_row0(J, warp, r) + mmq_acc_row(lane, e);
                            const int tr_gate = mmq_warp_row0(J, warp, r) + mmq_acc_row(lane, e + 2);
                            ASSERT_FALSE(mmq_gated_row_is_gate(tr_up));
                            ASSERT_TRUE(mmq_gated_row_is_gate(tr_gate));
                            ASSERT_EQ(mmq_gated_source_row(tr_up), i);
                            ASSERT_EQ(mmq_gated_source_row(tr_gate), i);
                            ASSERT_EQ(mmq_acc_col(lane, e + 2), mmq_acc_col(lane, e));
                            ASSERT_LT(c, J);
                            stores[c * MMQ_GATED_TILE_ROWS + i]++;
                        }
                    }
                }
            }
        }
        for (int k = 0; k < MMQ_GATED_TILE_ROWS * J; ++k) {
            ASSERT_EQ(stores[k], 1) << "row " << k % MMQ_GATED_TILE_ROWS << " column " << k / MMQ_GATED_TILE_ROWS;
        }
    }
}

float sigmoid(double x) { return (float) (1.0 / (1.0 + std::exp(-x))); }

// The epilogue's gated unit against the CPU backend's GLU nodes over the same (up, gate) pairs.
// GEGLU on f32 goes through the CPU's half-precision table, so that row has a tolerance.
TEST(CudaMmqUnits, GatedEpilogueAgainstTheCpuGlu) {
    struct row {
        const char * name;
        int glu_op;
        float u, g, param;
        float want;   // NaN: only against the CPU
        float tol;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const row rows[] = {
        {"swiglu (2, 1)", NABLA_GLU_OP_SWIGLU, 2.0f, 1.0f, 0.0f, 1.4621172f, 1e-6f},
        {"swiglu gate 0", NABLA_GLU_OP_SWIGLU, 3.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"geglu (1, 1)", NABLA_GLU_OP_GEGLU, 1.0f, 1.0f, 0.0f, 0.8411920f, 1e-3f},
        {"geglu gate 0", NABLA_GLU_OP_GEGLU, -5.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"geglu (-2, 0.5)", NABLA_GLU_OP_GEGLU, -2.0f, 0.5f, 0.0f, nan, 1e-3f},
        {"oai u 9, v 9", NABLA_GLU_OP_SWIGLU_OAI, 9.0f, 9.0f, 0.0f, 8.0f * 7.0f * sigmoid(1.702 * 7), 1e-4f},
        {"oai u 10, v 9", NABLA_GLU_OP_SWIGLU_OAI, 10.0f, 9.0f, 0.0f, 55.99962f, 1e-4f},
        {"oai u -9, v 9", NABLA_GLU_OP_SWIGLU_OAI, -9.0f, 9.0f, 0.0f, -6.0f * 7.0f * sigmoid(1.702 * 7), 1e-4f},
        {"oai u -1, v 9", NABLA_GLU_OP_SWIGLU_OAI, -1.0f, 9.0f, 0.0f, 0.0f, 0.0f},
        {"oai u -1, v -3", NABLA_GLU_OP_SWIGLU_OAI, -1.0f, -3.0f, 0.0f, 0.0f, 0.0f},
        {"oai u -1, v 0.5", NABLA_GLU_OP_SWIGLU_OAI, -1.0f, 0.5f, 0.0f, 0.0f, 0.0f},
        {"oai ignores glu_param 7", NABLA_GLU_OP_SWIGLU_OAI, 9.0f, 9.0f, 7.0f, 55.99962f, 1e-4f},
        {"oai ignores glu_param 1.702", NABLA_GLU_OP_SWIGLU_OAI, 9.0f, 9.0f, 1.702f, 55.99962f, 1e-4f},
        {"clamp L 10: u -20, v 30", NABLA_GLU_OP_SWIGLU_CLAMP, -20.0f, 30.0f, 10.0f, -99.99546f, 1e-4f},
        {"clamp L 10: u -30, v 20", NABLA_GLU_OP_SWIGLU_CLAMP, -30.0f, 20.0f, 10.0f, -99.99546f, 1e-4f},
        {"clamp L 10: v -30 not clamped", NABLA_GLU_OP_SWIGLU_CLAMP, 1.0f, -30.0f, 10.0f,
         (float) (-30.0 / (1.0 + std::exp(30.0))), 1e-6f},
        {"clamp L 10: v -100", NABLA_GLU_OP_SWIGLU_CLAMP, 5.0f, -100.0f, 10.0f, 0.0f, 1e-30f},
    };
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(4);
    nabla_context * c = ctx.get();
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const float got = mmq_gated_unit(r.glu_op, r.u, r.g, r.param);
        if (!std::isnan(r.want)) {
            EXPECT_NEAR(got, r.want, r.tol) << got;
        }
        nabla_tensor * g = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1);
        nabla_tensor * u = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1);
        *(float *) g->data = r.g;
        *(float *) u->data = r.u;
        nabla_tensor * node = nullptr;
        switch (r.glu_op) {
            case NABLA_GLU_OP_SWIGLU: node = nabla_swiglu_split(c, g, u); break;
            case NABLA_GLU_OP_GEGLU: node = nabla_geglu_split(c, g, u); break;
            case NABLA_GLU_OP_SWIGLU_OAI: node = nabla_swiglu_oai(c, g, u, 1.702f, 7.0f); break;
            default: node = nabla_swiglu_clamp_split(c, g, u, r.param); break;
        }
        tarn_test::cpu_compute(c, node);
        const float cpu = *(const float *) node->data;
        EXPECT_NEAR(got, cpu, std::max(r.tol, 1e-6f * std::fabs(cpu))) << got << " vs the CPU's " << cpu;
    }
    // A NaN gate takes the clamp's bound (min ignores NaN) where the CPU passes the NaN through.
    EXPECT_NEAR(mmq_gated_unit(NABLA_GLU_OP_SWIGLU_CLAMP, 2.0f, nan, 10.0f), 20.0f * sigmoid(10.0), 1e-4f);
    EXPECT_NEAR(mmq_gated_unit(NABLA_GLU_OP_SWIGLU_OAI, 2.0f, nan, 0.0f), 3.0f * 7.0f * sigmoid(1.702 * 7), 1e-4f);
    EXPECT_TRUE(std::isnan(mmq_gated_unit(NABLA_GLU_OP_SWIGLU, 2.0f, nan, 0.0f)));
}

// ---------------------------------------------------------------------------------------------
// instance tables
// ---------------------------------------------------------------------------------------------

// Every key a selector can name links: both variants' 16 launchers and their kernel pairs, and
// for q8_0 the 16 fused launchers; 64 kernels for q5_0 and q5_1, 80 for q8_0.
TEST(CudaMmqUnits, InstanceTablesNameEveryKey) {
    for (nabla_type t : unit_types) {
        tarn_test::expect_mmq_instance_tables(t, t == NABLA_TYPE_Q8_0);
    }
    EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_Q8_0, 8), (&launch_mul_mat_q_gated<NABLA_TYPE_Q8_0, 8>) );
    EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_Q8_0, 128), (&launch_mul_mat_q_gated<NABLA_TYPE_Q8_0, 128>) );
}

// The kernels with a body are exactly the configured (width, variant) pairs on every architecture.
TEST(CudaMmqUnits, BodiesAreTheConfiguredWidths) {
    const std::set<int> checked = {8, 16, 32, 64, 128};
    const std::set<int> unchecked = {8, 16, 24, 32, 40, 48, 64, 80, 96, 112, 128};
    for (int J = 8; J <= 128; J += 8) {
        EXPECT_EQ(mmq_has_device_code(J, true), checked.count(J) == 1) << J;
        EXPECT_EQ(mmq_has_device_code(J, false), unchecked.count(J) == 1) << J;
    }
    for (nabla_type t : unit_types) {
        tarn_test::expect_mmq_configured_bodies(t, t == NABLA_TYPE_Q5_1 ? 1 : 0, seven);
    }
}

// The runtime registers the kernels by their mangled names, present in the library.
TEST(CudaMmqUnits, UnitsRegisterTheirKernelsByName) {
    tarn_test::expect_mmq_kernels_registered(
        unit_types, [](nabla_type t, bool fallback) { return t == NABLA_TYPE_Q8_0 && !fallback; });
}

// The PTX the build's compiler makes of the fused q8_0 files for the two portable targets: 16
// fused kernels; the bodied ones run one tile's two k-halves per k-step on the tensor cores
// (four 8x8x16 products per 16x8x32 product at 7.5) and end in the fast exponential of the gated
// units, the others trap.
TEST(CudaMmqUnits, FusedKernelsUseTheTensorCoresAndTheGatedUnits) {
    tarn_test::expect_gated_mmq_ptx(
        NABLA_TYPE_Q8_0, {"template-instances/mmq-q8_0-gated-8-48.cu", "template-instances/mmq-q8_0-gated-56-128.cu"},
        "test-cuda-mmq-q8_0-gated");
}

}   // namespace
