// The model object: everything the library knows about one loaded model (identity,
// hyper-parameters, vocabulary, weights, metadata, devices, load parameters), the class family
// through which loading is specialised per architecture, the factory that picks the class, and the
// load sequence with its device choice.
#pragma once

#include "nabla-backend.h"
#include "tarn-arch.h"
#include "base/tarn-cparams.h"
#include "tarn-hparams.h"
#include "tarn-mmap.h"
#include "tarn-model-hadamard.h"
#include "tarn-model-loader.h"
#include "vocab/tarn-vocab.h"
#include "tarn.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// The weight slots of one layer, in slot order; architecture code adds its own. Projections
// carry a scale ("_s") and an activation scale ("_in_s") slot.
// clang-format off
#define TARN_LAYER_SLOTS(X) \
    X(attn_norm) X(attn_norm_b) X(wq) X(wk) X(wv) X(wqkv) X(wo) X(wqkv_gate) \
    X(bq) X(bk) X(bv) X(bqkv) X(bo) X(attn_q_norm) X(attn_k_norm) X(ffn_norm) \
    X(ffn_norm_b) X(ffn_gate) X(ffn_down) X(ffn_up) X(ffn_gate_b) X(ffn_down_b) X(ffn_up_b) X(ffn_gate_inp) \
    X(ffn_gate_exps) X(ffn_down_exps) X(ffn_up_exps) X(ffn_gate_up_exps) X(ffn_gate_shexp) X(ffn_down_shexp) X(ffn_up_shexp) X(ssm_in) \
    X(ssm_out) X(ssm_alpha) X(ssm_beta) X(nextn_eh_proj) X(nextn_shared_head_head) X(rope_freqs) X(rope_long) X(rope_short) \
    X(k_scale) X(v_scale) X(wq_s) X(wk_s) X(wv_s) X(wo_s) X(wqkv_s) X(wqkv_gate_s) \
    X(ffn_gate_s) X(ffn_down_s) X(ffn_up_s) X(ffn_gate_shexp_s) X(ffn_down_shexp_s) X(ffn_up_shexp_s) X(ffn_gate_exps_s) X(ffn_down_exps_s) \
    X(ffn_up_exps_s) X(ssm_in_s) X(ssm_out_s) X(ssm_alpha_s) X(ssm_beta_s) X(nextn_eh_proj_s) X(nextn_shared_head_head_s) X(wq_in_s) \
    X(wk_in_s) X(wv_in_s) X(wo_in_s) X(wqkv_in_s) X(wqkv_gate_in_s) X(ffn_gate_in_s) X(ffn_down_in_s) X(ffn_up_in_s) \
    X(ffn_gate_shexp_in_s) X(ffn_down_shexp_in_s) X(ffn_up_shexp_in_s) X(ffn_gate_exps_in_s) X(ffn_down_exps_in_s) X(ffn_up_exps_in_s) X(ssm_in_in_s) X(ssm_out_in_s) \
    X(ssm_alpha_in_s) X(ssm_beta_in_s) X(nextn_eh_proj_in_s) X(nextn_shared_head_head_in_s)
// clang-format on

struct tarn_layer {
#define TARN_LAYER_SLOT_MEMBER(name) struct nabla_tensor * name = nullptr;
    TARN_LAYER_SLOTS(TARN_LAYER_SLOT_MEMBER)
#undef TARN_LAYER_SLOT_MEMBER

    // Calls fn(struct nabla_tensor *& slot) for every slot in order.
    template <typename F> void for_each_slot(F && fn) {
#define TARN_LAYER_SLOT_VISIT(name) fn(name);
        TARN_LAYER_SLOTS(TARN_LAYER_SLOT_VISIT)
#undef TARN_LAYER_SLOT_VISIT
    }
};

// Rotary-embedding settings of one layer; n_dims 0 means no rotary embedding there.
struct tarn_rope_params {
    int32_t n_dims = 0;
    int32_t n_offs = 0;
    int32_t mode = 0;
    int32_t n_ctx_orig = 0;
    float freq_base = 0.0f;
    float freq_scale = 0.0f;
    float ext_factor = 0.0f;
    float attn_factor = 0.0f;
    float beta_fast = 0.0f;
    float beta_slow = 0.0f;
    struct nabla_tensor * factors = nullptr;
    struct nabla_tensor * extra = nullptr;
};

