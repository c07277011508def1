// The training operations and the row gather's gradient without a GPU: the loss kernels' shared-row
// choice against the opt-in limit and the once-per-device raise, one warp's lanes (with the
// butterflies modelled on the host) against a double-precision model of the loss and its gradient,
// the optimizer steps' element rules, GET_ROWS_BACK's index-order sums and grid, every check in
// order, and that every instance a plan names exists.
#include "cuda-test-support.h"
#include "ops/rows/cuda-getrows-back.h"
#include "ops/training/cuda-training.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// The sources land in src[0], src[1] and so on in list order, so the src0 or src1 a check names
// follows from the order at the call. d is changed in place and handed back, which lets the
// builders below return the finished node in one expression.
nabla_tensor * node_of(nabla_context * c, nabla_op op, nabla_tensor * d, std::initializer_list<nabla_tensor *> srcs) {
    d->op = op;
    int i = 0;
    for (nabla_tensor * s : srcs) {
        d->src[i++] = s;
    }
    return d;
}

nabla_tensor * f32(nabla_context * c, int64_t ne0, int64_t ne1 = 1) {
    return nabla_new_tensor_2d(c, NABLA_TYPE_F32, ne0, ne1);
}

// Everything but smpbo, the opt-in shared-memory limit in bytes, is zeroed, so a plan that started
// to depend on another device property would see 0 here.
nabla_cuda_device_entry device_with_smpbo(size_t smpbo) {
    nabla_cuda_device_entry e = {};
    e.smpbo = smpbo;
    return e;
}

// Host model of a 32-lane butterfly sum: rounds with partners 16, 8, 4, 2 and 1 lanes apart double
// the lanes each value covers. With 1 in all lanes, the values go 2, 4, 8, 16, 32. The rounding
// order is that of the pairs, not of a left-to-right loop.
float warp_sum(const std::vector<float> & lanes) {
    std::vector<float> v = lanes;
    for (int off = 16; off > 0; off >>= 1) {
        // Each round writes to a fresh vector, because lane l and its partner l ^ off both need
        // the other's value from the round before. An in-place update would feed the second lane
        // of a pair an already reduced value.
        std::vector<float> n(32);
        for (int l = 0; l < 32; ++l) {
            n[l] = v[l] + v[l ^ off];
        }
        v = n;
    }
    // Addition gives the same result with its operands swapped, so after the last round all 32
    // lanes hold the same bits and lane 0 can stand for the warp.
    return v[0];
}

// Same pairing as warp_sum with fmaxf in place of the addition. fmaxf returns the number when just
// one operand is NaN, so a single NaN lane doesn't reach the result.
float warp_max(const std::vector<float> & lanes) {
    std::vector<float> v = lanes;
    for (int off = 16; off > 0; off >>= 1) {
        std::vector<float> n(32);
        for (int l = 0; l < 32; ++l) {
            n[l] = fmaxf(v[l], v[l ^ off]);
        }
        v = n;
    }
    return v[0];
}

// One block (warp) of the loss kernel on the host: the row's share of the mean.
float loss_row(const float * x, const float * labels, int nclasses, int nrows, bool shared) {
    std::vector<float> tmp(nclasses), lanes(32);
    for (int l = 0; l < 32; ++l) {
        // With shared rows this pass also fills tmp, which the later passes read in place of x.
        // All 32 lanes therefore have to run before the next loop starts, the job a barrier does
        // between threads of a real block.
        lanes[l] = nabla_cuda_ce_lane_max(x, shared ? tmp.data() : nullptr, nclasses, l);
    }
    const float max = warp_max(lanes);
    const float * xs = shared ? tmp.data() : x;
    for (int l = 0; l < 32; ++l) {
        // The loss needs only the sum of the exponentials, so the output pointer is null.
        // loss_back_row passes a buffer here because it uses the single exponentials again. Taking
        // the maximum off first keeps each exponent at or below 0, so no term exceeds 1 and large
        // logits can't overflow the sum.
        lanes[l] = nabla_cuda_ce_lane_expsum(xs, nullptr, max, nclasses, l);
    }
    // The logarithm is taken once per row, after the reduction. The lanes then combine x - max -
    // lsum with the labels, the same form as logp in the double-precision model.
    const float lsum = nabla_cuda_ce_log_sum(warp_sum(lanes));
    for (int l = 0; l < 32; ++l) {
        lanes[l] = nabla_cuda_ce_lane_loss(xs, labels, max, lsum, nclasses, l);
    }
    // The division by the row count happens here, once per row, so adding the shares of all rows
    // gives the mean directly.
    return nabla_cuda_ce_row_value(warp_sum(lanes), nrows);
}

