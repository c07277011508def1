// The fusion matcher's state stores on the emulator: a gated delta net or a state-space scan whose
// final state (and rollback planes) the next node copies into the recurrent cache, in the graph the
// model library's recurrent layers build (the cache's rows gathered or read in place, the
// recurrence, the views of its output and state parts, the copy into the cache's cells). The
// matcher's run of the graph gives the cache record; the kernel runs with the backend's plan for
// that record and writes its state straight into the cache. Over two steps, the second reading the
// cache the emulated first step left, the output and every byte of the cache (the cells and planes
// the step must leave alone too) are compared with the CPU's unfused graph.
#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "family-test.h"
#include "emu-matcher.h"
#include "ops/recurrent/cuda-gdn-kernels.h"
#include "ops/recurrent/cuda-ssm-kernels.h"
#include "ops/recurrent/cuda-ssm-plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

enum class recurrence {
    delta_net,
    scan
};

struct store_case {
    const char * name;
    recurrence op;
    int64_t S;        // delta net: head size; scan: d_state
    int64_t H;        // value heads (delta net), heads (scan)
    int64_t H_k;      // key heads (delta net), head_dim (scan)
    int64_t groups;   // scan: B and C groups
    bool kda;         // delta net: a gate per key channel
    int64_t n_t, n_s;
    int64_t K;        // state planes the layer keeps (1: the final state only)
    int64_t cells;    // the cache's cells per plane
    int64_t head;     // the first cell the micro-batch writes
    int32_t ids[2];   // the cells the sequences read their states from
};

// An input drawn anew each step, with its range.
struct input {
    nabla_tensor * t;
    float lo, hi;
};

// The layer's graph: the cache, the recurrence, its output view and the copy of its state part
// into the cache's view; `before` the gathered state the recurrence reads (null: read in place).
struct store_layer {
    nabla_tensor * cache = nullptr;
    nabla_tensor * before = nullptr;
    nabla_tensor * node = nullptr;
    nabla_tensor * output = nullptr;
    nabla_tensor * dst = nullptr;   // the cache view the copy writes
    nabla_tensor * cpy = nullptr;
    std::vector<input> inputs;
    size_t output_bytes = 0;   // the recurrence's output part
    // the fused kernel with the matcher's record, on the emulator
    std::function<void(const nabla_cuda_state_store &)> launch;
};

