#pragma once
// The CUDA backend's training operations: CROSS_ENTROPY_LOSS (the mean over rows of
// -sum label * log softmax(logits)), its gradient CROSS_ENTROPY_LOSS_BACK, and the in-place
// optimizer steps OPT_STEP_ADAMW and OPT_STEP_SGD. The loss kernels run one warp per row and hold
// the row in shared memory when it fits the device's opt-in limit. What one lane or thread does is
// written once for the device and the host (the device's approximate exp2, log2, reciprocal,
// division and square root); the plans are host functions.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "core/cuda-error.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

#define NABLA_CUDA_LN_2 0.69314718f

// ---------------------------------------------------------------------------------------------
// one lane of a loss kernel (row of nclasses values, lanes walk columns lane, lane + 32, ...)
// ---------------------------------------------------------------------------------------------

// The lane's maximum (NaN operands ignored); with tmp it also stores the lane's logits there.
NABLA_HOST_DEVICE inline float nabla_cuda_ce_lane_max(const float * x, float * tmp, int nclasses, int lane) {
    float m = -INFINITY;
    for (int i = lane; i < nclasses; i += 32) {
        const float v = x[i];
        m = fmaxf(m, v);
        if (tmp != nullptr) {
            tmp[i] = v;
        }
    }
    return m;
}

// exp(v - max) as the device's approximate base-2 exponential
NABLA_HOST_DEVICE inline float nabla_cuda_ce_exp(float v, float max) {
    return nabla_cuda_exp2_fast(nabla_cuda_mul_rn(nabla_cuda_add_rn(v, -max), 1.4426950f));
}

// The lane's sum of exponentials; with e it also stores each exponential at e[i].
NABLA_HOST_DEVICE inline float nabla_cuda_ce_lane_expsum(const float * x, float * e, float max, int nclasses,
                                                         int lane) {
    float s = 0.0f;
    for (int i = lane; i < nclasses; i += 32) {
        const float ei = nabla_cuda_ce_exp(x[i], max);
        s = nabla_cuda_add_rn(s, ei);
        if (e != nullptr) {
            e[i] = ei;
        }
    }
    return s;
}

// ln(sum) from the approximate log2
NABLA_HOST_DEVICE inline float nabla_cuda_ce_log_sum(float sum) {
    return nabla_cuda_mul_rn(nabla_cuda_log2_fast(sum), NABLA_CUDA_LN_2);
}

// The lane's sum of label * ((x - max) - lsum), by fused multiply-adds.
NABLA_HOST_DEVICE inline float nabla_cuda_ce_lane_loss(const float * x, const float * labels, float max, float lsum,
                                                       int nclasses, int lane) {
    float loss = 0.0f;
    for (int i = lane; i < nclasses; i += 32) {
        loss = nabla_cuda_fma(labels[i], nabla_cuda_add_rn(nabla_cuda_add_rn(x[i], -max), -lsum), loss);
    }
    return loss;
}

// The row's share of the mean: -loss / nrows.
NABLA_HOST_DEVICE inline float nabla_cuda_ce_row_value(float loss, int nrows) {
    return nabla_cuda_div_fast(-loss, (float) nrows);
}

// Gradient element i of a row: (r * e_i - label_i) * d, r = 1 / sum, d = grad / nrows.
NABLA_HOST_DEVICE inline float nabla_cuda_ce_back_elem(float r, float e, float label, float d) {
    return nabla_cuda_mul_rn(nabla_cuda_add_rn(nabla_cuda_mul_rn(r, e), -label), d);
}

// ---------------------------------------------------------------------------------------------
// one thread of an optimizer step
// ---------------------------------------------------------------------------------------------

// pars: alpha, beta1, beta2, eps, weight decay, c1 (first-moment correction), c2 (second-moment).
NABLA_HOST_DEVICE inline void nabla_cuda_adamw_elem(float & x, float g, float & m, float & v, const float * pars) {
    const float alpha = pars[0], beta1 = pars[1], beta2 = pars[2], eps = pars[3], wd = pars[4];
    const float c1 = pars[5], c2 = pars[6];
    m = nabla_cuda_fma(1.0f - beta1, g, nabla_cuda_mul_rn(beta1, m));
    v = nabla_cuda_fma(1.0f - beta2, nabla_cuda_mul_rn(g, g), nabla_cuda_mul_rn(beta2, v));
    const float mh = nabla_cuda_mul_rn(c1, m);
    const float vh = nabla_cuda_add_rn(nabla_cuda_sqrt_fast(nabla_cuda_mul_rn(c2, v)), eps);
    const float decay = nabla_cuda_add_rn(1.0f, -nabla_cuda_mul_rn(alpha, wd));
    x = nabla_cuda_add_rn(nabla_cuda_mul_rn(decay, x), -nabla_cuda_div_fast(nabla_cuda_mul_rn(alpha, mh), vh));
}

