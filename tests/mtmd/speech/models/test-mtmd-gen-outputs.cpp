// A speech generator's outputs through encode over stub graphs: chatterbox's reference tokens and
// their embeddings against a plain base-3 model, and the generic feature copy.
#include "gen-graph-run.h"
#include "speech/models/mtmd-gen-outputs.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// gen_process 5: "out_fsq" from the model's "stub.fsq"; otherwise "out_feats" from "stub.feats".
class stub_outputs : public mtmd_graph {
public:
    // Only gen_process is kept from the arguments. It decides in build which stub tensor is used
    // and under which output name.
    stub_outputs(mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) :
        mtmd_graph(ctx, img), gp_(a.gen_process) {}
    nabla_cgraph * build() override {
        const bool ref = gp_ == MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE;
        // Scaling by 1 keeps the values but makes a new tensor, so the name and the output flag
        // set below do not land on the model's own tensor.
        nabla_tensor * out = nabla_scale(ctx0, model.named_tensors.at(ref ? "stub.fsq" : "stub.feats"), 1.0f);
        if (ref) {
            // the reference encoder's positions, one for the empty raw entry
            nabla_tensor * pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, 1);
            nabla_set_name(pos, "inp_pos");
            nabla_set_input(pos);
            // Adds zero times the sum of the positions. The values stay the same, but out now
            // depends on inp_pos. Only tensors reached from out join the graph, so without this
            // the input would not be part of it.
            out = nabla_add(ctx0, out, nabla_scale(ctx0, nabla_sum(ctx0, nabla_cast(ctx0, pos, NABLA_TYPE_F32)), 0.0f));
        }
        nabla_set_name(out, ref ? "out_fsq" : "out_feats");
        nabla_set_output(out);
        nabla_graph_expand(gf, out);
        return gf;
    }

private:
    int32_t gp_;
};

// Builds a small chatterbox model and runs encode on it with the stub graph in place of the real
// one. The test maker is registered globally for the projector type, so the destructor takes it
// away again for later tests.
struct outputs_env {
    // frames of 8 values; a speech table of `rows` rows of E = 3 and optionally positions
    outputs_env(const std::vector<std::vector<float>> & frames, int64_t rows, int64_t pos_rows) :
        m(PROJECTOR_TYPE_CHATTERBOX) {
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_CHATTERBOX,
                                  [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
                                      return std::unique_ptr<mtmd_graph>(new stub_outputs(ctx, img, a));
                                  });
        std::vector<float> fsq;
        // Frames are laid end to end, 8 values each, to match the first dimension of stub.fsq.
        for (const auto & f : frames) {
            fsq.insert(fsq.end(), f.begin(), f.end());
        }
        m.add("stub.fsq", {8, (int64_t) frames.size()}, fsq);
        m.add("stub.feats", {5, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        for (int64_t r = 0; r < rows; ++r) {
            for (int e = 0; e < 3; ++e) {
                // The first value of row r is r itself, so a looked-up row reveals which code was
                // used. The steps of 0.25 tell the three columns apart.
                table.push_back((float) r + 0.25f * (float) e);
            }
        }
        m.add("a.gen.code.out_embd.weight", {3, rows}, table);
        // With pos_rows of 0 the tensor is not added at all, which is how a model without
        // positions is represented.
        if (pos_rows > 0) {
            for (int64_t r = 0; r < pos_rows; ++r) {
                for (int e = 0; e < 3; ++e) {
                    pos.push_back(-0.5f * (float) r + 0.01f * (float) e);
                }
            }
            m.add("a.gen.t3.speech_pos_emb", {3, pos_rows}, pos);
        }
        // Comes after the last add and before the run is built, so the run sees a complete model
        // with its data in place.
        m.upload();
        m.model.modality = MTMD_MODALITY_GEN_AUDIO;
        run = std::make_unique<gen_graph_run>(m.model);
        batch.is_audio = true;
        // One empty entry is enough, because the stub graph takes its values from model tensors
        // and not from the input.
        batch.entries.emplace_back();
    }
    ~outputs_env() { mtmd_graph_set_test_maker(PROJECTOR_TYPE_CHATTERBOX, nullptr); }

    // A null destination means that the output is not wanted. The state has no slots and lives
    // until encode returns, since the parameters hold only a raw pointer to it.
    bool encode(int32_t gp, std::vector<int32_t> * codes, std::vector<float> * embd, std::vector<float> * feats) {
        std::unique_ptr<mtmd_subctx_gen_state> state = mtmd_gen_state_new(run->subctx().backends->backend_cpu, 1, {});
        mtmd_encode_params p;
        p.imgs = &batch;
        p.gen_process = gp;
        p.gen_state = state.get();
        p.out_codes = codes;
        p.out_code_embd = embd;
        p.out_feats = feats;
        return run->subctx().encode(p);
    }

    // The order of the members matters: run is built on m.model, so it is declared after m and is
    // destroyed before it.
    gen_graph_model m;
    std::vector<float> table, pos;
    std::unique_ptr<gen_graph_run> run;
    mtmd_image_f32_batch batch;
};

// Each value's digit written out: round half away from zero of 0.999 v, plus one.
int32_t ref_code(const std::vector<float> & v) {
    int32_t c = 0, scale = 1;
    for (int k = 0; k < 8; ++k) {
        const double x = 0.999 * (double) v[(size_t) k];
        // The negative branch mirrors the positive one: -1 becomes -0.999, floor(0.999 + 0.5) is
        // 1, and the sign gives -1, so the digit is 0. Values from -1 to 1 therefore give digits
        // 0, 1 and 2.
        const int digit = (int) (x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5)) + 1;
        // The first value is the lowest digit and the eighth has weight 3^7 = 2187. With every
        // digit at 2 the code is 6560, the highest possible.
        c += digit * scale;
        scale *= 3;
    }
    return c;
}

