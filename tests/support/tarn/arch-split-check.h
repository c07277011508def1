#pragma once
// Checks shared by the architecture tests (they need GoogleTest, which the fixture header does not).
#include "arch-fixtures/arch-fixture-base.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarn_test {

// The batch-split check of the causal decoders: `tokens` decoded in one micro-batch, as 3 + the
// rest and token by token, each in a fresh context, give rows equal within tol. Returns the
// one-batch rows (empty when a decode failed, which fails the test too).
inline std::vector<std::vector<float>> expect_split_invariant(tarn_model * model, const std::vector<int32_t> & tokens,
                                                              size_t n_vocab, double tol = 1e-4) {
    const size_t n = tokens.size();
    const std::vector<size_t> splits[3] = {{n}, {3, n - 3}, std::vector<size_t>(n, 1)};
    std::vector<std::vector<float>> runs[3];
    for (int k = 0; k < 3; k++) {
        arch_context_ptr ctx = make_arch_context(model);
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) {
            return {};
        }
        runs[k] = decode_rows(ctx.get(), tokens, {}, splits[k], n_vocab);
        EXPECT_EQ(runs[k].size(), n) << "split " << k;
        if (runs[k].size() != n) {
            return {};
        }
    }
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), tol);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), tol);
    return runs[0];
}

}   // namespace tarn_test
