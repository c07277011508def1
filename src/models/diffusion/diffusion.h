// The diffusion decoders: rnd1, dream, llada, llada-moe and diffusion-gemma, with their attention masks and
// graph inputs.
#pragma once

#include "models/tarn-arch-base.h"

struct tarn_model_rnd1 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_rnd1(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_dream : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_dream(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_llada : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_llada(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_llada_moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_llada_moe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The three diffusion attention inputs: the whole micro-batch (prompt then canvas), a block after
// a cached prefix, and a causal prefill after a prefix.
enum tarn_diffusion_mask_kind {
    TARN_DIFFUSION_MASK_FULL,
    TARN_DIFFUSION_MASK_DECODE,
    TARN_DIFFUSION_MASK_PREFILL,
};

struct tarn_diffusion_mask_dims {
    int64_t n_kv;     // keys per row
    int64_t n_rows;   // query rows
};

// n: the micro-batch's tokens (full) or its block rows (decode, prefill).
tarn_diffusion_mask_dims tarn_diffusion_mask_size(tarn_diffusion_mask_kind kind, int64_t n_prompt, int64_t n);

// Fills a mask of tarn_diffusion_mask_size's shape with -inf, then 0 where a row sees a key; `swa`
// picks the sliding-window mask of the SWA layers (window n_swa of kind swa_type).
void diffusion_mask_fill(float * dst, tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n,
                         uint32_t n_swa, uint32_t swa_type);

void diffusion_mask_fill(nabla_fp16_t * dst, tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n,
                         uint32_t n_swa, uint32_t swa_type);

// The attention mask of a whole micro-batch: n_prefix prompt rows (causal) then canvas rows (all
// keys). Masks are {keys, rows} without key padding, F16 under flash attention, else F32.
class llm_graph_input_attn_diffusion : public llm_graph_input_attn_no_cache {
public:
    llm_graph_input_attn_diffusion(const tarn_hparams & hparams, const tarn_cparams & cparams) :
        llm_graph_input_attn_no_cache(hparams, cparams) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    int64_t n_prefix = 0;   // prompt rows at the start of the micro-batch
};

// The canvas rows of a decode step over the stored prompt keys: keys are the n_prefix stored rows
// followed by the n_rows canvas rows.
class llm_graph_input_attn_diffusion_decode : public llm_graph_input_attn_no_cache {
public:
    llm_graph_input_attn_diffusion_decode(const tarn_hparams & hparams, const tarn_cparams & cparams) :
        llm_graph_input_attn_no_cache(hparams, cparams) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    int64_t n_prefix = 0;   // prompt rows held in the store
    int64_t n_rows = 0;     // canvas rows of the batch
};

// A causal prompt chunk after n_prefix rows already stored.
class llm_graph_input_attn_diffusion_prefill : public llm_graph_input_attn_no_cache {
public:
    llm_graph_input_attn_diffusion_prefill(const tarn_hparams & hparams, const tarn_cparams & cparams) :
        llm_graph_input_attn_no_cache(hparams, cparams) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    int64_t n_prefix = 0;   // rows stored before this batch
    int64_t n_rows = 0;     // rows of this batch
};

// The previous step's canvas logits uploaded from the host for self-conditioning.
class llm_graph_input_sc : public llm_graph_input_i {
public:
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    struct nabla_tensor * sc_logits = nullptr;   // F32 {n_vocab, C}
    const float * host_logits = nullptr;         // n_vocab x C floats, borrowed
    int64_t n_vocab = 0;
    int64_t C = 0;
};

// The diffusion mask input of a phase, created with its masks (the window mask only when the model
// has a window type) and registered with the graph's result. n_prefix and n_rows as the input
// classes above hold them (the full input takes its rows from the micro-batch).
llm_graph_input_attn_no_cache * tarn_build_diffusion_attn_input(const llm_graph_context & g,
                                                                tarn_diffusion_mask_kind kind, int64_t n_prefix,
                                                                int64_t n_rows);

// The self-conditioning input {n_vocab, C} read from host_logits, registered with the result.
llm_graph_input_sc * tarn_build_sc_input(const llm_graph_context & g, const float * host_logits, int64_t n_vocab,
                                         int64_t C);

// Phases of a diffusion-gemma graph; other values build the whole micro-batch.
enum tarn_diffusion_phase_kind {
    DIFFUSION_PHASE_FULL = 0,      // prompt rows then canvas rows in one micro-batch
    DIFFUSION_PHASE_PREFILL = 1,   // a prompt chunk written to the prompt-KV store
    DIFFUSION_PHASE_DECODE = 2,    // canvas rows over the stored prompt keys
};

// What a decoding driver sets on one context before its graphs are built, with the device stores
// those graphs read and write. Owned by the context: two contexts of one model keep their own.
struct tarn_diffusion_state {
    tarn_diffusion_state() = default;
    tarn_diffusion_state(const tarn_diffusion_state &) = delete;
    tarn_diffusion_state & operator=(const tarn_diffusion_state &) = delete;
    ~tarn_diffusion_state();

    int32_t diffusion_phase = DIFFUSION_PHASE_FULL;
    int64_t n_prompt = 0;      // prompt tokens held (or to be held) in the store
    int64_t n_prefilled = 0;   // prompt tokens stored before the current prefill chunk

    bool sc_enabled = false;
    bool sc_on_device = false;                // previous logits read from sc_dev
    float sc_in_scale = 1.0f;                 // on the previous logits before the softmax
    float sc_out_scale = 0.0f;                // on the self-conditioning block's output
    const float * sc_logits_host = nullptr;   // borrowed: the previous canvas logits
    size_t sc_logits_host_len = 0;            // floats behind sc_logits_host

    // prompt-KV store: per layer {n_embd_head_k, n_head_kv, pkv_cap}
    struct nabla_context * pkv_ctx = nullptr;
    nabla_backend_buffer_t pkv_buf = nullptr;
    std::vector<struct nabla_tensor *> pkv_k;
    std::vector<struct nabla_tensor *> pkv_v;
    int64_t pkv_cap = 0;

    // previous canvas logits written back by the graph: {n_vocab, sc_dev_cap}
    struct nabla_context * sc_dev_ctx = nullptr;
    nabla_backend_buffer_t sc_dev_buf = nullptr;
    struct nabla_tensor * sc_dev = nullptr;
    int64_t sc_dev_cap = 0;
};

struct tarn_model_diffusion_gemma : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_diffusion_gemma(const tarn_model_params & params) : tarn_model_base(params) {}
    ~tarn_model_diffusion_gemma() override;
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    uint32_t canvas_length = 0;   // canvas rows of a whole-canvas micro-batch

    struct nabla_tensor * sc_pre_norm = nullptr;
    struct nabla_tensor * sc_gate = nullptr;
    struct nabla_tensor * sc_up = nullptr;
    struct nabla_tensor * sc_down = nullptr;
    bool has_self_cond() const {
        return sc_pre_norm != nullptr && sc_gate != nullptr && sc_up != nullptr && sc_down != nullptr;
    }

    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
        struct nabla_tensor * enc_out_scale = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * gate_inp_scale = nullptr;
        struct nabla_tensor * pre_ffw_norm_2 = nullptr;
        struct nabla_tensor * post_ffw_norm_1 = nullptr;
        struct nabla_tensor * post_ffw_norm_2 = nullptr;
    };
    std::vector<layer_extra> extra;

    // Half-precision transposed token embedding {n_vocab, n_embd}, built on first use; it only
    // depends on the weights, so contexts share it.
    mutable std::mutex sc_embT_mutex;
    mutable struct nabla_tensor * sc_embT = nullptr;
    mutable struct nabla_context * sc_embT_ctx = nullptr;
    mutable nabla_backend_buffer_t sc_embT_buf = nullptr;
    struct nabla_tensor * ensure_sc_embT() const;

    // Store maintenance on a context's state (the buffers live on layer 0's device).
    void ensure_pkv(tarn_diffusion_state & st, int64_t cap, bool f16) const;
    void ensure_sc_dev(tarn_diffusion_state & st, int64_t rows) const;

    struct graph : llm_graph_context {
        graph(const tarn_model_diffusion_gemma & dmodel, const llm_graph_params & params);
        const tarn_model_diffusion_gemma & dmodel;
        tarn_diffusion_state fallback;   // the state of a graph built without a context's own
        tarn_diffusion_state & st;
        int64_t P = 0;   // prompt rows (stored or in the batch)
        int64_t C = 0;   // canvas rows of the batch
        struct nabla_tensor * self_cond(struct nabla_tensor * rows);
    };
};
