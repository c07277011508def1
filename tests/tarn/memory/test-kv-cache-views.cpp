// What graph builders read from a KV cache context: the full context, per-layer K and V views
// over the visible cells and streams, store nodes and index inputs, row-list counts and groups,
// the exact flash prefix and the token history.
#include "kv-cache-fixtures.h"

#include <gtest/gtest.h>

using namespace tarn_test;

namespace {

// A small context for the views and graph nodes of a test, sized for 256 times the tensor
// overhead. The tests only inspect shapes, strides and sources and compute no graph. It must stay
// alive as long as the tensors made in it are read.
struct meta_ctx {
    tarn_nabla_context_ptr ctx;
    meta_ctx() {
        struct nabla_init_params p = {256 * nabla_tensor_overhead(), nullptr, true};
        ctx.reset(nabla_init(p));
    }
    struct nabla_context * get() {
        return ctx.get();
    }
};

}   // namespace

TEST(KvCacheViews, FullContext) {
    kv_test_model tm;
    kv_cache_opts o;
    o.kv_size = 4096;
    auto kv = make_kv_cache(tm, o);
    auto ctx = kv->init_full();
    // init_full() returns the general memory context; the getters checked here belong to the KV
    // cache's own type.
    auto * k = static_cast<tarn_kv_cache_context *>(ctx.get());
    EXPECT_EQ(k->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    // No cells have been placed, yet the counts span all 4096 cells: the full context describes
    // the cache's capacity, not its current fill.
    EXPECT_EQ(k->get_n_kv(), 4096u);
    EXPECT_EQ(k->get_n_kv_rows(), 4096u);
    EXPECT_EQ(k->get_n_kv_flash(), 4096u);
    EXPECT_EQ(k->get_sinfo().idxs, (std::vector<std::vector<uint32_t>>{{0}}));
    EXPECT_EQ(k->get_sinfo().s1, 0u);

    // Separate streams for three sequences. The row and flash counts are then 0, and the slot
    // names streams 0 to 2, with s1 as the last index, inclusive.
    o.unified = false;
    o.n_seq_max = 3;
    o.kv_size = 256;
    auto kv3 = make_kv_cache(tm, o);
    auto ctx3 = kv3->init_full();
    auto * k3 = static_cast<tarn_kv_cache_context *>(ctx3.get());
    EXPECT_EQ(k3->get_n_kv_rows(), 0u);
    EXPECT_EQ(k3->get_n_kv_flash(), 0u);
    EXPECT_EQ(k3->get_sinfo().strm, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(k3->get_sinfo().s1, 2u);
}

TEST(KvCacheViews, KViewAfterFirstCells) {
    kv_test_model tm(2, 4, 64, 64);
    kv_cache_opts o;
    o.kv_size = 4096;
    auto kv = make_kv_cache(tm, o);
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 100));
    slot_info si = kv->find_slot(ub, false);
    tarn_kv_cache_context ctx(kv.get(), {si}, {ub});
    // The slot must be applied before the counts and views are read, since they depend on which
    // cells are in use.
    ASSERT_TRUE(ctx.apply());
    // 100 used cells give a visible range of 256: rounded up, but far below the capacity of 4096.
    EXPECT_EQ(ctx.get_n_kv(), 256u);
    meta_ctx mc;
    struct nabla_tensor * k = ctx.get_k(mc.get(), 1);
    // Head size, heads, visible cells, streams.
    EXPECT_EQ(std::vector<int64_t>(k->ne, k->ne + 4), (std::vector<int64_t>{64, 4, 256, 1}));
    // With 2 bytes per element a head takes 64 * 2 = 128 bytes, and a cell of four heads takes 64
    // * 4 * 2 = 512.
    EXPECT_EQ(k->nb[1], 64 * 2u);
    EXPECT_EQ(k->nb[2], 256 * 2u);
    struct nabla_tensor * v = ctx.get_v(mc.get(), 0);
    EXPECT_EQ(std::vector<int64_t>(v->ne, v->ne + 4), (std::vector<int64_t>{64, 4, 256, 1}));
}

