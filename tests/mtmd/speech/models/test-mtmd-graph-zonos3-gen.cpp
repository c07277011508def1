// The zonos3 generator's graphs computed on the CPU over a small file loaded by the projector loader,
// against a double-precision model written out here: the soft-capped codebook heads and the frame
// embedding, and the streaming codec decoder (semantic ConvNeXt blocks, residual codebooks with
// absent codes dropped, five transformer stages with pixel shuffles and windowed attention, the
// head blocks and the output projection). The reference decodes the whole stream at once, with
// zero history before the first frame; the graph runs in calls whose state the sub-context carries.
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "mtmd-log-lines.h"
#include "projector-encoder-reference.h"
#include "projector-stream-env.h"
#include "test-support.h"
#include "zonos3-gen-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

using namespace zonos3_gen_fixture;

const int64_t NE = 32;   // backbone width
const int64_t V = 6;     // logits per codebook (4098 in real files)

projector_file zonos3_gen_file(const std::function<void(projector_file &)> & edit = nullptr) {
    return make_file(NE, V, edit);
}

// ---- double-precision model ------------------------------------------------------------------

// Sequences are channel-major: element c of frame t at t x C + c.
struct ref_model {
    // Held by reference, so the model must not outlive the projector_weights it reads, which is
    // env.W in these tests.
    const projector_weights & W;

