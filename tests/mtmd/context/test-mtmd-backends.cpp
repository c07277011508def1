// The backends projector sub-contexts share: device choice, the CPU threadpool, the backend lists
// in scheduler order, the compute memory by device and the refusal of a device that cannot start.
#include "base/mtmd-backends.h"
#include "base/mtmd-log.h"

#include "fake-accel-registry.h"
#include "fake-accel.h"
#include "mtmd-log-lines.h"

#include "nabla-alloc.h"
#include "nabla-backend-reg.h"
#include "nabla-cpu.h"
#include "nabla.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A small graph (a product and an addition) reserved on the backends' scheduler, so that every
// backend has a compute buffer to report.
class reserved_graph {
public:
    // Keeps the weight in a context of its own so that it gets a buffer on b.backend, while the
    // scheduler places the tensors of the other context. The backends must outlive this object,
    // whose weights buffer comes from one of them.
    explicit reserved_graph(mtmd_backends & b) {
        nabla_init_params p = {};
        // Room for tensor headers and one graph only; no_alloc keeps the tensor data out of both
        // contexts.
        p.mem_size = 16 * nabla_tensor_overhead() + nabla_graph_overhead();
        p.no_alloc = true;
        ctx_w_ = nabla_init(p);
        ctx_ = nabla_init(p);
        nabla_tensor * w = nabla_new_tensor_2d(ctx_w_, NABLA_TYPE_F32, 64, 64);
        weights_.reset(nabla_backend_alloc_ctx_tensors(ctx_w_, b.backend));
        // No test fills in the weights, so they are cleared here before the graph can be computed.
        nabla_backend_buffer_clear(weights_.get(), 0);
        nabla_tensor * x = nabla_new_tensor_2d(ctx_, NABLA_TYPE_F32, 64, 32);
        nabla_set_name(x, "x");
        nabla_set_input(x);
        // With a 64x64 w and a 64x32 x each product is 64x32, so the addition gets two inputs of
        // one shape.
        nabla_tensor * y = nabla_add(ctx_, nabla_mul_mat(ctx_, w, x), nabla_mul_mat(ctx_, w, x));
        gf_ = nabla_new_graph(ctx_);
        nabla_graph_expand(gf_, y);
        // EXPECT rather than ASSERT, because googletest's fatal assertions return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(nabla_backend_sched_reserve(b.sched, gf_));
    }
    // The buffer is released by hand first: member destructors run after this body and would free
    // it only once the context of its tensors is gone.
    ~reserved_graph() {
        weights_.reset();
        nabla_free(ctx_);
        nabla_free(ctx_w_);
    }
    // The contexts are raw pointers freed by the destructor, so a copy would free them twice.
    reserved_graph(const reserved_graph &) = delete;
    reserved_graph & operator=(const reserved_graph &) = delete;
    nabla_cgraph * gf() { return gf_; }

private:
    nabla_context * ctx_w_ = nullptr;
    nabla_context * ctx_ = nullptr;
    nabla_cgraph * gf_ = nullptr;
    nabla_backend_buffer_holder weights_;
};

TEST(MtmdBackends, CpuOnlyWithAndWithoutThreadpool) {
    nabla_backend_dev_t cpu_dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu_dev, nullptr);
    fake_accel_config cfg;
    cfg.name = "FACC3";
    fake_accel accel(cfg);
    // 1 is the largest count without a pool and 2 the smallest with one.
    for (const int n_threads : {1, 2, 4}) {
        SCOPED_TRACE(n_threads);
        // Made anew in each round, so the check below sees only the line logged for this thread
        // count.
        mtmd_log_lines log;
        // use_gpu false: the device given is not used
        mtmd_backends b(mtmd_pick_gpu_device(false, accel.device()), n_threads, 8192);
        ASSERT_NE(b.backend_cpu, nullptr);
        EXPECT_EQ(b.backend, b.backend_cpu);
        EXPECT_EQ(b.backend_ptrs, std::vector<nabla_backend_t>{b.backend_cpu});
        EXPECT_EQ(b.backend_buft, std::vector<nabla_backend_buffer_type_t>{nabla_backend_cpu_buffer_type()});
        EXPECT_EQ(nabla_backend_get_device(b.backend_cpu), cpu_dev);
        ASSERT_NE(b.sched, nullptr);
        EXPECT_EQ(nabla_backend_sched_get_n_backends(b.sched), 1);
        EXPECT_EQ(log.lines, std::vector<std::string>{"mtmd_backends: using CPU backend\n"});
        // one thread runs without a pool; more share one the record owns alone
        EXPECT_EQ(b.threadpool != nullptr, n_threads >= 2);
        EXPECT_EQ(b.threadpool_owner.get(), b.threadpool);
        // An empty shared_ptr reports a use count of 0.
        EXPECT_EQ(b.threadpool_owner.use_count(), n_threads >= 2 ? 1 : 0);

        // The reservation has to come before the memory is read, or there would be no compute
        // buffer to measure. Declared after b, the graph is also destroyed before it.
        reserved_graph g(b);
        const std::map<nabla_backend_dev_t, size_t> mem = mtmd_backends_memory_by_device(b);
        ASSERT_EQ(mem.size(), 1u);
        ASSERT_EQ(mem.count(cpu_dev), 1u);
        EXPECT_EQ(mem.at(cpu_dev), nabla_backend_sched_get_buffer_size(b.sched, b.backend_cpu));
        // Rules out that the equality above merely compared two zeros.
        EXPECT_GT(mem.at(cpu_dev), 0u);
    }
}

