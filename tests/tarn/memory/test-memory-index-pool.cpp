// The index-pool hybrid memory: the indexer cache beside the hybrid parts, change tracking, the
// k-pool layout (by position and by rank) against a from-scratch rebuild after random cache
// changes, the pools marked new, and the pool inputs of a micro-batch.
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "memory/tarn-memory-index-pool.h"
#include "memory/tarn-state-io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace tarn_test;

namespace {

// The pool helpers and the expected values below use this constant, so they fit only models whose
// kpool is left at the default.
constexpr uint32_t KPOOL = 4;

// Layer 0 recurrent (without state: no layer keeps one), layer 1 attention with an indexer.
struct idx_model {
    kv_test_model tm{2, 2, 4, 4};
    explicit idx_model(bool by_rank = false, uint32_t kpool = KPOOL) {
        tarn_hparams & hp = tm.hp();
        hp.n_embd_r_fixed = 4;
        hp.ssm_d_state = 2;
        hp.ssm_d_inner = 2;
        hp.recurrent_layer_arr[0] = 1;
        hp.indexer_head_size = 4;
        hp.indexer_kpool = kpool;
        hp.indexer_kpool_by_rank = by_rank;
    }
};

// The recurrent filter rejects all layers, so that part follows the sequences without holding a
// state tensor; tests here rely on tail removals succeeding although n_rs_seq is 0. An idx filter
// left empty gives a memory with no indexer cache. Tests of positions and layout need no tensor
// data, so no_alloc defaults to true; a test that saves or restores state must pass false.
std::unique_ptr<tarn_memory_hybrid_idx> make_idx(idx_model & m, uint32_t n_seq_max = 3, bool with_idx = true,
                                                 uint32_t kv_size = 256, bool no_alloc = true) {
    auto attn = [](int32_t il) { return il == 1; };
    auto none = [](int32_t) { return false; };
    tarn_memory_layer_filter_cb idx;
    if (with_idx) {
        idx = attn;
    }
    return std::make_unique<tarn_memory_hybrid_idx>(m.tm.model(), no_alloc, NABLA_TYPE_F32, NABLA_TYPE_F32, false,
                                                    kv_size, 0, TARN_SWA_TYPE_NONE, NABLA_TYPE_F32, NABLA_TYPE_F32,
                                                    n_seq_max, n_seq_max, 0, false, true, attn, none, idx);
}

// Positions are given one by one so that a test can leave gaps in a sequence.
tarn_ubatch seq_ubatch(tarn_seq_id s, const std::vector<tarn_pos> & positions) {
    std::vector<kv_tok> toks;
    for (tarn_pos p : positions) {
        toks.push_back({p, {s}});
    }
    kv_ubatch_opts o;
    o.equal_seqs = true;
    return make_kv_ubatch(toks, o);
}

// Includes both ends: span(0, 9) has ten positions, and b below a gives none.
std::vector<tarn_pos> span(tarn_pos a, tarn_pos b) {
    std::vector<tarn_pos> v;
    for (tarn_pos p = a; p <= b; p++) {
        v.push_back(p);
    }
    return v;
}

// Places the micro-batches as a decode would; each applied micro-batch is handed to check.
void decode(tarn_memory_hybrid_idx & mem, const std::vector<tarn_ubatch> & ubs,
            const std::function<void(tarn_memory_hybrid_idx_context &, const tarn_ubatch &)> & check = {}) {
    // Slots are searched for once, in the attention cache, and passed to the context twice, so the
    // indexer cache uses the very same cells. The tests that compare the two caches depend on
    // this.
    std::vector<slot_info> sinfos = mem.get_mem_attn()->prepare(ubs);
    ASSERT_EQ(sinfos.size(), ubs.size());
    ASSERT_TRUE(mem.get_mem_recr()->prepare(ubs));
    tarn_memory_hybrid_idx_context ctx(&mem, sinfos, sinfos, ubs);
    size_t i = 0;
    // The check runs after apply() and before next(), so it sees the layout and pool state of
    // exactly that micro-batch. The list must hold at least one micro-batch, since the body runs
    // before next() is first asked.
    do {
        ASSERT_TRUE(ctx.apply());
        if (check) {
            check(ctx, ubs[i]);
        }
        i++;
    } while (ctx.next());
}

// Pool start positions of a sequence, by the positions of their cells.
std::vector<std::vector<tarn_pos>> pool_positions(const kpool_seq & sq) {
    std::vector<std::vector<tarn_pos>> out;
    // A pool is stored as a start index into cells, a list of (position, cell) pairs in position
    // order. Its members are therefore KPOOL successive pairs, whose cell numbers need not be
    // adjacent.
    for (uint32_t start : sq.pools) {
        std::vector<tarn_pos> p;
        for (uint32_t j = 0; j < KPOOL; j++) {
            p.push_back(sq.cells[start + j].first);
        }
        out.push_back(p);
    }
    return out;
}

// The pools of a sequence cut from scratch.
std::vector<uint32_t> reference_pools(const std::vector<std::pair<tarn_pos, uint32_t>> & cells, uint32_t kpool,
                                      bool by_rank) {
    // By rank, each full run of kpool cells is a pool, whatever the positions. By position, a pool
    // must start a multiple of kpool after the first position and have no gap. For positions 0 to
    // 4 and 6 to 9 with kpool 4, ranks give starts 0 and 4. Positions give only start 0: position
    // 4 is aligned but lacks 5, and position 6 is not aligned. Cells left over at the end form no
    // pool.
    std::vector<uint32_t> pools;
    if (cells.empty()) {
        return pools;
    }
    const tarn_pos base = cells[0].first;
    size_t i = 0;
    while (i + kpool <= cells.size()) {
        if (by_rank) {
            pools.push_back((uint32_t) i);
            i += kpool;
            continue;
        }
        bool ok = (cells[i].first - base) % (tarn_pos) kpool == 0;
        for (uint32_t j = 1; ok && j < kpool; j++) {
            ok = cells[i + j].first == cells[i].first + (tarn_pos) j;
        }
        if (ok) {
            pools.push_back((uint32_t) i);
            i += kpool;
        } else {
            // After a miss the start moves by one cell only, since the next aligned position may
            // follow directly after a gap.
            i++;
        }
    }
    return pools;
}

}   // namespace

