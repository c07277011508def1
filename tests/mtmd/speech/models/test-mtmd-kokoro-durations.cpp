// Kokoro's CPU LSTMs and duration prediction against a float64 model of the computation.
#include "gen-graph-run.h"
#include "speech/models/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Uniform values in offset +- scale from the generator's raw outputs.
std::vector<float> seeded(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float & x : v) {
        // Dividing by 2^32 puts the raw output in [0, 1), so the factor spans [-1, 1): a raw value
        // of 2^31 gives exactly offset, and scale 0 makes every element equal offset. The standard
        // fixes the mt19937 sequence but not that of its distributions, so a seed yields the same
        // data on each platform.
        x = offset + scale * (float) ((double) rng() / 4294967296.0 * 2.0 - 1.0);
    }
    return v;
}

// Holds each tensor twice: in m for the code under test and in v for the float64 reference. Every
// add takes the next seed, so the order of the add calls decides the values. Tests call m.upload()
// after the last add and before running the model.
struct weights {
    gen_graph_model m{PROJECTOR_TYPE_KOKORO};
    std::map<std::string, std::vector<float>> v;
    uint32_t seed = 100;
    void add(const std::string & name, int64_t n_in, int64_t n_out, float scale, float offset = 0.0f) {
        v[name] = seeded((size_t) (n_in * n_out), seed++, scale, offset);
        if (n_out == 1) {
            m.add(name, {n_in}, v[name]);
        } else {
            // The input width comes first, so one output's n_in weights lie side by side, which is
            // the layout mv indexes.
            m.add(name, {n_in, n_out}, v[name]);
        }
    }
    // Both directions get their own weights, each with 1024 outputs for four blocks of 256 cells.
    // Scaling by 1.5 / sqrt(inputs), with 16 = sqrt(256) for the recurrent part, keeps the gate
    // sums at a similar size whatever the input width.
    void add_lstm(const std::string & prefix, int64_t n_in) {
        for (const char * s : {"", "_reverse"}) {
            add(prefix + ".weight_ih_l0" + s, n_in, 1024, 1.5f / std::sqrt((float) n_in));
            add(prefix + ".weight_hh_l0" + s, 256, 1024, 1.5f / 16.0f);
            add(prefix + ".bias_l0" + s, 1024, 1, 0.3f);
        }
    }
};

double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Row o starts at o * x.size(), so the length of x sets the row width and W must hold n_out *
// x.size() values.
vecd mv(const std::vector<float> & W, const vecd & x, size_t n_out) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; ++o) {
        for (size_t i = 0; i < x.size(); ++i) {
            y[o] += (double) W[o * x.size() + i] * x[i];
        }
    }
    return y;
}

// Rows of n_in in, rows of 512 out.
std::vector<vecd> ref_bilstm(const std::map<std::string, std::vector<float>> & w, const std::string & p,
                             const std::vector<vecd> & in) {
    const size_t T = in.size();
    std::vector<vecd> out(T, vecd(512, 0.0));
    for (int dir = 0; dir < 2; ++dir) {
        const std::string s = dir ? "_reverse" : "";
        const auto & wih = w.at(p + ".weight_ih_l0" + s);
        const auto & whh = w.at(p + ".weight_hh_l0" + s);
        const auto & b = w.at(p + ".bias_l0" + s);
        // State starts at zero for each direction; nothing carries over from the forward pass to
        // the reverse one.
        vecd h(256, 0.0), c(256, 0.0);
        for (size_t st = 0; st < T; ++st) {
            // The reverse pass walks the rows backwards, for T = 3 in the order 2, 1, 0, but still
            // writes its result to row t, so both halves of an output row describe the same
            // position.
            const size_t t = dir ? T - 1 - st : st;
            const vecd gx = mv(wih, in[t], 1024);
            // Taken before the loop below overwrites h, so all 256 cells see the previous step's
            // output.
            const vecd gh = mv(whh, h, 1024);
            for (int j = 0; j < 256; ++j) {
                // The 1024 sums are split as input gate 0-255, forget gate 256-511, candidate
                // 512-767 and output gate 768-1023. A different block order would still run but
                // give other results.
                const double i = sig(gx[j] + gh[j] + b[j]);
                const double f = sig(gx[256 + j] + gh[256 + j] + b[256 + j]);
                const double g = std::tanh(gx[512 + j] + gh[512 + j] + b[512 + j]);
                const double o = sig(gx[768 + j] + gh[768 + j] + b[768 + j]);
                c[j] = f * c[j] + i * g;
                h[j] = o * std::tanh(c[j]);
            }
            std::copy(h.begin(), h.end(), out[t].begin() + 256 * dir);
        }
    }
    return out;
}

