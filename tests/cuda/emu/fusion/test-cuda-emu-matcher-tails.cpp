// The fusion matcher's short runs on the emulator: the norm chains (with the rotation, and its store
// into the cache rows), the rotation's store alone, the state-space
// convolution with its SiLU (and bias), a unary feeding a MUL, squared ReLU, the soft cap, the
// hyper-connection post with its weights' sigmoid chain and the loop-control update. Each graph goes through the matcher's
// whole match step on the emulated device; the kind, the nodes it takes and the entry's tensors it
// names are checked, and the kernel runs with the plan of those tensors (as the launch switch
// hands them to the entry), against the CPU's unfused graph.
#include "base/nabla-impl.h"
#include "emu-matcher.h"
#include "ops/elementwise/cuda-unary-kernels.h"
#include "ops/elementwise/cuda-unary-plan.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/model/cuda-loop-ctrl.h"
#include "ops/norm-rope/cuda-norm-plan.h"
#include "ops/norm-rope/cuda-rope-plan.h"
#include "ops/recurrent/cuda-ssm-kernels.h"
#include "ops/recurrent/cuda-ssm-plan.h"
#include "ops/softmax/cuda-fused-ew.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;
using kind = nabla_cuda_fusion_kind;

// A tail's graph: where the run starts, its last node, and the nodes the entry is called with.
struct tail_graph {
    // The node handed to the match step. The run has to begin exactly here, since the expected
    // length is counted from this node's place in the graph.
    nabla_tensor * first = nullptr;
    // The graph is built back from this node alone, and its values are the ones compared with the
    // CPU's.
    nabla_tensor * out = nullptr;
    // What m.nodes must hold, in the entry's argument order, which need not be graph order. Left
    // empty, it checks nothing, as for loop control.
    std::vector<nabla_tensor *> entry;
};

// One row: build makes the graph, the match step finds the run in it, and launch starts the kernel
// from nothing but the match, so a wrong tensor in the match shows up in the result.
struct tail_case {
    const char * name;
    kind k;
    // Nodes taken after the first: RMS_NORM, MUL, ADD is 2. With 0 the count itself is not
    // compared, only the place where the run ends.
    int n_fused;
    std::function<tail_graph(nabla_context *, std::mt19937 &)> build;
    // the entry's kernel with the plan of the match's tensors
    std::function<void(const nabla_cuda_fusion_match & m)> launch;
    // The tolerance passed to the comparison with the CPU. It is looser where the result is
    // rounded to f16 or the kernel uses fast approximations.
    float rel;
};

// A filled f32 tensor with values within -bound to bound. Sizes left out are 1, so uniform(c, rng,
// 300) is a single row that broadcasts over the rows of a 300 x 3 x 2 operand.
nabla_tensor * uniform(nabla_context * c, std::mt19937 & rng, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                       float bound = 2.0f) {
    nabla_tensor * t = nabla_new_tensor_3d(c, NABLA_TYPE_F32, ne0, ne1, ne2);
    tarn_test::fill_uniform(t, rng, -bound, bound);
    return t;
}

// RMS_NORM, then MUL by a weight row and ADD of a bias row when asked.
tail_graph rms_norm_tail(nabla_context * c, std::mt19937 & rng, bool mul, bool add, bool layer) {
    tail_graph t;
    nabla_tensor * x = uniform(c, rng, 300, 3, 2);
    // Both ends start at the norm and out moves on with each node added. With neither mul nor add
    // the tail is the bare norm, which the SCALE row extends by itself.
    t.first = t.out = layer ? nabla_norm(c, x, 1e-5f) : nabla_rms_norm(c, x, 1e-6f);
    t.entry = {t.first};
    if (mul) {
        t.out = nabla_mul(c, t.out, uniform(c, rng, 300));
        t.entry.push_back(t.out);
    }
    if (add) {
        // The ADD takes t.out, not t.first, so it follows the MUL when there is one and the nodes
        // form a single chain.
        t.out = nabla_add(c, t.out, uniform(c, rng, 300));
        t.entry.push_back(t.out);
    }
    return t;
}

