#pragma once
// Checks that every quantized tile unit's tests make: the width dispatch over a table of rows, the
// launcher tables, the kernels the runtime registers by name, and the PTX of the instance files.
// The including test is built with NABLA_TEST_NVCC.
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq-test-records.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-tile.h"
#include "nabla.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarn_test {

// A row of the width dispatch's table: a product of `type` with nrows weight rows (and a gate when
// `gate`) at width J reaches the launcher `want`, or, with want null, stops with `fatal` (and
// prints J_best first when `width`).
struct mmq_selection_row {
    const char * name;
    nabla_type type;
    int64_t nrows;
    bool gate;
    int J;
    nabla_cuda_mmq_launch_fn want;
    const char * fatal = nullptr;
    bool width = false;
};

// The launcher a product record reaches through the unit's selection at 8-bit activations.
inline nabla_cuda_mmq_launch_fn mmq_reached(nabla_type t, const mmq_launch_args & a) {
    return nabla_cuda_mmq_launcher_of(nabla_cuda_mmq_select(t, NABLA_PREC_Q8, a));
}

// Runs the rows over products of ncols_x-value rows and one column tile: the key's width, gate
// and variant (bounds-checked exactly when the rows are not a multiple of 128) and the launcher,
// or the stop with its message.
template <typename Rows> void expect_mmq_selection(const Rows & rows, int64_t ncols_x) {
    int gate = 0;
    for (const mmq_selection_row & r : rows) {
        SCOPED_TRACE(r.name);
        mmq_launch_args a = mmq_plain_args(r.type, r.nrows, ncols_x, 1, r.J);
        a.fusion.gate = r.gate ? &gate : nullptr;
        if (r.want != nullptr) {
            const nabla_cuda_mmq_launch_key k = nabla_cuda_mmq_select(r.type, NABLA_PREC_Q8, a);
            EXPECT_EQ(k.J, r.J);
            EXPECT_EQ(k.has_fusion, r.gate);
            EXPECT_EQ(k.fallback, r.nrows % 128 != 0);
            EXPECT_EQ(mmq_reached(r.type, a), r.want);
            continue;
        }
        const auto res = run_expect_abort([&] { (void) mmq_reached(r.type, a); });
        EXPECT_TRUE(res.aborted);
        EXPECT_TRUE(is_fatal_report(res.err, r.fatal)) << res.err;
        const std::string printed = "J_best=" + std::to_string(r.J) + "\n";
        EXPECT_EQ(res.err.find(printed) != std::string::npos, r.width) << res.err;
    }
}

// Every key a selector can name for type t links: both variants' 16 launchers with their kernel
// and fix-up, and, where the unit fuses the gate, the 16 gate-fused launchers of whole tiles (a
// gated key of the bounds-checked variant stops); 27 kernels with a body of 48 where fused, 16 of
// 32 otherwise; no launcher for a width off the grid.
inline void expect_mmq_instance_tables(nabla_type t, bool fused) {
    SCOPED_TRACE(nabla_type_name(t));
    std::set<nabla_cuda_mmq_launch_fn> launchers;
    std::set<const void *> mains, fixups;
    int bodies = 0;
    for (int J = 8; J <= 128; J += 8) {
        for (bool fallback : {false, true}) {
            const nabla_cuda_mmq_launch_fn fn = nabla_cuda_mmq_launcher(t, J, fallback);
            ASSERT_NE(fn, nullptr) << J;
            nabla_cuda_mmq_launch_key key;
            key.type = t;
            key.J = J;
            key.fallback = fallback;
            EXPECT_EQ(nabla_cuda_mmq_launcher_of(key), fn);
            launchers.insert(fn);
            const nabla_cuda_mmq_kernel_pair k = nabla_cuda_mmq_kernels_of(t, J, fallback);
            ASSERT_NE(k.main, nullptr);
            ASSERT_NE(k.fixup, nullptr);
            mains.insert(k.main);
            fixups.insert(k.fixup);
            bodies += mmq_has_device_code(J, fallback);
        }
        const nabla_cuda_mmq_launch_fn g = nabla_cuda_mmq_gated_launcher(t, J);
        EXPECT_EQ(g != nullptr, fused) << J;
        nabla_cuda_mmq_launch_key key;
        key.type = t;
        key.J = J;
        key.has_fusion = true;
        if (g != nullptr) {
            EXPECT_EQ(nabla_cuda_mmq_launcher_of(key), g);
            launchers.insert(g);
            mains.insert(nabla_cuda_mmq_gated_kernel_of(t, J));
            bodies += mmq_has_device_code(J, false);
        }
        key.fallback = true;
        expect_fatal([&] { (void) nabla_cuda_mmq_launcher_of(key); }, "fatal error");
    }
    EXPECT_EQ(launchers.size(), fused ? 48u : 32u);
    EXPECT_EQ(mains.size(), fused ? 48u : 32u);
    EXPECT_EQ(fixups.size(), 32u);
    EXPECT_EQ(bodies, fused ? 27 : 16);
    for (int J : {0, 4, 12, 127, 136, -8}) {
        EXPECT_EQ(nabla_cuda_mmq_launcher(t, J, false), nullptr);
        EXPECT_EQ(nabla_cuda_mmq_gated_launcher(t, J), nullptr);
    }
}

