// The sparse-attention caches: the indexer cache's shape, which member answers for positions,
// restores whose indexer part fails, the MSA position span and position-indexed fillers, and the
// DSA attention input.
#include "graph-builder-env.h"
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "memory/tarn-kv-cache-dsa.h"
#include "memory/tarn-kv-cache-msa.h"
#include "memory/tarn-state-io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tarn_test;

namespace {

// Small two-layer model with indexer settings on top. Rope is switched on for every layer, so a
// cache that reports no rope for its indexer must have turned it off itself.
struct dsa_model {
    kv_test_model tm{2, 2, 64, 64};
    explicit dsa_model(uint32_t kpool = 0) {
        tm.hp().indexer_head_size = 128;
        tm.hp().indexer_kpool = kpool;
        tm.hp().rope_layers.fill(1);
        tm.hp().kv_source_arr[1] = 0;   // the main cache's own sharing must not reach the indexer
    }
};

// Builds a cache of 256 cells with unquantized F32 tensors, no attention window and empty filter
// and reuse callbacks, so that the layer layout follows from the model's hparams alone.
std::unique_ptr<tarn_kv_cache_dsa> make_dsa(dsa_model & m, uint32_t n_seq_max = 2) {
    return std::make_unique<tarn_kv_cache_dsa>(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, true,
                                               256, n_seq_max, 0, TARN_SWA_TYPE_NONE, tarn_memory_layer_filter_cb(),
                                               tarn_memory_layer_filter_cb(), tarn_memory_layer_reuse_cb());
}

// The default of 512 cells leaves room for the 257 tokens that PositionSpan places; the window
// arguments are there for the mask test.
std::unique_ptr<tarn_kv_cache_msa> make_msa(dsa_model & m, uint32_t n_swa = 0,
                                            tarn_swa_type swa_type = TARN_SWA_TYPE_NONE, uint32_t kv_size = 512) {
    return std::make_unique<tarn_kv_cache_msa>(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, true,
                                               kv_size, 2, n_swa, swa_type, tarn_memory_layer_filter_cb(),
                                               tarn_memory_layer_filter_cb(), tarn_memory_layer_reuse_cb());
}

// Places tokens into the same cells of both caches.
void place_both(tarn_kv_cache_indexed & mem, const std::vector<kv_tok> & toks, const std::vector<uint32_t> & cells) {
    kv_place_cells(*mem.get_main(), toks, cells);
    kv_place_cells(*mem.get_idx(), toks, cells);
}

// Runs the same write twice: first into a counter to learn the exact size, then into a buffer of
// that size. Both passes must produce the same bytes, so the cache must not change in between.
std::vector<uint8_t> save(const tarn_memory_i & mem, tarn_seq_id seq_id) {
    tarn_io_write_dummy count(false);
    mem.state_write(count, seq_id);
    std::vector<uint8_t> buf(count.n_bytes());
    {
        // The inner scope destroys the writer before buf is returned, so it does not outlive the
        // storage it points into.
        tarn_io_write_host w(buf.data(), buf.size());
        mem.state_write(w, seq_id);
    }
    return buf;
}

// Counts the bytes without writing them. Applied to the main cache alone it yields the offset at
// which the indexer part starts in a combined stream.
size_t state_size(const tarn_memory_i & mem, tarn_seq_id seq_id) {
    tarn_io_write_dummy count(false);
    mem.state_write(count, seq_id);
    return count.n_bytes();
}

}   // namespace

