// The chatterbox x-vector speaker encoder encoded through a sub-context, which fills its segment
// weights, against a float64 pass over the same weights: the residual front end with and without
// shortcuts, the time-delay layer, the dense blocks with context-aware masking, statistics pooling
// and the dense layer; and the references too short for a speaker vector, which are refused.
#include "speech/models/models.h"
#include "encoders/mtmd-graph-factory.h"
#include "audio/mtmd-audio-preproc-speaker.h"
#include "context/mtmd-chunks.h"
#include "context/mtmd-context.h"
#include "speech/mtmd-ref-chatterbox.h"

#include "chatterbox-projector-fixture.h"
#include "gen-graph-model.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;
using namespace tarn_test::cbx_spkenc;
using proj_ref::vecd;

namespace {

const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

// A model loaded from W's file made to hold the values the reference reads.
void prepare(const projector_weights & W, mtmd_model & model) {
    for (nabla_tensor * t = nabla_get_first_tensor(model.ctx_data.get()); t != nullptr;
         t = nabla_get_next_tensor(model.ctx_data.get(), t)) {
        const std::string name = nabla_get_name(t);
        if (t->type == NABLA_TYPE_F32) {
            const vecd v = W.w(name);
            std::vector<float> f(v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                f[i] = (float) stored(name, t, v[i]);
            }
            nabla_backend_tensor_set(t, f.data(), 0, f.size() * sizeof(float));
        }
    }
}
void prepare(const projector_weights & W) { prepare(W, W.model()); }

// The float64 encoder over planes (the last axis named is the slowest; time is the fastest).
struct reference {
    const projector_weights & W;

    bool has(const std::string & n) const { return W.has(n); }
    vecd value(const std::string & n) const {
        vecd v = W.w(n);
        const nabla_tensor * t = nabla_get_tensor(W.model().ctx_data.get(), n.c_str());
        for (double & x : v) {
            x = stored(n, t, x);
        }
        return v;
    }

    // x holds C planes of `per` values each.
    vecd bn(vecd x, const std::string & p, int64_t C, int64_t per) const {
        const vecd mean = value(p + ".running_mean");
        const vecd var = value(p + ".running_var");
        const bool scale = has(p + ".weight");
        const vecd w = scale ? value(p + ".weight") : vecd();
        const vecd b = scale && has(p + ".bias") ? value(p + ".bias") : vecd((size_t) C, 0.0);
        for (int64_t c = 0; c < C; ++c) {
            const double sd = std::sqrt(var[(size_t) c] + 1e-5);
            for (int64_t i = 0; i < per; ++i) {
                double & v = x[(size_t) (c * per + i)];
                v = scale ? v * (w[(size_t) c] / sd) + (b[(size_t) c] - mean[(size_t) c] * w[(size_t) c] / sd)
                          : (v - mean[(size_t) c]) / sd;
            }
        }
        return x;
    }
    static vecd relu(vecd x) {
        for (double & v : x) {
            v = v > 0.0 ? v : 0.0;
        }
        return x;
    }
    // planes [C_in][T] through a kernel-1 convolution [1, C_in, C_out], with an optional bias
    vecd pointwise(const vecd & x, int64_t T, int64_t C_in, const std::string & w, int64_t C_out,
                   const std::string & b = "") const {
        vecd y = proj_ref::conv_1d(x, T, C_in, value(w), 1, C_out, 1, 0, 1);
        if (!b.empty()) {
            const vecd bias = value(b);
            for (int64_t c = 0; c < C_out; ++c) {
                for (int64_t t = 0; t < T; ++t) {
                    y[(size_t) (c * T + t)] += bias[(size_t) c];
                }
            }
        }
        return y;
    }