// Sets the first value apart from the other seven, so that the lowest digit can be tested alone.
std::vector<float> frame(float first, float rest) {
    std::vector<float> f(8, rest);
    f[0] = first;
    return f;
}

TEST(GenOutputs, ChatterboxReferenceFramesBecomeBase3Tokens) {
    const struct {
        std::vector<float> values;
        // The code worked out by hand, or -1 where only ref_code supplies it. In the third case
        // the lowest digit is 2 and the other seven are 1, so the code is 2 + 3 + 9 + ... + 2187 =
        // 3281.
        int32_t code;
    } cases[] = {
        {frame(-1.0f, -1.0f), 0},
        {frame(1.0f, 1.0f), 6560},
        {frame(1.0f, 0.0f), 3281},
        {frame(0.5f, -1.0f), 1},      // 0.4995 rounds to 0: digit 1
        {frame(0.5006f, -1.0f), 2},   // 0.5001 rounds to 1: digit 2
        {{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, 1.0f}, 2 * 2187},
        {{0.2f, -0.7f, 0.9f, -0.3f, 0.6f, 0.0f, -0.55f, 0.45f}, -1},
    };
    std::vector<std::vector<float>> frames;
    for (const auto & c : cases) {
        frames.push_back(c.values);
        // Checks ref_code against the hand-worked codes first, since it is the yardstick for the
        // encoder further down.
        if (c.code >= 0) {
            EXPECT_EQ(ref_code(c.values), c.code);
        }
    }
    // Eight base-3 digits give 3^8 = 6561 codes, so the table has a row for each of them, and
    // there is one position row per frame.
    outputs_env env(frames, 6561, (int64_t) frames.size());
    std::vector<int32_t> codes;
    std::vector<float> embd;
    ASSERT_TRUE(env.encode(MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE, &codes, &embd, nullptr));
    ASSERT_EQ(codes.size(), frames.size());
    ASSERT_EQ(embd.size(), 3 * frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(codes[f], ref_code(frames[f])) << f;
        EXPECT_EQ(mtmd_chatterbox_fsq_code(frames[f].data()), codes[f]);
        for (size_t e = 0; e < 3; ++e) {
            // The table row is chosen by the code, but the position row by the frame number.
            // Mixing up the two would show, because both tables vary from row to row.
            EXPECT_FLOAT_EQ(embd[3 * f + e], env.table[3 * (size_t) codes[f] + e] + env.pos[3 * f + e]);
        }
    }
    // without positions the rows are the table's alone; without a destination nothing is read
    outputs_env bare(frames, 6561, 0);
    std::vector<float> rows;
    ASSERT_TRUE(bare.encode(MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE, &codes, &rows, nullptr));
    for (size_t f = 0; f < frames.size(); ++f) {
        // Column 0 of the table holds the row number, so without positions it must equal the code
        // exactly.
        EXPECT_EQ(rows[3 * f], (float) codes[f]);
    }
    std::vector<int32_t> only_codes;
    ASSERT_TRUE(bare.encode(MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE, &only_codes, nullptr, nullptr));
    EXPECT_EQ(only_codes, codes);
}

