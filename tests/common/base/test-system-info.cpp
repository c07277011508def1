// Physical cores from a CPU topology tree, environment lookup, terminal test and scoped timer.
#include "nabla.h"
#include "base/system-info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A fake topology tree: cpuN entries with package and core ids.
class fake_cpu_tree {
public:
    fake_cpu_tree() {
        char tmpl[] = "/tmp/fake-cpu-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~fake_cpu_tree() { std::filesystem::remove_all(dir_); }
    void add(int cpu, int package, int core) {
        const std::string topo = dir_ + "/cpu" + std::to_string(cpu) + "/topology";
        std::filesystem::create_directories(topo);
        std::ofstream(topo + "/physical_package_id") << package << "\n";
        std::ofstream(topo + "/core_id") << core << "\n";
    }
    const std::string & dir() const { return dir_; }

private:
    std::string dir_;
};

}   // namespace

TEST(SystemInfo, PhysicalCoresFromTree) {
    {
        fake_cpu_tree t;   // 16 hardware threads on 8 cores: siblings i and i + 8
        for (int i = 0; i < 16; i++) {
            t.add(i, 0, i % 8);
        }
        std::filesystem::create_directories(t.dir() + "/cpufreq");   // not a CPU entry
        std::filesystem::create_directories(t.dir() + "/cpuidle");
        EXPECT_EQ(common_cpu_physical_cores_from(t.dir(), 16), 8);
    }
    {
        fake_cpu_tree t;   // two packages with equal core ids
        for (int i = 0; i < 4; i++) {
            t.add(i, i / 2, i % 2);
        }
        EXPECT_EQ(common_cpu_physical_cores_from(t.dir(), 4), 4);
    }
}

TEST(SystemInfo, PhysicalCoresFallback) {
    struct case_ {
        int32_t hw;
        int32_t expected;
    };
    const case_ cases[] = {{16, 8}, {3, 3}, {4, 4}, {5, 2}, {0, 4}};
    fake_cpu_tree empty;
    for (const auto & c : cases) {
        EXPECT_EQ(common_cpu_physical_cores_from("/nonexistent/cpu", c.hw), c.expected) << c.hw;
        EXPECT_EQ(common_cpu_physical_cores_from(empty.dir(), c.hw), c.expected) << c.hw;
    }
}

TEST(SystemInfo, Getenv) {
    setenv("TARN_TEST_SYSINFO", "value", 1);
    EXPECT_EQ(common_getenv("TARN_TEST_SYSINFO"), "value");
    unsetenv("TARN_TEST_SYSINFO");
    EXPECT_EQ(common_getenv("TARN_TEST_SYSINFO"), "");
}

TEST(SystemInfo, IsTty) {
    FILE * f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(common_is_tty(f));
    std::fclose(f);
}

TEST(SystemInfo, ScopedTimer) {
    nabla_time_init();   // the program start does this before any timing
    int64_t acc = 5;
    {
        common_scoped_timer t(&acc, true);
        EXPECT_EQ(t.t_start_us, -1);
        usleep(1000);
    }
    EXPECT_EQ(acc, 5);
    {
        common_scoped_timer t(&acc, false);
        usleep(2000);
    }
    EXPECT_GE(acc, 5 + 2000);
}
