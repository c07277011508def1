// The inkling decoders: inkling, inkling2 and its looped variant.
#pragma once

#include "models/tarn-arch-base.h"

// Inkling: relative-position attention (banded flash attention or a gathered KQ bias) on the
// interleaved hybrid memory, four residual short convolutions per layer, dense lead layers, then
// routed experts with shared experts run as indexed experts.
struct tarn_model_inkling : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_inkling(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct nabla_tensor * tok_embd_norm = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_r = nullptr;          // relative-position queries
        struct nabla_tensor * attn_rel_proj = nullptr;   // [buckets, d_rel]
        struct nabla_tensor * shortconv_k = nullptr;
        struct nabla_tensor * shortconv_v = nullptr;
        struct nabla_tensor * shortconv_attn = nullptr;
        struct nabla_tensor * shortconv_mlp = nullptr;
        struct nabla_tensor * ffn_gscale = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Rotates q, k and v by layer il's rotations of the windowed cache's half (`swa` picks it) and
// writes k and v into that half, for the attention kernels that read the cache themselves. Returns
// the value rotation the attention output is turned back with (null: none).
struct nabla_tensor * tarn_inkling_store_kv(const llm_graph_context & g, llm_graph_input_attn_kv_iswa * a, bool swa,
                                            struct nabla_tensor *& q, struct nabla_tensor *& k,
                                            struct nabla_tensor *& v, int il);

class llm_graph_input_mem_hybrid_iswa_rel;

class llm_graph_input_rs;

struct tarn_kv_cache_iswa_context;

struct tarn_memory_recurrent_context;

// inkling2: relative-position attention with per-head sink logits on the interleaved hybrid
// memory, residual short convolutions (dynamic per-head kernels on full-attention keys and
// values), clipped head norms, and a depth mix over finished blocks of layers in place of a plain
// residual stream; SiTU experts with fused gate-up weights; an output head cut to the real
// vocabulary.
struct tarn_model_inkling2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_inkling2(const tarn_model_params & params) : tarn_model_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    TARN_ARCH_LOAD_BUILD_OVERRIDES

    // The weights of a layer beyond the shared layer record.
    struct layer_weights {
        struct nabla_tensor * attn_gate = nullptr;
        struct nabla_tensor * attn_q_clip = nullptr;
        struct nabla_tensor * attn_sink_proj = nullptr;
        struct nabla_tensor * attn_rel = nullptr;
        struct nabla_tensor * attn_rel_bias = nullptr;   // [R, E]
        struct nabla_tensor * attn_rel_clip = nullptr;
        struct nabla_tensor * attn_k_conv = nullptr;
        struct nabla_tensor * attn_v_conv = nullptr;
        struct nabla_tensor * attn_post_conv = nullptr;
        struct nabla_tensor * ffn_post_conv = nullptr;
        struct nabla_tensor * attn_q_inp_norm = nullptr;   // full-attention layers
        struct nabla_tensor * attn_k_inp_norm = nullptr;
        struct nabla_tensor * attn_v_inp_norm = nullptr;
        struct nabla_tensor * attn_k_conv_proj = nullptr;
        struct nabla_tensor * attn_v_conv_proj = nullptr;
        struct nabla_tensor * attn_res_query = nullptr;   // absent on layer 0
        struct nabla_tensor * ffn_res_query = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;
    };
    std::vector<layer_weights> ink2;
    struct nabla_tensor * tok_embd_norm = nullptr;
    struct nabla_tensor * output_res_query = nullptr;
    // Channels of a sequence's convolution-state row (L - 1 values each).
    uint32_t n_conv_state_channels = 0;

    // The loop control of a core layer: message query, then down (q, k, v, ffn), gain (q, k, v,
    // ffn) and forget (q, k, v, ffn).
    using loop_controls = std::array<struct nabla_tensor *, 13>;

    struct graph : llm_graph_context {
        // The whole model: inputs, every layer once, the output head.
        explicit graph(const llm_graph_params & params);
        // Inputs only, when with_layers is false; the caller runs the layers and the output head.
        graph(const llm_graph_params & params, bool with_layers);
        ~graph() override;

        // One application of a layer: s the cache slot, p the physical layer index (block test),
        // cur [n_embd, n_tokens], blocks the finished block list (appended to at block starts).
        // loop [n_embd, 4, n_tokens] and messages (the loop control) are both given or both null.
        struct nabla_tensor * build_inkling2_layer(int s, int p, struct nabla_tensor * cur,
                                                   std::vector<struct nabla_tensor *> & blocks,
                                                   struct nabla_tensor * loop, const loop_controls * messages);
        // Softmax-weighted sums of the RMS-normalised sources (each block, then cur) for every
        // query column: [n_embd, k, n_tokens]. layer -1: no device.
        struct nabla_tensor * inkling2_depth_mix(const std::vector<struct nabla_tensor *> & blocks,
                                                 struct nabla_tensor * cur, struct nabla_tensor * query, int layer);
        // x [C, n_tokens] plus its causal convolution (with the per-head dynamic kernel dyn
        // [Hd L, n_tokens] when given); the last L - 1 inputs go to channels [b, b + C) of the
        // state row.
        struct nabla_tensor * inkling2_shortconv(struct nabla_tensor * x, struct nabla_tensor * kernel,
                                                 struct nabla_tensor * dyn, struct nabla_tensor * state,
                                                 struct nabla_tensor * view, int64_t b);
        // Every head vector of x [D, heads, n_tokens] (times w) scaled to a norm of at most limit.
        struct nabla_tensor * inkling2_clip_norm(struct nabla_tensor * x, struct nabla_tensor * w, float limit,
                                                 int layer);
        // x - tanh(forget h) x + tanh(gain h) lj with h = down [nx; nlj].
        struct nabla_tensor * inkling2_loop_gate(struct nabla_tensor * x, struct nabla_tensor * nx,
                                                 struct nabla_tensor * lj, struct nabla_tensor * nlj,
                                                 const loop_controls & controls, int j);
        // Whether the fused banded attention serves slot s of the kind (0 full, 1 sliding window).
        bool inkling2_banded_fa_usable(int s, int kind);
        // The depth mix of blocks and cur under output_res_query, normed, then the logits of the
        // real vocabulary.
        void build_inkling2_output(struct nabla_tensor * cur, const std::vector<struct nabla_tensor *> & blocks);

        // The graph's inputs.
        llm_graph_input_mem_hybrid_iswa_rel * inp = nullptr;
        llm_graph_input_attn_kv_iswa * inp_attn = nullptr;
        llm_graph_input_rs * inp_rs = nullptr;
        const tarn_kv_cache_iswa_context * kv_ctx = nullptr;
        const tarn_memory_recurrent_context * rctx = nullptr;
        struct nabla_tensor * out_ids = nullptr;
        struct nabla_tensor * tau = nullptr;   // [1, 1, n_tokens]
        struct nabla_tensor * inp_embd = nullptr;

    private:
        struct stacks {
            struct nabla_tensor * k = nullptr;    // [n_embd, m, n_tokens]
            struct nabla_tensor * vt = nullptr;   // [m, n_embd, n_tokens]
        };
        using stack_key = std::pair<nabla_backend_dev_t, std::vector<struct nabla_tensor *>>;
        struct probe_answer {
            int kind;
            nabla_backend_dev_t dev;
            bool supported;
        };
        stacks inkling2_block_stacks(const std::vector<struct nabla_tensor *> & list, nabla_backend_dev_t dev);
        struct nabla_tensor * constant(nabla_backend_dev_t dev, int64_t ne, float value, int64_t n_rows);
        void build_inkling2_inputs();

        std::vector<probe_answer> fused_support;
        struct nabla_tensor * mask_cut[2] = {nullptr, nullptr};
        struct nabla_tensor * rel_pos_cont[2] = {nullptr, nullptr};
        std::map<stack_key, stacks> stack_cache;
        std::map<stack_key, stacks> mix_cache;
        std::map<std::tuple<nabla_backend_dev_t, int64_t, float>, struct nabla_tensor *> const_cache;
    };
};

