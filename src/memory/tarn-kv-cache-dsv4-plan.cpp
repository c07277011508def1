// Compression plans of the DSV4 cache (see the header). Lookups are linear scans or ordered maps
// over one micro-batch of tokens: plans are rebuilt per batch on the host.
#include "tarn-kv-cache-dsv4-plan.h"

#include "base/tarn-impl.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// A token that belongs to several sequences makes the plan use a single mask stream and skip the
// per-sequence padding further down.
bool has_shared_tokens(const tarn_ubatch & ub) {
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        if (ub.n_seq_id[i] > 1) {
            return true;
        }
    }
    return false;
}

// A negative id, or one past the end of counts, reads as 0, meaning there is nothing to undo.
uint32_t rollback_of(const std::vector<uint32_t> & counts, tarn_seq_id s) {
    return s >= 0 && (size_t) s < counts.size() ? counts[s] : 0;
}

// Token tok is to be stored in live state row dst. The position is kept so that a newer token
// falling on the same ring row can replace an older one.
struct persist_candidate {
    int32_t dst;
    int32_t tok;
    tarn_pos pos;
};

}   // namespace

bool dsv4_compress_debug() {
    static const bool on = [] {
        const char * v = std::getenv("TARN_DSV4_COMPRESS_DEBUG");
        // atoi yields 0 for text that does not start with a number, so such a value leaves the
        // debug output off.
        return v != nullptr && std::atoi(v) > 0;
    }();
    return on;
}

// The mask holds T / n_stream token rows per stream, so it is split only when no token sits in
// several sequences. Two separate sequences over 4 state streams give 2, while one token shared
// between them brings the result down to 1.
uint32_t dsv4_plan_n_stream(const tarn_ubatch & ubatch, uint32_t n_state_stream) {
    if (n_state_stream <= 1 || ubatch.n_seqs_unq <= 1 || has_shared_tokens(ubatch)) {
        return 1;
    }
    return ubatch.n_seqs_unq;
}

// With a single stream the id is not checked and the offset is 0. Otherwise the streams lie back
// to back: sequence 2 with a stride of 16 starts at row 32.
int64_t dsv4_stream_offset(uint32_t n_state_stream, tarn_seq_id seq_id, int64_t stride) {
    if (n_state_stream < 2) {
        return 0;
    }
    if (seq_id < 0 || (uint32_t) seq_id >= n_state_stream) {
        throw std::runtime_error("DSV4 sequence id out of stream range");
    }
    return (int64_t) seq_id * stride;
}

