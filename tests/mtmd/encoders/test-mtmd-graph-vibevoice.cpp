// The vibevoice_asr encoder computed on the CPU against a double-precision pass over the whole
// clip: its state layout, a long clip's records encoded one by one without a state, and the same
// clip fed in steps through a sub-context's encode with the state carried between them.
#include "audio/mtmd-audio-preproc-waveform.h"
#include "encoders/audio/mtmd-graph-vibevoice.h"

#include "projector-fixtures-stream.h"
#include "projector-graph-env.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t C = 4;    // channels of the stage convolutions and blocks
const int64_t CL = 6;   // latent width, the last convolution's output
const int64_t FF = 8;   // block feed-forward width
const int64_t H = 8;    // connector hidden width
const int64_t P = 12;   // output width

// The first three fields after the name shape the fixture, and the row counts are what its state
// layout must hold. A convolution carries kernel minus stride rows: 7 - 2 = 5 for the first one of
// the first model.
struct vv_model {
    const char * name;
    int32_t kernel;
    // Strides of the stage convolutions. Their product is the hop, 40 samples to a frame in both
    // models.
    std::vector<int32_t> ratios;
    // Blocks in each stage, where 0 leaves a stage with its convolution alone. Both models have
    // two blocks in total, the number the layout test loops over.
    std::vector<int32_t> depths;
    // rows of e<r>_conv_<j> and of every e<r>_dw_<k>
    std::vector<int64_t> conv_rows;
    // The depthwise convolutions have stride 1, so this is the kernel size less one.
    int64_t dw_rows;
};

const std::vector<vv_model> & models() {
    static const std::vector<vv_model> m = {
        {"kernel 7, ratios 2 4 5", 7, {2, 4, 5}, {1, 0, 1}, {5, 4, 5, 6}, 6},
        // a first stride equal to its kernel carries nothing for that convolution
        {"kernel 4, ratios 4 2 5", 4, {4, 2, 5}, {1, 1, 0}, {0, 2, 5, 3}, 3},
    };
    return m;
}

stream_fixture::vibevoice_shape vv_shape(const vv_model & m) {
    stream_fixture::vibevoice_shape s;
    s.kernel = m.kernel;
    s.ratios = m.ratios;
    s.depths = m.depths;
    s.n_out = P;
    return s;
}

// Takes the size from the fixture's own helper, so the reference reads each weight with the shape
// it was written in.
int64_t conv_kernel(const vv_model & m, size_t j) { return stream_fixture::vibevoice_conv_kernel(vv_shape(m), j); }
// The index one past the ratios is the closing convolution, which keeps the frame rate.
int64_t conv_stride(const vv_model & m, size_t j) { return j < m.ratios.size() ? m.ratios[j] : 1; }

projector_file vv_file(const vv_model & m) {
    projector_file f(23);
    stream_fixture::vibevoice_asr(f, vv_shape(m));
    return f;
}

// The value is narrowed to float first and then to half, the same two roundings a float pass
// applies to it.
double half(double x) { return nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) x)); }

// x [T, IC] after rows zeros along time, rounded to half as the library's columns, through a
// stride-s kernel, plus the bias: [T', OC].
vecd causal_conv(const projector_weights & W, const std::string & n, const vecd & x, int64_t IC, int64_t K, int64_t s,
                 int64_t OC) {
    const int64_t T = (int64_t) x.size() / IC;
    // With K - s zeros in front, a length that s divides gives exactly T / s outputs. For K = 7, s
    // = 2 and T = 40 the padded length is 45, and (45 - 7) / 2 + 1 = 20.
    const int64_t rows = K - s;
    vecd xp((size_t) ((T + rows) * IC), 0.0);
    for (int64_t c = 0; c < IC; ++c) {
        for (int64_t t = 0; t < T; ++t) {
            // All the padding lies before the samples, so the window of output o ends at input o *
            // s + s - 1 and reaches nothing later. That is what lets a clip be encoded in steps.
            xp[(size_t) (c * (T + rows) + rows + t)] = half(x[(size_t) (c * T + t)]);
        }
    }
    vecd y = proj_ref::conv_1d(xp, T + rows, IC, W.w(n + ".weight"), K, OC, (int) s, 0, 1);
    const vecd b = W.w(n + ".bias");
    const int64_t OL = (int64_t) y.size() / OC;
    for (int64_t oc = 0; oc < OC; ++oc) {
        for (int64_t o = 0; o < OL; ++o) {
            y[(size_t) (oc * OL + o)] += b[(size_t) oc];
        }
    }
    return y;
}

// [n0, n1] -> [n1, n0]
vecd transpose(const vecd & x, int64_t n0, int64_t n1) {
    vecd y(x.size());
    for (int64_t i1 = 0; i1 < n1; ++i1) {
        for (int64_t i0 = 0; i0 < n0; ++i0) {
            y[(size_t) (i0 * n1 + i1)] = x[(size_t) (i1 * n0 + i0)];
        }
    }
    return y;
}

