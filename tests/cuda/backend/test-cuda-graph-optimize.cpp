// The CUDA backend's graph optimizer without a GPU: the lifetime hints it tells the scheduler for
// the runs the fusion matcher will fuse (recorded through the callback on tensor-library graphs),
// the shared-expert move, the concurrent regions of attention blocks (candidates, branches, join,
// interleaving, the recorded order) on tensor-library graphs and on the split graphs of a tiny
// "tarn" model scheduled on a fake accelerator whose optimize hook runs the same steps, and the
// slot's switches (NABLA_CUDA_GRAPH_OPT, the architecture rule) on a context with event-less regions.
#include "arch-fixtures/arch-fixture-base.h"
#include "cuda-test-support.h"
#include "fake-accel.h"
#include "fake-buft.h"
#include "nabla-cpu.h"
#include "mmq/cuda-mmq-front.h"
#include "backend/cuda-graph-optimize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

// The (tensor, node) pairs the optimizer tells the scheduler.
struct hints {
    std::vector<std::pair<const nabla_tensor *, const nabla_tensor *>> pairs;
    static void fn(void * ud, nabla_tensor * t, nabla_tensor * node) { ((hints *) ud)->pairs.emplace_back(t, node); }
    nabla_backend_graph_deps deps() { return {&hints::fn, this}; }
    bool has(const nabla_tensor * t, const nabla_tensor * node) const {
        return std::find(pairs.begin(), pairs.end(), std::make_pair(t, node)) != pairs.end();
    }
};

struct debug_lines {
    std::vector<std::string> lines;
    nabla_log_callback old_cb = nullptr;
    void * old_user = nullptr;
    debug_lines() {
        nabla_log_get(&old_cb, &old_user);
        nabla_log_set(&debug_lines::cb, this);
    }
    ~debug_lines() { nabla_log_set(old_cb, old_user); }
    static void cb(nabla_log_level level, const char * t, void * ud) {
        if (level == NABLA_LOG_LEVEL_DEBUG) {
            ((debug_lines *) ud)->lines.push_back(t);
        }
    }
};

nabla_cuda_device_entry device(int cc) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.warp_size = 32;
    d.nsm = 64;
    return d;
}

struct graph {
    ctx_ptr ctx = make_ctx(64, true);
    nabla_cgraph * g = nabla_new_graph(ctx.get());
    nabla_context * c() { return ctx.get(); }
    nabla_tensor * t2(int64_t n0, int64_t n1, nabla_type t = NABLA_TYPE_F32) {
        return nabla_new_tensor_2d(c(), t, n0, n1);
    }
    nabla_tensor * act(int64_t n0, int64_t n1) { return nabla_scale(c(), t2(n0, n1), 1.0f); }
    void expand(nabla_tensor * t) { nabla_graph_expand(g, t); }
    int at(const nabla_tensor * t) const {
        for (int k = 0; k < g->n_nodes; ++k) {
            if (g->nodes[k] == t) {
                return k;
            }
        }
        return -1;
    }
    std::vector<nabla_tensor *> order() const { return {g->nodes, g->nodes + g->n_nodes}; }
};

