// T5 encoder-decoder and encoder-only models: the relative-position bucket function, encode then
// decode against a scalar encoder-decoder reference, the encoder alone, and decoding before any
// encode.
#include "arch-fixtures/encoders.h"
#include "models/tarn-arch-base.h"
#include "graph/tarn-graph.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The bucket with the stated precision: single-precision logf of the ratio formed in double,
// single-precision product, double division and addition, single-precision floor.
int32_t scalar_bucket(int32_t rel, int32_t B, bool bidirectional) {
    int32_t b = B;
    int32_t offset = 0;
    int32_t a = 0;
    // In the bidirectional case the table is split in half. A key at or before the query takes
    // buckets 0 to b - 1, and a later key takes the same bucket shifted by b. With B = 32, b is
    // 16, so rel = 3 lands in 16 + 3 = 19 and rel = -3 in 3.
    if (bidirectional) {
        b = B / 2;
        offset = rel > 0 ? b : 0;
        a = std::abs(rel);
    } else {
        // A later key collapses to distance 0, since -min(5, 0) is 0. Only the distance back into
        // the past spreads over the B buckets.
        a = -std::min(rel, 0);
    }
    // The lower half of the b buckets holds one exact distance each and the upper half is spaced
    // logarithmically up to distance 128. With B = 32 bidirectional, max_exact is 8: distance 7
    // returns 7 directly, and distance 8 enters the logarithmic part with log(1) = 0 and gives 8.
    const int32_t max_exact = b / 2;
    if (a < max_exact) {
        return offset + a;
    }
    // The casts decide the result near a bucket edge, where one rounding step can move the floor
    // by one, so keep their order. For a = 127 and b = 16, l is about 2.765, prod about 22.12, and
    // the sum 8 + 22.12 / 2.773 is about 15.98, which floors to 15.
    const float l = logf((float) ((double) a / (double) max_exact));
    const float prod = l * (float) (b - max_exact);
    const double sum = (double) max_exact + (double) prod / std::log(128.0 / (double) max_exact);
    const int32_t large = (int32_t) floorf((float) sum);
    // At distance 128 the formula reaches b itself, so without the cap a far key would leave its
    // half of the table.
    return offset + std::min(b - 1, large);
}

using namespace t5_fixture;
using t5_file = arch_fixture;

t5_file make_t5_file(const std::string & arch, bool with_decoder) { return make_t5_fixture(arch, with_decoder); }

using vec = std::vector<double>;

// The weights are n_out consecutive rows of x.size() values, so the row length comes from the
// input and x must have exactly the tensor's input width.
vec matvec(const std::vector<float> & w, const vec & x, size_t n_out) {
    vec y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[o * x.size() + i] * x[i];
        }
    }
    return y;
}

// Scales by the root mean square without subtracting a mean. EPS sits inside the square root,
// which keeps an all-zero row finite.
vec rms(const vec & x, const std::vector<float> & w) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + EPS);
    vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r * w[i];
    }
    return y;
}

// tanh-form GELU as the CPU backend's half-precision table computes it
double gelu(double v) {
    // The exact curve is evaluated at an input rounded to half precision, and its result is
    // rounded again. That puts the table's quantization into the reference, so it doesn't count as
    // a difference from the model. Beyond -10 and 10 the value is 0 or the input itself, with no
    // rounding.
    auto exact = [](double a) {
        return 0.5 * a * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979323846) * (a + 0.044715 * a * a * a)));
    };
    if (v <= -10.0) {
        return 0.0;
    }
    if (v >= 10.0) {
        return v;
    }
    const double a = (double) nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) v));
    return (double) nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) exact(a)));
}

