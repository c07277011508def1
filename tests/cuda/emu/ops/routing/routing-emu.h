#pragma once
// The fused expert routing's entry steps on the emulator, for the programs that run a matched
// routing: the recipes of the routing graphs, the arguments, the launch shape and the expert
// count's instance from the matcher's run, each schedule's weights and ids, and the check of the
// chosen experts against the CPU's sort.
#include "emu-runtime.h"
#include "family-test.h"
#include "fusion/cuda-model-fusion.h"
#include "fusion/routing-test-graph.h"
#include "ops/routing/cuda-topk-moe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace emu_routing {

// A routing recipe of n_expert experts, k chosen for each of n_tokens tokens, the rest as more
// sets it, with n_groups groups of which n_group_used are kept.
inline tarn_test::routing_recipe recipe(int64_t n_expert, int64_t n_tokens, int k,
                                        const std::function<void(tarn_test::routing_recipe &)> & more = nullptr,
                                        int n_groups = 0, int n_group_used = 0) {
    tarn_test::routing_recipe r;
    r.n_expert = n_expert, r.n_tokens = n_tokens, r.k = k;
    r.n_groups = n_groups, r.n_group_used = n_group_used;
    if (more) {
        more(r);
    }
    return r;
}

struct fused_runs {
    std::vector<std::vector<uint8_t>> weights;
    std::vector<std::vector<uint8_t>> ids;   // the ids tensor's bytes, poisoned before each run
};

inline fused_runs run_fused(const nabla_cuda_topk_moe_run & run, int n_expert,
                            const std::vector<nabla_emu::schedule> & schedules) {
    fused_runs out;
    const nabla_cuda_topk_moe_args a = nabla_cuda_topk_moe_make_args(run.clamp, run.scale, run.pattern);
    const int n_rows = (int) run.logits->ne[1];
    const int n_used = (int) run.weights->ne[1];
    const nabla_cuda_topk_moe_shape shape =
        nabla_cuda_topk_moe_launch_shape(a.config, n_rows, nabla_emu_device().warp_size);
    const nabla_cuda_topk_moe_fn fn = nabla_cuda_topk_moe_instance(n_expert, run.bias != nullptr);
    EXPECT_NE(fn, nullptr);
    if (fn == nullptr) {
        return out;
    }
    int32_t * ids = (int32_t *) run.ids->data;
    const size_t ids_bytes = nabla_nbytes(run.ids);
    out.weights = emu_test::emulate(
        run.weights->data, nabla_nbytes(run.weights),
        [&] {
            std::memset(ids, 0xff, ids_bytes);
            fn((const float *) run.logits->data, (float *) run.weights->data, ids,
               run.bias != nullptr ? (const float *) run.bias->data : nullptr, n_rows, n_used, a.clamp_val, a.scale_val,
               a.config, shape, nullptr);
            out.ids.emplace_back((const uint8_t *) ids, (const uint8_t *) ids + ids_bytes);
        },
        schedules);
    return out;
}

// The first k experts each token's row of got chose, in order of choice, are the CPU's (want);
// rows `stride` ids apart.
inline void expect_choices(const int32_t * want, const int32_t * got, int64_t n_tokens, int k, int64_t stride) {
    for (int64_t t = 0; t < n_tokens; ++t) {
        for (int j = 0; j < k; ++j) {
            const int64_t at = t * stride + j;
            if (got[at] != want[at]) {
                ADD_FAILURE() << "token " << t << ", choice " << j << ": expert " << got[at] << ", the CPU's "
                              << want[at];
                break;
            }
        }
    }
}

}   // namespace emu_routing