// Every node's sources that are nodes come before it.
bool in_dependency_order(const nabla_cgraph * g) {
    std::set<const nabla_tensor *> seen;
    std::set<const nabla_tensor *> all(g->nodes, g->nodes + g->n_nodes);
    for (int i = 0; i < g->n_nodes; ++i) {
        for (const nabla_tensor * s : g->nodes[i]->src) {
            if (s != nullptr && all.count(s) != 0 && seen.count(s) == 0) {
                return false;
            }
        }
        seen.insert(g->nodes[i]);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// lifetime hints
// ---------------------------------------------------------------------------------------------

TEST(CudaGraphOptimize, HintsForGatedProducts) {
    const nabla_cuda_device_entry dev = device(890);
    // this build's own decisions: q4_K and nvfp4 have gated launchers in its table
    const nabla_cuda_mm_fusion_decisions & gated = nabla_cuda_mm_fusion_decisions_get();
    ASSERT_TRUE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_Q4_K));
    ASSERT_TRUE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_NVFP4));
    {
        // gate, up and the unit on the quantized tiles: everything the run reads waits for its end
        graph g;
        nabla_tensor * x = g.act(256, 64);
        g.expand(x);
        nabla_tensor * wg = g.t2(256, 256, NABLA_TYPE_Q4_K);
        nabla_tensor * wu = g.t2(256, 256, NABLA_TYPE_Q4_K);
        nabla_tensor * gate = nabla_mul_mat(g.c(), wg, x);
        nabla_tensor * up = nabla_mul_mat(g.c(), wu, x);
        nabla_tensor * glu = nabla_swiglu_split(g.c(), gate, up);
        g.expand(glu);
        nabla_tensor * after = nabla_scale(g.c(), glu, 2.0f);
        g.expand(after);
        hints h;
        nabla_cuda_graph_fusion_hints(g.g, dev, gated, h.deps());
        for (const nabla_tensor * t : {gate, wg, x, up, wu}) {
            EXPECT_TRUE(h.has(t, glu)) << t->name;
        }
        EXPECT_EQ(h.pairs.size(), 6u);   // x twice, as a source of both products
    }
    {
        // products scaled by one value each
        graph g;
        nabla_tensor * x = g.act(256, 64);
        g.expand(x);
        nabla_tensor * wg = g.t2(256, 128, NABLA_TYPE_NVFP4);
        nabla_tensor * wu = g.t2(256, 128, NABLA_TYPE_NVFP4);
        nabla_tensor * sg = nabla_new_tensor_1d(g.c(), NABLA_TYPE_F32, 1);
        nabla_tensor * su = nabla_new_tensor_1d(g.c(), NABLA_TYPE_F32, 1);
        nabla_tensor * gate = nabla_mul(g.c(), nabla_mul_mat(g.c(), wg, x), sg);
        nabla_tensor * up = nabla_mul(g.c(), nabla_mul_mat(g.c(), wu, x), su);
        nabla_tensor * glu = nabla_swiglu_split(g.c(), gate, up);
        g.expand(glu);
        hints h;
        nabla_cuda_graph_fusion_hints(g.g, dev, gated, h.deps());
        for (const nabla_tensor * t : {gate->src[0], wg, sg, gate, up->src[0], wu, su, up, x}) {
            EXPECT_TRUE(h.has(t, glu)) << t->name;
        }
    }
    {
        // a float gated product is no tile fusion: nothing to hold
        graph g;
        nabla_tensor * x = g.act(256, 64);
        g.expand(x);
        nabla_tensor * glu = nabla_swiglu_split(g.c(), nabla_mul_mat(g.c(), g.t2(256, 256, NABLA_TYPE_F16), x),
                                                nabla_mul_mat(g.c(), g.t2(256, 256, NABLA_TYPE_F16), x));
        g.expand(glu);
        hints h;
        nabla_cuda_graph_fusion_hints(g.g, dev, gated, h.deps());
        EXPECT_TRUE(h.pairs.empty());
    }
}

struct weights_buffer {
    fake_buft buft{fake_buft_config{}};
    nabla_backend_buffer_t buffer = nabla_backend_buft_alloc_buffer(buft.get(), 4096);
    weights_buffer() { nabla_backend_buffer_set_usage(buffer, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS); }
    ~weights_buffer() { nabla_backend_buffer_free(buffer); }
};

// A routed gated FFN, two unrelated nodes, then the shared expert's over the same activations.
struct shared_expert_graph : graph {
    nabla_tensor *x, *xr, *ids, *r_gate, *r_up, *r_glu, *s_gate, *s_up, *s_glu, *other;

