// The hyper-parameter record of a model: its shape, attention variants, rotary settings, experts,
// recurrent-state sizes and architecture-specific values, with the accessors every later stage
// reads it through, the name maps it uses and the attention-mask fill of cache-less attention.
#pragma once

#include "nabla.h"
#include "tarn-arch.h"
#include "tarn.h"

#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#define TARN_MAX_LAYERS  512
#define TARN_MAX_EXPERTS 1024

enum tarn_rope_type : int32_t {
    TARN_ROPE_TYPE_NONE = -1,
    TARN_ROPE_TYPE_NORM = 0,
    TARN_ROPE_TYPE_NEOX = 2,
    TARN_ROPE_TYPE_MROPE = 8,
    TARN_ROPE_TYPE_IMROPE = 40,
};

enum tarn_rope_scaling_type : int32_t {
    TARN_ROPE_SCALING_TYPE_UNSPECIFIED = -1,
    TARN_ROPE_SCALING_TYPE_NONE = 0,
    TARN_ROPE_SCALING_TYPE_LINEAR = 1,
    TARN_ROPE_SCALING_TYPE_YARN = 2,
    TARN_ROPE_SCALING_TYPE_LONGROPE = 3,
};

enum tarn_swa_type : uint32_t {
    TARN_SWA_TYPE_NONE = 0,
    TARN_SWA_TYPE_STANDARD = 1,
    TARN_SWA_TYPE_CHUNKED = 2,
    TARN_SWA_TYPE_SYMMETRIC = 3,
};

// Value to name; a name is read back by a scan in value order for an exact match.
extern const std::map<int32_t, const char *> rope_scaling_type_names;
extern const std::map<uint32_t, const char *> rope_section_order_names;
// Classifier activation name to tensor-library unary operation.
extern const std::map<std::string, enum nabla_unary_op> cls_act_types_from_string;
// Hidden activation name to the graph layer's feed-forward activation code.
extern const std::map<std::string, int32_t> hidden_act_types_from_string;

// UNSPECIFIED for a name not in the table.
tarn_rope_scaling_type tarn_rope_scaling_type_from_string(const std::string & name);
// The section order of a name; false when the name is not in the table.
bool tarn_rope_section_order_from_string(const std::string & name, uint32_t & order);
// The feed-forward activation code of a hidden-activation name, or `def` for an unknown name.
int32_t tarn_hidden_act_from_string(const std::string & name, int32_t def);

// The three UTF-8 bytes of U+E000; the vocabulary ends the texts of DNA k-mer tokens with it.
extern const std::string tarn_kmer_marker;

// Label of a model size type: "?B" for 0 and codes above 138.
const char * tarn_model_type_name(uint32_t type);

// The tokens of one micro-batch as the attention-mask fill reads them.
struct tarn_mask_tokens {
    uint32_t n_tokens = 0;
    const tarn_pos * pos = nullptr;         // n_tokens main positions
    const tarn_seq_id * seq_id = nullptr;   // first sequence id of each token
};

struct tarn_hparams {
    bool vocab_only = false;
    bool rope_finetuned = false;
    bool swin_norm = false;
    bool norm_before_residual = false;
    bool norm_before_fc = false;

    uint32_t n_ctx_train = 0;
    uint32_t n_embd = 0;
    uint32_t n_layer_all = 0;
    uint32_t n_layer_nextn = 0;
    uint32_t n_decision_layer = 0;
    uint32_t n_decision_block = 0;   // modern-bert: trailing layers of the decision scoring head
    int32_t ffn_act_type = 0;        // modern-bert: feed-forward activation kind of its regular layers
    int32_t no_rope_layer = -1;
    uint32_t n_expert = 0;
    uint32_t n_rel_attn_bkts = 0;
    uint32_t n_value_expert = 0;
    uint32_t n_value_expert_used = 0;

    std::array<uint32_t, TARN_MAX_LAYERS> kv_source_arr = identity_layers();

