// The Bailing expert decoders: bailingmoe, bailingmoe2 and bailingmoe3 (with its linear-attention layers).
#pragma once

#include "models/tarn-arch-base.h"
#include "models/delta-net/delta-net.h"

struct tarn_model_bailingmoe : tarn_model_shexp_base {
    explicit tarn_model_bailingmoe(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

struct tarn_model_bailingmoe2 : tarn_model_shexp_base {
    explicit tarn_model_bailingmoe2(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

// bailingmoe3: KDA layers (where a layer has no KV heads) beside gated latent-attention layers on a
// hybrid memory with a key-only cache; dense lead layers, then routed plus shared experts; an
// optional next-n layer for drafting.
struct tarn_model_bailingmoe3 : tarn_model_shexp_base {
    explicit tarn_model_bailingmoe3(const tarn_model_params & params) : tarn_model_shexp_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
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

class llm_graph_input_rs;

struct tarn_model_bailingmoe3::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params & params);
    struct nabla_tensor * build_kda(llm_graph_input_rs * inp_rs, struct nabla_tensor * cur, int il) const;
};
