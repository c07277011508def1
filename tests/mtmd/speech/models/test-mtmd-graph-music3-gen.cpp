// The minimax_music3 generator's graphs computed on the CPU over a small file loaded by the
// projector loader, against a double-precision model written out here: the depth decoder with one
// hidden row and with a guidance row at temperature 0, the condition of a window, and one flow
// step at two times. Also the VAE frame count of a window.
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "music3-gen-fixture.h"
#include "projector-reference.h"
#include "projector-stream-env.h"
#include "abort-capture.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

using namespace music3_gen_fixture;

// Computes in double precision what the generator's graphs should return, reading the weights from
// the same loaded file. depth() builds a frame code by code: it runs depth_layer over the sequence
// so far, picks a code from the last position and appends that code's embedding before the next
// pass. flow() evaluates one velocity by running the conditional and unconditional copies
// separately and combining them at the end. The tests give a graph run and this model the same
// inputs, and env() shares one loaded file among them.
struct ref_model {
    const projector_weights & W;

    vecd w(const std::string & n) const { return W.w(n); }
    vecd mm(const std::string & n, const vecd & x, int64_t in, int64_t out) const {
        return proj_ref::mul_mat(w(n), in, out, x);
    }
    vecd norm(const vecd & x, const std::string & p, int64_t c) const {
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, c, 1e-5), w(p + ".weight")),
                                  w(p + ".bias"));
    }
    // Row r of slice c of a [n0, n1, n2] table.
    static vecd row(const vecd & t, int64_t n0, int64_t n1, int64_t c, int64_t r) {
        // Row 2 of slice 1 in a table with n1 = 10 rows starts at (1 * 10 + 2) * n0.
        const size_t at = (size_t) ((c * n1 + r) * n0);
        return vecd(t.begin() + (long) at, t.begin() + (long) (at + (size_t) n0));
    }

    // The depth transformer over the n positions x [E, n]: causal, learned positions, post norm.
    vecd depth_layer(vecd x, int64_t n) const {
        const std::string b = "a.gen.code.blk.0.";
        const vecd pos = w("a.gen.code.position_embd.weight");
        // Positions are added on every call from row 0, so the caller must pass the sequence
        // without any positions and from its beginning.
        x = proj_ref::add(x, vecd(pos.begin(), pos.begin() + (long) (E * n)));
        const vecd h = norm(x, b + "ln1", E);
        const vecd q = proj_ref::add_rows(mm(b + "attn_q.weight", h, E, E), w(b + "attn_q.bias"));
        const vecd k = proj_ref::add_rows(mm(b + "attn_k.weight", h, E, E), w(b + "attn_k.bias"));
        const vecd v = proj_ref::add_rows(mm(b + "attn_v.weight", h, E, E), w(b + "attn_v.bias"));
        vecd mask((size_t) (n * n), 0.0);
        for (int64_t iq = 0; iq < n; ++iq) {
            for (int64_t j = iq + 1; j < n; ++j) {
                // Minus infinity gives a later position zero weight after the softmax. With n = 3,
                // position 0 sees only itself and position 1 sees 0 and 1.
                mask[(size_t) (iq * n + j)] = -INFINITY;
            }
        }
        const vecd a = proj_ref::attention(q, k, v, E / 2, 2, 2, n, n, mask, 1.0 / std::sqrt(E / 2.0), {});
        const vecd x1 =
            proj_ref::add(x, proj_ref::add_rows(mm(b + "attn_out.weight", a, E, E), w(b + "attn_out.bias")));
        vecd f = proj_ref::add_rows(mm(b + "ffn_up.weight", norm(x1, b + "ln2", E), E, FF), w(b + "ffn_up.bias"));
        f = proj_ref::map(f, proj_ref::silu);
        f = proj_ref::add_rows(mm(b + "ffn_down.weight", f, FF, E), w(b + "ffn_down.bias"));
        return norm(proj_ref::add(x1, f), "a.gen.code.post_ln", E);
    }

    // codes starts with the given code0 and then holds one code per head. cond is the weighted sum
    // of hidden states, and next is the input embedding for the following frame.
    struct frame {
        std::vector<int32_t> codes;
        vecd cond, next;
    };
    // The code drawn from softmax(l / temperature) by the inverse CDF at u: the number of codes
    // whose cumulative probability is not above u, kept inside the codes.
    static int32_t draw(const vecd & l, double temperature, double u) {
        const double mx = *std::max_element(l.begin(), l.end());
        vecd p(l.size());
        double sum = 0.0;
        for (size_t j = 0; j < l.size(); ++j) {
            // Subtracting the largest logit keeps the exponents at or below zero, so a low
            // temperature cannot overflow exp.
            p[j] = std::exp((l[j] - mx) / temperature);
            sum += p[j];
        }
        double c = 0.0;
        int32_t n = 0;
        for (size_t j = 0; j < l.size(); ++j) {
            c += p[j] / sum;
            // The sums run in code order, not by likelihood. With probabilities 0.2, 0.5, 0.3 and
            // u = 0.75 the sums are 0.2, 0.7 and 1.0; two are not above u, so code 2 is drawn.
            n += c <= u;
        }
        return std::min<int32_t>(n, (int32_t) l.size() - 1);
    }

    // The frame of code0 from hidden rows (1 or 2): the argmax of each head at temperature 0, else
    // the draw at rand[c].
    frame depth(const std::vector<vecd> & hidden, int32_t code0, double cfg, double temperature = 0.0,
                const std::vector<float> & rand = {}) const {
        frame out;
        out.codes = {code0};
        // code0 has a table of its own with V0 rows; the codes chosen below use the slices of
        // another table with V rows each.
        const vecd e0 = row(w("a.gen.code.out_embd.weight"), E, V0, 0, code0);
        vecd r = e0;
        std::vector<vecd> s(hidden.size());
        for (size_t b = 0; b < hidden.size(); ++b) {
            // Each hidden row starts its own sequence of two projected positions, the hidden state
            // and the embedding of code0. Later codes are appended to both sequences.
            s[b] = mm("a.gen.code.proj_in.weight", hidden[b], E, E);
            const vecd p = mm("a.gen.code.proj_in.weight", e0, E, E);
            s[b].insert(s[b].end(), p.begin(), p.end());
        }
        // The unprojected hidden row is the first of the K + 1 states that are weighted into cond.
        // The others come from row 0 alone, so the guidance row affects cond only through the
        // chosen codes.
        std::vector<vecd> H = {hidden[0]};
        for (int64_t i = 2; i <= K + 1; ++i) {
            const int64_t c = i - 2;
            std::vector<vecd> logits;
            for (size_t b = 0; b < hidden.size(); ++b) {
                const vecd y = depth_layer(s[b], i);
                // Only the last of the i positions predicts a code. The whole sequence is computed
                // again at every step, which gives the same result as a cache because the mask
                // hides later positions.
                const vecd h(y.begin() + (long) ((i - 1) * E), y.end());
                if (b == 0) {
                    H.push_back(h);
                }
                const vecd head = w("a.gen.code.head.weight");
                logits.push_back(proj_ref::mul_mat(
                    vecd(head.begin() + (long) (c * E * V), head.begin() + (long) ((c + 1) * E * V)), E, V, h));
            }
            vecd l = logits[0];
            if (hidden.size() == 2) {
                for (int64_t j = 0; j < V; ++j) {
                    // Guidance starts at the second row's logit and moves cfg times the
                    // difference: with 2 in row 0, 1 in row 1 and cfg = 1.5 the result is 2.5.
                    // With a single hidden row cfg has no effect.
                    l[(size_t) j] = logits[1][(size_t) j] + cfg * (logits[0][(size_t) j] - logits[1][(size_t) j]);
                }
            }
            const int32_t code = temperature > 0.0 ? draw(l, temperature, rand[(size_t) c])
                                                   : (int32_t) (std::max_element(l.begin(), l.end()) - l.begin());
            out.codes.push_back(code);
            const vecd e = row(w("a.gen.code.embd.weight"), E, V, c, code);
            // The sum takes the raw embedding, while the sequences get its projection. The last
            // code still counts in the sum although no further pass reads its projection.
            r = proj_ref::add(r, e);
            const vecd p = mm("a.gen.code.proj_in.weight", e, E, E);
            for (vecd & sb : s) {
                sb.insert(sb.end(), p.begin(), p.end());
            }
        }
        const vecd lw = w("a.gen.cond.layer_w");
        out.cond.assign((size_t) E, 0.0);
        for (size_t j = 0; j < H.size(); ++j) {
            for (int64_t k = 0; k < E; ++k) {
                out.cond[(size_t) k] += lw[j] * H[j][(size_t) k];
            }
        }
        // r is a sum of K + 1 embeddings, code0 and one per head, and the division by the root of
        // that count keeps its size steady.
        for (double & x : r) {
            x /= std::sqrt((double) (K + 1));
        }
        out.next = r;
        return out;
    }

    // One guided flow velocity over x [P, R, 2] at time t.
    vecd flow(const vecd & x, int64_t R, double t, double cfg) const {
        const vecd y = proj_ref::add(x, mm("a.gen.flow.pre.weight", x, P, P));
        const vecd h = mm("a.gen.flow.proj_in.weight", y, P, D);   // [D, 2R]
        // The cosines fill the first FT entries and the sines the rest. At t = 0 that is FT ones
        // followed by FT zeros.
        vecd e((size_t) (2 * FT));
        const vecd freq = w("a.gen.flow.time_freq");
        for (int64_t i = 0; i < FT; ++i) {
            e[(size_t) i] = std::cos(freq[(size_t) i] * t);
            e[(size_t) (FT + i)] = std::sin(freq[(size_t) i] * t);
        }
        e = proj_ref::add_rows(mm("a.gen.flow.time_in.weight", e, 2 * FT, DT), w("a.gen.flow.time_in.bias"));
        e = proj_ref::map(e, proj_ref::silu);
        e = proj_ref::add_rows(mm("a.gen.flow.time_out.weight", e, DT, D), w("a.gen.flow.time_out.bias"));
        // The time embedding becomes token 0 in front of the R rows, so the rotary positions of
        // the rows run from 1 to R.
        const int64_t T = R + 1;
        std::vector<int32_t> pos((size_t) T);
        for (int64_t i = 0; i < T; ++i) {
            pos[(size_t) i] = (int32_t) i;
        }
        const std::string b = "a.gen.flow.blk.0.";
        vecd z[2];
        // The copies go through the block one at a time and cannot attend to each other; they meet
        // only in the guidance below.
        for (int c = 0; c < 2; ++c) {
            vecd s = e;
            s.insert(s.end(), h.begin() + (long) (c * R * D), h.begin() + (long) ((c + 1) * R * D));
            const vecd n1 = norm(s, b + "ln1", D);
            const vecd q =
                proj_ref::rope(mm(b + "attn_q.weight", n1, D, D), D, 1, T, pos, 32, proj_ref::ROPE_NEOX, 10000.0, 1.0);
            const vecd k =
                proj_ref::rope(mm(b + "attn_k.weight", n1, D, D), D, 1, T, pos, 32, proj_ref::ROPE_NEOX, 10000.0, 1.0);
            const vecd v = mm(b + "attn_v.weight", n1, D, D);
            const vecd a = proj_ref::attention(q, k, v, D, 1, 1, T, T, {}, 1.0 / 8.0, {});
            s = proj_ref::add(s, mm(b + "attn_out.weight", a, D, D));
            const vecd n2 = norm(s, b + "ln2", D);
            const vecd g = proj_ref::add_rows(mm(b + "ffn_gate.weight", n2, D, DF), w(b + "ffn_gate.bias"));
            const vecd u = proj_ref::add_rows(mm(b + "ffn_up.weight", n2, D, DF), w(b + "ffn_up.bias"));
            vecd f((size_t) g.size());
            for (size_t i = 0; i < f.size(); ++i) {
                f[i] = proj_ref::silu(g[i]) * u[i];
            }
            s = proj_ref::add(s, proj_ref::add_rows(mm(b + "ffn_down.weight", f, DF, D), w(b + "ffn_down.bias")));
            // The time token has done its work through attention and is dropped, leaving R rows
            // for the output projection.
            const vecd rows(s.begin() + D, s.end());
            z[c] = mm("a.gen.flow.proj_out.weight", rows, D, 128);
            z[c] = proj_ref::add(z[c], mm("a.gen.flow.post.weight", z[c], 128, 128));
        }
        // Copy 1 is the base, and cfg scales the step from it towards copy 0, so cfg = 1 gives
        // copy 0 alone.
        vecd out = z[1];
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] += cfg * (z[0][i] - z[1][i]);
        }
        return out;
    }
};

