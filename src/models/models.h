// The architecture classes: one class per architecture, each reading its hyper-parameters,
// creating its weights and building its forward graph through a nested builder on the shared
// graph-building context. This header declares the classes and the few helpers they share.
#pragma once

#include "tarn-graph-context.h"
#include "tarn-graph-inputs.h"
#include "tarn-graph.h"
#include "tarn-model.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

// The graph slots of an architecture class. build_graph makes the architecture's builder for one
// micro-batch (the caller owns it; the graph lands in params.res); on_graph_built runs after it.
struct tarn_arch_graph_slots : tarn_graph_direct_builder {
    virtual std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const = 0;
    virtual void on_graph_built() const {}

    // The model's graph entry: the architecture's builder, then the shared output steps.
    void build_graph_direct(const llm_graph_params & params) const override;
};

// The size-type code of a label of the type table; 0 ("?B") for a label it does not hold.
uint32_t tarn_model_type_code(const char * label);
// Size label of a layer count from a table of (layers, label) pairs; "?B" for the others.
uint32_t tarn_size_label(uint32_t n_layer, std::initializer_list<std::pair<uint32_t, const char *>> table);

// The class of an architecture held in this library; null when there is none.
tarn_model_ptr tarn_model_create_builtin(tarn_arch arch, const tarn_model_params & params);

// One weight of the model's architecture (block bid, -1 for none); null for an absent optional one.
struct nabla_tensor * tarn_arch_tensor(tarn_model_base * model, tarn_tensor_id id, const char * suffix, int bid,
                                       const std::vector<int64_t> & ne, int flags = 0);

// "output" weight, or "token_embd" a second time when the file has none.
void tarn_create_tied_output(tarn_model_base * model, int64_t n_embd, int64_t n_vocab);

// Rope frequency factors shared by every layer: long and short factors with long-rope scaling,
// else "rope_freqs"; optional, and one file tensor for all layers.
void tarn_create_rope_factors(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_rot);

// Rejects a builder whose head sizes disagree (the model cannot be run).
void tarn_require_head_sizes(const llm_graph_context & g, bool check_rot);
// Rejects a builder over a KV cache when the context has no memory (the library may lack the class).
void tarn_require_memory(const llm_graph_context & g);

// ---- the base decoder ----

struct tarn_model_tarn : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_tarn(const tarn_model_params & params) : tarn_model_base(params) {}

    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // The "tarn" weight set, shared with other architectures.
    static void create_tarn_tensors(tarn_model_base * model);

    // 0: causal decoder over the KV cache with the output head; 1: embedding model.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

struct tarn_model_tarn_embed : tarn_model_tarn {
    explicit tarn_model_tarn_embed(const tarn_model_params & params) : tarn_model_tarn(params) {}

    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
};

// ---- tarn4: chunked attention, no-rope layers, interleaved sigmoid-routed experts ----

struct tarn_model_tarn4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_tarn4(const tarn_model_params & params) : tarn_model_base(params) {}

    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // The twin build_graph builds: 0 without chunked attention, 1 with it.
    int graph_kind() const;

    // 0: full attention over the KV cache; 1: interleaved chunked attention.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// ---- dense decoder variants ----

