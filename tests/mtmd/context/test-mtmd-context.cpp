// The multimodal context: construction and its refusals from projector files, the rope and
// non-causal rules, the memory estimate, and the markers, token arrays, flags and preprocessor
// classes of every vision and audio projector type over a vocabulary built here.
#include "audio/mtmd-audio-preproc-speaker.h"
#include "context/mtmd-chunks.h"
#include "context/mtmd-context.h"
#include "speech/mtmd-gen-audio.h"
#include "mtmd-cpu-params.h"
#include "mtmd-log-lines.h"
#include "loader/mtmd-projector-types.h"

#include "projector-fixtures.h"
#include "projector-graph-env.h"
#include "server-program-model.h"

#include "loader/tarn-model.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "vocab-builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using tarn_test::mtmd_log_lines;
using tarn_test::projector_dims;
using tarn_test::projector_file;
using tarn_test::projector_fixture_type;

// Smallest sizes used here for gemma3 and qwen2a fixtures. The encoder width 32 divides by the 4
// heads into 8 per head, and the projection width 48 differs from the encoder width, so code that
// mixed up the two would give a visible mismatch.
projector_dims tiny_dims() {
    projector_dims d;
    d.n_embd = 32;
    d.n_ff = 64;
    d.n_head = 4;
    d.n_layer = 2;
    d.projection_dim = 48;
    return d;
}

// The common starting point for the contexts this test file initialises; a test takes a copy and
// overrides just the fields it is about, so a changed result can be traced to those fields.
mtmd_context_params quiet_params() { return tarn_test::mtmd_cpu_test_params(); }

// Writes a projector file holding one tiny gemma3 vision model and returns its path. It has no
// audio encoder and no generator, which the capability checks below rely on.
std::string gemma3_file() {
    projector_file f;
    f.add_model(projector_fixture_type("gemma3"), tiny_dims());
    return f.write_temp("ctx-gemma3");
}

// Pins the defaults a caller gets without setting anything. The two markers differ: image_marker
// must stay null because any value like "<image>" is refused at construction, while media_marker
// must be non-empty or construction is refused too.
TEST(MtmdContext, DefaultParams) {
    const mtmd_context_params p = mtmd_context_params_default();
    EXPECT_TRUE(p.use_gpu);
    EXPECT_EQ(p.device, nullptr);
    EXPECT_TRUE(p.print_timings);
    EXPECT_EQ(p.n_threads, 4);
    EXPECT_EQ(p.image_marker, nullptr);
    EXPECT_STREQ(p.media_marker, "<__media__>");
    EXPECT_EQ(p.flash_attn_type, -1);
    EXPECT_TRUE(p.warmup);
    EXPECT_EQ(p.image_min_tokens, -1);
    EXPECT_EQ(p.image_max_tokens, -1);
    EXPECT_EQ(p.batch_max_tokens, 1024);
    EXPECT_EQ(p.progress_callback, nullptr);
}

// Covers both outcomes of the rope rule: a plain 0 or 1 answer for known types, and an exception
// for the rest. Type -1 counts as accepted and gives 0, so a negative rope type is not by itself
// an error.
TEST(MtmdContext, RopeTypes) {
    struct row {
        int32_t rope;
        int32_t mrope;   // -1: refused
    };
    // The expected mrope value doubles as the selector: {8, 1} must return 1, while {1, -1} must
    // throw.
    for (const row & r : std::vector<row>{{-1, 0}, {0, 0}, {2, 0}, {8, 1}, {40, 1}, {1, -1}, {24, -1}}) {
        SCOPED_TRACE(r.rope);
        if (r.mrope >= 0) {
            EXPECT_EQ(mtmd_rope_type_use_mrope(r.rope), r.mrope);
        } else {
            // A try block is used rather than a plain throw check because the exact text matters:
            // it carries the rejected number and ends in a newline. For type 24 it reads
            // "unsupported decoder rope type: 24" plus that newline.
            try {
                mtmd_rope_type_use_mrope(r.rope);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error & e) {
                EXPECT_EQ(std::string(e.what()), "unsupported decoder rope type: " + std::to_string(r.rope) + "\n");
            }
        }
    }
}

// The rule depends on the projector type and, for gemma4v, on the embedding width as well, so each
// row gives both.
TEST(MtmdContext, NonCausalRule) {
    struct row {
        int32_t type;
        int32_t n_embd;
        bool want;
    };
    // The gemma4v rows show the width dependence: 1536 and 2560 give false but 2048 gives true, so
    // it is not a simple threshold. Gemma4uv at 1536 is true where gemma4v at the same width is
    // false, so the two types must not share a case. The unknown type answers false instead of
    // throwing.
    const std::vector<row> rows = {
        {PROJECTOR_TYPE_GEMMA3, 2560, true},    {PROJECTOR_TYPE_GEMMA4UV, 1536, true},
        {PROJECTOR_TYPE_DEEPSEEK4V, 32, true},  {PROJECTOR_TYPE_SENSENOVA_U1, 32, true},
        {PROJECTOR_TYPE_GEMMA4V, 1536, false},  {PROJECTOR_TYPE_GEMMA4V, 2560, false},
        {PROJECTOR_TYPE_GEMMA4V, 2048, true},   {PROJECTOR_TYPE_QWEN2VL_MERGER, 2048, false},
        {PROJECTOR_TYPE_GEMMA3NV, 2048, false}, {PROJECTOR_TYPE_UNKNOWN, 2048, false},
    };
    for (const row & r : rows) {
        EXPECT_EQ(mtmd_projector_non_causal(r.type, r.n_embd), r.want) << r.type << " " << r.n_embd;
    }
}

// Builds a real context from a file with a null text model and then asks it everything that can be
// answered without one. Missing parts must answer with neutral values, not fail: no audio model
// gives a sample rate of -1, and no generator gives family 0.
TEST(MtmdContext, BuildsBesideNoTextModelAndAnswers) {
    const std::string path = gemma3_file();
    mtmd_log_lines log;
    mtmd_context_params p = quiet_params();
    // An out-of-range value on purpose; construction must still succeed and the vision sub-context
    // must end up with -1 instead of 7.
    p.flash_attn_type = 7;
    p.media_marker = "<m>";
    mtmd_context * ctx = mtmd_init_from_file(path.c_str(), nullptr, p);
    ASSERT_NE(ctx, nullptr) << (log.lines.empty() ? "" : log.lines.back());
    EXPECT_TRUE(mtmd_support_vision(ctx));
    EXPECT_FALSE(mtmd_support_audio(ctx));
    EXPECT_FALSE(mtmd_support_audio_stream(ctx));
    EXPECT_FALSE(mtmd_decode_use_mrope(ctx));
    EXPECT_TRUE(mtmd_decode_use_non_causal(ctx, nullptr));
    // The chunk's type alone steers the question to the audio side. With a null chunk the same
    // context answers true, because the gemma3 vision model is non-causal.
    mtmd_input_chunk audio;
    audio.type = MTMD_INPUT_CHUNK_TYPE_AUDIO;
    EXPECT_FALSE(mtmd_decode_use_non_causal(ctx, &audio));   // no audio model, although gemma3 sees
    EXPECT_EQ(mtmd_get_audio_sample_rate(ctx), -1);
    EXPECT_STREQ(mtmd_get_media_marker(ctx), "<m>");
    EXPECT_EQ(ctx->ctx_v->flash_attn_type, -1);   // 7 is not a choice
    EXPECT_EQ(ctx->img_beg, "<start_of_image>");
    EXPECT_EQ(ctx->img_end, "<end_of_image>");
    // The cast tests the concrete class behind the base pointer; a null result would mean gemma3
    // was given another preprocessor.
    EXPECT_TRUE(dynamic_cast<mtmd_image_preprocessor_fixed_size *>(ctx->image_preproc.get()) != nullptr);
    EXPECT_EQ(ctx->lookup_token("<start_of_image>"), -1);   // no vocabulary
    // Without a generator the struct is still fully usable: the channel count is 1 rather than 0
    // and the variant is an empty string rather than null, so callers can print or compare it
    // directly.
    const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(ctx);
    EXPECT_EQ(info.family, 0);
    EXPECT_EQ(info.sample_rate, 0);
    EXPECT_EQ(info.n_channels, 1);
    EXPECT_STREQ(info.variant, "");
    EXPECT_EQ(info.n_voices, 0);
    EXPECT_EQ(mtmd_gen_get_voice_name(ctx, 0), nullptr);
    EXPECT_EQ(log.count_prefix("mtmd_init_from_file: error:"), 0u);
    mtmd_free(ctx);
    // Freeing null has to be accepted, so that callers can release a context whose construction
    // failed without checking it first.
    mtmd_free(nullptr);

    // Capabilities are read from the path again, after the context is gone, so this route needs no
    // context at all.
    const mtmd_caps caps = mtmd_get_cap_from_file(path.c_str());
    EXPECT_TRUE(caps.has_vision);
    EXPECT_FALSE(caps.has_audio);
    EXPECT_FALSE(caps.has_gen_audio);
}

