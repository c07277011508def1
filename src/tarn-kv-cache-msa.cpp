// The MSA module: its two caches, the memory contexts that also fill the position-indexed inputs
// of block-sparse attention, and the attention input over its main cache.
#include "tarn-kv-cache-msa.h"

#include "tarn-impl.h"
#include "tarn-model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Builds and drives a pair of KV caches with the same number of cells, a main one and an indexer
// one that stores a single KV head per layer. The init methods ask each cache for its own context
// and wrap the two into one, main first. That combined context fills inputs for a micro-batch by
// scanning the cells of the main cache: cell to position, position to cell, and the positions each
// token may attend to. The attention input writes the cell indices of both caches and, when a
// graph is reused, is first pointed at the new context.
bool is_allocated(const struct nabla_tensor * t) { return t != nullptr && t->buffer != nullptr; }

// Works on a copy, so the model's own hparams keep their shape. The full and the windowed head
// size are both set, so a layer gets the indexer's head size whichever kind it is.
tarn_hparams msa_indexer_hparams(const tarn_hparams & hp) {
    tarn_hparams h = hp;
    h.n_head_kv_arr.fill(1);
    h.n_embd_head_k_full = hp.indexer_head_size;
    h.n_embd_head_k_swa = hp.indexer_head_size;
    return h;
}

// Whether the window lets a token at p see position q.
bool window_admits(tarn_swa_type swa_type, uint32_t n_swa, tarn_pos p, tarn_pos q) {
    switch (swa_type) {
        // The token itself counts towards the window: with n_swa = 4 and p = 10, q = 7 is admitted
        // (distance 3) and q = 6 is not (distance 4).
        case TARN_SWA_TYPE_STANDARD: return p - q < (tarn_pos) n_swa;
        // Only positions from the start of p's own chunk on are visible: with n_swa = 4 and p = 10
        // the chunk starts at 4 * (10 / 4) = 8. The test for 0 has to come first, as it guards the
        // division.
        case TARN_SWA_TYPE_CHUNKED: return n_swa == 0 || (uint32_t) q >= n_swa * ((uint32_t) p / n_swa);
        case TARN_SWA_TYPE_SYMMETRIC: {
            // Half the window lies on each side, so n_swa = 4 admits distances -2 to 2.
            // set_input_pos_mask drops later positions before asking, which leaves it just the
            // past half.
            const tarn_pos h = (tarn_pos) (n_swa / 2);
            return -h <= p - q && p - q <= h;
        }
        default: return true;
    }
}

}   // namespace

// The base class receives the indexer hparams before the body runs, so hparams_idx is ready when
// kv_idx is built from it. The base's count is 1 for a unified cache and n_seq_max otherwise.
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
    kv_main = std::make_unique<tarn_kv_cache>(model, no_alloc, model.hparams, type_k, type_v, v_trans, offload, unified,
                                              kv_size, n_seq_max, n_swa, swa_type, nullptr, layer_filter, layer_reuse,
                                              tarn_memory_layer_share_cb(), "", false);
    TARN_LOG_INFO("%s: creating indexer KV cache, size = %u cells\n", TAG, kv_size);
    // Takes the same arguments as kv_main except for the hparams and the layer filter. Keep the
    // two calls in step: size, stream layout and window have to agree for the pair to be used side
    // by side.
    kv_idx = std::make_unique<tarn_kv_cache>(model, no_alloc, hparams_idx, type_k, type_v, v_trans, offload, unified,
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
    tarn_memory_context_ptr m = kv_main->init_full();
    tarn_memory_context_ptr i = kv_idx->init_full();
    return std::make_unique<tarn_kv_cache_msa_context>(this, std::move(m), std::move(i));
}

tarn_memory_context_ptr tarn_kv_cache_msa::init_update(tarn_context * lctx, bool optimize) {
    // Both caches are asked with the same optimize flag, whatever the first one answers, so the
    // combined context carries a result for each.
    tarn_memory_context_ptr m = kv_main->init_update(lctx, optimize);
    tarn_memory_context_ptr i = kv_idx->init_update(lctx, optimize);
    return std::make_unique<tarn_kv_cache_msa_context>(this, std::move(m), std::move(i));
}

// ---- position-indexed inputs ----

uint32_t tarn_kv_cache_msa_context::get_pos_span() const {
    // The maximum runs over every sequence, so one span serves all streams of the batch. It stays
    // at -1 when no sequence reports a position.
    tarn_pos p_max = -1;
    for (uint32_t s = 0; s < mem->get_n_seq_max(); s++) {
        p_max = std::max(p_max, mem->get_main()->seq_pos_max((tarn_seq_id) s));
    }
    // Rounds up to a multiple of 256 that is strictly above p_max, so p_max itself is a valid
    // index: 255 gives 256, 256 gives 512, and an empty cache gives 256. The span, and with it the
    // width of tensors sized by it, changes only when p_max crosses such a step.
    return ((p_max < 0 ? 0u : (uint32_t) p_max / 256) + 1) * 256;
}

