// Compression plans of the DSV4 cache: per micro-batch and compressed kind, the row movements the
// graph performs between the compressor state, the micro-batch's new rows and the compressed
// cache. Plans are plain index lists built on the host; they never touch tensor data.
#pragma once

#include "tarn-batch.h"

#include <cstdint>
#include <string>
#include <vector>

struct dsv4_comp_plan {
    std::vector<int32_t> state_pos;                 // position mod ratio per token with a position >= 0
    std::vector<int32_t> state_persist_src_idxs;    // token rows kept in the state
    std::vector<int32_t> state_persist_dst_idxs;    // live rows receiving them, ascending
    std::vector<int32_t> state_restore_src_idxs;    // rows of the whole state tensor
    std::vector<int32_t> state_restore_dst_idxs;    // live rows receiving them
    std::vector<int32_t> state_snapshot_src_idxs;   // rows of the snapshot source space
    std::vector<int32_t> state_snapshot_dst_idxs;   // snapshot-plane rows receiving them
    std::vector<int32_t> state_read_idxs;           // read-space rows, ratio per window
    std::vector<int64_t> state_write_idxs;          // compressed-cache rows of the new entries
    std::vector<int32_t> state_write_pos;           // first position of each written block
    std::vector<int32_t> n_visible;                 // per token: compressed entries it may see
    uint64_t n_stream = 0;
    int64_t n_kv = 0;
};

// Number of mask streams of a micro-batch over S state streams.
uint32_t dsv4_plan_n_stream(const tarn_ubatch & ubatch, uint32_t n_state_stream);

// Row offset of a sequence's stream; throws when the id is outside [0, S) with S >= 2.
int64_t dsv4_stream_offset(uint32_t n_state_stream, tarn_seq_id seq_id, int64_t stride);

// One plan; rollback holds the pending rollback per sequence id as this micro-batch sees it.
dsv4_comp_plan dsv4_build_comp_plan(const tarn_ubatch & ubatch, uint32_t ratio, bool overlap, bool pad_each,
                                    uint32_t n_state_rows, uint32_t n_cells, uint32_t n_state_stream, uint32_t n_rs_seq,
                                    const std::vector<uint32_t> & rollback);

// The plans of all micro-batches of a batch; only the first micro-batch of a sequence undoes its
// pending rollback. rs_pending itself is not changed.
std::vector<dsv4_comp_plan> dsv4_build_comp_plans(const std::vector<tarn_ubatch> & ubatches, uint32_t ratio,
                                                  bool overlap, bool pad_each, uint32_t n_state_rows, uint32_t n_cells,
                                                  uint32_t n_state_stream, uint32_t n_rs_seq,
                                                  const std::vector<uint32_t> & rs_pending);

// A zero-filled plan with the worst-case list sizes of the micro-batch, for graph reservation.
dsv4_comp_plan dsv4_reserve_plan(const tarn_ubatch & ubatch, uint32_t ratio, bool overlap, uint32_t n_state_rows,
                                 int64_t n_kv, uint32_t n_state_stream, uint32_t n_rs_seq);

// True when TARN_DSV4_COMPRESS_DEBUG holds a number above 0 (read once per process).
bool dsv4_compress_debug();

// "[a, b, c]" for the debug lines.
template <typename T> std::string dsv4_list_str(const std::vector<T> & v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) {
        s += (i > 0 ? ", " : "") + std::to_string(v[i]);
    }
    return s + "]";
}
