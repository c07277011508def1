// The fusion matcher's expert routing, expert-weighted sum and routed-with-shared gated FFN on the
// emulator, inside the expert block the model library builds for a decode step (src/graph/tarn-graph-ffn.cpp): the router's
// product, the routing, the experts' gated FFN over the chosen ids, the outputs scaled by the
// weights (and by the experts' row scales where the architecture has them), one view per chosen
// expert summed by additions, and a shared expert added after. The matcher runs on that graph;
// each run's kernel takes the entry's own steps on the inputs the CPU's graph gave it, against the
// CPU's values of the run's last node.
#include "base/nabla-impl.h"
#include "family-test.h"
#include "emu-matcher.h"
#include "mm-test.h"
#include "mmv/mmvq-test.h"
#include "ops/routing/routing-emu.h"
#include "fusion/routing-test-graph.h"
#include "ops/reduce/cuda-index-ops.h"
#include "ops/routing/cuda-topk-moe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

struct block_case {
    const char * name;
    tarn_test::routing_recipe routing;
    bool row_scales;   // the experts' rows scaled down by a power of two, undone after the product
};

using emu_routing::recipe;

// The expert block's nodes after the routing, in the order the builder adds them.
struct expert_block {
    nabla_tensor * experts = nullptr;     // the down products [n_embd, k, T]
    nabla_tensor * row_scale = nullptr;   // [1, k, T] or null
    nabla_tensor * first = nullptr;       // the first MUL of the weighted sum
    nabla_tensor * sum = nullptr;         // the last ADD
    nabla_tensor * out = nullptr;         // with the shared expert
};

expert_block build_experts(nabla_context * c, nabla_cgraph * g, nabla_tensor * cur, const tarn_test::routing & rt,
                           int64_t n_ff, bool row_scales, std::mt19937 & rng) {
    expert_block b;
    const int64_t n_embd = cur->ne[0], T = cur->ne[1], E = rt.logits->ne[0], k = rt.ids->ne[0];
    auto weight = [&](int64_t a, int64_t o, int64_t n) {
        nabla_tensor * w = nabla_new_tensor_3d(c, NABLA_TYPE_F32, a, o, n);
        tarn_test::fill_uniform(w, rng, -0.25f, 0.25f);
        return w;
    };
    nabla_tensor * up_exps = weight(n_embd, n_ff, E);
    nabla_tensor * gate_exps = weight(n_embd, n_ff, E);
    nabla_tensor * down_exps = weight(n_ff, n_embd, E);
    nabla_graph_expand(g, rt.weights);
    nabla_graph_expand(g, cur);
    nabla_tensor * x = nabla_view_3d(c, cur, n_embd, 1, T, cur->nb[1], cur->nb[1], 0);
    nabla_tensor * up = nabla_mul_mat_id(c, up_exps, x, rt.ids);
    nabla_tensor * gate = nabla_mul_mat_id(c, gate_exps, x, rt.ids);
    nabla_tensor * act = nabla_swiglu_split(c, gate, up);
    if (row_scales) {
        const int n = (int) act->ne[0];
        nabla_tensor * m = nabla_pool_1d(c, nabla_abs(c, act), NABLA_OP_POOL_MAX, n, n, 0);
        nabla_tensor * e = nabla_scale(c, nabla_log(c, nabla_scale(c, m, 0.0009765625f)), 1.442695f);
        e = nabla_clamp(c, nabla_ceil(c, e), 0.0f, 127.0f);
        b.row_scale = nabla_exp(c, nabla_scale(c, e, 0.6931472f));
        act = nabla_div(c, act, b.row_scale);
    }
    b.experts = nabla_mul_mat_id(c, down_exps, act, rt.ids);
    nabla_tensor * out = b.experts;
    if (b.row_scale != nullptr) {
        out = b.first = nabla_mul(c, out, b.row_scale);
    }
    out = nabla_mul(c, out, rt.weights);
    if (b.first == nullptr) {
        b.first = out;
    }
    nabla_graph_expand(g, out);
    std::vector<nabla_tensor *> views((size_t) k);
    for (int64_t i = 0; i < k; ++i) {
        views[(size_t) i] = nabla_view_2d(c, out, n_embd, T, out->nb[2], (size_t) i * out->nb[1]);
        nabla_graph_expand(g, views[(size_t) i]);
    }
    b.sum = views[0];
    for (int64_t i = 1; i < k; ++i) {
        b.sum = nabla_add(c, b.sum, views[(size_t) i]);
        nabla_graph_expand(g, b.sum);
    }
    // the shared expert's gated FFN over the same activations
    nabla_tensor * s_up = nabla_mul_mat(c, weight(n_embd, n_ff, 1), cur);
    nabla_tensor * s_gate = nabla_mul_mat(c, weight(n_embd, n_ff, 1), cur);
    nabla_tensor * shared = nabla_mul_mat(c, weight(n_ff, n_embd, 1), nabla_swiglu_split(c, s_gate, s_up));
    b.out = nabla_add(c, b.sum, shared);
    nabla_graph_expand(g, b.out);
    return b;
}

