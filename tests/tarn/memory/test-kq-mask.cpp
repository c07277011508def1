// The KQ mask of a micro-batch over a KV cache against a plain rule written here, entry by entry:
// random caches and micro-batches over window kind, causality, non-causal type, ALiBi, 2-D
// positions, output type, first-position rows, streams and the row-list form (which also proves
// that rows copied from an earlier row of their sequence are right), and the documented examples.
#include "kv-cache-fixtures.h"
#include "nabla-alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

using namespace tarn_test;

namespace {

// One combination of settings to compare. The defaults describe the plainest mask: causal, no
// window, dense columns, 32-bit floats and a single stream.
struct mask_case {
    tarn_swa_type swa_type = TARN_SWA_TYPE_NONE;
    uint32_t n_swa = 0;
    bool causal_attn = true;
    int32_t non_causal_type = 0;
    bool alibi = false;
    bool is_2d = false;
    bool f16 = false;
    bool seq_first_pos = false;
    bool multi_stream = false;
    bool row_list = false;
};

// Mask and row tensors in a host buffer.
struct mask_tensors {
    // Members are destroyed in reverse order, so the buffer with the data goes before the context
    // that holds the tensor headers.
    tarn_nabla_context_ptr ctx;
    nabla_backend_buffer_holder buf;
    struct nabla_tensor * raw = nullptr;
    struct nabla_tensor * rows = nullptr;

    mask_tensors(bool f16, int64_t n_kv, int64_t n_tokens, int64_t n_stream, bool with_rows) {
        // The context has room for headers only. The data comes from the backend buffer below,
        // which must be allocated after both tensors have been created.
        struct nabla_init_params p = {8 * nabla_tensor_overhead(), nullptr, true};
        ctx.reset(nabla_init(p));
        // One column per cell and one row per token, split evenly over the streams, so n_tokens
        // must be a multiple of n_stream or the division would lose rows.
        raw = nabla_new_tensor_4d(ctx.get(), f16 ? NABLA_TYPE_F16 : NABLA_TYPE_F32, n_kv, n_tokens / n_stream, 1,
                                  n_stream);
        if (with_rows) {
            rows = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, n_kv, n_stream);
        }
        buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type()));
    }

    // Takes a flat index and returns a float for both element types, so the callers need not care
    // how the mask is stored.
    float at(int64_t idx) const {
        return raw->type == NABLA_TYPE_F16 ? nabla_fp16_to_fp32(((const nabla_fp16_t *) raw->data)[idx])
                                           : ((const float *) raw->data)[idx];
    }
};

