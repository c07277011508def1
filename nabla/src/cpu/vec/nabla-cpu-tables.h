#pragma once
// Process-wide lookup tables of the CPU backend, filled once by nabla_cpu_init() before any kernel
// runs and read without locking afterwards.
#include <cstdint>

#include "nabla.h"

extern float        nabla_table_f32_f16[1 << 16];        // value of every half-float bit pattern
extern nabla_fp16_t nabla_table_gelu_f16[1 << 16];       // half(gelu(x)) by the half pattern of x
extern nabla_fp16_t nabla_table_gelu_quick_f16[1 << 16]; // half(gelu_quick(x)) by the half pattern of x
extern float        nabla_table_e8m0_half[256];          // 2^(e - 128): half the E8M0 scale
extern float        nabla_table_ue4m3_half[256];         // half the unsigned E4M3 scale
extern float        nabla_table_e4m3_f32[256];           // signed E4M3 byte values
extern bool         nabla_cpu_disable_fusion;            // NABLA_CPU_DISABLE_FUSION == 1
extern bool nabla_cpu_disable_small_groups;              // set by tests and benchmarks: a phase a node

// One-time setup of the tables above, the KMP_BLOCKTIME default and the fusion switch.
// Cheap after the first call; safe to call from several threads.
void nabla_cpu_init(void);

// Half-float to float through the table (exact).
static inline float nabla_cpu_fp16_to_fp32(uint16_t h) {
    return nabla_table_f32_f16[h];
}
