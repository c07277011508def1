// Graph compute and CUDA graphs without a GPU, on graphs built with the tensor library: the graph
// key, the warm-up rule (plain, capture, replay), property records and the reused-uid shortcut,
// what keeps a graph plain, capture chunks and their boundaries around concurrent regions, the
// cache sweep on an injected clock, the pool's memory-freed hook and the executable update.
// The runtime's capture and graph calls and the operation side are recording fakes.
#include "core/cuda-graph.h"
#include "core/cuda-pool.h"
#include "backend/cuda-graph-compute.h"
#include "nabla-test-util.h"
#include "base/nabla-impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <typename T> T handle(uintptr_t n) { return reinterpret_cast<T>(n); }

// The runtime's graph calls, as a log of what was asked, with handles counted from 1.
struct fake_graph_api : nabla_cuda_graph_api {
    std::vector<std::string> log;
    // Executables are numbered in order of creation, so in a fresh fixture "launch 2" names the
    // executable of the second chunk captured.
    uintptr_t next_handle = 1;
    // Doubles as the index of the capture chunk in progress: nodes evaluated before the first
    // end_capture are stamped 0, those before the second 1. The compute helper does not reset it,
    // so chunk numbers start at 0 only for the first capture of a fixture.
    int captures_ended = 0;
    // The answer exec_update gives after logging the attempt. A test sets an error here to reach
    // the refusal path or the fatal one.
    cudaError_t update_result = cudaSuccess;
    // Returned for whatever graph is asked about. Left empty, two captures have equal cluster
    // lists, which is why a recapture in the fixture tests updates its executable in place.
    std::vector<nabla_cuda_graph_cluster> next_clusters;

    void begin_capture(cudaStream_t) override { log.push_back("begin"); }
    cudaGraph_t end_capture(cudaStream_t) override {
        ++captures_ended;
        log.push_back("end");
        // The offset keeps graph handles apart from the low executable numbers: the first capture
        // yields 1001, the second 1002.
        return handle<cudaGraph_t>(1000 + (uintptr_t) captures_ended);
    }
    cudaGraphExec_t instantiate(cudaGraph_t, const char *) override {
        log.push_back("instantiate " + std::to_string(next_handle));
        return handle<cudaGraphExec_t>(next_handle++);
    }
    cudaError_t exec_update(cudaGraphExec_t exec, cudaGraph_t) override {
        // Logged before the result is returned, so a refused update still shows up ahead of the
        // cleanup that follows it.
        log.push_back("update " + std::to_string((uintptr_t) exec));
        return update_result;
    }
    void exec_destroy(cudaGraphExec_t exec) override { log.push_back("destroy " + std::to_string((uintptr_t) exec)); }
    // Left out of the log on purpose of the comparisons: the expected sequences list what happens
    // to executables, not to the captured graphs.
    void graph_destroy(cudaGraph_t) override {}
    void launch(cudaGraphExec_t exec, cudaStream_t, const char *) override {
        log.push_back("launch " + std::to_string((uintptr_t) exec));
    }
    std::vector<nabla_cuda_graph_cluster> clusters(cudaGraph_t, int) override { return next_clusters; }
    void clear_last_error() override { log.push_back("clear error"); }
    void event_record(cudaEvent_t, cudaStream_t stream, const char *) override {
        // Only the stream is logged, since the events are null in these tests. With the fixture's
        // handles 100 is the main stream and 101 and 102 are the side streams.
        log.push_back("record on " + std::to_string((uintptr_t) stream));
    }
    void stream_wait_event(cudaStream_t stream, cudaEvent_t, const char *) override {
        log.push_back("wait on " + std::to_string((uintptr_t) stream));
    }

    // Counts log lines that start with the prefix. Passing only the verb counts every handle; a
    // prefix such as "launch 1" would also match "launch 10".
    int count(const std::string & prefix) const {
        int n = 0;
        for (const std::string & l : log) {
            n += l.compare(0, prefix.size(), prefix) == 0;
        }
        return n;
    }
};

// The operation side: which nodes were computed, on which stream and in which capture chunk.
struct fake_runner : nabla_cuda_node_runner {
    // Must be set before a node is evaluated, because recording a node reads the chunk number
    // through it.
    fake_graph_api * api = nullptr;
    // The one answer given for every indexed product, whatever the node or capability asked about.
    bool needs_sync = false;
    std::vector<std::pair<int, int>> fuse;   // (node, nodes taken after it) of fused launches
    struct computed {
        const nabla_tensor * node;
        int stream;
        int chunk;
    };
    std::vector<computed> nodes;

    bool mul_mat_id_needs_sync(const nabla_tensor *, int) override { return needs_sync; }
    // Returns how many nodes after i the launch has covered, with 0 meaning no fusion. Only the
    // first node of a fused launch is recorded, so a fused compute lists fewer entries than the
    // graph has nodes.
    int try_fuse(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, int i) override {
        for (const auto & f : fuse) {
            if (f.first == i) {
                nodes.push_back({cgraph->nodes[i], ctx.curr_stream_no, api->captures_ended});
                return f.second;
            }
        }
        return 0;
    }
    bool compute_forward(nabla_backend_cuda_context & ctx, nabla_tensor * node) override {
        nodes.push_back({node, ctx.curr_stream_no, api->captures_ended});
        return true;
    }
};

