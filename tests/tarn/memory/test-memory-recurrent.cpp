// The recurrent memory: a toy convolution layer whose state lives in the memory, checked against a
// scalar reference across batch splits, rollbacks, shared prefixes and state round trips; the
// sequence operations' bookkeeping; and the refusals of the state stream.
#include "graph-builder-env.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-recurrent.h"
#include "memory/tarn-state-io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tarn_test;

namespace {

// The toy layer computes y(t) = W0 * x(t - 2) + W1 * x(t - 1) + W2 * x(t), so it needs K = 2
// earlier inputs per channel. The three taps are written out by hand in run_toy and in toy_ref::y;
// a change of K alone would leave both behind.
constexpr int64_t K = 2;   // convolution state: the last K inputs of every channel
constexpr int64_t C = 3;   // channels
// Three different weights, so that an input read one position too early or too late changes the
// result.
constexpr float W0 = 0.25f, W1 = -0.5f, W2 = 1.0f;

// A model whose recurrent layers keep K * C values of r state and 4 of s state.
struct rs_model {
    kv_test_model tm;
    explicit rs_model(uint32_t n_layer = 1) : tm(n_layer) {
        // One r row is K * C = 6 floats and one s row 2 * 2 = 4. The expected byte sizes and
        // offsets in the state tests follow from these numbers.
        tm.hp().n_embd_r_fixed = (uint32_t) (K * C);
        tm.hp().ssm_d_state = 2;
        tm.hp().ssm_d_inner = 2;
    }
};

std::unique_ptr<tarn_memory_recurrent> make_rs(rs_model & m, uint32_t n_seq_max, uint32_t n_rs_seq,
                                               const tarn_memory_layer_filter_cb & filter = {}) {
    // One cell per sequence, and at least one cell even for zero sequences.
    return std::make_unique<tarn_memory_recurrent>(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false,
                                                   std::max<uint32_t>(1, n_seq_max), n_seq_max, n_rs_seq, filter);
}

// The input of channel c at position p of a sequence; variant gives the same position other values.
float input_of(tarn_seq_id s, tarn_pos p, int64_t c, int variant = 0) {
    // The phase differs by sequence, position, channel and variant, so a state taken from the
    // wrong sequence or position shows up in the output.
    return std::sin(0.7f * (float) p + 1.3f * (float) c + 2.1f * (float) s + 0.9f * (float) variant);
}

// Tokens of several sequences, sequence by sequence, each n tokens from its own start position.
tarn_ubatch equal_ubatch(const std::vector<std::pair<tarn_seq_id, tarn_pos>> & seqs, int n) {
    // Token i of the sequence at list index s lands at index s * n + i, the order run_toy relies
    // on when it fills its input. For {{0, 0}, {1, 0}} and n = 2 the tokens are sequence 0 at 0
    // and 1, then sequence 1 at 0 and 1.
    std::vector<kv_tok> toks;
    for (const auto & [s, p0] : seqs) {
        for (int i = 0; i < n; i++) {
            toks.push_back({p0 + i, {s}});
        }
    }
    kv_ubatch_opts o;
    o.equal_seqs = true;
    o.n_seqs = (uint32_t) seqs.size();
    return make_kv_ubatch(toks, o);
}

// Places the micro-batch, builds the toy layer over the memory and computes it; the result holds
// y [T, C, n_seqs] (token fastest). vals gives the input of (sequence, position, channel).
std::vector<float> run_toy(tarn_memory_recurrent & mem, const tarn_ubatch & ub, uint32_t n_rs_seq,
                           const std::function<float(tarn_seq_id, tarn_pos, int64_t)> & vals) {
    // The placement is applied before the graph is built, because the builder takes the
    // micro-batch and the state tensors from this context. It also changes mem, so successive
    // calls must come in decode order.
    tarn_memory_recurrent_context mctx(&mem, {ub});
    EXPECT_TRUE(mctx.apply());
    graph_builder_env env;
    env.params.ubatch = mctx.get_ubatch();
    env.params.mctx = &mctx;
    env.params.cparams.n_rs_seq = n_rs_seq;
    llm_graph_context g(env.params);
    const int64_t T = ub.n_seq_tokens;
    const int64_t S = ub.n_seqs;
    llm_graph_input_rs * inp = g.build_rs_inp();
    struct nabla_tensor * r = mctx.get_r_l(0);
    struct nabla_tensor * st = g.build_rs(inp, r, (int32_t) (K * C), (int32_t) S);
    st = nabla_reshape_3d(g.ctx0, st, K, C, S);
    struct nabla_tensor * xin = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, T, C, S);
    nabla_set_input(xin);
    // Puts the K stored inputs in front of the T new ones along the token dimension. With T = 6
    // each channel has 8 values, and new token t sits at index K + t.
    struct nabla_tensor * x = nabla_concat(g.ctx0, st, xin, 0);
    // Hands the joined inputs back to the memory as the source of the new state. The next run_toy
    // call on the same memory continues from what is stored here.
    g.build_rs_impl(inp, r, x, K, 0);
    // One tap of the convolution: T values starting at index j, times w. For output t, col 0 reads
    // x[t], which is input t - 2, and col 2 reads x[t + 2], the current input. The view skips K
    // values between rows, so it is made contiguous before scaling.
    auto col = [&](int64_t j, float w) {
        struct nabla_tensor * v = nabla_view_3d(g.ctx0, x, T, C, S, x->nb[1], x->nb[2], (size_t) j * x->nb[0]);
        return nabla_scale(g.ctx0, nabla_cont(g.ctx0, v), w);
    };
    struct nabla_tensor * y = nabla_add(g.ctx0, nabla_add(g.ctx0, col(0, W0), col(1, W1)), col(2, W2));
    nabla_set_output(y);
    nabla_graph_expand(g.gf, y);
    env.compute([&] {
        float * d = (float *) xin->data;
        for (int64_t s = 0; s < S; s++) {
            for (int64_t c = 0; c < C; c++) {
                for (int64_t t = 0; t < T; t++) {
                    const uint32_t i = (uint32_t) (s * T + t);
                    // Token index i runs sequence by sequence, while xin is laid out [T, C, S]
                    // with the token fastest. With T = 2, sequence index 1, channel 2 and token 0
                    // give i = 2 and d[(1 * 3 + 2) * 2 + 0] = d[10].
                    d[(s * C + c) * T + t] = vals(ub.seq_id[i][0], ub.pos[i], c);
                }
            }
        }
    });
    return read_tensor<float>(y);
}