TEST(GenOutputs, ChatterboxReferenceRowsThatDoNotFitFail) {
    // The two frames have the codes 0 and 6560, the lowest and the highest.
    const std::vector<std::vector<float>> frames = {frame(-1.0f, -1.0f), frame(1.0f, 1.0f)};
    // In the first case code 0 fits a table of 100 rows but 6560 does not. In the second the table
    // is complete, but a single position row cannot serve two frames.
    const struct {
        int64_t rows, pos_rows;
        const char * error;
    } cases[] = {
        {100, 0, "encode: speech code beyond the speech table\n"},
        {6561, 1, "encode: unexpected speech table or positions\n"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.error);
        outputs_env env(frames, c.rows, c.pos_rows);
        mtmd_log_lines log;
        std::vector<int32_t> codes;
        std::vector<float> embd;
        EXPECT_FALSE(env.encode(MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE, &codes, &embd, nullptr));
        EXPECT_TRUE(log.has(c.error, NABLA_LOG_LEVEL_ERROR));
        EXPECT_EQ(codes, (std::vector<int32_t>{0, 6560}));   // filled before the rows failed
    }
}

TEST(GenOutputs, FeatureFramesAreCopiedAndAbsentOutputsLeaveTheirDestination) {
    // The frame and the table are there only because the constructor needs them. A step run takes
    // the other branch of the stub and puts out stub.feats.
    outputs_env env({frame(0.0f, 0.0f)}, 10, 0);
    std::vector<float> feats;
    // Filled beforehand, so the last check can tell a vector left alone from one that was cleared
    // or overwritten.
    std::vector<int32_t> codes = {7, 7};
    ASSERT_TRUE(env.encode(MTMD_SUBCTX_GEN_PROCESS_STEP, &codes, nullptr, &feats));
    EXPECT_EQ(feats, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(codes, (std::vector<int32_t>{7, 7}));
}

// Graph outputs as leaf tensors holding given values, on the CPU, beside a model of a given type.
struct leaf_graph {
    explicit leaf_graph(projector_type type) {
        // Room for 64 tensor headers and one graph, with no data, which is allocated later in
        // graph().
        nabla_init_params p = {64 * nabla_tensor_overhead() + nabla_graph_overhead(), nullptr, true};
        ctx.reset(nabla_init(p));
        model.proj_type = type;
        model.modality = MTMD_MODALITY_GEN_AUDIO;
    }
    // The buffer is still null if graph() was never called. It is freed here in the body, before
    // the context that owns the tensors goes away with the members.
    ~leaf_graph() {
        if (buf != nullptr) {
            nabla_backend_buffer_free(buf);
        }
    }
    // Only records the values, as the tensor has no memory yet. Tensors have to be added before
    // graph(), which allocates whatever the context holds at that moment.
    void add(const std::string & name, std::vector<float> values) {
        nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, (int64_t) values.size());
        nabla_set_name(t, name.c_str());
        outs.emplace_back(t, std::move(values));
    }
    // a head of ne2 = groups - 1, read for its shape only: in the model's map, or in its field as
    // the loader of the code generators keeps it
    void head(int64_t groups, bool in_field = false) {
        // For 16 groups the third dimension is 15. No values are ever written to this tensor.
        nabla_tensor * t = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 1, 1, groups - 1);
        nabla_set_name(t, "a.gen.code.head.weight");
        if (in_field) {
            model.code_head = t;
        } else {
            model.named_tensors["a.gen.code.head.weight"] = t;
        }
    }
    // Allocates the tensors, copies the recorded values in and lists each one in the graph, where
    // the readers find it by name. Nothing is computed, since the tensors are leaves that already
    // hold their results. Call it once per object, after the adds.
    nabla_cgraph * graph() {
        buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type());
        nabla_cgraph * gf = nabla_new_graph(ctx.get());
        for (auto & o : outs) {
            nabla_backend_tensor_set(o.first, o.second.data(), 0, o.second.size() * sizeof(float));
            nabla_graph_expand(gf, o.first);
        }
        return gf;
    }

    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx;
    nabla_backend_buffer_t buf = nullptr;
    std::vector<std::pair<nabla_tensor *, std::vector<float>>> outs;
    mtmd_model model;
};