// Time in microseconds as the context sees it. It is shared by all fixtures, and each new fixture
// sets it back to 1.
int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

// A context whose streams are stand-in handles (stream s of device 0 is 100 + s).
struct graph_fixture {
    // Declared ahead of ctx so that it is destroyed after it: the context points to this object,
    // and its cached graphs destroy their executables through it.
    fake_graph_api api;
    fake_runner runner;
    nabla_backend_cuda_context ctx{0};
    tarn_test::ctx_ptr nctx;
    // Compute capability handed to every compute. The default allows graphs; a test lowers it to
    // 610 to have them refused.
    int cc = 890;

    graph_fixture() {
        fake_now = 1;
        ctx.graph_api = &api;
        ctx.clock_us = fake_clock;
        // Starts from default settings, so a test shows in its own body each setting it depends
        // on.
        ctx.graph_settings = nabla_cuda_graph_settings{};
        for (int s = 0; s < NABLA_CUDA_MAX_STREAMS; ++s) {
            ctx.streams[0][s] = handle<cudaStream_t>(100 + (uintptr_t) s);
        }
        runner.api = &api;
        nabla_init_params p = {64 << 20, nullptr, true};
        nctx.reset(nabla_init(p));
    }
    // The body runs before the members are destroyed, so the context is torn down with null stream
    // slots and the invented handles do not reach its cleanup.
    ~graph_fixture() {
        for (int s = 0; s < NABLA_CUDA_MAX_STREAMS; ++s) {
            ctx.streams[0][s] = nullptr;
        }
    }

    // A chain of n scale nodes over one input, marked for this backend as the scheduler would.
    nabla_cgraph * chain(int n, int64_t width = 64) {
        // The input is a leaf, not a node, so a chain of n has exactly n nodes and node 0 is the
        // first scale.
        nabla_tensor * x = nabla_new_tensor_1d(nctx.get(), NABLA_TYPE_F32, width);
        for (int i = 0; i < n; ++i) {
            // The factor is stored as op parameter 0, which tests overwrite to make a graph differ
            // without changing its nodes or shapes.
            x = nabla_scale(nctx.get(), x, 1.0f);
        }
        nabla_cgraph * gf = nabla_new_graph_custom(nctx.get(), 4096, false);
        nabla_graph_expand(gf, x);
        mark(gf);
        return gf;
    }
    // prefix scale nodes (the last is the fork), two branches of n1 and n2 scale nodes over it, the
    // join adding the branch ends, then tail scale nodes; every node gets its own memory. ev gets
    // the region: branch 1 on side stream 1, branch 2 on side stream 2.
    nabla_cgraph * forked(int prefix, int n1, int n2, int tail, nabla_cuda_concurrent_event & ev) {
        nabla_tensor * x = nabla_new_tensor_1d(nctx.get(), NABLA_TYPE_F32, 64);
        for (int i = 0; i < prefix; ++i) {
            x = nabla_scale(nctx.get(), x, 1.0f);
        }
        nabla_tensor * fork = x;
        // Both branches start at the fork. A branch of length 0 would leave its end there, so the
        // join would read the fork directly.
        nabla_tensor * ends[2] = {fork, fork};
        const int n[2] = {n1, n2};
        for (int b = 0; b < 2; ++b) {
            for (int i = 0; i < n[b]; ++i) {
                ends[b] = nabla_scale(nctx.get(), ends[b], 1.0f);
            }
        }
        // With branch 1 as the first source, expansion lists it before branch 2. The node order is
        // then prefix, branch 1, branch 2, join, tail, and the index arithmetic below relies on
        // that.
        nabla_tensor * join = nabla_add(nctx.get(), ends[0], ends[1]);
        x = join;
        for (int i = 0; i < tail; ++i) {
            x = nabla_scale(nctx.get(), x, 1.0f);
        }
        nabla_cgraph * gf = nabla_new_graph_custom(nctx.get(), 4096, false);
        nabla_graph_expand(gf, x);
        mark(gf);
        for (int i = 0; i < gf->n_nodes; ++i) {
            // Addresses are 64 KiB apart, while a node holds 64 floats, or 256 bytes, so no two
            // nodes overlap until a test moves one. They are plain numbers that must not be read
            // or written.
            gf->nodes[i]->data = (void *) (uintptr_t) (0x100000 + 0x10000 * (uintptr_t) i);
        }
        ev.stream_count = 2;
        // One event slot per side stream, matching stream_count. Null is enough because the fake
        // runtime ignores the event argument.
        ev.join_events = {nullptr, nullptr};
        for (int i = prefix; i < prefix + n1 + n2; ++i) {
            // For forked(3, 2, 2, 4) nodes 3 and 4 go to stream 1 and nodes 5 and 6 to stream 2;
            // the join is node 7 and the tail is nodes 8 to 11.
            ev.stream_mapping[gf->nodes[i]] = i < prefix + n1 ? 1 : 2;
            ev.graph_order.push_back(gf->nodes[i]);
        }
        ev.join_tensor = join;
        return gf;
    }