// A projector of the given width, encoder as wide as its output.
std::string gemma3_file_of_width(uint32_t width, const std::string & stem) {
    // Only the width, the feed-forward size and the projection are set; the other sizes keep the
    // defaults of projector_dims. For width 8 this gives a feed-forward size of 16 and an output
    // of 8, which is the value compared with the text model's input width.
    projector_dims d;
    d.n_embd = width;
    d.n_ff = 2 * width;
    d.projection_dim = width;
    projector_file f;
    f.add_model(projector_fixture_type("gemma3"), d);
    return f.write_temp(stem);
}

// One text model is shared by three blocks: a matching projector, the rope decision for several
// architectures, and a projector of the wrong width. Contexts are freed before the text model,
// since they keep plain pointers to it and to its vocabulary.
TEST(MtmdContext, BesideATextModel) {
    tarn_test::model_dir dir;
    const std::string text_path = tarn_test::write_server_program_model(dir);   // input width 8, normal rope
    tarn_model_params mp = tarn_model_default_params();
    tarn_model * text = tarn_model_load_from_file(text_path.c_str(), mp);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(tarn_model_n_embd_inp(text), 8u);
    {
        // The temporary string lives until the end of the full call, so its c_str() stays valid
        // while the file is being read. Width 8 has to equal the input width asserted above,
        // otherwise the context would be refused as in the last block.
        mtmd_context * ctx = mtmd_init_from_file(gemma3_file_of_width(8, "ctx-w8").c_str(), text, quiet_params());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->n_embd_text, 8);
        EXPECT_EQ(ctx->vocab, tarn_model_get_vocab(text));
        EXPECT_EQ(ctx->text_model, text);
        EXPECT_FALSE(mtmd_decode_use_mrope(ctx));
        EXPECT_EQ(ctx->lookup_token("<start_of_image>"), -1);   // not in this vocabulary
        mtmd_free(ctx);
    }
    {   // the rope type of the text model's architecture decides M-RoPE
        const std::string proj = gemma3_file_of_width(8, "ctx-rope");
        struct row {
            tarn_arch arch;
            int32_t rope;
            bool mrope;
        };
        // The loop overwrites the architecture inside the loaded model, so the real value is kept
        // here and put back before the model is used again and freed.
        const tarn_arch original = text->arch;
        for (const row & r : std::vector<row>{{LLM_ARCH_INKLING, -1, false},
                                              {LLM_ARCH_TARN, 0, false},
                                              {LLM_ARCH_MIMO2, 2, false},
                                              {LLM_ARCH_QWEN2VL, 8, true},
                                              {LLM_ARCH_QWEN3VL, 40, true}}) {
            // Changing the architecture changes what tarn_model_rope_type reports without loading
            // another model. The assertion that follows confirms the rope type first, so a failure
            // of the M-RoPE check cannot be caused by a wrong row.
            text->arch = r.arch;
            ASSERT_EQ(tarn_model_rope_type(text), r.rope);
            // A new context is needed for each architecture, because the test is about what
            // construction derives from the text model.
            mtmd_context * ctx = mtmd_init_from_file(proj.c_str(), text, quiet_params());
            ASSERT_NE(ctx, nullptr) << r.rope;
            EXPECT_EQ(mtmd_decode_use_mrope(ctx), r.mrope) << r.rope;
            mtmd_free(ctx);
        }
        text->arch = original;
    }
    {
        // A fresh collector for this block, so that the count of exactly one error line covers
        // this refusal and not the earlier constructions.
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_init_from_file(gemma3_file_of_width(16, "ctx-w16").c_str(), text, quiet_params()), nullptr);
        EXPECT_EQ(log.count_prefix("mtmd_init_from_file: error:"), 1u);
        // Both widths appear in the message, text model first: 8 against 16. The text brings its
        // own newline and the logger's wrapper adds one more, hence the two at the end.
        EXPECT_TRUE(log.has("mtmd_init_from_file: error: mismatch between text model (n_embd = 8) and mmproj (n_embd "
                            "= 16)\nhint: you may be using wrong mmproj\n\n",
                            NABLA_LOG_LEVEL_ERROR));
    }
    tarn_model_free(text);
}

