// The qwen3tts generator graph against float64 models: the streaming-state layouts, the in-graph
// step kit (row writes, mask rows, sampling), the code predictor's frame and the codec decoder
// fed chunk by chunk with its carried state.
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "qwen3tts-gen-fixture.h"
#include "qwen3tts-gen-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using slot_row = std::tuple<std::string, int64_t, int64_t>;

// Reduces a layout to name, ne0 and ne1 so that a whole table can be compared with one EXPECT_EQ.
// The vector keeps the slots' order, so a right set of slots in a wrong order fails too. A slot
// flagged as tower is reported here under its own name.
std::vector<slot_row> rows_of(const std::vector<mtmd_state_slot> & slots) {
    std::vector<slot_row> r;
    for (const mtmd_state_slot & s : slots) {
        EXPECT_FALSE(s.tower) << s.name;
        r.emplace_back(s.name, s.ne0, s.ne1);
    }
    return r;
}

// A graph of step-kit operations: body adds them to the builder's graph and marks its outputs.
class kit_graph : public mtmd_graph {
public:
    using body_fn = std::function<void(mtmd_graph_qwen3tts_gen::code_gen &, kit_graph &)>;
    kit_graph(mtmd_subctx & ctx, const mtmd_image_f32 & img, body_fn body) : mtmd_graph(ctx, img), body_(body) {}
    // The body runs while the graph is being built, not when the test creates it. It gets a fresh
    // code_gen working on this same graph, so the tensors of the step kit and of input() land in
    // one ctx0 and gf.
    nabla_cgraph * build() override {
        mtmd_graph_qwen3tts_gen::code_gen cg(*this);
        body_(cg, *this);
        return gf;
    }
    nabla_tensor * input(const char * name, nabla_type type, int64_t ne0, int64_t ne1 = 1) {
        nabla_tensor * t = nabla_new_tensor_2d(ctx0, type, ne0, ne1);
        nabla_set_name(t, name);
        nabla_set_input(t);
        return t;
    }
    // The copy made by nabla_cont takes the name, so the tensor passed in keeps its own. It also
    // makes the result contiguous, so a view or permuted tensor can be read back as a plain array.
    // Without the expand call the copy would not be part of gf and would not be computed.
    void output(nabla_tensor * t, const char * name) {
        t = nabla_cont(ctx0, t);
        nabla_set_name(t, name);
        nabla_set_output(t);
        nabla_graph_expand(gf, t);
    }
    // Marks an intermediate the body named as an output too.
    void keep(const char * name) {
        // The lookup is by name in ctx0, so the body has to call keep() after the operation that
        // creates the tensor. The ASSERT leaves keep() alone: the body carries on after a failed
        // lookup, with the failure recorded.
        nabla_tensor * t = nabla_get_tensor(ctx0, name);
        ASSERT_NE(t, nullptr) << name;
        nabla_set_output(t);
    }

private:
    body_fn body_;
};

// Makes the qwen3tts_gen builders of the scope kit graphs with the given body.
class kit_scope {
public:
    explicit kit_scope(kit_graph::body_fn body) {
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_GEN,
                                  [body](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
                                      return std::unique_ptr<mtmd_graph>(new kit_graph(ctx, img, body));
                                  });
    }
    ~kit_scope() { mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_GEN, {}); }
};

// The smallest model a kit graph needs: a type and a context for the builder.
struct kit_model {
    kit_model() : m(PROJECTOR_TYPE_QWEN3TTS_GEN) {}
    gen_graph_model m;
};

std::vector<float> logits_of(int64_t n, uint32_t seed, float scale) { return q3_seeded((size_t) n, seed, scale); }

// The smallest distance of u to a cumulative sum of the scalar model: cases keep away from ties.
double margin(const q3_ref::sample_trace & t, double u) {
    double m = 1.0;
    for (double c : t.cdf) {
        m = std::min(m, std::abs(c - u));
    }
    return m;
}

}   // namespace

