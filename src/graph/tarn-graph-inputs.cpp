// Filling and reuse checks of the graph inputs over plain micro-batch data and over a KV cache.
#include "tarn-graph-inputs.h"

#include "nabla-backend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace {

// A tensor that no layer reads is never given a buffer by the graph allocator, so a non-null
// pointer alone does not mean there is memory to write to.
bool is_allocated(const struct nabla_tensor * t) { return t != nullptr && t->buffer != nullptr; }

// The size is in bytes and the write starts at offset 0. It goes through the backend call, so
// unlike the inputs that fill `data` directly, callers need no host buffer.
void write_all(struct nabla_tensor * t, const void * data, size_t size) { nabla_backend_tensor_set(t, data, 0, size); }

// The cast is unchecked: the context handed in must really be a KV cache context. A null pointer
// stays null.
const tarn_kv_cache_context * as_kv(const tarn_memory_context_i * mctx) {
    return static_cast<const tarn_kv_cache_context *>(mctx);
}

uint32_t first_stream(const tarn_kv_cache_context * mctx) { return mctx != nullptr ? mctx->get_stream0() : 0; }

// Whether the window lets a query at p1 see a key at p0.
bool window_admits(uint32_t swa_type, uint32_t n_swa, tarn_pos p0, tarn_pos p1) {
    // The distance is signed and taken in 64 bits, so a key later than the query gives a negative
    // d instead of wrapping around.
    const int64_t d = (int64_t) p1 - (int64_t) p0;
    switch (swa_type) {
        // With n_swa 4 and a query at 10, the earliest key let through is 7. Later keys have
        // negative d and pass too, so hiding the future is left to the caller's causal test.
        case TARN_SWA_TYPE_STANDARD: return d < (int64_t) n_swa;
        // Keys are admitted from the start of the query's own chunk. With n_swa 4 and p1 10, 10 /
        // 4 is 2, so keys from position 8 on pass. The division needs a non-zero n_swa.
        case TARN_SWA_TYPE_CHUNKED: return (int64_t) p0 >= (int64_t) n_swa * (int64_t) ((uint32_t) p1 / n_swa);
        case TARN_SWA_TYPE_SYMMETRIC: {
            // Integer division rounds down, so n_swa 4 and n_swa 5 both give a half of 2 and admit
            // the five positions from p1 - 2 to p1 + 2.
            const int64_t half = n_swa / 2;
            return -half <= d && d <= half;
        }
        default: return true;
    }
}

// The tokens of the micro-batch attending to each other, rows of raw->ne[0] columns.
void fill_no_cache_mask(struct nabla_tensor * raw, const tarn_ubatch * ubatch, uint32_t n_swa, uint32_t swa_type,
                        bool causal, const int32_t * groups, bool use_alibi, int32_t debug) {
    const int64_t n_kv = raw->ne[0];
    const int64_t n = ubatch->n_tokens;
    const int64_t count = nabla_nelements(raw);
    // Everything starts blocked and the loops only open cells. The row width n_kv can exceed n,
    // and the padding columns past n are never visited, so they stay at minus infinity.
    std::vector<float> data((size_t) count, -INFINITY);
    for (int64_t i = 0; i < n; i++) {
        // Only the first sequence id of a token takes part in the comparison, both here and for
        // the key below.
        const tarn_seq_id s1 = ubatch->seq_id[i][0];
        const tarn_pos p1 = ubatch->pos[i];
        const int32_t g1 = groups != nullptr ? groups[i] : 0;
        for (int64_t j = 0; j < n; j++) {
            const tarn_seq_id s0 = ubatch->seq_id[j][0];
            const tarn_pos p0 = ubatch->pos[j];
            const int32_t g0 = groups != nullptr ? groups[j] : 0;
            // Group 0 acts as a wildcard: a pair is blocked by group only if both are non-zero and
            // differ, so 1 and 2 are kept apart while 0 and 2 see each other. The causal test is
            // strict, so tokens at equal positions see each other.
            if (s0 != s1 || (g0 != 0 && g1 != 0 && g0 != g1) || (causal && p1 < p0) ||
                !window_admits(swa_type, n_swa, p0, p1)) {
                continue;
            }
            // With ALiBi an open cell carries the negated distance instead of zero: positions 7
            // and 4 give -3, so farther keys are penalised more. The stride is n_kv, not n,
            // because of the padding.
            data[i * n_kv + j] = use_alibi ? -std::fabs((float) (p1 - p0)) : 0.0f;
        }
    }
    std::vector<nabla_fp16_t> half;
    // The half-precision copy is also made for an F32 tensor when debugging, because the mask
    // printer below reads the half values.
    if (raw->type == NABLA_TYPE_F16 || debug != 0) {
        half.resize(data.size());
        nabla_fp32_to_fp16_row(data.data(), half.data(), count);
    }
    if (raw->type == NABLA_TYPE_F16) {
        write_all(raw, half.data(), half.size() * sizeof(nabla_fp16_t));
    } else {
        write_all(raw, data.data(), data.size() * sizeof(float));
    }
    if (debug != 0) {
        tarn_print_mask(half.data(), n, n_kv, n_swa, swa_type);
    }
}

}   // namespace

