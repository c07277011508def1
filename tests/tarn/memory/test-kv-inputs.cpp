// The host data a KV cache writes for its index, shift, relative-position and k-pool inputs,
// checked value by value on small caches whose cells the tests place themselves.
#include "abort-capture.h"
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "nabla-alloc.h"
#include "graph/tarn-graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tarn_test;

namespace {

// Places the tokens into the cache and returns their cells.
slot_info place(tarn_kv_cache & kv, const std::vector<kv_tok> & toks) {
    tarn_ubatch ub = make_kv_ubatch(toks);
    // The slot search only picks cells and the next step writes the tokens into them. The tests
    // count on an empty cache being filled in order from cell 0, so that token i sits in cell i.
    slot_info si = kv.find_slot(ub, false);
    EXPECT_FALSE(si.empty());
    kv.apply_ubatch(si, ub);
    return si;
}

}   // namespace

TEST(KvInputs, KIndexAddsTheStreamOffset) {
    kv_test_model tm(1, 1, 8, 8);
    kv_cache_opts o;
    o.kv_size = 1024;
    o.unified = false;
    o.n_seq_max = 2;
    o.no_alloc = true;
    auto kv = make_kv_cache(tm, o);
    // The expected index below is built from the stream size, so a cache that came out at another
    // size stops the test here.
    ASSERT_EQ(kv->get_size(), 1024u);

    slot_info si;
    // The slot is made by hand, one token per stream: the first goes to cell 7 of stream 0, the
    // second to cell 5 of stream 1. Its index is the stream times the stream size plus the cell, 1
    // * 1024 + 5 = 1029.
    si.strm = {0, 1};
    si.idxs = {{7}, {5}};
    tarn_ubatch ub = make_kv_ubatch({{0, {0}}, {0, {1}}});
    host_tensors h;
    struct nabla_tensor * k = h.add(NABLA_TYPE_I64, 2);
    h.alloc();
    kv->set_input_k_idxs(k, &ub, si);
    EXPECT_EQ(read_tensor<int64_t>(k), (std::vector<int64_t>{7, 1029}));
}

TEST(KvInputs, VIndexPlainAndTransposed) {
    kv_test_model tm(1, 1, 2, 2);   // one head of 2: E = 2
    slot_info si;
    si.strm = {0};
    si.idxs = {{3}};
    tarn_ubatch ub = make_kv_ubatch({{0, {0}}});
    // Plain values take one row per token, so the index is the cell itself, 3. Transposed values
    // are laid out by component, each spanning all 8 cells, so a token needs E indices, component
    // * 8 + cell: 3 and 8 + 3 = 11. That is why the tensor below has two entries in the transposed
    // case.
    for (bool trans : {false, true}) {
        kv_cache_opts o;
        o.kv_size = 8;
        o.v_trans = trans;
        o.no_alloc = true;
        auto kv = make_kv_cache(tm, o);
        host_tensors h;
        struct nabla_tensor * v = h.add(NABLA_TYPE_I64, trans ? 2 : 1);
        h.alloc();
        kv->set_input_v_idxs(v, &ub, si);
        EXPECT_EQ(read_tensor<int64_t>(v), trans ? (std::vector<int64_t>{3, 11}) : (std::vector<int64_t>{3})) << trans;
    }
}

TEST(KvInputs, KShiftIsZeroForEmptyCells) {
    kv_test_model tm(1, 1, 8, 8);
    kv_cache_opts o;
    o.kv_size = 8;
    o.no_alloc = true;
    auto kv = make_kv_cache(tm, o);
    place(*kv, kv_run(0, 0, 4));
    // Cells 0..3 move from positions 0..3 to 3..6, each with a pending shift of 3.
    kv->seq_add(0, 0, 4, 3);
    kv->seq_rm(0, 5, 6);   // the cell that held position 2 (now 5)
    // A stale shift in an emptied cell must not leak into the input.
    const_cast<tarn_kv_cells &>(kv->get_stream_cells(0)).shift[2] = 9;
    host_tensors h;
    struct nabla_tensor * t = h.add(NABLA_TYPE_I32, 8);
    h.alloc();
    kv->set_input_k_shift(t);
    // Cell 2 reads 0 although a shift of 9 is stored in it, because emptiness decides before the
    // stored shift does. Cells 4..7 were never filled.
    EXPECT_EQ(read_tensor<int32_t>(t), (std::vector<int32_t>{3, 3, 0, 3, 0, 0, 0, 0}));
}

