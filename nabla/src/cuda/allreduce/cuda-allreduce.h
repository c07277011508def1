#pragma once
// The communicator the meta backend asks the CUDA registry for by name: a two-GPU all-reduce of
// F32, F16 and BF16 tensors through pinned, mapped host staging (a chunked kernel path that meets
// the peer through arrival flags, and a copy-engine path for large tensors), or a communicator that
// declines every call so the meta backend reduces the tensors itself.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "cuda-allreduce-kernels.h"
#include "nabla-backend.h"

#include <cuda_bf16.h>

#include <cstdint>
#include <vector>

// The runtime calls of the pipeline, replaceable so its host side runs without a GPU.
struct nabla_cuda_ar_runtime {
    cudaError_t (*set_device)(int device);
    cudaError_t (*stream_create)(cudaStream_t * stream);   // non-blocking
    cudaError_t (*stream_destroy)(cudaStream_t stream);
    cudaError_t (*stream_synchronize)(cudaStream_t stream);
    cudaError_t (*stream_wait_event)(cudaStream_t stream, cudaEvent_t event);
    cudaError_t (*event_create)(cudaEvent_t * event);   // timing disabled
    cudaError_t (*event_destroy)(cudaEvent_t event);
    cudaError_t (*event_record)(cudaEvent_t event, cudaStream_t stream);
    cudaError_t (*event_synchronize)(cudaEvent_t event);
    cudaError_t (*host_alloc)(void ** host, size_t size);   // pinned, portable and mapped
    cudaError_t (*host_device_pointer)(void ** dev, void * host);
    cudaError_t (*free_host)(void * host);
    cudaError_t (*malloc)(void ** ptr, size_t size);
    cudaError_t (*free)(void * ptr);
    cudaError_t (*memset)(void * ptr, int value, size_t size);
    cudaError_t (*memset_async)(void * ptr, int value, size_t size, cudaStream_t stream);
    cudaError_t (*memcpy_async)(void * dst, const void * src, size_t size, cudaMemcpyKind kind, cudaStream_t stream);
    cudaError_t (*get_last_error)();
    void (*launch_kernel)(nabla_cuda_ar_transport t, dim3 grid, dim3 block, const nabla_cuda_ar_kernel_args & a,
                          cudaStream_t stream);
    void (*launch_add)(nabla_cuda_ar_transport t, dim3 grid, dim3 block, const nabla_cuda_ar_add_args & a,
                       cudaStream_t stream);
    void (*to_bf16)(const float * x, nv_bfloat16 * y, int64_t k, cudaStream_t stream);
    cudaStream_t (*context_stream)(nabla_backend_cuda_context & ctx);   // the context's current stream
};

const nabla_cuda_ar_runtime & nabla_cuda_ar_runtime_cuda();

struct nabla_cuda_ar_host_buffer {
    char * host = nullptr;
    char * dev = nullptr;   // the same memory as the device sees it
};

struct nabla_cuda_ar_events {
    cudaEvent_t app = nullptr;                             // compute has reached the all-reduce
    cudaEvent_t cpy[NABLA_CUDA_AR_COPY_MAX_CHUNKS] = {};   // a device-to-host chunk is out
    cudaEvent_t h2d = nullptr;                             // the peer's data is in dev_tmp
    cudaEvent_t ker = nullptr;                             // the reduction of this slot is done
};

struct nabla_cuda_ar_pipeline {
    int n_devices = 2;
    int devices[NABLA_CUDA_MAX_DEVICES] = {};
    size_t buf_bytes = 0;
    size_t copy_bytes = NABLA_CUDA_AR_COPY_BYTES;
    nabla_cuda_ar_settings settings;
    uint64_t slot_counter = 0;
    nabla_cuda_ar_host_buffer host_stage[NABLA_CUDA_MAX_DEVICES];
    nabla_cuda_ar_host_buffer host_large[NABLA_CUDA_MAX_DEVICES];
    char * dev_tmp[NABLA_CUDA_MAX_DEVICES] = {};
    cudaStream_t streams[NABLA_CUDA_MAX_DEVICES] = {};
    nabla_cuda_ar_events ev_pool[NABLA_CUDA_MAX_DEVICES][2];
    cudaEvent_t host_large_read_done[NABLA_CUDA_MAX_DEVICES] = {};
    bool host_large_read_done_valid = false;
    cudaEvent_t dev_tmp_kernel_done[NABLA_CUDA_MAX_DEVICES] = {};
    bool dev_tmp_kernel_done_valid = false;
    nabla_cuda_ar_host_buffer arrival;
    const nabla_cuda_ar_runtime * rt = nullptr;
};

struct nabla_cuda_comm {
    std::vector<nabla_backend_t> backends;
    std::vector<int> devices;
    bool (*allreduce)(nabla_cuda_comm * comm, nabla_tensor ** tensors) = nullptr;
    nabla_cuda_ar_pipeline * ar_pipeline = nullptr;
};

// The communicator of backends, all CUDA; null when one is not. NABLA_CUDA_ALLREDUCE is read at
// every call. info and rt give the devices and the runtime (tests pass fakes).
nabla_cuda_comm * nabla_backend_cuda_comm_init_with(nabla_backend_t * backends, int n,
                                                    const nabla_cuda_device_info & info,
                                                    const nabla_cuda_ar_runtime & rt);

// The three entries behind the registry's names.
void * nabla_backend_cuda_comm_init(nabla_backend_t * backends, int n);
void nabla_backend_cuda_comm_free(void * comm);
bool nabla_backend_cuda_comm_allreduce_tensor(void * comm, nabla_tensor ** tensors);

// Null (with a debug line) unless there are two devices of compute capability 7.0 or above and
// every allocation succeeds.
nabla_cuda_ar_pipeline * nabla_cuda_ar_pipeline_init(const int * devices, size_t n, const nabla_cuda_device_info & info,
                                                     const nabla_cuda_ar_runtime & rt);
void nabla_cuda_ar_pipeline_free(nabla_cuda_ar_pipeline * p);

// Sums the two backends' tensors into both; checked F32, F16 or BF16 tensors of ne > 0 elements.
bool nabla_cuda_ar_allreduce(nabla_cuda_ar_pipeline * p, nabla_backend_t * backends, nabla_tensor ** tensors);
