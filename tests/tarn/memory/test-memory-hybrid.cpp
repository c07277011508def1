// The hybrid memories: how the attention and recurrent parts combine positions, removals, splits,
// layer filters and statuses; restores whose recurrent part fails; and the hybrid graph input.
#include "graph-builder-env.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-state-io.h"
#include "vocab/tarn-vocab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tarn_test;

namespace {

// Layer 0 recurrent, layer 1 attention (and with a window, layer 2 a window layer).
struct hybrid_model {
    kv_test_model tm;
    explicit hybrid_model(bool with_window = false) : tm(with_window ? 3 : 2, 2, 4, 4) {
        tarn_hparams & hp = tm.hp();
        hp.n_embd_r_fixed = 6;
        hp.ssm_d_state = 2;
        hp.ssm_d_inner = 2;
        hp.recurrent_layer_arr[0] = 1;
        if (with_window) {
            hp.swa_type = TARN_SWA_TYPE_STANDARD;
            hp.n_swa = 4;
            hp.swa_layers[2] = 1;
        }
    }
};

// Both layer filters are passed empty, which leaves the split of the layers to the memory itself;
// DefaultFiltersSplitTheLayers checks the outcome. With n_rs_seq of 0 the recurrent part keeps no
// snapshots, so it cannot give up just the tail of a sequence.
std::unique_ptr<tarn_memory_hybrid> make_hybrid(hybrid_model & m, uint32_t n_seq_max, uint32_t n_rs_seq,
                                                uint32_t kv_size = 256) {
    return std::make_unique<tarn_memory_hybrid>(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, kv_size, 0,
                                                TARN_SWA_TYPE_NONE, NABLA_TYPE_F32, NABLA_TYPE_F32,
                                                std::max<uint32_t>(1, n_seq_max), n_seq_max, n_rs_seq, false, true,
                                                tarn_memory_layer_filter_cb(), tarn_memory_layer_filter_cb());
}

// Covers positions p0 to p0 + n - 1 of a single sequence, so one_seq(0, 0, 20) ends at position
// 19.
tarn_ubatch one_seq(tarn_seq_id s, tarn_pos p0, int n) {
    kv_ubatch_opts o;
    o.equal_seqs = true;
    return make_kv_ubatch(kv_run(s, p0, n), o);
}

// Places a micro-batch in both parts as a decode would.
void place(tarn_memory_hybrid & mem, const tarn_ubatch & ub) {
    // The attention part hands back one slot per micro-batch, and those slots must go into the
    // context, while the recurrent part only answers whether the batch fits. The helper returns
    // void because the ASSERT macros need that.
    std::vector<slot_info> sinfos = mem.get_mem_attn()->prepare({ub});
    ASSERT_EQ(sinfos.size(), 1u);
    ASSERT_TRUE(mem.get_mem_recr()->prepare({ub}));
    tarn_memory_hybrid_context ctx(&mem, sinfos, {ub});
    ASSERT_EQ(ctx.get_status(), TARN_MEMORY_STATUS_SUCCESS);
    ASSERT_TRUE(ctx.apply());
}

// A batch of one sequence: n tokens from position 0.
tarn_batch_ext run_batch(int n) {
    tarn_batch_ext b;
    b.capacity = (size_t) n;
    b.n_embd = 4;
    b.n_embd_alt = 4;
    b.n_seq_max = 1;
    b.n_vocab = 1000;
    b.n_pos_per_embd = 1;
    for (int i = 0; i < n; i++) {
        tarn_batch_ext_entry e;
        e.token = (tarn_token) (100 + i);
        e.pos[0] = i;
        e.seq_ids = {0};
        e.output = true;
        b.entries.push_back(e);
    }
    return b;
}

// Runs state_write twice: the dummy writer only counts the bytes, then the host writer fills a
// buffer of exactly that size. Both passes must produce the same number of bytes, so the memory
// must not change between them.
std::vector<uint8_t> save(const tarn_memory_i & mem, tarn_seq_id seq_id) {
    tarn_io_write_dummy count(false);
    mem.state_write(count, seq_id);
    std::vector<uint8_t> buf(count.n_bytes());
    {
        tarn_io_write_host w(buf.data(), buf.size());
        mem.state_write(w, seq_id);
    }
    return buf;
}

// Applied to the attention part alone, this gives the offset at which the recurrent part begins in
// a buffer from save().
size_t state_size(const tarn_memory_i & mem, tarn_seq_id seq_id) {
    tarn_io_write_dummy count(false);
    mem.state_write(count, seq_id);
    return count.n_bytes();
}

}   // namespace

