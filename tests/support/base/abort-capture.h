#pragma once
// Runs a callable in a forked child with its standard error captured, so that tests can check
// the exact text a fatal check prints and that the process really aborted.
#include <functional>
#include <string>

namespace tarn_test {

struct abort_result {
    bool        aborted = false;   // the child was killed by SIGABRT
    bool        exited  = false;   // the child returned normally (the callable did not abort)
    std::string err;               // everything the child wrote to stderr
};

abort_result run_expect_abort(const std::function<void()> & fn);

// True when `err` ends with the fatal report "<path>:<line>: <message>\n": a non-empty source
// path, a decimal line number and exactly this message.
bool is_fatal_report(const std::string & err, const std::string & message);

} // namespace tarn_test
