// Loading projector files: the header, every hyper-parameter of each modality, the tensors on a
// host and a non-host buffer type with progress and cancellation, the refusals of bad files, the
// small readers, and damaged files.
#include "loader/mtmd-load-tensors.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"

#include "fake-accel.h"
#include "mtmd-log-lines.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

projector_dims vision_dims() {
    projector_dims d;
    d.n_embd = 32;
    d.n_ff = 64;
    d.n_head = 4;
    d.n_layer = 2;
    d.projection_dim = 48;
    d.image_size = 32;
    d.patch_size = 8;
    return d;
}

projector_dims audio_dims() {
    projector_dims d;
    d.n_embd = 24;
    d.n_ff = 40;
    d.n_head = 3;
    d.n_layer = 3;
    d.projection_dim = 16;
    d.eps = 1e-6f;
    d.n_mel_bins = 20;
    return d;
}

// A file with a gemma3 vision model and a qwen2a audio model.
projector_file two_model_file() {
    projector_file f(7);
    f.set_str("general.name", "tiny projector");
    f.set_str("general.description", "two encoders");
    f.add_model(projector_fixture_type("gemma3"), vision_dims());
    f.add_model(projector_fixture_type("qwen2a"), audio_dims());
    return f;
}

// The hyper-parameters' defaults, field by field, as the file format documents them.
struct hparam_field {
    const char * name;
    double (*get)(const mtmd_hparams &);
    double def;
};
const std::vector<hparam_field> k_scalar_fields = {
    {"image_size", [](const mtmd_hparams & h) { return (double) h.image_size; }, 0},
    {"patch_size", [](const mtmd_hparams & h) { return (double) h.patch_size; }, 0},
    {"n_embd", [](const mtmd_hparams & h) { return (double) h.n_embd; }, 0},
    {"n_ff", [](const mtmd_hparams & h) { return (double) h.n_ff; }, 0},
    {"projection_dim", [](const mtmd_hparams & h) { return (double) h.projection_dim; }, 0},
    {"n_head", [](const mtmd_hparams & h) { return (double) h.n_head; }, 0},
    {"n_head_kv", [](const mtmd_hparams & h) { return (double) h.n_head_kv; }, 0},
    {"head_dim", [](const mtmd_hparams & h) { return (double) h.head_dim; }, 0},
    {"n_layer", [](const mtmd_hparams & h) { return (double) h.n_layer; }, 0},
    {"n_merge", [](const mtmd_hparams & h) { return (double) h.n_merge; }, 1},
    {"image_longest_edge", [](const mtmd_hparams & h) { return (double) h.image_longest_edge; }, 0},
    {"image_min_pixels", [](const mtmd_hparams & h) { return (double) h.image_min_pixels; }, -1},
    {"image_max_pixels", [](const mtmd_hparams & h) { return (double) h.image_max_pixels; }, -1},
    {"image_resize_algo", [](const mtmd_hparams & h) { return (double) h.image_resize_algo; }, 1},
    {"image_resize_pad", [](const mtmd_hparams & h) { return (double) h.image_resize_pad; }, 1},
    {"smart_resize_round_half_even", [](const mtmd_hparams & h) { return (double) h.smart_resize_round_half_even; }, 0},
    {"image_limit_longest_edge", [](const mtmd_hparams & h) { return (double) h.image_limit_longest_edge; }, 0},
    {"preproc_min_tiles", [](const mtmd_hparams & h) { return (double) h.preproc_min_tiles; }, 0},
    {"preproc_max_tiles", [](const mtmd_hparams & h) { return (double) h.preproc_max_tiles; }, 0},
    {"max_slice_nums", [](const mtmd_hparams & h) { return (double) h.max_slice_nums; }, 9},
    {"preproc_tile_size", [](const mtmd_hparams & h) { return (double) h.preproc_tile_size; }, 0},
    {"preproc_max_pixels_tolerance", [](const mtmd_hparams & h) { return (double) h.preproc_max_pixels_tolerance; },
     1.0},
    {"slice_resize_algo", [](const mtmd_hparams & h) { return (double) h.slice_resize_algo; }, 1},
    {"overview_resize_algo", [](const mtmd_hparams & h) { return (double) h.overview_resize_algo; }, 1},
    {"slice_resize_pad", [](const mtmd_hparams & h) { return (double) h.slice_resize_pad; }, 1},
    {"overview_resize_pad", [](const mtmd_hparams & h) { return (double) h.overview_resize_pad; }, 0},
    {"warmup_image_size", [](const mtmd_hparams & h) { return (double) h.warmup_image_size; }, 0},
    {"warmup_audio_size", [](const mtmd_hparams & h) { return (double) h.warmup_audio_size; }, 3000},
    {"ffn_op", [](const mtmd_hparams & h) { return (double) h.ffn_op; }, 0},
    {"mm_patch_merge_type", [](const mtmd_hparams & h) { return (double) h.mm_patch_merge_type; }, 0},
    {"eps", [](const mtmd_hparams & h) { return (double) h.eps; }, 1e-6},
    {"rope_theta", [](const mtmd_hparams & h) { return (double) h.rope_theta; }, 0},
    {"swiglu_limit", [](const mtmd_hparams & h) { return (double) h.swiglu_limit; }, 0},
    {"expert_used_count", [](const mtmd_hparams & h) { return (double) h.expert_used_count; }, 0},
    {"attn_window_size", [](const mtmd_hparams & h) { return (double) h.attn_window_size; }, 0},
    {"n_wa_pattern", [](const mtmd_hparams & h) { return (double) h.n_wa_pattern; }, 0},
    {"image_max_tokens", [](const mtmd_hparams & h) { return (double) h.image_max_tokens; }, 0},
    {"image_max_aspect_ratio", [](const mtmd_hparams & h) { return (double) h.image_max_aspect_ratio; }, 0},
    {"sam_n_layer", [](const mtmd_hparams & h) { return (double) h.sam_n_layer; }, 0},
    {"sam_n_head", [](const mtmd_hparams & h) { return (double) h.sam_n_head; }, 0},
    {"sam_n_embd", [](const mtmd_hparams & h) { return (double) h.sam_n_embd; }, 0},
    {"proj_query_side", [](const mtmd_hparams & h) { return (double) h.proj_query_side; }, 0},
    {"proj_window_side", [](const mtmd_hparams & h) { return (double) h.proj_window_side; }, 0},
    {"glimmer_aux", [](const mtmd_hparams & h) { return (double) h.glimmer_aux; }, 0},
    {"glimmer_global_attn_every", [](const mtmd_hparams & h) { return (double) h.glimmer_global_attn_every; }, 0},
    {"n_mel_bins", [](const mtmd_hparams & h) { return (double) h.n_mel_bins; }, 0},
    {"proj_stack_factor", [](const mtmd_hparams & h) { return (double) h.proj_stack_factor; }, 0},
    {"subsampling_factor", [](const mtmd_hparams & h) { return (double) h.subsampling_factor; }, 0},
    {"audio_chunk_size", [](const mtmd_hparams & h) { return (double) h.audio_chunk_size; }, 0},
    {"audio_conv_kernel_size", [](const mtmd_hparams & h) { return (double) h.audio_conv_kernel_size; }, 0},
    {"audio_max_pos_emb", [](const mtmd_hparams & h) { return (double) h.audio_max_pos_emb; }, 0},
    {"audio_proj_window_size", [](const mtmd_hparams & h) { return (double) h.audio_proj_window_size; }, 0},
    {"audio_proj_downsample_rate", [](const mtmd_hparams & h) { return (double) h.audio_proj_downsample_rate; }, 0},
    {"audio_proj_n_head", [](const mtmd_hparams & h) { return (double) h.audio_proj_n_head; }, 0},
    {"audio_receptive_field", [](const mtmd_hparams & h) { return (double) h.audio_receptive_field; }, 0},
    {"audio_chunk_len", [](const mtmd_hparams & h) { return (double) h.audio_chunk_len; }, -1},
    {"audio_sample_rate", [](const mtmd_hparams & h) { return (double) h.audio_sample_rate; }, -1},
    {"audio_n_fft", [](const mtmd_hparams & h) { return (double) h.audio_n_fft; }, -1},
    {"audio_window_len", [](const mtmd_hparams & h) { return (double) h.audio_window_len; }, -1},
    {"audio_hop_len", [](const mtmd_hparams & h) { return (double) h.audio_hop_len; }, -1},
    {"audio_rope_dims", [](const mtmd_hparams & h) { return (double) h.audio_rope_dims; }, 0},
    {"n_spk_embd", [](const mtmd_hparams & h) { return (double) h.n_spk_embd; }, 0},
    {"spk_n_layer", [](const mtmd_hparams & h) { return (double) h.spk_n_layer; }, 0},
    {"spk_n_head", [](const mtmd_hparams & h) { return (double) h.spk_n_head; }, 0},
    {"rvq_num_quantizers", [](const mtmd_hparams & h) { return (double) h.rvq_num_quantizers; }, 0},
    {"gen_scalar", [](const mtmd_hparams & h) { return (double) h.gen_scalar; }, 0},
    {"gen_temp", [](const mtmd_hparams & h) { return (double) h.gen_temp; }, 0},
    {"gen_top_k", [](const mtmd_hparams & h) { return (double) h.gen_top_k; }, 0},
    {"gen_penalty_repeat", [](const mtmd_hparams & h) { return (double) h.gen_penalty_repeat; }, 1.0},
    {"gen_penalty_last_n", [](const mtmd_hparams & h) { return (double) h.gen_penalty_last_n; }, 0},
    {"seanet_n_stage", [](const mtmd_hparams & h) { return (double) h.seanet_n_stage; }, 0},
    {"mimi_downsample", [](const mtmd_hparams & h) { return (double) h.mimi_downsample; }, 0},
    {"mimi_tfm_context", [](const mtmd_hparams & h) { return (double) h.mimi_tfm_context; }, 0},
    {"gen_aux_flag", [](const mtmd_hparams & h) { return (double) h.gen_aux_flag; }, 1},
    {"codec_tfm_n_layer", [](const mtmd_hparams & h) { return (double) h.codec_tfm_n_layer; }, 0},
    {"codec_tfm_n_embd", [](const mtmd_hparams & h) { return (double) h.codec_tfm_n_embd; }, 0},
    {"codec_tfm_width_b", [](const mtmd_hparams & h) { return (double) h.codec_tfm_width_b; }, 0},
    {"codec_tfm_n_head", [](const mtmd_hparams & h) { return (double) h.codec_tfm_n_head; }, 0},
    {"codec_tfm_n_head_kv", [](const mtmd_hparams & h) { return (double) h.codec_tfm_n_head_kv; }, 0},
    {"codec_tfm_eps", [](const mtmd_hparams & h) { return (double) h.codec_tfm_eps; }, 1e-5},
    {"codec_tfm_rope_theta", [](const mtmd_hparams & h) { return (double) h.codec_tfm_rope_theta; }, 10000.0},
    {"codec_n_up_blocks", [](const mtmd_hparams & h) { return (double) h.codec_n_up_blocks; }, 0},
    {"codec_n_dac_blocks", [](const mtmd_hparams & h) { return (double) h.codec_n_dac_blocks; }, 0},
    {"codec_n_res_units", [](const mtmd_hparams & h) { return (double) h.codec_n_res_units; }, 0},
    {"codec_tfm_context", [](const mtmd_hparams & h) { return (double) h.codec_tfm_context; }, 0},
    {"gen_n_codebooks", [](const mtmd_hparams & h) { return (double) h.gen_n_codebooks; }, 0},
    {"gen_spkenc_for_drama3", [](const mtmd_hparams & h) { return (double) h.gen_spkenc_for_drama3; }, 0},
    {"audio_local_block_count", [](const mtmd_hparams & h) { return (double) h.audio_local_block_count; }, 0},
    {"audio_local_group_size", [](const mtmd_hparams & h) { return (double) h.audio_local_group_size; }, 0},
    {"has_llava_proj", [](const mtmd_hparams & h) { return (double) h.has_llava_proj; }, 0},
    {"minicpmv_version", [](const mtmd_hparams & h) { return (double) h.minicpmv_version; }, 0},
    {"minicpmv_query_num", [](const mtmd_hparams & h) { return (double) h.minicpmv_query_num; }, 0},
    {"wa_layer_index", [](const mtmd_hparams & h) { return (double) h.wa_layer_index; }, 0},
    {"custom_image_min_tokens", [](const mtmd_hparams & h) { return (double) h.custom_image_min_tokens; }, -1},
    {"custom_image_max_tokens", [](const mtmd_hparams & h) { return (double) h.custom_image_max_tokens; }, -1},
};