TEST(KvInputs, PositionBucketsAgainstCells) {
    kv_test_model tm(1, 1, 8, 8);
    // The bucket count has to match the 32 passed to the reference function in the loop below.
    tm.hp().n_rel_attn_bkts = 32;
    kv_cache_opts o;
    o.kv_size = 4;
    o.no_alloc = true;
    auto kv = make_kv_cache(tm, o);
    place(*kv, kv_run(0, 0, 3));
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 2, 1));
    host_tensors h;
    struct nabla_tensor * t = h.add(NABLA_TYPE_I32, 4, 1);
    h.alloc();
    kv->set_input_pos_bucket(t, &ub);
    // unidirectional: cells 2 and 1 back, the token itself, and an empty cell (-1, 3 back)
    const std::vector<int32_t> got = read_tensor<int32_t>(t);
    EXPECT_EQ(got, (std::vector<int32_t>{2, 1, 0, 3}));
    for (int j = 0; j < 4; j++) {
        // Cell 3 was never filled and counts as position -1, so its distance from the token is 2 -
        // (-1) = 3.
        const tarn_pos p0 = j < 3 ? j : -1;
        EXPECT_EQ(got[j], tarn_relative_position_bucket(p0, 2, 32, false));
    }
}

TEST(KvInputs, ClippedDistancesInBothForms) {
    kv_test_model tm(1, 1, 8, 8);
    kv_cache_opts o;
    o.kv_size = 8;
    o.no_alloc = true;
    auto kv = make_kv_cache(tm, o);
    place(*kv, kv_run(0, 0, 7));   // cells 0..6 at positions 0..6, cell 7 empty
    // token 0 at position 2 (future cells), token 1 at position 6
    tarn_ubatch ub = make_kv_ubatch({{2, {0}}, {6, {0}}});
    host_tensors h;
    struct nabla_tensor * rp = h.add(NABLA_TYPE_I32, 8, 2);
    struct nabla_tensor * rd = h.add(NABLA_TYPE_I32, 8, 2);
    h.alloc();
    // Distances 0..D-1 are kept as they are. The value D stands for everything else: farther back,
    // in the future, or an empty cell.
    const uint32_t D = 4;
    kv->set_input_rel_pos(rp, &ub, D);
    kv->set_input_rel_dist(rd, &ub, D);
    const std::vector<int32_t> want_pos = {
        2, 1, 0, 4, 4, 4, 4, 4,   // cells 3.. lie in the future of position 2
        4, 4, 4, 3, 2, 1, 0, 4,   // cells 0..2 are 4 or more back; cell 7 is empty
    };
    EXPECT_EQ(read_tensor<int32_t>(rp), want_pos);
    std::vector<int32_t> want_dist(16);
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 8; j++) {
            // The second form gives each token its own block of D + 1 values, so equal distances
            // of different tokens stay apart. Token 1 and cell 4 are 2 apart, which gives 5 * 1 +
            // 2 = 7.
            want_dist[i * 8 + j] = (int32_t) (D + 1) * i + want_pos[i * 8 + j];
        }
    }
    EXPECT_EQ(read_tensor<int32_t>(rd), want_dist);
    EXPECT_EQ(read_tensor<int32_t>(rd)[8 + 4], 5 + 2);

    // a sequence id beyond the stream map raises an out-of-range error
    tarn_ubatch bad = make_kv_ubatch({{2, {300}}});
    host_tensors h2;
    struct nabla_tensor * t2 = h2.add(NABLA_TYPE_I32, 8, 1);
    h2.alloc();
    EXPECT_THROW(kv->set_input_rel_pos(t2, &bad, D), std::out_of_range);
}