    vecd dense_layer(const vecd & x, int64_t T, int64_t C, const std::string & l, int d,
                     const std::vector<double> & segfix) const {
        vecd h = relu(bn(x, l + ".nonlinear1.batchnorm", C, T));
        h = pointwise(h, T, C, l + ".linear1.weight", Cb);
        h = relu(bn(h, l + ".nonlinear2.batchnorm", Cb, T));
        const vecd local = proj_ref::conv_1d(h, T, Cb, value(l + ".cam_layer.linear_local.weight"), 3, G, 1, d, d);
        vecd ctx((size_t) (Cb * T));
        for (int64_t c = 0; c < Cb; ++c) {
            double mean = 0.0;
            for (int64_t t = 0; t < T; ++t) {
                mean += h[(size_t) (c * T + t)];
            }
            mean /= (double) T;
            for (int64_t t = 0; t < T; ++t) {
                // the segment's values summed over 100 slots, zeros past the end, then weighted
                const int64_t s = t / 100;
                double sum = 0.0;
                for (int64_t u = s * 100; u < std::min<int64_t>(T, s * 100 + 100); ++u) {
                    sum += h[(size_t) (c * T + u)];
                }
                ctx[(size_t) (c * T + t)] = mean + sum / 100.0 * segfix[(size_t) s];
            }
        }
        vecd m = relu(pointwise(ctx, T, Cb, l + ".cam_layer.linear1.weight", Cb / 2, l + ".cam_layer.linear1.bias"));
        m = pointwise(m, T, Cb / 2, l + ".cam_layer.linear2.weight", G, l + ".cam_layer.linear2.bias");
        vecd out = local;
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] *= proj_ref::sigmoid(m[i]);
        }
        return out;
    }

    vecd operator()(const vecd & fbank, int64_t a) const {
        // front end: planes [C][F][T]
        int64_t F = n_mel;
        int64_t C = 1;
        const auto conv2 = [&](const vecd & x, const std::string & w, int64_t K, int64_t OC, int s1, int p) {
            vecd y = proj_ref::conv_2d(x, a, F, C, 1, value(w), K, K, OC, 1, s1, p, p, 1, 1);
            return y;
        };
        vecd x = relu(bn(conv2(fbank, "a.spk.head.conv1.weight", 3, C0, 1, 1), "a.spk.head.bn1", C0, a * F));
        C = C0;
        const struct {
            const char * p;
            int64_t out;
            int s;
        } res[] = {{"a.spk.head.layer1.0", C0, 2},
                   {"a.spk.head.layer1.1", C0, 1},
                   {"a.spk.head.layer2.0", C1, 2},
                   {"a.spk.head.layer2.1", C1, 1}};
        for (const auto & r : res) {
            const std::string p = r.p;
            const int64_t F2 = proj_ref::conv_out_size(F, 3, r.s, 1, 1);
            vecd y = relu(bn(conv2(x, p + ".conv1.weight", 3, r.out, r.s, 1), p + ".bn1", r.out, a * F2));
            vecd sc = x;
            if (has(p + ".shortcut.0.weight")) {
                sc = bn(conv2(x, p + ".shortcut.0.weight", 1, r.out, r.s, 0), p + ".shortcut.1", r.out, a * F2);
            }
            F = F2;
            C = r.out;
            y = bn(conv2(y, p + ".conv2.weight", 3, r.out, 1, 1), p + ".bn2", r.out, a * F2);
            x = relu(proj_ref::add(y, sc));
        }
        const int64_t F3 = proj_ref::conv_out_size(F, 3, 2, 1, 1);
        x = relu(bn(conv2(x, "a.spk.head.conv2.weight", 3, C2, 2, 1), "a.spk.head.bn2", C2, a * F3));
        // planes [C2][F3][a] are the 320 features c * F3 + f over time
        const int64_t n_feat = C2 * F3;
        const int64_t T = (a - 1) / 2 + 1;
        x = proj_ref::conv_1d(x, a, n_feat, value("a.spk.xvector.tdnn.linear.weight"), 5, Ct, 2, 2, 1);
        x = relu(bn(x, "a.spk.xvector.tdnn.nonlinear.batchnorm", Ct, T));

        const int64_t n_seg = (T + 99) / 100;
        std::vector<double> segfix((size_t) n_seg, 1.0);
        segfix.back() = 100.0 / (double) (T - (n_seg - 1) * 100);
        int64_t Cx = Ct;
        const int dil[3] = {1, 2, 2};
        for (int b = 0; b < 3; ++b) {
            const std::string blk = "a.spk.xvector.block" + std::to_string(b + 1);
            for (int k = 0; k < k_blocks[b].n_layers; ++k) {
                const vecd y = dense_layer(x, T, Cx, blk + ".tdnnd" + std::to_string(k + 1), dil[b], segfix);
                x.insert(x.end(), y.begin(), y.end());   // planes: the new channels follow
                Cx += G;
            }
            const std::string t = "a.spk.xvector.transit" + std::to_string(b + 1);
            x = relu(bn(x, t + ".nonlinear.batchnorm", Cx, T));
            x = pointwise(x, T, Cx, t + ".linear.weight", k_blocks[b].c_out);
            Cx = k_blocks[b].c_out;
        }
        x = relu(bn(x, "a.spk.xvector.out_nonlinear.batchnorm", Cx, T));
        vecd pooled((size_t) (2 * Cx));
        for (int64_t c = 0; c < Cx; ++c) {
            double s = 0.0;
            for (int64_t t = 0; t < T; ++t) {
                s += x[(size_t) (c * T + t)];
            }
            const double mu = s / (double) T;
            double ss = 0.0;
            for (int64_t t = 0; t < T; ++t) {
                ss += (x[(size_t) (c * T + t)] - mu) * (x[(size_t) (c * T + t)] - mu);
            }
            pooled[(size_t) c] = mu;
            pooled[(size_t) (Cx + c)] = std::sqrt(ss / (double) (T - 1));
        }
        const vecd e = proj_ref::mul_mat(value("a.spk.xvector.dense.linear.weight"), 2 * Cx, n_out, pooled);
        return bn(e, "a.spk.xvector.dense.nonlinear.batchnorm", n_out, 1);
    }
};

