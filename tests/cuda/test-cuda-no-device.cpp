// A CUDA build on a machine without the driver: discovery fails once with its error line, the
// registry lists no device and only the unconditional features, and graphs computed over every
// registered device give the bytes of the CPU backend alone.
#include "core/cuda-device-info.h"
#include "cuda-test-support.h"
#include "nabla-alloc.h"
#include "nabla-backend-reg.h"
#include "nabla-cpu.h"
#include "nabla-sched.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs the CUDA backend's registration and the CPU and scheduler compute paths on a host without
// the driver. The discovery test captures the log and counts the failure line, and the feature
// test walks the list up to its null entry. The compute test builds the same graph_case twice,
// once on the CPU backend and once through a scheduler over every registered device, and compares
// the output bytes. A graph_case holds only descriptions until a buffer is allocated for its
// context, so the order is build, allocate, fill, compute, read. The skip is a macro because
// GTEST_SKIP returns from the function it stands in, which has to be the test body.
#define REQUIRE_NO_DRIVER()                                                                  \
    if (tarn_test::cuda_driver_present()) {                                                  \
        GTEST_SKIP() << "libcuda.so.1 is present: these checks are for machines without it"; \
    }

// Each search resumes one character after the last match, not after its end, so overlapping
// matches count too: "aa" occurs twice in "aaa".
size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(CudaNoDevice, DiscoveryFailsOnceAndListsNothing) {
    REQUIRE_NO_DRIVER();
    // The capture has to exist before the first registry call, since the failure line is logged
    // during discovery and would otherwise be missed.
    tarn_test::log_text_capture log;
    const size_t n_dev = nabla_backend_dev_count();   // registers the built-in registries
    nabla_backend_reg_t reg = nabla_backend_cuda_reg();
    // A second request must return the same registry. If it ran discovery again, the count of
    // failure lines below would be 2.
    EXPECT_EQ(nabla_backend_cuda_reg(), reg);
    EXPECT_EQ(nabla_backend_reg_dev_count(reg), 0u);
    EXPECT_EQ(nabla_cuda_info().device_count, 0);
    EXPECT_EQ(nabla_cuda_info().physical_device_count, 0);
    EXPECT_EQ(count_of(log.text, "nabla_cuda_init: failed to initialize CUDA: "), 1u) << log.text;
    EXPECT_EQ(n_dev, 1u);   // the CPU alone
    EXPECT_EQ(nabla_backend_dev_type(nabla_backend_dev_get(0)), NABLA_BACKEND_DEVICE_TYPE_CPU);
}

TEST(CudaNoDevice, FeaturesAreTheUnconditionalRows) {
    REQUIRE_NO_DRIVER();
    auto get = (nabla_backend_get_features_t) nabla_backend_reg_get_proc_address(nabla_backend_cuda_reg(),
                                                                                 "nabla_backend_get_features");
    // Fatal, because the next line calls through this pointer.
    ASSERT_NE(get, nullptr);
    const nabla_backend_feature * f = get(nabla_backend_cuda_reg());
    const int archs[] = {NABLA_CUDA_ARCH_LIST};
    std::string archs_txt;
    for (int cc : archs) {
        // Joins the architecture numbers with commas and no trailing one: 75 and 80 would give
        // "75,80".
        archs_txt += (archs_txt.empty() ? "" : ",") + std::to_string(cc);
    }
    ASSERT_STREQ(f[0].name, "ARCHS");
    EXPECT_EQ(f[0].value, archs_txt);
    EXPECT_STREQ(f[1].name, "USE_GRAPHS");
    EXPECT_STREQ(f[2].name, "FA_QUANTS");
    // A null name and value end the list, so finding them at index 3 proves that exactly three
    // features are reported.
    EXPECT_EQ(f[3].name, nullptr);
    EXPECT_EQ(f[3].value, nullptr);
}

// Products (f32 and f16 weights), norm, rope and soft-max of seeded data.
struct graph_case {
    tarn_test::ctx_ptr ctx;
    nabla_cgraph * gf = nullptr;
    std::vector<nabla_tensor *> inputs;
    std::vector<nabla_tensor *> outputs;