// The slot table is a contract between the layout and the graph that reads and writes the state.
// The cases switch optional parts of the decoder on and off, and the expected table is put
// together from the same flags.
TEST(Qwen3ttsLayouts, Code2wavSlotsFollowTheDecoderBlocks) {
    struct layout_case {
        const char * what;
        bool pre_conv;
        bool dac_entry;
        int64_t kernel0;   // the first DAC block's transposed-convolution kernel
        int64_t tail0;     // the overlap it leaves: K - K / 2
    };
    const layout_case cases[] = {{"with pre_conv", true, true, 4, 2},
                                 {"without pre_conv", false, true, 4, 2},
                                 {"without a DAC entry", true, false, 4, 2},
                                 {"an odd kernel keeps one step more than its stride", true, true, 5, 3}};
    for (const layout_case & c : cases) {
        SCOPED_TRACE(c.what);
        q3_dims d;
        d.pre_conv = c.pre_conv;
        d.dac_entry = c.dac_entry;
        d.dac_kernel[0] = c.kernel0;
        gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 512);
        q3_add_model(m, d);
        // Stays empty when there is no DAC entry: the layout is then expected to have no slots at
        // all, even though the model still has its pre_conv and transformer.
        std::vector<slot_row> want;
        if (c.dac_entry) {
            // window 72 keeps 71 rows; one KV head of 4 values
            want = {{"tfm_pos", 1, 1}, {"tfm_k_0", 4, 71}, {"tfm_v_0", 4, 71}, {"tfm_k_1", 4, 71}, {"tfm_v_1", 4, 71}};
            if (c.pre_conv) {
                // The place matters because the comparison is ordered: pre_conv comes after the
                // transformer's position and KV slots and before the first upsampling block.
                want.emplace_back("pre_conv", 2, 6);
            }
            // The tails follow K - K / 2: kernel 4 leaves 2 steps and kernel 5 leaves 3, while the
            // second block's 3 does not change between the cases. Within a block the three
            // residual slots grow by a factor of three, 6, 18 and 54 steps, and ne1 is the channel
            // count, 6 in the first block and 4 in the second.
            const std::vector<slot_row> rest = {
                {"up0_dwconv", 6, 8}, {"up1_dwconv", 6, 8}, {"dac_entry", 6, 8},  {"dac0_tail", c.tail0, 6},
                {"dac0_res0", 6, 6},  {"dac0_res1", 18, 6}, {"dac0_res2", 54, 6}, {"dac1_tail", 3, 4},
                {"dac1_res0", 6, 4},  {"dac1_res1", 18, 4}, {"dac1_res2", 54, 4}, {"dac_post_conv", 6, 4}};
            want.insert(want.end(), rest.begin(), rest.end());
        }
        EXPECT_EQ(rows_of(mtmd_state_layout_code2wav(m.model.hparams, m.model)), want);
        // the sub-context's selection gives the same table for both codec-decoder types
        EXPECT_EQ(rows_of(mtmd_gen_state_layout(m.model.hparams, m.model)), want);
        // Only the type changes, the tensors stay the same, so this checks the selection by
        // proj_type and not a second layout.
        m.model.proj_type = PROJECTOR_TYPE_FISH_S2_GEN;
        EXPECT_EQ(rows_of(mtmd_gen_state_layout(m.model.hparams, m.model)), want);
    }
}

TEST(Qwen3ttsLayouts, Lfm3aGenSlotsByLayerKind) {
    gen_graph_model m(PROJECTOR_TYPE_LFM3A_GEN);
    m.model.hparams.codec_tfm_n_embd = 8;
    m.model.hparams.codec_tfm_context = 30;
    // With no transformer layers there must be no slots, not even the position, from the layout
    // itself and from the selection alike.
    EXPECT_TRUE(mtmd_state_layout_lfm3a_gen(m.model.hparams, m.model).empty());
    EXPECT_TRUE(mtmd_gen_state_layout(m.model.hparams, m.model).empty());

    // The shapes are chosen so that each slot size can be traced to one tensor. A depthwise kernel
    // of 3 has to remember 2 earlier steps for each of its 8 channels, giving conv slots of 2 by
    // 8. Keys are 6 wide and values 5, so mixing them up would show. The values are zeros because
    // the layout depends on shapes.
    m.add("dw", {3, 1, 8}, std::vector<float>(24, 0.0f));
    m.add("k", {8, 6}, std::vector<float>(48, 0.0f));
    m.add("v", {8, 5}, std::vector<float>(40, 0.0f));
    mtmd_layer conv;
    conv.conv_dw_w = m.model.named_tensors.at("dw");
    mtmd_layer attn;
    attn.k_w = m.model.named_tensors.at("k");
    attn.v_w = m.model.named_tensors.at("v");
    // Convolution and attention layers alternate to show that the slot suffix is the layer's index
    // in the whole stack, not a count per kind: the second convolution is conv_2. The context of
    // 30 gives 29 KV rows, as the current step needs no stored row.
    m.model.codec_tfm_layers = {conv, attn, conv};
    const std::vector<slot_row> want = {
        {"pos", 1, 1}, {"conv_0", 2, 8}, {"k_1", 6, 29}, {"v_1", 5, 29}, {"conv_2", 2, 8}};
    EXPECT_EQ(rows_of(mtmd_state_layout_lfm3a_gen(m.model.hparams, m.model)), want);
    EXPECT_EQ(rows_of(mtmd_gen_state_layout(m.model.hparams, m.model)), want);
}

