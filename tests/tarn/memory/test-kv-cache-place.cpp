// Placement of micro-batches in a KV cache: ring search from the stream heads, sliding-window
// reuse and purge, visible cell counts, streams, and a failed preparation leaving the cache as it
// was (also after a simulated window purge), including batches no per-sequence stream can hold.
#include "kv-cache-fixtures.h"
#include "tarn-log-capture.h"
#include "vocab/tarn-vocab.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarn_test;

namespace {

// One token of a hand-built batch: its position and every sequence that shares it. The token id is
// not stored here, since make_batch derives it from the index.
struct btok {
    tarn_pos pos;
    std::vector<tarn_seq_id> seqs;
};

// Fills the batch's fields and entries directly. Token ids are 100 plus the index, so a test can
// recognise an entry after placement, and they stay below n_vocab for up to 900 tokens. Only
// pos[0] is set, matching one position per token.
tarn_batch_ext make_batch(const std::vector<btok> & toks, uint32_t n_seq_max) {
    tarn_batch_ext b;
    b.capacity = toks.size();
    b.n_embd = 4;
    b.n_embd_alt = 4;
    b.n_seq_max = n_seq_max;
    b.n_vocab = 1000;
    b.n_pos_per_embd = 1;
    for (size_t i = 0; i < toks.size(); i++) {
        tarn_batch_ext_entry e;
        e.token = (tarn_token) (100 + i);
        e.pos[0] = toks[i].pos;
        e.seq_ids = toks[i].seqs;
        e.output = true;
        b.entries.push_back(e);
    }
    return b;
}

}   // namespace

TEST(KvCachePlace, EmptyCacheFillsFromHead) {
    kv_test_model tm;
    kv_cache_opts o;
    o.kv_size = 16;
    auto kv = make_kv_cache(tm, o);
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 4));
    // find_slot only proposes cells; the cells are written and the head moves in apply_ubatch, so
    // the order of the two calls matters.
    slot_info si = kv->find_slot(ub, false);
    ASSERT_EQ(si.idxs, (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3}}));
    EXPECT_EQ(si.head(), 0u);
    kv->apply_ubatch(si, ub);
    EXPECT_EQ(kv->get_head(0), 4u);
    // Four used cells would round up to 256 visible ones, but the count is capped at the cache
    // size of 16.
    EXPECT_EQ(kv->get_n_kv(si), 16u);
    // cont asks for consecutive cells.
    EXPECT_EQ(kv->find_slot(make_kv_ubatch(kv_run(0, 4, 3)), true).idxs[0], (std::vector<uint32_t>{4, 5, 6}));
}

// The visible count is the highest used cell index plus one, rounded up to a multiple of 256 and
// capped at the cache size. Index 255 gives 256, index 256 gives 257 and so 512, and index 299 in
// a cache of 300 gives 512 cut to 300.
TEST(KvCachePlace, VisibleCellCount) {
    struct row {
        uint32_t size;
        uint32_t last_used;
        uint32_t n_kv;
    };
    for (const row & r : std::vector<row>{{1024, 299, 512}, {1024, 255, 256}, {1024, 256, 512}, {300, 299, 300}}) {
        kv_test_model tm;
        kv_cache_opts o;
        o.kv_size = r.size;
        auto kv = make_kv_cache(tm, o);
        // A single occupied cell is enough, because the count follows the highest used index and
        // not the number of cells in use.
        kv_place_cells(*kv, {{0, {0}}}, {r.last_used});
        slot_info si;
        si.strm = {0};
        si.idxs = {{0}};
        EXPECT_EQ(kv->get_n_kv(si), r.n_kv) << r.last_used;
    }
    kv_test_model tm;
    kv_cache_opts o;
    o.kv_size = 1024;
    auto kv = make_kv_cache(tm, o);
    slot_info si;
    si.strm = {0};
    si.idxs = {{0}};
    // With no cell used the count is still one block of 256, not zero.
    EXPECT_EQ(kv->get_n_kv(si), 256u);
}

