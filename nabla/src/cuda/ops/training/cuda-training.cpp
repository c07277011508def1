/*
 * Each training node passes through two host steps: a planner asserts the operand types,
 * contiguity and shapes and sizes the launch, then an entry hands the tensors' data pointers and
 * that plan to a kernel launcher on the context's current stream. The loss alone needs a second
 * stage, a pooled per-row buffer that a sum reduces into dst. The gradient writes dst directly,
 * and the optimizer steps update their source tensors. Two process-wide flag sets record where the
 * shared-memory limit was raised, which has to happen before a shared-row launch. The support
 * query tests the planners' conditions without asserting.
 */
#include "cuda-training.h"

#include "base/nabla-impl.h"
#include "core/cuda-pool.h"
#include "ops/reduce/cuda-sum.h"

namespace {

// Both loss planners size their launch here from the logits: ne[0] is the row length and each row
// gets one block of 32 threads.
nabla_cuda_cross_entropy_plan cross_entropy_launch(const nabla_tensor * logits, const nabla_cuda_device_entry & dev) {
    nabla_cuda_cross_entropy_plan p = {};
    p.nclasses = (int) logits->ne[0];
    p.nrows = (int) nabla_nrows(logits);
    // The cast comes before the multiplication, so the byte count is formed in size_t and not in
    // int. A row exactly at the limit still fits: with smpbo at 65536, 16384 classes use shared
    // memory and 16385 do not, leaving nbytes_shared at 0.
    p.shared_rows = (size_t) p.nclasses * sizeof(float) <= dev.smpbo;
    p.grid = dim3((unsigned) p.nrows, 1, 1);
    p.block = dim3(32, 1, 1);
    p.nbytes_shared = p.shared_rows ? (size_t) p.nclasses * sizeof(float) : 0;
    return p;
}

// The once-per-device flags of the two shared-row instances, for the whole process.
nabla_cuda_smem_optin loss_optin;
// Separate from the loss's flags because CUDA sets the limit per kernel function: raising it for
// the loss kernel does nothing for the gradient kernel.
nabla_cuda_smem_optin loss_back_optin;

}   // namespace

// Contiguity is required because the launcher receives bare pointers and a plan that holds no
// strides.
nabla_cuda_cross_entropy_plan nabla_cuda_plan_cross_entropy_loss(const nabla_tensor * dst,
                                                                 const nabla_cuda_device_entry & dev) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src1));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    return cross_entropy_launch(src0, dev);
}

// The incoming gradient takes src[0], so logits and labels sit one slot later than in the loss
// node. The launch is sized from the logits alone, hence labels and dst must match their shape.
nabla_cuda_cross_entropy_plan nabla_cuda_plan_cross_entropy_loss_back(const nabla_tensor * dst,
                                                                      const nabla_cuda_device_entry & dev) {
    const nabla_tensor * grad = dst->src[0];
    const nabla_tensor * src0f = dst->src[1];
    const nabla_tensor * src1f = dst->src[2];
    NABLA_ASSERT(src0f->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1f->type == NABLA_TYPE_F32);
    NABLA_ASSERT(grad->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_scalar(grad));
    NABLA_ASSERT(nabla_is_contiguous(src0f));
    NABLA_ASSERT(nabla_is_contiguous(src1f));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    NABLA_ASSERT(nabla_are_same_shape(src0f, src1f));
    NABLA_ASSERT(nabla_are_same_shape(src0f, dst));
    return cross_entropy_launch(src0f, dev);
}

// Rounds up so a partial last block is still launched: 1000 elements give (1000 + 255) / 256 = 4
// blocks, or 1024 threads. The plan carries k because the grid no longer tells the exact count.
static nabla_cuda_opt_step_plan opt_step_launch(const nabla_tensor * x) {
    nabla_cuda_opt_step_plan p = {};
    p.k = nabla_nelements(x);
    p.grid = dim3((unsigned) ((p.k + 255) / 256), 1, 1);
    p.block = dim3(256, 1, 1);
    return p;
}

// Sources are the weights, the gradient, the first and second moments, and the parameters. dst is
// not checked because the step never touches its data.
nabla_cuda_opt_step_plan nabla_cuda_plan_opt_step_adamw(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src0_grad = dst->src[1];
    const nabla_tensor * src0_grad_m = dst->src[2];
    const nabla_tensor * src0_grad_v = dst->src[3];
    const nabla_tensor * adamw_params = dst->src[4];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0_grad->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0_grad_m->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0_grad_v->type == NABLA_TYPE_F32);
    NABLA_ASSERT(adamw_params->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src0_grad));
    NABLA_ASSERT(nabla_is_contiguous(src0_grad_m));
    NABLA_ASSERT(nabla_is_contiguous(src0_grad_v));
    NABLA_ASSERT(nabla_is_contiguous(adamw_params));
    NABLA_ASSERT(nabla_are_same_shape(src0, src0_grad));
    NABLA_ASSERT(nabla_are_same_shape(src0, src0_grad_m));
    NABLA_ASSERT(nabla_are_same_shape(src0, src0_grad_v));
    // nabla_cuda_adamw_elem reads pars[0] to pars[6].
    NABLA_ASSERT(nabla_nelements(adamw_params) == 7);
    return opt_step_launch(src0);
}

// No moments here, so the parameters are src[2]. With alpha 0.1, decay 0.01, x = 1 and g = 0.5,
// the element step gives 1 * 0.999 - 0.05 = 0.949.
nabla_cuda_opt_step_plan nabla_cuda_plan_opt_step_sgd(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src0_grad = dst->src[1];
    const nabla_tensor * params = dst->src[2];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0_grad->type == NABLA_TYPE_F32);
    NABLA_ASSERT(params->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src0_grad));
    NABLA_ASSERT(nabla_is_contiguous(params));
    NABLA_ASSERT(nabla_are_same_shape(src0, src0_grad));
    NABLA_ASSERT(nabla_nelements(params) == 2);
    return opt_step_launch(src0);
}

