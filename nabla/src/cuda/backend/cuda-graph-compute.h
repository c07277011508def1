#pragma once
// The graph_compute slot of the CUDA backend: the node loop (concurrent regions, chunked stream
// capture, each node to the fusion matcher and then the operation switch) and the choice between
// running plainly, capturing and replaying cached CUDA graphs.
#include "core/cuda-context.h"
#include "nabla-backend.h"

// What the node loop asks of the operation side; tests put a recording one here.
struct nabla_cuda_node_runner {
    virtual ~nabla_cuda_node_runner() = default;
    // The indexed product would synchronise with the host, which a capture cannot hold.
    virtual bool mul_mat_id_needs_sync(const nabla_tensor * node, int cc) = 0;
    // Nodes after i that one fused launch took along with node i (0: none, nothing launched).
    virtual int try_fuse(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, int i) = 0;
    virtual bool compute_forward(nabla_backend_cuda_context & ctx, nabla_tensor * node) = 0;
};

// The operation side of this build.
nabla_cuda_node_runner & nabla_cuda_node_runner_default();

// False when some node keeps the graph out of CUDA graphs (an indexed product that synchronises).
bool nabla_cuda_graph_check_compability(nabla_backend_cuda_context & ctx, const nabla_cgraph * cgraph, int cc,
                                        nabla_cuda_node_runner & runner);

void nabla_cuda_graph_evaluate_and_capture(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, bool use_cuda_graph,
                                           bool update, uint64_t key, nabla_cuda_node_runner & runner);

// Graph compute on a device of compute capability cc (the slot reads it from the device info).
enum nabla_status nabla_cuda_graph_compute_with(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, int cc,
                                                nabla_cuda_node_runner & runner);

enum nabla_status nabla_backend_cuda_graph_compute(nabla_backend_t backend, nabla_cgraph * cgraph);