// The rule, entry by entry, as the mask is specified.
std::vector<float> reference_mask(const tarn_kv_cache & kv, const tarn_hparams & hp, const tarn_ubatch & ub,
                                  const mask_case & mc, int64_t n_kv, int64_t n_stream, const int32_t * rows) {
    const int64_t n_tokens = ub.n_tokens;
    const int64_t n_tps = n_tokens / n_stream;
    // Switching causality off can be overruled by the model: type 1 stays causal in a cache
    // without a window, type 3 in a cache with one. Types 0 and 2 stay non-causal.
    bool causal = mc.causal_attn;
    if (!causal) {
        if (hp.non_causal_type == 1) {
            causal = kv.get_swa_type() == TARN_SWA_TYPE_NONE;
        } else if (hp.non_causal_type == 3) {
            causal = kv.get_swa_type() != TARN_SWA_TYPE_NONE;
        }
    }
    // Per sequence, the index of its first token and its lowest position in the micro-batch. They
    // can belong to different tokens, because the micro-batch may be shuffled.
    std::map<int, int64_t> first_token;
    std::map<int, int32_t> pos_min;
    for (int64_t i = 0; i < n_tokens; i++) {
        const int s = ub.seq_id[i][0];
        if (!first_token.count(s)) {
            first_token[s] = i;
            pos_min[s] = ub.pos[i];
        }
        pos_min[s] = std::min(pos_min[s], ub.pos[i]);
    }
    const uint32_t n_swa = kv.get_n_swa();
    std::vector<float> out((size_t) (n_tokens * n_kv));
    for (int64_t s = 0; s < n_stream; s++) {
        for (int64_t ii = 0; ii < n_tps; ii++) {
            // Tokens are stored stream after stream. With 6 tokens in 2 streams, token 2 of stream
            // 1 is token 1 x 3 + 2 = 5.
            const int64_t i = s * n_tps + ii;
            const int seq = ub.seq_id[i][0];
            const tarn_kv_cells & cells = kv.get_cells(seq);
            // With first-position rows, each token looks from the position of its sequence's first
            // token, so all rows of a sequence come out equal.
            const int64_t r = mc.seq_first_pos ? first_token[seq] : i;
            const int32_t p1 = ub.pos[r];
            // Positions are stored component by component, so y lies n_tokens and x twice n_tokens
            // behind the first component. With fewer than three components there is nothing to
            // read there.
            const int32_t y1 = ub.n_pos >= 3 ? ub.pos[r + n_tokens] : 0;
            const int32_t x1 = ub.n_pos >= 3 ? ub.pos[r + 2 * n_tokens] : 0;
            for (int64_t j = 0; j < n_kv; j++) {
                // In the row-list form a column stands for the cell named in the list, with -1 for
                // an unused column. Otherwise column j is cell j.
                const int32_t c = rows != nullptr ? rows[s * n_kv + j] : (int32_t) j;
                // The test for a negative cell must come first, since the other two use the number
                // as an index. Position -1 marks an empty cell.
                bool masked = c < 0 || cells.pos[c] == -1 || !cells.seq_has(c, seq);
                const int32_t p0 = masked ? 0 : cells.pos[c];
                if (!masked && causal && p0 > p1) {
                    masked = true;
                }
                // Cells at the token's own position are ordered by y and then x. For a token at y
                // = 1, x = 1, a cell at (1, 2) or (2, 0) is hidden, while (1, 0) and (0, 2) stay
                // visible.
                if (!masked && causal && ub.n_pos >= 3 && p0 == p1 &&
                    (cells.ext[c].y > y1 || (cells.ext[c].y == y1 && cells.ext[c].x > x1))) {
                    masked = true;
                }
                // Non-causal type 2 lifts the window for cells at or above the sequence's lowest
                // position in the micro-batch, so its tokens can see each other even when the
                // block is longer than the window.
                if (!masked && kv.get_swa_type() != TARN_SWA_TYPE_NONE &&
                    !(!causal && hp.non_causal_type == 2 && p0 >= pos_min[seq])) {
                    switch (kv.get_swa_type()) {
                        // A window of 4 seen from position 9 hides 5, at distance 4, and keeps 6
                        // to 9.
                        case TARN_SWA_TYPE_STANDARD: masked = p1 - p0 >= (int32_t) n_swa; break;
                        // The window starts at the last multiple of n_swa. With 4, position 9
                        // gives 9 / 4 x 4 = 8, so 8 and 9 remain; position 8 sees itself alone.
                        case TARN_SWA_TYPE_CHUNKED: masked = (uint32_t) p0 < ((uint32_t) p1 / n_swa) * n_swa; break;
                        case TARN_SWA_TYPE_SYMMETRIC:
                            // The half width is rounded down: 5 / 2 = 2, so position 9 reaches
                            // from 7 to 11.
                            masked = p1 - p0 < -((int32_t) n_swa / 2) || p1 - p0 > (int32_t) n_swa / 2;
                            break;
                        default: break;
                    }
                }
                // With ALiBi, a visible cell carries its negative distance instead of zero. Hidden
                // cells are minus infinity in both modes.
                out[i * n_kv + j] = masked ? -INFINITY : hp.use_alibi ? -(float) std::abs(p0 - p1) : 0.0f;
            }
        }
    }
    return out;
}