    static void mark(nabla_cgraph * gf) {
        for (int i = 0; i < gf->n_nodes; ++i) {
            gf->nodes[i]->flags |= NABLA_TENSOR_FLAG_COMPUTE;
        }
        // A new uid makes the next compute compare the nodes. With the uid of the previous compute
        // the comparison would be skipped.
        gf->uid = nabla_graph_next_uid();
    }

    // The records are cleared first, so they describe one compute. A failed ASSERT returns from
    // this helper only, and the calling test goes on.
    void compute(nabla_cgraph * gf) {
        api.log.clear();
        runner.nodes.clear();
        ASSERT_EQ(nabla_cuda_graph_compute_with(ctx, gf, cc, runner), NABLA_STATUS_SUCCESS);
    }
    // Throws if the graph has no entry yet, so it has to follow a compute or a property check. The
    // key leaves op parameters out, so a graph changed that way still finds its old entry.
    nabla_cuda_graph & entry(nabla_cgraph * gf) { return *ctx.cuda_graphs.at(nabla_cuda_graph_key(gf)); }
};

// One FNV-1a style step: xor the value in, then multiply by the 64-bit FNV prime, wrapping modulo
// 2^64.
uint64_t fnv_step(uint64_t h, uint64_t v) { return (h ^ v) * 1099511628211ULL; }

TEST(CudaGraphs, Key) {
    graph_fixture f;
    nabla_cgraph * empty = nabla_new_graph(f.nctx.get());
    // There is no first or last node to hash, so an empty graph gets the fixed key 0.
    EXPECT_EQ(nabla_cuda_graph_key(empty), 0u);
    nabla_cgraph * gf = f.chain(5, 96);
    const nabla_tensor * first = gf->nodes[0];
    const nabla_tensor * last = gf->nodes[gf->n_nodes - 1];
    // Recomputes the key by hand to pin its recipe: node count xor the first node's address, times
    // the prime, then the four extents of the first and last node in turn. For chain(5, 96) the
    // count is 5 and the first extents mixed in are 96 and 96.
    uint64_t h = ((uint64_t) gf->n_nodes ^ (uint64_t) (uintptr_t) first) * 1099511628211ULL;
    for (int d = 0; d < 4; ++d) {
        h = fnv_step(fnv_step(h, (uint64_t) first->ne[d]), (uint64_t) last->ne[d]);
    }
    EXPECT_EQ(nabla_cuda_graph_key(gf), h);
    // a view over the same nodes shares the entry; another first node does not
    nabla_cgraph view = nabla_graph_view(gf, 0, gf->n_nodes);
    EXPECT_EQ(nabla_cuda_graph_key(&view), h);
    // Starting at node 1 changes two inputs of the hash at once, the node count (4 instead of 5)
    // and the first node's address.
    nabla_cgraph shorter = nabla_graph_view(gf, 1, gf->n_nodes);
    EXPECT_NE(nabla_cuda_graph_key(&shorter), h);

    // a graph with no node computes nothing and succeeds
    f.compute(empty);
    EXPECT_TRUE(f.runner.nodes.empty());
}

TEST(CudaGraphs, WarmUpPlainThenCaptureThenReplay) {
    graph_fixture f;
    nabla_cgraph * gf = f.chain(6);
    f.compute(gf);
    EXPECT_EQ(f.runner.nodes.size(), 6u);
    EXPECT_TRUE(f.api.log.empty()) << "the first compute runs plainly";
    EXPECT_FALSE(f.ctx.any_cuda_graph_captured());
    EXPECT_TRUE(f.ctx.any_cuda_graph_enabled());

    f.compute(gf);
    EXPECT_EQ(f.runner.nodes.size(), 6u);
    // The six nodes are evaluated once between begin and end, then the finished executable is
    // launched, so the capturing call also does the graph's work.
    EXPECT_EQ(f.api.log, (std::vector<std::string>{"begin", "end", "instantiate 1", "launch 1"}));
    EXPECT_TRUE(f.entry(gf).warmup_complete);
    EXPECT_TRUE(f.ctx.any_cuda_graph_captured());
    // The guard's count of captures in progress is back at zero once the compute returns.
    EXPECT_EQ(nabla_cuda_capture_guard_get().captures.load(), 0);

    f.compute(gf);
    EXPECT_TRUE(f.runner.nodes.empty()) << "a replay evaluates no node";
    EXPECT_EQ(f.api.log, (std::vector<std::string>{"launch 1"}));

    // one op parameter changes (the builder makes a new graph object: a new uid)
    nabla_set_op_params_f32(gf->nodes[3], 0, 2.0f);
    // Without the new uid the changed factor would go unnoticed and the old capture would be
    // replayed.
    gf->uid = nabla_graph_next_uid();
    f.compute(gf);
    EXPECT_EQ(f.runner.nodes.size(), 6u);
    EXPECT_TRUE(f.api.log.empty()) << "a change resets the warm-up and runs plainly";
    EXPECT_FALSE(f.entry(gf).warmup_complete);

    f.compute(gf);
    // Executable 1 survived the reset because the key, and so the entry, stayed the same. Both
    // captures report equal (empty) cluster lists, so it is updated rather than replaced.
    EXPECT_EQ(f.api.log, (std::vector<std::string>{"begin", "end", "update 1", "launch 1"}))
        << "the next call captures again and updates the instance in place";
    f.compute(gf);
    EXPECT_EQ(f.api.log, (std::vector<std::string>{"launch 1"}));
}

