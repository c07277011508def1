// The parakeet FastConformer encoder encoded through a sub-context against a double-precision
// forward pass that scores every query against its keys directly by their distance, over the whole
// sequence or over the 128 frames on each side; and the graph's attention inputs at the lengths
// where full attention gives way to chunks.
#include "encoders/audio/mtmd-graph-parakeet.h"

#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "test-support.h"

#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

using namespace small_audio_encoder;

// The four constants below size the fixture's tensors and drive the loops of the reference, so a
// change here moves the file and the expected values together. Only WS follows from other numbers:
// it is what the subsampler leaves of the mel axis, and subsample checks it against the width it
// gets back.
const int64_t C = 8;    // subsampler channels
const int64_t WS = 2;   // mel bins left after the subsampler
const int64_t KC = 9;   // depthwise kernel of the convolution module
const int64_t F = 40;   // hidden width of the projector
// Used in two places: as the epsilon inside every layer norm of the reference, and as the term the
// batch norm test adds to the variance to build a reference that must not match.
const double EPS = 1e-5;

// The fixture with the computing shapes: the subsampler's pointwise kernels in half precision (the
// convolutions read their columns so), the vectors and depthwise kernels in f32, no biases the
// encoder does not read.
projector_file parakeet_file(nabla_type wtype, uint32_t n_layer, uint64_t seed) {
    projector_file f(seed);
    const projector_dims d = dims(n_layer, wtype);
    f.add_model(projector_fixture_audio_type("parakeet"), d);
    f.set_u32("clip.audio.conv_kernel_size", (uint32_t) KC);
    f.add_tensor("a.conv1d.0.weight", NABLA_TYPE_F16, {3, 3, 1, C});
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F32, {3, 3, 1, C});
    f.add_tensor("a.conv1d.3.weight", NABLA_TYPE_F16, {1, 1, C, C});
    f.add_tensor("a.conv1d.5.weight", NABLA_TYPE_F32, {3, 3, 1, C});
    f.add_tensor("a.conv1d.6.weight", NABLA_TYPE_F16, {1, 1, C, C});
    for (const int i : {0, 2, 3, 5, 6}) {
        f.add_tensor("a.conv1d." + std::to_string(i) + ".bias", NABLA_TYPE_F32, {C});
    }
    // The projection reads one flattened row per frame, 2 mel bins times 8 channels, so 16 values
    // in and E out.
    f.add_tensor("a.pre_encode.out.weight", wtype, {WS * C, E});
    f.add_tensor("mm.a.mlp.1.weight", wtype, {E, F});
    f.add_tensor("mm.a.mlp.2.weight", wtype, {F, P});
    for (uint32_t il = 0; il < n_layer; ++il) {
        const std::string b = "a.blk." + std::to_string(il) + ".";
        for (const char * n :
             {"attn_q.bias", "attn_k.bias", "attn_v.bias", "attn_out.bias", "ffn_up.bias", "ffn_down.bias",
              "conv_pw1.bias", "conv_dw.bias", "conv_pw2.bias", "ffn_up_1.bias", "ffn_down_1.bias"}) {
            f.erase_tensor(b + n);
        }
        for (const char * n : {"ffn_norm", "ffn_norm_1", "norm_conv", "conv_norm"}) {
            f.add_tensor(b + n + ".weight", NABLA_TYPE_F32, {E});
        }
        // One row of DH values per head. attention reads them at hh * DH + e, the same offset a
        // head has inside a row of E.
        f.add_tensor(b + "pos_bias_u", NABLA_TYPE_F32, {DH, H});
        f.add_tensor(b + "pos_bias_v", NABLA_TYPE_F32, {DH, H});
        // One kernel of 9 taps per feature, read by conv_module at e * KC + j.
        f.add_tensor(b + "conv_dw.weight", NABLA_TYPE_F32, {KC, E});
        f.add_tensor(b + "ffn_up_1.weight", wtype, {E, FF});
        f.add_tensor(b + "ffn_down_1.weight", wtype, {FF, E});
    }
    return f;
}

