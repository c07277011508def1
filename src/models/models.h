// The architecture classes: one class per architecture, each reading its hyper-parameters,
// creating its weights and building its forward graph through a nested builder on the shared
// graph-building context. This header declares the classes and the few helpers they share.
#pragma once

#include "graph/tarn-graph-context.h"
#include "graph/tarn-graph-inputs.h"
#include "graph/tarn-graph.h"
#include "loader/tarn-model.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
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
    bool positions = true;    // the position input (false: none, for layers that never rotate)
};

// Runs the layer stack and the final norm ("result_norm", stored as the result's embeddings).
struct nabla_tensor * tarn_qwen_layers(llm_graph_context & g, const tarn_qwen_recipe & r);
// The output head: output x cur (with its scale when `scaled`), plus `bias` when given.
struct nabla_tensor * tarn_qwen_head(llm_graph_context & g, struct nabla_tensor * cur, struct nabla_tensor * bias,
                                     bool scaled);
// Reads "%s.expert_feed_forward_length" (one value or one per layer; optional).
void tarn_qwen_read_expert_width(tarn_hparams & hparams, tarn_model_loader & ml);
// The recipe's plain weights without the feed-forward block: the token table, the output norm, the
// output (tied to the table when absent) and per layer the attention norm, Q/K/V, the output
// projection (input width n_wo_in; 0: heads times head size) and the feed-forward norm.
void tarn_create_qwen_plain_weights(tarn_model_base * m, int64_t n_wo_in = 0);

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
    const char * ffn_out_name = "ffn_moe_out";   // the block's output (null: as the block named it)
    // The routed block of a layer on the normed input.
    std::function<struct nabla_tensor *(struct nabla_tensor * cur, int il)> ffn;

    // Further departures; the defaults keep the plain pre-norm form.
    int32_t norm = LLM_NORM_RMS;         // kind of the attention and feed-forward norms
    bool attn_norm = true;               // false: Q, K and V read the raw layer input
    float embd_scale = 0.0f;             // nonzero: the input rows times it ("inp_embd_scaled")
    const char * q_rope_name = "Qcur";   // Q and K after rope
    const char * k_rope_name = "Kcur";
    // Sigmoid gate per element of the heads from the normed input, applied before the output
    // projection ("attn_gate_proj", "attn_gate_sig", "attn_gated", "attn_o_proj").
    const std::vector<struct nabla_tensor *> * attn_gate = nullptr;
    const std::vector<struct nabla_tensor *> * attn_post_norm = nullptr;   // RMS, "attn_post_norm"
    bool ffn_pre_norm = true;                                              // false: the block reads ffn_inp
    const std::vector<struct nabla_tensor *> * ffn_post_norm = nullptr;    // RMS, "ffn_post_norm"
    // The name of block + ffn_inp (null: unnamed).
    const char * ffn_sum_name = nullptr;
    // A branch from the layer input (output rows only on the last layer) added after the residual
    // sum, which then takes ffn_sum_name again.
    std::function<struct nabla_tensor *(struct nabla_tensor * inp, int il)> side;
};

// Runs the layer stack; returns the last layer's output before the output norm.
struct nabla_tensor * tarn_moe_decoder_layers(llm_graph_context & g, const tarn_moe_decoder_recipe & r);
// The plain dense member: rope on unnormed Q/K, head sizes equal to the rotary count, a SwiGLU
// block ("ffn_out") and host-gathered embedding rows allowed. The recipe refers to g.
tarn_moe_decoder_recipe tarn_swiglu_decoder_recipe(const llm_graph_context & g);
// Output norm ("result_norm", the result's embeddings; of kind `norm`, without bias) and head
// ("result_output", the logits).
void tarn_moe_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, int32_t norm = LLM_NORM_RMS);
// The same for a trunk that also hands its normed last state to a next-n head ("h_nextn", every
// row); keep_rows: the last layer kept every row, so the output rows are picked here. The head
// runs with the adapters and the output scale only when `adapters` is set.
void tarn_nextn_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, struct nabla_tensor * out_ids,
                               bool keep_rows, bool adapters = false);
// The output of a next-n head after its layer: cur RMS-normed with the head's own norm (the
// trunk's output norm when the file has none) is "h_nextn" (every row); the output rows are picked
// ("mtp_shared_head_norm", named with layer norm_il) and multiplied by the head's own output matrix
// or the trunk's. `who` names the architecture in the two refusals. `norm_kind` is the norm's kind;
// a nonzero `logit_scale` multiplies the logits.
void tarn_nextn_head_output(llm_graph_context & g, const tarn_layer & layer, struct nabla_tensor * head_norm,
                            struct nabla_tensor * cur, struct nabla_tensor * out_ids, int il, int norm_il,
                            const char * who, int32_t norm_kind = LLM_NORM_RMS, float logit_scale = 0.0f);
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
// The optional "%s.expert_weights_scale", "%s.expert_weights_norm" and "%s.expert_gating_func";
// without the last the routing is sigmoid.
void tarn_read_expert_weighting_keys(tarn_hparams & hparams, tarn_model_loader & ml);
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
// The same with the three optional biases.
void tarn_create_dense_ffn_opt_bias(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff);
// Routed experts plus the always-on shared experts ("ffn_moe_out", "ffn_shexp", "ffn_out").
struct nabla_tensor * tarn_build_shared_expert_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                                   struct nabla_tensor * exp_probs_b, bool norm_w, int32_t gating);
// The always-on shared experts added to the routed output `moe` ("ffn_shexp", "ffn_out", both
// after `prefix`).
struct nabla_tensor * tarn_build_shared_expert_join(const llm_graph_context & g, struct nabla_tensor * cur,
                                                    struct nabla_tensor * moe, int il, const char * prefix = "");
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
// The weights of next-n layer il: the joining projection and its two norms are required (of
// `flags`), the own token table, output matrix and output norm optional.
void tarn_create_shexp_nextn_layer(tarn_model_base * m, tarn_layer & layer, tarn_shexp_layer & x, int il, int flags);
// Refuses a graph of the single next-n layer of a latent-attention file that lacks it or its
// joining weights (`who` names the architecture in the messages); returns that layer's weights.
const tarn_shexp_layer & tarn_require_mla_nextn(const llm_graph_context & g, const char * who);
// The joined input of next-n layer il: its own token table (else the trunk's) and the trunk's
// hidden state through tarn_build_mtp_input and tarn_build_nextn_join.
struct nabla_tensor * tarn_build_shexp_nextn_join(llm_graph_context & g, const tarn_shexp_layer & x, int il);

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

// The keys of the sparse latent-attention decoders: shared experts, leading dense layers, expert
// weighting, the latent ranks and head sizes, the indexer's shape and the gating function (absent
// allowed unless `gating_required`).
void tarn_read_dsa_keys(tarn_hparams & hparams, tarn_model_loader & ml, bool gating_required);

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
// The RWKV-7 time-mix weights of layer il (rwkv7, arwkv7). `gate_optional`: the output gate and
// the time-mix norm may be absent, and without the gate the fused mixing rows number five.
void tarn_create_rwkv7_time_mix(tarn_model_base * m, tarn_rwkv_layer & w, int il, bool gate_optional);
// The whole graph of the RMS-normed RWKV decoders with a SwiGLU feed-forward block (rwkv6qwen2,
// arwkv7): `time_mix` builds layer il's time mix from the recurrent inputs, its normed input and
// that input shifted by one token.
using tarn_rwkv_time_mix_fn = std::function<struct nabla_tensor *(
    llm_graph_input_rs * rs_inp, struct nabla_tensor * att_norm, struct nabla_tensor * x_prev, int il)>;
void tarn_build_rwkv_swiglu_graph(llm_graph_context & g, const tarn_rwkv_time_mix_fn & time_mix);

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
// The classic pre-norm family's graph for the model's architecture (its row of choices), with the
// learned position table when the member has one and an input layer norm ("inp_norm", layer 0)
// when inp_norm is given.
void tarn_build_classic_graph(llm_graph_context & g, const tarn_model & model, struct nabla_tensor * pos_embd,
                              struct nabla_tensor * inp_norm = nullptr, struct nabla_tensor * inp_norm_b = nullptr);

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
// Creates the next-n weights of layer il (eh_proj, enorm and hnorm with `flags`; the token table,
// the shared head and its norm optional).
void tarn_create_glm4_nextn_layer(tarn_model_base * m, tarn_layer & layer, tarn_glm4_nextn_layer & x, int il,
                                  int flags);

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

// The token rows (from tok_table, undone from its rotation when the table is stored rotated, or
// the batch's embeddings; named "mtp_tok_embd") and the trunk's hidden-state rows of a
// next-token-prediction head; returns the hidden state [n_embd, n].
// n_embd_state: the hidden-state width when it is not n_embd (several streams per token).
struct nabla_tensor * tarn_build_mtp_input(llm_graph_context & g, struct nabla_tensor * tok_table, int il,
                                           struct nabla_tensor *& tok, int64_t n_embd_state = 0);
// Joins those rows: the hidden state h and the token rows tok each normed with their own norm
// ("mtp_hnorm", "mtp_enorm", of kind `norm_kind`), concatenated ("mtp_concat") and projected by the
// layer's nextn_eh_proj ("mtp_eh_proj"), which is returned.
struct nabla_tensor * tarn_build_nextn_join(const llm_graph_context & g, const tarn_layer & layer,
                                            struct nabla_tensor * enorm, struct nabla_tensor * hnorm,
                                            struct nabla_tensor * tok, struct nabla_tensor * h, int il,
                                            int32_t norm_kind = LLM_NORM_RMS);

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

// The feed-forward half of a gemma4-style layer on the attention output o: with a router, the GELU
// block ("ffn_mlp") plus the softmax-routed experts ("ffn_moe"; router on the weightless-normed o
// times gate_inp_scale), each behind its own norms ("ffn_moe_combined"); without, the GELU block
// alone ("ffn_out"). The result is RMS-normed by ffn_post_norm ("ffn_post_norm").
struct nabla_tensor * tarn_build_gemma4_ffn(const llm_graph_context & g, const tarn_layer & layer,
                                            struct nabla_tensor * post_ffw_norm_1, struct nabla_tensor * pre_ffw_norm_2,
                                            struct nabla_tensor * gate_inp_scale, struct nabla_tensor * post_ffw_norm_2,
                                            struct nabla_tensor * ffn_post_norm, struct nabla_tensor * o, int il);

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
// Rotates q, k and v by layer il's rotations of the windowed cache's half (`swa` picks it) and
// writes k and v into that half, for the attention kernels that read the cache themselves. Returns
// the value rotation the attention output is turned back with (null: none).
struct nabla_tensor * tarn_inkling_store_kv(const llm_graph_context & g, llm_graph_input_attn_kv_iswa * a, bool swa,
                                            struct nabla_tensor *& q, struct nabla_tensor *& k,
                                            struct nabla_tensor *& v, int il);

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
// the delta-net base writing the new state, the per-head norm gated by the output gate (low rank,
// or one matrix when w.ssm_g is set), attn_output. l2_eps: the epsilon of the q and k unit norms.
// K: convolution length, d: head size, H: heads; n_tokens = n_seq_tokens n_seqs.
struct tarn_kda_layer;
struct nabla_tensor * tarn_build_kda_layer(const llm_build_delta_net_base & g, llm_graph_input_rs * inp_rs,
                                           struct nabla_tensor * x, const tarn_layer & layer, const tarn_kda_layer & w,
                                           int64_t K, int64_t d, int64_t H, int64_t n_seq_tokens, int64_t n_seqs,
                                           int il, float l2_eps = 1e-6f);

struct tarn_model_bailingmoe3::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params & params);
    struct nabla_tensor * build_kda(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur, int il) const;
};

// ---- gated delta-net hybrids: qwen3next, qwen35, qwen35moe, zonos3 ----

// The weights of one layer of these hybrids beside the common slots (null where a layer has none).
struct tarn_delta_layer {
    struct nabla_tensor * attn_post_norm = nullptr;
    struct nabla_tensor * attn_gate = nullptr;   // recurrent: z projection; zonos3 attention: head gate
    struct nabla_tensor * attn_gate_s = nullptr;
    struct nabla_tensor * ssm_conv1d = nullptr;       // {K, conv width}
    struct nabla_tensor * ssm_dt_b = nullptr;         // {H_v}, added to alpha
    struct nabla_tensor * ssm_a = nullptr;            // {H_v}, multiplies softplus(alpha)
    struct nabla_tensor * ssm_ba = nullptr;           // beta and alpha grouped per key head
    struct nabla_tensor * ssm_beta_alpha = nullptr;   // H_v betas, then H_v alphas
    struct nabla_tensor * ssm_norm = nullptr;         // {S}, the output RMS norm of every head
    struct nabla_tensor * ffn_gate_inp_shexp = nullptr;
    struct nabla_tensor * nextn_enorm = nullptr;
    struct nabla_tensor * nextn_hnorm = nullptr;
    struct nabla_tensor * nextn_embed_tokens = nullptr;
    struct nabla_tensor * nextn_shared_head_norm = nullptr;
    struct nabla_tensor * attn_res_score = nullptr;   // zonos3: history mixing scores
    struct nabla_tensor * ffn_res_score = nullptr;
    struct nabla_tensor * exp_probs_b = nullptr;
    struct nabla_tensor * ffn_latent_down = nullptr;
    struct nabla_tensor * ffn_latent_up = nullptr;
};

