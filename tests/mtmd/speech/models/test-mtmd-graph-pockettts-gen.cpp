// The pockettts generator's graphs computed on the CPU over a tiny file against a double-precision
// model written out here: the flow step (time embedders, modulated residual blocks, Euler steps
// from the noise) with its end-of-speech score and backbone embedding, run through the
// sub-context's encode; the end-of-speech threshold; the streaming mimi decode (its sample count and
// range, chunked calls joining to one call, a reset state starting again); the speaker encoder's
// rows; and the decoder's state layout.
#include "gen-graph-run.h"
#include "mimi-fixture.h"
#include "speech/models/models.h"
#include "pockettts-gen-fixture.h"
#include "projector-stream-env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;
using namespace pockettts_gen_sizes;

namespace {

using vec = std::vector<double>;

// ---- double-precision model ----------------------------------------------------------------

struct flow_reference {
    // Held by reference, so the weights must outlive this model. Each formula below looks its
    // tensors up by name on every call, which keeps the model free of state.
    const projector_weights & W;

    // y[o] = b[o] + sum over i of w[o in + i] x[i]
    vec linear(const std::string & n, const vec & x, bool bias = true) const {
        const vec w = W.w(n + ".weight");
        // The output width is not passed in: it is the weight count divided by the input length,
        // so 24 weights and 4 inputs give 6 outputs. x must therefore be non-empty and exactly as
        // long as the layer's input.
        const size_t in = x.size(), out = w.size() / in;
        vec y(out, 0.0);
        // Without a bias the tensor is not even looked up; step() needs this for input_linear.
        const vec b = bias ? W.w(n + ".bias") : vec(out, 0.0);
        for (size_t o = 0; o < out; ++o) {
            double acc = b[o];
            for (size_t i = 0; i < in; ++i) {
                acc += w[o * in + i] * x[i];
            }
            y[o] = acc;
        }
        return y;
    }
    static vec silu(vec x) {
        for (double & v : x) {
            // x times sigmoid(x), written as a single division. The vector is taken by value, so
            // the caller's copy stays as it was.
            v = v / (1.0 + std::exp(-v));
        }
        return x;
    }
    // Normalises with the population variance (divided by n) and eps inside the root, and applies
    // no learned scale or shift; the callers add their own. For {1, 3} the mean is 2 and the
    // variance 1, giving about {-1, 1}.
    static vec layer_norm(const vec & x, double eps) {
        double m = 0.0, v = 0.0;
        for (const double a : x) {
            m += a;
        }
        m /= (double) x.size();
        for (const double a : x) {
            v += (a - m) * (a - m);
        }
        v /= (double) x.size();
        vec y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            y[i] = (x[i] - m) / std::sqrt(v + eps);
        }
        return y;
    }

    // Embeds one time value with the weights of embedder k: cosines and sines of the scaled time,
    // two linear layers with SiLU between them, then a scaling by the spread of the result.
    vec time_embed(int k, double t) const {
        const std::string p = "a.gen.flow.time." + std::to_string(k);
        const vec fr = W.w(p + ".freqs");
        vec u;
        // All cosines come before all sines, and the columns of the "up" weights depend on that
        // order. At t = 0 the first half is all ones and the second half all zeros.
        for (const double f : fr) {
            u.push_back(std::cos(f * t));
        }
        for (const double f : fr) {
            u.push_back(std::sin(f * t));
        }
        vec g = linear(p + ".down", silu(linear(p + ".up", u)));
        double m = 0.0, v = 0.0;
        for (const double a : g) {
            m += a;
        }
        m /= (double) g.size();
        for (const double a : g) {
            v += (a - m) * (a - m);
        }
        // This divides by n - 1, unlike layer_norm above, which divides by n. It needs at least
        // two values.
        v /= (double) (g.size() - 1);   // unbiased
        const vec s = W.w(p + ".norm");
        for (size_t i = 0; i < g.size(); ++i) {
            // The mean serves only to compute the variance and is not subtracted from the values.
            // For {1, 3} the variance is 2, so the result is about {0.71, 2.12} times the learned
            // scale, not a centred pair.
            g[i] = g[i] / std::sqrt(v + 1e-5) * s[i];
        }
        return g;
    }