mtmd_image_f32_batch fbank_batch(int64_t a, const std::vector<float> & planes) {
    mtmd_image_f32_batch b;
    b.is_audio = true;
    mtmd_image_f32 e;
    e.size_x = (int) a;
    e.size_y = (int) n_mel;
    e.buf = planes;
    b.entries.push_back(e);
    return b;
}

TEST(ChatterboxSpeakerEncoder, EncodeAgreesWithTheReference) {
    const struct {
        const char * what;
        int64_t a;
        bool shortcut_21;
    } cases[] = {
        {"301 frames: two segments, the second of 51", 301, false},
        {"199 frames: one whole segment", 199, false},
        {"3 frames: the shortest reference, a shortcut on the last block too", 3, true},
        {"40 frames, a shortcut on the last block", 40, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        projector_weights W(spkenc_file(c.shortcut_21, 29));
        prepare(W);
        std::vector<float> fbank = random_uniform((size_t) (c.a * n_mel), -2.0f, 2.0f, 31);
        // louder in the first half, so that segment means differ from the whole clip's
        for (size_t i = 0; i < fbank.size(); ++i) {
            fbank[i] += (int64_t) (i % (size_t) c.a) < c.a / 2 ? 1.5f : -1.5f;
        }
        const vecd want = reference{W}(vecd(fbank.begin(), fbank.end()), c.a);
        ASSERT_EQ(want.size(), (size_t) n_out);
        mtmd_image_f32_batch batch = fbank_batch(c.a, fbank);
        EXPECT_LT(rel_err(encode_on_path(W.model(), batch, want.size(), 0), want), 1e-5);
        // the comparison is only as strong as the vector follows its input: silence gives another
        const vecd silence = reference{W}(vecd((size_t) (c.a * n_mel), 0.0), c.a);
        EXPECT_GT(proj_ref::max_abs_diff(std::vector<float>(silence.begin(), silence.end()), want), 1e-2);
    }
}

TEST(ChatterboxSpeakerEncoder, GraphHasItsShapesAndNamedSteps) {
    const struct {
        int64_t a;
        int64_t T;
        std::vector<float> segfix;   // the values the sub-context writes are checked with the other audio inputs
    } cases[] = {{301, 151, {1.0f, 100.0f / 51.0f}}, {199, 100, {1.0f}}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.a);
        projector_weights W(spkenc_file(false, 7));
        prepare(W);
        projector_graph_env env(W.model(), 0);
        const mtmd_image_f32_batch batch = fbank_batch(c.a, std::vector<float>((size_t) (c.a * n_mel), 0.5f));
        mtmd_graph_chatterbox_spkenc g(env.subctx(), batch.entries[0]);
        nabla_cgraph * gf = g.build();
        const struct {
            const char * name;
            int axis;
            int64_t size;
        } steps[] = {{"spk_fcm", 0, C2 * 10}, {"spk_fcm", 1, c.a},           {"spk_tdnn", 1, c.T},
                     {"spk_block-3", 0, 16},  {"spk_stats_pool", 0, 2 * 16}, {"out_xvec", 0, n_out}};
        for (const auto & s : steps) {
            const nabla_tensor * t = nabla_graph_get_tensor(gf, s.name);
            ASSERT_NE(t, nullptr) << s.name;
            EXPECT_EQ(t->ne[s.axis], s.size) << s.name;
        }
        EXPECT_NE(nabla_graph_get_tensor(gf, "spk_embd"), nullptr);
        EXPECT_EQ(nabla_graph_node(gf, -1), nabla_graph_get_tensor(gf, "out_xvec"));
        const nabla_tensor * segfix = nabla_graph_get_tensor(gf, "inp_segfix");
        ASSERT_NE(segfix, nullptr);
        EXPECT_EQ(segfix->ne[0], (int64_t) c.segfix.size());
    }
}

