// The mxfp4 and nvfp4 quantized tile products without a GPU: the selection from the type switch's
// precision to a launcher (entry by precision, variant by weight rows, gate and width checks),
// their launch plans and shared memory, the code expansion by byte permutes against the code
// table, the tile scales against the one definition of the fp4 scales, the weight-tile loaders
// run thread by thread on the host against the CPU backend's dequantizer, nvfp4's factors on a
// split and an unsplit tile, the launcher and kernel tables over both precisions, and the PTX of
// both units (kernels, placeholders against the tile configurations, tensor-core shapes).
#include "mmq-test-records.h"
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-fp4.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-mma.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-tile.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

int qk_of(nabla_type t) { return t == NABLA_TYPE_MXFP4 ? QK_MXFP4 : QK_NVFP4; }

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

int8_t byte_of(uint32_t w, int i) { return (int8_t) (w >> 8 * i); }

// ---------------------------------------------------------------------------------------------
// selection: entry by precision, variant by rows, gate, width
// ---------------------------------------------------------------------------------------------

int gate_data = 0;

struct select_row {
    const char * name;
    nabla_type type;
    int32_t prec;   // the type switch's precision
    int64_t nrows;
    int J;
    bool gate;
    // the key reached, or the fatal report
    bool fallback;
    nabla_prec entry;
    bool has_fusion;
    const char * fatal;
};

TEST(CudaMmqFp4, SelectionFromPrecisionRowsGateAndWidth) {
    const std::string gate_text = assert_text("!args.fusion.gate");
    const select_row rows[] = {
        {"mxfp4, precision 40: the 4-bit entry", NABLA_TYPE_MXFP4, 40, 4096, 8, false, false, NABLA_PREC_Q4, false,
         nullptr},
        {"mxfp4, precision 30", NABLA_TYPE_MXFP4, 30, 4096, 128, false, false, NABLA_PREC_Q8, false, nullptr},
        {"mxfp4, precision 0", NABLA_TYPE_MXFP4, 0, 4000, 64, false, true, NABLA_PREC_Q8, false, nullptr},
        {"mxfp4, another precision", NABLA_TYPE_MXFP4, 10, 127, 16, false, true, NABLA_PREC_Q8, false, nullptr},
        {"nvfp4, precision 40, 128 rows", NABLA_TYPE_NVFP4, 40, 128, 16, false, false, NABLA_PREC_Q4, false, nullptr},
        {"nvfp4, precision 40, 1 row", NABLA_TYPE_NVFP4, 40, 1, 32, false, true, NABLA_PREC_Q4, false, nullptr},
        {"nvfp4, precision 50", NABLA_TYPE_NVFP4, 50, 4096, 8, false, false, NABLA_PREC_Q8, false, nullptr},
        {"checked width 24 (no body) is dispatched", NABLA_TYPE_NVFP4, 30, 4000, 24, false, true, NABLA_PREC_Q8, false,
         nullptr},
        {"nvfp4 gate, 4096 rows, precision 40", NABLA_TYPE_NVFP4, 40, 4096, 8, true, false, NABLA_PREC_Q4, true,
         nullptr},
        {"nvfp4 gate, 4096 rows, precision 30", NABLA_TYPE_NVFP4, 30, 4096, 96, true, false, NABLA_PREC_Q8, true,
         nullptr},
        {"nvfp4 gate, 4000 rows", NABLA_TYPE_NVFP4, 30, 4000, 8, true, false, NABLA_PREC_Q8, false, gate_text.c_str()},
        {"nvfp4 gate, 4000 rows, bad width", NABLA_TYPE_NVFP4, 40, 4000, 12, true, false, NABLA_PREC_Q8, false,
         gate_text.c_str()},
    };
    for (const select_row & r : rows) {
        SCOPED_TRACE(r.name);
        mmq_launch_args a = mmq_plain_args(r.type, r.nrows, 256, 1, r.J);
        a.fusion.gate = r.gate ? &gate_data : nullptr;
        if (r.fatal) {
            const auto res =
                tarn_test::run_expect_abort([&] { nabla_cuda_mmq_select(r.type, (nabla_prec) r.prec, a); });
            EXPECT_TRUE(tarn_test::is_fatal_report(res.err, r.fatal)) << res.err;
            EXPECT_EQ(res.err.find("J_best="), std::string::npos);
            continue;
        }
        const nabla_cuda_mmq_launch_key k = nabla_cuda_mmq_select(r.type, (nabla_prec) r.prec, a);
        EXPECT_EQ(k.type, r.type);
        EXPECT_EQ(k.J, r.J);
        EXPECT_EQ(k.fallback, r.fallback);
        EXPECT_EQ(k.prec, r.entry);
        EXPECT_EQ(k.has_fusion, r.has_fusion);
        // the type switch's entry is the unit of that precision
        EXPECT_NE(nabla_cuda_mmq_entry_of(r.type, (nabla_prec) r.prec), nullptr);
        EXPECT_EQ(nabla_cuda_mmq_entry_of(r.type, (nabla_prec) r.prec), nabla_cuda_mmq_entry_of(r.type, r.entry));
        if (!r.has_fusion) {
            EXPECT_EQ(nabla_cuda_mmq_launcher_of(k), nabla_cuda_mmq_launcher(r.type, r.J, r.fallback, r.entry));
        } else {
            EXPECT_EQ(nabla_cuda_mmq_launcher_of(k), nabla_cuda_mmq_gated_launcher(r.type, r.J, r.entry));
        }
    }
    EXPECT_NE(nabla_cuda_mmq_entry_of(NABLA_TYPE_MXFP4, NABLA_PREC_Q4),
              nabla_cuda_mmq_entry_of(NABLA_TYPE_MXFP4, NABLA_PREC_Q8));
    EXPECT_NE(nabla_cuda_mmq_entry_of(NABLA_TYPE_NVFP4, NABLA_PREC_Q4),
              nabla_cuda_mmq_entry_of(NABLA_TYPE_NVFP4, NABLA_PREC_Q8));
    // the checked width 24 has a launcher whose tile kernel is a placeholder everywhere
    EXPECT_FALSE(mmq_has_device_code(24, true));
    for (int arch : all_archs) {
        EXPECT_FALSE(mmq_instance_has_body(24, true, NABLA_PREC_Q8, arch));
    }
}

