// fish_s2's speaker and codec encoder graph on the CPU over a hand-made model, against a float64
// model written out here: causal convolutions with snake activations, the two windowed transformer
// stacks, the downsampling blocks and the residual quantizer, and the backbone rows of the codes for
// a drama3-flagged and a fish_s2 file.
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "qwen3tts-gen-fixture.h"
#include "qwen3tts-gen-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;
using q3_ref::seq;
using q3_ref::vecd;

namespace {

constexpr int64_t C0 = 4;   // entry channels
constexpr int64_t D = 8;    // width after the encoder blocks: transformers, latent, decoder rows
constexpr int64_t DQ = 4;   // quantizer search width
constexpr int64_t N = 8;    // entries per codebook
constexpr int64_t K = 4;    // codebooks
constexpr int64_t E = 6;    // backbone width
const int64_t k_block_out[4] = {4, 8, 8, 8};
// The product is 64 samples per code frame, so the 5 frames of the main test take 320 samples.
constexpr int64_t HOP = 2 * 2 * 2 * 2 * 2 * 2;   // four encoder blocks and two down blocks of stride 2

// A small random model with the encoder's full structure. The constructor registers each tensor
// under its file name and hangs it into the model's fields: the graph reads the fields, while
// ref_encoder looks the same values up by name in w. A tensor hung into the wrong field therefore
// shows up as a difference between the two.
struct model_env {
    gen_graph_model m{PROJECTOR_TYPE_FISH_S2_SPKENC, 512};
    q3_ref::weights w;
    // The seed goes up by one with each tensor, so the values depend on the order of the add
    // calls. Inserting or moving one changes the weights of those after it.
    uint32_t s = 3;

    nabla_tensor * add(const std::string & name, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        m.add(name, ne, q3_seeded(n, s++, scale, offset));
        return m.model.named_tensors.at(name);
    }
    // [C_in, C_out, K] taps at their fan-in
    nabla_tensor * conv(const std::string & name, int64_t in, int64_t out, int64_t k) {
        // The scale shrinks with the number of inputs that are summed, which keeps the signal at a
        // similar size through many layers. The entry convolution has 1 * 3 inputs, giving 1.2 /
        // 1.732, or about 0.69.
        return add(name, {in, out, k}, 1.2f / std::sqrt((float) (in * k)));
    }

    nabla_tensor * mat(const std::string & name, int64_t in, int64_t out) {
        return add(name, {in, out}, 1.2f / std::sqrt((float) in));
    }

