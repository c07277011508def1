// Projector models: the record of one loaded projector model (one modality of a projector file),
// its hyper-parameters, and the loader that opens the file and fills the record.
#pragma once

#include "mtmd-projector-types.h"

#include "nabf.h"
#include "nabla-backend.h"
#include "nabla.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// Which model of a projector file; key names spell it "vision", "audio" and "gen.audio".
enum mtmd_modality : int32_t {
    MTMD_MODALITY_VISION = 0,
    MTMD_MODALITY_AUDIO = 1,
    MTMD_MODALITY_GEN_AUDIO = 2,
};

// Activation of the feed-forward blocks.
enum mtmd_ffn_op : int32_t {
    MTMD_FFN_GELU = 0,
    MTMD_FFN_GELU_ERF = 1,
    MTMD_FFN_SILU = 2,
    MTMD_FFN_GELU_QUICK = 3,
};

// Main resize algorithms; RESIZE_ALGO_TORCHVISION added marks the torchvision-compatible variant.
enum mtmd_resize_algo : int32_t {
    RESIZE_ALGO_BILINEAR = 0,
    RESIZE_ALGO_BICUBIC = 1,
    RESIZE_ALGO_LANCZOS = 2,
    RESIZE_ALGO_TORCHVISION = 256,
};

struct mtmd_image_size {
    int32_t width = 0;
    int32_t height = 0;
};

struct mtmd_hparams {
    int32_t image_size = 0;
    int32_t patch_size = 0;
    int32_t n_embd = 0;
    int32_t n_ff = 0;
    int32_t projection_dim = 0;
    int32_t n_head = 0;
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    int32_t n_layer = 0;
    int32_t n_merge = 1;
    int32_t image_longest_edge = 0;
    int32_t image_min_pixels = -1;
    int32_t image_max_pixels = -1;
    int32_t image_resize_algo = 1;
    int32_t image_resize_pad = 1;
    uint8_t smart_resize_round_half_even = 0;
    uint8_t image_limit_longest_edge = 0;
    std::array<uint8_t, 3> image_pad_color = {0, 0, 0};
    std::vector<mtmd_image_size> image_res_candidates;
    int32_t preproc_min_tiles = 0;
    int32_t preproc_max_tiles = 0;
    int32_t max_slice_nums = 9;
    int32_t preproc_tile_size = 0;
    float preproc_max_pixels_tolerance = 1.0f;
    int32_t slice_resize_algo = 1;
    int32_t overview_resize_algo = 1;
    int32_t slice_resize_pad = 1;
    int32_t overview_resize_pad = 0;
    std::array<uint8_t, 3> slice_pad_color = {0, 0, 0};
    std::array<uint8_t, 3> overview_pad_color = {0, 0, 0};
    std::array<float, 3> image_mean = {0.0f, 0.0f, 0.0f};
    std::array<float, 3> image_std = {0.0f, 0.0f, 0.0f};
    int32_t warmup_image_size = 0;
    int32_t warmup_audio_size = 3000;
    int32_t ffn_op = 0;
    int32_t mm_patch_merge_type = 0;
    float eps = 1e-6f;
    float rope_theta = 0.0f;
    float swiglu_limit = 0.0f;
    int32_t expert_used_count = 0;
    int32_t n_step = 0;   // generation steps of pockettts_gen
    std::vector<int32_t> feature_layers;
    int32_t attn_window_size = 0;
    int32_t n_wa_pattern = 0;
    std::unordered_set<int32_t> wa_layer_indexes;
    std::vector<int32_t> wa_pattern_mode;
    int32_t image_max_tokens = 0;
    int32_t image_max_aspect_ratio = 0;
    int32_t sam_n_layer = 0;
    int32_t sam_n_head = 0;
    int32_t sam_n_embd = 0;
    std::vector<int32_t> proj_spatial_offsets;
    int32_t proj_query_side = 0;
    int32_t proj_window_side = 0;
    int32_t glimmer_aux = 0;
    int32_t glimmer_global_attn_every = 0;
    int32_t n_mel_bins = 0;
    int32_t proj_stack_factor = 0;
    int32_t subsampling_factor = 0;
    int32_t audio_chunk_size = 0;
    int32_t audio_conv_kernel_size = 0;
    int32_t audio_max_pos_emb = 0;
    int32_t audio_proj_window_size = 0;
    int32_t audio_proj_downsample_rate = 0;
    int32_t audio_proj_n_head = 0;
    std::vector<int32_t> audio_hidden_sizes;
    std::vector<int32_t> audio_patch_sizes;
    std::vector<int32_t> audio_depths;
    int32_t audio_receptive_field = 0;
    int32_t audio_chunk_len = -1;
    int32_t audio_sample_rate = -1;
    int32_t audio_n_fft = -1;
    int32_t audio_window_len = -1;
    int32_t audio_hop_len = -1;
    std::vector<float> mel_filters;
    std::vector<float> window;
    int32_t audio_rope_dims = 0;
    int32_t n_spk_embd = 0;
    int32_t spk_n_layer = 0;
    int32_t spk_n_head = 0;
    int32_t rvq_num_quantizers = 0;
    std::vector<int32_t> rvq_codebook_size;
    float gen_scalar = 0.0f;
    std::string gen_model_variant;
    std::string gen_default_voice;
    float gen_temp = 0.0f;
    int32_t gen_top_k = 0;
    float gen_penalty_repeat = 1.0f;
    int32_t gen_penalty_last_n = 0;
    int32_t seanet_n_stage = 0;
    std::vector<int32_t> seanet_ratios;
    int32_t mimi_downsample = 0;
    int32_t mimi_tfm_context = 0;
    int32_t gen_aux_flag = 1;
    int32_t codec_tfm_n_layer = 0;
    int32_t codec_tfm_n_embd = 0;
    int32_t codec_tfm_width_b = 0;
    int32_t codec_tfm_n_head = 0;
    int32_t codec_tfm_n_head_kv = 0;
    float codec_tfm_eps = 1e-5f;
    float codec_tfm_rope_theta = 10000.0f;
    int32_t codec_n_up_blocks = 0;
    int32_t codec_n_dac_blocks = 0;
    int32_t codec_n_res_units = 0;
    int32_t codec_tfm_context = 0;
    std::vector<int32_t> codec_strides;   // downsampling of the speaker-reference codec
    int32_t codec_context = 0;            // frames a speaker-reference position attends back
    int32_t gen_n_codebooks = 0;
    float eos_threshold = 0.0f;   // an end-of-speech score above it ends the speech
    int32_t n_frames_w = 0;       // frames a code-to-wave decoder always decodes
    uint8_t gen_spkenc_for_drama3 = 0;
    int32_t audio_local_block_count = 0;
    int32_t audio_local_group_size = 0;
    uint8_t has_llava_proj = 0;
    int32_t minicpmv_version = 0;
    int32_t minicpmv_query_num = 0;
    int32_t wa_layer_index = 0;
    int32_t custom_image_min_tokens = -1;
    int32_t custom_image_max_tokens = -1;
};

// The printable name of an activation.
const char * mtmd_ffn_op_name(int32_t ffn_op);

