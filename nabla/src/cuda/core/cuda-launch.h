#pragma once
// Kernel launch records and the programmatic-dependent-launch rule: a kernel built for compute
// capability 9.0 or later may start before the previous kernel on its stream has finished.
#include "cuda-error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

struct nabla_cuda_launch_params {
    dim3 grid;
    dim3 block;
    size_t nbytes_shared;
    cudaStream_t stream;
};

// The launch configuration of a programmatic launch: the record's extents, shared memory and
// stream and exactly one attribute, programmatic stream serialization. Not copyable: the
// configuration points at its own attribute.
struct nabla_cuda_pdl_config {
    cudaLaunchConfig_t cfg;
    cudaLaunchAttribute attr;

    explicit nabla_cuda_pdl_config(const nabla_cuda_launch_params & params);
    nabla_cuda_pdl_config(const nabla_cuda_pdl_config &) = delete;
    nabla_cuda_pdl_config & operator=(const nabla_cuda_pdl_config &) = delete;
};

// Answers per (device, kernel), asking `ptx_version` once for each pair; thread-safe.
class nabla_cuda_pdl_cache {
public:
    using ptx_version_fn = std::function<int(const void * kernel)>;
    bool can_use(int device, const void * kernel, const ptx_version_fn & ptx_version);

private:
    struct key_hash {
        size_t operator()(const std::pair<int, const void *> & k) const {
            return std::hash<const void *>()(k.second) ^ ((size_t) k.first * 0x9E3779B97F4A7C15ull);
        }
    };
    std::mutex mutex;
    std::unordered_map<std::pair<int, const void *>, bool, key_hash> answers;
};

// NABLA_CUDA_PDL (read once) and the process-wide cache over cudaFuncGetAttributes.
bool nabla_cuda_kernel_can_use_pdl(const void * kernel);
