#pragma once
// Shared helpers for the CPU operation and kernel test programs.
#include "op-harness.h"

#include "nabla.h"

#include <cstdint>
#include <vector>

namespace tarn_test {

// Runs node through the graph on each thread count in turn, from the same pool contents, and
// expects the node's bytes to be identical; the pool keeps the last run's result. A difference is
// reported as `what` followed by "<n> threads".
void expect_node_same_bytes(op_ctx & oc, nabla_tensor * node, const std::vector<int> & threads,
                            const char * what = "node bytes differ with ");

// Every team size from 1 to 16, for expect_node_same_bytes.
inline std::vector<int> threads_1_to_16() {
    std::vector<int> t;
    for (int n = 1; n <= 16; ++n) {
        t.push_back(n);
    }
    return t;
}

// Byte offsets of the half-float scales in one block of t, to be given sane values after the block
// is filled with random bytes (random exponents would give infinities and NaN). Empty for the float
// types and for block types without a half-float scale.
std::vector<int> half_offsets(nabla_type t);

// A CPU graph node of op built by hand (no data): ne has up to 4 extents, srcs become src[0..].
nabla_tensor * make_node(nabla_context * ctx, nabla_op op, nabla_type type, std::vector<int64_t> ne,
                         std::vector<nabla_tensor *> srcs = {});

}   // namespace tarn_test