// The per-layer rope settings read the context's resolved parameters.
using tarn_rope_cparams = tarn_cparams;

struct tarn_model_device {
    bool is_meta = false;
    nabla_backend_dev_t dev = nullptr;
};

// User data of the meta device's split-state function; its address is handed to the meta device.
struct tarn_split_state_ud {
    uint64_t n_devices = 0;
    const struct tarn_model * model = nullptr;
};

struct tarn_model_impl {
    uint64_t n_elements = 0;
    uint64_t n_bytes = 0;
    std::string desc;
    int32_t ftype = 0;

    tarn_mmaps mappings;
    tarn_mlocks mlock_bufs;
    tarn_mlocks mlock_mmaps;

    struct ctx_bufs {
        tarn_nabla_context_ptr ctx;
        std::vector<nabla_backend_buffer_holder> bufs;
    };
    std::vector<ctx_bufs> ctxs_bufs;
    tarn_nabla_context_ptr views_ctx;

    tarn_buft_list cpu_buft_list;
    std::map<nabla_backend_dev_t, tarn_buft_list> gpu_buft_list;

    struct layer_dev {
        nabla_backend_dev_t dev = nullptr;
        tarn_buft_list * buft_list = nullptr;
    };
    layer_dev dev_input;
    layer_dev dev_output;
    std::vector<layer_dev> dev_layer;

    bool has_tensor_overrides = false;
    std::vector<float> tensor_split;   // tarn_max_devices() entries when the parameters give them
};

struct tarn_model {
    uint32_t type = 0;   // size type; tarn_model_type_name gives its label
    tarn_arch arch = LLM_ARCH_UNKNOWN;
    std::string name = "n/a";

    tarn_hparams hparams;

    tarn_vocab vocab;

    std::unordered_map<const struct nabla_tensor *, int32_t> weight_op_prec;
    std::unordered_map<const struct nabla_tensor *, int32_t> weight_src_prec;
    std::unordered_map<const struct nabla_tensor *, struct nabla_tensor *> weight_scales;

    bool attn_rot = true;

    std::vector<std::string> cls_labels;
    std::vector<std::string> decision_labels;
    std::vector<uint32_t> engram_token_map;

    struct nabla_tensor * tok_embd = nullptr;
    struct nabla_tensor * cls = nullptr;
    struct nabla_tensor * cls_b = nullptr;
    struct nabla_tensor * cls_out = nullptr;
    struct nabla_tensor * cls_out_b = nullptr;
    struct nabla_tensor * cls_norm = nullptr;
    struct nabla_tensor * output_norm = nullptr;
    struct nabla_tensor * output_norm_b = nullptr;
    struct nabla_tensor * output = nullptr;
    struct nabla_tensor * output_b = nullptr;
    struct nabla_tensor * output_s = nullptr;
    struct nabla_tensor * output_in_s = nullptr;

    // A one-value weight whose value the graph reads as a float (1.0 until its data is read).
    struct nabla_tensor * scalar = nullptr;
    float scalar_value = 1.0f;

    std::vector<int32_t> target_layers;
    std::vector<tarn_layer> layers;

    struct nabla_tensor * dense_2_out_layers = nullptr;
    struct nabla_tensor * dense_2_out_layers_b = nullptr;
    struct nabla_tensor * dense_3_out_layers = nullptr;

    std::unordered_map<std::string, std::string> nabf_kv;
    std::unordered_map<std::string, std::vector<std::string>> nabf_kv_arr;

    std::vector<tarn_model_device> devices;
    std::vector<std::pair<std::string, struct nabla_tensor *>> tensors_by_name;

    // Weights whose rows are read on demand and prefetched before use.
    std::unordered_map<const struct nabla_tensor *, bool> prefetch_set;

    tarn_split_state_ud split_ud;

    // Weights folded with Hadamard rotations and the tables the graph applies for them.
    tarn_hadamard hadamard;