// A cache with a random history of several sequences, and a current micro-batch placed in it.
struct scenario {
    // Comes before the cache, which is built from this model, so that it is destroyed after it.
    kv_test_model tm;
    std::unique_ptr<tarn_kv_cache> kv;
    tarn_ubatch ub;
    slot_info si;
    // The sequences of the current micro-batch; in the multi-stream form their number is also the
    // number of streams.
    std::vector<tarn_seq_id> seqs;
};

// All choices are drawn from rng, so a seed printed by a failing check rebuilds the same cache.
// Returns false if the final micro-batch finds no room.
bool build_scenario(scenario & sc, const mask_case & mc, std::mt19937 & rng, uint32_t kv_size, uint32_t max_ub) {
    tarn_hparams & hp = sc.tm.hp();
    // The model is changed before the cache is made from it, and the reference rule later reads
    // the same parameters.
    hp.non_causal_type = mc.non_causal_type;
    hp.use_alibi = mc.alibi;
    kv_cache_opts o;
    o.kv_size = kv_size;
    o.n_swa = mc.n_swa;
    o.swa_type = mc.swa_type;
    o.unified = !mc.multi_stream;
    o.n_seq_max = 4;
    sc.kv = make_kv_cache(sc.tm, o);
    tarn_kv_cache & kv = *sc.kv;
    const uint32_t n_pos = mc.is_2d ? 3 : 1;
    // The next free position per sequence, shared by the history and the current micro-batch, so
    // that the latter continues after what was stored.
    std::vector<tarn_pos> next(4, 0);
    auto run_of = [&](tarn_seq_id s, int n, bool share) {
        std::vector<kv_tok> toks;
        for (int k = 0; k < n; k++) {
            kv_tok t;
            // 2-D: a few tokens share a position with different (y, x).
            const bool same = mc.is_2d && k > 0 && rng() % 2 == 0;
            // A shared position repeats the previous token's and does not advance the counter.
            // That never happens for the first token, so back() has an element to read.
            t.pos = same ? toks.back().pos : next[s]++;
            t.seqs = {s};
            // About one token in three also joins the following sequence. This is off with several
            // streams, where each sequence has its own cells.
            if (share && rng() % 3 == 0) {
                t.seqs.push_back((s + 1) % 4);
            }
            t.y = (tarn_pos) (rng() % 3);
            t.x = (tarn_pos) (rng() % 3);
            toks.push_back(t);
        }
        return toks;
    };
    // History.
    const int n_hist = 4 + (int) (rng() % 12);
    for (int h = 0; h < n_hist; h++) {
        const tarn_seq_id s = (tarn_seq_id) (rng() % 4);
        // Skips 0 to 2 positions, so the stored positions have gaps and cell order says nothing
        // about position.
        next[s] += (tarn_pos) (rng() % 3);
        tarn_ubatch ub = make_kv_ubatch(run_of(s, 1 + (int) (rng() % 12), !mc.multi_stream), {true, n_pos});
        slot_info si = kv.find_slot(ub, false);
        if (si.empty()) {
            // A full cache just ends the history early. Whether the current micro-batch still fits
            // is decided further down.
            break;
        }
        kv.apply_ubatch(si, ub);
        if (rng() % 5 == 0) {
            const tarn_seq_id q = (tarn_seq_id) (rng() % 4);
            const tarn_pos a = (tarn_pos) (rng() % 20);
            // Removing a short range now and then can leave empty cells between used ones, which
            // the mask must hide. The range is empty when the drawn length is 0.
            kv.seq_rm(q, a, a + (tarn_pos) (rng() % 6));
        }
    }
    // Current micro-batch: blocks of one sequence each (equal blocks across streams).
    const int n_seq = 1 + (int) (rng() % 3);
    std::vector<tarn_seq_id> all = {0, 1, 2, 3};
    // Taking the first n_seq ids after a shuffle gives different sequences without a check for
    // repeats.
    std::shuffle(all.begin(), all.end(), rng);
    const int per = 1 + (int) (rng() % max_ub);
    std::vector<kv_tok> toks;
    for (int q = 0; q < n_seq; q++) {
        // Streams need blocks of equal length, so the multi-stream form uses one common length;
        // otherwise the lengths vary by sequence.
        const int n = mc.multi_stream ? per : 1 + (int) (rng() % max_ub);
        for (const auto & t : run_of(all[q], n, false)) {
            toks.push_back(t);
        }
        sc.seqs.push_back(all[q]);
    }
    if (!mc.multi_stream && rng() % 3 == 0) {
        std::shuffle(toks.begin(), toks.end(), rng);   // interleaved: one row group
    }
    kv_ubatch_opts uo{true, n_pos, mc.multi_stream, mc.multi_stream ? (uint32_t) n_seq : 0};
    sc.ub = make_kv_ubatch(toks, uo);
    sc.si = kv.find_slot(sc.ub, false);
    if (sc.si.empty()) {
        return false;
    }
    // The micro-batch is stored before the mask is built, so its tokens find their own cells among
    // the visible ones.
    kv.apply_ubatch(sc.si, sc.ub);
    return true;
}

