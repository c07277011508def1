// Chatterbox's CPU conditioning rows against a plain double-precision model of the voice encoder
// (three LSTM layers over windows of 160 frames every 77) and the four-head perceiver, with the
// refusals of a short mel, missing weights and a perceiver it cannot run.
#include "speech/mtmd-ref-chatterbox.h"

#include "mtmd-log-lines.h"
#include "projector-fixtures.h"
#include "projector-slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// The speaker-encoder file's conditioning tensors, seeded and scaled by the fan-in, kept for the
// reference.
struct cond_weights {
    // Values and shapes under the same tensor names. The first dimension of a weight is its number
    // of inputs, so input i of output j is at j * inputs + i, as affine() reads it.
    std::map<std::string, std::vector<float>> t;
    std::map<std::string, std::vector<int64_t>> ne;

    // Fills a tensor with uniform values between offset - scale and offset + scale. The same seed
    // gives the same values, so the file under test and the reference work from identical weights.
    void add(const std::string & name, std::vector<int64_t> shape, double scale, double offset, uint64_t seed) {
        size_t n = 1;
        for (const int64_t x : shape) {
            n *= (size_t) x;
        }
        std::vector<float> v = random_uniform(n, -1.0f, 1.0f, seed);
        for (float & x : v) {
            x = (float) (offset + scale * x);
        }
        t[name] = std::move(v);
        ne[name] = std::move(shape);
    }
    const std::vector<float> & w(const std::string & name) const { return t.at(name); }
};

// W is the width of the conditioning rows and Q the number of query rows, used only with the
// perceiver. Each tensor takes the next seed, so inserting one changes the values of all that
// follow it.
cond_weights make_weights(int64_t W, int64_t Q, bool perceiver) {
    cond_weights c;
    uint64_t seed = 100;
    for (int l = 0; l < 3; ++l) {
        const std::string s = std::to_string(l);
        // The first layer reads the 40 values of a mel frame, the later ones the 256 hidden values
        // of the layer below.
        const int64_t in = l == 0 ? 40 : 256;
        // The 1024 outputs are four blocks of 256, one for each LSTM gate and one for the cell
        // candidate. Scaling by one over the root of the input count keeps the sums moderate, so
        // the gates do not saturate.
        c.add("a.ve.lstm.weight_ih_l" + s, {in, 1024}, 1.0 / std::sqrt((double) in), 0.0, seed++);
        c.add("a.ve.lstm.weight_hh_l" + s, {256, 1024}, 1.0 / 16.0, 0.0, seed++);
        c.add("a.ve.lstm.bias_ih_l" + s, {1024}, 0.1, 0.0, seed++);
        c.add("a.ve.lstm.bias_hh_l" + s, {1024}, 0.1, 0.0, seed++);
    }
    c.add("a.ve.proj.weight", {256, 256}, 1.0 / 16.0, 0.0, seed++);
    c.add("a.ve.proj.bias", {256}, 0.1, 0.02, seed++);
    c.add("a.cenc.spkr_enc.weight", {256, W}, 1.0 / 16.0, 0.0, seed++);
    c.add("a.cenc.spkr_enc.bias", {W}, 0.1, 0.0, seed++);
    // Without the perceiver no query tensor is stored, and its absence is what makes ref_cond()
    // stop after the speaker row.
    if (perceiver) {
        const double s = 1.0 / std::sqrt((double) W);
        c.add("a.cenc.perceiver.pre_attention_query", {W, Q}, 1.0, 0.0, seed++);
        // Offset 1 and scale 0.2 put the norm's gains between 0.8 and 1.2.
        c.add("a.cenc.perceiver.attn.norm.weight", {W}, 0.2, 1.0, seed++);
        c.add("a.cenc.perceiver.attn.norm.bias", {W}, 0.1, 0.0, seed++);
        for (const char * n : {"to_q", "to_k", "to_v", "proj_out"}) {
            c.add(std::string("a.cenc.perceiver.attn.") + n + ".weight", {W, W}, s, 0.0, seed++);
            c.add(std::string("a.cenc.perceiver.attn.") + n + ".bias", {W}, 0.1, 0.0, seed++);
        }
        c.add("a.cenc.emotion_adv_fc.weight", {W}, 1.0, 0.0, seed++);
    }
    return c;
}