struct tarn_model_orion : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_orion(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_olmo : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_olmo(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_olmo2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_olmo2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;

    // The post-attention and post-FFN norm weights of each layer.
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;

    // 0: full attention; 1: sliding-window layers.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

struct tarn_model_nemotron : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_nemotron(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_maincoder : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_maincoder(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;

    // The maincoder weight set, shared with another architecture.
    static void create_maincoder_tensors(tarn_model_base * model);

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_moshi : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_moshi(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_pangu_embed : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_pangu_embed(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Hyper-parameters and weights are those of the ernie4_5 architecture's dense form.
struct tarn_model_paddleocr : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_paddleocr(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- the Qwen family: dense decoders, mixture-of-experts decoders, multimodal backbones ----

// The one decoder recipe the Qwen-family graphs share: the attention half of every layer, the
// member's feed-forward block and the final norm. Each graph states how it departs from it.
struct tarn_qwen_recipe {
    bool check_rot = true;           // the head size must equal the rotary dimension count
    int attn = 0;                    // 0 KV cache, 1 no cache (bidirectional within the micro-batch)
    bool qk_norm = false;            // per-head RMS norms of Q and K before rope
    bool record_layer_inp = false;   // the result's per-layer input list
    bool ffn_scales = true;          // companion scales of the dense feed-forward weights
    bool name_attn_out = false;      // "attn_out"
    bool name_ffn_sum = false;       // the residual sum named "ffn_out" again
    const std::vector<struct nabla_tensor *> * ffn_norm_override = nullptr;   // with its name
    const char * ffn_norm_name = "ffn_norm";
    // The feed-forward block of a layer on the normed input (null: the dense SwiGLU block).
    std::function<struct nabla_tensor *(struct nabla_tensor * cur, int il)> ffn;
    bool deepstack = false;   // adds the micro-batch's deepstack blocks after the first layers
};

// Runs the layer stack and the final norm ("result_norm", stored as the result's embeddings).
struct nabla_tensor * tarn_qwen_layers(llm_graph_context & g, const tarn_qwen_recipe & r);
// The output head: output x cur (with its scale when `scaled`), plus `bias` when given.
struct nabla_tensor * tarn_qwen_head(llm_graph_context & g, struct nabla_tensor * cur, struct nabla_tensor * bias,
                                     bool scaled);
// Reads "%s.expert_feed_forward_length" (one value or one per layer; optional).
void tarn_qwen_read_expert_width(tarn_hparams & hparams, tarn_model_loader & ml);

#define TARN_QWEN_CLASS_OPS                                  \
    void load_arch_hparams(tarn_model_loader & ml) override; \
    void load_arch_tensors(tarn_model_loader & ml) override; \
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

struct tarn_model_qwen : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    // The qwen2 weight set, shared with qwen2vl.
    static void create_qwen2_tensors(tarn_model_base * model);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen2vl : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen2vl(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    // The qwen3 hyper-parameters and weight set, shared with the decision model.
    void load_qwen3_hparams(tarn_model_loader & ml);
    void create_qwen3_tensors();
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // The layer stack and final norm; the output head is applied by the caller.
        struct nabla_tensor * build_body();
    };
};

struct tarn_model_seed_oss : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_seed_oss(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    std::vector<struct nabla_tensor *> attn_post_norm;   // in place of the ffn norm
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_smollm3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_smollm3(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_spark2_5 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_spark2_5(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    std::vector<struct nabla_tensor *> attn_gate;   // one sigmoid gate per head
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen2moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen2moe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    std::vector<struct nabla_tensor *> ffn_gate_inp_shexp;   // the shared expert's gate
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_qwen3moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen3moe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    // The weight set shared by qwen3moe, rnd1 and qwen3vlmoe.
    static void create_qwen3moe_tensors(tarn_model_base * model);
    // The routed-expert block of these members.
    static struct nabla_tensor * build_experts(const llm_graph_context & g, struct nabla_tensor * cur, int il);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_rnd1 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_rnd1(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_smallthinker : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_smallthinker(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    // 0: plain KV cache; 1: interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// Experts inside the phi3 layer: phimoe runs the phi3 graph in its plain-cache form.
struct tarn_model_phimoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_phimoe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
};

struct tarn_model_qwen3vl : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen3vl(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The speech backbone: the qwen3vl class under its own architecture code.
struct tarn_model_qwen3tts : tarn_model_qwen3vl {
    explicit tarn_model_qwen3tts(const tarn_model_params & params) : tarn_model_qwen3vl(params) {}
};

struct tarn_model_qwen3vlmoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_qwen3vlmoe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Reads "%s.n_deepstack_layers" and the rope sections of the multimodal backbones.
void tarn_qwen3vl_read_common(tarn_hparams & hparams, tarn_model_loader & ml, bool expert_width);

// ---- the decision model: a qwen3 decoder scoring the options marked in its prompt ----

struct tarn_model_vllm_decision2 : tarn_model_qwen3 {
    explicit tarn_model_vllm_decision2(const tarn_model_params & params) : tarn_model_qwen3(params) {}
    TARN_QWEN_CLASS_OPS

    struct nabla_tensor * decision_option_norm = nullptr;
    struct nabla_tensor * decision_option_norm_b = nullptr;
    struct nabla_tensor * decision_query_norm = nullptr;
    struct nabla_tensor * decision_query_norm_b = nullptr;
    struct nabla_tensor * decision_key = nullptr;
    struct nabla_tensor * decision_query = nullptr;
    struct nabla_tensor * decision_option_mlp = nullptr;
    struct nabla_tensor * decision_option_mlp_b = nullptr;
    struct nabla_tensor * decision_query_mlp = nullptr;
    struct nabla_tensor * decision_scorer_out = nullptr;

    // The plan of one micro-batch: output-row indices of the options (in order) and the question.
    struct decision_rows {
        std::vector<int32_t> options;
        int32_t question = 0;
        bool valid = false;
    };
    // From per-token groups (null: none), output flags and the number of distinct sequences.
    static decision_rows compute_rows(int64_t n_tokens, const int32_t * groups, const int8_t * output, int64_t n_seqs);
    static decision_rows compute_rows(const tarn_ubatch & ubatch);
    // The option count a graph is built for.
    static int64_t option_count(const tarn_ubatch & ubatch);

    struct input_decision : llm_graph_input_i {
        struct nabla_tensor * options = nullptr;        // I32 [n_options]
        struct nabla_tensor * question = nullptr;       // I32 [1]
        struct nabla_tensor * invalid_bias = nullptr;   // F32 [1]
        int64_t n_options = 0;

        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;
    };

    struct graph : tarn_model_qwen3::graph {
        explicit graph(const llm_graph_params & params);
        const tarn_model_vllm_decision2 * dmodel;
    };
};

// ---- the Phi family ----

struct tarn_model_phi2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_phi2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // Attention and feed-forward side by side from one layer norm.
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_phi3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_phi3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // The graph of phi3 and of phimoe (biased norms and experts when the model holds them):
    // 0 over the plain KV cache, 1 over the interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
    // The builder a phi3-shaped model runs for its hyper-parameters.
    static std::unique_ptr<llm_graph_context> build_phi3_graph(const llm_graph_params & params);
};

// ---- mixture-of-experts decoders ----

// The layer stack several expert decoders share: pre-norm attention, then a pre-norm routed
// block; each member sets how its attention departs from the plain form.
struct tarn_moe_decoder_recipe {
    int qk = 0;                      // 0 none, 1 per-head RMS before rope, 2 whole-width RMS before rope
    bool iswa = false;               // interleaved sliding-window cache instead of the plain one
    bool check_heads = true;         // key and value head sizes must agree
    bool check_rot = false;          // ... and equal the rotary dimension count
    int64_t n_embd_head = 0;         // 0: the value head size
    bool record_layer_inp = false;   // the result's per-layer input list
    bool name_attn_out = false;      // "attn_out"
    bool attn_out_bias = false;      // the layer's attention output bias
    const std::vector<struct nabla_tensor *> * sinks = nullptr;      // attention sinks per layer
    const std::vector<struct nabla_tensor *> * ffn_norm = nullptr;   // in place of ffn_norm
    const char * ffn_norm_name = "ffn_norm";
    bool nextn = false;                          // the next-n hidden state (all rows kept when it is wanted)
    float kq_scale = 0.0f;                       // 0: 1/sqrt(head size)
    const char * ffn_inp_name = "ffn_inp";       // attention output plus residual
    const char * ffn_out_name = "ffn_moe_out";   // the block's output
    // The routed block of a layer on the normed input.
    std::function<struct nabla_tensor *(struct nabla_tensor * cur, int il)> ffn;
};

// Runs the layer stack; returns the last layer's output before the output norm.
struct nabla_tensor * tarn_moe_decoder_layers(llm_graph_context & g, const tarn_moe_decoder_recipe & r);
// Output norm ("result_norm", the result's embeddings) and head ("result_output", the logits).
void tarn_moe_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL);
// Rejects a model without experts (the message names the architecture when `who` is given).
void tarn_require_experts(const tarn_hparams & hparams, const char * who);

struct tarn_model_olmoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_olmoe(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_maple : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_maple(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_minimax_m2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_minimax_m2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> exp_probs_b;   // expert selection bias per layer
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_openai_moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_openai_moe(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_sinks;
    std::vector<struct nabla_tensor *> attn_post_norm;   // the norm before the expert block
    std::vector<struct nabla_tensor *> ffn_gate_inp_b;
    std::vector<struct nabla_tensor *> ffn_gate_exps_b;
    std::vector<struct nabla_tensor *> ffn_up_exps_b;
    std::vector<struct nabla_tensor *> ffn_down_exps_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_maion_coder : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_maion_coder(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<struct nabla_tensor *> ffn_latent_down;   // expert layers: full width to the latent one
    std::vector<struct nabla_tensor *> ffn_latent_up;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- the frame's stub, shared-expert decoders and latent-attention decoders ----

// The rope record of a layer with the context's frequency base and scale on every layer (no
// sliding-window values); both names are in use.
tarn_rope_params layer_attn_params_ctx_rope(const tarn_model & model, const tarn_rope_cparams & cp, uint32_t il);
inline tarn_rope_params layer_attn_params_ctx_freq(const tarn_model & model, const tarn_rope_cparams & cp,
                                                   uint32_t il) {
    return layer_attn_params_ctx_rope(model, cp, il);
}

// Kept for quantisation only: every slot ends the program.
struct tarn_model_clip : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_clip(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
};

// Reads the shared-expert keys of the group: "%s.leading_dense_block_count" (optional), the expert
// width (one value or one per layer, required) and "%s.expert_shared_count" (required unless
// `shared_optional`).
void tarn_read_shared_expert_keys(tarn_hparams & hparams, tarn_model_loader & ml, bool shared_optional = false);
// Refuses at load what the expert builders cannot run: a gating kind outside 1..4 (naming the key)
// and per-layer expert counts that differ (the builders pass layer 0's). Models without an expert
// layer are not checked.
void tarn_check_expert_routing(const tarn_hparams & hparams, tarn_model_loader & ml, bool check_gating);
// Expert weights of layer il: router, optional selection bias, the n_expert checks, experts and
// shared experts of width `shared`. `fused_gate_up` takes a fused gate-up weight when present.
void tarn_create_shared_expert_layer(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff_exp, int64_t shared,
                                     struct nabla_tensor ** exp_probs_b, bool fused_gate_up, int flags = 0);
// Dense SwiGLU weights of layer il.
void tarn_create_dense_ffn(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff, int flags = 0);
// Routed experts plus the always-on shared experts ("ffn_moe_out", "ffn_shexp", "ffn_out").
struct nabla_tensor * tarn_build_shared_expert_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                                   struct nabla_tensor * exp_probs_b, bool norm_w, int32_t gating);
// The dense SwiGLU block ("ffn_out").
struct nabla_tensor * tarn_build_dense_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il);

// The weights of the group beyond the common layer slots.
struct tarn_shexp_layer {
    struct nabla_tensor * exp_probs_b = nullptr;
    struct nabla_tensor * wq_a = nullptr;
    struct nabla_tensor * wq_b = nullptr;
    struct nabla_tensor * attn_q_a_norm = nullptr;
    struct nabla_tensor * wkv_a_mqa = nullptr;
    struct nabla_tensor * attn_kv_a_norm = nullptr;
    struct nabla_tensor * wk_b = nullptr;
    struct nabla_tensor * wv_b = nullptr;
    struct nabla_tensor * wkv_b = nullptr;
    struct nabla_tensor * nextn_enorm = nullptr;
    struct nabla_tensor * nextn_hnorm = nullptr;
    struct nabla_tensor * nextn_embed_tokens = nullptr;
    struct nabla_tensor * nextn_shared_head_norm = nullptr;
    struct nabla_tensor * layer_output_norm = nullptr;
};

struct tarn_model_shexp_base : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_shexp_base(const tarn_model_params & params) : tarn_model_base(params) {}
    std::vector<tarn_shexp_layer> lx;   // one per layer, next-n layers included
};

struct tarn_model_deepseek : tarn_model_shexp_base {
    explicit tarn_model_deepseek(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_dots1 : tarn_model_shexp_base {
    explicit tarn_model_dots1(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_bailingmoe : tarn_model_shexp_base {
    explicit tarn_model_bailingmoe(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_bailingmoe2 : tarn_model_shexp_base {
    explicit tarn_model_bailingmoe2(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_exaone_moe : tarn_model_shexp_base {
    explicit tarn_model_exaone_moe(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// deepseek2's graph serves mistral4 and deepseek2-ocr; deepseek2 alone also has a next-n head.
struct tarn_model_deepseek2 : tarn_model_shexp_base {
    explicit tarn_model_deepseek2(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // The attention scale of the latent-attention graph for a context's YaRN values.
    static float mla_kq_scale(const tarn_hparams & hp, float freq_scale, float attn_factor);
    // Warns once when the file scales weights that the graph multiplies plainly.
    void post_create_tensors() override;
    bool plain_scales = false;   // a latent-attention weight of the file has a scale
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    // The next-n head: one latent-attention expert block over [token embedding; trunk state].
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

struct tarn_model_mistral4 : tarn_model_deepseek2 {
    explicit tarn_model_mistral4(const tarn_model_params & params) : tarn_model_deepseek2(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
};

struct tarn_model_deepseek2ocr : tarn_model_shexp_base {
    explicit tarn_model_deepseek2ocr(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
};

// The one graph of deepseek2-ocr and mistral4: deepseek2's ordinary graph whatever the type.
std::unique_ptr<llm_graph_context> tarn_build_deepseek2_plain_graph(const llm_graph_params & params);

// ---- dream: the qwen2 decoder attending both ways inside the micro-batch, without a cache ----

struct tarn_model_dream : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_dream(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- the RWKV-7 hyper-parameter reader (rwkv7 and arwkv7) ----
void tarn_load_rwkv7_hparams(tarn_model_base & model, tarn_model_loader & ml);

// ---- classic layer-normed decoders: gpt2, gptneox, falcon ----

// Rejects at load head sizes the graphs cannot run (key and value heads differ; with check_rot,
// the rotary dimension count differs from the head size).
void tarn_require_classic_heads(const tarn_hparams & hparams, bool check_rot);
// The gpt2 and gptneox layer weights: biased norms, fused biased QKV, biased output and GELU block.
void tarn_create_classic_layers(tarn_model_base * model);
// Biased output norm ("result_norm") and head ("result_output", plus the output bias when present).
void tarn_classic_output(llm_graph_context & g, struct nabla_tensor * inpL);

struct tarn_model_gpt2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gpt2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * pos_embd = nullptr;   // learned positions [n_embd, n_ctx_train]
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_gptneox : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gptneox(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_falcon : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_falcon(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // The optional second norm of each layer, feeding the attention branch.
    std::vector<struct nabla_tensor *> attn_norm_2;
    std::vector<struct nabla_tensor *> attn_norm_2_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- the classic pre-norm decoder family: stablelm, starcoder, starcoder2, xverse, refact, plamo, pockettts ----

#define TARN_CLASSIC_FAMILY_CLASS(cls, extra)                                                           \
    struct cls : tarn_model_base, tarn_arch_graph_slots {                                               \
        explicit cls(const tarn_model_params & params) : tarn_model_base(params) {}                     \
        void load_arch_hparams(tarn_model_loader & ml) override;                                        \
        void load_arch_tensors(tarn_model_loader & ml) override;                                        \
        std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override; \
        extra struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };    \
    };

TARN_CLASSIC_FAMILY_CLASS(tarn_model_stablelm, )
// learned positions [n_embd, n_ctx_train]
TARN_CLASSIC_FAMILY_CLASS(tarn_model_starcoder, struct nabla_tensor * pos_embd = nullptr;)
TARN_CLASSIC_FAMILY_CLASS(tarn_model_starcoder2, )
// The xverse weight set, shared with other architectures.
TARN_CLASSIC_FAMILY_CLASS(tarn_model_xverse, static void create_xverse_tensors(tarn_model_base * model);)
TARN_CLASSIC_FAMILY_CLASS(tarn_model_refact, )
TARN_CLASSIC_FAMILY_CLASS(tarn_model_plamo, )
TARN_CLASSIC_FAMILY_CLASS(tarn_model_pockettts, )
#undef TARN_CLASSIC_FAMILY_CLASS

// ---- T5: encoder-decoder ("t5") and encoder alone ("t5encoder") over relative-position buckets ----

struct t5_enc_layer {
    struct nabla_tensor * attn_norm = nullptr;
    struct nabla_tensor * attn_rel_b = nullptr;
    struct nabla_tensor * wq = nullptr;
    struct nabla_tensor * wk = nullptr;
    struct nabla_tensor * wv = nullptr;
    struct nabla_tensor * wo = nullptr;
    struct nabla_tensor * ffn_norm = nullptr;
    struct nabla_tensor * ffn_gate = nullptr;
    struct nabla_tensor * ffn_down = nullptr;
    struct nabla_tensor * ffn_up = nullptr;
};

struct t5_cross_layer {
    struct nabla_tensor * norm = nullptr;
    struct nabla_tensor * wq = nullptr;
    struct nabla_tensor * wk = nullptr;
    struct nabla_tensor * wv = nullptr;
    struct nabla_tensor * wo = nullptr;
};

struct tarn_model_t5 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_t5(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // Encoder weights always; decoder weights (general layer slots plus these) with the decoder.
    void create_t5_tensors(bool with_decoder);

    uint32_t n_enc_layer = 0;   // encoder layers (the model's layer count may cover a deeper decoder)
    struct nabla_tensor * enc_output_norm = nullptr;
    std::vector<t5_enc_layer> enc_layers;
    std::vector<t5_cross_layer> cross_layers;
    std::vector<struct nabla_tensor *> dec_attn_rel_b;
    std::vector<struct nabla_tensor *> cross_attn_rel_b;   // loaded, read by no graph

    // 1: encoder; 0: decoder with cross-attention over the stored encoder rows.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

struct tarn_model_t5encoder : tarn_model_t5 {
    explicit tarn_model_t5encoder(const tarn_model_params & params) : tarn_model_t5(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
};

// ---- Granite decoders: granite, granitemoe, granite_swa ----

// Reads the epsilon, the required logit divisor and the optional residual, embedding and attention
// multipliers.
void tarn_granite_read_scales(tarn_hparams & hparams, tarn_model_loader & ml);
// Reads "%s.deepstack_mapping" and counts its distinct slices; refuses an index past the count.
void tarn_granite_read_deepstack(tarn_hparams & hparams, tarn_model_loader & ml);
// The residual half of a Granite layer from the attention output: both branches scaled by the
// residual multiplier, pre-norm SwiGLU or softmax experts with the optional shared expert.
struct nabla_tensor * tarn_build_granite_ffn(const llm_graph_context & g, struct nabla_tensor * attn,
                                             struct nabla_tensor * residual, int il);
// The same with fused gate-up experts and a shared expert whose up projection holds both halves.
struct nabla_tensor * tarn_build_granite_swa_ffn(const llm_graph_context & g, struct nabla_tensor * attn,
                                                 struct nabla_tensor * residual, int il);

struct tarn_model_granite : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_granite(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_granite_moe : tarn_model_granite {
    explicit tarn_model_granite_moe(const tarn_model_params & params) : tarn_model_granite(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
};

struct tarn_model_granite_swa : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_granite_swa(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_sinks;   // one logit per head joining every softmax
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- Hunyuan MoE, dense and VL ----

// The layer's rope record with its key-norm weight: stored keys are w (.) norm(rope(k)), so the
// cache divides by w before re-rotating them.
tarn_rope_params tarn_hunyuan_key_norm_params(const tarn_model_base & model, const tarn_rope_cparams & cp, uint32_t il);

struct tarn_model_hunyuan_moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_hunyuan_moe(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// hunyuan_vl also re-rotates with the key-norm correction: without it every context shift would
// corrupt its cached keys.
struct tarn_model_hunyuan_vl : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_hunyuan_vl(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_hunyuan_dense : tarn_model_hunyuan_vl {
    explicit tarn_model_hunyuan_dense(const tarn_model_params & params) : tarn_model_hunyuan_vl(params) {}
};

// ---- GLM-4 and GLM-4 MoE (with the next-n graph) ----

// The next-n weights of a layer beside the common slots (null for trunk layers).
struct tarn_glm4_nextn_layer {
    struct nabla_tensor * enorm = nullptr;
    struct nabla_tensor * hnorm = nullptr;
    struct nabla_tensor * embed_tokens = nullptr;
    struct nabla_tensor * shared_head_norm = nullptr;
};

// Refuses a micro-batch of embeddings for a file without multi-section rope (thrown, so the
// decode fails and the batch is not placed).
void tarn_glm4_require_text_or_mrope(const llm_graph_context & g);

struct tarn_model_glm4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_glm4(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<tarn_glm4_nextn_layer> nextn;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_glm4_moe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_glm4_moe(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;   // the norm before the feed-forward block
    std::vector<struct nabla_tensor *> exp_probs_b;
    std::vector<tarn_glm4_nextn_layer> nextn;
    // The feed-forward block of layer il on its normed input (experts plus shared experts, or dense).
    struct nabla_tensor * build_ffn_block(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                          const char * prefix) const;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    // One next-n layer over the trunk's hidden states and the next tokens.
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// ---- next-token-prediction heads: mellum, mimo2 ----

// The token rows (from tok_table, or the batch's embeddings; named "mtp_tok_embd") and the
// trunk's hidden-state rows of a next-token-prediction head; returns the hidden state [n_embd, n].
struct nabla_tensor * tarn_build_mtp_input(llm_graph_context & g, struct nabla_tensor * tok_table, int il,
                                           struct nabla_tensor *& tok);

struct tarn_model_mellum : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_mellum(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    // Expert width: "expert_feed_forward_length", else n_ff / n_expert_used.
    static int64_t expert_width(const tarn_hparams & hp);
    std::vector<tarn_glm4_nextn_layer> nextn;
    // 0: plain KV cache; 1: interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
    template <int kind> struct graph_mtp : llm_graph_context { explicit graph_mtp(const llm_graph_params & params); };
};

struct tarn_model_mimo2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_mimo2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_sinks;
    std::vector<struct nabla_tensor *> exp_probs_b;
    std::vector<struct nabla_tensor *> layer_out_norm;
    std::vector<tarn_glm4_nextn_layer> nextn;
    // Q, K and V of block il [head, heads, n]: views of the fused projection, or the separate ones.
    void build_qkv_views(const llm_graph_context & g, struct nabla_tensor * cur, int il, const char * fused_name,
                         llm_graph_qkv & out) const;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// ---- state-space (Mamba) layers: the builder base, mamba and mamba2, nemotron_h ----

class llm_graph_input_rs;

// The state-space weights of one layer beside the common slots (null where a layer has none).
struct tarn_ssm_layer {
    struct nabla_tensor * conv1d = nullptr;     // [d_conv, channels]
    struct nabla_tensor * conv1d_b = nullptr;   // [channels]
    struct nabla_tensor * x = nullptr;          // Mamba-1: [d_inner, dt_rank + 2 d_state]
    struct nabla_tensor * dt = nullptr;         // Mamba-1: [dt_rank, d_inner]
    struct nabla_tensor * dt_b = nullptr;
    struct nabla_tensor * a = nullptr;
    struct nabla_tensor * d = nullptr;
    struct nabla_tensor * norm = nullptr;      // Mamba-2 grouped norm
    struct nabla_tensor * dt_norm = nullptr;   // Mamba-1 optional norms of dt, B and C
    struct nabla_tensor * b_norm = nullptr;
    struct nabla_tensor * c_norm = nullptr;
};

// What a model with state-space layers holds for them; the builder base reads it.
struct tarn_ssm_weights {
    virtual ~tarn_ssm_weights() = default;
    std::vector<tarn_ssm_layer> ssm;   // one per layer
};

// Graph-builder base of every architecture with Mamba mixer layers.
struct llm_build_mamba_base : llm_graph_context {
    explicit llm_build_mamba_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // One scalar decay per head, B and C shared by groups of heads, grouped norm; writes the
    // layer's new convolution and scan states (and their snapshot planes). [n_embd, n_tokens].
    struct nabla_tensor * build_mamba2_layer(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur,
                                             const tarn_ubatch & ub, int il) const;
    // A diagonal decay per channel and state element; no snapshot planes.
    struct nabla_tensor * build_mamba_layer(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur,
                                            const tarn_ubatch & ub, int il) const;

private:
    const tarn_ssm_layer & ssm_layer(int il) const;
    // Rejects a micro-batch the layers cannot split into equal sequences.
    void require_equal_seqs(const tarn_ubatch & ub) const;
};

struct tarn_model_mamba : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_mamba(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_mamba2 : tarn_model_mamba {
    explicit tarn_model_mamba2(const tarn_model_params & params) : tarn_model_mamba(params) {}
};

// Hybrid of Mamba-2, rope-less attention and feed-forward layers (dense squared-ReLU, or latent
// experts with a shared expert in nemotron_h_moe).
struct tarn_model_nemotron_h : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_nemotron_h(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> exp_probs_b;
    std::vector<struct nabla_tensor *> ffn_latent_down;
    std::vector<struct nabla_tensor *> ffn_latent_up;
    std::vector<struct nabla_tensor *> attn_post_norm;   // next-n layers
    std::vector<tarn_glm4_nextn_layer> nextn;
    // The feed-forward body of layer il on its normed input (prefix names the head's tensors).
    struct nabla_tensor * build_ffn_body(const llm_graph_context & g, struct nabla_tensor * x, int il) const;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_nemotron_h_moe : tarn_model_nemotron_h {
    explicit tarn_model_nemotron_h_moe(const tarn_model_params & params) : tarn_model_nemotron_h(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// Hybrid of Mamba-1 layers (those with no KV heads) and rope-less attention, each followed by a
// dense SwiGLU block or, where the layer has a router, softmax-routed experts.
struct tarn_model_jamba : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_jamba(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- Gemma, Gemma 2, Gemma 3 ----

struct tarn_model_gemma : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_gemma2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_gemma3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    // 0: plain KV cache (no window); 1: interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// Gemma 3 turned into a bidirectional encoder with centred windows: no cache, no logits; the
// pooled vector may pass through "dense_2" and "dense_3". Reuses Gemma 3's weights and loader.
struct tarn_model_gemma_embedding : tarn_model_gemma3 {
    explicit tarn_model_gemma_embedding(const tarn_model_params & params) : tarn_model_gemma3(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The second generation: per-layer inputs projected from the input, value norms, per-layer head
// sizes and a final projection whose result is the embedding.
struct tarn_model_gemma_embedding2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma_embedding2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * per_layer_model_proj = nullptr;
    struct nabla_tensor * per_layer_proj_norm = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * inp_gate = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- the short-convolution base of the LFM family, and lfm2 ----

// Rope parameters of a layer with the context's frequency base and scale on every layer,
// sliding-window layers included.
tarn_rope_params tarn_layer_attn_params_ctx_freq(const tarn_model_base & model, const tarn_rope_cparams & cp,
                                                 uint32_t il);

struct tarn_memory_recurrent_context;

// The weights of one gated short-convolution block.
struct tarn_shortconv_weights {
    struct nabla_tensor * in_proj = nullptr;    // [n_embd, 3 chunk]: b, c and x
    struct nabla_tensor * conv = nullptr;       // [l_cache, chunk]
    struct nabla_tensor * out_proj = nullptr;   // [chunk, n_embd]
};

// Graph-builder base of the LFM family: the gated short convolution with and without a stored
// state, the bias-free SwiGLU block and the expert block.
// Base of builders whose recurrent layers run a gated delta rule: a per-head square state matrix,
// decayed by a gate and corrected by the delta rule at every token, computed by one fused op.
struct llm_build_delta_net_base : llm_graph_context {
    explicit llm_build_delta_net_base(const llm_graph_params & params) : llm_graph_context(params) {}
    ~llm_build_delta_net_base() override = default;

    // Stored convolution columns of each sequence followed by the new tokens
    // {K_conv - 1 + n_seq_tokens, conv_channels, n_seqs}; writes the new convolution state back.
    struct nabla_tensor * build_conv_input(llm_graph_input_rs * inp, struct nabla_tensor * conv_states_all,
                                           struct nabla_tensor * qkv_mixed, int64_t conv_kernel_size,
                                           int64_t conv_channels, int il) const;
    // (output {S_v, H_v, n_seq_tokens, n_seqs}, new state {S_v, S_v, H_v, n_seqs}).
    std::pair<struct nabla_tensor *, struct nabla_tensor *> build_delta_net(
        struct nabla_tensor * q, struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * g,
        struct nabla_tensor * beta, struct nabla_tensor * state) const;
    // The recurrence plus the write-back of the new state (and rollback planes) into the cache.
    struct nabla_tensor * build_recurrent_attn(llm_graph_input_rs * inp, struct nabla_tensor * ssm_states_all,
                                               struct nabla_tensor * q, struct nabla_tensor * k,
                                               struct nabla_tensor * v, struct nabla_tensor * g,
                                               struct nabla_tensor * beta, struct nabla_tensor * state, int il) const;
};

struct llm_build_lfm_base : llm_graph_context {
    explicit llm_build_lfm_base(const llm_graph_params & params) : llm_graph_context(params) {}

    // Causal (centred when the model is not causal) convolution over the stored columns of each
    // sequence and the new tokens; writes the last l_cache - 1 columns back into the state.
    struct nabla_tensor * build_shortconv_block(const tarn_memory_recurrent_context * rctx, llm_graph_input_rs * inp_rs,
                                                struct nabla_tensor * cur, const tarn_shortconv_weights & w,
                                                int il) const;
    // The micro-batch as one sequence starting from zeros; nothing is stored.
    struct nabla_tensor * build_shortconv_block_stateless(struct nabla_tensor * cur, const tarn_shortconv_weights & w,
                                                          int il) const;
    struct nabla_tensor * build_ffn_no_bias(struct nabla_tensor * cur, int il) const;
    struct nabla_tensor * build_moe_ffn_layer(struct nabla_tensor * cur, struct nabla_tensor * exp_probs_b,
                                              int il) const;
};

struct tarn_model_lfm2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_lfm2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override {
        return tarn_layer_attn_params_ctx_freq(*this, cp, il);
    }

    std::vector<tarn_shortconv_weights> shortconv;    // per layer; empty on attention layers
    std::vector<struct nabla_tensor *> exp_probs_b;   // expert selection bias per layer (lfm2moe); may be empty

    // The decision head: one embedding per question type and the score classifier.
    struct nabla_tensor * token_types = nullptr;   // [n_embd, 3]
    struct nabla_tensor * dec_cls_norm = nullptr;
    struct nabla_tensor * dec_cls_norm_b = nullptr;
    struct nabla_tensor * dec_cls = nullptr;
    struct nabla_tensor * dec_cls_b = nullptr;
    struct nabla_tensor * dec_cls_out = nullptr;
    struct nabla_tensor * dec_cls_out_b = nullptr;

    // 0: hybrid memory with a plain KV cache; 1: with the interleaved sliding-window cache.
    template <int kind> struct graph : llm_build_lfm_base { explicit graph(const llm_graph_params & params); };
    // The decision model: a non-causal trunk without memory, then three scores per output token.
    struct graph_decision : llm_graph_context {
        explicit graph_decision(const llm_graph_params & params);
    };
};

// Whether each token of a micro-batch is a media (embedding) token: the batch's per-token flags,
// else every token of an all-embedding batch.
std::vector<bool> tarn_ubatch_media_flags(const tarn_ubatch & ubatch);

// The bidirectional mask [n, n] of a decision graph: within a sequence, mode 0 hides text from
// media queries; mode 1 lets each token see only its own kind. 0 visible, -inf hidden.
class llm_graph_input_attn_media : public llm_graph_input_attn_no_cache {
public:
    llm_graph_input_attn_media(const tarn_hparams & hparams, const tarn_cparams & cparams, uint8_t mode) :
        llm_graph_input_attn_no_cache(hparams, cparams), mode(mode) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    // The mask values, row i (query) by column j (key).
    static std::vector<float> values(const tarn_ubatch & ubatch, uint8_t mode);

    uint8_t mode;
};

// The neighbour masks [1, n] of the centred convolution: a token has a predecessor (successor)
// when the token before (after) it is of its sequence at the adjacent position; a media token
// passes nothing on to a following text token.
class llm_graph_input_conv_mask : public llm_graph_input_i {
public:
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    static void values(const tarn_ubatch & ubatch, std::vector<float> & pred, std::vector<float> & succ);

    struct nabla_tensor * pred = nullptr;   // F32 [1, n_tokens]
    struct nabla_tensor * succ = nullptr;
};

// lfm2moe: the lfm2 layer stack with dense leading layers and biased-choice experts after them;
// short-convolution layers where a layer has no KV heads. The lfm2 builder does not apply the
// expert selection bias yet, so building a graph is refused rather than run without it.
struct tarn_model_lfm2moe : tarn_model_lfm2 {
    explicit tarn_model_lfm2moe(const tarn_model_params & params) : tarn_model_lfm2(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};