TEST(KpoolLayout, ExamplesFromPositionsAndRanks) {
    struct row {
        const char * name;
        bool by_rank;
        std::vector<tarn_pos> positions;
        std::vector<std::vector<tarn_pos>> pools;
    };
    const std::vector<tarn_pos> no5 = {0, 1, 2, 3, 4, 6, 7, 8, 9};
    for (const row & r : std::vector<row>{
             {"position, 0..9", false, span(0, 9), {{0, 1, 2, 3}, {4, 5, 6, 7}}},
             {"position, 5 missing", false, no5, {{0, 1, 2, 3}}},
             {"rank, 5 missing", true, no5, {{0, 1, 2, 3}, {4, 6, 7, 8}}},
             {"position, base 2", false, span(2, 11), {{2, 3, 4, 5}, {6, 7, 8, 9}}},
         }) {
        SCOPED_TRACE(r.name);
        idx_model m(r.by_rank);
        auto mem = make_idx(m);
        decode(*mem, {seq_ubatch(0, r.positions)});
        const tarn_kpool_layout & lay = mem->get_kpool_lay();
        EXPECT_EQ(pool_positions(lay.seqs[0]), r.pools);
        // The count covers the pools of all sequences; only sequence 0 is filled here, so it
        // equals that sequence's own number.
        EXPECT_EQ(lay.n_pool_real, r.pools.size());
    }
}

TEST(KpoolLayout, PadLeavesASlot) {
    struct row {
        uint32_t n, pad;
    };
    // In these rows the result is n + 1 rounded up to a multiple of 64, so at least one entry is
    // left past the real pools. That is why 63 still fits in 64 but 64 already needs 128.
    for (const row & r : std::vector<row>{{0, 64}, {63, 64}, {64, 128}, {100, 128}}) {
        EXPECT_EQ(kpool_pad(r.n), r.pad) << r.n;
    }
}

