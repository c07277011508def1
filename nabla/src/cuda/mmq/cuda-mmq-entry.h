#pragma once
// The instance entries of the quantized tile products: per weight type (and, for mxfp4 and nvfp4,
// activation precision) the bounds-checked or plain variant by weight rows, the dispatch on the
// chosen tile width, and the launcher of each (type, width, variant, precision), defined in
// template-instances/mmq-<type>[-<precision>]-<variant>.cu.
#include "core/cuda-context.h"
#include "cuda-mmq-args.h"
#include "cuda-mmq-plan.h"

#include <cuda_runtime_api.h>

// Queues mul_mat_q<type, J, fallback, prec_src1> (and its fix-up when tiles are split) on stream.
template <int type, int J, bool fallback, int prec_src1 = NABLA_PREC_Q8>
void launch_mul_mat_q(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream);

using nabla_cuda_mmq_launch_fn = void (*)(nabla_backend_cuda_context & ctx, const mmq_launch_args & args,
                                          cudaStream_t stream);

// The two kernels of (type, J, fallback, prec_src1), as the host stubs under which the runtime
// registers them by name at start-up; defined next to the launcher in the instance files.
struct nabla_cuda_mmq_kernel_pair {
    const void * main;    // mul_mat_q<type, J, fallback, prec_src1, false>
    const void * fixup;   // mul_mat_q_stream_k_fixup<type, J, fallback, prec_src1>
};

template <int type, int J, bool fallback, int prec_src1 = NABLA_PREC_Q8> nabla_cuda_mmq_kernel_pair mmq_kernels();

// The per-device flags of mul_mat_q<type, J, fallback, prec, has_fusion>: set once its
// shared-memory limit is raised on that device. Each instance owns its own array.
template <int type, int J, bool fallback, int prec_src1 = NABLA_PREC_Q8, bool has_fusion = false>
nabla_cuda_mmq_raise_flags & mmq_raise_flags();

// The launcher of (type, J, fallback, prec); null for a type without an instance unit at that
// precision or a width off 8, 16, ..., 128.
nabla_cuda_mmq_launch_fn nabla_cuda_mmq_launcher(nabla_type type, int J, bool fallback,
                                                 nabla_prec prec = NABLA_PREC_Q8);

// The kernels of (type, J, fallback, prec); both null where there is no launcher.
nabla_cuda_mmq_kernel_pair nabla_cuda_mmq_kernels_of(nabla_type type, int J, bool fallback,
                                                     nabla_prec prec = NABLA_PREC_Q8);

// The gate-fused launcher of (type, J, prec_src1) (whole 128-row tiles), defined in the type's
// gated instance files.
template <int type, int J, int prec_src1 = NABLA_PREC_Q8>
void launch_mul_mat_q_gated(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream);

// The fused kernel of (type, J, prec_src1): mul_mat_q<type, J, false, prec_src1, true>.
template <int type, int J, int prec_src1 = NABLA_PREC_Q8> const void * mmq_gated_kernel();

// The gate-fused launcher of (type, J, prec); null for a type without fused instances at that
// precision or a width off 8, 16, ..., 128.
nabla_cuda_mmq_launch_fn nabla_cuda_mmq_gated_launcher(nabla_type type, int J, nabla_prec prec = NABLA_PREC_Q8);
// The fused kernel of (type, J, prec); null where there is no fused launcher.
const void * nabla_cuda_mmq_gated_kernel_of(nabla_type type, int J, nabla_prec prec = NABLA_PREC_Q8);

// The launcher of a key: a gated key reaches the type's gate-fused launcher, any other its plain
// one; a key without either is fatal ("fatal error").
nabla_cuda_mmq_launch_fn nabla_cuda_mmq_launcher_of(const nabla_cuda_mmq_launch_key & key);

template <int type, bool fallback, int prec_src1 = NABLA_PREC_Q8>
void mul_mat_q_case(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream) {
    const nabla_cuda_mmq_launch_key key =
        nabla_cuda_mmq_case_key((nabla_type) type, fallback, (nabla_prec) prec_src1, args);
    nabla_cuda_mmq_launcher_of(key)(ctx, args, stream);
}

template <int type, int prec_src1 = NABLA_PREC_Q8>
void mmq_type_entry(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream) {
    if (nabla_cuda_mmq_use_fallback(args.nrows_x)) {
        mul_mat_q_case<type, true, prec_src1>(ctx, args, stream);
    } else {
        mul_mat_q_case<type, false, prec_src1>(ctx, args, stream);
    }
}