    // The velocity at latent x under condition c for the step from time s to time t. Start and end
    // go through separate embedders, so swapping them changes the result.
    vec velocity(const vec & c, const vec & x, double s, double t) const {
        vec r = linear("a.gen.flow.input_proj", x);
        const vec e0 = time_embed(0, s), e1 = time_embed(1, t);
        const vec ce = linear("a.gen.flow.cond_embd", c);
        vec y(D);
        for (size_t i = 0; i < (size_t) D; ++i) {
            // The two time embeddings are averaged, while the projected condition is added at full
            // weight.
            y[i] = 0.5 * (e0[i] + e1[i]) + ce[i];
        }
        // Activated once and shared: the blocks and the final layer all derive their modulation
        // from this same vector.
        const vec sy = silu(y);
        for (int b = 0; b < NB; ++b) {
            const std::string p = "a.gen.flow.blk." + std::to_string(b);
            // One linear layer yields three parts of D values each: the shift at [0, D), the scale
            // at [D, 2D) and the gate at [2D, 3D).
            const vec m = linear(p + ".ada", sy);
            const vec nw = W.w(p + ".norm.weight"), nb = W.w(p + ".norm.bias");
            vec n = layer_norm(r, 1e-6);
            for (size_t i = 0; i < (size_t) D; ++i) {
                // The learned weight and bias of the norm come first, the modulation second. The
                // scale is applied as 1 + m, so a modulation of zero leaves the normalised values
                // unchanged.
                n[i] = (n[i] * nw[i] + nb[i]) * (1.0 + m[D + i]) + m[i];
            }
            const vec f = linear(p + ".down", silu(linear(p + ".up", n)));
            for (size_t i = 0; i < (size_t) D; ++i) {
                // The gate multiplies only the branch, so with a gate of zero the block passes r
                // through untouched.
                r[i] += m[2 * D + i] * f[i];
            }
        }
        const vec m = linear("a.gen.flow.final.ada", sy);
        vec n = layer_norm(r, 1e-6);
        for (size_t i = 0; i < (size_t) D; ++i) {
            // The final layer differs from the blocks: its norm has no learned weight or bias, and
            // its modulation has just a shift and a scale, with no gate and no residual sum.
            n[i] = n[i] * (1.0 + m[D + i]) + m[i];
        }
        return linear("a.gen.flow.final.proj", n);
    }

    struct step_out {
        double eos;
        vec feats;
        vec embd;
    };
    // Computes what one encode call in step mode should return. x is the starting noise and is
    // taken by value, because the Euler loop updates it in place.
    step_out step(const vec & h, vec x, int n_step) const {
        step_out o;
        // The score depends on the hidden state alone, not on the noise or on the number of steps.
        o.eos = linear("a.gen.out_eos", h)[0];
        for (int i = 0; i < n_step; ++i) {
            // The steps cover [0, 1] in equal parts. With n_step = 3 the intervals are (0, 1/3),
            // (1/3, 2/3) and (2/3, 1), each adding a third of its velocity; with n_step = 1 a
            // single call spans (0, 1).
            const vec v = velocity(h, x, (double) i / n_step, (double) (i + 1) / n_step);
            for (size_t j = 0; j < x.size(); ++j) {
                x[j] += v[j] / n_step;
            }
        }
        o.feats = x;
        // The embedding is taken from the finished latent, after the last Euler step.
        o.embd = linear("a.gen.input_linear", x, false);
        return o;
    }
};

// ---- the graphs on the CPU ------------------------------------------------------------------

struct pockettts_env : projector_stream_env {
    explicit pockettts_env(projector_file f = pockettts_gen_projector_file()) : projector_stream_env(std::move(f)) {}

