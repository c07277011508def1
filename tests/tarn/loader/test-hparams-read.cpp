// Reading the hyper-parameters from a model file: the fixed order with the architecture hook,
// the defaults it sets, the derived values and rope type, the invariant checks and the
// sliding-window layers.
#include "loader/tarn-hparams.h"

#include "nabf-writer.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "loader/tarn-model-loader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tarn_test;

namespace {

// The model-level values the reader fills, as a model object will hold them.
struct stand_in_model {
    tarn_arch arch = LLM_ARCH_UNKNOWN;
    // Stays 0 unless the architecture hook sets it, and the description then shows the size as
    // "?B".
    uint32_t type = 0;
    std::string name = "n/a";
    std::unique_ptr<tarn_hparams> hparams = std::make_unique<tarn_hparams>();
    std::unordered_map<std::string, std::string> nabf_kv;
    std::unordered_map<std::string, std::vector<std::string>> nabf_kv_arr;
    std::vector<std::string> cls_labels;
    std::vector<std::string> decision_labels;
    uint64_t n_bytes = 0;
    std::string desc;
    int32_t ftype = 0;
    // Counted even when no hook is set, so a test can tell whether loading got as far as the hook.
    int hook_calls = 0;
    // The model is passed in as an argument, so a hook need not capture it and stays usable after
    // the model has been moved.
    std::function<void(stand_in_model &, tarn_model_loader &)> hook;

    // The result refers to this object's members and its callback keeps the this pointer, so the
    // model has to stay in place until loading is done.
    tarn_hparams_target target() {
        return {arch,
                *hparams,
                name,
                type,
                nabf_kv,
                nabf_kv_arr,
                cls_labels,
                decision_labels,
                n_bytes,
                desc,
                ftype,
                [this](tarn_model_loader & ml) {
                    hook_calls++;
                    if (hook) {
                        hook(*this, ml);
                    }
                }};
    }
};

// The tests fill this by position: {"tarn", 2, false} is a two-layer file without a head count,
// and the fields left out keep their defaults.
struct file_spec {
    const char * arch = "tarn";
    int64_t n_layer = 2;   // -1: no block count
    bool head_count = true;
    bool context_length = true;
};

nabf_writer make_writer(const file_spec & f) {
    nabf_writer w;
    // The keys carry the architecture name as a prefix, so a case that switches the architecture
    // has to write its own keys under the new name too.
    const std::string arch = f.arch;
    w.add_str("general.architecture", arch);
    if (f.context_length) {
        w.add_u32(arch + ".context_length", 4096);
    }
    // With 32 heads the width of 4096 gives 4096 / 32 = 128 per head, the head size and rotary
    // dimension that the tests expect by default.
    w.add_u32(arch + ".embedding_length", 4096);
    // 0 is still written, so that a block count of zero can be told apart from a missing one.
    if (f.n_layer >= 0) {
        w.add_u32(arch + ".block_count", (uint32_t) f.n_layer);
    }
    if (f.head_count) {
        w.add_u32(arch + ".attention.head_count", 32);
    }
    return w;
}

struct read_result {
    std::string error;   // empty: loaded
    stand_in_model model;
};

// Writes the file (base keys, then the case's own), opens it and reads the hyper-parameters.
read_result read_model(const file_spec & f, const std::function<void(nabf_writer &)> & add = nullptr,
                       const std::function<void(stand_in_model &)> & prepare = nullptr) {
    model_dir dir;
    nabf_writer w = make_writer(f);
    if (add) {
        add(w);
    }
    const std::string path = dir.write(w, "m.nabf");
    read_result r;
    // Keeps the messages logged while opening and loading out of the test output.
    tarn_log_capture quiet;
    auto ml = open_model(path);
    // The architecture comes from the file and must be set before loading starts, since the target
    // hands it to the reader.
    r.model.arch = ml->get_arch();
    if (prepare) {
        // Runs after the file is open and before anything is read, which is the moment to install
        // a hook or set vocab_only.
        prepare(r.model);
    }
    try {
        // Errors from this call alone become part of the result. A failure to write or open the
        // file escapes and fails the test, so it cannot pass for an expected load error.
        tarn_load_hparams(r.model.target(), *ml);
    } catch (const std::runtime_error & e) {
        r.error = e.what();
    }
    return r;
}

}   // namespace

