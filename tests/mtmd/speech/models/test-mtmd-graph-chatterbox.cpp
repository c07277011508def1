// The chatterbox generator's graphs against a float64 model of the same passes over a hand-made
// generator: the flow pass on both schedules (10 cosine steps with guidance, 2 linear steps with a
// time-embedding mixer) with its relative-position encoder read by a direct i - j lookup, the
// vocoder with a source branch shorter and longer than the up-sampled frames, the speech tokenizer
// over odd and even frame counts, the stub, the graphs' shapes and named steps, and the sizes
// refused, also for weights that take other input widths than the inputs the sub-context fills.
#include "chatterbox-gen-fixture.h"
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "projector-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// Multiplies the normalised embeddings in flow() ahead of both encoder stacks. It is a fixed
// number, so it does not follow D when a test changes the encoder's width.
constexpr double k_xscale = 22.627417;

// The largest difference over the largest reference magnitude (at least 1).
double rel_err(const std::vector<float> & got, const vecd & want) {
    // The floor of 1 turns the measure into an absolute error for small references: with a largest
    // value of 0.01, a difference of 1e-6 counts as 1e-6 and not as 1e-4.
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    return proj_ref::max_abs_diff(got, want) / m;
}

// x * tanh(ln(1 + e^x)). When exp overflows for a very large x, tanh of infinity is 1 and the
// result is x itself, so no NaN appears there.
double mish(double x) { return x * std::tanh(std::log1p(std::exp(x))); }

// [C, T] channel-major values (c + C t) joined along channels.
vecd cat(const vecd & a, int64_t Ca, const vecd & b, int64_t Cb, int64_t T) {
    vecd y;
    y.reserve((size_t) ((Ca + Cb) * T));
    // Channels vary fastest, so the join has to go frame by frame; appending b after a would mix
    // up frames. With Ca = 1, Cb = 2 and T = 2 the output is a0 b0 b1 a1 b2 b3.
    for (int64_t t = 0; t < T; ++t) {
        y.insert(y.end(), a.begin() + t * Ca, a.begin() + (t + 1) * Ca);
        y.insert(y.end(), b.begin() + t * Cb, b.begin() + (t + 1) * Cb);
    }
    return y;
}

// The passes in double precision, straight from their definitions, over [C, T] channel-major values.
struct reference {
    // Held by reference: the generator that owns these host weights has to outlive the object, as
    // the local g does in each test.
    const chatterbox_gen_host & h;

    vecd w(const std::string & n) const { return proj_ref::to_double(h.at(n)); }
    // Dimension i with the fastest-varying first. A linear weight is [in, out], a convolution
    // weight [kernel, in, out], and the up-sampling weights in vocoder() are [kernel, out, in].
    int64_t ne(const std::string & n, int i) const { return h.ne.at(n)[(size_t) i]; }