// The comparison is strict: with a threshold of -4, a score of exactly -4 does not end the speech,
// while -3.9 does.
TEST(GenOutputs, EndOfSpeechIsAScoreAboveTheThreshold) {
    const struct {
        float score;
        bool eos;
    } cases[] = {{-4.0f, false}, {-3.9f, true}, {-4.1f, false}, {10.0f, true}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.score);
        leaf_graph g(PROJECTOR_TYPE_QWEN3TTS_GEN);
        g.model.hparams.eos_threshold = -4.0f;
        g.add("out_eos_score", {c.score});
        nabla_cgraph * gf = g.graph();
        // Starts as the opposite of the expected answer, so a flag that was never written fails
        // the check.
        bool eos = !c.eos;
        mtmd_encode_params p;
        p.out_eos = &eos;
        mtmd_gen_read_generic_outputs(gf, g.model, p);
        EXPECT_EQ(eos, c.eos);
    }
    // no score output: the destination keeps its value
    leaf_graph g(PROJECTOR_TYPE_QWEN3TTS_GEN);
    g.add("out_feats", {1.0f});
    nabla_cgraph * gf = g.graph();
    bool eos = true;
    mtmd_encode_params p;
    p.out_eos = &eos;
    mtmd_gen_read_generic_outputs(gf, g.model, p);
    EXPECT_TRUE(eos);
}

TEST(GenOutputs, DecodedAudioKeepsTheSamplesOfTheFramesThatCarriedCodes) {
    // The samples are kept in proportion to the frames: 48000 * 12 / 30 = 19200. All frames keep
    // all samples, and a total of 0 frames returns the count unchanged instead of dividing by it.
    EXPECT_EQ(mtmd_gen_trimmed_samples(48000, 12, 30), 19200u);
    EXPECT_EQ(mtmd_gen_trimmed_samples(48000, 30, 30), 48000u);
    EXPECT_EQ(mtmd_gen_trimmed_samples(48000, 12, 0), 48000u);
    // Trimming needs both the right type and a head. The Qwen3-TTS and Zonos types trim when a
    // head is present, in the map or in the field. Qwen3-TTS without a head keeps all 48000
    // samples, and so do the other types even with one.
    const struct {
        projector_type type;
        size_t real_frames;
        bool with_head;
        size_t want;
        bool head_in_field = false;
    } cases[] = {
        {PROJECTOR_TYPE_QWEN3TTS_GEN, 12, true, 19200},       {PROJECTOR_TYPE_QWEN3TTS_GEN, 30, true, 48000},
        {PROJECTOR_TYPE_QWEN3TTS_GEN, 12, false, 48000},      {PROJECTOR_TYPE_QWEN3TTS_GEN, 12, true, 19200, true},
        {PROJECTOR_TYPE_ZONOS3_GEN, 12, true, 19200},         {PROJECTOR_TYPE_DRAMA3_GEN, 12, true, 48000},
        {PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, 12, true, 48000}, {PROJECTOR_TYPE_FISH_S2_GEN, 12, true, 48000},
        {PROJECTOR_TYPE_YUE2_GEN, 12, true, 48000},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.real_frames << " frames"
                                        << (c.head_in_field ? ", head in the model's field" : ""));
        leaf_graph g(c.type);
        // The decoder's full window in frames, against which the frames that carried codes are
        // measured.
        g.model.hparams.n_frames_w = 30;
        if (c.with_head) {
            g.head(16, c.head_in_field);
        }
        g.add("out_audio", std::vector<float>(48000, 0.5f));
        nabla_cgraph * gf = g.graph();
        // With 16 groups, 12 frames make 192 codes, and 192 / 16 gives the 12 frames back. The
        // group count comes from the head, so without a head the frames cannot be worked out.
        const std::vector<int32_t> codes(16 * c.real_frames, 1);
        std::vector<float> audio;
        mtmd_encode_params p;
        p.codes = &codes;
        p.out_audio = &audio;
        mtmd_gen_read_generic_outputs(gf, g.model, p);
        EXPECT_EQ(audio.size(), c.want);
    }
}

