// The MSA module: its two caches, the memory contexts that also fill the position-indexed inputs
// of block-sparse attention, and the attention input over its main cache.
#include "tarn-kv-cache-msa.h"

#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

bool is_allocated(const struct nabla_tensor * t) { return t != nullptr && t->buffer != nullptr; }

// The indexer cache stores a single key head of indexer_head_size per layer. Both the full and the
// window head size are replaced, so the width is the same whichever kind a layer is; everything
// else follows the main model.
tarn_hparams msa_indexer_hparams(const tarn_hparams & hp) {
    tarn_hparams h = hp;
    h.n_head_kv_arr.fill(1);
    h.n_embd_head_k_full = hp.indexer_head_size;
    h.n_embd_head_k_swa = hp.indexer_head_size;
    return h;
}

// The lowest position the window lets a token at p see (positions above p are never seen).
int64_t window_lo(tarn_swa_type swa_type, uint32_t n_swa, tarn_pos p) {
    switch (swa_type) {
        case TARN_SWA_TYPE_STANDARD: return (int64_t) p - (int64_t) n_swa + 1;
        case TARN_SWA_TYPE_CHUNKED: return n_swa == 0 ? 0 : (int64_t) (n_swa * ((uint32_t) p / n_swa));
        case TARN_SWA_TYPE_SYMMETRIC: return (int64_t) p - (int64_t) (n_swa / 2);
        default: return 0;
    }
}

}   // namespace

tarn_kv_cache_msa::tarn_kv_cache_msa(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                     bool v_trans, bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max,
                                     uint32_t n_swa, tarn_swa_type swa_type,
                                     const tarn_memory_layer_filter_cb & layer_filter,
                                     const tarn_memory_layer_filter_cb & layer_filter_idx,
                                     const tarn_memory_layer_reuse_cb & layer_reuse) :
    tarn_kv_cache_indexed(msa_indexer_hparams(model.hparams), unified ? 1 : n_seq_max),
    n_seq_max(n_seq_max), n_swa(n_swa), swa_type(swa_type) {
    static const char * const TAG = "tarn_kv_cache_msa";
    TARN_LOG_INFO("%s: creating main KV cache, size = %u cells\n", TAG, kv_size);
    first = std::make_unique<tarn_kv_cache>(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload, unified,
                                            kv_size, n_seq_max, n_swa, swa_type, nullptr, layer_filter, layer_reuse,
                                            tarn_memory_layer_share_cb(), "", false);
    TARN_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", TAG, kv_size);
    // Differs from the main cache only in its hyper-parameters and layer filter. Size, streams and
    // window must stay equal, because both caches take the same micro-batches.
    second = std::make_unique<tarn_kv_cache>(model, no_alloc, hparams_idx, type_k, type_v, v_trans, offload, unified,
                                             kv_size, n_seq_max, n_swa, swa_type, nullptr, layer_filter_idx,
                                             layer_reuse, tarn_memory_layer_share_cb(), "", false);
}

tarn_memory_context_ptr tarn_kv_cache_msa::make_batch_context(std::vector<slot_info> sinfos_main,
                                                              std::vector<slot_info> sinfos_idx,
                                                              std::vector<tarn_ubatch> ubatches) {
    return std::make_unique<tarn_kv_cache_msa_context>(this, std::move(sinfos_main), std::move(sinfos_idx),
                                                       std::move(ubatches));
}

tarn_memory_context_ptr tarn_kv_cache_msa::init_full() {
    tarn_memory_context_ptr m = get_main()->init_full();
    tarn_memory_context_ptr i = get_idx()->init_full();
    return std::make_unique<tarn_kv_cache_msa_context>(this, std::move(m), std::move(i));
}

tarn_memory_context_ptr tarn_kv_cache_msa::init_update(tarn_context * lctx, bool optimize) {
    tarn_memory_context_ptr m = get_main()->init_update(lctx, optimize);
    tarn_memory_context_ptr i = get_idx()->init_update(lctx, optimize);
    return std::make_unique<tarn_kv_cache_msa_context>(this, std::move(m), std::move(i));
}

