// The KV cache pair of models whose layers alternate between full attention and sliding-window
// attention: a full-size cache for the layers without a window and a small cache for the windowed
// layers, placed together so both accept the same micro-batches; its memory context; and the
// graph inputs through which attention reads the pair.
#pragma once

#include "graph/tarn-graph-inputs.h"
#include "tarn-kv-cache.h"
#include "tarn-memory-modules.h"
#include "tarn-memory-pair.h"
#include "tarn-memory.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

extern template struct tarn_memory_pair<tarn_kv_cache, tarn_kv_cache>;

// The base cache first, the window cache second; positions are the window cache's (its cells are
// the ones a continuation must follow), and both members always remove.
struct tarn_kv_cache_iswa : tarn_memory_pair<tarn_kv_cache, tarn_kv_cache> {
    // The window cache holds about one window per stream plus one micro-batch (rounded up to 256
    // cells) unless swa_full asks for kv_size cells. With shared_source both members mirror the
    // source's members. Throws what the member caches throw.
    tarn_kv_cache_iswa(const tarn_model & model, bool no_alloc, const tarn_hparams & hparams, nabla_type type_k,
                       nabla_type type_v, bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                       uint32_t n_seq_max, uint32_t n_ubatch, tarn_kv_cache_iswa * shared_source,
                       const tarn_memory_layer_filter_cb & layer_filter, const tarn_memory_layer_reuse_cb & layer_reuse,
                       const tarn_memory_layer_share_cb & layer_share);
    // The short form over the model's own hyper-parameters.
    tarn_kv_cache_iswa(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                       bool offload, bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                       uint32_t n_ubatch, tarn_kv_cache_iswa * shared_source,
                       const tarn_memory_layer_filter_cb & layer_filter, const tarn_memory_layer_reuse_cb & layer_reuse,
                       const tarn_memory_layer_share_cb & layer_share);
    // A pair over two caches built elsewhere (the window cache must serve the window layers).
    tarn_kv_cache_iswa(bool unified, std::unique_ptr<tarn_kv_cache> kv_base, std::unique_ptr<tarn_kv_cache> kv_swa);
    ~tarn_kv_cache_iswa() override;

    // Cells of the window cache for these settings.
    static uint32_t window_cache_size(bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                      uint32_t n_ubatch, uint32_t n_swa);

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    tarn_memory_context_ptr init_full() override;
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    tarn_kv_cache * get_base() const { return first.get(); }
    tarn_kv_cache * get_swa() const { return second.get(); }

private:
    const bool unified;
};

// The base cache's context first, the window cache's second.
struct tarn_kv_cache_iswa_context : tarn_memory_pair_context {
    // Failure.
    explicit tarn_kv_cache_iswa_context(tarn_memory_status status) : tarn_memory_pair_context(status) {}
    // Full (reservation).
    explicit tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv);
    // Update.
    tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv, tarn_context * lctx, bool optimize);
    // Batch.
    tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv, std::vector<slot_info> sinfos_base,
                               std::vector<slot_info> sinfos_swa, std::vector<tarn_ubatch> ubatches);

    const tarn_kv_cache_context * get_base() const;
    const tarn_kv_cache_context * get_swa() const;
};

// Attention input over the pair: indices and mask of each member and both members' rotations.
class llm_graph_input_attn_kv_iswa : public llm_graph_input_i {
public:
    llm_graph_input_attn_kv_iswa(const tarn_hparams & hparams, const tarn_cparams & cparams,
                                 const tarn_kv_cache_iswa_context * mctx) :
        hparams(hparams),
        cparams(cparams), mctx(mctx) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * k_idxs = nullptr;
    struct nabla_tensor * v_idxs = nullptr;
    struct nabla_tensor * k_idxs_swa = nullptr;
    struct nabla_tensor * v_idxs_swa = nullptr;

    kq_mask_input self_attn_mask;
    kq_mask_input self_attn_mask_swa;

    std::vector<struct nabla_tensor *> rot_k;   // base cache, by model layer
    std::vector<struct nabla_tensor *> rot_v;
    std::vector<struct nabla_tensor *> rot_k_swa;   // window cache, by model layer
    std::vector<struct nabla_tensor *> rot_v_swa;

    const tarn_hparams hparams;
    const tarn_cparams cparams;

    const tarn_kv_cache_iswa_context * mctx;
};

// Attention input over a key-only pair (the values are a part of the stored keys): key indices and
// mask of each member and both members' key rotations.
class llm_graph_input_attn_k_iswa : public llm_graph_input_i {
public:
    llm_graph_input_attn_k_iswa(const tarn_hparams & hparams, const tarn_cparams & cparams,
                                const tarn_kv_cache_iswa_context * mctx) :
        hparams(hparams),
        cparams(cparams), mctx(mctx) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * k_idxs = nullptr;
    struct nabla_tensor * k_idxs_swa = nullptr;

    kq_mask_input self_attn_mask;
    kq_mask_input self_attn_mask_swa;   // its seq_first_pos anchors every block at its first token

    std::vector<struct nabla_tensor *> rot_k;       // base cache, by model layer
    std::vector<struct nabla_tensor *> rot_k_swa;   // window cache, by model layer

    const tarn_hparams hparams;
    const tarn_cparams cparams;

    const tarn_kv_cache_iswa_context * mctx;
};