// pars: alpha, weight decay.
NABLA_HOST_DEVICE inline float nabla_cuda_sgd_elem(float x, float g, const float * pars) {
    const float decay = nabla_cuda_add_rn(1.0f, -nabla_cuda_mul_rn(pars[0], pars[1]));
    return nabla_cuda_add_rn(nabla_cuda_mul_rn(x, decay), -nabla_cuda_mul_rn(pars[0], g));
}

// ---------------------------------------------------------------------------------------------
// plans
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_cross_entropy_plan {
    bool shared_rows;   // the row in dynamic shared memory (nclasses * 4 bytes up to smpbo)
    int nclasses, nrows;
    dim3 grid, block;   // (nrows), (32): one warp per row
    size_t nbytes_shared;
};

// The loss's checks (types, contiguity) and launch on a device.
// Whether the planners below take a CROSS_ENTROPY_LOSS, CROSS_ENTROPY_LOSS_BACK, OPT_STEP_ADAMW or
// OPT_STEP_SGD node: contiguous f32 tensors of the shapes they assert (a scalar incoming gradient,
// 7 AdamW and 2 SGD parameters).
bool nabla_cuda_training_supported(const nabla_tensor * node);
nabla_cuda_cross_entropy_plan nabla_cuda_plan_cross_entropy_loss(const nabla_tensor * dst,
                                                                 const nabla_cuda_device_entry & dev);
// The gradient's checks (types, the scalar gradient, contiguity, shapes) and launch.
nabla_cuda_cross_entropy_plan nabla_cuda_plan_cross_entropy_loss_back(const nabla_tensor * dst,
                                                                      const nabla_cuda_device_entry & dev);

// Whether the shared-row instance's limit has been raised on each device: raised once, by the
// first launch there, and never cleared.
struct nabla_cuda_smem_optin {
    bool raised[NABLA_CUDA_MAX_DEVICES] = {};
};
// Calls raise() when the device's flag is down, then raises the flag; false when it was up.
template <typename F> bool nabla_cuda_smem_optin_once(nabla_cuda_smem_optin & flags, int device, F && raise) {
    if (flags.raised[device]) {
        return false;
    }
    raise();
    flags.raised[device] = true;
    return true;
}

struct nabla_cuda_opt_step_plan {
    int64_t k;
    dim3 grid, block;   // ceil(k / 256) blocks of 256
};
nabla_cuda_opt_step_plan nabla_cuda_plan_opt_step_adamw(const nabla_tensor * dst);
nabla_cuda_opt_step_plan nabla_cuda_plan_opt_step_sgd(const nabla_tensor * dst);

// ---------------------------------------------------------------------------------------------
// launchers (template-instances/cross-entropy.cu, opt-step.cu) and entries
// ---------------------------------------------------------------------------------------------

// The shared-row instances' opt-in to smpbo bytes of dynamic shared memory.
cudaError_t cross_entropy_loss_raise_smem(size_t smpbo);
cudaError_t cross_entropy_loss_back_raise_smem(size_t smpbo);
void cross_entropy_loss_cuda(const float * logits, const float * labels, float * dst,
                             const nabla_cuda_cross_entropy_plan & plan, cudaStream_t stream);
void cross_entropy_loss_back_cuda(const float * grad, const float * logits, const float * labels, float * dst,
                                  const nabla_cuda_cross_entropy_plan & plan, cudaStream_t stream);
void opt_step_adamw_cuda(float * x, const float * g, float * m, float * v, const float * pars,
                         const nabla_cuda_opt_step_plan & plan, cudaStream_t stream);
void opt_step_sgd_cuda(float * x, const float * g, const float * pars, const nabla_cuda_opt_step_plan & plan,
                       cudaStream_t stream);
const void * nabla_cuda_cross_entropy_loss_kernel(bool shared_rows);
const void * nabla_cuda_cross_entropy_loss_back_kernel(bool shared_rows);
const void * nabla_cuda_opt_step_adamw_kernel();
const void * nabla_cuda_opt_step_sgd_kernel();

void nabla_cuda_cross_entropy_loss(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_cross_entropy_loss_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_opt_step_adamw(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_opt_step_sgd(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