    // The bias is optional and found by name, so one helper serves projections with and without
    // it. norm() has no such check and needs both of its tensors.
    vecd linear(const vecd & x, const std::string & p) const {
        const std::string wn = p + ".weight";
        vecd y = proj_ref::mul_mat(w(wn), ne(wn, 0), ne(wn, 1), x);
        return h.has(p + ".bias") ? proj_ref::add_rows(y, w(p + ".bias")) : y;
    }
    vecd norm(const vecd & x, const std::string & p, int64_t C) const {
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, C, 1e-5), w(p + ".weight")),
                                  w(p + ".bias"));
    }
    // x [C_in, T] zero-padded by lpad frames before and rpad after; T becomes the output's frames.
    vecd conv(const vecd & x, int64_t & T, const std::string & p, int64_t lpad, int64_t rpad, int64_t s = 1,
              int64_t d = 1) const {
        const std::string wn = p + ".weight";
        const vecd k = w(wn);
        const int64_t K = ne(wn, 0), I = ne(wn, 1), O = ne(wn, 2);
        const vecd b = h.has(p + ".bias") ? w(p + ".bias") : vecd((size_t) O, 0.0);
        // The usual convolution length, with integer division rounding down. With K = 3, one frame
        // of padding on each side and stride 2, 7 frames give (7 + 2 - 2 - 1) / 2 + 1 = 4, and
        // those 4 give 3 / 2 + 1 = 2.
        const int64_t To = (T + lpad + rpad - d * (K - 1) - 1) / s + 1;
        vecd y((size_t) (O * To));
        for (int64_t t = 0; t < To; ++t) {
            for (int64_t o = 0; o < O; ++o) {
                double acc = b[(size_t) o];
                for (int64_t i = 0; i < I; ++i) {
                    for (int64_t kk = 0; kk < K; ++kk) {
                        const int64_t src = t * s + d * kk - lpad;
                        // Padding is not stored: a source index outside 0..T-1 stands for a zero
                        // frame and adds nothing. The kernel is not flipped.
                        if (src >= 0 && src < T) {
                            acc += k[(size_t) (kk + K * (i + I * o))] * x[(size_t) (i + I * src)];
                        }
                    }
                }
                y[(size_t) (o + O * t)] = acc;
            }
        }
        // T is overwritten after the loops because they still need the input's count. Callers that
        // must keep their own frame count pass a copy.
        T = To;
        return y;
    }

    // Relative-position self-attention: the score of query i and key j reads the position row of
    // i - j, row L - 1 - (i - j) of pos [D, 2L - 1].
    vecd conformer(vecd x, int64_t D, int64_t L, const std::string & p, const vecd & pos) const {
        // Heads are 64 channels wide, so D has to be a multiple of 64; channels beyond the last
        // full head would stay zero in att.
        const int64_t H = D / 64;
        const vecd hn = norm(x, p + ".norm_mha", D);
        const vecd q = linear(hn, p + ".self_attn.linear_q");
        const vecd k = linear(hn, p + ".self_attn.linear_k");
        const vecd v = linear(hn, p + ".self_attn.linear_v");
        // The position rows pass through their own projection once and are then looked up by row,
        // so pos needs 2L - 1 rows for this stack's L.
        const vecd pe = linear(pos, p + ".self_attn.linear_pos");
        const vecd u = w(p + ".self_attn.pos_bias_u");
        const vecd bv = w(p + ".self_attn.pos_bias_v");
        vecd att((size_t) (D * L), 0.0);
        std::vector<double> s((size_t) L);
        for (int64_t hd = 0; hd < H; ++hd) {
            for (int64_t i = 0; i < L; ++i) {
                double mx = -1e300;
                for (int64_t j = 0; j < L; ++j) {
                    // For L = 3, query 2 with key 0 reads row 0 (position 2), equal indices read
                    // row 2 (position 0), and query 0 with key 2 reads row 4 (position -2).
                    // positions() writes its rows in this same order.
                    const int64_t r = L - 1 - (i - j);
                    double ac = 0.0, bd = 0.0;
                    for (int64_t c = hd * 64; c < hd * 64 + 64; ++c) {
                        // Two learned offsets join the query: u for the match against the key's
                        // content, bv for the match against the relative position. Swapping them
                        // would still run but give other scores.
                        ac += (q[(size_t) (c + D * i)] + u[(size_t) c]) * k[(size_t) (c + D * j)];
                        bd += (q[(size_t) (c + D * i)] + bv[(size_t) c]) * pe[(size_t) (c + D * r)];
                    }
                    // 0.125 is 1 / sqrt(64), the scale for 64-channel heads, applied to the sum of
                    // both scores.
                    s[(size_t) j] = (ac + bd) * 0.125;
                    mx = std::max(mx, s[(size_t) j]);
                }
                double sum = 0.0;
                for (double & e : s) {
                    // Subtracting the row's maximum first keeps exp at or below 1, so large scores
                    // cannot overflow. The shift cancels in the division by sum.
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (int64_t j = 0; j < L; ++j) {
                    for (int64_t c = hd * 64; c < hd * 64 + 64; ++c) {
                        att[(size_t) (c + D * i)] += s[(size_t) j] / sum * v[(size_t) (c + D * j)];
                    }
                }
            }
        }
        // Both halves normalise their input and add their result to the unnormalised x; the
        // feed-forward half reads x after attention has been added.
        x = proj_ref::add(x, linear(att, p + ".self_attn.linear_out"));
        vecd f = proj_ref::map(linear(norm(x, p + ".norm_ff", D), p + ".feed_forward.w_1"), proj_ref::silu);
        return proj_ref::add(x, linear(f, p + ".feed_forward.w_2"));
    }

    // Padding K - 1 frames in front and none behind keeps the length at T and lets output frame t
    // depend on frames up to t alone. The norm runs over the convolution's output channels.
    vecd causal_block(const vecd & x, int64_t T, const std::string & p) const {
        int64_t t = T;
        vecd y = conv(x, t, p + ".block.0", ne(p + ".block.0.weight", 0) - 1, 0);
        const int64_t C = ne(p + ".block.0.weight", 2);
        return proj_ref::map(norm(y, p + ".block.2", C), mish);
    }

    // One residual block followed by its transformer blocks. e is a single time embedding,
    // projected to C channels and added to each frame between the two causal convolutions.
    vecd stage(const vecd & x, int64_t T, const std::string & p, const vecd & e) const {
        const int64_t C = ne(p + ".0.block1.block.0.weight", 2);
        vecd hh = causal_block(x, T, p + ".0.block1");
        hh = proj_ref::add_rows(hh, linear(proj_ref::map(e, mish), p + ".0.mlp.1"));
        hh = causal_block(hh, T, p + ".0.block2");
        int64_t t = T;
        // The shortcut convolution brings x to C channels so that it can be added. It has no
        // padding, so the lengths match only with a kernel of width 1.
        vecd y = proj_ref::add(hh, conv(x, t, p + ".0.res_conv", 0, 0));
        // The number of transformer blocks is read from the weights: the loop ends at the first
        // index without a norm1 tensor, so their numbering must have no gaps.
        for (int j = 0; h.has(p + ".1." + std::to_string(j) + ".norm1.weight"); ++j) {
            const std::string q = p + ".1." + std::to_string(j);
            const vecd n1 = norm(y, q + ".norm1", C);
            const int64_t H = ne(q + ".attn1.to_q.weight", 1) / 64;
            // Self-attention over all T frames, with q, k and v taken from the same normalised
            // input and 0.125 = 1 / sqrt(64) as the scale.
            const vecd a = proj_ref::attention(linear(n1, q + ".attn1.to_q"), linear(n1, q + ".attn1.to_k"),
                                               linear(n1, q + ".attn1.to_v"), 64, H, H, T, T, {}, 0.125, {});
            y = proj_ref::add(y, linear(a, q + ".attn1.to_out.0"));
            vecd f = proj_ref::map(linear(norm(y, q + ".norm3", C), q + ".ff.net.0.proj"), proj_ref::gelu_erf);
            y = proj_ref::add(y, linear(f, q + ".ff.net.2"));
        }
        return y;
    }

    // One down stage, the mid stages and one up stage, all at T frames, as no convolution here
    // strides. inp carries the state and its conditions stacked along channels, and the result is
    // the velocity that flow() integrates.
    vecd estimator(const vecd & inp, int64_t T, const vecd & e) const {
        const std::string est = "a.gen.est";
        const int64_t C = ne(est + ".down_blocks.0.0.block1.block.0.weight", 2);
        // Kept before the down block's closing convolution, because the up stage needs the stage's
        // own output.
        const vecd skip = stage(inp, T, est + ".down_blocks.0", e);
        int64_t t = T;
        vecd x = conv(skip, t, est + ".down_blocks.0.2", ne(est + ".down_blocks.0.2.weight", 0) - 1, 0);
        for (int i = 0; h.has(est + ".mid_blocks." + std::to_string(i) + ".0.block1.block.0.weight"); ++i) {
            x = stage(x, T, est + ".mid_blocks." + std::to_string(i), e);
        }
        // The order x, then skip fixes which of the 2C input channels each weight of the up stage
        // meets; the other order would have the same shape but a different result.
        x = stage(cat(x, C, skip, C, T), T, est + ".up_blocks.0", e);
        x = conv(x, t, est + ".up_blocks.0.2", ne(est + ".up_blocks.0.2.weight", 0) - 1, 0);
        x = causal_block(x, T, est + ".final_block");
        return conv(x, t, est + ".final_proj", 0, 0);
    }

    // mel is [M, T - n_prompt] and f0 is [1, T - n_prompt]; the prompt's frames are already
    // removed from both.
    struct flow_out {
        vecd mel, f0;
    };
    // Encodes the tokens to mu, integrates the estimator's velocity from noise to mel, cuts the
    // prompt and derives f0 from the mel that remains. tokens holds the reference tokens first,
    // then the codes.
    flow_out flow(const std::vector<int32_t> & tokens, const vecd & pos1, const vecd & pos2, const vecd & noise,
                  const vecd & temb, const vecd & prompt, int64_t n_prompt, const vecd & xvec) const {
        const int64_t n = (int64_t) tokens.size();
        // Each token becomes two mel frames, so pos1 has 2n - 1 rows for the first encoder stack
        // and pos2 has 2T - 1 for the second.
        const int64_t T = 2 * n;
        const vecd table = w("a.gen.flow.input_embedding.weight");
        const int64_t dt = ne("a.gen.flow.input_embedding.weight", 0);
        vecd x;
        for (const int32_t tok : tokens) {
            x.insert(x.end(), table.begin() + tok * dt, table.begin() + (tok + 1) * dt);
        }
        x = linear(x, "a.gen.fenc.embed.out.0");
        const int64_t D = ne("a.gen.fenc.embed.out.0.weight", 1);
        x = proj_ref::map(norm(x, "a.gen.fenc.embed.out.1", D), [](double v) { return v * k_xscale; });
        int64_t t = n;
        // Three frames of padding behind let each token see up to three tokens ahead; conv2 then
        // pads two in front. The sum with x needs n frames from both, which takes kernels of width
        // 4 and 3.
        vecd y = conv(x, t, "a.gen.fenc.pre_lookahead_layer.conv1", 0, 3);
        y = proj_ref::map(y, [](double v) { return v > 0.0 ? v : 0.01 * v; });
        y = conv(y, t, "a.gen.fenc.pre_lookahead_layer.conv2", 2, 0);
        x = proj_ref::add(x, y);
        for (int i = 0; h.has("a.gen.fenc.encoders." + std::to_string(i) + ".norm_mha.weight"); ++i) {
            x = conformer(x, D, n, "a.gen.fenc.encoders." + std::to_string(i), pos1);
        }
        vecd up((size_t) (D * T));
        for (int64_t f = 0; f < T; ++f) {
            // Nearest-neighbour doubling: frames 0 and 1 copy token 0, frames 2 and 3 copy token
            // 1.
            std::copy(x.begin() + (f / 2) * D, x.begin() + (f / 2 + 1) * D, up.begin() + f * D);
        }
        t = T;
        x = conv(up, t, "a.gen.fenc.up_layer.conv", 4, 0);
        x = linear(x, "a.gen.fenc.up_embed.out.0");
        x = proj_ref::map(norm(x, "a.gen.fenc.up_embed.out.1", D), [](double v) { return v * k_xscale; });
        for (int i = 0; h.has("a.gen.fenc.up_encoders." + std::to_string(i) + ".norm_mha.weight"); ++i) {
            x = conformer(x, D, T, "a.gen.fenc.up_encoders." + std::to_string(i), pos2);
        }
        const vecd mu = linear(norm(x, "a.gen.fenc.after_norm", D), "a.gen.flow.encoder_proj");
        const int64_t M = ne("a.gen.flow.encoder_proj.weight", 1);

        // The presence of this one weight picks the whole schedule: number of steps, spacing of
        // times, mixing of two time embeddings, and whether guidance runs.
        const bool mixer = h.has("a.gen.est.time_embed_mixer.weight");
        const int S = mixer ? 2 : 10;
        std::vector<double> ts((size_t) S + 1);
        for (int i = 0; i <= S; ++i) {
            // Both schedules run from 0 to 1. The cosine one starts with short steps and ends with
            // long ones: the first of 10 covers 1 - cos(9°) = 0.012, the last about 0.156.
            ts[(size_t) i] = mixer ? (double) i / S : 1.0 - std::cos((double) i / S * M_PI / 2.0);
        }
        vecd cond((size_t) (M * T), 0.0);
        // The prompt's mel fills the first n_prompt frames and the rest stay zero. n_prompt may
        // not exceed T, as the copy does not check the room in cond.
        std::copy(prompt.begin(), prompt.begin() + n_prompt * M, cond.begin());
        double nrm = 0.0;
        for (const double v : xvec) {
            nrm += v * v;
        }
        // The speaker vector is scaled to unit length before its projection, so its magnitude has
        // no effect. A zero vector has no direction, and the division would give NaN.
        const vecd spk1 = linear(proj_ref::map(xvec, [&](double v) { return v / std::sqrt(nrm); }),
                                 "a.gen.flow.spk_embed_affine_layer");
        vecd spk;
        for (int64_t f = 0; f < T; ++f) {
            spk.insert(spk.end(), spk1.begin(), spk1.end());
        }
        // Channel order mu, speaker, prompt mel. With the state put in front at each step, the
        // estimator sees 4M channels, and its first weights depend on this order.
        const vecd conds = cat(cat(mu, M, spk, M, T), 2 * M, cond, M, T);
        // Conditions for the guidance's second evaluation: mu, speaker and prompt are all dropped,
        // while the state and the time embedding stay.
        const vecd zeros((size_t) (3 * M * T), 0.0);
        const int64_t tw = ne("a.gen.est.time_mlp.linear_1.weight", 0);
        // Embeds row i of temb. The mixer also asks for row i + 1, up to row S in the last step,
        // so temb needs S + 1 rows.
        const auto time_mlp = [&](int i) {
            const vecd row(temb.begin() + i * tw, temb.begin() + (i + 1) * tw);
            return linear(proj_ref::map(linear(row, "a.gen.est.time_mlp.linear_1"), proj_ref::silu),
                          "a.gen.est.time_mlp.linear_2");
        };
        vecd xs = noise;
        for (int i = 0; i < S; ++i) {
            vecd e = time_mlp(i);
            if (mixer) {
                // The step's start embedding comes first and its end embedding second; the mixer
                // projects the pair back to a single embedding.
                vecd both = e;
                const vecd next = time_mlp(i + 1);
                both.insert(both.end(), next.begin(), next.end());
                e = linear(both, "a.gen.est.time_embed_mixer");
            }
            vecd v = estimator(cat(xs, M, conds, 3 * M, T), T, e);
            if (!mixer) {
                const vecd vu = estimator(cat(xs, M, zeros, 3 * M, T), T, e);
                for (size_t k = 0; k < v.size(); ++k) {
                    // Guidance of strength 0.7: (1 + 0.7) v - 0.7 vu. The factors sum to 1, so
                    // where both evaluations agree the velocity is unchanged.
                    v[k] = 1.7 * v[k] - 0.7 * vu[k];
                }
            }
            for (size_t k = 0; k < v.size(); ++k) {
                // An Euler step over this interval's own length. The lengths differ on the cosine
                // schedule, so a constant 1 / S would be wrong there.
                xs[k] += (ts[(size_t) i + 1] - ts[(size_t) i]) * v[k];
            }
        }
        flow_out out;
        // The prompt's frames were integrated with the others because the estimator attends across
        // them; they are cut here, before f0 is predicted, so the predictor sees zeros in front of
        // the first kept frame.
        out.mel.assign(xs.begin() + n_prompt * M, xs.end());
        vecd f = out.mel;
        int64_t tf = T - n_prompt;
        // Weights sit at even indices, so the index moves by 2 and the loop ends at the first even
        // index without one. The activation between them is ELU, e^v - 1 for v <= 0.
        for (int k = 0; h.has("a.gen.hift.f0_predictor.condnet." + std::to_string(k) + ".weight"); k += 2) {
            f = proj_ref::map(conv(f, tf, "a.gen.hift.f0_predictor.condnet." + std::to_string(k), 1, 1),
                              [](double v) { return v > 0.0 ? v : std::expm1(v); });
        }
        // The classifier's output may have either sign; the absolute value makes f0 non-negative.
        out.f0 = proj_ref::map(linear(f, "a.gen.hift.f0_predictor.classifier"), [](double v) { return std::fabs(v); });
        return out;
    }

    // Residual pairs of convolutions, the first dilated by 1, 3, 5 in turn and the second not
    // dilated. Odd kernels keep the length at T, which the addition to x needs.
    vecd snake_stack(vecd x, int64_t T, const std::string & p) const {
        static const int64_t dil[3] = {1, 3, 5};
        for (int j = 0; h.has(p + ".convs1." + std::to_string(j) + ".weight"); ++j) {
            const std::string n = std::to_string(j);
            const int64_t C = ne(p + ".convs1." + n + ".weight", 1);
            const auto snake = [&](vecd y, const std::string & a) {
                const vecd al = w(a);
                for (size_t k = 0; k < y.size(); ++k) {
                    // y + sin²(alpha y) / alpha with one alpha per channel. Channels vary fastest,
                    // so k % C is the channel; alpha must not be zero.
                    const double s = std::sin(al[k % (size_t) C] * y[k]);
                    y[k] += s * s / al[k % (size_t) C];
                }
                return y;
            };
            const int64_t d = dil[j % 3];
            const int64_t K1 = ne(p + ".convs1." + n + ".weight", 0), K2 = ne(p + ".convs2." + n + ".weight", 0);
            int64_t t = T;
            vecd y = snake(x, p + ".activations1." + n + ".alpha");
            // A dilated kernel spans d (K1 - 1) + 1 frames, so half of d (K1 - 1) goes on each
            // side: 5 frames for K1 = 3 and d = 5.
            y = conv(y, t, p + ".convs1." + n, d * (K1 - 1) / 2, d * (K1 - 1) / 2, 1, d);
            y = snake(y, p + ".activations2." + n + ".alpha");
            y = conv(y, t, p + ".convs2." + n, (K2 - 1) / 2, (K2 - 1) / 2);
            x = proj_ref::add(x, y);
        }
        return x;
    }

    // Up-samples the mel stage by stage and adds a source branch, computed anew from sstft, at
    // each stage's frame rate. T is this function's own copy and follows the current length.
    vecd vocoder(const vecd & mel, int64_t T, const vecd & sstft, int64_t Ts) const {
        vecd x = conv(mel, T, "a.gen.hift.conv_pre", 3, 3);
        int n_stages = 0;
        // Stages are counted ahead of the loop because the last one is treated differently and has
        // to be known when it is reached.
        while (h.has("a.gen.hift.ups." + std::to_string(n_stages) + ".weight")) {
            ++n_stages;
        }
        for (int i = 0; i < n_stages; ++i) {
            const std::string n = std::to_string(i);
            x = proj_ref::map(x, [](double v) { return v > 0.0 ? v : 0.1 * v; });
            const std::string un = "a.gen.hift.ups." + n + ".weight";
            const vecd uw = w(un);
            const int64_t K = ne(un, 0), OC = ne(un, 1), IC = ne(un, 2);
            // The stride is half the kernel, so neighbouring frames overlap. K = 4 gives s = 2 and
            // cut = 1, and 5 frames become 2 * 4 + 4 - 2 = 10; K = 6 gives s = 3 and cut = 1, and
            // 10 become 3 * 9 + 6 - 2 = 31.
            const int64_t s = K / 2, cut = (K - K / 2) / 2;
            const int64_t Tf = s * (T - 1) + K;
            vecd full((size_t) (OC * Tf), 0.0);
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t ic = 0; ic < IC; ++ic) {
                    for (int64_t o = 0; o < OC; ++o) {
                        for (int64_t k = 0; k < K; ++k) {
                            // A transposed convolution written as a scatter: input frame t adds
                            // its weighted kernel at t * s, and overlapping contributions sum up.
                            full[(size_t) (o + OC * (t * s + k))] +=
                                uw[(size_t) (k + K * (o + OC * ic))] * x[(size_t) (ic + IC * t)];
                        }
                    }
                }
            }
            const int64_t Tc = Tf - 2 * cut;
            const bool last = i + 1 == n_stages;
            const int64_t Tx = Tc + (last ? 1 : 0);
            // The bias is added after the overlaps are summed, so each output frame gets it once.
            const vecd ub = w("a.gen.hift.ups." + n + ".bias");
            x.assign((size_t) (OC * Tx), 0.0);
            for (int64_t t = 0; t < Tx; ++t) {
                // the last stage's first frame mirrors its second
                const int64_t src = last ? (t == 0 ? 1 : t - 1) : t;
                for (int64_t o = 0; o < OC; ++o) {
                    x[(size_t) (o + OC * t)] = full[(size_t) (o + OC * (src + cut))] + ub[(size_t) o];
                }
            }
            const std::string sd = "a.gen.hift.source_downs." + n;
            const int64_t Ks = ne(sd + ".weight", 0);
            int64_t tsrc = Ts;
            // A kernel of width 1 keeps the source at its own frame count. Wider ones reduce it by
            // a stride of Ks / 2: for Ks = 6, 31 frames become (31 + 2 - 5 - 1) / 3 + 1 = 10.
            vecd src = Ks < 2 ? conv(sstft, tsrc, sd, 0, 0) : conv(sstft, tsrc, sd, Ks / 4, Ks / 4, Ks / 2);
            src = snake_stack(src, tsrc, "a.gen.hift.source_resblocks." + n);
            // The two branches may differ by some frames, so both are cut to the shorter. Dropping
            // the tail of x removes whole frames because channels vary fastest, and the loop below
            // leaves any surplus of src unread.
            const int64_t L = std::min(Tx, tsrc);
            x.resize((size_t) (OC * L));
            for (size_t k = 0; k < x.size(); ++k) {
                x[k] += src[k];
            }
            T = L;
            vecd sum((size_t) (OC * T), 0.0);
            for (int r = 0; r < 3; ++r) {
                // The three stacks of a stage all read the same x, not each other's output, and
                // are averaged below. Stage i owns resblocks 3i to 3i + 2.
                sum = proj_ref::add(sum, snake_stack(x, T, "a.gen.hift.resblocks." + std::to_string(3 * i + r)));
            }
            x = proj_ref::map(sum, [](double v) { return v / 3.0; });
        }
        // The slope here is 0.01, unlike the 0.1 used ahead of each up-sampling.
        x = proj_ref::map(x, [](double v) { return v > 0.0 ? v : 0.01 * v; });
        return conv(x, T, "a.gen.hift.conv_post", 3, 3);
    }

    vecd tokenizer(const vecd & raw, int64_t a, int64_t bins) const {
        vecd x((size_t) (bins * a));
        for (int64_t t = 0; t < a; ++t) {
            for (int64_t f = 0; f < bins; ++f) {
                // raw has frames varying fastest, while the helpers expect channels first, so the
                // input is transposed before the first convolution.
                x[(size_t) (f + bins * t)] = raw[(size_t) (t + a * f)];
            }
        }
        int64_t T = a;
        // Two strides of 2 leave about a quarter of the frames, rounded up: 101 become 51 and then
        // 26.
        x = proj_ref::map(conv(x, T, "a.s3tok.encoder.conv1", 1, 1, 2), proj_ref::gelu_erf);
        x = proj_ref::map(conv(x, T, "a.s3tok.encoder.conv2", 1, 1, 2), proj_ref::gelu_erf);
        const int64_t C = ne("a.s3tok.encoder.conv2.weight", 2);
        const int64_t H = C / 64;
        std::vector<int32_t> pos((size_t) T);
        for (int64_t t = 0; t < T; ++t) {
            pos[(size_t) t] = (int32_t) t;
        }
        for (int i = 0; h.has("a.s3tok.encoder.blocks." + std::to_string(i) + ".attn_ln.weight"); ++i) {
            const std::string b = "a.s3tok.encoder.blocks." + std::to_string(i);
            const vecd hn = norm(x, b + ".attn_ln", C);
            vecd q = linear(hn, b + ".attn.query");
            vecd k = linear(hn, b + ".attn.key");
            const vecd v = linear(hn, b + ".attn.value");
            const vecd fw = w(b + ".attn.fsmn_block.weight");
            const int64_t K = ne(b + ".attn.fsmn_block.weight", 0);
            // The memory branch starts from v itself, so it is v plus a filtered v. Each channel
            // has its own kernel, centred on t, with frames beyond either end counted as zero.
            vecd mem = v;
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t c = 0; c < C; ++c) {
                    for (int64_t kk = 0; kk < K; ++kk) {
                        const int64_t src = t + kk - (K - 1) / 2;
                        if (src >= 0 && src < T) {
                            mem[(size_t) (c + C * t)] += fw[(size_t) (kk + K * c)] * v[(size_t) (c + C * src)];
                        }
                    }
                }
            }
            // Rotation applies to q and k alone; v, and with it the memory branch, carries no
            // position.
            q = proj_ref::rope(q, 64, H, T, pos, 64, proj_ref::ROPE_NEOX, 10000.0, 1.0);
            k = proj_ref::rope(k, 64, H, T, pos, 64, proj_ref::ROPE_NEOX, 10000.0, 1.0);
            const vecd att = proj_ref::attention(q, k, v, 64, H, H, T, T, {}, 0.125, {});
            // mem joins after the output projection, not before it, so attn.out does not act on
            // it.
            x = proj_ref::add(x, proj_ref::add(linear(att, b + ".attn.out"), mem));
            vecd f = proj_ref::map(linear(norm(x, b + ".mlp_ln", C), b + ".mlp.0"), proj_ref::gelu_erf);
            x = proj_ref::add(x, linear(f, b + ".mlp.2"));
        }
        // The tanh leaves continuous values between -1 and 1; they are compared as they are,
        // without rounding to levels.
        return proj_ref::map(linear(x, "a.s3tok.quantizer._codebook.project_down"),
                             [](double v) { return std::tanh(v); });
    }
};

