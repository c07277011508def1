// The KV cache pair of models whose layers alternate between full attention and sliding-window
// attention: a full-size cache for the layers without a window and a small cache for the windowed
// layers, placed together so both accept the same micro-batches; its memory context; and the
// graph inputs through which attention reads the pair.
#pragma once

#include "graph/tarn-graph-inputs.h"
#include "tarn-kv-cache.h"
#include "tarn-memory-modules.h"
#include "tarn-memory.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct tarn_kv_cache_iswa : tarn_memory_i {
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
    void clear(bool data) override;

    bool seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) override;
    void seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) override;
    void seq_keep(tarn_seq_id seq_id) override;
    void seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) override;
    void seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) override;
    // The window cache's range: its cells are the ones a continuation must follow.
    tarn_pos seq_pos_min(tarn_seq_id seq_id) const override;
    tarn_pos seq_pos_max(tarn_seq_id seq_id) const override;

    std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const override;

    void state_write(tarn_io_write_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) const override;
    // When the window cache's part fails after the base cache's succeeded, the sequence is taken
    // out of both members before the failure goes on, so the two never disagree on what is held.
    void state_read(tarn_io_read_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) override;

    tarn_kv_cache * get_base() const { return kv_base.get(); }
    tarn_kv_cache * get_swa() const { return kv_swa.get(); }

private:
    const bool unified;
    // Declared in this order so that the window cache goes first.
    std::unique_ptr<tarn_kv_cache> kv_base;
    std::unique_ptr<tarn_kv_cache> kv_swa;
};

struct tarn_kv_cache_iswa_context : tarn_memory_context_i {
    // Failure.
    explicit tarn_kv_cache_iswa_context(tarn_memory_status status);
    // Full (reservation).
    explicit tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv);
    // Update.
    tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv, tarn_context * lctx, bool optimize);
    // Batch.
    tarn_kv_cache_iswa_context(tarn_kv_cache_iswa * kv, std::vector<slot_info> sinfos_base,
                               std::vector<slot_info> sinfos_swa, std::vector<tarn_ubatch> ubatches);
    ~tarn_kv_cache_iswa_context() override;

    bool next() override;
    bool apply() override;
    const tarn_ubatch & get_ubatch() const override;
    tarn_memory_status get_status() const override { return status; }

    const tarn_kv_cache_context * get_base() const;
    const tarn_kv_cache_context * get_swa() const;

private:
    size_t i_next = 0;
    std::vector<tarn_ubatch> ubatches;
    tarn_memory_context_ptr ctx_base;
    tarn_memory_context_ptr ctx_swa;
    tarn_memory_status status;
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