// ---- shared rules ----

bool tarn_kq_mask_can_reuse_dense(const kq_mask_input & mask, const tarn_kv_cache_context * mctx,
                                  const tarn_ubatch & ubatch, const tarn_cparams & cparams) {
    const struct nabla_tensor * raw = mask.raw;
    if (raw == nullptr) {
        return false;
    }
    // A unified cache puts all tokens in one stream; otherwise each distinct sequence has its own.
    // The zero test that follows protects the division by n_stream.
    const uint32_t n_stream = cparams.kv_unified ? 1 : ubatch.n_seqs_unq;
    if (n_stream == 0) {
        return false;
    }
    // The tokens are split evenly over the streams: 12 tokens in 3 streams need ne[1] of 4 and
    // ne[3] of 3. The key width must equal the context's current n_kv, so a change in that width
    // forces a rebuild.
    return raw->ne[0] == (int64_t) mctx->get_n_kv() && raw->ne[1] == (int64_t) (ubatch.n_tokens / n_stream) &&
           raw->ne[2] == 1 && raw->ne[3] == (int64_t) n_stream;
}

bool tarn_kq_mask_can_reuse(const kq_mask_input & mask, const tarn_kv_cache_context * mctx, const tarn_ubatch & ubatch,
                            const tarn_cparams & cparams) {
    const uint32_t g = tarn_kv_cache::n_row_groups(ubatch);
    const uint32_t r = mctx->get_n_kv_rows();
    // The row form is wanted only when it is enabled and both counts are non-zero. This also
    // guarantees that g can be divided by further down.
    const bool want_rows = cparams.kv_rows && r != 0 && g != 0;
    // The form is fixed when the graph is built, so a mask of one form can't serve a batch that
    // wants the other, whatever its shape.
    if (want_rows != (mask.rows != nullptr)) {
        return false;
    }
    if (!want_rows) {
        return tarn_kq_mask_can_reuse_dense(mask, mctx, ubatch, cparams);
    }
    const struct nabla_tensor * raw = mask.raw;
    // In the row form ne[0] is the row count, so a changed n_kv would not show in the tensor
    // shapes. That is why the recorded mask.n_kv is compared separately.
    return raw != nullptr && raw->ne[0] == (int64_t) r && raw->ne[1] == (int64_t) (ubatch.n_tokens / g) &&
           raw->ne[3] == (int64_t) g && mask.rows->ne[0] == (int64_t) r && mask.rows->ne[1] == (int64_t) g &&
           mask.n_kv == mctx->get_n_kv();
}

int32_t tarn_encoder_pos_bucket(tarn_pos pos_i, tarn_pos pos_j, uint32_t n_rel_attn_bkts) {
    return tarn_relative_position_bucket(pos_j, pos_i, n_rel_attn_bkts, true);
}

float tarn_attn_temp(tarn_pos p, uint32_t floor_scale, float scale, float offset, bool pow_form) {
    // The power form equals (1 + (p + offset) / floor_scale) ^ scale. With p 30, offset 0,
    // floor_scale 10 and scale 0.5 it gives 4 ^ 0.5, or 2. log1p keeps precision when the quotient
    // is small.
    if (pow_form) {
        return (float) std::exp(std::log1p(((double) p + (double) offset) / (double) floor_scale) * (double) scale);
    }
    // The floor turns the logarithmic form into steps. With offset 0 and floor_scale 10, positions
    // 0 to 9 give x 0 and a temperature of exactly 1, while position 25 gives x 2 and ln(3) *
    // scale + 1. floor_scale must not be zero.
    const float x = floorf(((float) p + offset) / (float) floor_scale);
    return (float) (std::log((double) x + 1.0) * (double) scale + 1.0);
}

