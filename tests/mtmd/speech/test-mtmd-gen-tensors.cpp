// The tensors of the speech generators, their speaker and codec encoders and the table-driven front
// ends: each type's minimal file loads every tensor into its slot, each required tensor is needed,
// absent optional ones leave their slots empty, and the types' refusals, voices and host tables.
#include "context/mtmd-context.h"
#include "loader/mtmd-model.h"

#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"
#include "projector-slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

projector_dims gen_dims() { return projector_audio_test_dims(); }

// Collects the fixture types that live in a generator file and are not vision. The result holds
// pointers into the fixture list, not copies, and the tests below loop over it so that a new type
// is covered as soon as it is described.
std::vector<const projector_type_desc *> gen_types() {
    std::vector<const projector_type_desc *> out;
    for (const projector_type_desc & t : projector_fixture_types()) {
        if (projector_fixture_in_gen_file(t.type_name) && t.modality != "vision") {
            out.push_back(&t);
        }
    }
    return out;
}

// Builds the smallest complete file of a type, which the tests then edit. The descriptions the
// tests compare with must be made from the same dimensions as the file, which is why both default
// to gen_dims().
projector_file gen_file(const std::string & type, const projector_dims & d = gen_dims()) {
    projector_file f(5);
    f.add_model(projector_fixture_audio_type(type), d);
    return f;
}

// The file's generator, or its audio encoder when it has no generator.
mtmd_model_ptr load_gen(const projector_file & f) {
    mtmd_models models = projector_load_file(f, "projector-gen");
    // Only one model leaves the function; whatever else the file loaded is destroyed with the
    // local struct on return.
    return models.gen ? std::move(models.gen) : std::move(models.audio);
}

