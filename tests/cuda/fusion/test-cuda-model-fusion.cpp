// The fusion matcher's model-specific patterns without a GPU, on graphs built with the tensor
// library as the model builders build them: expert routing (gating, bias, groups, normalisation,
// final scale, the delayed softmax), the state stores after a gated delta net and an ssm scan,
// situ, the convolution with residual, clip rows and the rope row store. Each row names the
// graph, whether the match step takes it, how many nodes and which tensors the launch gets.
#include "cuda-fusion-test-graph.h"
#include "cuda-test-support.h"
#include "fusion/cuda-fusion.h"
#include "fusion/cuda-model-fusion.h"
#include "routing-test-graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kind = nabla_cuda_fusion_kind;

// Builders on top of the shared fusion graph. f32 makes a bare tensor with no operation behind it,
// while act passes one through a SCALE by 1.0, which leaves the values alone but gives the result
// a producing node.
struct graph : tarn_test::fusion_graph {
    nabla_tensor * f32(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        return nabla_new_tensor_4d(c(), NABLA_TYPE_F32, n0, n1, n2, n3);
    }
    // An activation produced by a node, as a layer's inputs are.
    nabla_tensor * act(int64_t n0, int64_t n1 = 1, int64_t n2 = 1) { return nabla_scale(c(), f32(n0, n1, n2), 1.0f); }
};

using tarn_test::set_f32_param;

// ---------------------------------------------------------------------------------------------
// expert routing
// ---------------------------------------------------------------------------------------------

using tarn_test::routing;
using tarn_test::routing_recipe;
using gating = tarn_test::routing_gating;
using norm = tarn_test::routing_norm;

// The routing nodes over a produced activation, two tokens choosing four experts.
routing build_routing(graph & gr, routing_recipe r) {
    // The recipe is a copy, so the token count and k set here never reach the caller's recipe.
    // Routing compares the match with that recipe's gate, groups and normalisation, which this
    // function leaves as they were.
    r.n_tokens = 2, r.k = 4;
    // One bias value per expert. Without a bias the pointer stays null, and Routing expects the
    // match to hand back the same null.
    nabla_tensor * bias = r.bias ? nabla_new_tensor_1d(gr.c(), NABLA_TYPE_F32, r.n_expert) : nullptr;
    routing out = tarn_test::build_routing(gr.c(), gr.act(r.n_expert, r.n_tokens), bias, r);
    gr.expand(out.weights);
    return out;
}