// The scalar reference: the layer's output for every position of a history of inputs (zeros
// before the first).
struct toy_ref {
    // The index is the position, so inputs must be pushed from position 0 on without gaps.
    std::vector<std::vector<float>> in;   // by position: C values

    void push(const std::vector<float> & v) { in.push_back(v); }
    float y(size_t t, int64_t c) const {
        // Positions before the start read as zero, which requires the memory to start a new
        // sequence from a zero state. At t = 1 the result is W1 * in[0] + W2 * in[1].
        auto at = [&](int64_t p) { return p < 0 ? 0.0f : in[(size_t) p][(size_t) c]; };
        return W0 * at((int64_t) t - 2) + W1 * at((int64_t) t - 1) + W2 * at((int64_t) t);
    }
};

std::vector<float> inputs_at(tarn_seq_id s, tarn_pos p, int variant = 0) {
    std::vector<float> v;
    for (int64_t c = 0; c < C; c++) {
        v.push_back(input_of(s, p, c, variant));
    }
    return v;
}

// Expects y (one sequence's T tokens, sequence index si of S) to match the reference at positions p0..
void expect_matches(const std::vector<float> & y, int64_t T, int64_t si, const toy_ref & ref, size_t p0) {
    for (int64_t c = 0; c < C; c++) {
        for (int64_t t = 0; t < T; t++) {
            // Same [T, C, S] layout as run_toy's result. Token t of the batch is compared with
            // absolute position p0 + t, so the reference must hold the whole history and not just
            // this batch.
            EXPECT_NEAR(y[(size_t) ((si * C + c) * T + t)], ref.y(p0 + (size_t) t, c), 1e-5f)
                << "channel " << c << " token " << t;
        }
    }
}

std::vector<uint8_t> save(const tarn_memory_recurrent & mem, tarn_seq_id seq_id) {
    // A first pass only counts the bytes, the second writes into a buffer of exactly that size.
    // Both passes must see the same memory state.
    tarn_io_write_dummy count(false);
    mem.state_write(count, seq_id);
    std::vector<uint8_t> buf(count.n_bytes());
    {
        tarn_io_write_host w(buf.data(), buf.size());
        mem.state_write(w, seq_id);
    }
    return buf;
}

// Restores; true when the module accepted the state.
bool restore(tarn_memory_recurrent & mem, const std::vector<uint8_t> & buf, tarn_seq_id seq_id,
             std::string * error = nullptr) {
    tarn_io_read_host r(buf.data(), buf.size());
    try {
        mem.state_read(r, seq_id);
    } catch (const std::exception & e) {
        // The read stopped part way, so what the reader still has outstanding is dropped before it
        // goes out of scope.
        r.discard();
        if (error != nullptr) {
            *error = e.what();
        }
        return false;
    }
    return true;
}

