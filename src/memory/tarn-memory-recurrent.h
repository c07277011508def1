// The memory of recurrent and state-space layers: one fixed-size state per sequence instead of a
// row per token, kept in cells that sequences sharing a prefix can share until they diverge, with
// optional rollback snapshots of the last few positions of every cell. Also the memory context
// the graph builders read it through, and the graph input that copies each micro-batch's states.
#pragma once

#include "nabla.h"
#include "tarn-batch.h"
#include "graph/tarn-graph.h"
#include "tarn-memory-modules.h"
#include "tarn-memory.h"

#include <cstdint>
#include <set>
#include <vector>

struct tarn_model;

struct tarn_rs_cell {
    tarn_pos pos = -1;          // last position whose state the cell holds
    int32_t src = -1;           // cell whose state this one continues
    int32_t src0 = -1;          // row the next graph copies the initial state from
    int32_t tail = -1;          // as metadata of sequence (cell index): the cell with its newest state
    uint32_t n_snapshots = 0;   // rollback snapshots valid for the cell
    std::set<tarn_seq_id> seq_id;

    bool has_seq_id(tarn_seq_id id) const { return seq_id.find(id) != seq_id.end(); }
    bool is_empty() const { return seq_id.empty(); }
};

struct tarn_memory_recurrent : tarn_memory_i {
    // Throws std::runtime_error when a tensor context or a buffer cannot be made.
    tarn_memory_recurrent(const tarn_model & model, bool no_alloc, nabla_type type_r, nabla_type type_s, bool offload,
                          uint32_t mem_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                          const tarn_memory_layer_filter_cb & filter);
    ~tarn_memory_recurrent() override = default;

    // ---- memory interface ----

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
    tarn_memory_context_ptr init_full() override;
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override;

    bool get_can_shift() const override { return true; }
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

    // ---- placement ----

    // Places one micro-batch (equal sequence lengths); false when an id is out of range or the
    // cells cannot take it.
    bool find_slot(const tarn_ubatch & ubatch);
    // Whether every micro-batch could be placed; leaves the cells as they were.
    bool prepare(const std::vector<tarn_ubatch> & ubatches);

    // ---- state ----

    bool state_read_meta(tarn_io_read_i & io, uint32_t cell_count, tarn_seq_id dest_seq_id);
    bool state_read_data(tarn_io_read_i & io, uint32_t cell_count);
    // Undoes a failed restore: -1 clears everything, else the sequence is removed and the rows
    // first .. first + count - 1 of block 0 are zeroed.
    void state_rollback(tarn_seq_id seq_id, uint32_t first, uint32_t count);
    // Undoes the restore of one sequence after another member of a composite memory failed: the
    // sequence removed and the rows of its cell zeroed when no other sequence shares it (-1: cleared).
    void state_rollback_seq(tarn_seq_id seq_id);
    // Pending rollback index of a sequence; -1 resets every entry.
    void set_rs_idx(tarn_seq_id seq_id, uint32_t index);

    // ---- accessors ----

    uint32_t get_size() const { return size; }
    uint32_t get_n_seq_max() const { return n_seq_max; }
    bool has_buffers() const { return !buffers.entries.empty(); }
    struct nabla_tensor * get_r_l(int32_t il) const;
    struct nabla_tensor * get_s_l(int32_t il) const;
    struct nabla_tensor * get_ple_r_l(int32_t il) const;
    const tarn_hparams & get_hparams() const { return hparams; }

    uint32_t head = 0;
    uint32_t size = 0;
    uint32_t used = 0;
    uint32_t n_rs_seq = 0;
    std::vector<uint32_t> rs_idx;
    uint32_t n = 0;
    int32_t rs_z = -1;
    std::vector<tarn_rs_cell> cells;
    std::vector<struct nabla_tensor *> r_l;
    std::vector<struct nabla_tensor *> s_l;
    std::vector<struct nabla_tensor *> ple_r_l;

private:
    const tarn_hparams & hparams;
    const uint32_t n_seq_max;
    tarn_memory_buffers buffers;

