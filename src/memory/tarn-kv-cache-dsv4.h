// The compressed KV cache of the DeepSeek-V4 family: a raw sliding-window pair of per-token keys,
// three compressed caches (CSA, HCA and the lightning-indexer LID) whose rows each fold `ratio`
// positions of a sequence, and per kind a compressor state buffering the rows of incomplete blocks
// with snapshot planes for taking back the last tokens. Also its memory contexts and the views
// it lends the graph builders.
#pragma once

#include "tarn-kv-cache-dsv4-plan.h"
#include "tarn-kv-cache-iswa.h"
#include "tarn-kv-cache.h"
#include "tarn-memory-modules.h"
#include "tarn-memory.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// One compressor state: per layer a key and a score tensor of (rs_seq + 1) * n_stream planes,
// each plane n_state_rows rows of n_state_embd floats, indexed by position mod n_state_rows.
struct tarn_dsv4_comp_state {
    struct layer {
        uint32_t il;
        struct nabla_tensor * kv;
        struct nabla_tensor * score;
        std::vector<struct nabla_tensor *> kv_stream;
        std::vector<struct nabla_tensor *> score_stream;
    };

    // Throws "failed to create nabla context for DSV4 compressor state" or the allocation failure.
    tarn_dsv4_comp_state(const char * name, const tarn_model & model, bool no_alloc, bool offload, bool unified,
                         uint32_t n_seq_max, uint32_t ratio, uint32_t n_state_rows, uint32_t n_state_embd,
                         uint32_t rs_seq, const std::function<bool(int32_t)> & filter);

    uint32_t get_ratio() const { return ratio; }
    uint32_t get_n_rows() const { return n_stream * n_state_rows; }
    // The whole layer tensor as rows: live planes first, then the snapshot planes.
    struct nabla_tensor * get_state_kv(struct nabla_context * ctx, int32_t il) const;
    struct nabla_tensor * get_state_score(struct nabla_context * ctx, int32_t il) const;
    struct nabla_tensor * write_kv(struct nabla_context * ctx, struct nabla_tensor * rows, struct nabla_tensor * idxs,
                                   int32_t il) const;
    struct nabla_tensor * write_score(struct nabla_context * ctx, struct nabla_tensor * rows,
                                      struct nabla_tensor * idxs, int32_t il) const;

    const layer & get_layer(int32_t il) const;
    // Zero-fills plane p of every key and score tensor.
    void clear_plane(uint32_t p);
    void clear_all();
    // Copies live plane src over live plane dst in every tensor.
    void copy_live(uint32_t src, uint32_t dst);

    std::vector<int32_t> copy_src;
    std::vector<int32_t> copy_dst;
    uint32_t ratio;
    uint32_t n_state_rows;
    uint32_t n_state_embd;
    uint32_t n_stream;
    uint32_t rs_seq;
    tarn_memory_buffers bufs;
    std::vector<layer> layers;
    std::unordered_map<int32_t, int32_t> map_layer_ids;
};

// The per-layer storage maps: which layer's compressed keys a layer reads (kv_src) and whose
// storage it uses (comp_src, -1 without compression). dev_of gives a layer's device, null with
// offload off; a consumer on another device than its source gets a device-local mirror.
struct dsv4_layer_maps {
    std::vector<int32_t> kv_src;
    std::vector<int32_t> comp_src;
};
dsv4_layer_maps dsv4_build_layer_maps(uint32_t n_layer, const std::function<int32_t(uint32_t)> & key_source,
                                      const std::function<uint32_t(uint32_t)> & compress_ratio,
                                      const std::function<const void *(uint32_t)> & dev_of);

// First stream of a state section read for seq_id (-1: all S streams) holding `streams` streams.
uint32_t dsv4_read_stream(uint32_t S, tarn_seq_id seq_id, uint32_t streams);

// Cells of a compressed cache: ceil(kv_size / ratio), at least 1, up to a multiple of 256.
uint32_t dsv4_comp_cache_cells(uint32_t kv_size, uint32_t ratio);

