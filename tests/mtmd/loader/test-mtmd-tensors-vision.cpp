// The tensors of the vision projector types: every type's minimal file loads with each tensor in
// its slot, every required tensor is needed, absent optional ones leave null slots, and the block
// walks and shape checks of the types that have them.
#include "loader/mtmd-model.h"

#include "mtmd-log-lines.h"
#include "projector-fixtures.h"
#include "projector-slots.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The sizes shared by the fixture files and by the tensor lists the tests compare them with; both
// sides must use the same ones or the names and shapes drift apart. Two layers give blocks 0 and
// 1, which the block tests rely on, and 32 / 4 gives a head width of 8. Tests that add or replace
// tensors write the width 32 out by hand, so a new n_embd has to be carried over to them.
projector_dims dims() {
    projector_dims d;
    d.n_embd = 32;
    d.n_ff = 48;
    d.n_head = 4;
    d.n_layer = 2;
    d.projection_dim = 24;
    d.image_size = 32;
    d.patch_size = 8;
    return d;
}

// The tensor a fixture slot holds after loading; null when empty.
const nabla_tensor * slot_tensor(const mtmd_model & m, const projector_tensor_desc & t) {
    // The slot "named" stands for the model's name-to-tensor map and not for a member, so it is
    // looked up by the tensor's own name.
    if (t.slot == "named") {
        const auto it = m.named_tensors.find(t.name);
        return it == m.named_tensors.end() ? nullptr : it->second;
    }
    try {
        return projector_slot_tensor(m, t.slot);
    } catch (const std::exception & e) {
        // The failure must be recorded here, since the null returned next is just what
        // AbsentOptionalTensorsLeaveNullSlots expects: a misspelt slot would otherwise pass there.
        ADD_FAILURE() << "the fixture names an unknown slot " << t.slot << ": " << e.what();
        return nullptr;
    }
}

// The result points into the list that projector_fixture_types() hands out, so that list has to
// outlive it.
std::vector<const projector_type_desc *> vision_types() {
    std::vector<const projector_type_desc *> out;
    for (const projector_type_desc & t : projector_fixture_types()) {
        if (t.modality == "vision") {
            out.push_back(&t);
        }
    }
    return out;
}

// Builds a new file on each call, so a test may erase or replace tensors without touching the next
// case.
projector_file file_of(const std::string & type, const projector_dims & d = dims()) {
    projector_file f(3);
    f.add_model(projector_fixture_type(type), d);
    return f;
}

// Loads the vision model of the file; the message of the failure, "" on success.
std::string load(const projector_file & f, mtmd_models * out = nullptr) {
    // The file exists only for the duration of the load and is gone before a caller looks at the
    // models. Only std::runtime_error is turned into a message; an exception of another type
    // leaves this function and fails the test.
    const std::string path = f.write_temp("projector-vision");
    std::string message;
    try {
        mtmd_models models = mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type());
        // Callers that want just the message pass no out, and the loaded models are then dropped
        // at the end of the block.
        if (out != nullptr) {
            *out = std::move(models);
        }
    } catch (const std::runtime_error & e) {
        message = e.what();
    }
    std::remove(path.c_str());
    return message;
}

// For tests that need a model to look into. The reference points into the caller's models, which
// must stay alive as long as it is used. It throws because gtest's fatal assertions work only in
// functions returning void.
mtmd_model & loaded(const projector_file & f, mtmd_models & models) {
    const std::string message = load(f, &models);
    if (!message.empty() || !models.vision) {
        throw std::runtime_error("the file did not load: " + message);
    }
    return *models.vision;
}

// Asks the tensor context by file name, so it also finds tensors that no member of the model
// points to, and shows that a tensor was not loaded at all.
bool in_model(const mtmd_model & m, const std::string & name) {
    return nabla_get_tensor(m.ctx_data.get(), name.c_str()) != nullptr;
}

// The full text of the error, newline included. Because tests compare it whole, they also fix
// which tensor is reported when several are absent.
std::string missing(const std::string & name) { return "operator (): unable to find tensor " + name + "\n"; }