// Turns a load into text: the message of the runtime_error, or an empty string when the load
// succeeds, so a test can compare both outcomes with one EXPECT_EQ. An exception of another type
// is not caught here and fails the test.
std::string load_error(const projector_file & f) {
    try {
        load_gen(f);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// Walks the model's tensor context from first to last. The count shows tensors that were requested
// without being described, which a lookup by name alone would not find.
size_t n_model_tensors(const mtmd_model & m) {
    size_t n = 0;
    for (nabla_tensor * t = nabla_get_first_tensor(m.ctx_data.get()); t;
         t = nabla_get_next_tensor(m.ctx_data.get(), t)) {
        ++n;
    }
    return n;
}

// Returns null for an unknown name, so an EXPECT can report it, where at() would throw and end the
// test.
const nabla_tensor * named(const mtmd_model & m, const std::string & name) {
    const auto it = m.named_tensors.find(name);
    return it == m.named_tensors.end() ? nullptr : it->second;
}

// Copies with memcpy because a byte vector must not be read through a float pointer. The division
// rounds down, so trailing bytes too few for a float are dropped: 10 bytes give 2 floats.
std::vector<float> floats_of(const std::vector<uint8_t> & bytes) {
    std::vector<float> v(bytes.size() / sizeof(float));
    memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

TEST(GenTensors, MinimalFileLoadsEveryTensorIntoItsSlot) {
    const std::vector<const projector_type_desc *> types = gen_types();
    // The fixed count keeps the loop from passing without work if the filter in gen_types() ever
    // matches too little. It has to be changed together with the list of fixture types.
    ASSERT_EQ(types.size(), 21u);
    for (const projector_type_desc * desc : types) {
        SCOPED_TRACE(desc->type_name);
        const std::vector<projector_tensor_desc> tensors = desc->tensors(gen_dims());
        std::set<std::string> names;
        size_t backend_tensors = 0;
        for (const projector_tensor_desc & t : tensors) {
            // insert() reports false for a name already in the set. A tensor described twice would
            // also raise backend_tensors by 2 while the model holds it once, so the count below
            // would fail with a less clear message.
            EXPECT_TRUE(names.insert(t.name).second) << "described twice: " << t.name;
            // The comparison adds 1 for each tensor that is not a host table; host tables are read
            // into vectors and must not show up in the model's tensor context.
            backend_tensors += t.slot != "host";
        }
        const projector_file f = gen_file(desc->type_name);
        mtmd_model_ptr m;
        ASSERT_NO_THROW(m = load_gen(f));
        ASSERT_TRUE(m);
        EXPECT_EQ(mtmd_projector_type_name(m->proj_type), desc->type_name);
        // nothing beyond the described tensors reaches the backend
        EXPECT_EQ(n_model_tensors(*m), backend_tensors);
        for (const projector_tensor_desc & t : tensors) {
            SCOPED_TRACE(t.name);
            const nabla_tensor * in_ctx = nabla_get_tensor(m->ctx_data.get(), t.name.c_str());
            // The slot text decides what is checked. "host" means no backend tensor at all,
            // "named" means an entry in named_tensors, an empty slot means presence and bytes
            // only, and any other text is resolved to a member by projector_slot_tensor().
            if (t.slot == "host") {
                EXPECT_EQ(in_ctx, nullptr) << "a host table has no model tensor";
                continue;
            }
            ASSERT_NE(in_ctx, nullptr);
            // Comparing the bytes shows that the data was read for the right tensor. A correct
            // name with another tensor's contents would pass the lookup above.
            EXPECT_EQ(projector_tensor_bytes(in_ctx), f.tensor_bytes(t.name));
            if (t.slot == "named") {
                EXPECT_EQ(named(*m, t.name), in_ctx);
            } else if (!t.slot.empty()) {
                const nabla_tensor * s = nullptr;
                // Resolving the slot text may throw. The assertion then stops with the slot's name
                // in the message, before the null pointer could be mistaken for a wrongly filled
                // slot.
                ASSERT_NO_THROW(s = projector_slot_tensor(*m, t.slot)) << t.slot;
                EXPECT_EQ(s, in_ctx) << t.slot;
            }
        }
    }
}

TEST(GenTensors, EachRequiredTensorIsNeeded) {
    for (const projector_type_desc * desc : gen_types()) {
        SCOPED_TRACE(desc->type_name);
        for (const projector_tensor_desc & t : desc->tensors(gen_dims())) {
            if (!t.required) {
                continue;
            }
            SCOPED_TRACE(t.name);
            // The file is built anew for every tensor, so exactly one is absent in each load.
            // Reusing one file would pile up the gaps, and the error would name an earlier tensor.
            projector_file f = gen_file(desc->type_name);
            f.erase_tensor(t.name);
            // The default wording is the one for a backend tensor. An error given in the
            // description takes precedence over it, and host tables have their own wording, since
            // a table of the wrong shape and an absent one are reported alike.
            std::string want = "operator (): unable to find tensor " + t.name + "\n";
            if (!t.absent_error.empty()) {
                want = t.absent_error + "\n";
            } else if (t.slot == "host") {
                want = "operator (): invalid or missing tensor " + t.name + "\n";
            }
            EXPECT_EQ(load_error(f), want);
        }
    }
}

// Dropping one optional tensor loads with its slot empty and the tensor never requested, unless
// the description names the error the file then fails with.
TEST(GenTensors, AbsentOptionalTensorsLeaveNullSlots) {
    for (const projector_type_desc * desc : gen_types()) {
        SCOPED_TRACE(desc->type_name);
        for (const projector_tensor_desc & t : desc->tensors(gen_dims())) {
            if (t.required) {
                continue;
            }
            SCOPED_TRACE(t.name);
            projector_file f = gen_file(desc->type_name);
            f.erase_tensor(t.name);
            // Optional here means optional by itself. Some tensors are tied to others, and
            // dropping one of those makes the file invalid; the description then carries the
            // expected message and there is no model to look at.
            if (!t.absent_error.empty()) {
                EXPECT_EQ(load_error(f), t.absent_error + "\n");
                continue;
            }
            mtmd_model_ptr m;
            ASSERT_NO_THROW(m = load_gen(f));
            // The tensor must be absent from the context as well as from its slot. An entry in the
            // context without data behind it would otherwise go unnoticed.
            EXPECT_EQ(nabla_get_tensor(m->ctx_data.get(), t.name.c_str()), nullptr);
            if (t.slot == "named") {
                EXPECT_EQ(m->named_tensors.count(t.name), 0u);
            } else if (!t.slot.empty()) {
                EXPECT_EQ(projector_slot_tensor(*m, t.slot), nullptr) << t.slot;
            }
        }
    }
}

// A file edit and what the load then gives: an error, or a model the check accepts.
struct type_case {
    const char * what;
    const char * type;
    // May be null, in which case the minimal file is loaded as it is.
    std::function<void(projector_file &)> edit;
    std::string error;   // empty: the load succeeds
    // The default lets a row end after the error text. It is used only for a row whose error is
    // empty, since a refused file gives no model.
    std::function<void(const mtmd_model &)> check = nullptr;
};

// Runs each row on a file of its own: build the minimal file, apply the edit, load, then compare
// the error or inspect the model. No edit carries over from one row to the next.
void run_cases(const std::vector<type_case> & cases) {
    for (const type_case & c : cases) {
        SCOPED_TRACE(std::string(c.type) + ": " + c.what);
        projector_file f = gen_file(c.type);
        if (c.edit) {
            c.edit(f);
        }
        // For a row that expects an error, a load that succeeds gives an empty string from
        // load_error() and so fails the comparison.
        if (!c.error.empty()) {
            EXPECT_EQ(load_error(f), c.error);
            continue;
        }
        mtmd_model_ptr m;
        // An unexpected exception is recorded as a failure and the loop goes on. ASSERT_NO_THROW
        // would return from the function and leave the remaining rows unrun.
        try {
            m = load_gen(f);
        } catch (const std::exception & e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        if (c.check) {
            // An ASSERT inside a check returns from that lambda only, so the rows after it still
            // run.
            c.check(*m);
        }
    }
}

// Takes the list by value because take() empties it; callers move theirs in. Only name, type and
// shape are passed on, so the required flag and the slot of a description have no effect here.
void add_list(projector_file & f, gen_tensor_list t) {
    for (const projector_tensor_desc & d : t.take()) {
        f.add_tensor(d.name, d.type, d.ne);
    }
}

// Prepends the prefix by which the loaders recognise voices: "ruth" becomes the tensor
// "voice.ruth", and the model lists it as "ruth" again.
void add_voice(projector_file & f, const std::string & name, nabla_type type, std::vector<int64_t> ne) {
    f.add_tensor("voice." + name, type, ne);
}

// These messages are each shared by several shape checks, so a matching text shows that the file
// was refused but not by which check. A case using them should therefore break one rule only and
// leave the rest of the file valid.
const std::string k_zonos3_resampler = "load_tensors: zonos3: unexpected mixer or resampler shape\n";
const std::string k_zonos3_layout = "load_tensors: zonos3: unexpected codec decoder layout\n";
const std::string k_qwen3tts_shape = "load_tensors: qwen3tts: unexpected reference encoder shape\n";

TEST(GenTensors, CodeGeneratorRefusals) {
    // Returns an edit that adds a reference encoder of the given number of layers to the file.
    // Passing 0 gives the encoder's other tensors with no layer at all, which must be refused.
    const auto reference = [](int n_layers) {
        return [n_layers](projector_file & f) {
            gen_tensor_list t;
            gen_qwen3tts_reference(t, n_layers);
            add_list(f, std::move(t));
        };
    };
    // Joins two edits into one, run in the order given. The order matters, because the second
    // usually erases or reshapes a tensor that the first has just added.
    const auto then = [](std::function<void(projector_file &)> a, std::function<void(projector_file &)> b) {
        return [a, b](projector_file & f) {
            a(f);
            b(f);
        };
    };
    // Gives the resampler table another width while its 735 rows stay. Of the widths tried below,
    // the odd ones 735 and 737 are refused, and the even ones 736 and 738 load.
    const auto resampler = [](int64_t width) {
        return [width](projector_file & f) { f.add_tensor("a.gen.wav.resample.weight", NABLA_TYPE_F32, {width, 735}); };
    };
    const std::vector<type_case> cases = {
        {"no reference codebook: no reference encoder, its other tensors unrequested", "qwen3tts_gen",
         then(reference(2), [](projector_file & f) { f.erase_tensor("a.gen.enc.quant.rest.codebook.weight"); }), "",
         [](const mtmd_model & m) {
             // The rest codebook decides whether the encoder is loaded at all. Everything else
             // that reference(2) added is still in the file, yet the slots stay null and the
             // context holds none of it.
             EXPECT_EQ(m.ref_quant_rest_codebook, nullptr);
             EXPECT_TRUE(m.ref_enc_layers.empty());
             EXPECT_EQ(m.codec_downsample_w, nullptr);
             EXPECT_EQ(nabla_get_tensor(m.ctx_data.get(), "a.gen.enc.tfm.blk.0.ln1.weight"), nullptr);
             EXPECT_EQ(nabla_get_tensor(m.ctx_data.get(), "a.seanet.conv_in.weight"), nullptr);
         }},
        {"with the reference encoder", "qwen3tts_gen", reference(2), "",
         [](const mtmd_model & m) {
             EXPECT_EQ(projector_tensor_name(m.ref_quant_rest_codebook), "a.gen.enc.quant.rest.codebook.weight");
             // The count comes first because the next lines index the list. The last layer, and
             // below it the last of the four blocks, is looked at so that a list filled with the
             // same entry would be noticed.
             ASSERT_EQ(m.ref_enc_layers.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.ref_enc_layers[1].ls_2), "a.gen.enc.tfm.blk.1.ls2.weight");
             EXPECT_EQ(projector_tensor_name(m.ref_enc_layers[0].ln_2_b), "a.gen.enc.tfm.blk.0.ln2.bias");
             ASSERT_EQ(m.seanet.blocks.size(), 4u);
             EXPECT_EQ(projector_tensor_name(m.seanet.blocks[3].scale_conv_b), "a.seanet.blk.3.scale_conv.bias");
         }},
        {"reference encoder without layers", "qwen3tts_gen", reference(0), k_qwen3tts_shape},
        {"rest codebooks other than the heads", "qwen3tts_gen",
         then(reference(1),
              [](projector_file & f) {
                  // Only the last dimension is off, 2 codebooks where the heads call for 3. The
                  // next case keeps 3 and widens the table from 8 to 9 instead, so the two rules
                  // are tried apart.
                  f.add_tensor("a.gen.enc.quant.rest.codebook.weight", NABLA_TYPE_F32, {4, 8, 2});
              }),
         k_qwen3tts_shape},
        {"rest codebooks wider than the code table", "qwen3tts_gen",
         then(reference(1),
              [](projector_file & f) {
                  f.add_tensor("a.gen.enc.quant.rest.codebook.weight", NABLA_TYPE_F32, {4, 9, 3});
              }),
         k_qwen3tts_shape},
        {"first codebook wider than the output table", "qwen3tts_gen",
         then(reference(1),
              [](projector_file & f) {
                  // The rest codebooks keep their valid shape here, so the refusal comes from the
                  // first codebook, which is measured against the output table.
                  f.add_tensor("a.gen.enc.quant.first.codebook.weight", NABLA_TYPE_F32, {4, 9});
              }),
         k_qwen3tts_shape},
        {"a reference layer missing a later tensor", "qwen3tts_gen",
         then(reference(2), [](projector_file & f) { f.erase_tensor("a.gen.enc.tfm.blk.1.ffn_up.weight"); }),
         "operator (): unable to find tensor a.gen.enc.tfm.blk.1.ffn_up.weight\n"},
        {"33 codebooks", "moshi_gen",
         [](projector_file & f) {
             // Heads and output tables number 33 and the embedding tables 32, which keeps the rule
             // of one table fewer. What remains to be refused is the number of codebooks itself.
             f.add_tensor("a.gen.code.head.weight", NABLA_TYPE_F32, {32, 16, 33});
             f.add_tensor("a.gen.code.embd.weight", NABLA_TYPE_F32, {32, 16, 32});
             f.add_tensor("a.gen.code.out_embd.weight", NABLA_TYPE_F32, {32, 16, 33});
         },
         "load_tensors: invalid depformer tensors\n"},
        {"32 codebooks", "moshi_gen",
         [](projector_file & f) {
             // 32 is the largest count that loads, again with 31 embedding tables. Together with
             // the case above it marks the limit from both sides.
             f.add_tensor("a.gen.code.head.weight", NABLA_TYPE_F32, {32, 16, 32});
             f.add_tensor("a.gen.code.embd.weight", NABLA_TYPE_F32, {32, 16, 31});
             f.add_tensor("a.gen.code.out_embd.weight", NABLA_TYPE_F32, {32, 16, 32});
         },
         ""},
        {"embedding tables not one fewer", "moshi_gen",
         [](projector_file & f) {
             // Only the embedding tables change; the heads keep the minimal file's count, so the
             // rule of one table fewer is what breaks.
             f.add_tensor("a.gen.code.embd.weight", NABLA_TYPE_F32, {32, 16, 8});
         },
         "load_tensors: invalid depformer tensors\n"},
        {"input projections beyond the codebooks", "moshi_gen",
         [](projector_file & f) {
             f.add_tensor("a.gen.code.proj_in.weight", NABLA_TYPE_F32, {32, 32, 9});
         },
         "load_tensors: invalid depformer tensors\n"},
        {"upsampler always 8 layers", "moshi_gen",
         [](projector_file & f) {
             // The count in the metadata and the layers in the file are raised together, otherwise
             // the load would fail on a tensor that is not there.
             f.set_u32("clip.gen.audio.block_count", 3);
             gen_tensor_list t;
             // The lambda is called on the spot. It gives common_layers() a copy of the dimensions
             // with 3 layers and leaves gen_dims() unchanged for the other cases.
             t.common_layers("a.gen.code", [] {
                 projector_dims d = gen_dims();
                 d.n_layer = 3;
                 return d;
             }());
             add_list(f, std::move(t));
         },
         "",
         [](const mtmd_model & m) {
             // The two stacks are counted apart: the block count of 3 sets the code layers, while
             // the upsampler's list keeps its 8.
             EXPECT_EQ(m.layers.size(), 3u);
             ASSERT_EQ(m.gen_tfm_layers.size(), 8u);
             EXPECT_EQ(projector_tensor_name(m.gen_tfm_layers[7].ls_2), "a.gen.wav.tfm.blk.7.ls2.weight");
             EXPECT_EQ(projector_tensor_name(m.gen_tfm_layers[0].ln_1_b), "a.gen.wav.tfm.blk.0.ln1.bias");
         }},
        {"voices exactly female and male", "lfm3a_gen",
         [](projector_file & f) { add_voice(f, "alto", NABLA_TYPE_F32, {32}); }, "",
         [](const mtmd_model & m) {
             // The list is ordered by name, so "female" is first and "male" last. The file's own
             // "voice.alto" adds no entry, since this type does not take its voices from tensors.
             ASSERT_EQ(m.voices.size(), 2u);
             EXPECT_EQ(m.voices.begin()->first, "female");
             EXPECT_EQ(m.voices.rbegin()->first, "male");
             for (const auto & v : m.voices) {
                 // The two entries are names without data; code that uses a voice of this type
                 // must not expect an embedding or reference parts in it.
                 EXPECT_TRUE(v.second.embedding.empty() && v.second.ref_tokens.empty() && v.second.ref_feat.empty() &&
                             v.second.ref_spk.empty());
             }
             EXPECT_EQ(nabla_get_tensor(m.ctx_data.get(), "voice.alto"), nullptr);
         }},
        {"heads from the last attention layer", "lfm3a_gen", nullptr, "",
         [](const mtmd_model & m) {
             EXPECT_EQ(m.hparams.codec_tfm_n_head, 4);
             EXPECT_EQ(m.hparams.codec_tfm_n_head_kv, 2);
             ASSERT_EQ(m.codec_tfm_layers.size(), 8u);
             // Layer 0 is a convolution block and layer 1 an attention block. Each fills its own
             // group of slots and leaves the other group null, and that is how the two kinds can
             // be told apart after loading.
             EXPECT_NE(m.codec_tfm_layers[0].conv_dw_w, nullptr);
             EXPECT_EQ(m.codec_tfm_layers[0].q_w, nullptr);
             EXPECT_EQ(projector_tensor_name(m.codec_tfm_layers[1].attn_gate_w),
                       "a.gen.wav.tfm.blk.1.attn_gate.weight");
             EXPECT_EQ(m.codec_tfm_layers[1].conv_dw_w, nullptr);
         }},
        {"a codec layer with both groups", "lfm3a_gen",
         [](projector_file & f) {
             // Layer 3 is an attention block in the minimal file. Adding the three convolution
             // weights gives it both groups, so its kind is no longer decided.
             gen_tensor_list t;
             for (const char * part : {"conv_pw1", "conv_dw", "conv_pw2"}) {
                 t.opt(std::string("a.gen.wav.tfm.blk.3.") + part + ".weight");
             }
             add_list(f, std::move(t));
         },
         "load_tensors: codec layer 3 is neither a conv nor an attention block\n"},
        {"a codec layer with neither group", "lfm3a_gen",
         [](projector_file & f) {
             // Layer 4 is a convolution block. Without these three weights neither group is
             // complete, and the message names the layer by its index counted from 0.
             for (const char * part : {"conv_pw1", "conv_dw", "conv_pw2"}) {
                 f.erase_tensor(std::string("a.gen.wav.tfm.blk.4.") + part + ".weight");
             }
         },
         "load_tensors: codec layer 4 is neither a conv nor an attention block\n"},
        {"4 stages", "zonos3_gen",
         [](projector_file & f) {
             // Removes the last of the five stages whole, so the list simply ends at stage 3. The
             // rfind() with position 0 is a prefix test: it can match at the start of the name
             // only.
             for (const std::string & n : f.tensor_names()) {
                 if (n.rfind("a.gen.wav.stage.4.", 0) == 0) {
                     f.erase_tensor(n);
                 }
             }
         },
         k_zonos3_layout},
        {"stage blocks 0, 1 and 3", "zonos3_gen",
         [](projector_file & f) {
             // Adds blocks 1 and 3 beside the block 0 that the file has. Blocks are taken from 0
             // up to the first index that is absent, so the gap at 2 ends the list with two
             // entries.
             for (const int j : {1, 3}) {
                 for (const char * n : {".norm1.weight", ".norm1.bias", ".qkv.weight", ".wo.weight", ".attn_scale",
                                        ".norm2.weight", ".norm2.bias", ".ffn1.weight", ".ffn2.weight", ".ffn_scale"}) {
                     f.add_tensor("a.gen.wav.stage.2.blk." + std::to_string(j) + n, NABLA_TYPE_F32, {4});
                 }
             }
         },
         "",
         [](const mtmd_model & m) {
             ASSERT_EQ(m.zonos3_stages.size(), 5u);
             ASSERT_EQ(m.zonos3_stages[2].blocks.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.zonos3_stages[2].blocks[1].ffn_scale),
                       "a.gen.wav.stage.2.blk.1.ffn_scale");
             // Block 3 is in the file but lies behind the gap. It must not be requested, or it
             // would sit in the weights buffer with no slot pointing to it.
             EXPECT_EQ(nabla_get_tensor(m.ctx_data.get(), "a.gen.wav.stage.2.blk.3.qkv.weight"), nullptr);
         }},
        {"an empty head list", "zonos3_gen", [](projector_file & f) { f.erase_tensor("a.gen.wav.head.0.dw.weight"); },
         k_zonos3_layout},
        {"a head of 2947", "zonos3_gen",
         [](projector_file & f) {
             f.add_tensor("a.gen.wav.head.out.weight", NABLA_TYPE_F32, {4, 2947});
         },
         k_zonos3_layout},
        {"code tables not a multiple of 10", "zonos3_gen",
         [](projector_file & f) {
             // Both tables get 21 rows, so they still agree with each other and only the rule
             // about multiples of 10 is broken.
             f.add_tensor("a.gen.code.head.weight", NABLA_TYPE_F32, {32, 21});
             f.add_tensor("a.gen.code.out_embd.weight", NABLA_TYPE_F32, {16, 21});
         },
         "load_tensors: zonos3: unexpected codebook table shape\n"},
        {"code tables of different sizes", "zonos3_gen",
         [](projector_file & f) {
             // The opposite of the case above: 30 is a multiple of 10, but the output table keeps
             // its old number of rows, so the two no longer match.
             f.add_tensor("a.gen.code.head.weight", NABLA_TYPE_F32, {32, 30});
         },
         "load_tensors: zonos3: unexpected codebook table shape\n"},
        {"resampler 735 wide", "zonos3_gen", resampler(735), k_zonos3_resampler},
        {"resampler 737 wide", "zonos3_gen", resampler(737), k_zonos3_resampler},
        {"resampler 736 wide", "zonos3_gen", resampler(736), "",
         [](const mtmd_model & m) {
             EXPECT_EQ(m.zonos3_resample_width, 736);
             EXPECT_EQ(m.zonos3_resample_rows, 735);
             // The product ties the vector to the reported sizes: 736 x 735 is 540960 floats. The
             // mixer likewise has 7 taps in 2 rows, which makes 14.
             EXPECT_EQ(m.zonos3_resample.size(), 736u * 735u);
             EXPECT_EQ(m.zonos3_mixer_width, 7);
             EXPECT_EQ(m.zonos3_mixer.size(), 14u);
         }},
        {"resampler 738 wide", "zonos3_gen", resampler(738), "",
         [](const mtmd_model & m) { EXPECT_EQ(m.zonos3_resample_width, 738); }},
        {"mixer of 3 rows", "zonos3_gen",
         [](projector_file & f) {
             // The mixer keeps its 7 taps, so it is the third row that is refused.
             f.add_tensor("a.gen.wav.mixer.weight", NABLA_TYPE_F32, {7, 3});
         },
         k_zonos3_resampler},
        // a centred crossover needs an odd tap count; refused here rather than mid-generation
        {"mixer of 6 taps", "zonos3_gen",
         [](projector_file & f) {
             // With 7 taps the centre is tap 3, with three on each side. 6 taps have no middle
             // one, and that is the only thing wrong with this shape.
             f.add_tensor("a.gen.wav.mixer.weight", NABLA_TYPE_F32, {6, 2});
         },
         k_zonos3_resampler},
        {"fast layers 0", "fish_s2_gen",
         [](projector_file & f) {
             // The layers are erased along with setting the count to 0, so the file agrees with
             // itself. The refusal is thus about a generator without layers, not about a tensor
             // that cannot be found.
             f.set_u32("clip.gen.audio.block_count", 0);
             for (const std::string & n : f.tensor_names()) {
                 if (n.rfind("a.gen.code.blk.", 0) == 0) {
                     f.erase_tensor(n);
                 }
             }
         },
         "load_tensors: fish_s2_gen has no fast AR layer\n"},
        {"flow blocks 0, 1 and 3", "pockettts_gen",
         [](projector_file & f) {
             // These eight tensors make block 3 complete. That it is left out can then only be due
             // to the absent block 2, not to a tensor lacking within it.
             for (const char * n : {"norm.weight", "norm.bias", "up.weight", "up.bias", "down.weight", "down.bias",
                                    "ada.weight", "ada.bias"}) {
                 f.add_tensor(std::string("a.gen.flow.blk.3.") + n, NABLA_TYPE_F32, {4});
             }
         },
         "",
         [](const mtmd_model & m) {
             // The list ends before the gap at index 2, the same rule as for the stage blocks
             // above.
             ASSERT_EQ(m.flow_blocks.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.flow_blocks[1].ada_b), "a.gen.flow.blk.1.ada.bias");
             EXPECT_EQ(nabla_get_tensor(m.ctx_data.get(), "a.gen.flow.blk.3.norm.weight"), nullptr);
             ASSERT_EQ(m.flow_time_embedders.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.flow_time_embedders[1].norm), "a.gen.flow.time.1.norm");
             EXPECT_EQ(m.gen_tfm_layers.size(), 2u);
             ASSERT_EQ(m.seanet.blocks.size(), 3u);
             EXPECT_EQ(projector_tensor_name(m.seanet.blocks[2].res_conv1_w),
                       "a.gen.wav.seanet.blk.2.res_conv1.weight");
         }},
        {"a decoder layer count beyond the file", "pockettts_gen",
         [](projector_file & f) { f.set_u32("clip.gen.audio.block_count", 2000000000); },
         "operator (): unable to find tensor a.gen.wav.tfm.blk.2.ln1.weight\n"},
        {"a flow block missing a later tensor", "pockettts_gen",
         [](projector_file & f) { f.erase_tensor("a.gen.flow.blk.1.down.bias"); },
         "operator (): unable to find tensor a.gen.flow.blk.1.down.bias\n"},
        {"codec stacks without the optional projections", "drama3_gen",
         [](projector_file & f) {
             // All ten projections go at once, to show that none of them depends on another being
             // there.
             for (const char * n :
                  {"a.gen.wav.quant.first.in_proj.weight", "a.gen.wav.quant.first.out_proj.weight",
                   "a.gen.wav.quant.rest.in_proj.weight", "a.gen.wav.quant.rest.out_proj.weight",
                   "a.gen.wav.pre_conv.weight", "a.gen.wav.pre_conv.bias", "a.gen.wav.tfm.in_proj.weight",
                   "a.gen.wav.tfm.in_proj.bias", "a.gen.wav.tfm.out_proj.weight", "a.gen.wav.tfm.out_proj.bias"}) {
                 f.erase_tensor(n);
             }
         },
         "",
         [](const mtmd_model & m) {
             ASSERT_EQ(m.code_mtp_blocks.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.code_mtp_blocks[1].out_norm), "a.gen.code.blk.1.out_norm.weight");
             EXPECT_EQ(projector_tensor_name(m.code_mtp_blocks[0].eh_proj), "a.gen.code.blk.0.eh_proj.weight");
             // The stacks keep their full lengths without the projections. The checks below read
             // the last block and the last unit inside it, where a list cut short or numbered
             // wrongly would show.
             ASSERT_EQ(m.codec_tfm_layers.size(), 8u);
             EXPECT_EQ(projector_tensor_name(m.codec_tfm_layers[7].ff_gate_w), "a.gen.wav.tfm.blk.7.ffn_gate.weight");
             ASSERT_EQ(m.codec_convnext_blocks.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.codec_convnext_blocks[1].gamma), "a.gen.wav.up.blk.1.gamma");
             ASSERT_EQ(m.dac_blocks.size(), 4u);
             ASSERT_EQ(m.dac_blocks[3].res_units.size(), 3u);
             EXPECT_EQ(projector_tensor_name(m.dac_blocks[3].res_units[2].act2.beta),
                       "a.gen.wav.dac.blk.3.res.2.act2.beta");
             // Code that builds the graph has to test these slots for null, since a file without
             // the projections is a valid one.
             EXPECT_EQ(m.rvq_first_in_proj_w, nullptr);
             EXPECT_EQ(m.codec_pre_conv_w, nullptr);
         }},
    };
    run_cases(cases);
}