// Base of the four hybrid classes: the per-layer weights above, next-n layers included.
struct tarn_model_delta_hybrid : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_delta_hybrid(const tarn_model_params & params) : tarn_model_base(params) {}
    std::vector<tarn_delta_layer> dx;
};

// Where the recurrent layers of the hybrids differ.
enum class tarn_delta_kind {
    qwen3next,
    qwen35,
    qwen35moe,
    zonos3,
    clover
};

// The five SSM keys of a delta-net layer, required; refuses a file whose value width is not
// H_v x S (the weights are sized that way) or that has no heads.
void tarn_load_delta_ssm_keys(tarn_hparams & hp, tarn_model_loader & ml, const char * who);
// The recurrent-layer plan: per-layer flags from "%s.attention.recurrent_layers" (one value or
// one per layer), else every layer but each interval-th; the interval is read only then (optional
// with default 4 unless `interval_required`) and 0 is refused. `main_only`: next-n layers are
// never recurrent.
void tarn_load_recurrent_plan(tarn_hparams & hp, tarn_model_loader & ml, bool interval_required, bool main_only,
                              const char * who);
// The recurrent layer's two input projections: {qkv_mixed [C, T, N], z} from the fused
// "attn_qkv_gate" or from "attn_qkv" and "attn_gate" ...
std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_build_delta_input(const llm_build_delta_net_base & g,
                                                                               const tarn_delta_layer & dx,
                                                                               struct nabla_tensor * cur, int il);
// ... or from "attn_qkv" and "attn_gate", else the "ssm_in" projection grouped per key head.
std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_build_delta_input_grouped(
    const llm_build_delta_net_base & g, const tarn_delta_layer & dx, struct nabla_tensor * cur, int il);
// One recurrent layer on the normed input cur [n_embd, n_tokens]: the causal convolution with its
// state, L2-normalised q and k, the gated delta rule over the per-sequence state, the gated RMS
// norm and the output projection. Refuses (throws) a micro-batch or head layout it cannot run.
// Without a state input (inp null) the micro-batch runs as one sequence from zero convolution and
// delta-rule states, nothing is stored, and only the separate input projections are read.
struct nabla_tensor * tarn_build_delta_net_layer(const llm_build_delta_net_base & g, tarn_delta_kind kind,
                                                 const tarn_delta_layer & dx, llm_graph_input_rs * inp,
                                                 struct nabla_tensor * cur, int il);

// The gated full attention of qwen3next/qwen35/qwen35moe layer il (Q heads carry their gate
// halves): the output projection of the sigmoid-gated attention. `prefix` is put before every
// name ("mtp_" in the next-n graphs); `view_form` forms Q and the gate as 3-d views (qwen35).
// With `inp_no_cache` the layer attends within the micro-batch through that input instead of `inp`.
struct nabla_tensor * tarn_build_qwen_gated_attention(const llm_graph_context & g, llm_graph_input_attn_kv * inp,
                                                      struct nabla_tensor * cur, struct nabla_tensor * pos, int il,
                                                      bool view_form, const char * prefix,
                                                      llm_graph_input_attn_no_cache * inp_no_cache = nullptr);
// Routed experts (normalised softmax weights) plus the sigmoid-gated shared expert when present.
struct nabla_tensor * tarn_build_gated_shared_expert_moe(const llm_graph_context & g, const tarn_delta_layer & dx,
                                                         struct nabla_tensor * cur, int il, const char * prefix);
// The weights of a qwen3next/qwen35/qwen35moe layer (main or next-n, flags given).
void tarn_create_qwen_delta_layer(tarn_model_delta_hybrid * m, tarn_delta_kind kind, int il, int flags);
// The main graph of the three (kind: which one) and their next-n graph.
void tarn_build_qwen_delta_graph(llm_build_delta_net_base & g, tarn_delta_kind kind);
void tarn_build_qwen_mtp_graph(llm_graph_context & g, tarn_delta_kind kind);