TEST(HparamsRead, ScalarHeadCountFillsEveryLayer) {
    auto r = read_model({"tarn", 40});
    ASSERT_EQ(r.error, "");
    const tarn_hparams & hp = *r.model.hparams;
    EXPECT_EQ(hp.n_layer_all, 40u);
    for (uint32_t il = 0; il < 40; il++) {
        EXPECT_EQ(hp.n_head(il), 32u);
        // No separate key is written for the key/value heads, so they take over the head count.
        EXPECT_EQ(hp.n_head_kv(il), 32u);
    }
    // The arrays are longer than the model. A scalar fills the entries of existing layers, and the
    // first one beyond them stays 0.
    EXPECT_EQ(hp.n_head_arr[40], 0u);
    EXPECT_EQ(hp.n_embd_head_k_full, 128u);
    EXPECT_EQ(hp.n_embd_head_v_full, 128u);
    EXPECT_EQ(hp.n_rot_full, 128u);
    // Without keys of their own, the sliding-window sizes take over the full-attention values.
    EXPECT_EQ(hp.n_embd_head_k_swa, 128u);
    EXPECT_EQ(hp.n_rot_swa, 128u);
    EXPECT_EQ(hp.n_ctx_train, 4096u);
    // Falls back to the training context length when the file names no original length.
    EXPECT_EQ(hp.n_ctx_orig_yarn, 4096u);
    EXPECT_FLOAT_EQ(hp.freq_base_train, 10000.0f);
    EXPECT_FLOAT_EQ(hp.freq_scale_train, 1.0f);
    EXPECT_EQ(hp.rope_scaling_type_train, TARN_ROPE_SCALING_TYPE_LINEAR);
    // -1 stands for a pooling type that the file does not give.
    EXPECT_EQ(hp.pooling_type, -1);
    EXPECT_EQ(hp.cls_pooling_type, -1);
    EXPECT_EQ(hp.rope_type, TARN_ROPE_TYPE_NORM);
    EXPECT_EQ(hp.rope_layers[39], 1u);
    EXPECT_EQ(hp.deepstack_mapping_arr[0], -1);
    // Each layer starts out as its own source, so entry 7 holds 7.
    EXPECT_EQ(hp.kv_source_arr[7], 7u);
    EXPECT_EQ(hp.recurrent_layer_arr[0], 0u);
}

