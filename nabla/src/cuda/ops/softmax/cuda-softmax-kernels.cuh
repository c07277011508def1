#pragma once
// The softmax row kernels, their instance table and launcher, included by the instance files
// softmax-f32.cu and softmax-f16.cu.
#include "core/cuda-device-code.cuh"
#include "core/cuda-device-info.h"
#include "core/cuda-block-reduce.cuh"
#include "cuda-softmax-kernels.h"
#include "cuda-softmax-threads.h"

#include <atomic>

// One block per row (block indices x, y, z = i01, i02, i03). The row values live in dynamic shared
// memory after the 32-float reduction buffer, or in the destination row. A fixed-length instance
// has ncols / block columns per thread and no bounds left after unrolling.
template <bool vals_in_shared, int ncols_template, int block_size_template, typename T>
static __global__ void soft_max_f32(const float * x, const T * mask, const float * sinks, float * dst,
                                    const nabla_cuda_soft_max_params p) {
    const int64_t ncols = ncols_template == 0 ? p.ncols : ncols_template;
    const int nth = block_size_template == 0 ? (int) blockDim.x : block_size_template;
    const int tid = threadIdx.x;
    const nabla_cuda_soft_max_row row =
        nabla_cuda_soft_max_row_of<T>(p, blockIdx.x, blockIdx.y, blockIdx.z, gridDim.x, gridDim.y);
    x += row.x;
    dst += row.x;
    if (mask) {
        mask += row.mask;
    }
    NABLA_CUDA_DYNAMIC_SHARED(float, data_soft_max_f32);
    float * buf = data_soft_max_f32;
    float * vals = vals_in_shared ? buf + 32 : dst;

    const float slope = nabla_cuda_alibi_slope(p.max_bias, blockIdx.y, p.n_head_pow2, p.slope_base0, p.slope_base1);
    float max_val = sinks ? sinks[blockIdx.y] : -INFINITY;
    max_val = nabla_cuda_soft_max_load<T>(tid, nth, ncols, x, mask, p.scale, slope, vals, max_val);
    max_val = nabla_cuda_block_max<block_size_template>(max_val, buf);
    float sum = nabla_cuda_soft_max_exp(tid, nth, ncols, vals, max_val);
    if (nth > 32) {
        __syncthreads();   // the buffer held the maxima
    }
    sum = nabla_cuda_block_sum<block_size_template>(sum, buf);
    sum = nabla_cuda_soft_max_sum_with_sink(sum, sinks, blockIdx.y, max_val);
    nabla_cuda_soft_max_store(tid, nth, ncols, vals, dst, sum);
}

// ---------------------------------------------------------------------------------------------
// row kernels by mask type: the shared-memory instances and the destination-row one
// ---------------------------------------------------------------------------------------------

template <typename T>
using soft_max_row_fn = void (*)(const float *, const T *, const float *, float *, const nabla_cuda_soft_max_params);

template <typename T> struct soft_max_row_instance {
    bool vals_in_shared;
    int ncols;
    int block;
    soft_max_row_fn<T> fn;
    const char * set_attribute_text;   // the statement a failed opt-in reports
    const char * set_attribute_func;
};

// A fixed-length instance; a failed opt-in reports the statement of the generic launch lambda.
template <int n, int b, typename T> constexpr soft_max_row_instance<T> soft_max_fixed() {
    return {true,
            n,
            b,
            soft_max_f32<true, n, b, T>,
            "cudaFuncSetAttribute((soft_max_f32<true, ncols, block, T>), cudaFuncAttributeMaxDynamicSharedMemorySize, "
            "smpbo)",
            "operator ()"};
}

// The eight fixed lengths, the generic shared-memory instance and the destination-row one.
constexpr int soft_max_row_instance_count = 10;