    explicit model_env(bool drama3) {
        mtmd_model & mm = m.model;
        mtmd_hparams & hp = mm.hparams;
        mm.modality = MTMD_MODALITY_AUDIO;
        hp.gen_spkenc_for_drama3 = drama3 ? 1 : 0;
        hp.n_mel_bins = 1;   // the raw clip, one channel
        hp.warmup_audio_size = (int32_t) HOP;
        // The sizes multiply to HOP; they have to follow the strides of the convolutions below, or
        // the expected row count no longer fits the graph's output.
        hp.audio_patch_sizes = {2, 2, 2, 2, 2, 2};   // one row per HOP samples, as the encoder strides
        // Two query heads share one key/value head of width 4. That is why the layers below
        // project to 8 for queries and to 4 for keys and values, and the reference's stack repeats
        // these numbers.
        hp.codec_tfm_n_head = 2;
        hp.codec_tfm_n_head_kv = 1;
        hp.codec_tfm_eps = 1e-5f;
        hp.codec_tfm_rope_theta = 10000.0f;
        mm.dac_entry_w = conv("a.codec.enc.entry.weight", 1, C0, 3);
        mm.dac_entry_b = add("a.codec.enc.entry.bias", {C0}, 0.1f);
        int64_t c = C0;
        for (int i = 0; i < 4; ++i) {
            const std::string b = "a.codec.enc.blk." + std::to_string(i) + ".";
            mtmd_dac_block blk;
            for (int j = 0; j < 3; ++j) {
                const std::string u = b + "res." + std::to_string(j) + ".";
                mtmd_dac_res_unit ru;
                ru.act1.alpha = add(u + "act1.alpha", {c}, 0.3f, 1.0f);
                ru.act1.beta = add(u + "act1.beta", {c}, 0.2f, 0.5f);
                ru.conv1_w = conv(u + "conv1.weight", c, c, 3);
                ru.conv1_b = add(u + "conv1.bias", {c}, 0.05f);
                ru.act2.alpha = add(u + "act2.alpha", {c}, 0.3f, 1.0f);
                ru.act2.beta = add(u + "act2.beta", {c}, 0.2f, 0.5f);
                ru.conv2_w = conv(u + "conv2.weight", c, c, 1);
                ru.conv2_b = add(u + "conv2.bias", {c}, 0.05f);
                blk.res_units.push_back(ru);
            }
            blk.snake.alpha = add(b + "snake.alpha", {c}, 0.3f, 1.0f);
            blk.snake.beta = add(b + "snake.beta", {c}, 0.2f, 0.5f);
            // A stride of 2 is done by folding two frames into the channels, so the filter has 2 *
            // c inputs and its 2 taps span 4 input frames. In block 1, c is 4, which gives 8
            // inputs and 8 outputs.
            blk.conv_w = conv(b + "conv.weight", 2 * c, k_block_out[i], 2);
            blk.conv_b = add(b + "conv.bias", {k_block_out[i]}, 0.05f);
            mm.dac_blocks.push_back(blk);
            // The next block's units and activations work at this block's output width.
            c = k_block_out[i];
        }
        // Both transformer stacks share one list: the reference runs layers 0 to 3 before the down
        // blocks and layers 4 to 11 after them, each stack with its own final norm.
        for (int il = 0; il < 12; ++il) {
            const std::string b = "a.blk." + std::to_string(il) + ".";
            mtmd_layer l;
            l.ln_1_w = add(b + "ln1.weight", {D}, 0.2f, 1.0f);
            l.q_w = mat(b + "attn_q.weight", D, 8);
            l.k_w = mat(b + "attn_k.weight", D, 4);
            l.v_w = mat(b + "attn_v.weight", D, 4);
            l.o_w = mat(b + "attn_out.weight", 8, D);
            l.ls_1 = add(b + "ls1.weight", {D}, 0.2f, 0.5f);
            l.ln_2_w = add(b + "ln2.weight", {D}, 0.2f, 1.0f);
            l.ls_2 = add(b + "ls2.weight", {D}, 0.2f, 0.5f);
            l.ff_gate_w = mat(b + "ffn_gate.weight", D, 12);
            l.ff_up_w = mat(b + "ffn_up.weight", D, 12);
            l.ff_down_w = mat(b + "ffn_down.weight", 12, D);
            mm.layers.push_back(l);
        }
        mm.post_ln_w = add("a.post_ln.weight", {D}, 0.2f, 1.0f);
        mm.dac_post_snake_alpha = add("a.codec.enc.post_snake.alpha", {D}, 0.3f, 1.0f);
        mm.dac_post_snake_beta = add("a.codec.enc.post_snake.beta", {D}, 0.2f, 0.5f);
        mm.dac_post_conv_w = conv("a.codec.enc.post_conv.weight", D, D, 3);
        mm.dac_post_conv_b = add("a.codec.enc.post_conv.bias", {D}, 0.05f);
        for (int i = 0; i < 2; ++i) {
            const std::string b = "a.codec.down.blk." + std::to_string(i) + ".";
            mtmd_codec_up_block u;
            u.conv_w = conv(b + "conv.weight", 2 * D, D, 1);
            u.conv_b = add(b + "conv.bias", {D}, 0.05f);
            // One filter of 5 taps per channel; the channels are first mixed by the two pointwise
            // layers that follow.
            u.dwconv_w = add(b + "dwconv.weight", {D, 5}, 0.4f);
            u.dwconv_b = add(b + "dwconv.bias", {D}, 0.1f);
            u.norm_w = add(b + "norm.weight", {D}, 0.1f, 1.0f);
            u.norm_b = add(b + "norm.bias", {D}, 0.1f);
            u.pw1_w = add(b + "pw1.weight", {D, 16}, 0.35f);
            u.pw1_b = add(b + "pw1.bias", {16}, 0.1f);
            u.pw2_w = add(b + "pw2.weight", {16, D}, 0.25f);
            u.pw2_b = add(b + "pw2.bias", {D}, 0.1f);
            u.gamma = add(b + "gamma", {D}, 0.2f, 0.5f);
            mm.codec_convnext_blocks.push_back(u);
        }
        mm.codec_tfm_output_norm = add("a.codec.pre_norm.weight", {D}, 0.2f, 1.0f);
        mm.rvq_first_in_proj_w = add("a.codec.vq.first.in_proj.weight", {D, DQ}, 0.4f);
        mm.rvq_first_in_proj_b = add("a.codec.vq.first.in_proj.bias", {DQ}, 0.1f);
        mm.enc_rvq_first_codebook = add("a.codec.vq.first.codebook.weight", {DQ, N}, 1.0f);
        // The first quantizer has tensors of its own, and the other K - 1 are stacked in one, so
        // quantizer q is found in slice q - 1.
        mm.rvq_rest_in_proj_w = add("a.codec.vq.rest.in_proj.weight", {D, DQ, K - 1}, 0.4f);
        mm.rvq_rest_in_proj_b = add("a.codec.vq.rest.in_proj.bias", {DQ, K - 1}, 0.1f);
        mm.enc_rvq_rest_codebook = add("a.codec.vq.rest.codebook.weight", {DQ, N, K - 1}, 1.0f);
        // These are the decoder's codebooks at full width D. The search runs in the narrow DQ
        // codebooks above, but what is taken off the residual is a row from here.
        mm.rvq_first_codebook = add("a.gen.wav.quant.first.codebook.weight", {D, N}, 0.5f);
        mm.rvq_rest_codebook = add("a.gen.wav.quant.rest.codebook.weight", {D, N, K - 1}, 0.5f);
        mm.code_embd = add("a.gen.code.embd.weight", {E, N, K}, 1.0f);
        mm.code_out_embd = add("a.gen.code.out_embd.weight", {E, N}, 1.0f);
        m.upload();
        w = q3_weights(mm);
    }
};

// ---- float64 encoder -------------------------------------------------------------------------

struct ref_encoder {
    // The encoder keeps no state between calls, so one object can encode any number of clips. The
    // weights are held by reference and belong to model_env, which must outlive it.
    const q3_ref::weights & w;