std::vector<uint8_t> bytes_of(const nabla_tensor * t) {
    return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + nabla_nbytes(t));
}

TEST(CudaEmuMoeBlock, RoutingAndWeightedSumOfADecodeStep) {
    using gating = tarn_test::routing_gating;
    using norm = tarn_test::routing_norm;
    const block_case cases[] = {
        {"softmax, 2 of 8 experts, normalised", recipe(8, 1, 2, [](auto & r) { r.normalize = norm::clamp; }), false},
        {"sigmoid with selection bias, 6 of 64, normalised, scaled",
         recipe(64, 1, 6,
                [](auto & r) { r.gate = gating::sigmoid, r.bias = true, r.normalize = norm::clamp, r.w_scale = 2.5f; }),
         false},
        {"group limit: 8 groups of 32, 4 kept, 8 of 256, normalised, scaled",
         recipe(256, 1, 8,
                [](auto & r) {
                    r.gate = gating::sigmoid, r.bias = true, r.normalize = norm::clamp, r.w_scale = 2.5f;
                    r.n_groups = 8, r.n_group_used = 4;
                }),
         false},
        {"softmax over the chosen logits, 4 of 32", recipe(32, 1, 4, [](auto & r) { r.gate = gating::delayed; }),
         false},
        {"softmax, 4 of 16, the experts' rows scaled: two MULs", recipe(16, 1, 4), true},
        {"three tokens of a speculative step, softmax, 15 of 128, normalised",
         recipe(128, 3, 15, [](auto & r) { r.normalize = norm::clamp; }), false},
    };
    const int64_t n_embd = 300, n_ff = 32;   // two column blocks of the reduction, the second partial
    int n = 0;
    for (const block_case & bc : cases) {
        SCOPED_TRACE(bc.name);
        const tarn_test::routing_recipe & r = bc.routing;
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        std::mt19937 rng(303 + n);
        nabla_tensor * cur = nabla_new_tensor_2d(c, NABLA_TYPE_F32, n_embd, r.n_tokens);
        tarn_test::fill_uniform(cur, rng);
        nabla_tensor * gate_inp = nabla_new_tensor_2d(c, NABLA_TYPE_F32, n_embd, r.n_expert);
        tarn_test::fill_uniform(gate_inp, rng, -0.5f, 0.5f);
        nabla_tensor * bias = nullptr;
        if (r.bias) {
            bias = nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.n_expert);
            tarn_test::fill_uniform(bias, rng, -0.5f, 0.5f);
        }
        nabla_tensor * logits = nabla_mul_mat(c, gate_inp, cur);
        const tarn_test::routing rt = tarn_test::build_routing(c, logits, bias, r);
        nabla_cgraph * g = nabla_new_graph(c);
        const expert_block b = build_experts(c, g, cur, rt, n_ff, bc.row_scales, rng);

        // the matcher's runs
        using kind = nabla_cuda_fusion_kind;
        const nabla_cuda_fusion_match routing = emu_test::match_on_emulated_device(g, rt.first);
        ASSERT_EQ(routing.kind, kind::topk_moe);
        const nabla_cuda_topk_moe_run & run = routing.topk;
        ASSERT_EQ(run.weights, rt.weights);
        EXPECT_EQ(routing.n_fused, emu_test::at(g, rt.weights) - emu_test::at(g, rt.first));
        const nabla_cuda_fusion_match sum = emu_test::match_on_emulated_device(g, b.first);
        ASSERT_EQ(sum.kind, kind::moe_weighted_sum);
        EXPECT_EQ(sum.n_fused, emu_test::at(g, b.sum) - emu_test::at(g, b.first));
        // the entry's tensors: experts, expert scale (or null), weights, the last ADD
        ASSERT_EQ(sum.nodes[3], b.sum);
        EXPECT_EQ(sum.nodes[0], b.experts);
        EXPECT_EQ(sum.nodes[1], b.row_scale);
        EXPECT_EQ(sum.nodes[2], rt.weights);
        nabla_cuda_moe_weighted_sum ws;
        ws.experts = sum.nodes[0], ws.expert_scale = sum.nodes[1], ws.weights = sum.nodes[2], ws.out = sum.nodes[3];

        // the CPU's graph: every node's value, the runs' inputs and their last nodes
        tarn_test::cpu_compute_graph(g);
        const std::vector<uint8_t> want_weights = bytes_of(rt.weights), want_ids = bytes_of(run.ids),
                                   want_sum = bytes_of(b.sum);
        const std::vector<nabla_emu::schedule> schedule = {emu_test::all_schedules()[(size_t) n++ % 3]};

        {
            SCOPED_TRACE("the routing");
            const emu_routing::fused_runs runs = emu_routing::run_fused(run, (int) r.n_expert, schedule);
            for (size_t s = 0; s < runs.weights.size(); ++s) {
                // the chosen experts in order of choice: the first k of the CPU's sort
                emu_routing::expect_choices((const int32_t *) want_ids.data(), (const int32_t *) runs.ids[s].data(),
                                            r.n_tokens, r.k, (int64_t) (run.ids->nb[1] / sizeof(int32_t)));
                // the kernel's exponential and reciprocal are the fast ones
                tarn_test::expect_close(NABLA_TYPE_F32, want_weights.data(), runs.weights[s].data(),
                                        nabla_nelements(rt.weights), 2e-6f);
            }
            // the next run reads the CPU's weights and ids
            std::memcpy(rt.weights->data, want_weights.data(), want_weights.size());
            std::memcpy(run.ids->data, want_ids.data(), want_ids.size());
        }
        {
            SCOPED_TRACE("the weighted sum");
            const nabla_cuda_moe_reduce_plan p =
                nabla_cuda_plan_moe_weighted_reduction(ws.experts, ws.expert_scale, ws.weights, ws.out);
            EXPECT_EQ(p.n_expert_used, r.k);
            const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
                ws.out->data, nabla_nbytes(ws.out),
                [&] {
                    moe_weighted_reduction_f32_cuda(
                        (const float *) ws.experts->data,
                        ws.expert_scale != nullptr ? (const float *) ws.expert_scale->data : nullptr,
                        (const float *) ws.weights->data, (float *) ws.out->data, p, nullptr);
                },
                schedule);
            // one fused multiply-add per expert where the CPU rounds the product and the sum
            for (const std::vector<uint8_t> & got : runs) {
                tarn_test::expect_close(NABLA_TYPE_F32, want_sum.data(), got.data(), nabla_nelements(b.sum), 2e-6f);
            }
        }
    }
}