projector_file cond_file(const cond_weights & c, int64_t W) {
    projector_dims d = projector_audio_test_dims();
    // The projector's width has to agree with the W used for the weight shapes and passed to
    // cbx_ref_cond.
    d.n_embd = (uint32_t) W;
    projector_file f(7);
    f.add_model(projector_fixture_audio_type("chatterbox_spkenc"), d);
    // The fixture's own versions are taken out before the loop adds the test's tensors, one of
    // which has this same name.
    f.erase_tensor("a.cenc.spkr_enc.weight");
    f.erase_tensor("a.ve.lstm.weight");
    for (const auto & kv : c.t) {
        f.add_f32_values(kv.first, c.ne.at(kv.first), kv.second);
    }
    return f;
}

// ---- the reference ----

double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// y_j = b_j + sum_i w[j][i] x_i
vecd affine(const std::vector<float> & w, const std::vector<float> & b, const vecd & x) {
    // The output length comes from the bias and the row stride from x, so a weight must hold
    // b.size() * x.size() values. The first layer's input weight is 1024 rows of 40.
    vecd y(b.size());
    for (size_t j = 0; j < b.size(); ++j) {
        double s = b[j];
        for (size_t i = 0; i < x.size(); ++i) {
            s += (double) w[j * x.size() + i] * x[i];
        }
        y[j] = s;
    }
    return y;
}

// Scales to length 1. The vector must not be all zeros, as the division would then be 0 / 0.
vecd unit(vecd v) {
    double n = 0.0;
    for (const double x : v) {
        n += x * x;
    }
    n = std::sqrt(n);
    for (double & x : v) {
        x /= n;
    }
    return v;
}

// Runs every full window through the LSTM, turns each into a unit vector, sums them and projects
// the normalised sum to width W. Frames after the last full window are ignored: 237 frames give
// windows at 0 and 77, 236 only the one at 0.
vecd ref_speaker(const cond_weights & c, const std::vector<float> & mel, int64_t F) {
    vecd acc(256, 0.0);
    for (int64_t start = 0; start + 160 <= F; start += 77) {
        // Hidden and cell states start from zero in each window, so windows share nothing but the
        // final sum.
        std::vector<vecd> h(3, vecd(256, 0.0)), cell(3, vecd(256, 0.0));
        for (int64_t t = start; t < start + 160; ++t) {
            // The mel is stored frame by frame, 40 values each. Inside the layer loop this vector
            // is replaced by each layer's output and so becomes the next layer's input.
            vecd in(mel.begin() + t * 40, mel.begin() + (t + 1) * 40);
            for (int l = 0; l < 3; ++l) {
                const std::string s = std::to_string(l);
                const vecd gx = affine(c.w("a.ve.lstm.weight_ih_l" + s), c.w("a.ve.lstm.bias_ih_l" + s), in);
                const vecd gh = affine(c.w("a.ve.lstm.weight_hh_l" + s), c.w("a.ve.lstm.bias_hh_l" + s), h[l]);
                vecd nh(256);
                for (int u = 0; u < 256; ++u) {
                    // The 1024 sums split into input gate (0 to 255), forget gate (256 to 511),
                    // cell candidate (512 to 767) and output gate (768 to 1023). Reading the
                    // blocks in another order would describe a different network.
                    const double ig = sig(gx[u] + gh[u]);
                    const double fg = sig(gx[256 + u] + gh[256 + u]);
                    const double cg = std::tanh(gx[512 + u] + gh[512 + u]);
                    const double og = sig(gx[768 + u] + gh[768 + u]);
                    // The cell is updated first because the hidden value on the next line is taken
                    // from the new cell, not the old one.
                    cell[l][u] = fg * cell[l][u] + ig * cg;
                    nh[u] = og * std::tanh(cell[l][u]);
                }
                h[l] = nh;
                in = nh;
            }
        }
        // Only the top layer's hidden state after the window's 160th frame is used.
        vecd e = affine(c.w("a.ve.proj.weight"), c.w("a.ve.proj.bias"), h[2]);
        for (double & x : e) {
            // Negative values are cut to zero before normalising, so the unit length refers to
            // what is left.
            x = x > 0.0 ? x : 0.0;
        }
        e = unit(e);
        // Each window adds a vector of length 1 and so counts equally. The sum is not divided by
        // the number of windows, since unit() rescales it afterwards anyway.
        for (int i = 0; i < 256; ++i) {
            acc[i] += e[i];
        }
    }
    return affine(c.w("a.cenc.spkr_enc.weight"), c.w("a.cenc.spkr_enc.bias"), unit(acc));
}

