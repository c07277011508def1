// The batched copy's decisions over a runtime: which pieces go by descriptors through the kernel,
// which by direct copies, and when the call declines (the runtime of this process is in
// cuda-batch-copy.cpp).
#include "base/nabla-impl.h"
#include "cuda-batch-copy.h"
#include "cuda-error.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// One host registration, released on every exit path.
struct nabla_cuda_batch_copy_mapping {
    nabla_cuda_batch_copy_runtime & rt;
    void * host = nullptr;
    void * device = nullptr;

    nabla_cuda_batch_copy_mapping(nabla_cuda_batch_copy_runtime & rt, void * span, size_t size) : rt(rt) {
        const cudaError_t err = rt.host_register(span, size);
        if (err != cudaSuccess) {
            rt.clear_error();
            NABLA_LOG_DEBUG("%s: failed to register %.2f MiB of pinned memory: %s\n", "nabla_cuda_batch_copy_mapping",
                            (double) size / (1024.0 * 1024.0), cudaGetErrorString(err));
            return;
        }
        host = span;
        if (rt.host_device_alias(&device, host) != cudaSuccess) {
            rt.clear_error();
            device = nullptr;
        }
    }
    ~nabla_cuda_batch_copy_mapping() {
        if (host != nullptr) {
            CUDA_CHECK_AS(rt.host_unregister(host), "cudaHostUnregister(host)");
        }
    }
    nabla_cuda_batch_copy_mapping(const nabla_cuda_batch_copy_mapping &) = delete;
    nabla_cuda_batch_copy_mapping & operator=(const nabla_cuda_batch_copy_mapping &) = delete;
};

// A descriptor buffer from one of the runtime's allocators, freed at scope exit.
struct staging {
    nabla_cuda_batch_copy_runtime & rt;
    bool device;
    void * ptr = nullptr;
    staging(nabla_cuda_batch_copy_runtime & rt, bool device) : rt(rt), device(device) {}
    ~staging() {
        if (ptr != nullptr) {
            device ? rt.free_device(ptr) : rt.free_pinned(ptr);
        }
    }
    staging(const staging &) = delete;
    staging & operator=(const staging &) = delete;
};

}   // namespace