void tarn_kv_cache_msa_context::set_input_cell_pos(struct nabla_tensor * dst, const tarn_ubatch * ubatch,
                                                   int32_t div) const {
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    NABLA_ASSERT(dst->type == NABLA_TYPE_I32);
    NABLA_ASSERT(div > 0);
    const int64_t n = dst->ne[0];
    const int64_t n_stream_ub = dst->ne[1];
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(n_tokens % n_stream_ub == 0);
    int32_t * data = (int32_t *) dst->data;
    for (int64_t s = 0; s < n_stream_ub; s++) {
        // Tokens are grouped evenly by stream, and the first token of a group names the sequence
        // for the whole row: with 12 tokens and 3 streams, row 1 reads token 4.
        const tarn_seq_id seq = ubatch->seq_id[s * (n_tokens / n_stream_ub)][0];
        const tarn_kv_cells & cells = mem->get_main()->get_cells(seq);
        for (int64_t j = 0; j < n; j++) {
            // 0 also stands for cells that are empty, belong to another sequence or lie past the
            // end of the cache, so a reader cannot tell these from a cell at position 0 by this
            // tensor alone.
            int32_t v = 0;
            if ((uint64_t) j < cells.size() && !cells.is_empty((uint32_t) j) && cells.seq_has((uint32_t) j, seq)) {
                v = cells.pos_get((uint32_t) j) / div;
            }
            data[s * n + j] = v;
        }
    }
}

void tarn_kv_cache_msa_context::set_input_pos_mask(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const {
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(dst->ne[1] == n_tokens);
    const int64_t P = dst->ne[0];
    float * data = (float *) dst->data;
    // Everything starts as excluded, and the scan below opens single entries with 0. Positions
    // that no cell of the sequence holds therefore stay at -infinity.
    std::fill(data, data + P * (int64_t) n_tokens, -INFINITY);
    for (uint32_t t = 0; t < n_tokens; t++) {
        const tarn_seq_id seq = ubatch->seq_id[t][0];
        const tarn_pos p = ubatch->pos[t];
        const tarn_kv_cells & cells = mem->get_main()->get_cells(seq);
        for (uint32_t j = 0; j < cells.size(); j++) {
            if (cells.is_empty(j) || !cells.seq_has(j, seq)) {
                continue;
            }
            const tarn_pos q = cells.pos_get(j);
            // The bounds on q keep the write inside row t, which has P columns. The test against p
            // makes the mask causal for each window type, the symmetric one included.
            if (q < 0 || q >= P || q > p) {
                continue;
            }
            if (window_admits(mem->get_swa_type(), mem->get_n_swa(), p, q)) {
                data[(int64_t) t * P + q] = 0.0f;
            }
        }
    }
}

void tarn_kv_cache_msa_context::set_input_pos_cells(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const {
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    NABLA_ASSERT(dst->type == NABLA_TYPE_I32 || dst->type == NABLA_TYPE_F32);
    const int64_t P = dst->ne[0];
    const int64_t n_stream_ub = dst->ne[1];
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(n_tokens % n_stream_ub == 0);
    std::vector<int32_t> row((size_t) P);
    for (int64_t s = 0; s < n_stream_ub; s++) {
        const tarn_seq_id seq = ubatch->seq_id[s * (n_tokens / n_stream_ub)][0];
        const tarn_kv_cells & cells = mem->get_main()->get_cells(seq);
        // The row buffer is shared by the streams, so it is cleared each time; otherwise cells of
        // the previous sequence would show through at positions this one lacks.
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t j = 0; j < cells.size(); j++) {
            if (cells.is_empty(j) || !cells.seq_has(j, seq)) {
                continue;
            }
            const tarn_pos q = cells.pos_get(j);
            if (q >= 0 && q < P) {
                // Inverse of the cell-to-position map. If two cells of the sequence hold the same
                // position, the higher cell index wins. A position without a cell keeps 0, which
                // is also a real cell index, so such entries must be masked out by the reader.
                row[(size_t) q] = (int32_t) j;
            }
        }
        if (dst->type == NABLA_TYPE_I32) {
            std::copy(row.begin(), row.end(), (int32_t *) dst->data + s * P);
        } else {
            float * out = (float *) dst->data + s * P;
            for (int64_t q = 0; q < P; q++) {
                // Cell indices survive the conversion exactly up to 2^24, the limit of consecutive
                // integers in a 32-bit float.
                out[q] = (float) row[(size_t) q];
            }
        }
    }
}

// ---- attention input ----

void llm_graph_input_attn_kv_msa::set_input(const tarn_ubatch * ubatch) {
    llm_graph_input_attn_kv::set_input(ubatch);
    // The indexer indices are optional: the tensor may be absent, or present without a buffer, and
    // then there is no memory to write to.
    if (is_allocated(k_idxs_aux)) {
        mctx_msa->get_idx()->set_input_k_idxs(k_idxs_aux, ubatch);
    }
}

bool llm_graph_input_attn_kv_msa::can_reuse(const llm_graph_params & params) {
    const auto * next = dynamic_cast<const tarn_kv_cache_msa_context *>(params.mctx);
    if (next == nullptr) {
        return false;
    }
    // Both pointers are switched before the checks, because the mask check reads mctx and a later
    // set_input writes through them. They stay switched even when the answer is false.
    mctx_msa = next;
    mctx = next->get_main();
    const int64_t n = params.ubatch.n_tokens;
    bool res = k_idxs != nullptr && k_idxs->ne[0] == n;
    // A missing auxiliary tensor does not prevent reuse, whereas a missing k_idxs does.
    res &= k_idxs_aux == nullptr || k_idxs_aux->ne[0] == n;
    res &= tarn_kq_mask_can_reuse(self_attn_mask, mctx, params.ubatch, params.cparams);
    return res;
}