TEST(GenOutputs, StateWriteBackSkipsTowerSlots) {
    leaf_graph g(PROJECTOR_TYPE_DRAMA3_GEN);
    // A slot is matched to its output by name, as state_out_ followed by the slot's name.
    g.add("state_out_a", {1.0f, 2.0f});
    g.add("state_out_b", {3.0f, 4.0f});
    g.add("state_out_c", {5.0f, 6.0f});
    nabla_cgraph * gf = g.graph();
    std::vector<mtmd_state_slot> layout(3);
    layout[0].name = "a";
    layout[1].name = "b";
    // The middle slot is the one to skip, so the test also shows that the slot after it still gets
    // its own values and not those of b.
    layout[1].tower = true;
    layout[2].name = "c";
    // Two values per slot, the same size as each output above.
    for (mtmd_state_slot & s : layout) {
        s.ne0 = 2;
        s.ne1 = 1;
    }
    // Declared before the state, so the backend outlives the tensors made on it.
    std::unique_ptr<mtmd_backends> be = std::make_unique<mtmd_backends>(nullptr, 1, (size_t) 64);
    std::unique_ptr<mtmd_subctx_gen_state> state = mtmd_gen_state_new(be->backend_cpu, 1, layout);
    ASSERT_TRUE(state != nullptr);
    ASSERT_EQ(state->tensors.size(), 3u);
    mtmd_gen_write_back_state(gf, layout, *state);
    // Slot b reads as zeros although the graph has 3 and 4 for it: its output was not copied, and
    // a new state starts at zero.
    const std::vector<std::vector<float>> want = {{1.0f, 2.0f}, {0.0f, 0.0f}, {5.0f, 6.0f}};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<float> v(2);
        nabla_backend_tensor_get(state->tensors[i], v.data(), 0, sizeof(float) * 2);
        EXPECT_EQ(v, want[i]) << "slot " << i;
    }
}

TEST(GenOutputs, MissingRequiredOutputsAreFatal) {
    // In this style the child process runs the test afresh from the start instead of carrying on
    // from a fork, which matters when the process already has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    leaf_graph g(PROJECTOR_TYPE_QWEN3TTS_GEN);
    g.add("out_feats", {1.0f});
    // Two values where exactly one is allowed. The audio case below does not ask for the flag, so
    // this tensor does not disturb it.
    g.add("out_eos_score", {1.0f, 2.0f});
    nabla_cgraph * gf = g.graph();
    std::vector<float> audio;
    mtmd_encode_params p;
    p.out_audio = &audio;
    EXPECT_DEATH(mtmd_gen_read_generic_outputs(gf, g.model, p),
                 "out_audio requested but graph has no \"out_audio\" tensor");
    bool eos = false;
    // A fresh set of parameters, because p still asks for the missing audio and could abort for
    // that reason instead.
    mtmd_encode_params q;
    q.out_eos = &eos;
    EXPECT_DEATH(mtmd_gen_read_generic_outputs(gf, g.model, q), "nabla_nelements\\(eos\\) == 1");
    std::vector<mtmd_state_slot> layout(1);
    layout[0].name = "missing";
    // Left without any tensors, since the missing graph output has to be reported before the state
    // is written.
    mtmd_subctx_gen_state state;
    EXPECT_DEATH(mtmd_gen_write_back_state(gf, layout, state), "graph has no \"state_out_missing\" tensor");
}

}   // namespace
