#include "cuda-concurrent.h"

#include <utility>

nabla_cuda_concurrent_event::nabla_cuda_concurrent_event(nabla_cuda_concurrent_event && o) noexcept :
    join_events(std::move(o.join_events)), fork_event(o.fork_event), stream_count(o.stream_count),
    stream_mapping(std::move(o.stream_mapping)), graph_order(std::move(o.graph_order)), join_tensor(o.join_tensor) {
    o.join_events.clear();
    o.fork_event = nullptr;
}

nabla_cuda_concurrent_event & nabla_cuda_concurrent_event::operator=(nabla_cuda_concurrent_event && o) noexcept {
    if (this != &o) {
        std::swap(join_events, o.join_events);
        std::swap(fork_event, o.fork_event);
        stream_count = o.stream_count;
        stream_mapping = std::move(o.stream_mapping);
        graph_order = std::move(o.graph_order);
        join_tensor = o.join_tensor;
    }
    return *this;
}

nabla_cuda_concurrent_event::~nabla_cuda_concurrent_event() {
    if (fork_event != nullptr) {
        CUDA_CHECK(cudaEventDestroy(fork_event));
    }
    for (cudaEvent_t e : join_events) {
        if (e != nullptr) {
            CUDA_CHECK(cudaEventDestroy(e));
        }
    }
}

bool nabla_cuda_concurrent_event::branches_valid() const { return true; }