    graph_case() {
        // The context has room for 64 tensor headers and one graph, but not for tensor data, which
        // comes later from the backend buffer.
        nabla_init_params p = {nabla_tensor_overhead() * 64 + nabla_graph_overhead(), nullptr, true};
        ctx.reset(nabla_init(p));
        nabla_context * c = ctx.get();
        nabla_tensor * w32 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 32);
        nabla_tensor * w16 = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 64, 32);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 4);
        nabla_tensor * pos = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 4);
        inputs = {w32, w16, x, pos};
        // Each product of a 64x32 weight with the 64x4 input is 32x4, so the two can be added.
        nabla_tensor * y = nabla_add(c, nabla_mul_mat(c, w32, x), nabla_mul_mat(c, w16, x));
        nabla_tensor * n = nabla_norm(c, y, 1e-5f);
        // The 32x4 result is viewed as 8x4x4, 128 values either way, so that the last dimension
        // matches the four entries of pos.
        nabla_tensor * r = nabla_rope_ext(c, nabla_reshape_3d(c, n, 8, 4, 4), pos, nullptr, 8, 0, 128, 10000.0f, 1.0f,
                                          0.0f, 1.0f, 32.0f, 1.0f);
        nabla_tensor * s = nabla_soft_max(c, nabla_rms_norm(c, y, 1e-6f));
        outputs = {y, r, s};
        gf = nabla_new_graph(c);
        for (nabla_tensor * t : outputs) {
            nabla_set_output(t);
            nabla_graph_expand(gf, t);
        }
    }

    void fill() {
        // The seed is fixed and one generator runs through the inputs in order, so both graphs get
        // identical data. Reordering inputs changes the values.
        std::mt19937 rng(197);
        for (nabla_tensor * t : inputs) {
            std::vector<uint8_t> bytes(nabla_nbytes(t));
            if (t->type == NABLA_TYPE_I32) {
                for (size_t i = 0; i < bytes.size() / 4; ++i) {
                    // The four positions become 1, 4, 7 and 10.
                    const int32_t v = (int32_t) (i * 3 + 1);
                    memcpy(bytes.data() + 4 * i, &v, 4);
                }
            } else if (t->type == NABLA_TYPE_F16) {
                std::uniform_real_distribution<float> d(-1.0f, 1.0f);
                for (size_t i = 0; i < bytes.size() / 2; ++i) {
                    const nabla_fp16_t h = nabla_fp32_to_fp16(d(rng));
                    memcpy(bytes.data() + 2 * i, &h, 2);
                }
            } else {
                std::uniform_real_distribution<float> d(-1.0f, 1.0f);
                for (size_t i = 0; i < bytes.size() / 4; ++i) {
                    const float v = d(rng);
                    memcpy(bytes.data() + 4 * i, &v, 4);
                }
            }
            nabla_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }

    std::vector<std::vector<uint8_t>> read() const {
        std::vector<std::vector<uint8_t>> out;
        for (nabla_tensor * t : outputs) {
            out.emplace_back(nabla_nbytes(t));
            nabla_backend_tensor_get(t, out.back().data(), 0, out.back().size());
        }
        return out;
    }
};

TEST(CudaNoDevice, AllDevicesComputeAsTheCpuAlone) {
    REQUIRE_NO_DRIVER();
    std::vector<std::vector<uint8_t>> alone;
    {
        graph_case g;
        nabla_backend_t cpu = nabla_backend_cpu_init();
        nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors(g.ctx.get(), cpu);
        ASSERT_NE(buf, nullptr);
        g.fill();
        ASSERT_EQ(nabla_backend_graph_compute_async(cpu, g.gf), NABLA_STATUS_SUCCESS);
        // The compute call above is asynchronous, so the outputs may be read only after this wait.
        nabla_backend_synchronize(cpu);
        alone = g.read();
        nabla_backend_buffer_free(buf);
        nabla_backend_free(cpu);
    }
    std::vector<nabla_backend_t> backends;
    for (size_t i = 0; i < nabla_backend_dev_count(); ++i) {
        backends.push_back(nabla_backend_dev_init(nabla_backend_dev_get(i), nullptr));
        ASSERT_NE(backends.back(), nullptr);
    }
    graph_case g;
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors(g.ctx.get(), backends.front());
    ASSERT_NE(buf, nullptr);
    nabla_backend_sched_t sched =
        nabla_backend_sched_new(backends.data(), nullptr, (int) backends.size(), 256, false, true);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, g.gf));
    // The inputs are written after the scheduler has allocated the graph, so that step cannot
    // disturb them.
    g.fill();
    ASSERT_EQ(nabla_backend_sched_graph_compute(sched, g.gf), NABLA_STATUS_SUCCESS);
    const std::vector<std::vector<uint8_t>> all = g.read();
    ASSERT_EQ(all.size(), alone.size());
    for (size_t i = 0; i < all.size(); ++i) {
        // The comparison is of raw bytes with no tolerance. Indices 0, 1 and 2 are the sum, the
        // rope result and the soft-max.
        EXPECT_EQ(all[i], alone[i]) << "output " << i;
    }
    // The scheduler was built over these backends, so it goes first and the backends last.
    nabla_backend_sched_free(sched);
    nabla_backend_buffer_free(buf);
    for (nabla_backend_t b : backends) {
        nabla_backend_free(b);
    }
}

}   // namespace