// Each case writes its keys into a two-layer "tarn" file (unless it says otherwise) and checks
// the error or the values read.
TEST(HparamsRead, CaseTable) {
    using writer_fn = std::function<void(nabf_writer &)>;
    using check_fn = std::function<void(const tarn_hparams &)>;
    // One row of the table. Rows that expect an error leave the check null, because the values are
    // incomplete after a failed load.
    struct hp_case {
        const char * what;
        file_spec file;
        writer_fn add;
        std::string error;   // empty: loads
        check_fn check;
    };
    const file_spec tarn2;
    const std::vector<hp_case> cases = {
        {"scaling type none", tarn2, [](nabf_writer & w) { w.add_str("tarn.rope.scaling.type", "none"); }, "",
         [](const tarn_hparams & hp) { EXPECT_EQ(hp.rope_scaling_type_train, TARN_ROPE_SCALING_TYPE_NONE); }},
        {"scaling type yarn", tarn2, [](nabf_writer & w) { w.add_str("tarn.rope.scaling.type", "yarn"); }, "",
         [](const tarn_hparams & hp) { EXPECT_EQ(hp.rope_scaling_type_train, TARN_ROPE_SCALING_TYPE_YARN); }},
        {"scaling type NONE", tarn2, [](nabf_writer & w) { w.add_str("tarn.rope.scaling.type", "NONE"); },
         "hparams.rope_scaling_type_train != TARN_ROPE_SCALING_TYPE_UNSPECIFIED", nullptr},
        {"scaling factor", tarn2, [](nabf_writer & w) { w.add_f32("tarn.rope.scaling.factor", 4.0f); }, "",
         [](const tarn_hparams & hp) { EXPECT_FLOAT_EQ(hp.freq_scale_train, 0.25f); }},
        {"linear scale without a factor", tarn2, [](nabf_writer & w) { w.add_f32("tarn.rope.scale_linear", 2.0f); }, "",
         [](const tarn_hparams & hp) { EXPECT_FLOAT_EQ(hp.freq_scale_train, 0.5f); }},
        {"linear scale beside a factor", tarn2,
         [](nabf_writer & w) {
             // The factor wins when both keys are present: the scale is 1 / 4 = 0.25, not the 0.5
             // that the linear key would give.
             w.add_f32("tarn.rope.scaling.factor", 4.0f);
             w.add_f32("tarn.rope.scale_linear", 2.0f);
         },
         "", [](const tarn_hparams & hp) { EXPECT_FLOAT_EQ(hp.freq_scale_train, 0.25f); }},
        {"factor 0", tarn2, [](nabf_writer & w) { w.add_f32("tarn.rope.scaling.factor", 0.0f); }, "",
         [](const tarn_hparams & hp) { EXPECT_FLOAT_EQ(hp.freq_scale_train, 1.0f); }},
        {"rope values", tarn2,
         [](nabf_writer & w) {
             // Each value differs from what an absent key would give, so a key that was not read
             // shows up.
             w.add_f32("tarn.rope.freq_base", 5e5f);
             w.add_u32("tarn.rope.scaling.original_context_length", 8192);
             w.add_bool("tarn.rope.scaling.finetuned", true);
             w.add_f32("tarn.rope.scaling.attn_factor", 0.5f);
             w.add_f32("tarn.rope.scaling.alpha", 3.0f);
         },
         "",
         [](const tarn_hparams & hp) {
             EXPECT_FLOAT_EQ(hp.freq_base_train, 5e5f);
             EXPECT_EQ(hp.n_ctx_orig_yarn, 8192u);
             EXPECT_TRUE(hp.rope_finetuned);
             EXPECT_FLOAT_EQ(hp.rope_attn_factor, 0.5f);
             EXPECT_FLOAT_EQ(hp.rope_scaling_alpha, 3.0f);
         }},
        {"0 layers",
         {"tarn", 0},
         nullptr,
         "hparams.n_layer_all > 0 && hparams.n_layer_all <= TARN_MAX_LAYERS",
         nullptr},
        {"512 layers", {"tarn", 512}, nullptr, "", [](const tarn_hparams & hp) { EXPECT_EQ(hp.n_head(511), 32u); }},
        {"513 layers",
         {"tarn", 513},
         nullptr,
         "hparams.n_layer_all > 0 && hparams.n_layer_all <= TARN_MAX_LAYERS",
         nullptr},
        {"no block count", {"tarn", -1}, nullptr, "key not found in model: tarn.block_count", nullptr},
        {"no context length",
         {"tarn", 2, true, false},
         nullptr,
         "key not found in model: tarn.context_length",
         nullptr},
        {"next-n layers beyond the layers", tarn2, [](nabf_writer & w) { w.add_u32("tarn.nextn_predict_layers", 3); },
         "hparams.n_layer_nextn <= hparams.n_layer_all", nullptr},
        {"experts none used", tarn2, [](nabf_writer & w) { w.add_u32("tarn.expert_count", 8); },
         "n_expert_used_max > 0", nullptr},
        {"experts used without experts", tarn2, [](nabf_writer & w) { w.add_u32("tarn.expert_used_count", 2); },
         "n_expert_used_max <= hparams.n_expert", nullptr},
        {"too many experts", tarn2,
         [](nabf_writer & w) {
             // The number of used experts is valid here, so the upper limit on experts is the
             // check that fails.
             w.add_u32("tarn.expert_count", 2000);
             w.add_u32("tarn.expert_used_count", 2);
         },
         "hparams.n_expert <= TARN_MAX_EXPERTS", nullptr},
        {"groups without experts", tarn2, [](nabf_writer & w) { w.add_u32("tarn.expert_group_count", 2); },
         "hparams.n_expert_groups == 0", nullptr},
        {"every group used", tarn2,
         [](nabf_writer & w) {
             // Eight of eight groups are used. The count must be strictly smaller than the number
             // of groups, so equality is refused.
             w.add_u32("tarn.expert_count", 64);
             w.add_u32("tarn.expert_used_count", 8);
             w.add_u32("tarn.expert_group_count", 8);
             w.add_u32("tarn.expert_group_used_count", 8);
         },
         "hparams.n_group_used < hparams.n_expert_groups", nullptr},
        {"no group used", tarn2,
         [](nabf_writer & w) {
             // The used-group count is left out and so counts as 0, which is refused once groups
             // exist.
             w.add_u32("tarn.expert_count", 64);
             w.add_u32("tarn.expert_used_count", 8);
             w.add_u32("tarn.expert_group_count", 8);
         },
         "hparams.n_group_used > 0", nullptr},
        {"groups that do not divide", tarn2,
         [](nabf_writer & w) {
             // 64 experts in 6 groups leave a remainder of 4. The other group values are valid, so
             // the division is what fails.
             w.add_u32("tarn.expert_count", 64);
             w.add_u32("tarn.expert_used_count", 8);
             w.add_u32("tarn.expert_group_count", 6);
             w.add_u32("tarn.expert_group_used_count", 2);
         },
         "hparams.n_expert % hparams.n_expert_groups == 0", nullptr},
        {"as many groups as experts", tarn2,
         [](nabf_writer & w) {
             // Four groups of one expert each divide evenly but are still refused. The used-group
             // count is missing as well, so the reported error also shows that this check comes
             // before the one on used groups.
             w.add_u32("tarn.expert_count", 4);
             w.add_u32("tarn.expert_used_count", 2);
             w.add_u32("tarn.expert_group_count", 4);
         },
         "hparams.n_expert_groups < hparams.n_expert", nullptr},
        {"four of eight groups used", tarn2,
         [](nabf_writer & w) {
             w.add_u32("tarn.expert_count", 64);
             // An array gives one value per layer, where a scalar would apply to both. Layer 1
             // uses 6, and the maximum over the layers is 8.
             w.add_arr("tarn.expert_used_count", std::vector<uint32_t>{8, 6});
             w.add_u32("tarn.expert_group_count", 8);
             w.add_u32("tarn.expert_group_used_count", 4);
         },
         "",
         [](const tarn_hparams & hp) {
             EXPECT_EQ(hp.n_expert_used(1), 6u);
             EXPECT_EQ(hp.n_expert_used_max(), 8u);
         }},
        {"hunyuan-dense with one expert",
         {"hunyuan-dense", 2},
         [](nabf_writer & w) {
             // A single expert is treated as no mixture for this architecture: both counts are
             // reset to 0 and the load succeeds.
             w.add_u32("hunyuan-dense.expert_count", 1);
             w.add_u32("hunyuan-dense.expert_used_count", 1);
         },
         "",
         [](const tarn_hparams & hp) {
             EXPECT_EQ(hp.n_expert, 0u);
             EXPECT_EQ(hp.n_expert_used_max(), 0u);
             EXPECT_EQ(hp.rope_type, TARN_ROPE_TYPE_NEOX);
         }},
        {"no attention heads",
         {"tarn", 2, false},
         [](nabf_writer & w) {
             // Without attention heads the full-attention sizes are 0 and the two values of 99 are
             // ignored. The sliding-window key is still read, so 7 survives, while the value size
             // without such a key takes over the 0.
             w.add_u32("tarn.attention.key_length", 99);
             w.add_u32("tarn.rope.dimension_count", 99);
             w.add_u32("tarn.attention.key_length_swa", 7);
         },
         "",
         [](const tarn_hparams & hp) {
             EXPECT_EQ(hp.n_embd_head_k_full, 0u);
             EXPECT_EQ(hp.n_embd_head_v_full, 0u);
             EXPECT_EQ(hp.n_rot_full, 0u);
             EXPECT_EQ(hp.n_embd_head_k_swa, 7u);
             EXPECT_EQ(hp.n_embd_head_v_swa, 0u);
         }},
        {"head sizes from keys", tarn2,
         [](nabf_writer & w) {
             // The rotary dimension has to equal the key size for this architecture, so both are
             // 64. The sliding-window value may differ and is set to 32, while the value head size
             // of 48 carries over to the sliding window.
             w.add_u32("tarn.attention.key_length", 64);
             w.add_u32("tarn.attention.value_length", 48);
             w.add_u32("tarn.rope.dimension_count", 64);
             w.add_u32("tarn.rope.dimension_count_swa", 32);
         },
         "",
         [](const tarn_hparams & hp) {
             EXPECT_EQ(hp.n_embd_head_k_full, 64u);
             EXPECT_EQ(hp.n_embd_head_v_full, 48u);
             EXPECT_EQ(hp.n_embd_head_v_swa, 48u);
             EXPECT_EQ(hp.n_rot_swa, 32u);
         }},
        {"wrong rotary dimensions for tarn", tarn2, [](nabf_writer & w) { w.add_u32("tarn.rope.dimension_count", 64); },
         "invalid n_rot: 64, expected 128", nullptr},
        {"other rotary dimensions for qwen2",
         {"qwen2", 2},
         [](nabf_writer & w) { w.add_u32("qwen2.rope.dimension_count", 64); },
         "",
         [](const tarn_hparams & hp) { EXPECT_EQ(hp.n_rot_full, 64u); }},
        {"section order without M-RoPE", tarn2, [](nabf_writer & w) { w.add_str("tarn.rope.section_order", "zyxt"); },
         "rope section order zyxt requires M-RoPE", nullptr},
        {"section order with M-RoPE",
         {"qwen3vl", 2},
         [](nabf_writer & w) { w.add_str("qwen3vl.rope.section_order", "zyxt"); },
         "",
         [](const tarn_hparams & hp) {
             // The order is stored as a number and accepted here because this architecture uses a
             // multi-section rope type.
             EXPECT_EQ(hp.rope_section_order, 1u);
             EXPECT_EQ(hp.rope_type, TARN_ROPE_TYPE_IMROPE);
         }},
        {"unknown section order", tarn2, [](nabf_writer & w) { w.add_str("tarn.rope.section_order", "abc"); },
         "unknown rope section order: abc", nullptr},
        {"classifier activation", tarn2, [](nabf_writer & w) { w.add_str("tarn.classifier.activation", "silu"); }, "",
         [](const tarn_hparams & hp) { EXPECT_EQ(hp.cls_act_type, NABLA_UNARY_OP_SILU); }},
        {"unknown classifier activation", tarn2,
         [](nabf_writer & w) { w.add_str("tarn.classifier.activation", "relu"); },
         "it != LLM_CLS_ACT_TYPES_FROM_STRING.end() && \"unsupported classifier activation\"", nullptr},
        {"generic flags and widths", tarn2,
         [](nabf_writer & w) {
             w.add_u32("tarn.pooling_type", 1);
             w.add_u32("tarn.classifier.pooling_type", 2);
             w.add_bool("tarn.attention.causal", false);
             w.add_u32("tarn.embedding_length_out", 10);
             w.add_bool("tarn.classifier_free_guidance", true);
             w.add_arr("tarn.feed_forward_length", std::vector<uint32_t>{100, 200});
             // Signed integers are accepted for an unsigned field. With 32 heads and 4 key/value
             // heads, layer 1 has 32 / 4 = 8 heads per group.
             w.add_arr("tarn.attention.head_count_kv", std::vector<int32_t>{8, 4});
         },
         "",
         [](const tarn_hparams & hp) {
             EXPECT_EQ(hp.pooling_type, 1);
             EXPECT_EQ(hp.cls_pooling_type, 2);
             EXPECT_FALSE(hp.causal_attn);
             EXPECT_EQ(hp.n_embd_out(), 10u);
             EXPECT_TRUE(hp.classifier_free_guidance);
             EXPECT_EQ(hp.n_ff(1), 200u);
             EXPECT_EQ(hp.n_head_kv(0), 8u);
             EXPECT_EQ(hp.n_head_kv(1), 4u);
             EXPECT_EQ(hp.n_gqa(1), 8u);
         }},
        {"head count array of the wrong length", tarn2,
         [](nabf_writer & w) {
             // Three entries for a two-layer model: the length must match the layer count, so the
             // array is neither cut nor padded.
             w.add_arr("tarn.attention.head_count_kv", std::vector<uint32_t>{1, 2, 3});
         },
         "key tarn.attention.head_count_kv has wrong array length; expected 2, got 3", nullptr},
        {"vocoder widths",
         {"wavtokenizer-dec", 2, false},
         [](nabf_writer & w) {
             w.add_u32("wavtokenizer-dec.features_length", 512);
             w.add_u32("wavtokenizer-dec.posnet.embedding_length", 768);
             w.add_u32("wavtokenizer-dec.posnet.block_count", 2);
             w.add_u32("wavtokenizer-dec.convnext.embedding_length", 768);
             w.add_u32("wavtokenizer-dec.convnext.block_count", 1);
         },
         "",
         [](const tarn_hparams & hp) {
             // The feature length becomes the input width, while the general embedding length of
             // 4096 is kept as the output width.
             EXPECT_EQ(hp.n_embd, 512u);
             EXPECT_EQ(hp.n_embd_out(), 4096u);
             EXPECT_EQ(hp.posnet.n_embd, 768u);
             EXPECT_EQ(hp.convnext.n_layer, 1u);
             EXPECT_EQ(hp.rope_type, TARN_ROPE_TYPE_NONE);
         }},
        {"vocoder with too many position layers",
         {"wavtokenizer-dec", 2, false},
         [](nabf_writer & w) {
             w.add_u32("wavtokenizer-dec.features_length", 512);
             w.add_u32("wavtokenizer-dec.posnet.embedding_length", 768);
             // Three such layers exceed the block count of 2, while the remaining vocoder keys are
             // present and valid.
             w.add_u32("wavtokenizer-dec.posnet.block_count", 3);
             w.add_u32("wavtokenizer-dec.convnext.embedding_length", 768);
             w.add_u32("wavtokenizer-dec.convnext.block_count", 1);
         },
         "hparams.posnet.n_layer <= hparams.n_layer_all",
         nullptr},
        {"vocoder without its keys",
         {"wavtokenizer-dec", 2, false},
         [](nabf_writer & w) { w.add_u32("wavtokenizer-dec.features_length", 512); },
         "key not found in model: wavtokenizer-dec.posnet.embedding_length",
         nullptr},
        {"recurrent architecture",
         {"mamba", 3, false},
         nullptr,
         "",
         [](const tarn_hparams & hp) {
             EXPECT_TRUE(hp.is_recr(0));
             EXPECT_TRUE(hp.is_recr(2));
             // The file has three layers, yet entry 3 is set too: the recurrent flag is written
             // past the layers in use, unlike the head counts.
             EXPECT_EQ(hp.recurrent_layer_arr[3], 1u);
             EXPECT_EQ(hp.rope_type, TARN_ROPE_TYPE_NONE);
         }},
    };
    for (const auto & c : cases) {
        auto r = read_model(c.file, c.add);
        EXPECT_EQ(r.error, c.error) << c.what;
        // The values are looked at when the load succeeded and was meant to, so an unexpected
        // error gives one clear failure instead of many.
        if (r.error.empty() && c.error.empty() && c.check) {
            SCOPED_TRACE(c.what);
            c.check(*r.model.hparams);
        }
    }
}