    // The plain head sizes and rotary dimensions; the accessors of the same name without "_full"
    // give a layer's value (the sliding-window one on sliding-window layers).
    uint32_t n_embd_head_k_full = 0;
    uint32_t n_embd_head_v_full = 0;
    uint32_t n_embd_head_k_swa = 0;
    uint32_t n_embd_head_v_swa = 0;
    uint32_t n_rot_full = 0;
    uint32_t n_rot_swa = 0;
    uint32_t n_embd_head_k_mla_impl = 0;   // "key_length_mla"; read through n_embd_head_k_mla()
    uint32_t n_embd_head_v_mla_impl = 0;   // "value_length_mla"; read through n_embd_head_v_mla()

    struct {
        uint32_t n_embd = 0;
        uint32_t n_layer = 0;
    } posnet;
    struct {
        uint32_t n_embd = 0;
        uint32_t n_layer = 0;
    } convnext;

    uint32_t n_shortconv_l_cache = 0;
    uint32_t n_embd_shortconv = 0;
    uint32_t n_embd_r_fixed = 0;
    uint32_t d_rel = 0;
    uint32_t rel_extent = 0;
    uint32_t rel_extent_swa = 0;
    uint32_t log_scaling_n_floor = 0;
    float log_scaling_alpha = 0.0f;
    uint32_t n_unpadded_vocab = 0;

    std::array<uint32_t, TARN_MAX_LAYERS> n_head_arr = {};
    std::array<uint32_t, TARN_MAX_LAYERS> n_head_kv_arr = {};
    std::array<uint32_t, TARN_MAX_LAYERS> n_ff_arr = {};
    std::array<uint32_t, TARN_MAX_LAYERS> n_ff_exp_arr = {};
    std::array<uint32_t, TARN_MAX_LAYERS> n_expert_used_arr = {};

    uint32_t n_layer_dense_lead = 0;
    uint32_t n_lora_q = 0;
    uint32_t n_lora_kv = 0;
    uint32_t n_ff_shexp = 0;
    uint32_t n_ff_chexp = 0;
    uint32_t n_expert_shared = 0;
    uint32_t n_norm_groups = 0;
    uint32_t n_expert_groups = 0;
    uint32_t n_group_used = 0;
    uint32_t n_group_experts = 0;
    uint32_t n_lora_kv_swa = 0;
    uint32_t n_embd_head_k_mla_swa = 0;
    uint32_t n_embd_head_v_mla_swa = 0;

    float expert_group_scale = 0.05f;
    float expert_weights_scale = 0.0f;
    bool expert_weights_norm = false;
    uint32_t expert_gating_func = 0;   // 1 softmax, 2 sigmoid, 4 sqrtsoftplus
    uint32_t moe_every_n_layers = 0;
    uint32_t moe_latent_size = 0;
    uint32_t n_moe_layer_step = 0;   // layer il has experts when (il + 1) % step == 0

    float f_norm_eps = 0.0f;
    float f_norm_rms_eps = 0.0f;
    float f_norm_group_eps = 0.0f;
    float f_norm_post_eps = 0.0f;

    float f_attn_logit_softcapping = 50.0f;
    float f_router_logit_softcapping = 30.0f;
    float f_final_logit_softcapping = 30.0f;

    uint32_t rescale_every_n_layers = 0;
    uint32_t time_mix_extra_dim = 0;
    uint32_t time_decay_extra_dim = 0;
    uint32_t wkv_head_size = 0;
    uint32_t token_shift_count = 2;
    uint32_t n_lora_decay = 0;
    uint32_t n_lora_iclr = 0;
    uint32_t n_lora_value_res_mix = 0;
    uint32_t n_lora_gate = 0;

    float rope_attn_factor = 1.0f;
    float freq_base_train = 10000.0f;
    float freq_scale_train = 0.0f;
    float freq_base_swa = 10000.0f;
    float freq_scale_swa = 1.0f;
    float rope_scaling_alpha = 0.0f;
    uint32_t n_ctx_orig_yarn = 0;
    float rope_yarn_log_mul = 0.0f;

    float yarn_ext_factor = -1.0f;
    float yarn_attn_factor = 1.0f;
    float yarn_beta_fast = 32.0f;
    float yarn_beta_slow = 1.0f;

    std::array<int32_t, 4> rope_sections = {};
    uint32_t rope_section_order = 0;
    std::array<uint32_t, TARN_MAX_LAYERS> rope_layers = {};

    uint32_t n_swa = 0;
    uint32_t swa_type = TARN_SWA_TYPE_NONE;
    std::array<uint32_t, TARN_MAX_LAYERS> swa_layers = {};
    std::array<uint32_t, TARN_MAX_LAYERS> recurrent_layer_arr = {};