// ---- embeddings ----

void llm_graph_input_embd::set_input(const tarn_ubatch * ubatch) {
    const int64_t n = ubatch->n_tokens;
    bool embd_from_table = false;
    if (ubatch->token != nullptr) {
        // With a host table, the token ids are resolved here and the resulting rows go into embd;
        // the tokens tensor is not written at all.
        if (tok_embd != nullptr) {
            NABLA_ASSERT(!ubatch->is_mixed());
            // The buffer is a member, so its storage can be used again by later micro-batches.
            staging.resize((size_t) (n * n_embd));
            gather_rows_host(tok_embd, ubatch->token, n, staging.data());
            write_all(embd, staging.data(), staging.size() * sizeof(float));
            embd_from_table = true;
        } else {
            write_all(tokens, ubatch->token, (size_t) n * sizeof(int32_t));
        }
    }
    if (ubatch->embd_row != nullptr && embd_row != nullptr) {
        write_all(embd_row, ubatch->embd_row, (size_t) n * sizeof(int32_t));
    }
    // The flag stops the batch's own embeddings from overwriting rows just gathered from the
    // table. Mixed batches are left to the block below.
    if (ubatch->embd != nullptr && embd != nullptr && !ubatch->is_mixed() && !embd_from_table) {
        NABLA_ASSERT(n_embd == embd->ne[0]);
        write_all(embd, ubatch->embd, (size_t) (n * n_embd) * sizeof(float));
    }
    if (ubatch->is_mixed() && embd != nullptr) {
        NABLA_ASSERT(mixed_tokens && mixed_slots && mixed_embd && "mixed token/embd ubatch is not supported here");
        std::vector<int32_t> ids;
        std::vector<int64_t> slots;
        // The token entries are packed together and their original places kept beside them: types
        // {0, 1, 0} give slots {0, 2}.
        for (int64_t i = 0; i < n; i++) {
            if (ubatch->type[i] == 0) {
                ids.push_back(ubatch->token[i]);
                slots.push_back(i);
            }
        }
        // The tensor length was fixed when the graph was built, so the number of token entries
        // must match it exactly. can_reuse compares the same count.
        NABLA_ASSERT((int64_t) ids.size() == mixed_tokens->ne[0]);
        NABLA_ASSERT(n_embd == mixed_embd->ne[0]);
        write_all(mixed_tokens, ids.data(), ids.size() * sizeof(int32_t));
        write_all(mixed_slots, slots.data(), slots.size() * sizeof(int64_t));
        // The embedding rows are copied for the whole batch, token entries included, so
        // ubatch->embd must cover the full size of the tensor.
        write_all(mixed_embd, ubatch->embd, nabla_nbytes(mixed_embd));
    }
    if (scale_rows != nullptr) {
        std::vector<float> rows((size_t) n);
        for (int64_t i = 0; i < n; i++) {
            // Only token entries are scaled; entries that arrive as embeddings get a neutral 1.
            // Without a type array, the presence of tokens decides for the whole batch.
            const bool embedding_entry = ubatch->token == nullptr || (ubatch->type != nullptr && ubatch->type[i] != 0);
            rows[i] = embedding_entry ? 1.0f : scale;
        }
        write_all(scale_rows, rows.data(), rows.size() * sizeof(float));
    }
}

bool llm_graph_input_embd::can_reuse(const llm_graph_params & params) {
    const tarn_ubatch & ub = params.ubatch;
    const int64_t n = ub.n_tokens;
    bool res = true;
    // Each check passes when the batch lacks that kind of data, but data that is present needs a
    // tensor of matching length. The mixed and scale tensors are tested the other way round: only
    // if the graph has them.
    res &= ub.token == nullptr || (tokens != nullptr && tokens->ne[0] == n);
    res &= ub.embd == nullptr || (embd != nullptr && embd->ne[1] == n);
    res &= mixed_tokens == nullptr || mixed_tokens->ne[0] == (int64_t) n_token_entries(ub);
    res &= mixed_embd == nullptr || mixed_embd->ne[1] == n;
    res &= scale_rows == nullptr || scale_rows->ne[1] == n;
    res &= ub.embd_row == nullptr || (embd_row != nullptr && embd_row->ne[0] == n);
    return res;
}

