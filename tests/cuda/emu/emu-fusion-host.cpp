// What the fusion matcher's product patterns (fusion/cuda-mm-fusion.cpp) reach beside the graph in
// a build without the CUDA backend: the product families' decisions of the backend's products. The
// programs that link the matcher for its expert-block patterns never ask about a product, so none
// of these is called; they are weak so that the library's take their place where it has them.
#include "backend/cuda-mul-mat.h"
#include "mmq/cuda-mmq-front.h"

#include <cstdlib>

__attribute__((weak)) const nabla_cuda_mm_family_tests & nabla_cuda_mm_family_tests_get() { std::abort(); }

__attribute__((weak)) bool nabla_cuda_mm_src0_padded_view(const nabla_tensor *) { std::abort(); }

__attribute__((weak)) nabla_prec nabla_cuda_mmq_get_prec_env() { std::abort(); }

__attribute__((weak)) bool nabla_cuda_mmq_wave_efficient_on(nabla_type, int32_t, int64_t, int64_t, int64_t,
                                                            const nabla_cuda_device_entry &, nabla_prec,
                                                            nabla_cuda_arch_list) {
    std::abort();
}

__attribute__((weak)) bool nabla_cuda_mmq_fuses_gate(nabla_type) { std::abort(); }
