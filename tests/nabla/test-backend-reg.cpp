// Backend registry: built-in registries and device order, lookups, and loading backend libraries.
#include "backend/nabla-backend-impl.h"
#include "nabla-backend-reg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string plugin(const char * file) {
    return std::string(NABLA_TEST_PLUGIN_DIR) + "/libnabla-" + file + ".so";
}

struct log_capture {
    std::vector<std::pair<nabla_log_level, std::string>> lines;
    nabla_log_callback old_cb = nullptr;
    void * old_ud = nullptr;
    log_capture() {
        nabla_log_get(&old_cb, &old_ud);
        nabla_log_set(cb, this);
    }
    ~log_capture() { nabla_log_set(old_cb, old_ud); }
    static void cb(nabla_log_level level, const char * text, void * ud) {
        ((log_capture *) ud)->lines.emplace_back(level, text);
    }
    bool has(nabla_log_level level, const std::string & part) const {
        for (const auto & l : lines) {
            if (l.first == level && l.second.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

bool dev_listed(const char * name) {
    for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
        if (std::string(nabla_backend_dev_name(nabla_backend_dev_get(i))) == name) return true;
    }
    return false;
}

} // namespace

// Runs first: the built-in state before any library is loaded.
TEST(BackendReg, BuiltInRegistriesCudaThenCpu) {
    ASSERT_GE(nabla_backend_reg_count(), 2u);
    EXPECT_STREQ(nabla_backend_reg_name(nabla_backend_reg_get(0)), "CUDA");
    EXPECT_EQ(nabla_backend_reg_dev_count(nabla_backend_reg_get(0)), 0u);   // no CUDA here
    EXPECT_STREQ(nabla_backend_reg_name(nabla_backend_reg_get(1)), "CPU");
    ASSERT_EQ(nabla_backend_dev_count(), 1u);
    nabla_backend_dev_t cpu = nabla_backend_dev_get(0);
    EXPECT_STREQ(nabla_backend_dev_name(cpu), "CPU");
    EXPECT_EQ(nabla_backend_dev_type(cpu), NABLA_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(nabla_backend_reg_get(0)->api_version, NABLA_BACKEND_API_VERSION);
}

TEST(BackendReg, LookupsByNameAndType) {
    nabla_backend_dev_t cpu = nabla_backend_dev_get(nabla_backend_dev_count() - 1);
    EXPECT_EQ(nabla_backend_dev_by_name("cpu"), cpu);
    EXPECT_EQ(nabla_backend_dev_by_name("CPU"), cpu);
    EXPECT_EQ(nabla_backend_dev_by_name("CP"), nullptr);
    EXPECT_EQ(nabla_backend_dev_by_name("CPUX"), nullptr);
    EXPECT_EQ(nabla_backend_reg_by_name("cuda"), nabla_backend_reg_get(0));
    EXPECT_EQ(nabla_backend_reg_by_name("nope"), nullptr);
    EXPECT_EQ(nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU), cpu);
    EXPECT_EQ(nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_GPU), nullptr);
    EXPECT_EQ(nabla_backend_init_by_type(NABLA_BACKEND_DEVICE_TYPE_GPU, nullptr), nullptr);
    nabla_backend_t backend = nabla_backend_init_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(nabla_backend_get_device(backend), cpu);
    nabla_backend_free(backend);
}

TEST(BackendRegDeathTest, IndexOutOfRangeAborts) {
    EXPECT_DEATH(nabla_backend_dev_get(nabla_backend_dev_count()), "index < nabla_backend_dev_count\\(\\)");
    EXPECT_DEATH(nabla_backend_reg_get(nabla_backend_reg_count()), "index < nabla_backend_reg_count\\(\\)");
}

TEST(BackendReg, LoadAllWithoutLibrariesAddsAndLogsNothing) {
    unsetenv("NABLA_BACKEND_PATH");
    const size_t regs = nabla_backend_reg_count();
    const size_t devs = nabla_backend_dev_count();
    log_capture log;
    nabla_backend_load_all();
    EXPECT_EQ(nabla_backend_reg_count(), regs);
    EXPECT_EQ(nabla_backend_dev_count(), devs);
    EXPECT_TRUE(log.lines.empty());
}

TEST(BackendReg, ScoreZeroIsNotRegistered) {
    const size_t regs = nabla_backend_reg_count();
    log_capture log;
    EXPECT_EQ(nabla_backend_load(plugin("fakezero-a").c_str()), nullptr);
    EXPECT_TRUE(log.has(NABLA_LOG_LEVEL_INFO, "is not supported on this system"));
    // the only variant scores 0 and there is no plain library: nothing is loaded
    EXPECT_EQ(nabla_backend_load_best("fakezero", false, NABLA_TEST_PLUGIN_DIR), nullptr);
    EXPECT_EQ(nabla_backend_reg_count(), regs);
    EXPECT_FALSE(dev_listed("FakeZero"));
}

TEST(BackendReg, WrongApiVersionIsRejected) {
    const size_t regs = nabla_backend_reg_count();
    log_capture log;
    EXPECT_EQ(nabla_backend_load(plugin("fakeapi").c_str()), nullptr);
    EXPECT_TRUE(log.has(NABLA_LOG_LEVEL_ERROR, "incompatible API version (backend: 2, current: 3)"));
    EXPECT_EQ(nabla_backend_reg_count(), regs);
    EXPECT_FALSE(dev_listed("FakeApi"));
}

TEST(BackendReg, MissingLibraryFailsToLoad) {
    log_capture log;
    EXPECT_EQ(nabla_backend_load(plugin("does-not-exist").c_str()), nullptr);
    EXPECT_TRUE(log.has(NABLA_LOG_LEVEL_ERROR, "load_backend: failed to load"));
}

TEST(BackendReg, WorkingDirectoryIsNotSearched) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(NABLA_TEST_PLUGIN_DIR), 0);
    nabla_backend_reg_t reg = nabla_backend_load_best("fakeplug", true, nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(reg, nullptr);
    EXPECT_FALSE(dev_listed("FakePlugHi"));
    EXPECT_FALSE(dev_listed("FakePlugLo"));
}