// The presence of a gate tensor selects the form layer by layer: with one, the up projection is
// multiplied by the GELU of the gate, and without one it goes through ReLU. One file can therefore
// hold both kinds of layer.
vec ffn(const t5_file & f, const std::string & p, const vec & h) {
    vec u = matvec(f.at(p + "ffn_up.weight"), h, FF);
    const std::vector<float> * gate = f.find(p + "ffn_gate.weight");
    if (gate != nullptr) {
        const vec g = matvec(*gate, h, FF);
        for (int64_t i = 0; i < FF; i++) {
            u[i] *= gelu(g[i]);
        }
    } else {
        for (double & x : u) {
            x = std::max(x, 0.0);
        }
    }
    return matvec(f.at(p + "ffn_down.weight"), u, E);
}

// Attention of queries xq over keys/values from xkv, with an optional bucket bias and causality.
std::vector<vec> attend(const t5_file & f, const std::string & p, const std::string & pre, const std::vector<vec> & hq,
                        const std::vector<vec> & hkv, const std::vector<float> * rel_b, bool bidirectional,
                        bool causal) {
    std::vector<vec> out;
    for (size_t i = 0; i < hq.size(); i++) {
        // The query is projected once over the full width, and head h then reads the slice from h
        // * HD to (h + 1) * HD. Keys and values are cut the same way.
        const vec q = matvec(f.at(p + pre + "q.weight"), hq[i], E);
        vec att(E, 0.0);
        for (int64_t h = 0; h < H; h++) {
            std::vector<double> sc;
            std::vector<vec> vs;
            for (size_t j = 0; j < hkv.size(); j++) {
                // A hidden key is skipped instead of scored, so sc and vs grow together and share
                // one index. In the causal calls the keys come from the same rows as the queries,
                // so key i remains and the maximum below has at least one element.
                if (causal && j > i) {
                    continue;
                }
                const vec k = matvec(f.at(p + pre + "k.weight"), hkv[j], E);
                double d = 0.0;
                for (int64_t e = 0; e < HD; e++) {
                    d += q[h * HD + e] * k[h * HD + e];
                }
                // The score is the plain dot product, not divided by the root of the head width,
                // plus the bias. The bias table holds H values per bucket, and the relative
                // position is key minus query, so a later key is positive.
                if (rel_b != nullptr) {
                    d += (*rel_b)[scalar_bucket((int32_t) j - (int32_t) i, NB, bidirectional) * H + h];
                }
                sc.push_back(d);
                vs.push_back(matvec(f.at(p + pre + "v.weight"), hkv[j], E));
            }
            // Subtracting the largest score makes the largest exponential exactly 1. The sum is
            // then at least 1, and large scores cannot overflow.
            const double mx = *std::max_element(sc.begin(), sc.end());
            double sum = 0.0;
            for (double & s : sc) {
                s = std::exp(s - mx);
                sum += s;
            }
            for (size_t a = 0; a < sc.size(); a++) {
                for (int64_t e = 0; e < HD; e++) {
                    att[h * HD + e] += sc[a] / sum * vs[a][h * HD + e];
                }
            }
        }
        out.push_back(matvec(f.at(p + pre + "o.weight"), att, E));
    }
    return out;
}

// Copies one row of E values per token and applies no scaling. An id at or past the vocabulary
// size would read outside the table.
std::vector<vec> embed(const t5_file & f, const std::vector<int32_t> & toks) {
    std::vector<vec> x;
    for (int32_t t : toks) {
        const std::vector<float> & te = f.at("token_embd.weight");
        x.emplace_back(te.begin() + t * E, te.begin() + (t + 1) * E);
    }
    return x;
}