    // x time steps of C; w [s C, C_out, K]: output frame t from input frames s t + s - 1 back
    seq conv(const seq & x, const std::string & name, int64_t c_out, int64_t k, int64_t s, int64_t dil) const {
        const vecd & t = w.at(name);
        const int64_t c = (int64_t) x[0].size();
        const int64_t n = (int64_t) x.size() / s;
        // Each output frame starts as the bias, whose name comes from cutting the six letters of
        // "weight" off the filter's name, so a.codec.enc.entry.weight leads to
        // a.codec.enc.entry.bias.
        seq y((size_t) n, w.at(name.substr(0, name.size() - 6) + "bias"));
        for (int64_t f = 0; f < n; ++f) {
            for (int64_t i = 0; i < k; ++i) {
                for (int64_t j = 0; j < s; ++j) {
                    // tap i of folded frame f + i d - (K - 1) d, sub-frame j
                    const int64_t src = (f + (i - (k - 1)) * dil) * s + j;
                    if (src < 0) {
                        continue;
                    }
                    for (int64_t o = 0; o < c_out; ++o) {
                        double acc = 0;
                        for (int64_t ch = 0; ch < c; ++ch) {
                            // Folded channel first, then output channel, then tap. With c = 4, s =
                            // 2 and c_out = 8, the weight for j = 1, ch = 2, o = 3 and i = 1 is at
                            // 6 + 8 * (3 + 8) = 94.
                            acc += t[(size_t) ((j * c + ch) + s * c * (o + c_out * i))] * x[(size_t) src][(size_t) ch];
                        }
                        y[(size_t) f][(size_t) o] += acc;
                    }
                }
            }
        }
        return y;
    }
    seq snake(const seq & x, const std::string & p) const {
        return q3_ref::snake(x, w.at(p + ".alpha"), w.at(p + ".beta"));
    }
    // Runs layers first to end - 1 with attention limited by window, then applies the stack's
    // closing norm to each row. The head counts and widths must agree with the hyperparameters and
    // tensor shapes set in model_env.
    seq stack(const seq & x, int first, int end, int window, const std::string & norm) const {
        q3_dims d;
        d.tfm_heads = 2;
        d.tfm_heads_kv = 1;
        d.tfm_head_dim = 4;
        d.tfm_d = D;
        d.tfm_ffn = 12;
        d.window = window;
        seq y = x;
        for (int il = first; il < end; ++il) {
            y = q3_ref::tfm_layer(w, d, il, y, "a.blk.");
        }
        for (vecd & f : y) {
            f = q3_ref::rms(f, w.at(norm), 1e-5);
        }
        return y;
    }
    seq down(const seq & x, const std::string & b) const {
        const vecd & dw = w.at(b + "dwconv.weight");   // [D, 5]
        // The result starts as a copy of the input and the block's output is added to it. The
        // filters read x, not y, so frames already updated do not leak into later ones.
        seq y = x;
        for (size_t t = 0; t < x.size(); ++t) {
            vecd f = w.at(b + "dwconv.bias");
            for (int64_t i = 0; i < 5; ++i) {
                // Tap 4 is the current frame and tap 0 lies four frames back. For t = 2 the first
                // two taps fall at -2 and -1 and are skipped by the loop's condition.
                const int64_t src = (int64_t) t - 4 + i;
                for (int64_t c = 0; src >= 0 && c < D; ++c) {
                    f[(size_t) c] += x[(size_t) src][(size_t) c] * dw[(size_t) (i * D + c)];
                }
            }
            double mean = 0, var = 0;
            for (double v : f) {
                mean += v / D;
            }
            for (double v : f) {
                // The variance is over the channels of one frame and divides by D, not D - 1. The
                // small term goes inside the root below and keeps a constant frame from dividing
                // by zero.
                var += (v - mean) * (v - mean) / D;
            }
            for (int64_t c = 0; c < D; ++c) {
                f[(size_t) c] = (f[(size_t) c] - mean) / std::sqrt(var + 1e-6) * w.at(b + "norm.weight")[(size_t) c] +
                                w.at(b + "norm.bias")[(size_t) c];
            }
            vecd h = q3_ref::matvec(w.at(b + "pw1.weight"), f, 16);
            q3_ref::add_to(h, w.at(b + "pw1.bias"));
            for (double & v : h) {
                // The exact form of GELU with erf; the tanh approximation would differ from it by
                // more than a float64 reference should.
                v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            }
            vecd o = q3_ref::matvec(w.at(b + "pw2.weight"), h, D);
            q3_ref::add_to(o, w.at(b + "pw2.bias"));
            for (int64_t c = 0; c < D; ++c) {
                y[t][(size_t) c] += o[(size_t) c] * w.at(b + "gamma")[(size_t) c];
            }
        }
        return y;
    }

