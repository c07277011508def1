#pragma once
// The one way device code is launched: programmatically dependent where the kernel allows it,
// else the ordinary launch followed by the error query. Any failure is fatal.
#include "cuda-launch.h"

#include <utility>

template <typename... Params, typename... Args>
cudaError_t nabla_cuda_kernel_launch(void (*kernel)(Params...), const nabla_cuda_launch_params & params,
                                     Args &&... args) {
#if defined(NABLA_CUDA_EMU)
    // the tests' host emulator has no stream to overlap: every launch is the ordinary one
    kernel<<<params.grid, params.block, params.nbytes_shared, params.stream>>>(std::forward<Args>(args)...);
    return cudaSuccess;
#else
    if (nabla_cuda_kernel_can_use_pdl((const void *) kernel)) {
        nabla_cuda_pdl_config pdl_cfg(params);
        CUDA_CHECK(cudaLaunchKernelEx(&pdl_cfg.cfg, kernel, std::forward<Args>(args)...));
        return cudaSuccess;
    }
    kernel<<<params.grid, params.block, params.nbytes_shared, params.stream>>>(std::forward<Args>(args)...);
    CUDA_CHECK(cudaGetLastError());
    return cudaSuccess;
#endif
}