// The stored variances replaced by positive values in [lo, 2 lo]: the encoder divides by their
// roots, so the seeded values in [-1, 1] would not make a model.
void set_variances(const projector_weights & W, uint32_t n_layer, double lo, std::vector<vecd> & vars) {
    // The list is indexed by layer in conv_module, so it starts empty and receives exactly one
    // entry per layer, in layer order.
    vars.clear();
    for (uint32_t il = 0; il < n_layer; ++il) {
        std::vector<float> v((size_t) E);
        for (int64_t i = 0; i < E; ++i) {
            // The remainder divided by E lies in [0, 1), so with lo = 0.5 feature 0 of layer 0
            // gets 0.5 and no value falls below it. The layer term shifts the pattern from one
            // layer to the next.
            v[(size_t) i] = (float) (lo * (1.0 + (double) ((i * 7 + il * 3) % E) / (double) E));
        }
        nabla_backend_tensor_set(W.model().layers[il].conv_norm_var, v.data(), 0, v.size() * sizeof(float));
        // The doubles are made from the floats just written to the model, not from the double
        // formula, so graph and reference divide by the same rounded numbers.
        vars.push_back(proj_ref::to_double(v));
    }
}

// The defaults describe the computation the graph must match on an f32 file without chunking. A
// test changes a field either to follow the graph (half_weights, a context of 128) or to build a
// deliberately different result that the comparison has to reject.
struct reference_opts {
    int64_t context = -1;        // frames of context each side; -1 the whole sequence
    bool mirrored = false;       // score key j with the distance j - i instead of i - j
    double bn_eps = 0.0;         // added to the stored variance
    bool half_weights = false;   // f16 products: activations rounded before each
};

// Plain double loops over rows of E values per frame, with frame t starting at t * E. The weights
// and variances are held by reference, so an instance must not outlive the environment that owns
// them; parakeet_env::reference makes one on the stack for each call.
struct parakeet_reference {
    const projector_weights & W;
    const std::vector<vecd> & vars;
    reference_opts o;

