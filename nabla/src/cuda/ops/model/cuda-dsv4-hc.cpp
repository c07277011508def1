/*
 * Turns tensor nodes into launches of three kernels. A planner copies data pointers, extents and
 * strides into a plain argument struct and sizes the grid, then the matching op function passes
 * that plan to a template instance on the context's current stream. The comb planner asserts types
 * and shapes, the other two only types. The support query at the end tests such conditions without
 * aborting, so it belongs before planning. Choices that change the inner loop, such as a mixing
 * matrix or sigmoid weights, are settled on the host by picking an instance.
 */
#include "cuda-dsv4-hc.h"

#include <cstring>

namespace {

// Converts a byte stride to a stride in floats, so it holds only for F32 tensors, which the
// planners assert before calling it. A stride of 16384 bytes becomes 4096.
int64_t el(size_t nb) { return (int64_t) (nb / 4); }

// The slot holds a float's bit pattern, so it is copied bytewise rather than converted; other
// slots, such as op_params[1], are read directly as integers.
float slot_f32(const nabla_tensor * t, int i) {
    float v;
    memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

// Rounds up to blocks of 256: 256 items need 1 block, 257 need 2. The surplus threads of the last
// block get indices past the end, which the per-token and per-element functions reject before
// touching memory.
dim3 blocks_of(int64_t n) { return dim3((unsigned) ((n + 255) / 256), 1, 1); }

}   // namespace

nabla_cuda_hc_plan<nabla_cuda_hc_comb_args> nabla_cuda_plan_dsv4_hc_comb(const nabla_tensor * dst) {
    const nabla_tensor * mixes = dst->src[0];
    const nabla_tensor * scale = dst->src[1];
    const nabla_tensor * base = dst->src[2];
    NABLA_ASSERT(mixes->type == NABLA_TYPE_F32);
    NABLA_ASSERT(scale->type == NABLA_TYPE_F32);
    NABLA_ASSERT(base->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    // hc_mix_dim is 4 * (4 + 2) = 24. The token function reads entries 8 + 4 * j1 + j0, that is 8
    // to 23, of both mixes and base, so a shorter row would be read past its end.
    NABLA_ASSERT(mixes->ne[0] == hc_mix_dim);
    NABLA_ASSERT(dst->ne[0] == DSV4_HC);
    NABLA_ASSERT(dst->ne[1] == DSV4_HC);
    NABLA_ASSERT(dst->ne[2] == mixes->ne[1]);
    // The kernel reads element 2 of scale, hence at least three.
    NABLA_ASSERT(scale->ne[0] >= 3);
    NABLA_ASSERT(base->ne[0] == hc_mix_dim);

    nabla_cuda_hc_plan<nabla_cuda_hc_comb_args> p = {};
    nabla_cuda_hc_comb_args & a = p.args;
    a.mixes = (const float *) mixes->data;
    a.scale = (const float *) scale->data;
    a.base = (const float *) base->data;
    a.dst = (float *) dst->data;
    a.n_tokens = mixes->ne[1];
    a.mixes0 = el(mixes->nb[0]), a.mixes1 = el(mixes->nb[1]);
    a.scale0 = el(scale->nb[0]);
    a.base0 = el(base->nb[0]);
    a.dst0 = el(dst->nb[0]), a.dst1 = el(dst->nb[1]), a.dst2 = el(dst->nb[2]);
    a.eps = slot_f32(dst, 0);
    // An integer slot, unlike eps. With 0 the softmax plus eps is written as it stands; with 1
    // only the column step runs, because the row step is skipped on the first pass.
    a.n_iter = dst->op_params[1];
    p.grid = blocks_of(a.n_tokens);
    p.block = dim3(256, 1, 1);
    return p;
}

// full is returned beside the plan because it selects the template instance and the kernel
// arguments do not carry it.
nabla_cuda_hc_plan<nabla_cuda_hc_pre_args> nabla_cuda_plan_dsv4_hc_pre(const nabla_tensor * dst, bool * full) {
    const nabla_tensor * x = dst->src[0];
    const nabla_tensor * weights = dst->src[1];
    NABLA_ASSERT(x->type == NABLA_TYPE_F32);
    NABLA_ASSERT(weights->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);

    nabla_cuda_hc_plan<nabla_cuda_hc_pre_args> p = {};
    nabla_cuda_hc_pre_args & a = p.args;
    a.x = (const float *) x->data;
    a.weights = (const float *) weights->data;
    a.dst = (float *) dst->data;
    a.n_embd = x->ne[0], a.hc = x->ne[1], a.n_tokens = x->ne[2];
    a.x0 = el(x->nb[0]), a.x1 = el(x->nb[1]), a.x2 = el(x->nb[2]);
    // The meaning of these strides depends on full: with it, w0, w1 and w2 step over element,
    // stream and token; without it, w0 steps over streams, w1 over tokens, and w2 is not read.
    a.w0 = el(weights->nb[0]), a.w1 = el(weights->nb[1]), a.w2 = el(weights->nb[2]);
    a.dst0 = el(dst->nb[0]), a.dst1 = el(dst->nb[1]);
    a.scale = slot_f32(dst, 0);
    *full = dst->op_params[1] != 0;
    // The streams are summed inside one thread, so hc does not enlarge the grid: 4096 elements by
    // 3 tokens are 12288 threads, or 48 blocks.
    p.grid = blocks_of(a.n_embd * a.n_tokens);
    p.block = dim3(256, 1, 1);
    return p;
}

nabla_cuda_hc_post_plan nabla_cuda_plan_dsv4_hc_post(const nabla_tensor * dst, const nabla_tensor * scale1,
                                                     const nabla_tensor * scale2) {
    const nabla_tensor * x = dst->src[0];
    const nabla_tensor * residual = dst->src[1];
    // In the fused form the logits are taken from the first SCALE's source and the kernel applies
    // scale, sigmoid and scale itself, so dst->src[2] is not read here.
    const nabla_tensor * post = scale1 != nullptr ? scale1->src[0] : dst->src[2];
    const nabla_tensor * comb = dst->src[3];
    NABLA_ASSERT(x->type == NABLA_TYPE_F32);
    NABLA_ASSERT(residual->type == NABLA_TYPE_F32);
    NABLA_ASSERT(post->type == NABLA_TYPE_F32);
    NABLA_ASSERT(comb == nullptr || comb->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);

    nabla_cuda_hc_post_plan p = {};
    nabla_cuda_hc_post_args & a = p.args;
    a.x = (const float *) x->data;
    a.residual = (const float *) residual->data;
    a.post = (const float *) post->data;
    a.comb = comb != nullptr ? (const float *) comb->data : nullptr;
    a.dst = (float *) dst->data;
    // hc has to come from residual: x holds a single layer output, and its second dimension is
    // already the token.
    a.n_embd = x->ne[0], a.hc = residual->ne[1], a.n_tokens = x->ne[1];
    a.x0 = el(x->nb[0]), a.x1 = el(x->nb[1]);
    a.r0 = el(residual->nb[0]), a.r1 = el(residual->nb[1]), a.r2 = el(residual->nb[2]);
    a.p0 = el(post->nb[0]), a.p1 = el(post->nb[1]);
    // Without comb these strides keep the zeros from the initialiser, and the instance chosen by
    // has_comb = false reads neither them nor the null pointer.
    if (comb != nullptr) {
        a.c0 = el(comb->nb[0]), a.c1 = el(comb->nb[1]), a.c2 = el(comb->nb[2]);
    }
    a.dst0 = el(dst->nb[0]), a.dst1 = el(dst->nb[1]), a.dst2 = el(dst->nb[2]);
    // The plain form gets neutral factors; its instance does not read them.
    a.scale_in = scale1 != nullptr ? slot_f32(scale1, 0) : 1.0f;
    a.scale_out = scale2 != nullptr ? slot_f32(scale2, 0) : 1.0f;
    p.has_comb = comb != nullptr;
    p.post_from_logits = scale1 != nullptr;
    // Unlike the pre step, each stream has its own output element, so hc multiplies the thread
    // count.
    p.grid = blocks_of(a.n_tokens * a.n_embd * a.hc);
    p.block = dim3(256, 1, 1);
    return p;
}

nabla_cuda_hc_post_launch_fn nabla_cuda_dsv4_hc_post_instance(bool has_comb, bool post_from_logits) {
    // Rows follow has_comb and columns post_from_logits, the same order as the template arguments;
    // the lookup below depends on it.
    static const nabla_cuda_hc_post_launch_fn instances[2][2] = {
        {dsv4_hc_post_launch<false, false>, dsv4_hc_post_launch<false, true>},
        {dsv4_hc_post_launch<true, false>, dsv4_hc_post_launch<true, true>},
    };
    return instances[has_comb ? 1 : 0][post_from_logits ? 1 : 0];
}

void nabla_cuda_op_dsv4_hc_comb(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    dsv4_hc_comb_launch(nabla_cuda_plan_dsv4_hc_comb(dst), stream_current(ctx));
}

void nabla_cuda_op_dsv4_hc_pre(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    bool full = false;
    const nabla_cuda_hc_plan<nabla_cuda_hc_pre_args> p = nabla_cuda_plan_dsv4_hc_pre(dst, &full);
    // The run-time flag becomes a template argument here, so the kernel's stream loop carries no
    // run-time test of it.
    if (full) {
        dsv4_hc_pre_launch<true>(p, stream_current(ctx));
    } else {
        dsv4_hc_pre_launch<false>(p, stream_current(ctx));
    }
}

void nabla_cuda_op_dsv4_hc_post(nabla_backend_cuda_context & ctx, nabla_tensor * dst, const nabla_tensor * scale1,
                                const nabla_tensor * scale2) {
    const nabla_cuda_hc_post_plan p = nabla_cuda_plan_dsv4_hc_post(dst, scale1, scale2);
    nabla_cuda_dsv4_hc_post_instance(p.has_comb, p.post_from_logits)(p, stream_current(ctx));
}

namespace {

bool f32(const nabla_tensor * t) { return t != nullptr && t->type == NABLA_TYPE_F32; }

}   // namespace

bool nabla_cuda_dsv4_hc_supported(const nabla_tensor * node) {
    const nabla_tensor * const * s = node->src;
    // f32 also fails on null, so the shape tests below can dereference these sources. All three
    // operations need the first two.
    if (!f32(node) || !f32(s[0]) || !f32(s[1])) {
        return false;
    }
    switch (node->op) {
        case NABLA_OP_DSV4_HC_COMB:
            // Mirrors the assertions of the comb planner; change both together, or a node accepted
            // here could abort there.
            return f32(s[2]) && s[0]->ne[0] == hc_mix_dim && node->ne[0] == DSV4_HC && node->ne[1] == DSV4_HC &&
                   node->ne[2] == s[0]->ne[1] && s[1]->ne[0] >= 3 && s[2]->ne[0] == hc_mix_dim;
        case NABLA_OP_DSV4_HC_PRE: return true;
        // A null fourth source is valid and means the old streams are added unmixed.
        case NABLA_OP_DSV4_HC_POST: return f32(s[2]) && (s[3] == nullptr || f32(s[3]));
        default: return false;
    }
}
