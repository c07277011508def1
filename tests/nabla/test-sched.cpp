// Scheduler: assignment, splitting, input copies, allocation and execution over a fake
// accelerator plus a CPU-type backend.
#include "fake-accel.h"
#include "ref-backend.h"
#include "test-support.h"

#include "nabla-alloc.h"
#include "backend/nabla-backend-impl.h"
#include "backend/nabla-backend-sched-impl.h"
#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Owners that free on every path, so an ASSERT that leaves a test early leaks nothing under the
// sanitizer. Declared after what they own depends on, they are freed before it.
struct backend_guard {
    // Frees the backend when the scope ends. Copying is deleted because two guards over one handle
    // would free it twice.
    nabla_backend_t backend;
    explicit backend_guard(nabla_backend_t b) : backend(b) {}
    backend_guard(const backend_guard &) = delete;
    backend_guard & operator=(const backend_guard &) = delete;
    ~backend_guard() { nabla_backend_free(backend); }
};

struct sched_guard {
    // Has to be declared after the guards of the backends it was created with: locals are
    // destroyed in reverse order, so the scheduler then goes first, while its backends still
    // exist.
    nabla_backend_sched_t sched;
    explicit sched_guard(nabla_backend_sched_t s) : sched(s) {}
    sched_guard(const sched_guard &) = delete;
    sched_guard & operator=(const sched_guard &) = delete;
    ~sched_guard() { nabla_backend_sched_free(sched); }
};

// The sizes are small and differ where they can, so most mixed-up dimensions fail in a matrix
// product instead of passing unnoticed. An input has D values per column, attention works with DK
// and DV, and the MLP widens to H.
const int D = 8, DK = 4, DV = 4, H = 12;

struct layer {
    // The constructor of model lists these in the same order twice, once to name them and once to
    // fill them, and treats the last one, g, differently by its position.
    nabla_tensor *wq, *wk, *wvt, *wo, *w1, *w2, *g;
};

// Weights of a small attention + MLP model; values depend on the seed only, not on placement.
struct model {
    // Weights are kept in two contexts because a buffer is allocated for a whole context at a
    // time; the context a tensor is created in therefore decides the memory it lands in. A side
    // without layers keeps a null buffer.
    nabla_context * ctx_acc = nullptr;
    nabla_context * ctx_cpu = nullptr;
    nabla_backend_buffer_t buf_acc = nullptr;
    nabla_backend_buffer_t buf_cpu = nullptr;
    std::vector<layer> layers;

