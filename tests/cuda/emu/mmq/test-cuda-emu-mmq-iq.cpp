// The quantized tile products of the i-quant types on the emulator against the CPU backend: both
// launches of every type and the gate-fused tiles of iq4_xs.
#include "mmq-test.h"

#include <gtest/gtest.h>

namespace {

using emu_mmq::mmq_case;
using emu_mmq::routing;

class CudaEmuMmqIq : public testing::TestWithParam<nabla_type> {};

TEST_P(CudaEmuMmqIq, CheckedAndUncheckedTiles) { emu_mmq::run_type(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Types, CudaEmuMmqIq,
                         testing::Values(NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ2_S, NABLA_TYPE_IQ3_XXS,
                                         NABLA_TYPE_IQ3_S, NABLA_TYPE_IQ1_S, NABLA_TYPE_IQ1_M, NABLA_TYPE_IQ1_XS,
                                         NABLA_TYPE_IQ1_XXS, NABLA_TYPE_IQ1_XXXS, NABLA_TYPE_IQ4_NL, NABLA_TYPE_IQ4_XS),
                         [](const testing::TestParamInfo<nabla_type> & i) { return nabla_type_name(i.param); });

TEST(CudaEmuMmqIq, FusedGateTiles) {
    emu_mmq::run_case(
        {"fused gate", NABLA_TYPE_IQ4_XS, 512, 128, 5, 1, 1, 0, 0, false, routing::spread, true, 8, false, 1});
}

}   // namespace