TEST(DsaCache, IndexerHeadSizeAndRope) {
    struct row {
        bool msa;
        uint32_t kpool;
        uint32_t head;
        uint32_t rope;
    };
    // For DSA a nonzero kpool changes the indexer's shape: the head grows from 128 to 256 and rope
    // goes off. The MSA row uses the same kpool and must keep 128 and rope.
    for (const row & r : std::vector<row>{{false, 4, 256, 0}, {false, 0, 128, 1}, {true, 4, 128, 1}}) {
        SCOPED_TRACE(std::string(r.msa ? "msa" : "dsa") + " kpool " + std::to_string(r.kpool));
        dsa_model m(r.kpool);
        std::unique_ptr<tarn_kv_cache_indexed> mem;
        if (r.msa) {
            mem = make_msa(m);
        } else {
            mem = make_dsa(m);
        }
        const tarn_hparams & h = mem->get_hparams_idx();
        for (uint32_t il = 0; il < 2; il++) {
            EXPECT_EQ(h.n_embd_head_k(il), r.head);
            // The indexer has one KV head although the model has two, so its K rows are exactly
            // one head wide, as the tensor check below relies on.
            EXPECT_EQ(h.n_head_kv(il), 1u);
            EXPECT_EQ(h.has_rope(il), r.rope != 0);
            if (!r.msa) {
                // The fixture makes layer 1 read layer 0's main cache; in the DSA indexer each
                // layer must still be its own source.
                EXPECT_EQ(h.kv_source(il), il);
            }
        }
        for (const auto & layer : mem->get_idx()->get_layers()) {
            EXPECT_EQ(layer.k->ne[0], (int64_t) r.head);
        }
        EXPECT_EQ(m.tm.hp().n_head_kv(0), 2u);   // the model's own record is untouched
    }
}

TEST(DsaCache, MembersAnswerForPositions) {
    dsa_model m;
    auto dsa = make_dsa(m);
    place_both(*dsa, kv_run(0, 0, 4), kv_cell_range(0, 4));
    // Sequence 1 goes into the main cache alone, in cells 4 and 5 behind sequence 0. The two
    // members now disagree about it, which shows which one is asked.
    kv_place_cells(*dsa->get_main(), kv_run(1, 0, 2), kv_cell_range(4, 2));
    EXPECT_EQ(dsa->seq_pos_max(0), 3);
    EXPECT_EQ(dsa->seq_pos_max(1), 1);   // the main cache answers
    EXPECT_TRUE(dsa->get_can_shift());

    // Gives layer 1 its own cache again. The window cache built below is expected to hold layer 1,
    // and a layer that reads another's cache would get no record there.
    m.tm.hp().kv_source_arr[1] = 1;
    m.tm.hp().swa_type = TARN_SWA_TYPE_STANDARD;
    m.tm.hp().n_swa = 4;
    m.tm.hp().swa_layers[1] = 1;
    tarn_kv_cache_dsa_iswa pair(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, false, true, 256, 1,
                                8, tarn_memory_layer_filter_cb(), tarn_memory_layer_filter_cb(),
                                tarn_memory_layer_reuse_cb());
    // The layers are split by kind: layer 0 has full attention and lands in the DSA member, layer
    // 1 is marked as a window layer and lands in the other.
    EXPECT_EQ(pair.get_dsa()->get_main()->get_layer_ids(), std::vector<uint32_t>({0}));
    EXPECT_EQ(pair.get_swa()->get_layer_ids(), std::vector<uint32_t>({1}));
    place_both(*pair.get_dsa(), kv_run(0, 0, 6), kv_cell_range(0, 6));
    EXPECT_EQ(pair.seq_pos_max(0), -1);   // the window cache answers
    // Puts positions 4 and 5 into the window cache. The minimum then is 4, although the DSA member
    // still holds position 0.
    kv_place_cells(*pair.get_swa(), kv_run(0, 4, 2), kv_cell_range(0, 2));
    EXPECT_EQ(pair.seq_pos_max(0), 5);
    EXPECT_EQ(pair.seq_pos_min(0), 4);
}

// The indexer part of the stream is broken: the main cache does not keep the sequence either.
TEST(DsaCache, FailedIndexerRestoreLeavesNoTrace) {
    for (bool msa : {false, true}) {
        SCOPED_TRACE(msa ? "msa" : "dsa");
        dsa_model m;
        // The return type is spelled out because the two branches return pointers to different
        // classes, which a lambda could not deduce to one type.
        auto make = [&]() -> std::unique_ptr<tarn_kv_cache_indexed> {
            if (msa) {
                return make_msa(m);
            }
            return make_dsa(m);
        };
        auto src = make();
        place_both(*src, kv_run(0, 0, 5), kv_cell_range(0, 5));
        std::vector<uint8_t> buf = save(*src, 0);
        // The main cache is written first, so its length is the index of the first byte of the
        // indexer part. Breaking the stream there lets the main part restore before the failure
        // comes.
        const size_t main_len = state_size(*src->get_main(), 0);
        buf[main_len] = 7;   // the indexer part's stream count
        auto dst = make();
        // Sequence 1 is already in the target before the failed restore and has to survive it
        // untouched.
        place_both(*dst, kv_run(1, 0, 3), kv_cell_range(0, 3));
        tarn_io_read_host r(buf.data(), buf.size());
        EXPECT_THROW(dst->state_read(r, 0), std::runtime_error);
        r.discard();
        EXPECT_EQ(dst->get_main()->seq_pos_max(0), -1);
        EXPECT_EQ(dst->get_idx()->seq_pos_max(0), -1);
        EXPECT_EQ(dst->seq_pos_max(1), 2);
        // Counting used cells goes further than the position checks: the five cells that the main
        // part may have taken must be free again, leaving just the three of sequence 1.
        EXPECT_EQ(dst->get_main()->get_stream_cells(0).get_used(), 3u);
    }
}

