// The graph factory: the builder class of every projector type, the batch it records, the
// generation values it hands each class with and without a request, its fatal checks, and the
// types without a graph, which loading refuses before any builder is asked.
#include "encoders/mtmd-graph-factory.h"
#include "base/mtmd-log.h"

#include "projector-graph-env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The builder class of every projector type id 0..102, written out independently of the library.
const char * const want_class[] = {
    "mtmd_graph_inkling",
    "mtmd_graph_llava",
    "mtmd_graph_llava",
    "mtmd_graph_llava",
    "mtmd_graph_llava",
    "mtmd_graph_minicpmv",
    "mtmd_graph_llava",
    "mtmd_graph_qwen2vl",
    "mtmd_graph_qwen3vl",
    "mtmd_graph_ling3vl",
    // 10
    "mtmd_graph_step3vl",
    "mtmd_graph_siglip",
    "mtmd_graph_mobilenetv5",
    nullptr,
    "mtmd_graph_gemma4v",
    "mtmd_graph_gemma4a",
    "mtmd_graph_gemma4uv",
    "mtmd_graph_gemma4ua",
    "mtmd_graph_siglip",
    "mtmd_graph_siglip",
    // 20
    "mtmd_graph_pixtral",
    "mtmd_graph_qwen2vl",
    "mtmd_graph_whisper_enc",
    "mtmd_graph_internvl",
    "mtmd_graph_tarn4",
    "mtmd_graph_whisper_enc",
    "mtmd_graph_qwen3a",
    "mtmd_graph_whisper_enc",
    "mtmd_graph_whisper_enc",
    "mtmd_graph_vibevoice_asr",
    // 30
    nullptr,
    "mtmd_graph_whisper_enc",
    "mtmd_graph_voxtral_rt",
    "mtmd_graph_whisper_enc",
    "mtmd_graph_whisper_enc",
    "mtmd_graph_siglip",
    "mtmd_graph_lfm3vl",
    "mtmd_graph_siglip",
    "mtmd_graph_kimivl",
    "mtmd_graph_paddleocr",
    // 40
    "mtmd_graph_pixtral",
    "mtmd_graph_cogvlm",
    "mtmd_graph_siglip",
    "mtmd_graph_dotsocr",
    "mtmd_graph_dotsocr",
    "mtmd_graph_dots3note_a",
    "mtmd_graph_deepseekocr",
    "mtmd_graph_deepseekocr2",
    "mtmd_graph_deepseek4v",
    "mtmd_graph_deepseek4v",
    // 50
    "mtmd_graph_conformer",
    "mtmd_graph_conformer",
    "mtmd_graph_lfm3a",
    "mtmd_graph_glm4v",
    "mtmd_graph_glm4v",
    "mtmd_graph_youtuvl",
    "mtmd_graph_yasa2",
    "mtmd_graph_kimik25",
    "mtmd_graph_kimik3",
    "mtmd_graph_kimik25",
    // 60
    "mtmd_graph_nemotron_v2_vl",
    "mtmd_graph_nemotron_omni",
    "mtmd_graph_hunyuanvl",
    "mtmd_graph_hy_v4",
    "mtmd_graph_parakeet",
    "mtmd_graph_exaone4_5",
    "mtmd_graph_minicpmv4_6",
    "mtmd_graph_minicpmv4_6",
    "mtmd_graph_minicpmv4_6",
    "mtmd_graph_granite_speech",
    // 70
    "mtmd_graph_nemotron_transcribe",
    "mtmd_graph_mimovl",
    "mtmd_graph_magevl",
    "mtmd_graph_minimax_m3",
    "mtmd_graph_granite4_vision",
    "mtmd_graph_mimo_audio",
    "mtmd_graph_qwen3tts_spkenc",
    "mtmd_graph_qwen3tts_gen",
    "mtmd_graph_pockettts_spkenc",
    "mtmd_graph_pockettts_gen",
    // 80
    "mtmd_graph_moshi",
    "mtmd_graph_moshi_gen",
    "mtmd_graph_soprano",
    "mtmd_graph_kokoro",
    "mtmd_graph_tiny_voca",
    "mtmd_graph_lfm3a_gen",
    "mtmd_graph_drama3_gen",
    "mtmd_graph_zonos3_gen",
    "mtmd_graph_zonos3_spkenc",
    "mtmd_graph_yue2_gen",
    // 90
    "mtmd_graph_voxcpm2_gen",
    "mtmd_graph_voxcpm2_spkenc",
    "mtmd_graph_music3_gen",
    "mtmd_graph_fish_s2_gen",
    "mtmd_graph_fish_s2_spkenc",
    "mtmd_graph_muse_glimmer",
    "mtmd_graph_sensenova_u1",
    "mtmd_graph_siglip",
    "mtmd_graph_muse_spark_audio",
    "mtmd_graph_chatterbox",
    // 100
    "mtmd_graph_chatterbox_spkenc",
    "mtmd_graph_inkling2v",
    nullptr,
};
// A row's index is the type id, so this guards the count: a dropped or added row fails to compile,
// while two swapped rows only show up in the test. The null rows are 13, 30 and 102, the ids for
// which no builder may be found.
static_assert(sizeof(want_class) / sizeof(want_class[0]) == 103, "ids 0..102");