void nabla_cuda_cross_entropy_loss(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[ctx.device];
    const nabla_cuda_cross_entropy_plan p = nabla_cuda_plan_cross_entropy_loss(dst, dev);
    nabla_cuda_pool & pool = pool_current(ctx);
    cudaStream_t stream = stream_current(ctx);
    nabla_cuda_pool_alloc<float> dst_tmp(pool, (size_t) p.nrows);
    if (p.shared_rows) {
        const size_t smpbo = dev.smpbo;
        // Must precede the launch, since CUDA rejects a launch asking for more dynamic shared
        // memory than the function's limit. It is raised to the device maximum, not this row's
        // size, because the flag stops later, wider rows from raising it again.
        nabla_cuda_smem_optin_once(loss_optin, ctx.device, [&] {
            CUDA_CHECK_AS(cross_entropy_loss_raise_smem(smpbo), "cudaFuncSetAttribute((cross_entropy_loss_f32<true>), "
                                                                "cudaFuncAttributeMaxDynamicSharedMemorySize, smpbo)");
        });
    }
    // Each row's value is already divided by nrows: row losses 2, 1, 3, 2 become 0.5, 0.25, 0.75,
    // 0.5, which sum to the mean, 2.
    cross_entropy_loss_cuda((const float *) dst->src[0]->data, (const float *) dst->src[1]->data, dst_tmp.get(), p,
                            stream);
    // The launcher returns nothing, so a failed launch is picked up here, before the sum is queued
    // on its output. This does not wait for the kernel.
    CUDA_CHECK(cudaGetLastError());
    // the per-row shares add up to the mean over the rows
    sum_f32_cuda(pool, dst_tmp.get(), (float *) dst->data, p.nrows, stream);
}

void nabla_cuda_cross_entropy_loss_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[ctx.device];
    const nabla_cuda_cross_entropy_plan p = nabla_cuda_plan_cross_entropy_loss_back(dst, dev);
    if (p.shared_rows) {
        const size_t smpbo = dev.smpbo;
        nabla_cuda_smem_optin_once(loss_back_optin, ctx.device, [&] {
            CUDA_CHECK_AS(cross_entropy_loss_back_raise_smem(smpbo),
                          "cudaFuncSetAttribute((cross_entropy_loss_back_f32<true>), "
                          "cudaFuncAttributeMaxDynamicSharedMemorySize, smpbo)");
        });
    }
    // The scalar gradient goes in as a pointer, so the host never reads its value.
    cross_entropy_loss_back_cuda((const float *) dst->src[0]->data, (const float *) dst->src[1]->data,
                                 (const float *) dst->src[2]->data, (float *) dst->data, p, stream_current(ctx));
}

// Weights and both moments are overwritten in place, so running the node twice advances the
// optimizer twice.
void nabla_cuda_op_opt_step_adamw(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_opt_step_plan p = nabla_cuda_plan_opt_step_adamw(dst);
    opt_step_adamw_cuda((float *) dst->src[0]->data, (const float *) dst->src[1]->data, (float *) dst->src[2]->data,
                        (float *) dst->src[3]->data, (const float *) dst->src[4]->data, p, stream_current(ctx));
}

void nabla_cuda_op_opt_step_sgd(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_opt_step_plan p = nabla_cuda_plan_opt_step_sgd(dst);
    opt_step_sgd_cuda((float *) dst->src[0]->data, (const float *) dst->src[1]->data, (const float *) dst->src[2]->data,
                      p, stream_current(ctx));
}

namespace {

// The null test comes first, so an empty source slot yields false instead of being dereferenced.
bool dense_f32(const nabla_tensor * t) { return t != nullptr && t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t); }

}   // namespace

// Keep each case in step with its planner's asserts: a node accepted here but refused there would
// fail at execution. Within a case the dense_f32 tests precede the shape and count tests, which
// then see only non-null tensors.
bool nabla_cuda_training_supported(const nabla_tensor * node) {
    const nabla_tensor * const * s = node->src;
    switch (node->op) {
        case NABLA_OP_CROSS_ENTROPY_LOSS: return dense_f32(s[0]) && dense_f32(s[1]) && dense_f32(node);
        case NABLA_OP_CROSS_ENTROPY_LOSS_BACK:
            return s[0] != nullptr && s[0]->type == NABLA_TYPE_F32 && nabla_is_scalar(s[0]) && dense_f32(s[1]) &&
                   dense_f32(s[2]) && dense_f32(node) && nabla_are_same_shape(s[1], s[2]) &&
                   nabla_are_same_shape(s[1], node);
        case NABLA_OP_OPT_STEP_ADAMW:
            return dense_f32(s[0]) && dense_f32(s[1]) && dense_f32(s[2]) && dense_f32(s[3]) && dense_f32(s[4]) &&
                   nabla_are_same_shape(s[0], s[1]) && nabla_are_same_shape(s[0], s[2]) &&
                   nabla_are_same_shape(s[0], s[3]) && nabla_nelements(s[4]) == 7;
        case NABLA_OP_OPT_STEP_SGD:
            return dense_f32(s[0]) && dense_f32(s[1]) && dense_f32(s[2]) && nabla_are_same_shape(s[0], s[1]) &&
                   nabla_nelements(s[2]) == 2;
        default: return false;
    }
}
