// Compression plans of the DSV4 cache: the worked examples as one table, and the host simulator
// showing that cutting one token stream into micro-batches differently gives the same rows.
#include "dsv4-plan-sim.h"
#include "kv-cache-fixtures.h"
#include "memory/tarn-kv-cache-dsv4-plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using iv = std::vector<int32_t>;

// Gives each token exactly one sequence, so nothing built here is coupled across sequences.
// Positions go through as given, which lets the cases feed gaps and -1 straight to the planner.
std::vector<kv_tok> toks_at(tarn_seq_id s, const std::vector<tarn_pos> & ps) {
    std::vector<kv_tok> t;
    for (tarn_pos p : ps) {
        t.push_back({p, {s}});
    }
    return t;
}

// A case sets either check or error and leaves the other null. One plane has H = S * W rows: live
// rows are 0..H-1, snapshot plane k starts at k * H, and the rows of the micro-batch's own tokens
// start at (R + 1) * H, after all planes.
struct plan_case {
    const char * name;
    std::vector<kv_tok> toks;
    uint32_t ratio, W, S, R;
    bool overlap, pad_each;
    std::vector<uint32_t> rollback;
    uint32_t n_seqs;   // sequence sets of the micro-batch (0: one per sequence)
    std::function<void(const dsv4_comp_plan &)> check;
    const char * error;   // expected runtime error, or null
};