// The delta-net layer as the model library builds it: the cells gathered by row, the state
// reshaped to [S, S, H, n_s], the recurrence, and the state part (with rollback planes, plane r at
// r * cells cells) copied into the cache at the micro-batch's head.
store_layer build_delta_net(nabla_context * c, const store_case & r) {
    store_layer l;
    const int64_t S = r.S, H = r.H, T = r.n_t, Q = r.n_s, n_embd_s = S * S * H;
    l.cache = nabla_new_tensor_2d(c, NABLA_TYPE_F32, n_embd_s, r.cells * r.K);
    nabla_tensor * ids = nabla_new_tensor_1d(c, NABLA_TYPE_I32, Q);
    std::memcpy(ids->data, r.ids, (size_t) Q * sizeof(int32_t));
    nabla_tensor * rows = nabla_get_rows(c, l.cache, ids);
    l.before = nabla_reshape_4d(c, rows, S, S, H, Q);
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, S, r.H_k, T, Q);
    nabla_tensor * k = nabla_new_tensor_4d(c, NABLA_TYPE_F32, S, r.H_k, T, Q);
    nabla_tensor * v = nabla_new_tensor_4d(c, NABLA_TYPE_F32, S, H, T, Q);
    nabla_tensor * g = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.kda ? S : 1, H, T, Q);
    nabla_tensor * beta = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 1, H, T, Q);
    // keys of norm below 1, so that the delta rule's state stays bounded
    const float kq = 1.0f / std::sqrt((float) S);
    l.inputs = {{q, -kq, kq}, {k, -kq, kq}, {v, -1.0f, 1.0f}, {g, -1.0f, 0.0f}, {beta, 0.0f, 1.0f}};
    l.node = nabla_gated_delta_net(c, q, k, v, g, beta, l.before, r.K);
    const auto rs = [&](int64_t n) { return nabla_row_size(NABLA_TYPE_F32, n); };
    l.output_bytes = rs(S * H * T * Q);
    l.output = nabla_view_4d(c, l.node, S, H, T, Q, rs(S), rs(S * H), rs(S * H * T), 0);
    const size_t es = sizeof(float);
    if (r.K == 1) {
        nabla_tensor * state = nabla_view_4d(c, l.node, S, S, H, Q, rs(S), rs(S * S), rs(n_embd_s), l.output_bytes);
        l.dst = nabla_view_2d(c, l.cache, n_embd_s, Q, l.cache->nb[1], (size_t) (r.head * n_embd_s) * es);
        l.cpy = nabla_cpy(c, state, l.dst);
    } else {
        const int64_t kept = std::min(r.K, T);
        nabla_tensor * planes =
            nabla_view_3d(c, l.node, n_embd_s, Q, kept, rs(n_embd_s), rs(Q * n_embd_s), l.output_bytes);
        l.dst = nabla_view_3d(c, l.cache, n_embd_s, Q, kept, l.cache->nb[1], (size_t) (r.cells * n_embd_s) * es,
                              (size_t) (r.head * n_embd_s) * es);
        l.cpy = nabla_cpy(c, planes, l.dst);
    }
    nabla_tensor * node = l.node;
    l.launch = [node](const nabla_cuda_state_store & rec) {
        const nabla_cuda_gdn_state_dst target{rec.data, rec.stride};
        const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(node, &target);
        const nabla_cuda_device_entry dev = nabla_emu_device();
        // the fused entry offers the node to the tensor-core kernel first: too few tokens here
        EXPECT_FALSE(p.mma.eligible && nabla_cuda_gdn_mma_candidate(p.mma, dev) != 0);
        const nabla_cuda_gdn_plan plan = nabla_cuda_plan_gdn(p, dev.warp_size, dev.nsm);
        nabla_cuda_gdn_plain_at(plan.instance).launch(nabla_cuda_gdn_call_of(p), plan, nullptr);
    };
    return l;
}

// The state-space layer with one decay per head as the model library builds it: x, B and C views
// of the convolved rows, the scan reading the sequences' cells of the whole cache in place, and
// its state planes copied into the cache at the micro-batch's head.
store_layer build_scan(nabla_context * c, const store_case & r) {
    store_layer l;
    const int64_t d_state = r.S, n_head = r.H, head_dim = r.H_k, ng = r.groups, T = r.n_t, Q = r.n_s;
    const int64_t d_inner = head_dim * n_head, n_state = d_state * d_inner;
    l.cache = nabla_new_tensor_2d(c, NABLA_TYPE_F32, n_state, r.cells * r.K);
    nabla_tensor * xBC = nabla_new_tensor_3d(c, NABLA_TYPE_F32, d_inner + 2 * ng * d_state, T, Q);
    const size_t xs = sizeof(float);
    nabla_tensor * x = nabla_view_4d(c, xBC, head_dim, n_head, T, Q, head_dim * xs, xBC->nb[1], xBC->nb[2], 0);
    nabla_tensor * B = nabla_view_4d(c, xBC, d_state, ng, T, Q, d_state * xs, xBC->nb[1], xBC->nb[2], d_inner * xs);
    nabla_tensor * C =
        nabla_view_4d(c, xBC, d_state, ng, T, Q, d_state * xs, xBC->nb[1], xBC->nb[2], (d_inner + ng * d_state) * xs);
    nabla_tensor * dt = nabla_new_tensor_3d(c, NABLA_TYPE_F32, n_head, T, Q);
    nabla_tensor * A = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, n_head);
    nabla_tensor * ids = nabla_new_tensor_1d(c, NABLA_TYPE_I32, Q);
    std::memcpy(ids->data, r.ids, (size_t) Q * sizeof(int32_t));
    l.inputs = {{xBC, -1.0f, 1.0f}, {dt, -3.0f, 1.0f}, {A, -2.0f, -0.1f}};
    nabla_tensor * states = nabla_reshape_4d(c, l.cache, d_state, head_dim, n_head, r.cells * r.K);
    l.node = nabla_ssm_scan(c, states, x, dt, A, B, C, ids, r.K);
    const size_t ys = sizeof(float);
    l.output_bytes = (size_t) nabla_nelements(x) * ys;
    l.output = nabla_view_4d(c, l.node, head_dim, n_head, T, Q, head_dim * ys, d_inner * ys, d_inner * T * ys, 0);
    const int64_t kept = std::min(r.K, T);
    nabla_tensor * planes = nabla_view_3d(c, l.node, n_state, Q, kept, n_state * ys, Q * n_state * ys, l.output_bytes);
    l.dst =
        nabla_view_3d(c, l.cache, n_state, Q, kept, l.cache->nb[1], r.cells * l.cache->nb[1], r.head * l.cache->nb[1]);
    l.cpy = nabla_cpy(c, planes, l.dst);
    nabla_tensor * node = l.node;
    l.launch = [node](const nabla_cuda_state_store & rec) {
        const nabla_cuda_ssm_state_dst target{rec.data, rec.stride};
        const nabla_cuda_ssm_scan_plan p = nabla_cuda_plan_ssm_scan(node, &target, nabla_emu_device().cc);
        EXPECT_EQ(p.path, NABLA_CUDA_SSM_SCAN_GROUP);
        const nabla_tensor * const * s = node->src;
        ssm_scan_f32_group_cuda(p, (const float *) s[0]->data, (const float *) s[1]->data, (const float *) s[2]->data,
                                (const float *) s[3]->data, (const float *) s[4]->data, (const float *) s[5]->data,
                                (const int32_t *) s[6]->data, (float *) node->data, (char *) p.target_ptr, nullptr);
    };
    return l;
}