    // on_acc has one entry per layer and picks the memory for all seven weights of that layer. acc
    // may be null as long as no entry is true, since it is used only when the accelerator context
    // has a tensor; reference() depends on that.
    model(fake_accel * acc, const std::vector<bool> & on_acc, uint64_t seed) {
        // The contexts hold tensor descriptions only, and the data comes from the buffers
        // allocated below. 64 descriptions are enough for nine layers of seven weights.
        nabla_init_params p = { nabla_tensor_overhead() * 64, nullptr, true };
        ctx_acc = nabla_init(p);
        ctx_cpu = nabla_init(p);
        for (size_t l = 0; l < on_acc.size(); l++) {
            nabla_context * c = on_acc[l] ? ctx_acc : ctx_cpu;
            layer L;
            L.wq  = nabla_new_tensor_2d(c, NABLA_TYPE_F32, D, DK);
            L.wk  = nabla_new_tensor_2d(c, NABLA_TYPE_F32, D, DK);
            L.wvt = nabla_new_tensor_2d(c, NABLA_TYPE_F32, D, DV);
            L.wo  = nabla_new_tensor_2d(c, NABLA_TYPE_F32, DV, D);
            L.w1  = nabla_new_tensor_2d(c, NABLA_TYPE_F32, D, H);
            L.w2  = nabla_new_tensor_2d(c, NABLA_TYPE_F32, H, D);
            L.g   = nabla_new_tensor_1d(c, NABLA_TYPE_F32, D);
            const char * names[] = { "wq", "wk", "wvt", "wo", "w1", "w2", "g" };
            nabla_tensor * ts[] = { L.wq, L.wk, L.wvt, L.wo, L.w1, L.w2, L.g };
            for (int k = 0; k < 7; k++) {
                // Gives names such as wq.0 or g.1, which then appear in the failure messages of
                // the split checks.
                nabla_format_name(ts[k], "%s.%zu", names[k], l);
            }
            layers.push_back(L);
        }
        if (nabla_get_first_tensor(ctx_acc)) {
            buf_acc = nabla_backend_alloc_ctx_tensors_from_buft(ctx_acc, acc->buft());
            // The usage mark is what lets the scheduler, and check_splits with it, tell weights
            // from other tensors that already have memory. It has to be set before a graph that
            // reads them is split.
            nabla_backend_buffer_set_usage(buf_acc, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        if (nabla_get_first_tensor(ctx_cpu)) {
            buf_cpu = nabla_backend_alloc_ctx_tensors_from_buft(ctx_cpu, nabla_backend_cpu_buffer_type());
            nabla_backend_buffer_set_usage(buf_cpu, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        for (size_t l = 0; l < layers.size(); l++) {
            layer & L = layers[l];
            nabla_tensor * ts[] = { L.wq, L.wk, L.wvt, L.wo, L.w1, L.w2, L.g };
            for (int k = 0; k < 7; k++) {
                // Each tensor has its own seed, built from the model seed, the layer and the
                // position: seed 7, layer 1, position 2 gives 7012. Placement does not enter, so a
                // model spread over two memories and the host-only model in reference() hold the
                // same numbers.
                std::vector<float> v = random_uniform(nabla_nelements(ts[k]), -0.4f, 0.4f, seed * 1000 + l * 10 + k);
                // Position 6 is g, which multiplies the layer's result. The shift moves its range
                // from -0.4..0.4 to 0.6..1.4, so values neither fade towards zero nor change sign
                // from layer to layer.
                if (k == 6) {
                    for (float & f : v) f += 1.0f;
                }
                nabla_backend_tensor_set(ts[k], v.data(), 0, nabla_nbytes(ts[k]));
            }
        }
    }
    ~model() {
        // The buffers go before the contexts, since the tensors that refer to them are described
        // there.
        nabla_backend_buffer_free(buf_acc);
        nabla_backend_buffer_free(buf_cpu);
        nabla_free(ctx_acc);
        nabla_free(ctx_cpu);
    }
};

// Owns one graph. The tensors and gf live in ctx and end with it, while the weights belong to the
// model, so a built must not be used after its model is gone.
struct built {
    nabla_context * ctx = nullptr;
    nabla_cgraph * gf = nullptr;
    nabla_tensor * x = nullptr;
    nabla_tensor * out = nullptr;
    ~built() { nabla_free(ctx); }
};

// Builds the layers one after the other on an input of D by n and returns the graph without any
// memory for its results. The scheduler gives x its memory later, so input data can be set only
// after allocation.
std::unique_ptr<built> build_graph(model & m, int n) {
    auto b = std::make_unique<built>();
    nabla_init_params p = { nabla_tensor_overhead() * 1024 + nabla_graph_overhead(), nullptr, true };
    b->ctx = nabla_init(p);
    nabla_context * c = b->ctx;
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, D, n);
    nabla_set_name(x, "x");
    nabla_set_input(x);
    b->x = x;
    for (size_t l = 0; l < m.layers.size(); l++) {
        layer & L = m.layers[l];
        // A product of a and b has a's row count by b's row count. q and k are thus DK by n, and
        // their product is n by n.
        nabla_tensor * q  = nabla_mul_mat(c, L.wq, x);
        nabla_tensor * k  = nabla_mul_mat(c, L.wk, x);
        nabla_tensor * kq = nabla_scale(c, nabla_mul_mat(c, k, q), 0.5f);
        // With x as the first operand the result is n by DV, already in the orientation the next
        // product needs, so no transpose is required. Then o is DV by n, and wo brings it back to
        // D by n for the addition to x.
        nabla_tensor * xv = nabla_mul_mat(c, x, L.wvt);
        nabla_tensor * o  = nabla_mul_mat(c, xv, kq);
        x = nabla_add(c, x, nabla_mul_mat(c, L.wo, o));
        nabla_tensor * h = nabla_scale(c, nabla_mul_mat(c, L.w1, x), 0.7f);
        // Flattening to H * n values and restoring the shape changes no number. It puts two view
        // nodes in the middle of each layer, so the scheduler has to deal with nodes that compute
        // nothing.
        h = nabla_reshape_2d(c, nabla_reshape_1d(c, h, H * n), H, n);
        h = nabla_mul(c, h, h);
        x = nabla_add(c, x, nabla_mul_mat(c, L.w2, h));
        x = nabla_mul(c, x, L.g);
        // Names the end of each layer out.0, out.1 and so on. The two-layer tests look for out.0
        // as the tensor that crosses from one backend to the other.
        nabla_format_name(x, "out.%zu", l);
    }
    nabla_set_output(x);
    b->out = x;
    b->gf = nabla_new_graph(c);
    nabla_graph_expand(b->gf, x);
    return b;
}

std::vector<float> input_data(int n, uint64_t seed) {
    return random_uniform((size_t) D * n, -1.0f, 1.0f, seed);
}

// One batch through the scheduler: reset, allocate, set the input, compute, read the output.
std::vector<float> run_once(nabla_backend_sched_t sched, built & b, const std::vector<float> & xin, bool sync = true,
                            nabla_status * status_out = nullptr) {
    // The order matters: reset drops the previous graph's assignments and allocation, allocation
    // gives b.x its memory, and only then can the input be written. Any backend set by hand
    // beforehand is lost, so tests that assign nodes themselves do not use this function.
    nabla_backend_sched_reset(sched);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a vector.
    EXPECT_TRUE(nabla_backend_sched_alloc_graph(sched, b.gf));
    nabla_backend_tensor_set(b.x, xin.data(), 0, xin.size() * sizeof(float));
    nabla_status st = sync ? nabla_backend_sched_graph_compute(sched, b.gf) : nabla_backend_sched_graph_compute_async(sched, b.gf);
    // A caller that passes status_out judges the status itself; otherwise anything but success
    // fails the test.
    if (status_out) {
        *status_out = st;
    } else {
        EXPECT_EQ(st, NABLA_STATUS_SUCCESS);
    }
    std::vector<float> out(nabla_nelements(b.out));
    nabla_backend_tensor_get(b.out, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// CPU-only reference: the same weights in host memory, the reference backend alone.
typedef nabla_backend_t (*backend_factory)();

std::vector<float> reference(size_t n_layers, uint64_t seed, int n, const std::vector<float> & xin,
                             backend_factory make_cpu = ref_backend_init) {
    // Runs the same layers with one backend and all weights in host memory. The locals are
    // destroyed from the bottom up: scheduler, graph, model and finally the backend, so nothing
    // outlives what it refers to.
    nabla_backend_t cpu = make_cpu();
    const backend_guard cpu_owner(cpu);
    model m(nullptr, std::vector<bool>(n_layers, false), seed);
    auto b = build_graph(m, n);
    nabla_backend_sched_t sched = nabla_backend_sched_new(&cpu, nullptr, 1, 2048, false, false);
    const sched_guard sched_owner(sched);
    std::vector<float> out = run_once(sched, *b, xin);
    // A single split means that no copy between backends can have touched the result, which makes
    // it fit to compare others with bit for bit.
    EXPECT_EQ(nabla_backend_sched_get_n_splits(sched), 1);
    return out;
}

// These operations only reinterpret the memory of another tensor. They cost no backend any work,
// so the split checks accept them in the split of either neighbour.
bool is_view_op(enum nabla_op op) {
    return op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW || op == NABLA_OP_PERMUTE || op == NABLA_OP_TRANSPOSE;
}

// Keeps the source pointers as the graph was built. Splitting replaces sources by copies on the
// reading backend, so take() has to run before the first split; afterwards gf->nodes[i]->src may
// name the copies.
struct src_snapshot {
    std::vector<std::vector<nabla_tensor *>> srcs;   // per node, the original sources
    void take(nabla_cgraph * gf) {
        srcs.assign(gf->n_nodes, std::vector<nabla_tensor *>(NABLA_MAX_SRC));
        for (int i = 0; i < gf->n_nodes; i++) {
            for (int j = 0; j < NABLA_MAX_SRC; j++) {
                srcs[i][j] = gf->nodes[i]->src[j];
            }
        }
    }
};

// Returns the position in the scheduler's backend list, or -1 for a tensor that has no backend.
// Position 0 is the accelerator in the tests with two backends and the CPU comes last.
int backend_index(nabla_backend_sched_t sched, nabla_tensor * t) {
    nabla_backend_t b = nabla_backend_sched_get_tensor_backend(sched, t);
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == b) return i;
    }
    return -1;
}

// Tells whether backend b can read the tensor where it lies. The memory is that of the tensor a
// view refers to; if it has no buffer yet, the buffer type of the backend it is assigned to stands
// in. Without either, the answer is no.
bool can_use(nabla_backend_sched_t sched, nabla_tensor * t, int b) {
    nabla_tensor * owner = t->view_src ? t->view_src : t;
    nabla_backend_buffer_type_t buft = nullptr;
    if (owner->buffer) {
        buft = owner->buffer->buft;
    } else {
        int id = backend_index(sched, owner);
        if (id < 0) id = backend_index(sched, t);
        buft = id >= 0 ? sched->bufts[id] : nullptr;
    }
    return buft && nabla_backend_dev_supports_buft(nabla_backend_get_device(sched->backends[b]), buft);
}

// Checks the splits against the node assignment: every node lies in a split of its own backend,
// splits start exactly where the backend changes or a weight in unusable memory is read, and the
// input lists hold exactly the tensors that each backend must copy, each once, at first use.
void check_splits(nabla_backend_sched_t sched, nabla_cgraph * gf, const src_snapshot & snap) {
    // The expected splits are worked out anew from the node assignment and the saved sources, and
    // then compared with the scheduler's. An ASSERT in here ends only this function, not the
    // calling test.
    std::vector<int> starts;
    int cur = -1;
    bool first = true;
    std::set<std::pair<nabla_tensor *, int>> expected_pairs;
    // A copy is identified by tensor and reading backend together. A later split on the same
    // backend uses the existing copy, so a pair is expected once, at the first split that needs
    // it.
    std::map<std::pair<nabla_tensor *, int>, int> first_split;   // pair -> index of first non-view node using it
    for (int i = 0; i < gf->n_nodes; i++) {
        nabla_tensor * node = gf->nodes[i];
        if (is_view_op(node->op)) continue;
        const int b = backend_index(sched, node);
        ASSERT_GE(b, 0) << node->name;
        ASSERT_TRUE(nabla_backend_supports_op(sched->backends[b], node)) << node->name;
        bool boundary = first || b != cur;
        // The backend stays the same in this case, yet a weight in memory it cannot read still
        // opens a new split. The first node is left out because it opens one anyway.
        if (!first && b == cur) {
            for (nabla_tensor * s : snap.srcs[i]) {
                if (s && s->buffer && s->buffer->usage == NABLA_BACKEND_BUFFER_USAGE_WEIGHTS &&
                    backend_index(sched, s) != cur && !can_use(sched, s, cur)) {
                    boundary = true;
                }
            }
        }
        if (boundary) {
            // The first split starts at 0 even if views come before the first computing node.
            // Later ones start at the node that caused the change, so views just before it stay
            // with the earlier split.
            starts.push_back(first ? 0 : i);
            cur = b;
        }
        first = false;
        for (nabla_tensor * s : snap.srcs[i]) {
            if (s == nullptr) continue;
            if (backend_index(sched, s) != cur && !can_use(sched, s, cur)) {
                auto key = std::make_pair(s, cur);
                if (!expected_pairs.count(key)) {
                    expected_pairs.insert(key);
                    // starts has grown already if this node opened a split, so size - 1 is the
                    // index of the split the node belongs to.
                    first_split[key] = (int) starts.size() - 1;
                }
            }
        }
    }
    // This has to be an ASSERT: the loop below uses the split number to index starts, and a
    // different count would run past its end.
    ASSERT_EQ(sched->n_splits, (int) starts.size());
    int total_inputs = 0;
    for (int s = 0; s < sched->n_splits; s++) {
        const nabla_backend_sched_split & sp = sched->splits[s];
        EXPECT_EQ(sp.i_start, starts[s]);
        // Splits leave no gap: each ends where the next begins, and the last one ends at the node
        // count.
        EXPECT_EQ(sp.i_end, s + 1 < sched->n_splits ? starts[s + 1] : gf->n_nodes);
        for (int i = sp.i_start; i < sp.i_end; i++) {
            if (!is_view_op(gf->nodes[i]->op)) {
                EXPECT_EQ(backend_index(sched, gf->nodes[i]), sp.backend_id) << gf->nodes[i]->name;
            }
        }
        for (int k = 0; k < sp.n_inputs; k++) {
            auto key = std::make_pair(sp.inputs[k], sp.backend_id);
            ASSERT_TRUE(expected_pairs.count(key)) << sp.inputs[k]->name;
            EXPECT_EQ(first_split[key], s) << sp.inputs[k]->name;
        }
        total_inputs += sp.n_inputs;
    }
    // The loop above shows that every listed input was expected. The total shows the other
    // direction, since an expected copy that no split lists would make it too small.
    EXPECT_EQ(total_inputs, (int) expected_pairs.size());
}

} // namespace

//
// Assignment and splitting
//

TEST(Sched, AllOnCpuIsOneSplitWithoutInputs) {
    const std::vector<float> xin = input_data(3, 1);
    fake_accel acc(fake_accel_config{});
    // The accelerator could run every operation here, so only the weights in host memory keep the
    // nodes on the CPU. That is what makes the count of 0 computes further down meaningful.
    acc.config_.all_ops = true;
    model m(&acc, { false, false }, 7);
    auto b = build_graph(m, 3);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    // The list order is the order of preference, and the CPU has to be last. Backend index 1 in
    // the checks below is therefore the CPU.
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, false);
    const sched_guard sched_owner(sched);
    std::vector<float> out = run_once(sched, *b, xin);
    EXPECT_EQ(nabla_backend_sched_get_n_splits(sched), 1);
    EXPECT_EQ(sched->splits[0].backend_id, 1);
    EXPECT_EQ(sched->splits[0].n_inputs, 0);
    EXPECT_EQ(acc.stats.computes, 0);
    const std::vector<float> ref = reference(2, 7, 3, xin);
    ASSERT_EQ(out.size(), ref.size());
    // Compares bytes and not rounded values. Both runs use the same kind of backend and the same
    // order of operations, so any difference comes from scheduling.
    EXPECT_EQ(0, memcmp(out.data(), ref.data(), out.size() * sizeof(float)));
}

// The CPU alone takes every node and leaf of the graph, views included, in one split without inputs.
TEST(Sched, CpuAloneTakesEveryTensorInOneSplit) {
    const std::vector<float> xin = input_data(3, 1);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    model m(nullptr, {false, false}, 7);
    auto b = build_graph(m, 3);
    nabla_backend_sched_t sched = nabla_backend_sched_new(&cpu, nullptr, 1, 2048, false, false);
    const sched_guard sched_owner(sched);
    // Taken before run_once, which splits the graph and may change the sources.
    src_snapshot snap;
    snap.take(b->gf);
    std::vector<float> out = run_once(sched, *b, xin);
    ASSERT_EQ(nabla_backend_sched_get_n_splits(sched), 1);
    EXPECT_EQ(sched->splits[0].i_start, 0);
    EXPECT_EQ(sched->splits[0].i_end, b->gf->n_nodes);
    EXPECT_EQ(sched->splits[0].n_inputs, 0);
    // Views are included here on purpose. With one backend there is nothing to choose between, so
    // every node and every leaf, weights and input alike, has to end up at index 0.
    for (int i = 0; i < b->gf->n_nodes; i++) {
        EXPECT_EQ(backend_index(sched, b->gf->nodes[i]), 0) << b->gf->nodes[i]->name;
    }
    for (int i = 0; i < b->gf->n_leafs; i++) {
        EXPECT_EQ(backend_index(sched, b->gf->leafs[i]), 0) << b->gf->leafs[i]->name;
    }
    check_splits(sched, b->gf, snap);
    EXPECT_EQ(out.size(), (size_t) nabla_nelements(b->out));
}

TEST(Sched, AcceleratorLayerThenCpuLayer) {
    const std::vector<float> xin = input_data(4, 2);
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel acc(cfg);
    // The first layer's weights lie in accelerator memory and the second's in host memory, which
    // gives one change of backend in the middle of the graph.
    model m(&acc, { true, false }, 11);
    auto b = build_graph(m, 4);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, false);
    const sched_guard sched_owner(sched);
    src_snapshot snap;
    snap.take(b->gf);
    std::vector<float> out = run_once(sched, *b, xin);