TEST(GenTensors, SpeakerAndCodecEncoderRefusals) {
    // Sets the number of input code embeddings. With 7 rest codebooks 8 tables are needed, one
    // more than those; 7 and 9 are tried to catch a check that tests one side only.
    const auto code_embd = [](int64_t n) {
        return [n](projector_file & f) { f.add_tensor("mm.a.code_embd.weight", NABLA_TYPE_F32, {32, 16, n}); };
    };
    // Rebuilds the encoder with another number of layers. The count is set, the old layers are
    // erased and n new ones are written, so the file is consistent and only the fixed count of 12
    // can refuse it. 11 and 13 lie on either side.
    const auto fish_layers = [](uint32_t n) {
        return [n](projector_file & f) {
            f.set_u32("clip.audio.block_count", n);
            // Erasing before adding matters when n is smaller than the file's own count: otherwise
            // surplus layers would stay behind.
            for (const std::string & name : f.tensor_names()) {
                if (name.rfind("a.blk.", 0) == 0) {
                    f.erase_tensor(name);
                }
            }
            // The layers are generated from a copy of the shared dimensions, changed in the layer
            // count alone, so their shapes are the usual ones.
            projector_dims d = gen_dims();
            d.n_layer = n;
            gen_tensor_list t;
            t.common_layers("a", d);
            add_list(f, std::move(t));
            // the quantizer tensors come after the check: without them the refusal is the same
            f.erase_tensor("a.codec.vq.first.in_proj.weight");
        };
    };
    const std::string fish = "load_tensors: fish_s2_spkenc expects 12 transformer layers\n";
    const std::string codes = "load_tensors: the input code embeddings do not match the codebooks\n";
    const std::vector<type_case> cases = {
        {"layers from file blocks 1..n", "qwen3tts_spkenc", nullptr, "",
         [](const mtmd_model & m) {
             // The file counts blocks from 1 and the list from 0, so layers[0] comes from
             // "a.blk.1." and layers[1] from "a.blk.2.". The checks on names would fail if the two
             // were taken to be equal.
             ASSERT_EQ(m.layers.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.layers[0].conv_pw1_w), "a.blk.1.conv_pw1.weight");
             EXPECT_EQ(projector_tensor_name(m.layers[1].se_conv2_b), "a.blk.2.se_conv2.bias");
             // Each layer has 7 of these convolutions, and unlike the blocks they are counted from
             // 0 in the file too.
             ASSERT_EQ(m.layers[1].res2_w.size(), 7u);
             EXPECT_EQ(projector_tensor_name(m.layers[1].res2_w[6]), "a.blk.2.res2.6.weight");
             EXPECT_EQ(projector_tensor_name(m.layers[0].res2_b[0]), "a.blk.1.res2.0.bias");
         }},
        {"a file numbered from 0", "qwen3tts_spkenc",
         [](projector_file & f) {
             // Turns blocks 1 and 2 into blocks 0 and 1: the last one is dropped, then block 1 is
             // copied to 0. The loader still asks for 1 and 2, so it stops at block 2 and does not
             // accept the shifted numbering.
             for (const std::string & n : f.tensor_names()) {
                 if (n.rfind("a.blk.2.", 0) == 0) {
                     f.erase_tensor(n);
                 }
             }
             for (const std::string & n : f.tensor_names()) {
                 if (n.rfind("a.blk.1.", 0) == 0) {
                     // The prefix "a.blk.1." is 8 characters long, so substr(8) keeps what
                     // follows: "a.blk.1.conv_pw1.weight" is copied to "a.blk.0.conv_pw1.weight".
                     f.copy_tensor(n, "a.blk.0." + n.substr(8));
                 }
             }
         },
         "operator (): unable to find tensor a.blk.2.conv_pw1.weight\n"},
        {"a layer count beyond the file", "qwen3tts_spkenc",
         [](projector_file & f) { f.set_u32("clip.audio.block_count", 2000000000); },
         "operator (): unable to find tensor a.blk.3.conv_pw1.weight\n"},
        {"every a.spk. tensor", "zonos3_spkenc",
         [](projector_file & f) { f.add_tensor("a.spk.extra.norm.weight", NABLA_TYPE_F32, {4}); }, "",
         [](const mtmd_model & m) {
             // Three tensors come from the minimal file and the fourth is the extra one. A name
             // the loader does not know is kept in the map as long as it has the prefix.
             EXPECT_EQ(m.spk_tensors.size(), 4u);
             EXPECT_EQ(projector_tensor_name(m.spk_tensors.at("a.spk.extra.norm.weight")), "a.spk.extra.norm.weight");
             EXPECT_EQ(projector_tensor_name(m.spk_tensors.at("a.spk.linear.weight")), "a.spk.linear.weight");
         }},
        {"only the projection", "zonos3_spkenc", [](projector_file & f) { f.erase_tensor("a.spk.linear.weight"); },
         "load_tensors: zonos3: missing speaker encoder tensors\n"},
        {"code embeddings 8 for 7 rest codebooks", "moshi", code_embd(8), "",
         [](const mtmd_model & m) { EXPECT_EQ(projector_tensor_name(m.mm_a_code_embd), "mm.a.code_embd.weight"); }},
        {"code embeddings 7", "moshi", code_embd(7), codes},
        {"code embeddings 9", "moshi", code_embd(9), codes},
        {"11 layers", "fish_s2_spkenc", fish_layers(11), fish},
        {"13 layers", "fish_s2_spkenc", fish_layers(13), fish},
        {"a latent other than 64", "voxcpm2_spkenc",
         [](projector_file & f) {
             // The last dimension is the latent width; the other two stay at 4, as small as
             // elsewhere in the fixture.
             f.add_tensor("a.vae.enc.fc_mu.weight", NABLA_TYPE_F32, {4, 4, 32});
         },
         "load_tensors: voxcpm2: unexpected AudioVAE encoder layout\n"},
        {"VAE encoder blocks", "voxcpm2_spkenc", nullptr, "",
         [](const mtmd_model & m) {
             // The counts guard the indexing below, which reads the last unit of the last block
             // and the first block.
             ASSERT_EQ(m.vae_enc_blocks.size(), 4u);
             ASSERT_EQ(m.vae_enc_blocks[3].res_units.size(), 3u);
             EXPECT_EQ(projector_tensor_name(m.vae_enc_blocks[3].res_units[2].snake2.beta),
                       "a.vae.enc.blk.3.res.2.snake2.beta");
             EXPECT_EQ(projector_tensor_name(m.vae_enc_blocks[0].down_w), "a.vae.enc.blk.0.down.weight");
         }},
        {"speaker head and x-vector blocks", "chatterbox_spkenc", nullptr, "",
         [](const mtmd_model & m) {
             EXPECT_EQ(projector_tensor_name(m.spk_head_layer1[0].shortcut_w), "a.spk.head.layer1.0.shortcut.0.weight");
             EXPECT_EQ(projector_tensor_name(m.spk_head_layer1[0].shortcut_bn.running_var),
                       "a.spk.head.layer1.0.shortcut.1.running_var");
             // Only the first unit of the layer has a shortcut. The second must leave both the
             // convolution and the batch norm null, and code that walks the units has to allow for
             // it.
             EXPECT_EQ(m.spk_head_layer1[1].shortcut_w, nullptr);
             EXPECT_EQ(m.spk_head_layer1[1].shortcut_bn.running_mean, nullptr);
             // The blocks have 1, 2 and 3 dense layers. Their names count from 1, so
             // dense_layers[2] of block index 2 is "block3.tdnnd3".
             for (size_t b = 0; b < 3; ++b) {
                 EXPECT_EQ(m.spk_xvec_blocks[b].dense_layers.size(), b + 1);
             }
             EXPECT_EQ(projector_tensor_name(m.spk_xvec_blocks[2].dense_layers[2].cam_linear2_b),
                       "a.spk.xvector.block3.tdnnd3.cam_layer.linear2.bias");
             EXPECT_EQ(projector_tensor_name(m.spk_xvec_blocks[1].transit_w), "a.spk.xvector.transit2.linear.weight");
             EXPECT_EQ(projector_tensor_name(m.spk_xvec_dense_bn.bias), "a.spk.xvector.dense.nonlinear.batchnorm.bias");
         }},
    };
    run_cases(cases);
}