// A context of the speaker encoder alone over a second load of the weights, which it owns. The
// generator's place is held by a second sub-context over the same model: a reference refused for
// its x-vector fails before the generator would run.
struct spkenc_context {
    mtmd_context ctx;

    explicit spkenc_context(const projector_weights & W, projector_file f) {
        const std::string path = f.write_temp("chatterbox-spkenc-context");
        mtmd_models models =
            mtmd_model_load_all(path.c_str(), mtmd_model_load_params{}, nabla_backend_cpu_buffer_type());
        std::remove(path.c_str());
        ctx.model_a = std::move(models.audio);
        prepare(W, *ctx.model_a);
        ctx.backends = std::make_unique<mtmd_backends>(nullptr, 1, (size_t) ctx.model_a->max_graph_nodes);
        ctx.ctx_a = std::make_unique<mtmd_subctx>(*ctx.model_a, *ctx.backends, mtmd_subctx_params{});
        ctx.ctx_gen = std::make_unique<mtmd_subctx>(*ctx.model_a, *ctx.backends, mtmd_subctx_params{});
        ctx.n_threads = 1;
    }
};

mtmd_image_f32 entry_of(const mtmd_audio_mel & m) {
    mtmd_image_f32 e;
    e.size_x = (int) m.n_len;
    e.size_y = (int) m.n_mel;
    e.buf = m.data;
    return e;
}

// The five reference entries the chatterbox preprocessor makes of a clip at 16 kHz.
std::vector<mtmd_audio_mel> reference_entries(const mtmd_model & model, size_t n_samples, uint64_t seed) {
    mtmd_hparams hp = model.hparams;
    hp.n_mel_bins = (int32_t) n_mel;   // a chatterbox file's filter bank
    mtmd_audio_preprocessor_chatterbox_ref pre(hp, false);
    pre.initialize();
    const std::vector<float> clip = random_uniform(n_samples, -0.3f, 0.3f, seed);
    std::vector<mtmd_audio_mel> mels;
    EXPECT_TRUE(pre.process(clip.data(), (int64_t) clip.size(), mels, false));
    return mels;
}

// A reference chunk of the preprocessor's entries.
std::unique_ptr<mtmd_input_chunk> reference_chunk(const std::vector<mtmd_audio_mel> & mels) {
    auto c = std::make_unique<mtmd_input_chunk>();
    c->type = MTMD_INPUT_CHUNK_TYPE_AUDIO;
    c->tokens_audio = std::make_unique<mtmd_audio_tokens>();
    c->tokens_audio->n_tokens = 1;
    c->tokens_audio->batch_f32.is_audio = true;
    for (const mtmd_audio_mel & m : mels) {
        c->tokens_audio->batch_f32.entries.push_back(entry_of(m));
    }
    return c;
}

// The reason the sub-context logs for a reference too short for a vector.
std::string too_short_line(int64_t frames) {
    return "encode: a speaker reference needs at least 3 filter-bank frames, got " + std::to_string(frames) + "\n";
}