// Counts the cases that found room for their micro-batch and were compared.
int g_checked = 0;

// Builds a scenario, lets the cache fill the mask and compares it value by value with the
// reference. A nonzero n_kv_override sets the mask width in place of the cache's own choice.
void check_case(const mask_case & mc, uint32_t seed, uint32_t kv_size, uint32_t max_ub, int64_t n_kv_override = 0) {
    std::mt19937 rng(seed);
    scenario sc;
    if (!build_scenario(sc, mc, rng, kv_size, max_ub)) {
        // A scenario without room passes without comparing anything. The callers check g_checked
        // afterwards so that this cannot hide an empty test.
        return;
    }
    g_checked++;
    const tarn_kv_cache & kv = *sc.kv;
    const tarn_ubatch & ub = sc.ub;
    int64_t n_kv = n_kv_override != 0 ? n_kv_override : kv.get_n_kv(sc.si);
    int64_t n_stream = mc.multi_stream ? (int64_t) sc.seqs.size() : 1;
    if (mc.row_list) {
        // In the row-list form the width is the number of listed cells and the third-level split
        // is by row group, not by stream.
        n_kv = kv.count_kv_rows(ub);
        n_stream = tarn_kv_cache::n_row_groups(ub);
    }
    mask_tensors mt(mc.f16, n_kv, ub.n_tokens, n_stream, mc.row_list);
    kq_mask_input in;
    in.raw = mt.raw;
    in.rows = mt.rows;
    in.seq_first_pos = mc.seq_first_pos;
    kv.set_input_kq_mask(in, &ub, mc.causal_attn);

    const int32_t * rows = mc.row_list ? (const int32_t *) mt.rows->data : nullptr;
    if (mc.row_list) {
        // Row lists: every used cell of the group's sequences at or above the group's bound.
        const auto groups = tarn_kv_cache::get_row_groups(ub, (uint32_t) n_stream, kv.get_n_swa(), kv.get_swa_type());
        // Row lists are tested with a unified cache only, so all cells are in stream 0.
        const tarn_kv_cells & cells = kv.get_stream_cells(0);
        for (int64_t g = 0; g < n_stream; g++) {
            std::vector<int32_t> expect;
            for (uint32_t c = 0; c < cells.size(); c++) {
                bool any = false;
                for (int32_t s : groups[g].seq_ids) {
                    any = any || (!cells.is_empty(c) && cells.seq_has(c, s));
                }
                if (any && cells.pos[c] >= groups[g].pos_lo) {
                    expect.push_back((int32_t) c);
                }
            }
            // Shorter lists are filled up with -1, which the reference treats as a hidden column.
            expect.resize((size_t) n_kv, -1);
            ASSERT_EQ(std::vector<int32_t>(rows + g * n_kv, rows + (g + 1) * n_kv), expect) << "group " << g;
        }
    }
    const std::vector<float> ref = reference_mask(kv, sc.tm.hp(), ub, mc, n_kv, n_stream, rows);
    for (int64_t e = 0; e < (int64_t) ref.size(); e++) {
        // The expected value takes the same round trip through 16 bits as the mask, so both carry
        // the same rounding and can be compared exactly. Equal infinities also compare as equal.
        const float want = mc.f16 ? nabla_fp16_to_fp32(nabla_fp32_to_fp16(ref[e])) : ref[e];
        const float got = mt.at(e);
        ASSERT_TRUE(got == want) << "row " << e / n_kv << " col " << e % n_kv << " got " << got << " want " << want
                                 << " seed " << seed;
    }
}

