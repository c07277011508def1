// The mimi codec blocks against a float64 model written out here: the causal convolution's padding
// table and its streaming form, transposed convolutions with their carried overlap, the windowed
// streaming transformer, the SEANet encoder streamed in two chunks, the whole-clip mimi encoder
// under both transformer settings, the streaming mimi decoder fed in chunks against one call, and
// the nearest-code and split residual quantizer searches; the failures of missing slots and of the
// builder's own build.
#include "abort-capture.h"
#include "gen-graph-run.h"
#include "mimi-fixture.h"
#include "mimi-reference.h"
#include "mtmd-quiet-log.h"
#include "projector-encoder-reference.h"
#include "speech/models/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so it must not be deleted here.
const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

using namespace tarn_test::mimi_ref;

// ---- graphs --------------------------------------------------------------------------------------

constexpr projector_type k_type = PROJECTOR_TYPE_POCKETTTS_SPKENC;

// A test graph: body builds it and returns the result named "out" (or null when it outputs its own).
using body_fn = std::function<nabla_tensor *(mtmd_graph &)>;

// Lets a test describe a graph as a function: build hands the graph itself to the body, then turns
// the returned tensor into the output "out".
class probe_graph : public mtmd_graph {
public:
    probe_graph(mtmd_subctx & ctx, const mtmd_image_f32 & img, body_fn body) :
        mtmd_graph(ctx, img), body_(std::move(body)) {}
    nabla_cgraph * build() override {
        nabla_tensor * y = body_(*this);
        if (y != nullptr) {
            // The copy gives the result contiguous storage of its own, so a view or a permuted
            // tensor can be read back plainly, and naming it "out" cannot rename a tensor the body
            // has already named.
            y = nabla_cont(ctx0, y);
            nabla_set_name(y, "out");
            nabla_set_output(y);
            nabla_graph_expand(gf, y);
        }
        return gf;
    }

private:
    body_fn body_;
};

// The tensor is found by this name when the run fills it, so the name has to match a key of the
// input map.
nabla_tensor * input(mtmd_graph & g, const char * name, int64_t ne0, int64_t ne1) {
    nabla_tensor * t = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, ne0, ne1);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// For bodies with several results: it also expands the graph, since a body that returns null gets
// no expansion from build.
void output(mtmd_graph & g, nabla_tensor * t, const std::string & name) {
    nabla_set_name(t, name.c_str());
    nabla_set_output(t);
    nabla_graph_expand(g.gf, t);
}

// One build and computation of body over the model.
struct probe_result {
    // Float outputs and integer outputs are kept apart; ne stays empty when "out" was not
    // requested.
    std::map<std::string, std::vector<float>> f;
    std::map<std::string, std::vector<int32_t>> i;
    std::vector<int64_t> ne;   // of "out"
};

probe_result run_probe(mtmd_model & model, const body_fn & body, const std::map<std::string, std::vector<float>> & in,
                       std::vector<std::string> outs = {"out"},
                       const std::map<std::string, std::vector<int32_t>> & ids = {},
                       const std::vector<std::string> & int_outs = {}, int32_t flash_attn_type = -1) {
    // The maker is registered per projector type and stays in force until it is replaced, so both
    // ways out of this function reset it. The body is captured by copy so that the maker does not
    // depend on the argument's lifetime.
    mtmd_graph_set_test_maker(k_type, [body](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
        return std::unique_ptr<mtmd_graph>(new probe_graph(ctx, img, body));
    });
    probe_result r;
    for (const std::string & n : int_outs) {
        // Creates an empty entry per name. The keys tell the run which integer outputs to fetch,
        // and the run fills them.
        r.i[n];
    }
    try {
        mtmd_subctx_params sp;
        sp.flash_attn_type = flash_attn_type;
        gen_graph_run run(model, sp);
        mtmd_encode_params p;
        r.f = run.run(p, in, outs, ids, int_outs.empty() ? nullptr : &r.i);
        if (std::find(outs.begin(), outs.end(), "out") != outs.end() && r.f.count("out") != 0) {
            r.ne = run.ne("out");
        }
    } catch (...) {
        // Some tests expect the build to throw. Without this reset their body would stay
        // registered and be used by later graphs of the same type.
        mtmd_graph_set_test_maker(k_type, {});
        throw;
    }
    mtmd_graph_set_test_maker(k_type, {});
    return r;
}

// A stream of calls: each gets the previous call's state outputs as its state inputs (zeros first).
class stream_run {
public:
    // Keeps a reference to the model, which has to outlive the stream, and starts every slot at
    // zero with ne0 * ne1 values.
    stream_run(mtmd_model & model, std::vector<mtmd_state_slot> layout, int32_t flash_attn_type = -1) :
        model_(model), layout_(std::move(layout)), flash_(flash_attn_type) {
        for (const mtmd_state_slot & s : layout_) {
            state_[s.name] = std::vector<float>((size_t) (s.ne0 * s.ne1), 0.0f);
        }
    }
    // The layout given to the constructor must match what the body builds: each slot is fed as
    // "state_in_" and fetched as "state_out_" plus its name. The inputs are taken by value because
    // the state is added to them.
    std::vector<float> step(const body_fn & body, std::map<std::string, std::vector<float>> in) {
        std::vector<std::string> outs = {"out"};
        for (const mtmd_state_slot & s : layout_) {
            in["state_in_" + s.name] = state_[s.name];
            outs.push_back("state_out_" + s.name);
        }
        probe_result r = run_probe(model_, body, in, outs, {}, {}, flash_);
        for (const mtmd_state_slot & s : layout_) {
            // The state is replaced only after the run has returned, so a step that throws leaves
            // the stream where it was.
            state_[s.name] = r.f["state_out_" + s.name];
        }
        return r.f["out"];
    }
    const std::vector<float> & state(const std::string & name) const { return state_.at(name); }

private:
    mtmd_model & model_;
    std::vector<mtmd_state_slot> layout_;
    std::map<std::string, std::vector<float>> state_;
    int32_t flash_;
};

