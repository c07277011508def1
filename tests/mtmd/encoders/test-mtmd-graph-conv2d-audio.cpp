// The audio encoders with a three-convolution 2-D stem, qwen3a (100-frame chunks, positions
// restarting in every chunk) and dots3note_a (rotation of the first half of every head), encoded
// through a sub-context against double-precision forward passes.
#include "encoders/audio/mtmd-graph-conv2d-audio.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

using namespace small_audio_encoder;

const int64_t C = 8;    // stem channels
const int64_t FQ = 2;   // mel bins left after the stem
const int64_t F = 40;   // hidden width of the projectors

// The computing shapes: stem kernels in half precision (the convolutions read their columns so),
// everything else f32.
projector_file conv2d_file(const std::string & type, bool out_bias) {
    projector_file f(41);
    f.add_model(projector_fixture_audio_type(type), dims());
    for (int k = 1; k <= 3; ++k) {
        const std::string n = "a.conv2d." + std::to_string(k);
        f.add_tensor(n + ".weight", NABLA_TYPE_F16, {3, 3, k == 1 ? 1 : C, C});
        f.add_tensor(n + ".bias", NABLA_TYPE_F32, {C});
    }
    f.add_tensor("a.conv_out.weight", NABLA_TYPE_F32, {FQ * C, E});
    if (out_bias) {
        f.add_tensor("a.conv_out.bias", NABLA_TYPE_F32, {E});
    }
    f.add_tensor("mm.a.mlp.1.weight", NABLA_TYPE_F32, {E, F});
    f.add_tensor("mm.a.mlp.1.bias", NABLA_TYPE_F32, {F});
    const std::string second = type == "qwen3a" ? "mm.a.mlp.2" : "mm.a.mlp.3";
    f.add_tensor(second + ".weight", NABLA_TYPE_F32, {F, P});
    f.add_tensor(second + ".bias", NABLA_TYPE_F32, {P});
    if (type == "dots3note_a") {
        // the exact SiLU in the layers, so the table GELU's rounding stays out of the comparison
        f.set_bool("clip.use_silu", true);
    }
    return f;
}

vecd linear(const projector_weights & W, const vecd & x, const std::string & name, int64_t in, int64_t out) {
    const vecd y = proj_ref::mul_mat(W.w(name + ".weight"), in, out, x);
    return W.has(name + ".bias") ? proj_ref::add_rows(y, W.w(name + ".bias")) : y;
}

// The stem over N images [w, M] -> one row of E per output frame, frames of image 0 first.
vecd stem(const projector_weights & W, vecd y, int64_t w, int64_t N, int64_t & n_out) {
    int64_t h = M;
    int64_t ic = 1;
    for (int k = 1; k <= 3; ++k) {
        const std::string n = "a.conv2d." + std::to_string(k);
        y = proj_ref::conv_2d(half_rounded(y), w, h, ic, N, W.w(n + ".weight"), 3, 3, C, 2, 2, 1, 1, 1, 1);
        w = proj_ref::conv_out_size(w, 3, 2, 1, 1);
        h = proj_ref::conv_out_size(h, 3, 2, 1, 1);
        const vecd b = W.w(n + ".bias");
        for (size_t i = 0; i < y.size(); ++i) {
            y[i] = proj_ref::gelu_erf(y[i] + b[(i / (size_t) (w * h)) % (size_t) C]);
        }
        ic = C;
    }
    EXPECT_EQ(h, FQ);
    vecd rows;
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t t = 0; t < w; ++t) {
            for (int64_t ch = 0; ch < C; ++ch) {
                for (int64_t fq = 0; fq < h; ++fq) {
                    rows.push_back(y[(size_t) ((((n * C + ch) * h + fq) * w) + t)]);
                }
            }
        }
    }
    n_out = w;
    return linear(W, rows, "a.conv_out", FQ * C, E);
}

// qwen3a: chunks of 100 frames through the stem, position row t (or the running index) added to
// chunk token t, the layers over every token, the GELU projector.
vecd qwen3a_reference(const projector_weights & W, const vecd & raw, int64_t n_frames, bool restart) {
    const int64_t N = n_frames / 100;
    vecd chunks((size_t) (N * M * 100));
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t m = 0; m < M; ++m) {
            for (int64_t t = 0; t < 100; ++t) {
                chunks[(size_t) ((n * M + m) * 100 + t)] = raw[(size_t) (m * n_frames + n * 100 + t)];
            }
        }
    }
    int64_t per_chunk = 0;
    vecd x = stem(W, chunks, 100, N, per_chunk);
    const vecd table = W.w("a.position_embd.weight");
    const int64_t v = N * per_chunk;
    for (int64_t r = 0; r < v; ++r) {
        const int64_t pos = restart ? r % per_chunk : r;
        for (int64_t i = 0; i < E; ++i) {
            x[(size_t) (r * E + i)] += table[(size_t) (pos * E + i)];
        }
    }
    vit_case vc{"qwen3a", "qwen3a", false, (int) H, 0, false, NORM_TYPE_NORMAL, FFN_GELU_ERF, false};
    vc.audio = true;
    x = vit_reference(W, vc, dims(), x, v);
    x = proj_ref::map(linear(W, x, "mm.a.mlp.1", E, F), proj_ref::gelu_erf);
    return linear(W, x, "mm.a.mlp.2", F, P);
}