// The rows cover the first, the last and an inner one, and a cache with a single row. At the edges
// there is nothing to keep before or after the written row, so an implementation that joins slices
// has to cope with empty parts.
TEST(Qwen3ttsStepKit, CacheSetReplacesOneRowOfEitherType) {
    struct cache_case {
        int64_t n;
        int64_t row;
    };
    for (const cache_case c : {cache_case{5, 0}, cache_case{5, 4}, cache_case{5, 2}, cache_case{1, 0}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " row " << c.row);
        kit_scope scope([c](mtmd_graph_qwen3tts_gen::code_gen & cg, kit_graph & g) {
            nabla_tensor * cache = g.input("inp_cache", NABLA_TYPE_F32, 3, c.n);
            nabla_tensor * row = g.input("inp_row", NABLA_TYPE_F32, 3);
            // The float cache has rows of 3 values, the integer list rows of one. Both go through
            // the same cache_set in one graph, so the operation must not depend on the element
            // type.
            g.output(cg.cache_set(cache, c.row, row), "out_f32");
            nabla_tensor * list = g.input("inp_list", NABLA_TYPE_I32, 1, c.n);
            nabla_tensor * val = g.input("inp_val", NABLA_TYPE_I32, 1);
            g.output(cg.cache_set(list, c.row, val), "out_i32");
        });
        kit_model km;
        gen_graph_run run(km.m.model);
        std::vector<float> cache((size_t) (3 * c.n));
        std::vector<int32_t> list((size_t) c.n);
        for (size_t i = 0; i < cache.size(); ++i) {
            // Every element gets a different value, so a row that is shifted, duplicated or
            // dropped cannot pass by chance.
            cache[i] = 0.5f + (float) i;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            list[i] = 100 + (int32_t) i;
        }
        const std::vector<float> row = {-1.0f, -2.0f, -3.0f};
        // The keys name the integer outputs to fetch, and run fills in the values. Float outputs
        // are requested by the name list and come back in the returned map.
        std::map<std::string, std::vector<int32_t>> ints = {{"out_i32", {}}};
        mtmd_encode_params p;
        auto out = run.run(p, {{"inp_cache", cache}, {"inp_row", row}}, {"out_f32"},
                           {{"inp_list", list}, {"inp_val", {-7}}}, &ints);
        std::vector<float> want_f = cache;
        // With row 2 the values at indices 6 to 8 are replaced, and everything else must come back
        // exactly as it went in. The comparison is exact because the operation moves numbers and
        // computes none.
        std::copy(row.begin(), row.end(), want_f.begin() + c.row * 3);
        std::vector<int32_t> want_i = list;
        want_i[(size_t) c.row] = -7;
        EXPECT_EQ(out["out_f32"], want_f);
        EXPECT_EQ(ints["out_i32"], want_i);
        // The result must keep the shape of the list, one value by n rows, so that it can serve as
        // the cache of the next step.
        EXPECT_EQ(run.ne("out_i32"), (std::vector<int64_t>{1, c.n, 1, 1}));
    }
}

// For row 2 of 5 slots the expected mask is 0, 0, 0, -inf, -inf. Added to attention scores before
// a softmax, 0 leaves a slot as it is and -inf gives it a weight of zero, so slots not yet written
// have no influence. Row 4 opens every slot.
TEST(Qwen3ttsStepKit, CausalMaskRowOpensSlotsUpToTheRow) {
    for (const int64_t r : {0, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "row " << r);
        kit_scope scope([r](mtmd_graph_qwen3tts_gen::code_gen & cg, kit_graph & g) {
            g.output(cg.causal_mask_row(5, r), "out_mask");
        });
        kit_model km;
        gen_graph_run run(km.m.model);
        mtmd_encode_params p;
        auto out = run.run(p, {}, {"out_mask"});
        ASSERT_EQ(out["out_mask"].size(), 5u);
        for (int64_t j = 0; j < 5; ++j) {
            if (j <= r) {
                EXPECT_EQ(out["out_mask"][(size_t) j], 0.0f) << j;
            } else {
                EXPECT_EQ(out["out_mask"][(size_t) j], -std::numeric_limits<float>::infinity()) << j;
            }
        }
    }
}