TEST(CudaGraphs, PropertyRecords) {
    graph_fixture f;
    nabla_cgraph * gf = f.chain(4);
    gf->uid = 0;   // no uid: every call scans
    // A new entry has nothing recorded, so the first check asks for an update and stores the
    // properties. The second compares against them and finds no difference.
    EXPECT_TRUE(nabla_cuda_graph_update_required(f.ctx, gf));
    EXPECT_FALSE(nabla_cuda_graph_update_required(f.ctx, gf));
    nabla_cuda_graph & g = f.entry(gf);
    ASSERT_EQ(g.node_props.size(), 4u);
    // The record holds a byte copy of the whole tensor, which is how a change to flags, op
    // parameters or strides is noticed.
    EXPECT_EQ(memcmp(&g.node_props[2].node, gf->nodes[2], sizeof(nabla_tensor)), 0);
    // Sources are recorded beside the node copy, because the copy holds only their pointers and
    // would not show a change to the source's data, extents or strides.
    EXPECT_EQ(g.node_props[2].src_data[0], gf->nodes[1]->data);
    EXPECT_EQ(g.node_props[2].src_ne[0][0], 64);
    EXPECT_EQ(g.node_props[2].src_nb[1][0], 0u);   // empty slot

    const struct {
        const char * name;
        void (*change)(nabla_cgraph *);
    } rows[] = {
        {"op parameter", [](nabla_cgraph * g) { nabla_set_op_params_f32(g->nodes[1], 0, 3.0f); }},
        {"data pointer of a source", [](nabla_cgraph * g) { g->nodes[0]->data = (void *) 0x1000; }},
        {"shape of a source's stride", [](nabla_cgraph * g) { g->nodes[0]->nb[1] += 4; }},
        {"flags", [](nabla_cgraph * g) { g->nodes[3]->flags |= NABLA_TENSOR_FLAG_OUTPUT; }},
    };
    // The changes pile up on the same graph. Each must be reported once and then be part of the
    // record, so the second check proves that the stored properties were replaced.
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        r.change(gf);
        EXPECT_TRUE(nabla_cuda_graph_update_required(f.ctx, gf));
        EXPECT_FALSE(nabla_cuda_graph_update_required(f.ctx, gf));
    }

    // the same uid again skips the scan: the changed parameter is not seen
    gf->uid = nabla_graph_next_uid();
    // A new uid forces a scan, which finds nothing changed but stores the uid. That sets up the
    // shortcut tested next.
    EXPECT_FALSE(nabla_cuda_graph_update_required(f.ctx, gf));   // recorded as it stands
    nabla_set_op_params_f32(gf->nodes[1], 0, 5.0f);
    tarn_test::log_text_capture log;
    f.ctx.graph_settings.debug = true;
    EXPECT_FALSE(nabla_cuda_graph_update_required(f.ctx, gf));
    EXPECT_NE(log.text.find("CUDA Graph id " + std::to_string(gf->uid) + " reused\n"), std::string::npos);
    // The record still holds factor 3.0 from the first row while the node now has 5.0, which
    // proves that the scan was skipped and not merely lenient. Callers must therefore renew the
    // uid after any change.
    EXPECT_NE(memcmp(&g.node_props[1].node, gf->nodes[1], sizeof(nabla_tensor)), 0);
}