// voxcpm2_spkenc's stride product against the patch sizes, with the sizes set between the rules
// and the tensors.
TEST(GenTensors, Voxcpm2StridesMatchThePatchSizes) {
    // A set of patch sizes and whether the tensors load with it. What counts is the product of the
    // sizes, not their number or order, as the last row shows.
    struct stride_case {
        std::vector<int32_t> patch_sizes;
        bool loads;
    };
    const stride_case cases[] = {
        {{2, 4, 4, 5, 4}, true},    // 640 = 4 x 160
        {{2, 5, 8, 8, 4}, false},   // 2560
        {{2, 4, 4, 5, 2}, false},   // 320
        {{4, 4, 4, 10}, true},      // 640 again, another split
    };
    projector_file f = gen_file("voxcpm2_spkenc");
    // Each stride is half its kernel, so 4, 8, 8 and 10 give 2, 4, 4 and 5 with the product 160.
    // The patch sizes must multiply to 4 times that, 640, and the two refused rows miss it above
    // and below.
    const int64_t kernels[] = {4, 8, 8, 10};
    for (int i = 0; i < 4; ++i) {
        f.add_tensor("a.vae.enc.blk." + std::to_string(i) + ".down.weight", NABLA_TYPE_F32, {kernels[i], 4});
    }
    // The file is written once and opened anew by each case, because the cases differ in the
    // parameters set after reading it and not in its contents.
    const std::string path = f.write_temp("projector-voxcpm2");
    for (const stride_case & c : cases) {
        SCOPED_TRACE(c.patch_sizes.size());
        mtmd_model_loader loader(path.c_str(), false);
        mtmd_model m;
        load_hparams(loader, m, MTMD_MODALITY_AUDIO);
        // Has to stand between the two loading steps. Before load_hparams() the value would be
        // overwritten, and after load_tensors() the check would already have run.
        m.hparams.audio_patch_sizes = c.patch_sizes;
        std::string err;
        try {
            loader.load_tensors(m, nabla_backend_cpu_buffer_type(), false);
        } catch (const std::runtime_error & e) {
            // An empty string stands for a successful load here as well, so one comparison covers
            // both kinds of row.
            err = e.what();
        }
        EXPECT_EQ(err, c.loads ? "" : "load_tensors: voxcpm2: unexpected AudioVAE encoder layout\n");
    }
    // Removed only after the last case, as each loader opens the path again.
    std::remove(path.c_str());
}