// Tokens at positions 7 and 9 of a sequence with pools [0-3] and [4-7]: which pools they see and
// their unfinished pools.
TEST(KpoolInputs, VisiblePoolsAndTails) {
    for (bool by_rank : {false, true}) {
        SCOPED_TRACE(by_rank ? "rank" : "position");
        idx_model m(by_rank);
        auto mem = make_idx(m);
        // The cache starts out empty, so the ten tokens land in cells 0 to 9, and token index,
        // position and cell number are the same in all the checks below.
        decode(*mem, {seq_ubatch(0, span(0, 9))}, [&](tarn_memory_hybrid_idx_context & ctx, const tarn_ubatch & ub) {
            const uint32_t n_pool = ctx.get_n_pool();
            const uint32_t n_new_g = ctx.get_n_new_g();
            EXPECT_EQ(n_pool, 64u);
            EXPECT_EQ(ctx.get_kpool_state().n_new, 2u);
            host_tensors t;
            nabla_tensor * pool_cells = t.add(NABLA_TYPE_I32, n_pool);
            nabla_tensor * pool_idxs = t.add(NABLA_TYPE_I32, KPOOL, n_pool);
            nabla_tensor * pool_mask = t.add(NABLA_TYPE_F32, n_pool, ub.n_tokens);
            nabla_tensor * tail_idxs = t.add(NABLA_TYPE_I32, KPOOL - 1, ub.n_tokens);
            // Each token has 11 entries: 2 pools of 4 cells, then up to 3 cells of its unfinished
            // pool. A full fourth cell would make that a pool of its own, hence KPOOL - 1.
            nabla_tensor * sel_mask = t.add(NABLA_TYPE_F32, 2 * KPOOL + KPOOL - 1, 1, 1, ub.n_tokens);
            nabla_tensor * new_idxs = t.add(NABLA_TYPE_I32, KPOOL * n_new_g);
            nabla_tensor * new_rep = t.add(NABLA_TYPE_I64, n_new_g);
            nabla_tensor * new_pos = t.add(NABLA_TYPE_I32, 4 * n_new_g);
            t.alloc();
            ctx.set_input_kpool(pool_cells, pool_idxs, pool_mask, tail_idxs, sel_mask, new_idxs, new_rep, &ub, new_pos);
            // The index n_kv, one past the last visible cell, stands for "no cell" in the index
            // tensors.
            const int32_t n_kv = (int32_t) ctx.get_idx()->get_n_kv();
            const auto cells = read_tensor<int32_t>(pool_cells);
            // A pool is represented by its last cell, so [0-3] and [4-7] give 3 and 7.
            EXPECT_EQ(cells[0], 3);
            EXPECT_EQ(cells[1], 7);
            EXPECT_EQ(cells[2], 0);   // padding: the first token's cell
            const auto idxs = read_tensor<int32_t>(pool_idxs);
            EXPECT_EQ(std::vector<int32_t>(idxs.begin() + 4, idxs.begin() + 8), std::vector<int32_t>({4, 5, 6, 7}));
            // Index 8 opens the third row of four, which is the first padding row, as only two
            // pools exist.
            EXPECT_EQ(idxs[8], n_kv);
            const auto mask = read_tensor<float>(pool_mask);
            const auto tails = read_tensor<int32_t>(tail_idxs);
            const auto sel = read_tensor<float>(sel_mask);
            struct tok {
                uint32_t i;
                int visible;
                std::vector<int32_t> tail;
            };
            // A token sees the pools that end at or before its own position, and its tail lists
            // the unfinished cells from the newest back. Token 9 sees both pools and has 9 and 8
            // left over. Token 7 completes [4-7], so it sees that pool too and has no tail. Token
            // 5 sees one pool and has 5 and 4. Token 2 sees none and fills all three tail places.
            for (const tok & k : std::vector<tok>{
                     {9, 2, {9, 8, n_kv}}, {7, 2, {n_kv, n_kv, n_kv}}, {5, 1, {5, 4, n_kv}}, {2, 0, {2, 1, 0}}}) {
                SCOPED_TRACE(k.i);
                // A mask value of 0 lets the token see the pool. The pools of the sequence are in
                // position order, so the visible ones come first and the padding stays masked.
                for (uint32_t p = 0; p < n_pool; p++) {
                    EXPECT_EQ(mask[(size_t) k.i * n_pool + p] == 0.0f, (int) p < k.visible) << p;
                }
                EXPECT_EQ(std::vector<int32_t>(tails.begin() + k.i * 3, tails.begin() + k.i * 3 + 3), k.tail);
                const size_t n_sel = 2 * KPOOL + KPOOL - 1;
                for (size_t q = 0; q < 2 * KPOOL; q++) {
                    EXPECT_EQ(sel[k.i * n_sel + q] == 0.0f, (int) q < k.visible * (int) KPOOL) << q;
                }
                // Tail places that hold n_kv must be masked, since there is no key to read for
                // them.
                for (size_t j = 0; j < KPOOL - 1; j++) {
                    EXPECT_EQ(sel[k.i * n_sel + 2 * KPOOL + j] == 0.0f, k.tail[j] != n_kv) << j;
                }
            }
            const auto rep = read_tensor<int64_t>(new_rep);
            // The pooled key is written to the row of the pool's last cell, the same cell that
            // pool_cells names for reading it.
            EXPECT_EQ(rep[0], 3);
            EXPECT_EQ(rep[1], 7);
            const auto npos = read_tensor<int32_t>(new_pos);
            // The tensor has four blocks of n_new_g entries. The first and the last block are
            // checked, and both hold the start position of a pool, so the second pool gives 4 in
            // each.
            EXPECT_EQ(npos[0], 0);
            EXPECT_EQ(npos[1], 4);
            EXPECT_EQ(npos[3 * n_new_g + 1], 4);
            const auto nidx = read_tensor<int32_t>(new_idxs);
            for (uint32_t k = 2; k < n_new_g; k++) {
                // padding rows never hold a pooled key
                EXPECT_NE(rep[k], 3);
                EXPECT_NE(rep[k], 7);
                // A padding row names the same cell as its first source and as its target.
                EXPECT_EQ(nidx[k * KPOOL], rep[k]);
            }
        });
    }
}