// One block of the gradient kernel on the host, into d.
void loss_back_row(float grad, const float * x, const float * labels, float * d, int nclasses, int nrows, bool shared) {
    std::vector<float> tmp(nclasses), lanes(32);
    for (int l = 0; l < 32; ++l) {
        lanes[l] = nabla_cuda_ce_lane_max(x, shared ? tmp.data() : nullptr, nclasses, l);
    }
    const float max = warp_max(lanes);
    // Without shared rows the exponentials go into d itself, so the gradient needs no extra
    // buffer. With shared rows they replace the logits in tmp, which is then both input and output
    // of the next pass, so each element has to be read before it is overwritten.
    float * e = shared ? tmp.data() : d;
    for (int l = 0; l < 32; ++l) {
        lanes[l] = nabla_cuda_ce_lane_expsum(shared ? tmp.data() : x, e, max, nclasses, l);
    }
    // The reciprocal of the sum is computed once, and each element then multiplies by it to turn
    // its exponential into a probability.
    const float r = nabla_cuda_rcp_fast(warp_sum(lanes));
    // The incoming gradient is spread over the rows because the loss is a mean: 0.75 over 5 rows
    // gives a factor of 0.15 for each element.
    const float dd = nabla_cuda_div_fast(grad, (float) nrows);
    for (int i = 0; i < nclasses; ++i) {
        // e may be the same memory as d, so element i must be read before it is written and no
        // other element may be touched. This order works for both buffers.
        d[i] = nabla_cuda_ce_back_elem(r, e[i], labels[i], dd);
    }
}

// The result is a single value. The logits are src[0] and the labels src[1], both nclasses wide
// with one row per sample.
nabla_tensor * loss_node(nabla_context * c, int nclasses, int nrows) {
    return node_of(c, NABLA_OP_CROSS_ENTROPY_LOSS, nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1),
                   {f32(c, nclasses, nrows), f32(c, nclasses, nrows)});
}

// The incoming scalar gradient takes src[0] here, which moves the logits to src[1] and the labels
// to src[2]. The spoilers in the Checks test index the sources by this order, and the result has
// the shape of the logits.
nabla_tensor * loss_back_node(nabla_context * c, int nclasses, int nrows) {
    return node_of(c, NABLA_OP_CROSS_ENTROPY_LOSS_BACK, f32(c, nclasses, nrows),
                   {nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1), f32(c, nclasses, nrows), f32(c, nclasses, nrows)});
}