    // layer 0 runs on the accelerator reading a copy of x; layer 1 on the CPU reading a copy of out.0
    ASSERT_EQ(nabla_backend_sched_get_n_splits(sched), 2);
    EXPECT_EQ(sched->splits[0].backend_id, 0);
    EXPECT_EQ(sched->splits[1].backend_id, 1);
    ASSERT_EQ(sched->splits[0].n_inputs, 1);
    EXPECT_STREQ(sched->splits[0].inputs[0]->name, "x");
    ASSERT_EQ(sched->splits[1].n_inputs, 1);
    EXPECT_STREQ(sched->splits[1].inputs[0]->name, "out.0");
    check_splits(sched, b->gf, snap);
    // nodes that read an input copy now point at it
    bool saw_copy = false;
    for (int i = 0; i < b->gf->n_nodes; i++) {
        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            nabla_tensor * s = b->gf->nodes[i]->src[j];
            // Copies are named by backend, tensor and copy number, so this is copy 0 of x on the
            // accelerator. Finding it as a source shows that the nodes were redirected, not just
            // that a copy was listed.
            if (s && std::string(s->name) == "FACC#x#0") saw_copy = true;
        }
    }
    EXPECT_TRUE(saw_copy);

    const std::vector<float> ref = reference(2, 11, 4, xin);
    EXPECT_EQ(0, memcmp(out.data(), ref.data(), out.size() * sizeof(float)));
}

// Random placement of layer weights and random sets of operations the accelerator supports:
// results equal the CPU-only computation bit for bit, splits and copies follow the assignment.
static void random_op_masks(backend_factory make_cpu, int trials) {
    const enum nabla_op candidates[] = { NABLA_OP_ADD, NABLA_OP_MUL, NABLA_OP_SCALE, NABLA_OP_MUL_MAT };
    // The generator has a fixed seed and all choices of a trial are drawn from it in order. The
    // cases therefore repeat from run to run, but an added or moved draw changes every case after
    // it.
    std::mt19937 gen(1234);
    int multi_split_cases = 0;
    for (int trial = 0; trial < trials; trial++) {
        fake_accel_config cfg;
        // Each operation is supported with probability one half, including the case where none is.
        // Unsupported ones force the scheduler to hand nodes back to the CPU in the middle of a
        // layer.
        for (auto op : candidates) {
            if (gen() % 2) cfg.ops.insert(op);
        }
        cfg.offload = gen() % 2;
        cfg.events = gen() % 2;
        cfg.async = gen() % 2;
        const bool parallel = gen() % 2;
        const bool op_offload = gen() % 2;
        const size_t n_layers = 1 + gen() % 3;
        std::vector<bool> on_acc;
        for (size_t l = 0; l < n_layers; l++) on_acc.push_back(gen() % 2);
        const int n = 1 + gen() % 5;
        const uint64_t seed = 100 + trial;

        // The accelerator does its arithmetic through this second CPU backend, which is why a
        // bitwise comparison is possible at all. Its guard comes before acc, so it is freed only
        // after the accelerator is gone.
        nabla_backend_t delegate = make_cpu();

        const backend_guard delegate_owner(delegate);
        fake_accel acc(cfg, delegate);
        model m(&acc, on_acc, seed);
        auto b = build_graph(m, n);
        const std::vector<float> xin = input_data(n, seed);
        nabla_backend_t cpu = make_cpu();
        const backend_guard cpu_owner(cpu);
        nabla_backend_t backends[2] = { acc.backend(), cpu };
        nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, parallel, op_offload);
        const sched_guard sched_owner(sched);
        src_snapshot snap;
        snap.take(b->gf);
        std::vector<float> out = run_once(sched, *b, xin);
        // Adds the trial number to each failure from here on, including those inside check_splits,
        // so the failing case can be found.
        SCOPED_TRACE("trial " + std::to_string(trial));
        check_splits(sched, b->gf, snap);

        // nodes reading accelerator weights run there when it supports them; host weights keep
        // their readers on the CPU unless offloading moved them
        for (int i = 0; i < b->gf->n_nodes; i++) {
            nabla_tensor * node = b->gf->nodes[i];
            if (is_view_op(node->op)) continue;
            for (nabla_tensor * s : snap.srcs[i]) {
                if (s && s->buffer && s->buffer->usage == NABLA_BACKEND_BUFFER_USAGE_WEIGHTS) {
                    // The buffer tells where a weight lies. If the accelerator holds it and
                    // supports the operation, the node has to run there. A node that reads a host
                    // weight stays on the CPU unless both the scheduler option and the
                    // accelerator's offload setting allow moving it.
                    const bool w_acc = s->buffer == m.buf_acc;
                    if (w_acc && acc.supports(node)) {
                        EXPECT_EQ(backend_index(sched, node), 0) << node->name;
                    }
                    if (!w_acc && !(op_offload && cfg.offload)) {
                        EXPECT_EQ(backend_index(sched, node), 1) << node->name;
                    }
                    // The first weight among the sources settles the placement, so the rest of the
                    // node's sources are not looked at.
                    break;
                }
            }
        }
        if (nabla_backend_sched_get_n_splits(sched) > 1) multi_split_cases++;

        const std::vector<float> ref = reference(n_layers, seed, n, xin, make_cpu);
        ASSERT_EQ(out.size(), ref.size());
        EXPECT_EQ(0, memcmp(out.data(), ref.data(), out.size() * sizeof(float)));
    }
    // Without this the test could pass on cases that never switch backend. At least a quarter has
    // to split: 10 of 40 trials, or 6 of 24.
    EXPECT_GE(multi_split_cases, trials / 4);
}

TEST(Sched, RandomOpMasksMatchCpuBitExact) {
    random_op_masks(ref_backend_init, 40);
}

