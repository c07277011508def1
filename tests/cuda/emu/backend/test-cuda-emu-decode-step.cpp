// A tiny model's decode step on the emulator: the fixture loaded by the model library, a prompt
// decoded on the CPU so that the caches hold something, then decode steps whose graph the library
// builds as always and the CPU scheduler runs node by node (its evaluation callback). After the CPU
// computes a node, the node runs again through the CUDA backend's operation switch on the emulated
// kernels its entries pick (their planners, the product's path choice), over the same inputs, and
// its output takes the CPU's place: every later node reads what the emulator wrote. Each node's
// output is compared with the CPU's, and the logits and the stored state of the sequence (the KV
// rows and the recurrent states the emulated copies wrote back, then read by the next step) with
// a second context that decodes the same tokens on the CPU alone.
//
// The switch runs over a table of the families the step reaches (the whole build's table names
// every kernel of the backend). A node the device's support answer refuses (in a build with the
// CUDA backend, whose library holds the answer and every planner it asks; elsewhere the switch's
// row alone) stays the CPU's, as the scheduler would leave it there, and is reported. The fusion
// matcher's runs are not taken: the scheduler hands over one node at a time.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-fixtures/mamba.h"
#include "backend/cuda-op-switch.h"
#if NABLA_EMU_STEP_SUPPORT
#include "backend/cuda-support.h"
#endif
#include "base/nabla-impl.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "emu-runtime.h"
#include "mm-test.h"
#include "ops/convert/cuda-cpy.h"
#include "ops/elementwise/cuda-binbcast.h"
#include "ops/elementwise/cuda-concat.h"
#include "ops/elementwise/cuda-unary.h"
#include "ops/norm-rope/cuda-norm.h"
#include "ops/norm-rope/cuda-rope.h"
#include "ops/recurrent/cuda-ssm.h"
#include "ops/rows/cuda-getrows.h"
#include "ops/rows/cuda-setrows.h"
#include "ops/softmax/cuda-scale.h"
#include "ops/softmax/cuda-softmax.h"
#include "backend/cuda-mul-mat.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tarn_test;

// The switch's table over the families this program compiles: their rows as the build's table
// has them (the element-wise family's unary, gated and concatenation rows only).
const nabla_cuda_op_table & step_table() {
    static const nabla_cuda_op_table table = [] {
        nabla_cuda_op_table t = nabla_cuda_op_table_base();
        nabla_cuda_op_rows_copy<nabla_cuda_dup, nabla_cuda_cpy>(t);
        nabla_cuda_op_rows_binbcast<nabla_cuda_op_add, nabla_cuda_op_sub, nabla_cuda_op_mul, nabla_cuda_op_div,
                                    nabla_cuda_op_repeat, nabla_cuda_op_repeat_back>(t);
        nabla_cuda_op_rows_soft_max_scale<nabla_cuda_op_soft_max, nabla_cuda_op_soft_max_back, nabla_cuda_op_scale>(t);
        nabla_cuda_op_rows_gather_scatter<nabla_cuda_op_get_rows, nabla_cuda_op_set_rows>(t);
        nabla_cuda_op_rows_norm<nabla_cuda_op_norm, nabla_cuda_op_rms_norm, nabla_cuda_op_rms_norm_back,
                                nabla_cuda_op_group_norm, nabla_cuda_op_l2_norm>(t);
        t.ops[NABLA_OP_MUL_MAT] = nabla_cuda_row_mul_mat<nabla_cuda_mul_mat>;
        nabla_cuda_op_rows_rope<nabla_cuda_op_rope, nabla_cuda_op_rope_back>(t);
        nabla_cuda_op_rows_ssm<nabla_cuda_op_ssm_conv, nabla_cuda_op_ssm_scan>(t);
        t.unary[NABLA_UNARY_OP_SILU] = nabla_cuda_op_silu;
        t.unary[NABLA_UNARY_OP_EXP] = nabla_cuda_op_exp;
        t.unary[NABLA_UNARY_OP_SOFTPLUS] = nabla_cuda_op_softplus;
        t.unary[NABLA_UNARY_OP_SIGMOID] = nabla_cuda_op_sigmoid;
        t.glu[NABLA_GLU_OP_SWIGLU] = nabla_cuda_op_swiglu;
        t.ops[NABLA_OP_CONCAT] = nabla_cuda_op_concat;
        return t;
    }();
    return table;
}

// What the emulated device answers the scheduler for the node.
bool device_supports(const nabla_tensor * node) {
#if NABLA_EMU_STEP_SUPPORT
    return nabla_cuda_supports_op_with(step_table(), nabla_cuda_info().devices[0], 0, node);
#else
    return nabla_cuda_op_table_has_row(step_table(), node);
#endif
}

bool no_work(nabla_op op) {
    return op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW || op == NABLA_OP_PERMUTE ||
           op == NABLA_OP_TRANSPOSE;
}

