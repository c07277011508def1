#pragma once
// A cached CUDA graph of a backend context: the executable instances captured for one graph key.
// Destroying it releases them.
#include "cuda-error.h"

#include <vector>

struct nabla_cuda_graph {
    std::vector<cudaGraphExec_t> instances;

    nabla_cuda_graph() = default;
    nabla_cuda_graph(const nabla_cuda_graph &) = delete;
    nabla_cuda_graph & operator=(const nabla_cuda_graph &) = delete;
    ~nabla_cuda_graph() {
        for (cudaGraphExec_t instance : instances) {
            if (instance != nullptr) {
                CUDA_CHECK(cudaGraphExecDestroy(instance));
            }
        }
    }
};
