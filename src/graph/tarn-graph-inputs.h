// The objects behind the input tensors of a graph: each writes its tensors for a micro-batch and
// tells whether the tensors as built still fit the next one.
#pragma once

#include "base/tarn-cparams.h"
#include "tarn-graph.h"
#include "loader/tarn-hparams.h"
#include "memory/tarn-kv-cache.h"

#include <cstdint>
#include <map>
#include <vector>

// Pooling types read by the pooling inputs.
enum tarn_graph_pooling : int32_t {
    TARN_GRAPH_POOLING_MEAN = 1,
    TARN_GRAPH_POOLING_CLS = 2,
    TARN_GRAPH_POOLING_LAST = 3,
    TARN_GRAPH_POOLING_RANK = 4,
};

// Whether a mask record still fits the micro-batch of params over the KV context.
bool tarn_kq_mask_can_reuse(const kq_mask_input & mask, const tarn_kv_cache_context * mctx, const tarn_ubatch & ubatch,
                            const tarn_cparams & cparams);
// The dense form of that check alone.
bool tarn_kq_mask_can_reuse_dense(const kq_mask_input & mask, const tarn_kv_cache_context * mctx,
                                  const tarn_ubatch & ubatch, const tarn_cparams & cparams);

// T5 bucket of pos[j] - pos[i] in an encoder (both directions).
int32_t tarn_encoder_pos_bucket(tarn_pos pos_i, tarn_pos pos_j, uint32_t n_rel_attn_bkts);

// Attention temperature of a token at position p.
float tarn_attn_temp(tarn_pos p, uint32_t floor_scale, float scale, float offset, bool pow_form);

class llm_graph_input_embd : public llm_graph_input_i {
public:
    explicit llm_graph_input_embd(int64_t n_embd) : n_embd(n_embd) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * tokens = nullptr;         // I32 [n]
    struct nabla_tensor * embd = nullptr;           // F32 [n_embd, n]
    struct nabla_tensor * mixed_tokens = nullptr;   // I32 [token entries]
    struct nabla_tensor * mixed_slots = nullptr;    // I64 [token entries]
    struct nabla_tensor * mixed_embd = nullptr;     // F32 [n_embd, n]
    struct nabla_tensor * scale_rows = nullptr;     // F32 [1, n]
    struct nabla_tensor * embd_row = nullptr;       // I32 [n]

    const struct nabla_tensor * tok_embd = nullptr;   // looked up on the host when set
    std::vector<float> staging;

    float scale = 1.0f;
    int64_t n_embd = 0;
};

// Token or embedding input with the hidden state of a next-token-prediction head.
class llm_graph_input_embd_h : public llm_graph_input_i {
public:
    llm_graph_input_embd_h(int64_t n_embd, int64_t n_embd_state) : n_embd(n_embd), n_embd_state(n_embd_state) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * tokens = nullptr;   // I32 [n]
    struct nabla_tensor * embd = nullptr;     // F32 [n_embd, n]
    struct nabla_tensor * h = nullptr;        // F32 [n_embd_state, n]
    struct nabla_tensor * h_rows = nullptr;   // I32 [n]

    int64_t n_embd = 0;
    int64_t n_embd_state = 0;
};

class llm_graph_input_batch_idxs : public llm_graph_input_i {
public:
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * idxs = nullptr;   // I64 [n]
};

class llm_graph_input_pos : public llm_graph_input_i {
public:
    llm_graph_input_pos(uint32_t n_pos_per_embd, int32_t rope_section_order) :
        n_pos_per_embd(n_pos_per_embd), rope_section_order(rope_section_order) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * pos = nullptr;   // I32 [n * n_pos_per_embd]

    const uint32_t n_pos_per_embd = 1;
    const int32_t rope_section_order = 0;
};

class llm_graph_input_attn_temp : public llm_graph_input_i {
public:
    llm_graph_input_attn_temp(uint32_t n_attn_temp_floor_scale, float f_attn_temp_scale, float f_attn_temp_offset,
                              bool attn_temp_pow) :
        n_attn_temp_floor_scale(n_attn_temp_floor_scale),
        f_attn_temp_scale(f_attn_temp_scale), f_attn_temp_offset(f_attn_temp_offset), attn_temp_pow(attn_temp_pow) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * attn_scale = nullptr;   // F32 [1, 1, n]

    const uint32_t n_attn_temp_floor_scale = 0;
    const float f_attn_temp_scale = 0.0f;
    const float f_attn_temp_offset = 0.0f;
    const bool attn_temp_pow = false;
};

class llm_graph_input_pos_bucket : public llm_graph_input_i {
public:
    explicit llm_graph_input_pos_bucket(const tarn_hparams & hparams) : hparams(hparams) {}

    void set_input(const tarn_ubatch * ubatch) override;

    struct nabla_tensor * pos_bucket = nullptr;   // I32 [n, n]

    const tarn_hparams hparams;
};

