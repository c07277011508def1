/*
 * Prepares launches that may overlap the preceding kernel on their stream (programmatic dependent
 * launch) and decides which kernels can use them.
 */
#include "cuda-launch.h"

#include "cuda-device-info.h"
#include "cuda-env.h"

nabla_cuda_pdl_config::nabla_cuda_pdl_config(const nabla_cuda_launch_params & params) {
    cfg = {};
    attr = {};
    cfg.gridDim = params.grid;
    cfg.blockDim = params.block;
    cfg.dynamicSmemBytes = params.nbytes_shared;
    cfg.stream = params.stream;
    attr.id = cudaLaunchAttributeProgrammaticStreamSerialization;
    attr.val.programmaticStreamSerializationAllowed = 1;
    // This points into the object itself, so the object must stay alive and in place until the
    // launch has read cfg.
    cfg.attrs = &attr;
    cfg.numAttrs = 1;
}

bool nabla_cuda_pdl_cache::can_use(int device, const void * kernel, const ptx_version_fn & ptx_version) {
    // Held across the query as well, so threads asking about the same device and kernel query it
    // only once.
    std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_pair(device, kernel);
    const auto it = answers.find(key);
    if (it != answers.end()) {
        return it->second;
    }
    const bool answer = ptx_version(kernel) >= 90;
    answers.emplace(key, answer);
    return answer;
}

bool nabla_cuda_kernel_can_use_pdl(const void * kernel) {
    if (!nabla_cuda_env_pdl()) {
        return false;
    }
    const int id = nabla_cuda_get_device();
    static nabla_cuda_pdl_cache cache;
    return cache.can_use(id, kernel, [](const void * k) {
        cudaFuncAttributes attr;
        CUDA_CHECK(cudaFuncGetAttributes(&attr, k));
        return attr.ptxVersion;
    });
}
