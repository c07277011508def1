/*
 * Holds what a CUDA backend instance needs to run graphs: streams, cuBLAS handles with workspaces,
 * memory pools and a cache of graphs. Streams, handles and pools are made on first request;
 * handles and pools are kept per current stream number, so changing curr_stream_no switches to
 * another set. A guard shared by the contexts counts captures in progress, and destroying a
 * context waits for that count to reach zero before it releases its handles.
 */
#include "cuda-context.h"

#include "cuda-device-info.h"

// Blocks while a context's destructor holds the mutex, so no capture can begin in the middle of a
// release.
void nabla_cuda_capture_guard::begin_capture() {
    std::lock_guard<std::mutex> lock(mutex);
    captures.fetch_add(1);
}

void nabla_cuda_capture_guard::end_capture() {
    std::lock_guard<std::mutex> lock(mutex);
    // fetch_sub returns the count before the decrement, so 1 means the last capture has ended.
    // Changing it under the mutex keeps the wake-up from falling between a waiter's test and its
    // sleep.
    if (captures.fetch_sub(1) == 1) {
        cv.notify_all();
    }
}

nabla_cuda_capture_guard & nabla_cuda_capture_guard_get() {
    static nabla_cuda_capture_guard guard;
    return guard;
}

nabla_guid_t nabla_backend_cuda_guid() {
    static nabla_guid guid = {0x2c, 0xdd, 0xe8, 0x1c, 0x65, 0xb3, 0x65, 0x73,
                              0x6a, 0x12, 0x88, 0x61, 0x1c, 0xc9, 0xdc, 0x25};
    return &guid;
}

size_t nabla_cuda_cublas_workspace_size(int cc) { return cc < 900 ? 4194304 : 33554432; }

nabla_backend_cuda_context::nabla_backend_cuda_context(int device) :
    device(device), name("CUDA" + std::to_string(device)), graph_api(&nabla_cuda_graph_runtime_api()),
    graph_settings(nabla_cuda_graph_settings_from_env()) {}

nabla_backend_cuda_context::~nabla_backend_cuda_context() {
    nabla_cuda_capture_guard & guard = nabla_cuda_capture_guard_get();
    std::unique_lock<std::mutex> lock(guard.mutex);
    if (guard.captures.load() != 0) {
        guard.waiting.fetch_add(1);
        // The wait gives up the mutex while sleeping, so captures can end, and holds it again on
        // return, through all the releases below.
        guard.cv.wait(lock, [&] { return guard.captures.load() == 0; });
        guard.waiting.fetch_sub(1);
    }
    if (copy_event != nullptr) {
        CUDA_CHECK(cudaEventDestroy(copy_event));
    }
    for (int i = 0; i < NABLA_CUDA_MAX_DEVICES; ++i) {
        for (int j = 0; j < NABLA_CUDA_MAX_STREAMS; ++j) {
            if (streams[i][j] != nullptr) {
                CUDA_CHECK(cudaStreamDestroy(streams[i][j]));
            }
            if (cublas_handles[i][j] != nullptr) {
                CUBLAS_CHECK(cublasDestroy_v2(cublas_handles[i][j]));
            }
            if (cublas_workspaces[i][j] != nullptr) {
                // The workspace is freed after the handle that was told to use it.
                CUDA_CHECK(cudaFree(cublas_workspaces[i][j]));
            }
        }
        if (cublaslt_handles[i] != nullptr) {
            CUBLAS_CHECK(cublasLtDestroy(cublaslt_handles[i]));
        }
    }
    // the pools and the graph cache go with the members, after the guard is released
}

// The parameter hides the member device, so one context can hold streams on several devices. A
// stream is created on the current device, hence the switch first.
cudaStream_t nabla_backend_cuda_context::stream(int device, int index) {
    if (streams[device][index] == nullptr) {
        nabla_cuda_set_device(device);
        CUDA_CHECK(cudaStreamCreateWithFlags(&streams[device][index], 0x01));
    }
    return streams[device][index];
}

cublasHandle_t nabla_backend_cuda_context::cublas_handle() {
    if (cublas_handles[device][curr_stream_no] == nullptr) {
        nabla_cuda_set_device(device);
        CUBLAS_CHECK(cublasCreate_v2(&cublas_handles[device][curr_stream_no]));
        CUBLAS_CHECK(cublasSetMathMode(cublas_handles[device][curr_stream_no], CUBLAS_TF32_TENSOR_OP_MATH));
        CUBLAS_CHECK(cublasSetStream_v2(cublas_handles[device][curr_stream_no], stream()));
        // Zero means not yet chosen; the size is worked out once per device and shared by its
        // later handles.
        if (cublas_workspace_sizes[device] == 0) {
            cublas_workspace_sizes[device] = nabla_cuda_cublas_workspace_size(nabla_cuda_info().devices[device].cc);
        }
        CUDA_CHECK(cudaMalloc(&cublas_workspaces[device][curr_stream_no], cublas_workspace_sizes[device]));
        CUBLAS_CHECK(cublasSetWorkspace_v2(cublas_handles[device][curr_stream_no],
                                           cublas_workspaces[device][curr_stream_no], cublas_workspace_sizes[device]));
    }
    return cublas_handles[device][curr_stream_no];
}

nabla_cuda_pool & nabla_backend_cuda_context::pool(int device) {
    std::unique_ptr<nabla_cuda_pool> & slot = pools[device][curr_stream_no];
    if (slot == nullptr) {
        slot = nabla_cuda_pool_create(this, device);
    }
    return *slot;
}

// The returned graph stays owned by the cache, and a later call with another key may evict it.
nabla_cuda_graph * nabla_backend_cuda_context::cuda_graph(uint64_t key, int64_t now_us) {
    constexpr int64_t idle_us = 10000000;
    constexpr int64_t sweep_every_us = 5000000;
    // If the last access was at 2 s and this one is at 13 s, the 11 s gap moves the next sweep to
    // 23 s.
    if (!cuda_graphs.empty() && now_us - graph_cache_last_access_us >= idle_us) {
        // after a long pause nothing is evicted at once: the pause says nothing about the graphs
        graph_cache_next_sweep_us = now_us + idle_us;
    }
    graph_cache_last_access_us = now_us;
    if (now_us >= graph_cache_next_sweep_us) {
        graph_cache_next_sweep_us = now_us + sweep_every_us;
        for (auto it = cuda_graphs.begin(); it != cuda_graphs.end();) {
            // The requested key is spared even when idle, so its graph is reused instead of
            // rebuilt.
            if (it->first != key && now_us - it->second->last_used_us >= idle_us) {
                it = cuda_graphs.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::unique_ptr<nabla_cuda_graph> & slot = cuda_graphs[key];
    if (slot == nullptr) {
        slot = std::make_unique<nabla_cuda_graph>(*graph_api);
    }
    slot->last_used_us = now_us;
    return slot.get();
}

bool nabla_backend_cuda_context::any_cuda_graph_enabled() const {
    for (const auto & entry : cuda_graphs) {
        if (entry.second->is_enabled(graph_settings)) {
            return true;
        }
    }
    return false;
}

bool nabla_backend_cuda_context::any_cuda_graph_captured() const {
    for (const auto & entry : cuda_graphs) {
        if (!entry.second->instances.empty()) {
            return true;
        }
    }
    return false;
}