    // K is the input width and N the output width. The products written in this struct go through
    // here, so half_weights reaches the feed-forward, attention, convolution and projector layers
    // from this one place.
    vecd mm(const std::string & name, int64_t K, int64_t N, const vecd & x) const {
        return proj_ref::mul_mat(W.w(name), K, N, o.half_weights ? half_rounded(x) : x);
    }
    vecd ln(const vecd & x, const std::string & n) const {
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, E, EPS), W.w(n + ".weight")),
                                  W.w(n + ".bias"));
    }
    static vecd silu(vecd x) { return proj_ref::map(std::move(x), proj_ref::silu); }
    vecd ffn(const vecd & x, const std::string & up, const std::string & down) const {
        return mm(down, FF, E, silu(mm(up, E, FF, x)));
    }

    // raw [n_frames, M] -> [E, T]
    vecd subsample(const vecd & raw, int64_t n_frames, int64_t & T) const {
        // T and w are filled in by conformer_subsample. The width is checked because the
        // projection below takes rows of WS * C. EXPECT is used since the ASSERT macros only work
        // in functions returning void.
        int64_t w = 0;
        const vecd x = conformer_subsample(W, raw, n_frames, M, C, true, T, w);
        EXPECT_EQ(w, WS);
        return proj_ref::add_rows(mm("a.pre_encode.out.weight", WS * C, E, x), W.w("a.pre_encode.out.bias"));
    }

    // The sinusoid of one distance, the angle rounded to float as the graph forms it.
    static vecd sinusoid(int64_t dist) {
        // Sine and cosine alternate. For k = 0 the rate is 1, so the first pair is sin(dist),
        // cos(dist); later pairs turn more slowly. A negative distance flips the sines and keeps
        // the cosines, which is what lets the encoder tell earlier keys from later ones.
        vecd s((size_t) E);
        for (int64_t k = 0; k < E / 2; ++k) {
            const float fr = std::exp(-std::log(10000.0f) * 2.0f * (float) k / (float) E);
            const float a = fr * (float) dist;
            s[(size_t) (2 * k)] = std::sin((double) a);
            s[(size_t) (2 * k + 1)] = std::cos((double) a);
        }
        return s;
    }

    // For each query frame and head this takes a softmax over the visible keys and sums their
    // values with those weights. A score has a content part, (q + u) · k, and a position part, (q
    // + bv) · p, where p is the projected sinusoid of the distance. Scoring each pair directly
    // needs no shifting of a score matrix and no chunks, so it checks those steps of the graph
    // independently.
    vecd attention(const vecd & h, const std::string & b, int64_t T) const {
        const vecd q = mm(b + "attn_q.weight", E, E, h);
        const vecd k = mm(b + "attn_k.weight", E, E, h);
        const vecd v = mm(b + "attn_v.weight", E, E, h);
        const vecd u = W.w(b + "pos_bias_u");
        const vecd bv = W.w(b + "pos_bias_v");
        // Without a limit the furthest key is T - 1 frames away, giving 2T - 1 distances; with a
        // context of 128 there are 257. Distance 0 sits at index reach of the table, so a lookup
        // adds reach to a signed distance.
        const int64_t reach = o.context < 0 ? T - 1 : o.context;
        // the projected sinusoid of every distance a query can see
        std::vector<vecd> pos((size_t) (2 * reach + 1));
        for (int64_t dist = -reach; dist <= reach; ++dist) {
            pos[(size_t) (dist + reach)] = mm(b + "linear_pos.weight", E, E, sinusoid(dist));
        }
        const double scale = 1.0 / std::sqrt((double) DH);
        vecd out((size_t) (T * E), 0.0);
        std::vector<double> s;
        for (int64_t i = 0; i < T; ++i) {
            // The window is cut at both ends of the sequence. With a reach of 128, frame 0 sees
            // keys 0 to 128 and frame 200 sees keys 72 to 328. Cut windows are not padded: the
            // softmax runs over the keys that exist.
            const int64_t j0 = std::max<int64_t>(0, i - reach);
            const int64_t j1 = std::min<int64_t>(T - 1, i + reach);
            for (int64_t hh = 0; hh < H; ++hh) {
                s.assign((size_t) (j1 - j0 + 1), 0.0);
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = j0; j <= j1; ++j) {
                    // For query 5 and key 3 this is 2, or -2 when mirrored. Either sign stays
                    // within [-reach, reach], so the table lookup is in range for both readings.
                    const int64_t dist = o.mirrored ? j - i : i - j;
                    const vecd & p = pos[(size_t) (dist + reach)];
                    double acc = 0.0;
                    for (int64_t e = 0; e < DH; ++e) {
                        // qi includes the frame offset, while hi is the offset within one row. The
                        // biases and the projected sinusoid have no frame axis, so they take hi
                        // alone.
                        const size_t qi = (size_t) (i * E + hh * DH + e);
                        const size_t hi = (size_t) (hh * DH + e);
                        acc += (q[qi] + u[hi]) * k[(size_t) (j * E) + hi] + (q[qi] + bv[hi]) * p[hi];
                    }
                    s[(size_t) (j - j0)] = acc * scale;
                    mx = std::max(mx, acc * scale);
                }
                double sum = 0.0;
                for (double & x : s) {
                    // Subtracting the largest score first leaves the ratios unchanged and makes
                    // the largest term exp(0) = 1, so the exponentials cannot overflow and the sum
                    // is at least 1.
                    x = std::exp(x - mx);
                    sum += x;
                }
                for (int64_t j = j0; j <= j1; ++j) {
                    const double pr = s[(size_t) (j - j0)] / sum;
                    for (int64_t e = 0; e < DH; ++e) {
                        out[(size_t) (i * E + hh * DH + e)] += pr * v[(size_t) (j * E + hh * DH + e)];
                    }
                }
            }
        }
        return mm(b + "attn_out.weight", E, E, out);
    }

    // Normalises its input, widens it to 2E, gates it back to E, runs the depthwise convolution
    // over time, applies the batch norm with stored statistics and SiLU, then projects. It returns
    // only the branch; forward adds the residual.
    vecd conv_module(const vecd & w, const std::string & b, int64_t T, uint32_t il) const {
        const vecd g2 = mm(b + "conv_pw1.weight", E, 2 * E, ln(w, b + "norm_conv"));
        vecd g((size_t) (T * E));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t e = 0; e < E; ++e) {
                // The second half of each 2E row passes through a sigmoid and gates the first
                // half, element by element.
                g[(size_t) (t * E + e)] =
                    g2[(size_t) (t * 2 * E + e)] * proj_ref::sigmoid(g2[(size_t) (t * 2 * E + E + e)]);
            }
        }
        const vecd kw = W.w(b + "conv_dw.weight");
        const vecd mean = W.w(b + "conv_norm_mean");
        const vecd nw = W.w(b + "conv_norm.weight");
        const vecd nb = W.w(b + "conv_norm.bias");
        const vecd & var = vars[il];
        vecd y((size_t) (T * E));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t e = 0; e < E; ++e) {
                double acc = 0.0;
                for (int64_t j = 0; j < KC; ++j) {
                    // The kernel is centred: with 9 taps, tap 0 reads frame t - 4 and tap 8 reads
                    // t + 4. Taps outside the sequence are skipped, which equals zero padding and
                    // keeps the length at T. At t = 0 only taps 4 and up can contribute.
                    const int64_t s = t + j - (KC - 1) / 2;
                    if (s >= 0 && s < T) {
                        acc += kw[(size_t) (e * KC + j)] * g[(size_t) (s * E + e)];
                    }
                }
                // The mean and variance come from the file rather than from this clip, so a
                // frame's result does not depend on the clip's own statistics. The learned scale
                // and bias follow on the next line.
                const double bn = (acc - mean[(size_t) e]) / std::sqrt(var[(size_t) e] + o.bn_eps);
                y[(size_t) (t * E + e)] = proj_ref::silu(bn * nw[(size_t) e] + nb[(size_t) e]);
            }
        }
        return mm(b + "conv_pw2.weight", E, E, y);
    }

    // Each layer adds half a feed-forward, then attention, then the convolution module, then
    // another half feed-forward, and ends in a norm. Every branch reads the sum so far, so the
    // order matters. T is set by subsample and counts frames from there on.
    vecd forward(const vecd & raw, int64_t n_frames, uint32_t n_layer) const {
        int64_t T = 0;
        vecd x = subsample(raw, n_frames, T);
        for (uint32_t il = 0; il < n_layer; ++il) {
            const std::string b = "a.blk." + std::to_string(il) + ".";
            vecd f = ffn(ln(x, b + "ffn_norm"), b + "ffn_up.weight", b + "ffn_down.weight");
            vecd w = x;
            for (size_t i = 0; i < w.size(); ++i) {
                w[i] += 0.5 * f[i];
            }
            w = proj_ref::add(w, attention(ln(w, b + "ln1"), b, T));
            w = proj_ref::add(w, conv_module(w, b, T, il));
            f = ffn(ln(w, b + "ffn_norm_1"), b + "ffn_up_1.weight", b + "ffn_down_1.weight");
            for (size_t i = 0; i < w.size(); ++i) {
                w[i] += 0.5 * f[i];
            }
            // This norm replaces the running value rather than being added to it, and its output
            // is the next layer's input.
            x = ln(w, b + "ln2");
        }
        // The projector starts with an RMS norm that has a scale but no bias, then two products
        // with a squared ReLU between them, giving P values per frame.
        x = proj_ref::mul_rows(proj_ref::rms_norm(x, E, 1e-6), W.w("mm.a.norm_pre.weight"));
        x = proj_ref::map(mm("mm.a.mlp.1.weight", E, F, x), proj_ref::relu_sqr);
        return mm("mm.a.mlp.2.weight", F, P, x);
    }
};