    struct step_result {
        std::vector<float> embd, feats;
        // Starts as true, so a test that expects false passes only if encode really wrote the
        // flag.
        bool eos = true;
    };
    // One flow step through encode at the given temperature; false when encode fails.
    bool step(const std::vector<float> & h, float temperature, mtmd_subctx_gen_state & st, step_result & out) {
        // The hidden state travels as an audio batch with one entry of E values in a single row.
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = (int) E;
        batch.entries[0].size_y = 1;
        batch.entries[0].buf = h;
        // The embedding buffer gets its size before the call, while feats is handed over as it is
        // and read back afterwards.
        out.embd.assign((size_t) E, 0.0f);
        mtmd_encode_params p;
        p.n_threads = 2;
        p.imgs = &batch;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.temperature = temperature;
        p.out_embd = &out.embd;
        p.out_feats = &out.feats;
        p.out_eos = &out.eos;
        p.gen_state = &st;
        return sc->encode(p);
    }

    // One mimi decode of whole latent frames through encode; false when encode fails.
    bool decode(const std::vector<float> & latents, mtmd_subctx_gen_state & st, std::vector<float> & audio) {
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = 1;
        batch.entries[0].size_y = 1;
        // A one-value placeholder entry: the latents to decode go in through p.feats, not through
        // the batch.
        batch.entries[0].buf = {0.0f};
        mtmd_encode_params p;
        p.n_threads = 2;
        p.imgs = &batch;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
        p.feats = &latents;
        p.out_audio = &audio;
        p.gen_state = &st;
        return sc->encode(p);
    }
};

std::vector<float> hidden_state(uint32_t seed) { return seeded_uniform((size_t) E, seed, 1.5f); }

// The largest error relative to the largest expected magnitude, which is floored at 1. With
// expected values up to 10 an error of 5e-4 counts as 5e-5; with values below 1 the error counts
// as it is.
double max_rel(const std::vector<float> & got, const vec & want) {
    EXPECT_EQ(got.size(), want.size());
    double m = 1.0, worst = 0.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    // EXPECT_EQ does not stop the function, so the loop stays within the shorter vector when the
    // lengths differ.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        worst = std::max(worst, std::fabs((double) got[i] - want[i]) / m);
    }
    return worst;
}

TEST(PocketttsGenFlow, StepAtTemperatureZeroEqualsTheReference) {
    struct row {
        int n_step;
        uint32_t seed;
    };
    const row rows[] = {{1, 3}, {1, 17}, {3, 5}};
    for (const row & c : rows) {
        pockettts_env env;
        // The step count is overwritten on the loaded model before the first encode, so one
        // fixture file serves both the single-step and the three-step rows.
        env.W.model().hparams.n_step = c.n_step;
        const flow_reference ref{env.W};
        std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
        ASSERT_NE(st, nullptr);
        const std::vector<float> h = hidden_state(c.seed);
        pockettts_env::step_result got;
        ASSERT_TRUE(env.step(h, 0.0f, *st, got));
        // At temperature 0 the start is a zero vector instead of noise, which is why the expected
        // result can be computed without the state's random numbers.
        const flow_reference::step_out want = ref.step(vec(h.begin(), h.end()), vec((size_t) L, 0.0), c.n_step);
        EXPECT_LT(max_rel(got.feats, want.feats), 1e-4) << c.n_step;
        EXPECT_LT(max_rel(got.embd, want.embd), 1e-4) << c.n_step;
        // The comparison is strict, as in the threshold test below: a score of exactly -4 does not
        // end the speech.
        EXPECT_EQ(got.eos, want.eos > -4.0) << c.n_step;
        // nothing random at temperature 0: the same state gives the same frame again
        pockettts_env::step_result again;
        ASSERT_TRUE(env.step(h, 0.0f, *st, again));
        EXPECT_EQ(again.feats, got.feats);
    }
}

TEST(PocketttsGenFlow, NoiseOfTheTemperatureMovesTheFrame) {
    pockettts_env env;
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(7);
    const std::vector<float> h = hidden_state(9);
    pockettts_env::step_result cold, warm;
    ASSERT_TRUE(env.step(h, 0.0f, *st, cold));
    // Hidden state, generation state and model are the same in both calls, so only the temperature
    // can account for a different frame.
    ASSERT_TRUE(env.step(h, 0.7f, *st, warm));
    EXPECT_NE(cold.feats, warm.feats);
}

