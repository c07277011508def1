// The quantized tile products of the k-quant types on the emulator against the CPU backend: both
// launches of every type, wider q4_K tiles and expert products, and the gate-fused tiles of q4_K,
// q5_K and q6_K.
#include "mmq-test.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using emu_mmq::mmq_case;
using emu_mmq::routing;

// Puts the k-quant types through two paths of the shared runner: the parameterized suite gives
// each type to run_type as its own test, while the plain tests list single mmq_case rows that
// run_cases passes to run_case one after another.
class CudaEmuMmqK : public testing::TestWithParam<nabla_type> {};

TEST_P(CudaEmuMmqK, CheckedAndUncheckedTiles) { emu_mmq::run_type(GetParam()); }

// The generator names each instance after its type, so a failure or a filter shows which one ran.
// GoogleTest accepts only unique names made of letters, digits and underscores, which an added
// type must also satisfy.
INSTANTIATE_TEST_SUITE_P(Types, CudaEmuMmqK,
                         testing::Values(NABLA_TYPE_Q2_K, NABLA_TYPE_Q3_K, NABLA_TYPE_Q4_K, NABLA_TYPE_Q5_K,
                                         NABLA_TYPE_Q6_K),
                         [](const testing::TestParamInfo<nabla_type> & i) { return nabla_type_name(i.param); });

constexpr nabla_type Q4_K = NABLA_TYPE_Q4_K, Q5_K = NABLA_TYPE_Q5_K, Q6_K = NABLA_TYPE_Q6_K;

// Rows run in list order inside one test. A fatal assertion returns only from the function that
// raised it, so later rows still run.
void run_cases(const std::vector<mmq_case> & cases) {
    for (const mmq_case & r : cases) {
        emu_mmq::run_case(r);
    }
}

TEST(CudaEmuMmqK, WiderTiles) {
    run_cases({
        {"wide checked tiles, two row tiles", Q4_K, 512, 200, 50, 1, 1, 0, 0, false, routing::spread, false, 64, true,
         0, 0, 1},
        {"a wider plain tile", Q4_K, 512, 128, 30, 1, 1, 0, 0, false, routing::spread, false, 32, false, 1},
    });
}

TEST(CudaEmuMmqK, Experts) {
    run_cases({
        {"experts, one token each", Q4_K, 256, 128, 4, 0, 1, 16, 4, false, routing::one_each, false, 8, false, -1, 0,
         2},
        {"experts, slots repeated", Q4_K, 512, 70, 5, 0, 1, 6, 3, false, routing::repeats, false, 8, true, -1},
    });
}

TEST(CudaEmuMmqK, FusedGateTiles) {
    run_cases({
        {"fused gate", Q4_K, 512, 128, 7, 1, 1, 0, 0, false, routing::spread, true, 8, false, 1},
        {"fused gate", Q5_K, 256, 128, 4, 1, 1, 0, 0, false, routing::spread, true, 8, false, 0},
        {"fused gate", Q6_K, 256, 128, 6, 1, 1, 0, 0, false, routing::spread, true, 8, false, 0},
        {"fused gate, experts", Q4_K, 256, 128, 3, 0, 1, 4, 2, false, routing::spread, true, 8, false, -1},
    });
}

}   // namespace
