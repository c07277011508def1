// The backends every projector sub-context of one multimodal context shares: the main backend
// (a GPU when one is used, else the CPU), the CPU backend, an optional CPU threadpool and the
// scheduler that splits each graph over the two.
#pragma once

#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "nabla-sched.h"

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

// The device to run the encoders on: null when use_gpu is false; else `device` when given; else
// the first GPU, then the first integrated GPU; null when there is neither.
nabla_backend_dev_t mtmd_pick_gpu_device(bool use_gpu, nabla_backend_dev_t device);

struct mtmd_backends {
    // device may be null (CPU only); graph_size is the largest graph-node budget of the context's
    // projector models. Throws std::runtime_error, with nothing left allocated, when a backend or
    // the threadpool cannot be made.
    mtmd_backends(nabla_backend_dev_t device, int n_threads, size_t graph_size,
                  nabla_backend_sched_eval_callback eval_cb = nullptr, void * eval_cb_data = nullptr);
    ~mtmd_backends();
    mtmd_backends(const mtmd_backends &) = delete;
    mtmd_backends & operator=(const mtmd_backends &) = delete;

    nabla_backend_t backend = nullptr;                       // the GPU backend, or the same object as backend_cpu
    nabla_backend_t backend_cpu = nullptr;                   // never null
    std::vector<nabla_backend_t> backend_ptrs;               // scheduler priority order, CPU last
    std::vector<nabla_backend_buffer_type_t> backend_buft;   // default buffer type of each
    nabla_threadpool_t threadpool = nullptr;                 // only for two or more threads
    std::shared_ptr<nabla_threadpool> threadpool_owner;      // the last owner frees the threadpool
    nabla_backend_sched_t sched = nullptr;

private:
    void release();
};

// The scheduler's compute-buffer bytes per device, summed over the backends.
std::map<nabla_backend_dev_t, size_t> mtmd_backends_memory_by_device(const mtmd_backends & backends);