vecd linear(const projector_weights & W, const vecd & x, const std::string & n, int64_t in, int64_t out) {
    return proj_ref::add_rows(proj_ref::mul_mat(W.w(n + ".weight"), in, out, x), W.w(n + ".bias"));
}

// One row over the whole clip [T] -> [CL, T / hop].
vecd row_reference(const projector_weights & W, const vv_model & m, int r, const vecd & samples, double eps) {
    const std::string cnx = "a.cnx." + std::to_string(r) + ".";
    const size_t n_stage = m.ratios.size();
    vecd x = samples;   // [T, IC], time innermost
    int64_t ic = 1;
    // Numbers the blocks across all stages and is never reset. With depths 1, 0, 1 the block of
    // stage 0 is blk.0 and the one of stage 2 is blk.1.
    int k = 0;
    for (size_t j = 0; j < n_stage; ++j) {
        vecd cur = causal_conv(W, cnx + "conv." + std::to_string(j), x, ic, conv_kernel(m, j), conv_stride(m, j), C);
        const int64_t T = (int64_t) cur.size() / C;
        cur = transpose(cur, T, C);   // [C, T]
        for (int32_t d = 0; d < m.depths[j]; ++d, ++k) {
            const std::string b = cnx + "blk." + std::to_string(k) + ".";
            // The normalised copy feeds the convolution while cur stays the residual. The loop
            // below can therefore update cur in place, since it reads earlier frames from h alone.
            const vecd h = proj_ref::mul_rows(proj_ref::rms_norm(cur, C, eps), W.w(b + "norm.weight"));
            const vecd dw = W.w(b + "dw.weight");
            const vecd dwb = W.w(b + "dw.bias");
            const vecd ls1 = W.w(b + "ls1.weight");
            const int64_t K = m.kernel;
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t c = 0; c < C; ++c) {
                    double acc = 0.0;
                    for (int64_t kk = 0; kk < K; ++kk) {
                        // The window ends at frame t. Frames before the clip count as zero: with K
                        // = 7 and t = 2 the first four taps fall on -4 to -1 and are skipped.
                        const int64_t i = t - (K - 1) + kk;
                        if (i >= 0) {
                            acc += dw[(size_t) (c * K + kk)] * h[(size_t) (i * C + c)];
                        }
                    }
                    // The bias is added before the layer scale, so the scale applies to it as
                    // well.
                    cur[(size_t) (t * C + c)] += (acc + dwb[(size_t) c]) * ls1[(size_t) c];
                }
            }
            // The second half of the block normalises cur after the convolution's residual has
            // been added, so the two halves cannot be swapped or run side by side.
            vecd g = proj_ref::mul_rows(proj_ref::rms_norm(cur, C, eps), W.w(b + "ffn_norm.weight"));
            g = proj_ref::map(linear(W, g, b + "ffn_up", C, FF), proj_ref::gelu_erf);
            g = proj_ref::mul_rows(linear(W, g, b + "ffn_down", FF, C), W.w(b + "ls2.weight"));
            cur = proj_ref::add(cur, g);
        }
        x = transpose(cur, C, T);
        ic = C;
    }
    // The closing convolution uses the model's kernel with stride 1, so it changes the width from
    // C to CL and keeps the number of frames.
    const vecd y = causal_conv(W, cnx + "conv." + std::to_string(n_stage), x, ic, m.kernel, 1, CL);
    return transpose(y, (int64_t) y.size() / CL, CL);
}

// The embeddings of the whole clip: [P, T / hop].
vecd clip_reference(const projector_weights & W, const vv_model & m, const vecd & samples) {
    // This epsilon serves the norms inside the two encoder rows; the connector norms below use a
    // fixed 1e-6.
    const double eps = W.model().hparams.eps;
    vecd a = linear(W, row_reference(W, m, 0, samples, eps), "mm.a.mlp.0", CL, H);
    a = linear(W, proj_ref::mul_rows(proj_ref::rms_norm(a, H, 1e-6), W.w("mm.a.mlp_norm.0.weight")), "mm.a.mlp.1", H,
               P);
    // The second row reads the same samples with weights of its own and its own MLP pair, 2 and 3.
    // The two rows meet only in the final sum.
    vecd s = linear(W, row_reference(W, m, 1, samples, eps), "mm.a.mlp.2", CL, H);
    s = linear(W, proj_ref::mul_rows(proj_ref::rms_norm(s, H, 1e-6), W.w("mm.a.mlp_norm.2.weight")), "mm.a.mlp.3", H,
               P);
    return proj_ref::add(a, s);
}