// Checks two things on contexts assembled by hand with just a generator model: the fixed facts for
// each generator type, and the order in which voices are numbered.
TEST(MtmdContext, GeneratorInfoAndVoiceOrder) {
    struct row {
        int32_t type;
        int32_t family, rate, channels;
    };
    // Family numbers run from 1 to 14 and callers see them as plain integers, so renumbering
    // breaks them. The last row is a speaker encoder, not a generator: it gets family 0 and rate 0
    // but still one channel.
    const std::vector<row> rows = {
        {PROJECTOR_TYPE_QWEN3TTS_GEN, 1, 24000, 1},
        {PROJECTOR_TYPE_POCKETTTS_GEN, 2, 24000, 1},
        {PROJECTOR_TYPE_SOPRANO, 3, 32000, 1},
        {PROJECTOR_TYPE_LFM3A_GEN, 4, 24000, 1},
        {PROJECTOR_TYPE_CHATTERBOX, 5, 24000, 1},
        {PROJECTOR_TYPE_DRAMA3_GEN, 6, 44100, 1},
        {PROJECTOR_TYPE_ZONOS3_GEN, 7, 44100, 1},
        {PROJECTOR_TYPE_YUE2_GEN, 8, 48000, 2},
        {PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, 9, 44100, 2},
        {PROJECTOR_TYPE_FISH_S2_GEN, 10, 44100, 1},
        {PROJECTOR_TYPE_MOSHI_GEN, 11, 24000, 1},
        {PROJECTOR_TYPE_KOKORO, 12, 24000, 1},
        {PROJECTOR_TYPE_TINY_VOCA, 13, 24000, 1},
        {PROJECTOR_TYPE_VOXCPM2_GEN, 14, 48000, 1},
        {PROJECTOR_TYPE_QWEN3TTS_SPKENC, 0, 0, 1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.type);
        mtmd_context ctx;
        ctx.model_gen = std::make_unique<mtmd_model>();
        ctx.model_gen->proj_type = (projector_type) r.type;
        ctx.model_gen->hparams.gen_model_variant = "v2";
        // Indexing inserts an empty voice under the name, which is enough because only the names
        // and their number are looked at. Two insertions must be reported as n_voices 2.
        ctx.model_gen->voices["a"];
        ctx.model_gen->voices["b"];
        const mtmd_gen_audio_info info = mtmd_get_gen_audio_info(&ctx);
        EXPECT_EQ(info.family, r.family);
        EXPECT_EQ(info.sample_rate, r.rate);
        EXPECT_EQ(info.n_channels, r.channels);
        EXPECT_EQ(info.reserved, 0);
        EXPECT_STREQ(info.variant, "v2");
        EXPECT_EQ(info.n_voices, 2);
    }
    struct voices_row {
        std::string default_voice;
        std::vector<std::string> want;
    };
    // The default voice is moved to the front and the others keep their order, so "bruno" turns
    // Zed, alba, bruno, carla into bruno, Zed, alba, carla. A default that names no existing voice
    // changes nothing. "Zed" comes before "alba" because the order is by byte value, where
    // capitals precede small letters.
    const std::vector<voices_row> vrows = {
        {"", {"Zed", "alba", "bruno", "carla"}},
        {"bruno", {"bruno", "Zed", "alba", "carla"}},
        {"missing", {"Zed", "alba", "bruno", "carla"}},
    };
    for (const voices_row & r : vrows) {
        SCOPED_TRACE(r.default_voice);
        mtmd_context ctx;
        ctx.model_gen = std::make_unique<mtmd_model>();
        ctx.model_gen->proj_type = PROJECTOR_TYPE_KOKORO;
        ctx.model_gen->hparams.gen_default_voice = r.default_voice;
        // Inserted in a mixed order on purpose, so the expected lists cannot come out right by
        // following insertion.
        for (const char * n : {"carla", "alba", "Zed", "bruno"}) {
            ctx.model_gen->voices[n];
        }
        for (size_t i = 0; i < r.want.size(); i++) {
            const char * got = mtmd_gen_get_voice_name(&ctx, (int32_t) i);
            ASSERT_NE(got, nullptr);
            // One side is a std::string, so this compares the characters and not the pointers.
            EXPECT_EQ(got, r.want[i]) << i;
        }
        // With four voices the valid indexes are 0 to 3; one past the end and a negative index
        // both give null, which lets a caller enumerate names until null.
        EXPECT_EQ(mtmd_gen_get_voice_name(&ctx, 4), nullptr);
        EXPECT_EQ(mtmd_gen_get_voice_name(&ctx, -1), nullptr);
    }
}

// The generation calls the speech pipelines make for tables and voices: a named tensor as floats
// (only into room for all of it), nothing without a context, a generator or the name.
TEST(MtmdContext, GeneratorTensorsAndVoicesThroughTheGenerationCalls) {
    const mtmd_gen_audio_services svc = mtmd_gen_audio_services_default();
    // Eight slots for a tensor of six values, all preset to -7, a value the tensor does not
    // contain. Any slot that still holds -7 was therefore not written.
    std::vector<float> out(8, -7.0f);
    EXPECT_EQ(svc.read_tensor(nullptr, "voice.a", out.data(), out.size()), 0u);
    EXPECT_EQ(svc.voice_name(nullptr, 0), nullptr);
    mtmd_context ctx;
    // The context exists here but has no generator yet; this must give the same empty answers as a
    // null context.
    EXPECT_EQ(svc.read_tensor(&ctx, "voice.a", out.data(), out.size()), 0u);
    EXPECT_EQ(svc.voice_name(&ctx, 0), nullptr);

    ctx.model_gen = std::make_unique<mtmd_model>();
    mtmd_model & m = *ctx.model_gen;
    m.proj_type = PROJECTOR_TYPE_TINY_VOCA;
    // The context gets room for a few tensor headers only. The values go into a separate CPU
    // buffer allocated below, which is why the tensor is created first, then allocated, and filled
    // last.
    nabla_init_params p = {4 * nabla_tensor_overhead(), nullptr, true};
    m.ctx_data.reset(nabla_init(p));
    nabla_tensor * t = nabla_new_tensor_2d(m.ctx_data.get(), NABLA_TYPE_F32, 3, 2);
    nabla_set_name(t, "voice.a");
    m.weights_buffer.reset(
        nabla_backend_alloc_ctx_tensors_from_buft(m.ctx_data.get(), nabla_backend_cpu_buffer_type()));
    const std::vector<float> values = {0.5f, -1.0f, 2.0f, 0.25f, 3.5f, -0.125f};
    nabla_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    // The map holds a plain pointer; the tensor itself belongs to ctx_data and its values to
    // weights_buffer, both owned by the same model. The tensor is found as "voice.a" while the
    // voice is listed as "a", so the two entries are separate.
    m.named_tensors["voice.a"] = t;
    m.voices["a"];

    // A null output with room for 0 values is a size query: it returns the element count, 3 * 2 =
    // 6, and writes nothing.
    EXPECT_EQ(svc.read_tensor(&ctx, "voice.a", nullptr, 0), 6u);
    // Room for 5 is one short of 6. The call returns 0 and must not leave a partial copy, which
    // the untouched first slot shows.
    EXPECT_EQ(svc.read_tensor(&ctx, "voice.a", out.data(), 5), 0u);
    EXPECT_EQ(out[0], -7.0f);
    // With room for 8 the call returns 6, the number written, not the room offered. Slot 6 keeps
    // its -7, so nothing is written past the tensor's own values.
    ASSERT_EQ(svc.read_tensor(&ctx, "voice.a", out.data(), out.size()), 6u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6), values);
    EXPECT_EQ(out[6], -7.0f);
    EXPECT_EQ(svc.read_tensor(&ctx, "voice.b", out.data(), out.size()), 0u);
    EXPECT_EQ(svc.read_tensor(&ctx, nullptr, out.data(), out.size()), 0u);
    EXPECT_STREQ(svc.voice_name(&ctx, 0), "a");
    EXPECT_EQ(svc.voice_name(&ctx, 1), nullptr);
}