// Each row blocks capture for a different reason, and three computes must then all run plainly.
// Three are needed because an unblocked graph would capture on the second and replay on the third.
TEST(CudaGraphs, WhatKeepsAGraphPlain) {
    struct row {
        const char * name;
        int cc;
        nabla_cuda_graph_settings settings;
        bool needs_sync;
    };
    nabla_cuda_graph_settings disabled;
    disabled.disable_graphs = true;
    nabla_cuda_graph_settings pool_debug;
    pool_debug.pool_debug = true;
    const row rows[] = {
        {"compute capability 610", 610, {}, false},
        {"NABLA_CUDA_DISABLE_GRAPHS", 890, disabled, false},
        {"pool debug", 890, pool_debug, false},
        {"an indexed product that synchronises", 890, {}, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        graph_fixture f;
        f.cc = r.cc;
        f.ctx.graph_settings = r.settings;
        // Has to follow the copy of the row's settings, which would otherwise overwrite it.
        f.ctx.graph_settings.debug = true;
        f.runner.needs_sync = r.needs_sync;
        nabla_tensor * as = nabla_new_tensor_3d(f.nctx.get(), NABLA_TYPE_F32, 16, 8, 4);
        nabla_tensor * b = nabla_new_tensor_3d(f.nctx.get(), NABLA_TYPE_F32, 16, 2, 1);
        nabla_tensor * ids = nabla_new_tensor_2d(f.nctx.get(), NABLA_TYPE_I32, 2, 1);
        // The product and the scale over it make a graph of two nodes, the count expected from
        // every plain call below.
        nabla_tensor * mm = nabla_mul_mat_id(f.nctx.get(), as, b, ids);
        nabla_cgraph * gf = nabla_new_graph(f.nctx.get());
        nabla_graph_expand(gf, nabla_scale(f.nctx.get(), mm, 2.0f));
        graph_fixture::mark(gf);
        tarn_test::log_text_capture log;
        for (int call = 0; call < 3; ++call) {
            f.compute(gf);
            EXPECT_EQ(f.runner.nodes.size(), 2u);
            EXPECT_TRUE(f.api.log.empty());
        }
        EXPECT_FALSE(f.ctx.any_cuda_graph_captured());
        EXPECT_EQ(f.ctx.any_cuda_graph_enabled(), r.needs_sync);   // only the node test leaves it enabled
        const nabla_cuda_graph & g = f.entry(gf);
        EXPECT_TRUE(g.node_props.empty()) << "nothing recorded";
        // The uid is not stored either, so a blocked graph leaves no trace that a later call could
        // take for a finished warm-up.
        EXPECT_EQ(g.last_graph_uid, 0);
        // Picks the log line by cause. The two rows that block by setting have none, so the text
        // check is skipped for them.
        const char * message =
            r.cc < 700     ? "nabla_cuda_graph_set_enabled: disabling CUDA graphs due to GPU architecture\n"
            : r.needs_sync ? "nabla_cuda_graph_check_compability: disabling CUDA graphs due to unsupported node type\n"
                           : nullptr;
        if (message != nullptr) {
            size_t at = log.text.find(message);
            ASSERT_NE(at, std::string::npos) << log.text;
            // the architecture line once per entry; the node test each call (nothing is stored)
            EXPECT_EQ(log.text.find(message, at + 1) == std::string::npos, r.cc < 700);
        }
    }
    // with the same indexed product capturable the graph is captured on the second call
    graph_fixture f;
    nabla_tensor * as = nabla_new_tensor_3d(f.nctx.get(), NABLA_TYPE_F32, 16, 8, 4);
    nabla_tensor * b = nabla_new_tensor_3d(f.nctx.get(), NABLA_TYPE_F32, 16, 2, 1);
    nabla_tensor * ids = nabla_new_tensor_2d(f.nctx.get(), NABLA_TYPE_I32, 2, 1);
    nabla_cgraph * gf = nabla_new_graph(f.nctx.get());
    nabla_graph_expand(gf, nabla_mul_mat_id(f.nctx.get(), as, b, ids));
    graph_fixture::mark(gf);
    f.compute(gf);
    f.compute(gf);
    // The first call runs plainly and the second captures, so one executable proves that an
    // indexed product does not by itself rule out capture.
    EXPECT_EQ(f.api.count("instantiate"), 1);
}

TEST(CudaGraphs, SettingsFromTheEnvironment) {
    const struct {
        const char *disable, *debug, *chunk;
        bool pool_debug;
        bool want_disable, want_debug;
        int want_chunk;
    } rows[] = {
        {nullptr, nullptr, nullptr, false, false, false, 512},
        {"0", nullptr, "0", false, true, false, 0},   // set at all disables, even "0"
        {"", "1", "-1", false, true, true, -1},
        {nullptr, "0", "100", true, false, false, 100},
    };
    for (const auto & r : rows) {
        // The values are passed in as strings, so the test does not touch the process environment.
        // An unset chunk size gives 512, while "0" and "-1" are kept as they are and later mean no
        // splitting.
        const nabla_cuda_graph_settings s = nabla_cuda_graph_settings_parse(r.disable, r.debug, r.chunk, r.pool_debug);
        EXPECT_EQ(s.disable_graphs, r.want_disable);
        EXPECT_EQ(s.debug, r.want_debug);
        EXPECT_EQ(s.chunk_size, r.want_chunk);
        EXPECT_EQ(s.pool_debug, r.pool_debug);
        nabla_cuda_graph g;
        // Only the disable switch and pool debugging turn graphs off; the debug flag and the chunk
        // size have no say.
        EXPECT_EQ(g.is_enabled(s), !(r.want_disable || r.pool_debug));
    }
}

// Which capture chunk each computed node fell in.
std::vector<int> chunks_of(const fake_runner & runner) {
    std::vector<int> out;
    for (const auto & c : runner.nodes) {
        out.push_back(c.chunk);
    }
    return out;
}

// Builds the chunk number each of n nodes should have, where a boundary is the index of the first
// node of a new chunk. With 250 nodes and boundaries 100 and 200, nodes 0 to 99 get 0, 100 to 199
// get 1 and 200 to 249 get 2.
std::vector<int> expected_chunks(int n, const std::vector<int> & boundaries) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
        int k = 0;
        while (k < (int) boundaries.size() && i >= boundaries[(size_t) k]) {
            ++k;
        }
        out.push_back(k);
    }
    return out;
}

TEST(CudaGraphs, CaptureChunks) {
    // The rows probe the edges for 250 nodes: sizes of 0 and below do not split, 250 fits the
    // graph in one chunk, and 249 leaves the last node in a chunk of its own.
    const struct {
        int chunk_size;
        std::vector<int> boundaries;
    } rows[] = {
        {0, {}}, {-1, {}}, {100, {100, 200}}, {250, {}}, {249, {249}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.chunk_size);
        graph_fixture f;
        f.ctx.graph_settings.chunk_size = r.chunk_size;
        nabla_cgraph * gf = f.chain(250);
        f.compute(gf);
        f.compute(gf);
        EXPECT_EQ(chunks_of(f.runner), expected_chunks(250, r.boundaries));
        EXPECT_EQ(f.entry(gf).instances.size(), r.boundaries.size() + 1);
        // Every chunk is captured and launched in turn, so each count is one more than the number
        // of boundaries.
        EXPECT_EQ(f.api.count("begin"), (int) r.boundaries.size() + 1);
        EXPECT_EQ(f.api.count("launch"), (int) r.boundaries.size() + 1);
        f.compute(gf);
        EXPECT_EQ(f.api.count("launch"), (int) r.boundaries.size() + 1) << "a replay launches every chunk";
    }
}