// One encoder layer's weights; null where the file has no such tensor.
struct mtmd_layer {
    nabla_tensor * ln_1_w = nullptr;
    nabla_tensor * ln_1_b = nullptr;
    nabla_tensor * k_w = nullptr;
    nabla_tensor * k_b = nullptr;
    nabla_tensor * q_w = nullptr;
    nabla_tensor * q_b = nullptr;
    nabla_tensor * v_w = nullptr;
    nabla_tensor * v_b = nullptr;
    nabla_tensor * qkv_w = nullptr;
    nabla_tensor * qkv_b = nullptr;
    nabla_tensor * o_w = nullptr;
    nabla_tensor * o_b = nullptr;
    nabla_tensor * attn_sinks = nullptr;
    nabla_tensor * k_norm = nullptr;
    nabla_tensor * q_norm = nullptr;
    nabla_tensor * k_norm_b = nullptr;
    nabla_tensor * q_norm_b = nullptr;
    nabla_tensor * attn_post_norm = nullptr;
    nabla_tensor * ff_up_w = nullptr;
    nabla_tensor * ff_up_b = nullptr;
    nabla_tensor * ff_gate_w = nullptr;
    nabla_tensor * ff_gate_b = nullptr;
    nabla_tensor * ff_down_w = nullptr;
    nabla_tensor * ff_down_b = nullptr;
    nabla_tensor * ff_gate_inp = nullptr;
    nabla_tensor * ff_gate_exps = nullptr;
    nabla_tensor * ff_up_exps = nullptr;
    nabla_tensor * ff_down_exps = nullptr;
    nabla_tensor * ff_exp_probs_b = nullptr;
    nabla_tensor * ln_2_w = nullptr;
    nabla_tensor * ln_2_b = nullptr;
    nabla_tensor * ff_post_norm = nullptr;
    nabla_tensor * dw_w = nullptr;
    nabla_tensor * dw_b = nullptr;
    nabla_tensor * ls_1 = nullptr;
    nabla_tensor * ls_2 = nullptr;
    nabla_tensor * out_scale = nullptr;
    nabla_tensor * deepstack_norm_w = nullptr;
    nabla_tensor * deepstack_norm_b = nullptr;
    nabla_tensor * deepstack_fc1_w = nullptr;
    nabla_tensor * deepstack_fc1_b = nullptr;
    nabla_tensor * deepstack_fc2_w = nullptr;
    nabla_tensor * deepstack_fc2_b = nullptr;
    nabla_tensor * conv2d_in_proj = nullptr;
    nabla_tensor * conv2d_spatial = nullptr;
    nabla_tensor * conv2d_out_proj = nullptr;
    nabla_tensor * rel_pos_w = nullptr;
    nabla_tensor * rel_pos_h = nullptr;
    nabla_tensor * ffn_norm_w = nullptr;
    nabla_tensor * ffn_norm_b = nullptr;
    nabla_tensor * ffn_norm_1_w = nullptr;
    nabla_tensor * ffn_norm_1_b = nullptr;
    nabla_tensor * ffn_up_1_w = nullptr;
    nabla_tensor * ffn_up_1_b = nullptr;
    nabla_tensor * ffn_down_1_w = nullptr;
    nabla_tensor * ffn_down_1_b = nullptr;
    nabla_tensor * pos_bias_u = nullptr;
    nabla_tensor * pos_bias_v = nullptr;
    nabla_tensor * norm_conv_w = nullptr;
    nabla_tensor * norm_conv_b = nullptr;
    nabla_tensor * linear_pos_w = nullptr;
    nabla_tensor * conv_norm_w = nullptr;
    nabla_tensor * conv_norm_b = nullptr;
    nabla_tensor * conv_norm_mean = nullptr;
    nabla_tensor * conv_norm_var = nullptr;
    nabla_tensor * conv_dw_w = nullptr;
    nabla_tensor * conv_dw_b = nullptr;
    nabla_tensor * conv_pw1_w = nullptr;
    nabla_tensor * conv_pw1_b = nullptr;
    nabla_tensor * conv_pw2_w = nullptr;
    nabla_tensor * conv_pw2_b = nullptr;
    nabla_tensor * attn_pre_norm_w = nullptr;
    nabla_tensor * attn_k_rel_w = nullptr;
    nabla_tensor * per_dim_scale_w = nullptr;
    nabla_tensor * per_dim_k_scale_w = nullptr;
    nabla_tensor * ffn_post_norm_1_w = nullptr;
    nabla_tensor * attn_rel_pos_emb = nullptr;
    nabla_tensor * cross_q_w = nullptr;
    nabla_tensor * cross_q_b = nullptr;
    nabla_tensor * cross_k_w = nullptr;
    nabla_tensor * cross_k_b = nullptr;
    nabla_tensor * cross_v_w = nullptr;
    nabla_tensor * cross_v_b = nullptr;
    nabla_tensor * cross_o_w = nullptr;
    nabla_tensor * cross_o_b = nullptr;
    nabla_tensor * cross_norm_w = nullptr;
    nabla_tensor * cross_norm_b = nullptr;
    nabla_tensor * attn_gate_w = nullptr;
    // speaker encoder of qwen3tts_spkenc
    nabla_tensor * se_conv1_w = nullptr;
    nabla_tensor * se_conv1_b = nullptr;
    nabla_tensor * se_conv2_w = nullptr;
    nabla_tensor * se_conv2_b = nullptr;
    std::vector<nabla_tensor *> res2_w;
    std::vector<nabla_tensor *> res2_b;
};

// One merger level of the inkling vision encoder; the last level has no norm.
struct mtmd_hmlp_level {
    nabla_tensor * linear_w = nullptr;
    nabla_tensor * norm_w = nullptr;
};

// One block of the gemma3nv encoder: a convolution part (plain or inverted residual), an attention
// part, or both.
struct mtmd_mobilenet_block {
    nabla_tensor * s_conv_exp_w = nullptr;
    nabla_tensor * s_bn1_w = nullptr;
    nabla_tensor * s_conv_pwl_w = nullptr;
    nabla_tensor * s_bn2_w = nullptr;
    nabla_tensor * dw_start_w = nullptr;
    nabla_tensor * dw_start_bn_w = nullptr;
    nabla_tensor * pw_exp_w = nullptr;
    nabla_tensor * pw_exp_bn_w = nullptr;
    nabla_tensor * dw_mid_w = nullptr;
    nabla_tensor * dw_mid_bn_w = nullptr;
    nabla_tensor * pw_proj_w = nullptr;
    nabla_tensor * pw_proj_bn_w = nullptr;
    nabla_tensor * layer_scale_w = nullptr;
    nabla_tensor * attn_q_w = nullptr;
    nabla_tensor * attn_k_w = nullptr;
    nabla_tensor * attn_v_w = nullptr;
    nabla_tensor * attn_o_w = nullptr;
    nabla_tensor * attn_k_dw_w = nullptr;
    nabla_tensor * attn_k_norm_w = nullptr;
    nabla_tensor * attn_v_dw_w = nullptr;
    nabla_tensor * attn_v_norm_w = nullptr;
    nabla_tensor * attn_norm_w = nullptr;
};