// Appends the raw bytes of v in host order. Callers name T explicitly, because its width decides
// how many bytes the stream gets.
template <typename T> void put(std::vector<uint8_t> & b, T v) {
    const uint8_t * p = (const uint8_t *) &v;
    b.insert(b.end(), p, p + sizeof(v));
}

std::vector<float> row_of(const nabla_tensor * t, size_t row) {
    // Reads the tensor's memory directly, so it must be F32 data the host can reach. The row is a
    // cell index, plus a multiple of the memory's size for a snapshot block.
    const float * p = (const float *) ((const char *) t->data + row * t->nb[1]);
    return std::vector<float>(p, p + t->ne[0]);
}

auto plain_vals = [](tarn_seq_id s, tarn_pos p, int64_t c) { return input_of(s, p, c); };

}   // namespace

TEST(RecurrentToy, OneBatchEqualsTokenByToken) {
    // Without and with room for snapshots; the outputs must be the same either way.
    for (uint32_t n_rs_seq : {0u, 3u}) {
        rs_model m;
        auto whole = make_rs(m, 1, n_rs_seq);
        auto single = make_rs(m, 1, n_rs_seq);
        toy_ref ref;
        for (tarn_pos p = 0; p < 6; p++) {
            ref.push(inputs_at(0, p));
        }
        expect_matches(run_toy(*whole, equal_ubatch({{0, 0}}, 6), n_rs_seq, plain_vals), 6, 0, ref, 0);
        for (tarn_pos p = 0; p < 6; p++) {
            SCOPED_TRACE(p);
            // With one token per batch both earlier taps come from the memory: at p = 3 the layer
            // needs inputs 1 and 2, stored by the two calls before.
            expect_matches(run_toy(*single, equal_ubatch({{0, p}}, 1), n_rs_seq, plain_vals), 1, 0, ref, (size_t) p);
        }
        EXPECT_EQ(whole->seq_pos_max(0), 5);
        EXPECT_EQ(single->seq_pos_max(0), 5);
    }
}

TEST(RecurrentToy, TwoSequencesInOneBatchKeepSeparateStates) {
    rs_model m;
    auto mem = make_rs(m, 2, 0);
    toy_ref r0, r1;
    for (tarn_pos p = 0; p < 4; p++) {
        r0.push(inputs_at(0, p));
        r1.push(inputs_at(1, p));
    }
    auto y = run_toy(*mem, equal_ubatch({{0, 0}, {1, 0}}, 2), 0, plain_vals);
    expect_matches(y, 2, 0, r0, 0);
    expect_matches(y, 2, 1, r1, 0);
    // The sequences swap places in the batch, so batch index 0 is now sequence 1. A state looked
    // up by batch index instead of by sequence would fail here.
    y = run_toy(*mem, equal_ubatch({{1, 2}, {0, 2}}, 2), 0, plain_vals);
    expect_matches(y, 2, 0, r1, 2);
    expect_matches(y, 2, 1, r0, 2);
}

// Rolling back the last positions and decoding other tokens there equals never having decoded them.
TEST(RecurrentToy, RollbackEqualsNeverDecoded) {
    rs_model m;
    auto mem = make_rs(m, 1, 3);
    run_toy(*mem, equal_ubatch({{0, 0}}, 10), 3, plain_vals);
    run_toy(*mem, equal_ubatch({{0, 10}}, 3), 3, plain_vals);
    // The entry at a sequence's id holds, in tail, the index of the cell with that sequence's
    // state; the two indices need not be equal.
    const tarn_rs_cell & cell = mem->cells[(size_t) mem->cells[0].tail];
    EXPECT_EQ(cell.pos, 12);
    // The last batch had 3 tokens, so besides the state after 12 there are those after 11 and 10.
    EXPECT_EQ(cell.n_snapshots, 2u);

    EXPECT_FALSE(mem->seq_rm(0, 10, -1));   // 3 positions, 2 snapshots
    EXPECT_EQ(mem->rs_idx[0], 0u);
    EXPECT_TRUE(mem->seq_rm(0, 11, -1));
    // Removing 11 and 12 steps back two states: index 2 selects the one after position 10. The
    // refused call above left the index at 0.
    EXPECT_EQ(mem->rs_idx[0], 2u);
    EXPECT_EQ(mem->seq_pos_max(0), 10);
    EXPECT_FALSE(mem->seq_rm(0, 10, -1));   // a second removal while one is pending

    // From position 11 on the inputs differ from those decoded before. Output 11 needs inputs 9
    // and 10, so continuing from the newest state, which holds 11 and 12, would miss the
    // reference.
    auto other = [](tarn_seq_id s, tarn_pos p, int64_t c) { return input_of(s, p, c, p >= 11 ? 1 : 0); };
    toy_ref ref;
    for (tarn_pos p = 0; p < 14; p++) {
        ref.push(inputs_at(0, p, p >= 11 ? 1 : 0));
    }
    expect_matches(run_toy(*mem, equal_ubatch({{0, 11}}, 3), 3, other), 3, 0, ref, 11);
    // Decoding uses up the pending rollback; left at 2, the index would point the next batch at an
    // old state.
    EXPECT_EQ(mem->rs_idx[0], 0u);
}

