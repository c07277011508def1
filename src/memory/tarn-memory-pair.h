// Two memory modules behind one memory interface, what every paired module is made of (the
// sliding-window cache pair, the sparse-attention caches with their indexer cache, the hybrids of
// an attention part and a recurrent part): the sequence operations reach both members, the state
// stream is the first member's part followed by the second's, and a restore that fails anywhere
// leaves neither member holding what it had placed. The few rules in which the pairs differ are
// chosen by each module at construction. The definitions, and one instantiation per pair of
// member types, are in tarn-memory-pair.cpp; each module's header declares its own `extern`.
// Their memory contexts share `tarn_memory_pair_context`.
#pragma once

#include "tarn-memory.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// Which member answers seq_pos_min and seq_pos_max.
enum class tarn_pair_positions {
    first,    // the first member alone: a main cache beside its indexer cache
    second,   // the second member alone: a window cache, whose cells a continuation must follow
    common,   // the range both members hold: an attention part beside a recurrent part
};

// How seq_rm reaches the members.
enum class tarn_pair_removal {
    both,           // both members remove, and the answer is true only when both did
    second_first,   // the second member first: when it refuses (a recurrent part may), the first is left as it was
};

struct tarn_memory_pair_rules {
    tarn_pair_positions positions;
    tarn_pair_removal removal;
};

// Every call reaches the first member, then the second; seq_rm and the positions follow `rules`.
template <typename First, typename Second> struct tarn_memory_pair : tarn_memory_i {
    void clear(bool data) override;

    bool seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) override;
    void seq_cp(tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1) override;
    void seq_keep(tarn_seq_id seq_id) override;
    void seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) override;
    void seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) override;
    tarn_pos seq_pos_min(tarn_seq_id seq_id) const override;
    tarn_pos seq_pos_max(tarn_seq_id seq_id) const override;

    std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const override;

    // The first member's part of the stream, then the second's.
    void state_write(tarn_io_write_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) const override;
    // Reads both parts; when either member fails (a member rolls itself back before it throws),
    // both members are rolled back before the failure goes on, so the two never disagree on what
    // is held: neither keeps the sequence (nothing at all for -1), every other sequence is as it was.
    void state_read(tarn_io_read_i & io, tarn_seq_id seq_id = -1, uint32_t flags = 0) override;
    // Takes seq_id out of both members and zeroes the rows only it held (-1: clears both): the
    // undoing of a restore that failed here or in a later member of a larger memory.
    virtual void state_rollback_seq(tarn_seq_id seq_id);

protected:
    explicit tarn_memory_pair(const tarn_memory_pair_rules & rules) : rules(rules) {}
    tarn_memory_pair(const tarn_memory_pair_rules & rules, std::unique_ptr<First> first,
                     std::unique_ptr<Second> second) :
        rules(rules),
        first(std::move(first)), second(std::move(second)) {}

    const tarn_memory_pair_rules rules;
    // Declared in this order so that the second member is destroyed first.
    std::unique_ptr<First> first;
    std::unique_ptr<Second> second;
};

// The memory context of a pair: the two members' own contexts over the same micro-batches, moved
// and applied together, with the members' combined status. Each pair's context names its members.
struct tarn_memory_pair_context : tarn_memory_context_i {
    // Both members move on; false after the last micro-batch.
    bool next() override;
    // Both members apply, the second even when the first fails.
    bool apply() override;
    const tarn_ubatch & get_ubatch() const override;
    tarn_memory_status get_status() const override { return status; }

protected:
    // Failure.
    explicit tarn_memory_pair_context(tarn_memory_status status) : status(status) {}
    // Full or update: the members' own contexts.
    tarn_memory_pair_context(tarn_memory_context_ptr first, tarn_memory_context_ptr second);
    // Batch: the derived constructor makes the members' contexts over `ubatches` and hands them to
    // set_members.
    explicit tarn_memory_pair_context(std::vector<tarn_ubatch> ubatches) :
        ubatches(std::move(ubatches)), status(TARN_MEMORY_STATUS_SUCCESS) {}
    void set_members(tarn_memory_context_ptr first, tarn_memory_context_ptr second);

    template <typename T> const T * first_as() const { return static_cast<const T *>(ctx_first.get()); }
    template <typename T> const T * second_as() const { return static_cast<const T *>(ctx_second.get()); }

    size_t i_next = 0;
    std::vector<tarn_ubatch> ubatches;
    // Declared in this order so that the second member's context is destroyed first.
    tarn_memory_context_ptr ctx_first;
    tarn_memory_context_ptr ctx_second;
    tarn_memory_status status;
};