// One block of a yasa2 encoder stage.
struct mtmd_convnext_block {
    nabla_tensor * dw_w = nullptr;
    nabla_tensor * dw_b = nullptr;
    nabla_tensor * ln_w = nullptr;
    nabla_tensor * ln_b = nullptr;
    nabla_tensor * pw1_w = nullptr;
    nabla_tensor * pw1_b = nullptr;
    nabla_tensor * grn_w = nullptr;
    nabla_tensor * grn_b = nullptr;
    nabla_tensor * pw2_w = nullptr;
    nabla_tensor * pw2_b = nullptr;
};

// One yasa2 encoder stage: its down-sampling and its blocks.
struct mtmd_convnext_stage {
    nabla_tensor * down_ln_w = nullptr;
    nabla_tensor * down_ln_b = nullptr;
    nabla_tensor * down_conv_w = nullptr;
    nabla_tensor * down_conv_b = nullptr;
    std::vector<mtmd_convnext_block> blocks;
};

// A query-transformer projector block: learned queries attending to the encoder's output.
struct mtmd_proj_block {
    nabla_tensor * query = nullptr;
    nabla_tensor * norm_w = nullptr;
    nabla_tensor * norm_b = nullptr;
    nabla_tensor * linear_w = nullptr;
    nabla_tensor * linear_b = nullptr;
    nabla_tensor * post_norm_w = nullptr;
    nabla_tensor * post_norm_b = nullptr;
    nabla_tensor * img_pos = nullptr;
    std::vector<mtmd_layer> layers;
};

// Activation clamps of one weight (gemma4 encoders); unbounded by default.
struct mtmd_clamp_info {
    float inp_max = 3.4028235e38f;
    float inp_min = -3.4028235e38f;
    float out_max = 3.4028235e38f;
    float out_min = -3.4028235e38f;
};

// One tokenizer encoder of vibevoice_asr: a convolution per downsampling ratio plus the stem, and
// its blocks.
struct mtmd_cnx_encoder {
    std::vector<nabla_tensor *> conv_w;
    std::vector<nabla_tensor *> conv_b;
    std::vector<mtmd_layer> layers;
};

// One stage of muse-spark-audio: the projection of the folded time steps to the stage's width
// and its norm.
struct mtmd_spark_patch {
    nabla_tensor * proj_w = nullptr;
    nabla_tensor * proj_b = nullptr;
    nabla_tensor * norm_w = nullptr;
};

// Building blocks of the speech generators and their encoders; every slot is a tensor of the file
// named from the block's prefix, null where an optional one is absent.
struct mtmd_batch_norm {
    nabla_tensor * running_mean = nullptr;
    nabla_tensor * running_var = nullptr;
    nabla_tensor * weight = nullptr;
    nabla_tensor * bias = nullptr;
};

struct mtmd_snake {
    nabla_tensor * alpha = nullptr;
    nabla_tensor * beta = nullptr;
};

struct mtmd_conv_block {
    nabla_tensor * conv0_w = nullptr;
    nabla_tensor * conv0_b = nullptr;
    nabla_tensor * conv2_w = nullptr;
    nabla_tensor * conv2_b = nullptr;
};

struct mtmd_res_conv_block {
    nabla_tensor * conv1_w = nullptr;
    mtmd_batch_norm bn1;
    nabla_tensor * conv2_w = nullptr;
    mtmd_batch_norm bn2;
    nabla_tensor * shortcut_w = nullptr;
    mtmd_batch_norm shortcut_bn;
};

struct mtmd_cam_dense_layer {
    mtmd_batch_norm bn1;
    nabla_tensor * linear1_w = nullptr;
    mtmd_batch_norm bn2;
    nabla_tensor * cam_local_w = nullptr;
    nabla_tensor * cam_linear1_w = nullptr;
    nabla_tensor * cam_linear1_b = nullptr;
    nabla_tensor * cam_linear2_w = nullptr;
    nabla_tensor * cam_linear2_b = nullptr;
};

struct mtmd_cam_dense_block {
    std::vector<mtmd_cam_dense_layer> dense_layers;
    mtmd_batch_norm transit_bn;
    nabla_tensor * transit_w = nullptr;
};

struct mtmd_dw_conv_block {
    nabla_tensor * dw_w = nullptr;
    nabla_tensor * dw_b = nullptr;
    nabla_tensor * norm_w = nullptr;
    nabla_tensor * norm_b = nullptr;
    nabla_tensor * pw1_w = nullptr;
    nabla_tensor * pw1_b = nullptr;
    nabla_tensor * pw2_w = nullptr;
    nabla_tensor * pw2_b = nullptr;
};

// Relative-position self-attention and one feed-forward network.
struct mtmd_conformer_block {
    nabla_tensor * norm_mha_w = nullptr;
    nabla_tensor * norm_mha_b = nullptr;
    nabla_tensor * q_w = nullptr;
    nabla_tensor * q_b = nullptr;
    nabla_tensor * k_w = nullptr;
    nabla_tensor * k_b = nullptr;
    nabla_tensor * v_w = nullptr;
    nabla_tensor * v_b = nullptr;
    nabla_tensor * pos_w = nullptr;
    nabla_tensor * pos_bias_u = nullptr;
    nabla_tensor * pos_bias_v = nullptr;
    nabla_tensor * out_w = nullptr;
    nabla_tensor * out_b = nullptr;
    nabla_tensor * norm_ff_w = nullptr;
    nabla_tensor * norm_ff_b = nullptr;
    nabla_tensor * ff1_w = nullptr;
    nabla_tensor * ff1_b = nullptr;
    nabla_tensor * ff2_w = nullptr;
    nabla_tensor * ff2_b = nullptr;
};

// The activations carry only the snake's alpha.
struct mtmd_snake_resblock_unit {
    nabla_tensor * act1_alpha = nullptr;
    nabla_tensor * act2_alpha = nullptr;
    nabla_tensor * conv1_w = nullptr;
    nabla_tensor * conv1_b = nullptr;
    nabla_tensor * conv2_w = nullptr;
    nabla_tensor * conv2_b = nullptr;
};

struct mtmd_snake_res_unit {
    mtmd_snake snake1;
    nabla_tensor * conv1_w = nullptr;
    nabla_tensor * conv1_b = nullptr;
    mtmd_snake snake2;
    nabla_tensor * conv2_w = nullptr;
    nabla_tensor * conv2_b = nullptr;
};

// Query, key and value projections without bias.
struct mtmd_basic_transformer_block {
    nabla_tensor * norm1_w = nullptr;
    nabla_tensor * norm1_b = nullptr;
    nabla_tensor * to_q_w = nullptr;
    nabla_tensor * to_k_w = nullptr;
    nabla_tensor * to_v_w = nullptr;
    nabla_tensor * to_out_w = nullptr;
    nabla_tensor * to_out_b = nullptr;
    nabla_tensor * norm3_w = nullptr;
    nabla_tensor * norm3_b = nullptr;
    nabla_tensor * ff_proj_w = nullptr;
    nabla_tensor * ff_proj_b = nullptr;
    nabla_tensor * ff_out_w = nullptr;
    nabla_tensor * ff_out_b = nullptr;
};

