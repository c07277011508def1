// Sequences of a cache with a stream per sequence that sit on scattered streams (a server whose
// middle slots finished) decode together: every step is one micro-batch, one pass over the
// weights, and every sequence's logits stay those of the decoder over that sequence alone (the
// double-precision reference). Whole-cache and per-sequence state written after the streams moved
// restore into a fresh context and decode on from there.
#include "arch-fixtures/arch-fixture-base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr uint32_t N_SEQ = 8;
constexpr uint32_t N_CTX_SEQ = 32;

// Counts the graphs computed: one "result_output" node each.
struct graph_count {
    int n = 0;
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        if (ask && strcmp(nabla_get_name(t), "result_output") == 0) {
            static_cast<graph_count *>(user_data)->n++;
        }
        return true;
    }
};

// The decoder's token for sequence s at position p: fixed, distinct per sequence.
int32_t token_of(uint32_t s, int32_t p, uint32_t n_vocab) {
    return (int32_t) ((s * 7 + (uint32_t) p * 3 + 1) % n_vocab);
}

// Where the sequences stand: each one's tokens so far and the logits rows it got.
struct run_state {
    std::map<uint32_t, std::vector<int32_t>> tokens;
    std::map<uint32_t, std::vector<std::vector<float>>> rows;
};

// One step: the next token of every sequence of `seqs` (ascending, as a server adds its slots) in
// one batch, every entry an output. False when the decode fails.
bool step(tarn_context * ctx, const std::vector<uint32_t> & seqs, run_state & st, uint32_t n_vocab) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (uint32_t s : seqs) {
        const tarn_pos p = (tarn_pos) st.tokens[s].size();
        const int32_t t = token_of(s, p, n_vocab);
        const int32_t idx = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) s, t);
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, true);
        st.tokens[s].push_back(t);
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return false;
    }
    for (size_t i = 0; i < seqs.size(); i++) {
        const float * r = tarn_get_logits_ith(ctx, (int32_t) i);
        if (r == nullptr) {
            return false;
        }
        st.rows[seqs[i]].emplace_back(r, r + n_vocab);
    }
    return true;
}

// How the state crosses to a fresh context after the steps, if it does.
enum class restore_kind {
    none,
    whole_cache,
    each_sequence
};

struct gather_row {
    const char * name;
    bool flash;                                 // flash attention: values stored by cell, not transposed
    std::vector<std::vector<uint32_t>> steps;   // the sequences of each step, after a first step of all
    restore_kind restore;
    std::vector<uint32_t> after;   // the sequences of one more step, on the restored context
};

const std::vector<uint32_t> ALL = {0, 1, 2, 3, 4, 5, 6, 7};

std::vector<gather_row> rows() {
    return {
        {"the middle slots finished", false, {{0, 1, 6, 7}, {0, 1, 6, 7}, {0, 1, 6, 7}}, restore_kind::none, {}},
        {"every other slot finished", false, {{1, 3, 5, 7}, {1, 3, 5, 7}}, restore_kind::none, {}},
        {"values by cell", true, {{0, 2, 5}, {0, 2, 5}, {0, 2, 5}}, restore_kind::none, {}},
        {"slots leave and come back", false, {{0, 3, 4, 7}, {3, 7}, {1, 3, 6, 7}, ALL, {0, 7}}, restore_kind::none, {}},
        {"whole cache restored after the streams moved",
         false,
         {{2, 6}, {2, 6}},
         restore_kind::whole_cache,
         {0, 2, 5, 6}},
        {"each sequence restored after the streams moved",
         true,
         {{1, 4, 6}, {1, 4, 6}},
         restore_kind::each_sequence,
         {1, 4, 6}},
    };
}

// The context of a row: f32 keys and values so that logits compare with the reference.
arch_context_ptr make_context(tarn_model * model, bool flash, graph_count & graphs) {
    arch_ctx_options o;
    o.n_ctx = N_SEQ * N_CTX_SEQ;
    o.n_seq_max = N_SEQ;
    o.kv_unified = false;
    o.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    o.cb_eval = graph_count::eval;
    o.cb_eval_user_data = &graphs;
    return make_arch_context(model, o);
}

// The state of one sequence (-1: the whole cache) of ctx written into a fresh context's.
bool copy_state(tarn_context * from, tarn_context * to, tarn_seq_id seq) {
    const size_t n = tarn_state_seq_get_size(from, seq);
    std::vector<uint8_t> buf(n);
    return n > 0 && tarn_state_seq_get_data(from, buf.data(), n, seq) == n &&
           tarn_state_seq_set_data(to, buf.data(), n, seq) == n;
}

}   // namespace

TEST(KvStreamGather, ScatteredSequencesDecodeInOneMicroBatchAsAlone) {
    real_kv_cache_class kv_class;
    model_dir dir;
    const arch_desc s;
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture(f, dir, "stream-gather");
    ASSERT_TRUE(model);
    const arch_reference ref(s, f);

    for (const gather_row & r : rows()) {
        SCOPED_TRACE(r.name);
        graph_count graphs;
        arch_context_ptr ctx = make_context(model.get(), r.flash, graphs);
        ASSERT_TRUE(ctx);
        run_state st;
        ASSERT_TRUE(step(ctx.get(), ALL, st, s.n_vocab));
        for (const std::vector<uint32_t> & seqs : r.steps) {
            const int before = graphs.n;
            ASSERT_TRUE(step(ctx.get(), seqs, st, s.n_vocab));
            EXPECT_EQ(graphs.n - before, 1) << "micro-batches of a step of " << seqs.size() << " sequences";
        }
        if (r.restore != restore_kind::none) {
            graph_count graphs2;
            arch_context_ptr fresh = make_context(model.get(), r.flash, graphs2);
            ASSERT_TRUE(fresh);
            if (r.restore == restore_kind::whole_cache) {
                ASSERT_TRUE(copy_state(ctx.get(), fresh.get(), -1));
            } else {
                for (uint32_t q : r.after) {
                    ASSERT_TRUE(copy_state(ctx.get(), fresh.get(), (tarn_seq_id) q)) << "sequence " << q;
                }
            }
            ASSERT_TRUE(step(fresh.get(), r.after, st, s.n_vocab));
        }
        for (const auto & [q, got] : st.rows) {
            const std::vector<int32_t> & toks = st.tokens[q];
            const arch_ref_out want = ref.run(toks, positions_from(0, toks.size()));
            EXPECT_LT(max_abs_diff(got, want.logits), 1e-3) << "sequence " << q << " over " << toks.size() << " tokens";
        }
    }
}
