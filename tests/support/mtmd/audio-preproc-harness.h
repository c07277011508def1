#pragma once
// Shared pieces of the audio preprocessor tests: one backend scheduler for the spectral core,
// deterministic test clips, initialisation as the context does it, Hann windows from their
// definition, and the shape check of dims_only against computed records.
#include "audio/mtmd-audio-preproc.h"
#include "base/mtmd-backends.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tarn_test {

inline mtmd_backends & audio_backends() {
    static mtmd_backends b(nullptr, 2, 256);
    return b;
}

// Noise plus a slow tone, the same for the same seed.
inline std::vector<float> audio_clip(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<float> x((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        x[(size_t) i] = dist(rng) + 0.2f * std::sin(0.05f * (float) i);
    }
    return x;
}

inline void init_audio_preproc(mtmd_audio_preprocessor & p) {
    p.params.n_threads = 2;
    p.params.sched = audio_backends().sched;
    p.initialize();
}

inline std::vector<float> hann(int64_t n, bool periodic) {
    std::vector<float> w((size_t) n);
    const double d = periodic ? (double) n : (double) (n - 1);
    for (int64_t i = 0; i < n; i++) {
        w[(size_t) i] = (float) (0.5 - 0.5 * std::cos(2.0 * M_PI * (double) i / d));
    }
    return w;
}

// Runs p with and without dims_only; both must succeed (or both fail) with the same shapes.
inline bool run_both(mtmd_audio_preprocessor & p, const std::vector<float> & x, std::vector<mtmd_audio_mel> & out) {
    std::vector<mtmd_audio_mel> dims;
    const bool ok_dims = p.process(x.data(), (int64_t) x.size(), dims, true);
    out.clear();
    const bool ok = p.process(x.data(), (int64_t) x.size(), out, false);
    EXPECT_EQ(ok_dims, ok);
    if (ok && ok_dims) {
        EXPECT_EQ(dims.size(), out.size());
        for (size_t i = 0; i < dims.size() && i < out.size(); i++) {
            EXPECT_EQ(dims[i].n_len, out[i].n_len) << "record " << i;
            EXPECT_EQ(dims[i].n_mel, out[i].n_mel) << "record " << i;
            EXPECT_EQ(dims[i].data.size(), out[i].data.size()) << "record " << i;
        }
    }
    for (const mtmd_audio_mel & r : out) {
        EXPECT_EQ(r.data.size(), (size_t) (r.n_len * r.n_mel));
        EXPECT_EQ(r.audio_n_ctx, 0);
    }
    return ok;
}

}   // namespace tarn_test
