// The interface every memory module (KV caches, recurrent state, hybrids) offers the inference
// context, the short-lived memory contexts through which one batch, update or reservation is
// carried out, their status codes, and the buffer list a module owns its backend memory with.
#pragma once

#include "nabla-backend.h"
#include "loader/tarn-model-loader.h"
#include "tarn.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct tarn_batch_allocr;
struct tarn_ubatch;
struct tarn_context;
struct tarn_cparams;
struct tarn_io_write_i;
struct tarn_io_read_i;

enum tarn_memory_status : int32_t {
    TARN_MEMORY_STATUS_SUCCESS = 0,
    TARN_MEMORY_STATUS_NO_UPDATE = 1,
    TARN_MEMORY_STATUS_FAILED_PREPARE = 2,
    TARN_MEMORY_STATUS_FAILED_COMPUTE = 3,
};

bool tarn_memory_status_is_fail(tarn_memory_status status);

// Status of a composite module from those of two members: the first failure wins, then success
// over no-update.
tarn_memory_status tarn_memory_status_combine(tarn_memory_status s0, tarn_memory_status s1);

// One batch (its micro-batches), one update, or one worst-case reservation. A failed context
// carries nothing: only get_status may be asked.
struct tarn_memory_context_i {
    virtual ~tarn_memory_context_i() = default;

    // Moves to the next micro-batch; false after the last one.
    virtual bool next() = 0;
    // Writes the current micro-batch (or the pending update) into the memory.
    virtual bool apply() = 0;
    virtual const tarn_ubatch & get_ubatch() const = 0;
    virtual tarn_memory_status get_status() const = 0;
};

using tarn_memory_context_ptr = std::unique_ptr<tarn_memory_context_i>;

struct tarn_memory_i {
    virtual ~tarn_memory_i() = default;

    // Cuts the allocator's batch into micro-batches of at most n_ubatch tokens and finds each a
    // place; the memory's visible state is unchanged until apply.
    virtual tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) = 0;
    // The largest graph the module can need (every cell visible), for reservation only.
    virtual tarn_memory_context_ptr init_full() = 0;
    // Pending maintenance (stream copies, position shifts); takes the queued copies.
    virtual tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) = 0;

    virtual bool get_can_shift() const = 0;

    virtual void clear(bool data) = 0;

    // Position ranges: a negative p0 means 0, a negative p1 no upper bound; seq_id -1 every sequence.
    virtual bool seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) = 0;
    virtual void seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) = 0;
    virtual void seq_keep(tarn_seq_id seq_id) = 0;
    virtual void seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) = 0;
    virtual void seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) = 0;

    // -1 when the module holds no position of the sequence.
    virtual tarn_pos seq_pos_min(tarn_seq_id seq_id) const = 0;
    virtual tarn_pos seq_pos_max(tarn_seq_id seq_id) const = 0;

    virtual std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const = 0;

    virtual void state_write(tarn_io_write_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) const = 0;
    virtual void state_read(tarn_io_read_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) = 0;
};

using tarn_memory_ptr = std::unique_ptr<tarn_memory_i>;

// What the model's memory factory receives from the context.
struct tarn_memory_params {
    enum nabla_type type_k = NABLA_TYPE_F16;
    enum nabla_type type_v = NABLA_TYPE_F16;
    bool swa_full = true;
    int32_t ctx_type = 0;
    tarn_memory_i * mem_shared = nullptr;   // the memory of ctx_other, borrowed
    bool no_alloc = false;
};

// The memory module for a model and resolved context parameters; null for no memory.
tarn_memory_i * tarn_model_create_memory(const struct tarn_model * model, const tarn_memory_params & mparams,
                                         const tarn_cparams & cparams);

// The backend memory of one module: tensor contexts with the buffer holding each one's tensors.
struct tarn_memory_buffers {
    struct entry {
        tarn_nabla_context_ptr ctx;
        nabla_backend_buffer_holder buf;   // declared after ctx: freed first
    };

    std::vector<entry> entries;
    bool no_alloc = false;   // empty placeholder buffers; sizes can still be measured
};

// Takes ownership of ctx and places all its tensors in one new zero-filled buffer of buft, which
// is appended and returned. Throws "failed to allocate buffer for " + name (ctx freed, list unchanged).
nabla_backend_buffer_t tarn_alloc_memory_buffers(tarn_memory_buffers & bufs, struct nabla_context * ctx,
                                                 nabla_backend_buffer_type_t buft, const char * name);

// Bytes per buffer type; with no_alloc, what allocating the tensors would take.
std::map<nabla_backend_buffer_type_t, size_t> tarn_memory_buffers_breakdown(const tarn_memory_buffers & bufs);

// The bytes of `b` added to those of `a` per buffer type: the breakdown of a memory made of parts.
std::map<nabla_backend_buffer_type_t, size_t> tarn_memory_breakdown_sum(
    std::map<nabla_backend_buffer_type_t, size_t> a, const std::map<nabla_backend_buffer_type_t, size_t> & b);
