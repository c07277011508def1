/*
 * Answers what a device can run by comparing its compute capability, a plain integer, with the
 * architecture codes the build was given. The forms ending in _in hold the logic and take the list
 * as an argument; their short counterparts pass the compiled list. The tensor-core answers all
 * rest on the highest listed code not above the device's.
 */
#include "cuda-arch.h"

#ifndef NABLA_CUDA_ARCH_LIST
#error "the build passes the compiled architectures as NABLA_CUDA_ARCH_LIST"
#endif

namespace {
const int compiled_archs[] = {NABLA_CUDA_ARCH_LIST};
}

// Each listed architecture is built both ways (CMake's plain CUDA_ARCHITECTURES entries).
nabla_cuda_arch_list nabla_cuda_compiled_archs() {
    return {compiled_archs, sizeof(compiled_archs) / sizeof(compiled_archs[0]), true};
}

std::string nabla_cuda_arch_list_text(nabla_cuda_arch_list archs) {
    std::string text;
    for (size_t i = 0; i < archs.n; ++i) {
        if (!text.empty()) {
            text += ",";
        }
        text += std::to_string(archs.cc[i]);
    }
    return text;
}

std::string nabla_cuda_compiled_archs_text() { return nabla_cuda_arch_list_text(nabla_cuda_compiled_archs()); }

bool nabla_cuda_arch_has_code_in(int cc, nabla_cuda_arch_list archs) {
    for (size_t i = 0; i < archs.n; ++i) {
        const int a = archs.cc[i];
        // With 750 and 800 as machine code only, cc 890 matches 800 through major version 8 and cc
        // 900 matches nothing; with ptx set, 750 already serves 900.
        if (a <= cc && (archs.ptx || a / 100 == cc / 100)) {
            return true;
        }
    }
    return false;
}

int nabla_cuda_highest_arch_in(int cc, nabla_cuda_arch_list archs) {
    // Asked several times for every node the support answer and the pickers see: one select a
    // row, no branch on the list's order.
    int best = -1;
    for (size_t i = 0; i < archs.n; ++i) {
        const int a = archs.cc[i];
        const int fit = a <= cc ? a : -1;
        // The running maximum makes list order and duplicates irrelevant, and -1 survives when
        // nothing fits.
        best = fit > best ? fit : best;
    }
    return best;
}

int nabla_cuda_highest_compiled_arch(int cc) { return nabla_cuda_highest_arch_in(cc, nabla_cuda_compiled_archs()); }

bool turing_mma_available_in(int cc, nabla_cuda_arch_list archs) {
    // Without the upper bound, another vendor's code would exceed the listed ones and pass.
    return cc < 0x100000 && nabla_cuda_highest_arch_in(cc, archs) >= 750;
}

bool turing_mma_available(int cc) { return turing_mma_available_in(cc, nabla_cuda_compiled_archs()); }

bool ampere_mma_available_in(int cc, nabla_cuda_arch_list archs) {
    return cc >= 750 && cc < 0x100000 && nabla_cuda_highest_arch_in(cc, archs) >= 800;
}

bool ampere_mma_available(int cc) { return ampere_mma_available_in(cc, nabla_cuda_compiled_archs()); }

bool volta_mma_available_in(int cc, nabla_cuda_arch_list archs) {
    // Equality matters: for cc 860, a list of 700,900 gives 700 and true, while 700,800 gives 800
    // and false.
    return cc >= 750 && cc < 0x100000 && nabla_cuda_highest_arch_in(cc, archs) == 700;
}

bool volta_mma_available(int cc) { return volta_mma_available_in(cc, nabla_cuda_compiled_archs()); }

bool nabla_cuda_fast_fp16_available(int cc) { return cc >= 600 && cc != 610; }

bool nabla_cuda_bf16_available(int cc) { return cc >= 800; }
