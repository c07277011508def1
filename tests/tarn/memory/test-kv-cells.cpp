// Cell bookkeeping of one KV cache stream: seeded random operation sequences checked against a
// plain per-cell model after every step (invariants, position ranges, used span, row lists), and
// the documented examples.
#include "memory/tarn-kv-cells.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

// The plain model: per cell a position, a sequence set, a shift and an extension record.
struct naive_cells {
    // -1 marks an empty cell, as in the real class.
    std::vector<tarn_pos> pos;
    // The sets are ordered, so the first element is the lowest sequence id, which is what
    // seq_get() is compared with.
    std::vector<std::set<int>> seq;
    std::vector<tarn_pos> shift;
    std::vector<tarn_kv_cell_ext> ext;

    explicit naive_cells(uint32_t n) : pos(n, -1), seq(n), shift(n, 0), ext(n) {}

    // Empties a cell as the real class does. keep_ext exists for one case: a cell whose position
    // is shifted below zero keeps its extension record, while the other ways of emptying it clear
    // the record.
    void empty_cell(uint32_t i, bool keep_ext = false) {
        pos[i] = -1;
        seq[i].clear();
        shift[i] = 0;
        if (!keep_ext) {
            ext[i] = {};
        }
    }
};

// Derives everything again from the plain model and compares it with both the getters and the
// internal indexes. The row-list part draws from the caller's generator, so one seed still
// reproduces the whole run. A failed ASSERT only leaves this function, which is why the caller
// wraps it in ASSERT_NO_FATAL_FAILURE.
void check_against(const tarn_kv_cells & c, const naive_cells & n, std::mt19937 & rng) {
    const uint32_t size = c.size();
    ASSERT_EQ(size, n.pos.size());
    uint32_t used = 0;
    uint32_t max_p1 = 0;
    // Position and cell together form the key, because two cells of a sequence may hold the same
    // position.
    std::map<int, std::set<std::pair<tarn_pos, uint32_t>>> pairs;
    for (uint32_t i = 0; i < size; i++) {
        ASSERT_EQ(c.pos_get(i), n.pos[i]) << "cell " << i;
        ASSERT_EQ(c.get_shift(i), n.shift[i]) << "cell " << i;
        ASSERT_EQ(c.ext[i], n.ext[i]) << "cell " << i;
        ASSERT_EQ(c.is_empty(i), n.pos[i] == -1);
        ASSERT_EQ(c.used.count(i) == 1, n.pos[i] != -1) << "cell " << i;
        if (n.pos[i] == -1) {
            ASSERT_TRUE(c.seq[i].none());
        } else {
            used++;
            // Cells are visited in rising order, so this ends as the highest used cell plus one,
            // or 0 for an empty cache.
            max_p1 = i + 1;
        }
        ASSERT_EQ(c.seq_count(i), n.seq[i].size());
        ASSERT_EQ(c.seq_get(i), n.seq[i].empty() ? -1 : *n.seq[i].begin());
        for (int s : n.seq[i]) {
            ASSERT_TRUE(c.seq_has(i, s));
            pairs[s].insert({n.pos[i], i});
        }
    }
    ASSERT_EQ(c.get_used(), used);
    ASSERT_EQ(c.used_max_p1(), max_p1);
    // The random operations use sequence ids 0 to 7 only. Indexing pairs creates an empty set for
    // an id without cells, which stands for a minimum and maximum of -1.
    for (int s = 0; s < 8; s++) {
        const auto & expect = pairs[s];
        ASSERT_EQ(c.seq_pos[s], expect) << "seq " << s;
        ASSERT_EQ(c.seq_pos_min(s), expect.empty() ? -1 : expect.begin()->first);
        ASSERT_EQ(c.seq_pos_max(s), expect.empty() ? -1 : expect.rbegin()->first);
        for (uint32_t i = 0; i < size; i++) {
            // One bit per cell in 64-bit words: cell 70 is bit 6 of word 1. A sequence may have no
            // words at all, which counts as no cells.
            const bool bit = !c.seq_cells[s].empty() && ((c.seq_cells[s][i / 64] >> (i % 64)) & 1) != 0;
            ASSERT_EQ(bit, n.seq[i].count(s) == 1) << "seq " << s << " cell " << i;
        }
    }

    // Row lists of random groups.
    std::vector<row_group> groups(3);
    for (auto & g : groups) {
        const int k = 1 + (int) (rng() % 3);
        for (int t = 0; t < k; t++) {
            // The same id can be drawn twice, and a cell can belong to several ids of a group; it
            // must still be listed once.
            g.seq_ids.push_back((int) (rng() % 8));
        }
        // A lower bound of -1 admits each used cell, since their positions start at 0.
        g.pos_lo = (rng() % 3 == 0) ? -1 : (int32_t) (rng() % 40);
    }
    // With as many entries as cells, no list can be cut short.
    const uint32_t n_rows = size;
    // The prefill of 7 exposes entries that get_rows() fails to write; unused ones must become -1.
    std::vector<int32_t> dst(groups.size() * n_rows, 7);
    c.get_rows(groups, dst.data(), n_rows);
    for (size_t g = 0; g < groups.size(); g++) {
        std::vector<int32_t> expect;
        for (uint32_t i = 0; i < max_p1; i++) {
            bool any = false;
            for (int s : groups[g].seq_ids) {
                any = any || n.seq[i].count(s) == 1;
            }
            if (any && n.pos[i] >= groups[g].pos_lo) {
                expect.push_back((int32_t) i);
            }
        }
        expect.resize(n_rows, -1);
        ASSERT_EQ(std::vector<int32_t>(dst.begin() + g * n_rows, dst.begin() + (g + 1) * n_rows), expect);
    }
}

