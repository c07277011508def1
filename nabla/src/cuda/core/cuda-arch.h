#pragma once
// The GPU architectures device code is built for, as compute capabilities (100 * major +
// 10 * minor, ascending), and the decisions that depend on them.
#include <cstddef>
#include <string>

struct nabla_cuda_arch_list {
    const int * cc;
    size_t n;
    bool ptx = false;   // PTX of each architecture is carried too, beside its machine code
};

// The list this build was compiled for (machine code and PTX of each).
nabla_cuda_arch_list nabla_cuda_compiled_archs();
// The same as text, comma-separated ("750,800,..."): the "ARCHS" feature.
std::string nabla_cuda_compiled_archs_text();
std::string nabla_cuda_arch_list_text(nabla_cuda_arch_list archs);

// Whether a device of compute capability cc can run code of `archs`: machine code of a listed
// architecture of its major version at or below cc, or PTX of any listed one at or below cc that
// the driver compiles for it. A device without runs nothing of the build.
bool nabla_cuda_arch_has_code_in(int cc, nabla_cuda_arch_list archs);

// The highest architecture of `archs` that is not above cc; -1 when cc is below every one of them.
int nabla_cuda_highest_arch_in(int cc, nabla_cuda_arch_list archs);
int nabla_cuda_highest_compiled_arch(int cc);

// An NVIDIA device (codes of 0x100000 and above are other vendors') from Turing on, with device
// code for it in `archs` (the compiled list for the second form).
bool turing_mma_available_in(int cc, nabla_cuda_arch_list archs);
bool turing_mma_available(int cc);
// An NVIDIA device with Ampere device code in `archs` (the float tensor-core products' f32 and bf16
// tiles): true exactly for cc 800 on with the compiled list.
bool ampere_mma_available_in(int cc, nabla_cuda_arch_list archs);
bool ampere_mma_available(int cc);
// A Volta device with Volta device code: the highest of `archs` at or below cc is exactly 700; codes
// below 750 answer false without looking. The build takes no architecture below 750, so with the
// compiled list no code answers true.
bool volta_mma_available_in(int cc, nabla_cuda_arch_list archs);
bool volta_mma_available(int cc);

// Whether f16 arithmetic is fast on a device of compute capability cc (not on 6.1, whose f16
// throughput is a fraction of f32's).
bool nabla_cuda_fast_fp16_available(int cc);
// Whether a device of compute capability cc computes in bf16 (Ampere on).
bool nabla_cuda_bf16_available(int cc);