TEST(GenTensors, FrontEndTables) {
    // Returns an edit that adds the optional g2p model with the given number of layers, an
    // embedding width of 6 and a hidden size of 5. The two sizes differ so that a mix-up between
    // them changes the expected lengths.
    const auto g2p = [](int n_layers) {
        return [n_layers](projector_file & f) {
            gen_tensor_list t;
            gen_tiny_voca_g2p(t, n_layers, 6, 5);
            add_list(f, std::move(t));
        };
    };
    const std::string heads = "load_tensors: tiny_voca: unexpected head shape\n";
    const std::vector<type_case> cases = {
        {"no g2p model", "tiny_voca", nullptr, "",
         [](const mtmd_model & m) {
             // Empty tables and a hidden size of 0 are how a file without the model looks after
             // loading. The other front end tables are there all the same.
             EXPECT_TRUE(m.tiny_voca.g2p_gru.empty());
             EXPECT_TRUE(m.tiny_voca.g2p_embed.empty());
             EXPECT_EQ(m.tiny_voca.g2p_hidden, 0);
             EXPECT_EQ(m.tiny_voca.token_class.size(), 12u);
             EXPECT_EQ(m.tiny_voca.frame_pos_w.size(), 96u);
             EXPECT_EQ(projector_tensor_name(m.tiny_voca.voc_noise_b), "a.gen.voc.noise.bias");
         }},
        {"a two-layer bidirectional g2p", "tiny_voca", g2p(2), "",
         [](const mtmd_model & m) {
             const mtmd_tiny_voca_tables & tv = m.tiny_voca;
             EXPECT_EQ(tv.g2p_embed_dim, 6);
             EXPECT_EQ(tv.g2p_hidden, 5);
             // Two layers with two directions each make four units, ordered by layer and then
             // direction: forward 0, reverse 0, forward 1, reverse 1.
             ASSERT_EQ(tv.g2p_gru.size(), 4u);
             // A GRU stacks the weights of its two gates and its candidate state, hence 3 x 5 = 15
             // rows. Layer 0 reads the embedding of 6, which gives 90 values.
             EXPECT_EQ(tv.g2p_gru[0].weight_ih.size(), 6u * 15u);   // D x 3H
             EXPECT_EQ(tv.g2p_gru[1].weight_ih.size(), 6u * 15u);
             // Layer 1 reads the outputs of both directions of layer 0, so its input is 2 x 5 = 10
             // wide and the matrix has 150 values.
             EXPECT_EQ(tv.g2p_gru[2].weight_ih.size(), 10u * 15u);   // 2H x 3H
             EXPECT_EQ(tv.g2p_gru[3].weight_ih.size(), 10u * 15u);
             EXPECT_EQ(tv.g2p_gru[3].bias_hh.size(), 15u);
             EXPECT_EQ(tv.g2p_out_w.size(), 10u * 70u);
         }},
        {"a missing reverse direction", "tiny_voca",
         [g2p](projector_file & f) {
             // g2p(2) builds the edit and the second pair of parentheses applies it to the file.
             // Only then is there a reverse weight to erase.
             g2p(2)(f);
             f.erase_tensor("a.gen.g2p.gru.weight_hh_l1_reverse");
         },
         "operator (): invalid or missing tensor a.gen.g2p.gru.weight_hh_l1_reverse\n"},
        {"a g2p embedding of 27 rows", "tiny_voca",
         [g2p](projector_file & f) {
             // Replaces the embedding under its own name, keeping the width of 6 so that the
             // number of rows is the only difference.
             g2p(1)(f);
             f.add_tensor("a.gen.g2p.embed.weight", NABLA_TYPE_F32, {6, 27});
         },
         "load_tensors: tiny_voca: unexpected g2p model\n"},
        {"a g2p embedding without its GRU", "tiny_voca",
         [g2p](projector_file & f) {
             // Without this weight the model has no first layer, and the message is about the
             // model as a whole. An absent weight of a layer that does exist is reported by its
             // name, as in the case of the reverse direction above.
             g2p(1)(f);
             f.erase_tensor("a.gen.g2p.gru.weight_hh_l0");
         },
         "load_tensors: tiny_voca: unexpected g2p model\n"},
        {"harmonic head of 97", "tiny_voca",
         [](projector_file & f) {
             // One row short, with the width of 32 kept. The next case has the full 98 rows and is
             // one column short, so each dimension is checked by itself.
             f.add_tensor("a.gen.voc.harmonic.weight", NABLA_TYPE_F32, {32, 97});
         },
         heads},
        {"harmonic head not E wide", "tiny_voca",
         [](projector_file & f) {
             f.add_tensor("a.gen.voc.harmonic.weight", NABLA_TYPE_F32, {31, 98});
         },
         heads},
        {"noise head of 37", "tiny_voca",
         [](projector_file & f) {
             f.add_tensor("a.gen.voc.noise.weight", NABLA_TYPE_F32, {32, 37});
         },
         heads},
        {"duration output 3 wide", "tiny_voca",
         [](projector_file & f) {
             f.add_tensor("a.gen.dur.out.weight", NABLA_TYPE_F32, {32, 3});
         },
         heads},
        {"a token class table of another length", "tiny_voca",
         [](projector_file & f) {
             // The table has 12 entries in the minimal file. 11 is refused with the host table
             // wording, which covers a wrong shape as well as an absent tensor.
             f.add_tensor("a.gen.token_class", NABLA_TYPE_F32, {11, 1});
         },
         "operator (): invalid or missing tensor a.gen.token_class\n"},
        {"a voice E wide", "tiny_voca", [](projector_file & f) { add_voice(f, "mira", NABLA_TYPE_F32, {32}); },
         "load_tensors: tiny_voca: unexpected voice shape\n"},
        {"a voice 2E wide", "tiny_voca",
         [](projector_file & f) {
             // 64 is twice the embedding width of 32, which is what this type needs; the case
             // before shows that a voice of one width is refused.
             add_voice(f, "mira", NABLA_TYPE_F32, {64, 3});
         },
         "",
         [](const mtmd_model & m) {
             // The second voice is the one the minimal file brings along, so "mira" is added
             // beside it and does not replace it.
             EXPECT_EQ(m.voices.size(), 2u);
             EXPECT_EQ(projector_tensor_name(named(m, "voice.mira")), "voice.mira");
         }},
        {"tensors of neither prefix stay unrequested", "kokoro",
         [](projector_file & f) {
             // Names that come close to the prefix. "a.genx.weight" begins with "a.gen" but not
             // with "a.gen.", so a prefix test that forgot the dot would take it in.
             f.add_tensor("v.blk.0.attn_q.weight", NABLA_TYPE_F32, {4});
             f.add_tensor("a.blk.0.ln1.weight", NABLA_TYPE_F32, {4});
             f.add_tensor("a.genx.weight", NABLA_TYPE_F32, {4});
         },
         "",
         [](const mtmd_model & m) {
             for (const char * n : {"v.blk.0.attn_q.weight", "a.blk.0.ln1.weight", "a.genx.weight"}) {
                 EXPECT_EQ(nabla_get_tensor(m.ctx_data.get(), n), nullptr) << n;
                 EXPECT_EQ(m.named_tensors.count(n), 0u) << n;
             }
             // The total catches a stray entry under any other name, which the three lookups above
             // would not see.
             EXPECT_EQ(m.named_tensors.size(), 4u);
         }},
        {"n_layer 0", "soprano",
         [](projector_file & f) {
             // A count of 0 is valid for this type and loads with an empty list, whereas
             // fish_s2_gen refuses it. The up blocks are erased so that the file agrees with the
             // count.
             f.set_u32("clip.gen.audio.block_count", 0);
             for (const std::string & n : f.tensor_names()) {
                 if (n.rfind("a.gen.wav.up.", 0) == 0) {
                     f.erase_tensor(n);
                 }
             }
         },
         "", [](const mtmd_model & m) { EXPECT_TRUE(m.soprano_up_blocks.empty()); }},
        {"an up-block count beyond the file", "soprano",
         [](projector_file & f) { f.set_u32("clip.gen.audio.block_count", 2000000000); },
         "operator (): unable to find tensor a.gen.wav.up.blk.2.dwconv.weight\n"},
        {"up blocks without their resampling convolution", "soprano", nullptr, "",
         [](const mtmd_model & m) {
             // The convolution is optional within a block, so a null conv_w is normal here, and
             // the gamma check shows that the rest of the block is still loaded.
             ASSERT_EQ(m.soprano_up_blocks.size(), 2u);
             EXPECT_EQ(m.soprano_up_blocks[1].conv_w, nullptr);
             EXPECT_EQ(m.soprano_up_blocks[1].conv_b, nullptr);
             EXPECT_EQ(projector_tensor_name(m.soprano_up_blocks[1].gamma), "a.gen.wav.up.blk.1.gamma");
         }},
    };
    run_cases(cases);
}

// Way 1 voices: read into host memory as written, never in the weights buffer.
TEST(GenTensors, ReadVoicesStayOnTheHost) {
    // The first dimension is the voice width, 16 for both types. The first row has three rows of
    // it, so the order of values in a voice with more than one row is covered too.
    struct voice_case {
        const char * type;
        std::vector<int64_t> ne;   // the voice width first
    };
    const voice_case cases[] = {
        {"pockettts_gen", {16, 3}},
        {"zonos3_gen", {16}},
    };
    for (const voice_case & c : cases) {
        SCOPED_TRACE(c.type);
        // The same file without voices serves as the yardstick: both models must end up with
        // weights buffers of the same size.
        const projector_file plain = gen_file(c.type);
        projector_file f = gen_file(c.type);
        // "ruth" is written before "abe", yet "abe" must come first in the model. That shows the
        // order is by name and not by position in the file.
        add_voice(f, "ruth", NABLA_TYPE_F32, c.ne);
        add_voice(f, "abe", NABLA_TYPE_F32, c.ne);
        mtmd_log_lines log;
        const mtmd_model_ptr without = load_gen(plain);
        // The count has to be taken between the two loads. The capture covers both, and later
        // lines would be mixed in with those of the file without voices.
        const size_t without_count = log.count("load_tensors: 0 predefined voices\n", NABLA_LOG_LEVEL_INFO);
        mtmd_model_ptr m = load_gen(f);
        ASSERT_EQ(m->voices.size(), 2u);
        EXPECT_EQ(m->voices.begin()->first, "abe");
        for (const char * v : {"ruth", "abe"}) {
            const mtmd_gen_voice & voice = m->voices.at(v);
            // Compares the whole tensor as one run of floats: for the shape {16, 3} that is 48
            // values in the order they are stored.
            EXPECT_EQ(voice.embedding, floats_of(f.tensor_bytes(std::string("voice.") + v)));
            EXPECT_TRUE(voice.ref_tokens.empty() && voice.ref_feat.empty() && voice.ref_spk.empty());
            EXPECT_EQ(nabla_get_tensor(m->ctx_data.get(), (std::string("voice.") + v).c_str()), nullptr);
        }
        // the weights buffer holds exactly the requested tensors, not the voices
        EXPECT_EQ(nabla_backend_buffer_get_size(m->weights_buffer.get()),
                  nabla_backend_buffer_get_size(without->weights_buffer.get()));
        EXPECT_TRUE(log.has("load_tensors: 2 predefined voices\n", NABLA_LOG_LEVEL_INFO));
        // pockettts_gen says nothing without voices, zonos3_gen gives the count
        EXPECT_EQ(without_count, std::string(c.type) == "zonos3_gen" ? 1u : 0u);
        // a context over the file lists them in its voice order: the default voice first when the
        // file names one that exists, then the others by name
        mtmd_context ctx;
        // The model moves into the context here and m is null from now on, so everything that
        // reads it directly has to come before.
        ctx.model_gen = std::move(m);
        // The default is written straight into the model's parameters, so one loaded model serves
        // both orders without another file.
        for (const char * def : {"", "ruth"}) {
            SCOPED_TRACE(def);
            ctx.model_gen->hparams.gen_default_voice = def;
            EXPECT_EQ(mtmd_get_gen_audio_info(&ctx).n_voices, 2);
            const std::vector<std::string> want =
                *def ? std::vector<std::string>{"ruth", "abe"} : std::vector<std::string>{"abe", "ruth"};
            for (size_t i = 0; i < want.size(); i++) {
                const char * got = mtmd_gen_get_voice_name(&ctx, (int32_t) i);
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got, want[i]);
            }
            // With two voices the valid indexes are 0 and 1. The first one past the end gives null
            // and not the last name again.
            EXPECT_EQ(mtmd_gen_get_voice_name(&ctx, 2), nullptr);
        }
    }
}