// Graph and scalar model get the same logits, filters and u, and must return the same vocabulary
// index. The table covers each filter alone, both together, and the values that switch a filter
// off: top_k of zero, below zero, equal to n or above n, and top_p of 1.0.
TEST(Qwen3ttsStepKit, SampleMatchesTheScalarModel) {
    struct sample_case {
        const char * what;
        int64_t n;
        int top_k;
        float top_p;
        float u;
        uint32_t seed;
    };
    const sample_case cases[] = {
        {"no filter", 12, 0, 1.0f, 0.37f, 1},
        {"negative top_k keeps all", 12, -3, 1.0f, 0.81f, 2},
        {"top_k equal to n keeps all", 12, 12, 1.0f, 0.52f, 3},
        {"top_k above n keeps all", 12, 40, 1.0f, 0.23f, 4},
        {"top_k 4", 12, 4, 1.0f, 0.61f, 5},
        {"top_k 1 is the arg-max", 12, 1, 1.0f, 0.97f, 6},
        {"top_p 1.0 is no nucleus", 9, 0, 1.0f, 0.44f, 7},
        {"top_p below the largest probability keeps one", 10, 0, 0.05f, 0.99f, 8},
        {"u 0 after top-p gives the most probable", 10, 0, 0.9f, 0.0f, 9},
        {"top_p 0.6", 16, 0, 0.6f, 0.3f, 10},
        {"both filters give a vocabulary index", 20, 6, 0.8f, 0.7f, 11},
        {"u 0 without filters", 8, 0, 1.0f, 0.0f, 12},
    };
    for (const sample_case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> logits = logits_of(c.n, 100 + c.seed, 2.5f);
        const q3_ref::sample_trace want =
            q3_ref::sample(std::vector<double>(logits.begin(), logits.end()), c.top_k, c.top_p, (double) c.u);
        // A u of 0 is exempt: the draw counts the sums that are not above u, and a positive sum
        // stays above 0 however it is rounded. The result is the first candidate even if its
        // probability is smaller than the margin asked for elsewhere.
        if (c.u > 0.0f) {
            ASSERT_GT(margin(want, c.u), 1e-4) << "the case sits on a boundary";
        }
        kit_scope scope([c](mtmd_graph_qwen3tts_gen::code_gen & cg, kit_graph & g) {
            // The filters are fields of the builder and have to be set before sample() is called,
            // since they shape the graph while it is being built. The logits and u are inputs and
            // get their data at run time.
            cg.top_k = c.top_k;
            cg.top_p = c.top_p;
            nabla_tensor * l = g.input("inp_logits", NABLA_TYPE_F32, c.n);
            nabla_tensor * u = g.input("inp_u", NABLA_TYPE_F32, 1);
            g.output(cg.sample(l, u), "out_id");
        });
        kit_model km;
        gen_graph_run run(km.m.model);
        std::map<std::string, std::vector<int32_t>> ints = {{"out_id", {}}};
        mtmd_encode_params p;
        run.run(p, {{"inp_logits", logits}, {"inp_u", {c.u}}}, {}, {}, &ints);
        ASSERT_EQ(ints["out_id"].size(), 1u);
        EXPECT_EQ(ints["out_id"][0], want.id);
        // Limited to top-p cases because the order of the candidates differs: the nucleus starts
        // with the most probable one, so u 0 gives the arg-max. Without filters the candidates
        // stay in vocabulary order and u 0 gives index 0, whatever its probability.
        if (c.top_p < 1.0f && c.u == 0.0f) {
            const int64_t best = std::max_element(logits.begin(), logits.end()) - logits.begin();
            EXPECT_EQ(ints["out_id"][0], best);
        }
    }
    // a nucleus smaller than the largest probability keeps the arg-max whatever u is
    for (const float u : {0.0f, 0.3f, 0.999f}) {
        // The largest of 10 probabilities is at least 0.1, so a top_p of 0.05 is passed by the
        // first candidate alone. The nucleus must still hold that one and not become empty. The
        // seed 108 gives the same logits as the table's case with seed 8.
        const std::vector<float> logits = logits_of(10, 108, 2.5f);
        kit_scope scope([](mtmd_graph_qwen3tts_gen::code_gen & cg, kit_graph & g) {
            cg.top_k = 0;
            cg.top_p = 0.05f;
            g.output(cg.sample(g.input("inp_logits", NABLA_TYPE_F32, 10), g.input("inp_u", NABLA_TYPE_F32, 1)),
                     "out_id");
        });
        kit_model km;
        gen_graph_run run(km.m.model);
        std::map<std::string, std::vector<int32_t>> ints = {{"out_id", {}}};
        mtmd_encode_params p;
        run.run(p, {{"inp_logits", logits}, {"inp_u", {u}}}, {}, {}, &ints);
        EXPECT_EQ(ints["out_id"][0], std::max_element(logits.begin(), logits.end()) - logits.begin()) << u;
    }
}