    // LoRA adapters loaded for this model and not freed yet; the model frees them with itself.
    std::unordered_set<struct tarn_adapter_lora *> loras;

    int64_t t_load_us = 0;
    int64_t t_start_us = 0;

    tarn_model_params params;

    std::unique_ptr<tarn_model_impl> pimpl;

    explicit tarn_model(const tarn_model_params & params);
    virtual ~tarn_model();

    tarn_model(const tarn_model &) = delete;
    tarn_model & operator=(const tarn_model &) = delete;

    // ---- virtual operations, in slot order ----
    virtual tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const;
    virtual tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const;
    virtual uint32_t graph_nodes_per_tensor() const { return 8; }
    virtual bool is_dsa() const { return false; }
    virtual uint32_t weight_layer(uint32_t il) const { return il; }
    virtual void load_stats(tarn_model_loader & ml) = 0;
    virtual void load_hparams(tarn_model_loader & ml) = 0;
    virtual void load_vocab(tarn_model_loader & ml) = 0;
    virtual bool load_tensors(tarn_model_loader & ml) = 0;
    virtual void load_arch_hparams(tarn_model_loader & ml) = 0;
    virtual void load_arch_tensors(tarn_model_loader & ml) = 0;
    virtual void post_create_tensors() {}

    // ---- model operations ----
    struct nabla_tensor * get_rope_factors(const tarn_rope_cparams & cp, uint32_t il) const;
    float get_rope_freq_base(const tarn_rope_cparams & cp, uint32_t il) const;
    float get_rope_freq_scale(const tarn_rope_cparams & cp, uint32_t il) const;

    // The first buffer type of the layer's list that can hold an addition of two n_embd vectors.
    nabla_backend_buffer_type_t select_buft(uint32_t il) const;

    // Creation flags {main layers, next-n layers} for an architecture with next-n layers.
    std::pair<int, int> create_tensor_nextn(const tarn_model_loader & ml, tarn_tensor_id id) const;

    // Rows [r0, r0 + n) of a weight as floats; fatal for a type without a float conversion.
    void read_rows_f32(const struct nabla_tensor * w, int64_t r0, int64_t n, float * out) const;

    // Layers below n_layer_all that own their weights.
    uint32_t n_weight_layers() const;

    // Bytes of the weight buffers per buffer type (what they would need, without allocation).
    std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const;

    // Gives every layer slot a tensor object of its own over weights shared between layers.
    void create_shared_weight_views();

    std::string type_name() const { return tarn_model_type_name(type); }

    // Writes the model's description to the log.
    void print_info() const;
};

// The generic loading steps every architecture class shares.
struct tarn_model_base : tarn_model {
    tarn_model_base * self = nullptr;
    tarn_model_loader * ml = nullptr;   // set only while tensors are created
    tarn_arch tn_arch;
    // Whether the expert router's products run in f32 (besides square-root softplus gating).
    bool router_f32 = false;

    const int TENSOR_DUPLICATED = TARN_TENSOR_DUPLICATED;
    const int TENSOR_NOT_REQUIRED = TARN_TENSOR_NOT_REQUIRED;
    const int TENSOR_SKIP = TARN_TENSOR_SKIP;
    const int TENSOR_FILES_ONLY = TARN_TENSOR_FILES_ONLY;
    const int TENSOR_RESHAPE = TARN_TENSOR_RESHAPE;
    const int TENSOR_LAZY = TARN_TENSOR_LAZY;

    explicit tarn_model_base(const tarn_model_params & params);

    void load_stats(tarn_model_loader & ml) override;
    void load_hparams(tarn_model_loader & ml) override;
    void load_vocab(tarn_model_loader & ml) override;
    bool load_tensors(tarn_model_loader & ml) override;
};

// ---- tensor creation ----

// The weight `tn` in the buffer type of its layer's device; null for an absent optional weight.
struct nabla_tensor * tarn_model_create_tensor(tarn_model_base * model, const tarn_tn & tn,
                                               const std::vector<int64_t> & ne, int flags);
// Expert feed-forward weights: the fused gate-up weight when the file has it, else gate and up.
void create_tensor_gate_up_exps(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_embd, int64_t n_ff,
                                int64_t n_expert, int flags);