    uint32_t ssm_d_conv = 0;
    uint32_t ssm_d_inner = 0;
    uint32_t ssm_d_state = 0;
    uint32_t ssm_dt_rank = 0;
    uint32_t ssm_n_group = 0;
    float f_ssm_norm_eps = 0.0f;

    uint32_t n_embd_head_linear = 0;
    uint32_t kda_head_dim = 0;
    bool kda_safe_gate = false;
    uint32_t n_embd_conv_attn = 0;
    uint32_t router_hidden_size = 0;
    uint32_t n_expert_latent = 0;
    uint32_t attn_res_block_size = 0;
    float kda_gate_lower_bound = -INFINITY;
    float situ_beta = 1.0f;
    float situ_linear_beta = 0.0f;

    uint32_t hrm_layers_per_stack = 0;
    uint32_t hrm_h_cycles = 0;
    uint32_t hrm_l_cycles = 0;
    bool hrm_prefix_lm = false;

    uint32_t metis_pass_count = 0;
    uint32_t metis_memory_length = 0;
    uint32_t metis_route_length = 0;
    uint32_t n_lora_pass = 0;
    float metis_continuation_logit_limit = 0.0f;
    float f_xsa_eps = 0.0f;
    std::array<float, 3> f_final_logit_sigmoid_capping = {};

    uint32_t n_ff_mudd = 0;
    uint32_t n_mudd_taps = 0;
    std::array<uint32_t, TARN_MAX_LAYERS> mudd_tap_indices = {};

    uint32_t n_rel_length = 0;
    uint32_t n_rel_extent = 0;
    uint32_t n_vocab_unpadded = 0;
    uint32_t n_vocab = 0;
    uint32_t log_scale_floor = 0;
    float log_scale_alpha = 0.0f;
    float f_qk_clip = 0.0f;
    float f_rel_clip = 0.0f;
    bool ssm_dt_b_c_rms = false;

    float f_clamp_kqv = 0.0f;
    float f_max_alibi_bias = 0.0f;
    float f_logit_scale = 0.0f;
    float f_residual_scale = 0.0f;
    float f_embedding_scale = 0.0f;
    float f_attention_scale = 0.0f;
    uint32_t n_attn_temp_length = 0;
    float f_attn_value_scale = 0.0f;
    // The attention core's logit soft cap (f_attn_logit_softcapping) is applied only when set.
    bool attn_soft_cap = false;
    // Multiplier of the attention logits inside grok's soft cap.
    float f_attn_out_scale = 0.0f;
    // Added to the sum of the chosen expert weights before normalising them, when above 0.
    float f_expert_weights_eps = 0.0f;

    bool causal_attn = true;
    bool use_alibi = false;
    // Attention and feed-forward branches read the same layer input (gptneox).
    bool use_parallel_residual = false;
    // How a context with causal attention off masks each KV cache: 0 every mask non-causal, 1 the
    // cache without a window stays causal, 2 windows apply only to cells older than the micro-batch,
    // 3 the window cache stays causal.
    int32_t non_causal_type = 0;
    // KV cells record token ids; entries without a token record kv_cell_tok_id.
    bool kv_cell_tok = false;
    int32_t kv_cell_tok_id = -1;
    uint32_t n_cls_out = 1;

    uint32_t n_embd_inp_fixed = 0;
    uint32_t n_embd_inp_alt_fixed = 0;
    uint32_t n_embd_out_fixed = 0;

    uint32_t block_size = 0;
    uint32_t conv_kernel_size = 0;
    uint32_t conv_group_size = 0;
    uint32_t selector_rank = 0;
    uint32_t selector_top_k = 0;

    struct {
        uint32_t hidden_size = 0;
        uint32_t candidate_topk = 0;
        uint32_t n_head = 0;
        uint32_t n_layer = 0;
        float vector_eps = 0.0f;
        float logit_scale = 0.0f;
    } lilicorr;