// ---- position-indexed inputs ----

uint32_t tarn_kv_cache_msa_context::get_pos_span() const {
    // Starting at -1 lets empty sequences, and a wholly empty cache, fall through to the smallest
    // span.
    tarn_pos p_max = -1;
    for (uint32_t s = 0; s < mem->get_n_seq_max(); s++) {
        p_max = std::max(p_max, mem->get_main()->seq_pos_max((tarn_seq_id) s));
    }
    // Rounds up to a multiple of 256 that is strictly above the highest position: -1 and 255 give
    // 256, and 256 gives 512. Every held position thus has a column, and the width changes only
    // when a multiple of 256 is reached.
    return ((p_max < 0 ? 0u : (uint32_t) p_max / 256) + 1) * 256;
}

// The fillers below walk only the cells of each row's sequence (its cell bitset), so their cost
// is that sequence's cells plus the row widths, whatever the cache size.

void tarn_kv_cache_msa_context::set_input_cell_pos(struct nabla_tensor * dst, const tarn_ubatch * ubatch,
                                                   int32_t div) const {
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    NABLA_ASSERT(dst->type == NABLA_TYPE_I32);
    NABLA_ASSERT(div > 0);
    const int64_t n = dst->ne[0];
    const int64_t n_stream_ub = dst->ne[1];
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(n_tokens % n_stream_ub == 0);
    for (int64_t s = 0; s < n_stream_ub; s++) {
        // The tokens of a stream are contiguous, and its first one names the sequence for the
        // whole row: 12 tokens in 3 streams read tokens 0, 4 and 8. Each stream's block must
        // therefore hold a single sequence.
        const tarn_seq_id seq = ubatch->seq_id[s * (n_tokens / n_stream_ub)][0];
        const tarn_kv_cells & cells = mem->get_main()->get_cells(seq);
        int32_t * row = (int32_t *) dst->data + s * n;
        // Cells the sequence does not hold stay 0, the same value as a cell in the first block, so
        // this row alone does not tell them apart.
        std::fill(row, row + n, 0);
        cells.for_each_cell_of(seq, [&](uint32_t c) {
            if ((int64_t) c < n) {
                // Integer division maps a position to its block: with div = 4, position 10 gives
                // 2. A div of 1 stores the position itself.
                row[c] = cells.pos_get(c) / div;
            }
        });
    }
}