const projector_stream_env & env() {
    // The file is written and loaded on first use and then kept for the whole run, so the tests
    // can run in any order or alone.
    static const projector_stream_env e(make_file());
    return e;
}

}   // namespace

TEST(Music3VaeFrames, AWindowsFramesAtTheVaeRate) {
    // 200 rows give 689 frames and 100 rows give 344, not 345, so a fraction is dropped. Zero rows
    // still give one frame.
    const struct { int32_t rows, want; } rows[] = {{200, 689}, {1, 3}, {0, 1}, {100, 344}, {50, 172}};
    for (const auto & r : rows) {
        EXPECT_EQ(music3_vae_frames(r.rows), r.want) << r.rows << " frames";
    }
}

TEST(Music3GenDepth, CodesConditionAndNextInputEqualTheReferenceAtTemperatureZero) {
    const ref_model ref{env().W};
    const std::vector<float> h0 = random_uniform((size_t) E, -1.5f, 1.5f, 41);
    const std::vector<float> h1 = random_uniform((size_t) E, -1.5f, 1.5f, 42);
    const struct {
        const char * name;
        int rows;
        int32_t code0;
        float cfg;
        int32_t flash;   // keys and values in half precision
        double tolerance;
    } cases[] = {
        {"one hidden row", 1, 7, 1.5f, 0, 1e-4},
        {"a guidance row", 2, 12345, 1.5f, 0, 1e-4},
        {"a guidance row, strong guidance", 2, 16383, 4.0f, 0, 1e-4},
        {"one hidden row, flash attention", 1, 7, 1.5f, 1, 5e-3},
        {"a guidance row, flash attention", 2, 12345, 1.5f, 1, 5e-3},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The graph takes the hidden rows as one buffer with the conditional row first, the order
        // in which the reference takes them as separate vectors.
        std::vector<float> feats = h0;
        std::vector<vecd> hidden = {proj_ref::to_double(h0)};
        if (c.rows == 2) {
            feats.insert(feats.end(), h1.begin(), h1.end());
            hidden.push_back(proj_ref::to_double(h1));
        }
        mtmd_subctx_params sp;
        sp.flash_attn_type = c.flash;
        gen_graph_run run(env().W.model(), sp);
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.temperature = 0.0f;
        p.cfg_scale = c.cfg;
        p.feats = &feats;
        std::map<std::string, std::vector<int32_t>> codes = {{"out_codes", {}}};
        auto out =
            run.run(p, {{"inp_feats", feats}}, {"out_feats", "gen_audio_out"}, {{"inp_code0", {c.code0}}}, &codes);
        const ref_model::frame want = ref.depth(hidden, c.code0, c.cfg);
        // The codes must match exactly even with flash attention. Only the floating-point outputs
        // get the wider tolerance for half-precision keys and values.
        EXPECT_EQ(codes["out_codes"], want.codes);
        EXPECT_LT(rel_diff(out["out_feats"], want.cond), c.tolerance);
        EXPECT_LT(rel_diff(out["gen_audio_out"], want.next), c.tolerance);
    }
}

