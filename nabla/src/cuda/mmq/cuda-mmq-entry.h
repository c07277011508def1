#pragma once
// The instance entries of the quantized tile products: per weight type the bounds-checked or
// plain variant by weight rows, the dispatch on the chosen tile width, and the launcher of each
// (type, width, variant), defined in template-instances/mmq-<type>-<variant>.cu.
#include "core/cuda-context.h"
#include "cuda-mmq-args.h"
#include "cuda-mmq-plan.h"

#include <cuda_runtime_api.h>

// Queues mul_mat_q<type, J, fallback> (and its fix-up when tiles are split) on stream.
template <int type, int J, bool fallback>
void launch_mul_mat_q(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream);

using nabla_cuda_mmq_launch_fn = void (*)(nabla_backend_cuda_context & ctx, const mmq_launch_args & args,
                                          cudaStream_t stream);

// The two kernels of (type, J, fallback), as the host stubs under which the runtime registers
// them by name at start-up; defined next to the launcher in the instance files.
struct nabla_cuda_mmq_kernel_pair {
    const void * main;    // mul_mat_q<type, J, fallback, 30, false>
    const void * fixup;   // mul_mat_q_stream_k_fixup<type, J, fallback, 30>
};

template <int type, int J, bool fallback> nabla_cuda_mmq_kernel_pair mmq_kernels();

// The launcher of (type, J, fallback); null for a type without an instance unit or a width off
// 8, 16, ..., 128.
nabla_cuda_mmq_launch_fn nabla_cuda_mmq_launcher(nabla_type type, int J, bool fallback);

// The kernels of (type, J, fallback); both null where there is no launcher.
nabla_cuda_mmq_kernel_pair nabla_cuda_mmq_kernels_of(nabla_type type, int J, bool fallback);

// The gate-fused launcher of (type, J) (whole 128-row tiles), defined next to the plain ones.
template <int type, int J>
void launch_mul_mat_q_gated(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream);

// The fused kernel of (type, J): mul_mat_q<type, J, false, 30, true>.
template <int type, int J> const void * mmq_gated_kernel();

// The gate-fused launcher of (type, J); null for a type without fused instances or a width off
// 8, 16, ..., 128.
nabla_cuda_mmq_launch_fn nabla_cuda_mmq_gated_launcher(nabla_type type, int J);
// The fused kernel of (type, J); null where there is no fused launcher.
const void * nabla_cuda_mmq_gated_kernel_of(nabla_type type, int J);
// Whether the type has gate-fused instances.
bool nabla_cuda_mmq_has_gated(nabla_type type);

// The width dispatch of one (type, variant): the launcher it hands the record to. A gate is taken
// only by a type with fused instances and whole 128-row tiles; anywhere else it is refused before
// the width is read.
template <int type, bool fallback> nabla_cuda_mmq_launch_fn mul_mat_q_case_launcher(const mmq_launch_args & args) {
    if (fallback || !nabla_cuda_mmq_has_gated((nabla_type) type)) {
        nabla_cuda_mmq_check_case(args);
        return nabla_cuda_mmq_launcher((nabla_type) type, args.J_best, fallback);
    }
    nabla_cuda_mmq_check_width(args);
    return args.fusion.gate ? nabla_cuda_mmq_gated_launcher((nabla_type) type, args.J_best)
                            : nabla_cuda_mmq_launcher((nabla_type) type, args.J_best, fallback);
}

// The launcher the entry of type reaches for the record: the variant by weight rows, then the width.
template <int type> nabla_cuda_mmq_launch_fn mmq_type_launcher(const mmq_launch_args & args) {
    return nabla_cuda_mmq_use_fallback(args.nrows_x) ? mul_mat_q_case_launcher<type, true>(args)
                                                     : mul_mat_q_case_launcher<type, false>(args);
}

template <int type, bool fallback>
void mul_mat_q_case(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream) {
    mul_mat_q_case_launcher<type, fallback>(args)(ctx, args, stream);
}

template <int type>
void mmq_type_entry(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream) {
    if (nabla_cuda_mmq_use_fallback(args.nrows_x)) {
        mul_mat_q_case<type, true>(ctx, args, stream);
    } else {
        mul_mat_q_case<type, false>(ctx, args, stream);
    }
}