// inkling2 with a core of layers applied several times: every application has its own cache slot
// (KV layer and convolution state); later passes read the previous pass through loop gates.
struct tarn_model_inkling2_loop : tarn_model_inkling2 {
    explicit tarn_model_inkling2_loop(const tarn_model_params & params) : tarn_model_inkling2(params) {}
    ~tarn_model_inkling2_loop() override;
    // every application of a core layer builds its nodes again over the same weights
    uint32_t graph_nodes_per_tensor() const override {
        return n_stored == 0 ? 32 : 32 * ((hparams.n_layer() + n_stored - 1) / n_stored);
    }
    uint32_t weight_layer(uint32_t il) const override;
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    void post_create_tensors() override;

    uint32_t n_stored = 0;   // P: stored layers
    uint32_t core_start = 0;
    uint32_t core_end = 0;
    uint32_t passes = 0;
    uint32_t rank = 0;
    bool varying = false;
    bool unrolled = false;                            // an "inkling2" file with its layer list unrolled
    std::vector<loop_controls> controls;              // one per core layer, in core order
    struct nabla_tensor * loop_res_query = nullptr;   // unrolled layout: [n_embd, 2 span]
    struct nabla_tensor * loop_kv_res_query = nullptr;

    struct graph : tarn_model_inkling2::graph {
        explicit graph(const llm_graph_params & params);
    };
};
