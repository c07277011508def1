// Compiled architectures, the programmatic-dependent-launch rule and the launch helper: a kernel
// built for every listed architecture links, and without a GPU its launch is reported as fatal.
#include "abort-capture.h"
#include "core/cuda-arch.h"
#include "core/cuda-env.h"
#include "core/cuda-error.h"
#include "core/cuda-launch.h"
#include "launch-kernel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks the rules that pick device code and launch attributes, then the text of the fatal
// reports. The lookups ending in _in take an explicit list, so the first tests run on fixed
// tables, while the compiled-list test follows whatever NABLA_CUDA_ARCH_LIST the build was given.
// The launch-rule tests use a callback and plain addresses in place of real kernels. The abort
// tests run their statement through run_expect_abort and search the captured text, so they check
// that the abort happened before they look at the message.
TEST(CudaArch, HighestArchOfAList) {
    const int all[] = {750, 800, 860, 890, 900, 1000, 1200};
    const int short_list[] = {890, 1200};
    const nabla_cuda_arch_list full = {all, 7};
    const nabla_cuda_arch_list two = {short_list, 2};
    struct row {
        const char * name;
        nabla_cuda_arch_list list;
        int cc;
        int expect;
    };
    // The result is the largest entry that does not exceed cc: 870 lies between 860 and 890 and
    // gives 860, and 1100 gives 1000. When even the smallest entry is larger the result is -1, as
    // for 610 in the full list or 860 in the short one.
    const row rows[] = {
        {"below_turing", full, 610, -1}, {"turing", full, 750, 750},         {"orin", full, 870, 860},
        {"ada_minor_9", full, 899, 890}, {"blackwell_dc", full, 1000, 1000}, {"cc_11", full, 1100, 1000},
        {"spark", full, 1210, 1200},     {"cc_13", full, 1300, 1200},        {"short_ampere", two, 860, -1},
        {"short_hopper", two, 900, 890}, {"short_cc_12", two, 1200, 1200},
    };
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_highest_arch_in(r.cc, r.list), r.expect) << r.name;
    }
}

TEST(CudaArch, TensorCoresNeedTheirDeviceCode) {
    const int all[] = {750, 800, 860, 890, 900, 1000, 1200};
    const int short_list[] = {890, 1200};
    const nabla_cuda_arch_list full = {all, 7};
    const nabla_cuda_arch_list two = {short_list, 2};
    EXPECT_TRUE(turing_mma_available_in(750, full));
    EXPECT_FALSE(turing_mma_available_in(720, full));
    EXPECT_FALSE(turing_mma_available_in(860, two));   // no device code at or below 860
    EXPECT_TRUE(turing_mma_available_in(890, two));
    // This value is larger than every entry, so the highest-entry lookup alone would find 1200 and
    // accept it. The availability check has to exclude such codes itself.
    EXPECT_FALSE(turing_mma_available_in(0x100000 + 900, full));
    // The Volta check is false for 750, where the Turing check above is true, so one must not be
    // used as a looser form of the other.
    EXPECT_FALSE(volta_mma_available_in(750, full));
}

TEST(CudaArch, CompiledListIsTheBuildsList) {
    // The macro expands to a comma-separated list, so the expected values change with the build
    // configuration and need no edit here.
    const int expect[] = {NABLA_CUDA_ARCH_LIST};
    const nabla_cuda_arch_list list = nabla_cuda_compiled_archs();
    // The loop below indexes expect by list.n, so a length mismatch has to stop the test before it
    // reads past the array.
    ASSERT_EQ(list.n, sizeof(expect) / sizeof(expect[0]));
    std::string text;
    for (size_t i = 0; i < list.n; ++i) {
        EXPECT_EQ(list.cc[i], expect[i]);
        // The comma goes before each entry but the first, so 750 and 800 would give "750,800".
        text += (i ? "," : "") + std::to_string(expect[i]);
    }
    EXPECT_EQ(nabla_cuda_compiled_archs_text(), text);
    EXPECT_FALSE(turing_mma_available(0x100000 + 900));   // another vendor's code
    EXPECT_FALSE(turing_mma_available(610));
    // The answer depends on the build: with a list that starts above 1200 the lookup gives -1 and
    // both sides are false.
    EXPECT_EQ(turing_mma_available(1200), nabla_cuda_highest_compiled_arch(1200) >= 750);
}

TEST(CudaPdl, Switch) {
    // An unset variable leaves programmatic launch on. Text without a number counts as 0 and turns
    // it off, just like "0".
    EXPECT_TRUE(nabla_cuda_parse_pdl(nullptr));
    EXPECT_FALSE(nabla_cuda_parse_pdl("0"));
    EXPECT_FALSE(nabla_cuda_parse_pdl("abc"));
    EXPECT_TRUE(nabla_cuda_parse_pdl("2"));
}