TEST(Music3GenDepth, GuidanceChangesTheCodes) {
    // with the guidance row the codes follow the combined logits, so some choice differs from the
    // unguided one for these rows
    const ref_model ref{env().W};
    int differ = 0;
    // This loop runs the reference only, without a graph. It shows that the guidance row has a
    // real effect in this model, so matching it in the guided cases means something.
    for (uint64_t seed = 50; seed < 60; ++seed) {
        const vecd h0 = proj_ref::to_double(random_uniform((size_t) E, -1.5f, 1.5f, seed));
        const vecd h1 = proj_ref::to_double(random_uniform((size_t) E, -1.5f, 1.5f, seed + 100));
        differ += ref.depth({h0}, 3, 3.0).codes != ref.depth({h0, h1}, 3, 3.0).codes;
    }
    EXPECT_GT(differ, 0);
}

TEST(Music3GenDepth, CodesDrawnAtATemperatureFollowTheUniformInputs) {
    const ref_model ref{env().W};
    const std::vector<float> h0 = random_uniform((size_t) E, -1.5f, 1.5f, 43);
    const std::vector<float> h1 = random_uniform((size_t) E, -1.5f, 1.5f, 44);
    std::vector<float> feats = h0;
    feats.insert(feats.end(), h1.begin(), h1.end());
    // Each case gives one uniform per predicted code, used in the order of the heads; code0 is
    // given and uses none.
    const struct {
        const char * name;
        std::vector<float> rand;
        float temperature;
    } cases[] = {
        {"u = 0: the most probable code", {0.0f, 0.0f, 0.0f}, 0.7f},
        {"u near 1: the least probable codes", {0.999f, 0.9999f, 0.995f}, 0.7f},
        {"spread draws, warm", {0.1f, 0.5f, 0.8f}, 1.3f},
        {"spread draws, cold", {0.3f, 0.6f, 0.9f}, 0.2f},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        gen_graph_run run(env().W.model());
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.temperature = c.temperature;
        p.cfg_scale = 1.5f;
        p.feats = &feats;
        std::map<std::string, std::vector<int32_t>> codes = {{"out_codes", {}}};
        auto out = run.run(p, {{"inp_feats", feats}, {"inp_rand", c.rand}}, {"out_feats", "gen_audio_out"},
                           {{"inp_code0", {99}}}, &codes);
        const ref_model::frame want =
            ref.depth({proj_ref::to_double(h0), proj_ref::to_double(h1)}, 99, 1.5, c.temperature, c.rand);
        EXPECT_EQ(codes["out_codes"], want.codes);
        EXPECT_LT(rel_diff(out["gen_audio_out"], want.next), 1e-4);
    }
}

