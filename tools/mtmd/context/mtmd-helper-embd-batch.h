// The embedding batch of the decode helper: one media chunk's rows with the positions of each
// token, handed to the text model range by range.
#pragma once

#include "mtmd.h"

#include <cstdint>
#include <vector>

struct mtmd_helper_embd_batch {
    // embd is borrowed: n_tokens rows of n_mmproj_embd floats that must outlive the batch.
    mtmd_helper_embd_batch(const float * embd, int32_t n_tokens, int32_t n_pos_per_embd, int32_t n_mmproj_embd);
    ~mtmd_helper_embd_batch();
    mtmd_helper_embd_batch(const mtmd_helper_embd_batch &) = delete;
    mtmd_helper_embd_batch & operator=(const mtmd_helper_embd_batch &) = delete;

    int32_t n_pos_per_embd;
    int32_t n_mmproj_embd;
    int32_t n_tokens;
    const float * embd;
    std::vector<tarn_pos> pos;   // component k of token i at k * n_tokens + i
    std::vector<tarn_pos> pos_view;
    std::vector<uint8_t> output;   // a set flag asks the text model for that token's output
    tarn_seq_id seq_id = 0;
    tarn_batch_ext * batch = nullptr;
};

// All four components of token i become first + i (M-RoPE batches only).
void mtmd_helper_embd_batch_set_text_pos(mtmd_helper_embd_batch & b, tarn_pos first, tarn_seq_id seq_id);
// The text-model batch filled with tokens offset .. offset + n - 1; the entries point at the rows.
tarn_batch_ext * mtmd_helper_embd_batch_get_view(mtmd_helper_embd_batch & b, tarn_context * lctx, int32_t offset,
                                                 int32_t n);
// Decodes n rows of width floats on seq_id at positions first, first + 1, ...: all four position
// components equal on a text model with multi-section rotary positions (rope types 8 and 40), one
// otherwise; with outputs every row is flagged for output. The decode status (0 success).
int32_t mtmd_helper_decode_embd_rows(tarn_context * lctx, const float * rows, int32_t n, int32_t width, tarn_pos first,
                                     tarn_seq_id seq_id, bool outputs);
// The callback's view of the same range.
void mtmd_helper_embd_batch_copy_range(mtmd_helper_embd_batch & b, mtmd_helper_embd_view & view, int32_t offset,
                                       int32_t n);