// The bias table of block 0 serves all the layers. Setting causal changes only which keys are
// visible; the buckets stay bidirectional.
std::vector<vec> ref_encode(const t5_file & f, const std::vector<int32_t> & toks, bool causal = false) {
    std::vector<vec> x = embed(f, toks);
    const std::vector<float> * rel0 = f.find("enc.blk.0.attn_rel_b.weight");
    for (uint32_t il = 0; il < N_ENC; il++) {
        const std::string p = "enc.blk." + std::to_string(il) + ".";
        std::vector<vec> h;
        for (const vec & r : x) {
            h.push_back(rms(r, f.at(p + "attn_norm.weight")));
        }
        // Attention for all the tokens is computed before any row of x changes, which lets the
        // loop below update x in place.
        const std::vector<vec> o = attend(f, p, "attn_", h, h, rel0, true, causal);
        for (size_t t = 0; t < x.size(); t++) {
            vec fi(E);
            for (int64_t e = 0; e < E; e++) {
                fi[e] = o[t][e] + x[t][e];
            }
            const vec y = ffn(f, p, rms(fi, f.at(p + "ffn_norm.weight")));
            for (int64_t e = 0; e < E; e++) {
                x[t][e] = y[e] + fi[e];
            }
        }
    }
    // The final norm belongs to the encoder's result: ref_decode uses these rows directly as
    // cross-attention keys and values and does not norm them again.
    for (vec & r : x) {
        r = rms(r, f.at("enc.output_norm.weight"));
    }
    return x;
}

std::vector<vec> ref_decode(const t5_file & f, const std::vector<vec> & enc, const std::vector<int32_t> & toks) {
    std::vector<vec> x = embed(f, toks);
    const std::vector<float> * rel0 = f.find("dec.blk.0.attn_rel_b.weight");
    for (uint32_t il = 0; il < N_DEC; il++) {
        const std::string p = "dec.blk." + std::to_string(il) + ".";
        std::vector<vec> h;
        for (const vec & r : x) {
            h.push_back(rms(r, f.at(p + "attn_norm.weight")));
        }
        // Decoder self-attention uses its own bias table with one-directional buckets and a causal
        // mask.
        const std::vector<vec> o = attend(f, p, "attn_", h, h, rel0, false, true);
        // ca keeps the self-attention result with its residual, and hc is its normed copy. Both
        // are needed, because hc feeds the cross-attention queries while the un-normed ca is the
        // residual added afterwards.
        std::vector<vec> ca(x.size(), vec(E)), hc;
        for (size_t t = 0; t < x.size(); t++) {
            for (int64_t e = 0; e < E; e++) {
                ca[t][e] = o[t][e] + x[t][e];
            }
            hc.push_back(rms(ca[t], f.at(p + "cross_attn_norm.weight")));
        }
        // Cross-attention has no position bias and no mask, so each target row attends to all the
        // source rows, whatever the two lengths are.
        const std::vector<vec> c = attend(f, p, "cross_attn_", hc, enc, nullptr, false, false);
        for (size_t t = 0; t < x.size(); t++) {
            vec fi(E);
            for (int64_t e = 0; e < E; e++) {
                fi[e] = c[t][e] + ca[t][e];
            }
            const vec y = ffn(f, p, rms(fi, f.at(p + "ffn_norm.weight")));
            for (int64_t e = 0; e < E; e++) {
                x[t][e] = y[e] + fi[e];
            }
        }
    }
    std::vector<vec> logits;
    for (const vec & r : x) {
        // The head is the token table itself: each logit is the dot product of the normed state
        // with one token's embedding row, without scaling.
        logits.push_back(matvec(f.at("token_embd.weight"), rms(r, f.at("dec.output_norm.weight")), V));
    }
    return logits;
}

arch_model_ptr load_quiet(const nabf_writer & w, const model_dir & dir, const std::string & name,
                          std::string * errors = nullptr) {
    // The capture is created before the load so that it holds the load's messages. The captured
    // lines are appended to errors without separators, and a failed load is left for the caller to
    // see as a null model.
    tarn_log_capture quiet;
    const std::string path = dir.write(w, name + ".nabf");
    arch_model_ptr m(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    if (errors != nullptr) {
        for (const std::string & l : quiet.lines()) {
            *errors += l;
        }
    }
    return m;
}

// Runs one batch of tokens at positions from `at` in the given mode; false when it fails.
bool run_batch(tarn_context * ctx, int32_t mode, const std::vector<int32_t> & toks, int32_t at) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < toks.size(); i++) {
        // All tokens go into sequence 0 and each asks for an output, so after the call row i
        // belongs to the i-th token of this batch. Callers pass mode 0 to encode and mode 1 to
        // decode.
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, toks[i]);
        const tarn_pos p = at + (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return false;
        }
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    return tarn_process(ctx, mode, b.get()) == 0;
}