// The plan's own variant picks the launcher, so the MUL, MUL with ADD and SCALE rows can share
// this function.
void rms_launch(const nabla_cuda_rows_plan & p) { nabla_cuda_rms_norm_launcher(p.variant)(p, nullptr); }

// SSM_CONV over the stored columns and the tokens, then (ADD of a channel bias and) SiLU.
tail_graph conv_silu_tail(nabla_context * c, std::mt19937 & rng, bool bias) {
    tail_graph t;
    const int64_t nc = 4, nr = 256, n_t = 3, n_s = 2;
    // A window of nc columns slides over n_t + nc - 1 of them: here 3 + 4 - 1 = 6 stored columns
    // give 6 - 4 + 1 = 3 tokens.
    nabla_tensor * sx = uniform(c, rng, n_t + nc - 1, nr, n_s);
    t.first = nabla_ssm_conv(c, sx, uniform(c, rng, nc, nr, 1, 1.0f));
    t.entry = {t.first};
    nabla_tensor * y = t.first;
    if (bias) {
        // One value per channel (nr = 256), broadcast over the tokens and sequences.
        y = nabla_add(c, y, uniform(c, rng, nr));
        t.entry.push_back(y);
    }
    t.out = nabla_silu(c, y);
    t.entry.push_back(t.out);
    return t;
}

// Plans the convolution and unpacks the plan into the kernel's flat argument list. add is null for
// the run without a bias. Strides are passed in bytes, straight from nb.
void conv_launch(nabla_tensor * conv, nabla_tensor * add, nabla_tensor * silu) {
    const nabla_cuda_ssm_conv_plan p = nabla_cuda_plan_ssm_conv(conv, add, silu);
    // The plan's bias tensor may be null, so its data is read only behind this check, and the
    // kernel then gets a null pointer.
    const float * bias = p.bias != nullptr ? (const float *) p.bias->data : nullptr;
    // The SiLU is a template argument of the kernel, so the plan's runtime flag has to choose
    // between two instances.
    auto * launch = p.silu ? ssm_conv_f32_cuda<true> : ssm_conv_f32_cuda<false>;
    launch((const float *) p.sx->data, (const float *) p.c->data, bias, (int64_t) p.sx->nb[0], (int64_t) p.sx->nb[1],
           (int64_t) p.sx->nb[2], (int64_t) p.c->nb[1], (float *) p.out->data, (int64_t) p.out->nb[0],
           (int64_t) p.out->nb[1], (int64_t) p.out->nb[2], p.nc, p.nr, p.n_t, p.n_s, nullptr);
}

// UNARY op of x, then MUL by g.
tail_graph unary_mul_tail(nabla_context * c, std::mt19937 & rng, nabla_unary_op op) {
    tail_graph t;
    nabla_tensor * x = uniform(c, rng, 75, 3);
    nabla_tensor * g = uniform(c, rng, 75, 3);
    t.first = nabla_unary(c, x, op);
    t.out = nabla_mul(c, t.first, g);
    t.entry = {t.first, t.out};
    return t;
}

// Op must be the operation the graph was built with: the match kind is unary_mul for SiLU, sigmoid
// and softplus alike, so the caller names it. The ASSERT returns from this function only, before
// the kernel starts.
template <typename Op> void gated_launch(nabla_tensor * unary, nabla_tensor * mul) {
    const nabla_cuda_gated_plan p = nabla_cuda_plan_unary_mul(unary, mul);
    ASSERT_EQ(p.type, NABLA_TYPE_F32);
    nabla_cuda_unary_gated_launch<Op, NABLA_TYPE_F32>(p.x, p.g, p.dst, p.args, nullptr);
}