// Relative position encodings [D, 2L - 1] as the host fills them (D is 512 for the graph): row r for position L - 1 - r.
std::vector<float> positions(int64_t L, int64_t D) {
    std::vector<float> p((size_t) (D * (2 * L - 1)));
    for (int64_t r = 0; r < 2 * L - 1; ++r) {
        // Positions fall from L - 1 to -(L - 1): for L = 8, row 0 is 7, row 7 is 0 and row 14 is
        // -7.
        const double pos = (double) (L - 1 - r);
        for (int64_t i = 0; i < D / 2; ++i) {
            const double f = std::exp(-2.0 * (double) i * std::log(10000.0) / (double) D);
            // Sine and cosine alternate within a row, so D has to be even.
            p[(size_t) (r * D + 2 * i)] = (float) std::sin(pos * f);
            p[(size_t) (r * D + 2 * i + 1)] = (float) std::cos(pos * f);
        }
    }
    return p;
}

// Timestep embeddings [width, S + 1] of the schedule.
std::vector<float> time_embeddings(int S, int64_t width) {
    const int64_t half = width / 2;
    std::vector<float> e((size_t) (width * (S + 1)));
    for (int i = 0; i <= S; ++i) {
        double t = (double) i / S;
        // The step count alone selects the cosine spacing. The times must equal those in
        // reference::flow, or the embeddings would describe other moments than the step lengths.
        if (S == 10) {
            t = 1.0 - std::cos(t * M_PI / 2.0);
        }
        for (int64_t j = 0; j < half; ++j) {
            // Dividing by half - 1 makes the frequencies run from 1 down to exactly 1/10000. All
            // sines come first and all cosines after, unlike the alternating layout of
            // positions().
            const double angle = 1000.0 * t * std::exp(-std::log(10000.0) * (double) j / (double) (half - 1));
            e[(size_t) (i * width + j)] = (float) std::sin(angle);
            e[(size_t) (i * width + half + j)] = (float) std::cos(angle);
        }
    }
    return e;
}