    explicit shared_expert_graph(nabla_backend_buffer_t buffer) {
        const int64_t d = 256, f = 64, E = 4, k = 2;
        x = act(d, 1);
        expand(x);
        nabla_tensor * wg = nabla_new_tensor_3d(c(), NABLA_TYPE_Q4_0, d, f, E);
        nabla_tensor * wu = nabla_new_tensor_3d(c(), NABLA_TYPE_Q4_0, d, f, E);
        wu->buffer = buffer;
        ids = t2(k, 1, NABLA_TYPE_I32);
        xr = nabla_reshape_3d(c(), x, d, 1, 1);
        r_gate = nabla_mul_mat_id(c(), wg, xr, ids);
        r_up = nabla_mul_mat_id(c(), wu, xr, ids);
        r_glu = nabla_swiglu_split(c(), r_gate, r_up);
        expand(r_glu);
        other = nabla_scale(c(), t2(8, 1), 2.0f);
        expand(nabla_scale(c(), other, 3.0f));
        s_gate = nabla_mul_mat(c(), t2(d, f, NABLA_TYPE_Q4_0), x);
        s_up = nabla_mul_mat(c(), t2(d, f, NABLA_TYPE_Q4_0), x);
        s_glu = nabla_swiglu_split(c(), s_gate, s_up);
        expand(s_glu);
    }
};

TEST(CudaGraphOptimize, SharedExpertMovedNextToTheRoutedOne) {
    weights_buffer wb;
    shared_expert_graph g(wb.buffer);
    const int i = g.at(g.r_gate);
    ASSERT_EQ(g.at(g.s_gate), i + 5);
    hints h;
    nabla_cuda_graph_fusion_hints(g.g, device(890), nabla_cuda_mm_fusion_decisions_get(), h.deps());
    EXPECT_EQ(g.at(g.s_gate), i + 3);
    EXPECT_EQ(g.at(g.s_glu), i + 5);
    EXPECT_EQ(g.at(g.other), i + 6);
    EXPECT_TRUE(in_dependency_order(g.g));
    // the routed product's activations and expert ids wait for the shared expert's unit
    EXPECT_TRUE(h.has(g.r_up->src[1], g.s_glu));
    EXPECT_TRUE(h.has(g.ids, g.s_glu));
}

// A routing chain (softmax, top-k, gathered weights, normalised) with a node after it or not.
struct routing_graph : graph {
    nabla_tensor *logits, *probs, *ids, *weights;
    explicit routing_graph(bool node_after) {
        const int64_t n = 64, T = 1, k = 4;
        logits = act(n, T);
        expand(logits);
        probs = nabla_soft_max(c(), logits);
        ids = nabla_argsort_top_k(c(), probs, k);
        nabla_tensor * w = nabla_get_rows(c(), nabla_reshape_3d(c(), probs, 1, n, T), ids);
        w = nabla_reshape_2d(c(), w, k, T);
        nabla_tensor * sum = nabla_clamp(c(), nabla_sum_rows(c(), w), 6.1e-5f, INFINITY);
        weights = nabla_reshape_3d(c(), nabla_div(c(), w, sum), 1, k, T);
        expand(weights);
        if (node_after) {
            expand(nabla_scale(c(), weights, 1.0f));
        }
    }
};

TEST(CudaGraphOptimize, HintsForRoutingAndWeightedSums) {
    const nabla_cuda_device_entry dev = device(890);
    for (bool node_after : {true, false}) {
        SCOPED_TRACE(node_after ? "a node after the routing" : "the routing ends the graph");
        routing_graph g(node_after);
        hints h;
        nabla_cuda_graph_fusion_hints(g.g, dev, nabla_cuda_mm_fusion_decisions_get(), h.deps());
        const int end = g.at(g.weights) + 1;
        // held until the node after the run; a run that ends the graph waits for its own last node
        const nabla_tensor * against = node_after ? g.g->nodes[end] : g.weights;
        EXPECT_TRUE(h.has(g.probs, against));
        EXPECT_TRUE(h.has(g.logits, against));
        EXPECT_TRUE(h.has(g.ids, against));
        for (const auto & p : h.pairs) {
            EXPECT_EQ(p.second, against);
        }
        EXPECT_EQ(h.has(g.weights, against), node_after);
    }
}

// ---------------------------------------------------------------------------------------------
// concurrent regions
// ---------------------------------------------------------------------------------------------

// An attention block's projections: the norm named "attn_norm-0" read by Q, K and V (and `readers
// - 3` more products), two nodes on each branch, then the node joining Q and K. `outsider` puts a
// computing node of no branch between the fork and the join.
struct attention_graph : graph {
    nabla_tensor *norm, *q, *k, *v, *q2, *k2, *v2, *join;