TEST(GenTensors, BadReadVoicesAreRefused) {
    // One voice tensor that must not load. The rows depart from an accepted voice, f32 and 16
    // wide, in the type, in the width by one either way, or by a third dimension.
    struct bad_voice {
        const char * type;
        nabla_type vtype;
        std::vector<int64_t> ne;
    };
    const bad_voice cases[] = {
        {"pockettts_gen", NABLA_TYPE_F16, {16}},       {"pockettts_gen", NABLA_TYPE_F32, {15}},
        {"pockettts_gen", NABLA_TYPE_F32, {16, 2, 2}}, {"zonos3_gen", NABLA_TYPE_F16, {16, 2}},
        {"zonos3_gen", NABLA_TYPE_F32, {17}},
    };
    for (const bad_voice & c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.ne[0]));
        projector_file f = gen_file(c.type);
        add_voice(f, "odd", c.vtype, c.ne);
        EXPECT_EQ(load_error(f), "load_tensors: invalid voice tensor voice.odd\n");
    }
}

// Way 2 voices stay backend tensors, read back by name.
TEST(GenTensors, RegisteredVoicesReadBackByName) {
    for (const char * type : {"kokoro", "tiny_voca"}) {
        SCOPED_TRACE(type);
        const projector_file f = gen_file(type);
        mtmd_log_lines log;
        const mtmd_model_ptr m = load_gen(f);
        // Counted from the file's names rather than written down, so the test follows the fixture
        // when voices are added to it.
        size_t n_voices = 0;
        for (const std::string & name : f.tensor_names()) {
            if (name.rfind("voice.", 0) != 0) {
                continue;
            }
            ++n_voices;
            // Cuts off "voice.", which is 6 characters, to get the key under which the model lists
            // the voice.
            const std::string voice = name.substr(6);
            ASSERT_EQ(m->voices.count(voice), 1u) << voice;
            // An empty embedding marks a voice whose values stayed in the backend; they have to be
            // fetched through the tensor's full name.
            EXPECT_TRUE(m->voices.at(voice).embedding.empty());
            const std::vector<float> want = floats_of(f.tensor_bytes(name));
            // Called with no buffer and a size of 0, the function only returns the number of
            // values. The second call then fills a buffer of that size and returns the same
            // number.
            ASSERT_EQ(mtmd_model_read_tensor_f32(*m, name, nullptr, 0), want.size());
            std::vector<float> got(want.size());
            ASSERT_EQ(mtmd_model_read_tensor_f32(*m, name, got.data(), got.size()), want.size());
            EXPECT_EQ(got, want);
        }
        // Without this the loop could pass on a file that has no voices, since none of its checks
        // would run.
        EXPECT_GT(n_voices, 0u);
        EXPECT_EQ(m->voices.size(), n_voices);
        EXPECT_TRUE(
            log.has("load_tensors: " + std::to_string(n_voices) + " predefined voices\n", NABLA_LOG_LEVEL_INFO));
    }
}

// The default voice is looked up among the voices of every way they are filled.
TEST(GenTensors, DefaultVoiceAmongTheVoices) {
    // The name is the one the model lists. So "alba" is found while "voice.alba" is not, although
    // a tensor of that name exists in the file.
    struct default_case {
        const char * type;
        const char * voice;
        bool loads;
    };
    const default_case cases[] = {
        {"pockettts_gen", "ruth", true}, {"pockettts_gen", "nobody", false}, {"kokoro", "af_heart", true},
        {"tiny_voca", "alba", true},     {"tiny_voca", "voice.alba", false}, {"lfm3a_gen", "male", true},
        {"lfm3a_gen", "alto", false},
    };
    for (const default_case & c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.voice);
        projector_file f = gen_file(c.type);
        f.set_str("clip.gen.audio.default_voice", c.voice);
        const std::string type = c.type;
        // These two types have no usable voice tensor in their minimal files, so one is added. For
        // lfm3a_gen it is "alto", which is in the file and is refused as a default all the same,
        // because only "female" and "male" are listed.
        if (type == "pockettts_gen" || type == "lfm3a_gen") {
            add_voice(f, type == "lfm3a_gen" ? "alto" : "ruth", NABLA_TYPE_F32, {16});
        }
        const std::string refused =
            "operator (): default voice \"" + std::string(c.voice) + "\" is not a predefined voice\n";
        // A name that is found gives an empty error. A name that is not found stops the whole load
        // and does not fall back to another voice.
        EXPECT_EQ(load_error(f), c.loads ? "" : refused);
    }
}

// Up-sampling kernels written into the snake VAE blocks "a.gen.vae.blk.<i>.up.weight".
std::function<void(projector_file &)> vae_kernels(std::vector<int64_t> kernels) {
    // The list is captured by copy because the returned edit runs long after the parameter is
    // gone.
    return [kernels](projector_file & f) {
        for (size_t i = 0; i < kernels.size(); ++i) {
            // A block's factor is half its kernel, rounded down: 17, 16, 13 and 11 give 8 x 8 x 6
            // x 5 = 1920, and 16, 16, 15 and 8 give 8 x 8 x 7 x 4 = 1792. Blocks beyond the list
            // keep the kernel they had.
            f.add_tensor("a.gen.vae.blk." + std::to_string(i) + ".up.weight", NABLA_TYPE_F32, {kernels[i], 4});
        }
    };
}

const std::string k_yue2_layout = "load_tensors: yue2: unexpected VAE decoder layout\n";
const std::string k_voxcpm2_shapes = "load_tensors: voxcpm2: unexpected tensor shapes\n";
const std::string k_music3_depth = "load_tensors: minimax_music3: unexpected depth decoder layout\n";
const std::string k_music3_dit = "load_tensors: minimax_music3: unexpected DiT or vocoder layout\n";