// The limit is inclusive: a row that fills the shared memory to the last byte still uses it, and
// one more class sends the plan to global memory with a shared size of 0. Both the loss and the
// gradient plan have to make the same choice.
TEST(CudaCrossEntropy, SharedRowsUpToTheOptInLimit) {
    auto ctx = tarn_test::make_ctx(1, true);
    const size_t smpbo = 99 * 1024;
    // A row takes 4 bytes per class, so 99 * 1024 = 101,376 bytes hold 25,344 classes. The next
    // size up needs 101,380 bytes and no longer fits.
    const int fits = (int) (smpbo / 4);
    for (bool back : {false, true}) {
        SCOPED_TRACE(back ? "gradient" : "loss");
        auto plan = [&](int nclasses) {
            return back ? nabla_cuda_plan_cross_entropy_loss_back(loss_back_node(ctx.get(), nclasses, 6),
                                                                  device_with_smpbo(smpbo))
                        : nabla_cuda_plan_cross_entropy_loss(loss_node(ctx.get(), nclasses, 6),
                                                             device_with_smpbo(smpbo));
        };
        const nabla_cuda_cross_entropy_plan at = plan(fits);
        EXPECT_TRUE(at.shared_rows);
        EXPECT_EQ(at.nbytes_shared, smpbo);
        // One block of 32 threads, a single warp, handles one row, so 6 rows give a grid of 6.
        // This is what allows loss_row to model a whole block with 32 lanes.
        EXPECT_EQ(at.grid.x, 6u);
        EXPECT_EQ(at.block.x, 32u);
        const nabla_cuda_cross_entropy_plan over = plan(fits + 1);
        EXPECT_FALSE(over.shared_rows);
        EXPECT_EQ(over.nbytes_shared, 0u);
    }
    for (bool shared : {false, true}) {
        EXPECT_NE(nabla_cuda_cross_entropy_loss_kernel(shared), nullptr);
        EXPECT_NE(nabla_cuda_cross_entropy_loss_back_kernel(shared), nullptr);
    }
}

// The callback stands in for the call that raises the limit. Of the six launches on devices 0, 0,
// 1, 0, 1, 3, only the first on each device may run it, so the list ends as 0, 1, 3. Device 2 is
// not launched on and its flag must stay clear.
TEST(CudaCrossEntropy, SharedMemoryRaisedOncePerDevice) {
    nabla_cuda_smem_optin flags;
    std::vector<int> raised;
    const std::vector<int> launches = {0, 0, 1, 0, 1, 3};
    for (int dev : launches) {
        nabla_cuda_smem_optin_once(flags, dev, [&] { raised.push_back(dev); });
    }
    EXPECT_EQ(raised, (std::vector<int>{0, 1, 3}));
    EXPECT_TRUE(flags.raised[0] && flags.raised[1] && flags.raised[3]);
    EXPECT_FALSE(flags.raised[2]);
}

TEST(CudaCrossEntropy, LossAndGradientAgainstDoubleModel) {
    // 70 classes are 2 * 32 + 6, so the lanes can't all get the same number of elements and the
    // uneven end of a row is covered too.
    const int nclasses = 70, nrows = 5;
    std::mt19937 rng(47);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f), w(0.0f, 1.0f);
    std::vector<float> x(nclasses * nrows), y(nclasses * nrows);
    for (int r = 0; r < nrows; ++r) {
        float s = 0.0f;
        for (int i = 0; i < nclasses; ++i) {
            x[r * nclasses + i] = u(rng);
            // The raw weights are stored and summed in one step, then divided by the sum below, so
            // that each row of labels is a probability distribution.
            s += y[r * nclasses + i] = w(rng);
        }
        for (int i = 0; i < nclasses; ++i) {
            y[r * nclasses + i] /= s;
        }
    }
    const float grad = 0.75f;
    double want_loss = 0.0;
    std::vector<double> want_grad(x.size());
    for (int r = 0; r < nrows; ++r) {
        // The reference subtracts the row maximum as the kernels do but keeps its sums,
        // exponentials and logarithms in double, so the differences measured below come almost
        // wholly from the float code.
        double m = -INFINITY, z = 0.0;
        for (int i = 0; i < nclasses; ++i) {
            m = std::fmax(m, x[r * nclasses + i]);
        }
        for (int i = 0; i < nclasses; ++i) {
            z += std::exp(x[r * nclasses + i] - m);
        }
        for (int i = 0; i < nclasses; ++i) {
            const double logp = x[r * nclasses + i] - m - std::log(z);
            want_loss -= y[r * nclasses + i] * logp / nrows;
            // This is the derivative of the mean loss by one logit, probability minus label,
            // scaled by the incoming gradient over the row count. It holds in this form because
            // the labels of a row sum to 1.
            want_grad[r * nclasses + i] = (std::exp(logp) - y[r * nclasses + i]) * grad / nrows;
        }
    }
    // Both memory paths must meet the same reference values, since the choice between them depends
    // only on the row size and must not change the result.
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared rows" : "global rows");
        double loss = 0.0;
        std::vector<float> d(x.size());
        for (int r = 0; r < nrows; ++r) {
            loss += loss_row(&x[r * nclasses], &y[r * nclasses], nclasses, nrows, shared);
            loss_back_row(grad, &x[r * nclasses], &y[r * nclasses], &d[r * nclasses], nclasses, nrows, shared);
        }
        // The loss tolerance is relative to the expected value, which is positive because each
        // logp is negative. The gradient elements below use an absolute bound instead, as they can
        // lie close to 0 and are at most 0.15 in size.
        EXPECT_NEAR(loss, want_loss, 1e-5 * want_loss);
        for (size_t i = 0; i < d.size(); ++i) {
            EXPECT_NEAR(d[i], want_grad[i], 1e-6) << i;
        }
    }
}