// Two checks for each tensor: it is in the model under its file name, and the slot the fixture
// assigns holds a tensor of that same name. Comparing names, not just testing for null, catches
// two tensors that landed in each other's slots.
TEST(VisionTensors, EveryTypeLoadsItsMinimalFileIntoItsSlots) {
    const std::vector<const projector_type_desc *> types = vision_types();
    // A type lost from the fixture list would silently skip its checks below, so the count is
    // fixed and has to change when a vision type is added.
    EXPECT_EQ(types.size(), 57u);
    for (const projector_type_desc * desc : types) {
        SCOPED_TRACE(desc->type_name);
        projector_file f = file_of(desc->type_name);
        mtmd_models models;
        ASSERT_EQ(load(f, &models), "");
        const mtmd_model & m = *models.vision;
        EXPECT_EQ(mtmd_projector_type_name(m.proj_type), desc->type_name);
        for (const projector_tensor_desc & t : desc->tensors(dims())) {
            SCOPED_TRACE(t.name);
            EXPECT_TRUE(in_model(m, t.name));
            // A tensor without a slot has no member to compare, so its presence in the model is
            // all that is checked.
            if (t.slot.empty()) {
                continue;
            }
            const nabla_tensor * held = slot_tensor(m, t);
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(std::string(held->name), t.name);
        }
    }
}

// One load per required tensor, each from a new file that lacks just that one, so the error can
// name nothing else.
TEST(VisionTensors, EveryRequiredTensorIsNeeded) {
    for (const projector_type_desc * desc : vision_types()) {
        SCOPED_TRACE(desc->type_name);
        for (const projector_tensor_desc & t : desc->tensors(dims())) {
            if (!t.required) {
                continue;
            }
            SCOPED_TRACE(t.name);
            projector_file f = file_of(desc->type_name);
            f.erase_tensor(t.name);
            // absent_error is for tensors whose absence is reported in other words than the usual
            // lookup error. PositionTablesOfHunyuanTypes shows such a case: without its position
            // table the file is refused with the message about a 2D F32 table.
            EXPECT_EQ(load(f), t.absent_error.empty() ? missing(t.name) : t.absent_error + "\n");
        }
    }
}

// All optional tensors that have a slot are dropped together, so a single load shows that none of
// them is needed, even with the others gone.
TEST(VisionTensors, AbsentOptionalTensorsLeaveNullSlots) {
    for (const projector_type_desc * desc : vision_types()) {
        SCOPED_TRACE(desc->type_name);
        projector_file f = file_of(desc->type_name);
        std::vector<projector_tensor_desc> dropped;
        for (const projector_tensor_desc & t : desc->tensors(dims())) {
            if (!t.required && !t.slot.empty()) {
                f.erase_tensor(t.name);
                // Kept as a copy, because the descriptor is needed again after the load, when the
                // list this loop walks is out of scope.
                dropped.push_back(t);
            }
        }
        mtmd_models models;
        ASSERT_EQ(load(f, &models), "");
        for (const projector_tensor_desc & t : dropped) {
            SCOPED_TRACE(t.name);
            EXPECT_EQ(slot_tensor(*models.vision, t), nullptr);
        }
    }
}

// The same file name lands in different slots by type.
TEST(VisionTensors, SlotsByType) {
    const struct {
        const char * type;
        const char * tensor;
        // A pointer to a member, so a row can name the field and m.*c.slot reads it. By type,
        // "mm.2.weight" must arrive in mm_1_w for qwen2vl_merger but in mm_2_w for phi4.
        nabla_tensor * mtmd_model::*slot;
    } cases[] = {
        {"qwen2vl_merger", "mm.2.weight", &mtmd_model::mm_1_w},
        {"qwen2vl_merger", "mm.2.bias", &mtmd_model::mm_1_b},
        {"phi4", "mm.2.weight", &mtmd_model::mm_2_w},
        {"phi4", "mm.2.bias", &mtmd_model::mm_2_b},
        {"dots_ocr", "mm.post_norm.weight", &mtmd_model::post_ln_w},
        {"dots3note_v", "mm.post_norm.weight", &mtmd_model::post_ln_w},
        {"internvl", "mm.model.mlp.3.weight", &mtmd_model::mm_3_w},
        {"tarn4", "mm.model.fc.weight", &mtmd_model::mm_model_proj_w},
        {"idefics3", "mm.model.fc.weight", &mtmd_model::mm_fc_w},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.tensor);
        mtmd_models models;
        const mtmd_model & m = loaded(file_of(c.type), models);
        ASSERT_NE(m.*c.slot, nullptr);
        EXPECT_EQ(std::string((m.*c.slot)->name), c.tensor);
    }
    // the encoder's post norm stays loaded beside the projector's
    mtmd_models models;
    const mtmd_model & m = loaded(file_of("dots_ocr"), models);
    // In this type post_ln_w holds mm.post_norm.weight, as the table above shows, so the encoder's
    // own norm can only be found by its name.
    EXPECT_TRUE(in_model(m, "v.post_ln.weight"));
}

