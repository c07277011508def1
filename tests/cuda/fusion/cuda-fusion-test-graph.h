#pragma once
// A graph on an unallocated context for the fusion matcher's tests, with a made-up 8.9 device
// (32-lane warps, 64 multiprocessors) in the matcher's environment. Tests derive their builders.
#include "cuda-test-support.h"
#include "fusion/cuda-fusion.h"

#include <gtest/gtest.h>

namespace tarn_test {

struct fusion_graph {
    ctx_ptr ctx;
    nabla_cgraph * g;
    nabla_cuda_device_entry dev{};
    nabla_cuda_fusion_env env;

    explicit fusion_graph(size_t mib = 64) : ctx(make_ctx(mib, true)), g(nabla_new_graph(ctx.get())) {
        dev.cc = 890;
        dev.warp_size = 32;
        dev.nsm = 64;
        env.dev = &dev;
    }
    nabla_context * c() { return ctx.get(); }
    void expand(nabla_tensor * t) { nabla_graph_expand(g, t); }
    // The index of node t in the graph (a failure when t is no node).
    int at(const nabla_tensor * t) const {
        for (int k = 0; k < g->n_nodes; ++k) {
            if (g->nodes[k] == t) {
                return k;
            }
        }
        ADD_FAILURE() << "not a node";
        return -1;
    }
    nabla_cuda_fusion_match match(const nabla_tensor * first) { return nabla_cuda_fusion_match_at(g, at(first), env); }
};

}   // namespace tarn_test
