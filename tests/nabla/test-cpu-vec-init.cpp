// One-time CPU initialisation with a clean environment: the OpenMP spin-time default is set and
// the fusion switch is read from NABLA_CPU_DISABLE_FUSION (its leading digits as an integer).
#include "nabla.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Runs before main, so before the first nabla_cpu_init of this process.
const bool g_env_prepared = [] {
    unsetenv("KMP_BLOCKTIME");
    setenv("NABLA_CPU_DISABLE_FUSION", "1xyz", 1);
    return true;
}();

} // namespace

TEST(CpuInitEnv, ConcurrentFirstCallsThenEnvironment) {
    ASSERT_TRUE(g_env_prepared);
    ASSERT_EQ(getenv("KMP_BLOCKTIME"), nullptr);

    // concurrent first calls: every caller sees filled tables once nabla_cpu_init returns
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&] {
            nabla_cpu_init();
            if (nabla_table_f32_f16[0x3C00] != 1.0f || nabla_table_e8m0_half[128] != 1.0f ||
                nabla_table_e4m3_f32[0x38] != 1.0f) {
                bad++;
            }
        });
    }
    for (auto & t : ts) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);

    ASSERT_NE(getenv("KMP_BLOCKTIME"), nullptr);
    EXPECT_STREQ(getenv("KMP_BLOCKTIME"), "200");
    EXPECT_TRUE(nabla_cpu_disable_fusion);

    // read once: later changes of the environment do not matter
    setenv("NABLA_CPU_DISABLE_FUSION", "0", 1);
    nabla_cpu_init();
    EXPECT_TRUE(nabla_cpu_disable_fusion);
}