// Equal logits give each of the 40 classes a probability of 1/40, so the expected values have a
// closed form. The loss of a row is log(40) = 3.6889 whichever class is labelled, and its share
// over 4 rows is 0.9222.
TEST(CudaCrossEntropy, UniformRowsWithOneHotLabels) {
    const int nclasses = 40, nrows = 4;
    std::vector<float> x(nclasses, 0.5f), y(nclasses, 0.0f), d(nclasses);
    y[7] = 1.0f;
    float total = 0.0f;
    for (int r = 0; r < nrows; ++r) {
        const float share = loss_row(x.data(), y.data(), nclasses, nrows, false);
        EXPECT_NEAR(share, std::log((double) nclasses) / nrows, 1e-6);
        total += share;
    }
    EXPECT_NEAR(total, std::log((double) nclasses), 1e-5);
    loss_back_row(2.0f, x.data(), y.data(), d.data(), nclasses, nrows, true);
    for (int i = 0; i < nclasses; ++i) {
        // With a gradient of 2 over 4 rows the factor is 0.5: the labelled class 7 gets 0.5 *
        // (0.025 - 1) = -0.4875 and each other class 0.5 * 0.025 = 0.0125.
        const double want = 2.0 / nrows * (1.0 / nclasses - (i == 7 ? 1.0 : 0.0));
        EXPECT_NEAR(d[i], want, 1e-7) << i;
    }
}

// One failing case: spoil damages a node that was built valid, and message is the assertion text
// the plan must then stop with. Where a node carries two faults, the message also fixes which
// check comes first.
struct check_row {
    const char * name;
    std::function<void(nabla_tensor *)> spoil;
    std::string message;
};

void expect_checks(const std::vector<check_row> & rows, const std::function<nabla_tensor *(nabla_context *)> & make,
                   const std::function<void(nabla_tensor *)> & plan) {
    for (const check_row & r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own context and node, so the damage of one case can't carry over into
        // the next.
        auto ctx = tarn_test::make_ctx(1, true);
        nabla_tensor * n = make(ctx.get());
        // The node is damaged only after it has been built, so the tensor constructors see valid
        // arguments and the failure has to come from the plan.
        r.spoil(n);
        expect_fatal([&] { plan(n); }, r.message);
    }
}