// The largest |a - b| / (1 + |b|) over the values of a result of type t (b the CPU's); other
// types than f32 and f16 must match bit for bit (NaN where they do not).
double result_error(nabla_type t, const uint8_t * a, const std::vector<uint8_t> & b) {
    double worst = 0.0;
    auto at = [&](const uint8_t * p, size_t i) {
        if (t == NABLA_TYPE_F32) {
            float v;
            std::memcpy(&v, p + i * 4, 4);
            return (double) v;
        }
        nabla_fp16_t h;
        std::memcpy(&h, p + i * 2, 2);
        return (double) nabla_fp16_to_fp32(h);
    };
    if (t != NABLA_TYPE_F32 && t != NABLA_TYPE_F16) {
        return std::memcmp(a, b.data(), b.size()) == 0 ? 0.0 : NAN;
    }
    const size_t n = b.size() / nabla_type_size(t);
    for (size_t i = 0; i < n; ++i) {
        const double x = at(a, i), y = at(b.data(), i);
        const double d = std::fabs(x - y) / (1.0 + std::fabs(y));
        worst = std::max(worst, std::isnan(d) && !(std::isnan(x) && std::isnan(y)) ? INFINITY : d);
    }
    return worst;
}

// What one emulated decode step saw: the largest error of each operation's nodes, and the nodes the
// CPU kept (with the reason).
struct step_record {
    std::map<std::string, double> worst;
    std::map<std::string, int> emulated;
    std::vector<std::string> on_cpu;
    std::vector<std::string> failures;
};

// The evaluation callback's state: off while the prompt is decoded.
struct step_runner {
    bool active = false;
    float tol = 0.0f;   // per node: |emulated - cpu| <= tol * (1 + |cpu|)
    step_record rec;
    std::vector<uint8_t> before;   // the bytes of the node's result before the CPU computed it
    nabla_backend_cuda_context cuda{0};
    cudaStream_t stream_slot = nullptr;

    step_runner() {
        cuda.pools[0][0].reset(new emu_mm::host_pool);
        // the emulator runs every launch at once: the stream is only a handle the entries pass on
        cuda.streams[0][0] = (cudaStream_t) &stream_slot;
    }
    ~step_runner() { cuda.streams[0][0] = nullptr; }

    static bool eval(nabla_tensor * t, bool ask, void * user_data) {
        step_runner & r = *static_cast<step_runner *>(user_data);
        if (!r.active) {
            return !ask;
        }
        if (ask) {
            // the scheduler computes the node next, alone: what its result will cover before it, so
            // that the emulated run reads the sources the graph allocator let the CPU write over
            // (nodes not marked for computing are skipped by both backends' node loops)
            const bool want = !no_work(t->op) && !nabla_is_empty(t) && (t->flags & NABLA_TENSOR_FLAG_COMPUTE) != 0;
            if (want) {
                r.before.assign((const uint8_t *) t->data, (const uint8_t *) t->data + nabla_nbytes(t));
            }
            return want;
        }
        r.emulate(t);
        return true;
    }

    void keep_on_cpu(const nabla_tensor * t, const char * why) {
        rec.on_cpu.push_back(std::string(nabla_op_desc(t)) + " " + t->name + ": " + why);
    }

    void emulate(nabla_tensor * t) {
        if (!device_supports(t)) {
            keep_on_cpu(t, "not supported by the device");
            return;
        }
        const size_t n = nabla_nbytes(t);
        std::vector<uint8_t> cpu((const uint8_t *) t->data, (const uint8_t *) t->data + n);
        std::memcpy(t->data, before.data(), n);
        nabla_emu::take_failures();
        ASSERT_TRUE(nabla_cuda_compute_forward_with(step_table(), cuda, t)) << nabla_op_desc(t);
        for (const std::string & f : nabla_emu::take_failures()) {
            rec.failures.push_back(std::string(t->name) + ": " + f);
        }
        const std::string key = nabla_op_desc(t);
        rec.emulated[key]++;
        const double worst = std::max(rec.worst[key], result_error(t->type, (const uint8_t *) t->data, cpu));
        rec.worst[key] = worst;
        EXPECT_LE(worst, tol) << t->name << " (" << key << ")";
    }
};

std::vector<uint8_t> sequence_state(tarn_context * ctx) {
    std::vector<uint8_t> s(tarn_state_seq_get_size(ctx, 0));
    s.resize(tarn_state_seq_get_data(ctx, s.data(), s.size(), 0));
    return s;
}

// The largest |a - b| / (1 + |b|) over the f32 words of two state images of one layout.
double state_error(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (size_t i = 0; i + 4 <= std::min(a.size(), b.size()); i += 4) {
        float x, y;
        std::memcpy(&x, a.data() + i, 4);
        std::memcpy(&y, b.data() + i, 4);
        if (std::isfinite(y)) {
            worst = std::max(worst, std::fabs((double) x - y) / (1.0 + std::fabs((double) y)));
        }
    }
    return worst;
}

