/*
 * Builds graph nodes by hand and checks that a callback aborts with a given text.
 */
#include "nabla-test-util.h"

#include "abort-capture.h"

#include <gtest/gtest.h>

namespace tarn_test {

nabla_tensor * dup_node(nabla_context * ctx, nabla_op op, nabla_tensor * a, nabla_tensor * b) {
    nabla_tensor * t = nabla_dup_tensor(ctx, a);
    t->op = op;
    t->src[0] = a;
    t->src[1] = b;
    return t;
}

void expect_abort(const std::function<void()> & fn, const std::string & text) {
    abort_result r = run_expect_abort(fn);
    // EXPECT macros do not stop the test, so the text check runs even without an abort.
    EXPECT_TRUE(r.aborted) << "expected an abort with: " << text;
    EXPECT_NE(r.err.find(text), std::string::npos) << "stderr was: " << r.err;
}

} // namespace tarn_test
