#pragma once
// One concurrent region of a graph: the nodes between a fork node and its join node run on side
// streams 1 .. stream_count, ordered against the main stream by a fork event and one join event
// per side stream. The graph optimizer lays regions out; graph evaluation runs them.
#include "cuda-error.h"
#include "nabla.h"

#include <unordered_map>
#include <vector>

struct nabla_cuda_concurrent_event {
    std::vector<cudaEvent_t> join_events;   // one per side stream
    cudaEvent_t fork_event = nullptr;
    int stream_count = 0;
    std::unordered_map<const nabla_tensor *, int> stream_mapping;   // node -> side stream (1-based)
    std::vector<nabla_tensor *> graph_order;   // the nodes between fork and join before interleaving
    const nabla_tensor * join_tensor = nullptr;

    nabla_cuda_concurrent_event() = default;
    // A region of n_streams side streams with its events (timing disabled); fatal when the
    // runtime cannot make them.
    explicit nabla_cuda_concurrent_event(int n_streams);
    nabla_cuda_concurrent_event(const nabla_cuda_concurrent_event &) = delete;
    nabla_cuda_concurrent_event & operator=(const nabla_cuda_concurrent_event &) = delete;
    nabla_cuda_concurrent_event(nabla_cuda_concurrent_event && o) noexcept;
    nabla_cuda_concurrent_event & operator=(nabla_cuda_concurrent_event && o) noexcept;
    ~nabla_cuda_concurrent_event();

    // Whether the branches may run side by side: no two branches write overlapping memory (the
    // join node's memory aside) and no node reads a node of another branch.
    bool branches_valid() const;
};