template <typename T> const soft_max_row_instance<T> * soft_max_row_instances(int * n) {
    static const soft_max_row_instance<T> rows[soft_max_row_instance_count] = {
        soft_max_fixed<32, 32, T>(),
        soft_max_fixed<64, 64, T>(),
        soft_max_fixed<128, 128, T>(),
        soft_max_fixed<256, 256, T>(),
        soft_max_fixed<512, 512, T>(),
        soft_max_fixed<1024, 1024, T>(),
        soft_max_fixed<2048, 1024, T>(),
        soft_max_fixed<4096, 1024, T>(),
        {true, 0, 0, soft_max_f32<true, 0, 0, T>,
         "cudaFuncSetAttribute((soft_max_f32<true, 0, 0, T>), cudaFuncAttributeMaxDynamicSharedMemorySize, smpbo)",
         "launch_soft_max_kernels"},
        {false, 0, 0, soft_max_f32<false, 0, 0, T>, nullptr, nullptr},
    };
    *n = soft_max_row_instance_count;
    return rows;
}

// The instance index of a plan, -1 for none.
template <typename T> int soft_max_row_index(const nabla_cuda_soft_max_plan & plan) {
    if (plan.path == nabla_cuda_soft_max_path::parallel_cols) {
        return -1;
    }
    const bool shared = plan.path == nabla_cuda_soft_max_path::shared;
    int n = 0;
    const soft_max_row_instance<T> * rows = soft_max_row_instances<T>(&n);
    for (int i = 0; i < n; ++i) {
        if (rows[i].vals_in_shared == shared && rows[i].ncols == (shared ? plan.inst_ncols : 0) &&
            rows[i].block == (shared ? plan.inst_block : 0)) {
            return i;
        }
    }
    return -1;
}

template <typename T> const void * soft_max_row_kernel(const nabla_cuda_soft_max_plan & plan) {
    int n = 0;
    const soft_max_row_instance<T> * rows = soft_max_row_instances<T>(&n);
    const int i = soft_max_row_index<T>(plan);
    return i < 0 ? nullptr : (const void *) rows[i].fn;
}

// Opts a shared-memory instance in to the device's opt-in shared memory before its first launch
// there; one flag per device and instance.
template <typename T>
void launch_soft_max_kernels(const nabla_cuda_soft_max_call & call, const nabla_cuda_soft_max_plan & plan,
                             cudaStream_t stream) {
    static std::atomic<bool> opted_in[soft_max_row_instance_count][NABLA_CUDA_MAX_DEVICES] = {};
    int n = 0;
    const soft_max_row_instance<T> * rows = soft_max_row_instances<T>(&n);
    const int i = soft_max_row_index<T>(plan);
    if (i < 0) {
        NABLA_ABORT("fatal error");
    }
    const soft_max_row_instance<T> & inst = rows[i];
    if (inst.vals_in_shared) {
        const int id = nabla_cuda_get_device();
        if (!opted_in[i][id].load(std::memory_order_acquire)) {
            const size_t smpbo = nabla_cuda_info().devices[id].smpbo;
            const cudaError_t err =
                cudaFuncSetAttribute(inst.fn, cudaFuncAttributeMaxDynamicSharedMemorySize, (int) smpbo);
            if (err != cudaSuccess) {
                nabla_cuda_error(inst.set_attribute_text, inst.set_attribute_func, __FILE__, __LINE__,
                                 cudaGetErrorString(err));
            }
            opted_in[i][id].store(true, std::memory_order_release);
        }
    }
    inst.fn<<<plan.grid, plan.block, plan.nbytes_shared, stream>>>(call.x, (const T *) call.mask, call.sinks, call.dst,
                                                                   call.params);
}

#define NABLA_CUDA_SOFT_MAX_ROWS(suffix, T)                                                              \
    void nabla_cuda_soft_max_rows_##suffix(const nabla_cuda_soft_max_call & call,                        \
                                           const nabla_cuda_soft_max_plan & plan, cudaStream_t stream) { \
        launch_soft_max_kernels<T>(call, plan, stream);                                                  \
    }                                                                                                    \
    const void * nabla_cuda_soft_max_row_kernel_##suffix(const nabla_cuda_soft_max_plan & plan) {        \
        return soft_max_row_kernel<T>(plan);                                                             \
    }
