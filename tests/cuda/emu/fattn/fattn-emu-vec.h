#pragma once
// The vector flash-attention family on the emulator: one runner per K/V unit (the unit a case of
// the backend's table names), each doing what the unit's case does for the node (the kernel of
// its query columns and soft cap, the launcher's plan) with the kernel run on the emulator.
#include "fattn-emu-test.h"

#define FATTN_EMU_VEC_RUNNER(name) \
    nabla_cuda_fattn_plan fattn_emu_vec_##name(nabla_tensor * dst, const fattn_emu::run_env & env)

FATTN_EMU_VEC_RUNNER(f16);
FATTN_EMU_VEC_RUNNER(bf16);
FATTN_EMU_VEC_RUNNER(f8_e4m3);
FATTN_EMU_VEC_RUNNER(q4_0);
FATTN_EMU_VEC_RUNNER(q8_0);
