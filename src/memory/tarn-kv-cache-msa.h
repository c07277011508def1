// The cache of block-sparse attention models: a main cache and an indexer cache like the DSA
// module, whose memory context also fills the position-indexed inputs of that attention (cell
// positions, a mask over positions, and the cell holding each position).
#pragma once

#include "tarn-kv-cache-dsa.h"

struct tarn_kv_cache_msa : tarn_kv_cache_indexed {
    tarn_kv_cache_msa(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                      bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                      tarn_swa_type swa_type, const tarn_memory_layer_filter_cb & layer_filter,
                      const tarn_memory_layer_filter_cb & layer_filter_idx,
                      const tarn_memory_layer_reuse_cb & layer_reuse);

    tarn_memory_context_ptr init_full() override;
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override;

    uint32_t get_n_seq_max() const { return n_seq_max; }
    uint32_t get_n_swa() const { return n_swa; }
    tarn_swa_type get_swa_type() const { return swa_type; }

protected:
    tarn_memory_context_ptr make_batch_context(std::vector<slot_info> sinfos_main, std::vector<slot_info> sinfos_idx,
                                               std::vector<tarn_ubatch> ubatches) override;

private:
    const uint32_t n_seq_max;
    const uint32_t n_swa;
    const tarn_swa_type swa_type;
};

struct tarn_kv_cache_msa_context : tarn_kv_cache_dsa_context {
    explicit tarn_kv_cache_msa_context(tarn_memory_status status) : tarn_kv_cache_dsa_context(status) {}
    tarn_kv_cache_msa_context(tarn_kv_cache_msa * mem, tarn_memory_context_ptr ctx_main,
                              tarn_memory_context_ptr ctx_idx) :
        tarn_kv_cache_dsa_context(std::move(ctx_main), std::move(ctx_idx)),
        mem(mem) {}
    tarn_kv_cache_msa_context(tarn_kv_cache_msa * mem, std::vector<slot_info> sinfos_main,
                              std::vector<slot_info> sinfos_idx, std::vector<tarn_ubatch> ubatches) :
        tarn_kv_cache_dsa_context(mem, std::move(sinfos_main), std::move(sinfos_idx), std::move(ubatches)),
        mem(mem) {}

    // The smallest multiple of 256 above every position the main cache holds (256 when empty).
    uint32_t get_pos_span() const;

    // dst I32 [n, n_stream_ub]: per stream row, the position / div of each cell of the row's
    // sequence (0 for cells it does not hold).
    void set_input_cell_pos(struct nabla_tensor * dst, const tarn_ubatch * ubatch, int32_t div) const;
    void set_input_cell_blocks(struct nabla_tensor * dst, const tarn_ubatch * ubatch, int32_t div) const {
        set_input_cell_pos(dst, ubatch, div);
    }
    // dst F32 [P, n_tokens]: 0 where a token may attend to a position its sequence holds, -inf elsewhere.
    void set_input_pos_mask(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const;
    // dst I32 or F32 [P, n_stream_ub]: per stream row, the cell holding each position of the row's sequence.
    void set_input_pos_cells(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const;

private:
    tarn_kv_cache_msa * mem = nullptr;
};

// Attention over the main cache of an MSA context, with the indexer cache's key indices when asked.
class llm_graph_input_attn_kv_msa : public llm_graph_input_attn_kv {
public:
    llm_graph_input_attn_kv_msa(const tarn_hparams & hparams, const tarn_cparams & cparams,
                                const tarn_kv_cache_msa_context * mctx_msa) :
        llm_graph_input_attn_kv(hparams, cparams, mctx_msa->get_main()),
        mctx_msa(mctx_msa) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * k_idxs_aux = nullptr;   // indexer cache; null unless asked
    const tarn_kv_cache_msa_context * mctx_msa;
};