// The same with the real CPU backend behind both the accelerator and the CPU position.
TEST(Sched, RandomOpMasksMatchCpuBackendBitExact) {
    nabla_init_params p = { nabla_tensor_overhead() * 8, nullptr, true };
    nabla_context * c = nabla_init(p);
    nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 4);
    // One node of each of the four operations the random masks can choose, made only to be shown
    // to the backend. They get no memory, since asking for support does not compute anything.
    nabla_tensor * nodes[] = { nabla_add(c, a, a), nabla_mul(c, a, a), nabla_scale(c, a, 2.0f), nabla_mul_mat(c, a, a) };
    nabla_backend_t probe = nabla_backend_cpu_init();
    bool all = true;
    for (nabla_tensor * t : nodes) all = all && nabla_backend_supports_op(probe, t);
    nabla_backend_free(probe);
    nabla_free(c);
    // Both frees come before this line because a failing ASSERT leaves the test at once. Checking
    // here gives one clear message instead of many failed trials.
    ASSERT_TRUE(all) << "the CPU backend must compute ADD, MUL, SCALE and MUL_MAT";
    random_op_masks(nabla_backend_cpu_init, 24);
}

TEST(Sched, SameBackendSplitsShareOneCopy) {
    // two accelerator segments separated by CPU work read the same host tensor x: the second
    // accelerator split finds the copy made for the first and lists no input for it
    fake_accel_config cfg;
    cfg.ops = { NABLA_OP_MUL_MAT };
    fake_accel acc(cfg);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 256, false, false);
    const sched_guard sched_owner(sched);

    nabla_init_params p = { nabla_tensor_overhead() * 64 + nabla_graph_overhead(), nullptr, true };
    nabla_context * c = nabla_init(p);
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 4);
    nabla_set_name(x, "x");
    nabla_set_input(x);
    // The products a and d go to the accelerator while s between them goes to the CPU, so the
    // splits alternate: accelerator, CPU, accelerator. x is read by the first and the last.
    nabla_tensor * a = nabla_mul_mat(c, x, x);           nabla_set_name(a, "a");
    nabla_tensor * s = nabla_scale(c, a, 2.0f);          nabla_set_name(s, "s");
    nabla_tensor * d = nabla_mul_mat(c, x, s);           nabla_set_name(d, "d");
    nabla_cgraph * gf = nabla_new_graph(c);
    nabla_graph_expand(gf, d);
    // Assigning the nodes by hand removes any choice from the scheduler, so exactly three splits
    // have to result. No reset may follow before the split, as it would drop these assignments.
    for (nabla_tensor * t : { a, d }) nabla_backend_sched_set_tensor_backend(sched, t, acc.backend());
    nabla_backend_sched_set_tensor_backend(sched, s, cpu);
    nabla_backend_sched_split_graph(sched, gf);
    ASSERT_EQ(sched->n_splits, 3);
    EXPECT_EQ(sched->splits[0].n_inputs, 1);   // x
    EXPECT_EQ(sched->splits[1].n_inputs, 1);   // a
    ASSERT_EQ(sched->splits[2].n_inputs, 1);   // s only: x was copied to the accelerator already
    EXPECT_STREQ(sched->splits[2].inputs[0]->name, "s");
    EXPECT_EQ(d->src[0], a->src[0]);           // both read the same copy of x
    // Makes the scheduler let go of the graph before the context that holds its tensors is freed.
    nabla_backend_sched_reset(sched);
    nabla_free(c);
}

TEST(Sched, ParallelInputCopiesAreNamedPerCopy) {
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel acc(cfg);
    model m(&acc, { true }, 3);
    auto b = build_graph(m, 2);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, true, false);
    const sched_guard sched_owner(sched);
    // The fifth argument of the constructor turns on parallel copies, which gives four copies of
    // each graph input and one accelerator event per copy.
    EXPECT_EQ(nabla_backend_sched_get_n_copies(sched), 4);
    EXPECT_EQ(acc.stats.events_made, 4);
    // Splitting alone creates the copies. All four are added as leaves of the scheduler's own
    // graph, though a single run reads just one of them, so that each has its own memory.
    nabla_backend_sched_split_graph(sched, b->gf);
    std::set<std::string> leaf_names;
    for (int i = 0; i < sched->graph.n_leafs; i++) leaf_names.insert(sched->graph.leafs[i]->name);
    for (int c = 0; c < 4; c++) {
        EXPECT_TRUE(leaf_names.count("FACC#x#" + std::to_string(c))) << c;
    }
    nabla_backend_sched_reset(sched);
}

TEST(Sched, GetTensorBackendOfUnknownTensorIsNull) {
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_sched_t sched = nabla_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    const sched_guard sched_owner(sched);
    nabla_init_params p = { nabla_tensor_overhead() * 4, nullptr, true };
    nabla_context * c = nabla_init(p);
    nabla_tensor * t = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4);
    // A tensor the scheduler has never seen is answered with null and not with a default backend.
    // A manual assignment makes it known, and reset forgets it again.
    EXPECT_EQ(nabla_backend_sched_get_tensor_backend(sched, t), nullptr);
    nabla_backend_sched_set_tensor_backend(sched, t, cpu);
    EXPECT_EQ(nabla_backend_sched_get_tensor_backend(sched, t), cpu);
    nabla_backend_sched_reset(sched);
    EXPECT_EQ(nabla_backend_sched_get_tensor_backend(sched, t), nullptr);
    nabla_free(c);
}

// The one backend passed is the accelerator, so the last place is not taken by a CPU. EXPECT_DEATH
// runs the call in a child process and matches its error output against the given text.
TEST(SchedDeathTest, LastBackendMustBeCpu) {
    fake_accel acc(fake_accel_config{});
    nabla_backend_t b = acc.backend();
    EXPECT_DEATH(nabla_backend_sched_new(&b, nullptr, 1, 64, false, false), "NABLA_BACKEND_DEVICE_TYPE_CPU");
}

// A weight "w" in the accelerator's memory and the graph y = 2 w that reads it.
struct accel_weight_graph {
    // The weight has its own context because the buffer is allocated for all tensors of a context.
    // If y shared it, y would get accelerator memory too, and only one of the two tests using this
    // wants that.
    nabla_context * wc;
    nabla_context * c;
    nabla_backend_buffer_t buf;
    nabla_tensor * y;
    nabla_cgraph * gf;

    explicit accel_weight_graph(fake_accel & acc) {
        nabla_init_params p = {nabla_tensor_overhead() * 8 + nabla_graph_overhead(), nullptr, true};
        wc = nabla_init(p);
        nabla_tensor * w = nabla_new_tensor_1d(wc, NABLA_TYPE_F32, 4);
        nabla_set_name(w, "w");
        buf = nabla_backend_alloc_ctx_tensors_from_buft(wc, acc.buft());
        c = nabla_init(p);
        y = nabla_scale(c, w, 2.0f);
        nabla_set_name(y, "y");
        gf = nabla_new_graph(c);
        nabla_graph_expand(gf, y);
    }
    ~accel_weight_graph() {
        // The buffer is freed once, here, even when a test has also set it as the buffer of y.
        nabla_backend_buffer_free(buf);
        nabla_free(c);
        nabla_free(wc);
    }
};

TEST(SchedDeathTest, PreallocatedTensorNoBackendCanRun) {
    // a weight in accelerator memory read by an operation the accelerator does not support
    fake_accel_config cfg;
    // Only additions are supported, so the accelerator cannot run the scale, and the CPU cannot
    // work in accelerator memory. No backend is left for the node.
    cfg.ops = { NABLA_OP_ADD };
    fake_accel acc(cfg);
    accel_weight_graph g(acc);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 64, false, false);
    const sched_guard sched_owner(sched);
    // the scale's result already placed in accelerator memory
    g.y->buffer = g.buf;
    // Gives y the same address as the start of the buffer. Nothing is computed, so it does not
    // matter that w lies there as well; what counts is that y already has memory.
    g.y->data = nabla_backend_buffer_get_base(g.buf);
    EXPECT_DEATH(nabla_backend_sched_split_graph(sched, g.gf),
                 "pre-allocated tensor \\(y\\) in a buffer \\(FACC\\) that cannot run the operation \\(SCALE\\)");
}

TEST(SchedDeathTest, CpuAloneRefusesTensorInMemoryItCannotUse) {
    // a weight already placed in accelerator memory, with the CPU as the only backend
    fake_accel acc(fake_accel_config{});
    accel_weight_graph g(acc);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_sched_t sched = nabla_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    const sched_guard sched_owner(sched);
    // The parentheses are escaped because the expected text is a regular expression. The message
    // has to name the tensor and its buffer so that a user can see which placement is at fault.
    EXPECT_DEATH(nabla_backend_sched_split_graph(sched, g.gf), "pre-allocated tensor \\(w\\) in a buffer \\(FACC\\)");
}

//
// Allocation and execution
//

