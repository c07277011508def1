// The attention KV cache of a model: its streams of cells, per-layer K and V tensors with their
// buffers and rotation matrices, the placement of micro-batches into cells, the memory contexts
// through which graph builders read and write it, and the KQ mask it fills for each micro-batch.
#pragma once

#include "nabla-backend.h"
#include "nabla.h"
#include "tarn-batch.h"
#include "graph/tarn-graph.h"
#include "loader/tarn-hparams.h"
#include "tarn-kv-cells.h"
#include "tarn-memory-modules.h"
#include "tarn-memory.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct tarn_model;
struct tarn_context;

// Where one micro-batch goes: one row per stream used, each the cells of that row's tokens.
struct slot_info {
    uint32_t s0 = 0;
    uint32_t s1 = 0;
    std::vector<int32_t> strm;
    std::vector<std::vector<uint32_t>> idxs;

    size_t size() const {
        NABLA_ASSERT(idxs.size() == strm.size());
        NABLA_ASSERT(!idxs.empty());
        return idxs[0].size();
    }
    size_t n_stream() const { return strm.size(); }
    bool empty() const { return idxs.empty(); }
    uint32_t head() const {
        NABLA_ASSERT(idxs.size() == 1);
        NABLA_ASSERT(!idxs[0].empty());
        return idxs[0][0];
    }
};

// Whole-stream copies waiting for the next update: stream ssrc[i] over stream sdst[i].
struct stream_copy_info {
    std::vector<uint32_t> ssrc;
    std::vector<uint32_t> sdst;

    bool empty() const { return ssrc.empty(); }
    size_t size() const { return ssrc.size(); }
};

// The mask record of an attention input.
struct kq_mask_input {
    struct nabla_tensor * raw = nullptr;    // [n_kv or n_rows, n_tokens / n_stream, 1, n_stream]
    struct nabla_tensor * rows = nullptr;   // row-list form: I32 [n_rows, n_groups]
    uint32_t n_kv = 0;
    bool seq_first_pos = false;   // every row of a sequence as if it were the sequence's first token
};

struct tarn_kv_cache_layer {
    uint32_t il = 0;
    struct nabla_tensor * k = nullptr;   // [n_embd_k_gqa, kv_size, n_stream]
    struct nabla_tensor * v = nullptr;   // [n_embd_v_gqa, kv_size, n_stream]; null with latent attention
    struct nabla_tensor * k_scale = nullptr;
    struct nabla_tensor * v_scale = nullptr;
    std::vector<struct nabla_tensor *> k_stream;
    std::vector<struct nabla_tensor *> v_stream;
    struct nabla_tensor * rot_k = nullptr;
    struct nabla_tensor * rot_v = nullptr;
};

// Whether a cell at p0 has left the window of a token at p1.
bool is_masked_swa(uint32_t n_swa, tarn_swa_type swa_type, tarn_pos p0, tarn_pos p1);

struct tarn_kv_cache : tarn_memory_i {
    using layer_filter_cb = tarn_memory_layer_filter_cb;
    using layer_reuse_cb = tarn_memory_layer_reuse_cb;
    using layer_share_cb = tarn_memory_layer_share_cb;

    // With shared_source the cache mirrors it: shares (and resizes, so empties) its cells, takes
    // its cell count and may take its layers' tensors; every cell change is left to the source.
    // Throws std::runtime_error when a tensor context or a buffer cannot be made.
    tarn_kv_cache(const tarn_model & model, bool no_alloc, const tarn_hparams & hparams, nabla_type type_k,
                  nabla_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                  uint32_t n_swa, tarn_swa_type swa_type, tarn_kv_cache * shared_source,
                  const layer_filter_cb & layer_filter, const layer_reuse_cb & layer_reuse,
                  const layer_share_cb & layer_share, const char * name_prefix, bool shift_rope_alt);
    ~tarn_kv_cache() override;

    // ---- memory interface ----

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
    tarn_pos seq_pos_min(tarn_seq_id seq_id) const override;
    tarn_pos seq_pos_max(tarn_seq_id seq_id) const override;

