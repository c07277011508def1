// The q4_K and q5_K quantized tile units and their gate-fused products without a GPU: the width
// dispatch by rows, width and gate; the stream-k plans of 256-value blocks and the fused plan; the
// stream-k walk and fix-up at one-block granularity; the loaders' tile words against the CPU
// dequantizers; a scalar sub-block model over activation blocks from the front's quantizer
// against the double-precision dot; the fused tile's row map; and the instance tables: every
// launcher and kernel a selector can name links, and the widths with a kernel body are the
// configured ones.
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq-test-kernels.h"
#include "mmq-test-records.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-gated.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-q4_K.h"
#include "mmq/cuda-mmq-q5_K.h"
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
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;
using tarn_test::mmq_device;
using tarn_test::mmq_plain_args;

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

const nabla_type unit_types[] = {NABLA_TYPE_Q4_K, NABLA_TYPE_Q5_K};

bool same(dim3 a, unsigned x, unsigned y, unsigned z) { return a.x == x && a.y == y && a.z == z; }

// ---------------------------------------------------------------------------------------------
// selection
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqKQuant, EntriesAndGatesOfBothUnits) {
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q4_K, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_Q4_K>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q5_K, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_Q5_K>);
    for (nabla_type t : unit_types) {
        SCOPED_TRACE(nabla_type_name(t));
        EXPECT_TRUE(nabla_cuda_mmq_fuses_gate(t));
        mmq_launch_args gated{};
        gated.J_best = 32;
        gated.fusion.gate = (const void *) 0x1000;
        EXPECT_TRUE(nabla_cuda_mmq_case_key(t, false, NABLA_PREC_Q8, gated).has_fusion);
        EXPECT_TRUE(nabla_cuda_should_use_mmq_on(t, 890, 64, 0, 99 * 1024));
    }
}

TEST(CudaMmqKQuant, SelectionByRowsWidthAndGate) {
    const std::string gate_refused = assert_text("!args.fusion.gate");
    constexpr int Q4K = NABLA_TYPE_Q4_K, Q5K = NABLA_TYPE_Q5_K;
    using row = tarn_test::mmq_selection_row;
    const row rows[] = {
        {"q4_K 4096 rows", NABLA_TYPE_Q4_K, 4096, false, 64, &launch_mul_mat_q<Q4K, 64, false>},
        {"q4_K 128 rows", NABLA_TYPE_Q4_K, 128, false, 8, &launch_mul_mat_q<Q4K, 8, false>},
        {"q4_K 4100 rows", NABLA_TYPE_Q4_K, 4100, false, 128, &launch_mul_mat_q<Q4K, 128, true>},
        {"q4_K 100 rows", NABLA_TYPE_Q4_K, 100, false, 16, &launch_mul_mat_q<Q4K, 16, true>},
        {"q4_K 11072 rows", NABLA_TYPE_Q4_K, 11072, false, 32, &launch_mul_mat_q<Q4K, 32, true>},
        {"q4_K gate, 4096 rows", NABLA_TYPE_Q4_K, 4096, true, 48, &launch_mul_mat_q_gated<Q4K, 48>},
        {"q4_K gate, J 128", NABLA_TYPE_Q4_K, 4096, true, 128, &launch_mul_mat_q_gated<Q4K, 128>},
        {"q4_K gate, 11072 rows", NABLA_TYPE_Q4_K, 11072, true, 64, nullptr, gate_refused.c_str(), false},
        {"q4_K width 12", NABLA_TYPE_Q4_K, 4096, false, 12, nullptr, "fatal error", true},
        {"q5_K 4096 rows, J 64", NABLA_TYPE_Q5_K, 4096, false, 64, &launch_mul_mat_q<Q5K, 64, false>},
        {"q5_K 0 rows", NABLA_TYPE_Q5_K, 0, false, 8, &launch_mul_mat_q<Q5K, 8, false>},
        {"q5_K 4097 rows", NABLA_TYPE_Q5_K, 4097, false, 64, &launch_mul_mat_q<Q5K, 64, true>},
        {"q5_K 127 rows", NABLA_TYPE_Q5_K, 127, false, 8, &launch_mul_mat_q<Q5K, 8, true>},
        {"q5_K gate, 11008 rows, J 48", NABLA_TYPE_Q5_K, 11008, true, 48, &launch_mul_mat_q_gated<Q5K, 48>},
        {"q5_K gate, 4096 rows, J 136", NABLA_TYPE_Q5_K, 4096, true, 136, nullptr, "fatal error", true},
        {"q5_K no gate, J -8", NABLA_TYPE_Q5_K, 4096, false, -8, nullptr, "fatal error", true},
        {"q5_K gate, 4100 rows, J 136", NABLA_TYPE_Q5_K, 4100, true, 136, nullptr, gate_refused.c_str(), false},
    };
    tarn_test::expect_mmq_selection(rows, 4096);
}