// Largest difference divided by the largest reference magnitude, but by no less than 1. For a
// reference whose values all stay below 1 this is the absolute error.
double rel_err(const std::vector<float> & got, const vecd & want) {
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    return proj_ref::max_abs_diff(got, want) / m;
}

// Has no floor of 1, unlike rel_err, so it can show that a reference is not close to zero.
double peak(const vecd & v) {
    double m = 0.0;
    for (const double x : v) {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

// The member order matters: backends reads the model of W while it is initialised, and the
// sub-context is built from both. Destruction runs the other way, so the sub-context goes first.
struct vv_env {
    projector_weights W;
    mtmd_backends backends{nullptr, 2, (size_t) W.model().max_graph_nodes};
    std::unique_ptr<mtmd_subctx> sc;

    explicit vv_env(const vv_model & m) : W(vv_file(m)) {
        sc = std::make_unique<mtmd_subctx>(W.model(), backends, mtmd_subctx_params());
    }

    // Encodes samples whose first n_ctx are context; the rows the queries announce.
    bool encode(const std::vector<float> & samples, int32_t n_ctx, mtmd_subctx_enc_state * st,
                std::vector<float> & out) {
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        mtmd_image_f32 e;
        // The clip travels as an image one row high, with a sample for each column.
        e.size_x = (int32_t) samples.size();
        e.size_y = 1;
        e.audio_n_ctx = n_ctx;
        e.buf = samples;
        batch.entries.push_back(e);
        // The output is sized from the announced row count before the encode, so a caller that
        // checks out.size() is checking the announcement.
        const int32_t rows = mtmd_model_n_output_tokens(W.model(), batch.entries[0]);
        out.assign((size_t) rows * (size_t) mtmd_model_n_mmproj_embd(W.model()), 0.0f);
        mtmd_encode_params params;
        params.n_threads = 2;
        params.imgs = &batch;
        params.out_embd = &out;
        // A null state encodes the record on its own, with the samples before it supplied as
        // context; otherwise the state carries the past between calls.
        params.enc_state = st;
        return sc->encode(params);
    }
};

TEST(VibevoiceEncoder, TheStateLayoutHoldsEachConvolutionsMissingSteps) {
    for (const vv_model & m : models()) {
        SCOPED_TRACE(m.name);
        projector_weights W(vv_file(m));
        const std::vector<mtmd_state_slot> slots = vibevoice_state_layout(W.model().hparams, W.model());
        // The slots are compared in order: the position, then for each encoder row its
        // convolutions followed by its depthwise convolutions.
        std::vector<mtmd_state_slot> want = {{"pos", 1, 1, false}};
        for (int r = 0; r < 2; ++r) {
            for (size_t j = 0; j < m.conv_rows.size(); ++j) {
                // The first convolution reads the waveform and keeps one channel; the later ones
                // read C channels.
                want.push_back(
                    {"e" + std::to_string(r) + "_conv_" + std::to_string(j), m.conv_rows[j], j == 0 ? 1 : C, false});
            }
            for (int k = 0; k < 2; ++k) {
                want.push_back({"e" + std::to_string(r) + "_dw_" + std::to_string(k), m.dw_rows, C, false});
            }
        }
        ASSERT_EQ(slots.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(slots[i].name, want[i].name) << i;
            EXPECT_EQ(slots[i].ne0, want[i].ne0) << want[i].name;
            EXPECT_EQ(slots[i].ne1, want[i].ne1) << want[i].name;
            EXPECT_FALSE(slots[i].tower);
        }
        // the sub-context streams the type through this layout
        EXPECT_EQ(mtmd_enc_state_layout(W.model().hparams, W.model()).size(), want.size());
    }
}

TEST(VibevoiceEncoder, RecordsWithContextAndStepsWithAStateGiveTheClipsFrames) {
    for (const vv_model & m : models()) {
        SCOPED_TRACE(m.name);
        vv_env env(m);
        const mtmd_hparams & hp = env.W.model().hparams;
        const int64_t hop = mtmd_checked_dims_product(hp);
        ASSERT_EQ(hop, 40);
        ASSERT_GT(hp.audio_receptive_field, 0);

        // a 2.6 s clip in records of 1 s, each after the first with the receptive field before it
        mtmd_hparams rec_hp = hp;
        // A copy, so that the shorter record length does not reach the model the encoder runs on.
        rec_hp.audio_chunk_len = 1;
        mtmd_audio_preprocessor_vibevoice_asr pre(rec_hp);
        // At 2.6 seconds, 62400 samples mean 24000 a second, so the records bring 24000, 24000 and
        // 14400 new samples.
        const std::vector<float> clip = random_uniform(62400, -0.5f, 0.5f, 17);
        std::vector<mtmd_audio_mel> recs;
        ASSERT_TRUE(pre.process(clip.data(), (int64_t) clip.size(), recs, false));
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_EQ(recs[0].audio_n_ctx, 0);
        EXPECT_EQ(recs[1].audio_n_ctx, hp.audio_receptive_field);
        EXPECT_EQ(recs[2].audio_n_ctx, hp.audio_receptive_field);

        // the normalised clip the records cut
        std::vector<float> whole = recs[0].data;
        for (size_t i = 1; i < recs.size(); ++i) {
            // Each later record begins with samples the previous ones already hold, so its context
            // is skipped when the records are joined.
            whole.insert(whole.end(), recs[i].data.begin() + recs[i].audio_n_ctx, recs[i].data.end());
        }
        ASSERT_EQ((int64_t) whole.size() % hop, 0);
        const vecd want = clip_reference(env.W, m, proj_ref::to_double(whole));
        ASSERT_EQ((int64_t) want.size(), P * (int64_t) whole.size() / hop);

        std::vector<float> got;
        for (const mtmd_audio_mel & r : recs) {
            std::vector<float> out;
            ASSERT_TRUE(env.encode(r.data, r.audio_n_ctx, nullptr, out));
            // Context samples shape the result but give no output rows; only the new samples
            // count, P values for every 40.
            EXPECT_EQ((int64_t) out.size(), P * ((int64_t) r.data.size() - r.audio_n_ctx) / hop);
            got.insert(got.end(), out.begin(), out.end());
        }
        ASSERT_EQ(got.size(), want.size());
        // a value the float pass and the double pass round to neighbouring halves for the
        // convolutions' columns moves its outputs by a half-precision step
        EXPECT_GT(peak(want), 0.5);
        EXPECT_LT(rel_err(got, want), 2e-3);
        const std::vector<float> by_records = got;

        // steps of unequal length with no context: the state carries every convolution's tail
        std::unique_ptr<mtmd_subctx_enc_state> st = env.sc->enc_state_init(0);
        ASSERT_TRUE(st != nullptr);
        got.clear();
        size_t at = 0;
        int64_t frames = 0;
        // The second step is a single frame of 40 samples, and the last takes what remains after
        // 4000 + 40 + 24000 = 28040. Each length is a multiple of the hop, as the encoder demands.
        for (const size_t len : {(size_t) 4000, (size_t) 40, (size_t) 24000, whole.size() - 28040}) {
            const std::vector<float> step(whole.begin() + (long) at, whole.begin() + (long) (at + len));
            std::vector<float> out;
            ASSERT_TRUE(env.encode(step, 0, st.get(), out));
            got.insert(got.end(), out.begin(), out.end());
            at += len;
            frames += (int64_t) len / hop;
            float pos = -1.0f;
            // The position is the first slot of the layout and is stored as a float. Starting from
            // -1 makes a read that leaves it untouched show up.
            nabla_backend_tensor_get(st->tensors[0], &pos, 0, sizeof(pos));
            EXPECT_EQ(pos, (float) frames);
        }
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(rel_err(got, want), 2e-3);
        // both float passes round alike: the carried state stands for the context exactly
        EXPECT_LT(rel_err(got, proj_ref::to_double(by_records)), 1e-5);
    }
}

// 800 samples make 20 frames, of which the 200 context samples are 5. The output has the other 15,
// while the position advances by all 20.
TEST(VibevoiceEncoder, TheStatePositionCountsTheContextFramesToo) {
    vv_env env(models()[0]);
    std::unique_ptr<mtmd_subctx_enc_state> st = env.sc->enc_state_init(0);
    ASSERT_TRUE(st != nullptr);
    std::vector<float> out;
    ASSERT_TRUE(env.encode(random_uniform(800, -0.5f, 0.5f, 3), 200, st.get(), out));
    EXPECT_EQ(out.size(), (size_t) (P * 15));
    float pos = -1.0f;
    nabla_backend_tensor_get(st->tensors[0], &pos, 0, sizeof(pos));
    EXPECT_EQ(pos, 20.0f);
}

TEST(VibevoiceEncoderDeath, ASampleCountOrContextOffTheHopStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message is matched as a regular expression, hence the escaped parentheses.
    const char * msg = "img.nx\\(\\) % hop == 0 && img.audio_n_ctx % hop == 0 && n_ctx < n_frames";
    struct bad {
        int samples;
        int ctx;
    };
    // The rows break one condition each: 4020 leaves 20 over the hop of 40, a context of 20 is
    // half a hop, and 4000 of 4000 leaves no frame to output.
    for (const bad b : {bad{4020, 0}, bad{4000, 20}, bad{4000, 4000}}) {
        SCOPED_TRACE(testing::Message() << b.samples << " samples, context " << b.ctx);
        vv_env env(models()[0]);
        std::vector<float> out;
        EXPECT_DEATH(env.encode(random_uniform((size_t) b.samples, -0.5f, 0.5f, 3), b.ctx, nullptr, out), msg);
    }
}

}   // namespace