struct mtmd_resnet_block {
    mtmd_conv_block block1;
    mtmd_conv_block block2;
    nabla_tensor * mlp_w = nullptr;
    nabla_tensor * mlp_b = nullptr;
    nabla_tensor * res_conv_w = nullptr;
    nabla_tensor * res_conv_b = nullptr;
};

struct mtmd_unet_stage {
    mtmd_resnet_block resnet;
    std::vector<mtmd_basic_transformer_block> transformers;
    nabla_tensor * sampler_w = nullptr;
    nabla_tensor * sampler_b = nullptr;
};

struct mtmd_snake_vae_block {
    mtmd_snake snake;
    nabla_tensor * up_w = nullptr;
    nabla_tensor * up_b = nullptr;
    std::vector<mtmd_snake_res_unit> res_units;   // exactly three
};

// One snake VAE decoder as its graph reads it; in_proj and the biases but conv_in's may be null.
struct mtmd_snake_vae_weights {
    nabla_tensor * in_proj_w = nullptr;
    nabla_tensor * in_proj_b = nullptr;
    nabla_tensor * conv_in_w = nullptr;
    nabla_tensor * conv_in_b = nullptr;
    std::vector<mtmd_snake_vae_block> blocks;
    mtmd_snake post_snake;
    nabla_tensor * conv_out_w = nullptr;
    nabla_tensor * conv_out_b = nullptr;
};

struct mtmd_seanet_block {
    nabla_tensor * res_conv1_w = nullptr;
    nabla_tensor * res_conv1_b = nullptr;
    nabla_tensor * res_conv2_w = nullptr;
    nabla_tensor * res_conv2_b = nullptr;
    nabla_tensor * scale_conv_w = nullptr;
    nabla_tensor * scale_conv_b = nullptr;
};

struct mtmd_seanet {
    nabla_tensor * conv_in_w = nullptr;
    nabla_tensor * conv_in_b = nullptr;
    nabla_tensor * conv_out_w = nullptr;
    nabla_tensor * conv_out_b = nullptr;
    std::vector<mtmd_seanet_block> blocks;
};

struct mtmd_codec_up_block {
    nabla_tensor * conv_w = nullptr;
    nabla_tensor * conv_b = nullptr;
    nabla_tensor * dwconv_w = nullptr;
    nabla_tensor * dwconv_b = nullptr;
    nabla_tensor * norm_w = nullptr;
    nabla_tensor * norm_b = nullptr;
    nabla_tensor * pw1_w = nullptr;
    nabla_tensor * pw1_b = nullptr;
    nabla_tensor * pw2_w = nullptr;
    nabla_tensor * pw2_b = nullptr;
    nabla_tensor * gamma = nullptr;
};

struct mtmd_dac_res_unit {
    mtmd_snake act1;
    nabla_tensor * conv1_w = nullptr;
    nabla_tensor * conv1_b = nullptr;
    mtmd_snake act2;
    nabla_tensor * conv2_w = nullptr;
    nabla_tensor * conv2_b = nullptr;
};

struct mtmd_dac_block {
    mtmd_snake snake;
    nabla_tensor * conv_w = nullptr;
    nabla_tensor * conv_b = nullptr;
    std::vector<mtmd_dac_res_unit> res_units;
};

// One multi-token prediction block of drama3_gen.
struct mtmd_mtp_block {
    nabla_tensor * enorm = nullptr;
    nabla_tensor * hnorm = nullptr;
    nabla_tensor * eh_proj = nullptr;
    nabla_tensor * embd = nullptr;
    nabla_tensor * out_norm = nullptr;
};

// The flow head of pockettts_gen.
struct mtmd_flow_time_embedder {
    nabla_tensor * freqs = nullptr;
    nabla_tensor * up_w = nullptr;
    nabla_tensor * up_b = nullptr;
    nabla_tensor * down_w = nullptr;
    nabla_tensor * down_b = nullptr;
    nabla_tensor * norm = nullptr;
};

struct mtmd_flow_block {
    nabla_tensor * norm_w = nullptr;
    nabla_tensor * norm_b = nullptr;
    nabla_tensor * up_w = nullptr;
    nabla_tensor * up_b = nullptr;
    nabla_tensor * down_w = nullptr;
    nabla_tensor * down_b = nullptr;
    nabla_tensor * ada_w = nullptr;
    nabla_tensor * ada_b = nullptr;
};

// The codec decoder of zonos3_gen.
struct mtmd_zonos3_block {
    nabla_tensor * norm1_w = nullptr;
    nabla_tensor * norm1_b = nullptr;
    nabla_tensor * qkv_w = nullptr;
    nabla_tensor * wo_w = nullptr;
    nabla_tensor * attn_scale = nullptr;
    nabla_tensor * norm2_w = nullptr;
    nabla_tensor * norm2_b = nullptr;
    nabla_tensor * ffn1_w = nullptr;
    nabla_tensor * ffn2_w = nullptr;
    nabla_tensor * ffn_scale = nullptr;
};

struct mtmd_zonos3_stage {
    nabla_tensor * in_w = nullptr;
    nabla_tensor * out_w = nullptr;
    std::vector<mtmd_zonos3_block> blocks;
};

// The encoder of voxcpm2's audio VAE.
struct mtmd_vae_enc_block {
    nabla_tensor * snake_alpha = nullptr;
    nabla_tensor * snake_beta = nullptr;
    nabla_tensor * down_w = nullptr;
    nabla_tensor * down_b = nullptr;
    std::vector<mtmd_snake_res_unit> res_units;   // exactly three
};

// One up-sampling stage of chatterbox's HiFT vocoder with its source branch.
struct mtmd_hift_stage {
    nabla_tensor * up_w = nullptr;
    nabla_tensor * up_b = nullptr;
    nabla_tensor * source_down_w = nullptr;
    nabla_tensor * source_down_b = nullptr;
    std::vector<mtmd_snake_resblock_unit> source_resblock;
    std::vector<std::vector<mtmd_snake_resblock_unit>> resblocks;   // exactly three
};

// One block of chatterbox's speech tokenizer: attention with an FSMN memory, then an MLP.
struct mtmd_s3tok_block {
    nabla_tensor * attn_ln_w = nullptr;
    nabla_tensor * attn_ln_b = nullptr;
    nabla_tensor * attn_query_w = nullptr;
    nabla_tensor * attn_query_b = nullptr;
    nabla_tensor * attn_key_w = nullptr;
    nabla_tensor * attn_value_w = nullptr;
    nabla_tensor * attn_value_b = nullptr;
    nabla_tensor * attn_fsmn_block_w = nullptr;
    nabla_tensor * attn_out_w = nullptr;
    nabla_tensor * attn_out_b = nullptr;
    nabla_tensor * mlp_ln_w = nullptr;
    nabla_tensor * mlp_ln_b = nullptr;
    nabla_tensor * mlp_0_w = nullptr;
    nabla_tensor * mlp_0_b = nullptr;
    nabla_tensor * mlp_2_w = nullptr;
    nabla_tensor * mlp_2_b = nullptr;
};

// One direction of one layer of tiny_voca's grapheme-to-phoneme GRU.
struct mtmd_gru_direction {
    std::vector<float> weight_ih;
    std::vector<float> weight_hh;
    std::vector<float> bias_ih;
    std::vector<float> bias_hh;
};