std::vector<vecd> rows(const std::vector<float> & v, size_t width) {
    std::vector<vecd> r(v.size() / width);
    for (size_t t = 0; t < r.size(); ++t) {
        r[t].assign(v.begin() + (ptrdiff_t) (t * width), v.begin() + (ptrdiff_t) ((t + 1) * width));
    }
    return r;
}

// Layer l uses index 2 * l for its LSTM and 2 * l + 1 for the norm that follows, so layer 1 reads
// entries 2 and 3.
std::string enc(int i) {
    char buf[64];
    snprintf(buf, sizeof(buf), "a.gen.pred.text_encoder.lstms.%d", i);
    return buf;
}

// dur has one entry per input position; x and asr have one 512-wide row per frame, so their length
// is the sum of dur.
struct ref_result {
    std::vector<int> dur;
    std::vector<vecd> x, asr;
};

// Projects bert to 512 values, appends the style, runs the LSTM and norm pairs, derives a frame
// count per position, then repeats rows by that count. T comes from the size of bert, and text
// must hold as many rows of 512.
ref_result ref_durations(const std::map<std::string, std::vector<float>> & w, int n_layers,
                         const std::vector<float> & bert, int n_embd, const std::vector<float> & text,
                         const std::vector<float> & style, double speed) {
    const size_t T = bert.size() / (size_t) n_embd;
    const vecd st(style.begin(), style.end());
    std::vector<vecd> d(T);
    for (size_t t = 0; t < T; ++t) {
        vecd y = mv(w.at("a.gen.bert_enc.weight"), rows(bert, (size_t) n_embd)[t], 512);
        for (int j = 0; j < 512; ++j) {
            y[j] += w.at("a.gen.bert_enc.bias")[j];
        }
        // 512 projected values plus 128 style values give the 640 inputs that the predictor LSTMs
        // are built with.
        y.insert(y.end(), st.begin(), st.end());
        d[t] = y;
    }
    for (int l = 0; l < n_layers; ++l) {
        const std::vector<vecd> r = ref_bilstm(w, enc(2 * l), d);
        // Depends on the style alone, so one set serves all rows: entries 0-511 scale and 512-1023
        // shift.
        vecd gb = mv(w.at(enc(2 * l + 1) + ".fc.weight"), st, 1024);
        for (int j = 0; j < 1024; ++j) {
            gb[j] += w.at(enc(2 * l + 1) + ".fc.bias")[j];
        }
        for (size_t t = 0; t < T; ++t) {
            // Mean and variance run over the 512 channels of a single row, dividing by 512 rather
            // than 511.
            double mean = 0.0, var = 0.0;
            for (double x : r[t]) {
                mean += x / 512.0;
            }
            for (double x : r[t]) {
                var += (x - mean) * (x - mean) / 512.0;
            }
            for (int j = 0; j < 512; ++j) {
                // Only the first 512 entries are replaced. The style in entries 512-639 stays, so
                // the next layer and the later LSTMs still receive it. The 1e-5 belongs inside the
                // root, and the scale is an offset from 1.
                d[t][j] = (1.0 + gb[j]) * (r[t][j] - mean) / std::sqrt(var + 1e-5) + gb[512 + j];
            }
        }
    }
    const std::vector<vecd> p = ref_bilstm(w, "a.gen.pred.lstm", d);
    const auto & wd = w.at("a.gen.pred.duration_proj.linear_layer.weight");
    const auto & bd = w.at("a.gen.pred.duration_proj.linear_layer.bias");
    ref_result out;
    std::vector<vecd> e;
    const std::vector<vecd> u = ref_bilstm(w, "a.gen.text.lstm", rows(text, 512));
    for (size_t t = 0; t < T; ++t) {
        const vecd lg = mv(wd, p[t], bd.size());
        double sum = 0.0;
        for (size_t k = 0; k < bd.size(); ++k) {
            sum += sig(lg[k] + bd[k]);
        }
        // nearbyint rounds halves to even in the default mode, so 5.0 / 2 = 2.5 becomes 2. A sum
        // of 0.4 rounds to 0 and is raised to 1, so no position vanishes.
        out.dur.push_back(std::max(1, (int) std::nearbyint(sum / speed)));
        for (int k = 0; k < out.dur.back(); ++k) {
            // Repeats d, the encoder output, and not p, which serves only to find the durations.
            e.push_back(d[t]);
            out.asr.push_back(u[t]);
        }
    }
    // This LSTM runs after the repetition, so frames of one position differ, whereas asr repeats
    // finished LSTM rows unchanged.
    out.x = ref_bilstm(w, "a.gen.pred.shared", e);
    return out;
}