TEST(VisionTensors, MlpWithAFourthLayerIsTheNormedVariant) {
    // Turns the plain two-layer file into the normed one: mm.2 goes, and mm.1, mm.3 and mm.4 come
    // in. The type written in the file stays "mlp"; the loader has to tell the variant from the
    // tensors.
    const auto normed = [] {
        projector_file f = file_of("mlp");
        f.erase_tensor("mm.2.weight").erase_tensor("mm.2.bias");
        for (const char * n : {"mm.1.weight", "mm.1.bias", "mm.3.weight", "mm.3.bias", "mm.4.weight", "mm.4.bias"}) {
            f.add_tensor(n, NABLA_TYPE_F32, {32});
        }
        return f;
    };
    {
        mtmd_models models;
        const mtmd_model & m = loaded(normed(), models);
        EXPECT_EQ(m.proj_type, PROJECTOR_TYPE_MLP_NORM);
        for (nabla_tensor * mtmd_model::*s : {&mtmd_model::mm_1_w, &mtmd_model::mm_1_b, &mtmd_model::mm_3_w,
                                              &mtmd_model::mm_3_b, &mtmd_model::mm_4_w, &mtmd_model::mm_4_b}) {
            EXPECT_NE(m.*s, nullptr);
        }
        EXPECT_EQ(m.mm_2_w, nullptr);
    }
    // All five files still hold mm.3.weight, and the load then insists on the tensor that was
    // dropped instead of falling back to the plain variant.
    for (const char * n : {"mm.1.weight", "mm.1.bias", "mm.3.bias", "mm.4.weight", "mm.4.bias"}) {
        SCOPED_TRACE(n);
        projector_file f = normed();
        f.erase_tensor(n);
        EXPECT_EQ(load(f), missing(n));
    }
    mtmd_models models;
    // The untouched fixture has to keep the plain type, so the switch above comes from the added
    // tensors alone.
    EXPECT_EQ(loaded(file_of("mlp"), models).proj_type, PROJECTOR_TYPE_MLP);
}