TEST(Qwen3ttsStepKit, DrawJustBelowOneStaysOnTheLastCandidate) {
    // with u just below 1 the last cumulative sum can round below u: the count of sums not
    // above u then equals the candidate count, and the draw must stay on the last candidate
    const float u = std::nextafter(1.0f, 0.0f);
    bool seen = false;
    // Whether the float sum ends below 1 depends on the logits, so sizes are tried until one does.
    // The sizes before it are checked as well: there the last sum lies above u, and the draw is n
    // - 1 in the ordinary way.
    for (int64_t n = 3; n < 80 && !seen; ++n) {
        const std::vector<float> logits = logits_of(n, 300 + (uint32_t) n, 1.0f);
        kit_scope scope([n](mtmd_graph_qwen3tts_gen::code_gen & cg, kit_graph & g) {
            cg.top_k = 0;
            cg.top_p = 1.0f;
            g.output(cg.sample(g.input("inp_logits", NABLA_TYPE_F32, n), g.input("inp_u", NABLA_TYPE_F32, 1)),
                     "out_id");
            // The cumulative sums are an intermediate result of sample(). Marking them as an
            // output keeps their memory from being reused, so they can be read after the run.
            g.keep("sample_cdf");
        });
        kit_model km;
        gen_graph_run run(km.m.model);
        std::map<std::string, std::vector<int32_t>> ints = {{"out_id", {}}};
        mtmd_encode_params p;
        auto out = run.run(p, {{"inp_logits", logits}, {"inp_u", {u}}}, {"sample_cdf"}, {}, &ints);
        ASSERT_EQ(out["sample_cdf"].size(), (size_t) n);
        ASSERT_EQ(ints["out_id"].size(), 1u);
        // For n = 3 the first two sums lie below u, so the count is 2 and the id is 2. If the
        // third sum is not above u either, the count becomes 3, one past the end, and has to be
        // held at 2.
        EXPECT_EQ(ints["out_id"][0], n - 1) << n;
        seen = out["sample_cdf"].back() <= u;
    }
    // Without this the test could pass without ever having met the rounding it is about.
    EXPECT_TRUE(seen) << "no vocabulary size rounded its last cumulative sum below u";
}

namespace {

// n_acoustic counts the codes drawn after the given first one, so a frame has n_acoustic + 1
// codes. proj_in says whether the model has the optional input projection.
struct frame_case {
    const char * what;
    int64_t n_acoustic;
    bool proj_in;
    int top_k;
    float top_p;
};

}   // namespace