TEST(Music3GenDepth, AnUnknownProcessAborts) {
    const abort_result r = run_expect_abort([] {
        gen_graph_run run(env().W.model());
        mtmd_encode_params p;
        // The process is a valid value that this generator does not handle, so the abort comes
        // from its own check, whose message is compared below.
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_MEL;
        run.run(p, {}, {});
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(is_fatal_report(r.err, "minimax_music3: unsupported gen process")) << r.err;
}

TEST(Music3GenCondition, ProjectedFramesPickedAtTheVaeRate) {
    const ref_model ref{env().W};
    const int64_t R = 5;
    const std::vector<float> feats = random_uniform((size_t) (E * R), -1.0f, 1.0f, 61);
    const int32_t n_out = music3_vae_frames((int32_t) R);
    std::vector<int32_t> idx((size_t) n_out);
    for (int32_t j = 0; j < n_out; ++j) {
        // Output frame j shows input row floor(j * R / n_out). With 5 rows and, say, 17 frames, j
        // = 4 gives row 1 and j = 16 gives row 4. The multiplication is done in 64 bits, so long
        // windows cannot overflow it.
        idx[(size_t) j] = std::min<int32_t>((int32_t) R - 1, (int32_t) ((int64_t) j * R / n_out));
    }
    gen_graph_run run(env().W.model());
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_FRAME_INDEX;
    p.feats = &feats;
    auto out = run.run(p, {{"inp_feats", feats}}, {"out_feats"}, {{"inp_idx", idx}});
    // kernel 3, same padding, time-major
    const vecd x = proj_ref::to_double(feats);
    const vecd wt = ref.w("a.gen.cond.proj.weight");   // [3, E, CC]
    const vecd bias = ref.w("a.gen.cond.proj.bias");
    vecd want;
    for (int32_t j = 0; j < n_out; ++j) {
        const int64_t t = idx[(size_t) j];
        for (int64_t o = 0; o < CC; ++o) {
            double s = bias[(size_t) o];
            for (int64_t k = 0; k < 3; ++k) {
                const int64_t tt = t + k - 1;
                // Neighbours outside the window count as zero and are skipped: for t = 0 the tap k
                // = 0 falls on row -1.
                if (tt < 0 || tt >= R) {
                    continue;
                }
                for (int64_t i = 0; i < E; ++i) {
                    // The kernel tap runs fastest, then the input channel, then the output
                    // channel. Tap k = 1 is the picked row itself.
                    s += wt[(size_t) ((o * E + i) * 3 + k)] * x[(size_t) (tt * E + i)];
                }
            }
            want.push_back(s);
        }
    }
    EXPECT_LT(rel_diff(out["out_feats"], want), 1e-5);
}

TEST(Music3GenFlow, StepsAtTwoTimesDifferOnlyInTheTimeToken) {
    const ref_model ref{env().W};
    const int64_t R = 6;
    // latent, zeros, then the condition in copy 0 and zeros in copy 1
    std::vector<float> x((size_t) (P * R * 2), 0.0f);
    const std::vector<float> lat = random_uniform((size_t) (128 * R), -1.0f, 1.0f, 71);
    const std::vector<float> cond = random_uniform((size_t) (CC * R), -1.0f, 1.0f, 72);
    // Both copies get the same latent, and only copy 0 gets the condition, from channel 256 on.
    // Channels 128 to 255 stay zero in both.
    for (int64_t c = 0; c < 2; ++c) {
        for (int64_t r = 0; r < R; ++r) {
            float * row = x.data() + (size_t) ((c * R + r) * P);
            std::copy(lat.begin() + r * 128, lat.begin() + (r + 1) * 128, row);
            if (c == 0) {
                std::copy(cond.begin() + r * CC, cond.begin() + (r + 1) * CC, row + 256);
            }
        }
    }
    std::vector<float> got[2];
    const float times[2] = {0.0f, 0.5f};
    for (int i = 0; i < 2; ++i) {
        gen_graph_run run(env().W.model());
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_FLOW_T;
        p.cfg_scale = 1.7f;
        p.feats = &x;
        auto out = run.run(p, {{"inp_feats", x}, {"inp_t", {times[i]}}}, {"out_feats"});
        // The two copies go in together but a single guided result of R rows comes out.
        EXPECT_EQ(run.ne("out_feats"), (std::vector<int64_t>{128, R, 1, 1}));
        got[i] = out["out_feats"];
        EXPECT_LT(rel_diff(got[i], ref.flow(proj_ref::to_double(x), R, times[i], 1.7)), 1e-4) << "t " << times[i];
    }
    // Each step already matches the reference; this also requires the two results to differ, so a
    // time input without effect would be noticed.
    double change = 0.0;
    for (size_t i = 0; i < got[0].size(); ++i) {
        change = std::max(change, (double) std::fabs(got[0][i] - got[1][i]));
    }
    EXPECT_GT(change, 1e-3);
}

TEST(Music3GenFlow, FlashAttentionKeepsTheStep) {
    const ref_model ref{env().W};
    const int64_t R = 4;
    // All channels of both copies are random here, including those the previous test leaves at
    // zero, and the tolerance is wider than the 1e-4 used without flash attention.
    std::vector<float> x = random_uniform((size_t) (P * R * 2), -1.0f, 1.0f, 73);
    mtmd_subctx_params sp;
    sp.flash_attn_type = 1;
    gen_graph_run run(env().W.model(), sp);
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_FLOW_T;
    p.cfg_scale = 1.7f;
    p.feats = &x;
    auto out = run.run(p, {{"inp_feats", x}, {"inp_t", {0.25f}}}, {"out_feats"});
    EXPECT_LT(rel_diff(out["out_feats"], ref.flow(proj_ref::to_double(x), R, 0.25, 1.7)), 5e-3);
}
