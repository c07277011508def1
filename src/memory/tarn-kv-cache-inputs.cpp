// Host data of the graph inputs that depend on where a micro-batch's tokens sit in the cache:
// row indices for storing K and V, the per-cell K shift, relative positions and k-pools.
#include "nabla-backend.h"
#include "graph/tarn-graph.h"
#include "tarn-kv-cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

// Fills the inputs that tell a graph which cache rows a micro-batch is stored in and how its
// tokens relate to the cells. Row indices come from the slot_info chosen for the batch, while
// shifts, positions and sequence membership are read from v_cells. Index inputs list the tokens
// stream after stream; distance inputs hold one row of n_kv cells per token. Some methods write
// straight into host memory, others build a vector and upload it. The pool inputs cut each
// sequence into blocks of kpool cells by position and cover a token's own block through a separate
// tail.
void tarn_kv_cache::set_input_k_idxs(struct nabla_tensor * dst, const tarn_ubatch * ubatch,
                                     const slot_info & sinfo) const {
    const uint32_t n_tokens = ubatch->n_tokens;
    // Each stream takes the same number of tokens, so token s * size + i is stored in cell
    // sinfo.idxs[s][i]. The assert keeps the loops from writing more or fewer entries than the
    // batch has tokens.
    NABLA_ASSERT(n_tokens == (int64_t) sinfo.size() * sinfo.n_stream());
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));

    auto * data = (int64_t *) dst->data;
    const uint32_t kv_size = get_size();
    const size_t size = sinfo.size();
    for (size_t s = 0; s < sinfo.n_stream(); s++) {
        const int64_t offs = (int64_t) (uint32_t) ((uint32_t) sinfo.strm[s] * kv_size);
        for (size_t i = 0; i < size; i++) {
            // Streams follow one another, kv_size rows each: with kv_size 8, cell 3 of stream 1
            // becomes row 11.
            data[s * size + i] = offs + sinfo.idxs[s][i];
        }
    }
}

void tarn_kv_cache::set_input_v_idxs(struct nabla_tensor * dst, const tarn_ubatch * ubatch,
                                     const slot_info & sinfo) const {
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(n_tokens == (int64_t) sinfo.size() * sinfo.n_stream());
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));

    auto * data = (int64_t *) dst->data;
    const int64_t kv_size = get_size();
    const size_t size = sinfo.size();
    // Untransposed V is addressed like K, one row per token, so a single index per token is
    // enough.
    if (!v_trans) {
        for (size_t s = 0; s < sinfo.n_stream(); s++) {
            const int64_t offs = (int64_t) (uint32_t) ((uint32_t) sinfo.strm[s] * (uint32_t) kv_size);
            for (size_t i = 0; i < size; i++) {
                data[s * size + i] = offs + sinfo.idxs[s][i];
            }
        }
        return;
    }
    // Transposed V keeps one row per V component: every element of a token's value gets its own index.
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa_max();
    for (size_t s = 0; s < sinfo.n_stream(); s++) {
        // A transposed stream spans n_embd_v_gqa rows of kv_size elements, so the stream offset
        // grows by that product. The maximum over the layers is used because one index tensor has
        // a fixed width per token.
        const int64_t offs = (int64_t) sinfo.strm[s] * n_embd_v_gqa * kv_size;
        for (size_t i = 0; i < size; i++) {
            for (int64_t k = 0; k < n_embd_v_gqa; k++) {
                // With kv_size 8 and 2 components, cell 3 of stream 1 starts from offset 16 and
                // gets the indices 19 and 27. A token's indices are adjacent in the input although
                // its elements lie kv_size apart in V.
                data[((int64_t) (s * size + i)) * n_embd_v_gqa + k] = offs + k * kv_size + sinfo.idxs[s][i];
            }
        }
    }
}