// The combined minimum is the larger of the two minimums and the combined maximum the smaller of
// the two maximums, with -1 for a part that lacks the sequence. Sequence 0 has 0 to 99 and 99 to
// 99, giving 99 and 99; sequence 1 has 0 to 9 and nothing, giving 0 and -1; sequence 2 has nothing
// and 5 to 5, giving 5 and -1.
TEST(HybridMemory, PositionsCombineBothParts) {
    hybrid_model m;
    auto mem = make_hybrid(m, 3, 0);
    kv_place_cells(*mem->get_mem_attn(), kv_run(0, 0, 100), kv_cell_range(0, 100));
    ASSERT_TRUE(mem->get_mem_recr()->find_slot(one_seq(0, 99, 1)));
    // Sequence 1 takes cells 100 to 109, clear of the cells 0 to 99 that sequence 0 already fills.
    kv_place_cells(*mem->get_mem_attn(), kv_run(1, 0, 10), kv_cell_range(100, 10));
    ASSERT_TRUE(mem->get_mem_recr()->find_slot(one_seq(2, 5, 1)));
    struct row {
        tarn_seq_id seq;
        tarn_pos min, max;
    };
    for (const row & r : std::vector<row>{{0, 99, 99}, {1, 0, -1}, {2, 5, -1}}) {
        EXPECT_EQ(mem->seq_pos_min(r.seq), r.min) << r.seq;
        EXPECT_EQ(mem->seq_pos_max(r.seq), r.max) << r.seq;
    }
}

TEST(HybridMemory, RecurrentRefusalLeavesAttentionCells) {
    hybrid_model m;
    auto mem = make_hybrid(m, 1, 0);
    place(*mem, one_seq(0, 0, 20));
    // The recurrent state stands at position 19 and would have to return to 9, so the whole
    // removal is refused. The attention part must stay as it was, or the two parts would disagree
    // about where the sequence ends.
    EXPECT_FALSE(mem->seq_rm(0, 10, -1));   // no snapshots to go back to
    EXPECT_EQ(mem->get_mem_attn()->seq_pos_max(0), 19);
    EXPECT_EQ(mem->get_mem_attn()->get_stream_cells(0).get_used(), 20u);
    // Dropping the whole sequence needs no earlier state, so it works even without snapshots.
    EXPECT_TRUE(mem->seq_rm(0, -1, -1));
    EXPECT_EQ(mem->get_mem_attn()->seq_pos_max(0), -1);
    EXPECT_EQ(mem->get_mem_recr()->seq_pos_max(0), -1);
}