// A duration model: n_layers encoder LSTM-plus-norm pairs, D duration logits.
void build(weights & w, int n_embd, int n_layers, int D, float dur_bias, float dur_scale) {
    w.add("a.gen.bert_enc.weight", n_embd, 512, 1.0f);
    w.add("a.gen.bert_enc.bias", 512, 1, 0.2f);
    for (int l = 0; l < n_layers; ++l) {
        w.add_lstm(enc(2 * l), 640);
        w.add(enc(2 * l + 1) + ".fc.weight", 128, 1024, 0.05f);
        w.add(enc(2 * l + 1) + ".fc.bias", 1024, 1, 0.2f);
    }
    w.add_lstm("a.gen.pred.lstm", 640);
    w.add("a.gen.pred.duration_proj.linear_layer.weight", 512, D, dur_scale);
    // Scale 0 makes each bias exactly dur_bias. With dur_scale 0 as well, the logits no longer
    // depend on the input.
    w.add("a.gen.pred.duration_proj.linear_layer.bias", D, 1, 0.0f, dur_bias);
    w.add_lstm("a.gen.pred.shared", 640);
    w.add_lstm("a.gen.text.lstm", 512);
}

// Largest absolute difference. got is indexed by the shape of want, so callers check the sizes
// first.
double max_err(const std::vector<float> & got, const std::vector<vecd> & want) {
    double e = 0.0;
    for (size_t t = 0; t < want.size(); ++t) {
        for (size_t j = 0; j < want[t].size(); ++j) {
            e = std::max(e, std::fabs(got[t * want[t].size() + j] - want[t][j]));
        }
    }
    return e;
}

}   // namespace

TEST(KokoroDurations, MatvecMatchesTheDoubleSumForEveryTail) {
    for (const int n_in : {1, 3, 4, 7, 8, 12, 15, 16, 29, 640}) {
        SCOPED_TRACE(n_in);
        const int n_out = 5;
        const std::vector<float> W = seeded((size_t) (n_out * n_in), 1, 1.0f);
        const std::vector<float> x = seeded((size_t) n_in, 2, 1.0f);
        std::vector<float> y(n_out);
        kokoro_matvec(W.data(), x.data(), n_out, n_in, y.data());
        const vecd want = mv(W, vecd(x.begin(), x.end()), n_out);
        for (int o = 0; o < n_out; ++o) {
            // Rounding errors grow roughly with the root of the number of terms, so the bound does
            // too: about 2.5e-4 at 640 inputs.
            EXPECT_NEAR(y[o], want[o], 1e-5 * std::sqrt((double) n_in));
        }
    }
}

TEST(KokoroDurations, BilstmMatchesTheReference) {
    for (const int T : {1, 2, 7}) {
        SCOPED_TRACE(T);
        weights w;
        w.add_lstm("a.gen.text.lstm", 512);
        w.m.upload();
        const std::vector<float> in = seeded((size_t) T * 512, 9, 1.0f);
        std::vector<float> out;
        kokoro_bilstm(w.m.model, "a.gen.text.lstm", in.data(), T, 512, out);
        ASSERT_EQ(out.size(), (size_t) T * 512);
        EXPECT_LT(max_err(out, ref_bilstm(w.v, "a.gen.text.lstm", rows(in, 512))), 2e-5);
    }
}

TEST(KokoroDurations, PredictionMatchesTheReference) {
    struct tcase {
        int n_layers, T, n_embd;
        float speed;
    };
    for (const tcase c : {tcase{1, 3, 8, 1.0f}, tcase{3, 4, 12, 1.3f}, tcase{1, 2, 16, 0.7f}}) {
        SCOPED_TRACE(testing::Message() << c.n_layers << " layers, T " << c.T << ", speed " << c.speed);
        weights w;
        // The bias alone gives 20 * sig(-0.5), about 7.55, or near 5.8 at speed 1.3, well above
        // the minimum of 1. The nonzero weight scale lets the input move the sum.
        build(w, c.n_embd, c.n_layers, 20, -0.5f, 0.05f);
        w.m.upload();
        const std::vector<float> bert = seeded((size_t) (c.T * c.n_embd), 3, 1.0f);
        const std::vector<float> text = seeded((size_t) c.T * 512, 4, 1.0f);
        const std::vector<float> style = seeded(128, 5, 1.0f);
        std::vector<float> x, asr;
        const int F =
            kokoro_predict_durations(w.m.model, bert.data(), c.n_embd, text.data(), c.T, style.data(), c.speed, x, asr);
        const ref_result r = ref_durations(w.v, c.n_layers, bert, c.n_embd, text, style, c.speed);
        ASSERT_EQ(F, (int) r.x.size());
        EXPECT_GE(F, c.T);
        ASSERT_EQ(x.size(), (size_t) F * 512);
        ASSERT_EQ(asr.size(), (size_t) F * 512);
        // x has passed through several LSTMs and norms, asr through a single LSTM, hence the
        // looser bound here.
        EXPECT_LT(max_err(x, r.x), 1e-4);
        EXPECT_LT(max_err(asr, r.asr), 2e-5);
    }
}