// The cache's floats the copy's view covers.
std::vector<bool> covered(const nabla_tensor * cache, const nabla_tensor * view) {
    std::vector<bool> mask((size_t) nabla_nelements(cache), false);
    const size_t base = (size_t) ((const char *) view->data - (const char *) cache->data);
    for (int64_t i3 = 0; i3 < view->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < view->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < view->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < view->ne[0]; ++i0) {
                    const size_t at = base + i0 * view->nb[0] + i1 * view->nb[1] + i2 * view->nb[2] + i3 * view->nb[3];
                    mask[at / sizeof(float)] = true;
                }
            }
        }
    }
    return mask;
}

// The cache against the CPU's: the floats the copy writes within rel, every other byte equal.
void expect_cache(const float * want, const float * got, const std::vector<bool> & written, float rel) {
    int64_t bad = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        const bool ok = written[i] ? std::fabs(want[i] - got[i]) <= rel * std::fmax(1.0f, std::fabs(want[i]))
                                   : std::memcmp(&want[i], &got[i], sizeof(float)) == 0;
        if (!ok && bad++ < 3) {
            ADD_FAILURE() << "cache float " << i << (written[i] ? " (written)" : " (not to be touched)") << ": want "
                          << want[i] << " got " << got[i];
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(CudaEmuStateStore, RecurrentLayerOverTwoSteps) {
    using op = recurrence;
    const store_case cases[] = {
        {"delta net, a decode token, grouped keys, two sequences read crosswise",
         op::delta_net,
         32,
         2,
         1,
         0,
         false,
         1,
         2,
         1,
         4,
         1,
         {2, 1}},
        {"delta net, gate per key channel, head size 64", op::delta_net, 64, 1, 1, 0, true, 1, 1, 1, 3, 2, {2, 0}},
        {"delta net, three rollback planes over three tokens",
         op::delta_net,
         16,
         2,
         2,
         0,
         false,
         3,
         1,
         3,
         3,
         1,
         {1, 0}},
        {"delta net, three rollback planes, one token: planes 1 and 2 untouched",
         op::delta_net,
         16,
         2,
         2,
         0,
         true,
         1,
         1,
         3,
         2,
         0,
         {1, 0}},
        {"scan, state 128, a decode token", op::scan, 128, 2, 4, 1, false, 1, 1, 1, 3, 1, {1, 0}},
        {"scan, state 96 from another cell, two groups", op::scan, 96, 4, 2, 2, false, 2, 1, 1, 3, 2, {0, 0}},
        {"scan, state 256, two rollback planes over three tokens",
         op::scan,
         256,
         2,
         2,
         1,
         false,
         3,
         1,
         2,
         2,
         1,
         {1, 0}},
        {"scan, state 128, three rollback planes, one token", op::scan, 128, 2, 2, 1, false, 1, 1, 3, 2, 0, {0, 0}},
    };
    int n = 0;
    for (const store_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(32);
        nabla_context * c = ctx.get();
        store_layer l = r.op == op::delta_net ? build_delta_net(c, r) : build_scan(c, r);
        // the copy follows the recurrence; the output's consumers come after it
        nabla_cgraph * g = emu_test::graph_of(c, {l.cpy, l.output});
        const nabla_cuda_fusion_match m = emu_test::match_on_emulated_device(g, l.node);
        using kind = nabla_cuda_fusion_kind;
        ASSERT_EQ(m.kind, r.op == op::delta_net ? kind::gated_delta_net_store : kind::ssm_scan_store);
        ASSERT_EQ(m.n_fused, emu_test::at(g, l.cpy) - emu_test::at(g, l.node));
        ASSERT_EQ(m.nodes[0], l.node);
        const nabla_cuda_state_store rec = m.state;
        ASSERT_EQ(rec.data, (float *) l.dst->data);
        EXPECT_EQ(rec.stride, r.K > 1 ? (int64_t) (l.cache->nb[1] / sizeof(float)) * r.cells : 0);

        const std::vector<bool> written = covered(l.cache, l.dst);
        const size_t cache_bytes = nabla_nbytes(l.cache);
        std::mt19937 rng(2027 + n);
        tarn_test::fill_uniform(l.cache, rng, -1.0f, 1.0f);
        // and the warps schedules: the scan takes each token's inputs through the same shared arrays
        const std::vector<nabla_emu::schedule> schedules = emu_test::with_warps((size_t) n++);
        for (int step = 0; step < 2; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            for (const input & in : l.inputs) {
                tarn_test::fill_uniform(in.t, rng, in.lo, in.hi);
            }
            if (l.before != nullptr) {
                tarn_test::cpu_compute(c, l.before);
            }
            const std::vector<uint8_t> cache0((const uint8_t *) l.cache->data,
                                              (const uint8_t *) l.cache->data + cache_bytes);
            std::vector<std::vector<uint8_t>> caches;
            // the output part poisoned; the cache as the step finds it (a scan reads its cells in place)
            const std::vector<std::vector<uint8_t>> outputs = emu_test::emulate(
                l.node->data, l.output_bytes,
                [&] {
                    std::memcpy(l.cache->data, cache0.data(), cache_bytes);
                    l.launch(rec);
                    caches.emplace_back((const uint8_t *) l.cache->data, (const uint8_t *) l.cache->data + cache_bytes);
                },
                schedules);
            std::memcpy(l.cache->data, cache0.data(), cache_bytes);
            tarn_test::cpu_compute_graph(g);
            for (size_t s = 0; s < outputs.size(); ++s) {
                SCOPED_TRACE(std::string(nabla_emu::order_name(schedules[s].ord)) + " schedule");
                {
                    SCOPED_TRACE("the output");
                    tarn_test::expect_close(NABLA_TYPE_F32, l.node->data, outputs[s].data(),
                                            (int64_t) (l.output_bytes / sizeof(float)), 2e-5f);
                }
                SCOPED_TRACE("the cache");
                expect_cache((const float *) l.cache->data, (const float *) caches[s].data(), written, 2e-5f);
            }
            if (::testing::Test::HasFailure()) {
                break;
            }
            // the next step reads the cache the emulated kernel left
            std::memcpy(l.cache->data, caches[0].data(), cache_bytes);
        }
    }
}

}   // namespace