    uint32_t interleave_moe_layer_step = 0;
    // Decoder switches of the tarn family: RMS-normalise Q and K after rope; every
    // n_no_rope_layer_step-th layer skips rope; offset of the attention temperature's position.
    bool use_qk_norm = false;
    uint32_t n_no_rope_layer_step = 4;
    float f_attn_temp_offset = 0.0f;
    uint32_t n_attn_temp_length_alt = 0;
    float f_attn_temp_scale = 0.0f;
    uint32_t realtime_delay_tokens = 0;
    bool classifier_free_guidance = false;

    uint32_t dense_2_feat_in = 0;
    uint32_t dense_2_feat_out = 0;
    uint32_t dense_3_feat_in = 0;
    uint32_t dense_3_feat_out = 0;

    std::array<float, TARN_MAX_LAYERS> xielu_alpha_n = {};
    std::array<float, TARN_MAX_LAYERS> xielu_alpha_p = {};
    std::array<float, TARN_MAX_LAYERS> xielu_beta = {};
    std::array<float, TARN_MAX_LAYERS> xielu_eps = {};

    uint32_t indexer_n_head = 0;
    uint32_t indexer_head_size = 0;
    uint32_t indexer_top_k = 0;
    uint32_t indexer_kpool = 0;
    bool indexer_kpool_select_tail = true;
    uint32_t indexer_row_keys = 3;        // key vectors per indexer cache row when keys are pooled
    bool indexer_kpool_by_rank = false;   // pools cut by rank rather than by aligned positions
    uint32_t indexer_block_size = 0;
    uint32_t indexer_local_blocks = 0;
    std::array<uint32_t, TARN_MAX_LAYERS> indexer_types = {};

    uint32_t dsv4_o_group_count = 0;
    uint32_t dsv4_o_lora_rank = 0;
    uint32_t n_hc = 0;
    uint32_t dsv4_hc_mult = 0;   // residual streams of the latent-attention hyper-connection models
    bool hc_single_pass = false;
    uint32_t hc_sinkhorn_iters = 0;
    uint32_t n_hash_layer = 0;
    float compress_rope_freq_base = 0.0f;
    float hc_eps = 0.0f;
    std::array<uint32_t, TARN_MAX_LAYERS> compress_ratios = {};
    int32_t indexer_candidate_source_layer = -1;
    uint32_t indexer_candidate_top_k_blocks = 0;
    uint32_t indexer_candidate_block_size = 0;
    uint32_t hc_low_rank = 0;
    float hc_magnitude = 0.0f;

    uint32_t ple_ngram_size = 0;
    uint32_t ple_heads_per_ngram = 0;
    uint32_t ple_conv_kernel = 0;
    uint32_t ple_conv_enabled = 0;
    uint32_t n_embd_per_layer = 0;
    uint32_t ple_eos_token_id = 0;
    uint32_t ple_image_token_id = 0;
    uint32_t engram_pad_token_id = 0;
    std::bitset<TARN_MAX_LAYERS> ple_layers;
    std::array<uint64_t, 8> ple_layer_multipliers = {};
    // qwen4exp n-gram embeddings: row width, heads (one row range each), the token that pads
    // n-grams reaching before a sequence start (-1 without them)
    uint32_t ple_head_dim = 0;
    uint32_t ple_n_heads = 0;
    int32_t ple_pad_token_id = -1;
    std::array<uint32_t, 64> ple_head_offsets = {};
    std::array<uint32_t, 64> ple_head_vocab_sizes = {};

    uint32_t n_deepstack_layers = 0;
    std::array<int32_t, TARN_MAX_LAYERS> deepstack_mapping_arr = {};
    uint32_t n_embd_per_layer_alt = 0;

    int32_t dec_start_token_id = -1;
    uint32_t dec_n_layer = 0;

    int32_t pooling_type = 0;
    int32_t cls_pooling_type = -1;
    int32_t rope_type = TARN_ROPE_TYPE_NONE;
    int32_t rope_scaling_type_train = TARN_ROPE_SCALING_TYPE_LINEAR;
    int32_t cls_act_type = NABLA_UNARY_OP_TANH;

    std::array<float, TARN_MAX_LAYERS> swiglu_clamp_exp = {};
    std::array<float, TARN_MAX_LAYERS> swiglu_clamp_shexp = {};
    std::array<float, TARN_MAX_LAYERS> swiglu_clamp = {};

    // ---- operations ----

    // Marks the sliding-window layers of the non-next-n layers with a repeating pattern.
    void set_swa_pattern(uint32_t n_pattern, bool dense_first = false);