// Every refusal has the same shape: a null context and exactly one error line with a fixed prefix.
// The rows therefore differ only in the inputs and the message, and one loop at the end checks
// them all.
TEST(MtmdContext, ConstructionRefusals) {
    const std::string good = gemma3_file();
    // A readable file with metadata but no projector in it, so the refusal comes from the missing
    // model and not from a file that cannot be opened.
    projector_file empty_file;
    empty_file.set_str("general.name", "nothing");
    const std::string empty = empty_file.write_temp("ctx-empty");
    struct row {
        const char * name;
        std::string path;
        const char * image_marker;
        const char * media_marker;
        std::string message;
    };
    std::vector<row> rows_extra;
    // the audio encoder's own graph is not in the tree; a stub stands in for the sub-context
    tarn_test::stub_builder_for audio_graph(PROJECTOR_TYPE_QWEN2A, nullptr);
    // Each row breaks one thing and keeps the rest valid: the image marker row still has a good
    // media marker. An empty and a null media marker must give the same message. Messages that
    // already end in a newline keep it here, because the loop adds another.
    std::vector<row> rows = {
        {"image marker", good, "<image>", "<__media__>",
         "custom image_marker is not supported anymore, use media_marker instead"},
        {"empty marker", good, nullptr, "", "media_marker must not be empty"},
        {"null marker", good, nullptr, nullptr, "media_marker must not be empty"},
        {"no model in the file", empty, nullptr, "<__media__>", "Failed to load mmproj model from " + empty + "\n"},
    };
    {   // a vision and an audio encoder whose output widths differ
        // The vision model projects to the 48 of tiny_dims and the audio model is set to 40, so
        // both encoders are valid on their own and only their combination is refused.
        projector_file f;
        f.add_model(projector_fixture_type("gemma3"), tiny_dims());
        projector_dims ad = tiny_dims();
        ad.projection_dim = 40;
        f.add_model(tarn_test::projector_fixture_audio_type("qwen2a"), ad);
        mtmd_log_lines log;
        // The models are loaded once without data just to ask for their output widths. The
        // expected message is then built from those answers, so it does not depend on how a
        // projector type derives its width.
        mtmd_model_load_params lp;
        lp.no_alloc = true;
        const mtmd_models m =
            mtmd_model_load_all(f.write_temp("ctx-widths").c_str(), lp, nabla_backend_cpu_buffer_type());
        ASSERT_TRUE(m.vision && m.audio);
        const std::string want = "mismatch between vision and audio mmproj (n_embd_v = " +
                                 std::to_string(mtmd_model_n_mmproj_embd(*m.vision)) +
                                 ", n_embd_a = " + std::to_string(mtmd_model_n_mmproj_embd(*m.audio)) + ")\n";
        // Guards the premise of the row: if the two widths ever became equal, the file would no
        // longer describe a mismatch and the later failure would be hard to understand.
        ASSERT_NE(mtmd_model_n_mmproj_embd(*m.vision), mtmd_model_n_mmproj_embd(*m.audio));
        rows_extra.push_back({"vision and audio widths", f.write_temp("ctx-widths"), nullptr, "<__media__>", want});
    }
    for (const row & r : rows_extra) {
        rows.push_back(r);
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        mtmd_log_lines log;
        mtmd_context_params p = quiet_params();
        p.image_marker = r.image_marker;
        p.media_marker = r.media_marker;
        EXPECT_EQ(mtmd_init_from_file(r.path.c_str(), nullptr, p), nullptr);
        // This has to be an assertion that stops the test, because the next check streams the last
        // collected line on failure and needs at least one to exist.
        ASSERT_EQ(log.count_prefix("mtmd_init_from_file: error:"), 1u);
        EXPECT_TRUE(log.has("mtmd_init_from_file: error: " + r.message + "\n", NABLA_LOG_LEVEL_ERROR))
            << log.lines.back();
    }
    mtmd_log_lines log;
    // A missing file gives no exception and no capabilities, only one logged line. The reason
    // after the colon is left out of the comparison, so only the prefix and the path are pinned.
    const mtmd_caps caps = mtmd_get_cap_from_file("/nonexistent/file.nabf");
    EXPECT_FALSE(caps.has_vision || caps.has_audio || caps.has_gen_audio);
    EXPECT_EQ(
        log.count_prefix("mtmd_get_cap_from_file: failed to get capabilities from file '/nonexistent/file.nabf': "),
        1u);
}

// The estimate is checked against a reference computed by hand: the weight bytes of the model plus
// the compute buffers of a real sub-context. If the estimate skipped either part, or counted one
// twice, the totals would differ.
TEST(MtmdContext, MemoryEstimate) {
    const std::string path = gemma3_file();
    // the weights alone, loaded the same way without data
    mtmd_model_load_params lp;
    // Without data the sizes per device are still recorded, which is all that the sum below needs.
    lp.no_alloc = true;
    nabla_backend_dev_t cpu = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    const mtmd_models models = mtmd_model_load_all(path.c_str(), lp, nabla_backend_dev_buffer_type(cpu));
    ASSERT_TRUE(models.vision);
    size_t weights = 0;
    for (const auto & kv : models.vision->device_weight_bytes) {
        weights += kv.second;
    }
    // Without this check a fixture that reported no weights would let the comparison pass while
    // proving nothing about them.
    ASSERT_GT(weights, 0u);
    // the compute buffers of the same sub-context on CPU-only backends
    mtmd_backends backends(nullptr, 1, (size_t) models.vision->max_graph_nodes);
    // Warm-up is switched off as nothing is to be run here; the sub-context is built for the
    // buffers it reserves, and these are read from the backends afterwards, so the order matters.
    mtmd_subctx_params sp;
    sp.warmup = false;
    mtmd_subctx sub(*models.vision, backends, sp);
    size_t compute = 0;
    for (const auto & kv : mtmd_backends_memory_by_device(backends)) {
        compute += kv.second;
    }

    // Collection starts after the reference loads, so their lines are not counted. The same
    // collector then serves both estimates below.
    mtmd_log_lines log;
    mtmd_context_params p = quiet_params();
    // The callback has no captures, so it converts to the plain function pointer the field needs.
    // Merely being called is the failure.
    p.progress_callback = [](float, void *) -> bool {
        ADD_FAILURE() << "progress reported while estimating";
        return true;
    };
    const mtmd_memory_usage usage = mtmd_get_memory_usage(path.c_str(), p);
    // The streamed front() is evaluated only if the check fails, that is when there is a line, so
    // an empty list is not read.
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    uint64_t total = 0;
    for (const auto & kv : usage.bytes_per_device) {
        total += kv.second;
    }
    // The sum over all devices is compared, not the split between them, so the test does not
    // depend on how devices are named or grouped.
    EXPECT_EQ(total, weights + compute);
    EXPECT_EQ(usage.image_tokens, mtmd_model_max_image_tokens(*models.vision));
    EXPECT_TRUE(usage.non_causal);

    // a failure is reported after the callback is back, and the result is empty
    const mtmd_memory_usage bad = mtmd_get_memory_usage("/nonexistent/file.nabf", p);
    EXPECT_TRUE(bad.bytes_per_device.empty());
    // A failed estimate is told apart from a real one by -1 image tokens and an empty device map.
    EXPECT_EQ(bad.image_tokens, -1);
    EXPECT_FALSE(bad.non_causal);
    EXPECT_EQ(log.count_prefix("mtmd_get_memory_usage: error: "), 1u);
    // One line in total, not just one with the prefix: this also shows that the successful
    // estimate before it stayed silent.
    EXPECT_EQ(log.lines.size(), 1u);
}

// A context holding only what the marker functions read.
struct marker_env {
    // Owns the vocabulary that ctx points to. It is declared before ctx and so destroyed after it,
    // which keeps the context's pointer valid for its whole life; swapping the two members would
    // undo that.
    std::unique_ptr<tarn_vocab> vocab;
    mtmd_context ctx;

    // Without a vocabulary ctx.vocab is left as the context sets it, and token lookups then give
    // -1.
    explicit marker_env(bool with_vocab, bool begin_of_image = false) {
        if (with_vocab) {
            tarn_test::vocab_builder b;
            // Position in this list is the token id: "a" is 0, "<image>" 1, a single newline 5, a
            // double newline 6, and the repeated "<image>" 16. The expected ids in the marker
            // tests depend on it, so new entries belong at the end. The repetition is deliberate,
            // for the lookup of a text that two ids share.
            for (const char * t :
                 {"a", "<image>", "</image>", "<slice>", "</slice>", "\n", "\n\n", "<im_start>", "<im_end>",
                  "<patch_start>", "<patch_end>", "<patch_newline>", "<fake_token_around_image>", "<global-img>",
                  "<|img_thumbnail|>", "<|IMG_LINE_BREAK|>", "<image>"}) {
                b.add(t, std::string(t) == "a" ? TARN_TOKEN_ATTR_NORMAL : TARN_TOKEN_ATTR_CONTROL);
            }
            if (begin_of_image) {
                // Added only on request because its mere presence changes the markers and the
                // preprocessor kimik25 chooses.
                b.add("<|begin_of_image|>", TARN_TOKEN_ATTR_CONTROL);
            }
            vocab = b.build();
            ctx.vocab = vocab.get();
        }
    }
    // Installs a new minimal vision model and runs the real set-up on it. An earlier model is
    // replaced, so it may be called again on the same environment, and exceptions from the set-up
    // pass on to the test. Image size 224 with patch size 14 gives a grid of 16 by 16 patches.
    void vision(int32_t type, int32_t minicpmv_version = 0) {
        ctx.model_v = std::make_unique<mtmd_model>();
        ctx.model_v->proj_type = (projector_type) type;
        ctx.model_v->hparams.minicpmv_version = minicpmv_version;
        ctx.model_v->hparams.patch_size = 14;
        ctx.model_v->hparams.image_size = 224;
        mtmd_init_vision(ctx);
    }
};

