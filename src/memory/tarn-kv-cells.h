// The cell bookkeeping of one KV cache stream: per cell its position, sequence set, pending shift
// and extension record; per sequence an ordered set of (position, cell) pairs and a bitset of the
// cells that hold it, so range queries and row lists cost the sequence's cells, not the cache's.
#pragma once

#include "nabla.h"
#include "tarn-batch.h"
#include "tarn.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

// Per-cell extras: 2-D position of the token and the token id (-1 unknown).
struct tarn_kv_cell_ext {
    int32_t x = 0;
    int32_t y = 0;
    int32_t tok = -1;

    bool operator==(const tarn_kv_cell_ext & o) const { return x == o.x && y == o.y && tok == o.tok; }
};

// Cells a group of tokens may see in the row-list form: those of any of its sequences at or above
// pos_lo (-1: no bound).
struct row_group {
    std::vector<int32_t> seq_ids;
    int32_t pos_lo = -1;
};

struct tarn_kv_cells {
    bool has_shift = false;
    std::set<uint32_t> used;
    std::vector<tarn_pos> pos;
    std::vector<tarn_kv_cell_ext> ext;
    std::vector<tarn_pos> shift;
    std::vector<tarn_seq_set> seq;
    std::array<std::set<std::pair<tarn_pos, uint32_t>>, TARN_MAX_SEQ> seq_pos;
    std::array<std::vector<uint64_t>, TARN_MAX_SEQ> seq_cells;

    // ---- queries ----

    uint32_t size() const { return (uint32_t) pos.size(); }
    bool is_empty(uint32_t i) const { return pos[i] == -1; }
    uint32_t get_used() const { return (uint32_t) used.size(); }
    uint32_t used_max_p1() const { return used.empty() ? 0 : *used.rbegin() + 1; }
    tarn_pos pos_get(uint32_t i) const { return pos[i]; }
    tarn_pos get_shift(uint32_t i) const { return shift[i]; }
    bool get_has_shift() const { return has_shift; }
    bool pos_in(uint32_t i, tarn_pos p0, tarn_pos p1) const { return pos[i] >= p0 && pos[i] < p1; }