// RMS_NORM, MUL by a weight row, ROPE over 64-column heads at spaced positions, and with store the
// rotated rows written into f16 cache rows by SET_ROWS (reversed, skipping slots), as the attention
// layers store K.
struct rope_tail {
    // Null when the tail is built without the norm; the rotation then reads the input directly.
    nabla_tensor * norm = nullptr;
    nabla_tensor * rope = nullptr;
    // Sits between ROPE and SET_ROWS in the graph and counts as a node of the run, but is not one
    // of the entry's tensors. It and set_rows stay null without store.
    nabla_tensor * view = nullptr;
    nabla_tensor * set_rows = nullptr;
};

rope_tail norm_rope_tail(nabla_context * c, std::mt19937 & rng, bool norm, bool store) {
    rope_tail t;
    const int64_t head = 64, nhead = 2, ntok = 3;
    nabla_tensor * x = uniform(c, rng, head, nhead, ntok);
    nabla_tensor * pos = nabla_new_tensor_1d(c, NABLA_TYPE_I32, ntok);
    // Positions 1, 4, 7: neither starting at 0 nor consecutive, so a kernel that used the token's
    // index instead would give other angles.
    for (int64_t i = 0; i < ntok; ++i) {
        ((int32_t *) pos->data)[i] = (int32_t) (3 * i + 1);
    }
    nabla_tensor * in = x;
    if (norm) {
        t.norm = nabla_rms_norm(c, x, 1e-6f);
        in = nabla_mul(c, t.norm, uniform(c, rng, head));
    }
    t.rope = nabla_rope_ext(c, in, pos, nullptr, (int) head, NABLA_ROPE_TYPE_NEOX, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                            1.0f);
    if (store) {
        const int64_t width = head * nhead;
        // Joins a token's two heads of 64 into one row of 128. The row stride is the rotation's
        // nb[2], the distance between tokens.
        t.view = nabla_view_2d(c, t.rope, width, ntok, t.rope->nb[2], 0);
        // 2 * 3 + 1 = 7 rows for 3 tokens, so that the slots can skip rows.
        nabla_tensor * cache = nabla_new_tensor_2d(c, NABLA_TYPE_F16, width, 2 * ntok + 1);
        tarn_test::fill_uniform(cache, rng);
        nabla_tensor * slots = nabla_new_tensor_1d(c, NABLA_TYPE_I64, ntok);
        // Tokens 0, 1, 2 go to rows 6, 4, 2. Rows 0, 1, 3 and 5 are named by no slot.
        for (int64_t i = 0; i < ntok; ++i) {
            ((int64_t *) slots->data)[i] = 2 * (ntok - i);
        }
        t.set_rows = nabla_set_rows(c, cache, t.view, slots);
    }
    return t;
}