TEST(RecurrentToy, SharedPrefixMovesToNewCellWhenOneSequenceGoesOn) {
    rs_model m;
    auto mem = make_rs(m, 2, 0);
    run_toy(*mem, equal_ubatch({{0, 0}}, 4), 0, plain_vals);
    // The copy shares the cell instead of duplicating it: both tails point to one cell, and used
    // stays at 1.
    mem->seq_cp(0, 1, -1, -1);
    const int32_t shared = mem->cells[0].tail;
    EXPECT_EQ(mem->cells[1].tail, shared);
    EXPECT_EQ(mem->cells[(size_t) shared].seq_id.size(), 2u);
    EXPECT_EQ(mem->used, 1u);

    toy_ref ref;
    for (tarn_pos p = 0; p < 4; p++) {
        ref.push(inputs_at(0, p));
    }
    // Sequence 1 inherits the four inputs of sequence 0 and adds its own at position 4, so output
    // 4 mixes both.
    toy_ref ref1 = ref;
    ref1.push(inputs_at(1, 4));
    expect_matches(run_toy(*mem, equal_ubatch({{1, 4}}, 1), 0, plain_vals), 1, 0, ref1, 4);
    EXPECT_NE(mem->cells[1].tail, mem->cells[0].tail);
    // The old cell must stay with sequence 0 at position 3. Had sequence 1 written into it, the
    // last check of this test would read sequence 1's input.
    EXPECT_EQ(mem->cells[(size_t) mem->cells[0].tail].seq_id, std::set<tarn_seq_id>({0}));
    EXPECT_EQ(mem->cells[(size_t) mem->cells[0].tail].pos, 3);
    EXPECT_EQ(mem->cells[(size_t) mem->cells[1].tail].pos, 4);
    EXPECT_EQ(mem->used, 2u);

    toy_ref ref0 = ref;
    ref0.push(inputs_at(0, 4));
    expect_matches(run_toy(*mem, equal_ubatch({{0, 4}}, 1), 0, plain_vals), 1, 0, ref0, 4);
}