struct tarn_model_qwen3next : tarn_model_delta_hybrid {
    explicit tarn_model_qwen3next(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

struct tarn_model_qwen35 : tarn_model_delta_hybrid {
    explicit tarn_model_qwen35(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

struct tarn_model_qwen35moe : tarn_model_delta_hybrid {
    explicit tarn_model_qwen35moe(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// zonos3: no residual additions; every sublayer reads a softmax mixture of the normed embedding
// and all earlier sublayer outputs. Dense lead layers, then experts in a latent space.
struct tarn_model_zonos3 : tarn_model_delta_hybrid {
    explicit tarn_model_zonos3(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * output_res_score = nullptr;
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
        struct nabla_tensor * layer_history = nullptr;   // [n_embd, entries, n_tokens]
        // Keeps the history as views of one stack sized for every entry, written newest first:
        // concatenating copies the growing history at every layer (about 6 % of a 64-token step).
        // A build hook the benchmark and tests flip to compare the two forms, not a setting.
        inline static bool history_views = true;
        struct nabla_tensor * history_store = nullptr;   // [n_embd, 1 + 2 n_layer, n_tokens] (views)
        int64_t n_history = 0;
        void append_history(struct nabla_tensor * x);
        struct nabla_tensor * mix_layer_history(struct nabla_tensor * w, int il) const;
        struct nabla_tensor * build_head_gated_attention(llm_graph_input_attn_kv * inp, struct nabla_tensor * cur,
                                                         struct nabla_tensor * pos, int il) const;
        struct nabla_tensor * build_latent_moe_ffn(struct nabla_tensor * cur, int il) const;
    };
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
    struct nabla_tensor * ssm_g = nullptr;      // output gate, one full matrix (in place of ssm_g_a/ssm_g_b)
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

// ---- hyper-connection residual streams (xing4_0 and the architectures with several streams) ----

// The 2-D view [ne0, ne1] of t with t's row stride, starting c elements into each row: columns
// c .. c + ne0 - 1 of the first ne1 rows.
struct nabla_tensor * build_view_2d_rows(struct nabla_context * ctx, struct nabla_tensor * t, int64_t ne0, int64_t ne1,
                                         int64_t c);
// m [a, b, n] divided by (its sum over dimension 1) + b_eps: for every i and k, the values over j sum to ~1.
void hc_apply_row_weights(const llm_graph_context & g, struct nabla_tensor *& m, struct nabla_tensor * b_eps);
// The weighted sum over the streams of x [n_embd, hc, n_tokens] with weights w [hc, n_tokens]:
// the fused node, or the per-stream products added in stream order.
struct nabla_tensor * tarn_hc_collapse(struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * w,
                                       bool fused);
// Where the decomposed pre step of an architecture differs from the plain one.
struct tarn_hc_pre_form {
    bool pre_eps = false;       // hc_eps is added to the pre weights
    bool softmax_eps = false;   // combination logits unclamped, hc_eps added after the softmax (as the fused node)
};
// The pre step of a sub-block over the streams x: returns the collapsed input [n_embd, n_tokens];
// *post gets the post weights [hc, n_tokens], *comb the combination [hc (source), hc (target), n_tokens].
struct nabla_tensor * build_hc_pre(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn,
                                   struct nabla_tensor * scale, struct nabla_tensor * base, struct nabla_tensor ** post,
                                   struct nabla_tensor ** comb, int il, const tarn_hc_pre_form & form = {});
// The mixing weights of a sub-block from the streams x alone: *pre [hc, n_tokens] (as build_hc_pre
// applies them), *post and *comb as there.
void build_hc_mix(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn, struct nabla_tensor * scale,
                  struct nabla_tensor * base, struct nabla_tensor ** pre, struct nabla_tensor ** post,
                  struct nabla_tensor ** comb, int il, const tarn_hc_pre_form & form = {});
// The streams x collapsed with the pre weights [hc, n_tokens]: the fused node when the context asks
// for it and il >= 0 (recorded), else the per-stream products.
struct nabla_tensor * build_hc_collapse(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * pre,
                                        int il);
// The same with the pre weights the layer before mixed for this one; the first layer, which has
// none (null), reads stream 0 alone.
struct nabla_tensor * build_hc_collapse_prev(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * pre,
                                             int il);
// The post step: new stream i = post_i * y + sum over j of comb[j, i] * residual stream j
// (comb[i, j] when `target_first`: the combination's first dimension is then the new stream).
struct nabla_tensor * build_hc_post(llm_graph_context & g, struct nabla_tensor * y, struct nabla_tensor * residual,
                                    struct nabla_tensor * post, struct nabla_tensor * comb, int il,
                                    bool target_first = false);

// xing4_0: absorbed latent attention over a key-only cache, four hyper-connection streams, dense
// lead layers then experts with shared experts; one optional next-n layer (no streams).
struct tarn_model_xing4_0 : tarn_model_shexp_base {
    explicit tarn_model_xing4_0(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // The attention scale for a context's YaRN values (single precision).
    static float kq_scale(const tarn_hparams & hp, float freq_scale, float attn_factor);
    // The stream mixing weights of a trunk layer's attention and feed-forward blocks.
    struct hc_layer {
        struct nabla_tensor * attn_fn = nullptr;   // [hc * n_embd, hc * (hc + 2)]
        struct nabla_tensor * attn_base = nullptr;
        struct nabla_tensor * attn_scale = nullptr;   // [3]
        struct nabla_tensor * ffn_fn = nullptr;
        struct nabla_tensor * ffn_base = nullptr;
        struct nabla_tensor * ffn_scale = nullptr;
    };
    std::vector<hc_layer> hcw;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// step35: alternating full and sliding-window layers (half rotation with factors on full ones),
// per-head output gates and Q/K norms, clamped SwiGLU, experts with shared experts, next-n layers.
struct tarn_model_step35 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_step35(const tarn_model_params & params) : tarn_model_base(params) {}
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_gate;     // per layer [n_embd, n_head], optional
    std::vector<struct nabla_tensor *> exp_probs_b;   // per layer: bias of the expert choice, optional
    std::vector<tarn_glm4_nextn_layer> nextn;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// zaya1: convolutional attention (head mixing, two stacked kernel-2 convolutions over time, the
// previous token's value half) with its states beside the KV cache; top-1 experts behind a router
// MLP chained from layer to layer, with a skip choice; scaled residuals.
struct zaya1_layer {
    struct nabla_tensor * conv1d = nullptr;   // [2, C] depthwise, and its bias [C]
    struct nabla_tensor * conv1d_b = nullptr;
    struct nabla_tensor * conv_grp = nullptr;   // [hd, hd, G, 2] per head group, and its bias [C]
    struct nabla_tensor * conv_grp_b = nullptr;
    struct nabla_tensor * temp = nullptr;   // [n_head_kv]
    struct nabla_tensor * attn_res_scale_hs = nullptr;
    struct nabla_tensor * attn_resid_scale = nullptr;
    struct nabla_tensor * attn_resid_scale_b = nullptr;
    struct nabla_tensor * gate_inp_b = nullptr;
    struct nabla_tensor * router_eda = nullptr;   // null on layer 0
    struct nabla_tensor * router_norm = nullptr;
    struct nabla_tensor * router_fc1 = nullptr;
    struct nabla_tensor * router_fc1_b = nullptr;
    struct nabla_tensor * router_fc2 = nullptr;
    struct nabla_tensor * router_fc2_b = nullptr;
    struct nabla_tensor * router_out = nullptr;    // [R, n_expert + 1]
    struct nabla_tensor * exp_probs_b = nullptr;   // [n_expert + 1]
    struct nabla_tensor * ffn_res_scale_hs = nullptr;
    struct nabla_tensor * ffn_resid_scale = nullptr;
    struct nabla_tensor * ffn_resid_scale_b = nullptr;
};

struct tarn_model_zaya1 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_zaya1(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct nabla_tensor * res_scale_in = nullptr;   // input scale and bias [n_embd]
    struct nabla_tensor * res_scale_in_b = nullptr;
    std::vector<zaya1_layer> zw;
    // The grouped two-tap convolution: y [g * G, L + 1, S] to [g * G, L, S].
    static struct nabla_tensor * build_cca_conv_grp(struct nabla_context * ctx, struct nabla_tensor * y,
                                                    struct nabla_tensor * w, struct nabla_tensor * b);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        struct nabla_tensor * build_cca_attention(struct nabla_tensor * xn, struct nabla_tensor * inp_pos,
                                                  llm_graph_input_mem_hybrid * inp, int il) const;
        // r: the router state of the previous layer (null before layer 0), replaced by this layer's.
        struct nabla_tensor * build_router_moe(struct nabla_tensor * hn, struct nabla_tensor *& r, int il) const;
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

// ---- RMS-norm decoders (arcee, baichuan, chatglm) and parallel-block decoders (command-r, cohere2) ----

struct tarn_model_arcee : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_arcee(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Rotary embedding at 32 layers, ALiBi at 40, neither otherwise.
struct tarn_model_baichuan : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_baichuan(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_chatglm : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_chatglm(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Attention and feed-forward side by side on one layer-normed input, tied output, logit scale.
struct tarn_model_command_r : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_command_r(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    // The weight set both parallel-block decoders share (Q and K norms when `qk_norm`).
    static void create_parallel_tensors(tarn_model_base * model, bool qk_norm);
    // 0: command-r over the KV cache; 1: cohere2 over the interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// Sliding-window layers with rope, every n-th layer full attention without it.
struct tarn_model_cohere2 : tarn_model_command_r {
    explicit tarn_model_cohere2(const tarn_model_params & params) : tarn_model_command_r(params) {}
    TARN_QWEN_CLASS_OPS
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
};

// ---- per-layer variable decoders and their relatives: deci, apertus, domynedge, dots3note, cohere2moe ----

// deci: every layer has its own head counts and feed-forward width; a layer may attend, replace
// attention with one projection (heads without KV heads), skip attention, or skip its FFN.
struct tarn_model_deci : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_deci(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// apertus: per-head Q/K RMS norms before rope and an ungated up/down block with per-layer xIELU.
struct tarn_model_apertus : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_apertus(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// domynedge: interleaved windows and rope from per-layer patterns, per-layer head sizes, a plain
// query norm and a weighted key norm, norms after attention and after the FFN.
struct tarn_model_domyn_edge : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_domyn_edge(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// dots3note: latent attention whose windowed layers have latent widths of their own and whose full
// layers attend sparsely through a lightning indexer; per-head sigmoid output gates, a normed
// rotary key part; dense lead layers, then experts with shared experts.
struct tarn_model_dots3note : tarn_model_shexp_base {
    explicit tarn_model_dots3note(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    bool is_dsa() const override { return true; }
    // Warns once when the file scales weights that the graph multiplies plainly.
    void post_create_tensors() override;
    struct extra_layer {
        struct nabla_tensor * attn_k_norm = nullptr;   // norm of the rotary key part
        struct nabla_tensor * attn_gate = nullptr;     // one gate per head
        struct nabla_tensor * idx_k_norm = nullptr;
        struct nabla_tensor * idx_k_norm_b = nullptr;
        struct nabla_tensor * idx_proj = nullptr;
        struct nabla_tensor * idx_attn_k = nullptr;
        struct nabla_tensor * idx_attn_q_b = nullptr;
    };
    std::vector<extra_layer> dx;   // one per layer, next-n layers included
    bool plain_scales = false;     // a latent-attention weight of the file has a scale
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// cohere2moe: parallel blocks (one norm feeds attention and FFN) over interleaved windows, rope on
// windowed, dense lead and next-n layers only, experts with an optional halved shared block, logit
// scale, layer or RMS norms by which epsilon the file gives; one next-n head.
struct tarn_model_cohere2moe : tarn_model_shexp_base {
    explicit tarn_model_cohere2moe(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    // The block's FFN on the attention-normed input: experts (halved sum with the shared block when
    // the layer has one) or the dense block. `pre` prefixes the callback names.
    static struct nabla_tensor * build_block_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                                 const char * pre);
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
    struct graph_mtp : llm_graph_context {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// ---- dflash: block draft heads fed by a target model's captured layer inputs ----

// A draft for speculative decoding that runs beside a target context. A feature pass turns the
// target's captured layer inputs into keys and values of the draft's own cache; a token pass
// denoises a block (anchor, then mask tokens) against them in one forward pass. The variant
// (DFlash, DFlash2, DSpark, LiLiCorr) and the target family come from the file.
struct tarn_model_dflash : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_dflash(const tarn_model_params & params) : tarn_model_base(params) {}

    uint32_t graph_nodes_per_tensor() const override;
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    bool load_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    int32_t dflash_variant = 0;           // 0 DFlash, 1 DFlash2, 2 DSpark, 3 LiLiCorr
    int32_t dspark_target = 0;            // 0 none, 1 DeepSeek-V4, 2 DeepSeek-V4.1, 3 Mistral-Large-4
    uint32_t inkling2_dspark_width = 0;   // width of an Inkling2 Markov state; 0 for other drafts
    int32_t ffn_act = LLM_FFN_SILU;

    struct nabla_tensor * fc = nullptr;   // {n_embd_inp_alt, n_embd}
    struct nabla_tensor * fc_s = nullptr;
    struct nabla_tensor * fc_in_s = nullptr;
    struct nabla_tensor * enc_output_norm = nullptr;
    struct nabla_tensor * d2t = nullptr;   // I64 {n_out}: target token of each draft logit
    struct nabla_tensor * selector_predecessor = nullptr;
    struct nabla_tensor * selector_successor = nullptr;
    struct nabla_tensor * selector_hidden = nullptr;
    struct nabla_tensor * markov_w1 = nullptr;
    struct nabla_tensor * markov_w2 = nullptr;
    struct nabla_tensor * markov_w2_s = nullptr;
    struct nabla_tensor * conf_proj = nullptr;
    struct nabla_tensor * conf_proj_b = nullptr;
    struct nabla_tensor * joint_proj = nullptr;
    struct nabla_tensor * joint_proj_b = nullptr;
    struct layer_extra {
        struct nabla_tensor * attn_sinks = nullptr;
        struct nabla_tensor * attn_post_norm = nullptr;
        struct nabla_tensor * ffn_post_norm = nullptr;
        struct nabla_tensor * out_scale = nullptr;
        struct nabla_tensor * attn_conv_base = nullptr;   // {n_embd, K, 2}
        struct nabla_tensor * attn_conv_proj = nullptr;   // {n_embd, 2 K f}
        struct nabla_tensor * ffn_conv_base = nullptr;
        struct nabla_tensor * ffn_conv_proj = nullptr;
        // layers copying a target family: DeepSeek-V4 ...
        struct nabla_tensor * attn_q_a = nullptr;
        struct nabla_tensor * attn_q_a_norm = nullptr;
        struct nabla_tensor * attn_q_b = nullptr;
        struct nabla_tensor * attn_kv = nullptr;
        struct nabla_tensor * attn_kv_a_norm = nullptr;
        struct nabla_tensor * attn_output_a = nullptr;
        struct nabla_tensor * attn_output_b = nullptr;
        struct nabla_tensor * hc_attn_fn = nullptr;
        struct nabla_tensor * hc_ffn_fn = nullptr;
        struct nabla_tensor * hc_attn_base = nullptr;
        struct nabla_tensor * hc_ffn_base = nullptr;
        struct nabla_tensor * hc_attn_scale = nullptr;
        struct nabla_tensor * hc_ffn_scale = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;
        // ... Mistral-Large-4 ...
        struct nabla_tensor * attn_kv_a_mqa = nullptr;
        struct nabla_tensor * attn_k_b = nullptr;
        struct nabla_tensor * attn_v_b = nullptr;
        // ... and the Inkling2 head's context projections
        struct nabla_tensor * dflare_norm = nullptr;
        struct nabla_tensor * attn_k_ctx = nullptr;
        struct nabla_tensor * attn_v_ctx = nullptr;
        struct nabla_tensor * attn_k_ctx_norm = nullptr;
    };
    std::vector<layer_extra> extra;
    struct nabla_tensor * output_hc_fn = nullptr;
    struct nabla_tensor * output_hc_base = nullptr;
    struct nabla_tensor * output_hc_scale = nullptr;
    struct nabla_tensor * mask_embd = nullptr;
    struct nabla_tensor * dspark_fuse = nullptr;
    struct nabla_tensor * dspark_norm = nullptr;
    struct nabla_tensor * dspark_hidden_out = nullptr;
    struct nabla_tensor * dspark_hidden_out_b = nullptr;

    // The LiLiCorr scorer on top of the draft pass (H wide, K candidates per draft slot).
    struct lilicorr_layer {
        struct nabla_tensor * attn_norm = nullptr;
        struct nabla_tensor * ffn_norm = nullptr;
        struct nabla_tensor * in_proj = nullptr;   // {H, 3H}: fused Q, K, V
        struct nabla_tensor * in_proj_b = nullptr;
        struct nabla_tensor * wo = nullptr;
        struct nabla_tensor * wo_b = nullptr;
        struct nabla_tensor * wo_s = nullptr;
        struct nabla_tensor * ffn_up = nullptr;
        struct nabla_tensor * ffn_up_b = nullptr;
        struct nabla_tensor * ffn_up_s = nullptr;
        struct nabla_tensor * ffn_down = nullptr;
        struct nabla_tensor * ffn_down_b = nullptr;
        struct nabla_tensor * ffn_down_s = nullptr;
    };
    struct lilicorr_weights {
        struct nabla_tensor * token_proj = nullptr;   // only when H != n_embd
        struct nabla_tensor * token_proj_b = nullptr;
        struct nabla_tensor * token_proj_s = nullptr;
        struct nabla_tensor * pass_hidden_proj = nullptr;
        struct nabla_tensor * pass_hidden_proj_b = nullptr;
        struct nabla_tensor * pass_hidden_proj_s = nullptr;
        struct nabla_tensor * feat_norm = nullptr;   // {5}: layer norm of the candidate features
        struct nabla_tensor * feat_norm_b = nullptr;
        struct nabla_tensor * feat_up = nullptr;
        struct nabla_tensor * feat_up_b = nullptr;
        struct nabla_tensor * feat_down = nullptr;
        struct nabla_tensor * feat_down_b = nullptr;
        struct nabla_tensor * slot_embd = nullptr;   // {H, block - 1}
        struct nabla_tensor * rank_embd = nullptr;   // {H, K}
        struct nabla_tensor * attn_bias = nullptr;   // {C, C, n_head}, C = K (block - 1)
        struct nabla_tensor * context_proj = nullptr;
        struct nabla_tensor * context_proj_b = nullptr;
        struct nabla_tensor * context_proj_s = nullptr;
        std::vector<lilicorr_layer> layers;
        struct nabla_tensor * output_norm = nullptr;
        struct nabla_tensor * anchor_norm = nullptr;
        struct nabla_tensor * factor_in = nullptr;   // {3H, H}
        struct nabla_tensor * factor_in_b = nullptr;
        struct nabla_tensor * out_head = nullptr;   // {H, F}
        struct nabla_tensor * out_head_b = nullptr;
        struct nabla_tensor * in_head = nullptr;
        struct nabla_tensor * in_head_b = nullptr;
        struct nabla_tensor * anchor_out_head = nullptr;
        struct nabla_tensor * anchor_out_head_b = nullptr;
    } lilicorr;
    void load_lilicorr_hparams(tarn_model_loader & ml);
    void load_lilicorr_tensors();

    // The weight sets of the variants and target families, in the order load_arch_tensors
    // creates them.
    static void load_tensors_dflash_layers(tarn_model_dflash & m);
    static void load_dflash_tensors(tarn_model_dflash & m);
    static void load_tensors_dflash2(tarn_model_dflash & m);
    static void load_tensors_dspark(tarn_model_dflash & m, int64_t n_out);
    static void load_tensors_dsv4_draft(tarn_model_dflash & m);
    static void load_tensors_mistral_large4_draft(tarn_model_dflash & m);
    static void load_tensors_inkling2_dspark(tarn_model_dflash & m);

    // The shared pieces of the block-draft graphs: key/value injection from target features, the
    // denoising layers of the token pass and the output projection.
    struct graph_base : llm_graph_context {
        explicit graph_base(const llm_graph_params & params);

        int64_t n_embd_head = 0;
        bool has_swa = false;
        int32_t sections[4] = {0, 0, 0, 0};
        struct nabla_tensor * inp_pos = nullptr;
        llm_graph_input_attn_kv * inp_attn = nullptr;
        llm_graph_input_attn_kv_iswa * inp_attn_iswa = nullptr;

        const tarn_model_dflash & dm() const { return *static_cast<const tarn_model_dflash *>(model); }
        // A feature pass: the micro-batch carries target features (rows or row indices).
        bool is_feature_pass() const;

        struct nabla_tensor * build_inp_target_embd();
        struct nabla_tensor * build_inp_embd();
        struct nabla_tensor * build_denoise_layers(struct nabla_tensor * ids);
        struct nabla_tensor * build_output(struct nabla_tensor * h);
        struct nabla_tensor * apply_rope(struct nabla_tensor * x, int il) const;
        // y_t = sum_i w_t[:, i] * x_{t-i} inside each block, w_t = the side's dynamic kernel + base.
        struct nabla_tensor * build_dynamic_conv(struct nabla_tensor * x, struct nabla_tensor * dyn,
                                                 struct nabla_tensor * base, int side);
        // Top-k candidates per position and transition scores between consecutive positions.
        void build_selector_lattice(struct nabla_tensor * ids);
        // Blocks of the micro-batch: one per sequence.
        int64_t n_blocks() const;
        // The logits of the micro-batch's output rows only (the context reads them in that order).
        void keep_output_rows();
        // The token table of the draft, else the target's; a mixed micro-batch stops the build.
        struct nabla_tensor * target_tok_embd() const;
        void require_unmixed_ubatch() const;
        // Inkling2 heads: the block input from the target's normed token rows and the mask row;
        // the target-layer features {nt n_embd, T} mixed by row r of "dspark_fuse" and normed with
        // w; the in-graph sampling loop over the hidden rows H of one block.
        struct nabla_tensor * build_inkling2_block_embd(struct nabla_tensor * ids);
        struct nabla_tensor * dspark_fuse_features(struct nabla_tensor * x, int64_t row, struct nabla_tensor * w);
        void build_inkling2_block_sampler(struct nabla_tensor * ids, struct nabla_tensor * H);
    };
    struct graph_dflash : graph_base {
        explicit graph_dflash(const llm_graph_params & params);
    };
    struct graph_dflash2 : graph_base {
        explicit graph_dflash2(const llm_graph_params & params);
    };
    struct graph_dspark : graph_base {
        explicit graph_dspark(const llm_graph_params & params);
    };
    // DSpark drafts on the layers of their target family, over a key-only windowed cache: the
    // feature pass stores one key row per layer and target token, the token pass gives logits for
    // every token of the micro-batch (then the Markov head when the file has one).
    struct graph_family : llm_graph_context {
        explicit graph_family(const llm_graph_params & params);

        struct nabla_tensor * inp_pos = nullptr;
        llm_graph_input_attn_k_iswa * inp_attn = nullptr;

        const tarn_model_dflash & dm() const { return *static_cast<const tarn_model_dflash *>(model); }
        bool is_feature_pass() const;
        // The feature pass: projected target features, one key row per layer stored in the cache.
        void build_feature_pass(const char * name);
        // The key row of layer il from x (DeepSeek drafts: hk wide, roped).
        virtual struct nabla_tensor * feature_key(struct nabla_tensor * x, int il) = 0;
        // The token ids of the pass (registered) and the logits of the normed hidden rows.
        struct nabla_tensor * build_inp_tokens();
        struct nabla_tensor * build_logits(struct nabla_tensor * r);
        // Plain rope of the last n_rot values of every head (DeepSeek drafts), or undone.
        struct nabla_tensor * plain_rope(struct nabla_tensor * x, bool back = false) const;
    };
    struct graph_dsv4 : graph_family {
        explicit graph_dsv4(const llm_graph_params & params);
        struct nabla_tensor * feature_key(struct nabla_tensor * x, int il) override;
        struct nabla_tensor * build_attn_dsv4(struct nabla_tensor * h, int il);
        struct nabla_tensor * build_hc_head(struct nabla_tensor * x);
    };
    // The one Markov step of an Inkling2 head for rows the speculative decoder supplies (graph
    // type 1): logits, and the new state (padded to n_embd) as the next-n rows.
    struct graph_inkling2_head : llm_graph_context {
        explicit graph_inkling2_head(const llm_graph_params & params);
    };
    // Single-pass hyper-connections: each sub-block's input uses the pre weights mixed one step
    // earlier (stream 0 at the first layer).
    struct graph_dsv41 : graph_family {
        explicit graph_dsv41(const llm_graph_params & params);
        struct nabla_tensor * feature_key(struct nabla_tensor * x, int il) override;
    };
    struct graph_mistral_large4 : graph_family {
        explicit graph_mistral_large4(const llm_graph_params & params);
        struct nabla_tensor * feature_key(struct nabla_tensor * x, int il) override;
        // The layer's key row [latent ; roped part] {kvr + nr, 1, T}; *latent gets the latent part.
        struct nabla_tensor * mistral_large4_kv_compress(struct nabla_tensor * x, int il,
                                                         struct nabla_tensor ** latent);
    };
    // The draft pass, then (with the anchors' state rows and whole blocks) the LiLiCorr lattice in
    // the next-n rows: per draft slot its K candidate ids and the transition scores to them.
    struct graph_lilicorr : graph_base {
        explicit graph_lilicorr(const llm_graph_params & params);
        void build_lilicorr_lattice(struct nabla_tensor * tok_embd, struct nabla_tensor * anchors);
    };
    // 1: the feature encoder of the encode pass.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// The target features of a draft's feature pass {n_embd_inp_alt, n_tokens} ("inp_target_features"):
// the batch's rows, or rows of the target context's captured inputs at the batch's row indices;
// then projected by the draft's "fc" and RMS-normed with "enc.output_norm" (draft width).
struct nabla_tensor * tarn_build_inp_target_features(llm_graph_context & g);

// The token table and the output projection (weight, scale) of a draft: its own, else its target's.
struct nabla_tensor * tarn_dflash_target_tok_embd(const llm_graph_context & g);
std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_dflash_target_output(const llm_graph_context & g);

// The Inkling2 sampler over logits l {n} (1 < n <= 2^23) with temperature T {1} and a uniform u {1}
// in [0, 2^24): the softmax of l / T (uniform when a logit is not finite) as a 24-bit CDF Q ending
// at exactly 2^24; the token is the first i with u < Q_i (I32 {1}), q_i = (Q_i - Q_{i-1}) 2^-24.
struct tarn_inkling2_draw {
    struct nabla_tensor * token;
    struct nabla_tensor * q;
};
tarn_inkling2_draw tarn_inkling2_sample(struct nabla_context * ctx, struct nabla_tensor * l, struct nabla_tensor * T,
                                        struct nabla_tensor * u);
// The base of the CDF's two sub-unit digits: the largest power of two up to 256 with n a <= 2^24.
int64_t tarn_inkling2_cdf_factor(int64_t n);
// The greedy choice over z {n}: the lowest index among the maxima (I32 {1}).
struct nabla_tensor * tarn_inkling2_greedy(struct nabla_context * ctx, struct nabla_tensor * z);
// One Inkling2 Markov step: logits {Vu, n} of the hidden rows h {n_embd, n} plus the step's own
// term through the output projection, softcapped; *state {d, n} is replaced. o is the joint input
// {2 n_embd, n}, prev the previous token ids {n}.
struct nabla_tensor * tarn_inkling2_step_logits(llm_graph_context & g, struct nabla_tensor ** state,
                                                struct nabla_tensor * prev, struct nabla_tensor * o,
                                                struct nabla_tensor * h);

// The DSpark Markov head: chains the block positions of `t_logits` by adding a transition term of
// the token chosen (greedily) at the previous position; with a confidence head its confidences go
// to the next-n rows. `hidden` (the normed hidden states) is needed by a recurrent head only.
void tarn_build_dspark_markov_head(llm_graph_context & g, struct nabla_tensor * ids, struct nabla_tensor * hidden);
// One recurrent step: returns the step output {r, n} and replaces *state.
struct nabla_tensor * tarn_dspark_joint_step(llm_graph_context & g, struct nabla_tensor ** state,
                                             struct nabla_tensor * e, struct nabla_tensor * x);

// ---- plamo2, plamo3, talkie, plm, ricursive, sensenova_u1, wavtokenizer-dec, tiny-voca ----

// Attention layers (fused QKV, per-head Q/K norms) and multi-head Mamba layers (no KV heads) in
// one stack, each inside the same RMS-norm sandwich, on the hybrid memory.
struct tarn_model_plamo2 : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_plamo2(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // The input width of the time-step projection.
    static int64_t dt_dim(int64_t n_embd);
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
        struct nabla_tensor * build_attention_layer(llm_graph_input_attn_kv * inp, struct nabla_tensor * pos,
                                                    struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_mamba_layer(llm_graph_input_rs * inp, struct nabla_tensor * cur,
                                                const tarn_ubatch & ub, int il) const;
    };
};

// The second half of a plamo layer after its mixer output cur: the mixer's post norm and residual
// ("attn_post_norm", "attn_residual"), the FFN pre norm (named `ffn_norm_name`), the fused SwiGLU
// ("ffn_out"), its post norm ("ffn_post_norm") and the second residual, which is returned (unnamed).
struct nabla_tensor * tarn_build_plamo_sandwich_ffn(const llm_graph_context & g, const tarn_layer & layer,
                                                    struct nabla_tensor * attn_post_norm,
                                                    struct nabla_tensor * ffn_post_norm, struct nabla_tensor * cur,
                                                    struct nabla_tensor * inpL, int il, const char * ffn_norm_name);

// Sandwich-norm decoder with fused QKV and fused SwiGLU; twin graphs for the plain cache (0) and
// the interleaved sliding-window cache (1).
struct tarn_model_plamo3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_plamo3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// Weightless RMS norms, a per-head query gain, the normed input embedding re-added to every layer
// and scaled logits.
struct tarn_model_talkie : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_talkie(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> layer_output_scale;   // {1} per layer
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Keys and values expanded per head from a normed KV latent plus one shared rotary key part;
// squared-ReLU feed-forward; the token table is the head.
struct tarn_model_plm : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_plm(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> wkv_a_mqa;
    std::vector<struct nabla_tensor *> attn_kv_a_norm;
    std::vector<struct nabla_tensor *> wkv_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Windowed rotary layers and global unroped layers (validated at load), sandwich norms, per-head
// Q/K norms, clamped SwiGLU, optional attention-output gate and value-residual blend.
struct tarn_model_ricursive : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_ricursive(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> attn_gate_s;
    std::vector<struct nabla_tensor *> attn_vres_lambda;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Position input of sensenova_u1: four sections per token; a text micro-batch writes its positions
// into the temporal section and zeros elsewhere, an embedding micro-batch its sections as given.
class llm_graph_input_pos_sensenova_u1 : public llm_graph_input_pos {
public:
    llm_graph_input_pos_sensenova_u1() : llm_graph_input_pos(4, 0) {}
    void set_input(const tarn_ubatch * ubatch) override;
};

// Three rotary sections per head (temporal half, height and width quarters), each half of a head
// RMS-normed on its own before rotation; plain SwiGLU decoder otherwise.
// The weight set is qwen3's.
struct tarn_model_sensenova_u1 : tarn_model_qwen3 {
    explicit tarn_model_sensenova_u1(const tarn_model_params & params) : tarn_model_qwen3(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    float rope_freq_base_spatial = 0.0f;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // Half-wise RMS norm of x [n, heads, n_tokens] with w, then the three rotary sections.
        struct nabla_tensor * norm_and_rope(struct nabla_tensor * x, struct nabla_tensor * w) const;
        struct nabla_tensor * pos_t = nullptr;
        struct nabla_tensor * pos_h = nullptr;
        struct nabla_tensor * pos_w = nullptr;
    };
};

// Audio token ids to per-token feature frames: a convolution, a six-block position network and
// ConvNeXt blocks, then a linear head; the result is "result_embd" only.
struct tarn_model_wavtokenizer_dec : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_wavtokenizer_dec(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // Per block of the position network or the ConvNeXt stack (null where a block has none).
    struct block {
        struct nabla_tensor *norm1 = nullptr, *norm1_b = nullptr, *norm2 = nullptr, *norm2_b = nullptr;
        struct nabla_tensor *conv1 = nullptr, *conv1_b = nullptr, *conv2 = nullptr, *conv2_b = nullptr;
        struct nabla_tensor *attn_norm = nullptr, *attn_norm_b = nullptr;
        struct nabla_tensor *attn_q = nullptr, *attn_q_b = nullptr, *attn_k = nullptr, *attn_k_b = nullptr;
        struct nabla_tensor *attn_v = nullptr, *attn_v_b = nullptr, *attn_o = nullptr, *attn_o_b = nullptr;
        struct nabla_tensor *norm = nullptr, *norm_b = nullptr;
        struct nabla_tensor *dw = nullptr, *dw_b = nullptr, *pw1 = nullptr, *pw1_b = nullptr;
        struct nabla_tensor *pw2 = nullptr, *pw2_b = nullptr, *gamma = nullptr;
    };
    std::vector<block> posnet;
    std::vector<block> convnext;
    struct nabla_tensor * conv1d = nullptr;
    struct nabla_tensor * conv1d_b = nullptr;
    struct nabla_tensor * tok_norm = nullptr;
    struct nabla_tensor * tok_norm_b = nullptr;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// Gather table of tiny-voca's convolution: for every row and tap, the row of the same sequence at
// the neighbouring position, or n_tokens (a zero row) when the micro-batch has none.
class llm_graph_input_tiny_voca_conv : public llm_graph_input_i {
public:
    explicit llm_graph_input_tiny_voca_conv(int32_t n_kernel) : n_kernel(n_kernel) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    // The table itself (K entries per row), as set_input writes it.
    static std::vector<int32_t> gather_table(const tarn_ubatch & ub, int32_t n_kernel);
    struct nabla_tensor * conv_idx = nullptr;   // I32 [n_kernel * n_tokens]
    const int32_t n_kernel;
};

// Cache-less encoder whose feed-forward first mixes each token with its sequence neighbours
// through a 7-tap depthwise convolution.
struct tarn_model_tiny_voca : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_tiny_voca(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> dwconv;     // {K, n_embd} per layer
    std::vector<struct nabla_tensor *> dwconv_b;   // {n_embd}
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- layer-norm decoders with biases, DBRX/Arctic/AFMoE, EXAONE and ERNIE 4.5 ----

#define TARN_ARCH_CLASS_OPS                                  \
    void load_arch_hparams(tarn_model_loader & ml) override; \
    void load_arch_tensors(tarn_model_loader & ml) override; \
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

// codeshell: the classic layer-normed decoder with rope; its output matrix embeds the tokens when
// the file has no token table.
struct tarn_model_codeshell : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_codeshell(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// bloom: no positions but ALiBi biases, and a layer norm on the input rows.
struct tarn_model_bloom : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_bloom(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_CLASS_OPS
    struct nabla_tensor * tok_norm = nullptr;   // "token_embd_norm", placed with layer 0
    struct nabla_tensor * tok_norm_b = nullptr;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// dbrx: layer norms, one clamped fused Q/K/V projection, a norm before the experts of every layer.
struct tarn_model_dbrx : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_dbrx(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_CLASS_OPS
    std::vector<struct nabla_tensor *> attn_out_norm;   // "attn_output_norm", before the experts
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// arctic: every layer adds a dense n_embd-wide block and experts fed from the layer input.
struct tarn_model_arctic : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_arctic(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_CLASS_OPS
    std::vector<struct nabla_tensor *> ffn_norm_exps;   // the experts' own norm
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// afmoe: scaled embeddings, sigmoid-gated attention, norms after both blocks, interleaved windows
// with rope-less full layers, dense lead layers and experts with optional shared experts.
struct tarn_model_afmoe : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_afmoe(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_CLASS_OPS
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// exaone: the standard pre-norm decoder with shared rope factors.
struct tarn_model_exaone : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_exaone(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_CLASS_OPS
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// exaone4: norms after the blocks, per-head Q/K norms; the 64-layer form has interleaved windows
// where only the windowed layers rope. Next-n layers are loaded as skipped.
struct tarn_model_exaone4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_exaone4(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_CLASS_OPS
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    // 0: plain KV cache; 1: interleaved sliding-window cache.
    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// ernie4_5: one hyper-parameter and weight loader for ernie4_5, ernie4_5-moe and paddleocr (only
// ernie4_5-moe reads expert keys and has expert layers); the dense graph.
struct tarn_model_ernie4_5 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_ernie4_5(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_CLASS_OPS
    // Layer il has experts: ernie4_5-moe only, past the dense lead, every n_moe_layer_step-th.
    bool is_expert_layer(uint32_t il) const;
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_ernie4_5_moe : tarn_model_ernie4_5 {
    explicit tarn_model_ernie4_5_moe(const tarn_model_params & params) : tarn_model_ernie4_5(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// paddleocr: the dense ernie4_5 model with sectioned (M-RoPE) positions and its output bias.
struct tarn_model_paddleocr : tarn_model_ernie4_5 {
    explicit tarn_model_paddleocr(const tarn_model_params & params) : tarn_model_ernie4_5(params) {}
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

#undef TARN_ARCH_CLASS_OPS

// Every layer runs attention and a Mamba-2 mixer side by side on the same normed input, then a
// dense SwiGLU block; the hybrid memory holds both states of every layer.
struct tarn_model_falcon_h1 : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_falcon_h1(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_QWEN_CLASS_OPS
    // Rope never uses frequency factors here, even when the file has them.
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

// deepseek32: the latent-attention expert decoder with an indexer on every layer picking the keys
// each token attends to; the indexer's keys are rotated by the cache's per-layer matrices. Its
// next-n head is deepseek2's (dense latent attention, no indexer).
struct tarn_model_deepseek32 : tarn_model_glm_dsa {
    explicit tarn_model_deepseek32(const tarn_model_params & params) : tarn_model_glm_dsa(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // The indexer rotates pairs half the rotation width apart.
    tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const override;
    bool is_dsa() const override { return true; }
};

// clover_moe: gated delta-net layers with every interval-th layer a gated softmax attention, each
// followed by a post-attention norm and softmax-routed experts with an optional sigmoid-gated
// shared expert.
struct tarn_model_clover_moe : tarn_model_delta_hybrid {
    explicit tarn_model_clover_moe(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    TARN_QWEN_CLASS_OPS
    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- the diffusion decoder's graph inputs ----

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

// ---- block-sparse attention (minimax-m3) ----

struct tarn_kv_cache_msa_context;

// The position-indexed inputs of block-sparse attention over an MSA cache: per token a bias that
// forces its most recent blocks, a mask over positions, and per stream the cell of each position
// (and, for multi-token streams, the block of each cell).
class llm_graph_input_msa : public llm_graph_input_i {
public:
    llm_graph_input_msa(const tarn_kv_cache_msa_context * mctx, int32_t block_size, int32_t local_blocks) :
        mctx(mctx), block_size(block_size), local_blocks(local_blocks) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * block_bias = nullptr;      // F32 [n_blocks, n_tokens]
    struct nabla_tensor * pos_mask = nullptr;        // F32 [n_pos, n_tokens]
    struct nabla_tensor * pos_cells = nullptr;       // I32 [n_pos, ns]
    struct nabla_tensor * pos_cells_f32 = nullptr;   // F32 [n_pos, ns]; single-token streams only
    struct nabla_tensor * cell_blocks = nullptr;     // I32 [n_kv, ns]; multi-token streams only

    const tarn_kv_cache_msa_context * mctx;
    int32_t block_size;
    int32_t local_blocks;
};

// The position span of an MSA context rounded up to whole blocks of `block_size`.
int64_t tarn_msa_n_pos(const tarn_kv_cache_msa_context * mctx, int64_t block_size);
// dst[t * n_blocks + b] = 1e30 for the local_blocks most recent blocks b of token t (its own block
// pos[t] / block_size and those before it, none below 0), else 0.
void tarn_msa_fill_block_bias(float * dst, int64_t n_blocks, const int32_t * pos, int64_t n_tokens, int32_t block_size,
                              int32_t local_blocks);
// The element budget of one multi-token chunk: "MSA_MAX_ELEMS" read once per process.
int64_t tarn_msa_max_elems();

struct tarn_model_minimax_m3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_minimax_m3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    uint32_t graph_nodes_per_tensor() const override { return 32; }

    uint32_t msa_block_size = 0;
    uint32_t msa_top_k = 0;
    uint32_t msa_local_blocks = 0;

    struct indexer_layer {
        struct nabla_tensor * q_proj = nullptr;
        struct nabla_tensor * k_proj = nullptr;
        struct nabla_tensor * q_norm = nullptr;
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;
    };
    std::vector<indexer_layer> ix;   // by layer

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- hy_v3 (with the next-n graph) ----

struct tarn_model_hy_v3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_hy_v3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> exp_probs_b;
    std::vector<tarn_glm4_nextn_layer> nextn;
    // The feed-forward block of layer il on its normed input (experts plus the shared expert, or
    // dense); `prefix` leads its callback names.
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

// ---- hy_v4 and hy_v4_flash: hyper-connection streams around latent attention ----

// The streams' mixing weights of a trunk layer's two blocks and of the head.
struct tarn_hy_hc_layer {
    struct nabla_tensor * attn_fn = nullptr;   // [n_embd * hc, 2 * hc]
    struct nabla_tensor * attn_base = nullptr;
    struct nabla_tensor * attn_scale = nullptr;   // [2]
    struct nabla_tensor * ffn_fn = nullptr;
    struct nabla_tensor * ffn_base = nullptr;
    struct nabla_tensor * ffn_scale = nullptr;
};
// Streams [n_embd, hc, n_tokens] to the block input [n_embd, n_tokens]: sigmoid pre weights (plus
// hc_eps) collapse them; *post gets hc_magnitude * sigmoid + hc_eps per stream. `fused` sums the
// streams in one node (recorded for il >= 0).
struct nabla_tensor * tarn_hy_hc_pre(const llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn,
                                     struct nabla_tensor * base, struct nabla_tensor * scale,
                                     struct nabla_tensor ** post, int il, bool fused);
// Stream i + post[i] * f for every stream; the streams are never mixed.
struct nabla_tensor * tarn_hy_hc_post(const llm_graph_context & g, struct nabla_tensor * f,
                                      struct nabla_tensor * streams, struct nabla_tensor * post, int il, bool fused);
// The output rows' streams [n_embd, hc, n_out] collapsed by the head weights ("hc_head").
struct nabla_tensor * tarn_hy_hc_head(const llm_graph_context & g, struct nabla_tensor * streams,
                                      struct nabla_tensor * fn, struct nabla_tensor * base,
                                      struct nabla_tensor * scale);
// The keys both hy_v4 designs read alike: norms, latent ranks, experts and hyper-connections.
void tarn_hy_load_common_hparams(tarn_hparams & hp, tarn_model_loader & ml);
// The mixing weights of trunk layer il's two blocks.
void tarn_hy_create_hc_layer(tarn_model_base * m, tarn_hy_hc_layer & h, int il, int64_t n_embd, int64_t hc);

// hy_v4: latent attention with sinks and a sigmoid output gate, an optional per-position indexer
// (full layers choose, shared layers reuse the choice), dense lead layers then shared experts.
struct tarn_model_hy_v4 : tarn_model_shexp_base {
    explicit tarn_model_hy_v4(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    // The indexer rotates only the last n_rot values of each head, with the model's rope type.
    tarn_rope_params layer_attn_params_alt(const tarn_rope_cparams & cp, uint32_t il) const override;
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    struct indexer_layer {
        struct nabla_tensor * attn_q_b = nullptr;
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;
    };
    std::vector<indexer_layer> ix;       // by layer; empty on shared layers
    std::vector<tarn_hy_hc_layer> hcw;   // by layer
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> attn_sinks;
    struct nabla_tensor * output_hc_fn = nullptr;
    struct nabla_tensor * output_hc_base = nullptr;
    struct nabla_tensor * output_hc_scale = nullptr;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// hy_v4_flash: windowed and full latent-attention layers, a pooled indexer on full layers, engram
// rows on the streams, latent-width experts, post norms and multi-section rope.
struct tarn_model_hy_v4_flash : tarn_model_shexp_base {
    explicit tarn_model_hy_v4_flash(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    uint32_t graph_nodes_per_tensor() const override { return 32; }

    struct flash_layer {
        struct nabla_tensor * attn_sinks = nullptr;
        struct nabla_tensor * attn_gate = nullptr;
        struct nabla_tensor * post_attn_norm = nullptr;
        struct nabla_tensor * post_ffw_norm = nullptr;
        struct nabla_tensor * ffn_routed_down = nullptr;
        struct nabla_tensor * ffn_routed_up = nullptr;
        // pooled indexer
        struct nabla_tensor * idx_attn_k = nullptr;
        struct nabla_tensor * idx_k_norm = nullptr;
        struct nabla_tensor * idx_value = nullptr;
        struct nabla_tensor * idx_gate = nullptr;
        struct nabla_tensor * idx_ape = nullptr;
        struct nabla_tensor * idx_norm = nullptr;
        struct nabla_tensor * idx_attn_q_b = nullptr;
        struct nabla_tensor * idx_proj = nullptr;
        // engram
        struct nabla_tensor * engram_kv = nullptr;
        struct nabla_tensor * engram_kv_b = nullptr;
        struct nabla_tensor * engram_gate = nullptr;
        struct nabla_tensor * engram_lookup_norm = nullptr;
        struct nabla_tensor * engram_pre_gamma = nullptr;
        struct nabla_tensor * engram_hc_scale = nullptr;
    };
    std::vector<flash_layer> fx;         // by layer, next-n layers included
    std::vector<tarn_hy_hc_layer> hcw;   // by layer
    struct nabla_tensor * output_hc_fn = nullptr;
    struct nabla_tensor * output_hc_base = nullptr;
    struct nabla_tensor * output_hc_scale = nullptr;
    struct nabla_tensor * per_layer_tok_embd = nullptr;   // engram rows
    std::vector<uint64_t> engram_multipliers;             // N per engram layer, in layer order

    // The pools of indexer_kpool consecutive cells of the indexer cache for one micro-batch.
    class llm_graph_input_pool : public llm_graph_input_i {
    public:
        llm_graph_input_pool(const tarn_kv_cache_context * mctx, uint32_t kpool) : mctx(mctx), kpool(kpool) {}
        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        const tarn_kv_cache_context * mctx;
        uint32_t kpool;
        int64_t n_pool = 0;
        int64_t n_seq_max = 0;
        struct nabla_tensor * pool_idxs = nullptr;   // I32 [P, n_pool]
        struct nabla_tensor * pool_pos = nullptr;    // I32 [n_pool * n_planes]
        struct nabla_tensor * pool_mask = nullptr;   // F16 [n_pool, n_tokens]
        struct nabla_tensor * tail_idxs = nullptr;   // I32 [P, n_tokens]
    };

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The hashed engram row ids and validity flags of every engram layer for one micro-batch.
class llm_graph_input_hy_v4_flash : public llm_graph_input_i {
public:
    llm_graph_input_hy_v4_flash(const tarn_model_hy_v4_flash & model, const tarn_kv_cache_context * mctx) :
        model(model), mctx(mctx) {}
    ~llm_graph_input_hy_v4_flash() override;
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    // ids[a][i * H + j] and valid[a][i * H + j] of engram layer rank a, on the host; hist[i * (N - 1)
    // + j] is the token recorded N - 1 - j positions before token i (-1: none).
    void compute(const tarn_ubatch & ubatch, const std::vector<int32_t> & hist, std::vector<std::vector<int32_t>> & ids,
                 std::vector<std::vector<float>> & valid) const;

    std::vector<struct nabla_tensor *> ids;     // I32 [H * n_tokens] per engram layer
    std::vector<struct nabla_tensor *> valid;   // F32 [H * n_tokens] per engram layer
    const tarn_model_hy_v4_flash & model;
    const tarn_kv_cache_context * mctx;
};

// ---- lightning attention (minimax-01) ----

// The decay tables of lightning attention over one block of T tokens per sequence.
class llm_graph_input_la : public llm_graph_input_i {
public:
    explicit llm_graph_input_la(const tarn_hparams & hparams) : hparams(hparams) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    const tarn_hparams hparams;
    struct nabla_tensor * slopes = nullptr;           // F32 [H]
    struct nabla_tensor * q_decay_exp = nullptr;      // F32 [1, H, T, S]
    struct nabla_tensor * k_decay_exp = nullptr;      // F32 [1, H, T, S]
    struct nabla_tensor * diag_decay_exp = nullptr;   // F32 [T, T, H, S]
};

// Per-head decay slopes s_h = base^(h + 1), base = 2^(-2^(-(log2(H) - 3))).
std::vector<float> tarn_la_slopes(int64_t n_head);
// The slope factor of lightning layer il of n_layer: 1 - il / (n_layer - 1) + 1e-5 (1 + 1e-5 for a
// single layer).
float tarn_la_slope_factor(uint32_t il, uint32_t n_layer);

struct tarn_model_minimax_01 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_minimax_01(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    uint32_t graph_nodes_per_tensor() const override { return 32; }

    struct la_layer {
        struct nabla_tensor * attn_norm_2 = nullptr;
        struct nabla_tensor * attn_gate = nullptr;
    };
    std::vector<la_layer> la;   // by layer

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- deepseek4: four hyper-connection streams, one shared key/value head over a raw window plus
// compressed streams (4:1 ranked by a lightning indexer, or 128:1), token-id routing in the first
// layers, clamped shared experts ----
struct tarn_model_deepseek4 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_deepseek4(const tarn_model_params & params) : tarn_model_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    bool is_dsa() const override { return true; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    // Also checks the token-id routing tables once their values are loaded.
    bool load_tensors(tarn_model_loader & ml) override;
    // Warns once when the file scales the head, which the graph multiplies plainly.
    void post_create_tensors() override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    struct dsv4_layer {
        struct nabla_tensor * attn_sinks = nullptr;
        struct nabla_tensor * wq_a = nullptr;
        struct nabla_tensor * attn_q_a_norm = nullptr;
        struct nabla_tensor * wq_b = nullptr;
        struct nabla_tensor * wkv = nullptr;
        struct nabla_tensor * attn_kv_a_norm = nullptr;
        struct nabla_tensor * wo_a = nullptr;   // {dk * H / og, olr, og}
        struct nabla_tensor * wo_b = nullptr;
        struct nabla_tensor * hc_attn_fn = nullptr;
        struct nabla_tensor * hc_attn_base = nullptr;
        struct nabla_tensor * hc_attn_scale = nullptr;
        struct nabla_tensor * hc_ffn_fn = nullptr;
        struct nabla_tensor * hc_ffn_base = nullptr;
        struct nabla_tensor * hc_ffn_scale = nullptr;
        struct nabla_tensor * comp_kv = nullptr;
        struct nabla_tensor * comp_gate = nullptr;
        struct nabla_tensor * comp_ape = nullptr;
        struct nabla_tensor * comp_norm = nullptr;
        struct nabla_tensor * idx_proj = nullptr;
        struct nabla_tensor * idx_q_b = nullptr;
        struct nabla_tensor * idx_comp_kv = nullptr;
        struct nabla_tensor * idx_comp_gate = nullptr;
        struct nabla_tensor * idx_comp_ape = nullptr;
        struct nabla_tensor * idx_comp_norm = nullptr;
        struct nabla_tensor * tid2eid = nullptr;   // {n_expert_used, n_vocab} I32
        struct nabla_tensor * exp_probs_b = nullptr;
        struct nabla_tensor * exp_probs_b_vl = nullptr;
        struct nabla_tensor * nextn_enorm = nullptr;
        struct nabla_tensor * nextn_hnorm = nullptr;
        struct nabla_tensor * nextn_embed_tokens = nullptr;
        struct nabla_tensor * nextn_shared_head_norm = nullptr;
    };
    std::vector<dsv4_layer> dl;   // one per layer, next-n layers included
    struct nabla_tensor * output_hc_fn = nullptr;
    struct nabla_tensor * output_hc_base = nullptr;
    struct nabla_tensor * output_hc_scale = nullptr;

    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);

    protected:
        // Only the graph-building context: for builders that reuse the layer steps on other inputs.
        struct base_only {};
        graph(const llm_graph_params & params, base_only) : llm_graph_context(params) {}

    public:
        struct rope_set {
            float base, scale, ext, attn, beta_fast, beta_slow;
            int32_t n_ctx_orig;
        };
        const tarn_model_deepseek4 & dm() const { return *static_cast<const tarn_model_deepseek4 *>(model); }
        static float dsv4_yarn_attn_factor(float freq_scale, float ext_factor);
        rope_set layer_rope(int il) const;
        // Rotates the last n_rot elements of every head of width ne[0] (positions pos).
        struct nabla_tensor * dsv4_rope(struct nabla_tensor * x, struct nabla_tensor * pos, const rope_set & r,
                                        bool back = false) const;
        struct nabla_tensor * build_hc_head(struct nabla_tensor * x) const;
        struct nabla_tensor * build_hc_mean(struct nabla_tensor * x) const;
        // The streams' mean as layer il's input ("layer_inp"), where the context asks for it.
        void capture_layer_inp(struct nabla_tensor * x, int il) const;
        struct nabla_tensor * build_attn_dsv4(llm_graph_input_dsv4 * inp, llm_graph_input_attn_kv_iswa * inp_mtp,
                                              struct nabla_tensor * x, struct nabla_tensor * pos, int il) const;
        // One compressor kind of layer il: new state rows, compressed entries, snapshot and persist.
        void build_dsv4_compressor(llm_graph_input_dsv4 * inp, struct nabla_tensor * x, int il, int kind) const;
        struct nabla_tensor * build_dsv4_compress(struct nabla_tensor * kvc, struct nabla_tensor * scc,
                                                  struct nabla_tensor * read, struct nabla_tensor * wpos,
                                                  struct nabla_tensor * norm, int64_t d, bool overlap,
                                                  const char * name, int il) const;
        struct nabla_tensor * build_dsv4_indexer_top_k(llm_graph_input_dsv4 * inp, struct nabla_tensor * qn,
                                                       struct nabla_tensor * x, struct nabla_tensor * pos,
                                                       int il) const;
    };
    // The next-n block over the trunk's hidden streams and the following token's embedding.
    struct graph_mtp : graph {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// ---- deepseek41: deepseek4's streams and layers, compressed keys produced by chosen source layers
// (ratios 1 and 2) and reused by later layers, an optional candidate-block stage before the indexers,
// hashed n-gram (Engram) embeddings mixed into the streams, single-pass stream weights ----

struct dsv4_comp_inputs;
struct tarn_kv_cache_dsv4_context;

// The hashed n-gram table rows of Engram layer ordinal a: ple_n_heads ids per token, token-major.
// hist holds ple_ngram_size - 1 earlier token ids per token, oldest first, -1 where none is known.
void dsv41_engram_hash(const tarn_hparams & hp, const std::vector<uint32_t> & token_map, const tarn_ubatch & ubatch,
                       const std::vector<int32_t> & hist, uint32_t a, int32_t * out);
// The two process-wide switches, read from the environment the first time they are asked for.
bool dsv41_sparse_enabled();
bool dsv41_host_gather_enabled();

struct tarn_model_deepseek41 : tarn_model_deepseek4 {
    explicit tarn_model_deepseek41(const tarn_model_params & params) : tarn_model_deepseek4(params) {
        dsv41_kv_src.fill(-1);
        dsv41_idx_src.fill(-1);
    }
    bool is_dsa() const override { return false; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // The layer whose compressor (indexer) serves layer il, -1 for an uncompressed layer.
    std::array<int32_t, TARN_MAX_LAYERS> dsv41_kv_src;
    std::array<int32_t, TARN_MAX_LAYERS> dsv41_idx_src;

    struct dsv41_layer {
        struct nabla_tensor * idx_attn_k = nullptr;   // KV sources: the indexer key of a compressed entry
        struct nabla_tensor * idx_k_norm = nullptr;
        struct nabla_tensor * engram_kv = nullptr;
        struct nabla_tensor * engram_gate = nullptr;
    };
    std::vector<dsv41_layer> dl41;
    struct nabla_tensor * per_layer_tok_embd = nullptr;   // the Engram table {ple_head_dim, rows}

    struct graph : tarn_model_deepseek4::graph {
        explicit graph(const llm_graph_params & params);
        const tarn_model_deepseek41 & m41() const { return *static_cast<const tarn_model_deepseek41 *>(model); }

        // The attention of layer il from its attention-normed input to "attn_out".
        struct nabla_tensor * build_attn_dsv41(llm_graph_input_dsv4 * inp, struct nabla_tensor * cur,
                                               struct nabla_tensor * pos, struct nabla_tensor * cand_pin, int il);
        // Window-only attention over the raw cache.
        struct nabla_tensor * build_attn_dsv4_raw(llm_graph_input_dsv4 * inp, struct nabla_tensor * q,
                                                  struct nabla_tensor * kv, struct nabla_tensor * sinks, float kq_scale,
                                                  int il) const;
        // A KV source's compressor: state rows, new compressed entries, snapshot and persist.
        void build_compressor(llm_graph_input_dsv4 * inp, struct nabla_tensor * cur, int il);
        // The top-k entries of index source il over n_comp visible entries.
        struct nabla_tensor * build_indexer(const dsv4_comp_inputs & ci, struct nabla_tensor * comp_all,
                                            struct nabla_tensor * qn, struct nabla_tensor * cur,
                                            struct nabla_tensor * pos, struct nabla_tensor * cand_pin, int il);
        struct nabla_tensor * build_engram(struct nabla_tensor * x, struct nabla_tensor * rows,
                                           struct nabla_tensor * keep, int il) const;

        std::vector<struct nabla_tensor *> top_k_of;   // per layer: an index source's "idx_top_k"
        std::vector<struct nabla_tensor *> comp_of;    // per layer: a KV source's new entries
        struct nabla_tensor * cand_blocks = nullptr;
        int64_t cand_n_comp = 0;
        bool sparse = true;
        std::map<std::pair<int32_t, int32_t>, struct nabla_tensor *> k_sel_cache;
        std::map<int32_t, struct nabla_tensor *> top_sorted_cache;
        std::map<int32_t, struct nabla_tensor *> mask_sel_cache;
    };
};

// The DeepSeek-V4.1 per-micro-batch input: Engram ids or host-gathered rows, the keep mask of
// token rows and the candidate pin of each token's newest block.
class llm_graph_input_dsv41 : public llm_graph_input_i {
public:
    llm_graph_input_dsv41(const tarn_model_deepseek41 & model, const tarn_kv_cache_dsv4_context * mctx) :
        model(model), mctx(mctx) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::vector<struct nabla_tensor *> engram_inputs;       // one per Engram layer, in layer order
    std::vector<const struct nabla_tensor *> host_tables;   // the table for a host-gathered input, else null
    struct nabla_tensor * engram_keep = nullptr;
    struct nabla_tensor * cand_pin = nullptr;
    bool cand_csa = false;   // the candidate source reads the ratio-2 stream
    const tarn_model_deepseek41 & model;
    const tarn_kv_cache_dsv4_context * mctx;

private:
    std::vector<int32_t> hist;
    std::vector<int32_t> ids;
    std::vector<float> staging;
};

// ---- granitehybrid, k2-horizon, kimi-k3 and kimi-k31 ----

// Granite decoder with Mamba-2 layers where a layer has no KV heads, attention elsewhere.
struct tarn_model_granite_hybrid : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_granite_hybrid(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- looped hybrid with hyper-connection streams and a depth memory (metis16) ----

struct tarn_model_metis16 : tarn_model_base, tarn_arch_graph_slots, tarn_ssm_weights {
    explicit tarn_model_metis16(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    uint32_t graph_nodes_per_tensor() const override { return 32; }

    uint32_t metis_pass_count = 0;      // P
    uint32_t metis_hc = 0;              // K streams
    uint32_t metis_memory_length = 0;   // M
    uint32_t metis_route_length = 0;    // R
    float metis_continuation_limit = 0.0f;
    uint32_t metis_layers_per_pass = 0;   // S

    // Per position in the pass (shared by every pass).
    struct metis_layer {
        struct nabla_tensor * hc_attn_mix = nullptr;
        struct nabla_tensor * hc_ffn_mix = nullptr;
        struct nabla_tensor * hc_attn_read = nullptr;
        struct nabla_tensor * hc_attn_write = nullptr;
        struct nabla_tensor * hc_ffn_read = nullptr;
        struct nabla_tensor * hc_ffn_write = nullptr;
        struct nabla_tensor * pass_lora_down = nullptr;
        struct nabla_tensor * pass_lora_up = nullptr;
        struct nabla_tensor * pass_gate = nullptr;
        struct nabla_tensor * latent_down = nullptr;
        struct nabla_tensor * latent_up = nullptr;
        struct nabla_tensor * gate_inp_b = nullptr;
        struct nabla_tensor * exp_probs_b = nullptr;
        struct nabla_tensor * exp_embd = nullptr;
    };
    std::vector<metis_layer> ml_layers;

    struct nabla_tensor * stream_embd = nullptr;
    struct nabla_tensor * mem_state_write = nullptr;
    struct nabla_tensor * mem_meta_write = nullptr;
    struct nabla_tensor * mem_entry_bias = nullptr;
    struct nabla_tensor * mem_query = nullptr;
    struct nabla_tensor * mem_query_b = nullptr;
    struct nabla_tensor * mem_key = nullptr;
    struct nabla_tensor * mem_key_b = nullptr;
    struct nabla_tensor * mem_value = nullptr;
    struct nabla_tensor * mem_value_b = nullptr;
    struct nabla_tensor * mem_out = nullptr;
    struct nabla_tensor * mem_out_b = nullptr;
    struct nabla_tensor * route_state = nullptr;
    struct nabla_tensor * route_retr = nullptr;
    struct nabla_tensor * route_diff = nullptr;
    struct nabla_tensor * route_hist = nullptr;
    struct nabla_tensor * route_b = nullptr;
    struct nabla_tensor * stream_gate = nullptr;
    struct nabla_tensor * stream_gate_b = nullptr;
    struct nabla_tensor * cont_state = nullptr;
    struct nabla_tensor * cont_retr = nullptr;
    struct nabla_tensor * cont_diff = nullptr;
    struct nabla_tensor * cont_route = nullptr;
    struct nabla_tensor * cont_b = nullptr;
    struct nabla_tensor * cont_out = nullptr;
    struct nabla_tensor * cont_out_b = nullptr;

    struct graph : llm_build_mamba_base {
        explicit graph(const llm_graph_params & params);

        struct nabla_tensor * memory_keys = nullptr;     // [M, entries, n_tokens]
        struct nabla_tensor * memory_values = nullptr;   // [entries, M, n_tokens]

        struct nabla_tensor * metis_stream_read(struct nabla_tensor * streams, struct nabla_tensor * mix,
                                                struct nabla_tensor * read, struct nabla_tensor * norm, int p,
                                                struct nabla_tensor *& out, int il);
        struct nabla_tensor * metis_stream_write(struct nabla_tensor * streams, struct nabla_tensor * write,
                                                 struct nabla_tensor * y, int p);
        struct nabla_tensor * metis_memory_read(struct nabla_tensor *& streams);
        void metis_memory_write(struct nabla_tensor * streams, struct nabla_tensor * r, struct nabla_tensor * H,
                                struct nabla_tensor * pmax, struct nabla_tensor * u, int slot);
        struct nabla_tensor * stream_mean(struct nabla_tensor * streams) const;
    };
};

// ---- glm5-next: KDA and rope-less sparse latent-attention layers, four hyper-connection streams ----

struct tarn_memory_hybrid_idx_context;
class llm_graph_input_mem_hybrid_k;

struct tarn_model_glm5_next : tarn_model_shexp_base {
    explicit tarn_model_glm5_next(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    // The stream-mixing weights of a trunk layer's two blocks.
    struct hc_layer {
        struct nabla_tensor * attn_fn = nullptr;
        struct nabla_tensor * attn_base = nullptr;
        struct nabla_tensor * attn_scale = nullptr;
        struct nabla_tensor * ffn_fn = nullptr;
        struct nabla_tensor * ffn_base = nullptr;
        struct nabla_tensor * ffn_scale = nullptr;
    };
    // The pooled-key indexer of a latent-attention layer (null on shared layers).
    struct indexer_layer {
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * attn_q_b = nullptr;
        struct nabla_tensor * gate = nullptr;   // compressor gate {n_embd, D}
        struct nabla_tensor * ape = nullptr;    // compressor position bias {D, P}
    };
    std::vector<hc_layer> hc;
    std::vector<indexer_layer> ix;
    std::vector<tarn_kda_layer> kda;

    // Blocks a token keeps (top_k / P, at most the padded pool count n_pool) and the selected rows:
    // P per kept block, plus the P - 1 rows of the unfinished block when the tail is selected.
    static int64_t kpool_n_top(int64_t top_k, int64_t P, int64_t n_pool) { return std::min(top_k / P, n_pool); }
    static int64_t kpool_n_sel(int64_t top_k, int64_t P, int64_t n_pool, bool tail) {
        return P * kpool_n_top(top_k, P, n_pool) + (tail ? P - 1 : 0);
    }

    // The pooling bookkeeping of a micro-batch, carried from the index-pool memory into the graph.
    class llm_graph_input_kpool : public llm_graph_input_i {
    public:
        llm_graph_input_kpool(const tarn_memory_hybrid_idx_context * mctx, uint32_t kpool) : mctx(mctx), kpool(kpool) {}
        ~llm_graph_input_kpool() override;

        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        const tarn_memory_hybrid_idx_context * mctx;
        uint32_t kpool;
        struct nabla_tensor * k_idxs = nullptr;          // indexer cache store indices
        struct nabla_tensor * pool_cells = nullptr;      // I32 [n_pool]
        struct nabla_tensor * pool_idxs = nullptr;       // I32 [P, n_pool]
        struct nabla_tensor * pool_mask = nullptr;       // F16 [n_pool, n_tokens]
        struct nabla_tensor * tail_idxs = nullptr;       // I32 [P - 1, n_tokens]
        struct nabla_tensor * sel_mask = nullptr;        // F32 [n_sel, 1, 1, n_tokens]; none when fused
        struct nabla_tensor * new_pool_idxs = nullptr;   // I32 [P n_new_g]
        struct nabla_tensor * new_pool_rep = nullptr;    // I64 [n_new_g]
        int64_t n_new_g = 1;
        int64_t n_sel = 0;
        int64_t n_kv = 0;
        // views of new_pool_idxs of at most 16384 blocks each, made by the first indexer layer
        std::vector<struct nabla_tensor *> new_pool_chunks;
    };

    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);

        llm_graph_input_kpool * build_inp_kpool(const tarn_memory_hybrid_idx_context * mc) const;
        // (attention output [n_embd, n_tokens], selection mask) of latent-attention layer il on its
        // normed input x; sel is the mask of the layer before (shared indexer layers).
        std::pair<struct nabla_tensor *, struct nabla_tensor *> build_glm5_mla_attn(
            struct nabla_tensor * x, const tarn_memory_hybrid_idx_context * mc, llm_graph_input_attn_k * inp_k,
            llm_graph_input_kpool * inp_kpool, struct nabla_tensor * sel, int il) const;
        // The selection mask [n_kv, n_tokens] of the pooled-key indexer of layer il.
        struct nabla_tensor * build_kpool_indexer(struct nabla_tensor * x, struct nabla_tensor * qr,
                                                  const tarn_memory_hybrid_idx_context * mc,
                                                  llm_graph_input_kpool * inp_kpool, int il) const;
        // The feed-forward block of layer il on its normed input (dense or experts plus shared).
        struct nabla_tensor * build_ffn_block(struct nabla_tensor * cur, int il, const char * prefix) const;

    protected:
        struct nabla_tensor * hc_pre(struct nabla_tensor * X, struct nabla_tensor * fn, struct nabla_tensor * scale,
                                     struct nabla_tensor * base, struct nabla_tensor ** post,
                                     struct nabla_tensor ** comb, int il);
        struct nabla_tensor * hc_post(struct nabla_tensor * y, struct nabla_tensor * X, struct nabla_tensor * post,
                                      struct nabla_tensor * comb, int il);
        explicit graph(const llm_graph_params & params, bool mtp);
    };
    struct graph_mtp : graph {
        explicit graph_mtp(const llm_graph_params & params);
    };
};

// ---- eagle3: a one-layer draft head over features captured at three target layers; encoder
// graph<1> (features -> draft width), decoder graph<0> (token + features -> logits, next features) ----
struct tarn_model_eagle3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_eagle3(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    // Also checks the draft-to-target map once its values are loaded.
    bool load_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    uint32_t n_embd_tgt = 0;
    struct nabla_tensor * d2t = nullptr;   // {n_draft_vocab} I64 target ids
    struct nabla_tensor * fc = nullptr;
    struct nabla_tensor * enc_output_norm = nullptr;
    std::vector<struct nabla_tensor *> attn_norm_2;   // per layer

    template <int kind> struct graph : llm_graph_context { explicit graph(const llm_graph_params & params); };
};

// Grouped RMS norms, per-head Q/K norms, a base-2 softplus output gate, dense or expert SwiGLU
// blocks, and value-routed attention values in expert layers.
struct tarn_model_k2_horizon : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_k2_horizon(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    bool is_moe_layer(int il) const;
    std::vector<struct nabla_tensor *> attn_v_gate;     // value router [n_embd, n_value_expert]
    std::vector<struct nabla_tensor *> attn_v_gate_b;   // its choice-only bias
    std::vector<struct nabla_tensor *> attn_v_exps;     // value experts [n_embd, n_embd_v_gqa, n_value_expert]
    std::vector<struct nabla_tensor *> attn_gate;       // output gate [n_embd, n_embd_head_v n_head]
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
        // RMS norm of each of the n_norm_groups equal slices of the rows, then times w.
        struct nabla_tensor * build_group_norm(struct nabla_tensor * x, struct nabla_tensor * w) const;
        // The routed values [n_embd_v_gqa, n_tokens] of layer il from its normed input.
        struct nabla_tensor * build_value_router(int il, struct nabla_tensor * cur) const;
    };
};

// ---- diffusion-gemma: the canvas diffusion decoder ----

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
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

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

// The situ activation: (beta tanh(g / beta)) sigmoid(g) times u, u soft-capped at linear_beta when
// that is positive.
struct nabla_tensor * tarn_build_situ(struct nabla_context * ctx, struct nabla_tensor * g, struct nabla_tensor * u,
                                      float beta, float linear_beta);

// KDA layers beside rope-less latent attention with an optional query LoRA and output gate, block
// attention residuals, situ feed-forward activations and latent-width experts.
struct tarn_model_kimi_k3 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_kimi_k3(const tarn_model_params & params) : tarn_model_base(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 64; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    struct kimi_k3_layer {
        struct nabla_tensor * attn_res_score = nullptr;   // block-mix scores of the two sub-layers
        struct nabla_tensor * ffn_res_score = nullptr;
        struct nabla_tensor * attn_q_a_norm = nullptr;   // query LoRA (with wq_a, wq_b)
        struct nabla_tensor * wq_a = nullptr;
        struct nabla_tensor * wq_b = nullptr;
        struct nabla_tensor * attn_kv_a_norm = nullptr;
        struct nabla_tensor * wkv_a_mqa = nullptr;
        struct nabla_tensor * wkv_b = nullptr;   // expanded latent form
        struct nabla_tensor * wk_b = nullptr;    // absorbed latent form
        struct nabla_tensor * wv_b = nullptr;
        struct nabla_tensor * attn_gate = nullptr;   // sigmoid output gate
        struct nabla_tensor * exp_probs_b = nullptr;
        struct nabla_tensor * routed_down = nullptr;   // into and out of the experts' latent width
        struct nabla_tensor * routed_up = nullptr;
        struct nabla_tensor * routed_norm = nullptr;
    };
    std::vector<kimi_k3_layer> kl;
    std::vector<tarn_kda_layer> kda;
    struct nabla_tensor * output_res_score = nullptr;

    // The weights of layer il, in file order.
    void create_kimi_layer(tarn_model_loader & ml, int il);
    // The keys both Kimi K3 forms read (the latent width required or not).
    void read_kimi_keys(tarn_model_loader & ml, bool latent_required);
    // Weights a latent-attention layer adds between its output gate and output projection.
    virtual void create_mla_extra(int il) { (void) il; }

    // The steps the Kimi K3 graphs share; checks that the micro-batch holds equal sequences.
    struct graph_base : llm_build_delta_net_base {
        explicit graph_base(const llm_graph_params & params);
        struct nabla_tensor * res_blocks = nullptr;   // block snapshots [n_embd, n_blocks, n_tokens]
        llm_graph_input_mem_hybrid_k * inp_hyb_k = nullptr;
        llm_graph_input_rs * inp_rs = nullptr;
        llm_graph_input_attn_k * inp_k = nullptr;     // key-only cache (absorbed latent form)
        llm_graph_input_attn_kv * inp_kv = nullptr;   // key/value cache (expanded latent form)
        const tarn_model_kimi_k3 & km() const;
        // The whole decoder over the hybrid memory (its attention part key-only when key_only).
        void build_kimi_body(bool key_only);
        // Checks after the memory input exists, before the first layer.
        virtual void before_layers() {}
        // One latent-attention sub-layer on its normed input.
        virtual struct nabla_tensor * build_mla_layer(struct nabla_tensor * cur, int il);
        // The per-token softmax mix of the snapshots and x, scored by `score` (il names its weights).
        struct nabla_tensor * attn_res_mix(struct nabla_tensor * x, struct nabla_tensor * score, int il) const;
        void push_block(struct nabla_tensor * inpL);
        struct nabla_tensor * build_kda(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_kimi_mla(llm_graph_input_attn_k * inp_k, llm_graph_input_attn_kv * inp_kv,
                                             struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_kimi_moe(struct nabla_tensor * cur, int il) const;
        struct nabla_tensor * build_dense_situ(struct nabla_tensor * cur, int il) const;
    };
    struct graph : graph_base {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- clef: a decision model on the qwen35 hybrid ----

// The causal mask of a clef micro-batch: {the token count rounded up to 256, n_tokens}; every
// padding column is -inf. Attention stays within each token's first sequence id.
class llm_graph_input_attn_clef : public llm_graph_input_attn_no_cache {
public:
    llm_graph_input_attn_clef(const tarn_hparams & hparams, const tarn_cparams & cparams) :
        llm_graph_input_attn_no_cache(hparams, cparams) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }
    // Writes the mask rows of `ubatch` (n_kv columns each, F16 or F32) into `data`.
    static void fill(void * data, nabla_type type, int64_t n_kv, const tarn_ubatch & ubatch);
};

// clef: the qwen35 backbone run without memory, topped with a decision head that pools the final
// states over the marked question and option spans of the prompt and scores every option. The
// scores leave as the embeddings (width 1), one per token, padded with zeros.
struct tarn_model_clef : tarn_model_qwen35 {
    explicit tarn_model_clef(const tarn_model_params & params) : tarn_model_qwen35(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    uint32_t n_dec_routing = 0;   // routing blocks (refine the options), then field blocks
    uint32_t n_dec_field = 0;
    uint32_t n_dec_head = 0;   // attention heads of the blocks

    struct decision_block {
        struct nabla_tensor *attn_norm = nullptr, *attn_norm_b = nullptr;
        struct nabla_tensor *wq = nullptr, *bq = nullptr, *wk = nullptr, *bk = nullptr;
        struct nabla_tensor *wv = nullptr, *bv = nullptr, *wo = nullptr, *bo = nullptr;
        struct nabla_tensor *cross_norm = nullptr, *cross_norm_b = nullptr;
        struct nabla_tensor *cross_norm_kv = nullptr, *cross_norm_kv_b = nullptr;
        struct nabla_tensor *cq = nullptr, *cq_b = nullptr, *ck = nullptr, *ck_b = nullptr;
        struct nabla_tensor *cv = nullptr, *cv_b = nullptr, *co = nullptr, *co_b = nullptr;
        struct nabla_tensor *ffn_norm = nullptr, *ffn_norm_b = nullptr;
        struct nabla_tensor *ffn_up = nullptr, *ffn_up_b = nullptr, *ffn_down = nullptr, *ffn_down_b = nullptr;
    };
    std::vector<decision_block> dec;

    struct nabla_tensor *hidden_norm = nullptr, *hidden_norm_b = nullptr;
    struct nabla_tensor *option_summary_norm = nullptr, *option_summary_norm_b = nullptr;
    struct nabla_tensor *field_norm = nullptr, *field_norm_b = nullptr;
    struct nabla_tensor *option_norm = nullptr, *option_norm_b = nullptr;
    struct nabla_tensor * proj_memory = nullptr;
    struct nabla_tensor * proj_question = nullptr;
    struct nabla_tensor * proj_option_question = nullptr;
    struct nabla_tensor * proj_global = nullptr;
    struct nabla_tensor * proj_option_context = nullptr;
    struct nabla_tensor * proj_option_lexical = nullptr;
    struct nabla_tensor * scales = nullptr;        // {3}: lexical, field-cosine and overall weights
    struct nabla_tensor * token_types = nullptr;   // {W, 3}: one row per question kind
    struct nabla_tensor *scorer = nullptr, *scorer_b = nullptr;
    struct nabla_tensor *scorer_out = nullptr, *scorer_out_b = nullptr;

    // Questions {kind, start, end} and options {question, start, end}: token ranges [start, end).
    struct span_layout {
        struct question {
            int32_t kind, start, end;
        };
        struct option {
            int32_t question, start, end;
        };
        std::vector<question> questions;
        std::vector<option> options;
        bool valid = false;
    };
    // The spans of the marks of one micro-batch; the one-question, one-option fallback (not valid)
    // unless there are marks, token ids and exactly one sequence and the marks form a layout.
    static span_layout parse_spans(int64_t n_tokens, const int32_t * marks, bool has_tokens, const int8_t * output,
                                   int64_t n_seqs);
    // Question slots of a graph: n_tokens / 2 + 1, at least 2 so that one token's fallback layout
    // keeps a spare slot; option slots: n_tokens - 1, at least 1.
    static int64_t question_slots(int64_t n_tokens);
    static int64_t option_slots(int64_t n_tokens);

    struct input_decision : llm_graph_input_i {
        explicit input_decision(int64_t n_tokens);
        void set_input(const tarn_ubatch * ubatch) override;
        bool can_reuse(const llm_graph_params & params) override;

        int64_t n_tokens, nq, no;
        struct nabla_tensor * tokens = nullptr;           // I32 {n_tokens}
        struct nabla_tensor * question_pool = nullptr;    // F32 {n_tokens, nq}
        struct nabla_tensor * option_pool = nullptr;      // F32 {n_tokens, no}
        struct nabla_tensor * question_kinds = nullptr;   // I32 {nq}
        struct nabla_tensor * option_owners = nullptr;    // I32 {no}
        struct nabla_tensor * option_mask = nullptr;      // F32 {no, nq}
        struct nabla_tensor * question_mask = nullptr;    // F32 {nq, nq}
        struct nabla_tensor * bias = nullptr;             // F32 {1}: NaN for marks without a layout
    };

    struct graph : llm_build_delta_net_base {
        explicit graph(const llm_graph_params & params);
        const tarn_model_clef * cmodel;
        // The scores {1, no} of the final states h {n_embd, n_tokens}.
        struct nabla_tensor * build_decision_head(struct nabla_tensor * h, input_decision * inp);
        struct nabla_tensor * ln(struct nabla_tensor * x, struct nabla_tensor * w, struct nabla_tensor * b) const;
        struct nabla_tensor * block_attn(struct nabla_tensor * x, struct nabla_tensor * kv, struct nabla_tensor * wq,
                                         struct nabla_tensor * bq, struct nabla_tensor * wk, struct nabla_tensor * bk,
                                         struct nabla_tensor * wv, struct nabla_tensor * bv, struct nabla_tensor * wo,
                                         struct nabla_tensor * bo, struct nabla_tensor * mask) const;
        struct nabla_tensor * block_ffn(struct nabla_tensor * x, const decision_block & b) const;
    };
};

// Kimi K3 with sparse latent attention: a lightning indexer on the "full" layers scores every cached
// key and the layer attends only to the best indexer_top_k; the layers after it reuse its choice.
struct tarn_model_kimi_k31 : tarn_model_kimi_k3 {
    explicit tarn_model_kimi_k31(const tarn_model_params & params) : tarn_model_kimi_k3(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    void create_mla_extra(int il) override;

    struct indexer_layer {
        struct nabla_tensor * attn_q_b = nullptr;   // from the query latent
        struct nabla_tensor * attn_k = nullptr;
        struct nabla_tensor * k_norm = nullptr;
        struct nabla_tensor * k_norm_b = nullptr;
        struct nabla_tensor * proj = nullptr;   // per-head weights
    };
    std::vector<indexer_layer> ix;

    struct graph : graph_base {
        explicit graph(const llm_graph_params & params);
        const tarn_kv_cache_context * mctx_idx = nullptr;
        struct nabla_tensor * sel = nullptr;   // the key mask of the last full indexer layer
        void before_layers() override;
        struct nabla_tensor * build_mla_layer(struct nabla_tensor * cur, int il) override;
    };
};

// ---- bitnet, beam, chameleon, cogvlm, arwkv7 ----

// bitnet: RMS sub-norms before the attention output and down projections, one scale per weight
// matrix, logits from the token embedding.
struct tarn_model_bitnet : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_bitnet(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_sub_norm;
    std::vector<struct nabla_tensor *> ffn_sub_norm;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- qwen4exp ----

// qwen4exp: delta-net layers with a softmax-attention layer every few layers (its keys optionally
// pooled and chosen by an indexer), hyper-connection streams, per-layer n-gram embeddings on one
// recurrent layer and a next-n layer. The recurrent and shared-expert weights sit in `dx`, the rest
// of a layer here.
struct tarn_qwen4exp_layer {
    struct nabla_tensor * hc_attn_norm = nullptr;   // {n_embd, C}
    struct nabla_tensor * hc_attn_up = nullptr;
    struct nabla_tensor * hc_attn_down_inject = nullptr;   // fused down and inject, or null
    struct nabla_tensor * hc_attn_down = nullptr;
    struct nabla_tensor * hc_attn_inject = nullptr;
    struct nabla_tensor * hc_ffn_norm = nullptr;
    struct nabla_tensor * hc_ffn_up = nullptr;
    struct nabla_tensor * hc_ffn_down_inject = nullptr;
    struct nabla_tensor * hc_ffn_down = nullptr;
    struct nabla_tensor * hc_ffn_inject = nullptr;
    struct nabla_tensor * indexer_q_proj = nullptr;
    struct nabla_tensor * indexer_k_proj = nullptr;
    struct nabla_tensor * indexer_q_norm = nullptr;
    struct nabla_tensor * indexer_k_norm = nullptr;
    struct nabla_tensor * ple_key = nullptr;
    struct nabla_tensor * ple_value = nullptr;
    struct nabla_tensor * ple_norm_key = nullptr;
    struct nabla_tensor * ple_norm_query = nullptr;
    struct nabla_tensor * ple_norm_conv = nullptr;
    struct nabla_tensor * ple_conv1d = nullptr;
    struct {
        struct nabla_tensor * eh_proj = nullptr;
        struct nabla_tensor * enorm = nullptr;
        struct nabla_tensor * hnorm = nullptr;
        struct nabla_tensor * hc_head_norm = nullptr;
        struct nabla_tensor * hc_head_down = nullptr;
        struct nabla_tensor * hc_head_up = nullptr;
    } nextn;
};

struct tarn_model_qwen4exp : tarn_model_delta_hybrid {
    explicit tarn_model_qwen4exp(const tarn_model_params & params) : tarn_model_delta_hybrid(params) {}
    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    bool load_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

    std::vector<tarn_qwen4exp_layer> qx;
    struct nabla_tensor * output_hc_norm = nullptr;
    struct nabla_tensor * output_hc_down = nullptr;
    struct nabla_tensor * output_hc_up = nullptr;
    struct nabla_tensor * per_layer_tok_embd = nullptr;   // {ple_head_dim, rows}
    struct nabla_tensor * per_layer_tok_embd_scale = nullptr;
    float ple_scale = 1.0f;   // the scale tensor's value once the weights are loaded

    class llm_graph_input_kpool;   // the pooled-key tables of a micro-batch
    struct graph;                  // the forward graph over the hyper-connection streams
    struct graph_mtp;              // the next-n head
};

// beam: interleaved sliding-window (rope) and global (position temperature, no rope) layers, a
// per-head sigmoid gate on the attention, depth-scaled residuals; dense lead layers, then experts.
struct tarn_model_beam : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_beam(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_post_norm;
    std::vector<struct nabla_tensor *> ffn_post_norm;
    std::vector<struct nabla_tensor *> attn_gate;
    std::vector<struct nabla_tensor *> attn_gate_b;   // one value per head
    std::vector<struct nabla_tensor *> exp_probs_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// The embedding-table rows of every token's n-gram heads, rows[j x ple_n_heads + s]: `ids` holds
// the tokens (null when the rows carry embeddings: every token is the pad token), `prev` the
// ple_ngram_size - 1 earlier ids of each token, oldest first, -1 where unknown. History older than
// an unknown entry or an end of sequence reads as the end-of-sequence token.
std::vector<int32_t> tarn_qwen4exp_ple_rows(const tarn_hparams & hp, const int32_t * ids, const int32_t * prev,
                                            int64_t n_tokens);

// chameleon: image tokens inside the vocabulary (never produced as text), per-head layer norms of
// Q and K, an optional post-norm ("swin") arrangement.
struct tarn_model_chameleon : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_chameleon(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    std::vector<struct nabla_tensor *> attn_q_norm_b;
    std::vector<struct nabla_tensor *> attn_k_norm_b;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// cogvlm: a text weight set and a visual expert per layer, chosen per micro-batch (token ids or
// image embeddings); plain rope with base 10000 whatever the context asks.
struct tarn_model_cogvlm : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_cogvlm(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    tarn_rope_params layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct vis_layer {
        struct nabla_tensor * wqkv = nullptr;
        struct nabla_tensor * wo = nullptr;
        struct nabla_tensor * ffn_gate = nullptr;
        struct nabla_tensor * ffn_up = nullptr;
        struct nabla_tensor * ffn_down = nullptr;
    };
    std::vector<vis_layer> vis;
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// arwkv7: the RWKV-7 time mix in an RMS-normed block with a SwiGLU feed-forward network; one
// token-shift vector per layer.
struct tarn_model_arwkv7 : tarn_model_base, tarn_arch_graph_slots, tarn_rwkv_weights {
    explicit tarn_model_arwkv7(const tarn_model_params & params) : tarn_model_base(params) {}
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
    struct graph : llm_build_rwkv7_base {
        explicit graph(const llm_graph_params & params);
    };
};

// ---- inkling2 ----

class llm_graph_input_mem_hybrid_iswa_rel;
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
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;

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
    void load_arch_hparams(tarn_model_loader & ml) override;
    void load_arch_tensors(tarn_model_loader & ml) override;
    std::unique_ptr<llm_graph_context> build_graph(const llm_graph_params & params) const override;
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