vecd as_double(const std::vector<float> & v) { return vecd(v.begin(), v.end()); }

// Plain concatenation is right for data whose innermost axis is not time, or for a single channel;
// time-major chunks with several channels need time_join.
std::vector<float> join(const std::vector<std::vector<float>> & parts) {
    std::vector<float> all;
    for (const auto & p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Frames [from, from + n) of a time-major (T, C) buffer, time-major.
std::vector<float> time_slice(const std::vector<float> & x, int64_t T, int64_t C, int64_t from, int64_t n) {
    std::vector<float> y((size_t) (n * C));
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < n; ++t) {
            // Source and result have different channel strides, T and n. With T = 5, from = 3 and
            // n = 2, the first value of channel 1 moves from index 3 + 5 = 8 to index 2.
            y[(size_t) (t + n * c)] = x[(size_t) (from + t + T * c)];
        }
    }
    return y;
}

// Time-major chunks (len_j, C) joined along time.
std::vector<float> time_join(const std::vector<std::vector<float>> & parts, int64_t C) {
    // The total length has to be known first, because it is the channel stride of the result. For
    // chunks of 3 and 2 frames, channel 1 of the second chunk starts at 3 + 5 * 1 = 8.
    int64_t T = 0;
    for (const auto & p : parts) {
        T += (int64_t) p.size() / C;
    }
    std::vector<float> y((size_t) (T * C));
    int64_t at = 0;
    for (const auto & p : parts) {
        const int64_t n = (int64_t) p.size() / C;
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t t = 0; t < n; ++t) {
                y[(size_t) (at + t + T * c)] = p[(size_t) (t + n * c)];
            }
        }
        at += n;
    }
    return y;
}

// A model holding d's codec.
struct codec_env {
    // The members are initialised in the order of their declaration, and h is built from m and d,
    // so it must stay last. The weights are not uploaded here: a test calls upload once its
    // tensors are added.
    explicit codec_env(const mimi_dims & dims) : d(dims), m(k_type, mimi_tensor_count(dims) + 8), h(mimi_add(m, d)) {}
    mimi_dims d;
    gen_graph_model m;
    mimi_host h;
};

}   // namespace

// ---- causal convolution -------------------------------------------------------------------------

TEST(MimiConv, WholeClipPaddingFollowsTheTable) {
    struct pad_case {
        const char * what;
        int64_t k, stride, dilation, T;
        bool replicate, replicate_right;
        int64_t left;    // frames in front: copies of frame 0 when replicate, else zeros
        int64_t right;   // frames after: copies of the last frame when replicate_right, else zeros
        int64_t frames;
    };
    // The numbers follow one pattern. Left is dilation * (k - 1) + 1 - stride, right fills T up to
    // a multiple of the stride, and frames is T / stride rounded up. For k = 6, stride 3 and T = 7
    // that is 3 in front, 2 after and (3 + 7 + 2 - 6) / 3 + 1 = 3 frames.
    const pad_case cases[] = {
        {"stride 1 kernel 7: six zeros in front, none after", 7, 1, 1, 5, false, false, 6, 0, 5},
        {"stride 2 kernel 4, five frames: frame 0 twice, one zero after", 4, 2, 1, 5, true, false, 2, 1, 3},
        {"the same with the last frame repeated on the right", 4, 2, 1, 5, true, true, 2, 1, 3},
        {"stride 2 kernel 4 with zeros on both sides", 4, 2, 1, 5, false, true, 2, 1, 3},
        {"an even length needs no right padding", 4, 2, 1, 6, true, true, 2, 0, 3},
        {"dilation 3 kernel 3", 3, 1, 3, 4, false, false, 6, 0, 4},
        {"stride 3 kernel 6, seven frames", 6, 3, 1, 7, true, true, 3, 2, 3},
        {"a clip shorter than its stride gives one frame", 8, 4, 1, 2, true, true, 4, 2, 1},
        {"kernel 1 pads nothing", 1, 1, 1, 4, true, true, 0, 0, 4},
    };
    for (const pad_case & c : cases) {
        // Both convolution paths have to produce the same padding, so every row runs through each.
        for (const bool im2col : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (im2col ? ", im2col" : ", library convolution"));
            gen_graph_model m(k_type, 4);
            mimi_host h;
            const int64_t ci = 3, co = 2;
            h.v["c.weight"] = seeded_uniform((size_t) (c.k * ci * co), 3, 0.5f);
            h.ne["c.weight"] = {c.k, ci, co};
            h.v["c.bias"] = seeded_uniform((size_t) co, 4, 0.3f);
            h.ne["c.bias"] = {co};
            m.add("c.weight", h.ne["c.weight"], h.v["c.weight"]);
            m.add("c.bias", {co}, h.v["c.bias"]);
            m.upload();
            const std::vector<float> x = seeded_uniform((size_t) (c.T * ci), 5, 1.0f, 0.5f);
            const body_fn body = [&](mtmd_graph & g) {
                mtmd_graph_pockettts_seanet sn(g);
                sn.use_im2col = im2col;
                sn.replicate_right = c.replicate_right;
                return sn.conv1d_stream(input(g, "inp_x", c.T, ci), g.model.named_tensors.at("c.weight"),
                                        g.model.named_tensors.at("c.bias"), (int) c.stride, (int) c.dilation,
                                        c.replicate, "");
            };
            const probe_result r = run_probe(m.model, body, {{"inp_x", x}});
            ASSERT_EQ(r.ne, (std::vector<int64_t>{c.frames, co, 1, 1}));
            // The last frame is repeated only when both flags are set: replicate_right without
            // replicate still pads with zeros, as the fourth case checks. The padding is applied
            // here by hand, so the reference convolution runs without any of its own.
            const seq padded =
                pad(from_floats(x, c.T, ci), c.left, c.replicate, c.right, c.replicate && c.replicate_right);
            const seq want = reference(h).conv(padded, "c", (int) c.stride, (int) c.dilation);
            ASSERT_EQ(want.T, c.frames);
            // The bound depends on the path: the library convolution is allowed a larger error
            // than im2col.
            EXPECT_LT(rel_err(r.f.at("out"), want.v), im2col ? 1e-5 : 2e-3);
        }
    }
}

