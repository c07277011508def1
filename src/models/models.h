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
#include <unordered_map>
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
// A graph or load precondition: refused with "NABLA_ASSERT(<expr>) failed" instead of aborting.
void tarn_graph_require(bool ok, const char * expr);
// Rejects a builder over a KV cache when the context has no memory (the library may lack the class).
void tarn_require_memory(const llm_graph_context & g);
// A learned position table has n_rows rows: fails the build when the micro-batch holds a position
// outside it, and marks the graph not reusable for one that does (rows would be read past the end).
void tarn_guard_pos_table(llm_graph_context & g, uint32_t n_rows, const char * who);

// The pre-norm SwiGLU block after a layer's attention: ffn_inp = attn + residual ("ffn_inp"),
// RMS-normed with the layer's "ffn_norm", the gated SiLU block ("ffn_out"), added back to ffn_inp.
struct nabla_tensor * tarn_build_swiglu_block(llm_graph_context & g, const tarn_layer & layer,
                                              struct nabla_tensor * attn, struct nabla_tensor * residual, int il);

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

// The layer stack several decoders share: pre-norm attention, then a pre-norm feed-forward block
// (routed or dense); each member sets how its attention departs from the plain form.
struct tarn_moe_decoder_recipe {
    int qk = 0;                      // 0 none, 1 per-head RMS before rope, 2 whole-width RMS before rope
    bool iswa = false;               // interleaved sliding-window cache instead of the plain one
    bool check_heads = true;         // key and value head sizes must agree
    bool check_rot = false;          // ... and equal the rotary dimension count
    int64_t n_embd_head = 0;         // 0: the value head size
    bool record_layer_inp = false;   // the result's per-layer input list
    bool allow_host_rows = false;    // the embedding rows may be gathered on the host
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
// The plain dense member: rope on unnormed Q/K, head sizes equal to the rotary count, a SwiGLU
// block ("ffn_out") and host-gathered embedding rows allowed. The recipe refers to g.
tarn_moe_decoder_recipe tarn_swiglu_decoder_recipe(const llm_graph_context & g);
// Output norm ("result_norm", the result's embeddings) and head ("result_output", the logits).
void tarn_moe_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL);
// The same for a trunk that also hands its normed last state to a next-n head ("h_nextn", every
// row); keep_rows: the last layer kept every row, so the output rows are picked here. The head
// runs without adapters.
void tarn_nextn_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, struct nabla_tensor * out_ids,
                               bool keep_rows);
// The output of a next-n head after its layer: cur RMS-normed with the head's own norm (the
// trunk's output norm when the file has none) is "h_nextn" (every row); the output rows are picked
// ("mtp_shared_head_norm", named with layer norm_il) and multiplied by the head's own output matrix
// or the trunk's. `who` names the architecture in the two refusals.
void tarn_nextn_head_output(llm_graph_context & g, const tarn_layer & layer, struct nabla_tensor * head_norm,
                            struct nabla_tensor * cur, struct nabla_tensor * out_ids, int il, int norm_il,
                            const char * who);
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