// A gate with mxfp4 weights is refused whatever the rows, width and precision, before the width.
TEST(CudaMmqFp4, MxFp4GateIsRefusedFirst) {
    for (int64_t nrows : {4096, 4000}) {
        for (int J : {8, 128, 136, -8}) {
            for (int32_t prec : {40, 30, 0}) {
                SCOPED_TRACE(std::to_string(nrows) + " rows, J " + std::to_string(J) + ", precision " +
                             std::to_string(prec));
                mmq_launch_args a = mmq_plain_args(NABLA_TYPE_MXFP4, nrows, 256, 1, J);
                a.fusion.gate = &gate_data;
                const auto res =
                    tarn_test::run_expect_abort([&] { nabla_cuda_mmq_select(NABLA_TYPE_MXFP4, (nabla_prec) prec, a); });
                EXPECT_TRUE(tarn_test::is_fatal_report(res.err, assert_text("!args.fusion.gate"))) << res.err;
                EXPECT_EQ(res.err.find("J_best="), std::string::npos);
            }
        }
    }
}

// Widths off 8, 16, ..., 128 end in "J_best=%d" and the fatal report, through the real entries.
TEST(CudaMmqFp4, BadWidthsEndBeforeAnyLaunch) {
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        for (nabla_prec prec : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
            for (int J : {0, 4, 12, 136, -8}) {
                SCOPED_TRACE(std::string(nabla_type_name(t)) + " J " + std::to_string(J));
                const mmq_launch_args a = mmq_plain_args(t, 4096, 256, 1, J);
                const nabla_cuda_mmq_entry_fn entry = nabla_cuda_mmq_entry_of(t, prec);
                ASSERT_NE(entry, nullptr);
                nabla_backend_cuda_context * ctx = nullptr;   // the checks touch neither context nor device
                const auto res = tarn_test::run_expect_abort([&] { entry(*ctx, a, nullptr); });
                EXPECT_NE(res.err.find("J_best=" + std::to_string(J) + "\n"), std::string::npos) << res.err;
                EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
            }
        }
    }
    // a gated key with a bad width ends the same way, through the gated dispatch
    for (nabla_prec prec : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
        mmq_launch_args a = mmq_plain_args(NABLA_TYPE_NVFP4, 4096, 256, 1, 136);
        a.fusion.gate = &gate_data;
        nabla_backend_cuda_context * ctx = nullptr;
        const auto res =
            tarn_test::run_expect_abort([&] { nabla_cuda_mmq_entry_of(NABLA_TYPE_NVFP4, prec)(*ctx, a, nullptr); });
        EXPECT_NE(res.err.find("J_best=136\n"), std::string::npos) << res.err;
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
    }
}

// ---------------------------------------------------------------------------------------------
// plans and shared memory
// ---------------------------------------------------------------------------------------------

size_t nbytes(nabla_type t, int J, bool fallback, int cc, int prec = NABLA_PREC_Q8) {
    return mmq_get_nbytes_shared_in(mmq_get_config_in(t, J, fallback, cc, prec, seven), cc, seven);
}

TEST(CudaMmqFp4, PlansAndSharedMemory) {
    struct row {
        nabla_type type;
        int J;
        size_t bytes;
    };
    const row rows[] = {
        {NABLA_TYPE_MXFP4, 8, 40992}, {NABLA_TYPE_MXFP4, 64, 48384}, {NABLA_TYPE_MXFP4, 128, 57856},
        {NABLA_TYPE_NVFP4, 8, 45088}, {NABLA_TYPE_NVFP4, 64, 52480}, {NABLA_TYPE_NVFP4, 128, 61952},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(nabla_type_name(r.type)) + " J " + std::to_string(r.J));
        EXPECT_EQ(nbytes(r.type, r.J, false, 890), r.bytes);
        // the kernel's regions end where the size says, at the row pitch of its loader
        const int W = r.type == NABLA_TYPE_MXFP4 ? MMQ_MXFP4_ROW_WORDS : MMQ_NVFP4_ROW_WORDS;
        EXPECT_EQ(mmq_x_layout_row_words(mmq_get_config_in(r.type, r.J, false, 890, NABLA_PREC_Q8, seven).x_layout), W);
        EXPECT_EQ(4 * (size_t) (mmq_x_tile_word0(r.J) + MMQ_TILE_ROWS * W), r.bytes);
    }
    EXPECT_EQ(nbytes(NABLA_TYPE_NVFP4, 112, false, 860), 59840u);
    const std::pair<int, int> x_tile_at[] = {{8, 2080},   {16, 3136},   {24, 4192},  {32, 5248},
                                             {40, 6304},  {48, 7360},   {64, 9472},  {80, 12608},
                                             {96, 14720}, {112, 16832}, {128, 18944}};
    for (const auto & [J, at] : x_tile_at) {
        EXPECT_EQ(4 * mmq_x_tile_word0(J), at) << J;
    }
    // blocks per row of 4096 values, both precisions; stream-k pieces on whole k-steps
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        for (int prec : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
            const mmq_launch_args a = mmq_plain_args(t, 128, 4096, 1, 8);
            const nabla_cuda_mmq_launch_plan p =
                nabla_cuda_mmq_plan_launch(t, qk_of(t), 8, false, a, mmq_device(1200), seven, prec);
            EXPECT_EQ(p.blocks_per_ne00_fd.z, t == NABLA_TYPE_MXFP4 ? 128u : 64u);
            EXPECT_TRUE(p.stream_k);
            EXPECT_EQ(p.config.type, t);
        }
    }
    // one tile of 4096 values on 80 multiprocessors: 16 blocks and a fix-up
    const nabla_cuda_mmq_launch_plan p = nabla_cuda_mmq_plan_launch(
        NABLA_TYPE_MXFP4, 32, 8, false, mmq_plain_args(NABLA_TYPE_MXFP4, 128, 4096, 1, 8), mmq_device(890), seven);
    EXPECT_EQ(p.nblocks, 16);
    EXPECT_TRUE(p.fixup);
    // the checked widths the front chooses all have bodies; the others none
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        for (int64_t n : {1, 9, 24, 40, 100, 1000}) {
            const int J = nabla_cuda_mmq_get_j_best_in(t, n, true, 890, 99 * 1024, NABLA_PREC_Q8, nullptr, seven);
            EXPECT_TRUE(mmq_has_device_code(J, true)) << n;
        }
    }
}

