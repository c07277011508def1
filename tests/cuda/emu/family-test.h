#pragma once
// What the emulated kernel families' tests share: a node's launch (the backend's planner, then its
// launcher) run on the emulator under every schedule, each run into a poisoned destination, then
// the CPU backend's operator on the same inputs, and the comparison.
#include "base/nabla-impl.h"
#include "cuda-test-support.h"
#include "emu-runtime.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace emu_test {

// Forward, reverse and a seeded shuffle of blocks and of threads between barriers.
inline const std::vector<nabla_emu::schedule> & all_schedules() {
    static const std::vector<nabla_emu::schedule> s = {
        {nabla_emu::order::forward, 1}, {nabla_emu::order::reverse, 1}, {nabla_emu::order::shuffled, 0x5eed}};
    return s;
}

// One warp at a time, first in index order, then the last warp first: a kernel that reuses shared
// memory over a loop shows a missing barrier there, where no warp otherwise gets ahead into the next
// step (ahead of the warps above it, or of those below it).
inline const std::vector<nabla_emu::schedule> & warp_schedules() {
    static const std::vector<nabla_emu::schedule> s = {{nabla_emu::order::warps, 1},
                                                       {nabla_emu::order::warps_reverse, 1}};
    return s;
}

// The three, then the two warp-by-warp ones.
inline const std::vector<nabla_emu::schedule> & schedules_and_warps() {
    static const std::vector<nabla_emu::schedule> s = [] {
        std::vector<nabla_emu::schedule> all = all_schedules();
        all.insert(all.end(), warp_schedules().begin(), warp_schedules().end());
        return all;
    }();
    return s;
}

// Case i's schedule (one of the three, taken in turn) and the two warp-by-warp ones.
inline std::vector<nabla_emu::schedule> with_warps(size_t i) {
    std::vector<nabla_emu::schedule> s = {all_schedules()[i % all_schedules().size()]};
    s.insert(s.end(), warp_schedules().begin(), warp_schedules().end());
    return s;
}

// A case's name as a test's: every character but letters and digits '_'.
inline std::string test_name_of(std::string name) {
    for (char & ch : name) {
        if (!std::isalnum((unsigned char) ch)) {
            ch = '_';
        }
    }
    return name;
}

// The bytes `launch` leaves in [data, data + nbytes) under each schedule; the region is filled with
// 0xff before each run, so an element the kernel does not write shows. A run that breaks an
// execution rule, or that launches nothing, fails the test.
inline std::vector<std::vector<uint8_t>> emulate(void * data, size_t nbytes, const std::function<void()> & launch,
                                                 const std::vector<nabla_emu::schedule> & schedules = all_schedules()) {
    std::vector<std::vector<uint8_t>> runs;
    nabla_emu::take_failures();
    nabla_emu::take_launch_count();
    for (const nabla_emu::schedule & s : schedules) {
        std::memset(data, 0xff, nbytes);
        nabla_emu::set_schedule(s);
        launch();
        for (const std::string & f : nabla_emu::take_failures()) {
            ADD_FAILURE() << nabla_emu::order_name(s.ord) << " schedule: " << f;
        }
        EXPECT_GT(nabla_emu::take_launch_count(), 0) << "nothing was launched";
        const uint8_t * p = (const uint8_t *) data;
        runs.emplace_back(p, p + nbytes);
    }
    nabla_emu::set_schedule({});
    return runs;
}

// The node's data under each schedule, then the CPU backend's operator into the node, and each run
// compared with it: byte for byte when rel is 0, else within rel (relative to the larger of 1 and
// the CPU's value) for f32, f16 and bf16 nodes, elements of equal bytes equal.
inline void expect_emulated_equals_cpu(nabla_context * ctx, nabla_tensor * node, const std::function<void()> & launch,
                                       float rel,
                                       const std::vector<nabla_emu::schedule> & schedules = all_schedules()) {
    const size_t nbytes = nabla_nbytes(node);
    const std::vector<std::vector<uint8_t>> runs = emulate(node->data, nbytes, launch, schedules);
    tarn_test::cpu_compute(ctx, node);
    for (size_t r = 0; r < runs.size(); ++r) {
        SCOPED_TRACE(std::string(nabla_emu::order_name(schedules[r].ord)) + " schedule");
        if (rel == 0.0f) {
            const uint8_t * want = (const uint8_t *) node->data;
            size_t first = nbytes;
            for (size_t i = 0; i < nbytes && first == nbytes; ++i) {
                if (runs[r][i] != want[i]) {
                    first = i;
                }
            }
            if (first != nbytes) {
                const size_t es = nabla_type_size(node->type), at = first / es * es;
                std::string w, g;
                for (size_t i = at; i < at + es && i < nbytes; ++i) {
                    w += std::to_string(want[i]) + " ";
                    g += std::to_string(runs[r][i]) + " ";
                }
                ADD_FAILURE() << "first differing byte " << first << " of " << nbytes << " (element " << first / es
                              << "): want bytes " << w << "got " << g;
            }
        } else {
            // an element both sides leave with the same bytes is equal: a poisoned one that neither
            // writes (a destination's rows outside the scattered ones) reads as NaN
            std::vector<uint8_t> want((const uint8_t *) node->data, (const uint8_t *) node->data + nbytes);
            std::vector<uint8_t> got = runs[r];
            const size_t es = nabla_type_size(node->type);
            for (size_t i = 0; i + es <= nbytes; i += es) {
                if (std::memcmp(&want[i], &got[i], es) == 0) {
                    std::memset(&want[i], 0, es);
                    std::memset(&got[i], 0, es);
                }
            }
            tarn_test::expect_close(node->type, want.data(), got.data(), nabla_nelements(node), rel);
        }
    }
}

// A graph computing each of outs in turn, as the backend receives it (use counts and all), for the
// fusion matcher; at(g, t) is node t's index in it (-1 and a failure when t is no node).
inline nabla_cgraph * graph_of(nabla_context * ctx, std::initializer_list<nabla_tensor *> outs) {
    nabla_cgraph * g = nabla_new_graph(ctx);
    for (nabla_tensor * t : outs) {
        nabla_graph_expand(g, t);
    }
    return g;
}
inline int at(const nabla_cgraph * g, const nabla_tensor * t) {
    for (int k = 0; k < g->n_nodes; ++k) {
        if (g->nodes[k] == t) {
            return k;
        }
    }
    ADD_FAILURE() << "not a node of the graph";
    return -1;
}

}   // namespace emu_test