TEST(CudaCrossEntropy, Checks) {
    const nabla_cuda_device_entry dev = device_with_smpbo(48 * 1024);
    expect_checks(
        {
            {"f16 logits", [](nabla_tensor * n) { n->src[0]->type = NABLA_TYPE_F16; },
             assert_text("src0->type == NABLA_TYPE_F32")},
            {"f16 labels", [](nabla_tensor * n) { n->src[1]->type = NABLA_TYPE_F16; },
             assert_text("src1->type == NABLA_TYPE_F32")},
            {"f16 dst", [](nabla_tensor * n) { n->type = NABLA_TYPE_F16; }, assert_text("dst->type == NABLA_TYPE_F32")},
            {"strided logits", [](nabla_tensor * n) { n->src[0]->nb[1] += 4; },
             assert_text("nabla_is_contiguous(src0)")},
        },
        [](nabla_context * c) { return loss_node(c, 8, 3); },
        [&](nabla_tensor * n) { nabla_cuda_plan_cross_entropy_loss(n, dev); });
    // The node's src[1] and src[2] appear as src0f and src1f in these messages, because src[0] is
    // the gradient.
    expect_checks(
        {
            {"f16 logits", [](nabla_tensor * n) { n->src[1]->type = NABLA_TYPE_F16; },
             assert_text("src0f->type == NABLA_TYPE_F32")},
            {"a gradient of two elements", [](nabla_tensor * n) { n->src[0]->ne[0] = 2; },
             assert_text("nabla_is_scalar(grad)")},
            {"labels of another shape (and a strided dst)",
             [](nabla_tensor * n) {
                 // Two faults at once: the labels lose a row and the destination gets a 4-byte gap
                 // between rows. The message expected is the one about contiguity, which proves
                 // that it is checked before the shapes. The next case has the shape fault alone.
                 n->src[2]->ne[1] = 2;
                 n->nb[1] += 4;
             },
             assert_text("nabla_is_contiguous(dst)")},
            {"labels of another shape", [](nabla_tensor * n) { n->src[2]->ne[1] = 2; },
             assert_text("nabla_are_same_shape(src0f, src1f)")},
        },
        [](nabla_context * c) { return loss_back_node(c, 8, 3); },
        [&](nabla_tensor * n) { nabla_cuda_plan_cross_entropy_loss_back(n, dev); });
}

// The sources are the weights, the gradient, the first moment, the second moment and the parameter
// vector. n_params is an argument so that a test can build a node with the wrong number of
// parameters.
nabla_tensor * adamw_node(nabla_context * c, int n_params) {
    return node_of(c, NABLA_OP_OPT_STEP_ADAMW, f32(c, 300, 2),
                   {f32(c, 300, 2), f32(c, 300, 2), f32(c, 300, 2), f32(c, 300, 2), f32(c, n_params)});
}

nabla_tensor * sgd_node(nabla_context * c, int n_params) {
    return node_of(c, NABLA_OP_OPT_STEP_SGD, f32(c, 300, 2), {f32(c, 300, 2), f32(c, 300, 2), f32(c, n_params)});
}

TEST(CudaOptStep, AdamWElementAgainstDoubleModel) {
    std::mt19937 rng(53);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // As the model below uses them: step size, beta1, beta2, epsilon, weight decay, then the two
    // bias corrections as ready-made factors. They are those of the first iteration, about 10 for
    // the first moment and 1000 for the second.
    const float pars[7] = {0.01f, 0.9f, 0.999f, 1e-8f, 0.1f, 1.0f / (1.0f - 0.9f), 1.0f / (1.0f - 0.999f)};
    for (int i = 0; i < 100; ++i) {
        // The second moment is made non-negative because its square root is taken. An average of
        // squared gradients can't be negative in real use either.
        float x = u(rng), g = u(rng), m = u(rng) * 0.1f, v = std::fabs(u(rng)) * 0.01f;
        // The element function updates x, m and v through its arguments, so the model needs copies
        // taken before the call.
        const double x0 = x, g0 = g, m0 = m, v0 = v;
        nabla_cuda_adamw_elem(x, g, m, v, pars);
        const double m1 = pars[1] * m0 + (1.0 - pars[1]) * g0;
        const double v1 = pars[2] * v0 + (1.0 - pars[2]) * g0 * g0;
        // The decay scales the weight directly, here by 1 - 0.01 * 0.1 = 0.999, and isn't mixed
        // into the gradient or the moments. The step itself uses the moments already updated in
        // this iteration.
        const double x1 =
            x0 * (1.0 - (double) pars[0] * pars[4]) - pars[0] * (pars[5] * m1) / (std::sqrt(pars[6] * v1) + pars[3]);
        EXPECT_NEAR(m, m1, 1e-6);
        EXPECT_NEAR(v, v1, 1e-7);
        EXPECT_NEAR(x, x1, 1e-5);
    }
    // weight decay 0 keeps the decay factor at exactly 1; beta1 0 makes m the gradient
    const float plain[7] = {0.0f, 0.0f, 0.5f, 1.0f, 0.0f, 1.0f, 1.0f};
    float x = 0.3f, m = 0.7f, v = 0.2f;
    // m becomes 0 * 0.7 + 1 * -0.25, exactly the gradient. With a step size of 0 the weight must
    // come back bit for bit, hence the exact comparisons.
    nabla_cuda_adamw_elem(x, -0.25f, m, v, plain);
    EXPECT_EQ(m, -0.25f);
    EXPECT_EQ(x, 0.3f);
}