// Turns the concrete class into a short name that the tables can list. The first matching cast
// wins, and a cast to a base also succeeds for its derived classes, so a new class needs its
// branch above those of its bases or it will be reported under a base's name.
const char * preproc_class(const mtmd_image_preprocessor * p) {
    if (p == nullptr) {
        return "none";
    }
    // most derived first
    if (dynamic_cast<const mtmd_image_preprocessor_internvl *>(p))
        return "internvl";
    if (dynamic_cast<const mtmd_image_preprocessor_idefics3 *>(p))
        return "idefics3";
    if (dynamic_cast<const mtmd_image_preprocessor_granite *>(p))
        return "granite";
    if (dynamic_cast<const mtmd_image_preprocessor_step3vl *>(p))
        return "step3vl";
    if (dynamic_cast<const mtmd_image_preprocessor_deepseekocr *>(p))
        return "deepseekocr";
    if (dynamic_cast<const mtmd_image_preprocessor_inkling *>(p))
        return "inkling";
    if (dynamic_cast<const mtmd_image_preprocessor_deepseek41v *>(p))
        return "deepseek41v";
    if (dynamic_cast<const mtmd_image_preprocessor_deepseek4v *>(p))
        return "deepseek4v";
    if (dynamic_cast<const mtmd_image_preprocessor_minicpm_ocr_1_0 *>(p))
        return "minicpm_ocr_1_0";
    if (dynamic_cast<const mtmd_image_preprocessor_minicpmv *>(p))
        return "minicpmv";
    if (dynamic_cast<const mtmd_image_preprocessor_lfm2 *>(p))
        return "lfm2";
    if (dynamic_cast<const mtmd_image_preprocessor_cohere2v *>(p))
        return "cohere2v";
    if (dynamic_cast<const mtmd_image_preprocessor_llava_uhd *>(p))
        return "llava_uhd";
    if (dynamic_cast<const mtmd_image_preprocessor_lfm3vl *>(p))
        return "lfm3vl";
    if (dynamic_cast<const mtmd_image_preprocessor_qwen3vl *>(p))
        return "qwen3vl";
    if (dynamic_cast<const mtmd_image_preprocessor_dyn_size *>(p))
        return "dyn_size";
    if (dynamic_cast<const mtmd_image_preprocessor_fixed_size *>(p))
        return "fixed_size";
    if (dynamic_cast<const mtmd_image_preprocessor_longest_edge *>(p))
        return "longest_edge";
    if (dynamic_cast<const mtmd_image_preprocessor_youtuvl *>(p))
        return "youtuvl";
    if (dynamic_cast<const mtmd_image_preprocessor_muse_glimmer *>(p))
        return "muse_glimmer";
    if (dynamic_cast<const mtmd_image_preprocessor_kimik25 *>(p))
        return "kimik25";
    if (dynamic_cast<const mtmd_image_preprocessor_glm5v *>(p))
        return "glm5v";
    if (dynamic_cast<const mtmd_image_preprocessor_inkling2v *>(p))
        return "inkling2v";
    // A class without a branch ends here. No table row expects this name, so an unlisted
    // preprocessor fails the comparison instead of passing unnoticed.
    return "other";
}

