// Programs run for the tools, against the child-process helper and the shell.
#include "api/server-tools-process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef SUBPROCESS_HELPER_BIN
#error "SUBPROCESS_HELPER_BIN must name the helper program"
#endif

namespace {

// The build stops without SUBPROCESS_HELPER_BIN, so the path is a compile-time value. Rows put it
// first in argv and follow it with the helper's own commands, which run in order: "out hi exit 3"
// prints hi and then exits with 3.
const std::string helper = SUBPROCESS_HELPER_BIN;
// Comes on top of the cap and isn't counted in it: 200001 bytes against a cap of 200000 give
// 200000 letters plus these 19 bytes.
const std::string marker = "\n[output truncated]";

// What the helper's "bytes N" writes.
std::string letters(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        // Index 25 is z and index 26 is a again. A moving pattern lets a comparison notice pieces
        // that arrive in the wrong order, which a run of one repeated character would hide.
        s[i] = (char) ('a' + i % 26);
    }
    return s;
}

// With none the run gets an empty callback. With refuse the callback answers false from its first
// piece on, and the run is expected to end with exit code 99 although no time-out passed.
enum class chunk_answer {
    none,
    accept,
    refuse
};

// Rows are filled by position, so a field added or moved here has to be added or moved in every
// row of the table.
struct run_case {
    const char * name;
    std::vector<std::string> argv;
    uint64_t max_output;
    int timeout_s;
    chunk_answer chunks;
    const char * stdin_data;   // null: none
    // A length above 0 with null stdin_data still means input: the loop then generates
    // letters(stdin_len). Only null together with 0 hands run_process a null pointer.
    size_t stdin_len;
    std::string output;
    // The program's own code, or -1 when it could not be started, or 99 when the run was ended by
    // a time-out or a refusing callback.
    int exit_code;
    bool timed_out;
    bool truncated;
    double max_seconds;   // the run must return within this; a missed stop or time-out takes the 30 s sleep
};

}   // namespace