// A tile kernel is a placeholder exactly where its width has no tile configuration, for both
// types and precisions on 12.0 and for 8-bit activations on every architecture class; the
// 4-bit-activation ones are placeholders on every architecture but 12.0, where the front does
// not send them.
TEST(CudaMmqFp4, PlaceholdersAreTheWidthsWithoutAConfiguration) {
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        for (int prec : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
            for (int arch : all_archs) {
                for (bool fallback : {false, true}) {
                    for (int J = 8; J <= 128; J += 8) {
                        SCOPED_TRACE(std::string(nabla_type_name(t)) + " precision " + std::to_string(prec) + " cc " +
                                     std::to_string(arch) + " J " + std::to_string(J) + (fallback ? " checked" : ""));
                        const bool configured = mmq_get_config_in(t, J, fallback, arch, prec, seven).type == t;
                        if (prec == NABLA_PREC_Q4 && arch != 1200) {
                            EXPECT_FALSE(mmq_instance_has_body(J, fallback, prec, arch));
                            EXPECT_NE(nabla_cuda_mmq_resolve_prec_with(t, prec, arch, NABLA_PREC_UNDEFINED, seven),
                                      NABLA_PREC_Q4);
                        } else {
                            EXPECT_EQ(mmq_instance_has_body(J, fallback, prec, arch), configured);
                        }
                    }
                }
            }
            EXPECT_EQ(nabla_cuda_mmq_resolve_prec_with(t, prec, 1200, NABLA_PREC_UNDEFINED, seven), (nabla_prec) prec);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// code expansion and scales
// ---------------------------------------------------------------------------------------------

void expect_expansion(uint32_t q) {
    uint32_t lo, hi;
    fp4_codes_to_int8(q, lo, hi);
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = (uint8_t) (q >> 8 * i);
        ASSERT_EQ(byte_of(lo, i), kvalues_fp4[c & 0xF]) << std::hex << q << " byte " << i;
        ASSERT_EQ(byte_of(hi, i), kvalues_fp4[c >> 4]) << std::hex << q << " byte " << i;
    }
}

TEST(CudaMmqFp4, CodeExpansionGivesTheTable) {
    std::mt19937 rng(11);
    for (int pos = 0; pos < 4; ++pos) {
        for (uint32_t b = 0; b < 256; ++b) {
            expect_expansion(b << 8 * pos);
            expect_expansion((b << 8 * pos) | ((rng() & ~(0xFFu << 8 * pos))));
        }
    }
    for (int i = 0; i < 100000; ++i) {
        expect_expansion((uint32_t) rng());
    }
}

// Rows of one k-step for the loaders: nrows rows of nblocks blocks (the tile reads from first_row).
struct fp4_rows {
    nabla_type type;
    int64_t nrows, nblocks;
    std::vector<uint8_t> data;
    size_t block_bytes() const { return type == NABLA_TYPE_MXFP4 ? sizeof(block_mxfp4) : sizeof(block_nvfp4); }
    uint8_t * block(int64_t row, int64_t b) { return data.data() + block_bytes() * (row * nblocks + b); }
    fp4_rows(nabla_type t, int64_t rows, int64_t blocks) : type(t), nrows(rows), nblocks(blocks) {
        data.assign(block_bytes() * rows * blocks + 64, 0);
    }
};

// The x tile as all 256 threads load it on the host; unwritten words keep the sentinel.
constexpr int SENTINEL = 0x5A5A5A5A;

std::vector<int> load_tile(fp4_rows & w, int64_t first_row, int64_t kb0, bool fallback) {
    const int W = w.type == NABLA_TYPE_MXFP4 ? MMQ_MXFP4_ROW_WORDS : MMQ_NVFP4_ROW_WORDS;
    std::vector<int> tile(MMQ_TILE_ROWS * W, SENTINEL);
    const int i_max = (int) (w.nrows - 1 - first_row);
    const uint8_t * x = w.block(first_row, 0);
    for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
        for (int lane = 0; lane < 32; ++lane) {
            if (w.type == NABLA_TYPE_MXFP4) {
                fallback ? mmq_mxfp4_load_thread<true>(x, kb0, (int) w.nblocks, i_max, warp, lane, tile.data())
                         : mmq_mxfp4_load_thread<false>(x, kb0, (int) w.nblocks, i_max, warp, lane, tile.data());
            } else {
                fallback ? mmq_nvfp4_load_thread<true>(x, kb0, (int) w.nblocks, i_max, warp, lane, tile.data())
                         : mmq_nvfp4_load_thread<false>(x, kb0, (int) w.nblocks, i_max, warp, lane, tile.data());
            }
        }
    }
    return tile;
}

// Value v (0..255 of the step) of tile row r and its scale.
float tile_value(const std::vector<int> & tile, nabla_type t, int r, int v) {
    const int W = t == NABLA_TYPE_MXFP4 ? MMQ_MXFP4_ROW_WORDS : MMQ_NVFP4_ROW_WORDS;
    const int8_t q = byte_of((uint32_t) tile[r * W + v / 4], v % 4);
    float s;
    std::memcpy(&s, &tile[r * W + 64 + (t == NABLA_TYPE_MXFP4 ? v / 32 : v / 16)], 4);
    return (float) q * s;
}