TEST(Dsv4Plan, WorkedExamples) {
    // Cells per stream. Cell c of stream s has index s * 256 + c, which is where the expected 255
    // and 511 come from.
    const uint32_t C = 256;
    auto pos07 = toks_at(0, {0, 1, 2, 3, 4, 5, 6, 7});
    std::vector<kv_tok> two = toks_at(0, {2, 3});
    for (auto & t : toks_at(1, {4, 5})) {
        two.push_back(t);
    }
    const std::vector<plan_case> cases = {
        {"positions 0..7",
         pos07,
         4,
         4,
         1,
         0,
         false,
         true,
         {},
         0,
         [](const dsv4_comp_plan & p) {
             EXPECT_EQ(p.state_pos, (iv{0, 1, 2, 3, 0, 1, 2, 3}));
             // The count of finished blocks is (pos + 1) / ratio, so position 3 already sees the
             // block it closes (4 / 4 = 1) while position 2 sees none.
             EXPECT_EQ(p.n_visible, (iv{0, 0, 0, 1, 1, 1, 1, 2}));
             EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{0, 1}));
             EXPECT_EQ(p.state_write_pos, (iv{0, 4}));
             // With H = 4 and no snapshot planes the new rows are 4..11, and each written block
             // lists its four source rows in order.
             EXPECT_EQ(p.state_read_idxs, (iv{4, 5, 6, 7, 8, 9, 10, 11}));
             // Positions 0 and 4 share live row 0 (pos % W), and only the later one may be stored.
             // So the last four tokens, numbers 4..7 of the micro-batch, are the ones that
             // persist.
             EXPECT_EQ(p.state_persist_src_idxs, (iv{4, 5, 6, 7}));
             EXPECT_EQ(p.state_persist_dst_idxs, (iv{0, 1, 2, 3}));
             EXPECT_EQ(p.n_kv, 256);
             EXPECT_EQ(p.n_stream, 1u);
             EXPECT_TRUE(p.state_restore_src_idxs.empty());
         },
         nullptr},
        {"positions 0..7 with overlap",
         pos07,
         4,
         8,
         1,
         0,
         true,
         true,
         {},
         0,
         [](const dsv4_comp_plan & p) {
             // H = 8, new rows 8..15, pad row 16; the first block has no previous block.
             EXPECT_EQ(p.state_read_idxs, (iv{16, 16, 16, 16, 8, 9, 10, 11, 8, 9, 10, 11, 12, 13, 14, 15}));
             EXPECT_EQ(p.state_write_pos, (iv{0, 4}));
             EXPECT_EQ(p.state_persist_dst_idxs, (iv{0, 1, 2, 3, 4, 5, 6, 7}));
         },
         nullptr},
        {"positions 5..6 pad_each",
         toks_at(0, {5, 6}),
         4,
         4,
         1,
         0,
         false,
         true,
         {},
         0,
         [](const dsv4_comp_plan & p) {
             // Positions 5 and 6 close no block, as that takes position 7. The plan then holds one
             // placeholder write into the stream's last cell, 255, fed by the first new row
             // repeated, so the lists stay non-empty.
             EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{255}));
             EXPECT_EQ(p.state_write_pos, (iv{0}));
             EXPECT_EQ(p.state_read_idxs, (iv{4, 4, 4, 4}));
             EXPECT_EQ(p.n_visible, (iv{1, 1}));
             EXPECT_EQ(p.state_pos, (iv{1, 2}));
         },
         nullptr},
        {"positions 5..6 without pad_each",
         toks_at(0, {5, 6}),
         4,
         4,
         1,
         0,
         false,
         false,
         {},
         0,
         [](const dsv4_comp_plan & p) {
             // With a single sequence that closes no block, turning pad_each off gives the same
             // placeholder as above.
             EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{255}));
             EXPECT_EQ(p.state_write_pos, (iv{0}));
             EXPECT_EQ(p.state_read_idxs, (iv{4, 4, 4, 4}));
         },
         nullptr},
        {"all positions negative",
         toks_at(0, {-1, -1}),
         4,
         4,
         1,
         2,
         false,
         true,
         {},
         0,
         [](const dsv4_comp_plan & p) {
             EXPECT_TRUE(p.state_pos.empty());
             EXPECT_TRUE(p.state_write_idxs.empty());
             EXPECT_TRUE(p.state_read_idxs.empty());
             EXPECT_TRUE(p.state_persist_src_idxs.empty());
             EXPECT_EQ(p.n_visible, (iv{0, 0}));
             EXPECT_EQ(p.n_kv, 256);
             // Without a pending rollback the restore lists still exist and copy each live row
             // onto itself, so their size does not depend on whether a rollback happened.
             EXPECT_EQ(p.state_restore_src_idxs, (iv{0, 1, 2, 3}));
             EXPECT_EQ(p.state_restore_dst_idxs, (iv{0, 1, 2, 3}));
             // Nothing with a position: every snapshot plane takes the live rows.
             EXPECT_EQ(p.state_snapshot_src_idxs, (iv{0, 1, 2, 3, 0, 1, 2, 3}));
             EXPECT_EQ(p.state_snapshot_dst_idxs, (iv{4, 5, 6, 7, 8, 9, 10, 11}));
         },
         nullptr},
        {"two sequences 2..3 and 4..5",
         two,
         4,
         4,
         2,
         0,
         false,
         true,
         {},
         2,
         [](const dsv4_comp_plan & p) {
             // H = 8: rows of seq 0 positions 0, 1 from its live stream, 2, 3 from new rows 8, 9.
             EXPECT_EQ(p.state_write_idxs, (std::vector<int64_t>{0, 511}));
             EXPECT_EQ(p.state_write_pos, (iv{0, 0}));
             EXPECT_EQ(p.state_read_idxs, (iv{0, 1, 8, 9, 10, 10, 10, 10}));
             EXPECT_EQ(p.n_stream, 2u);
             // The live row is stream * W + pos % W, so positions 4 and 5 of sequence 1 land in
             // rows 4 + 0 and 4 + 1.
             EXPECT_EQ(p.state_persist_dst_idxs, (iv{2, 3, 4, 5}));
         },
         nullptr},
        {"non-contiguous",
         toks_at(0, {0, 1, 2, 4, 5, 6, 8, 9}),
         4,
         4,
         1,
         0,
         false,
         true,
         {},
         0,
         nullptr,
         "DSV4 CSA sequence positions are not contiguous"},
        {"single stream, two sequences",
         two,
         4,
         4,
         1,
         0,
         false,
         true,
         {},
         2,
         nullptr,
         "DSV4 single compressed stream cannot serve multiple sequences"},
        {"sequence beyond the streams",
         toks_at(3, {0, 1}),
         4,
         4,
         2,
         0,
         false,
         true,
         {},
         0,
         nullptr,
         "DSV4 sequence id out of stream range"},
        {"rollback 2 with W 8 and R 4",
         toks_at(0, {6, 7, 8, 9}),
         4,
         8,
         1,
         4,
         true,
         true,
         {2},
         0,
         [](const dsv4_comp_plan & p) {
             // Taking back two tokens selects snapshot plane 2, whose rows are 2 * 8 = 16 up to
             // 23.
             iv restore;
             for (int v = 0; v < 8; v++) {
                 restore.push_back(16 + v);
             }
             EXPECT_EQ(p.state_restore_src_idxs, restore);
             // Fatal on purpose, because the iterator ranges and index 31 below need all R * H = 4
             // * 8 entries.
             ASSERT_EQ(p.state_snapshot_src_idxs.size(), 32u);
             // New rows start at (R+1)*H = 40; plane 1 takes tokens 6, 7, 8 but not the last (9).
             const iv plane1 = {42, 1, 2, 3, 4, 5, 40, 41};
             // Plane 2 also leaves out token 8. Row 0 therefore keeps its live source 0, while
             // positions 6 and 7 still come from new rows 40 and 41.
             const iv plane2 = {0, 1, 2, 3, 4, 5, 40, 41};
             EXPECT_EQ(iv(p.state_snapshot_src_idxs.begin(), p.state_snapshot_src_idxs.begin() + 8), plane1);
             EXPECT_EQ(iv(p.state_snapshot_src_idxs.begin() + 8, p.state_snapshot_src_idxs.begin() + 16), plane2);
             EXPECT_EQ(p.state_snapshot_dst_idxs[0], 8);
             EXPECT_EQ(p.state_snapshot_dst_idxs[31], 39);
         },
         nullptr},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        kv_ubatch_opts o;
        o.n_seqs = c.n_seqs;
        const tarn_ubatch ub = make_kv_ubatch(c.toks, o);
        // Error cases have a null check, so they must leave the loop body before the call at its
        // end.
        if (c.error != nullptr) {
            try {
                dsv4_build_comp_plan(ub, c.ratio, c.overlap, c.pad_each, c.W, C, c.S, c.R, c.rollback);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        c.check(dsv4_build_comp_plan(ub, c.ratio, c.overlap, c.pad_each, c.W, C, c.S, c.R, c.rollback));
    }
}