TEST(RunProcess, Cases) {
    // Holds a zero byte, so its length travels separately: sizeof is 19 with the terminator, and
    // 18 bytes are sent. Anything that measured it as a C string would stop after "first".
    static const char input[] = "first\0second\nthird";
    // Some rows depend on their sizes. The large stdin is 1 MiB, more than a pipe normally holds,
    // so input and output must move in turns or cat and the run would block each other. In the
    // background row the shell exits at once, but its sleep keeps the output pipe open, and the
    // run is expected to last until the time-out. The refusing row has a time-out of 20 s against
    // a bound of 10 s, so the time-out can't stand in for the refusal.
    const std::vector<run_case> cases = {
        {"missing program",
         {"/nonexistent/tarn-no-such-program"},
         100,
         5,
         chunk_answer::accept,
         nullptr,
         0,
         "failed to spawn process",
         -1,
         false,
         false,
         5},
        {"exit code",
         {helper, "out", "hi", "exit", "3"},
         100,
         5,
         chunk_answer::accept,
         nullptr,
         0,
         "hi\n",
         3,
         false,
         false,
         5},
        {"exactly the cap",
         {helper, "bytes", "200000"},
         200000,
         5,
         chunk_answer::accept,
         nullptr,
         0,
         letters(200000),
         0,
         false,
         false,
         5},
        {"one byte over the cap",
         {helper, "bytes", "200001"},
         200000,
         5,
         chunk_answer::accept,
         nullptr,
         0,
         letters(200000) + marker,
         0,
         false,
         true,
         5},
        {"cap 0 with output",
         {helper, "bytes", "10"},
         0,
         5,
         chunk_answer::accept,
         nullptr,
         0,
         marker,
         0,
         false,
         true,
         5},
        {"no cap",
         {helper, "bytes", "300000"},
         UINT64_MAX,
         5,
         chunk_answer::accept,
         nullptr,
         0,
         letters(300000),
         0,
         false,
         false,
         5},
        {"cap 0 without output", {helper, "exit", "0"}, 0, 5, chunk_answer::accept, nullptr, 0, "", 0, false, false, 5},
        {"time-out 0", {helper, "sleep", "30000"}, 100, 0, chunk_answer::accept, nullptr, 0, "", 99, true, false, 10},
        {"past the time-out",
         {helper, "out", "before", "sleep", "30000"},
         100,
         1,
         chunk_answer::accept,
         nullptr,
         0,
         "before\n",
         99,
         true,
         false,
         10},
        {"callback refuses",
         {helper, "out", "x", "sleep", "30000"},
         100,
         20,
         chunk_answer::refuse,
         nullptr,
         0,
         "x\n",
         99,
         false,
         false,
         10},
        {"stdin then end of file",
         {helper, "echo", "out", "eof"},
         100,
         5,
         chunk_answer::none,
         input,
         sizeof(input) - 1,
         std::string(input, sizeof(input) - 1) + "eof\n",
         0,
         false,
         false,
         5},
        {"no stdin: end of file at once",
         {helper, "echo", "out", "eof"},
         100,
         5,
         chunk_answer::none,
         nullptr,
         0,
         "eof\n",
         0,
         false,
         false,
         5},
        {"large stdin while output flows",
         {"/bin/sh", "-c", "cat; printf end"},
         1 << 21,
         10,
         chunk_answer::none,
         nullptr,
         1 << 20,
         letters(1 << 20) + "end",
         0,
         false,
         false,
         10},
        {"background program past the time-out",
         {"/bin/sh", "-c", "sleep 30 & echo x"},
         100,
         1,
         chunk_answer::accept,
         nullptr,
         0,
         "x\n",
         99,
         true,
         false,
         10},
        {"stderr merged",
         {helper, "err", "oops"},
         100,
         5,
         chunk_answer::none,
         nullptr,
         0,
         "oops\n",
         0,
         false,
         false,
         5},
        {"bytes that are not UTF-8 are kept",
         {"/bin/sh", "-c", "printf '\\377\\376ok'"},
         100,
         5,
         chunk_answer::accept,
         nullptr,
         0,
         "\xff\xfeok",
         0,
         false,
         false,
         5},
    };
    for (const run_case & c : cases) {
        SCOPED_TRACE(c.name);
        std::string chunks;
        size_t calls = 0;
        tools_io_chunk_fn on_chunk;
        if (c.chunks != chunk_answer::none) {
            // The piece is stored before the answer is given, so a refused piece still counts as
            // seen: the refusing row expects "x\n" both here and in the output.
            on_chunk = [&](const std::string & piece) {
                ++calls;
                chunks += piece;
                return c.chunks == chunk_answer::accept;
            };
        }
        std::string stdin_text;
        if (c.stdin_data) {
            // The explicit length keeps the zero byte inside the input.
            stdin_text.assign(c.stdin_data, c.stdin_len);
        } else if (c.stdin_len > 0) {
            stdin_text = letters(c.stdin_len);
        }
        const auto t0 = std::chrono::steady_clock::now();
        // The true merges stderr into the output and the empty string names no working directory.
        // The text behind the stdin pointer belongs to this loop round and outlives the run.
        const tools_io_exec_result r = run_process(c.argv, c.max_output, c.timeout_s, on_chunk, true, "",
                                                   stdin_text.empty() ? nullptr : &stdin_text);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.truncated, c.truncated);
        EXPECT_LT(took, c.max_seconds);
        if (c.chunks != chunk_answer::none) {
            // the callback saw the captured bytes, without the marker
            const std::string captured = c.truncated ? c.output.substr(0, c.output.size() - marker.size()) : c.output;
            // After a failed start the output is a message from run_process and not from the
            // program, so the callback must not have received it.
            EXPECT_EQ(chunks, c.exit_code == -1 ? "" : captured);
            // Checks that no empty piece is delivered. With cap 0 and 10 bytes written, the output
            // is the marker alone, captured is empty, and the callback must stay uncalled.
            if (captured.empty() || c.exit_code == -1) {
                EXPECT_EQ(calls, 0u);
            }
        }
    }
}

TEST(RunProcess, StderrKeptApartIsNotCaptured) {
    // The fifth argument is false here, so the line on stderr must not appear in the output, while
    // the "stderr merged" row passes true and expects it.
    const tools_io_exec_result r = run_process({helper, "err", "hidden", "out", "shown"}, 100, 5, {}, false, "");
    EXPECT_EQ(r.output, "shown\n");
    EXPECT_EQ(r.exit_code, 0);
}