// Blocks are named v.blk.<stage>.<block> in the file but stored in one flat list. Here 0.0, 1.0,
// 1.1 and 3.0 become the global indices 0 to 3.
TEST(VisionTensors, Gemma3nvBlockWalk) {
    projector_file f = file_of("gemma3nv");
    // stage 2 is empty; stage 3 has one attention block whose layer scale only the attention part asks for
    for (const char * n : {"attn.query.proj.weight", "layer_scale.gamma", "norm.weight"}) {
        f.add_tensor(std::string("v.blk.3.0.") + n, NABLA_TYPE_F32, {32});
    }
    mtmd_log_lines log;
    mtmd_models models;
    const mtmd_model & m = loaded(f, models);
    ASSERT_EQ(m.mobilenet_blocks.size(), 4u);
    // The global index of the last block of each stage that has blocks: stage 0 ends at 0, stage 1
    // at 2 and stage 3 at 3. The empty stage 2 adds no entry, so a position in this list is not a
    // stage number.
    EXPECT_EQ(m.stage_ends, (std::vector<int32_t>{0, 2, 3}));
    EXPECT_EQ(log.count_prefix("load_tensors: Stage "), 3u);
    EXPECT_EQ(log.count("load_tensors: Stage 1 ended at global block index 2\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("load_tensors: Stage 3 ended at global block index 3\n", NABLA_LOG_LEVEL_INFO), 1u);
    const mtmd_mobilenet_block & conv = m.mobilenet_blocks[0];
    EXPECT_NE(conv.s_conv_exp_w, nullptr);
    EXPECT_NE(conv.s_bn2_w, nullptr);
    // Block 1.0 of the file. Parts that a block does not have stay null, and code that tells the
    // kinds of block apart can go by which of its pointers are set.
    const mtmd_mobilenet_block & inverted = m.mobilenet_blocks[1];
    EXPECT_EQ(inverted.s_conv_exp_w, nullptr);
    EXPECT_NE(inverted.dw_start_bn_w, nullptr);
    EXPECT_EQ(inverted.dw_mid_w, nullptr);
    EXPECT_NE(inverted.layer_scale_w, nullptr);
    EXPECT_EQ(inverted.attn_q_w, nullptr);
    // the layer scale found by the convolution part is not asked for again by the attention part
    const mtmd_mobilenet_block & attention = m.mobilenet_blocks[3];
    EXPECT_NE(attention.attn_q_w, nullptr);
    EXPECT_EQ(std::string(attention.layer_scale_w->name), "v.blk.3.0.layer_scale.gamma");
    EXPECT_EQ(m.layers.size(), 0u);
    // a block with both parts and one layer scale loads
    projector_file both = file_of("gemma3nv");
    // Block 1.0 already carries a layer scale, as checked on the inverted block above, so a query
    // weight is enough to give it both parts.
    both.add_tensor("v.blk.1.0.attn.query.proj.weight", NABLA_TYPE_F32, {32});
    EXPECT_EQ(load(both), "");
}

// The fixture has two stages, with two blocks and one. The first has no down-sampling, so its
// down_conv_w stays null.
TEST(VisionTensors, Yasa2StageWalk) {
    {
        mtmd_models models;
        const mtmd_model & m = loaded(file_of("yasa2"), models);
        ASSERT_EQ(m.convnext_stages.size(), 2u);
        EXPECT_EQ(m.convnext_stages[0].blocks.size(), 2u);
        EXPECT_EQ(m.convnext_stages[0].down_conv_w, nullptr);
        EXPECT_EQ(m.convnext_stages[1].blocks.size(), 1u);
        EXPECT_NE(m.convnext_stages[1].down_ln_b, nullptr);
        EXPECT_NE(m.convnext_stages[1].blocks[0].pw2_b, nullptr);
        EXPECT_EQ(m.named_tensors.at("v.patch_embd.weight"), m.patch_embeddings_0);
    }
    projector_file f = file_of("yasa2");
    // stage 2: down-sampling only; stage 3 empty; stage 4 is past the end of the walk
    f.add_tensor("v.stage.2.down.conv.weight", NABLA_TYPE_F32, {32});
    f.add_tensor("v.stage.4.down.conv.weight", NABLA_TYPE_F32, {32});
    f.add_tensor("v.stage.4.blk.0.dw.weight", NABLA_TYPE_F32, {32});
    mtmd_models models;
    const mtmd_model & m = loaded(f, models);
    // Stage 2 counts although it has no blocks, because its down-sampling was found. The empty
    // stage 3 adds no record.
    ASSERT_EQ(m.convnext_stages.size(), 3u);
    EXPECT_TRUE(m.convnext_stages[2].blocks.empty());
    EXPECT_NE(m.convnext_stages[2].down_conv_w, nullptr);
    // Tensors outside the walk are not an error: the file still loads, and they are simply absent
    // from the model.
    EXPECT_FALSE(in_model(m, "v.stage.4.down.conv.weight"));
    EXPECT_FALSE(in_model(m, "v.stage.4.blk.0.dw.weight"));
}

TEST(VisionTensors, Lfm3vlLayersAreConvOrAttention) {
    // One message covers both ways to be wrong: a layer with the parts of both kinds, and a layer
    // with the complete set of neither. It names the layer, so the last case repeats it with layer
    // 0.
    const std::string both = "load_tensors: lfm3vl layer 1 is neither a complete conv nor a complete attention block\n";
    const struct {
        const char * what;
        std::function<void(projector_file &)> change;
        std::string message;
    } cases[] = {
        {"attention layers", [](projector_file &) {}, ""},
        {"a conv layer",
         [](projector_file & f) {
             // All four attention weights have to go before the convolution weight comes in; a
             // leftover would mix the two kinds. The other layer stays an attention layer, so one
             // model may hold both.
             for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
                 f.erase_tensor(std::string("v.blk.1.") + n + ".weight");
             }
             f.add_tensor("v.blk.1.conv2d_in_proj.weight", NABLA_TYPE_F32, {32});
         },
         ""},
        {"both", [](projector_file & f) { f.add_tensor("v.blk.1.conv2d_in_proj.weight", NABLA_TYPE_F32, {32}); }, both},
        {"neither: no attention output", [](projector_file & f) { f.erase_tensor("v.blk.1.attn_out.weight"); }, both},
        {"neither: no key", [](projector_file & f) { f.erase_tensor("v.blk.1.attn_k.weight"); }, both},
        {"layer 0 named",
         [](projector_file & f) { f.add_tensor("v.blk.0.conv2d_in_proj.weight", NABLA_TYPE_F32, {32}); },
         "load_tensors: lfm3vl layer 0 is neither a complete conv nor a complete attention block\n"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        projector_file f = file_of("lfm3vl");
        c.change(f);
        EXPECT_EQ(load(f), c.message);
    }
}

// The first dimension is the width, which must equal n_embd, 32 here. The refused shapes {32, 4,
// 4} and {16, 32} hold 512 values just like {32, 16}, so the check has to look at the dimensions
// and not at the size.
TEST(VisionTensors, PositionTablesOfHunyuanTypes) {
    const struct {
        const char * what;
        std::function<void(projector_file &)> change;
        bool ok;
    } cases[] = {
        {"2-D f32 of width n_embd", [](projector_file &) {}, true},
        {"absent", [](projector_file & f) { f.erase_tensor("v.position_embd.weight"); }, false},
        {"f16",
         [](projector_file & f) {
             f.add_tensor("v.position_embd.weight", NABLA_TYPE_F16, {32, 16});
         },
         false},
        {"3-D",
         [](projector_file & f) {
             f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {32, 4, 4});
         },
         false},
        // one row is a matrix to the tensor library
        {"one row", [](projector_file & f) { f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {32}); }, true},
        {"width 16",
         [](projector_file & f) {
             f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {16, 32});
         },
         false},
    };
    for (const char * type : {"hunyuanvl", "hy_v4_flash"}) {
        // Both types apply the same rule but word the error with their own name. An absent table
        // gives this message too, not the usual one about a tensor that was not found.
        const std::string message = std::string(type) == "hunyuanvl"
                                        ? "load_tensors: HunyuanVL requires a 2D F32 v.position_embd.weight\n"
                                        : "load_tensors: hy_v4_flash requires a 2D F32 v.position_embd.weight\n";
        for (const auto & c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.what);
            projector_file f = file_of(type);
            c.change(f);
            EXPECT_EQ(load(f), c.ok ? "" : message);
        }
    }
}