TEST(GenTensors, FlowGeneratorLayoutChecks) {
    const int64_t E = gen_dims().n_embd;
    // Builds the most common edit, a single f32 tensor given another shape. The name is captured
    // as a pointer, so it has to be a string literal or something else that outlives the table.
    const auto tensor = [](const char * name, std::vector<int64_t> ne) {
        return [name, ne](projector_file & f) { f.add_tensor(name, NABLA_TYPE_F32, ne); };
    };
    // Sets the number of heads and the rows of the first query together. With 16 heads, 2048 rows
    // make 128 per head and load, while 512 make 32 and are refused.
    const auto heads = [](uint32_t n_head, int64_t q_rows) {
        return [n_head, q_rows](projector_file & f) {
            f.set_u32("clip.gen.audio.attention.head_count", n_head);
            f.add_tensor("a.gen.code.blk.0.attn_q.weight", NABLA_TYPE_F32, {(int64_t) gen_dims().n_embd, q_rows});
        };
    };
    const std::vector<type_case> cases = {
        {"yue2 as written: factor 8 x 8 x 6 x 5 = 1920", "yue2_gen", nullptr, "",
         [](const mtmd_model & m) {
             EXPECT_EQ(m.vae_dec_blocks.size(), 4u);
             EXPECT_EQ(projector_tensor_name(m.named_tensors.at("a.gen.nar.out.bias")), "a.gen.nar.out.bias");
             // The time MLP is kept in host vectors, 256 inputs for each of the n_embd outputs.
             // That is why a weight 128 wide is reported further down with the host table wording.
             EXPECT_EQ(m.yue2_nar_time_0_w.size(), 256u * gen_dims().n_embd);
             EXPECT_EQ(m.yue2_nar_time_2_b.size(), (size_t) gen_dims().n_embd);
         }},
        {"yue2 kernels 16, 16, 15, 8: factor 1792", "yue2_gen", vae_kernels({16, 16, 15, 8}), k_yue2_layout},
        {"yue2 odd kernels 17, 16, 13, 11 divide down to 1920", "yue2_gen", vae_kernels({17, 16, 13, 11}), ""},
        {"yue2 fifth block of factor 2", "yue2_gen",
         [](projector_file & f) {
             // Builds a fifth block with all its tensors. Its kernel of 4 doubles the factor from
             // 1920 to 3840, so the file is refused for its layout and not for a tensor that is
             // absent.
             gen_tensor_list t;
             const std::string b = "a.gen.vae.blk.4";
             gen_snake(t, b + ".snake");
             t.req(b + ".up.weight", {4, 4}).req(b + ".up.bias");
             for (int u = 0; u < 3; ++u) {
                 gen_snake_res_unit(t, b + ".res." + std::to_string(u));
             }
             add_list(f, std::move(t));
         },
         k_yue2_layout},
        {"yue2 one output channel", "yue2_gen", tensor("a.gen.vae.conv_out.weight", {4, 4, 1}), k_yue2_layout},
        {"yue2 latent width 32", "yue2_gen", tensor("a.gen.vae.in_proj.weight", {4, 32}), k_yue2_layout},
        {"yue2 input projection from 63 latents", "yue2_gen", tensor("a.gen.nar.inp.weight", {63, E}),
         "load_tensors: yue2: unexpected latent projection shape\n"},
        {"yue2 output projection to another width", "yue2_gen", tensor("a.gen.nar.out.weight", {E + 1, 64}),
         "load_tensors: yue2: unexpected latent projection shape\n"},
        {"yue2 time MLP of another width", "yue2_gen", tensor("a.gen.nar.time.0.weight", {128, E}),
         "operator (): invalid or missing tensor a.gen.nar.time.0.weight\n"},
        {"voxcpm2 as written", "voxcpm2_gen", nullptr, "",
         [](const mtmd_model & m) {
             ASSERT_EQ(m.voxcpm2_enc_layers.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.voxcpm2_enc_layers[1].ff_down_w), "a.gen.enc.blk.1.ffn_down.weight");
             EXPECT_EQ(projector_tensor_name(m.voxcpm2_enc_layers[0].ln_2_w), "a.gen.enc.blk.0.ln2.weight");
             ASSERT_EQ(m.voxcpm2_vae_blocks.size(), 4u);
             // Scale and bias are kept in lists beside the blocks and indexed alike, so all three
             // must have the same length.
             ASSERT_EQ(m.voxcpm2_vae_sr_scale.size(), 4u);
             ASSERT_EQ(m.voxcpm2_vae_sr_bias.size(), 4u);
             EXPECT_EQ(projector_tensor_name(m.voxcpm2_vae_sr_scale[3]), "a.gen.vae.blk.3.sr_scale");
             EXPECT_EQ(projector_tensor_name(m.voxcpm2_vae_sr_bias[0]), "a.gen.vae.blk.0.sr_bias");
             EXPECT_EQ(projector_tensor_name(m.voxcpm2_vae_blocks[2].res_units[2].conv2_b),
                       "a.gen.vae.blk.2.res.2.conv2.bias");
             EXPECT_EQ(projector_tensor_name(m.named_tensors.at("a.gen.dit.time_mlp.0.weight")),
                       "a.gen.dit.time_mlp.0.weight");
             // the up weights laid out once after loading: (C_in, C_out x K), input channels innermost
             ASSERT_EQ(m.voxcpm2_vae_up_t.size(), 4u);
             EXPECT_FALSE(m.voxcpm2_vae_on_device);
             for (size_t i = 0; i < 4; ++i) {
                 // The stored weight runs over the kernel fastest, then the output channels, then
                 // the input channels. The second tensor has the input channels first and folds
                 // the other two into one dimension.
                 const nabla_tensor * w = m.voxcpm2_vae_blocks[i].up_w;
                 const nabla_tensor * t = m.voxcpm2_vae_up_t[i];
                 const int64_t K = w->ne[0], co = w->ne[1], ci = w->ne[2];
                 ASSERT_EQ(t->ne[0], ci);
                 ASSERT_EQ(t->ne[1], co * K);
                 // Both buffers take their size from the stored weight. The two shape checks above
                 // make sure that the rearranged tensor has as many elements.
                 std::vector<float> vw((size_t) nabla_nelements(w)), vt(vw.size());
                 nabla_backend_tensor_get(w, vw.data(), 0, vw.size() * sizeof(float));
                 nabla_backend_tensor_get(t, vt.data(), 0, vt.size() * sizeof(float));
                 for (int64_t k = 0; k < K; ++k) {
                     for (int64_t o = 0; o < co; ++o) {
                         for (int64_t c = 0; c < ci; ++c) {
                             // With K = 4, co = 2 and ci = 3, the element k = 1, o = 1, c = 2 lies
                             // at 1 + 4 x (1 + 2 x 2) = 21 in the stored weight and at 2 + 3 x (1
                             // + 2 x 1) = 11 in the rearranged one. The ASSERT stops at the first
                             // difference, so a wrong order does not flood the output.
                             ASSERT_EQ(vt[(size_t) (c + ci * (o + co * k))], vw[(size_t) (k + K * (o + co * c))]);
                         }
                     }
                 }
             }
         }},
        {"voxcpm2 16 heads with a query of 2048", "voxcpm2_gen", heads(16, 2048), ""},
        {"voxcpm2 16 heads with a query of 512", "voxcpm2_gen", heads(16, 512), k_voxcpm2_shapes},
        {"voxcpm2 rope factors of 32", "voxcpm2_gen", tensor("a.gen.rope_factors", {32}), k_voxcpm2_shapes},
        {"voxcpm2 diffusion input of 32", "voxcpm2_gen", tensor("a.gen.dit.in_proj.weight", {32, 4}), k_voxcpm2_shapes},
        {"voxcpm2 depthwise input of 32 channels", "voxcpm2_gen", tensor("a.gen.vae.conv_in_dw.weight", {4, 1, 32}),
         k_voxcpm2_shapes},
        {"voxcpm2 two output channels", "voxcpm2_gen", tensor("a.gen.vae.conv_out.weight", {4, 4, 2}),
         k_voxcpm2_shapes},
        {"voxcpm2 factor 1792", "voxcpm2_gen", vae_kernels({16, 16, 15, 8}), k_voxcpm2_shapes},
        {"voxcpm2 encoder layer missing", "voxcpm2_gen",
         [](projector_file & f) { f.erase_tensor("a.gen.enc.blk.1.ffn_gate.weight"); },
         "operator (): unable to find tensor a.gen.enc.blk.1.ffn_gate.weight\n"},
        {"music3 as written", "minimax_music3_gen", nullptr, "",
         [](const mtmd_model & m) {
             // The minimal file has a single flow layer; a case further down adds another to show
             // that the number follows the file.
             ASSERT_EQ(m.music3_flow_layers.size(), 1u);
             EXPECT_EQ(projector_tensor_name(m.music3_flow_layers[0].ff_gate_b), "a.gen.flow.blk.0.ffn_gate.bias");
             EXPECT_EQ(projector_tensor_name(m.music3_flow_layers[0].ln_2_b), "a.gen.flow.blk.0.ln2.bias");
             EXPECT_EQ(m.vae_dec_blocks.size(), 3u);
             EXPECT_EQ(projector_tensor_name(m.code_proj_in_w), "a.gen.code.proj_in.weight");
         }},
        {"music3 without the common post norm", "minimax_music3_gen",
         [](projector_file & f) { f.erase_tensor("a.gen.code.post_ln.weight"); }, k_music3_depth},
        {"music3 position table one row short", "minimax_music3_gen", tensor("a.gen.code.position_embd.weight", {E, 3}),
         k_music3_depth},
        {"music3 projection width other than n_embd", "minimax_music3_gen",
         [](projector_file & f) { f.set_u32("clip.gen.audio.projection_dim", 24); }, k_music3_depth},
        {"music3 heads and tables of other counts", "minimax_music3_gen", tensor("a.gen.code.head.weight", {E, 8, 2}),
         k_music3_depth},
        {"music3 second flow layer", "minimax_music3_gen",
         [](projector_file & f) {
             // Writes a complete second layer. The norms and feed-forward parts have biases and
             // the attention parts have none, which is why there are two loops.
             const std::string b = "a.gen.flow.blk.1.";
             for (const char * part : {"ln1", "ln2", "ffn_up", "ffn_gate", "ffn_down"}) {
                 f.add_tensor(b + part + ".weight", NABLA_TYPE_F32, {4});
                 f.add_tensor(b + part + ".bias", NABLA_TYPE_F32, {4});
             }
             for (const char * part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
                 f.add_tensor(b + part + ".weight", NABLA_TYPE_F32, {4});
             }
         },
         "", [](const mtmd_model & m) { EXPECT_EQ(m.music3_flow_layers.size(), 2u); }},
        {"music3 flow width 32", "minimax_music3_gen",
         [](projector_file & f) {
             // The width is changed to 32 in every tensor that carries it, so the tensors still
             // fit each other. Changing one alone would test their agreement and not the width
             // itself.
             f.add_tensor("a.gen.flow.proj_in.weight", NABLA_TYPE_F32, {260, 32});
             f.add_tensor("a.gen.flow.proj_out.weight", NABLA_TYPE_F32, {32, 128});
             f.add_tensor("a.gen.flow.time_out.weight", NABLA_TYPE_F32, {16, 32});
             f.add_tensor("a.gen.flow.time_out.bias", NABLA_TYPE_F32, {32});
         },
         k_music3_dit},
        {"music3 condition layers other than the codebooks", "minimax_music3_gen", tensor("a.gen.cond.layer_w", {3}),
         k_music3_dit},
        {"music3 pre weight of another side", "minimax_music3_gen", tensor("a.gen.flow.pre.weight", {260, 259}),
         k_music3_dit},
        {"music3 time input not twice the frequencies", "minimax_music3_gen",
         tensor("a.gen.flow.time_in.weight", {15, 16}), k_music3_dit},
        {"music3 VAE factor 1920", "minimax_music3_gen", vae_kernels({16, 16, 12}), k_music3_dit},
        {"music3 stereo output", "minimax_music3_gen", tensor("a.gen.vae.conv_out.weight", {4, 4, 2}), k_music3_dit},
    };
    run_cases(cases);
}

const std::string k_incomplete_alice = "load_tensors: incomplete voice alice\n";