TEST(HparamsRead, MetadataTablesAndModelValues) {
    auto r = read_model({}, [](nabf_writer & w) {
        w.add_str("general.name", "tiny");
        w.add_arr("tokenizer.tts_dict.words", std::vector<std::string>{"a", "b"});
        // An integer array is left out of the string-array table even under the dictionary prefix,
        // as is the string array under another prefix below. That leaves the words as the single
        // entry.
        w.add_arr("tokenizer.tts_dict.ids", std::vector<int32_t>{1});
        w.add_arr("tokenizer.other", std::vector<std::string>{"c"});
        w.add_arr("tarn.classifier.output_labels", std::vector<std::string>{"x", "y", "z"});
        w.add_arr("tarn.decision.labels", std::vector<std::string>{"yes"});
        w.add_tensor("t", NABLA_TYPE_F32, {8});
    });
    ASSERT_EQ(r.error, "");
    const stand_in_model & m = r.model;
    EXPECT_EQ(m.name, "tiny");
    EXPECT_EQ(m.nabf_kv.at("general.name"), "tiny");
    // Scalars are kept as text whatever their type in the file, while arrays do not appear in this
    // table.
    EXPECT_EQ(m.nabf_kv.at("tarn.context_length"), "4096");
    EXPECT_EQ(m.nabf_kv.count("tokenizer.other"), 0u);
    EXPECT_EQ(m.nabf_kv_arr.size(), 1u);
    EXPECT_EQ(m.nabf_kv_arr.at("tokenizer.tts_dict.words"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.cls_labels, (std::vector<std::string>{"x", "y", "z"}));
    // The number of classifier outputs follows from the number of labels, here three.
    EXPECT_EQ(m.hparams->n_cls_out, 3u);
    EXPECT_EQ(m.decision_labels, (std::vector<std::string>{"yes"}));
    // Eight 32-bit floats take 8 * 4 = 32 bytes.
    EXPECT_EQ(m.n_bytes, 32u);
    // The file states no file type, so it is worked out from the tensors. The bit 0x400 marks
    // that, and the description shows it as "(guessed)".
    EXPECT_EQ(m.ftype, 0x400);
    EXPECT_EQ(m.desc, "tarn ?B (guessed) all F32");
    EXPECT_EQ(m.hook_calls, 1);
}

TEST(HparamsRead, ArchitectureHookRunsOnceInTheMiddle) {
    // The expectations inside the hook count for nothing if the hook does not run, so this flag
    // records that its end was reached.
    bool checked = false;
    auto r = read_model(
        {}, [](nabf_writer & w) { w.add_u32("tarn.attention.sliding_window", 128); },
        [&](stand_in_model & m) {
            m.hook = [&](stand_in_model & self, tarn_model_loader & ml) {
                // the generic values are read, the derived ones not yet
                EXPECT_EQ(self.hparams->n_rot_swa, 128u);
                // After a full load this architecture has the NORM type, so finding NONE here
                // shows that the rope type is set after the hook.
                EXPECT_EQ(self.hparams->rope_type, TARN_ROPE_TYPE_NONE);
                EXPECT_TRUE(self.desc.empty());
                ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, self.hparams->n_swa);
                // A bias above 0 set here must lead to use_alibi being true after loading, so that
                // flag is derived once the hook has returned.
                self.hparams->f_max_alibi_bias = 8.0f;
                // The description is built after the hook as well, and this type is what turns its
                // "?B" into "1B".
                self.type = 36;
                checked = true;
            };
        });
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(checked);
    EXPECT_EQ(r.model.hook_calls, 1);
    EXPECT_EQ(r.model.hparams->n_swa, 128u);
    EXPECT_TRUE(r.model.hparams->use_alibi);
    EXPECT_EQ(r.model.desc, "tarn 1B (guessed) all F32");
}

