#pragma once
// A fatal stop a routing decision names instead of taking it: the planners return it, so the
// support answer can decline the node and tests can read it; the dispatch makes the stop.

struct nabla_cuda_fattn_stop {
    const char * file;   // null: no stop
    int line;
    const char * text;   // the assertion text, or the bare message when !assertion
    bool assertion;
};

// Aborts with the stop's report: "NABLA_ASSERT(<text>) failed" or the bare text.
[[noreturn]] void nabla_cuda_fattn_stop_now(const nabla_cuda_fattn_stop & s);