void llm_graph_input_embd_h::set_input(const tarn_ubatch * ubatch) {
    const int64_t n = ubatch->n_tokens;
    NABLA_ASSERT(!ubatch->is_mixed() && "mixed token/embd ubatch is not supported here");
    if (ubatch->token != nullptr) {
        write_all(tokens, ubatch->token, (size_t) n * sizeof(int32_t));
    } else {
        NABLA_ASSERT(ubatch->embd);
        NABLA_ASSERT(n_embd == embd->ne[0]);
        write_all(embd, ubatch->embd, (size_t) (n * n_embd) * sizeof(float));
    }
    // With h_rows the graph is given one row number per token rather than the states themselves,
    // so h is not written and the function ends here.
    if (h_rows != nullptr) {
        const int64_t n_tokens = n;
        NABLA_ASSERT(ubatch->data && ubatch->data->embd_state_row.size() == (size_t) n_tokens);
        write_all(h_rows, ubatch->data->embd_state_row.data(), (size_t) n * sizeof(int32_t));
        return;
    }
    NABLA_ASSERT(ubatch->embd_state && "this graph requires a state embedding, see tarn_batch_ext_set_embd_state()");
    NABLA_ASSERT(n_embd_state == h->ne[0]);
    write_all(h, ubatch->embd_state, (size_t) (n * n_embd_state) * sizeof(float));
}

bool llm_graph_input_embd_h::can_reuse(const llm_graph_params & params) {
    const tarn_ubatch & ub = params.ubatch;
    const int64_t n = ub.n_tokens;
    bool res = true;
    res &= ub.token == nullptr || (tokens != nullptr && tokens->ne[0] == n);
    res &= ub.embd == nullptr || (embd != nullptr && embd->ne[1] == n);
    res &= ub.embd_state == nullptr || (h != nullptr && h->ne[1] == n);
    const bool has_rows = ub.data && !ub.data->embd_state_row.empty();
    // The check runs both ways because set_input picks its path by h_rows: a graph built with it
    // needs rows from the batch, and one built without it can't take them.
    res &= has_rows ? (h_rows != nullptr && h_rows->ne[0] == n) : h_rows == nullptr;
    return res;
}

void llm_graph_input_batch_idxs::set_input(const tarn_ubatch * ubatch) {
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(ubatch->data && ubatch->data->batch_idxs.size() == (size_t) n_tokens);
    // The indices are written straight through the data pointer, which is valid only for a buffer
    // in host memory.
    NABLA_ASSERT(nabla_backend_buffer_is_host(idxs->buffer));
    auto * data = (int64_t *) idxs->data;
    for (uint32_t i = 0; i < n_tokens; i++) {
        data[i] = ubatch->data->batch_idxs[i];
    }
}

bool llm_graph_input_batch_idxs::can_reuse(const llm_graph_params & params) {
    return idxs != nullptr && idxs->ne[0] == (int64_t) params.ubatch.n_tokens;
}

// ---- positions and temperature ----

void llm_graph_input_pos::set_input(const tarn_ubatch * ubatch) {
    if (ubatch->pos == nullptr || pos == nullptr) {
        return;
    }
    const int64_t n = ubatch->n_tokens;
    // A batch without tokens consists wholly of embeddings, so it counts here just like a mixed
    // one.
    const bool has_embd_entries = ubatch->is_mixed() || ubatch->token == nullptr;
    if (rope_section_order != 0 && has_embd_entries) {
        NABLA_ASSERT(n_pos_per_embd == 4);
        if (rope_section_order != 1) {
            NABLA_ABORT("unsupported rope section order");
        }
        // Positions are stored as four planes of n values, with plane k of token i at k * n + i.
        std::vector<tarn_pos> buf((size_t) (4 * n));
        for (int64_t i = 0; i < n; i++) {
            const bool embd_entry = ubatch->type == nullptr || ubatch->type[i] != 0;
            buf[n + i] = ubatch->pos[n + i];
            buf[2 * n + i] = ubatch->pos[2 * n + i];
            // For embedding entries planes 0 and 3 trade places, while token entries keep their
            // order. With n 3 and i 1, buf[1] takes pos[10] and buf[10] takes pos[1]. A separate
            // buffer is used because the batch itself is const.
            buf[i] = embd_entry ? ubatch->pos[3 * n + i] : ubatch->pos[i];
            buf[3 * n + i] = embd_entry ? ubatch->pos[i] : ubatch->pos[3 * n + i];
        }
        write_all(pos, buf.data(), buf.size() * sizeof(tarn_pos));
        return;
    }
    write_all(pos, ubatch->pos, (size_t) (n * n_pos_per_embd) * sizeof(tarn_pos));
}