// bailingmoe3: KDA layers (where a layer has no KV heads) beside gated latent-attention layers on a
// hybrid memory with a key-only cache; dense lead layers, then routed plus shared experts; an
// optional next-n layer for drafting.
struct tarn_model_bailingmoe3 : tarn_model_shexp_base {
    explicit tarn_model_bailingmoe3(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // Warns once when the file scales weights that the graph multiplies plainly.
    void post_create_tensors() override;
    struct kda_layer {
        struct nabla_tensor * conv1d[3] = {};   // q, k, v kernels [K_conv, 1, D * H]
        struct nabla_tensor * f_a = nullptr;    // gate projection
        struct nabla_tensor * beta = nullptr;
        struct nabla_tensor * a = nullptr;      // one gate factor per head
        struct nabla_tensor * dt_b = nullptr;   // gate bias
        struct nabla_tensor * g_a = nullptr;    // output gate projection
        struct nabla_tensor * norm = nullptr;   // per-head RMS norm weight
    };
    std::vector<kda_layer> kda;                     // empty records on latent-attention layers
    std::vector<struct nabla_tensor *> attn_gate;   // per-head output gate of latent-attention layers
    struct graph;
    // The next-n head: one gated latent-attention expert block over [token embedding; trunk state].
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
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

// The lightning indexer's choice of keys for a micro-batch: rotates the indexer queries q
// [D, H, n_tokens] and keys k [D, 1, n_tokens] as the indexer cache does, stores the keys, weighs
// the heads by proj x x (scaled by 1/sqrt(H*D)) and returns the top indexer_top_k key ids per token
// ("top_k").
struct nabla_tensor * tarn_build_indexer_top_k(const llm_graph_context & g, llm_graph_input_attn_k_dsa * dsa,
                                               struct nabla_tensor * q, struct nabla_tensor * k,
                                               struct nabla_tensor * proj, struct nabla_tensor * x, int64_t H,
                                               int64_t D, int il);

// glm-dsa: absorbed latent attention whose keys are picked per token by a lightning indexer (run
// on "full" indexer layers, its choice reused by the shared layers after them), dense lead layers,
// then experts with shared experts; an optional next-n layer with dense latent attention.
struct tarn_model_glm_dsa : tarn_model_shexp_base {
    explicit tarn_model_glm_dsa(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // The indexer rotates adjacent pairs like the main rope.
    tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct indexer_layer {
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * attn_q_b = nullptr;
    };
    std::vector<indexer_layer> idx;   // one per layer, next-n layers included
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// The one graph of deepseek2-ocr and mistral4: deepseek2's ordinary graph whatever the type.
std::unique_ptr<llm_graph_context> tarn_build_deepseek2_plain_graph(const llm_graph_params & params);

// ---- low-rank latent decoders: minicpm3; minicpm on Granite's graph ----

struct tarn_model_minicpm3 : tarn_model_shexp_base {
    explicit tarn_model_minicpm3(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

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

// ---- masked-diffusion decoders: llada, llada-moe; the diffusion attention masks ----

// The no-cache layer stack of both: `experts` adds the Q/K norms and the routed experts.
void tarn_llada_layers(llm_graph_context & g, bool experts);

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
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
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

// ---- the RWKV-7 hyper-parameter reader (rwkv7 and arwkv7) ----
void tarn_load_rwkv7_hparams(tarn_model_base & model, tarn_model_loader & ml);

// ---- RWKV: attention-free recurrent layers (RWKV-6 family, RWKV-7) ----

// The RWKV-6 hyper-parameter reader, shared by rwkv6 and rwkv6qwen2.
void tarn_load_rwkv6_hparams(tarn_model_base & model, tarn_model_loader & ml);

// The time-mix and channel-mix weights of one RWKV layer; a weight the architecture lacks stays
// null. The norms live in the shared layer record.
struct tarn_rwkv_layer {
    struct nabla_tensor * attn_norm_2 = nullptr;
    struct nabla_tensor * attn_norm_2_b = nullptr;
    struct nabla_tensor * time_mix_w0 = nullptr;
    struct nabla_tensor * time_mix_w1 = nullptr;
    struct nabla_tensor * time_mix_w2 = nullptr;
    struct nabla_tensor * time_mix_a0 = nullptr;
    struct nabla_tensor * time_mix_a1 = nullptr;
    struct nabla_tensor * time_mix_a2 = nullptr;
    struct nabla_tensor * time_mix_v0 = nullptr;
    struct nabla_tensor * time_mix_v1 = nullptr;
    struct nabla_tensor * time_mix_v2 = nullptr;
    struct nabla_tensor * time_mix_g1 = nullptr;
    struct nabla_tensor * time_mix_g2 = nullptr;
    struct nabla_tensor * time_mix_k_k = nullptr;
    struct nabla_tensor * time_mix_k_a = nullptr;
    struct nabla_tensor * time_mix_r_k = nullptr;
    struct nabla_tensor * time_mix_lerp_x = nullptr;
    struct nabla_tensor * time_mix_lerp_w = nullptr;
    struct nabla_tensor * time_mix_lerp_k = nullptr;
    struct nabla_tensor * time_mix_lerp_v = nullptr;
    struct nabla_tensor * time_mix_lerp_r = nullptr;
    struct nabla_tensor * time_mix_lerp_g = nullptr;
    struct nabla_tensor * time_mix_lerp_fused = nullptr;
    struct nabla_tensor * time_mix_first = nullptr;
    struct nabla_tensor * time_mix_decay = nullptr;
    struct nabla_tensor * time_mix_decay_w1 = nullptr;
    struct nabla_tensor * time_mix_decay_w2 = nullptr;
    struct nabla_tensor * time_mix_key = nullptr;
    struct nabla_tensor * time_mix_key_b = nullptr;
    struct nabla_tensor * time_mix_value = nullptr;
    struct nabla_tensor * time_mix_value_b = nullptr;
    struct nabla_tensor * time_mix_receptance = nullptr;
    struct nabla_tensor * time_mix_receptance_b = nullptr;
    struct nabla_tensor * time_mix_gate = nullptr;
    struct nabla_tensor * time_mix_ln = nullptr;
    struct nabla_tensor * time_mix_ln_b = nullptr;
    struct nabla_tensor * time_mix_output = nullptr;
    struct nabla_tensor * channel_mix_lerp_k = nullptr;
    struct nabla_tensor * channel_mix_lerp_r = nullptr;
    struct nabla_tensor * channel_mix_key = nullptr;
    struct nabla_tensor * channel_mix_value = nullptr;
    struct nabla_tensor * channel_mix_receptance = nullptr;
};

// The RWKV weights a model class holds beside the shared ones.
struct tarn_rwkv_weights {
    virtual ~tarn_rwkv_weights() = default;
    struct nabla_tensor * tok_norm = nullptr;
    struct nabla_tensor * tok_norm_b = nullptr;
    std::vector<tarn_rwkv_layer> rwkv;   // one per layer
};

// The RWKV weights of the model a builder runs (throws when the model holds none for il).
const tarn_rwkv_layer & tarn_rwkv_layer_of(const llm_graph_context & g, int il);
const tarn_rwkv_weights & tarn_rwkv_weights_of(const llm_graph_context & g);
// The normalised layer input shifted by one token: each sequence's stored vector `shift`
// [n_embd, 1, n_seqs] followed by all but the last token of xn [n_embd, n_seq_tokens, n_seqs]
// (with one token per sequence, `shift` itself: rows contiguous, sequences possibly strided).
struct nabla_tensor * tarn_rwkv_shift_prev(const llm_graph_context & g, struct nabla_tensor * shift,
                                           struct nabla_tensor * xn);
// The last token of each sequence of xn [n_embd, n_seq_tokens, n_seqs]: [n_embd, 1, n_seqs].
struct nabla_tensor * tarn_rwkv_last_token(const llm_graph_context & g, struct nabla_tensor * xn);
// Writes the new wkv state (the rows of `out` after its n_embd x n_tokens outputs) into the
// cells of the micro-batch's sequences; returns the outputs [n_embd, n_tokens].
struct nabla_tensor * tarn_rwkv_store_wkv(const llm_graph_context & g, llm_graph_input_rs * rs_inp,
                                          struct nabla_tensor * out, int il);
// The time-mix inputs of a layer-normed RWKV layer on its input inpL: the input as x [n_embd,
// n_seq_tokens, n_seqs], its norm ("attn_norm"), that norm shifted by one token after the stored
// time-mix vector, and the stored channel-mix vector (ffn_shift) for the inputs below.
struct tarn_rwkv_time_mix_in {
    struct nabla_tensor * x;
    struct nabla_tensor * att_norm;
    struct nabla_tensor * x_prev;
    struct nabla_tensor * ffn_shift;
};
tarn_rwkv_time_mix_in tarn_rwkv_time_mix_inputs(const llm_graph_context & g, llm_graph_input_rs * rs_inp,
                                                struct nabla_tensor * inpL, int il);
// The channel-mix inputs of a layer-normed RWKV layer: the residual ffn_inp = time_mix + x and
// the interpolations of its norm with that norm shifted by one token (after ffn_shift) by the
// layer's channel_mix_lerp_k (xk) and, when present, channel_mix_lerp_r (xr, else null). Stores
// the layer's two shift vectors (the last tokens of att_norm and of the norm) and, on the last
// layer, keeps only the output rows; all come out [n_embd, n_outputs].
struct tarn_rwkv_channel_mix_in {
    struct nabla_tensor * ffn_inp;
    struct nabla_tensor * xk;
    struct nabla_tensor * xr;
};
tarn_rwkv_channel_mix_in tarn_rwkv_channel_mix_inputs(const llm_graph_context & g, const tarn_rwkv_layer & w,
                                                      struct nabla_tensor * x, struct nabla_tensor * time_mix,
                                                      struct nabla_tensor * att_norm, struct nabla_tensor * ffn_shift,
                                                      struct nabla_tensor * out_ids, int il);

// Graph-builder base of the RWKV-6 family: the RWKV-6 time-mix.
struct llm_build_rwkv6_base : llm_graph_context {
    explicit llm_build_rwkv6_base(const llm_graph_params & params) : llm_graph_context(params) {}
    ~llm_build_rwkv6_base() override = default;

    // cur: the layer's normalised input, x_prev: the same shifted by one token, both
    // [n_embd, n_seq_tokens, n_seqs]; writes the layer's wkv state; [n_embd, n_seq_tokens, n_seqs].
    struct nabla_tensor * build_rwkv6_time_mix(llm_graph_input_rs * rs_inp, struct nabla_tensor * cur,
                                               struct nabla_tensor * x_prev, const tarn_ubatch & ub, int il) const;
};

// Graph-builder base of RWKV-7 architectures: the RWKV-7 time-mix (generalised delta rule).
struct llm_build_rwkv7_base : llm_graph_context {
    explicit llm_build_rwkv7_base(const llm_graph_params & params) : llm_graph_context(params) {}
    ~llm_build_rwkv7_base() override = default;

    // As the RWKV-6 time-mix; v_first is null before the first layer, which stores its value
    // projection there; later layers mix towards it.
    struct nabla_tensor * build_rwkv7_time_mix(llm_graph_input_rs * rs_inp, struct nabla_tensor * cur,
                                               struct nabla_tensor * x_prev, struct nabla_tensor *& v_first,
                                               const tarn_ubatch & ub, int il) const;
};

struct tarn_model_rwkv6 : tarn_model_base, tarn_arch_graph_slots, tarn_rwkv_weights {
    explicit tarn_model_rwkv6(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_rwkv6_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_rwkv6qwen2 : tarn_model_base, tarn_arch_graph_slots, tarn_rwkv_weights {
    explicit tarn_model_rwkv6qwen2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_rwkv6_base {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_rwkv7 : tarn_model_base, tarn_arch_graph_slots, tarn_rwkv_weights {
    explicit tarn_model_rwkv7(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_rwkv7_base {
        explicit graph(const llm_graph_params & params);
    };
};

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

// mistral-large4: absorbed latent attention over a key-only cache with an indexer picking the cells
// each token attends to, per-head scalable-softmax factors and layers sharing an earlier cache.
struct tarn_model_mistral_large4 : tarn_model_shexp_base {
    explicit tarn_model_mistral_large4(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // the indexer's rope: the main rope kind and frequency factors, no dimension offset
    tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct indexer_layer {
        struct nabla_tensor * ssmax = nullptr;   // the attention's per-head factor
        struct nabla_tensor * ssmax_b = nullptr;
        struct nabla_tensor * q_norm = nullptr;
        struct nabla_tensor * q_norm_b = nullptr;
        struct nabla_tensor * attn_q_b = nullptr;
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * idx_ssmax = nullptr;
        struct nabla_tensor * idx_ssmax_b = nullptr;
    };
    std::vector<indexer_layer> ix;   // one per layer
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// neo-bert: pre-norm RMS encoder with fused QKV and fused SwiGLU blocks.
struct tarn_model_neo_bert : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_neo_bert(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- the BERT family: bert, nomic-bert, nomic-bert-moe, jina-bert-v2, jina-bert-v3 ----
// Post-norm bidirectional encoders over one shared graph that branches on the architecture and on
// which optional tensors the loaders found. Each class loads its own hyper-parameters and tensors.
struct tarn_bert_family : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_bert_family(const tarn_model_params & params) : tarn_model_base(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // nomic-bert-moe: layers 1, 1 + n, 1 + 2n, ... route to experts (none when n is 0)
    bool is_moe_layer(uint32_t il) const;
    struct nabla_tensor * type_embd = nullptr;   // "token_types": row 0 joins every token
    struct nabla_tensor * pos_embd = nullptr;    // "position_embd" (bert only)
    struct nabla_tensor * tok_norm = nullptr;    // "token_embd_norm"
    struct nabla_tensor * tok_norm_b = nullptr;
    std::vector<struct nabla_tensor *> attn_out_norm, attn_out_norm_b;     // "attn_output_norm"
    std::vector<struct nabla_tensor *> layer_out_norm, layer_out_norm_b;   // "layer_output_norm"
    std::vector<struct nabla_tensor *> attn_q_norm_b, attn_k_norm_b;       // biases of the optional Q/K norms
    std::vector<struct nabla_tensor *> attn_norm_2, attn_norm_2_b;         // "attn_norm_2" (jina-bert-v2)
    // The loaders' shared steps: the token table, the type row (with `type_flags`), the embedding
    // norm and the per-layer vectors sized; one layer's attention block (Q/K/V, output with its
    // bias created with `bias_flags`, the post-attention norm); the biased GELU block (optional
    // biases); the layer's output norm.
    void create_inputs(int type_flags);
    void create_attention_block(int il, int bias_flags);
    void create_gelu_ffn(int il);
    void create_layer_out_norm(int il);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
struct tarn_model_bert : tarn_bert_family {
    explicit tarn_model_bert(const tarn_model_params & params) : tarn_bert_family(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};
// nomic-bert and nomic-bert-moe (one loader, told apart by arch).
struct tarn_nomic_bert_base : tarn_bert_family {
    explicit tarn_nomic_bert_base(const tarn_model_params & params) : tarn_bert_family(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};
struct tarn_model_nomic_bert : tarn_nomic_bert_base {
    explicit tarn_model_nomic_bert(const tarn_model_params & params) : tarn_nomic_bert_base(params) {}
};
struct tarn_model_nomic_bert_moe : tarn_nomic_bert_base {
    explicit tarn_model_nomic_bert_moe(const tarn_model_params & params) : tarn_nomic_bert_base(params) {}
};
struct tarn_model_jina_bert_v2 : tarn_bert_family {
    explicit tarn_model_jina_bert_v2(const tarn_model_params & params) : tarn_bert_family(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};
struct tarn_model_jina_bert_v3 : tarn_bert_family {
    explicit tarn_model_jina_bert_v3(const tarn_model_params & params) : tarn_bert_family(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
};
// eurobert: a pre-norm RMS encoder with rope and a gated feed-forward block.
struct tarn_model_eurobert : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_eurobert(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// modern-bert: bidirectional encoder with symmetric windows; decision files end in a scoring head.
struct tarn_model_modern_bert : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_modern_bert(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * tok_norm = nullptr;     // "token_embd_norm"
    struct nabla_tensor * type_embd = nullptr;    // "token_types": one row per question type
    struct nabla_tensor * cls_norm_b = nullptr;   // "cls.norm" bias of the scoring head
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// minicpm: the tarn weights on Granite's graph with its own multiplier defaults.
struct tarn_model_minicpm : tarn_model_granite {
    explicit tarn_model_minicpm(const tarn_model_params & params) : tarn_model_granite(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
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

// Gemma 3n: parallel hidden-state streams (one active), per-layer token inputs, a low-rank side
// branch around attention, sparse gates in the first layers and KV caches shared by late layers.
struct tarn_model_gemma3n : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma3n(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // fixed for the architecture; no key changes them
    static constexpr uint32_t n_altup_streams = 4;
    static constexpr uint32_t altup_active_stream = 0;
    static constexpr uint32_t n_embd_layer_input = 256;
    static constexpr uint32_t laurel_rank = 64;
    static constexpr uint32_t n_layer_kv_from_start = 20;
    struct nabla_tensor * altup_proj = nullptr;
    struct nabla_tensor * altup_unembd_proj = nullptr;
    struct nabla_tensor * per_layer_token_embd = nullptr;
    struct nabla_tensor * per_layer_model_proj = nullptr;
    struct nabla_tensor * per_layer_proj_norm = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * inp_gate = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * post_norm = nullptr;
        struct nabla_tensor * altup_correct_coef = nullptr;
        struct nabla_tensor * altup_correct_scale = nullptr;
        struct nabla_tensor * altup_predict_coef = nullptr;
        struct nabla_tensor * altup_router = nullptr;
        struct nabla_tensor * altup_router_norm = nullptr;
        struct nabla_tensor * laurel_l = nullptr;
        struct nabla_tensor * laurel_r = nullptr;
        struct nabla_tensor * laurel_post_norm = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        const tarn_model_gemma3n * self;
        const int64_t n_embd_head;
        const int64_t n_embd_layer_input;
        const int64_t n_streams;
        const int active;
        const int n_layer_sparse = 10;
        const float sparsity_std_multiplier = 1.6448534f;   // the 95 % quantile of the standard normal
        struct nabla_tensor * rms(struct nabla_tensor * x, struct nabla_tensor * w, int il) const;
        struct nabla_tensor * build_altup_modalities(struct nabla_tensor * x, int il) const;
        struct nabla_tensor * build_per_layer_token_inputs() const;
    };
};

// Gemma 4: windowed and full layers of different head sizes, optional per-layer input embeddings,
// optional expert layers running a dense and an expert block side by side, and a tail of layers
// reading the caches of earlier ones; before that tail the rows that are not outputs are dropped.
struct tarn_model_gemma4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma4(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    uint32_t n_layer_kv_from_start = 0;   // the first layer that reads another layer's cache
    struct nabla_tensor * per_layer_token_embd = nullptr;
    struct nabla_tensor * per_layer_model_proj = nullptr;
    struct nabla_tensor * per_layer_proj_norm = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * gate_inp_scale = nullptr;
        struct nabla_tensor * pre_ffw_norm_2 = nullptr;
        struct nabla_tensor * post_ffw_norm_1 = nullptr;
        struct nabla_tensor * post_ffw_norm_2 = nullptr;
        struct nabla_tensor * inp_gate = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * post_norm = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        const int64_t n_embd_per_layer;
    };
};

// The Gemma 4 assistant: a draft head tied to a Gemma 4 target context. It joins the target's token
// embedding and hidden state, projects them to its own width, runs query-only attention layers over
// the target's cache and returns draft logits and a hidden state of the target's width.
struct tarn_model_gemma4_assistant : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_gemma4_assistant(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * pre_projection = nullptr;    // [2 T, n_embd]
    struct nabla_tensor * post_projection = nullptr;   // [n_embd, T]
    struct layer_extra {
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
    };
    std::vector<layer_extra> extra;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The token ids of Gemma 4's per-layer table: the micro-batch's ids, or id 0 for a batch of
// embedding rows (exactly one of the two tensors exists).
class llm_graph_input_gemma4_ple : public llm_graph_input_i {
public:
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
    struct nabla_tensor * tokens = nullptr;   // I32 [n_tokens]
    struct nabla_tensor * token0 = nullptr;   // I32 [1]
    const tarn_model_gemma4 * model = nullptr;
};

// The rows Gemma 4 keeps before its cache-sharing tail: per stream its output rows padded to
// n_keep, the attention masks cut to those rows, and where the outputs sit among the kept rows.
class llm_graph_input_gemma4_prune : public llm_graph_input_i {
public:
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
    // The kept rows (`take`, n_stream * n_keep entries) and output positions for output flags of
    // n_stream * n_rows rows.
    static void plan(const int8_t * output, int64_t n_stream, int64_t n_rows, int64_t n_keep,
                     std::vector<int32_t> & take, std::vector<int32_t> & out_ids);
    // The largest number of flagged rows among the streams.
    static int64_t max_outputs_per_stream(const int8_t * output, int64_t n_stream, int64_t n_rows);
    int64_t n_stream = 0;
    int64_t n_rows = 0;
    int64_t n_keep = 0;
    struct nabla_tensor * full_mask = nullptr;
    struct nabla_tensor * swa_mask = nullptr;
    struct nabla_tensor * pruned_full_mask = nullptr;
    struct nabla_tensor * pruned_swa_mask = nullptr;
    struct nabla_tensor * inp_prune_ids = nullptr;
    struct nabla_tensor * out_ids = nullptr;
};

// Inkling: relative-position attention (banded flash attention or a gathered KQ bias) on the
// interleaved hybrid memory, four residual short convolutions per layer, dense lead layers, then
// routed experts with shared experts run as indexed experts.
struct tarn_model_inkling : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_inkling(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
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

// The KDA linear-attention layer (glm5-next, Kimi K3) on the attention-normed input x [n_embd, n_tokens]:
// q, k and v through their short convolutions (tarn_build_kda_conv), the per-channel decay gate
// (softplus(g) A, or lower_bound sigmoid(-g A) when the bound is finite), the gated delta rule of
// the delta-net base writing the new state, the per-head norm gated by the output gate, attn_output.
// K: convolution length, d: head size, H: heads; n_tokens = n_seq_tokens n_seqs.
struct tarn_kda_layer;
struct nabla_tensor * tarn_build_kda_layer(const llm_build_delta_net_base & g, llm_graph_input_rs * inp_rs,
                                           struct nabla_tensor * x, const tarn_layer & layer, const tarn_kda_layer & w,
                                           int64_t K, int64_t d, int64_t H, int64_t n_seq_tokens, int64_t n_seqs,
                                           int il);

struct tarn_model_bailingmoe3::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params & params);
    struct nabla_tensor * build_kda(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur, int il) const;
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

// ---- Kimi linear: KDA layers beside rope-less latent-attention layers ----

// The weights of one KDA layer beside the common slots (its projections are in the layer record).
struct tarn_kda_layer {
    struct nabla_tensor * ssm_conv1d_q = nullptr;   // [d_conv, 1, d_inner(, 1)]
    struct nabla_tensor * ssm_conv1d_k = nullptr;
    struct nabla_tensor * ssm_conv1d_v = nullptr;
    struct nabla_tensor * ssm_f_a = nullptr;   // decay gate, low rank
    struct nabla_tensor * ssm_f_b = nullptr;
    struct nabla_tensor * ssm_beta = nullptr;
    struct nabla_tensor * ssm_a = nullptr;      // one decay factor per head
    struct nabla_tensor * ssm_dt_b = nullptr;   // decay gate bias
    struct nabla_tensor * ssm_g_a = nullptr;    // output gate, low rank
    struct nabla_tensor * ssm_g_b = nullptr;
    struct nabla_tensor * ssm_norm = nullptr;   // per-head RMS norm weight
};

// The short causal convolution of block b (0 q, 1 k, 2 v) of a KDA layer: the stored tails of
// r_seq followed by the new inputs (projected by w_proj when given); writes the last d_conv - 1
// inputs of each sequence back into r_all from slot `head`. [kda_head_dim, n_head, n_seq_tokens, n_seqs].
struct nabla_tensor * tarn_build_kda_conv(const llm_graph_context & g, struct nabla_tensor * r_all,
                                          struct nabla_tensor * r_seq, int b, struct nabla_tensor * x,
                                          struct nabla_tensor * w_proj, struct nabla_tensor * w_conv, int64_t d_conv,
                                          int64_t kda_head_dim, int64_t n_head, int64_t n_seq_tokens, int64_t n_seqs,
                                          int64_t n_tokens, int64_t head);

struct tarn_model_kimi_linear : tarn_model_shexp_base {
    explicit tarn_model_kimi_linear(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    std::vector<tarn_kda_layer> kda;   // one per layer; empty records on latent-attention layers

    // The KDA weights of layer il (the projections through the shared q/k/v creator).
    static void create_kda_tensors(tarn_model_base * m, tarn_layer & layer, tarn_kda_layer & w, int il);

    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
        struct nabla_tensor * build_kda_layer(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_mla_layer(llm_graph_input_attn_k * inp_k, llm_graph_input_attn_kv * inp_kv,
                                              struct nabla_tensor * cur, int il) const;
    };
};

// ---- mpt, mistral3, nanbeige, openelm ----

struct tarn_model_mpt : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_mpt(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * pos_embd = nullptr;            // optional learned positions [n_embd, n_ctx_train]
    std::vector<struct nabla_tensor *> attn_q_norm_b;    // per layer, optional
    std::vector<struct nabla_tensor *> attn_k_norm_b;    // per layer, optional
    std::vector<struct nabla_tensor *> ffn_act_scales;   // per layer: GELU output divisors, optional
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_mistral3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_mistral3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // The time-conditioning modulation of each dense layer (absent in files without it).
    std::vector<struct nabla_tensor *> ffn_norm_ada_down;
    std::vector<struct nabla_tensor *> ffn_norm_ada_up;

    // cos(f_i d) for i < n_embd / 2, then sin(f_i d), f_i = 10000^(-i / (n_embd / 2)); 0 past them.
    static std::vector<float> t_cond_values(int64_t n_embd, uint32_t delay);

    // The sinusoidal time-conditioning vector; its values do not depend on the batch.
    struct input_t_cond : llm_graph_input_i {
        input_t_cond(int64_t n_embd, uint32_t delay);
        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override {
            (void) params;
            return true;
        }
        struct nabla_tensor * t_cond = nullptr;   // F32 [n_embd]
        std::vector<float> values;
    };

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_nanbeige : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_nanbeige(const tarn_model_params & params) : tarn_model_base(params) {}
    // every pass builds the physical layers' nodes again
    uint32_t graph_nodes_per_tensor() const override { return 8 * n_loops; }
    uint32_t weight_layer(uint32_t il) const override;
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    uint32_t n_loops = 1;                // passes over the physical layers
    int32_t n_layer_phys = 0;            // the file's trunk layers
    bool skip_loop_final_norm = false;   // no norm between passes

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_openelm : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_openelm(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- lfm3 ----

struct tarn_model_lfm3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_lfm3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    std::vector<tarn_shortconv_weights> shortconv;       // per layer; empty on attention layers
    std::vector<struct nabla_tensor *> attn_gate;        // per attention layer: [n_embd, n_head]
    std::vector<struct nabla_tensor *> post_attn_norm;   // per layer, optional (with post_ffw_norm)
    std::vector<struct nabla_tensor *> post_ffw_norm;

    // 0: causal, over the hybrid memory (windowed KV cache and convolution states); 1: non-causal, no memory.
    template <int kind> struct graph : llm_build_lfm_base {
        explicit graph(const llm_graph_params & params);
        // The gated attention block of layer il over the windowed cache (0) or without cache (1).
        struct nabla_tensor * build_gated_attn(struct nabla_tensor * cur, struct nabla_tensor * inp_pos,
                                               llm_graph_input_attn_kv_iswa * inp_iswa,
                                               llm_graph_input_attn_no_cache * inp_nc, int il) const;
    };
};

// ---- limite ----

// The per-layer weights of limite beside the shared layer record (optional ones may be null).
struct limite_layer {
    struct nabla_tensor * attn_gate = nullptr;          // [n_embd, n_head]: per-head output gate
    struct nabla_tensor * ve_gate = nullptr;            // [n_embd, n_head_kv]: value-embedding gate
    struct nabla_tensor * xsa_alpha = nullptr;          // [n_head]: value-projection removal
    struct nabla_tensor * attn_resid_scale = nullptr;   // [1]
    struct nabla_tensor * ffn_resid_scale = nullptr;    // [1]
    struct nabla_tensor * mudd_down = nullptr;          // [n_embd, n_ff_mudd]; layers with taps only
    struct nabla_tensor * mudd_up = nullptr;            // [n_ff_mudd, 2 T]
    struct nabla_tensor * mudd_up_b = nullptr;          // [2 T]
};

struct tarn_model_limite : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_limite(const tarn_model_params & params) : tarn_model_base(params) {}
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // Whether layer il mixes its inputs from taps (its first tap is not negative).
    bool has_taps(uint32_t il) const;

    struct nabla_tensor * value_embd = nullptr;   // [n_embd_v_gqa, n_vocab]
    std::vector<limite_layer> w;
    bool fused_taps = true;   // four taps through the fused weighted sum (false: the generic path)

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // Σ_j w[j, t] S[:, j, t] of the tap stack S [n_embd, T, n_tokens] and weights [T, n_tokens].
        struct nabla_tensor * tap_sum(struct nabla_tensor * S, struct nabla_tensor * w_half, int64_t T,
                                      bool fused) const;
    };
};

// ---- muse-glimmer and muse-spark ----

// The weights both muse architectures share: embeddings, head, and per layer the attention
// (Q/K norms and the element-wise output gate) and the feed-forward pre-norm.
void tarn_create_muse_attn(tarn_model_base * m, std::vector<struct nabla_tensor *> & attn_gate);
// The muse layer stack, output and logit scale/cap; spark selects the muse-spark variant.
void tarn_build_muse(llm_graph_context & g, bool spark);

struct tarn_model_muse_glimmer : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_muse_glimmer(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_gate;        // [n_embd, n_embd_head * n_head]
    std::vector<struct nabla_tensor *> post_attn_norm;   // [n_embd]
    std::vector<struct nabla_tensor *> post_ffw_norm;    // [n_embd]
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_muse_spark : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_muse_spark(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    struct spark_layer {
        struct nabla_tensor * attn_resid_alpha = nullptr;   // [n_embd] each
        struct nabla_tensor * attn_resid_beta = nullptr;
        struct nabla_tensor * ffn_resid_alpha = nullptr;
        struct nabla_tensor * ffn_resid_beta = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;     // [n_expert]: selection bias
        struct nabla_tensor * latent_down = nullptr;     // [n_embd, L]
        struct nabla_tensor * latent_up = nullptr;       // [L, n_embd]
        struct nabla_tensor * pre_exp_norm = nullptr;    // [L]
        struct nabla_tensor * post_exp_norm = nullptr;   // [L]
    };
    float post_norm_eps = 0.0f;
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> post_ffw_norm;
    std::vector<spark_layer> sw;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- internlm2, jais, jais2, flint, kolibri1, laguna, grok, grovemoe ----

struct tarn_model_internlm2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_internlm2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_jais : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_jais(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_jais2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_jais2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_flint : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_flint(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_sinks;    // one logit per head joining every softmax
    std::vector<struct nabla_tensor *> exp_probs_b;   // per layer: bias of the expert choice (optional)
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_kolibri1 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_kolibri1(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // Per layer: the norms after the attention and after the feed-forward block, and the bias
    // added to the router logits for the choice only.
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_laguna : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_laguna(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // Windowed layers rotate without YaRN.
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_gate;     // per layer: softplus gate per head or per element
    std::vector<struct nabla_tensor *> exp_probs_b;   // per layer: bias of the expert choice
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- graniteswitch ----
struct tarn_model_granite_switch : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_granite_switch(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    uint32_t n_adapters = 0;     // adapters A; every adapter tensor holds A + 1 slices (0: none active)
    uint32_t lora_rank = 0;      // rank of every adapter
    float router_gain = 15.0f;   // magnitude of the router keys
    std::unordered_map<int32_t, int32_t> adapter_by_token;      // activate token -> adapter index 1..A
    std::unordered_map<int32_t, int32_t> substitute_by_token;   // activate token -> the token fed instead
    struct adapter_pair {
        struct nabla_tensor * a = nullptr;   // [n_in, rank, A + 1]
        struct nabla_tensor * b = nullptr;   // [rank, n_out, A + 1]
    };
    struct adapter_bank {
        adapter_pair q, k, v, o, gate, up, down;
    };
    std::vector<adapter_bank> adapters;   // per block

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // B[a] (A[a] x) per row with a = ids[row]; x is [n_in, n_rows].
        struct nabla_tensor * build_adapter_delta(const adapter_pair & p, struct nabla_tensor * x,
                                                  struct nabla_tensor * ids) const;
        struct nabla_tensor * build_switch_attention(struct nabla_tensor * x, struct nabla_tensor * inp_pos,
                                                     struct nabla_tensor * ids, llm_graph_input_attn_kv * inp_attn,
                                                     int64_t n_embd_head, int il) const;
        struct nabla_tensor * build_switch_ffn(struct nabla_tensor * attn, struct nabla_tensor * residual,
                                               struct nabla_tensor * ids, int il) const;
    };
};

// ---- kokoro ----
// The hyper-parameters of the cache-less speech encoders: the layer-norm epsilon, no size label.
void tarn_load_norm_eps_encoder_hparams(tarn_model_base & model, tarn_model_loader & ml);

struct tarn_model_kokoro : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_kokoro(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * pos_embd = nullptr;   // learned positions [n_embd_tok, n_ctx_train]
    struct nabla_tensor * tok_norm = nullptr;   // norm of the narrow embedding, weight and bias
    struct nabla_tensor * tok_norm_b = nullptr;
    struct nabla_tensor * proj = nullptr;   // the narrow embedding projected to n_embd, weight and bias
    struct nabla_tensor * proj_b = nullptr;
    struct nabla_tensor * attn_out_norm = nullptr;   // block 0's two post norms, weight and bias
    struct nabla_tensor * attn_out_norm_b = nullptr;
    struct nabla_tensor * layer_out_norm = nullptr;
    struct nabla_tensor * layer_out_norm_b = nullptr;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- hrm_text ----
struct tarn_model_hrm_text : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_hrm_text(const tarn_model_params & params) : tarn_model_base(params) {}
    // every weight tensor is used by many stack runs
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * z_l_init = nullptr;   // the initial low-level state [n_embd]
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // One run of a stack over the tokens, its layers in the cache slots from base on.
        struct nabla_tensor * build_hrm_stack(llm_graph_input_attn_kv * inp_attn, struct nabla_tensor * inp_pos,
                                              struct nabla_tensor * x, int base);
    };
};

struct tarn_model_grok : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_grok(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // Per layer: the norm of the attention output and the one of the feed-forward output.
    std::vector<struct nabla_tensor *> attn_out_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_grovemoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_grovemoe(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // Per layer: the chunk experts, one per group of ordinary experts.
    std::vector<struct nabla_tensor *> ffn_gate_chexps;
    std::vector<struct nabla_tensor *> ffn_up_chexps;
    std::vector<struct nabla_tensor *> ffn_down_chexps;

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};