TEST(DsaCache, RoundTrip) {
    dsa_model m;
    auto src = make_dsa(m);
    place_both(*src, kv_run(0, 0, 5), kv_cell_range(0, 5));
    const std::vector<uint8_t> buf = save(*src, 0);
    auto dst = make_dsa(m);
    tarn_io_read_host r(buf.data(), buf.size());
    // The state was saved from sequence 0 and is read into sequence 1, so the ids in the target
    // must come from this argument. Five tokens from position 0 end at 4 in both members.
    dst->state_read(r, 1);
    EXPECT_EQ(dst->get_main()->seq_pos_max(1), 4);
    EXPECT_EQ(dst->get_idx()->seq_pos_max(1), 4);
}

TEST(MsaCache, PositionSpan) {
    struct row {
        int n;
        uint32_t span;
    };
    // The span is rounded up to a multiple of 256 and is never 0, even for an empty cache.
    // Positions 0 to 255 fit into 256; one more token, at position 256, moves it to 512.
    for (const row & r : std::vector<row>{{0, 256}, {256, 256}, {257, 512}}) {
        dsa_model m;
        auto msa = make_msa(m);
        if (r.n > 0) {
            kv_place_cells(*msa->get_main(), kv_run(1, 0, r.n), kv_cell_range(0, (uint32_t) r.n));
        }
        auto full = msa->init_full();
        const auto * ctx = dynamic_cast<const tarn_kv_cache_msa_context *>(full.get());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->get_pos_span(), r.span) << r.n;
    }
}

TEST(MsaCache, CellPositionsInBlocks) {
    dsa_model m;
    auto msa = make_msa(m);
    kv_place_cells(*msa->get_main(), {{130, {0}}, {64, {1}}}, {0, 1});
    // Cell 2 is skipped and stays empty, and cell 4 belongs to both sequences, so the expected
    // rows cover empty, foreign and shared cells.
    kv_place_cells(*msa->get_main(), {{5, {0}}, {200, {0, 1}}}, {3, 4});
    auto full = msa->init_full();
    const auto * ctx = dynamic_cast<const tarn_kv_cache_msa_context *>(full.get());
    host_tensors t;
    struct nabla_tensor * dst = t.add(NABLA_TYPE_I32, 6, 2);
    t.alloc();
    const tarn_ubatch ub = make_kv_ubatch({{131, {0}}, {65, {1}}});
    // Each row belongs to one token and holds position / 64 for the cells of that token's
    // sequence. For sequence 0, 130 gives 2, 5 gives 0 and 200 gives 3. Empty cells and cells of
    // other sequences are 0 as well, so a 0 does not by itself mean block 0.
    ctx->set_input_cell_blocks(dst, &ub, 64);
    EXPECT_EQ(read_tensor<int32_t>(dst), std::vector<int32_t>({2, 0, 0, 0, 3, 0, /* seq 1 */ 0, 1, 0, 0, 3, 0}));
}