// Writes one shift per cell for all streams, not just for the cells of a batch. Stream t starts at
// t * n, which relies on the streams having equal cell counts.
void tarn_kv_cache::set_input_k_shift(struct nabla_tensor * dst) const {
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    auto * data = (int32_t *) dst->data;
    for (uint32_t t = 0; t < n_stream; t++) {
        const tarn_kv_cells & cells = v_cells->at(t);
        const uint32_t n = cells.size();
        for (uint32_t j = 0; j < n; j++) {
            // An empty cell gets shift 0, so it is treated as not moved.
            data[(size_t) t * n + j] = cells.is_empty(j) ? 0 : cells.get_shift(j);
        }
    }
}

// Gives every pair of cell and token a bucket number computed from their two positions. Only
// stream 0 is read, hence the single-stream assert, and the result is written as row i for token
// i.
void tarn_kv_cache::set_input_pos_bucket(struct nabla_tensor * dst, const tarn_ubatch * ubatch) const {
    NABLA_ASSERT(n_stream == 1 && "TODO: support multiple streams");
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    NABLA_ASSERT(!ubatch->equal_seqs());

    const tarn_kv_cells & cells = v_cells->at(0);
    const int64_t n_kv = dst->ne[0];
    const uint32_t n_tokens = ubatch->n_tokens;
    auto * data = (int32_t *) dst->data;
    for (uint32_t i = 0; i < n_tokens; i++) {
        for (int64_t j = 0; j < n_kv; j++) {
            // empty cells keep their stored position -1: the mask hides them anyway
            const tarn_pos p0 = cells.pos_get((uint32_t) j);
            data[i * n_kv + j] = tarn_relative_position_bucket(p0, ubatch->pos[i], hparams.n_rel_attn_bkts, false);
        }
    }
}

namespace {

// Distance from the cell to the token, or max_dist when the cell is empty, in the future or too far.
int64_t clipped_distance(const tarn_kv_cells & cells, uint32_t j, tarn_pos p1, uint32_t max_dist) {
    // The tensor's width sets the range of j, so an index beyond the cells is treated like an
    // empty cell instead of being looked up.
    if (j >= cells.size() || cells.is_empty(j)) {
        return max_dist;
    }
    // The subtraction is done in 64 bits so that distant positions cannot overflow.
    const int64_t d = (int64_t) p1 - (int64_t) cells.pos_get(j);
    // With max_dist 4 and a token at position 10, a cell at 7 gives 3, while cells at 6 and at 11
    // both give 4. The value max_dist therefore means "no usable distance", and results stay
    // within 0 to max_dist.
    if (d < 0 || d >= (int64_t) max_dist) {
        return max_dist;
    }
    return d;
}

}   // namespace

// Stores plain distances. The cells are those of the stream that the token's first sequence maps
// to, so tokens of one batch may read different streams.
void tarn_kv_cache::set_input_rel_pos(struct nabla_tensor * dst, const tarn_ubatch * ubatch, uint32_t max_dist) const {
    NABLA_ASSERT(dst->type == NABLA_TYPE_I32);
    const int64_t n_kv = dst->ne[0];
    const uint32_t n_tokens = ubatch->n_tokens;
    std::vector<int32_t> data((size_t) (n_kv * n_tokens));
    for (uint32_t i = 0; i < n_tokens; i++) {
        const tarn_seq_id s = ubatch->seq_id[i][0];
        const tarn_kv_cells & cells = v_cells->at(seq_to_stream.at((size_t) s));
        for (int64_t j = 0; j < n_kv; j++) {
            data[i * n_kv + j] = (int32_t) clipped_distance(cells, (uint32_t) j, ubatch->pos[i], max_dist);
        }
    }
    // The upload goes through the backend, so this tensor need not live in host memory, unlike the
    // one in set_input_rel_dist.
    nabla_backend_tensor_set(dst, data.data(), 0, data.size() * sizeof(int32_t));
}