// A character split between two reads reaches the callback whole.
TEST(RunProcess, ChunksHoldWholeCharacters) {
    std::vector<std::string> pieces;
    // The shell writes a and the first two bytes of the three-byte euro sign, pauses so that they
    // are read on their own, then writes the last byte and b. The two bytes have to be held back
    // until the third arrives.
    const tools_io_exec_result r = run_process(
        {"/bin/sh", "-c", "printf 'a\\342\\202'; sleep 0.3; printf '\\254b'"}, 100, 5,
        [&](const std::string & p) {
            pieces.push_back(p);
            return true;
        },
        true, "");
    // The literal is split because a hex escape takes as many hex digits as follow it, and b is
    // one: "\xacb" would be a single escape.
    EXPECT_EQ(r.output, "a\xe2\x82\xac"
                        "b");
    // Stops the test on a wrong count, since the next lines index the vector. Two pieces also show
    // that the finished a was not held back with the incomplete character.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "a");
    EXPECT_EQ(pieces[1], "\xe2\x82\xac"
                         "b");
}

TEST(RunProcess, WorkingDirectoryAndNoSecrets) {
    setenv("TARN_TEST_API_KEY", "secret-value", 1);
    // The plain variable is the counter-check: without it a child with an empty environment would
    // pass as well.
    setenv("TARN_TEST_PLAIN", "plain-value", 1);
    const tools_io_exec_result r = run_process({helper, "cwd", "env"}, 1 << 20, 5, {}, true, "/tmp");
    // Both variables are set in the test process itself, so they are removed before the checks and
    // don't leak into later tests.
    unsetenv("TARN_TEST_API_KEY");
    unsetenv("TARN_TEST_PLAIN");
    EXPECT_EQ(r.output.substr(0, 5), "/tmp\n");
    EXPECT_NE(r.output.find("TARN_TEST_PLAIN=plain-value"), std::string::npos);
    // Looks for the value and not the name, so the value turning up under another name fails too.
    EXPECT_EQ(r.output.find("secret-value"), std::string::npos);

    // A working directory that can't be entered is reported just like a missing program.
    const tools_io_exec_result missing = run_process({helper, "cwd"}, 100, 5, {}, true, "/nonexistent/tarn-dir");
    EXPECT_EQ(missing.output, "failed to spawn process");
    EXPECT_EQ(missing.exit_code, -1);
}

// A run asks keep_going while the program is silent too, and a false answer stops it.
TEST(RunProcess, KeepGoingStopsASilentProgram) {
    struct row {
        const char * what;
        std::vector<std::string> argv;
        double stop_after_s;   // keep_going answers false from then on; negative: never
        int exit_code;
        std::string output;
        double max_seconds;
    };
    // The exec makes the sleep take the shell's place, so the process that has to be stopped is
    // the one run_process started.
    const std::vector<row> rows = {
        {"silent program stopped", {"/bin/sh", "-c", "printf early; exec sleep 30"}, 0.3, 99, "early", 10},
        {"never asked to stop", {"/bin/sh", "-c", "sleep 0.3; printf done"}, -1, 0, "done", 5},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const auto t0 = std::chrono::steady_clock::now();
        size_t asked = 0;
        const tools_io_alive_fn keep_going = [&] {
            ++asked;
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // The negative test comes first, so a row with -1 answers true however long it runs.
            return r.stop_after_s < 0 || s < r.stop_after_s;
        };
        // The time-out of 30 s lies above both rows' bounds of 10 s and 5 s, so a run that ended
        // only through it would fail the timing check.
        const tools_io_exec_result res = run_process(r.argv, 100, 30, {}, true, "", nullptr, keep_going);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(res.exit_code, r.exit_code);
        EXPECT_EQ(res.output, r.output);
        // A stop through keep_going shares exit code 99 with a time-out; this flag tells them
        // apart.
        EXPECT_FALSE(res.timed_out);
        EXPECT_LT(took, r.max_seconds);
        EXPECT_GE(asked, 2u);   // about every 100 ms
    }
}
