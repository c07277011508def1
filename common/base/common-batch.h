// Token batches, context pairs and prompt checkpoints: the small types through which the server,
// the speculative decoders and the initialisation talk to inference contexts.
#pragma once

#include "tarn.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// One input entry: a token, or an embedding (token -1), with its positions, sequences and flags.
struct common_batch_entry {
    tarn_token token = -1;
    tarn_pos pos[4] = {0, 0, 0, 0};
    tarn_seq_id seq_id = 0;
    bool logits = false;
    tarn_embd_view embd = {nullptr, 0, 0};    // absent when data is null
    tarn_embd_view state = {nullptr, 0, 0};   // absent when data is null
    std::vector<tarn_seq_id> seq_extra;
    int32_t type = 0;
    int32_t decision_group = 0;
    int32_t embd_row = -1;
    int32_t state_row = -1;
};

// A growable list of entries handed to a context slice by slice through the context's batch.
struct common_batch {
    std::vector<common_batch_entry> entries;
    struct tarn_batch_ext * batch = nullptr;   // null for a batch built without a context
    int32_t n_pos_per_embd = 1;

    common_batch() = default;
    explicit common_batch(struct tarn_context * ctx);
    ~common_batch();
    common_batch(const common_batch &) = delete;
    common_batch & operator=(const common_batch &) = delete;

    size_t size() const { return entries.size(); }

    int32_t add_token(tarn_token token, tarn_pos pos, tarn_seq_id seq_id, bool logits);
    int32_t add_embd(tarn_embd_view embd, const tarn_pos * pos, tarn_seq_id seq_id, bool logits);
    int32_t add_embd_at(int32_t row, const tarn_pos * pos, tarn_seq_id seq_id, bool logits);
    void clear();

    bool attach_a(int32_t idx, tarn_embd_view view);
    bool attach_b(int32_t idx, tarn_embd_view view);
    bool set_target(int32_t idx, int32_t row);
    void fill_missing_state(const struct tarn_model * model, std::vector<float> & buffer);

    // Whether every entry would be accepted by the context: tokens inside the vocabulary and
    // sequence ids below the sequence limit. `get_sub_batch` ends the process on such entries, so
    // callers that take entries from requests check here first; `error` says which entry failed.
    bool check(const struct tarn_context * ctx, std::string * error = nullptr) const;

    // The context batch filled with entries [off, off + n); owned by this batch.
    struct tarn_batch_ext * get_sub_batch(int32_t off, int32_t n);
};

// The tokens on sequence 0 after what the context's memory holds; only the last is an output.
std::unique_ptr<common_batch> common_batch_from_tokens(struct tarn_context * ctx,
                                                       const std::vector<tarn_token> & tokens);

// Removes positions [p0, p1) of a sequence; ends the process when the memory refuses.
void common_context_seq_rm(struct tarn_context * ctx, tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1);

// The target context and the optional draft context of a slot; sequence edits go to both.
struct common_context_pair {
    struct tarn_context * ctx_tgt = nullptr;
    struct tarn_context * ctx_dft = nullptr;

    common_context_pair(struct tarn_context * tgt, struct tarn_context * dft) : ctx_tgt(tgt), ctx_dft(dft) {}

    void seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) const;
    void seq_cp(tarn_seq_id src, tarn_seq_id dst, tarn_pos p0, tarn_pos p1) const;
    void seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos delta) const;
};

// Memory for serialised sequence states, which are written whole right after allocation:
// elements are left uninitialised, and blocks of 2 MiB and more are aligned to 2 MiB and advised
// for huge pages, so a fresh multi-MiB state costs a few page faults instead of thousands.
// common_state_alloc throws std::bad_alloc.
void * common_state_alloc(size_t n);
void common_state_free(void * p, size_t n);

template <typename T> struct common_state_allocator {
    using value_type = T;
    common_state_allocator() = default;
    template <typename U> common_state_allocator(const common_state_allocator<U> &) {}
    T * allocate(size_t n) { return static_cast<T *>(common_state_alloc(n * sizeof(T))); }
    void deallocate(T * p, size_t n) { common_state_free(p, n * sizeof(T)); }
    template <typename U> void construct(U * p) { ::new (static_cast<void *>(p)) U; }
    template <typename U, typename... A> void construct(U * p, A &&... a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
    template <typename U> bool operator==(const common_state_allocator<U> &) const { return true; }
    template <typename U> bool operator!=(const common_state_allocator<U> &) const { return false; }
};

using common_state_bytes = std::vector<uint8_t, common_state_allocator<uint8_t>>;

// A saved partial state of one sequence in the target and draft contexts.
struct common_prompt_checkpoint {
    int64_t n_tokens = 0;
    int32_t task_id = -1;
    int32_t pos_min = 0;
    int32_t pos_max = 0;
    common_state_bytes data_tgt;
    common_state_bytes data_dft;
    std::vector<uint8_t> data_spec;

    void set_range(int64_t n_tokens, int32_t pos_min, int32_t pos_max);
    void save_tgt(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags);
    void save_dft(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags);
    bool load_tgt(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags) const;
    bool load_dft(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags) const;
    size_t size() const;
    bool empty_tgt() const { return data_tgt.empty(); }
    void clear();
    void drop_dft();
};

using common_prompt_checkpoint_ptr = std::shared_ptr<common_prompt_checkpoint>;