// Runs the vision set-up for each type with neither a vocabulary nor a text model, so these are
// the rows' fallback choices. Types whose result changes with a vocabulary, a rope type or an
// image setting are tested again in VocabularyAndRopeDependentRows.
TEST(MtmdMarkers, VisionRows) {
    struct row {
        int32_t type;
        const char * beg;
        const char * end;
        const char * preproc;   // "unavailable": refused as not in this build
    };
    // Empty strings mean that no text is put on that side, and the two sides are independent:
    // pixtral has only an end marker and inkling only a begin marker. Types that look related can
    // still differ, as qwen3vl does from the other qwen types in its preprocessor.
    const std::vector<row> rows = {
        {PROJECTOR_TYPE_INKLING, "<|content_image|>", "", "inkling"},
        {PROJECTOR_TYPE_MLP, "", "", "fixed_size"},
        {PROJECTOR_TYPE_MLP_NORM, "", "", "fixed_size"},
        {PROJECTOR_TYPE_LDP, "", "", "fixed_size"},
        {PROJECTOR_TYPE_LDPV2, "", "", "fixed_size"},
        {PROJECTOR_TYPE_ADAPTER, "", "", "fixed_size"},
        {PROJECTOR_TYPE_COGVLM, "", "", "fixed_size"},
        {PROJECTOR_TYPE_JANUS_PRO, "", "", "fixed_size"},
        {PROJECTOR_TYPE_RESAMPLER, "", "", "llava_uhd"},
        {PROJECTOR_TYPE_QWEN2VL_MERGER, "<|vision_start|>", "<|vision_end|>", "dyn_size"},
        {PROJECTOR_TYPE_LING3VL, "<|vision_start|>", "<|vision_end|>", "dyn_size"},
        {PROJECTOR_TYPE_QWEN25VL_MERGER, "<|vision_start|>", "<|vision_end|>", "dyn_size"},
        {PROJECTOR_TYPE_MIMOVL, "<|vision_start|>", "<|vision_end|>", "dyn_size"},
        {PROJECTOR_TYPE_MAGEVL, "<|vision_start|>", "<|vision_end|>", "dyn_size"},
        {PROJECTOR_TYPE_QWEN3VL_MERGER, "<|vision_start|>", "<|vision_end|>", "qwen3vl"},
        {PROJECTOR_TYPE_STEP3VL, "", "", "step3vl"},
        {PROJECTOR_TYPE_GEMMA3, "<start_of_image>", "<end_of_image>", "fixed_size"},
        {PROJECTOR_TYPE_GEMMA3NV, "<start_of_image>", "<end_of_image>", "fixed_size"},
        {PROJECTOR_TYPE_GEMMA4V, "<|image>", "<image|>", "dyn_size"},
        {PROJECTOR_TYPE_GEMMA4UV, "<|image>", "<image|>", "dyn_size"},
        {PROJECTOR_TYPE_PHI4, "", "", "dyn_size"},
        {PROJECTOR_TYPE_IDEFICS3, "", "", "idefics3"},
        {PROJECTOR_TYPE_PIXTRAL, "", "[IMG_END]", "dyn_size"},
        {PROJECTOR_TYPE_INTERNVL, "<img>", "</img>", "internvl"},
        {PROJECTOR_TYPE_TARN4, "<|image_start|>", "<|image_end|>", "llava_uhd"},
        {PROJECTOR_TYPE_LFM2, "<|image_start|>", "<|image_end|>", "lfm2"},
        {PROJECTOR_TYPE_LFM3VL, "<|vision_start|>", "<|vision_end|>", "lfm3vl"},
        {PROJECTOR_TYPE_D1OMNI_V, "", "", "lfm2"},
        {PROJECTOR_TYPE_KIMIVL, "<|media_start|>", "<|media_end|>", "dyn_size"},
        {PROJECTOR_TYPE_PADDLEOCR, "<|IMAGE_START|>", "<|IMAGE_END|>", "dyn_size"},
        {PROJECTOR_TYPE_LIGHTONOCR, "<|im_start|>", "<|im_end|>", "longest_edge"},
        {PROJECTOR_TYPE_DOTS_OCR, "<|img|>", "<|endofimg|>", "dyn_size"},
        {PROJECTOR_TYPE_DOTS3NOTE_V, "<|img|>", "<|endofimg|>", "dyn_size"},
        {PROJECTOR_TYPE_DEEPSEEKOCR, "", "\n", "deepseekocr"},
        {PROJECTOR_TYPE_DEEPSEEKOCR2, "", "\n", "deepseekocr"},
        {PROJECTOR_TYPE_DEEPSEEK4V, "", "", "deepseek4v"},
        {PROJECTOR_TYPE_DEEPSEEK41V, "", "", "deepseek41v"},
        {PROJECTOR_TYPE_GLM4V, "<|begin_of_image|>", "<|end_of_image|>", "dyn_size"},
        {PROJECTOR_TYPE_GLM5V, "<|begin_of_image|>", "<|end_of_image|>", "glm5v"},
        {PROJECTOR_TYPE_YOUTUVL, "<|vision_start|>", "<|vision_end|>", "youtuvl"},
        {PROJECTOR_TYPE_YASA2, "<image>", "</image>", "fixed_size"},
        {PROJECTOR_TYPE_KIMIK25, "<|media_begin|>", "<|media_end|>", "kimik25"},
        {PROJECTOR_TYPE_KIMIK3, "<|media_begin|>", "<|media_end|>", "kimik25"},
        {PROJECTOR_TYPE_KIMIK31, "<|media_begin|>", "<|media_end|>", "kimik25"},
        {PROJECTOR_TYPE_NEMOTRON_V2_VL, "", "", "fixed_size"},
        {PROJECTOR_TYPE_NEMOTRON_OMNI, "<img>", "</img>", "dyn_size"},
        {PROJECTOR_TYPE_HUNYUANVL, "<｜hy_place▁holder▁no▁100｜>", "<｜hy_place▁holder▁no▁101｜>", "dyn_size"},
        {PROJECTOR_TYPE_HY_V4_FLASH, "<｜hy_image▁start:opensource｜>", "<｜hy_image▁end:opensource｜>", "dyn_size"},
        {PROJECTOR_TYPE_EXAONE4_5, "<vision>", "</vision>", "dyn_size"},
        {PROJECTOR_TYPE_MINICPMV4_6, "", "", "minicpmv"},
        {PROJECTOR_TYPE_MINICPMV4_7, "", "", "minicpmv"},
        {PROJECTOR_TYPE_MINICPM_OCR_1_0, "", "", "minicpm_ocr_1_0"},
        {PROJECTOR_TYPE_MINIMAX_M3, "]<]start of image[>[", "]<]end of image[>[", "dyn_size"},
        {PROJECTOR_TYPE_GRANITE4_VISION, "", "\n", "granite"},
        {PROJECTOR_TYPE_MUSE_GLIMMER, "<|image_start|>", "<|image_end|>", "muse_glimmer"},
        {PROJECTOR_TYPE_SENSENOVA_U1, "<img>", "</img>", "dyn_size"},
        {PROJECTOR_TYPE_COHERE2V, "<|START_OF_IMG|>", "<|END_OF_IMG|>", "cohere2v"},
        {PROJECTOR_TYPE_INKLING2V, "<|content_image|>", "", "inkling2v"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.type);
        // A new environment for each row, so markers left by one type cannot satisfy the next.
        marker_env env(false);
        mtmd_log_lines log;
        if (std::string(r.preproc) == "unavailable") {
            try {
                env.vision(r.type);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error & e) {
                EXPECT_NE(std::string(e.what()).find("is not available"), std::string::npos) << e.what();
            }
        } else {
            env.vision(r.type);
            EXPECT_STREQ(preproc_class(env.ctx.image_preproc.get()), r.preproc);
        }
        EXPECT_EQ(env.ctx.img_beg, r.beg);
        EXPECT_EQ(env.ctx.img_end, r.end);
        // The quality warning belongs to one type alone: exactly one line for tarn4 and none for
        // the other rows, which also catches a warning placed in a shared case.
        EXPECT_EQ(log.count_prefix("init_vision: tarn 4 vision is known to have degraded quality:\n    "),
                  r.type == PROJECTOR_TYPE_TARN4 ? 1u : 0u);
    }
    // every code without a vision row
    for (int32_t type :
         std::vector<int32_t>{PROJECTOR_TYPE_GEMMA3NA, PROJECTOR_TYPE_QWEN2A, PROJECTOR_TYPE_KOKORO, 102, 500}) {
        // The rejected codes include real projector types of other kinds as well as bare numbers.
        // They all have to reach the same refusal, with the number in the text, and not fall back
        // to some default set-up.
        marker_env env(false);
        try {
            env.vision(type);
            ADD_FAILURE() << type;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()),
                      "init_vision: unexpected vision projector type " + std::to_string(type) + "\n");
        }
    }
}

// The lookup compares whole texts and returns the lowest id that matches, or -1 if there is none.
TEST(MtmdMarkers, LookupToken) {
    marker_env env(true);
    EXPECT_EQ(env.ctx.lookup_token("<image>"), 1);   // ids 1 and 16 both render it
    EXPECT_EQ(env.ctx.lookup_token("a"), 0);
    // The double newline must not be taken for the single one, which is id 5.
    EXPECT_EQ(env.ctx.lookup_token("\n\n"), 6);
    EXPECT_EQ(env.ctx.lookup_token("<fake_token_around_image>"), 12);   // longer than 15 bytes
    EXPECT_EQ(env.ctx.lookup_token("<missing>"), -1);
    // A mere prefix of a token does not match, and neither does the empty text below.
    EXPECT_EQ(env.ctx.lookup_token("<image"), -1);
    EXPECT_EQ(env.ctx.lookup_token(""), -1);
}