// A saved sequence with a pending rollback holds the snapshot it continues from; restored, that
// state sits in block 0 and nothing is pending.
TEST(RecurrentState, PendingRollbackIsFoldedIntoTheSave) {
    rs_model m;
    auto mem = make_rs(m, 1, 3);
    run_toy(*mem, equal_ubatch({{0, 0}}, 10), 3, plain_vals);
    run_toy(*mem, equal_ubatch({{0, 10}}, 3), 3, plain_vals);
    ASSERT_TRUE(mem->seq_rm(0, 11, -1));
    const uint32_t cell = (uint32_t) mem->cells[0].tail;
    // The state tensors hold blocks of mem->size rows: block 0 is the current state, block n the
    // one n positions back. The rollback by two therefore points at block 2.
    const std::vector<float> r_block2 = row_of(mem->r_l[0], 2 * mem->size + cell);
    const std::vector<float> s_block2 = row_of(mem->s_l[0], 2 * mem->size + cell);

    const std::vector<uint8_t> buf = save(*mem, 0);
    // cell_count, (pos, n_seq_id), s_trans, n_layer, r type, r row, row, s type, s row, row
    const size_t r_bytes = (size_t) (K * C) * sizeof(float);
    const size_t s_bytes = 4 * sizeof(float);
    // With r_bytes = 24 and s_bytes = 16 this is 4 + 8 + 8 + 36 + 28 = 84 bytes.
    ASSERT_EQ(buf.size(), 4 + 8 + 8 + (4 + 8 + r_bytes) + (4 + 8 + s_bytes));
    uint32_t u = 0;
    int32_t i = 0;
    std::memcpy(&u, buf.data(), 4);
    EXPECT_EQ(u, 1u);
    std::memcpy(&i, buf.data() + 4, 4);
    // The saved position is the rolled back 10, not the 12 that was decoded.
    EXPECT_EQ(i, 10);
    std::memcpy(&u, buf.data() + 8, 4);
    // A save of one sequence lists no sequence ids; the destination is chosen by the caller of the
    // restore.
    EXPECT_EQ(u, 0u);
    // The header takes 20 bytes, then 4 for the type and 8 for the row size, so the r row starts
    // at 32 and the s row at 32 + 24 + 12 = 68.
    EXPECT_EQ(std::memcmp(buf.data() + 20 + 12, r_block2.data(), r_bytes), 0);
    EXPECT_EQ(std::memcmp(buf.data() + 20 + 12 + r_bytes + 12, s_block2.data(), s_bytes), 0);

    auto fresh = make_rs(m, 1, 3);
    // A rollback index left in the destination must be reset by the restore, or the next batch
    // would start from block 1 instead of the restored block 0.
    fresh->set_rs_idx(0, 1);
    ASSERT_TRUE(restore(*fresh, buf, 0));
    EXPECT_EQ(fresh->rs_idx[0], 0u);
    EXPECT_EQ(fresh->seq_pos_max(0), 10);
    const uint32_t fcell = (uint32_t) fresh->cells[0].tail;
    EXPECT_EQ(row_of(fresh->r_l[0], fcell), r_block2);
    EXPECT_EQ(row_of(fresh->s_l[0], fcell), s_block2);

    toy_ref ref;
    for (tarn_pos p = 0; p < 14; p++) {
        ref.push(inputs_at(0, p));
    }
    expect_matches(run_toy(*fresh, equal_ubatch({{0, 11}}, 3), 3, plain_vals), 3, 0, ref, 11);
    // Saving did not use up the rollback in the source, so it continues from position 10 just like
    // the restored copy.
    expect_matches(run_toy(*mem, equal_ubatch({{0, 11}}, 3), 3, plain_vals), 3, 0, ref, 11);
}

TEST(RecurrentState, WholeMemoryRoundTrip) {
    rs_model m;
    auto mem = make_rs(m, 3, 0);
    run_toy(*mem, equal_ubatch({{0, 0}, {2, 0}}, 3), 0, plain_vals);
    mem->seq_cp(2, 1, -1, -1);
    const std::vector<uint8_t> buf = save(*mem, -1);
    auto other = make_rs(m, 3, 0);
    ASSERT_TRUE(restore(*other, buf, -1));
    // Three sequences but two cells, since 1 and 2 share one; the restore must keep that sharing.
    EXPECT_EQ(other->used, 2u);
    for (tarn_seq_id s : {0, 1, 2}) {
        EXPECT_EQ(other->seq_pos_max(s), 2) << s;
    }
    EXPECT_EQ(other->cells[1].tail, other->cells[2].tail);
    toy_ref r0, r2;
    for (tarn_pos p = 0; p < 4; p++) {
        r0.push(inputs_at(0, p));
        r2.push(inputs_at(2, p));
    }
    // Sequence 1 continues the prefix of sequence 2, so only the input at position 3 is its own.
    r2.in[3] = inputs_at(1, 3);
    auto y = run_toy(*other, equal_ubatch({{0, 3}, {1, 3}}, 1), 0, plain_vals);
    expect_matches(y, 1, 0, r0, 3);
    expect_matches(y, 1, 1, r2, 3);
}

TEST(RecurrentState, EmptySequenceWritesHeadersOnly) {
    rs_model m;
    auto mem = make_rs(m, 2, 0);
    const std::vector<uint8_t> buf = save(*mem, 1);
    // 36 bytes: a cell count of 0, the s_trans and layer count fields, then type and row size for
    // r and for s, with no rows after them.
    EXPECT_EQ(buf.size(), 4 + 8 + (4 + 8) + (4 + 8));
    auto other = make_rs(m, 2, 0);
    EXPECT_TRUE(restore(*other, buf, 1));
    EXPECT_EQ(other->seq_pos_max(1), -1);
}

