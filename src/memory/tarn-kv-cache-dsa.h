// The caches of sparse-attention models: a main KV cache with an indexer KV cache beside it (one
// key head per layer, the indexer's key width) over the same cells, the variant with a separate
// sliding-window cache, their memory contexts and the graph inputs that fill them.
#pragma once

#include "graph/tarn-graph-inputs.h"
#include "tarn-kv-cache.h"
#include "tarn-memory-modules.h"
#include "tarn-memory-pair.h"

#include <memory>
#include <vector>

// The indexer cache's hyper-parameters: one KV head and its own KV source per layer, the indexer's
// key width (doubled, and without rope, when keys are pooled).
tarn_hparams tarn_dsa_indexer_hparams(const tarn_hparams & hp);

extern template struct tarn_memory_pair<tarn_kv_cache, tarn_kv_cache>;

// What the DSA and MSA modules share: two caches taking the same micro-batches, the main cache
// first and the indexer cache second; positions are the main cache's, and both members always remove.
struct tarn_kv_cache_indexed : tarn_memory_pair<tarn_kv_cache, tarn_kv_cache> {
    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    tarn_memory_context_ptr init_full() override;
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    tarn_kv_cache * get_main() const { return first.get(); }
    tarn_kv_cache * get_idx() const { return second.get(); }
    const tarn_hparams & get_hparams_idx() const { return hparams_idx; }
    uint32_t get_n_stream() const { return n_stream; }

    // The two slot-info lists for the micro-batches, or false when either cache cannot take them.
    bool prepare_both(const std::vector<tarn_ubatch> & ubatches, std::vector<slot_info> & sinfos_main,
                      std::vector<slot_info> & sinfos_idx);

protected:
    // The members are made by the DSA and MSA constructors.
    tarn_kv_cache_indexed(const tarn_hparams & hparams_idx, uint32_t n_stream) :
        tarn_memory_pair({tarn_pair_positions::first, tarn_pair_removal::both}), hparams_idx(hparams_idx),
        n_stream(n_stream) {}

    // A batch context over both caches; the MSA module gives its own kind.
    virtual tarn_memory_context_ptr make_batch_context(std::vector<slot_info> sinfos_main,
                                                       std::vector<slot_info> sinfos_idx,
                                                       std::vector<tarn_ubatch> ubatches);

    tarn_hparams hparams_idx;
    const uint32_t n_stream;
};

struct tarn_kv_cache_dsa : tarn_kv_cache_indexed {
    tarn_kv_cache_dsa(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                      bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                      tarn_swa_type swa_type, const tarn_memory_layer_filter_cb & layer_filter,
                      const tarn_memory_layer_filter_cb & layer_filter_idx,
                      const tarn_memory_layer_reuse_cb & layer_reuse);
};

// The main cache's context first, the indexer cache's second.
struct tarn_kv_cache_dsa_context : tarn_memory_pair_context {
    explicit tarn_kv_cache_dsa_context(tarn_memory_status status) : tarn_memory_pair_context(status) {}
    // Full or update: the two caches' own contexts.
    tarn_kv_cache_dsa_context(tarn_memory_context_ptr ctx_main, tarn_memory_context_ptr ctx_idx) :
        tarn_memory_pair_context(std::move(ctx_main), std::move(ctx_idx)) {}
    // Batch.
    tarn_kv_cache_dsa_context(tarn_kv_cache_indexed * mem, std::vector<slot_info> sinfos_main,
                              std::vector<slot_info> sinfos_idx, std::vector<tarn_ubatch> ubatches);

    const tarn_kv_cache_context * get_main() const { return first_as<tarn_kv_cache_context>(); }
    const tarn_kv_cache_context * get_idx() const { return second_as<tarn_kv_cache_context>(); }
};

// ---- DSA with a sliding-window cache ----

extern template struct tarn_memory_pair<tarn_kv_cache_dsa, tarn_kv_cache>;

// The DSA pair first, the window cache second; positions are the window cache's, and both members
// always remove.
struct tarn_kv_cache_dsa_iswa : tarn_memory_pair<tarn_kv_cache_dsa, tarn_kv_cache> {
    tarn_kv_cache_dsa_iswa(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                           bool offload, bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                           uint32_t n_ubatch, const tarn_memory_layer_filter_cb & layer_filter,
                           const tarn_memory_layer_filter_cb & layer_filter_idx,
                           const tarn_memory_layer_reuse_cb & layer_reuse);
    ~tarn_kv_cache_dsa_iswa() override;

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    tarn_memory_context_ptr init_full() override;
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    tarn_kv_cache_dsa * get_dsa() const { return first.get(); }
    tarn_kv_cache * get_swa() const { return second.get(); }

private:
    const bool unified;
};

// The DSA pair's context first, the window cache's second.
struct tarn_kv_cache_dsa_iswa_context : tarn_memory_pair_context {
    explicit tarn_kv_cache_dsa_iswa_context(tarn_memory_status status) : tarn_memory_pair_context(status) {}
    tarn_kv_cache_dsa_iswa_context(tarn_memory_context_ptr ctx_dsa, tarn_memory_context_ptr ctx_swa) :
        tarn_memory_pair_context(std::move(ctx_dsa), std::move(ctx_swa)) {}
    tarn_kv_cache_dsa_iswa_context(tarn_kv_cache_dsa_iswa * mem, std::vector<slot_info> sinfos_main,
                                   std::vector<slot_info> sinfos_idx, std::vector<slot_info> sinfos_swa,
                                   std::vector<tarn_ubatch> ubatches);

    const tarn_kv_cache_dsa_context * get_dsa() const { return first_as<tarn_kv_cache_dsa_context>(); }
    const tarn_kv_cache_context * get_swa() const { return second_as<tarn_kv_cache_context>(); }
};

// ---- graph inputs ----

class llm_graph_input_attn_k_dsa : public llm_graph_input_i {
public:
    llm_graph_input_attn_k_dsa(const tarn_hparams & hparams, const tarn_cparams & cparams,
                               const tarn_kv_cache_dsa_context * mctx) :
        hparams(hparams),
        cparams(cparams), mctx(mctx) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * k_idxs = nullptr;       // main cache
    struct nabla_tensor * k_idxs_idx = nullptr;   // indexer cache
    kq_mask_input self_attn_mask;                 // main cache
    kq_mask_input idx_attn_mask;                  // indexer cache, F16
    std::vector<struct nabla_tensor *> rot_k;     // indexer cache, by model layer

    const tarn_hparams hparams;
    const tarn_cparams cparams;
    const tarn_kv_cache_dsa_context * mctx;
};

class llm_graph_input_attn_k_dsa_iswa : public llm_graph_input_i {
public:
    llm_graph_input_attn_k_dsa_iswa(std::unique_ptr<llm_graph_input_attn_k_dsa> inp_dsa,
                                    std::unique_ptr<llm_graph_input_attn_k> inp_swa,
                                    const tarn_kv_cache_dsa_iswa_context * mctx) :
        inp_dsa(std::move(inp_dsa)),
        inp_swa(std::move(inp_swa)), mctx(mctx) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    llm_graph_input_attn_k_dsa * get_dsa() const { return inp_dsa.get(); }
    llm_graph_input_attn_k * get_swa() const { return inp_swa.get(); }

    std::unique_ptr<llm_graph_input_attn_k_dsa> inp_dsa;
    std::unique_ptr<llm_graph_input_attn_k> inp_swa;
    const tarn_kv_cache_dsa_iswa_context * mctx;
};