TEST(PocketttsGenFlow, EndOfSpeechOnlyAboveTheThreshold) {
    struct row {
        float bias;
        bool eos;
    };
    const row rows[] = {{-4.0f, false}, {-3.99f, true}, {-4.01f, false}, {3.0f, true}};
    for (const row & c : rows) {
        projector_file f = pockettts_gen_projector_file();
        // With all weights zero the score equals the bias whatever the hidden state holds, so each
        // row sets the score directly. The rows sit on the threshold, 0.01 to either side of it,
        // and far above it.
        f.add_f32_values("a.gen.out_eos.weight", {E, 1}, std::vector<float>((size_t) E, 0.0f));
        f.add_f32_values("a.gen.out_eos.bias", {1}, {c.bias});
        pockettts_env env(std::move(f));
        EXPECT_FLOAT_EQ(env.W.model().hparams.eos_threshold, -4.0f);
        std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
        pockettts_env::step_result got;
        ASSERT_TRUE(env.step(hidden_state(2), 0.0f, *st, got));
        EXPECT_EQ(got.eos, c.eos) << c.bias;
    }
}

// ---- the mimi decode ------------------------------------------------------------------------

double max_abs(const std::vector<float> & a, const std::vector<float> & b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, (double) std::fabs(a[i] - b[i]));
    }
    return worst;
}

std::vector<float> latent_frames(size_t n, uint32_t seed) { return seeded_uniform(n * (size_t) L, seed, 2.0f); }

TEST(PocketttsGenMimi, EightFramesGiveTheirSamplesWithinFullScale) {
    pockettts_env env;
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    std::vector<float> audio;
    ASSERT_TRUE(env.decode(latent_frames(8, 4), *st, audio));
    // 8 frames of 1920 samples each.
    ASSERT_EQ(audio.size(), 15360u);
    double energy = 0.0;
    for (const float v : audio) {
        // This check is fatal, so a NaN ends the test here and never reaches the energy sum.
        ASSERT_TRUE(std::isfinite(v));
        EXPECT_GE(v, -1.0f);
        EXPECT_LE(v, 1.0f);
        energy += (double) v * v;
    }
    // Silence would satisfy every range check above; the energy rules it out.
    EXPECT_GT(energy, 0.0);
}

TEST(PocketttsGenMimi, AStreamJoinsWithoutSeamsAndAResetStartsAgain) {
    pockettts_env env;
    const std::vector<float> all = latent_frames(8, 11);
    std::unique_ptr<mtmd_subctx_gen_state> whole = env.sc->gen_state_init(1);
    std::vector<float> want;
    ASSERT_TRUE(env.decode(all, *whole, want));
    struct row {
        std::vector<size_t> calls;   // frames per call
    };
    // Each split adds up to the 8 frames of the single call. The splits cover equal and uneven
    // parts, a long call followed by a short one, and one frame at a time.
    const row rows[] = {{{4, 4}}, {{1, 3, 2, 2}}, {{7, 1}}, {{1, 1, 1, 1, 1, 1, 1, 1}}};
    for (const row & c : rows) {
        // Every split gets a new state, so nothing carried over from the previous split can
        // influence it.
        std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
        std::vector<float> got;
        size_t at = 0;
        for (const size_t n : c.calls) {
            // at counts frames, not values, hence the factor L. In the split {1, 3, 2, 2} the
            // second call covers frames 1 to 3.
            const std::vector<float> part(all.begin() + (std::ptrdiff_t)(at * L),
                                          all.begin() + (std::ptrdiff_t)((at + n) * L));
            std::vector<float> audio;
            ASSERT_TRUE(env.decode(part, *st, audio));
            // Each call must return all samples of its own frames; none may be held back for a
            // later call.
            EXPECT_EQ(audio.size(), n * 1920);
            got.insert(got.end(), audio.begin(), audio.end());
            at += n;
        }
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(max_abs(got, want), 1e-4) << c.calls.size() << " calls";
    }
    // a reset state decodes the stream's start again
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    std::vector<float> first, again;
    const std::vector<float> head(all.begin(), all.begin() + 2 * L);
    ASSERT_TRUE(env.decode(head, *st, first));
    // Zeroing the whole buffer clears everything the decoder carries between calls. Without it,
    // the second decode would continue the stream after the first two frames.
    nabla_backend_buffer_clear(st->buf.get(), 0);
    ASSERT_TRUE(env.decode(head, *st, again));
    EXPECT_EQ(first, again);
    // Two frames decoded alone match the first 3840 samples of the eight-frame decode, so later
    // frames do not alter samples already given out.
    EXPECT_LT(max_abs(first, std::vector<float>(want.begin(), want.begin() + (std::ptrdiff_t) first.size())), 1e-4);
}