    std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const override;

    void state_write(tarn_io_write_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) const override;
    void state_read(tarn_io_read_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) override;

    // ---- state ----

    using slot_layout = std::vector<slot_info>;   // one slot description per stream
    // The full restore: layout_out receives where each stream's cells went; mirror forces them
    // into the given cells. Throws std::runtime_error ("failed to restore kv cache", ...) after
    // rolling back.
    void state_read(tarn_io_read_i & io, tarn_seq_id seq_id, uint32_t flags, slot_layout * layout_out,
                    const slot_layout * mirror);
    // Undoes a failed restore: the sequence removed and the rows of its cells zeroed (-1: cleared).
    void state_rollback(tarn_seq_id seq_id, uint32_t strm, const slot_info & sinfo);
    // Undoes the restore of one sequence after a later member of a composite memory failed.
    void state_rollback_seq(tarn_seq_id seq_id);

    // ---- placement ----

    // Moves the streams of the batch's sequences next to each other, in sequence order, when they
    // are not: the attention views of a micro-batch span a run of consecutive streams, so a gap
    // would cut one decode step into several micro-batches, each a full pass over the weights.
    // Each move swaps two whole streams (cells and data); what a sequence holds does not change.
    // Only with a stream per sequence, no pending stream copies and the data in host memory.
    void gather_streams(const tarn_batch_allocr & balloc);
    // Swaps streams a and b with their sequences, cells and key/value data.
    void swap_streams(uint32_t a, uint32_t b);

    // Extra cells a simulated placement changed outside its rows (sliding-window purges), so that
    // undoing it restores them too.
    struct purge_record {
        uint32_t strm = 0;
        std::vector<uint32_t> idxs;
        tarn_kv_cells cells;
    };

    // One slot info per micro-batch, or none when one does not fit; the cache is left as it was.
    std::vector<slot_info> prepare(const std::vector<tarn_ubatch> & ubatches);
    // The cells of every token, empty when there is no room; reads only.
    slot_info find_slot(const tarn_ubatch & ubatch, bool cont) const;
    // Writes the micro-batch into the cells; purges of sliding-window sequences are recorded in
    // purged when it is given.
    void apply_ubatch(const slot_info & sinfo, const tarn_ubatch & ubatch,
                      std::vector<purge_record> * purged = nullptr);
    // Cells the graph of a micro-batch covers: used cells rounded up to 256, capped at the size.
    uint32_t get_n_kv(const slot_info & sinfo) const;

    bool get_has_shift() const;
    // Runs the pending stream copies and, with do_shift, re-ropes the stored keys to their cells'
    // positions (the K-shift graph on lctx's scheduler). True when the K-shift graph ran; a graph
    // that fails to allocate or compute leaves the shifts pending and sets *failed.
    bool update(tarn_context * lctx, bool do_shift, const stream_copy_info & sc_info, bool * failed = nullptr);
    // The K-shift graph built into res: one rope of every roped layer's keys by the pending shifts.
    struct nabla_cgraph * build_graph_shift(llm_graph_result * res, tarn_context * lctx) const;
    // The keys cur of layer il turned by the per-cell positions in shift (through rot when the
    // stored keys are rotated); the node writes cur in place.
    struct nabla_tensor * build_rope_shift(const tarn_cparams & cparams, struct nabla_context * ctx,
                                           struct nabla_tensor * cur, struct nabla_tensor * shift,
                                           struct nabla_tensor * rot, int32_t il) const;

    // ---- accessors ----

