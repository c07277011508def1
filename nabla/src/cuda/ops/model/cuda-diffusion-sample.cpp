/*
 * Carries out one sampling call from host arrays to host arrays: it validates the input, finds the
 * current device's buffers, uploads the uniform numbers, launches the kernel, queues the copies of
 * its three results and waits for them. The CUDA work goes through the runtime table passed in,
 * and the buffers live in the states passed in, so the longer overload depends on no global. The
 * shorter one binds it to the real CUDA calls and the process-wide states.
 */
#include "cuda-diffusion-sample.h"

#include "base/nabla-impl.h"
#include "core/cuda-error.h"
#include "nabla-backend.h"

const nabla_cuda_diffusion_runtime & nabla_cuda_diffusion_runtime_cuda() {
    // Built once, on first use. The entries are matched to the struct's fields by position, so
    // both must keep the same order; the lambdas capture nothing, which is what lets them convert
    // to plain function pointers.
    static const nabla_cuda_diffusion_runtime rt = {
        [](int * device) { return cudaGetDevice(device); },
        [](void ** ptr, size_t bytes) { return cudaMalloc(ptr, bytes); },
        [](void * ptr) { return cudaFree(ptr); },
        [](void * dst, const void * src, size_t bytes, cudaMemcpyKind kind, cudaStream_t stream) {
            return cudaMemcpyAsync(dst, src, bytes, kind, stream);
        },
        diffusion_sample_launch,
        [] { return cudaGetLastError(); },
        [](cudaStream_t stream) { return cudaStreamSynchronize(stream); },
    };
    return rt;
}

void dg_devsample_reserve(const nabla_cuda_diffusion_runtime & rt, dg_devsample_state & s, int n) {
    // Buffers only grow: with a capacity of 256, a request for 100 returns at once, while one for
    // 300 replaces all four.
    if (s.capacity >= n) {
        return;
    }
    // In nabla_cuda_diffusion_sample no kernel can still be using the old buffers, because each
    // call waits for the stream before it gives up the mutex.
    if (s.u != nullptr) {
        CUDA_CHECK_AS(rt.free(s.u), "cudaFree(s.u)");
    }
    if (s.argmax != nullptr) {
        CUDA_CHECK_AS(rt.free(s.argmax), "cudaFree(s.argmax)");
    }
    if (s.entropy != nullptr) {
        CUDA_CHECK_AS(rt.free(s.entropy), "cudaFree(s.entropy)");
    }
    if (s.sampled != nullptr) {
        CUDA_CHECK_AS(rt.free(s.sampled), "cudaFree(s.sampled)");
    }
    // Drops the freed pointers and sets the capacity back to 0 before anything new is allocated.
    s = dg_devsample_state();
    CUDA_CHECK_AS(rt.malloc((void **) &s.u, (size_t) n * sizeof(float)),
                  "cudaMalloc((void **) &s.u, (size_t) n * sizeof(float))");
    CUDA_CHECK_AS(rt.malloc((void **) &s.argmax, (size_t) n * sizeof(int)),
                  "cudaMalloc((void **) &s.argmax, (size_t) n * sizeof(int))");
    CUDA_CHECK_AS(rt.malloc((void **) &s.entropy, (size_t) n * sizeof(float)),
                  "cudaMalloc((void **) &s.entropy, (size_t) n * sizeof(float))");
    CUDA_CHECK_AS(rt.malloc((void **) &s.sampled, (size_t) n * sizeof(int)),
                  "cudaMalloc((void **) &s.sampled, (size_t) n * sizeof(int))");
    // Set last, so a capacity of n means that all four buffers hold n elements.
    s.capacity = n;
}

// Created empty at start-up and destroyed at exit; the device buffers live as long as the process.
static nabla_cuda_diffusion_states dg_states;

static bool usable_logits(const nabla_tensor * logits, int32_t n_tokens) {
    if (logits->type != NABLA_TYPE_F32 || !nabla_is_contiguous(logits) || logits->data == nullptr) {
        return false;
    }
    // ne[0] is the vocabulary size and each row is one position. Surplus rows are accepted; the
    // kernel is told to handle n_tokens of them.
    if ((int) logits->ne[0] <= 0 || (int) nabla_nrows(logits) < n_tokens) {
        return false;
    }
    // The kernel is given logits->data directly, with no upload, so the data must already be in
    // device memory.
    return logits->buffer != nullptr && !nabla_backend_buffer_is_host(logits->buffer);
}