TEST(Sched, PipelineCopiesCycleAndResetAfterSync) {
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel acc(cfg);
    model m(&acc, { true, false }, 21);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, true, false);
    const sched_guard sched_owner(sched);

    // Returns the number of the copy of x that the graph was wired to, or -1 if no node reads one.
    // The prefix FACC#x# is 7 characters long, so the digits start at offset 7.
    auto copy_used = [](nabla_cgraph * gf) {
        for (int i = 0; i < gf->n_nodes; i++) {
            for (int j = 0; j < NABLA_MAX_SRC; j++) {
                nabla_tensor * s = gf->nodes[i]->src[j];
                if (s && strncmp(s->name, "FACC#x#", 7) == 0) return atoi(s->name + 7);
            }
        }
        return -1;
    };

    const int n = 3;
    for (int k = 0; k < 3; k++) {
        // Each round needs a new graph, because splitting has already redirected the sources of
        // the last one to a particular copy.
        auto b = build_graph(m, n);
        const std::vector<float> xin = input_data(n, 500 + k);
        // The asynchronous call lets the scheduler move on to the next copy for the next graph.
        // The three rounds use copies 0, 1 and 2 of the four.
        std::vector<float> out = run_once(sched, *b, xin, /*sync=*/false);
        EXPECT_EQ(copy_used(b->gf), k);
        EXPECT_EQ(sched->cur_copy, k);
        const std::vector<float> ref = reference(2, 21, n, xin);
        EXPECT_EQ(0, memcmp(out.data(), ref.data(), out.size() * sizeof(float))) << "graph " << k;
    }
    EXPECT_GT(acc.stats.event_records, 0);
    EXPECT_GT(acc.stats.event_syncs, 0);   // graph inputs wait for the copy's last use on the host

    // a synchronisation while no graph is allocated starts again at copy 0
    nabla_backend_sched_reset(sched);
    nabla_backend_sched_synchronize(sched);
    auto b = build_graph(m, n);
    const std::vector<float> xin = input_data(n, 600);
    std::vector<float> out = run_once(sched, *b, xin, false);
    EXPECT_EQ(copy_used(b->gf), 0);
    const std::vector<float> ref = reference(2, 21, n, xin);
    EXPECT_EQ(0, memcmp(out.data(), ref.data(), out.size() * sizeof(float)));
}

TEST(Sched, ComputeAgainWithoutResetRerunsFirstGraph) {
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel acc(cfg);
    model m(&acc, { true }, 5);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, false);
    const sched_guard sched_owner(sched);
    auto b1 = build_graph(m, 2);
    const std::vector<float> xin = input_data(2, 9);
    run_once(sched, *b1, xin);
    const int computes = acc.stats.computes;
    auto b2 = build_graph(m, 5);
    // The scheduler still has the first graph allocated, so it runs that one again and ignores the
    // argument, and it reports success. A caller who wants a new graph computed has to reset
    // first. The compute count doubles although b2 has five columns and not two.
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, b2->gf), NABLA_STATUS_SUCCESS);
    EXPECT_EQ(acc.stats.computes, 2 * computes);
    EXPECT_EQ(b2->out->buffer, nullptr);   // the second graph was not looked at
}

struct alloc_log {
    // Counts the calls of the allocation callback. The scheduler passes the address back as user
    // data, so the object has to exist as long as the callback is in use.
    int calls = 0;
};

static void count_alloc(nabla_backend_sched_t, nabla_cgraph *, bool, bool, void * ud) {
    ((alloc_log *) ud)->calls++;
}

TEST(Sched, ReserveThenSmallerGraphDoesNotReallocate) {
    // any re-planning after the reservation would abort the test
    setenv("NABLA_SCHED_DEBUG_REALLOC", "2", 1);
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel acc(cfg);
    model m(&acc, { true, false }, 31);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, false);
    const sched_guard sched_owner(sched);
    unsetenv("NABLA_SCHED_DEBUG_REALLOC");
    EXPECT_EQ(sched->debug_realloc, 2);
    alloc_log log;
    nabla_backend_sched_set_alloc_callback(sched, count_alloc, &log);

    auto big = build_graph(m, 8);
    // Plans and allocates for the largest batch, 8 columns. The callback is installed already, so
    // the count of 0 at the end also shows that the reservation itself is not reported.
    ASSERT_TRUE(nabla_backend_sched_reserve(sched, big->gf));
    const size_t acc_size = nabla_backend_sched_get_buffer_size(sched, acc.backend());
    const size_t cpu_size = nabla_backend_sched_get_buffer_size(sched, cpu);
    EXPECT_GT(acc_size, 0u);
    EXPECT_GT(cpu_size, 0u);
    // Counted after the model and the reservation have made their buffers. Any later increase
    // would come from one of the runs below.
    const int buffers = acc.stats.buffers_allocated;

    // Two smaller batches come first and then one of exactly the reserved size, which checks the
    // boundary: equal has to fit. Going back up from 2 to 8 also shows that the small graph did
    // not shrink the plan.
    for (int n : { 5, 2, 8 }) {
        auto b = build_graph(m, n);
        const std::vector<float> xin = input_data(n, 700 + n);
        std::vector<float> out = run_once(sched, *b, xin);
        const std::vector<float> ref = reference(2, 31, n, xin);
        EXPECT_EQ(0, memcmp(out.data(), ref.data(), out.size() * sizeof(float))) << n;
    }
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(acc.stats.buffers_allocated, buffers);
    EXPECT_EQ(nabla_backend_sched_get_buffer_size(sched, acc.backend()), acc_size);
}

TEST(Sched, LargerGraphAfterReserveReplans) {
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel acc(cfg);
    model m(&acc, { true, false }, 32);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, false);
    const sched_guard sched_owner(sched);
    alloc_log log;
    nabla_backend_sched_set_alloc_callback(sched, count_alloc, &log);
    auto small = build_graph(m, 2);
    ASSERT_TRUE(nabla_backend_sched_reserve(sched, small->gf));
    auto b = build_graph(m, 6);
    const std::vector<float> xin = input_data(6, 77);
    std::vector<float> out = run_once(sched, *b, xin);
    // The reservation for 2 columns is too small for 6, so the buffers are planned again once. The
    // comparison below shows that the new plan still gives the right numbers.
    EXPECT_EQ(log.calls, 1);
    const std::vector<float> ref = reference(2, 32, 6, xin);
    EXPECT_EQ(0, memcmp(out.data(), ref.data(), out.size() * sizeof(float)));
}

static void replan_after_small_reserve() {
        // This function runs only inside a death test, so the variable is set in the child process
        // and ends with it. That is why no unsetenv follows.
        setenv("NABLA_SCHED_DEBUG_REALLOC", "1", 1);
        fake_accel_config cfg;
        cfg.all_ops = true;
        fake_accel acc(cfg);
        model m(&acc, { true }, 33);
        nabla_backend_t cpu = ref_backend_init();
        const backend_guard cpu_owner(cpu);
        nabla_backend_t backends[2] = { acc.backend(), cpu };
        nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, false);
        const sched_guard sched_owner(sched);
        auto small = build_graph(m, 2);
        nabla_backend_sched_reserve(sched, small->gf);
        auto b = build_graph(m, 6);
        // Compute allocates the graph itself if that has not been done. With 6 columns against a
        // reservation for 2 this needs a new plan, and the debug setting turns that into an abort.
        nabla_backend_sched_graph_compute(sched, b->gf);
    }

TEST(SchedDeathTest, DebugReallocAbortsOnUnexpectedReplan) {
    EXPECT_DEATH(replan_after_small_reserve(), "unexpected graph reallocation");
}

TEST(Sched, ReserveSizeAllocatesNothing) {
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel acc(cfg);
    model m(&acc, { true, false }, 34);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, false);
    const sched_guard sched_owner(sched);
    // Read after the model has been built, because its weights already take a buffer on the
    // accelerator.
    const int buffers = acc.stats.buffers_allocated;
    auto b = build_graph(m, 4);
    size_t sizes[2] = { 0, 0 };
    // Only reports the bytes each backend would need, in the order of the backend list. Buffer
    // count, buffer size and the output's buffer all have to look as if no planning had taken
    // place.
    nabla_backend_sched_reserve_size(sched, b->gf, sizes);
    EXPECT_GT(sizes[0], 0u);
    EXPECT_GT(sizes[1], 0u);
    EXPECT_EQ(acc.stats.buffers_allocated, buffers);
    EXPECT_EQ(nabla_backend_sched_get_buffer_size(sched, acc.backend()), 0u);
    EXPECT_EQ(b->out->buffer, nullptr);
    nabla_backend_sched_reset(sched);
}

//
// Evaluation callback
//