// The order of the two placements matters: the second ends at cell 4, which leaves the head at 5.
// Only cells 2 and 9 are then free.
TEST(KvCachePlace, RingSearchSkipsOccupiedCells) {
    kv_test_model tm;
    kv_cache_opts o;
    o.kv_size = 10;
    auto kv = make_kv_cache(tm, o);
    kv_place_cells(*kv, kv_run(0, 4, 4), {5, 6, 7, 8});
    kv_place_cells(*kv, kv_run(0, 0, 4), {0, 1, 3, 4});
    ASSERT_EQ(kv->get_head(0), 5u);
    const slot_info si = kv->find_slot(make_kv_ubatch(kv_run(0, 8, 2)), false);
    // The search starts at 5, passes the occupied cells 5 to 8, takes 9, then wraps round and
    // takes 2. Slot indices keep the order of the search, so they need not ascend or be adjacent.
    EXPECT_EQ(si.idxs, (std::vector<std::vector<uint32_t>>{{9, 2}}));
    // No room for three.
    EXPECT_TRUE(kv->find_slot(make_kv_ubatch(kv_run(0, 8, 3)), false).empty());
}

TEST(KvCachePlace, TooManyTokensForTheStream) {
    kv_test_model tm;
    kv_cache_opts o;
    o.kv_size = 4;
    auto kv = make_kv_cache(tm, o);
    tarn_vocab vocab;
    tarn_batch_ext b = make_batch({{0, {0}}, {1, {0}}, {2, {0}}, {3, {0}}, {4, {0}}}, 1);
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    tarn_log_capture log;
    // The micro-batch limit of 8 keeps all five tokens together, so the one micro-batch is larger
    // than the whole stream. The failure is reported through the status of the returned context,
    // which is why the pointer is used without a null check.
    auto ctx = kv->init_batch(a, 8, false);
    EXPECT_EQ(ctx->get_status(), TARN_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_TRUE(log.contains("find_slot: n_tokens = 5 > size = 4"));
}

// A cell may be reused once its position has left the window. With a window of 4 and position 10
// next, position 5 qualifies. Overwriting it alone would leave the older positions 0 to 4 behind a
// gap, so apply_ubatch purges those too and the minimum becomes 6.
TEST(KvCachePlace, WindowReuseAndPurge) {
    struct row {
        uint32_t head;
        uint32_t cell;
        std::string purge;   // the purge line, empty for none
        tarn_pos min_after;
    };
    for (const row & r : std::vector<row>{{5, 5, "purging positions [0, 5] of sequence 0", 6}, {10, 0, "", 1}}) {
        kv_test_model tm;
        kv_cache_opts o;
        o.kv_size = 10;
        o.n_swa = 4;
        o.swa_type = TARN_SWA_TYPE_STANDARD;
        auto kv = make_kv_cache(tm, o);
        if (r.head == 5) {
            // Cells 5 .. 9 first, then 0 .. 4: the head ends at 5.
            kv_place_cells(*kv, kv_run(0, 5, 5), kv_cell_range(5, 5));
            kv_place_cells(*kv, kv_run(0, 0, 5), kv_cell_range(0, 5));
        } else {
            // The head ends at 10, one past the last cell, so the search wraps to cell 0. That
            // cell holds the oldest position, nothing older remains, and no purge is needed.
            kv_place_cells(*kv, kv_run(0, 0, 10), kv_cell_range(0, 10));
        }
        ASSERT_EQ(kv->get_head(0), r.head);
        tarn_ubatch ub = make_kv_ubatch(kv_run(0, 10, 1));
        const slot_info si = kv->find_slot(ub, false);
        ASSERT_EQ(si.idxs[0], std::vector<uint32_t>{r.cell});
        // Capturing starts after find_slot, so a purge line can only come from apply_ubatch.
        tarn_log_capture log;
        kv->apply_ubatch(si, ub);
        if (!r.purge.empty()) {
            EXPECT_TRUE(log.contains("apply_ubatch: " + r.purge + " from KV cache"));
        } else {
            EXPECT_FALSE(log.contains("purging"));
        }
        EXPECT_EQ(kv->seq_pos_min(0), r.min_after);
        EXPECT_EQ(kv->seq_pos_max(0), 10);
        EXPECT_EQ(kv->get_head(0), r.cell + 1);
    }
}

// p0 is the position in the cell and p1 the one looking at it. Standard masks from a distance of
// n_swa: 9 - 5 = 4 is masked, 9 - 6 = 3 is not. Chunked masks whatever precedes the chunk of p1:
// for p1 = 8 the chunk starts at 8, so 7 is hidden. Symmetric masks beyond half the window on
// either side: distance 3 is hidden, distance 2 is visible. A chunk size of zero masks nothing.
TEST(KvCachePlace, WindowRules) {
    struct row {
        tarn_swa_type type;
        uint32_t n_swa;
        tarn_pos p0;
        tarn_pos p1;
        bool masked;
    };
    const std::vector<row> rows = {
        {TARN_SWA_TYPE_NONE, 4, 0, 100, false},    {TARN_SWA_TYPE_STANDARD, 4, 5, 9, true},
        {TARN_SWA_TYPE_STANDARD, 4, 6, 9, false},  {TARN_SWA_TYPE_CHUNKED, 8, 7, 8, true},
        {TARN_SWA_TYPE_CHUNKED, 8, 7, 7, false},   {TARN_SWA_TYPE_CHUNKED, 8, 8, 15, false},
        {TARN_SWA_TYPE_SYMMETRIC, 4, 5, 2, true},  {TARN_SWA_TYPE_SYMMETRIC, 4, 5, 8, true},
        {TARN_SWA_TYPE_SYMMETRIC, 4, 5, 3, false}, {TARN_SWA_TYPE_SYMMETRIC, 4, 5, 7, false},
        {TARN_SWA_TYPE_CHUNKED, 0, 0, 9, false},
    };
    for (const row & r : rows) {
        EXPECT_EQ(is_masked_swa(r.n_swa, r.type, r.p0, r.p1), r.masked)
            << (int) r.type << " " << r.n_swa << " " << r.p0 << " " << r.p1;
    }
}

TEST(KvCachePlace, TwoStreams) {
    kv_test_model tm;
    kv_cache_opts o;
    o.unified = false;
    o.n_seq_max = 2;
    o.kv_size = 16;
    auto kv = make_kv_cache(tm, o);
    kv_place_cells(*kv, kv_run(0, 0, 2), {0, 1});   // stream 0 has a head of 2, stream 1 of 0
    std::vector<kv_tok> toks = kv_run(0, 2, 3);
    for (const auto & t : kv_run(1, 0, 3)) {
        toks.push_back(t);
    }
    // The rows are grouped by sequence, three for sequence 0 and then three for sequence 1, so
    // each stream receives one consecutive group.
    tarn_ubatch ub = make_kv_ubatch(toks, {true, 1, true, 2});
    const slot_info si = kv->find_slot(ub, false);
    ASSERT_FALSE(si.empty());
    EXPECT_EQ(si.strm, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(si.s0, 0u);
    EXPECT_EQ(si.s1, 1u);
    // One row of cells per stream, each searched from that stream's own head: 2 for stream 0 and 0
    // for stream 1. Equal indices in different rows are different cells.
    EXPECT_EQ(si.idxs, (std::vector<std::vector<uint32_t>>{{2, 3, 4}, {0, 1, 2}}));
    kv->apply_ubatch(si, ub);
    EXPECT_EQ(kv->get_stream_cells(1).seq_pos_max(1), 2);
    EXPECT_EQ(kv->get_stream_cells(0).seq_pos_max(0), 4);
    EXPECT_EQ(kv->get_head(1), 3u);
}

TEST(KvCachePlace, FailedPrepareLeavesCacheUnchanged) {
    // Plain cache: the second micro-batch does not fit.
    {
        kv_test_model tm;
        kv_cache_opts o;
        o.kv_size = 8;
        auto kv = make_kv_cache(tm, o);
        kv_place_cells(*kv, kv_run(1, 0, 3), {2, 3, 4});
        const std::string before = dump_kv_cache(*kv);
        // Cells 2 to 4 are taken and the head is at 5, so the first micro-batch gets 5, 6 and 7.
        // Only 0 and 1 remain for the three tokens of the second, and the simulated placement of
        // the first must be undone.
        const auto res = kv->prepare({make_kv_ubatch(kv_run(0, 0, 3)), make_kv_ubatch(kv_run(0, 3, 3))});
        EXPECT_TRUE(res.empty());
        EXPECT_EQ(dump_kv_cache(*kv), before);
    }
}

// A successful preparation finds every micro-batch's slots around the ones before it, and leaves
// the cache as it was.
TEST(KvCachePlace, PreparedMicroBatchesFollowEachOther) {
    struct prep_case {
        const char * what;
        std::vector<std::vector<kv_tok>> runs;
        std::vector<std::vector<uint32_t>> cells;   // expected slot of each micro-batch
    } cases[] = {
        {"one", {kv_run(0, 0, 2)}, {{0, 1}}},
        {"two", {kv_run(0, 0, 3), kv_run(0, 3, 2)}, {{0, 1, 2}, {3, 4}}},
        {"three", {kv_run(0, 0, 2), kv_run(1, 0, 2), kv_run(0, 2, 1)}, {{0, 1}, {2, 3}, {4}}},
    };
    for (const prep_case & c : cases) {
        SCOPED_TRACE(c.what);
        kv_test_model tm;
        kv_cache_opts o;
        o.kv_size = 8;
        auto kv = make_kv_cache(tm, o);
        const std::string before = dump_kv_cache(*kv);
        std::vector<tarn_ubatch> ubatches;
        for (const auto & r : c.runs) {
            ubatches.push_back(make_kv_ubatch(r));
        }
        // Each micro-batch is placed for the simulation before the next is searched. Without that,
        // all of them would be offered cells from 0 on.
        const auto res = kv->prepare(ubatches);
        ASSERT_EQ(res.size(), c.cells.size());
        for (size_t i = 0; i < res.size(); i++) {
            EXPECT_EQ(res[i].idxs[0], c.cells[i]) << "micro-batch " << i;
        }
        // The returned slots are only a plan; the simulated placements are gone again.
        EXPECT_EQ(dump_kv_cache(*kv), before);
    }
}

TEST(KvCachePlace, FailedPrepareAfterPurgeOutsideRows) {
    // Positions 0 .. 9 of sequence 0 fill the stream, head at 5: the next token takes cell 5 and
    // purges positions 0 .. 5 in cells 0 .. 4 that the undo of its own row does not cover.
    kv_test_model tm;
    kv_cache_opts o;
    o.kv_size = 10;
    o.n_swa = 4;
    o.swa_type = TARN_SWA_TYPE_STANDARD;
    auto kv = make_kv_cache(tm, o);
    std::vector<kv_tok> low = kv_run(0, 0, 5);
    low[2].seqs = {0, 1};   // after the purge this cell still holds sequence 1
    kv_place_cells(*kv, kv_run(0, 5, 5), kv_cell_range(5, 5));
    kv_place_cells(*kv, low, kv_cell_range(0, 5));
    ASSERT_EQ(kv->get_head(0), 5u);
    const std::string before = dump_kv_cache(*kv);
    // The second micro-batch needs eight cells. Cell 2 still holds sequence 1, cell 5 now holds
    // position 10, and cells 8 and 9 hold positions inside the window, so at most six of the ten
    // can be taken.
    const auto res = kv->prepare({make_kv_ubatch(kv_run(0, 10, 1)), make_kv_ubatch(kv_run(1, 0, 8))});
    EXPECT_TRUE(res.empty());
    // The undo must also give cell 2 its membership of sequence 0 back, although that cell never
    // became empty.
    EXPECT_EQ(dump_kv_cache(*kv), before);
    EXPECT_EQ(kv->seq_pos_min(0), 0);
    // The same first micro-batch alone succeeds and still leaves the cache as it was.
    const auto ok = kv->prepare({make_kv_ubatch(kv_run(0, 10, 1))});
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].idxs[0], std::vector<uint32_t>{5});
    EXPECT_EQ(dump_kv_cache(*kv), before);
}