float tile_scale(const std::vector<int> & tile, nabla_type t, int r, int i) {
    const int W = t == NABLA_TYPE_MXFP4 ? MMQ_MXFP4_ROW_WORDS : MMQ_NVFP4_ROW_WORDS;
    float s;
    std::memcpy(&s, &tile[r * W + 64 + i], 4);
    return s;
}

TEST(CudaMmqFp4, TileScalesAreTheFp4ScalesOfEveryByte) {
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        const int nb = t == NABLA_TYPE_MXFP4 ? 8 : 4;
        fp4_rows w(t, 128, nb);
        for (int b = 0; b < 256; ++b) {
            for (int64_t r = 0; r < 128; ++r) {
                for (int k = 0; k < nb; ++k) {
                    if (t == NABLA_TYPE_MXFP4) {
                        w.block(r, k)[0] = (uint8_t) (b + k + r);
                    } else {
                        for (int g = 0; g < 4; ++g) {
                            w.block(r, k)[g] = (uint8_t) (b + 4 * k + g + r);
                        }
                    }
                }
            }
            const std::vector<int> tile = load_tile(w, 0, 0, false);
            for (int r = 0; r < 128; ++r) {
                for (int i = 0; i < (t == NABLA_TYPE_MXFP4 ? 8 : 16); ++i) {
                    const uint8_t byte = (uint8_t) (b + i + r);
                    const float want =
                        t == NABLA_TYPE_MXFP4 ? nabla_e8m0_to_fp32_half(byte) : nabla_ue4m3_to_fp32(byte) * 0.5f;
                    ASSERT_EQ(bits(tile_scale(tile, t, r, i)), bits(want)) << nabla_type_name(t) << " byte " << +byte;
                }
            }
        }
    }
    // every exponent is finite: 0, 1 the two subnormals, 255 the largest power
    EXPECT_EQ(e8m0_half_scale(0), std::ldexp(1.0f, -128));
    EXPECT_EQ(e8m0_half_scale(1), std::ldexp(1.0f, -127));
    EXPECT_EQ(e8m0_half_scale(127), 0.5f);
    EXPECT_EQ(e8m0_half_scale(255), std::ldexp(1.0f, 127));
    // unsigned E4M3: bit 7 is not read, so the four zero and NaN patterns give 0 and no group is negated
    for (uint8_t s : {0x00, 0x7F, 0x80, 0xFF}) {
        EXPECT_EQ(bits(e4m3_half_scale(s)), 0u) << +s;
    }
    for (int s = 1; s < 127; ++s) {
        EXPECT_EQ(bits(e4m3_half_scale((uint8_t) (s | 0x80))), bits(e4m3_half_scale((uint8_t) s))) << s;
        EXPECT_GT(e4m3_half_scale((uint8_t) s), 0.0f) << s;
    }
    EXPECT_EQ(e4m3_half_scale(0x38), 0.5f);
    EXPECT_EQ(e4m3_half_scale(0x30), 0.25f);
    EXPECT_EQ(e4m3_half_scale(0x01), std::ldexp(1.0f, -10));
}

TEST(CudaMmqFp4, WorkedValues) {
    // mxfp4: exponent 127 (block scale 1/2): code 7 is 6.0 and 0xF -6.0; exponent 126, code 2: 0.5
    fp4_rows m(NABLA_TYPE_MXFP4, 128, 8);
    m.block(0, 0)[0] = 127;
    m.block(0, 0)[1] = 0xF7;   // values 0 and 16
    m.block(0, 1)[0] = 126;
    m.block(0, 1)[1] = 0x02;   // value 0 of block 1
    m.block(0, 2)[0] = 127;
    m.block(0, 2)[1] = 0x71;   // value 0 = 1 x scale, value 16 = 12 x scale
    std::vector<int> t = load_tile(m, 0, 0, false);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_MXFP4, 0, 0), 6.0f);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_MXFP4, 0, 16), -6.0f);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_MXFP4, 0, 32), 0.5f);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_MXFP4, 0, 64), 0.5f);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_MXFP4, 0, 80), 6.0f);
    for (int v = 65; v < 96; ++v) {
        if (v != 80) {
            EXPECT_EQ(tile_value(t, NABLA_TYPE_MXFP4, 0, v), 0.0f) << v;
        }
    }

    // nvfp4: scale bytes 0x38 (1.0), 0x30 (0.5), 0x01 (2^-9), 0x00 (0) on the groups of block 0
    fp4_rows n(NABLA_TYPE_NVFP4, 128, 4);
    uint8_t * b = n.block(0, 0);
    b[0] = 0x38, b[1] = 0x30, b[2] = 0x01, b[3] = 0x00;
    b[4] = 0x71;        // group 0: value 0 = 1 x scale, value 8 = 12 x scale
    b[4 + 8] = 0x02;    // group 1, value 0: 2 x 0.25
    b[4 + 16] = 0x07;   // group 2, value 0: 12 x 2^-10
    b[4 + 24] = 0x77;   // group 3: scale 0
    t = load_tile(n, 0, 0, false);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_NVFP4, 0, 0), 0.5f);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_NVFP4, 0, 8), 6.0f);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_NVFP4, 0, 16), 0.5f);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_NVFP4, 0, 32), 12.0f * std::ldexp(1.0f, -10));
    EXPECT_EQ(tile_value(t, NABLA_TYPE_NVFP4, 0, 48), 0.0f);
    EXPECT_EQ(tile_value(t, NABLA_TYPE_NVFP4, 0, 56), 0.0f);
    for (int v = 1; v < 16; ++v) {
        if (v != 8) {
            EXPECT_EQ(tile_value(t, NABLA_TYPE_NVFP4, 0, v), 0.0f) << v;
        }
    }

    // one block of 64 values 1.0 (scales 0x38, codes 0x22) times 64 activations 1.0 (q 127, d 1/127)
    fp4_rows one(NABLA_TYPE_NVFP4, 128, 4);
    std::memset(one.block(0, 0), 0x38, 4);
    std::memset(one.block(0, 0) + 4, 0x22, 32);
    t = load_tile(one, 0, 0, false);
    const float d = 1.0f / 127.0f;
    float acc = 0.0f;
    for (int s = 0; s < 2; ++s) {
        int32_t p[2] = {0, 0};
        for (int g = 0; g < 2; ++g) {
            for (int v = 0; v < 16; ++v) {
                p[g] += byte_of((uint32_t) t[(32 * s + 16 * g + v) / 4], v % 4) * 127;
            }
        }
        EXPECT_EQ(p[0], 4064);
        acc = mmq_nvfp4_fold(acc, p[0], p[1], tile_scale(t, NABLA_TYPE_NVFP4, 0, 2 * s),
                             tile_scale(t, NABLA_TYPE_NVFP4, 0, 2 * s + 1), d);
    }
    EXPECT_NEAR(acc, 64.0f, 64.0f * 1e-6f);
}