// Members are initialised in declaration order: chatterbox_gen_add fills m and returns the host
// copy h, so m has to be declared before h. The upload follows once the tensors have been added.
struct generator {
    chatterbox_gen_dims d;
    gen_graph_model m;
    chatterbox_gen_host h;

    explicit generator(const chatterbox_gen_dims & dims) :
        d(dims), m(PROJECTOR_TYPE_CHATTERBOX, chatterbox_gen_tensor_count(dims)), h(chatterbox_gen_add(m, dims)) {
        m.upload();
    }
};

TEST(ChatterboxGraphs, FlowPassAgreesWithTheReference) {
    const struct {
        const char * what;
        bool mixer;
        bool random_positions;   // rows unlike each other, so a shift by one would show
    } cases[] = {
        {"10 cosine steps with guidance", false, false},
        {"2 linear steps through the time mixer", true, false},
        {"10 steps over random position rows", false, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        chatterbox_gen_dims dims;
        dims.mixer = c.mixer;
        generator g(dims);
        const int S = c.mixer ? 2 : 10;
        const std::vector<int32_t> ref_tokens = {1, 4, 7};
        const std::vector<int32_t> codes = {2, 11, 0, 5, 9};
        // Reference tokens go first, so their 3 * 2 = 6 frames line up with the prompt's mel. The
        // 5 codes give the 10 frames that remain of T = 16.
        std::vector<int32_t> tokens = ref_tokens;
        tokens.insert(tokens.end(), codes.begin(), codes.end());
        const int64_t n = 8, T = 16, n_prompt = 6, M = dims.M;

        mtmd_gen_ref ref;
        ref.tokens = ref_tokens;
        ref.prompt_feat = seeded((size_t) (M * n_prompt), 21, 1.0f);
        ref.xvec = seeded((size_t) dims.d_spk, 22, 1.0f);
        const std::vector<float> pos1 =
            c.random_positions ? seeded((size_t) (dims.d_pos * (2 * n - 1)), 23, 1.0f) : positions(n, dims.d_pos);
        const std::vector<float> pos2 =
            c.random_positions ? seeded((size_t) (dims.d_pos * (2 * T - 1)), 24, 1.0f) : positions(T, dims.d_pos);
        const std::vector<float> noise = seeded((size_t) (M * T), 25, 1.5f);
        const std::vector<float> temb = time_embeddings(S, dims.t_in);

        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_MEL;
        // p keeps pointers to codes and ref, so both must stay alive until the run is over.
        p.codes = &codes;
        p.ref = &ref;
        gen_graph_run run(g.m.model);
        const auto out = run.run(p,
                                 {{"inp_pos1", pos1},
                                  {"inp_pos2", pos2},
                                  {"inp_noise", noise},
                                  {"inp_temb", temb},
                                  {"inp_prompt_feat", ref.prompt_feat},
                                  {"inp_xvec", ref.xvec}},
                                 {"out_mel", "out_f0"}, {{"inp_tokens", tokens}});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(run.ne("out_mel"), (std::vector<int64_t>{M, T - n_prompt, 1, 1}));
        EXPECT_EQ(run.ne("out_f0"), (std::vector<int64_t>{1, T - n_prompt, 1, 1}));

        const reference r{g.h};
        const auto d = proj_ref::to_double;
        const reference::flow_out want =
            r.flow(tokens, d(pos1), d(pos2), d(noise), d(temb), d(ref.prompt_feat), n_prompt, d(ref.xvec));
        EXPECT_LT(rel_err(out.at("out_mel"), want.mel), 1e-5);
        EXPECT_LT(rel_err(out.at("out_f0"), want.f0), 1e-5);
        // the comparison is only as strong as the frames follow the codes: others give other frames
        std::vector<int32_t> other = tokens;
        // Index 4 is the second code, whose frames 8 and 9 lie behind the prompt. Had the graph
        // ignored the codes, its mel could not both match the first reference and differ from this
        // one.
        other[4] = 3;
        const reference::flow_out moved =
            r.flow(other, d(pos1), d(pos2), d(noise), d(temb), d(ref.prompt_feat), n_prompt, d(ref.xvec));
        EXPECT_GT(proj_ref::max_abs_diff(out.at("out_mel"), moved.mel), 1e-2);
    }
}

// Builds the graph without computing it. With 8 tokens and 6 prompt frames, the position inputs
// have 2 * 8 - 1 = 15 and 2 * 16 - 1 = 31 rows, and the outputs 16 - 6 = 10 frames.
TEST(ChatterboxGraphs, FlowGraphHasItsInputsAndNamedSteps) {
    const struct {
        const char * what;
        bool mixer;
        // One more than the number of steps, for the schedule's end time.
        int64_t temb_rows;
        int n_steps;
    } cases[] = {{"10 steps", false, 11, 10}, {"2 steps", true, 3, 2}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        chatterbox_gen_dims dims;
        dims.mixer = c.mixer;
        generator g(dims);
        gen_graph_run run(g.m.model);
        const mtmd_image_f32 img;
        mtmd_graph_chatterbox b(run.subctx(), img, MTMD_SUBCTX_GEN_PROCESS_MEL, 8, 6, 0, 0);
        nabla_cgraph * gf = b.build();
        const struct {
            const char * name;
            int64_t ne0, ne1;
        } shapes[] = {
            {"inp_tokens", 8, 1},
            {"inp_pos1", 512, 15},
            {"inp_pos2", 512, 31},
            {"inp_noise", 80, 16},
            {"inp_temb", 320, c.temb_rows},
            {"inp_prompt_feat", 80, 6},
            {"inp_xvec", 192, 1},
            {"fenc_embd", dims.D, 8},
            {"fenc_pre_lookahead", dims.D, 8},
            {"fenc_enc-0", dims.D, 8},
            {"fenc_upsample", dims.D, 16},
            {"fenc_up_enc-0", dims.D, 16},
            {"flow_mu", 80, 16},
            {"out_mel", 80, 10},
            {"out_f0", 1, 10},
        };
        for (const auto & s : shapes) {
            const nabla_tensor * t = nabla_graph_get_tensor(gf, s.name);
            // A fatal assertion, because the next lines read through t.
            ASSERT_NE(t, nullptr) << s.name;
            EXPECT_EQ(t->ne[0], s.ne0) << s.name;
            EXPECT_EQ(t->ne[1], s.ne1) << s.name;
        }
        for (int i = 0; i < c.n_steps; ++i) {
            EXPECT_NE(nabla_graph_get_tensor(gf, ("cfm_step-" + std::to_string(i)).c_str()), nullptr) << i;
        }
        // The name one past the last step must be missing, which pins the number of steps exactly
        // and not just from below.
        EXPECT_EQ(nabla_graph_get_tensor(gf, ("cfm_step-" + std::to_string(c.n_steps)).c_str()), nullptr);
    }
}

TEST(ChatterboxGraphs, VocoderAgreesWithTheReference) {
    // mel frames 5 -> 10 -> 31 (+ 1 mirrored); the source reaches 10 frames at the first stage and
    // stays at its own count at the last
    const struct {
        const char * what;
        int64_t n_stft;
        // The last stage up-samples to 31 frames plus the mirrored one, so the output has min(32,
        // n_stft) frames: 31 for 31, 32 for 34.
        int64_t n_out;
    } cases[] = {
        {"source shorter than the up-sampled frames", 31, 31},
        {"source longer than the up-sampled frames", 34, 32},
    };
    generator g(chatterbox_gen_dims{});
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t n_mel = 5;
        const std::vector<float> mel = seeded((size_t) (80 * n_mel), 31, 1.0f);
        const std::vector<float> sstft = seeded((size_t) (18 * c.n_stft), 32, 1.0f);
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_VOCODER;
        p.n_mel_frames = (int32_t) n_mel;
        p.n_stft_frames = (int32_t) c.n_stft;
        gen_graph_run run(g.m.model);
        const auto out = run.run(p, {{"inp_mel", mel}, {"inp_sstft", sstft}}, {"out_spec"});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(run.ne("out_spec"), (std::vector<int64_t>{18, c.n_out, 1, 1}));
        const vecd want = reference{g.h}.vocoder(proj_ref::to_double(mel), n_mel, proj_ref::to_double(sstft), c.n_stft);
        EXPECT_LT(rel_err(out.at("out_spec"), want), 1e-5);
        // Guards against an empty comparison: if the reference were near zero, an all-zero graph
        // output would pass the check above.
        EXPECT_GT(proj_ref::max_abs_diff(std::vector<float>(want.size(), 0.0f), want), 0.1);
    }
}