    vecd w(const std::string & n) const { return W.w(n); }
    // The weight is laid out [in, out] and x is a run of frames of `in` values each, so one call
    // maps a whole sequence and the frame count follows from x's size.
    vecd mm(const std::string & n, const vecd & x, int64_t in, int64_t out) const {
        return proj_ref::mul_mat(w(n), in, out, x);
    }
    // Normalises each frame over its c channels, then multiplies by the weight, then adds the
    // bias. The eps is passed in because it differs by place: 1e-6 in the convolution blocks and
    // the head norm, 1e-5 in the transformer layers.
    vecd norm(const vecd & x, const std::string & p, int64_t c, double eps) const {
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, c, eps), w(p + ".weight")),
                                  w(p + ".bias"));
    }
    // Takes its argument by value and changes the copy, so the caller's sequence stays intact for
    // a later residual sum.
    static vecd gelu(vecd x) {
        for (double & v : x) {
            v = proj_ref::gelu_erf(v);
        }
        return x;
    }

    // the causal block over the whole stream: the steps before the first are zeros
    vecd conv_block(const vecd & x, const std::string & p, int64_t C, int64_t K, int64_t F) const {
        const int64_t T = (int64_t) x.size() / C;
        const vecd k = w(p + ".dw.weight");   // [K, C]
        const vecd kb = w(p + ".dw.bias");
        vecd h((size_t) (C * T), 0.0);
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t c = 0; c < C; ++c) {
                double s = kb[(size_t) c];
                for (int64_t j = 0; j < K; ++j) {
                    // The last tap reads frame t itself and tap 0 reads K - 1 frames back, so no
                    // frame sees its future. With K = 7 and t = 2, taps 0 to 3 fall before the
                    // stream and tap 4 reads frame 0.
                    const int64_t src = t - (K - 1) + j;
                    // Leaving a tap out equals reading a zero there. A fresh generation state
                    // gives the graph the same result through its K - 1 carried steps.
                    if (src >= 0) {
                        // The kernel is stored [K, C], so channel c's taps lie together starting
                        // at c * K, while x is channel-major within a frame.
                        s += k[(size_t) (c * K + j)] * x[(size_t) (src * C + c)];
                    }
                }
                h[(size_t) (t * C + c)] = s;
            }
        }
        h = norm(h, p + ".norm", C, 1e-6);
        h = gelu(proj_ref::add_rows(mm(p + ".pw1.weight", h, C, F), w(p + ".pw1.bias")));
        h = proj_ref::add_rows(mm(p + ".pw2.weight", h, F, C), w(p + ".pw2.bias"));
        // The residual is the untouched input x, not the convolved or normalised sequence.
        return proj_ref::add(x, h);
    }

    // windowed causal attention over the whole stage: frame t sees frames t - W + 1 .. t
    vecd tfm_layer(const vecd & x, int s, int l, int64_t C, int64_t F) const {
        const int64_t T = (int64_t) x.size() / C;
        // Heads are a fixed 64 wide, so C has to be a multiple of 64: a width of 128 gives two
        // heads. The graph refuses 96, as WidthsThatDoNotChainFailTheCall shows.
        const int64_t H = C / 64;
        const int64_t Wn = k_windows[s];
        const vecd h = norm(x, layer(s, l, "norm1"), C, 1e-5);
        const vecd qkv = mm(layer(s, l, "qkv.weight"), h, C, 3 * C);
        vecd q((size_t) (C * T)), k((size_t) (C * T)), v((size_t) (C * T));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t c = 0; c < C; ++c) {
                // One projection yields all three parts. In a frame of 3 C values the query starts
                // at 0, the key at C and the value at 2 C.
                q[(size_t) (t * C + c)] = qkv[(size_t) (t * 3 * C + c)];
                k[(size_t) (t * C + c)] = qkv[(size_t) (t * 3 * C + C + c)];
                v[(size_t) (t * C + c)] = qkv[(size_t) (t * 3 * C + 2 * C + c)];
            }
        }
        std::vector<int32_t> pos((size_t) T);
        for (int64_t t = 0; t < T; ++t) {
            // Positions count from the first frame of the stream. The graph needs the carried
            // `pos` to give a later call's frames the same positions.
            pos[(size_t) t] = (int32_t) t;
        }
        // Queries and keys are rotated alike and the values are not, so a score depends on the
        // distance between two frames rather than on where they stand in the stream.
        q = proj_ref::rope(q, 64, H, T, pos, 64, proj_ref::ROPE_NORMAL, 10000.0, 1.0);
        k = proj_ref::rope(k, 64, H, T, pos, 64, proj_ref::ROPE_NORMAL, 10000.0, 1.0);
        vecd a((size_t) (C * T), 0.0);
        for (int64_t hd = 0; hd < H; ++hd) {
            for (int64_t t = 0; t < T; ++t) {
                // The window counts frame t itself, so a window of 150 reaches back 149 frames: t
                // = 149 still starts at 0 and t = 150 starts at 1. That is why the carried keys
                // and values hold the window minus one frames.
                const int64_t j0 = std::max<int64_t>(0, t - Wn + 1);
                std::vector<double> sc((size_t) (t - j0 + 1));
                double mx = -1e300;
                for (int64_t j = j0; j <= t; ++j) {
                    double d = 0.0;
                    for (int64_t e = 0; e < 64; ++e) {
                        d += q[(size_t) (t * C + hd * 64 + e)] * k[(size_t) (j * C + hd * 64 + e)];
                    }
                    // 0.125 is 1 / sqrt(64), the usual scaling for heads 64 wide.
                    sc[(size_t) (j - j0)] = 0.125 * d;
                    mx = std::max(mx, 0.125 * d);
                }
                double z = 0.0;
                for (double & e : sc) {
                    // With the largest score subtracted, the biggest exponential is 1, so the
                    // softmax cannot overflow and z is at least 1.
                    e = std::exp(e - mx);
                    z += e;
                }
                for (int64_t j = j0; j <= t; ++j) {
                    for (int64_t e = 0; e < 64; ++e) {
                        a[(size_t) (t * C + hd * 64 + e)] +=
                            sc[(size_t) (j - j0)] / z * v[(size_t) (j * C + hd * 64 + e)];
                    }
                }
            }
        }
        // The scale multiplies the projected output channel by channel, after the heads have been
        // mixed by `wo` and before the residual sum.
        a = proj_ref::mul_rows(mm(layer(s, l, "wo.weight"), a, C, C), w(layer(s, l, "attn_scale")));
        vecd y = proj_ref::add(x, a);
        // The feed-forward starts from y, which already holds the attention's result; feeding it x
        // would make the two branches parallel.
        vecd f = norm(y, layer(s, l, "norm2"), C, 1e-5);
        f = mm(layer(s, l, "ffn2.weight"), gelu(mm(layer(s, l, "ffn1.weight"), f, C, F)), F, C);
        return proj_ref::add(y, proj_ref::mul_rows(f, w(layer(s, l, "ffn_scale"))));
    }

    // codes frame-major, -1 absent (codebooks 1 .. 9)
    vecd latent(const std::vector<int32_t> & codes) const {
        const int64_t T = (int64_t) codes.size() / NB;
        const vecd table = w(wav("sem.table"));
        const vecd sb = w(wav("sem.bias"));
        vecd x((size_t) (CS * T));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t c = 0; c < CS; ++c) {
                // The semantic code indexes the table with no test for -1, so codebook 0 has to be
                // present in every frame. The bias is the same for all codes.
                x[(size_t) (t * CS + c)] = table[(size_t) (codes[(size_t) (t * NB)] * CS + c)] + sb[(size_t) c];
            }
        }
        // Only the semantic path has memory across frames. The residual codes are added after it,
        // so a change in one of them alters the latent of its own frame and no other.
        x = conv_block(x, wav("sem.0"), CS, KS, FS);
        vecd y = proj_ref::add_rows(mm(wav("sem.out.weight"), x, CS, D), w(wav("sem.out.bias")));
        const vecd rt = w(wav("res.table"));
        const vecd rb = w(wav("res.bias"));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t k = 1; k < NB; ++k) {
                const int32_t code = codes[(size_t) (t * NB + k)];
                if (code < 0) {
                    continue;
                }
                // The nine residual codebooks share one table, stacked BOOK rows apiece. With BOOK
                // = 4096, code 5 of codebook 3 is row 2 * 4096 + 5 = 8197.
                const size_t row = (size_t) ((k - 1) * BOOK + code);
                for (int64_t c = 0; c < D; ++c) {
                    // Each residual codebook has its own bias of D values, added along with the
                    // row. An absent code therefore drops both, and a graph that masked the row
                    // alone would differ here.
                    y[(size_t) (t * D + c)] += rt[row * (size_t) D + (size_t) c] + rb[(size_t) ((k - 1) * D + c)];
                }
            }
        }
        return y;
    }

    // Runs the latent through five stages, then the head block, norm and output projection. Four
    // of the stages end in a shuffle that doubles the frames, so one frame of codes becomes 2^4 =
    // 16 output frames of OUT values.
    vecd decode(const std::vector<int32_t> & codes) const {
        vecd y = latent(codes);
        int64_t C = D;
        for (int s = 0; s < 5; ++s) {
            const stage_desc & sd = k_stages[s];
            // C tracks the channel count of y through the loop. This projection takes whatever the
            // previous stage left to the width of the current one.
            vecd x = mm(stage(s, "in.weight"), y, C, sd.width);
            C = sd.width;
            for (int l = 0; l < (int) sd.layers; ++l) {
                x = tfm_layer(x, s, l, C, sd.ffn);
            }
            // A stage without an output projection has sd.out = 0 and passes its full width on.
            if (sd.out > 0) {
                x = mm(stage(s, "out.weight"), x, C, sd.out);
                C = sd.out;
            }
            // The last stage has no shuffle; a fifth doubling would give 32 output frames per
            // input frame.
            if (s < 4) {
                // out[c, 2 t + r] = x[2 c + r, t]
                const int64_t B = (int64_t) x.size() / C;
                vecd z(x.size());
                for (int64_t t = 0; t < B; ++t) {
                    for (int64_t c = 0; c < C / 2; ++c) {
                        for (int64_t r = 0; r < 2; ++r) {
                            // Neighbouring channels become neighbouring frames. With C = 4, a
                            // frame holding a, b, c, d turns into a frame a, c followed by a frame
                            // b, d.
                            z[(size_t) ((2 * t + r) * (C / 2) + c)] = x[(size_t) (t * C + 2 * c + r)];
                        }
                    }
                }
                x = z;
                // The halving needs an even width, otherwise the last channel would have no
                // partner. The graph rejects an odd one as a shuffle width.
                C /= 2;
            }
            y = x;
        }
        // The head block works at the final frame rate, so its kernel spans KH output frames, not
        // KH frames of codes.
        y = conv_block(y, wav("head.0"), CH, KH, FH);
        y = norm(y, wav("head.norm"), CH, 1e-6);
        return proj_ref::add_rows(mm(wav("head.out.weight"), y, CH, OUT), w(wav("head.out.bias")));
    }
};