std::string describe(const mask_case & m) {
    return "swa " + std::to_string((int) m.swa_type) + " causal " + std::to_string(m.causal_attn) + " nct " +
           std::to_string(m.non_causal_type) + " alibi " + std::to_string(m.alibi) + " 2d " + std::to_string(m.is_2d) +
           " f16 " + std::to_string(m.f16) + " sfp " + std::to_string(m.seq_first_pos) + " multi " +
           std::to_string(m.multi_stream) + " rows " + std::to_string(m.row_list);
}

}   // namespace

TEST(KqMask, RandomCachesMatchTheRule) {
    // The counter is global and shared by the tests, so each one starts it again from zero.
    g_checked = 0;
    uint32_t seed = 1;
    const std::vector<std::pair<tarn_swa_type, uint32_t>> windows = {
        {TARN_SWA_TYPE_NONE, 0}, {TARN_SWA_TYPE_STANDARD, 6}, {TARN_SWA_TYPE_CHUNKED, 8}, {TARN_SWA_TYPE_SYMMETRIC, 5}};
    for (const auto & [swa_type, n_swa] : windows) {
        for (int causality = 0; causality < 5; causality++) {   // causal, or non-causal with type 0..3
            for (int bits = 0; bits < 16; bits++) {
                for (int form = 0; form < 3; form++) {   // unified dense, unified row list, one stream per sequence
                    mask_case mc;
                    mc.swa_type = swa_type;
                    mc.n_swa = n_swa;
                    mc.causal_attn = causality == 0;
                    // Values 1 to 4 of the loop stand for the non-causal types 0 to 3.
                    mc.non_causal_type = causality == 0 ? 0 : causality - 1;
                    mc.alibi = (bits & 1) != 0;
                    mc.is_2d = (bits & 2) != 0;
                    // The row-list form always uses 16-bit values, so there the f16 bit merely
                    // repeats a setting with other seeds.
                    mc.f16 = (bits & 4) != 0 || form == 1;
                    mc.seq_first_pos = (bits & 8) != 0;
                    mc.row_list = form == 1;
                    mc.multi_stream = form == 2;
                    SCOPED_TRACE(describe(mc));
                    for (int rep = 0; rep < 3; rep++) {
                        // Cycles through the sizes 96, 157, 218, 279 and 340, so the cell count is
                        // not always a round number.
                        const uint32_t kv_size = 96 + (seed % 5) * 61;
                        // An ASSERT inside the helper leaves just the helper; this wrapper also
                        // stops the test, so one mismatch does not produce thousands of messages.
                        ASSERT_NO_FATAL_FAILURE(check_case(mc, seed, kv_size, 9));
                        seed++;
                    }
                }
            }
        }
    }
    // The loops make 4 x 5 x 16 x 3 x 3 = 2880 cases, and more than 2592 of them must have been
    // compared.
    EXPECT_GT(g_checked, (int) (seed - 1) * 9 / 10);
}

TEST(KqMask, LargeMasksSplitOverThreads) {
    g_checked = 0;
    // Big enough for several worker threads; many tokens per sequence share rows.
    for (bool f16 : {false, true}) {
        for (bool alibi : {false, true}) {
            mask_case mc;
            mc.f16 = f16;
            mc.alibi = alibi;
            mc.swa_type = TARN_SWA_TYPE_STANDARD;
            mc.n_swa = 40;
            SCOPED_TRACE(describe(mc));
            // The width is forced to all 16384 cells, so the mask is large even though the history
            // fills a small part of the cache.
            ASSERT_NO_FATAL_FAILURE(check_case(mc, 77 + (uint32_t) f16, 16384, 300, 16384));
        }
    }
    // Four combinations run, and none may have been skipped for lack of room.
    EXPECT_EQ(g_checked, 4);
}