// Wraps one clip as a batch of a single audio entry, with time on the x axis and mel bins on the y
// axis. The caller supplies n_frames * M values, as parakeet_env::encode does.
mtmd_image_f32_batch audio_batch(const std::vector<float> & frames, int64_t n_frames) {
    mtmd_image_f32_batch b;
    b.is_audio = true;
    mtmd_image_f32 e;
    e.size_x = (int32_t) n_frames;
    e.size_y = (int32_t) M;
    e.buf = frames;
    b.entries.push_back(e);
    return b;
}

// Owns the model, the backends and the sub-context, and keeps the variances the reference needs.
// Member order matters: backends reads W.model() in its initialiser, so W must be declared before
// it, and sc, built from both, comes last so that it is destroyed first.
struct parakeet_env {
    projector_weights W;
    uint32_t n_layer;
    std::vector<vecd> vars;
    mtmd_backends backends{nullptr, 4, (size_t) W.model().max_graph_nodes};
    std::unique_ptr<mtmd_subctx> sc;

    parakeet_env(nabla_type wtype, uint32_t layers, double var_lo) :
        W(parakeet_file(wtype, layers, 53)), n_layer(layers) {
        // Runs before any encode and fills vars, so both sides of a comparison see the replaced
        // variances.
        set_variances(W, n_layer, var_lo, vars);
        mtmd_subctx_params p;
        p.flash_attn_type = 0;
        sc = std::make_unique<mtmd_subctx>(W.model(), backends, p);
    }