bool nabla_cuda_copy_tensor_n_with(nabla_cuda_batch_copy_runtime & rt, int device, cudaMemcpyKind direction,
                                   nabla_tensor * const * tensors, void * const * host, const size_t * offsets,
                                   const size_t * sizes, size_t n) {
    const bool to_host = direction == cudaMemcpyDeviceToHost;

    // 1. scan the non-empty pieces
    size_t payload_bytes = 0;
    size_t n_pieces = 0;
    size_t n_small = 0;
    uintptr_t lo = UINTPTR_MAX;
    uintptr_t hi = 0;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (size_t i = 0; i < n; ++i) {
        if (sizes[i] == 0) {
            continue;
        }
        const uintptr_t address = (uintptr_t) host[i];
        NABLA_ASSERT(address <= UINTPTR_MAX - sizes[i]);
        NABLA_ASSERT(payload_bytes <= SIZE_MAX - sizes[i]);
        const uintptr_t destination = to_host ? address : (uintptr_t) tensors[i]->data + offsets[i];
        if (!to_host) {
            NABLA_ASSERT(destination <= UINTPTR_MAX - sizes[i]);
        }
        payload_bytes += sizes[i];
        n_pieces++;
        n_small += sizes[i] <= NABLA_CUDA_BATCH_COPY_SMALL ? 1 : 0;
        lo = std::min(lo, address);
        hi = std::max(hi, address + sizes[i]);
        ranges.emplace_back(destination, destination + sizes[i]);
    }

    // 2, 3. nothing to do; too few pieces to be worth a registration
    if (n_pieces == 0) {
        return true;
    }
    if (n_pieces < 2 || n_pieces > (size_t) INT32_MAX ||
        (n_pieces < NABLA_CUDA_BATCH_COPY_MIN_SMALL && n_small == n_pieces)) {
        return false;
    }

    // 4. two pieces writing the same bytes would race
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            return false;
        }
    }

    // 5. pinning a sparse span would pin far more than is copied
    const size_t span = hi - lo;
    if (span / 2 > payload_bytes || (span / 2 == payload_bytes && span % 2 != 0)) {
        return false;
    }

    // 6. one registration of the whole span
    nabla_cuda_batch_copy_mapping mapping(rt, (void *) lo, span);
    if (mapping.host == nullptr) {
        return false;
    }

    // 7. descriptor buffers for the kernel path
    const size_t n_desc = std::min<size_t>(n_small, NABLA_CUDA_BATCH_COPY_MAX_BATCH);
    staging device_copies(rt, true);
    staging copies(rt, false);
    bool kernel_path = mapping.device != nullptr && n_small >= NABLA_CUDA_BATCH_COPY_MIN_SMALL;
    if (kernel_path) {
        device_copies.ptr = rt.alloc_device(device, n_desc * sizeof(nabla_cuda_batch_copy_descriptor));
        if (device_copies.ptr != nullptr) {
            copies.ptr = rt.alloc_pinned(n_desc * sizeof(nabla_cuda_batch_copy_descriptor));
        }
        kernel_path = device_copies.ptr != nullptr && copies.ptr != nullptr;
    }

    // 8. small pieces by descriptors, in chunks of at most 131072
    if (kernel_path) {
        auto * descs = (nabla_cuda_batch_copy_descriptor *) copies.ptr;
        const int nsm = rt.multiprocessors(device);
        size_t next = 0;
        for (size_t c = 0; c < n_small; c += NABLA_CUDA_BATCH_COPY_MAX_BATCH) {
            const size_t n_batch = std::min<size_t>(n_small - c, NABLA_CUDA_BATCH_COPY_MAX_BATCH);
            size_t m = 0;
            for (; next < n && m < n_batch; ++next) {
                if (sizes[next] == 0 || sizes[next] > NABLA_CUDA_BATCH_COPY_SMALL) {
                    continue;
                }
                char * mapped = (char *) mapping.device + ((uintptr_t) host[next] - lo);
                char * tensor = (char *) tensors[next]->data + offsets[next];
                descs[m].src = to_host ? tensor : mapped;
                descs[m].dst = to_host ? mapped : tensor;
                descs[m].size = sizes[next];
                m++;
            }
            CUDA_CHECK_AS(
                rt.memcpy_async(device_copies.ptr, copies.ptr, n_batch * sizeof(descs[0]), cudaMemcpyHostToDevice),
                "cudaMemcpyAsync(device_copies, copies, n_batch * sizeof(copies[0]), "
                "cudaMemcpyHostToDevice, ((cudaStream_t)0x2))");
            const int64_t per_piece = ((int64_t) nsm + (int64_t) n_batch - 1) / (int64_t) n_batch;
            const unsigned grid_y = (unsigned) std::min<int64_t>(std::max<int64_t>(1, per_piece), 65535);
            CUDA_CHECK_AS(rt.launch((const nabla_cuda_batch_copy_descriptor *) device_copies.ptr, n_batch,
                                    (unsigned) n_batch, grid_y),
                          "cudaGetLastError()");
            if (c + NABLA_CUDA_BATCH_COPY_MAX_BATCH < n_small) {
                // the next chunk rewrites both descriptor buffers
                CUDA_CHECK_AS(rt.synchronize(), "cudaStreamSynchronize(((cudaStream_t)0x2))");
            }
        }
    }

    // 9. large pieces (every piece without the kernel path) by direct copies
    for (size_t i = 0; i < n; ++i) {
        if (sizes[i] == 0 || (kernel_path && sizes[i] <= NABLA_CUDA_BATCH_COPY_SMALL)) {
            continue;
        }
        char * tensor = (char *) tensors[i]->data + offsets[i];
        CUDA_CHECK_AS(rt.memcpy_async(to_host ? host[i] : tensor, to_host ? tensor : host[i], sizes[i], direction),
                      "cudaMemcpyAsync(to_host ? host : tensor, to_host ? tensor : host, sizes[i], direction, "
                      "((cudaStream_t)0x2))");
    }

    // 10. wait; the holders free the buffers and unregister the span
    CUDA_CHECK_AS(rt.synchronize(), "cudaStreamSynchronize(((cudaStream_t)0x2))");
    return true;
}
