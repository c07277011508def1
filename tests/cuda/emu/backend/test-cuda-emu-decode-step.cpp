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
// every kernel of the backend). A node the device's support answer refuses (over that table) stays
// the CPU's, as the scheduler would leave it there, and is reported. Where the
// fusion matcher takes a run of nodes starting at a node (asked over the graph the context built,
// in the order the CPU computes it), the CPU computes the run node by node first; then the memory
// the run wrote goes back to what it held before the run, and the matcher's own launch computes
// the run on the emulator, compared at the run's last node.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-fixtures/mamba.h"
#include "backend/cuda-op-switch.h"
#include "backend/cuda-support.h"
#include "base/nabla-impl.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "context/tarn-context.h"
#include "fusion/cuda-fusion.h"
#include "graph/tarn-graph.h"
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
    return nabla_cuda_supports_op_with(step_table(), nabla_cuda_info().devices[0], 0, node);
}

// The key a node's errors are kept under: its operation, and for a product the path its entry takes.
std::string node_key(const nabla_tensor * t) {
    static const char * const paths[] = {"mmvf", "mmvf swapped", "mmf", "mmq few", "mmvq", "mmq", "fp8", "cublas"};
    std::string key = nabla_op_desc(t);
    if (t->op == NABLA_OP_MUL_MAT) {
        key += std::string(" ") +
               paths[(int) nabla_cuda_mul_mat_path(t->src[0], t->src[1], t, nabla_cuda_info().devices[0])];
    }
    return key;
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

// A fused run the matcher found: its nodes' graph indices and the bytes each computed node's result
// covered before the CPU computed it, in the order the CPU computed them.
struct fused_run {
    int first = -1;
    int last = -1;   // the run's last computed node
    std::string ops;
    std::vector<std::pair<nabla_tensor *, std::vector<uint8_t>>> before;
};

bool computed(const nabla_tensor * t) {
    // (nodes not marked for computing are skipped by both backends' node loops)
    return !no_work(t->op) && !nabla_is_empty(t) && (t->flags & NABLA_TENSOR_FLAG_COMPUTE) != 0;
}

// The evaluation callback's state: off while the prompt is decoded.
struct step_runner {
    bool active = false;
    float tol = 0.0f;   // per node: |emulated - cpu| <= tol * (1 + |cpu|)
    tarn_context * ctx = nullptr;
    step_record rec;
    std::vector<uint8_t> before;   // the bytes of the node's result before the CPU computed it
    fused_run run;
    nabla_cgraph * indexed = nullptr;
    std::map<const nabla_tensor *, int> index;
    nabla_backend_cuda_context cuda{0};
    cudaStream_t stream_slot = nullptr;

    step_runner() {
        cuda.pools[0][0].reset(new emu_mm::host_pool);
        // the emulator runs every launch at once: the stream is only a handle the entries pass on
        cuda.streams[0][0] = (cudaStream_t) &stream_slot;
    }
    ~step_runner() { cuda.streams[0][0] = nullptr; }

    // The graph the scheduler computes (the context's last built one) and the node's place in it.
    nabla_cgraph * graph() const { return ctx->gf_res_last->get_gf(); }
    int index_of(const nabla_tensor * t) {
        nabla_cgraph * g = graph();
        if (g != indexed) {
            index.clear();
            for (int i = 0; i < g->n_nodes; ++i) {
                index[g->nodes[i]] = i;
            }
            indexed = g;
        }
        auto it = index.find(t);
        return it == index.end() ? -1 : it->second;
    }

    static bool eval(nabla_tensor * t, bool ask, void * user_data) {
        step_runner & r = *static_cast<step_runner *>(user_data);
        if (!r.active) {
            return !ask;
        }
        if (ask) {
            if (!computed(t)) {
                return false;
            }
            r.before_compute(t);
            return true;
        }
        r.after_compute(t);
        return true;
    }

    // The scheduler computes the node next, alone: what its result will cover is kept, so that the
    // emulated run reads the sources the graph allocator let the CPU write over. A node that starts
    // a run the fusion matcher takes opens the run.
    void before_compute(nabla_tensor * t) {
        std::vector<uint8_t> bytes((const uint8_t *) t->data, (const uint8_t *) t->data + nabla_nbytes(t));
        if (run.first < 0) {
            const int i = index_of(t);
            if (i >= 0 && device_supports(t)) {
                const nabla_cuda_fusion_match m =
                    nabla_cuda_fusion_match_at(graph(), i, nabla_cuda_fusion_env_of(cuda));
                if (m.kind != nabla_cuda_fusion_kind::none && m.n_fused > 0) {
                    static const char * const entries[] = {"", " mmvf", " mmvq", " mmq"};
                    open_run(i, m.n_fused, entries[(int) m.mm_entry]);
                }
            }
        }
        if (run.first >= 0) {
            if (!device_supports(t)) {
                rec.failures.push_back(std::string("a fused run takes ") + t->name + ", which the device refuses");
            }
            run.before.emplace_back(t, std::move(bytes));
        } else {
            before = std::move(bytes);
        }
    }

    void open_run(int first, int n_fused, const char * entry) {
        const nabla_cgraph * g = graph();
        run = fused_run{};
        run.first = first;
        for (int j = first; j <= first + n_fused; ++j) {
            if (computed(g->nodes[j])) {
                run.last = j;
                run.ops += std::string(run.ops.empty() ? "" : "+") + nabla_op_desc(g->nodes[j]);
            }
        }
        run.ops += entry;
    }

    void after_compute(nabla_tensor * t) {
        if (run.first < 0) {
            emulate(t);
        } else if (index_of(t) == run.last) {
            emulate_run(t);
        }
    }

    void keep_on_cpu(const nabla_tensor * t, const char * why) {
        rec.on_cpu.push_back(std::string(nabla_op_desc(t)) + " " + t->name + ": " + why);
    }

    // Compares the emulated result of t (under key) with the CPU's, cpu.
    void compare(const nabla_tensor * t, const std::string & key, const std::vector<uint8_t> & cpu) {
        for (const std::string & f : nabla_emu::take_failures()) {
            rec.failures.push_back(std::string(t->name) + ": " + f);
        }
        rec.emulated[key]++;
        const double worst = std::max(rec.worst[key], result_error(t->type, (const uint8_t *) t->data, cpu));
        rec.worst[key] = worst;
        EXPECT_LE(worst, tol) << t->name << " (" << key << ")";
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
        compare(t, node_key(t), cpu);
    }

    // The run's last node is computed: the memory the run wrote goes back to what it held before it
    // (latest first), the matcher's launch computes the run, and its result replaces the CPU's.
    void emulate_run(nabla_tensor * t) {
        std::vector<uint8_t> cpu((const uint8_t *) t->data, (const uint8_t *) t->data + nabla_nbytes(t));
        for (auto it = run.before.rbegin(); it != run.before.rend(); ++it) {
            std::memcpy(it->first->data, it->second.data(), it->second.size());
        }
        nabla_emu::take_failures();
        const int n_fused = nabla_cuda_try_fuse(cuda, graph(), run.first);
        EXPECT_GE(run.first + n_fused, run.last) << run.ops;
        compare(t, "fused " + run.ops, cpu);
        run = fused_run{};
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
    arch_fixture (*fixture)();
    uint32_t n_vocab;
    float node_tol;    // each node's output against the CPU's over the same inputs
    float final_tol;   // logits and stored state against the CPU-only context
    // operations (and the matcher's runs, "fused" and their nodes' operations) the step must have run
    // on the emulator
    std::vector<std::string> ops;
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
    // the weights in their file layout, as the device's buffers hold them (no CPU repacking)
    tarn_model_params mp = tarn_model_default_params();
    mp.use_extra_bufts = false;
    arch_model_ptr model = load_arch_fixture(f, dir, "step", mp);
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
    runner.ctx = emu.get();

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

arch_fixture dense_fixture(nabla_type weights) {
    arch_desc d;
    d.n_embd = 64;
    d.n_head = 4;
    d.n_head_kv = 2;
    d.n_ff = 96;
    d.n_vocab = 64;
    return make_arch_fixture(d, weights);
}

arch_fixture dense_f32() { return dense_fixture(NABLA_TYPE_F32); }
arch_fixture dense_q8_0() { return dense_fixture(NABLA_TYPE_Q8_0); }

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
        {"dense decoder, f32 weights",
         dense_f32,
         64,
         2e-5f,
         1e-4f,
         {"GET_ROWS", "MUL_MAT mmvf", "ROPE", "SET_ROWS", "SOFT_MAX", "CONT", "fused RMS_NORM+MUL",
          "fused ROPE+SET_ROWS", "fused MUL_MAT+MUL_MAT+SWIGLU mmvf", "fused MUL_MAT+ADD mmvf"}},
        // both sides quantize the activations in blocks of 32 with one scale (q8_1 here, q8_0 on the
        // CPU): the same integers, so the float tolerances hold
        {"dense decoder, q8_0 weights",
         dense_q8_0,
         64,
         2e-5f,
         1e-4f,
         {"MUL_MAT mmvq", "MUL_MAT mmvf", "fused MUL_MAT+MUL_MAT+SWIGLU mmvq", "fused MUL_MAT+ADD mmvq"}},
        {"mamba2 state-space layers, f32 weights",
         ssm_fixture,
         32,
         2e-5f,
         1e-4f,
         {"GET_ROWS", "MUL_MAT mmvf", "SSM_SCAN", "CPY", "fused RMS_NORM+MUL", "fused SSM_CONV+ADD+SILU",
          "fused CONCAT+CPY"}},
    };
    for (const step_case & c : cases) {
        run_case(c);
    }
}

}   // namespace
