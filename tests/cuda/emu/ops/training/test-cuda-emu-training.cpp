// The training kernels on the emulator against the CPU backend: the cross-entropy loss and its
// gradient (the row in shared memory and read from global memory), the AdamW and SGD steps over
// several steps with the parameters and moments read back after each, and OUT_PROD's pointer
// kernel with the library product its plan describes. The loss's device-wide sum of the per-row
// shares and the products are the libraries' (CUB, cuBLAS), not kernels of the backend: a host
// sum and a host product stand in for them. The row gather's gradient runs in the rows family.
#include "base/nabla-impl.h"
#include "cpu-test-util.h"
#include "family-test.h"
#include "ops/training/cuda-out-prod.h"
#include "ops/training/cuda-training.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// Probabilities in every row (positive, summing to 1), as a loss's labels are.
void fill_labels(nabla_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    float * d = (float *) t->data;
    for (int64_t r = 0; r < nabla_nrows(t); ++r) {
        float * row = d + r * t->ne[0];
        float s = 0.0f;
        for (int64_t i = 0; i < t->ne[0]; ++i) {
            row[i] = u(rng);
            s += row[i];
        }
        for (int64_t i = 0; i < t->ne[0]; ++i) {
            row[i] /= s;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// CROSS_ENTROPY_LOSS and CROSS_ENTROPY_LOSS_BACK
// ---------------------------------------------------------------------------------------------

struct loss_case {
    const char * name;
    int64_t nclasses, nrows;
    bool shared_rows;   // what the plan must choose: the device's opt-in limit is set to allow it or not
};

nabla_cuda_device_entry loss_device(const loss_case & r) {
    nabla_cuda_device_entry dev = nabla_emu_device();
    dev.smpbo = r.shared_rows ? (size_t) r.nclasses * sizeof(float) : (size_t) r.nclasses * sizeof(float) - 4;
    return dev;
}

// 70 classes: three passes of the lanes, the last partial; 20: lanes past the row idle; 33: one
// lane with a second element. The exponentials' and logarithm's approximations on the device and
// the CPU's exact ones differ in the last bits.
const std::vector<loss_case> & loss_cases() {
    static const std::vector<loss_case> c = {
        {"70 classes, shared row", 70, 5, true},  {"70 classes, global row", 70, 5, false},
        {"20 classes, shared row", 20, 3, true},  {"20 classes, global row", 20, 3, false},
        {"33 classes, global row", 33, 4, false},
    };
    return c;
}

TEST(CudaEmuTraining, CrossEntropyLoss) {
    int n = 0;
    for (const loss_case & r : loss_cases()) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(4);
        nabla_context * c = ctx.get();
        std::mt19937 rng(11 + n);
        nabla_tensor * logits = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.nclasses, r.nrows);
        nabla_tensor * labels = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.nclasses, r.nrows);
        tarn_test::fill_uniform(logits, rng, -4.0f, 4.0f);
        fill_labels(labels, rng);
        nabla_tensor * node =
            tarn_test::make_node(c, NABLA_OP_CROSS_ENTROPY_LOSS, NABLA_TYPE_F32, {1}, {logits, labels});
        const nabla_cuda_cross_entropy_plan p = nabla_cuda_plan_cross_entropy_loss(node, loss_device(r));
        EXPECT_EQ(p.shared_rows, r.shared_rows);
        emu_test::expect_emulated_equals_cpu(c, node,
                                             [&] {
                                                 std::vector<float> shares((size_t) p.nrows);
                                                 cross_entropy_loss_cuda((const float *) logits->data,
                                                                         (const float *) labels->data, shares.data(), p,
                                                                         nullptr);
                                                 // the library's device-wide sum of the shares
                                                 float s = 0.0f;
                                                 for (float v : shares) {
                                                     s += v;
                                                 }
                                                 ((float *) node->data)[0] = s;
                                             },
                                             2e-6f, {emu_test::all_schedules()[n++ % 3]});
    }
}