namespace {

// Destination tensors for one pooling call: the cells of each pool, one position per pool and
// plane, a mask row per token over the pools, and per token the cells it reads unpooled.
struct pool_tensors {
    host_tensors h;
    struct nabla_tensor * idxs;
    struct nabla_tensor * pos;
    struct nabla_tensor * mask;
    struct nabla_tensor * tail;

    // All tensors are added before the single allocation, which gives them the memory the cache
    // writes into.
    pool_tensors(uint32_t kpool, int64_t n_pool, int64_t n_tokens, int64_t n_planes = 1) {
        idxs = h.add(NABLA_TYPE_I32, kpool, n_pool);
        pos = h.add(NABLA_TYPE_I32, n_pool * n_planes);
        mask = h.add(NABLA_TYPE_F16, n_pool, n_tokens);
        tail = h.add(NABLA_TYPE_I32, kpool, n_tokens);
        h.alloc();
    }
    std::vector<float> mask_row(int64_t i) const {
        std::vector<float> r;
        for (int64_t p = 0; p < mask->ne[0]; p++) {
            // The mask is stored in half precision with one row of pools per token. The values 0
            // and minus infinity convert exactly, so the tests can compare rows for equality.
            r.push_back(nabla_fp16_to_fp32(((const nabla_fp16_t *) mask->data)[i * mask->ne[0] + p]));
        }
        return r;
    }
};

const float NEG_INF = -INFINITY;

}   // namespace

TEST(KvInputs, PoolsOfOneSequence) {
    kv_test_model tm(1, 1, 8, 8);
    kv_cache_opts o;
    o.kv_size = 16;
    o.no_alloc = true;
    auto kv = make_kv_cache(tm, o);
    place(*kv, kv_run(0, 0, 10));   // cells 0..9, rank = cell

    tarn_ubatch ub = make_kv_ubatch({{9, {0}}, {3, {0}}});
    slot_info si;
    si.strm = {0};
    si.idxs = {{9, 3}};
    // With pools of 4, the ten cells make two full pools, 0..3 and 4..7, while cells 8 and 9 are
    // left over. Two of the four slots stay unused.
    pool_tensors pt(4, 4, 2);
    kv->set_input_pools(pt.idxs, pt.pos, pt.mask, pt.tail, &ub, 4, si, 16);

    EXPECT_EQ(read_tensor<int32_t>(pt.idxs), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A pool takes the position of its first cell, here 0 and 4; unused slots hold 0 and are
    // masked for every token.
    EXPECT_EQ(read_tensor<int32_t>(pt.pos), (std::vector<int32_t>{0, 4, 0, 0}));
    EXPECT_EQ(pt.mask_row(0), (std::vector<float>{0, 0, NEG_INF, NEG_INF}));
    EXPECT_EQ(pt.mask_row(1), (std::vector<float>{NEG_INF, NEG_INF, NEG_INF, NEG_INF}));
    // A token's tail starts at its rank rounded down to a multiple of 4. Rank 9 starts at 8 and
    // has only cells 8 and 9, so the last cell is repeated to fill the row. Rank 3 starts at 0 and
    // reads cells 0..3 directly, which is why pool 0 is masked for it above.
    EXPECT_EQ(read_tensor<int32_t>(pt.tail), (std::vector<int32_t>{8, 9, 9, 9, 0, 1, 2, 3}));
}

TEST(KvInputs, PoolsSharedAfterSequenceCopy) {
    kv_test_model tm(1, 1, 8, 8);
    kv_cache_opts o;
    o.kv_size = 16;
    o.n_seq_max = 2;
    o.no_alloc = true;
    auto kv = make_kv_cache(tm, o);
    place(*kv, kv_run(0, 0, 8));
    kv->seq_cp(0, 1, 0, 4);   // sequence 1 shares cells 0..3

    tarn_ubatch ub = make_kv_ubatch({{7, {0}}, {3, {1}}});
    slot_info si;
    si.strm = {0};
    si.idxs = {{7, 3}};
    pool_tensors pt(4, 3, 2);
    kv->set_input_pools(pt.idxs, pt.pos, pt.mask, pt.tail, &ub, 4, si, 16);

    // pool 0 (cells 0..3) held once, pool 1 (cells 4..7) of sequence 0; the third slot is unused
    EXPECT_EQ(read_tensor<int32_t>(pt.idxs), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0}));
    // The token in cell 7 belongs to pool 1 itself, so only pool 0 is open to it. The token of
    // sequence 1 sits in the shared pool 0 and sees no pool at all.
    EXPECT_EQ(pt.mask_row(0), (std::vector<float>{0, NEG_INF, NEG_INF}));
    EXPECT_EQ(pt.mask_row(1), (std::vector<float>{NEG_INF, NEG_INF, NEG_INF}));
}