// Columns here are positions, not cells: column q of a token's row is 0 when its sequence holds
// position q and the token may see it.
void tarn_kv_cache_msa_context::set_input_pos_mask(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const {
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(dst->ne[1] == n_tokens);
    const int64_t P = dst->ne[0];
    float * data = (float *) dst->data;
    // The positions in [lo, hi) a sequence holds set to 0 in a row of -inf.
    auto mark_held = [&](float * row, tarn_seq_id seq, int64_t lo, int64_t hi) {
        const tarn_kv_cells & cells = mem->get_main()->get_cells(seq);
        std::fill(row, row + P, -INFINITY);
        cells.for_each_cell_of(seq, [&](uint32_t c) {
            const tarn_pos q = cells.pos_get(c);
            // The range also guards the write: both callers pass lo >= 0 and hi <= P, so q is a
            // valid column.
            if (q >= lo && q < hi) {
                row[q] = 0.0f;
            }
        });
    };
    // With several tokens the held positions are made once per sequence, and each token row takes
    // the span its causal bound and window leave.
    std::vector<float> held;
    // Only the last sequence is remembered. Runs of tokens from one sequence share the row, while
    // alternating sequences rebuild it at every change.
    tarn_seq_id held_seq = -1;
    for (uint32_t t = 0; t < n_tokens; t++) {
        const tarn_seq_id seq = ubatch->seq_id[t][0];
        const tarn_pos p = ubatch->pos[t];
        float * row = data + (int64_t) t * P;
        const int64_t lo = std::max<int64_t>(0, window_lo(mem->get_swa_type(), mem->get_n_swa(), p));
        // The causal bound applies to every window kind. With P = 256, p = 20 and a standard
        // window of 8 the span is [13, 21).
        const int64_t hi = std::min<int64_t>(P, (int64_t) p + 1);   // one past the last seen position
        // A single token would use the shared row only once, so its span is marked directly in the
        // output.
        if (n_tokens == 1) {
            mark_held(row, seq, lo, hi);
            continue;
        }
        if (seq != held_seq) {
            held.resize((size_t) P);
            mark_held(held.data(), seq, 0, P);
            held_seq = seq;
        }
        std::fill(row, row + P, -INFINITY);
        // A token far beyond the width can have an empty span, e.g. P = 16 and p = 40 with a
        // window of 8 give lo = 33 and hi = 16. Its row then stays wholly masked.
        if (lo < hi) {
            std::copy(held.begin() + lo, held.begin() + hi, row + lo);
        }
    }
}

// The inverse of set_input_cell_pos() with div = 1: column q holds the index of the cell that
// stores position q.
void tarn_kv_cache_msa_context::set_input_pos_cells(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const {
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    NABLA_ASSERT(dst->type == NABLA_TYPE_I32 || dst->type == NABLA_TYPE_F32);
    const int64_t P = dst->ne[0];
    const int64_t n_stream_ub = dst->ne[1];
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(n_tokens % n_stream_ub == 0);
    const bool as_int = dst->type == NABLA_TYPE_I32;
    for (int64_t s = 0; s < n_stream_ub; s++) {
        const tarn_seq_id seq = ubatch->seq_id[s * (n_tokens / n_stream_ub)][0];
        const tarn_kv_cells & cells = mem->get_main()->get_cells(seq);
        int32_t * row_i = (int32_t *) dst->data + s * P;
        float * row_f = (float *) dst->data + s * P;
        if (as_int) {
            // Positions the sequence does not hold read as cell 0. The position mask has minus
            // infinity in those columns, which is what distinguishes them from a real cell 0.
            std::fill(row_i, row_i + P, 0);
        } else {
            std::fill(row_f, row_f + P, 0.0f);
        }
        // ascending cells: of two cells at one position the later one is kept
        cells.for_each_cell_of(seq, [&](uint32_t c) {
            const tarn_pos q = cells.pos_get(c);
            if (q >= 0 && q < P) {
                if (as_int) {
                    row_i[q] = (int32_t) c;
                } else {
                    row_f[q] = (float) c;
                }
            }
        });
    }
}

// ---- attention input ----

void llm_graph_input_attn_kv_msa::set_input(const tarn_ubatch * ubatch) {
    llm_graph_input_attn_kv::set_input(ubatch);
    // The indexer's key indices come from its own cache context, as the two caches are given
    // separate slots. The input is optional and is skipped when it has no buffer.
    if (is_allocated(k_idxs_aux)) {
        mctx_msa->get_idx()->set_input_k_idxs(k_idxs_aux, ubatch);
    }
}

bool llm_graph_input_attn_kv_msa::can_reuse(const llm_graph_params & params) {
    const auto * next = dynamic_cast<const tarn_kv_cache_msa_context *>(params.mctx);
    if (next == nullptr) {
        return false;
    }
    // Both contexts are replaced before the checks, since the mask check below must compare
    // against the new one and a reused graph must read its inputs from it. They stay replaced even
    // when the answer is false.
    mctx_msa = next;
    mctx = next->get_main();
    const int64_t n = params.ubatch.n_tokens;
    // Index tensors hold one entry per token, so a micro-batch of another size needs a new graph.
    // The auxiliary indices are compared only if the graph has them.
    bool res = k_idxs != nullptr && k_idxs->ne[0] == n;
    res &= k_idxs_aux == nullptr || k_idxs_aux->ne[0] == n;
    res &= tarn_kq_mask_can_reuse(self_attn_mask, mctx, params.ubatch, params.cparams);
    return res;
}