    explicit attention_graph(int64_t tokens = 1, int readers = 3, bool outsider = false) {
        nabla_tensor * x = act(64, tokens);
        norm = nabla_mul(c(), nabla_rms_norm(c(), x, 1e-5f), nabla_new_tensor_1d(c(), NABLA_TYPE_F32, 64));
        nabla_set_name(norm, "attn_norm-0");
        expand(norm);
        q = nabla_mul_mat(c(), t2(64, 64), norm);
        k = nabla_mul_mat(c(), t2(64, 32), norm);
        v = nabla_mul_mat(c(), t2(64, 32), norm);
        q2 = nabla_scale(c(), nabla_reshape_2d(c(), q, 32, 2 * tokens), 0.5f);
        k2 = nabla_scale(c(), k, 0.5f);
        v2 = nabla_scale(c(), v, 0.5f);
        expand(q2);
        if (outsider) {
            expand(nabla_scale(c(), t2(4, 1), 2.0f));
        }
        expand(k2);
        expand(v2);
        for (int r = 3; r < readers; ++r) {
            expand(nabla_mul_mat(c(), t2(64, 8), norm));
        }
        join = nabla_mul_mat(c(), k2, q2);
        expand(nabla_add(c(), nabla_sum_rows(c(), join), nabla_sum_rows(c(), v2)));
    }
};

TEST(CudaGraphOptimize, FusionOffGivesNoHintNorMove) {
    weights_buffer wb;
    shared_expert_graph g(wb.buffer);
    const std::vector<nabla_tensor *> before = g.order();
    nabla_backend_cuda_context ctx(0);
    hints h;
    nabla_cuda_graph_optimize_with(ctx, g.g, h.deps(), device(890), nabla_cuda_mm_fusion_decisions_get(), false, false,
                                   nullptr);
    EXPECT_TRUE(h.pairs.empty());
    EXPECT_EQ(g.order(), before);

    // the regions do not depend on fusion
    attention_graph a;
    nabla_cuda_graph_optimize_with(ctx, a.g, h.deps(), device(890), nabla_cuda_mm_fusion_decisions_get(), false, true,
                                   [](int) { return nabla_cuda_concurrent_event(); });
    EXPECT_TRUE(h.pairs.empty());
    EXPECT_EQ(ctx.concurrent_events.size(), 1u);
    EXPECT_EQ(ctx.concurrent_events.count(a.norm), 1u);
}

TEST(CudaGraphOptimize, RegionOfAnAttentionBlock) {
    attention_graph g;
    const std::vector<nabla_tensor *> before = g.order();
    const int fork = g.at(g.norm);
    const int join = g.at(g.join);
    debug_lines log;
    const std::vector<nabla_cuda_region> regions = nabla_cuda_graph_concurrent_regions(g.g);
    ASSERT_EQ(regions.size(), 1u);
    const nabla_cuda_region & r = regions[0];
    EXPECT_EQ(r.fork, g.norm);
    EXPECT_EQ(r.join, g.join);
    EXPECT_EQ(r.stream_count, 3);
    EXPECT_EQ(r.stream_mapping.at(g.q), 1);
    EXPECT_EQ(r.stream_mapping.at(g.q2), 1);
    EXPECT_EQ(r.stream_mapping.at(g.q2->src[0]), 1);   // the reshape goes with its branch
    EXPECT_EQ(r.stream_mapping.at(g.k2), 2);
    EXPECT_EQ(r.stream_mapping.at(g.v2), 3);
    EXPECT_EQ(r.stream_mapping.size(), (size_t) (join - fork - 1));
    // the recorded order is the one before interleaving
    EXPECT_EQ(r.graph_order, std::vector<nabla_tensor *>(before.begin() + fork + 1, before.begin() + join));
    // interleaved: first compute node of each branch in turn, each with its views
    const std::vector<nabla_tensor *> want = {g.q, g.q2->src[0], g.k, g.v, g.q2, g.k2, g.v2};
    EXPECT_EQ(std::vector<nabla_tensor *>(g.g->nodes + fork + 1, g.g->nodes + join), want);
    EXPECT_TRUE(in_dependency_order(g.g));
    EXPECT_EQ(g.at(g.join), join);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Adding stream at node attn_norm-0 ", 0), 0u) << log.lines[0];
}

