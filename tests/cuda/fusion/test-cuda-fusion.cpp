// The fusion matcher without a GPU: the switches, the generic tests (use counts, op sequences,
// memory ranges) and the match step on graphs built with the tensor library as the model library
// builds them, over fake device entries and fake product-family decisions: which pattern is taken,
// how many nodes it takes, which entry and which tensors the launch gets, and the near misses that
// leave a run unfused.
#include "cuda-fusion-test-graph.h"
#include "cuda-test-support.h"
#include "fake-buft.h"
#include "mmv/cuda-mm-paths.h"
#include "nabla-backend.h"
#include "fusion/cuda-fusion.h"
#include "fusion/cuda-mm-fusion.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-front.h"
#include "ops/elementwise/cuda-snake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kind = nabla_cuda_fusion_kind;
using entry = nabla_cuda_fusion_mm_entry;

// The entry starts zeroed and gets a cc, a warp size and a processor count. Any other field reads
// as zero, so a test that depends on one has to fill it in itself, as the last test does with
// smpbo.
nabla_cuda_device_entry device(int cc) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.warp_size = 32;
    d.nsm = 100;
    return d;
}

// Which fake families take a product.
struct families {
    // These defaults accept products of up to 8 columns through mmvf and mmvq and nothing through
    // the tiles, so a test that wants a tile launch sets mmq itself.
    bool mmvf = true;   // float weights, up to 8 columns
    bool mmvq = true;   // quantized weights
    bool mmq_few = false;
    // Handed out by fake_max_batch whatever the type or device. The column limit of 8 in fake_mmvf
    // and fake_mmvq is written there separately, so changing this value does not move it.
    int mmvq_max_batch = 8;
    bool mmq = false;
    bool wave = true;
    bool turing = true;
};
// The decision table holds plain function pointers with no context argument, so the fakes read
// their answers from this global. Constructing a graph resets it, which means a test must assign
// to it after its graph exists and before it calls match; an earlier assignment is lost.
families fam;

// F8_E4M3 counts as a float type here, which is why the scaled f8 products further down go to mmvf
// and not to mmvq.
bool is_float(nabla_type t) {
    return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16 || t == NABLA_TYPE_F8_E4M3;
}
// Accepts by weight type and column count alone: F16 weights with 8 columns pass, with 9 they do
// not. The device and the other integers are ignored, so a refusal that depends on them cannot
// come from this fake.
bool fake_mmvf(const nabla_tensor * w, int, int, int64_t ncols) { return fam.mmvf && is_float(w->type) && ncols <= 8; }
bool fake_mmf(nabla_type, int, int, const int64_t *, const size_t *, const size_t *, int64_t, bool) { return false; }
bool fake_mmq_few(const nabla_tensor *, const nabla_tensor *, const nabla_tensor *, int) { return fam.mmq_few; }
// Quantized counterpart of fake_mmvf with the same limit of 8 columns. A test that wants quantized
// weights to reach the tiles uses more columns, such as 64, or clears fam.mmvq.
bool fake_mmvq(nabla_type t, int, int64_t ncols) { return fam.mmvq && nabla_is_quantized(t) && ncols <= 8; }
int fake_max_batch(nabla_type, int) { return fam.mmvq_max_batch; }
// Looks at neither type nor shape. Once fam.mmq is set it accepts any product, so a tile fusion
// that is still refused was refused by the fusion rules themselves.
bool fake_mmq(nabla_type, int, int64_t, int64_t) { return fam.mmq; }
bool fake_wave(nabla_type, int32_t, int64_t, int64_t, int64_t, const nabla_cuda_device_entry &) { return fam.wave; }
bool fake_turing(int) { return fam.turing; }
// Filled by position: the inner braces are the six product-family tests, then come the wave and
// turing tests. Several of these functions have similar signatures, so the order has to follow the
// declaration of the struct.
const nabla_cuda_mm_fusion_decisions fakes = {
    {fake_mmvf, fake_mmf, fake_mmq_few, fake_mmvq, fake_max_batch, fake_mmq}, fake_wave, fake_turing};

// Shared fixture: a fusion graph on a cc 890 device whose matcher environment points at the fakes.
// Tests build tensors with the helpers, call expand to put the nodes in the graph, adjust fam, dev
// or env if needed, and then call match on the node where the run should start.
struct graph : tarn_test::fusion_graph {
    graph() {
        // Resets the global answers so that one test or table row cannot leak its families into
        // the next. Any test that sets fam therefore does so below its graph declaration.
        fam = families{};
        dev = device(890);
        env.decisions = &fakes;
    }

    // t1, t2 and t3 create leaves, used as weights, operands, scales and indices. The difference
    // from act matters to the matcher: the memory range test treats a leaf and a computed input
    // differently.
    nabla_tensor * t1(int64_t n0, nabla_type t = NABLA_TYPE_F32) { return nabla_new_tensor_1d(c(), t, n0); }
    nabla_tensor * t2(int64_t n0, int64_t n1, nabla_type t = NABLA_TYPE_F32) {
        return nabla_new_tensor_2d(c(), t, n0, n1);
    }
    nabla_tensor * t3(int64_t n0, int64_t n1, int64_t n2, nabla_type t = NABLA_TYPE_F32) {
        return nabla_new_tensor_3d(c(), t, n0, n1, n2);
    }
    // An activation produced by a node (not a leaf), as the layers' inputs are.
    nabla_tensor * act(int64_t n0, int64_t n1 = 1) { return nabla_scale(c(), t2(n0, n1), 1.0f); }
};

// ---------------------------------------------------------------------------------------------
// switches
// ---------------------------------------------------------------------------------------------