TEST(Qwen3ttsGenGraph, CodePredictorFrameMatchesTheReference) {
    const frame_case cases[] = {
        {"top_k 1 is the arg-max chain", 3, true, 1, 1.0f},
        {"without proj_in", 3, false, 1, 1.0f},
        {"top_k and top_p", 4, true, 5, 0.9f},
        {"one acoustic code builds no step", 1, true, 1, 1.0f},
    };
    for (const frame_case & c : cases) {
        SCOPED_TRACE(c.what);
        q3_dims d;
        d.n_acoustic = c.n_acoustic;
        d.proj_in = c.proj_in;
        gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 512);
        q3_add_model(m, d);
        m.upload();
        const auto w = q3_weights(m.model);
        const std::vector<float> hidden = q3_seeded((size_t) d.width, 41, 1.0f);
        const int32_t code0 = 5;
        std::vector<float> u;
        for (int64_t k = 0; k < d.n_acoustic; ++k) {
            // Each draw gets its own number, 0.15, 0.35, 0.55 and so on, so that a step reading
            // another step's input could show in the sampling case. With the four codes of that
            // case the last is 0.75, still below 1.
            u.push_back(0.15f + 0.2f * (float) k);
        }
        // The reference runs the whole chain, each code feeding the next step. One wrong code
        // would therefore also disturb the codes after it and the embedding compared at the end.
        const auto want = q3_ref::predict_frame(w, d, std::vector<double>(hidden.begin(), hidden.end()), code0,
                                                std::vector<double>(u.begin(), u.end()), c.top_k, c.top_p);

        gen_graph_run run(m.model);
        mtmd_encode_params p;
        // Selects the code predictor's branch of the generator graph; the codec decoder is the
        // other branch, run with GEN_WAV.
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.top_k = c.top_k;
        p.top_p = c.top_p;
        std::map<std::string, std::vector<float>> in = {{"inp_raw", hidden}};
        for (int64_t k = 0; k < d.n_acoustic; ++k) {
            in["inp_rand_" + std::to_string(k)] = {u[(size_t) k]};
        }
        std::map<std::string, std::vector<int32_t>> ints = {{"out_codes", {}}};
        auto out = run.run(p, in, {"gen_audio_out"}, {{"inp_code0", {code0}}}, &ints);
        ASSERT_EQ(ints["out_codes"].size(), (size_t) (d.n_acoustic + 1));
        // Codes are compared exactly, while the embedding for the next frame gets a tolerance: a
        // discrete choice either matches or not, a float sum differs in its last digits.
        for (size_t i = 0; i < want.codes.size(); ++i) {
            EXPECT_EQ(ints["out_codes"][i], want.codes[i]) << "code " << i;
        }
        ASSERT_EQ(out["gen_audio_out"].size(), (size_t) d.width);
        EXPECT_EQ(run.ne("gen_audio_out"), (std::vector<int64_t>{d.width, 1, 1, 1}));
        for (size_t i = 0; i < want.next_embd.size(); ++i) {
            EXPECT_NEAR(out["gen_audio_out"][i], want.next_embd[i], 1e-5) << i;
        }

        // the inputs are one random number per acoustic code: no step input past the last code
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        // Builds the graph a second time without running it, because the question here is which
        // inputs exist. The batch holds one empty entry.
        std::unique_ptr<mtmd_graph> b = mtmd_build_graph(run.subctx(), batch, &p);
        nabla_cgraph * gf = b->build();
        // With 3 acoustic codes inp_rand_2 must exist and inp_rand_3 must not. With a single code
        // inp_rand_0 is the last one.
        EXPECT_NE(nabla_graph_get_tensor(gf, ("inp_rand_" + std::to_string(d.n_acoustic - 1)).c_str()), nullptr);
        EXPECT_EQ(nabla_graph_get_tensor(gf, ("inp_rand_" + std::to_string(d.n_acoustic)).c_str()), nullptr);
    }
}

// With top_k 1 each step has a single candidate whose probability is 1, so any u in [0, 1) lands
// on it. The three runs use the same weights, hidden state and first code and differ in u alone.
TEST(Qwen3ttsGenGraph, ArgMaxChainIgnoresTheRandomInputs) {
    q3_dims d;
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 512);
    q3_add_model(m, d, 19);
    m.upload();
    const std::vector<float> hidden = q3_seeded((size_t) d.width, 77, 1.0f);
    std::vector<std::vector<int32_t>> seen;
    for (const float u : {0.0f, 0.5f, 0.999f}) {
        gen_graph_run run(m.model);
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.top_k = 1;
        std::map<std::string, std::vector<float>> in = {{"inp_raw", hidden}};
        for (int64_t k = 0; k < d.n_acoustic; ++k) {
            in["inp_rand_" + std::to_string(k)] = {u};
        }
        std::map<std::string, std::vector<int32_t>> ints = {{"out_codes", {}}};
        run.run(p, in, {}, {{"inp_code0", {3}}}, &ints);
        seen.push_back(ints["out_codes"]);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
}

namespace {

// The decoder of d fed three chunks with its state carried against the whole stream at once.
void chunks_join(const q3_dims & d) {
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 512);
    q3_add_model(m, d);
    m.upload();
    const auto w = q3_weights(m.model);
    const int64_t n_q = d.n_acoustic + 1;
    const int64_t chunk = d.window;
    const int n_chunks = 3;
    std::mt19937 rng(5);
    std::vector<std::vector<int64_t>> frames((size_t) (chunk * n_chunks), std::vector<int64_t>((size_t) n_q));
    for (auto & f : frames) {
        for (int64_t & c : f) {
            // Takes the generator's output directly, because the C++ standard fixes the sequence
            // of mt19937 but not the results of its distributions. The modulo keeps each code
            // inside the codebook.
            c = (int64_t) (rng() % (uint32_t) d.cb_size);
        }
    }
    const std::vector<double> want = q3_ref::decode(w, d, frames);
    const std::vector<mtmd_state_slot> slots = mtmd_state_layout_code2wav(m.model.hparams, m.model);
    // An empty layout would make the loops over the slots do nothing, and the test would no longer
    // be about carried state.
    ASSERT_FALSE(slots.empty());