// A loaded model whose projector type a test changes, its sub-context, and extra tensors that
// generation types look up by name.
class factory_env {
public:
    // The context size counts 16 tensor records and nothing for data, so the tensors added below
    // offer only names and shapes. Five are added here; going past 16 needs a larger size.
    factory_env() : W_(make_file()), env_(W_.model(), 0) {
        nabla_init_params p = {16 * nabla_tensor_overhead(), nullptr, true};
        extra_.reset(nabla_init(p));
        add("a.gen.input_linear.weight", 16, 4, 1);
        add("a.gen.code.head.weight", 4, 4, 8);
        add("a.gen.code.embd.weight", 4, 4, 4);
        add("a.gen.nar.out.weight", 16, 4, 1);
        add("a.gen.flow.pre.weight", 6, 4, 1);
        // PROJECTOR_TYPE_POCKETTTS_GEN hands this value on as n_step and stops when it is 0, so
        // the fixture needs a positive one.
        model().hparams.n_step = 4;
        // The loaded type is kept because build() overwrites the field on the shared model and has
        // to put it back.
        type_ = model().proj_type;
        // Three identical images, so n_batch must come out as 3. The tile grid and original size
        // differ from the pixel size, which lets the tiling check tell the fields apart.
        for (int i = 0; i < 3; ++i) {
            mtmd_image_f32 img;
            img.size_x = 24;
            img.size_y = 16;
            img.tile_grid_x = 3;
            img.tile_grid_y = 2;
            img.orig_nx = 700;
            img.orig_ny = 500;
            batch.entries.push_back(img);
        }
    }
    // Members are still alive in the destructor body, so the model goes back to its loaded type
    // before its weights are released.
    ~factory_env() { model().proj_type = type_; }

    mtmd_model & model() { return W_.model(); }

    // The builder the factory makes for the type; args receives what its maker was handed.
    std::unique_ptr<mtmd_graph> build(int32_t type, const mtmd_encode_params * params, mtmd_graph_args * args,
                                      bool stub = true) {
        // Only the type field changes. The weights stay those of the gemma3 fixture, so a real
        // builder of another type would not find its tensors, and the stub stands in for it.
        model().proj_type = (projector_type) type;
        // Declared at function scope rather than inside the if, so the stub stays in place while
        // mtmd_build_graph runs and goes away on return.
        std::unique_ptr<stub_builder_for> s;
        if (stub) {
            s = std::make_unique<stub_builder_for>(type, nullptr, args);
        }
        std::unique_ptr<mtmd_graph> g = mtmd_build_graph(env_.subctx(), batch, params);
        // Restored before returning, so a test may call build() for one type after another on the
        // same fixture.
        model().proj_type = type_;
        return g;
    }
    // For tests that look only at the recorded values: the builder itself is dropped as soon as
    // build() returns.
    mtmd_graph_args args_of(int32_t type, const mtmd_encode_params * params) {
        mtmd_graph_args a;
        build(type, params, &a);
        return a;
    }

    // Public because a test compares addresses: the builder must point at this very batch and at
    // its first entry.
    mtmd_image_f32_batch batch;

private:
    // The file uses default dimensions and a fixed seed, so each fixture starts from the same
    // weights.
    static projector_file make_file() {
        projector_file f(9);
        f.add_model(projector_fixture_type("gemma3"), projector_dims());
        return f;
    }
    // The model's map gets a plain pointer under the same name the tensor carries; the memory
    // belongs to extra_, not to the model.
    void add(const char * name, int64_t ne0, int64_t ne1, int64_t ne2) {
        nabla_tensor * t = nabla_new_tensor_3d(extra_.get(), NABLA_TYPE_F32, ne0, ne1, ne2);
        nabla_set_name(t, name);
        model().named_tensors[name] = t;
    }