// The head width is n_embd / n_head, and the f32 rope table must have that length. 1024 / 8 = 128
// fits a table of 128 but not one of 64. 1024 / 12 leaves a remainder, so the matching table of 85
// does not help. Zero heads must be refused before the division, and 64 heads on a width of 32
// would give a head width of 0. 96 / 1 = 96 is accepted: a multiple of 32 need not be a power of
// two.
TEST(VisionTensors, MagevlHeadLayout) {
    const std::string refused = "load_tensors: hparams do not match the tensor shapes\n";
    const struct {
        uint32_t n_embd;
        uint32_t n_head;
        int64_t rope_n;
        nabla_type rope_type;
        bool ok;
    } cases[] = {
        {1024, 8, 128, NABLA_TYPE_F32, true},  {1024, 12, 85, NABLA_TYPE_F32, false},
        {1024, 8, 64, NABLA_TYPE_F32, false},  {1024, 8, 128, NABLA_TYPE_F16, false},
        {1024, 64, 16, NABLA_TYPE_F32, false},   // head width 16 is not a multiple of 32
        {32, 0, 32, NABLA_TYPE_F32, false},    {32, 64, 0, NABLA_TYPE_F32, false},
        {96, 1, 96, NABLA_TYPE_F32, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::to_string(c.n_embd) + "/" + std::to_string(c.n_head));
        projector_file f = file_of("magevl");
        f.set_u32("clip.vision.embedding_length", c.n_embd);
        f.set_u32("clip.vision.attention.head_count", c.n_head);
        // A length of 0 means no replacement, so the file goes in with the rope table as the
        // fixture left it.
        if (c.rope_n > 0) {
            f.add_tensor("v.rope_freqs.weight", c.rope_type, {c.rope_n});
        }
        EXPECT_EQ(load(f), c.ok ? "" : refused);
    }
}

