/*
 * Decides whether a top-k mask node can run on the device, turns the node into kernel arguments
 * and a launch shape, and starts the kernel for its element type. The support test comes first: it
 * establishes the present sources and whole-element strides that the planner relies on and only
 * partly asserts again. The plan keeps raw data pointers, so the tensors' memory must stay valid
 * until the kernel has run. An empty node still gets a plan, with its launch flag cleared.
 */
#include "cuda-top-k-mask.h"

#include <cstdint>

namespace {

// Byte strides that are whole elements of es bytes (the kernel indexes in elements); absent: true.
bool whole_strides(const nabla_tensor * t, size_t es) {
    return t == nullptr || (t->nb[0] % es == 0 && t->nb[1] % es == 0 && t->nb[2] % es == 0 && t->nb[3] % es == 0);
}

// The division drops a remainder, so the stride must have passed whole_strides: 4096 bytes of half
// become 2048 elements.
int64_t elems(size_t nb, size_t es) { return (int64_t) (nb / es); }

}   // namespace

bool nabla_cuda_top_k_mask_supported(const nabla_tensor * node) {
    const nabla_tensor * mask = node->src[0];
    const nabla_tensor * top_k = node->src[1];
    if (mask == nullptr || top_k == nullptr || mask->type != node->type || top_k->type != NABLA_TYPE_I32 ||
        (node->type != NABLA_TYPE_F32 && node->type != NABLA_TYPE_F16)) {
        return false;
    }
    const size_t es = nabla_type_size(node->type);
    // The row count is limited because the plan narrows it to 32 bits for the grid, with one block
    // per row.
    return node->nb[0] == es && mask->nb[0] == es && whole_strides(node, es) && whole_strides(mask, es) &&
           whole_strides(top_k, 4) && whole_strides(node->src[2], 4) && whole_strides(node->src[3], 4) &&
           whole_strides(node->src[4], 4) && nabla_nrows(node) <= INT32_MAX;
}

template <typename T> nabla_cuda_top_k_mask_plan nabla_cuda_plan_top_k_mask(const nabla_tensor * dst) {
    const nabla_tensor * mask = dst->src[0];
    const nabla_tensor * top_k = dst->src[1];
    const nabla_tensor * score = dst->src[2];
    const nabla_tensor * blocks = dst->src[3];
    const nabla_tensor * extra = dst->src[4];
    NABLA_ASSERT(dst->nb[0] == sizeof(T) && mask->nb[0] == sizeof(T));
    NABLA_ASSERT(dst->nb[1] % sizeof(T) == 0 && mask->nb[1] % sizeof(T) == 0);

    nabla_cuda_top_k_mask_plan p = {};
    nabla_cuda_top_k_mask_args & a = p.args;
    a.mask = mask->data;
    a.top_k = (const int32_t *) top_k->data;
    a.score = score != nullptr ? (const float *) score->data : nullptr;
    a.blocks = blocks != nullptr ? (const int32_t *) blocks->data : nullptr;
    a.extra = extra != nullptr ? (const int32_t *) extra->data : nullptr;
    a.dst = dst->data;
    a.N = dst->ne[0];
    a.R1 = dst->ne[1];
    a.R2 = dst->ne[2];
    a.M1 = mask->ne[1];
    a.M2 = mask->ne[2];
    a.M3 = mask->ne[3];
    a.K = top_k->ne[0];
    // L is the exclusive bound for top_k entries, and entries outside it are skipped. With blocks
    // of shape 32 x 100, L is 100 and P is 32, so entry 5 selects the up to 32 positions listed in
    // column 5.
    a.L = blocks != nullptr ? blocks->ne[1] : score != nullptr ? score->ne[0] : a.N;
    a.P = blocks != nullptr ? blocks->ne[0] : 1;
    a.E = extra != nullptr ? extra->ne[0] : 0;
    const size_t es = sizeof(T);
    a.sm1 = elems(mask->nb[1], es), a.sm2 = elems(mask->nb[2], es), a.sm3 = elems(mask->nb[3], es);
    a.sd1 = elems(dst->nb[1], es), a.sd2 = elems(dst->nb[2], es), a.sd3 = elems(dst->nb[3], es);
    a.st0 = elems(top_k->nb[0], 4), a.st1 = elems(top_k->nb[1], 4);
    a.st2 = elems(top_k->nb[2], 4), a.st3 = elems(top_k->nb[3], 4);
    // The plan starts zeroed, so an absent source leaves its strides at 0; the kernel's rule tests
    // the pointer before using them.
    if (score != nullptr) {
        a.ss0 = elems(score->nb[0], 4), a.ss1 = elems(score->nb[1], 4);
        a.ss2 = elems(score->nb[2], 4), a.ss3 = elems(score->nb[3], 4);
    }
    if (blocks != nullptr) {
        a.sb0 = elems(blocks->nb[0], 4), a.sb1 = elems(blocks->nb[1], 4);
    }
    if (extra != nullptr) {
        a.se0 = elems(extra->nb[0], 4), a.se1 = elems(extra->nb[1], 4);
        a.se2 = elems(extra->nb[2], 4), a.se3 = elems(extra->nb[3], 4);
    }
    // Each row must start on a 16-byte boundary and fill whole groups. 16 halves are 32 bytes, or
    // two groups; 12 halves are 24 bytes and force single-element stores.
    a.fill16 = (a.N * (int64_t) sizeof(T)) % 16 == 0 && dst->nb[1] % 16 == 0 && dst->nb[2] % 16 == 0 &&
               dst->nb[3] % 16 == 0 && (uintptr_t) dst->data % 16 == 0;
    p.grid = dim3((unsigned) (int32_t) nabla_nrows(dst), 1, 1);
    p.block = dim3(512, 1, 1);
    p.launch = !nabla_is_empty(dst);
    return p;
}

// The template's body is in this file only, so other units link against these two instances; a new
// element type needs one here and a case in the switch below.
template nabla_cuda_top_k_mask_plan nabla_cuda_plan_top_k_mask<float>(const nabla_tensor *);
template nabla_cuda_top_k_mask_plan nabla_cuda_plan_top_k_mask<half>(const nabla_tensor *);

void nabla_cuda_op_top_k_mask(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    switch (dst->type) {
        case NABLA_TYPE_F32:
            top_k_mask_launch<float>(nabla_cuda_plan_top_k_mask<float>(dst), stream_current(ctx));
            break;
        case NABLA_TYPE_F16: top_k_mask_launch<half>(nabla_cuda_plan_top_k_mask<half>(dst), stream_current(ctx)); break;
        default: NABLA_ABORT("unsupported type");
    }
}
