/*
 * Decides whether a cgraph runs node by node, is captured into CUDA graphs or is replayed from
 * them, and keeps the executables current. nabla_cuda_graph_key picks a cache entry,
 * nabla_cuda_graph_update_required compares the nodes with the entry's records, and
 * nabla_cuda_graph_warmup_step turns that answer into a step. Under capture,
 * nabla_cuda_graph_launch_chunk takes the chunks in order from 0, each with a capture open on the
 * context's stream. The entry owns its executable handles until its destructor runs.
 */
#include "cuda-graph.h"

#include "cuda-context.h"
#include "cuda-device-info.h"
#include "cuda-env.h"
#include "base/nabla-impl.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct runtime_graph_api : nabla_cuda_graph_api {
    // Relaxed mode lets threads make calls during the capture, such as allocations, that the
    // stricter modes refuse.
    void begin_capture(cudaStream_t stream) override {
        CUDA_CHECK_AS(cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed),
                      "cudaStreamBeginCapture(cuda_ctx->stream(), cudaStreamCaptureModeRelaxed)");
    }

    cudaGraph_t end_capture(cudaStream_t stream) override {
        cudaGraph_t cuda_graph = nullptr;
        CUDA_CHECK_AS(cudaStreamEndCapture(stream, &cuda_graph),
                      "cudaStreamEndCapture(cuda_ctx->stream(), &cuda_graph)");
        return cuda_graph;
    }

    cudaGraphExec_t instantiate(cudaGraph_t cuda_graph, const char * stmt) override {
        cudaGraphExec_t exec = nullptr;
        CUDA_CHECK_AS(cudaGraphInstantiate(&exec, cuda_graph, 0), stmt);
        return exec;
    }

    // The status goes back unchecked because a refused update is an expected outcome:
    // nabla_cuda_graph_update_executable answers it by instantiating anew. The call requires info,
    // but nothing reads it.
    cudaError_t exec_update(cudaGraphExec_t exec, cudaGraph_t cuda_graph) override {
        cudaGraphExecUpdateResultInfo info;
        return cudaGraphExecUpdate(exec, cuda_graph, &info);
    }

    void exec_destroy(cudaGraphExec_t exec) override {
        CUDA_CHECK_AS(cudaGraphExecDestroy(exec), "cudaGraphExecDestroy(instance)");
    }

    void graph_destroy(cudaGraph_t cuda_graph) override {
        CUDA_CHECK_AS(cudaGraphDestroy(cuda_graph), "cudaGraphDestroy(cuda_graph)");
    }

    void launch(cudaGraphExec_t exec, cudaStream_t stream, const char * stmt) override {
        CUDA_CHECK_AS(cudaGraphLaunch(exec, stream), stmt);
    }

    std::vector<nabla_cuda_graph_cluster> clusters(cudaGraph_t cuda_graph, int device) override;

    void clear_last_error() override { (void) cudaGetLastError(); }

    void event_record(cudaEvent_t event, cudaStream_t stream, const char * stmt) override {
        CUDA_CHECK_AS(cudaEventRecord(event, stream), stmt);
    }

    void stream_wait_event(cudaStream_t stream, cudaEvent_t event, const char * stmt) override {
        CUDA_CHECK_AS(cudaStreamWaitEvent(stream, event, 0), stmt);
    }
};

int runtime_version() {
    static const int version = [] {
        int v = 0;
        CUDA_CHECK_AS(cudaRuntimeGetVersion(&v), "cudaRuntimeGetVersion(&version)");
        return v;
    }();
    return version;
}