TEST(MsaCache, PositionMaskWithWindow) {
    dsa_model m;
    auto msa = make_msa(m, 8, TARN_SWA_TYPE_STANDARD);
    kv_place_cells(*msa->get_main(), kv_run(0, 0, 25), kv_cell_range(0, 25));
    // Sequence 1 holds the same positions in other cells.
    kv_place_cells(*msa->get_main(), kv_run(1, 0, 25), kv_cell_range(25, 25));
    auto full = msa->init_full();
    const auto * ctx = dynamic_cast<const tarn_kv_cache_msa_context *>(full.get());
    host_tensors t;
    // The mask has one column per position, not per cell, and 32 columns reach past the last
    // stored position, 24.
    struct nabla_tensor * dst = t.add(NABLA_TYPE_F32, 32, 1);
    t.alloc();
    const tarn_ubatch ub = make_kv_ubatch({{20, {0}}});
    ctx->set_input_pos_mask(dst, &ub);
    const std::vector<float> got = read_tensor<float>(dst);
    for (int q = 0; q < 32; q++) {
        // With a window of 8, the token at 20 sees 20 - 7 = 13 up to itself. Position 12 is 8 back
        // and already out, 21 to 24 are stored but lie in the future, and 25 to 31 have no cell.
        if (q >= 13 && q <= 20) {
            EXPECT_EQ(got[(size_t) q], 0.0f) << q;
        } else {
            EXPECT_TRUE(std::isinf(got[(size_t) q]) && got[(size_t) q] < 0) << q;
        }
    }
}

TEST(MsaCache, CellOfEveryPosition) {
    dsa_model m;
    auto msa = make_msa(m);
    // The cells are deliberately out of position order, and cell 1 holds position 0 for the other
    // sequence, so a lookup that ignores the sequence would find the wrong cell.
    kv_place_cells(*msa->get_main(), {{2, {0}}, {0, {1}}, {0, {0}}, {9, {0}}}, {0, 1, 2, 3});
    auto full = msa->init_full();
    const auto * ctx = dynamic_cast<const tarn_kv_cache_msa_context *>(full.get());
    host_tensors t;
    // Four columns cover positions 0 to 3, so position 9 in cell 3 lies outside the tensor and
    // must be left out.
    struct nabla_tensor * di = t.add(NABLA_TYPE_I32, 4, 1);
    struct nabla_tensor * df = t.add(NABLA_TYPE_F32, 4, 1);
    t.alloc();
    const tarn_ubatch ub = make_kv_ubatch({{10, {0}}});
    ctx->set_input_pos_cells(di, &ub);
    ctx->set_input_pos_cells(df, &ub);
    // Position 0 of sequence 0 is in cell 2 and position 2 is in cell 0. Positions 1 and 3 have no
    // cell and are filled with 0 too, so a reader cannot tell them from cell 0 without the
    // position mask.
    EXPECT_EQ(read_tensor<int32_t>(di), std::vector<int32_t>({2, 0, 0, 0}));
    // The same filler serves both element types, so the float tensor must carry the same cell
    // numbers.
    EXPECT_EQ(read_tensor<float>(df), std::vector<float>({2, 0, 0, 0}));
}

TEST(DsaInput, IndexerMaskIsHalfPrecision) {
    graph_builder_env env;
    dsa_model m;
    auto dsa = make_dsa(m);
    const tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 3));
    std::vector<slot_info> sm;
    std::vector<slot_info> si;
    // Fills one slot list for the main cache and one for the indexer. The context needs both, so a
    // failure ends the test here.
    ASSERT_TRUE(dsa->prepare_both({ub}, sm, si));
    tarn_kv_cache_dsa_context ctx(dsa.get(), sm, si, {ub});
    ASSERT_TRUE(ctx.apply());
    env.params.ubatch = ctx.get_ubatch();
    // The parameters hold a plain pointer to the local context, so ctx has to stay alive for as
    // long as the graph context and its inputs use it.
    env.params.mctx = &ctx;
    env.params.cparams.kv_unified = true;
    llm_graph_context g(env.params);
    llm_graph_input_attn_k_dsa * inp = g.build_attn_inp_k_dsa();
    ASSERT_NE(inp->idx_attn_mask.raw, nullptr);
    EXPECT_EQ(inp->idx_attn_mask.raw->type, NABLA_TYPE_F16);
    EXPECT_EQ(inp->self_attn_mask.raw->type, NABLA_TYPE_F32);
    // One cell index per token of the micro-batch, three here.
    EXPECT_EQ(inp->k_idxs_idx->ne[0], 3);
    // Asked with the very parameters it was built from, the input must accept being reused.
    EXPECT_TRUE(inp->can_reuse(env.params));
}