TEST(ChatterboxSpeakerEncoder, RefusesReferencesTooShortForAVector) {
    const projector_weights W(spkenc_file(false, 11));
    prepare(W);
    spkenc_context env(W, spkenc_file(false, 11));
    mtmd_context & ctx = env.ctx;

    // the request: a 500-sample reference chunk through the context's encode fails with its reason
    // and leaves no reference data; without a generator it fails before the speaker encoder
    const std::vector<mtmd_audio_mel> short_ref = reference_entries(W.model(), 500, 13);
    ASSERT_EQ(short_ref.size(), 5u);
    ASSERT_EQ(short_ref[0].n_mel, n_mel);
    const std::unique_ptr<mtmd_input_chunk> chunk = reference_chunk(short_ref);
    {
        mtmd_log_lines log;
        ctx.ref_data.tokens = {7};
        EXPECT_EQ(mtmd_encode_chunk(&ctx, chunk.get()), 1);
        EXPECT_TRUE(log.has(too_short_line(short_ref[0].n_len), NABLA_LOG_LEVEL_ERROR));
        EXPECT_TRUE(log.has("cbx_ref_xvec: speaker encoder failed\n", NABLA_LOG_LEVEL_ERROR));
        EXPECT_TRUE(ctx.ref_data.tokens.empty());
        EXPECT_TRUE(ctx.ref_data.xvec.empty());

        std::unique_ptr<mtmd_subctx> gen = std::move(ctx.ctx_gen);
        EXPECT_EQ(mtmd_encode_chunk(&ctx, chunk.get()), 1);
        EXPECT_TRUE(
            log.has("cbx_ref_encode: reference encoding needs the audio generation context\n", NABLA_LOG_LEVEL_ERROR));
        ctx.ctx_gen = std::move(gen);
    }

    // every clip of 400 to 719 samples at 16 kHz makes one or two filter-bank frames: one frame
    // after the time-delay layer, whose spread divides by zero; nothing is passed off as a vector
    const struct {
        const char * what;
        size_t n_samples;   // 0: the entry below, made by hand
        int64_t frames;
    } cases[] = {
        {"400 samples: one window", 400, 1},
        {"500 samples", 500, 1},
        {"719 samples: one sample short of a third frame", 719, 2},
        {"one frame by hand", 0, 1},
        {"two frames by hand", 0, 2},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const mtmd_image_f32 entry =
            c.n_samples > 0 ? entry_of(reference_entries(W.model(), c.n_samples, 19)[0])
                            : fbank_batch(c.frames, std::vector<float>((size_t) (c.frames * n_mel), 0.1f)).entries[0];
        ASSERT_EQ(entry.nx(), c.frames);
        mtmd_log_lines log;
        std::vector<float> out((size_t) n_out, 1.0f);
        EXPECT_FALSE(cbx_ref_xvec(ctx, entry, out));
        EXPECT_TRUE(log.has(too_short_line(c.frames), NABLA_LOG_LEVEL_ERROR));
        EXPECT_TRUE(log.has("cbx_ref_xvec: speaker encoder failed\n", NABLA_LOG_LEVEL_ERROR));
        EXPECT_TRUE(out.empty());
    }

    // an entry without data is no reference
    std::vector<float> out;
    EXPECT_THROW(cbx_ref_xvec(ctx, mtmd_image_f32{}, out), std::runtime_error);
}