bool nabla_cuda_diffusion_sample(const nabla_cuda_diffusion_runtime & rt, nabla_cuda_diffusion_states & states,
                                 const nabla_tensor * logits, const float * u_host, int32_t * argmax_host,
                                 float * entropy_host, int32_t * sampled_host, int32_t n_tokens, float logit_scale) {
    // usable_logits stands last in the chain, so it is reached only with a non-null tensor and a
    // positive n_tokens.
    if (logits == nullptr || u_host == nullptr || argmax_host == nullptr || entropy_host == nullptr ||
        sampled_host == nullptr || n_tokens <= 0 || !usable_logits(logits, n_tokens)) {
        return false;
    }
    const int n_vocab = (int) logits->ne[0];
    int device = 0;
    CUDA_CHECK_AS(rt.get_device(&device), "cudaGetDevice(&device)");
    // Held until the function returns, past the final wait. Another call on the same device shares
    // these buffers and could otherwise overwrite them, or free them in order to grow.
    std::lock_guard<std::mutex> lock(states.mutex);
    // The first call on a device creates an empty state with capacity 0, which makes the reserve
    // below allocate.
    dg_devsample_state & s = states.by_device[device];
    dg_devsample_reserve(rt, s, n_tokens);
    // the statements are the texts a failing call reports
    // clang-format off
    CUDA_CHECK_AS(rt.memcpy_async(s.u, u_host, (size_t) n_tokens * sizeof(float), cudaMemcpyHostToDevice, 0),
                  "cudaMemcpyAsync(s.u, u_host, (size_t) n_tokens * sizeof(float), cudaMemcpyHostToDevice, 0)");
    rt.launch((const float *) logits->data, s.u, s.argmax, s.entropy, s.sampled, n_tokens, n_vocab, logit_scale);
    // The launch returns nothing, so a failure to start the kernel is picked up here, before its
    // results are copied.
    CUDA_CHECK_AS(rt.last_error(), "cudaGetLastError()");
    // The copies are queued on the same stream as the kernel, so they run after it without a wait
    // in between.
    CUDA_CHECK_AS(rt.memcpy_async(argmax_host, s.argmax, (size_t) n_tokens * sizeof(int), cudaMemcpyDeviceToHost, 0),
                  "cudaMemcpyAsync(argmax_host, s.argmax, (size_t) n_tokens * sizeof(int), cudaMemcpyDeviceToHost, 0)");
    CUDA_CHECK_AS(
        rt.memcpy_async(entropy_host, s.entropy, (size_t) n_tokens * sizeof(float), cudaMemcpyDeviceToHost, 0),
        "cudaMemcpyAsync(entropy_host, s.entropy, (size_t) n_tokens * sizeof(float), cudaMemcpyDeviceToHost, 0)");
    CUDA_CHECK_AS(
        rt.memcpy_async(sampled_host, s.sampled, (size_t) n_tokens * sizeof(int), cudaMemcpyDeviceToHost, 0),
        "cudaMemcpyAsync(sampled_host, s.sampled, (size_t) n_tokens * sizeof(int), cudaMemcpyDeviceToHost, 0)");
    // The copies may still be pending up to here; only after this wait can the caller read the
    // three output arrays or reuse u_host.
    CUDA_CHECK_AS(rt.stream_synchronize(0), "cudaStreamSynchronize(0)");
    // clang-format on
    return true;
}

bool nabla_cuda_diffusion_sample(const nabla_tensor * logits, const float * u_host, int32_t * argmax_host,
                                 float * entropy_host, int32_t * sampled_host, int32_t n_tokens, float logit_scale) {
    return nabla_cuda_diffusion_sample(nabla_cuda_diffusion_runtime_cuda(), dg_states, logits, u_host, argmax_host,
                                       entropy_host, sampled_host, n_tokens, logit_scale);
}
