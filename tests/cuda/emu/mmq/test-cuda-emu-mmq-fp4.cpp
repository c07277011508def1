// The quantized tile products of the fp4 types at 8-bit activations on the emulator against the
// CPU backend: both launches of mxfp4 and nvfp4 and the gate-fused tiles of nvfp4.
#include "mmq-test.h"

#include <gtest/gtest.h>

namespace {

using emu_mmq::mmq_case;
using emu_mmq::routing;

class CudaEmuMmqFp4 : public testing::TestWithParam<nabla_type> {};

TEST_P(CudaEmuMmqFp4, CheckedAndUncheckedTiles) { emu_mmq::run_type(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Types, CudaEmuMmqFp4, testing::Values(NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4),
                         [](const testing::TestParamInfo<nabla_type> & i) { return nabla_type_name(i.param); });

TEST(CudaEmuMmqFp4, FusedGateTiles) {
    emu_mmq::run_case(
        {"fused gate", NABLA_TYPE_NVFP4, 512, 128, 5, 1, 1, 0, 0, false, routing::spread, true, 8, false, 1});
}

}   // namespace
