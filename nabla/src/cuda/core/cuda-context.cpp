#include "cuda-context.h"

#include "cuda-device-info.h"

void nabla_cuda_capture_guard::begin_capture() {
    std::lock_guard<std::mutex> lock(mutex);
    captures.fetch_add(1);
}

void nabla_cuda_capture_guard::end_capture() {
    std::lock_guard<std::mutex> lock(mutex);
    if (captures.fetch_sub(1) == 1) {
        cv.notify_all();
    }
}

nabla_cuda_capture_guard & nabla_cuda_capture_guard_get() {
    static nabla_cuda_capture_guard guard;
    return guard;
}

size_t nabla_cuda_cublas_workspace_size(int cc) { return cc < 900 ? 4194304 : 33554432; }

nabla_backend_cuda_context::nabla_backend_cuda_context(int device) :
    device(device), name("CUDA" + std::to_string(device)) {}

nabla_backend_cuda_context::~nabla_backend_cuda_context() {
    nabla_cuda_capture_guard & guard = nabla_cuda_capture_guard_get();
    std::unique_lock<std::mutex> lock(guard.mutex);
    if (guard.captures.load() != 0) {
        guard.waiting.fetch_add(1);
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
                CUDA_CHECK(cudaFree(cublas_workspaces[i][j]));
            }
        }
        if (cublaslt_handles[i] != nullptr) {
            CUBLAS_CHECK(cublasLtDestroy(cublaslt_handles[i]));
        }
    }
    // the pools and the graph cache go with the members, after the guard is released
}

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
