/*
 * Helpers for operator tests: one builds a bare graph node, one runs a node at several thread
 * counts and compares the output bytes, and one gives byte offsets by tensor type.
 */
#include "cpu-test-util.h"

#include <gtest/gtest.h>

namespace tarn_test {

void expect_node_same_bytes(op_ctx & oc, nabla_tensor * node, const std::vector<int> & threads, const char * what) {
    const std::vector<uint8_t> initial = oc.save();
    std::vector<uint8_t> first;
    for (int n : threads) {
        // Every run starts from the same saved bytes, so nothing an earlier run wrote can leak
        // into the next.
        oc.restore(initial);
        run_graph(node, n);
        std::vector<uint8_t> now = read_bytes(node);
        // The first thread count sets the reference for the later ones, so a list of one compares
        // nothing.
        if (first.empty()) {
            first = now;
        } else {
            EXPECT_TRUE(first == now) << what << n << " threads";
        }
    }
}

std::vector<int> half_offsets(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_1: case NABLA_TYPE_Q5_1: case NABLA_TYPE_Q4_K: case NABLA_TYPE_Q5_K: return {0, 2};
        case NABLA_TYPE_Q2_K:  return {80, 82};
        case NABLA_TYPE_Q3_K:  return {108};
        case NABLA_TYPE_Q6_K:  return {208};
        case NABLA_TYPE_TQ1_0: return {52};
        case NABLA_TYPE_TQ2_0: return {64};
        case NABLA_TYPE_IQ1_M: case NABLA_TYPE_MXFP4: case NABLA_TYPE_NVFP4: case NABLA_TYPE_F8_E4M3:
        case NABLA_TYPE_F32: case NABLA_TYPE_F16: case NABLA_TYPE_BF16:
            return {};
        // An unlisted type gets offset 0, so a type laid out differently needs its own case.
        default: return {0};
    }
}

nabla_tensor * make_node(nabla_context * ctx, nabla_op op, nabla_type type, std::vector<int64_t> ne,
                         std::vector<nabla_tensor *> srcs) {
    // Pads missing dimensions with 1, so {8, 3} becomes {8, 3, 1, 1}; entries past the fourth are
    // dropped.
    ne.resize(4, 1);
    nabla_tensor * t = nabla_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    // Op and sources are set by hand, so the caller must supply a type and shape that fit them.
    t->op = op;
    for (size_t i = 0; i < srcs.size(); i++) {
        t->src[i] = srcs[i];
    }
    return t;
}

} // namespace tarn_test