TEST(CudaPdl, OneQueryPerDeviceAndKernel) {
    nabla_cuda_pdl_cache cache;
    int k89 = 0, k90 = 0;   // stand-ins for two kernels' addresses
    std::vector<const void *> asked;
    // The callback records each query and answers 89 or 90, the two sides of the limit: 89 is
    // refused and 90 is accepted.
    const auto ptx = [&](const void * kernel) {
        asked.push_back(kernel);
        return kernel == &k90 ? 90 : 89;
    };
    EXPECT_FALSE(cache.can_use(0, &k89, ptx));
    EXPECT_TRUE(cache.can_use(0, &k90, ptx));
    EXPECT_FALSE(cache.can_use(0, &k89, ptx));
    EXPECT_TRUE(cache.can_use(0, &k90, ptx));
    // Four lookups made two queries, so a refusal is remembered as well as an acceptance.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_TRUE(cache.can_use(1, &k90, ptx));   // another device asks again
    EXPECT_EQ(asked.size(), 3u);
}

TEST(CudaPdl, ProgrammaticLaunchCarriesOneAttribute) {
    int stream_tag = 0;
    const nabla_cuda_launch_params params = {dim3(7, 2, 3), dim3(128, 2, 1), 4096, (cudaStream_t) &stream_tag};
    const nabla_cuda_pdl_config pdl(params);
    EXPECT_EQ(pdl.cfg.gridDim.x, 7u);
    EXPECT_EQ(pdl.cfg.gridDim.z, 3u);
    EXPECT_EQ(pdl.cfg.blockDim.x, 128u);
    EXPECT_EQ(pdl.cfg.blockDim.y, 2u);
    EXPECT_EQ(pdl.cfg.dynamicSmemBytes, 4096u);
    EXPECT_EQ(pdl.cfg.stream, params.stream);
    ASSERT_EQ(pdl.cfg.numAttrs, 1u);
    // The launch configuration points at the attribute inside the same object, so pdl must stay
    // alive while cfg is in use, and a memberwise copy would still point into the source.
    EXPECT_EQ(pdl.cfg.attrs, &pdl.attr);
    EXPECT_EQ((int) pdl.attr.id, 6);
    EXPECT_EQ(pdl.attr.val.programmaticStreamSerializationAllowed, 1);
}

TEST(CudaError, ReportIsFatalWithTheStatement) {
    const tarn_test::abort_result r = tarn_test::run_expect_abort(
        [] { nabla_cuda_error("cudaFoo(&x, 3)", "some_function", "nabla/src/cuda/core/x.cpp", 42, "bad things"); });
    ASSERT_TRUE(r.aborted) << r.err;
    EXPECT_NE(r.err.find("CUDA error: bad things\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  current device: -1, in function some_function at nabla/src/cuda/core/x.cpp:42\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  cudaFoo(&x, 3)\n"), std::string::npos) << r.err;
    EXPECT_TRUE(tarn_test::is_fatal_report(r.err, "CUDA error")) << r.err;
}

// Without a GPU the helper's first CUDA call fails: the current-device query on the programmatic
// path, the error query after an ordinary launch.
TEST(CudaLaunch, KernelLinksAndFailedLaunchIsReported) {
    ASSERT_NE(tarn_test_scale_kernel(), nullptr);
    struct row {
        const char * pdl;
        const char * statement;
        const char * function;
    };
    // With the variable unset the launch takes the programmatic path, and "0" selects the ordinary
    // one. The quoted statement and function name show which path failed.
    const row rows[] = {
        {nullptr, "  cudaGetDevice(&id)\n", "in function nabla_cuda_get_device"},
        {"0", "  cudaGetLastError()\n", "in function nabla_cuda_kernel_launch"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.pdl ? r.pdl : "unset");
        const tarn_test::abort_result res = tarn_test::run_expect_abort([&] {
            if (r.pdl) {
                setenv("NABLA_CUDA_PDL", r.pdl, 1);
            } else {
                unsetenv("NABLA_CUDA_PDL");
            }
            // Null buffers and a null stream are enough, because the launch is expected to abort
            // before a kernel touches them.
            tarn_test_launch_scale(nullptr, nullptr, 1024, 2.0f, nullptr);
        });
        ASSERT_TRUE(res.aborted) << res.err;
        EXPECT_NE(res.err.find("CUDA error: "), std::string::npos) << res.err;
        EXPECT_NE(res.err.find(r.statement), std::string::npos) << res.err;
        EXPECT_NE(res.err.find(r.function), std::string::npos) << res.err;
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "CUDA error")) << res.err;
    }
}

}   // namespace
