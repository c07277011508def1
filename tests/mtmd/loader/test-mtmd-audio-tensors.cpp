// The tensors of every audio encoder type: the minimal file of each loads every tensor into its
// slot, each required tensor is needed, absent optional ones leave their slots empty, and the
// types' shape checks (kernels, layer kinds, speaker branch, codebooks, activation clamps).
#include "loader/mtmd-model.h"

#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"
#include "projector-slots.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Registering in the initializer of a namespace-scope constant runs before main, so the
// environment is in place when the tests start. GoogleTest takes ownership of the object and
// deletes it; the pointer kept here must not be freed.
const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// The descriptions a test walks and the file it loads have to be built from the same dimensions,
// or the expected shapes and the written ones would drift apart; this is the common source for
// both.
projector_dims audio_dims() { return projector_audio_test_dims(); }

// The audio encoder types whose tensors the loader requests; the speaker and codec encoders of the
// speech generators have tests of their own.
std::vector<const projector_type_desc *> encoder_types() {
    // The result holds addresses of elements of projector_fixture_types(), so that collection has
    // to outlive the returned vector.
    std::vector<const projector_type_desc *> out;
    for (const projector_type_desc & t : projector_fixture_types()) {
        // A type stays in if it passes three filters: it is an audio type, it describes at least
        // one tensor at the test dimensions, and its fixture is not kept in the generator file. A
        // type without tensors would otherwise run through the loops below without checking
        // anything.
        if (t.modality == "audio" && !t.tensors(audio_dims()).empty() && !projector_fixture_in_gen_file(t.type_name)) {
            out.push_back(&t);
        }
    }
    return out;
}

// Returns a fresh file by value, so a test can erase or replace tensors and keys in its own copy
// without affecting the next case.
projector_file audio_file(const projector_type_desc & desc, const projector_dims & d = audio_dims()) {
    projector_file f(3);
    f.add_model(desc, d);
    return f;
}

// Moves the audio model out of the load result; whatever else the result holds is released on
// return. An exception from the load passes through, which load_error and the ASSERT_NO_THROW
// checks depend on.
mtmd_model_ptr load_audio(const projector_file & f) {
    mtmd_models models = projector_load_file(f, "projector-audio");
    return std::move(models.audio);
}