TEST(PocketttsGenMimi, WithoutTheUpsamplerOnlyFlowStepsRun) {
    pockettts_env env;
    // Cleared before the state is created, so the state is set up for a model without the
    // upsampler. Decoding must then report failure, while the flow step still runs on the same
    // state.
    env.W.model().upsample_w = nullptr;
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    std::vector<float> audio;
    EXPECT_FALSE(env.decode(latent_frames(2, 3), *st, audio));
    pockettts_env::step_result got;
    EXPECT_TRUE(env.step(hidden_state(4), 0.0f, *st, got));
}

// ---- the speaker encoder ----------------------------------------------------------------------

// A speaker encoder over the mimi fixture's encoder side at the type's strides (one row per 1920
// samples) with a projection to 6 values scaled by proj_scale.
struct spkenc_env {
    explicit spkenc_env(float proj_scale) : m(PROJECTOR_TYPE_POCKETTTS_SPKENC) {
        mimi_dims d;
        d.decoder = false;
        // The strides multiply to 4 * 5 * 6 = 120, and the downsampling by 16 makes that 1920
        // samples per row. The hparams set below have to repeat these strides.
        d.ratios = {4, 5, 6};
        d.downsample = 16;
        d.context = 250;
        d.channels = {4, 6, 8, 8};
        mimi_add(m, d, 31);
        std::vector<float> proj = seeded_uniform((size_t) (d.width * 6), 5, 0.5f);
        // Scaling happens after the seeded draw, so two encoders built with different scales have
        // otherwise identical weights.
        for (float & v : proj) {
            v *= proj_scale;
        }
        m.add("a.speaker_proj.weight", {d.width, 6}, proj);
        m.model.speaker_proj_w = m.model.named_tensors.at("a.speaker_proj.weight");
        mtmd_hparams & hp = m.model.hparams;
        hp.n_head = d.n_head;
        hp.eps = 1e-5f;
        hp.rope_theta = 10000.0f;
        hp.codec_strides = {4, 5, 6};
        hp.codec_context = 250;
        hp.audio_sample_rate = 24000;
        m.upload();
        run = std::make_unique<gen_graph_run>(m.model);
    }
    // The rows of a clip of samples; false when encode fails.
    bool encode(const std::vector<float> & samples, std::vector<float> & rows) {
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = (int) samples.size();
        batch.entries[0].size_y = 1;
        batch.entries[0].buf = samples;
        // Six values per whole row: 5760 samples give 3 rows and 18 values. The integer division
        // drops a partial row.
        rows.assign(samples.size() / 1920 * 6, 0.0f);
        mtmd_encode_params p;
        p.n_threads = 2;
        p.imgs = &batch;
        p.out_embd = &rows;
        return run->subctx().encode(p);
    }
    // Declared before run, so that run, which is built from this model, is destroyed first.
    gen_graph_model m;
    std::unique_ptr<gen_graph_run> run;
};