// One step of seeded rows: every tile value times its scale is the CPU dequantized weight.
TEST(CudaMmqFp4, LoadersMatchTheDequantizer) {
    std::mt19937 rng(5);
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        SCOPED_TRACE(nabla_type_name(t));
        const int nb = t == NABLA_TYPE_MXFP4 ? 8 : 4;
        const int64_t row_blocks = 3 * nb + 1;   // the step read from block nb of each row
        fp4_rows w(t, 128, row_blocks);
        for (size_t i = 0; i + 64 < w.data.size(); ++i) {
            w.data[i] = (uint8_t) rng();
        }
        const std::vector<int> tile = load_tile(w, 0, nb, false);
        std::vector<float> deq(row_blocks * qk_of(t));
        for (int r = 0; r < 128; ++r) {
            if (t == NABLA_TYPE_MXFP4) {
                nabla_dequantize_row_mxfp4(w.block(r, 0), deq.data(), (int64_t) deq.size());
            } else {
                nabla_dequantize_row_nvfp4(w.block(r, 0), deq.data(), (int64_t) deq.size());
            }
            for (int v = 0; v < 256; ++v) {
                const float got = tile_value(tile, t, r, v);
                ASSERT_EQ(bits(got), bits(deq[nb * qk_of(t) + v])) << "row " << r << " value " << v;
            }
        }
    }
}

