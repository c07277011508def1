#pragma once
// The state behind one CUDA backend: per (device, stream index) streams, cuBLAS handles with their
// workspaces and memory pools, all created on first use and released together when the backend is
// freed. Construction makes no CUDA call.
#include "cuda-concurrent.h"
#include "cuda-error.h"
#include "cuda-graph.h"
#include "cuda-pool.h"
#include "nabla-backend.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <cublasLt.h>
#include <cublas_v2.h>

#define NABLA_CUDA_MAX_STREAMS 8

// Stream captures in progress in the whole process. A context's destructor waits until there is
// none: releasing streams or memory during a capture would invalidate it.
struct nabla_cuda_capture_guard {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> captures{0};
    std::atomic<int> waiting{0};   // destructors blocked on a capture

    void begin_capture();
    void end_capture();   // wakes the waiters when the last capture has ended
};
nabla_cuda_capture_guard & nabla_cuda_capture_guard_get();

// The identifier of every CUDA backend: 2c dd e8 1c 65 b3 65 73 6a 12 88 61 1c c9 dc 25.
nabla_guid_t nabla_backend_cuda_guid();

// cuBLAS workspace per handle: 4 MiB below compute capability 9.0, 32 MiB from 9.0 on.
size_t nabla_cuda_cublas_workspace_size(int cc);

struct nabla_backend_cuda_context {
    int device;
    std::string name;
    cudaEvent_t copy_event = nullptr;

    cudaStream_t streams[NABLA_CUDA_MAX_DEVICES][NABLA_CUDA_MAX_STREAMS] = {};
    cublasHandle_t cublas_handles[NABLA_CUDA_MAX_DEVICES][NABLA_CUDA_MAX_STREAMS] = {};
    void * cublas_workspaces[NABLA_CUDA_MAX_DEVICES][NABLA_CUDA_MAX_STREAMS] = {};
    size_t cublas_workspace_sizes[NABLA_CUDA_MAX_DEVICES] = {};
    cublasLtHandle_t cublaslt_handles[NABLA_CUDA_MAX_DEVICES] = {};

    int curr_stream_no = 0;

    std::unordered_map<uint64_t, std::unique_ptr<nabla_cuda_graph>> cuda_graphs;
    int64_t graph_cache_next_sweep_us = 0;
    int64_t graph_cache_last_access_us = 0;
    // What the CUDA-graph code calls and reads; tests put fakes here.
    nabla_cuda_graph_api * graph_api;
    nabla_cuda_graph_settings graph_settings;
    int64_t (*clock_us)() = nabla_time_us;

    // Concurrent regions laid out by the graph optimizer, by fork node.
    std::unordered_map<const nabla_tensor *, nabla_cuda_concurrent_event> concurrent_events;

    std::unique_ptr<nabla_cuda_pool> pools[NABLA_CUDA_MAX_DEVICES][NABLA_CUDA_MAX_STREAMS];

    explicit nabla_backend_cuda_context(int device);
    ~nabla_backend_cuda_context();
    nabla_backend_cuda_context(const nabla_backend_cuda_context &) = delete;
    nabla_backend_cuda_context & operator=(const nabla_backend_cuda_context &) = delete;

    cudaStream_t stream(int device, int index);
    cudaStream_t stream() { return stream(device, curr_stream_no); }

    cublasHandle_t cublas_handle();

    nabla_cuda_pool & pool(int device);
    nabla_cuda_pool & pool() { return pool(device); }

    // The cache entry of key, created when absent; entries unused for 10 s are swept at most every
    // 5 s, and never by the first access after the whole cache was idle that long.
    nabla_cuda_graph * cuda_graph(uint64_t key, int64_t now_us);
    bool any_cuda_graph_enabled() const;
    bool any_cuda_graph_captured() const;
};

// The stream and pool that operation entries work on.
inline cudaStream_t stream_current(nabla_backend_cuda_context & ctx) { return ctx.stream(); }

inline nabla_cuda_pool & pool_current(nabla_backend_cuda_context & ctx) { return ctx.pool(); }