    // Encodes a clip of n_frames through encode; false when encode refuses it.
    bool encode(int64_t n_frames, std::vector<float> & raw, std::vector<float> & out) {
        // The seed depends only on the length, so a given length yields the same clip in each run.
        // The samples go back through raw because reference must be fed exactly what was encoded.
        raw = random_uniform((size_t) (n_frames * M), -1.0f, 1.0f, 7 + (uint64_t) n_frames);
        mtmd_image_f32_batch batch = audio_batch(raw, n_frames);
        const int32_t n_tok = mtmd_model_n_output_tokens(W.model(), batch.entries[0]);
        // The buffer is sized from the token count the model announces, so comparing its size with
        // the reference's also checks that count.
        out.assign((size_t) n_tok * (size_t) P, 0.0f);
        return sc->encode_simple(4, batch, out);
    }

    vecd reference(const std::vector<float> & raw, int64_t n_frames, reference_opts o) const {
        const parakeet_reference r{W, vars, o};
        return r.forward(proj_ref::to_double(raw), n_frames, n_layer);
    }
};

TEST(ParakeetEncoder, ShortClipsMatchTheDoubleForwardPass) {
    // After subsampling, the three shortest clips are no longer than half the 9-tap kernel plus
    // one, so every frame has taps past an end. The one-frame clip leaves attention a single key
    // at distance 0. The 300-frame clip is longer than a 257-key window, yet the reference still
    // spans the whole sequence.
    struct clip_case {
        nabla_type wtype;
        int64_t n_frames;
        double tol;
    };
    // 1, 3, 5, 13 and 300 frames after the subsampler; the f16 file rounds every product's input
    const clip_case cases[] = {
        {NABLA_TYPE_F32, 8, 1e-4},  {NABLA_TYPE_F32, 23, 1e-4},   {NABLA_TYPE_F32, 40, 1e-4},
        {NABLA_TYPE_F32, 97, 1e-4}, {NABLA_TYPE_F32, 2400, 1e-4}, {NABLA_TYPE_F16, 97, 2e-3},
    };
    for (const clip_case & c : cases) {
        SCOPED_TRACE(testing::Message() << (c.wtype == NABLA_TYPE_F16 ? "f16" : "f32") << ", " << c.n_frames
                                        << " frames");
        parakeet_env env(c.wtype, 2, 0.5);
        std::vector<float> raw;
        std::vector<float> got;
        ASSERT_TRUE(env.encode(c.n_frames, raw, got));
        // encode reads as many rows as the queries announce: one per 8 frames, rounded up
        EXPECT_EQ(got.size(), (size_t) (P * ((c.n_frames + 7) / 8)));
        reference_opts o;
        o.half_weights = c.wtype == NABLA_TYPE_F16;
        const vecd want = env.reference(raw, c.n_frames, o);
        ASSERT_EQ(got.size(), want.size());
        // A reference close to zero everywhere would make the relative error say little, so its
        // magnitude is checked first.
        EXPECT_GT(max_magnitude(want), 0.1);
        EXPECT_LT(rel_err(got, want), c.tol);
    }
}