TEST(ChatterboxGraphs, TokenizerAgreesWithTheReference) {
    const struct {
        int64_t a;
        // Each stride-2 convolution halves and rounds up: 101, 51, 26; 100, 50, 25; 7, 4, 2.
        int64_t n_vec;
    } cases[] = {{101, 26}, {100, 25}, {7, 2}};
    generator g(chatterbox_gen_dims{});
    for (const auto & c : cases) {
        SCOPED_TRACE(c.a);
        const std::vector<float> raw = seeded((size_t) (c.a * 128), 41, 1.0f);
        // Positions count the frames after both strides, not the mel frames of the input.
        std::vector<int32_t> pos((size_t) c.n_vec);
        for (size_t i = 0; i < pos.size(); ++i) {
            pos[i] = (int32_t) i;
        }
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE;
        gen_graph_run run(g.m.model);
        run.set_image((int) c.a, 128);
        const auto out = run.run(p, {{"inp_raw", raw}}, {"out_fsq"}, {{"inp_pos", pos}});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(run.ne("out_fsq"), (std::vector<int64_t>{8, c.n_vec, 1, 1}));
        const vecd want = reference{g.h}.tokenizer(proj_ref::to_double(raw), c.a, 128);
        EXPECT_LT(rel_err(out.at("out_fsq"), want), 1e-5);
    }
}