std::vector<uint32_t> used_cells(const naive_cells & n) {
    std::vector<uint32_t> r;
    for (uint32_t i = 0; i < n.pos.size(); i++) {
        if (n.pos[i] != -1) {
            r.push_back(i);
        }
    }
    return r;
}

void random_run(uint32_t seed, uint32_t size, int steps) {
    std::mt19937 rng(seed);
    // Each step applies the same operation to c and n, then compares them in full, so a failure
    // points at the operation that caused it.
    tarn_kv_cells c;
    c.resize(size);
    naive_cells n(size);
    for (int step = 0; step < steps; step++) {
        const int op = (int) (rng() % 100);
        const std::vector<uint32_t> used = used_cells(n);
        auto pick_used = [&]() { return used[rng() % used.size()]; };
        // An empty cache forces an insertion, because pick_used() would otherwise divide by a size
        // of zero.
        if (op < 35 || used.empty()) {
            // pos_set + seq_add on an empty cell
            std::vector<uint32_t> empty;
            for (uint32_t i = 0; i < size; i++) {
                if (n.pos[i] == -1) {
                    empty.push_back(i);
                }
            }
            // With no empty cell left the step does nothing and goes on to the next draw.
            if (empty.empty()) {
                continue;
            }
            const uint32_t i = empty[rng() % empty.size()];
            const tarn_pos p = (tarn_pos) (rng() % 50);
            c.pos_set(i, p);
            n.pos[i] = p;
            const tarn_kv_cell_ext e = {(int32_t) (rng() % 5), (int32_t) (rng() % 5), (int32_t) (rng() % 100)};
            c.ext[i] = e;
            n.ext[i] = e;
            // One to three draws, possibly of the same id: adding an id twice must have the effect
            // of adding it once.
            const int k = 1 + (int) (rng() % 3);
            for (int t = 0; t < k; t++) {
                const int s = (int) (rng() % 8);
                c.seq_add(i, s);
                n.seq[i].insert(s);
            }
        } else if (op < 45) {
            const uint32_t i = pick_used();
            c.rm(i);
            n.empty_cell(i);
        } else if (op < 55) {
            const uint32_t i = pick_used();
            // Moves between -10 and +10, so cells at low positions can fall below zero.
            const tarn_pos d = (tarn_pos) (rng() % 21) - 10;
            const bool emptied = c.pos_add(i, d);
            n.pos[i] += d;
            // Shifts add up over several moves until reset_shift() clears them or the cell is
            // emptied.
            n.shift[i] += d;
            const bool expect_emptied = n.pos[i] < 0;
            if (expect_emptied) {
                n.empty_cell(i, true);
            }
            ASSERT_EQ(emptied, expect_emptied);
            // The flag is set even if the move was 0 or emptied the cell.
            ASSERT_TRUE(c.get_has_shift());
        } else if (op < 62) {
            const uint32_t i = pick_used();
            // Divisors 1 to 4, never zero.
            const int d = 1 + (int) (rng() % 4);
            c.pos_div(i, d);
            const tarn_pos p = n.pos[i];
            n.pos[i] = p / d;
            // Records the old position minus the new one: 7 divided by 2 gives 3 and adds 4.
            n.shift[i] += p - p / d;
        } else if (op < 70) {
            // Drawn from all cells, not just used ones: on an empty cell seq_keep() has nothing to
            // empty and returns false.
            const uint32_t i = (uint32_t) (rng() % size);
            const int s = (int) (rng() % 8);
            const bool emptied = c.seq_keep(i, s);
            bool expect = false;
            if (n.seq[i].count(s) == 1) {
                n.seq[i] = {s};
            } else if (!n.seq[i].empty()) {
                n.empty_cell(i);
                expect = true;
            }
            ASSERT_EQ(emptied, expect);
        } else if (op < 82) {
            const int s = (int) (rng() % 8);
            const tarn_pos p0 = (tarn_pos) (rng() % 50);
            // The range is half-open, and p1 may equal p0, in which case nothing is removed.
            const tarn_pos p1 = p0 + (tarn_pos) (rng() % 30);
            const uint32_t got = c.seq_rm_range(s, p0, p1);
            // The call returns the lowest cell that it emptied, or the cache size if there was
            // none. A cell that still has another sequence loses the id but does not count.
            uint32_t expect = size;
            for (uint32_t i = 0; i < size; i++) {
                if (n.seq[i].count(s) == 1 && n.pos[i] >= p0 && n.pos[i] < p1) {
                    n.seq[i].erase(s);
                    if (n.seq[i].empty()) {
                        n.empty_cell(i);
                        expect = std::min(expect, i);
                    }
                }
            }
            ASSERT_EQ(got, expect);
        } else if (op < 95) {
            // cp, disturb, set: the copied cells come back (shifts untouched)
            std::vector<uint32_t> idxs;
            for (uint32_t i = 0; i < size; i++) {
                if (rng() % 4 == 0) {
                    idxs.push_back(i);
                }
            }
            const tarn_kv_cells copy = c.cp(idxs);
            const naive_cells saved = n;
            for (uint32_t i : idxs) {
                // Some used cells are removed and the chosen empty ones are filled, so set() has
                // to both refill and clear cells.
                if (rng() % 2 == 0 && n.pos[i] != -1) {
                    c.rm(i);
                    n.empty_cell(i);
                } else if (n.pos[i] == -1) {
                    c.pos_set(i, 3);
                    c.seq_add(i, 5);
                    n.pos[i] = 3;
                    n.seq[i] = {5};
                }
            }
            c.set(idxs, copy);
            // Only position, sequences and extension return. A removed cell that had a shift of -5
            // before the copy ends with shift 0, because the removal cleared it and set() does not
            // bring it back.
            for (uint32_t i : idxs) {
                n.pos[i] = saved.pos[i];
                n.seq[i] = saved.seq[i];
                n.ext[i] = saved.ext[i];
            }
        } else if (op < 97) {
            c.reset_shift();
            std::fill(n.shift.begin(), n.shift.end(), 0);
            ASSERT_FALSE(c.get_has_shift());
        } else {
            c.reset();
            // A new model also has empty extension records and zero shifts, so reset() must clear
            // those as well.
            n = naive_cells(size);
            ASSERT_FALSE(c.get_has_shift());
        }
        ASSERT_NO_FATAL_FAILURE(check_against(c, n, rng)) << "seed " << seed << " step " << step << " op " << op;
    }
}

}   // namespace