bool llm_graph_input_pos::can_reuse(const llm_graph_params & params) {
    return pos != nullptr && pos->ne[0] == (int64_t) params.ubatch.n_tokens * n_pos_per_embd;
}

void llm_graph_input_attn_temp::set_input(const tarn_ubatch * ubatch) {
    if (ubatch->pos == nullptr || attn_scale == nullptr) {
        return;
    }
    NABLA_ASSERT(f_attn_temp_scale != 0.0f);
    // tarn_attn_temp divides by this value, so it must be non-zero before the loop starts.
    NABLA_ASSERT(n_attn_temp_floor_scale != 0);
    std::vector<float> data(ubatch->n_tokens);
    for (uint32_t i = 0; i < ubatch->n_tokens; i++) {
        data[i] = tarn_attn_temp(ubatch->pos[i], n_attn_temp_floor_scale, f_attn_temp_scale, f_attn_temp_offset,
                                 attn_temp_pow);
    }
    write_all(attn_scale, data.data(), data.size() * sizeof(float));
}

bool llm_graph_input_attn_temp::can_reuse(const llm_graph_params & params) {
    // the logarithmic form's values are not checked against the new positions: always rebuilt
    return attn_temp_pow && attn_scale != nullptr && attn_scale->ne[2] == (int64_t) params.ubatch.n_tokens;
}

void llm_graph_input_pos_bucket::set_input(const tarn_ubatch * ubatch) {
    if (pos_bucket == nullptr) {
        return;
    }
    NABLA_ASSERT(nabla_backend_buffer_is_host(pos_bucket->buffer));
    NABLA_ASSERT(!ubatch->equal_seqs());
    const int64_t n = ubatch->n_tokens;
    auto * data = (int32_t *) pos_bucket->data;
    for (int64_t i = 0; i < n; i++) {
        for (int64_t j = 0; j < n; j++) {
            // Row i holds the buckets of token i against every token j of the batch, so the work
            // grows with the square of n.
            data[i * n + j] = tarn_encoder_pos_bucket(ubatch->pos[i], ubatch->pos[j], hparams.n_rel_attn_bkts);
        }
    }
}

void llm_graph_input_pos_bucket_kv::set_input(const tarn_ubatch * ubatch) {
    if (pos_bucket != nullptr) {
        mctx->set_input_pos_bucket(pos_bucket, ubatch);
    }
}

bool llm_graph_input_pos_bucket_kv::can_reuse(const llm_graph_params & params) {
    mctx = as_kv(params.mctx);
    return false;
}

// ---- outputs, experts and pooling ----

void llm_graph_input_out_ids::set_input(const tarn_ubatch * ubatch) {
    NABLA_ASSERT(out_ids);
    NABLA_ASSERT(nabla_backend_buffer_is_host(out_ids->buffer));
    const uint32_t n_tokens = ubatch->n_tokens;
    auto * data = (int32_t *) out_ids->data;
    // When every token is an output the list is the identity and the output flags are not read, so
    // they may be null in this case.
    if (n_outputs == n_tokens) {
        for (uint32_t i = 0; i < n_tokens; i++) {
            data[i] = (int32_t) i;
        }
        return;
    }
    NABLA_ASSERT(ubatch->output);
    // The indices of flagged tokens are packed in batch order: flags {0, 1, 1, 0} give {1, 2}. The
    // number of set flags has to agree with n_outputs, the length of the tensor.
    uint32_t k = 0;
    for (uint32_t i = 0; i < n_tokens; i++) {
        if (ubatch->output[i]) {
            data[k++] = (int32_t) i;
        }
    }
}

bool llm_graph_input_out_ids::can_reuse(const llm_graph_params & params) { return n_outputs == params.n_outputs; }

void llm_graph_input_moe_ids::set_input(const tarn_ubatch * ubatch) {
    NABLA_ASSERT(nabla_backend_buffer_is_host(ids->buffer));
    // seeded by where the micro-batch starts: equal batches route equally
    std::mt19937 rng((uint32_t) (ubatch->pos != nullptr ? ubatch->pos[0] : 0));
    std::vector<int32_t> perm(n_expert);
    for (uint32_t e = 0; e < n_expert; e++) {
        perm[e] = (int32_t) e;
    }
    const int64_t k = ids->ne[0];
    auto * data = (int32_t *) ids->data;
    for (uint32_t t = 0; t < ubatch->n_tokens; t++) {
        for (int64_t j = 0; j < k; j++) {
            // This is a partial shuffle: slot j swaps with a random slot from j on, so the k ids
            // of a token are distinct. With 4 experts, j 0 draws from 0 to 3 and j 1 from 1 to 3.
            // It needs k no greater than n_expert, or the modulus reaches zero. perm is not reset
            // between tokens, which is harmless as it stays a permutation.
            const int64_t r = j + (int64_t) (rng() % (uint32_t) ((int64_t) n_expert - j));
            std::swap(perm[j], perm[r]);
            data[t * k + j] = perm[j];
        }
    }
}