// Six source tokens against four target tokens, so mixing up query and key counts in
// cross-attention would show. The target begins with 3, the decoder start token that the tests
// expect from the model.
const std::vector<int32_t> SRC = {5, 17, 2, 29, 11, 8};
const std::vector<int32_t> TGT = {3, 21, 14, 6};

}   // namespace

// Buckets for B = 32 and 64 over distances -200..200 in both directions.
TEST(ArchT5, BucketFunction) {
    for (int32_t B : {32, 64}) {
        for (int32_t rel = -200; rel <= 200; rel++) {
            SCOPED_TRACE(std::to_string(B) + " " + std::to_string(rel));
            // Both calls pass a first minus second argument equal to rel, once with the second
            // argument at 0 and once with the first, so only the difference may matter.
            EXPECT_EQ(tarn_relative_position_bucket(rel, 0, (uint64_t) B, true), scalar_bucket(rel, B, true));
            EXPECT_EQ(tarn_relative_position_bucket(0, -rel, (uint64_t) B, false), scalar_bucket(rel, B, false));
        }
    }
    // the landmarks for B = 32: 127 by the formula, 128 by the cap, later keys +16, decoder 0
    EXPECT_EQ(scalar_bucket(-127, 32, true), 15);
    EXPECT_EQ(scalar_bucket(-128, 32, true), 15);
    EXPECT_EQ(scalar_bucket(-7, 32, true), 7);
    EXPECT_EQ(scalar_bucket(-8, 32, true), 8);
    EXPECT_EQ(scalar_bucket(127, 32, true), 31);
    EXPECT_EQ(scalar_bucket(3, 32, true), 19);
    EXPECT_EQ(scalar_bucket(5, 32, false), 0);
    // In one direction b is 32 and max_exact 16, so distance 127 gives about 16 + 15.94 and floors
    // to 31, the last bucket.
    EXPECT_EQ(scalar_bucket(-127, 32, false), 31);
    EXPECT_EQ(tarn_encoder_pos_bucket(10, 13, 32), 19);   // the key three positions later
}

// Encode then decode equals the reference (layer-0-only bias tables, mixed GELU-gated and ReLU
// layers, tied head, decoder deeper than the encoder); all at once equals token by token.
TEST(ArchT5, EncodeThenDecodeMatchesTheReference) {
    model_dir dir;
    const t5_file f = make_t5_file("t5", true);
    arch_model_ptr model = load_quiet(f.w, dir, "t5");
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(tarn_model_has_encoder(model.get()));
    EXPECT_TRUE(tarn_model_has_decoder(model.get()));
    EXPECT_EQ(tarn_model_decoder_start_token(model.get()), 3);
    EXPECT_EQ(model->output, model->tok_embd);
    EXPECT_EQ(model->hparams.dec_n_layer, N_DEC);

    // One reference, computed from the whole target at once, serves both runs. Under the causal
    // mask a row depends only on the tokens up to it, so splitting the target into steps must not
    // change any row.
    const std::vector<vec> ref = ref_decode(f, ref_encode(f, SRC), TGT);
    for (bool stepwise : {false, true}) {
        SCOPED_TRACE(stepwise ? "token by token" : "all at once");
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        tarn_log_capture quiet;
        ASSERT_TRUE(run_batch(ctx.get(), 0, SRC, 0));
        std::vector<std::vector<float>> got;
        const size_t step = stepwise ? 1 : TGT.size();
        for (size_t at = 0; at < TGT.size(); at += step) {
            const std::vector<int32_t> part(TGT.begin() + at, TGT.begin() + at + step);
            ASSERT_TRUE(run_batch(ctx.get(), 1, part, (int32_t) at));
            for (size_t i = 0; i < part.size(); i++) {
                // The index counts inside the batch just run, so in the stepwise run it is 0 each
                // time. The row is copied before the next decode.
                const float * r = tarn_get_logits_ith(ctx.get(), (int32_t) i);
                ASSERT_NE(r, nullptr);
                got.emplace_back(r, r + V);
            }
        }
        EXPECT_LT(max_abs_diff(got, ref), 1e-3);
    }
}

