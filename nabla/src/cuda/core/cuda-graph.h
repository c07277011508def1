#pragma once
// Cached CUDA graphs of a backend context and the decisions around them: the graph key, the
// per-node property records that tell whether a captured graph still matches, the warm-up rule
// (plain, then capture, then replay), and the chunk instances with their in-place update. The
// runtime calls go through nabla_cuda_graph_api, so every decision runs without a GPU.
#include "cuda-error.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct nabla_backend_cuda_context;

// A kernel node of a captured graph launched with a thread-block cluster of more than one block.
struct nabla_cuda_graph_cluster {
    size_t node;
    uint32_t x, y, z;

    bool operator==(const nabla_cuda_graph_cluster & o) const {
        return node == o.node && x == o.x && y == o.y && z == o.z;
    }
};

// The stream-capture and graph calls of the CUDA runtime. A failing call is fatal inside the
// runtime implementation, except exec_update, whose result the caller inspects; `stmt` is the
// statement a failure reports.
struct nabla_cuda_graph_api {
    virtual ~nabla_cuda_graph_api() = default;
    virtual void begin_capture(cudaStream_t stream) = 0;
    virtual cudaGraph_t end_capture(cudaStream_t stream) = 0;
    virtual cudaGraphExec_t instantiate(cudaGraph_t graph, const char * stmt) = 0;
    virtual cudaError_t exec_update(cudaGraphExec_t exec, cudaGraph_t graph) = 0;
    virtual void exec_destroy(cudaGraphExec_t exec) = 0;
    virtual void graph_destroy(cudaGraph_t graph) = 0;
    virtual void launch(cudaGraphExec_t exec, cudaStream_t stream, const char * stmt) = 0;
    virtual std::vector<nabla_cuda_graph_cluster> clusters(cudaGraph_t graph, int device) = 0;
    virtual void clear_last_error() = 0;
    virtual void event_record(cudaEvent_t event, cudaStream_t stream, const char * stmt) = 0;
    virtual void stream_wait_event(cudaStream_t stream, cudaEvent_t event, const char * stmt) = 0;
};

// The CUDA runtime of this process.
nabla_cuda_graph_api & nabla_cuda_graph_runtime_api();

// The switches of the CUDA-graph code (NABLA_CUDA_DISABLE_GRAPHS set at all, NABLA_CUDA_POOL_DEBUG
// and NABLA_CUDA_GRAPH_DEBUG non-zero, NABLA_CUDA_GRAPH_CHUNK_SIZE: 0 or negative is one chunk).
struct nabla_cuda_graph_settings {
    bool disable_graphs = false;
    bool pool_debug = false;
    bool debug = false;
    int chunk_size = 512;
};

// From the variables' values (null when unset).
nabla_cuda_graph_settings nabla_cuda_graph_settings_parse(const char * disable_graphs, const char * graph_debug,
                                                          const char * chunk_size, bool pool_debug);
// Read once per process.
nabla_cuda_graph_settings nabla_cuda_graph_settings_from_env();

// What decides whether a node still matches its captured launch: the node's whole record, and the
// data pointer and shape of every source. Compared and copied byte for byte, so it is zero-filled
// before it is filled in.
struct nabla_cuda_graph_node_properties {
    nabla_tensor node;
    void * src_data[NABLA_MAX_SRC];
    int64_t src_ne[NABLA_MAX_SRC][NABLA_MAX_DIMS];
    size_t src_nb[NABLA_MAX_SRC][NABLA_MAX_DIMS];
};

static_assert(sizeof(nabla_cuda_graph_node_properties) ==
                  sizeof(nabla_tensor) + NABLA_MAX_SRC * (sizeof(void *) + 2 * NABLA_MAX_DIMS * 8),
              "the property record has no padding: every byte is written when it is filled");

void nabla_cuda_graph_node_properties_of(const nabla_tensor * node, nabla_cuda_graph_node_properties * props);
// Whether the record node would give equals props, byte for byte.
bool nabla_cuda_graph_node_properties_match(const nabla_tensor * node, const nabla_cuda_graph_node_properties & props);

struct nabla_cuda_graph_instance {
    cudaGraphExec_t handle = nullptr;
    std::vector<nabla_cuda_graph_cluster> clusters;
};

struct nabla_cuda_graph {
    nabla_cuda_graph_api * api;
    std::vector<nabla_cuda_graph_instance> instances;   // one per capture chunk
    bool disable_due_to_gpu_arch = false;
    bool warmup_complete = false;
    int64_t last_graph_uid = 0;
    int64_t last_used_us = 0;
    std::vector<nabla_cuda_graph_node_properties> node_props;

    explicit nabla_cuda_graph(nabla_cuda_graph_api & api = nabla_cuda_graph_runtime_api()) : api(&api) {}
    nabla_cuda_graph(const nabla_cuda_graph &) = delete;
    nabla_cuda_graph & operator=(const nabla_cuda_graph &) = delete;
    ~nabla_cuda_graph();

    bool is_enabled(const nabla_cuda_graph_settings & settings) const {
        return !(disable_due_to_gpu_arch || settings.disable_graphs || settings.pool_debug);
    }
};

// FNV-style key over the node count, the first node's address and the first and last shapes.
uint64_t nabla_cuda_graph_key(const nabla_cgraph * cgraph);

// Applies the architecture rule (compute capability below 700: no graphs) to the key's graph.
bool nabla_cuda_graph_set_enabled(nabla_backend_cuda_context & ctx, uint64_t key, int cc);

// Records the properties of cgraph's nodes in its cache entry; true when they differ from the
// recorded ones. A cgraph computed again (same non-zero uid) returns false without a scan.
bool nabla_cuda_graph_update_required(nabla_backend_cuda_context & ctx, const nabla_cgraph * cgraph);

// What one graph compute does with CUDA graphs, by the warm-up rule.
enum class nabla_cuda_graph_step {
    plain,     // node by node
    capture,   // node by node under stream capture, then instantiate or update and launch
    replay,    // launch the instances
};
nabla_cuda_graph_step nabla_cuda_graph_warmup_step(nabla_cuda_graph & graph, bool changed, bool debug);

// Ends the capture of chunk idx on the context's stream, updates or instantiates instance idx and
// launches it.
void nabla_cuda_graph_launch_chunk(nabla_backend_cuda_context & ctx, nabla_cuda_graph & graph, size_t idx);
// In-place update of instance from a new capture; re-instantiates when the clusters changed or
// the runtime refuses the update.
void nabla_cuda_graph_update_executable(nabla_cuda_graph & graph, nabla_cuda_graph_instance & instance,
                                        cudaGraph_t captured, int device, bool debug);