// 130 rows: the second row tile has i_max 1; its rows 0 and 1 are rows 128 and 129, and tile rows
// 2..127 are refilled into tile row 1 from row 129 (never stored), not written themselves.
TEST(CudaMmqFp4, FallbackTileClampsToTheLastRow) {
    std::mt19937 rng(9);
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        SCOPED_TRACE(nabla_type_name(t));
        const int nb = t == NABLA_TYPE_MXFP4 ? 8 : 4;
        fp4_rows w(t, 130, nb);
        for (size_t i = 0; i + 64 < w.data.size(); ++i) {
            w.data[i] = (uint8_t) rng();
        }
        const std::vector<int> tile = load_tile(w, 128, 0, true);
        const int W = t == NABLA_TYPE_MXFP4 ? MMQ_MXFP4_ROW_WORDS : MMQ_NVFP4_ROW_WORDS;
        std::vector<float> deq(nb * qk_of(t));
        for (int r = 0; r < 2; ++r) {
            t == NABLA_TYPE_MXFP4 ? nabla_dequantize_row_mxfp4(w.block(128 + r, 0), deq.data(), (int64_t) deq.size())
                                  : nabla_dequantize_row_nvfp4(w.block(128 + r, 0), deq.data(), (int64_t) deq.size());
            for (int v = 0; v < 256; ++v) {
                ASSERT_EQ(bits(tile_value(tile, t, r, v)), bits(deq[v])) << "tile row " << r << " value " << v;
            }
        }
        for (int r = 2; r < 128; ++r) {
            for (int k = 0; k < W; ++k) {
                ASSERT_EQ(tile[r * W + k], SENTINEL) << "tile row " << r;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// nvfp4 factors on a tile, split between two blocks or not
// ---------------------------------------------------------------------------------------------

// The sum of tile row r and activation column c over k-steps [s0, s1): the frame's step loop with
// nvfp4's fold, the activations as 8-bit records (f32 scale per 32 values).
float nvfp4_steps(fp4_rows & w, int r, const std::vector<int8_t> & q, const std::vector<float> & d, int64_t ncols_x,
                  int c, int s0, int s1) {
    float acc = 0.0f;
    for (int step = s0; step < s1; ++step) {
        const std::vector<int> tile = load_tile(w, 0, 4 * step, false);
        for (int sub = 0; sub < 8; ++sub) {
            int32_t p[2] = {0, 0};
            for (int g = 0; g < 2; ++g) {
                for (int v = 0; v < 16; ++v) {
                    const int sv = 32 * sub + 16 * g + v;
                    p[g] += byte_of((uint32_t) tile[r * MMQ_NVFP4_ROW_WORDS + sv / 4], sv % 4) *
                            q[c * ncols_x + 256 * step + sv];
                }
            }
            acc = mmq_nvfp4_fold(acc, p[0], p[1], tile_scale(tile, NABLA_TYPE_NVFP4, r, 2 * sub),
                                 tile_scale(tile, NABLA_TYPE_NVFP4, r, 2 * sub + 1),
                                 d[c * (ncols_x / 32) + 8 * step + sub]);
        }
    }
    return acc;
}

TEST(CudaMmqFp4, NvFp4FactorsOnASplitTile) {
    std::mt19937 rng(13);
    const int64_t ncols_x = 1024, nblocks = ncols_x / 64;
    fp4_rows w(NABLA_TYPE_NVFP4, 128, nblocks);
    for (int64_t r = 0; r < 128; ++r) {
        for (int64_t b = 0; b < nblocks; ++b) {
            uint8_t * blk = w.block(r, b);
            for (int g = 0; g < 4; ++g) {
                blk[g] = (uint8_t) (0x28 + rng() % 24);   // normal E4M3 scales
            }
            for (int i = 4; i < 36; ++i) {
                blk[i] = (uint8_t) rng();
            }
        }
    }
    const int ncols = 3;
    std::vector<int8_t> q(ncols * ncols_x);
    std::vector<float> d(ncols * ncols_x / 32);
    for (int8_t & v : q) {
        v = (int8_t) ((int) (rng() % 255) - 127);
    }
    for (float & v : d) {
        v = (float) (rng() % 1000 + 1) / 127000.0f;
    }
    const float x_scale[2] = {1.75f, 0.375f};
    const float y_scale[ncols] = {0.5f, 3.0f, 1.25f};
    std::vector<float> deq(ncols_x);
    for (int r : {0, 37, 127}) {
        nabla_dequantize_row_nvfp4(w.block(r, 0), deq.data(), ncols_x);
        for (int c = 0; c < ncols; ++c) {
            for (int e = 0; e < 2; ++e) {
                SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c) + " expert " +
                             std::to_string(e));
                double want = 0.0, mag = 0.0;
                for (int64_t v = 0; v < ncols_x; ++v) {
                    const double p = (double) deq[v] * q[c * ncols_x + v] * d[c * (ncols_x / 32) + v / 32];
                    want += p;
                    mag += std::fabs(p);
                }
                want *= (double) x_scale[e] * y_scale[c];
                mag *= (double) x_scale[e] * y_scale[c];
                const float whole = mmq_nvfp4_out(nvfp4_steps(w, r, q, d, ncols_x, c, 0, 4), x_scale, e, y_scale, c);
                // the completing block stores its share, the fix-up adds the other's partial slot
                const float share = mmq_nvfp4_out(nvfp4_steps(w, r, q, d, ncols_x, c, 3, 4), x_scale, e, y_scale, c);
                const float slot = mmq_nvfp4_out(nvfp4_steps(w, r, q, d, ncols_x, c, 0, 3), x_scale, e, y_scale, c);
                const float split = slot + share;
                EXPECT_NEAR(whole, want, 1e-5 * mag);
                EXPECT_NEAR(split, whole, 1e-5 * mag);
                // without activation scales or weight scale the factors are 1
                EXPECT_EQ(mmq_nvfp4_out(2.5f, nullptr, 0, nullptr, 0), 2.5f);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// nvfp4's tensor-core products on the host
// ---------------------------------------------------------------------------------------------

// The 16x8x16 product of one 16-value group as the instruction defines it: A registers a0 (rows
// l / 4) and a1 (rows l / 4 + 8), bytes j at value 4 (l mod 4) + j; B one register, value
// 4 (l mod 4) + j of column l / 4; C the four registers of the 16x8 layout.
void mma_m16n8k16(const int32_t (&a)[32][2], const int32_t (&b)[32], int32_t (&c)[32][4]) {
    int A[16][16], B[16][8];
    for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 2; ++i) {
                A[l / 4 + 8 * i][4 * (l % 4) + j] = byte_of((uint32_t) a[l][i], j);
            }
            B[4 * (l % 4) + j][l / 4] = byte_of((uint32_t) b[l], j);
        }
    }
    for (int l = 0; l < 32; ++l) {
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 16; ++k) {
                c[l][i] += A[mmq_frag_c_row(l, i)][k] * B[k][mmq_frag_c_col(l, i)];
            }
        }
    }
}

// Every warp of every layout: the matrix loads from the nvfp4 weight tile (84-word rows) at the
// kernel's addresses, paired with the kernel's activation words, give each lane the integer sums
// of the two 16-value groups of its elements, and the scale words the kernel reads are those
// groups' scales; the matrix loads and the 16-byte scale reads are 16-byte aligned.
TEST(CudaMmqFp4, NvFp4TensorCoreSumsEqualTheTileModel) {
    std::mt19937 rng(17);
    fp4_rows w(NABLA_TYPE_NVFP4, 128, 4);
    for (size_t i = 0; i + 64 < w.data.size(); ++i) {
        w.data[i] = (uint8_t) rng();
    }
    const std::vector<int> xt = load_tile(w, 0, 0, false);
    constexpr int W = MMQ_NVFP4_ROW_WORDS;
    for (int J : {8, 40, 48, 128}) {
        SCOPED_TRACE("J " + std::to_string(J));
        std::vector<int32_t> yt(MMQ_Y_WORDS * J);
        for (int32_t & v : yt) {
            v = (int32_t) rng();
        }
        int checked = 0;
        for (int h = 0; h < 2; ++h) {
            for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
                for (int r = 0; r < mmq_warp_row_tiles(J); ++r) {
                    const int R = mmq_warp_row0(J, warp, r);
                    for (int s = 0; s < 4; ++s) {
                        int32_t A[32][4];
                        int addr[32];
                        for (int l = 0; l < 32; ++l) {
                            addr[l] = (R + mmq_a_load_row(l)) * W + mmq_a_load_word(l, 4 * h + s);
                            ASSERT_EQ(addr[l] % 4, 0);
                        }
                        for (int l = 0; l < 32; ++l) {
                            for (int m = 0; m < 4; ++m) {
                                A[l][m] = xt[addr[mmq_ldmatrix_source_lane(l, m)] + mmq_ldmatrix_word(l)];
                            }
                        }
                        for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
                            const int C = mmq_warp_col0(J, warp, n);
                            int32_t a0[32][2], a1[32][2], b0[32], b1[32], p0[32][4] = {}, p1[32][4] = {};
                            for (int l = 0; l < 32; ++l) {
                                a0[l][0] = A[l][0], a0[l][1] = A[l][1], a1[l][0] = A[l][2], a1[l][1] = A[l][3];
                                const int32_t * yb = yt.data() + (C + mmq_b_load_col(l)) * MMQ_Y_WORDS;
                                b0[l] = yb[mmq_b_load_word(l, s, 0)];
                                b1[l] = yb[mmq_b_load_word(l, s, 1)];
                            }
                            mma_m16n8k16(a0, b0, p0);
                            mma_m16n8k16(a1, b1, p1);
                            for (int l = 0; l < 32; ++l) {
                                for (int e = 0; e < 4; ++e) {
                                    const int row = R + mmq_frag_c_row(l, e), col = C + mmq_frag_c_col(l, e);
                                    const int group = 8 * h + 2 * s;   // of the step's 16
                                    int32_t want[2] = {0, 0};
                                    for (int g = 0; g < 2; ++g) {
                                        for (int v = 0; v < 16; ++v) {
                                            const int sv = 16 * (group + g) + v, cv = 32 * s + 16 * g + v;
                                            want[g] += byte_of((uint32_t) xt[row * W + sv / 4], sv % 4) *
                                                       byte_of((uint32_t) yt[col * MMQ_Y_WORDS + 4 + cv / 4], cv % 4);
                                        }
                                    }
                                    ASSERT_EQ(p0[l][e], want[0]) << "row " << row << " column " << col;
                                    ASSERT_EQ(p1[l][e], want[1]) << "row " << row << " column " << col;
                                    // the scale words of the lane's row for this half: 64 + 8 h + 2 s and the next
                                    const int d0 = (R + mmq_frag_c_row(l, 2 * (e / 2))) * W + 64 + 8 * h;
                                    ASSERT_EQ(d0 % 4, 0);
                                    ASSERT_EQ(xt[d0 + 2 * s], xt[row * W + 64 + group]);
                                    ASSERT_EQ(xt[d0 + 2 * s + 1], xt[row * W + 64 + group + 1]);
                                    ++checked;
                                }
                            }
                        }
                    }
                }
            }
        }
        EXPECT_EQ(checked, 8 * MMQ_TILE_ROWS * J);   // every (sub-block, row, column) once
    }
}