// Each row edits a default recipe, builds the chain and asks for a match at its first node. There
// are three outcomes: the launch covers the whole chain, it stops at the gathered weights and
// leaves the rest as ordinary nodes, or nothing is fused.
TEST(CudaModelFusion, Routing) {
    enum class takes {
        all,        // the whole chain
        gathered,   // up to the gathered weights
        none
    };
    struct row {
        // The function changes a freshly constructed recipe, so a row states only its difference
        // from the defaults and rows cannot affect each other.
        const char * name;
        std::function<void(routing_recipe &)> recipe;
        takes expect;
    };
    const row rows[] = {
        {"softmax", [](routing_recipe &) {}, takes::all},
        {"softmax with selection bias", [](routing_recipe & r) { r.bias = true; }, takes::all},
        {"sigmoid", [](routing_recipe & r) { r.gate = gating::sigmoid; }, takes::all},
        {"sigmoid with selection bias", [](routing_recipe & r) { r.gate = gating::sigmoid, r.bias = true; },
         takes::all},
        {"softplus then sqrt", [](routing_recipe & r) { r.gate = gating::softplus_sqrt; }, takes::all},
        {"softplus then sqrt with selection bias",
         [](routing_recipe & r) { r.gate = gating::softplus_sqrt, r.bias = true; }, takes::all},
        {"32 groups",
         [](routing_recipe & r) {
             // 256 experts in 32 groups give 8 per group. The next row's 264 in 33 groups also
             // give 8, so the group count is what separates the accepted row from the rejected
             // one, not the group size.
             r.n_expert = 256, r.gate = gating::sigmoid, r.bias = true, r.n_groups = 32, r.n_group_used = 4;
         },
         takes::all},
        {"33 groups",
         [](routing_recipe & r) {
             r.n_expert = 264, r.gate = gating::sigmoid, r.bias = true, r.n_groups = 33, r.n_group_used = 4;
         },
         takes::none},
        {"CLAMP normalisation and final scale", [](routing_recipe & r) { r.normalize = norm::clamp, r.w_scale = 2.5f; },
         takes::all},
        {"SCALE 1.0 normalisation", [](routing_recipe & r) { r.normalize = norm::scale; }, takes::all},
        {"SCALE 0.5 normalisation", [](routing_recipe & r) { r.normalize = norm::scale, r.norm_factor = 0.5f; },
         takes::gathered},
        {"CLAMP bound 1e9", [](routing_recipe & r) { r.normalize = norm::clamp, r.clamp_max = 1e9f; }, takes::none},
        {"final SCALE bias 0.1", [](routing_recipe & r) { r.w_scale = 2.0f, r.w_scale_bias = 0.1f; }, takes::none},
        {"delayed softmax", [](routing_recipe & r) { r.gate = gating::delayed; }, takes::all},
        {"delayed softmax then normalisation",
         [](routing_recipe & r) { r.gate = gating::delayed, r.normalize = norm::clamp; }, takes::none},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        graph g;
        routing_recipe recipe;
        r.recipe(recipe);
        const routing rt = build_routing(g, recipe);
        const nabla_cuda_fusion_match m = g.match(rt.first);
        // Not every unsupported tail is cut off: the 0.5 normalisation factor shortens the match,
        // but a clamp bound of 1e9 or a bias on the final scale refuses the chain altogether.
        if (r.expect == takes::none) {
            EXPECT_EQ(m.kind, kind::none);
            continue;
        }
        ASSERT_EQ(m.kind, kind::topk_moe);
        // The last covered tensor decides both the expected length and the tensor the launch must
        // write as its weights.
        const nabla_tensor * last = r.expect == takes::all ? rt.weights : rt.gathered;
        // n_fused counts the nodes after the first one, so it equals the distance between the two
        // positions: a chain from position 3 to position 12 gives 9, although ten nodes are
        // covered.
        EXPECT_EQ(m.n_fused, g.at(last) - g.at(rt.first));
        EXPECT_EQ(m.topk.weights, last);
        EXPECT_EQ(m.topk.ids, rt.ids);
        EXPECT_EQ(m.topk.logits, rt.logits);
        EXPECT_EQ(m.topk.bias, rt.bias);
        const nabla_cuda_topk_moe_pattern & p = m.topk.pattern;
        // These four checks compare every gating flag with the recipe, so a match that sets the
        // right flag and a second one as well still fails.
        EXPECT_EQ(p.softmax, recipe.gate == gating::softmax);
        EXPECT_EQ(p.sigmoid, recipe.gate == gating::sigmoid);
        EXPECT_EQ(p.softplus_sqrt, recipe.gate == gating::softplus_sqrt);
        EXPECT_EQ(p.delayed_softmax, recipe.gate == gating::delayed);
        EXPECT_EQ(p.n_groups, recipe.n_groups);
        EXPECT_EQ(p.n_groups_used, recipe.n_group_used);
        if (r.expect == takes::all) {
            EXPECT_EQ(m.topk.clamp, rt.clamp);
            EXPECT_EQ(m.topk.scale, rt.scale);
            EXPECT_EQ(p.normalize, recipe.normalize != norm::none);
            // A factor of exactly 1.0 is the one SCALE normalisation that is expected to be
            // covered in full, so in this branch the flag follows the recipe's normalisation kind
            // alone.
            EXPECT_EQ(p.norm_scale_one, recipe.normalize == norm::scale);
            EXPECT_EQ(p.final_scale, rt.scale != nullptr);
        } else {
            // A shortened match must not report the normalisation it left out, or the launch would
            // apply it and the remaining nodes would apply it again.
            EXPECT_FALSE(p.normalize);
            EXPECT_EQ(m.topk.clamp, nullptr);
        }
    }
}

// The recognizer at the end of a graph: a chain that ends with the gathered weights matches.
TEST(CudaModelFusion, RoutingRecognizerAtTheGraphsEnd) {
    graph g;
    const routing rt = build_routing(g, {});
    nabla_cuda_topk_moe_pattern p;
    // Precondition of the case: the weights are the very last node, so a recognizer that needs a
    // following node to decide that the chain is over would fail here.
    ASSERT_EQ(g.g->nodes[g.g->n_nodes - 1], rt.weights);
    // Calls the recognizer directly with a node index, bypassing the match step. The default
    // recipe has softmax gating and neither normalisation nor a final scale, as the flags below
    // confirm.
    EXPECT_TRUE(nabla_cuda_topk_moe_match(g.g, g.at(rt.first), &p));
    EXPECT_TRUE(p.softmax);
    EXPECT_FALSE(p.normalize);
    EXPECT_FALSE(p.final_scale);
    // a UNARY other than the gating ones is no routing chain
    graph h;
    nabla_tensor * gelu = nabla_gelu(h.c(), h.act(64, 2));
    // The top-k selection follows the GELU just as it follows a gating function, so the rejection
    // cannot be put down to a lone unary node.
    h.expand(nabla_argsort_top_k(h.c(), gelu, 4));
    EXPECT_FALSE(nabla_cuda_topk_moe_match(h.g, h.at(gelu), &p));
}