// The last micro-batch of a sequence keeps n_rs_seq + 1 tokens whenever the rest would be shorter.
TEST(HybridMemory, SplitKeepsTheTailForSnapshots) {
    struct row {
        uint32_t n_rs_seq;
        std::vector<uint32_t> sizes;
    };
    // Nine tokens with a limit of 8 split as 8 and 1 when no snapshots are kept. With n_rs_seq of
    // 2 the last piece needs 3 tokens, so the first is cut to 6.
    for (const row & r : std::vector<row>{{0, {8, 1}}, {2, {6, 3}}}) {
        hybrid_model m;
        auto mem = make_hybrid(m, 1, r.n_rs_seq);
        tarn_vocab vocab;
        tarn_batch_ext b = run_batch(9);
        tarn_batch_allocr a(1, false);
        ASSERT_TRUE(a.init(b, vocab, false));
        auto ctx = mem->init_batch(a, 8, false);
        ASSERT_EQ(ctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
        std::vector<uint32_t> got;
        // The context starts on the first micro-batch, so each one is read and applied before
        // next() moves on.
        do {
            got.push_back(ctx->get_ubatch().n_tokens);
            ASSERT_TRUE(ctx->apply());
        } while (ctx->next());
        EXPECT_EQ(got, r.sizes) << r.n_rs_seq;
        EXPECT_EQ(mem->seq_pos_max(0), 8);
    }
}

TEST(HybridMemory, DefaultFiltersSplitTheLayers) {
    hybrid_model m;
    auto mem = make_hybrid(m, 1, 0);
    // Each layer belongs to exactly one part: layer 1 has attention cells and a null recurrent
    // tensor, layer 0 the reverse.
    EXPECT_EQ(mem->get_mem_attn()->get_layer_ids(), std::vector<uint32_t>({1}));
    EXPECT_NE(mem->get_mem_recr()->get_r_l(0), nullptr);
    EXPECT_EQ(mem->get_mem_recr()->get_r_l(1), nullptr);
    // The breakdown is keyed by buffer type and both parts may use the same type, so only the sums
    // are compared. A part left out or counted twice would show up here.
    size_t total = 0;
    for (const auto & [buft, bytes] : mem->memory_breakdown()) {
        (void) buft;
        total += bytes;
    }
    size_t parts = 0;
    for (const auto & [buft, bytes] : mem->get_mem_attn()->memory_breakdown()) {
        (void) buft;
        parts += bytes;
    }
    for (const auto & [buft, bytes] : mem->get_mem_recr()->memory_breakdown()) {
        (void) buft;
        parts += bytes;
    }
    EXPECT_EQ(total, parts);
}

TEST(HybridMemory, StatusesCombine) {
    struct row {
        tarn_memory_status attn, recr, want;
    };
    const tarn_memory_status S = TARN_MEMORY_STATUS_SUCCESS, N = TARN_MEMORY_STATUS_NO_UPDATE,
                             F = TARN_MEMORY_STATUS_FAILED_PREPARE;
    // A failure in either part decides the result. NO_UPDATE comes out when both parts report it,
    // while one part with work to do makes the whole a success.
    for (const row & r : std::vector<row>{{S, N, S}, {N, N, N}, {F, S, F}, {S, F, F}}) {
        tarn_memory_hybrid_context ctx(std::make_unique<tarn_kv_cache_context>(r.attn),
                                       std::make_unique<tarn_memory_recurrent_context>(r.recr));
        EXPECT_EQ(ctx.get_status(), r.want);
    }
    hybrid_model m;
    auto mem = make_hybrid(m, 1, 0);
    EXPECT_EQ(mem->init_full()->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(mem->init_update(nullptr, false)->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);
}

TEST(HybridMemory, RoundTripOfOneSequence) {
    hybrid_model m;
    auto mem = make_hybrid(m, 2, 0);
    place(*mem, one_seq(1, 0, 5));
    const std::vector<uint8_t> buf = save(*mem, 1);
    auto other = make_hybrid(m, 2, 0);
    tarn_io_read_host r(buf.data(), buf.size());
    other->state_read(r, 0);
    // The recurrent part holds only position 4, so the combined minimum is max(0, 4) = 4. The
    // attention part's own minimum of 0 shows that its earlier cells came back too.
    EXPECT_EQ(other->seq_pos_min(0), 4);
    EXPECT_EQ(other->seq_pos_max(0), 4);
    EXPECT_EQ(other->get_mem_attn()->seq_pos_min(0), 0);
}

// The recurrent part of the stream is broken: neither part keeps the sequence.
TEST(HybridMemory, FailedRecurrentRestoreLeavesNoTrace) {
    hybrid_model m;
    auto mem = make_hybrid(m, 2, 0);
    place(*mem, one_seq(0, 0, 5));
    std::vector<uint8_t> buf = save(*mem, 0);
    // The attention part comes first in the buffer, so its length locates the recurrent part.
    // Changing a field 12 bytes into that part makes the restore fail only after the attention
    // part has been read, which is the case that needs undoing.
    const size_t attn_len = state_size(*mem->get_mem_attn(), 0);
    // recurrent part: cell_count, one record (pos, n_seq_id), then s_trans
    buf[attn_len + 4 + 8] = 1;
    auto other = make_hybrid(m, 2, 0);
    // Sequence 1 is already there with 3 cells, so that the checks can tell undoing the restore
    // from clearing the whole memory.
    place(*other, one_seq(1, 0, 3));
    tarn_io_read_host r(buf.data(), buf.size());
    // The exception carries only a general message, so the log must be captured before the read to
    // see the actual cause.
    tarn_log_capture logs;
    try {
        other->state_read(r, 0);
        FAIL() << "the restore was accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "failed to restore kv cache");
    }
    r.discard();
    EXPECT_TRUE(logs.contains("incompatible s transposition"));
    EXPECT_EQ(other->get_mem_attn()->seq_pos_max(0), -1);
    EXPECT_EQ(other->get_mem_recr()->seq_pos_max(0), -1);
    EXPECT_EQ(other->get_mem_attn()->get_stream_cells(0).get_used(), 3u);
    EXPECT_EQ(other->seq_pos_max(1), 2);
}

TEST(HybridIswaMemory, FailedRecurrentRestoreLeavesNoTrace) {
    hybrid_model m(true);
    auto make = [&] {
        return std::make_unique<tarn_memory_hybrid_iswa>(
            m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, 256, 8, NABLA_TYPE_F32, NABLA_TYPE_F32,
            2, 2, 0, false, true, tarn_memory_layer_filter_cb(), tarn_memory_layer_filter_cb());
    };
    auto mem = make();
    // Layer 1 goes to the base cache and layer 2 to the window cache, so a failed restore has
    // three places to undo, counting the recurrent part.
    EXPECT_EQ(mem->get_mem_attn()->get_base()->get_layer_ids(), std::vector<uint32_t>({1}));
    EXPECT_EQ(mem->get_mem_attn()->get_swa()->get_layer_ids(), std::vector<uint32_t>({2}));
    {
        tarn_vocab vocab;
        tarn_batch_ext b = run_batch(5);
        tarn_batch_allocr a(1, false);
        ASSERT_TRUE(a.init(b, vocab, false));
        auto ctx = mem->init_batch(a, 8, false);
        ASSERT_EQ(ctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
        ASSERT_TRUE(ctx->apply());
        EXPECT_FALSE(ctx->next());
    }
    EXPECT_EQ(mem->seq_pos_max(0), 4);
    std::vector<uint8_t> buf = save(*mem, 0);
    // This size covers both the base and the window cache, so the same 12-byte step as in the
    // plain hybrid test applies after it.
    const size_t attn_len = state_size(*mem->get_mem_attn(), 0);
    buf[attn_len + 4 + 8] = 1;
    auto other = make();
    tarn_io_read_host r(buf.data(), buf.size());
    EXPECT_THROW(other->state_read(r, 0), std::runtime_error);
    r.discard();
    EXPECT_EQ(other->get_mem_attn()->get_base()->seq_pos_max(0), -1);
    EXPECT_EQ(other->get_mem_attn()->get_swa()->seq_pos_max(0), -1);
    EXPECT_EQ(other->get_mem_recr()->seq_pos_max(0), -1);
}

// The hybrid input fills the attention part's indices and the recurrent part's copy sources, and
// a graph built for one micro-batch fits the next of the same shape.
TEST(HybridInput, FillsBothParts) {
    graph_builder_env env;
    hybrid_model m;
    auto mem = make_hybrid(m, 2, 0);
    // Sequence 0 takes cells 0 to 2 first, so the two tokens of sequence 1 land in cells 3 and 4,
    // the indices checked at the end.
    place(*mem, one_seq(0, 0, 3));
    const tarn_ubatch ub = one_seq(1, 0, 2);
    std::vector<slot_info> sinfos = mem->get_mem_attn()->prepare({ub});
    ASSERT_EQ(sinfos.size(), 1u);
    tarn_memory_hybrid_context ctx(mem.get(), sinfos, {ub});
    ASSERT_TRUE(ctx.apply());
    env.params.ubatch = ctx.get_ubatch();
    // The parameters keep a plain pointer to the context, so ctx must outlive the graph building,
    // the computation and the reuse check.
    env.params.mctx = &ctx;
    env.params.cparams.kv_unified = true;
    env.params.cparams.causal_attn = true;
    llm_graph_context g(env.params);
    llm_graph_input_mem_hybrid * inp = g.build_inp_mem_hybrid();
    ASSERT_NE(inp->get_attn(), nullptr);
    ASSERT_NE(inp->get_recr(), nullptr);
    ASSERT_NE(inp->get_recr()->s_copy, nullptr);
    EXPECT_EQ(inp->get_recr()->s_copy->ne[0], 1);
    EXPECT_STREQ(nabla_get_name(inp->get_recr()->s_copy), "rs_s_copy");
    // nodes that read the inputs, so that the graph allocates them (kept as outputs)
    nabla_set_output(inp->get_recr()->s_copy);
    nabla_set_output(inp->get_attn()->k_idxs);
    nabla_graph_expand(g.gf, nabla_cast(g.ctx0, inp->get_recr()->s_copy, NABLA_TYPE_F32));
    // The target has 256 rows, the size of the cache, so that each cell index is a valid row; the
    // source has one row per token. The values written do not matter, since only the indices are
    // checked.
    struct nabla_tensor * rows = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, 1, 256);
    struct nabla_tensor * ones = nabla_fill(g.ctx0, nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, 1, 2), 1.0f);
    nabla_graph_expand(g.gf, nabla_set_rows(g.ctx0, rows, ones, inp->get_attn()->k_idxs));
    env.compute();
    // The tail of entry 1 is the index of the cell that holds the state of sequence 1, hence the
    // double lookup through cells.
    const tarn_rs_cell & cell = mem->get_mem_recr()->cells[(size_t) mem->get_mem_recr()->cells[1].tail];
    EXPECT_EQ(((const int32_t *) inp->get_recr()->s_copy->data)[0], cell.src0);
    const int64_t * k = (const int64_t *) inp->get_attn()->k_idxs->data;
    EXPECT_EQ(k[0], 3);
    EXPECT_EQ(k[1], 4);
    EXPECT_TRUE(inp->can_reuse(env.params));
}

// The relative-position variant over the sliding-window hybrid: dense masks, two distance inputs
// sized by each cache's visible cells, and a graph that fits the same micro-batch again.
TEST(HybridIswaInput, RelativePositions) {
    graph_builder_env env;
    hybrid_model m(true);
    tarn_memory_hybrid_iswa mem(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, 256, 8,
                                NABLA_TYPE_F32, NABLA_TYPE_F32, 1, 1, 0, false, true, tarn_memory_layer_filter_cb(),
                                tarn_memory_layer_filter_cb());
    const tarn_ubatch ub = one_seq(0, 0, 3);
    std::vector<slot_info> sb = mem.get_mem_attn()->get_base()->prepare({ub});
    std::vector<slot_info> ss = mem.get_mem_attn()->get_swa()->prepare({ub});
    ASSERT_EQ(sb.size(), 1u);
    ASSERT_EQ(ss.size(), 1u);
    tarn_memory_hybrid_iswa_context ctx(&mem, sb, ss, {ub});
    ASSERT_TRUE(ctx.apply());
    env.params.ubatch = ctx.get_ubatch();
    env.params.mctx = &ctx;
    env.params.cparams.kv_unified = true;
    env.params.cparams.causal_attn = true;
    // Row masks are asked for, yet the relative-position input must still build dense ones, which
    // the null rows below show.
    env.params.cparams.kv_rows = true;
    llm_graph_context g(env.params);
    llm_graph_input_mem_hybrid_iswa_rel * inp = g.build_inp_mem_hybrid_iswa_rel(5, 2);
    EXPECT_EQ(inp->get_attn()->self_attn_mask.rows, nullptr);
    EXPECT_EQ(inp->get_attn()->self_attn_mask_swa.rows, nullptr);
    ASSERT_NE(inp->rel_pos, nullptr);
    EXPECT_STREQ(nabla_get_name(inp->rel_pos), "attn_inp_rel_pos");
    EXPECT_STREQ(nabla_get_name(inp->rel_pos_swa), "attn_inp_rel_pos_swa");
    EXPECT_EQ(inp->rel_pos->ne[0], (int64_t) ctx.get_attn()->get_base()->get_n_kv());
    EXPECT_EQ(inp->rel_pos->ne[1], 3);
    EXPECT_EQ(inp->rel_max_dist, 5u);
    EXPECT_EQ(inp->rel_max_dist_swa, 2u);
    // kept as outputs so that the graph does not reuse their memory
    nabla_set_output(inp->rel_pos);
    nabla_set_output(inp->rel_pos_swa);
    nabla_graph_expand(g.gf, nabla_cast(g.ctx0, inp->rel_pos, NABLA_TYPE_F32));
    nabla_graph_expand(g.gf, nabla_cast(g.ctx0, inp->rel_pos_swa, NABLA_TYPE_F32));
    env.compute();
    // token 2 against cell 0: distance 2, clipped to the window cache's 2
    const std::vector<int32_t> rp = read_tensor<int32_t>(inp->rel_pos);
    const std::vector<int32_t> rps = read_tensor<int32_t>(inp->rel_pos_swa);
    // Each row belongs to a token and has one entry per visible cell, so a pair is found at token
    // * row length + cell. The two caches may show different numbers of cells, so each needs its
    // own row length.
    const int64_t nk = inp->rel_pos->ne[0];
    const int64_t nks = inp->rel_pos_swa->ne[0];
    EXPECT_EQ(rp[2 * nk + 0], 2);
    EXPECT_EQ(rps[2 * nks + 0], 2);
    EXPECT_EQ(rp[2 * nk + 2], 0);
    EXPECT_TRUE(inp->can_reuse(env.params));
}