struct tarn_kv_cache_dsv4 : tarn_memory_i {
    tarn_kv_cache_dsv4(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                       bool offload, bool swa_full, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                       uint32_t n_ubatch, uint32_t n_rs_seq, const tarn_memory_layer_filter_cb & layer_filter,
                       const tarn_memory_layer_reuse_cb & layer_reuse);
    ~tarn_kv_cache_dsv4() override;

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    tarn_memory_context_ptr init_full() override;
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override;

    bool get_can_shift() const override { return false; }
    void clear(bool data) override;

    // Only open-ended removals: from position <= 0 (the whole sequence) or a rollback of at most
    // rs_depth trailing tokens, one at a time.
    bool seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) override;
    void seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) override;
    void seq_keep(tarn_seq_id seq_id) override;
    void seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) override;
    void seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) override;
    // Both give the raw seq_pos_max: a continuation follows the last raw position.
    tarn_pos seq_pos_min(tarn_seq_id seq_id) const override;
    tarn_pos seq_pos_max(tarn_seq_id seq_id) const override;

    std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const override;

    void state_write(tarn_io_write_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) const override;
    // Any failure removes the sequence (everything for -1) from every member before it goes on,
    // so a half-read stream never mixes new raw cells with old compressed state.
    void state_read(tarn_io_read_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) override;

    // Zeroes the compressed streams and state planes of a sequence (all with -1).
    void dsv4_clear_seq(tarn_seq_id seq_id);

    // Commits the rollback budget of one computed micro-batch.
    void commit_rollback_budget(const tarn_ubatch & ubatch);

    tarn_kv_cache_iswa * get_raw() const { return kv_raw.get(); }
    tarn_kv_cache * get_csa() const { return kv_csa.get(); }
    tarn_kv_cache * get_hca() const { return kv_hca.get(); }
    tarn_kv_cache * get_lid() const { return kv_lid.get(); }
    tarn_dsv4_comp_state * get_comp_csa() const { return comp_csa.get(); }
    tarn_dsv4_comp_state * get_comp_hca() const { return comp_hca.get(); }
    tarn_dsv4_comp_state * get_comp_lid() const { return comp_lid.get(); }
    uint32_t get_n_rs_seq() const { return n_rs_seq; }
    uint32_t get_n_seq_max() const { return n_seq_max; }
    const std::vector<uint32_t> & get_rs_pending() const { return rs_pending; }
    const std::vector<uint32_t> & get_rs_depth() const { return rs_depth; }
    const std::vector<int32_t> & get_layer_kv_src() const { return layer_kv_src; }
    const std::vector<int32_t> & get_layer_comp_src() const { return layer_comp_src; }
    int32_t get_comp_layer(int32_t il) const;
    bool uses_ngram_history() const { return n_ngram_hist > 0; }
    uint32_t get_ngram_history_len() const { return n_ngram_hist; }

    // Copies sources into mirror layers when a full state read asked for it.
    void refresh_mirrors();

    tarn_hparams hparams_raw;
    tarn_hparams hparams_csa;
    tarn_hparams hparams_hca;
    tarn_hparams hparams_lid;

private:
    friend struct tarn_kv_cache_dsv4_context;

    uint32_t n_seq_max;
    uint32_t n_rs_seq;
    std::vector<uint32_t> rs_pending;
    std::vector<uint32_t> rs_depth;
    std::vector<int32_t> layer_kv_src;
    std::vector<int32_t> layer_comp_src;
    bool mirrors_stale = false;
    uint32_t n_ngram_hist = 0;   // n-gram history length, 0 when the model has no n-gram heads

    std::unique_ptr<tarn_kv_cache_iswa> kv_raw;
    std::unique_ptr<tarn_kv_cache> kv_csa;
    std::unique_ptr<tarn_kv_cache> kv_hca;
    std::unique_ptr<tarn_kv_cache> kv_lid;
    std::unique_ptr<tarn_dsv4_comp_state> comp_csa;
    std::unique_ptr<tarn_dsv4_comp_state> comp_hca;
    std::unique_ptr<tarn_dsv4_comp_state> comp_lid;
};