// Streams the reader must refuse; every refusal leaves no trace of the restored state.
TEST(RecurrentState, BrokenStreamsAreRefused) {
    rs_model m;
    struct row {
        const char * name;
        tarn_seq_id dest;
        std::vector<uint8_t> bytes;
        const char * log;
    };
    std::vector<row> rows;
    {
        std::vector<uint8_t> b;
        // Each stream stops soon after the value to be refused, and the expected log text tells
        // which check refused it. Here two cells, at positions 1 and 2, both claim sequence 1.
        put<uint32_t>(b, 2);
        put<int32_t>(b, 1), put<uint32_t>(b, 1), put<int32_t>(b, 1);
        put<int32_t>(b, 2), put<uint32_t>(b, 1), put<int32_t>(b, 1);
        rows.push_back({"duplicate tail", -1, b, "duplicate tail for seq_id 1 in cell 1 and 0"});
    }
    {
        std::vector<uint8_t> b;
        put<uint32_t>(b, 1);
        // A restore into one sequence expects a record without ids, as save writes it; this one
        // lists an id.
        put<int32_t>(b, 5), put<uint32_t>(b, 1), put<int32_t>(b, 0);
        rows.push_back({"seq-id agnostic", 0, b, "invalid seq_id-agnostic kv cell"});
    }
    {
        std::vector<uint8_t> b;
        put<uint32_t>(b, 1);
        put<int32_t>(b, 3), put<uint32_t>(b, 1), put<int32_t>(b, 7);
        rows.push_back({"id out of range", -1, b, "invalid seq_id, 7 is out of range [0, 2)"});
    }
    {
        std::vector<uint8_t> b;
        put<uint32_t>(b, 1);
        put<int32_t>(b, -4), put<uint32_t>(b, 1), put<int32_t>(b, 0);
        rows.push_back({"negative position (whole)", -1, b, "invalid cell position -4"});
    }
    {
        std::vector<uint8_t> b;
        put<uint32_t>(b, 1);
        put<int32_t>(b, -4), put<uint32_t>(b, 0);
        rows.push_back({"negative position (one)", 1, b, "invalid cell position -4"});
    }
    {
        std::vector<uint8_t> b;
        // Three cells for a memory of two, refused on the count alone, as no record follows.
        put<uint32_t>(b, 3);
        rows.push_back({"too many cells", 0, b, "not enough cells in kv cache"});
    }
    {
        std::vector<uint8_t> b;
        put<uint32_t>(b, 1);
        // A valid cell record, so the refusal comes after the cells are placed and they have to be
        // taken back.
        put<int32_t>(b, 3), put<uint32_t>(b, 1), put<int32_t>(b, 1);
        put<uint32_t>(b, 1);   // s transposed
        put<uint32_t>(b, 1);
        rows.push_back({"transposed s", -1, b, "incompatible s transposition"});
    }
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        auto mem = make_rs(m, 2, 0);
        // Both sequences hold positions 0 and 1 beforehand, which shows what a refused restore
        // drops and what it leaves.
        run_toy(*mem, equal_ubatch({{0, 0}, {1, 0}}, 2), 0, plain_vals);
        tarn_log_capture logs;
        std::string err;
        EXPECT_FALSE(restore(*mem, r.bytes, r.dest, &err));
        EXPECT_EQ(err, "failed to restore kv cache");
        EXPECT_TRUE(logs.contains(r.log));
        if (r.dest == -1) {
            EXPECT_EQ(mem->used, 0u);
            EXPECT_EQ(mem->seq_pos_max(0), -1);
            EXPECT_EQ(mem->seq_pos_max(1), -1);
        } else {
            EXPECT_EQ(mem->seq_pos_max(r.dest), -1);
            // With two sequences, 1 - dest is the other one; it must keep its last position, 1.
            EXPECT_EQ(mem->seq_pos_max(1 - r.dest), 1);
        }
    }
}

// A reader that runs dry inside the cell records of a whole-memory state: the error reaches the
// caller and the cells already set are gone.
TEST(RecurrentState, ReaderErrorInWholeRestoreClears) {
    rs_model m;
    auto mem = make_rs(m, 2, 0);
    std::vector<uint8_t> b;
    put<uint32_t>(b, 2);
    // A complete record for sequence 0 at position 4. It may already be set when the next one runs
    // dry, hence the checks on used and on the tail.
    put<int32_t>(b, 4), put<uint32_t>(b, 1), put<int32_t>(b, 0);
    put<int32_t>(b, 6);   // the second record ends early
    tarn_io_read_host r(b.data(), b.size());
    EXPECT_ANY_THROW(mem->state_read(r, -1));
    r.discard();
    EXPECT_EQ(mem->used, 0u);
    EXPECT_EQ(mem->seq_pos_max(0), -1);
    EXPECT_EQ(mem->cells[0].tail, -1);
}

