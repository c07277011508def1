// The fusion match step on the split graphs a real model hands to an accelerator: a tiny "tarn"
// model and a "qwen3moe" expert model from the architecture fixtures are loaded onto a fake
// accelerator, and its graph-optimize hook runs the match step over every node the node loop would
// offer, on a fake compute capability 8.9 device with this build's product-family decisions. The
// checks: the patterns a decoder's decode step is made of are found (norm tails, gated FFNs, the
// expert-weighted sum), every run stays inside the split, and matching leaves the graph as it was.
#include "arch-fixtures/arch-fixture-base.h"
#include "fake-accel.h"
#include "nabla-cpu.h"
#include "fusion/cuda-fusion.h"
#include "fusion/cuda-mm-fusion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using kind = nabla_cuda_fusion_kind;

bool eligible(const nabla_tensor * node) {
    const nabla_op op = node->op;
    return !nabla_is_empty(node) && op != NABLA_OP_NONE && op != NABLA_OP_RESHAPE && op != NABLA_OP_VIEW &&
           op != NABLA_OP_PERMUTE && op != NABLA_OP_TRANSPOSE && (node->flags & NABLA_TENSOR_FLAG_COMPUTE) != 0;
}

// What the match step found over the graphs the hook received.
struct found {
    std::map<kind, int> kinds;
    int gated_products = 0;   // product matches with a gate
    int weighted_sums = 0;
    int runs_outside = 0;   // runs reaching past their split
    int graphs_changed = 0;
    int graphs = 0;
};

found g_found;

void match_graph(nabla_cgraph * g) {
    ++g_found.graphs;
    std::vector<nabla_tensor> before;
    for (int k = 0; k < g->n_nodes; ++k) {
        before.push_back(*g->nodes[k]);
    }
    nabla_cuda_device_entry dev{};
    dev.cc = 890;
    dev.warp_size = 32;
    dev.nsm = 64;
    nabla_cuda_fusion_env env;
    env.dev = &dev;
    for (int i = 0; i < g->n_nodes; ++i) {
        nabla_cuda_moe_weighted_sum ws;
        if (g->nodes[i]->op == NABLA_OP_MUL && nabla_cuda_moe_weighted_sum_match(g, i, &ws)) {
            ++g_found.weighted_sums;
        }
        if (!eligible(g->nodes[i])) {
            continue;
        }
        const nabla_cuda_fusion_match m = nabla_cuda_fusion_match_at(g, i, env);
        if (m.kind == kind::none) {
            continue;
        }
        ++g_found.kinds[m.kind];
        if (m.kind == kind::mm_product && m.args.gate != nullptr) {
            ++g_found.gated_products;
        }
        if (i + m.n_fused >= g->n_nodes) {
            ++g_found.runs_outside;
        }
        i += m.n_fused;
    }
    for (int k = 0; k < g->n_nodes; ++k) {
        if (std::memcmp(&before[(size_t) k], g->nodes[k], sizeof(nabla_tensor)) != 0) {
            ++g_found.graphs_changed;
            break;
        }
    }
}

fake_accel & device() {
    static fake_accel * dev = nullptr;
    if (dev == nullptr) {
        fake_accel_config cfg;
        cfg.name = "FFUSE";
        cfg.all_ops = true;
        cfg.optimize = [](nabla_cgraph * g, nabla_backend_graph_deps) { match_graph(g); };
        dev = new fake_accel(cfg, nabla_backend_cpu_init());
        dev->attach_registry();
    }
    return *dev;
}

found decode_on_device(const arch_desc & s, const std::string & name) {
    model_dir dir;
    const arch_fixture f = make_arch_fixture(s);
    const std::string path = dir.write(f.w, name + ".nabf");
    std::vector<nabla_backend_dev_t> devs = {device().device(), nullptr};
    tarn_model_params mp = tarn_model_default_params();
    mp.devices = devs.data();
    mp.n_gpu_layers = 99;
    arch_model_ptr model(tarn_model_load_from_file(path.c_str(), mp));
    EXPECT_TRUE(model);
    if (!model) {
        return {};
    }
    arch_context_ptr ctx = make_arch_context(model.get());
    EXPECT_TRUE(ctx);
    if (!ctx) {
        return {};
    }
    g_found = found{};
    const std::vector<int32_t> tokens = {1, 5, 9};
    const auto rows = decode_rows(ctx.get(), tokens, {}, {1, 1, 1}, s.n_vocab);
    EXPECT_EQ(rows.size(), tokens.size());
    return g_found;
}

TEST(CudaFusionFixtures, TinyTarnDecode) {
    arch_desc s;
    found f = decode_on_device(s, "tarn");
    EXPECT_GT(f.graphs, 0);
    EXPECT_GT(f.kinds[kind::rms_norm_mul], 0);
    EXPECT_GT(f.gated_products, 0);
    EXPECT_EQ(f.runs_outside, 0);
    EXPECT_EQ(f.graphs_changed, 0);
    EXPECT_EQ(f.weighted_sums, 0);
}

TEST(CudaFusionFixtures, ExpertModelDecode) {
    arch_desc s;
    s.arch = "qwen3moe";
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    found f = decode_on_device(s, "qwen3moe");
    EXPECT_GT(f.graphs, 0);
    EXPECT_GT(f.weighted_sums, 0);
    EXPECT_EQ(f.kinds[kind::moe_weighted_sum], f.weighted_sums);
    EXPECT_GT(f.gated_products, 0);
    EXPECT_EQ(f.runs_outside, 0);
    EXPECT_EQ(f.graphs_changed, 0);
    // the Q and K norms run with their rotation, K's also into the cache rows
    EXPECT_GT(f.kinds[kind::rms_norm_mul_rope], 0);
    EXPECT_GT(f.kinds[kind::rms_norm_mul_rope_set_rows], 0);
}

}   // namespace
