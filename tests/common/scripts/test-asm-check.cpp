// The inline-PTX check of the CI run: it passes on this tree, and on a small tree laid out like
// this one it names every asm statement of the CUDA backend outside its instruction room, at its
// line, and nothing else.

#include "outside-programs.h"
#include "tree-check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarn_test::check_result;

// Only the script name is fixed here; each test picks the root and judges the exit status and the
// text itself.
check_result run_check(const std::string & root) { return tarn_test::run_tree_check("check-asm.py", root); }

TEST(AsmCheck, ThisTreeKeepsInlinePtxInItsRoom) {
    TARN_REQUIRE_PROGRAM("python3");
    const check_result r = run_check("");
    EXPECT_EQ(r.status, 0) << r.output;
    // The verdict text is required besides status 0, so a run that exits cleanly without printing
    // it still fails.
    EXPECT_NE(r.output.find("inline PTX only in nabla/src/cuda/ptx/"), std::string::npos) << r.output;
}

// One row: a file, its text, and the line the check must name (0: the file is not named).
struct asm_case {
    // Used only in the failure message, to tell which row broke.
    const char * name;
    const char * path;
    const char * text;
    // Counted from 1 over the newlines in text. In the block comment row the comment ends on the
    // third line, so a check that dropped comments together with their newlines would report 1
    // instead of 3.
    int line;
};

TEST(AsmCheck, NamesEveryStatementOutsideTheRoomAndNothingElse) {
    TARN_REQUIRE_PROGRAM("python3");
    const std::vector<asm_case> cases = {
        {"a volatile statement in a kernel header", "nabla/src/cuda/ops/wait.cuh",
         "#pragma once\n\n__device__ void w() { asm volatile(\"griddepcontrol.wait;\" ::: \"memory\"); }\n", 3},
        {"a plain statement in a family's unit", "nabla/src/cuda/mmq/k.cu",
         "__device__ int z() {\n    int x;\n    asm(\"mov.u32 %0, 0;\" : \"=r\"(x));\n    return x;\n}\n", 3},
        {"the compiler's spelling", "nabla/src/cuda/fattn/f.cuh", "__asm__ __volatile__(\"trap;\");\n", 1},
        {"a space before the parenthesis", "nabla/src/cuda/mmv/v.cuh", "\n\nasm (\"exit;\");\n", 3},
        {"after a block comment of several lines", "nabla/src/cuda/core/c.cuh", "/* one\n two\n*/ asm(\"exit;\");\n",
         3},
        {"the instruction room itself", "nabla/src/cuda/ptx/cuda-ptx-wait.cuh",
         "__device__ void w() { asm volatile(\"griddepcontrol.wait;\" ::: \"memory\"); }\n", 0},
        {"comments that name the statement", "nabla/src/cuda/ops/doc.h",
         "// asm(\"exit;\") is not allowed here\n/* nor asm volatile(\"trap;\") */\n", 0},
        {"a name that ends in asm", "nabla/src/cuda/ops/spasm.h", "int spasm(int x);\nint nabla_asm(int x);\n", 0},
        {"inline assembly outside the CUDA backend", "nabla/src/cpu/vec/x86.cpp",
         "void f() { asm volatile(\"pause\"); }\n", 0},
    };
    tarn_test::temp_tree t("asm-check");
    // Stops before any write, since an empty root would also hand run_check the same argument as
    // the test of this tree.
    ASSERT_FALSE(t.root.empty());
    // All rows share one tree and one run, so every row needs its own path for its findings to be
    // told apart.
    for (const auto & c : cases) {
        t.write(c.path, c.text);
    }
    const check_result r = run_check(t.root.string());
    // Status 1 does not say which files were named; the loop below settles that row by row.
    EXPECT_EQ(r.status, 1) << r.output;
    for (const auto & c : cases) {
        const std::string at = std::string(c.path) + ":";
        // A row with 0 searches for the bare path and colon, so a finding at any line fails it.
        // Otherwise the line is part of the search, as in "nabla/src/cuda/mmq/k.cu:3: inline PTX",
        // and the colon after the number keeps 3 from matching 30.
        const std::string named = c.line == 0 ? at : at + std::to_string(c.line) + ": inline PTX";
        EXPECT_EQ(r.output.find(named) != std::string::npos, c.line != 0) << c.name << "\n" << r.output;
    }
}

TEST(AsmCheck, PassesABackendWithoutInlinePtxOutsideTheRoom) {
    TARN_REQUIRE_PROGRAM("python3");
    tarn_test::temp_tree t("asm-check");
    ASSERT_FALSE(t.root.empty());
    t.write("nabla/src/cuda/ptx/cuda-ptx-exit.cuh", "__device__ void e() { asm volatile(\"exit;\"); }\n");
    t.write("nabla/src/cuda/ops/k.cu", "#include \"ptx/cuda-ptx-exit.cuh\"\n__global__ void k() { e(); }\n");
    const check_result r = run_check(t.root.string());
    EXPECT_EQ(r.status, 0) << r.output;
    // Two files are written but 1 is expected, as the count leaves out the one in the room.
    EXPECT_NE(r.output.find("check-asm: 1 files checked"), std::string::npos) << r.output;
}

}   // namespace
