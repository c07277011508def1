// The rooms check of the CI run: it passes on this tree, and on a small tree laid out like this one
// it names every source file outside a room, every room the map leaves out and every folder of more
// than 60 source files (generated instance units aside), and nothing else.

#include "tree-check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarn_test::check_result;
using tarn_test::have_python;

// Runs the rooms check script over a source tree and compares its exit status and printed
// offenders with what was planted. Two tables drive the tests: one plants single files to try the
// room rules against a map, the other plants whole folders to try the limit on source files. Each
// tree needs its docs/map.md written before the run, since the map decides which rooms count as
// named. The folder table serves twice, once whole for the failing run and once without its
// crowded rows for the passing one.
check_result run_check(const std::string & root) { return tarn_test::run_tree_check("check-rooms.py", root); }

struct temp_tree : tarn_test::temp_tree {
    temp_tree() : tarn_test::temp_tree("rooms-check") {}
};

// A map naming the rooms of the small trees below.
const char * k_map = "# Map\n\n"
                     "### Multimodal library rooms (`tools/mtmd/`)\n\n"
                     "| room | holds |\n| --- | --- |\n"
                     "| `base/` | logs |\n"
                     "| `speech/` | states; its pipelines in `pipelines/` |\n\n"
                     "### Server rooms (`tools/server/`)\n\n"
                     "| room | holds |\n| --- | --- |\n"
                     "| `engine/` | the engine |\n"
                     "| `main.cpp` | the entry |\n\n"
                     "## Elsewhere\n\n"
                     "| `router/` | a table outside the room sections names no room |\n";

TEST(RoomsCheck, ThisTreeHasEveryFileInARoomOnTheMap) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    const check_result r = run_check("");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("every source file in a room"), std::string::npos) << r.output;
}

// One row: a file planted in the small tree, and the offender the check must print for it (empty:
// none).
struct rooms_case {
    const char * name;
    const char * path;
    // Text searched for in the output. For an unnamed room it names the folder and not the file:
    // video/v.cpp expects "tools/mtmd/video/: a room". When empty, the file's path must not occur
    // in the output at all.
    const char * offender;
};

TEST(RoomsCheck, NamesEveryLooseFileAndUnnamedRoomAndNothingElse) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    // The rows share one tree and one run, so a path expected to be absent must not be part of
    // another row's offender text.
    const std::vector<rooms_case> cases = {
        {"a loose source file at a library's top", "tools/mtmd/mtmd-loose.cpp",
         "tools/mtmd/mtmd-loose.cpp: a source file outside every room"},
        {"a loose header at a library's top", "tools/server/server-loose.h",
         "tools/server/server-loose.h: a source file outside every room"},
        {"a public header at the top", "tools/mtmd/mtmd.h", ""},
        {"the program's main.cpp at the top", "tools/server/main.cpp", ""},
        {"a file in a room the map names", "tools/mtmd/base/mtmd-log.cpp", ""},
        {"a file in a room inside a room, named in the room's row", "tools/mtmd/speech/pipelines/p.cpp", ""},
        {"a file in a room the map leaves out", "tools/mtmd/video/v.cpp", "tools/mtmd/video/: a room"},
        {"a room named only outside the room sections", "tools/server/router/r.cpp", "tools/server/router/: a room"},
        {"a room nested in a named room but not named itself", "tools/server/engine/slots/s.cpp",
         "tools/server/engine/slots/: a room"},
        {"a file that is no source file", "tools/mtmd/notes.txt", ""},
    };
    temp_tree t;
    ASSERT_FALSE(t.root.empty());
    t.write("docs/map.md", k_map);
    for (const auto & c : cases) {
        t.write(c.path, "// planted\n");
    }
    const check_result r = run_check(t.root.string());
    // One offender is enough for status 1, so the status says nothing about single rows; the loop
    // below tells them apart.
    EXPECT_EQ(r.status, 1) << r.output;
    for (const auto & c : cases) {
        if (c.offender[0] != '\0') {
            EXPECT_NE(r.output.find(c.offender), std::string::npos) << c.name << "\n" << r.output;
        } else {
            EXPECT_EQ(r.output.find(c.path), std::string::npos) << c.name << "\n" << r.output;
        }
    }
}

// One row: a folder planted with `count` files of a suffix, and whether the check must name it as
// holding too many source files. The row's folders sit outside the libraries' rooms (or in a room
// the map below names), so that a row speaks only to the folder rule.
struct folder_case {
    const char * name;
    const char * folder;
    // Files planted directly in the folder. The rows use 60 and 61 to pin both sides of the limit:
    // 60 passes, 61 is too many.
    int count;
    const char * suffix;
    bool crowded;
};

// The map has to name the template-instances room, because that row lies inside a library. Without
// the entry the folder could be reported as an unnamed room, which would upset both the offender
// count and the passing run.
const char * k_folder_map = "# Map\n\n"
                            "### Tensor library rooms (`nabla/src/`)\n\n"
                            "| room | holds |\n| --- | --- |\n"
                            "| `cuda/template-instances/` | generated units |\n";