// Products built with the tensor library, planned by the front, reach the unit's launcher of the
// front's width, with or without a gate, and that launcher's plan steps one 256-value block per
// k-step.
TEST(CudaMmqKQuant, FrontPlansReachTheUnitsLaunchers) {
    struct row {
        const char * name;
        int64_t k, m, n;
        bool gate;
    };
    const row rows[] = {
        {"4096 x 4096, 64 columns", 4096, 4096, 64, false},
        {"4100 rows, 200 columns", 4096, 4100, 200, false},
        {"gated, 11008 rows, 512 columns", 4096, 11008, 512, true},
        {"gated, one k-step, 9 columns", 256, 128, 9, true},
    };
    const nabla_cuda_device_entry dev = mmq_device(890, 80);
    for (nabla_type t : unit_types) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + ": " + r.name);
            tarn_test::product_graph g;
            nabla_tensor * dst = g.product(t, r.k, r.m, r.n);
            nabla_tensor * gate = tarn_test::fake_data(nabla_new_tensor_2d(g.ctx.get(), t, r.k, r.m), 0x500000);
            nabla_cuda_mm_fusion_args_host fh;
            fh.gate = gate;
            fh.glu_op = NABLA_GLU_OP_SWIGLU;
            const nabla_cuda_mm_fusion_args_host * fusion = r.gate ? &fh : nullptr;
            const nabla_cuda_mmq_front_plan plan = nabla_cuda_mmq_plan_front(dst->src[0], dst->src[1], nullptr, dst,
                                                                             fusion, dev, NABLA_PREC_UNDEFINED, seven);
            EXPECT_EQ(plan.prec, NABLA_PREC_Q8);
            EXPECT_EQ(plan.fallback, r.m % 128 != 0);
            EXPECT_EQ(plan.quantizer, nabla_cuda_mmq_quantizer::q8_1);
            ASSERT_TRUE(mmq_has_device_code(plan.J_best, plan.fallback)) << plan.J_best;
            const nabla_cuda_mm_fusion_args_device fd =
                r.gate ? nabla_cuda_mmq_fusion_of(&fh, dst->src[0], nullptr) : nabla_cuda_mm_fusion_args_device{};
            const mmq_launch_args a = nabla_cuda_mmq_fill_args(plan, dst->src[0], dst->src[1], nullptr, dst, fd,
                                                               (const void *) 0x600000, nullptr, nullptr, nullptr);
            EXPECT_EQ(a.stride_row_x, r.k / 256);
            const nabla_cuda_mmq_launch_fn want = r.gate ? nabla_cuda_mmq_gated_launcher(t, plan.J_best)
                                                         : nabla_cuda_mmq_launcher(t, plan.J_best, plan.fallback);
            ASSERT_NE(want, nullptr);
            EXPECT_EQ(tarn_test::mmq_reached(t, a), want);
            const nabla_cuda_mmq_launch_plan p =
                r.gate ? nabla_cuda_mmq_plan_gated(t, 256, plan.J_best, a, dev, seven)
                       : nabla_cuda_mmq_plan_launch(t, 256, plan.J_best, plan.fallback, a, dev, seven);
            EXPECT_EQ(p.blocks_per_ne00_fd.z, (unsigned) (r.k / 256));
            EXPECT_EQ(p.nti, (int) ((r.m + (r.gate ? 63 : 127)) / (r.gate ? 64 : 128)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// plans
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqKQuant, StreamKPlansOf256ValueBlocks) {
    struct row {
        const char * name;
        int nsm;
        int64_t nrows, ncols, ntj;
        int J;
        int efficiency;   // -1: not checked
        int nblocks;
        size_t fixup_bytes;   // 0: no buffer and no fix-up
    };
    const row rows[] = {
        {"46 SMs, nti 32, ntj 8", 46, 4096, 4096, 8, 8, 92, 256, 0},
        {"46 SMs, nti 32, ntj 2, J 64", 46, 4096, 4096, 2, 64, 69, 46, 1507328},
        {"82 SMs, 11008 rows, ntj 4, J 128", 82, 11008, 4096, 4, 128, 83, 82, 5373952},
        {"50 tiles of one k-step", 46, 50 * 128, 256, 1, 8, 54, 46, 46 * 8 * 128 * 4},
        {"3 tiles of two k-steps", 46, 3 * 128, 512, 1, 8, -1, 6, 6 * 8 * 128 * 4},
        {"a single tile of one k-step", 46, 100, 256, 1, 8, -1, 1, 0},
        {"80 SMs, J 64, 4096 x 4096", 80, 4096, 4096, 1, 64, -1, 80, 2621440},
        {"80 SMs, 20480 rows", 80, 20480, 4096, 1, 64, 100, 160, 0},
        {"nsm + 1 tiles", 80, 81 * 128, 4096, 1, 64, 50, 80, 80 * 64 * 128 * 4},
    };
    for (nabla_type t : unit_types) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + ": " + r.name);
            const mmq_launch_args a = mmq_plain_args(t, r.nrows, r.ncols, r.ntj, r.J);
            const nabla_cuda_mmq_launch_plan p =
                nabla_cuda_mmq_plan_launch(t, 256, r.J, r.nrows % 128 != 0, a, mmq_device(890, r.nsm), seven);
            EXPECT_TRUE(p.stream_k);
            EXPECT_EQ(p.blocks_per_ne00_fd.z, (unsigned) (r.ncols / 256));
            if (r.efficiency >= 0) {
                EXPECT_EQ(p.efficiency, r.efficiency);
            }
            EXPECT_EQ(p.nblocks, r.nblocks);
            EXPECT_TRUE(same(p.grid, r.nblocks, 1, 1));
            EXPECT_TRUE(same(p.block, 32, 8, 1));
            EXPECT_EQ(p.fixup, r.fixup_bytes != 0);
            EXPECT_EQ(p.fixup_floats * sizeof(float), r.fixup_bytes);
            EXPECT_EQ(p.ntiles_dst % p.nblocks != 0, r.fixup_bytes != 0);
            if (p.fixup) {
                EXPECT_TRUE(same(p.fixup_grid, r.nblocks, 4, 1));
                EXPECT_TRUE(same(p.fixup_block, 32, 4, 1));
            }
        }
        // A row shorter than one block ends in the fast-division triple's own check.
        const mmq_launch_args a = mmq_plain_args(t, 128, 255, 1, 8);
        expect_fatal([&] { nabla_cuda_mmq_plan_launch(t, 256, 8, false, a, mmq_device(890), seven); },
                     assert_text("d_64 != 0"));
    }
}