    uint32_t get_size() const;
    uint32_t get_n_stream() const { return n_stream; }
    uint32_t get_n_swa() const { return n_swa; }
    tarn_swa_type get_swa_type() const { return swa_type; }
    bool get_v_trans() const { return v_trans; }
    bool is_mirror() const { return shared_source != nullptr; }
    uint32_t get_n_rot_k() const { return n_rot_k; }
    uint32_t get_n_rot_v() const { return n_rot_v; }
    int32_t get_n_embd_head_k_all() const { return n_embd_head_k_all; }
    int32_t get_n_embd_head_v_all() const { return n_embd_head_v_all; }
    uint32_t get_head(uint32_t strm) const { return v_heads.at(strm); }
    // The stream holding sequence s of a cache with a stream per sequence, or stream s of a
    // unified one: the order in which whole-cache state is written and read.
    uint32_t stream_at(uint32_t s) const { return n_stream > 1 ? seq_to_stream[s] : s; }
    const std::vector<uint32_t> & get_seq_to_stream() const { return seq_to_stream; }
    const std::vector<tarn_kv_cache_layer> & get_layers() const { return layers; }
    const std::unordered_map<int32_t, int32_t> & get_map_layer_ids() const { return map_layer_ids; }
    const std::unordered_map<uint64_t, std::vector<float>> & get_rot_matrices() const { return rot_matrices; }

    const tarn_kv_cells & get_cells(tarn_seq_id seq_id) const;
    const tarn_kv_cells & get_stream_cells(uint32_t strm) const { return v_cells->at(strm); }
    uint32_t get_stream(tarn_seq_id seq_id) const;
    struct nabla_tensor * get_k_tensor(int32_t il) const;
    std::vector<uint32_t> get_layer_ids() const;
    std::vector<struct nabla_tensor *> get_k_rot() const;
    std::vector<struct nabla_tensor *> get_v_rot() const;
    struct nabla_tensor * get_k_scale(int32_t il) const;
    struct nabla_tensor * get_v_scale(int32_t il) const;

    // ---- graph views ----