// ---------------------------------------------------------------------------------------------
// the compiled units
// ---------------------------------------------------------------------------------------------

// Every launcher the selection can name exists for both types and precisions (the table's
// entries link), and its two kernels are distinct stubs registered by name.
TEST(CudaMmqFp4, LauncherAndKernelTablesOverBothPrecisions) {
    std::set<nabla_cuda_mmq_launch_fn> launchers;
    std::set<const void *> stubs;
    for (nabla_type t : {NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4}) {
        for (nabla_prec p : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
            for (bool fallback : {false, true}) {
                for (int J = 8; J <= 128; J += 8) {
                    const nabla_cuda_mmq_launch_fn fn = nabla_cuda_mmq_launcher(t, J, fallback, p);
                    ASSERT_NE(fn, nullptr) << J;
                    launchers.insert(fn);
                    const nabla_cuda_mmq_kernel_pair k = nabla_cuda_mmq_kernels_of(t, J, fallback, p);
                    ASSERT_NE(k.main, nullptr);
                    ASSERT_NE(k.fixup, nullptr);
                    stubs.insert(k.main);
                    stubs.insert(k.fixup);
                }
            }
        }
    }
    EXPECT_EQ(launchers.size(), 128u);
    EXPECT_EQ(stubs.size(), 256u);
    EXPECT_EQ(nabla_cuda_mmq_launcher(NABLA_TYPE_NVFP4, 8, false, NABLA_PREC_Q4),
              (&launch_mul_mat_q<NABLA_TYPE_NVFP4, 8, false, NABLA_PREC_Q4>) );
    EXPECT_EQ(nabla_cuda_mmq_launcher(NABLA_TYPE_MXFP4, 128, true), (&launch_mul_mat_q<NABLA_TYPE_MXFP4, 128, true>) );
    EXPECT_EQ(nabla_cuda_mmq_launcher(NABLA_TYPE_MXFP4, 12, false), nullptr);
    // q4_0 has 8-bit activation instances only
    EXPECT_EQ(nabla_cuda_mmq_launcher(NABLA_TYPE_Q4_0, 8, false, NABLA_PREC_Q4), nullptr);

    Dl_info info{};
    ASSERT_NE(dladdr((const void *) &nabla_cuda_mmq_kernels_of, &info), 0);
    std::ifstream f(info.dli_fname, std::ios::binary);
    ASSERT_TRUE(f) << info.dli_fname;
    const std::string lib((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (int type : {39, 40}) {
        for (int prec : {30, 40}) {
            for (bool fallback : {false, true}) {
                for (int J = 8; J <= 128; J += 8) {
                    const std::string args = "ILi" + std::to_string(type) + "ELi" + std::to_string(J) + "ELb" +
                                             (fallback ? "1" : "0") + "ELi" + std::to_string(prec) + "E";
                    EXPECT_NE(lib.find("_Z9mul_mat_q" + args + "Lb0EEv"), std::string::npos) << args;
                    EXPECT_NE(lib.find("_Z24mul_mat_q_stream_k_fixup" + args + "Ev"), std::string::npos) << args;
                }
            }
        }
    }
}

std::string ptx_of_unit(const std::string & type, int arch, const std::string & dir) {
    std::vector<std::string> files;
    for (const char * prec : {"q8", "q4"}) {
        for (const char * part : {"checked", "unchecked-8-48", "unchecked-56-96", "unchecked-104-128"}) {
            files.push_back("template-instances/mmq-" + type + "-" + prec + "-" + part + ".cu");
        }
    }
    return tarn_test::ptx_of_instance_files(files, arch, dir, "mmq-" + type);
}

// The PTX of both units for the Turing, Ampere and Blackwell targets: 64 tile kernels and 64
// fix-ups each; a tile kernel is a placeholder exactly where the tile configurations have no
// entry (and, below 12.0, for the 4-bit activations); the bodies take their sums from the tensor
// cores, mxfp4 one 16x8x32 product per block (four 8x8x16 on 7.5), nvfp4 two 16x8x16 per
// 32 values (two 8x8x16 each on 7.5); at 8 bits fed by matrix loads, at 4 bits (12.0) by
// operands expanded in registers.
TEST(CudaMmqFp4, UnitsCompileWithTheirKernelsAndPlaceholders) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    char tmpl[] = "/tmp/test-cuda-mmq-fp4-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct unit {
        std::string type;
        int arch;
        std::string ptx;
    };
    std::vector<unit> units;
    for (const char * t : {"mxfp4", "nvfp4"}) {
        for (int arch : {750, 800, 1200}) {
            units.push_back({t, arch, ""});
        }
    }
    std::vector<std::thread> jobs;
    for (unit & u : units) {
        jobs.emplace_back([&u, &dir] { u.ptx = ptx_of_unit(u.type, u.arch, dir); });
    }
    for (std::thread & j : jobs) {
        j.join();
    }
    std::system(("rm -rf " + dir).c_str());

    const std::regex entry(
        R"(^(?:\.visible )?\.entry _Z(9mul_mat_q|24mul_mat_q_stream_k_fixup)ILi(\d+)ELi(\d+)ELb([01])ELi(\d+)E)");
    for (const unit & u : units) {
        SCOPED_TRACE(u.type + " architecture " + std::to_string(u.arch));
        ASSERT_FALSE(u.ptx.empty()) << "nvcc made no PTX";
        const nabla_type t = u.type == "mxfp4" ? NABLA_TYPE_MXFP4 : NABLA_TYPE_NVFP4;
        struct kernel {
            bool fixup;
            int type, J;
            bool fallback;
            int prec;
            int m8n8k16 = 0, m16n8k16 = 0, m16n8k32 = 0, ldmatrix = 0, dp4a = 0, trap = 0;
        };
        std::vector<kernel> kernels;
        for (const tarn_test::ptx_kernel & p :
             tarn_test::ptx_kernels(u.ptx, entry,
                                    {tarn_test::ptx_mma_m8n8k16_s8, tarn_test::ptx_mma_m16n8k16_s8,
                                     tarn_test::ptx_mma_m16n8k32_s8, tarn_test::ptx_ldmatrix_x4, "dp4a", "trap;"})) {
            kernels.push_back({p.entry[1] == "24mul_mat_q_stream_k_fixup", std::stoi(p.entry[2]), std::stoi(p.entry[3]),
                               p.entry[4] == "1", std::stoi(p.entry[5]), p.of(tarn_test::ptx_mma_m8n8k16_s8),
                               p.of(tarn_test::ptx_mma_m16n8k16_s8), p.of(tarn_test::ptx_mma_m16n8k32_s8),
                               p.of(tarn_test::ptx_ldmatrix_x4), p.of("dp4a"), p.of("trap;")});
        }
        int tiles = 0, fixups = 0, stubs = 0;
        for (const kernel & k : kernels) {
            SCOPED_TRACE(std::string(k.fixup ? "fix-up " : "tile kernel ") + std::to_string(k.J) +
                         (k.fallback ? " checked" : "") + " precision " + std::to_string(k.prec));
            EXPECT_EQ(k.type, (int) t);
            EXPECT_EQ(k.dp4a, 0);
            if (k.fixup) {
                ++fixups;
                EXPECT_EQ(k.trap, 0);
                continue;
            }
            ++tiles;
            const bool body = mmq_instance_has_body(k.J, k.fallback, k.prec, u.arch);
            // placeholders are the widths without a configuration (for 8-bit activations everywhere,
            // for 4-bit ones on 12.0) and every 4-bit one below 12.0, where the front never sends them
            const bool configured =
                mmq_get_config_in(t, k.J, k.fallback, u.arch, k.prec, seven).type != NABLA_TYPE_COUNT;
            EXPECT_EQ(body, configured && (k.prec == NABLA_PREC_Q8 || u.arch == 1200));
            if (!body) {
                ++stubs;
                EXPECT_EQ(k.trap, 1);
                EXPECT_EQ(k.m8n8k16 + k.m16n8k16 + k.m16n8k32 + k.ldmatrix, 0);
                continue;
            }
            if (k.prec == NABLA_PREC_Q4) {
                // two k-halves of eight 32-value groups, in the tile loop and the last, unfinished tile
                const int groups = 8 * 2 * 2 * mmq_warp_col_tiles(k.J) * mmq_warp_row_tiles(k.J);
                EXPECT_EQ(k.m16n8k32, t == NABLA_TYPE_MXFP4 ? groups : 0);
                EXPECT_EQ(k.m16n8k16, t == NABLA_TYPE_MXFP4 ? 0 : 2 * groups);
                EXPECT_EQ(k.m8n8k16 + k.ldmatrix, 0);
                continue;
            }
            // two k-halves of four sub-blocks, in the tile loop and in the block's last, unfinished tile
            const int groups = 4 * 2 * 2 * mmq_warp_col_tiles(k.J) * mmq_warp_row_tiles(k.J);
            if (t == NABLA_TYPE_MXFP4) {
                EXPECT_EQ(k.m16n8k32, u.arch >= 800 ? groups : 0);
                EXPECT_EQ(k.m8n8k16, u.arch >= 800 ? 0 : 4 * groups);
            } else {
                EXPECT_EQ(k.m16n8k16, u.arch >= 800 ? 2 * groups : 0);
                EXPECT_EQ(k.m8n8k16, u.arch >= 800 ? 0 : 4 * groups);
            }
            EXPECT_EQ(k.ldmatrix, 4 * 2 * 2 * mmq_warp_row_tiles(k.J));
        }
        EXPECT_EQ(tiles, 64);
        EXPECT_EQ(fixups, 64);
        // 5 unchecked and 11 checked placeholders per precision; below 12.0 every 4-bit one
        EXPECT_EQ(stubs, u.arch == 1200 ? 32 : 16 + 32);
    }
}

}   // namespace