// Checks which token ids are placed around the overview image, around the whole set of slices,
// around each slice and after each row, together with the flags and the slice text template. Ids
// refer to the list in marker_env.
TEST(MtmdMarkers, TokenArraysAndFlags) {
    using v = std::vector<tarn_token>;
    struct row {
        const char * name;
        int32_t type;
        int32_t version;
        bool with_vocab;
        v ov_first, ov_last, sl_start, sl_end, sli_start, sli_end, row_end;
        bool ov_first_flag, emit_id, emit_size;
        const char * tmpl;
    };
    // Minicpmv 2 puts <image> 1 and </image> 2 around the overview and again around each slice,
    // with <slice> 3 and </slice> 4 around the whole set; version 3 drops the outer pair and uses
    // 3 and 4 for each slice. Without a vocabulary the failed lookups stay in the arrays as -1
    // entries instead of leaving them empty. Idefics3 starts its overview with three tokens:
    // double newline 6, then 12 and 13.
    const std::vector<row> rows = {
        {"minicpmv 0", PROJECTOR_TYPE_RESAMPLER, 0, true, {}, {}, {}, {}, {}, {}, {}, false, false, false, ""},
        {"minicpmv 2", PROJECTOR_TYPE_RESAMPLER, 2, true, {1}, {2}, {3}, {4}, {1}, {2}, {5}, true, false, false, ""},
        {"minicpmv 3", PROJECTOR_TYPE_RESAMPLER, 3, true, {1}, {2}, {}, {}, {3}, {4}, {5}, true, false, false, ""},
        {"minicpmv 100045",
         PROJECTOR_TYPE_RESAMPLER,
         100045,
         true,
         {1},
         {2},
         {},
         {},
         {3},
         {4},
         {5},
         true,
         false,
         false,
         ""},
        {"minicpmv 3 without vocabulary",
         PROJECTOR_TYPE_RESAMPLER,
         3,
         false,
         {-1},
         {-1},
         {},
         {},
         {-1},
         {-1},
         {-1},
         true,
         false,
         false,
         ""},
        {"minicpmv4_7", PROJECTOR_TYPE_MINICPMV4_7, 0, true, {1}, {2}, {}, {}, {3}, {4}, {5}, true, true, false, ""},
        {"step3vl", PROJECTOR_TYPE_STEP3VL, 0, true, {7}, {8}, {}, {}, {9}, {10}, {11}, false, false, false, ""},
        {"idefics3",
         PROJECTOR_TYPE_IDEFICS3,
         0,
         true,
         {6, 12, 13},
         {12},
         {},
         {},
         {},
         {},
         {5},
         false,
         false,
         false,
         "<fake_token_around_image><row_%d_col_%d>"},
        {"lfm2",
         PROJECTOR_TYPE_LFM2,
         0,
         true,
         {14},
         {},
         {},
         {},
         {},
         {},
         {},
         false,
         false,
         false,
         "<|img_row_%d_col_%d|>"},
        {"cohere2v", PROJECTOR_TYPE_COHERE2V, 0, true, {}, {15}, {}, {}, {}, {15}, {}, false, false, false, ""},
        {"kimik31", PROJECTOR_TYPE_KIMIK31, 0, true, {}, {}, {}, {}, {}, {}, {}, false, false, true, ""},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        marker_env env(r.with_vocab);
        try {
            env.vision(r.type, r.version);
        } catch (const std::runtime_error &) {
            // the preprocessor of some of these types is not in the tree; the markers are set first
        }
        // Read even if the set-up threw, so the assignments of the token arrays have to stay ahead
        // of the choice of the preprocessor.
        const mtmd_context & c = env.ctx;
        EXPECT_EQ(c.ov_img_first, r.ov_first);
        EXPECT_EQ(c.ov_img_last, r.ov_last);
        EXPECT_EQ(c.slices_start, r.sl_start);
        EXPECT_EQ(c.slices_end, r.sl_end);
        EXPECT_EQ(c.sli_img_start, r.sli_start);
        EXPECT_EQ(c.sli_img_end, r.sli_end);
        EXPECT_EQ(c.row_end, r.row_end);
        EXPECT_EQ(c.ov_first, r.ov_first_flag);
        EXPECT_EQ(c.emit_image_id, r.emit_id);
        EXPECT_EQ(c.emit_image_size, r.emit_size);
        EXPECT_EQ(c.sli_img_template, r.tmpl);
    }
    // Version 0 is accepted, with empty arrays, as the first row shows; other unknown versions,
    // negative ones included, are refused with the number in the message.
    for (int32_t version : {1, 7, -1}) {
        marker_env env(true);
        try {
            env.vision(PROJECTOR_TYPE_RESAMPLER, version);
            ADD_FAILURE() << version;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), "unsupported minicpmv version: " + std::to_string(version) + "\n");
        }
    }
}

TEST(MtmdMarkers, VocabularyAndRopeDependentRows) {
    {   // kimik25 beside a vocabulary with <|begin_of_image|>
        // The second argument adds the token that kimik25 looks for. Compared with its row in
        // VisionRows, the markers change and the preprocessor becomes the dynamic size one, so
        // both decisions must follow the same check.
        marker_env env(true, true);
        env.vision(PROJECTOR_TYPE_KIMIK25);
        EXPECT_EQ(env.ctx.img_beg, "<|begin_of_image|>");
        EXPECT_EQ(env.ctx.img_end, "<|end_of_image|>");
        EXPECT_STREQ(preproc_class(env.ctx.image_preproc.get()), "dyn_size");
    }
    {   // pixtral with a longest edge
        marker_env env(false);
        // The model is filled in by hand because the vision helper creates it and runs the set-up
        // in one step, leaving no moment to set the longest edge. Without that setting pixtral
        // gets the dynamic size preprocessor.
        env.ctx.model_v = std::make_unique<mtmd_model>();
        env.ctx.model_v->proj_type = PROJECTOR_TYPE_PIXTRAL;
        env.ctx.model_v->hparams.image_longest_edge = 1024;
        mtmd_init_vision(env.ctx);
        EXPECT_STREQ(preproc_class(env.ctx.image_preproc.get()), "longest_edge");
    }
    {   // hy_v4_flash beside a text model without M-RoPE
        marker_env env(true);
        // Any non-null address serves here; the vocabulary's is used because it stays alive as
        // long as the environment. Set-up code that read the text model through this pointer would
        // have undefined behaviour, so the set-up must take what it needs from use_mrope.
        env.ctx.text_model = reinterpret_cast<const tarn_model *>(env.vocab.get());   // only compared to null
        env.ctx.use_mrope = 0;
        try {
            env.vision(PROJECTOR_TYPE_HY_V4_FLASH);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "the hy_v4_flash projector needs a text model with M-RoPE rope sections");
        }
        // The same environment is tried again with only the rope answer changed, so the refusal
        // depends on that alone. Without any text model the type is accepted too, as its row in
        // VisionRows shows.
        env.ctx.use_mrope = 1;
        env.vision(PROJECTOR_TYPE_HY_V4_FLASH);
        EXPECT_STREQ(preproc_class(env.ctx.image_preproc.get()), "dyn_size");
    }
}