// The host tables and head tensors of tiny_voca.
struct mtmd_tiny_voca_tables {
    nabla_tensor * dur_conv1_w = nullptr;
    nabla_tensor * dur_conv1_b = nullptr;
    nabla_tensor * dur_norm1_w = nullptr;
    nabla_tensor * dur_norm1_b = nullptr;
    nabla_tensor * dur_conv2_w = nullptr;
    nabla_tensor * dur_conv2_b = nullptr;
    nabla_tensor * dur_norm2_w = nullptr;
    nabla_tensor * dur_norm2_b = nullptr;
    nabla_tensor * dur_out_w = nullptr;
    nabla_tensor * dur_out_b = nullptr;
    nabla_tensor * voc_harmonic_w = nullptr;
    nabla_tensor * voc_harmonic_b = nullptr;
    nabla_tensor * voc_noise_w = nullptr;
    nabla_tensor * voc_noise_b = nullptr;
    std::vector<float> token_class;
    std::vector<float> frame_pos_w;
    std::vector<float> frame_pos_b;
    std::vector<float> prosody_head_w;
    std::vector<float> prosody_head_b;
    std::vector<float> prosody_proj_w;
    std::vector<float> prosody_proj_b;
    std::vector<float> g2p_embed;
    std::vector<float> g2p_slot;
    std::vector<mtmd_gru_direction> g2p_gru;   // per layer the forward then the reverse direction
    std::vector<float> g2p_out_w;
    std::vector<float> g2p_out_b;
    int64_t g2p_embed_dim = 0;
    int64_t g2p_hidden = 0;
};

// A built-in voice of a speech generator.
struct mtmd_gen_voice {
    std::vector<float> embedding;
    std::vector<int32_t> ref_tokens;
    std::vector<float> ref_feat;
    std::vector<float> ref_spk;
};

struct mtmd_nabla_context_deleter {
    void operator()(nabla_context * ctx) const { nabla_free(ctx); }
};
struct mtmd_nabf_context_deleter {
    void operator()(nabf_context * ctx) const { nabf_free(ctx); }
};

// One loaded projector model. Members are destroyed in reverse order, so the weights buffer is
// released before the context whose tensors point into it.
struct mtmd_model {
    mtmd_modality modality = MTMD_MODALITY_VISION;
    projector_type proj_type = PROJECTOR_TYPE_MLP;
    mtmd_hparams hparams;
    int32_t max_graph_nodes = 8192;
    bool flash_attn_auto = true;

    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx_data;
    nabla_backend_buffer_holder weights_buffer;
    std::map<nabla_backend_dev_t, size_t> device_weight_bytes;
    // weights laid out once after loading the way a graph reads them (mtmd_model_lay_out_weights)
    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx_laid_out;
    nabla_backend_buffer_holder laid_out_buffer;

    // embeddings and the encoder's outer norms
    nabla_tensor * class_embedding = nullptr;
    nabla_tensor * class_position_embedding = nullptr;
    nabla_tensor * patch_embeddings_0 = nullptr;
    nabla_tensor * patch_embeddings_1 = nullptr;
    nabla_tensor * patch_bias = nullptr;
    nabla_tensor * position_embeddings = nullptr;
    nabla_tensor * norm_embd_w = nullptr;
    nabla_tensor * norm_embd_b = nullptr;
    std::vector<mtmd_hmlp_level> hmlp_levels;
    nabla_tensor * hmlp_final_norm_w = nullptr;
    nabla_tensor * pre_ln_w = nullptr;
    nabla_tensor * pre_ln_b = nullptr;

    std::vector<mtmd_layer> layers;
    int32_t n_deepstack = 0;

    // projector weights shared by several types, read by role
    nabla_tensor * post_ln_w = nullptr;
    nabla_tensor * post_ln_b = nullptr;
    nabla_tensor * mm_fc_w = nullptr;
    nabla_tensor * mm_fc_b = nullptr;
    nabla_tensor * mm_ffn_up_w = nullptr;
    nabla_tensor * mm_ffn_up_b = nullptr;
    nabla_tensor * mm_ffn_gate_w = nullptr;
    nabla_tensor * mm_ffn_gate_b = nullptr;
    nabla_tensor * mm_ffn_down_w = nullptr;
    nabla_tensor * mm_ffn_down_b = nullptr;
    nabla_tensor * mm_post_norm_w = nullptr;
    nabla_tensor * mm_post_norm_b = nullptr;
    nabla_tensor * mm_input_norm_w = nullptr;
    nabla_tensor * mm_input_norm_b = nullptr;
    nabla_tensor * mm_0_w = nullptr;
    nabla_tensor * mm_0_b = nullptr;
    nabla_tensor * mm_2_w = nullptr;
    nabla_tensor * mm_2_b = nullptr;
    nabla_tensor * image_newline = nullptr;
    nabla_tensor * view_seperator = nullptr;
    nabla_tensor * mm_1_w = nullptr;
    nabla_tensor * mm_1_b = nullptr;
    nabla_tensor * mm_3_w = nullptr;
    nabla_tensor * mm_3_b = nullptr;
    nabla_tensor * mm_4_w = nullptr;
    nabla_tensor * mm_4_b = nullptr;
    nabla_tensor * mm_5_w = nullptr;
    nabla_tensor * mm_5_b = nullptr;
    nabla_tensor * mm_6_w = nullptr;
    nabla_tensor * mm_6_b = nullptr;
    nabla_tensor * mm_model_mlp_1_w = nullptr;
    nabla_tensor * mm_model_mlp_1_b = nullptr;
    nabla_tensor * mm_model_mlp_3_w = nullptr;
    nabla_tensor * mm_model_mlp_3_b = nullptr;
    nabla_tensor * mm_model_mlp_0_w = nullptr;
    nabla_tensor * mm_model_mlp_0_b = nullptr;
    nabla_tensor * mm_model_mlp_2_w = nullptr;
    nabla_tensor * mm_model_mlp_2_b = nullptr;
    nabla_tensor * mm_model_proj_w = nullptr;
    nabla_tensor * mm_model_proj_b = nullptr;
    nabla_tensor * mm_model_ln_q_w = nullptr;
    nabla_tensor * mm_model_ln_q_b = nullptr;
    nabla_tensor * mm_input_proj_w = nullptr;
    nabla_tensor * mm_soft_emb_norm_w = nullptr;

    // gemma3nv blocks over all stages and the index of each non-empty stage's last block; yasa2
    // stages
    std::vector<mtmd_mobilenet_block> mobilenet_blocks;
    std::vector<int32_t> stage_ends;
    std::vector<mtmd_convnext_stage> convnext_stages;

    // markers and the audio front end
    nabla_tensor * embedding_norm_w = nullptr;
    nabla_tensor * img_start_embd = nullptr;
    nabla_tensor * img_end_embd = nullptr;
    nabla_tensor * mm_patch_merger_w = nullptr;
    nabla_tensor * mm_patch_merger_b = nullptr;
    nabla_tensor * conv1d_1_w = nullptr;
    nabla_tensor * conv1d_1_b = nullptr;
    nabla_tensor * conv1d_2_w = nullptr;
    nabla_tensor * conv1d_2_b = nullptr;
    nabla_tensor * mm_norm_pre_w = nullptr;
    nabla_tensor * mm_norm_pre_b = nullptr;
    nabla_tensor * mm_norm_mid_w = nullptr;