    std::map<std::string, std::vector<float>> state;
    for (const mtmd_state_slot & s : slots) {
        // The stream starts from zeros in every slot, the position included. Sizes come from the
        // layout, so a change to a slot needs no change here.
        state[s.name].assign((size_t) (s.ne0 * s.ne1), 0.0f);
    }
    std::vector<float> got;
    gen_graph_run run(m.model);
    for (int ci = 0; ci < n_chunks; ++ci) {
        SCOPED_TRACE(testing::Message() << "chunk " << ci);
        std::vector<int32_t> codes((size_t) (chunk * n_q));
        for (int64_t g = 0; g < n_q; ++g) {
            for (int64_t t = 0; t < chunk; ++t) {
                // Frames are stored as one row of codes per time step, while the graph wants one
                // row of time steps per codebook. The first codebook fills indices 0 to chunk - 1,
                // and code 0 of the second one goes to index chunk.
                codes[(size_t) (g * chunk + t)] = (int32_t) frames[(size_t) (ci * chunk + t)][(size_t) g];
            }
        }
        std::map<std::string, std::vector<float>> in;
        std::vector<std::string> outs = {"out_audio"};
        for (const mtmd_state_slot & s : slots) {
            // The graph names each slot twice, with state_in_ for what it reads and state_out_ for
            // what it leaves, so the layout's name alone links the two.
            in["state_in_" + s.name] = state[s.name];
            outs.push_back("state_out_" + s.name);
        }
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
        // the code-prediction inputs get no data: the decoder branch does not read them
        auto out = run.run(p, in, outs, {{"inp_codes", codes}});
        ASSERT_EQ(out.count("out_audio"), 1u);
        got.insert(got.end(), out["out_audio"].begin(), out["out_audio"].end());
        for (const mtmd_state_slot & s : slots) {
            // Replaces the state as a whole, only after the run that read the old one. Appending
            // or merging would be wrong, as each output already is the full slot for the next
            // chunk.
            state[s.name] = out["state_out_" + s.name];
        }
        // The position counts frames since the start of the stream, not within the chunk: chunk,
        // then 2 * chunk, then 3 * chunk. It is a float like the rest of the state.
        EXPECT_EQ(state["tfm_pos"], std::vector<float>{(float) (chunk * (ci + 1))});
    }
    // Equal lengths mean that the chunks neither drop samples at a join nor emit an overlap twice.
    // The loop below also relies on it, since it indexes want with the positions of got.
    ASSERT_EQ(got.size(), want.size());
    double worst = 0, peak = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_LE(std::abs(got[i]), 1.0f) << i;
        worst = std::max(worst, std::abs(got[i] - want[i]));
        peak = std::max(peak, std::abs(want[i]));
    }
    EXPECT_GT(peak, 0.05);   // the stream is not silence
    EXPECT_LE(worst, 2e-4);
    // The clamp puts out exactly 1.0, so the reference can be searched for that value. Without
    // such a sample the case with the raised bias would not test the clamp.
    if (d.post_bias > 0.5f) {
        EXPECT_GT(std::count(want.begin(), want.end(), 1.0), 0) << "no sample reached the clamp";
    }
}

}   // namespace

TEST(Qwen3ttsGenGraph, ChunksWithCarriedStateJoinToTheContinuousStream) {
    struct stream_case {
        const char * what;
        float post_bias;
        std::vector<int64_t> dac_kernel;
    };
    // The kernels are the transposed convolutions of the two DAC blocks. For 4 and 6 the stride
    // and the overlap are equal, 2 and 3. For 5 and 7 the overlap is one step longer than the
    // stride, so a tail sized by the stride would be too short.
    const stream_case cases[] = {
        {"centred output", 0.0f, {4, 6}},
        {"output pushed past 1, so that the clamp acts", 1.0f, {4, 6}},
        // stride 2 with an overlap of 3: the tail carries K - K / 2 steps into the next chunk
        {"odd kernels", 0.0f, {5, 7}},
    };
    for (const stream_case & c : cases) {
        SCOPED_TRACE(c.what);
        q3_dims d;
        d.post_bias = c.post_bias;
        d.dac_kernel = c.dac_kernel;
        chunks_join(d);
    }
}