namespace {

struct eval_log {
    // Names of the nodes the callback wants to see. Each call is also recorded with its ask flag,
    // so the tests can check the exact order of questions and observations.
    std::set<std::string> want;
    std::string stop_at;   // observation of this node answers false
    std::vector<std::pair<std::string, bool>> calls;
};

// The scheduler calls this in two ways. With ask true it runs before the node is computed, and the
// answer tells whether the result is wanted. With ask false the node has been computed, and
// answering false stops the run.
bool eval_cb(nabla_tensor * t, bool ask, void * ud) {
    eval_log * log = (eval_log *) ud;
    log->calls.emplace_back(t->name, ask);
    if (ask) {
        return log->want.count(t->name) > 0;
    }
    return t->name != log->stop_at;
}

struct chain {
    nabla_context * ctx;
    nabla_cgraph * gf;
    nabla_tensor * x;
    std::vector<nabla_tensor *> nodes;
    // Builds n scalings by 1.5 in a row, named s1 to sn, so nodes[i] is s(i+1) and the last one
    // holds x * 1.5^n. Each node depends on the one before, which fixes the order. The context has
    // room for 64 tensors including x.
    explicit chain(int n) {
        nabla_init_params p = { nabla_tensor_overhead() * 64 + nabla_graph_overhead(), nullptr, true };
        ctx = nabla_init(p);
        x = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 4);
        nabla_set_name(x, "x");
        nabla_set_input(x);
        nabla_tensor * cur = x;
        for (int i = 1; i <= n; i++) {
            cur = nabla_scale(ctx, cur, 1.5f);
            nabla_format_name(cur, "s%d", i);
            nodes.push_back(cur);
        }
        nabla_set_output(cur);
        gf = nabla_new_graph(ctx);
        nabla_graph_expand(gf, cur);
    }
    ~chain() { nabla_free(ctx); }
};

} // namespace

TEST(Sched, EvalCallbackOrderAndGrouping) {
    fake_accel_stats cpu_stats;
    // The wrapper records how many nodes each compute call received, which shows how the scheduler
    // cut the split up around the wanted nodes.
    nabla_backend_t ref = ref_backend_init();
    nabla_backend_t cpu = counting_backend_init(ref, &cpu_stats);
    const backend_guard cpu_owner(cpu);
    nabla_backend_sched_t sched = nabla_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
    const sched_guard sched_owner(sched);
    eval_log log;
    log.want = { "s3", "s6" };
    nabla_backend_sched_set_eval_callback(sched, eval_cb, &log);

    chain ch(8);
    nabla_backend_sched_reset(sched);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, ch.gf));
    const float xin[4] = { 1, 2, 3, 4 };
    nabla_backend_tensor_set(ch.x, xin, 0, sizeof(xin));
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, ch.gf), NABLA_STATUS_SUCCESS);

    // Unwanted nodes are collected until a wanted one ends the group. s1, s2 and s3 are asked
    // about, computed together and s3 is observed; s4 to s6 follow in the same way, and s7 and s8
    // are left as a last group without an observation. That gives sizes 3, 3 and 2.
    const std::vector<std::pair<std::string, bool>> expected = {
        { "s1", true }, { "s2", true }, { "s3", true }, { "s3", false },
        { "s4", true }, { "s5", true }, { "s6", true }, { "s6", false },
        { "s7", true }, { "s8", true },
    };
    EXPECT_EQ(log.calls, expected);
    EXPECT_EQ(cpu_stats.compute_sizes, (std::vector<int>{ 3, 3, 2 }));
    float out[4];
    nabla_backend_tensor_get(ch.nodes.back(), out, 0, sizeof(out));
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(out[i], xin[i] * std::pow(1.5f, 8));

    // wanting nothing computes the split in one piece and never observes
    nabla_backend_sched_reset(sched);
    log.calls.clear();
    log.want.clear();
    cpu_stats.compute_sizes.clear();
    chain ch2(5);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, ch2.gf));
    nabla_backend_tensor_set(ch2.x, xin, 0, sizeof(xin));
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, ch2.gf), NABLA_STATUS_SUCCESS);
    EXPECT_EQ(cpu_stats.compute_sizes, (std::vector<int>{ 5 }));
    // The second member is the ask flag, so this holds only if each call was a question and none
    // an observation.
    for (auto & c : log.calls) EXPECT_TRUE(c.second);

    // wanting everything computes one node at a time
    nabla_backend_sched_reset(sched);
    log.want = { "s1", "s2", "s3", "s4", "s5" };
    cpu_stats.compute_sizes.clear();
    chain ch3(5);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, ch3.gf));
    nabla_backend_tensor_set(ch3.x, xin, 0, sizeof(xin));
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, ch3.gf), NABLA_STATUS_SUCCESS);
    EXPECT_EQ(cpu_stats.compute_sizes, (std::vector<int>{ 1, 1, 1, 1, 1 }));
}

TEST(Sched, EvalCallbackStopEndsAllSplitsWithFailure) {
    fake_accel_config cfg;
    cfg.ops = { NABLA_OP_SCALE };
    fake_accel acc(cfg);
    fake_accel_stats cpu_stats;
    nabla_backend_t ref = ref_backend_init();
    nabla_backend_t cpu = counting_backend_init(ref, &cpu_stats);
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 256, false, false);
    const sched_guard sched_owner(sched);
    eval_log log;
    log.want = { "s2", "s6" };
    log.stop_at = "s2";
    nabla_backend_sched_set_eval_callback(sched, eval_cb, &log);

    chain ch(8);
    nabla_backend_sched_reset(sched);
    // nodes[4] to nodes[7] are s5 to s8. The assignments come after the reset, which would have
    // removed them, and before the allocation, which uses them to split the chain in two.
    for (int i = 4; i < 8; i++) nabla_backend_sched_set_tensor_backend(sched, ch.nodes[i], acc.backend());
    for (int i = 0; i < 4; i++) nabla_backend_sched_set_tensor_backend(sched, ch.nodes[i], cpu);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, ch.gf));
    ASSERT_EQ(nabla_backend_sched_get_n_splits(sched), 2);
    const float xin[4] = { 1, 2, 3, 4 };
    nabla_backend_tensor_set(ch.x, xin, 0, sizeof(xin));
    EXPECT_NE(nabla_backend_sched_graph_compute(sched, ch.gf), NABLA_STATUS_SUCCESS);
    // s1 and s2 form one group of two, and the observation of s2 ends the run, so s3 and s4 are
    // never computed although they are in the same split.
    EXPECT_EQ(cpu_stats.compute_sizes, (std::vector<int>{ 2 }));
    EXPECT_EQ(acc.stats.computes, 0);   // the later split did not run
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), std::make_pair(std::string("s2"), false));

    // without a stop both splits run
    nabla_backend_sched_reset(sched);
    log.stop_at.clear();
    log.calls.clear();
    chain ch2(8);
    for (int i = 4; i < 8; i++) nabla_backend_sched_set_tensor_backend(sched, ch2.nodes[i], acc.backend());
    for (int i = 0; i < 4; i++) nabla_backend_sched_set_tensor_backend(sched, ch2.nodes[i], cpu);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, ch2.gf));
    nabla_backend_tensor_set(ch2.x, xin, 0, sizeof(xin));
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, ch2.gf), NABLA_STATUS_SUCCESS);
    // The stop is lifted but s6 is still wanted, so the accelerator split is cut after it into two
    // groups of two.
    EXPECT_EQ(acc.stats.compute_sizes, (std::vector<int>{ 2, 2 }));   // s5..s6, s7..s8
    float out[4];
    nabla_backend_tensor_get(ch2.nodes.back(), out, 0, sizeof(out));
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(out[i], xin[i] * std::pow(1.5f, 8));
}

//
// Copy callback, prefetch, dependencies and limits
//

namespace {
struct copy_log {
    int calls = 0;
};
// Makes the copy itself and returns true to tell the scheduler that the input has been dealt with.
// Without the copy the accelerator would compute on memory nobody filled.
bool copy_cb(nabla_backend_t, nabla_tensor * input, nabla_tensor * copy, nabla_cgraph *, void * ud) {
    ((copy_log *) ud)->calls++;
    nabla_backend_tensor_copy(input, copy);
    return true;
}
} // namespace

TEST(Sched, CopyCallbackTakesHostWeightCopies) {
    // host weights offloaded to the accelerator are copied by the caller's callback
    fake_accel_config cfg;
    cfg.all_ops = true;
    // Offloading needs both sides: this setting on the accelerator and the last argument of the
    // scheduler's constructor. Together they let operations move to the accelerator although their
    // weights are in host memory.
    cfg.offload = true;
    fake_accel acc(cfg);
    model m(&acc, { false }, 41);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, true);
    const sched_guard sched_owner(sched);
    copy_log log;
    nabla_backend_sched_set_copy_callback(sched, copy_cb, &log);
    auto b = build_graph(m, 3);
    const std::vector<float> xin = input_data(3, 42);
    std::vector<float> out = run_once(sched, *b, xin);
    // Only weights go through the callback. The graph input x is no weight, and handing it over as
    // well would make the count eight.
    EXPECT_EQ(log.calls, 7);   // the seven weights of the layer
    EXPECT_EQ(acc.stats.cpy_async, 0);
    const std::vector<float> ref = reference(1, 41, 3, xin);
    EXPECT_EQ(0, memcmp(out.data(), ref.data(), out.size() * sizeof(float)));
}

