// ACC, ADD_ID, ARANGE and DIAG on the emulator against the CPU backend, each with the backend's own
// plan and launcher, bit-exact where both sides form each element with the same float operation (one
// addition) or a copy. ARANGE's kernel forms start + i * step with one fused multiply-add where the
// CPU rounds the product first: equal when the product is exact, else within that one rounding.
#include "family-test.h"
#include "ops/reduce/cuda-index-ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

TEST(CudaEmuIndexOps, Acc) {
    struct acc_case {
        const char * name;
        int64_t ne0[4], ne1[4];
        int64_t s11, s12, s13, off;   // the window's strides and first element, in floats
    };
    const acc_case cases[] = {
        // a window with strides of its own over a 4-d copy, elements before and after it copies
        {"strided 4-d window", {10, 6, 3, 2}, {5, 4, 2, 2}, 12, 70, 200, 3},
        // one row across the boundary of the first two 256-element blocks
        {"one row across two blocks", {300, 1, 1, 1}, {40, 1, 1, 1}, 40, 40, 40, 250},
    };
    for (const acc_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(11);
        nabla_tensor * a = nabla_new_tensor(c, NABLA_TYPE_F32, 4, r.ne0);
        nabla_tensor * b = nabla_new_tensor(c, NABLA_TYPE_F32, 4, r.ne1);
        tarn_test::fill_uniform(a, rng);
        tarn_test::fill_uniform(b, rng);
        nabla_tensor * node = nabla_dup_tensor(c, a);
        node->op = NABLA_OP_ACC;
        node->src[0] = a;
        node->src[1] = b;
        const int32_t params[5] = {(int32_t) (r.s11 * 4), (int32_t) (r.s12 * 4), (int32_t) (r.s13 * 4),
                                   (int32_t) (r.off * 4), 0};
        std::memcpy(node->op_params, params, sizeof(params));
        const nabla_cuda_acc_plan p = nabla_cuda_plan_acc(node);
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [&] { acc_f32_cuda((const float *) a->data, (const float *) b->data, (float *) node->data, p, nullptr); },
            0.0f);
    }
}

TEST(CudaEmuIndexOps, AddId) {
    struct add_id_case {
        const char * name;
        int64_t ne0, ne1, ne2, table_rows;
        bool unnamed;   // every third id -1: those rows are copied
    };
    const add_id_case cases[] = {
        // rows longer than the block's 768 threads: a second pass over the row
        {"rows past one block of threads", 1000, 3, 2, 5, false},
        {"short rows, many ids", 7, 6, 4, 3, false},
        {"ids of -1 among them", 300, 4, 3, 2, true},
    };
    for (const add_id_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(12);
        nabla_tensor * a = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.ne0, r.ne1, r.ne2);
        nabla_tensor * b = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ne0, r.table_rows);
        nabla_tensor * ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, r.ne1, r.ne2);
        tarn_test::fill_uniform(a, rng);
        tarn_test::fill_uniform(b, rng);
        std::uniform_int_distribution<int32_t> row(0, (int32_t) r.table_rows - 1);
        for (int64_t i = 0; i < r.ne1 * r.ne2; ++i) {
            ((int32_t *) ids->data)[i] = r.unnamed && i % 3 == 1 ? -1 : row(rng);
        }
        nabla_tensor * node = nabla_add_id(c, a, b, ids);
        const nabla_cuda_add_id_plan p = nabla_cuda_plan_add_id(node);
        emu_test::expect_emulated_equals_cpu(
            c, node, [&] { add_id_f32_cuda(a->data, b->data, ids->data, (float *) node->data, p, nullptr); }, 0.0f);
    }
}

TEST(CudaEmuIndexOps, Arange) {
    struct arange_case {
        const char * name;
        float start, stop, step;
        float rel;   // 0: bit-exact
    };
    const arange_case cases[] = {
        {"integers over two blocks", 0.0f, 300.0f, 1.0f, 0.0f},
        {"a step of a power of two", -3.0f, 5.0f, 0.125f, 0.0f},
        {"a fractional step", -2.5f, 7.0f, 0.3f, 1e-6f},
        {"a fractional start", 3.25f, 40.0f, 0.7f, 1e-6f},
    };
    for (const arange_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        nabla_tensor * node = nabla_arange(c, r.start, r.stop, r.step);
        const nabla_cuda_arange_plan p = nabla_cuda_plan_arange(node);
        emu_test::expect_emulated_equals_cpu(
            c, node, [&] { arange_f32_cuda((float *) node->data, p, nullptr); }, r.rel);
    }
}

TEST(CudaEmuIndexOps, Diag) {
    struct diag_case {
        const char * name;
        nabla_type type;
        int64_t n, ne2, ne3;
    };
    const diag_case cases[] = {
        {"f32, one matrix over many blocks", NABLA_TYPE_F32, 40, 1, 1},
        {"f16, batches in two dimensions", NABLA_TYPE_F16, 7, 3, 2},
        {"f32, one element", NABLA_TYPE_F32, 1, 2, 1},
    };
    for (const diag_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(13);
        nabla_tensor * src = nabla_new_tensor_4d(c, r.type, r.n, 1, r.ne2, r.ne3);
        tarn_test::fill_uniform(src, rng);
        nabla_tensor * node = nabla_new_tensor_4d(c, r.type, r.n, r.n, r.ne2, r.ne3);
        node->op = NABLA_OP_DIAG;
        node->src[0] = src;
        const nabla_cuda_diag_plan p = nabla_cuda_plan_diag(node);
        emu_test::expect_emulated_equals_cpu(
            c, node, [&] { diag_cuda(src->data, node->data, p, nullptr); }, 0.0f);
    }
}

}   // namespace