// For type t on each architecture of `archs`: a configuration exists exactly for the widths and
// variants with a kernel body, with 256 threads, 128 rows, a 256-value k tile and tile layout
// x_layout, whose rows are MMQ_ROW_WORDS words.
inline void expect_mmq_configured_bodies(nabla_type t, int x_layout, const nabla_cuda_arch_list & archs) {
    for (size_t a = 0; a < archs.n; ++a) {
        const int cc = archs.cc[a];
        for (bool fallback : {false, true}) {
            for (int J = 8; J <= 128; J += 8) {
                const nabla_cuda_mmq_config k = mmq_get_config_in(t, J, fallback, cc, NABLA_PREC_Q8, archs);
                EXPECT_EQ(k.type != NABLA_TYPE_COUNT, mmq_has_device_code(J, fallback))
                    << nabla_type_name(t) << " cc " << cc << " J " << J << " fallback " << fallback;
                if (k.type != NABLA_TYPE_COUNT) {
                    EXPECT_EQ(k.nthreads, 256);
                    EXPECT_EQ(k.mmq_y, 128);
                    EXPECT_EQ(k.k_tile, 256);
                    EXPECT_EQ(k.x_layout, x_layout);
                    EXPECT_EQ(mmq_x_layout_row_words(k.x_layout), MMQ_ROW_WORDS);
                }
            }
        }
    }
}

// For type t on each architecture of `archs` with 99 KiB of opt-in shared memory: every width
// the front chooses for 1..300 columns (in steps of ncols_step) has a kernel body and a launcher.
inline void expect_mmq_chosen_widths_linked(nabla_type t, const nabla_cuda_arch_list & archs, int ncols_step = 7) {
    SCOPED_TRACE(nabla_type_name(t));
    for (size_t a = 0; a < archs.n; ++a) {
        const int cc = archs.cc[a];
        for (bool fallback : {false, true}) {
            for (int64_t ncols = 1; ncols <= 300; ncols += ncols_step) {
                const int J =
                    nabla_cuda_mmq_get_j_best_in(t, ncols, fallback, cc, 99 * 1024, NABLA_PREC_Q8, nullptr, archs);
                ASSERT_GT(J, 0);
                EXPECT_TRUE(mmq_has_device_code(J, fallback)) << cc << " J " << J;
                EXPECT_NE(nabla_cuda_mmq_launcher(t, J, fallback), nullptr);
            }
        }
    }
}