TEST(Sched, PrefetchesCompleteInputsOfNextSplit) {
    // accelerator computes a and b; the CPU split s1 reads a; the CPU split after the accelerator's
    // c reads b, which was complete before c ran, so it is fetched early
    fake_accel_config cfg;
    cfg.ops = { NABLA_OP_SCALE, NABLA_OP_ADD };
    fake_accel acc(cfg);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 256, false, false);
    const sched_guard sched_owner(sched);
    nabla_init_params p = { nabla_tensor_overhead() * 64 + nabla_graph_overhead(), nullptr, true };
    nabla_context * c = nabla_init(p);
    nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4);
    nabla_set_name(x, "x");
    nabla_set_input(x);
    nabla_tensor * a  = nabla_scale(c, x, 2.0f);   nabla_set_name(a, "a");
    nabla_tensor * b  = nabla_scale(c, a, 3.0f);   nabla_set_name(b, "b");
    nabla_tensor * cc = nabla_scale(c, b, 5.0f);   nabla_set_name(cc, "c");
    nabla_tensor * y  = nabla_add(c, cc, b);       nabla_set_name(y, "y");
    nabla_set_output(y);
    nabla_cgraph * gf = nabla_new_graph(c);
    nabla_graph_expand(gf, y);
    nabla_backend_sched_reset(sched);
    for (nabla_tensor * t : { a, b }) nabla_backend_sched_set_tensor_backend(sched, t, acc.backend());
    nabla_backend_sched_set_tensor_backend(sched, cc, acc.backend());
    nabla_backend_sched_set_tensor_backend(sched, y, cpu);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, gf));
    ASSERT_EQ(sched->n_splits, 2);
    const float xin[4] = { 1, -2, 3, 0.5f };
    // Written after the allocation, since x has no memory before. The expected result follows from
    // the factors: c is x * 2 * 3 * 5 = 30x and b is 6x, so y is 36x.
    nabla_backend_tensor_set(x, xin, 0, sizeof(xin));
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, gf), NABLA_STATUS_SUCCESS);
    // b was complete before the accelerator split that computes c: it qualifies only when the
    // previous split does not produce it, so here (a, b, c in one split) nothing is prefetched
    EXPECT_EQ(acc.stats.get_async, 0);
    float out[4];
    nabla_backend_tensor_get(y, out, 0, sizeof(out));
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(out[i], xin[i] * 30 + xin[i] * 6);
    nabla_free(c);

    // now b comes from an earlier accelerator split: split order acc(a,b) cpu(d) acc(c) cpu(y)
    c = nabla_init(p);
    // The second graph reuses the variables but has its own context. d is new: it runs on the CPU
    // and feeds c, which forces a break between the split that makes b and the one that makes c.
    x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4);
    nabla_set_name(x, "x");
    nabla_set_input(x);
    a  = nabla_scale(c, x, 2.0f);   nabla_set_name(a, "a");
    b  = nabla_scale(c, a, 3.0f);   nabla_set_name(b, "b");
    nabla_tensor * d = nabla_scale(c, x, 7.0f);   nabla_set_name(d, "d");
    cc = nabla_add(c, b, d);        nabla_set_name(cc, "c");
    y  = nabla_add(c, cc, b);       nabla_set_name(y, "y");
    nabla_set_output(y);
    gf = nabla_new_graph(c);
    nabla_graph_expand(gf, y);
    nabla_backend_sched_reset(sched);
    nabla_backend_sched_set_tensor_backend(sched, a, acc.backend());
    nabla_backend_sched_set_tensor_backend(sched, b, acc.backend());
    nabla_backend_sched_set_tensor_backend(sched, d, cpu);
    nabla_backend_sched_set_tensor_backend(sched, cc, acc.backend());
    nabla_backend_sched_set_tensor_backend(sched, y, cpu);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, gf));
    // node order follows the graph walk; find the split that computes c and the CPU one after it
    int split_c = -1;
    // The position of d in the node order depends on the graph walk, so the split that holds c is
    // searched for and not assumed. The assertion below then makes sure that the CPU split with y
    // comes directly after it.
    for (int s = 0; s < sched->n_splits; s++) {
        for (int i = sched->splits[s].i_start; i < sched->splits[s].i_end; i++) {
            if (gf->nodes[i] == cc) split_c = s;
        }
    }
    ASSERT_GE(split_c, 0);
    ASSERT_EQ(split_c + 1, sched->n_splits - 1);
    nabla_backend_tensor_set(x, xin, 0, sizeof(xin));
    // Earlier runs may have recorded events, so only the difference counts. b is ready before c
    // starts, which lets its copy to the CPU be queued early; the event marks its end, and the CPU
    // split has to wait for it before it reads b.
    const int events_before = acc.stats.event_records;
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, gf), NABLA_STATUS_SUCCESS);
    EXPECT_EQ(acc.stats.get_async, 1);                          // b, queued while c computes
    EXPECT_EQ(acc.stats.event_records, events_before + 1);      // the prefetch event
    EXPECT_EQ(acc.stats.event_syncs, 1);                        // waited on before the CPU split
    nabla_backend_tensor_get(y, out, 0, sizeof(out));
    // c is b + d = 6x + 7x, and y adds b once more. The sum is written in the same order as the
    // graph computes it, to keep the rounding alike.
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(out[i], (xin[i] * 6 + xin[i] * 7) + xin[i] * 6);
    nabla_free(c);
}

TEST(Sched, BackendDependenciesBecomeGroupedNodes) {
    // the accelerator asks that 12 earlier tensors stay alive until its last node: two dependency
    // nodes of 10 and 2 sources follow that node in the graph copy
    fake_accel_config cfg;
    cfg.ops = { NABLA_OP_SCALE };
    // Captured by reference and filled only after the chain exists, since the accelerator has to
    // be created first. The hook reads it later, during allocation.
    std::vector<nabla_tensor *> keep;
    cfg.optimize = [&keep](nabla_cgraph * g, nabla_backend_graph_deps deps) {
        // Each call records that a tensor must stay alive until the last node of the split. The
        // extra call for keep[0] repeats a pair already given and must not add a source.
        for (nabla_tensor * t : keep) deps.fn(deps.user_data, t, g->nodes[g->n_nodes - 1]);
        deps.fn(deps.user_data, keep[0], g->nodes[g->n_nodes - 1]);   // duplicates are dropped
    };
    fake_accel acc(cfg);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 256, false, false);
    const sched_guard sched_owner(sched);
    chain ch(14);
    // Takes s1 to s12 of the 14 nodes. Their memory would normally be free for reuse soon after
    // the next node has read them.
    keep.assign(ch.nodes.begin(), ch.nodes.begin() + 12);
    nabla_backend_sched_reset(sched);
    for (nabla_tensor * t : ch.nodes) nabla_backend_sched_set_tensor_backend(sched, t, acc.backend());
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, ch.gf));
    int found = -1;
    // Looks in the scheduler's graph copy, because the dependency nodes are added there and not to
    // the graph of the caller.
    for (int i = 0; i < sched->graph.n_nodes; i++) {
        if (sched->graph.nodes[i] == ch.nodes.back()) found = i;
    }
    ASSERT_GE(found, 0);
    // The last real node is followed by exactly two more. Because they come after it and list the
    // kept tensors as sources, the allocator sees those tensors in use up to that point.
    ASSERT_EQ(found + 3, sched->graph.n_nodes);
    nabla_tensor * d0 = sched->graph.nodes[found + 1];
    nabla_tensor * d1 = sched->graph.nodes[found + 2];
    // The sources keep the order in which they were given: ten in the first node, then keep[10]
    // and keep[11] in the second. The empty third place shows that the duplicate was dropped.
    for (int k = 0; k < 10; k++) EXPECT_EQ(d0->src[k], keep[k]);
    EXPECT_EQ(d1->src[0], keep[10]);
    EXPECT_EQ(d1->src[1], keep[11]);
    EXPECT_EQ(d1->src[2], nullptr);
    const float xin[4] = { 1, 2, 3, 4 };
    nabla_backend_tensor_set(ch.x, xin, 0, sizeof(xin));
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, ch.gf), NABLA_STATUS_SUCCESS);
    float out[4];
    nabla_backend_tensor_get(ch.nodes.back(), out, 0, sizeof(out));
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(out[i], xin[i] * std::pow(1.5f, 14));
}