TEST(PocketttsSpkenc, OneProjectedRowPer1920Samples) {
    // The encoders differ only in the projection's scale. Exactly doubled rows show that the
    // projection comes last, with no bias or normalisation after it.
    spkenc_env one(1.0f), two(2.0f);
    for (const size_t n_rows : {1u, 3u}) {
        const std::vector<float> clip = seeded_uniform(n_rows * 1920, 8 + (uint32_t) n_rows, 0.5f);
        std::vector<float> a, b;
        ASSERT_TRUE(one.encode(clip, a));
        ASSERT_TRUE(two.encode(clip, b));
        ASSERT_EQ(a.size(), n_rows * 6);
        double energy = 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(std::isfinite(a[i]));
            energy += (double) a[i] * a[i];
            // the rows are the projection of the encoder's frames
            EXPECT_NEAR(b[i], 2.0f * a[i], 1e-4f * (1.0f + std::fabs(a[i])));
        }
        EXPECT_GT(energy, 0.0);
    }
}

// ---- the mimi decoder's state ---------------------------------------------------------------

TEST(PocketttsGenState, LayoutOfTheMimiDecoder) {
    pockettts_env env;
    const mtmd_model & m = env.W.model();
    struct slot {
        std::string name;
        int64_t ne0, ne1;
    };
    // Slots are compared by index, so their order is part of what is checked. Some sizes are
    // written as differences to show where they come from: 12 - 6 is 6, 10 - 5 is 5, 8 - 4 is 4,
    // and 2 * UP - UP is UP.
    const std::vector<slot> want = {
        {"pos", 1, 1},       {"tfm_k_0", C, 249},     {"tfm_v_0", C, 249}, {"up", 2 * UP - UP, C},
        {"dec_in", 6, C},    {"dec_up_0", 12 - 6, 4}, {"dec_res_0", 2, 4}, {"dec_up_1", 10 - 5, 4},
        {"dec_res_1", 2, 4}, {"dec_up_2", 8 - 4, 2},  {"dec_res_2", 2, 2}, {"dec_out", 6, 2},
    };
    const std::vector<mtmd_state_slot> got = mtmd_state_layout_pockettts_gen(m.hparams, m);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].ne0, want[i].ne0) << want[i].name;
        EXPECT_EQ(got[i].ne1, want[i].ne1) << want[i].name;
        EXPECT_FALSE(got[i].tower) << want[i].name;
    }
    // the generation state holds them
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    ASSERT_NE(st, nullptr);
    // One tensor per slot of the layout.
    EXPECT_EQ(st->tensors.size(), want.size());
}

TEST(PocketttsGenState, NoUpsamplerNoLayout) {
    pockettts_env env;
    mtmd_model & m = env.W.model();
    m.upsample_w = nullptr;
    // A missing upsampler is a supported case with an empty layout, not one of the fatal
    // inconsistencies tested below.
    EXPECT_TRUE(mtmd_state_layout_pockettts_gen(m.hparams, m).empty());
}

TEST(PocketttsGenState, AnInconsistentDecoderIsFatal) {
    struct row {
        const char * name;
        std::function<void(mtmd_model &)> spoil;
        // A regular expression matched against the error output, hence the escaped parentheses.
        const char * message;
    };
    const row rows[] = {
        {"no transformer", [](mtmd_model & m) { m.gen_tfm_layers.clear(); }, "!model.gen_tfm_layers.empty\\(\\)"},
        {"more stages than weights", [](mtmd_model & m) { m.hparams.seanet_n_stage = 4; },
         "\\(int\\) seanet.stages.size\\(\\) >= hparams.seanet_n_stage"},
        {"fewer ratios", [](mtmd_model & m) { m.hparams.seanet_ratios.resize(2); },
         "\\(int\\) hparams.seanet_ratios.size\\(\\) >= hparams.seanet_n_stage"},
        {"no window", [](mtmd_model & m) { m.hparams.mimi_tfm_context = 1; }, "mimi_tfm_context > 1"},
        {"no upsampling stride", [](mtmd_model & m) { m.hparams.mimi_downsample = 0; }, "mimi_downsample > 0"},
    };
    for (const row & c : rows) {
        // spoil changes the model in this process, so each row needs a new one. Only the layout
        // call runs in the death test's child process, whose abort leaves the remaining rows able
        // to run.
        pockettts_env env;
        mtmd_model & m = env.W.model();
        c.spoil(m);
        EXPECT_DEATH(mtmd_state_layout_pockettts_gen(m.hparams, m), c.message) << c.name;
    }
}

}   // namespace