void tarn_kv_cache::set_input_rel_dist(struct nabla_tensor * dst, const tarn_ubatch * ubatch, uint32_t max_dist) const {
    const uint32_t n_tokens = ubatch->n_tokens;
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    NABLA_ASSERT(dst->ne[1] == n_tokens);
    const int64_t n_kv = dst->ne[0];
    auto * data = (int32_t *) dst->data;
    for (uint32_t i = 0; i < n_tokens; i++) {
        const tarn_seq_id s = ubatch->seq_id[i][0];
        const tarn_kv_cells & cells = v_cells->at(seq_to_stream.at((size_t) s));
        for (int64_t j = 0; j < n_kv; j++) {
            const int64_t d = clipped_distance(cells, (uint32_t) j, ubatch->pos[i], max_dist);
            // Each token owns max_dist + 1 consecutive slots, the last one for clipped cells,
            // which makes the value an index into a flattened per-token table. With max_dist 4,
            // token 2 at distance 3 gives 5 * 2 + 3 = 13.
            data[i * n_kv + j] = (int32_t) ((int64_t) (max_dist + 1) * i + d);
        }
    }
}

// Works in three steps: order each sequence's cells by position, cut them into complete pools,
// then give each token the earlier pools plus a tail of single cells from its own block. The
// batch's tokens must already be entered in the cells, since their ranks are looked up there.
void tarn_kv_cache::set_input_pools(struct nabla_tensor * pool_idxs, struct nabla_tensor * pool_pos,
                                    struct nabla_tensor * pool_mask, struct nabla_tensor * tail_idxs,
                                    const tarn_ubatch * ubatch, uint32_t kpool, const slot_info & sinfo,
                                    uint32_t n_kv) const {
    const tarn_kv_cells & cells = v_cells->at(0);
    const int64_t n_pool = pool_idxs->ne[1];
    // The number of position planes is derived from the tensor width; a graph without pools falls
    // back to 1 to avoid dividing by zero.
    const int64_t n_planes = n_pool > 0 ? pool_pos->ne[0] / n_pool : 1;
    const uint32_t n_tokens = ubatch->n_tokens;

    NABLA_ASSERT(n_stream == 1 && "TODO: support multiple streams");
    NABLA_ASSERT(pool_idxs->ne[0] == kpool && tail_idxs->ne[0] == kpool);
    NABLA_ASSERT(pool_mask->type == NABLA_TYPE_F16);
    NABLA_ASSERT(sinfo.idxs.size() == 1 && sinfo.idxs[0].size() == ubatch->n_tokens);
    NABLA_ASSERT(pool_mask->ne[0] == n_pool && pool_pos->ne[0] == n_pool * n_planes && n_kv <= cells.size());

    const uint32_t n_seqs = ubatch->n_seqs_unq;
    std::vector<std::vector<uint32_t>> seq_cells(n_seqs);
    std::vector<std::vector<int32_t>> rank(n_seqs);
    std::vector<std::vector<int32_t>> seq_pools(n_seqs);
    std::vector<uint32_t> table;   // kpool cells per pool
    std::vector<uint32_t> rep;     // representative (lowest position) cell per pool
    // Maps a pool's exact cell list to its id, so sequences that share a prefix also share its
    // pools.
    std::map<std::vector<uint32_t>, int32_t> seen;

    for (uint32_t o = 0; o < n_seqs; o++) {
        const tarn_seq_id s = ubatch->seq_id_unq[o];
        if (s < 0 || s >= TARN_MAX_SEQ) {
            throw std::out_of_range("sequence id out of range");
        }
        std::vector<std::pair<tarn_pos, uint32_t>> list;
        for (uint32_t j = 0; j < n_kv; j++) {
            if (!cells.is_empty(j) && cells.seq_has(j, s)) {
                list.emplace_back(cells.pos_get(j), j);
            }
        }
        // Cells may be reused in any order, so index order need not be position order. Equal
        // positions are ordered by cell index, which keeps shared cells in the same order for each
        // sequence.
        if (!std::is_sorted(list.begin(), list.end())) {
            std::sort(list.begin(), list.end());
        }
        // rank is the inverse of seq_cells: it gives a cell's place in the sequence, or -1 for a
        // cell that is not part of it.
        rank[o].assign(n_kv, -1);
        for (size_t r = 0; r < list.size(); r++) {
            seq_cells[o].push_back(list[r].second);
            rank[o][list[r].second] = (int32_t) r;
        }
        // Only complete pools are formed; with kpool 4 and 10 cells, the last 2 stay out and are
        // reached through the tail.
        for (size_t k = 0; (k + 1) * kpool <= list.size(); k++) {
            std::vector<uint32_t> pool(seq_cells[o].begin() + k * kpool, seq_cells[o].begin() + (k + 1) * kpool);
            int32_t id = -1;
            // Pools of one sequence never overlap, so the lookup is needed only when there are
            // several sequences.
            if (n_seqs >= 2) {
                auto it = seen.find(pool);
                if (it != seen.end()) {
                    id = it->second;
                }
            }
            if (id < 0) {
                id = (int32_t) rep.size();
                table.insert(table.end(), pool.begin(), pool.end());
                rep.push_back(pool[0]);
                if (n_seqs >= 2) {
                    seen.emplace(std::move(pool), id);
                }
            }
            seq_pools[o].push_back(id);
        }
    }

    // This check has to precede the copies below, which would otherwise run past buffers sized for
    // n_pool.
    if ((int64_t) rep.size() > n_pool) {
        NABLA_ABORT("the ubatch has %zu pools, the graph has room for %lld", rep.size(), (long long) n_pool);
    }

    std::vector<int32_t> idxs_data((size_t) (n_pool * kpool), 0);
    std::copy(table.begin(), table.end(), idxs_data.begin());

    std::vector<int32_t> pos_data((size_t) (n_pool * n_planes), 0);
    for (size_t p = 0; p < rep.size(); p++) {
        const uint32_t c = rep[p];
        pos_data[p] = cells.pos_get(c);
        // With four planes the layout is position, y, x, position, each n_pool long. For other
        // counts only the first plane is filled and the rest stays 0.
        if (n_planes == 4) {
            pos_data[n_pool + p] = cells.ext[c].y;
            pos_data[2 * n_pool + p] = cells.ext[c].x;
            pos_data[3 * n_pool + p] = cells.pos_get(c);
        }
    }

    const nabla_fp16_t neg_inf = nabla_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const nabla_fp16_t zero = nabla_fp32_to_fp16(0.0f);
    // Everything starts hidden, so unused pool slots, whose indices are 0, are not visible to any
    // token.
    std::vector<nabla_fp16_t> mask_data((size_t) (n_pool * n_tokens), neg_inf);
    std::vector<int32_t> tail_data((size_t) kpool * n_tokens, 0);
    for (uint32_t i = 0; i < n_tokens; i++) {
        const int32_t o = ubatch->seq_idx[ubatch->seq_id[i][0]];
        const uint32_t c = sinfo.idxs[0][i];
        const int32_t r = c < n_kv ? rank[o][c] : -1;
        // Fails if the token's cell lies outside the first n_kv cells or does not carry its first
        // sequence.
        NABLA_ASSERT(r >= 0);
        // With kpool 4 and rank 6, m is 1: pool 0 is unmasked and the tail covers ranks 4 to 6. At
        // rank 7 the own block is complete, yet it is still read through the tail, so no cell is
        // seen twice.
        const uint32_t m = (uint32_t) r / kpool;
        for (uint32_t k = 0; k < m; k++) {
            mask_data[(size_t) i * n_pool + seq_pools[o][k]] = zero;
        }
        for (uint32_t j = 0; j < kpool; j++) {
            const uint32_t rj = m * kpool + j;
            // Slots past the token's rank repeat its own cell, which keeps later cells out of the
            // tail and every index valid.
            tail_data[(size_t) i * kpool + j] = rj <= (uint32_t) r ? (int32_t) seq_cells[o][rj] : (int32_t) c;
        }
    }

    nabla_backend_tensor_set(pool_idxs, idxs_data.data(), 0, idxs_data.size() * sizeof(int32_t));
    nabla_backend_tensor_set(pool_pos, pos_data.data(), 0, pos_data.size() * sizeof(int32_t));
    nabla_backend_tensor_set(pool_mask, mask_data.data(), 0, mask_data.size() * sizeof(nabla_fp16_t));
    nabla_backend_tensor_set(tail_idxs, tail_data.data(), 0, tail_data.size() * sizeof(int32_t));
}