TEST(VisionTensors, Gemma4vClampInfoForEveryWeight) {
    projector_file f = file_of("gemma4v");
    f.add_tensor("v.blk.0.attn_q.input_max", NABLA_TYPE_F32, {1});
    f.add_tensor("v.blk.0.attn_q.output_min", NABLA_TYPE_F32, {1});
    const std::vector<uint8_t> & in_max = f.tensor_bytes("v.blk.0.attn_q.input_max");
    const std::vector<uint8_t> & out_min = f.tensor_bytes("v.blk.0.attn_q.output_min");
    float want_in_max = 0;
    float want_out_min = 0;
    // The expected values are read back from the file's own bytes, so the test does not depend on
    // what the fixture fills in; memcpy avoids any demand on their alignment.
    memcpy(&want_in_max, in_max.data(), sizeof(float));
    memcpy(&want_out_min, out_min.data(), sizeof(float));
    mtmd_models models;
    const mtmd_model & m = loaded(f, models);
    size_t n_weights = 0;
    for (const projector_tensor_desc & t : projector_fixture_type("gemma4v").tensors(dims())) {
        const std::string & n = t.name;
        if (n.size() > 7 && n.compare(n.size() - 7, 7, ".weight") == 0) {
            ++n_weights;
            EXPECT_EQ(m.clamp_info.count(n), 1u) << n;
        }
    }
    // Equal counts, after each weight was found above, mean that no other tensor, such as a bias
    // or a limit itself, got an entry.
    EXPECT_EQ(m.clamp_info.size(), n_weights);
    // A default-made record is the reference for "no limit". Only two fields of one weight may
    // differ from it, so a limit stored in the wrong field shows up below.
    const mtmd_clamp_info unbounded;
    for (const auto & kv : m.clamp_info) {
        SCOPED_TRACE(kv.first);
        const mtmd_clamp_info & c = kv.second;
        const bool clamped = kv.first == "v.blk.0.attn_q.weight";
        EXPECT_EQ(c.inp_max, clamped ? want_in_max : unbounded.inp_max);
        EXPECT_EQ(c.inp_min, unbounded.inp_min);
        EXPECT_EQ(c.out_max, unbounded.out_max);
        EXPECT_EQ(c.out_min, clamped ? want_out_min : unbounded.out_min);
    }
}