// Frame-major codes: codebook 0 anywhere in 0 .. 4095, the others too unless the frame and codebook
// are in `absent`.
std::vector<int32_t> frame_codes(int64_t n_frames, uint64_t seed,
                                 const std::vector<std::pair<int64_t, int64_t>> & absent = {}) {
    // The upper bound stays just under BOOK, so cutting off the fraction below gives at most BOOK
    // - 1, the last valid row.
    const std::vector<float> u = random_uniform((size_t) (n_frames * NB), 0.0f, (float) BOOK - 0.001f, seed);
    std::vector<int32_t> c(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        c[i] = (int32_t) u[i];
    }
    for (const auto & a : absent) {
        // Overwritten after the draw, so the remaining codes are those the same seed gives with
        // nothing absent. Codebook 0 must not be listed, since the reference reads it without a
        // test.
        c[(size_t) (a.first * NB + a.second)] = -1;
    }
    return c;
}

// ---- the graphs on the CPU -------------------------------------------------------------------

struct zonos3_gen_env : projector_stream_env {
    explicit zonos3_gen_env(const std::function<void(projector_file &)> & edit = nullptr) :
        projector_stream_env(zonos3_gen_file(edit)) {}

    // One codec call through encode (of sc, or of `on` when given): the band rows; false when
    // encode fails.
    bool codec(const std::vector<int32_t> & codes, mtmd_subctx_gen_state & st, std::vector<float> & feats,
               mtmd_subctx * on = nullptr) {
        // A placeholder of one value to fill the request's image batch. The codec graph has no
        // inp_raw input and takes its data from `codes` and the state.
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = 1;
        batch.entries[0].size_y = 1;
        batch.entries[0].buf = {0.0f};
        mtmd_encode_params p;
        p.n_threads = 2;
        p.imgs = &batch;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
        p.codes = &codes;
        p.gen_state = &st;
        p.out_feats = &feats;
        return (on != nullptr ? on : sc.get())->encode(p);
    }
};