// The rollback belongs to the sequence's first micro-batch. Its plan reads plane 2 (2 * 8 = 16),
// and the second one must use the identity copy, or it would overwrite the rows the first has just
// persisted. Planning leaves the pending count as it was.
TEST(Dsv4Plan, OnlyTheFirstMicroBatchOfASequenceRestores) {
    const std::vector<tarn_ubatch> ubs = {make_kv_ubatch(kv_run(0, 4, 2)), make_kv_ubatch(kv_run(0, 6, 2))};
    const std::vector<uint32_t> pending = {2};
    const auto plans = dsv4_build_comp_plans(ubs, 4, true, true, 8, 256, 1, 4, pending);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].state_restore_src_idxs[0], 16);
    EXPECT_EQ(plans[1].state_restore_src_idxs[0], 0);
    EXPECT_EQ(pending[0], 2u);
}

// A reserve plan is sized from the token count alone. Restore takes one plane, S * W = 16, and
// snapshots take R = 3 of them, 48.
TEST(Dsv4Plan, ReservePlanSizes) {
    const tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 10));
    const dsv4_comp_plan p = dsv4_reserve_plan(ub, 4, true, 8, 512, 2, 3);
    EXPECT_EQ(p.state_pos.size(), 10u);
    EXPECT_EQ(p.state_persist_src_idxs.size(), 10u);   // min(S*W, T)
    EXPECT_EQ(p.state_restore_src_idxs.size(), 16u);
    EXPECT_EQ(p.state_snapshot_src_idxs.size(), 48u);
    EXPECT_EQ(p.state_write_idxs.size(), 3u);   // 10 / 4 + 1
    // Three writes with 2 * 4 source rows each, since overlap adds the previous block to every
    // write.
    EXPECT_EQ(p.state_read_idxs.size(), 24u);
    EXPECT_EQ(p.n_kv, 512);
}

// ---- host simulator ----

// Tokens of sequence s at p0 .. p0+n-1 with token ids base + position.
std::vector<kv_tok> gen_run(tarn_seq_id s, tarn_pos p0, int n, int base) {
    std::vector<kv_tok> t;
    for (int i = 0; i < n; i++) {
        t.push_back({p0 + i, {s}, (tarn_token) (base + p0 + i)});
    }
    return t;
}

// Splits one run into consecutive micro-batches. Token ids depend only on base and position, so
// every way of cutting carries the same stream.
std::vector<tarn_ubatch> cut(tarn_seq_id s, tarn_pos p0, const std::vector<int> & sizes, int base) {
    std::vector<tarn_ubatch> ubs;
    for (int n : sizes) {
        ubs.push_back(make_kv_ubatch(gen_run(s, p0, n, base)));
        p0 += n;
    }
    return ubs;
}

// With overlap W must cover two blocks, because the previous block has to be still in the live
// rows when the next one closes; without it one block is enough.
struct sim_kind {
    const char * name;
    uint32_t ratio, W;
    bool overlap, pad_each;
};
const sim_kind kinds[] = {
    {"csa", 4, 8, true, true},
    {"hca", 4, 4, false, false},
    {"ratio 2 without overlap", 2, 2, false, true},
};

TEST(Dsv4PlanSim, CuttingTheStreamDifferentlyGivesTheSameRows) {
    // Each list adds up to 23, which leaves a last block unfinished at ratios 4 and 2. The cuts
    // cover one token at a time, cuts inside blocks and cuts on block borders.
    const std::vector<std::vector<int>> cuts = {{23},
                                                {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                                {5, 5, 5, 5, 3},
                                                {3, 7, 2, 11},
                                                {8, 8, 7}};
    for (const auto & k : kinds) {
        SCOPED_TRACE(k.name);
        std::vector<double> ref;
        for (const auto & c : cuts) {
            // Two streams and three snapshot planes. The run uses sequence 1, so an offset that
            // forgot the stream would show up.
            comp_sim sim(k.ratio, k.W, 2, 3, 256, k.overlap, k.pad_each);
            std::vector<uint32_t> pending(2, 0);
            sim.run(cut(1, 0, c, 1), pending);
            const auto r = sim.result(1, 23);
            if (ref.empty()) {
                ref = r;
                // The stand-in must see real data: the first block is not zero.
                ASSERT_NE(ref[0], 0.0);
            } else {
                // Exact comparison of doubles is intended: the same rows must be combined in the
                // same order, whatever the cut.
                EXPECT_EQ(r, ref);
            }
        }
    }
}

}   // namespace