// ---- memory contexts ----

// The raw write micro-batch: the micro-batch itself, or with shared tokens one entry per
// (sequence, token) ordered by sequence. Throws for embeddings and unequal sequence lengths.
tarn_ubatch dsv4_raw_write_ubatch(const tarn_ubatch & ubatch);
// The stream the attention reads for the micro-batch (the first sequence's when tokens are shared).
slot_info dsv4_coupled_read_sinfo(const tarn_ubatch & ubatch, const slot_info & write);
// The stream selection of a compressed cache with n_stream streams.
slot_info dsv4_comp_sinfo(const tarn_ubatch & ubatch, uint32_t n_stream);
// False (after an error line) when a token shared by several sequences has different n-gram
// histories in them.
bool dsv41_shared_history_ok(const tarn_batch_allocr & balloc, const tarn_kv_cache * raw, uint32_t n);

struct tarn_kv_cache_dsv4_raw_context : tarn_memory_context_i {
    explicit tarn_kv_cache_dsv4_raw_context(tarn_memory_status status) : status(status) {}
    tarn_kv_cache_dsv4_raw_context(tarn_kv_cache * kv_swa, std::vector<slot_info> sinfos_write,
                                   std::vector<slot_info> sinfos_read, std::vector<tarn_ubatch> ubatches,
                                   std::vector<tarn_ubatch> ubatches_raw, tarn_memory_context_ptr ctx_base,
                                   tarn_memory_context_ptr ctx_swa, tarn_memory_status status);

    bool next() override;
    bool apply() override;
    const tarn_ubatch & get_ubatch() const override { return ubatches[i_cur]; }
    tarn_memory_status get_status() const override { return status; }

    uint32_t get_n_kv() const { return n_kv; }
    uint32_t get_n_tokens() const;
    struct nabla_tensor * get_k(struct nabla_context * ctx, int32_t il) const;
    struct nabla_tensor * cpy_k(struct nabla_context * ctx, struct nabla_tensor * k_cur, struct nabla_tensor * k_idxs,
                                int32_t il) const;
    struct nabla_tensor * build_input_k_idxs(struct nabla_context * ctx, const tarn_ubatch & ubatch) const;
    void set_input_k_idxs(struct nabla_tensor * dst) const;
    std::vector<struct nabla_tensor *> get_rot_k() const;
    void get_ngram_history(const tarn_ubatch & ubatch, uint32_t n, std::vector<int32_t> & out) const;
    const tarn_kv_cache * get_kv_swa() const { return kv_swa; }
    const slot_info & get_sinfo_read() const { return sinfos_read[i_cur]; }
    const slot_info & get_sinfo_write() const { return sinfos_write[i_cur]; }
    const tarn_ubatch * get_ubatch_raw() const { return ubatches_raw.empty() ? nullptr : &ubatches_raw[i_cur]; }

    size_t i_cur = 0;
    tarn_kv_cache * kv_swa = nullptr;
    std::vector<slot_info> sinfos_write;
    std::vector<slot_info> sinfos_read;
    std::vector<tarn_ubatch> ubatches;
    std::vector<tarn_ubatch> ubatches_raw;
    tarn_memory_context_ptr ctx_base;
    tarn_memory_context_ptr ctx_swa;
    uint32_t n_kv = 0;
    tarn_memory_status status;
};

struct dsv4_comp_view {
    tarn_kv_cache * kv = nullptr;
    size_t i_cur = 0;
    std::vector<slot_info> sinfos;
    std::vector<tarn_ubatch> ubatches;
    uint32_t n_kv = 0;

