// One-time initialisation of the CPU backend: conversion tables, the OpenMP spin time default
// and the node-fusion switch.
#include "nabla-cpu-tables.h"

#include "nabla.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>

float    nabla_table_f32_f16[1 << 16];
nabla_fp16_t nabla_table_gelu_f16[1 << 16];
nabla_fp16_t nabla_table_gelu_quick_f16[1 << 16];
float    nabla_table_e8m0_half[256];
float    nabla_table_ue4m3_half[256];
float    nabla_table_e4m3_f32[256];
bool     nabla_cpu_disable_fusion = false;
bool nabla_cpu_disable_small_groups = false;

namespace {

std::atomic<bool> g_cpu_initialized{false};

float bits_to_f32(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Software binary16 decode, independent of the table it fills.
float half_to_f32(uint16_t h) {
    const uint32_t sign = (uint32_t) (h & 0x8000) << 16;
    const uint32_t e    = (h >> 10) & 0x1F;
    const uint32_t m    = h & 0x3FF;
    if (e == 0) {
        // zero or subnormal: m * 2^-24, exact in single precision
        const float v = (float) m * 5.9604644775390625e-08f;
        return sign ? -v : v;
    }
    if (e == 31) {
        return bits_to_f32(sign | 0x7F800000u | (m << 13));
    }
    return bits_to_f32(sign | ((e + 112) << 23) | (m << 13));
}

// Round to the nearest half, ties to even (the processor's conversion).
uint16_t f32_to_half(float f) {
    return (uint16_t) _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
}

void fill_tables() {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        nabla_table_f32_f16[i] = half_to_f32((uint16_t) i);
    }

    const float GELU_COEF_A    = 0.044715f;
    const float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
    const float GELU_QUICK     = -1.702f;
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const float x = nabla_table_f32_f16[i];
        const float g = 0.5f * x * (1.0f + tanhf(SQRT_2_OVER_PI * x * (1.0f + GELU_COEF_A * x * x)));
        nabla_table_gelu_f16[i] = f32_to_half(g);
        const float q = x * (1.0f / (1.0f + expf(GELU_QUICK * x)));
        nabla_table_gelu_quick_f16[i] = f32_to_half(q);
    }

    for (uint32_t e = 0; e < 256; ++e) {
        // 2^(e - 128): a normal float from e = 2 on, the subnormals 2^-128 and 2^-127 below
        nabla_table_e8m0_half[e] = e >= 2 ? bits_to_f32((e - 1) << 23) : bits_to_f32(0x200000u << e);
    }

    for (uint32_t b = 0; b < 256; ++b) {
        float v;
        // bit 7 is not part of the scale: 0x80 and 0xFF decode like 0x00 and 0x7F, as the
        // row dequantizer reads them, so kernels and dequantization agree on foreign bytes
        if ((b & 0x7F) == 0x00 || (b & 0x7F) == 0x7F) {
            v = 0.0f;
        } else {
            const uint32_t E = (b >> 3) & 15;
            const uint32_t M = b & 7;
            if (E == 0) {
                v = ((float) M * 0.001953125f) * 0.5f;
            } else {
                v = (1.0f + (float) M / 8.0f) * ldexpf(1.0f, (int) E - 7) * 0.5f;
            }
        }
        nabla_table_ue4m3_half[b] = v;
    }

    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t v    = b & 0x7F;
        const uint32_t sign = (b & 0x80) << 24;
        float          r;
        if (v == 0x7F) {
            r = bits_to_f32(0x7FC00000u);
        } else if (v < 8) {
            r = (float) (b & 7) * 0.001953125f;
            if (sign) {
                r = -r;
            }
        } else {
            r = bits_to_f32(sign | (((v >> 3) + 120) << 23) | ((b & 7) << 20));
        }
        nabla_table_e4m3_f32[b] = r;
    }
}

} // namespace

void nabla_cpu_init(void) {
    if (g_cpu_initialized.load(std::memory_order_acquire)) {
        return;
    }

    // Let the tensor core run its own one-time setup first.
    {
        nabla_init_params params = {};
        params.mem_size   = 0;
        params.mem_buffer = NULL;
        params.no_alloc   = false;
        nabla_context * ctx = nabla_init(params);
        if (ctx) {
            nabla_free(ctx);
        }
    }

    nabla_critical_section_start();
    if (!g_cpu_initialized.load(std::memory_order_relaxed)) {
        fill_tables();

        // Idle OpenMP workers spin this many milliseconds before sleeping; keep the user's choice.
        if (getenv("KMP_BLOCKTIME") == NULL) {
            setenv("KMP_BLOCKTIME", "200", 0);
        }

        const char * fusion = getenv("NABLA_CPU_DISABLE_FUSION");
        nabla_cpu_disable_fusion = fusion != NULL && atoi(fusion) == 1;

        g_cpu_initialized.store(true, std::memory_order_release);
    }
    nabla_critical_section_end();
}