std::vector<nabla_cuda_graph_cluster> runtime_graph_api::clusters(cudaGraph_t cuda_graph, int device) {
    std::vector<nabla_cuda_graph_cluster> out;
    // thread-block clusters exist from Hopper on and are readable as node attributes from 11.8
    if (runtime_version() < 11080 || nabla_cuda_info().devices[device].cc < 900) {
        // Empty lists compare equal, so on these devices nabla_cuda_graph_update_executable goes
        // on to the in-place update.
        return out;
    }
    size_t n_nodes = 0;
    CUDA_CHECK_AS(cudaGraphGetNodes(cuda_graph, nullptr, &n_nodes), "cudaGraphGetNodes(cuda_graph, nullptr, &n_nodes)");
    std::vector<cudaGraphNode_t> nodes(n_nodes);
    CUDA_CHECK_AS(cudaGraphGetNodes(cuda_graph, nodes.data(), &n_nodes),
                  "cudaGraphGetNodes(cuda_graph, nodes.data(), &n_nodes)");
    for (size_t i = 0; i < n_nodes; ++i) {
        cudaGraphNodeType type;
        CUDA_CHECK_AS(cudaGraphNodeGetType(nodes[i], &type), "cudaGraphNodeGetType(nodes[i], &type)");
        // Skipped nodes still count in i, so a recorded index is the node's place among all nodes
        // of the graph, not among its kernels.
        if (type != cudaGraphNodeTypeKernel) {
            continue;
        }
        cudaLaunchAttributeValue val;
        memset(&val, 0, sizeof(val));
        CUDA_CHECK_AS(cudaGraphKernelNodeGetAttribute(nodes[i], cudaLaunchAttributeClusterDimension, &val),
                      "cudaGraphKernelNodeGetAttribute(nodes[i], cudaLaunchAttributeClusterDimension, &val)");
        const uint32_t x = val.clusterDim.x, y = val.clusterDim.y, z = val.clusterDim.z;
        // A product of 0 or 1 is no real cluster and is left out; 2 x 1 x 1 gives 2 and is kept.
        if (x * y * z > 1) {
            out.push_back({i, x, y, z});
        }
    }
    return out;
}

constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;
constexpr const char * INSTANTIATE_STMT = "cudaGraphInstantiate(&instance.handle, cuda_graph, nullptr, nullptr, 0)";

}   // namespace

nabla_cuda_graph_api & nabla_cuda_graph_runtime_api() {
    static runtime_graph_api api;
    return api;
}

nabla_cuda_graph_settings nabla_cuda_graph_settings_parse(const char * disable_graphs, const char * graph_debug,
                                                          const char * chunk_size, bool pool_debug) {
    nabla_cuda_graph_settings s;
    s.disable_graphs = nabla_cuda_env_is_set(disable_graphs);
    s.pool_debug = pool_debug;
    s.debug = nabla_cuda_env_is_nonzero(graph_debug);
    // atoi gives 0 for text that is not a number, so such a value means one chunk, while an unset
    // variable means 512.
    s.chunk_size = chunk_size != nullptr ? atoi(chunk_size) : 512;
    return s;
}

nabla_cuda_graph_settings nabla_cuda_graph_settings_from_env() {
    static const nabla_cuda_graph_settings s =
        nabla_cuda_graph_settings_parse(getenv("NABLA_CUDA_DISABLE_GRAPHS"), getenv("NABLA_CUDA_GRAPH_DEBUG"),
                                        getenv("NABLA_CUDA_GRAPH_CHUNK_SIZE"), nabla_cuda_env_pool_debug());
    return s;
}

nabla_cuda_graph::~nabla_cuda_graph() {
    for (nabla_cuda_graph_instance & instance : instances) {
        if (instance.handle != nullptr) {
            api->exec_destroy(instance.handle);
        }
    }
}

// A copy of the node alone would miss a source that moved or changed shape behind an unchanged src
// pointer, so each source's data, ne and nb are recorded beside it. Sources of sources are not
// followed.
void nabla_cuda_graph_node_properties_of(const nabla_tensor * node, nabla_cuda_graph_node_properties * props) {
    memset(props, 0, sizeof(*props));
    memcpy(&props->node, node, sizeof(nabla_tensor));
    for (int i = 0; i < NABLA_MAX_SRC; ++i) {
        const nabla_tensor * src = node->src[i];
        if (src == nullptr) {
            continue;
        }
        props->src_data[i] = src->data;
        for (int d = 0; d < NABLA_MAX_DIMS; ++d) {
            props->src_ne[i][d] = src->ne[d];
            props->src_nb[i][d] = src->nb[d];
        }
    }
}

