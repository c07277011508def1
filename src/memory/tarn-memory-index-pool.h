// The index-pool hybrid memory: the hybrid memory with a third member, an indexer KV cache whose
// cells mirror the attention cache, and k-pools on top of it: runs of kpool cells of one sequence
// that a sparse-attention indexer scores as one unit. The memory keeps the pools of every sequence
// up to date incrementally, tracks which part of each sequence changed, and its context marks the
// pools whose pooled key must be computed and fills the graph inputs that list them.
#pragma once

#include "tarn-memory-hybrid.h"

#include <array>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

// The pools of one sequence.
struct kpool_seq {
    int32_t base = 0;                                   // lowest position when cells was last rebuilt (0 when empty)
    uint32_t stream = 0;                                // indexer-cache stream of the sequence
    std::vector<std::pair<tarn_pos, uint32_t>> cells;   // (position, cell), by position then cell
    std::vector<uint32_t> pools;                        // start index in cells of each pool
    uint64_t scan = 0;                                  // pool formation has run up to here
};

struct tarn_kpool_layout {
    std::array<kpool_seq, TARN_MAX_SEQ> seqs;
    uint32_t n_pool_real = 0;
};

// Which pools a micro-batch must (re)compute; epochs make marking O(1) without clearing.
struct tarn_kpool_state {
    std::vector<int32_t> is_new;       // per pool of the layout: epoch it was last marked new
    std::vector<int32_t> cell_epoch;   // per absolute indexer row: epoch the pool ending there was marked
    int32_t epoch = 0;
    uint32_t n_pool_real = 0;
    uint32_t n_pool_ub = 0;
    uint32_t n_new = 0;
    uint32_t n_new_g = 0;
};

// The smallest multiple of 64 above n (at least 64): pool inputs always keep a padding slot.
uint32_t kpool_pad(uint32_t n);
// Index of (pos, cell) in the record's cells, -1 when absent.
int64_t find_rank(const kpool_seq & sq, tarn_pos pos, uint32_t cell);

// Indexer K views of one layer: the cell's own keys (leading) and the pooled key (trailing).
struct idx_k_views {
    struct nabla_context * ctx = nullptr;
    struct nabla_tensor * lead = nullptr;
    struct nabla_tensor * trail = nullptr;
};

struct tarn_memory_hybrid_idx : tarn_memory_hybrid {
    tarn_memory_hybrid_idx(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                           uint32_t kv_size, uint32_t n_swa, tarn_swa_type swa_type, nabla_type type_r,
                           nabla_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                           bool unified, const tarn_memory_layer_filter_cb & filter_attn,
                           const tarn_memory_layer_filter_cb & filter_recr,
                           const tarn_memory_layer_filter_cb & filter_idx);
    ~tarn_memory_hybrid_idx() override;

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    tarn_memory_context_ptr init_full() override;
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override;

    void clear(bool data) override;
    bool seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) override;
    // Whole sequences only.
    void seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) override;
    void seq_keep(tarn_seq_id seq_id) override;
    void seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) override;
    void seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) override;

    std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const override;

    // The hybrid's two parts, then the indexer cache's.
    void state_write(tarn_io_write_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) const override;
    // The indexer cells go where the attention cells went; a failure anywhere rolls back all three
    // members, as in a pair.
    void state_read(tarn_io_read_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) override;
    // The pair's rollback, the indexer cache's, and the sequence's pools marked changed.
    void state_rollback_seq(tarn_seq_id seq_id) override;

    tarn_kv_cache * get_mem_idx() const { return mem_idx.get(); }
    const tarn_hparams & get_hparams_idx() const { return hparams_idx; }
    uint32_t get_kpool() const { return hparams.indexer_kpool; }
    bool get_kpool_by_rank() const { return hparams.indexer_kpool_by_rank; }

    // Lowers the change mark of a sequence (-1: every sequence) to p (at least 0).
    void mark_kpool_dirty(tarn_seq_id seq_id, tarn_pos p);
    const std::array<int32_t, TARN_MAX_SEQ> & get_kpool_dirty() const { return kpool_dirty; }
    void reset_kpool_dirty() { kpool_dirty.fill(INT32_MAX); }
    // Marks the other sequences of the cells a shift of seq_id moves (positions are per cell).
    void mark_kpool_sharers(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift);

    // Brings the pools of every sequence up to date with the indexer cells.
    void update_kpool_layout();
    const tarn_kpool_layout & get_kpool_lay() const;