TEST(KvCells, RandomOperationsMatchPlainModel) {
    for (uint32_t seed = 1; seed <= 12; seed++) {
        // Sizes around word boundaries of the per-sequence bitsets.
        const uint32_t size = std::vector<uint32_t>{10, 63, 64, 65, 130, 200}[seed % 6];
        ASSERT_NO_FATAL_FAILURE(random_run(seed, size, 400));
    }
}

TEST(KvCells, ResetKeepsBitsetLengthResizeDropsIt) {
    tarn_kv_cells c;
    c.resize(100);
    c.pos_set(70, 4);
    c.seq_add(70, 3);
    // 100 cells need two 64-bit words; cell 70 lies in the second.
    EXPECT_EQ(c.seq_cells[3].size(), 2u);
    c.reset();
    // reset() clears the bits but keeps both words, whereas resize() below drops the words, whose
    // count would no longer fit 300 cells.
    EXPECT_EQ(c.seq_cells[3], std::vector<uint64_t>(2, 0));
    c.resize(300);
    EXPECT_TRUE(c.seq_cells[3].empty());
    EXPECT_EQ(c.size(), 300u);
}

TEST(KvCells, SequenceIdOutOfRange) {
    tarn_kv_cells c;
    c.resize(4);
    c.pos_set(0, 1);
    // Ids from 256 on must throw, in reading calls as well as in writing ones.
    EXPECT_THROW(c.seq_add(0, 256), std::out_of_range);
    EXPECT_THROW(c.seq_has(0, 300), std::out_of_range);
    EXPECT_THROW(c.seq_pos_max(256), std::out_of_range);
}

