// Programs run for the tools: an output cap, a time-out and streamed output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a program run for a tool gave back.
struct tools_io_exec_result {
    std::string output;       // captured output, ending with "\n[output truncated]" when cut at the cap
    int exit_code = -1;       // -1 when no exit code was obtained; 99 when the run was stopped
    bool timed_out = false;   // the time-out stopped the program
    bool truncated = false;   // the output was cut at the cap (the marker is then at its end)
};

// Receives each piece of output as it arrives; false asks that the program be stopped.
using tools_io_chunk_fn = std::function<bool(const std::string &)>;
// Asked about every 100 ms, with or without output; false asks that the program be stopped. It lets
// a receiver stop a program that prints nothing.
using tools_io_alive_fn = std::function<bool()>;

extern const char * const TOOLS_IO_TRUNCATION_MARKER;

// Runs argv (the program looked up through PATH) with the server's environment less its secrets,
// in a process group of its own. stdin_data, when given, is written to the child's standard input
// before it reads end of file; without it the child reads end of file at once. Output beyond
// max_output bytes is drained and dropped. At the time-out the whole group is killed and reading
// stops, also when a program that escaped the group still holds the output open. A spawn failure
// gives the output "failed to spawn process" and exit code -1. A run stopped by on_chunk or
// keep_going ends with exit code 99.
tools_io_exec_result run_process(const std::vector<std::string> & argv, uint64_t max_output, int timeout_s,
                                 const tools_io_chunk_fn & on_chunk, bool merge_stderr, const std::string & working_dir,
                                 const std::string * stdin_data = nullptr, const tools_io_alive_fn & keep_going = {});

// Output text as the tools pass it on. This platform has no code pages: bytes that are not UTF-8
// are kept as they are.
std::string decode_process_output(std::string text);