TEST(CudaGraphOptimize, NoRegion) {
    struct row {
        const char * name;
        int64_t tokens;
        int readers;
        bool outsider;
        const char * debug;   // the debug line's start, or null
    };
    const row rows[] = {
        {"a prompt (two rows)", 2, 3, false, nullptr},
        {"four single-row readers", 1, 4, false, nullptr},
        {"a computing node of no branch between fork and join", 1, 3, true,
         "Skipping attn_norm-0 because the number of nodes in the middle is not equal to the total number of "
         "branch nodes 8 != 7\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        attention_graph g(r.tokens, r.readers, r.outsider);
        const std::vector<nabla_tensor *> before = g.order();
        debug_lines log;
        EXPECT_TRUE(nabla_cuda_graph_concurrent_regions(g.g).empty());
        EXPECT_EQ(g.order(), before);
        if (r.debug != nullptr) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], r.debug);
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

TEST(CudaGraphOptimize, ReaderTakingTheNormTwiceIsLeftAlone) {
    // the use count (3) differs from the readers (2): no region, and no abort
    graph g;
    nabla_tensor * norm = nabla_rms_norm(g.c(), g.act(64, 1), 1e-5f);
    nabla_set_name(norm, "attn_norm-0");
    g.expand(norm);
    nabla_tensor * both = nabla_add(g.c(), norm, norm);
    nabla_tensor * q = nabla_mul_mat(g.c(), g.t2(64, 64), norm);
    g.expand(nabla_add(g.c(), both, q));
    const std::vector<nabla_tensor *> before = g.order();
    EXPECT_TRUE(nabla_cuda_graph_concurrent_regions(g.g).empty());
    EXPECT_EQ(g.order(), before);
}

TEST(CudaGraphOptimize, GraphOptSwitch) {
    EXPECT_FALSE(nabla_cuda_graph_opt_parse(nullptr));
    EXPECT_FALSE(nabla_cuda_graph_opt_parse("2"));
    EXPECT_FALSE(nabla_cuda_graph_opt_parse("0"));
    EXPECT_FALSE(nabla_cuda_graph_opt_parse(""));
    EXPECT_TRUE(nabla_cuda_graph_opt_parse("1"));
}

nabla_cuda_concurrent_event eventless(int) { return nabla_cuda_concurrent_event(); }

TEST(CudaGraphOptimize, SlotOnAContext) {
    struct row {
        const char * name;
        bool graph_opt;
        int cc;
        size_t regions;   // in the context afterwards
        bool reordered;
    };
    const row rows[] = {
        {"switch off: nothing reordered, the map kept", false, 890, 1, false},
        {"switch on, cc 8.9", true, 890, 1, true},
        {"switch on, cc 6.1: no CUDA graphs, the map cleared", true, 610, 0, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        attention_graph g;
        const std::vector<nabla_tensor *> before = g.order();
        nabla_backend_cuda_context ctx(0);
        // a region left from an earlier graph
        ctx.concurrent_events.emplace(g.g->nodes[0], nabla_cuda_concurrent_event());
        hints h;
        nabla_cuda_graph_optimize_with(ctx, g.g, h.deps(), device(r.cc), nabla_cuda_mm_fusion_decisions_get(), true,
                                       r.graph_opt, eventless);
        EXPECT_EQ(ctx.concurrent_events.size(), r.regions);
        EXPECT_EQ(g.order() != before, r.reordered);
        if (r.reordered) {
            ASSERT_EQ(ctx.concurrent_events.count(g.norm), 1u);
            const nabla_cuda_concurrent_event & ev = ctx.concurrent_events.at(g.norm);
            EXPECT_EQ(ev.stream_count, 3);
            EXPECT_EQ(ev.join_tensor, g.join);
            EXPECT_TRUE(ev.branches_valid());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// the split graphs of a tiny model on a fake accelerator
// ---------------------------------------------------------------------------------------------

struct regions_seen {
    std::vector<int> per_graph;   // regions of each optimized graph
    int wrong_streams = 0;        // regions without three streams
    int out_of_order = 0;         // graphs not in dependency order afterwards
};
regions_seen g_seen;

void optimize_as_cuda(nabla_cgraph * g, nabla_backend_graph_deps deps) {
    nabla_cuda_graph_fusion_hints(g, device(890), nabla_cuda_mm_fusion_decisions_get(), deps);
    const std::vector<nabla_cuda_region> regions = nabla_cuda_graph_concurrent_regions(g);
    g_seen.per_graph.push_back((int) regions.size());
    for (const nabla_cuda_region & r : regions) {
        g_seen.wrong_streams += r.stream_count != 3 ? 1 : 0;
    }
    g_seen.out_of_order += in_dependency_order(g) ? 0 : 1;
}

fake_accel & accel(bool hook) {
    static fake_accel * with = nullptr;
    static fake_accel * without = nullptr;
    fake_accel *& dev = hook ? with : without;
    if (dev == nullptr) {
        fake_accel_config cfg;
        cfg.name = hook ? "FOPT" : "FPLAIN";
        cfg.all_ops = true;
        if (hook) {
            cfg.optimize = optimize_as_cuda;
        }
        dev = new fake_accel(cfg, nabla_backend_cpu_init());
        dev->attach_registry();
    }
    return *dev;
}

struct model_run {
    std::vector<std::vector<float>> prompt, decode;
    std::vector<int> prompt_regions, decode_regions;
};

model_run run_tarn(bool hook) {
    model_run out;
    arch_desc s;
    model_dir dir;
    const arch_fixture f = make_arch_fixture(s);
    const std::string path = dir.write(f.w, hook ? "tarn-opt.nabf" : "tarn-plain.nabf");
    std::vector<nabla_backend_dev_t> devs = {accel(hook).device(), nullptr};
    tarn_model_params mp = tarn_model_default_params();
    mp.devices = devs.data();
    mp.n_gpu_layers = 99;
    arch_model_ptr model(tarn_model_load_from_file(path.c_str(), mp));
    EXPECT_TRUE(model);
    if (!model) {
        return out;
    }
    arch_context_ptr ctx = make_arch_context(model.get());
    EXPECT_TRUE(ctx);
    if (!ctx) {
        return out;
    }
    g_seen = regions_seen{};
    out.prompt = decode_rows(ctx.get(), {1, 5, 9}, {0, 1, 2}, {3}, s.n_vocab);
    out.prompt_regions = g_seen.per_graph;
    g_seen.per_graph.clear();
    out.decode = decode_rows(ctx.get(), {7, 3}, {3, 4}, {1, 1}, s.n_vocab);
    out.decode_regions = g_seen.per_graph;
    return out;
}

TEST(CudaGraphOptimize, TinyTarnOnAFakeAccelerator) {
    const model_run plain = run_tarn(false);
    const model_run opt = run_tarn(true);
    ASSERT_EQ(plain.prompt.size(), 3u);
    ASSERT_EQ(plain.decode.size(), 2u);
    // the prompt's graphs have no region; each decode graph one per layer, three streams each
    ASSERT_FALSE(opt.prompt_regions.empty());
    for (int n : opt.prompt_regions) {
        EXPECT_EQ(n, 0);
    }
    ASSERT_FALSE(opt.decode_regions.empty());
    const int n_layer = (int) arch_desc{}.n_layer;
    EXPECT_EQ(*std::max_element(opt.decode_regions.begin(), opt.decode_regions.end()), n_layer);
    EXPECT_EQ(g_seen.wrong_streams, 0);
    EXPECT_EQ(g_seen.out_of_order, 0);
    // the interleaved graphs compute the same logits, bit for bit
    ASSERT_EQ(opt.prompt.size(), plain.prompt.size());
    ASSERT_EQ(opt.decode.size(), plain.decode.size());
    for (size_t i = 0; i < plain.prompt.size(); ++i) {
        EXPECT_EQ(std::memcmp(opt.prompt[i].data(), plain.prompt[i].data(), plain.prompt[i].size() * sizeof(float)), 0);
    }
    for (size_t i = 0; i < plain.decode.size(); ++i) {
        EXPECT_EQ(std::memcmp(opt.decode[i].data(), plain.decode[i].data(), plain.decode[i].size() * sizeof(float)), 0)
            << i;
    }
}

}   // namespace