TEST(MimiConv, StreamingTakesItsLeftContextFromTheSlot) {
    // stride 2 kernel 4: two frames of context; seven frames give floor(7 / 2) = 3 and no right padding
    const int64_t k = 4, s = 2, T = 7, ci = 3, co = 2, P = 2;
    gen_graph_model m(k_type, 4);
    mimi_host h;
    h.v["c.weight"] = seeded_uniform((size_t) (k * ci * co), 7, 0.5f);
    h.ne["c.weight"] = {k, ci, co};
    h.v["c.bias"] = seeded_uniform((size_t) co, 8, 0.3f);
    m.add("c.weight", h.ne["c.weight"], h.v["c.weight"]);
    m.add("c.bias", {co}, h.v["c.bias"]);
    m.upload();
    const std::vector<float> x = seeded_uniform((size_t) (T * ci), 9, 1.0f);
    const std::vector<float> st = seeded_uniform((size_t) (P * ci), 10, 1.0f);
    mtmd_state_slot slot;
    slot.name = "c";
    // A slot is time-major like the convolution's input: ne0 counts the context frames and ne1 the
    // input channels.
    slot.ne0 = P;
    slot.ne1 = ci;
    const body_fn body = [&](mtmd_graph & g) {
        mtmd_graph_pockettts_seanet sn(g);
        // The inputs must exist before the convolution looks up its slot by name, and the outputs
        // can be built only after it has recorded the new value in state_out.
        sn.build_state_inputs({slot});
        nabla_tensor * y = sn.conv1d_stream(input(g, "inp_x", T, ci), g.model.named_tensors.at("c.weight"),
                                            g.model.named_tensors.at("c.bias"), (int) s, 1, true, "c");
        EXPECT_EQ(sn.state_out.size(), 1u);
        sn.build_state_outputs(g.gf);
        return y;
    };
    const probe_result r = run_probe(m.model, body, {{"inp_x", x}, {"state_in_c", st}}, {"out", "state_out_c"});
    ASSERT_EQ(r.ne, (std::vector<int64_t>{3, co, 1, 1}));
    // the slot's frames, then the chunk; the replicate flag has no say while streaming
    seq joined = zeros(P + T, ci);
    for (int64_t c = 0; c < ci; ++c) {
        for (int64_t t = 0; t < P; ++t) {
            joined.at(t, c) = st[(size_t) (t + P * c)];
        }
        for (int64_t t = 0; t < T; ++t) {
            joined.at(P + t, c) = x[(size_t) (t + T * c)];
        }
    }
    EXPECT_LT(rel_err(r.f.at("out"), reference(h).conv(joined, "c", (int) s, 1).v), 2e-3);
    // The new context is the chunk's last two frames, 5 and 6. They are copied without arithmetic,
    // so exact equality is expected.
    EXPECT_EQ(r.f.at("state_out_c"), time_slice(x, T, ci, T - P, P));
}