TEST(ParakeetEncoder, TheRelativeShiftScoresKeyJByTheDistanceIMinusJ) {
    parakeet_env env(NABLA_TYPE_F32, 1, 0.5);
    std::vector<float> raw;
    std::vector<float> got;
    ASSERT_TRUE(env.encode(97, raw, got));
    const vecd want = env.reference(raw, 97, {});
    reference_opts mirrored;
    mirrored.mirrored = true;
    const vecd wrong = env.reference(raw, 97, mirrored);
    EXPECT_LT(rel_err(got, want), 1e-4);
    // the mirrored reading is far off: the comparison tells the two apart
    EXPECT_GT(rel_err(got, wrong), 1e-2);
}

TEST(ParakeetEncoder, TheBatchNormDividesByTheStoredVarianceWithNoEpsilon) {
    // variances near 1e-4: the model's epsilon of 1e-5 would move every normalised value by ~5%
    parakeet_env env(NABLA_TYPE_F32, 1, 1e-4);
    std::vector<float> raw;
    std::vector<float> got;
    ASSERT_TRUE(env.encode(97, raw, got));
    const vecd want = env.reference(raw, 97, {});
    // The variances lie between 1e-4 and 2e-4, so adding 1e-5 shrinks the normalised values by
    // about 4.7% down to 2.4%, well above the bound below. With variances from 0.5 up, as in the
    // other tests, the change would be at most about 1e-5 and disappear within the 1e-4 tolerance.
    reference_opts with_eps;
    with_eps.bn_eps = EPS;
    const vecd wrong = env.reference(raw, 97, with_eps);
    EXPECT_LT(rel_err(got, want), 1e-4);
    EXPECT_GT(rel_err(got, wrong), 1e-3);
}

// The graph's inputs for a clip, built without computing.
struct graph_shape {
    // The first two dimensions of each named input. An empty vector means the graph has no tensor
    // of that name.
    std::vector<int64_t> mask, local_mask, rel;
    bool has_windows = false;       // a [512, 256, n_chunk, heads] node
    bool has_padded_band = false;   // a [257, 256 * n_chunk, heads] node
};

std::vector<int64_t> ne2(const nabla_tensor * t) {
    return t ? std::vector<int64_t>{t->ne[0], t->ne[1]} : std::vector<int64_t>{};
}

// The entry carries only its dimensions and no samples, since the graph is built but not run.
// Shapes are copied into the result, so nothing in it points into the graph after return. n_chunk
// only tells the search which node shapes to look for.
graph_shape shape_of(parakeet_env & env, int64_t n_frames, int64_t n_chunk) {
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    mtmd_image_f32 e;
    e.size_x = (int32_t) n_frames;
    e.size_y = (int32_t) M;
    batch.entries.push_back(e);
    std::unique_ptr<mtmd_graph> b = mtmd_build_graph(*env.sc, batch, nullptr);
    nabla_cgraph * gf = b->build();
    graph_shape s;
    s.mask = ne2(nabla_graph_get_tensor(gf, "attn_mask"));
    s.local_mask = ne2(nabla_graph_get_tensor(gf, "local_mask"));
    s.rel = ne2(nabla_graph_get_tensor(gf, "rel_positions"));
    for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
        const nabla_tensor * t = nabla_graph_node(gf, i);
        // Nodes are recognised by shape, and one match anywhere sets the flag. A chunk of 256
        // queries with 128 frames of context on each side needs 256 + 2 * 128 = 512 keys.
        s.has_windows |= t->ne[0] == 512 && t->ne[1] == 256 && t->ne[2] == n_chunk && t->ne[3] == H;
        // Each query keeps 2 * 128 + 1 = 257 scores, and the rows cover whole chunks, before any
        // trimming to the real length.
        s.has_padded_band |= t->ne[0] == 257 && t->ne[1] == 256 * n_chunk && t->ne[2] == H;
    }
    return s;
}