TEST(KvCachePlace, BatchWalkThroughContext) {
    kv_test_model tm;
    kv_cache_opts o;
    o.kv_size = 512;
    auto kv = make_kv_cache(tm, o);
    tarn_vocab vocab;
    std::vector<btok> toks;
    for (int i = 0; i < 300; i++) {
        toks.push_back({i, {0}});
    }
    tarn_batch_ext b = make_batch(toks, 1);
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    const std::string before = dump_kv_cache(*kv);
    auto ctx = kv->init_batch(a, 128, false);
    ASSERT_EQ(ctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(dump_kv_cache(*kv), before);
    auto * kctx = static_cast<tarn_kv_cache_context *>(ctx.get());
    std::vector<uint32_t> n_kv;
    do {
        // init_batch leaves the cells alone, so each micro-batch has to be applied before its
        // visible count is read. next() moves on to the following one and returns false after the
        // last.
        ASSERT_TRUE(ctx->apply());
        n_kv.push_back(kctx->get_n_kv());
    } while (ctx->next());
    // The 300 tokens are split into 128, 128 and 44. The used cells grow to 128, 256 and 300,
    // which round up to 256, 256 and 512.
    EXPECT_EQ(n_kv, (std::vector<uint32_t>{256, 256, 512}));
    EXPECT_EQ(kv->seq_pos_max(0), 299);
    // The empty cache fills in order, so cell 10 holds the token at index 10, whose id is 100 +
    // 10.
    EXPECT_EQ(kv->get_stream_cells(0).ext[10].tok, 110);
}

TEST(KvCachePlace, MultiStreamBatchOfSequenceSetsFailsToPrepare) {
    kv_test_model tm;
    kv_cache_opts o;
    o.unified = false;
    o.n_seq_max = 2;
    o.kv_size = 16;
    auto kv = make_kv_cache(tm, o);
    tarn_vocab vocab;
    // Every token belongs to both sequences, while each sequence has its own stream. Three tokens
    // would easily fit in 16 cells, so the refusal is not about room.
    tarn_batch_ext b = make_batch({{0, {0, 1}}, {1, {0, 1}}, {2, {0, 1}}}, 2);
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    const std::string before = dump_kv_cache(*kv);
    tarn_log_capture log;
    auto ctx = kv->init_batch(a, 8, true);
    EXPECT_EQ(ctx->get_status(), TARN_MEMORY_STATUS_FAILED_PREPARE);
    EXPECT_TRUE(log.contains("find_slot: "));
    EXPECT_EQ(dump_kv_cache(*kv), before);
}

// A cell's extension record holds x, y and a token id. Coordinates are kept only in the row with
// three positions per token; with one they stay 0 although the input sets them. Without token ids
// the record gets -1, or the configured id 7 when kv_cell_tok is on.
TEST(KvCachePlace, ExtensionRecords) {
    struct row {
        bool tokens;
        uint32_t n_pos;
        bool kv_cell_tok;
        tarn_kv_cell_ext expect;
    };
    for (const row & r : std::vector<row>{{true, 1, false, {0, 0, 42}},
                                          {false, 1, false, {0, 0, -1}},
                                          {false, 1, true, {0, 0, 7}},
                                          {false, 3, false, {5, 3, -1}}}) {
        kv_test_model tm;
        tm.hp().kv_cell_tok = r.kv_cell_tok;
        tm.hp().kv_cell_tok_id = 7;
        kv_cache_opts o;
        o.kv_size = 16;
        auto kv = make_kv_cache(tm, o);
        kv_tok t;
        t.pos = 2;
        t.token = 42;
        t.y = 3;
        t.x = 5;
        tarn_ubatch ub = make_kv_ubatch({t}, {r.tokens, r.n_pos});
        // In an empty cache the single row lands in cell 0, whose record is compared next.
        kv->apply_ubatch(kv->find_slot(ub, false), ub);
        EXPECT_EQ(kv->get_stream_cells(0).ext[0], r.expect);
    }
}