TEST(CudaFusion, SwitchesParse) {
    struct row {
        const char * name;
        const char * value;
        bool enabled;
    };
    // The table pins how a value is read: it acts as a leading integer, and a nonzero one turns
    // the fusion off. So "yes" has no digits and leaves it on, "2x" reads as 2 and turns it off,
    // and "-1" is nonzero and also turns it off.
    const row rows[] = {
        {"unset", nullptr, true},  {"empty", "", true}, {"zero", "0", true},
        {"text", "yes", true},     {"one", "1", false}, {"leading digits", "2x", false},
        {"negative", "-1", false},
    };
    for (const row & r : rows) {
        const nabla_cuda_fusion_switches s =
            nabla_cuda_fusion_switches_parse(r.value, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(s.fusion, r.enabled) << r.name;
    }
    // each family switch removes only its own pattern
    using field = bool nabla_cuda_fusion_switches::*;
    // Listed in the same order as the parser's parameters, since the loop below uses one index for
    // both the argument and the field. A new switch has to be added at the same position in both.
    const field fields[6] = {&nabla_cuda_fusion_switches::fusion,       &nabla_cuda_fusion_switches::situ,
                             &nabla_cuda_fusion_switches::conv_res,     &nabla_cuda_fusion_switches::loop_ctrl,
                             &nabla_cuda_fusion_switches::concat_store, &nabla_cuda_fusion_switches::clip_rows};
    // Sets one argument at a time and checks all six fields. With k = 2 only conv_res may come out
    // false and the other five must stay true; with k = 0 the general switch goes off while the
    // family fields keep their own value.
    for (int k = 0; k < 6; ++k) {
        const char * v[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        v[k] = "1";
        const nabla_cuda_fusion_switches s = nabla_cuda_fusion_switches_parse(v[0], v[1], v[2], v[3], v[4], v[5]);
        for (int f = 0; f < 6; ++f) {
            EXPECT_EQ(s.*fields[f], f != k) << k << " " << f;
        }
    }
}

// Matches the same node of one graph three times with different switches. The last match has to
// succeed again, which shows that the outcome follows the environment given to the call and that a
// refused match leaves nothing behind in the graph.
TEST(CudaFusion, FusionSwitchOffFusesNothing) {
    graph g;
    nabla_tensor * x = g.act(64, 4);
    nabla_tensor * a = nabla_add(g.c(), x, g.t2(64, 4));
    nabla_tensor * b = nabla_add(g.c(), a, g.t2(64, 4));
    g.expand(b);
    EXPECT_EQ(g.match(a).kind, kind::binbcast_add);
    g.env.switches = nabla_cuda_fusion_switches_parse("1", nullptr, nullptr, nullptr, nullptr, nullptr);
    const nabla_cuda_fusion_match m = g.match(a);
    EXPECT_EQ(m.kind, kind::none);
    // A refused match must also report zero further nodes, because n_fused tells how many nodes
    // after the first one belong to the launch.
    EXPECT_EQ(m.n_fused, 0);
    g.env.switches = nabla_cuda_fusion_switches_parse("0", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(g.match(a).kind, kind::binbcast_add);
}

// ---------------------------------------------------------------------------------------------
// chains and generic tests
// ---------------------------------------------------------------------------------------------

// A chain of `n` ADDs on an activation, each adding a same-layout operand.
struct chain_graph : graph {
    // The ADD nodes in graph order: the src[0] of adds[k] is the ADD before it, or the activation
    // for k = 0, and its src[1] is a fresh leaf. Tests index this list to pick the start of a run
    // and to compare operands.
    std::vector<nabla_tensor *> adds;
    explicit chain_graph(int n) {
        nabla_tensor * cur = act(32, 4);
        for (int k = 0; k < n; ++k) {
            cur = nabla_add(c(), cur, t2(32, 4));
            adds.push_back(cur);
        }
    }
};

// Covers the longest run the matcher takes. Eight ADDs have nine inputs, the first ADD's two plus
// one for each of the seven that follow, and all of them must show up in the chain tensor of the
// match.
TEST(CudaFusion, NineAddsRunAsEightThenOne) {
    chain_graph g(9);
    for (size_t k = 0; k < g.adds.size(); ++k) {
        // Gives each ADD its own address, 0x10000 apart, so the check of chain.data can tell the
        // eighth result, at 0x170000, from the others.
        tarn_test::fake_data(g.adds[k], 0x100000 + 0x10000 * k);
    }
    g.expand(g.adds.back());
    // Copies the node structs before matching. The match describes the run through a chain tensor
    // of its own, and the comparison below shows that gathering the operands there did not write
    // to the graph's nodes.
    std::vector<nabla_tensor> before;
    for (int k = 0; k < g.g->n_nodes; ++k) {
        before.push_back(*g.g->nodes[k]);
    }
    const nabla_cuda_fusion_match m = g.match(g.adds[0]);
    ASSERT_EQ(m.kind, kind::binbcast_add);
    // n_fused counts the nodes after the first while chain_length counts the whole run, so eight
    // ADDs give 7 and 8.
    EXPECT_EQ(m.n_fused, 7);
    EXPECT_EQ(m.chain_length, 8);
    EXPECT_EQ(m.chain.src[0], g.adds[0]->src[0]);
    EXPECT_EQ(m.chain.src[1], g.adds[0]->src[1]);
    for (int j = 0; j < 7; ++j) {
        // The first ADD fills src[0] and src[1]. Each later one contributes only its second
        // operand, since its first is the previous sum: for j = 0, src[2] is the src[1] of
        // adds[1].
        EXPECT_EQ(m.chain.src[2 + j], g.adds[(size_t) j + 1]->src[1]) << j;
    }
    // The launch writes where the eighth ADD would have written, so the ninth finds its input in
    // the expected place.
    EXPECT_EQ(m.chain.data, g.adds[7]->data);
    // the graph stays byte-identical
    for (int k = 0; k < g.g->n_nodes; ++k) {
        EXPECT_EQ(std::memcmp(&before[(size_t) k], g.g->nodes[k], sizeof(nabla_tensor)), 0) << k;
    }
    // the ninth is left alone for the next call
    EXPECT_EQ(g.match(g.adds[8]).kind, kind::none);
}

// Calls the chain length function directly, so the rows are independent of switches and family
// decisions. A run may end on a node whose value is needed elsewhere, because that value is still
// written; it may not go on past one.
TEST(CudaFusion, ChainEnds) {
    struct row {
        const char * name;
        int n_adds;
        // Runs before the final expand because nodes enter the graph in the order they are
        // expanded. In the second row the extra SCALE pulls in the first two ADDs and lands
        // between adds[1] and adds[2].
        std::function<void(chain_graph &)> setup;   // after building, before expanding
        int start;
        int expect_length;   // 1: not fused
    };
    // Lengths count the ADDs taken. With adds[1] used twice the run is adds[0] and adds[1], so 2.
    // With adds[2] marked as an output it stops there, so 3. Starting at the last of three ADDs
    // leaves only that one, so 1.
    const row rows[] = {
        {"plain chain of four", 4, [](chain_graph &) {}, 0, 4},
        {"an intermediate used twice ends the run", 5,
         [](chain_graph & g) { g.expand(nabla_scale(g.c(), g.adds[1], 2.0f)); }, 0, 2},
        {"an output intermediate ends the run", 5, [](chain_graph & g) { nabla_set_output(g.adds[2]); }, 0, 3},
        {"a run past the graph's end is never taken", 3, [](chain_graph &) {}, 2, 1},
    };
    for (const row & r : rows) {
        chain_graph g(r.n_adds);
        r.setup(g);
        g.expand(g.adds.back());
        EXPECT_EQ(nabla_cuda_binbcast_chain_length(g.g, g.at(g.adds[(size_t) r.start])), r.expect_length) << r.name;
    }
    // the fourth operand a same-shape view of a wider tensor (other row stride)
    graph s;
    nabla_tensor * cur = s.act(32, 4);
    std::vector<nabla_tensor *> adds;
    for (int k = 0; k < 5; ++k) {
        nabla_tensor * operand = s.t2(32, 4);
        // The view has the shape of the other operands but takes its row stride from the 64-wide
        // tensor: 256 bytes against 128 for a dense row of 32 floats. Equal shapes are therefore
        // not enough for an operand to join.
        if (k == 3) {
            nabla_tensor * wide = s.t2(64, 4);
            operand = nabla_view_2d(s.c(), wide, 32, 4, wide->nb[1], 0);
        }
        cur = nabla_add(s.c(), cur, operand);
        adds.push_back(cur);
    }
    s.expand(cur);
    // The three ADDs before the odd operand still fuse; the fourth is left out together with what
    // follows it.
    EXPECT_EQ(nabla_cuda_binbcast_chain_length(s.g, s.at(adds[0])), 3);
    // an in-place intermediate is a view: the run ends after it
    graph v;
    // Builds the chain a0, a1, a2 with a1 written in place over a0. The expected length of 2
    // covers a0 and a1, and a2 stays outside even though its shapes and layouts would fit.
    nabla_tensor * x = v.act(32, 4);
    nabla_tensor * a0 = nabla_add(v.c(), x, v.t2(32, 4));
    nabla_tensor * a1 = nabla_add_inplace(v.c(), a0, v.t2(32, 4));
    nabla_tensor * a2 = nabla_add(v.c(), a1, v.t2(32, 4));
    v.expand(a2);
    EXPECT_EQ(nabla_cuda_binbcast_chain_length(v.g, v.at(a0)), 2);
}

// Exercises the graph helpers that the patterns rest on. The norm feeds both the MUL and a SCALE,
// so its use count is 2, and nothing reads the MUL, so its count is 0.
TEST(CudaFusion, UseCountsAndOpSequence) {
    graph g;
    nabla_tensor * x = g.act(16);
    nabla_tensor * n = nabla_rms_norm(g.c(), x, 1e-5f);
    nabla_tensor * m = nabla_mul(g.c(), n, g.t1(16));
    nabla_tensor * other = nabla_scale(g.c(), n, 2.0f);
    g.expand(m);
    g.expand(other);
    EXPECT_EQ(nabla_graph_node_uses(g.g, g.at(n)), 2);
    EXPECT_EQ(nabla_graph_node_uses(g.g, g.at(m)), 0);
    const nabla_op ops[2] = {NABLA_OP_RMS_NORM, NABLA_OP_MUL};
    // RMS_NORM followed by MUL is the right op sequence, but fusing it would leave the norm's own
    // result unwritten while the SCALE still reads it.
    EXPECT_FALSE(nabla_node_run_fusable(g.g, g.at(n), ops, 2));   // n is used twice
    // Begins at the graph's last node, where there is no second node left for a sequence of two
    // ops.
    EXPECT_FALSE(nabla_node_run_fusable(g.g, g.g->n_nodes - 1, ops, 2));
}

// ---------------------------------------------------------------------------------------------
// memory ranges
// ---------------------------------------------------------------------------------------------

TEST(CudaFusion, MemoryRanges) {
    // Each row places the output of a two-node run at a chosen address and asks whether writing it
    // could disturb what the run reads.
    struct row {
        const char * name;
        uintptr_t out_at;   // where the run's output lies
        // Lifts the overlap restriction for small inputs. The last two rows fix the limit: 8 rows
        // at the same address pass and 9 do not.
        bool routing;
        int64_t rows;
        bool disjoint;
    };
    // the run RMS_NORM(x) -> MUL(., w): x at 0x100000, the norm at 0x200000, w a leaf at 0x300000
    const row rows[] = {
        {"apart", 0x400000, false, 4, true},
        {"over the outside input", 0x100000, false, 4, false},
        {"over the run's intermediate", 0x200000, false, 4, true},
        {"over a leaf", 0x300000, false, 4, true},
        {"routing exempts an input of 8 rows", 0x100000, true, 8, true},
        {"routing with 9 rows", 0x100000, true, 9, false},
    };
    // Each tensor gets a made-up address, and the bases are 0x100000 apart. The largest input, 16
    // floats by 9 rows, takes 576 bytes, so two ranges meet only where a row of the table puts the
    // output on another tensor's base.
    for (const row & r : rows) {
        graph g;
        nabla_tensor * x = g.act(16, r.rows);
        nabla_tensor * n = nabla_rms_norm(g.c(), x, 1e-5f);
        nabla_tensor * w = g.t1(16);
        nabla_tensor * m = nabla_mul(g.c(), n, w);
        g.expand(m);
        tarn_test::fake_data(x, 0x100000);
        tarn_test::fake_data(n, 0x200000);
        tarn_test::fake_data(w, 0x300000);
        tarn_test::fake_data(m, r.out_at);
        const int out = g.at(m);
        // The 2 is the number of nodes in the run and the 1 the number of outputs, given as graph
        // indices through &out. An output over the run's own intermediate passes because the fused
        // launch never stores that value.
        EXPECT_EQ(nabla_cuda_fusion_ranges_disjoint(g.g, g.at(n), 2, &out, 1, r.routing), r.disjoint) << r.name;
    }
}

// ---------------------------------------------------------------------------------------------
// tails
// ---------------------------------------------------------------------------------------------

struct tail_row {
    // One pattern or near miss: a builder that fills the graph, and the kind and node count that a
    // match at the returned node must give.
    const char * name;
    // builds the run on g, returns its first node (the graph is expanded from the last)
    std::function<nabla_tensor *(graph &)> build;
    kind expect;
    // Nodes taken after the first, so a pair gives 1 and a refused run 0. View nodes inside the
    // run count as well.
    int n_fused;
};

// Builds up to five nodes in a row: RMS_NORM, MUL, ROPE, VIEW and SET_ROWS. Without the norm the
// run starts at the ROPE, and without the store it ends there. The returned node is where the
// match has to start.
nabla_tensor * rope_run(graph & g, int mode, bool store, bool with_norm) {
    nabla_tensor * x = g.act(64, 4);   // 4 tokens of 4 heads of 16
    nabla_tensor * first = nullptr;
    // The RESHAPE comes before the run's first node, so it is not part of any expected count.
    nabla_tensor * cur = nabla_reshape_3d(g.c(), x, 16, 4, 4);
    if (with_norm) {
        nabla_tensor * n = nabla_rms_norm(g.c(), cur, 1e-5f);
        first = n;
        cur = nabla_mul(g.c(), n, g.t1(16));
    }
    // Multi-section modes take four positions per token, so 4 tokens need 16 entries; the other
    // modes take one each, so 4.
    nabla_tensor * pos = g.t1((mode & NABLA_ROPE_TYPE_MROPE) ? 16 : 4, NABLA_TYPE_I32);
    nabla_tensor * r = nabla_rope_ext(g.c(), cur, pos, nullptr, 16, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    if (first == nullptr) {
        first = r;
    }
    nabla_tensor * last = r;
    if (store) {
        // Joins the 4 heads of 16 values back into one row of 64 per token, the width of a cache
        // row. This VIEW is a graph node between the ROPE and the SET_ROWS, which is why the
        // stored runs count one more node than they have computing ops.
        nabla_tensor * v = nabla_view_2d(g.c(), r, 64, 4, 64 * sizeof(float), 0);
        // The cache has 32 rows of F16 while the rotated values are F32, so the store converts as
        // it writes. The I64 leaf names the 4 rows that receive the tokens.
        nabla_tensor * cache = g.t2(64, 32, NABLA_TYPE_F16);
        last = nabla_set_rows(g.c(), cache, v, g.t1(4, NABLA_TYPE_I64));
    }
    g.expand(last);
    return first;
}

// The other factor is a leaf of the full shape, so the unary op is the only thing that differs
// between the rows using this builder. The unary node is returned because the run starts there.
nabla_tensor * unary_mul_run(graph & g, nabla_unary_op op) {
    nabla_tensor * x = g.act(32, 2);
    nabla_tensor * u = nabla_unary(g.c(), x, op);
    g.expand(nabla_mul(g.c(), u, g.t2(32, 2)));
    return u;
}

// Builds 30 * tanh(0.1 * x + bias). Only a zero bias makes the first node a plain scale, so the
// bias alone separates the accepted row from the refused one.
nabla_tensor * softcap_run(graph & g, float bias) {
    nabla_tensor * x = g.act(32, 2);
    nabla_tensor * s0 = nabla_scale_bias(g.c(), x, 0.1f, bias);
    g.expand(nabla_scale(g.c(), nabla_tanh(g.c(), s0), 30.0f));
    return s0;
}

// Rows that fail a longer pattern are not always left unfused: the multi-section rope keeps its
// norm and MUL as a pair and runs the rope by itself. Expected kinds therefore name the longest
// pattern that still applies.
TEST(CudaFusion, Tails) {
    const tail_row rows[] = {
        {"silu mul", [](graph & g) { return unary_mul_run(g, NABLA_UNARY_OP_SILU); }, kind::unary_mul, 1},
        {"sigmoid mul", [](graph & g) { return unary_mul_run(g, NABLA_UNARY_OP_SIGMOID); }, kind::unary_mul, 1},
        {"softplus mul", [](graph & g) { return unary_mul_run(g, NABLA_UNARY_OP_SOFTPLUS); }, kind::unary_mul, 1},
        {"gelu mul is not fused", [](graph & g) { return unary_mul_run(g, NABLA_UNARY_OP_GELU); }, kind::none, 0},
        {"relu sqr",
         [](graph & g) {
             nabla_tensor * r = nabla_relu(g.c(), g.act(32));
             g.expand(nabla_sqr(g.c(), r));
             return r;
         },
         kind::relu_sqr, 1},
        {"rms norm mul rope, mode 0", [](graph & g) { return rope_run(g, 0, false, true); }, kind::rms_norm_mul_rope,
         2},
        {"rms norm mul rope, neox", [](graph & g) { return rope_run(g, NABLA_ROPE_TYPE_NEOX, false, true); },
         kind::rms_norm_mul_rope, 2},
        {"rms norm mul rope, multi-section: only the norm and mul",
         [](graph & g) { return rope_run(g, NABLA_ROPE_TYPE_MROPE, false, true); }, kind::rms_norm_mul, 1},
        {"rms norm mul rope into rows", [](graph & g) { return rope_run(g, 0, true, true); },
         kind::rms_norm_mul_rope_set_rows, 4},
        {"rope into rows", [](graph & g) { return rope_run(g, NABLA_ROPE_TYPE_NEOX, true, false); },
         kind::rope_set_rows, 2},
        {"rope of another mode is not stored",
         [](graph & g) { return rope_run(g, NABLA_ROPE_TYPE_VISION, true, false); }, kind::none, 0},
        {"norm mul add",
         [](graph & g) {
             nabla_tensor * n = nabla_norm(g.c(), g.act(32, 2), 1e-5f);
             g.expand(nabla_add(g.c(), nabla_mul(g.c(), n, g.t1(32)), g.t1(32)));
             return n;
         },
         kind::norm_mul_add, 2},
        {"norm mul with a matrix weight is not fused",
         [](graph & g) {
             // The weight has one value per element and not one per column. The neighbouring row
             // that is accepted uses a vector of 32, so the weight's shape is what is tested.
             nabla_tensor * n = nabla_norm(g.c(), g.act(32, 2), 1e-5f);
             g.expand(nabla_mul(g.c(), n, g.t2(32, 2)));
             return n;
         },
         kind::none, 0},
        {"rms norm mul add",
         [](graph & g) {
             nabla_tensor * n = nabla_rms_norm(g.c(), g.act(32, 2), 1e-5f);
             // The weight is again a vector, but the addend here is a full 32 x 2 tensor, and the
             // three-node run is still taken.
             g.expand(nabla_add(g.c(), nabla_mul(g.c(), n, g.t1(32)), g.t2(32, 2)));
             return n;
         },
         kind::rms_norm_mul_add, 2},
        {"rms norm scale",
         [](graph & g) {
             nabla_tensor * n = nabla_rms_norm(g.c(), g.act(32, 2), 1e-5f);
             g.expand(nabla_scale(g.c(), n, 3.0f));
             return n;
         },
         kind::rms_norm_scale, 1},
        {"rms norm scale with a bias is not fused",
         [](graph & g) {
             nabla_tensor * n = nabla_rms_norm(g.c(), g.act(32, 2), 1e-5f);
             // A scale with a bias is still a SCALE node, so the op sequence matches and the
             // matcher has to look at the node's parameters to refuse it.
             g.expand(nabla_scale_bias(g.c(), n, 3.0f, 1.0f));
             return n;
         },
         kind::none, 0},
        {"softcap", [](graph & g) { return softcap_run(g, 0.0f); }, kind::softcap, 2},
        {"softcap with a scale bias is not fused", [](graph & g) { return softcap_run(g, 0.5f); }, kind::none, 0},
    };
    // A new graph for each row keeps earlier nodes from adding uses or neighbours to the run under
    // test.
    for (const tail_row & r : rows) {
        graph g;
        nabla_tensor * first = r.build(g);
        const nabla_cuda_fusion_match m = g.match(first);
        EXPECT_EQ(m.kind, r.expect) << r.name;
        EXPECT_EQ(m.n_fused, r.n_fused) << r.name;
    }
}

// Checks which tensors a match hands to the launch, since a right kind with a wrong slot would
// compute from or write to the wrong memory.
TEST(CudaFusion, TailTensors) {
    {
        graph g;
        nabla_tensor * first = rope_run(g, 0, true, true);
        const nabla_cuda_fusion_match m = g.match(first);
        const int i = g.at(first);
        ASSERT_EQ(m.kind, kind::rms_norm_mul_rope_set_rows);
        EXPECT_EQ(m.nodes[0], g.g->nodes[i]);
        EXPECT_EQ(m.nodes[1], g.g->nodes[i + 1]);
        EXPECT_EQ(m.nodes[2], g.g->nodes[i + 2]);
        // The slots hold the computing nodes only. Offset 3 from the start is the VIEW, so the
        // fourth slot is the SET_ROWS at offset 4, although n_fused counts the VIEW.
        EXPECT_EQ(m.nodes[3], g.g->nodes[i + 4]);
        EXPECT_EQ(m.nodes[3]->op, NABLA_OP_SET_ROWS);
    }
    {
        graph g;
        nabla_tensor * first = softcap_run(g, 0.0f);
        const nabla_cuda_fusion_match m = g.match(first);
        ASSERT_EQ(m.kind, kind::softcap);
        EXPECT_EQ(m.nodes[0], g.g->nodes[g.at(first) + 2]);   // the last SCALE is written
        // The first SCALE is passed next to the destination, because its source and factor are
        // needed once the three nodes run as one.
        EXPECT_EQ(m.nodes[1], first);
    }
}

// out = x + b sin^2(a x) as the audio decoders build it, and its near misses.
struct snake_case {
    // Each flag breaks a single condition and leaves the others as they are, so a refused row
    // points at the rule that refused it.
    bool add_other = false;        // the ADD adds another full-shaped tensor
    bool f16_gain = false;         // b is not F32
    bool full_freq = false;        // a has x's shape instead of one value per row
    bool sin_used_twice = false;   // the SIN also feeds a node outside the run
};

struct snake_run {
    nabla_tensor *x, *a, *b, *first, *out;
};

// Builds the five nodes MUL, SIN, SQR, MUL, ADD. By default x enters twice, through the first MUL
// and as the second operand of the ADD, and the pattern depends on both being the same tensor.
snake_run build_snake(graph & g, const snake_case & sc) {
    snake_run r{};
    r.x = g.act(64, 8);
    // With shape [1, 8] one frequency is broadcast over the 64 values of its row. The full-shaped
    // variant is still a valid MUL, so the graph builds and only the matcher can object.
    r.a = sc.full_freq ? g.t2(64, 8) : g.t2(1, 8);
    r.b = g.t2(1, 8, sc.f16_gain ? NABLA_TYPE_F16 : NABLA_TYPE_F32);
    r.first = nabla_mul(g.c(), r.x, r.a);
    nabla_tensor * sn = nabla_sin(g.c(), r.first);
    nabla_tensor * m1 = nabla_mul(g.c(), nabla_sqr(g.c(), sn), r.b);
    r.out = nabla_add(g.c(), m1, sc.add_other ? g.act(64, 8) : r.x);
    g.expand(r.out);
    // The extra reader is expanded after the run, so the five nodes stay next to each other and
    // only the use count of the SIN changes, from 1 to 2.
    if (sc.sin_used_twice) {
        g.expand(nabla_scale(g.c(), sn, 2.0f));
    }
    return r;
}

TEST(CudaFusion, Snake) {
    struct row {
        const char * name;
        snake_case sc;
        bool ok;
    };
    snake_case add_other, f16_gain, full_freq, sin_twice;
    add_other.add_other = true;
    f16_gain.f16_gain = true;
    full_freq.full_freq = true;
    sin_twice.sin_used_twice = true;
    const row rows[] = {
        {"x + b sin^2(a x)", {}, true},
        {"the ADD adds another tensor", add_other, false},
        {"an F16 gain", f16_gain, false},
        {"a frequency of x's shape", full_freq, false},
        {"the sine used outside the run", sin_twice, false},
    };
    for (const row & r : rows) {
        graph g;
        const snake_run s = build_snake(g, r.sc);
        const nabla_cuda_fusion_match m = g.match(s.first);
        if (!r.ok) {
            // A near miss only has to stay out of the snake pattern. Which other kind it might get
            // is not part of this test.
            EXPECT_NE(m.kind, kind::snake) << r.name;
            continue;
        }
        ASSERT_EQ(m.kind, kind::snake) << r.name;
        EXPECT_EQ(m.n_fused, 4) << r.name;
        EXPECT_EQ(g.at(s.first) + 4, g.at(s.out)) << r.name;
        // Slot order is input, frequency, gain, output. The intermediate results have no slot,
        // since the fused launch does not write them.
        EXPECT_EQ(m.nodes[0], s.x) << r.name;
        EXPECT_EQ(m.nodes[1], s.a) << r.name;
        EXPECT_EQ(m.nodes[2], s.b) << r.name;
        EXPECT_EQ(m.nodes[3], s.out) << r.name;
    }
}

// The hyper-connection post whose weights come from SCALE, SIGMOID, SCALE over the logits.
struct hc_post_run {
    // Keeps the two SCALE nodes and the post, because the match must point at exactly these. The
    // unary between them is not passed on.
    nabla_tensor *logits, *s1, *s2, *post;
};

// Builds post(3 * sigmoid(2 * logits + bias1)), or the same with tanh. The last two flags replace
// the unary or give it a second reader outside the run.
hc_post_run build_hc_post(graph & g, float bias1, bool tanh, bool sigmoid_used_twice) {
    hc_post_run r{};
    r.logits = nabla_scale(g.c(), g.t2(4, 3), 1.0f);
    r.s1 = nabla_scale_bias(g.c(), r.logits, 2.0f, bias1);
    nabla_tensor * u = tanh ? nabla_tanh(g.c(), r.s1) : nabla_sigmoid(g.c(), r.s1);
    r.s2 = nabla_scale(g.c(), u, 3.0f);
    // The scaled result is the post's third argument. The logits and the first argument come from
    // nodes ahead of the run, so the first SCALE, the unary, the second SCALE and the post lie in
    // a row.
    r.post = nabla_dsv4_hc_post(g.c(), g.act(16, 3), g.t3(16, 4, 3), r.s2, g.t3(4, 4, 3));
    g.expand(r.post);
    if (sigmoid_used_twice) {
        g.expand(nabla_scale(g.c(), u, 0.5f));
    }
    return r;
}

TEST(CudaFusion, HyperConnectionPostTail) {
    struct row {
        const char * name;
        float bias1;
        bool tanh;
        bool sigmoid_used_twice;
        kind expect;
    };
    // The third row shows two patterns that share a beginning: SCALE, TANH, SCALE already forms a
    // softcap, and the post is then left to run by itself.
    const row rows[] = {
        {"scale sigmoid scale into the post", 0.0f, false, false, kind::dsv4_hc_post},
        {"a scale with a bias is not fused", 0.5f, false, false, kind::none},
        {"tanh between the scales is a softcap, not the post", 0.0f, true, false, kind::softcap},
        {"the sigmoid used outside the run is not fused", 0.0f, false, true, kind::none},
    };
    for (const row & r : rows) {
        graph g;
        const hc_post_run h = build_hc_post(g, r.bias1, r.tanh, r.sigmoid_used_twice);
        const nabla_cuda_fusion_match m = g.match(h.s1);
        EXPECT_EQ(m.kind, r.expect) << r.name;
        // The slots are compared only when the post pattern was both expected and found; after a
        // wrong kind they would hold another pattern's tensors and add misleading failures.
        if (r.expect != kind::dsv4_hc_post || m.kind != r.expect) {
            continue;
        }
        EXPECT_EQ(m.n_fused, 3) << r.name;
        EXPECT_EQ(m.nodes[0], h.post) << r.name;
        EXPECT_EQ(m.nodes[1], h.s1) << r.name;
        EXPECT_EQ(m.nodes[2], h.s2) << r.name;
    }
}

// ---------------------------------------------------------------------------------------------
// gated FFN
// ---------------------------------------------------------------------------------------------

struct ffn {
    // The tensors of one gated block, kept so that a test can compare each launch argument by
    // pointer. wg and wu are the gate and up weights, and gate and up are their products with x.
    nabla_tensor * x = nullptr;
    nabla_tensor * wg = nullptr;
    nabla_tensor * wu = nullptr;
    nabla_tensor * gate = nullptr;
    nabla_tensor * up = nullptr;
    nabla_tensor * glu = nullptr;
};

// gate = wg x, up = wu x, glu(gate, up) as the feed-forward block builds it.
ffn build_ffn(graph & g, nabla_type wtype, int64_t n_ff, int64_t ncols,
              const std::function<nabla_tensor *(graph &, nabla_tensor *, nabla_tensor *)> & glu,
              nabla_type gate_type = NABLA_TYPE_COUNT) {
    ffn f;
    // The column count decides the family under the fakes: 1 column goes to mmvf or mmvq by weight
    // type, while 64 columns exceed both limits and leave only the tiles.
    f.x = g.act(256, ncols);
    // NABLA_TYPE_COUNT stands for no separate gate type, in which case both weights share wtype.
    f.wg = g.t2(256, n_ff, gate_type == NABLA_TYPE_COUNT ? wtype : gate_type);
    f.wu = g.t2(256, n_ff, wtype);
    // The gate product is the start of the run, followed by the up product and the unit, so a full
    // match reports 2 further nodes. Tests call match on f.gate for that reason.
    f.gate = nabla_mul_mat(g.c(), f.wg, f.x);
    f.up = nabla_mul_mat(g.c(), f.wu, f.x);
    f.glu = glu(g, f.gate, f.up);
    g.expand(f.glu);
    return f;
}

nabla_tensor * swiglu(graph & g, nabla_tensor * a, nabla_tensor * b) { return nabla_swiglu_split(g.c(), a, b); }

TEST(CudaFusion, GatedFfnUnits) {
    struct row {
        const char * name;
        std::function<nabla_tensor *(graph &, nabla_tensor *, nabla_tensor *)> glu;
        bool fused;
    };
    // All rows use the same F16 weights and a single column, which the fake mmvf accepts. The unit
    // alone decides, and of the units listed here swiglu, geglu and the clamped swiglu are fused.
    const row rows[] = {
        {"swiglu", swiglu, true},
        {"geglu", [](graph & g, nabla_tensor * a, nabla_tensor * b) { return nabla_geglu_split(g.c(), a, b); }, true},
        {"swiglu clamp",
         [](graph & g, nabla_tensor * a, nabla_tensor * b) { return nabla_swiglu_clamp_split(g.c(), a, b, 7.0f); },
         true},
        {"swapped swiglu",
         [](graph & g, nabla_tensor * a, nabla_tensor * b) {
             return nabla_glu_impl(g.c(), a, b, NABLA_GLU_OP_SWIGLU, true);
         },
         false},
        {"reglu", [](graph & g, nabla_tensor * a, nabla_tensor * b) { return nabla_reglu_split(g.c(), a, b); }, false},
        {"geglu erf", [](graph & g, nabla_tensor * a, nabla_tensor * b) { return nabla_geglu_erf_split(g.c(), a, b); },
         false},
        {"geglu quick",
         [](graph & g, nabla_tensor * a, nabla_tensor * b) { return nabla_geglu_quick_split(g.c(), a, b); }, false},
        {"gate and up swapped in the unit",
         [](graph & g, nabla_tensor * a, nabla_tensor * b) { return nabla_swiglu_split(g.c(), b, a); }, false},
    };
    for (const row & r : rows) {
        graph g;
        const ffn f = build_ffn(g, NABLA_TYPE_F16, 64, 1, r.glu);
        const nabla_cuda_fusion_match m = g.match(f.gate);
        if (!r.fused) {
            EXPECT_EQ(m.kind, kind::none) << r.name;
            continue;
        }
        ASSERT_EQ(m.kind, kind::mm_product) << r.name;
        EXPECT_EQ(m.mm_entry, entry::mmvf) << r.name;
        EXPECT_EQ(m.n_fused, 2) << r.name;
        // The launch is described from the up product: its weights are src0, the gate's weights go
        // in as an extra argument, and the destination is the unit's result because neither
        // product is stored.
        EXPECT_EQ(m.src0, f.wu);
        EXPECT_EQ(m.src1, f.x);
        EXPECT_EQ(m.ids, nullptr);
        EXPECT_EQ(m.dst, f.glu);
        EXPECT_EQ(m.args.gate, f.wg);
        EXPECT_EQ(m.args.glu_op, nabla_get_glu_op(f.glu));
        EXPECT_EQ(m.args.x_bias, nullptr);
        EXPECT_EQ(m.args.x_scale, nullptr);
        EXPECT_EQ(m.args.prec_src1, 0);
    }
}

TEST(CudaFusion, GatedFfnWeightsMustMatch) {
    {
        graph g;
        // Both types are float types that the fake mmvf accepts on their own, so the refusal comes
        // from comparing the gate's weights with the up weights.
        const ffn f = build_ffn(g, NABLA_TYPE_F16, 64, 1, swiglu, NABLA_TYPE_F32);
        EXPECT_EQ(g.match(f.gate).kind, kind::none);
    }
    {
        // gate weights a same-shape view with another row stride
        graph g;
        ffn f;
        f.x = g.act(256, 1);
        // Rows of the wide tensor are 1024 bytes apart, against 512 for the dense F16 weights of
        // 256 values. The view has the same type and shape as wu, which leaves the stride as the
        // only difference.
        nabla_tensor * wide = g.t2(512, 64, NABLA_TYPE_F16);
        f.wg = nabla_view_2d(g.c(), wide, 256, 64, wide->nb[1], 0);
        f.wu = g.t2(256, 64, NABLA_TYPE_F16);
        f.gate = nabla_mul_mat(g.c(), f.wg, f.x);
        f.up = nabla_mul_mat(g.c(), f.wu, f.x);
        f.glu = nabla_swiglu_split(g.c(), f.gate, f.up);
        g.expand(f.glu);
        // Asks the pair test directly as well as through the matcher, so a failure shows whether
        // the rule or the matcher around it changed.
        EXPECT_FALSE(nabla_cuda_fused_ffn_up_gate(f.up, f.gate, f.glu, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(g.match(f.gate).kind, kind::none);
    }
}

TEST(CudaFusion, GatedFfnToTheQuantizedTiles) {
    struct row {
        const char * name;
        float sig_scale, limit;
        int64_t n_ff;
        bool wave;
        entry expect;
    };
    // Only the first row meets all the conditions. 256 rows are two times 128, while 192 leaves a
    // remainder of 64. The wave row changes nothing in the graph and only makes the fake occupancy
    // test say no.
    const row rows[] = {
        {"oai constants", 1.702f, 7.0f, 256, true, entry::mmq},
        {"another sigmoid scale", 1.5f, 7.0f, 256, true, entry::none},
        {"another limit", 1.702f, 6.0f, 256, true, entry::none},
        {"rows not a multiple of 128", 1.702f, 7.0f, 192, true, entry::none},
        {"waves not filled", 1.702f, 7.0f, 256, false, entry::none},
    };
    for (const row & r : rows) {
        graph g;
        const ffn f = build_ffn(g, NABLA_TYPE_Q4_K, r.n_ff, 64, [&](graph & gg, nabla_tensor * a, nabla_tensor * b) {
            return nabla_swiglu_oai(gg.c(), a, b, r.sig_scale, r.limit);
        });
        // Marks the second source of both products, the activations, with the precision that must
        // come back in args.prec_src1. It is set on the finished nodes, so it has to happen before
        // the match.
        nabla_set_src_prec(f.up, NABLA_PREC_Q8, 1);
        nabla_set_src_prec(f.gate, NABLA_PREC_Q8, 1);
        // Set here and not earlier because the graph constructor above has just reset fam.
        fam.mmq = true;
        fam.wave = r.wave;
        const nabla_cuda_fusion_match m = g.match(f.gate);
        EXPECT_EQ(m.mm_entry, r.expect) << r.name;
        if (r.expect == entry::mmq) {
            EXPECT_EQ(m.n_fused, 2);
            EXPECT_EQ(m.dst, f.glu);
            EXPECT_EQ(m.args.gate, f.wg);
            EXPECT_EQ(m.args.prec_src1, NABLA_PREC_Q8);
            // For this unit the parameter passed to the launch is the limit, here 7.0; the sigmoid
            // scale is only checked.
            EXPECT_EQ(m.args.glu_param, 7.0f);
        }
    }
}

// The tile units without a fused gate leave a gated pair of their weights to two products.
TEST(CudaFusion, GatedFfnOfTileTypesWithoutAGate) {
    struct row {
        const char * name;
        nabla_type wtype;
        entry expect;
    };
    const row rows[] = {
        {"q4_K fuses (the gated tiles)", NABLA_TYPE_Q4_K, entry::mmq},
        {"q4_1", NABLA_TYPE_Q4_1, entry::none},
        {"q1_0", NABLA_TYPE_Q1_0, entry::none},
        {"q2_0", NABLA_TYPE_Q2_0, entry::none},
    };
    for (const row & r : rows) {
        graph g;
        const ffn f = build_ffn(g, r.wtype, 256, 64, swiglu);
        // The fakes now accept a tile product of any type with full waves. The rows that expect
        // none can therefore only be stopped by the fusion rule for the weight type.
        fam.mmq = true;
        fam.wave = true;
        const nabla_cuda_fusion_match m = g.match(f.gate);
        EXPECT_EQ(m.mm_entry, r.expect) << r.name;
        EXPECT_EQ(m.n_fused, r.expect == entry::none ? 0 : 2) << r.name;
    }
}

// The gate goes into the tiles exactly for the weight types the gated launcher table has rows of,
// for every type there is: the fusion rule, the product match and the width dispatch's key all give
// the table's answer (no type switch of their own to drift from it).
TEST(CudaFusion, GateFusionOfEveryTypeIsTheGatedTablesAnswer) {
    int fused_types = 0;
    for (int i = 0; i < NABLA_TYPE_COUNT; ++i) {
        const nabla_type t = (nabla_type) i;
        // Keeps the quantized types and the three float types that occur as weights; other entries
        // of the enum, such as integer types, are skipped.
        const bool weights =
            nabla_is_quantized(t) || t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16;
        // The zero size and block checks come before the modulo, so a removed type cannot cause a
        // division by zero. With blocks of 32 values a row of 256 holds 8 of them and the type is
        // tested.
        if (!weights || nabla_type_size(t) == 0 || nabla_blck_size(t) <= 0 || 256 % nabla_blck_size(t) != 0) {
            continue;   // no weight type, a removed one or one whose blocks do not tile a 256-value row
        }
        SCOPED_TRACE(nabla_type_name(t));
        // The launcher table is the reference. A null launcher means there is no gated kernel for
        // the type, and the checks below must then all refuse the gate.
        const bool table = nabla_cuda_mmq_gated_launcher(t, 8) != nullptr;
        fused_types += table;
        graph g;
        const ffn f = build_ffn(g, t, 256, 64, swiglu);
        fam.mmq = true;
        fam.wave = true;
        EXPECT_EQ(nabla_cuda_mmq_fusion_ok(f.up, f.gate, f.glu, nullptr, nullptr, g.dev, fakes), table);
        EXPECT_EQ(nabla_cuda_mmq_fuses_gate(t), table);
        EXPECT_EQ(g.match(f.gate).mm_entry == entry::mmq, table);
        if (table) {
            // Builds just enough arguments for the width dispatch to form a key. The gate only has
            // to be a non-null pointer, and the made-up address is not meant to be read.
            mmq_launch_args args{};
            args.J_best = 64;
            args.fusion.gate = (const void *) 0x1000;
            EXPECT_TRUE(nabla_cuda_mmq_case_key(t, false, NABLA_PREC_Q8, args).has_fusion);
        }
    }
    // Pins the size of the table. The checks in the loop compare answers with each other, so an
    // empty table would satisfy them all; this count also fails when a row is added or removed.
    EXPECT_EQ(fused_types, 6);   // q8_0, q4_K, q5_K, q6_K, iq4_xs, nvfp4
}

// The weights' one-value scales go into a fused gate only where the tile's epilogue applies them
// (nvfp4); q8_0's would drop them.
TEST(CudaFusion, ScaledGateFusesOnlyWhereTheEpilogueScales) {
    for (nabla_type t : {NABLA_TYPE_NVFP4, NABLA_TYPE_Q8_0}) {
        SCOPED_TRACE(nabla_type_name(t));
        graph g;
        nabla_tensor * x = g.act(256, 64);
        nabla_tensor * gate = nabla_mul_mat(g.c(), g.t2(256, 256, t), x);
        nabla_tensor * up = nabla_mul_mat(g.c(), g.t2(256, 256, t), x);
        // Puts a one-value MUL between each product and the unit. The test function receives both
        // MUL nodes, so it can see that the unit's inputs are scaled products and not the products
        // themselves.
        nabla_tensor * gs = nabla_mul(g.c(), gate, g.t1(1));
        nabla_tensor * us = nabla_mul(g.c(), up, g.t1(1));
        nabla_tensor * glu = nabla_swiglu_split(g.c(), gs, us);
        g.expand(glu);
        fam.mmq = true;
        fam.wave = true;
        EXPECT_EQ(nabla_cuda_mmq_glu_fusion_ok(up, gate, glu, g.dev, us, gs, fakes), t == NABLA_TYPE_NVFP4);
        // The same products under a unit without scales must pass for both types. This shows that
        // q8_0 was refused above because of the scales and not because of its type or shape.
        EXPECT_TRUE(nabla_cuda_mmq_glu_fusion_ok(up, gate, nabla_swiglu_split(g.c(), gate, up), g.dev, nullptr, nullptr,
                                                 fakes));
    }
}

TEST(CudaFusion, GatedFfnLaunchPerDevice) {
    // this build's own family decisions
    struct row {
        const char * name;
        nabla_type wtype;
        int cc;
        int64_t ncols;
        entry expect;
    };
    const row rows[] = {
        {"f16 weights, one column", NABLA_TYPE_F16, 890, 1, entry::mmvf},
        {"f32 weights, one column, old device", NABLA_TYPE_F32, 610, 1, entry::mmvf},
        {"f16 weights, two columns", NABLA_TYPE_F16, 890, 2, entry::none},
        {"q4_0 weights, one column", NABLA_TYPE_Q4_0, 890, 1, entry::mmvq},
        {"q4_0 weights, below cc 700", NABLA_TYPE_Q4_0, 610, 1, entry::none},
        {"q4_0 weights, 64 columns (no tile family in this build)", NABLA_TYPE_Q4_0, 1200, 64, entry::none},
    };
    for (const row & r : rows) {
        graph g;
        // With no table in the environment the matcher uses the build's own decisions, so fam has
        // no influence on these rows.
        g.env.decisions = nullptr;
        // The device is replaced before matching because the rows differ by cc: F32 weights still
        // fuse at cc 610, while q4_0 weights need at least 700.
        g.dev = device(r.cc);
        const ffn f = build_ffn(g, r.wtype, 64, r.ncols, swiglu);
        const nabla_cuda_fusion_match m = g.match(f.gate);
        EXPECT_EQ(m.mm_entry, r.expect) << r.name;
        EXPECT_EQ(m.n_fused, r.expect == entry::none ? 0 : 2) << r.name;
    }
}

// Each product is followed by an ADD of a vector with one bias per output row, 64 here. The run is
// MUL_MAT, ADD, MUL_MAT, ADD and the unit, five nodes, so n_fused is 4.
TEST(CudaFusion, BiasedGatedFfn) {
    graph g;
    nabla_tensor * x = g.act(256, 1);
    nabla_tensor * wg = g.t2(256, 64, NABLA_TYPE_Q8_0);
    nabla_tensor * wu = g.t2(256, 64, NABLA_TYPE_Q8_0);
    nabla_tensor * bg = g.t1(64);
    nabla_tensor * bu = g.t1(64);
    nabla_tensor * gate = nabla_mul_mat(g.c(), wg, x);
    nabla_tensor * gate_b = nabla_add(g.c(), gate, bg);
    nabla_tensor * up = nabla_mul_mat(g.c(), wu, x);
    nabla_tensor * up_b = nabla_add(g.c(), up, bu);
    nabla_tensor * glu = nabla_swiglu_split(g.c(), gate_b, up_b);
    g.expand(glu);
    const nabla_cuda_fusion_match m = g.match(gate);
    ASSERT_EQ(m.mm_entry, entry::mmvq);
    EXPECT_EQ(m.n_fused, 4);
    EXPECT_EQ(m.src0, wu);
    EXPECT_EQ(m.dst, glu);
    EXPECT_EQ(m.args.gate, wg);
    // The launch treats up as the main product, so x_bias is the up bias and gate_bias the gate's.
    // Exchanging the two would still run and give wrong values.
    EXPECT_EQ(m.args.x_bias, bu);
    EXPECT_EQ(m.args.gate_bias, bg);
}

// The same five-node shape with a MUL by a single value in place of each ADD. F8_E4M3 weights
// count as float for the fakes, so the launch goes to mmvf.
TEST(CudaFusion, ScaledGatedFfn) {
    graph g;
    nabla_tensor * x = g.act(256, 1);
    nabla_tensor * wg = g.t2(256, 64, NABLA_TYPE_F8_E4M3);
    nabla_tensor * wu = g.t2(256, 64, NABLA_TYPE_F8_E4M3);
    nabla_tensor * sg = g.t1(1);
    nabla_tensor * su = g.t1(1);
    nabla_tensor * gate = nabla_mul_mat(g.c(), wg, x);
    nabla_tensor * gate_s = nabla_mul(g.c(), gate, sg);
    nabla_tensor * up = nabla_mul_mat(g.c(), wu, x);
    nabla_tensor * up_s = nabla_mul(g.c(), up, su);
    nabla_tensor * glu = nabla_swiglu_split(g.c(), gate_s, up_s);
    g.expand(glu);
    const nabla_cuda_fusion_match m = g.match(gate);
    ASSERT_EQ(m.mm_entry, entry::mmvf);
    EXPECT_EQ(m.n_fused, 4);
    EXPECT_EQ(m.src0, wu);
    EXPECT_EQ(m.dst, glu);
    EXPECT_EQ(m.args.gate, wg);
    EXPECT_EQ(m.args.x_scale, su);
    EXPECT_EQ(m.args.gate_scale, sg);
}

// ---------------------------------------------------------------------------------------------
// scaled and biased products
// ---------------------------------------------------------------------------------------------

TEST(CudaFusion, ScaledProducts) {
    // Follows the order in which a scaled product looks for a launch. With mmvf on, the f8 product
    // goes there; with it off, the dedicated FP8 product takes it; precision 10 closes that path
    // too and nothing is left.
    struct row {
        const char * name;
        nabla_type wtype;
        int64_t scale_elems;
        int32_t prec;
        families f;
        kind expect;
        entry expect_entry;
    };
    families mmvf_off;
    mmvf_off.mmvf = false;
    // Turns mmvq off and the tiles on, so the nvfp4 product has to fall through to the next
    // family.
    families tiles;
    tiles.mmvq = false;
    tiles.mmq = true;
    const row rows[] = {
        {"f8 weights, mmvf", NABLA_TYPE_F8_E4M3, 1, 0, families{}, kind::mm_product, entry::mmvf},
        {"f8 weights, FP8 product", NABLA_TYPE_F8_E4M3, 1, 0, mmvf_off, kind::fp8_scaled, entry::none},
        {"f8 weights, precision 10 skips the FP8 product", NABLA_TYPE_F8_E4M3, 1, 10, mmvf_off, kind::none,
         entry::none},
        {"nvfp4 weights, mmvq applies", NABLA_TYPE_NVFP4, 1, 0, families{}, kind::mm_product, entry::mmvq},
        {"nvfp4 weights, tiles when mmvq does not apply", NABLA_TYPE_NVFP4, 1, 0, tiles, kind::mm_product, entry::mmq},
        {"a two-element scale", NABLA_TYPE_NVFP4, 2, 0, families{}, kind::none, entry::none},
        {"q4_k weights", NABLA_TYPE_Q4_K, 1, 0, families{}, kind::none, entry::none},
    };
    for (const row & r : rows) {
        graph g;
        nabla_tensor * x = g.act(256, 1);
        nabla_tensor * w = g.t2(256, 64, r.wtype);
        nabla_tensor * s = g.t1(r.scale_elems);
        nabla_tensor * p = nabla_mul_mat(g.c(), w, x);
        nabla_set_src_prec(p, r.prec, 1);
        nabla_tensor * mul = nabla_mul(g.c(), p, s);
        g.expand(mul);
        // The row's families replace the defaults as a whole, after the constructor's reset and
        // before the match reads them.
        fam = r.f;
        const nabla_cuda_fusion_match m = g.match(p);
        EXPECT_EQ(m.kind, r.expect) << r.name;
        EXPECT_EQ(m.mm_entry, r.expect_entry) << r.name;
        if (r.expect != kind::none) {
            EXPECT_EQ(m.n_fused, 1) << r.name;
            // The launch writes the result of the MUL, since the unscaled product is no longer
            // stored.
            EXPECT_EQ(m.dst, mul) << r.name;
            EXPECT_EQ(m.src0, w) << r.name;
        }
        if (r.expect == kind::mm_product) {
            EXPECT_EQ(m.args.x_scale, s) << r.name;
            EXPECT_EQ(m.args.gate, nullptr) << r.name;
        }
        if (r.expect == kind::fp8_scaled) {
            // The FP8 path carries its scale in a field of its own and not in args.x_scale,
            // because it does not go through the matrix product entries.
            EXPECT_EQ(m.fp8_scale, s);
            // when the FP8 product declines, the match without it
            const nabla_cuda_fusion_match again = nabla_cuda_fusion_match_at(g.g, g.at(p), g.env, true);
            EXPECT_EQ(again.kind, kind::none);
        }
    }
}

TEST(CudaFusion, ProductPlusBias) {
    struct row {
        const char * name;
        int64_t ncols;
        bool fused;
    };
    // The fake mmvf accepts both column counts, so the refusal of the second row comes from the
    // rule that a fused bias needs a product with a single column.
    const row rows[] = {{"n x 1 product", 1, true}, {"n x 2 product", 2, false}};
    for (const row & r : rows) {
        graph g;
        fam.mmvf = true;
        // mmvf takes up to 8 columns; the shape rule alone decides
        nabla_tensor * x = g.act(256, r.ncols);
        nabla_tensor * w = g.t2(256, 64, NABLA_TYPE_F16);
        nabla_tensor * b = g.t1(64);
        nabla_tensor * p = nabla_mul_mat(g.c(), w, x);
        nabla_tensor * add = nabla_add(g.c(), p, b);
        g.expand(add);
        const nabla_cuda_fusion_match m = g.match(p);
        if (!r.fused) {
            EXPECT_EQ(m.kind, kind::none) << r.name;
            continue;
        }
        ASSERT_EQ(m.mm_entry, entry::mmvf) << r.name;
        EXPECT_EQ(m.n_fused, 1);
        // Writing to the ADD's result is what makes the fusion complete; the bias goes along as
        // x_bias and the gate stays null.
        EXPECT_EQ(m.dst, add);
        EXPECT_EQ(m.args.x_bias, b);
        EXPECT_EQ(m.args.gate, nullptr);
    }
}

// Each call breaks one precondition of the helpers, and the expected text names the assertion, so
// a failure at a different check does not pass for the right one.
TEST(CudaFusion, FatalAssertions) {
    graph g;
    nabla_tensor * x = g.act(256, 1);
    nabla_tensor * p = nabla_mul_mat(g.c(), g.t2(256, 64, NABLA_TYPE_F16), x);
    nabla_tensor * add = nabla_add(g.c(), p, g.t1(64));
    nabla_tensor * glu = nabla_swiglu_split(g.c(), p, p);
    // The helper accepts ADD or ADD_ID as the bias op. With MUL it has to stop, even though the
    // node passed in is a proper ADD on the product.
    tarn_test::expect_fatal([&] { (void) nabla_cuda_bias_of(add, p, NABLA_OP_MUL); },
                            tarn_test::assert_text("bias_op == NABLA_OP_ADD_ID"));
    nabla_tensor * ids = g.t2(2, 1, NABLA_TYPE_I32);
    // The ADD_ID is built over an unrelated tensor, so its first source is not p. The op is right
    // and only the link between the two nodes is wrong.
    nabla_tensor * add_id = nabla_add_id(g.c(), g.t3(64, 2, 1), g.t2(64, 4), ids);
    tarn_test::expect_fatal([&] { (void) nabla_cuda_bias_of(add_id, p, NABLA_OP_ADD_ID); },
                            tarn_test::assert_text("bias_node->src[0] == mul_node"));
    tarn_test::expect_fatal(
        [&] { (void) nabla_cuda_fused_ffn_up_gate(p, nullptr, glu, nullptr, nullptr, nullptr, nullptr); },
        tarn_test::assert_text("ffn_up && ffn_gate && glu"));
}

// ---------------------------------------------------------------------------------------------
// mixture of experts
// ---------------------------------------------------------------------------------------------

// experts [d, n, T] (an expert product's result), weights [1, n, T]; the sum over the n experts per
// token as the expert block builds it: views of each expert's rows and ADDs.
struct weighted_sum {
    nabla_tensor * experts = nullptr;
    // Stays null when the sum has no expert scale, and the match must report null for it as well.
    nabla_tensor * scale = nullptr;
    nabla_tensor * weights = nullptr;
    // The start of the run: the MUL by the expert scale if there is one, otherwise the MUL by the
    // weights.
    nabla_tensor * first = nullptr;
    nabla_tensor * out = nullptr;
};

// Emits one or two MULs, then n views, then n - 1 ADDs. The repeated expand calls fix this order,
// and the matcher relies on it because it reads the run as consecutive nodes.
weighted_sum build_weighted_sum(graph & g, int64_t n, bool with_scale) {
    weighted_sum w;
    const int64_t d = 32;
    const int64_t T = 3;
    // A SCALE by 1 makes the experts the result of a node, so they count as an outside input that
    // the sum must not overwrite.
    w.experts = nabla_scale(g.c(), g.t3(d, n, T), 1.0f);
    w.weights = g.t3(1, n, T);
    nabla_tensor * cur = w.experts;
    if (with_scale) {
        w.scale = g.t3(1, n, T);
        cur = nabla_mul(g.c(), cur, w.scale);
        w.first = cur;
    }
    cur = nabla_mul(g.c(), cur, w.weights);
    if (!with_scale) {
        w.first = cur;
    }
    g.expand(cur);
    // the views are ordered together, the additions after them
    std::vector<nabla_tensor *> views;
    for (int64_t k = 0; k < n; ++k) {
        // View k picks expert k for all tokens: it starts k rows in and steps by a whole token.
        // With n = 2 a row is 128 bytes and a token 256, so view 1 reads at 128, 384 and 640.
        views.push_back(nabla_view_2d(g.c(), cur, d, T, cur->nb[2], (size_t) k * cur->nb[1]));
        g.expand(views.back());
    }
    // With one expert no ADD follows and the sum is the view itself, which is the case the tests
    // expect to be refused.
    nabla_tensor * sum = views[0];
    for (int64_t k = 1; k < n; ++k) {
        sum = nabla_add(g.c(), sum, views[(size_t) k]);
        g.expand(sum);
    }
    w.out = sum;
    g.expand(sum);
    return w;
}

TEST(CudaFusion, ExpertWeightedSum) {
    struct row {
        int64_t n;
        bool with_scale;
        bool ok;
    };
    // The limits are tested from both sides: 2 and 15 experts are accepted, 1 and 16 are not. The
    // expert scale changes the run's length but not these limits.
    const row rows[] = {{2, false, true},  {15, false, true},  {2, true, true},  {15, true, true},
                        {1, false, false}, {16, false, false}, {16, true, false}};
    for (const row & r : rows) {
        graph g;
        const weighted_sum w = build_weighted_sum(g, r.n, r.with_scale);
        nabla_cuda_moe_weighted_sum m;
        const bool ok = nabla_cuda_moe_weighted_sum_match(g.g, g.at(w.first), &m);
        EXPECT_EQ(ok, r.ok) << r.n << " " << r.with_scale;
        if (!ok || !r.ok) {
            continue;
        }
        EXPECT_EQ(m.experts, w.experts);
        EXPECT_EQ(m.weights, w.weights);
        EXPECT_EQ(m.expert_scale, w.scale);
        EXPECT_EQ(m.out, w.out);
        // Counts the MULs, n views and n - 1 ADDs, with the first node included. Two experts
        // without a scale give 1 + 2 + 1 = 4, and fifteen with one give 2 + 15 + 14 = 31.
        EXPECT_EQ(m.run_length, (int) (2 * r.n) + (r.with_scale ? 2 : 1) - 1);
        EXPECT_EQ(g.at(w.first) + m.run_length - 1, g.at(w.out));
    }
}

TEST(CudaFusion, ExpertWeightedSumMatched) {
    struct row {
        const char * name;
        int64_t n;
        bool with_scale;
        // Chooses what the final sum overlaps. Writing over the experts would destroy values still
        // to be read, while the first MUL's result is not stored by the fused launch, so its
        // memory may be reused.
        int out_over;   // 0: apart; 1: over the experts (an outside input); 2: over the first MUL
        bool ok;
    };
    const row rows[] = {
        {"2 experts", 2, false, 0, true},
        {"15 experts with the expert scale", 15, true, 0, true},
        {"1 expert", 1, false, 0, false},
        {"16 experts", 16, true, 0, false},
        {"the sum over the expert outputs", 4, false, 1, false},
        {"the sum over the run's own product", 4, true, 2, true},
    };
    static float memory[4096];
    for (const row & r : rows) {
        graph g;
        const weighted_sum w = build_weighted_sum(g, r.n, r.with_scale);
        // The experts of 4 by 3 rows take 384 floats and the first product starts at float 1024,
        // so these two do not touch and the sum meets only the one the row chose.
        if (r.out_over != 0) {
            w.experts->data = memory;
            w.first->data = memory + 1024;
            w.out->data = r.out_over == 1 ? w.experts->data : w.first->data;
        }
        const nabla_cuda_fusion_match m = g.match(w.first);
        if (!r.ok) {
            EXPECT_NE(m.kind, kind::moe_weighted_sum) << r.name;
            continue;
        }
        ASSERT_EQ(m.kind, kind::moe_weighted_sum) << r.name;
        // n_fused leaves out the first node, unlike run_length in the previous test, so adding it
        // to the start gives the index of the last ADD.
        EXPECT_EQ(g.at(w.first) + m.n_fused, g.at(w.out)) << r.name;
        EXPECT_EQ(m.nodes[0], w.experts) << r.name;
        // Null in rows without an expert scale; the slot is kept so that weights and output do not
        // change position.
        EXPECT_EQ(m.nodes[1], w.scale) << r.name;
        EXPECT_EQ(m.nodes[2], w.weights) << r.name;
        EXPECT_EQ(m.nodes[3], w.out) << r.name;
    }
}

// The routed gated FFN of an expert layer and the shared expert's over the same activations.
struct shared_expert {
    // The activations both blocks use. The routed products read them through a RESHAPE or VIEW,
    // the shared ones directly.
    nabla_tensor * x = nullptr;
    nabla_tensor * wg = nullptr;
    nabla_tensor * wu = nullptr;
    nabla_tensor * ids = nullptr;
    nabla_tensor * gate = nullptr;
    nabla_tensor * up = nullptr;
    nabla_tensor * glu = nullptr;
    // The s_ members belong to the shared expert, which has plain matrices and no ids; the members
    // above belong to the routed block.
    nabla_tensor * s_wg = nullptr;
    nabla_tensor * s_wu = nullptr;
    nabla_tensor * s_glu = nullptr;
};

struct weights_buffer {
    // Declared before the buffer because members are initialised in order and the allocation needs
    // the buffer type. It is also destroyed after the destructor body has freed the buffer.
    tarn_test::fake_buft buft{tarn_test::fake_buft_config{}};
    nabla_backend_buffer_t buffer = nabla_backend_buft_alloc_buffer(buft.get(), 4096);
    // The usage mark is what makes a tensor placed in this buffer count as a weight. Tests declare
    // this object ahead of the graph, so it outlives the tensors that point at it.
    weights_buffer() { nabla_backend_buffer_set_usage(buffer, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS); }
    ~weights_buffer() { nabla_backend_buffer_free(buffer); }
};

// The routed activations as a RESHAPE of the token, or (view) as the expert block's VIEW of it.
shared_expert build_shared_expert(graph & g, nabla_backend_buffer_t buffer, bool view = false) {
    shared_expert s;
    // Rows of 256 values, 64 outputs, 4 experts and 2 of them chosen for the single token.
    const int64_t d = 256, f = 64, E = 4, k = 2;
    s.x = g.act(d, 1);
    s.wg = g.t3(d, f, E, NABLA_TYPE_Q4_0);
    s.wu = g.t3(d, f, E, NABLA_TYPE_Q4_0);
    s.wu->buffer = buffer;
    s.ids = g.t2(k, 1, NABLA_TYPE_I32);
    nabla_tensor * xr =
        view ? nabla_view_3d(g.c(), s.x, d, 1, 1, s.x->nb[1], s.x->nb[1], 0) : nabla_reshape_3d(g.c(), s.x, d, 1, 1);
    s.gate = nabla_mul_mat_id(g.c(), s.wg, xr, s.ids);
    s.up = nabla_mul_mat_id(g.c(), s.wu, xr, s.ids);
    s.glu = nabla_swiglu_split(g.c(), s.gate, s.up);
    // The routed block enters the graph first and the shared one right after it. Both together are
    // gate, up, unit, gate, up, unit, and the combined match needs the six nodes in this order.
    g.expand(s.glu);
    s.s_wg = g.t2(d, f, NABLA_TYPE_Q4_0);
    s.s_wu = g.t2(d, f, NABLA_TYPE_Q4_0);
    // Uses s.x itself and not the reshaped tensor, so the matcher has to recognise that both
    // blocks read the same rows through different tensors.
    nabla_tensor * sg = nabla_mul_mat(g.c(), s.s_wg, s.x);
    nabla_tensor * su = nabla_mul_mat(g.c(), s.s_wu, s.x);
    s.s_glu = nabla_swiglu_split(g.c(), sg, su);
    g.expand(s.s_glu);
    return s;
}

TEST(CudaFusion, RoutedAndSharedExperts) {
    weights_buffer wb;
    graph g;
    const shared_expert s = build_shared_expert(g, wb.buffer);
    const nabla_cuda_fusion_match m = g.match(s.gate);
    ASSERT_EQ(m.kind, kind::shared_expert_ffn);
    EXPECT_EQ(m.mm_entry, entry::mmvq);
    // Six nodes are taken: three of the routed block and three of the shared one.
    EXPECT_EQ(m.n_fused, 5);
    EXPECT_EQ(m.src0, s.wu);
    EXPECT_EQ(m.ids, s.ids);
    // One launch has two results: the routed unit is the main destination, and the shared unit's
    // result goes to shared_dst.
    EXPECT_EQ(m.dst, s.glu);
    EXPECT_EQ(m.args.gate, s.wg);
    EXPECT_EQ(m.args.shared_up, s.s_wu);
    EXPECT_EQ(m.args.shared_gate, s.s_wg);
    EXPECT_EQ(m.args.shared_dst, s.s_glu);
    EXPECT_EQ(m.args.glu_op, NABLA_GLU_OP_SWIGLU);

    // while concurrent regions are recorded the routed FFN is fused alone
    g.env.concurrent_regions = true;
    // The same graph and start node, with only the environment changed. The match falls back to
    // the routed gate, up and unit, and the shared expert's three nodes are left for a match of
    // their own.
    const nabla_cuda_fusion_match alone = g.match(s.gate);
    EXPECT_EQ(alone.kind, kind::mm_product);
    EXPECT_EQ(alone.n_fused, 2);
    EXPECT_EQ(alone.args.shared_up, nullptr);
}

// The expert block's VIEW of the token as the routed activations: the same rows, the same fusion.
TEST(CudaFusion, RoutedAndSharedExpertsOverTheBlocksView) {
    weights_buffer wb;
    graph g;
    const shared_expert s = build_shared_expert(g, wb.buffer, true);
    const nabla_cuda_fusion_match m = g.match(s.gate);
    ASSERT_EQ(m.kind, kind::shared_expert_ffn);
    EXPECT_EQ(m.n_fused, 5);
    EXPECT_EQ(m.args.shared_dst, s.s_glu);
}

TEST(CudaFusion, PerExpertScaledProduct) {
    // the per-expert scale gathered by the expert ids: RESHAPE, REPEAT, GET_ROWS, then MUL
    struct row {
        const char * name;
        int64_t scale_elems;
        bool fused;
    };
    // The product has 4 experts. With only 3 scales an id of 3 would have no scale to fetch, so
    // the short vector is refused.
    const row rows[] = {{"one scale per expert", 4, true}, {"a scale short of the experts", 3, false}};
    weights_buffer wb;
    for (const row & r : rows) {
        graph g;
        const int64_t d = 256, f = 64, E = 4, k = 2;
        nabla_tensor * x = nabla_reshape_3d(g.c(), g.act(d, 1), d, 1, 1);
        nabla_tensor * w = g.t3(d, f, E, NABLA_TYPE_NVFP4);
        nabla_tensor * ids = g.t2(k, 1, NABLA_TYPE_I32);
        nabla_tensor * p = nabla_mul_mat_id(g.c(), w, x, ids);
        nabla_tensor * s = g.t1(r.scale_elems);
        s->buffer = wb.buffer;   // a weight: the reshape may view it
        // Turns the vector into one row per expert, so that GET_ROWS can pick by expert id. REPEAT
        // then widens each row to the 64 outputs, and the gathered tensor has the shape of the
        // product.
        nabla_tensor * per_expert = nabla_reshape_2d(g.c(), s, 1, r.scale_elems);
        nabla_tensor * rows_of = nabla_repeat(g.c(), per_expert, g.t2(f, r.scale_elems));
        nabla_tensor * gathered = nabla_get_rows(g.c(), rows_of, ids);
        nabla_tensor * mul = nabla_mul(g.c(), p, gathered);
        g.expand(mul);
        const nabla_cuda_fusion_match m = g.match(p);
        if (!r.fused) {
            EXPECT_EQ(m.kind, kind::none) << r.name;
            continue;
        }
        ASSERT_EQ(m.mm_entry, entry::mmvq) << r.name;
        // The product is followed by RESHAPE, REPEAT, GET_ROWS and MUL, so four more nodes are
        // taken.
        EXPECT_EQ(m.n_fused, 4);
        EXPECT_EQ(m.dst, mul);
        EXPECT_EQ(m.src0, w);
        EXPECT_EQ(m.ids, ids);
        // The launch gets the original vector of scales and not the gathered one; with the ids
        // also passed, it can look up each expert's scale itself.
        EXPECT_EQ(m.args.x_scale, s);
    }
}

TEST(CudaFusion, PerExpertScaledGatedFfn) {
    // gate and up expert products, each scaled per expert through the ids, then the gated unit
    weights_buffer wb;
    graph g;
    const int64_t d = 256, f = 64, E = 4, k = 2;
    nabla_tensor * x = nabla_reshape_3d(g.c(), g.act(d, 1), d, 1, 1);
    nabla_tensor * ids = g.t2(k, 1, NABLA_TYPE_I32);
    // Builds the five-node scaled product for one set of weights. Gate and up share x and ids,
    // since a fused pair has to read the same activations and route to the same experts.
    auto scaled = [&](nabla_tensor * w, nabla_tensor * s) {
        nabla_tensor * p = nabla_mul_mat_id(g.c(), w, x, ids);
        nabla_tensor * rows_of = nabla_repeat(g.c(), nabla_reshape_2d(g.c(), s, 1, E), g.t2(f, E));
        return nabla_mul(g.c(), p, nabla_get_rows(g.c(), rows_of, ids));
    };
    nabla_tensor * wg = g.t3(d, f, E, NABLA_TYPE_NVFP4);
    nabla_tensor * wu = g.t3(d, f, E, NABLA_TYPE_NVFP4);
    nabla_tensor * sg = g.t1(E);
    nabla_tensor * su = g.t1(E);
    sg->buffer = wb.buffer;
    su->buffer = wb.buffer;
    nabla_tensor * gate = scaled(wg, sg);
    // Places the gate's five nodes in the graph before any of the up nodes, so the run starts at
    // the gate product and the two groups do not mix.
    g.expand(gate);
    nabla_tensor * up = scaled(wu, su);
    nabla_tensor * glu = nabla_swiglu_split(g.c(), gate, up);
    g.expand(glu);
    // The scaled gate is a MUL whose first source is the product, and the match has to start at
    // that product and not at the MUL.
    const nabla_tensor * gate_product = gate->src[0];
    const nabla_cuda_fusion_match m = g.match(gate_product);
    ASSERT_EQ(m.mm_entry, entry::mmvq);
    // Five nodes for the gate, five for up and the unit make eleven, ten of them after the first.
    EXPECT_EQ(m.n_fused, 10);
    EXPECT_EQ(m.dst, glu);
    EXPECT_EQ(m.src0, wu);
    EXPECT_EQ(m.ids, ids);
    EXPECT_EQ(m.args.gate, wg);
    EXPECT_EQ(m.args.x_scale, su);
    EXPECT_EQ(m.args.gate_scale, sg);
    EXPECT_EQ(g.at(gate_product) + 10, g.at(glu));
}

}   // namespace

namespace {

// This build's decisions table asks the tile family's own occupancy test on the entry it is given.
TEST(CudaFusion, BuildWaveEfficiencyIsTheTileFamilys) {
    struct row {
        int64_t nrows, ncols, nbatch;
    };
    const row rows[] = {{128, 1, 1}, {4096, 512, 1}, {14336, 4096, 1}, {256, 64, 3}, {1000, 7, 1}};
    // The build's own table this time, not the fakes, because the point is which function its wave
    // entry leads to.
    const nabla_cuda_mm_fusion_decisions & d = nabla_cuda_mm_fusion_decisions_get();
    const nabla_prec env = nabla_cuda_mmq_get_prec_env();
    int yes = 0;
    for (int cc : {890, 1200}) {
        nabla_cuda_device_entry dev = device(cc);
        // The helper leaves this field at zero. It is filled in here because the occupancy test is
        // asked about this very entry and not about a device looked up elsewhere.
        dev.smpbo = 99 * 1024;
        for (const row & r : rows) {
            // The expected value comes from the tile family's own function with the same
            // arguments, so the test follows changes in that function and only fails if the
            // table's entry stops agreeing with it.
            const bool want = nabla_cuda_mmq_wave_efficient_on(NABLA_TYPE_Q4_K, 0, r.nrows, r.ncols, r.nbatch, dev, env,
                                                               nabla_cuda_compiled_archs());
            EXPECT_EQ(d.mmq_wave_efficient(NABLA_TYPE_Q4_K, 0, r.nrows, r.ncols, r.nbatch, dev), want)
                << cc << " " << r.nrows << " " << r.ncols;
            yes += want ? 1 : 0;
        }
    }
    // Two devices and five shapes give ten answers. Requiring at least one yes and, below, at
    // least one no keeps the comparison meaningful, since a table entry that returned a constant
    // could otherwise go unnoticed.
    EXPECT_GT(yes, 0);
    EXPECT_LT(yes, 10);
}

}   // namespace