TEST(HparamsRead, VocabularyOnlyAndClipStopAfterTheName) {
    auto vocab_only = read_model(
        {"tarn", 2, true, false}, [](nabf_writer & w) { w.add_str("general.name", "v"); },
        [](stand_in_model & m) { m.hparams->vocab_only = true; });
    EXPECT_EQ(vocab_only.error, "");
    EXPECT_EQ(vocab_only.model.name, "v");
    EXPECT_EQ(vocab_only.model.hparams->n_embd, 0u);
    EXPECT_EQ(vocab_only.model.hook_calls, 0);
    // The metadata table is filled before the early stop, so it is available for such loads too.
    EXPECT_FALSE(vocab_only.model.nabf_kv.empty());

    // This architecture stops early by itself, without the flag, so the missing block count is no
    // error.
    auto clip = read_model({"clip", -1, false, false});
    EXPECT_EQ(clip.error, "");
    EXPECT_EQ(clip.model.hparams->n_layer_all, 0u);
    EXPECT_EQ(clip.model.hook_calls, 0);
}

TEST(HparamsRead, SlidingWindowLayers) {
    struct {
        const char * what;
        std::function<void(nabf_writer &)> add;
        // One entry per layer of the eight-layer file: 1 marks a sliding-window layer, 0 a layer
        // with full attention.
        std::vector<uint32_t> expected;
    } cases[] = {
        {"boolean array",
         [](nabf_writer & w) {
             // Six entries for eight layers are accepted, and the layers without an entry stay 0.
             w.add_arr("tarn.attention.sliding_window_pattern",
                       std::vector<bool>{true, false, true, true, false, true});
         },
         {1, 0, 1, 1, 0, 1, 0, 0}},
        {"signed array",
         [](nabf_writer & w) {
             w.add_arr("tarn.attention.sliding_window_pattern", std::vector<int32_t>{0, 1});
         },
         {0, 1, 0, 0, 0, 0, 0, 0}},
        {"scalar pattern",
         [](nabf_writer & w) { w.add_u32("tarn.attention.sliding_window_pattern", 4); },
         {0, 1, 1, 1, 0, 1, 1, 1}},
        {"default pattern", nullptr, {0, 1, 0, 1, 0, 1, 0, 1}},
    };
    for (const auto & c : cases) {
        auto r = read_model({"tarn", 8}, c.add, [](stand_in_model & m) {
            m.hook = [](stand_in_model & self, tarn_model_loader & ml) {
                // The 2 is the period used when the file has no pattern, and with true the first
                // layer of each period has full attention. A scalar replaces the period: 4 gives
                // 0, 1, 1, 1 and repeats. An array replaces the rule altogether.
                tarn_load_swa_layers(*self.hparams, ml, 2, true);
            };
        });
        ASSERT_EQ(r.error, "") << c.what;
        EXPECT_EQ(std::vector<uint32_t>(r.model.hparams->swa_layers.begin(), r.model.hparams->swa_layers.begin() + 8),
                  c.expected)
            << c.what;
    }
    auto too_long = read_model(
        {"tarn", 2},
        [](nabf_writer & w) { w.add_arr("tarn.attention.sliding_window_pattern", std::vector<uint32_t>(513, 1)); },
        [](stand_in_model & m) {
            m.hook = [](stand_in_model & self, tarn_model_loader & ml) {
                tarn_load_swa_layers(*self.hparams, ml, 0, false);
            };
        });
    // The array is measured against the capacity of 512 and not against the two layers of this
    // file. The error is thrown inside the hook and comes out of the load unchanged.
    EXPECT_EQ(too_long.error, "array length 513 for key tarn.attention.sliding_window_pattern exceeds max 512");
}

TEST(HparamsRead, LoadStatsCopiesTheTotals) {
    model_dir dir;
    nabf_writer w = make_writer({});
    // 64 * 2 gives 128 elements, and at two bytes each they take 256 bytes.
    w.add_tensor("a", NABLA_TYPE_F16, {64, 2});
    tarn_log_capture quiet;
    auto ml = open_model(dir.write(w, "m.nabf"));
    uint64_t n_elements = 0, n_bytes = 0;
    // The totals come from the opened loader, so no hyper-parameters have to be read first.
    tarn_load_stats(*ml, n_elements, n_bytes);
    EXPECT_EQ(n_elements, 128u);
    EXPECT_EQ(n_bytes, 256u);
}