TEST(CudaEmuMatcherTails, MatchedAndRunAsTheSwitchHandsThem) {
    const tail_case cases[] = {
        {"RMS norm, MUL, ADD", kind::rms_norm_mul_add, 2,
         [](nabla_context * c, std::mt19937 & rng) { return rms_norm_tail(c, rng, true, true, false); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             rms_launch(nabla_cuda_plan_fused_rms_norm_mul(n[0], n[1], n[2]));
         },
         2e-5f},
        {"RMS norm, MUL", kind::rms_norm_mul, 1,
         [](nabla_context * c, std::mt19937 & rng) { return rms_norm_tail(c, rng, true, false, false); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             // The same planner as with the ADD; null in its place means there is no bias row.
             rms_launch(nabla_cuda_plan_fused_rms_norm_mul(n[0], n[1], nullptr));
         },
         2e-5f},
        {"RMS norm, SCALE", kind::rms_norm_scale, 1,
         [](nabla_context * c, std::mt19937 & rng) {
             tail_graph t = rms_norm_tail(c, rng, false, false, false);
             t.out = nabla_scale(c, t.first, 0.75f);
             t.entry.push_back(t.out);
             return t;
         },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             rms_launch(nabla_cuda_plan_fused_norm_scale(n[0], n[1]));
         },
         2e-5f},
        {"RMS norm, MUL, ROPE", kind::rms_norm_mul_rope, 2,
         [](nabla_context * c, std::mt19937 & rng) {
             const rope_tail r = norm_rope_tail(c, rng, true, false);
             // The MUL is not kept in rope_tail, so it is reached as the rotation's source.
             return tail_graph{r.norm, r.rope, {r.norm, r.rope->src[0], r.rope}};
         },
         [](const nabla_cuda_fusion_match & m) {
             const nabla_cuda_norm_rope_plan p =
                 nabla_cuda_plan_fused_rms_norm_mul_rope(m.nodes[0], m.nodes[1], m.nodes[2], nullptr);
             p.fn(p, nullptr);
         },
         1e-4f},
        {"RMS norm, MUL, ROPE stored into the cache rows", kind::rms_norm_mul_rope_set_rows, 4,
         [](nabla_context * c, std::mt19937 & rng) {
             const rope_tail r = norm_rope_tail(c, rng, true, true);
             // Four nodes follow the norm (MUL, ROPE, VIEW, SET_ROWS), yet the entry's list, norm
             // included, also has four: the view is left out.
             return tail_graph{r.norm, r.set_rows, {r.norm, r.rope->src[0], r.rope, r.set_rows}};
         },
         [](const nabla_cuda_fusion_match & m) {
             const nabla_cuda_norm_rope_plan p =
                 nabla_cuda_plan_fused_rms_norm_mul_rope(m.nodes[0], m.nodes[1], m.nodes[2], m.nodes[3]);
             p.fn(p, nullptr);
         },
         // one rounding to f16 of the rotation
         1e-3f},
        {"ROPE stored into the cache rows", kind::rope_set_rows, 2,
         [](nabla_context * c, std::mt19937 & rng) {
             const rope_tail r = norm_rope_tail(c, rng, false, true);
             return tail_graph{r.rope, r.set_rows, {r.rope, r.set_rows}};
         },
         [](const nabla_cuda_fusion_match & m) {
             const nabla_cuda_rope_plan p = nabla_cuda_plan_rope(m.nodes[0], m.nodes[1], true);
             ASSERT_NE(p.fn, nullptr);
             p.fn(p, nullptr);
         },
         1e-3f},
        {"loop control: the gated update over two tokens", kind::loop_ctrl, 0,
         [](nabla_context * c, std::mt19937 & rng) {
             // entry stays empty here: this match hands its tensors over in m.loop_ctrl, not in
             // m.nodes.
             tail_graph g;
             // w1 takes the 2F = 128 joined columns of a and b down to H = 32, and w2 and w3 each
             // bring them back to F = 64.
             const int64_t F = 64, T = 2, H = 32;
             nabla_tensor * t = uniform(c, rng, F, T);
             nabla_tensor * u = uniform(c, rng, F, T);
             nabla_tensor * a = uniform(c, rng, F, T);
             nabla_tensor * b = uniform(c, rng, F, T);
             // weights of the scale a model's have: gates of order 1, not saturated
             nabla_tensor * w1 = uniform(c, rng, 2 * F, H, 1, 0.125f);
             nabla_tensor * w2 = uniform(c, rng, H, F, 1, 0.125f);
             nabla_tensor * w3 = uniform(c, rng, H, F, 1, 0.125f);
             g.first = nabla_concat(c, a, b, 0);
             nabla_tensor * h = nabla_mul_mat(c, w1, g.first);
             // With h = w1 * concat(a, b), this is t * (1 - tanh(w2 * h)), written as a SUB; the
             // last ADD puts tanh(w3 * h) * u on top.
             nabla_tensor * keep = nabla_sub(c, t, nabla_mul(c, nabla_tanh(c, nabla_mul_mat(c, w2, h)), t));
             g.out = nabla_add(c, keep, nabla_mul(c, nabla_tanh(c, nabla_mul_mat(c, w3, h)), u));
             return g;
         },
         [](const nabla_cuda_fusion_match & m) {
             const nabla_cuda_loop_ctrl_run & r = m.loop_ctrl;
             nabla_cuda_loop_ctrl_plan p =
                 nabla_cuda_plan_loop_ctrl(nabla_emu_device(), r.t, r.a, r.u, r.b, r.w1, r.w2, r.w3, r.out);
             // Tokens times hidden width, here 2 * 32 = 64 floats. Both kernels get the buffer
             // through p.args, so it must be set before the first launch and live until the second
             // is done.
             std::vector<float> gate((size_t) (r.t->ne[1] * r.w1->ne[1]));
             p.args.gate = gate.data();
             // The gate kernel goes before the output kernel, which is launched with the same
             // arguments.
             nabla_cuda_loop_ctrl_gate_instance(p.n_tokens, p.gate_block)(p.args, p.gate_grid, p.gate_threads, nullptr);
             nabla_cuda_loop_ctrl_out_instance(p.n_tokens)(p.args, p.out_grid, p.out_threads, nullptr);
         },
         // the gates are products of 2F terms summed in a tree, the tanh the fast one
         2e-5f},
        {"layer norm, MUL, ADD", kind::norm_mul_add, 2,
         [](nabla_context * c, std::mt19937 & rng) { return rms_norm_tail(c, rng, true, true, true); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             nabla_cuda_norm_launch(nabla_cuda_plan_norm(n[0], n[1], n[2]), nullptr);
         },
         2e-5f},
        {"layer norm, MUL", kind::norm_mul, 1,
         [](nabla_context * c, std::mt19937 & rng) { return rms_norm_tail(c, rng, true, false, true); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             nabla_cuda_norm_launch(nabla_cuda_plan_norm(n[0], n[1], nullptr), nullptr);
         },
         2e-5f},
        {"short convolution, bias ADD, SiLU", kind::ssm_conv_add_silu, 2,
         [](nabla_context * c, std::mt19937 & rng) { return conv_silu_tail(c, rng, true); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             conv_launch(n[0], n[1], n[2]);
         },
         2e-5f},
        {"short convolution, SiLU", kind::ssm_conv_silu, 1,
         [](nabla_context * c, std::mt19937 & rng) { return conv_silu_tail(c, rng, false); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             // Without the ADD the SiLU is the match's second tensor, not its third.
             conv_launch(n[0], nullptr, n[1]);
         },
         2e-5f},
        {"SiLU, MUL", kind::unary_mul, 1,
         [](nabla_context * c, std::mt19937 & rng) { return unary_mul_tail(c, rng, NABLA_UNARY_OP_SILU); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             gated_launch<op_silu>(n[0], n[1]);
         },
         1e-4f},
        {"sigmoid, MUL", kind::unary_mul, 1,
         [](nabla_context * c, std::mt19937 & rng) { return unary_mul_tail(c, rng, NABLA_UNARY_OP_SIGMOID); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             gated_launch<op_sigmoid>(n[0], n[1]);
         },
         1e-4f},
        {"softplus, MUL", kind::unary_mul, 1,
         [](nabla_context * c, std::mt19937 & rng) { return unary_mul_tail(c, rng, NABLA_UNARY_OP_SOFTPLUS); },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             gated_launch<op_softplus>(n[0], n[1]);
         },
         1e-4f},
        {"ReLU, SQR", kind::relu_sqr, 1,
         [](nabla_context * c, std::mt19937 & rng) {
             tail_graph t;
             t.first = nabla_relu(c, uniform(c, rng, 75, 3));
             t.out = nabla_sqr(c, t.first);
             t.entry = {t.first, t.out};
             return t;
         },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             const nabla_cuda_unary_plan p = nabla_cuda_plan_fused_sqr(n[0], n[1]);
             // Reads the ReLU's input and writes the SQR's output; the ReLU's own result is
             // skipped by the fused kernel.
             nabla_cuda_unary_launch<op_relu_sqr, NABLA_TYPE_F32>(n[0]->src[0]->data, n[1]->data, p.k, nullptr);
         },
         1e-4f},
        {"soft cap: SCALE, TANH, SCALE", kind::softcap, 2,
         [](nabla_context * c, std::mt19937 & rng) {
             tail_graph t;
             // Inputs up to 40 over a cap of 30 reach tanh(1.33) = 0.87, so outputs go up to about
             // 26: well into the bend, but not flat.
             t.first = nabla_scale(c, uniform(c, rng, 300, 3, 1, 40.0f), 1.0f / 30.0f);
             t.out = nabla_scale(c, nabla_tanh(c, t.first), 30.0f);
             // the entry's order: the last SCALE, then the first
             t.entry = {t.out, t.first};
             return t;
         },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             // Since n[1] is the first SCALE and n[0] the last, the input and the 1/30 come from
             // n[1], the output and the 30 from n[0].
             softcap_f32_cuda((const float *) n[1]->src[0]->data, (float *) n[0]->data,
                              nabla_get_op_params_f32(n[1], 0), nabla_get_op_params_f32(n[0], 0),
                              (int) nabla_nelements(n[0]), nullptr);
         },
         1e-5f},
        {"hyper-connection post with its weights' SCALE, sigmoid, SCALE", kind::dsv4_hc_post, 3,
         [](nabla_context * c, std::mt19937 & rng) {
             tail_graph t;
             nabla_tensor * x = uniform(c, rng, 130, 3);
             nabla_tensor * residual = uniform(c, rng, 130, 4, 3);
             nabla_tensor * logits = uniform(c, rng, 4, 3);
             nabla_tensor * comb = uniform(c, rng, 4, 4, 3);
             // Logits within 2 become sigmoid arguments within 3, so the weights lie between about
             // 0.09 and 1.91.
             t.first = nabla_scale(c, logits, 1.5f);
             nabla_tensor * w = nabla_scale(c, nabla_sigmoid(c, t.first), 2.0f);
             t.out = nabla_dsv4_hc_post(c, x, residual, w, comb);
             // The entry's order again differs from the graph's: the post comes first though it is
             // the run's last node, then the first SCALE and the last one.
             t.entry = {t.out, t.first, w};
             return t;
         },
         [](const nabla_cuda_fusion_match & m) {
             nabla_tensor * const * n = m.nodes;
             const nabla_cuda_hc_post_plan p = nabla_cuda_plan_dsv4_hc_post(n[0], n[1], n[2]);
             // Confirms that the plan works from the logits under the first SCALE; otherwise the
             // row would not exercise the fused sigmoid chain.
             EXPECT_TRUE(p.post_from_logits);
             nabla_cuda_dsv4_hc_post_instance(p.has_comb, p.post_from_logits)(p, nullptr);
         },
         // the kernels' exponentials and reciprocals are the fast ones
         2e-5f},
    };
    // Counts the rows for both the seed and the schedule. It is raised only in the final call, so
    // a row uses one value throughout: loop control, the seventh, has n = 6, seed 67 and schedule
    // 0.
    int n = 0;
    for (const tail_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(61 + n);
        const tail_graph t = r.build(c, rng);
        nabla_cgraph * g = emu_test::graph_of(c, {t.out});
        const nabla_cuda_fusion_match m = emu_test::match_on_emulated_device(g, t.first);
        ASSERT_EQ(m.kind, r.k);
        // a row's count, or (0) the run's length the graph gives
        if (r.n_fused > 0) {
            ASSERT_EQ(m.n_fused, r.n_fused);
        }
        // The run must end exactly at the graph's last node. For a row with n_fused 0 this is the
        // only check of its length.
        ASSERT_EQ(emu_test::at(g, t.first) + m.n_fused, emu_test::at(g, t.out));
        for (size_t k = 0; k < t.entry.size(); ++k) {
            ASSERT_EQ(m.nodes[k], t.entry[k]) << "the entry's tensor " << k;
        }
        // Each row runs under one schedule, and the rows take the first three in turn.
        emu_test::expect_emulated_equals_cpu(c, t.out, [&] { r.launch(m); }, r.rel,
                                             {emu_test::all_schedules()[(size_t) n++ % 3]});
    }
}

}   // namespace
