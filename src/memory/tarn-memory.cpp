// Memory status rules, the public wrappers over a memory handle, and memory buffer lists.
#include "tarn-memory.h"

#include "nabla-alloc.h"
#include "graph/tarn-alloc.h"

#include <stdexcept>

bool tarn_memory_status_is_fail(tarn_memory_status status) {
    return status == TARN_MEMORY_STATUS_FAILED_PREPARE || status == TARN_MEMORY_STATUS_FAILED_COMPUTE;
}

tarn_memory_status tarn_memory_status_combine(tarn_memory_status s0, tarn_memory_status s1) {
    if (tarn_memory_status_is_fail(s0)) {
        return s0;
    }
    // Reached only when s0 did not fail, so with two failures the code of s0 is reported:
    // FAILED_COMPUTE with FAILED_PREPARE gives FAILED_COMPUTE.
    if (tarn_memory_status_is_fail(s1)) {
        return s1;
    }
    // One member with work is enough: SUCCESS with NO_UPDATE gives SUCCESS, so the idle member
    // does not hide the other's update.
    if (s0 == TARN_MEMORY_STATUS_SUCCESS || s1 == TARN_MEMORY_STATUS_SUCCESS) {
        return TARN_MEMORY_STATUS_SUCCESS;
    }
    return TARN_MEMORY_STATUS_NO_UPDATE;
}

nabla_backend_buffer_t tarn_alloc_memory_buffers(tarn_memory_buffers & bufs, struct nabla_context * ctx,
                                                 nabla_backend_buffer_type_t buft, const char * name) {
    // Ownership is taken before the allocation that can throw, so unwinding frees ctx and the list
    // has not been touched yet.
    tarn_nabla_context_ptr owned(ctx);
    nabla_backend_buffer_holder buf;
    tarn_alloc_ctx_buffer(buf, ctx, buft, bufs.no_alloc, name);
    nabla_backend_buffer_clear(buf.get(), 0);
    // The raw handle is read before the move below, which leaves buf empty; the list entry stays
    // the owner and the caller only borrows it.
    nabla_backend_buffer_t raw = buf.get();
    bufs.entries.push_back({std::move(owned), std::move(buf)});
    return raw;
}

std::map<nabla_backend_buffer_type_t, size_t> tarn_memory_buffers_breakdown(const tarn_memory_buffers & bufs) {
    std::map<nabla_backend_buffer_type_t, size_t> out;
    for (const auto & e : bufs.entries) {
        nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(e.buf.get());
        // Placeholder buffers hold no memory, so their size is computed from the tensors of the
        // context instead of read from the buffer.
        if (bufs.no_alloc) {
            NABLA_ASSERT(nabla_backend_buffer_get_base(e.buf.get()) == nullptr);
            // Added rather than assigned, because several entries may use the same buffer type.
            out[buft] += nabla_backend_alloc_ctx_tensors_from_buft_size(e.ctx.get(), buft);
        } else {
            out[buft] += nabla_backend_buffer_get_size(e.buf.get());
        }
    }
    return out;
}

std::map<nabla_backend_buffer_type_t, size_t> tarn_memory_breakdown_sum(
    std::map<nabla_backend_buffer_type_t, size_t> a, const std::map<nabla_backend_buffer_type_t, size_t> & b) {
    for (const auto & [buft, bytes] : b) {
        // A type missing from a starts at zero: {X: 100} plus {X: 20, Y: 5} gives {X: 120, Y: 5}.
        a[buft] += bytes;
    }
    return a;
}

// ---- public wrappers: a null handle gives the neutral answer ----

bool tarn_memory_can_shift(tarn_memory_t mem) { return mem != nullptr && mem->get_can_shift(); }

void tarn_memory_clear(tarn_memory_t mem, bool data) {
    if (mem != nullptr) {
        mem->clear(data);
    }
}

bool tarn_memory_seq_rm(tarn_memory_t mem, tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) {
    // Without a memory there is nothing to remove, so the removal counts as done and the answer is
    // true.
    return mem == nullptr || mem->seq_rm(seq_id, p0, p1);
}

void tarn_memory_seq_cp(tarn_memory_t mem, tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) {
    if (mem != nullptr) {
        mem->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    }
}

void tarn_memory_seq_add(tarn_memory_t mem, tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos delta) {
    if (mem != nullptr) {
        mem->seq_add(seq_id, p0, p1, delta);
    }
}

tarn_pos tarn_memory_seq_pos_min(tarn_memory_t mem, tarn_seq_id seq_id) {
    // The same -1 a module gives for a sequence it holds no position of, so callers cannot tell
    // the two cases apart.
    return mem != nullptr ? mem->seq_pos_min(seq_id) : -1;
}

tarn_pos tarn_memory_seq_pos_max(tarn_memory_t mem, tarn_seq_id seq_id) {
    return mem != nullptr ? mem->seq_pos_max(seq_id) : -1;
}
