// The MiniMax decoders: minimax-m2, minimax-m3 with block-sparse attention and minimax-01 with lightning
// attention.
#pragma once

#include "models/tarn-arch-base.h"

struct tarn_model_minimax_m2 : tarn_model_base, tarn_arch_graph_slots {
    explicit tarn_model_minimax_m2(const tarn_model_params & params) : tarn_model_base(params) {}
    TARN_ARCH_LOAD_BUILD_OVERRIDES
    std::vector<struct nabla_tensor *> exp_probs_b;   // expert selection bias per layer
    struct graph : llm_graph_context {
        explicit graph(const llm_graph_params & params);
    };
};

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
    TARN_ARCH_LOAD_BUILD_OVERRIDES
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
    TARN_ARCH_LOAD_BUILD_OVERRIDES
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