// ---------------------------------------------------------------------------------------------
// state stores
// ---------------------------------------------------------------------------------------------

constexpr uintptr_t cache_at = 0x800000;

// A recurrence node's state part (a VIEW node between the two) copied into a cache view of the
// given rows, as the recurrent layers store their states.
struct store_graph : graph {
    nabla_tensor * node = nullptr;
    nabla_tensor * cpy = nullptr;

    // state part of node at byte offset `offset`: rows of `row` floats, ne1, then `slots`
    void store(size_t offset, int64_t row, int64_t ne1, int64_t slots, bool output) {
        // The cache has a made-up address that the tests only compare. Its size is four times the
        // stored floats, which leaves room for the gaps between slots in the view below.
        nabla_tensor * cache = tarn_test::fake_data(f32(row * ne1 * slots * 4), cache_at);
        // Slots in the cache lie twice as far apart as their content needs, while the source view
        // below is packed. A stride taken from the source instead of the destination would
        // therefore come out at half the expected value.
        nabla_tensor * dst = nabla_view_3d(c(), cache, row, ne1, slots, row * 4, row * ne1 * 4 * 2, 0);
        // The view starts at offset 0, so it shares the cache's address. The tests expect this
        // address in the match as the place where the state is written.
        dst->data = cache->data;
        nabla_tensor * part = nabla_view_3d(c(), node, row, ne1, slots, row * 4, row * ne1 * 4, offset);
        cpy = nabla_cpy(c(), part, dst);
        if (output) {
            nabla_set_output(cpy);
        }
        expand(cpy);
    }
};