// Copies a carried state tensor back to host floats. The buffer is sized by elements and filled by
// bytes, so this suits F32 states only. An unknown name records a failure and returns an empty
// vector.
std::vector<float> gen_state_values(const mtmd_subctx_gen_state & st, const std::string & name) {
    for (const nabla_tensor * t : st.tensors) {
        if (nabla_get_name(t) == "gen_state_" + name) {
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            return v;
        }
    }
    ADD_FAILURE() << "no state " << name;
    return {};
}

// The names of the graph the factory builds for the request, its nodes' and inputs'; last gets the
// name of its last node.
std::vector<std::string> graph_names(mtmd_subctx & sc, const mtmd_encode_params & p, std::string & last) {
    mtmd_image_f32_batch batch;
    batch.entries.emplace_back();
    std::unique_ptr<mtmd_graph> g = mtmd_build_graph(sc, batch, &p);
    nabla_cgraph * gf = g->build();
    std::vector<std::string> names;
    for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
        // Names are copied into strings because the graph object is destroyed on return.
        names.push_back(nabla_get_name(nabla_graph_node(gf, i)));
    }
    // Taken before the inputs are appended below; afterwards the back of the list could be an
    // input's name.
    last = names.empty() ? "" : names.back();
    // Inputs are not among the graph's computed nodes, so they are looked up by name instead.
    for (const char * n : {"inp_raw", "inp_codes", "inp_keep"}) {
        if (nabla_graph_get_tensor(gf, n) != nullptr) {
            names.push_back(n);
        }
    }
    return names;
}