bool llm_graph_input_moe_ids::can_reuse(const llm_graph_params & params) {
    return ids != nullptr && ids->ne[1] == (int64_t) params.ubatch.n_tokens;
}

void llm_graph_input_mean::set_input(const tarn_ubatch * ubatch) {
    if (!cparams.embeddings ||
        (cparams.pooling_type != TARN_GRAPH_POOLING_MEAN && cparams.pooling_type != TARN_GRAPH_POOLING_RANK)) {
        return;
    }
    NABLA_ASSERT(mean);
    NABLA_ASSERT(nabla_backend_buffer_is_host(mean->buffer));
    const int64_t n = ubatch->n_tokens;
    const uint32_t n_seq_tokens = ubatch->n_seq_tokens;
    const uint32_t n_seqs_unq = ubatch->n_seqs_unq;
    auto * data = (float *) mean->data;
    // Only cells of tokens that belong to a sequence are written later, so the rest must be zeroed
    // first or they would keep values from an earlier batch.
    std::fill(data, data + n * n_seqs_unq, 0.0f);

    std::vector<uint64_t> count(n_seqs_unq, 0);
    // Tokens come in runs of n_seq_tokens, and the ids of the first token stand for the whole run.
    // seq_idx maps a sequence id to its row in the tensor.
    for (int64_t i = 0; i < n; i += n_seq_tokens) {
        for (int32_t s = 0; s < ubatch->n_seq_id[i]; s++) {
            count[ubatch->seq_idx[ubatch->seq_id[i][s]]] += n_seq_tokens;
        }
    }
    std::vector<float> weight(n_seqs_unq, 0.0f);
    for (uint32_t s = 0; s < n_seqs_unq; s++) {
        // A row without tokens keeps weight 0 and avoids a division by zero. Two runs of 4 tokens
        // in one sequence give a count of 8 and a weight of 0.125.
        if (count[s] > 0) {
            weight[s] = 1.0f / (float) count[s];
        }
    }
    for (int64_t i = 0; i < n; i += n_seq_tokens) {
        for (int32_t s = 0; s < ubatch->n_seq_id[i]; s++) {
            const int32_t idx = ubatch->seq_idx[ubatch->seq_id[i][s]];
            for (uint32_t j = 0; j < n_seq_tokens; j++) {
                // Row idx carries equal weights that add up to 1 over the sequence's tokens, so
                // multiplying by the matrix yields their mean. A token in several sequences is
                // written to each of their rows.
                data[idx * n + i + j] = weight[idx];
            }
        }
    }
}

void llm_graph_input_cls::set_input(const tarn_ubatch * ubatch) {
    const int32_t pt = cparams.pooling_type;
    if (!cparams.embeddings ||
        (pt != TARN_GRAPH_POOLING_CLS && pt != TARN_GRAPH_POOLING_LAST && pt != TARN_GRAPH_POOLING_RANK)) {
        return;
    }
    NABLA_ASSERT(cls);
    NABLA_ASSERT(nabla_backend_buffer_is_host(cls->buffer));
    const uint32_t n_seqs_unq = ubatch->n_seqs_unq;
    auto * data = (int32_t *) cls->data;
    std::fill(data, data + n_seqs_unq, 0);

    // Rank pooling follows the attention: in a causal model only the last token has seen the whole
    // sequence, otherwise the first one is taken.
    const bool last = pt == TARN_GRAPH_POOLING_LAST || (pt == TARN_GRAPH_POOLING_RANK && cparams.causal_attn);
    std::vector<tarn_pos> rec_pos(n_seqs_unq, -1);
    std::vector<int32_t> rec_row(n_seqs_unq, -1);
    for (uint32_t i = 0; i < ubatch->n_tokens; i++) {
        const tarn_pos p = ubatch->pos[i];
        for (int32_t k = 0; k < ubatch->n_seq_id[i]; k++) {
            const int32_t s = ubatch->seq_idx[ubatch->seq_id[i][k]];
            // The first token met always seeds the record. On equal positions the later row wins
            // when looking for the last token and the earlier row when looking for the first.
            // Positions 5, 3, 7 select row 2 for last and row 1 for first.
            if (rec_row[s] < 0 || (last ? p >= rec_pos[s] : p < rec_pos[s])) {
                rec_pos[s] = p;
                rec_row[s] = (int32_t) i;
            }
        }
    }
    for (uint32_t s = 0; s < n_seqs_unq; s++) {
        // A sequence index that no token mentioned keeps the 0 filled in above, so the tensor
        // never receives the -1 marker.
        if (rec_row[s] >= 0) {
            data[s] = rec_row[s];
        }
    }
}