    uint32_t n_layer() const { return n_layer_all - n_layer_nextn; }

    uint32_t n_head(uint32_t il) const;
    uint32_t n_head_kv(uint32_t il) const;
    uint32_t n_ff(uint32_t il) const;
    uint32_t n_ff_exp(uint32_t il) const;
    uint32_t n_expert_used(uint32_t il) const;
    uint32_t n_gqa(uint32_t il) const;

    uint32_t n_embd_head_k(uint32_t il) const;
    uint32_t n_embd_head_v(uint32_t il) const;
    uint32_t n_rot(uint32_t il) const;
    uint32_t n_embd_k_gqa(uint32_t il) const;
    uint32_t n_embd_v_gqa(uint32_t il) const;
    uint32_t n_embd_k_gqa_max() const;
    uint32_t n_embd_v_gqa_max() const;
    bool is_n_embd_v_gqa_variable() const;

    uint32_t n_expert_used_max() const;

    bool is_mla() const;
    uint32_t n_embd_head_k_mla() const;
    uint32_t n_embd_head_v_mla() const;

    uint32_t n_embd_inp() const;
    uint32_t n_embd_inp_alt() const;
    uint32_t n_embd_out() const;

    uint32_t n_embd_r() const;
    uint32_t n_embd_s() const;
    uint32_t n_embd_ple_conv() const;

    bool is_swa(uint32_t il) const;
    bool is_swa_any() const;
    bool is_recr(uint32_t il) const;
    bool is_ple(uint32_t il) const;
    uint32_t kv_source(uint32_t il) const;
    bool has_kv(uint32_t il) const;
    bool has_rope(uint32_t il) const;
    bool is_indexer_full(uint32_t il) const;

    uint32_t n_pos_per_embd() const;
    bool use_mrope() const;

    // Fills a [n_kv x n_tokens] half-precision mask for the tokens of one micro-batch attending
    // to each other; `groups` (or null) holds a group per token, 0 meaning every group.
    void fill_mask(nabla_fp16_t * dst, int64_t count, uint32_t n_swa, uint32_t swa_type, bool causal,
                   const int32_t * groups, const tarn_mask_tokens & ubatch, int64_t n_kv, bool debug) const;

    static std::array<uint32_t, TARN_MAX_LAYERS> identity_layers() {
        std::array<uint32_t, TARN_MAX_LAYERS> a{};
        for (uint32_t i = 0; i < TARN_MAX_LAYERS; i++) {
            a[i] = i;
        }
        return a;
    }
};

// Debug printout of a mask: at most 20 rows and 20 columns.
void tarn_print_mask(const nabla_fp16_t * data, int64_t n_tokens, int64_t n_kv, uint32_t n_swa, uint32_t swa_type);

// Rope type of an architecture (some depend on the record); fatal for the placeholder value 183,
// -1 for values above it.
int32_t tarn_arch_rope_type(tarn_arch arch, const tarn_hparams & hparams);

// ---- reading the record from a model file ----

struct tarn_model_loader;

// The model-level values the generic reader fills besides the record, and the architecture hook
// it calls once in the middle of its order.
struct tarn_hparams_target {
    tarn_arch arch;
    tarn_hparams & hparams;
    std::string & name;
    const uint32_t & type;   // size type, set by the architecture hook
    std::unordered_map<std::string, std::string> & nabf_kv;
    std::unordered_map<std::string, std::vector<std::string>> & nabf_kv_arr;
    std::vector<std::string> & cls_labels;
    std::vector<std::string> & decision_labels;
    uint64_t & n_bytes;
    std::string & desc;
    int32_t & ftype;
    std::function<void(tarn_model_loader & ml)> load_arch_hparams;
};

// Fills the record in its fixed order; throws std::runtime_error on bad metadata.
void tarn_load_hparams(const tarn_hparams_target & model, tarn_model_loader & ml);
// Copies the loader's totals.
void tarn_load_stats(const tarn_model_loader & ml, uint64_t & n_elements, uint64_t & n_bytes);
// Reads the sliding-window layers: an array of flags, or a pattern for set_swa_pattern.
void tarn_load_swa_layers(tarn_hparams & hparams, tarn_model_loader & ml, uint32_t default_pattern, bool dense_first);