private:
    tarn_hparams hparams_idx;
    std::unique_ptr<tarn_kv_cache> mem_idx;
    std::unique_ptr<tarn_kpool_layout> kpool_lay;
    std::array<int32_t, TARN_MAX_SEQ> kpool_dirty;
};

struct tarn_memory_hybrid_idx_context : tarn_memory_hybrid_context {
    // Failure.
    explicit tarn_memory_hybrid_idx_context(tarn_memory_status status);
    // Full: the worst case, with a k-pool state sized for it.
    explicit tarn_memory_hybrid_idx_context(tarn_memory_hybrid_idx * mem);
    // Update.
    tarn_memory_hybrid_idx_context(tarn_memory_hybrid_idx * mem, tarn_context * lctx, bool optimize);
    // Batch: the indexer cells are those of the attention cells.
    tarn_memory_hybrid_idx_context(tarn_memory_hybrid_idx * mem, std::vector<slot_info> sinfos_attn,
                                   std::vector<slot_info> sinfos_idx, std::vector<tarn_ubatch> ubatches);
    ~tarn_memory_hybrid_idx_context() override;

    bool next() override;
    bool apply() override;

    const tarn_kv_cache_context * get_idx() const;

    idx_k_views get_idx_k_views(struct nabla_context * ctx, int32_t il, int64_t n_embd) const;
    struct nabla_tensor * get_rows_lead(const idx_k_views & v, struct nabla_tensor * rows) const;
    struct nabla_tensor * get_rows_trail(const idx_k_views & v, struct nabla_tensor * rows) const;
    struct nabla_tensor * set_rows_trail(const idx_k_views & v, struct nabla_tensor * src,
                                         struct nabla_tensor * rows) const;

    // The k-pool state of the micro-batch last applied.
    const tarn_kpool_state & get_kpool_state() const;
    uint32_t get_n_pool() const;
    uint32_t get_n_new_g() const;
    // The pool inputs of the current micro-batch; sel_mask and new_pool_pos may be null.
    void set_input_kpool(struct nabla_tensor * pool_cells, struct nabla_tensor * pool_idxs,
                         struct nabla_tensor * pool_mask, struct nabla_tensor * tail_idxs,
                         struct nabla_tensor * sel_mask, struct nabla_tensor * new_pool_idxs,
                         struct nabla_tensor * new_pool_rep, const tarn_ubatch * ubatch,
                         struct nabla_tensor * new_pool_pos) const;
    // The name other callers use for the new-pool slot count.
    uint32_t get_kpool_n_new() const { return get_n_new_g(); }

    // Marks the pools the current micro-batch must compute.
    void build_kpool_state(const tarn_ubatch & ubatch);

private:
    void check_kpool_state() const;

    tarn_memory_hybrid_idx * mem = nullptr;
    std::vector<uint32_t> idx_n_streams;
    std::vector<slot_info> idx_sinfos;
    tarn_memory_context_ptr ctx_idx;
    size_t i_cur = 0;
    std::unique_ptr<tarn_kpool_state> kpool_st;
    int64_t i_kpool = -1;
    std::array<int32_t, TARN_MAX_SEQ> kpool_dirty;
};

// Fills the index-pool entry of the memory-module table.
void tarn_memory_install_hybrid_idx(tarn_memory_constructors & t);