    struct nabla_tensor * get_k(struct nabla_context * ctx, int32_t il) const;
    struct nabla_tensor * cpy_k(struct nabla_context * ctx, struct nabla_tensor * k_cur, struct nabla_tensor * k_idxs,
                                int32_t il) const;
    std::vector<struct nabla_tensor *> get_rot_k() const { return kv->get_k_rot(); }
    const slot_info & get_sinfo() const { return sinfos[i_cur]; }
};

struct tarn_kv_cache_dsv4_context : tarn_memory_context_i {
    // Failure.
    explicit tarn_kv_cache_dsv4_context(tarn_memory_status status);
    // Batch: plans, raw context and views are fixed here; the rollback budget of each
    // micro-batch is committed by next(), once the micro-batch has been computed.
    tarn_kv_cache_dsv4_context(tarn_kv_cache_dsv4 * kv, std::vector<tarn_ubatch> ubatches,
                               std::vector<tarn_ubatch> ubatches_raw, std::vector<slot_info> sinfos_base,
                               std::vector<slot_info> sinfos_swa, std::vector<slot_info> sinfos_read);
    // Full (reservation).
    explicit tarn_kv_cache_dsv4_context(tarn_kv_cache_dsv4 * kv);
    // Update.
    tarn_kv_cache_dsv4_context(tarn_kv_cache_dsv4 * kv, tarn_context * lctx, bool optimize);
    ~tarn_kv_cache_dsv4_context() override;

    bool next() override;
    bool apply() override;
    const tarn_ubatch & get_ubatch() const override { return ubatches[i_cur]; }
    tarn_memory_status get_status() const override { return status; }

    const tarn_kv_cache_dsv4_raw_context * get_raw() const { return ctx_raw.get(); }
    const dsv4_comp_view * get_csa() const { return view_csa.get(); }
    const dsv4_comp_view * get_hca() const { return view_hca.get(); }
    const dsv4_comp_view * get_lid() const { return view_lid.get(); }
    const dsv4_comp_plan & get_csa_plan(const tarn_ubatch & ubatch) const;
    const dsv4_comp_plan & get_hca_plan(const tarn_ubatch & ubatch) const;
    const dsv4_comp_plan & get_lid_plan(const tarn_ubatch & ubatch) const;
    const tarn_dsv4_comp_state * get_csa_state() const { return comp_csa; }
    const tarn_dsv4_comp_state * get_hca_state() const { return comp_hca; }
    const tarn_dsv4_comp_state * get_lid_state() const { return comp_lid; }
    int32_t get_comp_layer(int32_t il) const { return kv->get_comp_layer(il); }
    bool get_is_full() const { return is_full; }
    size_t get_n_ubatches() const { return ubatches.size(); }

private:
    const dsv4_comp_plan & plan_for(const std::vector<dsv4_comp_plan> & plans, dsv4_comp_plan & scratch,
                                    const tarn_dsv4_comp_state * st, const dsv4_comp_view * view,
                                    const tarn_ubatch & ubatch) const;

    size_t i_cur = 0;
    std::vector<tarn_ubatch> ubatches;
    std::vector<dsv4_comp_plan> plans_csa, plans_hca, plans_lid;
    std::unique_ptr<tarn_kv_cache_dsv4_raw_context> ctx_raw;
    tarn_memory_context_ptr ctx_csa, ctx_hca, ctx_lid;
    std::unique_ptr<dsv4_comp_view> view_csa, view_hca, view_lid;
    tarn_dsv4_comp_state * comp_csa = nullptr;
    tarn_dsv4_comp_state * comp_hca = nullptr;
    tarn_dsv4_comp_state * comp_lid = nullptr;
    std::pair<std::vector<int32_t>, std::vector<int32_t>> copies_csa, copies_hca, copies_lid;
    bool is_full = false;
    mutable dsv4_comp_plan plan_csa, plan_hca, plan_lid;
    dsv4_comp_plan plan_empty;
    tarn_memory_status status;
    tarn_kv_cache_dsv4 * kv = nullptr;
};