void llm_graph_input_cross_embd::set_input(const tarn_ubatch * ubatch) {
    (void) ubatch;
    if (cross_embd != nullptr && cross != nullptr && !cross->v_embd.empty()) {
        // The smaller of the two sizes is copied, so neither the tensor nor the encoder output is
        // overrun. If the encoder output is shorter, the tail of the tensor is left unwritten.
        const size_t size = std::min(nabla_nbytes(cross_embd), cross->v_embd.size() * sizeof(float));
        write_all(cross_embd, cross->v_embd.data(), size);
    }
}

// ---- attention ----

void llm_graph_input_attn_no_cache::set_input(const tarn_ubatch * ubatch) {
    NABLA_ASSERT(self_attn_mask.raw);
    // a model whose layers are all windowed (or all full) leaves the other mask unused, so the
    // graph allocator never gave it a buffer
    if (is_allocated(self_attn_mask.raw)) {
        NABLA_ASSERT(nabla_backend_buffer_is_host(self_attn_mask.raw->buffer));
        // With no window type, window_admits takes its default branch and lets every pair through,
        // so the window size of 0 has no effect.
        fill_no_cache_mask(self_attn_mask.raw, ubatch, 0, TARN_SWA_TYPE_NONE, cparams.causal_attn,
                           ubatch->decision_group, hparams.use_alibi, debug);
    }
    if (hparams.swa_type != TARN_SWA_TYPE_NONE && is_allocated(self_attn_mask_swa.raw)) {
        NABLA_ASSERT(self_attn_mask_swa.raw);
        NABLA_ASSERT(nabla_backend_buffer_is_host(self_attn_mask_swa.raw->buffer));
        // The windowed mask can be causal even when the context's attention is not, so its rule is
        // worked out apart from the full mask's.
        const bool causal = cparams.causal_attn || hparams.non_causal_type == 3;
        // Decision groups are passed for the full mask only; the windowed one gets null, which
        // makes every token group 0 and blocks nothing by group.
        fill_no_cache_mask(self_attn_mask_swa.raw, ubatch, hparams.n_swa, hparams.swa_type, causal, nullptr,
                           hparams.use_alibi, debug);
    }
}

void llm_graph_input_attn_kv::set_input(const tarn_ubatch * ubatch) {
    // Each tensor is tested separately, since a graph may leave any of them without a buffer.
    if (is_allocated(k_idxs)) {
        mctx->set_input_k_idxs(k_idxs, ubatch);
    }
    if (is_allocated(v_idxs)) {
        mctx->set_input_v_idxs(v_idxs, ubatch);
    }
    if (is_allocated(self_attn_mask.raw)) {
        mctx->set_input_kq_mask(self_attn_mask, ubatch, cparams.causal_attn);
    }
}

llm_graph_input_attn_kv::llm_graph_input_attn_kv(const tarn_hparams & hparams, const tarn_cparams & cparams,
                                                 const tarn_kv_cache_context * mctx) :
    hparams(hparams),
    cparams(cparams), mctx(mctx), stream0(first_stream(mctx)) {}

bool llm_graph_input_attn_kv::can_reuse(const llm_graph_params & params) {
    // The new context is stored before any check, because the checks below read it and a reused
    // graph's next set_input writes through it. It is replaced even if the answer turns out to be
    // false.
    mctx = as_kv(params.mctx);
    bool res = k_idxs != nullptr && k_idxs->ne[0] == (int64_t) params.ubatch.n_tokens;
    res &= first_stream(mctx) == stream0;
    res &= tarn_kq_mask_can_reuse(self_attn_mask, mctx, params.ubatch, params.cparams);
    return res;
}