TEST(KokoroDurations, SpeedDividesTheSigmoidSumBeforeRounding) {
    struct tcase {
        int D;
        float bias, speed;
        int want;
    };
    // ten logits of 0 sum to 5.0; one logit of ln(0.4 / 0.6) gives 0.4
    const float b04 = (float) std::log(0.4 / 0.6);
    // The first case is an exact tie, 5.0 / 2 = 2.5, where rounding half up would give 3 instead
    // of 2. The third checks the minimum of one frame.
    for (const tcase c :
         {tcase{10, 0.0f, 2.0f, 2}, tcase{10, 0.0f, 1.0f, 5}, tcase{1, b04, 1.0f, 1}, tcase{10, 0.0f, 0.5f, 10}}) {
        SCOPED_TRACE(testing::Message() << "D " << c.D << ", speed " << c.speed);
        weights w;
        // Zero projection weights leave each logit at c.bias, so all three positions get c.want
        // frames; the first case totals 6.
        build(w, 8, 1, c.D, c.bias, 0.0f);
        w.m.upload();
        const int T = 3;
        const std::vector<float> bert = seeded((size_t) T * 8, 3, 1.0f);
        const std::vector<float> text = seeded((size_t) T * 512, 4, 1.0f);
        const std::vector<float> style = seeded(128, 5, 1.0f);
        std::vector<float> x, asr;
        EXPECT_EQ(kokoro_predict_durations(w.m.model, bert.data(), 8, text.data(), T, style.data(), c.speed, x, asr),
                  T * c.want);
    }
}

TEST(KokoroDurations, BadWeightsThrowWithTheirName) {
    struct tcase {
        const char * what;
        const char * drop;   // weight left out
        int file_embd;       // n_embd of the file's projection
        const char * message;
    };
    for (const tcase c : {
             tcase{"projection of another width", "", 12, "kokoro: unexpected tensor a.gen.bert_enc.weight"},
             tcase{"missing LSTM weight", "a.gen.pred.shared.bias_l0_reverse", 8,
                   "kokoro: unexpected tensor a.gen.pred.shared.bias_l0_reverse"},
             tcase{"missing norm", "a.gen.pred.text_encoder.lstms.1.fc.bias", 8,
                   "kokoro: unexpected tensor a.gen.pred.text_encoder.lstms.1.fc.bias"},
         }) {
        SCOPED_TRACE(c.what);
        weights w;
        // The calls below pass a width of 8, so a file_embd of 12 produces the mismatch.
        build(w, c.file_embd, 1, 4, 0.0f, 0.1f);
        w.m.upload();
        w.m.model.named_tensors.erase(c.drop);
        const std::vector<float> bert(3 * 8, 0.1f), text(3 * 512, 0.1f), style(128, 0.1f);
        std::vector<float> x, asr;
        try {
            kokoro_predict_durations(w.m.model, bert.data(), 8, text.data(), 3, style.data(), 1.0f, x, asr);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    weights w;
    build(w, 8, 1, 4, 0.0f, 0.1f);
    w.m.upload();
    w.m.model.named_tensors.erase("a.gen.pred.duration_proj.linear_layer.weight");
    const std::vector<float> bert(3 * 8, 0.1f), text(3 * 512, 0.1f), style(128, 0.1f);
    std::vector<float> x, asr;
    // out_of_range derives from logic_error, not runtime_error, so this missing weight cannot
    // share the table above.
    EXPECT_THROW(kokoro_predict_durations(w.m.model, bert.data(), 8, text.data(), 3, style.data(), 1.0f, x, asr),
                 std::out_of_range);
}

TEST(KokoroDurations, UnboundedFrameCountsAreRefused) {
    weights w;
    build(w, 8, 1, 10, 0.0f, 0.0f);
    w.m.upload();
    const std::vector<float> bert(2 * 8, 0.1f), text(2 * 512, 0.1f), style(128, 0.1f);
    std::vector<float> x, asr;
    // Each position would need 5.0 / 1e-7 = 5e7 frames. Two of them still fit an int, so the call
    // has to refuse the count itself.
    EXPECT_THROW(kokoro_predict_durations(w.m.model, bert.data(), 8, text.data(), 2, style.data(), 1e-7f, x, asr),
                 std::runtime_error);
    EXPECT_THROW(kokoro_predict_durations(w.m.model, bert.data(), 8, text.data(), 2, style.data(), 0.0f, x, asr),
                 std::invalid_argument);
}
