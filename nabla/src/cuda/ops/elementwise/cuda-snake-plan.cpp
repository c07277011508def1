// The snake run's host decisions: the operand test and the plan.
#include "cuda-snake.h"

#include "base/nabla-impl.h"

#include <climits>

namespace {

bool snake_type(nabla_type t) { return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16; }

bool flat_2d(const nabla_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }

// The operand of node other than `one` (null when one is not an operand).
const nabla_tensor * other_operand(const nabla_tensor * node, const nabla_tensor * one) {
    if (node->src[0] == one) {
        return node->src[1];
    }
    return node->src[1] == one ? node->src[0] : nullptr;
}

}   // namespace

bool nabla_cuda_snake_match(const nabla_tensor * const nodes[5], nabla_cuda_snake_operands * out) {
    const nabla_tensor * mul0 = nodes[0];
    const nabla_tensor * sin = nodes[1];
    const nabla_tensor * sqr = nodes[2];
    const nabla_tensor * mul1 = nodes[3];
    const nabla_tensor * add = nodes[4];
    if (mul0->op != NABLA_OP_MUL || sin->op != NABLA_OP_SIN || sqr->op != NABLA_OP_SQR || mul1->op != NABLA_OP_MUL ||
        add->op != NABLA_OP_ADD) {
        return false;
    }
    if (mul0->src[0] == nullptr || mul0->src[1] == nullptr || sin->src[0] != mul0 || sqr->src[0] != sin) {
        return false;
    }
    // x is the first MUL's operand of its own shape that the ADD adds back (with T = 1 both
    // operands have that shape)
    const nabla_tensor * gain = other_operand(mul1, sqr);
    const nabla_tensor * added = other_operand(add, mul1);
    if (gain == nullptr || added == nullptr) {
        return false;
    }
    const nabla_tensor * x = added;
    const nabla_tensor * freq = other_operand(mul0, x);
    if (freq == nullptr || !nabla_are_same_shape(x, mul0)) {
        return false;
    }
    if (!flat_2d(x) || !flat_2d(add) || !flat_2d(freq)) {
        return false;
    }
    if (!nabla_are_same_shape(freq, gain) || freq->ne[0] != 1 || freq->ne[1] != x->ne[1]) {
        return false;
    }
    if (!snake_type(x->type) || freq->type != NABLA_TYPE_F32 || gain->type != NABLA_TYPE_F32) {
        return false;
    }
    for (int k = 0; k < 5; ++k) {
        if (nodes[k]->type != x->type) {
            return false;
        }
    }
    if (!nabla_is_contiguous(x) || !nabla_is_contiguous(add) || !nabla_is_contiguous(freq) ||
        !nabla_is_contiguous(gain)) {
        return false;
    }
    *out = {x, freq, gain};
    return true;
}

nabla_cuda_snake_plan nabla_cuda_plan_snake(const nabla_tensor * x) {
    nabla_cuda_snake_plan p = {};
    p.type = x->type;
    p.T = (int) x->ne[0];
    p.C = (int) x->ne[1];
    const int64_t total = (int64_t) p.T * p.C;
    // a T beyond 31 bits is negative here and fails the fast division's range
    p.T_fd = nabla_cuda_fastdiv_init((uint64_t) (int64_t) p.T);
    NABLA_ASSERT(total <= INT32_MAX);
    p.total = (int) total;
    if (!snake_type(p.type)) {
        NABLA_ABORT("snake: unsupported type");
    }
    p.grid = dim3((unsigned) ((total + 255) / 256), 1, 1);
    return p;
}