// The documented examples.
TEST(KvCells, Examples) {
    {
        tarn_kv_cells c;
        c.resize(10);
        EXPECT_EQ(c.used_max_p1(), 0u);
        EXPECT_EQ(c.get_used(), 0u);
        for (int s = 0; s < TARN_MAX_SEQ; s++) {
            EXPECT_EQ(c.seq_pos_min(s), -1);
            EXPECT_EQ(c.seq_pos_max(s), -1);
        }
    }
    {
        tarn_kv_cells c;
        c.resize(10);
        // Two cells of sequence 0 share position 7. Removing one must leave the other in the
        // index, so the maximum stays 7.
        for (uint32_t i : {3u, 9u}) {
            c.pos_set(i, 7);
            c.seq_add(i, 0);
        }
        EXPECT_EQ(c.seq_pos[0].size(), 2u);
        c.rm(3);
        EXPECT_EQ(c.seq_pos_max(0), 7);
    }
    {
        struct row {
            tarn_pos pos;
            tarn_pos d;
            bool emptied;
            tarn_pos pos_after;
            tarn_pos shift_after;
        };
        // 3 - 5 is below zero: the cell is emptied and its shift returns to 0. 8 - 5 = 3 stays and
        // records -5. The shift flag is set in both cases.
        for (const row & r : std::vector<row>{{3, -5, true, -1, 0}, {8, -5, false, 3, -5}}) {
            tarn_kv_cells c;
            c.resize(4);
            c.pos_set(1, r.pos);
            c.seq_add(1, 0);
            EXPECT_EQ(c.pos_add(1, r.d), r.emptied);
            EXPECT_EQ(c.pos_get(1), r.pos_after);
            EXPECT_EQ(c.get_shift(1), r.shift_after);
            EXPECT_TRUE(c.get_has_shift());
        }
    }
    {
        tarn_kv_cells c;
        c.resize(4);
        c.pos_set(0, 7);
        c.seq_add(0, 0);
        c.pos_div(0, 2);
        EXPECT_EQ(c.pos_get(0), 3);
        EXPECT_EQ(c.get_shift(0), 4);
    }
    {
        tarn_kv_cells c;
        c.resize(8);
        c.pos_set(5, 2);
        c.seq_add(5, 1);
        c.pos_set(2, 3);
        c.seq_add(2, 1);
        // Both cells are emptied and the lower cell number is returned, although cell 5 holds the
        // lower position.
        EXPECT_EQ(c.seq_rm_range(1, 0, 10), 2u);
        EXPECT_TRUE(c.is_empty(5));
        EXPECT_TRUE(c.is_empty(2));
    }
    {
        tarn_kv_cells c;
        c.resize(4);
        c.pos_set(0, 1);
        c.seq_add(0, 0);
        c.seq_add(0, 1);
        c.pos_set(1, 2);
        c.seq_add(1, 1);
        // Cell 0 loses sequence 1 but keeps sequence 0, so it is not emptied; cell 1 has only
        // sequence 1 and is.
        EXPECT_FALSE(c.seq_keep(0, 0));
        EXPECT_EQ(c.seq_count(0), 1u);
        EXPECT_TRUE(c.seq_has(0, 0));
        EXPECT_TRUE(c.seq_keep(1, 0));
        EXPECT_TRUE(c.is_empty(1));
    }
    {
        tarn_kv_cells c;
        c.resize(128);
        const std::vector<std::pair<uint32_t, tarn_pos>> cells = {{4, 10}, {7, 11}, {70, 12}};
        for (auto [i, p] : cells) {
            c.pos_set(i, p);
            c.seq_add(i, 2);
        }
        std::vector<int32_t> dst(4, 99);
        // The bound of 11 leaves out cell 4 at position 10. Cells 7 and 70 come from different
        // bitset words, and the two spare entries change from 99 to -1.
        c.get_rows({{{2}, 11}}, dst.data(), 4);
        EXPECT_EQ(dst, (std::vector<int32_t>{7, 70, -1, -1}));
    }
}
