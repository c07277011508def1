#pragma once
// The launchers of one (type, width, variant), included by the instance files: the plan, the
// once-per-device raise of the kernel's shared-memory limit, the main launch and, when tiles
// are split between stream-k blocks, the fix-up over a pool buffer that lives for this call; and
// the gate-fused launcher of whole 128-row tiles, one block per fused tile and no fix-up.
#include "core/cuda-launch.cuh"
#include "core/cuda-pool.h"
#include "cuda-mmq-entry.h"
#include "cuda-mmq-kernels.cuh"

template <int type, int J, bool fallback, int prec_src1, bool has_fusion>
nabla_cuda_mmq_raise_flags & mmq_raise_flags() {
    static nabla_cuda_mmq_raise_flags raised;
    return raised;
}

template <int type, int J, bool fallback, int prec_src1>
void launch_mul_mat_q(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream) {
    constexpr bool has_fusion = false;
    const int id = nabla_cuda_get_device();
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[id];
    const nabla_cuda_mmq_launch_plan p =
        nabla_cuda_mmq_plan_launch((nabla_type) type, mmq_type_traits<type>::qk, J, fallback, args, dev, prec_src1);

    auto * kernel = &mul_mat_q<type, J, fallback, prec_src1, has_fusion>;
    nabla_cuda_mmq_raise_once(
        mmq_raise_flags<type, J, fallback, prec_src1, has_fusion>(), nabla_cuda_get_device(), [&] {
            return cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, (int) p.nbytes_shared);
        });

    const nabla_cuda_mm_fusion_args_device & f = args.fusion;
    auto launch_main = [&](dim3 grid, float * fixup) {
        nabla_cuda_kernel_launch(
            kernel, {grid, p.block, p.nbytes_shared, stream}, args.x, (const char *) f.gate, args.y, args.ids_dst,
            args.tile_specs, args.dst, fixup, args.y_scale, (nabla_glu_op) f.glu_op, f.glu_param, f.x_scale,
            f.gate_scale, p.blocks_per_ne00_fd, (int) args.nrows_x, (int) args.ncols_dst, (int) args.stride_row_x,
            (int) args.ncols_y, (int) args.stride_col_dst, p.channel_ratio_fd, p.nchannels_y_fd,
            (int) args.stride_channel_x, (int) args.stride_channel_y, (int) args.stride_channel_dst, p.sample_ratio_fd,
            p.nsamples_y_fd, (int) args.stride_sample_x, (int) args.stride_sample_y, (int) args.stride_sample_dst,
            p.ntj_fd);
    };
    if (!p.stream_k) {
        launch_main(p.grid, nullptr);
        return;
    }
    nabla_cuda_pool_alloc<float> fixup_buffer;
    launch_main(p.grid, nabla_cuda_mmq_fixup_buffer(ctx, id, p, fixup_buffer));
    if (!p.fixup) {
        return;
    }
    CUDA_CHECK(cudaGetLastError());
    nabla_cuda_kernel_launch(&mul_mat_q_stream_k_fixup<type, J, fallback, prec_src1>,
                             {p.fixup_grid, p.fixup_block, 0, stream}, args.ids_dst, args.tile_specs, args.dst,
                             (const float *) fixup_buffer.get(), p.blocks_per_ne00_fd, (int) args.nrows_x,
                             (int) args.ncols_dst, (int) args.stride_col_dst, p.nchannels_y_fd,
                             (int) args.stride_channel_dst, p.nsamples_y_fd, (int) args.stride_sample_dst, p.ntj_fd);
}