// flat must hold a whole number of rows, or the last slice would read past its end.
std::vector<vecd> rows_of(const vecd & flat, int64_t W) {
    std::vector<vecd> r;
    for (size_t i = 0; i < flat.size(); i += (size_t) W) {
        r.emplace_back(flat.begin() + (long) i, flat.begin() + (long) i + W);
    }
    return r;
}

// X supplies the queries, Y the keys and values. One row comes out for each row of X, however many
// rows Y has.
std::vector<vecd> ref_attention(const cond_weights & c, const std::vector<vecd> & X, const std::vector<vecd> & Y,
                                int64_t W) {
    const std::string a = "a.cenc.perceiver.attn.";
    // Layer norm over one row: the variance divides by W, not W - 1, and 1e-5 is added under the
    // root. The same gain and bias serve both X and Y.
    const auto norm = [&](const vecd & x) {
        double mean = 0.0, var = 0.0;
        for (const double v : x) {
            mean += v / (double) W;
        }
        for (const double v : x) {
            var += (v - mean) * (v - mean) / (double) W;
        }
        vecd y(x.size());
        for (int64_t i = 0; i < W; ++i) {
            y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * c.w(a + "norm.weight")[i] + c.w(a + "norm.bias")[i];
        }
        return y;
    };
    std::vector<vecd> q, k, v;
    for (const vecd & x : X) {
        q.push_back(affine(c.w(a + "to_q.weight"), c.w(a + "to_q.bias"), norm(x)));
    }
    for (const vecd & y : Y) {
        k.push_back(affine(c.w(a + "to_k.weight"), c.w(a + "to_k.bias"), norm(y)));
        v.push_back(affine(c.w(a + "to_v.weight"), c.w(a + "to_v.bias"), norm(y)));
    }
    // Each head works on a quarter of the row, so W must divide by 4. With W = 32 a head has 8
    // values, and head 2 covers 16 to 23.
    const int64_t D = W / 4;
    std::vector<vecd> out;
    for (size_t i = 0; i < X.size(); ++i) {
        vecd cat((size_t) W, 0.0);
        for (int64_t h = 0; h < 4; ++h) {
            vecd s(Y.size());
            // The largest score is subtracted before exp, so the biggest term is exactly 1. That
            // avoids overflow and leaves the softmax weights unchanged, and the sum z is at least
            // 1.
            double mx = -1e300;
            for (size_t j = 0; j < Y.size(); ++j) {
                double d = 0.0;
                for (int64_t e = 0; e < D; ++e) {
                    d += q[i][h * D + e] * k[j][h * D + e];
                }
                s[j] = d / std::sqrt((double) D);
                mx = std::max(mx, s[j]);
            }
            double z = 0.0;
            for (double & x : s) {
                x = std::exp(x - mx);
                z += x;
            }
            for (size_t j = 0; j < Y.size(); ++j) {
                for (int64_t e = 0; e < D; ++e) {
                    // Heads write to separate slices of cat, so the finished loop has joined them
                    // without a further step.
                    cat[h * D + e] += s[j] / z * v[j][h * D + e];
                }
            }
        }
        vecd o = affine(c.w(a + "proj_out.weight"), c.w(a + "proj_out.bias"), cat);
        for (int64_t e = 0; e < W; ++e) {
            // The residual adds the row as it came in, before the norm.
            o[e] += X[i][e];
        }
        out.push_back(o);
    }
    return out;
}

