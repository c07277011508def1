// The architecture classes: one class per architecture, each reading its hyper-parameters,
// creating its weights and building its forward graph through a nested builder on the shared
// graph-building context. This header declares the classes and the few helpers they share.
#pragma once

#include "tarn-graph-context.h"
#include "tarn-graph-inputs.h"
#include "tarn-graph.h"
#include "tarn-model.h"

#include <cstdint>
#include <memory>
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
