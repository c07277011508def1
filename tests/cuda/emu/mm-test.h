#pragma once
// What the emulated matrix-product tests share: the emulated device the planners are asked about,
// host scratch for the entries' pools, seeded quantized weights, and the comparison with the CPU
// product where the two sides round the activations differently.
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "core/cuda-pool.h"
#include "cuda-test-support.h"
#include "nabla-backend.h"
#include "seeded-quant-blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace emu_mm {

// A device of compute capability 8.9 with two multiprocessors (stream-k grids stay small).
inline nabla_cuda_device_entry device(int cc = 890) {
    nabla_cuda_device_entry d = {};
    d.cc = cc;
    d.nsm = 2;
    d.smpb = 48 << 10;
    d.smpbo = 99 << 10;
    d.warp_size = 32;
    return d;
}

// The architectures the emulated code stands for: those the CI build compiles.
inline nabla_cuda_arch_list archs() {
    static const int list[] = {890, 1200};
    return {list, 2};
}

// Scratch from host memory: the emulator's kernels read and write host memory.
struct host_pool : nabla_cuda_pool {
    std::vector<std::unique_ptr<char[]>> blocks;
    void * alloc(size_t size, size_t * actual_size) override {
        blocks.emplace_back(new char[size + 1]);
        *actual_size = size;
        return blocks.back().get();
    }
    void free(void *, size_t) override {}
};

// Weights of type as seeded blocks (finite scales), in a host buffer of their own as the entries
// expect of weights (they read the buffer's usage). The buffer ends with zeros the size of a row of
// 512 values, as the device buffers pad quantized rows: the tile kernels read whole k-steps.
struct weights {
    std::vector<nabla_backend_buffer_holder> buffers;
    nabla_tensor * seeded(nabla_context * c, nabla_type type, int64_t k, int64_t m, int64_t n2, int64_t n3,
                          std::mt19937 & rng) {
        nabla_tensor * w = nabla_new_tensor_4d(c, type, k, m, n2, n3);
        const std::vector<uint8_t> blocks =
            tarn_test::seeded_blocks(type, nabla_nelements(w) / nabla_blck_size(type), rng, false);
        const size_t pad = nabla_row_size(type, 512);
        buffers.emplace_back(nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), blocks.size() + pad));
        w->buffer = buffers.back().get();
        w->data = nabla_backend_buffer_get_base(w->buffer);
        std::memcpy(w->data, blocks.data(), blocks.size());
        std::memset((char *) w->data + blocks.size(), 0, pad);
        return w;
    }
};

// How a case's tokens name their experts (ids of shape [slots, tokens]).
enum class routing {
    spread,     // expert (3 t + 5 e) mod experts: some experts unnamed; token 0 names its first twice
    one_each,   // token t slot e: expert t * slots + e, so each expert serves one (token, slot)
    repeats,    // every token names one expert in all its slots
};

inline void fill_ids(nabla_tensor * ids, int64_t experts, routing route = routing::spread) {
    for (int64_t t = 0; t < ids->ne[1]; ++t) {
        int32_t * row = (int32_t *) ((char *) ids->data + t * ids->nb[1]);
        for (int64_t e = 0; e < ids->ne[0]; ++e) {
            switch (route) {
                case routing::spread: row[e] = (int32_t) ((3 * t + 5 * e) % experts); break;
                case routing::one_each: row[e] = (int32_t) ((t * ids->ne[0] + e) % experts); break;
                case routing::repeats: row[e] = (int32_t) ((7 * t) % experts); break;
            }
        }
        if (route == routing::spread && t == 0 && ids->ne[0] >= 2) {
            row[1] = row[0];
        }
    }
}

// The weights dequantized by the CPU, as magnitudes: the f32 tensor |w| of w's shape.
inline nabla_tensor * abs_dequantized(nabla_context * c, const nabla_tensor * w) {
    nabla_tensor * f = nabla_new_tensor(c, NABLA_TYPE_F32, 4, w->ne);
    nabla_get_type_traits(w->type)->to_float(w->data, (float *) f->data, nabla_nelements(w));
    for (int64_t i = 0; i < nabla_nelements(f); ++i) {
        ((float *) f->data)[i] = std::fabs(((float *) f->data)[i]);
    }
    return f;
}

// Uniform values in [-1, 1) for packed f32, f16, bf16 or f8_e4m3 weights (e4m3 codes by the CPU's
// rounding).
inline void fill_float_weights(nabla_tensor * w, std::mt19937 & rng) {
    if (w->type != NABLA_TYPE_F8_E4M3) {
        tarn_test::fill_uniform(w, rng, -1.0f, 1.0f);
        return;
    }
    std::vector<float> v((size_t) nabla_nelements(w));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float & x : v) {
        x = u(rng);
    }
    nabla_get_type_traits(NABLA_TYPE_F8_E4M3)->from_float_ref(v.data(), w->data, (int64_t) v.size());
}

// The magnitudes of packed f32, f16, bf16 or f8_e4m3 weights: the f32 tensor |w| of w's shape.
inline nabla_tensor * magnitudes(nabla_context * c, const nabla_tensor * w) {
    nabla_tensor * f = nabla_new_tensor(c, NABLA_TYPE_F32, 4, w->ne);
    float * out = (float *) f->data;
    if (w->type == NABLA_TYPE_F8_E4M3) {
        nabla_get_type_traits(w->type)->to_float(w->data, out, nabla_nelements(w));
    }
    for (int64_t i = 0; i < nabla_nelements(w); ++i) {
        out[i] = std::fabs(w->type == NABLA_TYPE_F8_E4M3 ? out[i] : tarn_test::value_at(w->type, w->data, i));
    }
    return f;
}

// Every f32 value of got within tol of the CPU's want, relative to mag, the same product over the
// terms' magnitudes (the CPU's |w| |y|): the quantized paths round the activations to 8 bits
// their own way, the CPU its own, so the difference scales with the terms, not with their sum.
inline void expect_near_cpu(const nabla_tensor * want, const nabla_tensor * mag, const void * got_data, float tol) {
    const float * w = (const float *) want->data;
    const float * m = (const float *) mag->data;
    const float * g = (const float *) got_data;
    const int64_t n = nabla_nelements(want);
    int bad = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (!(std::fabs(w[i] - g[i]) <= tol * std::fmax(m[i], 1e-3f)) && bad++ < 3) {
            ADD_FAILURE() << "element " << i << " of " << n << ": want " << w[i] << " got " << g[i] << " (terms "
                          << m[i] << ")";
        }
    }
    EXPECT_EQ(bad, 0);
}

}   // namespace emu_mm