// dots3note_a: the stem over the whole clip, RMS-normed layers rotating the first DH/2 values of
// each head (NEOX pairs) by the frame index, the normed GELU projector.
vecd dots3note_reference(const projector_weights & W, const vecd & raw, int64_t n_frames, int64_t n_rot) {
    int64_t T = 0;
    vecd x = stem(W, raw, n_frames, 1, T);
    std::vector<int32_t> pos((size_t) T);
    for (int64_t t = 0; t < T; ++t) {
        pos[(size_t) t] = (int32_t) t;
    }
    const qk_rotation rotate = [&](const vecd & q, int64_t heads) {
        return proj_ref::rope(q, DH, heads, T, pos, n_rot, proj_ref::ROPE_NEOX, 10000.0, 1.0);
    };
    vit_case vc{"dots3note_a", "dots3note_a", false, (int) H, 0, false, NORM_TYPE_RMS, FFN_SILU, false};
    vc.audio = true;
    x = vit_reference(W, vc, dims(), x, T, rotate);
    x = proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, E, 1e-5), W.w("mm.a.norm_pre.weight")),
                           W.w("mm.a.norm_pre.bias"));
    x = proj_ref::map(linear(W, x, "mm.a.mlp.1", E, F), proj_ref::gelu_erf);
    return linear(W, x, "mm.a.mlp.3", F, P);
}

TEST(Qwen3aEncoder, ChunksOf100FramesMatchTheDoubleForwardPass) {
    struct clip_case {
        int64_t n_frames;
        bool out_bias;
    };
    // 3000 frames: 30 chunks of 13 tokens
    const clip_case cases[] = {{100, false}, {300, true}, {3000, false}};
    for (const clip_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_frames << " frames");
        projector_encode_env env(conv2d_file("qwen3a", c.out_bias));
        const std::vector<float> raw = random_uniform((size_t) (c.n_frames * M), -1.0f, 1.0f, 3);
        mtmd_image_f32_batch batch = mel_clip_batch(raw, c.n_frames, M);
        std::vector<float> got;
        ASSERT_TRUE(env.encode(batch, got));
        EXPECT_EQ(got.size(), (size_t) (P * 13 * (c.n_frames / 100)));
        const vecd want = qwen3a_reference(env.W, proj_ref::to_double(raw), c.n_frames, true);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GT(max_magnitude(want), 0.1);
        EXPECT_LT(rel_err(got, want), 1e-4);
    }
}

TEST(Qwen3aEncoder, EveryChunkRestartsAtPositionZero) {
    projector_encode_env env(conv2d_file("qwen3a", false));
    const int64_t n_frames = 300;
    const std::vector<float> raw = random_uniform((size_t) (n_frames * M), -1.0f, 1.0f, 5);
    mtmd_image_f32_batch batch = mel_clip_batch(raw, n_frames, M);
    std::vector<float> got;
    ASSERT_TRUE(env.encode(batch, got));
    EXPECT_LT(rel_err(got, qwen3a_reference(env.W, proj_ref::to_double(raw), n_frames, true)), 1e-4);
    // positions running on over the chunks are far off: the comparison tells them apart
    EXPECT_GT(rel_err(got, qwen3a_reference(env.W, proj_ref::to_double(raw), n_frames, false)), 1e-2);
}

TEST(Qwen3aEncoderDeath, FramesThatAreNotWholeChunksStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    projector_weights W(conv2d_file("qwen3a", false));
    projector_graph_env env(W.model(), 0);
    const std::vector<float> raw = random_uniform((size_t) (3050 * M), -1.0f, 1.0f, 5);
    EXPECT_DEATH(env.run_model(mel_clip_batch(raw, 3050, M), {{"inp_raw", raw}}), "n_frames % chunk_size == 0");
}

TEST(Dots3noteAudioEncoder, MatchesTheDoubleForwardPassWithHalfHeadRotation) {
    projector_encode_env env(conv2d_file("dots3note_a", false));
    for (const int64_t n_frames : {64, 77}) {
        SCOPED_TRACE(testing::Message() << n_frames << " frames");
        const std::vector<float> raw = random_uniform((size_t) (n_frames * M), -1.0f, 1.0f, 9);
        mtmd_image_f32_batch batch = mel_clip_batch(raw, n_frames, M);
        std::vector<float> got;
        ASSERT_TRUE(env.encode(batch, got));
        // one token per 8 frames, rounded up
        EXPECT_EQ(got.size(), (size_t) (P * ((n_frames + 7) / 8)));
        const vecd want = dots3note_reference(env.W, proj_ref::to_double(raw), n_frames, DH / 2);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GT(max_magnitude(want), 0.1);
        EXPECT_LT(rel_err(got, want), 1e-4);
        // rotating the whole head is far off
        EXPECT_GT(rel_err(got, dots3note_reference(env.W, proj_ref::to_double(raw), n_frames, DH)), 1e-3);
    }
}

}   // namespace