bool nabla_cuda_graph_node_properties_match(const nabla_tensor * node, const nabla_cuda_graph_node_properties & props) {
    // the same as building the record and comparing it whole, without building it: equal node
    // records have the same source slots, and a stored empty slot is all zero
    if (memcmp(&props.node, node, sizeof(nabla_tensor)) != 0) {
        return false;
    }
    for (int i = 0; i < NABLA_MAX_SRC; ++i) {
        const nabla_tensor * src = node->src[i];
        if (src == nullptr) {
            continue;
        }
        if (props.src_data[i] != src->data || memcmp(props.src_ne[i], src->ne, sizeof(src->ne)) != 0 ||
            memcmp(props.src_nb[i], src->nb, sizeof(src->nb)) != 0) {
            return false;
        }
    }
    return true;
}

// The key only picks the cache entry; whether that entry still fits is decided by
// nabla_cuda_graph_update_required. Multiplying after each xor makes the order of the dimensions
// matter, not just their values. An empty cgraph has no first or last node to read, hence the
// early 0.
uint64_t nabla_cuda_graph_key(const nabla_cgraph * cgraph) {
    if (cgraph->n_nodes == 0) {
        return 0;
    }
    const nabla_tensor * first = cgraph->nodes[0];
    const nabla_tensor * last = cgraph->nodes[cgraph->n_nodes - 1];
    uint64_t h = (uint64_t) cgraph->n_nodes ^ (uint64_t) (uintptr_t) first;
    h *= FNV_PRIME;
    for (int d = 0; d < NABLA_MAX_DIMS; ++d) {
        h = (h ^ (uint64_t) first->ne[d]) * FNV_PRIME;
        h = (h ^ (uint64_t) last->ne[d]) * FNV_PRIME;
    }
    return h;
}

// The flag sticks, as nothing here clears it, so the debug line appears at most once per entry.
// The capability matters only while the entry has no instances.
bool nabla_cuda_graph_set_enabled(nabla_backend_cuda_context & ctx, uint64_t key, int cc) {
    nabla_cuda_graph * graph = ctx.cuda_graph(key, ctx.clock_us());
    if (graph->instances.empty() && cc < 700) {
        if (!graph->disable_due_to_gpu_arch && ctx.graph_settings.debug) {
            NABLA_LOG_DEBUG("%s: disabling CUDA graphs due to GPU architecture\n", "nabla_cuda_graph_set_enabled");
        }
        graph->disable_due_to_gpu_arch = true;
    }
    return graph->is_enabled(ctx.graph_settings);
}

bool nabla_cuda_graph_update_required(nabla_backend_cuda_context & ctx, const nabla_cgraph * cgraph) {
    nabla_cuda_graph * graph = ctx.cuda_graph(nabla_cuda_graph_key(cgraph), ctx.clock_us());
    if (cgraph->uid != 0 && cgraph->uid == graph->last_graph_uid) {
        if (ctx.graph_settings.debug) {
            NABLA_LOG_DEBUG("CUDA Graph id %zu reused\n", (size_t) cgraph->uid);
        }
        NABLA_ASSERT((int) graph->node_props.size() == cgraph->n_nodes);
        return false;
    }
    // Stored before the scan so that the next compute of the same cgraph takes the shortcut above.
    // A uid of 0 is stored too but never matches.
    graph->last_graph_uid = cgraph->uid;
    bool result = false;
    if (graph->node_props.size() != (size_t) cgraph->n_nodes) {
        graph->node_props.resize((size_t) cgraph->n_nodes);   // value-initialised: all zero
        result = true;
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        nabla_cuda_graph_node_properties & stored = graph->node_props[(size_t) i];
        // After the first difference result stays true, and later nodes are recorded without a
        // comparison. If only node 5 of 10 changed, 0 to 4 are kept as equal and 5 to 9 are
        // written afresh; after a resize all are written.
        if (!result && nabla_cuda_graph_node_properties_match(cgraph->nodes[i], stored)) {
            continue;
        }
        nabla_cuda_graph_node_properties_of(cgraph->nodes[i], &stored);
        result = true;
    }
    return result;
}