// Removing positions 6 and up cuts the layout at 6 and marks the pools ending at 6 or later.
TEST(KpoolLayout, RemovalCutsAndMarks) {
    idx_model m;
    auto mem = make_idx(m);
    decode(*mem, {seq_ubatch(0, span(0, 11))});
    EXPECT_EQ(mem->get_kpool_lay().seqs[0].pools.size(), 3u);
    ASSERT_TRUE(mem->seq_rm(0, 6, -1));
    // The mark is the lowest changed position. Pool [4-7] ends after it and loses members, while
    // [0-3] lies wholly before it and can be kept.
    EXPECT_EQ(mem->get_kpool_dirty()[0], 6);
    // Two micro-batches in one decode show the pool being closed step by step: after position 6
    // the run 4, 5, 6 is still one short, so nothing is new; position 7 completes it and exactly
    // one pool is new.
    decode(*mem, {seq_ubatch(0, {6}), seq_ubatch(0, {7})},
           [&](tarn_memory_hybrid_idx_context & ctx, const tarn_ubatch & ub) {
               const tarn_kpool_layout & lay = mem->get_kpool_lay();
               const tarn_kpool_state & st = ctx.get_kpool_state();
               if (ub.pos[0] == 6) {
                   EXPECT_EQ(pool_positions(lay.seqs[0]), (std::vector<std::vector<tarn_pos>>{{0, 1, 2, 3}}));
                   EXPECT_EQ(st.n_new, 0u);
               } else {
                   EXPECT_EQ(pool_positions(lay.seqs[0]),
                             (std::vector<std::vector<tarn_pos>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
                   EXPECT_EQ(st.n_new, 1u);
                   // A pool counts as new when its stamp equals the current epoch, so stamps left
                   // from earlier batches need no clearing. Sequence 0 is the only one in use, so
                   // index 1 is its second pool.
                   EXPECT_EQ(st.is_new[1], st.epoch);
                   EXPECT_NE(st.is_new[0], st.epoch);
               }
           });
    // Applying the batch has used up the marks; INT32_MAX means that nothing has changed since.
    for (int32_t d : mem->get_kpool_dirty()) {
        EXPECT_EQ(d, INT32_MAX);
    }
}

TEST(IndexPoolMemory, ChangeTracking) {
    idx_model m;
    auto mem = make_idx(m);
    decode(*mem, {seq_ubatch(0, span(0, 119))});
    decode(*mem, {seq_ubatch(1, span(0, 59))});
    struct row {
        const char * name;
        std::function<void()> op;
        std::vector<int32_t> want;   // sequences 0, 1, 2
    };
    const int32_t U = INT32_MAX;
    // The rows run in order on one memory, and "divide" depends on the copy made just before it.
    // Each expected value is the lowest position touched. Shifting sequence 1 from 50 by -10 gives
    // 40 and not 50, because the moved cells now begin at 40. A copy marks only the destination,
    // from its start. Keeping sequence 0 marks all three, the kept one included.
    for (const row & r : std::vector<row>{
             {"remove from 100", [&] { mem->seq_rm(0, 100, -1); }, {100, U, U}},
             {"remove from 0", [&] { mem->seq_rm(0, 0, 50); }, {0, U, U}},
             {"shift back", [&] { mem->seq_add(1, 50, -1, -10); }, {U, 40, U}},
             {"copy", [&] { mem->seq_cp(1, 2, -1, -1); }, {U, U, 0}},
             // the copy shares its cells: their positions move for both sequences
             {"divide", [&] { mem->seq_div(1, 0, -1, 2); }, {U, 0, 0}},
             {"keep", [&] { mem->seq_keep(0); }, {0, 0, 0}},
             {"remove every sequence", [&] { mem->seq_rm(-1, -1, -1); }, {0, 0, 0}},
         }) {
        SCOPED_TRACE(r.name);
        // Without this reset a row would also see the marks of the rows before it, since a mark
        // holds the lowest position so far.
        mem->reset_kpool_dirty();
        r.op();
        for (int s = 0; s < 3; s++) {
            EXPECT_EQ(mem->get_kpool_dirty()[(size_t) s], r.want[(size_t) s]) << s;
        }
    }
}

TEST(IndexPoolMemory, WithoutIndexerFilterActsAsHybrid) {
    idx_model m;
    auto mem = make_idx(m, 2, false);
    EXPECT_EQ(mem->get_mem_idx(), nullptr);
    decode(*mem, {seq_ubatch(0, span(0, 5))},
           [&](tarn_memory_hybrid_idx_context & ctx, const tarn_ubatch &) { EXPECT_EQ(ctx.get_idx(), nullptr); });
    EXPECT_EQ(mem->seq_pos_max(0), 5);
    EXPECT_TRUE(mem->seq_rm(0, 3, -1));
    EXPECT_EQ(mem->seq_pos_max(0), 2);
}

TEST(IndexPoolMemory, FullContextSizesForTheWorstCase) {
    idx_model m;
    auto mem = make_idx(m, 2);
    auto full = mem->init_full();
    auto * ctx = dynamic_cast<tarn_memory_hybrid_idx_context *>(full.get());
    ASSERT_NE(ctx, nullptr);
    // The cache of 256 cells can hold 64 pools of 4, counted once for each of the 2 sequences,
    // which gives 128 new pools. Padding leaves a spare entry, so the pool count becomes 192.
    EXPECT_EQ(ctx->get_n_new_g(), 256u / KPOOL * 2);
    EXPECT_EQ(ctx->get_n_pool(), kpool_pad(256u / KPOOL * 2));
}

// After random appends, removals, shifts and copies the incrementally kept layout equals one cut
// from scratch, and every pool that is not exactly as before is marked new in the next batch.
TEST(KpoolLayout, IncrementalEqualsRebuild) {
    for (bool by_rank : {false, true}) {
        SCOPED_TRACE(by_rank ? "rank" : "position");
        // Fixed seeds make each run repeat the same operations, so a failure can be reproduced.
        std::mt19937 rng(by_rank ? 7 : 11);
        idx_model m(by_rank);
        auto mem = make_idx(m, 3, true, 1024);
        std::map<uint32_t, std::vector<std::vector<std::pair<tarn_pos, uint32_t>>>> before;
        auto snapshot = [&]() {
            // Stores the pools by content, as (position, cell) pairs, and not by index, because a
            // pool may keep its members while its place in the list moves.
            before.clear();
            const tarn_kpool_layout & lay = mem->get_kpool_lay();
            for (uint32_t s = 0; s < 3; s++) {
                for (uint32_t start : lay.seqs[s].pools) {
                    before[s].emplace_back(lay.seqs[s].cells.begin() + start,
                                           lay.seqs[s].cells.begin() + start + KPOOL);
                }
            }
        };
        auto check = [&](tarn_memory_hybrid_idx_context & ctx, const tarn_ubatch &) {
            const tarn_kpool_layout & lay = mem->get_kpool_lay();
            const tarn_kpool_state & st = ctx.get_kpool_state();
            // Pools are numbered across all sequences, in sequence order, and is_new uses that
            // number.
            uint32_t ip_all = 0;
            for (uint32_t s = 0; s < 3; s++) {
                const kpool_seq & sq = lay.seqs[s];
                // The indexer cache is the reference: its ordered pairs for the sequence must
                // match the cells the layout has kept up step by step.
                const auto & src = mem->get_mem_idx()->get_stream_cells(0).seq_pos[s];
                using cell_list = std::vector<std::pair<tarn_pos, uint32_t>>;
                ASSERT_EQ(sq.cells, cell_list(src.begin(), src.end())) << s;
                ASSERT_EQ(sq.pools, reference_pools(sq.cells, KPOOL, by_rank)) << s;
                for (uint32_t start : sq.pools) {
                    const std::vector<std::pair<tarn_pos, uint32_t>> pool(sq.cells.begin() + start,
                                                                          sq.cells.begin() + start + KPOOL);
                    const auto & old = before[s];
                    const bool same = std::find(old.begin(), old.end(), pool) != old.end();
                    // a pool ending in a row another new pool already claimed shares its pooled key
                    const size_t r = pool.back().second;
                    if (!same) {
                        // The epoch is looked up by the row of the pool's last cell, where the
                        // pooled key is stored. This holds even when two sequences share that cell
                        // and only one of their pools is listed as new.
                        EXPECT_EQ(st.cell_epoch[r], st.epoch) << "sequence " << s << " pool at " << start;
                        EXPECT_TRUE(st.is_new[ip_all] == st.epoch || st.n_new > 0);
                    }
                    ip_all++;
                }
            }
            // Taken after each micro-batch, so the next check compares against the last applied
            // layout, with all removals, shifts and copies since then counted as changes.
            snapshot();
        };
        auto append = [&](tarn_seq_id s, int n) {
            // An empty sequence reports -1 and so starts again at position 0.
            const tarn_pos p0 = mem->seq_pos_max(s) + 1;
            decode(*mem, {seq_ubatch(s, span(p0, p0 + n - 1))}, check);
        };
        for (tarn_seq_id s = 0; s < 3; s++) {
            append(s, 10);
        }
        for (int step = 0; step < 200; step++) {
            const tarn_seq_id s = (tarn_seq_id) (rng() % 3);
            const tarn_pos max = mem->seq_pos_max(s);
            switch (rng() % 5) {
                case 0:
                case 1: break;
                case 2:
                    // a removal the recurrent part refuses (a state shared after a copy) changes nothing
                    if (max > 0) {
                        mem->seq_rm(s, (tarn_pos) (rng() % (uint32_t) (max + 1)), -1);
                    }
                    break;
                case 3:
                    // With max above 4, a lies between 1 and max - 2, and one to three positions
                    // are cut. For a = 5 and b = 7, positions 5 and 6 go and those from 7 on move
                    // down by 2. The shift is made only if the removal was accepted, otherwise the
                    // moved positions would run into those still there.
                    if (max > 4) {
                        // a hole closed again, as a context shift does
                        const tarn_pos a = (tarn_pos) (rng() % (uint32_t) (max - 2)) + 1;
                        const tarn_pos b = a + 1 + (tarn_pos) (rng() % 3);
                        if (mem->seq_rm(s, a, b)) {
                            mem->seq_add(s, b, -1, a - b);
                        }
                    } else {
                        // Moves the whole sequence up, so its first position, from which pools are
                        // aligned, changes as well.
                        mem->seq_add(s, 0, -1, 1 + (tarn_pos) (rng() % 3));
                    }
                    break;
                case 4: {
                    const tarn_seq_id d = (s + 1) % 3;
                    // The destination is emptied first so that the copy does not mix with its old
                    // cells.
                    ASSERT_TRUE(mem->seq_rm(d, -1, -1));
                    mem->seq_cp(s, d, -1, -1);
                    break;
                }
            }
            // Clears all sequences well before the 1024 cells run out; a step appends at most 6
            // tokens, so decode always finds room.
            if (mem->get_mem_idx()->get_stream_cells(0).get_used() > 900) {
                mem->seq_rm(-1, -1, -1);
            }
            // Each step ends with an append, which is what runs the check. Its sequence is drawn
            // anew, so a change made to one sequence must also be picked up by a batch for
            // another.
            append((tarn_seq_id) (rng() % 3), 1 + (int) (rng() % 6));
        }
    }
}

// A restored sequence lands in the same cells of the attention and indexer caches and is marked
// changed from its start.
TEST(IndexPoolMemory, StateRoundTripMirrorsCells) {
    idx_model m;
    // Real buffers are needed here, because the saved state includes the contents of the key rows.
    auto src = make_idx(m, 2, true, 256, false);
    decode(*src, {seq_ubatch(1, span(0, 9))});
    tarn_io_write_dummy count(false);
    src->state_write(count, 1);
    std::vector<uint8_t> buf(count.n_bytes());
    {
        tarn_io_write_host w(buf.data(), buf.size());
        src->state_write(w, 1);
    }
    auto dst = make_idx(m, 2, true, 256, false);
    // Sequence 0 takes cells in the target beforehand, so the restored sequence cannot simply
    // reuse the cell numbers of the source.
    decode(*dst, {seq_ubatch(0, span(0, 2))});
    dst->reset_kpool_dirty();
    {
        tarn_io_read_host r(buf.data(), buf.size());
        dst->state_read(r, 1);
    }
    EXPECT_EQ(dst->get_kpool_dirty()[1], 0);
    EXPECT_EQ(dst->get_kpool_dirty()[0], INT32_MAX);
    const auto & a = dst->get_mem_attn()->get_stream_cells(0).seq_pos[1];
    const auto & i = dst->get_mem_idx()->get_stream_cells(0).seq_pos[1];
    EXPECT_EQ(a.size(), 10u);
    // The entries are (position, cell) pairs, so equality means the same cells and not just the
    // same positions.
    EXPECT_EQ(a, i);
    EXPECT_EQ(dst->seq_pos_max(1), 9);

    // a broken indexer part leaves no trace of the sequence in any member
    std::vector<uint8_t> bad = buf;
    // The indexer part is last in the buffer, so cutting 4 bytes off the end makes the read fail
    // after the attention and recurrent parts are in, and these must be undone too.
    bad.resize(bad.size() - 4);
    auto other = make_idx(m, 2, true, 256, false);
    tarn_io_read_host r(bad.data(), bad.size());
    EXPECT_ANY_THROW(other->state_read(r, 1));
    r.discard();
    EXPECT_EQ(other->get_mem_attn()->seq_pos_max(1), -1);
    EXPECT_EQ(other->get_mem_idx()->seq_pos_max(1), -1);
    EXPECT_EQ(other->get_mem_recr()->seq_pos_max(1), -1);
}

TEST(IndexPoolMemory, MadeThroughTheModuleTable) {
    idx_model m;
    auto & table = tarn_memory_constructors_table();
    // The entry is checked before it is called, since an empty std::function would throw.
    ASSERT_TRUE((bool) table.memory_hybrid_idx);
    std::unique_ptr<tarn_memory_i> mem(table.memory_hybrid_idx(
        m.tm.model(), true, NABLA_TYPE_F16, NABLA_TYPE_F32, false, 256, 0, TARN_SWA_TYPE_NONE, NABLA_TYPE_F32,
        NABLA_TYPE_F32, 1, 1, 0, false, true, [](int32_t il) { return il == 1; }, [](int32_t) { return false; },
        [](int32_t il) { return il == 1; }));
    auto * idx = dynamic_cast<tarn_memory_hybrid_idx *>(mem.get());
    ASSERT_NE(idx, nullptr);
    ASSERT_NE(idx->get_mem_idx(), nullptr);
    // key rows of row_keys x key length, one head, no rope
    EXPECT_EQ(idx->get_mem_idx()->get_layers().at(0).k->ne[0], 3 * 4);
    // The key type given to the constructor carries through to the indexer cache; at(0) is its
    // first layer, which is layer 1 of the model.
    EXPECT_EQ(idx->get_mem_idx()->get_layers().at(0).k->type, NABLA_TYPE_F16);
    EXPECT_EQ(idx->get_hparams_idx().rope_type, -1);
}