TEST(CudaGraphs, FewerChunksDestroyTheSurplus) {
    graph_fixture f;
    f.ctx.graph_settings.chunk_size = 100;
    nabla_cgraph * gf = f.chain(250);
    f.compute(gf);
    f.compute(gf);
    ASSERT_EQ(f.entry(gf).instances.size(), 3u);
    // Chunks of 200 cut the 250 nodes into two instead of three, which leaves the third executable
    // without a chunk.
    f.ctx.graph_settings.chunk_size = 200;
    nabla_set_op_params_f32(gf->nodes[7], 0, 2.0f);
    gf->uid = nabla_graph_next_uid();
    f.compute(gf);   // changed: plain
    f.compute(gf);   // captured again in two chunks
    // The first two executables are reused in order, and the surplus one is destroyed only after
    // the last launch.
    EXPECT_EQ(f.api.log, (std::vector<std::string>{"begin", "end", "update 1", "launch 1", "begin", "end", "update 2",
                                                   "launch 2", "destroy 3"}));
    ASSERT_EQ(f.entry(gf).instances.size(), 2u);
}

TEST(CudaGraphs, ConcurrentRegionHoldsTheChunkBoundaryUntilItsJoin) {
    graph_fixture f;
    f.ctx.graph_settings.chunk_size = 100;
    // fork at node 95, branches 96..100 and 101..104, join at node 105
    nabla_cuda_concurrent_event ev;
    // 96 prefix nodes, 5 and 4 branch nodes, the join and 144 tail nodes make 250. The sizes put
    // node 100, where the first cut would fall, inside branch 1.
    nabla_cgraph * gf = f.forked(96, 5, 4, 144, ev);
    ASSERT_EQ(gf->n_nodes, 250);
    ASSERT_EQ(gf->nodes[105], ev.join_tensor);
    // Regions are filed under their fork node. The checks on ev come first because it is moved
    // from here.
    f.ctx.concurrent_events.emplace(gf->nodes[95], std::move(ev));

    f.compute(gf);   // plain: the region runs on its streams without capture
    ASSERT_EQ(f.runner.nodes.size(), 250u);
    for (int i = 0; i < 250; ++i) {
        EXPECT_EQ(f.runner.nodes[(size_t) i].node, gf->nodes[i]);
        EXPECT_EQ(f.runner.nodes[(size_t) i].stream, i >= 96 && i <= 100 ? 1 : i >= 101 && i <= 104 ? 2 : 0) << i;
    }
    // The main stream records at the fork and both side streams wait for it. Each branch then
    // records at its end and the main stream waits for it, so the join starts after both.
    EXPECT_EQ(f.api.log, (std::vector<std::string>{"record on 100", "wait on 101", "wait on 102", "record on 101",
                                                   "wait on 100", "record on 102", "wait on 100"}));
    f.compute(gf);
    // The cut due at node 100 is held until the join at 105 is done, so the first chunk has 106
    // nodes. Counting restarts there: the next cut is at 206 and the last chunk has 44 nodes.
    EXPECT_EQ(chunks_of(f.runner), expected_chunks(250, {106, 206}));
    EXPECT_EQ(f.entry(gf).instances.size(), 3u);
    EXPECT_EQ(f.ctx.curr_stream_no, 0);
}

TEST(CudaGraphs, RegionsAreRestoredToTheirRecordedOrder) {
    graph_fixture f;
    nabla_cuda_concurrent_event ev;
    nabla_cgraph * gf = f.forked(3, 2, 2, 4, ev);
    // the optimizer interleaved the branches (3 5 4 6); evaluation puts them back as recorded
    const std::vector<nabla_tensor *> before = ev.graph_order;
    std::swap(gf->nodes[4], gf->nodes[5]);
    f.ctx.concurrent_events.emplace(gf->nodes[2], std::move(ev));
    f.compute(gf);
    // The graph's own node array is put back in order, not just the order of evaluation.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), gf->nodes + 3));
    EXPECT_EQ(f.runner.nodes[4].node, before[1]);
    EXPECT_EQ(f.runner.nodes[4].stream, 1);
    EXPECT_EQ(f.runner.nodes[5].stream, 2);
    EXPECT_EQ(f.ctx.concurrent_events.size(), 1u);
}