TEST(BackendReg, HighestScoreWins) {
    const size_t regs = nabla_backend_reg_count();
    const size_t devs = nabla_backend_dev_count();
    log_capture log;
    nabla_backend_reg_t reg = nabla_backend_load_best("fakeplug", false, NABLA_TEST_PLUGIN_DIR);
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(nabla_backend_reg_name(reg), "FAKEPLUG");
    EXPECT_EQ(nabla_backend_reg_count(), regs + 1);
    EXPECT_EQ(nabla_backend_reg_get(regs), reg);
    // the device reported twice is listed once, after the built-in ones
    EXPECT_EQ(nabla_backend_dev_count(), devs + 1);
    EXPECT_STREQ(nabla_backend_dev_name(nabla_backend_dev_get(devs)), "FakePlugHi");
    EXPECT_FALSE(dev_listed("FakePlugLo"));
    EXPECT_TRUE(log.has(NABLA_LOG_LEVEL_INFO, "loaded FAKEPLUG backend from"));
    EXPECT_EQ(nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_ACCEL), nabla_backend_dev_get(devs));

    // the same registry again adds nothing
    nabla_backend_register(reg);
    EXPECT_EQ(nabla_backend_reg_count(), regs + 1);
    EXPECT_EQ(nabla_backend_load_best("fakeplug", true, NABLA_TEST_PLUGIN_DIR), reg);
    EXPECT_EQ(nabla_backend_reg_count(), regs + 1);
    EXPECT_EQ(nabla_backend_dev_count(), devs + 1);
}

TEST(BackendReg, PlainLibraryWhenNoScoredVariant) {
    nabla_backend_reg_t reg = nabla_backend_load_best("fakenoscore", true, NABLA_TEST_PLUGIN_DIR);
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(nabla_backend_reg_name(reg), "FAKENOSCORE");
    EXPECT_TRUE(dev_listed("FakeNoScore"));
}

TEST(BackendReg, ExplicitBackendPathIsLoadedAndLogged) {
    const std::string path = plugin("fakenoscore");
    setenv("NABLA_BACKEND_PATH", path.c_str(), 1);
    log_capture log;
    nabla_backend_load_all();
    unsetenv("NABLA_BACKEND_PATH");
    EXPECT_TRUE(log.has(NABLA_LOG_LEVEL_INFO, "NABLA_BACKEND_PATH: " + path));
    EXPECT_TRUE(log.has(NABLA_LOG_LEVEL_INFO, "loaded FAKENOSCORE backend from " + path));
    EXPECT_NE(nabla_backend_reg_by_name("fakenoscore"), nullptr);

    // a missing library named there is reported, not ignored
    setenv("NABLA_BACKEND_PATH", plugin("missing").c_str(), 1);
    log_capture log2;
    nabla_backend_load_all();
    unsetenv("NABLA_BACKEND_PATH");
    EXPECT_TRUE(log2.has(NABLA_LOG_LEVEL_ERROR, "failed to load"));
}