// The audio counterpart of the vision table: for each type it checks the two marker texts, whether
// a preprocessor object exists afterwards, and that the experimental notice is logged once.
TEST(MtmdMarkers, AudioRows) {
    // preproc: a class's preprocessor is built, none by design (streaming only), or the set-up
    // fails because this build does not have it yet
    enum preproc_kind {
        BUILT,
        STREAM_ONLY,
        NOT_AVAILABLE
    };
    struct row {
        int32_t type;
        const char * beg;
        const char * end;
        preproc_kind preproc;
    };
    // The two streaming types finish their set-up without an exception but leave the preprocessor
    // null, so code that uses it has to handle null even after a successful set-up. Lfm3a has
    // empty markers here because no vision encoder is present; a later block covers the other
    // case.
    const std::vector<row> rows = {
        {PROJECTOR_TYPE_INKLING, "<|content_audio_input|>", "<|audio_end|>", BUILT},
        {PROJECTOR_TYPE_GEMMA4A, "<|audio>", "<audio|>", BUILT},
        {PROJECTOR_TYPE_GEMMA4UA, "<|audio>", "<audio|>", BUILT},
        {PROJECTOR_TYPE_ULTRAVOX, "", "", BUILT},
        {PROJECTOR_TYPE_GLMA, "", "", BUILT},
        {PROJECTOR_TYPE_MERALION, "", "", BUILT},
        {PROJECTOR_TYPE_QWEN2A, "<|audio_bos|>", "<|audio_eos|>", BUILT},
        {PROJECTOR_TYPE_QWEN25O, "<|audio_bos|>", "<|audio_eos|>", BUILT},
        {PROJECTOR_TYPE_QWEN3A, "<|audio_start|>", "<|audio_end|>", BUILT},
        {PROJECTOR_TYPE_HIGGS_AUDIO, "<|audio_bos|>", "<|audio_eos|>", BUILT},
        {PROJECTOR_TYPE_VIBEVOICE_ASR, "<|object_ref_start|>", "<|object_ref_end|>", BUILT},
        {PROJECTOR_TYPE_VOXTRAL, "[BEGIN_AUDIO]", "", BUILT},
        {PROJECTOR_TYPE_VOXTRAL_RT, "", "", STREAM_ONLY},
        {PROJECTOR_TYPE_MOSHI, "", "", STREAM_ONLY},
        {PROJECTOR_TYPE_MUSICFLAMINGO, "<sound>", "", BUILT},
        {PROJECTOR_TYPE_DOTS3NOTE_A, "<|audio_comp_start|>", "<|audio_comp_end|>", BUILT},
        {PROJECTOR_TYPE_LFM2A, "", "", BUILT},
        {PROJECTOR_TYPE_D1OMNI_A, "", "", BUILT},
        {PROJECTOR_TYPE_LFM3A, "", "", BUILT},
        {PROJECTOR_TYPE_PARAKEET, "", "", BUILT},
        {PROJECTOR_TYPE_GRANITE_SPEECH, "", "", BUILT},
        {PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE, "", "", BUILT},
        {PROJECTOR_TYPE_MIMO_AUDIO, "<|mimo_audio_start|>", "<|mimo_audio_end|>", BUILT},
        {PROJECTOR_TYPE_QWEN3TTS_SPKENC, "", "", BUILT},
        {PROJECTOR_TYPE_POCKETTTS_SPKENC, "", "", BUILT},
        {PROJECTOR_TYPE_ZONOS3_SPKENC, "", "", BUILT},
        {PROJECTOR_TYPE_VOXCPM2_SPKENC, "", "", BUILT},
        {PROJECTOR_TYPE_FISH_S2_SPKENC, "", "", BUILT},
        {PROJECTOR_TYPE_MUSE_SPARK_AUDIO, "<|soft_audio_start|>", "<|soft_audio_end|>", BUILT},
        {PROJECTOR_TYPE_CHATTERBOX_SPKENC, "", "", BUILT},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.type);
        marker_env env(false);
        env.ctx.model_a = std::make_unique<mtmd_model>();
        env.ctx.model_a->proj_type = (projector_type) r.type;
        // front-end settings the classes can build their tables from: whisper-shaped, inkling's
        // 1600-point transform, parakeet's bank and window from the file
        mtmd_hparams & hp = env.ctx.model_a->hparams;
        hp.n_mel_bins = 80;
        // Inkling needs its own transform size, and the filter table below is sized from this
        // value, so it has to be set before the table is filled.
        hp.audio_n_fft = r.type == PROJECTOR_TYPE_INKLING ? 1600 : 400;
        hp.audio_window_len = 400;
        hp.audio_hop_len = 160;
        hp.audio_sample_rate = 16000;
        // One weight for each of the 400 samples of the window, all 1, so the window changes
        // nothing.
        hp.window.assign((size_t) hp.audio_window_len, 1.0f);
        // One row for each mel bin and one column for each frequency of a real transform, n_fft /
        // 2 + 1. With 400 points that is 80 * 201 = 16080 entries, and for inkling 80 * 801 =
        // 64080. Zeros are enough as no audio is processed.
        hp.mel_filters.assign((size_t) hp.n_mel_bins * (size_t) (hp.audio_n_fft / 2 + 1), 0.0f);
        mtmd_log_lines log;
        try {
            mtmd_init_audio(env.ctx);
            EXPECT_NE(r.preproc, NOT_AVAILABLE) << "set up without its preprocessor";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(r.preproc, NOT_AVAILABLE) << e.what();
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test; the number that follows is not compared.
            EXPECT_EQ(std::string(e.what()).rfind("init_audio: the audio preprocessor of audio projector type ", 0), 0u)
                << e.what();
        }
        // the marker texts are set before the preprocessor is chosen
        EXPECT_EQ(env.ctx.aud_beg, r.beg);
        EXPECT_EQ(env.ctx.aud_end, r.end);
        // Compares two truths, so it fails both when an expected preprocessor is missing and when
        // a streaming type unexpectedly gets one.
        EXPECT_EQ(env.ctx.audio_preproc != nullptr, r.preproc == BUILT);
        EXPECT_EQ(log.count_prefix("init_audio: audio input is in experimental stage and may have reduced "
                                   "quality:\n    "),
                  1u);
    }
    for (const bool perceiver : {false, true}) {
        // chatterbox's tokenizer variant follows the projector file's perceiver tensor
        marker_env env(false);
        env.ctx.model_a = std::make_unique<mtmd_model>();
        env.ctx.model_a->proj_type = PROJECTOR_TYPE_CHATTERBOX_SPKENC;
        mtmd_hparams & hp = env.ctx.model_a->hparams;
        hp.n_mel_bins = 80;
        hp.audio_sample_rate = 16000;
        // A zeroed placeholder whose address is all that is registered. It is static so that the
        // pointer stays valid for each environment in the loop.
        static nabla_tensor query{};
        if (perceiver) {
            env.ctx.model_a->named_tensors["a.cenc.perceiver.pre_attention_query"] = &query;
        }
        // Registered in both passes, so the perceiver tensor is the only difference between them
        // and has_perceiver can follow nothing else.
        env.ctx.model_a->named_tensors["a.cenc.spkr_enc.weight"] = &query;
        mtmd_log_lines log;
        mtmd_init_audio(env.ctx);
        // The flag belongs to this concrete class, so the cast has to succeed before it can be
        // read; the assertion stops the test otherwise.
        const auto * pre = dynamic_cast<mtmd_audio_preprocessor_chatterbox_ref *>(env.ctx.audio_preproc.get());
        ASSERT_NE(pre, nullptr);
        EXPECT_EQ(pre->has_perceiver, perceiver);
    }
    {   // lfm3a beside a vision encoder takes the image texts
        marker_env env(false);
        // The vision set-up has to run first, because it fills the image markers that lfm3a then
        // takes over for audio. In the opposite order they would still be empty at that point.
        env.vision(PROJECTOR_TYPE_LFM3VL);
        env.ctx.model_a = std::make_unique<mtmd_model>();
        env.ctx.model_a->proj_type = PROJECTOR_TYPE_LFM3A;
        mtmd_hparams & hp = env.ctx.model_a->hparams;
        hp.n_mel_bins = 80;
        hp.audio_n_fft = 400;
        hp.audio_window_len = 400;
        hp.audio_hop_len = 160;
        hp.audio_sample_rate = 16000;
        mtmd_log_lines log;
        try {
            mtmd_init_audio(env.ctx);
        } catch (const std::runtime_error &) {
            // its preprocessor is not in this build; the texts are set before
        }
        EXPECT_EQ(env.ctx.aud_beg, "<|vision_start|>");
        EXPECT_EQ(env.ctx.aud_end, "<|vision_end|>");
    }
    for (int32_t type :
         std::vector<int32_t>{PROJECTOR_TYPE_GEMMA3NA, PROJECTOR_TYPE_GEMMA3, PROJECTOR_TYPE_KOKORO, 102}) {
        marker_env env(false);
        env.ctx.model_a = std::make_unique<mtmd_model>();
        // A vision type, a generator and a bare number are refused like an unsupported audio type.
        // Each message names the number and says audio where the vision set-up says vision, so the
        // two refusals can be told apart.
        env.ctx.model_a->proj_type = (projector_type) type;
        mtmd_log_lines log;
        try {
            mtmd_init_audio(env.ctx);
            ADD_FAILURE() << type;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()),
                      "init_audio: unexpected audio projector type " + std::to_string(type) + "\n");
        }
    }
}

}   // namespace