TEST(RecurrentState, LayerCountMismatchLeavesSequenceEmpty) {
    rs_model big(3);
    rs_model small(2);
    auto src = make_rs(big, 1, 0);
    // a placed state without a graph: positions only
    ASSERT_TRUE(src->find_slot(equal_ubatch({{0, 0}}, 2)));
    const std::vector<uint8_t> buf = save(*src, 0);
    auto dst = make_rs(small, 1, 0);
    tarn_log_capture logs;
    // The layer count follows the cell records in the stream, so the sequence's cell must be
    // released again after the mismatch.
    EXPECT_FALSE(restore(*dst, buf, 0));
    EXPECT_TRUE(logs.contains("mismatched layer count (3 instead of 2)"));
    EXPECT_EQ(dst->seq_pos_max(0), -1);
    EXPECT_EQ(dst->used, 0u);
}

TEST(RecurrentState, SharedCellWithDifferentRollbacksIsNotSaved) {
    rs_model m;
    auto mem = make_rs(m, 2, 3);
    ASSERT_TRUE(mem->find_slot(equal_ubatch({{0, 0}}, 3)));
    mem->seq_cp(0, 1, -1, -1);
    // Both sequences share one cell but now continue from different snapshots. The stream has a
    // single row per cell and layer and cannot hold both, so the write throws; with equal indices
    // it works again.
    mem->set_rs_idx(1, 1);
    tarn_io_write_dummy w(false);
    EXPECT_THROW(mem->state_write(w, -1), std::runtime_error);
    mem->set_rs_idx(1, 0);
    EXPECT_NO_THROW(mem->state_write(w, -1));
}

// ---- bookkeeping ----

TEST(RecurrentCells, WholeRemovalAndRanges) {
    rs_model m;
    auto mem = make_rs(m, 3, 2);
    ASSERT_TRUE(mem->find_slot(equal_ubatch({{0, 0}, {1, 0}, {2, 0}}, 2)));
    mem->set_rs_idx(1, 1);
    // For all sequences at once only the full range is accepted; a partial one is refused and
    // changes nothing.
    EXPECT_FALSE(mem->seq_rm(-1, 5, 9));
    EXPECT_EQ(mem->used, 3u);
    EXPECT_TRUE(mem->seq_rm(-1, 0, -1));
    EXPECT_EQ(mem->used, 0u);
    // Clearing the memory also drops the pending rollback set on sequence 1.
    EXPECT_EQ(mem->rs_idx, std::vector<uint32_t>(3, 0u));
    for (tarn_seq_id s = 0; s < 3; s++) {
        EXPECT_EQ(mem->seq_pos_max(s), -1);
    }
    // the emptied memory takes new sequences again
    EXPECT_TRUE(mem->find_slot(equal_ubatch({{1, 0}}, 1)));
    EXPECT_EQ(mem->seq_pos_max(1), 0);
    EXPECT_FALSE(mem->seq_rm(3, 0, -1));   // beyond n_seq_max
}

TEST(RecurrentCells, RemovingOneSequenceOfASharedCell) {
    rs_model m;
    auto mem = make_rs(m, 2, 0);
    ASSERT_TRUE(mem->find_slot(equal_ubatch({{0, 0}}, 3)));
    mem->seq_cp(0, 1, -1, -1);
    // The state after position 2 cannot be taken back to position 0, as this memory keeps no
    // snapshots.
    EXPECT_FALSE(mem->seq_rm(1, 1, -1));   // partial removal of a shared state
    EXPECT_TRUE(mem->seq_rm(0, 0, -1));
    EXPECT_EQ(mem->seq_pos_max(0), -1);
    EXPECT_EQ(mem->seq_pos_max(1), 2);
    // The cell stays in use until its last sequence leaves; only the tail of sequence 0 is
    // cleared.
    EXPECT_EQ(mem->used, 1u);
    EXPECT_EQ(mem->cells[0].tail, -1);
}

TEST(RecurrentCells, KeepAddDivAndPositions) {
    rs_model m;
    auto mem = make_rs(m, 3, 0);
    ASSERT_TRUE(mem->find_slot(equal_ubatch({{0, 0}, {1, 10}, {2, 20}}, 2)));
    // Sequence 1 ends at 11, inside [0, 100), and moves to 16. The next call uses [0, 16), whose
    // end is exclusive, so 16 stays.
    mem->seq_add(1, 0, 100, 5);
    EXPECT_EQ(mem->seq_pos_max(1), 16);
    mem->seq_add(1, 0, 16, 5);   // the state's position lies outside the range
    EXPECT_EQ(mem->seq_pos_max(1), 16);
    // Negative bounds stand for the whole range: 21 / 3 = 7. Minimum and maximum agree because the
    // cell records one position, that of its state.
    mem->seq_div(2, -1, -1, 3);
    EXPECT_EQ(mem->seq_pos_max(2), 7);
    EXPECT_EQ(mem->seq_pos_min(2), 7);
    mem->seq_keep(1);
    EXPECT_EQ(mem->used, 1u);
    EXPECT_EQ(mem->seq_pos_max(0), -1);
    EXPECT_EQ(mem->seq_pos_max(2), -1);
    EXPECT_EQ(mem->seq_pos_max(1), 16);
    EXPECT_EQ(mem->cells[0].tail, -1);
    EXPECT_EQ(mem->cells[2].tail, -1);
}