// The last two rows work as a pair: tests/mtmd and its speech room hold 40 files each, so a count
// that included subfolders would reach 80 and wrongly report the outer folder. Keep both at 60 or
// below, with a sum above 60.
const std::vector<folder_case> k_folder_cases = {
    {"a test folder of 61 sources", "tests/server", 61, ".cpp", true},
    {"a benchmark folder of 61 headers", "bench/models", 61, ".h", true},
    {"a folder of 61 device units", "tests/kernels", 61, ".cu", true},
    {"a folder of 61 included fragments", "tools/convert", 61, ".inc", true},
    {"a folder of exactly 60 sources", "tests/common", 60, ".cpp", false},
    {"61 generated instance units", "nabla/src/cuda/template-instances", 61, ".cu", false},
    {"61 files that are no source files", "tests/fuzz/corpus/fuzz-peg", 61, ".txt", false},
    {"61 sources in a build tree", "build/tests/generated", 61, ".cpp", false},
    {"61 sources under a hidden folder", ".cache/units", 61, ".cpp", false},
    {"40 sources in a folder (a room inside it holds 40 more)", "tests/mtmd", 40, ".cpp", false},
    {"40 sources in a room inside a folder of 40", "tests/mtmd/speech", 40, ".cpp", false},
};

// Writes the map, then fills each row's folder with numbered files. Both folder tests call it, so
// their trees differ only in the rows passed in.
void plant_folders(const temp_tree & t, const std::vector<folder_case> & cases) {
    t.write("docs/map.md", k_folder_map);
    // CMake leaves a file of this name at the top of a build directory, so build/ looks like a
    // real build tree for the row planted beneath it.
    t.write("build/CMakeCache.txt", "# a build tree\n");
    for (const auto & c : cases) {
        for (int i = 0; i < c.count; ++i) {
            // A count of 61 gives f0 to f60, each with the row's suffix.
            t.write(std::string(c.folder) + "/f" + std::to_string(i) + c.suffix, "// planted\n");
        }
    }
}

TEST(RoomsCheck, NamesEveryFolderOverSixtySourceFilesAndNothingElse) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    temp_tree t;
    ASSERT_FALSE(t.root.empty());
    plant_folders(t, k_folder_cases);
    const check_result r = run_check(t.root.string());
    EXPECT_EQ(r.status, 1) << r.output;
    int n_crowded = 0;
    for (const auto & c : k_folder_cases) {
        // For the first row this is "tests/server/: 61 source files, over the 60 a folder may
        // hold".
        const std::string line =
            std::string(c.folder) + "/: " + std::to_string(c.count) + " source files, over the 60 a folder may hold";
        if (c.crowded) {
            ++n_crowded;
            EXPECT_NE(r.output.find(line), std::string::npos) << c.name << "\n" << r.output;
        } else {
            // The closing "/:" ties the search to this exact folder: "tests/mtmd/:" does not match
            // a line about "tests/mtmd/speech/:".
            EXPECT_EQ(r.output.find(std::string(c.folder) + "/:"), std::string::npos) << c.name << "\n" << r.output;
        }
    }
    // Four rows are crowded, so the summary must say 4 offenders. This ties the total to the table
    // and catches extra reports that no row looks for, such as one from the room rule.
    EXPECT_NE(r.output.find(std::to_string(n_crowded) + " offenders"), std::string::npos) << r.output;
}

TEST(RoomsCheck, PassesATreeWhoseFoldersHoldSixtySourceFilesAtMost) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    // Crowded rows are dropped because a single one would turn the status to 1. The seven left
    // include the 60-file folder and the 61-file exceptions.
    std::vector<folder_case> passing;
    for (const auto & c : k_folder_cases) {
        if (!c.crowded) {
            passing.push_back(c);
        }
    }
    temp_tree t;
    ASSERT_FALSE(t.root.empty());
    plant_folders(t, passing);
    const check_result r = run_check(t.root.string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("no folder of"), std::string::npos) << r.output;
}

TEST(RoomsCheck, PassesATreeWithEveryFileInANamedRoom) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    temp_tree t;
    ASSERT_FALSE(t.root.empty());
    // The map also names speech/ and its pipelines/, which this tree does not plant; a named room
    // without a folder must not fail the check.
    t.write("docs/map.md", k_map);
    t.write("tools/mtmd/mtmd.h", "#pragma once\n");
    t.write("tools/mtmd/base/mtmd-log.cpp", "\n");
    t.write("tools/server/main.cpp", "\n");
    t.write("tools/server/engine/e.cpp", "\n");
    const check_result r = run_check(t.root.string());
    EXPECT_EQ(r.status, 0) << r.output;
    // Only base/ and engine/ are planted as rooms, hence 2; mtmd.h and main.cpp sit at their
    // library's top and add none.
    EXPECT_NE(r.output.find("check-rooms: 2 rooms checked"), std::string::npos) << r.output;
}

}   // namespace