// The routed gated FFN of quantized experts and the shared expert's over the same token, the shared
// products placed beside the routed ones as the backend's graph optimizer places them: the
// matcher's run is one fused launch of the quantized matrix-vector entry computing both gated units,
// its steps (quantizer, plan, instance) on the emulator; in the builder's order each gated FFN is
// a fused product of its own. Each product alone through the entry is
// checked against the CPU's; the fused launch against the CPU's gated units of those products.
TEST(CudaEmuMoeBlock, SharedExpertBesideTheRoutedOnes) {
    struct shared_case {
        const char * name;
        nabla_type type;
        int64_t n_embd, n_ff, n_expert;
        int k;
        bool beside;   // the shared products beside the routed ones; else in the builder's order
    };
    const shared_case cases[] = {
        {"q4_0, 2 of 8 experts", NABLA_TYPE_Q4_0, 256, 64, 8, 2, true},
        {"q8_0, 4 of 16 experts, rows past the last block", NABLA_TYPE_Q8_0, 512, 36, 16, 4, true},
        {"q4_0 in the builder's order: each gated FFN its own fused product", NABLA_TYPE_Q4_0, 256, 64, 8, 2, false},
    };
    int n = 0;
    for (const shared_case & sc : cases) {
        SCOPED_TRACE(sc.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        std::mt19937 rng(404 + n);
        emu_mm::weights held;
        nabla_tensor * cur = nabla_new_tensor_2d(c, NABLA_TYPE_F32, sc.n_embd, 1);
        tarn_test::fill_uniform(cur, rng);
        nabla_tensor * gate_inp = nabla_new_tensor_2d(c, NABLA_TYPE_F32, sc.n_embd, sc.n_expert);
        tarn_test::fill_uniform(gate_inp, rng, -0.5f, 0.5f);
        const tarn_test::routing rt = tarn_test::build_routing(
            c, nabla_mul_mat(c, gate_inp, cur), nullptr,
            recipe(sc.n_expert, 1, sc.k, [](auto & r) { r.normalize = tarn_test::routing_norm::clamp; }));
        nabla_cgraph * g = nabla_new_graph(c);
        nabla_graph_expand(g, rt.weights);
        nabla_graph_expand(g, cur);
        nabla_tensor * up_exps = held.seeded(c, sc.type, sc.n_embd, sc.n_ff, sc.n_expert, 1, rng);
        nabla_tensor * gate_exps = held.seeded(c, sc.type, sc.n_embd, sc.n_ff, sc.n_expert, 1, rng);
        nabla_tensor * x = nabla_view_3d(c, cur, sc.n_embd, 1, 1, cur->nb[1], cur->nb[1], 0);
        nabla_tensor * up = nabla_mul_mat_id(c, up_exps, x, rt.ids);
        nabla_tensor * gate = nabla_mul_mat_id(c, gate_exps, x, rt.ids);
        nabla_tensor * glu = nabla_swiglu_split(c, gate, up);
        nabla_graph_expand(g, glu);
        nabla_tensor * s_up = nabla_mul_mat(c, held.seeded(c, sc.type, sc.n_embd, sc.n_ff, 1, 1, rng), cur);
        nabla_tensor * s_gate = nabla_mul_mat(c, held.seeded(c, sc.type, sc.n_embd, sc.n_ff, 1, 1, rng), cur);
        nabla_tensor * s_glu = nabla_swiglu_split(c, s_gate, s_up);
        if (sc.beside) {
            nabla_graph_expand(g, s_glu);
        }
        // the experts' down products, their weighted sum and the shared expert's down product after
        nabla_tensor * down_exps = nabla_new_tensor_3d(c, NABLA_TYPE_F32, sc.n_ff, sc.n_embd, sc.n_expert);
        tarn_test::fill_uniform(down_exps, rng, -0.25f, 0.25f);
        nabla_tensor * out = nabla_mul(c, nabla_mul_mat_id(c, down_exps, glu, rt.ids), rt.weights);
        nabla_tensor * sum = nabla_view_2d(c, out, sc.n_embd, 1, out->nb[2], 0);
        for (int i = 1; i < sc.k; ++i) {
            sum = nabla_add(c, sum, nabla_view_2d(c, out, sc.n_embd, 1, out->nb[2], (size_t) i * out->nb[1]));
        }
        nabla_graph_expand(g, sum);
        nabla_tensor * s_down = nabla_new_tensor_2d(c, NABLA_TYPE_F32, sc.n_ff, sc.n_embd);
        tarn_test::fill_uniform(s_down, rng, -0.25f, 0.25f);
        nabla_graph_expand(g, nabla_add(c, sum, nabla_mul_mat(c, s_down, s_glu)));

        using kind = nabla_cuda_fusion_kind;
        // a run starts at its gated unit's first operand: the gate product, which the graph orders first
        ASSERT_EQ(emu_test::at(g, gate) + 1, emu_test::at(g, up));
        std::vector<nabla_cuda_fusion_match> launches = {
            emu_test::match_on_emulated_device(g, gate, emu_test::quantized_vector_products())};
        const nabla_cuda_fusion_match & m = launches[0];
        ASSERT_EQ(m.mm_entry, nabla_cuda_fusion_mm_entry::mmvq);
        ASSERT_EQ(m.dst, glu);
        EXPECT_EQ(m.src0, up_exps);
        EXPECT_EQ(m.args.gate, gate_exps);
        if (sc.beside) {
            ASSERT_EQ(m.kind, kind::shared_expert_ffn);
            EXPECT_EQ(m.n_fused, 5);
            ASSERT_EQ(m.args.shared_dst, s_glu);
            EXPECT_EQ(m.args.shared_up, s_up->src[0]);
            EXPECT_EQ(m.args.shared_gate, s_gate->src[0]);
        } else {
            // the routed gated FFN alone, then the shared expert's where the builder put it
            ASSERT_EQ(m.kind, kind::mm_product);
            EXPECT_EQ(m.n_fused, 2);
            EXPECT_EQ(m.args.shared_up, nullptr);
            launches.push_back(emu_test::match_on_emulated_device(g, s_gate, emu_test::quantized_vector_products()));
            const nabla_cuda_fusion_match & ms = launches[1];
            ASSERT_EQ(ms.kind, kind::mm_product);
            ASSERT_EQ(ms.mm_entry, nabla_cuda_fusion_mm_entry::mmvq);
            EXPECT_EQ(ms.n_fused, 2);
            ASSERT_EQ(ms.dst, s_glu);
            EXPECT_EQ(ms.args.gate, s_gate->src[0]);
        }

        tarn_test::cpu_compute_graph(g);
        const std::vector<nabla_emu::schedule> schedule = {emu_test::all_schedules()[(size_t) n++ % 3]};
        // each product alone through the entry, against the CPU's within the 8-bit rounding of the
        // token (relative to the product of the magnitudes); then the CPU's gated units of those
        auto plain = [&](nabla_tensor * product) {
            SCOPED_TRACE(std::string("the product ") + nabla_op_name(product->op));
            nabla_tensor * w = product->src[0];
            nabla_tensor * a = product->src[1];
            const nabla_tensor * ids = product->op == NABLA_OP_MUL_MAT_ID ? product->src[2] : nullptr;
            nabla_tensor * got = nabla_new_tensor(c, NABLA_TYPE_F32, 4, product->ne);
            const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
                got->data, nabla_nbytes(got),
                [&] {
                    emu_mmvq::device_ops ops;
                    nabla_cuda_mul_mat_vec_q_with(ops, emu_mm::device(), emu_mm::archs(), w, a, ids, got, nullptr);
                },
                schedule);
            nabla_tensor * abs_a = nabla_abs(c, a);
            nabla_tensor * mag = ids != nullptr ? nabla_mul_mat_id(c, emu_mm::abs_dequantized(c, w), abs_a, rt.ids)
                                                : nabla_mul_mat(c, emu_mm::abs_dequantized(c, w), abs_a);
            tarn_test::cpu_compute(c, mag);
            emu_mm::expect_near_cpu(product, mag, runs[0].data(), 2e-3f);
            std::memcpy(got->data, runs[0].data(), runs[0].size());
            return got;
        };
        nabla_tensor * want_glu = nabla_swiglu_split(c, plain(gate), plain(up));
        nabla_tensor * want_shared = nabla_swiglu_split(c, plain(s_gate), plain(s_up));
        tarn_test::cpu_compute(c, want_glu);
        tarn_test::cpu_compute(c, want_shared);

        std::vector<std::vector<uint8_t>> shared_runs;
        const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
            glu->data, nabla_nbytes(glu),
            [&] {
                std::memset(s_glu->data, 0xff, nabla_nbytes(s_glu));
                for (const nabla_cuda_fusion_match & l : launches) {
                    emu_mmvq::device_ops ops;
                    nabla_cuda_mul_mat_vec_q_with(ops, emu_mm::device(), emu_mm::archs(), l.src0, l.src1, l.ids, l.dst,
                                                  &l.args);
                }
                shared_runs.emplace_back(bytes_of(s_glu));
            },
            schedule);
        // the fused launch forms the same sums as the products alone: only the gated unit's
        // arithmetic differs from the CPU's
        for (size_t s = 0; s < runs.size(); ++s) {
            {
                SCOPED_TRACE("the routed experts' gated units");
                tarn_test::expect_close(want_glu, runs[s].data(), 1e-4f);
            }
            SCOPED_TRACE("the shared expert's gated unit");
            tarn_test::expect_close(want_shared, shared_runs[s].data(), 1e-4f);
        }
    }
}

}   // namespace