TEST(RecurrentCells, PlacementRefusalsAndWarnings) {
    rs_model m;
    auto mem = make_rs(m, 2, 0);
    {
        tarn_log_capture logs;
        EXPECT_FALSE(mem->find_slot(equal_ubatch({{2, 0}}, 1)));
        EXPECT_TRUE(logs.contains("seq_id=2 >= n_seq_max=2 Try using a bigger --parallel value"));
    }
    ASSERT_TRUE(mem->find_slot(equal_ubatch({{0, 0}}, 5)));
    tarn_log_capture logs;
    // A gap in the positions, 7 after 4, is only warned about and still placed, unlike the
    // sequence id out of range above.
    EXPECT_TRUE(mem->find_slot(equal_ubatch({{0, 7}}, 1)));
    EXPECT_TRUE(logs.contains("non-consecutive token position 7 after 4 for sequence 0 with 1 new tokens"));
    EXPECT_EQ(mem->seq_pos_max(0), 7);
}

TEST(RecurrentCells, PrepareLeavesNoTrace) {
    rs_model m;
    auto mem = make_rs(m, 2, 0);
    ASSERT_TRUE(mem->find_slot(equal_ubatch({{0, 0}}, 2)));
    // The second batch continues sequence 1 where the first leaves it, so the batches must be
    // tried in order, and the bookkeeping put back afterwards even on success.
    EXPECT_TRUE(mem->prepare({equal_ubatch({{1, 0}}, 2), equal_ubatch({{0, 2}, {1, 2}}, 1)}));
    EXPECT_EQ(mem->used, 1u);
    EXPECT_EQ(mem->seq_pos_max(1), -1);
    // The first batch fits and the second is refused for its id 5; the trial placement of the
    // first must be undone too.
    EXPECT_FALSE(mem->prepare({equal_ubatch({{1, 0}}, 2), equal_ubatch({{5, 0}}, 1)}));
    EXPECT_EQ(mem->used, 1u);
}

TEST(RecurrentMemory, FilteredOutLayersDisableSnapshots) {
    rs_model m(2);
    tarn_log_capture logs;
    auto mem = make_rs(m, 1, 3, [](int32_t) { return false; });
    // Three snapshots were asked for, but with no layer kept there is nothing to roll back, so the
    // count drops to 0.
    EXPECT_EQ(mem->n_rs_seq, 0u);
    EXPECT_TRUE(mem->memory_breakdown().empty());
    EXPECT_TRUE(logs.contains("disabling rollback snapshots because the memory module is empty"));
    EXPECT_EQ(mem->get_r_l(0), nullptr);
    auto half = make_rs(m, 1, 3, [](int32_t il) { return il == 1; });
    EXPECT_EQ(half->get_r_l(0), nullptr);
    ASSERT_NE(half->get_r_l(1), nullptr);
    EXPECT_STREQ(nabla_get_name(half->get_r_l(1)), "cache_r_l1");
    // One current block and three snapshot blocks, each with one row for the single cell.
    EXPECT_EQ(half->get_r_l(1)->ne[1], 4 * 1);
    EXPECT_EQ(half->n_rs_seq, 3u);
}

TEST(RecurrentMemory, ContextsAndTable) {
    rs_model m;
    auto & table = tarn_memory_constructors_table();
    ASSERT_TRUE((bool) table.memory_recurrent);
    std::unique_ptr<tarn_memory_i> made(
        table.memory_recurrent(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, 2, 2, 0, {}));
    ASSERT_NE(dynamic_cast<tarn_memory_recurrent *>(made.get()), nullptr);
    EXPECT_TRUE(made->get_can_shift());
    EXPECT_EQ(made->init_update(nullptr, false)->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);
    auto full = made->init_full();
    auto * rfull = dynamic_cast<tarn_memory_recurrent_context *>(full.get());
    ASSERT_NE(rfull, nullptr);
    // The full context spans both cells from head 0, independent of what is in use; this memory is
    // still empty.
    EXPECT_EQ(rfull->get_n_rs(), 2u);
    EXPECT_EQ(rfull->get_head(), 0u);
    EXPECT_EQ(rfull->get_rs_z(), 0);
    EXPECT_TRUE(rfull->apply());
}