// A model the builder cannot lay out is refused with a message while building, for either branch:
// the build of the request fails, the process goes on.
TEST(Qwen3ttsGenGraph, BuildsItRefuses) {
    const int32_t wav = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    const int32_t step = MTMD_SUBCTX_GEN_PROCESS_STEP;
    // Builds the whole expected message, prefix included, since the comparison at the end is for
    // equality and not for a part of the text.
    const auto missing = [](const std::string & n) { return "qwen3tts: missing tensor " + n; };
    struct refuse_case {
        const char * what;
        int32_t gen_process;
        std::function<void(gen_graph_model &)> edit;
        std::string message;
    };
    // Each edit breaks one thing in an otherwise whole model, so the message can be traced to it.
    // The last entry edits nothing and expects an empty message, which shows that the fixture
    // itself builds and the refusals come from the edits.
    const std::vector<refuse_case> cases = {
        {"reference codes", MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE, nullptr,
         "qwen3tts: the reference-code encoder is not available"},
        {"a code predictor without layers", step, [](gen_graph_model & m) { m.model.layers.clear(); },
         "qwen3tts: the code predictor has no layers"},
        {"no first codebook", wav, [](gen_graph_model & m) { m.model.rvq_first_codebook = nullptr; },
         missing("a.gen.wav.quant.first.codebook.weight")},
        {"no rest codebooks", wav, [](gen_graph_model & m) { m.model.rvq_rest_codebook = nullptr; },
         missing("a.gen.wav.quant.rest.codebook.weight")},
        {"no first projection", wav, [](gen_graph_model & m) { m.model.rvq_first_out_proj_w = nullptr; },
         missing("a.gen.wav.quant.first.out_proj.weight")},
        {"no rest projection", wav, [](gen_graph_model & m) { m.model.rvq_rest_out_proj_w = nullptr; },
         missing("a.gen.wav.quant.rest.out_proj.weight")},
        {"no transformer input projection", wav, [](gen_graph_model & m) { m.model.codec_tfm_in_proj_w = nullptr; },
         missing("a.gen.wav.tfm.in_proj.weight")},
        {"no transformer output projection", wav, [](gen_graph_model & m) { m.model.codec_tfm_out_proj_w = nullptr; },
         missing("a.gen.wav.tfm.out_proj.weight")},
        {"no output snake alpha", wav, [](gen_graph_model & m) { m.model.dac_post_snake_alpha = nullptr; },
         missing("a.gen.wav.dac.post_snake.alpha")},
        {"no output snake beta", wav, [](gen_graph_model & m) { m.model.dac_post_snake_beta = nullptr; },
         missing("a.gen.wav.dac.post_snake.beta")},
        {"no output convolution", wav, [](gen_graph_model & m) { m.model.dac_post_conv_w = nullptr; },
         missing("a.gen.wav.dac.post_conv.weight")},
        // a frame holds 1 + 3 codes, one code row short of a fourth rest codebook
        {"more rest codebooks than acoustic codes", wav,
         [](gen_graph_model & m) {
             // The last dimension is the number of rest codebooks. Four of them and the first one
             // need 5 code rows, while a frame of the default fixture brings 1 + 3 = 4.
             m.add("rest4", {4, 8, 4}, std::vector<float>(4 * 8 * 4, 0.25f));
             m.model.rvq_rest_codebook = m.model.named_tensors.at("rest4");
         },
         "qwen3tts: fewer code rows than codebooks"},
        {"a whole model", wav, nullptr, ""},
    };
    for (const refuse_case & c : cases) {
        SCOPED_TRACE(c.what);
        q3_dims d;
        gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 512);
        q3_add_model(m, d);
        // Edits come before the upload, so that a tensor added by one of them is uploaded with the
        // others.
        if (c.edit) {
            c.edit(m);
        }
        m.upload();
        gen_graph_run run(m.model);
        mtmd_encode_params p;
        p.gen_process = c.gen_process;
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        std::string message;
        // Covers both creating the builder and building, so a refusal may come from either. The
        // message stays empty when nothing is thrown. An exception not derived from runtime_error
        // is not caught here and fails the test.
        try {
            std::unique_ptr<mtmd_graph> b = mtmd_build_graph(run.subctx(), batch, &p);
            EXPECT_NE(b->build(), nullptr);
        } catch (const std::runtime_error & e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
}