// Attention projections: the fused qkv weight when the file has it, else q, k and v; with biases.
void create_tensor_qkv(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_embd, int64_t n_embd_q,
                       int64_t n_embd_k, int64_t n_embd_v, int flags);
nabla_backend_dev_t tarn_model_dev_layer(const struct tarn_model * model, int il);

tarn_buft_list make_cpu_buft_list(const std::vector<tarn_model_device> & devices, bool use_extra_bufts, bool no_host);
tarn_buft_list make_gpu_buft_list(nabla_backend_dev_t dev, int32_t split_mode, const float * tensor_split);

// Cumulative device fractions for spreading layers (one per model device).
std::vector<float> tarn_layer_split_fractions(const std::vector<nabla_backend_dev_t> & devices,
                                              const float * tensor_split, nabla_backend_dev_t cpu_dev);
// The device of a layer ordinal: the first cumulative fraction above its place among the
// offloaded layers, or the CPU (index -1) outside them.
int tarn_layer_device_index(int ordinal, int i_gpu_start, int act_gpu_layers, const std::vector<float> & splits);

// ---- factory ----

using tarn_model_ptr = std::unique_ptr<tarn_model>;
using tarn_model_maker = tarn_model_ptr (*)(const tarn_model_params & params);

// Supplies the class of an architecture that the factory has none of (null takes it away again).
void tarn_model_register_class(tarn_arch arch, tarn_model_maker maker);

// The class of the architecture; std::runtime_error for an architecture without one.
tarn_model_ptr tarn_model_create(tarn_arch arch, const tarn_model_params & params);
// The model for the loader's file: architecture promotion, factory and split-mode check.
tarn_model_ptr tarn_model_create_for_loader(const tarn_model_loader & ml, const tarn_model_params & params);

// ---- model-level helpers ----

struct nabla_tensor * tarn_model_get_tensor(const struct tarn_model * model, const char * name);
struct nabla_tensor * tarn_model_get_weight_scale(const struct tarn_model * model, const struct nabla_tensor * weight);
// Sets the precisions recorded for the product's weight on the node; true when one was set.
bool tarn_model_apply_weight_prec(const struct tarn_model * model, struct nabla_tensor * node);

// Layout of a weight over the devices of the meta device; user_data is the model's split_ud.
// Throws std::runtime_error with the failed consistency check for a tensor that cannot be split.
struct nabla_backend_meta_split_state tarn_meta_get_split_state(const struct nabla_tensor * tensor, void * user_data);
// Lays out every tensor once; throws "load_tensors: cannot split <name> across the devices: <check>".
void tarn_meta_check_split_states(const tarn_model & model, const std::vector<const struct nabla_tensor *> & tensors);

// ---- load sequence ----

struct tarn_load_status {
    int32_t status = -1;   // 0 loaded, -1 error, -2 cancelled
    tarn_model_ptr model;
};

tarn_load_status tarn_model_load(struct nabf_context * metadata, tarn_tensor_data_callback set_tensor_data,
                                 void * set_tensor_data_ud, const std::string & path,
                                 const std::vector<std::string> & splits, FILE * file,
                                 const tarn_model_params & params);

// The shared entry behind the three public ones; n_backend_regs is the number of backend
// registries present (the public entries pass the registry's count).
struct tarn_model * tarn_model_load_from_file_impl(struct nabf_context * metadata,
                                                   tarn_tensor_data_callback set_tensor_data, void * set_tensor_data_ud,
                                                   const std::string & path, const std::vector<std::string> & splits,
                                                   tarn_model_params params, size_t n_backend_regs);

// Logs one dot per new whole percent and a line end at 100%; never cancels.
bool tarn_default_progress_callback(float progress, void * user_data);

// Builds the model's device list from the registered devices; false after an error line.
bool tarn_prepare_model_devices(const tarn_model_params & params, tarn_model & model);
// The same over a given list of registered devices (in registration order).
bool tarn_prepare_model_devices(const tarn_model_params & params, tarn_model & model,
                                const std::vector<nabla_backend_dev_t> & registered);