// For every width and variant of each type: the tile kernel and its stream-k fix-up are in the
// library under the names the runtime registers them by, and the gate-fused kernel exactly where
// fused(type, fallback) says.
template <typename Types>
void expect_mmq_kernels_registered(const Types & types, const std::function<bool(nabla_type, bool)> & fused) {
    Dl_info info{};
    ASSERT_NE(dladdr((const void *) &nabla_cuda_mmq_gated_kernel_of, &info), 0);
    std::ifstream f(info.dli_fname, std::ios::binary);
    ASSERT_TRUE(f) << info.dli_fname;
    const std::string lib((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (nabla_type t : types) {
        for (int J = 8; J <= 128; J += 8) {
            for (bool fallback : {false, true}) {
                const std::string args = "ILi" + std::to_string((int) t) + "ELi" + std::to_string(J) + "ELb" +
                                         (fallback ? "1" : "0") + "ELi30E";
                EXPECT_NE(lib.find("_Z9mul_mat_q" + args + "Lb0EEv"), std::string::npos) << args;
                EXPECT_NE(lib.find("_Z24mul_mat_q_stream_k_fixup" + args + "Ev"), std::string::npos) << args;
                const std::string gated = "_Z9mul_mat_q" + args + "Lb1EEv";
                EXPECT_EQ(lib.find(gated) != std::string::npos, fused(t, fallback)) << gated;
            }
        }
    }
}

// The PTX of a type's gate-fused instance files (its 16 whole-tile widths at 8-bit activations):
// the bodied kernels run one tile's two k-halves per k-step on the tensor cores (a 16x8x32
// product per block and sub-tile from 8.0, four 8x8x16 on 7.5) and end in the fast exponential of
// the gated units; the five widths without a body trap.
inline void expect_gated_mmq_ptx(nabla_type type, const std::vector<std::string> & files, const std::string & stem) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    const std::array<std::string, 2> ptx = ptx_750_800(files, stem);
    const std::regex entry("^(?:\\.visible )?\\.entry _Z9mul_mat_qILi" + std::to_string((int) type) +
                           "ELi(\\d+)ELb0ELi30ELb1E");
    const std::regex other_entry(R"(^(?:\.visible )?\.entry )");
    for (int a = 0; a < 2; ++a) {
        const int arch = a == 0 ? 750 : 800;
        SCOPED_TRACE("architecture " + std::to_string(arch));
        ASSERT_FALSE(ptx[a].empty()) << "nvcc made no PTX";
        int others = 0, kernels = 0, stubs = 0;
        for (const ptx_kernel & p :
             ptx_kernels(ptx[a], entry, {ptx_mma_m8n8k16_s8, ptx_mma_m16n8k32_s8, "ex2.approx", "trap;"}, &other_entry,
                         &others)) {
            ++kernels;
            const int J = std::stoi(p.entry[1]);
            SCOPED_TRACE("J " + std::to_string(J));
            if (!mmq_has_device_code(J, false)) {
                ++stubs;
                EXPECT_EQ(p.of("trap;"), 1);
                EXPECT_EQ(p.of(ptx_mma_m8n8k16_s8) + p.of(ptx_mma_m16n8k32_s8) + p.of("ex2.approx"), 0);
                continue;
            }
            const int products = 4 * 2 * mmq_warp_col_tiles(J) * mmq_warp_row_tiles(J);
            EXPECT_EQ(p.of(ptx_mma_m16n8k32_s8), arch == 800 ? products : 0);
            EXPECT_EQ(p.of(ptx_mma_m8n8k16_s8), arch == 750 ? 4 * products : 0);
            EXPECT_GT(p.of("ex2.approx"), 0);
            EXPECT_EQ(p.of("trap;"), 0);
        }
        EXPECT_EQ(others, 0);
        EXPECT_EQ(kernels, 16);
        EXPECT_EQ(stubs, 5);
    }
}

// The PTX of the bounds-checked instance files of `types` (template-instances/mmq-<type>-checked.cu)
// for 7.5 and 8.0: per type 16 tile kernels, 11 of them stubs that trap and use no tensor-core
// product or matrix load, and 16 fix-ups that do not trap; nothing uses the 4-byte dot product.
// body(arch, type, J, kernel) checks each tile kernel with a body; the kernels count the products,
// the 4-matrix load, "dp4a", "trap;" and the extra needles.
template <typename Types>
void expect_checked_mmq_ptx(const Types & types, const std::string & stem, const std::vector<std::string> & extra,
                            const std::function<void(int, int, int, const ptx_kernel &)> & body) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    std::vector<std::string> files;
    for (nabla_type t : types) {
        files.push_back(std::string("template-instances/mmq-") + nabla_type_name(t) + "-checked.cu");
    }
    const std::array<std::string, 2> ptx = ptx_750_800(files, stem);
    const char * const products[] = {ptx_mma_m8n8k16_s8, ptx_mma_m16n8k16_s8, ptx_mma_m16n8k32_s8};
    std::vector<std::string> needles = {products[0], products[1], products[2], ptx_ldmatrix_x4, "dp4a", "trap;"};
    needles.insert(needles.end(), extra.begin(), extra.end());
    const std::regex entry(
        R"(^(?:\.visible )?\.entry _Z(9mul_mat_q|24mul_mat_q_stream_k_fixup)ILi(\d+)ELi(\d+)ELb([01])E)");
    for (int a = 0; a < 2; ++a) {
        const int arch = a == 0 ? 750 : 800;
        SCOPED_TRACE("architecture " + std::to_string(arch));
        ASSERT_FALSE(ptx[a].empty()) << "nvcc made no PTX";
        std::map<int, int> tiles, fixups, stubs;
        for (const ptx_kernel & p : ptx_kernels(ptx[a], entry, needles)) {
            const bool fixup = p.entry[1] == "24mul_mat_q_stream_k_fixup";
            const int type = std::stoi(p.entry[2]), J = std::stoi(p.entry[3]);
            const bool fallback = p.entry[4] == "1";
            SCOPED_TRACE(std::string(fixup ? "fix-up " : "tile kernel ") + std::to_string(type) + " J " +
                         std::to_string(J));
            EXPECT_TRUE(fallback);
            EXPECT_EQ(p.of("dp4a"), 0);
            if (fixup) {
                ++fixups[type];
                EXPECT_EQ(p.of("trap;"), 0);
                continue;
            }
            ++tiles[type];
            if (!mmq_has_device_code(J, fallback)) {
                ++stubs[type];
                EXPECT_EQ(p.of("trap;"), 1);
                EXPECT_EQ(p.of(products[0]) + p.of(products[1]) + p.of(products[2]) + p.of(ptx_ldmatrix_x4), 0);
                continue;
            }
            EXPECT_EQ(p.of("trap;"), 0);
            body(arch, type, J, p);
        }
        size_t n = 0;
        for (nabla_type t : types) {
            SCOPED_TRACE(nabla_type_name(t));
            EXPECT_EQ(tiles[t], 16);
            EXPECT_EQ(fixups[t], 16);
            EXPECT_EQ(stubs[t], 11);
            ++n;
        }
        EXPECT_EQ(tiles.size(), n);
    }
}

}   // namespace tarn_test