TEST(CudaGraphs, FusionEndingAtTheForkLaunchesTheRegion) {
    graph_fixture f;
    nabla_cuda_concurrent_event ev;
    nabla_cgraph * gf = f.forked(3, 2, 2, 4, ev);
    f.ctx.concurrent_events.emplace(gf->nodes[2], std::move(ev));
    f.runner.fuse = {{1, 1}};   // nodes 1 and 2 (the fork) in one launch
    f.compute(gf);
    // The graph has 12 nodes, but the fused pair leaves a single record. From there on record k
    // belongs to node k + 1.
    ASSERT_EQ(f.runner.nodes.size(), 11u);
    EXPECT_EQ(f.runner.nodes[1].node, gf->nodes[1]);
    EXPECT_EQ(f.runner.nodes[2].node, gf->nodes[3]);
    EXPECT_EQ(f.runner.nodes[2].stream, 1);
    EXPECT_EQ(f.runner.nodes[4].stream, 2);
    EXPECT_EQ(f.runner.nodes[6].node, gf->nodes[7]);   // the join, back on the main stream
    EXPECT_EQ(f.runner.nodes[6].stream, 0);
    // One record at the fork and one at the end of each branch, so the fork's event is not lost
    // when the fork is covered by a fused launch.
    EXPECT_EQ(f.api.count("record"), 3);
}

TEST(CudaGraphs, RegionValidity) {
    // All rows use forked(3, 2, 2, 4): nodes 3 and 4 are branch 1, 5 and 6 are branch 2, and 7 is
    // the join. A node spans 256 bytes, so an offset of 64 makes two of them overlap by 192 bytes.
    const struct {
        const char * name;
        void (*change)(nabla_cgraph *);
        bool valid;
        // Rows that leave this out get null and keep the region as built, with two side streams.
        void (*change_region)(nabla_cuda_concurrent_event &) = nullptr;
    } rows[] = {
        {"separate memory, reads within a branch", [](nabla_cgraph *) {}, true},
        {"two branches write overlapping memory",
         [](nabla_cgraph * g) { g->nodes[6]->data = (char *) g->nodes[4]->data + 64; }, false},
        {"a node reads another branch's node", [](nabla_cgraph * g) { g->nodes[5]->src[1] = g->nodes[3]; }, false},
        {"branch results inside the join's memory are left out",
         [](nabla_cgraph * g) {
             // Node 4 starts where the join does and node 6 starts 128 bytes further on. They
             // overlap each other, yet the region stays valid because both start within the join's
             // memory.
             g->nodes[4]->data = g->nodes[7]->data;
             g->nodes[6]->data = (char *) g->nodes[7]->data + 128;
         },
         true},
        {"ranges that only touch (one ends where the other starts)",
         [](nabla_cgraph * g) { g->nodes[5]->data = (char *) g->nodes[4]->data + nabla_nbytes(g->nodes[4]); }, true},
        {"a single side stream, its nodes over each other",
         [](nabla_cgraph * g) { g->nodes[6]->data = (char *) g->nodes[4]->data + 64; }, true,
         [](nabla_cuda_concurrent_event & ev) {
             // With one side stream the nodes run one after another, so shared memory among them
             // is no conflict.
             ev.stream_count = 1;
             ev.join_events = {nullptr};
             for (auto & e : ev.stream_mapping) {
                 e.second = 1;
             }
         }},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        graph_fixture f;
        nabla_cuda_concurrent_event ev;
        nabla_cgraph * gf = f.forked(3, 2, 2, 4, ev);
        r.change(gf);
        if (r.change_region != nullptr) {
            r.change_region(ev);
        }
        EXPECT_EQ(ev.branches_valid(), r.valid);
        f.ctx.concurrent_events.emplace(gf->nodes[2], std::move(ev));
        f.compute(gf);
        // an invalid region drops every region: the branches run on the main stream
        EXPECT_EQ(f.ctx.concurrent_events.size(), r.valid ? 1u : 0u);
        // Nothing is fused here, so record 3 is node 3, the first branch node, and its stream
        // tells whether the region was used.
        EXPECT_EQ(f.runner.nodes[3].stream, r.valid ? 1 : 0);
    }
}

TEST(CudaGraphs, CacheSweep) {
    graph_fixture f;
    // One second in microseconds, the unit of the context's clock.
    const int64_t s = 1000000;
    // busy context: the idle entry goes at the first sweep 10 s after its last use
    fake_now = 0;
    f.ctx.cuda_graph(1, fake_now);
    // The loop steps the shared clock itself and touches entry 2 every second, so the context does
    // not count as idle. Entry 1, last used at 0, must survive up to 9 s.
    for (fake_now = 1 * s; fake_now <= 9 * s; fake_now += s) {
        f.ctx.cuda_graph(2, fake_now);
        EXPECT_EQ(f.ctx.cuda_graphs.count(1), 1u) << fake_now;
    }
    f.ctx.cuda_graph(2, 10 * s);
    EXPECT_EQ(f.ctx.cuda_graphs.count(1), 0u);
    EXPECT_EQ(f.ctx.cuda_graphs.count(2), 1u);
    // an entry is never swept by an access to itself
    f.ctx.cuda_graph(2, 30 * s);
    EXPECT_EQ(f.ctx.cuda_graphs.count(2), 1u);

    // idle context: the first access after 10 s postpones the sweep by 10 s
    graph_fixture g;
    g.ctx.cuda_graph(1, 0);
    g.ctx.cuda_graph(2, 10 * s);
    EXPECT_EQ(g.ctx.cuda_graphs.count(1), 1u);
    EXPECT_EQ(g.ctx.graph_cache_next_sweep_us, 20 * s);
    // Entry 1 has been idle for 19 s, well past the limit, but stays because age alone removes
    // nothing before a sweep is due.
    g.ctx.cuda_graph(2, 19 * s);
    EXPECT_EQ(g.ctx.cuda_graphs.count(1), 1u);
    g.ctx.cuda_graph(2, 20 * s);
    EXPECT_EQ(g.ctx.cuda_graphs.count(1), 0u);
    // A sweep that ran puts the next one 5 s later, at 25 s, unlike the 10 s delay after an idle
    // gap.
    EXPECT_EQ(g.ctx.graph_cache_next_sweep_us, 25 * s);
}