vecd ref_cond(const cond_weights & c, const std::vector<float> & mel, int64_t F, const std::vector<float> & prompt,
              int64_t W) {
    vecd out = ref_speaker(c, mel, F);
    // Models without the perceiver give the speaker row alone, whatever prompt was passed.
    if (c.t.count("a.cenc.perceiver.pre_attention_query") == 0) {
        return out;
    }
    const std::vector<float> & qf = c.w("a.cenc.perceiver.pre_attention_query");
    const std::vector<vecd> Q = rows_of(vecd(qf.begin(), qf.end()), W);
    const std::vector<vecd> P = rows_of(vecd(prompt.begin(), prompt.end()), W);
    // The query rows first attend to the prompt rows, then the loop below lets the result attend
    // to itself with the same weights. The number of rows stays that of the query.
    const std::vector<vecd> inner = ref_attention(c, Q, P, W);
    for (const vecd & r : ref_attention(c, inner, inner, W)) {
        out.insert(out.end(), r.begin(), r.end());
    }
    for (const float x : c.w("a.cenc.emotion_adv_fc.weight")) {
        // The emotion row is the weight times a fixed input of 0.5, with no bias.
        out.push_back(0.5 * x);
    }
    return out;
}

// size_x counts frames and size_y the 40 values of each. The buffer holds whole frames one after
// another, the order ref_speaker() reads.
mtmd_image_f32 mel_entry(int64_t F, uint64_t seed) {
    mtmd_image_f32 e;
    e.size_x = (int32_t) F;
    e.size_y = 40;
    e.buf = random_uniform((size_t) (F * 40), -1.0f, 1.0f, seed);
    return e;
}

// From 160 frames up the count is 1 + (frames - 160) / 77, rounded down. 313 gives 1 + 153 / 77 =
// 2 and 314 gives 1 + 154 / 77 = 3, so the pairs sit on either side of each step.
TEST(ChatterboxCond, WindowsEvery77Frames) {
    const std::pair<int64_t, int64_t> cases[] = {{159, 0}, {160, 1}, {236, 1}, {237, 2}, {313, 2}, {314, 3}};
    for (const auto & c : cases) {
        EXPECT_EQ(cbx_ve_n_windows(c.first), c.second) << c.first;
    }
}

// n_rows is 1 without the perceiver and 1 + n_query + 1 with it. The last case expects 1 + 3 + 1 =
// 5 rows, which equals its 5 prompt rows only by chance.
struct cond_case {
    const char * what;
    int64_t frames;
    bool perceiver;
    int64_t n_query;    // perceiver query rows
    int64_t n_prompt;   // prompt-token rows
    size_t n_rows;      // rows out
};

