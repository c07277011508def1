#pragma once
// Helpers the CUDA backend's host-side test programs share: owned contexts, a node run on the CPU
// backend as the reference, the fatal-report checks and tensor records at fake device addresses.
#include "abort-capture.h"
#include "nabla-cpu.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

// Whether the CUDA driver (libcuda.so.1) loads here: the checks of a machine without a GPU hold only
// where it does not.
inline bool cuda_driver_present() {
    void * lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) {
        dlclose(lib);
    }
    return lib != nullptr;
}

// A context of mib MiB; with no_alloc the tensors get records only (planners never read data).
inline ctx_ptr make_ctx(size_t mib, bool no_alloc = false) {
    return ctx_ptr(nabla_init({mib << 20, nullptr, no_alloc}));
}

// Computes every node of g on the CPU backend with one thread.
inline void cpu_compute_graph(nabla_cgraph * g) {
    nabla_cplan plan = nabla_graph_plan(g, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    ASSERT_EQ(nabla_graph_compute(g, &plan), 0);
}

// Computes node (and what it depends on) on the CPU backend with one thread: the reference the
// host-run kernel threads are checked against.
inline void cpu_compute(nabla_context * c, nabla_tensor * node) {
    nabla_cgraph * g = nabla_new_graph(c);
    nabla_graph_expand(g, node);
    cpu_compute_graph(g);
}

// Expects fn to abort with exactly the fatal report "<path>:<line>: <message>".
inline void expect_fatal(const std::function<void()> & fn, const std::string & message) {
    const auto res = run_expect_abort(fn);
    EXPECT_TRUE(res.aborted) << message;
    EXPECT_TRUE(is_fatal_report(res.err, message)) << res.err;
}

// The message a failed NABLA_ASSERT(expr) reports.
inline std::string assert_text(const std::string & expr) { return "NABLA_ASSERT(" + expr + ") failed"; }

// Float op parameter slot of a node, as the builders set them.
inline void set_f32_param(nabla_tensor * t, int slot, float v) { std::memcpy(&t->op_params[slot], &v, sizeof(float)); }

// A tensor record at an aligned fake address (never read).
inline nabla_tensor * fake_data(nabla_tensor * t, uintptr_t at = 0x100000) {
    t->data = (void *) at;
    return t;
}

// Matrix products on tensor records at fixed fake addresses (weights at `at`, activations at
// 0x200000, ids at 0x400000, the destination at 0x300000), for the planners' tests.
struct product_graph {
    ctx_ptr ctx = make_ctx(16, true);

    nabla_tensor * product(nabla_type wtype, int64_t k, int64_t m, int64_t n, uintptr_t at = 0x100000) {
        nabla_tensor * w = fake_data(nabla_new_tensor_2d(ctx.get(), wtype, k, m), at);
        nabla_tensor * a = fake_data(nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, k, n), 0x200000);
        return fake_data(nabla_mul_mat(ctx.get(), w, a), 0x300000);
    }
    // n_used of n_experts experts [k, m] over n_tokens tokens of `rows` activation rows each
    nabla_tensor * experts(nabla_type wtype, int64_t k, int64_t m, int64_t n_experts, int64_t n_used, int64_t n_tokens,
                           int64_t rows) {
        nabla_tensor * as = fake_data(nabla_new_tensor_3d(ctx.get(), wtype, k, m, n_experts), 0x100000);
        nabla_tensor * b = fake_data(nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, k, rows, n_tokens), 0x200000);
        nabla_tensor * ids = fake_data(nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, n_used, n_tokens), 0x400000);
        return fake_data(nabla_mul_mat_id(ctx.get(), as, b, ids), 0x300000);
    }
};

// Element i of packed f32, f16 or bf16 data set to v (rounded to the type).
inline void store_at(nabla_type type, void * data, int64_t i, float v) {
    if (type == NABLA_TYPE_F16) {
        ((nabla_fp16_t *) data)[i] = nabla_fp32_to_fp16(v);
    } else if (type == NABLA_TYPE_BF16) {
        ((nabla_bf16_t *) data)[i] = nabla_fp32_to_bf16(v);
    } else {
        ((float *) data)[i] = v;
    }
}

// Uniform values in [lo, hi) for every element of a packed f32, f16 or bf16 tensor, one draw each
// in element order.
inline void fill_uniform(nabla_tensor * t, std::mt19937 & rng, float lo = -2.0f, float hi = 2.0f) {
    std::uniform_real_distribution<float> u(lo, hi);
    for (int64_t i = 0; i < nabla_nelements(t); ++i) {
        store_at(t->type, t->data, i, u(rng));
    }
}

// Element i of packed f32, f16 or bf16 data, as a float.
inline float value_at(nabla_type type, const void * data, int64_t i) {
    switch (type) {
        case NABLA_TYPE_F16: return nabla_fp16_to_fp32(((const nabla_fp16_t *) data)[i]);
        case NABLA_TYPE_BF16: return nabla_bf16_to_fp32(((const nabla_bf16_t *) data)[i]);
        default: return ((const float *) data)[i];
    }
}

// Expects the n elements of type at got to be within rel of those at want (relative to the larger
// of 1 and the wanted value); reports the first three that are not.
inline void expect_close(nabla_type type, const void * want, const void * got, int64_t n, float rel) {
    int64_t bad = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float w = value_at(type, want, i), g = value_at(type, got, i);
        if (!(std::fabs(w - g) <= rel * std::fmax(1.0f, std::fabs(w))) && bad++ < 3) {
            ADD_FAILURE() << "element " << i << ": want " << w << " got " << g;
        }
    }
    EXPECT_EQ(bad, 0);
}

// Expects got, laid out as the computed node ref, to hold ref's values within rel.
inline void expect_close(const nabla_tensor * ref, const void * got, float rel) {
    expect_close(ref->type, ref->data, got, nabla_nelements(ref), rel);
}

}   // namespace tarn_test