TEST(CudaEmuTraining, CrossEntropyLossBack) {
    int n = 0;
    for (const loss_case & r : loss_cases()) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(4);
        nabla_context * c = ctx.get();
        std::mt19937 rng(23 + n);
        nabla_tensor * grad = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1);
        nabla_tensor * logits = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.nclasses, r.nrows);
        nabla_tensor * labels = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.nclasses, r.nrows);
        ((float *) grad->data)[0] = 1.75f;
        tarn_test::fill_uniform(logits, rng, -4.0f, 4.0f);
        fill_labels(labels, rng);
        nabla_tensor * node = tarn_test::make_node(c, NABLA_OP_CROSS_ENTROPY_LOSS_BACK, NABLA_TYPE_F32,
                                                   {r.nclasses, r.nrows}, {grad, logits, labels});
        ASSERT_TRUE(nabla_cuda_training_supported(node));
        const nabla_cuda_cross_entropy_plan p = nabla_cuda_plan_cross_entropy_loss_back(node, loss_device(r));
        EXPECT_EQ(p.shared_rows, r.shared_rows);
        emu_test::expect_emulated_equals_cpu(c, node,
                                             [&] {
                                                 cross_entropy_loss_back_cuda(
                                                     (const float *) grad->data, (const float *) logits->data,
                                                     (const float *) labels->data, (float *) node->data, p, nullptr);
                                             },
                                             2e-6f, {emu_test::all_schedules()[n++ % 3]});
    }
}

// ---------------------------------------------------------------------------------------------
// OPT_STEP_ADAMW and OPT_STEP_SGD: in place, several steps
// ---------------------------------------------------------------------------------------------

// The state an optimizer step updates in place (parameters, and AdamW's moments), the gradient and
// the parameter tensor of every step.
struct opt_run {
    nabla_context * ctx;
    nabla_tensor * node;
    std::vector<nabla_tensor *> state;
    nabla_tensor * grad;
    nabla_tensor * pars;
    std::vector<std::vector<float>> grads, step_pars;   // per step
};

void set_floats(nabla_tensor * t, const std::vector<float> & v) {
    ASSERT_EQ((size_t) nabla_nelements(t), v.size());
    std::memcpy(t->data, v.data(), v.size() * sizeof(float));
}

std::vector<float> floats_of(const nabla_tensor * t) {
    const float * d = (const float *) t->data;
    return std::vector<float>(d, d + nabla_nelements(t));
}

// Every step launched on the emulator on copies of the state (each schedule from the same start),
// the state after each step recorded; then the CPU's steps on the tensors and each step's state
// compared with the emulated ones within rel.
void expect_steps_equal_cpu(
    opt_run & o, const std::function<void(std::vector<std::vector<float>> &, const float *, const float *)> & step,
    float rel) {
    const size_t steps = o.grads.size();
    const size_t k = (size_t) nabla_nelements(o.state[0]);
    const size_t per_step = o.state.size() * k;
    std::vector<std::vector<float>> start;
    for (nabla_tensor * t : o.state) {
        start.push_back(floats_of(t));
    }
    std::vector<float> record(steps * per_step);
    const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(record.data(), record.size() * sizeof(float), [&] {
        std::vector<std::vector<float>> dev = start;
        for (size_t t = 0; t < steps; ++t) {
            step(dev, o.grads[t].data(), o.step_pars[t].data());
            for (size_t s = 0; s < dev.size(); ++s) {
                std::memcpy(&record[t * per_step + s * k], dev[s].data(), k * sizeof(float));
            }
        }
    });
    for (size_t t = 0; t < steps; ++t) {
        SCOPED_TRACE("step " + std::to_string(t + 1));
        set_floats(o.grad, o.grads[t]);
        set_floats(o.pars, o.step_pars[t]);
        tarn_test::cpu_compute(o.ctx, o.node);
        for (size_t r = 0; r < runs.size(); ++r) {
            const float * got = (const float *) runs[r].data() + t * per_step;
            for (size_t s = 0; s < o.state.size(); ++s) {
                SCOPED_TRACE("run " + std::to_string(r) + ", state tensor " + std::to_string(s));
                tarn_test::expect_close(o.state[s], got + s * k, rel);
            }
        }
    }
}

struct opt_case {
    const char * name;
    int64_t ne0, ne1;
    int steps;
};

// 300 parameters: a partial second block of 256; 7 x 3: one partial block over rows.
const std::vector<opt_case> & opt_cases() {
    static const std::vector<opt_case> c = {
        {"300 parameters, 3 steps", 300, 1, 3},
        {"7 x 3 parameters, 2 steps", 7, 3, 2},
    };
    return c;
}

std::vector<float> uniform(size_t n, std::mt19937 & rng, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = u(rng);
    }
    return v;
}