    // Takes seq_id out of cell i; the cell is emptied when nobody is left, and a tail naming it goes.
    void drop_seq_from_cell(uint32_t i, tarn_seq_id seq_id);
    void empty_cell(uint32_t i);
    void state_write_data(tarn_io_write_i & io, const std::vector<std::pair<uint32_t, uint32_t>> & data_ranges) const;
};

struct tarn_memory_recurrent_context : tarn_memory_context_i {
    // Failure or no update: a status only.
    explicit tarn_memory_recurrent_context(tarn_memory_status status);
    // Full (reservation): every cell visible.
    explicit tarn_memory_recurrent_context(tarn_memory_recurrent * mem);
    // Batch.
    tarn_memory_recurrent_context(tarn_memory_recurrent * mem, std::vector<tarn_ubatch> ubatches);

    bool next() override;
    bool apply() override;
    const tarn_ubatch & get_ubatch() const override;
    tarn_memory_status get_status() const override { return status; }

    uint32_t get_n_rs() const;
    uint32_t get_head() const;
    int32_t get_rs_z() const;
    uint32_t get_size() const;
    struct nabla_tensor * get_r_l(int32_t il) const {
        return mem->get_r_l(il);
    }
    struct nabla_tensor * get_s_l(int32_t il) const {
        return mem->get_s_l(il);
    }
    struct nabla_tensor * get_ple_r_l(int32_t il) const {
        return mem->get_ple_r_l(il);
    }
    // The row state i of the micro-batch starts from; consumes a pending rollback of its sequence.
    int32_t s_copy(int i) const;

private:
    tarn_memory_status status;
    tarn_memory_recurrent * mem = nullptr;
    size_t i_next = 0;
    std::vector<tarn_ubatch> ubatches;
    bool is_full = false;
};

// A composite memory context with a recurrent member (the hybrid memories).
struct tarn_memory_context_recr_part {
    virtual ~tarn_memory_context_recr_part() = default;
    virtual const tarn_memory_recurrent_context * get_recr() const = 0;
};

// The recurrent-state input: where every state cell of the micro-batch copies its initial state
// from. The views are made by the builder.
class llm_graph_input_rs : public llm_graph_input_i {
public:
    explicit llm_graph_input_rs(const tarn_memory_recurrent_context * mctx) :
        mctx(mctx), head((int32_t) mctx->get_head()), rs_z(mctx->get_rs_z()) {}

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * s_copy = nullptr;         // I32 [n_rs]
    struct nabla_tensor * s_copy_main = nullptr;    // first n_seqs entries
    struct nabla_tensor * s_copy_extra = nullptr;   // entries 1 .. n_rs - 1

    const tarn_memory_recurrent_context * mctx;

    int32_t head;
    int32_t rs_z;
};

// The recurrent part of the graph's memory context (itself, or the recurrent member of a hybrid).
const tarn_memory_recurrent_context * tarn_graph_recurrent_context(const tarn_memory_context_i * mctx);
// The recurrent context a new graph's parameters carry for an input rebinding itself.
const tarn_memory_recurrent_context * tarn_graph_recurrent_context(const llm_graph_params & params);

// The tensors of a recurrent-state input: s_copy [n_rs] and its two views.
void tarn_graph_build_rs_tensors(struct nabla_context * ctx, llm_graph_input_rs * inp, uint32_t n_seqs);
// The recurrent half of every input over a recurrent part: s_copy of the context, and the reuse rule.
void tarn_rs_input_fill(llm_graph_input_rs * inp, const tarn_memory_recurrent_context * rctx);
bool tarn_rs_input_can_reuse(const llm_graph_input_rs * inp, const tarn_memory_recurrent_context * rctx,
                             const tarn_ubatch & ubatch);