TEST(KvCacheViews, ViewsOverStreams) {
    kv_test_model tm(1, 2, 32, 32);
    kv_cache_opts o;
    o.unified = false;
    o.n_seq_max = 2;
    o.kv_size = 512;
    auto kv = make_kv_cache(tm, o);
    struct nabla_tensor * whole = kv->get_k_tensor(0);
    meta_ctx mc;
    {
        // Sequence 0 goes to stream 0 and sequence 1 to stream 1, so this batch needs a view over
        // both.
        std::vector<kv_tok> toks = kv_run(0, 0, 2);
        for (const auto & t : kv_run(1, 0, 2)) {
            toks.push_back(t);
        }
        tarn_ubatch ub = make_kv_ubatch(toks, {true, 1, true, 2});
        slot_info si = kv->find_slot(ub, false);
        struct nabla_tensor * k = kv->get_k(mc.get(), 0, 256, si);
        EXPECT_EQ(k->ne[3], 2);
        EXPECT_EQ(k->data, whole->data);
        // The stream is dimension 2 of the stored tensor but dimension 3 of the view, because the
        // view splits each row into heads.
        EXPECT_EQ(k->nb[3], whole->nb[2]);
    }
    {
        tarn_ubatch ub = make_kv_ubatch(kv_run(1, 0, 2));
        slot_info si = kv->find_slot(ub, false);
        struct nabla_tensor * k = kv->get_k(mc.get(), 0, 256, si);
        EXPECT_EQ(k->ne[3], 1);
        // A batch of sequence 1 alone sees one stream, so the view starts one whole stream into
        // the stored data.
        EXPECT_EQ((char *) k->data, (char *) whole->data + whole->nb[2]);
    }
}

TEST(KvCacheViews, TransposedVIndexAndPadding) {
    kv_test_model tm(2, 2, 64, 64);
    tm.hp().swa_layers[1] = 1;
    tm.hp().n_embd_head_v_swa = 128;   // V widths 128 (layer 0) and 256 (layer 1)
    kv_cache_opts o;
    o.v_trans = true;
    auto kv = make_kv_cache(tm, o);
    // Layer 0 needs only 2 * 64 = 128 values per cell, but transposed V is stored at the width of
    // the widest layer, 2 * 128 = 256.
    EXPECT_EQ(kv->get_layers()[0].v->ne[0], 256);
    meta_ctx mc;
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 7));
    struct nabla_tensor * v_idxs = kv->build_input_v_idxs(mc.get(), ub);
    // Transposed V is scattered element by element, so each of the 7 tokens needs 256 indices
    // instead of one row index.
    EXPECT_EQ(nabla_nelements(v_idxs), 7 * 256);
    EXPECT_EQ(v_idxs->type, NABLA_TYPE_I64);
    EXPECT_STREQ(v_idxs->name, "attn_inp_v_idxs");
    struct nabla_tensor * k_idxs = kv->build_input_k_idxs(mc.get(), ub);
    EXPECT_EQ(nabla_nelements(k_idxs), 7);
    EXPECT_STREQ(k_idxs->name, "attn_inp_k_idxs");

    // The input has 64 * 2 * 7 = 896 elements, while the index list has 1792. cpy_v has to pad it,
    // or indices and rows would not pair up.
    struct nabla_tensor * v_cur = nabla_new_tensor_3d(mc.get(), NABLA_TYPE_F32, 64, 2, 7);
    struct nabla_tensor * out = kv->cpy_v(mc.get(), v_cur, v_idxs, 0);
    ASSERT_EQ(out->op, NABLA_OP_SET_ROWS);
    // The rows written (source 0) are padded to the cache's width: 7 x 256 single elements.
    EXPECT_EQ(nabla_nelements(out->src[0]), 7 * 256);
    EXPECT_EQ(out->src[0]->ne[0], 1);

    // A slot written by hand: stream 0 only, with cell 0 as its single index.
    struct nabla_tensor * vt = kv->get_v(mc.get(), 1, 256, slot_info{0, 0, {0}, {{0}}});
    // Cells come first in the transposed view, then heads, then the 128 values of a head.
    EXPECT_EQ(std::vector<int64_t>(vt->ne, vt->ne + 4), (std::vector<int64_t>{256, 2, 128, 1}));
    // The next value of a head is one run of 256 cells away, 512 bytes; the next head is 128 such
    // runs away, 65536 bytes.
    EXPECT_EQ(vt->nb[1], 256u * 128 * 2);
    EXPECT_EQ(vt->nb[2], 256u * 2);

    struct nabla_tensor * k_cur = nabla_new_tensor_3d(mc.get(), NABLA_TYPE_F32, 64, 2, 7);
    struct nabla_tensor * k_idx = kv->build_input_k_idxs(mc.get(), ub);
    struct nabla_tensor * ks = kv->cpy_k(mc.get(), k_cur, k_idx, 1);
    EXPECT_EQ(ks->op, NABLA_OP_SET_ROWS);
    // K is not transposed, so it is written as one row of 2 * 64 = 128 values per token, with one
    // index each.
    EXPECT_EQ(ks->src[0]->ne[0], 128);
    EXPECT_EQ(ks->src[0]->ne[1], 7);
}