    struct nabla_tensor * get_k(struct nabla_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const;
    struct nabla_tensor * get_v(struct nabla_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const;
    struct nabla_tensor * cpy_k(struct nabla_context * ctx, struct nabla_tensor * k_cur, struct nabla_tensor * k_idxs,
                                int32_t il) const;
    struct nabla_tensor * cpy_v(struct nabla_context * ctx, struct nabla_tensor * v_cur, struct nabla_tensor * v_idxs,
                                int32_t il) const;
    struct nabla_tensor * build_input_k_idxs(struct nabla_context * ctx, const tarn_ubatch & ubatch) const;
    struct nabla_tensor * build_input_v_idxs(struct nabla_context * ctx, const tarn_ubatch & ubatch) const;

    // Row-list length of the micro-batch (0 with several streams).
    uint32_t count_kv_rows(const tarn_ubatch & ubatch) const;
    static uint32_t n_row_groups(const tarn_ubatch & ubatch);
    static std::vector<row_group> get_row_groups(const tarn_ubatch & ubatch, uint32_t n_groups, uint32_t n_swa,
                                                 tarn_swa_type swa_type);
    // Cells 0 .. j + c of the one sequence of the micro-batch when it is stored in order, else 0.
    uint32_t get_n_kv_prefix(const slot_info & sinfo, const tarn_ubatch & ubatch) const;
    // out[i * count + j]: the token the cell of token i's sequence recorded count - j positions back.
    void get_token_history(const tarn_ubatch & ubatch, uint32_t count, std::vector<int32_t> & out) const;
    void get_prev_tokens(const tarn_ubatch & ubatch, uint32_t count, std::vector<int32_t> & out) const {
        get_token_history(ubatch, count, out);
    }

    // ---- mask ----

    void set_input_kq_mask(const kq_mask_input & attn_mask, const tarn_ubatch * ubatch, bool causal_attn) const;

    // ---- other inputs that depend on where the tokens were placed ----

    void set_input_k_idxs(struct nabla_tensor * dst, const tarn_ubatch * ubatch, const slot_info & sinfo) const;
    void set_input_v_idxs(struct nabla_tensor * dst, const tarn_ubatch * ubatch, const slot_info & sinfo) const;
    void set_input_k_shift(struct nabla_tensor * dst) const;
    void set_input_pos_bucket(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const;
    // Clipped distances token - cell (max_dist for empty cells, future cells and far cells).
    void set_input_rel_pos(struct nabla_tensor * dst, const tarn_ubatch * ubatch, uint32_t max_dist) const;
    // The same distances as row indices into a per-token table of max_dist + 1 entries.
    void set_input_rel_dist(struct nabla_tensor * dst, const tarn_ubatch * ubatch, uint32_t max_dist) const;
    // Pools of kpool consecutive cells of each sequence, the pools every token may select and its tail.
    void set_input_pools(struct nabla_tensor * pool_idxs, struct nabla_tensor * pool_pos,
                         struct nabla_tensor * pool_mask, struct nabla_tensor * tail_idxs, const tarn_ubatch * ubatch,
                         uint32_t kpool, const slot_info & sinfo, uint32_t n_kv) const;

private:
    const tarn_model & model;
    const tarn_hparams & hparams;

    const bool v_trans;
    const uint32_t n_seq_max;
    const uint32_t n_stream;
    const uint32_t n_swa;
    const bool shift_rope_alt;

    uint32_t n_rot_k = 0;
    uint32_t n_rot_v = 0;
    int32_t n_embd_head_k_all = 0;
    int32_t n_embd_head_v_all = 0;

    std::unordered_map<uint64_t, std::vector<float>> rot_matrices;
    tarn_memory_buffers rot_buffers;

    int32_t debug = 0;

    const tarn_swa_type swa_type;

    tarn_memory_buffers kv_buffers;

    std::vector<uint32_t> v_heads;

    tarn_kv_cache * const shared_source;

    std::shared_ptr<std::vector<tarn_kv_cells>> v_cells;

    std::vector<uint32_t> seq_to_stream;

    stream_copy_info sc_info;

    std::vector<tarn_kv_cache_layer> layers;
    std::unordered_map<int32_t, int32_t> map_layer_ids;

    const std::string name_prefix;

    void init_rotation();
    const tarn_kv_cache_layer & layer_of(int32_t il) const;

    // cell ranges [first, end) of one stream, in index order
    using cell_ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    bool state_has_ext() const;
    void state_write_meta(tarn_io_write_i & io, uint32_t strm, const cell_ranges & ranges, tarn_seq_id seq_id) const;
    void state_write_data(tarn_io_write_i & io, uint32_t strm, const cell_ranges & ranges) const;
    bool state_read_meta(tarn_io_read_i & io, uint32_t strm, uint32_t cell_count, slot_info & sinfo,
                         tarn_seq_id dest_seq_id, const slot_info * mirror);
    bool state_read_data(tarn_io_read_i & io, uint32_t strm, uint32_t cell_count, const slot_info & sinfo);
    void debug_report(const tarn_ubatch & ubatch) const;
};

// The per-cell shifts of a cache as the K-shift graph's input (one entry per cell of every stream).
struct llm_graph_input_k_shift : llm_graph_input_i {
    explicit llm_graph_input_k_shift(const tarn_kv_cache * kv) : kv(kv) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        return false;
    }

    struct nabla_tensor * k_shift = nullptr;   // I32 [get_size() * n_stream]
    const tarn_kv_cache * kv;
};

// The memory context of a KV cache: a failure status, a batch's micro-batches and their slots,
// a pending update, or the worst case for reservation.
struct tarn_kv_cache_context : tarn_memory_context_i {
    // Failure.
    explicit tarn_kv_cache_context(tarn_memory_status status);
    // Full (reservation).
    explicit tarn_kv_cache_context(tarn_kv_cache * kv);
    // Update.
    tarn_kv_cache_context(tarn_kv_cache * kv, tarn_context * lctx, bool do_shift, stream_copy_info sc_info);
    // Batch.
    tarn_kv_cache_context(tarn_kv_cache * kv, std::vector<slot_info> sinfos, std::vector<tarn_ubatch> ubatches);

    bool next() override;
    bool apply() override;
    const tarn_ubatch & get_ubatch() const override;
    tarn_memory_status get_status() const override { return status; }

    uint32_t get_n_kv() const { return n_kv; }
    uint32_t get_n_kv_rows() const { return n_kv_rows; }
    uint32_t get_n_kv_flash() const;
    uint32_t get_size() const { return kv->get_size(); }
    const tarn_kv_cache * get_kv() const { return kv; }
    const slot_info & get_sinfo() const { return sinfos[i_cur]; }
    // The first stream the current micro-batch's views start at (0 without one).
    uint32_t get_stream0() const { return sinfos.empty() ? 0 : sinfos[i_cur].s0; }

    struct nabla_tensor * get_k(struct nabla_context * ctx, int32_t il) const;
    struct nabla_tensor * get_v(struct nabla_context * ctx, int32_t il) const;
    struct nabla_tensor * cpy_k(struct nabla_context * ctx, struct nabla_tensor * k_cur, struct nabla_tensor * k_idxs,
                                int32_t il) const;
    struct nabla_tensor * cpy_v(struct nabla_context * ctx, struct nabla_tensor * v_cur, struct nabla_tensor * v_idxs,
                                int32_t il) const;
    struct nabla_tensor * build_input_k_idxs(struct nabla_context * ctx, const tarn_ubatch & ubatch) const {
        return kv->build_input_k_idxs(ctx, ubatch);
    }
    struct nabla_tensor * build_input_v_idxs(struct nabla_context * ctx, const tarn_ubatch & ubatch) const {
        return kv->build_input_v_idxs(ctx, ubatch);
    }
    std::vector<struct nabla_tensor *> get_k_rot() const { return kv->get_k_rot(); }
    std::vector<struct nabla_tensor *> get_v_rot() const { return kv->get_v_rot(); }
    struct nabla_tensor * get_k_scale(int32_t il) const {
        return kv->get_k_scale(il);
    }
    struct nabla_tensor * get_v_scale(int32_t il) const {
        return kv->get_v_scale(il);
    }
    void get_token_history(const tarn_ubatch & ubatch, uint32_t count, std::vector<int32_t> & out) const {
        kv->get_token_history(ubatch, count, out);
    }
    void get_prev_tokens(const tarn_ubatch & ubatch, uint32_t count, std::vector<int32_t> & out) const {
        kv->get_token_history(ubatch, count, out);
    }
    void set_input_kq_mask(const kq_mask_input & attn_mask, const tarn_ubatch * ubatch, bool causal_attn) const {
        kv->set_input_kq_mask(attn_mask, ubatch, causal_attn);
    }
    void set_input_k_idxs(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const {
        kv->set_input_k_idxs(dst, ubatch, sinfos[i_cur]);
    }
    void set_input_v_idxs(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const {
        kv->set_input_v_idxs(dst, ubatch, sinfos[i_cur]);
    }
    void set_input_pos_bucket(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const {
        kv->set_input_pos_bucket(dst, ubatch);
    }
    void set_input_rel_pos(struct nabla_tensor * dst, const tarn_ubatch * ubatch, uint32_t max_dist) const {
        kv->set_input_rel_pos(dst, ubatch, max_dist);
    }
    void set_input_rel_dist(struct nabla_tensor * dst, const tarn_ubatch * ubatch, uint32_t max_dist) const {
        kv->set_input_rel_dist(dst, ubatch, max_dist);
    }
    void set_input_pools(struct nabla_tensor * pool_idxs, struct nabla_tensor * pool_pos,
                         struct nabla_tensor * pool_mask, struct nabla_tensor * tail_idxs, const tarn_ubatch * ubatch,
                         uint32_t kpool) const {
        kv->set_input_pools(pool_idxs, pool_pos, pool_mask, tail_idxs, ubatch, kpool, sinfos[i_cur], n_kv);
    }

private:
    tarn_memory_status status;
    tarn_kv_cache * kv = nullptr;
    tarn_context * lctx = nullptr;
    bool do_shift = false;
    stream_copy_info sc_info;
    size_t i_cur = 0;
    std::vector<slot_info> sinfos;
    std::vector<tarn_ubatch> ubatches;
    uint32_t n_kv = 0;
    uint32_t n_kv_rows = 0;
};