// Compares every scalar field with its default unless `expect` names another value, and every
// list and text with empty unless checked by the caller.
void expect_hparams(const mtmd_hparams & h, const std::map<std::string, double> & expect) {
    size_t used = 0;
    for (const hparam_field & f : k_scalar_fields) {
        const auto it = expect.find(f.name);
        const double want = it == expect.end() ? f.def : it->second;
        used += it != expect.end();
        EXPECT_FLOAT_EQ((float) f.get(h), (float) want) << f.name;
    }
    EXPECT_EQ(used, expect.size()) << "a field named in the expectations is not a scalar field";
    EXPECT_TRUE(h.image_res_candidates.empty());
    EXPECT_TRUE(h.feature_layers.empty());
    EXPECT_TRUE(h.wa_layer_indexes.empty());
    EXPECT_TRUE(h.wa_pattern_mode.empty());
    EXPECT_TRUE(h.proj_spatial_offsets.empty());
    EXPECT_TRUE(h.audio_hidden_sizes.empty());
    EXPECT_TRUE(h.audio_patch_sizes.empty());
    EXPECT_TRUE(h.audio_depths.empty());
    EXPECT_TRUE(h.mel_filters.empty());
    EXPECT_TRUE(h.window.empty());
    EXPECT_TRUE(h.rvq_codebook_size.empty());
    EXPECT_TRUE(h.gen_model_variant.empty());
    EXPECT_TRUE(h.gen_default_voice.empty());
    EXPECT_TRUE(h.seanet_ratios.empty());
}

