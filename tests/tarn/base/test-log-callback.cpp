// The log callback shared by the model library and the tensor library. The first test must run
// before anything in this program installs a callback.
#include "base/tarn-impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A sink's address is handed over as user data, so a line tells which installation it went
// through. The libraries keep that pointer, so a test that installs a local sink must replace it
// before returning.
struct sink {
    std::vector<std::string> lines;
};

// Appends without a lock, so it suits the single-threaded tests; the concurrent one counts with
// atomics instead.
void collect(nabla_log_level, const char * text, void * user_data) {
    static_cast<sink *>(user_data)->lines.push_back(text);
}

std::pair<nabla_log_callback, void *> tarn_pair() {
    nabla_log_callback cb = nullptr;
    void * ud = nullptr;
    tarn_log_get(&cb, &ud);
    return {cb, ud};
}

std::pair<nabla_log_callback, void *> nabla_pair() {
    nabla_log_callback cb = nullptr;
    void * ud = nullptr;
    nabla_log_get(&cb, &ud);
    return {cb, ud};
}

TEST(LogCallback, BeforeAnyInstallationBothLibrariesPrintToStandardError) {
    EXPECT_EQ(tarn_pair(), std::make_pair(&nabla_log_callback_default, (void *) nullptr));
    testing::internal::CaptureStderr();
    TARN_LOG_INFO("model %d\n", 1);
    nabla_log_internal(NABLA_LOG_LEVEL_WARN, "tensor %d", 2);
    // Neither text gains a prefix or a newline: "tensor 2" ends without one because its format has
    // none.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "model 1\ntensor 2");
}

TEST(LogCallback, NullCallbackInstallsTheDefaultPrinterWithTheUserData) {
    int marker = 0;
    tarn_log_set(nullptr, &marker);
    EXPECT_EQ(tarn_pair(), std::make_pair(&nabla_log_callback_default, (void *) &marker));
    EXPECT_EQ(nabla_pair(), tarn_pair());
    testing::internal::CaptureStderr();
    TARN_LOG_WARN("a");
    nabla_log_internal(NABLA_LOG_LEVEL_ERROR, "b");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ab");
    tarn_log_set(nullptr, nullptr);
}

TEST(LogCallback, TensorLibraryAloneKeepsTheModelLibrarysCallback) {
    sink model, tensor;
    tarn_log_set(collect, &model);
    // This must follow tarn_log_set, which installs its pair in both libraries and would otherwise
    // overwrite the tensor sink.
    nabla_log_set(collect, &tensor);
    EXPECT_EQ(tarn_pair(), std::make_pair((nabla_log_callback) collect, (void *) &tensor));
    TARN_LOG_INFO("from model");
    nabla_log_internal(NABLA_LOG_LEVEL_INFO, "from tensor");
    EXPECT_EQ(model.lines, std::vector<std::string>{"from model"});
    EXPECT_EQ(tensor.lines, std::vector<std::string>{"from tensor"});
    tarn_log_set(nullptr, nullptr);
}

TEST(LogCallback, SaveAndRestoreGivesBackTheSamePairInBothLibraries) {
    sink first, temporary;
    tarn_log_set(collect, &first);
    const auto saved = tarn_pair();
    // From here both libraries write to the second sink, so "t" lands there; "m" and "n" after the
    // restore show that each library went back to the first.
    tarn_log_set(collect, &temporary);
    TARN_LOG_INFO("t");
    tarn_log_set(saved.first, saved.second);
    EXPECT_EQ(tarn_pair(), saved);
    EXPECT_EQ(nabla_pair(), saved);
    TARN_LOG_INFO("m");
    nabla_log_internal(NABLA_LOG_LEVEL_INFO, "n");
    EXPECT_EQ(first.lines, (std::vector<std::string>{"m", "n"}));
    EXPECT_EQ(temporary.lines, std::vector<std::string>{"t"});
    tarn_log_set(nullptr, nullptr);
}

// Two callbacks, each of which must only ever see its own user data.
std::atomic<int> g_mismatches{0};
std::atomic<int> g_calls{0};
int g_data_a = 0;
int g_data_b = 0;
// Callback and user data must be read as one pair: callback_a arriving with g_data_b means that an
// old half was mixed with a new one.
void callback_a(nabla_log_level, const char *, void * ud) {
    g_calls++;
    if (ud != &g_data_a) {
        g_mismatches++;
    }
}
void callback_b(nabla_log_level, const char *, void * ud) {
    g_calls++;
    if (ud != &g_data_b) {
        g_mismatches++;
    }
}

TEST(LogCallback, ConcurrentSetAndLogNeverMixesPairs) {
    constexpr int iterations = 20000;
    tarn_log_set(callback_a, &g_data_a);   // nothing reaches the default printer
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < iterations; i++) {
                // The two setters run out of phase: at i = 0 thread 0 installs callback_a and
                // thread 1 callback_b.
                if ((i + t) % 2 == 0) {
                    tarn_log_set(callback_a, &g_data_a);
                } else {
                    tarn_log_set(callback_b, &g_data_b);
                }
            }
        });
    }
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < iterations; i++) {
                // One thread logs through the tensor library and two through the model library,
                // because each library holds a pair of its own.
                if (t == 0) {
                    nabla_log_internal(NABLA_LOG_LEVEL_INFO, "tensor %d", i);
                } else {
                    TARN_LOG_INFO("model %d", i);
                }
                nabla_log_callback cb = nullptr;
                void * ud = nullptr;
                tarn_log_get(&cb, &ud);
                // Calling the fetched pair by hand puts the getter under the same check as the
                // loggers.
                if (cb != nabla_log_callback_default) {
                    cb(NABLA_LOG_LEVEL_DEBUG, "", ud);
                }
            }
        });
    }
    for (std::thread & thread : threads) {
        thread.join();
    }
    // Resetting after the joins keeps the default printer out of the running threads.
    tarn_log_set(nullptr, nullptr);
    // Guards against a pass in which no callback ran at all.
    EXPECT_GT(g_calls.load(), 0);
    EXPECT_EQ(g_mismatches.load(), 0);
}

}   // namespace