    // Members are initialised in this order, and env_ takes the model out of W_, so W_ must stay
    // declared first.
    projector_weights W_;
    projector_graph_env env_;
    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> extra_;
    projector_type type_;
};

// Each id is checked twice against the table: by the name lookup, and by the class name that
// reaches the maker when a builder is really asked for. The two could otherwise drift apart.
TEST(ProjectorGraphFactory, PicksTheClassOfEveryTypeAndRecordsTheBatch) {
    // The threadsafe style runs the test binary again for each expected death instead of carrying
    // on in a forked copy, so threads started earlier by the library cannot upset the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    factory_env fx;
    for (int32_t type = 0; type <= 102; ++type) {
        SCOPED_TRACE(testing::Message() << "projector type " << type);
        const char * want = want_class[type];
        if (want == nullptr) {
            EXPECT_EQ(mtmd_graph_class_name(type), nullptr);
            // refused before any builder is asked, even one a test registered
            EXPECT_DEATH(fx.build(type, nullptr, nullptr), "missing cgraph builder");
            continue;
        }
        EXPECT_STREQ(mtmd_graph_class_name(type), want);
        mtmd_graph_args args;
        const std::unique_ptr<mtmd_graph> g = fx.build(type, nullptr, &args);
        ASSERT_TRUE(g != nullptr);
        EXPECT_STREQ(args.class_name, want);
        EXPECT_EQ(g->n_batch, 3);
        // The batch is recorded by address, not copied, so a caller must keep it alive for as long
        // as the builder uses it.
        EXPECT_EQ(g->imgs, &fx.batch);
        EXPECT_EQ(g->proj_type, type);
        // One builder serves all three images; its img is the first entry itself, not a copy of
        // it.
        EXPECT_EQ(&g->img, &fx.batch.entries.front());
    }
    // An id below the range must give null rather than read before the start of a table.
    EXPECT_EQ(mtmd_graph_class_name(-1), nullptr);
}