bool holds(const std::vector<std::string> & names, const std::string & n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// ---- heads -----------------------------------------------------------------------------------

TEST(Zonos3GenHeads, LogitsAreSoftCappedAndTheEmbeddingSumsTheFrameRows) {
    zonos3_gen_env env;
    const ref_model ref{env.W};
    gen_graph_run run(env.W.model());
    const std::vector<float> raw = random_uniform((size_t) NE, -2.0f, 2.0f, 5);
    // Ids are rows of one table shared by all codebooks, with codebook k starting at k * V. With V
    // = 6, the entry 2 * V + 5 is row 17, code 5 of codebook 2.
    const std::vector<int32_t> ids = {3,         V + 0,     2 * V + 5, 3 * V + 1, 4 * V + 2,
                                      5 * V + 4, 6 * V + 0, 7 * V + 3, 8 * V + 5, 9 * V + 1};
    mtmd_encode_params p;
    // A step with no codes in the request selects the graph that has both the heads and the
    // embedding, so one run yields both outputs.
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
    auto out = run.run(p, {{"inp_raw", raw}}, {"out_feats", "gen_embd"}, {{"inp_codes", ids}});
    EXPECT_EQ(run.ne("out_feats"), (std::vector<int64_t>{V, NB, 1, 1}));
    EXPECT_EQ(run.ne("gen_embd"), (std::vector<int64_t>{NE, 1, 1, 1}));

    // A single matrix holds the heads of all codebooks. Its NB * V outputs are codebook after
    // codebook, which the graph shows as [V, NB].
    const vecd z = ref.mm("a.gen.code.head.weight", proj_ref::to_double(raw), NE, NB * V);
    vecd want_logits(z.size());
    double raw_max = 0.0;
    for (size_t i = 0; i < z.size(); ++i) {
        // Nearly linear for small values and flat for large ones: 1.5 becomes about 1.495, while
        // 30 becomes about 14.46.
        want_logits[i] = 15.0 * std::tanh(z[i] / 15.0);
        raw_max = std::max(raw_max, std::fabs(z[i]));
    }
    EXPECT_GT(raw_max, 30.0);   // the cap is what keeps the logits in range
    const std::vector<float> & logits = out["out_feats"];
    ASSERT_EQ(logits.size(), want_logits.size());
    EXPECT_LT(proj_ref::max_abs_diff(logits, want_logits), 1e-4);
    for (const float v : logits) {
        // The bound is inclusive because tanh of a large input rounds to exactly 1 in single
        // precision, which gives exactly 15.
        EXPECT_LE(std::fabs(v), 15.0f);
    }

    const vecd table = ref.w("a.gen.code.out_embd.weight");
    vecd want_embd((size_t) NE, 0.0);
    for (const int32_t id : ids) {
        for (int64_t c = 0; c < NE; ++c) {
            // The frame embedding is the plain sum of the ten selected rows, with no averaging and
            // no separate bias.
            want_embd[(size_t) c] += table[(size_t) (id * NE + c)];
        }
    }
    EXPECT_LT(proj_ref::max_abs_diff(out["gen_embd"], want_embd), 1e-5);
}

TEST(Zonos3GenHeads, TheRequestPicksTheGraph) {
    zonos3_gen_env env;
    // Ten codes make one frame, as NB is 10, and twenty make two. The choice of graph depends on
    // the process and on whether codes are given.
    const std::vector<int32_t> ten(10, 1);
    const std::vector<int32_t> twenty(20, 1);
    const struct {
        const char * what;
        int32_t process;
        const std::vector<int32_t> * codes;
        bool heads, embd, codec;
    } cases[] = {
        {"step without codes: heads and embedding", MTMD_SUBCTX_GEN_PROCESS_STEP, nullptr, true, true, false},
        {"step with codes: the embedding alone", MTMD_SUBCTX_GEN_PROCESS_STEP, &ten, false, true, false},
        {"any other process: the step's graph", 0, nullptr, true, true, false},
        {"process 2: the codec", MTMD_SUBCTX_GEN_PROCESS_GEN_WAV, &twenty, false, false, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        mtmd_encode_params p;
        p.gen_process = c.process;
        p.codes = c.codes;
        std::string last;
        const std::vector<std::string> names = graph_names(*env.sc, p, last);
        EXPECT_EQ(holds(names, "inp_raw"), c.heads);
        // `out_feats` names the logits in a step and the decoded bands in the codec, so this name
        // alone does not tell the two graphs apart; `zac_latent` and `inp_keep` do.
        EXPECT_EQ(holds(names, "out_feats"), c.heads || c.codec);
        EXPECT_EQ(holds(names, "gen_embd"), c.embd);
        EXPECT_EQ(holds(names, "zac_latent"), c.codec);
        EXPECT_EQ(holds(names, "inp_keep"), c.codec);
        if (c.embd) {
            EXPECT_EQ(last, "gen_embd");   // the result the sub-context hands back
        }
    }
}

TEST(Zonos3GenHeads, EncodeWithoutCodesEmbedsCodeZeroOfEveryCodebook) {
    zonos3_gen_env env;
    const ref_model ref{env.W};
    const std::vector<float> raw = random_uniform((size_t) NE, -2.0f, 2.0f, 6);
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.emplace_back();
    batch.entries[0].size_x = 1;
    batch.entries[0].size_y = (int32_t) NE;
    batch.entries[0].buf = raw;
    std::vector<float> logits;
    std::vector<float> embd((size_t) NE, 0.0f);
    mtmd_encode_params p;
    p.n_threads = 2;
    p.imgs = &batch;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    ASSERT_TRUE(st != nullptr);
    p.gen_state = st.get();
    p.out_feats = &logits;
    p.out_embd = &embd;
    ASSERT_TRUE(env.sc->encode(p));
    EXPECT_EQ(logits.size(), (size_t) (NB * V));
    const vecd table = ref.w("a.gen.code.out_embd.weight");
    vecd want((size_t) NE, 0.0);
    for (int64_t k = 0; k < NB; ++k) {
        for (int64_t c = 0; c < NE; ++c) {
            // Code 0 of codebook k is row k * V, so codebook 3 reads row 18. Reading row 0 for all
            // ten would give ten times one row instead.
            want[(size_t) c] += table[(size_t) (k * V * NE + c)];
        }
    }
    EXPECT_LT(proj_ref::max_abs_diff(embd, want), 1e-5);
}

// ---- codec -----------------------------------------------------------------------------------

TEST(Zonos3GenCodec, TheLayoutFollowsTheFile) {
    zonos3_gen_env env;
    const std::vector<mtmd_state_slot> slots = mtmd_state_layout_zonos3_gen(env.W.model().hparams, env.W.model());
    // The carried lengths are one less than what they serve: kernel taps minus one for the
    // convolutions and window minus one for attention, so 149, 299 and 479 stand for windows of
    // 150, 300 and 480 frames. Stage 2 has no entries.
    const struct {
        const char * name;
        int64_t ne0, ne1;
    } want[] = {
        {"pos", 1, 1},          {"sem_conv_0", KS - 1, CS}, {"tfm_k_0_0", 128, 149},     {"tfm_v_0_0", 128, 149},
        {"tfm_k_1_0", 64, 299}, {"tfm_v_1_0", 64, 299},     {"tfm_k_3_0", 64, 479},      {"tfm_v_3_0", 64, 479},
        {"tfm_k_4_0", 64, 479}, {"tfm_v_4_0", 64, 479},     {"head_conv_0", KH - 1, CH},
    };
    // Checked before the loop, which uses the slot index to read `want` as well.
    ASSERT_EQ(slots.size(), sizeof(want) / sizeof(want[0]));
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(slots[i].name, want[i].name);
        EXPECT_EQ(slots[i].ne0, want[i].ne0);
        EXPECT_EQ(slots[i].ne1, want[i].ne1);
        EXPECT_FALSE(slots[i].tower);
    }
    // the sub-context's generation state holds the same slots
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    ASSERT_TRUE(st != nullptr);
    ASSERT_EQ(st->tensors.size(), slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        // The order has to match too, not just the set of names, since both lists are walked by
        // the same index.
        EXPECT_EQ(nabla_get_name(st->tensors[i]), "gen_state_" + slots[i].name);
    }
}

// Keys and values pass through half precision under flash attention.
struct attention_mode {
    const char * what;
    int32_t flash_attn_type;
    // Upper bound for the relative difference from the double-precision reference in this mode.
    double tol;
};
const attention_mode k_attention_modes[] = {{"flash attention", 1, 1e-3}, {"plain attention", 0, 2e-4}};

// The codes decoded on one fresh state in calls of the given frame counts, each call's size and
// the carried position checked as it returns; empty when a call fails.
std::vector<float> decode_in_calls(zonos3_gen_env & env, mtmd_subctx & sc, const std::vector<int32_t> & codes,
                                   const std::vector<int64_t> & frames) {
    std::unique_ptr<mtmd_subctx_gen_state> st = sc.gen_state_init(1);
    if (st == nullptr) {
        ADD_FAILURE() << "no generation state";
        return {};
    }
    std::vector<float> got;
    int64_t at = 0;
    for (const int64_t k : frames) {
        const std::vector<int32_t> part(codes.begin() + at * NB, codes.begin() + (at + k) * NB);
        std::vector<float> f;
        if (!env.codec(part, *st, f, &sc)) {
            ADD_FAILURE() << "the call at frame " << at << " failed";
            // An empty result makes the caller's size assertion stop the test, instead of
            // comparing a stream cut short.
            return {};
        }
        EXPECT_EQ(f.size(), (size_t) (OUT * 16 * k));
        got.insert(got.end(), f.begin(), f.end());
        at += k;
        // The position counts frames of codes, not output frames, and is stored as a float. Calls
        // of 1 and 33 frames leave it at 1 and then 34.
        EXPECT_EQ(gen_state_values(*st, "pos"), (std::vector<float>{(float) at}));
    }
    return got;
}

// 34 frames: 544 frames in the last stages, past their window of 480.
TEST(Zonos3GenCodec, CallsWithTheCarriedStateEqualOneCallAndTheReference) {
    zonos3_gen_env env;
    const ref_model ref{env.W};
    const int64_t n = 34;
    // The absent codes at frames 3 and 20 land in different calls under the uneven splits, so the
    // mask is tested on a carried state as well as on a fresh one.
    const std::vector<int32_t> codes = frame_codes(n, 7, {{3, 1}, {3, 9}, {20, 5}});
    const vecd want = ref.decode(codes);
    ASSERT_EQ(want.size(), (size_t) (OUT * 16 * n));
    struct split_case {
        const char * what;
        std::vector<int64_t> frames;   // per call
    };
    const split_case cases[] = {
        {"one call of 34", {34}},
        {"two calls of 17", {17, 17}},
        {"a frame, then the rest", {1, 33}},
        {"three uneven calls", {5, 20, 9}},
    };
    for (const attention_mode & m : k_attention_modes) {
        SCOPED_TRACE(m.what);
        mtmd_subctx_params sp;
        sp.flash_attn_type = m.flash_attn_type;
        // The attention mode is a parameter of the sub-context's construction, hence a new one per
        // mode over the same weights.
        mtmd_subctx sc(env.W.model(), env.backends, sp);
        std::vector<float> one;
        for (const split_case & c : cases) {
            SCOPED_TRACE(c.what);
            const std::vector<float> got = decode_in_calls(env, sc, codes, c.frames);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_LT(rel_diff(got, want), m.tol);
            // The first row, one call for the whole stream, becomes the baseline for the others,
            // so it has to stay first in `cases`.
            if (one.empty()) {
                one = got;
            } else {
                // Splits are held to each other more tightly than to the reference: rounding
                // common to all of them cancels here, and what remains comes from the carried
                // state.
                EXPECT_LT(rel_diff(got, proj_ref::to_double(one)), 1e-4);
            }
        }
    }
    EXPECT_GT(max_magnitude(want), 0.5);
}

// 160 frames: past the window of every stage (150 frames at the input rate in stage 0), so each
// carried history is taken from the window of the call before it many times over, in calls both
// shorter and longer than the histories' own frames.
TEST(Zonos3GenCodec, AStreamPastEveryWindowEqualsTheReference) {
    zonos3_gen_env env;
    const ref_model ref{env.W};
    const int64_t n = 160;
    const std::vector<int32_t> codes = frame_codes(n, 11, {{40, 2}, {151, 7}});
    const vecd want = ref.decode(codes);
    // Each split must add up to n: 7 + 16 + 1 + 33 + 64 + 39 = 160. In the last stage the 64-frame
    // call brings 1024 frames, more than the 479 carried ones, and the 1-frame call brings 16.
    const struct {
        const char * what;
        std::vector<int64_t> frames;
    } splits[] = {
        {"uneven calls", {7, 16, 1, 33, 64, 39}},
        {"twenty calls of 8", std::vector<int64_t>(20, 8)},
    };
    for (const attention_mode & m : k_attention_modes) {
        SCOPED_TRACE(m.what);
        mtmd_subctx_params sp;
        sp.flash_attn_type = m.flash_attn_type;
        mtmd_subctx sc(env.W.model(), env.backends, sp);
        for (const auto & split : splits) {
            SCOPED_TRACE(split.what);
            const std::vector<float> got = decode_in_calls(env, sc, codes, split.frames);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_LT(rel_diff(got, want), m.tol);
            // the last call's frames alone, against the same frames of the reference
            const size_t tail = (size_t) (OUT * 16 * split.frames.back());
            const std::vector<float> last(got.end() - (std::ptrdiff_t) tail, got.end());
            EXPECT_LT(rel_diff(last, vecd(want.end() - (std::ptrdiff_t) tail, want.end())), m.tol);
        }
    }
}

// The latent as its own output, beside the decoder's.
class latent_probe : public mtmd_graph_zonos3_gen {
public:
    using mtmd_graph_zonos3_gen::mtmd_graph_zonos3_gen;
    nabla_cgraph * build() override {
        // Builds the complete codec graph first; the latent is then found by name inside it and
        // exposed as an additional output.
        build_codec();
        nabla_tensor * t = nabla_graph_get_tensor(gf, "zac_latent");
        nabla_set_output(t);
        nabla_graph_expand(gf, t);
        return gf;
    }
};

TEST(Zonos3GenCodec, AnAbsentCodeDropsItsCodebookForThatFrameOnly) {
    zonos3_gen_env env;
    const ref_model ref{env.W};
    // The maker is registered for the projector type, not for this env, so it stays in force for
    // any graph of that type until it is withdrawn at the end of the test.
    mtmd_graph_set_test_maker(
        PROJECTOR_TYPE_ZONOS3_GEN, [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
            return std::unique_ptr<mtmd_graph>(new latent_probe(ctx, img, a.gen_process, a.prefill, a.n_frames));
        });
    const int64_t n = 4;
    const std::vector<int32_t> full = frame_codes(n, 9);
    const struct {
        const char * what;
        std::vector<std::pair<int64_t, int64_t>> absent;   // (frame, codebook)
    } cases[] = {
        {"codebook 1 of frame 0", {{0, 1}}},
        {"codebook 9 of frame 3", {{3, 9}}},
        {"codebooks 2 and 5 of frame 1, codebook 2 of frame 2", {{1, 2}, {1, 5}, {2, 2}}},
    };
    const vecd rt = ref.w(wav("res.table"));
    const vecd rb = ref.w(wav("res.bias"));
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> codes = full;
        for (const auto & a : c.absent) {
            codes[(size_t) (a.first * NB + a.second)] = -1;
        }
        // the inputs as the sub-context writes them: codebook-major, an absent code at its book's row 0
        std::vector<int32_t> ids((size_t) (NB * n));
        // The mask covers the residual codebooks only, hence NB - 1 rows of n frames. An entry of
        // 1 keeps a contribution and 0 removes it.
        std::vector<float> keep((size_t) ((NB - 1) * n), 1.0f);
        for (int64_t t = 0; t < n; ++t) {
            for (int64_t k = 0; k < NB; ++k) {
                const int32_t code = codes[(size_t) (t * NB + k)];
                if (code < 0 && k > 0) {
                    keep[(size_t) ((k - 1) * n + t)] = 0.0f;
                }
                // Codebook 0 has its own table and takes no offset, and residual codes are offset
                // by their book. An absent code in codebook 2 becomes row 4096, a valid row whose
                // contribution the zero in `keep` cancels.
                ids[(size_t) (k * n + t)] = k == 0 ? code : std::max(code, 0) + (int32_t) ((k - 1) * BOOK);
            }
        }
        std::map<std::string, std::vector<float>> in = {{"inp_keep", keep}};
        for (const mtmd_state_slot & s : mtmd_state_layout_zonos3_gen(env.W.model().hparams, env.W.model())) {
            // Running the graph directly means supplying the states as inputs. All zeros is the
            // start of a stream, matching the reference's empty history.
            in["state_in_" + s.name] = std::vector<float>((size_t) (s.ne0 * s.ne1), 0.0f);
        }
        gen_graph_run run(env.W.model());
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
        p.codes = &codes;
        auto out = run.run(p, in, {"zac_latent"}, {{"inp_codes", ids}});
        const std::vector<float> & got = out["zac_latent"];
        ASSERT_EQ(got.size(), (size_t) (D * n));
        const vecd want = ref.latent(codes);
        EXPECT_LT(rel_diff(got, want), 1e-5);
        // against the complete frames: only the absent entries' rows are missing
        vecd diff = ref.latent(full);
        for (size_t i = 0; i < diff.size(); ++i) {
            diff[i] -= got[i];
        }
        vecd dropped((size_t) (D * n), 0.0);
        for (const auto & a : c.absent) {
            // The row comes from `full`, as `codes` holds -1 at this place.
            const size_t row = (size_t) ((a.second - 1) * BOOK + full[(size_t) (a.first * NB + a.second)]);
            for (int64_t d = 0; d < D; ++d) {
                // Accumulates because a frame may lose several codebooks: in the third case frame
                // 1 lacks both 2 and 5. Frames with nothing absent stay at 0, so the check below
                // also shows that they did not change.
                dropped[(size_t) (a.first * D + d)] +=
                    rt[row * (size_t) D + (size_t) d] + rb[(size_t) ((a.second - 1) * D + d)];
            }
        }
        for (size_t i = 0; i < diff.size(); ++i) {
            EXPECT_NEAR(diff[i], dropped[i], 1e-4) << "frame " << i / D;
        }
    }
    // Withdraws the probe so that later tests build the ordinary graph for this projector type.
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_ZONOS3_GEN, nullptr);
}

