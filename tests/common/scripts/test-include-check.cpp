// The include-direction check of the CI run: it passes on this tree, and on a small tree laid out
// like this one it names every include that points up a layer and nothing else.

#include "tree-check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarn_test::check_result;
using tarn_test::have_python;

// Runs the include check script over a source tree and judges it by exit status and printed text.
// One test checks this tree; the others plant small files in a temporary tree and pass its root to
// the same helper. Upward includes must give status 1 and a line naming file and line number,
// while clean trees must give status 0 and a summary. Each test skips itself when python3 is
// absent.
check_result run_check(const std::string & root) { return tarn_test::run_tree_check("check-includes.py", root); }

struct temp_tree : tarn_test::temp_tree {
    temp_tree() : tarn_test::temp_tree("include-check") {}
};

TEST(IncludeCheck, ThisTreeHasNoUpwardInclude) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    const check_result r = run_check("");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("none points upward"), std::string::npos) << r.output;
}

// One row: a file, its text, and whether the check must name it as an upward include.
struct include_case {
    const char * name;
    const char * path;
    const char * text;
    bool upward;
};

TEST(IncludeCheck, NamesEveryUpwardIncludeAndNothingElse) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    const std::vector<include_case> cases = {
        {"a lower room of one library reaching up", "nabla/src/base/low.h", "#include \"core/high.h\"\n", true},
        {"a higher room reaching down", "nabla/src/cpu/ops/op.cpp", "#include \"base/low.h\"\n", false},
        {"the same folder by bare name", "nabla/src/core/high.cpp", "#include \"high.h\"\n", false},
        {"a library reaching into the one above it", "src/loader/load.cpp", "#include \"chat/chat.h\"\n", true},
        {"a library reaching into the one below it", "common/chat/chat.cpp", "#include \"loader/load.h\"\n", false},
        {"rooms of one layer reaching each other", "src/memory/cache.cpp", "#include \"graph/graph.h\"\n", false},
        {"the server's engine reaching into its api", "tools/server/engine/slot.cpp", "#include \"api/route.h\"\n",
         true},
        {"the server's entry reaching into its rooms", "tools/server/main.cpp",
         "#include \"router/router.h\"\n#include \"api/route.h\"\n", false},
        {"system and unknown headers", "src/base/impl.cpp", "#include <vector>\n#include \"nowhere.h\"\n", false},
        {"an include in a comment is not an include", "nabla/src/quant/q.cpp", "// #include \"core/high.h\"\n", false},
    };
    temp_tree t;
    // An empty root would turn the run below into run_check(""), the call the first test makes for
    // this tree.
    ASSERT_FALSE(t.root.empty());
    // the headers the rows include
    for (const char * h : {"nabla/src/core/high.h", "nabla/src/base/low.h", "common/chat/chat.h", "src/loader/load.h",
                           "src/graph/graph.h", "tools/server/api/route.h", "tools/server/router/router.h"}) {
        t.write(h, "#pragma once\n");
    }
    // The rows go in after the headers because nabla/src/base/low.h is in both lists: the first
    // row must replace the plain header with its upward include, or that row would fail.
    for (const auto & c : cases) {
        t.write(c.path, c.text);
    }
    const check_result r = run_check(t.root.string());
    EXPECT_EQ(r.status, 1) << r.output;
    for (const auto & c : cases) {
        // For the loader row this looks for "src/loader/load.cpp:1: includes".
        const bool named = r.output.find(std::string(c.path) + ":1: includes") != std::string::npos;
        EXPECT_EQ(named, c.upward) << c.name << "\n" << r.output;
    }
}

TEST(IncludeCheck, PassesATreeWithOnlyDownwardIncludes) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    temp_tree t;
    ASSERT_FALSE(t.root.empty());
    t.write("nabla/src/base/low.h", "#pragma once\n");
    t.write("nabla/src/core/high.cpp", "#include \"base/low.h\"\n");
    t.write("tools/server/http/listen.h", "#pragma once\n");
    t.write("tools/server/router/router.cpp", "#include \"http/listen.h\"\n");
    const check_result r = run_check(t.root.string());
    EXPECT_EQ(r.status, 0) << r.output;
    // Two of the four files hold one include each, hence 2. The count shows that the pass came
    // from includes actually read.
    EXPECT_NE(r.output.find("2 includes checked"), std::string::npos) << r.output;
}

}   // namespace