TEST(KvInputs, PoolPositionsWithFourPlanes) {
    kv_test_model tm(1, 1, 8, 8);
    kv_cache_opts o;
    o.kv_size = 8;
    o.no_alloc = true;
    auto kv = make_kv_cache(tm, o);
    std::vector<kv_tok> toks;
    for (int i = 0; i < 4; i++) {
        toks.push_back({10 + i, {0}, -1, 20 + i, 30 + i});
    }
    tarn_ubatch ub0 = make_kv_ubatch(toks, {true, 3});
    slot_info s0 = kv->find_slot(ub0, false);
    kv->apply_ubatch(s0, ub0);
    // the 2-D components of the representatives (cells 0 and 2), whatever the model stores
    auto & cells = const_cast<tarn_kv_cells &>(kv->get_stream_cells(0));
    for (uint32_t j = 0; j < 4; j++) {
        cells.ext[j].y = 20 + (int32_t) j;
        cells.ext[j].x = 30 + (int32_t) j;
    }
    tarn_ubatch ub = make_kv_ubatch({{13, {0}}});
    slot_info si;
    si.strm = {0};
    si.idxs = {{3}};
    pool_tensors pt(2, 2, 1, 4);
    kv->set_input_pools(pt.idxs, pt.pos, pt.mask, pt.tail, &ub, 2, si, 8);
    // The planes follow one another, each with one entry per pool: position, y, x, then the
    // position again. Pools of 2 are represented by cells 0 and 2, hence 10 and 12, 20 and 22, 30
    // and 32.
    EXPECT_EQ(read_tensor<int32_t>(pt.pos), (std::vector<int32_t>{10, 12, 20, 22, 30, 32, 10, 12}));
}

TEST(KvInputs, TooManyPoolsAreFatal) {
    kv_test_model tm(1, 1, 8, 8);
    kv_cache_opts o;
    o.kv_size = 128;
    o.no_alloc = true;
    auto kv = make_kv_cache(tm, o);
    place(*kv, kv_run(0, 0, 70));
    tarn_ubatch ub = make_kv_ubatch({{69, {0}}});
    slot_info si;
    si.strm = {0};
    si.idxs = {{69}};
    // With a pool size of 1 every one of the 70 cells is a pool of its own, more than the 64 slots
    // of the tensors. The call runs under the abort capture so that the test can go on and check
    // the message.
    const abort_result r = run_expect_abort([&] {
        pool_tensors pt(1, 64, 1);
        kv->set_input_pools(pt.idxs, pt.pos, pt.mask, pt.tail, &ub, 1, si, 128);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("the ubatch has 70 pools, the graph has room for 64"), std::string::npos) << r.err;
}