    // audio encoders' own front ends, projectors and side encoders
    nabla_tensor * downsample_conv_w = nullptr;
    nabla_tensor * downsample_conv_b = nullptr;
    nabla_tensor * downsample_norm_w = nullptr;
    nabla_tensor * downsample_norm_b = nullptr;
    nabla_tensor * rvq_codebook_w = nullptr;
    nabla_tensor * mm_code_embd_w = nullptr;
    std::vector<mtmd_layer> local_layers;
    nabla_tensor * local_norm_w = nullptr;
    nabla_tensor * conv2d_1_w = nullptr;
    nabla_tensor * conv2d_1_b = nullptr;
    nabla_tensor * conv2d_2_w = nullptr;
    nabla_tensor * conv2d_2_b = nullptr;
    nabla_tensor * conv2d_3_w = nullptr;
    nabla_tensor * conv2d_3_b = nullptr;
    nabla_tensor * conv_out_w = nullptr;
    std::vector<mtmd_cnx_encoder> cnx_encoders;
    std::vector<mtmd_spark_patch> spark_patches;
    std::vector<mtmd_layer> spk_layers;
    nabla_tensor * spk_input_proj_w = nullptr;
    nabla_tensor * spk_pre_ln_w = nullptr;
    nabla_tensor * spk_pre_ln_b = nullptr;
    nabla_tensor * spk_post_ln_w = nullptr;
    nabla_tensor * spk_post_ln_b = nullptr;
    nabla_tensor * spk_head_proj_w = nullptr;
    nabla_tensor * spk_head_proj_b = nullptr;
    nabla_tensor * spk_head_upsample_w = nullptr;
    nabla_tensor * spk_head_upsample_b = nullptr;
    nabla_tensor * spk_head_fc1_w = nullptr;
    nabla_tensor * spk_head_fc1_b = nullptr;
    nabla_tensor * spk_head_fc2_w = nullptr;
    nabla_tensor * spk_head_fc2_b = nullptr;
    nabla_tensor * fusion_asr_norm_w = nullptr;
    nabla_tensor * fusion_asr_norm_b = nullptr;
    nabla_tensor * fusion_spk_norm_w = nullptr;
    nabla_tensor * fusion_spk_norm_b = nullptr;
    nabla_tensor * fusion_spk_kernel = nullptr;
    std::vector<float> spk_sil_emb;
    std::array<nabla_tensor *, 7> conv1d_w = {};   // indices 0, 2, 3, 5 and 6 are used
    std::array<nabla_tensor *, 7> conv1d_b = {};
    nabla_tensor * pre_encode_out_w = nullptr;
    nabla_tensor * pre_encode_out_b = nullptr;
    std::array<nabla_tensor *, 2> a_conv1d_w = {};
    std::array<nabla_tensor *, 2> a_conv1d_b = {};
    std::array<nabla_tensor *, 2> a_conv1d_norm_w = {};
    nabla_tensor * a_input_proj_w = nullptr;
    nabla_tensor * a_input_proj_b = nullptr;
    nabla_tensor * a_pre_encode_out_w = nullptr;
    nabla_tensor * a_pre_encode_out_b = nullptr;
    nabla_tensor * a_dmel_embd_w = nullptr;
    nabla_tensor * a_dmel_final_norm_w = nullptr;
    nabla_tensor * enc_ctc_out_w = nullptr;
    nabla_tensor * enc_ctc_out_b = nullptr;
    nabla_tensor * enc_ctc_out_mid_w = nullptr;
    nabla_tensor * enc_ctc_out_mid_b = nullptr;
    std::vector<mtmd_proj_block> proj_blocks;

    // speech generators: code generator, reference encoder, residual quantizer, codec stacks
    nabla_tensor * code_proj_in_w = nullptr;
    nabla_tensor * code_proj_in_b = nullptr;
    nabla_tensor * code_embd = nullptr;
    nabla_tensor * code_head = nullptr;
    nabla_tensor * code_out_embd = nullptr;
    nabla_tensor * code_output_norm = nullptr;
    nabla_tensor * code_tok_embd = nullptr;
    nabla_tensor * code_head_norm = nullptr;
    nabla_tensor * code_mask_embd = nullptr;
    std::vector<mtmd_layer> ref_enc_layers;
    nabla_tensor * ref_quant_first_in_proj = nullptr;
    nabla_tensor * ref_quant_first_codebook = nullptr;
    nabla_tensor * ref_quant_rest_in_proj = nullptr;
    nabla_tensor * ref_quant_rest_codebook = nullptr;
    nabla_tensor * rvq_first_in_proj_w = nullptr;
    nabla_tensor * rvq_first_in_proj_b = nullptr;
    nabla_tensor * rvq_first_out_proj_w = nullptr;
    nabla_tensor * rvq_first_out_proj_b = nullptr;
    nabla_tensor * rvq_first_codebook = nullptr;
    nabla_tensor * rvq_rest_in_proj_w = nullptr;
    nabla_tensor * rvq_rest_in_proj_b = nullptr;
    nabla_tensor * rvq_rest_out_proj_w = nullptr;
    nabla_tensor * rvq_rest_codebook = nullptr;
    nabla_tensor * codec_pre_conv_w = nullptr;
    nabla_tensor * codec_pre_conv_b = nullptr;
    nabla_tensor * codec_downsample_w = nullptr;
    nabla_tensor * codec_tfm_in_proj_w = nullptr;
    nabla_tensor * codec_tfm_in_proj_b = nullptr;
    nabla_tensor * codec_tfm_out_proj_w = nullptr;
    nabla_tensor * codec_tfm_out_proj_b = nullptr;
    nabla_tensor * codec_tfm_output_norm = nullptr;
    std::vector<mtmd_layer> codec_tfm_layers;
    std::vector<mtmd_codec_up_block> codec_convnext_blocks;
    nabla_tensor * dac_entry_w = nullptr;
    nabla_tensor * dac_entry_b = nullptr;
    std::vector<mtmd_dac_block> dac_blocks;
    nabla_tensor * dac_post_snake_alpha = nullptr;
    nabla_tensor * dac_post_snake_beta = nullptr;
    nabla_tensor * dac_post_conv_w = nullptr;
    nabla_tensor * dac_post_conv_b = nullptr;
    mtmd_seanet seanet;
    nabla_tensor * upsample_w = nullptr;
    std::vector<mtmd_layer> gen_tfm_layers;
    std::vector<mtmd_mtp_block> code_mtp_blocks;

    // pockettts_gen's flow head
    nabla_tensor * flow_input_proj_w = nullptr;
    nabla_tensor * flow_input_proj_b = nullptr;
    nabla_tensor * flow_cond_embd_w = nullptr;
    nabla_tensor * flow_cond_embd_b = nullptr;
    nabla_tensor * flow_final_ada_w = nullptr;
    nabla_tensor * flow_final_ada_b = nullptr;
    nabla_tensor * flow_final_proj_w = nullptr;
    nabla_tensor * flow_final_proj_b = nullptr;
    std::vector<mtmd_flow_time_embedder> flow_time_embedders;
    std::vector<mtmd_flow_block> flow_blocks;
    nabla_tensor * out_eos_w = nullptr;
    nabla_tensor * out_eos_b = nullptr;
    nabla_tensor * input_linear_w = nullptr;
    nabla_tensor * emb_mean = nullptr;
    nabla_tensor * emb_std = nullptr;
    nabla_tensor * quant_out_w = nullptr;

