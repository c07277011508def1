// The rooms check of the CI run: it passes on this tree, and on a small tree laid out like this one
// it names every source file outside a room and every room the map leaves out, and nothing else.

#include "tree-check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarn_test::check_result;
using tarn_test::have_python;

// An empty `root` makes the script check the tree this test belongs to; any other value names the
// top of a tree to check instead.
check_result run_check(const std::string & root) { return tarn_test::run_tree_check("check-rooms.py", root); }

// Fixes the name passed to the shared temporary tree, so the tests here can declare one without
// arguments.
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
    // Without an interpreter the script cannot run at all, so the test is skipped and not counted
    // as a failure.
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    const check_result r = run_check("");
    EXPECT_EQ(r.status, 0) << r.output;
    // The closing phrase is looked for as well as the status, so that a script which ends with 0
    // before reaching its verdict does not pass.
    EXPECT_NE(r.output.find("every source file in a room"), std::string::npos) << r.output;
}

// One row: a file planted in the small tree, and the offender the check must print for it (empty:
// none).
struct rooms_case {
    // Printed when the row fails; it has no part in the check.
    const char * name;
    // Path below the root of the small tree, with forward slashes, as the check prints it.
    const char * path;
    // A part of the output is enough, so the wording after it may change. For an empty offender
    // the file's path must not occur in the output.
    const char * offender;
};

TEST(RoomsCheck, NamesEveryLooseFileAndUnnamedRoomAndNothingElse) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    // All rows are planted in one tree and judged by one run, so a clean path must not be part of
    // another row's report. The map decides the room rows: `speech/pipelines/` passes because the
    // row of `speech/` mentions it, `engine/slots/` is reported although `engine/` is named, and
    // `router/` is reported because its table row stands under a heading that is no room section.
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
    // An empty root has to stop the test: `run_check` would take it for this tree and judge the
    // wrong files.
    ASSERT_FALSE(t.root.empty());
    t.write("docs/map.md", k_map);
    for (const auto & c : cases) {
        t.write(c.path, "// planted\n");
    }
    const check_result r = run_check(t.root.string());
    // Status 1 is the answer for offenders found; another non-zero status would mean the script
    // itself broke.
    EXPECT_EQ(r.status, 1) << r.output;
    for (const auto & c : cases) {
        if (c.offender[0] != '\0') {
            EXPECT_NE(r.output.find(c.offender), std::string::npos) << c.name << "\n" << r.output;
        } else {
            // The path of a clean file is searched for, so any line that names the file fails the
            // row.
            EXPECT_EQ(r.output.find(c.path), std::string::npos) << c.name << "\n" << r.output;
        }
    }
}

TEST(RoomsCheck, PassesATreeWithEveryFileInANamedRoom) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available";
    }
    temp_tree t;
    ASSERT_FALSE(t.root.empty());
    t.write("docs/map.md", k_map);
    t.write("tools/mtmd/mtmd.h", "#pragma once\n");
    t.write("tools/mtmd/base/mtmd-log.cpp", "\n");
    t.write("tools/server/main.cpp", "\n");
    t.write("tools/server/engine/e.cpp", "\n");
    const check_result r = run_check(t.root.string());
    EXPECT_EQ(r.status, 0) << r.output;
    // The count covers rooms present in the tree, not those on the map: the map also names
    // `speech/` and `pipelines/`, but files were planted in `base/` and `engine/` alone. `mtmd.h`
    // and `main.cpp` lie at the top and add no room.
    EXPECT_NE(r.output.find("check-rooms: 2 rooms checked"), std::string::npos) << r.output;
}

}   // namespace
