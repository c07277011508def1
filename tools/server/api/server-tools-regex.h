// The line matcher of grep_search: an ECMAScript-style expression over bytes, compiled once per
// call, with a bound on the work of one line so that a catastrophic expression answers instead of
// holding a worker.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class tools_regex {
public:
    enum result {
        MATCH,
        NO_MATCH,
        LIMIT,
        FAILED
    };

    // use_jit false keeps to the interpreter (the tests compare the two)
    tools_regex(const std::string & pattern, bool ignore_case, bool use_jit = true);
    ~tools_regex();
    tools_regex(const tools_regex &) = delete;
    tools_regex & operator=(const tools_regex &) = delete;

    // The compile error's description; empty when the expression compiled.
    const std::string & error() const { return error_; }
    // Whether the expression matches anywhere in the bytes, the bytes being the whole subject.
    result search(const char * data, size_t size);
    // Whether searches start in compiled machine code (they fall back to the interpreter per line).
    bool uses_jit() const;

    // Steps one search may take before it answers LIMIT.
    static constexpr uint32_t MATCH_LIMIT = 1000000;
    // Interpreter memory one search may hold, in KiB.
    static constexpr uint32_t HEAP_LIMIT_KIB = 262144;

private:
    struct state;
    std::unique_ptr<state> s_;
    std::string error_;
};