// The gate-fused launcher of (type, J, prec_src1): whole 128-row tiles, one block per 64-row
// fused tile, no pool buffer and no fix-up.
template <int type, int J, int prec_src1>
void launch_mul_mat_q_gated(nabla_backend_cuda_context & ctx, const mmq_launch_args & args, cudaStream_t stream) {
    (void) ctx;   // nothing is taken from the pool
    constexpr bool fallback = false;
    constexpr bool has_fusion = true;
    const int id = nabla_cuda_get_device();
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[id];
    const nabla_cuda_mmq_launch_plan p = nabla_cuda_mmq_plan_gated((nabla_type) type, mmq_type_traits<type>::qk, J,
                                                                   args, dev, nabla_cuda_compiled_archs(), prec_src1);

    auto * kernel = &mul_mat_q<type, J, fallback, prec_src1, has_fusion>;
    nabla_cuda_mmq_raise_once(
        mmq_raise_flags<type, J, fallback, prec_src1, has_fusion>(), nabla_cuda_get_device(), [&] {
            return cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, (int) p.nbytes_shared);
        });

    const nabla_cuda_mm_fusion_args_device & f = args.fusion;
    nabla_cuda_kernel_launch(kernel, {p.grid, p.block, p.nbytes_shared, stream}, args.x, (const char *) f.gate, args.y,
                             args.ids_dst, args.tile_specs, args.dst, (float *) nullptr, args.y_scale,
                             (nabla_glu_op) f.glu_op, f.glu_param, f.x_scale, f.gate_scale, p.blocks_per_ne00_fd,
                             (int) args.nrows_x, (int) args.ncols_dst, (int) args.stride_row_x, (int) args.ncols_y,
                             (int) args.stride_col_dst, p.channel_ratio_fd, p.nchannels_y_fd,
                             (int) args.stride_channel_x, (int) args.stride_channel_y, (int) args.stride_channel_dst,
                             p.sample_ratio_fd, p.nsamples_y_fd, (int) args.stride_sample_x, (int) args.stride_sample_y,
                             (int) args.stride_sample_dst, p.ntj_fd);
}

template <int type, int J, int prec_src1> const void * mmq_gated_kernel() {
    return (const void *) &mul_mat_q<type, J, false, prec_src1, true>;
}

template <int type, int J, bool fallback, int prec_src1> nabla_cuda_mmq_kernel_pair mmq_kernels() {
    return {(const void *) &mul_mat_q<type, J, fallback, prec_src1, false>,
            (const void *) &mul_mat_q_stream_k_fixup<type, J, fallback, prec_src1>};
}

// The 16 launchers (and their kernels) of one (type, variant), activations at 8 bits.
#define NABLA_CUDA_MMQ_INSTANCES(type, fallback) NABLA_CUDA_MMQ_INSTANCES_PREC(type, fallback, NABLA_PREC_Q8)

// The 16 launchers of one (type, variant, activation precision).
#define NABLA_CUDA_MMQ_INSTANCES_PREC(type, fallback, prec) \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 8, fallback, prec)   \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 16, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 24, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 32, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 40, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 48, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 56, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 64, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 72, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 80, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 88, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 96, fallback, prec)  \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 104, fallback, prec) \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 112, fallback, prec) \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 120, fallback, prec) \
    NABLA_CUDA_MMQ_INSTANCE_PREC(type, 128, fallback, prec)

#define NABLA_CUDA_MMQ_INSTANCE(type, J, fallback) NABLA_CUDA_MMQ_INSTANCE_PREC(type, J, fallback, NABLA_PREC_Q8)

#define NABLA_CUDA_MMQ_INSTANCE_PREC(type, J, fallback, prec)                                                      \
    template void launch_mul_mat_q<type, J, fallback, prec>(nabla_backend_cuda_context &, const mmq_launch_args &, \
                                                            cudaStream_t);                                         \
    template nabla_cuda_mmq_kernel_pair mmq_kernels<type, J, fallback, prec>();                                    \
    template nabla_cuda_mmq_raise_flags & mmq_raise_flags<type, J, fallback, prec, false>();

// The gate-fused launcher (and its kernel) of one type and width, whole 128-row tiles only; at
// 8-bit activations, or at the given precision.
#define NABLA_CUDA_MMQ_GATED_INSTANCE(type, J) NABLA_CUDA_MMQ_GATED_INSTANCE_PREC(type, J, NABLA_PREC_Q8)

#define NABLA_CUDA_MMQ_GATED_INSTANCE_PREC(type, J, prec)                                                      \
    template void launch_mul_mat_q_gated<type, J, prec>(nabla_backend_cuda_context &, const mmq_launch_args &, \
                                                        cudaStream_t);                                         \
    template const void * mmq_gated_kernel<type, J, prec>();                                                   \
    template nabla_cuda_mmq_raise_flags & mmq_raise_flags<type, J, false, prec, true>();