TEST(CudaGraphs, MemoryFreedDropsEveryGraph) {
    graph_fixture f;
    f.ctx.graph_settings.chunk_size = 100;
    nabla_cgraph * a = f.chain(250);
    nabla_cgraph * b = f.chain(3);
    // Two rounds take both graphs through the plain call and the capture, so each has executables
    // before the memory is freed.
    for (int k = 0; k < 2; ++k) {
        f.compute(a);
        f.compute(b);
    }
    ASSERT_EQ(f.ctx.cuda_graphs.size(), 2u);
    f.api.log.clear();
    nabla_cuda_pool_leg pool(&f.ctx, 0, nabla_cuda_device_memory());
    tarn_test::log_text_capture log;
    pool.on_memory_freed();
    EXPECT_TRUE(f.ctx.cuda_graphs.empty());
    EXPECT_NE(log.text.find("CUDA pool[0]: memory freed, 4 captured CUDA graphs must be captured again\n"),
              std::string::npos)
        << log.text;
    // Three chunks of graph a and one of graph b, the same four the log line reports.
    EXPECT_EQ(f.api.count("destroy"), 4);
    // The entry is created anew with no record, so the same unchanged graph has to warm up again
    // instead of replaying.
    f.compute(b);
    EXPECT_EQ(f.runner.nodes.size(), 3u) << "a new warm-up starts plainly";
    EXPECT_TRUE(f.api.log.empty());
}

TEST(CudaGraphs, ExecutableUpdate) {
    const struct {
        const char * name;
        std::vector<nabla_cuda_graph_cluster> clusters;
        cudaError_t update;
        std::vector<std::string> log;
    } rows[] = {
        {"same clusters: updated in place", {{4, 2, 1, 1}}, cudaSuccess, {"update 7"}},
        {"cluster dims changed", {{4, 4, 1, 1}}, cudaSuccess, {"destroy 7", "instantiate 1"}},
        {"cluster list longer", {{4, 2, 1, 1}, {9, 2, 2, 1}}, cudaSuccess, {"destroy 7", "instantiate 1"}},
        {"update refused (910)",
         {{4, 2, 1, 1}},
         cudaErrorGraphExecUpdateFailure,
         {"update 7", "clear error", "destroy 7", "instantiate 1"}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        fake_graph_api api;
        nabla_cuda_graph g(api);
        // The ready-made handle 7 cannot be confused with a new executable, which the fake numbers
        // from 1. "instantiate 1" in a row therefore means that 7 was replaced.
        g.instances.push_back({handle<cudaGraphExec_t>(7), {{4, 2, 1, 1}}});
        api.next_clusters = r.clusters;
        api.update_result = r.update;
        // An in-place update is tried only when the cluster lists match. If they differ or the
        // update is refused, the old executable is destroyed before a new one is made.
        nabla_cuda_graph_update_executable(g, g.instances[0], handle<cudaGraph_t>(55), 0, false);
        EXPECT_EQ(api.log, r.log);
        // The instance ends up with the clusters of the new graph on every path, ready for the
        // next comparison.
        EXPECT_EQ(g.instances[0].clusters, r.clusters);
        g.instances.clear();
    }
    fake_graph_api api;
    nabla_cuda_graph g(api);
    g.instances.push_back({handle<cudaGraphExec_t>(7), {}});
    api.update_result = cudaErrorInvalidValue;
    // Only the update-failure code leads to a rebuild; any other error aborts. The death test runs
    // the call in a child process, so the instance here is unchanged and is cleared afterwards.
    EXPECT_DEATH(nabla_cuda_graph_update_executable(g, g.instances[0], handle<cudaGraph_t>(55), 0, false),
                 "NABLA_ASSERT\\(stat == cudaSuccess\\) failed");
    g.instances.clear();
}

TEST(CudaGraphs, UnsupportedNodeIsFatal) {
    struct refusing_runner : fake_runner {
        // Refusing the first node is enough: the abort comes on the first, plain compute, before
        // any capture has begun.
        bool compute_forward(nabla_backend_cuda_context &, nabla_tensor *) override { return false; }
    };
    graph_fixture f;
    refusing_runner runner;
    runner.api = &f.api;
    nabla_cgraph * gf = f.chain(2);
    nabla_set_name(gf->nodes[0], "scaled");
    // The message must name both the node and its operation. The loose middle of the pattern
    // allows other lines between it and the assertion text.
    EXPECT_DEATH(nabla_cuda_graph_compute_with(f.ctx, gf, 890, runner),
                 "nabla_cuda_graph_evaluate_and_capture: op not supported scaled "
                 "\\(SCALE\\)\n(.|\n)*NABLA_ASSERT\\(ok\\) failed");
}

}   // namespace