TEST(MtmdBackends, AcceleratorComesFirstAndSharesTheMemoryMap) {
    fake_accel_config cfg;
    cfg.name = "FACC0";
    cfg.all_ops = true;
    fake_accel accel(cfg);
    mtmd_log_lines log;
    int evals = 0;
    // Counts only the calls with ask false. The counter arrives through ud, so evals must stay
    // alive while b can compute.
    auto eval = [](nabla_tensor *, bool ask, void * ud) {
        if (!ask) {
            ++*(int *) ud;
        }
        return true;
    };
    mtmd_backends b(accel.device(), 4, 4096, eval, &evals);
    ASSERT_NE(b.backend, nullptr);
    EXPECT_NE(b.backend, b.backend_cpu);
    EXPECT_EQ(nabla_backend_get_device(b.backend), accel.device());
    // Order matters in both lists: entry i of backend_buft belongs to entry i of backend_ptrs, and
    // the scheduler indices checked below follow the same order.
    EXPECT_EQ(b.backend_ptrs, (std::vector<nabla_backend_t>{b.backend, b.backend_cpu}));
    EXPECT_EQ(b.backend_buft,
              (std::vector<nabla_backend_buffer_type_t>{accel.buft(), nabla_backend_cpu_buffer_type()}));
    EXPECT_NE(b.threadpool, nullptr);
    EXPECT_EQ(nabla_backend_sched_get_n_backends(b.sched), 2);
    EXPECT_EQ(nabla_backend_sched_get_backend(b.sched, 0), b.backend);
    EXPECT_EQ(nabla_backend_sched_get_backend(b.sched, 1), b.backend_cpu);
    EXPECT_EQ(log.lines, std::vector<std::string>{"mtmd_backends: using " + std::string(nabla_backend_name(b.backend)) +
                                                  " backend\n"});

    reserved_graph g(b);
    const std::map<nabla_backend_dev_t, size_t> mem = mtmd_backends_memory_by_device(b);
    ASSERT_EQ(mem.size(), 2u);
    const nabla_backend_dev_t cpu_dev = nabla_backend_get_device(b.backend_cpu);
    ASSERT_EQ(mem.count(accel.device()), 1u);
    ASSERT_EQ(mem.count(cpu_dev), 1u);
    EXPECT_EQ(mem.at(accel.device()), nabla_backend_sched_get_buffer_size(b.sched, b.backend));
    EXPECT_EQ(mem.at(cpu_dev), nabla_backend_sched_get_buffer_size(b.sched, b.backend_cpu));
    EXPECT_GT(mem.at(accel.device()), 0u);

    // the installed evaluation callback sees the computed nodes
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(b.sched, g.gf()));
    std::vector<float> zeros(64 * 32, 0.0f);
    // x comes from a no_alloc context, so it can be written only after the graph is allocated
    // above; 64 * 32 floats are 8192 bytes.
    nabla_backend_tensor_set(nabla_graph_get_tensor(g.gf(), "x"), zeros.data(), 0, zeros.size() * sizeof(float));
    EXPECT_EQ(nabla_backend_sched_graph_compute(b.sched, g.gf()), NABLA_STATUS_SUCCESS);
    EXPECT_GT(evals, 0);
}

TEST(MtmdBackends, DeviceThatCannotStartIsRefused) {
    fake_accel_config cfg;
    cfg.name = "FACC1";
    cfg.fail_init = true;
    fake_accel accel(cfg);
    // The refusal is an exception from the constructor. The destructor does not run then, so
    // whatever was built before the throw has to be released by its own owner.
    try {
        mtmd_backends b(accel.device(), 4, 8192);
        ADD_FAILURE() << "a device that cannot start was accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "mtmd_backends: failed to initialize \"" +
                                             std::string(nabla_backend_dev_name(accel.device())) + "\" backend\n");
    }
    // nothing of the failed attempt is left behind (the sanitizer build checks for leaks)
    EXPECT_EQ(accel.stats.backends_made, 0);
}

TEST(MtmdBackends, PickGpuDevice) {
    fake_accel_config cfg;
    cfg.name = "FACC2";
    fake_accel accel(cfg);
    EXPECT_EQ(mtmd_pick_gpu_device(false, accel.device()), nullptr);
    EXPECT_EQ(mtmd_pick_gpu_device(true, accel.device()), accel.device());
    // The lookups below pass no device and search the registry, where a real GPU would be found
    // instead of nullptr or the fakes. The two checks above do not depend on it and have already
    // run.
    if (nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_GPU) != nullptr ||
        nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_IGPU) != nullptr) {
        GTEST_SKIP() << "the machine has a GPU of its own";
    }
    EXPECT_EQ(mtmd_pick_gpu_device(true, nullptr), nullptr);
    // an integrated GPU when there is nothing better, a discrete one once there is
    fake_accel_config igpu;
    igpu.name = "FIGPU";
    igpu.type = NABLA_BACKEND_DEVICE_TYPE_IGPU;
    // The integrated device is registered before the discrete one, so the later pick of the
    // discrete one cannot come from its being first in the registry.
    const nabla_backend_dev_t integrated = register_fake_accel(igpu);
    EXPECT_EQ(mtmd_pick_gpu_device(true, nullptr), integrated);
    fake_accel_config gpu;
    gpu.name = "FGPU";
    const nabla_backend_dev_t discrete = register_fake_accel(gpu);
    EXPECT_EQ(mtmd_pick_gpu_device(true, nullptr), discrete);
    // Even with two GPUs registered, use_gpu false gives no device.
    EXPECT_EQ(mtmd_pick_gpu_device(false, nullptr), nullptr);
}

}   // namespace