TEST(GenTensors, ChatterboxListsAndVoicesOfFourTensors) {
    const int64_t E = gen_dims().n_embd;
    // Adds a tensor by type and shape and leaves its contents to the fixture; enough for cases
    // that are decided by the shape.
    const auto part = [](const char * name, nabla_type type, std::vector<int64_t> ne) {
        return [name, type, ne](projector_file & f) { f.add_tensor(name, type, ne); };
    };
    // Adds an f32 tensor with exactly these values, for the cases that depend on how a number is
    // converted.
    const auto values = [](const char * name, std::vector<int64_t> ne, std::vector<float> v) {
        return [name, ne, v](projector_file & f) { f.add_f32_values(name, ne, v); };
    };
    const std::vector<type_case> cases = {
        {"as written: one voice of 10 tokens, 1600 features and 192 speaker values", "chatterbox", nullptr, "",
         [E](const mtmd_model & m) {
             ASSERT_EQ(m.voices.size(), 1u);
             const mtmd_gen_voice & v = m.voices.at("alice");
             EXPECT_EQ(v.embedding.size(), (size_t) E);
             EXPECT_EQ(v.ref_tokens.size(), 10u);
             // 1600 features are 20 frames of 80 bins, two frames for each of the 10 tokens. The
             // case with 19 frames, 1520 values, breaks that ratio and makes the voice incomplete.
             EXPECT_EQ(v.ref_feat.size(), 1600u);
             EXPECT_EQ(v.ref_spk.size(), 192u);
             EXPECT_EQ(nabla_get_tensor(m.ctx_data.get(), "voice.alice.ref_feat"), nullptr);
             ASSERT_EQ(m.chatterbox_fenc_encoders.size(), 1u);
             EXPECT_EQ(projector_tensor_name(m.chatterbox_fenc_up_encoders.at(0).ff2_b),
                       "a.gen.fenc.up_encoders.0.feed_forward.w_2.bias");
             ASSERT_EQ(m.chatterbox_est_mid_blocks.size(), 1u);
             // Only the up block has a sampler here. A mid block leaves the slot null without
             // being refused.
             EXPECT_EQ(m.chatterbox_est_mid_blocks[0].sampler_w, nullptr);
             EXPECT_EQ(projector_tensor_name(m.chatterbox_est_up_block.sampler_b), "a.gen.est.up_blocks.0.2.bias");
             EXPECT_EQ(projector_tensor_name(m.chatterbox_est_final_block.conv2_w),
                       "a.gen.est.final_block.block.2.weight");
             ASSERT_EQ(m.chatterbox_hift_stages.size(), 1u);
             const mtmd_hift_stage & s = m.chatterbox_hift_stages[0];
             EXPECT_EQ(projector_tensor_name(s.source_down_b), "a.gen.hift.source_downs.0.bias");
             ASSERT_EQ(s.resblocks.size(), 3u);
             ASSERT_EQ(s.resblocks[2].size(), 1u);
             EXPECT_EQ(projector_tensor_name(s.resblocks[2][0].conv2_w), "a.gen.hift.resblocks.2.convs2.0.weight");
             ASSERT_EQ(m.chatterbox_s3tok_blocks.size(), 1u);
             EXPECT_EQ(projector_tensor_name(m.chatterbox_s3tok_blocks[0].attn_fsmn_block_w),
                       "a.s3tok.encoder.blocks.0.attn.fsmn_block.weight");
             EXPECT_EQ(projector_tensor_name(m.chatterbox_s3tok_blocks[0].mlp_2_b),
                       "a.s3tok.encoder.blocks.0.mlp.2.bias");
             EXPECT_EQ(projector_tensor_name(m.named_tensors.at("a.gen.t3.tok_embd.weight")),
                       "a.gen.t3.tok_embd.weight");
         }},
        {"condnet indexes 0, 1 and 2 give two pairs", "chatterbox",
         [](projector_file & f) {
             // The file already has the indexes 0 and 2. Index 1 is added to show that it is
             // passed over, so the second pair still comes from index 2.
             f.add_tensor("a.gen.hift.f0_predictor.condnet.1.weight", NABLA_TYPE_F32, {4});
             f.add_tensor("a.gen.hift.f0_predictor.condnet.1.bias", NABLA_TYPE_F32, {4});
         },
         "",
         [](const mtmd_model & m) {
             ASSERT_EQ(m.chatterbox_hift_f0_condnet.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.chatterbox_hift_f0_condnet[0].first),
                       "a.gen.hift.f0_predictor.condnet.0.weight");
             EXPECT_EQ(projector_tensor_name(m.chatterbox_hift_f0_condnet[1].second),
                       "a.gen.hift.f0_predictor.condnet.2.bias");
             EXPECT_EQ(nabla_get_tensor(m.ctx_data.get(), "a.gen.hift.f0_predictor.condnet.1.weight"), nullptr);
         }},
        {"1520 feature values for 10 tokens", "chatterbox", part("voice.alice.ref_feat", NABLA_TYPE_F32, {80, 19}),
         k_incomplete_alice},
        {"no speaker part", "chatterbox", [](projector_file & f) { f.erase_tensor("voice.alice.ref_spk"); },
         k_incomplete_alice},
        {"reference tokens 12.9 and -3.7 truncate to 12 and -3", "chatterbox",
         [](projector_file & f) {
             // Conversion drops the fraction towards zero, so -3.7 becomes -3 where rounding down
             // would give -4.
             f.add_f32_values("voice.alice.ref_tokens", {2}, {12.9f, -3.7f});
             // The features have to shrink with the tokens: 2 tokens need 4 frames. With the old
             // 20 frames the voice would be refused as incomplete before its tokens could be
             // compared.
             f.add_tensor("voice.alice.ref_feat", NABLA_TYPE_F32, {80, 4});
         },
         "",
         [](const mtmd_model & m) {
             EXPECT_EQ(m.voices.at("alice").ref_tokens, (std::vector<int32_t>{12, -3}));
         }},
        {"a reference token with no integer value", "chatterbox",
         values("voice.alice.ref_tokens", {1}, {std::nanf("")}),
         "load_tensors: invalid voice tensor voice.alice.ref_tokens\n"},
        {"a reference token past 32 bits", "chatterbox", values("voice.alice.ref_tokens", {1}, {3e9f}),
         "load_tensors: invalid voice tensor voice.alice.ref_tokens\n"},
        {"f16 reference tokens", "chatterbox", part("voice.alice.ref_tokens", NABLA_TYPE_F16, {10}),
         "load_tensors: invalid voice tensor voice.alice.ref_tokens\n"},
        {"features of 79 bins", "chatterbox", part("voice.alice.ref_feat", NABLA_TYPE_F32, {79, 20}),
         "load_tensors: invalid voice tensor voice.alice.ref_feat\n"},
        {"speaker vector of 191", "chatterbox", part("voice.alice.ref_spk", NABLA_TYPE_F32, {191}),
         "load_tensors: invalid voice tensor voice.alice.ref_spk\n"},
        {"embedding of another width", "chatterbox", part("voice.alice", NABLA_TYPE_F32, {E + 1}),
         "load_tensors: invalid voice tensor voice.alice\n"},
        {"embedding of three dimensions", "chatterbox", part("voice.alice", NABLA_TYPE_F32, {E, 1, 2}),
         "load_tensors: invalid voice tensor voice.alice\n"},
        {"a voice named by the token suffix alone is an embedding", "chatterbox",
         part("voice..ref_tokens", NABLA_TYPE_F32, {E + 1}), "load_tensors: invalid voice tensor voice..ref_tokens\n"},
        {"an embedding alone is an incomplete voice", "chatterbox", part("voice.bob", NABLA_TYPE_F32, {E}),
         "load_tensors: incomplete voice bob\n"},
        {"no voices", "chatterbox",
         [](projector_file & f) {
             // All four tensors of the voice have to go. If some were left, the load would fail
             // with the incomplete voice message.
             for (const char * n :
                  {"voice.alice", "voice.alice.ref_tokens", "voice.alice.ref_feat", "voice.alice.ref_spk"}) {
                 f.erase_tensor(n);
             }
         },
         "", [](const mtmd_model & m) { EXPECT_TRUE(m.voices.empty()); }},
        {"a post norm under the code prefix is found by name", "chatterbox",
         part("a.gen.code.post_ln.weight", NABLA_TYPE_F32, {E}), "",
         [](const mtmd_model & m) {
             // Tested for null first, then for being the same tensor: the slot and the map entry
             // share one pointer and are not two copies.
             ASSERT_NE(m.post_ln_w, nullptr);
             EXPECT_EQ(m.named_tensors.at("a.gen.code.post_ln.weight"), m.post_ln_w);
         }},
    };
    run_cases(cases);
}

// Host tables hold the stored floats in stored order.
TEST(GenTensors, HostTablesHoldTheWrittenValues) {
    projector_file f = gen_file("tiny_voca");
    gen_tensor_list g2p;
    // Two layers are used so that all four units exist and a swap of layers or directions shows up
    // in the values.
    gen_tiny_voca_g2p(g2p, 2, 6, 5);
    add_list(f, std::move(g2p));
    const mtmd_model_ptr m = load_gen(f);
    const mtmd_tiny_voca_tables & tv = m->tiny_voca;
    // Reads the expected values back from the file object, so the test does not depend on what the
    // fixture chose to write.
    const auto written = [&](const std::string & name) { return floats_of(f.tensor_bytes(name)); };
    // Pairs each host table with the tensor it is read from. The pointers lead into the loaded
    // model, which therefore has to live until the loop is done.
    const std::pair<const std::vector<float> *, const char *> tables[] = {
        {&tv.token_class, "a.gen.token_class"},
        {&tv.frame_pos_w, "a.gen.frame_pos.weight"},
        {&tv.frame_pos_b, "a.gen.frame_pos.bias"},
        {&tv.prosody_head_w, "a.gen.prosody_head.weight"},
        {&tv.prosody_head_b, "a.gen.prosody_head.bias"},
        {&tv.prosody_proj_w, "a.gen.prosody_proj.weight"},
        {&tv.prosody_proj_b, "a.gen.prosody_proj.bias"},
        {&tv.g2p_embed, "a.gen.g2p.embed.weight"},
        {&tv.g2p_slot, "a.gen.g2p.slot"},
        {&tv.g2p_out_w, "a.gen.g2p.out.weight"},
        {&tv.g2p_out_b, "a.gen.g2p.out.bias"},
    };
    for (const auto & t : tables) {
        EXPECT_EQ(*t.first, written(t.second)) << t.second;
    }
    // The order has to match that of the list: the index is 2 x layer, plus 1 for the reverse
    // direction, so entry 3 is "_l1_reverse".
    const char * const suffixes[] = {"_l0", "_l0_reverse", "_l1", "_l1_reverse"};
    ASSERT_EQ(tv.g2p_gru.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        const std::string s = suffixes[k];
        // Comparing values goes beyond the sizes tested in FrontEndTables, where the forward and
        // reverse units of a layer have equal lengths and could be swapped unseen.
        EXPECT_EQ(tv.g2p_gru[k].weight_ih, written("a.gen.g2p.gru.weight_ih" + s)) << s;
        EXPECT_EQ(tv.g2p_gru[k].weight_hh, written("a.gen.g2p.gru.weight_hh" + s)) << s;
        EXPECT_EQ(tv.g2p_gru[k].bias_ih, written("a.gen.g2p.gru.bias_ih" + s)) << s;
        EXPECT_EQ(tv.g2p_gru[k].bias_hh, written("a.gen.g2p.gru.bias_hh" + s)) << s;
    }

    const projector_file z = gen_file("zonos3_gen");
    const mtmd_model_ptr zm = load_gen(z);
    EXPECT_EQ(zm->zonos3_mixer, floats_of(z.tensor_bytes("a.gen.wav.mixer.weight")));
    EXPECT_EQ(zm->zonos3_resample, floats_of(z.tensor_bytes("a.gen.wav.resample.weight")));
    // The stored order keeps the width innermost, so row r of the resampler starts at float r x
    // 736. Swapping rows and width would leave the length the same but read the wrong values.
    EXPECT_EQ(zm->zonos3_resample_rows, 735);
    EXPECT_EQ(zm->zonos3_resample_width, 736);
}

}   // namespace