// Within 1e-6: the device's approximate square root and division against the CPU's exact ones.
TEST(CudaEmuTraining, AdamWSteps) {
    int n = 0;
    for (const opt_case & r : opt_cases()) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(4);
        nabla_context * c = ctx.get();
        std::mt19937 rng(31 + n++);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ne0, r.ne1);
        nabla_tensor * g = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ne0, r.ne1);
        nabla_tensor * m = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ne0, r.ne1);
        nabla_tensor * v = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ne0, r.ne1);
        nabla_tensor * pars = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 7);
        tarn_test::fill_uniform(x, rng);
        // moments as a run in progress has them (the second non-negative)
        tarn_test::fill_uniform(m, rng, -0.1f, 0.1f);
        tarn_test::fill_uniform(v, rng, 0.0f, 0.01f);
        nabla_tensor * node =
            tarn_test::make_node(c, NABLA_OP_OPT_STEP_ADAMW, NABLA_TYPE_F32, {r.ne0, r.ne1}, {x, g, m, v, pars});
        ASSERT_TRUE(nabla_cuda_training_supported(node));
        const nabla_cuda_opt_step_plan p = nabla_cuda_plan_opt_step_adamw(node);
        opt_run o = {c, node, {x, m, v}, g, pars, {}, {}};
        const float alpha = 1e-2f, beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f, wd = 0.1f;
        for (int t = 1; t <= r.steps; ++t) {
            o.grads.push_back(uniform((size_t) (r.ne0 * r.ne1), rng, -1.0f, 1.0f));
            const float c1 = 1.0f / (1.0f - std::pow(beta1, (float) t)),
                        c2 = 1.0f / (1.0f - std::pow(beta2, (float) t));
            o.step_pars.push_back({alpha, beta1, beta2, eps, wd, c1, c2});
        }
        expect_steps_equal_cpu(
            o,
            [&](std::vector<std::vector<float>> & s, const float * grad, const float * par) {
                opt_step_adamw_cuda(s[0].data(), grad, s[1].data(), s[2].data(), par, p, nullptr);
            },
            1e-6f);
    }
}