// Takes the scan together with the copy of its final state for the listed state sizes only. 224 is
// refused although it lies between the accepted 128 and 256, so the rule is a set of sizes and not
// a range.
TEST(CudaModelFusion, SsmScanStateStore) {
    struct row {
        const char * name;
        int64_t d_state;
        bool fused;
    };
    const row rows[] = {
        {"state 96", 96, true},  {"state 128", 128, true},  {"state 256", 256, true},
        {"state 64", 64, false}, {"state 224", 224, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        store_graph g;
        const int64_t hd = 16, nh = 2, T = 1, K = 1;
        nabla_tensor * s = g.f32(r.d_state, hd, nh, 2);
        nabla_tensor * x = g.act(hd, nh, T);
        nabla_tensor * dt = g.f32(nh, T, 1);
        nabla_tensor * A = g.f32(1, nh);
        nabla_tensor * B = g.f32(r.d_state, 1, T, 1);
        nabla_tensor * C = g.f32(r.d_state, 1, T, 1);
        nabla_tensor * ids = nabla_new_tensor_1d(g.c(), NABLA_TYPE_I32, 1);
        g.node = nabla_ssm_scan(g.c(), s, x, dt, A, B, C, ids, K);
        // The scan's result holds the output first and the state after it. Here x has 16 * 2 * 1 =
        // 32 elements, so the state starts at byte 128; for state size 96 it is one row of 2 * 16
        // * 96 = 3072 floats.
        g.store(nabla_nelements(x) * 4, nh * hd * r.d_state, 1, 1, false);
        const nabla_cuda_fusion_match m = g.match(g.node);
        if (!r.fused) {
            EXPECT_EQ(m.kind, kind::none);
            continue;
        }
        ASSERT_EQ(m.kind, kind::ssm_scan_store);
        // The expected length comes from graph positions rather than a constant, so it includes
        // whatever view nodes lie between the scan and the copy.
        EXPECT_EQ(m.n_fused, g.at(g.cpy) - g.at(g.node));
        EXPECT_EQ(m.nodes[0], g.node);
        EXPECT_EQ((uintptr_t) m.state.data, cache_at);
        EXPECT_EQ(m.state.stride, 0);   // one state
    }
}

// Covers one state and several snapshots, then two refusals: a copy marked as a graph output, and
// a state view that does not start where the state does.
TEST(CudaModelFusion, GatedDeltaNetStateStore) {
    struct row {
        const char * name;
        int64_t K;
        int64_t T;
        bool output;
        int64_t offset_shift;   // bytes the state view is moved by
        bool fused;
    };
    const row rows[] = {
        {"one state", 1, 1, false, 0, true},
        {"two snapshots: slot stride", 2, 4, false, 0, true},
        {"copy marked as graph output", 1, 1, true, 0, false},
        {"state view off its offset", 1, 1, false, -4, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        store_graph g;
        const int64_t S = 16, H = 2, Q = 1;
        nabla_tensor * q = g.act(S, H, r.T);
        nabla_tensor * k = g.act(S, H, r.T);
        nabla_tensor * v = g.act(S, H, r.T);
        nabla_tensor * gt = g.act(1, H, r.T);
        nabla_tensor * beta = g.act(1, H, r.T);
        nabla_tensor * state = g.f32(S, S, H, Q);
        g.node = nabla_gated_delta_net(g.c(), q, k, v, gt, beta, state, r.K);
        // There cannot be more snapshots than tokens. With K = 2 and T = 4 two slots are stored,
        // with K = 1 just one.
        const int64_t slots = std::min<int64_t>(r.K, r.T);
        // The states follow the output of S * H * T * Q floats, which is 128 bytes for one token.
        // The shift is added while the sum is still signed, so -4 gives 124: a valid view that
        // starts one float early, inside the output, and must not be fused.
        g.store((size_t) (S * H * r.T * Q * 4 + r.offset_shift), S * H * S, Q, slots, r.output);
        const nabla_cuda_fusion_match m = g.match(g.node);
        if (!r.fused) {
            EXPECT_EQ(m.kind, kind::none);
            continue;
        }
        ASSERT_EQ(m.kind, kind::gated_delta_net_store);
        EXPECT_EQ(m.n_fused, g.at(g.cpy) - g.at(g.node));
        EXPECT_EQ((uintptr_t) m.state.data, cache_at);
        // The stride is in floats, not bytes, and is 0 when there is a single state. For K = 2 it
        // is 16 * 2 * 16 * 1 * 2 = 1024, where the last factor is the doubled slot distance set up
        // by store().
        EXPECT_EQ(m.state.stride, r.K >= 2 ? S * H * S * Q * 2 : 0);
    }
}

// ---------------------------------------------------------------------------------------------
// situ, convolution with residual, clip rows, rope store
// ---------------------------------------------------------------------------------------------

struct situ_graph : graph {
    nabla_tensor * first = nullptr;
    nabla_tensor * out = nullptr;
    nabla_tensor * x = nullptr;
    nabla_tensor * v = nullptr;

    // Builds (2 * tanh(0.5x + 0.1) + 0.2) * sigmoid(x) * (4 * tanh(0.25v + 0.3) + 0.4). All eight
    // constants differ, so a match that swaps two of them is caught. The caller expands out, which
    // lets a test add further readers of v to the same graph.
    explicit situ_graph(int64_t width = 64) {
        // the activation and the gated half: the two halves of one product's rows
        nabla_tensor * up = act(2 * width, 3);
        x = nabla_view_2d(c(), up, width, 3, up->nb[1], 0);
        expand(x);   // the inputs are computed before the run
        // Starts width floats into each row, byte 256 for the default 64. Unlike x it is not
        // expanded here, so this VIEW falls inside the run and is one of its ten nodes.
        v = nabla_view_2d(c(), up, width, 3, up->nb[1], width * sizeof(float));
        first = nabla_scale_bias(c(), x, 0.5f, 0.1f);
        nabla_tensor * a = nabla_scale_bias(c(), nabla_tanh(c(), first), 2.0f, 0.2f);
        nabla_tensor * gate = nabla_mul(c(), a, nabla_sigmoid(c(), x));
        nabla_tensor * b = nabla_scale_bias(c(), nabla_tanh(c(), nabla_scale_bias(c(), v, 0.25f, 0.3f)), 4.0f, 0.4f);
        out = nabla_mul(c(), gate, b);
    }
};

TEST(CudaModelFusion, Situ) {
    {
        situ_graph g;
        g.expand(g.out);
        // the graph must hold the ten nodes in the kernel's order
        const nabla_cuda_fusion_match m = g.match(g.first);
        ASSERT_EQ(m.kind, kind::situ);
        // Ten nodes less the first: four SCALE, two TANH, one SIGMOID, two MUL and the VIEW of v.
        EXPECT_EQ(m.n_fused, 9);
        EXPECT_EQ(m.situ.x, g.x);
        EXPECT_EQ(m.situ.v, g.v);
        EXPECT_EQ(m.situ.out, g.out);
        // Scale and bias pairs in the order inner x, outer x, inner v, outer v. They are carried
        // over and not computed, so exact float comparison is right.
        const float want[8] = {0.5f, 0.1f, 2.0f, 0.2f, 0.25f, 0.3f, 4.0f, 0.4f};
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(m.situ.params[k], want[k]) << k;
        }
        // The same graph with the switch off must no longer match as situ. The check does not
        // demand none, because another pattern may still begin at this node.
        g.env.switches.situ = false;
        EXPECT_NE(g.match(g.first).kind, kind::situ);
    }
    {
        // the gated half read by one more node: the VIEW has two uses
        situ_graph g;
        g.expand(g.out);
        g.expand(nabla_sum_rows(g.c(), g.v));
        EXPECT_NE(g.match(g.first).kind, kind::situ);
    }
}

struct conv_res_graph : graph {
    nabla_tensor * conv = nullptr;
    nabla_tensor * residual = nullptr;
    nabla_tensor * out = nullptr;

    // Builds (conv + residual) * 0.5 + 0.25. A kernel of width K over K + T - 1 inputs gives T
    // outputs per channel: width 4 and 8 tokens need 11 inputs.
    conv_res_graph(int64_t K, int64_t T, int64_t C = 64) {
        nabla_tensor * sx = act(K + T - 1, C, 1);
        residual = act(C, T);
        expand(sx);
        // The residual is computed ahead of the convolution. Otherwise its node would land between
        // the convolution and the ADD and break up the run.
        expand(residual);
        nabla_tensor * w = f32(K, C);
        conv = nabla_ssm_conv(c(), sx, w);
        nabla_tensor * add = nabla_add(c(), nabla_reshape_2d(c(), conv, C, T), residual);
        out = nabla_scale_bias(c(), add, 0.5f, 0.25f);
        expand(out);
    }
};

// The rows sit on both sides of the limits: widths 3 and 4 pass and 5 does not, 32 tokens pass and
// 33 do not.
TEST(CudaModelFusion, ConvWithResidual) {
    struct row {
        const char * name;
        int64_t K, T;
        bool fused;
    };
    const row rows[] = {
        {"width 4, 8 tokens", 4, 8, true},
        {"width 3, 32 tokens", 3, 32, true},
        {"width 5", 5, 8, false},
        {"33 tokens", 4, 33, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        conv_res_graph g(r.K, r.T);
        const nabla_cuda_fusion_match m = g.match(g.conv);
        if (!r.fused) {
            EXPECT_NE(m.kind, kind::conv_res);
            continue;
        }
        ASSERT_EQ(m.kind, kind::conv_res);
        EXPECT_EQ(m.n_fused, g.at(g.out) - g.at(g.conv));
        EXPECT_EQ(m.conv_res.residual, g.residual);
        EXPECT_EQ(m.conv_res.out, g.out);
        EXPECT_EQ(m.conv_res.scale, 0.5f);
        EXPECT_EQ(m.conv_res.bias, 0.25f);
        EXPECT_FALSE(m.conv_res.over_input);
    }
}

struct clip_graph : graph {
    nabla_tensor * first = nullptr;
    nabla_tensor * out = nullptr;
    nabla_tensor * x = nullptr;
    nabla_tensor * w = nullptr;
    nabla_tensor * numerator = nullptr;

    // Scales each row y of 64 values by clamp(numerator / (factor * |y| + 1e-6), 0, 1), where y is
    // x or x * w. With numerator 3 and factor 1, a row of norm 6 is roughly halved, while one of
    // norm 2 gives 1.5, is clamped to 1 and stays as it is.
    clip_graph(bool weighted, bool fill, float factor) {
        x = act(64, 4);
        expand(x);
        nabla_tensor * y = x;
        if (weighted) {
            w = f32(64, 4);
            // The run starts at this product when there are weights and at the SQR when there are
            // none, so first must be set in whichever branch applies.
            y = first = nabla_mul(c(), x, w);
        }
        nabla_tensor * sq = nabla_sqr(c(), y);
        if (!weighted) {
            first = sq;
        }
        // The small bias keeps the divisor above zero for a row of zeros. The factor is a
        // parameter so that the test can show that values other than 1.0 are refused.
        nabla_tensor * norm = nabla_scale_bias(c(), nabla_sqrt(c(), nabla_sum_rows(c(), sq)), factor, 1e-6f);
        nabla_tensor * num = nullptr;
        if (fill) {
            // The constant numerator is made inside the run, and the numerator member stays null,
            // which is what the match must report for it.
            num = nabla_fill(c(), norm, 3.0f);
        } else {
            num = numerator = act(1, 4);
            // Expanded before any of the norm's nodes, so the numerator is an input that is ready
            // when the run starts and not a node in its middle.
            expand(numerator);
        }
        nabla_tensor * clamp = nabla_clamp(c(), nabla_div(c(), num, norm), 0.0f, 1.0f);
        // The factor is applied to y, so with weights the result is the clipped product and not
        // the clipped x.
        out = nabla_mul(c(), y, clamp);
        expand(out);
    }
};

TEST(CudaModelFusion, ClipRows) {
    struct row {
        const char * name;
        bool weighted, fill;
        float factor;
        bool fused;
    };
    const row rows[] = {
        {"weighted, numerator tensor", true, false, 1.0f, true}, {"plain, FILL numerator", false, true, 1.0f, true},
        {"weighted, FILL numerator", true, true, 1.0f, true},    {"SCALE factor 0.5", true, false, 0.5f, false},
        {"plain, SCALE factor 2", false, true, 2.0f, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        clip_graph g(r.weighted, r.fill, r.factor);
        const nabla_cuda_fusion_match m = g.match(g.first);
        if (!r.fused) {
            EXPECT_NE(m.kind, kind::clip_rows);
            continue;
        }
        ASSERT_EQ(m.kind, kind::clip_rows);
        EXPECT_EQ(m.n_fused, g.at(g.out) - g.at(g.first));
        EXPECT_EQ(m.clip_rows.x, g.x);
        // Null in the unweighted graph, where the match must report no weights.
        EXPECT_EQ(m.clip_rows.w, g.w);
        EXPECT_EQ(m.clip_rows.numerator, g.numerator);
        // The fill value counts only when there is no numerator tensor; with one, the match is
        // expected to leave it at 0.
        EXPECT_EQ(m.clip_rows.fill, r.fill ? 3.0f : 0.0f);
        EXPECT_EQ(m.clip_rows.eps, 1e-6f);
        EXPECT_EQ(m.clip_rows.min, 0.0f);
        EXPECT_EQ(m.clip_rows.max, 1.0f);
        g.env.switches.clip_rows = false;
        EXPECT_NE(g.match(g.first).kind, kind::clip_rows);
    }
}

// Builds the same store with both index types. The two graphs differ in nothing else, so the index
// type alone decides: I64 rows are fused, I32 rows are not.
TEST(CudaModelFusion, RopeStoreRowIndices) {
    for (nabla_type idx_type : {NABLA_TYPE_I64, NABLA_TYPE_I32}) {
        SCOPED_TRACE(nabla_type_name(idx_type));
        graph g;
        const int64_t head = 32, n_head = 2, T = 1;
        nabla_tensor * x = g.act(head * n_head, T);
        nabla_tensor * pos = nabla_new_tensor_1d(g.c(), NABLA_TYPE_I32, T);
        nabla_tensor * rope = nabla_rope_ext(g.c(), nabla_reshape_3d(g.c(), x, head, n_head, T), pos, nullptr, head, 0,
                                             0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        // Joins the heads of a token into one row without copying. A token spans 32 * 2 floats, so
        // nb[2] is 256 bytes and each row of the view is exactly one cache row.
        nabla_tensor * flat = nabla_view_2d(g.c(), rope, head * n_head, T, rope->nb[2], 0);
        nabla_tensor * cache = g.f32(head * n_head, 16);
        nabla_tensor * rows = nabla_new_tensor_1d(g.c(), idx_type, T);
        nabla_tensor * store = nabla_set_rows(g.c(), cache, flat, rows);
        g.expand(store);
        // The predicate is checked by itself first and then through the match step, so a failure
        // shows which of the two disagrees. In the I32 case the match step may return anything
        // other than the rope store.
        EXPECT_EQ(nabla_cuda_rope_view_set_rows_ok(rope, flat, store), idx_type == NABLA_TYPE_I64);
        EXPECT_EQ(g.match(rope).kind == kind::rope_set_rows, idx_type == NABLA_TYPE_I64);
    }
}

}   // namespace