std::vector<uint8_t> tensor_data(const nabla_tensor * t) {
    std::vector<uint8_t> out(nabla_nbytes(t));
    nabla_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

bool is_audio_tensor(const std::string & name) {
    return name.compare(0, 2, "a.") == 0 || name.compare(0, 5, "mm.a.") == 0;
}

// The prelude asks every modality for these fixed vision names.
bool is_shared_prelude_tensor(const std::string & name) {
    return name == "v.patch_embd.weight" || name == "v.patch_embd.bias";
}

// Buffer types the round trip runs on: the CPU's and a fake accelerator's (not host memory).
class RoundTrip : public ::testing::TestWithParam<bool> {
protected:
    nabla_backend_buffer_type_t buft() { return GetParam() ? accel.buft() : nabla_backend_cpu_buffer_type(); }
    fake_accel accel{fake_accel_config{}};
};

TEST_P(RoundTrip, EveryKeyAndTensorArrivesInItsModel) {
    const projector_file f = two_model_file();
    const std::string path = f.write_temp("projector-round-trip");
    mtmd_log_lines log;
    mtmd_model_load_params params;
    const mtmd_models models = mtmd_model_load_all(path.c_str(), params, buft());
    std::remove(path.c_str());
    ASSERT_TRUE(models.vision);
    ASSERT_TRUE(models.audio);
    EXPECT_FALSE(models.gen);

    EXPECT_EQ(log.count("mtmd_model_loader: model name:   tiny projector\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("mtmd_model_loader: description:  two encoders\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("mtmd_model_loader: NABF version: 3\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("mtmd_model_loader: alignment:    32\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("mtmd_model_loader: n_tensors:    " + std::to_string(f.tensor_names().size()) + "\n",
                        NABLA_LOG_LEVEL_INFO),
              1u);
    EXPECT_EQ(log.count("mtmd_model_loader: has vision encoder\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("mtmd_model_loader: has audio encoder\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("mtmd_model_loader: has audio generation (gen) encoder\n", NABLA_LOG_LEVEL_INFO), 0u);
    EXPECT_EQ(log.count_prefix("mtmd_model_loader: tensor["), f.tensor_names().size());
    EXPECT_EQ(log.count("load_hparams: projector:          gemma3\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("load_hparams: projector:          qwen2a\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("load_hparams: ffn_op:             gelu_quick\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("load_hparams: ffn_op:             gelu_erf\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("load_hparams: n_merge:            4\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("load_hparams: n_mel_bins:         20\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("load_hparams: audio_hop_len:      160\n", NABLA_LOG_LEVEL_INFO), 1u);
    EXPECT_EQ(log.count("load_tensors: ffn up/down are swapped\n", NABLA_LOG_LEVEL_WARN), 0u);

    const mtmd_model & v = *models.vision;
    const mtmd_model & a = *models.audio;
    EXPECT_EQ(v.modality, MTMD_MODALITY_VISION);
    EXPECT_EQ(v.proj_type, PROJECTOR_TYPE_GEMMA3);
    EXPECT_EQ(a.modality, MTMD_MODALITY_AUDIO);
    EXPECT_EQ(a.proj_type, PROJECTOR_TYPE_QWEN2A);
    EXPECT_EQ(v.max_graph_nodes, 8192);
    EXPECT_TRUE(v.flash_attn_auto);

    expect_hparams(v.hparams, {{"image_size", 32},
                               {"patch_size", 8},
                               {"n_embd", 32},
                               {"n_ff", 64},
                               {"projection_dim", 48},
                               {"n_head", 4},
                               {"n_head_kv", 4},
                               {"n_layer", 2},
                               {"n_merge", 4},
                               {"image_resize_algo", 0},
                               {"warmup_image_size", 32},
                               {"ffn_op", 3},
                               {"eps", 1e-5},
                               {"minicpmv_query_num", 96}});
    EXPECT_EQ(v.hparams.image_mean, (std::array<float, 3>{0.5f, 0.25f, 0.125f}));
    EXPECT_EQ(v.hparams.image_std, (std::array<float, 3>{0.75f, 0.5f, 0.25f}));
    expect_hparams(a.hparams, {{"patch_size", 1},
                               {"n_embd", 24},
                               {"n_ff", 40},
                               {"projection_dim", 16},
                               {"n_head", 3},
                               {"n_head_kv", 3},
                               {"n_layer", 3},
                               {"ffn_op", 1},
                               {"n_mel_bins", 20},
                               {"proj_stack_factor", 2},
                               {"audio_chunk_len", 30},
                               {"audio_sample_rate", 16000},
                               {"audio_n_fft", 400},
                               {"audio_window_len", 400},
                               {"audio_hop_len", 160}});

    // Every file tensor is in the model of its modality (the fixed prelude names in both), with
    // the bytes written.
    size_t v_bytes = 0;
    size_t a_bytes = 0;
    for (const std::string & name : f.tensor_names()) {
        SCOPED_TRACE(name);
        const bool in_v = !is_audio_tensor(name);
        const bool in_a = is_audio_tensor(name) || is_shared_prelude_tensor(name);
        for (const mtmd_model * m : {&v, &a}) {
            const nabla_tensor * t = nabla_get_tensor(m->ctx_data.get(), name.c_str());
            if (!(m == &v ? in_v : in_a)) {
                EXPECT_EQ(t, nullptr);
                continue;
            }
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(tensor_data(t), f.tensor_bytes(name));
            (m == &v ? v_bytes : a_bytes) += f.tensor_bytes(name).size();
        }
    }
    const nabla_backend_dev_t dev = nabla_backend_buft_get_device(buft());
    EXPECT_EQ(v.device_weight_bytes, (std::map<nabla_backend_dev_t, size_t>{{dev, v_bytes}}));
    EXPECT_EQ(a.device_weight_bytes, (std::map<nabla_backend_dev_t, size_t>{{dev, a_bytes}}));
    ASSERT_TRUE(v.weights_buffer);
    EXPECT_EQ(nabla_backend_buffer_get_usage(v.weights_buffer.get()), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Slots hold the tensors of their names.
    const auto name_of = [](const nabla_tensor * t) { return t ? std::string(t->name) : std::string("(null)"); };
    EXPECT_EQ(name_of(v.patch_embeddings_0), "v.patch_embd.weight");
    EXPECT_EQ(name_of(v.position_embeddings), "v.position_embd.weight");
    EXPECT_EQ(name_of(v.post_ln_b), "v.post_ln.bias");
    EXPECT_EQ(name_of(v.mm_input_proj_w), "mm.input_projection.weight");
    EXPECT_EQ(name_of(v.mm_soft_emb_norm_w), "mm.soft_emb_norm.weight");
    EXPECT_EQ(v.pre_ln_w, nullptr);
    EXPECT_EQ(v.class_embedding, nullptr);
    ASSERT_EQ(v.layers.size(), 2u);
    EXPECT_EQ(name_of(v.layers[1].o_w), "v.blk.1.attn_out.weight");
    EXPECT_EQ(name_of(v.layers[1].ff_up_w), "v.blk.1.ffn_up.weight");
    EXPECT_EQ(name_of(v.layers[1].ff_down_b), "v.blk.1.ffn_down.bias");
    EXPECT_EQ(v.layers[0].qkv_w, nullptr);
    EXPECT_EQ(v.n_deepstack, 0);
    ASSERT_EQ(a.layers.size(), 3u);
    EXPECT_EQ(name_of(a.layers[2].ln_2_w), "a.blk.2.ln2.weight");
    EXPECT_EQ(name_of(a.conv1d_2_b), "a.conv1d.2.bias");
    EXPECT_EQ(name_of(a.mm_fc_w), "mm.a.fc.weight");
    EXPECT_EQ(name_of(a.mm_fc_b), "mm.a.fc.bias");
    EXPECT_EQ(name_of(a.position_embeddings), "a.position_embd.weight");
    EXPECT_EQ(name_of(a.patch_embeddings_0), "v.patch_embd.weight");
    EXPECT_EQ(a.pre_ln_w, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BufferTypes, RoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & i) { return i.param ? "Accel" : "Cpu"; });

struct progress_record {
    std::vector<float> calls;
    int stop_at = -1;   // answer false at this call
};

bool record_progress(float p, void * ud) {
    auto * r = (progress_record *) ud;
    r->calls.push_back(p);
    return r->stop_at < 0 || (int) r->calls.size() - 1 != r->stop_at;
}

TEST(ProjectorLoad, ProgressRisesToOne) {
    const std::string path = two_model_file().write_temp("projector-progress");
    progress_record rec;
    mtmd_model_load_params params;
    params.progress_callback = record_progress;
    params.progress_callback_user_data = &rec;
    const mtmd_models models = mtmd_model_load_all(path.c_str(), params, nabla_backend_cpu_buffer_type());
    std::remove(path.c_str());
    // each model: 0.0 once, then one call per tensor up to 1.0
    ASSERT_GE(rec.calls.size(), 4u);
    EXPECT_EQ(rec.calls[0], 0.0f);
    EXPECT_EQ(rec.calls.back(), 1.0f);
    int starts = 0;
    for (size_t i = 0; i < rec.calls.size(); ++i) {
        if (rec.calls[i] == 0.0f) {
            starts++;
        } else {
            EXPECT_GE(rec.calls[i], rec.calls[i - 1]);
        }
    }
    EXPECT_EQ(starts, 2);
}

TEST(ProjectorLoad, NoAllocReadsNothing) {
    // The file ends where its data would begin: any read would fail.
    const nabf_image img = two_model_file().build();
    const std::string path = temp_file_path("projector-no-alloc");
    ASSERT_TRUE(write_file(path, img.truncated(img.data_offset)));
    progress_record rec;
    mtmd_model_load_params params;
    params.no_alloc = true;
    params.progress_callback = record_progress;
    params.progress_callback_user_data = &rec;
    mtmd_log_lines log;
    const mtmd_models models = mtmd_model_load_all(path.c_str(), params, nabla_backend_cpu_buffer_type());
    std::remove(path.c_str());
    ASSERT_TRUE(models.vision);
    ASSERT_TRUE(models.audio);
    EXPECT_TRUE(models.vision->weights_buffer);
    EXPECT_EQ(rec.calls, (std::vector<float>{0.0f, 0.0f}));   // once per model
    const size_t n_vision = 3 + 2 * 16 + 4;                   // prelude, two layers of 16, post norm and projector
    EXPECT_EQ(log.count("load_tensors: no_alloc is set, skipping tensor data loading (" + std::to_string(n_vision) +
                            " tensors)\n",
                        NABLA_LOG_LEVEL_DEBUG),
              1u);
}

TEST(ProjectorLoad, HeaderOnlyProbe) {
    const std::string path = two_model_file().write_temp("projector-probe");
    {
        mtmd_log_lines log;
        const mtmd_model_caps caps = mtmd_model_read_caps(path.c_str());
        EXPECT_TRUE(caps.has_vision);
        EXPECT_TRUE(caps.has_audio);
        EXPECT_FALSE(caps.has_gen_audio);
        EXPECT_EQ(log.count_prefix("mtmd_model_loader: tensor["), 0u);
        const mtmd_model_loader probe(path.c_str(), true);
        EXPECT_EQ(probe.model_size, 0u);
    }
    const projector_file f = two_model_file();
    size_t total = 0;
    for (const std::string & n : f.tensor_names()) {
        total += f.tensor_bytes(n).size();
    }
    const mtmd_model_loader full(path.c_str(), false);
    EXPECT_EQ(full.model_size, total);
    std::remove(path.c_str());
    EXPECT_THROW(mtmd_model_read_caps(path.c_str()), std::runtime_error);
}

// One refusal: a change to the two-model file and the exact message of the error.
struct refusal_case {
    const char * what;
    std::function<void(projector_file &)> change;
    std::string message;
};

std::string load_error(const projector_file & f, const mtmd_model_load_params & params = {}) {
    const std::string path = f.write_temp("projector-refusal");
    std::string message = "(loaded)";
    try {
        const mtmd_models models = mtmd_model_load_all(path.c_str(), params, nabla_backend_cpu_buffer_type());
    } catch (const std::runtime_error & e) {
        message = e.what();
    }
    std::remove(path.c_str());
    return message;
}

TEST(ProjectorLoad, RefusesBadFilesWithTheirMessages) {
    const std::vector<refusal_case> cases = {
        {"missing required key", [](projector_file & f) { f.erase_key("clip.vision.embedding_length"); },
         "Key not found: clip.vision.embedding_length"},
        {"u32 beyond INT32_MAX", [](projector_file & f) { f.set_u32("clip.vision.embedding_length", 3000000000u); },
         "get_u32: value 3000000000 for key 'clip.vision.embedding_length' exceeds INT32_MAX\n"},
        {"key of another type", [](projector_file & f) { f.set_f32("clip.vision.block_count", 2.0f); },
         "get_u32: key 'clip.vision.block_count' has type f32, expected u32\n"},
        {"no mean, three std", [](projector_file & f) { f.erase_key("clip.vision.image_mean"); },
         "load_hparams: image_mean/image_std arrays must have at least 3 elements, got 0 and 3\n"},
        {"two std values",
         [](projector_file & f) {
             f.set_arr_f32("clip.vision.image_std", {1.0f, 2.0f});
         },
         "load_hparams: image_mean/image_std arrays must have at least 3 elements, got 3 and 2\n"},
        {"std of ints",
         [](projector_file & f) {
             f.set_arr_i32("clip.vision.image_std", {1, 2, 3});
         },
         "get_arr_f32: array 'clip.vision.image_std' has type 5, expected 6 (NABF_TYPE_FLOAT32)\n"},
        {"feature layer n_layer + 1",
         [](projector_file & f) {
             f.set_arr_i32("clip.vision.feature_layer", {0, 3});
         },
         "load_hparams: feature layer index 3 is out of range (n_layer: 2)"},
        {"gelu and silu",
         [](projector_file & f) {
             f.set_bool("clip.use_gelu", true);
             f.set_bool("clip.use_silu", true);
         },
         "load_hparams: both use_gelu and use_silu are set to true\n"},
        {"unknown type name", [](projector_file & f) { f.set_str("clip.vision.projector_type", "gemma9"); },
         "load_hparams: unknown projector type: gemma9\n"},
        {"empty type name", [](projector_file & f) { f.set_str("clip.vision.projector_type", ""); },
         "load_hparams: unknown projector type: \n"},
        {"no type key", [](projector_file & f) { f.erase_key("clip.audio.projector_type"); },
         "load_hparams: unknown projector type: \n"},
        {"upper-case type name", [](projector_file & f) { f.set_str("clip.vision.projector_type", "GEMMA3"); },
         "load_hparams: unknown projector type: GEMMA3\n"},
        {"sensenova_u1 without its merge convolution",
         [](projector_file & f) {
             f.set_str("clip.vision.projector_type", "sensenova_u1");
             f.set_u32("clip.vision.image_min_pixels", 4096);
             f.set_u32("clip.vision.image_max_pixels", 65536);
         },
         "operator (): unable to find tensor mm.0.weight\n"},
        // the combined type loads as qwen2.5vl_merger, whose window pattern is required
        {"combined type as vision", [](projector_file & f) { f.set_str("clip.vision.projector_type", "qwen2.5o"); },
         "Key not found: clip.vision.n_wa_pattern"},
        {"gemma3na audio", [](projector_file & f) { f.set_str("clip.audio.projector_type", "gemma3na"); },
         "load_hparams: unknown vision projector type gemma3na\n"},
        {"odd pinpoints",
         [](projector_file & f) {
             f.set_arr_i32("clip.vision.image_grid_pinpoints", {1, 2, 3, 4, 5});
         },
         "load_hparams: image_grid_pinpoints must have an even number of elements, got 5\n"},
        {"image_size 8193", [](projector_file & f) { f.set_u32("clip.vision.image_size", 8193); },
         "load_hparams: image_size (8193) is too large (max 8192)\n"},
        {"patch 0", [](projector_file & f) { f.set_u32("clip.vision.patch_size", 0); },
         "load_hparams: patch_size (0) must be positive and less than 65536\n"},
        {"patch 65536", [](projector_file & f) { f.set_u32("clip.vision.patch_size", 65536); },
         "load_hparams: patch_size (65536) must be positive and less than 65536\n"},
        {"n_embd 0", [](projector_file & f) { f.set_u32("clip.audio.embedding_length", 0); },
         "load_hparams: n_embd (0) must be greater than 0\n"},
        {"merge 0", [](projector_file & f) { f.set_u32("clip.vision.projector.scale_factor", 0); },
         "load_hparams: n_merge (0) must be greater than 0 and less than 65536\n"},
        {"300 mel bins on qwen2a", [](projector_file & f) { f.set_u32("clip.audio.num_mel_bins", 300); },
         "load_hparams: n_mel_bins (300) must be in range [1, 256]\n"},
        {"0 mel bins", [](projector_file & f) { f.set_u32("clip.audio.num_mel_bins", 0); },
         "load_hparams: n_mel_bins (0) must be in range [1, 256]\n"},
        {"more layers than tensors", [](projector_file & f) { f.set_u32("clip.audio.block_count", 2147483647u); },
         "load_tensors: n_layer (2147483647) exceeds the number of tensors in the file (96)\n"},
        {"missing required tensor", [](projector_file & f) { f.erase_tensor("mm.soft_emb_norm.weight"); },
         "operator (): unable to find tensor mm.soft_emb_norm.weight\n"},
        {"missing patch embedding", [](projector_file & f) { f.erase_tensor("v.patch_embd.weight"); },
         "operator (): unable to find tensor v.patch_embd.weight\n"},
        {"missing layer output", [](projector_file & f) { f.erase_tensor("a.blk.2.attn_out.weight"); },
         "operator (): unable to find tensor a.blk.2.attn_out.weight\n"},
        {"missing dense up", [](projector_file & f) { f.erase_tensor("v.blk.0.ffn_up.weight"); },
         "operator (): unable to find tensor v.blk.0.ffn_up.weight\n"},
    };
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(c.what);
        projector_file f = two_model_file();
        c.change(f);
        EXPECT_EQ(load_error(f), c.message);
    }
}

TEST(ProjectorLoad, AcceptsValuesAtTheirLimits) {
    const std::vector<std::pair<const char *, std::function<void(projector_file &)>>> cases = {
        {"u32 INT32_MAX", [](projector_file & f) { f.set_u32("clip.vision.feed_forward_length", 2147483647u); }},
        {"feature layer n_layer and negative",
         [](projector_file & f) {
             f.set_arr_i32("clip.vision.feature_layer", {-1, 2});
         }},
        {"image_size 8192", [](projector_file & f) { f.set_u32("clip.vision.image_size", 8192); }},
        {"patch 65535", [](projector_file & f) { f.set_u32("clip.vision.patch_size", 65535); }},
        {"256 mel bins", [](projector_file & f) { f.set_u32("clip.audio.num_mel_bins", 256); }},
        {"no pinpoints", [](projector_file & f) { f.set_arr_i32("clip.vision.image_grid_pinpoints", {}); }},
        {"optional tensor absent", [](projector_file & f) { f.erase_tensor("v.post_ln.bias"); }},
        {"combined type as audio", [](projector_file & f) { f.set_str("clip.audio.projector_type", "qwen2.5o"); }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.first);
        projector_file f = two_model_file();
        c.second(f);
        EXPECT_EQ(load_error(f), "(loaded)");
    }
}

TEST(ProjectorLoad, ChecksTheFinalHyperParameters) {
    const struct {
        const char * what;
        std::function<void(mtmd_hparams &)> change;
        mtmd_modality modality;
        std::string message;
    } cases[] = {
        {"max pixels below min",
         [](mtmd_hparams & h) {
             h.image_min_pixels = 1000;
             h.image_max_pixels = 999;
         },
         MTMD_MODALITY_VISION, "load_hparams: image_max_pixels (999) is less than image_min_pixels (1000)\n"},
        {"negative image size", [](mtmd_hparams & h) { h.image_size = -1; }, MTMD_MODALITY_VISION,
         "load_hparams: image_size (-1) cannot be negative\n"},
        {"merge 65536", [](mtmd_hparams & h) { h.n_merge = 65536; }, MTMD_MODALITY_VISION,
         "load_hparams: n_merge (65536) must be greater than 0 and less than 65536\n"},
        {"window 4097", [](mtmd_hparams & h) { h.attn_window_size = 4097; }, MTMD_MODALITY_VISION,
         "load_hparams: attn_window_size (4097) is too large (max 4096)\n"},
        {"no front end", [](mtmd_hparams & h) { h.audio_hop_len = 0; }, MTMD_MODALITY_AUDIO,
         "load_hparams: audio hparams invalid: sample_rate=16000 n_fft=400 window_len=400 hop_len=0\n"},
        {"equal budgets pass",
         [](mtmd_hparams & h) {
             h.image_min_pixels = 1000;
             h.image_max_pixels = 1000;
         },
         MTMD_MODALITY_VISION, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        mtmd_hparams h;
        h.n_embd = 8;
        h.patch_size = 1;
        h.n_mel_bins = 80;
        h.audio_sample_rate = 16000;
        h.audio_n_fft = 400;
        h.audio_window_len = 400;
        h.audio_hop_len = 160;
        c.change(h);
        std::string message;
        try {
            mtmd_check_hparams(h, c.modality, PROJECTOR_TYPE_QWEN2A);
        } catch (const std::runtime_error & e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
}

TEST(ProjectorLoad, UpDownExchangeWarnsOnce) {
    projector_dims d = vision_dims();
    d.swap_up_down = true;
    for (const char * type : {"gemma3", "qwen2a"}) {
        SCOPED_TRACE(type);
        projector_file f;
        const bool vision = std::string(type) == "gemma3";
        f.add_model(projector_fixture_type(type), d);
        const std::string path = f.write_temp("projector-swap");
        mtmd_log_lines log;
        const mtmd_models m = mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type());
        std::remove(path.c_str());
        const mtmd_model & model = vision ? *m.vision : *m.audio;
        // gemma3 files may store the two swapped; qwen2a files are taken as written
        EXPECT_EQ(log.count("load_tensors: ffn up/down are swapped\n", NABLA_LOG_LEVEL_WARN), vision ? 1u : 0u);
        for (const mtmd_layer & l : model.layers) {
            const nabla_tensor * up = l.ff_up_w;
            EXPECT_EQ(up->ne[0], vision ? 32 : 64);
            EXPECT_EQ(std::string(l.ff_up_b->name).find(vision ? "ffn_down" : "ffn_up") != std::string::npos, true);
        }
    }
}

TEST(ProjectorLoad, CancelledByProgress) {
    const std::string path = two_model_file().write_temp("projector-cancel");
    for (const int stop_at : {1, 5}) {
        SCOPED_TRACE(stop_at);
        progress_record rec;
        rec.stop_at = stop_at;
        mtmd_model_load_params params;
        params.progress_callback = record_progress;
        params.progress_callback_user_data = &rec;
        std::string message;
        try {
            (void) mtmd_model_load_all(path.c_str(), params, nabla_backend_cpu_buffer_type());
        } catch (const std::runtime_error & e) {
            message = e.what();
        }
        EXPECT_EQ(message, "load_tensors: model loading cancelled by progress_callback\n");
        EXPECT_EQ(rec.calls.size(), (size_t) stop_at + 1);
    }
    std::remove(path.c_str());
}

TEST(ProjectorLoad, FileCutInsideItsLastTensor) {
    const projector_file f = two_model_file();
    const nabf_image img = f.build();
    const std::vector<std::string> names = f.tensor_names();
    const nabf_field & last = img.field("tensor[" + std::to_string(names.size() - 1) + "].data");
    for (const size_t cut : {last.begin + 1, (last.begin + last.end) / 2, last.end - 1}) {
        SCOPED_TRACE(cut);
        const std::string path = temp_file_path("projector-cut");
        ASSERT_TRUE(write_file(path, img.truncated(cut)));
        std::string message = "(loaded)";
        try {
            (void) mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type());
        } catch (const std::runtime_error & e) {
            message = e.what();
        }
        std::remove(path.c_str());
        EXPECT_EQ(message, "load_tensors: failed to read " + names.back() + "\n");
    }
}

TEST(ProjectorLoad, RequestsEachNameOnce) {
    const projector_file f = two_model_file();
    const std::string path = f.write_temp("projector-request");
    mtmd_model_loader loader(path.c_str(), false);
    mtmd_model model;
    model.ctx_data.reset(nabla_init({64 * nabla_tensor_overhead(), nullptr, true}));
    mtmd_tensor_loader tl(loader, model, nabla_backend_cpu_buffer_type());
    EXPECT_EQ(tl.request_tensor("v.class_embd"), nullptr);
    EXPECT_EQ(tl.request_tensor("v.class_embd"), nullptr);   // an absent optional name may be asked again
    EXPECT_TRUE(tl.has_tensor("mm.a.fc.bias"));
    EXPECT_FALSE(tl.has_tensor("v.class_embd"));
    nabla_tensor * t = tl.request_tensor("mm.a.fc.bias", true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ne[0], 16);
    std::string message;
    try {
        (void) tl.request_tensor("mm.a.fc.bias");
    } catch (const std::runtime_error & e) {
        message = e.what();
    }
    EXPECT_EQ(message, "operator (): tensor already loaded: mm.a.fc.bias\n");
    EXPECT_EQ(tl.request_tensor_if(false, "v.missing", true), nullptr);
    EXPECT_THROW(tl.request_tensor_if(true, "v.missing", true), std::runtime_error);
    std::remove(path.c_str());
}

TEST(ProjectorReaders, ScalarAndVectorReads) {
    projector_file f = two_model_file();
    f.add_tensor("v.one", NABLA_TYPE_F32, {1});
    f.add_tensor("v.two", NABLA_TYPE_F32, {2});
    f.add_tensor("v.half", NABLA_TYPE_F16, {4});
    f.add_tensor("v.mat", NABLA_TYPE_F32, {3, 2});
    const std::string path = f.write_temp("projector-readers");
    mtmd_model_loader loader(path.c_str(), false);
    mtmd_model model;
    mtmd_tensor_loader tl(loader, model, nabla_backend_cpu_buffer_type());
    float one = 0.0f;
    memcpy(&one, f.tensor_bytes("v.one").data(), sizeof(one));

    EXPECT_EQ(tl.read_f32_scalar("v.absent", 2.5f), 2.5f);
    EXPECT_EQ(tl.read_f32_scalar("v.one", 2.5f), one);
    EXPECT_TRUE(tl.read_f32_vector("v.absent").empty());
    const std::vector<float> two = tl.read_f32_vector("v.two");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(memcmp(two.data(), f.tensor_bytes("v.two").data(), 8), 0);
    std::vector<float> mat;
    tl.read_f32_matrix("v.mat", mat, 3, 2);
    EXPECT_EQ(memcmp(mat.data(), f.tensor_bytes("v.mat").data(), 24), 0);
    EXPECT_EQ(tl.read_f32_2d("v.mat", mat)->ne[1], 2);

    const struct {
        std::function<void()> read;
        std::string message;
    } refusals[] = {
        {[&] { (void) tl.read_f32_scalar("v.two", 0.0f); },
         "operator (): expected scalar tensor 'v.two' but got 2 elements\n"},
        {[&] { (void) tl.read_f32_vector("v.half"); }, "operator (): v.half must be f32, was f16\n"},
        {[&] { tl.read_f32_matrix("v.mat", mat, 2, 3); }, "operator (): invalid or missing tensor v.mat\n"},
        {[&] { tl.read_f32_matrix("v.absent", mat, 1, 1); }, "operator (): invalid or missing tensor v.absent\n"},
        {[&] { (void) tl.read_f32_2d("v.two", mat); }, "operator (): invalid or missing tensor v.two\n"},
    };
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.message);
        std::string message;
        try {
            r.read();
        } catch (const std::runtime_error & e) {
            message = e.what();
        }
        EXPECT_EQ(message, r.message);
    }
    std::remove(path.c_str());

    std::string name = "a.b.weight";
    EXPECT_TRUE(strip_suffix(name, ".weight"));
    EXPECT_EQ(name, "a.b");
    std::string whole = ".weight";
    EXPECT_FALSE(strip_suffix(whole, ".weight"));
}

// Half to float from the bit layout, as an independent reference.
float half_to_float_ref(uint16_t h) {
    const int sign = (h >> 15) & 1;
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double v;
    if (exp == 0) {
        v = std::ldexp((double) mant, -24);
    } else if (exp == 31) {
        v = mant ? NAN : INFINITY;
    } else {
        v = std::ldexp(1024.0 + mant, exp - 25);
    }
    return (float) (sign ? -v : v);
}

TEST(ProjectorReaders, NamedTensorToFloats) {
    const projector_file f = two_model_file();
    const std::string path = f.write_temp("projector-named");
    const mtmd_models m = mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type());
    std::remove(path.c_str());
    mtmd_model & v = *m.vision;
    v.named_tensors["half"] = v.mm_input_proj_w;   // f16, 32 x 48
    v.named_tensors["float"] = v.patch_bias;       // f32, 32
    v.named_tensors["null"] = nullptr;

    const std::vector<uint8_t> & hb = f.tensor_bytes("mm.input_projection.weight");
    const size_t n_half = hb.size() / 2;
    EXPECT_EQ(mtmd_model_read_tensor_f32(v, "half", nullptr, 0), n_half);
    std::vector<float> out(n_half, -7.0f);
    EXPECT_EQ(mtmd_model_read_tensor_f32(v, "half", out.data(), n_half - 1), 0u);
    EXPECT_EQ(out[0], -7.0f);
    ASSERT_EQ(mtmd_model_read_tensor_f32(v, "half", out.data(), n_half), n_half);
    for (size_t i = 0; i < n_half; ++i) {
        uint16_t h = 0;
        memcpy(&h, hb.data() + 2 * i, 2);
        ASSERT_EQ(out[i], half_to_float_ref(h)) << i;
    }
    std::vector<float> fl(32);
    ASSERT_EQ(mtmd_model_read_tensor_f32(v, "float", fl.data(), fl.size()), 32u);
    EXPECT_EQ(memcmp(fl.data(), f.tensor_bytes("v.patch_embd.bias").data(), 32 * 4), 0);
    EXPECT_EQ(mtmd_model_read_tensor_f32(v, "null", fl.data(), fl.size()), 0u);
    EXPECT_EQ(mtmd_model_read_tensor_f32(v, "absent", nullptr, 0), 0u);
}

TEST(ProjectorReaders, CheckedDimsProduct) {
    const struct {
        std::vector<int32_t> ratios;
        int product;   // 0: refused
    } cases[] = {
        {{}, 1},  {{2, 4, 5}, 40}, {{1 << 20}, 1 << 20}, {{1024, 1024}, 1 << 20}, {{1 << 20, 2}, 0}, {{1024, 1025}, 0},
        {{0}, 0}, {{-2}, 0},       {{2, -2}, 0},         {{65536, 65536, 2}, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ratios));
        mtmd_hparams h;
        h.audio_patch_sizes = c.ratios;
        if (c.product == 0) {
            EXPECT_THROW(mtmd_checked_dims_product(h), std::runtime_error);
        } else {
            EXPECT_EQ(mtmd_checked_dims_product(h), c.product);
        }
    }
}

// Damaged files: every load ends in a clean refusal or a loaded model.
TEST(ProjectorLoad, SeededTruncationsAndBitFlips) {
    const nabf_image img = two_model_file().build();
    const std::string path = temp_file_path("projector-damaged");
    std::mt19937_64 gen(20261230);
    int loaded = 0;
    int refused = 0;
    mtmd_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
    nabla_log_capture quiet_nabla;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = img.bytes;
        if (round % 2 == 0) {
            bytes.resize(gen() % bytes.size());
        } else {
            const int flips = 1 + (int) (gen() % 4);
            for (int i = 0; i < flips; ++i) {
                bytes[gen() % bytes.size()] ^= (uint8_t) (1u << (gen() % 8));
            }
        }
        ASSERT_TRUE(write_file(path, bytes));
        try {
            const mtmd_models m = mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type());
            loaded++;
        } catch (const std::runtime_error &) {
            refused++;
        }
    }
    mtmd_log_set(nullptr, nullptr);
    std::remove(path.c_str());
    EXPECT_EQ(loaded + refused, 300);
    EXPECT_GT(refused, 100);
}

}   // namespace