    // std::out_of_range for a sequence id outside 0..255.
    bool seq_has(uint32_t i, tarn_seq_id s) const { return seq[i].test((size_t) s); }
    uint32_t seq_count(uint32_t i) const { return (uint32_t) seq[i].count(); }
    tarn_seq_id seq_get(uint32_t i) const {
        if (seq[i].none()) {
            return -1;
        }
        // _Find_first is a libstdc++ extension; a word scan keeps the lookup portable and cheap.
        for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
            if (seq[i].test(s)) {
                return (tarn_seq_id) s;
            }
        }
        return -1;
    }

    tarn_pos seq_pos_min(tarn_seq_id s) const {
        const auto & set = seq_pos.at((size_t) s);
        return set.empty() ? -1 : set.begin()->first;
    }
    tarn_pos seq_pos_max(tarn_seq_id s) const {
        const auto & set = seq_pos.at((size_t) s);
        return set.empty() ? -1 : set.rbegin()->first;
    }

    // Calls f(cell) for every cell holding s, in ascending cell order: a walk over the sequence's
    // bitset words below used_max_p1, so the cost is the sequence's cells, not the cache's.
    template <typename F> void for_each_cell_of(tarn_seq_id s, F && f) const {
        const auto & words = seq_cells.at((size_t) s);
        const size_t n_words = std::min(words.size(), (size_t) (used_max_p1() + 63) / 64);
        for (size_t k = 0; k < n_words; k++) {
            uint64_t w = words[k];
            if (w == ~(uint64_t) 0) {
                // a full word (the common run of consecutive cells): no bit scan
                for (uint32_t c = (uint32_t) k * 64; c < (uint32_t) k * 64 + 64; c++) {
                    f(c);
                }
                continue;
            }
            while (w != 0) {
                f((uint32_t) (k * 64 + (uint32_t) __builtin_ctzll(w)));
                w &= w - 1;
            }
        }
    }

    // The cell holding the last position of s at or below p, or -1.
    int32_t seq_cell_at_or_below(tarn_seq_id s, tarn_pos p) const {
        const auto & set = seq_pos.at((size_t) s);
        auto it = set.upper_bound({p, UINT32_MAX});
        if (it == set.begin()) {
            return -1;
        }
        --it;
        return (int32_t) it->second;
    }

    // ---- whole object ----

    void reset() {
        const uint32_t n = size();
        for (uint32_t i = 0; i < n; i++) {
            pos[i] = -1;
            ext[i] = {};
            shift[i] = 0;
            seq[i].reset();
        }
        has_shift = false;
        used.clear();
        for (auto & s : seq_pos) {
            s.clear();
        }
        for (auto & w : seq_cells) {
            std::fill(w.begin(), w.end(), 0);
        }
    }

    void resize(uint32_t n) {
        pos.resize(n);
        ext.resize(n);
        shift.resize(n);
        seq.resize(n);
        for (auto & w : seq_cells) {
            w.clear();
            w.shrink_to_fit();
        }
        reset();
    }

    void reset_shift() {
        has_shift = false;
        std::fill(shift.begin(), shift.end(), 0);
    }

    // ---- per cell ----

    void pos_set(uint32_t i, tarn_pos p) {
        pos[i] = p;
        used.insert(i);
    }

    void seq_add(uint32_t i, tarn_seq_id s) {
        seq[i].set((size_t) s);
        seq_pos_inc(s, i);
    }

    void seq_pos_inc(tarn_seq_id s, uint32_t i) {
        seq_pos.at((size_t) s).insert({pos[i], i});
        auto & words = seq_cells[(size_t) s];
        if (words.empty()) {
            words.assign((size() + 63) / 64, 0);
        }
        words[i / 64] |= (uint64_t) 1 << (i % 64);
    }

    void seq_pos_dec(tarn_seq_id s, uint32_t i) {
        seq_pos.at((size_t) s).erase({pos[i], i});
        auto & words = seq_cells[(size_t) s];
        if (!words.empty()) {
            words[i / 64] &= ~((uint64_t) 1 << (i % 64));
        }
    }

    void seq_pos_rm(uint32_t i) {
        for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
            if (seq[i].test(s)) {
                seq_pos_dec((tarn_seq_id) s, i);
            }
        }
    }

    void seq_pos_add(uint32_t i) {
        for (uint32_t s = 0; s < TARN_MAX_SEQ; s++) {
            if (seq[i].test(s)) {
                seq_pos_inc((tarn_seq_id) s, i);
            }
        }
    }

    void rm(uint32_t i) {
        seq_pos_rm(i);
        seq[i].reset();
        pos[i] = -1;
        ext[i] = {};
        shift[i] = 0;
        used.erase(i);
    }

    // True when the cell fell below position 0 and was emptied (its extension record stays).
    bool pos_add(uint32_t i, tarn_pos d) {
        seq_pos_rm(i);
        pos[i] += d;
        shift[i] += d;
        has_shift = true;
        if (pos[i] < 0) {
            seq[i].reset();
            pos[i] = -1;
            shift[i] = 0;
            used.erase(i);
            return true;
        }
        seq_pos_add(i);
        return false;
    }

    void pos_div(uint32_t i, int d) {
        seq_pos_rm(i);
        const tarn_pos p = pos[i];
        pos[i] = p / d;
        shift[i] += p - p / d;
        seq_pos_add(i);
        has_shift = true;
    }

    // True when the cell became empty.
    bool seq_keep(uint32_t i, tarn_seq_id s) {
        if (seq[i].test((size_t) s)) {
            seq_pos_rm(i);
            seq[i].reset();
            seq[i].set((size_t) s);
            seq_pos_inc(s, i);
            return false;
        }
        if (seq[i].any()) {
            rm(i);
            return true;
        }
        return false;
    }

    // ---- range ----

    // Removes s from its cells at positions [p0, p1); the lowest index of a cell that became
    // empty, or size() when none did.
    uint32_t seq_rm_range(tarn_seq_id s, tarn_pos p0, tarn_pos p1) {
        auto & set = seq_pos.at((size_t) s);
        uint32_t lowest = size();
        auto it = set.lower_bound({p0, 0});
        while (it != set.end() && it->first < p1) {
            const uint32_t c = it->second;
            auto next = std::next(it);
            seq[c].reset((size_t) s);
            seq_pos_dec(s, c);
            if (seq[c].none()) {
                pos[c] = -1;
                ext[c] = {};
                shift[c] = 0;
                used.erase(c);
                lowest = std::min(lowest, c);
            }
            it = next;
        }
        return lowest;
    }

    // ---- partial copies (undo of a simulated placement) ----

    tarn_kv_cells cp(const std::vector<uint32_t> & idxs) const {
        tarn_kv_cells res;
        res.pos.resize(idxs.size());
        res.ext.resize(idxs.size());
        res.shift.resize(idxs.size());
        res.seq.resize(idxs.size());
        for (size_t j = 0; j < idxs.size(); j++) {
            res.pos[j] = pos[idxs[j]];
            res.ext[j] = ext[idxs[j]];
            res.seq[j] = seq[idxs[j]];
        }
        return res;
    }

    void set(const std::vector<uint32_t> & idxs, const tarn_kv_cells & other) {
        for (size_t j = 0; j < idxs.size(); j++) {
            const uint32_t i = idxs[j];
            if (pos[i] == -1 && other.pos[j] != -1) {
                used.insert(i);
            }
            if (pos[i] != -1 && other.pos[j] == -1) {
                used.erase(i);
            }
            if (pos[i] != -1) {
                seq_pos_rm(i);
            }
            pos[i] = other.pos[j];
            ext[i] = other.ext[j];
            seq[i] = other.seq[j];
            if (pos[i] != -1) {
                seq_pos_add(i);
            }
        }
    }

    // ---- row lists ----

    // For each group, n_rows entries of dst: the ascending cells below used_max_p1 that hold one
    // of the group's sequences at a position >= pos_lo, then -1.
    void get_rows(const std::vector<row_group> & groups, int32_t * out, uint32_t n_rows) const {
        const uint32_t n_used = used_max_p1();
        const uint32_t n_words = (n_used + 63) / 64;
        for (size_t g = 0; g < groups.size(); g++) {
            int32_t * dst = out + g * n_rows;
            int32_t * const end = dst + n_rows;
            const row_group & grp = groups[g];
            for (uint32_t k = 0; k < n_words; k++) {
                uint64_t w = 0;
                for (int32_t s : grp.seq_ids) {
                    const auto & words = seq_cells.at((size_t) s);
                    if (k < words.size()) {
                        w |= words[k];
                    }
                }
                while (w != 0) {
                    const uint32_t c = k * 64 + (uint32_t) __builtin_ctzll(w);
                    w &= w - 1;
                    if (c >= n_used) {
                        break;
                    }
                    if (pos[c] < grp.pos_lo) {
                        continue;
                    }
                    NABLA_ASSERT(dst < end);
                    *dst++ = (int32_t) c;
                }
            }
            std::fill(dst, end, -1);
        }
    }
};