// Files whose widths do not chain fail the call with the reason instead of stopping the process.
TEST(Zonos3GenCodec, WidthsThatDoNotChainFailTheCall) {
    const struct {
        const char * what;
        std::function<void(projector_file &)> edit;
        const char * reason;
    } cases[] = {
        {"a stage 96 wide",
         [](projector_file & f) {
             f.add_tensor(stage(1, "in.weight"), NABLA_TYPE_F32, {32, 96});
             // The joint projection follows the new width, 3 * 96 = 288, so the stage agrees with
             // itself and the only rule broken is that a width divides into heads of 64.
             f.add_tensor(layer(1, 0, "qkv.weight"), NABLA_TYPE_F32, {96, 288});
         },
         "stage 1 width"},
        {"an odd width before a shuffle",
         [](projector_file & f) {
             f.add_tensor(stage(2, "out.weight"), NABLA_TYPE_F32, {64, 63});
         },
         "stage 2 shuffle width"},
        {"a stage reading another width",
         [](projector_file & f) {
             // The input width of 48 differs from what stage 2 hands on after its shuffle, while
             // the stage's own width of 64 remains valid.
             f.add_tensor(stage(3, "in.weight"), NABLA_TYPE_F32, {48, 64});
         },
         "stage 3 input width"},
        {"an attention scale of another width",
         [](projector_file & f) { f.add_tensor(layer(4, 0, "attn_scale"), NABLA_TYPE_F32, {32}); },
         "stage 4 layer 0 vectors"},
        {"a head bias of another width",
         [](projector_file & f) { f.add_tensor(wav("head.0.pw2.bias"), NABLA_TYPE_F32, {CH + 1}); },
         "head_conv_0 vectors"},
        {"a residual table of one codebook",
         [](projector_file & f) {
             // Rows for one book only, where the nine residual codebooks need 9 * BOOK; ids of
             // codebooks 2 to 9 would point past the end.
             f.add_tensor(wav("res.table"), NABLA_TYPE_F32, {D, BOOK});
         },
         "residual codebook rows"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        zonos3_gen_env env(c.edit);
        std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
        // Loading the file and creating the state both succeed for these shapes. The layout is
        // refused later, when the codec graph is built for the call.
        ASSERT_TRUE(st != nullptr);
        std::vector<float> f;
        mtmd_log_lines log;
        EXPECT_FALSE(env.codec(frame_codes(2, 3), *st, f));
        EXPECT_TRUE(log.has(std::string("encode: zonos3: unexpected codec decoder layout: ") + c.reason + "\n",
                            NABLA_LOG_LEVEL_ERROR));
    }
}

TEST(Zonos3GenCodec, HalfPrecisionConvolutionTapsAreRead) {
    // Both depthwise kernels are replaced, the semantic block's and the head's; the other tensors
    // keep the type the fixture gives them.
    zonos3_gen_env env([](projector_file & f) {
        f.add_tensor(wav("sem.0.dw.weight"), NABLA_TYPE_F16, {KS, CS});
        f.add_tensor(wav("head.0.dw.weight"), NABLA_TYPE_F16, {KH, CH});
    });
    const ref_model ref{env.W};
    const std::vector<int32_t> codes = frame_codes(4, 13);
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    ASSERT_TRUE(st != nullptr);
    std::vector<float> f;
    ASSERT_TRUE(env.codec(codes, *st, f));
    EXPECT_LT(rel_diff(f, ref.decode(codes)), 1e-3);
}

TEST(Zonos3GenCodec, LessThanAFrameOfCodesFailsTheCall) {
    zonos3_gen_env env;
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    ASSERT_TRUE(st != nullptr);
    // Half a frame, since a frame takes NB = 10 codes.
    const std::vector<int32_t> codes = {1, 2, 3, 4, 5};
    std::vector<float> f;
    mtmd_log_lines log;
    EXPECT_FALSE(env.codec(codes, *st, f));
    EXPECT_TRUE(log.has("encode: zonos3: the codec decoder needs a whole frame of codes\n", NABLA_LOG_LEVEL_ERROR));
    // The refused call must not advance the stream, so the same state can still be used from frame
    // 0.
    EXPECT_EQ(gen_state_values(*st, "pos"), (std::vector<float>{0.0f}));
}

}   // namespace