TEST(KvCacheViews, ExactFlashPrefix) {
    struct row {
        bool broken;
        uint32_t expect;
    };
    // Unbroken, the 96 placed cells and the 4 of the batch make a prefix of 100. One misplaced
    // position reduces the result to 0, not to the 50 cells before it.
    for (const row & r : std::vector<row>{{false, 100}, {true, 0}}) {
        kv_test_model tm;
        kv_cache_opts o;
        o.kv_size = 1024;
        auto kv = make_kv_cache(tm, o);
        std::vector<kv_tok> toks = kv_run(0, 0, 96);
        if (r.broken) {
            // Position 50 is now missing and 51 occurs twice, so cell 50 no longer holds position
            // 50.
            toks[50].pos = 51;
        }
        kv_place_cells(*kv, toks, kv_cell_range(0, 96));
        tarn_ubatch ub = make_kv_ubatch(kv_run(0, 96, 4));
        slot_info si = kv->find_slot(ub, false);
        tarn_kv_cache_context ctx(kv.get(), {si}, {ub});
        ASSERT_TRUE(ctx.apply());
        EXPECT_EQ(ctx.get_n_kv_flash(), r.expect);
        // The cache computes the same number directly from slot and batch as the context reports.
        EXPECT_EQ(kv->get_n_kv_prefix(si, ub), r.expect);
    }
}

TEST(KvCacheViews, RowCounts) {
    struct row {
        uint32_t n_swa;
        tarn_swa_type type;
        uint32_t size;
        uint32_t expect;
    };
    // The counts are rounded up to steps of 256 and capped by the cache size. The window of 128
    // gives 256, all 300 cells give 512, a cache of 400 cells stops at 400, and the chunk holding
    // position 299 starts at 256 and fits in 256.
    for (const row & r : std::vector<row>{{128, TARN_SWA_TYPE_STANDARD, 1024, 256},
                                          {0, TARN_SWA_TYPE_NONE, 1024, 512},
                                          {0, TARN_SWA_TYPE_NONE, 400, 400},
                                          {256, TARN_SWA_TYPE_CHUNKED, 1024, 256}}) {
        kv_test_model tm;
        kv_cache_opts o;
        o.kv_size = r.size;
        o.n_swa = r.n_swa;
        o.swa_type = r.type;
        auto kv = make_kv_cache(tm, o);
        kv_place_cells(*kv, kv_run(0, 0, 300), kv_cell_range(0, 300));
        tarn_ubatch ub = make_kv_ubatch(kv_run(0, 299, 1));
        const auto groups = tarn_kv_cache::get_row_groups(ub, 1, r.n_swa, r.type);
        if (r.type == TARN_SWA_TYPE_STANDARD) {
            // The window includes the token itself: 299 - 128 + 1 = 172.
            EXPECT_EQ(groups[0].pos_lo, 172);
        }
        EXPECT_EQ(kv->count_kv_rows(ub), r.expect) << r.n_swa << " " << r.size;
    }
}