// Capturing pays only for a graph that repeats, so the first unchanged compute after a change
// captures and later ones replay. With changes at computes 1 and 4 of six, the steps are plain,
// capture, replay, plain, capture, replay.
nabla_cuda_graph_step nabla_cuda_graph_warmup_step(nabla_cuda_graph & graph, bool changed, bool debug) {
    if (graph.warmup_complete) {
        if (changed) {
            // The instances stay, so the next capture tries to update them in place before
            // building new ones.
            graph.warmup_complete = false;
            if (debug) {
                NABLA_LOG_DEBUG("%s: CUDA graph warmup reset\n", "nabla_backend_cuda_graph_compute");
            }
            return nabla_cuda_graph_step::plain;
        }
        return graph.instances.empty() ? nabla_cuda_graph_step::capture : nabla_cuda_graph_step::replay;
    }
    if (changed) {
        return nabla_cuda_graph_step::plain;
    }
    graph.warmup_complete = true;
    if (debug) {
        NABLA_LOG_DEBUG("%s: CUDA graph warmup complete\n", "nabla_backend_cuda_graph_compute");
    }
    return nabla_cuda_graph_step::capture;
}

// captured remains the caller's to destroy on every path, and instance.handle must be a live
// executable on entry.
void nabla_cuda_graph_update_executable(nabla_cuda_graph & graph, nabla_cuda_graph_instance & instance,
                                        cudaGraph_t captured, int device, bool debug) {
    // Compared before any update is tried: with other cluster dimensions the old executable is
    // replaced outright, and the new list is stored for the next comparison.
    std::vector<nabla_cuda_graph_cluster> clusters = graph.api->clusters(captured, device);
    if (clusters != instance.clusters) {
        if (debug) {
            NABLA_LOG_DEBUG("%s: cluster dims changed, re-instantiating CUDA graph\n",
                            "nabla_cuda_graph_update_executable");
        }
        graph.api->exec_destroy(instance.handle);
        instance.handle = graph.api->instantiate(captured, INSTANTIATE_STMT);
        instance.clusters = std::move(clusters);
        return;
    }
    const cudaError_t stat = graph.api->exec_update(instance.handle, captured);
    if (stat == cudaErrorGraphExecUpdateFailure) {
        if (debug) {
            NABLA_LOG_DEBUG("%s: CUDA graph update failed\n", "nabla_cuda_graph_update_executable");
        }
        // the failed update leaves its error pending; the next checked call must not see it
        graph.api->clear_last_error();
        graph.api->exec_destroy(instance.handle);
        instance.handle = nullptr;
        instance.handle = graph.api->instantiate(captured, INSTANTIATE_STMT);
        return;
    }
    // Only the update-failure code leads to a rebuild; any other error stops here.
    NABLA_ASSERT(stat == cudaSuccess);
}

void nabla_cuda_graph_launch_chunk(nabla_backend_cuda_context & ctx, nabla_cuda_graph & graph, size_t idx) {
    cudaGraph_t captured = graph.api->end_capture(ctx.stream());
    // Instances grow one at a time, so idx either names an existing one or is the next free index.
    // On a first capture of three chunks idx runs 0, 1, 2 and appends each; on a recapture the
    // same indices update them.
    if (idx < graph.instances.size()) {
        nabla_cuda_graph_update_executable(graph, graph.instances[idx], captured, ctx.device, ctx.graph_settings.debug);
    } else {
        NABLA_ASSERT(idx == graph.instances.size());
        graph.instances.emplace_back();
        nabla_cuda_graph_instance & instance = graph.instances.back();
        instance.handle = graph.api->instantiate(
            captured, "cudaGraphInstantiate(&graph->instances[idx].handle, cuda_graph, nullptr, nullptr, 0)");
        instance.clusters = graph.api->clusters(captured, ctx.device);
    }
    // The executable does not depend on the graph it was made from, so the captured graph can go
    // before the launch.
    graph.api->graph_destroy(captured);
    // The handle is read from the instance again, because the update may have replaced it.
    graph.api->launch(graph.instances[idx].handle, ctx.stream(),
                      "cudaGraphLaunch(graph->instances[idx], cuda_ctx->stream())");
}