// The number of projector blocks follows the feature layer list, not the tensors in the file.
// Three entries ask for blocks 0 to 2 while the fixture brings two, so the load first misses the
// third block's img_pos and, once that is there, its query.
TEST(VisionTensors, Granite4VisionBlockPerFeatureLayer) {
    projector_file f = file_of("granite4_vision");
    f.set_arr_i32("clip.vision.feature_layer", {0, 1, 2});
    f.set_arr_i32("clip.vision.projector.spatial_offsets", {0, 1, 2});
    EXPECT_EQ(load(f), missing("v.proj_blk.2.img_pos"));
    f.copy_tensor("v.proj_blk.1.img_pos", "v.proj_blk.2.img_pos");
    EXPECT_EQ(load(f), missing("v.proj_blk.2.query"));
    for (const std::string & n : file_of("granite4_vision").tensor_names()) {
        // The prefix "v.proj_blk.1." is 13 characters long, so substr(13) leaves the part after
        // it: "v.proj_blk.1.query" is copied to "v.proj_blk.2.query". img_pos is skipped because
        // it was copied before.
        if (n.compare(0, 13, "v.proj_blk.1.") == 0 && n != "v.proj_blk.1.img_pos") {
            f.copy_tensor(n, "v.proj_blk.2." + n.substr(13));
        }
    }
    mtmd_models models;
    const mtmd_model & m = loaded(f, models);
    ASSERT_EQ(m.proj_blocks.size(), 3u);
    for (size_t g = 0; g < 3; ++g) {
        SCOPED_TRACE(g);
        const mtmd_proj_block & b = m.proj_blocks[g];
        // The index in the name shows that each record took the tensors of its own block and not
        // those of a neighbour.
        EXPECT_EQ(std::string(b.img_pos->name), "v.proj_blk." + std::to_string(g) + ".img_pos");
        ASSERT_EQ(b.layers.size(), 1u);
        EXPECT_EQ(std::string(b.layers[0].cross_norm_b->name),
                  "v.proj_blk." + std::to_string(g) + ".cross_attn_norm.bias");
        EXPECT_EQ(std::string(b.layers[0].ln_2_w->name), "v.proj_blk." + std::to_string(g) + ".ffn_norm.weight");
    }
}

TEST(VisionTensors, MinicpmMergerOnlyAtMergeFour) {
    std::vector<std::string> merger;
    for (const std::string & n : file_of("minicpmv4_6").tensor_names()) {
        if (n.compare(0, 13, "v.vit_merger.") == 0) {
            merger.push_back(n);
        }
    }
    // If the prefix matched nothing, no tensor would be erased below and the test would no longer
    // be about the merger.
    ASSERT_FALSE(merger.empty());
    projector_file f = file_of("minicpmv4_6");
    for (const std::string & n : merger) {
        f.erase_tensor(n);
    }
    EXPECT_EQ(load(f), missing("v.vit_merger.ln1.weight"));
    // The same file without merger tensors now loads, so the scale factor alone decides whether
    // they are required.
    f.set_u32("clip.vision.projector.scale_factor", 2);
    EXPECT_EQ(load(f), "");
}

TEST(VisionTensors, SubRecordsTakeTheirCounts) {
    {
        mtmd_models models;
        const mtmd_model & m = loaded(file_of("deepseekocr"), models);
        EXPECT_EQ(m.n_sam_layers, 2);
        ASSERT_EQ(m.sam_layers.size(), 2u);
        EXPECT_EQ(std::string(m.sam_layers[1].rel_pos_w->name), "v.sam.blk.1.attn.pos_w.weight");
        EXPECT_EQ(std::string(m.sam_layers[0].ff_down_b->name), "v.sam.blk.0.mlp.lin2.bias");
    }
    {
        projector_file f = file_of("deepseekocr2");
        // A count one higher than the fixture's two blocks makes the loader ask for index 2, so
        // the count comes from the metadata and not from the tensors found.
        f.set_u32("clip.vision.sam.block_count", 3);
        EXPECT_EQ(load(f), missing("v.sam.blk.2.attn.qkv.weight"));
    }
    {
        mtmd_models models;
        const mtmd_model & m = loaded(file_of("inkling"), models);
        ASSERT_EQ(m.hmlp_levels.size(), 2u);
        EXPECT_EQ(std::string(m.hmlp_levels[0].norm_w->name), "v.hmlp.0.norm.weight");
        // The last level has no norm, which is fine as long as it is the last one; the case with
        // the huge count below depends on this.
        EXPECT_EQ(m.hmlp_levels[1].norm_w, nullptr);
        // For this type the block count is the number of hmlp levels, so the ordinary layer list
        // stays empty.
        EXPECT_EQ(m.layers.size(), 0u);
    }
    {
        // a level count beyond the file fails at its first missing level
        projector_file f = file_of("inkling");
        // With this count level 1 is no longer the last, so its norm becomes required and is the
        // first tensor missed. The load must stop there with the usual error; making room for two
        // billion levels beforehand could fail with an exception that load() does not catch.
        f.set_u32("clip.vision.block_count", 2000000000u);
        EXPECT_EQ(load(f), missing("v.hmlp.1.norm.weight"));
    }
}

}   // namespace