// The same context after refusals encodes references from the shortest that has a vector to a few
// seconds. Every step computes in float32 (the convolutions' columns too, and the fixture's weights
// are float32), so against the float64 pass only float32 rounding remains: 6e-8 per value, grown
// over products of a few hundred terms and a dozen layers to some 1e-6 of values below 1, ten
// times under the bound; rounding through float16 (5e-4 per value) would exceed it by far, and so
// does a last segment weighted 1 instead of by its length.
TEST(ChatterboxSpeakerEncoder, ReferenceOfSecondsGivesTheReferenceVector) {
    const projector_weights W(spkenc_file(true, 11));
    prepare(W);
    spkenc_context env(W, spkenc_file(true, 11));
    mtmd_context & ctx = env.ctx;
    {
        const std::vector<mtmd_audio_mel> short_ref = reference_entries(W.model(), 500, 13);
        std::vector<float> out;
        ASSERT_FALSE(cbx_ref_xvec(ctx, entry_of(short_ref[0]), out));
    }
    const struct {
        const char * what;
        size_t n_samples;
        int64_t frames;
    } cases[] = {
        {"720 samples: three frames, two after the time-delay layer", 720, 3},
        {"3 s: 298 frames, 149 after the time-delay layer in two segments", 48000, 298},
        {"4.5 s: 448 frames, 224 in three segments", 72000, 448},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<mtmd_audio_mel> ref = reference_entries(W.model(), c.n_samples, 17);
        ASSERT_EQ(ref.size(), 5u);
        ASSERT_EQ(ref[0].n_len, c.frames);
        std::vector<float> out;
        ASSERT_TRUE(cbx_ref_xvec(ctx, entry_of(ref[0]), out));
        const vecd want = reference{W}(vecd(ref[0].data.begin(), ref[0].data.end()), ref[0].n_len);
        ASSERT_EQ(out.size(), (size_t) n_out);
        for (const float v : out) {
            EXPECT_TRUE(std::isfinite(v));
        }
        EXPECT_LT(rel_err(out, want), 1e-5);
        // the comparison is only as strong as the vector follows its input: silence gives another
        const vecd silence = reference{W}(vecd(ref[0].data.size(), 0.0), ref[0].n_len);
        EXPECT_GT(proj_ref::max_abs_diff(std::vector<float>(silence.begin(), silence.end()), want), 1e-2);
    }
}

// The generator's tokenizer stood in by a graph handing out the model's "stub.fsq" frames.
class stub_tokenizer : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override {
        // one position per four frames of the tokenizer's input, read without being used
        nabla_tensor * pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, (img.nx() - 1) / 4 + 1);
        nabla_set_name(pos, "inp_pos");
        nabla_set_input(pos);
        nabla_tensor * reads = nabla_scale(ctx0, nabla_sum(ctx0, nabla_cast(ctx0, pos, NABLA_TYPE_F32)), 0.0f);
        nabla_tensor * out = nabla_add(ctx0, model.named_tensors.at("stub.fsq"), reads);
        nabla_set_name(out, "out_fsq");
        nabla_set_output(out);
        nabla_graph_expand(gf, out);
        return gf;
    }
};

mtmd_image_f32 hand_entry(int64_t frames, int64_t values, uint64_t seed) {
    mtmd_image_f32 e;
    e.size_x = (int) frames;
    e.size_y = (int) values;
    e.buf = random_uniform((size_t) (frames * values), -1.0f, 1.0f, seed);
    return e;
}