static void split_with_thousands_of_dependencies() {
        nabla_init_params sp = { nabla_tensor_overhead() * 12000, nullptr, true };
        nabla_context * side = nabla_init(sp);
        std::vector<nabla_tensor *> many;
        // The tensors are never computed and exist only to be named as dependencies. At ten per
        // node, 11000 of them need 1100 dependency nodes, far beyond a scheduler created for a
        // graph of 16.
        for (int i = 0; i < 11000; i++) many.push_back(nabla_new_tensor_1d(side, NABLA_TYPE_F32, 1));
        fake_accel_config cfg;
        cfg.ops = { NABLA_OP_SCALE };
        cfg.optimize = [&many](nabla_cgraph * g, nabla_backend_graph_deps deps) {
            // All dependencies are attached to the first node, so one split has to hold the entire
            // list.
            for (nabla_tensor * t : many) deps.fn(deps.user_data, t, g->nodes[0]);
        };
        fake_accel acc(cfg);
        nabla_backend_t cpu = ref_backend_init();
        const backend_guard cpu_owner(cpu);
        nabla_backend_t backends[2] = { acc.backend(), cpu };
        nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 16, false, false);
        const sched_guard sched_owner(sched);
        chain ch(2);
        for (nabla_tensor * t : ch.nodes) nabla_backend_sched_set_tensor_backend(sched, t, acc.backend());
        nabla_backend_sched_split_graph(sched, ch.gf);
    }

TEST(SchedDeathTest, GraphCopyBeyondCreationLimitsFailsWithMessage) {
    // a backend that records thousands of dependencies needs more scheduler tensors than a
    // scheduler made for a 16-node graph holds: a clear failure, not an overflow
    EXPECT_DEATH(split_with_thousands_of_dependencies(), "larger graph size");
}

TEST(SchedDeathTest, GraphLargerThanHashSetAborts) {
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_sched_t sched = nabla_backend_sched_new(&cpu, nullptr, 1, 4, false, false);
    const sched_guard sched_owner(sched);
    // Twelve nodes and the input make 13 tensors, while the scheduler was created for 4. The check
    // has to come before anything is inserted, as a full hash table would have no free place left.
    chain ch(12);
    EXPECT_DEATH(nabla_backend_sched_graph_compute(sched, ch.gf), "hash_set.size >= graph->n_nodes \\+ graph->n_leafs");
}

TEST(Sched, SplitInputListGrowsPast30) {
    // one accelerator node after another reading 32 distinct host tensors through adds
    fake_accel_config cfg;
    cfg.ops = { NABLA_OP_ADD };
    fake_accel acc(cfg);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 512, false, false);
    const sched_guard sched_owner(sched);
    nabla_init_params p = { nabla_tensor_overhead() * 256 + nabla_graph_overhead(), nullptr, true };
    nabla_context * c = nabla_init(p);
    // Kept in a list because the values are written one by one after the allocation.
    std::vector<nabla_tensor *> ins;
    for (int i = 0; i < 33; i++) {
        nabla_tensor * t = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 2);
        nabla_format_name(t, "in%d", i);
        nabla_set_input(t);
        ins.push_back(t);
    }
    nabla_tensor * acc_sum = nabla_add(c, ins[0], ins[1]);
    // Each addition brings in one new host tensor, 33 in all over 32 nodes. All nodes are then
    // assigned to the accelerator, so a single split has to list every one of them as an input.
    for (int i = 2; i < 33; i++) acc_sum = nabla_add(c, acc_sum, ins[i]);
    nabla_set_output(acc_sum);
    nabla_cgraph * gf = nabla_new_graph(c);
    nabla_graph_expand(gf, acc_sum);
    nabla_backend_sched_reset(sched);
    for (int i = 0; i < gf->n_nodes; i++) nabla_backend_sched_set_tensor_backend(sched, gf->nodes[i], acc.backend());
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, gf));
    ASSERT_EQ(sched->n_splits, 1);
    EXPECT_EQ(sched->splits[0].n_inputs, 33);
    // 33 inputs do not fit into the first 30 places, and the list has grown to 60. The sums below
    // would be off if entries had been lost while it grew.
    EXPECT_EQ(sched->splits[0].inputs_capacity, 60);
    for (int i = 0; i < 33; i++) {
        const float v[2] = { (float) i, 1.0f };
        nabla_backend_tensor_set(ins[i], v, 0, sizeof(v));
    }
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, gf), NABLA_STATUS_SUCCESS);
    float out[2];
    nabla_backend_tensor_get(acc_sum, out, 0, sizeof(out));
    // The first element adds the numbers 0 to 32, which is 32 * 33 / 2 = 528, and the second adds
    // 33 ones. Both are small integers, so float addition is exact and EXPECT_EQ is suitable.
    EXPECT_EQ(out[0], 528.0f);
    EXPECT_EQ(out[1], 33.0f);
    nabla_free(c);
}

namespace {
struct log_lines {
    // Collects log output while the object exists. The earlier callback is read before the new one
    // is set and put back in the destructor, so the test framework's own logging works again
    // afterwards. Since its address is registered as user data, the object must not be moved.
    std::vector<std::pair<nabla_log_level, std::string>> lines;
    nabla_log_callback old_cb = nullptr;
    void * old_ud = nullptr;
    log_lines() {
        nabla_log_get(&old_cb, &old_ud);
        nabla_log_set([](nabla_log_level level, const char * text, void * ud) {
            ((log_lines *) ud)->lines.emplace_back(level, text);
        }, this);
    }
    ~log_lines() { nabla_log_set(old_cb, old_ud); }
    // Joins the pieces without separators. A message can arrive in several calls, so searching
    // single entries might miss text that spans two of them.
    std::string all() const {
        std::string s;
        for (auto & l : lines) s += l.second;
        return s;
    }
};
} // namespace

TEST(Sched, AllocationFailureIsReportedNotFatal) {
    // host weights offloaded to an accelerator whose compute buffer cannot be made
    fake_accel_config cfg;
    cfg.all_ops = true;
    cfg.offload = true;
    // Created before fail_alloc is set, so this accelerator does not refuse allocations, while acc
    // does. The model takes it only as the owner of a possible accelerator memory; its one layer
    // is in host memory.
    fake_accel acc_w(cfg);
    cfg.fail_alloc = true;
    fake_accel acc(cfg);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    model m(&acc_w, { false }, 51);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, true);
    const sched_guard sched_owner(sched);
    auto b = build_graph(m, 2);
    log_lines log;
    EXPECT_EQ(nabla_backend_sched_graph_compute(sched, b->gf), NABLA_STATUS_ALLOC_FAILED);
    EXPECT_NE(log.all().find("nabla_backend_sched_alloc_splits: failed to reserve graph buffers"), std::string::npos);
    // After the failure the scheduler must not regard a graph as allocated, or a second compute
    // would run nodes whose memory was never made.
    EXPECT_FALSE(sched->is_alloc);
    EXPECT_EQ(acc.stats.computes, 0);

    auto b2 = build_graph(m, 2);
    // The same failure is tried through the two other entry points with a new graph. Both have to
    // report it by returning false, which shows that the first failure left the scheduler usable.
    nabla_backend_sched_reset(sched);
    EXPECT_FALSE(nabla_backend_sched_alloc_graph(sched, b2->gf));
    EXPECT_FALSE(nabla_backend_sched_reserve(sched, b2->gf));
}

TEST(Sched, DebugDumpPrintsSplitsAndNodes) {
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel acc(cfg);
    model m(&acc, { true, false }, 61);
    nabla_backend_t cpu = ref_backend_init();
    const backend_guard cpu_owner(cpu);
    nabla_backend_t backends[2] = { acc.backend(), cpu };
    for (int level : { 1, 2 }) {
        // The level is read when the scheduler is created, so each round makes its own scheduler
        // while the model and the backends are shared. The variable is removed again at once.
        setenv("NABLA_SCHED_DEBUG", std::to_string(level).c_str(), 1);
        nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 2048, false, false);
        const sched_guard sched_owner(sched);
        unsetenv("NABLA_SCHED_DEBUG");
        auto b = build_graph(m, 2);
        // Has to exist before the split, because the dump is printed while the graph is being
        // split.
        log_lines log;
        nabla_backend_sched_split_graph(sched, b->gf);
        const std::string text = log.all();
        // x holds 8 * 2 floats, 64 bytes, which shows as 0K. The expected text includes the
        // spacing, so a change in the format of the dump has to be repeated here.
        EXPECT_NE(text.find("## SPLIT #0: FACC # 1 inputs: [x (   0K)] \n"), std::string::npos) << text;
        EXPECT_NE(text.find("## SPLIT #1: REF # 1 inputs: [out.0 (   0K)] \n"), std::string::npos) << text;
        const bool has_nodes = text.find("node #") != std::string::npos;
        // Level 1 prints the splits only, and level 2 adds the nodes. The check works in both
        // directions: the node lines have to be absent at level 1.
        EXPECT_EQ(has_nodes, level == 2);
        if (level == 2) {
            EXPECT_NE(text.find("(   MUL_MAT):"), std::string::npos) << text;
            EXPECT_NE(text.find("use=1,c=1:"), std::string::npos) << text;
        }
        nabla_backend_sched_reset(sched);
    }
}