dsv4_comp_plan dsv4_build_comp_plan(const tarn_ubatch & ub, uint32_t ratio, bool overlap, bool pad_each,
                                    uint32_t n_state_rows, uint32_t n_cells, uint32_t n_state_stream, uint32_t n_rs_seq,
                                    const std::vector<uint32_t> & rollback) {
    const uint32_t S = n_state_stream;
    const uint32_t W = n_state_rows;
    const uint32_t T = ub.n_tokens;
    const uint32_t R = n_rs_seq;
    // H is the number of live state rows, and three row spaces build on it. The state tensor is
    // the live plane followed by R snapshot planes of H rows each. The read space is the H live
    // rows, then the T token rows, then one extra row at H + T. The snapshot source space is all
    // (R + 1) * H state rows followed by the T token rows.
    const int64_t H = (int64_t) S * W;
    const bool shared = has_shared_tokens(ub);

    dsv4_comp_plan plan;
    plan.n_visible.assign(T, 0);
    plan.n_stream = dsv4_plan_n_stream(ub, S);
    if (S < 2 && ub.n_seqs_unq > 1) {
        throw std::runtime_error("DSV4 single compressed stream cannot serve multiple sequences");
    }

    // (sequence, position) -> token; a later token with the same pair wins.
    std::map<std::pair<tarn_seq_id, tarn_pos>, int32_t> tok_of;
    for (uint32_t i = 0; i < T; i++) {
        for (int32_t k = 0; k < ub.n_seq_id[i]; k++) {
            tok_of[{ub.seq_id[i][k], ub.pos[i]}] = (int32_t) i;
        }
    }
    // Maps a position to its read-space row, preferring a token of this micro-batch over the
    // state, whose ring row may still belong to an older position. With S = 1, W = 8 and four
    // tokens at positions 8 to 11, position 9 gives row 8 + 1 = 9, position 6 gives live row 6 and
    // position -2 gives row 12.
    auto row_index = [&](tarn_seq_id s, tarn_pos p) -> int32_t {
        if (p < 0) {
            return (int32_t) (H + T);
        }
        auto it = tok_of.find({s, p});
        if (it != tok_of.end()) {
            return (int32_t) (H + it->second);
        }
        return (int32_t) (dsv4_stream_offset(S, s, W) + p % W);
    };

    std::vector<persist_candidate> persist;
    std::map<tarn_seq_id, uint32_t> n_blocks;
    std::vector<int32_t> prev_rows;
    std::vector<int32_t> cur_rows;
    int64_t n_kv = 0;

    for (uint32_t i = 0; i < T; i++) {
        const tarn_pos t = ub.pos[i];
        // A token without a position adds nothing to the lists and keeps n_visible at 0, so
        // state_pos can be shorter than T.
        if (t < 0) {
            continue;
        }
        plan.state_pos.push_back((int32_t) (t % ratio));
        // Counts the blocks complete up to and including this token: with ratio 4, position 6 sees
        // 1 entry and position 7 sees 2.
        plan.n_visible[i] = (int32_t) ((t + 1) / ratio);
        n_kv = std::max<int64_t>(n_kv, plan.n_visible[i]);
        for (int32_t k = 0; k < ub.n_seq_id[i]; k++) {
            const tarn_seq_id s = ub.seq_id[i][k];
            const int32_t d = (int32_t) (dsv4_stream_offset(S, s, W) + t % W);
            // Each live row may receive only one token, and the highest position wins whatever the
            // token order. With W = 8, positions 1 and 9 both fall on row 1 and 9 is kept; on
            // equal positions the first token stays.
            auto pc =
                std::find_if(persist.begin(), persist.end(), [d](const persist_candidate & c) { return c.dst == d; });
            if (pc == persist.end()) {
                persist.push_back({d, (int32_t) i, t});
            } else if (pc->pos < t) {
                pc->tok = (int32_t) i;
                pc->pos = t;
            }
            // A block is written by the token that ends it. With ratio 4, position 7 closes block
            // 4 to 7, which goes to compressed row 1 of the stream with write position 4.
            if ((t + 1) % ratio == 0) {
                const tarn_pos b = t - (tarn_pos) ratio + 1;
                plan.state_write_idxs.push_back(dsv4_stream_offset(S, s, n_cells) + t / ratio);
                plan.state_write_pos.push_back(b);
                n_blocks[s]++;
                if (!overlap) {
                    for (tarn_pos r = b; r < b + (tarn_pos) ratio; r++) {
                        plan.state_read_idxs.push_back(row_index(s, r));
                    }
                } else {
                    // An overlapping window also reads the block before its own. For the first
                    // block these positions are negative, so row_index sends them to the extra row
                    // H + T.
                    for (tarn_pos r = b - (tarn_pos) ratio; r < b; r++) {
                        prev_rows.push_back(row_index(s, r));
                    }
                    for (tarn_pos r = b; r < b + (tarn_pos) ratio; r++) {
                        cur_rows.push_back(row_index(s, r));
                    }
                }
            }
        }
    }

    // A padding write goes to the sequence's last compressed row, so that every micro-batch of
    // equal shape makes the same number of writes.
    auto pad_write = [&](tarn_seq_id s, uint32_t j, bool split) {
        plan.state_write_idxs.push_back(dsv4_stream_offset(S, s, n_cells) + n_cells - 1);
        plan.state_write_pos.push_back(0);
        // The padding window repeats the row of one real token, which keeps the read list at full
        // windows without needing a complete block.
        const int32_t row = row_index(s, ub.pos[j]);
        for (uint32_t r = 0; r < ratio; r++) {
            if (split) {
                prev_rows.push_back(row);
                cur_rows.push_back(row);
            } else {
                plan.state_read_idxs.push_back(row);
            }
        }
    };
    // A negative s accepts any sequence. When no token matches, j is left as it was.
    auto first_positioned = [&](tarn_seq_id s, uint32_t & j) {
        for (uint32_t i = 0; i < T; i++) {
            if (ub.pos[i] < 0) {
                continue;
            }
            for (int32_t k = 0; k < ub.n_seq_id[i]; k++) {
                if (s < 0 || ub.seq_id[i][k] == s) {
                    j = i;
                    return true;
                }
            }
        }
        return false;
    };
    if (!plan.state_pos.empty()) {
        if (pad_each && !shared) {
            // A contiguous run of n tokens ends either floor(n / ratio) or ceil(n / ratio) blocks,
            // and u is the upper figure. Six tokens with ratio 4 give u = 2: positions 2 to 7 end
            // two blocks, positions 0 to 5 only one and get one padding write.
            const uint32_t u = (std::max<uint32_t>(1, ub.n_seq_tokens) + ratio - 1) / ratio;
            for (uint32_t k = 0; k < ub.n_seqs_unq; k++) {
                const tarn_seq_id s = ub.seq_id_unq[k];
                const uint32_t v = n_blocks.count(s) ? n_blocks[s] : 0;
                if (v >= u) {
                    continue;
                }
                // More than one missing block cannot come from a contiguous run, so a single
                // padding write would not bring the count up to u.
                if (v + 1 != u) {
                    throw std::runtime_error("DSV4 CSA sequence positions are not contiguous");
                }
                uint32_t j = 0;
                if (first_positioned(s, j)) {
                    pad_write(s, j, overlap);
                }
            }
        } else if (plan.state_write_idxs.empty()) {
            // Here the padding is only a fallback for a micro-batch that ends no block at all, so
            // that the write list is not empty.
            uint32_t j = 0;
            first_positioned(-1, j);
            pad_write(ub.seq_id[j][0], j, pad_each && overlap);
        }
    }

    if (overlap) {
        // The previous halves of all windows come first, then all current halves in the same
        // window order. Padding windows were added to both lists, so the halves still pair up.
        plan.state_read_idxs.insert(plan.state_read_idxs.end(), prev_rows.begin(), prev_rows.end());
        plan.state_read_idxs.insert(plan.state_read_idxs.end(), cur_rows.begin(), cur_rows.end());
    }

    // Rounds up to a multiple of 256, with 256 as the minimum: 300 visible entries give 512. The
    // mask width then changes only in steps of 256.
    plan.n_kv = std::max<int64_t>(256, (n_kv + 255) / 256 * 256);

    std::sort(persist.begin(), persist.end(),
              [](const persist_candidate & a, const persist_candidate & b) { return a.dst < b.dst; });
    for (const auto & c : persist) {
        plan.state_persist_src_idxs.push_back(c.tok);
        plan.state_persist_dst_idxs.push_back(c.dst);
    }

    if (R > 0) {
        // Every stream gets W restore rows and R * W snapshot rows, even if none of its tokens are
        // present, so the list lengths depend only on the cache's shape.
        for (uint32_t o = 0; o < S; o++) {
            tarn_seq_id q = -1;
            if (S == 1) {
                q = ub.n_seqs_unq > 0 ? ub.seq_id_unq[0] : -1;
            } else {
                for (uint32_t k = 0; k < ub.n_seqs_unq; k++) {
                    if (ub.seq_id_unq[k] == (tarn_seq_id) o) {
                        q = (tarn_seq_id) o;
                    }
                }
            }
            const int64_t M = (int64_t) o * W;
            const uint32_t B = q >= 0 ? rollback_of(rollback, q) : 0;
            // A rollback of B tokens reads from snapshot plane B. Without one, or with B beyond R,
            // the offset is 0 and each live row is copied onto itself.
            const int64_t src_off = B >= 1 && B <= R ? (int64_t) B * H : 0;
            for (uint32_t v = 0; v < W; v++) {
                plan.state_restore_src_idxs.push_back((int32_t) (M + src_off + v));
                plan.state_restore_dst_idxs.push_back((int32_t) (M + v));
            }
            std::vector<uint32_t> L;
            if (q >= 0) {
                for (uint32_t i = 0; i < T; i++) {
                    for (int32_t k = 0; k < ub.n_seq_id[i]; k++) {
                        if (ub.seq_id[i][k] == q) {
                            L.push_back(i);
                            break;
                        }
                    }
                }
            }
            const int64_t P = (int64_t) L.size();
            // Plane pi is to hold the stream without its last pi tokens. With P = 5 and pi = 2
            // only the first three tokens count, and the last of them to hit ring row j supplies
            // it. A row hit by none comes from the live plane, as do all rows once pi reaches P.
            for (uint32_t pi = 1; pi <= R; pi++) {
                for (uint32_t j = 0; j < W; j++) {
                    int64_t src = M + j;
                    // A stream with no tokens in this micro-batch copies its snapshots onto
                    // themselves, since its history has not moved.
                    if (P == 0) {
                        src = (int64_t) pi * H + M + j;
                    }
                    for (int64_t l = 0; l < std::max<int64_t>(0, P - pi); l++) {
                        const tarn_pos p = ub.pos[L[l]];
                        if (p >= 0 && (uint32_t) (p % W) == j) {
                            src = (int64_t) (R + 1) * H + L[l];
                        }
                    }
                    plan.state_snapshot_src_idxs.push_back((int32_t) src);
                    plan.state_snapshot_dst_idxs.push_back((int32_t) ((int64_t) pi * H + M + j));
                }
            }
        }
    }

    if (dsv4_compress_debug()) {
        TARN_LOG_DEBUG("%s: ratio=%u, n_tokens=%u, n_seqs_unq=%u, state_persist_dst=%s, state_write_pos=%s\n",
                       "dsv4_build_comp_plan", ratio, T, ub.n_seqs_unq,
                       dsv4_list_str(plan.state_persist_dst_idxs).c_str(), dsv4_list_str(plan.state_write_pos).c_str());
        for (uint32_t k = 0; k < ub.n_seqs_unq; k++) {
            const tarn_seq_id s = ub.seq_id_unq[k];
            TARN_LOG_DEBUG("%s:   seq %d pos [%d, %d] rollback=%u\n", "dsv4_build_comp_plan", s, T > 0 ? ub.pos[0] : -1,
                           T > 0 ? ub.pos[T - 1] : -1, rollback_of(rollback, s));
        }
    }
    return plan;
}