TEST(CudaMmqKQuant, SharedMemoryOfPlainAndFusedLaunches) {
    const std::pair<int, size_t> sizes[] = {{8, 40992}, {64, 48384}, {128, 57856}};
    for (nabla_type t : unit_types) {
        for (const auto & [J, bytes] : sizes) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + " J " + std::to_string(J));
            mmq_launch_args a = mmq_plain_args(t, 4096, 4096, 2, J);
            EXPECT_EQ(nabla_cuda_mmq_plan_launch(t, 256, J, false, a, mmq_device(890), seven).nbytes_shared, bytes);
            if (J <= 64) {
                EXPECT_EQ(nabla_cuda_mmq_plan_launch(t, 256, J, true, a, mmq_device(890), seven).nbytes_shared, bytes);
            }
            int gate = 0;
            a.fusion.gate = &gate;
            const nabla_cuda_mmq_launch_plan g = nabla_cuda_mmq_plan_gated(t, 256, J, a, mmq_device(890), seven);
            EXPECT_EQ(g.nbytes_shared, bytes);
            // 64-row fused tiles on the grid (ntj, nti, planes), one block each, no fix-up
            EXPECT_EQ(g.nti, 64);
            EXPECT_TRUE(same(g.grid, 2, 64, 1));
            EXPECT_FALSE(g.stream_k);
            EXPECT_FALSE(g.fixup);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the stream-k walk and fix-up at one-block granularity
// ---------------------------------------------------------------------------------------------

// The kernel pair's walk over (ntiles, N_K, B) with the shared functions, every unit worth a
// distinct power of two: which blocks write which slot, which blocks run a fix-up, the order the
// fix-up adds partials in, and the final sums. Tiles in `empty` are expert tiles without columns.
struct split_run {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::map<int, uint32_t> slots;   // block -> tile of its partial
    std::vector<int> fixup_blocks;
    std::map<int, std::vector<int>> adds;   // fix-up block -> blocks added, in order
    std::vector<double> dst;
    std::vector<int> dst_writes;
};

split_run run_split(uint32_t ntiles, uint32_t nk, int B, const std::set<uint32_t> & empty = {}) {
    const uint3 fd = nabla_cuda_fastdiv_init(nk);
    const uint32_t U = ntiles * nk;
    split_run r;
    r.dst.assign(ntiles, 0.0);
    r.dst_writes.assign(ntiles, 0);
    std::map<int, double> slot_value;
    const auto share = [&](uint32_t T, uint32_t kb0, uint32_t kb1) {
        double v = 0.0;
        for (uint32_t k = kb0; k < kb1; ++k) {
            v += std::ldexp(1.0, (int) (T * nk + k) % 50);
        }
        return v;
    };
    for (int b = 0; b < B; ++b) {
        const uint32_t start = mmq_stream_k_start(b, U, B, fd, 1), stop = mmq_stream_k_start(b + 1, U, B, fd, 1);
        r.ranges.push_back({start, stop});
        mmq_stream_k_cursor c = mmq_stream_k_begin(start, stop, fd);
        while (mmq_stream_k_finishes(c, fd)) {
            const uint32_t T = mmq_stream_k_tile(c, fd);
            if (!empty.count(T)) {
                r.dst[T] = share(T, c.kb_start, c.kb_stop);
                r.dst_writes[T]++;
            }
            mmq_stream_k_next(c, fd);
        }
        if (c.u < c.e) {
            const uint32_t T = mmq_stream_k_tile(c, fd);
            if (!empty.count(T)) {
                r.slots[b] = T;
                slot_value[b] = share(T, c.kb_start, c.kb_stop);
            }
        }
    }
    for (int b = 0; b < B; ++b) {
        const uint32_t start = r.ranges[b].first;
        if (!mmq_fixup_completes(start, r.ranges[b].second, fd)) {
            continue;
        }
        r.fixup_blocks.push_back(b);
        const uint32_t T = start / nk;
        double sum = 0.0;
        uint32_t next_start = start;
        for (int bp = b - 1; bp >= 0; --bp) {
            const uint32_t bp_start = r.ranges[bp].first;
            const mmq_fixup_step step = mmq_fixup_visit(bp_start, next_start, T, fd);
            next_start = bp_start;
            if (step == MMQ_FIXUP_SKIP) {
                continue;
            }
            r.adds[b].push_back(bp);
            sum += slot_value.count(bp) ? slot_value[bp] : std::nan("");
            if (step == MMQ_FIXUP_ADD_LAST) {
                break;
            }
        }
        if (!empty.count(T)) {
            r.dst[T] += sum;
            r.dst_writes[T]++;
        }
    }
    return r;
}

TEST(CudaMmqKQuant, StreamKAtOneBlockGranularity) {
    // 5 tiles of 2 k-steps on 4 blocks: [0,2) [2,5) [5,7) [7,10); blocks 1 and 2 leave partials,
    // blocks 2 and 3 finish them.
    {
        const split_run r = run_split(5, 2, 4);
        const std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 2}, {2, 5}, {5, 7}, {7, 10}};
        EXPECT_EQ(r.ranges, want);
        EXPECT_EQ(r.slots, (std::map<int, uint32_t>{{1, 2}, {2, 3}}));
        EXPECT_EQ(r.fixup_blocks, (std::vector<int>{2, 3}));
    }
    // One tile of 3 k-steps on 5 blocks (U < B): blocks 0 and 2 have nothing; block 4 finishes
    // the tile and its fix-up adds block 3's partial, then block 1's, passing over block 2.
    {
        const split_run r = run_split(1, 3, 5);
        for (int b : {0, 2}) {
            EXPECT_EQ(r.ranges[b].first, r.ranges[b].second) << b;
            EXPECT_EQ(r.slots.count(b), 0u);
        }
        EXPECT_EQ(r.fixup_blocks, (std::vector<int>{4}));
        EXPECT_EQ(r.adds.at(4), (std::vector<int>{3, 1}));
    }
    // One k-step per tile: no range ends inside a tile, so no slot and no fix-up.
    for (uint32_t ntiles : {1u, 5u, 47u}) {
        for (int B : {1, 3, 46, 80}) {
            const split_run r = run_split(ntiles, 1, B);
            EXPECT_TRUE(r.slots.empty()) << ntiles << " tiles, " << B << " blocks";
            EXPECT_TRUE(r.fixup_blocks.empty());
        }
    }
    // Every tile ends as the sum of all its k-steps, written by exactly the finishing block (and
    // its fix-up); an expert tile without columns is never written.
    for (uint32_t ntiles : {1u, 3u, 7u, 50u}) {
        for (uint32_t nk : {1u, 2u, 3u, 16u}) {
            for (int B : {1, 2, 4, 5, 46, 82}) {
                SCOPED_TRACE(std::to_string(ntiles) + " tiles of " + std::to_string(nk) + " on " + std::to_string(B));
                const std::set<uint32_t> empty = {ntiles / 2};
                const split_run r = run_split(ntiles, nk, B, empty);
                for (uint32_t T = 0; T < ntiles; ++T) {
                    if (empty.count(T)) {
                        EXPECT_EQ(r.dst_writes[T], 0);
                        continue;
                    }
                    double want = 0.0;
                    for (uint32_t k = 0; k < nk; ++k) {
                        want += std::ldexp(1.0, (int) (T * nk + k) % 50);
                    }
                    EXPECT_EQ(r.dst[T], want) << "tile " << T;
                    EXPECT_GE(r.dst_writes[T], 1);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// loader words
// ---------------------------------------------------------------------------------------------

struct k_codec {
    const char * name;
    nabla_type type;
    size_t block_bytes;
    void (*unpack)(const uint8_t *, int, int, uint32_t &, uint32_t &);
    int code_bits;
    void (*dequantize)(const void *, float *, int64_t);
    void (*quantize)(const float *, void *, int64_t);
};

const k_codec codecs[] = {
    {"q4_K", NABLA_TYPE_Q4_K, sizeof(block_q4_K), mmq_q4_K_unpack, 4, nabla_dequantize_row_q4_K,
     nabla_quantize_row_q4_K_ref},
    {"q5_K", NABLA_TYPE_Q5_K, sizeof(block_q5_K), mmq_q5_K_unpack, 5, nabla_dequantize_row_q5_K,
     nabla_quantize_row_q5_K_ref},
};

// A finite normal f16 of magnitude 2^-10 .. 2^3 (pow2: mantissa 0), positive.
nabla_fp16_t normal_half(std::mt19937 & rng, bool pow2) {
    std::uniform_int_distribution<int> e(5, 18), m(0, 1023);
    return (nabla_fp16_t) ((e(rng) << 10) | (pow2 ? 0 : m(rng)));
}

// The 256 tile bytes of a block as the loader writes them (sub-block b at words 8b .. 8b + 7).
std::vector<int> tile_codes(const k_codec & u, const uint8_t * blk) {
    std::vector<int> codes(256);
    for (int b = 0; b < 8; ++b) {
        for (int k = 0; k < 4; ++k) {
            uint32_t lo, hi;
            u.unpack(blk, b, k, lo, hi);
            for (int t = 0; t < 4; ++t) {
                codes[32 * b + 4 * k + t] = (int) ((lo >> 8 * t) & 0xFF);
                codes[32 * b + 16 + 4 * k + t] = (int) ((hi >> 8 * t) & 0xFF);
            }
        }
    }
    return codes;
}

// The CPU dequantizer's values of a copy of blk with d, dmin and the scale bytes replaced.
std::vector<float> cpu_with(const k_codec & u, const uint8_t * blk, nabla_fp16_t d, nabla_fp16_t dmin,
                            const uint8_t * scales, int quant_fill = -1) {
    std::vector<uint8_t> b(blk, blk + u.block_bytes);
    std::memcpy(b.data(), &d, 2);
    std::memcpy(b.data() + 2, &dmin, 2);
    if (scales) {
        std::memcpy(b.data() + 4, scales, 12);
    }
    if (quant_fill >= 0) {
        // every nibble byte quant_fill, q5_K's fifth bits clear
        std::memset(b.data() + 16, 0, u.block_bytes - 16);
        std::memset(b.data() + u.block_bytes - 128, quant_fill, 128);
    }
    std::vector<float> y(256);
    u.dequantize(b.data(), y.data(), 256);
    return y;
}

TEST(CudaMmqKQuant, LoaderWordsAreTheCpuQuantsScalesAndPairs) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    const nabla_fp16_t one = nabla_fp32_to_fp16(1.0f), zero = nabla_fp32_to_fp16(0.0f);
    // every sub-block scale 1 and minimum 0: the CPU's values are the codes themselves
    uint8_t unit_scales[12] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    for (const k_codec & u : codecs) {
        SCOPED_TRACE(u.name);
        ASSERT_EQ(u.block_bytes, nabla_type_size(u.type));
        int high_scales = 0;
        for (int trial = 0; trial < 64; ++trial) {
            std::vector<uint8_t> blk(u.block_bytes);
            for (uint8_t & v : blk) {
                v = (uint8_t) byte(rng);
            }
            const nabla_fp16_t d = normal_half(rng, trial % 2), dmin = normal_half(rng, trial % 2);
            std::memcpy(blk.data(), &d, 2);
            std::memcpy(blk.data() + 2, &dmin, 2);

            const std::vector<int> codes = tile_codes(u, blk.data());
            const std::vector<float> q = cpu_with(u, blk.data(), one, zero, unit_scales);
            for (int v = 0; v < 256; ++v) {
                ASSERT_EQ((float) codes[v], q[v]) << "weight " << v;
                ASSERT_LT(codes[v], 1 << u.code_bits);
            }
            // The CPU's scale (all codes 1, d 1) and minimum (codes 0, dmin 1) of each sub-block.
            const std::vector<float> sc_cpu = cpu_with(u, blk.data(), one, zero, nullptr, 0x11);
            const std::vector<float> m_cpu = cpu_with(u, blk.data(), zero, one, nullptr, 0);
            uint32_t s[3];
            std::memcpy(s, blk.data() + 4, 12);
            for (int b = 0; b < 8; ++b) {
                uint32_t scw, mw;
                mmq_q4_K_scales_mins(s[0], s[1], s[2], b / 4, scw, mw);
                const int sc = (scw >> 8 * (b % 4)) & 0xFF, m = (mw >> 8 * (b % 4)) & 0xFF;
                ASSERT_EQ((float) sc, sc_cpu[32 * b]) << "sub-block " << b;
                ASSERT_EQ((float) -m, m_cpu[32 * b]) << "sub-block " << b;
                high_scales += b >= 4 && (sc >= 16 || m >= 16);
                // The pair word: the CPU's rounding of d sc and -dmin m to half, bit for bit.
                const uint32_t pw = mmq_q4_K_scale_word(blk.data(), b);
                const float df = nabla_fp16_to_fp32(d), dminf = nabla_fp16_to_fp32(dmin);
                ASSERT_EQ(pw & 0xFFFF, nabla_fp32_to_fp16(df * (float) sc)) << "sub-block " << b;
                ASSERT_EQ(pw >> 16, nabla_fp32_to_fp16(-dminf * (float) m)) << "sub-block " << b;
            }
            // Decoded rows: codes times the pair against the dequantizer, within the pair's half
            // rounding, exactly with power-of-two d and dmin.
            std::vector<float> deq(256);
            u.dequantize(blk.data(), deq.data(), 256);
            for (int v = 0; v < 256; ++v) {
                const uint32_t pw = mmq_q4_K_scale_word(blk.data(), v / 32);
                const float dx = mmq_half_lo(pw), mx = mmq_half_hi(pw);
                const float got = dx * (float) codes[v] + mx;
                if (trial % 2) {
                    ASSERT_EQ(got, deq[v]) << "weight " << v;
                } else {
                    const double tol = (std::fabs(dx * codes[v]) + std::fabs(mx)) * std::ldexp(1.0, -10) + 1e-30;
                    ASSERT_NEAR(got, deq[v], tol) << "weight " << v;
                }
            }
        }
        EXPECT_GT(high_scales, 0);
    }
}

TEST(CudaMmqKQuant, LoaderPlacesTheTellingWeights) {
    // q4_K: weight 32 is the high nibble of quant byte 0, 64 the low nibble of byte 32, 255 the
    // high nibble of byte 127.
    {
        std::vector<uint8_t> blk(sizeof(block_q4_K), 0);
        blk[16 + 0] = 0xA0;
        blk[16 + 32] = 0x0B;
        blk[16 + 127] = 0xC0;
        const std::vector<int> codes = tile_codes(codecs[0], blk.data());
        for (int v = 0; v < 256; ++v) {
            const int want = v == 32 ? 10 : v == 64 ? 11 : v == 255 ? 12 : 0;
            EXPECT_EQ(codes[v], want) << v;
        }
    }
    // q5_K: every bit clear gives 0, every bit set 31.
    for (int fill : {0x00, 0xFF}) {
        std::vector<uint8_t> blk(sizeof(block_q5_K), (uint8_t) fill);
        for (int c : tile_codes(codecs[1], blk.data())) {
            EXPECT_EQ(c, fill ? 31 : 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the scalar sub-block model
// ---------------------------------------------------------------------------------------------

// One sub-block s of a block against the layout-1 record chunk: its exact integer sum.
int32_t sub_block_sum(const k_codec & u, const uint8_t * blk, int s, const uint8_t * chunk) {
    const int8_t * y = (const int8_t *) chunk + 16 + 32 * (s % 4);
    const std::vector<int> codes = tile_codes(u, blk);
    int32_t S = 0;
    for (int v = 0; v < 32; ++v) {
        S += codes[32 * s + v] * y[v];
    }
    return S;
}

uint32_t record_pair(const uint8_t * chunk, int g) {
    uint32_t w;
    std::memcpy(&w, chunk + 4 * g, 4);
    return w;
}

// The model over a row in the kernel's order (k-steps, then sub-blocks 0..7, each folded as
// t = dx dy; fma(t, S, acc); fma(mx, sy, acc)) against the double dot of the same terms and the
// double dot of the CPU-dequantized weights with the records' values.
TEST(CudaMmqKQuant, SubBlockModelMatchesTheDoubleDot) {
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const k_codec & u : codecs) {
        SCOPED_TRACE(u.name);
        ASSERT_EQ(nabla_cuda_mmq_q8_1_layout(u.type), MMQ_Q8_1_DS_LAYOUT_DS4);
        for (int64_t ncols : {256, 512, 4096}) {
            for (int trial = 0; trial < 6; ++trial) {
                const int64_t nb = ncols / 256;
                std::vector<float> w(ncols), act(ncols);
                for (float & v : w) {
                    v = nd(rng) + 0.5f;
                }
                for (float & v : act) {
                    v = nd(rng) - (trial % 2 ? 0.75f : 0.0f);   // odd trials: negative group sums
                }
                std::vector<uint8_t> wq(nb * u.block_bytes);
                u.quantize(w.data(), wq.data(), ncols);
                std::vector<uint8_t> yq(ncols / 128 * 144);
                for (int64_t c = 0; c < ncols / 128; ++c) {
                    nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_DS4>(act.data() + 128 * c, yq.data() + 144 * c);
                }
                std::vector<float> deq(ncols);
                u.dequantize(wq.data(), deq.data(), ncols);
                float acc = 0.0f;
                double terms = 0.0, mag = 0.0, exact = 0.0, emag = 0.0;
                for (int64_t kb = 0; kb < nb; ++kb) {
                    const uint8_t * blk = wq.data() + kb * u.block_bytes;
                    for (int s = 0; s < 8; ++s) {
                        const uint8_t * chunk = yq.data() + 144 * (2 * kb + s / 4);
                        const int32_t S = sub_block_sum(u, blk, s, chunk);
                        const uint32_t xw = mmq_q4_K_scale_word(blk, s), yw = record_pair(chunk, s % 4);
                        acc = mmq_q4_K_fold(acc, S, xw, yw);
                        const double a = (double) mmq_half_lo(xw) * mmq_half_lo(yw) * S;
                        const double b = (double) mmq_half_hi(xw) * mmq_half_hi(yw);
                        terms += a + b;
                        mag += std::fabs(a) + std::fabs(b);
                        const float dy = mmq_half_lo(yw);
                        for (int v = 0; v < 32; ++v) {
                            const double x = (double) deq[256 * kb + 32 * s + v] * dy *
                                             ((const int8_t *) chunk)[16 + 32 * (s % 4) + v];
                            exact += x;
                            emag += std::fabs(x);
                        }
                    }
                }
                ASSERT_NEAR(acc, terms, 4.0 * 8 * nb * std::numeric_limits<float>::epsilon() * mag)
                    << ncols << " values, trial " << trial;
                // the pairs and the sums are half precision: a few 2^-11 of the magnitude
                ASSERT_NEAR(acc, exact, std::ldexp(emag, -8)) << ncols << " values, trial " << trial;
            }
        }
    }
}

// A sub-block of scale 0 adds only its minimum term, one of minimum 0 only its scale term, and a
// negative group sum turns the minimum term's sign.
TEST(CudaMmqKQuant, ScaleZeroMinimumZeroAndNegativeSums) {
    std::vector<float> act(128);
    for (int v = 0; v < 128; ++v) {
        act[v] = -0.25f - 0.01f * (float) (v % 7);
    }
    uint8_t chunk[144];
    nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_DS4>(act.data(), chunk);
    for (const k_codec & u : codecs) {
        SCOPED_TRACE(u.name);
        std::vector<uint8_t> blk(u.block_bytes, 0x5A);
        const nabla_fp16_t d = nabla_fp32_to_fp16(0.5f), dmin = nabla_fp32_to_fp16(0.25f);
        std::memcpy(blk.data(), &d, 2);
        std::memcpy(blk.data() + 2, &dmin, 2);
        // sub-block 0: sc 0, m 9; sub-block 1: sc 7, m 0; sub-blocks 2, 3: sc 3, m 5
        const uint8_t scales[12] = {0, 7, 3, 3, 9, 0, 5, 5, 0, 0, 0, 0};
        std::memcpy(blk.data() + 4, scales, 12);
        for (int s = 0; s < 2; ++s) {
            const uint32_t yw = record_pair(chunk, s);
            ASSERT_LT(mmq_half_hi(yw), 0.0f);
            const int32_t S = sub_block_sum(u, blk.data(), s, chunk);
            const uint32_t xw = mmq_q4_K_scale_word(blk.data(), s);
            const float got = mmq_q4_K_fold(0.0f, S, xw, yw);
            if (s == 0) {
                EXPECT_EQ(mmq_half_lo(xw), 0.0f);
                EXPECT_EQ(got, -0.25f * 9.0f * mmq_half_hi(yw));
                EXPECT_GT(got, 0.0f);
            } else {
                EXPECT_EQ(mmq_half_hi(xw), 0.0f);
                EXPECT_EQ(got, (0.5f * 7.0f * mmq_half_lo(yw)) * (float) S);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the fused tile
// ---------------------------------------------------------------------------------------------

// A fused tile's 128 rows filled through the shared row map from an up and a gate matrix: each
// tile row's sum over the k-steps equals the plain model's for its source row of its matrix, and
// every lane's accumulators 0/1 and 2/3 hold the up and the gate value of the same output row.
TEST(CudaMmqKQuant, FusedRowMapFeedsTheSameSumsAsThePlainModel) {
    std::mt19937 rng(9);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const int64_t ncols = 512, nb = 2, nrows = 64;
    std::vector<float> act(ncols);
    for (float & v : act) {
        v = nd(rng);
    }
    std::vector<uint8_t> yq(ncols / 128 * 144);
    for (int64_t c = 0; c < ncols / 128; ++c) {
        nabla_cuda_mmq_q8_1_chunk<MMQ_Q8_1_DS_LAYOUT_DS4>(act.data() + 128 * c, yq.data() + 144 * c);
    }
    for (const k_codec & u : codecs) {
        SCOPED_TRACE(u.name);
        std::vector<uint8_t> up(nrows * nb * u.block_bytes), gate(up.size());
        for (auto * m : {&up, &gate}) {
            std::vector<float> w(nrows * ncols);
            for (float & v : w) {
                v = nd(rng);
            }
            u.quantize(w.data(), m->data(), nrows * ncols);
        }
        const auto row_sum = [&](const std::vector<uint8_t> & m, int row) {
            float acc = 0.0f;
            for (int64_t kb = 0; kb < nb; ++kb) {
                const uint8_t * blk = m.data() + (row * nb + kb) * u.block_bytes;
                for (int s = 0; s < 8; ++s) {
                    const uint8_t * chunk = yq.data() + 144 * (2 * kb + s / 4);
                    acc = mmq_q4_K_fold(acc, sub_block_sum(u, blk, s, chunk), mmq_q4_K_scale_word(blk, s),
                                        record_pair(chunk, s % 4));
                }
            }
            return acc;
        };
        std::vector<float> tile(MMQ_TILE_ROWS);
        for (int r = 0; r < MMQ_TILE_ROWS; ++r) {
            tile[r] = row_sum(mmq_gated_row_is_gate(r) ? gate : up, mmq_gated_source_row(r));
        }
        for (int J : {8, 64}) {
            for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
                for (int lane = 0; lane < 32; ++lane) {
                    for (int r = 0; r < mmq_warp_row_tiles(J); ++r) {
                        const int i = mmq_gated_out_row(J, warp, r, lane);
                        for (int e = 0; e < 2; ++e) {
                            const int tr_up = mmq_warp_row0(J, warp, r) + mmq_acc_row(lane, e);
                            const int tr_gate = mmq_warp_row0(J, warp, r) + mmq_acc_row(lane, e + 2);
                            ASSERT_EQ(tile[tr_up], row_sum(up, i));
                            ASSERT_EQ(tile[tr_gate], row_sum(gate, i));
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// instance tables
// ---------------------------------------------------------------------------------------------

// Per type: 48 launchers reaching 48 mul_mat_q kernels (16 fused) and 32 fix-ups; every key a
// selector can name reaches its own launcher.
TEST(CudaMmqKQuant, InstanceTablesNameEveryKey) {
    for (nabla_type t : unit_types) {
        tarn_test::expect_mmq_instance_tables(t, true);
    }
    EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_Q4_K, 8), (&launch_mul_mat_q_gated<NABLA_TYPE_Q4_K, 8>) );
    EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_Q5_K, 128), (&launch_mul_mat_q_gated<NABLA_TYPE_Q5_K, 128>) );
}

// The kernels with a body are exactly the configured (width, variant) pairs on every architecture,
// and the front's width choice only names those.
TEST(CudaMmqKQuant, BodiesAreTheConfiguredWidths) {
    for (nabla_type t : unit_types) {
        tarn_test::expect_mmq_configured_bodies(t, 1, seven);
        tarn_test::expect_mmq_chosen_widths_linked(t, seven, 13);
    }
}

// The runtime registers the kernels by their mangled names, present in the library.
TEST(CudaMmqKQuant, UnitsRegisterTheirKernelsByName) {
    tarn_test::expect_mmq_kernels_registered(unit_types, [](nabla_type, bool fallback) { return !fallback; });
}

// The PTX of the bounds-checked and the narrow fused files for the two portable targets: per type
// 16 checked tile kernels (5 with a body) with 16 fix-ups, and 6 fused kernels, all with a body.
// Every sub-block is one 16x8x32 product from 8.0 and four 8x8x16 products on 7.5, its operand
// one 4-matrix load; the fused kernels end in the gated units' fast exponential.
TEST(CudaMmqKQuant, PortableCodeUsesOneK32ProductPerSubBlock) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    const std::vector<std::string> files = {
        "template-instances/mmq-q4_K-checked.cu", "template-instances/mmq-q4_K-gated-8-48.cu",
        "template-instances/mmq-q5_K-checked.cu", "template-instances/mmq-q5_K-gated-8-48.cu"};
    const auto [ptx75, ptx80] = tarn_test::ptx_750_800(files, "test-cuda-mmq-kq");

    const std::regex entry(
        R"(^(?:\.visible )?\.entry _Z(9mul_mat_q|24mul_mat_q_stream_k_fixup)ILi(\d+)ELi(\d+)ELb([01])ELi30E(Lb([01])E)?)");
    for (const auto & [arch, ptx] : {std::pair<int, const std::string &>{750, ptx75}, {800, ptx80}}) {
        SCOPED_TRACE("architecture " + std::to_string(arch));
        ASSERT_FALSE(ptx.empty()) << "nvcc made no PTX";
        std::map<int, int> tiles, fixups, stubs, fused;
        for (const tarn_test::ptx_kernel & p : tarn_test::ptx_kernels(
                 ptx, entry,
                 {tarn_test::ptx_mma_m8n8k16_s8, tarn_test::ptx_mma_m16n8k16_s8, tarn_test::ptx_mma_m16n8k32_s8,
                  tarn_test::ptx_ldmatrix_x4, "dp4a", "trap;", "ex2.approx"})) {
            const bool is_fixup = p.entry[1] == "24mul_mat_q_stream_k_fixup";
            const int type = std::stoi(p.entry[2]), J = std::stoi(p.entry[3]);
            const bool fallback = p.entry[4] == "1", has_fusion = p.entry[6] == "1";
            SCOPED_TRACE(std::string(is_fixup ? "fix-up " : "tile kernel ") + std::to_string(type) + " J " +
                         std::to_string(J) + (fallback ? " checked" : "") + (has_fusion ? " fused" : ""));
            EXPECT_EQ(p.of("dp4a"), 0);
            if (is_fixup) {
                ++fixups[type];
                EXPECT_EQ(p.of("trap;"), 0);
                continue;
            }
            ++(has_fusion ? fused : tiles)[type];
            const int mma = p.of(tarn_test::ptx_mma_m8n8k16_s8) + p.of(tarn_test::ptx_mma_m16n8k16_s8) +
                            p.of(tarn_test::ptx_mma_m16n8k32_s8);
            if (!mmq_has_device_code(J, fallback)) {
                ++stubs[type];
                EXPECT_EQ(p.of("trap;"), 1);
                EXPECT_EQ(mma + p.of(tarn_test::ptx_ldmatrix_x4), 0);
                continue;
            }
            // two k-halves of four sub-blocks; the stream-k form has the tile twice (the loop and
            // the block's last, unfinished tile)
            const int tiles_in_code = has_fusion ? 1 : 2;
            const int products = 4 * 2 * tiles_in_code * mmq_warp_col_tiles(J) * mmq_warp_row_tiles(J);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k32_s8), arch == 800 ? products : 0);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m8n8k16_s8), arch == 750 ? 4 * products : 0);
            EXPECT_EQ(p.of(tarn_test::ptx_mma_m16n8k16_s8), 0);
            EXPECT_EQ(p.of(tarn_test::ptx_ldmatrix_x4), 4 * 2 * tiles_in_code * mmq_warp_row_tiles(J));
            EXPECT_EQ(p.of("ex2.approx") > 0, has_fusion);
            EXPECT_EQ(p.of("trap;"), 0);
        }
        for (nabla_type t : unit_types) {
            SCOPED_TRACE(nabla_type_name(t));
            EXPECT_EQ(tiles[t], 16);
            EXPECT_EQ(stubs[t], 11);
            EXPECT_EQ(fixups[t], 16);
            EXPECT_EQ(fused[t], 6);
        }
        EXPECT_EQ(tiles.size(), 2u);
    }
}

}   // namespace