// The message the load fails with; empty when it loads.
std::string load_error(const projector_file & f) {
    // Loads and discards the model, keeping just the outcome. An exception that is not a
    // std::runtime_error is not caught here and fails the calling test instead of being compared
    // as a message.
    try {
        load_audio(f);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

bool contains(const std::string & text, const std::string & part) { return text.find(part) != std::string::npos; }

TEST(AudioTensors, MinimalFileLoadsEveryTensorIntoItsSlot) {
    const std::vector<const projector_type_desc *> types = encoder_types();
    // Pins how many types the filter lets through. Without it a filter that matched nothing would
    // let the loops over encoder_types() pass with no work done. Adding or removing an encoder
    // type means changing this number.
    ASSERT_EQ(types.size(), 22u);
    for (const projector_type_desc * desc : types) {
        SCOPED_TRACE(desc->type_name);
        const std::vector<projector_tensor_desc> tensors = desc->tensors(audio_dims());
        std::set<std::string> names;
        for (const projector_tensor_desc & t : tensors) {
            // insert() reports false in second when the name is already in the set, so a tensor
            // listed twice in one type's description is caught before the file is loaded.
            EXPECT_TRUE(names.insert(t.name).second) << "described twice: " << t.name;
        }
        const projector_file f = audio_file(*desc);
        // Declared outside the macro because the assignment happens inside ASSERT_NO_THROW's own
        // scope and the model is needed afterwards. A failed ASSERT returns from the test, so the
        // remaining types are then not checked.
        mtmd_model_ptr m;
        ASSERT_NO_THROW(m = load_audio(f));
        ASSERT_TRUE(m);
        EXPECT_EQ(mtmd_projector_type_name(m->proj_type), desc->type_name);
        for (const projector_tensor_desc & t : tensors) {
            SCOPED_TRACE(t.name);
            // The lookup by name has three outcomes to check, depending on the slot: "host" means
            // the data must not appear as a model tensor, an empty slot means the tensor must
            // exist but there is no member to compare, and otherwise the named slot must hold it.
            const nabla_tensor * in_ctx = nabla_get_tensor(m->ctx_data.get(), t.name.c_str());
            if (t.slot == "host") {
                EXPECT_EQ(in_ctx, nullptr) << "a host table has no model tensor";
                continue;
            }
            ASSERT_NE(in_ctx, nullptr);
            if (t.slot.empty()) {
                continue;
            }
            const nabla_tensor * s = nullptr;
            ASSERT_NO_THROW(s = projector_slot_tensor(*m, t.slot)) << t.slot;
            ASSERT_NE(s, nullptr) << t.slot;
            // The name shows that the right tensor sits in the slot, and the bytes show that its
            // data was read from the right place; a correct pointer with data from a wrong offset
            // would pass the first check and fail the second.
            EXPECT_EQ(projector_tensor_name(s), t.name) << t.slot;
            EXPECT_EQ(projector_tensor_bytes(s), f.tensor_bytes(t.name));
        }
    }
}

TEST(AudioTensors, EachRequiredTensorIsNeeded) {
    for (const projector_type_desc * desc : encoder_types()) {
        SCOPED_TRACE(desc->type_name);
        for (const projector_tensor_desc & t : desc->tensors(audio_dims())) {
            if (!t.required) {
                continue;
            }
            SCOPED_TRACE(t.name);
            // The file is rebuilt for each tensor so that exactly one is missing at a time. The
            // load stops at its first error, so a second missing tensor could hide the one under
            // test.
            projector_file f = audio_file(*desc);
            f.erase_tensor(t.name);
            const std::string err = load_error(f);
            // The message is compared whole, including its final newline. A tensor with its own
            // absent_error expects that text; one without it, named x, expects "operator ():
            // unable to find tensor x".
            const std::string want =
                t.absent_error.empty() ? "operator (): unable to find tensor " + t.name + "\n" : t.absent_error + "\n";
            EXPECT_EQ(err, want);
        }
    }
}

TEST(AudioTensors, AbsentOptionalTensorsLeaveNullSlots) {
    for (const projector_type_desc * desc : encoder_types()) {
        SCOPED_TRACE(desc->type_name);
        const std::vector<projector_tensor_desc> tensors = desc->tensors(audio_dims());
        projector_file f = audio_file(*desc);
        // Drops the optional tensors together, in contrast to the one-at-a-time removal above, so
        // the load must also cope with none of them being present.
        for (const projector_tensor_desc & t : tensors) {
            if (!t.required) {
                f.erase_tensor(t.name);
            }
        }
        mtmd_model_ptr m;
        ASSERT_NO_THROW(m = load_audio(f));
        for (const projector_tensor_desc & t : tensors) {
            // Tensors without a slot and host tables have no member that could be null, so there
            // is nothing to look up for them.
            if (t.slot.empty() || t.slot == "host") {
                continue;
            }
            SCOPED_TRACE(t.name);
            const nabla_tensor * s = projector_slot_tensor(*m, t.slot);
            // Compares two truth values, so it works in both directions: an optional tensor must
            // leave a null slot, and a required one must still fill its slot even though its
            // optional neighbours are gone.
            EXPECT_EQ(s == nullptr, !t.required) << t.slot;
        }
    }
}

// Tensors whose slot depends on the type, checked on the model members directly.
TEST(AudioTensors, TypeSpecificSlots) {
    struct slot_case {
        const char * type;
        const char * tensor;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // Each casts its member to the common tensor pointer type so that one signature serves
        // them all.
        const nabla_tensor * (*get)(const mtmd_model &);
    };
    // File names and member names do not line up one to one. For gemma4a conv_norm goes to
    // norm_conv_w and norm_conv to conv_norm_w, while lfm2a keeps them straight. Indices shift
    // too: mm.a.mlp.3 fills mm_2_w for dots3note_a, and mm.a.mlp.1 fills mm_0_w for parakeet.
    // Tidying a row to make the names agree would turn the check around.
    const slot_case cases[] = {
        {"gemma4a", "a.blk.0.conv_norm.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.layers[0].norm_conv_w; }},
        {"gemma4a", "a.blk.0.norm_conv.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.layers[0].conv_norm_w; }},
        {"lfm2a", "a.blk.0.conv_norm.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.layers[0].conv_norm_w; }},
        {"lfm2a", "a.blk.0.norm_conv.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.layers[0].norm_conv_w; }},
        {"parakeet", "a.blk.1.conv_norm.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.layers[1].conv_norm_w; }},
        {"dots3note_a", "mm.a.mlp.3.weight", [](const mtmd_model & m) { return (const nabla_tensor *) m.mm_2_w; }},
        {"parakeet", "mm.a.mlp.1.weight", [](const mtmd_model & m) { return (const nabla_tensor *) m.mm_0_w; }},
        {"parakeet", "mm.model.mlp.0.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.mm_model_mlp_1_w; }},
        {"gemma4a", "a.pre_encode.out.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.a_pre_encode_out_w; }},
        {"lfm2a", "a.pre_encode.out.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.pre_encode_out_w; }},
        {"lfm2a", "a.conv1d.5.bias", [](const mtmd_model & m) { return (const nabla_tensor *) m.conv1d_b[5]; }},
        {"gemma4a", "a.conv1d.1.weight", [](const mtmd_model & m) { return (const nabla_tensor *) m.a_conv1d_w[1]; }},
        {"vibevoice_asr", "a.cnx.1.blk.1.dw.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.cnx_encoders[1].layers[1].dw_w; }},
        {"granite_speech", "a.proj_blk.1.cross_attn_k.bias",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.proj_blocks[0].layers[1].cross_k_b; }},
        {"nemotron_transcribe", "a.spk.blk.0.attn_qkv.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.spk_layers[0].qkv_w; }},
        {"mimo_audio", "mm.a.local_blk.0.ffn_gate.weight",
         [](const mtmd_model & m) { return (const nabla_tensor *) m.local_layers[0].ff_gate_w; }},
    };
    for (const slot_case & c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.tensor);
        const mtmd_model_ptr m = load_audio(audio_file(projector_fixture_audio_type(c.type)));
        // The tensor's own name identifies what landed in the member, so a swap between two slots
        // of equal shape is still noticed.
        EXPECT_EQ(projector_tensor_name(c.get(*m)), c.tensor);
    }
}

TEST(AudioTensors, SequencesHaveTheirLengths) {
    const projector_dims d = audio_dims();
    {
        const mtmd_model_ptr m = load_audio(audio_file(projector_fixture_audio_type("vibevoice_asr")));
        // The blocks of this type live inside its two encoders, so the general layer list must
        // stay empty and n_layer counts the blocks of each encoder instead.
        EXPECT_TRUE(m->layers.empty());
        ASSERT_EQ(m->cnx_encoders.size(), 2u);
        for (const mtmd_cnx_encoder & e : m->cnx_encoders) {
            // Four convolutions per encoder: the stem, the two whose kernels are twice a ratio,
            // and the output, numbered 0 to 3 as in the kernel test below.
            EXPECT_EQ(e.conv_w.size(), 4u);
            EXPECT_EQ(e.conv_b.size(), 4u);
            EXPECT_EQ(e.layers.size(), d.n_layer);
        }
    }
    {
        const mtmd_model_ptr m = load_audio(audio_file(projector_fixture_audio_type("nemotron_transcribe")));
        EXPECT_EQ(m->spk_layers.size(), 1u);
        EXPECT_EQ(m->hparams.n_spk_embd, NEMOTRON_FIXTURE_SPK_EMBD);
        // The silence embedding has one value per speaker dimension, so its length must equal
        // n_spk_embd; NemotronShapeCheck covers a file where the two differ.
        EXPECT_EQ(m->spk_sil_emb.size(), (size_t) NEMOTRON_FIXTURE_SPK_EMBD);
    }
    {
        const mtmd_model_ptr m = load_audio(audio_file(projector_fixture_audio_type("granite_speech")));
        ASSERT_EQ(m->proj_blocks.size(), 1u);
        EXPECT_EQ(m->proj_blocks[0].layers.size(), 2u);
        // These members belong to the same block structure but have no counterpart in this type's
        // file, so they must stay null rather than be requested.
        EXPECT_EQ(m->proj_blocks[0].post_norm_w, nullptr);
        EXPECT_EQ(m->proj_blocks[0].img_pos, nullptr);
    }
    {
        const mtmd_model_ptr m = load_audio(audio_file(projector_fixture_audio_type("inkling")));
        EXPECT_TRUE(m->layers.empty());
    }
}

// The convolution kernels follow the ratios: the stem and the output take the kernel key, the
// convolution after ratio j (j >= 1) takes twice ratio j; ratio 0 sizes no kernel.
TEST(AudioTensors, VibevoiceKernelsFollowTheRatios) {
    struct kernel_case {
        int encoder;
        int conv;
        int64_t expected;
    };
    // Each row is encoder, convolution and expected kernel. The stem 0 and output 3 expect the
    // key's 7; convolution 1 expects 2 * 4 = 8 and convolution 2 expects 2 * 5 = 10.
    const kernel_case cases[] = {{0, 0, 7}, {0, 1, 8}, {0, 2, 10}, {0, 3, 7}, {1, 0, 7}, {1, 2, 10}, {1, 3, 7}};
    const projector_type_desc & desc = projector_fixture_audio_type("vibevoice_asr");
    for (const kernel_case & c : cases) {
        // One below and one above the expected width, so a check that merely set a lower or an
        // upper bound would let one of the two through.
        for (const int64_t wrong : {c.expected - 1, c.expected + 1}) {
            const std::string name =
                "a.cnx." + std::to_string(c.encoder) + ".conv." + std::to_string(c.conv) + ".weight";
            SCOPED_TRACE(name + " " + std::to_string(wrong));
            projector_file f = audio_file(desc);
            // Relies on add_tensor replacing the tensor that already has this name; the other
            // tests that alter a shape do the same.
            f.add_tensor(name, NABLA_TYPE_F16, {wrong, 4, 4});
            EXPECT_EQ(load_error(f), "load_tensors: " + name + " has kernel " + std::to_string(wrong) + ", expected " +
                                         std::to_string(c.expected) + "\n");
        }
    }
    // the depthwise weights must be f32 with the kernel key's width
    struct dw_case {
        nabla_type type;
        int64_t ne0;
    };
    // The first case has the right width with the wrong type, the other two the right type with a
    // width one off. One message covers both conditions, so each has to be broken on its own.
    for (const dw_case & c : {dw_case{NABLA_TYPE_F16, 7}, dw_case{NABLA_TYPE_F32, 6}, dw_case{NABLA_TYPE_F32, 8}}) {
        projector_file f = audio_file(desc);
        f.add_tensor("a.cnx.1.blk.0.dw.weight", c.type, {c.ne0, 4});
        EXPECT_EQ(load_error(f), "load_tensors: a.cnx.1.blk.0.dw.weight must be F32 with kernel 7\n");
    }
}

TEST(AudioTensors, Lfm3aLayersAreConvOrAttention) {
    const projector_dims d = audio_dims();
    const int64_t E = d.n_embd;
    const projector_type_desc & desc = projector_fixture_audio_type("lfm3a");
    {
        // layer 0 is a convolution block; a full attention set makes it both
        projector_file f = audio_file(desc);
        // The convolution weights written by the fixture stay in place, so after these additions
        // layer 0 has two complete sets. The loader's "neither" message is also the one it gives
        // for a layer that has both.
        for (const char * part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            f.add_tensor(std::string("a.blk.0.") + part + ".weight", NABLA_TYPE_F16, {E, E});
        }
        f.add_tensor("a.blk.0.attn_q_norm.weight", NABLA_TYPE_F32, {E});
        f.add_tensor("a.blk.0.attn_k_norm.weight", NABLA_TYPE_F32, {E});
        EXPECT_EQ(load_error(f),
                  "load_tensors: lfm3a layer 0 is neither a complete conv nor a complete attention block\n");
    }
    {
        // layer 1 is an attention block; one convolution weight beside it still makes it both
        projector_file f = audio_file(desc);
        f.add_tensor("a.blk.1.conv_dw.weight", NABLA_TYPE_F16, {5, E});
        // A lone depthwise weight does not complete the convolution set, so the layer still counts
        // as attention and the file loads.
        EXPECT_EQ(load_error(f), "");
        // Added to the same file, so the depthwise weight from the step before is still there.
        // With the two pointwise weights the convolution set is complete and the layer is refused.
        f.add_tensor("a.blk.1.conv_pw1.weight", NABLA_TYPE_F16, {E, 2 * E});
        f.add_tensor("a.blk.1.conv_pw2.weight", NABLA_TYPE_F16, {E, E});
        EXPECT_EQ(load_error(f),
                  "load_tensors: lfm3a layer 1 is neither a complete conv nor a complete attention block\n");
    }
}

TEST(AudioTensors, NemotronShapeCheck) {
    const projector_dims d = audio_dims();
    // The shape checks of this type share one message, so a failure does not tell which check
    // fired; the trace with the case's label does.
    const std::string mismatch = "load_tensors: hparams do not match the tensor shapes\n";
    const projector_type_desc & desc = projector_fixture_audio_type("nemotron_transcribe");
    struct shape_case {
        const char * what;
        void (*change)(projector_file &);
        bool loads;
    };
    // The unchanged file comes first as a baseline, since the refusals mean something only if the
    // fixture itself loads. The rope cases each break one condition for a head width of 8: 0 is
    // empty, 3 is odd but in range, 10 is even but too large, and 8 is the accepted limit. With a
    // speaker width of 16, 16 heads give an odd width of 1 and 3 heads do not divide it.
    const shape_case cases[] = {
        {"as written", [](projector_file &) {}, true},
        {"rope dims 0", [](projector_file & f) { f.set_u32("clip.audio.rope_dims", 0); }, false},
        {"rope dims odd", [](projector_file & f) { f.set_u32("clip.audio.rope_dims", 3); }, false},
        {"rope dims above the head width", [](projector_file & f) { f.set_u32("clip.audio.rope_dims", 10); }, false},
        {"rope dims at the head width", [](projector_file & f) { f.set_u32("clip.audio.rope_dims", 8); }, true},
        {"head_dim of another width", [](projector_file & f) { f.set_u32("clip.audio.attention.head_dim", 16); },
         false},
        {"head_dim of the head width", [](projector_file & f) { f.set_u32("clip.audio.attention.head_dim", 8); }, true},
        {"speaker heads of odd width", [](projector_file & f) { f.set_u32("clip.audio.spk.head_count", 16); }, false},
        {"speaker heads not dividing", [](projector_file & f) { f.set_u32("clip.audio.spk.head_count", 3); }, false},
        {"no mel filters", [](projector_file & f) { f.erase_tensor("a.mel_filters"); }, false},
        {"mel filters of another size",
         [](projector_file & f) {
             f.add_tensor("a.mel_filters", NABLA_TYPE_F32, {256, 16});
         },
         false},
        {"window of another size", [](projector_file & f) { f.add_tensor("a.window", NABLA_TYPE_F32, {401}); }, false},
        {"silence embedding of another size",
         [](projector_file & f) { f.add_tensor("a.spk.head.sil_emb", NABLA_TYPE_F32, {15}); }, false},
        {"speaker kernel of another width",
         [](projector_file & f) {
             f.add_tensor("a.fusion.spk_kernel", NABLA_TYPE_F16, {8, 31});
         },
         false},
        {"input projection of another width",
         [](projector_file & f) {
             f.add_tensor("a.input_projection.weight", NABLA_TYPE_F16, {16, 31});
         },
         false},
        {"layer qkv of another width",
         [](projector_file & f) {
             // Query, key and value share one matrix, so a width of 32 needs 3 * 32 = 96 outputs;
             // 95 is one short.
             f.add_tensor("a.blk.1.attn_qkv.weight", NABLA_TYPE_F16, {32, 95});
         },
         false},
        {"speaker qkv of another width",
         [](projector_file & f) {
             // The speaker branch is 16 wide and needs 3 * 16 = 48 outputs, so 47 is one short.
             f.add_tensor("a.spk.blk.0.attn_qkv.weight", NABLA_TYPE_F16, {16, 47});
         },
         false},
    };
    for (const shape_case & c : cases) {
        SCOPED_TRACE(c.what);
        projector_file f = audio_file(desc, d);
        c.change(f);
        EXPECT_EQ(load_error(f), c.loads ? "" : mismatch);
    }
}

// Stage projections are checked as they are requested: the first stage of the wrong width ends the
// load before a later stage is asked for, and stages past the list are never requested.
TEST(AudioTensors, MuseSparkStagesCheckedInOrder) {
    const projector_type_desc & desc = projector_fixture_audio_type("muse-spark-audio");
    const std::string no_norm = "load_tensors: missing pre_ln or post_ln weight\n";
    struct stage_case {
        const char * what;
        // std::function rather than a function pointer, because two of the cases capture no_layers
        // and a capturing lambda does not convert to a pointer.
        std::function<void(projector_file &)> change;
        std::string error;   // empty: loads
    };
    // Makes a consistent file without blocks: the count and both stage depths go to zero together
    // with the block and convolution tensors. The depth list keeps its two entries, so two stage
    // projections are still expected.
    const auto no_layers = [](projector_file & f) {
        f.set_u32("clip.audio.block_count", 0);
        f.set_arr_i32("clip.audio.depths", {0, 0});
        // The loop erases from the file while walking the names, so tensor_names() has to hand out
        // a list that erase_tensor does not change.
        for (const std::string & n : f.tensor_names()) {
            // rfind with position 0 can match only at the start of the name, which makes it a
            // prefix test.
            if (n.rfind("a.conv1d.", 0) == 0 || n.rfind("a.blk.", 0) == 0) {
                f.erase_tensor(n);
            }
        }
    };
    // The first case breaks both stages at once: stage 0 is 9 wide instead of 8 and stage 1 is
    // missing. Getting the width message rather than a missing-tensor message proves the order.
    // The norm cases drop the layers first to show that both norms are required even when there is
    // no block to run.
    const std::vector<stage_case> cases = {
        {"first stage 9 wide, second stage absent",
         [](projector_file & f) {
             f.add_tensor("a.patch.0.weight", NABLA_TYPE_F32, {4, 9});
             f.erase_tensor("a.patch.1.weight");
         },
         "load_tensors: audio stage 0 projection has width 9, expected 8\n"},
        {"second stage 17 wide",
         [](projector_file & f) {
             f.add_tensor("a.patch.1.weight", NABLA_TYPE_F32, {16, 17});
         },
         "load_tensors: audio stage 1 projection has width 17, expected 16\n"},
        {"a third stage beyond the list",
         [](projector_file & f) {
             // A width of 3 would not fit a further stage after 8 and 16, so the file can load
             // only if this tensor is left alone.
             f.add_tensor("a.patch.2.weight", NABLA_TYPE_F32, {32, 3});
             f.add_tensor("a.patch.2.bias", NABLA_TYPE_F32, {3});
         },
         ""},
        {"no layers", no_layers, ""},
        {"no layers, no pre norm",
         [no_layers](projector_file & f) {
             no_layers(f);
             f.erase_tensor("a.pre_ln.weight");
         },
         no_norm},
        {"no layers, no post norm",
         [no_layers](projector_file & f) {
             no_layers(f);
             f.erase_tensor("a.post_ln.weight");
         },
         no_norm},
    };
    for (const stage_case & c : cases) {
        SCOPED_TRACE(c.what);
        projector_file f = audio_file(desc);
        c.change(f);
        if (!c.error.empty()) {
            EXPECT_EQ(load_error(f), c.error);
            continue;
        }
        mtmd_model_ptr m;
        ASSERT_NO_THROW(m = load_audio(f));
        // The stage count follows the depth list, so it is 2 both with the surplus stage in the
        // file and with no layers at all.
        ASSERT_EQ(m->spark_patches.size(), 2u);
        EXPECT_EQ(nabla_get_tensor(m->ctx_data.get(), "a.patch.2.weight"), nullptr);
    }
}

// The host mel tables hold the file's values; parakeet loads without them.
TEST(AudioTensors, MelTablesReadIntoTheHyperParameters) {
    for (const char * type : {"parakeet", "nemotron_transcribe"}) {
        SCOPED_TRACE(type);
        const projector_file f = audio_file(projector_fixture_audio_type(type));
        const mtmd_model_ptr m = load_audio(f);
        // make_pair turns the two literals, which are arrays of different lengths, into const char
        // pointers, so both pairs have one type and can form the list the loop runs over.
        for (const auto & table : {std::make_pair("a.mel_filters", &m->hparams.mel_filters),
                                   std::make_pair("a.window", &m->hparams.window)}) {
            const std::vector<uint8_t> & bytes = f.tensor_bytes(table.first);
            // The sizes are compared in bytes and with ASSERT, because the memcmp below would read
            // past the shorter buffer if they differed.
            ASSERT_EQ(table.second->size() * sizeof(float), bytes.size()) << table.first;
            EXPECT_EQ(memcmp(table.second->data(), bytes.data(), bytes.size()), 0) << table.first;
        }
    }
    // The tables are optional for parakeet and leave empty vectors when absent, whereas
    // nemotron_transcribe refuses a file without mel filters, as NemotronShapeCheck shows.
    projector_file f = audio_file(projector_fixture_audio_type("parakeet"));
    f.erase_tensor("a.mel_filters").erase_tensor("a.window");
    const mtmd_model_ptr m = load_audio(f);
    EXPECT_TRUE(m->hparams.mel_filters.empty());
    EXPECT_TRUE(m->hparams.window.empty());
}

TEST(AudioTensors, MimoCodebookSizesWithinBothTables) {
    const projector_type_desc & desc = projector_fixture_audio_type("mimo_audio");
    struct codebook_case {
        std::vector<int32_t> sizes;
        int64_t codebook_rows;
        int64_t embd_rows;
        bool loads;
        int32_t entry;   // the entry a refusal names
    };
    // An entry must be at least 1 and at most the row count of both tables. Sizes {8, 8} with 8
    // and 7 rows fail on the second table and name 8; {7, 8} with 7 and 9 rows pass the first
    // entry and fail on the second, again naming 8. For the rows that load, the last field is not
    // used.
    const codebook_case cases[] = {
        {{8, 8}, 8, 8, true, 0},  {{8, 1}, 8, 8, true, 0},  {{9, 8}, 8, 8, false, 9},
        {{8, 0}, 8, 8, false, 0}, {{8, 8}, 8, 7, false, 8}, {{7, 8}, 7, 9, false, 8},
    };
    const int64_t E = audio_dims().n_embd;
    for (const codebook_case & c : cases) {
        projector_file f = audio_file(desc);
        // The key and both tables are replaced together, so the fixture's own sizes have no
        // influence on the outcome.
        f.set_arr_i32("clip.audio.rvq.codebook_size", c.sizes);
        f.add_tensor("a.rvq.codebook.weight", NABLA_TYPE_F16, {E, c.codebook_rows});
        f.add_tensor("mm.a.code_embd.weight", NABLA_TYPE_F16, {E, c.embd_rows});
        const std::string want = c.loads
                                     ? ""
                                     : "load_tensors: mimo_audio: clip.audio.rvq.codebook_size entry (" +
                                           std::to_string(c.entry) + ") out of range for codebook/code_embd tensors\n";
        EXPECT_EQ(load_error(f), want) << c.sizes[0] << " " << c.sizes[1];
    }
    projector_file f = audio_file(desc);
    // A block count far beyond what the file could hold must be refused by comparison with its
    // tensor count. Only part of the message is matched, so the rest of its wording is left open.
    f.set_u32("clip.audio.local_block_count", 100000);
    EXPECT_TRUE(contains(load_error(f), "exceeds the number of tensors in the file")) << load_error(f);
}

// Every loaded weight gets clamp bounds: its four scalars where the file has them, unbounded
// otherwise.
TEST(AudioTensors, Gemma4aClampInfoForEveryWeight) {
    // The largest finite float stands for "no bound": clamping a finite value to the range from
    // -big to big leaves it unchanged.
    const float big = 3.4028235e38f;
    projector_file f = audio_file(projector_fixture_audio_type("gemma4a"));
    // One weight gets both input bounds and another gets just an output maximum, so the test sees
    // that a missing scalar falls back on its own instead of disabling the others.
    const std::pair<const char *, float> scalars[] = {{"a.blk.0.conv_pw1.input_max", 2.5f},
                                                      {"a.blk.0.conv_pw1.input_min", -1.5f},
                                                      {"a.blk.1.ffn_up_1.output_max", 7.0f}};
    for (const auto & s : scalars) {
        f.add_tensor(s.first, NABLA_TYPE_F32, {1});
    }
    const mtmd_model_ptr m = load_audio(f);
    std::set<std::string> weights;
    for (nabla_tensor * t = nabla_get_first_tensor(m->ctx_data.get()); t != nullptr;
         t = nabla_get_next_tensor(m->ctx_data.get(), t)) {
        const std::string n = t->name;
        // The length test comes first because size() - 7 is unsigned and would wrap for a shorter
        // name. Biases and the clamp scalars themselves do not end in ".weight" and are left out.
        if (n.size() > 7 && n.compare(n.size() - 7, 7, ".weight") == 0) {
            weights.insert(n);
        }
    }
    std::set<std::string> keyed;
    for (const auto & kv : m->clamp_info) {
        keyed.insert(kv.first);
    }
    // Comparing whole sets catches both a weight without an entry and an entry whose key is not a
    // loaded weight.
    EXPECT_EQ(keyed, weights);
    // Takes the expected bound from the bytes stored in the file, so the comparison can be exact.
    // memcpy reads the float without assuming that the byte buffer is aligned for it.
    const auto scalar = [&](const char * name) {
        float v = 0.0f;
        memcpy(&v, f.tensor_bytes(name).data(), sizeof(v));
        return v;
    };
    for (const auto & kv : m->clamp_info) {
        SCOPED_TRACE(kv.first);
        const mtmd_clamp_info & c = kv.second;
        if (kv.first == "a.blk.0.conv_pw1.weight") {
            EXPECT_EQ(c.inp_max, scalar("a.blk.0.conv_pw1.input_max"));
            EXPECT_EQ(c.inp_min, scalar("a.blk.0.conv_pw1.input_min"));
            EXPECT_EQ(c.out_max, big);
            EXPECT_EQ(c.out_min, -big);
        } else if (kv.first == "a.blk.1.ffn_up_1.weight") {
            EXPECT_EQ(c.inp_max, big);
            EXPECT_EQ(c.out_max, scalar("a.blk.1.ffn_up_1.output_max"));
            EXPECT_EQ(c.out_min, -big);
        } else {
            EXPECT_EQ(c.inp_max, big);
            EXPECT_EQ(c.inp_min, -big);
            EXPECT_EQ(c.out_max, big);
            EXPECT_EQ(c.out_min, -big);
        }
    }
    // another conformer type keeps no clamps
    EXPECT_TRUE(load_audio(audio_file(projector_fixture_audio_type("lfm2a")))->clamp_info.empty());
}

}   // namespace
