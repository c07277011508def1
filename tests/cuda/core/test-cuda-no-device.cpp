// A CUDA build on a machine without the driver: discovery fails once with its error line, the
// registry lists no device (the CPU is the only device left) and only the unconditional features.
#include "core/cuda-device-info.h"
#include "cuda-test-support.h"
#include "nabla-backend-reg.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks what the CUDA registry reports when the driver library cannot be found. The tests start
// with this macro because their expected counts hold only on such machines. It is a macro and not
// a function because GTEST_SKIP returns from the function it stands in, which has to be the test
// body. One test counts devices and log lines, the other reads the feature table through the
// registry's function lookup.
#define REQUIRE_NO_DRIVER()                                                                  \
    if (tarn_test::cuda_driver_present()) {                                                  \
        GTEST_SKIP() << "libcuda.so.1 is present: these checks are for machines without it"; \
    }

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(CudaNoDevice, DiscoveryFailsOnceAndListsNothing) {
    REQUIRE_NO_DRIVER();
    // The capture has to exist before the next call, which can trigger discovery. An error line
    // logged earlier would be missed.
    tarn_test::log_text_capture log;
    const size_t n_dev = nabla_backend_dev_count();   // registers the built-in registries
    nabla_backend_reg_t reg = nabla_backend_cuda_reg();
    EXPECT_EQ(nabla_backend_cuda_reg(), reg);
    EXPECT_EQ(nabla_backend_reg_dev_count(reg), 0u);
    EXPECT_EQ(nabla_cuda_info().device_count, 0);
    EXPECT_EQ(nabla_cuda_info().physical_device_count, 0);
    // The registry and the device info were asked several times above, so a single line shows that
    // the failed discovery is not repeated.
    EXPECT_EQ(count_of(log.text, "nabla_cuda_init: failed to initialize CUDA: "), 1u) << log.text;
    EXPECT_EQ(n_dev, 1u);   // the CPU alone
    EXPECT_EQ(nabla_backend_dev_type(nabla_backend_dev_get(0)), NABLA_BACKEND_DEVICE_TYPE_CPU);
}

TEST(CudaNoDevice, FeaturesAreTheUnconditionalRows) {
    REQUIRE_NO_DRIVER();
    auto get = (nabla_backend_get_features_t) nabla_backend_reg_get_proc_address(nabla_backend_cuda_reg(),
                                                                                 "nabla_backend_get_features");
    ASSERT_NE(get, nullptr);
    const nabla_backend_feature * f = get(nabla_backend_cuda_reg());
    const int archs[] = {NABLA_CUDA_ARCH_LIST};
    std::string archs_txt;
    for (int cc : archs) {
        archs_txt += (archs_txt.empty() ? "" : ",") + std::to_string(cc);
    }
    ASSERT_STREQ(f[0].name, "ARCHS");
    EXPECT_EQ(f[0].value, archs_txt);
    EXPECT_STREQ(f[1].name, "USE_GRAPHS");
    EXPECT_STREQ(f[2].name, "FA_QUANTS");
    // A row with a null name ends the table, so a reader can walk it without a count.
    EXPECT_EQ(f[3].name, nullptr);
    EXPECT_EQ(f[3].value, nullptr);
}

}   // namespace