TEST(KvCacheViews, RowGroups) {
    // Two sequences in equal blocks: a group each with its own lowest position.
    std::vector<kv_tok> toks = kv_run(3, 10, 3);
    for (const auto & t : kv_run(5, 20, 3)) {
        toks.push_back(t);
    }
    tarn_ubatch ub = make_kv_ubatch(toks);
    EXPECT_EQ(tarn_kv_cache::n_row_groups(ub), 2u);
    const auto g = tarn_kv_cache::get_row_groups(ub, 2, 4, TARN_SWA_TYPE_STANDARD);
    EXPECT_EQ(g[0].seq_ids, std::vector<int32_t>{3});
    // A window of 4 ending at position 10 starts at 10 - 4 + 1 = 7; for the other group, 20 - 4 +
    // 1 = 17.
    EXPECT_EQ(g[0].pos_lo, 7);
    EXPECT_EQ(g[1].seq_ids, std::vector<int32_t>{5});
    EXPECT_EQ(g[1].pos_lo, 17);
    // Asked for one group, both sequences are merged and the lowest start counts. Position 10 lies
    // in the chunk from 8, position 20 in the one from 16, so the result is 8.
    const auto one = tarn_kv_cache::get_row_groups(ub, 1, 8, TARN_SWA_TYPE_CHUNKED);
    EXPECT_EQ(one[0].seq_ids, (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(one[0].pos_lo, 8);
    // Interleaved sequences, or a token of two sequences: one group.
    tarn_ubatch mixed = make_kv_ubatch({{0, {3}}, {0, {5}}, {1, {3}}, {1, {5}}});
    EXPECT_EQ(tarn_kv_cache::n_row_groups(mixed), 1u);
    tarn_ubatch shared = make_kv_ubatch({{0, {3, 5}}, {1, {3}}});
    EXPECT_EQ(tarn_kv_cache::n_row_groups(shared), 1u);
}

TEST(KvCacheViews, TokenHistory) {
    kv_test_model tm;
    kv_cache_opts o;
    o.kv_size = 64;
    auto kv = make_kv_cache(tm, o);
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 11));   // tokens 1000 + position
    kv->apply_ubatch(kv->find_slot(ub, false), ub);
    // Position 10 has two predecessors, while position 1 has only one and shows how the missing
    // one is filled.
    tarn_ubatch probe = make_kv_ubatch({{10, {0}}, {1, {0}}});
    std::vector<int32_t> out;
    kv->get_token_history(probe, 2, out);
    // Each token gets its two predecessors, oldest first: positions 8 and 9, then -1 for the
    // position before the start and 1000 for position 0.
    EXPECT_EQ(out, (std::vector<int32_t>{1008, 1009, -1, 1000}));
    std::vector<int32_t> prev;
    kv->get_prev_tokens(probe, 2, prev);
    EXPECT_EQ(prev, out);
    // A history length of 0 must also clear the results left in the vector.
    kv->get_token_history(probe, 0, out);
    EXPECT_TRUE(out.empty());

    // Embeddings: positions come from the sequence's own list in the micro-batch.
    tarn_ubatch emb = make_kv_ubatch({{4, {0}}, {6, {0}}}, {false, 1});
    kv->get_token_history(emb, 2, out);
    // Token 0 (first of its list): positions 4 - 2 and 4 - 1; token 1: positions 3 and 4.
    EXPECT_EQ(out, (std::vector<int32_t>{1002, 1003, 1003, 1004}));
}

TEST(KvCacheViews, RotationTensorsPerModelLayer) {
    kv_test_model tm(3, 2, 128, 128);
    tm.hp().kv_source_arr[2] = 0;
    kv_cache_opts o;
    o.type_k = NABLA_TYPE_Q4_0;
    // Layer 2 takes its cache from layer 0; -1 means that a layer has storage of its own.
    o.reuse = [](int32_t il) { return il == 2 ? 0 : -1; };
    auto kv = make_kv_cache(tm, o);
    const auto rot = kv->get_k_rot();
    // One entry per model layer, including the one that reuses storage; it must carry the very
    // tensor of its source, while layer 1 has a different one.
    ASSERT_EQ(rot.size(), 3u);
    EXPECT_NE(rot[0], nullptr);
    EXPECT_EQ(rot[2], rot[0]);
    EXPECT_NE(rot[1], rot[0]);
    // Only the K type was set to a quantized one here; V gets a null entry for each layer.
    EXPECT_EQ(kv->get_v_rot(), std::vector<struct nabla_tensor *>(3, nullptr));
    EXPECT_EQ(kv->get_k_scale(0), nullptr);
}
