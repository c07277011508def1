/*
 * Lets a test drive code written against tarn_memory_i without a real cache behind it. A test
 * seeds position ranges with hold, runs the code, then reads calls to see which operations arrived
 * and in what order. init_batch cuts the batch into micro-batches and hands them to a
 * fake_memory_context, which the caller walks with get_ubatch and next. The sequence operations
 * are recorded but do not edit the ranges: hold and clear alone change what seq_pos_min and
 * seq_pos_max report.
 */
#pragma once
// A memory module for tests of the context, the batch checks and the memory wrappers: it holds a
// position range per sequence, records the calls made on it, and cuts batches in order without
// placing them. Header-only: only programs linked with the model library use it.
#include "memory/tarn-batch.h"
#include "memory/tarn-memory.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// The micro-batches of one batch, walked in order; or a status without micro-batches.
class fake_memory_context : public tarn_memory_context_i {
public:
    // Leaves the micro-batch list empty, so next returns false at once and get_ubatch has nothing
    // to refer to.
    explicit fake_memory_context(tarn_memory_status status) : status_(status) {}
    explicit fake_memory_context(std::vector<tarn_ubatch> ubatches) :
        status_(TARN_MEMORY_STATUS_SUCCESS), ubatches_(std::move(ubatches)) {}

    // The walk starts on the first micro-batch, so next is called after using one: with three it
    // returns true, true, false. After false the index is past the end and get_ubatch must not be
    // called.
    bool next() override { return ++cur_ < ubatches_.size(); }
    bool apply() override { return true; }
    const tarn_ubatch & get_ubatch() const override { return ubatches_[cur_]; }
    tarn_memory_status get_status() const override { return status_; }

private:
    tarn_memory_status status_;
    std::vector<tarn_ubatch> ubatches_;
    size_t cur_ = 0;
};

class fake_memory : public tarn_memory_i {
public:
    // Sequence s holds positions [lo, hi].
    void hold(tarn_seq_id s, tarn_pos lo, tarn_pos hi) { ranges_[s] = {lo, hi}; }

    // Entries are exact texts without spaces, such as "seq_rm(0,4,-1)", so changing a format below
    // breaks tests that compare them.
    const std::vector<std::string> & calls() const { return calls_; }

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override {
        (void) embd_all;
        calls_.push_back("init_batch");
        // Comes before the first split, so that the used count compared below belongs to this cut.
        balloc.split_reset();
        std::vector<tarn_ubatch> ubatches;
        // A micro-batch without tokens marks the end and is not stored.
        for (tarn_ubatch u = balloc.split_in_order(n_ubatch); u.n_tokens > 0; u = balloc.split_in_order(n_ubatch)) {
            ubatches.push_back(u);
        }
        // Tokens left over count as a failure too, so a caller does not get a partial batch
        // reported as success.
        if (ubatches.empty() || balloc.get_n_used() < balloc.get_n_tokens()) {
            return std::make_unique<fake_memory_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
        }
        return std::make_unique<fake_memory_context>(std::move(ubatches));
    }
    tarn_memory_context_ptr init_full() override {
        calls_.push_back("init_full");
        return std::make_unique<fake_memory_context>(TARN_MEMORY_STATUS_SUCCESS);
    }
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override {
        (void) lctx;
        (void) optimize;
        calls_.push_back("init_update");
        return std::make_unique<fake_memory_context>(TARN_MEMORY_STATUS_NO_UPDATE);
    }

    bool get_can_shift() const override { return can_shift; }

    void clear(bool data) override {
        calls_.push_back(data ? "clear(data)" : "clear");
        // Ranges go whatever data says; the flag shows only in the recorded text.
        ranges_.clear();
    }
    bool seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) override {
        calls_.push_back("seq_rm(" + std::to_string(seq_id) + "," + std::to_string(p0) + "," + std::to_string(p1) +
                         ")");
        // The result is the one the test set, and the held range stays as it was even on true.
        return seq_rm_result;
    }
    void seq_cp(tarn_seq_id src, tarn_seq_id dst, tarn_pos p0, tarn_pos p1) override {
        calls_.push_back("seq_cp(" + std::to_string(src) + "," + std::to_string(dst) + "," + std::to_string(p0) + "," +
                         std::to_string(p1) + ")");
    }
    void seq_keep(tarn_seq_id seq_id) override { calls_.push_back("seq_keep(" + std::to_string(seq_id) + ")"); }
    void seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos shift) override {
        calls_.push_back("seq_add(" + std::to_string(seq_id) + "," + std::to_string(p0) + "," + std::to_string(p1) +
                         "," + std::to_string(shift) + ")");
    }
    void seq_div(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, int d) override {
        calls_.push_back("seq_div(" + std::to_string(seq_id) + "," + std::to_string(p0) + "," + std::to_string(p1) +
                         "," + std::to_string(d) + ")");
    }

    tarn_pos seq_pos_min(tarn_seq_id seq_id) const override {
        auto it = ranges_.find(seq_id);
        // A sequence without a range gives -1 here and in seq_pos_max.
        return it == ranges_.end() ? -1 : it->second.first;
    }
    tarn_pos seq_pos_max(tarn_seq_id seq_id) const override {
        auto it = ranges_.find(seq_id);
        return it == ranges_.end() ? -1 : it->second.second;
    }

    std::map<nabla_backend_buffer_type_t, size_t> memory_breakdown() const override { return {}; }

    void state_write(tarn_io_write_i & io, tarn_seq_id seq_id, uint32_t flags) const override {
        (void) io;
        (void) seq_id;
        (void) flags;
    }
    void state_read(tarn_io_read_i & io, tarn_seq_id seq_id, uint32_t flags) override {
        (void) io;
        (void) seq_id;
        (void) flags;
    }

    // Public switches: a test sets them to make the memory refuse shifts or removals.
    bool can_shift = true;
    bool seq_rm_result = true;

private:
    std::map<tarn_seq_id, std::pair<tarn_pos, tarn_pos>> ranges_;
    std::vector<std::string> calls_;
};

}   // namespace tarn_test