    // codes[q][frame], rows[frame]
    void encode(const std::vector<float> & clip, bool drama3, std::vector<std::vector<int32_t>> & codes,
                seq & rows) const {
        seq x;
        for (float v : clip) {
            x.push_back({(double) v});
        }
        x = conv(x, "a.codec.enc.entry.weight", C0, 3, 1, 1);
        int64_t c = C0;
        for (int i = 0; i < 4; ++i) {
            const std::string b = "a.codec.enc.blk." + std::to_string(i) + ".";
            const int64_t dil[3] = {1, 3, 9};
            for (int j = 0; j < 3; ++j) {
                const std::string u = b + "res." + std::to_string(j) + ".";
                seq y = conv(snake(x, u + "act1"), u + "conv1.weight", c, 3, 1, dil[j]);
                y = conv(snake(y, u + "act2"), u + "conv2.weight", c, 1, 1, 1);
                for (size_t t = 0; t < x.size(); ++t) {
                    // The unit's output is added in place, so the next unit with its wider
                    // dilation already sees it. With dilation 9 and 3 taps a frame reaches 18
                    // frames back.
                    q3_ref::add_to(x[t], y[t]);
                }
            }
            // Each block halves the length: a 320-sample clip goes through 160, 80 and 40 to 20
            // rows, and the two down blocks take it on to 10 and 5.
            x = conv(snake(x, b + "snake"), b + "conv.weight", k_block_out[i], 2, 2, 1);
            c = k_block_out[i];
        }
        x = stack(x, 0, 4, 512, "a.post_ln.weight");
        x = conv(snake(x, "a.codec.enc.post_snake"), "a.codec.enc.post_conv.weight", D, 3, 1, 1);
        for (int i = 0; i < 2; ++i) {
            const std::string b = "a.codec.down.blk." + std::to_string(i) + ".";
            x = down(conv(x, b + "conv.weight", D, 1, 2, 1), b);
        }
        seq r = stack(x, 4, 12, 128, "a.codec.pre_norm.weight");
        codes.assign((size_t) K, {});
        for (int64_t q = 0; q < K; ++q) {
            const std::string vq = q == 0 ? "a.codec.vq.first." : "a.codec.vq.rest.";
            const std::string dec =
                q == 0 ? "a.gen.wav.quant.first.codebook.weight" : "a.gen.wav.quant.rest.codebook.weight";
            const int64_t slice = q == 0 ? 0 : q - 1;
            // Each frame is taken by reference because it is the running residual: the chosen row
            // is subtracted in place, and the next quantizer codes what is left. The quantizers
            // therefore have to run in order.
            for (vecd & f : r) {
                vecd p = q3_ref::matvec(w.at(vq + "in_proj.weight"), f, DQ, slice * D * DQ);
                const vecd & bias = w.at(vq + "in_proj.bias");
                double norm = 0;
                for (int64_t i = 0; i < DQ; ++i) {
                    p[(size_t) i] += bias[(size_t) (slice * DQ + i)];
                    norm += p[(size_t) i] * p[(size_t) i];
                }
                for (double & v : p) {
                    // Brings the query to unit length, with a floor that keeps a zero vector at
                    // zero instead of dividing by zero. The codebook rows are used as they are
                    // stored, so the score below is a plain dot product.
                    v /= std::max(std::sqrt(norm), 1e-12);
                }
                const vecd s = q3_ref::matvec(w.at(vq + "codebook.weight"), p, N, slice * DQ * N);
                const int32_t code = (int32_t) (std::max_element(s.begin(), s.end()) - s.begin());
                codes[(size_t) q].push_back(code);
                const vecd row = q3_ref::table_row(w, dec, D, N, slice, code);
                for (int64_t i = 0; i < D; ++i) {
                    f[(size_t) i] -= row[(size_t) i];
                }
            }
        }
        rows.clear();
        for (size_t t = 0; t < r.size(); ++t) {
            vecd e = q3_ref::table_row(w, "a.gen.code.out_embd.weight", E, N, 0, codes[0][t]);
            // Code 0's output row is always part of the sum. The drama3 flag adds only codebook 1,
            // two rows over the root of 2; otherwise all four codebooks are added, five rows over
            // the root of 5. Both match the embedding the respective generator's step hands back
            // for a frame.
            const int64_t q0 = drama3 ? 1 : 0;
            const int64_t q1 = drama3 ? 2 : K;
            for (int64_t q = q0; q < q1; ++q) {
                q3_ref::add_to(e, q3_ref::table_row(w, "a.gen.code.embd.weight", E, N, q, codes[(size_t) q][t]));
            }
            for (double & v : e) {
                v /= std::sqrt((double) (q1 - q0 + 1));
            }
            rows.push_back(e);
        }
    }
};

TEST(FishS2Spkenc, CodesAndRowsEqualTheReferenceForBothGeneratorFlags) {
    const int64_t n_frames = 5;
    const std::vector<float> clip = q3_seeded((size_t) (n_frames * HOP), 91, 0.8f);
    for (const bool drama3 : {true, false}) {
        SCOPED_TRACE(drama3 ? "drama3-flagged" : "fish_s2");
        model_env env(drama3);
        const ref_encoder ref{env.w};
        std::vector<std::vector<int32_t>> want_codes;
        seq want_rows;
        ref.encode(clip, drama3, want_codes, want_rows);
        ASSERT_EQ(want_rows.size(), (size_t) n_frames);

        gen_graph_run run(env.m.model);
        run.set_image((int) clip.size(), 1);
        mtmd_encode_params p;
        std::map<std::string, std::vector<int32_t>> ints;
        for (int64_t q = 0; q < K; ++q) {
            // The empty entries name the integer outputs that the run has to fetch, one tensor of
            // codes per quantizer.
            ints["out_ref_code_" + std::to_string(q)] = {};
        }
        auto out = run.run(p, {{"inp_raw", clip}}, {"spk_rows"}, {}, &ints);
        for (int64_t q = 0; q < K; ++q) {
            SCOPED_TRACE("quantizer " + std::to_string(q));
            // Codes are compared exactly, since one wrong choice changes the residual and with it
            // the later quantizers' codes for that frame.
            EXPECT_EQ(ints["out_ref_code_" + std::to_string(q)], want_codes[(size_t) q]);
        }
        // the codes differ between quantizers: each sees the residual its predecessors left
        EXPECT_NE(want_codes[1], want_codes[2]);
        const std::vector<float> & rows = out["spk_rows"];
        ASSERT_EQ(rows.size(), (size_t) (E * n_frames));
        double m = 0;
        for (int64_t t = 0; t < n_frames; ++t) {
            for (int64_t i = 0; i < E; ++i) {
                m = std::max(m, std::fabs(rows[(size_t) (t * E + i)] - want_rows[(size_t) t][(size_t) i]));
            }
        }
        EXPECT_LT(m, 1e-4);

        // through the sub-context's encode, as a reference voice is encoded: the rows as the
        // encode's output, the codes frame-major
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = (int32_t) clip.size();
        batch.entries[0].size_y = 1;
        batch.entries[0].buf = clip;
        // Sized in advance for one backbone row per frame; the size is checked again after the
        // call.
        std::vector<float> embd((size_t) (E * n_frames), 0.0f);
        std::vector<int32_t> codes;
        mtmd_encode_params ep;
        ep.n_threads = 2;
        ep.imgs = &batch;
        ep.out_embd = &embd;
        ep.out_codes = &codes;
        ASSERT_TRUE(run.subctx().encode(ep));
        ASSERT_EQ(embd.size(), rows.size());
        double d = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            d = std::max(d, (double) std::fabs(embd[i] - rows[i]));
        }
        EXPECT_LT(d, 1e-5);
        ASSERT_EQ(codes.size(), (size_t) (K * n_frames));
        for (int64_t t = 0; t < n_frames; ++t) {
            for (int64_t q = 0; q < K; ++q) {
                // The reference lists the codes by quantizer, encode returns them frame by frame.
                // With 4 codebooks, quantizer 1 of frame 2 is at 2 * 4 + 1 = 9.
                EXPECT_EQ(codes[(size_t) (t * K + q)], want_codes[(size_t) q][(size_t) t]) << t << " " << q;
            }
        }
    }
}

// Each strided convolution folds its stride of frames into the channels: a clip that is no
// multiple of their product has no graph, and the build says why instead of stopping.
TEST(FishS2Spkenc, AClipThatIsNoMultipleOfTheStridesIsRefused) {
    model_env env(false);
    gen_graph_run run(env.m.model);
    // The length is 3 * 64 + 8 = 200, which can be halved to 100, 50 and 25. The first three
    // strided convolutions fit, and the fourth meets an odd number of frames.
    const std::vector<float> clip = q3_seeded((size_t) (3 * HOP + 8), 5, 0.5f);
    run.set_image((int) clip.size(), 1);
    mtmd_encode_params p;
    try {
        run.run(p, {{"inp_raw", clip}}, {"spk_rows"});
        // Reached only when no exception came; without it a graph that was built after all would
        // let the test pass. An exception of another type is not caught here and fails the test
        // too.
        ADD_FAILURE() << "the graph was built";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "fish_s2_spkenc: a clip whose length is not a multiple of the strides");
    }
}

}   // namespace
