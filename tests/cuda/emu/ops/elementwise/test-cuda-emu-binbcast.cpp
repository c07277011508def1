// The broadcast kernels on the emulator against the CPU backend: every instance of the table (six
// type triples; ADD, SUB, MUL and DIV; REPEAT where the entry reaches it; fused ADD and MUL chains
// of 2 to 8 nodes) over a second operand broadcast along rows and planes and over padded first
// operands, and REPEAT_BACK. The broadcast units compute with fast math (subnormals flushed).
#include "base/nabla-impl.h"
#include "family-test.h"
#include "ops/elementwise/cuda-binbcast-launch.h"
#include "ops/elementwise/cuda-binbcast-plan.h"
#include "ops/elementwise/cuda-binbcast.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using nabla_cuda_bcast::op_code;
using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

float tolerance(nabla_type t) { return t == NABLA_TYPE_BF16 ? 8e-3f : t == NABLA_TYPE_F16 ? 1e-3f : 1e-5f; }

nabla_op op_of(op_code op) {
    switch (op) {
        case op_code::add: return NABLA_OP_ADD;
        case op_code::sub: return NABLA_OP_SUB;
        case op_code::mul: return NABLA_OP_MUL;
        case op_code::div: return NABLA_OP_DIV;
        default: return NABLA_OP_REPEAT;
    }
}

// A node of type `type` computing op(a, b) (the builders give the first operand's type).
nabla_tensor * binary(nabla_context * c, nabla_op op, nabla_tensor * a, nabla_tensor * b, nabla_type type) {
    nabla_tensor * t = nabla_new_tensor(c, type, 4, a->ne);
    t->op = op;
    t->src[0] = a;
    t->src[1] = b;
    return t;
}

// Operands away from 0 so that DIV stays well conditioned.
nabla_tensor * operand(nabla_context * c, nabla_type type, const int64_t * ne, int64_t pad, std::mt19937 & rng) {
    nabla_tensor * base = nabla_new_tensor_4d(c, type, ne[0] + pad, ne[1], ne[2], ne[3]);
    tarn_test::fill_uniform(base, rng, 0.5f, 2.0f);
    return pad == 0 ? base
                    : nabla_view_4d(c, base, ne[0], ne[1], ne[2], ne[3], base->nb[1], base->nb[2], base->nb[3], 0);
}

struct shape {
    const char * name;
    int64_t a[4], b[4];
    int64_t pad;
};
const shape shapes[] = {
    {"rows and planes broadcast", {37, 3, 2, 2}, {37, 1, 2, 1}, 0},
    {"columns broadcast, padded first operand", {40, 3, 2, 2}, {1, 3, 1, 2}, 3},
};

TEST(CudaEmuBinbcast, EveryInstance) {
    size_t count = 0;
    const nabla_cuda_bcast_instance * instances = nabla_cuda_bcast_instances(&count);
    ASSERT_EQ(count, 6u * 19u);
    int runs = 0;
    for (size_t i = 0; i < count; ++i) {
        const nabla_cuda_bcast_instance & in = instances[i];
        if (in.n == 0 && !(in.src0 == in.dst && in.src1 == in.dst)) {
            continue;   // REPEAT's entry passes the node as the first operand, of one type with its source
        }
        for (const shape & s : shapes) {
            SCOPED_TRACE(std::string("op ") + std::to_string((int) in.op) + " n " + std::to_string(in.n) + " " +
                         nabla_type_name(in.src0) + " " + nabla_type_name(in.src1) + " " + nabla_type_name(in.dst) +
                         ", " + s.name);
            ctx_ptr ctx = make_ctx(8);
            nabla_context * c = ctx.get();
            std::mt19937 rng(81 + (int) i);
            const std::vector<nabla_emu::schedule> sched = {emu_test::all_schedules()[runs++ % 3]};
            if (in.n == 0) {
                nabla_tensor * src = operand(c, in.src1, s.b, 0, rng);
                nabla_tensor * like = nabla_new_tensor(c, in.dst, 4, s.a);
                nabla_tensor * node = nabla_repeat(c, src, like);
                emu_test::expect_emulated_equals_cpu(
                    c, node, [=] { in.launch(node, src, node, nullptr, src->data, node->data, nullptr); }, 0.0f, sched);
                continue;
            }
            nabla_tensor * a = operand(c, in.src0, s.a, s.pad, rng);
            std::vector<nabla_tensor *> nodes;
            nabla_tensor * x = a;
            for (int k = 0; k < in.n; ++k) {
                x = binary(c, op_of(in.op), x, operand(c, in.src1, s.b, 0, rng), in.dst);
                nodes.push_back(x);
            }
            nabla_tensor * last = nodes.back();
            if (in.n == 1) {
                emu_test::expect_emulated_equals_cpu(
                    c, last,
                    [=] { in.launch(a, last->src[1], last, a->data, last->src[1]->data, last->data, nullptr); },
                    tolerance(in.dst), sched);
            } else {
                // the chain's record: the first node with every node's second operand, the last one's data
                const nabla_tensor rec = nabla_cuda_fused_binbcast_record(nodes.data(), in.n);
                EXPECT_EQ(nabla_cuda_fused_bin_bcast_select(in.op, in.n, rec.src[0], rec.src[1], &rec), in.launch);
                emu_test::expect_emulated_equals_cpu(
                    c, last,
                    [=] {
                        in.launch(rec.src[0], rec.src[1], &rec, rec.src[0]->data, rec.src[1]->data, rec.data, nullptr);
                    },
                    tolerance(in.dst) * (float) in.n, sched);
            }
        }
    }
}

TEST(CudaEmuBinbcast, RepeatBack) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    std::mt19937 rng(89);
    nabla_tensor * x = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 12, 6, 4, 2);
    tarn_test::fill_uniform(x, rng);
    // the sum of x's tiles into [4, 3, 2, 1]
    nabla_tensor * node = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 4, 3, 2, 1);
    node->op = NABLA_OP_REPEAT_BACK;
    node->src[0] = x;
    emu_test::expect_emulated_equals_cpu(
        c, node,
        [=] {
            const nabla_cuda_repeat_back_plan p = nabla_cuda_plan_repeat_back(node);
            nabla_cuda_repeat_back_launch((const float *) x->data, (float *) node->data, p.args, p.grid, nullptr);
        },
        1e-5f);
}

}   // namespace
