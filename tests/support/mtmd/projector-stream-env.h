#pragma once
// A sub-context over a tiny seeded audio projector on the CPU that encodes spectrograms through
// encode, with or without a streaming encoder state, and reads a state tensor back by name.
#include "loader/mtmd-model.h"

#include "projector-graph-env.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace tarn_test {

struct projector_stream_env {
    projector_weights W;
    mtmd_backends backends;
    std::unique_ptr<mtmd_subctx> sc;

    explicit projector_stream_env(projector_file f, int n_threads = 2) :
        W(std::move(f)), backends(nullptr, n_threads, (size_t) W.model().max_graph_nodes) {
        sc = std::make_unique<mtmd_subctx>(W.model(), backends, mtmd_subctx_params());
    }

    // Encodes mel [n_frames, n_mel] (frames innermost); the rows the queries announce.
    bool encode(const std::vector<float> & mel, int32_t n_frames, mtmd_subctx_enc_state * st, std::vector<float> & out,
                int n_threads = 2) {
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        mtmd_image_f32 e;
        e.size_x = n_frames;
        e.size_y = (int32_t) (mel.size() / (size_t) n_frames);
        e.buf = mel;
        batch.entries.push_back(e);
        const int32_t rows = mtmd_model_n_output_tokens(W.model(), batch.entries[0]);
        out.assign((size_t) rows * (size_t) mtmd_model_n_mmproj_embd(W.model()), 0.0f);
        mtmd_encode_params params;
        params.n_threads = n_threads;
        params.imgs = &batch;
        params.out_embd = &out;
        params.enc_state = st;
        return sc->encode(params);
    }

    // The values of the state tensor "enc_state_" + name.
    static std::vector<float> state(const mtmd_subctx_enc_state & st, const std::string & name) {
        for (const nabla_tensor * t : st.tensors) {
            if (nabla_get_name(t) == "enc_state_" + name) {
                std::vector<float> v((size_t) nabla_nelements(t));
                nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
                return v;
            }
        }
        ADD_FAILURE() << "no state " << name;
        return {};
    }
};

// Frames [t0, t1) of a spectrogram [n_frames, n_mel] stored frames innermost.
inline std::vector<float> mel_frames(const std::vector<float> & mel, int64_t n_frames, int64_t t0, int64_t t1) {
    const int64_t n_mel = (int64_t) mel.size() / n_frames;
    std::vector<float> out((size_t) ((t1 - t0) * n_mel));
    for (int64_t m = 0; m < n_mel; ++m) {
        for (int64_t t = t0; t < t1; ++t) {
            out[(size_t) (m * (t1 - t0) + t - t0)] = mel[(size_t) (m * n_frames + t)];
        }
    }
    return out;
}

// The clip mel [n_frames, n_mel] through env in steps of lens frames (adding up to n_frames) with
// one carried state, the rows of every step joined: each step must give len / frames_per_row rows
// of width floats and leave the "pos" state at the rows so far. Empty after a failure.
inline std::vector<float> encode_in_steps(projector_stream_env & env, const std::vector<float> & mel, int64_t n_frames,
                                          const std::vector<int64_t> & lens, int64_t frames_per_row, int64_t width) {
    std::unique_ptr<mtmd_subctx_enc_state> st = env.sc->enc_state_init(0);
    if (st == nullptr) {
        ADD_FAILURE() << "no encoder state";
        return {};
    }
    std::vector<float> got;
    int64_t at = 0;
    for (const int64_t len : lens) {
        std::vector<float> out;
        if (!env.encode(mel_frames(mel, n_frames, at, at + len), (int32_t) len, st.get(), out)) {
            ADD_FAILURE() << "step of " << len << " frames at " << at << " not encoded";
            return {};
        }
        EXPECT_EQ(out.size(), (size_t) (width * len / frames_per_row));
        got.insert(got.end(), out.begin(), out.end());
        at += len;
        EXPECT_EQ(projector_stream_env::state(*st, "pos"), std::vector<float>{(float) (at / frames_per_row)});
    }
    EXPECT_EQ(at, n_frames);
    return got;
}

// Largest difference relative to the reference's largest magnitude (at least 1).
inline double rel_diff(const std::vector<float> & got, const proj_ref::vecd & want) {
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    return proj_ref::max_abs_diff(got, want) / m;
}

}   // namespace tarn_test