TEST(ParakeetEncoder, FullAttentionEndsAt8192FramesAndChunksBeyond) {
    parakeet_env env(NABLA_TYPE_F32, 1, 0.5);
    struct length_case {
        int64_t n_frames;
        int64_t T;
        bool local;
        int64_t n_chunk;
    };
    // T is the frame count divided by 8 and rounded up: 65529 still gives 8192, while 65537 gives
    // 8193. The chunk count is T / 256 rounded up, so 8193 and 8448 both need 33 and 8449 needs
    // 34. The full-attention rows carry 0 because their window flags are not checked.
    const length_case cases[] = {
        {8 * 8192, 8192, false, 0}, {8 * 8192 - 7, 8192, false, 0}, {8 * 8192 + 1, 8193, true, 33},
        {8 * 8448, 8448, true, 33}, {8 * 8449, 8449, true, 34},
    };
    for (const length_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_frames << " frames");
        const graph_shape s = shape_of(env, c.n_frames, c.n_chunk);
        if (!c.local) {
            EXPECT_EQ(s.mask, (std::vector<int64_t>{c.T, c.T}));
            EXPECT_TRUE(s.local_mask.empty());
            // One position for each distance from -(T - 1) to T - 1, 16383 of them at T = 8192. In
            // the chunked case below the number stays at 257 whatever the length.
            EXPECT_EQ(s.rel, (std::vector<int64_t>{1, 2 * c.T - 1}));
        } else {
            EXPECT_EQ(s.mask, (std::vector<int64_t>{257, c.T}));
            EXPECT_EQ(s.local_mask, (std::vector<int64_t>{512, 256}));
            EXPECT_EQ(s.rel, (std::vector<int64_t>{1, 257}));
            EXPECT_TRUE(s.has_windows);
            EXPECT_TRUE(s.has_padded_band);
        }
    }
}

TEST(ParakeetEncoder, TheChunkedPathEqualsAttentionRestrictedTo128FramesEachSide) {
    parakeet_env env(NABLA_TYPE_F32, 1, 0.5);
    reference_opts band;
    band.context = 128;
    // 8193 frames pad to 33 chunks and trim back; 8448 fill 33 chunks exactly
    for (const int64_t n_frames : {8 * 8192 + 1, 8 * 8448}) {
        SCOPED_TRACE(testing::Message() << n_frames << " frames");
        std::vector<float> raw;
        std::vector<float> got;
        ASSERT_TRUE(env.encode(n_frames, raw, got));
        const vecd want = env.reference(raw, n_frames, band);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GT(max_magnitude(want), 0.1);
        // over 8000 frames a few of the subsampler's half-precision columns round the other way
        EXPECT_LT(rel_err(got, want), 1e-3);
        // one frame more or less of context is far off: the comparison sees the band's edges
        for (const int64_t ctx : {127, 129}) {
            // Away from the ends, a context of 127 or 129 removes or adds two keys per query, one
            // on each side, for windows of 255 or 259 instead of 257.
            reference_opts other;
            other.context = ctx;
            EXPECT_GT(rel_err(got, env.reference(raw, n_frames, other)), 1e-2);
        }
    }
}

}   // namespace
