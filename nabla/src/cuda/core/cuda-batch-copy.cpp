// The batched copy's runtime of this process and its entries (the decisions are in
// cuda-batch-copy-route.cpp).
#include "cuda-batch-copy.h"

#include "cuda-device-info.h"
#include "cuda-error.h"
#include "base/nabla-impl.h"

// Copies, launches and the wait must share this stream: synchronize() covers only work queued on
// it, and the caller frees descriptors and unregisters the span right after.
#define NABLA_CUDA_PER_THREAD_STREAM ((cudaStream_t) 0x2)

namespace {

struct cuda_runtime final : nabla_cuda_batch_copy_runtime {
    cudaError_t host_register(void * host, size_t size) override {
        // Mapped gives the span the device address that host_device_alias() fetches for the
        // kernel; portable makes the pinning hold for every CUDA context.
        return cudaHostRegister(host, size, cudaHostRegisterPortable | cudaHostRegisterMapped);
    }
    cudaError_t host_device_alias(void ** device, void * host) override {
        return cudaHostGetDevicePointer(device, host, 0);
    }
    cudaError_t host_unregister(void * host) override { return cudaHostUnregister(host); }
    // Reading the last error also resets it, so a failure already handled does not resurface in
    // launch().
    void clear_error() override { (void) cudaGetLastError(); }
    cudaError_t memcpy_async(void * dst, const void * src, size_t size, cudaMemcpyKind kind) override {
        return cudaMemcpyAsync(dst, src, size, kind, NABLA_CUDA_PER_THREAD_STREAM);
    }
    cudaError_t launch(const nabla_cuda_batch_copy_descriptor * descriptors, uint64_t n, unsigned grid_x,
                       unsigned grid_y) override {
        nabla_cuda_batch_copy_launch(descriptors, n, grid_x, grid_y);
        // The launch returns nothing, so its failure is read from the thread's last error.
        return cudaGetLastError();
    }
    cudaError_t synchronize() override { return cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM); }
    void * alloc_device(int device, size_t size) override {
        void * ptr = nullptr;
        // Failure here is an answer, not a stop: with null the caller sends small pieces by direct
        // copies too.
        if (nabla_cuda_device_malloc(&ptr, size, device) != cudaSuccess) {
            (void) cudaGetLastError();
            return nullptr;
        }
        return ptr;
    }
    void free_device(void * ptr) override { CUDA_CHECK(cudaFree(ptr)); }
    void * alloc_pinned(size_t size) override {
        void * ptr = nullptr;
        if (cudaMallocHost(&ptr, size) != cudaSuccess) {
            (void) cudaGetLastError();
            return nullptr;
        }
        return ptr;
    }
    void free_pinned(void * ptr) override { CUDA_CHECK(cudaFreeHost(ptr)); }
    // Sets how many blocks share a piece: 132 multiprocessors and 128 pieces give (132 + 128 - 1)
    // / 128 = 2. The index is not checked here.
    int multiprocessors(int device) override { return nabla_cuda_info().devices[device].nsm; }
};

}   // namespace

nabla_cuda_batch_copy_runtime & nabla_cuda_batch_copy_cuda_runtime() {
    // Built on first use; it has no data members, so threads can share it.
    static cuda_runtime rt;
    return rt;
}

bool nabla_cuda_copy_tensor_n(int device, cudaMemcpyKind direction, nabla_tensor * const * tensors, void * const * host,
                              const size_t * offsets, const size_t * sizes, size_t n) {
    return nabla_cuda_copy_tensor_n_with(nabla_cuda_batch_copy_cuda_runtime(), device, direction, tensors, host,
                                         offsets, sizes, n);
}

bool nabla_cuda_batch_copy_to_device(int device, nabla_tensor * const * tensors, const void * const * data,
                                     const size_t * offsets, const size_t * sizes, size_t n) {
    // The cast only fits the shared signature: in this direction the host bytes are just read.
    return nabla_cuda_copy_tensor_n(device, cudaMemcpyHostToDevice, tensors, (void * const *) data, offsets, sizes, n);
}

bool nabla_cuda_batch_copy_to_host(int device, nabla_tensor * const * tensors, void * const * data,
                                   const size_t * offsets, const size_t * sizes, size_t n) {
    // Here the host ranges are the destinations, so overlapping ones make the call decline.
    return nabla_cuda_copy_tensor_n(device, cudaMemcpyDeviceToHost, tensors, data, offsets, sizes, n);
}
