#pragma once
// A host simulator of the DSV4 compression plans: applies a plan to live and snapshot planes and
// to the compressed rows of one kind, one float per row, with a scalar stand-in compressor (a
// position-weighted sum of the window rows). The new row of a token is its token id.
#include "memory/tarn-kv-cache-dsv4-plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn_test {

// One compressed kind for one sequence-stream layout: whole state tensor (live plane, then the
// snapshot planes) and the compressed cache rows, one float per row.
struct comp_sim {
    uint32_t ratio, W, S, R, C;
    bool overlap, pad_each;
    std::vector<double> state;   // (R+1)*S*W rows
    std::vector<double> cache;   // S*C rows

    comp_sim(uint32_t ratio, uint32_t W, uint32_t S, uint32_t R, uint32_t C, bool overlap, bool pad_each) :
        ratio(ratio), W(W), S(S), R(R), C(C), overlap(overlap), pad_each(pad_each),
        state((size_t) (R + 1) * S * W, 0.0), cache((size_t) S * C, 0.0) {}

    // The stand-in compressor: a position-weighted sum of the window rows.
    static double compress(const std::vector<double> & rows) {
        double v = 0.0;
        for (size_t k = 0; k < rows.size(); k++) {
            v += (double) (k + 1) * rows[k];
        }
        return v;
    }

    void apply(const dsv4_comp_plan & p, const tarn_ubatch & ub) {
        const size_t H = (size_t) S * W;
        const size_t T = ub.n_tokens;
        std::vector<double> fresh(T);
        for (size_t i = 0; i < T; i++) {
            fresh[i] = (double) ub.token[i];
        }
        std::vector<double> whole = state;
        for (size_t k = 0; k < p.state_restore_src_idxs.size(); k++) {
            state[p.state_restore_dst_idxs[k]] = whole[p.state_restore_src_idxs[k]];
        }
        std::vector<double> read(state.begin(), state.begin() + H);
        read.insert(read.end(), fresh.begin(), fresh.end());
        read.push_back(0.0);
        const size_t nw = p.state_write_idxs.size();
        ASSERT_EQ(p.state_read_idxs.size(), nw * ratio * (overlap ? 2 : 1));
        for (size_t w = 0; w < nw; w++) {
            std::vector<double> rows;
            if (overlap) {
                for (uint32_t k = 0; k < ratio; k++) {
                    rows.push_back(read[p.state_read_idxs[w * ratio + k]]);
                }
            }
            const size_t base = overlap ? (nw + w) * ratio : w * ratio;
            for (uint32_t k = 0; k < ratio; k++) {
                rows.push_back(read[p.state_read_idxs[base + k]]);
            }
            cache[p.state_write_idxs[w]] = compress(rows);
        }
        std::vector<double> snap_src = state;
        snap_src.insert(snap_src.end(), fresh.begin(), fresh.end());
        for (size_t k = 0; k < p.state_snapshot_src_idxs.size(); k++) {
            state[p.state_snapshot_dst_idxs[k]] = snap_src[p.state_snapshot_src_idxs[k]];
        }
        for (size_t k = 0; k < p.state_persist_src_idxs.size(); k++) {
            state[p.state_persist_dst_idxs[k]] = fresh[p.state_persist_src_idxs[k]];
        }
    }

    void run(const std::vector<tarn_ubatch> & ubs, std::vector<uint32_t> & pending) {
        const auto plans = dsv4_build_comp_plans(ubs, ratio, overlap, pad_each, W, C, S, R, pending);
        for (size_t k = 0; k < ubs.size(); k++) {
            apply(plans[k], ubs[k]);
        }
        std::fill(pending.begin(), pending.end(), 0u);
    }

    // Complete-block rows of a sequence and its live rows.
    std::vector<double> result(tarn_seq_id s, tarn_pos n_pos) const {
        std::vector<double> r(cache.begin() + (size_t) s * C, cache.begin() + (size_t) s * C + n_pos / ratio);
        r.insert(r.end(), state.begin() + (size_t) s * W, state.begin() + (size_t) (s + 1) * W);
        return r;
    }
};

}   // namespace tarn_test