    // zonos3_gen's codec decoder and its host matrices
    nabla_tensor * zonos3_sem_table = nullptr;
    nabla_tensor * zonos3_sem_bias = nullptr;
    std::vector<mtmd_dw_conv_block> zonos3_sem_blocks;
    nabla_tensor * zonos3_sem_out_w = nullptr;
    nabla_tensor * zonos3_sem_out_b = nullptr;
    nabla_tensor * zonos3_res_table = nullptr;
    nabla_tensor * zonos3_res_bias = nullptr;
    std::vector<mtmd_zonos3_stage> zonos3_stages;
    std::vector<mtmd_dw_conv_block> zonos3_head_blocks;
    nabla_tensor * zonos3_head_norm_w = nullptr;
    nabla_tensor * zonos3_head_norm_b = nullptr;
    nabla_tensor * zonos3_head_out_w = nullptr;
    nabla_tensor * zonos3_head_out_b = nullptr;
    std::vector<float> zonos3_mixer;
    std::vector<float> zonos3_resample;
    int64_t zonos3_mixer_width = 0;
    int64_t zonos3_resample_rows = 0;
    int64_t zonos3_resample_width = 0;

    // the snake VAE decoder
    nabla_tensor * vae_dec_in_proj_w = nullptr;
    nabla_tensor * vae_dec_in_proj_b = nullptr;
    nabla_tensor * vae_dec_conv_in_w = nullptr;
    nabla_tensor * vae_dec_conv_in_b = nullptr;
    std::vector<mtmd_snake_vae_block> vae_dec_blocks;
    mtmd_snake vae_dec_post_snake;
    nabla_tensor * vae_dec_conv_out_w = nullptr;
    nabla_tensor * vae_dec_conv_out_b = nullptr;

    // the flow, diffusion and VAE generators; their single tensors are kept in named_tensors
    std::vector<float> yue2_nar_time_0_w;
    std::vector<float> yue2_nar_time_0_b;
    std::vector<float> yue2_nar_time_2_w;
    std::vector<float> yue2_nar_time_2_b;
    std::vector<mtmd_layer> voxcpm2_enc_layers;
    std::vector<mtmd_snake_vae_block> voxcpm2_vae_blocks;
    std::vector<nabla_tensor *> voxcpm2_vae_sr_scale;
    std::vector<nabla_tensor *> voxcpm2_vae_sr_bias;
    // each block's up weight (K, C_out, C_in) as f32 (C_in, C_out x K), tap-major; null when not laid out
    std::vector<nabla_tensor *> voxcpm2_vae_up_t;
    // the AudioVAE's weights are held by a device: its graph is built from operations devices compute
    bool voxcpm2_vae_on_device = false;
    std::vector<mtmd_layer> music3_flow_layers;
    std::vector<mtmd_conformer_block> chatterbox_fenc_encoders;
    std::vector<mtmd_conformer_block> chatterbox_fenc_up_encoders;
    mtmd_unet_stage chatterbox_est_down_block;
    std::vector<mtmd_unet_stage> chatterbox_est_mid_blocks;
    mtmd_unet_stage chatterbox_est_up_block;
    mtmd_conv_block chatterbox_est_final_block;
    std::vector<mtmd_hift_stage> chatterbox_hift_stages;
    std::vector<std::pair<nabla_tensor *, nabla_tensor *>> chatterbox_hift_f0_condnet;   // weight, bias
    std::vector<mtmd_s3tok_block> chatterbox_s3tok_blocks;

    // speaker and codec encoders
    nabla_tensor * conv_out_b = nullptr;
    nabla_tensor * asp_attn_w = nullptr;
    nabla_tensor * asp_attn_b = nullptr;
    nabla_tensor * asp_tdnn_w = nullptr;
    nabla_tensor * asp_tdnn_b = nullptr;
    nabla_tensor * speaker_proj_w = nullptr;
    nabla_tensor * enc_rvq_first_codebook = nullptr;
    nabla_tensor * enc_rvq_rest_codebook = nullptr;
    nabla_tensor * mm_a_code_embd = nullptr;
    nabla_tensor * vae_enc_conv_in_w = nullptr;
    nabla_tensor * vae_enc_conv_in_b = nullptr;
    std::vector<mtmd_vae_enc_block> vae_enc_blocks;
    nabla_tensor * vae_enc_fc_mu_w = nullptr;
    nabla_tensor * vae_enc_fc_mu_b = nullptr;
    nabla_tensor * spk_head_conv1_w = nullptr;
    mtmd_batch_norm spk_head_bn1;
    std::array<mtmd_res_conv_block, 2> spk_head_layer1 = {};
    std::array<mtmd_res_conv_block, 2> spk_head_layer2 = {};
    nabla_tensor * spk_head_conv2_w = nullptr;
    mtmd_batch_norm spk_head_bn2;
    nabla_tensor * spk_xvec_tdnn_w = nullptr;
    mtmd_batch_norm spk_xvec_tdnn_bn;
    std::array<mtmd_cam_dense_block, 3> spk_xvec_blocks = {};
    mtmd_batch_norm spk_xvec_out_bn;
    nabla_tensor * spk_xvec_dense_w = nullptr;
    mtmd_batch_norm spk_xvec_dense_bn;

    // table-driven front ends
    nabla_tensor * soprano_input_w = nullptr;
    nabla_tensor * soprano_input_b = nullptr;
    nabla_tensor * soprano_norm_w = nullptr;
    nabla_tensor * soprano_norm_b = nullptr;
    nabla_tensor * soprano_output_norm_w = nullptr;
    nabla_tensor * soprano_output_norm_b = nullptr;
    nabla_tensor * soprano_output_w = nullptr;
    nabla_tensor * soprano_output_b = nullptr;
    std::vector<mtmd_codec_up_block> soprano_up_blocks;
    mtmd_tiny_voca_tables tiny_voca;

    // tensors later code finds by name (among them every projector tensor with no role slot of its
    // own, under its file name), speaker-encoder tensors and built-in voices
    std::map<std::string, nabla_tensor *> named_tensors;
    std::map<std::string, nabla_tensor *> spk_tensors;
    std::map<std::string, mtmd_gen_voice> voices;

    nabla_tensor * tok_embd_sep = nullptr;   // separator rows appended after an image
    nabla_tensor * boi = nullptr;
    nabla_tensor * eoi = nullptr;
    nabla_tensor * mm_pre_norm_w = nullptr;

    // the SAM encoder of the deepseek OCR types
    int32_t n_sam_layers = 12;
    std::vector<mtmd_layer> sam_layers;

    std::map<std::string, mtmd_clamp_info> clamp_info;
};

using mtmd_model_ptr = std::unique_ptr<mtmd_model>;