// The rule is x * (1 - step * decay) - step * gradient, with the step size first in the array.
// Setting one factor to 0 at a time isolates each term: no step leaves 1.25 unchanged, no decay
// gives 1.25 - 0.3, and both together give 2 * 0.95 - 0.1 = 1.8.
TEST(CudaOptStep, SgdElement) {
    const float no_step[2] = {0.0f, 0.5f};
    EXPECT_EQ(nabla_cuda_sgd_elem(1.25f, 3.0f, no_step), 1.25f);
    const float no_decay[2] = {0.1f, 0.0f};
    EXPECT_EQ(nabla_cuda_sgd_elem(1.25f, 3.0f, no_decay), 1.25f - 0.1f * 3.0f);
    const float both[2] = {0.1f, 0.5f};
    EXPECT_NEAR(nabla_cuda_sgd_elem(2.0f, 1.0f, both), 2.0 * (1.0 - 0.05) - 0.1, 1e-7);
}

TEST(CudaOptStep, PlansAndChecks) {
    auto ctx = tarn_test::make_ctx(1, true);
    const nabla_cuda_opt_step_plan a = nabla_cuda_plan_opt_step_adamw(adamw_node(ctx.get(), 7));
    // The 300 x 2 tensor is treated as 600 elements in a row. Blocks of 256 threads need 600 / 256
    // rounded up, so 3 blocks, and the last one has only 88 elements to update.
    EXPECT_EQ(a.k, 600);
    EXPECT_EQ(a.grid.x, 3u);
    EXPECT_EQ(a.block.x, 256u);
    const nabla_cuda_opt_step_plan s = nabla_cuda_plan_opt_step_sgd(sgd_node(ctx.get(), 2));
    EXPECT_EQ(s.k, 600);
    EXPECT_EQ(s.grid.x, 3u);
    // The base node already has 6 parameters instead of 7, so each further fault is a second one.
    // Getting the other message shows that types, contiguity and shapes are all checked before the
    // parameter count.
    expect_checks(
        {
            {"6 parameters", [](nabla_tensor *) {}, assert_text("nabla_nelements(adamw_params) == 7")},
            {"f16 second moment (and 6 parameters)", [](nabla_tensor * n) { n->src[3]->type = NABLA_TYPE_F16; },
             assert_text("src0_grad_v->type == NABLA_TYPE_F32")},
            {"strided moment (and 6 parameters)", [](nabla_tensor * n) { n->src[2]->nb[1] += 4; },
             assert_text("nabla_is_contiguous(src0_grad_m)")},
            {"gradient of another shape (and 6 parameters)", [](nabla_tensor * n) { n->src[1]->ne[1] = 1; },
             assert_text("nabla_are_same_shape(src0, src0_grad)")},
        },
        [](nabla_context * c) { return adamw_node(c, 6); },
        [](nabla_tensor * n) { nabla_cuda_plan_opt_step_adamw(n); });
    // One parameter too many must fail as well, so the check asks for exactly 7 and not for at
    // least 7.
    expect_checks(
        {{"8 parameters", [](nabla_tensor *) {}, assert_text("nabla_nelements(adamw_params) == 7")}},
        [](nabla_context * c) { return adamw_node(c, 8); },
        [](nabla_tensor * n) { nabla_cuda_plan_opt_step_adamw(n); });
    expect_checks(
        {
            {"3 parameters", [](nabla_tensor *) {}, assert_text("nabla_nelements(params) == 2")},
            {"f16 parameters (and 3 of them)", [](nabla_tensor * n) { n->src[2]->type = NABLA_TYPE_F16; },
             assert_text("params->type == NABLA_TYPE_F32")},
        },
        [](nabla_context * c) { return sgd_node(c, 3); }, [](nabla_tensor * n) { nabla_cuda_plan_opt_step_sgd(n); });
    EXPECT_NE(nabla_cuda_opt_step_adamw_kernel(), nullptr);
    EXPECT_NE(nabla_cuda_opt_step_sgd_kernel(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// row gather gradient
// ---------------------------------------------------------------------------------------------

nabla_tensor * rows_back_node(nabla_context * c, int64_t ncols, int64_t n_idx, int64_t ne1) {
    return node_of(c, NABLA_OP_GET_ROWS_BACK, f32(c, ncols, ne1),
                   {f32(c, ncols, n_idx), nabla_new_tensor_1d(c, NABLA_TYPE_I32, n_idx)});
}

// Runs the plan's whole grid on the host, one call per thread, in sequence. The calls get only the
// plan's sizes and their own position, so a wrong grid or block size shows up as wrong or
// unwritten elements.
std::vector<float> run_rows_back(const nabla_cuda_get_rows_back_plan & p, const float * grad, const int32_t * rows) {
    // NaN marks elements that no thread has written. A row without any index must therefore be set
    // to 0 explicitly, and a forgotten row fails the comparisons.
    std::vector<float> dst((size_t) (p.ncols * p.nrows_dst), NAN);
    for (unsigned bx = 0; bx < p.grid.x; ++bx) {
        for (unsigned by = 0; by < p.grid.y; ++by) {
            for (unsigned t = 0; t < p.block.x; ++t) {
                // The thread's column runs across the blocks in x, and its starting row is by. The
                // grid height is passed too, as a destination may have more rows than the grid has
                // blocks in y.
                nabla_cuda_get_rows_back_thread(grad, rows, dst.data(), p.ncols, p.nrows_grad, p.nrows_dst,
                                                bx * p.block.x + t, by, p.grid.y);
            }
        }
    }
    return dst;
}

TEST(CudaGetRowsBack, SumsInIndexOrder) {
    auto ctx = tarn_test::make_ctx(1, true);
    const nabla_cuda_get_rows_back_plan p = nabla_cuda_plan_get_rows_back(rows_back_node(ctx.get(), 3, 5, 3));
    EXPECT_EQ(p.grid.x, 1u);
    EXPECT_EQ(p.grid.y, 3u);
    const float grad[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // indices 1, 1, 0, then -1 and 3 (outside the table) that add to no row
    const int32_t rows[5] = {1, 1, 0, -1, 3};
    const std::vector<float> d = run_rows_back(p, grad, rows);
    EXPECT_EQ(d[3 + 0], 1.0f + 4.0f);   // row 1: gradient row 0 + gradient row 1
    EXPECT_EQ(d[3 + 1], 2.0f + 5.0f);
    // Index 0 occurs once, at position 2, so row 0 receives gradient row 2 alone, which is 7, 8,
    // 9.
    EXPECT_EQ(d[0], 7.0f);
    EXPECT_EQ(d[2], 9.0f);
    for (int c = 0; c < 3; ++c) {
        // No index names row 2, yet it has to read 0 and not the NaN it was filled with.
        EXPECT_EQ(d[6 + c], 0.0f);
    }
    // With no indices at all, the plan must still give a grid that covers the destination, because
    // both rows have to be cleared.
    const nabla_cuda_get_rows_back_plan none = nabla_cuda_plan_get_rows_back(rows_back_node(ctx.get(), 3, 0, 2));
    for (float v : run_rows_back(none, grad, rows)) {
        EXPECT_EQ(v, 0.0f);
    }
    // the terms add in index order from 0: 1 + 1e8 rounds to 1e8, then -1e8 leaves 0 (not 1)
    const float big[3] = {1.0f, 1e8f, -1e8f};
    const int32_t same[3] = {0, 0, 0};
    const nabla_cuda_get_rows_back_plan one = nabla_cuda_plan_get_rows_back(rows_back_node(ctx.get(), 1, 3, 1));
    EXPECT_EQ(run_rows_back(one, big, same)[0], 0.0f);
    EXPECT_NE(nabla_cuda_get_rows_back_kernel(), nullptr);
}

TEST(CudaGetRowsBack, GridForManyRows) {
    auto ctx = tarn_test::make_ctx(1, true);
    const nabla_cuda_get_rows_back_plan p = nabla_cuda_plan_get_rows_back(rows_back_node(ctx.get(), 2, 3, 100000));
    // CUDA allows at most 65,535 blocks in the y dimension of a grid, so the height is capped
    // there. The remaining 34,465 of the 100,000 rows must be handled by the same blocks in
    // addition to their first row.
    EXPECT_EQ(p.grid.y, 65535u);
    EXPECT_EQ(p.grid.x, 1u);
    const float grad[6] = {1, 2, 3, 4, 5, 6};
    // Two of the indices lie past the cap and one below it. They take gradient rows 0, 1 and 2 in
    // that order, so column 1 of row 99,999 is 2, column 0 of row 70,000 is 3 and column 1 of row
    // 5 is 6.
    const int32_t rows[3] = {99999, 70000, 5};
    const std::vector<float> d = run_rows_back(p, grad, rows);
    for (float v : d) {
        ASSERT_FALSE(std::isnan(v));   // every row written, those past 65,535 too
    }
    EXPECT_EQ(d[99999 * 2 + 1], 2.0f);
    EXPECT_EQ(d[70000 * 2], 3.0f);
    EXPECT_EQ(d[5 * 2 + 1], 6.0f);
}

TEST(CudaGetRowsBack, AssertionOrder) {
    expect_checks(
        {
            {"f16 gradient (and i64 indices)",
             [](nabla_tensor * n) {
                 // Both source types are wrong, and the message about src0 shows that its type is
                 // checked first.
                 n->src[0]->type = NABLA_TYPE_F16;
                 n->src[1]->type = NABLA_TYPE_I64;
             },
             assert_text("src0->type == NABLA_TYPE_F32")},
            {"f32 indices", [](nabla_tensor * n) { n->src[1]->type = NABLA_TYPE_F32; },
             assert_text("src1->type == NABLA_TYPE_I32")},
            {"f16 dst", [](nabla_tensor * n) { n->type = NABLA_TYPE_F16; }, assert_text("dst->type == NABLA_TYPE_F32")},
            {"strided gradient (and ne2 2)",
             [](nabla_tensor * n) {
                 // The gradient has gaps between its rows and the destination is batched.
                 // Contiguity must be reported, so it comes before the checks on the outer
                 // dimensions.
                 n->src[0]->nb[1] += 4;
                 n->ne[2] = 2;
             },
             assert_text("nabla_is_contiguous(src0)")},
            {"strided dst", [](nabla_tensor * n) { n->nb[1] += 4; }, assert_text("nabla_is_contiguous(dst)")},
            {"batched gradient", [](nabla_tensor * n) { n->src[0]->ne[2] = 2; }, assert_text("ne02*ne03 == 1")},
            {"batched indices", [](nabla_tensor * n) { n->src[1]->ne[3] = 2; }, assert_text("ne12*ne13 == 1")},
            {"destination with ne2 2", [](nabla_tensor * n) { n->ne[2] = 2; }, assert_text("ne2*ne3 == 1")},
        },
        [](nabla_context * c) { return rows_back_node(c, 4, 3, 5); },
        [](nabla_tensor * n) { nabla_cuda_plan_get_rows_back(n); });
}

}   // namespace