// Decoding before any encode is refused; the same context decodes after an encode.
TEST(ArchT5, DecodeBeforeEncodeIsRefused) {
    model_dir dir;
    const t5_file f = make_t5_file("t5", true);
    arch_model_ptr model = load_quiet(f.w, dir, "t5-order");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    tarn_log_capture quiet;
    // Refusal is checked for a whole target and for a single token. The checks after it confirm
    // that the model's decoder properties are unchanged by the refused calls.
    EXPECT_FALSE(run_batch(ctx.get(), 1, TGT, 0));
    EXPECT_FALSE(run_batch(ctx.get(), 1, {TGT[0]}, 0));
    EXPECT_TRUE(tarn_model_has_decoder(model.get()));
    EXPECT_EQ(tarn_model_decoder_start_token(model.get()), 3);
    EXPECT_EQ(model->hparams.dec_n_layer, N_DEC);
    EXPECT_EQ(model->output, model->tok_embd);
    // after an encode the same context decodes
    ASSERT_TRUE(run_batch(ctx.get(), 0, SRC, 0));
    // Positions start at 0 again, so this also shows that the refused batches did not leave the
    // context unable to take them.
    EXPECT_TRUE(run_batch(ctx.get(), 1, TGT, 0));
}

// t5encoder encodes like t5's encoder, reads no decoder keys (a malformed one is never read) and
// builds its encoder for any graph type.
TEST(ArchT5, EncoderOnly) {
    model_dir dir;
    t5_file f = make_t5_file("t5encoder", false);
    // These hold strings where a count and a token id would be expected. A successful load shows
    // that neither one is parsed as a number.
    f.w.add_str("t5encoder.decoder_block_count", "not a count");
    f.w.add_str("t5encoder.decoder_start_token_id", "not a token");
    std::string errors;
    arch_model_ptr model = load_quiet(f.w, dir, "t5encoder", &errors);
    ASSERT_NE(model, nullptr) << errors;
    EXPECT_TRUE(tarn_model_has_encoder(model.get()));
    EXPECT_FALSE(tarn_model_has_decoder(model.get()));
    EXPECT_EQ(model->type, 0u);
    EXPECT_EQ(tarn_model_decoder_start_token(model.get()), -1);

    arch_ctx_options o;
    o.embeddings = true;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    tarn_log_capture quiet;
    // the encode mode builds the encoder graph, and so does the default graph type of decode mode
    // (there under the decode pass's causal mask)
    for (int32_t mode : {0, 1}) {
        const std::vector<vec> ref = ref_encode(f, SRC, mode == 1);
        SCOPED_TRACE(mode);
        // Each mode gets its own context, so the second run cannot see anything left by the first.
        arch_context_ptr fresh = make_arch_context(model.get(), o);
        ASSERT_TRUE(run_batch(fresh.get(), mode, SRC, 0));
        std::vector<std::vector<float>> got;
        for (size_t i = 0; i < SRC.size(); i++) {
            const float * r = tarn_get_embeddings_ith(fresh.get(), (int32_t) i);
            ASSERT_NE(r, nullptr);
            got.emplace_back(r, r + E);
        }
        EXPECT_LT(max_abs_diff(got, ref), 1e-4);
    }
}