struct step_case {
    const char * name;
    std::function<arch_fixture()> fixture;
    uint32_t n_vocab;
    float node_tol;    // each node's output against the CPU's over the same inputs
    float final_tol;   // logits and stored state against the CPU-only context
    std::vector<std::string> ops;   // operations the step must have run on the emulator
};

// The backend registry of a build with the CUDA backend would take the emulated device (the
// planners' device) for a GPU and place the model on it: it is built while the device is hidden,
// so that it finds none, as on a machine without a GPU.
void build_registry_without_devices() {
    nabla_cuda_device_info & info = nabla_emu_device_info();
    const int count = info.device_count;
    info.device_count = 0;
    (void) nabla_backend_dev_count();
    info.device_count = count;
}

void run_case(const step_case & c) {
    SCOPED_TRACE(c.name);
    build_registry_without_devices();
    model_dir dir;
    const arch_fixture f = c.fixture();
    arch_model_ptr model = load_arch_fixture(f, dir, "step");
    ASSERT_NE(model, nullptr);
    step_runner runner;
    runner.tol = c.node_tol;
    arch_ctx_options o;
    o.n_ctx = 16;
    arch_context_ptr ref = make_arch_context(model.get(), o);
    o.cb_eval = step_runner::eval;
    o.cb_eval_user_data = &runner;
    arch_context_ptr emu = make_arch_context(model.get(), o);
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(emu, nullptr);

    const std::vector<int32_t> prompt = {3, 17, 5, 9};
    const std::vector<int32_t> steps = {11, 2};
    ASSERT_EQ(decode_rows(ref.get(), prompt, {}, {prompt.size()}, 0).size(), prompt.size());
    ASSERT_EQ(decode_rows(emu.get(), prompt, {}, {prompt.size()}, 0).size(), prompt.size());
    for (size_t s = 0; s < steps.size(); ++s) {
        SCOPED_TRACE("decode step " + std::to_string(s + 1));
        const std::vector<int32_t> pos = {(int32_t) (prompt.size() + s)};
        const auto want = decode_rows(ref.get(), {steps[s]}, pos, {1}, c.n_vocab);
        runner.active = true;
        const auto got = decode_rows(emu.get(), {steps[s]}, pos, {1}, c.n_vocab);
        runner.active = false;
        ASSERT_EQ(want.size(), 1u);
        ASSERT_EQ(got.size(), 1u);
        double worst = 0.0;
        for (size_t i = 0; i < c.n_vocab; ++i) {
            worst = std::max(worst, std::fabs((double) got[0][i] - want[0][i]) / (1.0 + std::fabs(want[0][i])));
        }
        EXPECT_LE(worst, c.final_tol) << "logits";
        EXPECT_LE(state_error(sequence_state(emu.get()), sequence_state(ref.get())), c.final_tol) << "stored state";
    }
    EXPECT_TRUE(runner.rec.failures.empty()) << runner.rec.failures.front();
    // every node of these steps is one the device takes
    EXPECT_TRUE(runner.rec.on_cpu.empty()) << runner.rec.on_cpu.front();
    for (const std::string & op : c.ops) {
        EXPECT_GT(runner.rec.emulated[op], 0) << op << " never ran on the emulator";
    }
    for (const auto & e : runner.rec.worst) {
        std::printf("  %-12s %3d nodes, worst %.3g\n", e.first.c_str(), runner.rec.emulated[e.first], e.second);
    }
    for (const std::string & s : runner.rec.on_cpu) {
        std::printf("  on the CPU: %s\n", s.c_str());
    }
}

arch_fixture dense_fixture() {
    arch_desc d;
    d.n_embd = 64;
    d.n_head = 4;
    d.n_head_kv = 2;
    d.n_ff = 96;
    d.n_vocab = 64;
    return make_arch_fixture(d);
}

// Mamba-2: the convolution and scan states kept per sequence and copied back by each step.
arch_fixture ssm_fixture() {
    mamba_fx::ssm_spec s;
    // the sizes the backend's state-space kernels take: 256 convolution channels (a multiple of
    // 128), a state of 64, heads of 16 channels
    s.n_embd = 32;
    s.d_inner = 128;
    s.d_state = 64;
    s.dt_rank = 8;
    s.n_group = 1;
    s.n_vocab = 32;
    return mamba_fx::mamba_file(s);
}

TEST(CudaEmuDecodeStep, DenseAndHybrid) {
    const std::vector<step_case> cases = {
        {"dense decoder, f32 weights", dense_fixture, 64, 2e-5f, 1e-4f,
         {"GET_ROWS", "RMS_NORM", "MUL", "MUL_MAT", "ROPE", "SET_ROWS", "SOFT_MAX", "ADD"}},
        {"mamba2 state-space layers, f32 weights", ssm_fixture, 32, 2e-5f, 1e-4f,
         {"GET_ROWS", "RMS_NORM", "MUL_MAT", "SSM_CONV", "SSM_SCAN", "CPY"}},
    };
    for (const step_case & c : cases) {
        run_case(c);
    }
}

}   // namespace
