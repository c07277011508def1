/*
 * Recognises depth-mix nodes, describes their sources as pointers and float strides, and launches
 * the kernel instance that fits. The predicate has to accept a node before it is planned, because
 * the planner reads shapes, strides and sources without checking them. The plan's query row count
 * and width then select the instance.
 */
#include "cuda-depth-mix.h"

#include "nabla-custom.h"

#include <cstring>

int nabla_cuda_depth_mix_blocks(const nabla_tensor * node) {
    int n = 0;
    // The limit is one below the value maximum because cur, in src[1], takes a slot too. The index
    // is tested before src is read, so the scan stays inside the array.
    while (n < NABLA_CUDA_DEPTH_MIX_MAX_VALUES - 1 && 2 + n < NABLA_MAX_SRC && node->src[2 + n] != nullptr) {
        ++n;
    }
    return n;
}

namespace {

bool f32_unit_stride(const nabla_tensor * t) {
    return t != nullptr && t->type == NABLA_TYPE_F32 && t->nb[0] == sizeof(float);
}

bool aligned16(const void * p) { return (uintptr_t) p % 16 == 0; }

// The tensor holding value j of the summation order (n blocks).
const nabla_tensor * value_at(const nabla_tensor * node, int n, int j) {
    // With n = 3, j = 0, 1, 2, 3 gives src[4], src[3], src[2], src[1].
    return j < n ? node->src[n + 1 - j] : node->src[1];
}

}   // namespace

bool nabla_cuda_is_depth_mix(const nabla_tensor * node) {
    // Every custom node has the same op, so the callback pointer is what identifies this one; the
    // op is tested first, before the custom parameters are read.
    if (node->op != NABLA_OP_CUSTOM ||
        nabla_get_custom_params(node).fun != (nabla_custom_compute_fn) nabla_depth_mix_compute) {
        return false;
    }
    if (node->type != NABLA_TYPE_F32 || !nabla_is_contiguous(node) || !f32_unit_stride(node->src[0])) {
        return false;
    }
    if (node->ne[1] < 1 || node->ne[1] > NABLA_CUDA_DEPTH_MIX_MAX_QUERIES) {
        return false;
    }
    const int n = nabla_cuda_depth_mix_blocks(node);
    // Covers cur at src[1] and the n blocks after it. A missing cur is refused here too, since
    // f32_unit_stride is false for null.
    for (int i = 1; i <= n + 1; ++i) {
        if (!f32_unit_stride(node->src[i])) {
            return false;
        }
    }
    return true;
}

float nabla_cuda_depth_mix_eps(const nabla_tensor * node) {
    // The pointer-sized word holds the float's bits and is never dereferenced: 0x3727C5AC, for
    // example, is 1e-5.
    const uint32_t bits = (uint32_t) (uintptr_t) nabla_get_custom_params(node).userdata;
    float eps;
    memcpy(&eps, &bits, sizeof(eps));
    return eps;
}

nabla_cuda_depth_mix_plan nabla_cuda_plan_depth_mix(const nabla_tensor * node) {
    const int n = nabla_cuda_depth_mix_blocks(node);
    const nabla_tensor * query = node->src[0];

    // Zeroing the plan is what leaves the slots from V on null with stride 0.
    nabla_cuda_depth_mix_plan p = {};
    p.V = n + 1;
    p.E = (int) node->ne[0];
    p.Q = (int) node->ne[1];
    p.scale = 1.0f / sqrtf((float) p.E);
    p.eps = nabla_cuda_depth_mix_eps(node);
    for (int j = 0; j < p.V; ++j) {
        const nabla_tensor * v = value_at(node, n, j);
        p.rows.row_ptr[j] = (const float *) v->data;
        p.rows.row_stride[j] = (int64_t) (v->nb[1] / 4);
    }
    p.query = (const float *) query->data;
    p.query_row_stride = (int64_t) (query->nb[1] / 4);
    // A stride of 0 makes each token read the same query rows.
    p.query_token_stride = query->ne[2] == 1 ? 0 : (int64_t) (query->nb[2] / 4);
    p.dst = (float *) node->data;

    bool wide = p.E % 4 == 0 && aligned16(p.dst) && aligned16(p.query) && p.query_row_stride % 4 == 0 &&
                p.query_token_stride % 4 == 0;
    for (int j = 0; j < p.V; ++j) {
        // One unsuitable row is enough to fall back to single elements: a stride of 6 floats puts
        // the second row at byte 24, which is not a multiple of 16.
        wide = wide && aligned16(p.rows.row_ptr[j]) && p.rows.row_stride[j] % 4 == 0;
    }
    p.width = wide ? 4 : 1;
    p.grid = dim3((unsigned) node->ne[2], 1, 1);
    p.block = dim3(512, 1, 1);
    return p;
}

namespace {

const nabla_cuda_depth_mix_launch_fn instances[NABLA_CUDA_DEPTH_MIX_MAX_QUERIES][2] = {
    {depth_mix_launch<1, 1>, depth_mix_launch<1, 4>},
    {depth_mix_launch<2, 1>, depth_mix_launch<2, 4>},
    {depth_mix_launch<3, 1>, depth_mix_launch<3, 4>},
    {depth_mix_launch<4, 1>, depth_mix_launch<4, 4>},
};

}   // namespace

nabla_cuda_depth_mix_launch_fn nabla_cuda_depth_mix_instance(int Q, int width) {
    if (Q < 1 || Q > NABLA_CUDA_DEPTH_MIX_MAX_QUERIES || (width != 1 && width != 4)) {
        NABLA_ABORT("fatal error");
    }
    // Q = 3 with width 4 picks instances[2][1], which is depth_mix_launch<3, 4>.
    return instances[Q - 1][width == 4 ? 1 : 0];
}

void nabla_cuda_op_depth_mix(nabla_backend_cuda_context & ctx, nabla_tensor * node) {
    const nabla_cuda_depth_mix_plan p = nabla_cuda_plan_depth_mix(node);
    nabla_cuda_depth_mix_instance(p.Q, p.width)(p, stream_current(ctx));
}
