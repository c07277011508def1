// The quantized tile products of the 32-value block types (and q1_0, q2_0) on the emulator against
// the CPU backend: both launches of every type, and the gate-fused tiles of q8_0.
#include "mmq-test.h"

#include <gtest/gtest.h>

namespace {

using emu_mmq::mmq_case;
using emu_mmq::routing;

class CudaEmuMmqLegacy : public testing::TestWithParam<nabla_type> {};

TEST_P(CudaEmuMmqLegacy, CheckedAndUncheckedTiles) { emu_mmq::run_type(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Types, CudaEmuMmqLegacy,
                         testing::Values(NABLA_TYPE_Q4_1, NABLA_TYPE_Q5_0, NABLA_TYPE_Q5_1, NABLA_TYPE_Q8_0,
                                         NABLA_TYPE_Q1_0, NABLA_TYPE_Q2_0),
                         [](const testing::TestParamInfo<nabla_type> & i) { return nabla_type_name(i.param); });

TEST(CudaEmuMmqLegacyGated, FusedGateTiles) {
    const mmq_case cases[] = {
        {"fused gate", NABLA_TYPE_Q8_0, 512, 128, 5, 1, 1, 0, 0, false, routing::spread, true, 8, false, 1},
        {"fused gate, experts", NABLA_TYPE_Q8_0, 256, 128, 3, 0, 1, 4, 2, false, routing::spread, true, 8, false, -1},
    };
    for (const mmq_case & r : cases) {
        emu_mmq::run_case(r);
    }
}

}   // namespace
