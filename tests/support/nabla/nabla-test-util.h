#pragma once
// Shared helpers for the tensor library test programs: owned contexts, abort checks and log capture.
#include "nabla.h"

#include <functional>
#include <memory>
#include <string>

namespace tarn_test {

struct ctx_deleter {
    void operator()(nabla_context * ctx) const { nabla_free(ctx); }
};
using ctx_ptr = std::unique_ptr<nabla_context, ctx_deleter>;

// A computed node of a's type and shape made without the operation constructors: op over the
// sources a and b.
nabla_tensor * dup_node(nabla_context * ctx, nabla_op op, nabla_tensor * a, nabla_tensor * b = nullptr);

// Runs fn in a child process and expects it to abort with text somewhere in its standard error.
void expect_abort(const std::function<void()> & fn, const std::string & text);

// Collects the library's log text while alive; the log goes back to the default afterwards.
struct log_text_capture {
    std::string text;
    log_text_capture() { nabla_log_set(&log_text_capture::cb, this); }
    ~log_text_capture() { nabla_log_set(nullptr, nullptr); }
    log_text_capture(const log_text_capture &)             = delete;
    log_text_capture & operator=(const log_text_capture &) = delete;
    static void cb(nabla_log_level, const char * t, void * ud) { ((log_text_capture *) ud)->text += t; }
};

} // namespace tarn_test