TEST(MimiConv, KernelOneUsesNoSlotAndAMissingSlotThrows) {
    gen_graph_model m(k_type, 4);
    m.add("k1.weight", {1, 3, 2}, seeded_uniform(6, 1, 0.5f));
    m.add("k3.weight", {3, 3, 2}, seeded_uniform(18, 2, 0.5f));
    m.upload();
    const std::vector<float> x = seeded_uniform(12, 3, 1.0f);
    // The slot name is given although no state inputs were built. A kernel of 1 needs no left
    // context, so the name is not looked up and no state output is recorded.
    const body_fn k1 = [&](mtmd_graph & g) {
        mtmd_graph_pockettts_seanet sn(g);
        nabla_tensor * y = sn.conv1d_stream(input(g, "inp_x", 4, 3), g.model.named_tensors.at("k1.weight"), nullptr, 1,
                                            1, false, "named");
        EXPECT_TRUE(sn.state_out.empty());
        return y;
    };
    const probe_result r = run_probe(m.model, k1, {{"inp_x", x}});
    EXPECT_EQ(r.ne, (std::vector<int64_t>{4, 2, 1, 1}));
    const body_fn k3 = [&](mtmd_graph & g) {
        mtmd_graph_pockettts_seanet sn(g);
        return sn.conv1d_stream(input(g, "inp_x", 4, 3), g.model.named_tensors.at("k3.weight"), nullptr, 1, 1, false,
                                "named");
    };
    try {
        // The lookup fails while the graph is being built; run_probe clears the test maker and
        // passes the exception on.
        run_probe(m.model, k3, {{"inp_x", x}});
        ADD_FAILURE() << "a missing slot was not refused";
    } catch (const std::out_of_range & e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

// ---- transposed convolution ---------------------------------------------------------------------

TEST(MimiConvTr, ChunksCarryTheOverlapAndEqualTheReference) {
    struct tr_case {
        const char * what;
        std::vector<int64_t> ne;   // weight
        int stride;
    };
    const tr_case cases[] = {
        {"general, kernel 4 stride 2", {4, 2, 3}, 2},
        {"general, kernel 6 stride 3", {6, 3, 2}, 3},
        {"depthwise, kernel 4 stride 2", {4, 1, 3}, 2},
        {"kernel equal to the stride: no overlap, no slot", {3, 2, 3}, 3},
    };
    for (const tr_case & c : cases) {
        SCOPED_TRACE(c.what);
        // A weight whose second dimension is 1 is treated as depthwise, so the output has as many
        // channels as the input; otherwise ne[1] is the output channel count.
        const bool dw = c.ne[1] == 1;
        const int64_t ci = c.ne[2], co = dw ? c.ne[2] : c.ne[1];
        // Neighbouring input frames overlap by kernel minus stride output samples. Five frames
        // with kernel 4 and stride 2 span 4 * 2 + 4 = 12 samples, of which 10 are returned and 2
        // are the overlap.
        const int64_t overlap = c.ne[0] - c.stride;
        gen_graph_model m(k_type, 4);
        mimi_host h;
        h.v["u.weight"] = seeded_uniform((size_t) (c.ne[0] * c.ne[1] * c.ne[2]), 11, 0.6f);
        h.ne["u.weight"] = c.ne;
        h.v["u.bias"] = seeded_uniform((size_t) co, 12, 0.3f);
        m.add("u.weight", c.ne, h.v["u.weight"]);
        m.add("u.bias", {co}, h.v["u.bias"]);
        m.upload();
        const int64_t T = 5;
        const std::vector<float> x = seeded_uniform((size_t) (T * ci), 13, 1.0f);
        const seq want = reference(h).convtr(from_floats(x, T, ci), "u", c.stride);
        std::vector<mtmd_state_slot> layout;
        // Without an overlap there is nothing to carry: the layout stays empty, and the body then
        // checks that naming a slot records no state.
        if (overlap > 0) {
            mtmd_state_slot s;
            s.name = "u";
            s.ne0 = overlap;
            s.ne1 = co;
            layout.push_back(s);
        }
        const auto body_of = [&](int64_t n, bool stream) -> body_fn {
            // The frame count and the flag are captured by value because the returned function
            // outlives this call's parameters; the rest refers to variables of the loop body,
            // which live longer.
            return [&, n, stream](mtmd_graph & g) {
                mtmd_graph_pockettts_seanet sn(g);
                if (stream) {
                    sn.build_state_inputs(layout);
                }
                nabla_tensor * y = sn.convtr1d_stream(input(g, "inp_x", n, ci), g.model.named_tensors.at("u.weight"),
                                                      g.model.named_tensors.at("u.bias"), c.stride, stream ? "u" : "");
                EXPECT_EQ(sn.state_out.size(), stream ? layout.size() : 0u);
                sn.build_state_outputs(g.gf);
                return y;
            };
        };
        // whole: the tail past T s is dropped
        const probe_result whole = run_probe(m.model, body_of(T, false), {{"inp_x", x}});
        ASSERT_EQ(whole.ne, (std::vector<int64_t>{T * c.stride, co, 1, 1}));
        EXPECT_LT(rel_err(whole.f.at("out"), want.v), 1e-5);
        // streamed as 3 + 2 frames
        stream_run sr(m.model, layout);
        const std::vector<float> a = sr.step(body_of(3, true), {{"inp_x", time_slice(x, T, ci, 0, 3)}});
        // The second chunk must add the overlap left by the first. The bias is not zero, so
        // counting it twice in the overlapping samples would show up here.
        const std::vector<float> b = sr.step(body_of(2, true), {{"inp_x", time_slice(x, T, ci, 3, 2)}});
        EXPECT_LT(rel_err(time_join({a, b}, co), want.v), 1e-5);
    }
}

// ---- the streaming transformer ------------------------------------------------------------------

TEST(MimiTransformer, StreamedChunksSeeTheirWindowOnly) {
    // a window of 4 frames: the first chunk sees only itself, causally; later queries exactly 4 frames
    mimi_dims d;
    d.context = 4;
    d.n_layer = 2;
    codec_env env(d);
    env.m.upload();
    const int64_t C = d.width;
    // The sizes cover a first chunk shorter than the window, a single frame that leans on the
    // cache, and a chunk of 5 that is longer than the window of 4.
    const std::vector<int64_t> chunks = {3, 1, 5, 4};
    const int64_t T = 13;
    const std::vector<float> x = seeded_uniform((size_t) (C * T), 31, 1.0f);
    std::vector<mtmd_state_slot> layout = mimi_decoder_layout(d);
    // The step asks for a state output for every slot of its layout, and tfm_stream produces just
    // these, so the other decoder slots are cut off. This relies on the layout's order, position
    // first, then two slots per layer.
    layout.resize(1 + 2 * (size_t) d.n_layer);   // "pos" and the key and value windows
    stream_run sr(env.m.model, layout);
    std::vector<float> got;
    int64_t at = 0;
    for (const int64_t n : chunks) {
        const body_fn body = [&, n](mtmd_graph & g) {
            mtmd_graph_pockettts_seanet sn(g);
            sn.build_state_inputs(layout);
            nabla_tensor * y = sn.tfm_stream(input(g, "inp_x", C, n), g.model.gen_tfm_layers, d.n_head, 1e-5f);
            sn.build_state_outputs(g.gf);
            return y;
        };
        // The transformer takes channels innermost, so a chunk is a contiguous range; the
        // convolution tests need time_slice for the same cut.
        const std::vector<float> part(x.begin() + at * C, x.begin() + (at + n) * C);
        const std::vector<float> y = sr.step(body, {{"inp_x", part}});
        got.insert(got.end(), y.begin(), y.end());
        at += n;
        // The position slot counts the frames consumed so far: 3, 4, 9 and 13.
        EXPECT_EQ(sr.state("pos"), (std::vector<float>{(float) at}));
    }
    reference::tfm_settings st;
    // The reference handles all 13 frames in one pass with the same window, so agreement shows
    // that the chunk borders leave no trace.
    st.window = d.context;
    const vecd want = reference(env.h).tfm(as_double(x), C, T, "a.gen.wav.tfm", d.n_layer, st);
    EXPECT_LT(rel_err(got, want), 3e-3);
}

// The body skips build_state_inputs, so the position is absent when tfm_stream asks for it.
TEST(MimiTransformer, MissingPositionSlotThrows) {
    codec_env env(mimi_dims{});
    env.m.upload();
    const body_fn body = [&](mtmd_graph & g) {
        mtmd_graph_pockettts_seanet sn(g);
        return sn.tfm_stream(input(g, "inp_x", 8, 2), g.model.gen_tfm_layers, 2, 1e-5f);
    };
    EXPECT_THROW(run_probe(env.m.model, body, {{"inp_x", std::vector<float>(16, 0.5f)}}), std::out_of_range);
}

// ---- SEANet encoder and the mimi encoder --------------------------------------------------------

TEST(MimiEncoder, SeanetEncoderStreamedInTwoChunksEqualsOneCall) {
    mimi_dims d;
    d.decoder = false;
    codec_env env(d);
    env.m.upload();
    // Six samples make one encoder frame. Both chunks, 12 and 18 samples, are whole multiples, so
    // no frame is split between the calls.
    const int64_t hop = 6, C = d.width;
    const int64_t T = 5 * hop;
    const std::vector<float> x = seeded_uniform((size_t) T, 41, 0.8f);
    const std::vector<mtmd_state_slot> layout = mimi_encoder_layout(d);
    const auto body_of = [&](int64_t n) -> body_fn {
        return [&, n](mtmd_graph & g) {
            mtmd_graph_pockettts_seanet sn(g);
            sn.build_state_inputs(layout);
            nabla_tensor * y = sn.encode(input(g, "inp_x", n, 1));
            sn.build_state_outputs(g.gf);
            return y;
        };
    };
    stream_run one(env.m.model, layout);
    const std::vector<float> all = one.step(body_of(T), {{"inp_x", x}});
    stream_run two(env.m.model, layout);
    const std::vector<float> a =
        two.step(body_of(2 * hop), {{"inp_x", std::vector<float>(x.begin(), x.begin() + 2 * hop)}});
    const std::vector<float> b =
        two.step(body_of(3 * hop), {{"inp_x", std::vector<float>(x.begin() + 2 * hop, x.end())}});
    const std::vector<float> joined = time_join({a, b}, C);
    EXPECT_LT(rel_err(joined, as_double(all)), 1e-5);
    const seq want = reference(env.h).encode(from_floats(x, T, 1), d, true);
    ASSERT_EQ(want.T, 5);
    EXPECT_LT(rel_err(all, want.v), 5e-3);
    for (const mtmd_state_slot & s : layout) {
        // Exact equality, not a tolerance: after the same 30 samples the slots must hold identical
        // values however the samples were divided.
        EXPECT_EQ(one.state(s.name), two.state(s.name)) << s.name;
    }
}

TEST(MimiEncoder, WholeClipEqualsTheReferenceUnderBothSettings) {
    struct enc_case {
        const char * what;
        bool im2col_and_right;   // the reference-code encoder's flags
        int rope_mode;
        ffn_op_type ffn;
        int64_t T;
        int64_t frames;
    };
    // hop 6: 29 samples round up to 5 frames, downsampled by 2 to 3 (the last window padded)
    const enc_case cases[] = {
        {"flags off, normal rotation, tanh GELU", false, 0, FFN_GELU, 29, 3},
        {"im2col and right replicate, NEOX rotation, erf GELU", true, 2, FFN_GELU_ERF, 29, 3},
        {"an even frame count", true, 2, FFN_GELU_ERF, 24, 2},
    };
    for (const enc_case & c : cases) {
        SCOPED_TRACE(c.what);
        mimi_dims d;
        d.decoder = false;
        d.n_layer = 2;
        codec_env env(d);
        env.m.upload();
        const int64_t C = d.width;
        // Rounds up to whole encoder frames: 29 samples give 34 / 6 = 5, and 24 give 29 / 6 = 4.
        // The downsampling then rounds up again, to 3 and 2 codes.
        const int64_t n_enc = (c.T + 5) / 6;
        const std::vector<float> x = seeded_uniform((size_t) c.T, 43, 0.8f);
        const body_fn body = [&](mtmd_graph & g) {
            mtmd_graph_pockettts_seanet sn(g);
            // These settings have to be in place before build_mimi_encoder runs, since it builds
            // the graph from them.
            sn.use_im2col = c.im2col_and_right;
            sn.replicate_right = c.im2col_and_right;
            g.mimi_rope_mode = c.rope_mode;
            g.mimi_ffn_op = c.ffn;
            return g.build_mimi_encoder(sn, input(g, "inp_x", c.T, 1), g.model.layers);
        };
        std::vector<int32_t> pos((size_t) n_enc);
        std::vector<float> mask((size_t) (n_enc * n_enc));
        for (int64_t q = 0; q < n_enc; ++q) {
            pos[(size_t) q] = (int32_t) q;
            for (int64_t k = 0; k < n_enc; ++k) {
                // Row q opens the keys from q - context + 1 up to q, so the attention is causal
                // and windowed. The graph takes positions and mask as inputs here, while the
                // streaming transformer works from its state.
                const bool seen = q - k >= 0 && q - k < d.context;
                mask[(size_t) (k + n_enc * q)] = seen ? 0.0f : -std::numeric_limits<float>::infinity();
            }
        }
        const probe_result r =
            run_probe(env.m.model, body, {{"inp_x", x}, {"attn_mask", mask}}, {"out"}, {{"inp_pos", pos}});
        ASSERT_EQ(r.ne, (std::vector<int64_t>{c.frames, C, 1, 1}));

        const reference ref(env.h);
        const seq enc = ref.encode(from_floats(x, c.T, 1), d, false);
        ASSERT_EQ(enc.T, n_enc);
        reference::tfm_settings st;
        st.window = d.context;
        st.neox = c.rope_mode == 2;
        st.gelu_erf = c.ffn == FFN_GELU_ERF;
        // The reference transformer wants channels innermost and the reference convolutions want
        // time innermost, hence the conversion on either side.
        const seq h = to_time_major(ref.tfm(to_channel_major(enc), C, n_enc, "a", d.n_layer, st), C, n_enc);
        const seq want = ref.whole(h, "a.downsample.conv", d.downsample, true, c.im2col_and_right, false);
        ASSERT_EQ(want.T, c.frames);
        EXPECT_LT(rel_err(r.f.at("out"), want.v), c.im2col_and_right ? 1e-4 : 5e-3);
    }
}

// ---- the streaming mimi decoder -----------------------------------------------------------------

TEST(MimiDecoder, ChunksWithCarriedStateEqualOneCallAndTheReference) {
    for (const int32_t flash : {0, 1}) {
        SCOPED_TRACE(flash == 1 ? "flash attention" : "plain attention");
        mimi_dims d;
        d.n_layer = 2;
        codec_env env(d);
        env.m.upload();
        // Samples per input frame: the upsampling factor times the 6 samples the SEANet decoder
        // makes from each upsampled frame. With a factor of 2 the 24 frames become 288 samples, 96
        // per chunk of 8.
        const int64_t C = d.width, hop = 6 * d.downsample;
        const int64_t T = 24;
        const std::vector<float> x = seeded_uniform((size_t) (C * T), 51, 1.0f);
        const std::vector<mtmd_state_slot> layout = mimi_decoder_layout(d);
        const auto body_of = [&](int64_t n) -> body_fn {
            return [&, n](mtmd_graph & g) {
                mtmd_graph_pockettts_seanet sn(g);
                sn.build_state_inputs(layout);
                nabla_tensor * y = sn.build_mimi_decoder(input(g, "inp_x", C, n), d.n_head, 1e-5f);
                sn.build_state_outputs(g.gf);
                return y;
            };
        };
        stream_run one(env.m.model, layout, flash);
        const std::vector<float> all = one.step(body_of(T), {{"inp_x", x}});
        ASSERT_EQ(all.size(), (size_t) (T * hop));
        stream_run chunked(env.m.model, layout, flash);
        std::vector<std::vector<float>> parts;
        for (int64_t j = 0; j < 3; ++j) {
            parts.push_back(chunked.step(
                body_of(8), {{"inp_x", std::vector<float>(x.begin() + j * 8 * C, x.begin() + (j + 1) * 8 * C)}}));
            ASSERT_EQ(parts.back().size(), (size_t) (8 * hop));
        }
        // The output is a single channel of samples, so joining the chunks end to end restores the
        // whole signal.
        EXPECT_LT(rel_err(join(parts), as_double(all)), 1e-4);
        // Comparing the slots as well catches a state that is wrong but has not yet reached the
        // output.
        for (const mtmd_state_slot & s : layout) {
            EXPECT_LT(rel_err(chunked.state(s.name), as_double(one.state(s.name))), 1e-4) << s.name;
        }

        const reference ref(env.h);
        // The reference repeats the decoder's stages one by one: upsampling, transformer, then the
        // convolutional decoder, each over the whole input.
        const seq up = ref.convtr(to_time_major(as_double(x), C, T), "a.gen.wav.upsample", d.downsample, false);
        reference::tfm_settings st;
        st.window = d.context;
        const seq h = to_time_major(ref.tfm(to_channel_major(up), C, up.T, "a.gen.wav.tfm", d.n_layer, st), C, up.T);
        const seq want = ref.decode(h, d);
        ASSERT_EQ(want.T, T * hop);
        EXPECT_LT(rel_err(all, want.v), 1e-2);
    }
}

// No state inputs are built, so the decoder's first slot lookup throws during the build.
TEST(MimiDecoder, AModelWithoutItsUpsamplingSlotThrows) {
    codec_env env(mimi_dims{});
    env.m.upload();
    const body_fn body = [&](mtmd_graph & g) {
        mtmd_graph_pockettts_seanet sn(g);
        return sn.build_mimi_decoder(input(g, "inp_x", 8, 2), 2, 1e-5f);
    };
    try {
        run_probe(env.m.model, body, {{"inp_x", std::vector<float>(16, 0.5f)}});
        ADD_FAILURE() << "a missing slot was not refused";
    } catch (const std::out_of_range & e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

// ---- quantizer searches -------------------------------------------------------------------------

TEST(MimiRvq, SplitSearchEqualsTheReference) {
    struct rvq_case {
        const char * what;
        int64_t n_rest;   // rest codebooks
    };
    const rvq_case cases[] = {
        {"one rest codebook: two codes, no residual", 1},
        {"three rest codebooks: each searches the residual of the one before", 3},
    };
    // The two widths differ, so a search that used the wrong codebook or the wrong input could not
    // pass by accident.
    const int64_t D1 = 3, D2 = 4, N = 7, T = 6;
    for (const rvq_case & c : cases) {
        SCOPED_TRACE(c.what);
        gen_graph_model m(k_type, 4);
        const std::vector<float> first = seeded_uniform((size_t) (D1 * N), 61, 1.0f);
        const std::vector<float> rest = seeded_uniform((size_t) (D2 * N * c.n_rest), 62, 1.0f);
        m.add("cb.first", {D1, N}, first);
        m.add("cb.rest", {D2, N, c.n_rest}, rest);
        m.upload();
        const std::vector<float> xf = seeded_uniform((size_t) (D1 * T), 63, 1.2f);
        const std::vector<float> xr = seeded_uniform((size_t) (D2 * T), 64, 1.2f);
        std::vector<std::string> names;
        for (int64_t q = 0; q <= c.n_rest; ++q) {
            // One name per code: the first codebook gives code_0, and rest codebook q gives code_
            // plus q + 1.
            names.push_back("code_" + std::to_string(q));
        }
        const body_fn body = [&](mtmd_graph & g) -> nabla_tensor * {
            const std::vector<nabla_tensor *> codes =
                build_rvq_encode(g.ctx0, input(g, "inp_first", D1, T), g.model.named_tensors.at("cb.first"),
                                 input(g, "inp_rest", D2, T), g.model.named_tensors.at("cb.rest"));
            EXPECT_EQ(codes.size(), (size_t) (c.n_rest + 1));
            for (size_t q = 0; q < codes.size() && q < names.size(); ++q) {
                output(g, codes[q], names[q]);
            }
            // There are several integer results and no single "out", so the body marks its own
            // outputs and returns null; run_probe is given an empty list of float outputs to
            // match.
            return nullptr;
        };
        const probe_result r = run_probe(m.model, body, {{"inp_first", xf}, {"inp_rest", xr}}, {}, {}, names);

        for (int64_t t = 0; t < T; ++t) {
            const vecd f(xf.begin() + t * D1, xf.begin() + (t + 1) * D1);
            EXPECT_EQ(r.i.at("code_0")[(size_t) t], nearest_row(f, first, 0, D1, N)) << "frame " << t;
            // The residual starts from the untouched rest input: the code found in the first
            // codebook has no effect on it.
            vecd res(xr.begin() + t * D2, xr.begin() + (t + 1) * D2);
            for (int64_t q = 0; q < c.n_rest; ++q) {
                const size_t off = (size_t) (q * D2 * N);
                const int32_t code = nearest_row(res, rest, off, D2, N);
                EXPECT_EQ(r.i.at(names[(size_t) q + 1])[(size_t) t], code) << "frame " << t << " code " << q + 1;
                for (int64_t e = 0; e < D2; ++e) {
                    // The chosen row is subtracted before the next codebook is searched, so one
                    // wrong code would also disturb the codes after it. Codebook q starts at q *
                    // D2 * N, for example at 2 * 4 * 7 = 56 for the third.
                    res[(size_t) e] -= rest[off + (size_t) (e + D2 * code)];
                }
            }
        }
    }
}

// ---- the builder's own build ------------------------------------------------------------------

TEST(MimiBuilder, ItsOwnBuildIsFatal) {
    // The model is created inside the callback, so everything the aborting run touches belongs to
    // it. The probe's build is the one the run calls; the body then calls the builder's own.
    const abort_result r = run_expect_abort([] {
        gen_graph_model m(k_type, 1);
        m.add("w", {1}, {1.0f});
        m.upload();
        const body_fn body = [](mtmd_graph & g) -> nabla_tensor * {
            mtmd_graph_pockettts_seanet sn(g);
            sn.build();
            return nullptr;
        };
        run_probe(m.model, body, {});
    });
    EXPECT_TRUE(r.aborted);
    // Checks the message as well, so an abort for another reason does not pass.
    EXPECT_TRUE(is_fatal_report(r.err, "call encode()/decode() instead")) << r.err;
}

// ---- qwen3tts's reference-code encoder ----------------------------------------------------------

TEST(Qwen3ttsRefCodes, CodesAndRowsOfAReferenceEqualTheReference) {
    // 8 heads of width 4, a hop of 12 samples a code
    mimi_dims d;
    d.decoder = false;
    d.width = 32;
    d.n_head = 8;
    d.n_layer = 2;
    const int64_t C = d.width, D1 = 2, D2 = 2, N = 48, NR = 2, E = 7;
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, mimi_tensor_count(d) + 8);
    mimi_host h = mimi_add(m, d);
    mtmd_model & mm = m.model;
    // mimi_add puts the transformer layers in mm.layers, but this encoder takes them from
    // ref_enc_layers. Clearing the original list makes sure that the graph does not get them from
    // there.
    mm.ref_enc_layers = mm.layers;
    mm.layers.clear();
    // Stores the same values for the reference in h and for the graph in the model, and returns
    // the model's tensor so that it can be assigned to its field. It has to be called before the
    // upload.
    const auto add = [&](const std::string & name, const std::vector<int64_t> & ne, uint32_t seed, float scale) {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        h.v[name] = seeded_uniform(n, seed, scale);
        h.ne[name] = ne;
        m.add(name, ne, h.v[name]);
        return mm.named_tensors.at(name);
    };
    mm.ref_quant_first_in_proj = add("a.gen.enc.quant.first.in_proj.weight", {C, D1}, 71, 0.5f);
    mm.ref_quant_first_codebook = add("a.gen.enc.quant.first.codebook.weight", {D1, N}, 72, 1.0f);
    mm.ref_quant_rest_in_proj = add("a.gen.enc.quant.rest.in_proj.weight", {C, D2}, 73, 0.5f);
    mm.ref_quant_rest_codebook = add("a.gen.enc.quant.rest.codebook.weight", {D2, N, NR}, 74, 1.0f);
    mm.code_out_embd = add("a.gen.code.out_embd.weight", {E, N}, 75, 1.0f);
    mm.code_embd = add("a.gen.code.embd.weight", {E, N, NR}, 76, 1.0f);
    m.upload();

    struct clip_case {
        const char * what;
        int64_t T, n_enc, F;
    };
    // Two roundings up lead to F: 36 samples give 6 encoder frames and 3 codes, 29 give 5 and also
    // 3, and a single sample gives 1 and 1.
    const clip_case cases[] = {
        {"29 samples: 5 encoder frames, the last downsampling window completed by the last frame", 29, 5, 3},
        {"36 samples: 6 encoder frames, 3 codes", 36, 6, 3},
        {"a clip shorter than the first stride still gives one code", 1, 1, 1},
    };
    for (const clip_case & cc : cases) {
        SCOPED_TRACE(cc.what);
        const int64_t T = cc.T, n_enc = cc.n_enc, F = cc.F;
        const std::vector<float> x = seeded_uniform((size_t) T, 77, 0.8f);
        std::vector<int32_t> pos((size_t) n_enc);
        std::vector<float> mask((size_t) (n_enc * n_enc));
        for (int64_t q = 0; q < n_enc; ++q) {
            pos[(size_t) q] = (int32_t) q;
            for (int64_t k = 0; k < n_enc; ++k) {
                const bool seen = q - k >= 0 && q - k < d.context;
                mask[(size_t) (k + n_enc * q)] = seen ? 0.0f : -std::numeric_limits<float>::infinity();
            }
        }
        gen_graph_run run(mm);
        // The clip is passed as an image T wide and one row high, so the graph derives its frame
        // counts from T.
        run.set_image((int) T, 1);
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE;
        std::map<std::string, std::vector<int32_t>> codes;
        for (int64_t g = 0; g <= NR; ++g) {
            // Empty entries ask the run for these outputs: one code from the first codebook and NR
            // from the rest.
            codes["out_ref_code_" + std::to_string(g)];
        }
        const auto out =
            run.run(p, {{"inp_raw", x}, {"attn_mask", mask}}, {"out_ref_rows"}, {{"inp_pos", pos}}, &codes);
        ASSERT_EQ(run.ne("out_ref_rows"), (std::vector<int64_t>{E, F, 1, 1}));

        const reference ref(h);
        const seq enc = ref.encode(from_floats(x, T, 1), d, false);
        ASSERT_EQ(enc.T, n_enc);
        reference::tfm_settings st;
        // The fixture's head count was changed from its default, so the reference has to be told
        // as well.
        st.n_head = d.n_head;
        st.window = d.context;
        st.neox = true;
        st.gelu_erf = true;
        const seq tfm = to_time_major(ref.tfm(to_channel_major(enc), C, n_enc, "a", d.n_layer, st), C, n_enc);
        const vecd hid = to_channel_major(ref.whole(tfm, "a.downsample.conv", d.downsample, true, true, false));
        const vecd first = ref.linear(hid, "a.gen.enc.quant.first.in_proj.weight", C, F);
        vecd rest = ref.linear(hid, "a.gen.enc.quant.rest.in_proj.weight", C, F);
        const std::vector<float> & out_embd = h.at("a.gen.code.out_embd.weight");
        const std::vector<float> & embd = h.at("a.gen.code.embd.weight");
        vecd rows((size_t) (E * F), 0.0);
        for (int64_t t = 0; t < F; ++t) {
            const int32_t c0 = nearest_row(vecd(first.begin() + t * D1, first.begin() + (t + 1) * D1),
                                           h.at("a.gen.enc.quant.first.codebook.weight"), 0, D1, N);
            // Stops at the first wrong code, since the rows compared at the end are sums over the
            // chosen codes and would differ for that reason alone.
            ASSERT_EQ(codes.at("out_ref_code_0")[(size_t) t], c0) << "frame " << t;
            for (int64_t e = 0; e < E; ++e) {
                // The first code's row comes from out_embd and starts the sum; the rest codes add
                // theirs from the stacked embd table.
                rows[(size_t) (e + E * t)] = out_embd[(size_t) (e + E * c0)];
            }
            vecd r(rest.begin() + t * D2, rest.begin() + (t + 1) * D2);
            const std::vector<float> & books = h.at("a.gen.enc.quant.rest.codebook.weight");
            for (int64_t g = 0; g < NR; ++g) {
                const size_t off = (size_t) (g * D2 * N);
                const int32_t c = nearest_row(r, books, off, D2, N);
                ASSERT_EQ(codes.at("out_ref_code_" + std::to_string(g + 1))[(size_t) t], c) << "frame " << t;
                for (int64_t e = 0; e < D2; ++e) {
                    r[(size_t) e] -= books[off + (size_t) (e + D2 * c)];
                }
                for (int64_t e = 0; e < E; ++e) {
                    // Table g starts at g * E * N, so code 5 of the second rest codebook is found
                    // at 1 * 7 * 48 + 7 * 5 = 371.
                    rows[(size_t) (e + E * t)] += embd[(size_t) (g * E * N + e + E * c)];
                }
            }
        }
        EXPECT_LT(rel_err(out.at("out_ref_rows"), rows), 1e-5);
    }
}