TEST(ChatterboxReferenceEncoding, RowsAndReferenceDataFromTheThreeEncoders) {
    const int64_t W = 8;
    const projector_weights W8(with_conditioning(spkenc_file(true, 23), W));
    prepare(W8);
    spkenc_context env(W8, with_conditioning(spkenc_file(true, 23), W));
    mtmd_context & ctx = env.ctx;
    ASSERT_EQ(mtmd_n_mmproj_embd(&ctx), W);

    // three frames of eight values: codes 0, 6560 and 3281 of a table of W-wide rows
    std::vector<float> fsq(8, -1.0f);
    fsq.insert(fsq.end(), 8, 1.0f);
    fsq.insert(fsq.end(), {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    const std::vector<int32_t> want_codes = {0, 6560, 3281};
    const size_t N = want_codes.size();
    gen_graph_model gen(PROJECTOR_TYPE_CHATTERBOX);
    gen.add("stub.fsq", {8, (int64_t) N}, fsq);
    const std::vector<float> table = random_uniform((size_t) (6561 * W), -1.0f, 1.0f, 41);
    gen.add("a.gen.code.out_embd.weight", {W, 6561}, table);
    gen.upload();
    gen.model.modality = MTMD_MODALITY_GEN_AUDIO;
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_CHATTERBOX,
                              [](mtmd_subctx & sc, const mtmd_image_f32 & img, const mtmd_graph_args &) {
                                  return std::unique_ptr<mtmd_graph>(new stub_tokenizer(sc, img));
                              });
    ctx.ctx_gen = std::make_unique<mtmd_subctx>(gen.model, *ctx.backends, mtmd_subctx_params{});

    // the speaker encoder's filter bank of a 3-second clip
    const mtmd_image_f32 fbank = entry_of(reference_entries(*ctx.model_a, 48000, 57)[0]);
    const auto chunk_of = [&](int64_t mel_frames, uint32_t n_tokens) {
        std::unique_ptr<mtmd_input_chunk> c = reference_chunk({});
        c->tokens_audio->n_tokens = n_tokens;
        std::vector<mtmd_image_f32> & e = c->tokens_audio->batch_f32.entries;
        e = {fbank, hand_entry(30, 128, 52), hand_entry(30, 128, 53), hand_entry(mel_frames, 80, 54),
             hand_entry(170, 40, 55)};
        return c;
    };

    // the rows: the speaker row of the voice encoder, then the reference codes' table rows
    const std::unique_ptr<mtmd_input_chunk> good = chunk_of(2 * (int64_t) N, (uint32_t) (1 + N));
    const std::vector<mtmd_image_f32> & e = good->tokens_audio->batch_f32.entries;
    std::vector<float> want_rows;
    ASSERT_EQ(cbx_ref_cond(*ctx.model_a, (int32_t) W, e[4], {}, want_rows), 0);
    ASSERT_EQ(want_rows.size(), (size_t) W);
    for (const int32_t c : want_codes) {
        want_rows.insert(want_rows.end(), table.begin() + c * W, table.begin() + (c + 1) * W);
    }
    const vecd want_xvec = reference{W8}(vecd(e[0].buf.begin(), e[0].buf.end()), e[0].nx());

    ASSERT_EQ(mtmd_encode_chunk(&ctx, good.get()), 0);
    ASSERT_EQ(ctx.output_embd.size(), want_rows.size());
    for (size_t i = 0; i < want_rows.size(); ++i) {
        EXPECT_NEAR(ctx.output_embd[i], want_rows[i], 1e-5f + 1e-5f * std::fabs(want_rows[i])) << i;
    }
    EXPECT_EQ(ctx.ref_data.tokens, want_codes);
    EXPECT_EQ(ctx.ref_data.prompt_feat, e[3].buf);
    EXPECT_LT(rel_err(ctx.ref_data.xvec, want_xvec), 1e-5);

    // refusals leave the reference data empty
    const struct {
        const char * what;
        int64_t mel_frames;
        uint32_t n_tokens;
        size_t mel_values_missing;   // taken off the end of the mel's buffer
        std::string message;
    } bad[] = {
        {"a mel one frame short", 2 * (int64_t) N - 1, (uint32_t) (1 + N), 0,
         "cbx_ref_encode: reference mel length 5 does not match 3 codes\n"},
        {"a mel buffer one value short of its frames", 2 * (int64_t) N, (uint32_t) (1 + N), 1,
         "cbx_ref_encode: reference mel holds 479 values, fewer than 6 frames of 80\n"},
        {"a chunk of one token fewer than its rows", 2 * (int64_t) N, (uint32_t) N, 0,
         "cbx_ref_encode: unexpected number of conditioning rows\n"},
    };
    for (const auto & b : bad) {
        SCOPED_TRACE(b.what);
        mtmd_log_lines log;
        const std::unique_ptr<mtmd_input_chunk> c = chunk_of(b.mel_frames, b.n_tokens);
        std::vector<float> & mel = c->tokens_audio->batch_f32.entries[3].buf;
        mel.resize(mel.size() - b.mel_values_missing);
        EXPECT_EQ(mtmd_encode_chunk(&ctx, c.get()), 1);
        EXPECT_TRUE(log.has(b.message, NABLA_LOG_LEVEL_ERROR));
        EXPECT_TRUE(ctx.ref_data.tokens.empty());
        EXPECT_TRUE(ctx.ref_data.prompt_feat.empty());
        EXPECT_TRUE(ctx.ref_data.xvec.empty());
    }
    ctx.ctx_gen.reset();
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_CHATTERBOX, nullptr);
}

}   // namespace