// The documented examples, each on one sequence stored at positions 0 .. 11 in cells 0 .. 11.
TEST(KqMask, Examples) {
    struct row {
        tarn_swa_type swa;
        uint32_t n_swa;
        bool causal;
        bool alibi;
        tarn_pos p1;
        std::set<tarn_pos> visible;
    };
    // The symmetric row is non-causal, which is why it sees the later positions 10 and 11; a
    // causal token at 9 would stop at 9.
    const std::vector<row> rows = {
        {TARN_SWA_TYPE_NONE, 0, true, false, 7, {0, 1, 2, 3, 4, 5, 6, 7}},
        {TARN_SWA_TYPE_STANDARD, 4, true, false, 9, {6, 7, 8, 9}},
        {TARN_SWA_TYPE_CHUNKED, 4, true, false, 9, {8, 9}},
        {TARN_SWA_TYPE_CHUNKED, 4, true, false, 8, {8}},
        {TARN_SWA_TYPE_SYMMETRIC, 5, false, false, 9, {7, 8, 9, 10, 11}},
        {TARN_SWA_TYPE_NONE, 0, true, true, 5, {0, 1, 2, 3, 4, 5}},
    };
    for (const row & r : rows) {
        kv_test_model tm;
        tm.hp().use_alibi = r.alibi;
        kv_cache_opts o;
        o.kv_size = 256;
        o.n_swa = r.n_swa;
        o.swa_type = r.swa;
        auto kv = make_kv_cache(tm, o);
        tarn_ubatch hist = make_kv_ubatch(kv_run(0, 0, 12));
        slot_info si;
        // The cells are chosen by hand instead of by find_slot, so that cell number and position
        // agree and the visible sets can be read as either.
        si.strm = {0};
        si.idxs = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
        kv->apply_ubatch(si, hist);
        // Another sequence's cell and an empty cell are never visible.
        tarn_ubatch other = make_kv_ubatch({{r.p1, {1}}});
        slot_info so;
        so.strm = {0};
        // This cell has the very position of the token, so nothing but its sequence can hide it.
        so.idxs = {{12}};
        kv->apply_ubatch(so, other);
        // Used for the mask but not stored: the cell at its position already comes from the
        // history.
        tarn_ubatch ub = make_kv_ubatch({{r.p1, {0}}});
        mask_tensors mt(false, 256, 1, 1, false);
        kq_mask_input in;
        in.raw = mt.raw;
        kv->set_input_kq_mask(in, &ub, r.causal);
        // Covers the 12 cells of the sequence, the foreign one at 12 and an empty one at 13.
        for (int c = 0; c < 14; c++) {
            const bool vis = c < 12 && r.visible.count(c) == 1;
            const float want = vis ? (r.alibi ? -(float) std::abs(c - r.p1) : 0.0f) : -INFINITY;
            EXPECT_EQ(mt.at(c), want) << "p1 " << r.p1 << " cell " << c;
        }
        if (r.alibi) {
            // Spells out the distance as a plain number: from position 5 to cell 2 it is 3.
            EXPECT_EQ(mt.at(2), -3.0f);
            EXPECT_EQ(mt.at(5), 0.0f);
        }
    }
}

TEST(KqMask, NothingWrittenWithoutBuffers) {
    kv_test_model tm;
    kv_cache_opts o;
    auto kv = make_kv_cache(tm, o);
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 2));
    struct nabla_init_params p = {4 * nabla_tensor_overhead(), nullptr, true};
    tarn_nabla_context_ptr ctx(nabla_init(p));
    kq_mask_input in;
    // The tensor has a header but no buffer behind it, so any write to its data would go nowhere
    // valid.
    in.raw = nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 256, 2, 1, 1);
    kv->set_input_kq_mask(in, &ub, true);   // unallocated: left alone
    kq_mask_input none;
    kv->set_input_kq_mask(none, &ub, true);
    // There is no value to compare; the test passes if both calls return.
    SUCCEED();
}