class llm_graph_input_pos_bucket_kv : public llm_graph_input_i {
public:
    llm_graph_input_pos_bucket_kv(const tarn_hparams & hparams, const tarn_kv_cache_context * mctx) :
        hparams(hparams), mctx(mctx) {}

    void set_input(const tarn_ubatch * ubatch) override;
    // Takes the new context; the graph is still rebuilt.
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * pos_bucket = nullptr;   // I32 [n_kv, n]

    const tarn_hparams hparams;
    const tarn_kv_cache_context * mctx;
};

class llm_graph_input_out_ids : public llm_graph_input_i {
public:
    llm_graph_input_out_ids(const tarn_hparams & hparams, const tarn_cparams & cparams, uint32_t n_outputs) :
        hparams(hparams), cparams(cparams), n_outputs(n_outputs) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * out_ids = nullptr;   // I32 [n_outputs]

    const tarn_hparams hparams;
    const tarn_cparams cparams;
    const uint32_t n_outputs;
};

class llm_graph_input_moe_ids : public llm_graph_input_i {
public:
    explicit llm_graph_input_moe_ids(uint32_t n_expert) : n_expert(n_expert) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * ids = nullptr;   // I32 [n_expert_used_max, n]

    const uint32_t n_expert;
};

class llm_graph_input_mean : public llm_graph_input_i {
public:
    explicit llm_graph_input_mean(const tarn_cparams & cparams) : cparams(cparams) {}

    void set_input(const tarn_ubatch * ubatch) override;

    struct nabla_tensor * mean = nullptr;   // F32 [n, n_seqs_unq]

    const tarn_cparams cparams;
};

class llm_graph_input_cls : public llm_graph_input_i {
public:
    llm_graph_input_cls(const tarn_cparams & cparams, int32_t arch) : cparams(cparams), arch(arch) {}

    void set_input(const tarn_ubatch * ubatch) override;

    struct nabla_tensor * cls = nullptr;   // I32 [n_seqs_unq]

    const tarn_cparams cparams;
    const int32_t arch;
};

class llm_graph_input_cross_embd : public llm_graph_input_i {
public:
    explicit llm_graph_input_cross_embd(const tarn_cross * cross) : cross(cross) {}

    void set_input(const tarn_ubatch * ubatch) override;

    struct nabla_tensor * cross_embd = nullptr;   // F32 [n_embd, n_enc]

    const tarn_cross * cross;
};

class llm_graph_input_attn_no_cache : public llm_graph_input_i {
public:
    llm_graph_input_attn_no_cache(const tarn_hparams & hparams, const tarn_cparams & cparams) :
        hparams(hparams), cparams(cparams) {}

    void set_input(const tarn_ubatch * ubatch) override;

    kq_mask_input self_attn_mask;       // [n padded to 256, n, 1, 1]
    kq_mask_input self_attn_mask_swa;   // same; only with a window

    const tarn_hparams hparams;
    const tarn_cparams cparams;
};

class llm_graph_input_attn_kv : public llm_graph_input_i {
public:
    llm_graph_input_attn_kv(const tarn_hparams & hparams, const tarn_cparams & cparams,
                            const tarn_kv_cache_context * mctx);

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * k_idxs = nullptr;   // I64 [n]
    struct nabla_tensor * v_idxs = nullptr;   // I64 [n] or [n * n_embd_v_gqa]

    kq_mask_input self_attn_mask;

    std::vector<struct nabla_tensor *> rot_k;   // by model layer
    std::vector<struct nabla_tensor *> rot_v;

    const tarn_hparams hparams;
    const tarn_cparams cparams;

    const tarn_kv_cache_context * mctx;
    // the first cache stream the graph's views start at: the cache may move a sequence to
    // another stream, and a graph over the old one must not be reused
    uint32_t stream0 = 0;
};

// Attention over a cache that stores K only.
class llm_graph_input_attn_k : public llm_graph_input_i {
public:
    llm_graph_input_attn_k(const tarn_hparams & hparams, const tarn_cparams & cparams,
                           const tarn_kv_cache_context * mctx);

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * k_idxs = nullptr;

    kq_mask_input self_attn_mask;

    const tarn_hparams hparams;
    const tarn_cparams cparams;

    const tarn_kv_cache_context * mctx;
    uint32_t stream0 = 0;   // as in llm_graph_input_attn_kv
};

class llm_graph_input_attn_cross : public llm_graph_input_i {
public:
    explicit llm_graph_input_attn_cross(const tarn_cross * cross) : cross(cross) {}

    void set_input(const tarn_ubatch * ubatch) override;

    kq_mask_input cross_attn_mask;   // raw [n_enc, n, 1, 1]

    const tarn_cross * cross = nullptr;
};

class llm_graph_input_sampling : public llm_graph_input_i {
public:
    explicit llm_graph_input_sampling(std::map<tarn_seq_id, tarn_sampler *> samplers) : samplers(std::move(samplers)) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    std::map<tarn_seq_id, tarn_sampler *> samplers;
};