// Bit for bit: the CPU forms the same products and difference.
TEST(CudaEmuTraining, SgdSteps) {
    int n = 0;
    for (const opt_case & r : opt_cases()) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(4);
        nabla_context * c = ctx.get();
        std::mt19937 rng(41 + n++);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ne0, r.ne1);
        nabla_tensor * g = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.ne0, r.ne1);
        nabla_tensor * pars = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 2);
        tarn_test::fill_uniform(x, rng);
        nabla_tensor * node =
            tarn_test::make_node(c, NABLA_OP_OPT_STEP_SGD, NABLA_TYPE_F32, {r.ne0, r.ne1}, {x, g, pars});
        ASSERT_TRUE(nabla_cuda_training_supported(node));
        const nabla_cuda_opt_step_plan p = nabla_cuda_plan_opt_step_sgd(node);
        opt_run o = {c, node, {x}, g, pars, {}, {}};
        for (int t = 1; t <= r.steps; ++t) {
            o.grads.push_back(uniform((size_t) (r.ne0 * r.ne1), rng, -1.0f, 1.0f));
            o.step_pars.push_back({0.05f / (float) t, 0.01f});
        }
        expect_steps_equal_cpu(
            o,
            [&](std::vector<std::vector<float>> & s, const float * grad, const float * par) {
                opt_step_sgd_cuda(s[0].data(), grad, par, p, nullptr);
            },
            0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// OUT_PROD
// ---------------------------------------------------------------------------------------------

// cublasSgemm's C = A * op(B) for the plan's shape, column-major: A m x k (lda), op(B) k x n from B
// n x k (ldb, op T) or k x n (op N), C m x n (ldc), in k order.
void host_sgemm(const nabla_cuda_out_prod_plan & p, const float * a, const float * b, float * c) {
    for (int j = 0; j < p.n; ++j) {
        for (int i = 0; i < p.m; ++i) {
            float s = 0.0f;
            for (int l = 0; l < p.k; ++l) {
                const float bv = p.op_b == CUBLAS_OP_T ? b[j + (int64_t) l * p.ldb] : b[l + (int64_t) j * p.ldb];
                s += a[i + (int64_t) l * p.lda] * bv;
            }
            c[i + (int64_t) j * p.ldc] = s;
        }
    }
}

// The entry's calls for plan p: one product, a strided batch per dimension-3 index, or the
// pointer kernel (on the emulator) and one product per array entry.
void out_prod_launch(const nabla_cuda_out_prod_plan & p, const float * src0, const float * src1, float * dst) {
    switch (p.path) {
        case NABLA_CUDA_OUT_PROD_SGEMM: host_sgemm(p, src0, src1, dst); break;
        case NABLA_CUDA_OUT_PROD_STRIDED:
            for (int64_t i3 = 0; i3 < p.ne3; ++i3) {
                const nabla_cuda_out_prod_offsets o = nabla_cuda_out_prod_strided_call(p, i3);
                for (int b = 0; b < p.batch_count; ++b) {
                    host_sgemm(p, src0 + o.a + b * p.s02, src1 + o.b + b * p.s12, dst + o.c + b * p.s2);
                }
            }
            break;
        case NABLA_CUDA_OUT_PROD_PTRS: {
            std::vector<const float *> pa((size_t) p.batch_count), pb((size_t) p.batch_count);
            std::vector<float *> pc((size_t) p.batch_count);
            out_prod_ptrs_cuda(src0, src1, dst, pa.data(), pb.data(), pc.data(), p, nullptr);
            for (int j = 0; j < p.batch_count; ++j) {
                host_sgemm(p, pa[(size_t) j], pb[(size_t) j], pc[(size_t) j]);
            }
            break;
        }
    }
}

struct out_prod_case {
    const char * name;
    int64_t ne0, ne1, k;
    int64_t ne02, ne03, ne2, ne3;   // src0's and the result's outer extents
    bool src1_transposed;
    nabla_cuda_out_prod_path path;
};

// The pointer kernel over 17 x 2 matrices: two blocks along dimension 2, the second partial, and
// src0 broadcast in both outer dimensions.
TEST(CudaEmuTraining, OutProd) {
    constexpr auto SGEMM = NABLA_CUDA_OUT_PROD_SGEMM, STRIDED = NABLA_CUDA_OUT_PROD_STRIDED,
                   PTRS = NABLA_CUDA_OUT_PROD_PTRS;
    // clang-format off
    const std::vector<out_prod_case> cases = {
        // name                                   ne0 ne1  k  ne02 ne03 ne2 ne3  src1^T  path
        {"one matrix",                              5,  4, 6,    1,   1,  1,  1, false, SGEMM},
        {"one matrix, src1 transposed",             5,  4, 6,    1,   1,  1,  1, true,  SGEMM},
        {"strided over 3 x 2, src0 broadcast in 3", 4,  3, 5,    3,   1,  3,  2, false, STRIDED},
        {"pointers over 17 x 2, src0 broadcast",    3,  2, 4,    1,   1, 17,  2, false, PTRS},
        {"pointers, src1 transposed",               3,  5, 2,    1,   2,  2,  2, true,  PTRS},
    };
    // clang-format on
    int n = 0;
    for (const out_prod_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(4);
        nabla_context * c = ctx.get();
        std::mt19937 rng(53 + (unsigned) (&r - cases.data()));
        nabla_tensor * src0 = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.ne0, r.k, r.ne02, r.ne03);
        nabla_tensor * src1 = r.src1_transposed
                                  ? nabla_transpose(c, nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.ne1, r.ne2, r.ne3))
                                  : nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.ne1, r.k, r.ne2, r.ne3);
        tarn_test::fill_uniform(src0, rng);
        tarn_test::fill_uniform(r.src1_transposed ? src1->view_src : src1, rng);
        nabla_tensor * node = nabla_out_prod(c, src0, src1);
        ASSERT_TRUE(nabla_cuda_out_prod_supported(node));
        const nabla_cuda_out_prod_plan p = nabla_cuda_plan_out_prod(node);
        EXPECT_EQ(p.path, r.path);
        const auto launch = [&] {
            out_prod_launch(p, (const float *) src0->data, (const float *) src1->data, (float *) node->data);
        };
        if (p.path == NABLA_CUDA_OUT_PROD_PTRS) {
            emu_test::expect_emulated_equals_cpu(c, node, launch, 1e-5f, {emu_test::all_schedules()[n++ % 3]});
        } else {
            // no kernel of the backend on these paths: the plan's arguments on the host product
            std::vector<float> got((size_t) nabla_nelements(node));
            launch();
            std::memcpy(got.data(), node->data, got.size() * sizeof(float));
            tarn_test::cpu_compute(c, node);
            tarn_test::expect_close(node, got.data(), 1e-5f);
        }
    }
}

}   // namespace