TEST(ChatterboxCond, RowsAgreeWithTheReference) {
    const int64_t W = 32;
    const cond_case cases[] = {
        {"160 frames, no perceiver: the speaker row", 160, false, 0, 4, 1},
        {"237 frames: two windows", 237, false, 0, 4, 1},
        {"with the perceiver: speaker, 3 query rows, emotion", 160, true, 3, 5, 5},
    };
    for (const cond_case & c : cases) {
        SCOPED_TRACE(c.what);
        // The same weights go into the projector file and into the reference, so a difference can
        // only come from the computation.
        const cond_weights w = make_weights(W, c.n_query, c.perceiver);
        const projector_file f = cond_file(w, W);
        mtmd_models models = projector_load_file(f, "cbx-cond");
        ASSERT_TRUE(models.audio);
        const mtmd_image_f32 mel = mel_entry(c.frames, 5);
        const std::vector<float> prompt = random_uniform((size_t) (c.n_prompt * W), -1.0f, 1.0f, 9);
        std::vector<float> out;
        ASSERT_EQ(cbx_ref_cond(*models.audio, (int32_t) W, mel, prompt, out), 0);
        const vecd want = ref_cond(w, mel.buf, c.frames, prompt, W);
        ASSERT_EQ(out.size(), c.n_rows * (size_t) W);
        ASSERT_EQ(want.size(), out.size());
        double peak = 0.0;
        for (size_t i = 0; i < out.size(); ++i) {
            // The bound is absolute near zero and grows with the value: 1e-5 at 0 and 2e-5 at 1.
            EXPECT_NEAR(out[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << i;
            peak = std::max(peak, std::fabs(want[i]));
        }
        // Guards against an output of almost nothing but zeros, which would match the reference
        // without showing much.
        EXPECT_GT(peak, 0.05);
    }
}

// A speaker row computed from the first window only differs from the two-window row.
TEST(ChatterboxCond, ASecondWindowCounts) {
    const int64_t W = 32;
    const cond_weights w = make_weights(W, 0, false);
    mtmd_models models = projector_load_file(cond_file(w, W), "cbx-cond");
    const mtmd_image_f32 mel = mel_entry(237, 5);
    std::vector<float> two;
    ASSERT_EQ(cbx_ref_cond(*models.audio, (int32_t) W, mel, {}, two), 0);
    // The same mel is read as 236 frames, one short of the second window. The first window covers
    // identical frames in both results, so the second one alone makes the difference.
    const vecd one = ref_cond(w, mel.buf, 236, {}, W);
    double diff = 0.0;
    for (size_t i = 0; i < two.size(); ++i) {
        diff = std::max(diff, std::fabs(two[i] - one[i]));
    }
    // The threshold is far above the 1e-5 scale allowed between code and reference, so rounding
    // cannot pass for a second window.
    EXPECT_GT(diff, 1e-3);
}

TEST(ChatterboxCond, Refusals) {
    // edit changes the file before it is loaded. A null edit leaves it complete, so the refusal
    // then comes from the arguments or the width.
    struct refusal {
        const char * what;
        int64_t W;
        int64_t frames;
        bool perceiver;
        int64_t n_prompt;
        std::function<void(projector_file &)> edit;
        std::string message;
    };
    const std::vector<refusal> cases = {
        {"159 frames", 32, 159, false, 1, nullptr, "cbx_ref_cond: voice encoder mel too short\n"},
        {"no second LSTM layer", 32, 160, false, 1,
         [](projector_file & f) { f.erase_tensor("a.ve.lstm.weight_hh_l1"); },
         "cbx_ref_cond: model has no voice encoder\n"},
        {"an input weight of another size", 32, 160, false, 1,
         [](projector_file & f) {
             // 41 inputs where a mel frame has 40 values. A layer of the wrong size is refused
             // with the same message as a missing one.
             f.add_tensor("a.ve.lstm.weight_ih_l0", NABLA_TYPE_F32, {41, 1024});
         },
         "cbx_ref_cond: model has no voice encoder\n"},
        {"no projection bias", 32, 160, false, 1, [](projector_file & f) { f.erase_tensor("a.ve.proj.bias"); },
         "cbx_ref_cond: model has no voice encoder projection\n"},
        {"no speaker projection", 32, 160, false, 1, [](projector_file & f) { f.erase_tensor("a.cenc.spkr_enc.bias"); },
         "cbx_ref_cond: model has no speaker conditioning projection\n"},
        {"perceiver without prompt rows", 32, 160, true, 0, nullptr,
         "cbx_ref_cond: reference speech embeddings required for the perceiver\n"},
        {"perceiver of width 30", 30, 160, true, 2, nullptr,
         "cbx_ref_cond: reference speech embeddings required for the perceiver\n"},
        {"perceiver without the emotion weight", 32, 160, true, 2,
         [](projector_file & f) { f.erase_tensor("a.cenc.emotion_adv_fc.weight"); },
         "cbx_ref_cond: model has an incomplete perceiver\n"},
    };
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.what);
        // Two query rows are asked for in every case, but make_weights() uses them only when the
        // perceiver is on.
        projector_file f = cond_file(make_weights(c.W, 2, c.perceiver), c.W);
        if (c.edit) {
            c.edit(f);
        }
        mtmd_models models = projector_load_file(f, "cbx-cond");
        ASSERT_TRUE(models.audio);
        // With n_prompt = 0 this is an empty vector, the case of a perceiver that has nothing to
        // attend to.
        const std::vector<float> prompt = random_uniform((size_t) (c.n_prompt * c.W), -1.0f, 1.0f, 9);
        std::vector<float> out(3, 1.0f);
        mtmd_log_lines log;
        EXPECT_EQ(cbx_ref_cond(*models.audio, (int32_t) c.W, mel_entry(c.frames, 3), prompt, out), 1);
        EXPECT_TRUE(log.has(c.message, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
    }
    // an entry with no data is a placeholder
    const projector_file f = cond_file(make_weights(32, 0, false), 32);
    mtmd_models models = projector_load_file(f, "cbx-cond");
    mtmd_image_f32 empty;
    // 200 frames would be long enough for a window, so the exception comes from the empty buffer
    // and not from the length check, which returns 1 instead of throwing.
    empty.size_x = 200;
    std::vector<float> out;
    EXPECT_THROW(cbx_ref_cond(*models.audio, 32, empty, {}, out), std::runtime_error);
}

}   // namespace
