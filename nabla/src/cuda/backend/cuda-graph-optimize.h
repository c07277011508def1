#pragma once
// The graph_optimize slot of the CUDA backend, called by the scheduler for every split before it
// is copied and allocated:
// - fusion lifetime hints: for every run the fusion matcher will launch as one, the tensors that
//   must stay allocated until the run's end are told to the scheduler (and a shared expert's gated
//   products are moved next to the routed ones they fuse with);
// - concurrent regions (NABLA_CUDA_GRAPH_OPT=1, CUDA graphs enabled): an "attn_norm" output read
//   by exactly three single-row nodes forks three branches that run on side streams until the node
//   joining them; the branches are interleaved in the graph and the region is recorded in the
//   context, for graph evaluation to restore the order and launch the streams.
// Both are pure functions of the graph; making the events and filling the context is a thin step.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "nabla-backend.h"
#include "fusion/cuda-mm-fusion.h"
#include "nabla.h"

#include <vector>

// NABLA_CUDA_GRAPH_OPT: on only when its integer value is exactly 1.
bool nabla_cuda_graph_opt_parse(const char * value);
bool nabla_cuda_graph_opt_enabled();   // read once

// For i in [start, end): node i and each of its sources are still read when node `end` is computed.
// A run that ends the graph (end = n_nodes) is registered against its own last node.
void nabla_cuda_register_fused_range(const nabla_backend_graph_deps & deps, const nabla_cgraph * cgraph, int start,
                                     int end);

// The lifetime hints (and the shared-expert move) for the fusions the matcher will find.
void nabla_cuda_graph_fusion_hints(nabla_cgraph * cgraph, const nabla_cuda_device_entry & dev,
                                   const nabla_cuda_mm_fusion_decisions & d, const nabla_backend_graph_deps & deps);

// One region found in a graph, before its events exist.
struct nabla_cuda_region {
    nabla_tensor * fork = nullptr;
    const nabla_tensor * join = nullptr;
    int stream_count = 0;
    nabla_cuda_node_map stream_mapping;        // branch node -> stream (1-based)
    std::vector<nabla_tensor *> graph_order;   // between fork and join, before interleaving
};

// Finds the regions of a graph and interleaves their branches in its node array.
std::vector<nabla_cuda_region> nabla_cuda_graph_concurrent_regions(nabla_cgraph * cgraph);

// The whole slot on a context for a device of compute capability cc: make_event gives a region's
// events (the CUDA runtime's in the backend; tests give event-less ones).
using nabla_cuda_region_event_fn = nabla_cuda_concurrent_event (*)(int stream_count);
void nabla_cuda_graph_optimize_with(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph,
                                    const nabla_backend_graph_deps & deps, const nabla_cuda_device_entry & dev,
                                    const nabla_cuda_mm_fusion_decisions & d, bool fusion, bool graph_opt,
                                    nabla_cuda_region_event_fn make_event);

void nabla_backend_cuda_graph_optimize(nabla_backend_t backend, nabla_cgraph * cgraph, nabla_backend_graph_deps deps);
