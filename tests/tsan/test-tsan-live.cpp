// The ThreadSanitizer build is live: a child with a planted race (an unguarded counter shared by
// a slot loop and an HTTP thread) is reported, and every library of the stack was compiled with
// the race detector's instrumentation. A build that silently lost its flags fails here instead of
// passing every other test without checking a thing.
#include "child-run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(TsanLive, PlantedRaceIsReported) {
    // the report goes to the child's standard error whatever the suite's own options say
    const auto r = tarn_test::run_child(TSAN_RACE_CHILD_BIN, {}, {{"TSAN_OPTIONS", "exitcode=66"}});
    EXPECT_EQ(r.exit_code, 66) << r.err;
    EXPECT_NE(r.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << r.err;
    // the report names the racing function, so the child itself was instrumented, not only linked
    EXPECT_NE(r.err.find("bump"), std::string::npos) << r.err;
}

// Every instrumented function calls the race detector on entry: an instrumented library names
// __tsan_func_entry among its symbols.
TEST(TsanLive, LibrariesAreInstrumented) {
    for (const char * path : {TSAN_LIBRARY_FILES}) {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good()) << path;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(bytes.find("__tsan_func_entry"), std::string::npos) << path << " is not instrumented";
    }
}

}   // namespace