std::vector<dsv4_comp_plan> dsv4_build_comp_plans(const std::vector<tarn_ubatch> & ubatches, uint32_t ratio,
                                                  bool overlap, bool pad_each, uint32_t n_state_rows, uint32_t n_cells,
                                                  uint32_t n_state_stream, uint32_t n_rs_seq,
                                                  const std::vector<uint32_t> & rs_pending) {
    // Works on a copy, because a restore must happen once per sequence: the entry is cleared after
    // the first plan that contains the sequence, and later micro-batches then see 0.
    std::vector<uint32_t> pending = rs_pending;
    std::vector<dsv4_comp_plan> plans;
    plans.reserve(ubatches.size());
    for (const auto & ub : ubatches) {
        plans.push_back(dsv4_build_comp_plan(ub, ratio, overlap, pad_each, n_state_rows, n_cells, n_state_stream,
                                             n_rs_seq, pending));
        for (uint32_t k = 0; k < ub.n_seqs_unq; k++) {
            const tarn_seq_id s = ub.seq_id_unq[k];
            if (s >= 0 && (size_t) s < pending.size()) {
                pending[s] = 0;
            }
        }
    }
    return plans;
}

// The list lengths, not the zeros in them, are what matters here. They have to follow the layout
// that dsv4_build_comp_plan produces, so a change to its lists needs the same change here.
dsv4_comp_plan dsv4_reserve_plan(const tarn_ubatch & ub, uint32_t ratio, bool overlap, uint32_t n_state_rows,
                                 int64_t n_kv, uint32_t n_state_stream, uint32_t n_rs_seq) {
    const uint32_t T = ub.n_tokens;
    const size_t H = (size_t) n_state_stream * n_state_rows;
    dsv4_comp_plan plan;
    plan.n_visible.assign(T, 0);
    plan.n_stream = dsv4_plan_n_stream(ub, n_state_stream);
    plan.n_kv = n_kv;
    if (T == 0) {
        return plan;
    }
    plan.state_pos.assign(T, 0);
    plan.state_persist_src_idxs.assign(std::min<size_t>(H, T), 0);
    plan.state_persist_dst_idxs.assign(std::min<size_t>(H, T), 0);
    if (n_rs_seq > 0) {
        plan.state_restore_src_idxs.assign(H, 0);
        plan.state_restore_dst_idxs.assign(H, 0);
    }
    plan.state_snapshot_src_idxs.assign(H * n_rs_seq, 0);
    plan.state_snapshot_dst_idxs.assign(H * n_rs_seq, 0);
    // Each sequence can end one block more than its share of T / ratio, and one write is kept as
    // the minimum for padding. Ten tokens in 2 sequences with ratio 4 give 2 + 2 = 4 windows.
    const size_t n = T / ratio + std::max<uint32_t>(1, ub.n_seqs);
    plan.state_read_idxs.assign(n * ratio * (overlap ? 2 : 1), 0);
    plan.state_write_idxs.assign(n, 0);
    plan.state_write_pos.assign(n, 0);
    return plan;
}