// A load-progress report in 0..1; false asks the loader to stop.
typedef bool (*mtmd_progress_callback)(float progress, void * user_data);

// An opened projector file: the parsed keys and tensor descriptions, with typed key getters.
class mtmd_model_loader {
public:
    // Parses the file; header_only skips the tensor list. Throws std::runtime_error on failure.
    mtmd_model_loader(const char * fname, bool header_only, mtmd_progress_callback progress_callback = nullptr,
                      void * progress_callback_user_data = nullptr);
    mtmd_model_loader(const mtmd_model_loader &) = delete;
    mtmd_model_loader & operator=(const mtmd_model_loader &) = delete;

    // Each getter throws "Key not found: <key>" for a missing required key and leaves the
    // destination as it was for a missing optional one.
    void get_bool(const std::string & key, bool & out, bool required = true) const;
    void get_u32(const std::string & key, int32_t & out, bool required = true) const;
    void get_i32(const std::string & key, int32_t & out, bool required = true) const;
    void get_f32(const std::string & key, float & out, bool required = true) const;
    void get_string(const std::string & key, std::string & out, bool required = true) const;
    void get_arr_int(const std::string & key, std::vector<int32_t> & out, bool required = true) const;
    void get_arr_f32(const std::string & key, std::vector<float> & out, bool required = true) const;

    // Creates the model's tensors in one buffer of `buft` and, unless no_alloc, reads their data.
    void load_tensors(mtmd_model & model, nabla_backend_buffer_type_t buft, bool no_alloc);

    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx_meta;
    std::unique_ptr<nabf_context, mtmd_nabf_context_deleter> ctx_nabf;
    std::string fname;
    size_t model_size = 0;
    bool has_vision = false;
    bool has_audio = false;
    bool has_gen_audio = false;
    mtmd_progress_callback progress_callback = nullptr;
    void * progress_callback_user_data = nullptr;

private:
    int64_t find_key_typed(const std::string & key, enum nabf_type type, bool required, const char * func) const;
};

// Reads the keys of one modality into the model's type and hyper-parameters, applies the type's
// rules and checks the result. Throws std::runtime_error on a bad file.
void load_hparams(mtmd_model_loader & loader, mtmd_model & model, mtmd_modality modality);

// The final checks of load_hparams on the hyper-parameters of a model of that modality.
void mtmd_check_hparams(const mtmd_hparams & hparams, mtmd_modality modality, projector_type type);

struct mtmd_model_load_params {
    int32_t image_min_tokens = -1;   // the user's token limits (values below 1: from the file)
    int32_t image_max_tokens = -1;
    bool no_alloc = false;   // create tensors and buffer, read no data (memory estimate)
    mtmd_progress_callback progress_callback = nullptr;
    void * progress_callback_user_data = nullptr;
};

// Builds one model of an opened file: defaults, hyper-parameters, tensors, default-voice check.
struct mtmd_model_load_modality {
    const mtmd_model_load_params & params;
    mtmd_model_loader & loader;
    nabla_backend_buffer_type_t buft;

    mtmd_model_ptr operator()(mtmd_modality modality) const;
};

// The models of one file; released generator first, vision last.
struct mtmd_models {
    mtmd_model_ptr vision;
    mtmd_model_ptr audio;
    mtmd_model_ptr gen;
};

// Loads every model the file holds (no audio model beside a gemma3nv vision model) into `buft`.
// Throws std::runtime_error; what was built is released.
mtmd_models mtmd_model_load_all(const char * path, const mtmd_model_load_params & params,
                                nabla_backend_buffer_type_t buft);

struct mtmd_model_caps {
    bool has_vision = false;
    bool has_audio = false;
    bool has_gen_audio = false;
};

// Reads only the header of the file; throws std::runtime_error when it cannot be read.
mtmd_model_caps mtmd_model_read_caps(const char * path);

struct mtmd_image_f32;

// Output queries; pure functions of the type, the hyper-parameters, a few tensor shapes and the
// image. A type a query does not cover ends the program.
// The width is 0 when the model lacks the tensor its type reads it from.
int32_t mtmd_model_n_mmproj_embd(const mtmd_model & model);
int32_t mtmd_model_n_output_tokens(const mtmd_model & model, const mtmd_image_f32 & img);
// Output tokens along x and y for grid-shaped outputs; other types give the count by 1.
int32_t mtmd_model_n_output_x(const mtmd_model & model, const mtmd_image_f32 & img);
int32_t mtmd_model_n_output_y(const mtmd_model & model, const mtmd_image_f32 & img);
// How many images one encode may merge: 2 or 1.
int32_t mtmd_model_max_merge_batch(const mtmd_model & model);

// Hyper-parameter rule helpers. Pixel budgets are formed in 64 bits; one above INT32_MAX refuses
// the file with std::runtime_error.
void mtmd_set_resize_algo(mtmd_hparams & hparams, int32_t algo, bool torch);
void mtmd_add_res_candidates_tiles(mtmd_model & model);
void mtmd_add_res_candidates_grid(mtmd_model & model, int32_t n);
void mtmd_set_pixel_limits_from_tokens(mtmd_hparams & hparams, int32_t min_tokens, int32_t max_tokens);
void mtmd_apply_custom_token_limits(mtmd_hparams & hparams);
void mtmd_set_warmup_side_square(mtmd_hparams & hparams, int32_t n_tokens);
// The pixels of one output token, (n_merge * patch_size)^2; INT64_MAX when that does not fit.
int64_t mtmd_pixels_per_token(const mtmd_hparams & hparams);
// The pixels of n_tokens output tokens; a budget beyond INT32_MAX refuses the file.
int32_t mtmd_token_pixels(const mtmd_hparams & hparams, int64_t n_tokens, const char * what);

// The rules of the vision projector types (inkling only as a vision model); false for any other
// type. Throws std::runtime_error on a bad file.
bool mtmd_apply_vision_rules(mtmd_model_loader & loader, mtmd_model & model);

// Largest image token count of a vision model, -1 when unbounded.
int32_t mtmd_model_max_image_tokens(const mtmd_model & model);

// Copies a tensor of the model's named_tensors into floats (f32 or widened f16): the element
// count; a null destination only reports it; 0 when the name is unknown, the capacity is too small
// or the type is neither.
size_t mtmd_model_read_tensor_f32(const mtmd_model & model, const std::string & name, float * dst, size_t capacity);

// The rules of the audio-encoder and speech-generator types (and inkling outside vision); false
// for a type they do not cover.
bool mtmd_apply_audio_rules(mtmd_model_loader & loader, mtmd_model & model);

// Product of the audio tokenizer's downsampling ratios; every partial product must lie in
// 1 .. 2^20, else std::runtime_error.
int mtmd_checked_dims_product(const mtmd_hparams & hparams);

// Lays out, after the weights hold their values, the copies of weights a graph would otherwise
// rearrange on every call (voxcpm2's AudioVAE up weights), in their own buffer of the weights'
// buffer type, and notes whether voxcpm2's AudioVAE weights are held by a device. Lays out nothing
// for other types or weights that are not f32 in host memory; a graph falls back to rearranging
// them itself.
void mtmd_model_lay_out_weights(mtmd_model & model);