TEST(ProjectorGraphFactory, GenerationClassesTakeTheirDefaultsWithoutARequest) {
    factory_env fx;
    // Every column is checked for every row, so a zero is an expectation too: soprano must arrive
    // with top_k 0, and a default leaking in from another class would fail here.
    const struct {
        projector_type type;
        int32_t gen_process, n_frames, top_k;
        float top_p, temperature, cfg_scale;
        int32_t flow_steps;
        bool prefill, embd_only;
    } cases[] = {
        {PROJECTOR_TYPE_QWEN3TTS_GEN, 1, 1, 50, 1.0f, 0.0f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_MOSHI_GEN, 1, 1, 250, 0.0f, 0.8f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_SOPRANO, 1, 2, 0, 0.0f, 0.0f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_TINY_VOCA, 7, 1, 0, 0.0f, 0.0f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_LFM3A_GEN, 1, 1, 0, 0.0f, 0.0f, 0.0f, 0, false, true},
        {PROJECTOR_TYPE_DRAMA3_GEN, 1, 1, 30, 0.9f, 1.0f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_FISH_S2_GEN, 1, 1, 30, 0.9f, 1.0f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_ZONOS3_GEN, 1, 1, 0, 0.0f, 0.0f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_YUE2_GEN, 6, 1, 0, 0.0f, 0.0f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_VOXCPM2_GEN, 1, 1, 0, 0.0f, 0.0f, 2.0f, 10, false, false},
        {PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, 1, 1, 0, 0.0f, 1.0f, 1.0f, 0, false, false},
        {PROJECTOR_TYPE_CHATTERBOX, 1, 1, 0, 0.0f, 0.0f, 0.0f, 0, false, false},
        {PROJECTOR_TYPE_POCKETTTS_GEN, 1, 1, 0, 0.0f, 0.0f, 0.0f, 0, false, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(mtmd_projector_type_name(c.type));
        const mtmd_graph_args a = fx.args_of(c.type, nullptr);
        EXPECT_EQ(a.gen_process, c.gen_process);
        EXPECT_EQ(a.n_frames, c.n_frames);
        EXPECT_EQ(a.top_k, c.top_k);
        EXPECT_FLOAT_EQ(a.top_p, c.top_p);
        EXPECT_FLOAT_EQ(a.temperature, c.temperature);
        EXPECT_FLOAT_EQ(a.cfg_scale, c.cfg_scale);
        EXPECT_EQ(a.flow_steps, c.flow_steps);
        EXPECT_EQ(a.prefill, c.prefill);
        EXPECT_EQ(a.embd_only, c.embd_only);
        // Without a request there is no generation state to pass on, whatever the type.
        EXPECT_EQ(a.gen_state, nullptr);
    }
    EXPECT_EQ(fx.args_of(PROJECTOR_TYPE_KOKORO, nullptr).kokoro, (std::array<int32_t, 4>{2, 0, 2, 241}));
    // The 4 is the n_step the fixture wrote into the model's hparams, not a default of the
    // factory.
    EXPECT_EQ(fx.args_of(PROJECTOR_TYPE_POCKETTTS_GEN, nullptr).n_step, 4);
    EXPECT_EQ(fx.args_of(PROJECTOR_TYPE_VOXTRAL_RT, nullptr).enc_state, nullptr);
    // The tiling comes from the first image of the batch: its tile grid of 3 x 2, then its
    // original size of 700 x 500.
    const mtmd_graph_args g4 = fx.args_of(PROJECTOR_TYPE_GRANITE4_VISION, nullptr);
    EXPECT_EQ(g4.tiling, (std::array<int32_t, 4>{3, 2, 700, 500}));
    // Both quotients are whole-number divisions: 16 / 24 is 0, and 24 / 8 on the next line is 3.
    EXPECT_EQ(g4.ny_over_nx, 16 / 24);
    EXPECT_EQ(g4.nx_over_patch, 24 / 8);
}

TEST(ProjectorGraphFactory, GenerationValuesFollowTheRequest) {
    factory_env fx;
    const std::vector<int32_t> codes24(24, 1);
    // One negative code is enough to clear embd_only for lfm3a. The next list differs only in
    // having 0 there, which counts as a valid code, and an empty list holds no negative code and
    // so behaves like a valid one.
    const std::vector<int32_t> codes_neg = {1, 2, -1, 3};
    const std::vector<int32_t> codes_ok = {1, 2, 0, 3};
    const std::vector<int32_t> codes_none;
    const std::vector<int32_t> codes8(8, 0);
    // The same 512 floats are read by gen_process for voxcpm2: process 2 makes 2 frames of 256,
    // process 8 makes 16 frames of 32 and sets features, and process 1 stays at one frame.
    const std::vector<float> feats512(512, 0.5f);
    const std::vector<float> feats320(320, 0.5f);
    struct req_case {
        const char * what;
        projector_type type;
        int32_t gen_process;
        const std::vector<int32_t> * codes;
        const std::vector<float> * feats;
        int32_t n_frames;
        bool flag;   // prefill, codes-valid or features, by type
    };
    // Frame counts follow from the input length. 24 codes are 3 frames of 8 for moshi but 6 of 4
    // for drama3; 320 floats are 20 frames of 16 for yue2 and pockettts but 10 of 32 for music3. A
    // step of lfm3a or zonos3 is one frame however many codes it brings.
    const req_case cases[] = {
        {"moshi step with codes", PROJECTOR_TYPE_MOSHI_GEN, 1, &codes24, nullptr, 3, true},
        {"moshi decode with codes", PROJECTOR_TYPE_MOSHI_GEN, 2, &codes24, nullptr, 3, false},
        {"moshi step without codes", PROJECTOR_TYPE_MOSHI_GEN, 1, nullptr, nullptr, 1, false},
        {"voxcpm2 decode of 512 values", PROJECTOR_TYPE_VOXCPM2_GEN, 2, nullptr, &feats512, 2, false},
        {"voxcpm2 features in", PROJECTOR_TYPE_VOXCPM2_GEN, 8, nullptr, &feats512, 16, true},
        {"voxcpm2 step with features", PROJECTOR_TYPE_VOXCPM2_GEN, 1, nullptr, &feats512, 1, false},
        {"lfm3a step with a negative code", PROJECTOR_TYPE_LFM3A_GEN, 1, &codes_neg, nullptr, 1, false},
        {"lfm3a step with codes", PROJECTOR_TYPE_LFM3A_GEN, 1, &codes_ok, nullptr, 1, true},
        {"lfm3a step with no codes", PROJECTOR_TYPE_LFM3A_GEN, 1, &codes_none, nullptr, 1, true},
        {"lfm3a decode", PROJECTOR_TYPE_LFM3A_GEN, 2, &codes8, nullptr, 2, false},
        {"zonos3 step with codes", PROJECTOR_TYPE_ZONOS3_GEN, 1, &codes24, nullptr, 1, true},
        {"zonos3 decode", PROJECTOR_TYPE_ZONOS3_GEN, 2, &codes24, nullptr, 2, false},
        {"drama3 with codes", PROJECTOR_TYPE_DRAMA3_GEN, 1, &codes24, nullptr, 6, false},
        {"music3 frame index", PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, 9, nullptr, &feats320, 10, false},
        {"yue2 latent out", PROJECTOR_TYPE_YUE2_GEN, 7, nullptr, &feats320, 20, false},
        {"pockettts with latents", PROJECTOR_TYPE_POCKETTTS_GEN, 1, nullptr, &feats320, 20, false},
    };
    for (const req_case & c : cases) {
        SCOPED_TRACE(c.what);
        mtmd_encode_params p;
        p.gen_process = c.gen_process;
        p.codes = c.codes;
        p.feats = c.feats;
        // Neither value equals moshi's defaults of 250 and 0.8, so finding them in the arguments
        // proves that the request was used.
        p.top_k = 7;
        p.temperature = 0.25f;
        const mtmd_graph_args a = fx.args_of(c.type, &p);
        EXPECT_EQ(a.gen_process, c.gen_process);
        EXPECT_EQ(a.n_frames, c.n_frames);
        // The flag column stands for a different field in each branch. For the types outside these
        // branches it is not checked, and their rows leave it false.
        if (c.type == PROJECTOR_TYPE_MOSHI_GEN || c.type == PROJECTOR_TYPE_ZONOS3_GEN) {
            EXPECT_EQ(a.prefill, c.flag);
        } else if (c.type == PROJECTOR_TYPE_LFM3A_GEN) {
            EXPECT_EQ(a.embd_only, c.flag);
        } else if (c.type == PROJECTOR_TYPE_VOXCPM2_GEN) {
            EXPECT_EQ(a.features, c.flag);
        }
        if (c.type == PROJECTOR_TYPE_MOSHI_GEN) {
            EXPECT_EQ(a.top_k, 7);
            EXPECT_FLOAT_EQ(a.temperature, 0.25f);
        }
    }
    // 10 frames at the latent rate: 10 * 44100 / 24000 * 960 / 512 = 34.45
    mtmd_encode_params m;
    // The 34.45 worked out above must arrive as the whole number 34. This value does not tell
    // rounding from cutting off, since both give 34.
    m.gen_process = 9;
    m.feats = &feats320;
    EXPECT_EQ(fx.args_of(PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, &m).n_frames_converted, 34);
    // Both numbers replace a default seen without a request: 10 flow steps become 4 and a
    // cfg_scale of 2.0 becomes 3.5. Process 2 is accepted here although no features are given.
    mtmd_encode_params v;
    v.gen_process = 2;
    v.flow_steps = 4;
    v.cfg_scale = 3.5f;
    const mtmd_graph_args va = fx.args_of(PROJECTOR_TYPE_VOXCPM2_GEN, &v);
    EXPECT_EQ(va.flow_steps, 4);
    EXPECT_FLOAT_EQ(va.cfg_scale, 3.5f);
    mtmd_gen_ref ref;
    // The three reference tokens are counted together with the four codes, giving 7. The 330
    // feature values hold four full frames of 80, and the 10 left over must not count as a fifth.
    ref.tokens = {5, 6, 7};
    ref.prompt_feat.assign(80 * 4 + 10, 0.0f);
    mtmd_encode_params cb;
    cb.codes = &codes_ok;
    cb.ref = &ref;
    cb.n_mel_frames = 9;
    const mtmd_graph_args ca = fx.args_of(PROJECTOR_TYPE_CHATTERBOX, &cb);
    EXPECT_EQ(ca.n_tokens, 4 + 3);
    EXPECT_EQ(ca.n_ref_frames, 4);
    EXPECT_EQ(ca.n_mel_frames, 9);
}

TEST(ProjectorGraphFactory, RequestsThatDoNotFitTheModelAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    factory_env fx;
    const std::vector<int32_t> codes5(5, 0);
    const std::vector<float> feats100(100, 0.0f);
    const std::vector<float> feats10(10, 0.0f);
    // The lengths are picked to miss the frame sizes: 5 codes are no multiple of moshi's 8 or
    // lfm3a's 4, 100 floats none of voxcpm2's 256, and 10 floats none of pockettts's 16. An lfm3a
    // decode without codes has zero frames and is refused, whereas a step without them is allowed.
    // Messages are regular expressions, hence the escaped brackets.
    const struct {
        projector_type type;
        int32_t gen_process;
        const std::vector<int32_t> * codes;
        const std::vector<float> * feats;
        const char * message;
    } cases[] = {
        {PROJECTOR_TYPE_MOSHI_GEN, 1, &codes5, nullptr, "params->codes->size\\(\\) % \\(size_t\\) n_q == 0"},
        {PROJECTOR_TYPE_LFM3A_GEN, 1, &codes5, nullptr, "params->codes->size\\(\\) % \\(size_t\\) n_cb == 0"},
        {PROJECTOR_TYPE_LFM3A_GEN, 2, nullptr, nullptr, "NABLA_ASSERT\\(n_frames > 0\\) failed"},
        {PROJECTOR_TYPE_VOXCPM2_GEN, 2, nullptr, &feats100,
         "params->feats->size\\(\\) % \\(g::n_latent \\* g::n_patch\\) == 0"},
        {PROJECTOR_TYPE_POCKETTTS_GEN, 1, nullptr, &feats10, "params->feats->size\\(\\) % \\(size_t\\) n_latent == 0"},
        {PROJECTOR_TYPE_TINY_VOCA, 7, nullptr, &feats10, "params->feats->size\\(\\) % n_embd == 0"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.message);
        mtmd_encode_params p;
        p.gen_process = c.gen_process;
        p.codes = c.codes;
        p.feats = c.feats;
        EXPECT_DEATH(fx.args_of(c.type, &p), c.message);
    }
    // Codes are given so that the reference is what this request lacks. With no request at all the
    // same type is accepted, as the defaults test shows.
    mtmd_encode_params no_ref;
    const std::vector<int32_t> codes = {1};
    no_ref.codes = &codes;
    EXPECT_DEATH(fx.args_of(PROJECTOR_TYPE_CHATTERBOX, &no_ref), "NABLA_ASSERT\\(params->ref\\) failed");
    // This alters the fixture's shared model for good, so it has to stay last: the pockettts row
    // above relies on n_step being 4 to reach its own check.
    fx.model().hparams.n_step = 0;
    EXPECT_DEATH(fx.args_of(PROJECTOR_TYPE_POCKETTTS_GEN, nullptr), "NABLA_ASSERT\\(n_step > 0\\) failed");
}

// Types the library has no graph for fail at load, before any builder exists to be asked.
TEST(ProjectorGraphFactory, LoadingATypeWithoutAGraphFailsCleanly) {
    // Counts calls of the makers registered below. The maker returns no builder, so a call would
    // be noticed only through this count.
    int asked = 0;
    const auto counting = [&asked](mtmd_subctx &, const mtmd_image_f32 &, const mtmd_graph_args &) {
        ++asked;
        return std::unique_ptr<mtmd_graph>();
    };
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_GEMMA3NA, counting);
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN25O, counting);
    const struct {
        const char * key;
        const char * name;
    } cases[] = {
        {"clip.vision.projector_type", "gemma3na"},
        {"clip.vision.projector_type", "qwen2.5o"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // A file that would load as gemma3 has just its type name overwritten, so the name is what
        // makes loading throw. Each case needs a file of its own because the weights take it over
        // by move.
        projector_file f(2);
        f.add_model(projector_fixture_type("gemma3"), projector_dims());
        f.set_str(c.key, c.name);
        EXPECT_THROW(projector_weights w(std::move(f)), std::runtime_error);
    }
    {
        // The same refusal through the audio key, starting from a file with an audio model.
        projector_file f(2);
        f.add_model(projector_fixture_type("qwen2a"), projector_dims());
        f.set_str("clip.audio.projector_type", "gemma3na");
        EXPECT_THROW(projector_weights w(std::move(f)), std::runtime_error);
    }
    {
        // the combined name loads its audio model as the audio type of the family
        projector_file f(2);
        f.add_model(projector_fixture_type("qwen2a"), projector_dims());
        f.set_str("clip.audio.projector_type", "qwen2.5o");
        projector_weights w(std::move(f));
        EXPECT_EQ(w.model().proj_type, PROJECTOR_TYPE_QWEN2A);
    }
    // Checked after the successful load as well: loading the combined name must not consult the
    // maker registered for it either.
    EXPECT_EQ(asked, 0);
    // The registrations outlive the test body, and the maker refers to the local counter, so both
    // must be taken out before this function returns.
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_GEMMA3NA, nullptr);
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN25O, nullptr);
}

}   // namespace