void llm_graph_input_attn_k::set_input(const tarn_ubatch * ubatch) {
    mctx->set_input_k_idxs(k_idxs, ubatch);
    mctx->set_input_kq_mask(self_attn_mask, ubatch, cparams.causal_attn);
}

llm_graph_input_attn_k::llm_graph_input_attn_k(const tarn_hparams & hparams, const tarn_cparams & cparams,
                                               const tarn_kv_cache_context * mctx) :
    hparams(hparams),
    cparams(cparams), mctx(mctx), stream0(first_stream(mctx)) {}

bool llm_graph_input_attn_k::can_reuse(const llm_graph_params & params) {
    // The context is swapped first here too, so that the stream and mask checks judge the coming
    // batch rather than the previous one.
    mctx = as_kv(params.mctx);
    bool res = k_idxs != nullptr && k_idxs->ne[0] == (int64_t) params.ubatch.n_tokens;
    res &= first_stream(mctx) == stream0;
    res &= tarn_kq_mask_can_reuse(self_attn_mask, mctx, params.ubatch, params.cparams);
    return res;
}

void llm_graph_input_attn_cross::set_input(const tarn_ubatch * ubatch) {
    NABLA_ASSERT(cross_attn_mask.raw);
    NABLA_ASSERT(nabla_backend_buffer_is_host(cross_attn_mask.raw->buffer));
    NABLA_ASSERT(!ubatch->equal_seqs());
    struct nabla_tensor * raw = cross_attn_mask.raw;
    const int64_t n_enc = raw->ne[0];
    const int64_t n = ubatch->n_tokens;
    std::vector<float> data((size_t) (n_enc * n), -INFINITY);
    for (int64_t i = 0; i < n; i++) {
        NABLA_ASSERT(!cross->seq_ids_enc.empty() && "tarn_encode must be called first");
        // The loop stops at the shorter of the tensor width and the encoder's token list, so
        // columns with no encoder token behind them stay blocked.
        for (int64_t j = 0; j < n_enc && j < (int64_t) cross->seq_ids_enc.size(); j++) {
            for (int32_t k = 0; k < ubatch->n_seq_id[i]; k++) {
                // One shared sequence is enough to open the cell: a token in sequences {0, 2} sees
                // an encoder token in {2}. The break skips the remaining ids, which could not
                // change the result.
                if (cross->seq_ids_enc[j].count(ubatch->seq_id[i][k]) != 0) {
                    data[i * n_enc + j] = 0.0f;
                    break;
                }
            }
        }
    }
    if (raw->type == NABLA_TYPE_F16) {
        std::vector<nabla_fp16_t> half(data.size());
        nabla_fp32_to_fp16_row(data.data(), half.data(), (int64_t) data.size());
        write_all(raw, half.data(), half.size() * sizeof(nabla_fp16_t));
    } else {
        write_all(raw, data.data(), data.size() * sizeof(float));
    }
}

// ---- backend samplers ----

void llm_graph_input_sampling::set_input(const tarn_ubatch * ubatch) {
    std::set<tarn_seq_id> served;
    for (uint32_t i = 0; i < ubatch->n_tokens; i++) {
        if (ubatch->output == nullptr || !ubatch->output[i]) {
            continue;
        }
        const tarn_seq_id s = ubatch->seq_id[i][0];
        // A sequence may have several output tokens, but its sampler is prepared once per
        // micro-batch, at the first of them. Sequences without a sampler are recorded as well,
        // which saves repeating the lookup.
        if (!served.insert(s).second) {
            continue;
        }
        auto it = samplers.find(s);
        if (it == samplers.end() || it->second == nullptr) {
            continue;
        }
        tarn_sampler * smpl = it->second;
        // The hook is optional, so a sampler that has no backend input to fill is passed over.
        if (smpl->iface != nullptr && smpl->iface->backend_set_input != nullptr) {
            smpl->iface->backend_set_input(smpl);
        }
    }
}

bool llm_graph_input_sampling::can_reuse(const llm_graph_params & params) {
    // The sizes are compared first because the loop only proves that each new entry exists here;
    // without this, a graph with extra samplers would pass.
    if (params.samplers.size() != samplers.size()) {
        return false;
    }
    for (const auto & [seq, smpl] : params.samplers) {
        auto it = samplers.find(seq);
        // Samplers are compared by pointer, so a different object for the same sequence forces a
        // rebuild even if it is set up identically.
        if (it == samplers.end() || it->second != smpl) {
            return false;
        }
    }
    return true;
}