TEST(ChatterboxGraphs, OtherPassesBuildTheStub) {
    generator g(chatterbox_gen_dims{});
    // Numbers other than the flow, vocoder and tokenizer passes, on both sides of that range.
    for (const int32_t pass : {0, 1, 2, 6}) {
        SCOPED_TRACE(pass);
        mtmd_encode_params p;
        p.gen_process = pass;
        gen_graph_run run(g.m.model);
        const auto out = run.run(p, {{"inp_stub", {-2.75f}}}, {"out_stub"});
        ASSERT_EQ(out.count("out_stub"), 1u);
        // -2.75 is exact in float, so the stub's value can be compared for equality: it has to
        // come through unchanged.
        EXPECT_EQ(out.at("out_stub"), std::vector<float>{-2.75f});
    }
}

// Each case leaves one pass with nothing to compute. For the filled prompt, 4 tokens make 8 frames
// and all 8 belong to the prompt, so no output frame is left.
TEST(ChatterboxGraphs, RefusesSizesWithoutOutput) {
    generator g(chatterbox_gen_dims{});
    gen_graph_run run(g.m.model);
    const struct {
        const char * what;
        int32_t pass, n_tokens, n_prompt, n_mel, n_stft;
        // The tokenizer takes its frame count from the image's width, so this is the size that its
        // case sets to zero.
        int nx;
    } cases[] = {
        {"flow without tokens", 3, 0, 0, 0, 0, 0},           {"flow whose prompt fills every frame", 3, 4, 8, 0, 0, 0},
        {"flow without prompt frames", 3, 4, 0, 0, 0, 0},    {"vocoder without mel frames", 4, 0, 0, 0, 10, 0},
        {"vocoder without source frames", 4, 0, 0, 5, 0, 0}, {"tokenizer without frames", 5, 0, 0, 0, 0, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        mtmd_image_f32 img;
        img.size_x = c.nx;
        img.size_y = 128;
        mtmd_graph_chatterbox b(run.subctx(), img, c.pass, c.n_tokens, c.n_prompt, c.n_mel, c.n_stft);
        // The graph object is constructed outside the check, so the refusal has to come from
        // build() and not from the constructor.
        EXPECT_THROW(b.build(), std::runtime_error);
    }
}

// The inputs the sub-context fills have fixed widths: position rows of 512, 80 mel channels,
// 320-wide timestep embeddings and 192-value speaker vectors. A model whose weights take other
// widths, in either encoder stack, is refused rather than multiplied.
TEST(ChatterboxGraphs, RefusesWeightsOfOtherInputWidths) {
    const struct {
        const char * what;
        void (*change)(chatterbox_gen_dims &);
    } cases[] = {
        {"position projections from the encoder's width", [](chatterbox_gen_dims & d) { d.d_pos = d.D; }},
        {"only the up-sampled stack's, from 256",
         [](chatterbox_gen_dims & d) {
             d.d_pos = 256;
             // Without the first stack, the refusal has to come from the up-sampled one; otherwise
             // the first stack's mismatch could hide a missing check there.
             d.n_enc = 0;
         }},
        {"64 mel channels", [](chatterbox_gen_dims & d) { d.M = 64; }},
        {"a 256-wide timestep embedding", [](chatterbox_gen_dims & d) { d.t_in = 256; }},
        {"128-value speaker vectors", [](chatterbox_gen_dims & d) { d.d_spk = 128; }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        chatterbox_gen_dims dims;
        c.change(dims);
        // The weights are created from the changed sizes, so it is the fixed input widths, not a
        // damaged model, that they disagree with.
        generator g(dims);
        gen_graph_run run(g.m.model);
        const mtmd_image_f32 img;
        mtmd_graph_chatterbox b(run.subctx(), img, MTMD_SUBCTX_GEN_PROCESS_MEL, 8, 6, 0, 0);
        EXPECT_THROW(b.build(), std::runtime_error);
    }
}

}   // namespace
